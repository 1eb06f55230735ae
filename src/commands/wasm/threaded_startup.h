// The start of a threaded program that needs libraries, in each thread store: the libraries
// replayed at start bound to each other and to the executable, the executable's GOT, and the
// per-thread initialization of those libraries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "commands/wasm/abi.h"
#include "commands/wasm/engine.h"
#include "commands/wasm/threaded_replay.h"

namespace tw::wasm {

// Gives every deferred import of the libraries the store replayed at start its target: GOT
// globals their values, function imports the functions their stubs forward to.
Result<void, std::string> start_startup_side_modules(tw_hostcall* hc, GuestStoreData& data);
// Gives every GOT global of the main executable its value.
Result<void, std::string> patch_executable_got(tw_hostcall* hc, GuestStoreData& data);
// patch_executable_got, then the executable's __wasm_apply_global_relocs.
Result<void, std::string> relocate_main_instance(NestedCaller& caller);
// The per-thread initialization of the libraries replayed at start (memory initialization too for
// the first thread), their bindings again, and the global and TLS relocations of every library the
// store holds.
Result<void, std::string> initialize_pending_side_modules(NestedCaller& caller, bool first_thread);

// What the start of a thread store of a threaded executable that needs libraries knows of it.
struct ExecutableStartup {
    std::string path;
    ModuleHandle module;
    std::shared_ptr<const ExecutableDylink> dylink;
};

// A copy of `table` where every function import of `module` from `env` is served by a stub that
// forwards to the function the store's start binds to that name.
HostImportTable executable_import_table(const HostImportTable& table, const tw_module* module);

// The start-up host function of such a store (its env an ExecutableStartup that outlives the
// store): it loads and places the libraries in the main thread, replays them into the store, binds
// the libraries and the executable to each other and runs the start-up code.
std::int32_t threaded_executable_startup(void* env, tw_hostcall* hc, const tw_val* args, std::size_t nargs,
                                         tw_val* results, std::size_t nresults);
void drop_startup_state(void* env, void* state);

// A worker's part of thread_ready: the libraries replayed at its start are initialized for the
// thread and the executable's GOT and global relocations follow.
Result<void, std::string> ready_worker_libraries(NestedCaller& caller);

}  // namespace tw::wasm
