// The builtins of jobs, signals, traps, input, option parsing and file locks, run through the
// executor: their exact texts and statuses, and the cases where they deliberately differ from
// other shells.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "commands/builtins/input.h"
#include "commands/builtins/jobs.h"
#include "exec_fixture.h"

namespace tw::exec_test {
namespace {

class BuiltinsJobs : public ExecFixture {
protected:
    // Runs each case in a fresh machine. A background job that ends hands what is in the shared
    // captures to the run's output, so that comes first.
    RunResult fresh(std::string_view source) {
        // A new machine drops the jobs, traps, variables and files of the case before, so cases do
        // not depend on their order.
        m = Machine::build(kLimits);
        reset_streams();
        return collect(run(source, 400000));
    }
    // Call this once per run: a second call on the same result would put the captured text in
    // front again.
    RunResult collect(RunResult r) {
        r.out = std::string(m.stdout_bytes) + r.out;
        r.err = std::string(m.stderr_bytes) + r.err;
        return r;
    }
};

// The status is that of the whole source. Cases that care about an earlier command print its $?
// and usually end with status 0.
struct Case {
    const char* source;
    const char* out;
    const char* err;
    std::int32_t status;
};

// The runner is passed in so that a caller can put definitions such as kSpin in front, while a
// failure message still shows just the case's own source.
void check_cases(BuiltinsJobs& fixture, std::span<const Case> cases, auto&& runner) {
    for (const Case& c : cases) {
        RunResult r = runner(c.source);
        EXPECT_EQ(r.failure, "") << c.source;
        EXPECT_EQ(r.out, c.out) << c.source;
        EXPECT_EQ(r.err, c.err) << c.source;
        EXPECT_EQ(r.status, c.status) << c.source;
    }
}

// A loop that lets background jobs run before the next command.
constexpr std::string_view kSpin = "spin() { i=0; while [ $i -lt 40 ]; do i=$((i+1)); done; }; ";

TEST_F(BuiltinsJobs, JobControlTextsAndStatuses) {
    // A job that ended before wait still yields its status, 3. Printing a Done entry does not
    // remove it, but fg does, returning the job's status, so the second jobs prints nothing. fg
    // and bg both resume a stopped job: fg then returns its status, 6, and bg prints the job with
    // an ampersand.
    const Case cases[] = {
        {"jobs -l", "", "jobs: only -p is supported\n", 2},
        {"jobs -p -p", "", "jobs: only -p is supported\n", 2},
        {"fg", "", "fg: no such job\n", 1},
        {"fg %x", "", "fg: %x: invalid job\n", 1},
        {"fg 1 2", "", "fg: usage: fg [%JOB]\n", 1},
        {"bg %-", "", "bg: %-: invalid job\n", 1},
        {"disown %3", "", "disown: no such job\n", 1},
        {"wait", "", "", 0},
        {"wait %7", "", "wait: %7: no such job\n", 127},
        {"wait abc", "", "wait: abc: invalid job id\n", 127},
        {"f() { return 3; }; f & spin; wait $!", "", "", 3},
        {"f() { return 3; }; f & spin; jobs; fg; echo $?; jobs", "[1] Done f\n3\n", "", 0},
        {"f() { return 3; }; f & spin; bg", "", "bg: job has terminated\n", 1},
        {"f() { return 3; }; f & disown; jobs; wait; echo $?", "0\n", "", 0},
        {"f() { return 1; }; g() { return 2; }; f & g & disown -a; jobs", "", "", 0},
        {"f() { spin; }; f & kill -STOP %1; jobs; bg %1; wait %1", "[1] Stopped f\n[1] f &\n", "", 0},
        {"f() { spin; return 6; }; f & kill -STOP %1; fg; echo $?", "6\n", "", 0},
    };
    // The definition of spin produces no output and no jobs, so the expected texts are those of
    // the case alone.
    check_cases(*this, cases, [&](const char* s) { return fresh(std::string(kSpin) + s); });
}

TEST_F(BuiltinsJobs, JobsListsRunningAndDoneEntriesAndPids) {
    // g returns at once and f spins three times, so one spin in the shell is enough for g to end
    // while f is still running.
    RunResult r = fresh(std::string(kSpin) + "f() { spin; spin; spin; }; g() { return 0; }; f & g & spin; jobs; jobs -p");
    EXPECT_EQ(r.failure, "");
    const auto& table = shell().job_table;
    // Both entries must remain after being listed, the finished one included. The assertion also
    // guards the two subscripts below.
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(r.out, fmt::format("[1] Running f\n[2] Done g\n{}\n{}\n", table[0].pid, table[1].pid));
}

TEST_F(BuiltinsJobs, DisownReapsAFinishedJobAndLeavesARunningOneRunning) {
    // f ends during the shell's spin, while g needs two spins and an echo, so disown -a meets one
    // finished and one running job. The missing g-ran shows that g had not reached its echo by the
    // end of the run.
    RunResult r = fresh(std::string(kSpin) + "f() { return 2; }; g() { spin; spin; echo g-ran; }; f & a=$!; g & b=$!; "
                        "spin; disown -a; jobs; echo listed");
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.out, "listed\n");
    // The pids are read from shell variables because disown has removed the job table entries that
    // held them.
    const Pid a = static_cast<Pid>(std::stoul(var("a")));
    const Pid b = static_cast<Pid>(std::stoul(var("b")));
    EXPECT_EQ(m.processes.find(a), nullptr);  // finished and reaped
    ASSERT_NE(m.processes.find(b), nullptr);  // still running, not signalled
    EXPECT_EQ(m.processes.find(b)->status, ProcessStatus::Running);
    EXPECT_TRUE(shell().job_table.empty());
}

TEST_F(BuiltinsJobs, DisownedJobIsReapedWhenItEnds) {
    // disown without an operand takes the current job, which is still running at that point. The
    // three spins outlast the single spin of g, so it ends with no job entry and no wait, and its
    // process must be gone all the same.
    RunResult r = fresh(std::string(kSpin) + "g() { spin; }; g & b=$!; disown; spin; spin; spin; echo done");
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(m.processes.find(static_cast<Pid>(std::stoul(var("b")))), nullptr);
}

TEST_F(BuiltinsJobs, FinishedJobsNobodyWaitsForDoNotFillTheTables) {
    // More jobs than the job table and the process table hold, each finished before the next
    // starts; a running job keeps its entry through the clean-up.
    m = Machine::build(kLimits);
    reset_streams();
    // The first 0 is the status of the last sleep in the loop. The substitution then shows that a
    // process can still be started. keep was stopped as job 1, so bg %1 resumes it and it returns
    // 4. The last wait must still get 3 from the final (exit 3).
    RunResult r = collect(run(std::string(kSpin) +
                        "g() { spin; return 4; }; g & keep=$!; kill -STOP $keep; "
                        "for ((n = 0; n < 1100; n++)); do (exit 3) & sleep 0.001; done; echo $?; x=$(echo sub); echo $x; "
                        "bg %1 >/dev/null; wait $keep; echo $?; wait $!; echo $?"));
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "0\nsub\n4\n3\n");
    // 1101 jobs were started, so a table of at most 1024 entries shows that finished ones were
    // dropped along the way.
    EXPECT_LE(shell().job_table.size(), 1024u);
}

