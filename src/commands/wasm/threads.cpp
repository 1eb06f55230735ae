// Guest threads: the thread table, the scheduling pass of a threaded process, thread spawn,
// wait and notify, and a worker's readiness.
#include "commands/wasm/threads.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "base/panic.h"
#include "base/sat.h"
#include "commands/wasm/threaded_dynamic.h"
#include "commands/wasm/dynamic.h"
#include "commands/wasm/posix.h"
#include "commands/wasm/threaded_startup.h"
#include "kernel/machine.h"

namespace tw::wasm {
namespace {

// Runs the guest threads of one process by turns, polling one thread per machine step. Each thread
// has its own store data and task, and they all share one ThreadControl and one shared memory. A
// guest call that spawns, waits or notifies mostly just edits that control block: it adds to
// pending_spawns, waiters or run_queue, and step_threads acts on the edits before or after a poll.
// A call that must sleep yields and is run again later, so it tells its first run from the rest by
// runs(). A worker has to pass through thread_ready before its store counts as ready for the
// loader.
constexpr std::uint64_t kThreadCallCost = 16;
constexpr std::uint64_t kThreadCreateCost = 4096;
constexpr std::uint64_t kDynamicMemoryLimit = 67'108'864;
constexpr std::string_view kWaitAddress = "unaligned or out-of-range thread wait address";

ThreadHost& thread_host(GuestStoreData& data) {
    // create_thread sets the link before it makes the task, so a callback that finds it null is
    // running on a store that is not a guest thread's.
    if (!data.thread_host) panic("thread host");
    return *data.thread_host;
}

// Entering the host charges the fuel used so far and gives the store the process's current
// directory and descriptors (another thread may have changed them); leaving it delivers a
// pending fatal signal.
std::int32_t thread_call_hook(void* user, std::uint32_t kind, std::uint64_t fuel, std::int32_t* exit_status) {
    // `user` is the raw GuestStoreData pointer that create_thread put in the task's configuration.
    auto& data = *static_cast<GuestStoreData*>(user);
    try {
        if (kind == TW_HOOK_ENTER_HOST) {
            // The borrow lasts only for this block, so the leave path below runs without the
            // machine being held.
            MachineBorrow borrow(*data.poll_cell);
            Machine& m = borrow.machine();
            // The fuel used since the last charge is paid first, then the flat cost of a host
            // call; if either fails, the call traps.
            if (!charge_consumed_fuel(data, m, fuel) || !m.meter.charge_cpu(kHostCallWork)) {
                tw_set_callback_error(std::string(kBudgetExhausted).c_str());
                return TW_HOOK_TRAP;
            }
            const ProcessState& process = m.states.active();
            data.start_directory = process.cwd;
            // Both sets are rebuilt from nothing on each entry, so a descriptor that another
            // thread closed or opened is not remembered wrongly. Descriptors 0 to 2 are noted when
            // missing and those above 4 when present; 3 and 4 appear in neither set.
            data.closed_standard_fds.clear();
            for (std::int32_t fd = 0; fd <= 2; ++fd)
                if (!process.descriptors.is_open(fd)) data.closed_standard_fds.insert(fd);
            data.guest_fds.clear();
            for (const auto& [fd, number] : process.descriptors.fds())
                if (fd > 4) data.guest_fds.insert(fd);
            return TW_HOOK_OK;
        }
        if (kind == TW_HOOK_LEAVE_HOST) return leave_host_hook(data, exit_status);
        return TW_HOOK_OK;
    } catch (const std::exception& e) {
        // The outcome goes back as a return code, so an exception is turned into a recorded fault
        // and a trap here and does not leave the callback.
        record_fault(data, e);
        tw_set_callback_error(e.what());
        return TW_HOOK_TRAP;
    }
}

// The process's start-up slot: thread start-ups run one at a time, and none after one failed.
std::int32_t thread_startup(void* user, std::uint32_t phase, std::uint64_t value) {
    auto& data = *static_cast<GuestStoreData*>(user);
    try {
        ThreadHost& host = thread_host(data);
        ThreadControl& control = *host.control;
        // In this phase `value` is an amount of CPU to charge; when the slot is given back, a
        // nonzero `value` means that the start-up failed.
        if (phase == TW_STARTUP_CHARGE) {
            MachineBorrow borrow(*data.poll_cell);
            if (borrow.machine().meter.charge_cpu(value)) return TW_STARTUP_PROCEED;
            tw_set_callback_error(std::string(kBudgetExhausted).c_str());
            return TW_STARTUP_FAIL;
        }
        const bool failed = value != 0;
        if (phase == TW_STARTUP_ACQUIRE) {
            if (control.init_failed) {
                tw_set_callback_error("prior process initialization failed");
                return TW_STARTUP_FAIL;
            }
            // The slot belongs to another thread, so this one yields without a wait reason and
            // asks again on a later turn. The thread that already holds the slot may acquire it
            // again.
            if (control.initializer && *control.initializer != host.thread_id) {
                data.signal_state->pending = WasmSignalState::Pending::YieldNow;
                data.signal_state->reason.reset();
                return TW_STARTUP_RETRY;
            }
            control.initializer = host.thread_id;
            return TW_STARTUP_PROCEED;
        }
        // Only the holder may give the slot back. An empty slot compares unequal to any id, so
        // releasing twice also panics.
        if (control.initializer != host.thread_id) panic("thread start-up slot held by another thread");
        control.initializer.reset();
        if (failed) {
            // Nothing resets this flag: later start-ups fail at the acquire phase and later spawns
            // trap. The release itself still succeeds, hence the proceed answer.
            control.init_failed = true;
            return TW_STARTUP_PROCEED;
        }
        // The main thread is ready for the loader as soon as its start-up ends. A worker stays
        // unready until threads_thread_ready has checked its stack and set up its libraries.
        data.loader_ready = host.thread_id == 0;
        return TW_STARTUP_PROCEED;
    } catch (const std::exception& e) {
        record_fault(data, e);
        tw_set_callback_error(e.what());
        return TW_STARTUP_FAIL;
    }
}

// Every thread of a process must rebuild the executable's function table the same way.
std::int32_t thread_layout(void* user, const tw_layout_entry* entries, std::size_t n, std::uint64_t table_size) {
    auto& data = *static_cast<GuestStoreData*>(user);
    try {
        ThreadedRegistry& registry = *thread_host(data).control->registry;
        std::vector<std::pair<std::string, std::uint64_t>> layout;
        layout.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            layout.emplace_back(std::string(reinterpret_cast<const char*>(entries[i].name), entries[i].name_len),
                                entries[i].index);
        // The first thread's layout becomes the reference for the rest. Names, indexes and their
        // order must all match, because each store has its own table while function pointers are
        // table indexes kept in the shared memory: index 5 has to mean the same function in every
        // thread.
        if (registry.main_layout) {
            if (*registry.main_layout != layout) {
                tw_set_callback_error("threaded main table reconstruction mismatch");
                return TW_STARTUP_FAIL;
            }
        } else {
            registry.main_layout = std::move(layout);
            // Set only along with the first layout. A later thread must not reset it, since
            // libraries may have taken indexes past the executable's table by then.
            registry.table_next = table_size;
        }
        return TW_STARTUP_PROCEED;
    } catch (const std::exception& e) {
        record_fault(data, e);
        tw_set_callback_error(e.what());
        return TW_STARTUP_FAIL;
    }
}

const tw_store_callbacks& thread_store_callbacks() {
    // Built on first use and kept for the life of the program, so the pointer that create_thread
    // stores in each task's configuration stays valid.
    static const tw_store_callbacks callbacks = [] {
        tw_store_callbacks c = store_callbacks(thread_call_hook);
        c.thread_startup = thread_startup;
        c.thread_layout = thread_layout;
        return c;
    }();
    return callbacks;
}

// Every thread store gets the same definitions: the table is built once and shared.
const HostImportTable& thread_table() {
    static const HostImportTable table = [] {
        HostImportTable t = register_host_functions();
        register_thread_functions(t.get());
        register_threaded_loader_functions(t.get());
        define_host_function(t.get(), "tarnwick_posix_v1", "process_exec", "iiiiii", "i", false, posix_process_exec,
                             "unique exec import");
        define_host_function(t.get(), "tarnwick_posix_v1", "descriptor_open", "iiii", "i", false,
                             posix_descriptor_open, "unique descriptor open import");
        return t;
    }();
    return table;
}

// The host location of the word at `address`, or nothing when it is unaligned or past the end.
std::optional<std::uint64_t> check_thread_wait_address(const GuestMemory& memory, std::uint32_t address) {
    // Address 6 is refused because 6 % 4 is 2, and in a memory of 12 bytes the last accepted word
    // is at 8. The callers only look at whether a value came back.
    if (address % 4 != 0 || !memory.check_range(address, 4)) return std::nullopt;
    return address;
}

// A fingerprint of every lock held on the machine: it changes whenever a lock is taken, changed or
// dropped, which is what a thread blocked on a file lock waits for.
std::uint64_t lock_fingerprint(const Machine& machine) {
    std::uint64_t h = 14695981039346656037ULL;
    // Each step depends on the hash so far, and unsigned overflow simply wraps. With no lock held
    // the result is the starting value.
    const auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 1099511628211ULL; };
    for (const auto& [number, description] : machine.open_descriptions.descriptions()) {
        if (description.lock_mode == LockMode::None) continue;
        mix(number);
        mix(description.lock_inode);
        // The mode is mixed in as well, so a lock that changes its mode on the same description
        // and inode also alters the fingerprint.
        mix(static_cast<std::uint64_t>(description.lock_mode));
    }
    return h;
}

bool charge_call(HostCall& call) {
    // The borrow ends with this function, which lets the caller borrow the machine again later in
    // the same call.
    auto borrow = call.borrow();
    return borrow.machine().meter.charge_cpu(kThreadCallCost);
}

// ---- the host functions ----

std::int32_t wasi_thread_spawn(HostCall& call) {
    if (!charge_call(call)) return call.budget_trap();
    GuestStoreData& data = call.data();
    if (data.in_dynamic_init) return call.trap(kThreadedInitBlocking);
    ThreadControl& control = *thread_host(data).control;
    // A spawn is refused while some thread's start-up holds the slot, and for good once one
    // start-up has failed.
    if (control.initializer || control.init_failed)
        return call.trap("pthread spawn during process initialization is unsupported");
    // Reaching a limit is an ordinary error for the guest, not a trap. The main thread counts as
    // live, so at most 15 workers exist at once. Ids are not reused: after 0x1FFFFFFF has been
    // handed out, each later spawn gets this error.
    if (control.live_threads >= kMaxLiveThreads || control.next_thread_id > kMaxThreadId)
        return call.ret(-errno_value::kAgain);
    {
        auto borrow = call.borrow();
        // Charged after the limits are checked, so a refused spawn costs 16 and an accepted one 16
        // + 4096 = 4112.
        if (!borrow.machine().meter.charge_cpu(kThreadCreateCost)) return call.budget_trap();
    }
    const std::uint32_t id = control.next_thread_id++;
    // The smallest slot no live thread holds.
    std::uint64_t slot = 0;
    // With threads 0, 1 and 2 in slots 0, 1 and 2, the end of thread 1 frees slot 1, and the next
    // spawn takes slot 1 under the new id 3. Slots and live_threads change together, so the limit
    // check above guarantees a free slot and the panic guards that rule.
    for (; slot < kMaxLiveThreads; ++slot)
        if (std::ranges::none_of(control.slots, [&](const auto& entry) { return entry.second == slot; })) break;
    if (slot >= kMaxLiveThreads) panic("live thread slot bound");
    control.slots[id] = slot;
    ++control.live_threads;
    // The store is made by step_threads once the current poll is over. The slot has to be taken
    // now, because create_thread looks it up and because a second spawn in the same poll must see
    // it as used.
    control.pending_spawns.emplace_back(id, call.i32(0));
    return call.ret(static_cast<std::int32_t>(id));
}

std::int32_t threads_notify(HostCall& call) {
    if (!charge_call(call)) return call.budget_trap();
    ThreadControl& control = *thread_host(call.data()).control;
    const std::uint32_t address = call.u32(0);
    if (!check_thread_wait_address(control.memory(), address)) return call.trap(kWaitAddress);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> matching;
    for (const auto& [id, waiter] : control.waiters)
        if (waiter.state == WaiterState::Waiting && waiter.address == address) matching.emplace_back(waiter.sequence, id);
    // Sequence numbers are unique and grow with each wait, so the longest waiting thread is woken
    // first.
    std::ranges::sort(matching);
    const std::uint32_t count = call.u32(1);
    // The count is unsigned: a guest that passes -1 asks for 4294967295 and wakes every match,
    // while 0 wakes nobody.
    const std::size_t n = count == 0 ? 0 : std::min<std::size_t>(count, matching.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto it = control.waiters.find(matching[i].second);
        if (it == control.waiters.end()) panic("registered waiter");
        // The entry stays in the map until the woken thread runs threads_wait32 again and collects
        // it. The changed state keeps a second notify or a passed deadline from queueing the
        // thread twice.
        it->second.state = WaiterState::Woken;
        control.run_queue.push_back(matching[i].second);
    }
    return call.ret(static_cast<std::int32_t>(n));
}

std::int32_t threads_wait32(HostCall& call) {
    GuestStoreData& data = call.data();
    ThreadHost& host = thread_host(data);
    ThreadControl& control = *host.control;
    // Only the first run checks the arguments and registers the wait; later runs go straight to
    // the waiter's state.
    if (call.runs() == 1) {
        if (data.in_dynamic_init) return call.trap(kThreadedInitBlocking);
        std::uint64_t now = 0;
        {
            auto borrow = call.borrow();
            Machine& m = borrow.machine();
            if (!m.meter.charge_cpu(kThreadCallCost)) return call.budget_trap();
            now = m.clock.now_ns();
        }
        const std::uint32_t address = call.u32(0);
        const GuestMemory memory = control.memory();
        if (!check_thread_wait_address(memory, address)) return call.trap(kWaitAddress);
        // One thread is polled at a time and nothing here yields before the waiter is registered,
        // so no other thread's notify can fall between this read and the registration.
        const std::uint32_t value = *memory.read_u32(address);
        const auto fail = [&](std::string_view reason) { return call.trap(fmt::format("thread wait failed: {}", reason)); };
        if (control.waiters.contains(host.thread_id)) return fail("AlreadyWaiting");
        // The value is compared before the timeout is looked at, so a mismatch with a zero timeout
        // answers 1 (not equal) rather than 2 (timed out).
        if (value != call.u32(1)) return call.ret(1);
        const auto timeout = static_cast<std::int64_t>(call.u64(2));
        if (timeout == 0) return call.ret(2);
        if (control.waiters.size() >= kMaxThreadWaiters) return fail("Limit");
        std::optional<std::uint64_t> deadline;
        // A negative timeout leaves the deadline empty, and only a notify ends the wait. With the
        // clock at 1000, a timeout of 500 gives the deadline 1500.
        if (timeout > 0) {
            std::uint64_t sum;
            if (__builtin_add_overflow(now, static_cast<std::uint64_t>(timeout), &sum)) return fail("DeadlineOverflow");
            deadline = sum;
        }
        // Wake order rests on sequences that only grow, so the wait fails rather than let the
        // counter wrap to 0.
        if (control.wait_sequence == UINT64_MAX) return fail("SequenceOverflow");
        control.waiters[host.thread_id] = ThreadWaiter{deadline, ++control.wait_sequence, address, WaiterState::Waiting};
    }
    // The thread sleeps (left out of the run queue) until a notify or its deadline changes the
    // waiter's state.
    auto it = control.waiters.find(host.thread_id);
    if (it == control.waiters.end() || it->second.state == WaiterState::Waiting) return call.yield_now();
    // The enumerator's number is the guest's result: 0 for woken, 2 for timed out, 28 for a
    // refused clock.
    const auto result = static_cast<std::int32_t>(it->second.state);
    // Without the erase, this thread's next wait would fail as AlreadyWaiting.
    control.waiters.erase(it);
    return call.ret(result);
}

// The nested call of a worker's thread-local relocations.
struct ReadyRelocations final : HostCallState {
    // Kept as the call's state so that the nesting guard is held while the guest function runs.
    // Its type also tells the next run that it is the return from the relocations.
    explicit ReadyRelocations(NestedFiberGuard g) : guard(std::move(g)) {}
    NestedFiberGuard guard;
};

std::int32_t threads_thread_ready(HostCall& call) {
    GuestStoreData& data = call.data();
    if (!tw_hostcall_has_main_instance(call.raw())) panic("thread main instance");
    ThreadHost& host = thread_host(data);
    const std::uint32_t low = call.u32(0), high = call.u32(1);
    // The call may take several runs: the first checks the stack and may request the relocations,
    // the next collects their result, and further ones resume the library task. The call's state
    // holds first one kind of object and then the other, and the casts below tell them apart.
    if (call.runs() == 1) {
        const std::uint64_t size = host.control->memory().len();
        // A store that is already ready is refused, which covers a second call and the main
        // thread. With enough memory, low=65536 and high=131072 pass, while low=65544 fails
        // because it leaves 8 when divided by 16.
        if (data.loader_ready || !(low < high) || high > size || low % 16 != 0 || high % 16 != 0)
            return call.trap(fmt::format("invalid worker stack readiness: low={} high={}", low, high));
        // Handles obtained after this mark are dropped together by the truncations below, whether
        // or not a relocation function is called.
        const std::size_t mark = tw_hostcall_handle_mark(call.raw());
        const std::int64_t sp = tw_hostcall_instance_export(call.raw(), -1, "__stack_pointer");
        if (sp < 0) return call.trap("thread stack pointer is unavailable");
        tw_val value{};
        const tw_extern_info info = items::info(call.raw(), sp);
        if (info.kind != TW_EXTERN_GLOBAL || info.value_kind != TW_I32 || !tw_hostcall_global_get(call.raw(), sp, &value))
            return call.trap("invalid thread stack pointer");
        const auto pointer = static_cast<std::uint32_t>(value.bits);
        // A pointer equal to `high` is accepted: the stack grows downwards, so that is an empty
        // one.
        if (pointer < low || pointer > high) return call.trap("worker stack pointer exceeds bounds");
        data.worker_stack = std::pair{low, high};
        const std::int64_t relocs = tw_hostcall_instance_export(call.raw(), -1, "__wasm_apply_global_tls_relocs");
        // The export is optional; without it the call goes straight on to the libraries within the
        // same run.
        if (relocs >= 0) {
            if (items::info(call.raw(), relocs).kind != TW_EXTERN_FUNC)
                return call.trap("invalid global TLS relocation export");
            auto guard = enter_nested(data);
            if (!guard) return call.trap(guard.error());
            call.set_state(new ReadyRelocations(std::move(*guard)));
            const std::int32_t r = tw_hostcall_request_extern_call(call.raw(), relocs, nullptr, 0);
            tw_hostcall_handle_truncate(call.raw(), mark);
            return r;
        }
        tw_hostcall_handle_truncate(call.raw(), mark);
    } else if (dynamic_cast<ReadyRelocations*>(call.state()) != nullptr) {
        tw_val none{};
        // A result of 0 means that the nested call failed. The state is deleted before this is
        // tested, so the nesting guard is released either way.
        const std::int32_t r = tw_hostcall_nested_result(call.raw(), &none, 0);
        delete call.state();
        call.set_state(nullptr);
        if (r == 0) return TW_HOST_TRAP;
    }
    // The libraries replayed at the worker's start are initialized for it.
    if (host.dylink && !host.dylink->needed.empty()) {
        // The task lives in the call's state across yields. Until it has finished, its answer is
        // passed straight up and this function is run again.
        auto* task = dynamic_cast<ThreadedHostTask*>(call.state());
        if (task == nullptr) {
            task = new ThreadedHostTask(data, ready_worker_libraries);
            call.set_state(task);
        }
        const std::int32_t answer = task->resume(call.raw());
        if (!task->finished() || answer == TW_HOST_TRAP) return answer;
        if (task->error()) return call.trap(*task->error());
    }
    // Set only after the relocations and the libraries are done; from here on another readiness
    // call traps.
    data.loader_ready = true;
    // The worker catches up with the closures other threads published since its start.
    if (auto answer = catch_up_thread_store(call)) return *answer;
    return call.done();
}

}  // namespace

