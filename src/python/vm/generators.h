// Generators and coroutines: a suspended body lives in its generator record (its part of every
// stack of the execution state cut off into it); resuming pushes a frame built from the record on
// the program's one frame stack. A frame resumed by a `for` loop or a `yield from` of the frame
// below hands its yields and its return to that instruction; one resumed by native code ends the
// run it was resumed in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "python/compiler/code.h"
#include "python/heap/error.h"
#include "python/heap/object.h"
#include "python/heap/value.h"
#include "python/objects/descriptors.h"
#include "python/vm/exec_state.h"
#include "python/vm/runtime_context.h"
#include "python/vm/step_outcome.h"

namespace tw::py {

struct FunctionRecord;
struct GeneratorRecord;
struct HeapSlot;

namespace vm {

// The record of a generator object, or null for any other value.
GeneratorRecord* generator_record(Heap& heap, Value v);

struct ResumeResult {
    bool resumed = false;
    Value return_value;  // not resumed: the return value taken out of the finished record
};
// Pushes a frame that continues the generator lying on top of the value stack (the value sent is
// pushed for the suspended `yield`). `consumer`: the frame below consumes its yields.
PyResult<ResumeResult> generator_resume(RuntimeContext& ctx, Value gen, Value sent, bool consumer);

// The fast loop's steps of a `for` loop or a `yield from` over a generator, each doing what the
// general path does, or nothing when that path must take the instruction. Handlers, exceptions
// being handled and with entries a body holds across a yield move with it, as on that path.
// Resumes the generator `gen` (a live generator slot lying on top of the value stack) for the
// top frame to consume at the instruction `waits` (before its resume position), with `sent`
// pushed for its suspended `yield`; then, with `left`
// instructions left in the slice, runs the `YieldFrom` each frame resumed waits at, resuming its
// delegate the same way, as the loop would. Not resumed: nothing changed, and the general path
// takes the instruction; else the instructions the slice has left.
struct Resumed {
    bool resumed = false;
    // Handlers, exceptions being handled or with entries moved between the stacks and a record.
    bool blocks = false;
    std::uint64_t left = 0;
};
Resumed resume_consumed_generators(RuntimeContext& ctx, const HeapSlot* gen, Value sent, std::uint64_t left,
                                   FrameKind::Consumer waits);
// Resumes the generator `gen` lying on top of the value stack as a frame fed to the builtin whose
// state lies below it, as `generator_resume` would for a consumer, when it can run (neither
// executing nor finished, the stacks' heights within bounds); false, with nothing changed,
// otherwise.
bool resume_fed_generator(RuntimeContext& ctx, Value gen);
// `resume_fed_generator` of the generator whose live slot is `gen`.
bool resume_fed_generator_at(RuntimeContext& ctx, const HeapSlot* gen);
// `YieldValue` of `v` (already popped) from the top frame, resuming at `resume`, when the value
// reaches a `for` loop through generator frames consumed by the frame below each: Frames, or
// Blocks when handlers, exceptions being handled or with entries moved into a record too.
// Refused, with nothing changed, otherwise.
enum class LoopYield : std::uint8_t { Refused, Frames, Blocks };
LoopYield yield_to_loop(RuntimeContext& ctx, Value v, std::uint64_t resume);
// `YieldValue` of `v` (already popped) from a generator frame fed to a builtin whose step needs no
// code, no charge but its unit and cannot fail (see `fed_step_in_place`): the step taken, and
// either the frame goes on where it is (Continues: nothing else changed, the caller pushes the
// None its `yield` receives and runs the next instruction), or the frame is suspended and the
// builtin's result handed to the frame below (Finished). Refused, with nothing changed,
// otherwise.
enum class FedYield : std::uint8_t { Refused, Continues, Finished };
FedYield yield_to_fed(RuntimeContext& ctx, Value v, std::uint64_t resume);

// A call of the generator function at `fn_value` (its record `rec`, a body of `nlocals` locals
// named by its code, kept in fast slots or in its scope) given at most its locals' count and at
// most `kFastGeneratorArguments` positional values: the receiver when present, then the values
// from `args_at` to the value stack's end, the callee lying at `callee_at`. The callee and its
// values leave the stack (rooted), the scope and the generator are made as the general binding
// makes them, and the generator is pushed (Next).
inline constexpr std::size_t kFastGeneratorArguments = 8;
PyResult<StepOutcome> start_fast_generator(RuntimeContext& ctx, Value fn_value, const FunctionRecord& rec,
                                           Value receiver, std::uint64_t args_at, std::uint64_t callee_at,
                                           std::uint64_t nlocals);
// start_fast_generator (with no receiver) for a call that the top frame awaits at once, its
// YieldFrom at `consumer_ip - 1`: when the generator is made without a collection and a
// resumption would enter it (a body keeping its locals in fast slots), it is entered here as
// that YieldFrom enters it (the top frame's position set to `consumer_ip`) and the result is
// true; else it is left pushed, as start_fast_generator leaves it, and the result is false.
PyResult<bool> start_awaited_fast_generator(RuntimeContext& ctx, Value fn_value, const FunctionRecord& rec,
                                            std::uint64_t args_at, std::uint64_t callee_at, std::uint64_t nlocals,
                                            std::uint64_t consumer_ip);
// `fn(v)` when `fn` is a generator function (no coroutine function) taking the instance `v`
// alone: its generator made as the general call makes it, not rooted. Absent, with nothing done,
// when `fn` is anything else.
PyResult<Value> instance_generator(RuntimeContext& ctx, Value fn, Value v);
// Whether `rec`'s function is a generator (or coroutine) given `given` positional values (the
// receiver included) binding exactly its positional parameters, as `start_fast_generator` takes
// it.
[[gnu::always_inline]] inline bool fast_generator_call(const FunctionRecord& rec, std::uint64_t given) {
    const CodeObject& code = *rec.code;
    return (code.has_yield || code.is_async) && !code.vararg_index &&
           !code.kwarg_index && code.positional_count == given && code.parameters.size() == given &&
           code.local_names && code.local_names->size() >= given && given <= kFastGeneratorArguments &&
           rec.defaults.size() == code.default_indices.size();
}

// How a native step resumes a generator.
struct ResumeMode {
    enum Kind : std::uint8_t { Send, Throw, ContinueWith } kind = Send;
    Value value;                 // the value sent, the exception thrown, or the delegate's result
    std::uint64_t position = 0;  // ContinueWith: where the delegating frame continues
};
// Runs the generator until it yields (the value) or finishes (none; the record keeps the return
// value); a Python exception leaving its body is pending with the raised marker.
PyResult<std::optional<Value>> generator_step_mode(RuntimeContext& ctx, Value gen, ResumeMode mode);
// Throws GeneratorExit into the generator; RuntimeError "generator ignored GeneratorExit".
PyStatus close_generator(RuntimeContext& ctx, Value gen);

// `YieldValue` and its delivery to the consumer of the generator frame.
PyResult<StepOutcome> yield_value(RuntimeContext& ctx, Value v, std::uint64_t resume);
// `ReturnValue` (and the end of the body) in a generator frame.
PyResult<StepOutcome> return_from_generator(RuntimeContext& ctx, Value v);
// `ReturnValue` of `v` (already popped) from a generator frame the fast loop resumed for the frame
// below to consume at its `yield from` or its `for` loop (there only for None), holding no
// handlers, exceptions being handled or with entries: the generator finishes as
// `return_from_generator` finishes it, and the frame below goes on at the instruction's target,
// the value pushed for a `yield from`; nothing is charged or rooted. False, with nothing
// changed, otherwise.
bool return_to_consumer(RuntimeContext& ctx, Value v);
// Marks the generator of the top frame (a generator frame being discarded) finished.
void finish_generator_frame(RuntimeContext& ctx);
// `YieldFrom` at instruction `ip` with its resume target.
PyResult<StepOutcome> yield_from(RuntimeContext& ctx, std::uint64_t ip, std::uint64_t resume_target);
// `ResumeAwait`: the (ok, payload) outcome the scheduler delivered.
PyResult<StepOutcome> resume_await(RuntimeContext& ctx);

// What a delegate answered to a call of its send/throw/__next__.
struct DelegateAnswer {
    enum Kind : std::uint8_t { Produced, Stopped, Raised } kind = Produced;
    Value value;  // the produced value, the stop value, or the exception
};
PyResult<DelegateAnswer> send_to_delegate(RuntimeContext& ctx, Value callable, std::span<const Value> args);

// Raises the StopIteration of an exhausted iterator: a generator's carries its return value.
PyError stop_iteration_for(RuntimeContext& ctx, Value it);
// `value` of a StopIteration: its first argument, or None; none for other exceptions.
PyResult<std::optional<Value>> stop_iteration_value(RuntimeContext& ctx, Value exc);

// generator.send(sent) (and __next__() when `sent` is None) once its arguments are checked: the
// value the generator yields, or the StopIteration of its end; TypeError "expected a generator"
// for any other receiver.
PyResult<Value> generator_send_value(RuntimeContext& ctx, Value gen, Value sent);

// The methods of generator and coroutine objects.
PyResult<Value> generator_send_method(NativeRuntime& rt, Value self, NativeCall call);
PyResult<Value> generator_throw_method(NativeRuntime& rt, Value self, NativeCall call);
PyResult<Value> generator_close_method(NativeRuntime& rt, Value self, NativeCall call);
PyResult<Value> generator_next_method(NativeRuntime& rt, Value self, NativeCall call);
PyResult<Value> generator_iter_method(NativeRuntime& rt, Value self, NativeCall call);

inline constexpr NativeFunction kGeneratorMethods[] = {
    {"generator", "send", nullptr, generator_send_method},
    {"generator", "throw", nullptr, generator_throw_method},
    {"generator", "close", nullptr, generator_close_method},
    {"generator", "__next__", nullptr, generator_next_method},
    {"generator", "__iter__", nullptr, generator_iter_method},
};

}  // namespace vm
}  // namespace tw::py
