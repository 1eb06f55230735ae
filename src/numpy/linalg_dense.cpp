// The dense real matrix kernels. Each follows one fixed order of IEEE double operations; where a
// step reads "(x · y) + z" the grouping and the operand order below are the ones that matter.
#include "numpy/linalg_dense.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__x86_64__) && defined(__SSE2__)
#define TW_LINALG_X86 1
#include <immintrin.h>
#endif
#include <limits>

namespace tw::numpy {

// The row kernels run four lanes at a time on processors with AVX, two with SSE2, else one; every
// lane does the same IEEE operations, in the same order, as the scalar loops.
#ifdef TW_LINALG_X86
namespace {

// The CPU is asked once and the answer kept in a function-local static, so the row kernels can
// call this on each entry at little cost. The functions marked target("avx") may run only when
// this is true; on a processor without AVX their instructions would fault.
bool have_avx() {
    static const bool avx = __builtin_cpu_supports("avx");
    return avx;
}

// The attribute names avx but not fma, so it does not itself let a multiply and an add be fused. A
// fused step rounds once instead of twice and would change the last bits against the scalar loop.
// y and x must not overlap.
__attribute__((target("avx"))) void eliminate_row_avx(double* __restrict y, const double* __restrict x, double f,
                                                      std::size_t len) {
    // XOR with -0.0 flips just the sign bit of each lane, which matches the unary minus in the
    // scalar tail, zeros included.
    const __m256d vf = _mm256_set1_pd(f), sign = _mm256_set1_pd(-0.0);
    std::size_t c = 0;
    for (; c + 4 <= len; c += 4)
        _mm256_storeu_pd(y + c, _mm256_add_pd(_mm256_mul_pd(_mm256_xor_pd(_mm256_loadu_pd(x + c), sign), vf),
                                              _mm256_loadu_pd(y + c)));
    // Takes the up to three entries left over. With len = 10 the vector loop covers 0 to 7 and
    // this loop covers 8 and 9.
    for (; c < len; ++c) y[c] = (-x[c] * f) + y[c];
}

__attribute__((target("avx"))) void subtract_scaled_avx(double* __restrict y, const double* __restrict x, double f,
                                                        std::size_t len) {
    const __m256d vf = _mm256_set1_pd(f);
    std::size_t c = 0;
    for (; c + 4 <= len; c += 4)
        _mm256_storeu_pd(y + c, _mm256_sub_pd(_mm256_loadu_pd(y + c), _mm256_mul_pd(vf, _mm256_loadu_pd(x + c))));
    for (; c < len; ++c) y[c] = y[c] - (f * x[c]);
}

// Thirty-two columns at a time held in registers across all the terms (eight independent
// chains), so y is read and written once.
__attribute__((target("avx"))) void subtract_rows_avx(double* __restrict y, const double* __restrict x,
                                                      std::size_t stride, const double* f, std::size_t terms,
                                                      std::size_t len) {
    // Counts registers, not doubles: 8 registers of 4 doubles make the 32 columns of a block. The
    // eight accumulators, the factor and a scratch value fit in the 16 AVX registers.
    constexpr std::size_t kLanes = 8;
    std::size_t c = 0;
    for (; c + 4 * kLanes <= len; c += 4 * kLanes) {
        __m256d acc[kLanes];
        for (std::size_t k = 0; k < kLanes; ++k) acc[k] = _mm256_loadu_pd(y + c + 4 * k);
        const double* xc = x + c;
        for (std::size_t t = 0; t < terms; ++t, xc += stride) {
            const __m256d vf = _mm256_broadcast_sd(f + t);
            for (std::size_t k = 0; k < kLanes; ++k)
                acc[k] = _mm256_sub_pd(acc[k], _mm256_mul_pd(vf, _mm256_loadu_pd(xc + 4 * k)));
        }
        for (std::size_t k = 0; k < kLanes; ++k) _mm256_storeu_pd(y + c + 4 * k, acc[k]);
    }
    // The last len % 32 columns go term by term. The loops are nested the other way round, but
    // each entry still subtracts its terms in ascending t, so the rounding does not depend on
    // which path a column takes. With len = 70, columns 64 to 69 are done here.
    if (c < len)
        for (std::size_t t = 0; t < terms; ++t) subtract_scaled_avx(y + c, x + t * stride + c, f[t], len - c);
}

// Same scheme as subtract_rows_avx, but each source row has its own pointer. lu_decompose needs
// this because it leaves out steps with a zero factor, so its rows are not evenly spaced. No
// source row may overlap y.
__attribute__((target("avx"))) void subtract_row_list_avx(double* __restrict y, const double* const* xs,
                                                          const double* f, std::size_t terms, std::size_t len) {
    constexpr std::size_t kLanes = 8;
    std::size_t c = 0;
    for (; c + 4 * kLanes <= len; c += 4 * kLanes) {
        __m256d acc[kLanes];
        for (std::size_t k = 0; k < kLanes; ++k) acc[k] = _mm256_loadu_pd(y + c + 4 * k);
        for (std::size_t t = 0; t < terms; ++t) {
            const __m256d vf = _mm256_broadcast_sd(f + t);
            const double* xc = xs[t] + c;
            for (std::size_t k = 0; k < kLanes; ++k)
                acc[k] = _mm256_sub_pd(acc[k], _mm256_mul_pd(vf, _mm256_loadu_pd(xc + 4 * k)));
        }
        for (std::size_t k = 0; k < kLanes; ++k) _mm256_storeu_pd(y + c + 4 * k, acc[k]);
    }
    if (c < len)
        for (std::size_t t = 0; t < terms; ++t) subtract_scaled_avx(y + c, xs[t] + c, f[t], len - c);
}

// Replaces the pair (p, q) by (c·p − s·q, c·q + s·p), entry by entry. Both old values are loaded
// before either store, since each result needs both. With c = 0 and s = 1, p becomes −q and q
// becomes the old p.
__attribute__((target("avx"))) void rotate_pair_avx(double* __restrict p, double* __restrict q, std::size_t len,
                                                    double c, double s) {
    const __m256d vc = _mm256_set1_pd(c), vs = _mm256_set1_pd(s);
    std::size_t k = 0;
    for (; k + 4 <= len; k += 4) {
        const __m256d x = _mm256_loadu_pd(p + k), y = _mm256_loadu_pd(q + k);
        _mm256_storeu_pd(p + k, _mm256_sub_pd(_mm256_mul_pd(x, vc), _mm256_mul_pd(y, vs)));
        _mm256_storeu_pd(q + k, _mm256_add_pd(_mm256_mul_pd(y, vc), _mm256_mul_pd(x, vs)));
    }
    for (; k < len; ++k) {
        const double x = p[k], y = q[k];
        p[k] = c * x - s * y;
        q[k] = y * c + x * s;
    }
}

}  // namespace
#endif

void eliminate_row(double* __restrict y, const double* __restrict x, double f, std::size_t len) {
    std::size_t c = 0;
#ifdef TW_LINALG_X86
    // The AVX version does the whole row, tail included. Otherwise the SSE2 loop advances c by two
    // and the scalar loop finishes from there; without x86 support the scalar loop starts at 0 and
    // does everything.
    if (have_avx()) return eliminate_row_avx(y, x, f, len);
    const __m128d vf = _mm_set1_pd(f), sign = _mm_set1_pd(-0.0);
    for (; c + 2 <= len; c += 2)
        _mm_storeu_pd(y + c, _mm_add_pd(_mm_mul_pd(_mm_xor_pd(_mm_loadu_pd(x + c), sign), vf), _mm_loadu_pd(y + c)));
#endif
    for (; c < len; ++c) y[c] = (-x[c] * f) + y[c];
}

void subtract_scaled(double* __restrict y, const double* __restrict x, double f, std::size_t len) {
    std::size_t c = 0;
#ifdef TW_LINALG_X86
    if (have_avx()) return subtract_scaled_avx(y, x, f, len);
    const __m128d vf = _mm_set1_pd(f);
    for (; c + 2 <= len; c += 2)
        _mm_storeu_pd(y + c, _mm_sub_pd(_mm_loadu_pd(y + c), _mm_mul_pd(vf, _mm_loadu_pd(x + c))));
#endif
    for (; c < len; ++c) y[c] = y[c] - (f * x[c]);
}

// Computes y −= Σ f[t] · row t, where row t starts at x + t · stride. y may lie in the same matrix
// as x, as in lu_solve, provided it is not one of the rows being read. Zero terms leave y as it
// was.
void subtract_rows(double* y, const double* x, std::size_t stride, const double* f, std::size_t terms,
                   std::size_t len) {
#ifdef TW_LINALG_X86
    if (have_avx()) return subtract_rows_avx(y, x, stride, f, terms, len);
#endif
    for (std::size_t t = 0; t < terms; ++t) subtract_scaled(y, x + t * stride, f[t], len);
}

void subtract_row_list(double* y, const double* const* xs, const double* f, std::size_t terms, std::size_t len) {
#ifdef TW_LINALG_X86
    if (have_avx()) return subtract_row_list_avx(y, xs, f, terms, len);
#endif
    for (std::size_t t = 0; t < terms; ++t) subtract_scaled(y, xs[t], f[t], len);
}

void rotate_pair(double* __restrict p, double* __restrict q, std::size_t len, double c, double s) {
    std::size_t k = 0;
#ifdef TW_LINALG_X86
    if (have_avx()) return rotate_pair_avx(p, q, len, c, s);
    const __m128d vc = _mm_set1_pd(c), vs = _mm_set1_pd(s);
    for (; k + 2 <= len; k += 2) {
        const __m128d x = _mm_loadu_pd(p + k), y = _mm_loadu_pd(q + k);
        _mm_storeu_pd(p + k, _mm_sub_pd(_mm_mul_pd(x, vc), _mm_mul_pd(y, vs)));
        _mm_storeu_pd(q + k, _mm_add_pd(_mm_mul_pd(y, vc), _mm_mul_pd(x, vs)));
    }
#endif
    for (; k < len; ++k) {
        const double x = p[k], y = q[k];
        p[k] = c * x - s * y;
        q[k] = y * c + x * s;
    }
}

std::string_view linalg_fault_text(LinalgFault f) {
    switch (f) {
        case LinalgFault::NotPositiveDefinite: return "Matrix is not positive definite";
        case LinalgFault::Singular: return "Singular matrix";
        case LinalgFault::NoConvergence: return "Eigenvalues did not converge";
    }
    return "";
}

// Returns the largest 64-bit value when the product does not fit, so a huge size stays huge
// instead of wrapping to a small one: 2^40 · 2^40 gives 2^64 − 1, not 0.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
    return r;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
    return r;
}