ThreadedRegistry* threaded_registry(GuestStoreData& data) {
    // Each ThreadControl has a registry, even that of a process without dynamic loading, so the
    // test goes by the thread ABI and not by the pointer.
    if (!data.thread_host || data.thread_host->thread_abi != ThreadAbiKind::ThreadedDynamic) return nullptr;
    return data.thread_host->control->registry.get();
}

bool ThreadControl::queued(std::uint32_t id) const { return std::ranges::find(run_queue, id) != run_queue.end(); }

GuestMemory ThreadControl::memory() const {
    std::size_t len = 0;
    // Base and length are asked for on each call because the shared memory can grow; a view kept
    // from earlier does not show the added part.
    std::uint8_t* base = tw_shared_memory_data(shared_memory.get(), &len);
    return GuestMemory(base, len, true);
}

bool wasm_wait_reason_ready(const Machine& machine, const WaitReason& reason, std::uint64_t now,
                            bool lock_generation_changed) {
    const auto child_exited = [&](Pid pid) {
        const ProcessRecord* record = machine.processes.find(pid);
        // A child without a process record does not count as exited.
        return record != nullptr && record->status == ProcessStatus::Exited;
    };
    switch (reason.kind()) {
    case WaitKind::ShellSession:
    // Nothing here can tell when these two end. A thread blocked on one runs again through the
    // full recheck after the whole process has waited, or through the registry's woken set.
    case WaitKind::HostHttp: return false;
    case WaitKind::Timer: return reason.deadline_ns() <= now;
    case WaitKind::InputReadable: {
        auto d = machine.open_descriptions.get(reason.description());
        // A missing description or pipe counts as ready, so that the thread retries its call and
        // meets the result instead of sleeping on something that is gone.
        if (!d) return true;
        const auto* input = std::get_if<target::BufferedInput>(&(*d)->target);
        return input != nullptr && (input->cursor < input->data.size() || input->closed);
    }
    case WaitKind::PipeReadable: {
        auto it = machine.open_descriptions.pipes().find(reason.pipe());
        // No writers left also counts, since the reader then has an end of file to see. In the
        // same way a pipe without readers wakes its writer below.
        return it == machine.open_descriptions.pipes().end() || it->second.buffered() > 0 || it->second.writers == 0;
    }
    case WaitKind::PipeWritable: {
        auto it = machine.open_descriptions.pipes().find(reason.pipe());
        return it == machine.open_descriptions.pipes().end() || it->second.room() > 0 || it->second.readers == 0;
    }
    // The lock itself is not looked at: any change in the machine's locks lets the thread try
    // again.
    case WaitKind::FileLock: return lock_generation_changed;
    case WaitKind::Child:
    case WaitKind::ChildActivity: return child_exited(reason.pid());
    case WaitKind::ChildDeadline:
    case WaitKind::ChildActivityDeadline: return reason.deadline_ns() <= now || child_exited(reason.pid());
    case WaitKind::Any:
        return std::ranges::any_of(reason.reasons(), [&](const WaitReason& r) {
            return wasm_wait_reason_ready(machine, r, now, lock_generation_changed);
        });
    }
    return false;
}

