// The child-process host of Python programs: starting a child that runs an argument vector
// through the command launcher, and driving it through the parent's ends of its pipes. A call
// that must wait either suspends a dispatched program (everything that must survive the
// suspension is kept in the child's record, and the call runs again from its start when the
// program is woken) or runs the machine's other processes itself until the child progresses.
#include <fmt/format.h>

#include <algorithm>

#include "kernel/machine.h"
#include "kernel/subprocess_table.h"
#include "kernel/syscalls.h"
#include "kernel/vfs_path.h"
#include "python/vm/exec_state.h"
#include "python/vm/protocols.h"
#include "python/vm/py_processes.h"
#include "python/vm/runtime_context.h"
#include "python/vm/try.h"

namespace tw::py {

namespace {

// The most that drain() takes from a pipe at a time. 40000 waiting bytes arrive as 16384, 16384
// and 7232.
constexpr std::uint64_t kPipeReadChunk = 16384;
// EAGAIN as Linux numbers it, the error a full process table gives to fork.
constexpr std::int32_t kEagain = 11;
constexpr std::string_view kEagainText = "Resource temporarily unavailable";

PyError descriptor_error(DescriptorError e) {
    return PyError::runtime_error(fmt::format("descriptor error: {}", error_text(e)));
}

// Any number other than 1 selects stderr, so the caller has to have limited stream to 1 or 2.
Bytes& stream_buffer(SubprocessHandle& h, std::uint32_t stream) {
    return stream == 1 ? h.stdout_buffer : h.stderr_buffer;
}

// The record of a child, taken out of the table while an operation works on it and put back on
// every way out of the operation.
class Checkout {
public:
    // The pid must be in the table, because the result of take() is dereferenced unchecked;
    // check_owner() is called first for that reason. While a Checkout lives, the table has no
    // record for this pid, so code that looks it up there, such as forget_deadline(), must run
    // after the Checkout has ended.
    Checkout(Machine& machine, Pid pid) : machine_(machine), pid_(pid), handle_(*machine.subprocesses.take(pid)) {}
    ~Checkout() { machine_.subprocesses.put(pid_, std::move(handle_)); }
    // A copy would put the record back a second time, over whatever the table holds by then.
    Checkout(const Checkout&) = delete;
    Checkout& operator=(const Checkout&) = delete;

    SubprocessHandle& operator*() { return handle_; }
    SubprocessHandle* operator->() { return &handle_; }

private:
    Machine& machine_;
    Pid pid_;
    SubprocessHandle handle_;
};

// A handle is the child's pid. The public calls check the owner, check the record out and then
// work in steps that go as far as they can without waiting. When a step cannot finish, the call
// either returns a Suspend error and is run again later, or lets the other processes run and tries
// again. Progress that has to outlive a suspension therefore belongs in SubprocessHandle and not
// in local variables.
class EngineProcesses final : public PyProcesses {
public:
    explicit EngineProcesses(RuntimeContext& ctx) : ctx_(ctx) {}

    PyResult<std::uint32_t> start(SpawnRequest request) override;
    PyResult<std::optional<std::int32_t>> poll(std::uint32_t handle) override;
    PyResult<SubprocessResult> wait(std::uint32_t handle, std::optional<std::uint64_t> timeout_ns) override;
    PyResult<SubprocessResult> communicate(std::uint32_t handle, std::string input,
                                           std::optional<std::uint64_t> timeout_ns) override;
    PyResult<std::string> read_pipe(std::uint32_t handle, std::uint32_t stream,
                                    std::optional<std::uint64_t> size) override;
    PyResult<PipeProgress<std::string>> read_pipe_async(std::uint32_t handle, std::uint32_t stream,
                                                        std::optional<std::uint64_t> size) override;
    PyResult<std::uint64_t> write_pipe(std::uint32_t handle, std::string data) override;
    PyResult<PipeProgress<std::uint64_t>> write_pipe_async(std::uint32_t handle, std::string data) override;
    PyStatus close_pipe(std::uint32_t handle, std::uint32_t stream) override;
    PyStatus send_signal(std::uint32_t handle, Signal signal) override;

private:
    Machine& machine() { return ctx_.machine; }
    Pid caller() { return machine().states.active_pid(); }
    // The program runs under the scheduler and this call may park it.
    bool may_suspend() const {
        // All three conditions must hold. Otherwise the call has to finish by itself, through
        // run_others() and its kin.
        return ctx_.dispatched && ctx_.exec.suspension_allowed && ctx_.exec.synchronous_depth == 0;
    }

