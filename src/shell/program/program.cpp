// The framework of the resumable programs: the step entry point, output draining, charged reads,
// the launcher's table and the process-program adapter.
#include "shell/program/program.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/panic.h"
#include "kernel/machine.h"
#include "kernel/syscalls.h"
#include "shell/launch.h"

namespace tw {

void PendingBytes::append(BytesView bytes) {
    // Bytes still waiting keep their place: with 10 bytes held and 4 written, appending 3 leaves
    // 13 held and still 4 written. The offset goes back to zero only together with the data, since
    // it is a position in that data.
    if (!pending()) {
        data.clear();
        written = 0;
    }
    data.append(bytes);
}

namespace {

// "NAME: write error: MESSAGE" on descriptor 2 of the program's process, NAME being the first
// word of its command line (a full disk says "No space left on device").
void report_write_error(SyscallContext& sys, const SyscallError& error) {
    Machine& m = sys.machine();
    // The name used when the process has no record or its command line is empty.
    std::string_view name = "tarnwick";
    if (const ProcessRecord* record = m.processes.find(sys.getpid()); record && !record->command.empty()) {
        name = record->command;
        // The line is cut at the first space before the slash is looked for, so a slash in an
        // argument is not taken for part of the path: "/bin/cat a/b" gives "cat". A word that ends
        // in a slash stays whole, as its last part would be empty.
        name = name.substr(0, name.find(' '));
        if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos && slash + 1 < name.size())
            name.remove_prefix(slash + 1);
    }
    m.write_stderr_all(fmt::format("{}: write error: {}\n", name, write_failure_text(error)));
}

}  // namespace

std::optional<ProgramStep> drain_output(SyscallContext& sys, std::int32_t fd, PendingBytes& out,
                                        std::uint64_t& budget) {
    // A write may take fewer bytes than offered, so each round goes on from the new offset. With
    // 5000 bytes pending and a budget of 4096, full writes move 4096 bytes, then the step yields
    // and a later one sends the other 904.
    while (out.written < out.data.size()) {
        // Tested after the loop condition, so a buffer that ends exactly as the budget runs out
        // counts as written and the caller goes on with a budget of 0.
        if (budget == 0) return ProgramStep::yield();
        const std::uint64_t allowance = sys.output_remaining(fd);
        if (allowance == 0) {
            (void)sys.charge_output(1, fd);  // records the stop reason
            return ProgramStep::finished(kExhaustedStatus);
        }
        const std::uint64_t rest = out.data.size() - out.written;
        // Capped by the allowance as well, so that the charge after the write does not ask for
        // more output than was left.
        const std::uint64_t chunk = std::min({budget, allowance, rest});
        auto written = sys.write(fd, BytesView(out.data).substr(out.written, chunk));
        if (!written) {
            const DescriptorError* e = written.error().descriptor_error();
            // 141 is 128 plus 13, the status a shell shows for a process ended by SIGPIPE. No
            // message goes with it.
            if (e != nullptr && *e == DescriptorError::BrokenPipe) return ProgramStep::finished(141);
            // A failure on descriptor 2 gets no report, because the report would go to that same
            // descriptor.
            if (fd != 2) report_write_error(sys, written.error());
            return ProgramStep::finished(1);
        }
        // The offset has not moved, so the next call offers the same bytes again.
        if (written->blocked()) return ProgramStep::blocked(std::move(*written->wait));
        const std::uint64_t n = written->written;
        // A write that neither blocks nor moves a byte ends the program, since going round again
        // could repeat without end.
        if (n == 0) return ProgramStep::finished(1);
        // Counted before the charges, because these bytes have already been handed over even if a
        // charge is then refused.
        out.written += n;
        if (!sys.charge_cpu(n) || !sys.charge_output(n, fd)) return ProgramStep::finished(kExhaustedStatus);
        budget -= std::min(budget, n);
    }
    return std::nullopt;
}

ProgramStep drain_then_finish(SyscallContext& sys, std::int32_t fd, PendingBytes& out, std::uint64_t& budget,
                              std::int32_t final_status) {
    // Callers pass the same buffer again on every step until it is empty; the final status is
    // answered only then.
    if (auto step = drain_output(sys, fd, out, budget)) return *step;
    return ProgramStep::finished(final_status);
}

