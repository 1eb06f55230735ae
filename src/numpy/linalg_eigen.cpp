// The iterative eigenvalue and singular value kernels, in one fixed order of IEEE double
// operations each.
#include "numpy/linalg_eigen.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <span>
#include <tuple>
#if defined(__x86_64__) && defined(__SSE2__)
#define TW_EIGEN_X86 1
#include <immintrin.h>
#endif

namespace tw::numpy {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52

// Index order sorted by the keys with a stable sort; NaN keys go last so that the comparison stays
// a strict weak order.
std::vector<std::size_t> stable_order(const std::vector<double>& keys, bool descending) {
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const double x = keys[a], y = keys[b];
        if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
        return descending ? x > y : x < y;
    });
    return order;
}

// The first row of column j holding the largest magnitude (from magnitude 0.0 at row 0).
std::size_t column_peak(const DenseMatrix& m, std::size_t j) {
    std::size_t idx = 0;
    double mag = 0.0;
    for (std::size_t r = 0; r < m.rows; ++r) {
        const double v = std::fabs(m.get(r, j));
        if (v > mag) {
            mag = v;
            idx = r;
        }
    }
    return idx;
}

void negate_column(DenseMatrix& m, std::size_t j) {
    for (std::size_t r = 0; r < m.rows; ++r) m.set(r, j, -m.get(r, j));
}

// The rotation (c, s) of the Jacobi kernels from the ratio θ: t = sgn / (√(θ·θ + 1) + |θ|) with
// sgn = −1 for a negative or NaN θ. The quotient by −1 is the quotient by +1 with its sign bit
// flipped, except for a NaN divisor, whose NaN comes back unchanged either way; so t is taken as
// 1 / d with the sign bit flipped for a negative θ only, and no branch waits on the division of θ.
std::pair<double, double> jacobi_rotation(double theta) {
    const double d = std::sqrt(theta * theta + 1.0) + std::fabs(theta);
    const double t = std::bit_cast<double>(std::bit_cast<std::uint64_t>(1.0 / d) ^
                                           (std::uint64_t(theta < 0.0) << 63));
    const double c = 1.0 / std::sqrt(t * t + 1.0);
    return {c, t * c};
}

// The Jacobi kernels' convergence test on `off`, a sum of squares added in a fixed order from
// +0.0 (a NaN fails it). Its terms are never negative and a rounded sum of such values never falls
// (a NaN stays NaN), so once a partial sum fails the test the whole sum fails it too: a sweep's
// sum may stop there, with the same outcome.
bool jacobi_converged(double tol, double off) { return tol >= std::sqrt(off); }

// x = p[k], y = q[k]; p[k] = c·x − s·y; q[k] = y·c + x·s, one entry at a time.
void rotate_pair_portable(double* p, double* q, std::size_t len, double c, double s) {
    for (std::size_t k = 0; k < len; ++k) {
        const double x = p[k], y = q[k];
        p[k] = c * x - s * y;
        q[k] = y * c + x * s;
    }
}

void rotate_rows(DenseMatrix& m, std::size_t p, std::size_t q, double c, double s) {
    rotate_pair(m.data.data() + p * m.cols, m.data.data() + q * m.cols, m.cols, c, s);
}

// One rotation of the pairs (p, q) of a cyclic Jacobi sweep.
struct PairRotation {
    std::size_t q;
    double c, s;
};

// The column rotations `rots` applied in order to one row: each mixes the row's entries in
// columns p and q as x = row[p], y = row[q]; row[p] = c·x − s·y; row[q] = y·c + x·s.
void apply_column_rotations(double* row, std::size_t p, const PairRotation* rots, std::size_t count) {
    double x = row[p];
    for (std::size_t i = 0; i < count; ++i) {
        const PairRotation& r = rots[i];
        const double y = row[r.q];
        row[r.q] = y * r.c + x * r.s;
        x = r.c * x - r.s * y;
    }
    row[p] = x;
}

// The same for a set of rows, every row's own chain unchanged. With AVX, four rows share a vector
// (one lane each) and two such groups (four with AVX-512's registers) run side by side; where
// four recorded rotations touch four neighbouring columns, the four rows' entries there are read
// as a 4 × 4 block and transposed.
#ifdef TW_EIGEN_X86
bool have_avx() {
    static const bool avx = __builtin_cpu_supports("avx");
    return avx;
}

// A 4 × 4 block of doubles, a0 … a3 its rows, transposed in place.
#define TW_TRANSPOSE4(a0, a1, a2, a3)                                                   \
    do {                                                                                \
        const __m256d u0_ = _mm256_unpacklo_pd(a0, a1), u1_ = _mm256_unpackhi_pd(a0, a1); \
        const __m256d u2_ = _mm256_unpacklo_pd(a2, a3), u3_ = _mm256_unpackhi_pd(a2, a3); \
        a0 = _mm256_permute2f128_pd(u0_, u2_, 0x20);                                    \
        a1 = _mm256_permute2f128_pd(u1_, u3_, 0x20);                                    \
        a2 = _mm256_permute2f128_pd(u0_, u2_, 0x31);                                    \
        a3 = _mm256_permute2f128_pd(u1_, u3_, 0x31);                                    \
    } while (0)

// The kernel for G groups of four rows, defined under each instruction-set target it runs with.
#define TW_COLUMN_ROTATIONS(NAME, TARGET, G)                                                          \
    __attribute__((target(TARGET))) void NAME(double* const* rows, std::size_t p, const PairRotation* rots, \
                                              std::size_t count) { \
    __m256d x[G]; \
    for (int g = 0; g < G; ++g) \
        x[g] = _mm256_set_pd(rows[4 * g + 3][p], rows[4 * g + 2][p], rows[4 * g + 1][p], rows[4 * g][p]); \
    std::size_t i = 0; \
    while (i < count) { \
        if (i + 4 <= count && rots[i + 3].q == rots[i].q + 3 && rots[i + 1].q == rots[i].q + 1 && \
            rots[i + 2].q == rots[i].q + 2) { \
            const std::size_t q = rots[i].q; \
            __m256d t[G][4]; \
            for (int g = 0; g < G; ++g) { \
                for (int k = 0; k < 4; ++k) t[g][k] = _mm256_loadu_pd(rows[4 * g + k] + q); \
                TW_TRANSPOSE4(t[g][0], t[g][1], t[g][2], t[g][3]); \
            } \
            for (int k = 0; k < 4; ++k) { \
                const __m256d c = _mm256_set1_pd(rots[i + k].c), s = _mm256_set1_pd(rots[i + k].s); \
                for (int g = 0; g < G; ++g) { \
                    const __m256d y = t[g][k]; \
                    t[g][k] = _mm256_add_pd(_mm256_mul_pd(y, c), _mm256_mul_pd(x[g], s)); \
                    x[g] = _mm256_sub_pd(_mm256_mul_pd(c, x[g]), _mm256_mul_pd(s, y)); \
                } \
            } \
            for (int g = 0; g < G; ++g) { \
                TW_TRANSPOSE4(t[g][0], t[g][1], t[g][2], t[g][3]); \
                for (int k = 0; k < 4; ++k) _mm256_storeu_pd(rows[4 * g + k] + q, t[g][k]); \
            } \
            i += 4; \
        } else { \
            const std::size_t q = rots[i].q; \
            const __m256d c = _mm256_set1_pd(rots[i].c), s = _mm256_set1_pd(rots[i].s); \
            for (int g = 0; g < G; ++g) { \
                double* const* r = rows + 4 * g; \
                const __m256d y = _mm256_set_pd(r[3][q], r[2][q], r[1][q], r[0][q]); \
                const __m256d ny = _mm256_add_pd(_mm256_mul_pd(y, c), _mm256_mul_pd(x[g], s)); \
                x[g] = _mm256_sub_pd(_mm256_mul_pd(c, x[g]), _mm256_mul_pd(s, y)); \
                const __m128d lo = _mm256_castpd256_pd128(ny), hi = _mm256_extractf128_pd(ny, 1); \
                _mm_storel_pd(r[0] + q, lo); \
                _mm_storeh_pd(r[1] + q, lo); \
                _mm_storel_pd(r[2] + q, hi); \
                _mm_storeh_pd(r[3] + q, hi); \
            } \
            i += 1; \
        } \
    } \
    for (int g = 0; g < G; ++g) { \
        alignas(32) double out[4]; \
        _mm256_store_pd(out, x[g]); \
        for (int k = 0; k < 4; ++k) rows[4 * g + k][p] = out[k]; \
    } \
}

TW_COLUMN_ROTATIONS(apply_column_rotations_4rows_avx, "avx", 1)
TW_COLUMN_ROTATIONS(apply_column_rotations_8rows_avx, "avx", 2)

// With AVX-512's thirty-two vector registers, four groups of four rows fit without spilling.
bool have_avx512vl() {
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    return yes;
}

TW_COLUMN_ROTATIONS(apply_column_rotations_avx512, "avx2,avx512f,avx512vl", 4)

// Rotation r on column k of G transposed 4 × 4 blocks, x[g] holding each group's column p.
template <int G>
__attribute__((target("avx2"), always_inline)) inline void rotate_block_column(__m256d (&t)[G][4], __m256d (&x)[G],
                                                                               int k, const PairRotation& r) {
    const __m256d c = _mm256_broadcast_sd(&r.c), s = _mm256_broadcast_sd(&r.s);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
        const __m256d y = t[g][k];
        t[g][k] = _mm256_add_pd(_mm256_mul_pd(y, c), _mm256_mul_pd(x[g], s));
        x[g] = _mm256_sub_pd(_mm256_mul_pd(c, x[g]), _mm256_mul_pd(s, y));
    }
}

// The same with AVX2 for G groups of four rows whose starts are 32-byte aligned, each row long
// enough for the aligned block of four columns around any q. Every 4 × 4 block is read at an
// aligned column b (a multiple of four) and takes, in order, each rotation whose q lies in
// [b, b + 4): the head of a run that starts inside a block and the columns of skipped pairs cost
// no single steps, and no load or store crosses a cache line. The block's other columns (column p
// among them) are written back as read; x reaches column p last.
template <int G>
__attribute__((target("avx2"))) void apply_column_rotations_aligned_avx2(double* const* rows_in, std::size_t p,
                                                                        const PairRotation* rots,
                                                                        std::size_t count) {
    // (A copy the stores cannot reach: vector stores may alias anything, so the row pointers would
    // be read again after every block.)
    double* rows[4 * G];
    std::copy(rows_in, rows_in + 4 * G, rows);
    __m256d x[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g)
        x[g] = _mm256_set_pd(rows[4 * g + 3][p], rows[4 * g + 2][p], rows[4 * g + 1][p], rows[4 * g][p]);
    std::size_t i = 0;
    while (i < count) {
        const std::size_t b = rots[i].q & ~std::size_t(3);
        __m256d t[G][4];
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) t[g][k] = _mm256_load_pd(rows[4 * g + k] + b);
            TW_TRANSPOSE4(t[g][0], t[g][1], t[g][2], t[g][3]);
        }
        if (i + 4 <= count && rots[i].q == b && rots[i + 3].q == b + 3) {
            // The common block: a rotation for each of its columns (the q rise one at a time).
            rotate_block_column<G>(t, x, 0, rots[i]);
            rotate_block_column<G>(t, x, 1, rots[i + 1]);
            rotate_block_column<G>(t, x, 2, rots[i + 2]);
            rotate_block_column<G>(t, x, 3, rots[i + 3]);
            i += 4;
        } else {
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) {
                if (i < count && rots[i].q == b + k) {
                    rotate_block_column<G>(t, x, k, rots[i]);
                    ++i;
                }
            }
        }
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            TW_TRANSPOSE4(t[g][0], t[g][1], t[g][2], t[g][3]);
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) _mm256_store_pd(rows[4 * g + k] + b, t[g][k]);
        }
    }
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
        alignas(32) double out[4];
        _mm256_store_pd(out, x[g]);
        for (int k = 0; k < 4; ++k) rows[4 * g + k][p] = out[k];
    }
}
#endif

// Row rotations recorded for a matrix that nothing reads until the end (the eigenvectors): they
// are applied later, in order, a band of columns at a time, so that the band stays in cache
// while every rotation passes over it. Each entry sees the same operations in the same order.
struct RowRotation {
    std::size_t p, q;
    double c, s;
};

#ifdef TW_EIGEN_X86
// Row p of a run of rotations that share it stays in registers for the whole run: W vectors, a
// band of 4·W columns.
template <int W>
__attribute__((target("avx"))) void apply_row_rotations_band_avx(double* base, std::size_t ld, std::size_t col,
                                                                 const RowRotation* rots, std::size_t count) {
    std::size_t i = 0;
    while (i < count) {
        const std::size_t p = rots[i].p;
        double* x = base + p * ld + col;
        __m256d xv[W];
#pragma GCC unroll 8
        for (int v = 0; v < W; ++v) xv[v] = _mm256_loadu_pd(x + 4 * v);
        for (; i < count && rots[i].p == p; ++i) {
            double* y = base + rots[i].q * ld + col;
            const __m256d c = _mm256_broadcast_sd(&rots[i].c), s = _mm256_broadcast_sd(&rots[i].s);
#pragma GCC unroll 8
            for (int v = 0; v < W; ++v) {
                const __m256d y0 = _mm256_loadu_pd(y + 4 * v);
                _mm256_storeu_pd(y + 4 * v, _mm256_add_pd(_mm256_mul_pd(y0, c), _mm256_mul_pd(xv[v], s)));
                xv[v] = _mm256_sub_pd(_mm256_mul_pd(xv[v], c), _mm256_mul_pd(y0, s));
            }
        }
#pragma GCC unroll 8
        for (int v = 0; v < W; ++v) _mm256_storeu_pd(x + 4 * v, xv[v]);
    }
}
#endif

