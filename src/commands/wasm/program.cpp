// A WebAssembly-backed process: admission on its first step, then one guest step per scheduler
// step, and at the end the release of its charges and its finishing text on descriptor 2.
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "base/panic.h"
#include "base/sat.h"
#include "commands/wasm/admission.h"
#include "kernel/machine.h"
#include "kernel/syscalls.h"
#include "shell/spawn.h"
#include "shell/wasm_program.h"

namespace tw::wasm {
namespace {

// The most bytes of a finishing text written in one step.
constexpr std::uint64_t kTextChunk = 4096;

class WasmImageProgram final : public ProgramImpl {
public:
    struct NotStarted {
        std::vector<std::string> argv;
    };
    struct Running {
        std::shared_ptr<GuestProcess> process;
    };
    struct Exiting {
        std::int32_t status = 0;
        std::uint64_t written = 0;
        std::string message;
    };

    WasmImageProgram(std::string path, std::vector<std::string> argv)
        : path_(std::move(path)), state_(NotStarted{std::move(argv)}) {}

    // A snapshot copy keeps the counts of its own machine's charges. A running guest (its fibers
    // and linear memory live in the runtime) cannot be copied: the copy ends with status 126 and
    // a line saying so, and gives its charges back to its own machine.
    std::unique_ptr<ProgramImpl> clone() const override {
        auto copy = std::make_unique<WasmImageProgram>(path_, std::vector<std::string>{});
        copy->local_charge_ = local_charge_;
        copy->shared_charge_ = std::make_shared<std::atomic<std::uint64_t>>(shared_charge_->load());
        if (std::holds_alternative<Running>(state_))
            copy->state_ = Exiting{126, 0, fmt::format("{}: cannot snapshot a running wasm process\n", path_)};
        else if (const auto* exiting = std::get_if<Exiting>(&state_))
            copy->state_ = *exiting;
        else
            copy->state_ = state_;
        return copy;
    }

    void cancel_wait(Machine& machine) override { release_resources(machine); }

    ProgramStep step(Machine& machine) override {
        if (auto* not_started = std::get_if<NotStarted>(&state_)) {
            std::vector<std::string> argv = std::move(not_started->argv);
            auto admitted = load_wasm_program(machine, std::move(argv), path_);
            if (!admitted) {
                state_ = Exiting{admitted.error().status, 0, admitted.error().message + "\n"};
            } else {
                shared_charge_ = std::move(admitted->charge);
                local_charge_ = admitted->admitted_bytes;
                state_ = Running{std::move(admitted->program)};
            }
        }
        if (auto* running = std::get_if<Running>(&state_)) {
            GuestStepOutcome outcome = running->process->step_threads(machine);
            switch (outcome.kind) {
            case GuestStepOutcome::Kind::Continue: return ProgramStep::yield();
            case GuestStepOutcome::Kind::Blocked: return ProgramStep::blocked(std::move(*outcome.reason));
            case GuestStepOutcome::Kind::BudgetExhausted:
                outcome.status = kExhaustedStatus;
                outcome.diagnostic.clear();
                break;
            case GuestStepOutcome::Kind::Finished:
                if (std::optional<ExecSpec> exec = running->process->take_exec()) return exec_transfer(machine, std::move(*exec));
                break;
            }
            release_resources(machine);
            state_ = Exiting{outcome.status, 0, std::move(outcome.diagnostic)};
        }
        release_resources(machine);
        return drain(machine, std::get<Exiting>(state_));
    }

private:
    // Starts the program an image replacement asked for in this same process: the reservation
    // leaves the image's count, the image is released, and the process's environment becomes the
    // request's before the program is launched; the reservation is given back after the launch.
    ProgramStep exec_transfer(Machine& machine, ExecSpec exec) {
        std::uint64_t counted = shared_charge_->load();
        while (!shared_charge_->compare_exchange_weak(counted, counted - std::min(counted, exec.reserved_bytes))) {
        }
        release_resources(machine);
        const Pid pid = machine.states.active_pid();
        auto launched = machine.init_child_state(pid, std::nullopt, exec.environment);
        if (launched) {
            settle_exported_pwd(machine, pid, exec.environment);
            const std::string line = argv_display_line(exec.argv);
            launched = machine.launch_command(pid, exec.argv, exec.executable, true);
            if (launched)
                if (ProcessRecord* record = machine.processes.find_mut(pid)) record->command = line;
        }
        machine.meter.release_memory(exec.reserved_bytes);
        if (launched) return ProgramStep::replaced();
        state_ = Exiting{126, 0, fmt::format("{}: exec failed: {}\n", exec.executable, launched.error())};
        return drain(machine, std::get<Exiting>(state_));
    }

    // Gives back what the image holds on the machine; a second call gives back nothing.
    void release_resources(Machine& machine) {
        if (auto* running = std::get_if<Running>(&state_); running != nullptr && running->process)
            running->process->cancel_clock_registration(machine);
        const std::uint64_t total = sat_add(std::exchange(local_charge_, 0), shared_charge_->exchange(0));
        if (total != 0) machine.meter.release_memory(total);
        if (machine.display.is_open && machine.display.owner == machine.states.active_pid())
            machine.display.is_open = false;
    }

    // Writes the rest of the finishing text to descriptor 2, then finishes with the status.
    static ProgramStep drain(Machine& machine, Exiting& exiting) {
        SyscallContext sys(machine);
        std::uint64_t budget = kTextChunk;
        while (exiting.written < exiting.message.size()) {
            if (budget == 0) return ProgramStep::yield();
            const std::uint64_t allowance = sys.output_remaining(2);
            if (allowance == 0) {
                (void)sys.charge_output(1, 2);  // records the stop reason
                return ProgramStep::finished(kExhaustedStatus);
            }
            const std::uint64_t chunk = std::min({budget, allowance, exiting.message.size() - exiting.written});
            auto written = machine.write_fd(2, BytesView(exiting.message).substr(exiting.written, chunk));
            if (!written) {
                const DescriptorError* e = written.error().descriptor_error();
                return ProgramStep::finished(e != nullptr && *e == DescriptorError::BrokenPipe ? 141 : 1);
            }
            if (written->blocked()) return ProgramStep::blocked(std::move(*written->wait));
            if (written->written == 0) return ProgramStep::finished(1);
            exiting.written += written->written;
            if (!sys.charge_cpu(written->written) || !sys.charge_output(written->written, 2))
                return ProgramStep::finished(kExhaustedStatus);
            budget -= std::min(budget, written->written);
        }
        return ProgramStep::finished(exiting.status);
    }

    std::string path_;
    std::variant<NotStarted, Running, Exiting> state_;
    WasmChargeCounter shared_charge_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t local_charge_ = 0;
};

ProcessContinuation make_wasm_program(std::string path, std::vector<std::string> argv) {
    return ExtensionProgram(std::make_unique<WasmImageProgram>(std::move(path), std::move(argv)));
}

}  // namespace

void install_wasm_engine() { install_wasm_program_factory(make_wasm_program); }

}  // namespace tw::wasm
