// The dense linear-algebra kernels and the eigen and singular value kernels: exact results where
// the order of operations fixes them, factor identities (A = QR, A = U S Vᵀ, A v = λ v) within
// tolerances elsewhere, failures, empty matrices, the metering of the iterative kernels, and the
// complex eigen, SVD and Cholesky paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "numpy/linalg_complex.h"
#include "numpy/linalg_dense.h"
#include "numpy/linalg_eigen.h"

namespace tw::numpy {
namespace {

// Entries are listed row by row, so mat(2, 2, {1, 2, 3, 4}) holds 3 at row 1, column 0. The tests
// rely on this order again when they compare a result's flat data with a literal.
DenseMatrix mat(std::size_t rows, std::size_t cols, std::vector<double> v) {
    return DenseMatrix::from_rows(rows, cols, std::move(v));
}

// Builds a charge callback that accepts each request and adds it to the caller's total. The total
// is captured by reference, so it must outlive the callback, and it is not reset between kernels
// that share it.
WorkCharge counting(std::uint64_t& total) {
    return [&total](std::uint64_t units) -> PyStatus {
        total += units;
        return {};
    };
}

// Compares the flat storage position by position, so both matrices must have the same shape. Two
// empty matrices give 0, which lets the identities below hold trivially for them.
double max_abs_diff(const DenseMatrix& a, const DenseMatrix& b) {
    EXPECT_EQ(a.rows, b.rows);
    EXPECT_EQ(a.cols, b.cols);
    double m = 0;
    for (std::size_t i = 0; i < a.data.size(); ++i) m = std::max(m, std::fabs(a.data[i] - b.data[i]));
    return m;
}

// Qᵀ Q = I over the columns.
double orthonormality_error(const DenseMatrix& q) {
    // The product is taken as Qᵀ·Q because that is the identity for a tall Q too. A 4 × 3 Q with
    // orthonormal columns gives the 3 × 3 identity here, while Q·Qᵀ would not be the 4 × 4 one.
    return max_abs_diff(matrix_multiply(q.transpose(), q), DenseMatrix::identity(q.cols));
}

TEST(DenseKernels, LuOfTwoByTwoPivotsAndRounds) {
    const LuFactors f = lu_decompose(mat(2, 2, {1, 2, 3, 4}));
    // Each entry is the row swapped into place at that step, not a final permutation. Step 0
    // brings up row 1 because |3| > |1|; step 1 has only row 1 left and records a swap with
    // itself.
    EXPECT_EQ(f.pivots, (std::vector<std::size_t>{1, 1}));
    EXPECT_FALSE(f.zero_pivot);
    // Both factors share one matrix: the multipliers lie below the diagonal and U on and above it,
    // with L's unit diagonal implied. Here the multiplier is 1/3 and the last pivot is 2 −
    // 4·(1/3), rounded to 0.6666666666666667.
    EXPECT_EQ(f.lu.data, (std::vector<double>{3, 4, 1.0 / 3.0, 0.6666666666666667}));
    // Equal magnitudes: the upper row wins and the order stays.
    EXPECT_EQ(lu_decompose(mat(2, 2, {2, 1, -2, 3})).pivots, (std::vector<std::size_t>{0, 1}));
}

TEST(DenseKernels, InverseThroughLuIsExact) {
    const LuFactors f = lu_decompose(mat(2, 2, {1, 2, 3, 4}));
    const DenseMatrix inv = lu_solve(f, DenseMatrix::identity(2));
    // The true inverse is {-2, 1, 1.5, -0.5}; the literals carry the rounding of one particular
    // order of operations. The second row comes first, as 1 / 0.6666666666666667 =
    // 1.4999999999999998, and its error then flows into the first row through (0 − 4·x) / 3.
    EXPECT_EQ(inv.data, (std::vector<double>{-1.9999999999999998, 1.0, 1.4999999999999998, -0.49999999999999994}));
}

// The sign starts at 1 and flips with each real row swap, and the logarithms of the pivots'
// magnitudes add up. A zero pivot is reported by its one-based step: {1, 2, 2, 4} pivots on 2,
// then 4's row leaves 2 − 4·0.5 = 0, so step 2 is named and the result is sign 0 with log −∞.
TEST(DenseKernels, SlogdetCases) {
    struct Case {
        DenseMatrix a;
        double sign, log_abs;
        std::optional<std::size_t> zero_pivot;
    };
    const double ninf = -std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {mat(2, 2, {0, 1, 1, 0}), -1.0, 0.0, std::nullopt},
        {mat(2, 2, {1, 2, 2, 4}), 0.0, ninf, 2},
        {mat(3, 3, {1, 0, 5, 2, 0, 6, 3, 0, 7}), 0.0, ninf, 2},  // a zero column at step 2
        {mat(2, 2, {1, 2, 3, 4}), -1.0, std::log(3.0) + std::log(0.6666666666666667), std::nullopt},
        {mat(0, 0, {}), 1.0, 0.0, std::nullopt},
    };
    for (const Case& c : cases) {
        const LuFactors f = lu_decompose(c.a);
        EXPECT_EQ(f.zero_pivot, c.zero_pivot);
        const auto [sign, log_abs] = slogdet_from_lu(f);
        EXPECT_EQ(sign, c.sign);
        EXPECT_EQ(log_abs, c.log_abs);
    }
    // The determinant the module forms: sign · exp(log_abs), not exactly −2.
    const auto [s, l] = slogdet_from_lu(lu_decompose(mat(2, 2, {1, 2, 3, 4})));
    EXPECT_EQ(s * std::exp(l), -2.0000000000000004);
}

TEST(DenseKernels, LuSolveMatchesProduct) {
    const DenseMatrix a = mat(3, 3, {4, -2, 1, 3, 6, -4, 2, 1, 8});
    // Two right-hand sides are solved at once, stored as columns. The first is A·(1, −2, 4): 4 + 4
    // + 4 = 12, 3 − 12 − 16 = −25 and 2 − 2 + 32 = 32.
    const DenseMatrix b = mat(3, 2, {12, 1, -25, 0, 32, 2});
    const DenseMatrix x = lu_solve(lu_decompose(a), b);
    EXPECT_LT(max_abs_diff(matrix_multiply(a, x), b), 1e-13);
}

TEST(DenseKernels, CholeskyReadsOnlyTheLowerTriangle) {
    // The 99 above the diagonal contradicts the 2 below it, so any read of the upper triangle
    // would change the result. From the lower part alone the factor is √4 = 2, 2 / 2 = 1 and √(3 −
    // 1²) = √2, and the upper half of the output is zero.
    auto l = cholesky_lower(mat(2, 2, {4, 99, 2, 3}));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->data, (std::vector<double>{2, 0, 1, std::sqrt(2.0)}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Bad diagonals of several kinds must end in the same fault. NaN needs care because every
    // ordered comparison with it is false, so a bare "pivot <= 0" test would let it pass. The last
    // matrix has positive diagonal entries but fails at the second step, where 1 − 2² = −3.
    for (const DenseMatrix& bad : {mat(2, 2, {nan, 0, 0, 1}), mat(2, 2, {1, 0, 0, nan}), mat(1, 1, {0}),
                                   mat(1, 1, {-1}), mat(1, 1, {inf}), mat(2, 2, {1, 0, 2, 1})}) {
        auto r = cholesky_lower(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), LinalgFault::NotPositiveDefinite);
    }
    // The smallest positive subnormal is still a positive pivot, so there is no tolerance below
    // which a matrix is refused. An empty matrix has no pivot to fail on.
    EXPECT_TRUE(cholesky_lower(mat(1, 1, {5e-324})));
    EXPECT_TRUE(cholesky_lower(mat(0, 0, {})));
    EXPECT_EQ(linalg_fault_text(LinalgFault::NotPositiveDefinite), "Matrix is not positive definite");
}

TEST(DenseKernels, TriangularSolveVariants) {
    // A full matrix: each variant must read only its effective triangle.
    const DenseMatrix a = mat(3, 3, {2, 1, 3, 4, 5, 6, 7, 8, 9});
    const DenseMatrix b = mat(3, 1, {1, 2, 3});
    struct Case {
        bool lower, transpose, unit;
    };
    for (const Case c : {Case{true, false, false}, Case{false, false, false}, Case{true, true, false},
                         Case{false, true, false}, Case{true, false, true}, Case{false, true, true}}) {
        // t is the matrix that the flags say is being solved against, built explicitly so that the
        // check is a plain product. Entries outside the chosen triangle become zero, and a unit
        // diagonal replaces whatever the full matrix holds there.
        DenseMatrix t = DenseMatrix::zeros(3, 3);
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j) {
                const bool keep = c.lower ? j <= i : j >= i;
                if (keep) t.set(i, j, i == j && c.unit ? 1.0 : a.get(i, j));
            }
        // Transposing comes after the triangle is picked, so the lower flag names the triangle as
        // it is stored in a. Lower with transpose therefore solves an upper triangular system.
        if (c.transpose) t = t.transpose();
        auto x = triangular_solve(a, b, c.lower, c.transpose, c.unit);
        ASSERT_TRUE(x);
        EXPECT_LT(max_abs_diff(matrix_multiply(t, *x), b), 1e-14) << c.lower << c.transpose << c.unit;
    }
    // The stored lower triangle has the diagonal 1, 0, so the second unknown would need a division
    // by zero. The solve reports this as a fault and does not hand back infinities.
    auto singular = triangular_solve(mat(2, 2, {1, 0, 5, 0}), mat(2, 1, {1, 1}), true, false, false);
    ASSERT_FALSE(singular);
    EXPECT_EQ(singular.error(), LinalgFault::Singular);
    // The unit diagonal is never read, so a zero there does not matter.
    EXPECT_TRUE(triangular_solve(mat(2, 2, {0, 0, 5, 0}), mat(2, 1, {1, 1}), true, false, true));
}

