// Nested guest calls and their budget, FFI closures and invoke, and the non-threaded loader of
// side libraries: the state a store keeps for them and the host functions that use it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "commands/wasm/guest.h"
#include "commands/wasm/host.h"

namespace tw::wasm {

// ---- nested fibers ----

inline constexpr std::uint32_t kMaxNestedFibers = 8;
inline constexpr std::uint64_t kNestedFiberBytes = 2'097'152;
inline constexpr std::string_view kNestedFiberLimit = "nested Wasm fiber limit exceeded";

struct FiberBudget {
    std::uint32_t live = 0;
    std::uint32_t charged = 0;
};

// One admitted nested fiber; releasing it lowers the live count.
class NestedFiberGuard {
public:
    explicit NestedFiberGuard(std::shared_ptr<FiberBudget> budget) : budget_(std::move(budget)) {}
    NestedFiberGuard(NestedFiberGuard&& other) noexcept : budget_(std::move(other.budget_)) {}
    NestedFiberGuard& operator=(NestedFiberGuard&&) = delete;
    ~NestedFiberGuard() {
        if (budget_ && budget_->live > 0) --budget_->live;
    }

private:
    std::shared_ptr<FiberBudget> budget_;
};

// Admits one more nested fiber of the store, charging a new stack when every one charged so far
// is in use: "nested Wasm fiber limit exceeded" or the budget text. The machine must not be
// borrowed by the caller.
Result<NestedFiberGuard, std::string> enter_nested(GuestStoreData& data);
// At the end of a store's run: the charged stacks go back to the meter and the process counter.
void settle_fiber_budget(GuestStoreData& data, Machine& machine);

// ---- FFI closures ----

struct FfiClosureState {
    bool live = true;
};

struct FfiClosure {
    std::shared_ptr<FfiClosureState> state;
    std::uint32_t table_index = 0;
    bool defined = false;
};

inline constexpr std::size_t kMaxFfiClosures = 64;

// ---- the non-threaded loader ----

struct SideLibrary {
    std::vector<std::uint32_t> dependencies;
    std::int64_t instance = -1;  // side-instance handle of the store
    std::uint32_t memory_base = 0;
    bool global = false;
};

inline constexpr std::size_t kMaxSideLibraries = 32;

struct DynamicState {
    // Bytes charged for dynamic loading and FFI table slots.
    std::uint64_t loading_bytes = 0;
    std::vector<FfiClosure> closures;
    bool loading = false;
    bool failed = false;
    std::optional<std::string> pending_error;
    std::vector<SideLibrary> libraries;
    std::map<std::string, std::uint32_t> library_paths;
    std::vector<std::string> loading_set;
    std::uint64_t library_count = 0;
};

DynamicState& dynamic_state(GuestStoreData& data);

// Counts bytes of dynamic loading against the ABI's budget: "dynamic loading memory budget
// exhausted" or "dynamic loading memory accounting overflow".
Result<void, std::string> charge_dynamic_loading_memory(GuestStoreData& data, std::uint64_t n);

// A thread store of a threaded dynamic-loading program catches up, without suspending, with the
// callback records other threads published: nothing, or the host call's answer when that failed.
// Library replays, which run guest code, wait for run_thread_host_call.
std::optional<std::int32_t> catch_up_thread_store(HostCall& call);
// Runs an asynchronous host function in a thread store between two whole catch-ups (the libraries
// and records other threads published): the call's answer.
std::int32_t run_thread_host_call(HostCall& call, HostFunction function);

// The host functions of tarnwick_ffi_v1.
std::int32_t ffi_invoke(HostCall& call);
std::int32_t ffi_closure_alloc(HostCall& call);
std::int32_t ffi_closure_alloc_typed(HostCall& call);
std::int32_t ffi_closure_reserve(HostCall& call);
std::int32_t ffi_closure_define_typed(HostCall& call);
std::int32_t ffi_closure_release(HostCall& call);

// The loader functions of tarnwick_dylink_v1 and tarnwick_dylink_v2.
std::int32_t dylink_open(HostCall& call);
std::int32_t dylink_symbol(HostCall& call);
std::int32_t dylink_error(HostCall& call);

// Function-table and item helpers shared by the FFI and the loader.
namespace items {
// The main instance's export `name` of the given kind, or -1.
std::int64_t main_export(tw_hostcall* hc, const char* name, std::uint32_t kind);
tw_extern_info info(tw_hostcall* hc, std::int64_t handle);
// Whether a function has exactly these parameter and result kinds.
bool func_has_type(tw_hostcall* hc, std::int64_t func, std::string_view params, std::string_view results);
}  // namespace items

}  // namespace tw::wasm
