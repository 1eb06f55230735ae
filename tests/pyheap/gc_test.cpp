#include <gtest/gtest.h>

#include <random>
#include <set>

#include "fixture.h"
#include "python/heap/scope_take.h"

namespace tw::py {
namespace {

using test::HeapFixture;

bool alive(const Heap& h, Value v) { return h.get(v).has_value(); }

// Builds random graphs of lists with cycles, some old and some young, with roots on the scoped
// root stack and in a root source; after each collection everything reachable is alive, and after
// a full collection nothing else is.
TEST(Gc, RandomGraphsKeepExactlyTheReachable) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        std::mt19937 rng(seed);
        HeapFixture f(64 * test::MiB);
        std::vector<Value> objs;
        std::vector<std::vector<std::size_t>> edges;
        auto add_objects = [&](int n) {
            for (int i = 0; i < n; ++i) {
                objs.push_back(f.list());
                edges.emplace_back();
            }
        };
        auto add_edges = [&](int n) {
            for (int i = 0; i < n; ++i) {
                std::size_t a = rng() % objs.size(), b = rng() % objs.size();
                if (!alive(f.heap, objs[a]) || !alive(f.heap, objs[b])) continue;
                f.append(objs[a], objs[b]);
                edges[a].push_back(b);
            }
        };
        // Which objects the roots reach, by the test's own record of the edges.
        auto reach = [&](const std::vector<Value>& scoped) {
            std::set<std::size_t> seen;
            std::vector<std::size_t> work;
            for (std::size_t i = 0; i < objs.size(); ++i) {
                auto& rv = f.roots.values;
                if (std::find(rv.begin(), rv.end(), objs[i]) != rv.end() ||
                    std::find(scoped.begin(), scoped.end(), objs[i]) != scoped.end())
                    work.push_back(i);
            }
            while (!work.empty()) {
                std::size_t i = work.back();
                work.pop_back();
                if (!seen.insert(i).second) continue;
                for (std::size_t j : edges[i]) work.push_back(j);
            }
            return seen;
        };

        add_objects(150);
        add_edges(300);
        // Roots: some lists on the scoped root stack, some in the root source.
        std::vector<Value> scoped;
        f.drop_scoped_roots();
        for (std::size_t i = 0; i < objs.size(); ++i)
            if (rng() % 20 == 0) f.roots.values.push_back(objs[i]);
        for (std::size_t i = 0; i < objs.size(); ++i)
            if (rng() % 15 == 0) {
                f.heap.push_root(objs[i]);
                scoped.push_back(objs[i]);
            }
        auto expect_after = [&](bool full) {
            auto live = reach(scoped);
            for (std::size_t i = 0; i < objs.size(); ++i) {
                if (live.count(i)) {
                    EXPECT_TRUE(alive(f.heap, objs[i])) << "seed " << seed << " object " << i;
                } else if (full) {
                    EXPECT_FALSE(alive(f.heap, objs[i])) << "seed " << seed << " object " << i;
                }
            }
        };
        ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));
        expect_after(false);
        // New young objects hung from old ones (the write barrier remembers the old lists).
        std::size_t old_count = objs.size();
        add_objects(100);
        for (std::size_t k = old_count; k < objs.size(); ++k) {
            std::size_t a = rng() % old_count;
            if (!alive(f.heap, objs[a])) continue;
            f.append(objs[a], objs[k]);
            edges[a].push_back(k);
            if (rng() % 2) {
                f.append(objs[k], objs[a]);  // a cycle through old and young
                edges[k].push_back(a);
            }
        }
        add_edges(100);
        f.drop_scoped_roots();
        for (Value v : scoped) f.heap.push_root(v);
        ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));
        expect_after(false);
        ASSERT_TRUE(f.heap.collect_full(&f.roots, nullptr, f.meter));
        expect_after(true);
        EXPECT_EQ(f.meter.memory_current(), f.heap.total_bytes());
        std::uint64_t sum = 0;
        for (std::uint32_t i = 0; i < f.heap.slot_count(); ++i)
            if (!f.heap.slot_at(i).is_free()) sum += f.heap.slot_at(i).modeled_size;
        EXPECT_EQ(sum, f.heap.total_bytes());
    }
}

TEST(Gc, PendingPayloadAndScopedRootsSurvive) {
    HeapFixture f;
    Value fresh = f.list();
    Value held = f.list();
    f.drop_scoped_roots();
    f.heap.push_root(held);
    ASSERT_TRUE(f.heap.collect_full(nullptr, nullptr, f.meter));
    EXPECT_FALSE(alive(f.heap, fresh));
    Value fresh2 = f.list();
    f.drop_scoped_roots();
    f.heap.push_root(held);
    HeapObject payload = ListPayload{{fresh2}};
    ASSERT_TRUE(f.heap.collect_full(nullptr, &payload, f.meter));
    EXPECT_TRUE(alive(f.heap, fresh2));
    EXPECT_TRUE(alive(f.heap, held));
    f.drop_scoped_roots();
    ASSERT_TRUE(f.heap.collect_full(nullptr, nullptr, f.meter));
    EXPECT_FALSE(alive(f.heap, held));
}

// A young collection passes over the scoped roots an earlier one found old; a root pushed where
// the stack was cut back below them since is still seen.
TEST(Gc, ScopedRootsPushedAfterACutSurviveYoungCollections) {
    HeapFixture f;
    f.drop_scoped_roots();
    std::vector<Value> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(f.list());  // the allocation roots it
    }
    ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));
    for (Value v : held) EXPECT_TRUE(alive(f.heap, v));
    // Cut below the old roots, then root young objects at the depths they had.
    f.heap.truncate_roots(2, f.meter);
    std::vector<Value> young;
    for (int i = 0; i < 6; ++i) young.push_back(f.list());
    Value unrooted = f.list();
    f.heap.truncate_roots(8, f.meter);
    ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));
    for (Value v : young) EXPECT_TRUE(alive(f.heap, v));
    EXPECT_FALSE(alive(f.heap, unrooted));
    // Roots pushed on top of the old ones are seen too, and the old ones stay alive.
    Value top = f.list();
    ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));
    EXPECT_TRUE(alive(f.heap, top));
    EXPECT_TRUE(alive(f.heap, held[0]));
    EXPECT_TRUE(alive(f.heap, held[1]));
    f.drop_scoped_roots();
    ASSERT_TRUE(f.heap.collect_full(nullptr, nullptr, f.meter));
    EXPECT_FALSE(alive(f.heap, young[0]));
}

// A young collection keeps every class made since the last one, and what it holds, though
// nothing reaches it (an old object may have taken its type); a copied heap does the same.
TEST(Gc, YoungCollectionsKeepTheYoungClasses) {
    HeapFixture f;
    auto make_class = [&](Value held) {
        auto c = Box<ClassRecord>::make();
        c->metaclass = Value::native(NativeKind::BuiltinType, 1);
        c->values.push_back(held);
        return f.heap.allocate_object(ClassPayload{std::move(c)}, &f.roots, f.meter).value();
    };
    Value first_held = f.list();
    Value first = make_class(first_held);
    Value garbage = f.list();
    f.drop_scoped_roots();
    Heap copy = f.heap;
    ResourceMeter copy_meter = f.meter;
    for (auto [h, meter] : {std::pair{&f.heap, &f.meter}, std::pair{&copy, &copy_meter}}) {
        ASSERT_TRUE(h->collect_young(nullptr, nullptr, *meter));
        EXPECT_TRUE(alive(*h, first));
        EXPECT_TRUE(alive(*h, first_held));
        EXPECT_FALSE(alive(*h, garbage));
    }
    // The next generation's classes are kept in turn; the promoted one is no longer held.
    Value second = make_class(Value::none());
    f.drop_scoped_roots();
    ASSERT_TRUE(f.heap.collect_young(nullptr, nullptr, f.meter));
    EXPECT_TRUE(alive(f.heap, second));
    ASSERT_TRUE(f.heap.collect_full(nullptr, nullptr, f.meter));
    EXPECT_FALSE(alive(f.heap, first));
    EXPECT_FALSE(alive(f.heap, second));
}

// An object holding nothing (no attributes, a plain payload) keeps its class alive: the class is
// all such an object reaches, in young and full collections alike.
TEST(Gc, PlainObjectsKeepTheirClasses) {
    HeapFixture f;
    auto c = Box<ClassRecord>::make();
    c->metaclass = Value::native(NativeKind::BuiltinType, 1);
    Value held = f.list();
    c->values.push_back(held);
    const Value cls = f.heap.allocate_object(ClassPayload{std::move(c)}, &f.roots, f.meter).value();
    constexpr TypeId kType = 40;
    f.heap.set_type_class(kType, cls);
    const Value plain = f.heap.allocate_instance(kType, &f.roots, f.meter).value();
    f.drop_scoped_roots();
    f.roots.values = {plain};
    ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));
    ASSERT_TRUE(f.heap.collect_full(&f.roots, nullptr, f.meter));
    EXPECT_TRUE(alive(f.heap, plain));
    EXPECT_TRUE(alive(f.heap, cls));
    EXPECT_TRUE(alive(f.heap, held));
    f.roots.values.clear();
    ASSERT_TRUE(f.heap.collect_full(&f.roots, nullptr, f.meter));
    EXPECT_FALSE(alive(f.heap, plain));
    EXPECT_FALSE(alive(f.heap, held));
}

