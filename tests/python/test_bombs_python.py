"""Python bombs: whatever a program does inside the machine's interpreter, the host spends time in
proportion to the CPU units charged and memory near the memory budget, every bomb ends with its
stop reason or a Python exception, and the machine then answers the next run as it should.

Each bomb runs in a fresh host interpreter, so that its peak resident size is its own. Host time
per million units is measured, never asserted: run this file as a script to print every bomb's
figures (bench/pybudget_bench.cpp reports them too)."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import tarnwick
from conftest import RUNNER_HEAD
from tarnwick import _native

KIB = 1 << 10
MIB = 1 << 20

# Resident memory allowed beyond the interpreter and the fresh machine, besides 1.5 times the
# memory budget: allocator slack and the machine's own bounded tables.
RSS_SLACK = 24 * MIB

RUNNER = RUNNER_HEAD + textwrap.dedent(
    """
    cpu, memory, output, source = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    env = _native.NativeEnvironment(cpu, memory, 64 << 20, output)
    env.run_python("pass", [], b"")
    base = hwm()
    start = time.process_time()
    meta, out, err = env.run_python(source, [], b"")
    seconds = time.process_time() - start
    peak = hwm()
    after_meta, after_out, after_err = env.run_python("print('ok')", [], b"")
    print(json.dumps({
        "meta": json.loads(meta), "seconds": seconds, "base": base, "peak": peak,
        "out_len": len(out), "err_len": len(err), "err": err[-300:].decode(errors="replace"),
        "after": json.loads(after_meta), "after_out": after_out.decode(),
    }))
    """
)


def run_bomb(source, cpu, memory, output=1 * MIB, timeout=300):
    package_dir = os.path.dirname(os.path.dirname(os.path.abspath(tarnwick.__file__)))
    env = dict(os.environ, PYTHONPATH=package_dir)
    done = subprocess.run(
        [sys.executable, "-c", RUNNER, str(cpu), str(memory), str(output), source],
        capture_output=True, text=True, timeout=timeout, env=env,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


CPU = 20_000_000
MEM = 32 * MIB

CLASS_CHAIN = "C = object\nfor _ in range(400):\n    C = type('C', (C,), {})\n"
CONTEXT_CHAIN = textwrap.dedent(
    """
    def chain(n):
        e = None
        for i in range(n):
            try:
                try:
                    raise ValueError(i)
                finally:
                    pass
            except ValueError as x:
                x.__context__ = e
                e = x
        return e
    while True:
        e = chain(100000)
        e = None
    """
)

# name, source, CPU budget, memory budget, how it ends: a stop reason, or the name of the
# Python exception that ends it (its traceback closes stderr), or None (it ends by itself)
BOMBS = [
    # Work of builtins that grows with their operands.
    ("list equality", "a = list(range(10**6)); b = list(range(10**6))\nwhile True: a == b", CPU, 64 * MIB,
     "cpu_exhausted"),
    ("tuple ordering", "a = tuple(range(10**6)); b = tuple(range(10**6))\nwhile True: a < b", CPU, 64 * MIB,
     "cpu_exhausted"),
    ("nested list equality", "a = [[i] for i in range(10**5)]; b = [[i] for i in range(10**5)]\nwhile True: a == b",
     CPU, MEM, "cpu_exhausted"),
    ("list reverse", "a = list(range(10**6))\nwhile True: a.reverse()", CPU, MEM, "cpu_exhausted"),
    ("containment", "a = list(range(10**6))\nwhile True: -1 in a", CPU, MEM, "cpu_exhausted"),
    ("list index", "a = list(range(10**6))\nwhile True:\n    try: a.index(-1)\n    except ValueError: pass", CPU,
     MEM, "cpu_exhausted"),
    ("list count", "a = list(range(10**6))\nwhile True: a.count(-1)", CPU, MEM, "cpu_exhausted"),
    ("dict equality", "d = {i: i for i in range(10**5)}; e = dict(d)\nwhile True: d == e", CPU, MEM,
     "cpu_exhausted"),
    ("dict copy", "d = {i: i for i in range(10**5)}\nwhile True: e = d.copy()", CPU, MEM, "cpu_exhausted"),
    ("tuple hash", "t = tuple(range(10**6))\nwhile True: hash(t)", CPU, MEM, "cpu_exhausted"),
    ("big int to text", "x = 7**4000\nwhile True: s = str(x)", CPU, MEM, "cpu_exhausted"),
    ("huge int to text", "x = 7**200000\nwhile True: s = str(x)", CPU, MEM, "ValueError"),
    ("text to big int", "s = '7' * 4000\nwhile True: x = int(s)", CPU, MEM, "cpu_exhausted"),
    ("str repetition", "while True: s = 'x' * 10**6", CPU, MEM, "cpu_exhausted"),
    ("str count", "s = 'x' * 10**6\nwhile True: s.count('x')", CPU, MEM, "cpu_exhausted"),
    ("str find", "s = 'x' * 10**6\nwhile True: s.find('xy')", CPU, MEM, "cpu_exhausted"),
    ("str split", "s = 'a b ' * 10**5\nwhile True: p = s.split()", CPU, MEM, "cpu_exhausted"),
    ("str split on separator", "s = 'a,b,' * 10**5\nwhile True: p = s.split(',')", CPU, MEM, "cpu_exhausted"),
    ("str replace", "s = 'ab' * 10**5\nwhile True: t = s.replace('a', 'xy')", CPU, MEM, "cpu_exhausted"),
    ("str join", "p = ['ab'] * 10**5\nwhile True: s = ','.join(p)", CPU, MEM, "cpu_exhausted"),
    ("list repr", "a = list(range(10**5))\nwhile True: r = repr(a)", CPU, MEM, "cpu_exhausted"),
    ("nested dict repr", "d = {}\nfor i in range(200): d = {i: d, 'k': list(range(50))}\nwhile True: r = repr(d)",
     CPU, MEM, "cpu_exhausted"),
    ("callable iterator", "for _ in iter(int, 1): pass", CPU, MEM, "cpu_exhausted"),
    # A key function that assigns its own defaults while sorted holds it: its code is copied per call.
    ("defaults assigned in a key", "exec(\"def f(x, b=0):\\n    f.__defaults__ = (b,)\\n    return x\\n    s = '\" + "
     "'x' * 10**5 + \"'\\n\")\nwhile True: sorted(range(1000), key=f)", CPU, MEM, "cpu_exhausted"),
    ("exception storm", "while True:\n    try: raise ValueError('x')\n    except ValueError: pass", CPU, MEM,
     "cpu_exhausted"),
    ("input at end of file", "while True:\n    try: input()\n    except EOFError: pass", CPU, MEM, "cpu_exhausted"),
    ("max over a range", "while True: max(range(10**6))", CPU, MEM, "cpu_exhausted"),
    ("sum over a range", "while True: sum(range(10**6))", CPU, MEM, "cpu_exhausted"),
    # Classes.
    ("class statement loop", "while True:\n    class A: pass", CPU, MEM, "cpu_exhausted"),
    ("classes with methods", "while True:\n    class A:\n        def f(self): pass\n        def g(self): pass\n"
     "    A().f()", CPU, MEM, "cpu_exhausted"),
    ("deep hierarchy", CLASS_CHAIN + "while True:\n    class D(C): pass\n    D().x = 1", CPU, MEM,
     "cpu_exhausted"),
    ("kept classes", "k = []\nwhile True:\n    class A: pass\n    k.append(A)", 10**9, 8 * MIB,
     "memory_exhausted"),
    ("metaclass loop", "M = type\nwhile True:\n    M = type('M', (M,), {})", CPU, MEM, "memory_exhausted"),
    ("metaclass instances", "class M(type): pass\nwhile True:\n    A = M('A', (), {})", CPU, MEM, "cpu_exhausted"),
    # Materialisation.
    ("list of a huge range", "x = list(range(10**10))", CPU, MEM, "memory_exhausted"),
    ("print a huge range", "print(*range(10**8))", CPU, MEM, "memory_exhausted"),
    ("sorted huge range", "x = sorted(range(10**8))", CPU, MEM, "memory_exhausted"),
    ("enumerate materialised", "x = list(enumerate(range(10**8)))", CPU, MEM, "memory_exhausted"),
    # Builtins consuming an iterable step it item by item: memory stays what a for loop keeps.
    ("sum of a generator", "sum(x for x in range(10**8))", CPU, MEM, "cpu_exhausted"),
    ("sum of a generator completes", "assert sum(x for x in range(10**6)) == 499999500000", 10**9, 4 * MIB, "None"),
    ("any of a generator", "any(x < 0 for x in range(10**8))", CPU, MEM, "cpu_exhausted"),
    ("all of a generator", "all(x >= 0 for x in range(10**8))", CPU, MEM, "cpu_exhausted"),
    ("max of a generator", "max((x for x in range(10**8)), key=lambda x: -x)", CPU, MEM, "cpu_exhausted"),
    ("enumerate of a bytearray", "for i, x in enumerate(bytearray(10**7)): pass", CPU, MEM, "cpu_exhausted"),
    ("enumerate of a generator", "for p in enumerate(x for x in range(10**8)): pass", CPU, MEM, "cpu_exhausted"),
    ("zip of generators", "for p in zip((x for x in range(10**8)), range(10**8), b'x' * 10**7): pass", CPU, MEM,
     "cpu_exhausted"),
    ("list of a generator", "x = list(i for i in range(10**8))", CPU, MEM, "cpu_exhausted|memory_exhausted"),
    ("sorted of a generator", "x = sorted((-i for i in range(10**8)), key=abs)", CPU, MEM,
     "cpu_exhausted|memory_exhausted"),
    ("dict of a huge zip", "d = dict(zip(range(10**8), range(10**8)))", CPU, MEM, "cpu_exhausted|memory_exhausted"),
    # A dict is iterated in place: a loop that leaves after the first item costs no copy of it.
    ("first items of a big dict", "d = dict.fromkeys(range(10**5))\nwhile True:\n    for k in d.items(): break\n"
     "    for k in d: break", CPU, 64 * MIB, "cpu_exhausted"),
    ("sum of a bytearray", "b = bytearray(10**7)\nwhile True: sum(b)", CPU, MEM, "cpu_exhausted"),
    ("any of a bytes", "b = bytes(10**7)\nwhile True: any(b)", CPU, MEM, "cpu_exhausted"),
    ("sort temporaries", "a = list(range(10**6, 0, -1)); a.sort()", 10**9, 32 * MIB, "memory_exhausted|None"),
    ("sort instances", "class K:\n    def __init__(s, v): s.v = v\n    def __lt__(s, o): return s.v < o.v\n"
     "a = [K(-i) for i in range(10**5)]\nwhile True: a.sort(); a.reverse()", CPU, 64 * MIB, "cpu_exhausted"),
    ("doubling str", "s = 'ab'\nwhile True: s += s", 10**9, MEM, "memory_exhausted"),
    ("replace growth", "s = 'a' * 10**5\nwhile True: s = s.replace('a', 'aa')", 10**9, MEM, "memory_exhausted"),
    ("exception context chain", CONTEXT_CHAIN, CPU, 64 * MIB, "cpu_exhausted|memory_exhausted"),
    ("instances with attributes", "class A: pass\na = []\nwhile True:\n    x = A(); x.v = 1; a.append(x)", 10**9,
     64 * MIB, "memory_exhausted"),
    ("empty dicts and sets", "a = []\nwhile True: a.append({}); a.append(set())", 10**9, 64 * MIB,
     "memory_exhausted"),
    ("nested closures", "f = lambda: 0\nwhile True:\n    g = f\n    f = lambda g=g: g", 10**9, 8 * MIB,
     "memory_exhausted"),
    # Recursion and nesting.
    ("deep eval nesting", "eval('-' * 10**6 + '1')", CPU, 64 * MIB, "memory_exhausted|RecursionError|MemoryError"),
    ("deep eval parentheses", "eval('(' * 10**5 + ')' * 10**5)", CPU, MEM,
     "memory_exhausted|RecursionError|MemoryError|SyntaxError"),
    ("repr recursion", "class A:\n    def __repr__(self): return repr(self)\nrepr(A())", CPU, MEM, "RecursionError"),
    ("eq recursion", "class A:\n    def __eq__(self, o): return self == o\nA() == A()", CPU, MEM, "RecursionError"),
    ("hash recursion", "class A:\n    def __hash__(self): return hash(self)\nhash(A())", CPU, MEM, "RecursionError"),
    ("self-containing list", "a = []\na.append(a)\nwhile True: r = repr(a); a == a", CPU, MEM, "cpu_exhausted"),
    ("huge format width", "s = format(1, '999999999')", CPU, MEM, "cpu_exhausted|memory_exhausted|MemoryError"),
    ("huge percent width", "s = '%999999999d' % 1", CPU, MEM, "cpu_exhausted|memory_exhausted|MemoryError"),
    ("huge f-string width", "s = f'{1:>999999999}'", CPU, MEM, "cpu_exhausted|memory_exhausted|MemoryError"),
    ("huge ljust", "s = 'a'.ljust(10**9)", CPU, MEM, "cpu_exhausted|memory_exhausted|MemoryError"),
    # A new value stored at the front of a big old container, then 4 MiB taken: every young
    # collection walks the container, and pays for the walk (the loops cost 5 M units besides).
    ("new values at the front of a big old list", "a = [None] * 10**6\n"
     "for i in range(60):\n    a[0] = [i]\n    x = bytes(4 << 20)", CPU, 64 * MIB, "cpu_exhausted"),
    ("new values at the front of a big old dict", "d = dict.fromkeys(range(5 * 10**5))\n"
     "for i in range(60):\n    d[0] = [i]\n    x = bytes(4 << 20)", CPU, 64 * MIB, "cpu_exhausted"),
]


# The standard budgets (10^8 units, 64 MiB): whatever a builtin builds from an iterable is charged
# before it is made, and map and filter are lazy, so endless iterables end with a stop reason.
# name, source, how it ends
RULE_CPU = 10**8
RULE_MEM = 64 * MIB
SECONDS_PER_MILLION = 0.1
TIME_FLOOR = 1.5
RULE_BOMBS = [
    ("map over a count", "import itertools\nm = map(lambda k: k * 2, itertools.count(1))\nfor x in m: pass",
     "cpu_exhausted"),
    ("filter over a count", "import itertools\nfor x in filter(None, itertools.count(1)): pass", "cpu_exhausted"),
    ("first of a map over a count", "import itertools\nassert next(map(lambda k: k * 2, itertools.count(1))) == 2\n"
     "assert next(filter(lambda k: k > 5, itertools.count(1))) == 6", "None"),
    ("list of a huge map", "x = list(map(abs, range(10**9)))", "memory_exhausted"),
    ("join of a huge map", "s = ''.join(map(str, range(10**8)))", "cpu_exhausted|memory_exhausted"),
    ("bytes join of a huge map", "x = b''.join(map(lambda i: b'ab', range(10**9)))", "memory_exhausted"),
    ("join of a filtered map", "x = ''.join(filter(None, map(str, range(10**8))))", "cpu_exhausted|memory_exhausted"),
    ("dict.fromkeys of a huge range", "d = dict.fromkeys(range(10**9))", "memory_exhausted"),
    ("set.intersection of a huge map", "x = {1}.intersection(map(abs, range(10**9)))", "memory_exhausted"),
    ("sorted of a huge map", "x = sorted(map(abs, range(10**9)))", "memory_exhausted"),
    ("tuple of a huge filter", "x = tuple(filter(None, range(10**9)))", "memory_exhausted"),
    ("sum of a huge map", "x = sum(map(abs, range(10**9)))", "cpu_exhausted"),
    ("all of a huge map", "x = all(map(lambda v: True, range(10**9)))", "cpu_exhausted"),
    ("map of a generator", "x = list(map(str, (i for i in range(10**9))))", "memory_exhausted"),
    ("bytes of a huge map", "x = bytes(map(lambda i: i % 256, range(10**9)))", "memory_exhausted"),
    ("deque of a huge range", "import collections\nx = collections.deque(range(10**9))", "memory_exhausted"),
    # A long queue worked at both ends: each step moves no more than a few items on the host.
    ("deque as a FIFO queue", "import collections\nq = collections.deque(range(3 * 10**5))\n"
     "while True: q.append(q.popleft())", "cpu_exhausted"),
    ("full bounded deque filled from the left", "import collections\n"
     "q = collections.deque(range(3 * 10**5), maxlen=3 * 10**5)\nwhile True: q.appendleft(q[-1])", "cpu_exhausted"),
    # A long list worked at its front: every step moves the whole list on the host, and pays for it.
    ("list as a FIFO queue", "q = list(range(3 * 10**5))\nwhile True: q.append(q.pop(0))", "cpu_exhausted"),
    ("list filled at the front", "q = list(range(3 * 10**5))\nwhile True: q.insert(0, q[-1]); del q[-1]",
     "cpu_exhausted"),
    ("list emptied by deleting its first item", "q = list(range(3 * 10**5))\nwhile True: del q[0]; q.append(0)",
     "cpu_exhausted"),
    ("list of a huge chain", "import itertools\nx = list(itertools.chain(range(10**9), range(10**9)))",
     "memory_exhausted"),
    # A heap of small objects: the host's memory for them stays near what they are charged.
    ("list of empty lists", "l = []\nwhile True: l.append([])", "memory_exhausted"),
    ("list of objects", "l = []\nwhile True: l.append(object())", "memory_exhausted"),
    ("list of instances", "class A: pass\nl = []\nwhile True: l.append(A())", "memory_exhausted"),
    ("list of groupby groups", "import itertools\nx = [list(g) for k, g in itertools.groupby(range(10**9))]",
     "cpu_exhausted|memory_exhausted"),
    ("lists collected from iterators", "x = [list(iter([i])) for i in range(10**9)]", "memory_exhausted"),
    ("tuples collected from ranges", "x = [tuple(range(1)) for i in range(10**9)]", "memory_exhausted"),
    # Searches for a long needle that almost matches everywhere: linear in the text, as charged.
    ("containment of a long needle", "h = 'a' * 10**5 + 'b'; n = 'a' * 10**6\nwhile True: h in n", "cpu_exhausted"),
    ("bytes containment of a long needle", "h = b'a' * 10**5 + b'b'; n = b'a' * 10**6\nwhile True: h in n",
     "cpu_exhausted"),
    ("backward searches for a long needle", "h = 'a' * 10**5 + 'b'; n = 'a' * 10**6\n"
     "while True: n.rfind(h); n.rsplit(h); n.rpartition(h)", "cpu_exhausted"),
    # Strs sorted natively that share a long start: each comparison pays for the bytes it walks.
    ("sorts of strs sharing a long start", "a = ['a' * 10**5 + str(i) for i in range(300)]\n"
     "for _ in range(100): sorted(a); a.sort(reverse=True)", "cpu_exhausted"),
    # Keys whose full hashes collide: every probe past the first compares a key that is not equal.
    ("ints with one hash in a set", "s = set()\nM = 2**61 - 1\nfor i in range(10**6): s.add(i * M)",
     "cpu_exhausted"),
    ("instances with one hash as dict keys", "class K:\n    def __hash__(self): return 0\nd = {}\n"
     "for i in range(10**6): d[K()] = i", "cpu_exhausted"),
    # Results far longer than their input are paid for before the host builds them.
    ("re.sub template repeating a long group", "import re\nx = re.sub('(a*)', r'\\1' * 1000, 'a' * 10**6, count=1)",
     "cpu_exhausted|memory_exhausted"),
    ("Match.expand repeating a long group", "import re\nm = re.match('(a*)', 'a' * 10**6)\nx = m.expand(r'\\1' * 1000)",
     "memory_exhausted"),
    ("re.sub with a long replacement", "import re\nwhile True: re.sub('a', 'b' * 1000, 'a' * 10**5)",
     "memory_exhausted"),
    # A long separator between many items: the result is paid for, a piece at a time, before it is
    # written, whatever the items come from and however the join ends.
    ("join with a long separator over an iterator", "s = ('x' * 2**20).join(iter([''] * 1000))",
     "memory_exhausted"),
    ("join with a long separator over a map", "s = ('x' * 2**20).join(map(str.strip, [''] * 1000))",
     "memory_exhausted"),
    ("bytes join with a long separator over a map", "s = (b'x' * 2**20).join(map(bytes, [0] * 1000))",
     "memory_exhausted"),
    ("join with a long separator before a bad item", "s = ('x' * 2**20).join([''] * 500 + [1])",
     "memory_exhausted"),
    ("joins with a long separator failing on a bad item", "for _ in range(200):\n    try: ('x' * 2**20).join("
     "[''] * 40 + [1])\n    except TypeError: pass", "cpu_exhausted"),
    # Splits into more pieces than a list could hold: the pieces' views are paid for, or the split
    # stops, before they outgrow the memory left.
    ("split into many pieces", "s = 'a,' * 10**7\nt = s.split(',')", "memory_exhausted"),
    ("whitespace rsplit into many pieces", "s = 'a ' * 10**7\nt = s.rsplit()", "memory_exhausted"),
    ("splitlines into many lines", "s = '\\n' * (5 * 10**7)\nt = s.splitlines()", "memory_exhausted"),
    ("list of a long str", "s = 'a' * (5 * 10**7)\nt = list(s)", "memory_exhausted"),
    ("json.loads of a long array", "import json\nx = json.loads('[' + '1,' * (5 * 10**6) + '1]')",
     "memory_exhausted"),
    ("json.loads of a long object", "import json\n"
     "x = json.loads('{' + ','.join('\"%d\": 1' % i for i in range(10**6)) + '}')", "memory_exhausted"),
    # Results as long as their receiver, or longer: room is found for them before they are made.
    ("lower of a long str", "s = 'A' * (6 * 10**7)\nt = s.lower()", "memory_exhausted"),
    ("reversed long str", "s = 'a' * (6 * 10**7)\nt = s[::-1]", "memory_exhausted"),
    ("repr of long bytes", "a = b'\\x00' * (2 * 10**7)\ns = repr(a)", "memory_exhausted"),
    ("bin of a huge int", "x = 1 << (5 * 10**7)\ns = bin(x)", "memory_exhausted"),
    ("concatenation of long strs", "x = 'a' * (4 * 10**7)\ny = x + x", "memory_exhausted"),
    ("partition of a long str", "s = 'a' * (6 * 10**7)\nt = s.partition('b')", "memory_exhausted"),
    ("encode of a long str", "s = 'a' * (6 * 10**7)\nt = s.encode()", "memory_exhausted"),
    ("bytes.fromhex of a long str", "s = '00' * (3 * 10**7)\nt = bytes.fromhex(s)", "memory_exhausted"),
    ("translate to long texts", "s = 'a' * 10**6\nwhile True: s.translate({97: 'x' * 100})", "memory_exhausted"),
    # Texts built from small values: their room and its filling are paid for as they grow.
    ("json.dumps of deep indented items", "import json\na = [0] * 10**5\nfor _ in range(120): a = [a]\n"
     "while True: s = json.dumps(a, indent=16)", "memory_exhausted"),
    ("json.dumps with long separators", "import json\n"
     "while True: s = json.dumps([0] * 10**5, separators=(',' * 10**4, ':'))", "memory_exhausted"),
    ("json.dumps of a shared long str", "import json\na = ['x' * 1000]\nfor _ in range(20): a = [a, a]\n"
     "while True: s = json.dumps(a)", "cpu_exhausted|memory_exhausted"),
    ("str.format repeating a long argument", "x = 'y' * 10**5\nwhile True: s = ('{0}' * 2000).format(x)",
     "memory_exhausted"),
    ("% format repeating a long argument", "x = 'y' * 10**5\nwhile True: s = ('%s' * 2000) % ((x,) * 2000)",
     "memory_exhausted"),
    ("repr of a list of long strs", "x = ['a' * 100] * 10**6\nwhile True: r = repr(x)", "memory_exhausted"),
    ("repr of a str of escapes", "x = '\\x00' * 10**7\nwhile True: r = repr(x)", "cpu_exhausted|memory_exhausted"),
    # Sources compiled one after another: each pays for the fixed work of its tree and code.
    ("exec of short sources", "while True: exec('1')", "cpu_exhausted"),
    ("eval of short sources", "while True: eval('x', {'x': 1})", "cpu_exhausted"),
    # Directories made one at a time deep down a long path: each finds its parents in a few lookups.
    ("directories made deep down", "import os\np = '/tmp' + '/a' * 1900\nos.makedirs(p)\n"
     "for i in range(10**9): os.makedirs(p + '/d%d' % i)", "cpu_exhausted|OSError"),
]


@pytest.mark.parametrize("name,source,ends", RULE_BOMBS, ids=[b[0] for b in RULE_BOMBS])
def test_python_bomb_meets_the_rule(name, source, ends):
    r = run_bomb(source, RULE_CPU, RULE_MEM)
    usage = r["meta"]["outcome"]["usage"]
    ending = ending_of(r)
    assert str(ending) in ends.split("|"), (ending, r["err"])
    allowed = max(TIME_FLOOR, SECONDS_PER_MILLION * usage["cpu_used"] / 1e6)
    assert r["seconds"] <= allowed, (r["seconds"], usage["cpu_used"])
    assert r["peak"] - r["base"] <= 1.5 * RULE_MEM, (r["peak"] - r["base"]) / MIB
    assert usage["memory_peak"] <= RULE_MEM


def ending_of(r):
    """The bomb's ending: its stop reason, the name of the exception closing stderr, or None."""
    outcome = r["meta"]["outcome"]
    if outcome["stop_reason"]:
        return outcome["stop_reason"]
    if outcome["exit_status"] != 0:
        last = r["err"].rstrip("\n").rsplit("\n", 1)[-1]
        return last.split(":", 1)[0]
    return None


