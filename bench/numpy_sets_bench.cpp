// np.unique of 10^6 int64 values (1000 distinct) with and without counts, and with the inverse,
// each program run by the machine's interpreter beside the same program under numpy on the host.
// The counter "ratio" is the machine's best CPU time over the host's (below 1: faster; absent
// without a host numpy). The host's time leaves out process start and `import numpy`; the
// machine's includes compiling the program and importing its numpy.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kernel/machine.h"
#include "python/vm/compile.h"
#include "python/vm/run_main.h"
#include "python/vm/runtime_context.h"

namespace {

constexpr tw::MachineLimits kLimits{
    .cpu = 1'000'000'000'000'000ULL, .memory = 8ULL << 30, .disk = 1ULL << 30, .output = 1ULL << 30};

constexpr const char* kUnique = R"PY(
import numpy as np
x = (np.arange(1000000) * 7919) % 1000
for _ in range(10):
    v = np.unique(x)
print(v.size)
)PY";

constexpr const char* kUniqueCounts = R"PY(
import numpy as np
x = (np.arange(1000000) * 7919) % 1000
for _ in range(10):
    v, c = np.unique(x, return_counts=True)
print(v.size, c[0])
)PY";

constexpr const char* kUniqueInverse = R"PY(
import numpy as np
x = (np.arange(1000000) * 7919) % 1000
for _ in range(10):
    v, i = np.unique(x, return_inverse=True)
print(v.size, i[0])
)PY";

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// numpy on the host: the test-only environment of scripts/install-deps, or TW_NUMPY_PYTHON.
double host_seconds(const char* source) {
    const char* env = std::getenv("TW_NUMPY_PYTHON");
    const std::string python = env ? env : "build/numpy-venv/bin/python";
    if (access(python.c_str(), X_OK) != 0) return 0;
    const auto dir = std::filesystem::temp_directory_path();
    const std::string program = (dir / fmt::format("tw-np-sets-bench-{}.py", getpid())).string();
    const std::string timing = program + ".time", wrapper = program + ".run";
    std::ofstream(program) << source;
    std::ofstream(wrapper) << fmt::format(
        "import time, numpy\ncode = compile(open({0:?}).read(), 'bench', 'exec')\nbest = None\n"
        "for _ in range(3):\n    t = time.process_time()\n    exec(code, {{'__name__': '__main__'}})\n"
        "    s = time.process_time() - t\n    best = s if best is None or s < best else best\n"
        "open({1:?}, 'w').write(str(best))\n",
        program, timing);
    double s = 0;
    if (std::system(fmt::format("{} {} > /dev/null 2>&1", python, wrapper).c_str()) == 0) std::ifstream(timing) >> s;
    std::filesystem::remove(program);
    std::filesystem::remove(wrapper);
    std::filesystem::remove(timing);
    return s;
}

void run_program(benchmark::State& state, const char* source) {
    const double theirs = host_seconds(source);
    double mine = 0;
    std::vector<std::string> argv{"bench"};
    for (auto _ : state) {
        tw::Machine machine = tw::Machine::build(kLimits);
        tw::py::Interpreter in;
        std::string out, err;
        const double start = cpu_seconds();
        auto code = tw::py::compile_module_source(in.heap, machine.meter, source);
        if (!code || !*code) {
            state.SkipWithError("compilation failed");
            return;
        }
        tw::py::RuntimeContext context = tw::py::main_module_context(in, machine, argv, {}, {}, out, err);
        std::optional<tw::py::MainModuleStep> ended;
        do {
            ended = tw::py::run_main_step(context, **code);
        } while (!ended);
        const double took = cpu_seconds() - start;
        if (ended->kind != tw::py::MainModuleStep::Kind::Finished ||
            ended->exit.kind != tw::py::MainModuleExit::Kind::Success) {
            state.SkipWithError(fmt::format("the program failed: {} {}", err, ended->exit.message).c_str());
            return;
        }
        if (mine == 0 || took < mine) mine = took;
    }
    if (theirs > 0 && mine > 0) {
        state.counters["host_cpu_ms"] = theirs * 1000;
        state.counters["ratio"] = mine / theirs;
    }
}

void BM_NumpyUnique(benchmark::State& state) { run_program(state, kUnique); }
BENCHMARK(BM_NumpyUnique)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyUniqueCounts(benchmark::State& state) { run_program(state, kUniqueCounts); }
BENCHMARK(BM_NumpyUniqueCounts)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyUniqueInverse(benchmark::State& state) { run_program(state, kUniqueInverse); }
BENCHMARK(BM_NumpyUniqueInverse)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
