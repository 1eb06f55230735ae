// The merge sort's charges and order, the sequence operations' refusals, and the messages of the
// builtins that end a program with an interpreter error rather than a Python exception.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "python/vm/native_runtime.h"
#include "python/vm/sequence_support.h"
#include "python/vm/sequences.h"
#include "runtime_fixture.h"

namespace tw::py {
namespace {

// The sort and the list's subscript stores through the engine's runtime, as its callers run them.
PyStatus sort_values(RuntimeContext& ctx, std::vector<Value>& items, Value key, bool reverse) {
    EngineRuntime rt(ctx);
    return py::sort_values(rt, items, key, reverse);
}
PyStatus list_store_subscript(RuntimeContext& ctx, Value list, Value key, Value value) {
    EngineRuntime rt(ctx);
    return py::list_store_subscript(rt, list, key, value);
}
PyStatus list_delete_subscript(RuntimeContext& ctx, Value list, Value key) {
    EngineRuntime rt(ctx);
    return py::list_delete_subscript(rt, list, key);
}

struct SortCharges : RuntimeFixture {
    // The work a sort of `items` charges, less the one unit per item of its native entries.
    std::uint64_t comparisons(std::vector<Value> items, bool reverse = false) {
        const std::uint64_t before = machine.meter.cpu_used();
        EXPECT_TRUE(sort_values(ctx, items, Value::absent(), reverse).has_value());
        return machine.meter.cpu_used() - before - items.size();
    }
};

// The comparisons of the bottom-up merge, counted by running it; `keys` ends sorted.
template <class T>
std::uint64_t merge_sort_counting(std::vector<T>& keys, bool reverse = false) {
    std::uint64_t count = 0;
    const std::size_t n = keys.size();
    std::vector<T> dest(n);
    for (std::size_t width = 1; width < n; width *= 2) {
        std::size_t out = 0;
        for (std::size_t start = 0; start < n; start += 2 * width) {
            std::size_t mid = std::min(start + width, n), end = std::min(mid + width, n), i = start, j = mid;
            while (i < mid && j < end) {
                ++count;
                const bool right = reverse ? keys[i] < keys[j] : keys[j] < keys[i];
                dest[out++] = right ? keys[j++] : keys[i++];
            }
            while (i < mid) dest[out++] = keys[i++];
            while (j < end) dest[out++] = keys[j++];
        }
        keys.swap(dest);
    }
    return count;
}
std::uint64_t merge_comparisons(std::vector<double> keys) { return merge_sort_counting(keys); }

TEST_F(SortCharges, OneUnitPerComparisonOnEveryPath) {
    std::vector<double> raw;
    for (int i = 0; i < 300; ++i) raw.push_back(double((i * 7919) % 263));
    const std::uint64_t expected = merge_comparisons(raw);
    std::vector<Value> ints, floats, mixed;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        ints.push_back(Value::from_int(std::int64_t(raw[i])));
        floats.push_back(Value::from_float(raw[i]));
        // An int among floats takes the generic comparison.
        mixed.push_back(i % 2 ? Value::from_float(raw[i]) : Value::from_int(std::int64_t(raw[i])));
    }
    EXPECT_EQ(comparisons(ints), expected);
    EXPECT_EQ(comparisons(floats), expected);
    EXPECT_EQ(comparisons(mixed), expected);
    EXPECT_EQ(comparisons({}), 0u);
    EXPECT_EQ(comparisons({Value::from_int(1)}), 0u);
    EXPECT_EQ(comparisons({Value::from_int(3), Value::from_int(1), Value::from_int(2)}), 3u);
}

// Long lists (merged block by block, then pass by pass), runs already in order and NaNs: the
// order and the charges of the plain merge, whether the budget covers the whole sort up front or
// the comparisons are paid one by one.
TEST_F(SortCharges, LongAndPresortedListsCountLikeThePlainMerge) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const std::size_t n : {std::size_t(4097), std::size_t(9000)}) {
        std::vector<std::vector<double>> inputs(5);
        for (std::size_t i = 0; i < n; ++i) {
            const double v = double((i * 7919) % 1009);
            inputs[0].push_back(v);
            inputs[1].push_back(double(i / 3));
            inputs[2].push_back(double(n - i));
            inputs[3].push_back(7);
            inputs[4].push_back(i % 97 == 5 ? nan : v);
        }
        for (const auto& keys : inputs) {
            const bool has_nan = std::any_of(keys.begin(), keys.end(), [](double k) { return std::isnan(k); });
            for (const bool reverse : {false, true}) {
                for (const bool float_keys : {false, true}) {
                    if (has_nan && !float_keys) continue;
                    std::vector<double> want = keys;
                    const std::uint64_t expected = merge_sort_counting(want, reverse);
                    for (const bool paid_one_by_one : {false, true}) {
                        Machine m = Machine::build({.cpu = 100'000'000, .memory = 64 << 20, .disk = 1 << 20, .output = 1 << 20});
                        RuntimeContext c{m, {}, {}, in.heap, in.state, out, err, in.heap.root_depth(), false, false, &in, &in};
                        // Room for the sort itself, less than the most it could compare.
                        if (paid_one_by_one) m.meter.charge_cpu(m.meter.limits().cpu - expected - n - 10);
                        std::vector<Value> items;
                        for (double k : keys)
                            items.push_back(float_keys ? Value::from_float(k) : Value::from_int(std::int64_t(k)));
                        const std::uint64_t before = m.meter.cpu_used();
                        ASSERT_TRUE(sort_values(c, items, Value::absent(), reverse).has_value());
                        EXPECT_EQ(m.meter.cpu_used() - before - n, expected) << n << " " << reverse << paid_one_by_one;
                        for (std::size_t i = 0; i < n; ++i) {
                            const double got = float_keys ? items[i].as_float() : double(items[i].as_int());
                            ASSERT_TRUE(got == want[i] || (std::isnan(got) && std::isnan(want[i]))) << i;
                        }
                    }
                }
            }
        }
    }
}

