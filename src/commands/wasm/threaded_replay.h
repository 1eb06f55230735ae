// Threaded dynamic loading in one thread store: the replay of a published library into the store
// (its own instance over the shared memory, bound and placed as the library was published), the
// symbol resolution every threaded lookup uses, and the host functions that stand in for imports
// that cannot be bound to a real function yet.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/wasm/guest.h"
#include "commands/wasm/host.h"

namespace tw::wasm {

struct ThreadedLibrary;

// The nested guest calls of one host call. Implemented by ThreadedHostTask, which runs its work on
// a fiber of its own and suspends that fiber while the runtime runs each call.
class NestedCaller {
public:
    virtual ~NestedCaller() = default;
    virtual tw_hostcall* hostcall() = 0;
    virtual GuestStoreData& data() = 0;
    // Calls function item `func` with `args`; gives its `nresults` results, or the error the call
    // ended with (the runtime's trap text, the budget text or the nested fiber limit).
    virtual Result<std::vector<tw_val>, std::string> call(std::int64_t func, std::span<const tw_val> args,
                                                          std::size_t nresults) = 0;
    // Instantiates `module` with one item handle per import (-1: the host-function table's);
    // gives the new side-instance handle.
    virtual Result<std::int64_t, std::string> instantiate(const tw_module* module,
                                                          std::span<const std::int64_t> imports) = 0;
};

// A host call whose work runs on a fiber of its own, so that it can make nested guest calls in
// straight-line code. The host function keeps the task as its call state and answers resume().
class ThreadedHostTask : public HostCallState, public NestedCaller {
public:
    using Work = std::function<Result<void, std::string>(NestedCaller&)>;
    ThreadedHostTask(GuestStoreData& data, Work work);
    ~ThreadedHostTask() override;

    // Runs the work until it asks for a nested call (TW_HOST_CALL) or ends: TW_HOST_READY when it
    // succeeded, TW_HOST_TRAP when a nested call ended the guest (an exit or a spent budget, still
    // pending in the host call), otherwise TW_HOST_READY too with error() set.
    std::int32_t resume(tw_hostcall* hc);
    bool finished() const { return finished_; }
    const std::optional<std::string>& error() const { return error_; }

    tw_hostcall* hostcall() override { return hc_; }
    GuestStoreData& data() override { return data_; }
    Result<std::vector<tw_val>, std::string> call(std::int64_t func, std::span<const tw_val> args,
                                                  std::size_t nresults) override;
    Result<std::int64_t, std::string> instantiate(const tw_module* module,
                                                  std::span<const std::int64_t> imports) override;

private:
    struct Fiber;
    std::string nested_error();

