// The engine's child-process host: the PyProcesses interface over a runtime context.
#pragma once

#include <memory>

#include "python/vm/services.h"

namespace tw::py {

struct RuntimeContext;

// Acts for the active process of the context's machine; its children are kept in the machine's
// subprocess table.
std::unique_ptr<PyProcesses> make_engine_processes(RuntimeContext& ctx);

}  // namespace tw::py