TEST_F(BuiltinsJobs, JobSpecsResolveByNumberOrPid) {
    ProcessState state;
    // The first entry is job 1 with pid 5000 and the second is job 2 with pid 1, so the number 1
    // could mean either of them.
    state.job_table = {JobEntry{"a", JobEntry::Running, Signal::STOP, 0, 1, 5000},
                       JobEntry{"b", JobEntry::Running, Signal::STOP, 0, 2, 1}};
    const auto resolve = [&](std::vector<std::string> operands) {
        // A successful result is the position in job_table, counted from 0, and not the job
        // number.
        auto r = resolve_job_spec(state, "fg", operands);
        return r ? fmt::format("{}", *r) : r.error();
    };
    // No operand, %% and %+ all select the current job, here the last entry, at position 1.
    EXPECT_EQ(resolve({}), "1");
    EXPECT_EQ(resolve({"%%"}), "1");
    EXPECT_EQ(resolve({"%+"}), "1");
    EXPECT_EQ(resolve({"%1"}), "0");      // job number 1 comes before pid 1
    EXPECT_EQ(resolve({"5000"}), "0");    // a pid
    EXPECT_EQ(resolve({"2"}), "1");
    EXPECT_EQ(resolve({"%-"}), "%-: invalid job");
    EXPECT_EQ(resolve({"3"}), "no such job");
}

