// Sorting and searching along an axis: sort, argsort, partition, argpartition, lexsort,
// searchsorted and bincount. Every element order is numpy's: NaN after every number (complex
// values by real part, then imaginary part, a NaN part placing them last), str values by code
// points. Each run along the axis is read contiguously (the axis moved last), ordered, and the
// result is built in the same layout with its axes put back.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "numpy/args.h"
#include "numpy/reduce.h"
#include "numpy/select.h"
#include "python/vm/try.h"

namespace tw::numpy {

using py::fail;
using py::NativeCall;
using py::NativeFunction;
using u8 = unsigned char;

namespace {

template <class T>
bool float_less(T a, T b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

template <class C>
bool complex_less(const C& a, const C& b) {
    const bool an = std::isnan(a.re) || std::isnan(a.im), bn = std::isnan(b.re) || std::isnan(b.im);
    if (an || bn) {
        if (!bn) return false;
        if (!an) return true;
        // Both hold a NaN: numpy orders them by the parts that are numbers.
        return float_less(a.re, b.re) || (!(float_less(b.re, a.re)) && float_less(a.im, b.im));
    }
    return a.re < b.re || (a.re == b.re && a.im < b.im);
}

// The strict weak order of the elements of one dtype, on their bytes.
struct ElementLess {
    DTypeCode code;
    std::uint64_t width;
    bool operator()(const u8* a, const u8* b) const {
        switch (code) {
            case DTypeCode::Bool:
            case DTypeCode::UInt8: return *a < *b;
            case DTypeCode::Int8: return element_read<std::int8_t>(a) < element_read<std::int8_t>(b);
            case DTypeCode::Int16: return element_read<std::int16_t>(a) < element_read<std::int16_t>(b);
            case DTypeCode::Int32: return element_read<std::int32_t>(a) < element_read<std::int32_t>(b);
            case DTypeCode::Int64: return element_read<std::int64_t>(a) < element_read<std::int64_t>(b);
            case DTypeCode::UInt16: return element_read<std::uint16_t>(a) < element_read<std::uint16_t>(b);
            case DTypeCode::UInt32: return element_read<std::uint32_t>(a) < element_read<std::uint32_t>(b);
            case DTypeCode::UInt64: return element_read<std::uint64_t>(a) < element_read<std::uint64_t>(b);
            case DTypeCode::Float16:
                return float_less(f16_bits_to_f32(element_read<std::uint16_t>(a)), f16_bits_to_f32(element_read<std::uint16_t>(b)));
            case DTypeCode::Float32: return float_less(element_read<float>(a), element_read<float>(b));
            case DTypeCode::Float64: return float_less(element_read<double>(a), element_read<double>(b));
            case DTypeCode::Complex64: return complex_less(element_read<C64>(a), element_read<C64>(b));
            case DTypeCode::Complex128: return complex_less(element_read<C128>(a), element_read<C128>(b));
            case DTypeCode::Str:
                for (std::uint64_t i = 0; i < width; i += 4) {
                    const std::uint32_t x = element_read<std::uint32_t>(a + i), y = element_read<std::uint32_t>(b + i);
                    if (x != y) return x < y;
                }
                return false;
            default: return false;
        }
    }
};

PyResult<ElementLess> element_less_for(DType d, std::string_view fn) {
    if (d.is_object())
        return fail(PyError::not_implemented_error(fmt::format("{} of 'object' arrays is not supported by tarnwick's NumPy", fn)));
    return ElementLess{d.code, d.itemsize()};
}

// Sorts one run of n values of type T in place (NaN last).
template <class T>
void sort_values(T* x, std::size_t n, bool stable) {
    if constexpr (std::is_floating_point_v<T>) {
        T* end = std::partition(x, x + n, [](T v) { return !std::isnan(v); });
        if (stable) std::stable_sort(x, end);
        else std::sort(x, end);
    } else {
        if (stable) std::stable_sort(x, x + n);
        else std::sort(x, x + n);
    }
}

template <class T>
void sort_run_typed(u8* p, std::size_t n, bool stable) {
    std::vector<T> v(n);
    std::memcpy(v.data(), p, n * sizeof(T));
    sort_values(v.data(), n, stable);
    std::memcpy(p, v.data(), n * sizeof(T));
}

bool sort_run_fast(DTypeCode c, u8* p, std::size_t n, bool stable) {
    switch (c) {
        case DTypeCode::Int8: sort_run_typed<std::int8_t>(p, n, stable); return true;
        case DTypeCode::Int16: sort_run_typed<std::int16_t>(p, n, stable); return true;
        case DTypeCode::Int32: sort_run_typed<std::int32_t>(p, n, stable); return true;
        case DTypeCode::Int64: sort_run_typed<std::int64_t>(p, n, stable); return true;
        case DTypeCode::Bool:
        case DTypeCode::UInt8: sort_run_typed<std::uint8_t>(p, n, stable); return true;
        case DTypeCode::UInt16: sort_run_typed<std::uint16_t>(p, n, stable); return true;
        case DTypeCode::UInt32: sort_run_typed<std::uint32_t>(p, n, stable); return true;
        case DTypeCode::UInt64: sort_run_typed<std::uint64_t>(p, n, stable); return true;
        case DTypeCode::Float32: sort_run_typed<float>(p, n, stable); return true;
        case DTypeCode::Float64: sort_run_typed<double>(p, n, stable); return true;
        default: return false;
    }
}

// The stable order of one run: positions sorted by value (ties keep their order).
template <class T>
void argsort_typed(const u8* p, std::size_t n, std::vector<std::int64_t>& idx) {
    std::vector<T> v(n);
    std::memcpy(v.data(), p, n * sizeof(T));
    if constexpr (std::is_floating_point_v<T>) {
        std::stable_sort(idx.begin(), idx.end(), [&](std::int64_t a, std::int64_t b) { return float_less(v[a], v[b]); });
    } else {
        std::stable_sort(idx.begin(), idx.end(), [&](std::int64_t a, std::int64_t b) { return v[a] < v[b]; });
    }
}

void argsort_run(const ElementLess& less, const u8* p, std::size_t n, std::vector<std::int64_t>& idx) {
    idx.resize(n);
    std::iota(idx.begin(), idx.end(), 0);
    switch (less.code) {
        case DTypeCode::Int64: argsort_typed<std::int64_t>(p, n, idx); return;
        case DTypeCode::Float64: argsort_typed<double>(p, n, idx); return;
        case DTypeCode::Int32: argsort_typed<std::int32_t>(p, n, idx); return;
        case DTypeCode::Float32: argsort_typed<float>(p, n, idx); return;
        default: break;
    }
    const std::uint64_t w = less.width;
    std::stable_sort(idx.begin(), idx.end(),
                     [&](std::int64_t a, std::int64_t b) { return less(p + std::uint64_t(a) * w, p + std::uint64_t(b) * w); });
}

PyResult<bool> parse_kind(NativeRuntime& rt, std::optional<Value> kind) {
    if (!kind || kind->is_none()) return false;
    TRY_ASSIGN(t, rt.to_string(*kind));
    if (!t) return fail(PyError::type_error("sort kind must be str or None"));
    std::string k = *t;
    for (auto& ch : k) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (k.empty()) return fail(PyError::value_error(fmt::format("sort kind must be one of 'quick', 'heap', or 'stable' (got '{}')", *t)));
    switch (k[0]) {
        case 'q': case 'h': return false;
        case 's': case 'm': return true;
        default: return fail(PyError::value_error(fmt::format("sort kind must be one of 'quick', 'heap', or 'stable' (got '{}')", *t)));
    }
}

// The array and axis of a sort: axis None flattens.
struct SortInput {
    NdArrayRef array;
    std::size_t axis = 0;
};

PyResult<SortInput> sort_input(NativeRuntime& rt, Value av, std::optional<Value> axis, bool default_last) {
    TRY_ASSIGN(a, array_from_object(rt, av));
    SortInput in{a, 0};
    if (axis && axis->is_none()) {
        TRY_ASSIGN(f, ndarray_flatten_c(rt, a));
        in.array = f;
        return in;
    }
    std::int64_t raw = -1;
    if (axis) {
        TRY_ASSIGN(i, value_to_index(rt, *axis));
        raw = i;
    } else if (!default_last) {
        raw = 0;
    }
    TRY_ASSIGN(ax, normalize_axis(raw, a.ndim()));
    in.axis = ax;
    return in;
}

std::vector<std::size_t> axis_last_order(std::size_t ndim, std::size_t axis) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < ndim; ++i)
        if (i != axis) order.push_back(i);
    order.push_back(axis);
    return order;
}

// Sorts (values) or orders (positions) every run along the axis.
PyResult<Value> sort_core(NativeRuntime& rt, const SortInput& in, bool stable, bool positions) {
    const NdArrayRef& a = in.array;
    TRY_ASSIGN(less, element_less_for(a.dtype, positions ? "argsort" : "sort"));
    const auto order = axis_last_order(a.ndim(), in.axis);
    const std::uint64_t n = shape_element_count(a.view.shape), L = a.view.shape[in.axis], M = L ? n / L : 0;
    TRY_DO(rt.charge_work(n * (1 + std::uint64_t(std::log2(double(L + 1)))) + 1));
    TRY_ASSIGN(data, read_permuted_bytes(rt, a, order));
    const std::uint64_t w = a.dtype.itemsize();
    if (!positions) {
        for (std::uint64_t m = 0; m < M; ++m) {
            u8* p = reinterpret_cast<u8*>(data.data()) + m * L * w;
            if (sort_run_fast(a.dtype.code, p, L, stable)) continue;
            std::vector<std::int64_t> idx;
            argsort_run(less, p, L, idx);
            std::string tmp(L * w, '\0');
            for (std::uint64_t j = 0; j < L; ++j) std::memcpy(tmp.data() + j * w, p + std::uint64_t(idx[j]) * w, w);
            std::memcpy(p, tmp.data(), L * w);
        }
        TRY_DO(reserve_array_memory(rt, a.dtype, n));
        ArrayStorage st;
        st.data = std::move(data);
        TRY_ASSIGN(r, ndarray_new_with_axis_order(rt, std::move(st), a.dtype.plain(), a.view.shape, order));
        return r.value;
    }
    TRY_DO(reserve_array_memory(rt, DType::of(DTypeCode::Int64), n));
    std::string res(n * 8, '\0');
    std::vector<std::int64_t> idx;
    for (std::uint64_t m = 0; m < M; ++m) {
        argsort_run(less, reinterpret_cast<const u8*>(data.data()) + m * L * w, L, idx);
        std::memcpy(res.data() + m * L * 8, idx.data(), L * 8);
    }
    ArrayStorage st;
    st.data = std::move(res);
    TRY_ASSIGN(r, ndarray_new_with_axis_order(rt, std::move(st), DType::of(DTypeCode::Int64), a.view.shape, order));
    return r.value;
}

constexpr std::string_view kSortParams[] = {"a", "axis", "kind", "order"};
constexpr std::string_view kSortKw[] = {"stable"};
constexpr ArgSpec kSortSpec{"sort", kSortParams, kSortKw, 1};
constexpr ArgSpec kArgsortSpec{"argsort", kSortParams, kSortKw, 1};

PyResult<Value> sort_entry(NativeRuntime& rt, const NativeCall& call, const ArgSpec& spec, bool positions) {
    TRY_ASSIGN(args, bind_args(spec, call));
    if (args.get_optional("order"))
        return fail(PyError::value_error("Cannot specify order when the array has no fields."));
    TRY_ASSIGN(in, sort_input(rt, args.required("a"), args.get("axis"), true));
    TRY_ASSIGN(stable, parse_kind(rt, args.get("kind")));
    if (auto s = args.get_optional("stable")) {
        TRY_ASSIGN(t, rt.is_true(*s));
        if (args.get_optional("kind"))
            return fail(PyError::value_error("`kind` and `stable` parameters can't be provided at the same time. Use only one of them."));
        stable = t;
    }
    return sort_core(rt, in, stable, positions);
}

PyResult<Value> np_sort(NativeRuntime& rt, NativeCall call) { return sort_entry(rt, call, kSortSpec, false); }
PyResult<Value> np_argsort(NativeRuntime& rt, NativeCall call) { return sort_entry(rt, call, kArgsortSpec, true); }

// ---- partition ----

constexpr std::string_view kPartitionParams[] = {"a", "kth", "axis", "kind", "order"};
constexpr ArgSpec kPartitionSpec{"partition", kPartitionParams, {}, 2};
constexpr ArgSpec kArgpartitionSpec{"argpartition", kPartitionParams, {}, 2};

PyResult<Value> partition_entry(NativeRuntime& rt, const NativeCall& call, const ArgSpec& spec, bool positions) {
    TRY_ASSIGN(args, bind_args(spec, call));
    TRY_ASSIGN(in, sort_input(rt, args.required("a"), args.get("axis"), true));
    if (auto k = args.get_optional("kind")) {
        TRY_ASSIGN(t, rt.to_string(*k));
        if (!t || *t != "introselect") return fail(PyError::value_error(fmt::format("select kind must be 'introselect'")));
    }
    TRY_ASSIGN(kth_a, array_from_object(rt, args.required("kth")));
    if (!(kth_a.dtype.is_integer() || kth_a.dtype.code == DTypeCode::Bool))
        return fail(PyError::type_error("Partition index must be integer"));
    if (kth_a.ndim() > 1) return fail(PyError::value_error("kth array must have dimension <= 1"));
    TRY_ASSIGN(kth, ndarray_to_vec_i64(rt, kth_a));
    const std::uint64_t L = in.array.ndim() ? in.array.view.shape[in.axis] : 1;
    for (std::int64_t k : kth) {
        const std::int64_t kk = k < 0 ? k + std::int64_t(L) : k;
        if (kk < 0 || kk >= std::int64_t(L))
            return fail(PyError::value_error(fmt::format("kth(={}) out of bounds ({})", k, L)));
    }
    // A full sort is a valid partition for every kth.
    return sort_core(rt, in, true, positions);
}

PyResult<Value> np_partition(NativeRuntime& rt, NativeCall call) { return partition_entry(rt, call, kPartitionSpec, false); }
PyResult<Value> np_argpartition(NativeRuntime& rt, NativeCall call) {
    return partition_entry(rt, call, kArgpartitionSpec, true);
}

// ---- lexsort ----

constexpr std::string_view kLexsortParams[] = {"keys", "axis"};
constexpr ArgSpec kLexsortSpec{"lexsort", kLexsortParams, {}, 1};

PyResult<Value> np_lexsort(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kLexsortSpec, call));
    Value kv = args.required("keys");
    TRY_ASSIGN(cat, rt.value_category(kv));
    std::vector<NdArrayRef> keys;
    if (cat == py::ValueCategory::List || cat == py::ValueCategory::Tuple) {
        TRY_ASSIGN(items, cat == py::ValueCategory::List ? rt.list_to_vec(kv) : rt.tuple_to_vec(kv));
        for (Value v : items) {
            TRY_ASSIGN(a, array_from_object(rt, v));
            keys.push_back(std::move(a));
        }
    } else {
        TRY_ASSIGN(a, array_from_object(rt, kv));
        if (a.ndim() == 0) return fail(PyError::type_error("need sequence of keys with len > 0 in lexsort"));
        for (std::uint64_t i = 0; i < a.view.shape[0]; ++i) {
            Shape s(a.view.shape.begin() + 1, a.view.shape.end());
            Strides st(a.view.strides.begin() + 1, a.view.strides.end());
            TRY_ASSIGN(v, ndarray_new_view(rt, a, a.dtype, s, st, a.view.offset + i * std::uint64_t(a.view.strides[0])));
            keys.push_back(v);
        }
    }
    if (keys.empty()) return fail(PyError::type_error("need sequence of keys with len > 0 in lexsort"));
    const Shape shape = keys[0].view.shape;
    for (auto& k : keys)
        if (k.view.shape != shape) return fail(PyError::value_error("all keys need to be the same shape"));
    if (shape.empty()) return Value::from_int(0);
    std::int64_t raw = -1;
    if (auto ax = args.get_optional("axis")) {
        TRY_ASSIGN(i, value_to_index(rt, *ax));
        raw = i;
    }
    TRY_ASSIGN(axis, normalize_axis(raw, shape.size()));
    const auto order = axis_last_order(shape.size(), axis);
    const std::uint64_t n = shape_element_count(shape), L = shape[axis], M = L ? n / L : 0;
    std::vector<std::string> datas;
    std::vector<ElementLess> lesses;
    for (auto& k : keys) {
        TRY_ASSIGN(less, element_less_for(k.dtype, "lexsort"));
        TRY_ASSIGN(d, read_permuted_bytes(rt, k, order));
        datas.push_back(std::move(d));
        lesses.push_back(less);
    }
    TRY_DO(rt.charge_work(n * keys.size() * (1 + std::uint64_t(std::log2(double(L + 1)))) + 1));
    TRY_DO(reserve_array_memory(rt, DType::of(DTypeCode::Int64), n));
    std::string res(n * 8, '\0');
    std::vector<std::int64_t> idx(L);
    for (std::uint64_t m = 0; m < M; ++m) {
        std::iota(idx.begin(), idx.end(), 0);
        std::stable_sort(idx.begin(), idx.end(), [&](std::int64_t x, std::int64_t y) {
            for (std::size_t k = keys.size(); k-- > 0;) {
                const std::uint64_t w = lesses[k].width;
                const u8* base = reinterpret_cast<const u8*>(datas[k].data()) + m * L * w;
                const u8* px = base + std::uint64_t(x) * w;
                const u8* py = base + std::uint64_t(y) * w;
                if (lesses[k](px, py)) return true;
                if (lesses[k](py, px)) return false;
            }
            return false;
        });
        std::memcpy(res.data() + m * L * 8, idx.data(), L * 8);
    }
    ArrayStorage st;
    st.data = std::move(res);
    TRY_ASSIGN(r, ndarray_new_with_axis_order(rt, std::move(st), DType::of(DTypeCode::Int64), shape, order));
    return r.value;
}

