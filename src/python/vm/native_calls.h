// The call of a callee that is not a Python function (native functions and methods, classes,
// builtin constructors, bound native methods, callable instances).
#pragma once

#include <cstdint>
#include <span>

#include "python/vm/engine.h"

namespace tw::py::vm {

// The callee sits beneath `npos` positional values and one value per keyword on the value stack.
PyResult<StepOutcome> dispatch_general_call(RuntimeContext& ctx, Value callee, std::uint32_t npos,
                                            std::span<const KeywordName> keywords, CallMode mode);

// `str(v)` of an inline int: its digits as an inline str when they fit, else a new str.
PyResult<Value> str_of_small_int(RuntimeContext& ctx, std::int64_t v);
// The decimal text of `v` as an inline str (as str(v)); absent beyond 15 characters.
Value inline_int_text(std::int64_t v);
// A call of `str` with one inline int below it on the value stack (`npos` values above the
// callee): true with its outcome in `out`; false, with nothing changed, for every other call.
bool direct_str_of_int(RuntimeContext& ctx, Value callee, std::uint32_t npos, PyResult<StepOutcome>& out);

// Call and CallMethod at a site known to pass `npos` plain positional values, when the callee
// below them is a native one: true with its outcome in `out`; false, with nothing changed, for
// every other callee.
bool direct_native_call_site(RuntimeContext& ctx, std::uint32_t npos, bool method, PyResult<StepOutcome>& out);

// Call and CallMethod at a site known to pass `npos` plain positional values (no keywords, no
// starred arguments): a native callee below them is called directly, every other call goes
// through `call_site`.
PyResult<StepOutcome> plain_call_site(RuntimeContext& ctx, const CodeObject& code, std::uint32_t site,
                                      std::uint32_t npos, bool method);

}  // namespace tw::py::vm