#ifdef TW_EIGEN_X86
// The same with AVX-512 for a band of 8·V columns, V vectors a row (with `tail`, one vector of
// which only the lanes in the mask are read and written), K runs at a time. Runs whose rows p
// rise take their rotations together in one pass down the rows q: each row q is read once and
// takes, in run order, the rotation of every run that pairs it, while each run's row p waits in
// registers. Every entry still sees the same rotations in the same order: a row p takes the
// rotations of earlier runs that pair it (at its own turn as a row q, p being below every later
// run's q) before it is read into registers, and no later run pairs a row p of an earlier run.
template <int V, int K>
__attribute__((target("avx512f"))) void apply_row_rotations_band_avx512(double* base, std::size_t ld, std::size_t col,
                                                                        const RowRotation* rots, std::size_t count,
                                                                        __mmask8 tail = 0xFF) {
    std::size_t i = 0;
    while (i < count) {
        // The next runs, up to K, while their rows p rise.
        std::size_t pivot[K], next[K], end[K];
        int runs = 0;
        while (runs < K && i < count && (runs == 0 || rots[i].p > pivot[runs - 1])) {
            pivot[runs] = rots[i].p;
            next[runs] = i;
            while (i < count && rots[i].p == pivot[runs]) ++i;
            end[runs] = i;
            ++runs;
        }
        for (int k = runs; k < K; ++k) pivot[k] = next[k] = end[k] = 0;
        __m512d xv[K][V] = {};
        int loaded = 0;  // runs whose row p is in registers
        for (;;) {
            std::size_t q = SIZE_MAX;
#pragma GCC unroll 8
            for (int k = 0; k < K; ++k)
                if (next[k] < end[k]) q = std::min(q, rots[next[k]].q);
            if (q == SIZE_MAX) break;
            while (loaded < runs && pivot[loaded] < q) {
#pragma GCC unroll 8
                for (int k = 0; k < K; ++k)
                    if (k == loaded) {
                        const double* x = base + pivot[k] * ld + col;
#pragma GCC unroll 8
                        for (int v = 0; v < V; ++v) xv[k][v] = _mm512_maskz_loadu_pd(tail, x + 8 * v);
                    }
                ++loaded;
            }
            double* y = base + q * ld + col;
            __m512d yv[V];
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) yv[v] = _mm512_maskz_loadu_pd(tail, y + 8 * v);
#pragma GCC unroll 8
            for (int k = 0; k < K; ++k) {
                if (next[k] < end[k] && rots[next[k]].q == q) {
                    const __m512d c = _mm512_set1_pd(rots[next[k]].c), s = _mm512_set1_pd(rots[next[k]].s);
#pragma GCC unroll 8
                    for (int v = 0; v < V; ++v) {
                        const __m512d y0 = yv[v];
                        yv[v] = _mm512_add_pd(_mm512_mul_pd(y0, c), _mm512_mul_pd(xv[k][v], s));
                        xv[k][v] = _mm512_sub_pd(_mm512_mul_pd(xv[k][v], c), _mm512_mul_pd(y0, s));
                    }
                    ++next[k];
                }
            }
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) _mm512_mask_storeu_pd(y + 8 * v, tail, yv[v]);
        }
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k)
            if (k < loaded) {
                double* x = base + pivot[k] * ld + col;
#pragma GCC unroll 8
                for (int v = 0; v < V; ++v) _mm512_mask_storeu_pd(x + 8 * v, tail, xv[k][v]);
            }
    }
}
#endif

#ifdef TW_EIGEN_X86
// rotate_pair eight values to an instruction: a pass then holds half as many instructions in
// flight, so more of it overlaps the divisions and square roots of the next rotation.
__attribute__((target("avx512f"))) void rotate_pair_avx512(double* __restrict p, double* __restrict q,
                                                          std::size_t len, double c, double s) {
    const __m512d vc = _mm512_set1_pd(c), vs = _mm512_set1_pd(s);
    std::size_t k = 0;
    for (; k + 8 <= len; k += 8) {
        const __m512d x = _mm512_loadu_pd(p + k), y = _mm512_loadu_pd(q + k);
        _mm512_storeu_pd(p + k, _mm512_sub_pd(_mm512_mul_pd(x, vc), _mm512_mul_pd(y, vs)));
        _mm512_storeu_pd(q + k, _mm512_add_pd(_mm512_mul_pd(y, vc), _mm512_mul_pd(x, vs)));
    }
    if (k < len) {
        const __mmask8 tail = __mmask8((1u << (len - k)) - 1);
        const __m512d x = _mm512_maskz_loadu_pd(tail, p + k), y = _mm512_maskz_loadu_pd(tail, q + k);
        _mm512_mask_storeu_pd(p + k, tail, _mm512_sub_pd(_mm512_mul_pd(x, vc), _mm512_mul_pd(y, vs)));
        _mm512_mask_storeu_pd(q + k, tail, _mm512_add_pd(_mm512_mul_pd(y, vc), _mm512_mul_pd(x, vs)));
    }
}
#endif


// rotate_pair's vectors over [k, to) (whole vectors only); returns where it stopped.
__attribute__((target("avx"), always_inline)) inline void rotate_pair_vector(double* __restrict p,
                                                                             double* __restrict q, __m256d vc,
                                                                             __m256d vs) {
    const __m256d x = _mm256_loadu_pd(p), y = _mm256_loadu_pd(q);
    _mm256_storeu_pd(p, _mm256_sub_pd(_mm256_mul_pd(x, vc), _mm256_mul_pd(y, vs)));
    _mm256_storeu_pd(q, _mm256_add_pd(_mm256_mul_pd(y, vc), _mm256_mul_pd(x, vs)));
}

// (Two vectors a step, counted up to zero from below the stretch's end: the loop's own bookkeeping
// is four instructions for every two vectors instead of seven for each, and the pass takes 3.0
// host instructions an update instead of 4.1.)
__attribute__((target("avx"), always_inline)) inline std::size_t rotate_pair_stretch(double* __restrict p,
                                                                                    double* __restrict q,
                                                                                    std::size_t k, std::size_t to,
                                                                                    __m256d vc, __m256d vs) {
    if (k + 4 > to) return k;
    const std::size_t end = k + (to - k) / 4 * 4;
    if ((end - k) % 8 != 0) {
        rotate_pair_vector(p + k, q + k, vc, vs);
        k += 4;
    }
    double* const pe = p + end;
    double* const qe = q + end;
    for (std::ptrdiff_t i = std::ptrdiff_t(k) - std::ptrdiff_t(end); i != 0; i += 8) {
        rotate_pair_vector(pe + i, qe + i, vc, vs);
        rotate_pair_vector(pe + i + 4, qe + i + 4, vc, vs);
    }
    return end;
}

// rotate_pair, with the rotation of the next pair, jacobi_rotation(num / den), worked out alongside:
// its six dependent steps (two divisions and two square roots among them) stand between six
// stretches of the pass, so that the processor runs the pass while each step waits for the one
// before, instead of filling its window with the pass behind a step that holds it up. (The empty
// asm statements keep each step where it is written.)
__attribute__((target("avx"))) std::pair<double, double> rotate_pair_overlapping(double* __restrict p,
                                                                                double* __restrict q, std::size_t len,
                                                                                double c, double s, double num,
                                                                                double den) {
    const __m256d vc = _mm256_set1_pd(c), vs = _mm256_set1_pd(s);
    const std::size_t stretch = ((len + 5) / 6 + 3) / 4 * 4;
    std::size_t k = 0;
    double theta = num / den;
    asm volatile("" : "+x"(theta));
    k = rotate_pair_stretch(p, q, k, std::min(stretch, len), vc, vs);
    double d = std::sqrt(theta * theta + 1.0) + std::fabs(theta);
    asm volatile("" : "+x"(d));
    k = rotate_pair_stretch(p, q, k, std::min(2 * stretch, len), vc, vs);
    double t = std::bit_cast<double>(std::bit_cast<std::uint64_t>(1.0 / d) ^ (std::uint64_t(theta < 0.0) << 63));
    asm volatile("" : "+x"(t));
    k = rotate_pair_stretch(p, q, k, std::min(3 * stretch, len), vc, vs);
    double u = std::sqrt(t * t + 1.0);
    asm volatile("" : "+x"(u));
    k = rotate_pair_stretch(p, q, k, std::min(4 * stretch, len), vc, vs);
    double nc = 1.0 / u;
    asm volatile("" : "+x"(nc));
    k = rotate_pair_stretch(p, q, k, std::min(5 * stretch, len), vc, vs);
    const double ns = t * nc;
    k = rotate_pair_stretch(p, q, k, len, vc, vs);
    for (; k < len; ++k) {
        const double x = p[k], y = q[k];
        p[k] = c * x - s * y;
        q[k] = y * c + x * s;
    }
    return {nc, ns};
}

// The rotations on the first `width` columns of the rows at base (ld apart).
void apply_row_rotations(double* base, std::size_t ld, std::size_t width, const std::vector<RowRotation>& rots,
                         EigenPath path) {
    constexpr std::size_t kBand = 16;
#ifdef TW_EIGEN_X86
    if (path == EigenPath::avx512) {
        std::size_t col = 0;
        // Four runs of 32 columns: four rows p and one row q fit in twenty registers.
        for (; col + 32 <= width; col += 32) apply_row_rotations_band_avx512<4, 4>(base, ld, col, rots.data(), rots.size());
        for (; col + 8 <= width; col += 8) apply_row_rotations_band_avx512<1, 4>(base, ld, col, rots.data(), rots.size());
        if (col < width)
            apply_row_rotations_band_avx512<1, 4>(base, ld, col, rots.data(), rots.size(),
                                                 __mmask8((1u << (width - col)) - 1));
        return;
    }
#endif
    std::size_t from = 0;
#ifdef TW_EIGEN_X86
    // With AVX2 (no wider registers, but a machine of its time), bands of 32 columns: eight
    // independent chains a run instead of four keep the multipliers busy.
    if (path == EigenPath::avx2)
        for (; from + 32 <= width; from += 32) apply_row_rotations_band_avx<8>(base, ld, from, rots.data(), rots.size());
#endif
    for (std::size_t col = from; col < width; col += kBand) {
        const std::size_t len = std::min(kBand, width - col);
#ifdef TW_EIGEN_X86
        if (len == kBand && path >= EigenPath::avx) {
            apply_row_rotations_band_avx<4>(base, ld, col, rots.data(), rots.size());
            continue;
        }
#endif
        for (const RowRotation& r : rots) rotate_pair_portable(base + r.p * ld + col, base + r.q * ld + col, len, r.c, r.s);
    }
}

void apply_column_rotations_rows(double* const* rows, std::size_t nrows, std::size_t p, const PairRotation* rots,
                                 std::size_t count, EigenPath path) {
    if (count == 0) return;
    std::size_t r = 0;
#ifdef TW_EIGEN_X86
    // (The AVX2 kernel's rows are those of jacobi_eigen_symmetric's aligned, padded matrix.)
    if (path == EigenPath::avx2 && count > 1) {
        for (; r + 8 <= nrows; r += 8) apply_column_rotations_aligned_avx2<2>(rows + r, p, rots, count);
        for (; r + 4 <= nrows; r += 4) apply_column_rotations_aligned_avx2<1>(rows + r, p, rots, count);
    }
    if (path >= EigenPath::avx) {
        if (path == EigenPath::avx512)
            for (; r + 16 <= nrows; r += 16) apply_column_rotations_avx512(rows + r, p, rots, count);
        for (; r + 8 <= nrows; r += 8) apply_column_rotations_8rows_avx(rows + r, p, rots, count);
        for (; r + 4 <= nrows; r += 4) apply_column_rotations_4rows_avx(rows + r, p, rots, count);
    }
#endif
    for (; r < nrows; ++r) apply_column_rotations(rows[r], p, rots, count);
}

// The column rotations `rots` of cycle p on the rows above p, whose entries right of the diagonal
// are held transposed: entry (r, c) at base[c·ld + r]. Column p of those rows (row p of base) then
// carries each row's running x, and column q is row q of base, so that each rotation streams one
// contiguous row against the held one: x = (r, p), y = (r, q); (r, p) = c·x − s·y;
// (r, q) = y·c + x·s, for r < p, each row's chain in the recorded order as before.
void rotate_held_columns_scalar(double* base, std::size_t ld, std::size_t from, std::size_t p,
                                const PairRotation* rots, std::size_t count) {
    double* x = base + p * ld;
    for (std::size_t r = from; r < p; ++r) {
        double v = x[r];
        for (std::size_t i = 0; i < count; ++i) {
            double* y = base + rots[i].q * ld;
            const double w = y[r];
            y[r] = w * rots[i].c + v * rots[i].s;
            v = rots[i].c * v - rots[i].s * w;
        }
        x[r] = v;
    }
}

#ifdef TW_EIGEN_X86
// Eight vectors of the held row at a time (the last one masked to the columns left).
__attribute__((target("avx512f"))) std::size_t rotate_held_columns_avx512(double* base, std::size_t ld,
                                                                         std::size_t p, const PairRotation* rots,
                                                                         std::size_t count) {
    double* const x = base + p * ld;
    std::size_t col = 0;
    for (; col < p; col += 64) {
        const std::size_t left = std::min<std::size_t>(64, p - col);
        const std::size_t full = left / 8;
        const __mmask8 tail = __mmask8((1u << (left % 8)) - 1);
        __m512d xv[8];
        for (std::size_t v = 0; v < 8; ++v)
            xv[v] = v < full ? _mm512_loadu_pd(x + col + 8 * v)
                             : (v == full ? _mm512_maskz_loadu_pd(tail, x + col + 8 * v) : _mm512_setzero_pd());
        if (full == 8) {
            for (std::size_t i = 0; i < count; ++i) {
                double* y = base + rots[i].q * ld + col;
                const __m512d c = _mm512_set1_pd(rots[i].c), s = _mm512_set1_pd(rots[i].s);
                for (int v = 0; v < 8; ++v) {
                    const __m512d w = _mm512_loadu_pd(y + 8 * v);
                    _mm512_storeu_pd(y + 8 * v, _mm512_add_pd(_mm512_mul_pd(w, c), _mm512_mul_pd(xv[v], s)));
                    xv[v] = _mm512_sub_pd(_mm512_mul_pd(c, xv[v]), _mm512_mul_pd(s, w));
                }
            }
            for (int v = 0; v < 8; ++v) _mm512_storeu_pd(x + col + 8 * v, xv[v]);
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                double* y = base + rots[i].q * ld + col;
                const __m512d c = _mm512_set1_pd(rots[i].c), s = _mm512_set1_pd(rots[i].s);
                for (std::size_t v = 0; v <= full && v < 8; ++v) {
                    const __mmask8 mk = v < full ? __mmask8(0xFF) : tail;
                    const __m512d w = _mm512_maskz_loadu_pd(mk, y + 8 * v);
                    _mm512_mask_storeu_pd(y + 8 * v, mk, _mm512_add_pd(_mm512_mul_pd(w, c), _mm512_mul_pd(xv[v], s)));
                    xv[v] = _mm512_sub_pd(_mm512_mul_pd(c, xv[v]), _mm512_mul_pd(s, w));
                }
            }
            for (std::size_t v = 0; v <= full && v < 8; ++v)
                _mm512_mask_storeu_pd(x + col + 8 * v, v < full ? __mmask8(0xFF) : tail, xv[v]);
        }
    }
    return p;
}

