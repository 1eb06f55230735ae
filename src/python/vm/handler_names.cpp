/*
 * Clears the name an except clause bound, wherever the top frame keeps it. A walk over the code's
 * handler ranges finds the bodies an exception leaves and passes each one's PopExcept to the
 * single-name step, which picks a local slot or a scope name.
 */
#include "python/vm/handler_names.h"

#include <variant>

#include "python/heap/heap.h"
#include "python/vm/exec_state.h"
#include "python/vm/engine.h"
#include "python/vm/try.h"

namespace tw::py::vm {

PyStatus unbind_local_slot(RuntimeContext& ctx, std::uint32_t index) {
    ExecState& st = ctx.exec;
    const Frame& frame = st.frames.back();
    if (frame.fast_locals) {
        // The index counts from this frame's base in the shared vector: base 10 and index 2 reach
        // slot 12.
        std::uint64_t i = std::uint64_t(frame.locals_base) + index;
        if (i >= st.locals.size()) return fail(PyError::unsupported("invalid local slot"));
        st.locals[i] = Value::absent();
    } else if (frame.own_scope) {
        TRY_ASSIGN(slot, ctx.heap.slot_mut(frame.scope));
        auto* payload = std::get_if<NamespacePayload>(&slot->object);
        if (!payload) return fail(PyError::unsupported("invalid scope reference"));
        if (index >= payload->scope->slots.size()) return fail(PyError::unsupported("invalid local slot"));
        payload->scope->slots[index] = Value::absent();
    } else {
        return fail(PyError::unsupported("local bytecode requires local slots"));
    }
    return {};
}

PyStatus unbind_handler_name(RuntimeContext& ctx, const Instruction& pop) {
    if (pop.flag == 0) return {};
    if (pop.flag == 2) return unbind_local_slot(ctx, pop.a);
    const Frame& frame = ctx.exec.frames.back();
    TRY_DO(delete_scope_name(ctx, pop.flag == 1 && frame.own_scope ? frame.scope : frame.globals, pop.a));
    return {};
}

PyStatus unbind_left_handler_names(RuntimeContext& ctx, std::uint64_t at, std::uint64_t handler_ip) {
    const CodeObject& code = *ctx.exec.frames.back().code;
    for (const HandlerNameRange& r : code.handler_names) {
        // For a body [10, 20), an error at 12 caught at 30 leaves it; one caught at 15 stays
        // inside, so the name remains bound.
        const bool left = r.start <= at && at < r.end && !(r.start <= handler_ip && handler_ip < r.end);
        if (left && r.pop_except < code.instructions.size()) TRY_DO(unbind_handler_name(ctx, code.instructions[r.pop_except]));
    }
    return {};
}

}  // namespace tw::py::vm
