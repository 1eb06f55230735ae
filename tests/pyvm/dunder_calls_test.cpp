// Python code run from native operations: instances called through their class's __call__ (a
// plain function, an inherited one, one that raises or recurses through another call), binary
// operators and comparisons answered by program classes (forward, reflected with a number on the
// left, in place, NotImplemented on both sides), with statements and sorts that compare through
// __lt__. The host's results, and the charges and collections of the general paths, recorded with
// no limit and with limits that stop the program inside those runs. Operators between two
// instances of one class, whose methods the loop runs itself: methods that decline, raise, nest
// deeper than the loop keeps, or recurse without end; an instance's with a number. Subscripts
// answered by a class's __getitem__, len() by its __len__ and `in` by its __contains__, which the
// loop runs the same way.
#include <gtest/gtest.h>

#include "kernel/machine.h"
#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

constexpr const char* kDunderCalls = R"PY(class F:
    def __init__(self, k):
        self.k = k
    def __call__(self, x):
        return x + self.k if x % 7 else [x, self.k]
class G(F):
    def __call__(self, x, y):
        if x == 13:
            raise ValueError('bad %d' % x)
        return F.__call__(self, x) if y else str(x) * 2
class V:
    def __init__(self, x):
        self.x = x
    def __add__(self, o):
        if isinstance(o, V):
            return V(self.x + o.x)
        if isinstance(o, int):
            return V(self.x + o)
        return NotImplemented
    def __radd__(self, o):
        return V(o * 10 + self.x)
    def __iadd__(self, o):
        self.x += 1
        return self
    def __lt__(self, o):
        return self.x < o.x
class W:
    def __add__(self, o):
        return NotImplemented
class C:
    def __init__(self):
        self.n = 0
    def __enter__(self):
        self.n += 1
        return self
    def __exit__(self, t, v, tb):
        return t is KeyError
class H:
    def __call__(self, n):
        return 0 if n == 0 else self(n - 1) + n
rec = H()
f, g, c = F(3), G(2), C()
a, b = V(1), V(2)
out = []
for i in range(150):
    out.append(f(i))
    try:
        out.append(g(i, i % 2))
    except ValueError as e:
        out.append(str(e))
    d = a + b
    e = 3 + a
    a += 1
    out.append((d.x, e.x, (a + i).x, a < b, b < a))
    with c as m:
        out.append(m.n)
        if i % 40 == 0:
            try:
                with c:
                    raise KeyError(i)
            except Exception:
                out.append('kept')
try:
    W() + W()
except TypeError as t:
    out.append(str(t))
try:
    a + 's'
except TypeError as t:
    out.append(str(t))
vs = sorted(V((i * 7919) % 211) for i in range(200))
print(len(out), out[-6:], rec(40), [v.x for v in vs[:5]], vs[-1].x)
)PY";

TEST(DunderCalls, MatchTheHost) { expect_matches_host(kDunderCalls); }

TEST(DunderCalls, KeepChargesAndCollections) {
    // With room, under memory limits that make it collect (the lower one stops it), and under CPU
    // limits that stop it inside the loop's calls.
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 55669, 456574, 0, 0},   {50'000'000, 440 << 10, 0, 56687, 293470, 1, 0},
        {50'000'000, 200 << 10, 137, 59358, 204714, 4, 4}, {20'011, 8 << 20, 137, 18217, 200018, 0, 0},
        {35'017, 8 << 20, 137, 33223, 315786, 0, 0},     {45'023, 8 << 20, 137, 43229, 414494, 0, 0},
        {51'029, 8 << 20, 137, 49235, 451694, 0, 0},
    };
    expect_recorded_charges(kDunderCalls,
                            "602 [152, 151, (152, 180, 300, False, True), 154, \"unsupported operand type(s) for +: 'W' and "
                            "'W'\", \"unsupported operand type(s) for +: 'V' and 'str'\"] 820 [0, 1, 2, 3, 4] 210\n",
                            kCases);
}

// The methods operators find stay the class's own as it changes: rebound, deleted and restored
// between operations, inherited by a subclass, and shadowed on the metaclass (which instances
// never consult).
constexpr const char* kRebound = R"PY(class M(type): pass
class V(metaclass=M):
    def __init__(self, x): self.x = x
    def __add__(self, o): return V(self.x + o.x)
    def __lt__(self, o): return self.x < o.x
