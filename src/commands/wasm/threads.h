// Guest threads: the thread table of a threaded process, its scheduling over the machine's steps,
// thread spawn, futex-style wait and notify on the shared memory, and a worker's readiness.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/wasm/abi.h"
#include "commands/wasm/dynamic.h"
#include "commands/wasm/guest.h"
#include "commands/wasm/host.h"

namespace tw::wasm {

inline constexpr std::uint64_t kMaxLiveThreads = 16;
inline constexpr std::uint32_t kMaxThreadId = 0x1FFFFFFF;
inline constexpr std::size_t kMaxThreadWaiters = 16;

// What a registered wait turns into; Woken, TimedOut and ClockRefused are the results that the
// wait returns to the guest (ClockRefused: the clock could not hold the wait's deadline, errno 28).
enum class WaiterState : std::uint8_t { Woken = 0, TimedOut = 2, ClockRefused = 28, Waiting = 0xFF };

struct ThreadWaiter {
    std::optional<std::uint64_t> deadline;
    std::uint64_t sequence = 0;
    std::uint32_t address = 0;
    WaiterState state = WaiterState::Waiting;
};

struct SharedMemoryFree {
    void operator()(tw_shared_memory* memory) const { tw_shared_memory_free(memory); }
};
using SharedMemoryHandle = std::shared_ptr<tw_shared_memory>;

// One published change of an FFI closure slot, applied in order by every thread store.
struct CallbackRecord {
    enum Kind : std::uint32_t { Reserve = 0, Define = 1, Release = 2 };
    Kind kind = Reserve;
    std::uint32_t table_index = 0;
    std::shared_ptr<FfiClosureState> state;  // Define
    bool typed = false;
    std::uint8_t result_tag = 0;
    std::uint32_t dispatcher = 0;
    std::uint32_t context = 0;
    std::shared_ptr<const std::string> param_tags;
};

// Applies one record to a thread store's function table (the store's first sight of a reserved
// slot is charged).
Result<void, std::string> apply_callback_record(tw_hostcall* hc, GuestStoreData& data, const CallbackRecord& record);

// The process-wide state of threaded dynamic loading: the executable's function-table layout as
// the first thread built it, the next free table index, the threads parked on the loader, and the
// process's FFI closures with the records of their changes.
struct ThreadedLibrary;
struct ExecutableStartup;

struct ThreadedRegistry {
    std::optional<std::vector<std::pair<std::string, std::uint64_t>>> main_layout;
    std::uint64_t table_next = 0;  // never above 65,536 for library placement
    std::set<std::uint32_t> waiting;
    std::set<std::uint32_t> woken;
    bool failed = false;
    std::optional<std::string> failure_message;  // the first failure, at most 1024 characters
    std::uint64_t admissions = 0;  // library admissions attempted, at most 256
    std::uint64_t generation = 0;
    // Published libraries in publication order: handle = position + 1, at most 256, never removed.
    std::vector<std::shared_ptr<ThreadedLibrary>> libraries;
    std::map<std::string, std::uint32_t> handles_by_path;
    std::optional<std::uint32_t> loader_owner;  // the thread inside open
    std::optional<std::uint32_t> initializer;   // the thread initializing a batch
    std::vector<std::uint32_t> root_handles;    // the executable's needed libraries, in needed order
    std::vector<FfiClosure> callbacks;  // at most kMaxFfiClosures, never removed
    std::vector<CallbackRecord> callback_records;
};

// The scheduling state of a threaded process, shared by its thread stores.
struct ThreadControl {
    std::deque<std::uint32_t> run_queue{0};
    std::vector<std::pair<std::uint32_t, std::int32_t>> pending_spawns;
    std::optional<std::uint32_t> initializer;  // the thread whose start-up runs
    SharedMemoryHandle shared_memory;
    std::map<std::uint32_t, ThreadWaiter> waiters;
    std::uint64_t wait_sequence = 0;
    std::uint64_t live_threads = 1;
    std::map<std::uint32_t, std::uint64_t> slots{{0, 0}};
    std::uint32_t next_thread_id = 1;
    bool init_failed = false;
    std::shared_ptr<ThreadedRegistry> registry = std::make_shared<ThreadedRegistry>();

