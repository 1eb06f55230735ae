// The complex eigen, SVD and Cholesky paths.
#include "numpy/linalg_complex.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#if defined(__x86_64__) && defined(__SSE2__)
// Only decides whether the AVX-512 variants are compiled in. Whether they run is settled at run
// time by complex_have_avx512.
#define TW_COMPLEX_X86 1
#include <immintrin.h>
#endif

namespace tw::numpy {

namespace {

// 2^-52, the gap between 1.0 and the next double. complex_svd scales it by a norm and the larger
// dimension to tell rank from rounding noise.
constexpr double kEps = 2.220446049250313e-16;

Complex cmul(Complex a, Complex b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
Complex cadd(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
Complex csub(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
Complex cconj(Complex a) { return {a.re, -a.im}; }
Complex cscale(double s, Complex a) { return {s * a.re, s * a.im}; }
Complex cdivr(Complex a, double d) { return {a.re / d, a.im / d}; }
// hypot, not the root of re² + im², so that large or tiny parts don't overflow or vanish when
// squared.
double cabs(Complex a) { return std::hypot(a.re, a.im); }

using CVec = std::vector<Complex>;

// Σ conj(x_i) · y_i, added in order.
Complex vdot(const CVec& x, const CVec& y) {
    // The first argument is the conjugated one, so the coefficient of v along a unit vector p is
    // vdot(p, v). Swapping the arguments would conjugate it and break the projections below.
    Complex s{0.0, 0.0};
    for (std::size_t i = 0; i < x.size(); ++i) s = cadd(s, cmul(cconj(x[i]), y[i]));
    return s;
}

// A plain root of summed squares without the scaling of split_scaled_norm; it serves the
// eigenvector and basis candidates. The imaginary part of vdot(v, v) cancels, so only the real
// part is read.
double vec_length(const CVec& v) { return std::sqrt(vdot(v, v).re); }

// The vector multiplied by the phase that makes its first largest entry real and positive.
void phase_normalise(CVec& c) {
    std::size_t pivot = 0;
    // Starting below zero lets an entry of magnitude 0 become the pivot, and the strict comparison
    // below keeps the earliest of equal magnitudes.
    double best = -1.0;
    for (std::size_t i = 0; i < c.size(); ++i) {
        const double m = cabs(c[i]);
        if (m > best) {
            best = m;
            pivot = i;
        }
    }
    if (c.empty()) return;
    // With a pivot of 3+4i the factor is (3-4i)/5 = 0.6-0.8i, and the pivot becomes 5+0i. A zero
    // vector would give 0/0 here, so the callers drop short candidates and normalise the rest
    // first.
    const Complex factor = cdivr(cconj(c[pivot]), cabs(c[pivot]));
    for (Complex& z : c) z = cmul(z, factor);
}

CVec column_of(const ComplexDense& m, std::size_t j) {
    CVec v(m.rows);
    for (std::size_t r = 0; r < m.rows; ++r) v[r] = m.get(r, j);
    return v;
}

void set_column(ComplexDense& m, std::size_t j, const CVec& v) {
    for (std::size_t r = 0; r < m.rows; ++r) m.set(r, j, v[r]);
}

// Each column must hold at least `rows` entries. The row count is passed separately so that an
// empty list still yields a matrix of the right height.
ComplexDense from_columns(const std::vector<CVec>& cols, std::size_t rows) {
    ComplexDense m;
    m.rows = rows;
    m.cols = cols.size();
    m.data.assign(rows * cols.size(), Complex{});
    for (std::size_t j = 0; j < cols.size(); ++j) set_column(m, j, cols[j]);
    return m;
}

// The complex vector top + 1j · bottom of a real-block eigenvector.
CVec unblock(const std::vector<Complex>& top, const std::vector<Complex>& bottom) {
    // If the real block [[Re, -Im], [Im, Re]] maps (x, y) to λ(x, y), then the complex matrix maps
    // x + iy to λ(x + iy). This holds for complex x and y too, so the halves can't just be stored
    // as real and imaginary parts.
    CVec c(top.size());
    for (std::size_t i = 0; i < top.size(); ++i) c[i] = cadd(top[i], cmul(Complex{0.0, 1.0}, bottom[i]));
    return c;
}

CVec orthogonalize(const CVec& vector, const std::vector<CVec>& basis) {
    CVec v = vector;
    // The second pass removes the components that rounding leaves after the first. The basis
    // vectors must have unit length, as the projection is not divided by their squared norm.
    for (int pass = 0; pass < 2; ++pass)
        for (const CVec& c : basis) {
            const Complex d = vdot(c, v);
            for (std::size_t i = 0; i < v.size(); ++i) v[i] = csub(v[i], cmul(d, c[i]));
        }
    return v;
}

// Extends an orthonormal list to `count` vectors by trying the coordinate vectors in order and
// keeping what is left after orthogonalising. From {e0} with size 2, seed 0 leaves nothing and is
// skipped, then seed 1 adds e1. The list can come back shorter than `count` if the seeds run out,
// so complex_svd checks the final length.
std::vector<CVec> complete_basis(std::vector<CVec> result, std::size_t size, std::size_t count) {
    for (std::size_t seed = 0; seed < size; ++seed) {
        if (result.size() == count) break;
        CVec candidate(size, Complex{});
        candidate[seed] = {1.0, 0.0};
        candidate = orthogonalize(candidate, result);
        const double length = vec_length(candidate);
        // A residual this short is mostly rounding noise; dividing by its length would blow that
        // noise up into a false direction.
        if (length > 1e-10) {
            for (Complex& z : candidate) z = cdivr(z, length);
            result.push_back(std::move(candidate));
        }
    }
    return result;
}

// Saturates instead of wrapping, so a huge n can't turn into a small work charge.
std::uint64_t cube(std::uint64_t n) { return saturating_mul(saturating_mul(n, n), n); }

// Limits for hypot_lanes. With the larger operand at most 2^511 the sum of squares is at most
// 2^1023, still finite. A smaller operand below 2^-459 is left out of the squaring path, and at a
// ratio of 2^-54 or less the plain sum is used.
constexpr double kHypotLarge = 0x1p+511, kHypotTiny = 0x1p-459, kHypotEps = 0x1p-54;

#ifdef TW_COMPLEX_X86
bool complex_have_avx512() {
    // Cached on first use, so the per-column calls pay only for reading a flag.
    static const bool yes = __builtin_cpu_supports("avx512f");
    return yes;
}

__attribute__((target("avx512f"))) inline __mmask8 tail_mask(std::size_t n, std::size_t i) {
    // Expects i < n. With n = 11 and i = 8 three elements remain and the mask is 0b111; the masked
    // loads and stores then leave memory past the end alone.
    return n - i >= 8 ? __mmask8(0xFF) : __mmask8((1u << (n - i)) - 1);
}

// std::hypot of each lane, for lanes whose operands are finite and of ordinary size, in the C
// library's own operations (the squares' root with its one-step correction); the other lanes come
// back unset in `done`.
__attribute__((target("avx512f"))) inline __m512d hypot_lanes(__m512d re, __m512d im, __mmask8& done) {
    const __m512d x = _mm512_abs_pd(re), y = _mm512_abs_pd(im);
    const __mmask8 x_less = _mm512_cmp_pd_mask(x, y, _CMP_LT_OQ);
    // The blend takes its second source where the mask is set, so ax is the larger magnitude and
    // ay the smaller. The limits below depend on that order.
    const __m512d ax = _mm512_mask_blend_pd(x_less, x, y);
    const __m512d ay = _mm512_mask_blend_pd(x_less, y, x);
    const __m512d inf = _mm512_set1_pd(std::numeric_limits<double>::infinity());
    // Ordered comparisons are false for NaN, so lanes with a NaN or an infinity drop out of `done`
    // and go to std::hypot, which has its own rules for them.
    const __mmask8 finite = _mm512_cmp_pd_mask(ax, inf, _CMP_LT_OQ) & _mm512_cmp_pd_mask(ay, inf, _CMP_LT_OQ);
    const __mmask8 not_large = _mm512_cmp_pd_mask(ax, _mm512_set1_pd(kHypotLarge), _CMP_LE_OQ);
    const __mmask8 not_tiny = _mm512_cmp_pd_mask(ay, _mm512_set1_pd(kHypotTiny), _CMP_GE_OQ);
    const __m512d sum = _mm512_add_pd(ax, ay);
    // Widely varying operands: the sum is the result.
    const __mmask8 wide = _mm512_cmp_pd_mask(ay, _mm512_mul_pd(ax, _mm512_set1_pd(kHypotEps)), _CMP_LE_OQ);
    // The same ratio test as `wide`, but dividing the small operand instead of multiplying the
    // large one; it is used for lanes whose ay is below the tiny limit.
    const __mmask8 tiny_wide =
        _mm512_cmp_pd_mask(ax, _mm512_div_pd(ay, _mm512_set1_pd(kHypotEps)), _CMP_GE_OQ);
    const __m512d two = _mm512_set1_pd(2.0);
    const __m512d squares = _mm512_add_pd(_mm512_mul_pd(ax, ax), _mm512_mul_pd(ay, ay));
    __m512d h = _mm512_mask_sqrt_pd(squares, 0xFF, squares);
    // Both variants below compute h² - ax² - ay², arranged around h - ay when h <= 2·ay and around
    // h - ax otherwise, to limit cancellation. For 4 and 3, h = 5 <= 6, da = 2, and both terms are
    // 0, so the root stands.
    const __mmask8 near = _mm512_cmp_pd_mask(h, _mm512_mul_pd(two, ay), _CMP_LE_OQ);
    const __m512d da = _mm512_sub_pd(h, ay), db = _mm512_sub_pd(h, ax);
    const __m512d t1a = _mm512_mul_pd(ax, _mm512_sub_pd(_mm512_mul_pd(two, da), ax));
    const __m512d t2a = _mm512_mul_pd(_mm512_sub_pd(da, _mm512_mul_pd(two, _mm512_sub_pd(ax, ay))), da);
    const __m512d t1b = _mm512_mul_pd(_mm512_mul_pd(two, db), _mm512_sub_pd(ax, _mm512_mul_pd(two, ay)));
    const __m512d t2b = _mm512_add_pd(
        _mm512_mul_pd(_mm512_sub_pd(_mm512_mul_pd(_mm512_set1_pd(4.0), db), ay), ay), _mm512_mul_pd(db, db));
    const __m512d t = _mm512_add_pd(_mm512_mask_blend_pd(near, t1b, t1a), _mm512_mask_blend_pd(near, t2b, t2a));
    // One Newton step on the root. Two zero operands make this 0/0, but their lane counts as tiny
    // and takes `sum` in the final blend.
    h = _mm512_sub_pd(h, _mm512_div_pd(t, _mm512_mul_pd(two, h)));
    const __mmask8 ordinary = finite & not_large;
    const __mmask8 common = ordinary & not_tiny;
    // A tiny ay is still settled here when ax dwarfs it, since the sum is then the answer. Tiny
    // lanes of similar size are left to the caller.
    done = common | (ordinary & ~not_tiny & tiny_wide);
    return _mm512_mask_blend_pd(common & ~wide, sum, h);
}

// The magnitudes of n complex values given as real and imaginary parts.
__attribute__((target("avx512f"))) void magnitudes_avx512(const double* re, const double* im, std::size_t n,
                                                          double* out) {
    // `out` must not overlap the inputs: the vector store comes before the unfinished lanes are
    // read again from `re` and `im`.
    std::size_t i = 0;
    for (; i < n; i += 8) {
        const __mmask8 lanes = tail_mask(n, i);
        __mmask8 done;
        const __m512d m = hypot_lanes(_mm512_maskz_loadu_pd(lanes, re + i), _mm512_maskz_loadu_pd(lanes, im + i), done);
        _mm512_mask_storeu_pd(out + i, lanes, m);
        // Visits the active lanes that are not done, clearing the lowest set bit each time:
        // 0b10100 gives lane 2, then lane 4.
        for (unsigned k = lanes & ~done; k; k &= k - 1) {
            const unsigned j = unsigned(__builtin_ctz(k));
            out[i + j] = std::hypot(re[i + j], im[i + j]);
        }
    }
}

// Whether the lanes above agree with this C library's hypot: checked once on values from every
// branch, so that a library computing it otherwise keeps its own results.
bool hypot_lanes_agree() {
    static const bool agree = [] {
        constexpr std::size_t kCount = 64;
        double re[kCount], im[kCount], got[kCount];
        // A fixed seed, so the test values are the same in each run.
        std::uint64_t x = 12345;
        for (std::size_t i = 0; i < kCount; ++i) {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            const double a = double(x >> 11) / double(1ULL << 53) * 2.0 - 1.0;
            re[i] = std::ldexp(a, int(i % 5) * 8 - 16);
            // Every seventh imaginary part is 2^-56 of the real value before that is scaled, which
            // reaches the widely varying branch; the others lie in [-0.5, 0.5) against real parts
            // scaled by 2^-16 to 2^16.
            im[i] = (i % 7 == 0) ? a * 0x1p-56 : double(x >> 40) / double(1ULL << 24) - 0.5;
        }
        magnitudes_avx512(re, im, kCount, got);
        for (std::size_t i = 0; i < kCount; ++i) {
            const double want = std::hypot(re[i], im[i]);
            // Compares bit patterns, so a difference in the last place is enough to send
            // `magnitudes` back to std::hypot.
            if (std::memcmp(&want, &got[i], sizeof want) != 0) return false;
        }
        return true;
    }();
    return agree;
}

// squares[i] = (m[i] / safe)², and whether any m[i] is NaN with the largest of the others.
__attribute__((target("avx512f"))) double scaled_squares_avx512(const double* m, std::size_t n, double* out,
                                                                bool& nan) {
    __m512d top = _mm512_set1_pd(-std::numeric_limits<double>::infinity());
    __mmask8 unordered = 0;
    for (std::size_t i = 0; i < n; i += 8) {
        const __mmask8 lanes = tail_mask(n, i);
        const __m512d v = _mm512_mask_loadu_pd(top, lanes, m + i);
        unordered |= _mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q);
        top = _mm512_mask_max_pd(top, 0xFF, top, v);
    }
    // With a NaN present the returned scale has no meaning; the caller must test `nan` first.
    nan = unordered != 0;
    alignas(64) double lanes_top[8];
    _mm512_store_pd(lanes_top, top);
    double scale = lanes_top[0];
    for (double t : lanes_top) scale = std::max(scale, t);
    // Leaves before `out` is written: a NaN or infinite scale decides the norm without any
    // squares.
    if (nan || std::isinf(scale)) return scale;
    // An all-zero column is divided by 1, giving squares of 0 where 0/0 would give NaN.
    const __m512d safe = _mm512_set1_pd(scale == 0 ? 1.0 : scale);
    for (std::size_t i = 0; i < n; i += 8) {
        const __mmask8 lanes = tail_mask(n, i);
        const __m512d r = _mm512_div_pd(_mm512_maskz_loadu_pd(lanes, m + i), safe);
        _mm512_mask_storeu_pd(out + i, lanes, _mm512_mul_pd(r, r));
    }
    return scale;
}

// The terms conj(x_i / lx) · (y_i / ly) of the scaled columns' inner product.
__attribute__((target("avx512f"))) void cosine_terms_avx512(const double* xr, const double* xi, const double* yr,
                                                            const double* yi, std::size_t n, double lx, double ly,
                                                            double* tr, double* ti) {
    const __m512d vlx = _mm512_set1_pd(lx), vly = _mm512_set1_pd(ly);
    const __m512d sign = _mm512_set1_pd(-0.0);
    for (std::size_t i = 0; i < n; i += 8) {
        const __mmask8 lanes = tail_mask(n, i);
        const __m512d ar = _mm512_div_pd(_mm512_maskz_loadu_pd(lanes, xr + i), vlx);
        // Flipping the sign bit of the imaginary part conjugates x, as cconj does in the scalar
        // loop.
        const __m512d ai = _mm512_castsi512_pd(_mm512_xor_si512(
            _mm512_castpd_si512(_mm512_div_pd(_mm512_maskz_loadu_pd(lanes, xi + i), vlx)), _mm512_castpd_si512(sign)));
        const __m512d br = _mm512_div_pd(_mm512_maskz_loadu_pd(lanes, yr + i), vly);
        const __m512d bi = _mm512_div_pd(_mm512_maskz_loadu_pd(lanes, yi + i), vly);
        _mm512_mask_storeu_pd(tr + i, lanes, _mm512_sub_pd(_mm512_mul_pd(ar, br), _mm512_mul_pd(ai, bi)));
        _mm512_mask_storeu_pd(ti + i, lanes, _mm512_add_pd(_mm512_mul_pd(ar, bi), _mm512_mul_pd(ai, br)));
    }
}

// x ← c·x − sp·y and y ← s·x + cp·y on two split columns.
__attribute__((target("avx512f"))) void rotate_split_avx512(double* xr, double* xi, double* yr, double* yi,
                                                            std::size_t n, double c, double s, Complex sp,
                                                            Complex cp) {
    const __m512d vc = _mm512_set1_pd(c), vs = _mm512_set1_pd(s);
    const __m512d spr = _mm512_set1_pd(sp.re), spi = _mm512_set1_pd(sp.im);
    const __m512d cpr = _mm512_set1_pd(cp.re), cpi = _mm512_set1_pd(cp.im);
    for (std::size_t i = 0; i < n; i += 8) {
        const __mmask8 lanes = tail_mask(n, i);
        // Both columns are loaded before any store, because the new y needs the old x. The two
        // columns must not overlap.
        const __m512d ar = _mm512_maskz_loadu_pd(lanes, xr + i), ai = _mm512_maskz_loadu_pd(lanes, xi + i);
        const __m512d br = _mm512_maskz_loadu_pd(lanes, yr + i), bi = _mm512_maskz_loadu_pd(lanes, yi + i);
        const __m512d pr = _mm512_sub_pd(_mm512_mul_pd(spr, br), _mm512_mul_pd(spi, bi));
        const __m512d pi = _mm512_add_pd(_mm512_mul_pd(spr, bi), _mm512_mul_pd(spi, br));
        const __m512d qr = _mm512_sub_pd(_mm512_mul_pd(cpr, br), _mm512_mul_pd(cpi, bi));
        const __m512d qi = _mm512_add_pd(_mm512_mul_pd(cpr, bi), _mm512_mul_pd(cpi, br));
        _mm512_mask_storeu_pd(xr + i, lanes, _mm512_sub_pd(_mm512_mul_pd(vc, ar), pr));
        _mm512_mask_storeu_pd(xi + i, lanes, _mm512_sub_pd(_mm512_mul_pd(vc, ai), pi));
        _mm512_mask_storeu_pd(yr + i, lanes, _mm512_add_pd(_mm512_mul_pd(vs, ar), qr));
        _mm512_mask_storeu_pd(yi + i, lanes, _mm512_add_pd(_mm512_mul_pd(vs, ai), qi));
    }
}
#endif

void magnitudes(const double* re, const double* im, std::size_t n, double* out) {
#ifdef TW_COMPLEX_X86
    // The order of the tests matters: hypot_lanes_agree itself runs AVX-512 instructions, so the
    // processor check has to come first.
    if (complex_have_avx512() && hypot_lanes_agree()) return magnitudes_avx512(re, im, n, out);
#endif
    for (std::size_t i = 0; i < n; ++i) out[i] = std::hypot(re[i], im[i]);
}

// Complex columns kept as separate real and imaginary parts, one column after another, so that
// every pass over a column walks contiguous memory.
struct SplitColumns {
    // `ld` is the distance between column starts, the row count rounded up to a multiple of 8: 5
    // rows give 8, 9 rows give 16. Both must stay declared ahead of `re` and `im`, whose sizes are
    // computed from `ld` during construction.
    std::size_t len = 0, ld = 0;
    std::vector<double> re, im;
    SplitColumns(const ComplexDense& m) : len(m.rows), ld((m.rows + 7) / 8 * 8), re(ld * m.cols), im(ld * m.cols) {
        for (std::size_t i = 0; i < m.rows; ++i)
            for (std::size_t j = 0; j < m.cols; ++j) {
                re[j * ld + i] = m.get(i, j).re;
                im[j * ld + i] = m.get(i, j).im;
            }
    }
    double* r(std::size_t j) { return re.data() + j * ld; }
    double* i(std::size_t j) { return im.data() + j * ld; }
    // `m` must already have the shape of the source matrix; the padding after each column is not
    // copied.
    void store(ComplexDense& m) const {
        for (std::size_t i = 0; i < m.rows; ++i)
            for (std::size_t j = 0; j < m.cols; ++j) m.set(i, j, {re[j * ld + i], im[j * ld + i]});
    }
};

// Folds n magnitudes into the largest seen so far (`scale`) and whether any of them is NaN.
void fold_largest(const double* mag, std::size_t n, double& scale, bool& nan) {
    // `scale` and `nan` carry over between calls, so a caller can feed one block after another. A
    // NaN is flagged and kept out of the maximum.
    for (std::size_t k = 0; k < n; ++k) {
        if (std::isnan(mag[k])) nan = true;
        else scale = std::max(scale, mag[k]);
    }
}

// A 2-norm that survives extreme magnitudes, of n complex values given as real and imaginary
// parts: the largest magnitude times the root of the summed squares of the scaled magnitudes.
// `mag` and `sq` hold n values of scratch.
double split_scaled_norm(const double* re, const double* im, std::size_t n, double* mag, double* sq) {
    // Without this the scale would stay at minus infinity and be returned as the norm.
    if (n == 0) return 0.0;
    magnitudes(re, im, n, mag);
#ifdef TW_COMPLEX_X86
    if (complex_have_avx512()) {
        bool nan = false;
        const double scale = scaled_squares_avx512(mag, n, sq, nan);
        if (nan) return std::numeric_limits<double>::quiet_NaN();
        if (std::isinf(scale)) return scale;
        double squares = 0.0;
        // Adds in index order, one at a time, as the plain path below does; a vector sum would
        // round in a different order.
        for (std::size_t k = 0; k < n; ++k) squares = squares + sq[k];
        return scale * std::sqrt(squares);
    }
#endif
    double scale = -std::numeric_limits<double>::infinity();
    bool nan = false;
    fold_largest(mag, n, scale, nan);
    if (nan) return std::numeric_limits<double>::quiet_NaN();
    if (std::isinf(scale)) return scale;
    // Magnitudes 3e200 and 4e200 give scale 4e200, squares 0.5625 + 1 and a norm of 4e200 · 1.25 =
    // 5e200, where squaring them directly would overflow.
    const double safe = scale == 0 ? 1.0 : scale;
    double squares = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double r = mag[k] / safe;
        squares = squares + r * r;
    }
    return scale * std::sqrt(squares);
}

// The same norm of a whole matrix's entries in row order, their magnitudes taken a block at a
// time (twice: once for the largest, once for the sum).
double entries_scaled_norm(const std::vector<Complex>& data) {
    if (data.empty()) return 0.0;
    constexpr std::size_t kChunk = 256;
    double re[kChunk], im[kChunk], mag[kChunk];
    // Loads the block starting at `at` into the shared buffers, leaves its magnitudes in `mag` and
    // returns its length. 600 entries make blocks of 256, 256 and 88.
    auto chunk = [&](std::size_t at) {
        const std::size_t len = std::min(kChunk, data.size() - at);
        for (std::size_t k = 0; k < len; ++k) {
            re[k] = data[at + k].re;
            im[k] = data[at + k].im;
        }
        magnitudes(re, im, len, mag);
        return len;
    };
    double scale = -std::numeric_limits<double>::infinity();
    bool nan = false;
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
        // chunk(at) fills `mag` while the arguments are evaluated, before fold_largest reads
        // through the pointer, so the order of evaluation doesn't matter.
        fold_largest(mag, chunk(at), scale, nan);
    }
    if (nan) return std::numeric_limits<double>::quiet_NaN();
    if (std::isinf(scale)) return scale;
    const double safe = scale == 0 ? 1.0 : scale;
    double squares = 0.0;
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
        // `mag` holds one block only, so the magnitudes are computed again for the second pass.
        const std::size_t len = chunk(at);
        for (std::size_t k = 0; k < len; ++k) {
            const double r = mag[k] / safe;
            squares = squares + r * r;
        }
    }
    return scale * std::sqrt(squares);
}

// vdot(x / lx, y / ly) of two split columns; `tr` and `ti` hold n values of scratch.
Complex split_cosine(const double* xr, const double* xi, const double* yr, const double* yi, std::size_t n, double lx,
                     double ly, double* tr, double* ti) {
#ifdef TW_COMPLEX_X86
    if (complex_have_avx512()) {
        cosine_terms_avx512(xr, xi, yr, yi, n, lx, ly, tr, ti);
        // The terms come from the vector code but are summed in index order, matching the loop
        // below.
        Complex s{0.0, 0.0};
        for (std::size_t k = 0; k < n; ++k) s = {s.re + tr[k], s.im + ti[k]};
        return s;
    }
#endif
    Complex s{0.0, 0.0};
    for (std::size_t k = 0; k < n; ++k)
        s = cadd(s, cmul(cconj(Complex{xr[k] / lx, xi[k] / lx}), Complex{yr[k] / ly, yi[k] / ly}));
    return s;
}

// Applies x ← c·x - sp·y and y ← s·x + cp·y. As complex_svd calls it, sp and cp are s and c times
// one unit phase and c² + s² = 1, so the step is unitary and orthogonal columns stay orthogonal.
void split_rotate(double* xr, double* xi, double* yr, double* yi, std::size_t n, double c, double s, Complex sp,
                  Complex cp) {
#ifdef TW_COMPLEX_X86
    if (complex_have_avx512()) return rotate_split_avx512(xr, xi, yr, yi, n, c, s, sp, cp);
#endif
    for (std::size_t k = 0; k < n; ++k) {
        const Complex x{xr[k], xi[k]}, y{yr[k], yi[k]};
        const Complex nx = csub(cscale(c, x), cmul(sp, y));
        const Complex ny = cadd(cscale(s, x), cmul(cp, y));
        xr[k] = nx.re;
        xi[k] = nx.im;
        yr[k] = ny.re;
        yi[k] = ny.im;
    }
}

}  // namespace