class W(V): pass
class P: pass
out = []
a, b, w = V(1), V(2), W(3)
for i in range(12):
    out.append(((a + b).x, (a + w).x, (w + a).x, a < b, w < a))
    if i == 2: V.__add__ = lambda s, o: V(s.x - o.x)
    if i == 4: W.__lt__ = lambda s, o: True
    if i == 6: M.__add__ = lambda s, o: 0
    if i == 8:
        del V.__add__
        for x, y in ((a, b), (P(), P())):
            try:
                x + y
            except TypeError as e:
                out.append(str(e))
        V.__add__ = lambda s, o: V(s.x * o.x)
print(out)
)PY";

TEST(DunderCalls, FollowClassChanges) { expect_matches_host(kRebound); }

constexpr const char* kSameClassOperators = R"PY(class V:
    def __init__(self, x):
        self.x = x
    def __add__(self, o):
        return V(self.x + o.x)
    def __sub__(self, o):
        return NotImplemented if o.x == 3 else V(self.x - o.x)
    def __mul__(self, o):
        if o.x % 11 == 0:
            raise ValueError('mul %d' % o.x)
        return V(self.x * o.x)
    def __imul__(self, o):
        return NotImplemented
    def __lt__(self, o):
        return NotImplemented if o.x == 4 else self.x < o.x
    def __gt__(self, o):
        return self.x > o.x + 100
    def __eq__(self, o):
        return NotImplemented if self.x % 2 else self.x == o.x
    def __ne__(self, o):
        return NotImplemented if self.x % 2 else self.x != o.x
    def __le__(self, o):
        return (self + o).x
class N:
    def __init__(self, d):
        self.d = d
    def __add__(self, o):
        return N(o.d) if self.d == 0 else N(self.d - 1) + o
    def __lt__(self, o):
        return self.d < 0 or N(self.d - 1) < o
class R:
    def __add__(self, o):
        return self + o
out = []
for i in range(60):
    a, b = V(i), V(i % 7)
    try:
        r = (a - b).x
    except TypeError as e:
        r = str(e)
    try:
        m = a * b
        m *= V(2)
        r2 = m.x
    except ValueError as e:
        r2 = str(e)
    out.append(((a + b).x, r, r2, a < b, b < a, a == b, a != b, a <= b, a > b))
print(out[:9], out[-1])
print((N(9) + N(4)).d, N(8) < N(1))
try:
    R() + R()
except RecursionError:
    print('recursion')
)PY";

TEST(DunderCalls, SameClassOperatorsMatchTheHost) { expect_matches_host(kSameClassOperators); }

TEST(DunderCalls, SameClassOperatorsKeepCharges) {
    // With room, under a memory limit that makes it collect, and under CPU limits that stop it
    // inside the methods the loop runs.
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 20846, 228056, 0, 0}, {50'000'000, 160 << 10, 0, 21800, 163764, 1, 1},
        {50'000'000, 80 << 10, 0, 22393, 81902, 5, 5},
        {5'003, 8 << 20, 137, 3525, 65392, 0, 0},      {12'007, 8 << 20, 137, 10529, 134552, 0, 0},
        {16'009, 8 << 20, 137, 14531, 173532, 0, 0},   {19'013, 8 << 20, 137, 17535, 203020, 0, 0},
    };
    expect_recorded_charges(kSameClassOperators, R"([(0, 0, 'mul 0', False, False, True, False, 0, False), (2, 0, 2, False, False, False, True, 2, False), (4, 0, 8, False, False, True, False, 4, False), (6, "unsupported operand type(s) for -: 'V' and 'V'", 18, False, False, False, True, 6, False), (8, 0, 32, False, False, True, False, 8, False), (10, 0, 50, False, False, False, True, 10, False), (12, 0, 72, False, False, True, False, 12, False), (7, 7, 'mul 0', False, True, False, True, 7, False), (9, 7, 16, False, True, False, True, 9, False)] (62, "unsupported operand type(s) for -: 'V' and 'V'", 354, False, True, False, True, 62, False)
4 True
recursion
)", kCases);
}

// An instance's operator with a number on the right: a method that declines leaves the number's
// reflected method and then the error, one that raises leaves its exception to the caller.
constexpr const char* kNumberOperands = R"PY(class G:
    def __init__(self, x):
        self.x = x
    def __mul__(self, k):
        if k == 3:
            return NotImplemented
        if k == 5:
            raise ArithmeticError('five')
        return G(self.x * k)
    def __add__(self, o):
        return G(self.x + (o.x if isinstance(o, G) else o))
    def __truediv__(self, k):
        return self.x / k
