// The random samplers and the special functions on 10^6 values: uniform, normal and gamma(2.5)
// draws from PCG64, and gamma, erf and gammaincc evaluated under the iteration budget as the
// ufunc loop does (the runtime's work charge left out). The counter "ratio" is the CPU time per
// call divided by the host's for the same work: numpy's Generator(PCG64) for the draws and
// scipy.special for the functions, from the test-only environment of scripts/install-deps (or
// TW_NUMPY_PYTHON); below 1: faster; 0 when the host library is missing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host_cpu.h"
#include "host_numpy.h"
#include "numpy/random_distributions.h"
#include "numpy/special.h"

namespace tw::numpy {
namespace {

using bench::process_cpu_seconds;

constexpr std::size_t kCount = 1000000;

template <class Body>
void run(benchmark::State& state, double host, Body body) {
    std::vector<double> out(kCount);
    const double start = process_cpu_seconds();
    for (auto _ : state) {
        body(out);
        benchmark::DoNotOptimize(out.data());
    }
    const double seconds = process_cpu_seconds() - start;
    state.SetItemsProcessed(state.iterations() * std::int64_t(kCount));
    state.counters["ratio"] = host > 0 ? seconds / double(state.iterations()) / host : 0;
}

PcgState start_state() {
    const std::uint64_t w[] = {2024};
    return pcg64_seed(w);
}

constexpr const char* kRng = "g = np.random.Generator(np.random.PCG64(0))";

void BM_RandomUniform(benchmark::State& state) {
    static const double host = bench::host_numpy_timeit(kRng, "g.random(10**6)", 5);
    PcgState g = start_state();
    run(state, host, [&](std::vector<double>& out) {
        for (double& x : out) x = pcg64_next_double(g);
    });
}

void BM_RandomNormal(benchmark::State& state) {
    static const double host = bench::host_numpy_timeit(kRng, "g.standard_normal(10**6)", 5);
    PcgState g = start_state();
    LoopMeter m = LoopMeter::unlimited();
    run(state, host, [&](std::vector<double>& out) {
        for (double& x : out) x = sample_normal(g, m);
    });
}

void BM_RandomGamma(benchmark::State& state) {
    static const double host = bench::host_numpy_timeit(kRng, "g.standard_gamma(2.5, 10**6)", 5);
    PcgState g = start_state();
    LoopMeter m = LoopMeter::unlimited();
    run(state, host, [&](std::vector<double>& out) {
        for (double& x : out) x = sample_standard_gamma(g, 2.5, m);
    });
}

// Points spread over (lo, hi), the same on both sides.
std::vector<double> points(double lo, double hi) {
    std::vector<double> xs(kCount);
    for (std::size_t i = 0; i < kCount; ++i) xs[i] = lo + (hi - lo) * (double(i) + 0.5) / double(kCount);
    return xs;
}

void special_run(benchmark::State& state, std::size_t index, const std::vector<double>& a, const std::vector<double>* b,
                 double host) {
    run(state, host, [&](std::vector<double>& out) {
        for (std::size_t i = 0; i < kCount; ++i) {
            const double args[2] = {a[i], b ? (*b)[i] : 0.0};
            out[i] = special_evaluate(index, std::span<const double>(args, b ? 2 : 1), [](std::uint64_t) { return true; }).value;
        }
    });
}

void BM_SpecialGamma(benchmark::State& state) {
    static const std::vector<double> xs = points(-20.0, 150.0);
    static const double host =
        bench::host_numpy_timeit("import scipy.special as sp\nx = (np.arange(10**6) + 0.5) / 10**6 * 170.0 - 20.0", "sp.gamma(x)", 5);
    special_run(state, 4, xs, nullptr, host);
}

void BM_SpecialErf(benchmark::State& state) {
    static const std::vector<double> xs = points(-6.0, 6.0);
    static const double host =
        bench::host_numpy_timeit("import scipy.special as sp\nx = (np.arange(10**6) + 0.5) / 10**6 * 12.0 - 6.0", "sp.erf(x)", 5);
    special_run(state, 0, xs, nullptr, host);
}

void BM_SpecialGammaincc(benchmark::State& state) {
    static const std::vector<double> as = points(0.5, 50.0), xs = points(0.1, 80.0);
    static const double host = bench::host_numpy_timeit(
        "import scipy.special as sp\na = (np.arange(10**6) + 0.5) / 10**6 * 49.5 + 0.5\nx = (np.arange(10**6) + 0.5) / 10**6 * 79.9 + 0.1",
        "sp.gammaincc(a, x)", 5);
    special_run(state, 12, as, &xs, host);
}

BENCHMARK(BM_RandomUniform)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomNormal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomGamma)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpecialGamma)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpecialErf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpecialGammaincc)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw::numpy
