// The complex paths of the eigen-decompositions, the singular value decomposition and the
// Cholesky factor. Hermitian and general eigenproblems run the real kernels on the real 2n × 2n
// block [[R, −I], [I, R]] of each matrix and recover one complex basis from the doubled
// spectrum; the SVD is a one-sided Jacobi method on complex columns, so that the ill-conditioned
// AᴴA is never formed. Complex products and quotients use the plain textbook formulas in a fixed
// order.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "numpy/linalg_eigen.h"

namespace tw::numpy {

// A complex n-row matrix, row-major.
struct ComplexDense {
    std::vector<Complex> data;
    std::size_t rows = 0, cols = 0;
    Complex get(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
    void set(std::size_t i, std::size_t j, Complex v) { data[i * cols + j] = v; }
};

// The failures of the complex paths, with their fixed texts.
enum class ComplexFault : std::uint8_t {
    NotSpanning,           // "eigenvectors did not span the complex space"
    MultiplicityMismatch,  // "eigenvalue multiplicities did not match matrix size"
    SvdNoConvergence,      // "SVD did not converge"
    EigenNoConvergence,    // "Eigenvalues did not converge"
    NotPositiveDefinite,   // "Matrix is not positive definite"
};
std::string_view complex_fault_text(ComplexFault f);

template <class T>
using ComplexOutcome = PyResult<std::expected<T, ComplexFault>>;

struct ComplexEigh {
    std::vector<double> values;                 // ascending
    std::optional<ComplexDense> vectors;        // column j belongs to values[j]
};
struct ComplexEig {
    std::vector<Complex> values;
    ComplexDense vectors;
};
struct ComplexSvd {
    std::vector<double> singular_values;  // descending
    std::optional<ComplexDense> u, vh;
};

// out[i] = std::hypot(re[i], im[i]) for i < n, bit for bit (vectorised where the processor allows).
void complex_magnitudes(const double* re, const double* im, std::size_t n, double* out);

// The real block of a complex matrix.
DenseMatrix complex_real_block(const ComplexDense& a);

ComplexOutcome<ComplexEigh> complex_eigh(const ComplexDense& a, bool upper, bool want_vectors, const WorkCharge& charge);
ComplexOutcome<ComplexEig> complex_eig(const ComplexDense& a, const WorkCharge& charge);
ComplexOutcome<ComplexSvd> complex_svd(const ComplexDense& a, bool full_matrices, bool compute_uv,
                                       const WorkCharge& charge);
std::expected<ComplexDense, ComplexFault> complex_cholesky(const ComplexDense& a);

}  // namespace tw::numpy
