#include <gtest/gtest.h>

#include "fixture.h"

namespace tw::py {
namespace {

using test::HeapFixture;
using test::TestKeys;

Value key(int i) { return Value::from_int(i); }

std::vector<std::int64_t> dict_keys(Heap& h, Value d) {
    std::vector<std::int64_t> out;
    dict_table_of(h.slot_mut(d).value()->object)->for_each_live([&](const DictSlot& s) { out.push_back(s.key.as_int()); });
    return out;
}

const DictTable& table(Heap& h, Value d) { return *dict_table_of(h.slot_mut(d).value()->object); }

bool remove_key(HeapFixture& f, TestKeys& keys, Value d, int k) {
    auto found = dict_lookup_entry(f.heap, f.meter, keys, d, key(k)).value();
    return found.slot && dict_remove_slot(f.heap, f.meter, d, *found.slot);
}

TEST(Mapping, InsertionOrderAndCharges) {
    HeapFixture f;
    TestKeys keys;
    Value d = f.dict();
    for (int k : {1, 2, 3}) ASSERT_TRUE(dict_set_item(f.heap, f.meter, keys, &f.roots, d, key(k), key(k * 10)));
    EXPECT_EQ(f.heap.get(d).value()->modeled_size, 80u + kTableBoxBytes + 3 * 96);
    ASSERT_TRUE(remove_key(f, keys, d, 2));
    ASSERT_TRUE(dict_set_item(f.heap, f.meter, keys, &f.roots, d, key(4), key(40)));
    ASSERT_TRUE(dict_set_item(f.heap, f.meter, keys, &f.roots, d, key(1), key(11)));  // replace in place
    EXPECT_EQ(dict_keys(f.heap, d), (std::vector<std::int64_t>{1, 3, 4}));
    EXPECT_EQ(f.heap.get(d).value()->modeled_size, 80u + kTableBoxBytes + 3 * 96);
    EXPECT_EQ(f.meter.memory_current(), f.heap.total_bytes());

    Value s = f.set();
    for (int k : {5, 6, 5, 7}) ASSERT_TRUE(set_add(f.heap, f.meter, keys, &f.roots, s, key(k)));
    SetTable& st = *set_table_of(f.heap.slot_mut(s).value()->object);
    EXPECT_EQ(st.live_count, 3u);
    EXPECT_EQ(f.heap.get(s).value()->modeled_size, 80u + kTableBoxBytes + 3 * 72);
    EXPECT_FALSE(set_add(f.heap, f.meter, keys, &f.roots, s, key(6)).value());
}

TEST(Mapping, CompactionAtMoreHolesThanEntries) {
    struct Case {
        int size, deletions;
        bool compacted;
    } cases[] = {{10, 6, true}, {10, 5, false}, {8, 7, false}};
    for (const Case& c : cases) {
        HeapFixture f;
        TestKeys keys;
        Value d = f.dict();
        for (int k = 0; k < c.size; ++k) ASSERT_TRUE(dict_set_item(f.heap, f.meter, keys, &f.roots, d, key(k), key(k)));
        for (int k = 0; k < c.deletions; ++k) ASSERT_TRUE(remove_key(f, keys, d, k));
        const DictTable& t = table(f.heap, d);
        EXPECT_EQ(t.live_count, std::uint64_t(c.size - c.deletions));
        EXPECT_EQ(t.slots.size(), c.compacted ? t.live_count : std::uint64_t(c.size)) << c.size << "/" << c.deletions;
        EXPECT_EQ(t.first_live, c.compacted ? 0u : std::uint64_t(c.deletions));
        // Every remaining key is still found, in order.
        std::vector<std::int64_t> expect;
        for (int k = c.deletions; k < c.size; ++k) expect.push_back(k);
        EXPECT_EQ(dict_keys(f.heap, d), expect);
        for (int k = c.deletions; k < c.size; ++k)
            EXPECT_TRUE(dict_lookup_entry(f.heap, f.meter, keys, d, key(k)).value().slot.has_value());
        EXPECT_EQ(f.heap.get(d).value()->modeled_size, 80u + kTableBoxBytes + 96u * t.live_count);
    }
}

// Churn of inserts and removals over the open-addressing index: removed cells are reclaimed when
// the index is rebuilt, so it stays sized by the live entries, and every live key is found.
TEST(Mapping, IndexStaysBoundedUnderChurn) {
    HeapFixture f;
    TestKeys keys;
    Value d = f.dict();
    int next = 0;
    for (; next < 64; ++next) ASSERT_TRUE(dict_set_item(f.heap, f.meter, keys, &f.roots, d, key(next), key(next)));
    for (int round = 0; round < 2000; ++round, ++next) {
        ASSERT_TRUE(remove_key(f, keys, d, next - 64));
        ASSERT_TRUE(dict_set_item(f.heap, f.meter, keys, &f.roots, d, key(next), key(next)));
    }
    const DictTable& t = table(f.heap, d);
    EXPECT_EQ(t.live_count, 64u);
    EXPECT_LE(t.index_size(), 256u);
    EXPECT_LT(t.index_used() * 3, t.index_size() * 2);
    for (int k = next - 64; k < next; ++k)
        EXPECT_TRUE(dict_lookup_entry(f.heap, f.meter, keys, d, key(k)).value().slot.has_value()) << k;
    EXPECT_FALSE(dict_lookup_entry(f.heap, f.meter, keys, d, key(next - 65)).value().slot.has_value());
    EXPECT_EQ(dict_keys(f.heap, d).front(), next - 64);
}

// Small tables keep their entries inside the record, larger ones in storage of their own: copies
// and moves of either kind (a heap copy, a table moved into its box) keep every entry found by
// its hash, in order, and a copy shares nothing with its source.
TEST(Mapping, CopiesAndMovesAcrossTheInPlaceRoom) {
    auto build = [](int n) {
        DictTable t;
        for (int k = 0; k < n; ++k) t.push(DictSlot{std::uint64_t(k) * 1000003u, key(k), key(k * 10)});
        return t;
    };
    auto check = [](const DictTable& t, int n) {
        ASSERT_EQ(t.live_count, std::uint64_t(n));
        std::vector<std::int64_t> seen;
        t.for_each_live([&](const DictSlot& s) { seen.push_back(s.key.as_int()); });
        std::vector<std::int64_t> expect;
        for (int k = 0; k < n; ++k) expect.push_back(k);
        EXPECT_EQ(seen, expect);
        for (int k = 0; k < n; ++k) {
            std::uint64_t found = ~0ull;
            t.find_candidate(std::uint64_t(k) * 1000003u, [&](std::uint64_t i) {
                found = i;
                return true;
            });
            ASSERT_LT(found, t.slots.size()) << k;
            EXPECT_EQ(t.slots[found].value, key(k * 10));
        }
    };
    for (int n : {0, 1, 4, 5, 6, 40}) {
        SCOPED_TRACE(n);
        DictTable source = build(n);
        DictTable copy = source;
        check(copy, n);
        if (n > 0) {
            copy.slots[0].value = key(-1);
            EXPECT_EQ(source.slots[0].value, key(0));
            copy.slots[0].value = key(0);
        }
        DictTable moved = std::move(copy);
        check(moved, n);
        DictTable assigned = build(3);
        assigned = moved;
        check(assigned, n);
        assigned = build(7);
        check(assigned, 7);
        assigned = std::move(moved);
        check(assigned, n);
        // Growing out of the room in place after a move, and shrinking back by compaction.
        for (int k = n; k < n + 8; ++k) assigned.push(DictSlot{std::uint64_t(k) * 1000003u, key(k), key(k * 10)});
        check(assigned, n + 8);
        for (int k = 0; k < n + 6; ++k) {
            std::uint64_t at = ~0ull;
            assigned.find_candidate(std::uint64_t(k) * 1000003u, [&](std::uint64_t i) {
                at = i;
                return true;
            });
            ASSERT_TRUE(assigned.remove_at(at)) << k;
        }
        ASSERT_EQ(assigned.live_count, 2u);
        std::vector<std::int64_t> left;
        assigned.for_each_live([&](const DictSlot& s) { left.push_back(s.key.as_int()); });
        EXPECT_EQ(left, (std::vector<std::int64_t>{n + 6, n + 7}));
        // Cleared (as a spare table is for reuse): empty with a new version, its spilled slots
        // and index dropped, and filled again as a new table is.
        const std::uint64_t version = assigned.version();
        assigned.clear();
        EXPECT_EQ(assigned.version(), version + 1);
        EXPECT_EQ(assigned.index_size(), 0u);
        EXPECT_EQ(assigned.index_used(), 0u);
        EXPECT_EQ(assigned.first_live, 0u);
        EXPECT_EQ(assigned.slots.capacity(), DictTable::kLocalSlots);
        check(assigned, 0);
        for (int k = 0; k < n; ++k) assigned.push(DictSlot{std::uint64_t(k) * 1000003u, key(k), key(k * 10)});
        check(assigned, n);
    }
}

TEST(Mapping, EqualHashesShareCandidates) {
    HeapFixture f;
    TestKeys keys;
    keys.hasher = [](const Value&) { return std::uint64_t(7); };
    Value d = f.dict();
    ASSERT_TRUE(dict_set_item(f.heap, f.meter, keys, &f.roots, d, key(1), key(1)));
    ASSERT_TRUE(dict_set_item(f.heap, f.meter, keys, &f.roots, d, key(2), key(2)));
    std::vector<std::uint64_t> candidates;
    table(f.heap, d).candidates(7, candidates);
    EXPECT_EQ(candidates, (std::vector<std::uint64_t>{0, 1}));
    // The stored key is the left operand of the comparison.
    keys.comparisons.clear();
    ASSERT_TRUE(dict_lookup_entry(f.heap, f.meter, keys, d, key(2)).value().slot);
    EXPECT_EQ(keys.comparisons.front(), std::pair(key(1), key(2)));
    ASSERT_TRUE(remove_key(f, keys, d, 1));
    table(f.heap, d).candidates(7, candidates);
    EXPECT_EQ(candidates, (std::vector<std::uint64_t>{1}));
}

TEST(Mapping, EqualityThatMutatesTheTable) {
    HeapFixture f;
    TestKeys keys;
    keys.hasher = [](const Value&) { return std::uint64_t(1); };
    Value d = f.dict();
    for (int k = 0; k < 12; ++k) ASSERT_TRUE(dict_set_item(f.heap, f.meter, keys, &f.roots, d, key(k), key(k)));
    // The first comparison empties the dict (a user __eq__ clearing it): the lookup goes on
    // over vanished slots and reports not found.
    bool fired = false;
    keys.on_equal = [&](const Value&, const Value&) {
        if (fired) return;
        fired = true;
        for (int k = 0; k < 12; ++k) {
            auto& t = table(f.heap, d);
            for (std::uint64_t i = 0; i < t.slots.size(); ++i)
                if (!t.slots[i].empty()) {
                    dict_remove_slot(f.heap, f.meter, d, i);
                    break;
                }
        }
    };
    keys.comparisons.clear();
    auto r = dict_lookup_entry(f.heap, f.meter, keys, d, key(11));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->slot.has_value());
    EXPECT_EQ(table(f.heap, d).live_count, 0u);
    EXPECT_EQ(keys.comparisons.size(), 1u);
    // A comparison that replaces the object with another kind is reported.
    Value l = f.list();
    Value s = f.set();
    keys.on_equal = nullptr;
    ASSERT_TRUE(set_add(f.heap, f.meter, keys, &f.roots, s, key(1)));
    auto bad = dict_lookup_entry(f.heap, f.meter, keys, l, key(1));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "dict handle changed object kind");
    EXPECT_EQ(set_lookup_entry(f.heap, f.meter, keys, d, key(1)).error().message(), "set handle changed object kind");
}

