/*
 * Keeps the records of children started from Python and decides when a record, and the exited
 * child behind it, may go. Records leave the table through take; drop_handle then closes their
 * pipe ends, returns their memory, cancels their clock events and reaps an exited child.
 * forget_subprocesses_of and make_subprocess_room choose which records to drop, and both avoid
 * walking the map while it shrinks. wait_ready_now only reads the machine, and the two hooks are
 * globals shared by every machine in the program.
 */
#include "kernel/subprocess_table.h"

#include <algorithm>
#include <utility>

#include "kernel/machine.h"

namespace tw {

// The pointer stays valid while other records come and go, as std::map does not move its nodes,
// but not after this record is taken.
const SubprocessHandle* SubprocessTable::find(Pid pid) const {
    auto it = handles_.find(pid);
    return it == handles_.end() ? nullptr : &it->second;
}

SubprocessHandle* SubprocessTable::find_mut(Pid pid) {
    auto it = handles_.find(pid);
    return it == handles_.end() ? nullptr : &it->second;
}

std::optional<SubprocessHandle> SubprocessTable::take(Pid pid) {
    // Extracting the node lets the record be moved out instead of copied.
    auto node = handles_.extract(pid);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

void SubprocessTable::put(Pid pid, SubprocessHandle handle) { handles_.insert_or_assign(pid, std::move(handle)); }

void release_subprocess_handle(Machine& machine, SubprocessHandle& handle) {
    // The pipe ends are listed before closing and their waiters woken after it, so a woken task
    // finds the end already gone. The exchange zeroes the charge, so a repeated call returns no
    // memory twice. Deadlines are left to drop_handle.
    const std::vector<PipeEndpoint> ends = handle.parent_ends.pipe_ends(machine.open_descriptions);
    handle.parent_ends.close_all(machine.open_descriptions);
    for (const PipeEndpoint& end : ends) machine.wake_pipe_waiters(end.pipe, end.wake_end());
    machine.meter.release_memory(std::exchange(handle.buffer_charge, 0));
    handle.stdout_buffer.clear();
    handle.stderr_buffer.clear();
    handle.communicate_input.reset();
    handle.suspended_write.reset();
}

namespace {

void drop_handle(Machine& machine, Pid child) {
    std::optional<SubprocessHandle> handle = machine.subprocesses.take(child);
    if (!handle) return;
    release_subprocess_handle(machine, *handle);
    // A deadline left on the clock would still count as a pending event, and run_nested could
    // advance time to it for a wait that no longer exists.
    if (handle->wait_deadline) machine.cancel_clock_event(handle->wait_deadline->time_ns, handle->wait_deadline->sequence);
    if (handle->communicate_deadline)
        machine.cancel_clock_event(handle->communicate_deadline->time_ns, handle->communicate_deadline->sequence);
    // A child that has exited and was never waited for goes now; a running one is reaped when
    // it finishes, as every orphan is.
    const ProcessRecord* record = machine.processes.find(child);
    if (record != nullptr && record->status == ProcessStatus::Exited) {
        (void)machine.processes.reap(child);
        machine.scheduler.remove_task(child);
    }
}

}  // namespace

void forget_subprocesses_of(Machine& machine, Pid owner, std::span<const Pid> keep) {
    // subprocesses_of returns a separate list of pids, so erasing records inside the loop is
    // harmless to the iteration.
    for (Pid child : subprocesses_of(machine, owner))
        if (std::find(keep.begin(), keep.end(), child) == keep.end()) drop_handle(machine, child);
}

std::vector<Pid> subprocesses_of(const Machine& machine, Pid owner) {
    std::vector<Pid> children;
    for (const auto& [child, handle] : machine.subprocesses.handles())
        if (handle.owner == owner) children.push_back(child);
    return children;
}

bool make_subprocess_room(Machine& machine) {
    if (machine.subprocesses.size() < SubprocessTable::kMaxHandles) return true;
    // At 1023 records there is room at once; at 1024 all records of vanished owners go first.
    // Their pids are collected beforehand because drop_handle erases from the map being read.
    std::vector<Pid> gone;
    for (const auto& [child, handle] : machine.subprocesses.handles())
        if (machine.states.find(handle.owner) == nullptr) gone.push_back(child);
    for (Pid child : gone) drop_handle(machine, child);
    if (machine.subprocesses.size() < SubprocessTable::kMaxHandles) return true;
    for (const auto& [child, handle] : machine.subprocesses.handles()) {
        if (!handle.exit_status || handle.parent_ends.count() != 0) continue;
        // Dropping the record invalidates the loop's iterator, so the function must return here;
        // one free place is enough.
        drop_handle(machine, child);
        return true;
    }
    return false;
}

bool wait_ready_now(const Machine& machine, const WaitReason& reason) {
    switch (reason.kind()) {
        case WaitKind::Child:
        case WaitKind::ChildDeadline:
        case WaitKind::ChildActivity:
        case WaitKind::ChildActivityDeadline: {
            const ProcessRecord* record = machine.processes.find(reason.pid());
            // While a process record exists it alone decides. The status kept in the handle counts
            // only after the child has been reaped.
            if (record != nullptr) return record->status == ProcessStatus::Exited;
            const SubprocessHandle* handle = machine.subprocesses.find(reason.pid());
            return handle != nullptr && handle->exit_status.has_value();
        }
        case WaitKind::PipeReadable: {
            auto it = machine.open_descriptions.pipes().find(reason.pipe());
            return it == machine.open_descriptions.pipes().end() || it->second.buffered() > 0 || it->second.writers == 0;
        }
        case WaitKind::PipeWritable: {
            auto it = machine.open_descriptions.pipes().find(reason.pipe());
            return it == machine.open_descriptions.pipes().end() || it->second.room() > 0 || it->second.readers == 0;
        }
        default: return false;
    }
}

// ---- services of the command-launch layer ----

namespace {
// Constant initialization makes both hooks null before any dynamic initializer runs, so a
// registration made during start-up is not overwritten. A later registration replaces the earlier
// one.
constinit ArgvLaunchHook launch_hook = nullptr;
constinit ParameterLookupHook lookup_hook = nullptr;
}  // namespace

void register_argv_launch_hook(ArgvLaunchHook hook) { launch_hook = hook; }
ArgvLaunchHook argv_launch_hook() { return launch_hook; }
void register_parameter_lookup_hook(ParameterLookupHook hook) { lookup_hook = hook; }
ParameterLookupHook parameter_lookup_hook() { return lookup_hook; }

}  // namespace tw
