// The order statistics and searches of 10^5 float64 values: argmax and argmin, searchsorted of
// sorted and of scattered queries, interp over 2,000 samples and median, each program run by
// the machine's interpreter beside the same program under numpy on the host. The counter
// "ratio" is the machine's best CPU time over the host's (below 1: faster; absent without a
// host numpy). Neither side counts process start or `import numpy` (both import it before the
// clock starts); the machine's time includes compiling the program.
#include "host_numpy.h"

namespace {

using tw::bench::kImportNumpy;

constexpr const char* kArgmax = R"PY(
import numpy as np
x = np.sin(np.arange(100000) * 0.37)
for _ in range(100):
    i = x.argmax() + x.argmin()
print(i)
)PY";

constexpr const char* kSearchsortedSorted = R"PY(
import numpy as np
xp = np.arange(100000) * 0.01
q = np.linspace(-1.0, 1001.0, 100000)
for _ in range(20):
    r = np.searchsorted(xp, q)
print(r[-1])
)PY";

constexpr const char* kSearchsortedScattered = R"PY(
import numpy as np
xp = np.arange(100000) * 0.01
q = np.sin(np.arange(100000) * 0.37) * 500 + 500
for _ in range(20):
    r = np.searchsorted(xp, q, side="right")
print(r[-1])
)PY";

constexpr const char* kInterp = R"PY(
import numpy as np
xp = np.linspace(0.0, 10.0, 2000)
fp = np.sin(xp)
q = np.linspace(-0.5, 10.5, 100000)
for _ in range(20):
    r = np.interp(q, xp, fp)
print(r[-1])
)PY";

constexpr const char* kMedian = R"PY(
import numpy as np
x = np.sin(np.arange(100000) * 0.37)
for _ in range(20):
    m = np.median(x)
print(m)
)PY";

void BM_NumpyArgmax(benchmark::State& state) { tw::bench::run_numpy_program(state, kImportNumpy, kArgmax); }
BENCHMARK(BM_NumpyArgmax)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpySearchsortedSorted(benchmark::State& state) {
    tw::bench::run_numpy_program(state, kImportNumpy, kSearchsortedSorted);
}
BENCHMARK(BM_NumpySearchsortedSorted)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpySearchsortedScattered(benchmark::State& state) {
    tw::bench::run_numpy_program(state, kImportNumpy, kSearchsortedScattered);
}
BENCHMARK(BM_NumpySearchsortedScattered)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyInterp(benchmark::State& state) { tw::bench::run_numpy_program(state, kImportNumpy, kInterp); }
BENCHMARK(BM_NumpyInterp)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyMedian(benchmark::State& state) { tw::bench::run_numpy_program(state, kImportNumpy, kMedian); }
BENCHMARK(BM_NumpyMedian)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
