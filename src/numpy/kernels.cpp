#include "numpy/kernels.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/buffer_pool.h"
#include "base/huge_pages.h"
#include "base/panic.h"

namespace tw::numpy {

namespace {

using u8 = unsigned char;

PyError no_kernel() { return PyError::runtime_error("ufunc loop has no kernel for its dtype"); }

// ---- flag rules ----

inline void check_binary(double a, double b, double r, FpErrorFlags& f) {
    if (std::isnan(r)) {
        if (!std::isnan(a) && !std::isnan(b)) f.invalid = 1;
    } else if (std::isinf(r) && std::isfinite(a) && std::isfinite(b)) {
        f.overflow = 1;
    }
}

inline void check_unary(bool log_policy, double x, double r, FpErrorFlags& f) {
    if (std::isnan(r)) {
        if (!std::isnan(x)) f.invalid = 1;
    } else if (std::isinf(r) && std::isfinite(x)) {
        (log_policy ? f.divide : f.overflow) = 1;
    }
}

// ---- integer kernels ----

template <class T>
constexpr bool kSigned = std::is_signed_v<T>;

template <class T>
T int_add(T a, T b, FpErrorFlags& f) {
    T r;
    if (__builtin_add_overflow(a, b, &r)) f.overflow = 1;
    return r;
}
template <class T>
T int_sub(T a, T b, FpErrorFlags& f) {
    T r;
    if (__builtin_sub_overflow(a, b, &r)) f.overflow = 1;
    return r;
}
template <class T>
T int_mul(T a, T b, FpErrorFlags& f) {
    T r;
    if (__builtin_mul_overflow(a, b, &r)) f.overflow = 1;
    return r;
}
template <class T>
T int_floor_divide(T a, T b, FpErrorFlags& f) {
    if (b == 0) {
        f.divide = 1;
        return 0;
    }
    if constexpr (kSigned<T>) {
        if (a == std::numeric_limits<T>::min() && b == T(-1)) {
            f.overflow = 1;
            return a;
        }
        T q = T(a / b);
        if (T(a % b) != 0 && ((a < 0) != (b < 0))) q = T(q - 1);
        return q;
    } else {
        return T(a / b);
    }
}
template <class T>
T int_remainder(T a, T b, FpErrorFlags& f) {
    if (b == 0) {
        f.divide = 1;
        return 0;
    }
    if constexpr (kSigned<T>) {
        if (b == T(-1)) return 0;
        T r = T(a % b);
        if (r != 0 && ((r < 0) != (b < 0))) r = T(r + b);
        return r;
    } else {
        return T(a % b);
    }
}
template <class T>
T int_fmod(T a, T b, FpErrorFlags& f) {
    if (b == 0) {
        f.divide = 1;
        return 0;
    }
    if constexpr (kSigned<T>) {
        if (b == T(-1)) return 0;
        return T(a % b);  // C truncated remainder: the sign of the dividend
    } else {
        return T(a % b);
    }
}
template <class T>
T int_power(T base, T exp, FpErrorFlags& f) {
    using U = std::make_unsigned_t<T>;
    if constexpr (kSigned<T>) {
        if (exp <= 0) return 1;
    }
    U e = U(exp);
    T result = 1;
    while (e) {
        if (e & 1) result = int_mul<T>(result, base, f);
        e >>= 1;
        if (e) base = int_mul<T>(base, base, f);
    }
    return result;
}
template <class T>
T int_shift_left(T a, T b) {
    using U = std::make_unsigned_t<T>;
    constexpr unsigned w = sizeof(T) * 8;
    const U count = U(b);
    if (count >= w) return 0;
    return T(U(a) << count);
}
template <class T>
T int_shift_right(T a, T b) {
    using U = std::make_unsigned_t<T>;
    constexpr unsigned w = sizeof(T) * 8;
    const U count = U(b);
    if constexpr (kSigned<T>) {
        return T(a >> (count >= w ? w - 1 : count));
    } else {
        if (count >= w) return 0;
        return T(a >> count);
    }
}

// ---- float precisions: storage type, compute type and the frame ----

struct P64 {
    using St = double;
    using C = double;
    static C load(St x) { return x; }
    static St store(C x) { return x; }
    static double wide(St x) { return x; }
    static constexpr double kTiny = 2.2250738585072014e-308;
    static constexpr bool kHalf = false;
};
struct P32 {
    using St = float;
    using C = float;
    static C load(St x) { return x; }
    static St store(C x) { return x; }
    static double wide(St x) { return x; }
    static constexpr double kTiny = 1.1754943508222875e-38;
    static constexpr bool kHalf = false;
};
struct P16 {
    using St = std::uint16_t;
    using C = float;
    static C load(St x) { return f16_bits_to_f32(x); }
    static St store(C x) { return f16_from_f32(x); }
    static double wide(St x) { return f16_to_f64(x); }
    static constexpr double kTiny = 6.103515625e-05;
    static constexpr bool kHalf = true;
};

template <class P, class Op>
typename P::St frame(typename P::St a, typename P::St b, FpErrorFlags& f, bool underflow_rule, Op op) {
    using C = typename P::C;
    const C x = P::load(a), y = P::load(b);
    const C r = op(x, y);
    const typename P::St s = P::store(r);
    check_binary(double(x), double(y), P::wide(s), f);
    if constexpr (P::kHalf) {
        if (std::isfinite(r) && r != 0 && std::fabs(P::wide(s)) < P::kTiny) f.underflow = 1;
    } else {
        if (underflow_rule && std::isfinite(x) && std::isfinite(y) && x != 0 && y != 0 && std::fabs(double(r)) < P::kTiny)
            f.underflow = 1;
    }
    return s;
}

template <class P>
typename P::St f_add(typename P::St a, typename P::St b, FpErrorFlags& f) {
    return frame<P>(a, b, f, false, [](auto x, auto y) { return x + y; });
}
template <class P>
typename P::St f_sub(typename P::St a, typename P::St b, FpErrorFlags& f) {
    return frame<P>(a, b, f, false, [](auto x, auto y) { return x - y; });
}
template <class P>
typename P::St f_mul(typename P::St a, typename P::St b, FpErrorFlags& f) {
    return frame<P>(a, b, f, true, [](auto x, auto y) { return x * y; });
}
template <class P>
typename P::St f_div(typename P::St a, typename P::St b, FpErrorFlags& f) {
    const auto x = P::load(a), y = P::load(b);
    if (x != 0 && !std::isnan(x) && y == 0) {
        f.divide = 1;
        return P::store(x / y);
    }
    return frame<P>(a, b, f, true, [](auto p, auto q) { return p / q; });
}
template <class P>
typename P::St f_floor_div(typename P::St a, typename P::St b, FpErrorFlags& f) {
    using C = typename P::C;
    const C x = P::load(a), y = P::load(b);
    if (y == 0) {
        if (x == 0) f.invalid = 1;
        else if (!std::isnan(x)) f.divide = 1;
        return P::store(x / y);
    }
    return frame<P>(a, b, f, false, [](C p, C q) { return C(FloatKernels::floor_div_core(double(p), double(q))); });
}
template <class P>
typename P::St f_remainder(typename P::St a, typename P::St b, FpErrorFlags& f) {
    using C = typename P::C;
    const C x = P::load(a), y = P::load(b);
    if (y == 0) {
        if (!std::isnan(x)) f.invalid = 1;
        return P::store(std::numeric_limits<C>::quiet_NaN());
    }
    return frame<P>(a, b, f, false, [](C p, C q) { return C(FloatKernels::mod_core(double(p), double(q))); });
}
// The C library's fmod: exact, with the sign of the dividend.
template <class P>
typename P::St f_fmod(typename P::St a, typename P::St b, FpErrorFlags& f) {
    using C = typename P::C;
    const C y = P::load(b);
    return frame<P>(a, b, f, false, [y](C p, C q) {
        (void)y;
        return C(std::fmod(double(p), double(q)));
    });
}
template <class P>
typename P::St f_power(typename P::St a, typename P::St b, FpErrorFlags& f) {
    using C = typename P::C;
    return frame<P>(a, b, f, false, [](C p, C q) { return C(std::pow(p, q)); });
}
template <class P>
typename P::St f_maximum(typename P::St a, typename P::St b) {
    const auto x = P::load(a), y = P::load(b);
    if (std::isnan(x)) return a;
    if (std::isnan(y)) return b;
    return x > y ? a : b;
}
template <class P>
typename P::St f_minimum(typename P::St a, typename P::St b) {
    const auto x = P::load(a), y = P::load(b);
    if (std::isnan(x)) return a;
    if (std::isnan(y)) return b;
    return x < y ? a : b;
}
template <class P>
typename P::St f_fmax(typename P::St a, typename P::St b) {
    if (std::isnan(P::load(a))) return b;
    if (std::isnan(P::load(b))) return a;
    return f_maximum<P>(a, b);
}
template <class P>
typename P::St f_fmin(typename P::St a, typename P::St b) {
    if (std::isnan(P::load(a))) return b;
    if (std::isnan(P::load(b))) return a;
    return f_minimum<P>(a, b);
}

// ---- complex kernels ----

template <class T>
struct CPart;
template <>
struct CPart<C64> {
    using F = float;
};
template <>
struct CPart<C128> {
    using F = double;
};

// Division by scaling with the ratio of the divisor's parts, in the precision of the parts (single
// precision rounds each step in float, as numpy's complex64 loop does).
template <class T>
T complex_divide(T a, T b) {
    using F = decltype(a.re);
    if (b.re == 0 && b.im == 0) return {a.re / F(0), a.im / F(0)};
    if (std::fabs(b.re) < std::fabs(b.im) || std::isnan(b.re) || std::isnan(b.im)) {
        const F r = b.re / b.im, t = F(1) / (b.re * r + b.im);
        return {(a.re * r + a.im) * t, (a.im * r - a.re) * t};
    }
    const F r = b.im / b.re, t = F(1) / (b.im * r + b.re);
    return {(a.im * r + a.re) * t, (a.im - a.re * r) * t};
}

// 1 / a in the precision of the parts, dividing by the scaled denominator (not multiplying by its
// reciprocal), as numpy's complex reciprocal does.
template <class T>
T complex_reciprocal(T a, FpErrorFlags& f) {
    using F = decltype(a.re);
    F d;
    T r;
    if (std::fabs(a.re) < std::fabs(a.im)) {
        const F q = a.re / a.im;
        d = a.im + a.re * q;
        r = {q / d, F(-1) / d};
    } else {
        const F q = a.im / a.re;
        d = a.re + a.im * q;
        r = {F(1) / d, -q / d};
    }
    if (std::isinf(d) && std::isfinite(a.re) && std::isfinite(a.im)) f.overflow = 1;
    if (std::isnan(r.re) || std::isnan(r.im)) f.invalid = 1;
    return r;
}

C128 cmul(C128 a, C128 b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

// Powers in the precision of the parts: integer exponents below 100 in magnitude by products
// (squares and cubes directly, others by repeated squaring from 1; a negative exponent divides 1
// by the power), every other exponent through the C library's complex power.
template <class T>
T complex_power(T a, T b) {
    using F = decltype(a.re);
    if (a.re == 0 && a.im == 0) {
        if (b.re == 0 && b.im == 0) return {1, 0};
        if (b.re > 0) return {0, 0};
        return {F(NAN), F(NAN)};
    }
    if (b.im == 0 && std::fabs(b.re) < 100 && b.re == std::floor(b.re)) {
        const int n = int(b.re);
        if (n == 0) return {1, 0};
        if (n == 1) return a;
        const auto mul = [](T x, T y) { return T{x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re}; };
        if (n == 2) return mul(a, a);
        if (n == 3) return mul(mul(a, a), a);
        unsigned e = unsigned(n < 0 ? -n : n);
        T base = a, result{1, 0};
        while (e) {
            if (e & 1) result = {result.re * base.re - result.im * base.im, result.re * base.im + result.im * base.re};
            e >>= 1;
            if (e) base = {base.re * base.re - base.im * base.im, F(2) * base.re * base.im};
        }
        if (n < 0) result = complex_divide(T{1, 0}, result);
        return result;
    }
    const std::complex<F> r = std::pow(std::complex<F>(a.re, a.im), std::complex<F>(b.re, b.im));
    return {r.real(), r.imag()};
}

bool has_nan(C128 a) { return std::isnan(a.re) || std::isnan(a.im); }

ElementOrdering complex_compare(C128 a, C128 b) {
    auto cmp = [](double x, double y) -> ElementOrdering {
        if (std::isnan(x) || std::isnan(y)) return -2;
        return x < y ? -1 : x > y ? 1 : 0;
    };
    ElementOrdering r = cmp(a.re, b.re);
    if (r != 0) return r;
    return cmp(a.im, b.im);
}

template <class T>
C128 widen(T c) {
    return {double(c.re), double(c.im)};
}
template <class T>
T narrow(C128 c) {
    using F = typename CPart<T>::F;
    return T{F(c.re), F(c.im)};
}

// The two-operand frame: op in float64, narrowed, the result rule on each part.
template <class T, class Op>
T cframe(T a, T b, FpErrorFlags& f, Op op) {
    const C128 x = widen(a), y = widen(b);
    const T r = narrow<T>(op(x, y));
    const double ins[4] = {x.re, x.im, y.re, y.im};
    check_result_fp_flags(ins, double(r.re), f);
    check_result_fp_flags(ins, double(r.im), f);
    return r;
}

template <class T>
T c_divide(T a, T b, FpErrorFlags& f) {
    const C128 x = widen(a), y = widen(b);
    const T r = complex_divide(a, b);
    if (y.re == 0 && y.im == 0) {
        for (double part : {x.re, x.im})
            if (std::isfinite(part)) (part == 0 ? f.invalid : f.divide) = 1;
        return r;
    }
    const double ins[4] = {x.re, x.im, y.re, y.im};
    check_result_fp_flags(ins, double(r.re), f);
    check_result_fp_flags(ins, double(r.im), f);
    return r;
}

template <class T>
T c_arith(std::uint8_t index, T a, T b, FpErrorFlags& f) {
    const C128 x = widen(a), y = widen(b);
    switch (index) {
        case 0: return cframe(a, b, f, [](C128 p, C128 q) { return C128{p.re + q.re, p.im + q.im}; });
        case 1: return cframe(a, b, f, [](C128 p, C128 q) { return C128{p.re - q.re, p.im - q.im}; });
        case 2: return cframe(a, b, f, cmul);
        case 3: return c_divide(a, b, f);
        case 4:
        case 5: return narrow<T>(C128{NAN, NAN});
        case 6: {
            const T r = complex_power(a, b);
            const double ins[4] = {x.re, x.im, y.re, y.im};
            check_result_fp_flags(ins, double(r.re), f);
            check_result_fp_flags(ins, double(r.im), f);
            return r;
        }
        case 7: return has_nan(x) ? a : has_nan(y) ? b : complex_compare(x, y) == 1 ? a : b;
        case 8: return has_nan(x) ? a : has_nan(y) ? b : complex_compare(x, y) == -1 ? a : b;
        case 9: return has_nan(x) ? b : has_nan(y) ? a : complex_compare(x, y) == 1 ? a : b;
        case 10: return has_nan(x) ? b : has_nan(y) ? a : complex_compare(x, y) == -1 ? a : b;
    }
    return a;
}

// ---- comparison predicates ----

bool comparison_predicate(std::uint8_t index, ElementOrdering o) {
    switch (index) {
        case 0: return o == 0;
        case 1: return o != 0;
        case 2: return o == -1;
        case 3: return o == -1 || o == 0;
        case 4: return o == 1;
        case 5: return o == 0 || o == 1;
    }
    return false;
}

// ---- the loop driver: C order over the broadcast shape, in contiguous inner runs ----

// The walk lives on the stack: a loop over a few elements allocates nothing.
constexpr std::size_t kWalkDims = 64, kWalkOps = 3;

struct Walk {
    std::array<std::uint64_t, kWalkDims> shape;                          // coalesced, nd axes used
    std::array<std::array<std::int64_t, kWalkDims>, kWalkOps> strides;  // per operand, coalesced
    std::array<const u8*, kWalkOps> base{};                             // per operand, at its offset
    std::size_t nd = 0;
    std::uint64_t count = 0;
};

Walk make_walk(std::span<const LoopOperand> ops, std::span<const std::uint64_t> shape, std::size_t nops) {
    if (shape.size() > kWalkDims || nops > kWalkOps) panic("ufunc loops have at most 64 axes and 3 operands");
    Walk w;
    w.count = 1;
    for (std::uint64_t n : shape) w.count *= n;
    for (std::size_t k = 0; k < nops; ++k) {
        const LoopOperand& op = ops[k];
        if (op.strides.size() != shape.size()) panic("ufunc operand strides match the broadcast shape");
        // Every offset the walk reaches lies inside the buffer.
        if (w.count > 0) {
            __int128 lo = op.offset, hi = op.offset;
            for (std::size_t d = 0; d < shape.size(); ++d) {
                const __int128 ext = __int128(op.strides[d]) * __int128(shape[d] - 1);
                (ext > 0 ? hi : lo) += ext;
            }
            if (lo < 0 || hi >= __int128(op.size)) panic("ufunc operand offsets lie inside its storage");
        }
        w.base[k] = op.data + op.offset;
    }
    // Drop size-1 axes and merge axes that step like one.
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (shape[d] == 1) continue;
        if (w.nd > 0) {
            const std::size_t last = w.nd - 1;
            bool merge = true;
            for (std::size_t k = 0; k < nops; ++k)
                if (w.strides[k][last] != ops[k].strides[d] * std::int64_t(shape[d])) merge = false;
            if (merge) {
                w.shape[last] *= shape[d];
                for (std::size_t k = 0; k < nops; ++k) w.strides[k][last] = ops[k].strides[d];
                continue;
            }
        }
        w.shape[w.nd] = shape[d];
        for (std::size_t k = 0; k < nops; ++k) w.strides[k][w.nd] = ops[k].strides[d];
        ++w.nd;
    }
    return w;
}

// Calls run(pointers, inner strides, output, n) for every inner run, in C order.
template <std::size_t N, class Run>
void walk_runs(const Walk& w, u8* out, std::uint64_t out_w, Run&& run) {
    if (w.count == 0) return;
    const std::size_t nd = w.nd;
    std::array<const u8*, N> p{};
    std::array<std::int64_t, N> inner{};
    for (std::size_t k = 0; k < N; ++k) p[k] = w.base[k];
    if (nd == 0) {
        run(p, inner, out, std::size_t(1));
        return;
    }
    const std::uint64_t n = w.shape[nd - 1];
    for (std::size_t k = 0; k < N; ++k) inner[k] = w.strides[k][nd - 1];
    std::array<std::uint64_t, kWalkDims> idx;
    std::fill_n(idx.begin(), nd, 0);
    std::uint64_t runs = w.count / n;
    for (std::uint64_t r = 0; r < runs; ++r) {
        run(p, inner, out, std::size_t(n));
        out += n * out_w;
        for (std::size_t d = nd - 1; d-- > 0;) {
            for (std::size_t k = 0; k < N; ++k) p[k] += w.strides[k][d];
            if (++idx[d] < w.shape[d]) break;
            for (std::size_t k = 0; k < N; ++k) p[k] -= w.strides[k][d] * std::int64_t(w.shape[d]);
            idx[d] = 0;
        }
    }
}

template <class A, class B, class O, class F>
[[gnu::always_inline]] inline void run_binary_body(const u8* pa, std::int64_t sa, const u8* pb, std::int64_t sb, u8* po,
                                                   std::size_t n, F& f) {
    if (sa == std::int64_t(sizeof(A)) && sb == std::int64_t(sizeof(B))) {
        for (std::size_t i = 0; i < n; ++i)
            element_write<O>(po + i * sizeof(O), f(element_read<A>(pa + i * sizeof(A)), element_read<B>(pb + i * sizeof(B))));
    } else if (sa == std::int64_t(sizeof(A)) && sb == 0) {
        const B b = element_read<B>(pb);
        for (std::size_t i = 0; i < n; ++i) element_write<O>(po + i * sizeof(O), f(element_read<A>(pa + i * sizeof(A)), b));
    } else if (sa == 0 && sb == std::int64_t(sizeof(B))) {
        const A a = element_read<A>(pa);
        for (std::size_t i = 0; i < n; ++i) element_write<O>(po + i * sizeof(O), f(a, element_read<B>(pb + i * sizeof(B))));
    } else {
        for (std::size_t i = 0; i < n; ++i)
            element_write<O>(po + i * sizeof(O), f(element_read<A>(pa + std::int64_t(i) * sa), element_read<B>(pb + std::int64_t(i) * sb)));
    }
}

template <class A, class B, class O, class F>
void run_binary(const u8* pa, std::int64_t sa, const u8* pb, std::int64_t sb, u8* po, std::size_t n, F&& f) {
    run_binary_body<A, B, O>(pa, sa, pb, sb, po, n, f);
}

#if defined(__x86_64__)
// The instruction sets of the loops compiled for the 512-bit extensions: their lane masks, class
// tests and byte moves serve on 256-bit vectors as well.
#define TW_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512vl,avx512dq,avx512bw")))

bool host_has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

bool host_has_avx512() {
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                               __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
    return avx512;
}

// run_binary compiled for the 512-bit extensions (a comparison writes its bytes from lane masks, a
// maximum picks its lanes by mask) and for 256-bit vectors. Each element's result is the one the
// loop above gives.
template <class A, class B, class O, class F>
TW_TARGET_AVX512 void run_binary_avx512(const u8* pa, std::int64_t sa, const u8* pb, std::int64_t sb, u8* po, std::size_t n,
                                        F& f) {
    run_binary_body<A, B, O>(pa, sa, pb, sb, po, n, f);
}
template <class A, class B, class O, class F>
__attribute__((target("avx2"))) void run_binary_avx2(const u8* pa, std::int64_t sa, const u8* pb, std::int64_t sb, u8* po,
                                                     std::size_t n, F& f) {
    run_binary_body<A, B, O>(pa, sa, pb, sb, po, n, f);
}
#endif

// drive_binary for element functions without flags that vector instructions serve well
// (comparisons, maximum and minimum, logical and bitwise operations): a run of at least 16 elements takes the widest build the
// processor has.
template <class A, class B, class O, class F>
void drive_binary_wide(const Walk& w, u8* out, F&& f) {
    walk_runs<2>(w, out, sizeof(O), [&](const auto& p, const auto& s, u8* o, std::size_t n) {
#if defined(__x86_64__)
        if (n >= 16 && host_has_avx512()) return run_binary_avx512<A, B, O>(p[0], s[0], p[1], s[1], o, n, f);
        if (n >= 16 && host_has_avx2()) return run_binary_avx2<A, B, O>(p[0], s[0], p[1], s[1], o, n, f);
#endif
        run_binary<A, B, O>(p[0], s[0], p[1], s[1], o, n, f);
    });
}

template <class A, class O, class F>
void run_unary(const u8* pa, std::int64_t sa, u8* po, std::size_t n, F&& f) {
    if (sa == std::int64_t(sizeof(A))) {
        for (std::size_t i = 0; i < n; ++i) element_write<O>(po + i * sizeof(O), f(element_read<A>(pa + i * sizeof(A))));
    } else {
        for (std::size_t i = 0; i < n; ++i) element_write<O>(po + i * sizeof(O), f(element_read<A>(pa + std::int64_t(i) * sa)));
    }
}

template <class A, class B, class O, class F>
void drive_binary(const Walk& w, u8* out, F&& f) {
    walk_runs<2>(w, out, sizeof(O), [&](const auto& p, const auto& s, u8* o, std::size_t n) {
        run_binary<A, B, O>(p[0], s[0], p[1], s[1], o, n, f);
    });
}

// A flag-free body for the whole run that also collects a mark of every result (+0.0 for a result
// that needs no flag rule, else 1 or NaN; never -0.0), and the flagged body again only for runs
// where a mark is not 0. The marks' bit patterns are or-ed, which the compiler vectorises with
// the body (a float sum would be one serial chain of additions, which it may not reorder): the
// or is 0 exactly when every mark is +0.0.
// A complex result is marked by both its parts at once, a pair of floats or of doubles (the
// doubles' marks are or-ed as a pair of words, which stays in one vector register).
using PartPair64 = double __attribute__((vector_size(16)));
using PartPair32 = float __attribute__((vector_size(8)));
using WordPair = std::uint64_t __attribute__((vector_size(16)));
template <class O>
struct MarkOf {
    using type = std::conditional_t<sizeof(O) == 8, std::uint64_t, std::uint32_t>;
};
template <>
struct MarkOf<PartPair64> {
    using type = WordPair;
};
template <class O>
using MarkBits = typename MarkOf<O>::type;
template <class O>
MarkBits<O> mark_bits(O m) { return std::bit_cast<MarkBits<O>>(m); }
inline bool any_marked(std::uint64_t m) { return m != 0; }
inline bool any_marked(std::uint32_t m) { return m != 0; }
inline bool any_marked(WordPair m) { return (m[0] | m[1]) != 0; }

template <class A, class B, class O, class Plain, class Suspicious>
[[gnu::always_inline]] inline bool run_binary_checked_body(const u8* pa, std::int64_t sa, const u8* pb, std::int64_t sb, u8* po,
                                                           std::size_t n, Plain& plain, Suspicious& suspicious) {
    // The mark has the type of the result's parts (a complex result is marked by one float).
    using M = std::invoke_result_t<Suspicious&, A, B, O>;
    MarkBits<M> bad{};
    if (sa == std::int64_t(sizeof(A)) && sb == std::int64_t(sizeof(B))) {
        for (std::size_t i = 0; i < n; ++i) {
            const O r = plain(element_read<A>(pa + i * sizeof(A)), element_read<B>(pb + i * sizeof(B)));
            element_write<O>(po + i * sizeof(O), r);
            bad |= mark_bits<M>(suspicious(element_read<A>(pa + i * sizeof(A)), element_read<B>(pb + i * sizeof(B)), r));
        }
    } else if (sa == std::int64_t(sizeof(A)) && sb == 0) {
        const B b = element_read<B>(pb);
        for (std::size_t i = 0; i < n; ++i) {
            const A a = element_read<A>(pa + i * sizeof(A));
            const O r = plain(a, b);
            element_write<O>(po + i * sizeof(O), r);
            bad |= mark_bits<M>(suspicious(a, b, r));
        }
    } else if (sa == 0 && sb == std::int64_t(sizeof(B))) {
        const A a = element_read<A>(pa);
        for (std::size_t i = 0; i < n; ++i) {
            const B b = element_read<B>(pb + i * sizeof(B));
            const O r = plain(a, b);
            element_write<O>(po + i * sizeof(O), r);
            bad |= mark_bits<M>(suspicious(a, b, r));
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const A a = element_read<A>(pa + std::int64_t(i) * sa);
            const B b = element_read<B>(pb + std::int64_t(i) * sb);
            const O r = plain(a, b);
            element_write<O>(po + i * sizeof(O), r);
            bad |= mark_bits<M>(suspicious(a, b, r));
        }
    }
    return any_marked(bad);
}

template <class A, class B, class O, class Plain, class Suspicious>
bool run_binary_checked_base(const u8* pa, std::int64_t sa, const u8* pb, std::int64_t sb, u8* po, std::size_t n,
                             Plain& plain, Suspicious& suspicious) {
    return run_binary_checked_body<A, B, O>(pa, sa, pb, sb, po, n, plain, suspicious);
}

#if defined(__x86_64__)
// The same loop compiled for 256-bit vectors, taken on processors that have them: sums,
// differences, products and quotients round alike in every vector width, so the results and
// flags are those of the loop above.
template <class A, class B, class O, class Plain, class Suspicious>
__attribute__((target("avx2"))) bool run_binary_checked_avx2(const u8* pa, std::int64_t sa, const u8* pb, std::int64_t sb,
                                                             u8* po, std::size_t n, Plain& plain, Suspicious& suspicious) {
    return run_binary_checked_body<A, B, O>(pa, sa, pb, sb, po, n, plain, suspicious);
}

#endif

template <class A, class B, class O, class Plain, class Suspicious>
bool run_binary_checked(const u8* pa, std::int64_t sa, const u8* pb, std::int64_t sb, u8* po, std::size_t n, Plain& plain,
                        Suspicious& suspicious) {
#if defined(__x86_64__)
    if (n >= 16 && host_has_avx2()) return run_binary_checked_avx2<A, B, O>(pa, sa, pb, sb, po, n, plain, suspicious);
#endif
    return run_binary_checked_base<A, B, O>(pa, sa, pb, sb, po, n, plain, suspicious);
}

template <class A, class B, class O, class Plain, class Suspicious, class Flagged>
void drive_binary_fast(const Walk& w, u8* out, Plain&& plain, Suspicious&& suspicious, Flagged&& flagged) {
    walk_runs<2>(w, out, sizeof(O), [&](const auto& p, const auto& s, u8* o, std::size_t n) {
        if (run_binary_checked<A, B, O>(p[0], s[0], p[1], s[1], o, n, plain, suspicious))
            run_binary<A, B, O>(p[0], s[0], p[1], s[1], o, n, flagged);
    });
}

// A run marked in two steps, for marks that cost more than the loop: the whole run in blocks
// with a cheap mark that fires for every element the exact mark fires for (and for some
// others), and the exact marks only over a block where the cheap one fired, recomputing its
// results. The first block with an exact mark ends the run: the flagged body goes over all of
// it anyway. (A 512-bit build of these loops stores no faster to memory that is not in cache and
// slower when other processors load it, so the 256-bit one serves.)
template <class A, class B, class O, class Plain, class Cheap, class Exact>
[[gnu::always_inline]] inline bool run_binary_marked_twice_body(const u8* pa, std::int64_t sa, const u8* pb, std::int64_t sb,
                                                                u8* po, std::size_t n, Plain& plain, Cheap& cheap,
                                                                Exact& exact) {
    constexpr std::size_t kBlock = 1024;
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t m = std::min(kBlock, n - start);
        const u8* qa = pa + std::int64_t(start) * sa;
        const u8* qb = pb + std::int64_t(start) * sb;
        u8* qo = po + start * sizeof(O);
        if (!run_binary_checked_body<A, B, O>(qa, sa, qb, sb, qo, m, plain, cheap)) continue;
        if (run_binary_checked_body<A, B, O>(qa, sa, qb, sb, qo, m, plain, exact)) return true;
        // A block the cheap mark took wrongly (zero results, say): the rest of the run is marked
        // exactly at once, so that a run full of zeros costs no more than one exact pass.
        return run_binary_checked_body<A, B, O>(qa + std::int64_t(m) * sa, sa, qb + std::int64_t(m) * sb, sb,
                                                qo + m * sizeof(O), n - start - m, plain, exact);
    }
    return false;
}

template <class A, class B, class O, class Plain, class Cheap, class Exact>
bool run_binary_marked_twice_base(const u8* pa, std::int64_t sa, const u8* pb, std::int64_t sb, u8* po, std::size_t n,
                                  Plain& plain, Cheap& cheap, Exact& exact) {
    return run_binary_marked_twice_body<A, B, O>(pa, sa, pb, sb, po, n, plain, cheap, exact);
}

#if defined(__x86_64__)
template <class A, class B, class O, class Plain, class Cheap, class Exact>
__attribute__((target("avx2"))) bool run_binary_marked_twice_avx2(const u8* pa, std::int64_t sa, const u8* pb,
                                                                  std::int64_t sb, u8* po, std::size_t n, Plain& plain,
                                                                  Cheap& cheap, Exact& exact) {
    return run_binary_marked_twice_body<A, B, O>(pa, sa, pb, sb, po, n, plain, cheap, exact);
}
#endif

template <class A, class B, class O, class Plain, class Cheap, class Exact>
bool run_binary_marked_twice(const u8* pa, std::int64_t sa, const u8* pb, std::int64_t sb, u8* po, std::size_t n,
                             Plain& plain, Cheap& cheap, Exact& exact) {
    // Against a single value the exact marks cost no more than the cheap ones (the value's test is
    // made once), and zeros in the run (integers converted, say) take no second pass.
    if (sa == 0 || sb == 0) return run_binary_checked<A, B, O>(pa, sa, pb, sb, po, n, plain, exact);
#if defined(__x86_64__)
    if (n >= 16 && host_has_avx2()) return run_binary_marked_twice_avx2<A, B, O>(pa, sa, pb, sb, po, n, plain, cheap, exact);
#endif
    return run_binary_marked_twice_base<A, B, O>(pa, sa, pb, sb, po, n, plain, cheap, exact);
}

// A 2-D walk whose inner runs hold K elements (a few): every row in one loop with the run
// unrolled, collecting the marks of all of them; the flagged body runs again over every row when
// any mark is not 0 (it flags nothing for an unmarked element, as in a run above).
template <std::size_t K, class A, class B, class O, class Plain, class Suspicious>
[[gnu::always_inline]] inline bool run_rows_checked_body(const Walk& w, u8* out, Plain& plain, Suspicious& suspicious) {
    using M = std::invoke_result_t<Suspicious&, A, B, O>;
    MarkBits<M> bad{};
    const u8* pa = w.base[0];
    const u8* pb = w.base[1];
    const std::int64_t ra = w.strides[0][0], rb = w.strides[1][0], sa = w.strides[0][1], sb = w.strides[1][1];
    for (std::uint64_t row = 0; row < w.shape[0]; ++row, pa += ra, pb += rb, out += K * sizeof(O)) {
        for (std::size_t i = 0; i < K; ++i) {
            const A a = element_read<A>(pa + std::int64_t(i) * sa);
            const B b = element_read<B>(pb + std::int64_t(i) * sb);
            const O r = plain(a, b);
            element_write<O>(out + i * sizeof(O), r);
            bad |= mark_bits<M>(suspicious(a, b, r));
        }
    }
    return any_marked(bad);
}

#if defined(__x86_64__)
// The same rows compiled for 256-bit vectors (as run_binary_checked_avx2).
template <std::size_t K, class A, class B, class O, class Plain, class Suspicious>
__attribute__((target("avx2"))) bool run_rows_checked_avx2(const Walk& w, u8* out, Plain& plain, Suspicious& suspicious) {
    return run_rows_checked_body<K, A, B, O>(w, out, plain, suspicious);
}
#endif

template <std::size_t K, class A, class B, class O, class Plain, class Suspicious>
bool run_rows_checked(const Walk& w, u8* out, Plain& plain, Suspicious& suspicious) {
#if defined(__x86_64__)
    if (host_has_avx2()) return run_rows_checked_avx2<K, A, B, O>(w, out, plain, suspicious);
#endif
    return run_rows_checked_body<K, A, B, O>(w, out, plain, suspicious);
}

template <class A, class B, class O, class Plain, class Suspicious, class Flagged>
void drive_binary_fast_rows(const Walk& w, u8* out, Plain&& plain, Suspicious&& suspicious, Flagged&& flagged) {
    if (w.nd == 2 && w.count > 0 && w.shape[1] < 16) {
        bool marked = false;
        switch (w.shape[1]) {
            case 2: marked = run_rows_checked<2, A, B, O>(w, out, plain, suspicious); break;
            case 4: marked = run_rows_checked<4, A, B, O>(w, out, plain, suspicious); break;
            case 8: marked = run_rows_checked<8, A, B, O>(w, out, plain, suspicious); break;
            default: return drive_binary_fast<A, B, O>(w, out, plain, suspicious, flagged);
        }
        if (marked) drive_binary<A, B, O>(w, out, flagged);
        return;
    }
    drive_binary_fast<A, B, O>(w, out, plain, suspicious, flagged);
}

template <class A, class O, class F>
void drive_unary(const Walk& w, u8* out, F&& f) {
    walk_runs<1>(w, out, sizeof(O), [&](const auto& p, const auto& s, u8* o, std::size_t n) {
        run_unary<A, O>(p[0], s[0], o, n, f);
    });
}

template <class A, class O, class Plain, class Suspicious, class Flagged>
void drive_unary_fast(const Walk& w, u8* out, Plain&& plain, Suspicious&& suspicious, Flagged&& flagged) {
    walk_runs<1>(w, out, sizeof(O), [&](const auto& p, const auto& s, u8* o, std::size_t n) {
        MarkBits<O> bad = 0;
        const u8* pa = p[0];
        const std::int64_t sa = s[0];
        if (sa == std::int64_t(sizeof(A))) {
            for (std::size_t i = 0; i < n; ++i) {
                const O r = plain(element_read<A>(pa + i * sizeof(A)));
                element_write<O>(o + i * sizeof(O), r);
                bad |= mark_bits<O>(suspicious(r));
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                const O r = plain(element_read<A>(pa + std::int64_t(i) * sa));
                element_write<O>(o + i * sizeof(O), r);
                bad |= mark_bits<O>(suspicious(r));
            }
        }
        if (bad != 0) run_unary<A, O>(pa, sa, o, n, flagged);
    });
}

// ---- per-dtype loops ----

template <class T>
PyStatus int_arith(std::uint8_t index, const Walk& w, u8* out, FpErrorFlags& f) {
    switch (index) {
        case 0: drive_binary<T, T, T>(w, out, [&](T a, T b) { return int_add(a, b, f); }); break;
        case 1: drive_binary<T, T, T>(w, out, [&](T a, T b) { return int_sub(a, b, f); }); break;
        case 2: drive_binary<T, T, T>(w, out, [&](T a, T b) { return int_mul(a, b, f); }); break;
        case 3: drive_binary<T, T, T>(w, out, [&](T a, T b) { return int_floor_divide(a, b, f); }); break;
        case 4: drive_binary<T, T, T>(w, out, [&](T a, T b) { return int_remainder(a, b, f); }); break;
        case 5: drive_binary<T, T, T>(w, out, [&](T a, T b) { return int_fmod(a, b, f); }); break;
        case 6: drive_binary<T, T, T>(w, out, [&](T a, T b) { return int_power(a, b, f); }); break;
        case 7:
        case 9: drive_binary<T, T, T>(w, out, [](T a, T b) { return a > b ? a : b; }); break;
        case 8:
        case 10: drive_binary<T, T, T>(w, out, [](T a, T b) { return a < b ? a : b; }); break;
        default: return py::fail(no_kernel());
    }
    return {};
}

// Integer sums, differences and products without the overflow flag (the apply core does not
// report integer overflow of array arithmetic).
template <class T>
bool int_arith_plain(std::uint8_t index, const Walk& w, u8* out) {
    using U = std::make_unsigned_t<T>;
    switch (index) {
        case 0: drive_binary<T, T, T>(w, out, [](T a, T b) { return T(U(a) + U(b)); }); return true;
        case 1: drive_binary<T, T, T>(w, out, [](T a, T b) { return T(U(a) - U(b)); }); return true;
        case 2: drive_binary<T, T, T>(w, out, [](T a, T b) { return T(U(a) * U(b)); }); return true;
        default: return false;
    }
}

PyStatus bool_arith(std::uint8_t index, const Walk& w, u8* out, FpErrorFlags& f) {
    using B = std::uint8_t;
    switch (index) {
        case 0: case 7: case 9: drive_binary<B, B, B>(w, out, [](B a, B b) { return B((a | b) != 0); }); break;
        case 1: drive_binary<B, B, B>(w, out, [](B a, B b) { return B((a != 0) != (b != 0)); }); break;
        case 2: case 8: case 10: drive_binary<B, B, B>(w, out, [](B a, B b) { return B(a && b); }); break;
        case 3:
            drive_binary<B, B, B>(w, out, [&](B a, B b) {
                if (!b) { f.divide = 1; return B(0); }
                return B(a != 0);
            });
            break;
        case 4: case 5:
            drive_binary<B, B, B>(w, out, [&](B a, B b) {
                if (!b) f.divide = 1;
                return B(0);
            });
            break;
        case 6: drive_binary<B, B, B>(w, out, [](B a, B b) { return B(a || !b); }); break;
        default: return py::fail(no_kernel());
    }
    return {};
}

// The marks of a product or quotient. The exact one: r - r is NaN for an infinite or NaN result;
// a result below the smallest normal from two non-zero operands sets every bit (the flagged body
// flags nothing else). The cheap one, all ones for a result that is not finite or below the
// smallest normal whatever the operands, takes half the vector operations; a zero result (from a
// zero operand, say) fires it, and the exact marks then sort that block out.
template <class P>
constexpr auto product_marks = [](typename P::St a, typename P::St b, typename P::St r) {
    using S = typename P::St;
    using U = MarkBits<S>;
    return U(std::bit_cast<U>(S(r - r)) | (((std::fabs(r) < S(P::kTiny)) & (a != 0) & (b != 0)) ? ~U(0) : U(0)));
};
template <class P>
constexpr auto tiny_or_not_finite = [](typename P::St, typename P::St, typename P::St r) {
    using S = typename P::St;
    using U = MarkBits<S>;
    return U(std::bit_cast<U>(S(r - r)) | (std::fabs(r) < S(P::kTiny) ? ~U(0) : U(0)));
};

// The marks of sums and differences: r - r is NaN for an infinite or NaN result.
template <class P>
constexpr auto not_finite = [](typename P::St, typename P::St, typename P::St r) { return typename P::St(r - r); };

// The four float32 and float64 operations that have flag-free bodies with marks.
enum class FloatOp : std::uint8_t { Add, Subtract, Multiply, Divide };

template <FloatOp K>
constexpr bool kSumLike = K == FloatOp::Add || K == FloatOp::Subtract;

template <FloatOp K, class S>
S float_op(S a, S b) {
    if constexpr (K == FloatOp::Add) return S(a + b);
    else if constexpr (K == FloatOp::Subtract) return S(a - b);
    else if constexpr (K == FloatOp::Multiply) return S(a * b);
    else return S(a / b);
}

#if defined(__x86_64__)
// float64 and float32 lanes of a 256-bit vector, with the 512-bit extensions' lane masks and class
// tests. A result's marks are the classes the flag rules look at: NaN or infinite for every
// operation, and for a product or quotient also zero or subnormal when both operands are non-zero
// (a NaN operand counts as non-zero), which is exactly where the exact marks above fire.
// Class test bits: quiet NaN 0x01, +infinity 0x08, -infinity 0x10, signalling NaN 0x80; +0 0x02,
// -0 0x04, subnormal 0x20.
constexpr int kNotFiniteClasses = 0x99, kTinyClasses = 0x26;

template <class S>
struct Lanes;
template <>
struct Lanes<double> {
    using V = __m256d;
    static constexpr std::size_t kCount = 4;
    [[gnu::always_inline]] TW_TARGET_AVX512 static V load(const u8* p) { return _mm256_loadu_pd(reinterpret_cast<const double*>(p)); }
    [[gnu::always_inline]] TW_TARGET_AVX512 static V load(const u8* p, __mmask8 m) {
        return _mm256_maskz_loadu_pd(m, reinterpret_cast<const double*>(p));
    }
    [[gnu::always_inline]] TW_TARGET_AVX512 static V splat(const u8* p) { return _mm256_set1_pd(element_read<double>(p)); }
    [[gnu::always_inline]] TW_TARGET_AVX512 static void store(u8* p, V v) { _mm256_storeu_pd(reinterpret_cast<double*>(p), v); }
    [[gnu::always_inline]] TW_TARGET_AVX512 static void store(u8* p, __mmask8 m, V v) {
        _mm256_mask_storeu_pd(reinterpret_cast<double*>(p), m, v);
    }
    [[gnu::always_inline]] TW_TARGET_AVX512 static __mmask8 nonzero(V a) {
        return _mm256_cmp_pd_mask(a, _mm256_setzero_pd(), _CMP_NEQ_UQ);
    }
    [[gnu::always_inline]] TW_TARGET_AVX512 static __mmask8 not_finite(V r) { return _mm256_fpclass_pd_mask(r, kNotFiniteClasses); }
    [[gnu::always_inline]] TW_TARGET_AVX512 static __mmask8 tiny(__mmask8 m, V r) { return _mm256_mask_fpclass_pd_mask(m, r, kTinyClasses); }
};
template <>
struct Lanes<float> {
    using V = __m256;
    static constexpr std::size_t kCount = 8;
    [[gnu::always_inline]] TW_TARGET_AVX512 static V load(const u8* p) { return _mm256_loadu_ps(reinterpret_cast<const float*>(p)); }
    [[gnu::always_inline]] TW_TARGET_AVX512 static V load(const u8* p, __mmask8 m) {
        return _mm256_maskz_loadu_ps(m, reinterpret_cast<const float*>(p));
    }
    [[gnu::always_inline]] TW_TARGET_AVX512 static V splat(const u8* p) { return _mm256_set1_ps(element_read<float>(p)); }
    [[gnu::always_inline]] TW_TARGET_AVX512 static void store(u8* p, V v) { _mm256_storeu_ps(reinterpret_cast<float*>(p), v); }
    [[gnu::always_inline]] TW_TARGET_AVX512 static void store(u8* p, __mmask8 m, V v) {
        _mm256_mask_storeu_ps(reinterpret_cast<float*>(p), m, v);
    }
    [[gnu::always_inline]] TW_TARGET_AVX512 static __mmask8 nonzero(V a) {
        return _mm256_cmp_ps_mask(a, _mm256_setzero_ps(), _CMP_NEQ_UQ);
    }
    [[gnu::always_inline]] TW_TARGET_AVX512 static __mmask8 not_finite(V r) {
        return _mm256_fpclass_ps_mask(r, kNotFiniteClasses);
    }
    [[gnu::always_inline]] TW_TARGET_AVX512 static __mmask8 tiny(__mmask8 m, V r) {
        return _mm256_mask_fpclass_ps_mask(m, r, kTinyClasses);
    }
};

// One vector of a run: the lanes in `lanes` are computed and stored (the others neither read nor
// written), and their marks are returned.
template <class S, FloatOp K, bool kStepA, bool kStepB, bool kWhole>
[[gnu::always_inline]] TW_TARGET_AVX512 inline __mmask8 float_arith_vector(const u8* pa, const u8* pb, u8* po,
                                                                          typename Lanes<S>::V a1, typename Lanes<S>::V b1,
                                                                          __mmask8 lanes) {
    using L = Lanes<S>;
    using V = typename L::V;
    V a = a1, b = b1;
    if constexpr (kStepA) a = kWhole ? L::load(pa) : L::load(pa, lanes);
    if constexpr (kStepB) b = kWhole ? L::load(pb) : L::load(pb, lanes);
    V r;  // the vector types' operators work lane by lane
    if constexpr (K == FloatOp::Add) r = a + b;
    else if constexpr (K == FloatOp::Subtract) r = a - b;
    else if constexpr (K == FloatOp::Multiply) r = a * b;
    else r = a / b;
    if constexpr (kWhole) L::store(po, r);
    else L::store(po, lanes, r);
    __mmask8 marks = L::not_finite(r);
    if constexpr (!kSumLike<K>) marks = _kor_mask8(marks, L::tiny(L::nonzero(a) & L::nonzero(b), r));
    return kWhole ? marks : _kand_mask8(marks, lanes);
}

// A run of n elements whose operands are contiguous (kStep) or one value repeated: the results and
// whether any is marked.
template <class S, FloatOp K, bool kStepA, bool kStepB>
TW_TARGET_AVX512 bool float_arith_lanes(const u8* pa, const u8* pb, u8* po, std::size_t n) {
    using L = Lanes<S>;
    constexpr std::size_t kStep = L::kCount * sizeof(S);
    constexpr __mmask8 kAll = __mmask8((1u << L::kCount) - 1);
    const typename L::V a1 = L::splat(pa), b1 = L::splat(pb);
    __mmask8 marked = 0;
    for (std::size_t k = n / L::kCount; k; --k, pa += kStepA ? kStep : 0, pb += kStepB ? kStep : 0, po += kStep)
        marked = _kor_mask8(marked, float_arith_vector<S, K, kStepA, kStepB, true>(pa, pb, po, a1, b1, kAll));
    if (const std::size_t rest = n % L::kCount)
        marked = _kor_mask8(marked, float_arith_vector<S, K, kStepA, kStepB, false>(pa, pb, po, a1, b1, __mmask8((1u << rest) - 1)));
    return marked != 0;
}
#endif

// A run through float_arith_lanes when the processor has the 512-bit extensions and each operand
// is contiguous or one value (not both one value): true, with whether a result is marked in
// `marked`; false, with nothing written, otherwise.
template <class S, FloatOp K>
bool float_arith_run_wide(const u8* pa, std::int64_t sa, const u8* pb, std::int64_t sb, u8* po, std::size_t n,
                          bool& marked) {
#if defined(__x86_64__)
    constexpr std::int64_t w = sizeof(S);
    if (n < 8 || !host_has_avx512()) return false;
    if (sa == w && sb == w) marked = float_arith_lanes<S, K, true, true>(pa, pb, po, n);
    else if (sa == w && sb == 0) marked = float_arith_lanes<S, K, true, false>(pa, pb, po, n);
    else if (sa == 0 && sb == w) marked = float_arith_lanes<S, K, false, true>(pa, pb, po, n);
    else return false;
    return true;
#else
    return false;
#endif
}

// float32 and float64 sums, differences, products and quotients: every run through a flag-free
// body that marks its results, and through the flagged body again when a result is marked. The
// flagged body is `flagged`; the flag-free one float_arith_run_wide where it serves, else the
// marked loops above (a product's or quotient's marked twice).
template <class P, FloatOp K, class Flagged>
void drive_float_arith(const Walk& w, u8* out, Flagged&& flagged) {
    using S = typename P::St;
    auto plain = [](S a, S b) { return float_op<K>(a, b); };
    walk_runs<2>(w, out, sizeof(S), [&](const auto& p, const auto& s, u8* o, std::size_t n) {
        bool marked;
        if (!float_arith_run_wide<S, K>(p[0], s[0], p[1], s[1], o, n, marked)) {
            if constexpr (kSumLike<K>)
                marked = run_binary_checked<S, S, S>(p[0], s[0], p[1], s[1], o, n, plain, not_finite<P>);
            else
                marked = run_binary_marked_twice<S, S, S>(p[0], s[0], p[1], s[1], o, n, plain, tiny_or_not_finite<P>,
                                                          product_marks<P>);
        }
        if (marked) run_binary<S, S, S>(p[0], s[0], p[1], s[1], o, n, flagged);
    });
}

template <class P>
PyStatus float_arith(std::uint8_t index, const Walk& w, u8* out, FpErrorFlags& f, bool scalar_exponent_power) {
    using S = typename P::St;
    using C = typename P::C;
    if constexpr (!P::kHalf) {
        switch (index) {
            case 0: drive_float_arith<P, FloatOp::Add>(w, out, [&](S a, S b) { return f_add<P>(a, b, f); }); return {};
            case 1: drive_float_arith<P, FloatOp::Subtract>(w, out, [&](S a, S b) { return f_sub<P>(a, b, f); }); return {};
            case 2: drive_float_arith<P, FloatOp::Multiply>(w, out, [&](S a, S b) { return f_mul<P>(a, b, f); }); return {};
            case 7: drive_binary_wide<S, S, S>(w, out, [](S a, S b) { return f_maximum<P>(a, b); }); return {};
            case 8: drive_binary_wide<S, S, S>(w, out, [](S a, S b) { return f_minimum<P>(a, b); }); return {};
            case 9: drive_binary_wide<S, S, S>(w, out, [](S a, S b) { return f_fmax<P>(a, b); }); return {};
            case 10: drive_binary_wide<S, S, S>(w, out, [](S a, S b) { return f_fmin<P>(a, b); }); return {};
            default: break;
        }
        if (index == 6 && scalar_exponent_power) {
            drive_binary<S, S, S>(w, out, [&](S a, S b) {
                if (b == S(0.5)) {
                    if (a < 0) f.invalid = 1;
                    return S(std::sqrt(a));
                }
                return f_power<P>(a, b, f);
            });
            return {};
        }
    }
    (void)sizeof(C);
    switch (index) {
        case 0: drive_binary<S, S, S>(w, out, [&](S a, S b) { return f_add<P>(a, b, f); }); break;
        case 1: drive_binary<S, S, S>(w, out, [&](S a, S b) { return f_sub<P>(a, b, f); }); break;
        case 2: drive_binary<S, S, S>(w, out, [&](S a, S b) { return f_mul<P>(a, b, f); }); break;
        case 3: drive_binary<S, S, S>(w, out, [&](S a, S b) { return f_floor_div<P>(a, b, f); }); break;
        case 4: drive_binary<S, S, S>(w, out, [&](S a, S b) { return f_remainder<P>(a, b, f); }); break;
        case 5: drive_binary<S, S, S>(w, out, [&](S a, S b) { return f_fmod<P>(a, b, f); }); break;
        case 6: drive_binary<S, S, S>(w, out, [&](S a, S b) { return f_power<P>(a, b, f); }); break;
        case 7: drive_binary<S, S, S>(w, out, [](S a, S b) { return f_maximum<P>(a, b); }); break;
        case 8: drive_binary<S, S, S>(w, out, [](S a, S b) { return f_minimum<P>(a, b); }); break;
        case 9: drive_binary<S, S, S>(w, out, [](S a, S b) { return f_fmax<P>(a, b); }); break;
        case 10: drive_binary<S, S, S>(w, out, [](S a, S b) { return f_fmin<P>(a, b); }); break;
        default: return py::fail(no_kernel());
    }
    return {};
}

template <class P>
void float_divide(const Walk& w, u8* out, FpErrorFlags& f) {
    using S = typename P::St;
    if constexpr (!P::kHalf) {
        drive_float_arith<P, FloatOp::Divide>(w, out, [&](S a, S b) { return f_div<P>(a, b, f); });
    } else {
        drive_binary<S, S, S>(w, out, [&](S a, S b) { return f_div<P>(a, b, f); });
    }
}

#if defined(__x86_64__)
// The products of the two complex128 elements at `pa` and the two at `pb`: each part's two
// products and their difference or sum, rounded as in cmul.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256d cmul_pair_avx2(const u8* pa, const u8* pb) {
    const __m256d a = _mm256_loadu_pd(reinterpret_cast<const double*>(pa));
    const __m256d b = _mm256_loadu_pd(reinterpret_cast<const double*>(pb));
    const __m256d re_b = _mm256_movedup_pd(b);
    const __m256d im_b = _mm256_permute_pd(b, 0xF);
    const __m256d swapped_a = _mm256_permute_pd(a, 0x5);
    return _mm256_addsub_pd(_mm256_mul_pd(a, re_b), _mm256_mul_pd(swapped_a, im_b));
}

