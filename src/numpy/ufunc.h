// Universal functions: the static registry of the 92 ufunc rows, the call options, the apply
// core (weak promotion of Python scalars, the loop and output dtypes, casting checks,
// broadcasting, where= masks, the result's memory order, scalar results) and the loop driver
// with its numeric, text and object paths. Floating-point flags are reported to the stored
// `numpy._errors._report` after each application.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "numpy/array.h"
#include "numpy/kernels.h"

namespace tw::numpy {

struct UfuncDef {
    UfuncCategory category;
    std::uint8_t index;
    bool complex;
    std::uint8_t bool_policy;  // 0 keep, 1 compute in int8, 2 refuse with the message, 3 refuse by dtypes
    std::string_view bool_message;
    std::uint8_t object_kind, object_class, object_code;
    std::string_view math_name;
    std::string_view name;
    std::uint8_t nin;
    enum Identity : std::uint8_t { None, Zero, One, True, MinusOne } identity;
};

inline constexpr std::size_t kUfuncCount = 92;
const UfuncDef& ufunc_def(std::size_t id);
std::optional<std::size_t> ufunc_id_by_name(std::string_view name);

enum class ArrayOrder : std::uint8_t { C = 0, F, A, K };

struct UfuncCallOptions {
    std::optional<NdArrayRef> out;
    std::optional<DType> dtype;
    std::optional<Value> where;
    bool scalar_operation = false;
    bool return_arrays = false;
    std::optional<ArrayOrder> order;
    std::optional<Casting> casting;
};

struct UfuncOutcome {
    Value result;
    FpErrorFlags flags;
    bool scalar = false;
};

PyError ufunc_dtypes_error(std::string_view name, std::span<const DType> dtypes);
PyResult<UfuncOutcome> ufunc_apply(NativeRuntime& rt, std::size_t id, std::span<const Value> inputs,
                                   const UfuncCallOptions& options);
PyResult<Value> ufunc_call(NativeRuntime& rt, std::size_t id, std::span<const Value> inputs, const UfuncCallOptions& options);
// The ufunc applied to Python values as an object loop applies it to one element of each input.
PyResult<Value> ufunc_object_apply(NativeRuntime& rt, std::size_t id, std::span<const Value> args);
// What a numpy scalar's operator function does for `a op b` (op a Python binary operator) with
// real numpy scalars and Python numbers held in their values, when the ufunc it calls makes only
// scratch 0-d arrays and reports no floating-point flag: true with its result and charges; false
// for other calls (the operator function then runs).
bool scalar_operator_step(std::uint8_t op, Value a, Value b, py::ScratchArraysStep& step);
// The same for `self op other` (op a Python comparison, == to >=) by a real numpy scalar's
// comparison operator.
bool scalar_comparison_step(std::uint8_t op, Value self, Value other, py::ScratchArraysStep& step);
// The same for `op v` (op a Python unary operator, +, - or ~) by its unary operator.
bool scalar_unary_step(std::uint8_t op, Value v, py::ScratchArraysStep& step);
// The truth of a real numpy scalar held in its value; nothing for other values.
std::optional<bool> scalar_truth(Value v);
PyStatus numpy_report_fp_errors(NativeRuntime& rt, std::string_view operation, const FpErrorFlags& flags);

}  // namespace tw::numpy
