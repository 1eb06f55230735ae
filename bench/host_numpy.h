// numpy and scipy on the host, the reference of the numpy and scipy benchmarks, and the machine's
// side of the same Python programs. The host's numpy is the test-only environment of
// scripts/install-deps (or the interpreter TW_NUMPY_PYTHON names), run with one BLAS thread as the
// machine has one; without it the host's times are 0 and the benchmarks report no ratio.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "harness/action.h"
#include "host_cpu.h"
#include "kernel/machine.h"

namespace tw::bench {

inline constexpr MachineLimits kNumpyBenchLimits{
    .cpu = 1'000'000'000'000'000ULL, .memory = 8ULL << 30, .disk = 1ULL << 30, .output = 1ULL << 30};

// The host's interpreter with numpy, or empty when there is none.
inline std::string host_numpy_python() {
    const char* named = std::getenv("TW_NUMPY_PYTHON");
    std::string python = named ? named : "build/numpy-venv/bin/python";
    return access(python.c_str(), X_OK) == 0 ? python : std::string();
}

// The setup of programs that time numpy's work alone: both sides import numpy before the clock starts.
inline constexpr std::string_view kImportNumpy = "import numpy as np\n";

inline constexpr std::string_view kOneBlasThread = "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1 ";

// CPU seconds per call of `stmt` on the host after `setup` (numpy imported as np): the best of `repeat`
// timeit rounds of `number` calls, timed by the process's CPU clock as the machine's side is, so that
// a loaded machine does not count time the host process spent waiting for a core.
inline double host_numpy_timeit(std::string_view setup, std::string_view stmt, int number, int repeat = 5) {
    const std::string python = host_numpy_python();
    if (python.empty()) return 0;
    const std::string script = fmt::format(
        "import numpy as np, time, timeit\n{}\n"
        "print(min(timeit.repeat(lambda: {}, number={}, repeat={}, timer=time.process_time)) / {})\n", setup,
        stmt, number, repeat, number);
    const std::string command = fmt::format("{}{} -c {} 2>/dev/null", kOneBlasThread, python, shell_quoted(script));
    FILE* p = popen(command.c_str(), "r");
    if (!p) return 0;
    char buffer[64] = {};
    const bool ok = std::fgets(buffer, sizeof buffer, p) != nullptr;
    pclose(p);
    return ok ? std::atof(buffer) : 0;
}

// The host's best CPU seconds (of three runs) of the program `timed`, after one run of `setup` in
// the same namespace; neither process start nor the setup is counted.
inline double host_numpy_program_seconds(std::string_view setup, std::string_view timed) {
    const std::string python = host_numpy_python();
    if (python.empty()) return 0;
    const auto dir = std::filesystem::temp_directory_path();
    const std::string base = (dir / fmt::format("tw-numpy-bench-{}", getpid())).string();
    const std::string setup_file = base + ".setup.py", timed_file = base + ".timed.py";
    const std::string timing = base + ".time", wrapper = base + ".run.py";
    std::ofstream(setup_file) << setup;
    std::ofstream(timed_file) << timed;
    std::ofstream(wrapper) << fmt::format(
        "import time, os, numpy\nscope = {{'__name__': '__main__'}}\nexec(open({0:?}).read(), scope)\n"
        "code = compile(open({1:?}).read(), 'bench', 'exec')\nbest = None\n"
        "for _ in range(3):\n    t = time.process_time()\n    exec(code, scope)\n"
        "    s = time.process_time() - t\n    best = s if best is None or s < best else best\n"
        "open({2:?}, 'w').write(str(best))\n"
        "if 'path' in scope: os.remove(scope['path'])\n",
        setup_file, timed_file, timing);
    double s = 0;
    if (std::system(fmt::format("{}{} {} > /dev/null 2>&1", kOneBlasThread, python, wrapper).c_str()) == 0)
        std::ifstream(timing) >> s;
    for (const auto& f : {setup_file, timed_file, timing, wrapper}) std::filesystem::remove(f);
    return s;
}

// CPU seconds of running `source` as a program file through the machine's `python3` command, as a
// user's action runs it, in a freshly built machine (building it and writing the file excluded),
// or its standard error when it failed.
inline std::expected<double, std::string> machine_program_seconds(std::string_view source) {
    Machine machine = Machine::build(kNumpyBenchLimits);
    if (!machine.vfs.write_file("/tmp/bench.py", std::string(source), 0644))
        return std::unexpected(std::string("the program could not be written"));
    const double start = process_cpu_seconds();
    ActionResult result = machine.run_action("python3 /tmp/bench.py > /dev/null", "");
    const double seconds = process_cpu_seconds() - start;
    if (result.outcome.exit_status != 0) return std::unexpected(fmt::format("the program failed: {}", result.err));
    return seconds;
}

// CPU seconds of one `python3 -c` action running `program` in a freshly built machine (building
// excluded), or the action's standard error when it failed.
inline std::expected<double, std::string> machine_action_seconds(std::string_view program) {
    Machine machine = Machine::build(kNumpyBenchLimits);
    const double start = process_cpu_seconds();
    ActionResult result = machine.run_action(fmt::format("python3 -c {} > /dev/null", shell_quoted(program)), "");
    const double seconds = process_cpu_seconds() - start;
    if (result.outcome.exit_status != 0) return std::unexpected(result.err);
    return seconds;
}

// One program run by the machine's interpreter beside the same program under numpy on the host:
// the counters "ratio" (the machine's best CPU time over the host's; below 1: faster; absent
// without a host numpy), "host_cpu_ms" and "machine_cpu_ms". With a setup, the setup's time is
// left out on both sides (the machine's time is the best whole run less the best run of the setup
// alone); without one, the machine's time includes compiling the program and importing numpy.
inline void run_numpy_program(benchmark::State& state, std::string_view setup, std::string_view timed) {
    const double theirs = host_numpy_program_seconds(setup, timed);
    const std::string whole = std::string(setup) + std::string(timed);
    double mine = 0, setup_only = 0;
    for (auto _ : state) {
        auto a = machine_program_seconds(whole);
        if (!a) {
            state.SkipWithError(a.error().c_str());
            return;
        }
        if (mine == 0 || *a < mine) mine = *a;
        if (setup.empty()) continue;
        state.PauseTiming();
        auto b = machine_program_seconds(setup);
        state.ResumeTiming();
        if (!b) {
            state.SkipWithError(b.error().c_str());
            return;
        }
        if (setup_only == 0 || *b < setup_only) setup_only = *b;
    }
    const double took = mine > setup_only ? mine - setup_only : 0;
    state.counters["machine_cpu_ms"] = took * 1000;
    if (theirs > 0 && took > 0) {
        state.counters["host_cpu_ms"] = theirs * 1000;
        state.counters["ratio"] = took / theirs;
    }
}

// `stmt` repeated in one `python3 -c` action after `setup`, less the same action without it (the
// best of the iterations' runs of each): the machine's CPU time per call (the counter
// "per_call_ms") and its ratio to `host`, the host's seconds per call ("ratio"; 0 without a host
// reference).
inline void run_action_per_call(benchmark::State& state, std::string_view setup, std::string_view stmt, int repeats,
                                double host) {
    const std::string loop = fmt::format("{}for _ in range({}):\n    {}\n", setup, repeats, stmt);
    double best_base = 0, best_work = 0;
    for (auto _ : state) {
        const auto base = machine_action_seconds(setup);
        const auto work = machine_action_seconds(loop);
        if (!base || !work) {
            state.SkipWithError(("the program failed: " + (base ? work.error() : base.error())).c_str());
            return;
        }
        if (best_base == 0 || *base < best_base) best_base = *base;
        if (best_work == 0 || *work < best_work) best_work = *work;
    }
    const double per_call = best_work > best_base ? (best_work - best_base) / repeats : 0;
    state.counters["per_call_ms"] = per_call * 1e3;
    state.counters["ratio"] = host > 0 ? per_call / host : 0;
}

}  // namespace tw::bench