DenseMatrix DenseMatrix::zeros(std::size_t rows, std::size_t cols) {
    DenseMatrix m;
    m.rows = rows;
    m.cols = cols;
    m.data.assign(rows * cols, 0.0);
    return m;
}

DenseMatrix DenseMatrix::identity(std::size_t n) {
    DenseMatrix m = zeros(n, n);
    for (std::size_t i = 0; i < n; ++i) m.set(i, i, 1.0);
    return m;
}

DenseMatrix DenseMatrix::from_rows(std::size_t rows, std::size_t cols, std::vector<double> data) {
    DenseMatrix m;
    m.rows = rows;
    m.cols = cols;
    m.data = std::move(data);
    // Forces the row-major size that get and set rely on. Short input is padded with zeros and
    // long input is cut: four values for a 2 × 3 matrix gain two trailing zeros.
    m.data.resize(rows * cols, 0.0);
    return m;
}

void DenseMatrix::swap_rows(std::size_t a, std::size_t b) {
    // swap_ranges requires ranges that do not overlap, so swapping a row with itself has to be
    // left out.
    if (a == b) return;
    std::swap_ranges(data.begin() + std::ptrdiff_t(a * cols), data.begin() + std::ptrdiff_t((a + 1) * cols),
                     data.begin() + std::ptrdiff_t(b * cols));
}

