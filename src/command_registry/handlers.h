// The binding of handler ids to the functions that run the commands. The registry below the shell
// declares it; the command libraries above define it (src/commands/handlers.cpp), so they fill the
// registry without the registry or the shell naming any command.
#pragma once

#include "command_registry/registry.h"

namespace tw {

// The function bound to `id` for a command of the given kind, or null when none is bound yet.
BuiltinHandler bound_builtin(HandlerId id);
ContinuingBuiltinHandler bound_continuing_builtin(HandlerId id);
NativeHandler bound_native(HandlerId id);
SuspendableNativeHandler bound_suspendable_native(HandlerId id);
// Installs the engines of programs that are not registry commands (WebAssembly modules).
void install_program_engines();

}  // namespace tw
