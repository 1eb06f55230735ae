// numpy.fft and the text reader as Python programs: ten forward transforms of 2^16 float64 points
// and np.loadtxt of a 10 MB file of white-space separated numbers, each run by the machine's
// interpreter beside the same program under numpy on the host. A program has a setup part (the
// input array, the text file) whose time is left out on both sides: the machine's time is the
// best whole run less the best run of the setup alone. The counter "ratio" is the machine's time
// over the host's (below 1: faster; absent without a host numpy).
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

constexpr const char* kFftSetup = R"PY(
import numpy as np
x = np.sin(np.arange(65536) * 0.001)
)PY";
constexpr const char* kFftTimed = R"PY(
for _ in range(10):
    y = np.fft.fft(x)
)PY";

constexpr const char* kLoadtxtSetup = R"PY(
import numpy as np
path = '/tmp/tw-loadtxt-bench-%d.txt' % id(np)
open(path, 'w').write('1.5 2.25 -3.125 4e-3 5\n' * 450000)
)PY";
constexpr const char* kLoadtxtTimed = R"PY(
a = np.loadtxt(path)
)PY";

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// numpy on the host (the test-only environment of scripts/install-deps, or TW_NUMPY_PYTHON): the
// best of three runs of the timed part after one run of the setup.
double host_seconds(const char* setup, const char* timed) {
    const char* env = std::getenv("TW_NUMPY_PYTHON");
    const std::string python = env ? env : "build/numpy-venv/bin/python";
    if (access(python.c_str(), X_OK) != 0) return 0;
    const auto dir = std::filesystem::temp_directory_path();
    const std::string base = (dir / fmt::format("tw-np-math-bench-{}", getpid())).string();
    const std::string setup_file = base + ".setup.py", timed_file = base + ".timed.py";
    const std::string timing = base + ".time", wrapper = base + ".run.py";
    std::ofstream(setup_file) << setup;
    std::ofstream(timed_file) << timed;
    std::ofstream(wrapper) << fmt::format(
        "import time, os\nscope = {{'__name__': '__main__'}}\nexec(open({0:?}).read(), scope)\n"
        "code = compile(open({1:?}).read(), 'bench', 'exec')\nbest = None\n"
        "for _ in range(3):\n    t = time.process_time()\n    exec(code, scope)\n"
        "    s = time.process_time() - t\n    best = s if best is None or s < best else best\n"
        "open({2:?}, 'w').write(str(best))\n"
        "if 'path' in scope: os.remove(scope['path'])\n",
        setup_file, timed_file, timing);
    double s = 0;
    if (std::system(fmt::format("{} {} > /dev/null 2>&1", python, wrapper).c_str()) == 0) std::ifstream(timing) >> s;
    for (const auto& f : {setup_file, timed_file, timing, wrapper}) std::filesystem::remove(f);
    return s;
}

// The best CPU time of a program in a fresh machine, or nothing when it fails.
std::optional<double> machine_seconds(benchmark::State& state, const std::string& source) {
    tw::Machine machine = tw::Machine::build(kLimits);
    tw::py::Interpreter in;
    std::string out, err;
    std::vector<std::string> argv{"bench"};
    const double start = cpu_seconds();
    auto code = tw::py::compile_module_source(in.heap, machine.meter, source);
    if (!code || !*code) {
        state.SkipWithError("compilation failed");
        return std::nullopt;
    }
    tw::py::RuntimeContext context = tw::py::main_module_context(in, machine, argv, {}, {}, out, err);
    std::optional<tw::py::MainModuleStep> ended;
    do {
        ended = tw::py::run_main_step(context, **code);
    } while (!ended);
    if (ended->kind != tw::py::MainModuleStep::Kind::Finished ||
        ended->exit.kind != tw::py::MainModuleExit::Kind::Success) {
        state.SkipWithError(fmt::format("the program failed: {} {}", err, ended->exit.message).c_str());
        return std::nullopt;
    }
    return cpu_seconds() - start;
}

void run_program(benchmark::State& state, const char* setup, const char* timed) {
    const double theirs = host_seconds(setup, timed);
    const std::string whole = std::string(setup) + timed;
    double mine = 0, setup_only = 0;
    for (auto _ : state) {
        auto a = machine_seconds(state, whole);
        if (!a) return;
        state.PauseTiming();
        auto b = machine_seconds(state, setup);
        state.ResumeTiming();
        if (!b) return;
        if (mine == 0 || *a < mine) mine = *a;
        if (setup_only == 0 || *b < setup_only) setup_only = *b;
    }
    const double took = mine > setup_only ? mine - setup_only : 0;
    if (theirs > 0 && took > 0) {
        state.counters["host_cpu_ms"] = theirs * 1000;
        state.counters["machine_cpu_ms"] = took * 1000;
        state.counters["ratio"] = took / theirs;
    }
}

void BM_NumpyFft65536(benchmark::State& state) { run_program(state, kFftSetup, kFftTimed); }
BENCHMARK(BM_NumpyFft65536)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyLoadtxt10MB(benchmark::State& state) { run_program(state, kLoadtxtSetup, kLoadtxtTimed); }
BENCHMARK(BM_NumpyLoadtxt10MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