void register_thread_functions(tw_linker* table) {
    define_host_function(table, "wasi", "thread-spawn", "i", "i", false, wasi_thread_spawn, "thread spawn import");
    for (const char* module : {"tarnwick_threads_v1", "tarnwick_threads_v2"}) {
        define_host_function(table, module, "notify", "ii", "i", false, threads_notify, "thread notify import");
        // Of these functions, wait32 and thread_ready are defined with `true`; they are the two
        // that can stop midway and be run again.
        define_host_function(table, module, "wait32", "iiI", "i", true, threads_wait32, "thread wait import");
    }
    define_host_function(table, "tarnwick_threads_v2", "thread_ready", "ii", "", true, threads_thread_ready,
                         "thread ready import");
}

// ---- the thread table ----

WasmThreads::WasmThreads(Launch launch, std::unique_ptr<GuestStoreData> main_data) : launch_(std::move(launch)) {
    // A new ThreadControl already has thread 0 queued, counted as live and in slot 0, which is
    // what create_thread(0) below relies on. The start-up state and its import table must also be
    // set before that call, because it reads both.
    control_ = std::make_shared<ThreadControl>();
    control_->shared_memory = launch_.shared_memory;
    if (launch_.thread_abi == ThreadAbiKind::ThreadedDynamic && launch_.dylink && !launch_.dylink->needed.empty()) {
        startup_ = std::make_shared<ExecutableStartup>(ExecutableStartup{launch_.path, launch_.module, launch_.dylink});
        startup_table_ = executable_import_table(thread_table(), launch_.module.get());
    }
    create_thread(0, 0, std::move(main_data));
}