// Columns [col, col + 4·W) of the held rows, W vectors of the pivot's row in registers.
template <int W>
__attribute__((target("avx"))) void rotate_held_stretch_avx(double* base, std::size_t ld, std::size_t p,
                                                           std::size_t col, const PairRotation* rots,
                                                           std::size_t count) {
    double* const x = base + p * ld + col;
    __m256d xv[W];
#pragma GCC unroll 8
    for (int v = 0; v < W; ++v) xv[v] = _mm256_loadu_pd(x + 4 * v);
    for (std::size_t i = 0; i < count; ++i) {
        double* y = base + rots[i].q * ld + col;
        const __m256d c = _mm256_broadcast_sd(&rots[i].c), s = _mm256_broadcast_sd(&rots[i].s);
#pragma GCC unroll 8
        for (int v = 0; v < W; ++v) {
            const __m256d w = _mm256_loadu_pd(y + 4 * v);
            _mm256_storeu_pd(y + 4 * v, _mm256_add_pd(_mm256_mul_pd(w, c), _mm256_mul_pd(xv[v], s)));
            xv[v] = _mm256_sub_pd(_mm256_mul_pd(c, xv[v]), _mm256_mul_pd(s, w));
        }
    }
#pragma GCC unroll 8
    for (int v = 0; v < W; ++v) _mm256_storeu_pd(x + 4 * v, xv[v]);
}

// Thirty-two columns at a time in eight vectors with AVX2 (eight independent chains a rotation, as
// in the eigenvector bands), sixteen in four, then four, the last four reaching past column p − 1
// when p is not a multiple of four instead of leaving the rest to the scalar loop, whose chains
// wait on each other a rotation at a time. (The extra entries, at most three a row, are entries
// p … p + 2 of the held rows, inside the row's padding: entry r of a held row is first written at
// the end of cycle r and only rotated for real after that, so whatever is rotated there before is
// never read.) Returns p.
std::size_t rotate_held_columns_avx(double* base, std::size_t ld, std::size_t p, const PairRotation* rots,
                                    std::size_t count, EigenPath path) {
    std::size_t col = 0;
    if (path == EigenPath::avx2)
        for (; col + 32 <= p; col += 32) rotate_held_stretch_avx<8>(base, ld, p, col, rots, count);
    for (; col + 16 <= p; col += 16) rotate_held_stretch_avx<4>(base, ld, p, col, rots, count);
    for (; col < p; col += 4) rotate_held_stretch_avx<1>(base, ld, p, col, rots, count);
    return p;
}
#endif

void rotate_held_columns(double* base, std::size_t ld, std::size_t p, const PairRotation* rots, std::size_t count,
                         EigenPath path) {
    if (count == 0 || p == 0) return;
    std::size_t from = 0;
#ifdef TW_EIGEN_X86
    if (path == EigenPath::avx512)
        from = rotate_held_columns_avx512(base, ld, p, rots, count);
    else if (path >= EigenPath::avx)
        from = rotate_held_columns_avx(base, ld, p, rots, count, path);
#endif
    if (from < p) rotate_held_columns_scalar(base, ld, from, p, rots, count);
}

// gram[q] = Σ_i W[i][p]·W[i][q] for every q > p, i ascending from +0.0 (W row-major, m × n).
void column_products_scalar(const DenseMatrix& w, std::size_t p, std::size_t from, double* gram) {
    const std::size_t m = w.rows, n = w.cols;
    for (std::size_t q = from; q < n; ++q) gram[q] = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double* row = w.data.data() + i * n;
        const double x = row[p];
        for (std::size_t q = from; q < n; ++q) gram[q] = gram[q] + (x * row[q]);
    }
}

#ifdef TW_EIGEN_X86
// Sixteen columns at a time (four vectors of independent sums), then four; returns the first
// column left over.
__attribute__((target("avx"))) std::size_t column_products_avx(const DenseMatrix& w, std::size_t p, double* gram) {
    const std::size_t m = w.rows, n = w.cols;
    const double* base = w.data.data();
    std::size_t q = p + 1;
    for (; q + 16 <= n; q += 16) {
        __m256d g0 = _mm256_setzero_pd(), g1 = g0, g2 = g0, g3 = g0;
        for (std::size_t i = 0; i < m; ++i) {
            const double* row = base + i * n;
            const __m256d x = _mm256_broadcast_sd(row + p);
            g0 = _mm256_add_pd(g0, _mm256_mul_pd(x, _mm256_loadu_pd(row + q)));
            g1 = _mm256_add_pd(g1, _mm256_mul_pd(x, _mm256_loadu_pd(row + q + 4)));
            g2 = _mm256_add_pd(g2, _mm256_mul_pd(x, _mm256_loadu_pd(row + q + 8)));
            g3 = _mm256_add_pd(g3, _mm256_mul_pd(x, _mm256_loadu_pd(row + q + 12)));
        }
        _mm256_storeu_pd(gram + q, g0);
        _mm256_storeu_pd(gram + q + 4, g1);
        _mm256_storeu_pd(gram + q + 8, g2);
        _mm256_storeu_pd(gram + q + 12, g3);
    }
    for (; q + 4 <= n; q += 4) {
        __m256d g0 = _mm256_setzero_pd();
        for (std::size_t i = 0; i < m; ++i) {
            const double* row = base + i * n;
            g0 = _mm256_add_pd(g0, _mm256_mul_pd(_mm256_broadcast_sd(row + p), _mm256_loadu_pd(row + q)));
        }
        _mm256_storeu_pd(gram + q, g0);
    }
    return q;
}
#endif

void column_products(const DenseMatrix& w, std::size_t p, double* gram) {
    std::size_t from = p + 1;
#ifdef TW_EIGEN_X86
    if (have_avx()) from = column_products_avx(w, p, gram);
#endif
    if (from < w.cols) column_products_scalar(w, p, from, gram);
}

#ifdef TW_EIGEN_X86
// The one-sided Jacobi sweep over row-major W (and V), one band of eight cycles at a time. Column
// c of a matrix is entry kSvdPad + c of each row (rows `ld` apart); the spare columns on both sides
// let a step's eight lanes be read as two windows of eight neighbouring columns: at step t of the
// band that starts at p, lane j holds the pair (p + j, p + 1 + t − j), so the first columns are
// p … p + 7 and the second columns p + t − 6 … p + t + 1, the latter in reverse lane order.
constexpr std::size_t kSvdLanes = 8;
constexpr std::size_t kSvdPad = kSvdLanes;

// From the fifteenth step of a band on, the two windows no longer overlap, and AVX-512 holds a
// window in one register: lane k of the first window is its column p + 7 − k (reversed after the
// load) and lane k of the second its column p + t − 6 + k (memory order), so lane k holds pair
// 7 − k. One pass over W then rotates a step and sums the next one: the next step's second window
// is this one's moved by a column, its new lane read from memory. V, read only at the end, takes
// the band's remaining steps row by row in one pass, both windows in registers and the second
// sliding along the row: the column it leaves is final for the band.
struct SvdStepLanes {
    alignas(64) double c[kSvdLanes];
    alignas(64) double s[kSvdLanes];
    __mmask8 active;
};

// (The all-lanes masked forms of the intrinsics here give the same results; the plain forms' use of
// an undefined vector makes g++ 12 warn.)
__attribute__((target("avx512f"))) inline __m512d reverse8(__m512d v) {
    return _mm512_mask_permutexvar_pd(v, 0xFF, _mm512_set_epi64(0, 1, 2, 3, 4, 5, 6, 7), v);
}

// The window moved by one column: lanes 1 … 7 down by one, `next` (the new column) in lane 7.
__attribute__((target("avx512f"))) inline __m512d slide8(__m512d window, double next) {
    const __m512i w = _mm512_castpd_si512(window);
    return _mm512_castsi512_pd(_mm512_mask_alignr_epi64(w, 0xFF, _mm512_castpd_si512(_mm512_set1_pd(next)), w, 1));
}

// Each operand is read from memory once: without this the compiler folds the same (mostly
// line-splitting) load into several instructions.
__attribute__((target("avx512f"))) inline void keep_in_register(__m512d& v) { asm("" : "+v"(v)); }

// _mm512_mask_sub_pd(src, k, a, b) and _mm512_mask_add_pd(src, k, a, b) (a − b or a + b in the
// lanes of k, src elsewhere). g++ keeps a loop's mask in a general register and moves it into a mask
// register at every use, an instruction on one of the two ports that the vector arithmetic uses;
// as an operand of these instructions the mask is moved once, before the loop.
__attribute__((target("avx512f"))) inline __m512d mask_sub8(__m512d src, __mmask8 k, __m512d a, __m512d b) {
#if defined(__GNUC__) && !defined(__clang__)
    asm("vsubpd %[b], %[a], %[d]%{%[k]%}" : [d] "+v"(src) : [a] "v"(a), [b] "v"(b), [k] "Yk"(k));
    return src;
#else
    return _mm512_mask_sub_pd(src, k, a, b);
#endif
}

__attribute__((target("avx512f"))) inline __m512d mask_add8(__m512d src, __mmask8 k, __m512d a, __m512d b) {
#if defined(__GNUC__) && !defined(__clang__)
    asm("vaddpd %[b], %[a], %[d]%{%[k]%}" : [d] "+v"(src) : [a] "v"(a), [b] "v"(b), [k] "Yk"(k));
    return src;
#else
    return _mm512_mask_add_pd(src, k, a, b);
#endif
}

// The sums of step t (windows at xo and yo) over every row of W, lane k for pair 7 − k.
__attribute__((target("avx512f"))) void svd_sums_avx512(const double* w, std::size_t m, std::size_t ld,
                                                        std::size_t xo, std::size_t yo, double* alpha,
                                                        double* gamma, double* beta) {
    __m512d a = _mm512_setzero_pd(), g = a, b = a;
    for (std::size_t i = 0; i < m; ++i) {
        const double* row = w + i * ld;
        const __m512d x = reverse8(_mm512_loadu_pd(row + xo)), y = _mm512_loadu_pd(row + yo);
        a = _mm512_add_pd(a, _mm512_mul_pd(x, x));
        g = _mm512_add_pd(g, _mm512_mul_pd(x, y));
        b = _mm512_add_pd(b, _mm512_mul_pd(y, y));
    }
    _mm512_storeu_pd(alpha, a);
    _mm512_storeu_pd(gamma, g);
    _mm512_storeu_pd(beta, b);
}

// Step t's rotation on every row of W (windows that do not overlap); with `sum_next`, the sums of
// step t + 1 as well. The first window waits in `side` (eight values a row, 64-byte aligned, lane
// k holding column p + 7 − k) for the rest of the band, so that it is not reversed at every step.
// With `kAllActive` every lane rotates (r.active is 0xFF, at every step of a band but its last
// few) and the rotation needs no mask: the new windows are computed straight into new registers.
template <bool kAllActive>
__attribute__((target("avx512f"))) void svd_rotate_sum_avx512(double* w, std::size_t m, std::size_t ld,
                                                              double* side, std::size_t yo,
                                                              const SvdStepLanes& r, bool sum_next, double* alpha,
                                                              double* gamma, double* beta) {
    const __m512d c = _mm512_load_pd(r.c), sn = _mm512_load_pd(r.s);
    const __mmask8 active = r.active;
    __m512d a = _mm512_setzero_pd(), g = a, b = a;
    for (std::size_t i = 0; i < m; ++i) {
        double* row = w + i * ld;
        double* first = side + i * kSvdLanes;
        __m512d x = _mm512_load_pd(first), y = _mm512_loadu_pd(row + yo);
        keep_in_register(x);
        keep_in_register(y);
        __m512d nx, ny;
        if constexpr (kAllActive) {
            nx = _mm512_sub_pd(_mm512_mul_pd(x, c), _mm512_mul_pd(y, sn));
            ny = _mm512_add_pd(_mm512_mul_pd(y, c), _mm512_mul_pd(x, sn));
        } else {
            nx = mask_sub8(x, active, _mm512_mul_pd(x, c), _mm512_mul_pd(y, sn));
            ny = mask_add8(y, active, _mm512_mul_pd(y, c), _mm512_mul_pd(x, sn));
        }
        _mm512_store_pd(first, nx);
        _mm512_storeu_pd(row + yo, ny);
        if (sum_next) {
            const __m512d y2 = slide8(ny, row[yo + 8]);
            a = _mm512_add_pd(a, _mm512_mul_pd(nx, nx));
            g = _mm512_add_pd(g, _mm512_mul_pd(nx, y2));
            b = _mm512_add_pd(b, _mm512_mul_pd(y2, y2));
        }
    }
    _mm512_storeu_pd(alpha, a);
    _mm512_storeu_pd(gamma, g);
    _mm512_storeu_pd(beta, b);
}

// Step t's rotation on every row when the windows overlap (t < 14). The second window is stored
// first; then the first window, whose entries that are active second columns take their new values
// from the second window's lanes (lane j of the first window is column p + j, lane j − t + 6 of the
// second), so that every entry ends with its one new value or keeps its old one.
__attribute__((target("avx512f"))) void svd_rotate_overlap_avx512(double* base, std::size_t rows, std::size_t ld,
                                                                  std::size_t xo, std::size_t yo, std::size_t t,
                                                                  const SvdStepLanes& r) {
    const __m512d c = _mm512_load_pd(r.c), sn = _mm512_load_pd(r.s);
    // Lane j of the stored first window: lane 7 − j of nx, or lane 8 + k of the pair (nx, ny) when
    // column p + j is the active second column of lane k; one two-table permute picks both.
    alignas(64) std::int64_t from[kSvdLanes];
    for (std::size_t j = 0; j < kSvdLanes; ++j) {
        const std::size_t k = j + 6 - t;  // the second window's lane of column p + j, when in range
        from[j] = k < kSvdLanes && (r.active & (1u << k)) ? std::int64_t(kSvdLanes + k) : std::int64_t(kSvdLanes - 1 - j);
    }
    const __m512i index = _mm512_load_si512(from);
    const __mmask8 active = r.active;
    for (std::size_t i = 0; i < rows; ++i) {
        double* row = base + i * ld;
        __m512d x = reverse8(_mm512_loadu_pd(row + xo)), y = _mm512_loadu_pd(row + yo);
        keep_in_register(y);
        const __m512d nx = mask_sub8(x, active, _mm512_mul_pd(x, c), _mm512_mul_pd(y, sn));
        const __m512d ny = mask_add8(y, active, _mm512_mul_pd(y, c), _mm512_mul_pd(x, sn));
        _mm512_storeu_pd(row + yo, ny);
        _mm512_storeu_pd(row + xo, _mm512_permutex2var_pd(nx, index, ny));
    }
}