// Products of two contiguous complex128 runs, two elements to a 256-bit vector: each part's two
// products and their difference or sum round as in cmul (a sum's operands commute exactly; a NaN
// part, whose payload could differ, marks the run for the element loop). True when any part of a
// result is not finite.
__attribute__((target("avx2"))) bool cmul_runs_avx2(const u8* pa, const u8* pb, u8* po, std::size_t n) {
    __m256d bad = _mm256_setzero_pd();
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const __m256d r = cmul_pair_avx2(pa + i * 16, pb + i * 16);
        _mm256_storeu_pd(reinterpret_cast<double*>(po + i * 16), r);
        bad = _mm256_or_pd(bad, _mm256_sub_pd(r, r));
    }
    bool marked = !_mm256_testz_si256(_mm256_castpd_si256(bad), _mm256_castpd_si256(bad));
    for (; i < n; ++i) {
        const C128 r = cmul(element_read<C128>(pa + i * 16), element_read<C128>(pb + i * 16));
        element_write<C128>(po + i * 16, r);
        marked = marked || !std::isfinite(r.re) || !std::isfinite(r.im);
    }
    return marked;
}
#endif

// Quotients of a complex128 run by one divisor: the divisor's ratio and scale (complex_divide's
// first two divisions) are the same for every element, so they are worked out once and each
// element takes complex_divide's remaining steps. True when any part of a result is not finite
// (and for a zero divisor, which complex_divide treats apart).
bool cdiv_by_one_runs(const u8* pa, std::int64_t sa, C128 b, u8* po, std::size_t n) {
    if (b.re == 0 && b.im == 0) return true;
    unsigned bad = 0;
    if (std::fabs(b.re) < std::fabs(b.im) || std::isnan(b.re) || std::isnan(b.im)) {
        const double r = b.re / b.im, t = 1.0 / (b.re * r + b.im);
        for (std::size_t i = 0; i < n; ++i) {
            const C128 a = element_read<C128>(pa + std::int64_t(i) * sa);
            const C128 q = {(a.re * r + a.im) * t, (a.im * r - a.re) * t};
            element_write<C128>(po + i * sizeof(C128), q);
            bad |= unsigned(!std::isfinite(q.re)) | unsigned(!std::isfinite(q.im));
        }
    } else {
        const double r = b.im / b.re, t = 1.0 / (b.im * r + b.re);
        for (std::size_t i = 0; i < n; ++i) {
            const C128 a = element_read<C128>(pa + std::int64_t(i) * sa);
            const C128 q = {(a.im * r + a.re) * t, (a.im - a.re * r) * t};
            element_write<C128>(po + i * sizeof(C128), q);
            bad |= unsigned(!std::isfinite(q.re)) | unsigned(!std::isfinite(q.im));
        }
    }
    return bad != 0;
}

