// Bytes repeated by ints (counts below zero, bools, empty and longer bytes, a bytes subclass and a
// bytearray beside them, wrong counts) and bytes and bytearrays indexed by ints (from the end, out
// of range, bools, a subclass's own __getitem__) in loops, bytes joined to bytes, bytearrays,
// a subclass and operands they do not take, and searches of long bytes and of a
// bytearray (with bounds, empty needles, misses): the results the host gives, and the
// charges and collections the general path makes, recorded with no limit and with limits that
// stop the loop or make it collect.
#include <gtest/gtest.h>

#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

constexpr const char* kRepeats = R"PY(class B(bytes):
    pass
fav = [bytes([i]) for i in range(8)] + [b'', b'xyz' * 7]
out = []
t = 0
for k in range(300):
    f = fav[k % 10]
    n = k % 7 - 2
    out.append(f * n)
    out.append(f * (n > 0))
    out.append(B(b'q') * 2)
    out.append(bytearray(b'ab') * 2)
    t += len(f * k)
print(t, len(out), b''.join(out)[:40], out[-4:])
for bad in [lambda: b'a' * 1.5, lambda: b'a' * 'x']:
    try:
        bad()
    except TypeError as e:
        print(e)
)PY";

constexpr const char* kIndexes = R"PY(class B(bytes):
    def __getitem__(self, k):
        return 7
data = bytes((i * 7 + 3) % 256 for i in range(100))
ba = bytearray(data[:40])
sub = B(b'abc')
t = 0
for i in range(-105, 105):
    try:
        t += data[i] + ba[i % 60 - 30] * 3
    except IndexError as e:
        t -= 1
    ba[i % 40] = (ba[i % 40] + i) & 0xFF
    t += sub[i] + (data[True] if i & 1 else data[False])
    t ^= ((t << (i & 15)) >> 3) & 0xFFFF
print(t, bytes(ba[:8]))
for bad in [lambda: data[100], lambda: ba[-41], lambda: data[1.0]]:
    try:
        bad()
    except (IndexError, TypeError) as e:
        print(type(e).__name__, e)
)PY";

constexpr const char* kSearches = R"PY(L = bytes((i * 131 + 7) % 256 for i in range(20000)) + b'tail'
F = bytes(sorted(L))
base = [F.find(bytes([i])) for i in range(256)]
ba = bytearray(b'abcabcabd' * 50)
t = sum(base) + ba.find(b'abd') + ba.count(b'abc') + L.count(b'\x07', 5, 9000) + L.find(b'zz', -50)
t += L.find(b'tail', 3, None) + b''.find(b'') + b'abc'.find(b'', 5) + b'abc'.count(b'') + L.index(b'\x07\x8a')
print(t, base[:5], base[-3:])
for bad in [lambda: b'abc'.index(b'x'), lambda: b'abc'.find(b'a', 1.5)]:
    try:
        bad()
    except (ValueError, TypeError) as e:
        print(type(e).__name__, e)
)PY";

constexpr const char* kJoins = R"PY(class B(bytes):
    pass
class R:
    def __radd__(self, other):
        return len(other)
parts = [bytes([97 + i % 26]) * (i % 5) for i in range(60)] + [b'w' * 90]
out = []
t = 0
for k in range(400):
    a, b = parts[k % 61], parts[(k * 7) % 61]
    j = a + b
    j += a
    t += len(j) + j.count(b'a')
    if k % 50 == 3:
        out.append(j)
        out.append(bytearray(a) + b)
        out.append(a + bytearray(b))
        out.append(B(a) + b)
        out.append(a + R())
print(t, out[:10], type(out[3]).__name__, type(out[-2]).__name__)
for bad in [lambda: b'a' + 'b', lambda: b'a' + 1, lambda: b'a' + [1]]:
    try:
        bad()
    except TypeError as e:
        print(e)
)PY";