// Before a band's eighth step only its first four pairs (lanes 4 … 7) exist: these steps run on those
// lanes alone, in 256-bit vectors whose lane k is lane 4 + k of the full form (pair 3 − k), with the
// same operations in every lane as there. The first window is then columns p … p + 3 (reversed)
// and the second columns yo + 4 … yo + 7; the columns of the other lanes keep their values.
__attribute__((target("avx2,avx512f,avx512vl"))) inline __m256d reverse4(__m256d v) {
    return _mm256_permute4x64_pd(v, 0x1B);
}

// mask_sub8 and mask_add8 on four lanes.
__attribute__((target("avx2,avx512f,avx512vl"))) inline __m256d mask_sub4(__m256d src, __mmask8 k, __m256d a, __m256d b) {
#if defined(__GNUC__) && !defined(__clang__)
    asm("vsubpd %[b], %[a], %[d]%{%[k]%}" : [d] "+v"(src) : [a] "v"(a), [b] "v"(b), [k] "Yk"(k));
    return src;
#else
    return _mm256_mask_sub_pd(src, k, a, b);
#endif
}

__attribute__((target("avx2,avx512f,avx512vl"))) inline __m256d mask_add4(__m256d src, __mmask8 k, __m256d a, __m256d b) {
#if defined(__GNUC__) && !defined(__clang__)
    asm("vaddpd %[b], %[a], %[d]%{%[k]%}" : [d] "+v"(src) : [a] "v"(a), [b] "v"(b), [k] "Yk"(k));
    return src;
#else
    return _mm256_mask_add_pd(src, k, a, b);
#endif
}

__attribute__((target("avx2,avx512f,avx512vl"))) void svd_sums_low4(const double* w, std::size_t m, std::size_t ld,
                                                                   std::size_t xo, std::size_t yo, double* alpha,
                                                                   double* gamma, double* beta) {
    __m256d a = _mm256_setzero_pd(), g = a, b = a;
    for (std::size_t i = 0; i < m; ++i) {
        const double* row = w + i * ld;
        const __m256d x = reverse4(_mm256_loadu_pd(row + xo)), y = _mm256_loadu_pd(row + yo + 4);
        a = _mm256_add_pd(a, _mm256_mul_pd(x, x));
        g = _mm256_add_pd(g, _mm256_mul_pd(x, y));
        b = _mm256_add_pd(b, _mm256_mul_pd(y, y));
    }
    _mm256_storeu_pd(alpha + 4, a);
    _mm256_storeu_pd(gamma + 4, g);
    _mm256_storeu_pd(beta + 4, b);
}

// svd_rotate_overlap_avx512 for a step t < 8: the second window's store keeps every value it does
// not change, and the first window's takes each column's one new value.
__attribute__((target("avx2,avx512f,avx512vl"))) void svd_rotate_overlap_low4(double* base, std::size_t rows,
                                                                             std::size_t ld, std::size_t xo,
                                                                             std::size_t yo, std::size_t t,
                                                                             const SvdStepLanes& r) {
    const __m256d c = _mm256_load_pd(r.c + 4), sn = _mm256_load_pd(r.s + 4);
    const __mmask8 active = __mmask8(r.active >> 4);
    // Lane j of the stored first window (column p + j): lane k of ny when the column is lane k's
    // active second column, else lane 3 − j of nx.
    alignas(32) std::int64_t from[4];
    for (std::size_t j = 0; j < 4; ++j) {
        const std::size_t k = j + 2 - t;  // wraps for j + 2 < t
        from[j] = k < 4 && (active & (1u << k)) ? std::int64_t(4 + k) : std::int64_t(3 - j);
    }
    const __m256i index = _mm256_load_si256(reinterpret_cast<const __m256i*>(from));
    for (std::size_t i = 0; i < rows; ++i) {
        double* row = base + i * ld;
        const __m256d x = reverse4(_mm256_loadu_pd(row + xo)), y = _mm256_loadu_pd(row + yo + 4);
        const __m256d nx = mask_sub4(x, active, _mm256_mul_pd(x, c), _mm256_mul_pd(y, sn));
        const __m256d ny = mask_add4(y, active, _mm256_mul_pd(y, c), _mm256_mul_pd(x, sn));
        _mm256_storeu_pd(row + yo + 4, ny);
        _mm256_storeu_pd(row + xo, _mm256_permutex2var_pd(nx, index, ny));
    }
}

// V is held transposed (row c of `vt` is column c of V, `ldv` values apart, ldv a multiple of 16)
// and takes a band's rotations when the band ends, from the record of its steps (`steps[t]`, lane
// 7 − j for the pair (p + j, p + 1 + t − j)). Sixteen rows of V at a time, as two vectors: column q
// meets the band's first columns p + j in ascending j and each first column meets its columns q
// ascending, the order of the plain sweep for every column, so each rotation sees the same
// operands as there. A rotation costs its six operations for sixteen rows, with no lanes idle
// and no moving windows.
__attribute__((target("avx512f"), always_inline)) inline void svd_v_rotate(__m512d& x, __m512d& y, __m512d c,
                                                                           __m512d s) {
    const __m512d nx = _mm512_sub_pd(_mm512_mul_pd(x, c), _mm512_mul_pd(y, s));
    const __m512d ny = _mm512_add_pd(_mm512_mul_pd(y, c), _mm512_mul_pd(x, s));
    x = nx;
    y = ny;
}

// The pair (p + j, q), taken at step q − p − 1 + j, on the two vectors of x and y.
__attribute__((target("avx512f"), always_inline)) inline void svd_v_pair(__m512d* x, __m512d* y,
                                                                         const SvdStepLanes& step, std::size_t j) {
    const std::size_t k = kSvdLanes - 1 - j;
    if (!(step.active & (1u << k))) return;
    const __m512d c = _mm512_set1_pd(step.c[k]), s = _mm512_set1_pd(step.s[k]);
    svd_v_rotate(x[0], y[0], c, s);
    svd_v_rotate(x[1], y[1], c, s);
}

__attribute__((target("avx512f"))) void svd_band_v(double* vt, std::size_t ldv, std::size_t n, std::size_t p,
                                                   std::size_t cycles, const SvdStepLanes* steps) {
    constexpr std::size_t B = kSvdLanes;
    for (std::size_t i0 = 0; i0 < ldv; i0 += 16) {
        __m512d x[B][2];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < B; ++j) {
            x[j][0] = x[j][1] = _mm512_setzero_pd();  // (the columns past `cycles` are never used)
            if (j < cycles) {
                x[j][0] = _mm512_load_pd(vt + (p + j) * ldv + i0);
                x[j][1] = _mm512_load_pd(vt + (p + j) * ldv + i0 + 8);
            }
        }
        // The pairs within the first columns: (p + j, p + d) for j < d.
#pragma GCC unroll 8
        for (std::size_t d = 1; d < B; ++d) {
            if (d >= cycles) break;
#pragma GCC unroll 8
            for (std::size_t j = 0; j < B; ++j)
                if (j < d) svd_v_pair(x[j], x[d], steps[d - 1 + j], j);
        }
        // The columns after them.
        for (std::size_t q = p + cycles; q < n; ++q) {
            double* const row = vt + q * ldv + i0;
            __m512d y[2] = {_mm512_load_pd(row), _mm512_load_pd(row + 8)};
            const SvdStepLanes* at = steps + (q - p - 1);
#pragma GCC unroll 8
            for (std::size_t j = 0; j < B; ++j)
                if (j < cycles) svd_v_pair(x[j], y, at[j], j);
            _mm512_store_pd(row, y[0]);
            _mm512_store_pd(row + 8, y[1]);
        }
#pragma GCC unroll 8
        for (std::size_t j = 0; j < B; ++j)
            if (j < cycles) {
                _mm512_store_pd(vt + (p + j) * ldv + i0, x[j][0]);
                _mm512_store_pd(vt + (p + j) * ldv + i0 + 8, x[j][1]);
            }
    }
}

// The rotation of each lane from its sums (lane k for pair 7 − k); lanes of pairs that do not
// exist at this step, or whose γ is negligible, are left out.
__attribute__((target("avx512f"))) SvdStepLanes svd_step_lanes(const double* alpha, const double* gamma,
                                                                const double* beta, std::size_t p, std::size_t t,
                                                                std::size_t cycles, std::size_t n) {
    unsigned present = 0;
    for (std::size_t k = 0; k < kSvdLanes; ++k) {
        const std::size_t j = kSvdLanes - 1 - k;
        if (j < cycles && t >= 2 * j && p + 1 + t - j < n) present |= 1u << k;
    }
    // jacobi_rotation in every lane at once (the same IEEE operations).
    const __m512d a = _mm512_loadu_pd(alpha), g = _mm512_loadu_pd(gamma), b = _mm512_loadu_pd(beta);
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d magnitude_g = _mm512_abs_pd(g);
    const __mmask8 kept = _mm512_cmp_pd_mask(magnitude_g, _mm512_set1_pd(1e-300), _CMP_NLE_UQ);
    const __m512d zeta = _mm512_div_pd(_mm512_sub_pd(b, a), _mm512_add_pd(g, g));
    const __mmask8 non_negative = _mm512_cmp_pd_mask(zeta, _mm512_setzero_pd(), _CMP_GE_OQ);
    const __m512d sgn = _mm512_mask_blend_pd(non_negative, _mm512_set1_pd(-1.0), one);
    const __m512d root = _mm512_add_pd(_mm512_mul_pd(zeta, zeta), one);
    const __m512d tangent = _mm512_div_pd(sgn, _mm512_add_pd(_mm512_mask_sqrt_pd(root, 0xFF, root), _mm512_abs_pd(zeta)));
    const __m512d root2 = _mm512_add_pd(_mm512_mul_pd(tangent, tangent), one);
    const __m512d c = _mm512_div_pd(one, _mm512_mask_sqrt_pd(root2, 0xFF, root2));
    SvdStepLanes r;
    _mm512_store_pd(r.c, c);
    _mm512_store_pd(r.s, _mm512_mul_pd(tangent, c));
    r.active = __mmask8(present & kept);
    return r;
}

// One sweep's rotations; `vt` (V transposed, see svd_band_v) is null when V is not needed. The
// pairs of one step touch distinct columns, and each column meets its pairs in the order of the
// plain cyclic sweep (see the band order in jacobi_svd), so each rotation sees the same operands
// as there.
__attribute__((target("avx512f"))) void svd_sweep_avx512(double* w, std::size_t m, double* vt, std::size_t ldv,
                                                              std::size_t n, std::size_t ld,
                                                              std::vector<SvdStepLanes>& record, double* side) {
    constexpr std::size_t B = kSvdLanes;
    for (std::size_t p = 0; p + 1 < n; p += B) {
        const std::size_t cycles = std::min(B, n - 1 - p);
        const std::size_t steps = (n - 1 - p) + (cycles - 1);
        const std::size_t split = std::min(steps, 2 * B - 2);
        const std::size_t xo = kSvdPad + p;
        auto yo = [&](std::size_t t) { return kSvdPad + p + t + 2 - B; };
        alignas(64) double alpha[B] = {}, gamma[B] = {}, beta[B] = {};
        constexpr std::size_t kLow = 8;  // steps before this have pairs 0 … 3 only
        record.clear();
        for (std::size_t t = 0; t < split; ++t) {
            if (t < kLow)
                svd_sums_low4(w, m, ld, xo, yo(t), alpha, gamma, beta);
            else
                svd_sums_avx512(w, m, ld, xo, yo(t), alpha, gamma, beta);
            const SvdStepLanes r = svd_step_lanes(alpha, gamma, beta, p, t, cycles, n);
            if (vt) record.push_back(r);
            if (r.active == 0) continue;
            if (t < kLow)
                svd_rotate_overlap_low4(w, m, ld, xo, yo(t), t, r);
            else
                svd_rotate_overlap_avx512(w, m, ld, xo, yo(t), t, r);
        }
        if (split < steps) {
            svd_sums_avx512(w, m, ld, xo, yo(split), alpha, gamma, beta);
            // From here on the second window stays clear of the first, which waits in `side`.
            for (std::size_t i = 0; i < m; ++i)
                _mm512_store_pd(side + i * B, reverse8(_mm512_loadu_pd(w + i * ld + xo)));
            for (std::size_t t = split; t < steps; ++t) {
                const SvdStepLanes r = svd_step_lanes(alpha, gamma, beta, p, t, cycles, n);
                if (r.active == 0xFF)
                    svd_rotate_sum_avx512<true>(w, m, ld, side, yo(t), r, t + 1 < steps, alpha, gamma, beta);
                else
                    svd_rotate_sum_avx512<false>(w, m, ld, side, yo(t), r, t + 1 < steps, alpha, gamma, beta);
                if (vt) record.push_back(r);
            }
            for (std::size_t i = 0; i < m; ++i)
                _mm512_storeu_pd(w + i * ld + xo, reverse8(_mm512_load_pd(side + i * B)));
        }
        if (vt) svd_band_v(vt, ldv, n, p, cycles, record.data());
    }
}
#endif

#ifdef TW_EIGEN_X86
// The sums of columns p and p + 1 with the V vectors of columns from q on, over every row.
template <std::size_t V>
__attribute__((target("avx512f"))) inline void column_products_pass(const double* base, std::size_t m, std::size_t ld,
                                                                    std::size_t p, std::size_t q, __m512d* g0,
                                                                    __m512d* g1) {
    for (std::size_t v = 0; v < V; ++v) g0[v] = g1[v] = _mm512_setzero_pd();
    for (std::size_t i = 0; i < m; ++i) {
        const double* row = base + i * ld;
        const __m512d x0 = _mm512_set1_pd(row[p]), x1 = _mm512_set1_pd(row[p + 1]);
        for (std::size_t v = 0; v < V; ++v) {
            const __m512d y = _mm512_load_pd(row + q + 8 * v);
            g0[v] = _mm512_add_pd(g0[v], _mm512_mul_pd(x0, y));
            g1[v] = _mm512_add_pd(g1[v], _mm512_mul_pd(x1, y));
        }
    }
}