TEST_F(BuiltinsJobs, KillTextsAndStatuses) {
    // -l translates both ways: names become numbers, with case and a SIG prefix ignored, and
    // numbers become names. An exit status works too: 143 is 128 + 15, hence TERM. In the same
    // way, waiting for a job ended by KILL gives 128 + 9 = 137. There is no -n option, so -n is
    // read as the signal name n.
    const Case cases[] = {
        {"kill -l", "HUP INT KILL USR1 USR2 PIPE TERM CHLD CONT STOP\n", "", 0},
        {"kill -l 143", "TERM\n", "", 0},
        {"kill -l KILL", "9\n", "", 0},
        {"kill -l sigterm 9 HUP", "15\nKILL\n1\n", "", 0},
        {"kill -l 200", "", "kill: unknown signal 200\n", 1},
        {"kill", "", "kill: usage: kill [-s SIGNAL] PID|%JOB ...\n", 2},
        {"kill -s", "", "kill: -s requires a signal\n", 2},
        {"kill -FOO 12", "", "kill: invalid signal: FOO\n", 2},
        {"kill -0 99999", "", "kill: 99999: no such process\n", 1},
        {"kill -s 0 -- -99999", "", "kill: -99999: no such process\n", 1},
        {"kill %9", "", "kill: %9: no such process or job\n", 1},
        {"kill abc 0x1", "", "kill: abc: no such process or job\nkill: 0x1: no such process or job\n", 1},
        {"kill -0 $$; echo $?", "0\n", "", 0},
        {"kill -n 1", "", "kill: invalid signal: n\n", 2},
        {"trap 'echo caught' USR1; kill -s USR1 0; echo after", "caught\nafter\n", "", 0},
        {"trap 'echo caught' USR2; kill -SIGUSR2 -- $$; echo after", "caught\nafter\n", "", 0},
        {"f() { spin; spin; }; f & kill -KILL %1; wait %1", "", "", 137},
        {"f() { spin; }; f & kill 99999 %1; echo $?; wait", "1\n", "kill: 99999: process 99999 does not exist\n", 0},
    };
    // In the cases that signal the shell itself, through 0 or $$, the trap runs before the next
    // command, so caught comes before after.
    check_cases(*this, cases, [&](const char* s) { return fresh(std::string(kSpin) + s); });
}

TEST_F(BuiltinsJobs, TrapTextsAndStatuses) {
    // The listing has a fixed order whatever the order of the trap commands: EXIT, ERR, then
    // signals by number, so HUP comes before TERM. Signals are printed with the SIG prefix, EXIT
    // and ERR without. A single quote inside an action is written as '\'' so that the line can be
    // read back by a shell. An empty action means ignore and is listed, while - removes the entry.
    const Case cases[] = {
        {"trap 'echo bye' EXIT; trap", "trap -- 'echo bye' EXIT\nbye\n", "", 0},
        {"trap \"echo 'q'\" EXIT; trap -p; trap - EXIT", "trap -- 'echo '\\''q'\\''' EXIT\n", "", 0},
        {"trap '' INT; trap; trap - INT; trap", "trap -- '' SIGINT\n", "", 0},
        {"trap ': a' ERR; trap ': b' TERM; trap ': c' HUP; trap ': d' exit; trap",
         "trap -- ': d' EXIT\ntrap -- ': a' ERR\ntrap -- ': c' SIGHUP\ntrap -- ': b' SIGTERM\n", "", 0},
        {"trap 'x' 1 sigusr1; trap -p HUP USR1", "trap -- 'x' SIGHUP\ntrap -- 'x' SIGUSR1\n", "", 0},
        {"trap -p BOGUS", "", "trap: invalid signal: BOGUS\n", 2},
        {"trap -l", "HUP INT KILL USR1 USR2 PIPE TERM CHLD CONT STOP\n", "", 0},
        {"trap -l INT", "", "trap: -l does not accept operands\n", 2},
        {"trap x", "", "trap: missing signal operand\n", 2},
        {"trap --", "", "trap: missing action\n", 2},
        {"trap x KILL", "", "trap: SIGKILL cannot be caught or ignored\n", 1},
        {"trap x STOP KILL", "", "trap: SIGKILL cannot be caught or ignored\n", 1},
        {"trap x SIGSTOP", "", "trap: SIGSTOP cannot be caught or ignored\n", 1},
        {"trap x CONT", "", "trap: SIGCONT handlers are not supported\n", 2},
        {"trap x BOGUS", "", "trap: invalid signal: BOGUS\n", 2},
        {"trap 'echo x' INT BOGUS; trap", "", "trap: invalid signal: BOGUS\n", 0},
        {"trap -- 'echo x' INT; trap", "trap -- 'echo x' SIGINT\n", "", 0},
    };
    // One invalid name refuses the whole command: after INT BOGUS the listing is empty, and the
    // status 0 is that of the second trap. STOP KILL names KILL in its error although STOP comes
    // first. Signals that cannot be caught give status 1, wrong usage gives 2.
    check_cases(*this, cases, [&](const char* s) { return fresh(s); });
}