DenseMatrix DenseMatrix::transpose() const {
    DenseMatrix t = zeros(cols, rows);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) t.data[j * rows + i] = data[i * cols + j];
    return t;
}

double DenseMatrix::frobenius_norm() const {
    // Adding to -0.0 returns any first term unchanged, which +0.0 does not do for a negative zero.
    // An empty matrix therefore yields -0.0, which compares equal to 0.0.
    double s = -0.0;
    for (double x : data) s = s + x * x;
    return std::sqrt(s);
}

// Copies columns first to first + count − 1 of the top nrows rows. The caller keeps the range
// inside the matrix; nothing is clamped.
DenseMatrix DenseMatrix::column_block(std::size_t nrows, std::size_t first, std::size_t count) const {
    DenseMatrix r = zeros(nrows, count);
    for (std::size_t i = 0; i < nrows; ++i)
        for (std::size_t j = 0; j < count; ++j) r.data[i * count + j] = get(i, first + j);
    return r;
}

void DenseMatrix::paste_columns(std::size_t first, const DenseMatrix& block) {
    for (std::size_t i = 0; i < block.rows; ++i)
        for (std::size_t j = 0; j < block.cols; ++j) set(i, first + j, block.get(i, j));
}

// Needs a.cols == b.rows. The loop order i, q, j adds scaled rows of b into a row of c, so both
// are walked contiguously and each entry collects its terms in ascending q.
DenseMatrix matrix_multiply(const DenseMatrix& a, const DenseMatrix& b) {
    DenseMatrix c = DenseMatrix::zeros(a.rows, b.cols);
    const std::size_t n = b.cols;
    for (std::size_t i = 0; i < a.rows; ++i) {
        double* crow = c.data.data() + i * n;
        for (std::size_t q = 0; q < a.cols; ++q) {
            const double x = a.get(i, q);
            // A zero coefficient contributes nothing, even against an infinity or NaN in b: the
            // row [0, 2] times the column [inf, 3] gives 6, where the full sum would give NaN.
            if (x == 0.0) continue;
            const double* brow = b.data.data() + q * n;
            for (std::size_t j = 0; j < n; ++j) crow[j] = (brow[j] * x) + crow[j];
        }
    }
    return c;
}

