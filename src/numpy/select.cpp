// take, put, nonzero, where, concatenate, round, dot and matmul. Elements are handled as
// packed bytes of one width (numeric and str arrays) or as Python values (object arrays), so
// the selection functions serve every dtype; products and rounding compute in machine numbers.
#include "numpy/select.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>
#if defined(__x86_64__) && defined(__SSE2__)
#define TW_SELECT_X86 1
#include <immintrin.h>
#endif

#include "base/panic.h"
#include "numpy/args.h"
#include "numpy/reduce.h"
#include "numpy/ufunc.h"
#include "python/vm/try.h"

namespace tw::numpy {

using py::fail;
using py::NativeCall;
using py::NativeFunction;
using u8 = unsigned char;

PyResult<NdArrayRef> ndarray_flatten_c(NativeRuntime& rt, const NdArrayRef& a) {
    TRY_ASSIGN(s, ndarray_gather_elements(rt, a));
    return ndarray_new(rt, std::move(s), a.dtype, Shape{shape_element_count(a.view.shape)});
}

namespace {

// Element i of a storage appended to another of the same kind.
struct ElementCopier {
    std::uint64_t width;
    void append(ArrayStorage& dst, const ArrayStorage& src, std::uint64_t i) const {
        if (src.holds_values()) std::get<1>(dst.data).push_back(std::get<1>(src.data)[i]);
        else std::get<0>(dst.data).append(std::get<0>(src.data), i * width, width);
    }
};

ArrayStorage empty_like_storage(DType d) {
    ArrayStorage s;
    if (d.is_object()) s.data = std::vector<Value>();
    else s.data = std::string();
    return s;
}

PyResult<std::vector<std::int64_t>> index_vector(NativeRuntime& rt, Value v, Shape& shape) {
    TRY_ASSIGN(a, array_from_object(rt, v));
    if (!(a.dtype.is_integer() || a.dtype.code == DTypeCode::Bool || shape_element_count(a.view.shape) == 0))
        return fail(PyError::type_error("Cannot cast array data from dtype('float64') to dtype('int64') according to the rule 'safe'"));
    shape = a.view.shape;
    if (a.dtype.code == DTypeCode::UInt64 || a.dtype.code == DTypeCode::Float64) {
        TRY_ASSIGN(c, ndarray_cast(rt, a, DType::of(DTypeCode::Int64)));
        return ndarray_to_vec_i64(rt, c);
    }
    return ndarray_to_vec_i64(rt, a);
}

PyResult<std::uint8_t> parse_mode(NativeRuntime& rt, std::optional<Value> v) {
    if (!v || v->is_none()) return std::uint8_t(0);
    TRY_ASSIGN(cat, rt.value_category(*v));
    if (cat != py::ValueCategory::Str) return fail(PyError::type_error("clipmode not understood"));
    TRY_ASSIGN(t, rt.to_string(*v));
    const std::string text = t.value_or("");
    const char c = text.empty() ? '\0' : char(std::tolower(static_cast<unsigned char>(text[0])));
    const std::string_view names[] = {"raise", "wrap", "clip"};
    for (std::uint8_t m = 0; m < 3; ++m) {
        if (c != names[m][0]) continue;
        if (text != names[m]) return fail(PyError::value_error("Use one of 'clip', 'raise', or 'wrap' for clip mode"));
        return m;
    }
    TRY_ASSIGN(r, rt.repr(*v));
    return fail(PyError::value_error(fmt::format("clipmode must be one of 'clip', 'raise', or 'wrap' (got {})", r)));
}

// Positions normalised against a length n by the clip mode; `axis` names the axis in messages
// (none: the flattened array).
// Whether any position lies outside [0, n): as unsigned, a negative position is above any length.
[[gnu::always_inline]] inline bool any_outside_body(std::span<const std::int64_t> idx, std::uint64_t n) {
    std::uint64_t outside = 0;
    for (std::int64_t i : idx) outside |= std::uint64_t(std::uint64_t(i) >= n);
    return outside != 0;
}

#ifdef TW_SELECT_X86
__attribute__((target("avx2"))) bool any_outside_avx2(std::span<const std::int64_t> idx, std::uint64_t n) {
    return any_outside_body(idx, n);
}
#endif

bool any_outside(std::span<const std::int64_t> idx, std::uint64_t n) {
#ifdef TW_SELECT_X86
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return any_outside_avx2(idx, n);
#endif
    return any_outside_body(idx, n);
}

PyStatus normalize_positions(std::vector<std::int64_t>& idx, std::uint64_t n, std::uint8_t mode, std::optional<std::size_t> axis) {
    const std::int64_t len = std::int64_t(n);
    // Positions already in [0, n) stay as they are in every mode: one branch-free look over them
    // settles the common case.
    if (!any_outside(idx, n)) return {};
    for (auto& i : idx) {
        if (mode == 0) {
            const std::int64_t v = i < 0 ? i + len : i;
            if (v < 0 || v >= len) {
                if (axis) return fail(PyError::index_error(fmt::format("index {} is out of bounds for axis {} with size {}", i, *axis, n)));
                return fail(PyError::index_error(fmt::format("index {} is out of bounds for size {}", i, n)));
            }
            i = v;
        } else if (mode == 1) {
            const std::int64_t m = std::max<std::int64_t>(len, 1);
            i %= m;
            if (i < 0) i += m;
        } else {
            i = i < 0 ? 0 : i >= len ? std::max<std::int64_t>(len - 1, 0) : i;
        }
    }
    return {};
}

// ---- take ----

constexpr std::string_view kTakeParams[] = {"a", "indices", "axis", "out", "mode"};
constexpr ArgSpec kTakeSpec{"take", kTakeParams, {}, 2};

PyResult<Value> np_take(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kTakeSpec, call));
    TRY_ASSIGN(a0, array_from_object(rt, args.required("a")));
    Shape ishape;
    TRY_ASSIGN(idx, index_vector(rt, args.required("indices"), ishape));
    TRY_ASSIGN(out, optional_ndarray_argument(rt, args.get("out")));
    TRY_ASSIGN(mode, parse_mode(rt, args.get("mode")));
    NdArrayRef a = a0;
    std::size_t axis = 0;
    std::optional<std::size_t> named_axis;
    if (auto ax = args.get_optional("axis")) {
        TRY_ASSIGN(i, value_to_index(rt, *ax));
        TRY_ASSIGN(n, normalize_axis(i, a.ndim()));
        axis = n;
        named_axis = n;
    } else {
        TRY_ASSIGN(f, ndarray_flatten_c(rt, a0));
        a = f;
    }
    const Shape& s = a.view.shape;
    std::uint64_t outer = 1, inner = 1;
    for (std::size_t i = 0; i < axis; ++i) outer *= s[i];
    for (std::size_t i = axis + 1; i < s.size(); ++i) inner *= s[i];
    const std::uint64_t n = s[axis];
    if (n == 0 && !idx.empty())
        return fail(PyError::index_error("cannot do a non-empty take from an empty axes."));
    TRY_DO(normalize_positions(idx, n, mode, named_axis));
    // The source is read in C order: in place when it is one C-ordered block (charged as the
    // gathered copy it replaces), else gathered first.
    const std::uint64_t w = a.dtype.itemsize();
    const bool in_place = !a.dtype.is_object() && layout_is_contiguous(a.view.shape, a.view.strides, w);
    ArrayStorage src;
    if (in_place) {
        const std::uint64_t count = shape_element_count(a.view.shape);
        TRY_DO(reserve_array_memory(rt, a.dtype, count));
        TRY_DO(rt.charge_work(count + 1));
    } else {
        TRY_ASSIGN(g, ndarray_gather_elements(rt, a));
        src = std::move(g);
    }
    const std::uint64_t total = outer * idx.size() * inner;
    TRY_DO(reserve_array_memory(rt, a.dtype, total));
    TRY_DO(rt.charge_work(total + 1));
    ArrayStorage dst = empty_like_storage(a.dtype);
    if (!in_place && src.holds_values()) {
        const ElementCopier cp{a.dtype.itemsize()};
        for (std::uint64_t o = 0; o < outer; ++o)
            for (std::int64_t i : idx)
                for (std::uint64_t k = 0; k < inner; ++k) cp.append(dst, src, (o * n + std::uint64_t(i)) * inner + k);
    } else {
        // The source is C-ordered: each selected position is one run of `inner` elements.
        const std::uint64_t block = inner * w;
        std::string& bytes = std::get<0>(dst.data);
        const std::uint64_t out_bytes = total * w;
        bytes = overwrite_buffer(out_bytes);
        char* p = bytes.data();
        auto copy_runs = [&](std::string_view in) -> PyStatus {
            // The positions are normalised into [0, n): every run lies inside the source.
            if (outer * n * block > in.size()) panic("take positions lie inside the source");
            auto runs = [&]<std::size_t W>(std::integral_constant<std::size_t, W>) {
                for (std::uint64_t o = 0; o < outer; ++o) {
                    const char* row = in.data() + o * n * W;
                    for (std::int64_t i : idx) {
                        std::memcpy(p, row + std::uint64_t(i) * W, W);
                        p += W;
                    }
                }
            };
            switch (block) {
                case 1: runs(std::integral_constant<std::size_t, 1>{}); break;
                case 2: runs(std::integral_constant<std::size_t, 2>{}); break;
                case 4: runs(std::integral_constant<std::size_t, 4>{}); break;
                case 8: runs(std::integral_constant<std::size_t, 8>{}); break;
                case 16: runs(std::integral_constant<std::size_t, 16>{}); break;
                default:
                    for (std::uint64_t o = 0; o < outer; ++o)
                        for (std::int64_t i : idx) {
                            std::memcpy(p, in.data() + (o * n + std::uint64_t(i)) * block, block);
                            p += block;
                        }
            }
            return {};
        };
        if (in_place) {
            TRY_DO(with_storage_bytes(rt, a, [&](std::string_view bytes_in) -> PyStatus {
                const std::uint64_t size = shape_element_count(a.view.shape) * w;
                if (a.view.offset > bytes_in.size() || size > bytes_in.size() - a.view.offset)
                    panic("array offsets lie inside the storage");
                return copy_runs(bytes_in.substr(a.view.offset, size));
            }));
        } else {
            TRY_DO(copy_runs(std::get<0>(src.data)));
        }
    }
    Shape rs(s.begin(), s.begin() + std::ptrdiff_t(axis));
    rs.insert(rs.end(), ishape.begin(), ishape.end());
    rs.insert(rs.end(), s.begin() + std::ptrdiff_t(axis) + 1, s.end());
    TRY_ASSIGN(r, ndarray_new(rt, std::move(dst), a.dtype, rs));
    if (out) {
        if (out->view.shape != rs) return fail(PyError::value_error("output array does not match result of ndarray.take"));
        TRY_DO(ndarray_assign(rt, *out, r));
        return out->value;
    }
    if (rs.empty()) return ndarray_element_value(rt, r, r.view.offset);
    return r.value;
}

// ---- put ----

constexpr std::string_view kPutParams[] = {"a", "ind", "v", "mode"};
constexpr ArgSpec kPutSpec{"put", kPutParams, {}, 3};