// A complex128 sum or difference over runs: a run whose operands are both contiguous is one run
// of twice as many float64 parts (the parts' sums and differences, marked alike).
template <class PartOp, class Plain, class Suspicious, class Flagged>
void drive_parts(const Walk& w, u8* out, PartOp part, Plain cplain, Suspicious not_finite, Flagged& flagged) {
    auto part_mark = [](double, double, double r) { return r - r; };
    walk_runs<2>(w, out, sizeof(C128), [&](const auto& p, const auto& st, u8* o, std::size_t n) {
        const bool marked = st[0] == std::int64_t(sizeof(C128)) && st[1] == std::int64_t(sizeof(C128))
                                ? run_binary_checked<double, double, double>(p[0], 8, p[1], 8, o, 2 * n, part, part_mark)
                                : run_binary_checked<C128, C128, C128>(p[0], st[0], p[1], st[1], o, n, cplain, not_finite);
        if (marked) run_binary<C128, C128, C128>(p[0], st[0], p[1], st[1], o, n, flagged);
    });
}

#if defined(__x86_64__)
// Products of complex128 rows of K elements (K even), each row contiguous in both operands, two
// elements to a 256-bit vector as in cmul_runs_avx2 (NaN payloads mark the walk for the element
// loop alike). True when any part of a result is not finite.
template <std::size_t K>
__attribute__((target("avx2"))) bool cmul_rows_avx2(const Walk& w, u8* out) {
    __m256d bad = _mm256_setzero_pd();
    const u8* pa = w.base[0];
    const u8* pb = w.base[1];
    const std::int64_t ra = w.strides[0][0], rb = w.strides[1][0];
    for (std::uint64_t r = 0; r < w.shape[0]; ++r, pa += ra, pb += rb, out += K * 16) {
        for (std::size_t i = 0; i < K; i += 2) {
            const __m256d v = cmul_pair_avx2(pa + i * 16, pb + i * 16);
            _mm256_storeu_pd(reinterpret_cast<double*>(out + i * 16), v);
            bad = _mm256_or_pd(bad, _mm256_sub_pd(v, v));
        }
    }
    return !_mm256_testz_si256(_mm256_castpd_si256(bad), _mm256_castpd_si256(bad));
}
#endif

