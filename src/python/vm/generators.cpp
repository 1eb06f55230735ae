// Generators and coroutines: making them, cutting a yielding frame out into its record and
// splicing it back, delivering yields and returns to the consuming instruction, native steps with
// send/throw/close, delegation with `yield from`, and the methods of generator objects.
#include "python/vm/generators.h"

#include "python/vm/iteration.h"
#include "python/vm/iteration_runtime.h"

#include <fmt/format.h>

#include <limits>

#include "base/panic.h"
#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/heap/scope_take.h"
#include "python/objects/truth.h"
#include "python/objects/value_access.h"
#include "python/vm/attributes.h"
#include "python/vm/call.h"
#include "python/vm/native_runtime.h"
#include "python/vm/engine.h"
#include "python/vm/native_runtime.h"
#include "python/vm/exceptions.h"
#include "python/vm/fed_iteration.h"
#include "python/vm/iterating_calls.h"
#include "python/vm/namespace.h"
#include "python/vm/protocols.h"
#include "python/vm/try.h"

namespace tw::py::vm {

namespace {

PyError stack_effect_error() { return PyError::unsupported("invalid bytecode stack effect"); }

PyError raise_pending(RuntimeContext& ctx, Value exc) {
    ctx.exec.pending_exception = exc;
    return PyError::raised();
}

// The instruction just before the top frame's resume position: what consumes the yields of the
// generator frame that was above it.
PyResult<const Instruction*> consumer_resume_instruction(const ExecState& st) {
    const Frame& f = st.frames.back();
    if (f.ip == 0 || f.ip - 1 >= f.code->instructions.size())
        return fail(PyError::unsupported("generator consumer has no resuming instruction"));
    return &f.code->instructions[f.ip - 1];
}

// The value just below a generator frame's values: the generator the frame runs.
GeneratorRecord* record_below(RuntimeContext& ctx, std::uint64_t value_base) {
    if (value_base == 0 || value_base > ctx.exec.values.size()) return nullptr;
    return generator_record(ctx.heap, ctx.exec.values[value_base - 1]);
}

bool is_generator(const Heap& heap, Value v) {
    const HeapSlot* s = heap.get_if_object(v);
    return s && s->kind() == HeapObjectKind::Generator;
}

// The return value of a finished generator, taken out of its record.
PyResult<Value> take_return_value(RuntimeContext& ctx, Value gen) {
    GeneratorRecord* r = generator_record(ctx.heap, gen);
    if (!r) return fail(PyError::unsupported("object is not a generator"));
    Value v = r->return_value;
    r->return_value = Value::none();
    ctx.heap.push_root(v);
    return v;
}

// What throwing into a generator suspended at `yield from` does once its delegate has answered.
struct DelegateThrow {
    enum Kind : std::uint8_t { Yield, Continue, ThrowOwn } kind = ThrowOwn;
    Value value;  // the yielded value, the delegate's result, or the exception for the own frame
};

// An error of the delegate as an exception to throw into the delegating frame.
PyResult<DelegateThrow> delegate_failed(RuntimeContext& ctx, PyError e) {
    TRY_ASSIGN(exc, propagate_pending_exception(interp(ctx), ctx.machine.meter, std::move(e)));
    return DelegateThrow{DelegateThrow::ThrowOwn, exc};
}

PyResult<DelegateThrow> throw_to_delegate(RuntimeContext& ctx, Value delegate, Value exc) {
    Interpreter& in = interp(ctx);
    TRY_ASSIGN(closing, value_is_exception_type(in, exc, "GeneratorExit"));
    if (closing) {
        if (is_generator(ctx.heap, delegate)) {
            if (auto closed = close_generator(ctx, delegate); !closed) return delegate_failed(ctx, std::move(closed.error()));
        } else {
            TRY_ASSIGN(close, py_getattr_by_name(ctx, delegate, "close"));
            if (close) {
                if (auto r = call_value(ctx, *close, {}); !r) return delegate_failed(ctx, std::move(r.error()));
            }
        }
        return DelegateThrow{DelegateThrow::ThrowOwn, exc};
    }
    if (is_generator(ctx.heap, delegate)) {
        auto r = generator_step_mode(ctx, delegate, ResumeMode{ResumeMode::Throw, exc});
        if (!r) return delegate_failed(ctx, std::move(r.error()));
        if (*r) return DelegateThrow{DelegateThrow::Yield, **r};
        TRY_ASSIGN(v, take_return_value(ctx, delegate));
        return DelegateThrow{DelegateThrow::Continue, v};
    }
    TRY_ASSIGN(thrower, py_getattr_by_name(ctx, delegate, "throw"));
    if (!thrower) return DelegateThrow{DelegateThrow::ThrowOwn, exc};
    TRY_ASSIGN(answer, send_to_delegate(ctx, *thrower, std::span<const Value>(&exc, 1)));
    switch (answer.kind) {
        case DelegateAnswer::Produced: return DelegateThrow{DelegateThrow::Yield, answer.value};
        case DelegateAnswer::Stopped: return DelegateThrow{DelegateThrow::Continue, answer.value};
        default: return DelegateThrow{DelegateThrow::ThrowOwn, answer.value};
    }
}

PyResult<std::optional<Value>> step_in_scope(RuntimeContext& ctx, Value gen, ResumeMode mode) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    heap.push_root(gen), heap.push_root(mode.value);
    const std::size_t gen_at = st.values.size();
    st.values.push_back(gen);
    struct PopGenerator {
        ExecState& st;
        std::size_t at;
        ~PopGenerator() {
            if (st.values.size() > at) st.values.resize(at);
        }
    } pop_generator{st, gen_at};

    // A generator suspended at `yield from` hands the exception to its delegate first.
    if (mode.kind == ResumeMode::Throw) {
        GeneratorRecord* r = generator_record(heap, gen);
        if (!r) return fail(PyError::unsupported("object is not a generator"));
        if (!r->finished && !r->executing && r->resume_position < r->code->instructions.size() &&
            r->code->instructions[r->resume_position].op == PyOpcode::YieldFrom) {
            if (r->saved_values.empty()) return fail(PyError::unsupported("yield from lost its subiterator"));
            Value delegate = r->saved_values.back();
            std::uint64_t target = r->code->instructions[r->resume_position].a;
            heap.push_root(delegate);
            r->executing = true;
            auto answer = throw_to_delegate(ctx, delegate, mode.value);
            if (GeneratorRecord* again = generator_record(heap, gen)) again->executing = false;
            if (!answer) return fail(std::move(answer.error()));
            if (answer->kind == DelegateThrow::Yield) return std::optional(answer->value);
            if (answer->kind == DelegateThrow::Continue) mode = ResumeMode{ResumeMode::ContinueWith, answer->value, target};
            else mode.value = answer->value;
        }
    }

    Value sent = mode.kind == ResumeMode::Throw ? Value::none() : mode.value;
    const std::size_t depth = st.frames.size();
    TRY_ASSIGN(resume, generator_resume(ctx, gen, sent, false));
    if (!resume.resumed) {
        if (mode.kind == ResumeMode::Throw) return fail(raise_pending(ctx, mode.value));
        // A value the generator returned under a loop that has not been taken yet stays for the
        // StopIteration of this step.
        if (GeneratorRecord* r = generator_record(heap, gen)) r->return_value = resume.return_value;
        return std::optional<Value>();
    }
    if (mode.kind == ResumeMode::Throw) {
        const Frame& f = st.frames.back();
        SourceSpan at = f.code->positions.empty() ? SourceSpan{0, 0, 0, 0}
                                                  : f.code->positions[f.ip > 0 ? std::min<std::uint64_t>(f.ip - 1, f.code->positions.size() - 1) : 0];
        st.pending_exception = mode.value;
        if (auto failure = propagate_error(ctx, PyError::raised(), at)) return fail(std::move(failure->error));
    } else if (mode.kind == ResumeMode::ContinueWith) {
        // The delegate lies just below the value pushed for it.
        if (st.values.size() < std::size_t(st.frames.back().value_base) + 2)
            return fail(PyError::unsupported("yield from lost its subiterator"));
        st.values.erase(st.values.end() - 2);
        st.frames.back().ip = mode.position;
    }
    SliceResult result = run_frames_to_completion(ctx, depth);
    if (GeneratorRecord* r = generator_record(heap, gen); r && r->executing) {
        // The frame was discarded without yielding or returning.
        r->executing = false;
        r->finished = true;
    }
    if (!result) return fail(std::move(result.error().error));
    switch (result->kind) {
        case StepOutcome::Yield: return std::optional(result->value);
        case StepOutcome::Return: return std::optional<Value>();
        case StepOutcome::Exit: return fail(PyError::exit(result->status));
        default:
            return fail(PyError::unsupported("a generator step cannot end with " + debug_text(*result)));
    }
}

PyResult<GeneratorRecord*> expect_generator_arg(RuntimeContext& ctx, Value self) {
    GeneratorRecord* r = generator_record(ctx.heap, self);
    if (!r) return fail(PyError::type_error("expected a generator"));
    return r;
}

}  // namespace

