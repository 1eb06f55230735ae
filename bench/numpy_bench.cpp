// The numpy core's element loops on 10^6 contiguous elements: a + b, a * 2.0 (a broadcast
// scalar operand) and sqrt(a), on float64 and int32 (sqrt of int32 computes in float64, as the
// ufunc does after converting). The counter "ratio" is the time per call divided by numpy's on
// the host for the same expression (numpy from the test-only environment of
// scripts/install-deps, or TW_NUMPY_PYTHON; below 1: faster; 0 when there is no host numpy). The
// loops write into a buffer made once; numpy's time includes making its result array.
#include <benchmark/benchmark.h>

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
std::string buffer_of(double scale) {
    std::string s(kCount * sizeof(T), '\0');
    for (std::size_t i = 0; i < kCount; ++i) {
        const T v = T(double(i % 1000) * scale + 1);
        std::memcpy(s.data() + i * sizeof(T), &v, sizeof(T));
    }
    return s;
}

LoopOperand operand(const std::string& s, std::int64_t stride) {
    return LoopOperand{reinterpret_cast<const unsigned char*>(s.data()), s.size(), 0, {stride}};
}

void run(benchmark::State& state, UfuncCategory cat, std::uint8_t index, DTypeCode loop, std::vector<LoopOperand> ops,
         double host) {
    const std::uint64_t shape[] = {kCount};
    std::string out(kCount * loop_output_itemsize(cat, index, loop), '\0');
    const double start = process_cpu_seconds();
    for (auto _ : state) {
        FpErrorFlags flags;
        auto r = numeric_ufunc_loop(cat, index, loop, ops, shape, reinterpret_cast<unsigned char*>(out.data()), out.size(),
                                    flags, false, false);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    const double seconds = process_cpu_seconds() - start;
    state.SetItemsProcessed(state.iterations() * std::int64_t(kCount));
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

BENCHMARK(BM_NumpyAddFloat64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NumpyScaleFloat64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NumpySqrtFloat64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NumpyAddInt32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NumpyScaleInt32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NumpySqrtInt32)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tw::numpy