template <class T>
void complex_arith(std::uint8_t index, const Walk& w, u8* out, FpErrorFlags& f) {
    using F = typename CPart<T>::F;
    // Sums, differences and products flag nothing unless a part of the result is infinite or NaN:
    // the mark r - r of each part is +0.0 otherwise, and the flagged loop runs again only then.
    using Pair = std::conditional_t<std::is_same_v<F, double>, PartPair64, PartPair32>;
    auto not_finite = [](T, T, T r) {
        const Pair p = {r.re, r.im};
        return Pair(p - p);
    };
    auto plain = [](auto op) { return [op](T a, T b) { return narrow<T>(op(widen(a), widen(b))); }; };
    auto flagged = [&](T a, T b) { return c_arith<T>(index, a, b, f); };
    switch (index) {
        case 0:
        case 1:
            if constexpr (std::is_same_v<T, C128>) {
                // Sums and differences of complex128 elements are those of their parts: a run whose
                // operands are both contiguous runs as one of twice as many float64 parts.
                if (!(w.nd == 2 && w.shape[1] < 16)) {
                    if (index == 0)
                        drive_parts(w, out, [](double a, double b) { return a + b; },
                                    plain([](C128 p, C128 q) { return C128{p.re + q.re, p.im + q.im}; }), not_finite, flagged);
                    else
                        drive_parts(w, out, [](double a, double b) { return a - b; },
                                    plain([](C128 p, C128 q) { return C128{p.re - q.re, p.im - q.im}; }), not_finite, flagged);
                    return;
                }
            }
            if (index == 0)
                drive_binary_fast_rows<T, T, T>(w, out, plain([](C128 p, C128 q) { return C128{p.re + q.re, p.im + q.im}; }),
                                                not_finite, flagged);
            else
                drive_binary_fast_rows<T, T, T>(w, out, plain([](C128 p, C128 q) { return C128{p.re - q.re, p.im - q.im}; }),
                                                not_finite, flagged);
            return;
        case 2:
#if defined(__x86_64__)
            if constexpr (std::is_same_v<T, C128>) {
                // Rows of a few elements, each contiguous in both operands (a block's columns times
                // a short row of factors).
                if (w.nd == 2 && w.count > 0 && w.strides[0][1] == std::int64_t(sizeof(T)) &&
                    w.strides[1][1] == std::int64_t(sizeof(T)) && host_has_avx2() &&
                    (w.shape[1] == 2 || w.shape[1] == 4 || w.shape[1] == 8)) {
                    const bool marked = w.shape[1] == 2   ? cmul_rows_avx2<2>(w, out)
                                        : w.shape[1] == 4 ? cmul_rows_avx2<4>(w, out)
                                                          : cmul_rows_avx2<8>(w, out);
                    if (marked) drive_binary<T, T, T>(w, out, flagged);
                    return;
                }
                if (!(w.nd == 2 && w.shape[1] < 16) && host_has_avx2()) {
                    auto cplain = plain([](C128 p, C128 q) { return cmul(p, q); });
                    walk_runs<2>(w, out, sizeof(T), [&](const auto& p, const auto& st, u8* o, std::size_t n) {
                        const bool marked = st[0] == std::int64_t(sizeof(T)) && st[1] == std::int64_t(sizeof(T))
                                                ? cmul_runs_avx2(p[0], p[1], o, n)
                                                : run_binary_checked<T, T, T>(p[0], st[0], p[1], st[1], o, n, cplain, not_finite);
                        if (marked) run_binary<T, T, T>(p[0], st[0], p[1], st[1], o, n, flagged);
                    });
                    return;
                }
            }
#endif
            drive_binary_fast_rows<T, T, T>(w, out, plain([](C128 p, C128 q) { return cmul(p, q); }), not_finite, flagged);
            return;
        case 3:
            // A quotient flags nothing unless a part of it is infinite or NaN (a zero divisor
            // always gives such a part), so the flagged loop runs again only then.
            if constexpr (std::is_same_v<T, C128>) {
                if (!(w.nd == 2 && w.shape[1] < 16)) {
                    auto cplain = [](T a, T b) { return complex_divide(a, b); };
                    walk_runs<2>(w, out, sizeof(T), [&](const auto& p, const auto& st, u8* o, std::size_t n) {
                        const bool marked = st[1] == 0 ? cdiv_by_one_runs(p[0], st[0], element_read<C128>(p[1]), o, n)
                                                       : run_binary_checked<T, T, T>(p[0], st[0], p[1], st[1], o, n, cplain, not_finite);
                        if (marked) run_binary<T, T, T>(p[0], st[0], p[1], st[1], o, n, flagged);
                    });
                    return;
                }
            }
            drive_binary_fast_rows<T, T, T>(w, out, [](T a, T b) { return complex_divide(a, b); }, not_finite, flagged);
            return;
        default: break;
    }
    drive_binary<T, T, T>(w, out, flagged);
}

