// A set of Python programs in the manner of the usual interpreter benchmark suites, each a few
// tenths of a second of host CPython work: recursion, loops, objects, dicts, strings, generators,
// comprehensions, exceptions, sorted with keys, a sieve over a bytearray, big integers, string
// building and walking JSON-like nested data. The engine benchmark runs every one beside the
// host's python3 and reports the ratio.
#pragma once

namespace {

// Pairs one complete Python program with a short label. Both members are pointers to string
// literals, which live for the whole run, so entries can be copied or held by pointer without
// owning anything. The programs import no module and read no input: each works from constants in
// its own text and ends with a single print of its totals, so the work is the same on every run
// and no computed value is left unused.
struct SuiteProgram {
    // Distinct for each entry of the table and written in lower case with underscores instead of
    // spaces, so it can serve as one word in a label. Keep a new entry's name different from the
    // existing ones, or two results could not be told apart.
    const char* name;
    const char* source;
};

// Sizes are tied to Python's own limits and to each other. In recursion, ack(2, 120) nests about
// 250 calls, under CPython's default limit of 1000. In sieve, the slice assignment needs a right
// side of exactly the slice's length: for i = 2, range(4, 2000001, 2) gives 999999 bytes. In
// bigints, f ends as 1499!, whose 4112 digits stay under CPython's default 4300-digit limit for
// str. In json_walk, make(5, 7, 0) yields 7^5 = 16807 leaves, and the final print indexes four
// levels of kids, so a smaller depth would raise KeyError.
constexpr SuiteProgram kSuite[] = {
    {"recursion", R"PY(
def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)
def ack(m, n):
    if m == 0:
        return n + 1
    if n == 0:
        return ack(m - 1, 1)
    return ack(m - 1, ack(m, n - 1))
def hanoi(n, a, b, c):
    if n == 0:
        return 0
    return hanoi(n - 1, a, c, b) + 1 + hanoi(n - 1, c, b, a)
print(fib(24), ack(2, 120), hanoi(16, 1, 2, 3))
)PY"},
    {"loops", R"PY(
total = 0
i = 0
while i < 300000:
    if i % 3 == 0:
        total += i
    elif i % 5 == 1:
        total -= 1
    i += 1
acc = 0
for a in range(300):
    for b in range(300):
        acc += a ^ b
print(total, acc)
)PY"},
    {"objects", R"PY(
class P:
    def __init__(self, x):
        self.x = x
    def m(self):
        return self.x + 1
class Point:
    __slots__ = ('x', 'y')
    def __init__(self, x, y):
        self.x = x
        self.y = y
    def norm1(self):
        return abs(self.x) + abs(self.y)
t = 0
for i in range(100000):
    t += P(i).m()
s = 0
for i in range(100000):
    s += Point(i, -i).norm1()
print(t, s)
)PY"},
    {"dicts", R"PY(
words = ['w%d' % (i % 5000) for i in range(100000)]
counts = {}
for w in words:
    counts[w] = counts.get(w, 0) + 1
inverted = {}
for k, v in counts.items():
    inverted.setdefault(v, []).append(k)
d = dict(zip(range(50000), range(50000, 100000)))
print(len(counts), len(inverted), sum(d.values()), max(counts, key=counts.get))
)PY"},
    {"strings", R"PY(
text = ' '.join('word%d' % (i % 1000) for i in range(50000))
parts = text.split()
up = [p.upper() for p in parts]
n = sum(1 for p in up if p.endswith('7'))
s = text.replace('word', 'w')
print(len(parts), n, len(s), s.count('w1'), text.find('word999'))
)PY"},
    {"generators", R"PY(
def gen(n):
    for i in range(n):
        yield i * 2
def pairs(it):
    prev = None
    for x in it:
        if prev is not None:
            yield prev + x
        prev = x
total = sum(pairs(gen(200000)))
print(total, all(x >= 0 for x in gen(100000)), any(x < 0 for x in gen(100000)))
)PY"},
    {"comprehensions", R"PY(
sq = [i * i for i in range(200000)]
ev = [x for x in sq if x % 2 == 0]
pairs = {i: i * 2 for i in range(100000)}
st = {i % 1000 for i in range(100000)}
en = [i + v for i, v in enumerate(sq)]
zp = [a - b for a, b in zip(sq, ev)]
print(len(ev), len(pairs), len(st), en[-1], zp[-1])
)PY"},
    {"small_comprehensions", R"PY(
rows = [(i, i % 3, [j for j in range(i) if j % 4 == i % 4], i % 5 == 0) for i in range(24)]
total = 0
for r in range(20000):
    by_id = {row[0]: row for row in rows if not row[3]}
    derived = {k: [by_id.get(d) for d in row[2]] for k, row in by_id.items()}
    keys = [(row[1] == 1, any(x[3] for x in derived[k] if x), len(derived[k]), k) for k, row in by_id.items()]
    keys.sort()
    total += keys[-1][3] + (7 in by_id) + len({k % 7 for k in by_id})
print(total)
)PY"},
    {"exceptions", R"PY(
class Oops(Exception):
    pass
def risky(i):
    if i % 3 == 0:
        raise Oops(i)
    return i
caught = 0
total = 0
for i in range(60000):
    try:
        total += risky(i)
    except Oops as e:
        caught += 1
    finally:
        total += 1
d = {}
for i in range(30000):
    try:
        d[i % 100] += 1
    except KeyError:
        d[i % 100] = 1
print(caught, total, len(d))
)PY"},
    {"sorted_keys", R"PY(
rows = [((i * 7919) % 10007, 'n%d' % (i % 97), i) for i in range(50000)]
a = sorted(rows, key=lambda r: r[0])
b = sorted(rows, key=lambda r: (r[1], -r[0]))
c = sorted(range(50000), key=lambda i: (i * 31) % 1000, reverse=True)
print(a[0], b[0], c[0], min(rows, key=lambda r: r[1])[2], max(r[0] for r in rows))
)PY"},
    {"sieve", R"PY(
n = 2000000
sieve = bytearray([1]) * (n + 1)
sieve[0] = sieve[1] = 0
i = 2
while i * i <= n:
    if sieve[i]:
        sieve[i * i::i] = bytes(len(range(i * i, n + 1, i)))
    i += 1
count = sum(sieve)
last = 0
for k, flag in enumerate(sieve):
    if flag:
        last = k
print(count, last)
)PY"},
    {"bigints", R"PY(
def pidigits(n):
    q, r, t, k, m, x = 1, 0, 1, 1, 3, 3
    out = []
    while len(out) < n:
        if 4 * q + r - t < m * t:
            out.append(m)
            q, r, m = 10 * q, 10 * (r - m * t), (10 * (3 * q + r)) // t - 10 * m
        else:
            q, r, t, k, m, x = q * k, (2 * q + r) * x, t * x, k + 1, (q * (7 * k + 2) + r * x) // (t * x), x + 2
    return out
f = 1
for i in range(1, 1500):
    f *= i
print(''.join(map(str, pidigits(600)))[-10:], len(str(f)), f % 1000003)
)PY"},
    {"string_building", R"PY(
out = []
for i in range(100000):
    out.append(f'{i}:{i * 2:05d};')
s = ''.join(out)
t = ''
for i in range(20000):
    t += chr(97 + i % 26)
lines = '\n'.join('%s=%d' % ('k' + str(i), i) for i in range(50000))
print(len(s), len(t), len(lines), s[-12:])
)PY"},
    {"json_walk", R"PY(
def make(depth, width, ident):
    if depth == 0:
        return {'id': ident, 'name': 'leaf%d' % ident, 'tags': ['a', 'b', 'c'], 'v': ident * 1.5}
    kids = [make(depth - 1, width, ident * width + w) for w in range(width)]
    return {'kids': kids, 'depth': depth, 'meta': {'ok': True}}
def walk(node):
    if isinstance(node, dict):
        return sum(walk(v) for v in node.values()) + 1
    if isinstance(node, list):
        return sum(walk(v) for v in node) + 1
    return 1
def leaves(node, acc):
    kids = node.get('kids')
    if kids is None:
        acc.append(node['name'])
    else:
        for k in kids:
            leaves(k, acc)
    return acc
tree = make(5, 7, 0)
names = leaves(tree, [])
print(walk(tree), len(names), names[-1], sum(n['v'] for n in tree['kids'][3]['kids'][2]['kids'][1]['kids'][0]['kids']))
)PY"},
};

}  // namespace