PyError stop_iteration_for(RuntimeContext& ctx, Value gen) {
    std::vector<Value> args;
    if (generator_record(ctx.heap, gen)) {
        auto v = take_return_value(ctx, gen);
        if (!v) return std::move(v.error());
        if (!v->is_none()) args.push_back(*v);
    }
    auto e = new_exception(interp(ctx), ctx.machine.meter, "StopIteration", std::move(args));
    if (!e) return std::move(e.error());
    return raise_pending(ctx, *e);
}

namespace {

PyResult<Value> step_or_stop(RuntimeContext& ctx, Value gen, ResumeMode mode) {
    TRY_ASSIGN(r, generator_step_mode(ctx, gen, mode));
    if (r) return *r;
    return fail(stop_iteration_for(ctx, gen));
}

// The exception a throw() argument stands for: an instance, or a class instantiated with no
// arguments (any class deriving from BaseException, builtin or defined in Python).
PyResult<Value> thrown_exception(RuntimeContext& ctx, Value v, std::optional<Value> value) {
    Interpreter& in = interp(ctx);
    auto base = type_id(BuiltinType::Exception);
    if (auto t = py_as_class(ctx, v)) {
        TRY_ASSIGN(sub, in.types.is_subtype(*t, base));
        if (sub) {
            if (value && !value->is_none()) {
                TRY_ASSIGN(inst, value_is_exception_type(in, *value, "BaseException"));
                if (inst) return *value;
                // A tuple holds the arguments, as `raise` of the class with them would pass them.
                const HeapSlot* vs = ctx.heap.get_if_object(*value);
                if (const auto* t = vs ? std::get_if<TuplePayload>(&vs->object) : nullptr) {
                    std::vector<Value> args(t->items.begin(), t->items.end());
                    return call_value(ctx, v, std::span<const Value>(args));
                }
                return call_value(ctx, v, std::span<const Value>(&*value, 1));
            }
            return call_value(ctx, v, {});
        }
    } else if (exception_type_name(in, v)) {
        if (value && !value->is_none())
            return fail(PyError::type_error("instance exception may not have a separate value"));
        return v;
    }
    TRY_ASSIGN(tn, type_name(ctx, v));
    return fail(PyError::type_error("exceptions must be classes or instances deriving from BaseException, not " + tn));
}

}  // namespace

namespace {

// Appends `v` to a record's list, which mostly has the room from the last suspension; one without
// room grows out of line.
[[gnu::always_inline]] inline void append_kept(std::vector<Value>& to, const Value& v) {
    if (to.size() < to.capacity()) [[likely]]
        to.push_back(v);
    else
        heap_detail::push_back_growing(to, v);
}

// Copies a stack's values from `base` on into a record's list (empty while the frame runs, its
// capacity kept from the last suspension).
template <class Stack>
void save_tail(std::vector<Value>& to, const Stack& stack, std::size_t base) {
    to.clear();
    for (std::size_t i = base; i < stack.size(); ++i) to.push_back(stack[i]);
}

// Moves the fast locals of the finished generator frame `f` into its record (whose list, empty
// while the frame runs, mostly has the room for them already), copied at once. A finished
// body's locals are never read again: they only keep what they refer to alive while the
// generator lives, so locals that refer to no heap object are not kept at all (the list, mostly
// out of the cache by now, is left alone).
[[gnu::always_inline]] inline void store_fast_locals(RuntimeContext& ctx, const Frame& f, GeneratorRecord& r) {
    if (!f.fast_locals) return;
    const ValueStack& locals = ctx.exec.locals;
    std::vector<Value>& to = r.saved_locals;
    to.clear();
    if (f.locals_base >= locals.size()) return;
    bool refers = false;
    for (const Value* p = locals.data() + f.locals_base; p != locals.end(); ++p) refers |= p->is_object();
    if (!refers) return;
    // Mostly a body's few locals, appended into the room the list kept.
    for (const Value* p = locals.data() + f.locals_base; p != locals.end(); ++p) append_kept(to, *p);
}

}  // namespace

GeneratorRecord* generator_record(Heap& heap, Value v) {
    const HeapSlot* live = v.is_object() ? heap.resolve(v.handle()) : nullptr;
    if (!live || live->kind() != HeapObjectKind::Generator) return nullptr;
    return std::get<GeneratorPayload>(heap.slot_mut_resolved(live).object).record.get();
}

PyResult<Value> make_generator(RuntimeContext& ctx, Value function, Value scope, Value globals,
                               std::shared_ptr<const CodeObject> code) {
    Box<GeneratorRecord> rec = ctx.heap.take_generator_record();
    rec->function = function;
    rec->scope = scope;
    rec->globals = globals;
    rec->code_size = code->instructions.size();
    rec->code = std::move(code);
    rec->coroutine = rec->code->is_async;
    if (rec->code->generator_fast_locals) {
        // The bound arguments move out of the scope's slots; the scope keeps its size.
        const HeapSlot* live = ctx.heap.get_if_object(scope);
        if (live && live->kind() == HeapObjectKind::Namespace) {
            auto& slots = std::get<NamespacePayload>(ctx.heap.slot_mut_resolved(live).object).scope->slots;
            rec->fast_locals = true;
            rec->saved_locals.assign(slots.begin(), slots.end());
            std::fill(slots.begin(), slots.end(), Value::absent());
        }
    }
    return ctx.heap.allocate_generator(GeneratorPayload{std::move(rec)}, ctx.roots, ctx.machine.meter);
}

namespace {

// The fields of a record taken to be filled, but its locals' list and its scope.
[[gnu::always_inline]] inline void fill_fast_record(GeneratorRecord& rec, Value function, Value globals,
                                                    const std::shared_ptr<const CodeObject>& code) {
    rec.function = function;
    rec.globals = globals;
    rec.code_size = code->instructions.size();
    // A reused record often ran the same code: its owner stays, with no count to change.
    if (rec.code != code) rec.code = code;
    rec.coroutine = code->is_async;
    rec.fast_locals = code->generator_fast_locals;
}

}  // namespace

PyResult<Value> make_fast_generator(RuntimeContext& ctx, Value function, Value scope, Value globals,
                                    const std::shared_ptr<const CodeObject>& code, std::span<const Value> locals,
                                    std::size_t count) {
    // Every field but the saved stacks, return value and position (which come back empty) is
    // written here: a reused record keeps the rest until then.
    Box<GeneratorRecord> rec = ctx.heap.take_generator_record_to_fill();
    // The bound values, then unbound slots up to `count` (a record taken for reuse keeps the
    // capacity of its list).
    std::vector<Value>& saved = rec->saved_locals;
    const std::size_t bound = std::min(locals.size(), count);
    saved.assign(count, Value::absent());
    Value* const slots = saved.data();
    for (std::size_t i = 0; i < bound; ++i) slots[i] = locals[i];
    fill_fast_record(*rec, function, globals, code);
    rec->scope = scope;
    return ctx.heap.allocate_generator(GeneratorPayload{std::move(rec)}, ctx.roots, ctx.machine.meter);
}