// find_or_push leaves a table as a find_candidate walk followed by push leaves it: the same
// answer, entries, index cells (a removed cell reused first) and index rebuilds, through shared
// hashes, removals and growth.
TEST(Mapping, FindOrPushMatchesFindThenPush) {
    SetTable walked, fused;
    auto hash_of = [](int k) { return std::uint64_t(k % 7) * 0x9E3779B97F4A7C15ULL; };
    auto same_key = [](const SetTable& t, int k) {
        return [&t, k](std::uint64_t i) { return t.slots[i].key == key(k); };
    };
    int round = 0;
    for (int k : {3, 10, 3, 17, 4, 11, 4, 0, 7, 14, 21, 5, 12, 5, 1, 8, 15, 22, 29, 36, 2, 9, 16, 23, 30, 6, 13, 20}) {
        const SetSlot slot{hash_of(k), key(k)};
        const bool found = walked.find_candidate(slot.hash, same_key(walked, k));
        if (!found) walked.push(slot);
        EXPECT_EQ(fused.find_or_push(slot, same_key(fused, k)), found) << k;
        // Every third round removes the oldest live entry, leaving removed cells on the paths.
        if (++round % 3 == 0) {
            const std::uint64_t oldest = walked.first_live;
            ASSERT_TRUE(walked.remove_at(oldest));
            ASSERT_TRUE(fused.remove_at(oldest));
        }
        ASSERT_EQ(walked.slots.size(), fused.slots.size());
        for (std::size_t i = 0; i < walked.slots.size(); ++i) EXPECT_EQ(walked.slots[i].key, fused.slots[i].key) << i;
        EXPECT_EQ(walked.index_used(), fused.index_used());
        EXPECT_EQ(walked.index_size(), fused.index_size());
        EXPECT_EQ(walked.version(), fused.version());
        std::vector<std::uint64_t> a, b;
        for (int h = 0; h < 7; ++h) {
            walked.candidates(hash_of(h), a);
            fused.candidates(hash_of(h), b);
            EXPECT_EQ(a, b) << "hash of " << h << " after " << k;
        }
    }
}