TEST(Gc, YoungCycleAndRememberedOldList) {
    HeapFixture f;
    Value old_list = f.list();
    f.drop_scoped_roots();
    f.roots.values.push_back(old_list);
    ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));
    EXPECT_FALSE(f.heap.get(old_list).value()->young());
    Value a = f.list(), b = f.list(), kept = f.list();
    f.append(a, b);
    f.append(b, a);
    f.append(old_list, kept);  // remembered by the write barrier
    f.drop_scoped_roots();
    ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));
    EXPECT_FALSE(alive(f.heap, a));
    EXPECT_FALSE(alive(f.heap, b));
    EXPECT_TRUE(alive(f.heap, kept));
    EXPECT_EQ(f.heap.promoted_objects(), 2u);
}

// Young objects reached through old lists and through each other, one in the slot of a young
// object freed apart: a young collection keeps them, in the heap and in a copy taken before it,
// and the next one tells the promoted objects from the new young ones again.
TEST(Gc, YoungCollectionsTellYoungFromOldAcrossReusedSlotsAndCopies) {
    HeapFixture f;
    Value old_list = f.list();
    std::vector<Value> old_items;
    for (int i = 0; i < 8; ++i) {
        old_items.push_back(f.list());
        f.append(old_list, old_items.back());
    }
    f.drop_scoped_roots();
    f.roots.values.push_back(old_list);
    ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));
    const Value gone = f.list();
    f.heap.free_slot(gone.handle().index);
    const Value again = f.list();
    ASSERT_EQ(again.handle().index, gone.handle().index);
    const Value inner = f.list(), via_old = f.list(), garbage = f.list();
    f.append(again, inner);
    f.append(old_list, again);
    f.append(old_items[5], via_old);
    f.append(garbage, old_items[2]);
    f.drop_scoped_roots();
    Heap copy = f.heap;
    ResourceMeter copy_meter = f.meter;
    for (auto [h, meter] : {std::pair{&f.heap, &f.meter}, std::pair{&copy, &copy_meter}}) {
        ASSERT_TRUE(h->collect_young(&f.roots, nullptr, *meter));
        for (Value v : {again, inner, via_old}) EXPECT_FALSE(h->get(v).value()->young());
        for (Value v : old_items) EXPECT_TRUE(alive(*h, v));
        EXPECT_FALSE(alive(*h, gone));
        EXPECT_FALSE(alive(*h, garbage));
    }
    // Young objects hung from the promoted ones, and one left unreached.
    const Value later = f.list(), unreached = f.list();
    f.append(inner, later);
    f.append(unreached, inner);
    f.drop_scoped_roots();
    const std::uint64_t promoted = f.heap.promoted_objects();
    ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));
    EXPECT_TRUE(alive(f.heap, later));
    EXPECT_FALSE(alive(f.heap, unreached));
    EXPECT_EQ(f.heap.promoted_objects(), promoted + 1);
}

// An old list whose recorded tail lies at or past its end once items are taken off (a removal
// needs no barrier): the young collection traces what is left and keeps only the young items
// still held.
TEST(Gc, TailRecordedPastAShrunkListsEnd) {
    for (const std::size_t taken : {1u, 4u, 6u}) {
        HeapFixture f;
        const Value old_list = f.list();
        for (int i = 0; i < 3; ++i) f.append(old_list, Value::from_int(i));
        f.drop_scoped_roots();
        f.roots.values.push_back(old_list);
        ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));
        std::vector<Value> young;
        for (int i = 0; i < 4; ++i) {
            young.push_back(f.list());
            f.append_tail(old_list, young.back());
        }
        auto& items = const_cast<std::vector<Value>&>(std::get<ListPayload>(f.heap.get(old_list).value()->object).items);
        items.resize(items.size() - taken);
        f.drop_scoped_roots();
        ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter)) << taken;
        for (std::size_t i = 0; i < young.size(); ++i)
            EXPECT_EQ(alive(f.heap, young[i]), i + taken < young.size()) << taken << " " << i;
    }
}

// Old sets and dicts record only their new entry slots; a young collection still keeps every
// young object they gained since the last one, and frees what nothing holds.
TEST(Gc, OldSetsAndDictsKeepTheYoungEntriesTheyGain) {
    HeapFixture f(64 * test::MiB);
    test::TestKeys keys;
    const Value s = f.set(), d = f.dict();
    f.roots.values = {s, d};
    f.drop_scoped_roots();
    ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));
    std::vector<Value> kept, dropped;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 50; ++i) {
            const Value member = f.list(), value = f.list();
            ASSERT_TRUE(set_add(f.heap, f.meter, keys, &f.roots, s, member));
            ASSERT_TRUE(dict_set_item(f.heap, f.meter, keys, &f.roots, d, Value::from_int(round * 50 + i), value));
            kept.insert(kept.end(), {member, value});
            dropped.push_back(f.list());
        }
        // An entry of an earlier round given a new value: the old one stays (only a full
        // collection frees old objects), the new one must survive too.
        if (round > 0) {
            const Value value = f.list();
            ASSERT_TRUE(dict_set_item(f.heap, f.meter, keys, &f.roots, d, Value::from_int(round * 50 - 49), value));
            kept.push_back(value);
        }
        f.drop_scoped_roots();
        ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));
        EXPECT_FALSE(f.heap.get(s).value()->young());
        for (const Value& v : kept) ASSERT_TRUE(alive(f.heap, v)) << "round " << round;
        for (const Value& v : dropped) ASSERT_FALSE(alive(f.heap, v)) << "round " << round;
    }
}

// A young collection pays a unit for each entry it visits in changed old objects past the first
// 65,536: a new value stored at the front of a big old list makes it walk the whole list.
TEST(Gc, WalksOfChangedOldObjectsPastAFreeShareArePaid) {
    auto charge_of_walk = [](std::size_t length) {
        HeapFixture f(64 * test::MiB);
        const Value old_list = f.list(std::vector<Value>(length, Value::none()));
        f.roots.values = {old_list};
        f.drop_scoped_roots();
        EXPECT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));
        const Value young = f.list();
        const HeapSlot* live = f.heap.get(old_list).value();
        std::get<ListPayload>(f.heap.slot_mut_tail_storing(live, 0, young).object).items[0] = young;
        f.drop_scoped_roots();
        const std::uint64_t before = f.meter.cpu_used();
        EXPECT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));
        EXPECT_TRUE(alive(f.heap, young));
        return f.meter.cpu_used() - before;
    };
    EXPECT_EQ(charge_of_walk(100000) - charge_of_walk(1000), 100000u - 65536u);
    EXPECT_EQ(charge_of_walk(65536), charge_of_walk(1000));
}

TEST(Gc, FullThresholdDoublesTheSurvivors) {
    HeapFixture f(1024 * test::MiB);
    for (int i = 0; i < 1000; ++i) f.roots.values.push_back(f.list(std::vector<Value>(100, Value::none())));
    f.drop_scoped_roots();
    ASSERT_TRUE(f.heap.collect_full(&f.roots, nullptr, f.meter));
    EXPECT_EQ(f.heap.old_bytes(), 1000u * 2480);
    EXPECT_EQ(f.heap.next_full_threshold(), 2u * 1000 * 2480);
    EXPECT_EQ(f.heap.full_collections(), 1u);
}

// Collects two heaps run through the same random program alike (a young or a full collection,
// the same tenth of their live lists as roots) and expects the same lists to survive with the
// same promotions and charges.
void collect_alike(HeapFixture& a, HeapFixture& b, const std::vector<Value>& a_objs, const std::vector<Value>& b_objs,
                   std::mt19937& rng, bool full, unsigned seed) {
    for (HeapFixture* f : {&a, &b}) {
        f->drop_scoped_roots();
        f->roots.values.clear();
    }
    for (std::size_t i = 0; i < a_objs.size(); ++i)
        if (rng() % 10 == 0 && alive(a.heap, a_objs[i])) {
            a.roots.values.push_back(a_objs[i]);
            b.roots.values.push_back(b_objs[i]);
        }
    for (HeapFixture* f : {&a, &b})
        ASSERT_TRUE(full ? f->heap.collect_full(&f->roots, nullptr, f->meter).has_value()
                         : f->heap.collect_young(&f->roots, nullptr, f->meter).has_value());
    for (std::size_t i = 0; i < a_objs.size(); ++i)
        ASSERT_EQ(alive(a.heap, a_objs[i]), alive(b.heap, b_objs[i])) << "seed " << seed << " object " << i;
    EXPECT_EQ(a.heap.promoted_objects(), b.heap.promoted_objects());
    EXPECT_EQ(a.meter.memory_current(), b.meter.memory_current());
    EXPECT_EQ(a.meter.cpu_used(), b.meter.cpu_used());
}

