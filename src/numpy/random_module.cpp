// The `_numpy_random` native module: seeding and the per-draw loops of numpy.random. Every
// function receives the generator state as the Python list [state, inc], works on a private
// copy and returns the advanced state beside its result; a failing call returns no state, so
// the caller's state is untouched. Fills charge the result's memory, then n x k + 1 work units;
// sampling loops that need more passes than that pay for them block by block (LoopMeter).
#include <fmt/format.h>
#include <gmp.h>

#include <array>
#include <cstring>
#include <span>
#include <unordered_set>

#include "numpy/args.h"
#include "numpy/array.h"
#include "numpy/kernels.h"
#include "numpy/random.h"
#include "numpy/random_distributions.h"
#include "python/vm/try.h"

namespace tw::numpy {

using py::fail;
using py::NativeCall;
using py::NativeFunction;
using py::ValueCategory;

namespace {

// ---- argument readers ----

static_assert(GMP_NUMB_BITS == 64, "the state's 64-bit halves are GMP limbs");

// An int's value read in place (a heap int's limbs, never a copy of it). An int or a bool that is
// no registered value is read from its number view at once: its category could only be Int or
// Bool, and a bool's view is its truth.
PyResult<u128> value_to_u128(NativeRuntime& rt, Value v) {
    const py::NumericView n = rt.number_view(v);
    const bool plain = (n.kind == py::NumericView::Small || n.kind == py::NumericView::Big) && !rt.registered_kind_of(v);
    if (!plain) {
        TRY_ASSIGN(cat, rt.value_category(v));
        if (cat == ValueCategory::Bool) {
            TRY_ASSIGN(t, rt.is_true(v));
            return u128(t ? 1 : 0);
        }
        if (cat != ValueCategory::Int) return fail(PyError::type_error("expected an integer"));
    }
    const auto range = [] { return PyError::value_error("integer out of range for a bit generator state"); };
    switch (n.kind) {
        case py::NumericView::Small:
            if (n.small < 0) return fail(range());
            return u128(std::uint64_t(n.small));
        case py::NumericView::U64: return u128(n.u64);
        case py::NumericView::Big: {
            mpz_srcptr z = n.big->get();
            // More than two limbs means 2^128 or above, which the two reads below would cut off.
            // mpz_getlimbn gives 0 past the end, so a one-limb int needs no case of its own; 2^64
            // + 5 has limbs 5 and 1 and comes back as (1 << 64) | 5.
            if (mpz_sgn(z) < 0 || mpz_size(z) > 2) return fail(range());
            return (u128(mpz_getlimbn(z, 1)) << 64) | mpz_getlimbn(z, 0);
        }
        default: return fail(PyError::type_error("expected an integer"));
    }
}

py::BigInt u128_to_bigint(u128 x) {
    py::BigInt b;
    // mpz_limbs_write makes room but leaves the limbs undefined, so both must be stored before
    // mpz_limbs_finish sets the size. For x = 5 the limbs are 5 and 0 and the finished int has one
    // limb; for x = 0 it has none.
    mp_limb_t* limbs = mpz_limbs_write(b.get(), 2);
    limbs[0] = mp_limb_t(x);
    limbs[1] = mp_limb_t(x >> 64);
    mpz_limbs_finish(b.get(), 2);  // drops a high zero limb
    return b;
}

// (The int is built as the argument itself: BigInt has no move.)
PyResult<Value> u128_to_value(NativeRuntime& rt, u128 x) { return rt.new_bigint(u128_to_bigint(x)); }

// The items of a list argument; TypeError "expected list, got {}" for anything else (which
// list_to_vec refuses before it charges anything).
PyResult<std::vector<Value>> list_items(NativeRuntime& rt, Value v) {
    auto items = rt.list_to_vec(v);
    if (!items) {
        // The category only decides which error is reported: a real list that could not be read
        // keeps its own error through the return below.
        TRY_ASSIGN(cat, rt.value_category(v));
        if (cat != ValueCategory::List) return fail(PyError::type_error(fmt::format("expected list, got {}", rt.type_name(v))));
    }
    return items;
}

PyResult<PcgState> pcg_state_from_value(NativeRuntime& rt, Value v) {
    TRY_ASSIGN(items, list_items(rt, v));
    if (items.size() != 2) return fail(PyError::runtime_error("PCG64 state must have 2 fields"));
    PcgState g;
    TRY_ASSIGN(s, value_to_u128(rt, items[0]));
    TRY_ASSIGN(i, value_to_u128(rt, items[1]));
    g.state = s;
    g.inc = i;
    return g;
}

PyResult<Value> pcg_state_to_value(NativeRuntime& rt, const PcgState& g) {
    TRY_ASSIGN(s, u128_to_value(rt, g.state));
    TRY_ASSIGN(i, u128_to_value(rt, g.inc));
    return rt.new_list({s, i});
}

// Accepts a list, a tuple or a single integer: 5 becomes (5,), [2, 3] becomes (2, 3), and an empty
// tuple gives a shape without dimensions. A shape is returned only after shape_checked_size has
// accepted it, so callers can take its element count directly.
PyResult<Shape> random_shape_argument(NativeRuntime& rt, Value v) {
    TRY_ASSIGN(cat, rt.value_category(v));
    std::vector<Value> dims;
    if (cat == ValueCategory::List) {
        TRY_ASSIGN(items, rt.list_to_vec(v));
        dims = std::move(items);
    } else if (cat == ValueCategory::Tuple) {
        TRY_ASSIGN(items, rt.tuple_to_vec(v));
        dims = std::move(items);
    } else {
        dims.push_back(v);
    }
    // The number of dimensions is checked before an entry is read, so a bad entry does not hide
    // that error. The probe shape is all ones, which keeps its element count at 1 and leaves the
    // number of dimensions as the one thing to refuse.
    if (dims.size() > kMaxDims) TRY_DO(shape_checked_size(Shape(dims.size(), 1)));
    Shape shape;
    for (const Value& d : dims) {
        TRY_ASSIGN(n, value_to_index(rt, d));
        // Tested while n is still signed: after the cast, -1 would be 2^64 - 1.
        if (n < 0) return fail(PyError::value_error("negative dimensions are not allowed"));
        shape.push_back(std::uint64_t(n));
    }
    TRY_DO(shape_checked_size(shape));
    return shape;
}

// Only the exact text "float32" selects Float32. Another name, or a value that is not a string,
// gives Float64 without an error, so callers cannot use this function to validate a dtype.
PyResult<DType> float_dtype_argument(NativeRuntime& rt, Value v) {
    // A short name (the stored module passes "float64" or "float32") is read in place.
    if (v.is_inline_str()) return DType::of(v.inline_str() == "float32" ? DTypeCode::Float32 : DTypeCode::Float64);
    TRY_ASSIGN(cat, rt.value_category(v));
    if (cat == ValueCategory::Str) {
        TRY_ASSIGN(text, rt.to_string(v));
        if (text && *text == "float32") return DType::of(DTypeCode::Float32);
    }
    return DType::of(DTypeCode::Float64);
}

struct F64Param {
    std::vector<double> values;
    Shape shape;
};

// The whole array in C order as 64-bit floats (n x 8 bytes and n + 1 work units charged first).
PyResult<F64Param> f64_array_argument(NativeRuntime& rt, Value v) {
    TRY_ASSIGN(a, ndarray_from_value(rt, v));
    const std::uint64_t n = shape_element_count(a.view.shape);
    std::uint64_t bytes;
    // A wrapped product would charge a small amount for a huge array; saturating makes the charge
    // as large as it can be.
    if (__builtin_mul_overflow(n, std::uint64_t(8), &bytes)) bytes = UINT64_MAX;
    TRY_DO(rt.charge_memory(bytes));
    TRY_DO(rt.charge_work(n + 1));
    F64Param out;
    out.shape = a.view.shape;
    out.values.reserve(n);
    struct Ctx {
        const NdArrayRef* a;
        std::vector<double>* out;
    } ctx{&a, &out.values};
    auto cb = [](NativeRuntime&, std::span<const py::ArrayData> d, void* p) -> PyResult<Value> {
        auto& c = *static_cast<Ctx*>(p);
        const py::ArrayStorage& src = *d[0].storage;
        // Has to come before std::get<0>, since object storage does not hold the byte string read
        // there.
        if (src.holds_values()) return fail(PyError::runtime_error("numeric array has object storage"));
        const std::string& bytes = std::get<0>(src.data);
        const auto* base = reinterpret_cast<const unsigned char*>(bytes.data());
        const std::uint64_t w = c.a->dtype.itemsize();
        StridedOffsets it(c.a->view);
        while (auto o = it.next()) {
            // The offset comes from the view's shape and strides, the length from the storage. An
            // element that would end past the last byte stops the read with an error before its
            // memory is touched.
            if (*o + w > bytes.size()) return fail(PyError::runtime_error("array storage does not match its shape and dtype"));
            // Float64 is copied unchanged, through memcpy because the offset need not be a
            // multiple of 8. Other dtypes go through the generic scalar conversion, so the
            // samplers get doubles in either case.
            if (c.a->dtype.code == DTypeCode::Float64) {
                double x;
                std::memcpy(&x, base + *o, 8);
                c.out->push_back(x);
            } else {
                c.out->push_back(element_bytes_to_scalar(c.a->dtype.code, base + *o).to_f64());
            }
        }
        return Value::none();
    };
    const Value arrays[] = {a.value};
    TRY_DO(rt.array_data(arrays, cb, &ctx));
    return out;
}

struct I64Param {
    std::vector<std::int64_t> values;
    Shape shape;
};

PyResult<I64Param> i64_array_argument(NativeRuntime& rt, Value v) {
    TRY_ASSIGN(a, ndarray_from_value(rt, v));
    TRY_ASSIGN(values, ndarray_to_vec_i64(rt, a));
    return I64Param{std::move(values), a.view.shape};
}

// ---- the fill pattern ----

struct MeterContext {
    NativeRuntime* rt;
    // The meter's callback can only answer true or false, so the error of a refused charge waits
    // here until the fill has left its loops and can return it.
    std::optional<PyError> error;
};

// Reached from inside a sampler's loop through the LoopMeter. True means the units were charged
// and drawing may go on; false makes the meter refuse the pass, and the samplers unwind.
bool refill_from_budget(void* context, std::uint64_t units) {
    auto& c = *static_cast<MeterContext*>(context);
    auto s = c.rt->charge_work(units);
    if (s) return true;
    c.error = std::move(s.error());
    return false;
}

// The shape of the result: the parameter's own, or (n,) when a second parameter was shorter.
Shape result_shape(const Shape& first, std::uint64_t n) {
    // Compares element counts, not shapes: a (2, 3) first parameter keeps its shape with n = 6,
    // while n = 4 gives (4,).
    if (shape_element_count(first) == n) return first;
    return Shape{n};
}

// The result array of a fill: a new C-ordered array, as ndarray_new makes it, handed back as its
// value alone (the shape and strides move into the array instead of being kept beside it).
PyResult<Value> new_result_array(NativeRuntime& rt, std::string bytes, DType d, Shape shape) {
    static constexpr auto kCOrder = [] {
        std::array<std::size_t, kMaxDims> order{};
        for (std::size_t i = 0; i < kMaxDims; ++i) order[i] = i;
        return order;
    }();
    TRY_DO(shape_checked_size(shape));
    Strides strides = strides_for_axis_order(d, shape, std::span(kCOrder).first(shape.size()));
    ArrayStorage storage;
    storage.data = std::move(bytes);
    return rt.new_array(std::move(storage), heap_dtype(d), std::move(shape), std::move(strides));
}

// Charges memory and work, produces n values with `draw(g, meter, i)` and returns (array, state).
template <class Draw>
PyResult<Value> run_fill(NativeRuntime& rt, PcgState g, DType d, Shape shape, std::uint64_t n, std::uint64_t k, Draw draw) {
    // The order matters: memory and work are paid before the buffer is allocated, and the array
    // and the new state are built only once the meter is known not to have failed. g is a by-value
    // copy that the draws advance, so the tuple carries the state after the last draw. The
    // callable receives the position i so that it can pick its own parameters.
    TRY_DO(reserve_array_memory(rt, d, n));
    std::uint64_t work;
    // Capped one below the maximum so that work + 1 cannot wrap to 0. With n = 10 and k = 4, 41
    // units are charged and the meter starts with 40 passes already paid.
    if (__builtin_mul_overflow(n, k, &work) || work == UINT64_MAX) work = UINT64_MAX - 1;
    TRY_DO(rt.charge_work(work + 1));
    MeterContext mc{&rt, std::nullopt};
    LoopMeter meter(work, refill_from_budget, &mc);
    const std::uint64_t w = d.itemsize();
    std::string bytes;
    // (libstdc++ 12 hands the operation its capacity: the length is returned from the capture.)
    const std::uint64_t total = n * w;
    // Avoids zero-filling a buffer that a successful loop overwrites in full. A refusal leaves the
    // loop early, and the meter.failed() test after the call then discards the buffer.
    bytes.resize_and_overwrite(total, [&](char* p, std::size_t) {
        advise_huge_pages(p, total);
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto x = draw(g, meter, i);
            if (meter.failed()) return total;
            // x is declared const, so the comparison has to name const std::int64_t; without the
            // const it would never match and integers would take the branches meant for doubles.
            if constexpr (std::is_same_v<decltype(x), const std::int64_t>) {
                std::memcpy(p + i * 8, &x, 8);
            } else if (w == 4) {
                // The draw does not know the dtype: a Float32 fill makes the same double draws as
                // a Float64 one and rounds each, so both leave the generator in the same state.
                const float f = float(x);
                std::memcpy(p + i * 4, &f, 4);
            } else {
                std::memcpy(p + i * 8, &x, 8);
            }
        }
        return total;
    });
    if (meter.failed()) {
        if (mc.error) return fail(std::move(*mc.error));
        return fail(PyError::resource("CPU budget exhausted"));
    }
    TRY_ASSIGN(arr, new_result_array(rt, std::move(bytes), d, std::move(shape)));
    TRY_ASSIGN(sv, pcg_state_to_value(rt, g));
    return rt.new_tuple({arr, sv});
}

PyStatus arity(const NativeCall& call, std::string_view name, std::size_t n) {
    return native_check_positional_arity(call.positional.size(), name, n, n);
}

const DType kF64 = DType::of(DTypeCode::Float64);
const DType kI64 = DType::of(DTypeCode::Int64);

// ---- the module functions ----

PyResult<Value> pcg_seed(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "_pcg_seed", 1));
    const Value words_value = call.positional[0];
    TRY_ASSIGN(items, list_items(rt, words_value));
    TRY_DO(rt.charge_work(items.size() + 1));
    std::vector<std::uint64_t> words;
    for (const Value& v : items) {
        TRY_ASSIGN(w, value_to_u128(rt, v));
        words.push_back(std::uint64_t(w));
    }
    return pcg_state_to_value(rt, pcg64_seed(words));
}