// Orderings of two elements of one dtype.
template <class T>
ElementOrdering order_of(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a) || std::isnan(b)) return -2;
    }
    return a < b ? -1 : b < a ? 1 : 0;
}

template <class T, class Pred>
void compare_loop(const Walk& w, u8* out, Pred pred) {
    drive_binary_wide<T, T, std::uint8_t>(w, out, [&](T a, T b) { return std::uint8_t(pred(a, b)); });
}

template <class T>
void compare_plain(std::uint8_t index, const Walk& w, u8* out) {
    switch (index) {
        case 0: compare_loop<T>(w, out, [](T a, T b) { return a == b; }); break;
        case 1: compare_loop<T>(w, out, [](T a, T b) { return !(a == b); }); break;
        case 2: compare_loop<T>(w, out, [](T a, T b) { return a < b; }); break;
        case 3: compare_loop<T>(w, out, [](T a, T b) { return a <= b; }); break;
        case 4: compare_loop<T>(w, out, [](T a, T b) { return a > b; }); break;
        case 5: compare_loop<T>(w, out, [](T a, T b) { return a >= b; }); break;
    }
}

template <class T>
PyStatus bitwise_loop(std::uint8_t index, const Walk& w, u8* out, bool is_bool) {
    switch (index) {
        case 0: drive_binary_wide<T, T, T>(w, out, [](T a, T b) { return T(a & b); }); break;
        case 1: drive_binary_wide<T, T, T>(w, out, [](T a, T b) { return T(a | b); }); break;
        case 2: drive_binary_wide<T, T, T>(w, out, [](T a, T b) { return T(a ^ b); }); break;
        case 3:
            if (is_bool) drive_binary<T, T, T>(w, out, [](T a, T b) { return b ? T(0) : T(a != 0); });
            else drive_binary<T, T, T>(w, out, [](T a, T b) { return int_shift_left<T>(a, b); });
            break;
        case 4:
            if (is_bool) drive_binary<T, T, T>(w, out, [](T a, T b) { return b ? T(0) : T(a != 0); });
            else drive_binary<T, T, T>(w, out, [](T a, T b) { return int_shift_right<T>(a, b); });
            break;
        default: return py::fail(no_kernel());
    }
    return {};
}