// Ints across the whole range, floats with signed zeros and infinities, and strs that share long
// prefixes or differ only in their length: the plain merge's order and count in both directions.
TEST_F(SortCharges, WideKeysAndSharedPrefixesCountLikeThePlainMerge) {
    std::vector<std::int64_t> ints;
    std::vector<double> floats;
    std::vector<std::string> texts;
    const std::string shapes[] = {"", "ab", std::string("ab\0", 3), "abcdefgh", std::string("abcdefgh\0", 9),
                                  "abcdefghX", "abcdefghW", "\xc3\xa9t\xc3\xa9", "~", "abcdefgh"};
    std::uint64_t x = 88172645463325252ULL;
    for (int i = 0; i < 3000; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        ints.push_back(i % 5 == 0 ? std::int64_t(x % 50) - 25 : std::int64_t(x));
        const double pick[] = {0.0, -0.0, std::numeric_limits<double>::infinity(), -1.5, double(std::int64_t(x % 1000)) / 7};
        floats.push_back(pick[x % 5]);
        texts.push_back(shapes[x % 10] + (i % 3 ? std::to_string(x % 40) : ""));
    }
    // Texts of at most eight bytes, none with a NUL: ordered by their bytes as one number.
    std::vector<std::string> short_texts;
    for (std::string t : texts) {
        t.resize(std::min<std::size_t>(t.size(), 8));
        std::replace(t.begin(), t.end(), '\0', '0');
        short_texts.push_back(t);
    }
    // Lengths around the radix sort's start, and short ones whose passes take few bits.
    for (const std::size_t n : {std::size_t(5), std::size_t(63), std::size_t(64), std::size_t(100), std::size_t(700),
                                std::size_t(3000)}) {
        for (const bool reverse : {false, true}) {
            std::vector<std::int64_t> want_ints(ints.begin(), ints.begin() + std::ptrdiff_t(n));
            std::vector<double> want_floats(floats.begin(), floats.begin() + std::ptrdiff_t(n));
            std::vector<std::string> want_texts(texts.begin(), texts.begin() + std::ptrdiff_t(n));
            std::vector<std::string> want_short(short_texts.begin(), short_texts.begin() + std::ptrdiff_t(n));
            std::vector<Value> int_items, float_items, text_items, short_items;
            for (std::size_t i = 0; i < n; ++i) {
                int_items.push_back(Value::from_int(ints[i]));
                float_items.push_back(Value::from_float(floats[i]));
                text_items.push_back(str(texts[i]));
                short_items.push_back(str(short_texts[i]));
            }
            EXPECT_EQ(comparisons(int_items, reverse), merge_sort_counting(want_ints, reverse)) << n << reverse;
            EXPECT_EQ(comparisons(float_items, reverse), merge_sort_counting(want_floats, reverse)) << n << reverse;
            EXPECT_EQ(comparisons(text_items, reverse), merge_sort_counting(want_texts, reverse)) << n << reverse;
            EXPECT_EQ(comparisons(short_items, reverse), merge_sort_counting(want_short, reverse)) << n << reverse;
            // The sort of `comparisons` works on a copy: sort the items here for their order.
            for (auto* items : {&int_items, &float_items, &text_items, &short_items})
                ASSERT_TRUE(sort_values(ctx, *items, Value::absent(), reverse).has_value());
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_EQ(int_items[i].as_int(), want_ints[i]) << i;
                // Signed zeros keep their order: compare the bits.
                EXPECT_EQ(std::bit_cast<std::uint64_t>(float_items[i].as_float()), std::bit_cast<std::uint64_t>(want_floats[i])) << i;
                EXPECT_EQ(*str_view(in.heap, text_items[i]).value(), want_texts[i]) << i;
                EXPECT_EQ(*str_view(in.heap, short_items[i]).value(), want_short[i]) << i;
            }
        }
    }
}

