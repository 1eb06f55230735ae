// WebAssembly guests in the machine beside the same C built natively (clang-16 -O2): fib (call
// heavy, where fuel metering costs most) and a CRC-32 loop, reported as the ratio of the machine's
// CPU time to the native program's (counter "ratio"); the start-to-exit time of a small WASI
// program; and a compilation from source beside a module-cache hit.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <string>

#include "commands/wasm/engine.h"
#include "commands/wasm/module_cache.h"
#include "harness/action.h"
#include "host_cpu.h"
#include "kernel/machine.h"
#include "kernel/process.h"
#include "shell/variables.h"

#ifdef TW_WASM_BENCH_GUESTS
namespace {

constexpr tw::MachineLimits kLimits{.cpu = 1'000'000'000'000'000ULL, .memory = 1ULL << 30, .disk = 1ULL << 30,
                                    .output = 1ULL << 30};

std::string guest(std::string_view name) {
    std::ifstream in(std::string(TW_WASM_BENCH_GUESTS) + "/" + std::string(name), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

tw::Machine machine_with(std::initializer_list<std::string_view> names) {
    tw::Machine m = tw::Machine::build(kLimits);
    tw::ProcessState& shell = *m.states.find_mut(tw::kFirstShellPid);
    shell.cwd = "/tmp";
    tw::set_variable(shell, "PWD", "/tmp");
    for (std::string_view name : names) (void)m.vfs.write_file(fmt::format("/tmp/{}", name), guest(name), 0755);
    return m;
}

// The guest in the machine beside the native program with the same arguments.
void compare_with_native(benchmark::State& state, const std::string& args) {
    tw::Machine m = machine_with({"fib.wasm"});
    const std::string command = "./fib.wasm " + args;
    if (m.run_action(command, "").outcome.exit_status != 0) state.SkipWithError("the guest failed");
    double total = 0;
    for (auto _ : state) {
        const double start = tw::bench::process_cpu_seconds();
        tw::ActionResult r = m.run_action(command, "");
        total += tw::bench::process_cpu_seconds() - start;
        benchmark::DoNotOptimize(r);
    }
    const double host = tw::bench::best_host_cpu_seconds(fmt::format("{} {} > /dev/null", TW_WASM_BENCH_NATIVE, args));
    if (host > 0 && state.iterations() > 0) {
        const double mine = total / static_cast<double>(state.iterations());
        state.counters["native_ms"] = host * 1000;
        state.counters["ratio"] = mine / host;
    }
}

void BM_WasmFib(benchmark::State& state) { compare_with_native(state, fmt::format("fib {}", state.range(0))); }
BENCHMARK(BM_WasmFib)->Arg(32)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_WasmCrc(benchmark::State& state) { compare_with_native(state, fmt::format("crc {}", state.range(0))); }
BENCHMARK(BM_WasmCrc)->Arg(400)->Iterations(3)->Unit(benchmark::kMillisecond);

// Launch, admission (module from the cache), instantiation, a line of output and the exit.
void BM_WasmStartToExit(benchmark::State& state) {
    tw::Machine m = machine_with({"hello.wasm"});
    (void)m.run_action("./hello.wasm", "");
    for (auto _ : state) benchmark::DoNotOptimize(m.run_action("./hello.wasm", ""));
}
BENCHMARK(BM_WasmStartToExit)->Unit(benchmark::kMicrosecond);

// A compilation from source (the precompile engine has no on-disk cache) beside the module
// cache's answer for the same bytes.
void BM_WasmCompileFromSource(benchmark::State& state) {
    const std::string bytes = guest("hello.wasm");
    for (auto _ : state) {
        tw_error* error = nullptr;
        tw_module* module = tw_module_compile(tw::wasm::precompile_engine(),
                                              reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &error);
        if (module == nullptr) {
            state.SkipWithError(tw::wasm::take_error(error).c_str());
            break;
        }
        tw_module_free(module);
    }
}
BENCHMARK(BM_WasmCompileFromSource)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_WasmCompileCached(benchmark::State& state) {
    const std::string bytes = guest("hello.wasm");
    (void)tw::wasm::compile_module_cached(bytes);
    for (auto _ : state) benchmark::DoNotOptimize(tw::wasm::compile_module_cached(bytes));
}
BENCHMARK(BM_WasmCompileCached)->Unit(benchmark::kMicrosecond);

}  // namespace
#endif