// gram0[q] = Σ_i W[i][p]·W[i][q] and gram1[q] = Σ_i W[i][p + 1]·W[i][q] for every q > p (gram1[p + 1]
// is column p + 1's own sum, unused), i ascending from +0.0, as column_products makes each: the two
// rows share each row's loads, and their thirty-two columns at a time give eight independent chains.
// W's rows (n values each) start `ld` values apart, 64-byte aligned, with ld a multiple of eight, so
// that the columns are read eight at a time from aligned vectors (from the one holding column
// p + 1 on); lanes of columns up to p are summed too but not stored.
__attribute__((target("avx512f"))) void column_products_pair_avx512(const double* base, std::size_t m, std::size_t n,
                                                                    std::size_t ld, std::size_t p, double* gram0,
                                                                    double* gram1) {
    for (std::size_t q = (p + 1) / 8 * 8; q < n; q += 32) {
        __mmask8 mask[4];
        std::size_t vectors = 0;
        for (std::size_t v = 0; v < 4; ++v) {
            const std::size_t from = q + 8 * v;
            unsigned lanes = 0;
            for (std::size_t k = 0; k < 8; ++k)
                if (from + k > p && from + k < n) lanes |= 1u << k;
            mask[v] = __mmask8(lanes);
            if (from < n) vectors = v + 1;
        }
        __m512d g0[4], g1[4];
        switch (vectors) {
            case 1: column_products_pass<1>(base, m, ld, p, q, g0, g1); break;
            case 2: column_products_pass<2>(base, m, ld, p, q, g0, g1); break;
            case 3: column_products_pass<3>(base, m, ld, p, q, g0, g1); break;
            default: column_products_pass<4>(base, m, ld, p, q, g0, g1); break;
        }
        for (std::size_t v = 0; v < vectors; ++v) {
            _mm512_mask_storeu_pd(gram0 + q + 8 * v, mask[v], g0[v]);
            _mm512_mask_storeu_pd(gram1 + q + 8 * v, mask[v], g1[v]);
        }
    }
}
#endif

#ifdef TW_EIGEN_X86
// The same sweep with AVX2 (sixteen 256-bit registers): the eight lanes of a band are two vectors,
// `lo` lanes 0 … 3 (pairs 7 … 4) and `hi` lanes 4 … 7 (pairs 3 … 0), and a step works only on the
// halves that hold a pair of the step, or (for the rotation) a rotating one. The first window
// waits in `side` (eight values a row, lane k holding column p + 7 − k) for the whole band, windows
// overlapping or not: column p + j is a second column up to step 2j − 2 (its pairs with the
// columns p … p + j − 1) and a first column from step 2j, and nothing touches it at step 2j − 1,
// so it moves from W to `side` just before step 2j and W's copy, stale from then on, is read and
// written back unchanged by the second window's idle lanes only. The band's first columns return
// to W when it ends.
bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

constexpr unsigned kSvdLowLanes = 0x0F, kSvdHighLanes = 0xF0;

// The sums of one step, each lane a + x·x, g + x·y, b + y·y over the rows in order; a half left
// out stores zeros.
template <bool kLo, bool kHi>
__attribute__((target("avx2"))) void svd_sums_avx2(const double* side, const double* w, std::size_t m,
                                                   std::size_t ld, std::size_t yo, double* alpha, double* gamma,
                                                   double* beta) {
    __m256d a0 = _mm256_setzero_pd(), g0 = a0, b0 = a0, a1 = a0, g1 = a0, b1 = a0;
    for (std::size_t i = 0; i < m; ++i) {
        const double* x = side + i * kSvdLanes;
        const double* y = w + i * ld + yo;
        if constexpr (kLo) {
            const __m256d xl = _mm256_load_pd(x), yl = _mm256_loadu_pd(y);
            a0 = _mm256_add_pd(a0, _mm256_mul_pd(xl, xl));
            g0 = _mm256_add_pd(g0, _mm256_mul_pd(xl, yl));
            b0 = _mm256_add_pd(b0, _mm256_mul_pd(yl, yl));
        }
        if constexpr (kHi) {
            const __m256d xh = _mm256_load_pd(x + 4), yh = _mm256_loadu_pd(y + 4);
            a1 = _mm256_add_pd(a1, _mm256_mul_pd(xh, xh));
            g1 = _mm256_add_pd(g1, _mm256_mul_pd(xh, yh));
            b1 = _mm256_add_pd(b1, _mm256_mul_pd(yh, yh));
        }
    }
    _mm256_store_pd(alpha, a0);
    _mm256_store_pd(alpha + 4, a1);
    _mm256_store_pd(gamma, g0);
    _mm256_store_pd(gamma + 4, g1);
    _mm256_store_pd(beta, b0);
    _mm256_store_pd(beta + 4, b1);
}

// One half of a step's rotation on one row: x (in `side`) and y (in W) become c·x − s·y and
// y·c + x·s in the lanes of `keep` (all of them with kAll), and keep their values elsewhere.
template <bool kAll>
__attribute__((target("avx2"), always_inline)) inline void svd_rotate_half_avx2(double* x, double* y, __m256d c,
                                                                                __m256d s, __m256d keep) {
    const __m256d xv = _mm256_load_pd(x), yv = _mm256_loadu_pd(y);
    __m256d nx = _mm256_sub_pd(_mm256_mul_pd(xv, c), _mm256_mul_pd(yv, s));
    __m256d ny = _mm256_add_pd(_mm256_mul_pd(yv, c), _mm256_mul_pd(xv, s));
    if constexpr (!kAll) {
        nx = _mm256_blendv_pd(xv, nx, keep);
        ny = _mm256_blendv_pd(yv, ny, keep);
    }
    _mm256_store_pd(x, nx);
    _mm256_storeu_pd(y, ny);
}

// A step's rotation on every row; kAll when every lane of the halves worked on rotates.
template <bool kLo, bool kHi, bool kAll>
__attribute__((target("avx2"))) void svd_rotate_avx2(double* side, double* w, std::size_t m, std::size_t ld,
                                                     std::size_t yo, const SvdStepLanes& r) {
    const __m256d c0 = _mm256_load_pd(r.c), c1 = _mm256_load_pd(r.c + 4);
    const __m256d s0 = _mm256_load_pd(r.s), s1 = _mm256_load_pd(r.s + 4);
    alignas(32) std::int64_t lanes[kSvdLanes];
    for (std::size_t k = 0; k < kSvdLanes; ++k) lanes[k] = (r.active >> k) & 1 ? -1 : 0;
    const __m256d keep0 = _mm256_load_pd(reinterpret_cast<const double*>(lanes));
    const __m256d keep1 = _mm256_load_pd(reinterpret_cast<const double*>(lanes + 4));
    for (std::size_t i = 0; i < m; ++i) {
        double* x = side + i * kSvdLanes;
        double* y = w + i * ld + yo;
        if constexpr (kLo) svd_rotate_half_avx2<kAll>(x, y, c0, s0, keep0);
        if constexpr (kHi) svd_rotate_half_avx2<kAll>(x + 4, y + 4, c1, s1, keep1);
    }
}

// svd_step_lanes in two halves: the same IEEE operations in every lane.
__attribute__((target("avx2"))) SvdStepLanes svd_step_lanes_avx2(const double* alpha, const double* gamma,
                                                                  const double* beta, unsigned present) {
    const __m256d one = _mm256_set1_pd(1.0), minus_one = _mm256_set1_pd(-1.0);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    SvdStepLanes r;
    unsigned kept = 0;
    for (std::size_t h = 0; h < kSvdLanes; h += 4) {
        const __m256d a = _mm256_load_pd(alpha + h), g = _mm256_load_pd(gamma + h), b = _mm256_load_pd(beta + h);
        const __m256d big = _mm256_cmp_pd(_mm256_and_pd(g, magnitude), _mm256_set1_pd(1e-300), _CMP_NLE_UQ);
        kept |= unsigned(_mm256_movemask_pd(big)) << h;
        const __m256d zeta = _mm256_div_pd(_mm256_sub_pd(b, a), _mm256_add_pd(g, g));
        const __m256d non_negative = _mm256_cmp_pd(zeta, _mm256_setzero_pd(), _CMP_GE_OQ);
        const __m256d sgn = _mm256_blendv_pd(minus_one, one, non_negative);
        const __m256d root = _mm256_add_pd(_mm256_mul_pd(zeta, zeta), one);
        const __m256d tangent =
            _mm256_div_pd(sgn, _mm256_add_pd(_mm256_sqrt_pd(root), _mm256_and_pd(zeta, magnitude)));
        const __m256d root2 = _mm256_add_pd(_mm256_mul_pd(tangent, tangent), one);
        const __m256d c = _mm256_div_pd(one, _mm256_sqrt_pd(root2));
        _mm256_store_pd(r.c + h, c);
        _mm256_store_pd(r.s + h, _mm256_mul_pd(tangent, c));
    }
    r.active = __mmask8(present & kept);
    return r;
}

// svd_band_v with eight rows of V (two vectors) at a time, the band's first columns in two groups
// of four: the first group takes its pairs with every later column (those of the second group
// among them), then the second its own. Each column still meets its pairs in ascending j, and a
// first column its own pairs after those, as in svd_band_v.
__attribute__((target("avx2"), always_inline)) inline void svd_v_rotate_avx2(__m256d& x, __m256d& y, __m256d c,
                                                                             __m256d s) {
    const __m256d nx = _mm256_sub_pd(_mm256_mul_pd(x, c), _mm256_mul_pd(y, s));
    const __m256d ny = _mm256_add_pd(_mm256_mul_pd(y, c), _mm256_mul_pd(x, s));
    x = nx;
    y = ny;
}

__attribute__((target("avx2"), always_inline)) inline void svd_v_pair_avx2(__m256d* x, __m256d* y,
                                                                           const SvdStepLanes& step, std::size_t j) {
    const std::size_t k = kSvdLanes - 1 - j;
    if (!(step.active & (1u << k))) return;
    const __m256d c = _mm256_broadcast_sd(step.c + k), s = _mm256_broadcast_sd(step.s + k);
    svd_v_rotate_avx2(x[0], y[0], c, s);
    svd_v_rotate_avx2(x[1], y[1], c, s);
}

__attribute__((target("avx2"))) void svd_band_v_avx2(double* vt, std::size_t ldv, std::size_t n, std::size_t p,
                                                     std::size_t cycles, const SvdStepLanes* steps) {
    constexpr std::size_t G = 4;
    for (std::size_t j0 = 0; j0 < cycles; j0 += G) {
        const std::size_t width = std::min(G, cycles - j0);
        for (std::size_t i0 = 0; i0 < ldv; i0 += 8) {
            __m256d x[G][2];
#pragma GCC unroll 4
            for (std::size_t j = 0; j < G; ++j) {
                x[j][0] = x[j][1] = _mm256_setzero_pd();  // (the columns past `width` are never used)
                if (j < width) {
                    x[j][0] = _mm256_load_pd(vt + (p + j0 + j) * ldv + i0);
                    x[j][1] = _mm256_load_pd(vt + (p + j0 + j) * ldv + i0 + 4);
                }
            }
            // The pairs within the group: (p + j0 + j, p + j0 + d) for j < d, at step 2·j0 + d − 1 + j.
#pragma GCC unroll 4
            for (std::size_t d = 1; d < G; ++d) {
                if (d >= width) break;
#pragma GCC unroll 4
                for (std::size_t j = 0; j < G; ++j)
                    if (j < d) svd_v_pair_avx2(x[j], x[d], steps[2 * j0 + d - 1 + j], j0 + j);
            }
            // The columns after the group.
            for (std::size_t q = p + j0 + width; q < n; ++q) {
                double* const row = vt + q * ldv + i0;
                __m256d y[2] = {_mm256_load_pd(row), _mm256_load_pd(row + 4)};
                const SvdStepLanes* at = steps + (q - p - 1 + j0);
#pragma GCC unroll 4
                for (std::size_t j = 0; j < G; ++j)
                    if (j < width) svd_v_pair_avx2(x[j], y, at[j], j0 + j);
                _mm256_store_pd(row, y[0]);
                _mm256_store_pd(row + 4, y[1]);
            }
#pragma GCC unroll 4
            for (std::size_t j = 0; j < G; ++j)
                if (j < width) {
                    _mm256_store_pd(vt + (p + j0 + j) * ldv + i0, x[j][0]);
                    _mm256_store_pd(vt + (p + j0 + j) * ldv + i0 + 4, x[j][1]);
                }
        }
    }
}

// One sweep's rotations, as svd_sweep_avx512 makes them.
__attribute__((target("avx2"))) void svd_sweep_avx2(double* w, std::size_t m, double* vt, std::size_t ldv,
                                                    std::size_t n, std::size_t ld, std::vector<SvdStepLanes>& record,
                                                    double* side) {
    constexpr std::size_t B = kSvdLanes;
    for (std::size_t p = 0; p + 1 < n; p += B) {
        const std::size_t cycles = std::min(B, n - 1 - p);
        const std::size_t steps = (n - 1 - p) + (cycles - 1);
        const std::size_t xo = kSvdPad + p;
        alignas(32) double alpha[B], gamma[B], beta[B];
        record.clear();
        for (std::size_t t = 0; t < steps; ++t) {
            if (t % 2 == 0 && t / 2 < cycles) {
                const std::size_t j = t / 2;
                for (std::size_t i = 0; i < m; ++i) side[i * B + B - 1 - j] = w[i * ld + xo + j];
            }
            unsigned present = 0;
            for (std::size_t k = 0; k < B; ++k) {
                const std::size_t j = B - 1 - k;
                if (j < cycles && t >= 2 * j && p + 1 + t - j < n) present |= 1u << k;
            }
            const std::size_t yo = kSvdPad + p + t + 2 - B;
            if ((present & kSvdLowLanes) && (present & kSvdHighLanes))
                svd_sums_avx2<true, true>(side, w, m, ld, yo, alpha, gamma, beta);
            else if (present & kSvdHighLanes)
                svd_sums_avx2<false, true>(side, w, m, ld, yo, alpha, gamma, beta);
            else
                svd_sums_avx2<true, false>(side, w, m, ld, yo, alpha, gamma, beta);
            const SvdStepLanes r = svd_step_lanes_avx2(alpha, gamma, beta, present);
            if (vt) record.push_back(r);
            const unsigned active = r.active;
            if (active == 0xFF)
                svd_rotate_avx2<true, true, true>(side, w, m, ld, yo, r);
            else if (active == kSvdHighLanes)
                svd_rotate_avx2<false, true, true>(side, w, m, ld, yo, r);
            else if (active == kSvdLowLanes)
                svd_rotate_avx2<true, false, true>(side, w, m, ld, yo, r);
            else if ((active & kSvdLowLanes) && (active & kSvdHighLanes))
                svd_rotate_avx2<true, true, false>(side, w, m, ld, yo, r);
            else if (active & kSvdHighLanes)
                svd_rotate_avx2<false, true, false>(side, w, m, ld, yo, r);
            else if (active)
                svd_rotate_avx2<true, false, false>(side, w, m, ld, yo, r);
        }
        for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < cycles; ++j) w[i * ld + xo + j] = side[i * B + B - 1 - j];
        if (vt) svd_band_v_avx2(vt, ldv, n, p, cycles, record.data());
    }
}

