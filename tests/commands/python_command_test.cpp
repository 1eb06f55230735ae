// The python command run from the shell: programs from -c, files and standard input, argv,
// refusals, tracebacks and statuses, pipelines, and the interactive mode.
#include "case_fixture.h"

#include "python/mod/python_command.h"

namespace tw::command_test {
namespace {

TEST(PythonCommand, ProgramsAndStatuses) {
    expect_cases({
        {"python3 -c 'print(1, 2, sep=\"-\")'", "1-2\n"},
        {"python -c 'print(\"$0\")' ; echo $?", "$0\n0\n"},
        {"python3 --version; python3.14 -V", "Python 3.14.0\nPython 3.14.0\n"},
        {"echo 'print(1/0)' | python3", "", 1,
         "Traceback (most recent call last):\n  File \"<stdin>\", line 1, in <module>\n"
         "ZeroDivisionError: division by zero\n"},
        {"python3 -c 'exit(3)'; echo $?", "3\n"},
        {"python3 -c 'raise SystemExit(\"bye\")'", "", 1, "bye\n"},
        {"python3 -u x", "", 2, "python: unsupported by minimal shim: option -u\n"},
        {"python3 -m nosuch", "", 2, "python: unsupported by minimal shim: module nosuch\n"},
        {"python3 -m", "", 1},
        {"python3 -c", "", 2, "python: argument expected for the -c option\n"},
        {"python3 missing.py", "", 2,
         "python: can't open file \"missing.py\": No such file or directory: missing.py\n"},
    });
}

// The rows with a sleeping writer need whatever drives the iterator to stop midway and go on later
// with its partial result: 1 + 2 + 3 gives 6 only if the running sum outlives both pauses. A
// drained stdin stays empty, hence [] from sorted(sys.stdin) after list has read both lines, and
// [] from [*g()] after the unpacking.
TEST(PythonCommand, SysModule) {
    expect_cases({
        {"python3 -c \"import sys; print(sys.argv)\"", "['-c']\n"},
        {"python3 -c 'import sys; print(sys.argv[1:], sys.version_info[:2], sys.platform)' x y",
         "['x', 'y'] (3, 14) linux\n"},
        {"seq 5 | python3 -c 'import sys; print(sum(int(l) for l in sys.stdin))' | cat", "15\n"},
        // A writer that produces its lines over several steps: the builtins wait for each of them.
        {"(echo 1; sleep 1; echo 2; sleep 1; echo 3) | python3 -c 'import sys; print(sum(int(l) for l in sys.stdin))'",
         "6\n"},
        {"(echo b; sleep 1; echo a) | python3 -c 'import sys; print(list(l.strip() for l in sys.stdin), sorted(sys.stdin))'",
         "['b', 'a'] []\n"},
        {"(echo 1; sleep 1; echo 2) | python3 -c 'import sys\ndef g():\n    for l in sys.stdin: yield l\n"
         "it = g()\nprint(next(it), end=\"\")\nprint(next(it), next(it, \"end\"))'",
         "1\n2\n end\n"},
        {"(echo 1; sleep 1; echo 2) | python3 -c 'import sys\ndef g():\n    for l in sys.stdin: yield l.strip()\n"
         "a, b = g()\nprint(a, b, [*g()])'",
         "1 2 []\n"},
        {"python3 -c 'import sys\nfor line in sys.stdin: print(line.upper(), end=\"\")'", "A\nB\n", 0, "",
         "a\nb\n"},
        {"python3 -c 'import sys; print(1); sys.exit(3)'; echo $?", "1\n3\n"},
        {"python3 -c 'import sys; sys.exit(\"bye\")'", "", 1, "bye\n"},
        {"python3 -c 'import heapq\nh = [5, 1, 4, 2]\nheapq.heapify(h)\nheapq.heappush(h, 0)\n"
         "print([heapq.heappop(h) for _ in range(5)], heapq.nsmallest(2, [3, 1, 2]))'",
         "[0, 1, 2, 4, 5] [1, 2]\n"},
        // A comparison that raises leaves the list as it was, swaps made before it included.
        {"python3 -c 'import heapq\nclass K:\n  def __lt__(s, o): raise TypeError(\"no\")\n"
         "h = [5, 4, K(), 2, 1]\ntry:\n  heapq.heapify(h)\nexcept TypeError:\n  print(h[:2], h[3:])'",
         "[5, 4] [2, 1]\n"},
        {"python3 -c 'from typing import TypeVar, Any, Final, cast\n"
         "print(TypeVar(\"T\", int, bound=int), Any, Final, cast(int, 3))'",
         "~T typing.Any typing.Final 3\n"},
        {"python3 -c 'from collections import defaultdict\nd = defaultdict(list)\nd[1].append(2)\nprint(d[1], len(d))'",
         "[2] 1\n"},
        {"python3 -c 'from collections import defaultdict; defaultdict(None)'", "", 1,
         "Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\n"
         "TypeError: expected a callable, got NoneType\n"},
        {"python3 -c 'import heapq; heapq.heappop([])'", "", 1,
         "Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\nIndexError: index out of range\n"},
    });
    Machine m = fresh_machine();
    put_file(m, "/tmp/d/script.py", "import sys\nprint(sys.argv, sys.path[0])\n");
    Ran r = run_in(m, "cd /tmp && python3 d/script.py a b");
    // argv[0] keeps the path as it was typed, while sys.path[0] is the script's directory made
    // absolute, so d/script.py run from /tmp gives /tmp/d.
    EXPECT_EQ(r.out, "['d/script.py', 'a', 'b'] /tmp/d\n");
}

// A syntax error in the program is shown as the interpreter shows one, with status 1; a feature
// the interpreter leaves out is still refused as unsupported.
TEST(PythonCommand, SyntaxErrorsAndRefusals) {
    Machine m = fresh_machine();
    // The first line is valid, so the empty stdout asserted below shows that the whole file is
    // parsed before anything in it runs.
    put_file(m, "/tmp/x.py", "print(1)\nx = = 2\n");
    // match is read as a plain name, so the refusal points at the x after it, the seventh
    // character of the line counted from 1.
    put_file(m, "/tmp/m.py", "match x:\n    case 1:\n        pass\n");
    // err is compared whole, so the quoted source line and the column of the caret are part of the
    // check. The source loses its own indentation: the badly unindented pass is shown after the
    // same four spaces as the other lines.
    struct Case {
        const char* command;
        int status;
        const char* err;
    } cases[] = {
        {"cd /tmp && python3 x.py", 1, "  File \"x.py\", line 2\n    x = = 2\n        ^\nSyntaxError: expected an expression\n"},
        {"python3 -c 'x = (1'", 1, "  File \"<string>\", line 1\n    x = (1\n          ^\nSyntaxError: unclosed delimiter\n"},
        {"printf 'if 1:\\n  pass\\n pass\\n' | python3", 1,
         "  File \"<stdin>\", line 3\n    pass\n    ^\nSyntaxError: unindent does not match an outer indentation level\n"},
        {"cd /tmp && python3 m.py", 2,
         "python: unsupported by minimal shim: expected a newline or ';' after statement at line 1, column 7\n"},
        {"python3 -c 'print(\"\\N{DASH}\")'", 2,
         "python: unsupported by minimal shim: \\N{...} escapes are not supported at line 1, column 7\n"},
    };
    for (const Case& c : cases) {
        Ran r = run_in(m, c.command);
        EXPECT_EQ(r.status, c.status) << c.command;
        EXPECT_EQ(r.err, c.err) << c.command;
        EXPECT_EQ(r.out, "") << c.command;
    }
}

TEST(PythonCommand, ScriptsAndStandardInput) {
    Machine m = fresh_machine();
    put_file(m, "/tmp/script.py", "print('script', 6 * 7)\nprint(input())\n");
    Ran r = run_in(m, "cd /tmp && python3 script.py a b", "line\n");
    EXPECT_EQ(r.out, "script 42\nline\n");
    EXPECT_EQ(r.status, 0);
    r = run_in(m, "printf 'print(2+3)' | python3 - x");
    EXPECT_EQ(r.out, "5\n");
    r = run_in(m, "printf 'a\\nb\\n' | python3 -c 'print(input()); print(input())' | cat");
    EXPECT_EQ(r.out, "a\nb\n");
}

TEST(PythonCommand, VirtualEnvironments) {
    Machine m = fresh_machine();
    // The apostrophe in the directory name makes the quoting matter, and a file put in bin
    // beforehand shows what --clear leaves alone.
    put_file(m, "/tmp/it's/.venv/bin/pip", "kept\n");
    Ran r = run_in(m, "cd \"/tmp/it's\" && python3 -m venv --clear .venv && cat .venv/bin/activate .venv/bin/python");
    // The activate text holds the absolute directory although the command named .venv. The
    // apostrophe is written as '\'' (close the quotes, an escaped quote, reopen them), so that a
    // shell reads back /tmp/it's/.venv.
    EXPECT_EQ(r.out,
              "VIRTUAL_ENV='/tmp/it'\\''s/.venv'; export VIRTUAL_ENV; PATH=\"$VIRTUAL_ENV/bin:$PATH\"; export PATH\n"
              "#!tarnwick-python\n");
    EXPECT_EQ(file_contents(m, "/tmp/it's/.venv/bin/pip"), "kept\n");
    EXPECT_EQ(run_in(m, "python3 -m venv --clear").status, 1);
    EXPECT_EQ(run_in(m, "cd \"/tmp/it's\" && .venv/bin/python -c 'print(6 * 7)'").out, "42\n");
}

TEST(PythonCommand, InputArrivingInPiecesSuspendsTheProgram) {
    // The reader waits on a pipe whose writer sleeps between lines: the machine keeps running.
    Ran r = run("(echo 1; sleep 1; echo 2) | python3 -c 'print(int(input()) + int(input()))'");
    // The value 1 from the first input() is held as the left operand while the second call waits,
    // so 3 shows that a half-evaluated expression survives the pause.
    EXPECT_EQ(r.out, "3\n");
    EXPECT_EQ(r.status, 0);
    r = run("python3 -c 'print(input())' < /dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("EOFError: EOF when reading a line"), std::string::npos) << r.err;
}

TEST(PythonCommand, ManyLinesFlowThroughAPipe) {
    Ran r = run("python3 -c 'for i in range(20000): print(i)' | tail -1");
    EXPECT_EQ(r.out, "19999\n");
    // head leaves after two lines while the writer still has 99998 to print, so the pipeline must
    // come to an end without its reader.
    r = run("python3 -c 'for i in range(100000): print(i)' | head -2");
    EXPECT_EQ(r.out, "0\n1\n");
}

TEST(PythonCommand, EndlessProgramStopsAtTheCpuBudget) {
    MachineLimits limits = kRoomyLimits;
    limits.cpu = 2'000'000;
    Machine m = fresh_machine(limits);
    Ran r = run_in(m, "python3 -c 'print(1)\nwhile True: pass'");
    // 137 is 128 + 9, the shell's status for a process ended by SIGKILL. Running out of the output
    // budget gives the same number, so stop_reason is what tells which limit was reached.
    EXPECT_EQ(r.status, 137);
    EXPECT_EQ(m.meter.stop_reason(), StopReason::cpu_exhausted);
}

TEST(PythonCommand, CopiedRunsGoOnIndependently) {
    Machine m = fresh_machine();
    std::string out, err;
    // 300000 rounds are more than one slice can hold, and the sum 0 + 1 + ... + 299999 is 300000 *
    // 299999 / 2 = 44999850000.
    const std::vector<std::string> argv{"python3", "-c", "x = 0\nfor i in range(300000): x += i\nprint(x)"};
    py::PythonCommandResult r = py::python_command(m, argv, {}, out, err);
    ASSERT_TRUE(r.run);
    // The first step has to end in Yield, so that the copy is taken in the middle of the loop,
    // with x and i part of the way.
    ASSERT_EQ(py::step_python_run(*r.run, m, false).kind, py::PythonStep::Kind::Yield);
    py::PythonRunPtr copy = py::clone_python_run(*r.run);
    // The original runs to its end before the copy moves at all: if the two shared x or the range,
    // the copy would print another total. The pointers are borrowed; r.run and copy keep
    // ownership.
    for (py::PythonRun* run : {r.run.get(), copy.get()}) {
        py::PythonStep s;
        while ((s = py::step_python_run(*run, m, false)).kind == py::PythonStep::Kind::Yield) {}
        EXPECT_EQ(s.kind, py::PythonStep::Kind::Exited);
        EXPECT_EQ(s.status, 0);
        std::string o, e;
        py::take_python_output(*run, o, e);
        EXPECT_EQ(o, "44999850000\n");
    }
    std::int32_t status = py::run_python_sync(m, std::vector<std::string>{"python3", "-c", "print('sync')"}, out, err);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "sync\n");
}

TEST(PythonCommand, InteractiveMode) {
    Machine m = fresh_machine();
    // With no arguments this starts a session that outlasts the action: the text of the later
    // run_in calls goes to Python instead of the shell, with names such as x kept between them,
    // until exit().
    Ran r = run_in(m, "python3");
    EXPECT_EQ(r.out, "Python 3.14.0 (tarnwick)\nType exit() or quit() to return to the shell.\n>>> ");
    EXPECT_EQ(r.status, 0);
    r = run_in(m, "x = 2");
    EXPECT_EQ(r.out, ">>> ");
    r = run_in(m, "x * 21");
    EXPECT_EQ(r.out, "42\n>>> ");
    r = run_in(m, "1/0");
    EXPECT_NE(r.err.find("ZeroDivisionError"), std::string::npos);
    EXPECT_EQ(r.out, ">>> ");
    // An open bracket is refused at once with status 2 instead of asking for more lines; the
    // session must still be there for exit() below.
    r = run_in(m, "x = (");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("python: unsupported by minimal REPL: ")) << r.err;
    r = run_in(m, "exit()");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    r = run_in(m, "echo back in the shell");
    EXPECT_EQ(r.out, "back in the shell\n");
}

TEST(PythonCommand, InteractiveEchoIsChargedToTheOutputBudget) {
    MachineLimits limits = kRoomyLimits;
    limits.output = 4096;
    Machine m = fresh_machine(limits);
    run_in(m, "python3");
    // The bare i in the loop body is echoed in each round, which would come to several megabytes
    // without the limit.
    Ran r = run_in(m, "for i in range(1000000): i");
    EXPECT_EQ(r.status, 137);
    EXPECT_LE(r.out.size() + r.err.size(), 4096u);
    EXPECT_EQ(m.meter.stop_reason(), StopReason::output_limit_exceeded);
}

// Cache wrappers called after padding of every length, so that slices begin and end at every
// step of their calls: what each run ends with, unlimited, stopped by CPU at each unit of a whole
// slice's worth (a call whose slice ends among its steps then finds no room for the next slice, or
// just enough), and under memory limits that make collections come more often (a call's dict.get
// then refused at once, its instructions run) or stop the run. The first program grows an unbounded cache; the second moves keys whose
// hashes are alike ((-1,) and (-2,)) to the end of bounded caches, beside keys a call with
// keywords makes.
TEST(PythonCommand, CacheCallsBegunAmongSlicesKeepCharges) {
    // The quoted PYEOF keeps the shell from expanding anything in the program. b gets ten
    // different keys for eight places and so evicts, while u keeps all its results: u(i) misses in
    // each of the 3000 rounds and u(i // 2) hits, as that key was stored in this round or an
    // earlier one.
    constexpr std::string_view kGrowing = R"(python3 <<'PYEOF'
import functools
@functools.lru_cache(maxsize=8)
def b(n):
    return n * 3
@functools.lru_cache(maxsize=None)
def u(n):
    return [n] * 20
def run():
    t = 0
    for i in range(3000):
        for j in range(i % 13):
            t += j
        t += b(i % 7) + u(i)[0] + b(i % 10) + u(i // 2)[1]
    return t
print(run(), b.cache_info(), u.cache_info())
PYEOF
)";
    // g has three places for two fixed keys and the changing keyword key. In each round the new
    // keyword key pushes out the previous one, so it misses 2000 times, while (-1,) and (-2,) miss
    // once each and then hit: 2002 misses and 2 * 1999 = 3998 hits.
    constexpr std::string_view kAlike = R"(python3 <<'PYEOF'
import functools
@functools.lru_cache(maxsize=6)
def f(*a):
    return sum(a)
@functools.lru_cache(maxsize=3)
def g(a, b=0):
    return a * 2 + b
def run():
    t = 0
    for i in range(2000):
        for j in range(i % 11):
            t += j
        # (-1,) and (-2,) hash alike; so do (-1, x) and (-2, x).
        t += f(-1) + f(-2) + f(-1, i % 3) + f(-2, i % 3) + f(i % 4)
        t += g(i % 4, b=1) + g(-1) + g(-2)
    return t
print(run(), f.cache_info(), g.cache_info())
PYEOF
)";
    struct Case {
        std::string_view program;
        std::uint64_t cpu, memory;
        std::int32_t status;
        std::uint64_t cpu_used, peak;
        std::string_view out;
        std::uint64_t cpu_limits = 1;  // the CPU limits cpu, cpu + 1, ..., each stopping there
    };
    constexpr std::string_view kGrown =
        "6880382 CacheInfo(hits=3256, misses=2744, maxsize=8, currsize=8) "
        "CacheInfo(hits=3000, misses=3000, maxsize=None, currsize=3000)\n";
    constexpr std::string_view kMoved =
        "20947 CacheInfo(hits=3998, misses=6002, maxsize=6, currsize=6) "
        "CacheInfo(hits=3998, misses=2002, maxsize=3, currsize=3)\n";
    // The memory-limited rows that finish print the same text as the roomy row, with a lower peak
    // and more CPU used: 1'177'834 against 1'165'316 for the first program. In the row that memory
    // stops, the peak 2'362'445 is 20 short of the limit, as the charge that did not fit is not
    // part of it.
    static constexpr Case kCases[] = {
        {kGrowing, 100'000'000'000, 4'000'000'000, 0, 1'165'316, 5'558'677, kGrown},
        {kGrowing, 700'001, 4'000'000'000, 137, 700'001, 4'208'827, "", 64},
        {kGrowing, 100'000'000'000, 2'362'465, 137, 1'187'443, 2'362'445, ""},
        {kGrowing, 100'000'000'000, 2'780'192, 0, 1'177'834, 2'619'963, kGrown},
        {kGrowing, 100'000'000'000, 4'308'201, 0, 1'178'858, 2'649'509, kGrown},
        {kAlike, 100'000'000'000, 4'000'000'000, 0, 1'791'491, 4'377'692, kMoved},
        {kAlike, 900'001, 4'000'000'000, 137, 900'001, 4'208'954, "", 64},
        {kAlike, 100'000'000'000, 2'600'000, 0, 1'799'105, 2'276'501, kMoved},
    };
    for (const Case& c : kCases) {
        for (std::uint64_t k = 0; k < c.cpu_limits; ++k) {
            SCOPED_TRACE(c.cpu + k);
            SCOPED_TRACE(c.memory);
            Machine m = Machine::create(
                {.cpu = c.cpu + k, .memory = c.memory, .disk = 1ULL << 32, .output = 1ULL << 30}, false);
            const ActionResult r = m.run_action(c.program, "");
            EXPECT_EQ(r.outcome.exit_status, c.status) << r.err;
            EXPECT_EQ(r.out, c.out);
            // Where a row covers 64 limits the run stops exactly at each: k = 5 gives the limit
            // 700'006 and the same number used. The peak stays the same over the whole range.
            EXPECT_EQ(m.meter.cpu_used(), c.cpu_used + k);
            EXPECT_EQ(m.meter.memory_peak(), c.peak);
        }
    }
}

}  // namespace
TEST(PythonCommand, EveryChargeOfAProgramIsGivenBackWhenItEnds) {
    // What the memory meter held before (another process's charge) is all it holds after each
    // program: nothing the program made (its objects, the shapes of its instances' attributes,
    // its names) stays charged, and nothing it was never charged for (the runtime's own names,
    // interned as it goes) is given back.
    Machine m = fresh_machine();
    // A held amount above zero makes errors visible both ways: a leak leaves the total above
    // before, and giving back too much leaves it below.
    constexpr std::uint64_t kHeld = 1 << 20;
    ASSERT_TRUE(m.meter.charge_memory(kHeld));
    const std::uint64_t before = m.meter.memory_current();
    const char* programs[] = {
        "pass",
        "import sys, os\nprint(len(sys.argv), os.getcwd() != '')",
        "class A:\n    __slots__ = ('a', 'b')\nA().a = 1",
        "class A:\n    @property\n    def p(self): return 1\nprint(A().p)",
        "class A: pass\na = A()\na.x = a.y = 1\na.z, a.u = 2, 3\na.v = a.w = a.t = 4\nprint(len(vars(a)))",
        "class A: pass\nfor i in range(40): setattr(A(), 'n' + str(i), i)",
    };
    // The programs run in one machine and before is read once, so what one program leaves charged
    // also fails the checks after it.
    for (const char* program : programs) {
        std::string out, err;
        std::int32_t status = py::run_python_sync(m, std::vector<std::string>{"python3", "-c", program}, out, err);
        EXPECT_EQ(status, 0) << program << err;
        EXPECT_EQ(m.meter.memory_current(), before) << program;
    }
}

}  // namespace tw::command_test