PyResult<Value> uniform01_fill(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "_uniform01_fill", 3));
    TRY_ASSIGN(g, pcg_state_from_value(rt, call.positional[0]));
    TRY_ASSIGN(shape, random_shape_argument(rt, call.positional[1]));
    TRY_ASSIGN(d, float_dtype_argument(rt, call.positional[2]));
    const std::uint64_t n = shape_element_count(shape);
    // One draw per value and no rejection, so the meter goes unused and n + 1 work units cover the
    // drawing.
    return run_fill(rt, g, d, std::move(shape), n, 1,
                    [](PcgState& s, LoopMeter&, std::uint64_t) { return pcg64_next_double(s); });
}

PyResult<Value> standard_normal_fill(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "_standard_normal_fill", 3));
    TRY_ASSIGN(g, pcg_state_from_value(rt, call.positional[0]));
    TRY_ASSIGN(shape, random_shape_argument(rt, call.positional[1]));
    TRY_ASSIGN(d, float_dtype_argument(rt, call.positional[2]));
    const std::uint64_t n = shape_element_count(shape);
    // Passes are counted over the whole fill, not per value: 100 values share 400 prepaid passes,
    // so an unlucky value can use what others left.
    return run_fill(rt, g, d, std::move(shape), n, 4,
                    [](PcgState& s, LoopMeter& m, std::uint64_t) { return sample_normal(s, m); });
}

