// Rich comparison beyond the builtin values: the special-method stage (forward, reflected and
// subclass-first operands, `!=` from `__eq__`) and the fallback, and the metaclass hooks of
// isinstance() and issubclass().
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "python/heap/error.h"
#include "python/heap/heap.h"
#include "python/heap/type_id.h"
#include "python/heap/value.h"
#include "python/vm/exec_state.h"
#include "python/vm/runtime_context.h"

namespace tw::py::vm {

struct PlainCallee;

// A str whose type is exactly str (instances of subclasses compare through their methods).
bool is_exact_str(const Heap& heap, Value v);

// Operators 0..5 (==, !=, <, <=, >, >=): the first method result that is not NotImplemented,
// returned unchanged; none when every method declined.
PyResult<std::optional<Value>> compare_dunder(RuntimeContext& ctx, std::uint8_t op, Value a, Value b);
// The method the class of `a` (a plain instance of a program class) defines for operator op, as
// compare_dunder finds it; none when it has none.
PyResult<std::optional<Value>> compare_forward_method(RuntimeContext& ctx, std::uint8_t op, Value a);
// compare_operation of an ordering operator (2..5) on two plain instances of one program class,
// given the forward method compare_forward_method found for their class: the same calls in the
// same order, for callers that compare many such pairs and look the method up once; `target`,
// what `plain_callee` found for the forward method and two arguments, calls it in place.
PyResult<Value> compare_same_class(RuntimeContext& ctx, std::uint8_t op, Value a, Value b, std::optional<Value> forward,
                                   const PlainCallee* target = nullptr);
// compare_same_class's steps after the forward method, when there is none or it answered
// NotImplemented: the reflected method, then the fallback.
PyResult<Value> compare_same_class_reflected(RuntimeContext& ctx, std::uint8_t op, Value a, Value b);
// == (op 0) and != (op 1) of two plain instances of program classes whose classes, as
// compare_dunder's check remembers, bind neither __eq__ nor __ne__: their identity, with the roots
// that check pushes; none when it does not remember so for both.
std::optional<Value> plain_instances_identity(RuntimeContext& ctx, std::uint8_t op, Value a, Value b,
                                              const HeapSlot* sa, const HeapSlot* sb);
// `==` of two plain instances of one program class, as values_equal answers it, when what the
// dunder sites remember says the class binds __eq__ (or __ne__) and its __eq__ is a plain function
// of exactly the two operands: the same roots, and the method called at once. None, with nothing
// done, for any other pair or when the sites remember nothing.
PyResult<std::optional<bool>> plain_instances_equal(RuntimeContext& ctx, Value a, Value b);
// Whether compare_dunder's check remembers that the class of type `t` binds neither __eq__ nor
// __ne__.
bool plain_equality_known(Interpreter& in, TypeId t);
// The entry of compare_dunder's check that remembers that the class of type `t` binds __eq__ or
// __ne__ (its class is the one the check roots); null when it remembers nothing or the opposite.
const Interpreter::DunderSite* remembered_binds_one(Interpreter& in, TypeId t);
// compare_operation's steps for two plain instances of one program class (operators 0..5) once
// the left one's method is missing or answered NotImplemented: the right one's reflected method,
// `!=` from `__eq__`, then the fallback.
PyResult<Value> compare_after_forward(RuntimeContext& ctx, std::uint8_t op, Value a, Value b);
// Identity for == and !=; TypeError "'<' not supported between instances of 'A' and 'B'" else.
PyResult<Value> compare_fallback(RuntimeContext& ctx, std::uint8_t op, Value a, Value b);
// `__instancecheck__` / `__subclasscheck__` of a program-defined metaclass of `cls`, bound to the
// class and called with `other`; none when there is no such hook.
PyResult<std::optional<bool>> call_instance_check_hook(RuntimeContext& ctx, Value cls, std::string_view hook,
                                                        Value other);

}  // namespace tw::py::vm
