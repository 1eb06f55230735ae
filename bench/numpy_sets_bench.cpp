// np.unique of 10^6 int64 values (1000 distinct) with and without counts, and with the inverse,
// each program run by the machine's interpreter beside the same program under numpy on the host.
// The counter "ratio" is the machine's best CPU time over the host's (below 1: faster; absent
// without a host numpy). Neither side counts process start or `import numpy` (both import it
// before the clock starts); the machine's time includes compiling the program.
#include "host_numpy.h"

namespace {

using tw::bench::kImportNumpy;

constexpr const char* kUnique = R"PY(
import numpy as np
x = (np.arange(1000000) * 7919) % 1000
for _ in range(10):
    v = np.unique(x)
print(v.size)
)PY";

constexpr const char* kUniqueCounts = R"PY(
import numpy as np
x = (np.arange(1000000) * 7919) % 1000
for _ in range(10):
    v, c = np.unique(x, return_counts=True)
print(v.size, c[0])
)PY";

constexpr const char* kUniqueInverse = R"PY(
import numpy as np
x = (np.arange(1000000) * 7919) % 1000
for _ in range(10):
    v, i = np.unique(x, return_inverse=True)
print(v.size, i[0])
)PY";

void BM_NumpyUnique(benchmark::State& state) { tw::bench::run_numpy_program(state, kImportNumpy, kUnique); }
BENCHMARK(BM_NumpyUnique)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyUniqueCounts(benchmark::State& state) { tw::bench::run_numpy_program(state, kImportNumpy, kUniqueCounts); }
BENCHMARK(BM_NumpyUniqueCounts)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyUniqueInverse(benchmark::State& state) {
    tw::bench::run_numpy_program(state, kImportNumpy, kUniqueInverse);
}
BENCHMARK(BM_NumpyUniqueInverse)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