PyResult<Value> standard_exponential_fill(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "_standard_exponential_fill", 3));
    TRY_ASSIGN(g, pcg_state_from_value(rt, call.positional[0]));
    TRY_ASSIGN(shape, random_shape_argument(rt, call.positional[1]));
    TRY_ASSIGN(d, float_dtype_argument(rt, call.positional[2]));
    const std::uint64_t n = shape_element_count(shape);
    return run_fill(rt, g, d, std::move(shape), n, 2,
                    [](PcgState& s, LoopMeter&, std::uint64_t) { return sample_exponential(s); });
}

PyResult<Value> standard_gamma_fill(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "_standard_gamma_fill", 3));
    TRY_ASSIGN(g, pcg_state_from_value(rt, call.positional[0]));
    TRY_ASSIGN(k, f64_array_argument(rt, call.positional[1]));
    TRY_ASSIGN(d, float_dtype_argument(rt, call.positional[2]));
    const std::uint64_t n = k.values.size();
    return run_fill(rt, g, d, k.shape, n, 8,
                    [&](PcgState& s, LoopMeter& m, std::uint64_t i) { return sample_standard_gamma(s, k.values[i], m); });
}

PyResult<Value> chisquare_fill(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "_chisquare_fill", 2));
    TRY_ASSIGN(g, pcg_state_from_value(rt, call.positional[0]));
    TRY_ASSIGN(df, f64_array_argument(rt, call.positional[1]));
    const std::uint64_t n = df.values.size();
    return run_fill(rt, g, kF64, df.shape, n, 8,
                    [&](PcgState& s, LoopMeter& m, std::uint64_t i) { return sample_chisquare(s, df.values[i], m); });
}