WasmThreads::~WasmThreads() {
    // Each task goes before the data its store points at.
    for (auto& [id, thread] : threads_)
        if (thread.task != nullptr) tw_task_free(std::exchange(thread.task, nullptr));
}

void WasmThreads::create_thread(std::uint32_t id, std::int32_t argument, std::unique_ptr<GuestStoreData> data) {
    // Only the main thread brings its own data; a worker's is filled from the launch record.
    if (!data) {
        data = std::make_unique<GuestStoreData>();
        data->start_directory = launch_.cwd;
        data->guest_args = launch_.argv;
        data->guest_environment = launch_.env;
        data->charge_counter = launch_.charge_counter;
        data->fuel_budget = launch_.fuel_budget;
        data->dylink_abi = static_cast<std::uint8_t>(WasmAbiVersion::Unavailable);
    }
    const bool dynamic = launch_.thread_abi == ThreadAbiKind::ThreadedDynamic;
    GuestLimiter& limits = data->limiter;
    limits = GuestLimiter{};
    limits.memory_limit = dynamic ? kDynamicMemoryLimit : 0;
    limits.retained_cap = dynamic ? kDynamicMemoryLimit : 0;
    limits.table_limit = dynamic ? 65'536 : 4'096;
    // A dynamic program may hold 257 instances, enough for the executable and the 256 libraries
    // that the registry can list.
    limits.instances = dynamic ? 257 : 1;
    limits.tables = 1;
    limits.memories = 1;
    limits.accounted = dynamic;
    limits.charge_tables = false;
    data->poll_cell = launch_.poll_cell;
    data->signal_state = std::make_shared<WasmSignalState>();
    auto slot = control_->slots.find(id);
    // The slot was reserved by wasi_thread_spawn, or by the initial value of the map for thread 0.
    if (slot == control_->slots.end()) panic("spawned thread without a slot");
    data->thread_host =
        std::make_shared<ThreadHost>(ThreadHost{control_, slot->second, id, launch_.thread_abi, launch_.dylink});
    std::vector<const char*> tls, excluded;
    if (launch_.dylink) {
        // These arrays point into the strings of launch_.dylink and own nothing themselves.
        for (const std::string& name : launch_.dylink->tls_exports) tls.push_back(name.c_str());
        for (const std::string& name : launch_.dylink->reexported_imports) excluded.push_back(name.c_str());
    }

    tw_task_config config{};
    // Moving the unique_ptr into threads_ at the end does not move the object, so this raw pointer
    // stays good for as long as the thread's entry does.
    config.user = data.get();
    config.callbacks = &thread_store_callbacks();
    config.fuel = data->fuel_budget;
    config.yield_interval = kFuelYieldInterval;
    config.instances = limits.instances;
    config.tables = limits.tables;
    config.memories = limits.memories;
    config.shared_memory = control_->shared_memory.get();
    config.entry_kind = id == 0 ? TW_ENTRY_THREAD_MAIN : TW_ENTRY_THREAD_WORKER;
    config.thread_id = id;
    config.start_arg = argument;
    config.threaded_dynamic = dynamic;
    config.tls_exports = tls.data();
    config.ntls_exports = tls.size();
    config.excluded_exports = excluded.data();
    config.nexcluded_exports = excluded.size();
    if (startup_) {
        config.executable_got = true;
        config.startup = threaded_executable_startup;
        config.startup_env = startup_.get();
        config.startup_state_drop = drop_startup_state;
    }
    const HostImportTable& table = startup_ ? startup_table_ : thread_table();
    tw_error* error = nullptr;
    tw_task* task = tw_task_new(main_engine(), launch_.module.get(), table.get(), &config, &error);
    if (task == nullptr) panic(take_error(error));
    GuestThread& thread = threads_[id];
    // A task that is being replaced is freed before its data, which its store still points at.
    if (thread.task != nullptr) tw_task_free(thread.task);
    thread.task = task;
    thread.data = std::move(data);
}

