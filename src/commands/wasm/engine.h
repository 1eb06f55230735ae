// The two process-wide engines of the WebAssembly runtime, their shared settings, and small owning
// handles over the runtime's C ABI.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "commands/wasm/runtime/include/tw_wasm_runtime.h"

namespace tw::wasm {

// The build identity carried by compiled code and precompiled companions.
inline constexpr std::string_view kBuildId = "6e3404d07a06874777dd2c2629aa9293bbf37ce078c28c7485bd1417ce11a7e7";
// The stack of the fibers guests run on.
inline constexpr std::size_t kFiberStackBytes = 2'097'152;

// "tarnwick-wasmtime-48-<build identity>".
std::string module_version();

// The main engine (compiles and runs guests; persistent compiled-code cache when available) and
// the precompile engine (produces precompiled companions for the host's own target). Each is
// built on first use and lives until the process ends.
const tw_engine* main_engine();
const tw_engine* precompile_engine();

// The directory of the main engine's persistent cache, empty when it has none. Precompiled
// companions the machine writes live beside it, in the same path with ".precompiled" added.
const std::string& cache_directory();

// Takes an error out of the runtime: its text, and the error freed.
std::string take_error(tw_error* error);

struct ModuleFree {
    void operator()(tw_module* module) const { tw_module_free(module); }
};
// A compiled module, shared by every store that uses it.
using ModuleHandle = std::shared_ptr<tw_module>;
inline ModuleHandle adopt_module(tw_module* module) { return ModuleHandle(module, ModuleFree{}); }

// Compiles with the main engine.
Result<ModuleHandle, std::string> compile_module(std::string_view bytes);

}  // namespace tw::wasm