// Factors with partial pivoting in place on a copy. The result holds U on and above the diagonal
// and the multipliers of L below it, with L's unit diagonal implied. pivots[j] is the row
// exchanged with row j at step j, so the exchanges must be replayed in that order.
LuFactors lu_decompose(const DenseMatrix& a) {
    // Columns are factored in panels of kPanel. Within a panel each step eliminates at once, on
    // the panel's columns only; the columns right of the panel receive the panel's steps
    // afterwards, row by row, each entry still taking the steps in ascending order with the same
    // operands (−u·f + y is y − f·u). Row exchanges move whole rows, multipliers and pending
    // entries alike, so every entry sees the same operations as with one step at a time.
    constexpr std::size_t kPanel = 32;
    LuFactors f;
    f.lu = a;
    DenseMatrix& w = f.lu;
    const std::size_t m = w.rows, n = w.cols, k = std::min(m, n);
    f.pivots.reserve(k);
    // Marks the steps that had a nonzero pivot. Under a zero pivot the column keeps its old
    // entries, zeros or NaNs that lost the comparison, and the update right of the panel must not
    // take those for multipliers.
    std::vector<bool> eliminated(k, false);
    std::vector<const double*> sources;
    std::vector<double> factors;
    for (std::size_t j0 = 0; j0 < k; j0 += kPanel) {
        const std::size_t j1 = std::min(j0 + kPanel, k);
        for (std::size_t j = j0; j < j1; ++j) {
            std::size_t p = j;
            double best = std::fabs(w.get(j, j));
            for (std::size_t i = j + 1; i < m; ++i) {
                const double v = std::fabs(w.get(i, j));
                // The strict comparison keeps the topmost row on a tie: for 2, −5, 5 the −5 is
                // chosen. A NaN below the diagonal cannot win, while a NaN on the diagonal stays,
                // since nothing compares greater.
                if (v > best) {
                    p = i;
                    best = v;
                }
            }
            // Recorded for zero pivots too, so pivots has exactly k entries and the index equals
            // the step.
            f.pivots.push_back(p);
            w.swap_rows(j, p);
            const double pivot = w.get(j, j);
            if (pivot == 0.0) {
                // Keeps the first zero pivot as a one-based column number. Factoring then goes on
                // with the next column, so the remaining columns are still processed.
                if (!f.zero_pivot) f.zero_pivot = j + 1;
                continue;
            }
            eliminated[j] = true;
            const double* prow = w.data.data() + j * n;
            for (std::size_t i = j + 1; i < m; ++i) {
                double* row = w.data.data() + i * n;
                const double factor = row[j] / pivot;
                row[j] = factor;
                // Only the panel's own columns j + 1 to j1 − 1 are updated now. A zero factor is
                // skipped, so an infinity in the pivot row cannot turn the row into NaN; a NaN
                // factor is passed on.
                if (factor != 0.0 || std::isnan(factor)) eliminate_row(row + j + 1, prow + j + 1, factor, j1 - j - 1);
            }
        }
        // Nothing lies right of a panel that ends at the last column. A wide matrix still needs
        // the update after its last panel: for 3 × 5, k is 3 and columns 3 and 4 are brought up to
        // date below.
        if (j1 == n) continue;
        // Rows in ascending order: row i takes the steps j < i of the panel, whose rows j are
        // complete by then.
        for (std::size_t i = j0 + 1; i < m; ++i) {
            double* row = w.data.data() + i * n;
            sources.clear();
            factors.clear();
            // A row inside the panel takes just the steps above it, and a row below takes the
            // whole panel. In the first panel row 5 takes steps 0 to 4 and row 40 takes steps 0 to
            // 31.
            for (std::size_t j = j0; j < std::min(i, j1); ++j) {
                const double factor = row[j];
                if (!eliminated[j] || (factor == 0.0 && !std::isnan(factor))) continue;
                // These pointers stay valid because w is neither resized nor has rows exchanged
                // during this pass. The skip test above matches the one inside the panel, so both
                // parts of a row take the same steps.
                sources.push_back(w.data.data() + j * n + j1);
                factors.push_back(factor);
            }
            subtract_row_list(row + j1, sources.data(), factors.data(), factors.size(), n - j1);
        }
    }
    return f;
}

