// Reductions and accumulations: the axis normalisation, the split of an array's axes into kept
// and reduced ones, the classification of a binary ufunc into a fold operation with its working
// dtype, the reduce driver (`ufunc.reduce`, sum, prod, max, min, any, all), the accumulate body
// (`ufunc.accumulate`, cumsum, cumprod) and argmin/argmax. Elements are read once, in an order
// where every output cell owns one contiguous row.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "numpy/array.h"
#include "numpy/ufunc.h"

namespace tw::numpy {

// none: every axis; else the sorted distinct axes.
using AxisList = std::optional<std::vector<std::size_t>>;
PyResult<AxisList> normalize_axes(NativeRuntime& rt, std::optional<Value> axis, std::size_t ndim);

// Axis numbers held in place up to four, as shapes are: a reduction of a common rank allocates
// nothing for its plan.
using AxisDims = py::ArrayDims<std::size_t>;

struct ReducePlan {
    AxisDims kept_axes, reduced_axes;
    Shape kept_shape, reduced_shape;
    static ReducePlan make(const Shape& shape, const AxisList& axes);
};

enum class ReduceOpClass : std::uint8_t { Arith, Bitwise, Bool, Float2 };
struct ReduceOp {
    ReduceOpClass cls;
    std::uint8_t code;
};
PyResult<ReduceOp> reduction_op_class(const UfuncDef& row);
PyResult<DType> reduce_resolve_dtype(const UfuncDef& row, ReduceOp op, DType array, std::optional<DType> requested);

// 1 true, 0 false, 2 none: the identity of the logical and comparison folds by code.
std::uint8_t bool_op_identity(std::uint8_t code);

// The pairwise sum: blocks of up to 128 elements added from -0.0, longer slices split in halves.
double pairwise_sum_f64(std::span<const double> x);
float pairwise_sum_f32(std::span<const float> x);

struct ReduceArgs {
    AxisList axes;
    std::optional<DType> dtype;
    std::optional<NdArrayRef> out;
    bool keepdims = false;
    std::optional<Value> initial;
    std::optional<Value> where;
};
PyResult<Value> ufunc_reduce_core(NativeRuntime& rt, std::size_t ufunc_id, const NdArrayRef& array, const ReduceArgs& args);
PyResult<Value> ufunc_accumulate_core(NativeRuntime& rt, std::size_t ufunc_id, const NdArrayRef& array, std::size_t axis,
                                      std::optional<DType> dtype, std::optional<NdArrayRef> out);
PyResult<Value> numpy_argminmax(NativeRuntime& rt, const NdArrayRef& array, std::optional<std::size_t> axis,
                                std::optional<NdArrayRef> out, bool keepdims, bool maximum);

// The n packed elements at p as T values: p itself when it is aligned for T, else a copy held
// in `copy`.
template <class T>
const T* aligned_elements(const unsigned char* p, std::size_t n, std::vector<T>& copy) {
    if (reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0) return reinterpret_cast<const T*>(p);
    copy.resize(n);
    if (n) std::memcpy(copy.data(), p, n * sizeof(T));
    return copy.data();
}

// Elements of the array with its axes permuted to `order`, as packed bytes in C order.
PyResult<std::string> read_permuted_bytes(NativeRuntime& rt, const NdArrayRef& a, std::span<const std::size_t> order);
PyResult<std::vector<Value>> read_permuted_values(NativeRuntime& rt, const NdArrayRef& a, std::span<const std::size_t> order);
// The result of a reduction from packed elements: keepdims, out, and a 0-d result as a scalar.
PyResult<Value> reduce_result(NativeRuntime& rt, std::string bytes, const Shape& shape, const ReducePlan& plan,
                              bool keepdims, DType d, const std::optional<NdArrayRef>& out);

// The module functions of this file, added to `_numpy`, and the ufunc methods reduce and accumulate.
std::span<const py::NativeFunction> reduce_module_functions();
PyResult<Value> ufunc_reduce_method(NativeRuntime& rt, std::size_t ufunc_id, const py::NativeCall& call);
PyResult<Value> ufunc_accumulate_method(NativeRuntime& rt, std::size_t ufunc_id, const py::NativeCall& call);

}  // namespace tw::numpy