// `out` must have room for n values and must not overlap `re` or `im`.
void complex_magnitudes(const double* re, const double* im, std::size_t n, double* out) {
    magnitudes(re, im, n, out);
}

std::string_view complex_fault_text(ComplexFault f) {
    switch (f) {
        case ComplexFault::NotSpanning: return "eigenvectors did not span the complex space";
        case ComplexFault::MultiplicityMismatch: return "eigenvalue multiplicities did not match matrix size";
        case ComplexFault::SvdNoConvergence: return "SVD did not converge";
        case ComplexFault::EigenNoConvergence: return "Eigenvalues did not converge";
        case ComplexFault::NotPositiveDefinite: return "Matrix is not positive definite";
    }
    // Reached only by a value outside the enumerators.
    return "";
}

DenseMatrix complex_real_block(const ComplexDense& a) {
    const std::size_t m = a.rows, n = a.cols;
    // The 1×1 matrix 3+4i becomes [[3, -4], [4, 3]]. Products of such blocks follow complex
    // products, which lets the real solvers handle complex matrices. The block of a square matrix
    // has that matrix's eigenvalues together with their conjugates.
    DenseMatrix b = DenseMatrix::zeros(2 * m, 2 * n);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            const Complex z = a.get(i, j);
            b.set(i, j, z.re);
            b.set(i, n + j, -z.im);
            b.set(m + i, j, z.im);
            b.set(m + i, n + j, z.re);
        }
    return b;
}