// Appends through the tail barrier leave each young collection with exactly the live objects of
// appends that remember the whole list: the same random programs run on two heaps, one with
// each barrier, mixed with whole-list changes (stores into old positions) on both.
TEST(Gc, TailBarrierFindsTheSameLiveObjects) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
        std::mt19937 rng(seed);
        HeapFixture whole(64 * test::MiB), tail(64 * test::MiB);
        std::vector<Value> a_objs, b_objs;
        auto step = [&](int n_new, int n_edges) {
            for (int i = 0; i < n_new; ++i) {
                a_objs.push_back(whole.list());
                b_objs.push_back(tail.list());
            }
            for (int i = 0; i < n_edges; ++i) {
                std::size_t x = rng() % a_objs.size(), y = rng() % a_objs.size();
                const bool store = rng() % 4 == 0;
                ASSERT_EQ(alive(whole.heap, a_objs[x]), alive(tail.heap, b_objs[x]));
                ASSERT_EQ(alive(whole.heap, a_objs[y]), alive(tail.heap, b_objs[y]));
                if (!alive(whole.heap, a_objs[x]) || !alive(whole.heap, a_objs[y])) continue;
                if (store && !whole.items(a_objs[x]).empty()) {
                    std::size_t at = rng() % whole.items(a_objs[x]).size();
                    std::get<ListPayload>(whole.heap.slot_mut(a_objs[x]).value()->object).items[at] = a_objs[y];
                    std::get<ListPayload>(tail.heap.slot_mut(b_objs[x]).value()->object).items[at] = b_objs[y];
                } else {
                    whole.append(a_objs[x], a_objs[y]);
                    tail.append_tail(b_objs[x], b_objs[y]);
                }
            }
        };
        for (int round = 0; round < 12; ++round) {
            step(40, 120);
            collect_alike(whole, tail, a_objs, b_objs, rng, round % 5 == 4, seed);
        }
    }
}

// Stores, inserts and removals through the barriers that remember an old list only for what may
// be young (ints and old objects stored over young ones, a store recorded as a tail from its
// position, items moved down past a recorded tail)
// leave each young collection with exactly the live objects of the same changes remembering the
// whole list: the same random programs run on two heaps, one with each barrier.
TEST(Gc, StoreBarriersFindTheSameLiveObjects) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
        std::mt19937 rng(seed);
        HeapFixture whole(64 * test::MiB), lean(64 * test::MiB);
        std::vector<Value> a_objs, b_objs;
        auto step = [&](int n_new, int n_changes) {
            for (int i = 0; i < n_new; ++i) {
                a_objs.push_back(whole.list());
                b_objs.push_back(lean.list());
            }
            for (int i = 0; i < n_changes; ++i) {
                const std::size_t x = rng() % a_objs.size(), y = rng() % a_objs.size();
                ASSERT_EQ(alive(whole.heap, a_objs[x]), alive(lean.heap, b_objs[x]));
                if (!alive(whole.heap, a_objs[x]) || !alive(whole.heap, a_objs[y])) continue;
                // An int half the time, else a list (young or old).
                const bool an_int = rng() % 2 == 0;
                const Value a_item = an_int ? Value::from_int(int(y)) : a_objs[y];
                const Value b_item = an_int ? Value::from_int(int(y)) : b_objs[y];
                const HeapSlot* b_live = lean.heap.get(b_objs[x]).value();
                const std::size_t n = whole.items(a_objs[x]).size();
                switch (n == 0 ? 0 : rng() % 4) {
                    case 0: {
                        whole.append(a_objs[x], a_item);
                        lean.heap.push_root(b_item);
                        const HeapSlot* grown = lean.heap.grow_object_size(b_objs[x], kValueSlotBytes, &lean.roots,
                                                                           lean.meter).value();
                        std::get<ListPayload>(lean.heap.slot_mut_tail_storing(grown, n, b_item).object)
                            .items.push_back(b_item);
                        break;
                    }
                    case 1: {
                        // A store into an old position remembers the list, or records a tail from it.
                        const std::size_t at = rng() % n;
                        std::get<ListPayload>(whole.heap.slot_mut(a_objs[x]).value()->object).items[at] = a_item;
                        HeapSlot& b = rng() % 2 ? lean.heap.slot_mut_storing(b_live, b_item)
                                                : lean.heap.slot_mut_tail_storing(b_live, at, b_item);
                        std::get<ListPayload>(b.object).items[at] = b_item;
                        break;
                    }
                    case 2: {
                        const std::size_t at = rng() % (n + 1);
                        auto& a = std::get<ListPayload>(whole.heap.slot_mut(a_objs[x]).value()->object).items;
                        a.insert(a.begin() + std::ptrdiff_t(at), a_item);
                        auto& b =
                            std::get<ListPayload>(lean.heap.slot_mut_tail_storing(b_live, at, b_item).object).items;
                        b.insert(b.begin() + std::ptrdiff_t(at), b_item);
                        break;
                    }
                    default: {
                        const std::size_t at = rng() % n;
                        auto& a = std::get<ListPayload>(whole.heap.slot_mut(a_objs[x]).value()->object).items;
                        a.erase(a.begin() + std::ptrdiff_t(at));
                        auto& b = std::get<ListPayload>(lean.heap.slot_mut_moving_down(b_live, at).object).items;
                        b.erase(b.begin() + std::ptrdiff_t(at));
                    }
                }
            }
        };
        for (int round = 0; round < 12; ++round) {
            step(40, 160);
            collect_alike(whole, lean, a_objs, b_objs, rng, round % 5 == 4, seed);
        }
    }
}

// Rows unpacked at once and appends that drop their bound method: a tuple taken unbuilt by
// try_unfilled_tuple, or a bound method left unbuilt by grow_after_dropped_bound_method, must
// leave the heap as a built one dropped would, through the collections its allocations trigger:
// the same handles for everything made after, the same charges, the same survivors; a filled
// tuple is a tuple with its items, and the grown list holds its items at its size.
TEST(Gc, UnbuiltObjectsEndAsDroppedOnesDo) {
    HeapFixture built(4 * test::MiB), unbuilt(4 * test::MiB);
    std::mt19937 rng(7);
    std::vector<Value> kept, lists;
    for (int step = 0; step < 60000; ++step) {
        const unsigned pick = rng() % 24;
        if (pick >= 16 && !lists.empty()) {
            // list.append(item) through a bound method dropped at once, on a young or old list.
            const Value l = lists[rng() % lists.size()];
            const Value item = Value::from_int(step);
            ASSERT_TRUE(built.heap.allocate_unrooted_bound_method(l, Value::none(), &built.roots, built.meter));
            built.append_tail(l, item);
            const HeapSlot* live = unbuilt.heap.get(l).value();
            const std::size_t n = std::get<ListPayload>(live->object).items.size();
            if (HeapSlot* grown = unbuilt.heap.grow_after_dropped_bound_method(live, kValueSlotBytes, n, 0, unbuilt.meter)) {
                ASSERT_TRUE(unbuilt.meter.charge_cpu(kBoundMethodBytes / 64));
                std::get<ListPayload>(grown->object).items.push_back(item);
            } else {
                ASSERT_TRUE(unbuilt.heap.allocate_unrooted_bound_method(l, Value::none(), &unbuilt.roots, unbuilt.meter));
                unbuilt.append_tail(l, item);
            }
        } else if (pick < 3) {
            const Value a = built.list(), b = unbuilt.list();
            ASSERT_EQ(a, b) << "step " << step;
            if (pick == 0) {
                built.roots.values.push_back(a);
                unbuilt.roots.values.push_back(b);
                kept.push_back(a);
                lists.push_back(a);
            }
        } else {
            const std::uint64_t width = 1 + rng() % 3;
            const Value a = built.heap.allocate_unfilled_tuple(width, &built.roots, built.meter).value();
            Value b = unbuilt.heap.try_unfilled_tuple(width, unbuilt.meter);
            if (!b.is_present()) b = unbuilt.heap.allocate_unfilled_tuple(width, &unbuilt.roots, unbuilt.meter).value();
            ASSERT_EQ(a, b) << "step " << step;
            if (pick == 3) {
                const std::vector<Value> items(width, Value::from_int(step));
                built.heap.fill_tuple(a, items);
                unbuilt.heap.fill_tuple(b, items);
                built.roots.values.push_back(a);
                unbuilt.roots.values.push_back(b);
                kept.push_back(a);
            }
        }
        built.drop_scoped_roots();
        unbuilt.drop_scoped_roots();
        ASSERT_EQ(built.meter.memory_current(), unbuilt.meter.memory_current()) << "step " << step;
        ASSERT_EQ(built.meter.cpu_used(), unbuilt.meter.cpu_used()) << "step " << step;
    }
    EXPECT_GT(unbuilt.heap.young_collections(), 10u);
    EXPECT_EQ(built.heap.young_collections(), unbuilt.heap.young_collections());
    ASSERT_TRUE(built.heap.collect_full(&built.roots, nullptr, built.meter));
    ASSERT_TRUE(unbuilt.heap.collect_full(&unbuilt.roots, nullptr, unbuilt.meter));
    EXPECT_EQ(built.heap.live_count(), unbuilt.heap.live_count());
    EXPECT_EQ(built.heap.total_bytes(), unbuilt.heap.total_bytes());
    EXPECT_EQ(unbuilt.meter.memory_current(), unbuilt.heap.total_bytes());
    for (const Value v : kept) {
        const HeapSlot* a = built.heap.get(v).value();
        const HeapSlot* b = unbuilt.heap.get(v).value();
        EXPECT_EQ(a->kind(), b->kind());
        EXPECT_EQ(a->modeled_size, b->modeled_size);
        if (const auto* t = std::get_if<TuplePayload>(&b->object)) {
            EXPECT_EQ(t->items.to_vector(), std::get<TuplePayload>(a->object).items.to_vector());
        }
        if (const auto* l = std::get_if<ListPayload>(&b->object)) {
            EXPECT_EQ(l->items, std::get<ListPayload>(a->object).items);
        }
    }
    // Every slot's next user gets the same handle.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(built.list(), unbuilt.list());
}

