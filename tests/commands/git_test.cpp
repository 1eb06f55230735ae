// git inside the machine: the store's ids, the command entry, init, add, commit, status and
// rev-parse.
#include <gtest/gtest.h>

#include "case_fixture.h"
#include "commands/git/store.h"

namespace tw::command_test {
namespace {

// Two kinds of test share this code. The GitStore ones call the parsing, formatting and matching
// functions directly on strings. The GitCommand ones run a shell script in a simulated machine and
// compare its stdout, stderr and exit status. The prefix here ends in "&&", so a test appends its
// own commands, and a failing setup step skips those joined to it by "&&". The blob ids and the
// tree text pinned by the direct tests come back in the command tests, as hash-object output and
// as the content of .git/index.
constexpr const char* kSetup = "mkdir -p /w && cd /w && git init -q && ";

// Git hashes a header before the content, so the id of "hi\n" is the SHA-1 of "blob 3", a zero
// byte and those three bytes. A plain SHA-1 of the file would not match.
TEST(GitStore, BlobIdsEqualRealGit) {
    EXPECT_EQ(git_blob_id("hi\n"), "45b983be36b73c0788dc9cbcb76cbb80fc7bb057");
    EXPECT_EQ(git_blob_id("hello\n"), "ce013625030ba8dba906f756967f9e9ca394464a");
    EXPECT_EQ(git_blob_id(""), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
}

TEST(GitStore, TreeTextRoundTripsAndRejectsMalformedLines) {
    std::string id(40, 'a');
    GitTree tree{{"a/b", {id, false, false}}, {"c", {id, true, false}}, {"l", {id, false, true}}};
    std::string text = git_format_tree(tree);
    // Paths are written in hex, so a tab or newline in a name cannot be taken for a separator:
    // "a/b" becomes 61 2f 62. A plain file has no third field; an executable adds 100755 and a
    // symlink 120000.
    EXPECT_EQ(text, "612f62\t" + id + "\n63\t" + id + "\t100755\n6c\t" + id + "\t120000\n");
    EXPECT_EQ(git_parse_tree(text), tree);
    // In turn: a digit that is not hex, an odd number of hex digits, an id of 39 characters, and
    // an empty line. Each yields no tree at all, not an empty one.
    for (std::string bad : {"6g\t" + id + "\n", "612\t" + id + "\n", "61\t" + id.substr(1) + "\n", std::string("\n")})
        EXPECT_FALSE(git_parse_tree(bad).has_value()) << bad;
    // An unknown mode does not make a line malformed: 777 parses, and the entry counts as not
    // executable.
    auto loose = git_parse_tree("61\t" + id + "\t777\n");
    ASSERT_TRUE(loose);
    EXPECT_FALSE(loose->at("a").executable);
}

TEST(GitStore, CommitTextParsesAuthorAtLastAngle) {
    // A name may itself contain angle brackets, so the address starts at the last "<". The name is
    // then "A <b>", and the negative time is kept as it is.
    auto c = git_parse_commit("parent p1\nauthor A <b> <a@x> -5 +0000\n\nmsg\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->parents, std::vector<std::string>{"p1"});
    EXPECT_EQ(c->author_name, "A <b>");
    EXPECT_EQ(c->author_email, "a@x");
    EXPECT_EQ(c->time, -5);
    EXPECT_EQ(c->message, "msg\n");
    // A time that is not a number reads as 0 and keeps the commit, while an author line without
    // angle brackets rejects the whole text.
    EXPECT_EQ(git_parse_commit("author A <a> zz +0000\n\nm")->time, 0);
    EXPECT_FALSE(git_parse_commit("author A a\n\nm"));
}

TEST(GitStore, GlobAndPathspecs) {
    EXPECT_TRUE(git_pathspec_match("*.c", "src/x/y.c"));
    // A plain pathspec covers the path itself and whatever lies below it, but it must end at a
    // path component: "src" takes "src/a" and refuses "srcx".
    EXPECT_TRUE(git_pathspec_match("src", "src/a"));
    EXPECT_TRUE(git_pathspec_match("src", "src"));
    EXPECT_FALSE(git_pathspec_match("src", "srcx"));
    // Neither "?" nor a negated class may match a slash, so these patterns cannot cross into
    // another directory.
    EXPECT_FALSE(git_pathspec_match("a?c", "a/c"));
    EXPECT_FALSE(git_glob_match("[!a]", "/"));
    EXPECT_TRUE(git_glob_match("[a-", "[a-"));
    EXPECT_TRUE(git_glob_match("**/x", "x"));
    EXPECT_TRUE(git_glob_match("**/x", "a/x"));
}

TEST(GitStore, IgnoreRules) {
    std::vector<IgnoreRule> rules;
    // Leading spaces belong to the pattern, so "  foo" needs a name with two spaces, and " # x" is
    // a rule while "#c" is a comment.
    git_parse_ignore_rules(rules, "", ".gitignore", "*.log\n!keep.log\n/a.txt\nbuild/\n!build/x.o\n  foo\n # x\n#c\n");
    // The last rule that matches decides: *.log ignores keep.log and the later !keep.log takes it
    // back, at any depth.
    EXPECT_FALSE(git_is_ignored(rules, "keep.log"));
    EXPECT_FALSE(git_is_ignored(rules, "d/keep.log"));
    EXPECT_TRUE(git_is_ignored(rules, "d/x.log"));
    EXPECT_TRUE(git_is_ignored(rules, "a.txt"));
    EXPECT_FALSE(git_is_ignored(rules, "d/a.txt"));
    // A file cannot be taken back once its directory is ignored: build/ wins although !build/x.o
    // comes later.
    EXPECT_TRUE(git_is_ignored(rules, "build/x.o"));
    EXPECT_TRUE(git_is_ignored(rules, "  foo"));
    EXPECT_TRUE(git_is_ignored(rules, " # x"));
}

TEST(GitStore, ConfigTextAndWriter) {
    // Section names ignore case but the quoted subsection keeps it, hence remote.Origin.url. A key
    // without "=" reads as true, and a repeated key keeps both values, of which the last is the
    // one looked up.
    GitConfig c = git_config_parse_text("[user]\nname = A\nname = B\n[Remote \"Origin\"]\nurl = \"u\"\n[core]\nbare\n");
    EXPECT_EQ(git_config_last(c, "user.name"), "B");
    EXPECT_EQ(git_config_last(c, "remote.Origin.url"), "u");
    EXPECT_EQ(git_config_last(c, "core.bare"), "true");
    // The writer normalises: sections come out sorted whatever their order in the input, needless
    // quotes are dropped, and both user.name values survive in their order.
    EXPECT_EQ(git_write_config(c), "[core]\n\tbare = true\n[remote \"Origin\"]\n\turl = u\n[user]\n\tname = A\n\tname = B\n");
}

TEST(GitCommand, EverydayLoop) {
    // Status prints nothing for a clean tree, so the only output is the blob id, the same one the
    // store test expects for "hi\n".
    Ran r = run(std::string(kSetup) + "echo hi > a && git add a && git commit -qm m && git status --short && git hash-object a");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "45b983be36b73c0788dc9cbcb76cbb80fc7bb057\n");
    EXPECT_EQ(r.status, 0);
    // The commit id depends on the commit time, so sed replaces its seven digits with X before the
    // summary is compared.
    Ran first = run(std::string(kSetup) + "echo hi > a && git add a && git commit -m m | sed 's/ [0-9a-f]\\{7\\}]/ X]/'");
    EXPECT_EQ(first.out, "[main (root-commit) X] m\n 1 file changed, 1 insertion(+)\n create mode 100644 a\n");
}

TEST(GitCommand, EntryErrorsAndStatuses) {
    // Fields are script, stdout, status and stderr. Bad usage and options the machine lacks end in
    // 129, failures of a well-formed command in 128, and an unknown command in 1. So gc, which is
    // recognised but unsupported, differs from frob. The bare rev-parse resolves HEAD, which fails
    // before the first commit.
    expect_cases({
        {"cd / && git status", "", 128,
         "fatal: not a git repository (or any parent up to mount point /)\n"
         "Stopping at filesystem boundary (GIT_DISCOVERY_ACROSS_FILESYSTEM not set).\n"},
        {"git --version status", "git version 2.45.0 (tarnwick)\n"},
        {"git -q status", "", 129, "error: unsupported global option: -q\n"},
        {"git --work-tree=x status", "", 129, "error: --work-tree is unsupported; run git inside the tree\n"},
        {"git -c foo=bar status", "", 128, "fatal: invalid config key: foo\n"},
        {"git -c user.name status", "", 129, "error: -c requires NAME=VALUE\n"},
        {"git fetch", "", 128, "fatal: git fetch needs network access, which the simulation does not provide\n"},
        {"git gc", "", 129, "error: unsupported subcommand: gc\n"},
        {"git frob", "", 1, "git: 'frob' is not a git command. See 'git --help'.\n"},
        {std::string(kSetup) + "git status --frob", "", 129, "error: unsupported status option: --frob\n"},
        {std::string(kSetup) + "git add", "", 0, "Nothing specified, nothing added.\nhint: Maybe you wanted to say 'git add .'?\n"},
        {std::string(kSetup) + "git rev-parse", "", 128,
         "fatal: ambiguous argument 'HEAD': unknown revision or path not in the working tree.\n"
         "Use '--' to separate paths from revisions, like this:\n'git <command> [<revision>...] -- [<file>...]'\n"},
    });
}

TEST(GitCommand, AliasLoopIsBounded) {
    // Expanding a gives b and then a again, so without a bound the lookup would never end. The
    // second run shows that an alias may hold several words.
    Ran r = run(std::string(kSetup) + "git -c alias.a=b -c alias.b=a a");
    EXPECT_EQ(r.status, 128);
    EXPECT_EQ(r.err, "fatal: alias loop detected: expansion of 'a' does not terminate\n");
    Ran ok = run(std::string(kSetup) + "git -c alias.st='status --short' st");
    EXPECT_EQ(ok.status, 0);
}

TEST(GitCommand, InitLayoutAndReinit) {
    // The second init names branch x, yet HEAD still points to main: reinitialising must not move
    // an existing repository to another branch.
    Ran r = run("mkdir /w && cd /w && git init && cat .git/HEAD .git/config && git init -b x && cat .git/HEAD");
    EXPECT_EQ(r.out,
              "Initialized empty Git repository in /w/.git/\nref: refs/heads/main\n[core]\n\tbare = false\n"
              "\tfilemode = true\n\tlogallrefupdates = true\n\trepositoryformatversion = 0\n"
              "Reinitialized existing Git repository in /w/.git/\nref: refs/heads/main\n");
}

TEST(GitCommand, StatusLongFormAndSameSizeRewrite) {
    // "aa" and "bb" fill the same three bytes, as does the later "xy", so a comparison by size
    // alone would miss both edits.
    Ran r = run(std::string(kSetup) +
                "echo aa > a && echo b > b && mkdir d && echo c > d/c && git add a b && git commit -qm m && "
                "echo bb > a && rm b && echo n > n && git add n && git status && "
                "git add -A && git commit -qm two && echo xy > a && git status --short");
    EXPECT_EQ(r.out,
              "On branch main\nChanges to be committed:\n  (use \"git restore --staged <file>...\" to unstage)\n"
              "\tnew file:   n\n\nChanges not staged for commit:\n"
              "  (use \"git add <file>...\" to update what will be committed)\n"
              "  (use \"git restore <file>...\" to discard changes in working directory)\n"
              "\tmodified:   a\n\tdeleted:    b\n\nUntracked files:\n"
              "  (use \"git add <file>...\" to include in what will be committed)\n\td/\n\n"
              " M a\n");
}

TEST(GitCommand, RevParseQueries) {
    // The operand HEAD:a is resolved from the top of the tree although the shell stands in x/y.
    // The count of 8 is seven id digits and a newline.
    Ran r = run(std::string(kSetup) +
                "mkdir -p x/y && echo hi > a && git add a && git commit -qm m && cd x/y && git rev-parse --show-prefix "
                "--x && git rev-parse --show-cdup && git rev-parse --abbrev-ref HEAD && git rev-parse HEAD:a && "
                "test $(git rev-parse HEAD^{tree}) = $(git rev-parse HEAD:) && git rev-parse --short HEAD | wc -c");
    EXPECT_EQ(r.out, "x/y/\n../../\nmain\n45b983be36b73c0788dc9cbcb76cbb80fc7bb057\n8\n");
    EXPECT_EQ(r.status, 0);
}

TEST(GitCommand, IgnoredOperandsAndUnreadableFiles) {
    // The .gitignore applies from the work tree; it is neither staged nor committed here.
    Ran r = run(std::string(kSetup) + "echo '*.log' > .gitignore && echo x > x.log && git add x.log");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "The following paths are ignored by one of your .gitignore files:\nx.log\n"
              "hint: Use -f if you really want to add them.\nfatal: no files added\n");
}

// A tracked file larger than the memory budget cannot be read: the scan reports it and fails
// instead of leaving it out, so `git add .` never stages the removal of a file that exists.
TEST(GitCommand, UnreadableTrackedFileIsNotStagedAsDeleted) {
    MachineLimits limits = kRoomyLimits;
    limits.memory = 64ULL << 20;
    Machine m = fresh_machine(limits);
    // The file is committed while small, so it is already tracked when it outgrows the budget by
    // one byte.
    ASSERT_EQ(run_in(m, std::string(kSetup) + "echo small > big && git add big && git commit -qm m").status, 0);
    put_file(m, "/w/big", std::string((64ULL << 20) + 1, 'x'));
    Ran r = run_in(m, "cd /w && git add .");
    EXPECT_EQ(r.status, 128);
    EXPECT_TRUE(r.err.starts_with("fatal: unable to read 'big'")) << r.err;
    // 626967 is "big" in the hex of the tree text, so the index still holds the entry.
    EXPECT_TRUE(file_contents(m, "/w/.git/index").starts_with("626967\t")) << file_contents(m, "/w/.git/index");
}

// The commands that change the work tree charge what they hold (the files they write, the index),
// not the whole disk: a machine whose files outgrow the memory budget can still rm, mv and switch.
TEST(GitCommand, WorkTreeChangesFitAMemoryBudgetSmallerThanTheDisk) {
    MachineLimits limits = kRoomyLimits;
    limits.memory = 16ULL << 20;
    Machine m = fresh_machine(limits);
    // The file is larger than the whole budget and lies outside /w, so code that loaded the entire
    // disk would fail here.
    put_file(m, "/tmp/big", std::string(24ULL << 20, 'x'));
    Ran r = run_in(m, std::string(kSetup) +
                          "echo a > a && echo b > b && echo c > c && git add . && git commit -qm one && "
                          "git switch -qc two && git rm -q a && git mv b d && git commit -qm two && "
                          "git switch -q main && ls && git switch -q two && ls && git reset -q --hard main && ls");
    EXPECT_EQ(r.err, "");
    // The three listings are main (a, b, c), then two, where a is removed and b renamed (c, d),
    // then two again after the hard reset to main.
    EXPECT_EQ(r.out, "a\nb\nc\nc\nd\na\nb\nc\n");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace tw::command_test