TEST(DenseKernels, HouseholderQrLayout) {
    // A single row has nothing below its diagonal to eliminate, so the entry stays as it is and
    // tau is 0, which makes the reflection I − tau·v·vᵀ the identity.
    const HouseholderQr row = householder_qr(mat(1, 3, {1, 2, 3}));
    EXPECT_EQ(row.packed.data, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(row.tau, (std::vector<double>{0.0}));
    const HouseholderQr col = householder_qr(mat(2, 1, {3, 4}));
    // The column (3, 4) has length 5, and the diagonal takes the sign opposite to 3 so that 3 −
    // (−5) = 8 does not cancel. The reflector is v = (1, 4 / 8) = (1, 0.5), with its leading 1 not
    // stored, and tau = 8 / 5 = 1.6.
    EXPECT_NEAR(col.packed.get(0, 0), -5.0, 1e-15);
    EXPECT_NEAR(col.packed.get(1, 0), 0.5, 1e-15);
    EXPECT_NEAR(col.tau[0], 1.6, 1e-15);
    // A column whose only nonzero entry is on the diagonal is still reflected.
    const HouseholderQr diag = householder_qr(mat(2, 2, {2, 1, 0, 3}));
    // The reflector is v = (1, 0) with tau = 2, which negates the first row: 2 becomes −2 and 1
    // becomes −1. Callers must therefore expect negative diagonal entries in R even for input that
    // is already triangular.
    EXPECT_EQ(diag.packed.get(0, 0), -2.0);
    EXPECT_EQ(diag.packed.get(0, 1), -1.0);
    EXPECT_EQ(diag.tau[0], 2.0);
}

TEST(DenseKernels, QrReconstructsAndQIsOrthonormal) {
    const DenseMatrix a = mat(4, 3, {1, -2, 3, 4, 5, -6, 7, 8, 10, -1, 0.5, 2});
    const HouseholderQr f = householder_qr(a);
    for (bool complete : {false, true}) {
        const DenseMatrix q = householder_q_for_mode(f, complete);
        EXPECT_EQ(q.cols, complete ? 4u : 3u);
        EXPECT_LT(orthonormality_error(q), 1e-14);
        // R has as many rows as Q has columns. In complete mode that is four, and the last row
        // stays zero because the matrix has only three columns.
        DenseMatrix r = DenseMatrix::zeros(q.cols, 3);
        // Copying starts at j = i because the packed matrix keeps the reflectors below the
        // diagonal; taking those entries as part of R would break the product.
        for (std::size_t i = 0; i < std::min<std::size_t>(q.cols, 3); ++i)
            for (std::size_t j = i; j < 3; ++j) r.set(i, j, f.packed.get(i, j));
        EXPECT_LT(max_abs_diff(matrix_multiply(q, r), a), 1e-13);
    }
    // Asks for four columns from a two-column start, so the completion has to supply directions
    // orthogonal to the given ones and to each other.
    const DenseMatrix basis = complete_orthonormal_basis(householder_q(f, 2), 4);
    EXPECT_EQ(basis.cols, 4u);
    EXPECT_LT(orthonormality_error(basis), 1e-14);
}

TEST(DenseKernels, MatrixMultiplySkipsExactZeros) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The zero in the left factor meets the NaN row. Ordinary arithmetic would give 0·NaN = NaN in
    // both results; skipping the zero term leaves 2·3 = 6 and 2·4 = 8.
    const DenseMatrix c = matrix_multiply(mat(1, 2, {0, 2}), mat(2, 2, {nan, nan, 3, 4}));
    EXPECT_EQ(c.data, (std::vector<double>{6, 8}));
    // The inner dimension is zero, so each of the 2 × 3 results is an empty sum and must come out
    // as 0.0.
    EXPECT_EQ(matrix_multiply(mat(2, 0, {}), mat(0, 3, {})).data, std::vector<double>(6, 0.0));
}

TEST(EigenKernels, SymmetricTwoByTwoExact) {
    std::uint64_t charged = 0;
    auto r = jacobi_eigen_symmetric(mat(2, 2, {2, 1, 1, 2}), true, counting(charged));
    ASSERT_TRUE(r);
    // Exact eigenvalues are 1 and 3. With equal diagonal entries the rotation is 45 degrees, so c
    // and s are the rounded 1/√2, and the last digits of the literals come from that rounding.
    EXPECT_EQ(r->values, (std::vector<double>{0.9999999999999998, 2.9999999999999996}));
    // Eigenvectors are columns, so the first is (0.707…, −0.707…). Both entries have the same
    // magnitude; the sign rule looks at the first of them and keeps it positive.
    EXPECT_EQ(r->vectors->data, (std::vector<double>{0.7071067811865475, 0.7071067811865475, -0.7071067811865475,
                                                     0.7071067811865475}));
    EXPECT_EQ(charged, 8u);  // one sweep of n³
}

TEST(EigenKernels, SymmetricDiagonalNeedsNoSweep) {
    std::uint64_t charged = 0;
    auto r = jacobi_eigen_symmetric(mat(3, 3, {3, 0, 0, 0, 1, 0, 0, 0, 2}), true, counting(charged));
    ASSERT_TRUE(r);
    // The convergence test runs before a sweep is charged, so a matrix that is already diagonal
    // costs nothing.
    EXPECT_EQ(charged, 0u);
    EXPECT_EQ(r->values, (std::vector<double>{1, 2, 3}));
    // Sorting 3, 1, 2 into ascending order takes the old indices 1, 2, 0, and the columns of the
    // identity move with them. Row 0 therefore has its 1 in the last column.
    EXPECT_EQ(r->vectors->data, (std::vector<double>{0, 0, 1, 1, 0, 0, 0, 1, 0}));
}

TEST(EigenKernels, SymmetricDecompositionHolds) {
    const DenseMatrix a = mat(4, 4, {4, 1, -2, 2, 1, 2, 0, 1, -2, 0, 3, -2, 2, 1, -2, -1});
    std::uint64_t charged = 0;
    auto r = jacobi_eigen_symmetric(a, true, counting(charged));
    ASSERT_TRUE(r);
    const DenseMatrix& v = *r->vectors;
    EXPECT_LT(orthonormality_error(v), 1e-14);
    DenseMatrix lambda = DenseMatrix::zeros(4, 4);
    for (std::size_t i = 0; i < 4; ++i) lambda.set(i, i, r->values[i]);
    EXPECT_LT(max_abs_diff(matrix_multiply(matrix_multiply(v, lambda), v.transpose()), a), 1e-13);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_LE(r->values[i - 1], r->values[i]);
    // Each sweep charges n³ = 64 units for n = 4, so the total must be a whole number of sweeps
    // without fixing how many the matrix needs.
    EXPECT_EQ(charged % 64, 0u);
    EXPECT_GT(charged, 0u);
}

// The cyclic Jacobi kernel written plainly, one whole-column and one whole-row pass per rotation,
// for checking that the kernel's faster memory order gives the same bits.
SymmetricEigen plain_jacobi_eigen(DenseMatrix m, bool want_vectors) {
    const std::size_t n = m.rows;
    DenseMatrix v = DenseMatrix::identity(n);
    // The tolerance comes from the input before any rotation and stays fixed. It grows with the
    // entries, so scaling a matrix does not by itself call for more sweeps.
    const double tol = kernel_scale(m) * 1e-15;
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        for (std::size_t p = 0; p < n; ++p)
            for (std::size_t q = p + 1; q < n; ++q) off = off + m.get(p, q) * m.get(p, q);
        // Written so that a NaN sum makes the comparison false and the loop goes on up to its
        // limit of 100 sweeps. The kernel has to agree on this, or its bits would differ on the
        // NaN cases. A zero matrix stops at once, since 0 >= 0.
        if (tol >= std::sqrt(off)) break;
        for (std::size_t p = 0; p + 1 < n; ++p)
            for (std::size_t q = p + 1; q < n; ++q) {
                const double apq = m.get(p, q);
                // An exact zero needs no rotation and would make the next line divide by zero.
                // Only exact zeros are skipped, so a tiny entry still rotates and still affects
                // the bits.
                if (apq == 0.0) continue;
                const double theta = (m.get(q, q) - m.get(p, p)) / (apq + apq);
                const double sgn = (theta < 0 || std::isnan(theta)) ? -1.0 : 1.0;
                // t is the smaller root of t² + 2·theta·t − 1 = 0, so |t| ≤ 1 and the rotation is
                // at most 45 degrees. For {2, 1, 1, 2}, theta = 0, the sign is taken as +1, t = 1
                // and c = s = 1/√2.
                const double t = sgn / (std::sqrt(theta * theta + 1.0) + std::fabs(theta));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                // Both old values are read before either is written, since each new entry needs
                // both. The same pass serves the matrix and the accumulated eigenvectors.
                auto columns = [&](DenseMatrix& x) {
                    for (std::size_t k = 0; k < n; ++k) {
                        const double a = x.get(k, p), b = x.get(k, q);
                        x.set(k, p, c * a - s * b);
                        x.set(k, q, b * c + a * s);
                    }
                };
                columns(m);
                // The row pass works on what the column pass has just written; the 2 × 2 block
                // where they cross takes both, so their order is part of the expected bits. The
                // entry (p, q) keeps its rounding residue and is not set to zero, and later sweeps
                // see that residue.
                for (std::size_t k = 0; k < n; ++k) {
                    const double a = m.get(p, k), b = m.get(q, k);
                    m.set(p, k, c * a - s * b);
                    m.set(q, k, b * c + a * s);
                }
                columns(v);
            }
    }
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Stability matters for repeated eigenvalues: equal values keep their diagonal order, which
    // decides which eigenvector lands in which column.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return m.get(a, a) < m.get(b, b); });
    SymmetricEigen out;
    for (std::size_t j = 0; j < n; ++j) out.values.push_back(m.get(order[j], order[j]));
    if (!want_vectors) return out;
    DenseMatrix vs = DenseMatrix::zeros(n, n);
    for (std::size_t j = 0; j < n; ++j) {
        std::size_t peak = 0;
        double mag = 0.0;
        for (std::size_t r = 0; r < n; ++r) {
            vs.set(r, j, v.get(r, order[j]));
            // A strict comparison keeps the first of several entries of equal magnitude as the
            // peak, so the sign rule gives the same answer when there is a tie.
            if (std::fabs(vs.get(r, j)) > mag) {
                mag = std::fabs(vs.get(r, j));
                peak = r;
            }
        }
        // An eigenvector is determined only up to its sign. Making its largest entry positive
        // picks one of the two, which a bitwise comparison needs.
        if (vs.get(peak, j) < 0)
            for (std::size_t r = 0; r < n; ++r) vs.set(r, j, -vs.get(r, j));
    }
    out.vectors = std::move(vs);
    return out;
}