    PyStatus check_owner(Pid pid);
    void forget_deadline(Pid pid, std::optional<EventKey> SubprocessHandle::*slot);
    PyResult<SubprocessResult> wait_call(std::uint32_t handle, std::optional<std::uint64_t> timeout_ns);
    PyResult<SubprocessResult> communicate_call(std::uint32_t handle, std::string input,
                                                std::optional<std::uint64_t> timeout_ns);
    bool child_exited(Pid pid, const SubprocessHandle& h);
    std::optional<std::int32_t> observe_exit(Pid pid, SubprocessHandle& h);
    PyStatus drain(SubprocessHandle& h, std::uint32_t stream);
    PyStatus drain_both(SubprocessHandle& h);
    PyStatus close_end(SubprocessHandle& h, std::uint32_t stream);
    PyStatus run_others(Pid pid, std::optional<std::uint64_t> deadline);
    PyResult<bool> run_others_until(Pid pid, std::optional<std::uint64_t> deadline);
    PyResult<std::optional<std::uint64_t>> sync_deadline(std::optional<std::uint64_t> timeout_ns);
    PyResult<EventKey> deadline_event(std::optional<EventKey>& slot, std::uint64_t timeout_ns);
    SubprocessResult answer(SubprocessHandle& h, bool timed_out);
    PyResult<bool> communicate_step(Pid pid, SubprocessHandle& h);
    PyResult<PipeProgress<std::string>> read_step(SubprocessHandle& h, std::uint32_t stream,
                                                  std::optional<std::uint64_t> size);
    PyResult<PipeProgress<std::uint64_t>> write_step(Pid pid, SubprocessHandle& h, const std::string& data);
    PyResult<std::uint64_t> write_sync(Pid pid, SubprocessHandle& h, const std::string& data);

