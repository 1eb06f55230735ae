// Reads of records: getattr and hasattr of classes and instances answered from what a load of the
// same name from the same type left, a named tuple's field getter answered from its last call,
// and a data class's initialiser keeping its fields' symbols. The results are the host's
// python3's, through the changes that must make them look again (a class attribute rebound, an
// instance in another shape, a getter's default or a builtin rebound, a subclass's own
// __getitem__, a default factory that makes another data class); and a loop charges each of its
// turns alike, the first, which runs the general lookup, and the later ones, which take its answer.
#include <gtest/gtest.h>

#include <string>

#include "program_fixture.h"

namespace tw::py {
namespace {

constexpr const char* kGetattrs = R"PY(class C:
    a = 1
    def __init__(self, v):
        self.v = v
class D(C):
    @property
    def p(self):
        return self.v * 10
class Lazy:
    def __getattr__(self, name):
        return len(name)
objs = [C(1), D(2), C(3), Lazy()]
objs[2].w = 5
long_name = 'attribute_name_of_some_length'
setattr(objs[0], long_name, 7)
t = []
for i in range(60):
    for o in objs:
        t.append((getattr(o, 'v', -1), hasattr(o, 'w'), getattr(o, 'a', None), getattr(o, 'p', 0),
                  getattr(o, long_name, 0), hasattr(o, 'missing')))
    t.append((getattr(C, 'a'), getattr(D, 'a'), hasattr(D, 'p'), getattr(type(objs[1]), 'v', 'no')))
    if i == 20:
        C.a = 2
    if i == 30:
        objs[0].w = 9
    if i == 40:
        del objs[2].w
    if i == 50:
        D.a = 'own'
print(len(t), t[:5], t[-5:], sum(1 for x in t if x[1] is True))
try:
    getattr(objs[0], 'nothing')
except AttributeError as e:
    print('error', type(e).__name__)
print(getattr(objs[0], 'v', 0), hasattr(5, 'real'), getattr(5, 'imag'))
)PY";

constexpr const char* kNamedTuples = R"PY(from collections import namedtuple
import collections
P = namedtuple('P', 'x y z')
class Items:
    @staticmethod
    def __getitem__(obj, i):
        return ('rebound', i)
class Q(P):
    def __getitem__(self, i):
        return 'own'
class R(P):
    pass
ps = [P(1, 2, 3), Q(4, 5, 6), R(7, 8, 9), P._make([10, 11, 12])]
t = []
for i in range(50):
    for p in ps:
        t.append((p.x, p.y, p.z))
    if i == 20:
        P.y.fget.__defaults__ = (2,)
    if i == 30:
        collections.tuple = Items
    if i == 40:
        del collections.tuple
print(t[:8], t[128:132], t[-4:])
short = P._make([1])
try:
    short.y
except IndexError as e:
    print('index', e)
print(P(*'abc').z, R(1, 2, 3)._replace(x=5).x)
)PY";

constexpr const char* kDataclasses = R"PY(from dataclasses import dataclass, field
@dataclass
class A:
    x: int
    y: int = 3
    z: list = field(default_factory=list)
@dataclass
class B:
    a: A = field(default_factory=lambda: A(0))
    n: int = 1
out = []
for i in range(40):
    out.append(A(i))
    out.append(A(i, y=i * 2))
    out.append(B())
    out.append(B(A(i, 1, [i]), n=i))
    if i == 20:
        A.__tarnwick_dataclass_field_names__ = ('x', 'y', 'z')
print(len(out), out[:4], out[-4:], out[0] == A(0), out[2] == B(A(0)))
for bad in [lambda: A(), lambda: A(1, 2, [], 4), lambda: A(1, x=2), lambda: B(q=1)]:
    try:
        bad()
    except TypeError as e:
        print('error', e)
)PY";

// The named tuples' fields as this interpreter's collections module defines them: properties
// whose getters read the item of their default index through tuple.__getitem__ as the module
// finds it, which the host's named tuples do not.
constexpr const char* kNamedTuplesOut =
    "[(1, 2, 3), (4, 5, 6), (7, 8, 9), (10, 11, 12), (1, 2, 3), (4, 5, 6), (7, 8, 9), (10, 11, 12)] "
    "[(('rebound', 0), ('rebound', 2), ('rebound', 2)), (('rebound', 0), ('rebound', 2), ('rebound', 2)), "
    "(('rebound', 0), ('rebound', 2), ('rebound', 2)), (('rebound', 0), ('rebound', 2), ('rebound', 2))] "
    "[(1, 3, 3), (4, 6, 6), (7, 9, 9), (10, 12, 12)]\n"
    "index tuple index out of range\n"
    "c 5\n";

TEST(RecordAttributes, MatchTheHost) {
    expect_matches_host(kGetattrs);
    expect_matches_host(kNamedTuples, kNamedTuplesOut);
    expect_matches_host(kDataclasses);
}

// A loop of `n` turns of `body` (indented under the loop) after `setup`, for n = 0 to 3: the
// general run of the first turn charges what each later turn charges.
void expect_turns_charge_alike(const std::string& setup, const std::string& body) {
    std::uint64_t cpu[4];
    for (int n = 0; n < 4; ++n) {
        const std::string source = setup + "for _ in range(" + std::to_string(n) + "):\n" + body + "print('ok')\n";
        const ProgramRun r = run_program(source);
        ASSERT_EQ(r.out, "ok\n") << source << r.err << r.message;
        cpu[n] = r.cpu;
    }
    SCOPED_TRACE(body);
    EXPECT_GT(cpu[1], cpu[0]);
    EXPECT_EQ(cpu[2] - cpu[1], cpu[1] - cpu[0]);
    EXPECT_EQ(cpu[3] - cpu[2], cpu[1] - cpu[0]);
}

TEST(RecordAttributes, FirstTurnChargesAsTheLaterOnes) {
    const std::string classes = "from collections import namedtuple\n"
                                "from dataclasses import dataclass\n"
                                "class Base:\n    k = 1\nclass C(Base):\n    a = 1\n"
                                "    def __init__(self):\n        self.b = 2\n"
                                "P = namedtuple('P', 'x y')\n"
                                "class Q(P):\n    pass\n"
                                "@dataclass\nclass D:\n    x: int\n    y: int = 2\n"
                                "c = C()\np = P(1, 2)\nq = Q(3, 4)\n";
    for (const char* body : {"    getattr(C, 'a')\n", "    getattr(C, 'k')\n", "    hasattr(c, 'b')\n",
                             "    getattr(c, 'k')\n", "    getattr(c, 'b', 0)\n", "    p.y\n", "    q.x\n",
                             "    D(1)\n", "    D(1, y=3)\n"})
        expect_turns_charge_alike(classes, body);
}

}  // namespace
}  // namespace tw::py
