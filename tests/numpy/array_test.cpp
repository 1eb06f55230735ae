// Arrays over the runtime: construction from Python values with shape discovery and dtype
// inference, the element conversion rules and their messages, whole-array conversion,
// broadcasting and assignment, and the ufunc apply core on small operands.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "numpy/array.h"
#include "numpy/ufunc.h"
#include "pyvm/runtime_fixture.h"
#include "python/vm/native_runtime.h"

namespace tw::numpy {
namespace {

using py::Value;

// Fixture for the tests that need a runtime. rt is built from the base fixture's ctx, which exists
// by then because bases are constructed before members. The helpers turn Python values into arrays
// and arrays back into text, so most checks compare plain strings.
struct Arrays : py::RuntimeFixture {
    py::EngineRuntime rt{ctx};

    Value ints(std::vector<std::int64_t> xs) {
        std::vector<Value> items;
        for (auto x : xs) items.push_back(Value::from_int(x));
        return list(items);
    }
    // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After
    // a failed construction the test goes on with an empty reference.
    NdArrayRef make(Value v, std::optional<DType> d = std::nullopt) {
        auto a = array_from_object_with_dtype(rt, v, d);
        EXPECT_TRUE(a) << error_of(a);
        return a ? *a : NdArrayRef{};
    }
    std::string shape_of(const NdArrayRef& a) { return shape_to_text(a.view.shape); }
    // The elements as text, in C order.
    std::string text(const NdArrayRef& a) {
        std::string out;
        // Walks the view's byte offsets and not the storage, so reversed, strided or
        // Fortran-ordered arrays still print in logical order. Texts are quoted so that an empty
        // one shows as ''.
        StridedOffsets it(a.view);
        while (auto o = it.next()) {
            auto e = ndarray_read_element(rt, a, *o);
            EXPECT_TRUE(e);
            if (!out.empty()) out += ' ';
            if (e->kind == Element::Numeric) out += numpy_scalar_text(a.dtype, element_bytes_to_scalar(a.dtype.code, e->bytes));
            else if (e->kind == Element::Str) out += "'" + e->text + "'";
            else out += "<object>";
        }
        return out;
    }
};

TEST_F(Arrays, ConstructionDiscoversShapesAndDtypes) {
    NdArrayRef five = make(Value::from_int(5));
    EXPECT_EQ(shape_of(five), "()");
    EXPECT_EQ(five.dtype.repr(), "dtype('int64')");
    // With no leaf to infer from, the dtype falls back to float64. The nested empty lists below
    // still count as an axis, giving (2,0).
    NdArrayRef empty = make(list({}));
    EXPECT_EQ(shape_of(empty), "(0,)");
    EXPECT_EQ(empty.dtype.repr(), "dtype('float64')");
    EXPECT_EQ(shape_of(make(list({list({}), list({})}))), "(2,0)");
    NdArrayRef mixed = make(list({Value::from_int(1), Value::from_float(2.5)}));
    EXPECT_EQ(mixed.dtype.repr(), "dtype('float64')");
    EXPECT_EQ(text(mixed), "1.0 2.5");
    EXPECT_EQ(make(list({Value::from_bool(true), Value::from_int(2)})).dtype.repr(), "dtype('int64')");
    // Mixing an integer with a text promotes to text. The width is the 21 characters NumPy
    // reserves for an int64, not the one that 'a' needs.
    EXPECT_EQ(make(list({Value::from_int(1), str("a")})).dtype.repr(), "dtype('<U21')");
    // An empty text still gets a width of one, so the inferred dtype has no zero-width elements.
    EXPECT_EQ(make(list({str("")})).dtype.repr(), "dtype('<U1')");
    NdArrayRef texts = make(list({str("ab"), str("c")}));
    EXPECT_EQ(texts.dtype.repr(), "dtype('<U2')");
    EXPECT_EQ(text(texts), "'ab' 'c'");
    NdArrayRef grid = make(list({ints({1, 2, 3}), ints({4, 5, 6})}));
    EXPECT_EQ(shape_of(grid), "(2,3)");
    // Strides are in bytes: a column step is one int64, 8, and a row step is three of them, 24.
    EXPECT_EQ(grid.view.strides, (Strides{24, 8}));
}

TEST_F(Arrays, RaggedAndTooDeepInput) {
    // The inner lengths are 1 and 0, so the axes agree only on the outer length and the detected
    // shape stops at (2,). A number beside a list, below, ends the same way.
    auto ragged = array_from_object(rt, list({ints({1}), list({})}));
    EXPECT_EQ(error_of(ragged),
              "setting an array element with a sequence. The requested array has an inhomogeneous shape after 1 dimensions. "
              "The detected shape was (2,) + inhomogeneous part.");
    auto mixed = array_from_object(rt, list({Value::from_int(1), ints({2})}));
    EXPECT_EQ(error_of(mixed),
              "setting an array element with a sequence. The requested array has an inhomogeneous shape after 1 dimensions. "
              "The detected shape was (2,) + inhomogeneous part.");
    // With the object dtype the same mixed input is accepted: the shape stops at (2,) and the
    // inner list becomes an element.
    NdArrayRef objects = make(list({Value::from_int(1), ints({2})}), DType::of(DTypeCode::Object));
    EXPECT_EQ(shape_of(objects), "(2,)");
    Value deep = Value::from_int(1);
    // Each pass adds one axis around the scalar, so 65 passes give one more than the maximum of
    // 64.
    for (int i = 0; i < 65; ++i) deep = list({deep});
    EXPECT_EQ(error_of(array_from_object(rt, deep)),
              "setting an array element with a sequence. The requested array would exceed the maximum number of dimension of 64.");
}

// Leaves held in their values (numbers, short texts, None) are visited without the runtime and a
// run of them is charged at once; leaves on the heap are visited one at a time. Either way a
// conversion stops at the same point under every CPU limit, and with the same memory in use under
// every memory limit (a refused allocation costs work that depends on the heap's objects).
TEST_F(Arrays, InlineLeavesAreChargedAsHeapLeaves) {
    std::vector<Value> inline_items, heap_items;
    for (int i = 0; i < 24; ++i) {
        // Positions 3, 10 and 17 hold a two-element list in both inputs, which breaks the leaves
        // into runs of 3, 6, 6 and 6. Run charging is thus tested at the start, between sequences
        // and at the end.
        Value sub = i % 7 == 3 ? ints({i, i + 1}) : Value{};
        inline_items.push_back(sub.is_present() ? sub : i % 2 ? Value::from_float(i) : Value::try_inline_str("a"));
        heap_items.push_back(sub.is_present() ? sub : str(std::string(16, 'a')));
    }
    const Value lists[] = {list(inline_items), list(heap_items)};
    struct End {
        std::string error;
        std::uint64_t cpu, memory, peak;
    };
    auto convert = [&](Value v, std::uint64_t cpu, std::uint64_t memory) {
        // Every conversion gets a new meter with its own limits, so the counters of one run do not
        // carry over into the next comparison.
        machine.meter = ResourceMeter({.cpu = cpu, .memory = memory, .disk = 1 << 20, .output = 1 << 20});
        // The object dtype is needed here: leaves and lists are mixed at one level, which is
        // refused as inhomogeneous when the dtype is inferred.
        const std::string error = error_of(array_from_object_with_dtype(rt, v, DType::of(DTypeCode::Object)));
        return End{error, machine.meter.cpu_used(), machine.meter.memory_current(), machine.meter.memory_peak()};
    };
    // A run under generous limits gives the upper bounds of both loops. Each CPU limit from zero
    // up to its full cost is then tried, so the stopping points inside the conversion are covered
    // one by one.
    const End whole = convert(lists[0], 1'000'000, 1 << 20);
    ASSERT_EQ(whole.error, "no error");
    for (std::uint64_t cpu = 0; cpu <= whole.cpu; ++cpu) {
        const End a = convert(lists[0], cpu, 1 << 20), b = convert(lists[1], cpu, 1 << 20);
        EXPECT_EQ(std::tie(a.error, a.cpu, a.memory, a.peak), std::tie(b.error, b.cpu, b.memory, b.peak)) << "cpu limit " << cpu;
    }
    // The limit moves in steps of 8 bytes up to the peak of the unrestricted run. CPU use is left
    // out of this comparison, while error, current memory and peak must agree.
    for (std::uint64_t memory = 0; memory <= whole.peak; memory += 8) {
        const End a = convert(lists[0], 1'000'000, memory), b = convert(lists[1], 1'000'000, memory);
        EXPECT_EQ(std::tie(a.error, a.memory, a.peak), std::tie(b.error, b.memory, b.peak)) << "memory limit " << memory;
    }
}

TEST_F(Arrays, ElementConversionMessages) {
    const DType i8 = DType::of(DTypeCode::Int8), u8 = DType::of(DTypeCode::UInt8), i64 = DType::of(DTypeCode::Int64);
    // A Python integer is range-checked against the target, while the float 1e300 further down
    // converts to int8 without an error and gives 0.
    EXPECT_EQ(error_of(array_from_object_with_dtype(rt, ints({300}), u8)), "Python integer 300 out of bounds for uint8");
    EXPECT_EQ(error_of(array_from_object_with_dtype(rt, ints({-1}), u8)), "Python integer -1 out of bounds for uint8");
    EXPECT_EQ(error_of(array_from_object_with_dtype(rt, list({Value::from_float(NAN)}), DType::of(DTypeCode::Int32))),
              "cannot convert float NaN to integer");
    EXPECT_EQ(error_of(array_from_object_with_dtype(rt, list({Value::from_float(INFINITY)}), i8)),
              "cannot convert float infinity to integer");
    EXPECT_EQ(text(make(list({Value::from_float(1e300)}), i8)), "0");
    // Texts follow the rules of Python's int(): surrounding spaces are dropped and an underscore
    // between digits is allowed. "1.5" and the empty text are refused below.
    EXPECT_EQ(text(make(list({str(" 1_000 ")}), DType::of(DTypeCode::Int16))), "1000");
    EXPECT_EQ(error_of(array_from_object_with_dtype(rt, list({str("1.5")}), i64)), "invalid literal for int() with base 10: '1.5'");
    EXPECT_EQ(error_of(array_from_object_with_dtype(rt, list({str("")}), i64)), "invalid literal for int() with base 10: ''");
    const DType f8 = DType::of(DTypeCode::Float64);
    EXPECT_EQ(text(make(list({str("1E5"), str("-Infinity"), str("nan"), str("1_0.5")}), f8)), "100000.0 -inf nan 10.5");
    EXPECT_EQ(error_of(array_from_object_with_dtype(rt, list({str("1,5")}), f8)), "could not convert string to float: '1,5'");
    // A text converts to bool by whether it is empty, not by what it says, so "False" becomes
    // True.
    EXPECT_EQ(text(make(list({str("False"), str("")}), DType::of(DTypeCode::Bool))), "True False");
    EXPECT_EQ(text(make(list({Value::none()}), f8)), "nan");
    EXPECT_EQ(error_of(array_from_object_with_dtype(rt, list({ints({1, 2})}), DType::of(DTypeCode::Object))), "no error");
    EXPECT_EQ(text(make(list({str("abcdef")}), *DType::str_of_width(3))), "'abc'");
    // Characters of several bytes count as one; shorter texts are padded.
    NdArrayRef wide = make(list({str("\u00e9\u20ac\U0001f600z"), str("x"), str("")}));
    // The first text has four characters that take 2, 3, 4 and 1 bytes in UTF-8. The width is 4,
    // not 10, and cutting to width 2 below keeps two whole characters.
    EXPECT_EQ(wide.dtype.repr(), "dtype('<U4')");
    EXPECT_EQ(text(wide), "'\u00e9\u20ac\U0001f600z' 'x' ''");
    EXPECT_EQ(text(make(list({str("\u00e9\u20ac\U0001f600z")}), *DType::str_of_width(2))), "'\u00e9\u20ac'");
}

TEST_F(Arrays, WholeArrayConversion) {
    NdArrayRef a = make(ints({-5, 123}));
    auto same = ndarray_cast(rt, a, DType::of(DTypeCode::Int64));
    ASSERT_TRUE(same);
    // Casting to the dtype the array already has returns the same array value. A caller that
    // writes to the result would therefore change the source.
    EXPECT_TRUE(same->value == a.value);
    // Width 0 asks for a width derived from the source, which for int64 is 21. An explicit width
    // is kept as given, so with width 2 the text '123' is cut to '12'.
    auto wide = ndarray_cast(rt, a, *DType::str_of_width(0));
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->dtype.repr(), "dtype('<U21')");
    EXPECT_EQ(text(*wide), "'-5' '123'");
    EXPECT_EQ(text(*ndarray_cast(rt, a, *DType::str_of_width(2))), "'-5' '12'");
    NdArrayRef f = make(list({Value::from_float(1.5), Value::from_float(-2.7)}));
    // Float to integer truncates toward zero, so -2.7 becomes -2 and not -3.
    EXPECT_EQ(text(*ndarray_cast(rt, f, DType::of(DTypeCode::Int32))), "1 -2");
    NdArrayRef g = make(list({Value::from_float(1.5), Value::from_float(0.0), Value::from_float(NAN)}));
    // Only zero is false; NaN compares unequal to zero and so becomes True.
    EXPECT_EQ(text(*ndarray_cast(rt, g, DType::of(DTypeCode::Bool))), "True False True");
    NdArrayRef grid = make(list({ints({1, 2, 3}), ints({4, 5, 6})}));
    // The axis order {1, 0} makes axis 0 the fastest. One int32 is 4 bytes and a column holds two,
    // hence strides of 4 and 8. The logical order of the elements does not change.
    const std::size_t fortran[] = {1, 0};
    auto f_order = ndarray_convert_elements(rt, grid, DType::of(DTypeCode::Int32), fortran);
    ASSERT_TRUE(f_order);
    EXPECT_EQ(f_order->view.strides, (Strides{4, 8}));
    EXPECT_EQ(text(*f_order), "1 2 3 4 5 6");
    EXPECT_TRUE(view_is_f_contiguous(f_order->view));
}

TEST_F(Arrays, NumericConversionRunsMatchTheElementRules) {
    // Every pair of numeric codes converts a strided view exactly as the element writers do.
    NdArrayRef base = make(list({Value::from_float(-1.5), Value::from_float(300.75), Value::from_float(NAN),
                                 Value::from_float(1e19), Value::from_float(-0.0), Value::from_float(65519.0)}));
    for (int from = 0; from < 14; ++from) {
        auto src = ndarray_cast(rt, base, DType::of(DTypeCode(from)));
        ASSERT_TRUE(src);
        // Doubling the stride picks elements 0, 2 and 4 of the six, which were -1.5, NaN and -0.0
        // before the first cast. The source is then not one packed block.
        auto view = ndarray_new_view(rt, *src, src->dtype, Shape{3}, Strides{2 * std::int64_t(src->dtype.itemsize())}, 0);
        ASSERT_TRUE(view);
        for (int to = 0; to < 14; ++to) {
            auto r = ndarray_cast(rt, *view, DType::of(DTypeCode(to)));
            ASSERT_TRUE(r);
            // Source and result have different strides, so each gets its own iterator. They stay
            // paired because out advances exactly once per source element.
            StridedOffsets it(view->view), out(r->view);
            while (auto o = it.next()) {
                auto e = ndarray_read_element(rt, *view, *o);
                auto g = ndarray_read_element(rt, *r, *out.next());
                unsigned char want[16] = {};
                element_write_scalar(DTypeCode(to), element_bytes_to_scalar(DTypeCode(from), e->bytes), want);
                // Compares bytes and not values: a NaN would never equal itself, and -0.0 would
                // pass for 0.0.
                EXPECT_EQ(std::memcmp(want, g->bytes, dtype_info(DTypeCode(to)).itemsize), 0) << from << " -> " << to;
            }
        }
    }
}

TEST_F(Arrays, ContiguousWideningToFloat64MatchesTheElementRules) {
    // Contiguous runs of integers and float32 long enough for the vector conversions (37: four
    // blocks of eight and a tail), with the values whose rounding or bits could differ: integers
    // past 2^53, both ends of each range, float32 infinities, a signalling NaN and denormals.
    constexpr std::uint64_t kPatterns[] = {0x0020000000000001, 0x7fffffffffffffff, 0x8000000000000000, 0xffffffffffffffff,
                                           0x7fa00000,         0x7f800000,         0xff800000,         0x80000001,
                                           0x00000001,         0x0020000000000003, 0xfffffffffffff001, 0x7fffff00};
    const DTypeCode froms[] = {DTypeCode::Int8,   DTypeCode::Int16,  DTypeCode::Int32,  DTypeCode::Int64,  DTypeCode::UInt8,
                               DTypeCode::UInt16, DTypeCode::UInt32, DTypeCode::UInt64, DTypeCode::Float32};
    for (DTypeCode from : froms) {
        const std::uint64_t w = dtype_info(from).itemsize, n = 37;
        std::string bytes(n * w, '\0');
        for (std::uint64_t i = 0; i < n; ++i) {
            // The twelve patterns repeat, and the XOR changes the low bits on each repetition. For
            // float32, element 5 has the bits 0x7f800000, infinity, and element 17 has 0x7f800001,
            // a NaN.
            const std::uint64_t x = kPatterns[i % std::size(kPatterns)] ^ (i / std::size(kPatterns));
            // Copies only the first w bytes, which on a little-endian machine are the low ones. A
            // narrow type thus sees the low part of each 64-bit pattern.
            std::memcpy(bytes.data() + i * w, &x, w);
        }
        py::ArrayStorage s;
        // Assigned as a copy, because the storage is moved into the array while bytes is still
        // needed to compute the expected values.
        s.data = bytes;
        auto a = ndarray_new(rt, std::move(s), DType::of(from), Shape{n});
        ASSERT_TRUE(a);
        auto r = ndarray_cast(rt, *a, DType::of(DTypeCode::Float64));
        ASSERT_TRUE(r);
        for (std::uint64_t i = 0; i < n; ++i) {
            auto g = ndarray_read_element(rt, *r, i * 8);
            unsigned char want[16] = {};
            element_write_scalar(DTypeCode::Float64,
                                 element_bytes_to_scalar(from, reinterpret_cast<const unsigned char*>(bytes.data()) + i * w), want);
            EXPECT_EQ(std::memcmp(want, g->bytes, 8), 0) << dtype_info(from).name << " element " << i;
        }
    }
}

TEST_F(Arrays, BroadcastingAndAssignment) {
    auto shapes = [](std::vector<Shape> s) { return broadcast_shapes(s); };
    EXPECT_EQ(*shapes({{2, 1}, {3}}), (Shape{2, 3}));
    // A length of 1 stretches to match the other operand even when that is 0. A length of 0
    // against 2, checked next, has no such way out.
    EXPECT_EQ(*shapes({{0}, {1}}), (Shape{0}));
    EXPECT_EQ(error_of(shapes({{0}, {2}})), "operands could not be broadcast together with shapes (0,) (2,)");
    EXPECT_EQ(error_of(shapes({{2, 3}, {3}, {4}})), "operands could not be broadcast together with shapes (2,3) (3,) (4,)");
    const Shape s23{2, 3}, s3{3}, s4{4}, s123{1, 2, 3};
    const Strides st23{24, 8};
    EXPECT_EQ(error_of(broadcast_strides_to(s23, st23, s3)), "could not broadcast input array from shape (2,3) into shape (3,)");
    NdArrayRef src = make(list({ints({1, 2, 3}), ints({4, 5, 6})}));
    // The source shape is (1,2,3), yet the message names (2,3): leading axes of length 1 are
    // dropped before the shapes are compared and reported.
    NdArrayRef deep = make(list({list({ints({1, 2, 3}), ints({4, 5, 6})})}));
    EXPECT_EQ(error_of(broadcast_elements_to(rt, deep, deep.dtype, s4)),
              "could not broadcast input array from shape (2,3) into shape (4,)");
    NdArrayRef row = make(ints({7, 8, 9}));
    auto spread = broadcast_elements_to(rt, row, row.dtype, s23);
    ASSERT_TRUE(spread);
    NdArrayRef dest = make(list({list({Value::from_float(0), Value::from_float(0), Value::from_float(0)}),
                                 list({Value::from_float(0), Value::from_float(0), Value::from_float(0)})}));
    // Assignment both broadcasts and converts: the int64 row of shape (3,) fills each of the two
    // float64 rows.
    ASSERT_TRUE(ndarray_assign(rt, dest, row));
    EXPECT_EQ(text(dest), "7.0 8.0 9.0 7.0 8.0 9.0");
    // The flag is changed through the array value and dest is not fetched again, so the refusal
    // reflects the array's present state. The text check afterwards shows that nothing was written
    // before the error.
    ASSERT_TRUE(rt.set_array_writeable(dest.value, false));
    EXPECT_EQ(error_of(ndarray_assign(rt, dest, src)), "assignment destination is read-only");
    EXPECT_EQ(text(dest), "7.0 8.0 9.0 7.0 8.0 9.0");
    (void)s123;
}

TEST_F(Arrays, ShapeLimitsAndCharges) {
    const Shape big{1ULL << 32, 1ULL << 32};
    // The product of the two lengths is 2^64, which wraps to 0 in 64 bits. A plain multiplication
    // would take this shape for an empty one.
    EXPECT_EQ(error_of(shape_checked_size(big)),
              "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.");
    // Sixty-five axes of length 1 hold a single element, so only the limit on the number of axes
    // can refuse this shape.
    EXPECT_EQ(error_of(shape_checked_size(Shape(65, 1))), "maximum supported dimension for an ndarray is currently 64, found 65");
    EXPECT_TRUE(shape_checked_size(Shape(64, 1)));
    // The element count fits in 64 bits, but 2^61 elements of 8 bytes make 2^64 bytes. The size in
    // bytes has to be checked for overflow too.
    EXPECT_EQ(error_of(reserve_array_memory(rt, DType::of(DTypeCode::Int64), 1ULL << 61)),
              "Unable to allocate array with 2305843009213693952 elements");
    // The return value is the number of bytes charged: 10 object slots at 24 bytes are 240. The
    // text of width 5 below takes 4 bytes a character, which makes 20.
    EXPECT_EQ(*reserve_array_memory(rt, DType::of(DTypeCode::Object), 10), 240u);
    EXPECT_EQ(*reserve_array_memory(rt, *DType::str_of_width(5), 1), 20u);
    const Shape zero{0, 3};
    EXPECT_EQ(strides_for_axis_order(DType::of(DTypeCode::Float64), zero, axis_order_for(false, 2)), (Strides{0, 0}));
    EXPECT_TRUE(view_element_offsets(PyArrayView{.shape = zero, .writeable = true, .strides = {0, 0}, .dtype = {}, .offset = 0}).empty());
    // A 0-d view has no axes but one element, located at the view's own offset. It must not be
    // confused with the zero-length view above, which yields no offsets.
    EXPECT_EQ(view_element_offsets(PyArrayView{.shape = {}, .writeable = true, .strides = {}, .dtype = {}, .offset = 16}), (std::vector<std::uint64_t>{16}));
}

TEST_F(Arrays, GatherAndIntegerReads) {
    NdArrayRef grid = make(list({ints({1, 2, 3}), ints({4, 5, 6})}));
    // These are byte offsets into the storage, taken in the given order: 40 is row 1, column 2 (24
    // + 16) and holds 6, 0 holds 1 and 24 holds 4.
    const std::uint64_t offsets[] = {40, 0, 24};
    auto picked = ndarray_gather_offsets(rt, grid, offsets, Shape{3});
    ASSERT_TRUE(picked);
    EXPECT_EQ(text(*picked), "6 1 4");
    EXPECT_EQ(*ndarray_to_vec_i64(rt, *ndarray_cast(rt, grid, DType::of(DTypeCode::UInt8))), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
    NdArrayRef objects = make(ints({1}), DType::of(DTypeCode::Object));
    EXPECT_EQ(error_of(ndarray_to_vec_i64(rt, objects)), "numeric array has object storage");
    // One mask byte per element in C order. Positions 0, 4 and 5 are set, and position 4 is row 1,
    // column 1, so its offset is 24 + 8 = 32.
    const std::uint8_t mask[] = {1, 0, 0, 0, 1, 1};
    EXPECT_EQ(masked_offsets(grid.view, mask), (std::vector<std::uint64_t>{0, 32, 40}));
}

// Strided gather and scatter against the odometer: merged, reversed, broadcast and transposed
// layouts at every element width.
TEST(StridedMoves, MatchTheOdometerOnEveryLayout) {
    // The layouts reach element 119 at most, so at 16 bytes an element they end at byte 1920,
    // within the buffer. Neighbouring bytes differ, so a read from a shifted place shows up.
    std::vector<unsigned char> base(4096);
    for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<unsigned char>(i * 37 + 11);
    struct Layout {
        Shape shape;
        Strides strides;  // in elements
        std::int64_t start;  // in elements
    };
    const Layout layouts[] = {
        {{4, 5, 6}, {30, 6, 1}, 0},   // one block
        {{4, 5, 6}, {1, 4, 20}, 0},   // transposed
        {{6, 9}, {1, 6}, 0},          // a transposed matrix: 4 x 4 blocks and both edges
        {{17, 5}, {1, 17}, 0},        // ... over two blocks of rows
        {{5, 7}, {1, -5}, 30},        // ... with its columns reversed
        {{4, 5, 3}, {30, 6, 2}, 1},   // inner step
        {{4, 5, 6}, {-30, -6, -1}, 119},  // reversed
        {{3, 1, 7}, {0, 99, 1}, 5},   // broadcast rows and a length-1 axis
        {{7}, {0}, 9},                // one element repeated
        {{}, {}, 13},                 // 0-d
        {{3, 0, 2}, {6, 2, 1}, 0},    // no elements
    };
    // 12 is not a power of two, so no integer type of that size exists; a text element of three
    // characters has this width.
    for (std::uint64_t w : {1, 2, 4, 8, 16, 12}) {
        for (const Layout& l : layouts) {
            Strides bytes;
            // The table gives strides and starts in elements, so one layout serves every width;
            // here they are scaled to bytes. The negative strides start far enough in that the
            // lowest offset is 0.
            for (auto s : l.strides) bytes.push_back(s * std::int64_t(w));
            const std::uint64_t start = std::uint64_t(l.start) * w;
            const std::uint64_t n = shape_element_count(l.shape);
            std::vector<unsigned char> expect, got(n * w);
            StridedOffsets it(l.shape, bytes, start);
            while (auto o = it.next()) expect.insert(expect.end(), base.begin() + std::ptrdiff_t(*o), base.begin() + std::ptrdiff_t(*o + w));
            strided_gather(base.data(), base.size(), l.shape, bytes, start, w, got.data());
            EXPECT_EQ(got, expect) << "width " << w;
            // Scatter the reversed packed elements back; each position keeps the last write of
            // the C order, as the element-wise store does.
            std::vector<unsigned char> packed(got.rbegin(), got.rend());
            // Both copies start from the whole buffer and are compared whole, so a write outside
            // the layout is caught as well as a wrong element.
            std::vector<unsigned char> a = base, b = base;
            StridedOffsets jt(l.shape, bytes, start);
            // The loop stores one element at a time in C order. With a stride of 0 several
            // elements share a place and the last one stays, which strided_scatter has to
            // reproduce.
            for (std::uint64_t i = 0; auto o = jt.next(); ++i) std::memcpy(a.data() + *o, packed.data() + i * w, w);
            strided_scatter(b.data(), b.size(), l.shape, bytes, start, w, packed.data());
            EXPECT_EQ(a, b) << "width " << w;
        }
    }
}

TEST_F(Arrays, ApplyCorePromotesAndBroadcasts) {
    auto call = [&](std::size_t id, std::vector<Value> in) { return ufunc_apply(rt, id, in, UfuncCallOptions{}); };
    NdArrayRef i8 = make(ints({1, 2}), DType::of(DTypeCode::Int8));
    // The Python integer adapts to the array's dtype: 1 fits int8, so the sum stays int8 instead
    // of widening to int64.
    auto r = call(0, {i8.value, Value::from_int(1)});
    ASSERT_TRUE(r);
    NdArrayRef sum = *ndarray_from_value(rt, r->result);
    EXPECT_EQ(sum.dtype.repr(), "dtype('int8')");
    EXPECT_EQ(text(sum), "2 3");
    EXPECT_EQ(error_of(call(0, {i8.value, Value::from_int(1000)})), "Python integer 1000 out of bounds for int8");
    // A comparison with an integer that does not fit int8 still gets an answer, whereas the
    // addition above fails on the same operand.
    auto less = call(14, {i8.value, Value::from_int(1000)});
    ASSERT_TRUE(less);
    EXPECT_EQ(text(*ndarray_from_value(rt, less->result)), "True True");
    NdArrayRef column = make(list({ints({1}), ints({2}), ints({3})}));
    auto outer = call(0, {column.value, ints({10, 20, 30, 40})});
    ASSERT_TRUE(outer);
    EXPECT_EQ(shape_to_text(ndarray_from_value(rt, outer->result)->view.shape), "(3,4)");
    // The root of a negative number is not an error: the call succeeds and reports the condition
    // through the invalid flag. The integer addition past INT64_MAX below sets no flag at all.
    auto root = call(44, {Value::from_float(-1.0)});
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->flags.invalid);
    auto big = call(0, {ints({INT64_MAX}), Value::from_int(1)});
    ASSERT_TRUE(big);
    EXPECT_FALSE(big->flags.any());
}

TEST_F(Arrays, LargeLoopsOverCastOperandsMatchTheLoopOverTheWholeCast) {
    // Loops of 16384 elements or more read their cast operands converted a chunk at a time
    // (along rows when an operand is strided or broadcast): the results and flags must be those
    // of the same loop over the operand cast whole beforehand (which casts nothing in the loop).
    // 16387 elements: a partial last chunk; zeros, infinities and NaNs raise every flag somewhere.
    constexpr std::uint64_t n = 16387;
    const double specials[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, 1e308, 5e-324};
    auto element = [&](DTypeCode code, std::uint64_t i, char* p) {
        if (code == DTypeCode::Float64) {
            // Every 13th element takes the next of the seven special values, so the cycle repeats
            // after 91 elements. The others run from -150 to about 219.6.
            const double x = i % 13 == 0 ? specials[i / 13 % std::size(specials)] : double(i % 1000) * 0.37 - 150.0;
            std::memcpy(p, &x, 8);
        } else if (code == DTypeCode::Float32) {
            const float x = i % 17 == 0 ? float(specials[i / 17 % std::size(specials)]) : float(i % 300) - 100.5f;
            std::memcpy(p, &x, 4);
        } else {
            // Every 11th integer is zero, which gives divisions by zero when this operand is the
            // divisor. Only the low bytes of the product are stored, so narrow types still get
            // well-spread values.
            const std::int64_t x = i % 11 == 0 ? 0 : std::int64_t(i * 2654435761u) - (std::int64_t(1) << 31);
            std::memcpy(p, &x, dtype_info(code).itemsize);
        }
    };
    // The elements of `shape` in C order: contiguous (step 1), every other one of a storage
    // twice as long (2) or in reverse (-1).
    auto array = [&](DTypeCode code, const Shape& shape, int step) {
        const std::uint64_t w = dtype_info(code).itemsize, count = shape_element_count(shape), spread = step == 2 ? 2 : 1;
        std::string bytes(count * w * spread, '\0');
        // The logical element i is the same for each step; only its place differs. In reverse,
        // element 0 goes to slot count - 1, and the view below starts there and walks down.
        for (std::uint64_t i = 0; i < count; ++i)
            element(code, i, bytes.data() + (step == -1 ? count - 1 - i : i * spread) * w);
        py::ArrayStorage s;
        s.data = std::move(bytes);
        auto base = ndarray_new(rt, std::move(s), DType::of(code), Shape{count * spread});
        EXPECT_TRUE(base);
        Strides strides(shape.size());
        std::int64_t stride = std::int64_t(w) * step;
        // Strides are built from the last axis outward, each being the one inside it times that
        // axis's length. For uint32 of shape (2, 8200) this gives 4 and then 32800.
        for (std::size_t k = shape.size(); k-- > 0;) {
            strides[k] = stride;
            stride *= std::int64_t(shape[k]);
        }
        auto v = ndarray_new_view(rt, *base, DType::of(code), shape, strides, step == -1 ? (count - 1) * w : 0);
        EXPECT_TRUE(v);
        return *v;
    };
    auto result_of = [&](const PyResult<UfuncOutcome>& r) {
        EXPECT_TRUE(r) << error_of(r);
        auto a = ndarray_from_value(rt, r->result);
        // Gathering packs the elements in C order, so results are compared as byte strings
        // together with dtype, shape and flags. NaNs with equal bits then count as equal.
        auto g = ndarray_gather_elements(rt, *a);
        return std::tuple{a->dtype.repr() + shape_to_text(a->view.shape), std::get<0>(g->data), r->flags.divide,
                          r->flags.overflow, r->flags.underflow, r->flags.invalid};
    };
    struct Operands {
        DTypeCode code;
        Shape shape;
        int step;
        Shape float_shape;  // the float64 operand's, broadcast against the other
    };
    // In the last row the float64 operand has only 8200 elements and is broadcast over two rows.
    // The loop still has 16400 elements, enough to pass the 16384 limit.
    const Operands table[] = {{DTypeCode::Int32, {n}, 1, {n}},   {DTypeCode::Float32, {n}, 1, {n}},
                              {DTypeCode::UInt8, {1, n}, 1, {1, n}}, {DTypeCode::Int16, {n}, 2, {n}},
                              {DTypeCode::Int64, {n}, -1, {n}},  {DTypeCode::UInt32, {2, 8200}, 1, {8200}}};
    for (const Operands& t : table) {
        const NdArrayRef x = array(t.code, t.shape, t.step), f = array(DTypeCode::Float64, t.float_shape, 1);
        for (std::string_view name : {"divide", "less", "sqrt"}) {
            ASSERT_TRUE(ufunc_id_by_name(name)) << name;
            const std::size_t id = *ufunc_id_by_name(name);
            std::vector<std::vector<Value>> cases = {{x.value}};
            // The array appears on either side of the float64 operand, and once beside a Python
            // float, which does not widen a float32 loop.
            if (name != "sqrt") cases = {{x.value, f.value}, {f.value, x.value}, {x.value, Value::from_float(-2.5)}};
            for (const auto& in : cases) {
                auto got = ufunc_apply(rt, id, in, UfuncCallOptions{});
                ASSERT_TRUE(got) << error_of(got);
                // The loop dtype: the result's, or for less float64 (float32 beside a Python float).
                DType L = ndarray_from_value(rt, got->result)->dtype;
                // The result of less is bool and says nothing about the loop's dtype, so it is
                // worked out from the operands. Float32 remains only when neither operand is the
                // float64 array f.
                if (name == "less") L = DType::of(t.code == DTypeCode::Float32 && in.size() == 2 && !(in[1] == f.value) && !(in[0] == f.value)
                                                      ? DTypeCode::Float32
                                                      : DTypeCode::Float64);
                // When the loop already runs in x's own dtype, such as float32 divided by a Python
                // float, no cast takes place and there is nothing to compare.
                if (L == x.dtype) continue;
                auto whole = ndarray_cast(rt, x, L);
                ASSERT_TRUE(whole);
                std::vector<Value> cast = in;
                for (Value& v : cast)
                    if (v == x.value) v = whole->value;
                // The comparison is reduced to a bool, so a mismatch prints the case's name and
                // step instead of two byte strings of up to about 130 KB.
                const bool same = result_of(got) == result_of(ufunc_apply(rt, id, cast, UfuncCallOptions{}));
                EXPECT_TRUE(same) << name << " " << dtype_info(t.code).name << " step " << t.step << " " << in.size();
            }
        }
    }
}

}  // namespace
}  // namespace tw::numpy
