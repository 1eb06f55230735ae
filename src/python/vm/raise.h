// The two operations of the `raise` statement, on the current frame of the execution state.
#pragma once

#include "python/heap/error.h"
#include "python/heap/value.h"

namespace tw {
class ResourceMeter;
}

namespace tw::py {

class Interpreter;
struct RuntimeContext;

// Calls a class without arguments through the interpreter's call machinery and gives the
// instance; null where no such machinery is at hand.
using ClassCaller = PyResult<Value> (*)(Interpreter& in, ResourceMeter& meter, Value cls);

// `raise X` (with an operand popped from the value stack) or a bare `raise`. On success the new
// exception is pending and the result is the raised marker. Errors: "invalid bytecode stack
// effect", "exceptions must derive from BaseException", "exception class produced a
// non-exception instance", "No active exception to reraise" (Unsupported).
PyError raise_exception(Interpreter& in, ResourceMeter& meter, bool has_operand, ClassCaller call_class);
// raise_exception with an operand and no class caller, for `raise` of a value that is mostly an
// exception instance.
PyError raise_exception_on_top(Interpreter& in, ResourceMeter& meter);
// `raise X from C`: the cause is popped first and must be None, an exception instance or an
// exception class (TypeError "exception causes must derive from BaseException").
PyError raise_exception_from(Interpreter& in, ResourceMeter& meter, ClassCaller call_class);
// The statement's form of raise_exception_from: the new exception also records its cause
// (`__cause__`, an exception class being instantiated first, and `__suppress_context__` True).
PyError raise_exception_from_statement(RuntimeContext& ctx);
// Records the exception being handled as the pending exception's `__context__`. With `replace`
// false an exception that already records one (it was raised before and is passing through)
// keeps it. A chain that would lead back to the pending exception is cut first.
PyStatus record_exception_context(RuntimeContext& ctx, bool replace);
// Records `cause` as the exception's `__cause__`, with `__suppress_context__` True, as
// `raise exc from cause` does.
PyStatus record_exception_cause(RuntimeContext& ctx, Value exc, Value cause);

}  // namespace tw::py
