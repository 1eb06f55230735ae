// The kernels behind numpy.sum, argsort, sort and matmul: the pairwise sum and the sorts of
// 10^6 float64 and a 512 x 512 float64 product. The counter "ratio" is the time per call
// divided by numpy's on the host for the same call (numpy from the test-only environment of
// scripts/install-deps, or TW_NUMPY_PYTHON; 0 without a host numpy). The sorts copy their
// input each iteration (numpy's sort returns a new array too).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host_cpu.h"
#include "host_numpy.h"
#include "numpy/reduce.h"
#include "numpy/select.h"

namespace tw::numpy {
namespace {

using bench::process_cpu_seconds;

// The same pseudo-random values as the host's setup below (a linear congruential sequence).
std::vector<double> random_values(std::size_t n) {
    std::vector<double> v(n);
    std::uint64_t s = 12345;
    for (auto& x : v) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        x = double(s >> 11) / 9007199254740992.0;
    }
    return v;
}

constexpr const char* kSetup = "x = np.random.default_rng(1).random(1000000)";

void report(benchmark::State& state, double start, double host) {
    const double seconds = process_cpu_seconds() - start;
    state.counters["ratio"] = host > 0 ? seconds / double(state.iterations()) / host : 0;
}

void BM_NumpySumFloat64(benchmark::State& state) {
    static const std::vector<double> x = random_values(1000000);
    static const double host = bench::host_numpy_timeit(kSetup, "np.sum(x)", 50);
    const double start = process_cpu_seconds();
    for (auto _ : state) benchmark::DoNotOptimize(pairwise_sum_f64(x));
    report(state, start, host);
}

void BM_NumpySortFloat64(benchmark::State& state) {
    static const std::vector<double> x = random_values(1000000);
    static const double host = bench::host_numpy_timeit(kSetup, "np.sort(x)", 5);
    std::vector<double> y(x.size());
    const double start = process_cpu_seconds();
    for (auto _ : state) {
        std::memcpy(y.data(), x.data(), x.size() * 8);
        sort_f64_run(y.data(), y.size(), false);
        benchmark::DoNotOptimize(y.data());
    }
    report(state, start, host);
}

void BM_NumpyArgsortFloat64(benchmark::State& state) {
    static const std::vector<double> x = random_values(1000000);
    static const double host = bench::host_numpy_timeit(kSetup, "np.argsort(x)", 5);
    std::vector<std::int64_t> p(x.size());
    const double start = process_cpu_seconds();
    for (auto _ : state) {
        argsort_f64_run(x.data(), x.size(), p.data());
        benchmark::DoNotOptimize(p.data());
    }
    report(state, start, host);
}

void BM_NumpyMatmul512(benchmark::State& state) {
    static const std::vector<double> a = random_values(512 * 512), b = random_values(512 * 512);
    static const double host =
        bench::host_numpy_timeit("a = np.random.default_rng(1).random((512, 512)); b = np.random.default_rng(2).random((512, 512))", "a @ b", 5);
    std::vector<double> c(512 * 512);
    const double start = process_cpu_seconds();
    for (auto _ : state) {
        matmul_f64(a.data(), b.data(), c.data(), 512, 512, 512);
        benchmark::DoNotOptimize(c.data());
    }
    report(state, start, host);
}

BENCHMARK(BM_NumpySumFloat64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NumpySortFloat64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NumpyArgsortFloat64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NumpyMatmul512)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw::numpy