PyResult<Value> np_put(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kPutSpec, call));
    Value av = args.required("a");
    if (!is_ndarray(rt, av))
        return fail(PyError::type_error("argument 1 must be numpy.ndarray"));
    TRY_ASSIGN(a, ndarray_from_value(rt, av));
    if (!a.view.writeable) return fail(PyError::value_error("assignment destination is read-only"));
    Shape ishape;
    TRY_ASSIGN(idx, index_vector(rt, args.required("ind"), ishape));
    TRY_ASSIGN(mode, parse_mode(rt, args.get("mode")));
    TRY_ASSIGN(v0, array_from_object_with_dtype(rt, args.required("v"), a.dtype.plain()));
    const std::uint64_t n = shape_element_count(a.view.shape);
    if (idx.empty()) return Value::none();
    TRY_ASSIGN(vflat, ndarray_flatten_c(rt, v0));
    const std::uint64_t nv = vflat.view.shape[0];
    if (nv == 0) return fail(PyError::value_error("cannot put with an empty values array"));
    // An array without elements has no position to write in any mode: wrap and clip would
    // otherwise pick position 0 of an array that has none.
    if (n == 0) return fail(PyError::index_error("cannot replace elements of an empty array"));
    TRY_DO(normalize_positions(idx, n, mode, std::nullopt));
    TRY_ASSIGN(vals, broadcast_elements_to(rt, vflat, a.dtype, Shape{nv}));
    ArrayStorage src = empty_like_storage(a.dtype);
    const ElementCopier cp{a.dtype.itemsize()};
    for (std::size_t j = 0; j < idx.size(); ++j) cp.append(src, vals, j % nv);
    const auto all = view_element_offsets(a.view);
    std::vector<std::uint64_t> offsets;
    offsets.reserve(idx.size());
    for (std::int64_t i : idx) offsets.push_back(all[std::size_t(i)]);
    TRY_DO(ndarray_store_elements(rt, a, offsets, src));
    return Value::none();
}

// ---- nonzero and where ----

PyResult<std::vector<std::uint8_t>> truth_vector(NativeRuntime& rt, const NdArrayRef& a) {
    TRY_ASSIGN(b, ndarray_cast(rt, a, DType::of(DTypeCode::Bool)));
    TRY_ASSIGN(s, ndarray_gather_elements(rt, b));
    const std::string& bytes = std::get<0>(s.data);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

PyResult<Value> nonzero_of(NativeRuntime& rt, const NdArrayRef& a) {
    if (a.ndim() == 0)
        return fail(PyError::value_error(
            "Calling nonzero on 0d arrays is not allowed. Use np.atleast_1d(scalar).nonzero() instead."));
    TRY_ASSIGN(t, truth_vector(rt, a));
    const Shape& s = a.view.shape;
    std::uint64_t count = 0;
    for (auto x : t) count += x;
    TRY_DO(reserve_array_memory(rt, DType::of(DTypeCode::Int64), count * s.size()));
    TRY_DO(rt.charge_work(t.size() + 1));
    std::vector<std::string> cols(s.size(), std::string(count * 8, '\0'));
    if (s.size() == 1) {
        // Every position is written and the next write goes past it only when it is true; the
        // one spare cell takes the write after the last true position.
        cols[0].resize((count + 1) * 8);
        auto* out = reinterpret_cast<std::int64_t*>(cols[0].data());
        std::uint64_t row = 0;
        for (std::uint64_t i = 0; i < t.size(); ++i) {
            out[row] = std::int64_t(i);
            row += t[i] != 0;
        }
        cols[0].resize(count * 8);
    }
    std::vector<std::uint64_t> index(s.size(), 0);
    std::uint64_t row = 0;
    for (std::uint64_t i = 0; s.size() > 1 && i < t.size(); ++i) {
        if (t[i]) {
            for (std::size_t d = 0; d < s.size(); ++d)
                element_write(reinterpret_cast<u8*>(cols[d].data()) + row * 8, std::int64_t(index[d]));
            ++row;
        }
        for (std::size_t d = s.size(); d-- > 0;) {
            if (++index[d] < s[d]) break;
            index[d] = 0;
        }
    }
    std::vector<Value> items;
    for (auto& c : cols) {
        ArrayStorage st;
        st.data = std::move(c);
        TRY_ASSIGN(r, ndarray_new(rt, std::move(st), DType::of(DTypeCode::Int64), Shape{count}));
        items.push_back(r.value);
    }
    return rt.new_tuple(std::move(items));
}

PyResult<Value> np_nonzero(NativeRuntime& rt, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "nonzero", 1, 1));
    TRY_ASSIGN(a, array_from_object(rt, call.positional[0]));
    return nonzero_of(rt, a);
}

// The broadcast view of `a` over the shape S: its strides with length-1 and missing axes at 0.
PyResult<Strides> strides_over(const NdArrayRef& a, const Shape& S) {
    Shape shape = a.view.shape;
    Strides strides = a.view.strides;
    while (shape.size() > S.size() && shape.front() == 1) {
        shape.erase(shape.begin());
        strides.erase(strides.begin());
    }
    return broadcast_strides_to(shape, strides, S);
}

// where(c, x, y) with x and y already of the result's numeric dtype: both are read in place
// through their broadcast views (charged as the two broadcast copies this replaces).
// out[j] = c[j] ? x[j] : y[j] over n words, x (y) staying on its first word unless XMoves (YMoves);
// the choice is made as a mask, which the compiler vectorises.
template <class Word, bool XMoves, bool YMoves>
void select_words(const u8* c, const char* x, const char* y, char* out, std::uint64_t n) {
    for (std::uint64_t j = 0; j < n; ++j) {
        Word a, b;
        std::memcpy(&a, x + (XMoves ? j * sizeof(Word) : 0), sizeof(Word));
        std::memcpy(&b, y + (YMoves ? j * sizeof(Word) : 0), sizeof(Word));
        const Word m = Word(Word(0) - Word(c[j] != 0));
        const Word r = Word((a & m) | (b & Word(~m)));
        std::memcpy(out + j * sizeof(Word), &r, sizeof(Word));
    }
}

PyResult<Value> where_in_place(NativeRuntime& rt, const std::string& cb, const NdArrayRef& x, const NdArrayRef& y, DType d,
                               const Shape& S) {
    TRY_ASSIGN(sx, strides_over(x, S));
    TRY_ASSIGN(total, shape_checked_size(S));
    TRY_DO(reserve_array_memory(rt, d, total));
    TRY_DO(rt.charge_work(total + 1));
    TRY_ASSIGN(sy, strides_over(y, S));
    TRY_DO(reserve_array_memory(rt, d, total));
    TRY_DO(rt.charge_work(total + 1));
    TRY_DO(reserve_array_memory(rt, d, total));
    TRY_DO(rt.charge_work(total + 1));
    if (cb.size() != total) panic("where's condition is broadcast to the result");
    const std::uint64_t w = d.itemsize();
    ArrayStorage dst;
    dst.data = std::string();
    std::string& bytes = std::get<0>(dst.data);
    const std::uint64_t out_bytes = total * w;
    bytes = overwrite_buffer(out_bytes);
    auto f = [&](NativeRuntime&, std::span<const py::ArrayData> data) -> PyResult<Value> {
        const ArrayStorage& xs = *data[0].storage;
        const ArrayStorage& ys = *data[1].storage;
        if (xs.holds_values() || ys.holds_values()) return fail(PyError::runtime_error("numeric array has object storage"));
        const std::string& xb = std::get<0>(xs.data);
        const std::string& yb = std::get<0>(ys.data);
        check_view_inside(xb.size(), S, sx, x.view.offset, w);
        check_view_inside(yb.size(), S, sy, y.view.offset, w);
        if (total == 0) return Value::none();
        const std::size_t nd = S.size();
        const std::uint64_t n = nd ? S[nd - 1] : 1;
        const std::int64_t ix = nd ? sx[nd - 1] : 0, iy = nd ? sy[nd - 1] : 0;
        std::vector<std::uint64_t> index(nd, 0);
        const char* px = xb.data() + x.view.offset;
        const char* py = yb.data() + y.view.offset;
        char* out = bytes.data();
        std::uint64_t k = 0;
        auto rows = [&]<std::size_t W>(std::integral_constant<std::size_t, W>, std::uint64_t width) {
            const std::uint64_t ww = W ? W : width;
            // Rows whose operands each step by one element or stay on one are chosen element
            // by element as whole machine words.
            const bool words = (W == 1 || W == 2 || W == 4 || W == 8) && (ix == 0 || ix == std::int64_t(W)) &&
                               (iy == 0 || iy == std::int64_t(W));
            for (std::uint64_t row = 0; row < total / n; ++row) {
                if constexpr (W == 1 || W == 2 || W == 4 || W == 8) {
                    if (words) {
                        using Word = std::conditional_t<W == 1, std::uint8_t, std::conditional_t<W == 2, std::uint16_t,
                                     std::conditional_t<W == 4, std::uint32_t, std::uint64_t>>>;
                        const u8* c = reinterpret_cast<const u8*>(cb.data()) + k;
                        char* o = out + k * W;
                        if (ix && iy) select_words<Word, true, true>(c, px, py, o, n);
                        else if (ix) select_words<Word, true, false>(c, px, py, o, n);
                        else if (iy) select_words<Word, false, true>(c, px, py, o, n);
                        else select_words<Word, false, false>(c, px, py, o, n);
                        k += n;
                    }
                }
                for (std::uint64_t j = 0; !words && j < n; ++j, ++k)
                    std::memcpy(out + k * ww, cb[k] ? px + std::int64_t(j) * ix : py + std::int64_t(j) * iy, ww);
                for (std::size_t a = nd ? nd - 1 : 0; a-- > 0;) {
                    px += sx[a];
                    py += sy[a];
                    if (++index[a] < S[a]) break;
                    px -= sx[a] * std::int64_t(S[a]);
                    py -= sy[a] * std::int64_t(S[a]);
                    index[a] = 0;
                }
            }
        };
        switch (w) {
            case 1: rows(std::integral_constant<std::size_t, 1>{}, w); break;
            case 2: rows(std::integral_constant<std::size_t, 2>{}, w); break;
            case 4: rows(std::integral_constant<std::size_t, 4>{}, w); break;
            case 8: rows(std::integral_constant<std::size_t, 8>{}, w); break;
            case 16: rows(std::integral_constant<std::size_t, 16>{}, w); break;
            default: rows(std::integral_constant<std::size_t, 0>{}, w); break;
        }
        return Value::none();
    };
    auto cbf = [](NativeRuntime& r, std::span<const py::ArrayData> data, void* p) -> PyResult<Value> {
        return (*static_cast<decltype(f)*>(p))(r, data);
    };
    const Value arrays[] = {x.value, y.value};
    TRY_DO(rt.array_data(arrays, cbf, &f));
    TRY_ASSIGN(r, ndarray_new(rt, std::move(dst), d, S));
    return r.value;
}

