/*
 * Runs a guest store's task in polls and charges its fuel, memory and table growth to the
 * machine's meter. A step lends the machine through the poll cell; callbacks made during the poll
 * borrow it from there, and the loan ends when the poll returns. A task still pending becomes a
 * continue, blocked or exhausted outcome, while a completed one has its charges settled and is
 * freed. Fuel is tracked as one running total, so host calls and forced yields do not charge the
 * same fuel twice. Growth is charged before it happens and remembered as pending, so that a failed
 * growth can be undone.
 */
#include "commands/wasm/guest.h"

#include <fmt/format.h>

#include "base/panic.h"
#include "base/sat.h"
#include "commands/wasm/dynamic.h"
#include "commands/wasm/threaded_dynamic.h"
#include "kernel/machine.h"
#include "kernel/syscalls.h"

namespace tw::wasm {
namespace {

// Returns 1 to allow the growth, 0 to refuse it and -1 for a fault whose text has been set. The
// limits are tested before the meter is charged, so those refusals have nothing to undo.
std::int32_t memory_growing(void* user, std::size_t current, std::size_t desired, std::size_t maximum) {
    auto& data = *static_cast<GuestStoreData*>(user);
    GuestLimiter& l = data.limiter;
    try {
        // Cleared first, so that after a refusal memory_grow_failed finds no amount left from an
        // earlier growth.
        l.pending_growth = 0;
        if (desired > l.memory_limit || desired > maximum) return 0;
        // Growing from 65,536 to 196,608 bytes gives 131,072; a desired size below the current one
        // gives 0 instead of wrapping.
        const std::uint64_t growth = desired - std::min(current, desired);
        std::uint64_t total;
        if (__builtin_add_overflow(l.retained_total, growth, &total) || total > l.retained_cap) return 0;
        if (l.accounted) {
            MachineBorrow borrow(*data.poll_cell);
            if (!borrow.machine().meter.charge_memory(growth)) return 0;
            std::uint64_t counted = data.charge_counter->load();
            std::uint64_t next;
            do {
                // The sum is checked against the very value the exchange replaces. On overflow
                // only the meter has been charged, so only that charge is returned.
                if (__builtin_add_overflow(counted, growth, &next)) {
                    borrow.machine().meter.release_memory(growth);
                    tw_set_callback_error("Wasm retained heap accounting overflow");
                    return -1;
                }
            } while (!data.charge_counter->compare_exchange_weak(counted, next));
        }
        l.retained_total = total;
        l.pending_growth = growth;
        return 1;
    } catch (const std::exception& e) {
        record_fault(data, e);
        tw_set_callback_error(e.what());
        return -1;
    }
}

void memory_grow_failed(void* user) {
    auto& data = *static_cast<GuestStoreData*>(user);
    GuestLimiter& l = data.limiter;
    try {
        // Taking the amount out means a repeated failure report gives nothing back a second time.
        const std::uint64_t growth = std::exchange(l.pending_growth, 0);
        if (l.accounted && growth != 0) {
            MachineBorrow borrow(*data.poll_cell);
            borrow.machine().meter.release_memory(growth);
            data.charge_counter->fetch_sub(std::min(growth, data.charge_counter->load()));
        }
        // Outside the accounted branch because memory_growing raises retained_total for
        // unaccounted stores too.
        l.retained_total -= std::min(l.retained_total, growth);
    } catch (const std::exception& e) {
        record_fault(data, e);
    }
}

std::int32_t table_growing(void* user, std::size_t current, std::size_t desired, std::size_t maximum) {
    auto& data = *static_cast<GuestStoreData*>(user);
    GuestLimiter& l = data.limiter;
    try {
        l.pending_table = 0;
        if (desired > l.table_limit || desired > maximum) return 0;
        // Without table charging only the size limits apply, and pending_table stays zero so a
        // failure has nothing to return.
        if (!l.accounted || !l.charge_tables) return 1;
        const std::uint64_t growth = desired - std::min(current, desired);
        // Below 2^60 entries, the multiplication by 16 fits in 64 bits.
        if (growth >= (1ULL << 60)) return 0;
        MachineBorrow borrow(*data.poll_cell);
        Machine& m = borrow.machine();
        // Each new entry costs one CPU unit and 16 bytes: 100 entries cost 100 units and 1,600
        // bytes.
        if (!m.meter.charge_cpu(growth) || !m.meter.charge_memory(growth * 16)) return 0;
        data.charge_counter->fetch_add(growth * 16);
        l.pending_table = growth * 16;
        return 1;
    } catch (const std::exception& e) {
        record_fault(data, e);
        tw_set_callback_error(e.what());
        return -1;
    }
}

void table_grow_failed(void* user) {
    auto& data = *static_cast<GuestStoreData*>(user);
    GuestLimiter& l = data.limiter;
    try {
        // Only the bytes were kept as pending, so the CPU units charged for the attempt stay
        // spent.
        const std::uint64_t bytes = std::exchange(l.pending_table, 0);
        if (l.accounted && bytes != 0) {
            MachineBorrow borrow(*data.poll_cell);
            borrow.machine().meter.release_memory(bytes);
            data.charge_counter->fetch_sub(std::min(bytes, data.charge_counter->load()));
        }
    } catch (const std::exception& e) {
        record_fault(data, e);
    }
}

}  // namespace

std::int32_t leave_host_hook(GuestStoreData& data, std::int32_t* exit_status) {
    MachineBorrow borrow(*data.poll_cell);
    // The signal is consumed by this lookup, so it is reported once; a signal numbered 15 gives
    // exit status 143.
    if (auto signal = wasm_next_pending_signal(borrow.machine())) {
        *exit_status = 128 + signal_number(*signal);
        return TW_HOOK_EXIT;
    }
    return TW_HOOK_OK;
}

namespace {

// Entering the host charges the fuel used so far; leaving it delivers a pending fatal signal.
std::int32_t main_call_hook(void* user, std::uint32_t kind, std::uint64_t fuel, std::int32_t* exit_status) {
    auto& data = *static_cast<GuestStoreData*>(user);
    try {
        if (kind == TW_HOOK_ENTER_HOST) {
            // This borrow ends when the hook returns, which leaves the cell free for the host
            // function's own borrow; two at once would panic.
            MachineBorrow borrow(*data.poll_cell);
            // Fuel used by guest code is charged first; if that is refused, the fixed host-call
            // work is not charged.
            if (!charge_consumed_fuel(data, borrow.machine(), fuel) || !borrow.machine().meter.charge_cpu(kHostCallWork)) {
                tw_set_callback_error(std::string(kBudgetExhausted).c_str());
                return TW_HOOK_TRAP;
            }
            return TW_HOOK_OK;
        }
        if (kind == TW_HOOK_LEAVE_HOST) return leave_host_hook(data, exit_status);
        return TW_HOOK_OK;
    } catch (const std::exception& e) {
        record_fault(data, e);
        tw_set_callback_error(e.what());
        return TW_HOOK_TRAP;
    }
}

}  // namespace

// No C++ exception crosses the runtime's frames: a fault is raised again after the poll.
void record_fault(GuestStoreData& data, const std::exception& e) {
    // The first fault is kept and later ones in the same poll are dropped.
    if (data.poll_cell && !data.poll_cell->fault) data.poll_cell->fault = e.what();
}

tw_store_callbacks store_callbacks(std::int32_t (*call_hook)(void*, std::uint32_t, std::uint64_t, std::int32_t*)) {
    tw_store_callbacks callbacks{};
    callbacks.memory_growing = memory_growing;
    callbacks.memory_grow_failed = memory_grow_failed;
    callbacks.table_growing = table_growing;
    callbacks.table_grow_failed = table_grow_failed;
    callbacks.call_hook = call_hook;
    return callbacks;
}

// The flag is set last, after both checks. A constructor that fails never runs the destructor, so
// a refused second borrow does not clear the flag of the one still held.
MachineBorrow::MachineBorrow(GuestPollContext& cell) : cell_(cell), machine_(cell.machine) {
    if (cell.borrowed) panic("the wasm machine is already borrowed by this host call");
    if (machine_ == nullptr) panic("wasm host call outside a guest poll");
    cell.borrowed = true;
}

void ClockRegistration::cancel(Machine& machine) {
    // The key is emptied before the event is cancelled, so cancelling again, or with no timer set,
    // does nothing.
    if (auto k = std::exchange(key, std::nullopt)) machine.cancel_clock_event(k->time_ns, k->sequence);
}

// Rounding is applied to the totals, not to each increase, so many small steps cost no more than
// one large one. Going from 12 to 25 fuel charges 3 - 2 = 1 unit. A total that has not grown
// charges nothing and leaves the stored one alone.
std::uint64_t WasmSignalState::advance_fuel(std::uint64_t total) {
    if (total <= fuel_total) return 0;
    // Dividing and then testing the remainder rounds up without the overflow that adding 9 first
    // could cause near the maximum.
    const auto units = [](std::uint64_t fuel) { return fuel / kFuelPerWorkUnit + (fuel % kFuelPerWorkUnit != 0); };
    const std::uint64_t old = std::exchange(fuel_total, total);
    return units(total) - units(old);
}

bool charge_consumed_fuel(GuestStoreData& data, Machine& machine, std::uint64_t fuel_remaining) {
    // With a budget of 1,000 and 700 left, 300 fuel is consumed, or 30 units if none was charged
    // before. The running total moves on even when the meter refuses the units.
    const std::uint64_t consumed = sat_sub(data.fuel_budget, fuel_remaining);
    const std::uint64_t units = data.signal_state->advance_fuel(consumed);
    return machine.meter.charge_cpu(units);
}

std::optional<Signal> wasm_next_pending_signal(Machine& machine) {
    ProcessState& process = machine.states.active_mut();
    for (Signal s : process.pending_signals) {
        // Skipped signals, like ignored ones below, stay in the pending set.
        if (s == Signal::CHLD || s == Signal::CONT || s == Signal::STOP) continue;
        // KILL bypasses the trap lookup, so an ignore setting cannot hold it back.
        if (s != Signal::KILL) {
            auto trap = process.signal_traps.find(s);
            if (trap != process.signal_traps.end() && trap->second.is_ignore()) continue;
        }
        // Erasing inside the loop works because the function returns without advancing the
        // iterator; s is a copy and outlives the erased entry.
        process.pending_signals.erase(s);
        const Pid pid = process.pid;
        machine.forget_process_waits(pid);
        machine.processes.set_term_signal(pid, s);
        return s;
    }
    return std::nullopt;
}

// ---- running a store's task ----

bool poll_store_task(Machine& machine, GuestStoreData& data, tw_task* task) {
    expect(task != nullptr, "a wasm task to poll");
    GuestPollContext& cell = *data.poll_cell;
    // A machine already in the cell means a poll is in progress, and a nested one would end the
    // outer loan early.
    if (cell.machine != nullptr) panic("a wasm guest is already being polled");
    cell.machine = &machine;
    const std::int32_t r = tw_task_poll(task);
    // The loan is withdrawn before the fault is raised, so the cell is left empty on that path
    // too. A borrow attempted between polls then meets the null check in MachineBorrow.
    cell.machine = nullptr;
    cell.borrowed = false;
    if (cell.fault) panic(*std::exchange(cell.fault, std::nullopt));
    return r != TW_TASK_PENDING;
}

GuestStepOutcome pending_step_outcome(Machine& machine, WasmSignalState& state) {
    GuestStepOutcome outcome;
    // The slot is emptied as it is read; otherwise a later fuel yield would be taken for this old
    // request.
    switch (std::exchange(state.pending, WasmSignalState::Pending::Empty)) {
    case WasmSignalState::Pending::YieldNow: outcome.kind = GuestStepOutcome::Kind::Continue; return outcome;
    case WasmSignalState::Pending::Wait:
        outcome.kind = GuestStepOutcome::Kind::Blocked;
        outcome.reason = std::move(state.reason);
        // Moving from an optional leaves it engaged, so it has to be reset explicitly.
        state.reason.reset();
        return outcome;
    case WasmSignalState::Pending::Empty: break;
    }
    // The fuel-yield interval ended: charge it (unless host calls already charged more).
    state.fuel_yields = sat_add(state.fuel_yields, 1);
    // The third yield stands for 300,000 fuel. If host calls had charged up to 250,000, this adds
    // 5,000 units; if they had reached 300,500, it adds none.
    const std::uint64_t units = state.advance_fuel(sat_mul(state.fuel_yields, kFuelYieldInterval));
    outcome.kind = machine.meter.charge_cpu(units) ? GuestStepOutcome::Kind::Continue
                                                   : GuestStepOutcome::Kind::BudgetExhausted;
    return outcome;
}

// Settling comes first, since the final fuel charge can stop the meter and the status depends on
// that. The task is freed last, and the text of its outcome is read before then.
GuestCompletion finish_store(Machine& machine, GuestStoreData& data, tw_task*& task, std::string_view path,
                             bool completion_returns) {
    tw_outcome outcome{};
    expect(tw_task_outcome(task, &outcome), "a finished wasm task has an outcome");
    (void)charge_consumed_fuel(data, machine, outcome.fuel_remaining);
    settle_fiber_budget(data, machine);
    settle_threaded_charge(data, machine);
    GuestCompletion completion;
    // An image replacement keeps the guest's descriptors for the new program.
    std::optional<ExecSpec> exec = std::exchange(data.exec_request, std::nullopt);
    // A replacement request counts only when the run ended in an error other than lack of fuel and
    // the meter has not stopped. Dropping it here, before the descriptors are handled, lets them
    // be closed as for an ordinary end.
    if (exec && (outcome.kind != TW_OUTCOME_ERROR || outcome.out_of_fuel || machine.meter.stop_reason())) exec.reset();
    // The descriptors a single store opened close with it; those of a thread store belong to the
    // process's other threads too.
    if (!exec && !data.thread_host) {
        SyscallContext sys(machine);
        for (std::int32_t fd : data.guest_fds) (void)sys.close(fd);
        data.guest_fds.clear();
    }
    if (exec) {
        completion.exec = std::move(exec);
    } else if (outcome.kind == TW_OUTCOME_EXIT) {
        // An exit status is its low eight bits, as the parent sees it on Unix: 256 is 0, -1 is 255.
        completion.status = static_cast<std::int32_t>(static_cast<std::uint32_t>(outcome.status) & 0xFF);
    } else if (outcome.kind == TW_OUTCOME_ERROR && outcome.out_of_fuel) {
        // The store's fuel is the rest of the machine's CPU budget: running out of it is the
        // budget's exhaustion, ended like a refused charge (137, the stop reason, no text).
        machine.meter.stop(StopReason::cpu_exhausted);
        completion.status = 137;
    } else if (outcome.kind == TW_OUTCOME_ERROR) {
        data.diagnostics += fmt::format("{}: wasm execution failed: {}\n", path, outcome.text);
        // An error with no fuel left gives 137 even when it was not flagged as out of fuel; other
        // traps give 126.
        completion.status = outcome.fuel_remaining == 0 ? 137 : 126;
    }
    // A stopped meter overrides whatever status was chosen above, including a normal exit with 0.
    if (machine.meter.stop_reason()) completion.status = 137;
    completion.returned = completion_returns && !completion.exec && outcome.kind == TW_OUTCOME_RETURNED &&
                          completion.status == 0;
    if (completion.returned && data.limiter.accounted && !data.limiter.charge_tables) {
        // What a returning thread store retained goes back with it.
        const std::uint64_t retained = std::exchange(data.limiter.retained_total, 0);
        // A pending growth is already part of retained_total, so it is cleared and not released
        // separately.
        data.limiter.pending_growth = 0;
        machine.meter.release_memory(retained);
        std::uint64_t counted = data.charge_counter->load();
        while (!data.charge_counter->compare_exchange_weak(counted, counted - std::min(counted, retained))) {
        }
    }
    // task refers to the caller's pointer, so clearing it keeps the owner's destructor from
    // freeing the task again.
    tw_task_free(std::exchange(task, nullptr));
    return completion;
}

// ---- the main task ----

MainGuestProcess::MainGuestProcess(std::string path, ModuleHandle module, HostImportTable table,
                                   std::unique_ptr<GuestStoreData> data)
    : path_(std::move(path)), module_(std::move(module)), table_(std::move(table)), data_(std::move(data)) {
    callbacks_ = store_callbacks(main_call_hook);
    tw_task_config config{};
    // The configuration points at the store data and at callbacks_, both owned by this object, so
    // they last as long as the task does.
    config.user = data_.get();
    config.callbacks = &callbacks_;
    config.fuel = data_->fuel_budget;
    config.yield_interval = kFuelYieldInterval;
    config.entry = "_start";
    config.instances = data_->limiter.instances;
    config.tables = data_->limiter.tables;
    config.memories = data_->limiter.memories;
    config.entry_kind = TW_ENTRY_PLAIN;
    tw_error* error = nullptr;
    task_ = tw_task_new(main_engine(), module_.get(), table_.get(), &config, &error);
    if (task_ == nullptr) panic(take_error(error));
}

MainGuestProcess::~MainGuestProcess() {
    // The destructor body runs before the members are destroyed, so the task goes while its data,
    // callbacks and import table still exist. After a finished run the pointer is already null.
    if (task_ != nullptr) tw_task_free(task_);
}

GuestStepOutcome MainGuestProcess::step_threads(Machine& machine) {
    // A pending task ends the step here and is polled again by the next one. Once finish_store has
    // cleared task_, a further step fails the null check in poll_store_task.
    if (!poll_store_task(machine, *data_, task_)) return pending_step_outcome(machine, *data_->signal_state);
    GuestCompletion completion = finish_store(machine, *data_, task_, path_, false);
    // Kept in the process until take_exec collects it, because the step outcome carries only the
    // status and the diagnostic text.
    exec_ = std::move(completion.exec);
    GuestStepOutcome outcome;
    outcome.kind = GuestStepOutcome::Kind::Finished;
    outcome.status = completion.status;
    outcome.diagnostic = std::move(data_->diagnostics);
    return outcome;
}

void MainGuestProcess::cancel_clock_registration(Machine& machine) { data_->signal_state->poll_timer.cancel(machine); }

}  // namespace tw::wasm