    RuntimeContext& ctx_;
};

// ---- records, exits and pipe ends ----

PyStatus EngineProcesses::check_owner(Pid pid) {
    // Has to run before the Checkout, both because a missing record cannot be taken and because a
    // process must not touch another one's child.
    const SubprocessHandle* h = machine().subprocesses.find(pid);
    if (h == nullptr) return fail(PyError::runtime_error("unknown subprocess handle"));
    if (h->owner != caller())
        return fail(PyError::runtime_error("subprocess handle belongs to another logical process"));
    return {};
}

// A process that is gone from the process table counts as exited. Unlike observe_exit() this
// changes nothing, so the write steps can ask without reaping the child.
bool EngineProcesses::child_exited(Pid pid, const SubprocessHandle& h) {
    if (h.exit_status) return true;
    const ProcessRecord* record = machine().processes.find(pid);
    return record == nullptr || record->status == ProcessStatus::Exited;
}

// The return code once the child has exited; the first sight computes and caches it and reaps
// the child. A child ended by the signal last sent to it reports the negated signal number.
std::optional<std::int32_t> EngineProcesses::observe_exit(Pid pid, SubprocessHandle& h) {
    if (h.exit_status) return h.exit_status;
    const ProcessRecord* record = machine().processes.find(pid);
    if (record != nullptr && record->status != ProcessStatus::Exited) return std::nullopt;
    // A child whose process record has already disappeared reports 0, as no exit code is left to
    // read.
    std::int32_t code = record != nullptr ? record->exit_code : 0;
    // With signal 15 sent last, an exit code of 143 is 128 + 15 and becomes -15. Without a
    // recorded signal, 143 stays 143.
    if (h.last_signal && code == 128 + signal_number(*h.last_signal)) code = -signal_number(*h.last_signal);
    // Stored before the child is reaped, since the exit code goes with the process record. Later
    // calls answer from this field.
    h.exit_status = code;
    (void)machine().processes.reap(pid);
    machine().scheduler.remove_task(pid);
    return code;
}

// Empties one of the child's output pipes without waiting. It ends when the pipe has nothing for
// now, at end of file, or at once when the parent's end is already closed or never existed, so it
// can be called again at any time.
PyStatus EngineProcesses::drain(SubprocessHandle& h, std::uint32_t stream) {
    Machine& m = machine();
    for (;;) {
        const std::optional<std::uint32_t> number = h.parent_ends.description_of(std::int32_t(stream));
        if (!number) return {};
        auto read = m.open_descriptions.read_bytes(*number, kPipeReadChunk);
        if (!read) return fail(descriptor_error(read.error()));
        // Must be tested before the data: a read with nothing to return and no block means end of
        // file, and the parent's end is closed then. Other code takes that closed end as the sign
        // that all output has arrived.
        if (read->blocked()) return {};
        if (read->data.empty()) return close_end(h, stream);
        if (stream == 1 ? h.stdout_forwarded : h.stderr_forwarded) {
            // Forwarded output goes to the program's own stream at once, charged to the output
            // budget like any other write: a child that floods its output ends at the budget.
            TRY_DO(python_write_stdio(ctx_, int(stream), read->data));
        } else {
            // Buffered output is charged to the program, and buffer_charge remembers how much so
            // that read_step() can release it as the bytes are handed over. The one counter covers
            // both streams.
            if (!m.meter.charge_memory(read->data.size())) return fail(PyError::resource(std::string(kMemoryLimitText)));
            h.buffer_charge += read->data.size();
            stream_buffer(h, stream) += read->data;
        }
        // The read has made room, so writers blocked on the full pipe can go on.
        const PipeEndpoint end = description_pipe_endpoint(m.open_descriptions, *number);
        if (end.is_pipe_end()) m.scheduler.wake_blocked(WaitReason::pipe_writable(end.pipe));
    }
}

PyStatus EngineProcesses::drain_both(SubprocessHandle& h) {
    TRY_DO(drain(h, 1));
    return drain(h, 2);
}

// Fails if the stream is not open. Callers that may meet a closed stream test for that first.
PyStatus EngineProcesses::close_end(SubprocessHandle& h, std::uint32_t stream) {
    Machine& m = machine();
    auto number = h.parent_ends.lookup(std::int32_t(stream));
    if (!number) return fail(descriptor_error(number.error()));
    // The endpoint is looked up while the description still exists; after the close there may be
    // nothing left to tell which pipe to wake.
    const PipeEndpoint end = description_pipe_endpoint(m.open_descriptions, *number);
    if (auto closed = h.parent_ends.close(std::int32_t(stream), m.open_descriptions); !closed)
        return fail(descriptor_error(closed.error()));
    // A closed write end lets the child's reader see end of file; a closed read end gives its
    // writer a broken pipe.
    if (end.is_pipe_end()) m.wake_pipe_waiters(end.pipe, end.wake_end());
    return {};
}

// One turn of the machine's other processes while the caller waits for the child. Once the
// child has exited, the turn is taken on the caller's own behalf: the nested scheduler answers
// at once for an exited target.
PyStatus EngineProcesses::run_others(Pid pid, std::optional<std::uint64_t> deadline) {
    TRY_ASSIGN(ran, run_others_until(pid, deadline));
    (void)ran;
    return {};
}

// The result is the nested scheduler's answer. The waiting loops look at the clock only when it is
// false, so a child that ends right at its deadline still counts as exited.
PyResult<bool> EngineProcesses::run_others_until(Pid pid, std::optional<std::uint64_t> deadline) {
    const ProcessRecord* record = machine().processes.find(pid);
    // The nested scheduler needs a live target, so the caller stands in once the child has exited
    // or left the process table.
    const Pid target = record != nullptr && record->status != ProcessStatus::Exited ? pid : caller();
    auto ran = machine().run_nested(target, deadline);
    if (!ran) return fail(PyError::runtime_error(ran.error()));
    return *ran;
}

// Turns a relative timeout into a point on the machine's clock. No timeout gives no deadline, and
// a sum that overflows is refused instead of wrapping to a time in the past.
PyResult<std::optional<std::uint64_t>> EngineProcesses::sync_deadline(std::optional<std::uint64_t> timeout_ns) {
    if (!timeout_ns) return std::optional<std::uint64_t>();
    std::uint64_t deadline = 0;
    if (__builtin_add_overflow(machine().clock.now_ns(), *timeout_ns, &deadline))
        return fail(PyError::value_error("subprocess timeout is too large"));
    return std::optional(deadline);
}

// The clock event of a suspended call's deadline: registered by the first call, reused by the
// calls that run again after a wake.
PyResult<EventKey> EngineProcesses::deadline_event(std::optional<EventKey>& slot, std::uint64_t timeout_ns) {
    // The rerun passes the same timeout again, and starting it afresh would push the deadline back
    // at every wake. A 2 s timeout first seen at 10 s stays due at 12 s, even if the call runs
    // again at 11 s.
    if (slot) return *slot;
    auto key = machine().clock.schedule_after(timeout_ns, ClockEvent::timer_due(caller()));
    if (!key) return fail(PyError::runtime_error(error_text(key.error())));
    slot = *key;
    return *key;
}

// The answer of wait and communicate, with the forwarded output already appended to the
// program's own streams.
SubprocessResult EngineProcesses::answer(SubprocessHandle& h, bool timed_out) {
    SubprocessResult r;
    // A child that is still running has no status and reports 0 here, so timed_out has to be read
    // before the return code.
    r.returncode = h.exit_status.value_or(0);
    r.timed_out = timed_out;
    // Copied and not moved: the output stays in the record, so a call after a timeout gets the
    // earlier bytes too, and a repeated communicate() gets the same answer.
    if (h.stdout_pipe) r.stdout_data = h.stdout_buffer;
    if (h.stderr_pipe) r.stderr_data = h.stderr_buffer;
    // Empties a buffer and gives back its charge. The size is read before the exchange clears the
    // buffer, and min() keeps the shared counter from passing below zero.
    auto take = [&](Bytes& buffer, std::string& into) {
        machine().meter.release_memory(std::min(h.buffer_charge, std::uint64_t(buffer.size())));
        h.buffer_charge -= std::min(h.buffer_charge, std::uint64_t(buffer.size()));
        into = std::exchange(buffer, {});
    };
    if (h.stdout_forwarded) take(h.stdout_buffer, r.forward_stdout);
    if (h.stderr_forwarded) take(h.stderr_buffer, r.forward_stderr);
    (void)python_write_stdio(ctx_, 1, r.forward_stdout);
    (void)python_write_stdio(ctx_, 2, r.forward_stderr);
    // Cleared once written, so that the caller does not receive text that has already gone to the
    // program's streams.
    r.forward_stdout.clear();
    r.forward_stderr.clear();
    return r;
}

// ---- start ----

PyResult<std::uint32_t> EngineProcesses::start(SpawnRequest request) {
    // The first entry names the program to run, so an empty one is refused like an empty vector.
    if (request.argv.empty() || request.argv.front().empty())
        return fail(PyError::value_error("subprocess argv must not be empty"));
    Machine& m = machine();
    // Resolved against the program's own working directory. This and the next checks come before a
    // process exists, so their failures have nothing to clean up.
    if (request.cwd) {
        std::string resolved = path_join_normalize(m.states.active().cwd, *request.cwd);
        if (!m.vfs.is_dir_at("/", resolved))
            return fail(PyError::runtime_error(fmt::format("subprocess cwd is not a directory: {}", resolved)));
        // The child state is set up later from this resolved path, the same one that was checked.
        request.cwd = std::move(resolved);
    }
    // Merging makes sense for stderr alone, which can share the child's stdout.
    if (request.stdin_mode == StdioMode::MergeStdout || request.stdout_mode == StdioMode::MergeStdout)
        return fail(PyError::value_error("invalid subprocess stream disposition"));
    // The table of children has a fixed size; beyond it (or beyond the machine's process
    // table) a start fails as fork does on a full process table.
    if (!make_subprocess_room(m)) return fail(PyError::os_error(kEagain, std::string(kEagainText)));

    const Pid owner = caller();
    auto created = m.create_child_process(argv_display_line(request.argv), true, false, false,
                                          request.start_new_session ? GroupMode::NewSession : GroupMode::Inherit);
    if (!created) {
        // The kind of failure is told by its text, so these strings have to keep step with the
        // messages of create_child_process(). Every other failure becomes a resource error.
        if (created.error() == "logical process limit exceeded" || created.error().starts_with("unable to schedule"))
            return fail(PyError::os_error(kEagain, std::string(kEagainText)));
        return fail(PyError::resource(created.error()));
    }
    const Pid child = *created;

    // The child exists from here on, while this record stays local until everything is set up. A
    // failure in between must pass through the cleanup below prepare().
    SubprocessHandle h;
    h.owner = owner;
    // A pipe charged as the pipe system call charges it; the charge goes with the pipe.
    auto new_pipe = [&]() -> Result<std::pair<std::uint32_t, std::uint32_t>, std::string> {
        // The charge comes first and is taken back if no pipe results. Afterwards it is filed
        // under the pipe's number in pipe_charges, which is how it is found when the pipe goes
        // away.
        if (!m.meter.charge_memory(kPipeMemoryCharge)) return std::unexpected(std::string(kMemoryLimitText));
        auto pipe = m.open_descriptions.create_pipe();
        if (!pipe) {
            m.meter.release_memory(kPipeMemoryCharge);
            return std::unexpected(fmt::format("descriptor error: {}", error_text(pipe.error())));
        }
        // create_pipe() returns the read end first and the write end second. The calls of
        // connect() below depend on that order.
        const std::uint32_t number = std::get<target::PipeRead>((*m.open_descriptions.get(pipe->first))->target).pipe;
        m.pipe_charges[number] = kPipeMemoryCharge;
        return *pipe;
    };
    auto descriptor_failure = [](DescriptorError e) { return fmt::format("descriptor error: {}", error_text(e)); };
    // Installs `child_end` as the child's descriptor fd and keeps `parent_end` under the stream;
    // on failure both descriptions go unless something already holds them.
    auto connect = [&](std::int32_t fd, std::uint32_t child_end, std::optional<std::uint32_t> parent_end)
        -> Result<void, std::string> {
        auto installed = m.install_descriptor(child, fd, child_end);
        // If this second install fails, the child already holds its end. Releasing only what is
        // unused leaves that one alone, and it goes later with the child's state.
        if (installed && parent_end) installed = h.parent_ends.install(fd, *parent_end, m.open_descriptions);
        if (!installed) {
            m.open_descriptions.release_if_unused(child_end);
            if (parent_end) m.open_descriptions.release_if_unused(*parent_end);
            // Drops the charges of pipes that the releases above may have ended.
            m.prune_pipe_charges();
            return std::unexpected(descriptor_failure(installed.error()));
        }
        return {};
    };
    auto null_device = [&](std::int32_t fd) -> Result<void, std::string> {
        auto device = m.open_descriptions.insert_device(true, true);
        if (!device) return std::unexpected(descriptor_failure(device.error()));
        // Without a parent end, the stream counts as closed on this side and drain() passes over
        // it.
        return connect(fd, *device, std::nullopt);
    };
    auto output_stream = [&](std::int32_t fd, StdioMode mode) -> Result<void, std::string> {
        switch (mode) {
            case StdioMode::Inherit:
            case StdioMode::Piped: {
                // Inherited and piped output both travel through a pipe to the parent. The flags
                // set at the end of start() decide whether drain() writes the bytes to the
                // program's own stream or buffers them.
                auto pipe = new_pipe();
                if (!pipe) return std::unexpected(pipe.error());
                return connect(fd, pipe->second, pipe->first);
            }
            case StdioMode::DevNull: return null_device(fd);
            case StdioMode::MergeStdout: {
                if (fd != 2) return std::unexpected(std::string("only stderr may merge stdout"));
                const ProcessState* state = m.states.find(child);
                // stderr receives the very description that the child's stdout has, so both write
                // into one pipe in the order of the writes. stdout must already be installed for
                // this lookup to succeed.
                auto out = state ? state->descriptors.lookup(1) : std::unexpected(DescriptorError::InvalidFd);
                if (!out) return std::unexpected(descriptor_failure(out.error()));
                auto installed = m.install_descriptor(child, 2, *out);
                if (!installed) return std::unexpected(descriptor_failure(installed.error()));
                return {};
            }
        }
        return {};
    };
    // The order matters: the child's state comes before its descriptors, stdout before stderr
    // because a merged stderr looks up descriptor 1, and the launch last, when the streams are in
    // place. The first error stops the rest.
    auto prepare = [&]() -> Result<void, std::string> {
        if (auto r = m.init_child_state(child, request.cwd, request.env); !r) return r;
        switch (request.stdin_mode) {
            // Nothing is installed: the child keeps whatever descriptor 0 its initial state has,
            // and the parent has no end to write to.
            case StdioMode::Inherit: break;
            case StdioMode::Piped: {
                auto pipe = new_pipe();
                if (!pipe) return std::unexpected(pipe.error());
                if (auto r = connect(0, pipe->first, pipe->second); !r) return r;
                break;
            }
            case StdioMode::DevNull:
                if (auto r = null_device(0); !r) return r;
                break;
            case StdioMode::MergeStdout: return std::unexpected(std::string("stdin cannot merge stdout"));
        }
        if (auto r = output_stream(1, request.stdout_mode); !r) return r;
        if (auto r = output_stream(2, request.stderr_mode); !r) return r;
        const ArgvLaunchHook launch = argv_launch_hook();
        if (launch == nullptr) return std::unexpected(std::string("no command launcher is installed"));
        return launch(m, child, request.argv);
    };
    if (auto prepared = prepare(); !prepared) {
        // Closes the parent's ends gathered so far and then reclaims the child. The record was not
        // yet in the table, so nothing has to be removed there.
        h.parent_ends.close_all(m.open_descriptions);
        m.reclaim_process_state(child);
        return fail(PyError::runtime_error(fmt::format("unable to start subprocess: {}", prepared.error())));
    }

    // A stream is piped, forwarded or neither. A discarded stream is neither, and so is a merged
    // stderr, whose bytes arrive with stdout.
    h.stdin_pipe = request.stdin_mode == StdioMode::Piped;
    h.stdout_pipe = request.stdout_mode == StdioMode::Piped;
    h.stderr_pipe = request.stderr_mode == StdioMode::Piped;
    h.stdout_forwarded = request.stdout_mode == StdioMode::Inherit;
    h.stderr_forwarded = request.stderr_mode == StdioMode::Inherit;
    // From here on the child's pid is the handle, and Checkout can find its record.
    m.subprocesses.put(child, std::move(h));
    return child;
}

// ---- poll, wait and communicate ----

PyResult<std::optional<std::int32_t>> EngineProcesses::poll(std::uint32_t handle) {
    // Looks without waiting: no pipe is drained and no other process gets a turn. A first look at
    // an exited child does reap it.
    TRY_DO(check_owner(handle));
    Checkout h(machine(), handle);
    return observe_exit(handle, *h);
}

// A call that ends in any way but a suspension forgets its deadline, so that the next call with
// a timeout waits its own time.
void EngineProcesses::forget_deadline(Pid pid, std::optional<EventKey> SubprocessHandle::*slot) {
    // slot selects the deadline of wait or that of communicate, which are kept apart. The record
    // must be back in the table, and a handle of another process is left alone so that its owner's
    // deadline survives.
    SubprocessHandle* h = machine().subprocesses.find_mut(pid);
    if (h == nullptr || h->owner != caller()) return;
    if (auto key = std::exchange(h->*slot, std::nullopt)) machine().cancel_clock_event(key->time_ns, key->sequence);
}

PyResult<SubprocessResult> EngineProcesses::wait(std::uint32_t handle, std::optional<std::uint64_t> timeout_ns) {
    // The work is in wait_call() so that its Checkout has ended, and the record is back in the
    // table, before forget_deadline() looks for it.
    auto result = wait_call(handle, timeout_ns);
    // A suspension travels as an error too, but it has to keep its deadline for the rerun.
    if (!result && result.error().kind() != ErrorKindTag::Suspend) forget_deadline(handle, &SubprocessHandle::wait_deadline);
    return result;
}

PyResult<SubprocessResult> EngineProcesses::communicate(std::uint32_t handle, std::string input,
                                                        std::optional<std::uint64_t> timeout_ns) {
    auto result = communicate_call(handle, std::move(input), timeout_ns);
    if (!result && result.error().kind() != ErrorKindTag::Suspend)
        forget_deadline(handle, &SubprocessHandle::communicate_deadline);
    return result;
}

// Two ways to wait. A suspending program gets one pass and then an error that parks it; otherwise
// the call loops here and runs the other processes until the child exits or time is up.
PyResult<SubprocessResult> EngineProcesses::wait_call(std::uint32_t handle, std::optional<std::uint64_t> timeout_ns) {
    TRY_DO(check_owner(handle));
    Machine& m = machine();
    if (may_suspend()) {
        Checkout h(m, handle);
        // Output is collected before the exit is looked at, and no other process gets a turn in
        // between, so the answer for an exited child holds its last bytes.
        TRY_DO(drain_both(*h));
        if (observe_exit(handle, *h)) {
            // An earlier run of this call may have set a deadline. It is cancelled so that it does
            // not wake the program later.
            if (auto key = std::exchange(h->wait_deadline, std::nullopt)) m.cancel_clock_event(key->time_ns, key->sequence);
            return answer(*h, false);
        }
        // Output forwarded to the program's own streams is collected while waiting, so that a
        // child writing more than a pipe holds does not stall on it.
        const bool forwarding = (h->stdout_forwarded && h->parent_ends.is_open(1)) ||
                                (h->stderr_forwarded && h->parent_ends.is_open(2));
        // Without an open forwarded stream, output is no reason to wake the program, and it waits
        // for the child alone.
        if (!timeout_ns)
            return fail(PyError::suspended(forwarding ? WaitReason::child_activity(handle) : WaitReason::child(handle)));
        TRY_ASSIGN(key, deadline_event(h->wait_deadline, *timeout_ns));
        // Checked after the exit, so a child that has ended by the deadline is reported as ended.
        // Clearing the slot lets the next call start a timeout of its own.
        if (m.clock.now_ns() >= key.time_ns) {
            m.cancel_clock_event(key.time_ns, key.sequence);
            h->wait_deadline.reset();
            return answer(*h, true);
        }
        return fail(PyError::suspended(forwarding ? WaitReason::child_activity_deadline(handle, key.time_ns)
                                                  : WaitReason::child_deadline(handle, key.time_ns)));
    }
    // Computed once before the loop: this way of waiting does not run again from the start, so a
    // local deadline is enough.
    TRY_ASSIGN(deadline, sync_deadline(timeout_ns));
    Checkout h(m, handle);
    for (;;) {
        TRY_DO(drain_both(*h));
        if (observe_exit(handle, *h)) return answer(*h, false);
        TRY_ASSIGN(exited, run_others_until(handle, deadline));
        // A turn may end early with time left, and then the loop goes on. Once time is up, the
        // pipes are drained again to include what the last turn wrote.
        if (!exited && deadline && m.clock.now_ns() >= *deadline) {
            TRY_DO(drain_both(*h));
            return answer(*h, true);
        }
    }
}

// Writes what is left of the input (a full pipe takes nothing this time; a child that closed its
// stdin counts it all as written), closes stdin once everything is written and collects the
// output. True once the child has exited and its last output is in.
PyResult<bool> EngineProcesses::communicate_step(Pid pid, SubprocessHandle& h) {
    // A finished exchange does not touch the pipes again; the caller answers from the buffers.
    if (h.completed) return true;
    Machine& m = machine();
    if (const std::optional<std::uint32_t> number = h.parent_ends.description_of(0)) {
        // Set by communicate_call() before the first step, which is what makes this dereference
        // valid.
        const Bytes& input = *h.communicate_input;
        if (h.input_written < input.size()) {
            // Continues after the bytes already taken. If the pipe accepts 65536 of 100000 bytes,
            // the next step starts at 65536 and offers the remaining 34464.
            auto wrote = m.open_descriptions.write_bytes(*number, BytesView(input).substr(h.input_written));
            if (!wrote) {
                if (wrote.error() != DescriptorError::BrokenPipe) return fail(descriptor_error(wrote.error()));
                // A child may close its stdin without reading everything. That is no error here:
                // the rest is dropped and the output is still collected.
                h.input_written = input.size();
            } else if (!wrote->blocked() && wrote->written > 0) {
                h.input_written += wrote->written;
                const PipeEndpoint end = description_pipe_endpoint(m.open_descriptions, *number);
                if (end.is_pipe_end()) m.scheduler.wake_blocked(WaitReason::pipe_readable(end.pipe));
            }
        }
        // With empty input 0 >= 0 holds at once, so the child sees end of file on its first read.
        if (h.input_written >= input.size()) TRY_DO(close_end(h, 0));
    }
    TRY_DO(drain_both(h));
    if (!observe_exit(pid, h)) return false;
    // The last chance to read: once completed is set, later calls return before they reach the
    // pipes.
    TRY_DO(drain_both(h));
    h.completed = true;
    return true;
}

PyResult<SubprocessResult> EngineProcesses::communicate_call(std::uint32_t handle, std::string input,
                                                             std::optional<std::uint64_t> timeout_ns) {
    TRY_DO(check_owner(handle));
    Machine& m = machine();
    const bool suspend = may_suspend();
    std::optional<std::uint64_t> deadline;
    Checkout h(m, handle);
    // After completion the input is neither checked nor used, and a repeated call returns the same
    // output.
    if (!h->completed) {
        if (!input.empty() && !h->stdin_pipe) return fail(PyError::value_error("communicate input requires stdin=PIPE"));
        if (!h->communicate_input) {
            // The first call fixes the input. A rerun after a wake passes the same text, and a
            // later call with empty input goes on with the first one's. A different text is
            // refused, because part of the first may already be in the pipe.
            h->communicate_input = std::move(input);
        } else if (!input.empty() && input != *h->communicate_input) {
            return fail(PyError::value_error("communicate input differs from the first call"));
        }
    }
    if (!suspend) {
        TRY_ASSIGN(d, sync_deadline(timeout_ns));
        deadline = d;
    }
    for (;;) {
        TRY_ASSIGN(finished, communicate_step(handle, *h));
        if (finished) {
            // The exchange is finished, so the deadline that an earlier run may have set must not
            // fire any more.
            if (auto key = std::exchange(h->communicate_deadline, std::nullopt))
                m.cancel_clock_event(key->time_ns, key->sequence);
            return answer(*h, false);
        }
        if (suspend) {
            // Both directions may need service, so any activity of the child wakes the program,
            // not just its exit.
            if (!timeout_ns) return fail(PyError::suspended(WaitReason::child_activity(handle)));
            TRY_ASSIGN(key, deadline_event(h->communicate_deadline, *timeout_ns));
            if (m.clock.now_ns() >= key.time_ns) {
                m.cancel_clock_event(key.time_ns, key.sequence);
                h->communicate_deadline.reset();
                // A timed-out exchange can be taken up again: the input position and the collected
                // output stay in the record.
                return answer(*h, true);
            }
            return fail(PyError::suspended(WaitReason::child_activity_deadline(handle, key.time_ns)));
        }
        TRY_ASSIGN(exited, run_others_until(handle, deadline));
        // As in wait_call(), a false turn with time left goes round again, and a later call can
        // continue after the timeout.
        if (!exited && deadline && m.clock.now_ns() >= *deadline) return answer(*h, true);
    }
}

// ---- pipes ----

// The stream is one the program reads: stdout or stderr, opened with PIPE.
PyStatus check_readable(const SubprocessHandle& h, std::uint32_t stream) {
    if (stream != 1 && stream != 2) return fail(PyError::value_error("only stdout and stderr are readable"));
    // Forwarded output is refused as well, since its bytes have already gone to the program's own
    // stream.
    if (!(stream == 1 ? h.stdout_pipe : h.stderr_pipe)) return fail(PyError::value_error("stream was not opened with PIPE"));
    return {};
}

// A read as far as it goes without waiting: the bytes, or what it would wait on.
PyResult<PipeProgress<std::string>> EngineProcesses::read_step(SubprocessHandle& h, std::uint32_t stream,
                                                               std::optional<std::uint64_t> size) {
    // Asking for nothing is answered at once, even when the pipe is empty and still open.
    if (size && *size == 0) return PipeProgress<std::string>{std::string(), std::nullopt};
    TRY_DO(drain(h, stream));
    Bytes& buffer = stream_buffer(h, stream);
    // drain() closes the parent's end at end of file, so a closed end means that the buffer holds
    // all that is left.
    const bool at_end = !h.parent_ends.is_open(std::int32_t(stream));
    // A sized read waits for the full size or the end, and an unsized one for the end. With 10
    // bytes buffered and size 4, 4 are returned and 6 stay. At the end, 3 bytes answer a read of
    // 8, and the read after that returns an empty string.
    if ((size && buffer.size() >= *size) || at_end) {
        const std::uint64_t n = size ? std::min<std::uint64_t>(*size, buffer.size()) : buffer.size();
        std::string out = buffer.substr(0, n);
        buffer.erase(0, n);
        // Releases the charge of the bytes handed over. min() keeps the release within what is
        // still recorded.
        const std::uint64_t give = std::min(h.buffer_charge, n);
        machine().meter.release_memory(give);
        h.buffer_charge -= give;
        return PipeProgress<std::string>{std::move(out), std::nullopt};
    }
    auto number = h.parent_ends.lookup(std::int32_t(stream));
    if (!number) return fail(descriptor_error(number.error()));
    const PipeEndpoint end = description_pipe_endpoint(machine().open_descriptions, *number);
    // Exactly one of the two fields is set: the data, or the reason to wait.
    return PipeProgress<std::string>{std::nullopt, WaitReason::pipe_readable(end.pipe)};
}

PyResult<std::string> EngineProcesses::read_pipe(std::uint32_t handle, std::uint32_t stream,
                                                 std::optional<std::uint64_t> size) {
    TRY_DO(check_owner(handle));
    Checkout h(machine(), handle);
    TRY_DO(check_readable(*h, stream));
    for (;;) {
        TRY_ASSIGN(step, read_step(*h, stream, size));
        if (step.ready) return std::move(*step.ready);
        // Nothing is lost by starting over: the bytes read so far sit in the record's buffer until
        // a read can be answered in full.
        if (may_suspend()) return fail(PyError::suspended(std::move(*step.pending)));
        TRY_DO(run_others(handle, std::nullopt));
    }
}

// One step without waiting. A pending result goes to the caller, who decides how to wait and calls
// again.
PyResult<PipeProgress<std::string>> EngineProcesses::read_pipe_async(std::uint32_t handle, std::uint32_t stream,
                                                                     std::optional<std::uint64_t> size) {
    TRY_DO(check_owner(handle));
    Checkout h(machine(), handle);
    TRY_DO(check_readable(*h, stream));
    return read_step(*h, stream, size);
}

// A write that keeps its progress in the record, so that the call can run again after a wake.
// Every failure forgets the write.
PyResult<PipeProgress<std::uint64_t>> EngineProcesses::write_step(Pid pid, SubprocessHandle& h,
                                                                  const std::string& data) {
    Machine& m = machine();
    if (h.suspended_write) {
        // Some of the first text may already be in the pipe, so a rerun has to pass the same data.
        // This refusal does not go through failed(): the unfinished write stays recorded and can
        // still be continued.
        if (*h.suspended_write != data) return fail(PyError::value_error("stdin write differs from the suspended call"));
    } else {
        h.suspended_write = data;
        h.suspended_written = 0;
    }
    auto failed = [&](PyError e) -> PyResult<PipeProgress<std::uint64_t>> {
        h.suspended_write.reset();
        h.suspended_written = 0;
        return fail(std::move(e));
    };
    const std::optional<std::uint32_t> number = h.parent_ends.description_of(0);
    // Looked up on each run, since stdin may have been closed while the program was parked.
    if (!number) return failed(PyError::runtime_error("write to closed subprocess stdin"));
    const PipeEndpoint end = description_pipe_endpoint(m.open_descriptions, *number);
    // Empty data skips the loop and completes as a write of 0 bytes.
    while (h.suspended_written < data.size()) {
        auto wrote = m.open_descriptions.write_bytes(*number, BytesView(data).substr(h.suspended_written));
        if (!wrote) return failed(descriptor_error(wrote.error()));
        if (wrote->blocked() || wrote->written == 0) {
            // The pipe is full and its reader has exited, so waiting for room could last forever.
            if (child_exited(pid, h)) return failed(PyError::runtime_error("broken subprocess stdin pipe"));
            return PipeProgress<std::uint64_t>{std::nullopt, WaitReason::pipe_writable(end.pipe)};
        }
        // Recorded after each partial write, so a rerun continues behind the bytes the child
        // already has.
        h.suspended_written += wrote->written;
        if (end.is_pipe_end()) m.scheduler.wake_blocked(WaitReason::pipe_readable(end.pipe));
    }
    // Forgotten when done. Otherwise a second write of the same text would be taken for the rerun
    // of this one.
    h.suspended_write.reset();
    h.suspended_written = 0;
    return PipeProgress<std::uint64_t>{data.size(), std::nullopt};
}

// The counterpart of write_step() for a call that cannot be parked. It stays on the stack until
// everything is written, so its position can be a local variable.
PyResult<std::uint64_t> EngineProcesses::write_sync(Pid pid, SubprocessHandle& h, const std::string& data) {
    Machine& m = machine();
    std::uint64_t offset = 0;
    for (;;) {
        // Looked up on every round, because other processes run between the rounds. It also comes
        // before the length test, so that an empty write to a closed stdin fails.
        const std::optional<std::uint32_t> number = h.parent_ends.description_of(0);
        if (!number) return fail(PyError::runtime_error("write to closed subprocess stdin"));
        if (offset >= data.size()) return data.size();
        auto wrote = m.open_descriptions.write_bytes(*number, BytesView(data).substr(offset));
        if (!wrote) return fail(descriptor_error(wrote.error()));
        if (wrote->blocked() || wrote->written == 0) {
            if (child_exited(pid, h)) return fail(PyError::runtime_error("broken subprocess stdin pipe"));
            // Gives the child a turn to read and so make room. An exited child was ruled out just
            // above, as no turn would help then.
            TRY_DO(run_others(pid, std::nullopt));
            continue;
        }
        offset += wrote->written;
        const PipeEndpoint end = description_pipe_endpoint(m.open_descriptions, *number);
        if (end.is_pipe_end()) m.scheduler.wake_blocked(WaitReason::pipe_readable(end.pipe));
    }
}

PyResult<std::uint64_t> EngineProcesses::write_pipe(std::uint32_t handle, std::string data) {
    TRY_DO(check_owner(handle));
    Checkout h(machine(), handle);
    if (!h->stdin_pipe) return fail(PyError::value_error("stdin was not opened with PIPE"));
    // Chosen per call: the synchronous way keeps no progress in the record, while the suspending
    // one must.
    if (!may_suspend()) return write_sync(handle, *h, data);
    TRY_ASSIGN(step, write_step(handle, *h, data));
    if (step.ready) return *step.ready;
    return fail(PyError::suspended(std::move(*step.pending)));
}

// Uses the resumable step whether or not the program may be parked; the caller has to pass the
// same data again until the result is ready.
PyResult<PipeProgress<std::uint64_t>> EngineProcesses::write_pipe_async(std::uint32_t handle, std::string data) {
    TRY_DO(check_owner(handle));
    Checkout h(machine(), handle);
    if (!h->stdin_pipe) return fail(PyError::value_error("stdin was not opened with PIPE"));
    return write_step(handle, *h, data);
}

PyStatus EngineProcesses::close_pipe(std::uint32_t handle, std::uint32_t stream) {
    TRY_DO(check_owner(handle));
    // Tested before the conversion to a signed descriptor number.
    if (stream >= 3) return fail(PyError::value_error("invalid subprocess stream"));
    Checkout h(machine(), handle);
    // Closing twice succeeds quietly. After stdout or stderr is closed, bytes already buffered can
    // still be read, since read_step() treats the closed end as the end of the output.
    if (!h->parent_ends.is_open(std::int32_t(stream))) return {};
    return close_end(*h, stream);
}

PyStatus EngineProcesses::send_signal(std::uint32_t handle, Signal signal) {
    TRY_DO(check_owner(handle));
    Checkout h(machine(), handle);
    // A signal to an exited child is accepted and does nothing, so a program need not poll before
    // it sends one.
    if (child_exited(handle, *h)) return {};
    if (auto sent = machine().send_signal(handle, signal); !sent) return fail(PyError::runtime_error(sent.error()));
    // Remembered after a successful send, for observe_exit() to compare with the exit code. These
    // three are left out because they do not end a child by default: after signal 15 and then
    // CONT, an exit code of 143 still becomes -15.
    if (signal != Signal::CHLD && signal != Signal::CONT && signal != Signal::STOP) h->last_signal = signal;
    return {};
}

}  // namespace

// The object keeps a reference to ctx, which therefore has to outlive it.
std::unique_ptr<PyProcesses> make_engine_processes(RuntimeContext& ctx) {
    return std::make_unique<EngineProcesses>(ctx);
}

}  // namespace tw::py
