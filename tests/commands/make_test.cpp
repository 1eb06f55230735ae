// make: reading makefiles, expansion, planning by file times, and the recipe runner. Outputs agree
// with the host's make except where a comment names a deliberate difference.
#include <gtest/gtest.h>

#include <string>

#include "case_fixture.h"

namespace tw {
namespace {

using command_test::fresh_machine;
using command_test::put_file;
using command_test::Ran;
using command_test::run_in;

// Runs `command` in a fresh machine whose /tmp/Makefile holds `makefile`.
Ran make_with(const std::string& makefile, const std::string& command = "make") {
    // A new machine for each call keeps files written by one recipe from making a target look up
    // to date in the next case.
    Machine m = fresh_machine();
    put_file(m, "/tmp/Makefile", makefile);
    return run_in(m, command);
}

// The rows are filled by position, so the order of the fields matters. A row that expects success
// can leave out the status, which is then 0.
struct MakeCase {
    std::string makefile;
    std::string command;
    std::string out;
    std::string err;
    std::int32_t status = 0;
};

void expect_make(std::initializer_list<MakeCase> cases) {
    for (const MakeCase& c : cases) {
        // Names the makefile and the command in a failure, since every row reports from the same
        // three checks below.
        SCOPED_TRACE(c.makefile + " / " + c.command);
        Ran r = make_with(c.makefile, c.command);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// Sets a file's modification time in milliseconds, so that a test need not depend on when a write
// happened. It returns void because ASSERT_TRUE can be used only in such functions; a failure
// leaves this helper, but the calling test goes on.
void set_mtime(Machine& m, const std::string& path, std::uint64_t ms) {
    ASSERT_TRUE(m.vfs.set_times("/", path, ms).has_value()) << path;
}

// Walks one target through its states: absent, newer than its input, equal in time, and older. The
// machine is kept throughout because each step builds on the files left by the one before.
TEST(MakeCommand, RemakesByFileTimes) {
    Machine m = fresh_machine();
    put_file(m, "/tmp/Makefile", "all: out.txt\nout.txt: in.txt\n\ttr a-z A-Z < in.txt > out.txt\n");
    put_file(m, "/tmp/in.txt", "hello\n");
    set_mtime(m, "/tmp/in.txt", 1000);
    // The goal has no recipe of its own, so it reports nothing to do even after its
    // prerequisite was remade (the host's make stays silent there).
    Ran r = run_in(m, "make");
    EXPECT_EQ(r.out, "tr a-z A-Z < in.txt > out.txt\nmake: Nothing to be done for 'all'.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(command_test::file_contents(m, "/tmp/out.txt"), "HELLO\n");
    // Puts the output one second after its input, so the next run finds nothing to do whatever
    // time the recipe stamped on it.
    set_mtime(m, "/tmp/out.txt", 2000);
    r = run_in(m, "make; make out.txt");
    EXPECT_EQ(r.out, "make: Nothing to be done for 'all'.\nmake: 'out.txt' is up to date.\n");
    // Equal times do not count as newer; a later input does.
    set_mtime(m, "/tmp/in.txt", 2000);
    EXPECT_EQ(run_in(m, "make out.txt").out, "make: 'out.txt' is up to date.\n");
    put_file(m, "/tmp/in.txt", "again\n");
    // The time is set after the write, which would stamp the file itself; 3000 against the
    // output's 2000 is what makes the target stale.
    set_mtime(m, "/tmp/in.txt", 3000);
    r = run_in(m, "make out.txt");
    EXPECT_EQ(r.out, "tr a-z A-Z < in.txt > out.txt\n");
    EXPECT_EQ(command_test::file_contents(m, "/tmp/out.txt"), "AGAIN\n");
}

TEST(MakeCommand, TimesWithinOneMillisecondStillOrder) {
    // Both writes fall in one millisecond of the virtual clock; the nanoseconds order them, as
    // `[ in.txt -nt out.txt ]` does.
    Machine m = fresh_machine();
    put_file(m, "/tmp/Makefile", "out.txt: in.txt\n\tcp in.txt out.txt\n");
    put_file(m, "/tmp/in.txt", "1\n");
    // If times were compared in whole milliseconds, the second make would find the target up to
    // date and cat would print 1 in place of 2.
    Ran r = run_in(m, "make >/dev/null; echo 2 > in.txt; [ in.txt -nt out.txt ] && echo newer; make; cat out.txt");
    EXPECT_EQ(r.out, "newer\ncp in.txt out.txt\n2\n");
    EXPECT_EQ(r.status, 0);
}

// The marks @ and - may come in either order with blanks around them, and they are removed before
// a line is printed or run. With -n every line is printed, even those marked @ and even together
// with -s, and none is run. Each recipe line gets a shell of its own, so the `cd /` in the last
// row does not carry over and the next line prints /tmp. A continued line is printed with its
// break, then joined by the shell.
TEST(MakeCommand, RecipePrefixesAndOptions) {
    const std::string mk = "x:\n\techo hi\n\t@echo quiet\n\t-false\n\techo after\n";
    expect_make({
        // An ignored failure is silent here (the host's make adds an "(ignored)" line).
        {mk, "make", "echo hi\nhi\nquiet\nfalse\necho after\nafter\n", ""},
        {mk, "make -s", "hi\nquiet\nafter\n", ""},
        {mk, "make --silent", "hi\nquiet\nafter\n", ""},
        {mk, "make -n", "echo hi\necho quiet\nfalse\necho after\n", ""},
        {mk, "make -ns", "echo hi\necho quiet\nfalse\necho after\n", ""},
        {"x:\n\t  @-  echo  spaced  \n\t\n", "make", "spaced\n", ""},
        // Environment variables are not make variables (the host's make reads them in).
        {"x:\n\techo $$HOME $(HOME) ${HOME}\n", "make", "echo $HOME\n/root\n", ""},
        {"x:\n\techo a \\\n\tb\n", "make", "echo a \\\nb\na b\n", ""},
        {"x:\n\t@cd / && pwd | tr / R\n\t@pwd\n", "make", "R\n/tmp\n", ""},
    });
}

// A value is expanded where it is used, so X may refer to a Y that is defined further down. An
// ordinary variable does not reach the recipe's environment unless it is exported or set on the
// command line: `$$X` is empty in the second row and 1 under `make X=1`. The command line wins
// over the makefile, even with an empty value. The `unexport` below the rule still takes effect
// because the makefile is read to its end before a recipe runs.
TEST(MakeCommand, AutomaticAndOrdinaryVariables) {
    expect_make({
        // $^ keeps duplicates (the host's make drops them).
        {"out: in1 in2 in1\n\t@echo $@ $< $^\nin1 in2:\n\t@true\n", "make", "out in1 in1 in2 in1\n", ""},
        {"X = $(Y)\nY = hello\nall:\n\t@echo $(X) ${X} [$(Z)] $$X\n", "make", "hello hello []\n", ""},
        {"X = a\nall:\n\t@echo $(X) $$X\n", "make X=1", "1 1\n", ""},
        {"X = a\nall:\n\t@echo [$(X)]\n", "make X=", "[]\n", ""},
        {"X := b # note\nall:\n\t@echo $(X).\n", "make", "b.\n", ""},
        {"export X = 5\nall:\n\t@echo $$X\n", "make", "5\n", ""},
        {"all:\n\t@echo [$$HOME]\nunexport HOME\n", "make", "[]\n", ""},
        {"OBJS = a b\nall: $$(OBJS)\n\t@echo $^\na b:\n\t@echo $@\n", "make", "a\nb\na b\n", ""},
        {"D = dir\n$(D): \n\t@echo made $@\n", "make", "made dir\n", ""},
        {"X = $(X)\nall:\n\t@echo $(X)\n", "make", "", "make: variable expansion is too recursive\n", 2},
        {"all:\n\t@echo $(X:a=b)\n", "make", "", "make: unsupported variable expression '$(X:a=b)'\n", 2},
        {"all:\n\t@echo $(wildcard *.c)\n", "make", "", "make: unsupported variable expression '$(wildcard *.c)'\n",
         2},
        {"all:\n\t@echo $(X\n", "make", "", "make: unterminated variable reference\n", 2},
    });
}

TEST(MakeCommand, FailuresAndKeepGoing) {
    const std::string mk = "all: a b\na: c\n\techo a\nc:\n\tfalse\nb:\n\techo b\n";
    expect_make({
        {"all:\n\tfalse\n\techo never\n", "make", "false\n", "make: *** [Makefile:2: all] Error 1\n", 2},
        {"all:\n\texit 3\n", "make -s", "", "make: *** [Makefile:2: all] Error 3\n", 2},
        {mk, "make", "false\n", "make: *** [Makefile:5: c] Error 1\n", 2},
        // Under -k the failed target and what depends on it are not remade; b still is.
        {mk, "make -k", "false\necho b\nb\n",
         "make: *** [Makefile:5: c] Error 1\nmake: Target 'all' not remade because of errors.\n", 2},
        {"x:\n\t@false\ny:\n\t@echo y\n", "make -k x y", "y\n", "make: *** [Makefile:2: x] Error 1\n", 2},
        {"x:\n\t@false\ny:\n\t@echo y\n", "make x y", "", "make: *** [Makefile:2: x] Error 1\n", 2},
    });
}

// Goals are planned before recipes run, so a missing prerequisite leaves standard output empty. A
// cycle is not fatal: with a needing b and b needing a, the edge back to a is dropped, b runs
// first and the status is 0. A phony target runs though a file of that name exists.
TEST(MakeCommand, PlanningMessages) {
    expect_make({
        {"a: b\n\t@echo a\nb: a\n\t@echo b\n", "make", "b\na\n", "make: Circular b <- a dependency dropped.\n"},
        {"all: missing\n\t@echo x\n", "make", "", "make: *** No rule to make target 'missing'.  Stop.\n", 2},
        {"all:\n\t@echo x\n", "make other", "", "make: *** No rule to make target 'other'.  Stop.\n", 2},
        {".PHONY: Makefile\nMakefile:\n\t@echo phony\n", "make", "phony\n", ""},
        {"all:\n", "make", "make: Nothing to be done for 'all'.\n", ""},
        {"all:\n\t@echo x\n", "make Makefile", "make: Nothing to be done for 'Makefile'.\n", ""},
        {"first:\n\t@echo 1\nsecond:\n\t@echo 2\n", "make second first", "2\n1\n", ""},
        {"X = 1\n", "make", "", "make: *** No targets.  Stop.\n", 2},
    });
    std::string chain;
    // Gives rules t0 to t256, each needing the next, so planning goes down 258 targets. The first
    // 256, t0 to t255, are accepted, and the message names t256.
    for (int i = 0; i < 257; ++i) chain += "t" + std::to_string(i) + ": t" + std::to_string(i + 1) + "\n";
    chain += "t257:\n\t@echo end\n";
    auto r = make_with(chain);
    EXPECT_EQ(r.err, "make: prerequisite chain too deep for 't256'\n");
    EXPECT_EQ(r.status, 2);
}

// Refusals arise while the makefile is read, so no recipe has run, and blank lines count in the
// line number. A variable line closes the rule above it, but blank and comment lines do not. A
// target may have several rules whose prerequisites add up, as long as one of them has a recipe.
// `X ::= v` is split at its first colon into target X and prerequisites `:=` and v, hence the odd
// missing target.
TEST(MakeCommand, MakefileRefusals) {
    expect_make({
        {"all\n", "make", "", "make: missing ':' at line 1\n", 2},
        {"\nCC ?= gcc\n", "make", "", "make: missing ':' at line 2\n", 2},
        {"include other.mk\n", "make", "", "make: missing ':' at line 1\n", 2},
        {"X ::= v\n\t@echo $^\n", "make", "", "make: *** No rule to make target ':='.  Stop.\n", 2},
        {"\tx\n", "make", "", "make: recipe without a target at line 1\n", 2},
        {"a:\n\tx\nV = 1\n\ty\n", "make", "", "make: recipe without a target at line 4\n", 2},
        {"a:\n\t@echo 1\n\n# c\n\t@echo 2\n", "make", "1\n2\n", ""},
        {"a:\n\tx\na:\n\ty\n", "make", "", "make: target has multiple recipe definitions at line 4\n", 2},
        {"a: b\na:\n\t@echo $^\nb:\n\t@true\n", "make", "b\n", ""},
        {".PHONY : all\n", "make", "", "make: unsupported directive at line 1\n", 2},
        {".SUFFIXES:\n", "make", "", "make: unsupported directive at line 1\n", 2},
        {"a: b \\\n c\n", "make", "", "make: line continuation is unsupported at line 1\n", 2},
        {"a:\n\techo \\\n", "make", "", "make: unterminated recipe continuation at line 2\n", 2},
        {"a: b | c\n", "make", "", "make: order-only prerequisites are unsupported at line 1\n", 2},
        {"%.o: %.c\n", "make", "", "make: unsupported target or prerequisite '%.o' at line 1\n", 2},
        {":\n", "make", "", "make: empty target at line 1\n", 2},
        {"export\n", "make", "", "make: unsupported directive at line 1\n", 2},
        {"export 1X\n", "make", "", "make: unsupported export target '1X' at line 1\n", 2},
    });
}

// The directory /tmp has no makefile of its own here, so the rows without -C can show the messages
// for a missing one, while sub holds a default and a named makefile. The count after -j is checked
// for form, and `-j x` is refused. A word with = is a variable and not a goal, so `a=b=c` still
// builds the default target.
TEST(MakeCommand, CommandLine) {
    Machine m = fresh_machine();
    put_file(m, "/tmp/sub/Makefile", "all:\n\t@pwd\n");
    put_file(m, "/tmp/sub/other.mk", "x:\n\t@echo other\n");
    put_file(m, "/tmp/file", "");
    const struct {
        std::string command, out, err;
        std::int32_t status;
    } cases[] = {
        // Without the host's "Entering directory" lines.
        {"make -C sub", "/tmp/sub\n", "", 0},
        {"make --directory sub -f other.mk", "other\n", "", 0},
        {"cd sub && make --file=other.mk", "", "make: unsupported option or malformed argument\n", 2},
        {"make -C missing", "", "make: /tmp/missing: No such directory\n", 2},
        {"make -C file", "", "make: /tmp/file: Not a directory\n", 2},
        {"make", "", "make: *** No targets specified and no makefile found.  Stop.\n", 2},
        {"make all", "", "make: *** No targets specified and no makefile found.  Stop.\n", 2},
        {"make -f -", "", "make: reading makefiles from stdin is unsupported\n", 2},
        {"make -f nope", "", "make: No such file or directory: nope\n", 2},
        {"make -q -C sub", "", "make: unsupported option or malformed argument\n", 2},
        {"make -fMakefile", "", "make: unsupported option or malformed argument\n", 2},
        {"make -j x -C sub", "", "make: unsupported option or malformed argument\n", 2},
        {"make -C", "", "make: unsupported option or malformed argument\n", 2},
        {"make a=b=c -C sub", "/tmp/sub\n", "", 0},
        {"make -kns -C sub", "pwd\n", "", 0},
        {"make -j4 -C sub; make --jobs=2 -C sub; make -j +3 -C sub", "/tmp/sub\n/tmp/sub\n/tmp/sub\n", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // Each row starts again from /tmp, because the relative names sub and file depend on it.
        Ran r = run_in(m, "cd /tmp; " + c.command);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
    // Makefile wins over makefile.
    put_file(m, "/tmp/sub/makefile", "all:\n\t@echo lower\n");
    EXPECT_EQ(run_in(m, "make -C /tmp/sub").out, "/tmp/sub\n");
}

TEST(MakeCommand, Limits) {
    // Recipe lines taken in one run are counted: one rule line gives its recipe to many targets.
    std::string names;
    for (int i = 0; i < 4001; ++i) names += " t" + std::to_string(i);
    // One rule gives five recipe lines to 4001 targets, 20005 in all; 4000 targets would just
    // reach 20000. The substr drops the leading space of the list.
    std::string mk = "all:" + names + "\n" + names.substr(1) + ":\n\ta\n\tb\n\tc\n\td\n\te\n";
    // With -n no recipe would be run, and tail keeps the output short. The status of the pipe is
    // tail's, so the message is what gets checked.
    auto r = make_with(mk, "make -n | tail -1");
    EXPECT_EQ(r.err, "make: recipe limit exceeded (20000)\n");
    std::string lines;
    for (int i = 0; i < 19999; ++i) lines += "\n";  // 20000 lines in all
    // The makefile has one newline after `a:` and 19999 in `lines`, which makes exactly 20000
    // lines; the next run adds one more and is refused.
    r = make_with("a:\n\t@echo ok" + lines);
    EXPECT_EQ(r.out, "ok\n");
    r = make_with("a:\n\t@echo ok" + lines + "\n");
    EXPECT_EQ(r.err, "make: line limit exceeded (20000)\n");
}

TEST(MakeCommand, RecipesWaitOnTheVirtualClock) {
    Machine m = fresh_machine();
    put_file(m, "/tmp/Makefile", "all:\n\t@sleep 5\n\t@echo done\n");
    const std::uint64_t before = m.clock.now_ns();
    Ran r = run_in(m, "make");
    EXPECT_EQ(r.out, "done\n");
    // The five seconds pass on the machine's clock, in nanoseconds, so the check does not depend
    // on how long the host took.
    EXPECT_GE(m.clock.now_ns() - before, 5'000'000'000u);
    // While make waits for its recipe, the rest of the machine runs.
    r = run_in(m, "make & sleep 1; echo other; wait");
    EXPECT_EQ(r.out, "other\ndone\n");
}

}  // namespace
}  // namespace tw