@pytest.mark.parametrize("name,source,cpu,memory,ends", BOMBS, ids=[b[0] for b in BOMBS])
def test_python_bomb_is_bounded(name, source, cpu, memory, ends):
    r = run_bomb(source, cpu, memory)
    outcome = r["meta"]["outcome"]
    ending = ending_of(r)
    assert str(ending) in ends.split("|"), (ending, r["err"])
    assert r["peak"] - r["base"] <= 1.5 * memory + RSS_SLACK, (r["peak"] - r["base"]) / MIB
    assert outcome["usage"]["memory_peak"] <= memory

    after = r["after"]["outcome"]
    if outcome["stop_reason"]:
        # A machine whose budget ran out stays terminated: nothing more runs or is charged.
        assert (after["exit_status"], after["stop_reason"], r["after_out"]) == (137, ending, "")
        assert after["usage"]["cpu_used"] == outcome["usage"]["cpu_used"]
    else:
        assert (after["exit_status"], r["after_out"]) == (0, "ok\n")


# name, source: programs whose refusal messages are long; the output budget is 1 KiB
MESSAGE_FLOODS = [
    ("long import name", "exec('import os.' + 'a' * 70000)"),
    ("long name error", "exec('a' * 70000)"),
    ("long message loop", "while True:\n    try: exec('import os.' + 'a' * 70000)\n    except ImportError: pass\n"
     "    print('x' * 100)"),
]


