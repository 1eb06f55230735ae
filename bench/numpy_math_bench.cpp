// numpy.fft and the text reader as Python programs: ten forward transforms of 2^16 float64 points
// and np.loadtxt of a 10 MB file of white-space separated numbers, each run by the machine's
// interpreter beside the same program under numpy on the host. A program has a setup part (the
// input array, the text file) whose time is left out on both sides: the machine's time is the
// best whole run less the best run of the setup alone. The counter "ratio" is the machine's time
// over the host's (below 1: faster; absent without a host numpy). The host's time is the best of three
// runs in one process, which leaves out the one-time work of its first; so the fft setup makes one
// transform on both sides, and the machine's time, like the host's, leaves out loading numpy.fft,
// building its tables and the first use of the pages its transforms take.
#include "host_numpy.h"

namespace {

constexpr const char* kFftSetup = R"PY(
import numpy as np
x = np.sin(np.arange(65536) * 0.001)
y = np.fft.fft(x)
)PY";
constexpr const char* kFftTimed = R"PY(
for _ in range(10):
    y = np.fft.fft(x)
)PY";

constexpr const char* kLoadtxtSetup = R"PY(
import numpy as np
path = '/tmp/tw-loadtxt-bench-%d.txt' % id(np)
open(path, 'w').write('1.5 2.25 -3.125 4e-3 5\n' * 450000)
)PY";
constexpr const char* kLoadtxtTimed = R"PY(
a = np.loadtxt(path)
)PY";

void BM_NumpyFft65536(benchmark::State& state) { tw::bench::run_numpy_program(state, kFftSetup, kFftTimed); }
BENCHMARK(BM_NumpyFft65536)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyLoadtxt10MB(benchmark::State& state) { tw::bench::run_numpy_program(state, kLoadtxtSetup, kLoadtxtTimed); }
BENCHMARK(BM_NumpyLoadtxt10MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