// where(c, x, y) with c a bool array and x and y arrays of the result's numeric dtype, each of at
// most one dimension, at least one of them one-dimensional, of lengths equal or 1: the charges
// of broadcasting c and of where_in_place in their order, the three read in place and chosen
// element by element, and the result made as ndarray_new makes it. None, with nothing charged,
// for other operands.
PyResult<std::optional<Value>> where_one_dim(NativeRuntime& rt, const NdArrayRef& c, const NdArrayRef& x, const NdArrayRef& y,
                                             DType d) {
    using R = std::optional<Value>;
    if (!d.is_numeric() || !(c.dtype == DType::of(DTypeCode::Bool)) || !(x.dtype == d) || !(y.dtype == d)) return R();
    const NdArrayRef* parts[] = {&c, &x, &y};
    std::uint64_t n = 0;
    bool any_axis = false;
    for (const NdArrayRef* a : parts) {
        if (a->ndim() > 1) return R();
        if (a->ndim() == 1) {
            any_axis = true;
            n = std::max(n, a->view.shape[0]);
        }
    }
    if (!any_axis || n == 0) return R();
    // Each operand's step over the result: its stride, or 0 where it is broadcast.
    std::array<std::int64_t, 3> steps{};
    for (std::size_t j = 0; j < 3; ++j) {
        const NdArrayRef& a = *parts[j];
        if (a.ndim() == 0) continue;
        if (a.view.shape[0] != n && a.view.shape[0] != 1) return R();
        steps[j] = a.view.shape[0] == n ? a.view.strides[0] : 0;
    }
    // broadcast_elements_to's charges for c, then where_in_place's for x, y and the result.
    TRY_DO(reserve_array_memory(rt, DType::of(DTypeCode::Bool), n));
    TRY_DO(rt.charge_work(n + 1));
    for (int k = 0; k < 3; ++k) {
        TRY_DO(reserve_array_memory(rt, d, n));
        TRY_DO(rt.charge_work(n + 1));
    }
    const std::uint64_t w = d.itemsize();
    std::string bytes = overwrite_buffer(n * w);
    auto f = [&](NativeRuntime&, std::span<const py::ArrayData> data) -> PyResult<Value> {
        std::array<const char*, 3> p;
        for (std::size_t j = 0; j < 3; ++j) {
            const ArrayStorage& st = *data[j].storage;
            if (st.holds_values()) return fail(PyError::runtime_error("numeric array has object storage"));
            const std::string& b = std::get<0>(st.data);
            const std::uint64_t size = j == 0 ? 1 : w;
            const std::uint64_t shape[] = {n};
            const std::int64_t strides[] = {steps[j]};
            check_view_inside(b.size(), shape, strides, parts[j]->view.offset, size);
            p[j] = b.data() + parts[j]->view.offset;
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::int64_t at = std::int64_t(i);
            const bool take_x = p[0][at * steps[0]] != 0;
            std::memcpy(bytes.data() + i * w, take_x ? p[1] + at * steps[1] : p[2] + at * steps[2], w);
        }
        return Value::none();
    };
    auto cbf = [](NativeRuntime& r, std::span<const py::ArrayData> data, void* q) -> PyResult<Value> {
        return (*static_cast<decltype(f)*>(q))(r, data);
    };
    const Value arrays[] = {c.value, x.value, y.value};
    TRY_DO(rt.array_data(arrays, cbf, &f));
    ArrayStorage dst;
    dst.data = std::move(bytes);
    TRY_ASSIGN(r, rt.new_array(std::move(dst), heap_dtype(d), {n}, {std::int64_t(w)}));
    return R(r);
}

PyResult<Value> np_where(NativeRuntime& rt, NativeCall call) {
    if (!call.keywords.empty()) return fail(PyError::type_error("where() takes no keyword arguments"));
    const std::size_t n = call.positional.size();
    if (n == 1) {
        TRY_ASSIGN(a, array_from_object(rt, call.positional[0]));
        return nonzero_of(rt, a);
    }
    if (n != 3) {
        if (n == 2 || n == 0) return fail(PyError::value_error("either both or neither of x and y should be given"));
        return fail(PyError::type_error(fmt::format("where() takes at most 3 arguments ({} given)", n)));
    }
    TRY_ASSIGN(c, array_from_object_with_dtype(rt, call.positional[0], DType::of(DTypeCode::Bool)));
    TRY_ASSIGN(x, array_from_object(rt, call.positional[1]));
    TRY_ASSIGN(y, array_from_object(rt, call.positional[2]));
    // Python scalars take part weakly, as in the ufuncs.
    // x and y: each strong (its dtype) or weak (its kind).
    std::array<DType, 2> strong;
    std::array<WeakScalarKind, 2> weak;
    std::size_t n_strong = 0, n_weak = 0;
    bool flexible = false;
    for (std::size_t i = 1; i < 3; ++i) {
        const Value v = call.positional[i];
        const DType vd = (i == 1 ? x : y).dtype.plain();
        flexible |= vd.is_str() || vd.is_object();
        TRY_ASSIGN(cat, rt.value_category(v));
        if (cat == py::ValueCategory::Bool) weak[n_weak++] = WeakScalarKind::Bool;
        else if (cat == py::ValueCategory::Int && vd.code == DTypeCode::Int64) weak[n_weak++] = WeakScalarKind::Int;
        else if (cat == py::ValueCategory::Float) weak[n_weak++] = WeakScalarKind::Float;
        else if (cat == py::ValueCategory::Complex) weak[n_weak++] = WeakScalarKind::Complex;
        else strong[n_strong++] = vd;
    }
    DType d;
    if (flexible || n_strong == 0) {
        TRY_ASSIGN(p, promote_types_flexible(x.dtype.plain(), y.dtype.plain()));
        d = p;
    } else {
        TRY_ASSIGN(p, result_type_fold(std::span<const DType>(strong.data(), n_strong),
                                       std::span<const WeakScalarKind>(weak.data(), n_weak)));
        d = p;
    }
    if (d.is_str()) {
        TRY_ASSIGN(w1, resolve_flexible_str_dtype(rt, x, d));
        TRY_ASSIGN(w2, resolve_flexible_str_dtype(rt, y, d));
        d = w1.width >= w2.width ? w1 : w2;
    }
    {
        TRY_ASSIGN(one_dim, where_one_dim(rt, c, x, y, d));
        if (one_dim) return *one_dim;
    }
    const Shape shapes[] = {c.view.shape, x.view.shape, y.view.shape};
    TRY_ASSIGN(S, broadcast_shapes(shapes));
    TRY_ASSIGN(cs, broadcast_elements_to(rt, c, DType::of(DTypeCode::Bool), S));
    if (d.is_numeric() && x.dtype == d && y.dtype == d) return where_in_place(rt, std::get<0>(cs.data), x, y, d, S);
    TRY_ASSIGN(xs, broadcast_elements_to(rt, x, d, S));
    TRY_ASSIGN(ys, broadcast_elements_to(rt, y, d, S));
    const std::uint64_t total = shape_element_count(S);
    TRY_DO(reserve_array_memory(rt, d, total));
    TRY_DO(rt.charge_work(total + 1));
    ArrayStorage dst = empty_like_storage(d);
    const std::string& cb = std::get<0>(cs.data);
    if (xs.holds_values()) {
        const ElementCopier cp{d.itemsize()};
        for (std::uint64_t i = 0; i < total; ++i) cp.append(dst, cb[i] ? xs : ys, i);
    } else {
        // Both sources hold `total` packed elements of the result's width: a select per element.
        const std::uint64_t w = d.itemsize();
        const char* px = std::get<0>(xs.data).data();
        const char* py = std::get<0>(ys.data).data();
        if (std::get<0>(xs.data).size() != total * w || std::get<0>(ys.data).size() != total * w || cb.size() != total)
            panic("where's operands are broadcast to the result");
        std::string& bytes = std::get<0>(dst.data);
        bytes.resize(total * w);
        char* out = bytes.data();
        auto select = [&]<std::size_t W>(std::integral_constant<std::size_t, W>) {
            for (std::uint64_t i = 0; i < total; ++i) std::memcpy(out + i * W, (cb[i] ? px : py) + i * W, W);
        };
        switch (w) {
            case 1: select(std::integral_constant<std::size_t, 1>{}); break;
            case 2: select(std::integral_constant<std::size_t, 2>{}); break;
            case 4: select(std::integral_constant<std::size_t, 4>{}); break;
            case 8: select(std::integral_constant<std::size_t, 8>{}); break;
            case 16: select(std::integral_constant<std::size_t, 16>{}); break;
            default:
                for (std::uint64_t i = 0; i < total; ++i) std::memcpy(out + i * w, (cb[i] ? px : py) + i * w, w);
        }
    }
    TRY_ASSIGN(r, ndarray_new(rt, std::move(dst), d, S));
    return r.value;
}

// ---- concatenate ----

#ifdef TW_SELECT_X86
// Rows of two parts of B bytes each (B a multiple of 32) joined, 32 bytes to a 256-bit move, as
// the fixed-size copies below make them without a string move's start-up per row.
template <std::size_t B>
__attribute__((target("avx"))) void join_row_pairs_avx(u8* o, const u8* x, const u8* y, std::uint64_t rows) {
    for (std::uint64_t r = 0; r < rows; ++r, o += 2 * B, x += B, y += B) {
        for (std::size_t i = 0; i < B; i += 32)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)));
        for (std::size_t i = 0; i < B; i += 32)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + B + i),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + i)));
    }
}
#endif

// Fills a fresh C-contiguous `dest` from C-contiguous parts of its dtype joined along `axis`: for
// each index of the axes before it, the parts' blocks one after another.
PyStatus concatenate_rows(NativeRuntime& rt, const NdArrayRef& dest, const std::vector<NdArrayRef>& parts,
                          std::size_t axis) {
    const std::uint64_t w = dest.dtype.itemsize();
    std::uint64_t rows = 1;
    for (std::size_t k = 0; k < axis; ++k) rows *= dest.view.shape[k];
    std::vector<std::uint64_t> chunk(parts.size());
    std::uint64_t row_bytes = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::uint64_t c = w;
        for (std::size_t k = axis; k < parts[i].view.shape.size(); ++k) c *= parts[i].view.shape[k];
        chunk[i] = c;
        row_bytes += c;
    }
    if (rows == 0 || row_bytes == 0) return {};
    std::vector<Value> values;
    values.reserve(parts.size());
    for (const auto& a : parts) values.push_back(a.value);
    auto fill = [&](NativeRuntime& lent, py::ArrayStorage& out_storage) -> PyResult<Value> {
        if (out_storage.holds_values()) panic("internal error: entered unreachable code: block copies between byte storages");
        std::string& to = std::get<0>(out_storage.data);
        if (dest.view.offset > to.size() || rows * row_bytes > to.size() - dest.view.offset)
            panic("array offsets lie inside the storage");
        u8* const base = reinterpret_cast<u8*>(to.data()) + dest.view.offset;
        auto read = [&](NativeRuntime&, std::span<const py::ArrayData> data) -> PyResult<Value> {
            std::vector<const u8*> from(parts.size());
            for (std::size_t i = 0; i < parts.size(); ++i) {
                const py::ArrayStorage& in = *data[i].storage;
                if (in.holds_values()) panic("internal error: entered unreachable code: block copies between byte storages");
                const std::string& bytes = std::get<0>(in.data);
                const std::uint64_t offset = data[i].view->offset;
                if (offset > bytes.size() || rows * chunk[i] > bytes.size() - offset)
                    panic("array offsets lie inside the storage");
                from[i] = reinterpret_cast<const u8*>(bytes.data()) + offset;
            }
            if (parts.size() == 2 && chunk[0] == chunk[1] && rows > 1) {
                // Two halves of short rows (the butterflies of a transform): copies of a fixed size.
                auto pairs = [&]<std::size_t B>(std::integral_constant<std::size_t, B>) {
                    u8* o = base;
                    const u8* x = from[0];
                    const u8* y = from[1];
#ifdef TW_SELECT_X86
                    if constexpr (B % 32 == 0) {
                        static const bool avx = __builtin_cpu_supports("avx");
                        if (avx) return join_row_pairs_avx<B>(o, x, y, rows);
                    }
#endif
                    for (std::uint64_t r = 0; r < rows; ++r, o += 2 * B, x += B, y += B) {
                        std::memcpy(o, x, B);
                        std::memcpy(o + B, y, B);
                    }
                };
                switch (chunk[0]) {
                    case 16: pairs(std::integral_constant<std::size_t, 16>{}); return Value::none();
                    case 32: pairs(std::integral_constant<std::size_t, 32>{}); return Value::none();
                    case 64: pairs(std::integral_constant<std::size_t, 64>{}); return Value::none();
                    case 128: pairs(std::integral_constant<std::size_t, 128>{}); return Value::none();
                    case 256: pairs(std::integral_constant<std::size_t, 256>{}); return Value::none();
                    case 512: pairs(std::integral_constant<std::size_t, 512>{}); return Value::none();
                    case 1024: pairs(std::integral_constant<std::size_t, 1024>{}); return Value::none();
                    case 2048: pairs(std::integral_constant<std::size_t, 2048>{}); return Value::none();
                    default: break;
                }
            }
            u8* o = base;
            for (std::uint64_t r = 0; r < rows; ++r)
                for (std::size_t i = 0; i < parts.size(); ++i) {
                    std::memcpy(o, from[i] + r * chunk[i], chunk[i]);
                    o += chunk[i];
                }
            return Value::none();
        };
        auto read_cb = [](NativeRuntime& r, std::span<const py::ArrayData> data, void* p) -> PyResult<Value> {
            return (*static_cast<decltype(read)*>(p))(r, data);
        };
        return lent.array_data(values, read_cb, &read);
    };
    auto fill_cb = [](NativeRuntime& r, py::ArrayStorage& s, void* p) -> PyResult<Value> {
        return (*static_cast<decltype(fill)*>(p))(r, s);
    };
    TRY_DO(rt.array_assign(dest.value, fill_cb, &fill));
    return {};
}