// Solves the Hermitian problem through its real symmetric block of twice the size. There each
// eigenvalue appears twice, so one of each pair has to be discarded, in a different way with and
// without vectors.
ComplexOutcome<ComplexEigh> complex_eigh(const ComplexDense& s, bool upper, bool want_vectors,
                                         const WorkCharge& charge) {
    using Out = std::expected<ComplexEigh, ComplexFault>;
    const std::size_t n = s.rows;
    ComplexDense h;
    h.rows = h.cols = n;
    h.data.assign(n * n, Complex{});
    for (std::size_t row = 0; row < n; ++row) {
        // Only the real part of the diagonal and one triangle of `s` are used; the other triangle
        // is rebuilt by conjugation, so whatever it holds has no effect.
        h.set(row, row, {s.get(row, row).re, 0.0});
        for (std::size_t col = 0; col < row; ++col) {
            const Complex entry = upper ? cconj(s.get(col, row)) : s.get(row, col);
            h.set(row, col, entry);
            h.set(col, row, cconj(entry));
        }
    }
    DenseMatrix block = complex_real_block(h);
    // Copies the lower triangle up so that the block is exactly symmetric. Negating the diagonal's
    // zero imaginary parts would otherwise leave -0.0 opposite 0.0.
    for (std::size_t r = 0; r < 2 * n; ++r)
        for (std::size_t c = r + 1; c < 2 * n; ++c) block.set(r, c, block.get(c, r));
    TRY_ASSIGN(e, jacobi_eigen_symmetric(std::move(block), want_vectors, charge));
    ComplexEigh out;
    if (!want_vectors || !e.vectors) {
        // Takes one of each pair, which relies on equal eigenvalues standing next to each other.
        for (std::size_t i = 0; i < 2 * n; i += 2) out.values.push_back(e.values[i]);
        return Out(std::move(out));
    }
    // Charged before the projections below, which would otherwise run unaccounted.
    TRY_DO(charge(saturating_mul(4, cube(n))));
    const DenseMatrix rv = std::move(*e.vectors);
    std::vector<CVec> chosen;
    // A block eigenvector (x, y) stands for x + iy, and its partner (-y, x) for i(x + iy), the
    // same complex direction. Projecting out the vectors already chosen leaves almost nothing of
    // the partner, and the length test skips it.
    for (std::size_t index = 0; index < 2 * n && chosen.size() < n; ++index) {
        CVec candidate(n);
        for (std::size_t i = 0; i < n; ++i) candidate[i] = {rv.get(i, index), rv.get(n + i, index)};
        for (const CVec& p : chosen) {
            const Complex d = vdot(p, candidate);
            for (std::size_t i = 0; i < n; ++i) candidate[i] = csub(candidate[i], cmul(d, p[i]));
        }
        const double length = vec_length(candidate);
        if (length < 1e-8) continue;
        for (Complex& z : candidate) z = cdivr(z, length);
        phase_normalise(candidate);
        chosen.push_back(std::move(candidate));
        // Recorded together with its vector, so values and columns stay aligned whichever
        // candidates are skipped.
        out.values.push_back(e.values[index]);
    }
    if (chosen.size() < n) return Out(std::unexpected(ComplexFault::NotSpanning));
    out.vectors = from_columns(chosen, n);
    return Out(std::move(out));
}