out = []
g = G(2)
for i in range(40):
    try:
        out.append((g * (i % 7)).x)
    except TypeError as e:
        out.append(str(e))
    except ArithmeticError as e:
        out.append(str(e))
    out.append((g + i).x + (g + 0.5).x + (g + True).x)
    out.append(g / (i + 1.5))
print(out[:12], out[-3:])
)PY";

TEST(DunderCalls, NumberOperandsMatchTheHost) { expect_matches_host(kNumberOperands); }

TEST(DunderCalls, NumberOperandsKeepCharges) {
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 6966, 70622, 0, 0},
        {3'001, 8 << 20, 137, 2327, 31158, 0, 0},
        {7'003, 8 << 20, 137, 6329, 64806, 0, 0},
    };
    expect_recorded_charges(kNumberOperands, R"([0, 7.5, 1.3333333333333333, 2, 8.5, 0.8, 4, 9.5, 0.5714285714285714, "unsupported operand type(s) for *: 'G' and 'int'", 10.5, 0.4444444444444444] [8, 46.5, 0.04938271604938271]
)", kCases);
}

// Subscripts of instances whose class gives __getitem__, which the loop runs itself: a method that
// raises, one with a default (run as the general path runs it), nesting deeper than the loop keeps,
// recursion without end, and a method rebound on the class between reads.
constexpr const char* kSubscriptMethods = R"PY(class Cells:
    def __init__(self, n):
        self.cells = [[i, i + 1] for i in range(n)]
    def __getitem__(self, i):
        if i == 13:
            raise KeyError('cell %d' % i)
        return self.cells[i]
class Wide(Cells):
    def __getitem__(self, i, j=1):
        return self.cells[i][j]
class Nest:
    def __init__(self, d):
        self.inner = Nest(d - 1) if d else None
    def __getitem__(self, i):
        return i if self.inner is None else self.inner[i + 1]
class Loop:
    def __getitem__(self, i):
        return self[i]
c, w = Cells(20), Wide(20)
out = []
for i in range(20):
    try:
        out.append(c[i][1] + w[i] + len(c[i]))
    except KeyError as e:
        out.append(str(e))
    out.append(Nest(i % 9)[i])
    if i == 15:
        Cells.__getitem__ = lambda s, i: [i, -i]
print(out[:6], out[26], out[-4:], Cells(3)[2])
try:
    Loop()[0]
except RecursionError:
    print('recursion')
)PY";

TEST(DunderCalls, SubscriptMethodsMatchTheHost) { expect_matches_host(kSubscriptMethods); }

TEST(DunderCalls, SubscriptMethodsKeepCharges) {
    // With room, under a memory limit that makes it collect, and under CPU limits that stop it
    // inside the methods the loop runs.
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 7136, 97880, 0, 0}, {50'000'000, 60 << 10, 0, 7889, 61400, 4, 4},
        {2'003, 8 << 20, 137, 1087, 48480, 0, 0},     {4'001, 8 << 20, 137, 3085, 70104, 0, 0},
        {6'007, 8 << 20, 137, 5091, 85760, 0, 0},
    };
    expect_recorded_charges(kSubscriptMethods, R"([4, 0, 6, 2, 8, 4] 'cell 13' [3, 18, 3, 20] [2, -2]
recursion
)", kCases);
}

// len() of instances whose class's __len__ the loop runs itself: answers that are not a
// non-negative int that fits (a negative one, a float, a str, None, a huge int of either sign),
// a raise inside, a method replaced, deleted and restored between calls, len() nested inside
// __len__ deeper than the loop keeps, and a __len__ that allocates.
constexpr const char* kLengthMethods = R"PY(class S:
    def __init__(self, n):
        self.n = n
        self.items = [0] * (n % 5)
    def __len__(self):
        return self.n
class T:
    def __init__(self, child, k):
        self.child, self.k = child, k
    def __len__(self):
        return (len(self.child) if self.child is not None else 0) + self.k
class Bad:
    def __init__(self, v):
        self.v = v
    def __len__(self):
        v = self.v
        if v == 'raise':
            raise KeyError('inside')
        return v
class Many:
    def __len__(self):
        return len([i for i in range(40)])