ProgramRead program_read_into(SyscallContext& sys, std::int32_t fd, std::uint64_t max, Bytes& into) {
    ProgramRead result;
    // The length on entry, so that a refused charge can cut off exactly what this read added.
    const std::size_t before = into.size();
    auto outcome = sys.read_append(fd, max, into);
    if (!outcome) {
        result.kind = ProgramRead::Kind::Failed;
        result.error = error_text(outcome.error());
        return result;
    }
    if (outcome->blocked()) {
        result.kind = ProgramRead::Kind::Blocked;
        result.wait = std::move(outcome->wait);
        return result;
    }
    // No bytes without being blocked means end of input, so the blocked case has to be ruled out
    // first.
    if (outcome->count == 0) {
        result.kind = ProgramRead::Kind::End;
        return result;
    }
    // The number of bytes is known only after the read, so the charge follows it. If it is
    // refused, the bytes are taken out of the buffer again and the caller never uses input that
    // was not paid for.
    if (!sys.charge_cpu(outcome->count)) {
        into.resize(before);
        result.kind = ProgramRead::Kind::Exhausted;
        return result;
    }
    result.kind = ProgramRead::Kind::Data;
    return result;
}

ProgramRead program_read(SyscallContext& sys, std::int32_t fd, std::uint64_t max) {
    Bytes data;
    ProgramRead result = program_read_into(sys, fd, max, data);
    if (result.kind == ProgramRead::Kind::Data) result.data = std::move(data);
    return result;
}

ProgramContinuation error_exit_state(Bytes message, std::int32_t status) {
    return ProgramContinuation{program::ErrorExit{std::move(message), 0, status}};
}

std::optional<ProgramContinuation> launch_program(ProgramKind kind, std::span<const std::string> args) {
    // The launch_ functions get the arguments now, while timeout, env, nice, xargs and make just
    // store a copy of them in their starting state. `true` and `false` ignore theirs. A kind
    // without a case comes back absent, which resumable_program turns into an error message with
    // status 126.
    switch (kind) {
        case ProgramKind::True: return ProgramContinuation{program::Exit{0}};
        case ProgramKind::False: return ProgramContinuation{program::Exit{1}};
        case ProgramKind::Pwd: return ProgramContinuation{program::Pwd{}};
        case ProgramKind::Yes: return launch_yes(args);
        case ProgramKind::Cat: return launch_cat(args);
        case ProgramKind::Tee: return launch_tee(args);
        case ProgramKind::Head: return launch_head(args);
        case ProgramKind::Find: return launch_find(args);
        case ProgramKind::Sleep: return launch_sleep(args);
        case ProgramKind::Usleep: return launch_usleep(args);
        case ProgramKind::Nohup: return launch_nohup(args);
        case ProgramKind::Timeout: return ProgramContinuation{program::Timeout{.args = {args.begin(), args.end()}}};
        case ProgramKind::Env: return ProgramContinuation{program::Env{.args = {args.begin(), args.end()}}};
        case ProgramKind::Nice: return ProgramContinuation{program::Nice{.args = {args.begin(), args.end()}}};
        case ProgramKind::Xargs: return ProgramContinuation{program::Xargs{.args = {args.begin(), args.end()}}};
        case ProgramKind::Make: return ProgramContinuation{program::Make{.args = {args.begin(), args.end()}}};
        default: return std::nullopt;
    }
}

