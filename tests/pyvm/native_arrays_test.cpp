/*
 * Builds arrays over byte or object storage through the runtime and checks which shapes, strides,
 * offsets and dtypes it accepts, matching the exact error text for those it refuses. Views are
 * taken from arrays and from other views, then written and read through callbacks to show that
 * they share one storage while each handle keeps its own writeable flag. A separate test edits the
 * small vector that holds shapes and strides, comparing it with plain vectors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "python/vm/array_dims.h"

#include "pyvm/runtime_fixture.h"
#include "python/vm/native_runtime.h"

namespace tw::py {
namespace {

struct NativeArrays : RuntimeFixture {
    EngineRuntime rt{ctx};
    static constexpr PyArrayDtype kF8{1, 8, false};

    // Strides are in bytes: 8 between items, and 3 * 8 = 24 between rows, so only 48 bytes fit. A
    // refusal comes back as none, which the caller has to check.
    Value array_2x3(std::size_t bytes) {
        auto a = rt.new_array(ArrayStorage{std::string(bytes, '\0')}, kF8, {2, 3}, {24, 8});
        return a ? *a : Value::none();
    }
};

TEST_F(NativeArrays, StorageMustMatchShapeAndDtype) {
    EXPECT_FALSE(array_2x3(48).is_none());
    EXPECT_EQ(error_of(rt.new_array(ArrayStorage{std::string(40, '\0')}, kF8, {2, 3}, {24, 8})),
              "array storage does not match its shape and dtype");
    // 2^40 * 2^40 items is 2^80, past 64 bits, so the size error must come before any comparison
    // with the 48 bytes given.
    EXPECT_EQ(error_of(rt.new_array(ArrayStorage{std::string(48, '\0')}, kF8, {std::uint64_t(1) << 40, std::uint64_t(1) << 40},
                                    {8, 8})),
              "array is too big.");
    // Six values are enough for the shape, but value storage does not go with a dtype that is not
    // an object one.
    EXPECT_EQ(error_of(rt.new_array(ArrayStorage{std::vector<Value>(6)}, kF8, {2, 3}, {3, 1})),
              "array storage does not match its shape and dtype");
}

TEST_F(NativeArrays, ViewsShareStorageAndBase) {
    Value a = array_2x3(48);
    // The second row: items at bytes 24, 32 and 40, ending exactly at 48.
    PyArrayView row{.shape = {3}, .writeable = true, .strides = {8}, .dtype = kF8, .offset = 24};
    auto v1 = rt.array_view(a, row);
    ASSERT_TRUE(v1);
    auto v2 = rt.array_view(*v1, row);
    ASSERT_TRUE(v2);
    // The base of a view of a view is the owning array, not the view in between.
    EXPECT_EQ(*rt.array_base(*v2), std::optional(a));
    EXPECT_EQ(*rt.array_storage_id(*v1), *rt.array_storage_id(a));
    // A fourth item would end at 24 + 4 * 8 = 56, past the 48 bytes.
    EXPECT_EQ(error_of(rt.array_view(a, PyArrayView{.shape = {4}, .writeable = true, .strides = {8}, .dtype = kF8, .offset = 24})), "array view is outside storage");

    ASSERT_TRUE(rt.set_array_writeable(a, false));
    EXPECT_EQ(error_of(rt.array_view(a, row)), "a view of a read-only array cannot be writeable");
    row.writeable = false;
    EXPECT_TRUE(rt.array_view(a, row));
    auto write = [](NativeRuntime&, ArrayStorage& s, void*) -> PyResult<Value> {
        std::get<0>(s.data)[0] = 'x';
        return Value::none();
    };
    EXPECT_EQ(error_of(rt.array_assign(a, write, nullptr)), "assignment destination is read-only");
    // v1 was made before its base became read-only and stays writeable.
    ASSERT_TRUE(rt.array_assign(*v1, write, nullptr));
    Value both[] = {a, *v1};
    auto first_bytes = rt.array_data(both, [](NativeRuntime&, std::span<const ArrayData> arrays, void*) -> PyResult<Value> {
        return Value::from_int(std::get<0>(arrays[0].storage->data)[0] == 'x' && arrays.size() == 2);
    }, nullptr);
    EXPECT_EQ(*first_bytes, Value::from_int(1));
    EXPECT_EQ(error_of(rt.array_info(Value::from_int(3))), "array handle changed object kind");
}

TEST_F(NativeArrays, ViewChecks) {
    Value a = array_2x3(48);
    // An empty view addresses nothing, wherever it lies.
    EXPECT_TRUE(rt.array_view(a, PyArrayView{.shape = {0, 5}, .writeable = true, .strides = {8, 1000}, .dtype = kF8, .offset = 4096}));
    // Negative strides reach down from the offset.
    EXPECT_TRUE(rt.array_view(a, PyArrayView{.shape = {3}, .writeable = true, .strides = {-8}, .dtype = kF8, .offset = 16}));
    // The items would lie at 8, 0 and -8, the last one before the storage.
    EXPECT_EQ(error_of(rt.array_view(a, PyArrayView{.shape = {3}, .writeable = true, .strides = {-8}, .dtype = kF8, .offset = 8})), "array view is outside storage");
    EXPECT_EQ(error_of(rt.array_view(a, PyArrayView{.shape = {2, 3}, .writeable = true, .strides = {24}, .dtype = kF8, .offset = 0})), "array shape and strides have different ranks");
    // One step of 2^62 still fits a signed 64-bit offset and is merely outside; the two steps of
    // the next case make 2^63, which overflows.
    EXPECT_EQ(error_of(rt.array_view(a, PyArrayView{.shape = {2}, .writeable = true, .strides = {1LL << 62}, .dtype = kF8, .offset = 0})), "array view is outside storage");
    EXPECT_EQ(error_of(rt.array_view(a, PyArrayView{.shape = {3}, .writeable = true, .strides = {1LL << 62}, .dtype = kF8, .offset = 0})), "array is too big.");
    EXPECT_EQ(error_of(rt.new_array(ArrayStorage{std::string(47, '\0')}, PyArrayDtype{1, 1, false}, {48}, {1})),
              "array storage does not match its shape and dtype");
    // Object views count 8 bytes per value and stay aligned to whole values.
    constexpr PyArrayDtype kObject{15, 8, true};
    auto objects = rt.new_array(ArrayStorage{std::vector<Value>(6, Value::none())}, kObject, {2, 3}, {24, 8});
    ASSERT_TRUE(objects);
    EXPECT_TRUE(rt.array_view(*objects, PyArrayView{.shape = {3}, .writeable = true, .strides = {8}, .dtype = kObject, .offset = 24}));
    // Bytes 4 to 20 are inside the storage, so alignment alone refuses this view.
    EXPECT_EQ(error_of(rt.array_view(*objects, PyArrayView{.shape = {2}, .writeable = true, .strides = {8}, .dtype = kObject, .offset = 4})),
              "object array view is not aligned to its elements");
    // Both dtypes have 8-byte items; the object flag is what differs.
    EXPECT_EQ(error_of(rt.array_view(*objects, PyArrayView{.shape = {2}, .writeable = true, .strides = {8}, .dtype = kF8, .offset = 0})), "array view dtype does not match its storage");
}

// Shapes and strides past the four axes held in place move to the host heap: edits across that
// boundary, copies and moves keep every entry.
TEST(ArrayDims, EditsAcrossTheInPlaceLimit) {
    ArrayDims<std::int64_t> d{1, 2, 3, 4};
    // The fifth entry is the first that no longer fits in place.
    d.push_back(5);
    d.insert(d.begin() + 1, {7, 8});
    EXPECT_EQ(d, (std::vector<std::int64_t>{1, 7, 8, 2, 3, 4, 5}));
    // The source entries 4 and 5 must survive the shift or reallocation that the insertion itself
    // causes.
    d.insert(d.begin(), d.begin() + 5, d.end());  // a range of itself
    EXPECT_EQ(d, (std::vector<std::int64_t>{4, 5, 1, 7, 8, 2, 3, 4, 5}));
    ArrayDims<std::int64_t> copy = d;
    d.erase(d.begin(), d.begin() + 6);
    EXPECT_EQ(d, (std::vector<std::int64_t>{3, 4, 5}));
    EXPECT_EQ(copy.size(), 9u);
    ArrayDims<std::int64_t> moved = std::move(copy);
    EXPECT_EQ(moved.back(), 5);
    // A moved-from object has to be empty, not just valid.
    EXPECT_TRUE(copy.empty());
    ArrayDims<std::int64_t> few{9, 8};
    ArrayDims<std::int64_t> few_moved = std::move(few);
    few_moved.resize(6, -1);
    EXPECT_EQ(std::vector<std::int64_t>(few_moved), (std::vector<std::int64_t>{9, 8, -1, -1, -1, -1}));
    // The first entries decide, 4 against 9, although the left side is longer.
    EXPECT_LT(moved, few_moved);
}

}  // namespace
}  // namespace tw::py
