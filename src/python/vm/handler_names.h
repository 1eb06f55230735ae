// Unbinding local slots and the name of an `except ... as name` clause when its handler is left,
// in the top frame.
#pragma once

#include <cstdint>

#include "python/compiler/code.h"
#include "python/heap/error.h"
#include "python/vm/runtime_context.h"

namespace tw::py::vm {

// Leaves local slot `index` of the top frame unbound (an unbound slot stays so): "invalid local
// slot" beyond its slots, "local bytecode requires local slots" in a frame without any.
PyStatus unbind_local_slot(RuntimeContext& ctx, std::uint32_t index);

// Unbinds what PopExcept `pop` names (flag 1 a scope name, 2 a local slot, 3 a module global);
// nothing for flag 0. A name that is no longer bound is no error.
PyStatus unbind_handler_name(RuntimeContext& ctx, const Instruction& pop);

// An exception raised at instruction `at` of the top frame enters that frame's handler at
// `handler_ip`: the clause names of the handler bodies it leaves are unbound.
PyStatus unbind_left_handler_names(RuntimeContext& ctx, std::uint64_t at, std::uint64_t handler_ip);

}  // namespace tw::py::vm