// Solves A·X = B from the factors: row exchanges, then forward substitution with L, then back
// substitution with U. It expects square factors, a b with as many rows, and zero_pivot unset,
// since it divides by the diagonal of U as it stands.
DenseMatrix lu_solve(const LuFactors& f, const DenseMatrix& b) {
    DenseMatrix x = b;
    const DenseMatrix& lu = f.lu;
    // The exchanges build on one another, so they run in the order they were made. Pivots [2, 2,
    // 2] turn rows a, b, c into c, b, a and then into c, a, b.
    for (std::size_t k = 0; k < f.pivots.size(); ++k) x.swap_rows(k, f.pivots[k]);
    const std::size_t kmin = std::min(lu.rows, lu.cols);
    const std::size_t r = x.cols;
    if (r == 1) {
        // One column: it is contiguous as it stands.
        double* col = x.data.data();
        for (std::size_t i = 0; i < kmin; ++i) {
            const double* l = lu.data.data() + i * lu.cols;
            double s = col[i];
            // col[q] for q < i already holds the solved value, because the result overwrites the
            // right-hand side. L's diagonal is an implied 1, so no division follows.
            for (std::size_t q = 0; q < i; ++q) s = s - (l[q] * col[q]);
            col[i] = s;
        }
        for (std::size_t i = lu.rows; i-- > 0;) {
            const double* u = lu.data.data() + i * lu.cols;
            double s = col[i];
            for (std::size_t q = i + 1; q < lu.rows; ++q) s = s - (u[q] * col[q]);
            col[i] = s / u[i];
        }
        return x;
    }
    // Several columns: row i of X takes its terms q in the same ascending order for every column,
    // so whole rows are updated at once.
    for (std::size_t i = 0; i < kmin; ++i) {
        const double* l = lu.data.data() + i * lu.cols;
        double* xi = x.data.data() + i * r;
        subtract_rows(xi, x.data.data(), r, l, i, r);
    }
    for (std::size_t i = lu.rows; i-- > 0;) {
        const double* u = lu.data.data() + i * lu.cols;
        double* xi = x.data.data() + i * r;
        // Rows below i are already solved. For the last row there are zero terms, so the pointers
        // just past the end are not read.
        subtract_rows(xi, x.data.data() + (i + 1) * r, r, u + i + 1, lu.rows - i - 1, r);
        for (std::size_t j = 0; j < r; ++j) xi[j] = xi[j] / u[i];
    }
    return x;
}