template <class C>
C float_binary_fn(std::uint8_t index, C a, C b) {
    constexpr C kLn2 = C(0.6931471805599453);
    switch (index) {
        case 0: return std::atan2(a, b);
        case 1: return std::hypot(a, b);
        case 2: return std::copysign(a, b);
        case 3: {
            if (a == b) return a + kLn2;
            const C m = std::isnan(a) ? b : std::isnan(b) ? a : (a > b ? a : b);
            return m + std::log1p(std::exp(-std::fabs(a - b)));
        }
        case 4: {
            if (a == b) return a + C(1);
            const C m = std::isnan(a) ? b : std::isnan(b) ? a : (a > b ? a : b);
            return m + std::log1p(std::exp2(-std::fabs(a - b))) / kLn2;
        }
        case 5:
            if (std::isnan(a)) return a;
            if (a == 0) return b;
            return a < 0 ? C(0) : C(1);
    }
    return a;
}

template <class P>
void float_binary_loop(std::uint8_t index, const Walk& w, u8* out, FpErrorFlags& f) {
    using S = typename P::St;
    using C = typename P::C;
    drive_binary<S, S, S>(w, out, [&](S a, S b) {
        const C x = P::load(a), y = P::load(b);
        const S r = P::store(float_binary_fn<C>(index, x, y));
        check_binary(double(x), double(y), P::wide(r), f);
        return r;
    });
}

template <class C>
C unary_math_fn(std::uint8_t index, C x) {
    switch (index) {
        case 0: return std::sqrt(x);
        case 1: return std::cbrt(x);
        case 2: return std::exp(x);
        case 3: return std::exp2(x);
        case 4: return std::expm1(x);
        case 5: return std::log(x);
        case 6: return std::log2(x);
        case 7: return std::log10(x);
        case 8: return std::log1p(x);
        case 9: return std::sin(x);
        case 10: return std::cos(x);
        case 11: return std::tan(x);
        case 12: return std::asin(x);
        case 13: return std::acos(x);
        case 14: return std::atan(x);
        case 15: return std::sinh(x);
        case 16: return std::cosh(x);
        case 17: return std::tanh(x);
        case 18: return std::asinh(x);
        case 19: return std::acosh(x);
        case 20: return C(0.5) * std::log1p(C(2) * x / (C(1) - x));
        case 21: return x * C(0.017453292519943295);
        case 22: return x * C(57.29577951308232);
        case 23: return std::nearbyint(x);
        case 24: return std::fabs(x);
    }
    return x;
}

bool unary_log_policy(std::uint8_t index) { return index == 5 || index == 6 || index == 7 || index == 8 || index == 20; }

template <class P>
void unary_math_loop(std::uint8_t index, const Walk& w, u8* out, FpErrorFlags& f) {
    using S = typename P::St;
    using C = typename P::C;
    const bool policy = unary_log_policy(index);
    if constexpr (!P::kHalf) {
        if (index == 0) {
            drive_unary_fast<S, S>(w, out, [](S x) { return S(std::sqrt(x)); }, [](S r) { return S(r - r); },
                                   [&](S x) {
                                       const S r = std::sqrt(x);
                                       check_unary(false, double(x), double(r), f);
                                       return r;
                                   });
            return;
        }
    }
    if constexpr (std::is_same_v<S, float>) {
        // Single precision goes through the double routine and one rounding, which gives the
        // correctly rounded result (the float routines of the C library are off by up to a few
        // units in the last place for several of these functions). Scalings and rounding stay exact in float.
        if (index <= 20) {
            drive_unary<S, S>(w, out, [&](S a) {
                const S r = S(unary_math_fn<double>(index, double(a)));
                check_unary(policy, double(a), double(r), f);
                return r;
            });
            return;
        }
    }
    drive_unary<S, S>(w, out, [&](S a) {
        const C x = P::load(a);
        const S r = P::store(unary_math_fn<C>(index, x));
        check_unary(policy, double(x), P::wide(r), f);
        return r;
    });
}