// column_products_pair_avx512 with 256-bit vectors: sixteen columns of each of the two rows at a
// time (eight chains), read from aligned vectors from the one holding column p + 1 on.
template <std::size_t V>
__attribute__((target("avx2"))) inline void column_products_pass_avx2(const double* base, std::size_t m,
                                                                      std::size_t ld, std::size_t p, std::size_t q,
                                                                      __m256d* g0, __m256d* g1) {
    for (std::size_t v = 0; v < V; ++v) g0[v] = g1[v] = _mm256_setzero_pd();
    for (std::size_t i = 0; i < m; ++i) {
        const double* row = base + i * ld;
        const __m256d x0 = _mm256_broadcast_sd(row + p), x1 = _mm256_broadcast_sd(row + p + 1);
        for (std::size_t v = 0; v < V; ++v) {
            const __m256d y = _mm256_load_pd(row + q + 4 * v);
            g0[v] = _mm256_add_pd(g0[v], _mm256_mul_pd(x0, y));
            g1[v] = _mm256_add_pd(g1[v], _mm256_mul_pd(x1, y));
        }
    }
}

__attribute__((target("avx2"))) void column_products_pair_avx2(const double* base, std::size_t m, std::size_t n,
                                                               std::size_t ld, std::size_t p, double* gram0,
                                                               double* gram1) {
    for (std::size_t q = (p + 1) / 4 * 4; q < n; q += 16) {
        const std::size_t vectors = std::min<std::size_t>(4, (n - q + 3) / 4);
        __m256d g0[4], g1[4];
        switch (vectors) {
            case 1: column_products_pass_avx2<1>(base, m, ld, p, q, g0, g1); break;
            case 2: column_products_pass_avx2<2>(base, m, ld, p, q, g0, g1); break;
            case 3: column_products_pass_avx2<3>(base, m, ld, p, q, g0, g1); break;
            default: column_products_pass_avx2<4>(base, m, ld, p, q, g0, g1); break;
        }
        alignas(32) double out0[16], out1[16];
        for (std::size_t v = 0; v < vectors; ++v) {
            _mm256_store_pd(out0 + 4 * v, g0[v]);
            _mm256_store_pd(out1 + 4 * v, g1[v]);
        }
        for (std::size_t c = std::max(q, p + 1); c < std::min(q + 4 * vectors, n); ++c) {
            gram0[c] = out0[c - q];
            gram1[c] = out1[c - q];
        }
    }
}
#endif

std::uint64_t cube(std::uint64_t n) { return saturating_mul(saturating_mul(n, n), n); }

// Whether the sweep test of jacobi_svd surely fails (√off above tol, or NaN) from a few of off's
// terms alone: the products g of column 0 with columns 1 … 8, each summed as the full test sums
// it. off adds the terms g·g, none negative, to +0.0 in a fixed order, and a rounded sum of two
// values that are not negative is never below either of them, so off is at least each term (and
// NaN when a term is); √off is then above tol whenever one term's root is. Otherwise the full
// test decides. `at(i, j)` reads W[i][j].
template <class At>
bool svd_sweep_surely_due(std::size_t m, std::size_t n, double tol, At at) {
    constexpr std::size_t kTerms = 8;
    if (n < 2) return false;
    const std::size_t count = std::min(kTerms, n - 1);
    double g[kTerms] = {};
    for (std::size_t i = 0; i < m; ++i) {
        const double x = at(i, 0);
        for (std::size_t k = 0; k < count; ++k) g[k] = g[k] + x * at(i, 1 + k);
    }
    for (std::size_t k = 0; k < count; ++k)
        if (!jacobi_converged(tol, g[k] * g[k])) return true;
    return false;
}

Complex complex_mul_sub(Complex acc, Complex y, Complex l) {
    // acc − y·l with the product (y.re·l.re − y.im·l.im, y.re·l.im + y.im·l.re).
    const double re = y.re * l.re - y.im * l.im;
    const double im = y.re * l.im + y.im * l.re;
    return {acc.re - re, acc.im - im};
}

double modulus(Complex z) { return std::hypot(z.re, z.im); }

// W and V as the sweeps leave them: entry (i, j) of W at w[i·w_ld + j], and column c of V as the
// row at v_rows + c·v_ld (V transposed), so that the finishing steps read both where they are.
struct SvdSweepResult {
    const double* w = nullptr;
    std::size_t w_ld = 0;
    const double* v_rows = nullptr;
    std::size_t v_ld = 0;
};

#ifdef TW_EIGEN_X86
// The sweeps of jacobi_svd with W and V row-major (svd_sweep_avx512, or svd_sweep_avx2 when `path`
// says so), W and V left in `w_storage` and `v_storage`; the convergence test and the charges are
// those of the general loop.
PyStatus svd_sweeps_rows(const DenseMatrix& a, double tol, std::uint64_t sweep_cost, bool compute_uv, SvdPath path,
                         const WorkCharge& charge, std::vector<double>& w_storage, std::vector<double>& v_storage,
                         SvdSweepResult& result) {
    const bool wide = path == SvdPath::avx512;
    const std::size_t m = a.rows, n = a.cols;
    std::vector<double> gram(n), gram_next(n);
    std::vector<SvdStepLanes> record;  // a band's steps, for V
    record.reserve(n + kSvdLanes);
    // A band's first window, row by row, 64-byte aligned.
    std::vector<double> side_storage(m * kSvdLanes + kSvdLanes);
    double* const side = side_storage.data() + (kSvdLanes - (reinterpret_cast<std::uintptr_t>(side_storage.data()) / 8) % kSvdLanes) % kSvdLanes;
    // W row-major with spare columns on both sides, its rows 64-byte aligned (so that a band's
    // first columns are one aligned vector, and the column products read W's columns eight at a
    // time from aligned vectors); V transposed, its rows 64-byte aligned and a multiple of sixteen
    // values apart (the spare values are rotated along, never read).
    const std::size_t ld = (n + 7) / 8 * 8 + 2 * kSvdPad;
    const std::size_t ldv = (n + 15) / 16 * 16;
    w_storage.assign(m * ld + kSvdLanes, 0.0);
    v_storage.assign(compute_uv ? n * ldv + kSvdLanes : 0, 0.0);
    auto aligned = [](std::vector<double>& storage) {
        return storage.data() + (kSvdLanes - (reinterpret_cast<std::uintptr_t>(storage.data()) / 8) % kSvdLanes) % kSvdLanes;
    };
    double* const wp = aligned(w_storage);
    double* const vp = compute_uv ? aligned(v_storage) : nullptr;
    for (std::size_t i = 0; i < m; ++i) std::memcpy(wp + i * ld + kSvdPad, a.data.data() + i * n, n * sizeof(double));
    if (compute_uv)
        for (std::size_t i = 0; i < n; ++i) vp[i * ldv + i] = 1.0;
    for (int sweep = 0; sweep < 100; ++sweep) {
        if (!svd_sweep_surely_due(m, n, tol, [&](std::size_t i, std::size_t j) { return wp[i * ld + kSvdPad + j]; })) {
            double off = 0.0;
            std::size_t p = 0;
            for (; p + 1 < n; p += 2) {
                if (wide)
                    column_products_pair_avx512(wp + kSvdPad, m, n, ld, p, gram.data(), gram_next.data());
                else
                    column_products_pair_avx2(wp + kSvdPad, m, n, ld, p, gram.data(), gram_next.data());
                for (std::size_t q = p + 1; q < n; ++q) off = off + gram[q] * gram[q];
                for (std::size_t q = p + 2; q < n; ++q) off = off + gram_next[q] * gram_next[q];
                if (!jacobi_converged(tol, off)) break;
            }
            if (jacobi_converged(tol, off)) break;
        }
        TRY_DO(charge(sweep_cost));
        if (wide)
            svd_sweep_avx512(wp, m, vp, ldv, n, ld, record, side);
        else
            svd_sweep_avx2(wp, m, vp, ldv, n, ld, record, side);
    }
    result = SvdSweepResult{wp + kSvdPad, ld, vp, ldv};
    return {};
}
#endif

}  // namespace

double kernel_scale(const DenseMatrix& a) {
    const double f = a.frobenius_norm();
    if (std::isnan(f)) return 1.0;
    return std::max(f, 1.0);
}

bool eigen_path_available(EigenPath path) {
    switch (path) {
        case EigenPath::automatic:
        case EigenPath::portable: return true;
#ifdef TW_EIGEN_X86
        case EigenPath::avx: return have_avx();
        case EigenPath::avx2: return have_avx2();
        case EigenPath::avx512: return have_avx512vl();
#else
        case EigenPath::avx:
        case EigenPath::avx2:
        case EigenPath::avx512: return false;
#endif
    }
    return false;
}