// A reproducible pseudo-random matrix with entries in [-1, 1).
DenseMatrix noise(std::size_t rows, std::size_t cols, std::uint64_t seed) {
    DenseMatrix m = DenseMatrix::zeros(rows, cols);
    std::uint64_t x = seed;
    for (double& v : m.data) {
        // The multiplication wraps modulo 2⁶⁴, which unsigned arithmetic defines, so a seed gives
        // the same matrix on each platform. The top 53 bits fill a double's significand exactly:
        // dividing by 2⁵³ gives [0, 1), then doubling and subtracting 1 gives [−1, 1).
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        v = double(x >> 11) / double(1ULL << 53) * 2.0 - 1.0;
    }
    return m;
}

// The same bits in every value; a NaN matches any NaN (the sign and payload of a NaN that an
// operation produces are not fixed across compilers).
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    // Bits are compared rather than values so that 0.0 and −0.0 count as different, which == would
    // not show.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::isnan(a[i]) ? !std::isnan(b[i]) : std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return false;
    return true;
}

TEST(EigenKernels, SymmetricJacobiMatchesThePlainOrderBitForBit) {
    // Each size below adds four matrices in a fixed order: dense, tridiagonal, blocks, spread. The
    // dense matrix for position i in the size list is therefore cases[4 * i], so sizes placed
    // before 70 or 75, or a fifth kind of matrix, would change which cases are picked further
    // down.
    std::vector<DenseMatrix> cases;
    // (The sizes after 130 sit around the vector paths' blocks of four columns and groups of eight
    // rows; the cases below name the dense 70 and 75 by their place in this list.)
    for (std::size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 13, 31, 64, 70, 75, 130, 6, 10, 11, 12, 15, 16, 17, 20, 63, 65, 66, 127, 129}) {
        DenseMatrix r = noise(n, n, n);
        DenseMatrix s = DenseMatrix::zeros(n, n);
        // The sum of a matrix and its transpose is symmetric to the last bit, because
        // floating-point addition gives the same result in either order.
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) s.set(i, j, r.get(i, j) + r.get(j, i));
        cases.push_back(s);
        // Exact zeros skip rotations: a tridiagonal matrix and blocks on the diagonal.
        DenseMatrix t = DenseMatrix::zeros(n, n);
        for (std::size_t i = 0; i < n; ++i) {
            t.set(i, i, s.get(i, i));
            if (i + 1 < n) {
                t.set(i, i + 1, s.get(i, i + 1));
                t.set(i + 1, i, s.get(i, i + 1));
            }
        }
        cases.push_back(t);
        DenseMatrix b = DenseMatrix::zeros(n, n);
        // Keeps 3 × 3 blocks on the diagonal plus scattered entries: (0, 3) is dropped, while (0,
        // 7) is kept because 0 + 7 is a multiple of 7. Both conditions treat i and j alike, so the
        // result stays symmetric.
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j)
                if (i / 3 == j / 3 || (i + j) % 7 == 0) b.set(i, j, s.get(i, j));
        cases.push_back(b);
        // Entries a multiple of three or more than twelve apart: a sweep's cycles first skip two
        // rows in three and then none, so that the pairs skipped fall unevenly across the rows.
        DenseMatrix z = DenseMatrix::zeros(n, n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                // The indices are unsigned, so the smaller is taken from the larger; a plain i − j
                // would wrap around above the diagonal.
                const std::size_t d = i > j ? i - j : j - i;
                if (d % 3 == 0 || d > 12) z.set(i, j, s.get(i, j));
            }
        cases.push_back(z);
    }
    cases.push_back(mat(3, 3, {1, 2, 3, 2, std::nan(""), 4, 3, 4, 5}));
    const double inf = std::numeric_limits<double>::infinity();
    cases.push_back(mat(3, 3, {1, 2, inf, 2, 3, 4, inf, 4, 5}));
    {
        // A NaN off the diagonal of a larger matrix reaches every path; an infinity on the diagonal.
        DenseMatrix s = cases[4 * 12];  // the dense 75 × 75 case
        // The NaN goes into both mirrored places to keep the matrix symmetric in pattern, as the
        // kernel's input is meant to be.
        s.set(40, 7, std::nan(""));
        s.set(7, 40, std::nan(""));
        cases.push_back(s);
        s = cases[4 * 11];  // the dense 70 × 70 case
        s.set(33, 33, inf);
        cases.push_back(s);
    }
    // Diagonal (no sweep), and repeated eigenvalues: Q·diag(2, 2, 2, 5, 5, …)·Qᵀ for a reflection Q.
    for (std::size_t n : {6, 37}) {
        DenseMatrix d = DenseMatrix::zeros(n, n);
        // For n = 6 the diagonal is 0, 2, 4, 1, 3, 0. The value 0 appears twice, so this also
        // checks that ties are ordered as the stable sort orders them.
        for (std::size_t i = 0; i < n; ++i) d.set(i, i, double((i * 7) % 5));
        cases.push_back(d);
        DenseMatrix u = noise(n, 1, 99);
        double norm = 0.0;
        for (double v : u.data) norm += v * v;
        DenseMatrix r = DenseMatrix::zeros(n, n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                double sum = 0.0;
                for (std::size_t k = 0; k < n; ++k) {
                    // An entry of Q = I − 2·u·uᵀ / (uᵀu), where the comparison i == k supplies the
                    // identity's 1 or 0. Dividing by the squared length makes Q orthogonal without
                    // scaling u first.
                    const double qik = (i == k) - 2.0 * u.data[i] * u.data[k] / norm;
                    const double qjk = (j == k) - 2.0 * u.data[j] * u.data[k] / norm;
                    sum += qik * (k < n / 2 ? 2.0 : 5.0) * qjk;
                }
                r.set(i, j, sum);
            }
        // Rounding can leave (i, j) and (j, i) a last bit apart, because the two products are
        // formed in a different order. Copying the upper half down makes the input exactly
        // symmetric.
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < i; ++j) r.set(i, j, r.get(j, i));
        cases.push_back(r);
    }
    {
        // The size of the benchmark, with every vector path's full width and its long sweeps.
        DenseMatrix r = noise(256, 256, 256);
        DenseMatrix s = DenseMatrix::zeros(256, 256);
        for (std::size_t i = 0; i < 256; ++i)
            for (std::size_t j = 0; j < 256; ++j) s.set(i, j, r.get(i, j) + r.get(j, i));
        cases.push_back(s);
    }
    const WorkCharge free = [](std::uint64_t) -> PyStatus { return {}; };
    std::vector<SymmetricEigen> wants;  // the values come out the same with or without vectors
    // The reference depends only on the matrix, so it is computed once per case and shared by all
    // the paths; it is the slow part at these sizes.
    for (const DenseMatrix& m : cases) wants.push_back(plain_jacobi_eigen(m, true));
    // Every instruction set this machine has, down to the portable code.
    for (EigenPath path : {EigenPath::automatic, EigenPath::avx512, EigenPath::avx2, EigenPath::avx, EigenPath::portable}) {
        if (!eigen_path_available(path)) continue;
        for (std::size_t c = 0; c < cases.size(); ++c)
            for (bool vectors : {true, false}) {
                const DenseMatrix& m = cases[c];
                auto got = jacobi_eigen_symmetric(m, vectors, free, path);
                ASSERT_TRUE(got.has_value());
                const SymmetricEigen& want = wants[c];
                EXPECT_TRUE(same_bits(got->values, want.values)) << "case " << c << " path " << int(path);
                // Vectors must be present exactly when they were asked for. The check is an
                // assertion because the next comparison dereferences them.
                ASSERT_EQ(got->vectors.has_value(), vectors);
                if (vectors) {
                    EXPECT_TRUE(same_bits(got->vectors->data, want.vectors->data))
                        << "case " << c << " path " << int(path);
                }
            }
    }
}

