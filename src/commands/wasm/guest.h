// A guest store and its process: the loan of the machine to one guest poll, the per-process
// pending slot and fuel counters, the store data with its growth limits, the call hooks that
// charge fuel and deliver signals, the task of the main store, and the end of a store's run.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kernel/clock.h"
#include "kernel/process.h"
#include "kernel/scheduler.h"
#include "kernel/step.h"
#include "commands/wasm/engine.h"

namespace tw {
struct Machine;
}

namespace tw::wasm {

struct FiberBudget;
struct DynamicState;
struct ThreadHost;
struct ThreadedStoreState;

// The bytes charged to the memory budget for a running guest after its admission, shared by the
// process and its stores; read and written with atomic operations only.
using WasmChargeCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// The work of entering the host and leaving it again (the machine borrowed, the call's arguments
// checked, the signals looked at), charged at every host call besides the fuel used before it.
inline constexpr std::uint64_t kHostCallWork = 32;
// Fuel between forced yields; ten units of fuel are one work unit.
inline constexpr std::uint64_t kFuelYieldInterval = 100'000;
inline constexpr std::uint64_t kFuelPerWorkUnit = 10;

// "virtual resource budget exhausted": the trap of a refused budget charge.
inline constexpr std::string_view kBudgetExhausted = "virtual resource budget exhausted";

// The poll cell: the machine lent to the process's guest for the length of one poll, and the
// single borrow a host call may hold of it.
struct GuestPollContext {
    Machine* machine = nullptr;
    bool borrowed = false;
    std::optional<std::string> fault;  // an internal fault raised inside a host call
};
using PollCell = std::shared_ptr<GuestPollContext>;

// GuestHost::borrow_machine: one borrow at a time, released at the end of the scope.
class MachineBorrow {
public:
    explicit MachineBorrow(GuestPollContext& cell);
    ~MachineBorrow() { cell_.borrowed = false; }
    MachineBorrow(const MachineBorrow&) = delete;
    MachineBorrow& operator=(const MachineBorrow&) = delete;
    Machine& machine() { return *machine_; }

private:
    GuestPollContext& cell_;
    Machine* machine_;
};

// The key of one pending clock event owned by a waiter.
struct ClockRegistration {
    std::optional<EventKey> key;
    void cancel(Machine& machine);
};

// Why the guest gave its fiber back, and its fuel counters.
struct WasmSignalState {
    enum class Pending : std::uint8_t { Empty, YieldNow, Wait };
    Pending pending = Pending::Empty;
    std::optional<WaitReason> reason;
    std::uint64_t fuel_total = 0;
    std::uint64_t fuel_yields = 0;
    // The timer of the guest's current poll_oneoff wait, cancelled when the call ends however it
    // ends, and when the process is released.
    ClockRegistration poll_timer;

