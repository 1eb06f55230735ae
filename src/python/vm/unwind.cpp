// Frame retirement, error unwinding through handlers and frames, synchronous runs and the
// resumption of a parked native call.
#include <utility>

#include <fmt/format.h>

#include "base/panic.h"
#include "kernel/machine.h"
#include "kernel/scheduler.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/objects/instance.h"
#include "python/objects/value_access.h"
#include "python/vm/native_runtime.h"
#include "python/vm/engine.h"
#include "python/vm/exceptions.h"
#include "python/vm/generators.h"
#include "python/vm/handler_names.h"
#include "python/vm/iterating_calls.h"
#include "python/vm/raise.h"

namespace tw::py::vm {

void missing_interpreter() { panic("runtime context without an interpreter"); }

ResourceMeter& meter_of(const RuntimeContext& ctx) { return ctx.machine.meter; }

void pop_frame(ExecState& st) {
    if (st.frames.empty()) panic("bytecode execution requires an active frame");
    st.lower_water_marks(st.frames.back());
    st.frames.pop_back();
    if (st.call_depth > 0) --st.call_depth;
}

void append_error_location(PyError& e, std::string_view function, const SourceSpan& at) {
    ErrorDetail* d = e.detail();
    if (!d) return;
    d->message += fmt::format(" in {} at line {}, column {}", function, at.line, at.column);
}

namespace {

bool is_control_kind(const PyError& e) {
    auto k = e.kind();
    return k && (*k == ErrorKindTag::Unsupported || *k == ErrorKindTag::Resource || *k == ErrorKindTag::Exit ||
                 *k == ErrorKindTag::Suspend);
}

// A StopIteration leaving the body of a generator or coroutine would read as its end to whoever
// steps it: it is replaced by a RuntimeError, which records it as its context and direct cause.
PyError stop_iteration_left_body(RuntimeContext& ctx, const Frame& f) {
    ExecState& st = ctx.exec;
    bool coroutine = false;
    if (f.value_base > 0 && f.value_base <= st.values.size())
        if (const GeneratorRecord* r = generator_record(ctx.heap, st.values[f.value_base - 1])) coroutine = r->coroutine;
    const Value stop = *st.pending_exception;
    ctx.heap.push_root(stop);  // reachable while the RuntimeError is made
    st.pending_exception.reset();
    PyError e = PyError::exception("RuntimeError", coroutine ? "coroutine raised StopIteration" : "generator raised StopIteration");
    if (auto left = error_to_pending_exception(interp(ctx), ctx.machine.meter, std::move(e))) return std::move(*left);
    if (st.pending_exception) {
        const Value exc = *st.pending_exception;
        const StoreContext sc{ctx.heap, ctx.roots, ctx.machine.meter};
        if (auto r = instance_store_attr(sc, exc, ctx.heap.symbols.intern_static("__context__"), stop); !r)
            return std::move(r.error());
        if (auto r = record_exception_cause(ctx, exc, stop); !r) return std::move(r.error());
    }
    return PyError::raised();
}

}  // namespace

std::optional<SliceFailure> propagate_error(RuntimeContext& ctx, PyError error, SourceSpan position) {
    Interpreter& in = interp(ctx);
    ExecState& st = ctx.exec;
    if (!error.is_raised_marker()) {
        if (auto left = error_to_pending_exception(in, ctx.machine.meter, std::move(error))) {
            error = std::move(*left);
        } else {
            error = PyError::raised();
        }
    }
    // An exception raised inside a handler records the one being handled.
    if (error.is_raised_marker() && !st.active_exceptions.empty())
        if (auto r = record_exception_context(ctx, false); !r) return SliceFailure{std::move(r.error()), position};
    // The frames of the nested run the exception came out of, innermost last.
    std::vector<TracebackEntry> deeper;
    const bool reraising = std::exchange(st.reraising, false);
    if (st.traceback_continued) {
        if (error.is_raised_marker() && st.pending_exception && *st.pending_exception == *st.traceback_continued)
            deeper = std::move(st.traceback);
        st.traceback_continued.reset();
        st.traceback.clear();
    }
    // A re-raise continues the traceback the exception had when it was caught in this frame.
    bool skip_own_entry = reraising && !deeper.empty();
    // The frames left, innermost first, in the storage the last unwinding left behind.
    std::vector<TracebackEntry> entries = std::move(st.unwound);
    entries.clear();
    // Whether the frame's globals are those of the helpers whose frames stand for a builtin's own
    // loop (they leave no entry), known without a look-up while the module table is unchanged.
    auto iteration_helper = [&](Value globals) {
        if (in.iteration_modules_epoch == ctx.heap.modules_epoch())
            return in.iteration_scope.is_present() && globals == in.iteration_scope;
        return is_iteration_module_scope(ctx, globals);
    };
    bool from_callee = false;  // the frame's ip is past the call the exception came out of
    for (;;) {
        if (st.frames.empty()) panic("bytecode execution requires an active frame");
        Frame& f = st.frames.back();
        if (st.handlers.size() > f.handler_base && error.is_raised_marker() && st.pending_exception) {
            const HandlerRecord h = st.handlers.back();
            st.handlers.pop_back();
            const Value exc = *st.pending_exception;
            st.pending_exception.reset();
            if (!f.code->handler_names.empty()) {
                const std::uint64_t at = from_callee && f.ip > 0 ? f.ip - 1 : f.ip;
                if (auto unbound = unbind_left_handler_names(ctx, at, h.handler_ip); !unbound)
                    return SliceFailure{std::move(unbound.error()), position};
            }
            if (st.values.size() > h.value_height) st.values.resize(h.value_height);
            if (st.active_exceptions.size() > h.exception_height) st.active_exceptions.resize(h.exception_height);
            st.values.push_back(exc);
            st.active_exceptions.push_back(exc);
            f.ip = h.handler_ip;
            // The traceback so far, kept for a re-raise: this frame, then those it left, then those
            // of the nested run. It takes the place of the last one, whose storage it reuses.
            const std::size_t own = skip_own_entry ? 0 : 1, left = entries.size();
            std::vector<TracebackEntry>& caught = st.traceback;
            caught.resize(own + left + deeper.size());
            if (own) caught[0] = TracebackEntry{f.function, f.globals, position.line};
            for (std::size_t i = 0; i < left; ++i) caught[own + i] = entries[left - 1 - i];
            std::copy(deeper.begin(), deeper.end(), caught.begin() + std::ptrdiff_t(own + left));
            st.traceback_continued = exc;
            entries.clear();
            st.unwound = std::move(entries);
            return std::nullopt;
        }
        const TracebackEntry entry{f.function, f.globals, position.line};
        const bool own_entry = !std::exchange(skip_own_entry, false);
        if (f.kind.tag == FrameKindTag::Entry) {
            if (own_entry && !iteration_helper(entry.namespace_)) entries.push_back(entry);
            break;
        }
        if (f.function.is_absent())
            return SliceFailure{PyError::unsupported("a called frame has no function"), position};
        const Value function = f.function;
        const bool generator = f.kind.tag == FrameKindTag::Generator;
        const bool generator_stop = generator && !f.kind.continues;
        if (generator) {
            if (error.is_raised_marker() && st.pending_exception && pending_exception_is_instance(in, "StopIteration"))
                error = stop_iteration_left_body(ctx, f);
            finish_generator_frame(ctx);
        }
        pop_frame(st);
        // The function's name is read only for the message (nothing since the frame was left
        // allocates).
        if (!error.is_raised_marker() && is_control_kind(error))
            append_error_location(error, frame_function_name(ctx.heap, function), position);
        // The frames that collect the items for a builtin stand for that builtin's own loop.
        if (own_entry && !iteration_helper(entry.namespace_)) entries.push_back(entry);
        if (generator_stop) break;
        if (st.frames.empty()) panic("an unwound call frame has a caller");
        const Frame& caller = st.frames.back();
        from_callee = true;
        position = caller.ip > 0 ? caller.code->positions.at(caller.ip - 1) : SourceSpan{0, 0, 0, 0};
    }
    std::reverse(entries.begin(), entries.end());
    entries.insert(entries.end(), deeper.begin(), deeper.end());
    // The entries become the traceback; the last traceback's storage serves the next unwinding.
    std::swap(st.traceback, entries);
    entries.clear();
    st.unwound = std::move(entries);
    // Whoever ran these frames (a native call, the builtin stepping a generator) passes the
    // exception on with its own frames before them.
    if (error.is_raised_marker() && st.pending_exception) st.traceback_continued = *st.pending_exception;
    return SliceFailure{std::move(error), position};
}

namespace {

// The rest of a synchronous run whose first slice gave `result`, the synchronous depth raised
// for it: the slices to its end, the depth put back and the frames above `depth` left.
SliceResult complete_synchronous_run(RuntimeContext& ctx, std::size_t depth, SliceResult result) {
    ExecState& st = ctx.exec;
    while (result && result->kind == StepOutcome::Pending) result = run_slice(ctx);
    if (result && result->kind == StepOutcome::Blocked) {
        st.parked_call.reset();
        SourceSpan at{0, 0, 0, 0};
        if (!st.frames.empty()) {
            const Frame& f = st.frames.back();
            if (f.ip < f.code->positions.size()) at = f.code->positions[f.ip];
        }
        result = std::unexpected(SliceFailure{PyError::unsupported("waiting for input inside a synchronous call"), at});
    }
    --st.synchronous_depth;
    while (st.frames.size() > depth) {
        st.lower_water_marks(st.frames.back());
        st.frames.pop_back();
    }
    return result;
}

}  // namespace

SliceResult run_frames_to_completion(RuntimeContext& ctx, std::size_t depth) {
    ++ctx.exec.synchronous_depth;
    return complete_synchronous_run(ctx, depth, run_slice(ctx));
}

SliceResult run_code_synchronously(RuntimeContext& ctx, std::shared_ptr<const CodeObject> code,
                                   const FrameDescriptor& d) {
    ExecState& st = ctx.exec;
    auto frame = st.new_frame(std::move(code), 0, st.values.size(), d, FrameKind::entry());
    if (!frame) return std::unexpected(SliceFailure{std::move(frame.error()), SourceSpan{0, 0, 0, 0}});
    std::size_t depth = st.frames.size();
    st.frames.push_back(std::move(*frame));
    return run_frames_to_completion(ctx, depth);
}

SliceResult finish_plain_function_run(RuntimeContext& ctx, std::size_t depth, SliceResult result) {
    ExecState& st = ctx.exec;
    // The usual end: the function returned in its first slice, its frame the only one left.
    if (result && result->kind == StepOutcome::Return && st.frames.size() == depth + 1) [[likely]] {
        --st.synchronous_depth;
        st.lower_water_marks(st.frames.back());
        st.frames.pop_back();
        return result;
    }
    return complete_synchronous_run(ctx, depth, std::move(result));
}

std::expected<std::optional<StepOutcome>, SliceFailure> resume_parked_call(RuntimeContext& ctx) {
    ExecState& st = ctx.exec;
    ParkedCall call = std::move(*st.parked_call);
    st.parked_call.reset();
    if (call.kind == ParkedCall::Kind::WaitOnly) return std::optional<StepOutcome>();
    bool saved = st.suspension_allowed;
    st.suspension_allowed = st.synchronous_depth == 0;
    PyResult<Value> r = fail(PyError::unsupported("invalid parked call"));
    if (call.kind == ParkedCall::Kind::InputLine) {
        r = read_input_line(ctx);
    } else {
        auto def = decode_native_handle(call.callee);
        NativeCall args{call.arguments, {}};
        for (const auto& [s, v] : call.keywords) args.keywords.emplace_back(std::string(ctx.heap.symbols.name_of(s)), v);
        for (const Value& v : args.positional) ctx.heap.push_root(v);
        EngineRuntime rt(ctx);
        if (def && call.kind == ParkedCall::Kind::FunctionCall && def->function && def->function->module_handler)
            r = def->function->module_handler(rt, std::move(args));
        else if (def && call.kind == ParkedCall::Kind::MethodCall && def->function && def->function->method_handler)
            r = def->function->method_handler(rt, call.receiver, std::move(args));
    }
    st.suspension_allowed = saved;
    if (r) {
        st.values.push_back(*r);
        return std::optional<StepOutcome>();
    }
    PyError e = std::move(r.error());
    if (e.kind() == ErrorKindTag::Exit) return std::optional(StepOutcome::exit(e.detail()->code));
    if (e.kind() == ErrorKindTag::Suspend) {
        auto wait = std::move(e.take_detail()->wait);
        call.wait = wait ? std::shared_ptr<const WaitReason>(std::move(wait)) : call.wait;
        st.parked_call = Box<ParkedCall>::make(std::move(call));
        return std::optional(StepOutcome::of(StepOutcome::Blocked));
    }
    if (auto failure = propagate_error(ctx, std::move(e), call.position)) return std::unexpected(std::move(*failure));
    return std::optional<StepOutcome>();
}

}  // namespace tw::py::vm