// LU with partial pivoting and its solve, written plainly.
LuFactors plain_lu(const DenseMatrix& a) {
    LuFactors f;
    f.lu = a;
    DenseMatrix& w = f.lu;
    const std::size_t m = w.rows, n = w.cols;
    for (std::size_t j = 0; j < std::min(m, n); ++j) {
        std::size_t p = j;
        // The strict comparison below keeps the upper row when magnitudes are equal. A NaN further
        // down never wins, and a NaN already on the diagonal is never beaten, because both
        // comparisons are false.
        double best = std::fabs(w.get(j, j));
        for (std::size_t i = j + 1; i < m; ++i)
            if (std::fabs(w.get(i, j)) > best) p = i, best = std::fabs(w.get(i, j));
        f.pivots.push_back(p);
        w.swap_rows(j, p);
        const double pivot = w.get(j, j);
        // Only the first zero pivot is recorded, counted from one. The column is left as it is and
        // elimination goes on, so pivots still gets min(m, n) entries for a singular matrix.
        if (pivot == 0.0) {
            if (!f.zero_pivot) f.zero_pivot = j + 1;
            continue;
        }
        for (std::size_t i = j + 1; i < m; ++i) {
            const double factor = w.get(i, j) / pivot;
            w.set(i, j, factor);
            // A zero multiplier leaves the row untouched. This is more than a saving: with an
            // infinity in the pivot row, −inf·0 would be NaN and would spread through the row.
            if (factor != 0.0 || std::isnan(factor))
                for (std::size_t c = j + 1; c < n; ++c) w.set(i, c, (-w.get(j, c) * factor) + w.get(i, c));
        }
    }
    return f;
}

DenseMatrix plain_lu_solve(const LuFactors& f, const DenseMatrix& b) {
    DenseMatrix x = b;
    const DenseMatrix& lu = f.lu;
    // The swaps are replayed in the order in which they were made, since each one refers to rows
    // as the earlier ones left them. Pivots {1, 1} swap rows 0 and 1, then row 1 with itself.
    for (std::size_t k = 0; k < f.pivots.size(); ++k) x.swap_rows(k, f.pivots[k]);
    // Forward substitution with L: there is no division because its diagonal is an implied 1.
    // Terms are subtracted one at a time in rising q, and that order fixes the rounding being
    // compared.
    for (std::size_t i = 0; i < std::min(lu.rows, lu.cols); ++i)
        for (std::size_t j = 0; j < x.cols; ++j) {
            double s = x.get(i, j);
            for (std::size_t q = 0; q < i; ++q) s = s - (lu.get(i, q) * x.get(q, j));
            x.set(i, j, s);
        }
    // The decrement inside the condition lets an unsigned index count down to 0 and stop, and a
    // matrix with no rows does not enter the loop.
    for (std::size_t i = lu.rows; i-- > 0;)
        for (std::size_t j = 0; j < x.cols; ++j) {
            double s = x.get(i, j);
            for (std::size_t q = i + 1; q < lu.rows; ++q) s = s - (lu.get(i, q) * x.get(q, j));
            // A zero pivot is not treated specially: the division yields an infinity or a NaN, and
            // the bitwise test compares these as well.
            x.set(i, j, s / lu.get(i, i));
        }
    return x;
}

TEST(DenseKernels, LuAndItsSolveMatchThePlainOrderBitForBit) {
    for (std::size_t n : {1, 2, 3, 5, 8, 17, 40, 70}) {
        DenseMatrix a = noise(n, n, 100 + n);
        if (n > 2) a.set(2, 1, std::nan(""));  // NaN multipliers still eliminate
        // Small integers: exact cancellations, zero multipliers (skipped, so an infinity under
        // them never meets a zero) and signed zeros; a zero column gives a zero pivot.
        DenseMatrix z = noise(n, n, 200 + n);
        // Values in [−1, 1) become the integers −3 to 2, for example −1 → −2.5 → −3 and 0.9 → 2.25
        // → 2. Such small integers repeat often and include many zeros.
        for (double& v : z.data) v = std::floor(v * 2.5);
        if (n > 6) {
            for (std::size_t i = 0; i < n; ++i) z.set(i, 5, 0.0);
            z.set(n - 1, n - 1, std::numeric_limits<double>::infinity());
        }
        // The first step's multipliers are all zero: the infinity in the first row stays there.
        DenseMatrix lone = noise(n, n, 300 + n);
        for (std::size_t i = 1; i < n; ++i) lone.set(i, 0, 0.0);
        lone.set(0, 0, 1.0);
        // For n = 1 this is the same entry as the pivot set just before, so that case becomes a
        // lone infinity.
        lone.set(0, n - 1, std::numeric_limits<double>::infinity());
        for (const DenseMatrix& m : {noise(n, n, n), a, z, lone, noise(n + 3, n, n), noise(n, n + 2, n), noise(n, 2 * n + 1, n)}) {
            const LuFactors got = lu_decompose(m), want = plain_lu(m);
            EXPECT_TRUE(same_bits(got.lu.data, want.lu.data)) << n;
            EXPECT_EQ(got.pivots, want.pivots);
            EXPECT_EQ(got.zero_pivot, want.zero_pivot);
            // Tall and wide matrices are compared as factorizations only; the solve needs a square
            // one.
            if (m.rows != m.cols) continue;
            for (std::size_t r : {1, 2, 3, 7}) {
                const DenseMatrix b = noise(n, r, 7 * r + n);
                EXPECT_TRUE(same_bits(lu_solve(got, b).data, plain_lu_solve(want, b).data)) << n << " " << r;
            }
            EXPECT_TRUE(same_bits(lu_solve(got, DenseMatrix::identity(n)).data,
                                  plain_lu_solve(want, DenseMatrix::identity(n)).data));
        }
    }
}

// The one-sided Jacobi sweeps written plainly (m ≥ n), with the singular values and, for full
// rank, the columns of u and vt that follow from them; `sweeps` counts the sweeps that rotate.
SvdFactors plain_jacobi_svd(const DenseMatrix& a, std::uint64_t& sweeps) {
    // Rotates pairs of columns of W, starting from A, until all are orthogonal, and applies the
    // same rotations to V, so that W = A·V up to rounding throughout. The column lengths of the
    // final W are then the singular values, and the columns divided by their lengths form U.
    const std::size_t m = a.rows, n = a.cols;
    DenseMatrix w = a, v = DenseMatrix::identity(n);
    // The scale enters twice because the quantity tested is built from products of two columns,
    // which grow with the square of the entries. The brackets fix the order of the multiplications
    // and so the bits of the tolerance.
    const double scale = kernel_scale(a), tol = (1e-15 * scale) * scale;
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        for (std::size_t p = 0; p < n; ++p)
            for (std::size_t q = p + 1; q < n; ++q) {
                double g = 0.0;
                for (std::size_t i = 0; i < m; ++i) g = g + (w.get(i, p) * w.get(i, q));
                off = off + g * g;
            }
        if (tol >= std::sqrt(off)) break;
        // Counted only after the convergence test fails, so the final pass that merely finds the
        // columns orthogonal is not a sweep. The caller multiplies this count to predict the
        // kernel's charge.
        ++sweeps;
        for (std::size_t p = 0; p + 1 < n; ++p)
            for (std::size_t q = p + 1; q < n; ++q) {
                // The squared lengths and the inner product are summed afresh for each pair,
                // because earlier rotations in the same sweep have already changed these columns.
                double alpha = 0.0, gamma = 0.0, beta = 0.0;
                for (std::size_t i = 0; i < m; ++i) {
                    alpha = alpha + w.get(i, p) * w.get(i, p);
                    gamma = gamma + w.get(i, p) * w.get(i, q);
                    beta = beta + w.get(i, q) * w.get(i, q);
                }
                // Columns this close to orthogonal are left alone, which also keeps the division
                // below away from zero. A NaN inner product fails the comparison and so does
                // rotate.
                if (std::fabs(gamma) <= 1e-300) continue;
                const double zeta = (beta - alpha) / (gamma + gamma);
                const double sgn = (zeta < 0 || std::isnan(zeta)) ? -1.0 : 1.0;
                const double t = sgn / (std::sqrt(zeta * zeta + 1.0) + std::fabs(zeta));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                // W has m rows and V has n, so each loop runs over its own matrix's rows. Leaving
                // V out would break W = A·V and with it the right singular vectors.
                for (DenseMatrix* x : {&w, &v})
                    for (std::size_t i = 0; i < x->rows; ++i) {
                        const double xp = x->get(i, p), xq = x->get(i, q);
                        x->set(i, p, c * xp - s * xq);
                        x->set(i, q, xq * c + xp * s);
                    }
            }
    }
    std::vector<double> norms(n);
    for (std::size_t p = 0; p < n; ++p) {
        double s = -0.0;
        for (std::size_t i = 0; i < m; ++i) s = s + w.get(i, p) * w.get(i, p);
        norms[p] = std::sqrt(s);
    }
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return norms[x] > norms[y]; });
    SvdFactors out;
    DenseMatrix u = DenseMatrix::zeros(m, n), vo = DenseMatrix::zeros(n, n);
    for (std::size_t j = 0; j < n; ++j) {
        const double sv = norms[order[j]];
        out.singular_values.push_back(sv);
        for (std::size_t r = 0; r < n; ++r) vo.set(r, j, v.get(r, order[j]));
        // Dividing by the singular value needs full rank. For a zero column this would be 0 / 0,
        // so the tests compare u only where no such column arises.
        for (std::size_t r = 0; r < m; ++r) u.set(r, j, w.get(r, order[j]) / sv);
        std::size_t peak = 0;
        double mag = 0.0;
        for (std::size_t r = 0; r < n; ++r)
            if (std::fabs(vo.get(r, j)) > mag) mag = std::fabs(vo.get(r, j)), peak = r;
        // The peak is looked for in V's column, but U's column is negated along with it. Flipping
        // both leaves U·S·Vᵀ unchanged; flipping one would negate that term.
        if (vo.get(peak, j) < 0) {
            for (std::size_t r = 0; r < n; ++r) vo.set(r, j, -vo.get(r, j));
            for (std::size_t r = 0; r < m; ++r) u.set(r, j, -u.get(r, j));
        }
    }
    out.u = u;
    out.vt = vo.transpose();
    return out;
}