namespace {

// The bytes a stack's entries take.
template <class S>
[[gnu::always_inline]] inline std::size_t byte_size(const S& stack) {
    return std::size_t(reinterpret_cast<const char*>(std::to_address(stack.end())) -
                       reinterpret_cast<const char*>(std::to_address(stack.begin())));
}

// Whether every stack fits a frame's 32-bit bases with the record's locals moved onto them.
[[gnu::always_inline]] inline bool heights_fit(const ExecState& st, const GeneratorRecord& r) {
    constexpr std::uint64_t kMaxHeight = std::numeric_limits<std::uint32_t>::max();
    return (st.active_exceptions.size() | st.values.size() | st.handlers.size() | st.with_stack.size() |
            (st.locals.size() + r.saved_locals.size())) <= kMaxHeight;
}

// The stacks' heights a frame entered now takes as its bases.
struct FrameBases {
    std::uint32_t exceptions, values, handlers, withs;
    explicit FrameBases(const ExecState& st)
        : exceptions(std::uint32_t(st.active_exceptions.size())),
          values(std::uint32_t(st.values.size())),
          handlers(std::uint32_t(st.handlers.size())),
          withs(std::uint32_t(st.with_stack.size())) {}
    FrameBases(std::size_t exceptions, std::size_t values, std::size_t handlers, std::size_t withs)
        : exceptions(std::uint32_t(exceptions)),
          values(std::uint32_t(values)),
          handlers(std::uint32_t(handlers)),
          withs(std::uint32_t(withs)) {}
};

// Fills the frame slot on top of the frame stack (a stale frame without a code owner) with the
// frame that continues the generator of `r`, at the stacks' heights `bases`; `waits` is the
// instruction of the frame below consuming it, when the caller knows it.
[[gnu::always_inline]] inline Frame& enter_generator_frame(ExecState& st, GeneratorRecord& r, bool consumer,
                                                           const FrameBases& bases,
                                                           FrameKind::Consumer waits = FrameKind::Consumer::Unread) {
    Frame& frame = st.frames.push_slot();
    frame.fast_locals = 0;
    frame.locals_base = 0;
    frame.scope = r.scope;
    frame.globals = r.globals;
    frame.function = r.function;
    // The frame's function (a root of the frame) holds the code, else the frame holds it itself.
    frame.code = r.code.get();
    if (r.function.is_absent()) [[unlikely]]
        frame.code_owner = r.code;
    frame.ip = r.resume_position;
    frame.exc_base = bases.exceptions;
    frame.value_base = bases.values;
    frame.handler_base = bases.handlers;
    frame.with_base = bases.withs;
    frame.own_scope = true;
    frame.class_body = false;
    frame.kind = FrameKind{FrameKindTag::Generator, consumer, false, waits};
    r.executing = true;
    r.delegating = false;
    return frame;
}

// start_fast_generator's steps; with `Await`, the generator is also entered at once for the top
// frame's `await` of it (see start_awaited_fast_generator) when it was made without a collection,
// its body keeps its locals in fast slots and a resumption would enter it: the bound values then
// go straight to the locals' stack instead of through the record. The result says whether it was
// entered.
template <bool Await>
[[gnu::always_inline]] inline PyResult<bool> make_fast_generator_at(RuntimeContext& ctx, Value fn_value,
                                                                   const FunctionRecord& rec, Value receiver,
                                                                   std::uint64_t args_at, std::uint64_t callee_at,
                                                                   std::uint64_t nlocals, std::uint64_t consumer_ip) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    ResourceMeter& meter = ctx.machine.meter;
    const CodeObject& code = *rec.code;
    // A body whose locals live in its scope (it makes functions, or has none) finds the bound
    // values in the scope's slots, as bind_slots puts them there; the record keeps no locals.
    const bool fast = code.generator_fast_locals;
    // The bound values leave the value stack, rooted, straight into the locals' list of the
    // generator's record (as make_fast_generator writes it: the values, then unbound slots up to
    // the locals' count). An awaited one, or one whose locals live in its scope, keeps them here
    // until it is known where they go.
    Box<GeneratorRecord> made = heap.take_generator_record_to_fill();
    std::vector<Value>& saved = made->saved_locals;
    saved.clear();
    // Left unwritten until the values are copied in.
    union BoundValues {
        Value at[kFastGeneratorArguments + 1];
        BoundValues() {}
    } bound_values;
    Value* const bound = bound_values.at;
    const bool held = Await || !fast;
    if (!held) {
        // A new record's list (or one kept from a body of fewer locals) gets its room at once,
        // not by growing through every smaller room on the way.
        if (saved.capacity() < nlocals) [[unlikely]]
            saved.reserve(nlocals);
        for (std::uint64_t i = 0; i < nlocals; ++i) saved.emplace_back(Value::absent());
    }
    Value* const slots = held ? bound : saved.data();
    const std::uint64_t room = held ? kFastGeneratorArguments + 1 : nlocals;
    std::size_t n = 0;
    // push_root written out: most of these are objects.
    const auto root = [&heap](Value v) {
        if (v.is_object()) heap.push_root_handle(v.handle());
    };
    root(fn_value);
    if (receiver.is_present()) {
        if (n < room) slots[n] = receiver;
        ++n;
        root(receiver);
    }
    for (const Value* p = st.values.data() + args_at; p != st.values.end(); ++p) {
        if (n < room) slots[n] = *p;
        ++n;
        root(*p);
    }
    st.values.set_end(st.values.data() + callee_at);
    const std::size_t kept = std::min<std::size_t>(n, std::min<std::uint64_t>(room, nlocals));
    // The awaited body's values, then unbound slots, as the record would hold them.
    const auto fill_saved = [&](GeneratorRecord& r) {
        if (Await && fast) {
            r.saved_locals.assign(nlocals, Value::absent());
            for (std::size_t i = 0; i < kept; ++i) r.saved_locals[i] = bound[i];
        }
    };
    // Its scope keeps unbound slots of the locals' count (or the values, for a body whose locals
    // live there); the values go to the generator. Both are made at once when neither collects.
    GeneratorRecord& filled = *made;
    fill_fast_record(filled, fn_value, rec.globals, rec.code);
    Value scope, gen = Value::absent();
    Namespace* ns = heap.make_scope_and_generator(nlocals, made, scope, gen, meter);
    const bool at_once = ns != nullptr;
    if (!at_once) fill_saved(filled);
    if (!ns && (ns = heap.try_scope(nlocals, scope, meter))) heap.push_root_handle(scope.handle());
    if (ns) [[likely]] {
        ns->parent = rec.closure;
        // A reused namespace often held the same function's names: the pointer stays.
        if (ns->slot_names != code.local_names) ns->slot_names = code.local_names;
        if (!fast)
            for (std::size_t i = 0; i < kept; ++i) ns->slots[i] = bound[i];
    } else {
        TRY_ASSIGN(bound_scope, bind_slots(interp(ctx), meter, rec.closure, code.local_names,
                                           std::span<const Value>(bound, fast ? 0 : kept), nlocals));
        scope = bound_scope;
    }
    filled.scope = scope;
    if (gen.is_absent()) [[unlikely]] {
        TRY_ASSIGN(made_apart, heap.allocate_generator(GeneratorPayload{std::move(made)}, ctx.roots, meter));
        gen = made_apart;
    }
    st.values.push_back(gen);
    if constexpr (Await) {
        // A body whose locals live in its scope is resumed as any made generator is.
        if (!at_once || !fast) return false;
        // resume_consumed's steps for a record not yet started and sent None, which it passes
        // by being new: its frame over the generator, consumed by the top frame's YieldFrom.
        if (st.call_depth >= ExecState::kMaxCallDepth || filled.saved_blocks ||
            (byte_size(st.active_exceptions) | byte_size(st.values) | byte_size(st.handlers) |
             byte_size(st.with_stack) | (byte_size(st.locals) + nlocals * sizeof(Value))) >
                std::numeric_limits<std::uint32_t>::max()) [[unlikely]] {
            fill_saved(filled);
            return false;
        }
        st.frames.back().ip = consumer_ip;
        Frame& frame = enter_generator_frame(st, filled, true, FrameBases(st), FrameKind::Consumer::YieldFrom);
        frame.fast_locals = 1;
        frame.locals_base = std::uint32_t(st.locals.size());
        // A body's few values, copied one by one (no call for so few: mostly one, which the
        // compiler's loop would still hand to memcpy).
        Value* const locals = st.locals.extend_uninitialized(nlocals);
        if (n == 1) [[likely]]
            locals[0] = bound[0];
        else
            for (std::size_t i = 0; i < n; ++i) locals[i] = bound[i];
        for (std::size_t i = n; i < nlocals; ++i) locals[i] = Value::absent();
        ++st.call_depth;
        return true;
    }
    return false;
}

}  // namespace

[[gnu::hot]]
PyResult<StepOutcome> start_fast_generator(RuntimeContext& ctx, Value fn_value, const FunctionRecord& rec,
                                           Value receiver, std::uint64_t args_at, std::uint64_t callee_at,
                                           std::uint64_t nlocals) {
    auto made = make_fast_generator_at<false>(ctx, fn_value, rec, receiver, args_at, callee_at, nlocals, 0);
    if (!made) [[unlikely]]
        return fail(std::move(made.error()));
    return StepOutcome::of(StepOutcome::Next);
}

[[gnu::hot]]
PyResult<bool> start_awaited_fast_generator(RuntimeContext& ctx, Value fn_value, const FunctionRecord& rec,
                                            std::uint64_t args_at, std::uint64_t callee_at, std::uint64_t nlocals,
                                            std::uint64_t consumer_ip) {
    return make_fast_generator_at<true>(ctx, fn_value, rec, Value::absent(), args_at, callee_at, nlocals, consumer_ip);
}

PyResult<Value> instance_generator(RuntimeContext& ctx, Value fn, Value v) {
    const HeapSlot* fs = fn.is_object() ? ctx.heap.resolve(fn.handle()) : nullptr;
    const FunctionPayload* fp = fs ? std::get_if<FunctionPayload>(&fs->object) : nullptr;
    if (!fp || fp->record->code->is_async || !fast_generator_call(*fp->record, 1)) return Value::absent();
    ValueStack& stack = ctx.exec.values;
    const std::uint64_t callee_at = stack.size();
    stack.push_back(fn);
    stack.push_back(v);
    auto made = start_fast_generator(ctx, fn, *fp->record, Value::absent(), callee_at + 1, callee_at,
                                     fp->record->code->local_names->size());
    if (!made) {
        if (stack.size() > callee_at) stack.resize(callee_at);
        return fail(std::move(made.error()));
    }
    const Value gen = stack.back();
    stack.pop_back();
    return gen;
}

