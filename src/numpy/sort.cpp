// Sorting and searching along an axis: sort, argsort, partition, argpartition, lexsort,
// searchsorted and bincount. Every element order is numpy's: NaN after every number (complex
// values by real part, then imaginary part, a NaN part placing them last), str values by code
// points. Each run along the axis is read contiguously (the axis moved last), ordered, and the
// result is built in the same layout with its axes put back.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <string>

#include "base/buffer_pool.h"
#include "numpy/args.h"
#include "numpy/kernels.h"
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

// Stable bottom-up merge sort of positions over Python values compared with `<`; the first
// comparison error ends it (no comparison is trusted to be consistent).
PyStatus object_merge_sort(NativeRuntime& rt, const std::vector<Value>& values, std::vector<std::int64_t>& idx) {
    const std::size_t n = idx.size();
    std::vector<std::int64_t> tmp(n);
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            std::size_t i = lo, j = mid, o = lo;
            while (i < mid && j < hi) {
                const Value ops[] = {values[std::size_t(idx[j])], values[std::size_t(idx[i])]};
                TRY_ASSIGN(c, rt.apply_operator(2, 2, ops));
                TRY_ASSIGN(t, rt.is_true(c));
                tmp[o++] = t ? idx[j++] : idx[i++];
            }
            while (i < mid) tmp[o++] = idx[i++];
            while (j < hi) tmp[o++] = idx[j++];
        }
        idx.swap(tmp);
    }
    return {};
}

// Order-preserving unsigned keys of machine numbers (NaN excluded: callers move NaNs aside).
inline std::uint64_t order_key(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, 8);
    return (b >> 63) ? ~b : b | (1ULL << 63);
}
inline double from_order_key(std::uint64_t k) {
    const std::uint64_t b = (k >> 63) ? k & ~(1ULL << 63) : ~k;
    double x;
    std::memcpy(&x, &b, 8);
    return x;
}
inline std::uint64_t order_key(std::int64_t x) { return std::uint64_t(x) ^ (1ULL << 63); }

// Least-significant-digit radix sort of n keys in place (11-bit digits, so the 2048 counters
// and the scatter targets stay in cache; a digit shared by every key is skipped, and only the
// other digits are counted). Stable: equal keys keep their order, and `payload` (when given)
// moves with its key.
void radix_sort_keys(std::uint64_t* keys, std::int64_t* payload, std::size_t n) {
    constexpr int kBits = 11, kPasses = 6;
    constexpr std::size_t kBuckets = std::size_t(1) << kBits;
    if (n < 2) return;
    std::uint64_t any = 0, all = ~std::uint64_t(0);
    for (std::size_t i = 0; i < n; ++i) {
        any |= keys[i];
        all &= keys[i];
    }
    int shifts[kPasses], passes = 0;
    for (int d = 0; d < kPasses; ++d)
        if (((any ^ all) >> (kBits * d)) & (kBuckets - 1)) shifts[passes++] = kBits * d;
    if (passes == 0) return;
    std::vector<std::uint32_t> counts(std::size_t(passes) * kBuckets, 0);
    for (int d = 0; d < passes; ++d) {
        std::uint32_t* c = counts.data() + std::size_t(d) * kBuckets;
        const int shift = shifts[d];
        for (std::size_t i = 0; i < n; ++i) ++c[(keys[i] >> shift) & (kBuckets - 1)];
    }
    // The scatter buffers are overwritten whole by the first pass.
    auto tmp = std::make_unique_for_overwrite<std::uint64_t[]>(n);
    auto ptmp = std::make_unique_for_overwrite<std::int64_t[]>(payload ? n : 0);
    std::uint64_t *in = keys, *out = tmp.get();
    std::int64_t *pin = payload, *pout = ptmp.get();
    for (int d = 0; d < passes; ++d) {
        std::uint32_t* c = counts.data() + std::size_t(d) * kBuckets;
        const int shift = shifts[d];
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < kBuckets; ++i) {
            const std::uint32_t v = c[i];
            c[i] = sum;
            sum += v;
        }
        if (payload) {
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t pos = c[(in[i] >> shift) & (kBuckets - 1)]++;
                out[pos] = in[i];
                pout[pos] = pin[i];
            }
            std::swap(pin, pout);
        } else {
            for (std::size_t i = 0; i < n; ++i) out[c[(in[i] >> shift) & (kBuckets - 1)]++] = in[i];
        }
        std::swap(in, out);
    }
    if (in != keys) {
        std::memcpy(keys, in, n * 8);
        if (payload) std::memcpy(payload, pin, n * 8);
    }
}

constexpr std::size_t kRadixMin = 4096;

// Distribution sort of finite doubles. A pass puts every value in bucket
// floor((x - lo) * scale), a non-decreasing function of x, so the buckets come out in order and
// a value never has to move past an earlier bucket; the pass is stable, and so is every later
// step, so equal values (-0.0 and 0.0 among them) keep their input order. Positions move with
// their values when `Positions`.
//
// The top pass over a run larger than the cache makes about kTopBucketSize-sized buckets (their
// scatter streams stay in the second-level cache, each bucket then fits the first); a bucket of at
// most kLeafSize values, or a whole run that fits the cache, is split into about two values a
// bucket and finished by one insertion pass. Each pass
// writes into the other of two buffers, so a level's result lands where its caller wants it
// without copies; one scratch buffer serves every level.
constexpr std::size_t kTopBucketSize = 512, kMaxBuckets = 2048, kLeafSize = 1024, kInsertionMax = 32;
constexpr int kMaxDepth = 6;
constexpr std::size_t kLevelCounts = 2 * (kMaxBuckets + 1), kSingleLevelMax = std::size_t(1) << 17;

// The bucket count of a distribution pass over n values; a whole run that fits the cache is
// split into two-value buckets at once.
std::size_t buckets_for(std::size_t n, int depth) {
    if (n <= kLeafSize || (depth == 0 && n <= kSingleLevelMax)) return n / 2;
    return std::clamp<std::size_t>(n / kTopBucketSize, 2, kMaxBuckets);
}