PyResult<SymmetricEigen> jacobi_eigen_symmetric(DenseMatrix m0, bool want_vectors, const WorkCharge& charge,
                                                EigenPath path) {
    const std::size_t n = m0.rows;
    if (path == EigenPath::automatic)
        path = eigen_path_available(EigenPath::avx512) ? EigenPath::avx512
               : eigen_path_available(EigenPath::avx2) ? EigenPath::avx2
               : eigen_path_available(EigenPath::avx)  ? EigenPath::avx
                                                       : EigenPath::portable;
    // Rows a few elements longer than needed keep a power-of-two row length from putting the
    // rows in the same few cache sets; a multiple of four elements and a 64-byte aligned start keep
    // every row's vectors aligned.
    const std::size_t ld = (n + 3) / 4 * 4 + 4;
    // (Three spare rows below the matrix's: see replay_rows.)
    std::vector<double> storage((n + 3) * ld + 8);
    double* const a_base = storage.data() + (8 - (reinterpret_cast<std::uintptr_t>(storage.data()) / 8) % 8) % 8;
    std::span<double> a(a_base, n * ld);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) a[i * ld + j] = m0.get(i, j);
    auto at = [&](std::size_t i, std::size_t j) -> double& { return a[i * ld + j]; };
    auto row = [&](std::size_t i) { return a.data() + i * ld; };
    // The eigenvectors are kept transposed, so that rotating two columns of V walks two rows.
    // (Its rows are padded and aligned like a's.)
    std::vector<double> v_storage(want_vectors ? n * ld + 8 : 0);
    double* const vt =
        want_vectors
            ? v_storage.data() + (8 - (reinterpret_cast<std::uintptr_t>(v_storage.data()) / 8) % 8) % 8
            : nullptr;
    if (vt)
        for (std::size_t i = 0; i < n; ++i) vt[i * ld + i] = 1.0;
    const double tol = kernel_scale(m0) * 1e-15;
    // The rows above the pivot row take only column rotations for the rest of a sweep: from the end
    // of cycle r, the entries of row r right of the diagonal are read by nothing but the column
    // rotations of the later cycles. So they move to `held`, transposed (entry (r, c) at held[c][r]),
    // where a cycle's rotations stream whole rows of it, and return at the end of the sweep.
    std::vector<double> held_storage(n * ld + 8);
    double* const held =
        held_storage.data() + (8 - (reinterpret_cast<std::uintptr_t>(held_storage.data()) / 8) % 8) % 8;
    // Within the pairs (p, q) of one p, the column half of a rotation only mixes entries of the
    // same row, and a row is read by the other steps only when it is row p (the pivot row, kept
    // current) or row q of its own rotation. So the column halves are recorded and replayed row by
    // row: row q has every rotation up to its own before its row rotation, every other row all of
    // them after the last q. Every entry sees the same operations in the same order as with
    // whole-column passes, walking contiguous memory. The rows ahead are brought up to date a block
    // at a time (the block of q and the next rows), which then takes each new rotation as it comes;
    // applied[r] counts the recorded rotations already replayed on row r (for the rows of the
    // current block, which take each rotation as it comes, it is set when the block ends).
    constexpr std::size_t kBlock = 8;
    std::vector<PairRotation> rots;
    rots.reserve(n);
    std::vector<std::size_t> applied(n, 0);
    std::vector<double*> group;
    group.reserve(n);
    // The recorded column rotations [from, from + count) on the first `count_rows` rows of group.
    // With AVX2 a set of rows that ends with the matrix's last row and is not a multiple of four is
    // topped up with the spare rows below it, so that its last rows run in the vector kernel
    // alongside the others instead of one at a time in scalar chains that wait on each other.
    // (Each row keeps its own lane through the kernel's transposes, so what the spare rows hold,
    // which nothing else reads, cannot reach the matrix's rows.)
    auto replay_rows = [&](std::size_t count_rows, std::size_t p, std::size_t from, std::size_t count) {
        if (path == EigenPath::avx2 && count_rows % 4 != 0 && group[count_rows - 1] == row(n - 1)) {
            double* padded[4 * kBlock + 3];
            std::copy(group.begin(), group.begin() + std::ptrdiff_t(count_rows), padded);
            std::size_t rows_now = count_rows;
            for (std::size_t k = 0; rows_now % 4 != 0; ++k) padded[rows_now++] = row(n + k);
            apply_column_rotations_rows(padded, rows_now, p, rots.data() + from, count, path);
            return;
        }
        apply_column_rotations_rows(group.data(), count_rows, p, rots.data() + from, count, path);
    };
    // The eigenvector rotations wait in a bounded list.
    constexpr std::size_t kPending = 8192;
    std::vector<RowRotation> pending;
    if (vt) pending.reserve(kPending);
    auto flush_pending = [&] {
        apply_row_rotations(vt, ld, n, pending, path);
        pending.clear();
    };
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        for (std::size_t p = 0; p < n; ++p) {
            for (std::size_t q = p + 1; q < n; ++q) off = off + at(p, q) * at(p, q);
            if (!jacobi_converged(tol, off)) break;
        }
        if (jacobi_converged(tol, off)) break;
        TRY_DO(charge(cube(n)));
        for (std::size_t p = 0; p + 1 < n; ++p) {
            rots.clear();
            std::fill(applied.begin(), applied.end(), 0);
            double* rp = row(p);
            std::size_t block_end = p + 1;  // rows [block_begin, block_end) follow every rotation
            std::size_t block_begin = p + 1;
            // The next rotation is worked out from the entries its row rotation is about to give
            // row p (the same products as the row pass) before that pass runs, so that its
            // divisions and square roots overlap the pass.
            // Row p's entries in columns p and q as the rotation finds them are carried along, so
            // that a step need not wait for the row pass to reach memory. (The rotation goes to the
            // list where it is made: read back whole from a copy made of its parts, it would wait
            // for them to reach memory.)
            struct Next {
                std::size_t q;
                double pivot_entry, pair_entry;
            };
            auto next_rotation = [&](std::size_t from, double pp, auto&& entry) -> Next {
                for (std::size_t k = from; k < n; ++k) {
                    const double apq = entry(k);
                    if (apq == 0.0) continue;
                    const double theta = (at(k, k) - pp) / (apq + apq);
                    const auto [c, s] = jacobi_rotation(theta);
                    rots.push_back({k, c, s});
                    return {k, pp, apq};
                }
                return {n, 0.0, 0.0};
            };
            Next next = next_rotation(p + 1, rp[p], [&](std::size_t k) { return rp[k]; });
            while (next.q < n) {
                const std::size_t q = next.q;
                const double c = rots.back().c, s = rots.back().s;
                {
                    const double x = next.pivot_entry, y = next.pair_entry;
                    rp[p] = c * x - s * y;
                    rp[q] = y * c + x * s;
                }
                applied[p] = rots.size();
                double* rq = row(q);
                // Row q's entry in column p after this rotation's column half, the product the
                // block's pass makes too, taken here so that the next rotation need not wait for it.
                double rq_p = 0.0;
                const bool in_block = q < block_end;
                if (in_block) rq_p = c * rq[p] - s * rq[q];
                if (q >= block_end) {
                    // A new block: rows q … q+7 have seen no rotation of this p yet. (The rows of
                    // a block stand at the latest count while it lasts; those of the block before
                    // lack only q's rotation.)
                    for (std::size_t r = block_begin; r < block_end; ++r) applied[r] = rots.size() - 1;
                    block_begin = q;
                    block_end = std::min(q + kBlock, n);
                    group.clear();
                    for (std::size_t r = block_begin; r < block_end; ++r) group.push_back(row(r));
                    replay_rows(group.size(), p, 0, rots.size());
                } else {
                    // One rotation on the block's rows: plain scalar steps cost less than gathering
                    // the rows' entries into vectors and scattering them back.
                    for (double* g : group) {
                        const double x = g[p], y = g[q];
                        g[q] = y * c + x * s;
                        g[p] = c * x - s * y;
                    }
                }
                if (!in_block) rq_p = rq[p];
#ifdef TW_EIGEN_X86
                if (path == EigenPath::avx || path == EigenPath::avx2) {
                    // The same as next_rotation, with the rotation's arithmetic inside the row pass.
                    const double pp = c * rp[p] - s * rq_p;
                    std::size_t k = q + 1;
                    double apq = 0.0;
                    for (; k < n; ++k) {
                        apq = c * rp[k] - s * rq[k];
                        if (apq != 0.0) break;
                    }
                    if (k < n) {
                        const double num = at(k, k) - pp, den = apq + apq;
                        const auto [nc, ns] = rotate_pair_overlapping(rp, rq, n, c, s, num, den);
                        rots.push_back({k, nc, ns});
                        next = {k, pp, apq};
                    } else {
                        rotate_pair(rp, rq, n, c, s);
                        next = {n, 0.0, 0.0};
                    }
                } else
#endif
                {
                    next = next_rotation(q + 1, c * rp[p] - s * rq_p,
                                         [&](std::size_t k) { return c * rp[k] - s * rq[k]; });
#ifdef TW_EIGEN_X86
                    if (path == EigenPath::avx512)
                        rotate_pair_avx512(rp, rq, n, c, s);
                    else
#endif
                        rotate_pair_portable(rp, rq, n, c, s);
                }
                if (vt) {
                    pending.push_back({p, q, c, s});
                    if (pending.size() == kPending) flush_pending();
                }
            }
            // Every other row: the remaining column halves. Neighbouring rows whose counts do not
            // fall (the blocks above stand at rising counts) go together: the rows that stand
            // lowest first catch up with the next count on their own, then run on with the rows
            // there, so that most of the rotations reach many rows at once. With AVX2 (eight rows
            // to a kernel) a block's rows instead take their whole run in one call: fewer, longer
            // runs of the same rotations.
            // (Rows above p are done with the held entries below.)
            std::size_t r = p + 1;
            const std::size_t total = rots.size();
            for (std::size_t b = block_begin; b < block_end; ++b) applied[b] = total;
            const bool whole_runs = path == EigenPath::avx2;
            const std::size_t most = whole_runs ? kBlock : 4 * kBlock;
            std::size_t level[4 * kBlock];
            while (r < n) {
                if (r == p || applied[r] == total) {
                    ++r;
                    continue;
                }
                group.clear();
                while (r < n && group.size() < most) {
                    if (r != p) {
                        if (applied[r] == total ||
                            (!group.empty() && (whole_runs ? applied[r] != level[group.size() - 1]
                                                           : applied[r] < level[group.size() - 1])))
                            break;
                        level[group.size()] = applied[r];
                        group.push_back(row(r));
                        applied[r] = total;
                    }
                    ++r;
                }
                for (std::size_t i = 0; i < group.size();) {
                    std::size_t j = i;
                    while (j < group.size() && level[j] == level[i]) ++j;
                    const std::size_t to = j < group.size() ? level[j] : total;
                    replay_rows(j, p, level[i], to - level[i]);
                    i = j;
                }
            }
            rotate_held_columns(held, ld, p, rots.data(), rots.size(), path);
            for (std::size_t c = p + 1; c < n; ++c) held[c * ld + p] = rp[c];
        }
        for (std::size_t c = 1; c < n; ++c)
            for (std::size_t r = 0; r < c; ++r) at(r, c) = held[c * ld + r];
    }
    if (vt) flush_pending();
    DenseMatrix m = DenseMatrix::zeros(n, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) m.set(i, j, at(i, j));
    std::vector<double> diag(n);
    for (std::size_t i = 0; i < n; ++i) diag[i] = m.get(i, i);
    const std::vector<std::size_t> order = stable_order(diag, false);
    SymmetricEigen out;
    out.values.resize(n);
    for (std::size_t j = 0; j < n; ++j) out.values[j] = diag[order[j]];
    if (vt) {
        DenseMatrix vs = DenseMatrix::zeros(n, n);
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t r = 0; r < n; ++r) vs.set(r, j, vt[order[j] * ld + r]);
        for (std::size_t j = 0; j < n; ++j)
            if (vs.get(column_peak(vs, j), j) < 0) negate_column(vs, j);
        out.vectors = std::move(vs);
    }
    return out;
}

bool svd_path_available(SvdPath path) {
    switch (path) {
        case SvdPath::automatic:
        case SvdPath::portable: return true;
#ifdef TW_EIGEN_X86
        case SvdPath::avx2: return have_avx2();
        case SvdPath::avx512: return have_avx512vl();
#else
        case SvdPath::avx2:
        case SvdPath::avx512: return false;
#endif
    }
    return false;
}

PyResult<SvdFactors> jacobi_svd(const DenseMatrix& a, bool full_matrices, bool compute_uv, const WorkCharge& charge,
                                SvdPath path) {
    if (path == SvdPath::automatic)
        path = svd_path_available(SvdPath::avx512) ? SvdPath::avx512
               : svd_path_available(SvdPath::avx2) ? SvdPath::avx2
                                                   : SvdPath::portable;
    if (a.rows < a.cols) {
        TRY_ASSIGN(t, jacobi_svd(a.transpose(), full_matrices, compute_uv, charge, path));
        SvdFactors out;
        out.singular_values = std::move(t.singular_values);
        if (compute_uv) {
            out.u = t.vt->transpose();
            out.vt = t.u->transpose();
        }
        return out;
    }
    const std::size_t m = a.rows, n = a.cols;
    const double scale = kernel_scale(a);
    // W and V are kept transposed: column p of W is row p of wt, so every pass over a column
    // walks contiguous memory. The arithmetic is the same.
    const double tol = (1e-15 * scale) * scale;
    const std::uint64_t sweep_cost = saturating_mul(saturating_mul(n, m), std::max<std::uint64_t>(n, 1));
    // Where the sweeps leave W (row-major) and V (transposed).
    SvdSweepResult swept;
    std::vector<double> w_storage, v_storage;
#ifdef TW_EIGEN_X86
    const bool rows_path = path != SvdPath::portable && svd_path_available(path) && n > 1;
    if (rows_path) {
        TRY_DO(svd_sweeps_rows(a, tol, sweep_cost, compute_uv, path, charge, w_storage, v_storage, swept));
    }
#else
    const bool rows_path = false;
#endif
    // (The row-major path above needs none of these.)
    DenseMatrix wt = rows_path ? DenseMatrix() : a.transpose();
    DenseMatrix vt = rows_path ? DenseMatrix() : DenseMatrix::identity(n);
    DenseMatrix w_rows = rows_path ? DenseMatrix() : DenseMatrix::zeros(m, n);
    std::vector<double> gram(rows_path ? 0 : n);
    const std::vector<double> idle(rows_path ? 0 : m, 0.0);  // the columns of a missing pair in a step
    for (int sweep = 0; !rows_path && sweep < 100; ++sweep) {
        if (!svd_sweep_surely_due(m, n, tol, [&](std::size_t i, std::size_t j) { return wt.data[j * m + i]; })) {
            // The column products from W in its own layout (rows of W contiguous, refreshed each
            // sweep): lanes are neighbouring columns q, each its own sum in the same order as alone.
            for (std::size_t p = 0; p < n; ++p)
                for (std::size_t i = 0; i < m; ++i) w_rows.data[i * n + p] = wt.data[p * m + i];
            double off = 0.0;
            for (std::size_t p = 0; p < n; ++p) {
                column_products(w_rows, p, gram.data());
                for (std::size_t q = p + 1; q < n; ++q) off = off + gram[q] * gram[q];
                if (!jacobi_converged(tol, off)) break;
            }
            if (jacobi_converged(tol, off)) break;
        }
        TRY_DO(charge(sweep_cost));
        // Cycles of pairs run four at a time as a band: at step t, cycle p + j handles the pair
        // (p + j, p + 1 + t − j). A rotation reads and writes its two columns only, and this order
        // keeps each column's own sequence of rotations: column c meets (p + j, c) one step after
        // (p + j − 1, c), and its own cycle starts after every earlier cycle's pair with it
        // ((p + j', c) comes at step c − p + j' − 1, below 2(c − p) for j' < c − p). The pairs of
        // one step touch distinct columns, so their sums run side by side, two vector lanes each
        // for two pairs.
        auto rotate = [&](std::size_t p, std::size_t q, double gamma, double alpha, double beta) {
            if (std::fabs(gamma) <= 1e-300) return;
            const double zeta = (beta - alpha) / (gamma + gamma);
            const auto [c, s] = jacobi_rotation(zeta);
            rotate_pair(wt.data.data() + p * m, wt.data.data() + q * m, m, c, s);
            if (compute_uv) rotate_rows(vt, p, q, c, s);  // V is read only for u and vt
        };
        auto sums = [&](std::size_t p, std::size_t q, double& alpha, double& gamma, double& beta) {
            const double* wp = wt.data.data() + p * m;
            const double* wq = wt.data.data() + q * m;
            for (std::size_t i = 0; i < m; ++i) {
                const double x = wp[i], y = wq[i];
                alpha = alpha + x * x;
                gamma = gamma + x * y;
                beta = beta + y * y;
            }
        };
        constexpr std::size_t kBand = 4;
        for (std::size_t p = 0; p + 1 < n; p += kBand) {
            const std::size_t cycles = std::min(kBand, n - 1 - p);
            const std::size_t steps = (n - 1 - p) + (cycles - 1);
            for (std::size_t t = 0; t < steps; ++t) {
                std::size_t first[kBand], second[kBand], count = 0;
                for (std::size_t j = 0; j < cycles; ++j) {
                    const std::size_t q = p + 1 + t - j;
                    if (t < 2 * j || q >= n) continue;
                    first[count] = p + j;
                    second[count] = q;
                    ++count;
                }
                double alpha[kBand] = {}, gamma[kBand] = {}, beta[kBand] = {};
#if defined(__x86_64__) && defined(__SSE2__)
                if (count >= 2) {
                    const double* xs[kBand];
                    const double* ys[kBand];
                    for (std::size_t k = 0; k < kBand; ++k) {
                        xs[k] = k < count ? wt.data.data() + first[k] * m : idle.data();
                        ys[k] = k < count ? wt.data.data() + second[k] * m : idle.data();
                    }
                    // Lanes 0 and 1 of the first set sum pairs 0 and 1, of the second pairs 2 and 3.
                    __m128d a0 = _mm_setzero_pd(), g0 = a0, b0 = a0, a1 = a0, g1 = a0, b1 = a0;
                    for (std::size_t i = 0; i < m; ++i) {
                        const __m128d x0 = _mm_loadh_pd(_mm_load_sd(xs[0] + i), xs[1] + i);
                        const __m128d y0 = _mm_loadh_pd(_mm_load_sd(ys[0] + i), ys[1] + i);
                        const __m128d x1 = _mm_loadh_pd(_mm_load_sd(xs[2] + i), xs[3] + i);
                        const __m128d y1 = _mm_loadh_pd(_mm_load_sd(ys[2] + i), ys[3] + i);
                        a0 = _mm_add_pd(a0, _mm_mul_pd(x0, x0));
                        g0 = _mm_add_pd(g0, _mm_mul_pd(x0, y0));
                        b0 = _mm_add_pd(b0, _mm_mul_pd(y0, y0));
                        a1 = _mm_add_pd(a1, _mm_mul_pd(x1, x1));
                        g1 = _mm_add_pd(g1, _mm_mul_pd(x1, y1));
                        b1 = _mm_add_pd(b1, _mm_mul_pd(y1, y1));
                    }
                    _mm_storel_pd(alpha, a0);
                    _mm_storeh_pd(alpha + 1, a0);
                    _mm_storel_pd(alpha + 2, a1);
                    _mm_storeh_pd(alpha + 3, a1);
                    _mm_storel_pd(gamma, g0);
                    _mm_storeh_pd(gamma + 1, g0);
                    _mm_storel_pd(gamma + 2, g1);
                    _mm_storeh_pd(gamma + 3, g1);
                    _mm_storel_pd(beta, b0);
                    _mm_storeh_pd(beta + 1, b0);
                    _mm_storel_pd(beta + 2, b1);
                    _mm_storeh_pd(beta + 3, b1);
                } else
#endif
                    for (std::size_t k = 0; k < count; ++k) sums(first[k], second[k], alpha[k], gamma[k], beta[k]);
                for (std::size_t k = 0; k < count; ++k) rotate(first[k], second[k], gamma[k], alpha[k], beta[k]);
            }
        }
    }
    DenseMatrix w;
    if (!rows_path) {
        w = wt.transpose();
        swept = SvdSweepResult{w.data.data(), n, vt.data.data(), n};
    }
    // Each column's sum of squares, i ascending from -0.0, all columns side by side along W's rows.
    std::vector<double> norms(n, -0.0);
    for (std::size_t i = 0; i < m; ++i) {
        const double* wr = swept.w + i * swept.w_ld;
        for (std::size_t p = 0; p < n; ++p) norms[p] = norms[p] + wr[p] * wr[p];
    }
    for (std::size_t p = 0; p < n; ++p) norms[p] = std::sqrt(norms[p]);
    const std::vector<std::size_t> order = stable_order(norms, true);
    SvdFactors out;
    out.singular_values.resize(n);
    for (std::size_t j = 0; j < n; ++j) out.singular_values[j] = norms[order[j]];
    if (!compute_uv) return out;
    const auto& sv = out.singular_values;
    DenseMatrix u = DenseMatrix::zeros(m, n);
    const double thr = double(m) * (scale * kEpsilon);
    // Row j of the result's vt is column order[j] of V, a row of V transposed; entry (r, j) of U is
    // W's (r, order[j]) / sv[j] where sv[j] > thr.
    DenseMatrix vto = DenseMatrix::zeros(n, n);
    for (std::size_t j = 0; j < n; ++j)
        std::memcpy(vto.data.data() + j * n, swept.v_rows + order[j] * swept.v_ld, n * sizeof(double));
    for (std::size_t r = 0; r < m; ++r) {
        const double* wr = swept.w + r * swept.w_ld;
        double* out = u.data.data() + r * n;
        for (std::size_t j = 0; j < n; ++j)
            if (sv[j] > thr) out[j] = wr[order[j]] / sv[j];
    }
    std::size_t rank = 0;
    while (rank < n && sv[rank] > thr) ++rank;
    if (rank != n) {
        const DenseMatrix done = complete_orthonormal_basis(u.column_block(m, 0, rank), n);
        u.paste_columns(rank, done.column_block(m, rank, n - rank));
    }
    // Each singular vector's sign as column_peak reads it (the first entry of the largest
    // magnitude, from 0.0) along its row of vt; a negative one flips the row and U's column.
    std::vector<char> flip(n);
    bool any_flip = false;
    for (std::size_t j = 0; j < n; ++j) {
        double* row = vto.data.data() + j * n;
        double peak = 0.0;
        std::size_t peak_row = 0;
        for (std::size_t r = 0; r < n; ++r) {
            const double mag = std::fabs(row[r]);
            if (mag > peak) {
                peak = mag;
                peak_row = r;
            }
        }
        if ((flip[j] = row[peak_row] < 0)) {
            any_flip = true;
            for (std::size_t r = 0; r < n; ++r) row[r] = -row[r];
        }
    }
    if (any_flip)
        for (std::size_t r = 0; r < m; ++r) {
            double* row = u.data.data() + r * n;
            for (std::size_t j = 0; j < n; ++j)
                if (flip[j]) row[j] = -row[j];
        }
    if (full_matrices && n < m) u = complete_orthonormal_basis(u, m);
    out.u = std::move(u);
    out.vt = std::move(vto);
    return out;
}

