// The Python programs the interpreter benchmarks share: recursion, a for loop, method calls,
// dict and list building, object-keyed dicts and sets, string concatenation.
#pragma once

namespace {

constexpr const char* kFib = R"PY(
def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)
print(fib(27))
)PY";

constexpr const char* kLoop = R"PY(
total = 0
for i in range(1000000):
    total += i
print(total)
)PY";

constexpr const char* kMethods = R"PY(
class Task:
    def __init__(self, ident, prio):
        self.ident = ident
        self.prio = prio
        self.count = 0
    def run(self, x):
        self.count += 1
        return self.prio + x
    def packet(self):
        return self.ident * 2
class Scheduler:
    def __init__(self):
        self.tasks = [Task(i, i % 7) for i in range(10)]
        self.total = 0
    def step(self, k):
        for t in self.tasks:
            self.total += t.run(k) + t.packet()
s = Scheduler()
for k in range(20000):
    s.step(k)
print(s.total)
)PY";

constexpr const char* kBuild = R"PY(
d = {}
lst = []
for i in range(200000):
    d[i] = i * 2
    lst.append(i)
total = 0
for k in d:
    total += d[k]
print(len(d), len(lst), total)
)PY";

// Dicts and sets keyed by instances of a class with __hash__ and __eq__ (subscripts, membership
// and the get, setdefault, pop, add and discard methods), and a memo table keyed by tuples
// holding them.
constexpr const char* kObjectKeys = R"PY(
class Node:
    __slots__ = ("i",)
    def __init__(self, i):
        self.i = i
    def __hash__(self):
        return self.i
    def __eq__(self, other):
        return self.i == other.i
nodes = [Node(i) for i in range(500)]
d = {}
s = set()
hits = 0
for r in range(40):
    for n in nodes:
        d[n] = r
        s.add(n)
    for n in nodes:
        if n in s:
            hits += d.get(n)
for r in range(10):
    for n in nodes:
        hits += d.pop(n) + d.setdefault(n, r)
        s.discard(n)
    for n in nodes:
        s.add(n)
memo = {}
def walk(a, b):
    key = (nodes[a], b)
    if key in memo:
        return memo[key]
    r = 1 if a == 0 or b == 0 else (walk(a - 1, b) + walk(a, b - 1)) % 1000003
    memo[key] = r
    return r
print(hits, len(d), len(s), walk(120, 120))
)PY";

constexpr const char* kConcat = R"PY(
s = ""
for i in range(20000):
    s += "ab"
parts = []
for i in range(100000):
    parts.append(str(i))
print(len(s), len(",".join(parts)))
)PY";

}  // namespace
