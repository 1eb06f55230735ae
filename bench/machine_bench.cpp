// Starting machines: building one, building one and running `true` through the host interface's
// run path, the host memory an idle machine holds, and the run driver as a whole process beside
// the host's shell. Then the shell loops that used to be slow (a `case` in a loop, building a
// string by appending), each beside the host's bash.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness/action.h"
#include "host_cpu.h"
#include "kernel/machine.h"
#include "module/environment.h"

namespace {

constexpr tw::MachineLimits kEnvLimits{.cpu = 1'000'000'000, .memory = 1 << 30, .disk = 1 << 30, .output = 1 << 20};

void BM_MachineBuild(benchmark::State& state) {
    const tw::MachineLimits limits{.cpu = 1'000'000, .memory = 1 << 26, .disk = 1 << 26, .output = 1 << 20};
    for (auto _ : state) benchmark::DoNotOptimize(tw::Machine::build(limits));
}
BENCHMARK(BM_MachineBuild);

void BM_MachineCopy(benchmark::State& state) {
    const tw::Machine machine = tw::Machine::build({.cpu = 1, .memory = 1, .disk = 1 << 20, .output = 1});
    for (auto _ : state) {
        tw::Machine copy = machine;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_MachineCopy);

// What a NativeEnvironment's constructor does beside making the Python object: a heap cell
// holding the machine. The target is 20 µs.
struct Cell {
    tw::Machine machine;
};

void BM_EnvironmentCreate(benchmark::State& state) {
    for (auto _ : state) {
        auto cell = std::make_unique<Cell>();
        cell->machine = tw::Machine::create(kEnvLimits, false);
        benchmark::DoNotOptimize(cell);
    }
    state.counters["target_us"] = 20;
}
BENCHMARK(BM_EnvironmentCreate)->Unit(benchmark::kMicrosecond);

// Creation, then `true` through the host run path (metadata JSON included). The target is 60 µs.
void BM_EnvironmentCreateRunTrue(benchmark::State& state) {
    for (auto _ : state) {
        auto cell = std::make_unique<Cell>();
        cell->machine = tw::Machine::create(kEnvLimits, false);
        tw::HostRunResult result = tw::host_run(cell->machine, "true", "");
        benchmark::DoNotOptimize(result);
    }
    state.counters["target_us"] = 60;
}
BENCHMARK(BM_EnvironmentCreateRunTrue)->Unit(benchmark::kMicrosecond);

// The same from Python: `NativeEnvironment(...)` then `run("true", b"")` in the host's python3,
// through the whole call path (argument conversion, the worker thread, the metadata JSON).
// Reports the best of five rounds of 2,000, in wall time per pair. The target is 60 µs.
void BM_PythonCreateRunTrue(benchmark::State& state) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::string package = error ? std::string("python") : (self.parent_path() / "python").string();
    const std::string program =
        "import time\n"
        "from tarnwick import _native\n"
        "best = 1e9\n"
        "for _ in range(5):\n"
        "    t = time.perf_counter()\n"
        "    for _ in range(2000):\n"
        "        _native.NativeEnvironment(10**7, 1 << 26, 1 << 26, 1 << 20).run('true', b'')\n"
        "    best = min(best, (time.perf_counter() - t) / 2000)\n"
        "print(best * 1e6)\n";
    double micros = -1;
    for (auto _ : state) {
        const std::string command = fmt::format("PYTHONPATH='{}' python3 -c \"{}\"", package, program);
        std::FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr || std::fscanf(pipe, "%lf", &micros) != 1) micros = -1;
        if (pipe != nullptr) pclose(pipe);
    }
    if (micros < 0) {
        state.SkipWithError("python3 with the built package did not run");
        return;
    }
    state.counters["python_us"] = micros;
    state.counters["target_us"] = 60;
}
BENCHMARK(BM_PythonCreateRunTrue)->Unit(benchmark::kMillisecond)->Iterations(1);

std::uint64_t resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long size = 0, resident = 0;
    const int read = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return read == 2 ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// The growth of the resident set while 1,000 idle machines are alive, per machine, measured in a
// child process so that memory freed by earlier benchmarks does not hide it. The target is 32 KiB.
void BM_IdleMachinesResident(benchmark::State& state) {
    constexpr std::size_t kMachines = 1000;
    double per_machine = 0;
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            (void)tw::Machine::create(kEnvLimits, false);  // the boot image, made once per process
            const std::uint64_t before = resident_bytes();
            std::vector<std::unique_ptr<Cell>> cells;
            cells.reserve(kMachines);
            for (std::size_t i = 0; i < kMachines; ++i) {
                cells.push_back(std::make_unique<Cell>());
                cells.back()->machine = tw::Machine::create(kEnvLimits, false);
            }
            const std::uint64_t after = resident_bytes();
            const double growth = static_cast<double>(after > before ? after - before : 0) / kMachines / 1024;
            (void)!write(fds[1], &growth, sizeof growth);
            _exit(0);
        }
        close(fds[1]);
        if (child < 0 || read(fds[0], &per_machine, sizeof per_machine) != sizeof per_machine) per_machine = -1;
        close(fds[0]);
        if (child > 0) waitpid(child, nullptr, 0);
    }
    state.counters["kib_per_machine"] = per_machine;
    state.counters["target_kib"] = 32;
}
BENCHMARK(BM_IdleMachinesResident)->Unit(benchmark::kMillisecond)->Iterations(3);