bool subdiagonal_negligible(const DenseMatrix& h, std::size_t k, double floor) {
    const double a = std::fabs(h.get(k, k)) + std::fabs(h.get(k + 1, k + 1));
    const double m = std::isnan(a) ? floor : std::max(a, floor);
    return kEpsilon * m >= std::fabs(h.get(k + 1, k));
}

std::pair<Complex, Complex> eigenvalues_2x2(const DenseMatrix& h, std::size_t k) {
    const double a = h.get(k, k), b = h.get(k, k + 1), c = h.get(k + 1, k), d = h.get(k + 1, k + 1);
    const double tr = a + d;
    const double disc = (a * d - c * b) * -4.0 + tr * tr;
    if (disc >= 0) {
        const double r = std::sqrt(disc);
        return {{(tr + r) * 0.5, 0.0}, {(tr - r) * 0.5, 0.0}};
    }
    const double q = std::sqrt(-disc) * 0.5;
    return {{tr * 0.5, q}, {tr * 0.5, -q}};
}

Complex complex_divide(Complex x, Complex y) {
    const double a = x.re, b = x.im, c = y.re, d = y.im;
    if (std::fabs(c) >= std::fabs(d)) {
        const double r = d / c;
        const double den = d * r + c;
        return {(b * r + a) / den, (b - r * a) / den};
    }
    const double r = c / d;
    const double den = c * r + d;
    return {(a * r + b) / den, (r * b - a) / den};
}

namespace {

void hessenberg_reduce(DenseMatrix& h) {
    const std::size_t n = h.rows;
    std::vector<double> v;
    for (std::size_t j = 0; j + 2 < n; ++j) {
        double alpha = 0.0;
        for (std::size_t i = j + 1; i < n; ++i) alpha = std::hypot(alpha, h.get(i, j));
        if (alpha == 0.0) continue;
        const double x0 = h.get(j + 1, j);
        const double beta = (x0 < 0 || std::isnan(x0)) ? alpha : -alpha;
        const std::size_t len = n - j - 1;
        v.assign(len, 0.0);
        v[0] = x0 - beta;
        for (std::size_t t = 1; t < len; ++t) v[t] = h.get(j + 1 + t, j);
        double s = -0.0;
        for (std::size_t t = 0; t < len; ++t) s = s + v[t] * v[t];
        if (s == 0.0) continue;
        const double r = std::sqrt(s);
        for (std::size_t t = 0; t < len; ++t) v[t] = v[t] / r;
        for (std::size_t c = j; c < n; ++c) {
            double d = 0.0;
            for (std::size_t t = 0; t < len; ++t) d = d + h.get(j + 1 + t, c) * v[t];
            d = d * -2.0;
            for (std::size_t t = 0; t < len; ++t) h.at(j + 1 + t, c) = (v[t] * d) + h.get(j + 1 + t, c);
        }
        for (std::size_t r2 = 0; r2 < n; ++r2) {
            double d = 0.0;
            for (std::size_t t = 0; t < len; ++t) d = d + h.get(r2, j + 1 + t) * v[t];
            d = d * -2.0;
            for (std::size_t t = 0; t < len; ++t) h.at(r2, j + 1 + t) = (v[t] * d) + h.get(r2, j + 1 + t);
        }
    }
    for (std::size_t r = 2; r < n; ++r)
        for (std::size_t c = 0; c + 1 < r; ++c) h.set(r, c, 0.0);
}

// One eigenvector of the input matrix for λ by four steps of inverse iteration in complex
// arithmetic with a slightly shifted σ.
std::vector<Complex> inverse_iteration(const DenseMatrix& a, Complex lambda, double scale) {
    const std::size_t n = a.rows;
    const double delta = 1e-10 * scale;
    const Complex sigma{lambda.re + delta, lambda.im + delta * 0.5};
    ComplexMatrix b(n, std::vector<Complex>(n));
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c) b[r][c] = {a.get(r, c), 0.0};
    for (std::size_t r = 0; r < n; ++r) b[r][r] = {a.get(r, r) - sigma.re, 0.0 - sigma.im};
    std::vector<std::size_t> piv(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        double best = modulus(b[k][k]);
        for (std::size_t r = k + 1; r < n; ++r) {
            const double m = modulus(b[r][k]);
            if (m > best) {
                best = m;
                p = r;
            }
        }
        piv[k] = p;
        std::swap(b[k], b[p]);
        if (modulus(b[k][k]) < 1e-300) b[k][k] = {1e-300, 0.0};
        for (std::size_t r = k + 1; r < n; ++r) {
            const Complex f = complex_divide(b[r][k], b[k][k]);
            b[r][k] = f;
            for (std::size_t c = k + 1; c < n; ++c) {
                const Complex g = b[k][c];
                const double re = f.re * g.re - f.im * g.im;
                const double im = g.re * f.im + g.im * f.re;
                b[r][c] = {b[r][c].re - re, b[r][c].im - im};
            }
        }
    }
    std::vector<Complex> x(n, Complex{1.0, 0.0});
    for (int round = 0; round < 4; ++round) {
        std::vector<Complex> y = x;
        for (std::size_t k = 0; k < n; ++k) std::swap(y[k], y[piv[k]]);
        for (std::size_t i = 0; i < n; ++i) {
            Complex acc = y[i];
            for (std::size_t j = 0; j < i; ++j) acc = complex_mul_sub(acc, y[j], b[i][j]);
            y[i] = acc;
        }
        for (std::size_t i = n; i-- > 0;) {
            Complex acc = y[i];
            for (std::size_t j = i + 1; j < n; ++j) acc = complex_mul_sub(acc, y[j], b[i][j]);
            y[i] = complex_divide(acc, b[i][i]);
        }
        double q = -0.0;
        for (const Complex& z : y) q = q + modulus(z) * modulus(z);
        if (q > 0) {
            const double inv = 1.0 / std::sqrt(q);
            for (Complex& z : y) z = {z.re * inv, z.im * inv};
        }
        x = std::move(y);
    }
    std::size_t idx = 0;
    double mx = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double m = modulus(x[k]);
        if (m > mx) {
            mx = m;
            idx = k;
        }
    }
    if (mx != 0.0) {
        const Complex c{x[idx].re * (1.0 / mx), (1.0 / mx) * x[idx].im};
        for (Complex& z : x) z = complex_divide(z, c);
    }
    return x;
}

}  // namespace

PyResult<std::expected<GeneralEigen, LinalgFault>> general_eigen(const DenseMatrix& a, bool want_vectors,
                                                                 const WorkCharge& charge) {
    using Out = std::expected<GeneralEigen, LinalgFault>;
    const std::size_t n = a.rows;
    GeneralEigen out;
    if (n == 0) {
        if (want_vectors) out.vectors = ComplexMatrix();
        return Out(std::move(out));
    }
    const double scale = kernel_scale(a);
    TRY_DO(charge(saturating_mul(4, cube(n))));
    DenseMatrix h = a;
    hessenberg_reduce(h);
    std::size_t end = n, steps = 0, since = 1;
    const std::size_t limit = std::max<std::size_t>(40 * n, 100);
    out.values.assign(n, Complex{});
    auto& values = out.values;
    while (end > 2) {
        if (subdiagonal_negligible(h, end - 2, scale)) {
            values[end - 1] = {h.get(end - 1, end - 1), 0.0};
            end -= 1;
            since = 1;
            continue;
        }
        if (subdiagonal_negligible(h, end - 3, scale)) {
            const auto [l1, l2] = eigenvalues_2x2(h, end - 2);
            values[end - 2] = l1;
            values[end - 1] = l2;
            end -= 2;
            since = 1;
            continue;
        }
        steps += 1;
        if (steps > limit) return Out(std::unexpected(LinalgFault::NoConvergence));
        TRY_DO(charge(saturating_mul(16, cube(end))));
        const std::size_t k = end - 2, b = end - 1;
        double s = h.get(k, k) + h.get(b, b);
        double t = h.get(k, k) * h.get(b, b) - h.get(k, b) * h.get(b, k);
        if (since % 11 == 0) {
            const double w = std::fabs(h.get(k, k - 1)) + std::fabs(h.get(b, k));
            s = h.get(b, b) + h.get(b, b);
            t = w * w + h.get(b, b) * h.get(b, b);
        }
        const DenseMatrix hs = h.column_block(end, 0, end);
        const DenseMatrix h2 = matrix_multiply(hs, hs);
        DenseMatrix m = DenseMatrix::zeros(end, end);
        for (std::size_t r = 0; r < end; ++r)
            for (std::size_t c = 0; c < end; ++c) m.set(r, c, h2.get(r, c) - (hs.get(r, c) * s));
        for (std::size_t r = 0; r < end; ++r) m.set(r, r, m.get(r, r) + t);
        const DenseMatrix q = householder_q_for_mode(householder_qr(m), true);
        const DenseMatrix qt = q.transpose();
        const DenseMatrix lead = matrix_multiply(matrix_multiply(qt, hs), q);
        for (std::size_t r = 0; r < end; ++r)
            for (std::size_t c = 0; c < end; ++c) h.set(r, c, lead.get(r, c));
        if (end < n) {
            DenseMatrix right = DenseMatrix::zeros(end, n - end);
            for (std::size_t r = 0; r < end; ++r)
                for (std::size_t c = end; c < n; ++c) right.set(r, c - end, h.get(r, c));
            const DenseMatrix moved = matrix_multiply(qt, right);
            for (std::size_t r = 0; r < end; ++r)
                for (std::size_t c = end; c < n; ++c) h.set(r, c, moved.get(r, c - end));
        }
        since += 1;
    }
    if (end == 2) {
        const auto [l1, l2] = eigenvalues_2x2(h, 0);
        values[0] = l1;
        values[1] = l2;
    } else if (end == 1) {
        values[0] = {h.get(0, 0), 0.0};
    }
    if (want_vectors) {
        ComplexMatrix vecs(n, std::vector<Complex>(n));
        for (std::size_t i = 0; i < n; ++i) {
            TRY_DO(charge(saturating_mul(12, cube(n))));
            const std::vector<Complex> x = inverse_iteration(a, values[i], scale);
            for (std::size_t r = 0; r < n; ++r) vecs[r][i] = x[r];
        }
        out.vectors = std::move(vecs);
    }
    return Out(std::move(out));
}

}  // namespace tw::numpy
