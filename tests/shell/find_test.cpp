// find: the command-line parser (tree shapes and refusals) and whole runs in a machine, started
// from the shell, over a small fixed tree.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec_fixture.h"
#include "kernel/syscalls.h"
#include "shell/program/find.h"
#include "shell/program/program.h"

namespace tw {
namespace {

// ---- parsing ----

std::string parsed(std::vector<std::string> args) {
    // A refusal comes back as text that starts with "error: ", so a tree case that fails to parse
    // shows up as a plain string mismatch, and the empty result is not dereferenced.
    auto command = FindCommand::parse(args);
    if (!command) return "error: " + command.error();
    return command->expression.describe();
}

// The mirror of parsed: an argument list that unexpectedly parses gives "<parsed>", which equals
// none of the error texts, so the case fails with a readable difference. NestingLimit also uses it
// as the expected value on the accepted side of the limit.
std::string parse_error(std::vector<std::string> args) {
    auto command = FindCommand::parse(args);
    return command ? std::string("<parsed>") : command.error();
}

TEST(FindParse, StartPathsEndAtTheFirstExpressionArgument) {
    // Dereferences the parse result without a check, so it may only be given argument lists that
    // parse.
    auto paths = [](std::vector<std::string> args) { return FindCommand::parse(args)->start_paths; };
    using V = std::vector<std::string>;
    EXPECT_EQ(paths({}), V{"."});
    EXPECT_EQ(paths({"a", "b", "-name", "x"}), (V{"a", "b"}));
    // With no path in front of the expression the list is not left empty but holds ".". The next
    // two lines show that "!" and "(" end the paths just as a word with a leading dash does.
    EXPECT_EQ(paths({"-name", "x"}), V{"."});
    EXPECT_EQ(paths({"!", "-name", "x"}), V{"."});
    EXPECT_EQ(paths({"(", "-name", "x", ")"}), V{"."});
    // An absent expression is the tree True, with no Print node added. That nothing asked for an
    // action is told by has_action instead, which Settings checks.
    EXPECT_EQ(parsed({}), "True");
    EXPECT_EQ(parsed({"a", "b"}), "True");
}

TEST(FindParse, TreeShapes) {
    struct Case {
        std::vector<std::string> args;
        const char* tree;
    };
    // Neighbours join as And, which binds tighter than Or, while a negation takes just the next
    // primary or group. Sizes keep their sign and a unit in bytes: a bare 10 means 10 blocks of
    // 512, and +1k is +1*1024. Ages are in milliseconds, so -mtime counts in 86400000 and -mmin in
    // 60000. Options such as -maxdepth leave a True in the tree, since their effect is stored in
    // the command. Each -exec ended by "+" gets the next batch number, from 0, and its "{}" is
    // dropped from the stored words.
    const Case cases[] = {
        {{".", "-name", "a", "-name", "b"}, "And(Name a, Name b)"},
        {{".", "-name", "a", "-o", "-name", "b", "-print"}, "Or(Name a, And(Name b, Print))"},
        {{".", "-name", "a", "-a", "-type", "d", "-or", "!", "-empty"}, "Or(And(Name a, Type d), Not(Empty))"},
        {{".", "-not", "(", "-name", "x", "-o", "-prune", ")"}, "Not(Or(Name x, Prune))"},
        {{".", "-name", "-x"}, "Name -x"},
        {{".", "-iname", "ÄbC*"}, "IName äbc*"},
        {{".", "-path", "*/x", "-wholename", "y"}, "And(Path */x, Path y)"},
        {{".", "-size", "10"}, "Size 10*512"},
        {{".", "-size", "+1k"}, "Size +1*1024"},
        {{".", "-size", "-3M"}, "Size -3*1048576"},
        {{".", "-size", "5c"}, "Size 5*1"},
        {{".", "-perm", "644"}, "Perm 644"},
        {{".", "-perm", "-111"}, "Perm -111"},
        {{".", "-perm", "/222"}, "Perm /222"},
        {{".", "-mtime", "+2", "-mmin", "-30"}, "And(Age +2*86400000, Age -30*60000)"},
        {{".", "-print0", "-delete"}, "And(Print0, Delete)"},
        {{".", "-depth", "-maxdepth", "2"}, "And(True, True)"},
        {{".", "-exec", "echo", "{}", ";"}, "Exec(Each: echo {})"},
        {{".", "-exec", "echo", "{}", "+", "-exec", "ls", "-l", "{}", "+"},
         "And(Exec(Batch 0: echo), Exec(Batch 1: ls -l))"},
        {{".", "-execdir", "cat", "x{}y", ";"}, "ExecDir(Each: cat x{}y)"},
        {{".", "-newer", "ref"}, "Newer ref"},
    };
    // The expected tree is the failure message too, because the loop would otherwise not tell
    // which row went wrong.
    for (const Case& c : cases) EXPECT_EQ(parsed(c.args), c.tree) << c.tree;
}

TEST(FindParse, Settings) {
    // A repeated option overwrites the earlier value, so maxdepth ends as 3 and not 1. A leading
    // plus is accepted in the number, so "+2" is read as 2, whereas the Refusals table turns down
    // "-1".
    auto cmd = FindCommand::parse(std::vector<std::string>{".", "-maxdepth", "1", "-maxdepth", "3", "-mindepth", "+2"});
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(cmd->maxdepth, 3u);
    EXPECT_EQ(cmd->mindepth, 2u);
    // Depth limits are no actions, so a command that has only these still counts as having none.
    EXPECT_FALSE(cmd->has_action);
    EXPECT_FALSE(cmd->depth_first);

    // Naming -delete alone sets both flags: it is an action, and it forces the contents of a
    // directory to come before the directory itself.
    cmd = FindCommand::parse(std::vector<std::string>{".", "-name", "x", "-delete"});
    EXPECT_TRUE(cmd->has_action);
    EXPECT_TRUE(cmd->depth_first);
    EXPECT_FALSE(cmd->maxdepth.has_value());

    // The same pair without -depth is refused in the Refusals table. Here -depth comes last and
    // the parse still succeeds, so the check has to wait until all arguments are read.
    cmd = FindCommand::parse(std::vector<std::string>{"-prune", "-delete", "-depth"});
    ASSERT_TRUE(cmd.has_value());
    EXPECT_TRUE(cmd->depth_first);

    // Batches are counted over the whole expression, on both sides of -o, so each one can queue
    // its own paths.
    cmd = FindCommand::parse(std::vector<std::string>{"-exec", "a", "{}", "+", "-o", "-exec", "b", "{}", "+"});
    EXPECT_EQ(cmd->batch_count, 2u);
    EXPECT_TRUE(cmd->has_action);
}

TEST(FindParse, Refusals) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // The texts are exact, and details differ by option. A size error quotes the argument without
    // its sign, so "+12x" is reported as '12x' and a lone "-" as an empty string, while age and
    // mode errors quote it whole. A "+" ends an -exec only right after "{}", yet a "+" in last
    // place without it gets its own message instead of the missing terminator one. For -execdir
    // that check comes before the one that refuses batching.
    const Case cases[] = {
        {{".", "-name", "x", ")"}, "unexpected argument ')'"},
        {{".", "(", "-name", "x"}, "missing ')'"},
        {{".", "("}, "expected predicate"},
        {{".", "!"}, "expected predicate"},
        {{".", "-name", "x", "-a"}, "expected predicate"},
        {{".", "-name", "x", "-o"}, "expected predicate"},
        {{".", "-name", "x", "foo"}, "unexpected path or expression 'foo'"},
        {{".", "-foo"}, "unsupported predicate '-foo'"},
        {{".", "-name"}, "missing argument to '-name'"},
        {{".", "-type"}, "missing argument to '-type'"},
        {{".", "-type", "dd"}, "unsupported file type 'dd'"},
        {{".", "-type", "b"}, "unsupported file type 'b'"},
        {{".", "-type", ""}, "unsupported file type ''"},
        {{".", "-size", "+12x"}, "invalid argument to '-size': '12x'"},
        {{".", "-size", "k"}, "invalid argument to '-size': 'k'"},
        {{".", "-size", "-"}, "invalid argument to '-size': ''"},
        {{".", "-perm", "u+x"}, "invalid mode to '-perm': 'u+x'"},
        {{".", "-perm", "/8"}, "invalid mode to '-perm': '/8'"},
        {{".", "-perm", "77777777777"}, "invalid mode to '-perm': '77777777777'"},
        {{".", "-mtime", "+x"}, "invalid age '+x'"},
        {{".", "-mmin", "1.5"}, "invalid age '1.5'"},
        {{".", "-maxdepth", "-1"}, "invalid argument to '-maxdepth': '-1'"},
        {{".", "-mindepth", "99999999999999999999"}, "invalid argument to '-mindepth': '99999999999999999999'"},
        {{".", "-exec", "echo"}, "missing terminator for '-exec'"},
        {{".", "-exec", ";"}, "missing command for '-exec'"},
        {{".", "-exec", "{}", "+"}, "missing command for '-exec'"},
        {{".", "-exec", "echo", "+"}, "'-exec ... +' requires '{}' immediately before '+'"},
        {{".", "-exec", "+"}, "'-exec ... +' requires '{}' immediately before '+'"},
        {{".", "-execdir", "echo", "{}", "+"},
         "'-execdir ... +' is unsupported: batching would require grouping matches by directory"},
        {{".", "-execdir", "echo", "+"}, "'-execdir ... +' requires '{}' immediately before '+'"},
        {{".", "-ok", "rm", "{}", ";"},
         "'-ok' is unsupported: it requires an interactive terminal, which the simulator does not provide"},
        {{".", "-okdir", "rm", "{}", ";"},
         "'-okdir' is unsupported: it requires an interactive terminal, which the simulator does not provide"},
        {{".", "-prune", "-delete"},
         "-delete implies -depth, which makes -prune ineffective; specify -depth explicitly"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.args), c.error) << c.error;
}

// The limit covers every way a tree can get deep: groups, negations and long flat chains. Each
// shape is tried at 999 and at 1000, so a change that moves the limit by one, or stops counting
// one shape, fails here.
TEST(FindParse, NestingLimit) {
    auto nested_parens = [](int n) {
        std::vector<std::string> args{"."};
        for (int i = 0; i < n; ++i) args.push_back("(");
        args.push_back("-print");
        for (int i = 0; i < n; ++i) args.push_back(")");
        return args;
    };
    auto negations = [](int n) {
        std::vector<std::string> args{"."};
        for (int i = 0; i < n; ++i) args.push_back("!");
        args.push_back("-print");
        return args;
    };
    // Joins n + 1 copies of -print with n operators, so n counts the operators and not the
    // operands. An empty op pushes nothing between them, which gives the implied And.
    auto or_chain = [](int n, const char* op) {
        std::vector<std::string> args{".", "-print"};
        for (int i = 0; i < n; ++i) {
            if (op[0] != '\0') args.push_back(op);
            args.push_back("-print");
        }
        return args;
    };
    const std::string too_deep = "expression is nested too deeply";
    EXPECT_EQ(parse_error(nested_parens(999)), "<parsed>");
    EXPECT_EQ(parse_error(nested_parens(1000)), too_deep);
    EXPECT_EQ(parse_error(negations(999)), "<parsed>");
    EXPECT_EQ(parse_error(negations(1000)), too_deep);
    EXPECT_EQ(parse_error(or_chain(999, "-o")), "<parsed>");
    EXPECT_EQ(parse_error(or_chain(1000, "-o")), too_deep);
    EXPECT_EQ(parse_error(or_chain(999, "")), "<parsed>");
    EXPECT_EQ(parse_error(or_chain(1000, "-a")), too_deep);
}

// ---- runs ----

class FindRun : public exec_test::ExecFixture {
protected:
    // /w: a ("x"), b/c (empty), b/d/ (empty directory), l -> b, t.txt ("hello\n").
    void SetUp() override {
        // The base set-up has to run first, as the lines below work on the machine and shell it
        // provides.
        ExecFixture::SetUp();
        SyscallContext sys(m);
        ASSERT_TRUE(sys.mkdir("/", "/w").has_value());
        ASSERT_TRUE(sys.write_file("/", "/w/a", "x", 0644).has_value());
        ASSERT_TRUE(sys.mkdir("/", "/w/b").has_value());
        // Mode 0600 shares no bit with 066, so "-perm /066" passes over this file but matches a
        // (0644) and t.txt (0755).
        ASSERT_TRUE(sys.write_file("/", "/w/b/c", "", 0600).has_value());
        ASSERT_TRUE(sys.mkdir("/", "/w/b/d").has_value());
        // The target is relative and one byte long. That length is the link's size, which is why
        // "-size 1" lists l next to a.
        ASSERT_TRUE(sys.symlink("/", "b", "/w/l").has_value());
        ASSERT_TRUE(sys.write_file("/", "/w/t.txt", "hello\n", 0755).has_value());
        // Fixed times make -newer repeatable: a is oldest at 1'000'000, then t.txt at 2'000'000,
        // then b/c at 3'000'000. They are set once everything exists. The directories and the link
        // get no fixed time, and the cases expect them to be newer than t.txt.
        ASSERT_TRUE(sys.set_times("/", "/w/a", 1'000'000).has_value());
        ASSERT_TRUE(sys.set_times("/", "/w/b/c", 3'000'000).has_value());
        ASSERT_TRUE(sys.set_times("/", "/w/t.txt", 2'000'000).has_value());
        // The cases name their start paths relative to /w, so the working directory must be set
        // before a source runs.
        shell().cwd = "/w";
    }
    exec_test::RunResult find(std::string_view source) { return run(source); }
};

// One shell source with its exact output. The status is that of the whole source, so in "find ...;
// ls b" it is 0 from ls even though find failed.
struct RunCase {
    const char* source;
    const char* out;
    const char* err;
    std::int32_t status;
};

class FindRunCase : public FindRun, public ::testing::WithParamInterface<RunCase> {};

// The failure text is checked apart from the status, so a run that breaks down in the machine is
// not taken for a find that merely returned an error.
TEST_P(FindRunCase, Runs) {
    const RunCase& c = GetParam();
    auto r = find(c.source);
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.out, c.out) << c.source;
    EXPECT_EQ(r.err, c.err) << c.source;
    EXPECT_EQ(r.status, c.status) << c.source;
}

