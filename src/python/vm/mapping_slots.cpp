/*
 * Each function builds a short-lived EngineRuntime around the caller's context and forwards to the
 * same-named overload on NativeRuntime, returning its result unchanged.
 */
#include "python/vm/mapping_slots.h"

#include "python/types/mapping_support.h"
#include "python/vm/native_runtime.h"

namespace tw::py {

PyResult<std::optional<MappingPairs>> mapping_view(RuntimeContext& ctx, Value v) {
    EngineRuntime rt(ctx);
    // The cast selects the NativeRuntime overload, so the call cannot recurse into this one.
    return mapping_view(static_cast<NativeRuntime&>(rt), v);
}

bool dict_iterates_own_way(RuntimeContext& ctx, Value v) {
    EngineRuntime rt(ctx);
    return dict_iterates_own_way(static_cast<NativeRuntime&>(rt), v);
}

// `args` is a view passed on uncopied: its storage must outlive the call.
PyResult<std::optional<Value>> call_mapping_slot(RuntimeContext& ctx, Value self, DunderSlot slot,
                                                 std::span<const Value> args) {
    EngineRuntime rt(ctx);
    return call_mapping_slot(static_cast<NativeRuntime&>(rt), self, slot, args);
}

// An error and an empty optional stay distinct outcomes for the caller.
PyResult<std::optional<std::string>> enum_member_text(RuntimeContext& ctx, Value self, DunderSlot slot) {
    EngineRuntime rt(ctx);
    return enum_member_text(static_cast<NativeRuntime&>(rt), self, slot);
}

}  // namespace tw::py