// Returns the sign and the logarithm of the absolute determinant. Summing logarithms keeps the
// result in range where the product would not be: 400 pivots of 0.1 would underflow to 0, but
// their logarithms add up to about −921. A 0 × 0 matrix gives (1, 0).
std::pair<double, double> slogdet_from_lu(const LuFactors& f) {
    if (f.zero_pivot) return {0.0, -std::numeric_limits<double>::infinity()};
    std::size_t swaps = 0;
    // Each entry that differs from its own index is one real exchange and flips the sign once.
    // Pivots [2, 2, 2] hold two exchanges, so the sign stays +1.
    for (std::size_t i = 0; i < f.pivots.size(); ++i)
        if (f.pivots[i] != i) ++swaps;
    double sign = swaps % 2 == 0 ? 1.0 : -1.0;
    double log_abs = 0.0;
    for (std::size_t j = 0; j < f.lu.rows; ++j) {
        const double d = f.lu.get(j, j);
        if (d < 0) sign = -sign;
        log_abs = log_abs + std::log(std::fabs(d));
    }
    return {sign, log_abs};
}

// Builds L with L·Lᵀ = a, one column at a time, from the finished columns to its left. Only the
// diagonal and lower triangle of a are read, so symmetry is not checked. For [[4, 2], [2, 5]], L
// is [[2, 0], [1, 2]]: the second diagonal is √(5 − 1·1).
std::expected<DenseMatrix, LinalgFault> cholesky_lower(const DenseMatrix& a) {
    const std::size_t n = a.rows;
    DenseMatrix l = DenseMatrix::zeros(n, n);
    for (std::size_t c = 0; c < n; ++c) {
        double d = a.get(c, c);
        for (std::size_t q = 0; q < c; ++q) d = d - (l.get(c, q) * l.get(c, q));
        // Written as a negated test so that a NaN fails too. An infinite d is also refused, and
        // nothing reaches the square root or the division by r unless d is positive and finite.
        if (!(std::isfinite(d) && d > 0.0)) return std::unexpected(LinalgFault::NotPositiveDefinite);
        const double r = std::sqrt(d);
        l.set(c, c, r);
        for (std::size_t j = c + 1; j < n; ++j) {
            double s = a.get(j, c);
            for (std::size_t q = 0; q < c; ++q) s = s - (l.get(j, q) * l.get(c, q));
            l.set(j, c, s / r);
        }
    }
    return l;
}