void WasmThreads::wake_ready_blocked(Machine& machine, bool recheck_all) {
    if (blocked_.empty()) return;
    bool changed = false;
    // The fingerprint is computed only when some thread waits for a lock. The first comparison
    // after a thread blocks may be with an older value, which costs that thread no more than one
    // extra retry.
    if (std::ranges::any_of(blocked_, [](const auto& entry) { return entry.second.contains_file_lock(); })) {
        const std::uint64_t locks = lock_fingerprint(machine);
        changed = locks != seen_locks_;
        seen_locks_ = locks;
    }
    const std::uint64_t now = machine.clock.now_ns();
    // The ids are collected first because erasing from blocked_ inside the loop over it would
    // invalidate the iterator.
    std::vector<std::uint32_t> ready;
    for (const auto& [id, reason] : blocked_)
        if (recheck_all || wasm_wait_reason_ready(machine, reason, now, changed)) ready.push_back(id);
    for (std::uint32_t id : ready) {
        blocked_.erase(id);
        if (!control_->queued(id)) control_->run_queue.push_back(id);
    }
}

GuestStepOutcome WasmThreads::finished(Machine& machine, GuestThread& thread, GuestCompletion completion) {
    // Called when one thread's completion ends the whole process, so the timers of the other
    // threads go too. The caller must not have erased `thread` yet, since its diagnostics are
    // moved out below.
    cancel_clock_registration(machine);
    exec_ = std::move(completion.exec);
    GuestStepOutcome outcome;
    outcome.kind = GuestStepOutcome::Kind::Finished;
    outcome.status = completion.status;
    outcome.diagnostic = std::move(thread.data->diagnostics);
    return outcome;
}

