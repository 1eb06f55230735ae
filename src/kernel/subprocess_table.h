// Children that Python programs start and drive: one record per child, keyed by the child's pid,
// holding the parent's ends of the child's pipes and what has been collected from them. The
// machine keeps the table; a child with a record is not reaped when it finishes, so that its
// exit status can still be read.
//
// Also the two services the command-launch layer lends to lower floors: running an argument
// vector in a prepared process and the shell's parameter lookup. The kernel never includes the
// shell, so the shell installs them when it is linked in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "kernel/clock.h"
#include "kernel/descriptors.h"
#include "kernel/process.h"

namespace tw {

struct Machine;

struct SubprocessHandle {
    // Clock events of a suspended wait or communicate with a timeout, fixed by the first call.
    std::optional<EventKey> wait_deadline;
    std::optional<EventKey> communicate_deadline;
    // Output collected from the child's stdout and stderr pipes and not yet handed out.
    Bytes stdout_buffer;
    Bytes stderr_buffer;
    // The input given to the first communicate call.
    std::optional<Bytes> communicate_input;
    // The data of a pipe write that had to suspend part-way.
    std::optional<Bytes> suspended_write;
    // The Python return code, once the child's exit has been observed.
    std::optional<std::int32_t> exit_status;
    // The parent's end of each pipe under the child's stream number (0, 1, 2).
    DescriptorTable parent_ends;
    std::uint64_t input_written = 0;
    std::uint64_t suspended_written = 0;
    Pid owner = 0;
    bool completed = false;
    bool stdin_pipe = false;
    bool stdout_pipe = false;
    bool stderr_pipe = false;
    bool stdout_forwarded = false;
    bool stderr_forwarded = false;
    // The last signal sent that can end the child.
    std::optional<Signal> last_signal;
    // Memory charged for the two buffers.
    std::uint64_t buffer_charge = 0;
};

class SubprocessTable {
public:
    static constexpr std::size_t kMaxHandles = 1024;

    bool contains(Pid pid) const { return handles_.contains(pid); }
    std::size_t size() const { return handles_.size(); }
    const SubprocessHandle* find(Pid pid) const;
    SubprocessHandle* find_mut(Pid pid);
    // Removes the record and answers it; nothing when there is none.
    std::optional<SubprocessHandle> take(Pid pid);
    // Inserts or replaces the record of pid.
    void put(Pid pid, SubprocessHandle handle);
    const std::map<Pid, SubprocessHandle>& handles() const { return handles_; }

private:
    std::map<Pid, SubprocessHandle> handles_;
};

// Closes the parent ends a record holds (waking the child's readers and writers), gives back
// its buffer charge and empties its buffers.
void release_subprocess_handle(Machine& machine, SubprocessHandle& handle);
// A process that started children has finished: its records go, and its children that have
// exited already are reaped (the others are reaped when they finish, as orphans are). Children
// listed in `keep` stay: a synchronous run inside a live process forgets only what it started.
void forget_subprocesses_of(Machine& machine, Pid owner, std::span<const Pid> keep = {});
// The children started from Python whose records name `owner`, by pid.
std::vector<Pid> subprocesses_of(const Machine& machine, Pid owner);
// Makes room for one more record when the table is full: the records of owners that are gone,
// then, oldest first, records whose child has been observed to exit and whose pipes are closed.
// False when every record is still in use.
bool make_subprocess_room(Machine& machine);

// Whether a wait on a child or a pipe is over now: Child, ChildDeadline, ChildActivity and
// ChildActivityDeadline once the child has exited (or its exit was observed and it was reaped);
// PipeReadable when bytes are buffered or no writer is left; PipeWritable when there is room or
// no reader is left (a pipe that is gone answers at once). Any other kind: false.
bool wait_ready_now(const Machine& machine, const WaitReason& reason);

// ---- services of the command-launch layer ----

using ArgvLaunchHook = Result<void, std::string> (*)(Machine&, Pid, const std::vector<std::string>&);
using ParameterLookupHook = std::optional<std::string> (*)(ProcessState&, std::string_view);

void register_argv_launch_hook(ArgvLaunchHook hook);
// Null until the command-launch layer is linked in and has registered itself.
ArgvLaunchHook argv_launch_hook();
void register_parameter_lookup_hook(ParameterLookupHook hook);
ParameterLookupHook parameter_lookup_hook();

}  // namespace tw
