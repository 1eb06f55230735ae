/*
 * Dispatches one protocol slot of a value's type to whatever fills it. The receiver's type id is
 * looked up first, then the type registry's entry for the slot, and the entry's kind selects the
 * call: a program-defined callable, a native method row, or a builtin function whose arity is
 * checked here. Each path ends in one of three outcomes: an error, an empty optional meaning "not
 * applicable", or a value. Python's None is an ordinary value and must not be confused with the
 * empty optional.
 */
#include "python/vm/slot_call.h"

#include <array>
#include <span>

#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/objects/value_access.h"
#include "python/vm/attributes.h"
#include "python/vm/native_runtime.h"
#include "python/vm/exec_state.h"
#include "python/vm/repr.h"

namespace tw::py {

namespace {

// Turns a builtin slot function's answer into the common result: an error stays an error, and an
// empty answer stays empty instead of becoming a value.
PyResult<std::optional<Value>> value_or_absent(SlotValue r) {
    if (!r) return fail(std::move(r.error()));
    return *r;
}

// A method a program class defines for the slot.
PyResult<std::optional<Value>> call_program_slot(RuntimeContext& ctx, const SlotEntry& e, Value receiver,
                                                 std::vector<Value>& args) {
    Heap& heap = ctx.heap;
    Value callable = heap.clone_value(e.value);
    if (!receiver.is_object()) return std::optional<Value>();
    const HeapSlot* fslot = heap.get_if_object(callable);
    // A plain function needs no bound method: the receiver is put in front of the arguments and
    // the function is called directly. Other callables go through the descriptor protocol below.
    if (fslot && fslot->kind() == HeapObjectKind::Function) {
        const ReceiverAndArguments full(receiver, args);
        auto r = call_value(ctx, callable, full.values());
        if (!r) return fail(std::move(r.error()));
        return std::optional(*r);
    }
    TypeRegistry& types = ctx.interpreter->types;
    auto cls = instance_class_value(heap, types, receiver);
    if (!cls) return fail(std::move(cls.error()));
    Value receiver_class;
    if (*cls) {
        // An instance binds through its own class. A receiver that is itself a class binds through
        // its metaclass, if it has one; with neither, the slot counts as not applicable.
        receiver_class = **cls;
    } else if (const HeapSlot* s = heap.get_if_object(receiver); s && s->kind() == HeapObjectKind::Class) {
        Value meta = std::get<ClassPayload>(s->object).record->metaclass;
        if (meta.is_object()) receiver_class = meta;
    }
    if (receiver_class.is_absent()) return std::optional<Value>();
    auto owner = types.class_value(e.owner);
    if (!owner) return fail(std::move(owner.error()));
    // Binding supplies the receiver where the callable wants it, so the call below passes only the
    // explicit arguments.
    auto bound = py_descriptor_get(ctx, callable, receiver, receiver_class, *owner);
    if (!bound) return fail(std::move(bound.error()));
    auto r = call_value(ctx, *bound, args);
    if (!r) return fail(std::move(r.error()));
    return std::optional(*r);
}

}  // namespace

PyResult<bool> has_slot(RuntimeContext& ctx, Value receiver, DunderSlot slot) {
    TypeRegistry& types = ctx.interpreter->types;
    auto t = py_type_id_of(ctx.heap, types, receiver);
    if (!t) return fail(std::move(t.error()));
    auto e = types.slot(*t, slot);
    if (!e) return fail(std::move(e.error()));
    // Only the entry's presence is tested and nothing is called, so a slot reported here can still
    // answer "not applicable" when invoked.
    return *e != nullptr;
}

PyResult<std::optional<Value>> invoke_slot_wrapper(RuntimeContext& ctx, Value receiver, DunderSlot slot,
                                                   std::string_view dunder, std::vector<Value> args) {
    (void)dunder;
    TypeRegistry& types = ctx.interpreter->types;
    auto t = py_type_id_of(ctx.heap, types, receiver);
    if (!t) return fail(std::move(t.error()));
    auto found = types.slot(*t, slot);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return std::optional<Value>();
    // The entry is copied, so the calls below do not depend on the registry's pointer staying
    // valid while they run.
    const SlotEntry e = **found;
    // Counted before the native method case moves the arguments away.
    const std::size_t n = args.size();
    // A wrong argument count is an error, not an empty answer, which the caller would take as
    // leave to try a fallback.
    auto wrong = [](const char* text) { return fail(PyError::unsupported(text)); };
    EngineRuntime rt(ctx);
    switch (e.kind) {
        case SlotKind::Callable: return call_program_slot(ctx, e, receiver, args);
        case SlotKind::NativeMethod: {
            auto r = e.method->method_handler(rt, receiver, NativeCall{std::move(args), {}});
            if (!r) return fail(std::move(r.error()));
            return std::optional(*r);
        }
        case SlotKind::BuiltinRepr: {
            if (n != 0) return wrong("representation slot received arguments");
            ReprVisited visited;
            auto text = py_container_repr(ctx, receiver, visited);
            if (!text) return fail(std::move(text.error()));
            auto s = new_str(ctx.heap, std::move(*text), ctx.roots, ctx.machine.meter);
            if (!s) return fail(std::move(s.error()));
            return std::optional(*s);
        }
        case SlotKind::BuiltinHash:
            if (n != 0) return wrong("hash slot received arguments");
            return fail(PyError::unsupported("builtin hash is not implemented"));
        case SlotKind::RichCompare: {
            if (n != 1) return wrong("comparison slot received the wrong number of arguments");
            // The operator number is the slot's distance from Equal: Equal gives 0 and the fifth
            // slot after it gives 5. A slot before Equal would wrap around in eight bits, hence
            // the separate test below.
            const std::uint8_t op = std::uint8_t(std::uint8_t(slot) - std::uint8_t(DunderSlot::Equal));
            if (std::uint8_t(slot) < std::uint8_t(DunderSlot::Equal) || op >= 6)
                return wrong("comparison slot invoked for a non-comparison operator");
            auto r = e.as_rich_compare()(rt, receiver, args[0], op);
            if (!r) return fail(std::move(r.error()));
            // No answer from the comparison is passed on as empty, distinct from an answer of
            // False.
            if (!*r) return std::optional<Value>();
            return std::optional(Value::from_bool(**r));
        }
        case SlotKind::Binary:
            if (n != 1) return wrong("binary protocol slot received the wrong number of arguments");
            return value_or_absent(e.as_binary()(rt, receiver, args[0]));
        case SlotKind::Ternary:
            if (n != 2) return wrong("ternary protocol slot received the wrong number of arguments");
            return value_or_absent(e.as_ternary()(rt, receiver, args[0], args[1]));
        case SlotKind::Unary:
            if (n != 0) return wrong("unary protocol slot received arguments");
            return value_or_absent(e.as_unary()(rt, receiver));
        case SlotKind::Empty: break;
    }
    return std::optional<Value>();
}

}  // namespace tw::py
