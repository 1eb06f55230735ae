/*
 * Turns a raised value into the pending exception of the execution state and records the cause and
 * context links between exceptions. Operands come off the current frame's part of the value stack;
 * an exception instance becomes pending as it is, and a class is first made into an instance.
 * Success also comes back as a PyError: pending_exception is set and the raised marker returned,
 * so callers must tell the marker from a real failure. The context recorder reads
 * pending_exception and the innermost active exception, so it has to run after the raise has set
 * the one and while the other is still listed.
 */
#include "python/vm/raise.h"

#include "kernel/machine.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/objects/instance.h"
#include "python/objects/value_access.h"
#include "python/objects/truth.h"
#include "python/objects/types.h"
#include "python/vm/exceptions.h"
#include "python/vm/engine.h"
#include "python/vm/exec_state.h"
#include "python/vm/runtime_context.h"
#include "python/vm/try.h"

namespace tw::py {

namespace {

// The frame's value_base is the floor: with base 5 a stack of 5 values counts as empty and gives
// an error instead of reaching below the frame. Without a frame the floor is 0.
PyResult<Value> pop_operand(Interpreter& in) {
    std::uint64_t base = in.state.frames.empty() ? 0 : in.state.frames.back().value_base;
    if (in.state.values.size() <= base) return fail(PyError::unsupported("invalid bytecode stack effect"));
    Value v = in.state.values.back();
    in.state.values.pop_back();
    return in.heap.clone_value(v);
}

// An instance with the exception layout whose class derives from BaseException.
bool is_exception_instance(Interpreter& in, const Value& v) {
    const HeapSlot* slot = in.heap.get_if_object(v);
    if (!slot || slot->kind() != HeapObjectKind::Exception) return false;
    // is_subtype's answer: the base itself, or a type with the base in its MRO.
    constexpr TypeId base = type_id(BuiltinType::Exception);
    if (slot->type_id == base) return true;
    auto rec = in.types.get(slot->type_id);
    // A type id the registry cannot resolve counts as no exception, so the caller reports a bad
    // operand instead of a lookup error.
    if (!rec) return false;
    for (const TypeId t : (*rec)->mro)
        if (t == base) return true;
    return false;
}

// A class object (not a builtin type handle): program classes and value kinds are called.
bool is_class(Interpreter& in, const Value& v) {
    if (v.is_native())
        return v.native_kind() == NativeKind::BuiltinType || v.native_kind() == NativeKind::ValueKind ||
               v.native_kind() == NativeKind::ExceptionType;
    const HeapSlot* slot = in.heap.get_if_object(v);
    return slot && slot->kind() == HeapObjectKind::Class;
}

// The tests run from the ready instance to the class that must be called. An instance is made
// without arguments in each class branch, and pending_exception is written only once an instance
// is at hand, so a failure leaves the earlier pending value alone.
PyError raise_value(Interpreter& in, ResourceMeter& meter, Value v, ClassCaller call_class) {
    if (is_exception_instance(in, v)) {
        in.state.pending_exception = v;
        return PyError::raised();
    }
    // The row is checked against the table size before it is used as an index. A row without a
    // registered type id falls through to the lookup by name below.
    if (v.is_native() && v.native_kind() == NativeKind::ExceptionType && v.native_index() < kExceptionClassRows)
        if (const std::optional<TypeId> id = in.types.exception_id_by_row(v.native_index())) {
            // A builtin exception class: its instance made by the class's row, without arguments.
            auto e = in.heap.allocate_exception(*id, {}, &in, meter);
            if (!e) return std::move(e.error());
            in.state.pending_exception = *e;
            return PyError::raised();
        }
    // Native handles only: a heap class with an exception identity goes on to call_class, so that
    // it is constructed by a call like other program classes.
    if (auto name = exception_identity(in.heap, in.types, v); name && v.is_native()) {
        auto e = new_exception(in, meter, *name, {});
        if (!e) return std::move(e.error());
        in.state.pending_exception = *e;
        return PyError::raised();
    }
    if (is_class(in, v)) {
        if (!call_class) return PyError::unsupported("exceptions must derive from BaseException");
        auto instance = call_class(in, meter, v);
        if (!instance) return std::move(instance.error());
        // is_class does not look at the bases, so a class unrelated to exceptions is called too;
        // its result is what gets refused here.
        if (!is_exception_instance(in, *instance))
            return PyError::unsupported("exception class produced a non-exception instance");
        in.state.pending_exception = *instance;
        return PyError::raised();
    }
    return PyError::unsupported("exceptions must derive from BaseException");
}

}  // namespace

PyError raise_exception(Interpreter& in, ResourceMeter& meter, bool has_operand, ClassCaller call_class) {
    if (!has_operand) {
        if (in.state.active_exceptions.empty()) return PyError::unsupported("No active exception to reraise");
        // A bare `raise` takes the innermost exception being handled, the last of
        // active_exceptions, which stays listed there. The reraising flag is set on this path
        // alone, to tell it from a raise with an operand.
        in.state.pending_exception = in.heap.clone_value(in.state.active_exceptions.back());
        in.state.reraising = true;
        return PyError::raised();
    }
    auto v = pop_operand(in);
    if (!v) return std::move(v.error());
    return raise_value(in, meter, *v, call_class);
}

PyError raise_exception_on_top(Interpreter& in, ResourceMeter& meter) {
    // pop_operand and raise_value in line, for the exception instance the value mostly is.
    auto& values = in.state.values;
    const std::uint64_t base = in.state.frames.empty() ? 0 : in.state.frames.back().value_base;
    if (values.size() <= base) return PyError::unsupported("invalid bytecode stack effect");
    const Value v = values.back();
    values.pop_back();
    // The pop took away the stack's reference, and raise_value may allocate an instance, so the
    // value is rooted first.
    in.heap.push_root(v);
    if (is_exception_instance(in, v)) [[likely]] {
        in.state.pending_exception = v;
        return PyError::raised();
    }
    return raise_value(in, meter, v, nullptr);
}

PyError raise_exception_from(Interpreter& in, ResourceMeter& meter, ClassCaller call_class) {
    auto cause = pop_operand(in);
    if (!cause) return std::move(cause.error());
    // The cause lies above the raised value and is judged first, so a bad cause is reported even
    // when the value is bad as well. It is only checked here; nothing records it.
    if (!cause->is_none() && !is_exception_instance(in, *cause) &&
        !exception_identity(in.heap, in.types, *cause).has_value())
        return PyError::type_error("exception causes must derive from BaseException");
    auto v = pop_operand(in);
    if (!v) return std::move(v.error());
    return raise_value(in, meter, *v, call_class);
}

PyError raise_exception_from_statement(RuntimeContext& ctx) {
    Interpreter& in = vm::interp(ctx);
    ResourceMeter& meter = ctx.machine.meter;
    auto& values = in.state.values;
    const std::uint64_t base = in.state.frames.empty() ? 0 : in.state.frames.back().value_base;
    // Two operands must lie above the floor: with base 4 the stack needs at least 6 values.
    if (values.size() < base + 2) return PyError::unsupported("invalid bytecode stack effect");
    // Both operands stay on the value stack (and so stay reachable) until the cause is recorded.
    Value cause = values.back();
    if (!cause.is_none() && !is_exception_instance(in, cause)) {
        auto name = exception_identity(in.heap, in.types, cause);
        if (!name) return PyError::type_error("exception causes must derive from BaseException");
        auto instance = new_exception(in, meter, *name, {});
        if (!instance) return std::move(instance.error());
        // The new instance replaces its class on the stack, which keeps it reachable while
        // raise_value allocates.
        values.back() = cause = *instance;
    }
    PyError raised = raise_value(in, meter, values[values.size() - 2], nullptr);
    // A cause is recorded only after a successful raise; another error from raise_value passes
    // through unchanged.
    if (raised.is_raised_marker() && in.state.pending_exception)
        if (auto r = record_exception_cause(ctx, *in.state.pending_exception, cause); !r) return std::move(r.error());
    values.resize(values.size() - 2);
    return raised;
}

PyStatus record_exception_cause(RuntimeContext& ctx, Value exc, Value cause) {
    const StoreContext sc{ctx.heap, ctx.roots, ctx.machine.meter};
    TRY_DO(instance_store_attr(sc, exc, ctx.heap.symbols.intern_static("__cause__"), cause));
    return instance_store_attr(sc, exc, ctx.heap.symbols.intern_static("__suppress_context__"), Value::from_bool(true));
}

PyStatus record_exception_context(RuntimeContext& ctx, bool replace) {
    ExecState& st = ctx.exec;
    if (!st.pending_exception || st.active_exceptions.empty()) return {};
    const Value exc = *st.pending_exception;
    const Value handled = st.active_exceptions.back();
    // Raising the handled exception again would otherwise make it its own context.
    if (values_identical(exc, handled)) return {};
    const Symbol context = ctx.heap.symbols.intern_static("__context__");
    if (!replace) {
        TRY_ASSIGN(known, instance_get_attr(ctx.heap, exc, context));
        if (known) return {};
    }
    const StoreContext sc{ctx.heap, ctx.roots, ctx.machine.meter};
    // The chain is user-writable: the walk is bounded and charged.
    constexpr int kMaxChainWalk = 1000;
    Value link = handled;
    // If E is raised while H is handled and H's context is already E, storing H on E would close
    // the loop E, H, E. The walk finds E behind H and sets that link to None first. The step limit
    // also ends a walk through a loop that does not contain E.
    for (int i = 0; i < kMaxChainWalk; ++i) {
        TRY_DO(python_charge_work(ctx.machine.meter, 1));
        TRY_ASSIGN(next, instance_get_attr(ctx.heap, link, context));
        if (!next || !is_exception_instance(vm::interp(ctx), *next)) break;
        if (values_identical(*next, exc)) {
            TRY_DO(instance_store_attr(sc, link, context, Value::none()));
            break;
        }
        link = *next;
    }
    return instance_store_attr(sc, exc, context, handled);
}

}  // namespace tw::py