struct F64Range {
    double lo, hi;
};
struct F64Scan {
    F64Range range;  // of the finite values
    std::size_t infinities;
};

// The range of the finite values of x[0..n) (no NaN among them) and the count of the others,
// in four independent lanes (kept in registers).
F64Scan f64_range(const double* x, std::size_t n) {
    double l4[4] = {INFINITY, INFINITY, INFINITY, INFINITY}, h4[4] = {-INFINITY, -INFINITY, -INFINITY, -INFINITY};
    std::size_t inf4[4] = {0, 0, 0, 0};
    auto step = [&](int j, double v) {
        const bool finite = v - v == 0;
        const double lv = finite ? v : INFINITY, hv = finite ? v : -INFINITY;
        l4[j] = lv < l4[j] ? lv : l4[j];
        h4[j] = hv > h4[j] ? hv : h4[j];
        inf4[j] += !finite;
    };
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int j = 0; j < 4; ++j) step(j, x[i + std::size_t(j)]);
    for (; i < n; ++i) step(0, x[i]);
    return {{std::min(std::min(l4[0], l4[1]), std::min(l4[2], l4[3])), std::max(std::max(h4[0], h4[1]), std::max(h4[2], h4[3]))},
            inf4[0] + inf4[1] + inf4[2] + inf4[3]};
}

// The range of x[0..n) (no NaN among them), in four independent lanes.
F64Range run_range(const double* x, std::size_t n) {
    double l4[4] = {x[0], x[0], x[0], x[0]}, h4[4] = {x[0], x[0], x[0], x[0]};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int j = 0; j < 4; ++j) {
            const double v = x[i + std::size_t(j)];
            l4[j] = v < l4[j] ? v : l4[j];
            h4[j] = v > h4[j] ? v : h4[j];
        }
    for (; i < n; ++i) {
        l4[0] = x[i] < l4[0] ? x[i] : l4[0];
        h4[0] = x[i] > h4[0] ? x[i] : h4[0];
    }
    return {std::min(std::min(l4[0], l4[1]), std::min(l4[2], l4[3])), std::max(std::max(h4[0], h4[1]), std::max(h4[2], h4[3]))};
}

template <bool Positions>
struct F64Run {
    double* x;
    std::int64_t* p;
};

template <bool Positions>
void insertion_sort_f64(F64Run<Positions> r, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i) {
        const double v = r.x[i];
        if (!(r.x[i - 1] > v)) continue;
        std::size_t j = i;
        if constexpr (Positions) {
            const std::int64_t pv = r.p[i];
            do {
                r.x[j] = r.x[j - 1];
                r.p[j] = r.p[j - 1];
                --j;
            } while (j > 0 && r.x[j - 1] > v);
            r.p[j] = pv;
        } else {
            do {
                r.x[j] = r.x[j - 1];
                --j;
            } while (j > 0 && r.x[j - 1] > v);
        }
        r.x[j] = v;
    }
}

template <bool Positions>
void copy_f64_run(F64Run<Positions> from, F64Run<Positions> to, std::size_t n) {
    std::memcpy(to.x, from.x, n * 8);
    if constexpr (Positions) std::memcpy(to.p, from.p, n * 8);
}

// Sorts n finite values of `src` into `dst` (into `src` itself when `in_src`, `dst` then being
// the scratch); the other buffer's contents are lost.
template <bool Positions>
void distribution_sort_f64(F64Run<Positions> src, F64Run<Positions> dst, std::size_t n, std::uint32_t* counts, int depth, bool in_src,
                           const F64Range* known = nullptr) {
    const F64Run<Positions> out = in_src ? src : dst;
    if (n <= kInsertionMax) {
        if (!in_src) copy_f64_run(src, dst, n);
        insertion_sort_f64(out, n);
        return;
    }
    const double* x = src.x;
    const F64Range r = known ? *known : run_range(x, n);
    const double lo = r.lo, hi = r.hi;
    const double range = hi - lo;
    if (!(range > 0)) {
        // All equal: already in order.
        if (!in_src) copy_f64_run(src, dst, n);
        return;
    }
    const std::size_t nb = buckets_for(n, depth);
    const double scale = double(nb) / range;
    if (!std::isfinite(range) || !std::isfinite(scale) || depth >= kMaxDepth) {
        // A range too wide or too narrow for the arithmetic, or buckets that do not split.
        if (!in_src) copy_f64_run(src, dst, n);
        if constexpr (Positions) {
            std::vector<std::pair<double, std::int64_t>> items(n);
            for (std::size_t i = 0; i < n; ++i) items[i] = {out.x[i], out.p[i]};
            std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (std::size_t i = 0; i < n; ++i) {
                out.x[i] = items[i].first;
                out.p[i] = items[i].second;
            }
        } else {
            std::stable_sort(out.x, out.x + n);
        }
        return;
    }
    const double top = double(nb - 1);
    auto bucket = [lo, scale, top](double v) {
        // In [0, nb): converted as a 32-bit integer, the one-instruction conversion.
        return std::size_t(std::int32_t(std::min((v - lo) * scale, top)));
    };
    // This level's bucket starts and fill positions; the deeper levels' follow them.
    std::uint32_t* start = counts;
    std::uint32_t* fill = start + nb + 1;
    std::fill_n(start, nb + 1, 0u);
    for (std::size_t i = 0; i < n; ++i) ++start[bucket(x[i]) + 1];
    for (std::size_t b = 0; b < nb; ++b) {
        fill[b] = start[b];
        start[b + 1] += start[b];
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t at = fill[bucket(x[i])]++;
        dst.x[at] = x[i];
        if constexpr (Positions) dst.p[at] = src.p[i];
    }
    // Buckets too large for insertion are sorted on their own, back into `out`; the small ones
    // are copied there, and one insertion pass over `out` finishes them.
    // Neighbouring small buckets are copied together: `copied` is where the copy has reached.
    bool small = false;
    std::size_t copied = 0;
    auto copy_to = [&](std::size_t end) {
        if (in_src && end > copied)
            copy_f64_run(F64Run<Positions>{dst.x + copied, Positions ? dst.p + copied : nullptr},
                         F64Run<Positions>{src.x + copied, Positions ? src.p + copied : nullptr}, end - copied);
        copied = end;
    };
    for (std::size_t b = 0; b < nb; ++b) {
        const std::size_t s0 = start[b], m = start[b + 1] - s0;
        if (m > kInsertionMax) {
            copy_to(s0);
            const F64Run<Positions> bs{src.x + s0, Positions ? src.p + s0 : nullptr}, bd{dst.x + s0, Positions ? dst.p + s0 : nullptr};
            // The bucket is in dst: sorted into src when the result goes there, else in place.
            distribution_sort_f64<Positions>(bd, bs, m, counts + 2 * (nb + 1), depth + 1, !in_src);
            copied = s0 + m;
        } else {
            small |= m > 1;
        }
    }
    copy_to(n);
    if (small) insertion_sort_f64(out, n);
}

