// Builtins that take the items of a generator as the interpreter runs it. The generator's frame is
// resumed "fed" (FrameKind::fed): the builtin's running state lies on the value stack just below
// the generator, and each yield of the frame and its end go to that state instead of to an
// instruction of the frame below. No Python frame runs for the builtin itself, and nothing but
// what the builtin keeps (a running total, the best item so far, the items of a list) is held.
//
// Layout on the value stack, the top on the right: [state slots..., tag, generator], the tag an
// int naming the builtin. The frame below continues after its call instruction once the result
// replaces the state.
#pragma once

#include <optional>
#include <span>
#include <utility>

#include "python/heap/error.h"
#include "python/heap/namespace.h"
#include "python/heap/value.h"
#include "python/vm/runtime_context.h"
#include "python/vm/step_outcome.h"

namespace tw::py {

struct NativeCall;

namespace vm {

// A call of sum, any, all, min, max or a builtin that collects every item (list, tuple, set,
// sorted, dict, str.join, list.extend, ...) whose one iterable argument is a generator, the
// callee and its arguments already taken off the value stack: the state is pushed and the
// generator resumed fed (Refresh), or, when it has finished already, the result pushed. None,
// with nothing changed, for every other call.
PyResult<std::optional<StepOutcome>> feed_consuming_call(RuntimeContext& ctx, Value callee, const NativeCall& call,
                                                         std::span<const std::pair<Symbol, Value>> keywords);

// Resumes the generator on top of the value stack for the state below it: Refresh with its
// frame pushed, or the state's end when the generator has finished.
PyResult<StepOutcome> resume_fed(RuntimeContext& ctx);

// A fed generator frame yielded `v`: the frame is suspended, the generator on top of the value
// stack. The state takes the item and the generator is resumed, or the builtin is done.
// Refresh; an error belongs to the instruction of the frame below that started the builtin.
PyResult<StepOutcome> fed_yield(RuntimeContext& ctx, Value v);
// A fed generator finished: its frame and the generator are gone from the stacks, the state on
// top. The result replaces the state (Refresh); errors as for `fed_yield`.
PyResult<StepOutcome> fed_end(RuntimeContext& ctx);

}  // namespace vm
}  // namespace tw::py