GuestStepOutcome WasmThreads::step_threads(Machine& machine) {
    // The timer set by the last pass may stand for a wait that is over by now; the end of this
    // pass sets a new one if nothing can run.
    clock_registration_.cancel(machine);
    const std::uint64_t now = machine.clock.now_ns();
    ThreadControl& control = *control_;
    // Waiters whose deadline passed wake in the order they registered.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> due;
    for (const auto& [id, waiter] : control.waiters)
        if (waiter.state == WaiterState::Waiting && waiter.deadline && *waiter.deadline <= now)
            due.emplace_back(waiter.sequence, id);
    std::ranges::sort(due);
    for (const auto& [sequence, id] : due) {
        // With this state set, a notify made during the poll below passes the waiter by and does
        // not queue it again.
        control.waiters[id].state = WaiterState::TimedOut;
        control.run_queue.push_back(id);
    }
    // The recheck flag is used once: it was set when the process last blocked as a whole, and then
    // each blocked thread gets a retry.
    wake_ready_blocked(machine, std::exchange(recheck_all_, false));

    if (!control.run_queue.empty()) {
        // Threads are taken from the front and put back at the end, so those that can run take
        // turns.
        const std::uint32_t id = control.run_queue.front();
        control.run_queue.pop_front();
        auto it = threads_.find(id);
        if (it == threads_.end()) panic("live thread");
        GuestThread& thread = it->second;
        if (poll_store_task(machine, *thread.data, thread.task)) {
            GuestCompletion completion = finish_store(machine, *thread.data, thread.task, launch_.path, id != 0);
            // Only a completion marked `returned` ends just this thread; any other ends the
            // process with its status.
            if (!completion.returned) return finished(machine, thread, std::move(completion));
            threads_.erase(it);
            --control.live_threads;
            // The slot and the live count are given back together, which keeps the free-slot
            // search in wasi_thread_spawn sound.
            control.slots.erase(id);
        } else {
            GuestStepOutcome outcome = pending_step_outcome(machine, *thread.data->signal_state);
            switch (outcome.kind) {
            case GuestStepOutcome::Kind::Continue: {
                // A sleeping waiter, or a thread parked on the loader, is queued by whoever wakes it.
                auto waiter = control.waiters.find(id);
                const bool sleeping = waiter != control.waiters.end() && waiter->second.state == WaiterState::Waiting;
                // Without this test a sleeping thread would be polled again and again, and would
                // be in the queue twice once it was notified.
                if (!sleeping && !control.registry->waiting.contains(id)) control.run_queue.push_back(id);
                break;
            }
            case GuestStepOutcome::Kind::Blocked: blocked_.insert_or_assign(id, std::move(*outcome.reason)); break;
            case GuestStepOutcome::Kind::BudgetExhausted: return outcome;
            case GuestStepOutcome::Kind::Finished: break;
            }
        }
    }

    // The new stores are made between polls, and their threads go behind those already queued.
    for (const auto& [id, argument] : std::exchange(control.pending_spawns, {})) {
        create_thread(id, argument, nullptr);
        control.run_queue.push_back(id);
    }
    const std::set<std::uint32_t> woken = std::exchange(control.registry->woken, {});
    // The poll above may have filled a pipe or dropped a lock, so threads blocked on that are
    // queued in this same step. The loop below then skips them by its queued test, along with
    // threads that have ended.
    wake_ready_blocked(machine, false);
    for (std::uint32_t id : woken) {
        if (!threads_.contains(id) || control.queued(id)) continue;
        blocked_.erase(id);
        control.run_queue.push_back(id);
    }
    if (!control.run_queue.empty()) return GuestStepOutcome{};

    // Nothing can run: the process waits for its blocked threads and the earliest deadline.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> earliest;  // (deadline, sequence)
    std::uint32_t earliest_id = 0;
    for (const auto& [id, waiter] : control.waiters) {
        if (waiter.state != WaiterState::Waiting || !waiter.deadline) continue;
        // Pairs compare by deadline and then by sequence: of (500, 3), (500, 1) and (400, 7), the
        // last is earliest, and without it (500, 1) would win.
        const std::pair key{*waiter.deadline, waiter.sequence};
        if (!earliest || key < *earliest) {
            earliest = key;
            earliest_id = id;
        }
    }
    std::vector<WaitReason> reasons;
    for (const auto& [id, reason] : blocked_) reasons.push_back(reason);
    if (earliest) {
        // The clock takes a delay: with now at 1000 and the deadline at 1500 it is 500, and a
        // deadline already behind `now` gives 0.
        auto key = machine.clock.add_timer(machine.states.active_pid(), sat_sub(earliest->first, now));
        if (!key) {
            // A clock that cannot hold the deadline fails that wait (errno 28), as a refused
            // timer does in poll_oneoff; the process keeps running.
            control.waiters[earliest_id].state = WaiterState::ClockRefused;
            control.run_queue.push_back(earliest_id);
            return GuestStepOutcome{};
        }
        clock_registration_.key = *key;
        // The reason carries the absolute deadline, unlike the delay given to the clock.
        reasons.push_back(WaitReason::timer(earliest->first));
    }
    // The machine wakes the process as a whole and does not say which reason was met, so the next
    // step queues all blocked threads; those that still cannot go on block again.
    recheck_all_ = true;
    GuestStepOutcome outcome;
    outcome.kind = GuestStepOutcome::Kind::Blocked;
    outcome.reason = reasons.size() == 1 ? std::move(reasons.front()) : WaitReason::any(std::move(reasons));
    return outcome;
}

void WasmThreads::cancel_clock_registration(Machine& machine) {
    clock_registration_.cancel(machine);
    // These timers belong to the threads' own polling calls. step_threads cancels only the shared
    // registration, so they last from one step to the next.
    for (auto& [id, thread] : threads_)
        if (thread.data && thread.data->signal_state) thread.data->signal_state->poll_timer.cancel(machine);
}

}  // namespace tw::wasm
