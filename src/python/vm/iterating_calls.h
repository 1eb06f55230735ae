// Builtins that consume whole iterables, called with an iterable that only Python code can step
// (a generator, a callable iterator, standard input, an object whose class's __iter__ is a
// generator function, a subclass of a builtin container with its own __iter__): the items are collected by frames of the stored `_iteration` module that
// the dispatch loop runs, so a generator may wait for input and its frames show in a traceback.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "python/compiler/code.h"
#include "python/heap/error.h"
#include "python/heap/namespace.h"
#include "python/heap/value.h"
#include "python/vm/runtime_context.h"
#include "python/vm/step_outcome.h"

namespace tw::py {

class Heap;
struct NativeCall;
struct Frame;

namespace vm {

// The functions of the stored `_iteration` module the engine calls.
enum class IterationHelper : std::uint8_t {
    Materialize, NextItem, Take, CallWithItems, CallUnpacked, BuildUnpacked, Enumerate, Zip, AnyAll, MinMax, Sum, Map,
    Filter
};

// The helper `h` of the stored `_iteration` module, imported on first use: "frozen _iteration
// module lacks {name}". Found by name once; later calls read the entry remembered while the
// module table and the module's names are unchanged.
PyResult<Value> iteration_module_function(RuntimeContext& ctx, IterationHelper h);

// next(it) or next(it, default) at a call site, the callee and `npos` arguments on top of the
// value stack, where `it` is a generator, callable iterator or stream iterator: the frame of
// `_iteration.next_item` is pushed (Refresh) as the general call would push it, with its charge.
// None, with nothing changed, for any other call or before the helper has been looked up once.
std::optional<PyResult<StepOutcome>> next_item_frame(RuntimeContext& ctx, std::uint32_t npos);

// Whether one of a call's arguments could be an iterable only Python code can step (the cheap
// test `hand_over_iterating_call` makes first): false for most calls.
bool may_hand_over_arguments(const Heap& heap, std::span<const Value> args);

// Whether `hand_over_iterating_call` could take a call of `callee` with `positional` arguments
// (the receiver of a native method not counted) at all: next() and the builtins that consume
// iterables.
bool may_hand_over_call(const Heap& heap, Value callee, std::size_t positional);

// A call of `callee` (already taken off the value stack) that consumes such an iterable is
// handed to a frame of the `_iteration` module (pushed, Refresh): any, all, min, max and sum to
// helpers that step the iterable item by item and stop where the builtin stops; the other
// consumers to `call_with_items`, which collects those arguments into lists before it calls
// `callee`. None, with nothing changed, for every other call.
PyResult<std::optional<StepOutcome>> hand_over_iterating_call(RuntimeContext& ctx, Value callee, const NativeCall& call,
                                                              std::span<const std::pair<Symbol, Value>> keywords);

// A call site with *iterable arguments (`flags` one per argument, as the site gives them; no
// **mapping among them) where one of those iterables is of that kind: the callee and the
// arguments on the value stack are handed to `_iteration.call_unpacked`, whose frame expands them.
// None, with nothing changed, for every other site.
PyResult<std::optional<StepOutcome>> hand_over_unpacking_call(RuntimeContext& ctx, std::uint64_t positional,
                                                              std::span<const std::uint8_t> flags,
                                                              std::span<const KeywordName> keywords);

// UnpackSequence (at instruction `ip` of the top frame, with `count` targets) of such an iterable
// on top of the value stack: `_iteration.take` collects as many items as the unpacking needs into
// a list, and the instruction runs again on that list. None, with nothing changed, for any other
// value.
PyResult<std::optional<StepOutcome>> hand_over_unpack_sequence(RuntimeContext& ctx, std::uint64_t ip, std::uint64_t count,
                                                               bool starred);

// BuildUnpacked (at `ip`; `kind` 0 list, 1 tuple, 2 set) whose operands, one per flag on top of
// the value stack, include such an iterable at a starred position: `_iteration.build_unpacked`
// builds the result and the frame continues after the instruction. None, with nothing changed,
// otherwise.
PyResult<std::optional<StepOutcome>> hand_over_build_unpacked(RuntimeContext& ctx, std::uint64_t ip,
                                                              std::span<const std::uint8_t> flags, std::uint8_t kind);

// Whether `frame` is one of `_iteration.next_item`: a generator finishing under its loop keeps its
// return value for the StopIteration next() raises.
bool steps_for_next(RuntimeContext& ctx, const Frame& frame);

// Whether a frame runs code of the `_iteration` module (`globals` is its namespace): such frames
// are left out of tracebacks, as the builtins they serve are.
bool is_iteration_module_scope(RuntimeContext& ctx, Value globals);

}  // namespace vm
}  // namespace tw::py