    GuestStoreData& data_;
    Work work_;
    tw_hostcall* hc_ = nullptr;
    std::unique_ptr<Fiber> fiber_;
    bool finished_ = false;
    bool frame_trap_ = false;
    std::optional<std::string> error_;
};

// What a lookup found: the export item (a function or a global) of the instance that defines the
// name, the base its value is relative to, and the name's function-table slot when it has one.
struct ResolvedSymbol {
    std::int64_t item = -1;
    std::uint32_t kind = TW_EXTERN_OTHER;
    std::uint32_t base = 0;
    std::optional<std::uint32_t> slot;
};

// An import of a library replayed at program start whose target may not exist yet.
struct DeferredBinding {
    enum class Kind : std::uint8_t { Function, Got };
    Kind kind = Kind::Function;
    std::string module;  // "GOT.mem" or "GOT.func" for a GOT import
    std::string name;
    std::vector<std::uint8_t> params, results;  // a function import's type
    std::int64_t global = -1;                    // a GOT import's placeholder
};

// One published library as a thread store holds it.
struct ReplayedLibrary {
    std::vector<DeferredBinding> deferred;
    std::int64_t instance = -1;  // side-instance handle of the store
    std::shared_ptr<ThreadedLibrary> library;
    std::map<std::string, std::int64_t> bindings;  // deferred function import → function item
    bool pending = false;                          // replayed at start and not initialized yet
};

// One GOT import of the main executable and the global created for it.
struct ExecutableGotEntry {
    std::string module;
    std::string name;
    std::int64_t global = -1;
};

// The threaded loading state of one thread store.
struct ThreadedStoreState {
    std::vector<std::uint32_t> global_scope_roots;       // the executable's needed libraries
    std::vector<ReplayedLibrary> replayed_libraries;     // index = handle - 1
    std::map<std::string, std::uint32_t> main_function_slots;
    std::vector<ExecutableGotEntry> executable_got;
    std::map<std::string, std::int64_t> executable_bindings;
};

// The store's threaded loading state, created on first use.
ThreadedStoreState& threaded_store_state(GuestStoreData& data);

// The store's thread: its host (every thread store has one) and its slot, 0..15.
ThreadHost& host_of(GuestStoreData& data);
std::size_t thread_slot(GuestStoreData& data);
// Charges `units` of CPU work to the machine that runs the store; false when refused.
bool charge_cpu(GuestStoreData& data, std::uint64_t units);

// Whether a name is one the C++ runtime and exception support provide: such names come from the
// main executable only.
bool is_runtime_symbol_name(std::string_view name);

// Replays `library` into the caller's store: instantiates it over the shared memory with its
// imports bound, fills its function-table slots and, unless `defer`, initializes it for this
// thread (running the process-wide initialization too when `initialize_data`). With `defer` its
// cross-module imports are only recorded, for start_startup_side_modules.
Result<void, std::string> replay_libraries_into_store(NestedCaller& caller, const std::shared_ptr<ThreadedLibrary>& library,
                                                      bool initialize_data, bool defer);

// The definition of `name` for a lookup from a library whose needed handles are `requester` (empty
// for the main executable): the main executable, the executable's dependency scope, the global
// libraries in publication order, then the requester's own dependencies.
Result<std::optional<ResolvedSymbol>, std::string> resolve_threaded_symbol(tw_hostcall* hc, GuestStoreData& data,
                                                                          std::string_view name,
                                                                          std::span<const std::uint32_t> requester);
// Breadth-first search of the libraries reachable from `roots`.
Result<std::optional<ResolvedSymbol>, std::string> search_dependency_scope(tw_hostcall* hc, GuestStoreData& data,
                                                                          std::string_view name,
                                                                          std::span<const std::uint32_t> roots);
// The definition of `name` in the store's replay of library `handle`.
std::optional<ResolvedSymbol> lookup_replayed_symbol(tw_hostcall* hc, GuestStoreData& data, std::uint32_t handle,
                                                     std::string_view name);
// The value a GOT entry holds for a symbol: a function's slot or a data address.
Result<std::uint32_t, std::string> symbol_got_value(tw_hostcall* hc, const ResolvedSymbol& symbol);

// A host function of the given type that traps with "unresolved weak function called: <name>".
std::int64_t new_unresolved_weak_stub(tw_hostcall* hc, std::string name, std::span<const std::uint8_t> params,
                                      std::span<const std::uint8_t> results);

// Calls the instance's export `name` with `args` when it is a function (of type () -> (), or
// (i32) -> () with an argument); nothing when it is absent or no function.
Result<void, std::string> call_if_exported(NestedCaller& caller, std::int64_t instance, const char* name,
                                           std::span<const tw_val> args = {});
// __wasm_init_tls of an instance with a thread's TLS block: it must exist with type (i32) -> ().
Result<void, std::string> call_init_tls(NestedCaller& caller, std::int64_t instance, std::uint32_t block);

// Sets the store's `in_dynamic_init` for its lifetime, then gives it back its earlier value: a
// replay inside a thread's start-up leaves the start-up's flag set.
class DynamicInitScope {
public:
    explicit DynamicInitScope(GuestStoreData& data) : data_(data), earlier_(data.in_dynamic_init) {
        data_.in_dynamic_init = true;
    }
    ~DynamicInitScope() { data_.in_dynamic_init = earlier_; }
    DynamicInitScope(const DynamicInitScope&) = delete;
    DynamicInitScope& operator=(const DynamicInitScope&) = delete;

private:
    GuestStoreData& data_;
    bool earlier_;
};

// Defines under `env` in `table` the host function that stands in for the main executable's
// function import `name` until the store's start binds it.
void define_executable_function_stub(tw_linker* table, const std::string& name, std::span<const std::uint8_t> params,
                                     std::span<const std::uint8_t> results);

}  // namespace tw::wasm
