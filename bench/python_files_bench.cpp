// Python programs that write and read back files through open(): 10,000 small files, and one
// 32 MiB file in 1 MiB pieces. The machine runs `python3 -c PROGRAM` in /tmp; the host runs the
// same program with its python3 in a fresh temporary directory on its own filesystem. The counter
// "ratio" is the machine's CPU time over the host's (below 1: faster).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "harness/action.h"
#include "host_cpu.h"
#include "kernel/machine.h"

namespace {

constexpr tw::MachineLimits kFilesBenchLimits{
    .cpu = 1'000'000'000'000'000ULL, .memory = 8ULL << 30, .disk = 1ULL << 30, .output = 1ULL << 30};
constexpr const char* kHostPython3 = "/usr/bin/python3";

constexpr const char* kSmallFiles =
    "import os\n"
    "os.makedirs('small', exist_ok=True)\n"
    "for i in range(10000):\n"
    "    with open('small/f%d.txt' % i, 'w') as f:\n"
    "        f.write('line %d\\n' % i)\n"
    "total = 0\n"
    "for i in range(10000):\n"
    "    with open('small/f%d.txt' % i) as f:\n"
    "        total += len(f.read())\n"
    "print(total)\n";

constexpr const char* kLargeFile =
    "chunk = b'x' * (1 << 20)\n"
    "with open('big.bin', 'wb') as f:\n"
    "    for _ in range(32):\n"
    "        f.write(chunk)\n"
    "n = 0\n"
    "with open('big.bin', 'rb') as f:\n"
    "    while True:\n"
    "        piece = f.read(1 << 20)\n"
    "        if not piece:\n"
    "            break\n"
    "        n += len(piece)\n"
    "print(n)\n";

using tw::bench::shell_quoted;

void run_files(benchmark::State& state, const char* program) {
    const std::string command = fmt::format("cd /tmp && python3 -c {} > /dev/null", shell_quoted(program));
    double total = 0;
    for (auto _ : state) {
        tw::Machine machine = tw::Machine::build(kFilesBenchLimits);
        const double start = tw::bench::process_cpu_seconds();
        tw::ActionResult result = machine.run_action(command, "");
        total += tw::bench::process_cpu_seconds() - start;
        if (result.outcome.exit_status != 0) {
            state.SkipWithError(fmt::format("the command failed with {}: {}", result.outcome.exit_status, result.err).c_str());
            return;
        }
    }
    if (access(kHostPython3, X_OK) != 0 || state.iterations() == 0) return;
    const double host = tw::bench::best_host_cpu_seconds(fmt::format(
        "d=$(mktemp -d) && cd \"$d\" && {} -c {} > /dev/null; s=$?; rm -rf \"$d\"; exit $s", kHostPython3,
        shell_quoted(program)));
    if (host <= 0) return;
    state.counters["host_cpu_ms"] = host * 1000;
    state.counters["ratio"] = total / static_cast<double>(state.iterations()) / host;
}

void BM_PythonFilesTenThousandSmall(benchmark::State& state) { run_files(state, kSmallFiles); }
BENCHMARK(BM_PythonFilesTenThousandSmall)->Unit(benchmark::kMillisecond);

void BM_PythonFilesOneLarge(benchmark::State& state) { run_files(state, kLargeFile); }
BENCHMARK(BM_PythonFilesOneLarge)->Unit(benchmark::kMillisecond);

}  // namespace