TEST_F(BuiltinsJobs, TrapRefusesAnActionThatDoesNotParse) {
    // An unfinished if is refused when the trap is set, not when the signal arrives, and the final
    // trap prints nothing because no entry was stored.
    RunResult r = fresh("trap 'if' INT; echo $?; trap");
    EXPECT_EQ(r.out, "2\n");
    // Just the prefix is compared; the rest is the parser's own wording.
    EXPECT_TRUE(r.err.starts_with("trap: invalid handler: ")) << r.err;
    EXPECT_TRUE(shell().signal_traps.empty());
}

TEST_F(BuiltinsJobs, TrapStateIsLimitedToOneMebibyte) {
    // One action of 400000 bytes fits on one signal and on two, not on three; a refused set
    // changes nothing.
    const std::string action = "#" + std::string(400000, 'x');
    m = Machine::build(kLimits);
    reset_streams();
    set_variable(shell(), "A", action);
    // Each action is 400,001 bytes. Two make 800,002, below the limit of 1,048,576; three would
    // make 1,200,003. Removing HUP makes room for TERM. The leading # turns the action into a
    // comment, so it parses whatever its length.
    RunResult r = run("trap \"$A\" INT HUP; echo $?; trap \"$A\" TERM; echo $?; trap - HUP; trap \"$A\" TERM; echo $?");
    EXPECT_EQ(r.out, "0\n2\n0\n");
    EXPECT_EQ(r.err, "trap: signal handler state exceeds the 1 MiB limit\n");
    // INT and TERM remain. A refused command that had still stored its entry would show up here or
    // in the printed statuses.
    EXPECT_EQ(shell().signal_traps.size(), 2u);
    EXPECT_TRUE(shell().signal_traps.contains(Signal::TERM));
    EXPECT_FALSE(shell().signal_traps.contains(Signal::HUP));
}

TEST_F(BuiltinsJobs, ExitAndErrTrapsRun) {
    // An exit inside the EXIT trap replaces the status, 3 becoming 9; otherwise the original
    // status stays. The ERR trap is skipped for commands tested by if or ||, and $? is still 1
    // after it has run. Under set -e without -E a function does not inherit the ERR trap, so that
    // case prints nothing, while eval and a sourced file run it even without -E.
    const Case cases[] = {
        {"trap 'echo bye' EXIT; exit 3", "bye\n", "", 3},
        {"trap 'echo bye $?' EXIT; false", "bye 1\n", "", 1},
        {"trap 'echo in-trap; exit 9' EXIT; exit 3", "in-trap\n", "", 9},
        {"trap 'echo err $?' ERR; false; echo after $?", "err 1\nafter 1\n", "", 0},
        {"trap 'echo err' ERR; if false; then :; fi; false || true; echo done", "done\n", "", 0},
        {"trap 'echo err' ERR; trap - ERR; false; echo done", "done\n", "", 0},
        // Under errexit a failing last command of a function, an eval or a sourced file ends the
        // shell at once: the ERR trap runs for it and not again for each call around it.
        {"set -eE; trap 'echo err $?' ERR; f() { (exit 4); }; g() { f; }; g; echo no", "err 4\n", "", 4},
        {"set -e; trap 'echo err' ERR; f() { false; }; f; echo no", "", "", 1},
        {"set -eE; trap 'echo err' ERR; f() { false; }; f || echo caught; f() { ! true; }; f; echo no",
         "caught\nerr\n", "", 1},
        {"set -eE; trap 'echo err' ERR; eval false; echo no", "err\n", "", 1},
        {"set -e; trap 'echo err' ERR; echo false > s.sh; . ./s.sh; echo no", "err\n", "", 1},
        {"(trap 'echo sub' EXIT; exit 4); echo $?", "sub\n4\n", "", 0},
        // The shell's EXIT trap runs once, in the shell: not in a substitution, a subshell, a
        // pipeline stage or a job.
        {"trap 'echo bye' EXIT; x=$(echo hi); echo \"[$x]\"; (:); : | :; : & wait", "[hi]\nbye\n", "", 0},
    };
    // No case here uses spin, so the sources run as written. A subshell that sets its own EXIT
    // trap does run it, before the parent prints the status 4.
    check_cases(*this, cases, [&](const char* s) { return fresh(s); });
}