// ---- searchsorted ----

constexpr std::string_view kSearchParams[] = {"a", "v", "side", "sorter"};
constexpr ArgSpec kSearchSpec{"searchsorted", kSearchParams, {}, 2};

PyResult<Value> np_searchsorted(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kSearchSpec, call));
    TRY_ASSIGN(a, array_from_object(rt, args.required("a")));
    TRY_ASSIGN(v, array_from_object(rt, args.required("v")));
    if (a.ndim() == 0) return fail(PyError::value_error("object of too small depth for desired array"));
    if (a.ndim() != 1) return fail(PyError::value_error("object too deep for desired array"));
    bool right = false;
    if (auto s = args.get("side")) {
        std::string text;
        TRY_ASSIGN(cat, rt.value_category(*s));
        if (cat == py::ValueCategory::Str) {
            TRY_ASSIGN(t, rt.to_string(*s));
            text = t.value_or("");
        }
        if (text == "right") right = true;
        else if (text != "left") return fail(PyError::value_error(fmt::format("search side must be 'left' or 'right' (got '{}')", text)));
    }
    const std::uint64_t N = a.view.shape[0];
    // The sorter is checked whole before any element is read through it.
    std::vector<std::int64_t> sorter;
    bool has_sorter = false;
    if (auto so = args.get_optional("sorter")) {
        TRY_ASSIGN(sa, array_from_object(rt, *so));
        if (!sa.dtype.is_integer()) return fail(PyError::type_error("sorter must only contain integers"));
        if (shape_element_count(sa.view.shape) != N) return fail(PyError::value_error("sorter.size must equal a.size"));
        TRY_ASSIGN(sc, ndarray_cast(rt, sa, DType::of(DTypeCode::Int64)));
        TRY_ASSIGN(sv, ndarray_to_vec_i64(rt, sc));
        // Every entry is checked before any element is read through the sorter.
        for (std::int64_t i : sv)
            if (i < 0 || std::uint64_t(i) >= N) return fail(PyError::value_error("Sorter index out of range."));
        sorter = std::move(sv);
        has_sorter = true;
    }
    TRY_ASSIGN(d, promote_types_flexible(a.dtype.plain(), v.dtype.plain()));
    if (d.is_str()) {
        TRY_ASSIGN(w1, resolve_flexible_str_dtype(rt, a, d));
        TRY_ASSIGN(w2, resolve_flexible_str_dtype(rt, v, d));
        d = w1.width >= w2.width ? w1 : w2;
    }
    TRY_ASSIGN(less, element_less_for(d, "searchsorted"));
    TRY_ASSIGN(ac, ndarray_cast(rt, a, d));
    TRY_ASSIGN(vc, ndarray_cast(rt, v, d));
    TRY_ASSIGN(ga, ndarray_gather_elements(rt, ac));
    TRY_ASSIGN(gv, ndarray_gather_elements(rt, vc));
    const std::uint64_t nv = shape_element_count(v.view.shape), w = d.itemsize();
    TRY_DO(rt.charge_work(nv * (1 + std::uint64_t(std::log2(double(N + 1)))) + 1));
    TRY_DO(reserve_array_memory(rt, DType::of(DTypeCode::Int64), nv));
    const u8* A = reinterpret_cast<const u8*>(std::get<0>(ga.data).data());
    const u8* V = reinterpret_cast<const u8*>(std::get<0>(gv.data).data());
    auto at = [&](std::uint64_t i) { return A + std::uint64_t(has_sorter ? sorter[i] : std::int64_t(i)) * w; };
    std::string res(nv * 8, '\0');
    for (std::uint64_t j = 0; j < nv; ++j) {
        const u8* key = V + j * w;
        std::uint64_t lo = 0, hi = N;
        while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            const bool go_right = right ? !less(key, at(mid)) : less(at(mid), key);
            if (go_right) lo = mid + 1;
            else hi = mid;
        }
        element_write(reinterpret_cast<u8*>(res.data()) + j * 8, std::int64_t(lo));
    }
    ArrayStorage st;
    st.data = std::move(res);
    TRY_ASSIGN(r, ndarray_new(rt, std::move(st), DType::of(DTypeCode::Int64), v.view.shape));
    if (v.ndim() == 0) return ndarray_element_value(rt, r, r.view.offset);
    return r.value;
}

