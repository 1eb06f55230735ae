/*
 * Tests how heap objects store attributes and what that storage is charged. Stores go through a
 * StoreContext that joins a heap with a resource meter, and the tests read back the values, the
 * shape and the modeled size. Objects start out on shapes shared between equal store orders and
 * turn to a dictionary after a removal or past 32 attributes. Further tests cover copied heaps,
 * charges refused by a nearly full meter, and stale handles.
 */
#include <gtest/gtest.h>

#include <string>

#include "kernel/meter.h"
#include "python/heap/heap.h"
#include "python/objects/instance.h"

namespace tw::py {
namespace {

// The context is built from the heap and the meter, so it has to be declared after both.
struct Storage : ::testing::Test {
    Heap heap;
    // The second limit is memory, 8 MiB here, which is ample: refusals in these tests come from
    // the separate tight meters.
    ResourceMeter meter{MachineLimits{1'000'000, 8 << 20, 0, 0}};
    StoreContext sc{heap, nullptr, meter};

    Value object() { return heap.allocate_object(ObjectPayload{}, nullptr, meter).value(); }
    Symbol sym(const std::string& s) { return heap.symbols.intern_static(s); }
    std::uint64_t size(Value o) { return heap.get(o).value()->modeled_size; }
    // This and dictionary() read through the attribute store, which arrives with the first
    // attribute, so call them after a store has succeeded.
    std::uint32_t shape(Value o) { return heap.get(o).value()->attributes->shape; }
    bool dictionary(Value o) { return heap.get(o).value()->attributes->dictionary; }
    // value() unwraps the outer result, which fails for a stale handle; the optional left over is
    // empty when the attribute is absent.
    std::optional<Value> get(Value o, const std::string& s) { return instance_get_attr(heap, o, sym(s)).value(); }
};

TEST_F(Storage, SameStoresShareOneShape) {
    Value a = object(), b = object(), c = object();
    for (Value o : {a, b}) {
        ASSERT_TRUE(instance_store_attr(sc, o, sym("x"), Value::from_int(1)));
        ASSERT_TRUE(instance_store_attr(sc, o, sym("y"), Value::from_int(2)));
    }
    // The same two names in the opposite order follow another branch from the root, so c ends on a
    // different shape although its contents equal those of a.
    ASSERT_TRUE(instance_store_attr(sc, c, sym("y"), Value::from_int(2)));
    ASSERT_TRUE(instance_store_attr(sc, c, sym("x"), Value::from_int(1)));
    EXPECT_EQ(shape(a), shape(b));
    EXPECT_NE(shape(a), shape(c));
    EXPECT_EQ(get(c, "x"), Value::from_int(1));
    EXPECT_EQ(get(a, "y"), Value::from_int(2));
    EXPECT_FALSE(get(a, "z").has_value());
    EXPECT_EQ(heap.shapes.size(), 5u);  // root, x, x.y, y, y.x
}

TEST_F(Storage, GrowthCharges) {
    Value o = object();
    // The first attribute brings the store that holds them, charged at a fixed 208 bytes
    // whatever its host layout.
    const std::uint64_t base = size(o) + 208;
    ASSERT_TRUE(instance_store_attr(sc, o, sym("a0"), Value::from_int(0)));
    EXPECT_EQ(size(o), base + 48);  // the first attribute
    ASSERT_TRUE(instance_store_attr(sc, o, sym("a1"), Value::from_int(1)));
    // The first attribute costs 48 bytes and the second 16 more.
    EXPECT_EQ(size(o), base + 64);
    ASSERT_TRUE(instance_store_attr(sc, o, sym("a1"), Value::from_int(5)));  // overwrite: free
    EXPECT_EQ(size(o), base + 64);
    // Attributes up to the 32nd keep the object on a shape.
    for (int i = 2; i < 32; ++i) ASSERT_TRUE(instance_store_attr(sc, o, sym("a" + std::to_string(i)), Value::from_int(i)));
    EXPECT_FALSE(dictionary(o));
    const std::uint64_t before = size(o);
    ASSERT_TRUE(instance_store_attr(sc, o, sym("a32"), Value::from_int(32)));  // the 33rd
    EXPECT_TRUE(dictionary(o));
    // The conversion charges 32 bytes for each of the 32 attributes already held, and the new
    // entry costs 48: 1024 + 48 = 1072. The 34th adds another 48 and no second conversion.
    EXPECT_EQ(size(o), before + 32 * 32 + 48);
    ASSERT_TRUE(instance_store_attr(sc, o, sym("a33"), Value::from_int(33)));
    EXPECT_EQ(size(o), before + 32 * 32 + 96);
    ASSERT_TRUE(instance_store_attr(sc, o, sym("a33"), Value::from_int(7)));
    EXPECT_EQ(size(o), before + 32 * 32 + 96);
    // Store order survives the conversion, and an overwrite keeps its attribute's place.
    auto attrs = instance_attributes(heap, o).value();
    ASSERT_EQ(attrs.size(), 34u);
    EXPECT_EQ(heap.symbols.name_of(attrs[0].symbol), "a0");
    EXPECT_EQ(attrs[1].value, Value::from_int(5));
    EXPECT_EQ(attrs[33].value, Value::from_int(7));
}

// The first values sit in the store itself, the rest in its vector: every one reads back, in
// a copy of the heap too, and the copy's stores leave the original's alone.
TEST_F(Storage, ValuesPastTheFirstFewAndCopies) {
    Value o = object();
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(instance_store_attr(sc, o, sym("a" + std::to_string(i)), Value::from_int(i)));
    ASSERT_TRUE(instance_store_attr(sc, o, sym("a2"), Value::from_int(20)));
    ASSERT_TRUE(instance_store_attr(sc, o, sym("a7"), Value::from_int(70)));
    // The handle and the symbols were made before the copy, so they mean the same object and names
    // in both heaps.
    Heap copy = heap;
    StoreContext copy_sc{copy, nullptr, meter};
    ASSERT_TRUE(instance_store_attr(copy_sc, o, sym("a0"), Value::from_int(-1)));
    ASSERT_TRUE(instance_store_attr(copy_sc, o, sym("a8"), Value::from_int(-8)));
    for (int i = 0; i < 9; ++i) {
        // a2 and a7 were overwritten before the copy and so differ from their index in both heaps;
        // a0 and a8 differ in the copy alone.
        const std::int64_t want = i == 2 ? 20 : i == 7 ? 70 : i;
        EXPECT_EQ(get(o, "a" + std::to_string(i)), Value::from_int(want)) << i;
        const std::int64_t copied = i == 0 ? -1 : i == 8 ? -8 : want;
        EXPECT_EQ(instance_get_attr(copy, o, sym("a" + std::to_string(i))).value(), Value::from_int(copied)) << i;
    }
    auto entries = instance_attributes(heap, o).value();
    ASSERT_EQ(entries.size(), 9u);
    EXPECT_EQ(entries[4].symbol, sym("a4"));
    EXPECT_EQ(entries[4].value, Value::from_int(4));
}

TEST_F(Storage, RemovalConvertsToDictionary) {
    Value o = object();
    ASSERT_TRUE(instance_store_attr(sc, o, sym("a"), Value::from_int(1)));
    ASSERT_TRUE(instance_store_attr(sc, o, sym("b"), Value::from_int(2)));
    const std::uint64_t before = size(o);
    // Removing an absent name succeeds with an empty result and must not trigger the conversion.
    EXPECT_FALSE(instance_remove_attr(sc, o, sym("never")).value().has_value());
    EXPECT_FALSE(dictionary(o));
    EXPECT_EQ(instance_remove_attr(sc, o, sym("a")).value(), Value::from_int(1));
    EXPECT_TRUE(dictionary(o));
    // Both attributes held at the time are charged 32 bytes, the removed one included.
    EXPECT_EQ(size(o), before + 2 * 32);
    EXPECT_FALSE(get(o, "a").has_value());
    EXPECT_EQ(get(o, "b"), Value::from_int(2));
    auto entries = py_namespace_entries(heap, o).value();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "b");
}

TEST_F(Storage, RefusedChargesLeaveTheObjectAsItWas) {
    Value o = object();
    ASSERT_TRUE(instance_store_attr(sc, o, sym("a"), Value::from_int(1)));
    const std::uint64_t before = size(o), used = meter.memory_current(), shapes = heap.shapes.size();
    // Room for the object's 16 bytes but not for the new shape's 24.
    ResourceMeter tight{MachineLimits{1'000'000, used + 30, 0, 0}};
    // Loading the new meter with what is already in use leaves 30 bytes. The object's 16 pass and
    // leave 14, the shape's 24 are refused, and the 16 must be returned.
    ASSERT_TRUE(tight.charge_memory(used));
    StoreContext small{heap, nullptr, tight};
    auto r = instance_store_attr(small, o, sym("b"), Value::from_int(2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "memory limit exceeded");
    EXPECT_EQ(size(o), before);  // the object's growth was given back
    EXPECT_EQ(tight.memory_current(), used);
    // A shape left behind by the failed store would stay in the table without having been paid
    // for.
    EXPECT_EQ(heap.shapes.size(), shapes);
    EXPECT_FALSE(get(o, "b").has_value());
}

TEST_F(Storage, ReplacingAllAttributes) {
    Value o = object();
    ASSERT_TRUE(instance_store_attr(sc, o, sym("a"), Value::from_int(1)));
    ASSERT_TRUE(instance_store_attr(sc, o, sym("b"), Value::from_int(2)));
    const std::uint64_t used = meter.memory_current();
    // Ten bytes of room are too few for the replacement, so the charge has to be settled before
    // the old attributes are dropped.
    ResourceMeter tight{MachineLimits{1'000'000, used + 10, 0, 0}};
    ASSERT_TRUE(tight.charge_memory(used));
    StoreContext small{heap, nullptr, tight};
    ASSERT_FALSE(instance_replace_attributes(small, o, {{sym("c"), Value::from_int(3)}}));
    EXPECT_EQ(get(o, "a"), Value::from_int(1));  // nothing lost on a refused charge
    EXPECT_EQ(get(o, "b"), Value::from_int(2));
    ASSERT_TRUE(instance_replace_attributes(sc, o, {{sym("c"), Value::from_int(3)}}));
    EXPECT_FALSE(get(o, "a").has_value());
    EXPECT_EQ(get(o, "c"), Value::from_int(3));
}

TEST_F(Storage, StaleHandle) {
    Value o = object();
    // The slot is freed while o still holds its old handle. Both calls must report an error, which
    // differs from the empty optional given for a missing attribute.
    heap.free_slot(o.handle().index);
    EXPECT_FALSE(instance_store_attr(sc, o, sym("a"), Value::from_int(1)));
    EXPECT_FALSE(instance_get_attr(heap, o, sym("a")));
}

}  // namespace
}  // namespace tw::py