TEST_F(BuiltinsJobs, ReadOptionErrorsChangeNothing) {
    // With -r the backslash is ordinary text, so it does not protect the colon: reading stops at
    // the first one and a gets x followed by the backslash. After -- the word -x is taken as a
    // variable name and refused as such.
    const Case cases[] = {
        {"x=old; read -d; echo $? $x", "2 old\n", "read: option requires a value\n", 0},
        {"read -p x; echo $?", "2\n", "read: supported options are -a, -r and -d\n", 0},
        {"read 1x; echo $?", "2\n", "read: expected valid variable names\n", 0},
        {"read -a 1x; echo $?", "2\n", "read: expected valid variable names\n", 0},
        {"read -rd: a b <<< 'x\\:y:z'; echo $? \"$a\"", "0 x\\\n", "", 0},
        {"read -- -x <<< v; echo $?", "2\n", "read: expected valid variable names\n", 0},
    };
    check_cases(*this, cases, [&](const char* s) { return fresh(s); });
}

TEST_F(BuiltinsJobs, ReadMapfileAndGetoptsRefuseNamesTheyCannotAssign) {
    m = Machine::build(kLimits);
    reset_streams();
    // The value has to be stored before the name is marked read-only.
    set_variable(shell(), "r", "1");
    shell().readonly_names.insert("r");
    // In the second read the refusal of r also keeps a from being set, so just the status 1 is
    // printed. For the same read-only name read and mapfile return 1 and getopts returns 2, each
    // leaving r at 1.
    RunResult r = run("read r <<< 2; echo $? $r; read a r <<< '3 4'; echo $? $a; mapfile r <<< x; echo $? $r; "
                      "getopts a r -a; echo $? $r; getopts a 1x -a; echo $?");
    EXPECT_EQ(r.out, "1 1\n1\n1 1\n2 1\n2\n");
    EXPECT_EQ(r.err, "read: r: readonly variable\nread: r: readonly variable\nmapfile: r: readonly variable\n"
                     "getopts: r: readonly variable\ngetopts: 1x: invalid variable name\n");
}

TEST_F(BuiltinsJobs, ReadParseAndSplit) {
    // Letters can be bundled, with the array name in the next word. An empty -d means a NUL byte
    // as the delimiter, and -- ends the options.
    auto parsed = builtin_read_parse(std::vector<std::string>{"-ra", "arr", "-d", "", "--", "x"});
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->raw);
    EXPECT_EQ(parsed->array_name, "arr");
    EXPECT_EQ(parsed->delimiter, '\0');
    EXPECT_EQ(parsed->names, (std::vector<std::string>{"x"}));

    using V = std::vector<std::string>;
    // Runs of blank separators count as one and are trimmed at both ends. Another separator ends a
    // field each time, so a:b::c: has an empty third field but none after the last colon. Blanks
    // around such a separator belong to it.
    EXPECT_EQ(split_read_fields("  a  b  ", " \t\n"), (V{"a", "b"}));
    EXPECT_EQ(split_read_fields("a:b::c:", ":"), (V{"a", "b", "", "c"}));
    EXPECT_EQ(split_read_fields("a : b", ": "), (V{"a", "b"}));
    EXPECT_EQ(split_read_fields(" :a", ": "), (V{"", "a"}));
    // The separator is a single character of two bytes; splitting at each byte would give an empty
    // field in the middle. The literal is broken before b because b would otherwise be read as
    // another hexadecimal digit of the escape.
    EXPECT_EQ(split_read_fields("a\xC2\xA7" "b", "\xC2\xA7"), (V{"a", "b"}));
}

TEST_F(BuiltinsJobs, ReadFromStandardInput) {
    m = Machine::build(kLimits);
    reset_streams();
    // The backslash before the newline joins two lines into xy. The last line has no newline: read
    // still stores partial but returns 1, and the read after that returns 1 and leaves l empty.
    set_stdin("one two\nx\\\ny\npartial");
    RunResult r = run("read a b; echo \"$? [$a][$b]\"; read l; echo \"$? [$l]\"; read -r l; echo \"$? [$l]\"; "
                      "read l; echo \"$? [$l]\"");
    EXPECT_EQ(r.out, "0 [one][two]\n0 [xy]\n1 [partial]\n1 []\n");
}