PyResult<Value> f_fill(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "_f_fill", 3));
    TRY_ASSIGN(g, pcg_state_from_value(rt, call.positional[0]));
    TRY_ASSIGN(a, f64_array_argument(rt, call.positional[1]));
    TRY_ASSIGN(b, f64_array_argument(rt, call.positional[2]));
    // Parameters are paired by position in C order, without broadcasting: 6 values in a and 4 in b
    // give 4 draws, and the result has shape (4,) instead of a's.
    const std::uint64_t n = std::min(a.values.size(), b.values.size());
    return run_fill(rt, g, kF64, result_shape(a.shape, n), n, 16, [&](PcgState& s, LoopMeter& m, std::uint64_t i) {
        return sample_f(s, a.values[i], b.values[i], m);
    });
}

PyResult<Value> standard_t_fill(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "_standard_t_fill", 2));
    TRY_ASSIGN(g, pcg_state_from_value(rt, call.positional[0]));
    TRY_ASSIGN(df, f64_array_argument(rt, call.positional[1]));
    const std::uint64_t n = df.values.size();
    return run_fill(rt, g, kF64, df.shape, n, 12,
                    [&](PcgState& s, LoopMeter& m, std::uint64_t i) { return sample_t(s, df.values[i], m); });
}

PyResult<Value> binomial_fill(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "_binomial_fill", 3));
    TRY_ASSIGN(g, pcg_state_from_value(rt, call.positional[0]));
    TRY_ASSIGN(ns, i64_array_argument(rt, call.positional[1]));
    TRY_ASSIGN(ps, f64_array_argument(rt, call.positional[2]));
    const std::uint64_t n = std::min(ns.values.size(), ps.values.size());
    return run_fill(rt, g, kI64, result_shape(ns.shape, n), n, 16, [&](PcgState& s, LoopMeter& m, std::uint64_t i) {
        return sample_binomial(s, ns.values[i], ps.values[i], m);
    });
}

