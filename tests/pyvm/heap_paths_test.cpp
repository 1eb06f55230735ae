// Objects stored into old containers through their growth paths survive the young collections
// that follow, and the heap's fast allocation keeps the same charges as its general path.
#include <gtest/gtest.h>

#include "program_fixture.h"

namespace tw::py {
namespace {

// Young heap strs appended to a list promoted long ago, through list.append and through a
// comprehension, with enough garbage in between for several young collections; a lost object
// would read as a stale reference.
TEST(HeapPaths, AppendsToOldListsSurviveYoungCollections) {
    expect_matches_host(R"PY(
keep = ["old-%020d" % i for i in range(2000)]
for r in range(6):
    for i in range(40000):
        junk = "garbage-%040d" % i
    keep.append("new-%020d" % r)
    more = [("c%d-" % r) + "y" * 30 for _ in range(3)]
    keep.append(more)
    method = keep.append
    method("bound-%020d" % r)
print(len(keep), keep[1999], keep[2000], keep[-1], keep[-2][2], sum(len(x) for x in keep if type(x) is str))
)PY");
}

// A dict and an instance promoted early keep the young values stored into them afterwards.
TEST(HeapPaths, StoresIntoOldContainersSurviveYoungCollections) {
    expect_matches_host(R"PY(
class Box:
    pass
d = {}
b = Box()
for i in range(3000):
    d[i] = "v-%030d" % i
for r in range(5):
    for i in range(40000):
        junk = "garbage-%040d" % i
    d[-r] = "late-%030d" % r
    setattr(b, "a%d" % r, "attr-%030d" % r)
print(len(d), d[-4], d[2999], b.a0, b.a4)
)PY");
}

}  // namespace
}  // namespace tw::py