std::string driver_path() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string("tarnwick-run") : (self.parent_path() / "tarnwick-run").string();
}

// `tarnwick-run -c true` as a whole process, in CPU time of the children, beside `bash -c true`.
// The target is 1.5 ms.
void BM_RunTrueProcess(benchmark::State& state) {
    constexpr int kRuns = 50;
    const std::string driver = driver_path();
    if (access(driver.c_str(), X_OK) != 0) {
        state.SkipWithError("tarnwick-run is not built");
        return;
    }
    const std::string mine = fmt::format("for i in $(seq {}); do {} -c true; done", kRuns, driver);
    const std::string host = fmt::format("for i in $(seq {}); do bash -c true; done", kRuns);
    double total = 0;
    for (auto _ : state) total += tw::bench::best_host_cpu_seconds(fmt::format("bash -c '{}'", mine));
    const double per_run = total / static_cast<double>(state.iterations()) / kRuns;
    const double host_run = tw::bench::best_host_cpu_seconds(fmt::format("bash -c '{}'", host)) / kRuns;
    state.counters["run_ms"] = per_run * 1000;
    state.counters["bash_ms"] = host_run * 1000;
    if (host_run > 0) state.counters["ratio"] = per_run / host_run;
    state.counters["target_ms"] = 1.5;
}
BENCHMARK(BM_RunTrueProcess)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr tw::MachineLimits kLoopLimits{
    .cpu = 1'000'000'000'000ULL, .memory = 8ULL << 30, .disk = 1ULL << 30, .output = 1ULL << 30};

// Runs `source` in a fresh machine per iteration (CPU time of this process) beside the host's
// bash running the same source; the output must be `expected`. `s_per_Munits` is the host CPU
// time per million CPU units charged.
void run_beside_bash(benchmark::State& state, const std::string& source, std::string_view expected) {
    double total = 0;
    double units = 0;
    for (auto _ : state) {
        const double start = tw::bench::process_cpu_seconds();
        tw::Machine machine = tw::Machine::build(kLoopLimits);
        tw::ActionResult result = machine.run_action(source, "");
        total += tw::bench::process_cpu_seconds() - start;
        units += static_cast<double>(machine.meter.cpu_used());
        if (result.outcome.exit_status != 0 || !result.err.empty() || result.out != expected) {
            state.SkipWithError(fmt::format("status {}, output {:?}, errors {:?}", result.outcome.exit_status,
                                            result.out, result.err)
                                    .c_str());
            return;
        }
    }
    const std::string script = (std::filesystem::temp_directory_path() / fmt::format("tw-loop-{}.sh", getpid())).string();
    if (std::FILE* f = std::fopen(script.c_str(), "w")) {
        std::fwrite(source.data(), 1, source.size(), f);
        std::fclose(f);
        const double host = tw::bench::best_host_cpu_seconds(fmt::format("bash {} > /dev/null", script));
        std::filesystem::remove(script);
        if (host > 0 && state.iterations() > 0) {
            const double mine = total / static_cast<double>(state.iterations());
            state.counters["bash_ms"] = host * 1000;
            state.counters["ratio"] = mine / host;
        }
    }
    if (units > 0) state.counters["s_per_Munits"] = total / (units / 1e6);
}

