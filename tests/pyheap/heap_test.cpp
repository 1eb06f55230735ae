#include <sys/resource.h>

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <variant>

#include "fixture.h"
#include "python/heap/scope_take.h"

namespace tw::py {
namespace {

using test::HeapFixture;
using test::MiB;

TEST(Heap, CollectionThresholds) {
    struct Case {
        std::uint64_t limit, young, full;
    } cases[] = {
        {8 * MiB, 512 * 1024, 1 * MiB},
        {1024 * MiB, 4 * MiB, 32 * MiB},
        {1 * MiB, 256 * 1024, 1 * MiB},
    };
    for (const Case& c : cases) {
        GcLimits g = gc_limits(c.limit);
        EXPECT_EQ(g.young_limit, c.young) << c.limit;
        EXPECT_EQ(g.full_floor, c.full) << c.limit;
    }
}

TEST(Heap, YoungCollectionStartsPastTheYoungLimit) {
    HeapFixture f;  // 8 MiB: young limit 512 KiB
    const std::uint64_t fit = 512 * 1024 / 80;  // empty lists that fit the young limit
    for (std::uint64_t i = 0; i < fit; ++i) f.list();
    EXPECT_EQ(f.heap.young_collections(), 0u);
    EXPECT_EQ(f.heap.young_bytes(), fit * 80);
    f.list();
    EXPECT_EQ(f.heap.young_collections(), 1u);
    EXPECT_EQ(f.heap.promoted_objects(), fit);  // all held by the scoped root stack
    EXPECT_EQ(f.heap.old_bytes(), fit * 80);
    EXPECT_EQ(f.heap.young_bytes(), 80u);
}

TEST(Heap, AllocationCharges) {
    HeapFixture f;
    f.list();
    EXPECT_EQ(f.meter.memory_current(), 80u);
    EXPECT_EQ(f.meter.cpu_used(), 1u);
    f.list(std::vector<Value>(100, Value::none()));
    EXPECT_EQ(f.meter.memory_current(), 80u + 2480u);
    EXPECT_EQ(f.meter.cpu_used(), 1u + 38u);
    EXPECT_EQ(f.heap.total_bytes(), 2560u);
    EXPECT_EQ(f.heap.root_depth(), 2u);
}

// What the meter and the heap's counts say after two ways of making the same thing.
void expect_same_charges(const HeapFixture& a, const HeapFixture& b, const std::string& name) {
    EXPECT_EQ(a.meter.cpu_used(), b.meter.cpu_used()) << name;
    EXPECT_EQ(a.meter.memory_current(), b.meter.memory_current()) << name;
    EXPECT_EQ(a.meter.memory_peak(), b.meter.memory_peak()) << name;
    EXPECT_EQ(a.heap.total_bytes(), b.heap.total_bytes()) << name;
    EXPECT_EQ(a.heap.young_bytes(), b.heap.young_bytes()) << name;
    EXPECT_EQ(a.heap.root_depth(), b.heap.root_depth()) << name;
}

// The inline makers of an empty list and of loops' iterators leave the heap and the meter as
// the general paths leave them (try_list of no items, allocate_*iterator); where a
// collection would start or a charge be refused they make nothing and change nothing. Each case
// first makes a list of `fill` items.
TEST(Heap, InlineMadeObjectsAsTheGeneralPathsMakeThem) {
    struct Case {
        const char* name;
        std::uint64_t memory, cpu, fill;
        bool made;
    } cases[] = {
        {"room", 8 * MiB, 1'000'000, 3, true},
        // 8 MiB: young limit 512 KiB; 72 bytes left, fewer than any of the objects'.
        {"a young collection would start", 8 * MiB, 1'000'000, 21839, false},
        {"memory for the fill only", 80 + 24 + 79, 1'000'000, 1, false},
        {"cpu for the fill only", 8 * MiB, 1, 0, false},
    };
    struct Maker {
        const char* name;
        Value (*inline_made)(HeapFixture&, Value);
        Value (*general)(HeapFixture&, Value);
    } makers[] = {
        {"empty list", [](HeapFixture& f, Value) { return f.heap.make_empty_list(f.meter); },
         [](HeapFixture& f, Value) { return f.heap.try_list({}, f.meter); }},
        {"sequence iterator",
         [](HeapFixture& f, Value list) { return f.heap.make_iterator(SequenceIteratorPayload{0, list}, f.meter); },
         [](HeapFixture& f, Value list) {
             return f.heap.allocate_sequence_iterator(list, &f.roots, f.meter).value_or(Value::absent());
         }},
        {"range iterator",
         [](HeapFixture& f, Value) { return f.heap.make_iterator(RangeIteratorPayload{false, 0, 9, 2}, f.meter); },
         [](HeapFixture& f, Value) {
             return f.heap.allocate_iterator(RangeIteratorPayload{false, 0, 9, 2}, &f.roots, f.meter)
                 .value_or(Value::absent());
         }},
        {"dict iterator",
         [](HeapFixture& f, Value list) { return f.heap.make_iterator(DictIteratorPayload{list, 0, 0, 0, 0}, f.meter); },
         [](HeapFixture& f, Value list) {
             return f.heap.allocate_iterator(DictIteratorPayload{list, 0, 0, 0, 0}, &f.roots, f.meter)
                 .value_or(Value::absent());
         }},
    };
    for (const Maker& m : makers) {
        for (const Case& c : cases) {
            const std::string name = std::string(m.name) + ": " + c.name;
            HeapFixture inline_made(c.memory, c.cpu), general(c.memory, c.cpu);
            const Value list = inline_made.list(std::vector<Value>(c.fill, Value::none()));
            general.list(std::vector<Value>(c.fill, Value::none()));
            const std::uint64_t cpu = inline_made.meter.cpu_used(), memory = inline_made.meter.memory_current(),
                                depth = inline_made.heap.root_depth(), young = inline_made.heap.young_bytes();
            const Value made = m.inline_made(inline_made, list);
            EXPECT_EQ(made.is_present(), c.made) << name;
            if (!c.made) {
                EXPECT_EQ(inline_made.meter.cpu_used(), cpu) << name;
                EXPECT_EQ(inline_made.meter.memory_current(), memory) << name;
                EXPECT_EQ(inline_made.heap.root_depth(), depth) << name;
                EXPECT_EQ(inline_made.heap.young_bytes(), young) << name;
                continue;
            }
            const Value expected = m.general(general, list);
            EXPECT_EQ(made, expected) << name;
            expect_same_charges(inline_made, general, name);
            const HeapSlot* a = inline_made.heap.get(made).value();
            const HeapSlot* b = general.heap.get(expected).value();
            EXPECT_EQ(a->object.index(), b->object.index()) << name;
            EXPECT_EQ(a->type_id, b->type_id) << name;
            EXPECT_EQ(a->modeled_size, b->modeled_size) << name;
            EXPECT_EQ(a->flags, b->flags) << name;
        }
    }
}

// Tuples and lists made at once (pairs and fewer held in place, more in a vector) hold their
// items, and leave the heap and the meter, as allocate_tuple and allocate_list do.
TEST(Heap, SequencesMadeAtOnceAsTheGeneralPathsMakeThem) {
    const std::vector<Value> pool{Value::from_int(7), Value::none(), Value::from_int(-1), Value::from_bool(true),
                                  Value::from_int(0)};
    for (std::size_t n : {0, 1, 2, 3, 5}) {
        const std::vector<Value> items(pool.begin(), pool.begin() + std::ptrdiff_t(n));
        const std::string name = std::to_string(n) + " items";
        HeapFixture at_once, general;
        // A first object made the general way sets the collector's limits for the meter.
        at_once.list(), general.list();
        const Value t = at_once.heap.try_tuple(items, at_once.meter);
        const Value l = at_once.heap.try_list(items, at_once.meter);
        const Value gt = general.heap.allocate_tuple(items, &general.roots, general.meter).value();
        const Value gl = general.heap.allocate_list(items, &general.roots, general.meter).value();
        ASSERT_TRUE(t.is_present() && l.is_present()) << name;
        EXPECT_EQ(t, gt) << name;
        EXPECT_EQ(l, gl) << name;
        // The general paths root what they make; the makers at once leave that to their callers.
        at_once.heap.push_root(t), at_once.heap.push_root(l);
        expect_same_charges(at_once, general, name);
        const auto& tuple = std::get<TuplePayload>(at_once.heap.get(t).value()->object).items;
        EXPECT_EQ(tuple.size(), n) << name;
        EXPECT_EQ(std::vector<Value>(tuple.begin(), tuple.end()), items) << name;
        EXPECT_EQ(std::get<ListPayload>(at_once.heap.get(l).value()->object).items, items) << name;
        EXPECT_EQ(at_once.heap.get(t).value()->flags, general.heap.get(gt).value()->flags) << name;
    }
}

// A loop's iterator over a set of ints: a snapshot of its elements (64 bytes and a unit of work
// each, given back when the scope ends) and an iterator of a list's size, rooted; with room for
// the snapshot but not for both, nothing made or changed, the snapshot's elements left.
TEST(Heap, IntSetIteratorChargesItsSnapshotAndItself) {
    const std::vector<Value> ints{Value::from_int(3), Value::from_int(5), Value::from_int(8)};
    const std::uint64_t snapshot = 3 * 64, iterator = 80 + 3 * 24;
    struct Case {
        const char* name;
        std::uint64_t memory;
        bool made;
    } cases[] = {
        {"room", 8 * MiB, true},
        {"room for the snapshot only", snapshot + iterator - 1, false},
    };
    for (const Case& c : cases) {
        // An empty list first, as a program has made objects before its loops (80 bytes, 1 unit).
        HeapFixture f(80 + c.memory, 1'000'000);
        f.list();
        std::vector<Value> keys = ints;
        const Value it = f.heap.make_int_set_iterator(keys, f.meter);
        EXPECT_EQ(it.is_present(), c.made) << c.name;
        if (!c.made) {
            EXPECT_EQ(keys, ints) << c.name;
            EXPECT_EQ(f.meter.cpu_used(), 1u) << c.name;
            EXPECT_EQ(f.meter.memory_current(), 80u) << c.name;
            EXPECT_EQ(f.heap.root_depth(), 1u) << c.name;
            EXPECT_EQ(f.heap.total_bytes(), 80u) << c.name;
            continue;
        }
        EXPECT_EQ(f.meter.cpu_used(), 1 + 3 + iterator / 64) << c.name;
        EXPECT_EQ(f.meter.memory_current(), 80 + snapshot + iterator) << c.name;
        EXPECT_EQ(f.heap.young_bytes(), 80 + iterator) << c.name;
        EXPECT_EQ(f.heap.root_depth(), 2u) << c.name;
        const HeapSlot* s = f.heap.get(it).value();
        EXPECT_EQ(s->type_id, type_id(BuiltinType::Iterator)) << c.name;
        EXPECT_EQ(s->modeled_size, iterator) << c.name;
        EXPECT_EQ(std::get<ValuesIteratorPayload>(s->object).values, ints) << c.name;
        f.drop_scoped_roots();
        EXPECT_EQ(f.meter.memory_current(), 80 + iterator) << c.name;
    }
}

// A call's *args tuple and empty **kwargs dict made together leave the heap and the meter as
// try_tuple then allocate_empty_dict leave them; when either would collect or be refused in turn,
// nothing is made and nothing changes. Each case first makes a list of `fill` items.
TEST(Heap, ArgsTupleAndKwargsDictMadeTogetherAsInTurn) {
    struct Case {
        const char* name;
        std::uint64_t memory, cpu, fill;
        bool made;
    } cases[] = {
        {"room for both", 8 * MiB, 1'000'000, 0, true},
        // 8 MiB: young limit 512 KiB; 288 bytes left, the tuple's 128 fit, with the dict's 176 not.
        {"the dict would start a young collection", 8 * MiB, 1'000'000, 21830, false},
        {"memory for the tuple only", 128 + 128 + 100, 1'000'000, 2, false},
        {"cpu for the tuple only", 8 * MiB, 2 + 2 + 1, 2, false},
        {"cpu for exactly both", 8 * MiB, 2 + 2 + 2, 2, true},
    };
    const std::vector<Value> items{Value::from_int(7), Value::none()};
    for (const Case& c : cases) {
        HeapFixture together(c.memory, c.cpu), in_turn(c.memory, c.cpu);
        together.list(std::vector<Value>(c.fill, Value::none()));
        in_turn.list(std::vector<Value>(c.fill, Value::none()));
        const std::uint64_t cpu = together.meter.cpu_used(), memory = together.meter.memory_current(),
                            depth = together.heap.root_depth(), young = together.heap.young_bytes();
        Value dict = Value::absent();
        const Value tuple = together.heap.try_tuple_and_empty_dict(items, together.meter, dict);
        EXPECT_EQ(tuple.is_present(), c.made) << c.name;
        if (!c.made) {
            EXPECT_TRUE(dict.is_absent()) << c.name;
            EXPECT_EQ(together.meter.cpu_used(), cpu) << c.name;
            EXPECT_EQ(together.meter.memory_current(), memory) << c.name;
            EXPECT_EQ(together.heap.root_depth(), depth) << c.name;
            EXPECT_EQ(together.heap.young_bytes(), young) << c.name;
            // The tuple alone would have been made: the dict is what does not fit.
            EXPECT_TRUE(in_turn.heap.try_tuple(items, in_turn.meter).is_present()) << c.name;
            continue;
        }
        const Value t = in_turn.heap.try_tuple(items, in_turn.meter);
        ASSERT_TRUE(t.is_present()) << c.name;
        in_turn.heap.push_root(t);
        const Value d = in_turn.heap.allocate_empty_dict(&in_turn.roots, in_turn.meter).value();
        EXPECT_EQ(tuple, t) << c.name;
        EXPECT_EQ(dict, d) << c.name;
        expect_same_charges(together, in_turn, c.name);
        const auto& made = std::get<TuplePayload>(together.heap.get(tuple).value()->object).items;
        EXPECT_EQ(std::vector<Value>(made.begin(), made.end()), items) << c.name;
        EXPECT_EQ(std::get<DictPayload>(together.heap.get(dict).value()->object).table->live_count, 0u) << c.name;
        // Both are kept by the roots a collection then finds (where the cpu limit leaves room for it).
        if (c.cpu < 1000) continue;
        ASSERT_TRUE(together.heap.collect_young(&together.roots, nullptr, together.meter)) << c.name;
        EXPECT_TRUE(together.heap.get(tuple).has_value() && together.heap.get(dict).has_value()) << c.name;
    }
}

// The kinds allocated without a visit of their payload are charged what modeled_size gives
// them and typed as default_type_id types them.
TEST(Heap, DirectlySizedObjectsMatchTheirModel) {
    HeapFixture f;
    auto filled = [] {
        auto t = Box<DictTable>::make();
        for (std::uint64_t k = 0; k < 3; ++k) t->push(DictSlot{k, Value::from_int(std::int64_t(k)), Value::none()});
        return t;
    };
    const HeapObject cases[] = {
        SequenceIteratorPayload{2, Value::none()},
        RangeIteratorPayload{false, 0, 10, 3},
        DictIteratorPayload{Value::none(), 1, 2, 3, 1},
        DictPayload{Box<DictTable>::make()},
        DictPayload{filled()},
    };
    // `make` allocates the object `payload` describes.
    auto check = [&](const HeapObject& payload, auto make) {
        const std::uint64_t size = modeled_size(payload).value();
        const TypeId type = f.heap.default_type_id(payload).value();
        const std::uint64_t before = f.meter.memory_current();
        const Value v = make();
        const HeapSlot* s = f.heap.get(v).value();
        EXPECT_EQ(s->modeled_size, size) << payload.index();
        EXPECT_EQ(s->type_id, type) << payload.index();
        EXPECT_EQ(f.meter.memory_current() - before, size) << payload.index();
    };
    for (const HeapObject& payload : cases)
        check(payload, [&] { return f.heap.allocate_object(payload, &f.roots, f.meter).value(); });
    for (const HeapObject& payload : std::span(cases, 3))
        check(payload, [&] {
            return std::visit(
                [&](const auto& p) -> Value {
                    if constexpr (requires { f.heap.allocate_iterator(p, &f.roots, f.meter); })
                        return f.heap.allocate_iterator(p, &f.roots, f.meter).value();
                    else
                        return Value::absent();
                },
                payload);
        });
    const Value d = f.heap.allocate_dict(filled(), &f.roots, f.meter).value();
    EXPECT_EQ(f.heap.get(d).value()->modeled_size, kSlotBytes + kTableBoxBytes + 3 * kDictEntryBytes);
}

TEST(Heap, StaleHandlesAreRefused) {
    HeapFixture f;
    Value a = f.list();
    f.drop_scoped_roots();
    ASSERT_TRUE(f.heap.collect_full(nullptr, nullptr, f.meter));
    EXPECT_EQ(f.meter.memory_current(), 0u);
    auto gone = f.heap.get(a);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "stale reference to a freed object");
    Value b = f.list();
    EXPECT_EQ(b.handle().index, a.handle().index);
    EXPECT_NE(b, a);
    EXPECT_TRUE(f.heap.get(b));
    EXPECT_FALSE(f.heap.get(a));
    EXPECT_FALSE(f.heap.slot_mut(a));
    EXPECT_EQ(f.heap.get(Value::from_int(1)).error().message(), "expected a heap object");
    EXPECT_EQ(f.heap.object_identity(a).error().message(), "stale reference to a freed object");
    EXPECT_EQ(f.heap.object_identity(b).value(), b.handle().index + 1);
}

TEST(Heap, RefusedGrowthLeavesTheObjectUnchanged) {
    HeapFixture f(1000);
    Value l = f.list();
    for (int i = 0; i < 38; ++i) f.append(l, Value::from_int(i));  // 80 + 38 * 24 = 992
    auto before = f.items(l);
    auto r = f.heap.update_object_size(l, kValueSlotBytes, &f.roots, f.meter);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKindTag::Resource);
    EXPECT_EQ(r.error().message(), "memory limit exceeded");
    EXPECT_EQ(f.items(l), before);
    EXPECT_EQ(f.heap.get(l).value()->modeled_size, 992u);
    EXPECT_EQ(f.meter.stop_reason(), StopReason::memory_exhausted);
    // Once the meter has a stop reason, every allocation is refused by the CPU charge.
    auto a = f.heap.allocate_object(ListPayload{}, nullptr, f.meter);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "resource limit exceeded while executing Python");
}

