// Selection, joining, rounding, products and sorting over the array core: take, put, nonzero,
// where, concatenate, round, dot and matmul, sort, argsort, partition, lexsort, searchsorted
// and bincount, as `_numpy` module functions.
#pragma once

#include <span>

#include "numpy/array.h"
#include "python/objects/descriptors.h"

namespace tw::numpy {

// The array flattened to one dimension in C order (a gathered copy).
PyResult<NdArrayRef> ndarray_flatten_c(NativeRuntime& rt, const NdArrayRef& a);

std::span<const py::NativeFunction> select_module_functions();
std::span<const py::NativeFunction> sort_module_functions();
std::span<const py::NativeFunction> shape_select_module_functions();

}  // namespace tw::numpy