PyResult<Value> poisson_fill(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "_poisson_fill", 2));
    TRY_ASSIGN(g, pcg_state_from_value(rt, call.positional[0]));
    TRY_ASSIGN(lam, f64_array_argument(rt, call.positional[1]));
    const std::uint64_t n = lam.values.size();
    // Counts are stored as int64, so a draw too large for that type is held at the int64 maximum
    // by double_to_i64_saturating.
    return run_fill(rt, g, kI64, lam.shape, n, 16,
                    [&](PcgState& s, LoopMeter& m, std::uint64_t i) { return sample_poisson(s, lam.values[i], m); });
}

PyResult<Value> bounded_int_fill(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "_bounded_int_fill", 3));
    TRY_ASSIGN(g, pcg_state_from_value(rt, call.positional[0]));
    TRY_ASSIGN(low, i64_array_argument(rt, call.positional[1]));
    TRY_ASSIGN(high, i64_array_argument(rt, call.positional[2]));
    const std::uint64_t n = std::min(low.values.size(), high.values.size());
    return run_fill(rt, g, kI64, result_shape(low.shape, n), n, 2, [&](PcgState& s, LoopMeter& m, std::uint64_t i) {
        // Unsigned arithmetic covers the full int64 span: from the smallest to the largest int64
        // the difference is 2^64 - 1, which a signed subtraction would overflow. The sum wraps
        // back into range: low = -5 is held as 2^64 - 5, and an offset of 7 gives 2.
        const std::uint64_t lo = std::uint64_t(low.values[i]);
        const std::uint64_t range = std::uint64_t(high.values[i]) - lo;
        return std::int64_t(lo + pcg64_bounded(s, range, m));
    });
}

