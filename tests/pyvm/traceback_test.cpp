// Tracebacks of uncaught exceptions, compared with the host's python3 run with -c: every frame
// between the program and the raise is listed, also those of Python code run from within a
// builtin (constructors, comparisons and hashes called by containers, key functions,
// properties, __repr__/__str__).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "pyvm/host_python.h"
#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

struct HostEnding {
    std::string err;
    int status = 0;
};

// `python3 -c source` on the host: its standard error and status.
HostEnding run_host_c(const std::string& source) {
    const std::string stem = ::testing::TempDir() + "/traceback-" + std::to_string(::getpid());
    const std::string path = stem + ".py", err_path = stem + ".err";
    std::ofstream(path) << source;
    const std::string cmd = "python3 -c \"$(cat " + path + ")\" >/dev/null 2>" + err_path + " </dev/null";
    const int rc = std::system(cmd.c_str());
    HostEnding r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::ifstream in(err_path);
    r.err.assign(std::istreambuf_iterator<char>(in), {});
    std::remove(path.c_str());
    std::remove(err_path.c_str());
    return r;
}

TEST(Traceback, ListsTheFramesOfCodeRunFromBuiltins) {
    if (!host_python_available()) GTEST_SKIP() << "no host python3";
    const char* programs[] = {
        // a constructor, called from a function, and constructors nested in one another
        "class A:\n    def __init__(self, x):\n        self.x = 1 / x\ndef make():\n    return A(0)\nmake()\n",
        "def check(v):\n    if v < 0:\n        raise ValueError('negative')\nclass B:\n    def __init__(self, v):\n"
        "        check(v)\nclass A:\n    def __init__(self):\n        self.b = B(-1)\nA()\n",
        // comparisons and hashes called by dicts, sets and sorting
        "class K:\n    def __hash__(self):\n        return 1\n    def __eq__(self, o):\n        raise KeyError('eq')\n"
        "d = {K(): 1}\nd[K()]\n",
        "class K:\n    def __hash__(self):\n        raise TypeError('nohash')\n{K()}\n",
        "class K:\n    def __lt__(self, o):\n        return [][0]\nsorted([K(), K()])\n",
        // key functions, mapped functions, properties, repr and str
        "def key(v):\n    return v['x']\nsorted([1, 2], key=key)\n",
        "def f(v):\n    return 10 / (v - 1)\nlist(map(f, [2, 1]))\n",
        "class P:\n    @property\n    def v(self):\n        return self.missing\nprint(P().v)\n",
        "class R:\n    def __repr__(self):\n        raise RuntimeError('r')\nrepr([R()])\n",
        "class S:\n    def __str__(self):\n        return 1 + ''\nprint(S())\n",
        // a generator stepped by next()
        "def g():\n    yield 1\n    raise KeyError('g')\nit = g()\nnext(it)\nnext(it)\n",
        // an exception caught after leaving a constructor leaves nothing behind for the next one
        "class A:\n    def __init__(self):\n        raise ValueError('a')\ntry:\n    A()\nexcept ValueError:\n    pass\n"
        "x = {}['k']\n",
        "class A:\n    def __eq__(self, o):\n        raise ValueError('a')\nprint(hasattr(A(), 'x'), A() in [1])\n",
        // re-raised exceptions keep the frames they were raised in: a bare raise, `raise e`, a
        // handler that does not match, a finally block, with statements (whose __exit__ may
        // catch it inside) and a raise after a loop of caught ones
        "class A:\n    def __init__(self):\n        raise ValueError('a')\ndef g():\n    try:\n        A()\n"
        "    except ValueError:\n        raise\ng()\n",
        "class A:\n    def __init__(self):\n        raise ValueError('a')\ntry:\n    A()\nexcept ValueError as e:\n"
        "    err = e\nraise err\n",
        "def f():\n    raise KeyError('k')\ntry:\n    f()\nexcept ValueError:\n    pass\n",
        "def f():\n    raise KeyError('k')\ndef g():\n    try:\n        f()\n    finally:\n        x = 1\ng()\n",
        "import contextlib\ndef f():\n    raise KeyError('k')\nwith contextlib.suppress(ValueError):\n    f()\n",
        "import contextlib\n@contextlib.contextmanager\ndef cm():\n    yield\ndef f():\n    raise KeyError('k')\n"
        "with cm():\n    f()\n",
        "def f(i):\n    raise KeyError(i)\nfor i in range(3):\n    try:\n        f(i)\n    except KeyError:\n"
        "        if i == 2:\n            raise\n",
        "class CM:\n    def __enter__(self):\n        return self\n    def __exit__(self, *a):\n"
        "        return a[1].args[0] < 2\nfor i in range(3):\n    try:\n        with CM():\n"
        "            raise KeyError(i)\n        raise ValueError(i)\n    except (TypeError, ValueError, KeyError):\n"
        "        if i == 2:\n            raise\n",
        // an exception caught in the frame it was raised in or came out of (through a builtin),
        // raised again and caught again there, then raised to the top
        "def g():\n    try:\n        raise ValueError('a')\n    except ValueError as e:\n        pass\n"
        "    try:\n        raise KeyError('b')\n    except KeyError:\n        raise\ng()\n",
        "def f():\n    raise KeyError('k')\ndef g():\n    try:\n        try:\n            f()\n"
        "        except KeyError:\n            raise\n    except KeyError:\n        raise\ng()\n",
        "class It:\n    def __next__(self):\n        raise KeyError('n')\ndef g():\n    it = It()\n    try:\n"
        "        next(it)\n    except KeyError:\n        pass\n    try:\n        next(it)\n    except KeyError:\n"
        "        raise\ng()\n",
        "def f(d):\n    return d['gone']\ndef g():\n    try:\n        f({})\n    except KeyError:\n        pass\n"
        "    return f({1: 2})\ng()\n",
        // an __exit__ that catches an exception of its own and answers with a false or true
        // value that is no bool, for an exception from deep and from the with body's own frame
        "class CM:\n    def __init__(self, ret):\n        self.ret = ret\n    def __enter__(self):\n        return self\n"
        "    def __exit__(self, t, v, tb):\n        try:\n            raise OSError(1)\n        except OSError:\n"
        "            pass\n        return self.ret\ndef d(n):\n    if n == 0:\n        raise KeyError('deep')\n"
        "    d(n - 1)\ndef f1():\n    d(0)\ndef f2():\n    f1()\ndef f3():\n    f2()\ndef f4():\n    f3()\n"
        "with CM(1):\n    d(3)\nwith CM(1):\n    raise ValueError('v')\nwith CM([]):\n    f4()\n",
        "class CM:\n    def __enter__(self):\n        return self\n    def __exit__(self, *a):\n        return 0\n"
        "with CM():\n    raise ValueError('own')\n",
        // a frame is named by its def, whatever __name__ a decorator gave the function
        "import functools\ndef deco(fn):\n    @functools.wraps(fn)\n    def wrapper(*a):\n        return fn(*a)\n"
        "    return wrapper\n@deco\ndef target(x):\n    raise RuntimeError(x)\ndef h():\n    pass\n"
        "h.__name__ = 'renamed'\nh()\ntarget('boom')\n",
        "f = lambda: 1 / 0\nf.__name__ = 'named'\nf()\n",
    };
    for (const char* source : programs) {
        HostEnding host = run_host_c(source);
        ProgramRun run = run_program(source);
        EXPECT_EQ(run.err, host.err) << source << run.message;
        EXPECT_EQ(run.status, host.status) << source << run.message;
    }
}

// Standard input already there is read by Python code run from within a builtin; at its end
// the EOFError names those frames.
TEST(Traceback, InputIsReadInsideCodeRunFromBuiltins) {
    const char* source =
        "import sys\n"
        "class A:\n    def __init__(self):\n        self.v = input()\n"
        "class P:\n    @property\n    def v(self):\n        return input('p> ')\n"
        "class R:\n    def __repr__(self):\n        return sys.stdin.readline().strip()\n"
        "print(A().v, P().v, repr(R()))\n"
        "print(sorted(['x', 'y'], key=lambda k: input()))\n"
        "A()\n";
    ProgramRun r = run_program(source, 50'000'000, {"-c"}, "one\ntwo\nthree\nb\na\n");
    EXPECT_EQ(r.out, "p> one two three\n['y', 'x']\n");
    EXPECT_EQ(r.err,
              "Traceback (most recent call last):\n  File \"<string>\", line 14, in <module>\n"
              "  File \"<string>\", line 4, in __init__\nEOFError: EOF when reading a line\n");
    EXPECT_EQ(r.status, 1) << r.message;
}

}  // namespace
}  // namespace tw::py
