// The file commands: listings, creation and removal, copies and moves, modes, descriptions,
// sizes, trees, path names, install and truncate, with their messages, statuses and budgets.
#include <string>

#include <fmt/format.h>

#include "commands/files/file_commands.h"
#include "case_fixture.h"

namespace tw::command_test {
namespace {

// A case holds the script, its expected standard output, the exit status and the standard error
// text, in that order; a case that stops early leaves the rest at their defaults. Scripts reuse
// names such as d and l without clashing, so a case must not see the files of the one before. They
// start in /tmp, which is why a plain ls -R titles its first block with the absolute path /tmp/a:.
TEST(Ls, ListingsAndLongLayout) {
    // The total counts whole 4096-byte blocks in KiB: one byte takes 4, 4097 bytes take 8 and a
    // link takes none, which gives 12. A link's size is the length of its target text, so l -> a
    // shows 1. Sizes are right-aligned to six characters, and the seven digits of 1234567 simply
    // widen their line. Blocks of -R are parted by a blank line, while those of several plain
    // operands are not.
    expect_cases({
        {"mkdir -p d/e && touch d/e/f && cp -r d x && ls -R x", "x:\ne\n\nx/e:\nf\n"},
        {"mkdir e; cd e; ls -la",
         "total 8\n"
         "drwxr-xr-x 1 root root   4096 Jan  1 00:00 .\n"
         "drwxr-xr-x 1 root root   4096 Jan  1 00:00 ..\n"},
        {"printf x > a; head -c 4097 /dev/zero > b; ln -s a l; ls -l",
         "total 12\n"
         "-rw-r--r-- 1 root root      1 Jan  1 00:00 a\n"
         "-rw-r--r-- 1 root root   4097 Jan  1 00:00 b\n"
         "lrwxrwxrwx 1 root root      1 Jan  1 00:00 l -> a\n"},
        {"head -c 1234567 /dev/zero > big; ls -l big", "-rw-r--r-- 1 root root 1234567 Jan  1 00:00 big\n"},
        {"mkdir d; touch d/f; ln -s d l; ls l; ls -ld l", "f\nlrwxrwxrwx 1 root root      1 Jan  1 00:00 l -> d\n"},
        {"mkdir -p a/b; cd a; ls -R", "/tmp/a:\nb\n\n/tmp/a/b:\n"},
        {"mkdir a b; touch a/1 b/2; ls a b", "a:\n1\nb:\n2\n"},
        {"touch f; ls -R f", "f\n"},
        {"mkdir -p t/.h/i; ls -R t; ls -RA t", "t:\nt:\n.h\n\nt/.h:\ni\n\nt/.h/i:\n"},
        {"touch f; ls missing f; echo $?", "f\n2\n", 0, "ls: cannot access 'missing': No such file or directory\n"},
        {"ls -x", "", 2, "ls: unimplemented option '-x'\n"},
        {"ls --color", "", 2, "ls: unimplemented option '--color'\n"},
    });
}

// A failing operand doesn't end the script, so a trailing ls or echo $? shows what is left after a
// refusal. Options are checked before a file is touched: rm -x f gives status 2 and f is still
// listed. The word -5 counts as a file name, while -f needs -- in front of it to be one.
TEST(CreateRemove, MessagesAndStatuses) {
    // Two refusals can apply to "..": where it resolves to / the virtual root message is used, as
    // from /tmp, and elsewhere the skipping message. Neither is silenced by -f, which hides just
    // the complaint about a missing file. Removing a link with rm -r takes the link alone, so r
    // still lists s afterwards.
    expect_cases({
        {"mkdir", "", 1, "mkdir: missing operand\n"},
        {"mkdir d; mkdir d", "", 1, "mkdir: cannot create directory 'd': File exists: d\n"},
        {"mkdir -p d d/e; mkdir -p d; echo $?", "0\n"},
        {"mkdir --parents d", "", 2, "mkdir: unimplemented option '--parents'\n"},
        {"mkdir --mode=700 d", "", 2, "mkdir: unimplemented option '--mode'\n"},
        {"mkdir -p d/e; rmdir d", "", 1, "rmdir: failed to remove 'd': Directory not empty: d\n"},
        {"rmdir", "", 1, "rmdir: missing operand\n"},
        {"mkdir d; rm d; echo $?; ls", "1\nd\n", 0, "rm: cannot remove 'd': Is a directory: d\n"},
        {"rm", "", 1, "rm: missing operand\n"},
        {"rm -f; rm -rf nothing; rm -f nothing", ""},
        {"touch f; rm -x f; echo $?; ls", "2\nf\n", 0, "rm: unimplemented option '-x'\n"},
        {"touch f; rm -r -x f", "", 2, "rm: unimplemented option '-x'\n"},
        {"touch ./-f ./-5; rm -- -f; rm -5; ls", ""},
        {"rm -r /; rm -rf ..; cd /; rm -r ..", "", 1,
         "rm: refusing to remove virtual root '/'\nrm: refusing to remove virtual root '/'\n"
         "rm: refusing to remove virtual root '/'\n"},
        {"mkdir -p r/s; touch r/s/f; ln -s r l; rm -r l; ls r", "s\n"},
        // "." and ".." as the last component name the current directory or a parent: refused,
        // also with -f, and nothing of the tree goes.
        {"mkdir -p w/d; cd w/d; touch f; rm -r .; rm -rf ./ ..; rm -r ../d/.; ls; cd ..; ls", "f\nd\n", 0,
         "rm: refusing to remove '.' or '..' directory: skipping '.'\n"
         "rm: refusing to remove '.' or '..' directory: skipping './'\n"
         "rm: refusing to remove '.' or '..' directory: skipping '..'\n"
         "rm: refusing to remove '.' or '..' directory: skipping '../d/.'\n"},
        {"mkdir -p d/.e; rm -r d/.e d/..x; echo $?; ls -A d", "1\n", 0,
         "rm: cannot remove 'd/..x': No such file or directory: /tmp/d/..x\n"},
        {"mkdir -p d/e; touch d/e/f d/g; rm -r d; ls", ""},
        // A trailing slash names a directory: a file, or a link to one, is refused and kept, also
        // when the file is open; a link to a directory is that directory, which rm -r does not enter.
        {"mkdir d; touch f d/in; ln -s d l; ln -s f lf; exec 3<f; rm f/ lf/ l/; echo $?; rm -r f/ lf/ l/; echo $?; "
         "rm -r d/; ls",
         "1\n1\nf\nl\nlf\n", 0,
         "rm: cannot remove 'f/': Not a directory: f/\nrm: cannot remove 'lf/': Not a directory: lf/\n"
         "rm: cannot remove 'l/': Is a directory: l/\nrm: cannot remove 'f/': Not a directory: f/\n"
         "rm: cannot remove 'lf/': Not a directory: lf/\nrm: cannot remove 'l/': Not a directory: l/\n"},
        {"touch -c f", "", 2, "touch: unimplemented option\n"},
        {"touch", "", 1, "touch: missing file operand\n"},
        {"touch no/f", "", 1, "touch: No such file or directory: /tmp/no\n"},
        {"touch a b; stat -c '%a %s' a b", "644 0\n644 0\n"},
    });
}

// An empty operand (an unset variable in quotes) names no file, never the working directory:
// the commands that change files refuse it and leave the directory as it was.
TEST(FileOperands, EmptyOperandNamesNothing) {
    // The mode 700 is set on the working directory first, so the final stat would show 600 if
    // chmod -R had taken the empty operand for ".". One rm line is expected for two rm calls
    // because -f keeps a missing name quiet. The second script steps up and lists w, so that a
    // removal of e itself would show as well.
    expect_cases({
        {"mkdir -p w/d; cd w/d; touch keep; chmod 700 .; rm -rf \"\"; rm -r \"\"; chmod -R 600 \"\"; chown -R 5 \"\"; "
         "touch \"\"; cp keep \"\"; cp -r \"\" x; mv \"\" x; mv keep \"\"; find \"\" -delete; ls; stat -c %a .",
         "keep\n700\n", 0,
         "rm: cannot remove '': No such file or directory\n"
         "chmod: cannot access '': No such file or directory\n"
         "chown: cannot access '': No such file or directory\n"
         "touch: cannot touch '': No such file or directory\n"
         "cp: cannot create regular file '': No such file or directory\n"
         "cp: cannot stat '': No such file or directory\n"
         "mv: cannot stat '': No such file or directory\n"
         "mv: cannot move 'keep' to '': No such file or directory\n"
         "find: '': No such file or directory\n"},
        {"mkdir -p w/e; cd w/e; rmdir \"\"; mkdir -p \"\"; echo a > f; install f \"\"; install \"\" g; ls; cd ..; ls",
         "f\ne\n", 0,
         "rmdir: failed to remove '': No such file or directory\n"
         "mkdir: cannot create directory '': No such file or directory\n"
         "install: cannot create regular file '': No such file or directory\n"
         "install: cannot stat '': No such file or directory\n"},
    });
}

// With an existing directory as last operand the source goes below it under its own base name,
// otherwise the last operand is the new name. Two or more sources need a directory there. Running
// cp -r s d twice shows both halves: the first run makes d a copy of s, the second finds d present
// and creates d/s.
TEST(CopyMoveLink, DestinationRule) {
    // When several sources fail, the last failure sets the status: a link then a missing file
    // gives 1, the reverse order gives 2. A new copy takes the source's mode, as h gets 600 from
    // f, but copying over an existing file keeps the mode already there. Copying s/. into s or
    // s/in must be refused before the first entry is written, or the copy would feed on itself;
    // the listing after it shows just in.
    expect_cases({
        {"echo a > a; mkdir d; cp a d; cp a c; cat d/a c", "a\na\n"},
        {"cp a", "", 1, "cp: missing destination operand\n"},
        {"touch a b c; cp a b c", "", 1, "cp: target 'c' is not a directory\n"},
        {"mkdir d e; cp d e; echo $?", "1\n", 0, "cp: cannot copy 'd': Is a directory: d\n"},
        {"mkdir d e; ln -s d l; cp -r l missing e; echo $?", "1\n", 0,
         "cp: unimplemented recursive copy of symbolic links\n"
         "cp: cannot copy 'missing': No such file or directory: missing\n"},
        {"mkdir d e; ln -s d l; cp -r missing l e; echo $?", "2\n", 0,
         "cp: cannot copy 'missing': No such file or directory: missing\n"
         "cp: unimplemented recursive copy of symbolic links\n"},
        {"mkdir -p s/t; echo 1 > s/t/f; cp -r s d; cp -r s d; ls -R d", "d:\ns\nt\n\nd/s:\nt\n\nd/s/t:\nf\n\nd/t:\nf\n"},
        {"echo x > f; chmod 600 f; cp -a f g; cp f h; stat -c '%a' g h", "600\n600\n"},
        // "src/." names src's own entries: copied into an existing directory they merge with what
        // is there (links stay links); a new destination becomes a copy of src.
        {"mkdir -p s/t d; echo 1 > s/t/f; echo 2 > s/.h; ln -s t s/l; echo old > d/o; cp -r s/. d; ls -A d; "
         "readlink d/l; cat d/t/f; cp -r s/. d; ls -A d/t; cp -r s/. n; ls -A n",
         ".h\nl\no\nt\nt\n1\nf\n.h\nl\nt\n"},
        {"mkdir -p s d; chmod 700 s; touch s/f; cp -a s/. d; stat -c %a d; cd s; cp -r ./ ../d; ls ../d", "700\nf\n"},
        {"mkdir -p s/in; cp -r s/. s/in; echo $?; cp -r s/. s; echo $?; ls -R s", "1\n1\ns:\nin\n\ns/in:\n", 0,
         "cp: cannot copy 's/.': Invalid argument: s/in\ncp: cannot copy 's/.': Invalid argument: s\n"},
        // A destination that is a link to a directory is that directory.
        {"mkdir -p s/t real; echo a > s/a; ln -s real ld; cp -r s ld; cp -r s/. ld; cp -a s ld; find real | sort",
         "real\nreal/a\nreal/s\nreal/s/a\nreal/s/t\nreal/t\n"},
        // Files of /dev and /proc are copied as reading them gives them.
        {"echo data > f; chmod 600 f; cp /dev/null f; cp /dev/null g; stat -c '%a %s' f g; "
         "cp /proc/self/status s; head -c 5 s; cp /dev/nothing n",
         "600 0\n644 0\nName:", 1, "cp: cannot copy '/dev/nothing': No such file or directory: /dev/nothing\n"},
        {"echo a > a; touch b c; mv a b c", "", 1, "mv: target 'c' is not a directory\n"},
        {"echo a > a; mv a c; cat c; mkdir d; mv c d; cat d/c", "a\na\n"},
        {"mv a", "", 1, "mv: missing destination operand\n"},
        // "." and ".." are never moved: the directory they name stays where it is.
        {"mkdir -p s/t d; touch s/a; mv s/. d; cd s/t; mv .. ../../z; mv ./ ../../z; cd /tmp; ls; ls s", "d\ns\na\nt\n", 0,
         "mv: cannot move 's/.' to 'd/.': Device or resource busy\n"
         "mv: cannot move '..' to '../../z': Device or resource busy\n"
         "mv: cannot move './' to '../../z': Device or resource busy\n"},
        {"mv missing x", "", 1, "mv: cannot move 'missing': No such file or directory: missing\n"},
        {"ln -s nowhere l extra; readlink l; ls", "nowhere\nl\n"},
        {"ln -s a l; ln -s b l", "", 1, "ln: File exists: l\n"},
        {"ln -s a l; ln -sf b l; touch f; ln -sf c f; readlink l f", "b\nc\n"},
        {"touch a; ln a b", "", 2, "ln: unimplemented hard links\n"},
        {"ln -s a", "", 1, "ln: missing operand\n"},
    });
}

// This checks the pure mode arithmetic without a machine, so a wrong bit is told apart from a
// fault in chmod's walk or its messages. Text that does not parse returns the current mode
// unchanged, hence a caller cannot detect bad text from the result alone.
TEST(Modes, ApplyMode) {
    const struct {
        const char* text;
        // The starting mode matters for symbolic text, whose clauses apply from left to right:
        // u-x,g+w turns 0755 into 0655 and then 0675. For octal text it is the fallback; twelve
        // sevens need 36 bits, more than the 32-bit type holds, and give back 0644, while 77777 is
        // cut to its low twelve bits, 07777.
        std::uint32_t current;
        std::uint32_t result;
    } cases[] = {
        {"755", 0, 0755},       {"4755", 0, 04755},        {"77777", 0644, 07777},   {"u+x", 0644, 0744},
        {"go-r", 0644, 0600},   {"a=r", 0755, 0444},       {"=r", 0755, 0444},       {"u=rwx,go=", 0644, 0700},
        {"+x", 0600, 0711},     {"u+s", 0644, 0644},       {"", 0644, 0644},         {"abc", 0644, 0644},
        {"u-x,g+w", 0755, 0675}, {"+7", 0644, 0644},       {"777777777777", 0644, 0644},
    };
    for (const auto& c : cases) EXPECT_EQ(apply_mode(c.text, c.current), c.result) << c.text;
}

// The commands report through stat, so modes and owners are read back from the file system and not
// taken from the command's own word. After a recursive change the link target outside the tree is
// printed too, because following a link by mistake would change that file and nothing inside d
// would show it.
TEST(Modes, ChmodChownChgrp) {
    // The names alice, staff and wheel all become id 1000 here, root becomes 0 and digits are
    // taken as they are. An empty half leaves its id alone: after chown :5 the ids are 0 5, and
    // alice: then gives 1000 5. The group wheel:x is rejected before the file is looked up, since
    // f was never created in that script.
    expect_cases({
        {"touch f; chmod 755 f; chmod u-x,g+w f; stat -c '%a %s %n' f", "675 0 f\n"},
        {"chmod 644; echo $?", "0\n"},
        {"touch f; chmod f", "", 1, "chmod: missing operand\n"},
        {"mkdir -p d/e; touch d/e/f; chmod -R 700 d; stat -c '%a' d d/e d/e/f", "700\n700\n700\n"},
        // chmod -R leaves the links inside the tree alone: the file outside keeps its mode and a
        // dangling link is no failure. A link given as the operand is followed.
        {"mkdir d; touch out d/f; ln -s ../out d/l; ln -s /none d/dang; chmod -R 700 d; echo $?; "
         "stat -c '%a %n' out d/f d; ln -s out lo; chmod -R 600 lo; stat -c %a out",
         "0\n644 out\n700 d/f\n700 d\n600\n"},
        {"chmod 600 missing", "", 1, "chmod: No such file or directory: /tmp/missing\n"},
        // chown -R and chgrp -R leave the links inside the tree alone, as chmod -R does.
        {"mkdir d; touch out d/f; ln -s ../out d/l; ln -s /none d/dang; chown -R 7:8 d; echo $?; chgrp -R 9 d; "
         "stat -c '%u %g %n' out d/f d; ln -s out lo; chown -R 5 lo; stat -c %u out",
         "0\n0 0 out\n7 9 d/f\n7 9 d\n5\n"},
        {"touch f; chown alice:staff f; stat -c '%U:%u %g' f", "root:1000 1000\n"},
        {"touch f; chown alice:staff f; chown root:root f; stat -c '%u %g' f", "0 0\n"},
        {"touch f; chown :5 f; stat -c '%u %g' f; chown alice: f; stat -c '%u %g' f", "0 5\n1000 5\n"},
        {"touch f; chgrp wheel f; stat -c '%u %g' f", "0 1000\n"},
        {"chgrp wheel:x f", "", 1, "chgrp: invalid group 'wheel:x'\n"},
        {"chgrp -h x f", "", 2, "chgrp: unimplemented option '-h'\n"},
        {"chown", "", 1, "chown: missing operand\n"},
        {"chgrp x missing", "", 1, "chgrp: No such file or directory: /tmp/missing\n"},
    });
}

TEST(Describe, StatAndFile) {
    // A five-byte file reports 8 blocks of 512 bytes, the one 4096-byte block it occupies, and a
    // link reports 0. Text put in for %n is not expanded again, so a file called %s prints its
    // name. stat stops at the first missing operand and prints nothing for b, unlike ls above.
    // file counts bytes that form valid UTF-8 as text, and \377\376 as data.
    expect_cases({
        {"printf hello > f; stat f", "  File: f\n  Size: 5\n"},
        {"printf hello > f; mkdir d; ln -s d l; stat -c '%s %b %B %o' f d l", "5 8 512 4096\n4096 8 512 4096\n1 0 512 4096\n"},
        {"touch f; mkdir d; ln -s d l; stat -c %F f d l; stat -L -c %F l; stat -c %F /usr/bin/ls",
         "regular file\ndirectory\nsymbolic link\ndirectory\nnative executable\n"},
        {"touch f; stat -c '100%%' f; stat -c 'a%' f", "100%\na%\n"},
        {"touch f; stat -c %y f", "", 2, "stat: unimplemented format directive '%y'\n"},
        {"stat -Lc %s f", "", 2, "stat: unimplemented option '-Lc'\n"},
        {"stat", "", 1, "stat: missing operand\n"},
        {"touch b; stat missing b", "", 1, "stat: No such file or directory: missing\n"},
        {"touch '%s'; stat -c %n '%s'", "%s\n"},
        {": > e; printf 'caf\\303\\251' > t; printf '\\377\\376' > b; mkdir d; file e t b d",
         "e: empty\nt: ASCII text\nb: data\nd: directory\n"},
        {"mkdir d; ln -s d l; file l", "l: cannot open (Is a directory: l)\n", 1},
        {"file -b x", "", 2, "file: unimplemented option '-b'\n"},
        {"file", "", 1, "file: missing operand\n"},
    });
}

// The formatter is checked by itself first, because trees small enough for a test never reach the
// rounding edges or the largest 64-bit size.
TEST(Du, SizesAndOrder) {
    // Sizes round up, so that one byte over a whole KiB makes 2. In the human form values below
    // ten units keep one decimal and larger ones have none. Rounding can carry into the next unit:
    // 1048575 bytes would be 1024K after rounding up and is shown as 1.0M.
    EXPECT_EQ(format_du_size(0, DuUnit::Kib), "0");
    EXPECT_EQ(format_du_size(1, DuUnit::Kib), "1");
    EXPECT_EQ(format_du_size(1024, DuUnit::Kib), "1");
    EXPECT_EQ(format_du_size(1025, DuUnit::Kib), "2");
    const std::pair<std::uint64_t, const char*> human[] = {
        {1023, "1023"}, {1024, "1.0K"}, {1536, "1.5K"}, {10240, "10K"}, {1048575, "1.0M"}, {1048576, "1.0M"},
        {UINT64_MAX, "16E"},
    };
    for (const auto& [bytes, text] : human) EXPECT_EQ(format_du_size(bytes, DuUnit::Human), text) << bytes;

    // A directory costs 4 KiB of its own and a non-empty small file another 4, so d with hello in
    // it is 8; with -b the sum is 4096 + 5 = 4101. Entries print before the directory that holds
    // them, since a directory's total is known only after its contents. --max-depth limits the
    // lines, not the sum: d stays 12 at depth 0 and at depth 1.
    expect_cases({
        {"mkdir d; printf hello > d/f; du d; du -a d; du -b d; du -h d; du -sh d",
         "8\td\n4\td/f\n8\td\n4101\td\n8.0K\td\n8.0K\td\n"},
        {"mkdir -p d/b; touch d/a d/b/c; du -a d", "0\td/a\n0\td/b/c\n4\td/b\n8\td\n"},
        {"mkdir -p d/b/c; du --max-depth=0 d; du -d 1 d", "12\td\n8\td/b\n12\td\n"},
        {"touch a b; du -s a; du -c a b", "0\ta\n0\ta\n0\tb\n0\ttotal\n"},
        {"mkdir d; ln -s d l; du l; du -b l", "0\tl\n1\tl\n"},
        {"du -sa", "", 1, "du: cannot both summarize and show all entries\n"},
        {"du -x", "", 1, "du: invalid option -- 'x'\n"},
        {"du --max-depth", "", 1, "du: unrecognized option '--max-depth'\n"},
        {"du -d", "", 1, "du: option requires an argument -- 'd'\n"},
        {"du -d x", "", 1, "du: invalid maximum depth 'x'\n"},
        {"du missing", "", 1, "du: cannot access 'missing': No such file or directory\n"},
    });
}

TEST(Tree, ConnectorsAndSummary) {
    // The summary leaves out the starting directory, counts a link as a file and uses the singular
    // for exactly one, so zero reads "0 directories, 0 files". Below a last entry the indent is
    // four blanks, below others a bar and three blanks. With -L 1 the directory b is counted
    // although it is not entered, and a level of 0 is an error.
    expect_cases({
        {"mkdir e; tree e", "e\n\n0 directories, 0 files\n"},
        {"mkdir -p d/b; touch d/a d/b/c; tree d",
         "d\n\u251c\u2500\u2500 a\n\u2514\u2500\u2500 b\n    \u2514\u2500\u2500 c\n\n1 directory, 2 files\n"},
        {"mkdir -p t/x t/y; touch t/x/in; tree t",
         "t\n\u251c\u2500\u2500 x\n\u2502   \u2514\u2500\u2500 in\n\u2514\u2500\u2500 y\n\n2 directories, 1 file\n"},
        {"mkdir -p d/b; touch d/b/c; tree -L 1 d", "d\n\u2514\u2500\u2500 b\n\n1 directory, 0 files\n"},
        {"mkdir -p d/.h; touch d/.f; ln -s .f d/l; tree d; tree -a d",
         "d\n\u2514\u2500\u2500 l -> .f\n\n0 directories, 1 file\n"
         "d\n\u251c\u2500\u2500 .f\n\u251c\u2500\u2500 .h\n\u2514\u2500\u2500 l -> .f\n\n1 directory, 2 files\n"},
        {"touch f; tree f", "f\n\n0 directories, 1 file\n"},
        {"tree -L", "", 2, "tree: option requires an argument -- 'L'\n"},
        {"tree -L 0", "", 2, "tree: invalid level, must be greater than 0\n"},
        {"tree -aL 1", "", 2, "tree: unimplemented option '-aL'\n"},
        {"tree a b", "", 2, "tree: too many operands\n"},
        {"tree missing", "", 1, "tree: missing: No such file or directory: missing\n"},
    });
}

TEST(PathNames, Commands) {
    // A suffix equal to the whole name is not removed, so basename .txt .txt stays .txt. realpath
    // -m works on a path whose parts don't exist. mktemp fills the run of X with a counter from
    // 000000, which makes its names predictable; a template without X has a single possible name,
    // so its second use fails with File exists.
    expect_cases({
        {"basename /a/b.txt .txt; basename /a/b/; basename /; basename ''; basename a.txt .txt; basename .txt .txt",
         "b\nb\n/\n\na\n.txt\n"},
        {"dirname a/b; dirname /a/b; dirname a; dirname /a; dirname ''; dirname a/b/; dirname a//b",
         "a\n/a\n.\n/\n.\na\na\n"},
        {"dirname / //a// a/b c/d/e", "/\n/\na\nc/d\n"},
        {"basename; echo $?; dirname; echo $?", "1\n1\n"},
        {"realpath -m a/../b; realpath .; mkdir r; ln -s ../tmp/r l; readlink l; readlink -f l; realpath l",
         "/tmp/b\n/tmp\n../tmp/r\n/tmp/r\n/tmp/r\n"},
        {"realpath missing x", "", 1, "realpath: No such file or directory: /tmp/missing\n"},
        {"touch f; readlink f g", "", 1, "readlink: f: Invalid argument\n"},
        {"readlink -f missing", "", 1},
        {"realpath", "", 1, "realpath: missing operand\n"},
        {"realpath -e x", "", 2, "realpath: unimplemented option '-e'\n"},
        {"mktemp; mktemp -d; stat -c '%a %F' /tmp/tmp.000000 /tmp/tmp.000001",
         "/tmp/tmp.000000\n/tmp/tmp.000001\n600 regular file\n755 directory\n"},
        {"mktemp /work/x.XXXXXX.log; mktemp plain; mktemp plain", "/work/x.000000.log\n/tmp/plain\n", 1,
         "mktemp: File exists: /tmp/plain\n"},
    });
}

TEST(InstallTruncate, ModesAndSizes) {
    // install ignores the source's mode and gives 755 unless -m says otherwise. A symbolic mode
    // starts from 755 too: u+x yields 755, where the source's 644 would have led to 744. Bad modes
    // are reported before the files are opened, as a and b don't exist in those scripts. For
    // truncate, K is 1024 and KB is 1000, so 24 bytes +1K make 1048, and shrinking below zero
    // stops at 0. The explicit length 17 keeps the ten zero bytes in the expected string.
    expect_cases({
        {"printf data > s; install -D -m 644 s dst/deep/file; stat -c '%a %s' dst/deep/file", "644 4\n"},
        {"touch a; mkdir bin; install -m 644 a bin/; install a b; stat -c '%a' bin/a b", "644\n755\n"},
        {"touch a; install -Dm600 a t; install -m u+x a u; stat -c '%a' t u", "600\n755\n"},
        {"install -d one two; stat -c '%a %F' one two", "755 directory\n755 directory\n"},
        {"install -m u+s a b", "", 1, "install: invalid mode 'u+s'\n"},
        {"install -m u= a b", "", 1, "install: invalid mode 'u='\n"},
        {"install -m x+r a b", "", 1, "install: invalid mode 'x+r'\n"},
        {"install -m '' a b", "", 1, "install: invalid mode ''\n"},
        {"install -m", "", 2, "install: option requires an argument -- 'm'\n"},
        {"install -Dd a", "", 2, "install: unimplemented option '-Dd'\n"},
        {"install -D -d a", "", 2, "install: options '-D' and '-d' cannot be combined\n"},
        {"install a", "", 1, "install: missing destination file operand\n"},
        {"install -d", "", 1, "install: missing operand\n"},
        {"touch a b c; install a b c", "", 1, "install: target 'c' is not a directory\n"},
        {"install missing t", "", 1, "install: cannot stat 'missing': No such file or directory: missing\n"},
        {"touch a; mkdir -p t/a; install -D a t", "", 1, "install: cannot create regular file 't/a': is a directory\n"},

        {"truncate -s 10 new; stat -c '%s %a' new; cat new", std::string("10 666\n\0\0\0\0\0\0\0\0\0\0", 17)},
        {"truncate -c -s 10 new; ls", ""},
        {"head -c 24 /dev/zero > f; truncate -s +1K f; stat -c %s f; truncate -s -100K f; stat -c %s f", "1048\n0\n"},
        {"truncate -s 2KB f; stat -c %s f; truncate -s 1MiB g; stat -c %s g", "2000\n1048576\n"},
        {"truncate -s 1k f", "", 1, "truncate: invalid number: '1k'\n"},
        {"truncate -s + f", "", 1, "truncate: invalid number: '+'\n"},
        {"truncate -s 99999999999999999999 f", "", 1, "truncate: invalid number: '99999999999999999999'\n"},
        {"truncate -s 5 .", "", 1, "truncate: cannot open '.': Not a file\n"},
        {"truncate f", "", 1, "truncate: missing operand\n"},
        {"truncate -s 1", "", 1, "truncate: missing file operand\n"},
        {"truncate -s", "", 2, "truncate: option requires an argument -- 's'\n"},
        {"truncate -cs5 f", "", 2, "truncate: unimplemented option '-cs5'\n"},
        {"printf abcdef > f; chmod 600 f; truncate -s 3 f; cat f; stat -c ' %a' f", "abc 600\n"},
    });
}

}  // namespace
}  // namespace tw::command_test