constexpr std::string_view kConcatParams[] = {"arrays", "axis", "out"};
constexpr std::string_view kConcatKw[] = {"dtype", "casting"};
constexpr ArgSpec kConcatSpec{"concatenate", kConcatParams, kConcatKw, 1};

PyResult<Value> np_concatenate(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kConcatSpec, call));
    Value seq = args.required("arrays");
    TRY_ASSIGN(cat, rt.value_category(seq));
    std::vector<Value> items;
    if (cat == py::ValueCategory::List) {
        TRY_ASSIGN(v, rt.list_to_vec(seq));
        items = std::move(v);
    } else if (cat == py::ValueCategory::Tuple) {
        TRY_ASSIGN(v, rt.tuple_to_vec(seq));
        items = std::move(v);
    } else if (cat == py::ValueCategory::NdArray) {
        TRY_ASSIGN(a, ndarray_from_value(rt, seq));
        if (a.ndim() == 0) return fail(PyError::type_error("The first input argument needs to be a sequence"));
        for (std::uint64_t i = 0; i < a.view.shape[0]; ++i) {
            Shape s(a.view.shape.begin() + 1, a.view.shape.end());
            Strides st(a.view.strides.begin() + 1, a.view.strides.end());
            TRY_ASSIGN(v, ndarray_new_view(rt, a, a.dtype, s, st,
                                           std::uint64_t(std::int64_t(a.view.offset) + std::int64_t(i) * a.view.strides[0])));
            items.push_back(v.value);
        }
    } else {
        return fail(PyError::type_error("The first input argument needs to be a sequence"));
    }
    std::vector<NdArrayRef> arrays;
    for (Value v : items) {
        TRY_ASSIGN(a, array_from_object(rt, v));
        arrays.push_back(std::move(a));
    }
    bool flat = false;
    std::int64_t raw_axis = 0;
    if (auto ax = args.get("axis")) {
        if (ax->is_none()) flat = true;
        else {
            TRY_ASSIGN(i, value_to_index(rt, *ax));
            raw_axis = i;
        }
    }
    TRY_ASSIGN(req, optional_dtype_argument(rt, args.get("dtype")));
    auto out_value = args.get_optional("out");
    if (out_value && req)
        return fail(PyError::type_error("concatenate() only takes `out` or `dtype` as an argument, but both were provided."));
    TRY_ASSIGN(out, optional_ndarray_argument(rt, out_value));
    Casting casting = Casting::SameKind;
    if (auto c = args.get_optional("casting")) {
        TRY_ASSIGN(t, rt.to_string(*c));
        const std::string text = t.value_or("");
        auto parsed = casting_parse(text);
        if (!parsed)
            return fail(PyError::value_error(
                fmt::format("casting must be one of 'no', 'equiv', 'safe', 'same_kind', 'unsafe' (got '{}')", text)));
        casting = *parsed;
    }
    if (arrays.empty()) return fail(PyError::value_error("need at least one array to concatenate"));
    std::size_t axis = 0;
    if (flat) {
        for (auto& a : arrays) {
            TRY_ASSIGN(f, ndarray_flatten_c(rt, a));
            a = f;
        }
    } else {
        if (arrays[0].ndim() == 0) return fail(PyError::value_error("zero-dimensional arrays cannot be concatenated"));
        TRY_ASSIGN(ax, normalize_axis(raw_axis, arrays[0].ndim()));
        axis = ax;
    }
    const std::size_t nd = arrays[0].ndim();
    Shape rs = arrays[0].view.shape;
    for (std::size_t i = 1; i < arrays.size(); ++i) {
        const auto& a = arrays[i];
        if (a.ndim() != nd)
            return fail(PyError::value_error(fmt::format(
                "all the input arrays must have same number of dimensions, but the array at index 0 has {} dimension(s) "
                "and the array at index {} has {} dimension(s)",
                nd, i, a.ndim())));
        for (std::size_t k = 0; k < nd; ++k)
            if (k != axis && a.view.shape[k] != arrays[0].view.shape[k])
                return fail(PyError::value_error(fmt::format(
                    "all the input array dimensions except for the concatenation axis must match exactly, but along "
                    "dimension {}, the array at index 0 has size {} and the array at index {} has size {}",
                    k, arrays[0].view.shape[k], i, a.view.shape[k])));
        const std::uint64_t add = a.view.shape[axis];
        rs[axis] = rs[axis] > UINT64_MAX - add ? UINT64_MAX : rs[axis] + add;
    }
    DType d = arrays[0].dtype.plain();
    if (out) d = out->dtype;
    else if (req) d = *req;
    else
        for (std::size_t i = 1; i < arrays.size(); ++i) {
            TRY_ASSIGN(p, promote_types_flexible(d, arrays[i].dtype.plain()));
            d = p;
        }
    if (d.is_str() && d.width == 0) {
        DType widest = d;
        for (auto& a : arrays) {
            TRY_ASSIGN(w, resolve_flexible_str_dtype(rt, a, d));
            if (w.width > widest.width) widest = w;
        }
        d = widest;
    }
    for (auto& a : arrays)
        if (!dtype_can_cast(a.dtype, d, casting))
            return fail(PyError::type_error(fmt::format("Cannot cast array data from {} to {} according to the rule '{}'",
                                                        a.dtype.repr(), d.repr(), casting_name(casting))));
    NdArrayRef dest;
    if (out) {
        if (out->ndim() != rs.size()) return fail(PyError::value_error("Output array has wrong dimensionality"));
        if (out->view.shape != rs) return fail(PyError::value_error("Output array is the wrong shape"));
        dest = *out;
    } else {
        TRY_ASSIGN(size, shape_checked_size(rs));
        // The parts fill the result in full; when none needs a conversion (the only step that
        // can fail part-way) the storage is not zeroed first.
        bool same = true;
        for (const auto& a : arrays) same = same && a.dtype == d;
        TRY_ASSIGN(st, same ? storage_for_overwrite(rt, d, size) : storage_zeroed(rt, d, size));
        TRY_ASSIGN(r, ndarray_new(rt, std::move(st), d, rs));
        dest = r;
    }
    // A fresh result whose parts are C-contiguous arrays of its own dtype: each part's store would
    // be a direct block copy, charged as the gathered copy and the store it replaces. Those charges
    // are made part by part as there (the result is not reachable before the call returns), and the
    // result is then filled in one pass, row after row, every part's share of a row in turn.
    bool interleave = !out && !d.is_object();
    for (const auto& a : arrays)
        interleave = interleave && a.dtype == d && layout_is_contiguous(a.view.shape, a.view.strides, d.itemsize());
    std::uint64_t position = 0;
    for (auto& a : arrays) {
        const std::int64_t off = std::int64_t(dest.view.offset) + std::int64_t(position) * dest.view.strides[axis];
        TRY_ASSIGN(part, ndarray_new_view(rt, dest, dest.dtype, a.view.shape, dest.view.strides, std::uint64_t(off)));
        if (interleave) {
            const std::uint64_t n = shape_element_count(a.view.shape);
            TRY_DO(reserve_array_memory(rt, d, n));
            TRY_DO(rt.charge_work(n + 1));
            TRY_DO(rt.charge_work(n + 1));
        } else {
            TRY_DO(ndarray_assign(rt, part, a));
        }
        position += a.view.shape[axis];
    }
    if (interleave) TRY_DO(concatenate_rows(rt, dest, arrays, axis));
    return dest.value;
}

// ---- round ----

// 10 to the power d by repeated squaring (1 / 10^|d| for negative d).
double decimal_scale(std::int64_t d) {
    d = std::clamp<std::int64_t>(d, INT32_MIN, INT32_MAX);
    std::uint64_t e = std::uint64_t(d < 0 ? -d : d);
    double r = 1.0, b = 10.0;
    while (e) {
        if (e & 1) r *= b;
        b *= b;
        e >>= 1;
    }
    return d < 0 ? 1.0 / r : r;
}

constexpr std::string_view kRoundParams[] = {"a", "decimals", "out"};
constexpr ArgSpec kRoundSpec{"round", kRoundParams, {}, 1};

PyResult<Value> np_round(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kRoundSpec, call));
    TRY_ASSIGN(a, array_from_object(rt, args.required("a")));
    std::int64_t dec = 0;
    if (auto dv = args.get_optional("decimals")) {
        TRY_ASSIGN(i, value_to_index(rt, *dv));
        dec = i;
    }
    TRY_ASSIGN(out, optional_ndarray_argument(rt, args.get("out")));
    DType d = a.dtype.plain();
    if (d.is_object()) return fail(PyError::not_implemented_error("round on object arrays is not supported"));
    if (!d.is_numeric())
        return fail(PyError::type_error("ufunc 'rint' not supported for the input types, and the inputs could not be safely "
                                        "coerced to any supported types according to the casting rule ''safe''"));
    const double scale = decimal_scale(dec);
    TRY_ASSIGN(c, ndarray_cast(rt, a, d));
    TRY_ASSIGN(g, ndarray_gather_elements(rt, c));
    std::string& b = std::get<0>(g.data);
    u8* p = reinterpret_cast<u8*>(b.data());
    const std::uint64_t n = shape_element_count(a.view.shape), w = d.itemsize();
    for (std::uint64_t i = 0; i < n; ++i, p += w) {
        const NumericScalar v = element_bytes_to_scalar(d.code, p);
        NumericScalar r;
        if (v.tag == NumericScalar::Complex) r = NumericScalar::of_complex(std::nearbyint(v.re * scale) / scale, std::nearbyint(v.im * scale) / scale);
        else r = NumericScalar::of_float(std::nearbyint(v.to_f64() * scale) / scale);
        if (d.code == DTypeCode::Bool) r = NumericScalar::of_bool(v.b);
        element_write_scalar(d.code, r, p);
    }
    TRY_ASSIGN(r, ndarray_new(rt, std::move(g), d, a.view.shape));
    if (out) {
        TRY_DO(ndarray_assign(rt, *out, r));
        return out->value;
    }
    if (a.ndim() == 0) return ndarray_element_value(rt, r, r.view.offset);
    return r.value;
}

// ---- dot and matmul ----

// C[b] (n x m) = A[b] (n x k) B[b] (k x m), row-major, for `batch` pairs of matrices (a stride
// of 0 repeats one matrix).
template <class T>
void matmul_kernel(const T* A, const T* B, T* C, std::uint64_t batch, std::uint64_t sa, std::uint64_t sb, std::uint64_t n,
                   std::uint64_t k, std::uint64_t m) {
    for (std::uint64_t q = 0; q < batch; ++q) {
        const T* a = A + q * sa;
        const T* b = B + q * sb;
        T* c = C + q * n * m;
        for (std::uint64_t i = 0; i < n * m; ++i) c[i] = T(0);
        constexpr std::uint64_t kBlock = 256;
        for (std::uint64_t k0 = 0; k0 < k; k0 += kBlock) {
            const std::uint64_t k1 = std::min(k, k0 + kBlock);
            for (std::uint64_t i = 0; i < n; ++i) {
                T* ci = c + i * m;
                for (std::uint64_t kk = k0; kk < k1; ++kk) {
                    const T aik = a[i * k + kk];
                    const T* bk = b + kk * m;
                    for (std::uint64_t j = 0; j < m; ++j) ci[j] += aik * bk[j];
                }
            }
        }
    }
}

