// The numpy core's element loops on 10^6 contiguous elements: a + b, a * 2.0 (a broadcast
// scalar operand) and sqrt(a), on float64 and int32 (sqrt of int32 computes in float64, as the
// ufunc does after converting); and a * 2.0 and a > 0 on 10^4 and 10^5 elements, the sizes whose
// operands stay in the processor's caches. The counter "ratio" is the time per call divided by
// numpy's on the host for the same expression (numpy from the test-only environment of
// scripts/install-deps, or TW_NUMPY_PYTHON; below 1: faster; 0 when there is no host numpy). The
// loops write into a buffer made once; numpy's time includes making its result array. The
// Machine benchmarks time the same expressions of cache-sized arrays as a program's statements,
// result arrays made per call included.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host_cpu.h"
#include "host_numpy.h"
#include "numpy/kernels.h"

namespace tw::numpy {
namespace {

using bench::process_cpu_seconds;

constexpr std::size_t kCount = 1000000;

template <class T>
std::string buffer_of(double scale, std::size_t count = kCount) {
    std::string s(count * sizeof(T), '\0');
    for (std::size_t i = 0; i < count; ++i) {
        const T v = T(double(i % 1000) * scale + 1);
        std::memcpy(s.data() + i * sizeof(T), &v, sizeof(T));
    }
    return s;
}

LoopOperand operand(const std::string& s, std::int64_t stride) {
    return LoopOperand{reinterpret_cast<const unsigned char*>(s.data()), s.size(), 0, {stride}};
}

void run(benchmark::State& state, UfuncCategory cat, std::uint8_t index, DTypeCode loop, std::vector<LoopOperand> ops,
         double host, std::uint64_t count = kCount) {
    const std::uint64_t shape[] = {count};
    std::string out(count * loop_output_itemsize(cat, index, loop), '\0');
    const double start = process_cpu_seconds();
    for (auto _ : state) {
        FpErrorFlags flags;
        auto r = numeric_ufunc_loop(cat, index, loop, ops, shape, reinterpret_cast<unsigned char*>(out.data()), out.size(),
                                    flags, false, false);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    const double seconds = process_cpu_seconds() - start;
    state.SetItemsProcessed(state.iterations() * std::int64_t(count));
    state.counters["ratio"] = host > 0 ? seconds / double(state.iterations()) / host : 0;
}

void BM_NumpyAddFloat64(benchmark::State& state) {
    static const std::string a = buffer_of<double>(0.5), b = buffer_of<double>(0.25);
    static const double host = bench::host_numpy_timeit("a=np.arange(1e6)*0.5+1; b=np.arange(1e6)*0.25+1", "a + b", 20);
    run(state, UfuncCategory::Arithmetic, 0, DTypeCode::Float64, {operand(a, 8), operand(b, 8)}, host);
}
void BM_NumpyScaleFloat64(benchmark::State& state) {
    static const std::string a = buffer_of<double>(0.5), two = std::string("\0\0\0\0\0\0\0\x40", 8);
    static const double host = bench::host_numpy_timeit("a=np.arange(1e6)*0.5+1", "a * 2.0", 20);
    run(state, UfuncCategory::Arithmetic, 2, DTypeCode::Float64, {operand(a, 8), operand(two, 0)}, host);
}
void BM_NumpySqrtFloat64(benchmark::State& state) {
    static const std::string a = buffer_of<double>(0.5);
    static const double host = bench::host_numpy_timeit("a=np.arange(1e6)*0.5+1", "np.sqrt(a)", 20);
    run(state, UfuncCategory::UnaryMath, 0, DTypeCode::Float64, {operand(a, 8)}, host);
}
void BM_NumpyAddInt32(benchmark::State& state) {
    static const std::string a = buffer_of<std::int32_t>(1), b = buffer_of<std::int32_t>(3);
    static const double host = bench::host_numpy_timeit("a=np.arange(10**6, dtype=np.int32); b=a*3", "a + b", 20);
    run(state, UfuncCategory::Arithmetic, 0, DTypeCode::Int32, {operand(a, 4), operand(b, 4)}, host);
}
// int32 * 2.0 computes in float64: the converted operand is a float64 array.
void BM_NumpyScaleInt32(benchmark::State& state) {
    static const std::string a = buffer_of<double>(1), two = std::string("\0\0\0\0\0\0\0\x40", 8);
    static const double host = bench::host_numpy_timeit("a=np.arange(10**6, dtype=np.int32)", "a * 2.0", 20);
    run(state, UfuncCategory::Arithmetic, 2, DTypeCode::Float64, {operand(a, 8), operand(two, 0)}, host);
}
void BM_NumpySqrtInt32(benchmark::State& state) {
    static const std::string a = buffer_of<double>(1);
    static const double host = bench::host_numpy_timeit("a=np.arange(10**6, dtype=np.int32)", "np.sqrt(a)", 20);
    run(state, UfuncCategory::UnaryMath, 0, DTypeCode::Float64, {operand(a, 8)}, host);
}

// a * 2.0 and a > 0 on state.range(0) float64 elements (sines, as a program's data would be).
std::string sines(std::size_t count) {
    std::string s(count * 8, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        const double v = std::sin(double(i) * 0.37);
        std::memcpy(s.data() + i * 8, &v, 8);
    }
    return s;
}
std::string sines_setup(std::int64_t count) { return fmt::format("x = np.sin(np.arange({}) * 0.37)", count); }

void BM_NumpyScaleFloat64Cached(benchmark::State& state) {
    const std::size_t count = std::size_t(state.range(0));
    const std::string a = sines(count), two = std::string("\0\0\0\0\0\0\0\x40", 8);
    const double host = bench::host_numpy_timeit(sines_setup(state.range(0)), "x * 2.0", int(2e8 / double(count)));
    run(state, UfuncCategory::Arithmetic, 2, DTypeCode::Float64, {operand(a, 8), operand(two, 0)}, host, count);
}
void BM_NumpyGreaterFloat64Cached(benchmark::State& state) {
    const std::size_t count = std::size_t(state.range(0));
    const std::string a = sines(count), zero(8, '\0');
    const double host = bench::host_numpy_timeit(sines_setup(state.range(0)), "x > 0", int(2e8 / double(count)));
    run(state, UfuncCategory::Comparison, 4, DTypeCode::Float64, {operand(a, 8), operand(zero, 0)}, host, count);
}

// The same statements in the machine's interpreter: the counter "per_call_ms" and its ratio to the
// host's time per call.
void machine_statement(benchmark::State& state, std::string_view stmt) {
    const std::string setup = "import numpy as np\n" + sines_setup(state.range(0)) + "\n";
    const int repeats = int(2e8 / double(state.range(0)));
    const double host = bench::host_numpy_timeit(sines_setup(state.range(0)), stmt, repeats);
    bench::run_action_per_call(state, setup, fmt::format("y = {}", stmt), repeats, host);
}
void BM_MachineScaleFloat64Cached(benchmark::State& state) { machine_statement(state, "x * 2.0"); }
void BM_MachineGreaterFloat64Cached(benchmark::State& state) { machine_statement(state, "x > 0"); }

BENCHMARK(BM_NumpyScaleFloat64Cached)->Unit(benchmark::kMicrosecond)->Arg(10000)->Arg(100000);
BENCHMARK(BM_NumpyGreaterFloat64Cached)->Unit(benchmark::kMicrosecond)->Arg(10000)->Arg(100000);
BENCHMARK(BM_MachineScaleFloat64Cached)->Unit(benchmark::kMillisecond)->Arg(10000)->Arg(100000)->Iterations(3);
BENCHMARK(BM_MachineGreaterFloat64Cached)->Unit(benchmark::kMillisecond)->Arg(10000)->Arg(100000)->Iterations(3);
BENCHMARK(BM_NumpyAddFloat64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NumpyScaleFloat64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NumpySqrtFloat64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NumpyAddInt32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NumpyScaleInt32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NumpySqrtInt32)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tw::numpy