TEST(EigenKernels, JacobiSvdMatchesThePlainOrderBitForBit) {
    const WorkCharge free = [](std::uint64_t) -> PyStatus { return {}; };
    for (auto [m, n] : {std::pair{1, 1}, {2, 2}, {3, 2}, {5, 5}, {9, 4}, {13, 13}, {40, 33}, {64, 64}}) {
        DenseMatrix a = noise(m, n, 31 * m + n);
        DenseMatrix sparse = a;
        // The index runs through the flat row-major data. When the width is a multiple of three,
        // as for 40 × 33, whole columns vanish and 11 of the 33 remain; otherwise the surviving
        // entries are staggered from row to row.
        for (std::size_t i = 0; i < sparse.data.size(); ++i)
            if (i % 3 != 0) sparse.data[i] = 0.0;  // exactly orthogonal columns skip their pairs
        // Only the last two columns not orthogonal: the convergence test finds its one large
        // term at its end.
        DenseMatrix late = DenseMatrix::zeros(m + 2, n);
        // The last two columns form the tail; a single column is all tail, and the guard keeps the
        // unsigned value from wrapping.
        const std::size_t tail = n >= 2 ? n - 2 : 0;
        // The leading columns have one entry each, in rows above tail, while the tail columns
        // start at row tail. They share no nonzero row, so their inner products are exactly 0. For
        // 5 × 5, columns 0 to 2 use rows 0 to 2, and columns 3 and 4 use rows 3 to 6.
        for (std::size_t j = 0; j < tail; ++j) late.set(j, j, 1.0 + double(j));
        for (std::size_t j = tail; j < std::size_t(n); ++j)
            for (std::size_t i = tail; i < std::size_t(m + 2); ++i) late.set(i, j, a.get(i % m, j) + 0.5);
        for (const DenseMatrix& x : {a, sparse, late}) {
            std::uint64_t sweeps = 0, charged = 0;
            const SvdFactors want = plain_jacobi_svd(x, sweeps);
            auto values = jacobi_svd(x, false, false, counting(charged));
            ASSERT_TRUE(values.has_value());
            EXPECT_TRUE(same_bits(values->singular_values, want.singular_values)) << m << "x" << n;
            // Each sweep is charged rows·cols·cols, and the convergence test stops at the same sweep.
            EXPECT_EQ(charged, sweeps * x.rows * x.cols * x.cols) << m << "x" << n;
            // V takes every rotation, those of lanes left out mid-band (skipped pairs) included.
            auto got = jacobi_svd(x, false, true, free);
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(same_bits(got->singular_values, want.singular_values)) << m << "x" << n;
            EXPECT_TRUE(same_bits(got->vt->data, want.vt->data)) << m << "x" << n;
            // The data itself is compared, not the position in the list, so the 1 × 1 sparse
            // matrix, which is identical to a, has its u checked as well.
            if (x.data != a.data) continue;  // full rank only below: u's columns come straight from W
            EXPECT_TRUE(same_bits(got->u->data, want.u->data)) << m << "x" << n;
        }
    }
}

// Every instruction-set path of the sweeps this host runs gives the portable path's bits, NaN
// payloads included, and charges the same: shapes below, at and past a band of eight lanes,
// wide ones (run transposed), rank-deficient ones (u from the basis completion), and NaN, infinite,
// subnormal and huge entries.
TEST(EigenKernels, JacobiSvdPathsMatchThePortableBits) {
    std::vector<DenseMatrix> cases;
    for (auto [m, n] : {std::pair{1, 1}, {2, 1}, {2, 2}, {3, 2}, {4, 4}, {5, 3}, {8, 8}, {9, 9}, {11, 6}, {16, 16},
                        {17, 17}, {20, 9}, {33, 33}, {40, 17}, {65, 63}, {3, 7}, {9, 30}}) {
        const DenseMatrix a = noise(m, n, 7 * m + n);
        cases.push_back(a);
        DenseMatrix rank = a;  // the last column twice the first
        // With a single column this doubles that column, so the matrix keeps rank 1; from two
        // columns on it makes the first and last parallel.
        for (std::size_t i = 0; i < rank.rows; ++i) rank.set(i, n - 1, 2.0 * rank.get(i, 0));
        cases.push_back(rank);
        DenseMatrix special = a;
        special.set(m / 2, n / 2, std::numeric_limits<double>::quiet_NaN());
        cases.push_back(special);
        special = a;
        special.set(0, n - 1, -std::numeric_limits<double>::infinity());
        cases.push_back(special);
        special = a;
        // Products of the subnormal entries vanish, while two entries near 1e150 multiply to about
        // 1e300, whose square is beyond the range of a double. A sum of squared inner products can
        // thus overflow to infinity, and the paths have to agree on that too.
        for (std::size_t i = 0; i < special.data.size(); ++i) special.data[i] *= i % 5 == 0 ? 1e-310 : 1e150;
        cases.push_back(special);
    }
    // Stricter than same_bits: a NaN must match in sign and payload as well. This can be asked
    // here because both results come from the same kernel on the same host, not from a separately
    // written reference.
    auto same = [](const std::vector<double>& x, const std::vector<double>& y) {
        return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
    };
    for (SvdPath path : {SvdPath::avx2, SvdPath::avx512}) {
        if (!svd_path_available(path)) continue;
        for (const DenseMatrix& a : cases)
            for (auto [full, uv] : {std::pair{false, false}, {false, true}, {true, true}}) {
                std::uint64_t want_units = 0, got_units = 0;
                auto want = jacobi_svd(a, full, uv, counting(want_units), SvdPath::portable);
                auto got = jacobi_svd(a, full, uv, counting(got_units), path);
                ASSERT_TRUE(want.has_value() && got.has_value());
                const std::string at = std::to_string(a.rows) + "x" + std::to_string(a.cols);
                EXPECT_EQ(got_units, want_units) << at;
                EXPECT_TRUE(same(got->singular_values, want->singular_values)) << at;
                ASSERT_EQ(got->u.has_value(), uv);
                if (!uv) continue;
                EXPECT_TRUE(same(got->u->data, want->u->data)) << at;
                EXPECT_TRUE(same(got->vt->data, want->vt->data)) << at;
            }
    }
}

TEST(EigenKernels, RefusedChargeStopsTheKernel) {
    // The Jacobi kernels are given matrices that need a sweep, since a diagonal one would finish
    // without asking for anything. general_eigen is refused even on a 1 × 1 matrix, so it must
    // charge before it returns a result.
    const WorkCharge refuse = [](std::uint64_t) -> PyStatus { return fail(PyError::resource("cpu budget")); };
    EXPECT_FALSE(jacobi_eigen_symmetric(mat(2, 2, {2, 1, 1, 2}), false, refuse));
    EXPECT_FALSE(jacobi_svd(mat(2, 2, {1, 2, 3, 4}), true, true, refuse));
    EXPECT_FALSE(general_eigen(mat(1, 1, {1}), false, refuse));
}

TEST(EigenKernels, SvdDiagonalExact) {
    std::uint64_t charged = 0;
    auto r = jacobi_svd(mat(2, 2, {1, 0, 0, 2}), true, true, counting(charged));
    ASSERT_TRUE(r);
    EXPECT_EQ(charged, 0u);
    // The columns are orthogonal from the start, so only the descending sort acts. It swaps the
    // two columns, which is why u and vt both come out as the exchange matrix.
    EXPECT_EQ(r->singular_values, (std::vector<double>{2, 1}));
    EXPECT_EQ(r->u->data, (std::vector<double>{0, 1, 1, 0}));
    EXPECT_EQ(r->vt->data, (std::vector<double>{0, 1, 1, 0}));
}

