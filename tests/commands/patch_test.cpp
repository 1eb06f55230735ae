// The patch engine (parsers and hunk application) and the patch and apply_patch commands.
#include <string>

#include "commands/diff/patch_command.h"
#include "commands/diff/patch_model.h"
#include "kernel/syscalls.h"
#include "case_fixture.h"

namespace tw::command_test {
namespace {

// Chooses the parser by the opening marker. A text that parses yields "<parsed>", which matches no
// expected message, so a row that wrongly succeeds shows up as a plain mismatch.
std::string parse_error(std::string_view text, std::uint64_t strip = 0) {
    auto r = text.starts_with("*** Begin Patch") ? patch_parse_envelope(text) : patch_parse_unified(text, strip);
    return r ? std::string("<parsed>") : r.error();
}

TEST(PatchParse, FileHeaders) {
    auto tabbed = patch_parse_file_header("--- a/x.txt\t2024-01-01 10:00:00", "--- ", 0);
    ASSERT_TRUE(tabbed.has_value());
    EXPECT_EQ(*tabbed, "a/x.txt");
    // A name runs to a tab or the end of the line, spaces included.
    EXPECT_EQ(*patch_parse_file_header("--- a/my file.txt", "--- ", 1), "my file.txt");
    EXPECT_EQ(*patch_parse_file_header("+++ b/my file.txt\t2024", "+++ ", 0), "b/my file.txt");
    // Even with nothing to strip, the leading slash goes, which makes the name relative. A leading
    // ./ goes too, while the inner one in x/./y is kept.
    EXPECT_EQ(*patch_parse_file_header("--- /etc/passwd", "--- ", 0), "etc/passwd");
    EXPECT_EQ(*patch_parse_file_header("--- ./x/./y", "--- ", 0), "x/./y");
    // /dev/null gives a successful result that holds no name. It is recognised before stripping,
    // otherwise a count of 3 would be an error here.
    EXPECT_FALSE(patch_parse_file_header("--- /dev/null", "--- ", 3)->has_value());
    // At least one component has to remain: a/x has two, so removing both is refused.
    EXPECT_EQ(patch_parse_file_header("--- a/x", "--- ", 2).error(), "cannot strip 2 components from 'a/x'");
    // The path check runs on the stripped name, as the quoted '../etc/passwd' without its a/
    // shows.
    EXPECT_EQ(patch_parse_file_header("--- a/../etc/passwd", "--- ", 1).error(), "unsafe patch path: '../etc/passwd'");
    EXPECT_EQ(patch_parse_file_header("+++ x", "--- ", 0).error(), "expected --- file header");
}

TEST(PatchParse, UnifiedStructureAndErrors) {
    // Lines before the first file header are skipped. The declared counts decide where a hunk
    // ends: -5,2 +5,1 is used up by " x" and "-y", so the following "--- /dev/null" is read as a
    // new file header and not as the removal of a line "-- /dev/null". A range without a count, as
    // in -1, means one line.
    auto parsed = patch_parse_unified(
        "commit text\ndiff --git a/f b/f\nindex 1..2\n--- a/f\n+++ b/f\n@@ -1 +1 @@ ctx\n-a\n+b\n@@ -5,2 +5,1 @@\n x\n-y\n"
        "--- /dev/null\n+++ b/g\n@@ -0,0 +1 @@\n+new\n\\ No newline at end of file\n",
        1);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].old_path, "f");
    ASSERT_EQ((*parsed)[0].hunks.size(), 2u);
    EXPECT_EQ((*parsed)[0].hunks[1].old_start, 5u);
    EXPECT_FALSE((*parsed)[1].old_path.has_value());
    EXPECT_EQ((*parsed)[1].hunks[0].lines[0], (HunkLine{HunkLineKind::Add, "new"}));