// Solves the real block of twice the size, groups its nearly equal eigenvalues, and keeps from
// each group the vectors that belong to the matrix itself and not to its conjugate.
ComplexOutcome<ComplexEig> complex_eig(const ComplexDense& s, const WorkCharge& charge) {
    using Out = std::expected<ComplexEig, ComplexFault>;
    const std::size_t n = s.rows;
    ComplexEig out;
    out.vectors.rows = n;
    if (n == 0) return Out(std::move(out));
    TRY_ASSIGN(r, general_eigen(complex_real_block(s), true, charge));
    if (!r) return Out(std::unexpected(ComplexFault::EigenNoConvergence));
    TRY_DO(charge(saturating_mul(16, cube(n))));
    const std::vector<Complex>& rv = r->values;
    const ComplexMatrix& rV = *r->vectors;
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t index = 0; index < rv.size(); ++index) {
        const Complex value = rv[index];
        bool joined = false;
        // Compares with the first member of each group, so a group can't drift along a chain of
        // close values. The tolerance is relative for large values and absolute near zero: around
        // 2 it is 3e-7.
        for (auto& g : groups)
            if (cabs(csub(value, rv[g[0]])) < 1e-7 * (1 + cabs(value))) {
                g.push_back(index);
                joined = true;
                break;
            }
        if (!joined) groups.push_back({index});
    }
    std::vector<CVec> recorded;
    for (const auto& g : groups) {
        const Complex value = rv[g[0]];
        std::vector<CVec> candidates;
        for (std::size_t index : g) {
            CVec top(n), bottom(n);
            for (std::size_t i = 0; i < n; ++i) {
                top[i] = rV[i][index];
                bottom[i] = rV[n + i][index];
            }
            CVec c = unblock(top, bottom);
            const double length = vec_length(c);
            // Vectors that belong to the conjugate matrix collapse to about zero here. For the 1×1
            // matrix i the block has eigenvalues i and -i: the vector for i has y = -ix and gives
            // 2x, while the one for -i has y = ix and gives 0.
            if (length > 1e-8) {
                for (Complex& z : c) z = cdivr(z, length);
                candidates.push_back(std::move(c));
            }
        }
        const bool real_value = std::fabs(value.im) < 1e-8;
        // A real eigenvalue equals its own conjugate, so the block holds it twice as often as the
        // matrix does: the 1×1 matrix 2 gives a group of two and a count of 1. For other values
        // the surviving candidates set the count.
        const std::size_t count = real_value ? g.size() / 2 : candidates.size();
        std::vector<CVec> accepted;
        for (const CVec& c : candidates) {
            if (accepted.size() == count) break;
            bool independent = true;
            // Candidates have unit length, so the magnitude of vdot is the cosine between them,
            // and near 1 means the same direction up to a phase. The negated test also turns away
            // a NaN.
            for (const CVec& p : accepted)
                if (!(cabs(vdot(p, c)) < 1 - 1e-7)) independent = false;
            if (independent) accepted.push_back(c);
        }
        if (accepted.empty() && count > 0) return Out(std::unexpected(ComplexFault::NotSpanning));
        // A defective matrix has fewer directions than its multiplicity. [[2, 1], [0, 2]] has
        // count 2 but one direction, so that vector is repeated to keep one column per eigenvalue.
        if (real_value)
            while (!accepted.empty() && accepted.size() < count) accepted.push_back(accepted.back());
        for (CVec& c : accepted) {
            phase_normalise(c);
            recorded.push_back(std::move(c));
            out.values.push_back(value);
        }
    }
    // Tested before the size check, since an empty list would otherwise be reported as a
    // multiplicity mismatch.
    if (recorded.empty()) return Out(std::unexpected(ComplexFault::NotSpanning));
    if (recorded.size() != n) return Out(std::unexpected(ComplexFault::MultiplicityMismatch));
    out.vectors = from_columns(recorded, n);
    return Out(std::move(out));
}