// Sorts n numbers (no NaN) in place. The infinities are set aside first (stably: -inf to the
// front, +inf to the back), so that the finite values have a finite range to be bucketed by.
void bucket_sort_f64(double* x, std::int64_t* pos, std::size_t n) {
    // The plain range first: only a run that holds infinities needs the finite one.
    const F64Range all = run_range(x, n);
    const F64Scan scan = std::isinf(all.lo) || std::isinf(all.hi) ? f64_range(x, n) : F64Scan{all, 0};
    const std::size_t infinities = scan.infinities;
    std::size_t lo = 0, hi = n;
    if (infinities) {
        std::vector<double> finite;
        std::vector<std::int64_t> pos_lo, pos_finite, pos_hi;
        finite.reserve(n - infinities);
        if (pos) pos_finite.reserve(n - infinities);
        for (std::size_t i = 0; i < n; ++i) {
            if (std::isfinite(x[i])) {
                finite.push_back(x[i]);
                if (pos) pos_finite.push_back(pos[i]);
            } else if (x[i] < 0) {
                ++lo;
                if (pos) pos_lo.push_back(pos[i]);
            } else if (pos) {
                pos_hi.push_back(pos[i]);
            }
        }
        hi = lo + finite.size();
        std::fill(x, x + lo, -INFINITY);
        std::copy(finite.begin(), finite.end(), x + lo);
        std::fill(x + hi, x + n, INFINITY);
        if (pos) {
            std::copy(pos_lo.begin(), pos_lo.end(), pos);
            std::copy(pos_finite.begin(), pos_finite.end(), pos + lo);
            std::copy(pos_hi.begin(), pos_hi.end(), pos + hi);
        }
    }
    const std::size_t m = hi - lo;
    if (m < 2) return;
    // The scatter buffers come from the pool of large buffers, whose pages are already mapped.
    std::string xs = overwrite_buffer(m * sizeof(double));
    auto* const xd = reinterpret_cast<double*>(xs.data());
    auto counts = std::make_unique_for_overwrite<std::uint32_t[]>(2 * (buckets_for(m, 0) + 1) + std::size_t(kMaxDepth) * kLevelCounts);
    if (pos) {
        std::string ps = overwrite_buffer(m * sizeof(std::int64_t));
        distribution_sort_f64<true>({x + lo, pos + lo}, {xd, reinterpret_cast<std::int64_t*>(ps.data())}, m, counts.get(), 0,
                                    true, &scan.range);
        give_pooled_buffer(ps);
    } else {
        distribution_sort_f64<false>({x + lo, nullptr}, {xd, nullptr}, m, counts.get(), 0, true, &scan.range);
    }
    give_pooled_buffer(xs);
}

// Moves the NaNs of x[0..n) after the numbers, keeping the order of each (NaN payloads and
// signed zeros stay where a stable sort puts them); returns the end of the numbers.
template <class T>
T* numbers_then_nans(T* x, std::size_t n) {
    std::size_t w = 0;
    while (w < n && !std::isnan(x[w])) ++w;
    if (w == n) return x + n;
    std::vector<T> nans;
    for (std::size_t i = w; i < n; ++i) {
        if (std::isnan(x[i])) nans.push_back(x[i]);
        else x[w++] = x[i];
    }
    std::copy(nans.begin(), nans.end(), x + w);
    return x + w;
}

// Sorts one run of n values of type T in place (NaN last). Equal integers cannot be told
// apart, so integers are sorted by whichever order is fastest, stable or not; equal floats can
// (-0.0 and 0.0, NaN payloads), so a stable sort of floats keeps them in input order.
template <class T>
void sort_values(T* x, std::size_t n, bool stable) {
    if constexpr (std::is_same_v<T, double>) {
        if (n >= kRadixMin) {
            T* end = numbers_then_nans(x, n);
            if (end - x > 1) bucket_sort_f64(x, nullptr, std::size_t(end - x));
            return;
        }
    }
    if constexpr (std::is_same_v<T, std::int64_t>) {
        if (n >= kRadixMin) {
            // Sorted as their order keys in place (the unsigned view of the same storage).
            auto* keys = reinterpret_cast<std::uint64_t*>(x);
            for (std::size_t i = 0; i < n; ++i) keys[i] = order_key(x[i]);
            radix_sort_keys(keys, nullptr, n);
            for (std::size_t i = 0; i < n; ++i) x[i] = std::int64_t(keys[i] ^ (1ULL << 63));
            return;
        }
    }
    if constexpr (std::is_floating_point_v<T>) {
        T* end = numbers_then_nans(x, n);
        if (stable) std::stable_sort(x, end);
        else std::sort(x, end);
    } else {
        std::sort(x, x + n);
    }
}