// Sizes round up to whole units before they are compared: the one byte of a is one block, so
// "-size 1" matches it and "-size -1" lists only entries of size 0, the directories among them. A
// start path of "." is matched by its real name, so "-name w" finds it and "-name ." finds
// nothing. Bad arguments give status 2 and a missing start path 1, after the remaining paths are
// walked. A failing command makes find return 1 in the "+" form, but with ";" it only makes the
// test false.
INSTANTIATE_TEST_SUITE_P(
    Find, FindRunCase,
    ::testing::Values(
        RunCase{"find", ".\n./a\n./b\n./b/c\n./b/d\n./l\n./t.txt\n", "", 0},
        RunCase{"find /w", "/w\n/w/a\n/w/b\n/w/b/c\n/w/b/d\n/w/l\n/w/t.txt\n", "", 0},
        RunCase{"find b", "b\nb/c\nb/d\n", "", 0},
        RunCase{"find ./b", "b\nb/c\nb/d\n", "", 0},
        // Entries under the working directory show relative to it, the others absolute.
        RunCase{"cd b; find ..", "/w\n/w/a\n/w/b\nc\nd\n/w/l\n/w/t.txt\n", "", 0},
        RunCase{"find / -maxdepth 1 -name w", "/w\n", "", 0},
        RunCase{"find . -depth", "./a\n./b/c\n./b/d\n./b\n./l\n./t.txt\n.\n", "", 0},
        RunCase{"find missing", "", "find: 'missing': No such file or directory\n", 1},
        RunCase{"find missing b", "b\nb/c\nb/d\n", "find: 'missing': No such file or directory\n", 1},
        RunCase{"find . -maxdepth 0", ".\n", "", 0},
        RunCase{"find . -mindepth 1 -maxdepth 1", "./a\n./b\n./l\n./t.txt\n", "", 0},
        RunCase{"find . -mindepth 2", "./b/c\n./b/d\n", "", 0},
        RunCase{"find . -name b -prune -o -print", ".\n./a\n./l\n./t.txt\n", "", 0},
        RunCase{"find . -depth -name b -prune -o -print", "./a\n./b/c\n./b/d\n./l\n./t.txt\n.\n", "", 0},
        RunCase{"find . -type f", "./a\n./b/c\n./t.txt\n", "", 0},
        RunCase{"find . -type d", ".\n./b\n./b/d\n", "", 0},
        RunCase{"find . -type l", "./l\n", "", 0},
        RunCase{"find . -name '*.txt' -o -name c", "./b/c\n./t.txt\n", "", 0},
        RunCase{"find . -iname 'T.TXT'", "./t.txt\n", "", 0},
        RunCase{"find . -path './b/*'", "./b/c\n./b/d\n", "", 0},
        RunCase{"find . -path '*c'", "./b/c\n", "", 0},
        RunCase{"find . -name w", ".\n", "", 0},
        RunCase{"find . -name .", "", "", 0},
        RunCase{"find . -empty", "./b/c\n./b/d\n", "", 0},
        RunCase{"find . -type d -size 0", ".\n./b\n./b/d\n", "", 0},
        RunCase{"find . -size -1", ".\n./b\n./b/c\n./b/d\n", "", 0},
        RunCase{"find . -size 6c", "./t.txt\n", "", 0},
        RunCase{"find . -size 1", "./a\n./l\n./t.txt\n", "", 0},
        RunCase{"find . -type f -size +1c", "./t.txt\n", "", 0},
        RunCase{"find . -perm 644", "./a\n", "", 0},
        RunCase{"find . -type f -perm -111", "./t.txt\n", "", 0},
        RunCase{"find . -type f -perm /066", "./a\n./t.txt\n", "", 0},
        RunCase{"find . -perm /0", "", "", 0},
        RunCase{"find . -newer t.txt", ".\n./b\n./b/c\n./b/d\n./l\n", "", 0},
        // A missing reference is found before the walk: nothing is visited, nothing deleted.
        RunCase{"find b -newer missing", "", "find: missing: No such file or directory: missing\n", 1},
        RunCase{"find b -type f ! -newer missing -delete; ls b", "c\nd\n",
                "find: missing: No such file or directory: missing\n", 0},
        RunCase{"find . ! -type d -not -name '*.txt'", "./a\n./b/c\n./l\n", "", 0},
        RunCase{"find . -name x ')'", "", "find: unexpected argument ')'\n", 2},
        RunCase{"find . -type a", "", "find: unsupported file type 'a'\n", 2},
        RunCase{"find . -exec false \\; -print", "", "", 0},
        RunCase{"find b -exec false {} +", "", "", 1},
        RunCase{"find b -exec echo x{}y \\;", "xby\nxb/cy\nxb/dy\n", "", 0},
        RunCase{"find b -print -exec echo run {} \\;", "b\nrun b\nb/c\nrun b/c\nb/d\nrun b/d\n", "", 0},
        RunCase{"find . -type f -exec echo {} +", "./a ./b/c ./t.txt\n", "", 0},
        RunCase{"find . -name a -exec echo one {} + -o -type f -exec echo two {} +", "one ./a\ntwo ./b/c ./t.txt\n",
                "", 0},
        RunCase{"find b -mindepth 1 -execdir echo {} \\;", "./c\n./d\n", "", 0},
        RunCase{"find b -name c -execdir pwd \\;", "/w/b\n", "", 0},
        RunCase{"find . -name '*.txt' -exec cat {} \\;", "hello\n", "", 0},
        RunCase{"find . -maxdepth 1 -type f -newer a -exec echo {} \\; | cat", "./t.txt\n", "", 0}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::to_string(info.index); });