namespace tw::command_test {
namespace {

// Changes in one virtual instant still order: find -newer, test -nt and cp -p see it.
TEST(FileTimes, ChangesInOneInstantOrder) {
    // One machine serves the whole test: the files and their times have to survive from one run_in
    // to the next for the comparisons to mean anything.
    Machine m = fresh_machine();
    EXPECT_EQ(run_in(m, "echo x > a").status, 0);
    EXPECT_EQ(run_in(m, "echo y > b").out, "");
    EXPECT_EQ(run_in(m, "find . -newer a").out, "./b\n");
    EXPECT_EQ(run_in(m, "[ b -nt a ] && [ a -ot b ] && echo ordered").out, "ordered\n");
    EXPECT_EQ(run_in(m, "touch c; mkdir d; find . -newer b | sort").out, "./c\n./d\n");
    // The word kept is printed only if all three -nt tests fail, so a copy whose time is later
    // than its source's breaks the chain. Both directions are tried for a, because a lost time
    // could go either way.
    EXPECT_EQ(run_in(m, "cp -p a a2; cp -a b b2; [ a -nt a2 ] || [ a2 -nt a ] || [ b -nt b2 ] || echo kept").out,
              "kept\n");
    // A plain copy gets a new time. The copies a2 and b2 were also made after d, yet they are
    // absent from this list because they carry the older times of a and b.
    EXPECT_EQ(run_in(m, "cp a a3; find . -newer d").out, "./a3\n");
}

// A tree copy that does not fit the disk fails whole: nothing of it is left behind.
TEST(FileBudgets, TreeCopyBeyondDiskLeavesNothing) {
    MachineLimits limits = kRoomyLimits;
    // The tree d holds 24000 bytes of file data. With the copy x that makes 48000, which fits in
    // 65536; a third set would need 72000, so the copy to y must fail after the one to x has
    // worked.
    limits.disk = 64 * 1024;
    Machine m = fresh_machine(limits);
    Ran made = run_in(m, "mkdir -p d/e; head -c 12000 /dev/zero > d/a; head -c 12000 /dev/zero > d/e/b");
    ASSERT_EQ(made.status, 0) << made.err;
    // Taken after d exists, so that the later comparison proves x was charged to the disk.
    const std::uint64_t used = m.vfs.used();
    Ran r = run_in(m, "cp -r d x; echo $?; cp -r d y; echo $?; ls");
    EXPECT_EQ(r.out, "0\n1\nd\nx\n");
    EXPECT_EQ(r.err, "cp: cannot copy 'd': No space left on device\n");
    EXPECT_GT(m.vfs.used(), used);
    EXPECT_LE(m.vfs.used(), limits.disk);
    // The running total must agree with a fresh count after the failed copy. A rollback that
    // removes nodes but forgets to give back their bytes, or gives them back twice, shows up here
    // and not in the listing.
    EXPECT_EQ(m.vfs.used(), m.vfs.compute_used());
    // install and truncate are refused the same way and leave the file as it was.
    Ran t = run_in(m, "printf abc > f; truncate -s 60K f; echo $?; cat f");
    // Growing f to 61440 bytes cannot fit beside the two trees. There is no newline after abc,
    // since printf wrote none and the refused call added nothing.
    EXPECT_EQ(t.out, "1\nabc");
    EXPECT_EQ(t.err, "truncate: cannot open 'f': No space left on device\n");
}

// Work charges refused mid-command end it with 137; what was done stays done, nothing is torn.
TEST(FileBudgets, RefusedChargesEndWith137) {
    // Memory, disk and output are set far beyond what these commands use, leaving the CPU budget
    // as the one limit that can end them.
    const MachineLimits tight{.cpu = 5000, .memory = 1ULL << 30, .disk = 1ULL << 30, .output = 1ULL << 28};
    for (const char* source :
         {"rm -r d", "du d", "tree d", "ls -R d", "cp -r d x", "mv d x", "chmod -R 700 d", "chown -R 1 d"}) {
        SCOPED_TRACE(source);
        Machine m = fresh_machine(tight);
        // Ten thousand entries are twice the 5000 units of CPU, so a command that pays at least
        // one unit per entry cannot finish. The files are placed by the test itself and not by a
        // command running under the budget.
        for (int i = 0; i < 10000; ++i) put_file(m, fmt::format("/tmp/d/{}", i), "");
        Ran r = run_in(m, source);
        EXPECT_EQ(r.status, 137);
        EXPECT_EQ(r.err, "");
        // For cp and mv this means the refused command left no partial target. The other commands
        // never name x, so the check holds for them trivially.
        EXPECT_EQ(m.vfs.node("/tmp/x"), nullptr);
    }
    Machine m = fresh_machine(tight);
    put_file(m, "/tmp/f", "abc");
    // The refusal must come before the file changes: the contents are read back below and have to
    // be the same three bytes, not a grown or emptied file.
    EXPECT_EQ(run_in(m, "truncate -s +1M f").status, 137);
    EXPECT_EQ(file_contents(m, "/tmp/f"), "abc");
}

// The recursive commands walk with stacks of their own: a tree as deep as paths allow is fine.
TEST(FileTrees, DeepestTreeIsHandled) {
    Machine m = fresh_machine();
    // The name has 9 characters and grows by 2 for each level while it stays below 3998, so the
    // loop ends at 3999 characters and there are (3999 - 9) / 2 = 1995 levels below deep.
    std::string path = "/tmp/deep";
    while (path.size() + 2 < 4000) path += "/a";
    ASSERT_TRUE(m.vfs.create_dir_all("/", path).has_value());
    const std::size_t levels = (path.size() - 9) / 2;
    Ran r = run_in(m, "tree deep | tail -1; du -s deep | cut -f1; ls -R deep | grep -c :; chmod -R 700 deep; "
                      "mv deep d2; rm -r d2; ls");
    EXPECT_EQ(r.status, 0) << r.err;
    // tree leaves out the top directory and says 1995, ls -R prints one title line for each of the
    // 1996 directories, and du adds 4 KiB for each, 7984 in total. The closing ls prints nothing,
    // because the moved tree has been removed.
    EXPECT_EQ(r.out, fmt::format("{} directories, 0 files\n{}\n{}\n", levels, 4 * (levels + 1), levels + 1));
}

}  // namespace
}  // namespace tw::command_test