namespace {

// Moves a record's saved values onto the end of a stack.
[[gnu::always_inline]] inline void restore_values(ValueStack& to, std::vector<Value>& from) {
    if (const std::size_t n = from.size(); n != 0) {
        Value* at = to.extend_uninitialized(n);
        const Value* src = from.data();
        for (std::size_t i = 0; i < n; ++i) at[i] = src[i];
        from.clear();
    }
}

// Moves the values of a stack from `base` on into a record's list (which keeps its capacity from
// the last suspension), and cuts the stack there.
[[gnu::always_inline]] inline void move_tail(std::vector<Value>& to, ValueStack& stack, std::size_t base) {
    Value* const first = stack.data() + base;
    to.clear();
    // The list mostly has the room from the last suspension.
    for (const Value* p = first; p != stack.end(); ++p) append_kept(to, *p);
    stack.set_end(first);
}

// Copies the values from `first` to `last` into a record's list (which keeps its capacity from
// the last suspension), as move_tail does, the end read once.
[[gnu::always_inline]] inline void keep_values(std::vector<Value>& to, const Value* first, const Value* last) {
    to.clear();
    // Mostly one value: a delegate, or a body's one local.
    if (last - first == 1) [[likely]] {
        to.push_back(*first);
        return;
    }
    for (; first != last; ++first) to.push_back(*first);
}

// Pushes the frame that continues a generator able to run (neither executing nor finished, and
// sent None unless started) whose record is `r`, the generator lying on top of the value stack.
void push_generator_frame(ExecState& st, GeneratorRecord& r, Value sent, bool consumer) {
    const bool started = r.resume_position != 0;
    Frame& frame = enter_generator_frame(st, r, consumer, FrameBases(st));
    // Most suspensions saved only a few values: the other stacks are left alone when empty.
    restore_values(st.values, r.saved_values);
    if (!r.saved_exceptions.empty()) {
        st.active_exceptions.insert(st.active_exceptions.end(), r.saved_exceptions.begin(), r.saved_exceptions.end());
        r.saved_exceptions.clear();
    }
    if (!r.saved_handlers.empty()) {
        for (const auto& h : r.saved_handlers)
            st.handlers.push_back(HandlerRecord{h[0], frame.value_base + h[1], frame.exc_base + h[2]});
        r.saved_handlers.clear();
    }
    if (!r.saved_with.empty()) {
        st.with_stack.insert(st.with_stack.end(), r.saved_with.begin(), r.saved_with.end());
        r.saved_with.clear();
    }
    r.saved_blocks = false;
    if (r.fast_locals) {
        frame.fast_locals = 1;
        frame.locals_base = std::uint32_t(st.locals.size());
        restore_values(st.locals, r.saved_locals);
    }
    if (started) st.values.push_back(sent);
    ++st.call_depth;
}

}  // namespace

PyResult<ResumeResult> generator_resume(RuntimeContext& ctx, Value gen, Value sent, bool consumer) {
    ExecState& st = ctx.exec;
    if (st.call_depth >= ExecState::kMaxCallDepth)
        return fail(PyError::exception("RecursionError", "maximum recursion depth exceeded"));
    GeneratorRecord* r = generator_record(ctx.heap, gen);
    if (!r) return fail(PyError::unsupported("object is not a generator"));
    if (r->executing) return fail(PyError::value_error("generator already executing"));
    if (r->finished) {
        Value v = r->return_value;
        r->return_value = Value::none();
        ctx.heap.push_root(v);
        return ResumeResult{false, v};
    }
    if (r->resume_position == 0 && !sent.is_none())
        return fail(PyError::type_error("can't send non-None value to a just-started generator"));
    if (!heights_fit(st, *r)) return fail(PyError::unsupported("VM stack depth exceeds the frame index range"));
    push_generator_frame(st, *r, sent, consumer);
    return ResumeResult{true, Value::none()};
}

namespace {

// Moves a record's saved handlers (heights relative to the frame's bases), exceptions being
// handled and with entries onto their stacks, for a frame whose value and exception bases are
// `value_base` and `exc_base`.
[[gnu::noinline]] void restore_blocks(ExecState& st, GeneratorRecord& r, std::size_t value_base, std::size_t exc_base) {
    r.saved_blocks = false;
    st.active_exceptions.insert(st.active_exceptions.end(), r.saved_exceptions.begin(), r.saved_exceptions.end());
    r.saved_exceptions.clear();
    for (const auto& h : r.saved_handlers) st.handlers.push_back(HandlerRecord{h[0], value_base + h[1], exc_base + h[2]});
    r.saved_handlers.clear();
    st.with_stack.insert(st.with_stack.end(), r.saved_with.begin(), r.saved_with.end());
    r.saved_with.clear();
}

// Moves the top frame's handlers, exceptions being handled and with entries into its record (whose
// lists are empty while it runs), as `yield_value` does, and cuts those stacks at its bases.
[[gnu::noinline]] void save_blocks(ExecState& st, GeneratorRecord& r, const Frame& f) {
    save_tail(r.saved_exceptions, st.active_exceptions, f.exc_base);
    save_tail(r.saved_with, st.with_stack, f.with_base);
    r.saved_handlers.clear();
    for (std::size_t i = f.handler_base; i < st.handlers.size(); ++i) {
        const HandlerRecord& h = st.handlers[i];
        r.saved_handlers.push_back({h.handler_ip, h.value_height > f.value_base ? h.value_height - f.value_base : 0,
                                    h.exception_height > f.exc_base ? h.exception_height - f.exc_base : 0});
    }
    if (st.active_exceptions.size() > f.exc_base) st.active_exceptions.resize(f.exc_base);
    if (st.handlers.size() > f.handler_base) st.handlers.resize(f.handler_base);
    if (st.with_stack.size() > f.with_base) st.with_stack.resize(f.with_base);
    r.saved_blocks = true;
}

// Resumes the generator `gen` (a live generator slot lying on top of the value stack) for the top
// frame to consume, with `sent` pushed for its suspended `yield`: its frame, or null (nothing
// changed) when the general path must take the instruction.
// `below`, when given, is the top frame, a generator frame resumed in the same chain with no
// handlers, exceptions being handled or with entries restored by it or under it: the heights of
// those stacks are its bases still, and were found to fit when the chain's first frame was entered.
// `delegating` tells whether the frame resumed continues at a `yield from` of a generator lying
// below the value sent (the record's mark, read before entering clears it).
[[gnu::always_inline]] inline Frame* resume_consumed(RuntimeContext& ctx, const HeapSlot* gen, Value sent,
                                                     bool& blocks, bool& delegating, FrameKind::Consumer waits,
                                                     const Frame* below = nullptr) {
    ExecState& st = ctx.exec;
    GeneratorRecord& r = *std::get_if<GeneratorPayload>(&ctx.heap.slot_mut_resolved(gen).object)->record;
    const std::uint64_t position = r.resume_position;
    if (st.call_depth >= ExecState::kMaxCallDepth || r.executing || r.finished || (position == 0 && !sent.is_none()))
        [[unlikely]]
        return nullptr;
    delegating = r.delegating && position != 0;
    // As `heights_fit`, on the stacks' sizes in bytes (each entry takes at least 16): a height
    // too large for it leaves the resume to the general path, which checks the counts.
    const std::size_t saved = r.saved_values.size(), saved_locals = r.saved_locals.size();
    const std::size_t values = st.values.size(), locals = st.locals.size();
    FrameBases bases(0, values, 0, 0);
    if (below) {
        if ((byte_size(st.values) | (byte_size(st.locals) + saved_locals * sizeof(Value))) >
            std::numeric_limits<std::uint32_t>::max()) [[unlikely]]
            return nullptr;
        bases.exceptions = below->exc_base;
        bases.handlers = below->handler_base;
        bases.withs = below->with_base;
    } else {
        if ((byte_size(st.active_exceptions) | byte_size(st.values) | byte_size(st.handlers) |
             byte_size(st.with_stack) | (byte_size(st.locals) + saved_locals * sizeof(Value))) >
            std::numeric_limits<std::uint32_t>::max()) [[unlikely]]
            return nullptr;
        bases = FrameBases(st);
    }
    Frame& frame = enter_generator_frame(st, r, true, bases, waits);
    // The saved values, then the value sent to a started body's `yield`.
    const bool started = position != 0;
    Value* to = st.values.extend_uninitialized(saved + started);
    const Value* from = r.saved_values.data();
    if (saved == 1) [[likely]]
        to[0] = from[0];
    else
        for (std::size_t i = 0; i < saved; ++i) to[i] = from[i];
    if (started) to[saved] = sent;
    r.saved_values.clear();
    // Handlers, exceptions being handled and with entries the body held across its yield.
    if (r.saved_blocks) [[unlikely]] {
        if (!r.saved_exceptions.empty() || !r.saved_handlers.empty() || !r.saved_with.empty()) blocks = true;
        restore_blocks(st, r, values, bases.exceptions);
    }
    if (r.fast_locals) {
        frame.fast_locals = 1;
        frame.locals_base = std::uint32_t(locals);
        Value* slots = st.locals.extend_uninitialized(saved_locals);
        const Value* kept = r.saved_locals.data();
        if (saved_locals == 1) [[likely]]
            slots[0] = kept[0];
        else
            for (std::size_t i = 0; i < saved_locals; ++i) slots[i] = kept[i];
        r.saved_locals.clear();
    }
    ++st.call_depth;
    return &frame;
}

// `resume_consumed` of a chain's frame entered after another restored handlers, exceptions being
// handled or with entries (a chain's first frame takes it inline).
[[gnu::noinline]] Frame* resume_consumed_out_of_line(RuntimeContext& ctx, const HeapSlot* gen, Value sent, bool& blocks,
                                                     bool& delegating, FrameKind::Consumer waits) {
    return resume_consumed(ctx, gen, sent, blocks, delegating, waits);
}

}  // namespace