// ---- bincount ----

constexpr std::string_view kBincountParams[] = {"x", "weights", "minlength"};
constexpr ArgSpec kBincountSpec{"bincount", kBincountParams, {}, 1};

PyResult<Value> np_bincount(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kBincountSpec, call));
    TRY_ASSIGN(x, array_from_object(rt, args.required("x")));
    std::int64_t minlength = 0;
    if (auto ml = args.get_optional("minlength")) {
        TRY_ASSIGN(i, value_to_index(rt, *ml));
        if (i < 0) return fail(PyError::value_error("'minlength' must not be negative"));
        minlength = i;
    }
    if (x.ndim() == 0) return fail(PyError::value_error("object of too small depth for desired array"));
    if (x.ndim() > 1) return fail(PyError::value_error("object too deep for desired array"));
    const std::uint64_t n = x.view.shape[0];
    if (!dtype_can_cast_safely(x.dtype.plain(), DType::of(DTypeCode::Int64)))
        return fail(PyError::type_error(fmt::format("Cannot cast array data from {} to {} according to the rule 'safe'",
                                                    x.dtype.plain().repr(), DType::of(DTypeCode::Int64).repr())));
    std::vector<std::int64_t> xs;
    if (n > 0) {
        TRY_ASSIGN(v, ndarray_to_vec_i64(rt, x));
        xs = std::move(v);
    }
    std::int64_t mx = -1;
    for (std::int64_t i : xs) {
        if (i < 0) return fail(PyError::value_error("'list' argument must have no negative elements"));
        mx = std::max(mx, i);
    }
    const std::uint64_t len = std::uint64_t(std::max<std::int64_t>(mx + 1, minlength));
    std::optional<std::vector<double>> weights;
    if (auto wv = args.get_optional("weights")) {
        TRY_ASSIGN(wa, array_from_object(rt, *wv));
        if (shape_element_count(wa.view.shape) != n) return fail(PyError::value_error("The weights and list don't have the same length."));
        TRY_ASSIGN(wc, ndarray_cast(rt, wa, DType::of(DTypeCode::Float64)));
        TRY_ASSIGN(g, ndarray_gather_elements(rt, wc));
        const std::string& b = std::get<0>(g.data);
        std::vector<double> ws(n);
        if (n) std::memcpy(ws.data(), b.data(), n * 8);
        weights = std::move(ws);
    }
    const DType d = DType::of(weights ? DTypeCode::Float64 : DTypeCode::Int64);
    TRY_DO(reserve_array_memory(rt, d, len));
    TRY_DO(rt.charge_work(n + len + 1));
    std::string res(len * 8, '\0');
    u8* p = reinterpret_cast<u8*>(res.data());
    for (std::uint64_t i = 0; i < n; ++i) {
        u8* cell = p + std::uint64_t(xs[i]) * 8;
        if (weights) element_write(cell, element_read<double>(cell) + (*weights)[i]);
        else element_write(cell, element_read<std::int64_t>(cell) + 1);
    }
    ArrayStorage st;
    st.data = std::move(res);
    TRY_ASSIGN(r, ndarray_new(rt, std::move(st), d, Shape{len}));
    return r.value;
}

const NativeFunction kSortFunctions[] = {
    {"numpy", "sort", np_sort, nullptr},
    {"numpy", "argsort", np_argsort, nullptr},
    {"numpy", "partition", np_partition, nullptr},
    {"numpy", "argpartition", np_argpartition, nullptr},
    {"numpy", "lexsort", np_lexsort, nullptr},
    {"numpy", "searchsorted", np_searchsorted, nullptr},
    {"numpy", "bincount", np_bincount, nullptr},
};

}  // namespace

std::span<const NativeFunction> sort_module_functions() { return kSortFunctions; }

}  // namespace tw::numpy
