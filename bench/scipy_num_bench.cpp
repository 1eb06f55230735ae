// The stored scipy numerics run as Python programs inside the machine: quad of a smooth integrand
// over a finite range and minimize (BFGS) of the two-variable Rosenbrock function, each repeated
// in one `python3 -c` action. The machine's side is the CPU time of that action less the time of
// the same action without the repeated work (booting, importing); the host's is scipy's time per
// call from the test-only environment of scripts/install-deps (or TW_NUMPY_PYTHON), measured with
// timeit. The counter "ratio" is the machine's time per call over the host's (below 1: faster; 0
// when there is no host scipy).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "harness/action.h"
#include "host_cpu.h"
#include "kernel/machine.h"

namespace {

constexpr tw::MachineLimits kLimits{
    .cpu = 1'000'000'000'000'000ULL, .memory = 8ULL << 30, .disk = 1ULL << 30, .output = 1ULL << 30};

constexpr const char* kSetup =
    "import math\n"
    "from scipy.integrate import quad\n"
    "from scipy.optimize import minimize\n"
    "def smooth(x):\n"
    "    return math.exp(-x * x) * math.cos(x)\n"
    "def rosen(x):\n"
    "    return 100.0 * (x[1] - x[0] ** 2) ** 2 + (1 - x[0]) ** 2\n";

constexpr const char* kQuad = "quad(smooth, 0.0, 3.0)";
constexpr const char* kMinimize = "minimize(rosen, [-1.2, 1.0])";

double host_seconds(const char* expr, int number) {
    const char* python = std::getenv("TW_NUMPY_PYTHON");
    const std::string interpreter = python ? python : "build/numpy-venv/bin/python";
    const std::string script = fmt::format("import timeit\n{}\nprint(min(timeit.repeat(lambda: {}, number={}, repeat=5)) / {})\n",
                                           kSetup, expr, number, number);
    const std::string command = interpreter + " -c " + tw::bench::shell_quoted(script) + " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return 0;
    char buffer[64] = {};
    const bool ok = std::fgets(buffer, sizeof buffer, p) != nullptr;
    pclose(p);
    return ok ? std::atof(buffer) : 0;
}

// CPU seconds of one action running the setup and then `body`; a negative value when it fails.
double machine_seconds(const std::string& body, std::string& error) {
    const std::string program = std::string(kSetup) + body;
    const std::string command = "python3 -c " + tw::bench::shell_quoted(program) + " > /dev/null";
    tw::Machine machine = tw::Machine::build(kLimits);
    const double start = tw::bench::process_cpu_seconds();
    tw::ActionResult result = machine.run_action(command, "");
    const double seconds = tw::bench::process_cpu_seconds() - start;
    if (result.outcome.exit_status != 0) {
        error = result.err;
        return -1;
    }
    return seconds;
}

void run(benchmark::State& state, const char* expr, int repeats, double host) {
    const std::string loop = fmt::format("for _ in range({}):\n    {}\n", repeats, expr);
    double total = 0;
    std::string error;
    for (auto _ : state) {
        const double base = machine_seconds("", error);
        const double work = machine_seconds(loop, error);
        if (base < 0 || work < 0) {
            state.SkipWithError(("the program failed: " + error).c_str());
            return;
        }
        total += (work - base) / repeats;
    }
    state.counters["per_call_us"] = total / double(state.iterations()) * 1e6;
    state.counters["ratio"] = host > 0 ? total / double(state.iterations()) / host : 0;
}

void BM_ScipyQuadSmooth(benchmark::State& state) {
    static const double host = host_seconds(kQuad, 2000);
    run(state, kQuad, 2000, host);
}

void BM_ScipyMinimizeRosenbrock(benchmark::State& state) {
    static const double host = host_seconds(kMinimize, 50);
    run(state, kMinimize, 50, host);
}

BENCHMARK(BM_ScipyQuadSmooth)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScipyMinimizeRosenbrock)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