TEST_F(BuiltinsJobs, ReadKeepsAnEscapedDelimiterAndDropsNuls) {
    m = Machine::build(kLimits);
    reset_streams();
    // The length is given explicitly because the text contains a NUL, where construction from a
    // plain literal would stop.
    set_stdin(std::string("a\\;b;c\0d;", 9));
    // The escaped semicolon is kept without its backslash and does not end the record; the next
    // one does. The NUL disappears, so c and d become adjacent.
    RunResult r = run("read -d ';' x; echo \"[$x]\"; read -d ';' y; echo \"[$y]\"");
    EXPECT_EQ(r.out, "[a;b]\n[cd]\n");
}

TEST_F(BuiltinsJobs, MapfileTextsAndStatuses) {
    // Without -t the newline stays in the element, which is why the -n +1 case prints it inside
    // the brackets. With -O 99999 the first record goes to index 99999 and the second would need
    // index 100000, which is over the limit; the status is 1 but the first record stays.
    const Case cases[] = {
        {"mapfile -d ab x < /dev/null", "", "mapfile: -d requires one byte or an empty value\n", 2},
        {"mapfile -n -1 x < /dev/null", "", "mapfile: -n requires a non-negative integer\n", 2},
        {"mapfile -s", "", "mapfile: -s requires a value\n", 2},
        {"mapfile arr extra < /dev/null", "", "mapfile: expected one valid array name\n", 2},
        {"mapfile -- 1x < /dev/null", "", "mapfile: expected one valid array name\n", 2},
        {"mapfile -u 3 x < /dev/null", "", "mapfile: unsupported option -u\n", 2},
        {"printf 'a\\nb\\n' | { mapfile -n +1 -- arr; printf '[%s]' \"${arr[@]}\"; }", "[a\n]", "", 0},
        {"printf 'a\\0b\\0' | { mapfile -d '' arr; printf '[%s]' \"${arr[@]}\"; }", "[a][b]", "", 0},
        {"x=scalar; mapfile -t x <<< l; echo \"${x[0]}\"", "l\n", "", 0},
        {"printf 'a\\nb\\n' | { mapfile -t -O 99999 arr; echo $? ${#arr[@]} ${arr[99999]}; }", "1 1 a\n",
         "mapfile: record limit exceeded\n", 0},
    };
    check_cases(*this, cases, [&](const char* s) { return fresh(s); });
}

TEST_F(BuiltinsJobs, MapfileStopsAtTheRecordLimit) {
    m = Machine::build(kLimits);
    reset_streams();
    std::string input;
    // One record more than the limit of 100000. The records up to the limit are kept, and the
    // status reports that input was left out.
    for (int i = 0; i < 100001; ++i) input += "l\n";
    set_stdin(std::move(input));
    RunResult r = run("mapfile -t arr; echo $? ${#arr[@]}");
    EXPECT_EQ(r.out, "1 100000\n");
    EXPECT_EQ(r.err, "mapfile: record limit exceeded\n");
}

TEST_F(BuiltinsJobs, GetoptsTextsAndState) {
    // An unknown option still returns 0, sets the name to ? and moves OPTIND on. A leading colon
    // in the option string silences the message and puts the letter in OPTARG, with the name set
    // to : when an argument is missing. A colon given as an option is not matched by the one in
    // the option string.
    const Case cases[] = {
        {"getopts a", "", "getopts: usage: getopts optstring name [arg ...]\n", 2},
        {"getopts a o -x; echo \"$? $o ${OPTARG-unset} $OPTIND\"", "0 ? unset 2\n", "getopts: illegal option -- x\n", 0},
        {"getopts b: o -b; echo \"$? $o ${OPTARG-unset} $OPTIND\"", "0 ? unset 2\n",
         "getopts: option requires an argument -- b\n", 0},
        {"getopts :b: o -b; echo \"$? $o $OPTARG\"", "0 : b\n", "", 0},
        {"getopts :a o -:; echo \"$? $o $OPTARG\"", "0 ? :\n", "", 0},
        // The options are over: the name becomes ?.
        {"o=keep; getopts a o file; echo \"$? $o $OPTIND\"", "1 ? 1\n", "", 0},
        {"o=keep; getopts a o -- x; echo \"$? $o $OPTIND\"", "1 ? 2\n", "", 0},
        {"getopts a o - x; echo \"$? $OPTIND\"", "1 1\n", "", 0},
        {"while getopts ab: o -ab value c; do echo \"$o ${OPTARG-}\"; done; echo $OPTIND", "a \nb value\n3\n", "", 0},
        {"OPTIND=junk; getopts a o -a; echo \"$o $OPTIND\"", "a 2\n", "", 0},
        {"getopts ab o -ab; getopts ab o -ab; echo \"$o $OPTIND\"; OPTIND=1; getopts ab o -ab; echo \"$o $OPTIND\"",
         "b 2\na 1\n", "", 0},
    };
    // In -ab value c, the b takes the next word as its argument, so OPTIND ends at 3. The position
    // inside a bundle such as -ab is remembered between calls; assigning OPTIND=1 drops it, so the
    // next call starts again at a. A value that is not a number counts as 1.
    check_cases(*this, cases, [&](const char* s) { return fresh(s); });
}