def main():
    out = []
    s = S(3)
    chain = None
    for k in range(12):
        chain = T(chain, k)
    total = 0
    for i in range(300):
        s.n = i
        total += len(s) + len(chain)
        if i % 50 == 7:
            out.append((len(s), len(chain), len(Many())))
        if i == 150:
            S.__len__ = lambda self: self.n * 2
        if i == 200:
            def third(self):
                return len(self.items) + 1000
            S.__len__ = third
        if i == 250:
            del S.__len__
            try:
                len(s)
            except TypeError as e:
                out.append(str(e))
            S.__len__ = lambda self: 5
    out.append(total)
    for v in (-1, 2.5, 'x', 2**70, -2**70, 'raise', None, 7, 0):
        try:
            out.append(len(Bad(v)))
        except Exception as e:
            out.append((type(e).__name__, str(e)))
    b = Bad(4)
    acc = 0
    for i in range(200):
        b.v = i - 100 if i % 3 else 'raise'
        try:
            acc += len(b)
        except (KeyError, ValueError) as e:
            acc -= 1
    out.append(acc)
    print(out)
main()
)PY";

TEST(DunderCalls, LengthMethodsMatchTheHost) { expect_matches_host(kLengthMethods); }

TEST(DunderCalls, LengthMethodsKeepCharges) {
    // With room, under memory limits that make it collect (the lower one stops it), and under CPU
    // limits that stop it inside the methods the loop runs.
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 80010, 155873, 0, 0}, {50'000'000, 100 << 10, 0, 81409, 102377, 2, 2},
        {50'000'000, 60 << 10, 0, 82619, 61426, 23, 23}, {50'000'000, 56 << 10, 137, 64655, 57344, 46, 46},
        {20'003, 8 << 20, 137, 18301, 74306, 0, 0},      {40'001, 8 << 20, 137, 38299, 90266, 0, 0},
        {60'007, 8 << 20, 137, 58305, 100842, 0, 0},     {80'011, 8 << 20, 137, 78309, 152369, 0, 0},
    };
    expect_recorded_charges(kLengthMethods,
                            "[(7, 66, 40), (57, 66, 40), (107, 66, 40), (314, 66, 40), (1003, 66, 40), \"object of type "
                            "'S' has no len()\", (5, 66, 40), 99070, ('ValueError', '__len__() should return >= 0'), "
                            "('TypeError', \"'float' object cannot be interpreted as an integer\"), ('TypeError', \"'str' "
                            "object cannot be interpreted as an integer\"), ('OverflowError', \"cannot fit 'int' into an "
                            "index-sized integer\"), ('ValueError', '__len__() should return >= 0'), ('KeyError', "
                            "\"'inside'\"), ('TypeError', \"'NoneType' object cannot be interpreted as an integer\"), 7, "
                            "0, 3167]\n",
                            kCases);
}

// `in` and `not in` of instances whose class's __contains__ the loop runs itself: answers whose
// truth needs a method (a list, the instance itself through its __len__), an int, a raise
// inside, the method replaced and then deleted (the container searched by iteration), and a
// __contains__ that allocates.
constexpr const char* kContainsMethods = R"PY(class Odd:
    def __contains__(self, k):
        return k & 1 == 1
class Weird:
    def __init__(self, mode):
        self.mode = mode
        self.data = [1, 2, 3]
    def __iter__(self):
        return iter(self.data)
    def __contains__(self, k):
        m = self.mode
        if m == 'raise':
            raise KeyError(k)
        if m == 'int':
            return k
        if m == 'list':
            return [k] if k else []
        if m == 'self':
            return self
        return k in self.data
    def __len__(self):
        return len(self.data)
class Big:
    def __contains__(self, k):
        return len([i for i in range(30)]) > k
def main():
    o, w, big = Odd(), Weird('plain'), Big()
    t = 0
    out = []
    for i in range(300):
        if i in o:
            t += 1
        if i not in o:
            t += 2
        t += (i % 5) in w
        t += (i % 40) in big
        if i == 100:
            Odd.__contains__ = lambda self, k: k % 3 == 0
        if i == 200:
            del Odd.__contains__
            Odd.__iter__ = lambda self: iter(range(0, 50, 7))
    out.append(t)
    for mode in ('raise', 'int', 'list', 'self', 'plain'):
        w.mode = mode
        for k in (0, 2, 5):
            try:
                out.append((k in w, k not in w))
            except KeyError as e:
                out.append(('KeyError', str(e)))
    acc = 0
    w.mode = 'plain'
    for i in range(200):
        w.mode = 'raise' if i % 7 == 0 else 'plain'
        try:
            acc += i in w
        except KeyError:
            acc -= 1
    out.append(acc)
    print(out)
