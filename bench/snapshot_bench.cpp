// Copying a whole running machine (the body of to_container) and putting a copy back, for a
// machine holding 10,000 files of 1 KiB and a Python interpreter with about 50 MB of objects:
// the time, the host memory one copy holds, and the first file change in a copy (which pays for
// the filesystem tree the copy shared until then). Beside each, the host's reference: copying the
// machine's modeled bytes with memcpy.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness/container.h"
#include "kernel/machine.h"

namespace {

constexpr tw::MachineLimits kLimits{.cpu = 100'000'000'000, .memory = 1ULL << 32, .disk = 1ULL << 31, .output = 1 << 20};
constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 100;
constexpr std::size_t kFileBytes = 1024;
// About 50 MB of modeled Python objects: strings, each list element its own, and a dict of ints.
constexpr std::string_view kHeapProgram =
    "data = [str(i).zfill(100) for i in range(170000)]\n"
    "table = {i: [i, float(i)] for i in range(80000)}";

std::uint64_t resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long size = 0, resident = 0;
    const int read = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return read == 2 ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// The resident set once freed memory has gone back to the system.
std::uint64_t trimmed_resident_bytes() {
    malloc_trim(0);
    return resident_bytes();
}

// The machine to copy, built once: the files, then the interpreter in the shell's interactive
// mode holding the objects.
const tw::Machine& loaded_machine() {
    static const tw::Machine machine = [] {
        tw::Machine m = tw::Machine::create(kLimits, false);
        const std::string content(kFileBytes, 'f');
        for (int d = 0; d < kDirectories; ++d) {
            const std::string dir = fmt::format("/work/d{:03}", d);
            if (!m.vfs.create_dir_all("/", dir)) std::abort();
            for (int f = 0; f < kFilesPerDirectory; ++f)
                if (!m.vfs.write_file(fmt::format("{}/f{:03}", dir, f), content, 0644)) std::abort();
        }
        if (m.run_action("python3", "").outcome.exit_status != 0) std::abort();
        if (m.run_action(kHeapProgram, "").outcome.exit_status != 0) std::abort();
        return m;
    }();
    return machine;
}

double memcpy_seconds(std::size_t bytes) {
    std::vector<char> from(bytes, 'x');
    std::vector<char> to(bytes);
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void report(benchmark::State& state, const tw::Machine& m, double seconds, std::uint64_t resident) {
    const std::uint64_t modeled = m.meter.memory_current() + m.vfs.used();
    state.counters["modeled_MiB"] = static_cast<double>(modeled) / (1 << 20);
    state.counters["python_MiB"] = static_cast<double>(m.meter.memory_current()) / (1 << 20);
    state.counters["copy_rss_MiB"] = static_cast<double>(resident) / (1 << 20);
    state.counters["memcpy_ratio"] = seconds / memcpy_seconds(modeled);
}

// Snapshot: the copy wrapped as a container, as to_container makes it. The first copy is made
// with freed memory given back to the system first (every page it touches is new: `cold_ms`);
// the later ones reuse what the previous copy freed, as a host taking snapshots over and over.
void BM_SnapshotLoadedMachine(benchmark::State& state) {
    const tw::Machine& m = loaded_machine();
    double total = 0;
    double cold = 0;
    std::uint64_t resident = 0;
    for (auto _ : state) {
        const bool first = cold == 0;
        state.PauseTiming();
        const std::uint64_t before = first ? trimmed_resident_bytes() : 0;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        tw::HarnessContainer copy = tw::HarnessContainer::snapshot_of(m);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        total += seconds;
        state.PauseTiming();
        if (first) {
            cold = seconds;
            const std::uint64_t after = trimmed_resident_bytes();
            resident = after > before ? after - before : 0;
        }
        {
            tw::HarnessContainer gone = std::move(copy);
        }
        state.ResumeTiming();
    }
    state.counters["cold_ms"] = cold * 1000;
    report(state, m, total / static_cast<double>(state.iterations()), resident);
}
BENCHMARK(BM_SnapshotLoadedMachine)->Unit(benchmark::kMillisecond)->Iterations(6);

// Restore: a machine that went on is put back to a kept snapshot (the old state freed).
void BM_RestoreLoadedMachine(benchmark::State& state) {
    const tw::Machine& m = loaded_machine();
    const tw::Machine snapshot = m;
    tw::Machine live = m;
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (live.run_action("data.append('x' * 100); len(data)", "").outcome.exit_status != 0) std::abort();
        (void)live.vfs.write_file("/work/d000/f000", "changed", 0644);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        live = snapshot;
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const std::uint64_t before = trimmed_resident_bytes();
    tw::Machine held = snapshot;
    const std::uint64_t after = trimmed_resident_bytes();
    report(state, m, total / static_cast<double>(state.iterations()), after > before ? after - before : 0);
}
BENCHMARK(BM_RestoreLoadedMachine)->Unit(benchmark::kMillisecond)->Iterations(5);

// The first file written in a fresh copy: the copy takes its own filesystem tree then.
void BM_FirstWriteAfterSnapshot(benchmark::State& state) {
    const tw::Machine& m = loaded_machine();
    for (auto _ : state) {
        state.PauseTiming();
        tw::Machine copy = m;
        state.ResumeTiming();
        (void)copy.vfs.write_file("/work/d000/f000", "changed", 0644);
        state.PauseTiming();
        {
            tw::Machine gone = std::move(copy);
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstWriteAfterSnapshot)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