template <class T>
void sort_run_typed(u8* p, std::size_t n, bool stable) {
    if (reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0) {
        sort_values(reinterpret_cast<T*>(p), n, stable);
        return;
    }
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
    std::vector<T> copy;
    const T* v = aligned_elements(p, n, copy);
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>) {
        if (n >= kRadixMin) {
            // Stable radix order of the numbers (-0.0 keyed as +0.0, so the two stay equal),
            // then the NaN positions in their order.
            if constexpr (std::is_same_v<T, double>) {
                std::vector<double> vals;
                std::vector<std::int64_t> pos, nans;
                vals.reserve(n);
                pos.reserve(n);
                for (std::size_t i = 0; i < n; ++i) {
                    if (std::isnan(v[i])) nans.push_back(std::int64_t(i));
                    else {
                        vals.push_back(v[i]);
                        pos.push_back(std::int64_t(i));
                    }
                }
                if (vals.size() > 1) bucket_sort_f64(vals.data(), pos.data(), vals.size());
                pos.insert(pos.end(), nans.begin(), nans.end());
                idx = std::move(pos);
                return;
            }
            std::vector<std::uint64_t> keys;
            std::vector<std::int64_t> pos, nans;
            keys.reserve(n);
            pos.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                if constexpr (std::is_same_v<T, double>) {
                    if (std::isnan(v[i])) {
                        nans.push_back(std::int64_t(i));
                        continue;
                    }
                    keys.push_back(order_key(v[i] == 0.0 ? 0.0 : v[i]));
                } else {
                    keys.push_back(order_key(v[i]));
                }
                pos.push_back(std::int64_t(i));
            }
            radix_sort_keys(keys.data(), pos.data(), keys.size());
            pos.insert(pos.end(), nans.begin(), nans.end());
            idx = std::move(pos);
            return;
        }
    }
    idx.resize(n);
    std::iota(idx.begin(), idx.end(), 0);
    if constexpr (std::is_floating_point_v<T>) {
        std::stable_sort(idx.begin(), idx.end(), [&](std::int64_t a, std::int64_t b) { return float_less(v[a], v[b]); });
    } else {
        std::stable_sort(idx.begin(), idx.end(), [&](std::int64_t a, std::int64_t b) { return v[a] < v[b]; });
    }
}

void argsort_run(const ElementLess& less, const u8* p, std::size_t n, std::vector<std::int64_t>& idx) {
    switch (less.code) {
        case DTypeCode::Int64: argsort_typed<std::int64_t>(p, n, idx); return;
        case DTypeCode::Float64: argsort_typed<double>(p, n, idx); return;
        case DTypeCode::Int32: argsort_typed<std::int32_t>(p, n, idx); return;
        case DTypeCode::Float32: argsort_typed<float>(p, n, idx); return;
        default: break;
    }
    idx.resize(n);
    std::iota(idx.begin(), idx.end(), 0);
    const std::uint64_t w = less.width;
    std::stable_sort(idx.begin(), idx.end(),
                     [&](std::int64_t a, std::int64_t b) { return less(p + std::uint64_t(a) * w, p + std::uint64_t(b) * w); });
}

PyError kind_type_error(NativeRuntime& rt, std::string_view prefix, Value v) {
    return PyError::type_error(fmt::format("{} kind must be str, not {}", prefix, rt.type_name(v)));
}

PyStatus reject_order(const BoundArgs& args) {
    if (args.get_optional("order")) return fail(PyError::value_error("Cannot specify order when the array has no fields."));
    return {};
}