// Here lower says which triangle of a is stored and transpose whether a or its transpose is solved
// with; the other triangle is not read. The work is done on a copy, so a failure part way leaves b
// unchanged.
std::expected<DenseMatrix, LinalgFault> triangular_solve(const DenseMatrix& a, const DenseMatrix& b, bool lower,
                                                         bool transpose, bool unit_diagonal) {
    DenseMatrix x = b;
    const std::size_t n = a.rows;
    // Transposing a lower triangle makes it upper and the reverse, so the direction of
    // substitution is the exclusive or of the two flags. coef swaps the indices to match, which
    // avoids forming the transpose.
    const bool eff_lower = lower != transpose;
    auto coef = [&](std::size_t i, std::size_t q) { return transpose ? a.get(q, i) : a.get(i, q); };
    for (std::size_t step = 0; step < n; ++step) {
        const std::size_t row = eff_lower ? step : n - 1 - step;
        double diag = 1.0;
        if (!unit_diagonal) {
            diag = a.get(row, row);
            // Only an exact zero counts as singular; a tiny diagonal is divided by. With
            // unit_diagonal set the stored diagonal is not looked at.
            if (diag == 0.0) return std::unexpected(LinalgFault::Singular);
        }
        for (std::size_t i = 0; i < x.cols; ++i) {
            double s = x.get(row, i);
            if (eff_lower) {
                for (std::size_t v = 0; v < row; ++v) s = s - (coef(row, v) * x.get(v, i));
            } else {
                // Terms are taken from the last column inwards, whereas lu_solve's back
                // substitution takes them in ascending order. Changing either order can change the
                // last bits of the result.
                for (std::size_t v = n - 1; v > row; --v) s = s - (coef(row, v) * x.get(v, i));
            }
            x.set(row, i, s / diag);
        }
    }
    return x;
}

// Leaves R on and above the diagonal of packed and the tail of each reflector below it, with a
// leading 1 implied. Reflector j is I − tau[j]·u·uᵀ, and a tau of 0 means no reflection, which
// householder_q relies on.
HouseholderQr householder_qr(const DenseMatrix& a) {
    // The work runs on the transpose, so that every pass down a column walks contiguous memory;
    // the arithmetic is the same.
    const std::size_t m = a.rows, n = a.cols, k = std::min(m, n);
    DenseMatrix wt = a.transpose();
    HouseholderQr f;
    f.tau.reserve(k);
    std::vector<double> v;
    for (std::size_t j = 0; j < k; ++j) {
        double* colj = wt.data.data() + j * m;
        // A single remaining entry has nothing below it to clear, so the last diagonal entry of R
        // keeps its sign when m ≤ n.
        if (m - j < 2) {
            f.tau.push_back(0.0);
            continue;
        }
        double alpha = 0.0;
        // Chaining hypot gives the column's norm without squaring entries directly, which could
        // overflow or underflow.
        for (std::size_t i = j; i < m; ++i) alpha = std::hypot(alpha, colj[i]);
        if (alpha == 0.0) {
            f.tau.push_back(0.0);
            continue;
        }
        const double x0 = colj[j];
        // beta takes the sign opposite to x0, so x0 − beta adds magnitudes and loses no digits to
        // cancellation. For the column (3, 4), alpha is 5, beta is −5, v is (8, 4), and the
        // reflected column is (−5, 0).
        const double beta = x0 >= 0 ? -alpha : alpha;
        const std::size_t len = m - j;
        v.assign(len, 0.0);
        v[0] = x0 - beta;
        for (std::size_t t = 1; t < len; ++t) v[t] = colj[j + t];
        double s = -0.0;
        for (std::size_t t = 0; t < len; ++t) s = s + v[t] * v[t];
        // The squares can underflow to zero although alpha did not, for example with entries near
        // 1e-200. Dividing by r would then give infinities or NaNs, so the step is recorded as no
        // reflection.
        if (s == 0.0) {
            f.tau.push_back(0.0);
            continue;
        }
        const double r = std::sqrt(s);
        for (std::size_t t = 0; t < len; ++t) v[t] = v[t] / r;
        // Starts at column j itself, which puts beta on the diagonal. v is a separate copy, so
        // overwriting the column it came from does not disturb the reflection.
        for (std::size_t c = j; c < n; ++c) {
            double* col = wt.data.data() + c * m + j;
            double d = 0.0;
            for (std::size_t t = 0; t < len; ++t) d = d + (col[t] * v[t]);
            d = d * -2.0;
            for (std::size_t t = 0; t < len; ++t) col[t] = (v[t] * d) + col[t];
        }
        const double head = v[0];
        // Rescales v so that its head is 1 and need not be stored, as the diagonal slot holds R.
        // This must follow the loop above, which still needs the rest of column j and the
        // unit-length v.
        if (head != 0.0 || std::isnan(head))
            for (std::size_t t = 1; t < len; ++t) colj[j + t] = v[t] / head;
        // With v = head·u, the reflection I − 2·v·vᵀ equals I − (2·head²)·u·uᵀ. For (3, 4), head²
        // is 64/80 = 0.8, so tau is 1.6 and the stored tail is 0.5.
        f.tau.push_back((head + head) * head);
    }
    f.packed = wt.transpose();
    return f;
}