[[gnu::hot]]
bool resume_fed_generator_at(RuntimeContext& ctx, const HeapSlot* gen) {
    bool blocks = false, delegating = false;
    Frame* f = resume_consumed(ctx, gen, Value::none(), blocks, delegating, FrameKind::Consumer::Unread);
    if (!f) [[unlikely]]
        return false;
    f->kind.fed = true;
    return true;
}

bool resume_fed_generator(RuntimeContext& ctx, Value gen) {
    const HeapSlot* s = gen.is_object() ? ctx.heap.resolve(gen.handle()) : nullptr;
    if (!s || s->kind() != HeapObjectKind::Generator) [[unlikely]]
        return false;
    return resume_fed_generator_at(ctx, s);
}

Resumed resume_consumed_generators(RuntimeContext& ctx, const HeapSlot* gen, Value sent, std::uint64_t left,
                                   FrameKind::Consumer waits) {
    bool blocks = false, delegating = false;
    Frame* f = resume_consumed(ctx, gen, sent, blocks, delegating, waits);
    if (!f) [[unlikely]]
        return Resumed{};
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    // While the frame resumed waits at a `yield from` of a generator (the value sent on top, the
    // delegate below it), the loop's next instruction would be that YieldFrom: it runs here, as
    // the loop runs it, when the slice has an instruction left for it.
    // The last code found to end closed: a chain of one body's generators looks at it once.
    const CodeObject* closed = nullptr;
    while (left != 0) {
        const HeapSlot* d;
        if (delegating) [[likely]] {
            // Its next instruction is the YieldFrom, and its delegate, a generator its record
            // held, lies below the value sent.
            d = heap.resolve(st.values.end()[-2].handle());
        } else {
            const std::vector<Instruction>& instructions = f->code->instructions;
            if (!stack_above(instructions, f->ip) || instructions[f->ip].op != PyOpcode::YieldFrom) [[likely]]
                break;
            if (st.values.size() < std::size_t(f->value_base) + 2) break;
            const Value delegate = st.values.end()[-2];
            d = delegate.is_object() ? heap.resolve(delegate.handle()) : nullptr;
        }
        if (!d || d->kind() != HeapObjectKind::Generator) [[unlikely]]
            break;
        // A code that does not end closed leaves the loop for its header instead.
        if (f->code != closed) {
            const std::vector<Instruction>& instructions = f->code->instructions;
            const PyOpcode last = instructions.back().op;
            if (last != PyOpcode::Halt && last != PyOpcode::ReturnValue && last != PyOpcode::Jump) break;
            closed = f->code;
        }
        const Value value = st.values.back();
        st.values.pop_back();
        ++f->ip;
        constexpr FrameKind::Consumer kYieldFrom = FrameKind::Consumer::YieldFrom;
        Frame* next = blocks ? resume_consumed_out_of_line(ctx, d, value, blocks, delegating, kYieldFrom)
                             : resume_consumed(ctx, d, value, blocks, delegating, kYieldFrom, f);
        if (!next) {
            // The instruction is left to the loop, which takes the general path.
            --f->ip;
            st.values.push_back(value);
            break;
        }
        f = next;
        --left;
    }
    return Resumed{true, blocks, left};
}

namespace {

// Cuts the top frame (a generator frame) out into its record, its part of every stack with it,
// to resume at `resume`.
// Whether it held handlers, exceptions being handled or with entries.
[[gnu::always_inline]] inline bool suspend_top_frame(ExecState& st, GeneratorRecord& r, std::uint64_t resume) {
    const Frame& f = st.frames.back();
    bool blocks = false;
    if (stack_above(st.handlers, f.handler_base) || stack_above(st.active_exceptions, f.exc_base) ||
        stack_above(st.with_stack, f.with_base)) [[unlikely]] {
        save_blocks(st, r, f);
        blocks = true;
    }
    move_tail(r.saved_values, st.values, f.value_base);
    if (f.fast_locals && stack_above(st.locals, f.locals_base)) move_tail(r.saved_locals, st.locals, f.locals_base);
    r.resume_position = resume;
    r.executing = false;
    st.frames.pop_back();
    if (st.call_depth > 0) --st.call_depth;
    return blocks;
}

}  // namespace

PyResult<StepOutcome> yield_value(RuntimeContext& ctx, Value v, std::uint64_t resume) {
    ExecState& st = ctx.exec;
    ctx.heap.push_root(v);
    for (;;) {
        Frame& f = st.frames.back();
        f.ip = resume;
        if (f.kind.tag != FrameKindTag::Generator) return StepOutcome::yielding(v);
        const bool consumer = f.kind.continues, fed = f.kind.fed;
        // The frame's part of every stack moves into the record (whose lists keep their capacity).
        if (GeneratorRecord* r = record_below(ctx, f.value_base)) suspend_top_frame(st, *r, resume);
        else pop_frame(st);
        if (!consumer) return StepOutcome::yielding(v);
        if (fed) return fed_yield(ctx, v);
        if (st.frames.empty()) return fail(PyError::unsupported("generator consumer is not iterating"));
        TRY_ASSIGN(in, consumer_resume_instruction(st));
        if (in->op == PyOpcode::ForIter) {
            st.values.push_back(v);
            return StepOutcome::of(StepOutcome::Refresh);
        }
        if (in->op != PyOpcode::YieldFrom) return fail(PyError::unsupported("generator consumer is not iterating"));
        // The delegating generator yields the value in turn, to resume at its `yield from`.
        resume = st.frames.back().ip - 1;
    }
}

namespace {

// The record of the generator frame `f` when the value below its values is a live generator (the
// write barrier applied), else null.
[[gnu::always_inline]] inline GeneratorRecord* running_record(Heap& heap, const ValueStack& values, const Frame& f) {
    if (f.value_base == 0 || !stack_above(values, f.value_base - 1)) [[unlikely]]
        return nullptr;
    const Value gen = values[f.value_base - 1];
    const HeapSlot* s = gen.is_object() ? heap.resolve(gen.handle()) : nullptr;
    if (!s || s->kind() != HeapObjectKind::Generator) [[unlikely]]
        return nullptr;
    return std::get_if<GeneratorPayload>(&heap.slot_mut_resolved(s).object)->record.get();
}

// The opcode of the instruction before the resume position of `f`, which consumes the yields of
// the generator frame above it; Halt when there is none.
[[gnu::always_inline]] inline PyOpcode consuming_opcode(const Frame& f) {
    if (f.ip == 0 || !stack_above(f.code->instructions, f.ip - 1)) [[unlikely]]
        return PyOpcode::Halt;
    return f.code->instructions[f.ip - 1].op;
}

// The kinds of a generator frame the fast loop resumed for the frame below to consume, by the
// instruction that frame waits at, as one word: such a frame passes its yields down, and the value
// below its values is its generator, a live one (the frame below holds it there unchanged).
constexpr std::uint32_t kind_word(FrameKind k) { return std::bit_cast<std::uint32_t>(k); }
constexpr std::uint32_t kWaitsAtForLoop =
    kind_word(FrameKind{FrameKindTag::Generator, true, false, FrameKind::Consumer::ForLoop});
constexpr std::uint32_t kWaitsAtYieldFrom =
    kind_word(FrameKind{FrameKindTag::Generator, true, false, FrameKind::Consumer::YieldFrom});

// A generator frame that passes a value it yields to the frame below: resumed for that frame to
// consume, by an instruction rather than natively, and not fed to a builtin.
[[gnu::always_inline]] inline bool passes_yields(const Frame& f) {
    return f.kind.tag == FrameKindTag::Generator && f.kind.continues && !f.kind.fed;
}

// The record of the generator frame `f` (above another) when it passes its yields to the frame
// below, with the opcode consuming them there; null otherwise.
[[gnu::always_inline]] inline GeneratorRecord* passing_record(Heap& heap, const ValueStack& values, const Frame& f,
                                                              PyOpcode& op) {
    const std::uint32_t word = kind_word(f.kind);
    if (word == kWaitsAtYieldFrom || word == kWaitsAtForLoop) [[likely]] {
        op = word == kWaitsAtYieldFrom ? PyOpcode::YieldFrom : PyOpcode::ForIter;
        const HeapSlot* s = heap.resolve(values.data()[f.value_base - 1].handle());
        if (!s || s->kind() != HeapObjectKind::Generator) [[unlikely]]
            return nullptr;
        return std::get_if<GeneratorPayload>(&heap.slot_mut_resolved(s).object)->record.get();
    }
    if (!passes_yields(f)) return nullptr;
    op = consuming_opcode((&f)[-1]);
    return running_record(heap, values, f);
}


}  // namespace

