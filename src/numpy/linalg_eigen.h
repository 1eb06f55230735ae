// The iterative eigenvalue and singular value kernels: cyclic Jacobi on a symmetric matrix,
// one-sided Jacobi (Hestenes) for the singular value decomposition, and Hessenberg reduction with
// explicit double-shift QR and complex inverse iteration for a general real matrix. Unlike the
// direct kernels they meter themselves: each sweep or step charges its work through the caller's
// `WorkCharge` before it runs, and a refused charge ends the kernel with the meter's error.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "numpy/linalg_dense.h"
#include "python/heap/error.h"
#include "python/vm/try.h"

namespace tw::numpy {

using py::fail;
using py::PyError;
using py::PyResult;
using py::PyStatus;

using WorkCharge = std::function<PyStatus(std::uint64_t units)>;

struct Complex {
    double re = 0.0, im = 0.0;
    friend bool operator==(const Complex&, const Complex&) = default;
};
using ComplexMatrix = std::vector<std::vector<Complex>>;  // row vectors

struct SymmetricEigen {
    std::vector<double> values;          // ascending
    std::optional<DenseMatrix> vectors;  // column j belongs to values[j]
};

struct SvdFactors {
    std::vector<double> singular_values;  // descending
    std::optional<DenseMatrix> u;
    std::optional<DenseMatrix> vt;
};

struct GeneralEigen {
    std::vector<Complex> values;
    std::optional<ComplexMatrix> vectors;  // column i belongs to values[i]
};

// max(frobenius_norm(A), 1.0), and 1.0 for a NaN norm.
double kernel_scale(const DenseMatrix& a);

// The instruction sets jacobi_eigen_symmetric can run with, narrowest first, every one giving the
// same bits: `automatic` takes the widest the host has; tests name one to compare them.
enum class EigenPath { automatic, portable, avx, avx2, avx512 };
bool eigen_path_available(EigenPath path);

PyResult<SymmetricEigen> jacobi_eigen_symmetric(DenseMatrix m, bool want_vectors, const WorkCharge& charge,
                                                EigenPath path = EigenPath::automatic);

// The instruction sets jacobi_svd's sweeps can run with, every one giving the same bits:
// `automatic` takes the widest the host has; tests name one to compare them.
enum class SvdPath { automatic, portable, avx2, avx512 };
bool svd_path_available(SvdPath path);

PyResult<SvdFactors> jacobi_svd(const DenseMatrix& a, bool full_matrices, bool compute_uv, const WorkCharge& charge,
                                SvdPath path = SvdPath::automatic);
PyResult<std::expected<GeneralEigen, LinalgFault>> general_eigen(const DenseMatrix& a, bool want_vectors,
                                                                 const WorkCharge& charge);

bool subdiagonal_negligible(const DenseMatrix& h, std::size_t k, double floor);
std::pair<Complex, Complex> eigenvalues_2x2(const DenseMatrix& h, std::size_t k);
Complex complex_divide(Complex a, Complex b);

}  // namespace tw::numpy