    struct Case {
        const char* text;
        const char* error;
    };
    // An empty line inside a hunk is an error, not an empty context line; context needs its
    // leading space. The é row shows that a bad prefix is reported as a whole character and not as
    // its first byte. In the last row the counts are zero, so the marker has no hunk line to
    // belong to.
    const Case cases[] = {
        {"nothing here\n", "no unified file patches found"},
        {"--- a\n", "missing +++ file header"},
        {"--- a\n+++ a\n", "file patch contains no hunks"},
        {"--- a\n+++ a\n@@ -1,2 +1,2\n", "invalid hunk header: @@ -1,2 +1,2"},
        {"--- a\n+++ a\n@@ -x +1 @@\n", "invalid range in hunk: @@ -x +1 @@"},
        {"--- a\n+++ a\n@@ -1,2 +1,2 @@\n a\n\n b\n", "invalid hunk line prefix: \n"},
        {"--- a\n+++ a\n@@ -1,2 +1,2 @@\n a\n\u00e9\n", "invalid hunk line prefix: \u00e9"},
        {"--- a\n+++ a\n@@ -1,2 +1,2 @@\n a\n", "hunk body does not match its declared line counts"},
        {"--- a\n+++ a\n@@ -1,0 +1,0 @@\n\\ No newline at end of file\n", "orphaned no-newline marker"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(PatchParse, Envelope) {
    // An added file becomes a hunk with old start 0, a deletion has no hunks, and an update gets a
    // hunk for each @@ line, with or without text after it. The blank line after the deletion is
    // tolerated, unlike a blank line inside a hunk.
    auto parsed = patch_parse_envelope(
        "*** Begin Patch\n*** Add File: dir/new file.txt\n+one\n+two\n*** Delete File: ./old.txt\n\n"
        "*** Update File: u.txt\n@@\n a\n-b\n+c\n@@ second\n+d\n*** End Patch\n");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    ASSERT_EQ(parsed->size(), 3u);
    EXPECT_EQ((*parsed)[0].new_path, "dir/new file.txt");
    EXPECT_EQ((*parsed)[0].hunks[0].old_start, 0u);
    EXPECT_EQ((*parsed)[1].old_path, "old.txt");
    EXPECT_TRUE((*parsed)[1].hunks.empty());
    EXPECT_EQ((*parsed)[2].hunks.size(), 2u);
    // No old start is different from 0: without one, the place has to be found by searching for
    // the hunk's lines.
    EXPECT_FALSE((*parsed)[2].hunks[0].old_start.has_value());

    struct Case {
        const char* text;
        const char* error;
    };
    // The end marker must be the very last line, so one extra blank line after it makes it count
    // as missing. Messages quote the cleaned name: ./u is reported as 'u'.
    const Case cases[] = {
        {"*** Begin Patch\n*** End Patch\n\n", "missing *** End Patch marker"},
        {"*** Begin Patch\n*** End Patch\n", "patch contains no file operations"},
        {"*** Begin Patch\n*** Add File: a\n+x\n\n*** End Patch\n", "added file 'a' contains a non-addition line"},
        {"*** Begin Patch\n*** Update File: ./u\n x\n*** End Patch\n", "expected @@ hunk header for 'u'"},
        {"*** Begin Patch\n*** Update File: u\n*** End Patch\n", "file patch for 'u' contains no hunks"},
        {"*** Begin Patch\n*** Update File: u\n@@\n a\n\n b\n*** End Patch\n", "invalid hunk line prefix: \n"},
        {"*** Begin Patch\n*** Move to: x\n*** End Patch\n", "unsupported patch directive: *** Move to: x"},
        {"*** Begin Patch\n*** Delete File: ../x\n*** End Patch\n", "unsafe patch path: '../x'"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(PatchApply, ExactMatching) {
    // Feeds the result of one file patch into the next and ignores the names in the headers, so
    // the text under test stands in for whichever file the patch mentions.
    const auto apply = [](std::string_view content, std::string_view patch_text) -> std::string {
        auto parsed = patch_text.starts_with("***") ? patch_parse_envelope(patch_text) : patch_parse_unified(patch_text, 0);
        if (!parsed) return "parse: " + parsed.error();
        std::string current(content);
        for (const FilePatch& p : *parsed) {
            auto r = patch_apply_file(current, p);
            if (!r) return "error: " + r.error();
            current = *r;
        }
        return current;
    };
    // Offsets of earlier hunks carry over; a hunk without trailing context applies only at the end.
    EXPECT_EQ(apply("1\n2\n3\n4\n5\n", "--- f\n+++ f\n@@ -1,2 +1,3 @@\n-1\n+0\n+1\n 2\n@@ -4,2 +5,1 @@\n 4\n-5\n"),
              "0\n1\n2\n3\n4\n");
    EXPECT_EQ(apply("a\nb\na\nb\nc\n", "--- f\n+++ f\n@@ -1,2 +1,2 @@\n a\n-b\n+x\n"), "error: patch failed at line 1");
    // The carriage return is part of the line, so "x" does not match "x\r"; line endings are not
    // converted.
    EXPECT_EQ(apply("x\r\ny\r\n", "--- f\n+++ f\n@@ -1,2 +1,2 @@\n x\n-y\n+z\n"), "error: patch failed at line 1");
    // The unterminated last line is matched only through the marker.
    EXPECT_EQ(apply("a\nb", "--- f\n+++ f\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n"), "error: patch failed at line 1");
    // The marker belongs to the line just above it, here the removed b. The added c has no marker,
    // so the result ends with a newline although the input did not.
    EXPECT_EQ(apply("a\nb", "--- f\n+++ f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n"), "a\nc\n");
    // A CR before the removed newline stays part of the line.
    EXPECT_EQ(apply("a\n", "--- f\n+++ f\n@@ -1,1 +1,1 @@\n-a\n+b\r\n\\ No newline at end of file\n"), "b\r");
    EXPECT_EQ(apply("q\na\nb\nz\na\nb\n", "*** Begin Patch\n*** Update File: f\n@@\n a\n-b\n+c\n*** End Patch\n"),
              "q\na\nc\nz\na\nb\n");
    EXPECT_EQ(apply("q\n", "*** Begin Patch\n*** Update File: f\n@@\n-r\n*** End Patch\n"),
              "error: hunk context was not found exactly");
    // With no position and no old lines to search for, the additions go to the top of the file.
    EXPECT_EQ(apply("a\n", "*** Begin Patch\n*** Update File: f\n@@\n+top\n*** End Patch\n"), "top\na\n");
    EXPECT_EQ(apply("\xff\n", "--- f\n+++ f\n@@ -1 +1 @@\n-a\n+b\n"), "error: patched files must be UTF-8 text");
}

TEST(PatchApply, HunksWithoutContextGoWhereTheirHeadersSay) {
    // Applies just the first file patch. Taking front() is sound because the parser reports an
    // error when it finds no file patch.
    const auto apply = [](std::string_view content, std::string_view patch_text) -> std::string {
        auto parsed = patch_parse_unified(patch_text, 0);
        if (!parsed) return "parse: " + parsed.error();
        auto r = patch_apply_file(content, parsed->front());
        return r ? *r : "error: " + r.error();
    };
    const struct {
        const char* content;
        const char* patch;
        const char* result;
    } cases[] = {
        // An empty old side names the line after which the new lines go.
        {"1\n2\n3\n", "--- f\n+++ f\n@@ -1,0 +2 @@\n+x\n", "1\nx\n2\n3\n"},
        {"1\n2\n3\n", "--- f\n+++ f\n@@ -0,0 +1 @@\n+x\n", "x\n1\n2\n3\n"},
        {"1\n2\n3\n", "--- f\n+++ f\n@@ -3,0 +4 @@\n+x\n", "1\n2\n3\nx\n"},
        {"", "--- f\n+++ f\n@@ -0,0 +1 @@\n+x\n", "x\n"},
        {"", "--- f\n+++ f\n@@ -1,0 +1 @@\n+x\n", "x\n"},
        // Later hunks are shifted by what earlier ones added or removed.
        {"1\n2\n3\n4\n", "--- f\n+++ f\n@@ -1,0 +2 @@\n+x\n@@ -3,0 +5 @@\n+y\n@@ -4 +5,0 @@\n-4\n",
         "1\nx\n2\n3\ny\n"},
        // A removal or change without context is not tied to the end of the file.
        {"1\n2\n3\n", "--- f\n+++ f\n@@ -2 +1,0 @@\n-2\n", "1\n3\n"},
        {"1\n2\n3\n", "--- f\n+++ f\n@@ -2 +2 @@\n-2\n+b\n", "1\nb\n3\n"},
        // A positioned insertion past the end is not moved elsewhere.
        {"1\n", "--- f\n+++ f\n@@ -5,0 +6 @@\n+x\n", "error: patch failed at line 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(apply(c.content, c.patch), c.result) << c.patch;
}

TEST(PatchCommand, UnifiedInPlace) {
    Machine m = fresh_machine();
    put_file(m, "/tmp/a/f.txt", "one\ntwo\n", 0600);
    const std::string diff = "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+three\n";
    // Without -p the two names are one file changing in place: the existing one is patched.
    Ran r = run_in(m, "patch", diff);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_contents(m, "/tmp/a/f.txt"), "one\nthree\n");
    EXPECT_EQ(file_contents(m, "/tmp/b/f.txt"), "<missing>");
    // Patching in place replaces the content but keeps the file's mode.
    EXPECT_EQ(m.vfs.node("/tmp/a/f.txt")->mode & 0777, 0600u);
    // With -p1 both names are f.txt.
    put_file(m, "/tmp/f.txt", "one\ntwo\n");
    EXPECT_EQ(run_in(m, "patch -p1", diff).status, 0);
    EXPECT_EQ(file_contents(m, "/tmp/f.txt"), "one\nthree\n");
    // A file named on the command line is the one patched.
    put_file(m, "/tmp/other", "one\ntwo\n");
    put_file(m, "/tmp/p.diff", diff);
    Ran named = run_in(m, "patch other p.diff");
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(file_contents(m, "/tmp/other"), "one\nthree\n");
    // Neither name exists and neither is /dev/null, yet the file is created, because the hunk's
    // old side is empty.
    Ran spaces = run_in(m, "patch -p1", "--- a/my file.txt\n+++ b/my file.txt\n@@ -0,0 +1 @@\n+hi\n");
    EXPECT_EQ(spaces.status, 0) << spaces.err;
    EXPECT_EQ(file_contents(m, "/tmp/my file.txt"), "hi\n");
}

TEST(PatchCommand, RoundTripsDiffOutput) {
    // The pairs vary the final newline and carriage returns on both sides, including a lone
    // trailing CR and an empty side. The patched file has to equal the new text byte for byte.
    const std::pair<std::string, std::string> pairs[] = {
        {"a\nb\nc\n", "a\nx\nc\nd"},
        {"a\r\nb\r\n", "a\r\nc\r\nb"},
        {"x", "x\n"},
        {"x\n", "x"},
        {"", "only\r"},
        {"a\nb\r", ""},
    };
    // diff -N writes a missing file as empty; patch creates the named file from that diff.
    {
        Machine m = fresh_machine();
        put_file(m, "/tmp/new", "n\n");
        // diff exits with 1 when the files differ, so the commands are joined with a semicolon;
        // with && patch would not run. The status checked below is patch's own.
        Ran r = run_in(m, "diff -uN old new > p; patch -p0 old < p");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(file_contents(m, "/tmp/old"), "n\n");
    }
    for (const auto& [old_text, new_text] : pairs) {
        Machine m = fresh_machine();
        put_file(m, "/tmp/old", old_text);
        put_file(m, "/tmp/new", new_text);
        Ran r = run_in(m, "diff -u old new > p; patch -p0 old < p");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(file_contents(m, "/tmp/old"), new_text);
    }
}

TEST(PatchCommand, CreateDeleteAndSequence) {
    Machine m = fresh_machine();
    // The stale file is there on purpose: a patch from /dev/null overwrites it and resets its mode
    // from 0755 to 0644, where an in-place change would have kept the mode.
    put_file(m, "/tmp/new.txt", "stale\n", 0755);
    put_file(m, "/tmp/gone.txt", "x\ny\n");
    Ran r = run_in(m, "patch -p1",
                   "--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1 @@\n+fresh\n"
                   "--- a/gone.txt\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-x\n-y\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_contents(m, "/tmp/new.txt"), "fresh\n");
    EXPECT_EQ(m.vfs.node("/tmp/new.txt")->mode & 0777, 0644u);
    EXPECT_EQ(file_contents(m, "/tmp/gone.txt"), "<missing>");

    put_file(m, "/tmp/keep.txt", "x\ny\n");
    // The hunk itself fits, but it leaves "y" behind while the header promises a deletion, so the
    // patch fails with status 1.
    Ran partial = run_in(m, "patch -p1", "--- a/keep.txt\n+++ /dev/null\n@@ -1,2 +0,1 @@\n-x\n y\n");
    EXPECT_EQ(partial.status, 1);
    EXPECT_EQ(partial.err, "patch: deletion patch for 'keep.txt' does not remove all content\n");

    put_file(m, "/tmp/s.txt", "1\n");
    // The second section removes "2", which is what the first one produces and not what is on
    // disk. Sections for one file therefore build on each other's pending result: 1 becomes 2,
    // then 3.
    Ran twice = run_in(m, "patch", "--- s.txt\n+++ s.txt\n@@ -1 +1 @@\n-1\n+2\n--- s.txt\n+++ s.txt\n@@ -1 +1 @@\n-2\n+3\n");
    EXPECT_EQ(twice.status, 0) << twice.err;
    EXPECT_EQ(file_contents(m, "/tmp/s.txt"), "3\n");
    // Once a section deletes the file, later sections see it as gone, although nothing has been
    // written yet. The failure then drops the pending deletion as well, so the file still holds 3.
    Ran deleted = run_in(m, "patch", "--- s.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-3\n--- s.txt\n+++ s.txt\n@@ -1 +1 @@\n-3\n+4\n");
    EXPECT_EQ(deleted.status, 1);
    EXPECT_EQ(deleted.err, "patch: s.txt: no such file\n");
    EXPECT_EQ(file_contents(m, "/tmp/s.txt"), "3\n");
}

TEST(PatchCommand, AllOrNothing) {
    Machine m = fresh_machine();
    put_file(m, "/tmp/one", "a\n");
    put_file(m, "/tmp/two", "b\n");
    // The first section would apply by itself. File one staying at "a" shows that results are held
    // back until the last section has succeeded.
    Ran r = run_in(m, "patch", "--- one\n+++ one\n@@ -1 +1 @@\n-a\n+A\n--- two\n+++ two\n@@ -1 +1 @@\n-zzz\n+B\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "patch: patch failed at line 1\n");
    EXPECT_EQ(file_contents(m, "/tmp/one"), "a\n");
    // An unreadable source in a later section has the same effect as a hunk that does not fit: the
    // finished change to one is dropped.
    Ran missing = run_in(m, "patch", "--- one\n+++ one\n@@ -1 +1 @@\n-a\n+A\n--- three\n+++ three\n@@ -1 +1 @@\n-c\n+C\n");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "patch: three: No such file or directory: three\n");
    EXPECT_EQ(file_contents(m, "/tmp/one"), "a\n");
}

TEST(PatchCommand, SymbolicLinks) {
    Machine m = fresh_machine();
    put_file(m, "/tmp/target", "a\n");
    ASSERT_TRUE(m.vfs.symlink("/tmp", "target", "link").has_value());
    // The link is refused as a destination, so the file it points to is not changed through it.
    Ran r = run_in(m, "patch", "--- link\n+++ link\n@@ -1 +1 @@\n-a\n+b\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "patch: link: symbolic-link destinations are not supported\n");
    EXPECT_EQ(file_contents(m, "/tmp/target"), "a\n");
    // A source that is a link is read through it.
    EXPECT_EQ(run_in(m, "patch", "--- link\n+++ copy\n@@ -1 +1 @@\n-a\n+b\n").status, 1);
}

TEST(PatchCommand, OptionsAndInputLimits) {
    struct Case {
        const char* source;
        int status;
        const char* err;
    };
    // Bad usage and unusable patch input end with 2, whereas a patch that parses but does not fit
    // ends with 1. A lone dash is refused as an option and does not stand for standard input. In
    // "patch a b -i c" the file given to -i is the one opened, not b.
    const Case cases[] = {
        {"patch -x", 2, "patch: unsupported option: -x\n"},
        {"patch -", 2, "patch: unsupported option: -\n"},
        {"patch -i", 2, "patch: -i requires a patch file\n"},
        {"patch -p", 2, "patch: -p requires a non-negative integer\n"},
        {"patch -p-1", 2, "patch: -p requires a non-negative integer\n"},
        {"patch a b c", 2, "patch: only one patch file may be supplied\n"},
        {"patch a b -i c", 2, "patch: cannot read patch: No such file or directory: c\n"},
        {"patch -i nope", 2, "patch: cannot read patch: No such file or directory: nope\n"},
        {"apply_patch a b", 2, "patch: usage: apply_patch [PATCH_FILE]\n"},
        {"apply_patch -", 2, "patch: usage: apply_patch [PATCH_FILE]\n"},
        {"printf 'x' | patch", 2, "patch: no unified file patches found\n"},
    };
    for (const Case& c : cases) {
        Ran r = run(c.source);
        EXPECT_EQ(r.status, c.status) << c.source;
        EXPECT_EQ(r.err, c.err) << c.source;
    }
    Machine m = fresh_machine();
    put_file(m, "/tmp/latin1", "\xff\n");
    EXPECT_EQ(run_in(m, "patch < latin1").err, "patch: patch input must be UTF-8 text\n");
    // The limit is inclusive. A file of exactly kMaxPatchBytes gets as far as the parser, which
    // finds no patch in it, while one more byte is stopped by the size check.
    put_file(m, "/tmp/limit", std::string(kMaxPatchBytes, 'x'));
    put_file(m, "/tmp/over", std::string(kMaxPatchBytes + 1, 'x'));
    EXPECT_EQ(run_in(m, "patch < limit").err, "patch: no unified file patches found\n");
    EXPECT_EQ(run_in(m, "patch -i limit").err, "patch: no unified file patches found\n");
    Ran over = run_in(m, "patch < over");
    EXPECT_EQ(over.status, 2);
    EXPECT_EQ(over.err, "patch: patch input exceeds the 8 MiB limit\n");
    // With -i the size is refused while the file is being read, so the message differs from the
    // one for standard input.
    EXPECT_TRUE(run_in(m, "patch -i over").err.starts_with("patch: cannot read patch: file too large: "));
}

TEST(PatchCommand, ApplyPatchEnvelope) {
    Machine m = fresh_machine();
    put_file(m, "/tmp/upd.txt", "a\nb\n", 0600);
    put_file(m, "/tmp/del.txt", "whatever\n");
    put_file(m, "/tmp/exists.txt", "old\n", 0755);
    const std::string envelope =
        "*** Begin Patch\n*** Add File: sub/new.txt\n+hello\n*** Add File: exists.txt\n+replaced\n"
        "*** Delete File: del.txt\n*** Update File: upd.txt\n@@\n a\n-b\n+c\n*** End Patch\n";
    // The missing directory sub is created along the way. Adding over exists.txt replaces it and
    // resets its mode to 0644, while the updated upd.txt keeps 0600.
    Ran r = run_in(m, "apply_patch", envelope);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_contents(m, "/tmp/sub/new.txt"), "hello\n");
    EXPECT_EQ(file_contents(m, "/tmp/exists.txt"), "replaced\n");
    EXPECT_EQ(m.vfs.node("/tmp/exists.txt")->mode & 0777, 0644u);
    EXPECT_EQ(file_contents(m, "/tmp/del.txt"), "<missing>");
    EXPECT_EQ(file_contents(m, "/tmp/upd.txt"), "a\nc\n");
    EXPECT_EQ(m.vfs.node("/tmp/upd.txt")->mode & 0777, 0600u);

    // apply_patch strips one component of unified names.
    put_file(m, "/tmp/u.txt", "1\n");
    put_file(m, "/tmp/u.diff", "--- a/u.txt\n+++ b/u.txt\n@@ -1 +1 @@\n-1\n+2\n");
    EXPECT_EQ(run_in(m, "apply_patch u.diff").status, 0);
    EXPECT_EQ(file_contents(m, "/tmp/u.txt"), "2\n");
}

TEST(PatchCommand, ChargesFollowTheFilesItTouches) {
    // A small patch applies in a machine whose other files far exceed the memory budget; a file
    // too large for the budget is refused and nothing is installed.
    MachineLimits limits = kRoomyLimits;
    // The 24 MiB file below does not fit in this 16 MiB budget, so the small patch can succeed
    // only if files it does not touch are left uncharged.
    limits.memory = 16ULL << 20;
    Machine m = fresh_machine(limits);
    put_file(m, "/tmp/big", std::string(24ULL << 20, 'x'));
    put_file(m, "/tmp/f.txt", "one\ntwo\n");
    Ran small = run_in(m, "patch f.txt", "--- f.txt\n+++ f.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+three\n");
    EXPECT_EQ(small.status, 0) << small.err;
    EXPECT_EQ(file_contents(m, "/tmp/f.txt"), "one\nthree\n");
    // At about 6 MiB this file is smaller than the budget, so the refusal rests on patching being
    // charged for more than the file's own size.
    put_file(m, "/tmp/g.txt", std::string(6ULL << 20, 'y') + "\nend\n");
    // Taken after the files are in place, so the comparison at the end covers the failed run
    // alone: whatever it charged must have been given back.
    const std::uint64_t before = m.meter.memory_current();
    Ran large = run_in(m, "patch g.txt", "--- g.txt\n+++ g.txt\n@@ -2 +2 @@\n-end\n+END\n");
    EXPECT_EQ(large.status, 137);
    EXPECT_EQ(large.err, "patch: resource limit exceeded\n");
    // Reads through the file system directly with a cap of 8 MiB, enough for the whole file. The
    // lowercase ending proves that END was not installed.
    const auto g = m.vfs.read_file("/", "/tmp/g.txt", 8ULL << 20);
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(g->ends_with("\nend\n"));
    EXPECT_EQ(m.meter.memory_current(), before);
}

TEST(PatchCommand, CheckOnlyInstallsNothing) {
    Machine m = fresh_machine();
    put_file(m, "/tmp/f", "a\n");
    Bytes in = "--- f\n+++ f\n@@ -1 +1 @@\n-a\n+b\n";
    Bytes out, err;
    CommandIo io{in, out, err};
    SyscallContext sys(m);
    const std::vector<std::string> args{"-p0"};
    // The last argument turns on check-only mode. The status 0 says that the patch would apply,
    // and the file must still hold its old line afterwards.
    EXPECT_EQ(patch_command_run(sys, args, io, false, "/tmp", true), 0u);
    EXPECT_EQ(file_contents(m, "/tmp/f"), "a\n");
}

}  // namespace
}  // namespace tw::command_test