TEST_F(FindRun, DeleteRemovesBottomUpAndReportsWhatStays) {
    // Works only because c and d are removed before b. The second find then fails on its start
    // path, which proves that b itself is gone.
    auto r = find("find b -delete; echo $?; find b");
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(r.err, "find: 'b': No such file or directory\n");

    SyscallContext sys(m);
    ASSERT_TRUE(sys.mkdir("/", "/w/x").has_value());
    ASSERT_TRUE(sys.write_file("/", "/w/x/keep", "k", 0644).has_value());
    ASSERT_TRUE(sys.write_file("/", "/w/x/gone", "g", 0644).has_value());
    // The file keep matches neither branch, so x is not empty when its turn comes. The refusal is
    // reported, the status becomes 1, and gone has been removed all the same.
    r = find("find x -name gone -delete -o -name x -delete; echo $?; find x");
    EXPECT_EQ(r.out, "1\nx\nx/keep\n");
    EXPECT_EQ(r.err, "find: cannot delete 'x': Directory not empty: /w/x\n");
}

TEST_F(FindRun, Print0SeparatesWithNul) {
    // The length is needed because a string built from the bare literal would stop at the first
    // NUL. It adds up as 2 bytes for b and 4 each for b/c and b/d, with their NULs.
    EXPECT_EQ(find("find b -print0").out, std::string("b\0b/c\0b/d\0", 10));
}

