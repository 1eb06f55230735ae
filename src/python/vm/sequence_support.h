// The sequence storage helpers of the builtin types (python/types/sequence_types.h) over the
// engine's runtime context: reading list and tuple storage, changing a list's items with its
// modeled size kept and native memory charges.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kernel/machine.h"
#include "python/types/sequence_types.h"
#include "python/vm/runtime_context.h"

namespace tw::py::vm {

inline SequenceStore sequence_store(RuntimeContext& ctx) { return {ctx.heap, ctx.machine.meter, ctx.roots}; }

inline PyStatus charge_native_memory(RuntimeContext& ctx, std::uint64_t bytes) {
    return py::charge_native_memory(ctx.heap, ctx.machine.meter, bytes);
}
inline PyResult<std::vector<Value>> sequence_items(RuntimeContext& ctx, Value sequence) {
    return py::sequence_items(ctx.heap, sequence);
}
inline PyStatus list_extend_items(RuntimeContext& ctx, Value list, std::span<const Value> more) {
    return py::list_extend_items(sequence_store(ctx), list, more);
}
inline PyStatus list_replace_items(RuntimeContext& ctx, Value list, std::vector<Value> items) {
    return py::list_replace_items(sequence_store(ctx), list, std::move(items));
}

}  // namespace tw::py::vm
