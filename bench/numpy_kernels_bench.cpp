// Whole-array kernels as Python programs, each run by the machine's interpreter beside the same
// program under numpy on the host: a fancy-index gather and a boolean mask over 10^6 float64,
// cumsum of 10^6, int32 times float64 of 10^6 (and of 1000 x 1000 by a row, and by a Python float;
// uint8 with many zeros by a Python float), int32 to float64
// of 10^6, products and quotients of 10^6 float64 (a * a, a / 1.7), std of 10^6 and np.loadtxt
// of a 2 MB file (white space, five times; comma separated, once). The input is built in a setup
// part whose time is left out on both sides. The counter "ratio" is the machine's time over the
// host's (below 1: faster; absent without a host numpy).
#include "host_numpy.h"

namespace {

constexpr const char* kVectors = R"PY(
import numpy as np
a = np.random.default_rng(1).random(1000000)
idx = np.random.default_rng(2).integers(0, 1000000, 1000000)
m = a > 0.5
i = np.arange(1000000, dtype=np.int32)
u = (i % 256).astype(np.uint8)
)PY";

constexpr const char* kGather = R"PY(
for _ in range(10):
    z = a[idx]
)PY";

constexpr const char* kMask = R"PY(
for _ in range(10):
    z = a[m]
)PY";

constexpr const char* kCumsum = R"PY(
for _ in range(10):
    z = np.cumsum(a)
)PY";

constexpr const char* kMixed = R"PY(
for _ in range(10):
    z = i * a
)PY";

constexpr const char* kInt32TimesFloat = R"PY(
for _ in range(10):
    z = i * 2.5
)PY";

constexpr const char* kUint8TimesFloat = R"PY(
for _ in range(10):
    z = u * 2.5
)PY";

constexpr const char* kMultiply = R"PY(
for _ in range(10):
    z = a * a
)PY";

constexpr const char* kDivide = R"PY(
for _ in range(10):
    z = a / 1.7
)PY";

constexpr const char* kMixedRows = R"PY(
i2 = i.reshape(1000, 1000)
r = a[:1000]
for _ in range(10):
    z = i2 * r
)PY";

constexpr const char* kWiden = R"PY(
for _ in range(10):
    z = i.astype(np.float64)
)PY";

constexpr const char* kStd = R"PY(
for _ in range(10):
    z = a.std()
)PY";

constexpr const char* kTextSetup = R"PY(
import numpy as np
path = '/tmp/tw-kernels-bench-%d.txt' % id(np)
np.savetxt(path, np.random.default_rng(1).random((20000, 4)))
)PY";

constexpr const char* kCommaSetup = R"PY(
import numpy as np
path = '/tmp/tw-kernels-bench-%d.csv' % id(np)
np.savetxt(path, np.random.default_rng(1).random((50000, 4)), fmt='%.6f', delimiter=',')
)PY";

constexpr const char* kLoadtxt = R"PY(
for _ in range(5):
    z = np.loadtxt(path)
)PY";

constexpr const char* kLoadtxtComma = R"PY(
z = np.loadtxt(path, delimiter=',')
)PY";

void BM_NumpyGatherMillion(benchmark::State& state) { tw::bench::run_numpy_program(state, kVectors, kGather); }
BENCHMARK(BM_NumpyGatherMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyMaskMillion(benchmark::State& state) { tw::bench::run_numpy_program(state, kVectors, kMask); }
BENCHMARK(BM_NumpyMaskMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyCumsumMillion(benchmark::State& state) { tw::bench::run_numpy_program(state, kVectors, kCumsum); }
BENCHMARK(BM_NumpyCumsumMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyInt32TimesFloat64(benchmark::State& state) { tw::bench::run_numpy_program(state, kVectors, kMixed); }
BENCHMARK(BM_NumpyInt32TimesFloat64)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyInt32TimesPythonFloat(benchmark::State& state) { tw::bench::run_numpy_program(state, kVectors, kInt32TimesFloat); }
BENCHMARK(BM_NumpyInt32TimesPythonFloat)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyUint8TimesPythonFloat(benchmark::State& state) { tw::bench::run_numpy_program(state, kVectors, kUint8TimesFloat); }
BENCHMARK(BM_NumpyUint8TimesPythonFloat)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyMultiplyMillion(benchmark::State& state) { tw::bench::run_numpy_program(state, kVectors, kMultiply); }
BENCHMARK(BM_NumpyMultiplyMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyDivideMillion(benchmark::State& state) { tw::bench::run_numpy_program(state, kVectors, kDivide); }
BENCHMARK(BM_NumpyDivideMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyInt32RowsTimesFloat64(benchmark::State& state) { tw::bench::run_numpy_program(state, kVectors, kMixedRows); }
BENCHMARK(BM_NumpyInt32RowsTimesFloat64)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyInt32AsFloat64(benchmark::State& state) { tw::bench::run_numpy_program(state, kVectors, kWiden); }
BENCHMARK(BM_NumpyInt32AsFloat64)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyStdMillion(benchmark::State& state) { tw::bench::run_numpy_program(state, kVectors, kStd); }
BENCHMARK(BM_NumpyStdMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyLoadtxt2MB(benchmark::State& state) { tw::bench::run_numpy_program(state, kTextSetup, kLoadtxt); }
BENCHMARK(BM_NumpyLoadtxt2MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyLoadtxt2MBComma(benchmark::State& state) { tw::bench::run_numpy_program(state, kCommaSetup, kLoadtxtComma); }
BENCHMARK(BM_NumpyLoadtxt2MBComma)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