namespace {

// Suspends the `n` top frames, generator frames whose records are `records` from the top down,
// each consumed by the frame below it at its `yield from` but the lowest, which is to resume at
// `resume`; no frame of them holds handlers, exceptions being handled or with entries. Each frame's
// values and locals are cut off in turn from the top, and the stacks lowered once.
[[gnu::noinline]] void suspend_chain(ExecState& st, GeneratorRecord* const* records, std::size_t n,
                                     std::uint64_t resume) {
    Value* const values = st.values.data();
    Value* const locals = st.locals.data();
    Value* values_end = st.values.end();
    Value* locals_end = st.locals.end();
    for (std::size_t k = 0; k < n; ++k) {
        Frame& top = st.frames.back();
        GeneratorRecord& rec = *records[k];
        Value* const base = std::min(values + top.value_base, values_end);
        keep_values(rec.saved_values, base, values_end);
        // Every frame but the top waits at its `yield from` of the generator of the frame above,
        // the last of its values.
        rec.delegating = k != 0 && base != values_end;
        values_end = base;
        if (top.fast_locals && locals + top.locals_base < locals_end) {
            Value* const from = locals + top.locals_base;
            keep_values(rec.saved_locals, from, locals_end);
            locals_end = from;
        }
        rec.resume_position = resume;
        rec.executing = false;
        st.frames.pop_back();
        resume = st.frames.back().ip - 1;
    }
    st.values.set_end(values_end);
    st.locals.set_end(locals_end);
    st.call_depth = st.call_depth > n ? st.call_depth - n : 0;
}

// `yield_to_loop` through delegating frames, each suspended at its `yield from`, between the top
// frame (whose record is `r`) and the `for` loop; `op` is the opcode consuming the top frame.
[[gnu::noinline]] LoopYield yield_through_delegates(RuntimeContext& ctx, Value v, std::uint64_t resume,
                                                    GeneratorRecord* r, PyOpcode op) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    const Frame* const first = st.frames.begin();
    const Frame* f = st.frames.end() - 1;
    // Every frame of the chain is a resumed generator, so the call depth bounds it.
    constexpr std::size_t kMostFrames = ExecState::kMaxCallDepth + 1;
    GeneratorRecord* records[kMostFrames];
    std::size_t n = 0;
    records[n++] = r;
    while (op != PyOpcode::ForIter) {
        if (op != PyOpcode::YieldFrom || --f == first || n == kMostFrames) return LoopYield::Refused;
        r = passing_record(heap, st.values, *f, op);
        if (!r) return LoopYield::Refused;
        records[n++] = r;
    }
    // As `yield_value`: each frame's part of every stack moves into its record, and a delegating
    // frame yields the value in turn, to resume at its `yield from`.
    const Frame& lowest = st.frames.end()[-std::ptrdiff_t(n)];
    if (stack_above(st.handlers, lowest.handler_base) || stack_above(st.active_exceptions, lowest.exc_base) ||
        stack_above(st.with_stack, lowest.with_base)) [[unlikely]] {
        bool blocks = false;
        for (std::size_t k = 0; k < n; ++k) {
            blocks |= suspend_top_frame(st, *records[k], resume);
            resume = st.frames.back().ip - 1;
        }
        st.values.push_back(v);
        return blocks ? LoopYield::Blocks : LoopYield::Frames;
    }
    // None lies below the lowest frame's bases (a frame's bases are the heights at its entry), so
    // no frame of the chain holds any.
    suspend_chain(st, records, n, resume);
    st.values.push_back(v);
    return LoopYield::Frames;
}

}  // namespace

// Flattened: the copies of the values and locals into the record are written out here (the
// compiler otherwise leaves each append a call).
[[gnu::flatten]] LoopYield yield_to_loop(RuntimeContext& ctx, Value v, std::uint64_t resume) {
    ExecState& st = ctx.exec;
    // Every frame the value passes through is a generator frame consumed by the one below; the
    // last consumer is a `for` loop.
    const Frame* const f = st.frames.end() - 1;
    // A frame resumed natively hands its yields to native code: refused at once.
    if (f == st.frames.begin() || !f->kind.continues) [[unlikely]]
        return LoopYield::Refused;
    PyOpcode op = PyOpcode::Halt;
    GeneratorRecord* r = passing_record(ctx.heap, st.values, *f, op);
    if (!r) [[unlikely]]
        return LoopYield::Refused;
    if (op != PyOpcode::ForIter) [[unlikely]]
        return yield_through_delegates(ctx, v, resume, r, op);
    // The common case: a generator under the loop that takes its values.
    const bool blocks = suspend_top_frame(st, *r, resume);
    st.values.push_back(v);
    return blocks ? LoopYield::Blocks : LoopYield::Frames;
}

namespace {

// The fed top frame's builtin is done with `result`: the frame is suspended to resume at
// `resume`, the generator left suspended, and the result replaces the builtin's state.
[[gnu::noinline]] FedYield finish_fed_frame(RuntimeContext& ctx, Value result, std::uint64_t resume) {
    ExecState& st = ctx.exec;
    GeneratorRecord* r = running_record(ctx.heap, st.values, st.frames.back());
    if (!r) [[unlikely]]
        panic("a fed frame lost its generator");
    suspend_top_frame(st, *r, resume);
    st.values.pop_back();  // the generator, left suspended
    finish_fed(ctx, result);
    return FedYield::Finished;
}

}  // namespace

namespace {

// `yield_to_fed` past its checks of the frame, for every builtin's step.
[[gnu::noinline]] FedYield yield_to_fed_step(RuntimeContext& ctx, Value v, std::uint64_t resume) {
    const Frame& f = ctx.exec.frames.back();
    // A fed frame runs the generator lying just below its values, the builtin's state below it:
    // the record is looked at only when the frame is to be suspended.
    const std::optional<QuickFeed> step = fed_step_in_place(ctx, f.value_base - 2, v);
    if (!step) return FedYield::Refused;
    // The builtin wants the next item: suspending the frame and resuming it for the same state
    // at once would leave everything as it is, so the frame simply goes on.
    if (!step->done) [[likely]]
        return FedYield::Continues;
    return finish_fed_frame(ctx, step->result, resume);
}

}  // namespace

[[gnu::hot]]
FedYield yield_to_fed(RuntimeContext& ctx, Value v, std::uint64_t resume) {
    const ExecState& st = ctx.exec;
    const Frame& f = st.frames.back();
    if (f.kind.tag != FrameKindTag::Generator || !f.kind.fed || st.frames.size() < 2 || f.value_base < 2) [[unlikely]]
        return FedYield::Refused;
    // The commonest steps first, in few instructions (the fast loop's yield takes them itself).
    if (yield_in_place(ctx, v)) [[likely]]
        return FedYield::Continues;
    return yield_to_fed_step(ctx, v, resume);
}

namespace {

// The generator frame `f` (the top frame) finished: its record `r` marked so, its fast locals kept.
[[gnu::always_inline]] inline void finish_generator_record(RuntimeContext& ctx, const Frame& f, GeneratorRecord& r) {
    r.finished = true;
    r.executing = false;
    store_fast_locals(ctx, f, r);
}

}  // namespace

void finish_generator_frame(RuntimeContext& ctx) {
    const Frame& f = ctx.exec.frames.back();
    if (f.kind.tag != FrameKindTag::Generator) return;
    if (GeneratorRecord* r = record_below(ctx, f.value_base)) finish_generator_record(ctx, f, *r);
}

// Flattened: the copy of the locals into the record is written out here.
[[gnu::hot]]
[[gnu::flatten]] PyResult<StepOutcome> return_from_generator(RuntimeContext& ctx, Value v) {
    ExecState& st = ctx.exec;
    ctx.heap.push_root(v);
    const Frame& f = st.frames.back();
    const bool consumer = f.kind.continues, fed = f.kind.fed;
    GeneratorRecord* r = running_record(ctx.heap, st.values, f);
    if (r && f.kind.tag == FrameKindTag::Generator) finish_generator_record(ctx, f, *r);
    // pop_frame's steps for the frame at hand, inline.
    st.lower_water_marks(f);
    st.frames.pop_back();
    if (st.call_depth > 0) --st.call_depth;
    if (!consumer) {
        if (r) r->return_value = v;
        return StepOutcome::returning(v);
    }
    if (!st.values.empty()) st.values.pop_back();  // the finished generator
    if (fed) {
        if (fed_end_in_place(st)) [[likely]]
            return StepOutcome::of(StepOutcome::Refresh);
        return fed_end(ctx);
    }
    if (st.frames.empty()) return fail(PyError::unsupported("generator consumer is not iterating"));
    TRY_ASSIGN(in, consumer_resume_instruction(st));
    if (in->op == PyOpcode::ForIter) {
        // A body finishing for the first time has None as its record's return value: only another
        // value needs the frame below looked at.
        if (r && !v.is_none() && steps_for_next(ctx, st.frames.back())) r->return_value = v;
        st.frames.back().ip = in->a;
        return StepOutcome::of(StepOutcome::Refresh);
    }
    if (in->op != PyOpcode::YieldFrom) return fail(PyError::unsupported("generator consumer is not iterating"));
    st.values.push_back(v);
    st.frames.back().ip = in->a;
    return StepOutcome::of(StepOutcome::Refresh);
}