// A native method called at once takes its bound method unbuilt and holds it through the call:
// collections the call's allocations trigger build it first, so that the call's root keeps it as
// it keeps a built one; a call that ends drops it unbuilt, one whose roots outlive it builds it.
// Handles, charges and survivors match a heap that builds every bound method.
TEST(Gc, HeldBoundMethodsEndAsBuiltOnesDo) {
    HeapFixture built(4 * test::MiB), unbuilt(4 * test::MiB);
    std::mt19937 rng(11);
    std::vector<Value> kept;
    const Value receiver = built.list();
    ASSERT_EQ(receiver, unbuilt.list());
    built.roots.values.push_back(receiver);
    unbuilt.roots.values.push_back(receiver);
    const Value owner = Value::from_int(5);
    for (int step = 0; step < 20000; ++step) {
        const Value a = built.heap.allocate_unrooted_bound_method(receiver, owner, &built.roots, built.meter).value();
        built.heap.push_root(a);
        Value b = unbuilt.heap.try_dropped_bound_method(0, unbuilt.meter);
        const bool held = b.is_present();
        if (held) {
            unbuilt.heap.hold_unbuilt_bound_method(b, receiver, owner);
        } else {
            b = unbuilt.heap.allocate_unrooted_bound_method(receiver, owner, &unbuilt.roots, unbuilt.meter).value();
        }
        unbuilt.heap.push_root(b);
        ASSERT_EQ(a, b) << "step " << step;
        // The call's own allocations, a few of them kept.
        for (unsigned k = rng() % 4; k > 0; --k) {
            const Value x = built.list(), y = unbuilt.list();
            ASSERT_EQ(x, y) << "step " << step;
            if (rng() % 8 == 0) {
                built.roots.values.push_back(x);
                unbuilt.roots.values.push_back(y);
            }
        }
        // Most calls end at once; some leave their callee held by a root.
        const bool outlives = rng() % 10 == 0;
        if (held) {
            if (outlives) unbuilt.heap.build_held_bound_method();
            else unbuilt.heap.release_unbuilt_bound_method();
        }
        built.drop_scoped_roots();
        unbuilt.drop_scoped_roots();
        if (outlives) {
            built.roots.values.push_back(a);
            unbuilt.roots.values.push_back(b);
            kept.push_back(a);
        }
        ASSERT_EQ(built.meter.memory_current(), unbuilt.meter.memory_current()) << "step " << step;
        ASSERT_EQ(built.meter.cpu_used(), unbuilt.meter.cpu_used()) << "step " << step;
    }
    EXPECT_GT(unbuilt.heap.young_collections(), 10u);
    EXPECT_EQ(built.heap.young_collections(), unbuilt.heap.young_collections());
    ASSERT_TRUE(built.heap.collect_full(&built.roots, nullptr, built.meter));
    ASSERT_TRUE(unbuilt.heap.collect_full(&unbuilt.roots, nullptr, unbuilt.meter));
    EXPECT_EQ(built.heap.live_count(), unbuilt.heap.live_count());
    EXPECT_EQ(built.heap.total_bytes(), unbuilt.heap.total_bytes());
    ASSERT_FALSE(kept.empty());
    for (const Value v : kept) {
        const auto* bm = std::get_if<BoundMethodPayload>(&unbuilt.heap.get(v).value()->object);
        ASSERT_NE(bm, nullptr);
        EXPECT_EQ(bm->receiver, receiver);
        EXPECT_EQ(bm->owner, owner);
        EXPECT_TRUE(bm->function.is_absent());
    }
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(built.list(), unbuilt.list());
}

// Scratch objects of a native step taken by try_rooted_unbuilt (charged, on the scoped root stack,
// never built) must leave the heap as built ones would: a collection the step's later
// allocations trigger while they are still rooted keeps and promotes them, and one after their
// roots are gone frees them. Handles, charges, promotions and survivors match a heap that builds
// every one. Runs of steps keep their roots, as the steps of a native call keep them until it
// returns: more scratch objects stay rooted than the heap keeps records of.
TEST(Gc, RootedScratchObjectsEndAsBuiltOnesDo) {
    HeapFixture built(4 * test::MiB), unbuilt(4 * test::MiB);
    std::mt19937 rng(13);
    std::uint64_t taken = 0;
    for (int step = 0; step < 30000; ++step) {
        // A step: scratch objects and other allocations in any order, some of the others kept.
        for (unsigned k = 1 + rng() % 5; k > 0; --k) {
            if (rng() % 3 != 0) {
                // Half of the steps charge CPU and native memory first, in one batch with them.
                const bool batch = rng() % 2 == 0;
                const std::uint64_t native = 8 * (1 + rng() % 4);
                if (batch) {
                    ASSERT_TRUE(built.meter.charge_cpu(3 + native / 64));
                    ASSERT_TRUE(built.meter.charge_memory(native));
                    built.heap.record_native_charge(native);
                }
                std::vector<Heap::UnbuiltSpec> specs;
                std::vector<Value> made;
                for (unsigned j = 1 + rng() % 2; j > 0; --j) {
                    const std::uint64_t n = rng() % 40;
                    specs.push_back({type_id(BuiltinType::Bytes), kSlotBytes + n});
                    made.push_back(built.heap.allocate_object(BytesPayload{std::string(n, 'x')}, &built.roots, built.meter).value());
                }
                std::vector<Heap::ScratchCharge> charges{{Heap::ScratchCharge::Cpu, 0, 3},
                                                         {Heap::ScratchCharge::NativeMemory, 0, native}};
                for (const Heap::UnbuiltSpec& s : specs) charges.push_back({Heap::ScratchCharge::Object, s.type, s.size});
                if (batch ? unbuilt.heap.try_scratch_charges(charges, unbuilt.meter)
                          : unbuilt.heap.try_rooted_unbuilt(specs, unbuilt.meter)) {
                    ++taken;
                } else {
                    if (batch) {
                        ASSERT_TRUE(unbuilt.meter.charge_cpu(3 + native / 64));
                        ASSERT_TRUE(unbuilt.meter.charge_memory(native));
                        unbuilt.heap.record_native_charge(native);
                    }
                    for (const Heap::UnbuiltSpec& s : specs)
                        ASSERT_EQ(unbuilt.heap.allocate_object(BytesPayload{std::string(s.size - kSlotBytes, 'x')}, &unbuilt.roots, unbuilt.meter).value(),
                                  made[&s - specs.data()]);
                }
            } else {
                const Value x = built.list(), y = unbuilt.list();
                ASSERT_EQ(x, y) << "step " << step;
                if (rng() % 16 == 0) {
                    built.roots.values.push_back(x);
                    unbuilt.roots.values.push_back(y);
                }
            }
            ASSERT_EQ(built.heap.root_depth(), unbuilt.heap.root_depth());
        }
        // The step ends; now and then only part of its roots go first.
        if (rng() % 4 == 0) {
            const std::size_t depth = built.heap.root_depth() / 2;
            built.heap.truncate_roots(depth, built.meter);
            unbuilt.heap.truncate_roots(depth, unbuilt.meter);
            const Value x = built.list(), y = unbuilt.list();
            ASSERT_EQ(x, y) << "step " << step;
        }
        if (step % 600 >= 100) {
            built.drop_scoped_roots();
            unbuilt.drop_scoped_roots();
        }
        ASSERT_EQ(built.meter.memory_current(), unbuilt.meter.memory_current()) << "step " << step;
        ASSERT_EQ(built.meter.memory_peak(), unbuilt.meter.memory_peak()) << "step " << step;
        ASSERT_EQ(built.meter.cpu_used(), unbuilt.meter.cpu_used()) << "step " << step;
        ASSERT_EQ(built.heap.promoted_objects(), unbuilt.heap.promoted_objects()) << "step " << step;
    }
    EXPECT_GT(taken, 10000u);
    EXPECT_GT(unbuilt.heap.young_collections(), 10u);
    EXPECT_EQ(built.heap.young_collections(), unbuilt.heap.young_collections());
    ASSERT_TRUE(built.heap.collect_full(&built.roots, nullptr, built.meter));
    ASSERT_TRUE(unbuilt.heap.collect_full(&unbuilt.roots, nullptr, unbuilt.meter));
    EXPECT_EQ(built.heap.live_count(), unbuilt.heap.live_count());
    EXPECT_EQ(built.heap.total_bytes(), unbuilt.heap.total_bytes());
    EXPECT_EQ(unbuilt.meter.memory_current(), unbuilt.heap.total_bytes());
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(built.list(), unbuilt.list());
}