// The descending flag from kind, stable and descending.
PyResult<bool> sort_kind_argument(NativeRuntime& rt, const BoundArgs& args) {
    auto kind = args.get_optional("kind");
    auto stable = args.get_optional("stable");
    auto descending = args.get_optional("descending");
    if (!kind) {
        if (descending) return rt.is_true(*descending);
        return false;
    }
    if (stable || descending)
        return fail(PyError::value_error("`kind` and keyword parameters can't be provided at the same time. Use only one of them."));
    TRY_ASSIGN(cat, rt.value_category(*kind));
    if (cat != py::ValueCategory::Str) return fail(kind_type_error(rt, "sort", *kind));
    TRY_ASSIGN(t, rt.to_string(*kind));
    const std::string text = t.value_or("");
    const char c = text.empty() ? '\0' : char(std::tolower(static_cast<unsigned char>(text[0])));
    if (c != 'h' && c != 'm' && c != 'q' && c != 's')
        return fail(PyError::value_error(fmt::format("sort kind must be one of 'quick', 'heap', or 'stable' (got '{}')", text)));
    return false;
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

bool holds_nan(DTypeCode c, const u8* p) {
    switch (c) {
        case DTypeCode::Float16: return std::isnan(f16_bits_to_f32(element_read<std::uint16_t>(p)));
        case DTypeCode::Float32: return std::isnan(element_read<float>(p));
        case DTypeCode::Float64: return std::isnan(element_read<double>(p));
        case DTypeCode::Complex64: {
            C64 v = element_read<C64>(p);
            return std::isnan(v.re) || std::isnan(v.im);
        }
        case DTypeCode::Complex128: {
            C128 v = element_read<C128>(p);
            return std::isnan(v.re) || std::isnan(v.im);
        }
        default: return false;
    }
}

// Reverses an ascending lane of n elements of width w, leaving its trailing run of NaN-holding
// elements in place; `keys` are the elements in lane order (for positions, the values they name).
template <class Item>
void reverse_for_descending(Item* items, std::size_t n, DTypeCode code, const std::function<const u8*(std::size_t)>& element) {
    std::size_t end = n;
    while (end > 0 && holds_nan(code, element(end - 1))) --end;
    std::reverse(items, items + end);
}

// Sorts (values) or orders (positions) every run along the axis, ascending and stable, or
// descending (the ascending order reversed before the trailing NaN run).
PyResult<Value> sort_core(NativeRuntime& rt, const SortInput& in, bool descending, bool positions) {
    const bool stable = true;
    const NdArrayRef& a = in.array;
    if (a.dtype.is_object()) {
        const auto order = axis_last_order(a.ndim(), in.axis);
        const std::uint64_t n = shape_element_count(a.view.shape), L = a.view.shape[in.axis], M = L ? n / L : 0;
        TRY_DO(rt.charge_work(n * (1 + std::uint64_t(std::log2(double(L + 1)))) + 1));
        TRY_ASSIGN(values, read_permuted_values(rt, a, order));
        std::vector<Value> sorted;
        std::string res(positions ? n * 8 : 0, '\0');
        for (std::uint64_t m = 0; m < M; ++m) {
            std::vector<Value> lane(values.begin() + std::ptrdiff_t(m * L), values.begin() + std::ptrdiff_t((m + 1) * L));
            std::vector<std::int64_t> idx(L);
            std::iota(idx.begin(), idx.end(), 0);
            TRY_DO(object_merge_sort(rt, lane, idx));
            if (descending) std::reverse(idx.begin(), idx.end());
            if (positions) std::memcpy(res.data() + m * L * 8, idx.data(), L * 8);
            else
                for (std::int64_t i : idx) sorted.push_back(lane[std::size_t(i)]);
        }
        ArrayStorage st;
        if (positions) st.data = std::move(res);
        else st.data = std::move(sorted);
        const DType d = positions ? DType::of(DTypeCode::Int64) : a.dtype;
        TRY_ASSIGN(r, ndarray_new_with_axis_order(rt, std::move(st), d, a.view.shape, order));
        return r.value;
    }
    TRY_ASSIGN(less, element_less_for(a.dtype, positions ? "argsort" : "sort"));
    const auto order = axis_last_order(a.ndim(), in.axis);
    const std::uint64_t n = shape_element_count(a.view.shape), L = a.view.shape[in.axis], M = L ? n / L : 0;
    TRY_DO(rt.charge_work(n * (1 + std::uint64_t(std::log2(double(L + 1)))) + 1));
    TRY_ASSIGN(data, read_permuted_bytes(rt, a, order));
    // What one run's sort holds besides the copy and the result, from the length where it
    // matters: values and positions being ordered and their scatter or merge buffers.
    if (L >= kRadixMin) TRY_DO(rt.charge_memory(L * (positions ? 32 : 16)));
    const std::uint64_t w = a.dtype.itemsize();
    if (!positions) {
        for (std::uint64_t m = 0; m < M; ++m) {
            u8* p = reinterpret_cast<u8*>(data.data()) + m * L * w;
            if (!sort_run_fast(a.dtype.code, p, L, stable)) {
                std::vector<std::int64_t> idx;
                argsort_run(less, p, L, idx);
                std::string tmp(L * w, '\0');
                for (std::uint64_t j = 0; j < L; ++j) std::memcpy(tmp.data() + j * w, p + std::uint64_t(idx[j]) * w, w);
                std::memcpy(p, tmp.data(), L * w);
            }
            if (descending) {
                std::vector<std::uint64_t> pos(L);
                std::iota(pos.begin(), pos.end(), 0);
                reverse_for_descending(pos.data(), L, a.dtype.code, [&](std::size_t j) { return p + j * w; });
                std::string tmp(L * w, '\0');
                for (std::uint64_t j = 0; j < L; ++j) std::memcpy(tmp.data() + j * w, p + pos[j] * w, w);
                std::memcpy(p, tmp.data(), L * w);
            }
        }
        TRY_DO(reserve_array_memory(rt, a.dtype, n));
        ArrayStorage st;
        st.data = std::move(data);
        TRY_ASSIGN(r, ndarray_new_with_axis_order(rt, std::move(st), a.dtype, a.view.shape, order));
        return r.value;
    }
    TRY_DO(reserve_array_memory(rt, DType::of(DTypeCode::Int64), n));
    std::string res(n * 8, '\0');
    std::vector<std::int64_t> idx;
    for (std::uint64_t m = 0; m < M; ++m) {
        const u8* p = reinterpret_cast<const u8*>(data.data()) + m * L * w;
        argsort_run(less, p, L, idx);
        if (descending)
            reverse_for_descending(idx.data(), L, a.dtype.code, [&](std::size_t j) { return p + std::uint64_t(idx[j]) * w; });
        std::memcpy(res.data() + m * L * 8, idx.data(), L * 8);
    }
    ArrayStorage st;
    st.data = std::move(res);
    TRY_ASSIGN(r, ndarray_new_with_axis_order(rt, std::move(st), DType::of(DTypeCode::Int64), a.view.shape, order));
    return r.value;
}

constexpr std::string_view kSortParams[] = {"a", "axis", "kind", "order"};
constexpr std::string_view kSortKw[] = {"stable", "descending"};
constexpr ArgSpec kSortSpec{"sort", kSortParams, kSortKw, 1};
constexpr ArgSpec kArgsortSpec{"argsort", kSortParams, kSortKw, 1};

PyResult<Value> sort_entry(NativeRuntime& rt, const NativeCall& call, const ArgSpec& spec, bool positions) {
    TRY_ASSIGN(args, bind_args(spec, call));
    TRY_DO(reject_order(args));
    TRY_ASSIGN(descending, sort_kind_argument(rt, args));
    TRY_ASSIGN(in, sort_input(rt, args.required("a"), args.get("axis"), true));
    return sort_core(rt, in, descending, positions);
}

PyResult<Value> np_sort(NativeRuntime& rt, NativeCall call) { return sort_entry(rt, call, kSortSpec, false); }
PyResult<Value> np_argsort(NativeRuntime& rt, NativeCall call) { return sort_entry(rt, call, kArgsortSpec, true); }

// ---- partition ----

constexpr std::string_view kPartitionParams[] = {"a", "kth", "axis", "kind", "order"};
constexpr ArgSpec kPartitionSpec{"partition", kPartitionParams, {}, 2};
constexpr ArgSpec kArgpartitionSpec{"argpartition", kPartitionParams, {}, 2};

PyResult<Value> partition_entry(NativeRuntime& rt, const NativeCall& call, const ArgSpec& spec, bool positions) {
    TRY_ASSIGN(args, bind_args(spec, call));
    TRY_DO(reject_order(args));
    if (auto k = args.get("kind")) {
        TRY_ASSIGN(cat, rt.value_category(*k));
        if (cat != py::ValueCategory::Str) return fail(kind_type_error(rt, "select", *k));
        TRY_ASSIGN(t, rt.to_string(*k));
        if (t.value_or("") != "introselect")
            return fail(PyError::value_error(fmt::format("select kind must be 'introselect' (got '{}')", t.value_or(""))));
    }
    TRY_ASSIGN(in, sort_input(rt, args.required("a"), args.get("axis"), true));
    const std::uint64_t L = in.array.view.shape[in.axis];
    // kth: one integer or a sequence of them (Python ints, bool or integer numpy values).
    Value kv = args.required("kth");
    std::vector<Value> items;
    TRY_ASSIGN(kcat, rt.value_category(kv));
    if (kcat == py::ValueCategory::List || kcat == py::ValueCategory::Tuple) {
        TRY_ASSIGN(v, kcat == py::ValueCategory::List ? rt.list_to_vec(kv) : rt.tuple_to_vec(kv));
        items = std::move(v);
    } else if (kcat == py::ValueCategory::NdArray) {
        TRY_ASSIGN(ka, ndarray_from_value(rt, kv));
        if (ka.ndim() == 0 || !(ka.dtype.is_integer() || ka.dtype.code == DTypeCode::Bool))
            return fail(PyError::type_error("Partition index must be integer"));
        if (ka.ndim() > 1) return fail(PyError::value_error("kth array must have dimension <= 1"));
        TRY_ASSIGN(vals, ndarray_to_vec_i64(rt, ka));
        for (std::int64_t k : vals) items.push_back(Value::from_int(k));
    } else {
        items.push_back(kv);
    }
    for (Value item : items) {
        std::int64_t k = 0;
        TRY_ASSIGN(icat, rt.value_category(item));
        if (icat == py::ValueCategory::Int) {
            auto i = rt.to_i64(item);
            if (!i) return fail(PyError::type_error("Partition index must be integer"));
            k = *i;
        } else if (auto ns = numpy_scalar_to_numeric(rt, item);
                   ns && (ns->first.is_integer() || ns->first.code == DTypeCode::Bool)) {
            k = ns->second.to_i64();
        } else {
            return fail(PyError::type_error("Partition index must be integer"));
        }
        const std::int64_t kk = k < 0 ? k + std::int64_t(L) : k;
        if (kk < 0 || kk >= std::int64_t(L)) return fail(PyError::value_error(fmt::format("kth(={}) out of bounds ({})", kk, L)));
    }
    // A full stable sort is a valid partition for every kth.
    return sort_core(rt, in, false, positions);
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
        if (a.ndim() == 0) {
            keys.push_back(a);
        } else {
            if (a.ndim() == 1 && a.view.shape[0] > 0) return fail(PyError::type_error("expected numpy.ndarray"));
            for (std::uint64_t i = 0; i < a.view.shape[0]; ++i) {
                Shape s(a.view.shape.begin() + 1, a.view.shape.end());
                Strides st(a.view.strides.begin() + 1, a.view.strides.end());
                TRY_ASSIGN(v, ndarray_new_view(rt, a, a.dtype, s, st,
                                               std::uint64_t(std::int64_t(a.view.offset) + std::int64_t(i) * a.view.strides[0])));
                keys.push_back(v);
            }
        }
    }
    if (keys.empty()) return fail(PyError::type_error("need sequence of keys with len > 0 in lexsort"));
    const Shape shape = keys[0].view.shape;
    for (auto& k : keys)
        if (k.view.shape != shape) return fail(PyError::value_error("all keys need to be the same shape"));
    std::int64_t raw = -1;
    if (auto ax = args.get("axis")) {
        TRY_ASSIGN(i, value_to_index(rt, *ax));
        raw = i;
    }
    TRY_ASSIGN(axis, normalize_axis(raw, shape.size()));
    const auto order = axis_last_order(shape.size(), axis);
    TRY_ASSIGN(total, shape_checked_size(shape));
    const std::uint64_t L = shape[axis], M = L ? total / L : 0;
    TRY_DO(rt.charge_work(total * keys.size() * (1 + std::uint64_t(std::log2(double(L + 1)))) + 1));
    // Every key read once into a column, lane after lane.
    struct Column {
        bool object = false;
        std::string bytes;
        std::vector<Value> values;
        ElementLess less{};
    };
    std::vector<Column> cols;
    for (auto& k : keys) {
        Column c;
        if (k.dtype.is_object()) {
            c.object = true;
            TRY_ASSIGN(v, read_permuted_values(rt, k, order));
            c.values = std::move(v);
        } else {
            c.less = ElementLess{k.dtype.code, k.dtype.itemsize()};
            TRY_ASSIGN(d, read_permuted_bytes(rt, k, order));
            c.bytes = std::move(d);
        }
        cols.push_back(std::move(c));
    }
    TRY_DO(reserve_array_memory(rt, DType::of(DTypeCode::Int64), total));
    std::string res(total * 8, '\0');
    // -1: the key at global position x sorts before y's; 1 after; 0 equal in every column.
    auto compare = [&](std::uint64_t x, std::uint64_t y) -> PyResult<int> {
        for (std::size_t k = cols.size(); k-- > 0;) {
            const Column& c = cols[k];
            if (c.object) {
                const Value xy[] = {c.values[x], c.values[y]};
                TRY_ASSIGN(lt, rt.apply_operator(2, 2, xy));
                TRY_ASSIGN(t1, rt.is_true(lt));
                if (t1) return -1;
                const Value yx[] = {c.values[y], c.values[x]};
                TRY_ASSIGN(gt, rt.apply_operator(2, 2, yx));
                TRY_ASSIGN(t2, rt.is_true(gt));
                if (t2) return 1;
                continue;
            }
            const std::uint64_t w = c.less.width;
            const u8* px = reinterpret_cast<const u8*>(c.bytes.data()) + x * w;
            const u8* py = reinterpret_cast<const u8*>(c.bytes.data()) + y * w;
            if (c.less(px, py)) return -1;
            if (c.less(py, px)) return 1;
        }
        return 0;
    };
    std::vector<std::int64_t> idx(L), tmp(L);
    for (std::uint64_t m = 0; m < M; ++m) {
        std::iota(idx.begin(), idx.end(), 0);
        const std::uint64_t base = m * L;
        // Stable bottom-up merge sort (comparisons may fail).
        for (std::size_t width = 1; width < L; width *= 2) {
            for (std::size_t lo = 0; lo < L; lo += 2 * width) {
                const std::size_t mid = std::min<std::size_t>(lo + width, L), hi = std::min<std::size_t>(lo + 2 * width, L);
                std::size_t i = lo, j = mid, o = lo;
                while (i < mid && j < hi) {
                    TRY_ASSIGN(c, compare(base + std::uint64_t(idx[j]), base + std::uint64_t(idx[i])));
                    tmp[o++] = c < 0 ? idx[j++] : idx[i++];
                }
                while (i < mid) tmp[o++] = idx[i++];
                while (j < hi) tmp[o++] = idx[j++];
            }
            idx.swap(tmp);
        }
        std::memcpy(res.data() + m * L * 8, idx.data(), L * 8);
    }
    ArrayStorage st;
    st.data = std::move(res);
    TRY_ASSIGN(r, ndarray_new_with_axis_order(rt, std::move(st), DType::of(DTypeCode::Int64), shape, order));
    return r.value;
}