// Flattened, as return_from_generator is: the copy of the locals into the record is written out here.
[[gnu::hot]]
[[gnu::flatten]] bool return_to_consumer(RuntimeContext& ctx, Value v) {
    ExecState& st = ctx.exec;
    Frame& f = st.frames.back();
    const std::uint32_t word = kind_word(f.kind);
    // A frame waiting at a `for` loop with another value than None leaves it to the general path,
    // which looks at the frame below for the record's return value.
    if (!(word == kWaitsAtYieldFrom || (word == kWaitsAtForLoop && v.is_none())) ||
        stack_above(st.active_exceptions, f.exc_base) || stack_above(st.handlers, f.handler_base) ||
        stack_above(st.with_stack, f.with_base)) [[unlikely]]
        return false;
    Frame& below = (&f)[-1];
    const bool delegates = word == kWaitsAtYieldFrom;
    if (consuming_opcode(below) != (delegates ? PyOpcode::YieldFrom : PyOpcode::ForIter)) [[unlikely]]
        return false;
    Heap& heap = ctx.heap;
    Value* const gen = st.values.data() + (f.value_base - 1);
    const HeapSlot* s = heap.resolve(gen->handle());
    if (!s || s->kind() != HeapObjectKind::Generator) [[unlikely]]
        return false;
    finish_generator_record(ctx, f, *std::get_if<GeneratorPayload>(&heap.slot_mut_resolved(s).object)->record);
    // The frame's values and the finished generator leave the stack; a `yield from` gets the value.
    if (f.fast_locals == 1 && stack_above(st.locals, f.locals_base)) st.locals.set_end(st.locals.data() + f.locals_base);
    below.ip = below.code->instructions[below.ip - 1].a;
    st.frames.pop_back();
    if (st.call_depth > 0) --st.call_depth;
    if (delegates) {
        *gen = v;
        st.values.set_end(gen + 1);
    } else {
        st.values.set_end(gen);
    }
    return true;
}

PyResult<std::optional<Value>> generator_step_mode(RuntimeContext& ctx, Value gen, ResumeMode mode) {
    PyResult<std::optional<Value>> r = std::optional<Value>();
    {
        NativeCallScope scope(ctx);
        r = step_in_scope(scope.context, gen, mode);
    }
    if (r && *r) ctx.heap.push_root(**r);
    return r;
}

PyResult<std::optional<Value>> generator_step(RuntimeContext& ctx, Value gen, Value sent) {
    return generator_step_mode(ctx, gen, ResumeMode{ResumeMode::Send, sent});
}

PyStatus close_generator(RuntimeContext& ctx, Value gen) {
    Interpreter& in = interp(ctx);
    TRY_ASSIGN(exit, new_exception(in, ctx.machine.meter, "GeneratorExit", {}));
    auto r = generator_step_mode(ctx, gen, ResumeMode{ResumeMode::Throw, exit});
    if (r) {
        if (!*r) return {};
        return fail(PyError::runtime_error("generator ignored GeneratorExit"));
    }
    if (!r.error().is_raised_marker()) {
        auto k = r.error().kind();
        const ErrorDetail* d = r.error().detail();
        if (k == ErrorKindTag::Exception && (d->class_name == "GeneratorExit" || d->class_name == "StopIteration"))
            return {};
        return fail(std::move(r.error()));
    }
    if (pending_exception_is_instance(in, "GeneratorExit") || pending_exception_is_instance(in, "StopIteration")) {
        ctx.exec.pending_exception.reset();
        return {};
    }
    return fail(std::move(r.error()));
}

PyResult<DelegateAnswer> send_to_delegate(RuntimeContext& ctx, Value callable, std::span<const Value> args) {
    auto r = call_value(ctx, callable, args);
    if (r) return DelegateAnswer{DelegateAnswer::Produced, *r};
    PyError e = std::move(r.error());
    if (!e.is_raised_marker() && e.kind() != ErrorKindTag::Exception && e.kind() != ErrorKindTag::OsError)
        return fail(std::move(e));
    Interpreter& in = interp(ctx);
    TRY_ASSIGN(exc, propagate_pending_exception(in, ctx.machine.meter, std::move(e)));
    TRY_ASSIGN(stop, value_is_exception_type(in, exc, "StopIteration"));
    if (!stop) return DelegateAnswer{DelegateAnswer::Raised, exc};
    TRY_ASSIGN(parts, exception_instance_parts(in, exc));
    Value v = parts && !parts->args.empty() ? parts->args[0] : Value::none();
    return DelegateAnswer{DelegateAnswer::Stopped, v};
}

// The delegate below the sent value, when it is an awaitable that is no coroutine (an object
// whose class has __await__ and no __next__, as no iterator is): replaced by the iterator its
// __await__ gives, which `await` then delegates to.
PyStatus await_iterator_in_place(RuntimeContext& ctx) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    const Value delegate = st.values.end()[-2];
    if (is_generator(heap, delegate) || !heap.get_if_object(delegate)) return {};
    TRY_ASSIGN(cls, instance_class_value(heap, interp(ctx).types, delegate));
    if (!cls) return {};
    TRY_ASSIGN(await_method, class_lookup(ctx, *cls, heap.symbols.intern_static("__await__")));
    if (!await_method) return {};
    TRY_ASSIGN(next_method, class_lookup(ctx, *cls, heap.symbols.intern_static("__next__")));
    if (next_method) return {};
    heap.push_root(delegate);
    // A generator function's generator (a Future's __await__) made as the general call makes it.
    TRY_ASSIGN(iterator, instance_generator(ctx, *await_method, delegate));
    if (iterator.is_absent()) {
        TRY_ASSIGN(called, call_value(ctx, *await_method, std::span<const Value>(&delegate, 1)));
        iterator = called;
    }
    heap.push_root(iterator);
    if (!is_generator(heap, iterator)) {
        TRY_ASSIGN(it_cls, instance_class_value(heap, interp(ctx).types, iterator));
        std::optional<Value> it_next;
        if (it_cls) {
            TRY_ASSIGN(n, class_lookup(ctx, *it_cls, heap.symbols.intern_static("__next__")));
            it_next = n;
        }
        if (!it_next) {
            TRY_ASSIGN(tn, type_name(ctx, iterator));
            return fail(PyError::type_error(fmt::format("__await__() returned non-iterator of type '{}'", tn)));
        }
    }
    st.values.end()[-2] = iterator;
    return {};
}

PyResult<StepOutcome> yield_from(RuntimeContext& ctx, std::uint64_t ip, std::uint64_t resume_target) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    if (st.values.size() < std::size_t(st.frames.back().value_base) + 2) return fail(stack_effect_error());
    TRY_DO(await_iterator_in_place(ctx));
    Frame& f = st.frames.back();
    Value sent = st.values.back();
    st.values.pop_back();
    Value delegate = st.values.back();
    // `yield from` delegates to what GetIter gave, an iterator; only `await` can bring a value
    // that is none (a number, None, a list, an object without __await__).
    auto not_awaitable = [&]() -> PyError {
        auto tn = type_name(ctx, delegate);
        if (!tn) return std::move(tn.error());
        return PyError::type_error(fmt::format("object {} can't be used in 'await' expression", *tn));
    };
    if (!heap.get_if_object(delegate)) return fail(not_awaitable());
    heap.push_root(sent), heap.push_root(delegate);
    auto finish = [&](Value result) {
        st.values.back() = result;  // replaces the delegate
        return StepOutcome::jump(resume_target);
    };
    if (is_generator(heap, delegate)) {
        f.ip = ip + 1;
        auto resumed = generator_resume(ctx, delegate, sent, true);
        if (!resumed) return fail(std::move(resumed.error()));
        if (resumed->resumed) return StepOutcome::of(StepOutcome::Refresh);
        return finish(resumed->return_value);
    }
    DelegateAnswer answer;
    const HeapSlot* ds = heap.get_if_object(delegate);
    if (sent.is_none() && ds && ds->kind() == HeapObjectKind::StreamIterator) {
        // Standard input that is not there yet: the instruction runs again once it arrives.
        const bool bytes = std::get<StreamIteratorPayload>(ds->object).flag != 0;
        auto line = read_stdin_line(ctx, bytes);
        if (!line && line.error().kind() == ErrorKindTag::Suspend) {
            st.values.push_back(sent);
            ParkedCall parked;
            parked.kind = ParkedCall::Kind::WaitOnly;
            parked.wait = std::shared_ptr<const WaitReason>(std::move(line.error().take_detail()->wait));
            Frame& top = st.frames.back();
            if (ip < top.code->positions.size()) parked.position = top.code->positions[ip];
            top.ip = ip;
            st.parked_call = Box<ParkedCall>::make(std::move(parked));
            return StepOutcome::of(StepOutcome::Blocked);
        }
        if (!line) return fail(std::move(line.error()));
        answer = *line ? DelegateAnswer{DelegateAnswer::Produced, **line} : DelegateAnswer{DelegateAnswer::Stopped, Value::none()};
    } else if (sent.is_none()) {
        TRY_ASSIGN(next, py_getattr_by_name(ctx, delegate, "__next__"));
        if (!next) {
            if (!is_native_iterator(heap, delegate)) return fail(not_awaitable());
            TRY_ASSIGN(step, iterator_next(ctx, delegate));
            answer = step.item ? DelegateAnswer{DelegateAnswer::Produced, *step.item}
                               : DelegateAnswer{DelegateAnswer::Stopped, Value::none()};
        } else {
            TRY_ASSIGN(a, send_to_delegate(ctx, *next, {}));
            answer = a;
        }
    } else {
        TRY_ASSIGN(send, py_getattr_by_name(ctx, delegate, "send"));
        if (!send) {
            TRY_ASSIGN(tn, type_name(ctx, delegate));
            return fail(PyError::exception("AttributeError", fmt::format("'{}' object has no attribute 'send'", tn)));
        }
        TRY_ASSIGN(a, send_to_delegate(ctx, *send, std::span<const Value>(&sent, 1)));
        answer = a;
    }
    switch (answer.kind) {
        case DelegateAnswer::Produced: return yield_value(ctx, answer.value, ip);
        case DelegateAnswer::Stopped: return finish(answer.value);
        default: return fail(raise_pending(ctx, answer.value));
    }
}