// Scratch objects of one type and size after CPU units: try_scratch_objects leaves the charges,
// the peak, the roots and the heap's handles and collections as try_scratch_charges does with the
// units placed among the objects, and refuses exactly when it refuses.
TEST(Gc, ScratchObjectsOfOneSizeEndAsScratchChargesDo) {
    HeapFixture charged(2 * test::MiB), summed(2 * test::MiB);
    std::mt19937 rng(41);
    std::uint64_t taken = 0;
    for (int step = 0; step < 30000; ++step) {
        const std::size_t n = rng() % (Heap::kMaxRootedUnbuilt + 1);
        const std::uint64_t size = kSlotBytes + rng() % 100;
        std::vector<Heap::ScratchCharge> charges;
        std::uint64_t cpu = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint64_t units = rng() % 4;
            cpu += units;
            charges.push_back({Heap::ScratchCharge::Cpu, 0, units});
            charges.push_back({Heap::ScratchCharge::Object, Heap::kBoundMethodType, size});
        }
        const bool a = charged.heap.try_scratch_charges(charges, charged.meter);
        const bool b = summed.heap.try_scratch_objects(cpu, n, Heap::kBoundMethodType, size, summed.meter);
        ASSERT_EQ(a, b) << "step " << step;
        if (a) taken += n != 0;
        ASSERT_EQ(charged.heap.root_depth(), summed.heap.root_depth()) << "step " << step;
        ASSERT_EQ(charged.meter.cpu_used(), summed.meter.cpu_used()) << "step " << step;
        ASSERT_EQ(charged.meter.memory_peak(), summed.meter.memory_peak()) << "step " << step;
        // Other allocations while they are rooted, some of them kept.
        const Value x = charged.list(), y = summed.list();
        ASSERT_EQ(x, y) << "step " << step;
        if (rng() % 8 == 0) {
            charged.roots.values.push_back(x);
            summed.roots.values.push_back(y);
        }
        if (rng() % 2 == 0) {
            charged.drop_scoped_roots();
            summed.drop_scoped_roots();
        }
        ASSERT_EQ(charged.meter.memory_current(), summed.meter.memory_current()) << "step " << step;
    }
    EXPECT_GT(taken, 10000u);
    EXPECT_GT(summed.heap.young_collections(), 10u);
    EXPECT_EQ(charged.heap.young_collections(), summed.heap.young_collections());
    EXPECT_EQ(charged.heap.promoted_objects(), summed.heap.promoted_objects());
    ASSERT_TRUE(charged.heap.collect_full(&charged.roots, nullptr, charged.meter));
    ASSERT_TRUE(summed.heap.collect_full(&summed.roots, nullptr, summed.meter));
    EXPECT_EQ(charged.heap.live_count(), summed.heap.live_count());
    EXPECT_EQ(charged.heap.total_bytes(), summed.heap.total_bytes());
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(charged.list(), summed.list());
}

// A step of scratch 0-d arrays whose roots the loop drops at once: try_dropped_scratch leaves the
// charges, the peak, the roots, the native charges and the heap's handles and collections as
// try_scratch_charges followed by truncate_roots does, and refuses exactly when it refuses.
TEST(Gc, DroppedScratchStepsEndAsRootedOnesDo) {
    HeapFixture rooted(2 * test::MiB), dropped(2 * test::MiB);
    std::mt19937 rng(29);
    const Value held = rooted.list();
    ASSERT_EQ(held, dropped.list());
    rooted.roots.values.push_back(held);
    dropped.roots.values.push_back(held);
    std::uint64_t taken = 0;
    for (int step = 0; step < 30000; ++step) {
        // What the scope holds before the step: the scope's roots, and roots of the step above it.
        const std::size_t depth = rng() % 3, above = rng() % 2;
        for (HeapFixture* f : {&rooted, &dropped})
            for (std::size_t i = 0; i < depth + above; ++i) f->heap.push_root(held);
        if (rng() % 3 == 0) {
            const std::uint64_t charge = 8 + rng() % 100;
            for (HeapFixture* f : {&rooted, &dropped}) {
                ASSERT_TRUE(f->meter.charge_memory(charge));
                f->heap.record_native_charge(charge);
            }
        }
        std::vector<Heap::DroppedScratch> entries;
        std::vector<Heap::ScratchCharge> charges{{Heap::ScratchCharge::Cpu, 0, 3 + rng() % 5}};
        for (unsigned k = 1 + rng() % 3; k > 0; --k) {
            const std::uint64_t memory = 1 + rng() % 16, storage = kSlotBytes + 1 + rng() % 16, array = kSlotBytes + 72;
            entries.push_back({memory, storage, array});
            charges.push_back({Heap::ScratchCharge::NativeMemory, 0, memory});
            charges.push_back({Heap::ScratchCharge::Object, type_id(BuiltinType::Native), storage});
            charges.push_back({Heap::ScratchCharge::Object, type_id(BuiltinType::Array), array});
        }
        const bool a = rooted.heap.try_scratch_charges(charges, rooted.meter);
        const bool b = dropped.heap.try_dropped_scratch(charges[0].amount, entries, depth, dropped.meter);
        ASSERT_EQ(a, b) << "step " << step;
        if (a) {
            ++taken;
            rooted.heap.truncate_roots(depth, rooted.meter);
        } else {
            // Refused: the objects come as built ones, on a collection's terms.
            const Value x = rooted.list(), y = dropped.list();
            ASSERT_EQ(x, y) << "step " << step;
        }
        ASSERT_EQ(rooted.heap.root_depth(), dropped.heap.root_depth()) << "step " << step;
        ASSERT_EQ(rooted.meter.memory_current(), dropped.meter.memory_current()) << "step " << step;
        ASSERT_EQ(rooted.meter.memory_peak(), dropped.meter.memory_peak()) << "step " << step;
        ASSERT_EQ(rooted.meter.cpu_used(), dropped.meter.cpu_used()) << "step " << step;
        const Value x = rooted.list(), y = dropped.list();
        ASSERT_EQ(x, y) << "step " << step;
        if (rng() % 8 == 0) {
            rooted.roots.values.push_back(x);
            dropped.roots.values.push_back(y);
        }
        rooted.drop_scoped_roots();
        dropped.drop_scoped_roots();
        ASSERT_EQ(rooted.meter.memory_current(), dropped.meter.memory_current()) << "step " << step;
    }
    EXPECT_GT(taken, 10000u);
    EXPECT_GT(dropped.heap.young_collections(), 10u);
    EXPECT_EQ(rooted.heap.young_collections(), dropped.heap.young_collections());
    ASSERT_TRUE(rooted.heap.collect_full(&rooted.roots, nullptr, rooted.meter));
    ASSERT_TRUE(dropped.heap.collect_full(&dropped.roots, nullptr, dropped.meter));
    EXPECT_EQ(rooted.heap.live_count(), dropped.heap.live_count());
    EXPECT_EQ(rooted.heap.total_bytes(), dropped.heap.total_bytes());
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(rooted.list(), dropped.list());
}