// ---- searchsorted ----

// The bit length of n (0 for 0): the depth of a binary search over n + 1 positions, plus one.
std::uint64_t bit_length(std::uint64_t n) { return n ? std::uint64_t(std::bit_width(n)) : 0; }

// The plain binary search over positions 0..N: lo = 0, hi = N, mid = lo + (hi - lo) / 2, going
// right of mid when `right_of(a(mid))`. Its result is the same whatever `a` holds.
template <class GetA, class Test>
std::uint64_t bisect(GetA a, std::uint64_t N, Test right_of) {
    std::uint64_t lo = 0, hi = N;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        const bool r = right_of(a(mid));
        lo = r ? mid + 1 : lo;
        hi = r ? hi : mid;
    }
    return lo;
}

// The steps of a halving search over N > 0 ordered elements: a window of N, then repeatedly
// moved on by half its length (rounded down) or not, and shortened by that half, down to one.
std::vector<std::uint64_t> halving_steps(std::uint64_t N) {
    std::vector<std::uint64_t> steps;
    for (std::uint64_t n = N; n > 1; n -= n / 2) steps.push_back(n / 2);
    return steps;
}

// The number of leading elements that `right_of` holds for, when it holds for a prefix of `a`
// only (a in order, N > 0): what bisect finds, without branches.
template <class GetA, class Test>
std::uint64_t bisect_ordered(GetA a, std::span<const std::uint64_t> steps, Test right_of) {
    std::uint64_t base = 0;
    for (const std::uint64_t half : steps) base = right_of(a(base + half)) ? base + half : base;
    return base + (right_of(a(base)) ? 1 : 0);
}

