// numpy.random through the stored module, as a program inside the machine uses it:
// `default_rng(0).normal(size=10**6)` twenty times in one `python3 -c` action, less the same program
// without the draws (starting the interpreter and importing numpy). The host side is the same
// pair of programs under the numpy of the test-only environment of scripts/install-deps (or
// TW_NUMPY_PYTHON). The counter "ratio" is the machine's CPU time per 10^6 normals over the
// host's (below 1: faster; 0 when there is no host numpy).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "harness/action.h"
#include "host_cpu.h"
#include "kernel/machine.h"

namespace {

constexpr tw::MachineLimits kLimits{
    .cpu = 1'000'000'000'000'000ULL, .memory = 8ULL << 30, .disk = 1ULL << 30, .output = 1ULL << 30};
constexpr int kDraws = 20;

std::string program(int draws) {
    return fmt::format(
        "import numpy as np\n"
        "g = np.random.default_rng(0)\n"
        "for _ in range({}):\n"
        "    x = g.normal(size=10**6)\n",
        draws);
}

// CPU seconds of one run of the program inside a freshly built machine (building excluded).
double machine_seconds(const std::string& source, std::string& error) {
    tw::Machine machine = tw::Machine::build(kLimits);
    const double start = tw::bench::process_cpu_seconds();
    tw::ActionResult result = machine.run_action(fmt::format("python3 -c {}", tw::bench::shell_quoted(source)), "");
    const double seconds = tw::bench::process_cpu_seconds() - start;
    if (result.outcome.exit_status != 0) error = result.err;
    return seconds;
}

double host_seconds_per_draw() {
    const char* python = std::getenv("TW_NUMPY_PYTHON");
    const std::string interpreter = python ? python : "build/numpy-venv/bin/python";
    if (access(interpreter.c_str(), X_OK) != 0) return 0;
    const double with = tw::bench::best_host_cpu_seconds(
        fmt::format("{} -c {}", interpreter, tw::bench::shell_quoted(program(kDraws))));
    const double without = tw::bench::best_host_cpu_seconds(
        fmt::format("{} -c {}", interpreter, tw::bench::shell_quoted(program(0))));
    return with > without && without > 0 ? (with - without) / kDraws : 0;
}

void BM_GeneratorNormalMillion(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        std::string error;
        const double with = machine_seconds(program(kDraws), error);
        const double without = machine_seconds(program(0), error);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        total += (with - without) / kDraws;
    }
    if (state.iterations() == 0) return;
    const double mine = total / double(state.iterations());
    state.counters["machine_ms"] = mine * 1000;
    static const double host = host_seconds_per_draw();
    if (host <= 0) return;
    state.counters["host_ms"] = host * 1000;
    state.counters["ratio"] = mine / host;
}
BENCHMARK(BM_GeneratorNormalMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