// Shuffles from the last position down to 1, as numpy's shuffle does.
void shuffle_in_place(PcgState& g, std::vector<std::int64_t>& idx, LoopMeter& m) {
    // The test reads i before the decrement and the body after it: 4 items visit i = 3, 2, 1,
    // while 0 or 1 items skip the loop and draw nothing.
    for (std::size_t i = idx.size(); i-- > 1;) {
        const std::uint64_t j = pcg64_bounded(g, i, m);
        // After a refusal j is not a real draw, so it must not be used as an index.
        if (m.failed()) return;
        std::swap(idx[i], idx[j]);
    }
}

PyResult<Value> shuffle_indices(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "_shuffle_indices", 2));
    TRY_ASSIGN(g, pcg_state_from_value(rt, call.positional[0]));
    TRY_ASSIGN(n, value_to_index(rt, call.positional[1]));
    if (n < 0) return fail(PyError::value_error("negative dimensions are not allowed"));
    const std::uint64_t count = std::uint64_t(n);
    TRY_DO(shape_checked_size(Shape{count}));
    TRY_DO(reserve_array_memory(rt, kI64, count));
    TRY_DO(rt.charge_work(count * 2 + 1));
    MeterContext mc{&rt, std::nullopt};
    // The meter starts with the passes that the charge above has paid for: 5 items cost 11 units
    // and give 10 passes. Shuffling the list 0 to count - 1 then yields the permutation to return.
    LoopMeter meter(count * 2, refill_from_budget, &mc);
    std::vector<std::int64_t> idx(count);
    for (std::uint64_t i = 0; i < count; ++i) idx[i] = std::int64_t(i);
    shuffle_in_place(g, idx, meter);
    if (meter.failed()) return fail(mc.error ? std::move(*mc.error) : PyError::resource("CPU budget exhausted"));
    std::string bytes(reinterpret_cast<const char*>(idx.data()), idx.size() * 8);
    TRY_ASSIGN(arr, new_result_array(rt, std::move(bytes), kI64, Shape{count}));
    TRY_ASSIGN(sv, pcg_state_to_value(rt, g));
    return rt.new_tuple({arr, sv});
}

