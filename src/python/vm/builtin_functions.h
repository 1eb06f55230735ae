// The builtin functions the call dispatcher runs by id (chr .. vars, without print, input, exec,
// eval and exit), and the native functions of the builtins module (getattr, map, round, ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "python/heap/error.h"
#include "python/heap/value.h"
#include "python/objects/descriptors.h"
#include "python/vm/runtime_context.h"
#include "python/vm/step_outcome.h"

namespace tw::py::vm {

// The result of builtin function `id`, or nothing for the ids handled elsewhere.
std::optional<PyResult<Value>> call_value_builtin(RuntimeContext& ctx, std::uint32_t id, const NativeCall& call);

// The text str() and repr() give of an int, a float, a bool or None when it is held in place (at
// most 15 bytes); absent for every other value and for a longer text.
Value number_text_in_place(Value x);

// repr(x) of a value `number_text_in_place` answers, or chr(x) of an int whose character is
// held in place, the builtin function and x being the two values below `top`: the general
// call's charge (one unit for its argument) made and the answer in `result`. False, with nothing
// changed or charged, for any other call and when the charge would be refused.
bool builtin_text_of_one_in_loop(RuntimeContext& ctx, const Value* top, Value& result);
// The ids of chr and repr among the builtin functions, which builtin_text_of_one_in_loop answers.
inline constexpr std::uint32_t kChrFunctionId = 5, kReprFunctionId = 10;

// min(a, b) or max(a, b) of two ints, the builtin function and a and b being the three values
// below `top`: the general call's charges (a unit per argument and one per item compared) made and
// the answer in `result`. False, with nothing changed or charged, for any other call and when the
// charges would be refused.
bool minmax_of_two_ints_in_loop(RuntimeContext& ctx, const Value* top, Value& result);

// The error of builtin `name` (a function or a type) called with `n` positional arguments where
// it takes `lo` to `hi`: the TypeError in the wording of that builtin, or Unsupported "expected
// {}..={} arguments, got {}" for a count Python accepts and the interpreter does not.
PyError builtin_arity_error(std::string_view name, std::uint64_t lo, std::uint64_t hi, std::uint64_t n);

// len()'s answer from a class's __len__ that returned `r`: its plain int when it is an int (a bool
// or an int subclass's instance included) that fits an index and is not negative, else len()'s
// TypeError, ValueError or OverflowError.
PyResult<Value> checked_length(RuntimeContext& ctx, Value r);

// A name written as a string literal in double quotes, with escapes: "x\"y".
std::string double_quoted(std::string_view text);

// Whether an iterator's steps run no Python code (its items come from a builtin container, a
// range, a count, or enumerate and zip over such iterators).
bool steps_natively(const Heap& heap, Value it);

// next(it) or next(it, default) with `npos` arguments below the top of the stack (the builtin
// beneath them), `it` an instance of a program class whose __next__ is a plain function of one
// parameter: the general call's charge, roots and stack effect and the slot call it reaches, made
// at once; none, with nothing changed, for any other call.
std::optional<PyResult<StepOutcome>> next_of_program_iterator(RuntimeContext& ctx, std::uint32_t npos);

// The native function rows of the builtins module, by name.
const NativeFunction* builtins_native_row(std::string_view name);

}  // namespace tw::py::vm
