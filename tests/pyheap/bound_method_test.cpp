// The unrooted bound-method allocation against the general one: the same handles, charges and
// collector bookkeeping, step by step, through young and full collections and a memory stop.
#include <gtest/gtest.h>

#include <random>

#include "fixture.h"
#include "python/heap/scope_take.h"

namespace tw::py {
namespace {

using test::HeapFixture;

struct Snapshot {
    std::uint64_t cpu, memory, peak, total, young, old, young_collections, full_collections, slots, live;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot snapshot(const HeapFixture& f) {
    return {f.meter.cpu_used(),     f.meter.memory_current(), f.meter.memory_peak(),    f.heap.total_bytes(),
            f.heap.young_bytes(),   f.heap.old_bytes(),       f.heap.young_collections(), f.heap.full_collections(),
            f.heap.slot_count(),    f.heap.live_count()};
}

// Runs the same random program on two heaps, one making its bound methods the general way (its
// scoped root dropped at once, as the next instruction would) and one the unrooted way: a held
// "value stack" of bound methods, some kept across later collections, lists allocated between.
// True when both stopped on a failed allocation.
bool run_twin(std::uint64_t memory, unsigned seed, std::size_t steps, bool drops = true) {
    HeapFixture general(memory), unrooted(memory);
    const Value method = Value::from_int(7);  // any value that is no heap object
    Value receivers[2] = {general.list(), unrooted.list()};
    general.roots.values.push_back(receivers[0]);
    unrooted.roots.values.push_back(receivers[1]);
    general.drop_scoped_roots();
    unrooted.drop_scoped_roots();
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < steps; ++i) {
        const unsigned what = rng() % 10;
        PyResult<Value> a, b;
        if (what < 7) {
            a = new_bound_method(general.heap, &general.roots, general.meter, receivers[0], method);
            general.drop_scoped_roots();
            b = unrooted.heap.allocate_unrooted_bound_method(receivers[1], method, &unrooted.roots, unrooted.meter);
        } else if (what < 9) {
            a = general.heap.allocate_object(ListPayload{}, &general.roots, general.meter);
            general.drop_scoped_roots();
            b = unrooted.heap.allocate_object(ListPayload{}, &unrooted.roots, unrooted.meter);
            unrooted.drop_scoped_roots();
        } else if (drops) {
            // The held values are dropped, as a call drops its callee.
            const std::size_t keep = rng() % (general.roots.values.size());
            general.roots.values.resize(std::max<std::size_t>(keep, 1));
            unrooted.roots.values.resize(std::max<std::size_t>(keep, 1));
            continue;
        } else {
            continue;
        }
        EXPECT_EQ(a.has_value(), b.has_value()) << "step " << i;
        if (a.has_value() != b.has_value()) return false;
        if (!a) {
            EXPECT_EQ(a.error().message(), b.error().message());
            EXPECT_EQ(snapshot(general), snapshot(unrooted));
            return true;
        }
        const HeapSlot& sa = general.heap.slot_at(a->handle().index);
        const HeapSlot& sb = unrooted.heap.slot_at(b->handle().index);
        const bool same = a->handle().bits() == b->handle().bits() && sa.type_id == sb.type_id &&
                          sa.modeled_size == sb.modeled_size && sa.flags == sb.flags &&
                          kind_of(sa.object) == kind_of(sb.object) && snapshot(general) == snapshot(unrooted);
        EXPECT_TRUE(same) << "step " << i;
        if (!same) return false;
        // Some values stay held (on the stack, as during a call) across later collections.
        if (rng() % 3 == 0) {
            general.roots.values.push_back(*a);
            unrooted.roots.values.push_back(*b);
        }
    }
    EXPECT_GT(general.heap.young_collections(), 0u);
    return false;
}

TEST(BoundMethodAllocation, MatchesTheGeneralPathThroughCollections) {
    for (unsigned seed = 1; seed <= 4; ++seed) EXPECT_FALSE(run_twin(8 * test::MiB, seed, 40000));
}

TEST(BoundMethodAllocation, StopsAtTheSameAllocationWhenMemoryRunsOut) {
    // Held values fill a small limit: both heaps stop at the same step with the same message.
    EXPECT_TRUE(run_twin(600 * 1024, 7, 1'000'000, false));
}

// A bound method dropped at once, taken unbuilt with the charges around it (an append's growth, a
// call's CPU units), with the meter at its edge: all taken as the general steps take them when
// the room holds them all, else nothing changed, and nothing once the meter has stopped.
TEST(BoundMethodAllocation, DroppedOnesTakeTheLastRoomOrNothing) {
    constexpr std::uint64_t need = kBoundMethodBytes + kValueSlotBytes;
    constexpr std::uint64_t work = 5 + kBoundMethodBytes / 64;
    for (const std::uint64_t spare : {std::uint64_t(0), need - 1, need, need + 1}) {
        for (const bool stopped : {false, true}) {
            HeapFixture general(4 * test::MiB, 10'000), dropped(4 * test::MiB, 10'000);
            const Value l = general.list();
            ASSERT_EQ(dropped.list(), l);
            for (HeapFixture* f : {&general, &dropped}) {
                f->roots.values.push_back(l);
                f->drop_scoped_roots();
                ASSERT_TRUE(f->meter.charge_memory(f->meter.limits().memory - f->meter.memory_current() - spare));
                if (stopped) {
                    EXPECT_FALSE(f->meter.charge_memory(spare + 1));
                }
            }
            const Snapshot before = snapshot(dropped);
            const HeapSlot* grown =
                dropped.heap.grow_after_dropped_bound_method(dropped.heap.get(l).value(), kValueSlotBytes, 0, 0, dropped.meter);
            if (spare < need || stopped) {
                EXPECT_EQ(grown, nullptr) << spare;
                EXPECT_EQ(snapshot(dropped), before) << spare;
                continue;
            }
            ASSERT_NE(grown, nullptr);
            ASSERT_TRUE(general.heap.allocate_unrooted_bound_method(l, Value::none(), &general.roots, general.meter));
            ASSERT_TRUE(general.heap.grow_object_size(l, kValueSlotBytes, &general.roots, general.meter));
            EXPECT_EQ(grown->modeled_size, general.heap.get(l).value()->modeled_size);
            EXPECT_EQ(dropped.meter.memory_current(), general.meter.memory_current());
            EXPECT_EQ(dropped.heap.total_bytes(), general.heap.total_bytes());
            EXPECT_EQ(dropped.heap.young_bytes(), general.heap.young_bytes());
            EXPECT_EQ(dropped.heap.slot_count(), general.heap.slot_count());
        }
    }
    // The CPU units with the bound method: the last unit of room takes them, one short takes nothing.
    for (const std::uint64_t room : {work - 1, work}) {
        HeapFixture f(4 * test::MiB, 10'000);
        f.list();
        f.drop_scoped_roots();
        ASSERT_TRUE(f.meter.charge_cpu(f.meter.limits().cpu - f.meter.cpu_used() - room));
        const Snapshot before = snapshot(f);
        const Value b = f.heap.make_dropped_bound_method(5, f.meter);
        EXPECT_EQ(b.is_present(), room == work);
        if (room < work) EXPECT_EQ(snapshot(f), before);
        else EXPECT_EQ(f.meter.cpu_used(), f.meter.limits().cpu);
        EXPECT_FALSE(f.meter.stop_reason().has_value()) << "a refused fast path stops nothing";
    }
}

// An object grown with CPU units charged alongside, the meter at its edge in either budget: both
// charges as the growth and the units would take them one after the other when the room holds
// them, else nothing changed and no stop recorded.
TEST(BoundMethodAllocation, GrowthWithWorkTakesBothOrNothing) {
    constexpr std::uint64_t work = 2;
    struct Edge {
        std::uint64_t cpu_room, memory_room;
        bool stopped;
    };
    const Edge edges[] = {
        {work, kValueSlotBytes, false},     {work - 1, kValueSlotBytes, false}, {work, kValueSlotBytes - 1, false},
        {work + 5, kValueSlotBytes + 9, false}, {work, kValueSlotBytes, true},
    };
    for (const Edge& e : edges) {
        SCOPED_TRACE(::testing::Message() << e.cpu_room << " " << e.memory_room << " " << e.stopped);
        HeapFixture general(4 * test::MiB, 10'000), grown(4 * test::MiB, 10'000);
        const Value l = general.list();
        ASSERT_EQ(grown.list(), l);
        for (HeapFixture* f : {&general, &grown}) {
            f->roots.values.push_back(l);
            f->drop_scoped_roots();
            ASSERT_TRUE(f->meter.charge_cpu(f->meter.limits().cpu - f->meter.cpu_used() - e.cpu_room));
            ASSERT_TRUE(f->meter.charge_memory(f->meter.limits().memory - f->meter.memory_current() - e.memory_room));
            if (e.stopped) f->meter.stop(StopReason::cpu_exhausted);
        }
        const Snapshot before = snapshot(grown);
        const HeapSlot* live =
            grown.heap.grow_with_work_without_collection(grown.heap.get(l).value(), kValueSlotBytes, work, grown.meter);
        const bool fits = !e.stopped && e.cpu_room >= work && e.memory_room >= kValueSlotBytes;
        if (!fits) {
            EXPECT_EQ(live, nullptr);
            EXPECT_EQ(snapshot(grown), before);
            EXPECT_EQ(grown.meter.stop_reason().has_value(), e.stopped);
            continue;
        }
        ASSERT_NE(live, nullptr);
        ASSERT_TRUE(general.heap.grow_object_size(l, kValueSlotBytes, &general.roots, general.meter));
        ASSERT_TRUE(general.meter.charge_cpu(work));
        EXPECT_EQ(live->modeled_size, general.heap.get(l).value()->modeled_size);
        EXPECT_EQ(snapshot(grown), snapshot(general));
    }
}

}  // namespace
}  // namespace tw::py
