// The standard stream objects, the sys module's facts, tables and hooks, and the ways the python
// command finds its program (-m, /dev/stdin) and its input (uv run).
#include "case_fixture.h"

namespace tw::command_test {
namespace {

// Runs the Python file text with the action's input, in a fresh machine.
Ran run_script(const std::string& script, const std::string& input = {}) {
    Machine m = fresh_machine();
    // The text is stored as a file instead of being passed with -c, so a script can hold both
    // kinds of quotes without shell escaping. It runs as __main__, with /tmp/t.py as its first
    // argument.
    put_file(m, "/tmp/t.py", script);
    return run_in(m, "python3 /tmp/t.py", input);
}

// Both write() calls in the first print run before print itself writes, so their text comes out
// ahead of the two counts. The number 42 is written as its text and counts 2; the accented letter
// and its newline also count 2, because characters are counted and not the three UTF-8 bytes.
TEST(PythonStreams, WritesAndFacts) {
    Ran r = run_script(
        "import sys\n"
        "print(sys.stdout.write(42), sys.stdout.write('\\u00e9\\n'))\n"
        "sys.stderr.write('to err\\n')\n"
        "for s in (sys.stdin, sys.stdout, sys.stderr):\n"
        "    print(s.fileno(), s.readable(), s.writable(), s.isatty(), s.seekable(), s.flush(),\n"
        "          s.name, s.mode, s.encoding, s.errors, s.closed)\n"
        "for probe in (lambda: sys.stdout.buffer, lambda: sys.stdin.write('x'), lambda: sys.stdout.read(),\n"
        "              lambda: sys.stdin.read(None), lambda: sys.stdout.write()):\n"
        "    try:\n"
        "        probe()\n"
        "    except Exception as e:\n"
        "        print(type(e).__name__, e)\n"
        "import _io\n"
        "print(isinstance(sys.stdout, _io.TextIOBase), sys.__stdout__ is sys.stdout)\n");
    // flush() gives None, the sixth value in each row, and stderr differs from the other two in
    // its error handler. The probes pin exception type and wording. read(None) is refused with a
    // TypeError, so a program that wants the whole input passes no size or a negative one.
    EXPECT_EQ(r.out,
              "42\u00e9\n2 2\n"
              "0 True False False False None <stdin> r utf-8 strict False\n"
              "1 False True False False None <stdout> w utf-8 strict False\n"
              "2 False True False False None <stderr> w utf-8 backslashreplace False\n"
              "AttributeError only sys.stdin models a binary buffer\n"
              "ValueError standard input is not writable\n"
              "ValueError only standard input is readable\n"
              "TypeError stream size must be an integer\n"
              "TypeError stream.write() expected 1..=1 positional arguments, got 0\n"
              "True True\n");
    // The exact match on r.out would fail if this line leaked into standard output; here it has to
    // be the whole of standard error.
    EXPECT_EQ(r.err, "to err\n");
}

// A case lists the command, expected output, exit status, expected error text and input. Text
// reads and the binary buffer share one position: read(2) takes the two characters that fill five
// bytes, and buffer.read() gets the b'x\n' that is left.
TEST(PythonStreams, Reads) {
    // A size can cut a line: readline(1) on "ab\n" gives 'a' and the next readline() gives 'b\n'.
    // At the end of input, text reads return '' and do not raise. Bytes that are not UTF-8 pass
    // through the buffer unchanged, but a text read that meets them raises ValueError, which ends
    // the program with status 1.
    expect_cases({
        // Sizes count characters; the binary buffer answers bytes.
        {"python3 -c 'import sys; print(repr(sys.stdin.read(2)), sys.stdin.buffer.read())'", "'\u00e9\u20ac' b'x\\n'\n", 0,
         "", "\u00e9\u20acx\n"},
        {"python3 -c 'import sys; print(repr(sys.stdin.readline(1)), repr(sys.stdin.readline()), sys.stdin.readlines(),"
         " repr(sys.stdin.read()))'",
         "'a' 'b\\n' ['c\\n', 'd'] ''\n", 0, "", "ab\nc\nd"},
        {"python3 -c 'import sys; print(repr(sys.stdin.read(-1)), repr(sys.stdin.readline()))'", "'x' ''\n", 0, "",
         "x"},
        {"python3 -c 'import sys; print(sys.stdin.buffer.readlines())'", "[b'\\xff\\n', b'z']\n", 0, "", "\xff\nz"},
        // A line before the broken byte still reads.
        {"python3 -c 'import sys; print(repr(sys.stdin.readline())); sys.stdin.read()'", "'ok\\n'\n", 1,
         "Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\n"
         "ValueError: standard input is not valid UTF-8\n",
         "ok\n\xff"},
    });
}

// In the first case readline() spans the first pause to join 'a' with 'b\n', read(2) spans the
// second to join 'c' with 'd', and readlines() gets the lone newline. The octal escapes in the
// last case are the two bytes of one accented letter, so decoding has to hold the first byte back
// until the second arrives.
TEST(PythonStreams, ReadsWaitForInputArrivingInPieces) {
    // Each writer pauses between its pieces: the reader suspends, and no piece is lost or split.
    expect_cases({
        {"(printf 'a'; sleep 1; printf 'b\\nc'; sleep 1; printf 'd\\n') | "
         "python3 -c 'import sys; print(repr(sys.stdin.readline()), repr(sys.stdin.read(2)), sys.stdin.readlines())'",
         "'ab\\n' 'cd' ['\\n']\n"},
        {"(echo 1; sleep 1; echo 2) | python3 -c 'import sys; print(sys.stdin.readlines(), repr(sys.stdin.read()))'",
         "['1\\n', '2\\n'] ''\n"},
        // A character split across two writes is joined, not refused.
        {"(printf '\\303'; sleep 1; printf '\\251') | python3 -c 'import sys; print(sys.stdin.read())'",
         "\u00e9\n"},
    });
}

// The program loops for ever, so the test ends because the budget stops it. Writes of 100
// characters fit 40 times into 4096 bytes; the 41st would bring the total to 4100.
TEST(PythonStreams, WritesAreChargedToTheOutputBudget) {
    MachineLimits limits = kRoomyLimits;
    // The other limits keep their roomy values, so that output is the one to run out first.
    limits.output = 4096;
    Machine m = fresh_machine(limits);
    Ran r = run_in(m, "python3 -c 'import sys\nwhile True: sys.stdout.write(\"x\" * 100)'");
    // The bound is on standard output and standard error together. It is an upper bound, so the
    // test does not fix how much of the last write gets through.
    EXPECT_LE(r.out.size() + r.err.size(), 4096u);
    EXPECT_EQ(m.meter.stop_reason(), StopReason::output_limit_exceeded);
}

// echo $? turns the exit status into output, so those cases themselves end with 0. No argument and
// None mean success, True counts as the integer 1, and an object that is no integer, here a list,
// is printed to standard error and gives status 1.
TEST(PythonSys, ExitStatuses) {
    // The low eight bits of 2**40 are zero, so cutting it down to a byte would report success; the
    // expected status is 1. A wrong argument count raises TypeError inside the program, so the
    // last case ends with a traceback and not with a requested exit.
    expect_cases({
        {"python3 -c 'import sys; sys.exit()'; echo $?", "0\n"},
        {"python3 -c 'import sys; sys.exit(None)'; echo $?", "0\n"},
        {"python3 -c 'import sys; sys.exit(3)'; echo $?", "3\n"},
        {"python3 -c 'import sys; sys.exit(True)'; echo $?", "1\n"},
        {"python3 -c 'import sys; sys.exit(2**40)'; echo $?", "1\n"},
        {"python3 -c 'import sys; sys.exit([1])'; echo $?", "1\n", 0, "[1]\n"},
        {"python3 -c 'import sys; sys.exit(1, 2)'", "", 1,
         "Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\n"
         "TypeError: sys.exit() expected 0..=1 positional arguments, got 2\n"},
    });
}

// Variables a program sets or deletes in os.environ reach the children subprocess starts (also
// through os.system and os.popen) unless it passes its own env.
TEST(PythonSys, EnvironmentChangesReachChildProcesses) {
    // An explicit env replaces the whole environment and is not merged into it, so $HOME is empty
    // in the third print. After the del, ${HUNT_X-unset} falls back only for a variable that is
    // not set; one left behind empty would print []. os.system returns the status of test, which
    // is 0 when the child sees A1 as 1.
    Ran r = run_script(
        "import os, subprocess\n"
        "os.environ['HUNT_X'] = 'val'\n"
        "print(subprocess.run(['sh', '-c', 'echo \"[$HUNT_X]\"'], capture_output=True, text=True).stdout.strip())\n"
        "print(subprocess.check_output('echo \"$HUNT_X\"', shell=True, text=True).strip(),\n"
        "      os.popen('echo \"p:$HUNT_X\"').read().strip())\n"
        "print(subprocess.run(['sh', '-c', 'echo \"[$HUNT_X][$HOME]\"'], env={'HUNT_X': 'explicit'},\n"
        "                     capture_output=True, text=True).stdout.strip())\n"
        "del os.environ['HUNT_X']\n"
        "print(subprocess.run(['sh', '-c', 'echo \"[${HUNT_X-unset}]\"'], capture_output=True, text=True).stdout.strip())\n"
        "os.environ.update(A1='1', A2='2')\n"
        "print(subprocess.run('echo $A1$A2', shell=True, capture_output=True, text=True).stdout.strip(),\n"
        "      os.system('test \"$A1\" = 1'))\n");
    EXPECT_EQ(r.out, "[val]\nval p:val\n[explicit][]\n[unset]\n12 0\n") << r.err;
}

// version_info is a tuple with named fields: a slice gives a plain tuple, it compares with (3, 8),
// and assigning to a field raises AttributeError. The type of float_info can be called with a
// sequence, so eleven ones give a record whose radix is 1.
TEST(PythonSys, RecordsAndFacts) {
    Ran r = run_script(
        "import sys\n"
        "v = sys.version_info\n"
        "print(v, v.major, v[:2], v >= (3, 8), isinstance(v, tuple), v.n_fields, type(v).__name__)\n"
        "print(sys.flags.dont_write_bytecode, sys.flags.int_max_str_digits, sys.flags.gil, len(sys.flags))\n"
        "print(sys.float_info.mant_dig, sys.int_info, sys.hash_info.modulus, sys.thread_info)\n"
        "print(sys.implementation)\n"
        "print(len(sys.builtin_module_names), len(sys.stdlib_module_names), 'json' in sys.stdlib_module_names)\n"
        "print(sys.orig_argv, sys.maxsize, sys.hexversion, sys.getrefcount(1), sys.getsizeof(''), sys.getsizeof(0))\n"
        "print(type(sys.float_info)([1] * 11).radix)\n"
        "try:\n"
        "    v.major = 4\n"
        "except AttributeError:\n"
        "    print('read-only')\n");
    // These facts depend on each other and have to change together. hexversion packs the version
    // as bytes 3, 14 and 0, then 0xF0 for final with serial 0: 0x030E00F0 is 51249392. It appears
    // in sys and in sys.implementation, and the digit limit 4300 appears in both sys.flags and
    // sys.int_info.
    EXPECT_EQ(r.out,
              "sys.version_info(major=3, minor=14, micro=0, releaselevel='final', serial=0) 3 (3, 14) True True 5 "
              "version_info\n"
              "1 4300 1 21\n"
              "53 sys.int_info(bits_per_digit=30, sizeof_digit=4, default_max_str_digits=4300, "
              "str_digits_check_threshold=640) 2305843009213693951 sys.thread_info(name='pthread', "
              "lock='mutex+cond', version=None)\n"
              "namespace(_multiarch='x86_64-linux-gnu', cache_tag=None, hexversion=51249392, name='tarnwick', "
              "supports_isolated_interpreters=False, version=sys.version_info(major=3, minor=14, micro=0, "
              "releaselevel='final', serial=0))\n"
              "17 62 True\n"
              "['/usr/bin/python3.14', '/tmp/t.py'] 9223372036854775807 51249392 2 41 28\n"
              "1\n"
              "read-only\n");
    EXPECT_EQ(r.err, "");
}

// The import statement consults sys.modules first: no alias.py exists, yet import alias finds the
// heapq module stored under that key. Once pop() has removed the entry, a second pop() returns its
// default 7. The probes call __delitem__ and __setitem__ directly because a lambda cannot hold a
// del or an assignment.
TEST(PythonSys, ModuleTableIsLive) {
    Ran r = run_script(
        "import sys, heapq\n"
        "print(sys.modules['sys'] is sys, 'heapq' in sys.modules, sys.modules[__name__].__name__)\n"
        "sys.modules['alias'] = heapq\n"
        "import alias\n"
        "print(alias is heapq, sys.modules.get('alias') is heapq, sys.modules.setdefault('alias') is heapq)\n"
        "print(sys.modules.pop('alias') is heapq, 'alias' in sys.modules, sys.modules.pop('alias', 7))\n"
        "print(len(sys.modules) == len(list(sys.modules)) == len(sys.modules.copy()))\n"
        "for probe in (lambda: sys.modules.__delitem__('absent'), lambda: sys.modules.__setitem__(1, sys),\n"
        "              lambda: sys.modules.__setitem__('x', 1)):\n"
        "    try:\n"
        "        probe()\n"
        "    except (KeyError, TypeError) as e:\n"
        "        print(type(e).__name__, e)\n");
    // An ordinary dict would accept both the key 1 and the value 1; this table refuses them with a
    // TypeError.
    EXPECT_EQ(r.out,
              "True True __main__\n"
              "True True True\n"
              "True False 7\n"
              "True\n"
              "KeyError 'absent'\n"
              "TypeError module names must be strings\n"
              "TypeError sys.modules values must be modules\n");
    EXPECT_EQ(r.err, "");
}

// Outside a handler exc_info() is three Nones. A negative depth such as -5 answers like depth 0,
// while 99 goes past the end of the stack and gives None instead of raising.
TEST(PythonSys, ExceptionsFramesAndHooks) {
    Ran r = run_script(
        "import sys\n"
        "print(sys.exc_info(), sys.exception())\n"
        "try:\n"
        "    1 / 0\n"
        "except ZeroDivisionError as e:\n"
        "    t, v, tb = sys.exc_info()\n"
        "    print(t.__name__, v is e, sys.exception() is e)\n"
        "print(sys._getframemodulename(), sys._getframemodulename(depth=-5), sys._getframemodulename(99))\n"
        "for probe in (lambda: sys._getframemodulename(1, depth=1), lambda: sys._getframemodulename(x=1),\n"
        "              lambda: sys._getframemodulename('a'), lambda: sys._getframe(),\n"
        "              lambda: sys.setrecursionlimit(0), lambda: sys.set_int_max_str_digits(100),\n"
        "              lambda: sys.set_int_max_str_digits(5000)):\n"
        "    try:\n"
        "        probe()\n"
        "    except Exception as e:\n"
        "        print(type(e).__name__, e)\n"
        "sys.setrecursionlimit(500)\n"
        "print(sys.getrecursionlimit(), sys.get_int_max_str_digits(), sys.intern('s'), sys.getdefaultencoding())\n"
        "sys.excepthook(ValueError, ValueError('bad'), None)\n"
        "sys.excepthook(KeyError, KeyError(), None)\n"
        "sys.displayhook(None)\n"
        "sys.displayhook('shown')\n");
    // The two digit limits fail for different reasons: 100 is out of range, being neither 0 nor
    // large enough, while 5000 is in range but the limit cannot be changed. displayhook(None)
    // prints nothing, so the repr of 'shown' directly follows the settings line.
    EXPECT_EQ(r.out,
              "(None, None, None) None\n"
              "ZeroDivisionError True True\n"
              "__main__ __main__ None\n"
              "TypeError _getframemodulename() takes at most 1 argument (2 given)\n"
              "TypeError _getframemodulename() got an unexpected keyword argument 'x'\n"
              "TypeError 'str' object cannot be interpreted as an integer\n"
              "ValueError call stack is not deep enough\n"
              "ValueError recursion limit must be greater or equal than 1\n"
              "ValueError maxdigits must be 0 or larger than 640\n"
              "NotImplementedError tarnwick fixes int_max_str_digits at 4300\n"
              "500 4300 s utf-8\n"
              "'shown'\n");
    // With None as the traceback, excepthook prints just the last line. An exception without
    // arguments shows its bare type name, with no colon after it.
    EXPECT_EQ(r.err, "ValueError: bad\nKeyError\n");
}

TEST(PythonSys, InteractiveModeEchoesOnlyItsOwnStatements) {
    // Expression statements of imported modules and of called functions stay silent.
    Machine m = fresh_machine();
    put_file(m, "/tmp/quiet.py", "'module text'\n");
    // python3 without a program stays at its prompt when this action ends, so the texts of the
    // later run_in calls are read as Python and not as shell commands. The cd lets import find
    // quiet.py.
    run_in(m, "cd /tmp && python3");
    Ran r = run_in(m, "import sys, quiet; sys.stdout.write('w\\n')");
    // write() first sends its own text, then the prompt echoes its return value 2, the count of
    // 'w' and the newline. The string in quiet.py does not show up.
    EXPECT_EQ(r.out, "w\n2\n>>> ");
    r = run_in(m, "def f():\n    5\n    return 6\n");
    r = run_in(m, "f()");
    // The bare 5 in the body is dropped; 6 appears because f() itself is the statement typed at
    // the prompt.
    EXPECT_EQ(r.out, "6\n>>> ");
}

TEST(PythonModules, DashMRunsModulesAndCommands) {
    Machine m = fresh_machine();
    put_file(m, "/w/tool.py", "import sys\nprint(__name__, sys.argv, sys.path[0])\n");
    put_file(m, "/w/pkg/__init__.py", "");
    put_file(m, "/w/pkg/__main__.py", "print('package', __name__)\n");
    put_file(m, "/w/pkg/sub.py", "print('sub', __name__)\n");
    // Arguments after the module name belong to the program, so -V lands in sys.argv instead of
    // printing a version. A package runs its __main__ module. Because of the && chain, status 0
    // means that all three runs succeeded.
    Ran r = run_in(m, "cd /w && python3 -m tool a -V && python3 -m pkg && python3 -m pkg.sub");
    EXPECT_EQ(r.out, "__main__ ['/w/tool.py', 'a', '-V'] /w\npackage __main__\nsub __main__\n");
    EXPECT_EQ(r.status, 0);
    // Modules that are neither files nor stored, and names that are no module names, are refused.
    r = run_in(m, "cd /w && python3 -m nosuch; python3 -m ../tool");
    // The semicolon lets the second command run after the first has failed, so both messages
    // appear and the status comes from the second.
    EXPECT_EQ(r.err,
              "python: unsupported by minimal shim: module nosuch\npython: unsupported by minimal shim: module ../tool\n");
    EXPECT_EQ(r.status, 2);
    // The package installer answers the same through python -m.
    r = run_in(m, "pip install numpy && pip list > /tmp/a && python3 -m pip list > /tmp/b && cmp /tmp/a /tmp/b && cat /tmp/b");
    // cmp prints nothing when the two lists are equal, and a difference would stop the chain
    // before cat. The single line of output therefore proves both the match and the content.
    EXPECT_EQ(r.out, "numpy 0.0.0\n");
    r = run_in(m, "python3 -m pip install nosuchpkg");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.err.empty());
}

TEST(PythonModules, DashMRunsModulesInTheirPackage) {
    // The package is imported first and the module's relative imports resolve against it.
    Machine m = fresh_machine();
    put_file(m, "/w/app/__init__.py", "print('init', __name__)\nVERSION = '1.2'\n");
    put_file(m, "/w/app/__main__.py",
             "print('main', __name__, __package__)\nfrom . import VERSION\nfrom .cli import run\nrun()\n");
    put_file(m, "/w/app/cli.py",
             "from .util.fmt import bold\nimport sys\n"
             "def run():\n    print(bold(__name__), sorted(k for k in sys.modules if k.startswith('app')))\n"
             "if __name__ == '__main__':\n    print('cli', __package__)\n    run()\n");
    put_file(m, "/w/app/util/__init__.py", "");
    put_file(m, "/w/app/util/fmt.py", "def bold(s):\n    return '*' + s + '*'\n");
    put_file(m, "/w/top.py", "print(repr(__package__))\n");
    // In the first run cli is imported and sees its name as app.cli. In the second it is the
    // program itself, filed as __main__, so app.cli is missing from the module list. A top-level
    // module has an empty __package__.
    Ran r = run_in(m, "cd /w && python3 -m app && python3 -m app.cli && python3 -m top");
    EXPECT_EQ(r.out,
              "init app\nmain __main__ app\n*app.cli* ['app', 'app.cli', 'app.util', 'app.util.fmt']\n"
              "init app\ncli app\n*__main__* ['app', 'app.util', 'app.util.fmt']\n"
              "''\n");
    EXPECT_EQ(r.err, "");
    // A failing package stops the run before the module starts.
    put_file(m, "/w/bad/__init__.py", "raise ValueError('broken package')\n");
    put_file(m, "/w/bad/__main__.py", "print('never')\n");
    r = run_in(m, "cd /w && python3 -m bad");
    EXPECT_EQ(r.out, "");
    // Just the end of the error text is compared, which leaves the traceback lines above it open.
    EXPECT_TRUE(r.err.ends_with("ValueError: broken package\n")) << r.err;
    EXPECT_EQ(r.status, 1);
}

TEST(PythonModules, ProgramAndInputFromStandardInput) {
    // With no arguments python takes its program from standard input; with -c the same input stays
    // available to input() and sys.stdin.
    expect_cases({
        {"echo 'import sys; print(sys.argv)' | python3 /dev/stdin x", "['/dev/stdin', 'x']\n"},
        {"echo 'print(5)' | uv run python", "5\n"},
        {"echo hey | uv run python -c 'print(input())'", "hey\n"},
        {"echo hey | uvx python -c 'import sys; print(sys.stdin.read().upper(), end=\"\")'", "HEY\n"},
        // Only the launcher's run takes the input; other uv commands leave it to the next reader.
        {"echo left | { uv pip install numpy > /dev/null 2>&1; cat; }", "left\n"},
    });
}

}  // namespace
}  // namespace tw::command_test