// Instances of one class compare through their `__lt__`, looked up again when the class changes
// in the middle of the sort: the same order and calls as the bottom-up merge written in Python;
// NotImplemented falls to the reflected `__gt__`, and no method at all to the TypeError.
TEST(SortPrograms, ProgramClassKeysCompareLikeTheMergeWrittenInPython) {
    ProgramRun run = run_program(R"PY(calls = [0]
class V:
    def __init__(self, v):
        self.v = v
    def __lt__(self, o):
        calls[0] += 1
        if calls[0] == 40:
            V.__lt__ = lambda s, o: (calls.__setitem__(0, calls[0] + 1), s.v > o.v)[1]
        return self.v < o.v
def merge_sort(items, reverse=False):
    items = list(items)
    n, width = len(items), 1
    while width < n:
        out = []
        for start in range(0, n, 2 * width):
            mid, end = min(start + width, n), min(start + 2 * width, n)
            i, j = start, mid
            while i < mid and j < end:
                right = items[i] < items[j] if reverse else items[j] < items[i]
                if right:
                    out.append(items[j]); j += 1
                else:
                    out.append(items[i]); i += 1
            out += items[i:mid] + items[j:end]
        items, width = out, width * 2
    return items
data = [(i * 37) % 101 for i in range(150)]
for reverse in (False, True):
    lt = V.__lt__
    calls[0] = 0
    a = [x.v for x in sorted([V(d) for d in data], reverse=reverse)]
    first = calls[0]
    V.__lt__ = lt
    calls[0] = 0
    b = [x.v for x in merge_sort([V(d) for d in data], reverse)]
    V.__lt__ = lt
    print(a == b, first == calls[0], first)
class N:
    def __init__(self, v):
        self.v = v
    def __lt__(self, o):
        return NotImplemented
    def __gt__(self, o):
        return self.v > o.v
print([x.v for x in sorted([N(3), N(1), N(2)])])
class P:
    pass
try:
    sorted([P(), P()])
except TypeError as e:
    print(e)
)PY");
    EXPECT_EQ(run.status, 0) << run.err << run.message;
    EXPECT_EQ(run.out, "True True 947\nTrue True 944\n[1, 2, 3]\n'<' not supported between instances of 'P' and 'P'\n");
}

