// The Python face of arrays: the operator functions shared by arrays and numpy scalars, the
// dunder slots, properties and in-place methods of `numpy.ndarray`, the array constructors of the
// `_numpy` module, the shape primitives (reshape, ravel, transpose) and the `_numpy_shape` module.
// module.cpp gathers the rows declared here into the runtime's tables.
#pragma once

#include <optional>
#include <span>

#include "numpy/array.h"
#include "numpy/ufunc.h"
#include "python/objects/descriptors.h"

namespace tw::numpy {

// ---- operators ----
PyResult<bool> numpy_binop_should_defer(NativeRuntime& rt, Value other);
std::optional<std::size_t> ufunc_lookup(std::string_view name);
PyResult<std::optional<Value>> ufunc_divmod(NativeRuntime& rt, Value a, Value b, bool scalar_operation);
PyResult<std::optional<Value>> ufunc_equality_with_fallback(NativeRuntime& rt, Value self, Value other, bool equal,
                                                            bool scalar_operation);
PyResult<Value> numpy_module_attribute(NativeRuntime& rt, std::string_view name, Value argument);

// ---- ndarray class rows ----
std::span<const py::NativeFunction> ndarray_extra_methods();
std::span<const py::NativeFunction> ndarray_inplace_methods();
std::span<const py::NativeProperty> ndarray_extra_properties();
// The methods of ndarray_methods.cpp: element access, copies, conversion, views and the forwarders.
std::span<const py::NativeFunction> ndarray_method_rows();

// ---- _numpy module rows (constructors, queries) ----
std::span<const py::NativeFunction> query_module_functions();
std::span<const py::NativeFunction> numpy_constructor_functions();
PyResult<Value> np_array_construct(NativeRuntime& rt, py::NativeCall call);

// ---- shape cores ----
PyResult<NdArrayRef> ndarray_reshape(NativeRuntime& rt, const NdArrayRef& a, std::span<const std::int64_t> dims,
                                     ArrayOrder order, std::optional<bool> copy);
PyResult<NdArrayRef> ndarray_ravel(NativeRuntime& rt, const NdArrayRef& a, ArrayOrder order);
PyResult<NdArrayRef> ndarray_transpose(NativeRuntime& rt, const NdArrayRef& a, std::optional<std::vector<std::int64_t>> axes);
PyResult<NdArrayRef> permute_axes_view(NativeRuntime& rt, const NdArrayRef& a, std::span<const std::size_t> perm);
bool ndarray_is_c_contiguous(const NdArrayRef& a);
// The order in which a copy in the memory order reads the axes (K: the order of the strides).
std::vector<std::size_t> axis_order_for_flag(const NdArrayRef& a, ArrayOrder order);
const py::NativeModule& numpy_shape_module();
const py::NativeModule& numpy_io_module();

// ---- numpy.generic members and the dtype object ----
void fill_generic_kind(py::ValueKindDef& generic, py::ValueKindDef& integer);
void fill_dtype_kind(py::ValueKindDef& dt);
void fill_scalar_operator_extras(py::ValueKindDef& d, DTypeCode code);

}  // namespace tw::numpy