PyResult<StepOutcome> resume_await(RuntimeContext& ctx) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    if (st.values.size() <= st.frames.back().value_base) return fail(stack_effect_error());
    Value outcome = st.values.back();
    st.values.pop_back();
    heap.push_root(outcome);
    const HeapSlot* s = heap.get_if_object(outcome);
    const auto* t = s ? std::get_if<TuplePayload>(&s->object) : nullptr;
    if (!t || t->items.size() != 2) return fail(PyError::unsupported("invalid coroutine scheduler outcome"));
    Value ok = t->items[0], payload = t->items[1];
    heap.push_root(payload);
    TRY_ASSIGN(good, py_is_true(ctx, ok));
    if (good) {
        st.values.push_back(payload);
        return StepOutcome::of(StepOutcome::Next);
    }
    if (!exception_type_name(interp(ctx), payload))
        return fail(PyError::unsupported("coroutine scheduler injected a non-exception"));
    return fail(raise_pending(ctx, payload));
}

PyResult<std::optional<Value>> stop_iteration_value(RuntimeContext& ctx, Value exc) {
    Interpreter& in = interp(ctx);
    TRY_ASSIGN(stop, value_is_exception_type(in, exc, "StopIteration"));
    if (!stop) return std::optional<Value>();
    TRY_ASSIGN(parts, exception_instance_parts(in, exc));
    if (!parts || parts->args.empty()) return std::optional(Value::none());
    return std::optional(ctx.heap.clone_value(parts->args[0]));
}

PyResult<Value> generator_send_value(RuntimeContext& ctx, Value gen, Value sent) {
    TRY_DO(expect_generator_arg(ctx, gen));
    return step_or_stop(ctx, gen, ResumeMode{ResumeMode::Send, sent});
}

PyResult<Value> generator_send_method(NativeRuntime& rt, Value self, NativeCall call) {
    RuntimeContext& ctx = rt.context();
    TRY_DO(expect_generator_arg(ctx, self));
    if (call.positional.size() != 1 || !call.keywords.empty())
        return fail(PyError::type_error(fmt::format("generator.send() takes exactly one argument ({} given)",
                                                    call.positional.size())));
    return generator_send_value(ctx, self, call.positional[0]);
}

PyResult<Value> generator_throw_method(NativeRuntime& rt, Value self, NativeCall call) {
    RuntimeContext& ctx = rt.context();
    TRY_DO(expect_generator_arg(ctx, self));
    if (call.positional.empty() || call.positional.size() > 3 || !call.keywords.empty())
        return fail(PyError::type_error(
            fmt::format("throw expected at least 1 argument, got {}", call.positional.size())));
    std::optional<Value> value;
    if (call.positional.size() > 1) value = call.positional[1];
    TRY_ASSIGN(exc, thrown_exception(ctx, call.positional[0], value));
    ctx.heap.push_root(exc);
    return step_or_stop(ctx, self, ResumeMode{ResumeMode::Throw, exc});
}

PyResult<Value> generator_close_method(NativeRuntime& rt, Value self, NativeCall call) {
    RuntimeContext& ctx = rt.context();
    TRY_DO(expect_generator_arg(ctx, self));
    if (!call.positional.empty() || !call.keywords.empty())
        return fail(PyError::type_error("generator.close() takes no arguments"));
    TRY_DO(close_generator(ctx, self));
    return Value::none();
}

PyResult<Value> generator_next_method(NativeRuntime& rt, Value self, NativeCall call) {
    RuntimeContext& ctx = rt.context();
    TRY_DO(expect_generator_arg(ctx, self));
    if (!call.positional.empty() || !call.keywords.empty())
        return fail(PyError::type_error("generator.__next__() takes no arguments"));
    return generator_send_value(ctx, self, Value::none());
}

PyResult<Value> generator_iter_method(NativeRuntime& rt, Value self, NativeCall) {
    TRY_DO(expect_generator_arg(rt.context(), self));
    return self;
}

// ---- the runtime's operations ------------------------------------------------------------------

PyResult<bool> runtime_iterator_kind(RuntimeContext& ctx, Value v) {
    if (is_native_iterator(ctx.heap, v)) return true;
    TRY_ASSIGN(cls, instance_class_value(ctx.heap, interp(ctx).types, v));
    if (!cls) return false;
    TRY_ASSIGN(next, class_lookup(ctx, *cls, interp(ctx).types.dunder_symbols()[std::size_t(DunderSlot::Next)]));
    return next && !next->is_none();
}

bool runtime_iterator_state(RuntimeContext& ctx, Value v) {
    const HeapSlot* s = ctx.heap.get_if_object(v);
    return s && s->kind() == HeapObjectKind::CountIterator;
}

PyResult<Value> runtime_get_iterator(RuntimeContext& ctx, Value v) {
    TRY_ASSIGN(already, runtime_iterator_kind(ctx, v));
    Value it = v;
    if (!already) {
        TRY_ASSIGN(made, get_iterator(ctx, v));
        it = made;
    }
    TRY_ASSIGN(ok, runtime_iterator_kind(ctx, it));
    if (!ok || !it.is_object()) return fail(PyError::type_error("expected an iterator"));
    return it;
}

PyResult<std::optional<Value>> runtime_collect(RuntimeContext& ctx, Value v) {
    TRY_ASSIGN(program, runtime_has_builtin_payload(ctx, v));
    if (program) return std::optional<Value>();
    auto it = get_iterator(ctx, v);
    if (!it) {
        if (it.error().kind() == ErrorKindTag::Exception) return std::optional<Value>();
        return fail(std::move(it.error()));
    }
    return std::optional(*it);
}

PyResult<bool> runtime_has_builtin_payload(RuntimeContext& ctx, Value v) {
    TRY_ASSIGN(cls, instance_class_value(ctx.heap, interp(ctx).types, v));
    return cls.has_value();
}

PyResult<std::optional<Value>> runtime_iterator_next(RuntimeContext& ctx, Value it) {
    if (generator_record(ctx.heap, it)) return generator_step(ctx, it, Value::none());
    TRY_ASSIGN(step, iterator_next(ctx, it));
    return step.item;
}

PyResult<std::optional<Value>> runtime_generator_state(RuntimeContext& ctx, Value gen, Value v) {
    if (!generator_record(ctx.heap, gen)) return fail(PyError::type_error("expected a generator"));
    return generator_step(ctx, gen, v);
}

PyResult<Value> runtime_coroutine_result(RuntimeContext& ctx, Value coro) {
    GeneratorRecord* r = generator_record(ctx.heap, coro);
    if (!r) return fail(PyError::type_error("expected a coroutine"));
    if (!r->finished) return fail(PyError::runtime_error("coroutine has not completed"));
    return ctx.heap.clone_value(r->return_value);
}

PyResult<CoroutineStep> runtime_coroutine_step(RuntimeContext& ctx, Value coro, Value v) {
    if (!generator_record(ctx.heap, coro)) return fail(PyError::type_error("expected a coroutine"));
    auto r = generator_step(ctx, coro, v);
    if (r) {
        if (*r) return CoroutineStep{CoroutineStep::Yielded, **r};
        TRY_ASSIGN(result, runtime_coroutine_result(ctx, coro));
        return CoroutineStep{CoroutineStep::Returned, result};
    }
    PyError e = std::move(r.error());
    if (!e.is_raised_marker() && e.kind() != ErrorKindTag::Exception && e.kind() != ErrorKindTag::OsError)
        return fail(std::move(e));
    TRY_ASSIGN(exc, propagate_pending_exception(interp(ctx), ctx.machine.meter, std::move(e)));
    return CoroutineStep{CoroutineStep::Raised, exc};
}

PyStatus runtime_generator_close(RuntimeContext& ctx, Value gen) {
    if (!generator_record(ctx.heap, gen)) return fail(PyError::type_error("expected a generator"));
    return close_generator(ctx, gen);
}

PyResult<Value> runtime_generator_throw(RuntimeContext& ctx, Value gen, Value exc) {
    if (!generator_record(ctx.heap, gen)) return fail(PyError::type_error("expected a generator"));
    TRY_ASSIGN(thrown, thrown_exception(ctx, exc, std::nullopt));
    ctx.heap.push_root(thrown);
    return step_or_stop(ctx, gen, ResumeMode{ResumeMode::Throw, thrown});
}

PyResult<Value> runtime_new_value_iterator(RuntimeContext& ctx, std::vector<Value> values) {
    return ctx.heap.allocate_object(ValuesIteratorPayload{0, std::move(values)}, ctx.roots, ctx.machine.meter);
}

PyResult<Value> runtime_new_count_iterator(RuntimeContext& ctx, std::int64_t start, std::int64_t step) {
    return ctx.heap.allocate_object(CountIteratorPayload{start, step}, ctx.roots, ctx.machine.meter);
}

}  // namespace tw::py::vm