TEST(Heap, ExhaustedMemoryCollectsFirst) {
    HeapFixture f(64 * 1024);
    for (int i = 0; i < 2000; ++i) {
        std::size_t depth = f.heap.root_depth();
        ASSERT_TRUE(f.heap.allocate_object(ListPayload{std::vector<Value>(10, Value::none())}, nullptr, f.meter));
        f.heap.truncate_roots(depth, f.meter);
    }
    EXPECT_FALSE(f.meter.stop_reason().has_value());
    EXPECT_GT(f.heap.young_collections() + f.heap.full_collections(), 0u);
    EXPECT_LE(f.meter.memory_current(), 64u * 1024);
    // Everything kept alive: the limit is reached and reported, and no slot is taken.
    std::size_t live = f.heap.live_count();
    PyResult<Value> r = f.heap.allocate_object(ListPayload{}, nullptr, f.meter);
    for (int i = 0; r && i < 10000; ++i) r = f.heap.allocate_object(ListPayload{}, nullptr, f.meter);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "memory limit exceeded");
    EXPECT_GT(f.heap.live_count(), live);
    EXPECT_EQ(f.meter.memory_current(), f.heap.total_bytes());
}

TEST(Heap, DeepCopyIsIndependent) {
    HeapFixture f;
    Value l = f.list();
    f.append(l, Value::from_int(1));
    Heap copy = f.heap;
    f.append(l, Value::from_int(2));
    EXPECT_EQ(std::get<ListPayload>(copy.get(l).value()->object).items.size(), 1u);
    EXPECT_EQ(f.items(l).size(), 2u);
}