// A `case` in a loop over N numbers; the target is 1.0× bash.
void BM_CaseInLoop(benchmark::State& state) {
    const auto n = state.range(0);
    const std::string source = fmt::format(
        "n=0; for i in $(seq {}); do case $i in *5) n=$((n+1));; *7|*9) ;; [12]*) ;; esac; done; echo $n\n", n);
    run_beside_bash(state, source, fmt::format("{}\n", n / 10));
}
BENCHMARK(BM_CaseInLoop)->Arg(50'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

// The statements of a shell loop, N times each, beside bash: an assignment in an arithmetic for
// and in an arithmetic while, an append redirection, an array store, a function call. The host
// time per million units charged stays far below 0.1 s, and the time near bash's.
void BM_ShellStatement(benchmark::State& state, const char* body) {
    const auto n = state.range(0);
    const std::string file = fmt::format("/tmp/tw-statement-{}", getpid());
    std::string source = fmt::format("f() {{ :; }}; rm -f {0}; for ((i = 0; i < {1}; i++)); do {2}; done; echo $i\n", file, n, body);
    for (std::size_t at = source.find("FILE"); at != std::string::npos; at = source.find("FILE")) source.replace(at, 4, file);
    run_beside_bash(state, source, fmt::format("{}\n", n));
    std::filesystem::remove(file);
}
BENCHMARK_CAPTURE(BM_ShellStatement, assignment, "x=1")->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ShellStatement, arith_while, "while ((1)); do x=1; break; done")
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ShellStatement, append_redirection, "echo -n x >> FILE")->Arg(50'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ShellStatement, array_store, "a[i]=x")->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ShellStatement, case_arms, "case $i in *5) ;; *7|*9) ;; [12]*) ;; esac")
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ShellStatement, function_call, "f")->Arg(200'000)->Unit(benchmark::kMillisecond);

// `s+=x` building a string of N bytes: linear in N (compare the two sizes).
void BM_AppendInLoop(benchmark::State& state) {
    const auto n = state.range(0);
    const std::string source = fmt::format("s=; for ((i = 0; i < {}; i++)); do s+=x; done; echo ${{#s}}\n", n);
    run_beside_bash(state, source, fmt::format("{}\n", n));
}
BENCHMARK(BM_AppendInLoop)->Arg(250'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// `s="$s$x"` building a string of N bytes (bash itself is quadratic here).
void BM_SelfConcatInLoop(benchmark::State& state) {
    const auto n = state.range(0);
    const std::string source = fmt::format("s=; x=y; for i in $(seq {}); do s=\"$s$x\"; done; echo ${{#s}}\n", n);
    run_beside_bash(state, source, fmt::format("{}\n", n));
}
BENCHMARK(BM_SelfConcatInLoop)->Arg(25'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// `s=${s}x` unquoted and braced, the same growth.
void BM_SelfBracedConcatInLoop(benchmark::State& state) {
    const auto n = state.range(0);
    const std::string source = fmt::format("s=x; for i in $(seq {}); do s=${{s}}x; done; echo ${{#s}}\n", n);
    run_beside_bash(state, source, fmt::format("{}\n", n + 1));
}
BENCHMARK(BM_SelfBracedConcatInLoop)->Arg(25'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