// Steps of scratch 0-d arrays whose roots stay until a native loop ends (a builtin's additions or
// comparisons over an array's scalars): try_rooted_scratch_pairs, which builds the objects at
// once, leaves the charges, the peak, the roots, the native charges and the heap's handles,
// collections and promotions as try_scratch_charges does, and refuses exactly when it refuses.
// Runs of many steps keep far more objects rooted than the heap keeps records of; some roots go
// in the middle of a run and the native charges above them are refunded.
TEST(Gc, RootedScratchPairsEndAsScratchChargesDo) {
    HeapFixture charged(2 * test::MiB), built(2 * test::MiB);
    std::mt19937 rng(53);
    std::uint64_t taken = 0;
    for (int step = 0; step < 30000; ++step) {
        const std::uint64_t work = rng() % 6;
        std::vector<Heap::ScratchCharge> charges{{Heap::ScratchCharge::Cpu, 0, work}};
        std::vector<std::uint32_t> memory, sizes;
        std::uint64_t cpu = work, native = 0, object_bytes = 0;
        for (unsigned k = 1 + rng() % Heap::kMaxDroppedScratch; k > 0; --k) {
            const std::uint32_t m = rng() % 3 == 0 ? 0 : 1 + rng() % 100, storage = std::uint32_t(kSlotBytes + rng() % 80),
                                array = std::uint32_t(kSlotBytes + 72);
            charges.push_back({Heap::ScratchCharge::NativeMemory, 0, m});
            charges.push_back({Heap::ScratchCharge::Object, type_id(BuiltinType::Native), storage});
            charges.push_back({Heap::ScratchCharge::Object, type_id(BuiltinType::Array), array});
            memory.push_back(m), sizes.push_back(storage), sizes.push_back(array);
            cpu += m / 64 + storage / 64 + array / 64, native += m, object_bytes += storage + array;
        }
        const bool a = charged.heap.try_scratch_charges(charges, charged.meter);
        const bool b = built.heap.try_rooted_scratch_pairs(cpu, native, object_bytes, memory, sizes, type_id(BuiltinType::Native),
                                                           type_id(BuiltinType::Array), built.meter);
        ASSERT_EQ(a, b) << "step " << step;
        taken += a;
        ASSERT_EQ(charged.heap.root_depth(), built.heap.root_depth()) << "step " << step;
        ASSERT_EQ(charged.meter.cpu_used(), built.meter.cpu_used()) << "step " << step;
        ASSERT_EQ(charged.meter.memory_peak(), built.meter.memory_peak()) << "step " << step;
        // Other allocations while the objects are rooted, some of them kept; refused steps make
        // theirs this way too.
        if (!a || rng() % 4 == 0) {
            const Value x = charged.list(), y = built.list();
            ASSERT_EQ(x, y) << "step " << step;
            if (rng() % 8 == 0) {
                charged.roots.values.push_back(x);
                built.roots.values.push_back(y);
            }
        }
        // Now and then part of the run's roots go (with the native charges above them), and
        // every few hundred steps the run ends.
        if (rng() % 64 == 0) {
            const std::size_t depth = charged.heap.root_depth() / 2;
            charged.heap.truncate_roots(depth, charged.meter);
            built.heap.truncate_roots(depth, built.meter);
        }
        if (step % 500 == 499) {
            charged.drop_scoped_roots();
            built.drop_scoped_roots();
        }
        ASSERT_EQ(charged.meter.memory_current(), built.meter.memory_current()) << "step " << step;
    }
    EXPECT_GT(taken, 10000u);
    EXPECT_GT(built.heap.young_collections(), 10u);
    EXPECT_EQ(charged.heap.young_collections(), built.heap.young_collections());
    EXPECT_EQ(charged.heap.promoted_objects(), built.heap.promoted_objects());
    ASSERT_TRUE(charged.heap.collect_full(&charged.roots, nullptr, charged.meter));
    ASSERT_TRUE(built.heap.collect_full(&built.roots, nullptr, built.meter));
    EXPECT_EQ(charged.heap.live_count(), built.heap.live_count());
    EXPECT_EQ(charged.heap.total_bytes(), built.heap.total_bytes());
    EXPECT_EQ(charged.meter.cpu_used(), built.meter.cpu_used());
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(charged.list(), built.list());
}

// An append whose load made a rooted bound method (roots or native charges were held above the
// scope) and whose header then dropped them: grow_after_dropped_bound_method_and_roots leaves
// the charges, the peak, the roots and the heap as those steps do, or changes nothing.
TEST(Gc, AppendsDroppingHeldRootsEndAsTheStepsDo) {
    HeapFixture built(2 * test::MiB), unbuilt(2 * test::MiB);
    std::mt19937 rng(5);
    const Value l = built.list();
    ASSERT_EQ(l, unbuilt.list());
    built.roots.values.push_back(l);
    unbuilt.roots.values.push_back(l);
    std::uint64_t taken = 0;
    for (int step = 0; step < 30000; ++step) {
        // A formatted item's leftovers: a root, a native charge at the scope's depth, or both.
        const Value item = Value::from_int(step);
        const unsigned pick = rng() % 4;
        const std::uint64_t charge = 16 + rng() % 400;
        for (HeapFixture* f : {&built, &unbuilt}) {
            if (pick & 1) f->heap.push_root(f->roots.values[0]);
            if (pick & 2) {
                ASSERT_TRUE(f->meter.charge_memory(charge));
                f->heap.record_native_charge(charge);
            }
        }
        const std::size_t depth = 0;
        ASSERT_TRUE(built.heap.allocate_bound_method(BoundMethodPayload{Value::absent(), l, Value::none()}, &built.roots,
                                                     built.meter));
        built.heap.truncate_roots(depth, built.meter);
        built.append_tail(l, item);
        const HeapSlot* live = unbuilt.heap.get(l).value();
        const std::size_t n = std::get<ListPayload>(live->object).items.size();
        if (HeapSlot* grown = unbuilt.heap.grow_after_dropped_bound_method_and_roots(
                live, kValueSlotBytes, n, kBoundMethodBytes / 64, depth, unbuilt.meter)) {
            std::get<ListPayload>(grown->object).items.push_back(item);
            ++taken;
        } else {
            ASSERT_TRUE(unbuilt.heap.allocate_bound_method(BoundMethodPayload{Value::absent(), l, Value::none()},
                                                           &unbuilt.roots, unbuilt.meter));
            unbuilt.heap.truncate_roots(depth, unbuilt.meter);
            unbuilt.append_tail(l, item);
        }
        built.drop_scoped_roots();
        unbuilt.drop_scoped_roots();
        ASSERT_EQ(built.heap.root_depth(), unbuilt.heap.root_depth());
        ASSERT_EQ(built.meter.memory_current(), unbuilt.meter.memory_current()) << "step " << step;
        ASSERT_EQ(built.meter.memory_peak(), unbuilt.meter.memory_peak()) << "step " << step;
        ASSERT_EQ(built.meter.cpu_used(), unbuilt.meter.cpu_used()) << "step " << step;
    }
    EXPECT_GT(taken, 20000u);
    EXPECT_EQ(built.heap.young_collections(), unbuilt.heap.young_collections());
    EXPECT_EQ(built.items(l), unbuilt.items(l));
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(built.list(), unbuilt.list());
}

// The same growth with the work of the fused steps: refused whole, with nothing changed and no
// stop recorded, when the work has no room; taken with exactly the room left, the peak that of
// the bound method made before the native charge's refund.
TEST(Gc, AppendDroppingHeldRootsTakesItsWorkOrNothing) {
    constexpr std::uint64_t kCpu = 100;
    HeapFixture f(2 * test::MiB, kCpu);
    const Value l = f.list();
    f.roots.values.push_back(l);
    f.drop_scoped_roots();
    f.heap.push_root(l);
    ASSERT_TRUE(f.meter.charge_memory(4096));
    f.heap.record_native_charge(4096);
    const std::uint64_t cpu = f.meter.cpu_used(), memory = f.meter.memory_current();
    ASSERT_LT(cpu, kCpu);
    const HeapSlot* live = f.heap.get(l).value();
    EXPECT_EQ(f.heap.grow_after_dropped_bound_method_and_roots(live, kValueSlotBytes, 0, kCpu - cpu + 1, 0, f.meter),
              nullptr);
    EXPECT_EQ(f.meter.cpu_used(), cpu);
    EXPECT_EQ(f.meter.memory_current(), memory);
    EXPECT_EQ(f.heap.root_depth(), 1u);
    EXPECT_FALSE(f.meter.stop_reason());
    ASSERT_NE(f.heap.grow_after_dropped_bound_method_and_roots(live, kValueSlotBytes, 0, kCpu - cpu, 0, f.meter),
              nullptr);
    EXPECT_EQ(f.meter.cpu_used(), kCpu);
    EXPECT_EQ(f.meter.memory_current(), memory - 4096 + kBoundMethodBytes + kValueSlotBytes);
    EXPECT_EQ(f.meter.memory_peak(), memory + kBoundMethodBytes);
    EXPECT_EQ(f.heap.root_depth(), 0u);
}