DenseMatrix householder_q(const HouseholderQr& f, std::size_t q_cols) {
    // Built transposed (row c of qt is column c of Q), for contiguous passes down the columns.
    const std::size_t m = f.packed.rows;
    DenseMatrix qt = DenseMatrix::zeros(q_cols, m);
    // Begins with the first q_cols columns of the identity. Columns past m have no unit entry and
    // would stay zero, so q_cols should not exceed m.
    for (std::size_t i = 0; i < std::min(m, q_cols); ++i) qt.set(i, i, 1.0);
    std::vector<double> u;
    // Q is H0·H1·…, so the last reflector has to reach the identity first. The unsigned countdown
    // also handles an empty tau.
    for (std::size_t j = f.tau.size(); j-- > 0;) {
        const double tau = f.tau[j];
        if (tau == 0.0) continue;
        const std::size_t len = m - j;
        u.assign(len, 0.0);
        u[0] = 1.0;
        for (std::size_t t = 1; t < len; ++t) u[t] = f.packed.get(j + t, j);
        for (std::size_t c = 0; c < q_cols; ++c) {
            double* col = qt.data.data() + c * m + j;
            double d = 0.0;
            for (std::size_t t = 0; t < len; ++t) d = d + (col[t] * u[t]);
            const double w = (-d) * tau;
            for (std::size_t t = 0; t < len; ++t) col[t] = (u[t] * w) + col[t];
        }
    }
    return qt.transpose();
}

// complete asks for the square m × m Q, otherwise only the first min(m, n) columns are formed: for
// a 5 × 3 input, 5 columns or 3.
DenseMatrix householder_q_for_mode(const HouseholderQr& f, bool complete) {
    return householder_q(f, complete ? f.packed.rows : std::min(f.packed.rows, f.packed.cols));
}

// Extends the orthonormal columns of b to target columns. The first b.cols columns of Q span the
// same space as b, so the later ones are orthogonal to it. target must not exceed b.rows, as there
// are no more orthogonal directions.
DenseMatrix complete_orthonormal_basis(const DenseMatrix& b, std::size_t target) {
    if (b.cols >= target) return b;
    const DenseMatrix q = householder_q(householder_qr(b), target);
    DenseMatrix r = DenseMatrix::zeros(b.rows, target);
    // The original columns are pasted back instead of Q's own, which can come out with the
    // opposite sign: the column (1, 0) gives beta = −1 and so a first Q column of (−1, 0).
    r.paste_columns(0, b);
    r.paste_columns(b.cols, q.column_block(b.rows, b.cols, target - b.cols));
    return r;
}

}  // namespace tw::numpy