constexpr RecordedCharges kRepeatCases[] = {
    {50'000'000, 64 << 20, 0, 169340, 472816, 0, 0},
    {50'000'000, 420'000, 0, 172252, 309318, 1, 0},
    {20'011, 64 << 20, 137, 19551, 111035, 0, 0},
    {90'007, 64 << 20, 137, 89547, 289288, 0, 0},
    {50'000'000, 100'000, 137, 48937, 99970, 2, 2},
};
constexpr RecordedCharges kIndexCases[] = {
    {50'000'000, 64 << 20, 0, 15845, 21656, 0, 0},
    {50'000'000, 19'000, 0, 15939, 18944, 1, 1},
    {5'003, 64 << 20, 137, 4388, 17830, 0, 0},
    {12'007, 64 << 20, 137, 11392, 17830, 0, 0},
};
constexpr RecordedCharges kSearchCases[] = {
    {50'000'000, 64 << 20, 0, 5811853, 2283775, 0, 0},
    {400'009, 64 << 20, 137, 399430, 1803599, 0, 0},
    {5'790'007, 64 << 20, 137, 5789428, 2283775, 0, 0},
    {5'805'001, 64 << 20, 137, 5804422, 2283775, 0, 0},
};

constexpr RecordedCharges kJoinCases[] = {
    {50'000'000, 64 << 20, 0, 31717, 276087, 0, 0},
    {50'000'000, 200'000, 0, 35095, 199876, 1, 1},
    {50'000'000, 60'000, 0, 37069, 59992, 8, 8},
    {9'007, 64 << 20, 137, 8326, 97338, 0, 0},
    {50'000'000, 40'000, 0, 38600, 39996, 24, 24},
    {50'000'000, 32'000, 137, 27348, 31998, 53, 53},
};

// Each program, what it prints when it finishes, and its recorded ends.
struct Recorded {
    const char* source;
    const char* out;
    std::span<const RecordedCharges> cases;
};

const Recorded kPrograms[] = {
    {kRepeats,
     "132660 1200 b'qqababqqababqqabab\\x03\\x03qqabab\\x04\\x04\\x04qqabab\\x05\\x05\\x05\\x05q' "
     "[b'xyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyzxyz', b'xyzxyzxyzxyzxyzxyzxyz', "
     "b'qq', bytearray(b'abab')]\n"
     "can't multiply sequence by non-int of type 'float'\n"
     "can't multiply sequence by non-int of type 'str'\n",
     kRepeatCases},
    {kIndexes,
     "99081 b\"\\x03\\x0f\\x1b'3?KW\"\n"
     "IndexError index out of range\n"
     "IndexError bytearray index out of range\n"
     "TypeError byte indices must be integers or slices, not float\n",
     kIndexCases},
    {kSearches,
     "2571057 [0, 78, 156, 234, 312] [19770, 19848, 19926]\n"
     "ValueError subsection not found\n"
     "TypeError slice indices must be integers or None or have an __index__ method\n",
     kSearchCases},
    {kJoins,
     "4127 [b'dddvddd', bytearray(b'dddv'), b'dddv', b'dddv', 3, b'bbbbbb', bytearray(b'bbb'), b'bbb', b'bbb', 3] "
     "bytes bytes\n"
     "can't concat str to bytes\n"
     "can't concat int to bytes\n"
     "can't concat list to bytes\n",
     kJoinCases},
};

TEST(BytesPaths, ProgramsMatchTheHost) {
    for (const Recorded& p : kPrograms) {
        SCOPED_TRACE(p.source);
        expect_matches_host(p.source);
    }
}

TEST(BytesPaths, ProgramsKeepCharges) {
    for (const Recorded& p : kPrograms) {
        SCOPED_TRACE(p.source);
        expect_recorded_charges(p.source, p.out, p.cases);
    }
}

// An int key beyond 64 bits is an index no sequence can take: an IndexError, not a complaint
// that the key is no int.
TEST(BytesPaths, KeysBeyondAnIndexAreIndexErrors) {
    expect_matches_host(R"PY(def attempt(f):
    try:
        print(f())
    except Exception as e:
        print(type(e).__name__, e)

def store(seq, key):
    seq[key] = 1

def delete(seq, key):
    del seq[key]

for key in (2**70, -2**70, 1.5, 'x'):
    for seq in (b'ab', bytearray(b'ab')):
        attempt(lambda: seq[key])
    for seq in (bytearray(b'ab'), [1, 2]):
        attempt(lambda: store(seq, key))
        attempt(lambda: delete(seq, key))
)PY");
}

// A repeat whose result the memory limit refuses stops the program there.
TEST(BytesPaths, RefusedRepeatStops) {
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 64 << 20, 137, 3377, 21544, 0, 0},
    };
    expect_recorded_charges("x = [b'ab' * k for k in range(50)]\ny = b'ab' * (1 << 40)\nprint(len(x))\n", "",
                            kCases);
}

}  // namespace
}  // namespace tw::py