// The same from position p on, every position below p being known to hold, by doubling steps.
template <class GetA, class Test>
std::uint64_t gallop_ordered(GetA a, std::uint64_t N, std::uint64_t p, Test right_of) {
    std::uint64_t lo = p, hi = p, step = 1;
    while (hi < N && right_of(a(hi))) {
        lo = hi + 1;
        hi = lo + step;
        step *= 2;
    }
    hi = std::min(hi, N);
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (right_of(a(mid))) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// The insertion positions of M keys among the N elements of `a` (a(i) applying any sorter),
// each exactly as the plain binary search (bisect) finds it. `with_test(x, search)` runs
// `search` with the test of key x (going right of y when y < x on the left side, when not
// x < y on the right side) and returns its result. When `a` is in order each test holds for a
// prefix of it, so any search for the end of that prefix finds what bisect finds: then keys in
// order are found by one walk along `a`, each from the last one's position, and others by a
// branch-free halving. `a` is checked for order only when binary searches cost clearly more.
template <class GetA, class GetKey, class Less, class WithTest>
void search_positions(GetA a, std::uint64_t N, GetKey key, std::uint64_t M, Less less, WithTest with_test, std::int64_t* out) {
    auto ordered = [&](auto get, std::uint64_t n) {
        for (std::uint64_t i = 1; i < n; ++i)
            if (less(get(i), get(i - 1))) return false;
        return true;
    };
    if (!(N > 1 && 2 * N < M * bit_length(N) && ordered(a, N))) {
        for (std::uint64_t j = 0; j < M; ++j) out[j] = std::int64_t(with_test(key(j), [&](auto t) { return bisect(a, N, t); }));
        return;
    }
    if (ordered(key, M)) {
        std::uint64_t p = 0;
        for (std::uint64_t j = 0; j < M; ++j) {
            p = with_test(key(j), [&](auto t) { return gallop_ordered(a, N, p, t); });
            out[j] = std::int64_t(p);
        }
        return;
    }
    const std::vector<std::uint64_t> steps = halving_steps(N);
    for (std::uint64_t j = 0; j < M; ++j) out[j] = std::int64_t(with_test(key(j), [&](auto t) { return bisect_ordered(a, steps, t); }));
}

// NaN-last order without branches: a < b, or b is NaN and a is not.
template <class T>
bool float_less_flat(T a, T b) {
    return (a < b) | ((b != b) & (a == a));
}

template <class T, class Less>
void search_typed(const u8* A, const std::int64_t* sorter, std::uint64_t N, const u8* V, std::uint64_t M, bool right,
                  Less less, std::int64_t* out) {
    std::vector<T> acopy, vcopy;
    const T* a = aligned_elements(A, N, acopy);
    const T* v = aligned_elements(V, M, vcopy);
    auto key = [v](std::uint64_t j) { return v[j]; };
    auto sides = [&](auto get) {
        auto run = [&]<bool Right>() {
            auto with_test = [&](T x, auto search) {
                if constexpr (std::is_floating_point_v<T>) {
                    // The NaN-last order reduced to one comparison for this key: a NaN key goes
                    // right of every number (left side) or of everything (right side).
                    if (x != x) return Right ? N : search([](T y) { return y == y; });
                    return Right ? search([x](T y) { return y <= x; }) : search([x](T y) { return y < x; });
                } else {
                    return Right ? search([&](const T& y) { return !less(x, y); }) : search([&](const T& y) { return less(y, x); });
                }
            };
            search_positions(get, N, key, M, less, with_test, out);
        };
        if (right) run.template operator()<true>();
        else run.template operator()<false>();
    };
    if (sorter) sides([a, sorter](std::uint64_t i) { return a[sorter[i]]; });
    else sides([a](std::uint64_t i) { return a[i]; });
}

// searchsorted over packed elements of the numeric or str dtype d; the comparison is chosen
// once for the call.
void search_sorted(DType d, const u8* A, const std::int64_t* sorter, std::uint64_t N, const u8* V, std::uint64_t M, bool right,
                   std::int64_t* out) {
    auto plain = [](auto x, auto y) { return x < y; };
    auto floats = [](auto x, auto y) { return float_less_flat(x, y); };
    auto complexes = [](const auto& x, const auto& y) { return complex_less(x, y); };
    switch (d.code) {
        case DTypeCode::Bool:
        case DTypeCode::UInt8: return search_typed<std::uint8_t>(A, sorter, N, V, M, right, plain, out);
        case DTypeCode::Int8: return search_typed<std::int8_t>(A, sorter, N, V, M, right, plain, out);
        case DTypeCode::Int16: return search_typed<std::int16_t>(A, sorter, N, V, M, right, plain, out);
        case DTypeCode::Int32: return search_typed<std::int32_t>(A, sorter, N, V, M, right, plain, out);
        case DTypeCode::Int64: return search_typed<std::int64_t>(A, sorter, N, V, M, right, plain, out);
        case DTypeCode::UInt16: return search_typed<std::uint16_t>(A, sorter, N, V, M, right, plain, out);
        case DTypeCode::UInt32: return search_typed<std::uint32_t>(A, sorter, N, V, M, right, plain, out);
        case DTypeCode::UInt64: return search_typed<std::uint64_t>(A, sorter, N, V, M, right, plain, out);
        case DTypeCode::Float32: return search_typed<float>(A, sorter, N, V, M, right, floats, out);
        case DTypeCode::Float64: return search_typed<double>(A, sorter, N, V, M, right, floats, out);
        case DTypeCode::Complex64: return search_typed<C64>(A, sorter, N, V, M, right, complexes, out);
        case DTypeCode::Complex128: return search_typed<C128>(A, sorter, N, V, M, right, complexes, out);
        default: break;
    }
    // float16 (compared through float32) and str: through the element order on the bytes.
    const ElementLess less{d.code, d.itemsize()};
    const std::uint64_t w = d.itemsize();
    auto key = [V, w](std::uint64_t j) { return V + j * w; };
    auto run = [&](auto get) {
        auto with_test = [&](const u8* x, auto search) {
            return right ? search([&](const u8* y) { return !less(x, y); }) : search([&](const u8* y) { return less(y, x); });
        };
        search_positions(get, N, key, M, less, with_test, out);
    };
    if (sorter) run([A, sorter, w](std::uint64_t i) { return A + std::uint64_t(sorter[i]) * w; });
    else run([A, w](std::uint64_t i) { return A + i * w; });
}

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
    // Object arrays are refused here, before any conversion.
    if (auto less = element_less_for(d, "searchsorted"); !less) return fail(std::move(less.error()));
    TRY_ASSIGN(ac, ndarray_cast(rt, a, d));
    TRY_ASSIGN(vc, ndarray_cast(rt, v, d));
    TRY_ASSIGN(ga, ndarray_gather_elements(rt, ac));
    TRY_ASSIGN(gv, ndarray_gather_elements(rt, vc));
    const std::uint64_t nv = shape_element_count(v.view.shape);
    TRY_DO(rt.charge_work(nv * (1 + std::uint64_t(std::log2(double(N + 1)))) + 1));
    TRY_DO(reserve_array_memory(rt, DType::of(DTypeCode::Int64), nv));
    const u8* A = reinterpret_cast<const u8*>(std::get<0>(ga.data).data());
    const u8* V = reinterpret_cast<const u8*>(std::get<0>(gv.data).data());
    std::string res(nv * 8, '\0');
    search_sorted(d, A, has_sorter ? sorter.data() : nullptr, N, V, nv, right, reinterpret_cast<std::int64_t*>(res.data()));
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

void sort_f64_run(double* x, std::size_t n, bool stable) { sort_values(x, n, stable); }

void argsort_f64_run(const double* x, std::size_t n, std::int64_t* positions) {
    std::vector<std::int64_t> idx;
    argsort_run(ElementLess{DTypeCode::Float64, 8}, reinterpret_cast<const u8*>(x), n, idx);
    std::memcpy(positions, idx.data(), n * 8);
}

}  // namespace tw::numpy