#ifdef TW_SELECT_X86
// float64 products on processors with AVX or AVX-512: tiles of kRows x P elements (two vectors a
// row: 6 x 8 with 256-bit vectors, 8 x 16 with 512-bit ones) held in registers over a block of k,
// with B's block copied into P-column panels. Every element still starts at 0 and adds
// a[i][kk] * b[kk][j] for kk in order, each multiply and add rounded as in matmul_kernel; only
// independent elements share a vector, and both widths take their operands in the same order.
constexpr std::uint64_t kDepth = 256, kRowBlock = 96, kChunk = 512;

// One tile, for vectors of type V with L lanes, loaded, stored, zeroed and broadcast by LOAD,
// STORE, ZERO and BROADCAST. The accumulators are named variables, not an array, so that they
// stay in registers. A fresh tile (the first block of k) starts them at +0.0 without reading the
// tile, whose elements are then not yet written.
#define TW_TILE_ROWS(X, ...)                                                                        \
    X(0, l0, h0, __VA_ARGS__) X(1, l1, h1, __VA_ARGS__) X(2, l2, h2, __VA_ARGS__) X(3, l3, h3, __VA_ARGS__) \
    X(4, l4, h4, __VA_ARGS__) X(5, l5, h5, __VA_ARGS__) X(6, l6, h6, __VA_ARGS__) X(7, l7, h7, __VA_ARGS__)
#define TW_TILE_LOAD(r, lo, hi, V, L, LOAD, STORE, ZERO, BROADCAST)              \
    if constexpr (r < R) {                                                        \
        lo = fresh ? ZERO() : LOAD(tile + r * ldt);                               \
        hi = fresh ? ZERO() : LOAD(tile + r * ldt + L);                           \
    }
#define TW_TILE_STEP(r, lo, hi, V, L, LOAD, STORE, ZERO, BROADCAST)              \
    if constexpr (r < R) {                                                        \
        const V x = BROADCAST(a + r * lda + kk);                                  \
        V p;                                                                      \
        TW_PRODUCT_OF(p, x, b0);                                                  \
        TW_ADD_TO(lo, p);                                                         \
        TW_PRODUCT_OF(p, x, b1);                                                  \
        TW_ADD_TO(hi, p);                                                         \
    }
// A product with the broadcast element as the instruction's first source and a sum with the
// accumulator first: when both sources are NaN an instruction keeps the first one's sign and
// payload, and the compiler, free to swap the sources of a plain multiply or add, does not swap
// these (the 256-bit tile has always put them so).
#define TW_PRODUCT_OF(p, x, b) asm("vmulpd %2, %1, %0" : "=v"(p) : "v"(x), "v"(b))
#define TW_ADD_TO(acc, p) asm("vaddpd %2, %1, %0" : "=v"(acc) : "v"(acc), "v"(p))
#define TW_TILE_STORE(r, lo, hi, V, L, LOAD, STORE, ZERO, BROADCAST)             \
    if constexpr (r < R) {                                                        \
        STORE(tile + r * ldt, lo);                                                \
        STORE(tile + r * ldt + L, hi);                                            \
    }
#define TW_PRODUCT_TILE(...)                                                      \
    TW_TILE_ROWS(TW_TILE_DECLARE, __VA_ARGS__)                                    \
    TW_TILE_ROWS(TW_TILE_LOAD, __VA_ARGS__)                                       \
    for (std::uint64_t kk = 0; kk < depth; ++kk, bp += 2 * TW_TILE_LANES(__VA_ARGS__)) { \
        const auto b0 = TW_TILE_LOADER(__VA_ARGS__)(bp);                          \
        const auto b1 = TW_TILE_LOADER(__VA_ARGS__)(bp + TW_TILE_LANES(__VA_ARGS__)); \
        TW_TILE_ROWS(TW_TILE_STEP, __VA_ARGS__)                                   \
    }                                                                             \
    TW_TILE_ROWS(TW_TILE_STORE, __VA_ARGS__)
#define TW_TILE_DECLARE(r, lo, hi, V, L, LOAD, STORE, ZERO, BROADCAST) V lo, hi;
#define TW_TILE_LANES(V, L, ...) L
#define TW_TILE_LOADER(V, L, LOAD, ...) LOAD

template <int R>
__attribute__((target("avx"))) void product_tile_avx(const double* a, std::uint64_t lda, const double* bp, std::uint64_t depth,
                                                     double* tile, std::uint64_t ldt, bool fresh) {
    TW_PRODUCT_TILE(__m256d, 4, _mm256_loadu_pd, _mm256_storeu_pd, _mm256_setzero_pd, _mm256_broadcast_sd)
}

[[gnu::always_inline]] __attribute__((target("avx512f"))) inline __m512d broadcast_avx512(const double* p) {
    return _mm512_set1_pd(*p);
}

template <int R>
__attribute__((target("avx512f"))) void product_tile_avx512(const double* a, std::uint64_t lda, const double* bp,
                                                            std::uint64_t depth, double* tile, std::uint64_t ldt, bool fresh) {
    TW_PRODUCT_TILE(__m512d, 8, _mm512_loadu_pd, _mm512_storeu_pd, _mm512_setzero_pd, broadcast_avx512)
}
#undef TW_TILE_ROWS
#undef TW_TILE_LOAD
#undef TW_TILE_STEP
#undef TW_PRODUCT_OF
#undef TW_ADD_TO
#undef TW_TILE_STORE
#undef TW_PRODUCT_TILE
#undef TW_TILE_DECLARE
#undef TW_TILE_LANES
#undef TW_TILE_LOADER

// The first `rows` rows (1 to the tile's kRows) of a tile.
template <template <int> class Tile, int R = 1>
void product_rows(const double* a, std::uint64_t lda, const double* bp, std::uint64_t depth, double* tile, std::uint64_t ldt,
                  std::uint64_t rows, bool fresh) {
    if constexpr (R < int(Tile<R>::kRows)) {
        if (rows != R) return product_rows<Tile, R + 1>(a, lda, bp, depth, tile, ldt, rows, fresh);
    }
    Tile<R>::run(a, lda, bp, depth, tile, ldt, fresh);
}

template <int R>
struct TileAvx {
    static constexpr std::uint64_t kPanel = 8, kRows = 6;
    static constexpr auto run = product_tile_avx<R>;
};
template <int R>
struct TileAvx512 {
    static constexpr std::uint64_t kPanel = 16, kRows = 8;
    static constexpr auto run = product_tile_avx512<R>;
};

template <template <int> class Tile>
void matmul_f64_panels(const double* A, const double* B, double* C, std::uint64_t batch, std::uint64_t sa, std::uint64_t sb,
                       std::uint64_t n, std::uint64_t k, std::uint64_t m) {
    constexpr std::uint64_t kPanel = Tile<1>::kPanel, kRows = Tile<1>::kRows;
    // B's block of kDepth rows (or of all k when fewer) by kChunk columns, as consecutive
    // kPanel-column panels (the last one padded with zeros whose products are never stored).
    std::vector<double> panels(std::min(k, kDepth) * std::min(kChunk, (m + kPanel - 1) / kPanel * kPanel));
    alignas(64) double tile[kRows * kPanel];
    for (std::uint64_t q = 0; q < batch; ++q) {
        const double* a = A + q * sa;
        const double* b = B + q * sb;
        double* c = C + q * n * m;
        // The first block of k starts every tile at 0 itself; with no k at all the products are 0.
        if (k == 0)
            for (std::uint64_t i = 0; i < n * m; ++i) c[i] = 0.0;
        for (std::uint64_t k0 = 0; k0 < k; k0 += kDepth) {
            const std::uint64_t depth = std::min(k, k0 + kDepth) - k0;
            const bool fresh = k0 == 0;
            for (std::uint64_t jc = 0; jc < m; jc += kChunk) {
                const std::uint64_t width = std::min(m - jc, kChunk);
                for (std::uint64_t j0 = 0; j0 < width; j0 += kPanel) {
                    const std::uint64_t w = std::min(width - j0, kPanel);
                    double* p = panels.data() + j0 * depth;
                    const double* bk = b + k0 * m + jc + j0;
                    if (w == kPanel) {
                        for (std::uint64_t kk = 0; kk < depth; ++kk, p += kPanel, bk += m) std::memcpy(p, bk, sizeof(double) * kPanel);
                        continue;
                    }
                    for (std::uint64_t kk = 0; kk < depth; ++kk, p += kPanel, bk += m) {
                        for (std::uint64_t j = 0; j < w; ++j) p[j] = bk[j];
                        for (std::uint64_t j = w; j < kPanel; ++j) p[j] = 0.0;
                    }
                }
                for (std::uint64_t ib = 0; ib < n; ib += kRowBlock) {
                    const std::uint64_t ie = std::min(n, ib + kRowBlock);
                    for (std::uint64_t j0 = 0; j0 < width; j0 += kPanel) {
                        const std::uint64_t w = std::min(width - j0, kPanel);
                        const double* panel = panels.data() + j0 * depth;
                        for (std::uint64_t i0 = ib; i0 < ie; i0 += kRows) {
                            const std::uint64_t rows = std::min(ie - i0, kRows);
                            double* ct = c + i0 * m + jc + j0;
                            if (w == kPanel) {
                                product_rows<Tile>(a + i0 * k + k0, k, panel, depth, ct, m, rows, fresh);
                                continue;
                            }
                            for (std::uint64_t r = 0; r < rows && !fresh; ++r) {
                                for (std::uint64_t j = 0; j < w; ++j) tile[r * kPanel + j] = ct[r * m + j];
                                for (std::uint64_t j = w; j < kPanel; ++j) tile[r * kPanel + j] = 0.0;
                            }
                            product_rows<Tile>(a + i0 * k + k0, k, panel, depth, tile, kPanel, rows, fresh);
                            for (std::uint64_t r = 0; r < rows; ++r)
                                for (std::uint64_t j = 0; j < w; ++j) ct[r * m + j] = tile[r * kPanel + j];
                        }
                    }
                }
            }
        }
    }
}

// Products of at most kDirectSize multiply-adds a matrix (3 x 3 by 3 x 3, 4 x 4 by 4, ...),
// which the panels would mostly pad: each element straight from the operands, with no buffer.
// The element starts at +0.0 and adds a[i][kk] * b[kk][j] for kk in order with the tiles' operand
// order (the element of a first in the product, the accumulator first in the sum), so that its
// bits, NaN payloads included, are the tiles'.
constexpr std::uint64_t kDirectSize = 128;

void matmul_f64_direct(const double* A, const double* B, double* C, std::uint64_t batch, std::uint64_t sa, std::uint64_t sb,
                       std::uint64_t n, std::uint64_t k, std::uint64_t m) {
    for (std::uint64_t q = 0; q < batch; ++q) {
        const double* a = A + q * sa;
        const double* b = B + q * sb;
        double* c = C + q * n * m;
        for (std::uint64_t i = 0; i < n; ++i)
            for (std::uint64_t j = 0; j < m; ++j) {
                double acc = 0.0;
                for (std::uint64_t kk = 0; kk < k; ++kk) {
                    double p = a[i * k + kk];
                    asm("mulsd %1, %0" : "+x"(p) : "xm"(b[kk * m + j]));
                    asm("addsd %1, %0" : "+x"(acc) : "x"(p));
                }
                c[i * m + j] = acc;
            }
    }
}
#endif

