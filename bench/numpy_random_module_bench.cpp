// numpy.random through the stored module, as a program inside the machine uses it:
// `default_rng(0).normal(size=10**6)` twenty times in one `python3 -c` action, less the same program
// without the draws (starting the interpreter and importing numpy). The host side is the same
// pair of programs under the numpy of the test-only environment of scripts/install-deps (or
// TW_NUMPY_PYTHON). The counter "ratio" is the machine's CPU time per 10^6 normals over the
// host's (below 1: faster; 0 when there is no host numpy).
//
// BM_GeneratorDrawPerCall: one small draw (a Python float, a numpy scalar, three values, a shuffle
// of a list of 10) repeated in one action, less the action without the loop; "ratio" is the
// machine's CPU time per call over the host numpy's (timeit).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "harness/action.h"
#include "host_cpu.h"
#include "host_numpy.h"
#include "kernel/machine.h"

namespace {

constexpr int kDraws = 20;

std::string program(int draws) {
    return fmt::format(
        "import numpy as np\n"
        "g = np.random.default_rng(0)\n"
        "for _ in range({}):\n"
        "    x = g.normal(size=10**6)\n",
        draws);
}

double host_seconds_per_draw() {
    const std::string interpreter = tw::bench::host_numpy_python();
    if (interpreter.empty()) return 0;
    const double with = tw::bench::best_host_cpu_seconds(
        fmt::format("{} -c {}", interpreter, tw::bench::shell_quoted(program(kDraws))));
    const double without = tw::bench::best_host_cpu_seconds(
        fmt::format("{} -c {}", interpreter, tw::bench::shell_quoted(program(0))));
    return with > without && without > 0 ? (with - without) / kDraws : 0;
}

void BM_GeneratorNormalMillion(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        const auto with = tw::bench::machine_action_seconds(program(kDraws));
        const auto without = tw::bench::machine_action_seconds(program(0));
        if (!with || !without) {
            state.SkipWithError((with ? without.error() : with.error()).c_str());
            return;
        }
        total += (*with - *without) / kDraws;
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

struct DrawCase {
    const char* stmt;
    int repeats;
};

constexpr const char* kDrawSetup = "import numpy as np\nrng = np.random.default_rng(0)\nitems = list(range(10))\n";
constexpr DrawCase kDrawCases[] = {
    {"rng.random()", 20000},
    {"rng.integers(0, 10)", 5000},
    {"rng.standard_normal(3)", 20000},
    {"rng.shuffle(items)", 20000},
};

void BM_GeneratorDrawPerCall(benchmark::State& state) {
    const DrawCase& c = kDrawCases[state.range(0)];
    state.SetLabel(c.stmt);
    const double host = tw::bench::host_numpy_timeit(
        "rng = np.random.default_rng(0); items = list(range(10))", c.stmt, c.repeats);
    tw::bench::run_action_per_call(state, kDrawSetup, c.stmt, c.repeats, host);
}
BENCHMARK(BM_GeneratorDrawPerCall)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