main()
)PY";

TEST(DunderCalls, ContainsMethodsMatchTheHost) { expect_matches_host(kContainsMethods); }

TEST(DunderCalls, ContainsMethodsKeepCharges) {
    // With room, under memory limits that make it collect more and more, and under CPU limits
    // that stop it inside the methods the loop runs.
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 177354, 567511, 3, 0},      {50'000'000, 100 << 10, 0, 191743, 102391, 33, 33},
        {50'000'000, 56 << 10, 0, 194471, 57343, 125, 125},  {50'000'000, 48 << 10, 0, 198289, 49151, 255, 255},
        {50'000'000, 44 << 10, 0, 206462, 45055, 535, 535},
        {40'003, 8 << 20, 137, 38402, 525423, 0, 0},          {80'001, 8 << 20, 137, 78400, 525423, 1, 0},
        {120'007, 8 << 20, 137, 118406, 565927, 2, 0},        {160'011, 8 << 20, 137, 158410, 567511, 3, 0},
    };
    expect_recorded_charges(kContainsMethods,
                            "[927, ('KeyError', '0'), ('KeyError', '2'), ('KeyError', '5'), (False, True), (True, False), "
                            "(True, False), (False, True), (True, False), (True, False), (True, False), (True, False), "
                            "(True, False), (False, True), (True, False), (False, True), -26]\n",
                            kCases);
}

// Instances whose __call__ keeps its locals in a scope of its own (a comprehension or a closure
// in it), which the loop runs itself as it runs a plain one: one that raises, takes a default,
// recurses through itself, is replaced mid-loop, and the stored library's attribute and item
// getters, with the errors they raise.
constexpr const char* kScopedCalls = R"PY(from operator import attrgetter, itemgetter
class Scaled:
    def __init__(self, k):
        self.k = k
    def __call__(self, x, twice=False):
        if x == 13:
            raise ValueError('bad %d' % x)
        vals = [x * self.k for _ in range(2 if twice else 1)]
        return sum(vals)
class Closing:
    def __call__(self, x):
        def inner():
            return x + 1
        return inner()
class Deep:
    def __call__(self, n):
        parts = [n for _ in range(1)]
        return 0 if n == 0 else parts[0] + self(n - 1)
class Swapped:
    def __call__(self, x):
        return [x][0]
class Pt:
    def __init__(self, x, y):
        self.x, self.y = x, y
def main():
    s, c, d, w = Scaled(3), Closing(), Deep(), Swapped()
    ax, axy, i1 = attrgetter('x'), attrgetter('x', 'y'), itemgetter(1)
    keep = []
    t = 0
    for i in range(400):
        p = Pt(i, -i)
        try:
            t += s(i % 20) + s(i, True)
        except ValueError as e:
            t += len(str(e))
        t += c(i) + d(i % 30) + w(i) + ax(p) + sum(axy(p)) + i1((i, 2 * i))
        if i == 200:
            Swapped.__call__ = lambda self, x: [2 * x][0]
        if i % 9 == 0:
            keep.append([p] * (i % 7))
    print(t, len(keep))
    for f, v in ((ax, 5), (i1, 5), (d, 'x')):
        try:
            f(v)
        except Exception as e:
            print(type(e).__name__)
main()
)PY";

TEST(DunderCalls, ScopedCallsMatchTheHost) { expect_matches_host(kScopedCalls); }

TEST(DunderCalls, ScopedCallsKeepCharges) {
    // With room, under memory limits that make it collect, and under CPU limits that stop it
    // inside the calls the loop runs.
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 607915, 825660, 23, 0},  {50'000'000, 830 << 10, 0, 608372, 825660, 46, 0},
        {20'011, 8 << 20, 137, 18624, 825660, 0, 0},      {60'017, 8 << 20, 137, 58630, 825660, 2, 0},
        {100'023, 8 << 20, 137, 98636, 825660, 3, 0},     {300'007, 8 << 20, 137, 298620, 825660, 11, 0},
    };
    expect_recorded_charges(kScopedCalls, "982880 45\nAttributeError\nTypeError\nTypeError\n", kCases);
}

}  // namespace
}  // namespace tw::py