// The records of freed functions, generators, scopes and attribute stores come back empty from
// the heap's takes, whether taken before the next collection or after it; those that held more
// room than a spare keeps (or a dictionary) are never handed out again. An attribute store that
// spilled its values keeps the room of its vector.
TEST(Gc, FreedRecordsComeBackEmptyAndTheLargeOnesAreDropped) {
    for (const bool collect_between : {false, true}) {
        HeapFixture f;
        const Value filler = f.list();
        auto function = [&](std::size_t defaults, std::string name) {
            Box<FunctionRecord> r = f.heap.take_function_record();
            r->name = name;
            r->qualname = "outer.<locals>." + name;
            r->defaults.assign(defaults, filler);
            r->keyword_defaults.push_back({7, filler});
            r->closure = r->globals = r->defining_class = filler;
            FunctionRecord* raw = r.get();
            EXPECT_TRUE(f.heap.allocate_function(FunctionPayload{std::move(r)}, &f.roots, f.meter));
            return raw;
        };
        auto generator = [&](std::size_t saved) {
            Box<GeneratorRecord> r = f.heap.take_generator_record();
            r->function = r->scope = r->globals = r->return_value = filler;
            r->saved_values.assign(saved, filler);
            r->saved_locals.assign(2, filler);
            r->saved_handlers.push_back({1, 2, 3});
            r->resume_position = 9;
            r->finished = r->fast_locals = true;
            GeneratorRecord* raw = r.get();
            EXPECT_TRUE(f.heap.allocate_generator(GeneratorPayload{std::move(r)}, &f.roots, f.meter));
            return raw;
        };
        auto scope = [&](std::size_t entries) {
            Box<Namespace> ns = f.heap.take_namespace();
            ns->slots.assign(3, filler);
            ns->parent = filler;
            for (std::size_t i = 0; i < entries; ++i) ns->insert(Symbol(i), filler);
            Namespace* raw = ns.get();
            EXPECT_TRUE(f.heap.allocate_namespace(NamespacePayload{std::move(ns)}, &f.roots, f.meter));
            return raw;
        };
        auto instance = [&](bool dictionary, std::size_t values) {
            const Value v = f.heap.allocate_instance(0, &f.roots, f.meter).value();
            Box<AttributeStore> a = f.heap.take_attribute_store();
            a->shape = 5;
            for (std::size_t i = 0; i < values; ++i) a->shaped_values.push_back(filler);
            a->dictionary = dictionary;
            a->dict_mapping = filler;
            a->unpaid = true;
            AttributeStore* raw = a.get();
            f.heap.slot_mut(v).value()->attributes = std::move(a);
            return raw;
        };
        const FunctionRecord* small_function = function(2, "f");
        function(40, "g");
        function(0, std::string(200, 'n'));
        const GeneratorRecord* small_generator = generator(3);
        generator(100);
        const Namespace* small_scope = scope(4);
        scope(12);
        const AttributeStore* small_store = instance(false, 1);
        const AttributeStore* spilled_store = instance(false, ShapedValues::kInPlace + 3);
        instance(false, 40);
        instance(true, 1);
        f.roots.values = {filler};
        f.drop_scoped_roots();
        ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));
        if (collect_between) {
            ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));
        }

        std::vector<const void*> taken;
        for (int i = 0; i < 3; ++i) {
            Box<FunctionRecord> r = f.heap.take_function_record();
            EXPECT_TRUE(r->name.empty() && r->qualname.empty() && !r->code && r->code_size == 0);
            EXPECT_TRUE(r->defaults.empty() && r->keyword_defaults.empty());
            EXPECT_TRUE(r->defaults.capacity() < 40 && r->name.capacity() < 200);
            EXPECT_TRUE(r->closure.is_absent() && r->globals.is_absent() && r->defining_class.is_absent());
            taken.push_back(r.get());
            Box<GeneratorRecord> g = f.heap.take_generator_record();
            EXPECT_TRUE(g->function.is_absent() && g->scope.is_absent() && g->globals.is_absent());
            EXPECT_EQ(g->return_value, Value::none());
            EXPECT_TRUE(g->saved_values.empty() && g->saved_locals.empty() && g->saved_handlers.empty());
            EXPECT_TRUE(g->resume_position == 0 && !g->finished && !g->fast_locals);
            EXPECT_LT(g->saved_values.capacity(), 100u);
            taken.push_back(g.get());
            Box<Namespace> ns = f.heap.take_namespace();
            EXPECT_TRUE(ns->slots.empty() && !ns->parent && ns->entries().empty() && !ns->has_index());
            EXPECT_EQ(ns->names_tag(), 0u);
            EXPECT_LT(ns->entries_mut().capacity(), 12u);
            taken.push_back(ns.get());
            Box<AttributeStore> a = f.heap.take_attribute_store();
            EXPECT_TRUE(a->shape == 0 && a->shaped_values.empty() && a->dict_mapping.is_absent() && !a->unpaid);
            EXPECT_FALSE(a->dictionary);
            EXPECT_LT(a->shaped_values.spilled_room(), 40u);
            // A store that spilled takes values again past its old count, in order.
            for (std::size_t k = 0; k < ShapedValues::kInPlace + 5; ++k) a->shaped_values.push_back(Value::from_int(k));
            for (std::size_t k = 0; k < ShapedValues::kInPlace + 5; ++k)
                ASSERT_EQ(a->shaped_values[k], Value::from_int(k));
            taken.push_back(a.get());
        }
        for (const void* reused : {static_cast<const void*>(small_function), static_cast<const void*>(small_generator),
                                   static_cast<const void*>(small_scope), static_cast<const void*>(small_store),
                                   static_cast<const void*>(spilled_store)})
            EXPECT_NE(std::find(taken.begin(), taken.end(), reused), taken.end()) << collect_between;
    }
}

// A scope's slots live in its record up to a few and in storage of their own past that: they read
// back and grow in place, copy with the heap (the copy's own, whichever way they are kept), and a
// record freed with spilled slots comes back empty.
TEST(Gc, ScopeSlotsInTheRecordAndPastItCopyWithTheHeap) {
    HeapFixture f;
    auto scope = [&](std::size_t n) {
        Box<Namespace> ns = f.heap.take_namespace();
        for (std::size_t i = 0; i < n; ++i) ns->slots.push_back(Value::from_int(std::int64_t(i)));
        Namespace* raw = ns.get();
        const Value v = f.heap.allocate_namespace(NamespacePayload{std::move(ns)}, &f.roots, f.meter).value();
        return std::pair{v, raw};
    };
    auto slots_of = [](const Heap& h, Value v) {
        const auto& slots = std::get<NamespacePayload>((*h.get(v))->object).scope->slots;
        return std::vector<Value>(slots.begin(), slots.end());
    };
    auto counting = [](std::size_t n) {
        std::vector<Value> vs;
        for (std::size_t i = 0; i < n; ++i) vs.push_back(Value::from_int(std::int64_t(i)));
        return vs;
    };
    for (const std::size_t n : {std::size_t(0), Namespace::kInlineSlots, Namespace::kInlineSlots + 1, std::size_t(20)}) {
        auto [v, raw] = scope(n);
        EXPECT_EQ(slots_of(f.heap, v), counting(n)) << n;
        Heap copy = f.heap;
        raw->slots.resize(n + 3);
        raw->slots[0] = Value::none();
        EXPECT_EQ(slots_of(copy, v), counting(n)) << n;
        EXPECT_EQ(raw->slots.size(), n + 3);
        EXPECT_EQ(raw->slots[0], Value::none());
        EXPECT_TRUE(raw->slots.back().is_absent());
        const Namespace* copied = std::get<NamespacePayload>((*copy.get(v))->object).scope.get();
        EXPECT_NE(copied->slots.data(), raw->slots.data());
    }
    // The scope of 8 slots (5 grown by 3) is freed and its record taken again, with room kept.
    const Namespace* raw = scope(Namespace::kInlineSlots + 4).second;
    f.drop_scoped_roots();
    f.roots.values = {};
    ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));
    bool reused = false;
    for (int i = 0; i < 8 && !reused; ++i) {
        Box<Namespace> ns = f.heap.take_namespace();
        EXPECT_TRUE(ns->slots.empty());
        reused = ns.get() == raw;
        if (reused) EXPECT_GE(ns->slots.capacity(), Namespace::kInlineSlots + 4);
    }
    EXPECT_TRUE(reused);
}

// Scope records come from blocks the heap owns: a record dropped goes back to them for the next
// one, copies and moves of the heap keep every scope's values whatever blocks it was made in,
// and a record that outlives its heap is still freed whole.
TEST(Gc, ScopeRecordsOutliveCopiesMovesAndTheirHeap) {
    HeapFixture f;
    const Namespace* dropped = f.heap.take_namespace().get();
    EXPECT_EQ(f.heap.take_namespace().get(), dropped);
    auto scope = [&](Heap& h, std::int64_t n) {
        Box<Namespace> ns = h.take_namespace();
        ns->slots.assign(std::size_t(n), Value::from_int(n));
        return h.allocate_namespace(NamespacePayload{std::move(ns)}, nullptr, f.meter).value();
    };
    auto first_slot = [](const Heap& h, Value v) {
        return std::get<NamespacePayload>((*h.get(v))->object).scope->slots[0];
    };
    std::vector<Value> made;
    for (std::int64_t n = 1; n <= 100; ++n) made.push_back(scope(f.heap, n));
    auto copy = std::make_unique<Heap>(f.heap);
    const Value in_copy = scope(*copy, 7);
    auto moved = std::make_unique<Heap>(std::move(f.heap));
    Box<Namespace> kept = moved->take_namespace();
    kept->slots.assign(3, Value::none());
    moved.reset();
    for (std::int64_t n = 1; n <= 100; ++n) EXPECT_EQ(first_slot(*copy, made[std::size_t(n - 1)]), Value::from_int(n));
    EXPECT_EQ(first_slot(*copy, in_copy), Value::from_int(7));
    *copy = Heap();
    EXPECT_EQ(kept->slots.size(), 3u);
    kept.reset();
}

// Records taken to be filled keep the fields their taker writes, but a function's defaults and a
// generator's saved stacks, return value, position and state come back empty all the same.
TEST(Gc, RecordsTakenToFillComeBackWithoutDefaultsOrSavedState) {
    for (const bool collect_between : {false, true}) {
        HeapFixture f;
        const Value filler = f.list();
        for (const std::size_t defaults : {std::size_t(2), std::size_t(40)}) {
            Box<FunctionRecord> r = f.heap.take_function_record();
            r->name = "f";
            r->defaults.assign(defaults, filler);
            r->keyword_defaults.push_back({7, filler});
            EXPECT_TRUE(f.heap.allocate_function(FunctionPayload{std::move(r)}, &f.roots, f.meter));
            Box<GeneratorRecord> g = f.heap.take_generator_record();
            g->return_value = filler;
            g->saved_values.assign(defaults, filler);
            g->saved_exceptions.push_back(filler);
            g->saved_with.push_back(filler);
            g->saved_handlers.push_back({1, 2, 3});
            g->resume_position = 9;
            g->finished = g->executing = true;
            EXPECT_TRUE(f.heap.allocate_generator(GeneratorPayload{std::move(g)}, &f.roots, f.meter));
        }
        f.roots.values = {filler};
        f.drop_scoped_roots();
        ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));
        if (collect_between) {
            ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));
        }
        for (int i = 0; i < 2; ++i) {
            Box<FunctionRecord> r = f.heap.take_function_record_to_fill();
            EXPECT_TRUE(r->defaults.empty() && r->keyword_defaults.empty()) << collect_between;
            EXPECT_LT(r->defaults.capacity(), 40u);
            Box<GeneratorRecord> g = f.heap.take_generator_record_to_fill();
            EXPECT_TRUE(g->saved_values.empty() && g->saved_exceptions.empty() && g->saved_with.empty() &&
                        g->saved_handlers.empty())
                << collect_between;
            EXPECT_EQ(g->return_value, Value::none());
            EXPECT_TRUE(g->resume_position == 0 && !g->finished && !g->executing) << collect_between;
            EXPECT_LT(g->saved_values.capacity(), 40u);
        }
    }
}