void expect_svd_reconstructs(const DenseMatrix& a, const SvdFactors& f, bool full) {
    const std::size_t m = a.rows, n = a.cols, k = std::min(m, n);
    ASSERT_EQ(f.singular_values.size(), k);
    EXPECT_EQ(f.u->rows, m);
    EXPECT_EQ(f.u->cols, full ? m : k);
    EXPECT_EQ(f.vt->rows, full ? n : k);
    EXPECT_EQ(f.vt->cols, n);
    EXPECT_LT(orthonormality_error(*f.u), 1e-13);
    EXPECT_LT(orthonormality_error(f.vt->transpose()), 1e-13);
    // S takes its shape from the factors: k × k in reduced form, m × n in full form, where the
    // rows or columns past k stay zero. The one product check then serves both forms.
    DenseMatrix s = DenseMatrix::zeros(f.u->cols, f.vt->rows);
    for (std::size_t i = 0; i < k; ++i) s.set(i, i, f.singular_values[i]);
    EXPECT_LT(max_abs_diff(matrix_multiply(matrix_multiply(*f.u, s), *f.vt), a), 1e-13);
    for (std::size_t i = 1; i < k; ++i) EXPECT_GE(f.singular_values[i - 1], f.singular_values[i]);
}

TEST(EigenKernels, SvdShapesAndIdentities) {
    const DenseMatrix cases[] = {
        mat(3, 2, {1, 2, 2, 4, 3, 6}),  // rank 1: u's second column comes from the completion
        mat(2, 3, {1, -2, 3, 0.5, 4, -1}),
        mat(4, 3, {1, -2, 3, 4, 5, -6, 7, 8, 10, -1, 0.5, 2}),
        mat(3, 3, {0, 0, 0, 0, 0, 0, 0, 0, 0}),
    };
    for (const DenseMatrix& a : cases)
        for (bool full : {false, true}) {
            std::uint64_t charged = 0;
            auto r = jacobi_svd(a, full, true, counting(charged));
            ASSERT_TRUE(r);
            expect_svd_reconstructs(a, *r, full);
        }
    auto rank1 = jacobi_svd(mat(3, 2, {1, 2, 2, 4, 3, 6}), false, true, [](std::uint64_t) -> PyStatus { return {}; });
    // The squared entries add up to 1 + 4 + 4 + 16 + 9 + 36 = 70, so the only nonzero singular
    // value is √70. The bound is the larger dimension, 3, times that value times 2⁻⁵², the
    // customary rank tolerance, so a rank count with it gives 1.
    EXPECT_LE(rank1->singular_values[1], 3 * (std::sqrt(70.0) * 0x1p-52));
    // A wide matrix runs on its transpose: the sign rule fixes u's columns.
    auto wide = jacobi_svd(mat(2, 3, {1, -2, 3, 0.5, 4, -1}), false, true, [](std::uint64_t) -> PyStatus { return {}; });
    for (std::size_t j = 0; j < 2; ++j) {
        // Picks the entry of larger magnitude, the first on a tie, and requires it to be positive.
        // In a wide matrix u plays the part that V plays in a tall one.
        const double a0 = wide->u->get(0, j), a1 = wide->u->get(1, j);
        EXPECT_GT(std::fabs(a0) >= std::fabs(a1) ? a0 : a1, 0.0);
    }
}

TEST(EigenKernels, SvdOfEmptyMatrices) {
    const WorkCharge free = [](std::uint64_t) -> PyStatus { return {}; };
    auto tall = jacobi_svd(DenseMatrix::zeros(3, 0), true, true, free);
    ASSERT_TRUE(tall);
    EXPECT_TRUE(tall->singular_values.empty());
    // With no columns there is nothing to decompose, yet the full form still owes a 3 × 3
    // orthogonal u, and the identity is the one expected. The wide case mirrors this with vt.
    EXPECT_EQ(tall->u->data, DenseMatrix::identity(3).data);
    EXPECT_EQ(tall->vt->rows, 0u);
    auto wide = jacobi_svd(DenseMatrix::zeros(0, 2), true, true, free);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->u->rows, 0u);
    EXPECT_EQ(wide->vt->data, DenseMatrix::identity(2).data);
}

std::vector<Complex> eig_values(const DenseMatrix& a) {
    auto r = general_eigen(a, false, [](std::uint64_t) -> PyStatus { return {}; });
    // The result has two layers, and a refused charge shows in the outer one, so both are tested
    // before the values are read. A fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(r && *r);
    return (*r)->values;
}

// Pins the order in which the kernel returns eigenvalues, which is neither sorted nor the order of
// the diagonal: diag(1, 2, 3) gives 2, 1, 3. The comparisons are exact, so a change in the
// iteration that only reorders the values fails here.
TEST(EigenKernels, GeneralEigenOrder) {
    EXPECT_EQ(eig_values(mat(2, 2, {0, -1, 1, 0})), (std::vector<Complex>{{0, 1}, {0, -1}}));
    EXPECT_EQ(eig_values(mat(2, 2, {2, 0, 0, 1})), (std::vector<Complex>{{2, 0}, {1, 0}}));
    EXPECT_EQ(eig_values(mat(2, 2, {1, 0, 0, 2})), (std::vector<Complex>{{2, 0}, {1, 0}}));
    EXPECT_EQ(eig_values(mat(3, 3, {1, 0, 0, 0, 2, 0, 0, 0, 3})), (std::vector<Complex>{{2, 0}, {1, 0}, {3, 0}}));
    EXPECT_EQ(eig_values(mat(1, 1, {-4})), (std::vector<Complex>{{-4, 0}}));
}

TEST(EigenKernels, GeneralEigenPairsSatisfyTheEquation) {
    // Two of these are nonsymmetric with complex pairs, and one is symmetric. The cyclic shift
    // satisfies A⁵ = I, so its eigenvalues are the fifth roots of unity, all of modulus 1; a plain
    // unshifted QR iteration cannot separate values of equal modulus.
    const DenseMatrix cases[] = {
        mat(3, 3, {1, 2, 0, -2, 1, 3, 0.5, 0, 2}),
        mat(4, 4, {4, 1, -2, 2, 1, 2, 0, 1, -2, 0, 3, -2, 2, 1, -2, -1}),
        mat(5, 5, {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0}),  // a cyclic shift
    };
    for (const DenseMatrix& a : cases) {
        std::uint64_t charged = 0;
        auto r = general_eigen(a, true, counting(charged));
        ASSERT_TRUE(r && *r);
        const std::size_t n = a.rows;
        const auto& vals = (*r)->values;
        const auto& vecs = *(*r)->vectors;
        for (std::size_t i = 0; i < n; ++i) {
            double norm2 = 0, resid = 0;
            for (std::size_t row = 0; row < n; ++row) {
                double re = 0, im = 0;
                for (std::size_t c = 0; c < n; ++c) {
                    // The first index of vecs is the component and the second the eigenpair, so
                    // vecs[c][i] walks down eigenvector i. A is real, so the real and imaginary
                    // parts of A·v can be summed separately.
                    re += a.get(row, c) * vecs[c][i].re;
                    im += a.get(row, c) * vecs[c][i].im;
                }
                const Complex x = vecs[row][i];
                // Subtracts the complex product λ·x, leaving the residual of A·v = λ·v for this
                // row. The largest magnitude over the rows is what is bounded below.
                re -= vals[i].re * x.re - vals[i].im * x.im;
                im -= vals[i].re * x.im + vals[i].im * x.re;
                resid = std::max(resid, std::hypot(re, im));
                norm2 += x.re * x.re + x.im * x.im;
            }
            EXPECT_LT(resid, 1e-8);
            EXPECT_NEAR(norm2, 1.0, 1e-12);
        }
        // Conjugate pairs from a 2 × 2 block come with the positive imaginary part first.
        for (std::size_t i = 0; i + 1 < n; ++i) {
            if (vals[i].im != 0 && vals[i].re == vals[i + 1].re && vals[i].im == -vals[i + 1].im) {
                EXPECT_GT(vals[i].im, 0.0);
            }
        }
        // A lower bound rather than an exact charge, since the number of iterations depends on the
        // matrix. For n = 3 it is 4·27 + 12·81 = 1080 units.
        EXPECT_GE(charged, 4u * n * n * n + 12u * n * n * n * n);
    }
}

TEST(EigenKernels, EmptyMatricesNeverDivide) {
    const WorkCharge free = [](std::uint64_t) -> PyStatus { return {}; };
    const DenseMatrix empty = DenseMatrix::zeros(0, 0);
    // det of 0 × 0 is 1.0 and its inverse is 0 × 0, as in numpy.
    const LuFactors f = lu_decompose(empty);
    const auto [sign, log_abs] = slogdet_from_lu(f);
    // There are no pivots, so the sign stays 1 and the sum of logarithms stays 0, and 1·exp(0) is
    // exactly 1.
    EXPECT_EQ(sign * std::exp(log_abs), 1.0);
    const DenseMatrix inv = lu_solve(f, DenseMatrix::identity(0));
    EXPECT_EQ(inv.rows, 0u);
    EXPECT_EQ(inv.cols, 0u);
    auto sym = jacobi_eigen_symmetric(empty, true, free);
    ASSERT_TRUE(sym);
    EXPECT_TRUE(sym->values.empty());
    auto gen = general_eigen(empty, true, free);
    ASSERT_TRUE(gen && *gen);
    EXPECT_TRUE((*gen)->values.empty());
    const HouseholderQr wide = householder_qr(DenseMatrix::zeros(0, 3));
    EXPECT_TRUE(wide.tau.empty());
    EXPECT_EQ(householder_q_for_mode(wide, true).rows, 0u);
    EXPECT_TRUE(triangular_solve(empty, DenseMatrix::zeros(0, 2), true, false, false));
}