// float64 products through the fastest kernel the processor has; the bits are the same.
void matmul_f64_kernel(const double* A, const double* B, double* C, std::uint64_t batch, std::uint64_t sa, std::uint64_t sb,
                       std::uint64_t n, std::uint64_t k, std::uint64_t m) {
#ifdef TW_SELECT_X86
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    static const bool avx = __builtin_cpu_supports("avx");
    const bool direct = n <= kDirectSize && k <= kDirectSize && m <= kDirectSize && n * k * m <= kDirectSize;
    if ((avx512 || avx) && direct) return matmul_f64_direct(A, B, C, batch, sa, sb, n, k, m);
    if (avx512) return matmul_f64_panels<TileAvx512>(A, B, C, batch, sa, sb, n, k, m);
    if (avx) return matmul_f64_panels<TileAvx>(A, B, C, batch, sa, sb, n, k, m);
#endif
    matmul_kernel(A, B, C, batch, sa, sb, n, k, m);
}

// complex64 products: every multiply and add on the parts widened to double, each result
// rounded back to float32 parts.
void complex64_product(const C64* A, const C64* B, C64* C, std::uint64_t batch, std::uint64_t sa, std::uint64_t sb,
                       std::uint64_t n, std::uint64_t k, std::uint64_t m) {
    for (std::uint64_t q = 0; q < batch; ++q)
        for (std::uint64_t i = 0; i < n; ++i)
            for (std::uint64_t j = 0; j < m; ++j) {
                C64 acc{0.0f, 0.0f};
                for (std::uint64_t kk = 0; kk < k; ++kk) {
                    const C64 x = A[q * sa + i * k + kk], y = B[q * sb + kk * m + j];
                    const double xr = x.re, xi = x.im, yr = y.re, yi = y.im;
                    const C64 p{float(xr * yr - xi * yi), float(xr * yi + xi * yr)};
                    acc = C64{float(double(acc.re) + double(p.re)), float(double(acc.im) + double(p.im))};
                }
                C[q * n * m + i * m + j] = acc;
            }
}

struct CplxMul {
    static void run(const C128* A, const C128* B, C128* C, std::uint64_t batch, std::uint64_t sa, std::uint64_t sb,
                    std::uint64_t n, std::uint64_t k, std::uint64_t m) {
        for (std::uint64_t q = 0; q < batch; ++q)
            for (std::uint64_t i = 0; i < n; ++i)
                for (std::uint64_t j = 0; j < m; ++j) {
                    double re = 0, im = 0;
                    for (std::uint64_t kk = 0; kk < k; ++kk) {
                        const C128 x = A[q * sa + i * k + kk], y = B[q * sb + kk * m + j];
                        re += x.re * y.re - x.im * y.im;
                        im += x.re * y.im + x.im * y.re;
                    }
                    C[q * n * m + i * m + j] = {re, im};
                }
    }
};

// The compute dtype of a product of two dtypes and the dtype of its result.
PyResult<std::pair<DType, DType>> product_dtypes(DType x, DType y) {
    TRY_ASSIGN(r, promote_types(x.plain(), y.plain()));
    if (!r.is_numeric())
        return fail(PyError::type_error("dot and matmul support numeric arrays only in tarnwick's NumPy"));
    DType c = r;
    switch (r.kind()) {
        case DTypeKind::Bool:
        case DTypeKind::Signed: c = DType::of(DTypeCode::Int64); break;
        case DTypeKind::Unsigned: c = DType::of(DTypeCode::UInt64); break;
        default:
            if (r.code == DTypeCode::Float16) c = DType::of(DTypeCode::Float32);
            break;
    }
    return std::pair{c, r};
}

// Whether every one of `count` floats is finite: one branch-free pass or-ing the bits of x - x
// (+0.0 for a finite x, NaN otherwise), which the compiler vectorises.
template <class T>
bool all_finite(const T* x, std::uint64_t count) {
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    Bits bad = 0;
    for (std::uint64_t i = 0; i < count; ++i) bad |= std::bit_cast<Bits>(T(x[i] - x[i]));
    return bad == 0;
}

// The floating-point flags of the products whose result is not finite, found by redoing their
// accumulations with a check after every multiply and add (the common all-finite case costs
// one scan of the result).
template <class T>
void product_flags(const T* A, const T* B, const T* C, std::uint64_t batch, std::uint64_t sa, std::uint64_t sb, std::uint64_t n,
                   std::uint64_t k, std::uint64_t m, FpErrorFlags& f) {
    if (all_finite(C, batch * n * m)) return;
    for (std::uint64_t q = 0; q < batch; ++q)
        for (std::uint64_t i = 0; i < n; ++i)
            for (std::uint64_t j = 0; j < m; ++j) {
                if (std::isfinite(C[q * n * m + i * m + j])) continue;
                T acc = T(0);
                for (std::uint64_t kk = 0; kk < k; ++kk) {
                    const T x = A[q * sa + i * k + kk], y = B[q * sb + kk * m + j];
                    const T p = x * y;
                    if (std::isnan(p) && !std::isnan(x) && !std::isnan(y)) f.invalid = 1;
                    if (std::isinf(p) && std::isfinite(x) && std::isfinite(y)) f.overflow = 1;
                    const T s = acc + p;
                    if (std::isnan(s) && !std::isnan(acc) && !std::isnan(p)) f.invalid = 1;
                    if (std::isinf(s) && std::isfinite(acc) && std::isfinite(p)) f.overflow = 1;
                    acc = s;
                }
            }
}

// One product of stacks whose elements are of type T through `kernel`; a real floating result
// also takes the flags of its products that are not finite.
template <class T, class Kernel>
void typed_product(Kernel kernel, const char* A, const char* B, char* C, std::uint64_t batch, std::uint64_t sa, std::uint64_t sb,
                   std::uint64_t n, std::uint64_t k, std::uint64_t m, FpErrorFlags& flags) {
    const T* x = reinterpret_cast<const T*>(A);
    const T* y = reinterpret_cast<const T*>(B);
    T* z = reinterpret_cast<T*>(C);
    kernel(x, y, z, batch, sa, sb, n, k, m);
    if constexpr (std::is_floating_point_v<T>) product_flags(x, y, z, batch, sa, sb, n, k, m, flags);
}

// The product of stacks of computation dtype c (one of product_dtypes' firsts) at A and B into C,
// with the floating-point flags of a real floating result.
PyStatus product_kernel(DType c, const char* A, const char* B, char* C, std::uint64_t batch, std::uint64_t step_a,
                        std::uint64_t step_b, std::uint64_t n, std::uint64_t k, std::uint64_t m, FpErrorFlags& flags) {
    switch (c.code) {
        case DTypeCode::Int64: typed_product<std::int64_t>(matmul_kernel<std::int64_t>, A, B, C, batch, step_a, step_b, n, k, m, flags); break;
        case DTypeCode::UInt64: typed_product<std::uint64_t>(matmul_kernel<std::uint64_t>, A, B, C, batch, step_a, step_b, n, k, m, flags); break;
        case DTypeCode::Float32: typed_product<float>(matmul_kernel<float>, A, B, C, batch, step_a, step_b, n, k, m, flags); break;
        case DTypeCode::Float64: typed_product<double>(matmul_f64_kernel, A, B, C, batch, step_a, step_b, n, k, m, flags); break;
        case DTypeCode::Complex64: typed_product<C64>(complex64_product, A, B, C, batch, step_a, step_b, n, k, m, flags); break;
        case DTypeCode::Complex128: typed_product<C128>(CplxMul::run, A, B, C, batch, step_a, step_b, n, k, m, flags); break;
        default: return fail(PyError::runtime_error("product compute dtype"));
    }
    return {};
}

// Batched product of stacks: a (batch_a, n, k), b (batch_b, k, m) in C order; batch strides
// given in matrices (0 repeats).
PyResult<std::string> batched_product(NativeRuntime& rt, std::string_view name, const NdArrayRef& a, const NdArrayRef& b, DType c,
                                      std::uint64_t batch, std::uint64_t sa, std::uint64_t sb, std::uint64_t n,
                                      std::uint64_t k, std::uint64_t m) {
    // Each operand in dtype c: one already of c is itself (ndarray_cast's answer, without the
    // copy of its view).
    const NdArrayRef* operands[2] = {&a, &b};
    std::optional<NdArrayRef> converted[2];
    for (std::size_t i = 0; i < 2; ++i) {
        if (operands[i]->dtype == c) continue;
        TRY_ASSIGN(x, ndarray_cast(rt, *operands[i], c));
        converted[i] = std::move(x);
        operands[i] = &*converted[i];
    }
    const std::uint64_t total = batch * n * m;
    const std::uint64_t w = c.itemsize();
    // Every kernel writes each element of the result.
    std::string out;
    FpErrorFlags flags;
    // An operand laid out as its gather would lay it out (C-contiguous, its elements aligned as a
    // gathered copy's: a storage's bytes start on an 8-byte boundary) is read where it is, with
    // the gather's charges; any other is gathered.
    bool in_place[2];
    ArrayStorage gathered[2];
    Value lent[2];
    std::size_t lent_count = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        const NdArrayRef& x = *operands[i];
        in_place[i] = shape_element_count(x.view.shape) > 0 && x.view.offset % std::min<std::uint64_t>(w, 8) == 0 &&
                      layout_is_contiguous(x.view.shape, x.view.strides, w);
        if (in_place[i]) {
            TRY_DO(charge_gather(rt, x));
            lent[lent_count++] = x.value;
        } else {
            TRY_ASSIGN(g, ndarray_gather_elements(rt, x));
            gathered[i] = std::move(g);
        }
    }
    TRY_DO(reserve_array_memory(rt, c, total));
    TRY_DO(rt.charge_work(batch * n * m * (k + 1) + 1));
    out = overwrite_buffer(total * w);
    auto read = [&](NativeRuntime&, std::span<const py::ArrayData> d) -> PyResult<Value> {
        const char* from[2];
        std::size_t next = 0;
        for (std::size_t i = 0; i < 2; ++i) {
            const py::ArrayStorage& st = in_place[i] ? *d[next++].storage : gathered[i];
            if (st.holds_values()) panic("internal error: entered unreachable code: a product of element storages");
            const std::string& bytes = std::get<0>(st.data);
            const std::uint64_t offset = in_place[i] ? operands[i]->view.offset : 0;
            if (offset > bytes.size() || shape_element_count(operands[i]->view.shape) * w > bytes.size() - offset)
                panic("array offsets lie inside the storage");
            from[i] = bytes.data() + offset;
        }
        TRY_DO(product_kernel(c, from[0], from[1], out.data(), batch, sa * n * k, sb * k * m, n, k, m, flags));
        return Value::none();
    };
    auto read_cb = [](NativeRuntime& r, std::span<const py::ArrayData> d, void* p) -> PyResult<Value> {
        return (*static_cast<decltype(read)*>(p))(r, d);
    };
    TRY_DO(rt.array_data(std::span<const Value>(lent, lent_count), read_cb, &read));
    if (flags.any()) TRY_DO(numpy_report_fp_errors(rt, name, flags));
    return out;
}

