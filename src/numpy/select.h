// Selection, joining, rounding, products and sorting over the array core: take, put, nonzero,
// where, concatenate, round, dot and matmul, sort, argsort, partition, lexsort, searchsorted
// and bincount, as `_numpy` module functions.
#pragma once

#include <cstdint>
#include <span>

#include "numpy/array.h"
#include "python/objects/descriptors.h"

namespace tw::numpy {

// The array flattened to one dimension in C order (a gathered copy).
PyResult<NdArrayRef> ndarray_flatten_c(NativeRuntime& rt, const NdArrayRef& a);

std::span<const py::NativeFunction> select_module_functions();

// The machine-number kernels behind sort, argsort and matmul (benchmarks reach them directly):
// an ascending sort with NaN last, the stable order of positions, and C = A B for row-major
// n x k and k x m matrices.
void sort_f64_run(double* x, std::size_t n, bool stable);
void argsort_f64_run(const double* x, std::size_t n, std::int64_t* positions);
void matmul_f64(const double* a, const double* b, double* c, std::uint64_t n, std::uint64_t k, std::uint64_t m);
std::span<const py::NativeFunction> sort_module_functions();
std::span<const py::NativeFunction> shape_select_module_functions();

}  // namespace tw::numpy