ProgramStep Machine::program_step(ProgramContinuation& continuation, SyscallContext& sys) {
    if (!sys.charge_cpu(1)) return ProgramStep::finished(kExhaustedStatus);
    // One budget for the whole step, handed on by reference: a program that drains several buffers
    // in a step spends them all from the same 4096 bytes.
    std::uint64_t budget = kProgramStepBytes;
    // One overload per alternative of ProgramContinuation::State. A new alternative needs its own
    // overload here, or std::visit does not compile.
    struct Stepper {
        SyscallContext& sys;
        std::uint64_t& budget;
        ProgramStep operator()(program::Exit& p) const { return ProgramStep::finished(p.status); }
        ProgramStep operator()(program::ErrorExit& p) const {
            // ErrorExit keeps text and offset as separate fields, so they are lent to a
            // PendingBytes for the drain and put back afterwards. Without putting them back, a
            // step that yields or blocks would lose the rest of the message.
            PendingBytes message{std::move(p.message), p.written};
            ProgramStep step = drain_then_finish(sys, 2, message, budget, p.status);
            p.message = std::move(message.data);
            p.written = message.written;
            return step;
        }
        ProgramStep operator()(program::Pwd& p) const { return step_pwd(p, sys, budget); }
        ProgramStep operator()(program::Yes& p) const { return step_yes(p, sys, budget); }
        ProgramStep operator()(program::Cat& p) const { return step_cat(p, sys, budget); }
        ProgramStep operator()(program::Tee& p) const { return step_tee(p, sys, budget); }
        ProgramStep operator()(program::Head& p) const { return step_head(p, sys, budget); }
        ProgramStep operator()(program::Native& p) const { return step_native(p, sys, budget); }
        ProgramStep operator()(program::Find& p) const { return step_find(p, sys, budget); }
        ProgramStep operator()(program::Sleep& p) const { return step_sleep(p, sys, budget); }
        ProgramStep operator()(program::Timeout& p) const { return step_timeout(p, sys, budget); }
        ProgramStep operator()(program::Env& p) const { return step_env(p, sys, budget); }
        ProgramStep operator()(program::Nohup& p) const { return step_nohup(p, sys, budget); }
        ProgramStep operator()(program::Nice& p) const { return step_nice(p, sys, budget); }
        ProgramStep operator()(program::Xargs& p) const { return step_xargs(p, sys, budget); }
        ProgramStep operator()(program::Make& p) const { return step_make(p, sys, budget); }
    };
    return std::visit(Stepper{sys, budget}, continuation.state);
}

namespace {

// A resumable program as the program of a process.
class ResumableProgram final : public ProgramImpl {
public:
    explicit ResumableProgram(ProgramContinuation state) : state_(std::move(state)) {}

    ProgramStep step(Machine& machine) override {
        // Built once, on the first step of any such program, and shared by all of them. The
        // system-call context is new on each step, so whatever must last between steps belongs in
        // state_.
        static const ArgvLauncher launcher = command_launcher();
        SyscallContext sys(machine, launcher);
        return machine.program_step(state_, sys);
    }
    // The copy gets its own continuation and goes on from the same point, independently of this
    // one.
    std::unique_ptr<ProgramImpl> clone() const override { return std::make_unique<ResumableProgram>(state_); }
    void cancel_wait(Machine& machine) override {
        SyscallContext sys(machine);
        // Gives back memory that a Native, Xargs or Make program still holds. For Native the held
        // amounts are set to zero as they are released, so a second call gives nothing back twice.
        release_program(state_, sys);
    }

private:
    ProgramContinuation state_;
};

}  // namespace

ProcessContinuation resumable_process_program(ProgramContinuation program) {
    return ExtensionProgram(std::make_unique<ResumableProgram>(std::move(program)));
}

// ---- the builders of command launch ----

ProcessContinuation error_exit_program(std::string message, std::int32_t status) {
    return resumable_process_program(error_exit_state(std::move(message), status));
}

ProcessContinuation resumable_program(ProgramKind kind, std::vector<std::string> argv) {
    std::span<const std::string> args(argv);
    // Drops argv[0]. The test is needed because subspan(1) of an empty span is undefined. The span
    // points into argv, which ends with this call, so a starting state has to copy what it keeps.
    if (!args.empty()) args = args.subspan(1);
    if (std::optional<ProgramContinuation> program = launch_program(kind, args))
        return resumable_process_program(std::move(*program));
    return error_exit_program(fmt::format("{}: program is not available yet\n", program_kind_name(kind)), 126);
}

ProcessContinuation native_command_program(const NativeCommand& command, std::string name,
                                           std::vector<std::string> args) {
    // A command without a usable handler needs no check here: native_state then answers an
    // ErrorExit with status 127, which runs like any other program.
    return resumable_process_program(native_state(command, std::move(name), std::move(args)));
}

}  // namespace tw