// Object products: every element the sum, left to right, of the products x_k * y_k through
// the interpreter's operators (the integer 0 when there is nothing to sum). a (batch, n, k) and
// b (batch, k, m) hold their elements in C order.
PyResult<std::vector<Value>> object_product(NativeRuntime& rt, const std::vector<Value>& A, const std::vector<Value>& B,
                                            std::uint64_t batch, std::uint64_t sa, std::uint64_t sb, std::uint64_t n,
                                            std::uint64_t k, std::uint64_t m) {
    std::vector<Value> out;
    for (std::uint64_t q = 0; q < batch; ++q)
        for (std::uint64_t i = 0; i < n; ++i)
            for (std::uint64_t j = 0; j < m; ++j) {
                std::optional<Value> acc;
                for (std::uint64_t kk = 0; kk < k; ++kk) {
                    const Value ops[] = {A[q * sa + i * k + kk], B[q * sb + kk * m + j]};
                    TRY_ASSIGN(p, rt.apply_operator(1, 2, ops));
                    if (!acc) {
                        acc = p;
                        continue;
                    }
                    const Value sum[] = {*acc, p};
                    TRY_ASSIGN(s, rt.apply_operator(1, 0, sum));
                    acc = s;
                }
                out.push_back(acc.value_or(Value::from_int(0)));
            }
    return out;
}

// The product of stacks in C order: (batch, n, k) by (batch, k, m), batch strides in matrices.
PyResult<NdArrayRef> stacked_product(NativeRuntime& rt, std::string_view name, const NdArrayRef& a, const NdArrayRef& b, DType result,
                                     std::uint64_t batch, std::uint64_t sa, std::uint64_t sb, std::uint64_t n,
                                     std::uint64_t k, std::uint64_t m, Shape shape) {
    if (result.is_object()) {
        TRY_ASSIGN(ac, ndarray_cast(rt, a, result));
        TRY_ASSIGN(bc, ndarray_cast(rt, b, result));
        TRY_ASSIGN(ga, ndarray_gather_elements(rt, ac));
        TRY_ASSIGN(gb, ndarray_gather_elements(rt, bc));
        TRY_DO(rt.charge_work(batch * n * m * (k + 1) + 1));
        TRY_DO(reserve_array_memory(rt, result, batch * n * m));
        TRY_ASSIGN(vals, object_product(rt, std::get<1>(ga.data), std::get<1>(gb.data), batch, sa * n * k, sb * k * m, n, k, m));
        ArrayStorage st;
        st.data = std::move(vals);
        return ndarray_new(rt, std::move(st), result, std::move(shape));
    }
    TRY_ASSIGN(dt, product_dtypes(result, result));
    TRY_ASSIGN(bytes, batched_product(rt, name, a, b, dt.first, batch, sa, sb, n, k, m));
    ArrayStorage st;
    st.data = std::move(bytes);
    TRY_ASSIGN(r, ndarray_new(rt, std::move(st), dt.first, std::move(shape)));
    if (dt.first == result) return r;
    return ndarray_cast(rt, r, result);
}

PyResult<Value> scalar_or_array(NativeRuntime& rt, const NdArrayRef& r) {
    if (r.ndim() == 0) return ndarray_element_value(rt, r, r.view.offset);
    return r.value;
}

// ---- products of small operands ----
//
// dot and matmul of two float64, float32 or int64 vectors or matrices of one dtype, with at most
// kSmallElements elements each and no length 0: both operands are read into buffers on the stack
// and multiplied before anything is charged; the call then makes its general path's charges
// (and heap objects, for arrays nothing reads again) in one batch, and only its result as an
// array. A product that raises a floating-point flag (whose report comes between the charges),
// and a batch that cannot be made at once, leave the call to the general path, nothing charged.
constexpr std::uint64_t kSmallElements = 64;

struct SmallProduct {
    DType d;
    std::uint64_t p, k, m;  // (p, k) by (k, m)
    alignas(8) unsigned char result[kSmallElements * 8];
};

// The product of a and b, when they are small operands whose product raises no flag.
std::optional<SmallProduct> small_product(NativeRuntime& rt, const NdArrayRef& a, const NdArrayRef& b) {
    const DType d = a.dtype;
    const bool small_dtype =
        d == DType::of(DTypeCode::Float64) || d == DType::of(DTypeCode::Float32) || d == DType::of(DTypeCode::Int64);
    if (!small_dtype || !(b.dtype == d) || a.ndim() == 0 || a.ndim() > 2 || b.ndim() == 0 || b.ndim() > 2) return std::nullopt;
    const Shape& as = a.view.shape;
    const Shape& bs = b.view.shape;
    SmallProduct r{d, a.ndim() == 2 ? as[0] : 1, as.back(), b.ndim() == 2 ? bs[1] : 1, {}};
    const std::uint64_t p = r.p, k = r.k, m = r.m;
    if (k == 0 || p == 0 || m == 0 || bs[0] != k || p * k > kSmallElements || k * m > kSmallElements || p * m > kSmallElements)
        return std::nullopt;
    const std::uint64_t w = d.itemsize();
    // Both operands in C order: a as (p, k), b as (k, m).
    alignas(8) unsigned char x[2][kSmallElements * 8];
    bool read = false;
    auto f = [&](NativeRuntime&, std::span<const py::ArrayData> data) -> PyStatus {
        for (std::size_t j = 0; j < 2; ++j) {
            const py::ArrayStorage& st = *data[j].storage;
            if (st.holds_values()) return {};
            const std::string& bytes = std::get<0>(st.data);
            const py::PyArrayView& v = j == 0 ? a.view : b.view;
            const std::uint64_t rows = v.shape.size() == 2 ? v.shape[0] : 1, cols = v.shape.back();
            const std::int64_t row_stride = v.shape.size() == 2 ? v.strides[0] : 0, col_stride = v.strides.back();
            unsigned char* to = x[j];
            if (layout_is_contiguous(v.shape, v.strides, w)) {
                if (v.offset > bytes.size() || rows * cols * w > bytes.size() - v.offset) return {};
                std::memcpy(to, bytes.data() + v.offset, rows * cols * w);
                continue;
            }
            for (std::uint64_t i = 0; i < rows; ++i)
                for (std::uint64_t c = 0; c < cols; ++c, to += w) {
                    const std::int64_t at = std::int64_t(v.offset) + std::int64_t(i) * row_stride + std::int64_t(c) * col_stride;
                    if (at < 0 || std::uint64_t(at) + w > bytes.size()) return {};
                    if (w == 8) std::memcpy(to, bytes.data() + at, 8);
                    else std::memcpy(to, bytes.data() + at, 4);
                }
        }
        read = true;
        return {};
    };
    const Value arrays[] = {a.value, b.value};
    auto cb = [](NativeRuntime& rt2, std::span<const py::ArrayData> data, void* q) -> PyResult<Value> {
        if (auto s = (*static_cast<decltype(f)*>(q))(rt2, data); !s) return fail(std::move(s.error()));
        return Value::none();
    };
    if (!rt.array_data(arrays, cb, &f) || !read) return std::nullopt;
    FpErrorFlags flags;
    if (!product_kernel(d, reinterpret_cast<const char*>(x[0]), reinterpret_cast<const char*>(x[1]),
                        reinterpret_cast<char*>(r.result), 1, 0, k * m, p, k, m, flags) ||
        flags.any())
        return std::nullopt;
    return r;
}

// The result of a small product whose charges are made: a numpy scalar for a 0-d shape, else a
// new array.
PyResult<Value> small_product_value(NativeRuntime& rt, const SmallProduct& r, Shape shape) {
    if (shape.empty()) return numpy_box_scalar(rt, r.d, r.result);
    const std::uint64_t bytes = r.p * r.m * r.d.itemsize();
    ArrayStorage st;
    st.data = overwrite_buffer(bytes);
    std::memcpy(std::get<0>(st.data).data(), r.result, bytes);
    TRY_ASSIGN(out, ndarray_new(rt, std::move(st), r.d, std::move(shape)));
    return out.value;
}

using SC = NativeRuntime::ScratchCharge;

// A small product with the charges `charges(p, k, m, e)` lists for its (p, k) by (k, m) operands
// of e-byte elements (a numeric element charges its width, as reserve_array_memory does), the
// last one, its result's scratch 0-d array, only for two vectors; then its result.
template <class Charges>
std::optional<PyResult<Value>> charged_small_product(NativeRuntime& rt, const NdArrayRef& a, const NdArrayRef& b, Charges charges) {
    auto r = small_product(rt, a, b);
    if (!r) return std::nullopt;
    Shape shape;
    if (a.ndim() == 2) shape.push_back(r->p);
    if (b.ndim() == 2) shape.push_back(r->m);
    const auto list = charges(r->p, r->k, r->m, r->d.itemsize());
    if (!rt.charge_scratch_step(std::span<const SC>(list.data(), shape.empty() ? list.size() : list.size() - 1)))
        return std::nullopt;
    return small_product_value(rt, *r, std::move(shape));
}

// matmul of small operands: batched_product's charges (both operands gathered, the result's
// elements and work), then its array.
std::optional<PyResult<Value>> matmul_small(NativeRuntime& rt, const NdArrayRef& a, const NdArrayRef& b) {
    return charged_small_product(rt, a, b, [](std::uint64_t p, std::uint64_t k, std::uint64_t m, std::uint64_t e) {
        return std::array<SC, 7>{{
            {SC::Memory, e * p * k}, {SC::Work, p * k + 1}, {SC::Memory, e * k * m}, {SC::Work, k * m + 1},
            {SC::Memory, e * p * m}, {SC::Work, p * m * (k + 1) + 1}, {SC::ZeroDimArray, e},
        }};
    });
}

// dot of small operands: the charges of the flattened operands and their arrays, of
// batched_product and its (1, p, m) array, of that array's elements gathered into the result,
// then the result.
std::optional<PyResult<Value>> dot_small(NativeRuntime& rt, const NdArrayRef& a, const NdArrayRef& b) {
    return charged_small_product(rt, a, b, [](std::uint64_t p, std::uint64_t k, std::uint64_t m, std::uint64_t e) {
        return std::array<SC, 16>{{
            // the two flattened operands: their gathers and arrays
            {SC::Memory, e * p * k}, {SC::Work, p * k + 1}, {SC::Array, e * p * k, 1},
            {SC::Memory, e * k * m}, {SC::Work, k * m + 1}, {SC::Array, e * k * m, 1},
            // the product: the operands gathered again, its elements, its work and its (1, p, m) array
            {SC::Memory, e * p * k}, {SC::Work, p * k + 1}, {SC::Memory, e * k * m}, {SC::Work, k * m + 1},
            {SC::Memory, e * p * m}, {SC::Work, p * m * (k + 1) + 1}, {SC::Array, e * p * m, 3},
            // its elements gathered in (p, q, j) order into the result
            {SC::Memory, e * p * m}, {SC::Work, p * m + 1}, {SC::ZeroDimArray, e},
        }};
    });
}

constexpr std::string_view kMatmulParams[] = {"x1", "x2", "out"};
constexpr std::string_view kMatmulKw[] = {"casting", "order", "dtype", "subok", "axes", "axis", "signature"};
constexpr ArgSpec kMatmulSpec{"matmul", kMatmulParams, kMatmulKw, 2};
constexpr std::string_view kMatmulSignature = "(n?,k),(k,m?)->(n?,m?)";

std::string shape_items(std::span<const std::uint64_t> s) {
    std::string t;
    for (std::size_t i = 0; i < s.size(); ++i) t += (i ? "," : "") + fmt::format("{}", s[i]);
    return t;
}

// matmul's arguments: the two operands, the casting rule, the dtype and out=.
struct MatmulArguments {
    Value x1, x2;
    Casting casting = Casting::SameKind;
    std::optional<DType> dtype;
    std::optional<NdArrayRef> out;
};