// A table emptied for reuse and filled again reads as a new table filled the same way, for
// indexes inside the record, within the storage kept and past it; copies and moves of an emptied
// table are empty tables that fill the same way too.
TEST(Mapping, EmptiedTableRefillsAsNew) {
    auto hash_of = [](int k) { return std::uint64_t(k % 5) * 0x9E3779B97F4A7C15ULL + std::uint64_t(k); };
    auto fill = [&](SetTable& t, int n) {
        t.reserve(std::uint64_t(n));
        for (int k = 0; k < n; ++k) t.push(SetSlot{hash_of(k), key(k)});
    };
    auto same = [&](const SetTable& a, const SetTable& b, int n) {
        EXPECT_EQ(a.index_size(), b.index_size()) << n;
        EXPECT_EQ(a.index_used(), b.index_used()) << n;
        std::vector<std::uint64_t> ca, cb;
        for (int k = 0; k < n + 3; ++k) {
            a.candidates(hash_of(k), ca);
            b.candidates(hash_of(k), cb);
            EXPECT_EQ(ca, cb) << n << " " << k;
        }
    };
    SetTable reused;
    for (int n : {9, 3, 40, 12, 200, 6, 30, 0, 17}) {
        reused.clear_keeping_slots();
        EXPECT_EQ(reused.index_size(), 0u);
        SetTable copied = reused, staged = reused;
        SetTable moved = std::move(staged);
        fill(reused, n);
        fill(copied, n);
        fill(moved, n);
        SetTable fresh;
        fill(fresh, n);
        same(reused, fresh, n);
        same(copied, fresh, n);
        same(moved, fresh, n);
    }
}

TEST(Mapping, RefusedGrowthLeavesDictUnchanged) {
    HeapFixture f(80 + kTableBoxBytes + 96 * 2);
    TestKeys keys;
    Value d = f.dict();
    ASSERT_TRUE(dict_set_item(f.heap, f.meter, keys, &f.roots, d, key(1), key(1)));
    ASSERT_TRUE(dict_set_item(f.heap, f.meter, keys, &f.roots, d, key(2), key(2)));
    auto r = dict_set_item(f.heap, f.meter, keys, &f.roots, d, key(3), key(3));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "memory limit exceeded");
    EXPECT_EQ(dict_keys(f.heap, d), (std::vector<std::int64_t>{1, 2}));
}

}  // namespace
}  // namespace tw::py