TEST_F(BuiltinsJobs, LetTextsAndStatuses) {
    // The status follows the last value: 0 gives status 1, and x+1, which is 6, gives status 0
    // without changing x. An error ends the command, so x=1 has taken effect but y=2 has not.
    const Case cases[] = {
        {"let", "", "let: expression expected\n", 1},
        {"let 0", "", "", 1},
        {"let x=5 x+1; echo \"$? $x\"", "0 5\n", "", 0},
        {"let x=1 'x+' y=2; echo \"$? $x ${y-unset}\"", "1 1 unset\n", "let: x+: syntax error: operand expected (error token is \"+\")\n", 0},
    };
    for (const Case& c : cases) {
        RunResult r = fresh(c.source);
        EXPECT_EQ(r.out, c.out) << c.source;
        // For the syntax error just the beginning of the message is compared; the other cases must
        // match exactly.
        if (std::string_view(c.err).starts_with("let: x+")) EXPECT_TRUE(r.err.starts_with("let: x+")) << r.err;
        else EXPECT_EQ(r.err, c.err) << c.source;
        EXPECT_EQ(r.status, c.status) << c.source;
    }
}

TEST_F(BuiltinsJobs, FlockTextsAndStatuses) {
    // A lock belongs to the open file, not to the process. Opening /tmp/l again as 8 therefore
    // competes with 9 even within the same shell family, while locking 9 a second time succeeds.
    // Two shared locks can be held together, but an exclusive one is refused beside them.
    const Case cases[] = {
        {"exec 9>/tmp/l; flock -n 9; echo $?; (exec 8>/tmp/l; flock -n 8; echo $?); flock -n 9; echo $?", "0\n1\n0\n", "", 0},
        {"exec 9>/tmp/l; flock -s 9; (exec 8</tmp/l; flock -s -n 8; flock --shared -n 8; echo $?; flock -x -n 8; echo $?)",
         "0\n1\n", "", 0},
        {"exec 9>/tmp/l; flock 9; flock -u 9; (exec 8>/tmp/l; flock --nonblock 8; echo $?)", "0\n", "", 0},
        {"flock 5", "", "flock: 5: bad file descriptor\n", 1},
        {"flock", "", "flock: missing file descriptor\n", 2},
        {"exec 9>/tmp/l; flock 9 -- ", "", "flock: path-and-command locking is not supported; use an open file descriptor\n", 2},
        {"flock /tmp/l", "", "flock: path-and-command locking is not supported; use an open file descriptor\n", 2},
        {"flock 9 echo", "", "flock: path-and-command locking is not supported; use an open file descriptor\n", 2},
        {"flock 7 7</dev/null", "", "flock: 7: WrongAccess\n", 1},
    };
    check_cases(*this, cases, [&](const char* s) { return fresh(s); });
}

TEST_F(BuiltinsJobs, ABlockedFlockWaitsForTheLockToBeDropped) {
    // The job opens the file anew, so its flock waits for the shell's lock on 9. It has the whole
    // spin to get as far as that wait; release appearing before locked shows that it did not pass
    // early, and the final 0 is the job's status.
    RunResult r = fresh(std::string(kSpin) +
                        "exec 9>/tmp/l; flock 9; { exec 8>/tmp/l; flock 8; echo locked; } & spin; echo release; "
                        "flock -u 9; wait $!; echo $?");
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.out, "release\nlocked\n0\n");
}

}  // namespace
}  // namespace tw::exec_test