PyResult<MatmulArguments> matmul_arguments(NativeRuntime& rt, const NativeCall& call) {
    MatmulArguments r;
    // The operator's call and matmul(x1, x2) have nothing else to bind.
    if (call.positional.size() == 2 && call.keywords.empty()) {
        r.x1 = call.positional[0];
        r.x2 = call.positional[1];
        return r;
    }
    TRY_ASSIGN(args, bind_args(kMatmulSpec, call));
    for (std::string_view name : {"axes", "axis", "signature"})
        if (args.get_optional(name))
            return fail(PyError::not_implemented_error(fmt::format("matmul() with {}= is not supported", name)));
    if (auto c = args.get_optional("casting")) {
        TRY_ASSIGN(t, rt.to_string(*c));
        auto parsed = casting_parse(t.value_or(""));
        if (!parsed) return fail(PyError::value_error("casting must be one of 'no', 'equiv', 'safe', 'same_kind', or 'unsafe'"));
        r.casting = *parsed;
    }
    TRY_ASSIGN(req, optional_dtype_argument(rt, args.get("dtype")));
    r.dtype = req;
    TRY_ASSIGN(out, optional_ndarray_argument(rt, args.get("out")));
    r.out = std::move(out);
    r.x1 = args.required("x1");
    r.x2 = args.required("x2");
    return r;
}

PyResult<Value> np_matmul(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, matmul_arguments(rt, call));
    const Casting casting = args.casting;
    const std::optional<NdArrayRef>& out = args.out;
    TRY_ASSIGN(a0, array_from_object(rt, args.x1));
    TRY_ASSIGN(b0, array_from_object(rt, args.x2));
    if (!out && !args.dtype)
        if (auto v = matmul_small(rt, a0, b0)) return std::move(*v);
    for (int i = 0; i < 2; ++i)
        if ((i == 0 ? a0 : b0).ndim() == 0)
            return fail(PyError::value_error(fmt::format(
                "matmul: Input operand {} does not have enough dimensions (has 0, gufunc core with signature {} requires 1)", i,
                kMatmulSignature)));
    if (a0.dtype.is_str() || b0.dtype.is_str())
        return fail(PyError::type_error(fmt::format("matmul not supported for dtypes ({}, {})", a0.dtype.repr(), b0.dtype.repr())));
    TRY_ASSIGN(promoted, promote_types(a0.dtype.plain(), b0.dtype.plain()));
    DType cd = promoted;
    if (args.dtype) {
        for (int i = 0; i < 2; ++i) {
            const DType od = (i == 0 ? a0 : b0).dtype;
            if (!dtype_can_cast(od, *args.dtype, casting))
                return fail(PyError::type_error(fmt::format("Cannot cast ufunc 'matmul' input {} from {} to {} with casting rule '{}'", i,
                                                            od.repr(), args.dtype->repr(), casting_name(casting))));
        }
        cd = *args.dtype;
    }
    const Shape& as = a0.view.shape;
    const Shape& bs = b0.view.shape;
    const bool a1 = as.size() == 1, b1 = bs.size() == 1;
    const std::uint64_t k = as.back(), k2 = bs[b1 ? 0 : bs.size() - 2];
    if (k != k2)
        return fail(PyError::value_error(fmt::format(
            "matmul: Input operand 1 has a mismatch in its core dimension 0, with gufunc signature {} (size {} is different from {})",
            kMatmulSignature, k2, k)));
    const std::uint64_t n = a1 ? 1 : as[as.size() - 2], m = b1 ? 1 : bs.back();
    // The result's shape starts with the broadcast batch shape.
    const bool batched = as.size() > 2 || bs.size() > 2;
    Shape rs;
    if (batched) {
        Shape ab(as.begin(), as.end() - std::ptrdiff_t(a1 ? 1 : 2)), bb(bs.begin(), bs.end() - std::ptrdiff_t(b1 ? 1 : 2));
        const Shape pair[] = {ab, bb};
        auto batch_shape_r = broadcast_shapes(pair);
        if (!batch_shape_r) {
            std::vector<std::uint64_t> core;
            if (!a1) core.push_back(n);
            if (!b1) core.push_back(m);
            auto remapped = [&](const Shape& full, const Shape& batch) {
                std::string t = shape_items(batch);
                for (std::size_t i = 0; i < core.size(); ++i) t += std::string(t.empty() ? "" : ",") + "newaxis";
                return fmt::format("{}->({})", shape_to_text(full), t);
            };
            return fail(PyError::value_error(fmt::format(
                "operands could not be broadcast together with remapped shapes [original->remapped]: {} {}  and requested shape ({})",
                remapped(as, ab), remapped(bs, bb), shape_items(core))));
        }
        rs = std::move(*batch_shape_r);
    }
    // The product reads stacks of the batch shape: an operand as its view of that shape (zero
    // strides broadcasting it). An operand that is such a stack already (a matrix when there are
    // no batch axes) is that view, and so is a vector without batch axes read through its elements
    // alone, which are in C order those of the (1, k) or (k, 1) view; a vector the product
    // converts to another dtype is converted as that view, whose shape the copy takes.
    auto stack_view = [&](const NdArrayRef& x, bool promoted_front, bool promoted_back, std::uint64_t r,
                          std::uint64_t cdim) -> PyResult<NdArrayRef> {
        Shape full = rs;
        full.push_back(r);
        full.push_back(cdim);
        Strides st = x.view.strides;
        Shape sh = x.view.shape;
        if (promoted_front) {
            sh.insert(sh.begin(), 1);
            st.insert(st.begin(), 0);
        }
        if (promoted_back) {
            sh.push_back(1);
            st.push_back(0);
        }
        TRY_ASSIGN(bst, broadcast_strides_to(sh, st, full));
        NdArrayRef v = x;
        v.view.shape = full;
        v.view.strides = bst;
        return v;
    };
    auto as_is = [&](const NdArrayRef& x) {
        if (x.ndim() == rs.size() + 2) return std::equal(rs.begin(), rs.end(), x.view.shape.begin());
        if (batched) return false;
        if (cd.is_object()) return x.dtype == cd;
        auto dt = product_dtypes(cd, cd);
        return dt && x.dtype == dt->first;
    };
    const NdArrayRef* av = &a0;
    const NdArrayRef* bv = &b0;
    std::optional<NdArrayRef> stacks[2];
    if (!as_is(a0)) {
        TRY_ASSIGN(v, stack_view(a0, a1, false, n, k));
        stacks[0] = std::move(v);
        av = &*stacks[0];
    }
    if (!as_is(b0)) {
        TRY_ASSIGN(v, stack_view(b0, false, b1, k, m));
        stacks[1] = std::move(v);
        bv = &*stacks[1];
    }
    const std::uint64_t batch = shape_element_count(rs);
    if (!a1) rs.push_back(n);
    if (!b1) rs.push_back(m);
    TRY_DO(shape_checked_size(rs));
    TRY_ASSIGN(r, stacked_product(rt, "matmul", *av, *bv, cd, batch, 1, 1, n, k, m, std::move(rs)));
    if (!out) return scalar_or_array(rt, r);
    if (out->view.shape != r.view.shape)
        return fail(PyError::value_error(fmt::format("matmul: output operand has shape {}, but the result has shape {}",
                                                     shape_to_text(out->view.shape), shape_to_text(r.view.shape))));
    if (!dtype_can_cast(cd, out->dtype, casting))
        return fail(PyError::type_error(fmt::format("Cannot cast ufunc 'matmul' output from {} to {} with casting rule '{}'", cd.repr(),
                                                    out->dtype.repr(), casting_name(casting))));
    TRY_DO(ndarray_assign(rt, *out, r));
    return out->value;
}

constexpr std::string_view kDotParams[] = {"a", "b", "out"};
constexpr ArgSpec kDotSpec{"dot", kDotParams, {}, 2};

PyResult<Value> np_dot(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kDotSpec, call));
    TRY_ASSIGN(a, array_from_object(rt, args.required("a")));
    TRY_ASSIGN(b, array_from_object(rt, args.required("b")));
    TRY_ASSIGN(out, optional_ndarray_argument(rt, args.get("out")));
    if (!out)
        if (auto v = dot_small(rt, a, b)) return std::move(*v);
    if (a.ndim() == 0 || b.ndim() == 0) {
        const Value inputs[] = {a.value, b.value};
        UfuncCallOptions o;
        o.out = out;
        if (out) o.return_arrays = true;
        return ufunc_call(rt, 2, inputs, o);
    }
    if (a.dtype.is_str() || b.dtype.is_str()) return fail(PyError::value_error("dot not available for this type"));
    TRY_ASSIGN(rd, promote_types(a.dtype.plain(), b.dtype.plain()));
    const Shape& as = a.view.shape;
    const Shape& bs = b.view.shape;
    const std::size_t bk_axis = bs.size() == 1 ? 0 : bs.size() - 2;
    const std::uint64_t k = as.back(), kb = bs[bk_axis];
    if (k != kb)
        return fail(PyError::value_error(fmt::format("shapes {} and {} not aligned: {} (dim {}) != {} (dim {})", shape_to_text(as),
                                                     shape_to_text(bs), k, as.size() - 1, kb, bk_axis)));
    const std::uint64_t P = shape_element_count(Shape(as.begin(), as.end() - 1));
    const std::uint64_t m = bs.size() == 1 ? 1 : bs.back();
    const std::uint64_t Q = bs.size() <= 2 ? 1 : shape_element_count(Shape(bs.begin(), bs.end() - 2));
    Shape rs(as.begin(), as.end() - 1);
    if (bs.size() >= 2) {
        rs.insert(rs.end(), bs.begin(), bs.end() - 2);
        rs.push_back(bs.back());
    }
    TRY_DO(shape_checked_size(rs));
    // Result[p, q, j] = sum_k A[p, k] B[q, k, j]: one (P x k) by (k x m) product per q, laid out
    // (q, p, j) and then put in (p, q, j) order.
    TRY_ASSIGN(af, ndarray_flatten_c(rt, a));
    TRY_ASSIGN(bf, ndarray_flatten_c(rt, b));
    TRY_ASSIGN(r0, stacked_product(rt, "dot", af, bf, rd, Q, 0, 1, P, k, m, Shape{Q, P, m}));
    NdArrayRef r1 = r0;
    r1.view.shape = {P, Q, m};
    r1.view.strides = {r0.view.strides[1], r0.view.strides[0], r0.view.strides[2]};
    TRY_ASSIGN(g, ndarray_gather_elements(rt, r1));
    TRY_ASSIGN(r, ndarray_new(rt, std::move(g), rd, rs));
    if (!out) return scalar_or_array(rt, r);
    if (out->ndim() != rs.size() || !(out->dtype == rd) || !layout_is_contiguous(out->view.shape, out->view.strides, rd.itemsize()))
        return fail(PyError::value_error(
            "output array is not acceptable (must have the right datatype, number of dimensions, and be a C-Array)"));
    if (out->view.shape != rs) return fail(PyError::value_error("output array has wrong dimensions"));
    TRY_DO(ndarray_assign(rt, *out, r));
    return out->value;
}

const NativeFunction kSelectFunctions[] = {
    {"numpy", "take", np_take, nullptr},     {"numpy", "put", np_put, nullptr},
    {"numpy", "nonzero", np_nonzero, nullptr}, {"numpy", "where", np_where, nullptr},
    {"numpy", "concatenate", np_concatenate, nullptr}, {"numpy", "round", np_round, nullptr},
    {"numpy", "around", np_round, nullptr},  {"numpy", "dot", np_dot, nullptr},
    {"numpy", "matmul", np_matmul, nullptr},
};

}  // namespace

std::span<const NativeFunction> select_module_functions() { return kSelectFunctions; }

void matmul_f64(const double* a, const double* b, double* c, std::uint64_t n, std::uint64_t k, std::uint64_t m) {
    matmul_f64_kernel(a, b, c, 1, 0, 0, n, k, m);
}

}  // namespace tw::numpy