    // Work units for a new consumed-fuel total: ceil(new / 10) - ceil(old / 10) when it grew.
    std::uint64_t advance_fuel(std::uint64_t total);
};

// Growth limits and accounting of one store.
struct GuestLimiter {
    std::uint64_t memory_limit = 0;
    std::uint64_t table_limit = 10'000;
    std::size_t instances = 33, tables = 16, memories = 1;
    bool accounted = false;  // growth is charged to the machine as it happens
    bool charge_tables = false;
    std::uint64_t retained_cap = 0;
    std::uint64_t retained_total = 0;
    std::uint64_t pending_growth = 0;
    std::uint64_t pending_table = 0;
};

// An image replacement request (process_exec): the resolved program, its final argument list, its
// whole environment, and the memory reserved for it (charged, and counted in charge_counter).
struct ExecSpec {
    std::string executable;
    std::vector<std::string> argv;
    std::map<std::string, std::string> environment;
    std::uint64_t reserved_bytes = 0;
};

// The display text of the error that ends a guest for an image replacement.
inline constexpr std::string_view kGuestExecText = "virtual process image replacement";

struct GuestStoreData {
    GuestLimiter limiter;
    std::string start_directory;
    std::vector<std::string> guest_args;
    std::vector<std::string> guest_environment;
    std::string diagnostics;
    PollCell poll_cell;
    std::shared_ptr<WasmSignalState> signal_state;
    WasmChargeCounter charge_counter;
    std::uint64_t fuel_budget = 0;
    std::set<std::int32_t> closed_standard_fds;
    std::set<std::int32_t> guest_fds;
    // Set by process_exec just before it ends the guest.
    std::optional<ExecSpec> exec_request;
    // Nested guest calls of this store (created on first use), and its dynamic-loading and FFI
    // state with the loader ABI of the program (0 V1, 1 V2, 2 none).
    std::shared_ptr<FiberBudget> fiber_budget;
    std::shared_ptr<DynamicState> dynamic;
    std::uint8_t dylink_abi = 2;
    // Thread stores only: the link to the process's thread table, whether the thread's start-up
    // is complete (it may load libraries), whether library or executable initialization is
    // running (blocking and spawning are refused), and a worker's stack bounds.
    std::shared_ptr<ThreadHost> thread_host;
    bool loader_ready = false;
    bool in_dynamic_init = false;
    // The threaded loader of this thread store: the text its next `error` returns, whether the
    // thread is inside `open`, whether the one-time loader charge is made, and the bytes charged
    // for threaded loading (given back when the store finishes).
    std::optional<std::string> pending_loader_error;
    bool in_loader = false;
    bool loader_base_charged = false;
    std::uint64_t threaded_charge = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> worker_stack;
    // The libraries of a threaded program as this thread store holds them (created on first use).
    std::shared_ptr<ThreadedStoreState> threaded_store;
};

// "blocking during threaded dynamic initialization is unsupported"
inline constexpr std::string_view kThreadedInitBlocking = "blocking during threaded dynamic initialization is unsupported";

// How a store's run ended.
struct GuestCompletion {
    std::int32_t status = 0;
    std::optional<ExecSpec> exec;  // the guest ended to have its image replaced
    bool returned = false;         // a worker thread's start function returned
};

// The host-function table of a store (shared by the stores built over it).
struct LinkerFree {
    void operator()(tw_linker* linker) const { tw_linker_free(linker); }
};
using HostImportTable = std::shared_ptr<tw_linker>;

// A running guest process as the process program sees it: the main store of a program without
// guest threads, or the thread table of a threaded one.
class GuestProcess {
public:
    virtual ~GuestProcess() = default;
    // Runs the guest for one scheduler step, with its process active.
    virtual GuestStepOutcome step_threads(Machine& machine) = 0;
    // Cancels the timers the guest's waits hold.
    virtual void cancel_clock_registration(Machine& machine) = 0;
    // The image replacement a finished guest asked for (taken once).
    virtual std::optional<ExecSpec> take_exec() = 0;
};

// The store callbacks every guest store uses: growth limits and the given call hook.
tw_store_callbacks store_callbacks(std::int32_t (*call_hook)(void*, std::uint32_t, std::uint64_t, std::int32_t*));
// An internal fault inside a callback of the runtime, kept in the poll cell and raised again on
// the machine's side once the poll has returned.
void record_fault(GuestStoreData& data, const std::exception& e);

// The call hook's answer when a guest leaves a host function: a pending fatal signal ends the
// guest with 128 + its number (TW_HOOK_EXIT, the status in `exit_status`); otherwise TW_HOOK_OK.
std::int32_t leave_host_hook(GuestStoreData& data, std::int32_t* exit_status);

// One poll of a store's task with the machine lent; true when the task completed.
bool poll_store_task(Machine& machine, GuestStoreData& data, tw_task* task);
// The answer of a step whose poll left the task pending: the pending slot of the signal state, or
// the fuel charge of an ended fuel slice.
GuestStepOutcome pending_step_outcome(Machine& machine, WasmSignalState& state);
// Turns a completed task into its completion (the task is freed): the status, the diagnostic
// line of a trap, an image replacement, or for `completion_returns` a normal return.
GuestCompletion finish_store(Machine& machine, GuestStoreData& data, tw_task*& task, std::string_view path,
                             bool completion_returns);

// The task of the main store of a program without guest threads, and the process around it.
class MainGuestProcess final : public GuestProcess {
public:
    MainGuestProcess(std::string path, ModuleHandle module, HostImportTable table, std::unique_ptr<GuestStoreData> data);
    ~MainGuestProcess() override;
    MainGuestProcess(const MainGuestProcess&) = delete;
    MainGuestProcess& operator=(const MainGuestProcess&) = delete;

    GuestStepOutcome step_threads(Machine& machine) override;
    void cancel_clock_registration(Machine& machine) override;
    std::optional<ExecSpec> take_exec() override { return std::exchange(exec_, std::nullopt); }

private:
    std::string path_;
    ModuleHandle module_;
    HostImportTable table_;
    std::unique_ptr<GuestStoreData> data_;
    tw_task* task_ = nullptr;
    tw_store_callbacks callbacks_{};
    std::optional<ExecSpec> exec_;
};

// The charge of the fuel consumed so far (fuel left given): refused → false.
bool charge_consumed_fuel(GuestStoreData& data, Machine& machine, std::uint64_t fuel_remaining);

// The first pending signal that ends a guest (KILL always; HUP, INT, USR1, USR2, PIPE, TERM,
// XFSZ unless ignored), taken out of the active process's pending set.
std::optional<Signal> wasm_next_pending_signal(Machine& machine);

}  // namespace tw::wasm