namespace tw::exec_test {
namespace {

// The newest log entry whose first word is `word`.
const InvocationEvent* entry_for(const Machine& m, std::string_view word) {
    // Searches from the end because a command may have been logged several times. The pointer
    // refers into the log of m, so it must not be used after the machine is rebuilt or runs
    // further commands.
    for (auto it = m.invocations.entries.rbegin(); it != m.invocations.entries.rend(); ++it)
        if (!it->argv.empty() && it->argv[0] == word) return &*it;
    return nullptr;
}

TEST_F(BuiltinsJobs, SuspendedBuiltinsCompleteTheirEntryWhenTheyEnd) {
    // The job is still spinning when wait starts, so wait has to suspend, and its log entry can
    // get the status 3 only once the job has ended.
    RunResult r = fresh(std::string(kSpin) +
                        "f() { spin; return 3; }; f & wait $!; echo w=$?; exec 9>/tmp/l; flock 9; echo f=$?");
    EXPECT_EQ(r.out, "w=3\nf=0\n");
    const InvocationEvent* wait = entry_for(m, "wait");
    ASSERT_NE(wait, nullptr);
    EXPECT_EQ(wait->status, 3);
    const InvocationEvent* flock = entry_for(m, "flock");
    ASSERT_NE(flock, nullptr);
    EXPECT_EQ(flock->status, 0);
    // An entry left open by a builtin that was suspended would still count as running here.
    EXPECT_FALSE(m.invocations.has_running(kFirstShellPid));
}

TEST_F(BuiltinsJobs, AScriptRunByPathRunsInAChildAndEndsItsEntry) {
    m = Machine::build(kLimits);
    reset_streams();
    ASSERT_TRUE(m.vfs.write_file("/tmp/s.sh", "echo in-script $1 $$; x=changed; exit 4\n", 0755).has_value());
    ASSERT_TRUE(m.vfs.write_file("/opt/bin/t.sh", "echo on-path \"$@\"\n", 0755).has_value());
    // The script's x=changed must not reach the shell, which still prints kept. ./s.sh is found
    // because the working directory is /tmp, and t.sh through the directory just put at the front
    // of PATH.
    RunResult r = collect(run("x=kept; /tmp/s.sh a; echo \"$? $x $$\"; ./s.sh b >/dev/null; echo $?; "
                              "PATH=/opt/bin:$PATH; t.sh 1 2; echo $?"));
    EXPECT_EQ(r.failure, "");
    // The script reports another pid than the shell's.
    const std::string shell_pid = fmt::format("{}", kFirstShellPid);
    EXPECT_TRUE(r.out.starts_with("in-script a ")) << r.out;
    // The script's pid is not fixed, so the test checks that the shell's own pid does not follow
    // in-script a.
    EXPECT_EQ(r.out.find("in-script a " + shell_pid + "\n"), std::string::npos) << r.out;
    // Covers the rest in one search: status 4, the unchanged x and pid, 4 again for the run with
    // discarded output, then the t.sh line and its status 0.
    EXPECT_NE(r.out.find("\n4 kept " + shell_pid + "\n4\non-path 1 2\n0\n"), std::string::npos) << r.out;
    const InvocationEvent* script = entry_for(m, "/tmp/s.sh");
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(script->status, 4);
    const InvocationEvent* on_path = entry_for(m, "t.sh");
    ASSERT_NE(on_path, nullptr);
    EXPECT_EQ(on_path->status, 0);
    EXPECT_FALSE(m.invocations.has_running(kFirstShellPid));
}

TEST_F(BuiltinsJobs, AWordRunAsItsOwnProcessLeavesTheEnclosingEntryAlone) {
    // sh -c runs as a separate process and ends with 2 while eval is still open. That status must
    // not be written to eval's entry, which gets 0 from the final true.
    RunResult r = fresh("eval 'sh -c \"exit 2\"; echo $?; true'; echo $?");
    EXPECT_EQ(r.out, "2\n0\n");
    const InvocationEvent* eval = entry_for(m, "eval");
    ASSERT_NE(eval, nullptr);
    EXPECT_EQ(eval->status, 0);
    EXPECT_FALSE(m.invocations.has_running(kFirstShellPid));
}

}  // namespace
}  // namespace tw::exec_test