TEST_F(FindRun, SymbolicLinkToADirectoryIsNotEntered) {
    // Three runs but two lines: the middle one prints nothing, because the link is judged as a
    // link and not as the directory it points to. Had the first run gone through it, c and d would
    // show up below l.
    auto r = find("find l; find l -type d; find l -type l");
    EXPECT_EQ(r.out, "l\nl\n");
}

TEST_F(FindRun, BatchesSplitBeforeThePathThatWouldOverflow) {
    // 200 files whose paths are 1000 bytes long: each queued path counts 1001 bytes, so a command
    // gets 130 paths (with 130 queued, 130 * 1001 + 1000 > 131071).
    SyscallContext sys(m);
    // The prefix is 5 bytes for "many/" plus three times 251, so 758. Three digits and 239 letters
    // bring each path to exactly 1000, which the loop asserts because the expected split depends
    // on it.
    const std::string dir = fmt::format("many/{}/{}/{}/", std::string(250, 'a'), std::string(250, 'b'),
                                        std::string(250, 'c'));
    for (int i = 0; i < 200; ++i) {
        const std::string path = fmt::format("{}{:03}{}", dir, i, std::string(239, 'p'));
        ASSERT_EQ(path.size(), 1000u);
        ASSERT_TRUE(sys.write_file("/w", path, "", 0644).has_value());
    }
    // The word x becomes $0 of the inner shell, so $# counts nothing but the paths.
    auto r = find("find many -type f -exec sh -c 'echo $#' x {} +");
    // The 131st path starts a new command, and the 70 left over run when the walk ends. Together
    // they make 200, so no path is lost or given twice at the split.
    EXPECT_EQ(r.out, "130\n70\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(FindRun, OutputKeepsItsOrderAroundChildrenThroughAPipe) {
    // Three writers share one pipe: find itself, cat, and the echo of the batch. What find has
    // printed must reach the pipe before cat starts, or "hello" would come first. The batch runs
    // after the walk, so its line is last.
    auto r = find("find . -name '*.txt' -print -exec cat {} \\; -exec echo done {} + | cat");
    EXPECT_EQ(r.out, "./t.txt\nhello\ndone ./t.txt\n");
}

TEST_F(FindRun, LargeTreeIsWalkedInSmallSteps) {
    SyscallContext sys(m);
    // Zero-padded numbers make name order and creation order agree (f02 before f10), so the same
    // two loops can build the expected text below.
    for (int d = 0; d < 30; ++d)
        for (int f = 0; f < 40; ++f)
            ASSERT_TRUE(sys.write_file("/", fmt::format("/w/big/d{:02}/f{:02}", d, f), "", 0644).has_value());
    auto r = find("find big -type f | cat");
    std::string expected;
    for (int d = 0; d < 30; ++d)
        for (int f = 0; f < 40; ++f) expected += fmt::format("big/d{:02}/f{:02}\n", d, f);
    EXPECT_EQ(r.out, expected);
}

// find as the program of a child of the boot shell, stepped directly, under a CPU budget.
class FindBudget : public ::testing::Test {
protected:
    // Only the CPU limit is tight. Memory, disk and output are ample, so a stop in these tests can
    // be put down to CPU.
    Machine m = Machine::build(MachineLimits{.cpu = 4000, .memory = 1ULL << 30, .disk = 1 << 26, .output = 1 << 20});

    // Puts find into the child directly, with no shell source parsed and no PATH searched, so the
    // small budget is not spent on those. Then it plays the machine's main loop by hand until the
    // child has exited, and returns the exit code.
    std::int32_t run_find(std::vector<std::string> args) {
        auto pid = m.create_child_process("find", true, false, false, GroupMode::Inherit);
        EXPECT_TRUE(pid.has_value());
        EXPECT_TRUE(m.states.set_program(*pid, resumable_process_program(*launch_program(ProgramKind::Find, args)))
                        .has_value());
        (void)m.scheduler.yield_running();
        // The bound turns a find that never ends into a test failure instead of a hang.
        for (int i = 0; i < 100000; ++i) {
            const ProcessRecord* record = m.processes.find(*pid);
            if (record != nullptr && record->status == ProcessStatus::Exited) return record->exit_code;
            std::optional<Pid> p = m.scheduler.running();
            // An empty answer from dispatch means that nothing can run, so the loop gives up and
            // reports the failure below.
            if (!p) p = *m.scheduler.dispatch();
            if (!p) break;
            // The boot shell has nothing to do here and is never stepped. It only gives up its
            // turn so that the child can be dispatched.
            if (*p == kFirstShellPid) {
                (void)m.scheduler.yield_running();
                continue;
            }
            // The state of the process must be the selected one before its step is driven.
            EXPECT_TRUE(m.states.select(*p).has_value());
            EXPECT_TRUE(m.drive_process_step(*p, StepDriver::Host).has_value());
        }
        ADD_FAILURE() << "find did not end";
        return -1;
    }
    // Reads through the boot shell's descriptor table, which is still there after the child has
    // exited. It assumes that fd is open and is a capture, as it checks neither.
    Bytes captured(std::int32_t fd) {
        auto number = m.states.find(kFirstShellPid)->descriptors.lookup(fd);
        return *m.open_descriptions.take_captured_bytes(*number);
    }
};

TEST_F(FindBudget, RefusedChargeEndsWith137WithoutAMessage) {
    SyscallContext sys(m);
    // Far more entries than 4000 units of CPU can pay for, so the walk is cut off partway.
    for (int f = 0; f < 2000; ++f)
        ASSERT_TRUE(sys.write_file("/", fmt::format("/big/f{:04}", f), "", 0644).has_value());
    EXPECT_EQ(run_find({"/big"}), 137);
    const Bytes out = captured(1);
    // How much gets out before the stop is left open. The first 16 bytes are "/big" and
    // "/big/f0000" with their newlines, and whatever was written has to agree with them as far as
    // it goes.
    EXPECT_TRUE(std::string("/big\n/big/f0000\n").starts_with(out.substr(0, 16)) || out.empty()) << out.substr(0, 40);
    // A full walk would print 5 + 2000 * 11 = 22005 bytes, so staying below 20000 shows that the
    // output was cut short.
    EXPECT_LT(out.size(), 2000u * 10);
    EXPECT_EQ(captured(2), "");
    EXPECT_EQ(m.meter.stop_reason(), StopReason::cpu_exhausted);
}

// Launching succeeds even when the arguments are bad. The state then holds no command but the
// error text, so the message and status can come from the running process, like those of other
// failures.
TEST(FindLaunch, ParseErrorIsKeptForTheFirstStep) {
    auto program = launch_program(ProgramKind::Find, std::vector<std::string>{".", "-bogus"});
    ASSERT_TRUE(program.has_value());
    const auto& state = std::get<program::Find>(program->state);
    EXPECT_FALSE(state.command.has_value());
    EXPECT_EQ(state.parse_error, "unsupported predicate '-bogus'");
}

}  // namespace
}  // namespace tw