template <class T>
PyStatus complex_unary_math(std::uint8_t index, const Walk& w, u8* out) {
    // The C library's complex functions, in the precision of the parts.
    using F = typename CPart<T>::F;
    const auto c_library = [&](auto fn) {
        drive_unary<T, T>(w, out, [&](T a) {
            const std::complex<F> r = fn(std::complex<F>(a.re, a.im));
            return T{r.real(), r.imag()};
        });
        return PyStatus{};
    };
    switch (index) {
        case 0: return c_library([](std::complex<F> z) { return std::sqrt(z); });
        case 2: return c_library([](std::complex<F> z) { return std::exp(z); });
        case 5: return c_library([](std::complex<F> z) { return std::log(z); });
        case 7: return c_library([](std::complex<F> z) { return std::log(z) * F(0.4342944819032518); });
        case 9: return c_library([](std::complex<F> z) { return std::sin(z); });
        case 10: return c_library([](std::complex<F> z) { return std::cos(z); });
        default: return py::fail(PyError::runtime_error("complex loop is missing"));
    }
}

template <class T>
PyStatus int_unary(std::uint8_t index, const Walk& w, u8* out, FpErrorFlags& f) {
    switch (index) {
        case 0:
            drive_unary<T, T>(w, out, [&](T a) {
                T r;
                if (__builtin_sub_overflow(T(0), a, &r)) f.overflow = 1;
                return r;
            });
            break;
        case 1: case 6: case 7: case 8: case 9: drive_unary<T, T>(w, out, [](T a) { return a; }); break;
        case 2:
            if constexpr (kSigned<T>) {
                drive_unary<T, T>(w, out, [&](T a) {
                    if (a == std::numeric_limits<T>::min()) {
                        f.overflow = 1;
                        return a;
                    }
                    return a < 0 ? T(-a) : a;
                });
            } else {
                drive_unary<T, T>(w, out, [](T a) { return a; });
            }
            break;
        case 3: drive_unary<T, T>(w, out, [&](T a) { return int_mul<T>(a, a, f); }); break;
        case 4:
            drive_unary<T, T>(w, out, [&](T a) {
                if (a == 0) {
                    f.divide = 1;
                    return T(0);
                }
                if (a == 1) return T(1);
                if constexpr (kSigned<T>) {
                    if (a == -1) return T(-1);
                }
                return T(0);
            });
            break;
        case 5:
            drive_unary<T, T>(w, out, [](T a) {
                if constexpr (kSigned<T>) return T(a > 0 ? 1 : a < 0 ? -1 : 0);
                else return T(a != 0);
            });
            break;
        default: return py::fail(no_kernel());
    }
    return {};
}

PyStatus bool_unary(std::uint8_t index, const Walk& w, u8* out, FpErrorFlags& f) {
    using B = std::uint8_t;
    switch (index) {
        case 0: drive_unary<B, B>(w, out, [](B a) { return B(!a); }); break;
        case 4:
            drive_unary<B, B>(w, out, [&](B a) {
                if (!a) f.divide = 1;
                return B(a != 0);
            });
            break;
        default: drive_unary<B, B>(w, out, [](B a) { return B(a != 0); }); break;
    }
    return {};
}

template <class P>
void float_unary_arith(std::uint8_t index, const Walk& w, u8* out, FpErrorFlags& f) {
    using S = typename P::St;
    const S one = P::store(typename P::C(1));
    if constexpr (!P::kHalf) {
        // square is the product of each element with itself and reciprocal the quotient of 1 by
        // each: the product's and the quotient's marked loops over the walk with the element as
        // both operands, or with 1 (stepping 0) as the dividend.
        if (index == 3 || index == 4) {
            Walk pair = w;
            pair.base[1] = w.base[0];
            pair.strides[1] = w.strides[0];
            if (index == 3) {
                drive_float_arith<P, FloatOp::Multiply>(pair, out, [&](S a, S) { return f_mul<P>(a, a, f); });
            } else {
                pair.base[0] = reinterpret_cast<const u8*>(&one);
                pair.strides[0].fill(0);
                drive_float_arith<P, FloatOp::Divide>(pair, out, [&](S, S b) { return f_div<P>(one, b, f); });
            }
            return;
        }
    }
    switch (index) {
        case 0: drive_unary<S, S>(w, out, [](S a) {
                if constexpr (P::kHalf) return f16_from_f64(-f16_to_f64(a));
                else return S(-a);
            }); break;
        case 1: case 6: drive_unary<S, S>(w, out, [](S a) { return a; }); break;
        case 2: drive_unary<S, S>(w, out, [](S a) {
                if constexpr (P::kHalf) return f16_from_f64(std::fabs(f16_to_f64(a)));
                else return S(std::fabs(a));
            }); break;
        case 3: drive_unary<S, S>(w, out, [&](S a) { return f_mul<P>(a, a, f); }); break;
        case 4: drive_unary<S, S>(w, out, [&](S a) { return f_div<P>(one, a, f); }); break;
        case 5: drive_unary<S, S>(w, out, [](S a) {
                const double x = P::wide(a);
                if (std::isnan(x)) return a;
                return P::store(typename P::C(x > 0 ? 1 : x < 0 ? -1 : 0));
            }); break;
        case 7: drive_unary<S, S>(w, out, [](S a) { return P::store(typename P::C(std::floor(P::wide(a)))); }); break;
        case 8: drive_unary<S, S>(w, out, [](S a) { return P::store(typename P::C(std::ceil(P::wide(a)))); }); break;
        case 9: drive_unary<S, S>(w, out, [](S a) { return P::store(typename P::C(std::trunc(P::wide(a)))); }); break;
    }
}

template <class T>
void complex_unary_arith(std::uint8_t index, const Walk& w, u8* out, FpErrorFlags& f) {
    using F = typename CPart<T>::F;
    switch (index) {
        case 0: drive_unary<T, T>(w, out, [](T a) { return T{F(-a.re), F(-a.im)}; }); break;
        case 1: drive_unary<T, T>(w, out, [](T a) { return a; }); break;
        case 2: drive_unary<T, F>(w, out, [](T a) { return F(std::hypot(double(a.re), double(a.im))); }); break;
        case 3: drive_unary<T, T>(w, out, [&](T a) { return c_arith<T>(2, a, a, f); }); break;
        case 4: drive_unary<T, T>(w, out, [&](T a) { return complex_reciprocal(a, f); }); break;
        case 5:
            drive_unary<T, T>(w, out, [](T a) {
                const double n = std::hypot(double(a.re), double(a.im));
                if (n == 0) return T{0, 0};
                return T{F(a.re / n), F(a.im / n)};
            });
            break;
        case 6: drive_unary<T, T>(w, out, [](T a) { return T{a.re, F(-a.im)}; }); break;
        case 7: drive_unary<T, T>(w, out, [](T a) { return T{F(std::floor(double(a.re))), 0}; }); break;
        case 8: drive_unary<T, T>(w, out, [](T a) { return T{F(std::ceil(double(a.re))), 0}; }); break;
        case 9: drive_unary<T, T>(w, out, [](T a) { return T{F(std::trunc(double(a.re))), 0}; }); break;
    }
}

template <class T>
void predicate_loop(std::uint8_t index, DTypeCode code, const Walk& w, u8* out) {
    if constexpr (std::is_floating_point_v<T>) {
        // float32 and float64 elements: the tests below on the value itself (widening changes
        // none of them), written as comparisons and a bit test, which the compiler vectorises.
        using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
        constexpr T kInf = std::numeric_limits<T>::infinity();
        switch (index) {
            case 0: return drive_unary<T, std::uint8_t>(w, out, [](T a) { return std::uint8_t(a != a); });
            case 1: return drive_unary<T, std::uint8_t>(w, out, [](T a) { return std::uint8_t(std::fabs(a) == kInf); });
            case 2: return drive_unary<T, std::uint8_t>(w, out, [](T a) { return std::uint8_t(std::fabs(a) < kInf); });
            case 3:
                return drive_unary<T, std::uint8_t>(w, out, [](T a) { return std::uint8_t(std::bit_cast<U>(a) >> (8 * sizeof(T) - 1)); });
        }
    }
    drive_unary<T, std::uint8_t>(w, out, [&](T a) {
        unsigned char bytes[16] = {};
        element_write<T>(bytes, a);
        const NumericScalar s = element_bytes_to_scalar(code, bytes);
        bool r = false;
        if (s.tag == NumericScalar::Float) {
            switch (index) {
                case 0: r = std::isnan(s.re); break;
                case 1: r = std::isinf(s.re); break;
                case 2: r = std::isfinite(s.re); break;
                case 3: r = std::signbit(s.re); break;
            }
        } else if (s.tag == NumericScalar::Complex) {
            switch (index) {
                case 0: r = std::isnan(s.re) || std::isnan(s.im); break;
                case 1: r = std::isinf(s.re) || std::isinf(s.im); break;
                case 2: r = std::isfinite(s.re) && std::isfinite(s.im); break;
                case 3: r = false; break;
            }
        } else {
            r = index == 2 || (index == 3 && s.tag == NumericScalar::Int && s.i < 0);
        }
        return std::uint8_t(r);
    });
}

// Calls fn with a value of the storage type of a numeric code.
template <class Fn>
PyStatus with_storage_type(DTypeCode code, Fn&& fn) {
    switch (code) {
        case DTypeCode::Bool: return fn(std::uint8_t{});
        case DTypeCode::Int8: return fn(std::int8_t{});
        case DTypeCode::Int16: return fn(std::int16_t{});
        case DTypeCode::Int32: return fn(std::int32_t{});
        case DTypeCode::Int64: return fn(std::int64_t{});
        case DTypeCode::UInt8: return fn(std::uint8_t{});
        case DTypeCode::UInt16: return fn(std::uint16_t{});
        case DTypeCode::UInt32: return fn(std::uint32_t{});
        case DTypeCode::UInt64: return fn(std::uint64_t{});
        case DTypeCode::Float16: return fn(std::uint16_t{});
        case DTypeCode::Float32: return fn(float{});
        case DTypeCode::Float64: return fn(double{});
        case DTypeCode::Complex64: return fn(C64{});
        case DTypeCode::Complex128: return fn(C128{});
        default: return py::fail(no_kernel());
    }
}

bool is_int_code(DTypeCode c) { return std::uint8_t(c) >= 1 && std::uint8_t(c) <= 8; }

template <class Fn>
PyStatus with_int_type(DTypeCode code, Fn&& fn) {
    switch (code) {
        case DTypeCode::Int8: return fn(std::int8_t{});
        case DTypeCode::Int16: return fn(std::int16_t{});
        case DTypeCode::Int32: return fn(std::int32_t{});
        case DTypeCode::Int64: return fn(std::int64_t{});
        case DTypeCode::UInt8: return fn(std::uint8_t{});
        case DTypeCode::UInt16: return fn(std::uint16_t{});
        case DTypeCode::UInt32: return fn(std::uint32_t{});
        case DTypeCode::UInt64: return fn(std::uint64_t{});
        default: return py::fail(no_kernel());
    }
}

template <class Fn>
PyStatus with_float_precision(DTypeCode code, Fn&& fn) {
    switch (code) {
        case DTypeCode::Float16: return fn(P16{});
        case DTypeCode::Float32: return fn(P32{});
        case DTypeCode::Float64: return fn(P64{});
        default: return py::fail(no_kernel());
    }
}

}  // namespace

double FloatKernels::floor_div_core(double a, double b) {
    if (b == 0) return a / b;
    const double m = std::fmod(a, b);
    double d = (a - m) / b;
    if (m != 0 && ((m < 0) != (b < 0))) d = d - 1;
    if (d != 0 || std::isnan(d)) {
        double q = std::floor(d);
        if (d - q > 0.5) q = q + 1;
        return q;
    }
    return std::copysign(0.0, a / b);
}