TEST(EigenKernels, Helpers) {
    EXPECT_EQ(complex_divide({1, 1}, {0, 1}), (Complex{1, -1}));
    EXPECT_EQ(complex_divide({4, 2}, {2, 0}), (Complex{2, 1}));
    // Only the 1e-17 at row 1, column 0 is below the diagonal. Added to 1 it is lost to rounding,
    // since the spacing of doubles just above 1 is 2⁻⁵², about 2.2e-16; the 1e-3 in the second
    // matrix is not.
    const DenseMatrix h = mat(2, 2, {1, 1e-20, 1e-17, 1});
    EXPECT_TRUE(subdiagonal_negligible(h, 0, 1.0));
    EXPECT_FALSE(subdiagonal_negligible(mat(2, 2, {1, 0, 1e-3, 1}), 0, 1.0));
}

}  // namespace
}  // namespace tw::numpy

namespace tw::numpy {
namespace {

// Fills a matrix from entries listed row by row. The size of v is not checked here, so the caller
// must pass exactly rows·cols values.
ComplexDense cmat(std::size_t rows, std::size_t cols, std::vector<Complex> v) {
    ComplexDense m;
    m.rows = rows;
    m.cols = cols;
    m.data = std::move(v);
    return m;
}

const WorkCharge kFree = [](std::uint64_t) -> PyStatus { return {}; };

// max |(A·B)[i][j] − C[i][j]| for complex matrices.
double complex_product_error(const ComplexDense& a, const ComplexDense& b, const ComplexDense& c) {
    double worst = 0;
    for (std::size_t i = 0; i < a.rows; ++i)
        for (std::size_t j = 0; j < b.cols; ++j) {
            double re = 0, im = 0;
            for (std::size_t k = 0; k < a.cols; ++k) {
                const Complex x = a.get(i, k), y = b.get(k, j);
                re += x.re * y.re - x.im * y.im;
                im += x.re * y.im + x.im * y.re;
            }
            worst = std::max(worst, std::hypot(re - c.get(i, j).re, im - c.get(i, j).im));
        }
    return worst;
}

TEST(ComplexKernels, HermitianEigenpairs) {
    // The matrix is {2, i; −i, 2}. Its trace is 4 and its determinant 4 − i·(−i) = 3, so the
    // eigenvalues are 1 and 3, expected in ascending order.
    const ComplexDense h = cmat(2, 2, {{2, 0}, {0, 1}, {0, -1}, {2, 0}});
    auto r = complex_eigh(h, false, true, kFree);
    ASSERT_TRUE(r && *r);
    EXPECT_NEAR((*r)->values[0], 1.0, 1e-14);
    EXPECT_NEAR((*r)->values[1], 3.0, 1e-14);
    const ComplexDense& v = *(*r)->vectors;
    for (std::size_t j = 0; j < 2; ++j) {
        ComplexDense col = cmat(2, 1, {v.get(0, j), v.get(1, j)});
        // Eigenvalues of a Hermitian matrix are real, so scaling the column multiplies both parts
        // by the same number. The check is then h·v against λ·v.
        ComplexDense scaled = cmat(2, 1, {{col.data[0].re * (*r)->values[j], col.data[0].im * (*r)->values[j]},
                                          {col.data[1].re * (*r)->values[j], col.data[1].im * (*r)->values[j]}});
        EXPECT_LT(complex_product_error(h, col, scaled), 1e-13);
    }
}

TEST(ComplexKernels, DefectiveEigenvalueRepeatsItsVector) {
    // A Jordan block: one independent eigenvector for the double eigenvalue 1.
    auto r = complex_eig(cmat(2, 2, {{1, 0}, {1, 0}, {0, 0}, {1, 0}}), kFree);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->values.size(), 2u);
    // Compared exactly, not within a tolerance: both eigenvalues must carry the very same vector,
    // not two nearly parallel ones.
    EXPECT_EQ((*r)->vectors.get(0, 0), (*r)->vectors.get(0, 1));
    EXPECT_EQ((*r)->vectors.get(1, 0), (*r)->vectors.get(1, 1));
}

TEST(ComplexKernels, SvdCompletesARankDeficientBasis) {
    // Rank 1: the second column is i times the first.
    const ComplexDense a = cmat(3, 2, {{1, 0}, {0, 1}, {2, 0}, {0, 2}, {0, 1}, {-1, 0}});
    for (bool full : {false, true}) {
        auto r = complex_svd(a, full, true, kFree);
        ASSERT_TRUE(r && *r);
        const ComplexSvd& f = **r;
        // The first column (1, 2, i) has squared length 1 + 4 + 1 = 6 and the second has the same,
        // so the single nonzero singular value is √12.
        EXPECT_NEAR(f.singular_values[0], std::sqrt(12.0), 1e-13);
        EXPECT_LT(f.singular_values[1], 1e-13);
        EXPECT_EQ(f.u->cols, full ? 3u : 2u);
        // Uᴴ U = I.
        for (std::size_t i = 0; i < f.u->cols; ++i)
            for (std::size_t j = 0; j < f.u->cols; ++j) {
                // The first factor is conjugated, which gives the plus sign in the real part and
                // the minus sign in the imaginary part. Without the conjugation a unit complex
                // column would not give 1.
                double re = 0, im = 0;
                for (std::size_t k = 0; k < 3; ++k) {
                    const Complex x = f.u->get(k, i), y = f.u->get(k, j);
                    re += x.re * y.re + x.im * y.im;
                    im += x.re * y.im - x.im * y.re;
                }
                EXPECT_NEAR(re, i == j ? 1.0 : 0.0, 1e-13);
                EXPECT_NEAR(im, 0.0, 1e-13);
            }
    }
    auto empty = complex_svd(cmat(2, 0, {}), true, true, kFree);
    ASSERT_TRUE(empty && *empty);
    EXPECT_EQ((*empty)->u->cols, 2u);
    EXPECT_TRUE((*empty)->singular_values.empty());
}

TEST(ComplexKernels, MagnitudesMatchHypotBitForBit) {
    // The hypot of an infinity and anything else is infinity, even when the other operand is NaN,
    // so the pairs with both show whether infinities are looked at before NaN.
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    // The square of 2⁵¹¹ is 2¹⁰²², still finite, while doubling the operand gives 2¹⁰²⁴, which
    // overflows. The pairs below lie on both sides of each constant.
    const double tiny = 0x1p-459, large = 0x1p+511;
    // Each side of the library's own branches: widely varying operands, the huge and tiny
    // scalings, subnormals, zeros, non-finite values, and operands close to each other.
    std::vector<std::pair<double, double>> pairs = {
        {0.0, 0.0}, {-0.0, 0.0}, {3.0, 4.0}, {-3.0, 4.0}, {1.0, 0x1p-54}, {1.0, 0x1p-53}, {1.0, 0x1.0000000000001p-54},
        {large, 1.0}, {large, large}, {2 * large, 1.0}, {2 * large, large}, {1e308, 1e308}, {tiny, tiny},
        {tiny / 2, tiny / 2}, {1.0, tiny / 2}, {1e-300, tiny / 2}, {5e-324, 5e-324}, {5e-324, 0.0}, {1e-310, 3e-310},
        {inf, nan}, {nan, inf}, {nan, 1.0}, {1.0, nan}, {-inf, 2.0}, {1.0, 1.0}, {1.0, 0.5}, {1.0, 0.4999999999999999},
        {0.1, 0.2}, {1e-200, 1e-201}, {1e200, 1e199}};
    std::uint64_t x = 7;
    for (int i = 0; i < 4000; ++i) {
        auto next = [&] {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            return double(x >> 11) / double(1ULL << 53) * 2.0 - 1.0;
        };
        const double a = next(), b = next();
        pairs.push_back({a, b * std::ldexp(1.0, int(x % 64) - 32)});
        // Each part gets its own power of two between 2⁻¹⁰⁰⁰ and 2⁹⁹⁹, so squaring them directly
        // would often overflow or vanish. The pair before it keeps the two exponents within about
        // 32 of each other instead.
        pairs.push_back({std::ldexp(a, int(x % 2000) - 1000), std::ldexp(b, int((x >> 20) % 2000) - 1000)});
    }
    std::vector<double> re, im;
    for (auto [a, b] : pairs) {
        re.push_back(a);
        im.push_back(b);
    }
    // Every length up to a few vectors, so that partial tails are covered too.
    for (std::size_t n : {std::size_t(1), std::size_t(7), std::size_t(9), re.size()}) {
        std::vector<double> out(n), want(n);
        complex_magnitudes(re.data(), im.data(), n, out.data());
        for (std::size_t i = 0; i < n; ++i) want[i] = std::hypot(re[i], im[i]);
        EXPECT_TRUE(same_bits(out, want)) << n;
    }
}

// The complex one-sided Jacobi in its plain form: column copies, scaled norms through hypot, every
// pair in order; u and vh for a matrix of full rank.
ComplexSvd plain_complex_svd(const ComplexDense& a, std::uint64_t& charged) {
    const std::size_t rows = a.rows, cols = a.cols;
    // Dividing by the largest magnitude first keeps the squares in range: entries near 1e-300
    // would square to 0 and entries near 1e250 to infinity. A zero column divides by 1 instead and
    // returns 0.
    auto norm = [](const std::vector<Complex>& x) {
        double scale = 0.0;
        for (const Complex& z : x) scale = std::max(scale, std::hypot(z.re, z.im));
        const double safe = scale == 0 ? 1.0 : scale;
        double squares = 0.0;
        for (const Complex& z : x) {
            const double r = std::hypot(z.re, z.im) / safe;
            squares = squares + r * r;
        }
        return scale * std::sqrt(squares);
    };
    auto column = [](const ComplexDense& m, std::size_t j) {
        std::vector<Complex> v(m.rows);
        for (std::size_t r = 0; r < m.rows; ++r) v[r] = m.get(r, j);
        return v;
    };
    ComplexDense w = a, v = cmat(cols, cols, std::vector<Complex>(cols * cols));
    for (std::size_t i = 0; i < cols; ++i) v.set(i, i, {1.0, 0.0});
    // Columns no longer than this, the norm of the whole matrix times its larger dimension times
    // 2⁻⁵², count as zero. It is computed once from the input, so the limit does not move as the
    // columns rotate.
    const double floor = norm(a.data) * double(std::max(rows, cols)) * 2.220446049250313e-16;
    for (std::size_t sweep = 0; sweep < 20 * cols; ++sweep) {
        // Charged at the start of each sweep, so the closing sweep that changes nothing is paid
        // for too, unlike in the real kernel. A 1 × 1 matrix costs 1·1·4·(1 + 1) = 8.
        charged += cols * cols * 4 * (rows + cols);
        bool changed = false;
        for (std::size_t p = 0; p < cols; ++p)
            for (std::size_t q = p + 1; q < cols; ++q) {
                const std::vector<Complex> x = column(w, p), y = column(w, q);
                const double lx = norm(x), ly = norm(y);
                if (lx <= floor || ly <= floor) continue;
                Complex cosine{0.0, 0.0};
                for (std::size_t i = 0; i < rows; ++i) {
                    // Forms the inner product of conj(x) and y with both columns scaled to unit
                    // length, hence the negated imaginary part. Apart from rounding its magnitude
                    // is at most 1, so the threshold below means the same for any scale.
                    const double ar = x[i].re / lx, ai = -(x[i].im / lx), br = y[i].re / ly, bi = y[i].im / ly;
                    cosine = {cosine.re + (ar * br - ai * bi), cosine.im + (ar * bi + ai * br)};
                }
                const double mag = std::hypot(cosine.re, cosine.im);
                if (mag <= 1e-14) continue;
                // Both lengths are divided by the larger one, so neither exceeds 1 and their
                // products cannot overflow. The overlap can still underflow to zero when the
                // lengths are far apart, and such a pair is skipped.
                const double sc = std::max(lx, ly), px = lx / sc, py = ly / sc;
                const double overlap = mag * px * py;
                if (overlap == 0) continue;
                // The factored form of py² − px² loses less to cancellation when the lengths are
                // close. For equal lengths the difference is 0, so t = overlap / overlap = 1, a
                // rotation of 45 degrees.
                const double difference = (py - px) * (py + px), half = difference / 2;
                const double t = ((difference >= 0 ? 1.0 : -1.0) * overlap) /
                                 (std::fabs(half) + std::sqrt(half * half + overlap * overlap));
                // A t that has underflowed would rotate nothing. Skipping it before changed is set
                // lets the sweeps come to an end.
                if (t == 0) continue;
                changed = true;
                const double c = 1 / std::sqrt(1 + t * t), s = t * c;
                // The conjugate phase turns column q so that its inner product with column p
                // becomes real and positive, after which an ordinary real rotation makes the two
                // orthogonal.
                const Complex phase{cosine.re / mag, -cosine.im / mag};
                const Complex sp{s * phase.re, s * phase.im}, cp{c * phase.re, c * phase.im};
                for (ComplexDense* m : {&w, &v}) {
                    // Both columns are copied before writing because each new one is a mix of the
                    // two old ones.
                    const std::vector<Complex> mx = column(*m, p), my = column(*m, q);
                    for (std::size_t r = 0; r < m->rows; ++r) {
                        const Complex e = mx[r], f = my[r];
                        m->set(r, p, {c * e.re - (sp.re * f.re - sp.im * f.im), c * e.im - (sp.re * f.im + sp.im * f.re)});
                        m->set(r, q, {s * e.re + (cp.re * f.re - cp.im * f.im), s * e.im + (cp.re * f.im + cp.im * f.re)});
                    }
                }
            }
        if (!changed) break;
    }
    std::vector<double> lengths(cols);
    for (std::size_t j = 0; j < cols; ++j) lengths[j] = norm(column(w, j));
    std::vector<std::size_t> order(cols);
    for (std::size_t j = 0; j < cols; ++j) order[j] = j;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) { return lengths[p] > lengths[q]; });
    // A wide matrix is not transposed here: 5 × 9 rotates nine columns, and the sort puts the five
    // of nonzero length first. The rest are dropped from both factors.
    const std::size_t k = std::min(rows, cols);
    ComplexSvd out;
    out.u = cmat(rows, k, std::vector<Complex>(rows * k));
    out.vh = cmat(k, cols, std::vector<Complex>(k * cols));
    for (std::size_t j = 0; j < k; ++j) {
        const double value = lengths[order[j]];
        out.singular_values.push_back(value);
        for (std::size_t r = 0; r < rows; ++r)
            out.u->set(r, j, {w.get(r, order[j]).re / value, w.get(r, order[j]).im / value});
        // Row j of vh is the conjugate of V's column, hence the negated imaginary part.
        for (std::size_t c = 0; c < cols; ++c) out.vh->set(j, c, {v.get(c, order[j]).re, -v.get(c, order[j]).im});
    }
    return out;
}