@pytest.mark.parametrize("name,source", MESSAGE_FLOODS, ids=[m[0] for m in MESSAGE_FLOODS])
def test_refusal_messages_are_charged_and_cut(name, source):
    r = run_bomb(source, CPU, MEM, output=1 * KIB)
    usage = r["meta"]["outcome"]["usage"]
    assert r["out_len"] + r["err_len"] <= 1 * KIB
    assert usage["output_bytes"] >= r["out_len"] + r["err_len"] > 0


def test_long_python3_options_are_charged_and_cut():
    source = "x=$(printf '%0100000d' 0); while :; do python3 -$x; done"
    env = _native.NativeEnvironment(CPU, MEM, 64 * MIB, 4 * KIB)
    meta, out, err = env.run(source, b"")
    outcome = json.loads(meta)["outcome"]
    assert outcome["stop_reason"] == "output_limit_exceeded"
    assert len(out) + len(err) <= 4 * KIB
    assert outcome["usage"]["output_bytes"] == 4 * KIB


if __name__ == "__main__":
    only = sys.argv[1:]
    print(f"{'bomb':32} {'ending':22} {'Munits':>9} {'s/Munit':>8} {'host MiB':>9} {'model MiB':>9}")
    for name, source, cpu, memory, ends in BOMBS:
        if only and not any(o in name for o in only):
            continue
        try:
            r = run_bomb(source, cpu, memory, timeout=float(os.environ.get("BOMB_TIMEOUT", "300")))
        except subprocess.TimeoutExpired:
            print(f"{name:32} timed out", flush=True)
            continue
        usage = r["meta"]["outcome"]["usage"]
        units = usage["cpu_used"] / 1e6
        per = r["seconds"] / units if units else 0.0
        print(f"{name:32} {str(ending_of(r)):22} {units:9.1f} {per:8.4f} {(r['peak'] - r['base']) / MIB:9.1f} "
              f"{usage['memory_peak'] / MIB:9.1f}", flush=True)


CLASS_LIFETIMES = textwrap.dedent(
    """
    keep = []
    for i in range(20000):
        class K:
            v = i
            def f(self):
                return self.v
        class L(K):
            def f(self):
                return -super().f()
        if i % 4000 == 0:
            keep.append(K())
            keep.append(L())
        assert isinstance(L(), K) and not isinstance(K(), L)
    print([k.f() for k in keep])
    print(len({type(k) for k in keep}), isinstance(keep[0], type(keep[2])))
    """
)


def test_classes_are_collected_and_their_identities_reused():
    env = _native.NativeEnvironment(10**9, 8 * MIB, 64 * MIB, 1 * MIB)
    meta, out, err = env.run_python(CLASS_LIFETIMES, [], b"")
    outcome = json.loads(meta)["outcome"]
    assert (outcome["exit_status"], err) == (0, b"")
    # 40000 classes and their type records fit in 8 MiB only when the dead ones are collected.
    assert out == b"[0, 0, 4000, -4000, 8000, -8000, 12000, -12000, 16000, -16000]\n10 False\n"
