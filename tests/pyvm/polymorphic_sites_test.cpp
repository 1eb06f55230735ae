// Attribute sites that see instances of several classes, and loads from classes: instance
// attributes at different depths of the MRO, methods of subclasses, stores over held attributes,
// class constants and static methods read through the class, a class attribute changed while
// the loops run, an instance attribute that comes to shadow a method, a __getattr__ class and
// instances whose storage became a dictionary. The results are the host's python3's; the
// charges, memory peaks, collections and stop points are those each site's own lookups give.
#include <gtest/gtest.h>

#include "program_fixture.h"

namespace tw::py {
namespace {

constexpr const char* kPolymorphic = R"PY(class Base:
    LIMIT = 7
    def __init__(self, v):
        self.v = v
        self.n = 0
    def step(self):
        self.n = self.n + self.v
        return self.n
    @staticmethod
    def twice(x):
        return 2 * x
    @classmethod
    def make(cls, v):
        return cls(v)
class Left(Base):
    def step(self):
        self.n = self.n - self.v
        return self.n
class Right(Base):
    pass
class Deep(Right):
    def extra(self):
        return self.v * 3
class Lazy:
    def __init__(self, v):
        self.v = v
        self.n = 0
    def __getattr__(self, name):
        return 100
    def step(self):
        self.n += 1
        return self.n
class Many(Base):
    pass
objs = [Base(1), Left(2), Right(3), Deep(4), Lazy(5), Many.make(6)]
for k in range(30):
    setattr(objs[5], 'a%d' % k, k)
total = 0
for i in range(400):
    for o in objs:
        total += o.step() + o.v + o.n
        o.v = o.v + 1
        total += Base.LIMIT + Base.twice(i) + Right.twice(1)
        if type(o) is Deep:
            total += o.extra()
        if type(o) is Lazy:
            total += o.missing
    if i == 150:
        Base.LIMIT = 9
    if i == 250:
        objs[2].step = lambda: 1000
    if i == 300:
        del objs[2].step
print(total, [o.n for o in objs], Base.LIMIT)
)PY";

TEST(PolymorphicSites, MatchTheHost) { expect_matches_host(kPolymorphic); }

TEST(PolymorphicSites, KeepChargesAndCollections) {
    // With room, under limits that stop the run inside the loops, and with a memory limit that
    // makes it collect.
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 267657, 184473, 0, 0}, {40'001, 8 << 20, 137, 38719, 85353, 0, 0},
        {90'002, 8 << 20, 137, 88720, 106481, 0, 0},     {140'003, 8 << 20, 137, 138721, 127481, 0, 0},
        {190'004, 8 << 20, 137, 188722, 148993, 0, 0},   {240'005, 8 << 20, 137, 238723, 170217, 0, 0},
        {50'000'000, 120'000, 0, 269257, 119993, 2, 2},  {50'000'000, 90'000, 0, 269460, 89993, 5, 5},
    };
    expect_recorded_charges(kPolymorphic, "62836688 [80200, -80600, 67075, 81400, 400, 82200] 9\n", kCases);
}

}  // namespace
}  // namespace tw::py