// One-sided Jacobi: pairs of columns of W, which starts as `a`, are rotated until they are
// orthogonal, and V collects the same rotations so that W = A·V. The column lengths of W are then
// the singular values, its scaled columns the left vectors, and V the right ones.
ComplexOutcome<ComplexSvd> complex_svd(const ComplexDense& a, bool full_matrices, bool compute_uv,
                                       const WorkCharge& charge) {
    using Out = std::expected<ComplexSvd, ComplexFault>;
    const std::size_t rows = a.rows, cols = a.cols, count = std::min(rows, cols);
    ComplexDense right;
    right.rows = right.cols = cols;
    right.data.assign(cols * cols, Complex{});
    for (std::size_t i = 0; i < cols; ++i) right.set(i, i, {1.0, 0.0});
    // Columns no longer than this are treated as zero. For a 3×2 matrix of norm 1 it is 3 · 2^-52,
    // about 6.7e-16.
    const double rank_floor = entries_scaled_norm(a.data) * double(std::max(rows, cols)) * kEps;
    const std::size_t limit = 20 * cols;
    // A pair costs two scaled norms and a complex rotation of both columns of W and V: four units
    // per element of rows + cols (complex arithmetic and hypot are several float operations).
    const std::uint64_t sweep_cost =
        saturating_mul(saturating_mul(cols, cols), saturating_mul(4, std::max<std::uint64_t>(rows + cols, 1)));
    // W and V by columns, real and imaginary parts apart. A column's scaled norm is kept until a
    // rotation changes the column.
    SplitColumns w(a), v(right);
    std::vector<double> norms(cols, 0.0);
    std::vector<char> known(cols, 0);
    // Two buffers of `rows` values, s0 and s1, shared by the norms and the cosines. Neither keeps
    // anything between calls.
    std::vector<double> scratch(2 * std::max<std::size_t>(rows, 1));
    double* const s0 = scratch.data();
    double* const s1 = s0 + rows;
    auto norm_of = [&](std::size_t j) {
        if (!known[j]) {
            norms[j] = split_scaled_norm(w.r(j), w.i(j), rows, s0, s1);
            known[j] = 1;
        }
        return norms[j];
    };
    // A matrix without columns has nothing to rotate: it has converged (it yields empty factors).
    bool settled = cols == 0;
    for (std::size_t sweep = 0; sweep < limit; ++sweep) {
        TRY_DO(charge(sweep_cost));
        bool changed = false;
        for (std::size_t first = 0; first < cols; ++first)
            for (std::size_t second = first + 1; second < cols; ++second) {
                const double lx = norm_of(first), ly = norm_of(second);
                // The direction of a negligible column is rounding noise; rotating against it
                // could keep the sweeps from settling.
                if (lx <= rank_floor || ly <= rank_floor) continue;
                const Complex cosine = split_cosine(w.r(first), w.i(first), w.r(second), w.i(second), rows, lx, ly,
                                                    s0, s1);
                const double magnitude = cabs(cosine);
                // Orthogonal enough. A NaN cosine passes this and the zero tests below, so the
                // sweeps go on counting as changed and the loop ends unsettled.
                if (magnitude <= 1e-14) continue;
                // Only the ratio of the lengths matters for the angle, so both are brought to at
                // most 1 before they are multiplied.
                const double sc = std::max(lx, ly);
                const double px = lx / sc, py = ly / sc;
                const double overlap = magnitude * px * py;
                if (overlap == 0) continue;
                // py² - px² as a product, which loses less to cancellation when the lengths are
                // close.
                const double difference = (py - px) * (py + px);
                const double half = difference / 2;
                // The smaller root of the equation that makes the rotated columns orthogonal, so
                // the angle is at most 45 degrees. For columns (1, 0) and (1, 1), overlap and
                // difference are both 0.5, half is 0.25, and the tangent is 0.5 / (0.25 + 0.559) =
                // 0.618.
                const double tangent =
                    ((difference >= 0 ? 1.0 : -1.0) * overlap) / (std::fabs(half) + std::sqrt(half * half + overlap * overlap));
                if (tangent == 0) continue;
                changed = true;
                const double c = 1 / std::sqrt(1 + tangent * tangent);
                const double s = tangent * c;
                // Multiplying the second column by this phase makes the inner product real and
                // positive, so a real angle is enough.
                const Complex phase = cdivr(cconj(cosine), magnitude);
                const Complex sp = cscale(s, phase), cp = cscale(c, phase);
                split_rotate(w.r(first), w.i(first), w.r(second), w.i(second), rows, c, s, sp, cp);
                // Both columns of W have changed, so their kept norms are stale. V's norms are not
                // used, so its rotation resets nothing.
                known[first] = known[second] = 0;
                split_rotate(v.r(first), v.i(first), v.r(second), v.i(second), cols, c, s, sp, cp);
            }
        // Convergence needs a full sweep in which no pair was rotated, as a rotation can disturb
        // pairs that were already orthogonal.
        if (!changed) {
            settled = true;
            break;
        }
    }
    if (!settled) return Out(std::unexpected(ComplexFault::SvdNoConvergence));
    // Copied for its shape; store then overwrites the entries with W.
    ComplexDense columns = a;
    w.store(columns);
    v.store(right);
    std::vector<double> lengths(cols);
    for (std::size_t i = 0; i < cols; ++i) lengths[i] = norm_of(i);
    std::vector<std::size_t> order(cols);
    std::iota(order.begin(), order.end(), std::size_t(0));
    // Descending, with NaN after the numbers: 3, NaN, 5 becomes 5, 3, NaN. The separate NaN case
    // keeps the ordering consistent, which the sort requires, and equal lengths keep their column
    // order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) {
        const double x = lengths[p], y = lengths[q];
        if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
        return x > y;
    });
    ComplexSvd out;
    for (std::size_t i = 0; i < count; ++i) out.singular_values.push_back(lengths[order[i]]);
    if (!compute_uv) return Out(std::move(out));
    std::vector<CVec> left;
    const double tolerance = (count ? out.singular_values[0] : 0.0) * double(std::max(rows, cols)) * kEps;
    for (std::size_t index = 0; index < count; ++index) {
        const double value = out.singular_values[index];
        // A value at or below the tolerance has no reliable column, so a vector orthogonal to
        // those already in `left` takes its place. As the values descend, no computed column
        // follows such a filler.
        if (value > tolerance) {
            CVec u = column_of(columns, order[index]);
            for (Complex& z : u) z = cdivr(z, value);
            left.push_back(std::move(u));
        } else {
            // The count read before the list is moved into the call (the arguments' order is
            // unspecified).
            const std::size_t wanted = left.size() + 1;
            left = complete_basis(std::move(left), rows, wanted);
        }
    }
    if (full_matrices) left = complete_basis(std::move(left), rows, rows);
    const std::size_t u_cols = full_matrices ? rows : count;
    // complete_basis may stop short; from_columns would then build a matrix of the wrong width.
    if (left.size() != u_cols) return Out(std::unexpected(ComplexFault::SvdNoConvergence));
    out.u = from_columns(left, rows);
    const std::size_t r = full_matrices ? cols : count;
    ComplexDense vh;
    vh.rows = r;
    vh.cols = cols;
    vh.data.assign(r * cols, Complex{});
    // V's columns are reordered like the singular values and conjugated into rows. In the full
    // case the rows past `count` come from the remaining entries of `order`.
    for (std::size_t i = 0; i < r; ++i)
        for (std::size_t j = 0; j < cols; ++j) vh.set(i, j, cconj(right.get(j, order[i])));
    out.vh = std::move(vh);
    return Out(std::move(out));
}