PyResult<Value> choice_without_replacement(NativeRuntime& rt, NativeCall call) {
    TRY_DO(arity(call, "_choice_without_replacement", 4));
    TRY_ASSIGN(g, pcg_state_from_value(rt, call.positional[0]));
    TRY_ASSIGN(pop, value_to_index(rt, call.positional[1]));
    TRY_ASSIGN(ns, value_to_index(rt, call.positional[2]));
    TRY_ASSIGN(shuffle, rt.is_true(call.positional[3]));
    if (pop < 0 || ns < 0) return fail(PyError::value_error("negative dimensions are not allowed"));
    // This also keeps pop - ns from going below 0, where the loop's first bound would turn into a
    // huge unsigned number.
    if (ns > pop) return fail(PyError::value_error("Cannot take a larger sample than population when 'replace=False'"));
    const std::uint64_t count = std::uint64_t(ns);
    TRY_DO(shape_checked_size(Shape{count}));
    TRY_DO(reserve_array_memory(rt, kI64, count));
    // The membership set: about 32 bytes per chosen value.
    std::uint64_t set_bytes;
    if (__builtin_mul_overflow(count, std::uint64_t(32), &set_bytes)) set_bytes = UINT64_MAX;
    TRY_DO(rt.charge_memory(set_bytes));
    TRY_DO(rt.charge_work(count * 2 + 1));
    MeterContext mc{&rt, std::nullopt};
    LoopMeter meter(count * 2, refill_from_budget, &mc);
    std::unordered_set<std::int64_t> chosen;
    chosen.reserve(count);
    std::vector<std::int64_t> result;
    result.reserve(count);
    // Floyd's sampling: one bounded draw per chosen value, without listing the population. With
    // pop = 5 and ns = 3, j is 2, 3, 4; draws of 1, 1, 0 give 1, then 3 because 1 is taken, then
    // 0. An ns of 0 skips the loop and gives an empty array.
    for (std::int64_t j = pop - ns; j < pop; ++j) {
        std::int64_t t = std::int64_t(pcg64_bounded(g, std::uint64_t(j), meter));
        if (meter.failed()) break;
        if (!chosen.insert(t).second) {
            // j cannot be in the set yet, since earlier rounds only added values below it. It has
            // to be inserted as well, because a later draw may hit it.
            t = j;
            chosen.insert(t);
        }
        result.push_back(t);
    }
    // The order built above is not random: pop - 1 can only turn up in the last round. With
    // shuffle false the caller gets that order, and only the selection draws advance the state.
    if (shuffle && !meter.failed()) shuffle_in_place(g, result, meter);
    if (meter.failed()) return fail(mc.error ? std::move(*mc.error) : PyError::resource("CPU budget exhausted"));
    std::string bytes(reinterpret_cast<const char*>(result.data()), result.size() * 8);
    TRY_ASSIGN(arr, new_result_array(rt, std::move(bytes), kI64, Shape{count}));
    TRY_ASSIGN(sv, pcg_state_to_value(rt, g));
    return rt.new_tuple({arr, sv});
}

const NativeFunction kRandomFunctions[] = {
    {"numpy", "_pcg_seed", pcg_seed, nullptr},
    {"numpy", "_uniform01_fill", uniform01_fill, nullptr},
    {"numpy", "_bounded_int_fill", bounded_int_fill, nullptr},
    {"numpy", "_standard_normal_fill", standard_normal_fill, nullptr},
    {"numpy", "_standard_exponential_fill", standard_exponential_fill, nullptr},
    {"numpy", "_standard_gamma_fill", standard_gamma_fill, nullptr},
    {"numpy", "_chisquare_fill", chisquare_fill, nullptr},
    {"numpy", "_f_fill", f_fill, nullptr},
    {"numpy", "_standard_t_fill", standard_t_fill, nullptr},
    {"numpy", "_binomial_fill", binomial_fill, nullptr},
    {"numpy", "_poisson_fill", poisson_fill, nullptr},
    {"numpy", "_shuffle_indices", shuffle_indices, nullptr},
    {"numpy", "_choice_without_replacement", choice_without_replacement, nullptr},
};

const py::NativeModule kRandomModule{"_numpy_random", kRandomFunctions, {}};

}  // namespace

// The module object has static storage, so the returned reference does not depend on the caller's
// scope.
const py::NativeModule& numpy_random_module() { return kRandomModule; }

}  // namespace tw::numpy
