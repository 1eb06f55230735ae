// The dense real matrix kernels of the linear algebra: the row-major `DenseMatrix` record and
// its utilities, LU factorisation with partial pivoting and its solve, sign and log-magnitude of a
// determinant, the Cholesky factor, triangular substitution, Householder QR with the forming of
// Q and the completion of an orthonormal basis. Every kernel computes in IEEE double arithmetic
// in one fixed order of operations, so that results are reproducible bit for bit. None of them
// meters itself: the callers charge the work before they run.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::numpy {

// The failures of the linear-algebra kernels.
enum class LinalgFault : std::uint8_t { NotPositiveDefinite, Singular, NoConvergence };
std::string_view linalg_fault_text(LinalgFault f);

struct DenseMatrix {
    std::vector<double> data;  // row-major, rows * cols values
    std::size_t rows = 0;
    std::size_t cols = 0;

    static DenseMatrix zeros(std::size_t rows, std::size_t cols);
    static DenseMatrix identity(std::size_t n);
    static DenseMatrix from_rows(std::size_t rows, std::size_t cols, std::vector<double> data);

    double get(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
    void set(std::size_t i, std::size_t j, double v) { data[i * cols + j] = v; }
    double& at(std::size_t i, std::size_t j) { return data[i * cols + j]; }
    // Entry (i, j) becomes value + entry (value first).
    void add_to(std::size_t i, std::size_t j, double value) { data[i * cols + j] = value + data[i * cols + j]; }
    double get_transposed(bool flag, std::size_t i, std::size_t j) const { return flag ? get(j, i) : get(i, j); }
    void swap_rows(std::size_t a, std::size_t b);
    DenseMatrix transpose() const;
    double frobenius_norm() const;
    DenseMatrix column_block(std::size_t rows, std::size_t first, std::size_t count) const;
    void paste_columns(std::size_t first, const DenseMatrix& block);
};

DenseMatrix matrix_multiply(const DenseMatrix& a, const DenseMatrix& b);

struct LuFactors {
    std::optional<std::size_t> zero_pivot;  // 1-based step of the first exactly-zero pivot
    DenseMatrix lu;                         // unit lower multipliers below, U on and above the diagonal
    std::vector<std::size_t> pivots;        // row exchanged with row j at step j
};

LuFactors lu_decompose(const DenseMatrix& a);
DenseMatrix lu_solve(const LuFactors& f, const DenseMatrix& b);
std::pair<double, double> slogdet_from_lu(const LuFactors& f);
std::expected<DenseMatrix, LinalgFault> cholesky_lower(const DenseMatrix& a);
std::expected<DenseMatrix, LinalgFault> triangular_solve(const DenseMatrix& a, const DenseMatrix& b, bool lower,
                                                         bool transpose, bool unit_diagonal);

struct HouseholderQr {
    DenseMatrix packed;        // R on and above the diagonal, reflector tails below
    std::vector<double> tau;   // min(m, n) scale factors
};

HouseholderQr householder_qr(const DenseMatrix& a);
DenseMatrix householder_q(const HouseholderQr& f, std::size_t q_cols);
DenseMatrix householder_q_for_mode(const HouseholderQr& f, bool complete);
DenseMatrix complete_orthonormal_basis(const DenseMatrix& b, std::size_t target);

// Row kernels shared by the factorisations and the Jacobi sweeps (the rows must not overlap):
// y[c] = (−x[c] · f) + y[c]; y[c] = y[c] − (f · x[c]) (then for several rows x in turn); and
// the rotation of two rows,
// x = p[k], y = q[k]; p[k] = c·x − s·y; q[k] = y·c + x·s.
void eliminate_row(double* y, const double* x, double f, std::size_t len);
void subtract_scaled(double* y, const double* x, double f, std::size_t len);
// y[c] = (…((y[c] − f[0]·x[c]) − f[1]·x[stride + c]) …) − f[terms−1]·x[(terms−1)·stride + c].
void subtract_rows(double* y, const double* x, std::size_t stride, const double* f, std::size_t terms,
                   std::size_t len);
// The same with the rows x given one by one: y[c] = (…(y[c] − f[0]·xs[0][c]) …) − f[t−1]·xs[t−1][c].
void subtract_row_list(double* y, const double* const* xs, const double* f, std::size_t terms, std::size_t len);
void rotate_pair(double* p, double* q, std::size_t len, double c, double s);

// Flop counts with saturation at the 64-bit limit.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace tw::numpy