TEST_F(SortCharges, StableInBothDirectionsAndAcrossPaths) {
    // Equal keys keep their order: 1 and True, 2 and 2.0.
    std::vector<Value> items{Value::from_int(2), Value::from_bool(true), Value::from_float(2.0), Value::from_int(1)};
    ASSERT_TRUE(sort_values(ctx, items, Value::absent(), false).has_value());
    EXPECT_EQ(items, (std::vector<Value>{Value::from_bool(true), Value::from_int(1), Value::from_int(2), Value::from_float(2.0)}));
    ASSERT_TRUE(sort_values(ctx, items, Value::absent(), true).has_value());
    EXPECT_EQ(items, (std::vector<Value>{Value::from_int(2), Value::from_float(2.0), Value::from_bool(true), Value::from_int(1)}));
    std::vector<Value> texts{str("pear"), str("\xc3\xa9t\xc3\xa9"), str("apple"), str("a long text beyond the inline form")};
    ASSERT_TRUE(sort_values(ctx, texts, Value::absent(), false).has_value());
    EXPECT_EQ(*str_view(in.heap, texts[0]).value(), "a long text beyond the inline form");
    EXPECT_EQ(*str_view(in.heap, texts[3]).value(), "\xc3\xa9t\xc3\xa9");
    // Short texts that differ only in a trailing NUL still order by their bytes.
    std::vector<Value> nul{str(std::string("a\0", 2)), str("a"), str("b"), str(std::string(1, '\0'))};
    ASSERT_TRUE(sort_values(ctx, nul, Value::absent(), false).has_value());
    EXPECT_EQ(*str_view(in.heap, nul[1]).value(), "a");
    EXPECT_EQ(*str_view(in.heap, nul[2]).value(), std::string("a\0", 2));
}

TEST_F(SortCharges, ARefusedComparisonChargeStopsTheSort) {
    std::vector<Value> items;
    for (int i = 0; i < 1000; ++i) items.push_back(Value::from_int((i * 31) % 1000));
    machine.meter.charge_cpu(machine.meter.limits().cpu - machine.meter.cpu_used() - 1500);
    const std::vector<Value> before = items;
    EXPECT_FALSE(sort_values(ctx, items, Value::absent(), false).has_value());
    EXPECT_EQ(items, before);
}

TEST_F(SortCharges, RepetitionRefusedBeforeAnyCharge) {
    const Value two = list({Value::from_int(1), Value::from_int(2)});
    const Value count = Value::from_int(std::int64_t(1) << 59);
    const std::uint64_t memory = machine.meter.memory_current(), cpu = machine.meter.cpu_used();
    auto r = sequence_repeat(vm::sequence_store(ctx), SequenceKind::List, two, count);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "sequence repeat is too large");
    EXPECT_EQ(r.error().kind(), ErrorKindTag::Resource);
    EXPECT_EQ(machine.meter.memory_current(), memory);
    EXPECT_EQ(machine.meter.cpu_used(), cpu);
    // A count that is no integer is not this slot's to answer.
    auto other = sequence_repeat(vm::sequence_store(ctx), SequenceKind::List, two, Value::from_float(2.0));
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->has_value());
    auto concat = sequence_concat(vm::sequence_store(ctx), SequenceKind::List, two, alloc(TuplePayload{{}}));
    ASSERT_TRUE(concat.has_value());
    EXPECT_FALSE(concat->has_value());
}

TEST_F(SortCharges, AppendAndDeleteKeepTheModeledSizeFlat) {
    // Each removed item gives its bytes back, so an append-delete loop does not creep towards the
    // memory limit.
    const Value a = list({Value::from_int(1)});
    const std::uint64_t size = in.heap.get(a).value()->modeled_size, memory = machine.meter.memory_current();
    for (int i = 0; i < 1000; ++i) {
        const Value item = Value::from_int(i);
        ASSERT_TRUE(vm::list_extend_items(ctx, a, std::span<const Value>(&item, 1)).has_value());
        ASSERT_TRUE(list_delete_subscript(ctx, a, Value::from_int(-1)).has_value());
    }
    EXPECT_EQ(in.heap.get(a).value()->modeled_size, size);
    EXPECT_EQ(machine.meter.memory_current(), memory);
    EXPECT_EQ(error_of(list_delete_subscript(ctx, a, Value::from_int(5))), "list assignment index out of range");
    EXPECT_EQ(error_of(list_store_subscript(ctx, a, Value::from_float(0), Value::none())),
              "list indices must be integers or slices, not float");
}

}  // namespace
}  // namespace tw::py