TEST(Heap, MovedFromHeapResolvesNothing) {
    HeapFixture f;
    Value l = f.list();
    Heap moved = std::move(f.heap);
    EXPECT_EQ(f.heap.get_if_object(l), nullptr);
    EXPECT_EQ(f.heap.slot_count(), 0u);
    EXPECT_NE(moved.get_if_object(l), nullptr);
}

// The code point count of a heap str, over lengths around the eight-byte steps and past the
// point where the per-byte counters are summed.
TEST(Heap, StrCharCountMatchesItsCodePoints) {
    const std::string pieces[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 700, 2039, 2040, 2041, 6000}) {
        std::string text;
        std::uint64_t expected = 0;
        for (std::size_t i = 0; text.size() < n; ++i, ++expected) text += pieces[(i * 7 + i / 3) % 4];
        EXPECT_EQ(HeapStr::make(text).char_count, expected) << n;
        std::string ascii(n, 'x');
        EXPECT_EQ(HeapStr::make(ascii).char_count, n);
        std::string euros;
        for (std::size_t i = 0; i < n; ++i) euros += pieces[2];
        EXPECT_EQ(HeapStr::make(euros).char_count, n);
    }
}

// Under a memory limit past a gigabyte and a half the slot table still gets the room for every
// slot the limit allows at once: a slot held while hundreds of thousands of objects are made
// stays where it was, in the heap and in a copy of it.
TEST(Heap, SlotsStayInPlaceWhileObjectsAreMade) {
    HeapFixture f(4000 * MiB);
    const Value first = f.list();
    f.roots.values.push_back(first);
    const HeapSlot* held = f.heap.get(first).value();
    auto fill = [&](Heap& heap, ResourceMeter& meter) {
        for (int i = 0; i < 300'000; ++i) {
            f.roots.values.push_back(heap.allocate_object(ListPayload{}, &f.roots, meter).value());
            if (i % 1024 == 0) heap.truncate_roots(0, meter);
        }
        heap.truncate_roots(0, meter);
    };
    fill(f.heap, f.meter);
    EXPECT_EQ(f.heap.get(first).value(), held);
    Heap copy = f.heap;
    ResourceMeter copy_meter = f.meter;
    const HeapSlot* held_in_copy = copy.get(first).value();
    fill(copy, copy_meter);
    EXPECT_EQ(copy.get(first).value(), held_in_copy);
    EXPECT_TRUE(std::holds_alternative<ListPayload>(copy.get(f.roots.values.back()).value()->object));
}

// The exit status of a child that caps its address space below the slot table's reserved room
// and makes objects: 0 when the heap goes on making them (the table then grows in steps the host
// gives), or when the cap cannot be set.
int fill_under_address_limit() {
    const rlimit cap{std::uint64_t(3) << 30, std::uint64_t(3) << 30};
    if (setrlimit(RLIMIT_AS, &cap) != 0) return 0;
    HeapFixture f(std::uint64_t(64) << 30);
    for (int i = 0; i < 300'000; ++i) {
        f.roots.values.push_back(f.heap.allocate_object(ListPayload{}, &f.roots, f.meter).value());
        if (i % 1024 == 0) f.heap.truncate_roots(0, f.meter);
    }
    f.heap.truncate_roots(0, f.meter);
    Heap copy = f.heap;
    return std::holds_alternative<ListPayload>(copy.get(f.roots.values.back()).value()->object) ? 0 : 1;
}

TEST(Heap, SlotTableGrowsWhenItsReservationIsRefused) {
    EXPECT_EXIT(std::_Exit(fill_under_address_limit()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tw::py