// The item storage of freed tuples and lists comes back empty from take_items, with the room
// asked for; a live object's storage is never handed out, and a list grown by push_item, its
// storage moved to spare storage of more room on the way, keeps its items in order. (A tuple of
// two items or fewer holds them in its slot: it has no storage of its own.)
TEST(Gc, FreedItemStorageComesBackEmptyAndLiveStorageStays) {
    HeapFixture f;
    const Value one = Value::from_int(1);
    auto tuple_data = [&](Value t) { return std::get<TuplePayload>(f.heap.get(t).value()->object).items.data(); };
    const Value kept = f.heap.allocate_tuple({one, one, one}, &f.roots, f.meter).value();
    const Value dropped = f.heap.allocate_tuple({one, one, one}, &f.roots, f.meter).value();
    const Value dropped_list = f.list(std::vector<Value>(4, one));
    const Value* kept_data = tuple_data(kept);
    const Value* dropped_data = tuple_data(dropped);
    const Value* list_data = f.items(dropped_list).data();
    f.roots.values = {kept};
    f.drop_scoped_roots();
    ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));

    std::vector<Value> three = f.heap.take_items(3);
    EXPECT_TRUE(three.empty());
    EXPECT_EQ(three.capacity(), 3u);
    EXPECT_EQ(three.data(), dropped_data);
    const std::vector<Value> fresh = f.heap.take_items(3);
    EXPECT_TRUE(fresh.empty() && fresh.capacity() >= 3);
    EXPECT_NE(fresh.data(), kept_data);
    std::vector<Value> four = f.heap.take_items(4);
    EXPECT_TRUE(four.empty());
    EXPECT_EQ(four.data(), list_data);
    EXPECT_EQ(f.heap.take_items(0).capacity(), 0u);
    EXPECT_GE(f.heap.take_items(1000).capacity(), 1000u);
    EXPECT_EQ(std::get<TuplePayload>(f.heap.get(kept).value()->object).items.to_vector(), std::vector<Value>(3, one));

    std::vector<Value> grown;
    for (int i = 0; i < 40; ++i) f.heap.push_item(grown, Value::from_int(i));
    ASSERT_EQ(grown.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(grown[std::size_t(i)], Value::from_int(i));
}

// The source lists of freed iterators give their storage to the next iterators of as many
// sources, holding the new sources; a live iterator's and a heap copy's lists are their own.
TEST(Gc, FreedIteratorSourceStorageHoldsTheNextSources) {
    HeapFixture f;
    const Value a = Value::from_int(1), b = Value::from_int(2), c = Value::from_int(3);
    auto zip = [&](std::initializer_list<Value> sources) {
        return f.heap
            .allocate_object(ZipIteratorPayload{Value::absent(), f.heap.take_sources(sources.begin(), sources.size()), {}, false},
                             &f.roots, f.meter)
            .value();
    };
    auto sources = [&](Value z) -> const ValueList& {
        return std::get<ZipIteratorPayload>(f.heap.get(z).value()->object).sources;
    };
    const Value kept = zip({a, b});
    const Value dropped_pair = zip({a, b});
    const Value dropped_one = zip({c});
    const Value dropped_three = zip({a, b, c});
    const Value* pair_data = sources(dropped_pair).data();
    const Value* one_data = sources(dropped_one).data();
    const Value* three_data = sources(dropped_three).data();
    f.roots.values = {kept};
    f.drop_scoped_roots();
    ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));

    Heap copy = f.heap;
    const ValueList fresh = copy.take_sources(&c, 1);
    EXPECT_NE(fresh.data(), one_data);
    EXPECT_NE(fresh.data(), pair_data);

    const ValueList one = f.heap.take_sources(&c, 1);
    const ValueList pair = f.heap.take_sources(std::array<Value, 2>{c, a}.data(), 2);
    const ValueList three = f.heap.take_sources(std::array<Value, 3>{c, b, a}.data(), 3);
    EXPECT_EQ(std::set<const Value*>({one.data(), pair.data()}), std::set<const Value*>({one_data, pair_data}));
    EXPECT_EQ(three.data(), three_data);
    EXPECT_EQ(std::vector<Value>(one.begin(), one.end()), std::vector<Value>({c}));
    EXPECT_EQ(std::vector<Value>(pair.begin(), pair.end()), std::vector<Value>({c, a}));
    EXPECT_EQ(std::vector<Value>(three.begin(), three.end()), std::vector<Value>({c, b, a}));
    EXPECT_TRUE(f.heap.take_sources(nullptr, 0).empty());
    EXPECT_EQ(std::vector<Value>(sources(kept).begin(), sources(kept).end()), std::vector<Value>({a, b}));
}

// Iterators made with the room of their sources' storage noted charge as allocate_object makes
// them, and freed, in the heap or in a copy of it, give that storage to the next iterators of as
// many sources.
TEST(Gc, IteratorsWithNotedSourceRoomKeepTheirStorageByRoom) {
    HeapFixture f, g;
    const Value a = Value::from_int(1), b = Value::from_int(2), c = Value::from_int(3);
    const std::array<Value, 3> abc{a, b, c};
    std::vector<Value> made;
    std::vector<const Value*> data;
    for (std::size_t n : {1, 2, 3, 0, 2}) {
        const Value z = f.heap.allocate_zip_iterator(n == 1 ? Value::from_int(5) : Value::absent(), abc.data(), n,
                                                     false, &f.roots, f.meter)
                            .value();
        ASSERT_TRUE(g.heap
                        .allocate_object(ZipIteratorPayload{n == 1 ? Value::from_int(5) : Value::absent(),
                                                            g.heap.take_sources(abc.data(), n), {}, false},
                                         &g.roots, g.meter)
                        .has_value());
        const ZipIteratorPayload& p = std::get<ZipIteratorPayload>(f.heap.get(z).value()->object);
        EXPECT_EQ(std::vector<Value>(p.sources.begin(), p.sources.end()), std::vector<Value>(abc.begin(), abc.begin() + n));
        EXPECT_EQ(p.count, n == 1 ? Value::from_int(5) : Value::absent());
        made.push_back(z);
        data.push_back(p.sources.data());
    }
    EXPECT_EQ(f.meter.cpu_used(), g.meter.cpu_used());
    EXPECT_EQ(f.meter.memory_current(), g.meter.memory_current());

    // The copy's iterators hold storage of their own, of the rooms the originals noted.
    Heap copy = f.heap;
    test::TestRoots none;
    copy.truncate_roots(0, f.meter);
    ASSERT_TRUE(copy.collect_young(&none, nullptr, f.meter));
    const ValueList copied_pair = copy.take_sources(std::array<Value, 2>{c, a}.data(), 2);
    const ValueList copied_three = copy.take_sources(abc.data(), 3);
    EXPECT_EQ(std::vector<Value>(copied_pair.begin(), copied_pair.end()), std::vector<Value>({c, a}));
    EXPECT_EQ(std::vector<Value>(copied_three.begin(), copied_three.end()), std::vector<Value>({a, b, c}));
    for (const Value* d : data) EXPECT_TRUE(d == nullptr || (d != copied_pair.data() && d != copied_three.data()));

    f.drop_scoped_roots();
    ASSERT_TRUE(f.heap.collect_young(&f.roots, nullptr, f.meter));
    const ValueList three = f.heap.take_sources(std::array<Value, 3>{c, b, a}.data(), 3);
    EXPECT_EQ(three.data(), data[2]);
    EXPECT_EQ(std::vector<Value>(three.begin(), three.end()), std::vector<Value>({c, b, a}));
    // The one-source and the two two-source lists all have room for two.
    std::vector<ValueList> twos;
    for (int i = 0; i < 3; ++i) twos.push_back(f.heap.take_sources(&c, 1));
    std::set<const Value*> two_data;
    for (const ValueList& l : twos) {
        EXPECT_EQ(std::vector<Value>(l.begin(), l.end()), std::vector<Value>({c}));
        two_data.insert(l.data());
    }
    EXPECT_EQ(two_data, std::set<const Value*>({data[0], data[1], data[4]}));
}

}  // namespace
}  // namespace tw::py