    bool queued(std::uint32_t id) const;
    // The shared memory's bytes now.
    GuestMemory memory() const;
};

// One asynchronous host call of a thread store in progress (defined by the threaded loader).
struct ThreadHostFrame {
    virtual ~ThreadHostFrame() = default;
};

// A thread store's link to its process's thread table.
struct ThreadHost {
    std::shared_ptr<ThreadControl> control;
    std::uint64_t slot = 0;
    std::uint32_t thread_id = 0;
    ThreadAbiKind thread_abi = ThreadAbiKind::LegacySharedMemory;
    std::shared_ptr<const ExecutableDylink> dylink;
    // The callback records this store has applied to its table, and the slots it was charged for.
    std::uint64_t applied_callback_records = 0;
    std::uint64_t applied_generation = 0;
    std::set<std::uint32_t> known_callback_slots;
    // The asynchronous host calls of this store in progress, innermost last (they nest through
    // nested guest calls), each with the catch-up that runs before or after its body.
    std::vector<std::unique_ptr<ThreadHostFrame>> frames;
    bool catching_up = false;
};

// The registry of a thread store of a threaded dynamic-loading program, else null.
ThreadedRegistry* threaded_registry(GuestStoreData& data);

// Whether a guest thread blocked on `reason` can run again.
bool wasm_wait_reason_ready(const Machine& machine, const WaitReason& reason, std::uint64_t now,
                            bool lock_generation_changed);

// Enters wasi.thread-spawn and the wait, notify and readiness functions of both thread modules.
void register_thread_functions(tw_linker* table);

// The thread table of a threaded process: one store per guest thread over the one shared memory,
// one thread polled per scheduler step.
class WasmThreads final : public GuestProcess {
public:
    struct Launch {
        std::string path;
        ModuleHandle module;
        SharedMemoryHandle shared_memory;
        ThreadAbiKind thread_abi = ThreadAbiKind::LegacySharedMemory;
        std::shared_ptr<const ExecutableDylink> dylink;
        std::string cwd;
        std::vector<std::string> argv;
        std::vector<std::string> env;
        PollCell poll_cell;
        WasmChargeCounter charge_counter;
        std::uint64_t fuel_budget = 0;
    };

    // The main thread 0 runs over `main_data`.
    WasmThreads(Launch launch, std::unique_ptr<GuestStoreData> main_data);
    ~WasmThreads() override;
    WasmThreads(const WasmThreads&) = delete;
    WasmThreads& operator=(const WasmThreads&) = delete;

    GuestStepOutcome step_threads(Machine& machine) override;
    void cancel_clock_registration(Machine& machine) override;
    std::optional<ExecSpec> take_exec() override { return std::exchange(exec_, std::nullopt); }

private:
    struct GuestThread {
        std::unique_ptr<GuestStoreData> data;
        tw_task* task = nullptr;
    };

    void create_thread(std::uint32_t id, std::int32_t argument, std::unique_ptr<GuestStoreData> data);
    void wake_ready_blocked(Machine& machine, bool recheck_all);
    GuestStepOutcome finished(Machine& machine, GuestThread& thread, GuestCompletion completion);

    Launch launch_;
    // An executable that needs libraries: what its stores' start-up knows of it, and the host
    // functions that stand in for its function imports.
    std::shared_ptr<ExecutableStartup> startup_;
    HostImportTable startup_table_;
    std::shared_ptr<ThreadControl> control_;
    std::map<std::uint32_t, GuestThread> threads_;
    std::map<std::uint32_t, WaitReason> blocked_;
    ClockRegistration clock_registration_;
    std::uint64_t seen_locks_ = 0;  // the lock fingerprint of the last pass
    bool recheck_all_ = false;
    std::optional<ExecSpec> exec_;
};

}  // namespace tw::wasm
