// FFI invoke in the machine: a guest that invokes a function (i32, f64) -> (i64) 100,000 times
// through the host beside the same guest calling it directly through its function table. Reports
// the host nanoseconds one invoke adds (counter "ns_per_invoke"), the ratio of the two runs'
// CPU times ("ratio"), and the host nanoseconds per charged work unit of the invoking run.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <string>

#include "harness/action.h"
#include "host_cpu.h"
#include "kernel/machine.h"
#include "kernel/process.h"
#include "shell/variables.h"

#ifdef TW_WASM_BENCH_GUESTS
namespace {

constexpr tw::MachineLimits kLimits{.cpu = 1'000'000'000'000'000ULL, .memory = 1ULL << 30, .disk = 1ULL << 30,
                                    .output = 1ULL << 30};
constexpr double kCalls = 100'000;

tw::Machine ffi_machine() {
    tw::Machine m = tw::Machine::build(kLimits);
    tw::ProcessState& shell = *m.states.find_mut(tw::kFirstShellPid);
    shell.cwd = "/tmp";
    tw::set_variable(shell, "PWD", "/tmp");
    std::ifstream in(std::string(TW_WASM_BENCH_GUESTS) + "/ffimain.wasm", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string marker = "tarnwick-wasi-sdk34-cpython3137-v2";
    std::string guest = bytes.str();
    guest += std::string{'\0', static_cast<char>(1 + 12 + marker.size()), 12} + "tarnwick.abi" + marker;
    (void)m.vfs.write_file("/tmp/ffimain.wasm", guest, 0755);
    return m;
}

void BM_WasmFfiInvoke(benchmark::State& state) {
    tw::Machine m = ffi_machine();
    if (m.run_action("./ffimain.wasm many", "").outcome.exit_status != 0 ||
        m.run_action("./ffimain.wasm direct", "").outcome.exit_status != 0)
        state.SkipWithError("the guest failed");
    double invoking = 0, direct = 0, units = 0;
    for (auto _ : state) {
        const std::uint64_t before = m.meter.cpu_used();
        double start = tw::bench::process_cpu_seconds();
        benchmark::DoNotOptimize(m.run_action("./ffimain.wasm many", ""));
        invoking += tw::bench::process_cpu_seconds() - start;
        units += static_cast<double>(m.meter.cpu_used() - before);
        start = tw::bench::process_cpu_seconds();
        benchmark::DoNotOptimize(m.run_action("./ffimain.wasm direct", ""));
        direct += tw::bench::process_cpu_seconds() - start;
    }
    if (state.iterations() > 0 && direct > 0) {
        state.counters["ns_per_invoke"] = (invoking - direct) * 1e9 / (kCalls * static_cast<double>(state.iterations()));
        state.counters["ratio"] = invoking / direct;
        state.counters["ns_per_unit"] = units > 0 ? invoking * 1e9 / units : 0;
    }
}
BENCHMARK(BM_WasmFfiInvoke)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
#endif