// Reads only the lower triangle. [[4, 2i], [-2i, 2]] gives 2 in the first corner, then -2i / 2 =
// -i, then the root of 2 - 1 = 1.
std::expected<ComplexDense, ComplexFault> complex_cholesky(const ComplexDense& s) {
    const std::size_t n = s.rows;
    ComplexDense lower;
    lower.rows = lower.cols = n;
    lower.data.assign(n * n, Complex{});
    for (std::size_t row = 0; row < n; ++row)
        for (std::size_t col = 0; col <= row; ++col) {
            Complex value = s.get(row, col);
            // Going row by row, with columns left to right, means the entries read here and the
            // divisor lower(col, col) are already final.
            for (std::size_t k = 0; k < col; ++k) value = csub(value, cmul(lower.get(row, k), cconj(lower.get(col, k))));
            if (row == col) {
                // Only a finite positive real part passes: a NaN or an infinity fails as on the real path.
                if (!(std::isfinite(value.re) && value.re > 0))
                    return std::unexpected(ComplexFault::NotPositiveDefinite);
                // The imaginary part of the diagonal is dropped, so the pivots that later rows
                // divide by are real and positive.
                lower.set(row, col, {std::sqrt(value.re), 0.0});
            } else {
                lower.set(row, col, complex_divide(value, lower.get(col, col)));
            }
        }
    return lower;
}

}  // namespace tw::numpy
