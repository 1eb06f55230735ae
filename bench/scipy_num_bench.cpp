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
#include "host_numpy.h"
#include "kernel/machine.h"

namespace {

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

void BM_ScipyQuadSmooth(benchmark::State& state) {
    static const double host = tw::bench::host_numpy_timeit(kSetup, kQuad, 2000);
    tw::bench::run_action_per_call(state, kSetup, kQuad, 2000, host);
}

void BM_ScipyMinimizeRosenbrock(benchmark::State& state) {
    static const double host = tw::bench::host_numpy_timeit(kSetup, kMinimize, 50);
    tw::bench::run_action_per_call(state, kSetup, kMinimize, 50, host);
}

BENCHMARK(BM_ScipyQuadSmooth)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScipyMinimizeRosenbrock)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