double FloatKernels::mod_core(double a, double b) {
    if (b == 0) return NAN;
    const double m = std::fmod(a, b);
    if (m == 0) return std::copysign(0.0, b);
    if ((m < 0) != (b < 0)) return m + b;
    return m;
}

void check_result_fp_flags(std::span<const double> inputs, double result, FpErrorFlags& f) {
    bool any_nan = false, all_finite = true;
    for (double x : inputs) {
        any_nan |= std::isnan(x);
        all_finite &= std::isfinite(x);
    }
    if (std::isnan(result)) {
        if (!any_nan) f.invalid = 1;
    } else if (std::isinf(result) && all_finite) {
        f.overflow = 1;
    }
}

std::uint64_t loop_output_itemsize(UfuncCategory category, std::uint8_t index, DTypeCode loop) {
    switch (category) {
        case UfuncCategory::Comparison:
        case UfuncCategory::Logical:
        case UfuncCategory::LogicalNot:
        case UfuncCategory::FloatPredicate: return 1;
        case UfuncCategory::UnaryArithmetic:
            if (index == 2 && loop == DTypeCode::Complex64) return 4;
            if (index == 2 && loop == DTypeCode::Complex128) return 8;
            break;
        default: break;
    }
    return dtype_info(loop).itemsize;
}

bool float64_arith_element(UfuncCategory category, std::uint8_t index, double a, double b, double& r, FpErrorFlags& f) {
    if (category == UfuncCategory::TrueDivide) {
        r = f_div<P64>(a, b, f);
        return true;
    }
    if (category != UfuncCategory::Arithmetic) return false;
    switch (index) {
        case 0: r = f_add<P64>(a, b, f); return true;
        case 1: r = f_sub<P64>(a, b, f); return true;
        case 2: r = f_mul<P64>(a, b, f); return true;
        default: return false;
    }
}

bool single_element_loop(UfuncCategory category, std::uint8_t index, DTypeCode loop, std::size_t n,
                         const unsigned char* const* in, unsigned char* out, FpErrorFlags& f) {
    if (loop == DTypeCode::Int64) {
        if (n != 2) return false;
        const auto a = element_read<std::int64_t>(in[0]), b = element_read<std::int64_t>(in[1]);
        if (category == UfuncCategory::Comparison) return compare_element(index, a, b, out);
        if (category != UfuncCategory::Arithmetic) return false;
        // int_arith's sum, difference and product, overflow flagged.
        switch (index) {
            case 0: element_write(out, int_add(a, b, f)); return true;
            case 1: element_write(out, int_sub(a, b, f)); return true;
            case 2: element_write(out, int_mul(a, b, f)); return true;
            default: return false;
        }
    }
    if (loop != DTypeCode::Float64) return false;
    const double a = element_read<double>(in[0]);
    if (n == 2) {
        const double b = element_read<double>(in[1]);
        if (category == UfuncCategory::Comparison) return compare_element(index, a, b, out);
        // Which NaN a sum or product of two NaNs keeps is the compiled loop's choice of operand
        // order: the loop answers for those.
        if (std::isnan(a) && std::isnan(b)) return false;
        double r;
        if (!float64_arith_element(category, index, a, b, r, f)) return false;
        element_write(out, r);
        return true;
    }
    if (n != 1) return false;
    double r;
    if (category == UfuncCategory::UnaryArithmetic) {
        // float_unary_arith's negative, positive and absolute.
        switch (index) {
            case 0: r = -a; break;
            case 1: case 6: r = a; break;
            case 2: r = std::fabs(a); break;
            default: return false;
        }
    } else if (category == UfuncCategory::UnaryMath && index == 0) {
        // unary_math_loop's sqrt, whose flags its checked path sets only for a result that is
        // not finite.
        r = std::sqrt(a);
        check_unary(false, a, r, f);
    } else {
        return false;
    }
    element_write(out, r);
    return true;
}

PyStatus numeric_ufunc_loop(UfuncCategory category, std::uint8_t index, DTypeCode loop,
                            std::span<const LoopOperand> operands, std::span<const std::uint64_t> shape, u8* out,
                            std::uint64_t out_bytes, FpErrorFlags& f, bool scalar_exponent_power,
                            bool int_overflow_wanted) {
    const std::uint8_t code = std::uint8_t(loop);
    if (code >= 14) return py::fail(no_kernel());
    const bool binary = category_is_binary(category);
    const std::size_t nops = binary ? 2 : 1;
    if (category == UfuncCategory::Special) return py::fail(no_kernel());
    // Selection first: unserved combinations fail before any element is touched.
    const bool is_float = loop == DTypeCode::Float16 || loop == DTypeCode::Float32 || loop == DTypeCode::Float64;
    const bool is_complex = loop == DTypeCode::Complex64 || loop == DTypeCode::Complex128;
    switch (category) {
        case UfuncCategory::Bitwise:
        case UfuncCategory::Invert:
            if (code > 8) return py::fail(no_kernel());
            break;
        case UfuncCategory::FloatBinary:
            if (!is_float) return py::fail(no_kernel());
            break;
        case UfuncCategory::UnaryMath:
            if (!is_float && !is_complex) return py::fail(no_kernel());
            if (is_complex && !(index == 0 || index == 2 || index == 5 || index == 7 || index == 9 || index == 10))
                return py::fail(PyError::runtime_error("complex loop is missing"));
            break;
        default: break;
    }
    if (operands.size() < nops) panic("the ufunc loop has an operand per input");
    const Walk w = make_walk(operands, shape, nops);
    if (w.count * loop_output_itemsize(category, index, loop) > out_bytes) panic("the ufunc output holds every result");

    switch (category) {
        case UfuncCategory::Arithmetic:
            if (loop == DTypeCode::Bool) return bool_arith(index, w, out, f);
            if (is_int_code(loop))
                return with_int_type(loop, [&](auto t) -> PyStatus {
                    if (!int_overflow_wanted && int_arith_plain<decltype(t)>(index, w, out)) return {};
                    return int_arith<decltype(t)>(index, w, out, f);
                });
            if (is_float)
                return with_float_precision(loop, [&](auto p) { return float_arith<decltype(p)>(index, w, out, f, scalar_exponent_power); });
            if (loop == DTypeCode::Complex64) complex_arith<C64>(index, w, out, f);
            else complex_arith<C128>(index, w, out, f);
            return {};
        case UfuncCategory::TrueDivide:
            if (loop == DTypeCode::Bool) return bool_arith(3, w, out, f);
            if (is_int_code(loop))
                return with_int_type(loop, [&](auto t) -> PyStatus {
                    using T = decltype(t);
                    drive_binary<T, T, T>(w, out, [&](T a, T b) { return int_floor_divide(a, b, f); });
                    return {};
                });
            if (is_float)
                return with_float_precision(loop, [&](auto p) -> PyStatus {
                    float_divide<decltype(p)>(w, out, f);
                    return {};
                });
            if (loop == DTypeCode::Complex64) complex_arith<C64>(3, w, out, f);
            else complex_arith<C128>(3, w, out, f);
            return {};
        case UfuncCategory::Comparison:
            if (loop == DTypeCode::Float16) {
                drive_binary<std::uint16_t, std::uint16_t, std::uint8_t>(
                    w, out, [&](std::uint16_t a, std::uint16_t b) { return std::uint8_t(comparison_predicate(index, f16_partial_cmp(a, b))); });
                return {};
            }
            if (is_complex) {
                if (loop == DTypeCode::Complex64)
                    drive_binary<C64, C64, std::uint8_t>(w, out, [&](C64 a, C64 b) {
                        return std::uint8_t(comparison_predicate(index, complex_compare(widen(a), widen(b))));
                    });
                else
                    drive_binary<C128, C128, std::uint8_t>(w, out, [&](C128 a, C128 b) {
                        return std::uint8_t(comparison_predicate(index, complex_compare(a, b)));
                    });
                return {};
            }
            return with_storage_type(loop, [&](auto t) -> PyStatus {
                using T = decltype(t);
                if constexpr (std::is_arithmetic_v<T>) compare_plain<T>(index, w, out);
                return {};
            });
        case UfuncCategory::Logical: {
            using B = std::uint8_t;
            switch (index) {
                case 0: drive_binary_wide<B, B, B>(w, out, [](B a, B b) { return B(a && b); }); break;
                case 1: drive_binary_wide<B, B, B>(w, out, [](B a, B b) { return B(a || b); }); break;
                default: drive_binary_wide<B, B, B>(w, out, [](B a, B b) { return B((a != 0) != (b != 0)); }); break;
            }
            return {};
        }
        case UfuncCategory::Bitwise:
            if (loop == DTypeCode::Bool) return bitwise_loop<std::uint8_t>(index, w, out, true);
            return with_int_type(loop, [&](auto t) { return bitwise_loop<decltype(t)>(index, w, out, false); });
        case UfuncCategory::FloatBinary:
            return with_float_precision(loop, [&](auto p) -> PyStatus {
                float_binary_loop<decltype(p)>(index, w, out, f);
                return {};
            });
        case UfuncCategory::UnaryArithmetic:
            if (loop == DTypeCode::Bool) return bool_unary(index, w, out, f);
            if (is_int_code(loop)) return with_int_type(loop, [&](auto t) { return int_unary<decltype(t)>(index, w, out, f); });
            if (is_float)
                return with_float_precision(loop, [&](auto p) -> PyStatus {
                    float_unary_arith<decltype(p)>(index, w, out, f);
                    return {};
                });
            if (loop == DTypeCode::Complex64) complex_unary_arith<C64>(index, w, out, f);
            else complex_unary_arith<C128>(index, w, out, f);
            return {};
        case UfuncCategory::UnaryMath:
            if (is_float)
                return with_float_precision(loop, [&](auto p) -> PyStatus {
                    unary_math_loop<decltype(p)>(index, w, out, f);
                    return {};
                });
            if (loop == DTypeCode::Complex64) return complex_unary_math<C64>(index, w, out);
            return complex_unary_math<C128>(index, w, out);
        case UfuncCategory::Invert:
            if (loop == DTypeCode::Bool) {
                drive_unary<std::uint8_t, std::uint8_t>(w, out, [](std::uint8_t a) { return std::uint8_t(!a); });
                return {};
            }
            return with_int_type(loop, [&](auto t) -> PyStatus {
                using T = decltype(t);
                drive_unary<T, T>(w, out, [](T a) { return T(~a); });
                return {};
            });
        case UfuncCategory::LogicalNot:
            drive_unary<std::uint8_t, std::uint8_t>(w, out, [](std::uint8_t a) { return std::uint8_t(!a); });
            return {};
        case UfuncCategory::FloatPredicate:
            return with_storage_type(loop, [&](auto t) -> PyStatus {
                predicate_loop<decltype(t)>(index, loop, w, out);
                return {};
            });
        case UfuncCategory::Special: break;
    }
    return py::fail(no_kernel());
}

void advise_huge_pages(char* data, std::uint64_t size) {
    if (size >= (std::uint64_t{4} << 20)) prefer_huge_pages(data, size);
}

std::string overwrite_buffer(std::uint64_t size, bool unread) {
    std::string bytes = take_pooled_buffer(size, unread);
    const bool fresh = bytes.capacity() < size;
    bytes.resize_and_overwrite(size, [size, fresh](char* data, std::size_t) {
        if (fresh) advise_huge_pages(data, size);
        // The length is returned from the capture: libstdc++ 12 hands the operation its capacity.
        return size;
    });
    return bytes;
}

std::string zeroed_buffer(std::uint64_t size) {
    std::string bytes = overwrite_buffer(size);
    if (size) std::memset(bytes.data(), 0, size);
    return bytes;
}

}  // namespace tw::numpy