TEST(ComplexKernels, SvdMatchesThePlainOrderBitForBit) {
    // Lays the parts out as plain doubles so that same_bits can compare them, which also tells 0.0
    // from −0.0 in either part.
    auto parts = [](const ComplexDense& m) {
        std::vector<double> v;
        for (const Complex& z : m.data) {
            v.push_back(z.re);
            v.push_back(z.im);
        }
        return v;
    };
    // Shapes with partial vectors, real-valued entries (zero imaginary parts) and scales far from
    // one; all of full rank.
    struct Case {
        std::size_t rows, cols;
        double im_scale, scale;
    };
    for (const Case& c : {Case{1, 1, 1, 1}, Case{3, 2, 1, 1}, Case{5, 9, 1, 1}, Case{9, 5, 1, 1}, Case{17, 17, 1, 1},
                          Case{24, 11, 0, 1}, Case{12, 12, 1e-8, 1e-300}, Case{10, 13, 1, 1e250}, Case{33, 20, 1, 1}}) {
        // The two matrices use different seeds, so the real and imaginary parts are unrelated.
        // Equal seeds would make each entry a real number times 1 + i.
        const DenseMatrix r = noise(c.rows, c.cols, c.rows * 100 + c.cols), i = noise(c.rows, c.cols, c.cols);
        ComplexDense a = cmat(c.rows, c.cols, std::vector<Complex>(c.rows * c.cols));
        for (std::size_t k = 0; k < a.data.size(); ++k)
            a.data[k] = {r.data[k] * c.scale, i.data[k] * c.im_scale * c.scale};
        std::uint64_t want_units = 0, units = 0;
        const ComplexSvd want = plain_complex_svd(a, want_units);
        auto got = complex_svd(a, false, true, counting(units));
        ASSERT_TRUE(got && *got);
        const ComplexSvd& f = **got;
        EXPECT_TRUE(same_bits(f.singular_values, want.singular_values)) << c.rows << "x" << c.cols;
        EXPECT_TRUE(same_bits(parts(*f.u), parts(*want.u))) << c.rows << "x" << c.cols;
        EXPECT_TRUE(same_bits(parts(*f.vh), parts(*want.vh))) << c.rows << "x" << c.cols;
        // Equal charges mean that the kernel ran the same number of sweeps as the reference,
        // including the last one, which finds nothing left to rotate.
        EXPECT_EQ(units, want_units);
    }
}

TEST(ComplexKernels, CholeskyRefusesWhatTheRealPathRefuses) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The diagonal entry 5i has a real part of 0, and only the real part counts as a pivot, so it
    // is refused just as a real zero is.
    for (const ComplexDense& bad : {cmat(1, 1, {{nan, 0}}), cmat(2, 2, {{1, 0}, {0, 0}, {0, 0}, {nan, 0}}),
                                    cmat(1, 1, {{inf, 0}}), cmat(1, 1, {{0, 5}}), cmat(1, 1, {{-1, 0}})}) {
        auto r = complex_cholesky(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(complex_fault_text(r.error()), "Matrix is not positive definite");
    }
    auto l = complex_cholesky(cmat(2, 2, {{4, 3}, {0, 0}, {0, -2}, {2, 0}}));
    ASSERT_TRUE(l);
    // The 3 in the first diagonal entry's imaginary part and the zero above the diagonal are both
    // ignored. What remains gives √4 = 2, −2i / 2 = −i and √(2 − |−i|²) = 1.
    EXPECT_EQ(l->data, (std::vector<Complex>{{2, 0}, {0, 0}, {0, -1}, {1, 0}}));
}

}  // namespace
}  // namespace tw::numpy
