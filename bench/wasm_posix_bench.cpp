// Spawning and waiting for a machine process from a WebAssembly guest beside the same from the
// shell: 100 runs of /bin/true each, reported as the ratio of the guest's time to the shell's
// (counter "ratio").
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "harness/action.h"
#include "kernel/machine.h"
#include "kernel/process.h"
#include "shell/variables.h"

#ifdef TW_WASM_BENCH_GUESTS
namespace {

constexpr tw::MachineLimits kLimits{.cpu = 1'000'000'000'000'000ULL, .memory = 1ULL << 30, .disk = 1ULL << 30,
                                    .output = 1ULL << 30};
// Goes into both commands, so the ratio of the totals is also the ratio per child.
constexpr int kChildren = 100;

tw::Machine machine_with_posix_guest() {
    std::ifstream in(std::string(TW_WASM_BENCH_GUESTS) + "/posix.wasm", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    tw::Machine m = tw::Machine::build(kLimits);
    tw::ProcessState& shell = *m.states.find_mut(tw::kFirstShellPid);
    shell.cwd = "/tmp";
    // The working directory is set directly in the process state, not by cd, so PWD has to be set
    // to match.
    tw::set_variable(shell, "PWD", "/tmp");
    (void)m.vfs.write_file("/tmp/posix.wasm", bytes.str(), 0755);
    return m;
}

// Wall-clock seconds of one action. The exit status is not looked at here, so the caller checks
// the guest beforehand.
double seconds_of(tw::Machine& m, const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    tw::ActionResult r = m.run_action(command, "");
    benchmark::DoNotOptimize(r);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_WasmSpawnAndWait(benchmark::State& state) {
    tw::Machine m = machine_with_posix_guest();
    const std::string guest = fmt::format("./posix.wasm spawn-loop {}", kChildren);
    const std::string shell = fmt::format("for i in $(seq {}); do /bin/true; done", kChildren);
    // This untimed run also keeps first-run costs of the guest out of the totals.
    if (m.run_action(guest, "").outcome.exit_status != 0) state.SkipWithError("the guest failed");
    double guest_total = 0, shell_total = 0;
    for (auto _ : state) {
        // Both commands run in every iteration, so the library's own time covers the pair and only
        // these totals tell them apart.
        guest_total += seconds_of(m, guest);
        shell_total += seconds_of(m, shell);
    }
    // After a skip the loop body does not run and both totals stay 0. Otherwise, 0.5 s of shell
    // time over 5 iterations gives a shell_ms of 100.
    if (shell_total > 0) {
        state.counters["shell_ms"] = shell_total * 1000 / static_cast<double>(state.iterations());
        state.counters["ratio"] = guest_total / shell_total;
    }
}
BENCHMARK(BM_WasmSpawnAndWait)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
#endif
