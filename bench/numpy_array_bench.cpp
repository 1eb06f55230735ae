// Arrays of 10^6 elements as Python objects: building (arange, zeros, full, reshape and a copying
// ravel; np.array of flat and nested Python lists), indexing (a mask, a strided view copied, an
// index array, single elements), printing (repr and str of summarised arrays), statistics through
// the array methods and numpy._stats (mean, std, var, median, percentile, tolist), the same
// methods called many times on a small array (their fixed cost per call) and the attributes,
// subscripts and methods of small arrays in a Python loop, each program run by the
// machine's interpreter beside the same program under numpy on the host. The counter "ratio" is
// the machine's best CPU time over the host's (below 1: faster; absent without a host numpy).
// Neither side counts process start or `import numpy` (both import it before the clock starts);
// the machine's time includes compiling the program. The small products bench the fixed cost of @
// and dot on 2 x 2 to 6 x 6 operands.
#include "host_numpy.h"

namespace {

using tw::bench::kImportNumpy;

constexpr const char* kBuild = R"PY(
import numpy as np
for _ in range(5):
    a = np.arange(1000000.0)
    b = np.zeros(1000000)
    c = np.full(1000000, 2.5)
    d = np.arange(1000000).reshape(1000, 1000).T.ravel()
    e = np.array(a, dtype=np.float32)
print(a.shape, d[1], e.dtype)
)PY";

constexpr const char* kIndex = R"PY(
import numpy as np
a = np.arange(1000000.0)
idx = np.arange(0, 1000000, 7)
t = 0.0
for _ in range(5):
    x = a[a > 500000.0]
    y = a[::3].copy() if hasattr(a, 'copy') else np.array(a[::3])
    z = a[idx]
    a[idx] = 1.0
for i in range(0, 1000000, 10):
    t += a[i]
print(x.size, y.size, z.size, t)
)PY";

constexpr const char* kPrint = R"PY(
import numpy as np
a = np.arange(1000000) * 1.5
m = np.arange(1000000).reshape(1000, 1000)
n = 0
for _ in range(20):
    n += len(repr(a)) + len(str(m)) + len(repr(a[:500]))
print(n)
)PY";

constexpr const char* kStats = R"PY(
import numpy as np
a = np.arange(1000000.0) % 977.0
m = a.reshape(1000, 1000)
for _ in range(5):
    s = a.mean() + a.std() + m.mean(axis=0).sum() + m.var(axis=1).sum()
    t = np.median(a) + np.percentile(m, 90)
    u = a.tolist()
print(s, t, len(u))
)PY";

constexpr const char* kSmallMethods = R"PY(
import numpy as np
b = np.arange(10.0)
for _ in range(20000):
    s, m, d, x = b.sum(), b.mean(), b.std(), b.max()
print(s, m, d, x)
)PY";

// A Python loop around small arrays: properties (shape, ndim, size, T, dtype), len, a slice view,
// copy, astype, a mask selection, an element store and read, each repeated so that the fixed cost
// per operation dominates.
constexpr const char* kSmallAttributes = R"PY(
import numpy as np
a = np.arange(12.0).reshape(3, 4)
v = np.arange(5.0)
t = 0
for i in range(20000):
    t += a.shape[0] + len(a) + a.ndim + v.size
    x = a.T
    d = a.dtype
    s = v[1:3]
    c = v.copy()
    f = v.astype(np.int64)
    m = v[v > 2.0]
    v[2] = 1.5
    e = a[1, 2]
print(t, x.shape, d, s, c, f, m, e)
)PY";

// The element paths behind the stored modules' shape and creation functions (strided gather and
// store, concatenation, broadcast copies), take, the reduction engine on a whole array, numpy
// scalar operators and a mixed-dtype operation, each repeated so that the per-call cost dominates.
constexpr const char* kPad = R"PY(
import numpy as np
a = np.ones((1000, 1000))
for _ in range(20):
    b = np.pad(a, 2)
print(b.shape, b.sum())
)PY";

constexpr const char* kMeshgrid = R"PY(
import numpy as np
x = np.arange(1000.0)
for _ in range(20):
    g, h = np.meshgrid(x, x)
print(g.shape, g[3, 5], h[3, 5])
)PY";

constexpr const char* kEye = R"PY(
import numpy as np
for _ in range(20):
    e = np.eye(1000)
print(e.shape, e.sum())
)PY";

constexpr const char* kTril = R"PY(
import numpy as np
a = np.ones((1000, 1000))
for _ in range(20):
    t = np.tril(a)
print(t.sum())
)PY";

constexpr const char* kRollStack = R"PY(
import numpy as np
v = np.arange(1000000.0)
for _ in range(20):
    r = np.roll(v, 3)
    s = np.stack([v, v])
    l = np.linspace(0.0, 1.0, 1000000)
print(r[0], s.shape, l[1])
)PY";

constexpr const char* kTake = R"PY(
import numpy as np
v = np.arange(1000000.0)
idx = np.arange(0, 1000000, 3)
m = v.reshape(1000, 1000)
for _ in range(20):
    t = np.take(v, idx)
    c = m.T.copy()
print(t[5], c[1, 0])
)PY";

constexpr const char* kSum = R"PY(
import numpy as np
v = np.arange(1000000.0) * 0.1
w = np.arange(1000000, dtype=np.float32) * 0.5
m = v.reshape(1000, 1000)
for _ in range(100):
    s = np.sum(v) + v.sum() + float(np.sum(w)) + m.sum(axis=1)[7] + m.sum(axis=0)[7]
print(s)
)PY";

constexpr const char* kScalarOps = R"PY(
import numpy as np
f = np.float64(1.5)
i = np.int64(7)
for _ in range(20000):
    x = f / 2
    y = f * f + i
    z = i < 3
print(x, y, z)
)PY";

constexpr const char* kMixed = R"PY(
import numpy as np
i = np.arange(1000000, dtype=np.int32)
for _ in range(50):
    a = i * 2.0
    b = np.sqrt(i)
print(a[7], b[9])
)PY";

// Products of small matrices and vectors (a rotation, a 3 x 3 step, a 6 x 6 product, float32 and
// int64 ones, a stack of 3 x 3 by 3 x 1): their fixed cost per call.
constexpr const char* kSmallProducts = R"PY(
import numpy as np
t = 0.3
r2 = np.array([[np.cos(t), -np.sin(t)], [np.sin(t), np.cos(t)]]); p2 = np.array([1.0, 0.5])
a3 = np.sin(np.arange(9.0)).reshape(3, 3); v3 = np.arange(3.0)
a6 = np.sin(np.arange(36.0)).reshape(6, 6)
f3 = a3.astype(np.float32); g3 = v3.astype(np.float32)
i3 = np.arange(9).reshape(3, 3); j3 = np.arange(3)
s = np.sin(np.arange(900.0)).reshape(100, 3, 3); c = np.cos(np.arange(300.0)).reshape(100, 3, 1)
for _ in range(5000):
    p2 = r2 @ p2
    x = a3 @ v3
    y = np.dot(a3, v3)
    z = a3 @ a3
    w = v3 @ v3
    u = a6 @ a6
    q = f3 @ g3
    k = i3 @ j3
for _ in range(500):
    b = s @ c
print(p2, x, y, z[1], w, u[2, 3], q, k, b[7, 2])
)PY";

// np.array of Python lists: 10^5 floats, and a 1000 x 100 nested list of floats; the list is
// built once, so the conversion dominates.
constexpr const char* kFromFloatList = R"PY(
import numpy as np
l = [float(i) for i in range(100000)]
for _ in range(20):
    a = np.array(l)
print(a.dtype, a[-1])
)PY";

constexpr const char* kFromNestedList = R"PY(
import numpy as np
m = [[float(i * 100 + j) for j in range(100)] for i in range(1000)]
for _ in range(20):
    a = np.array(m)
print(a.shape, a[999, 99])
)PY";

void BM_NumpyArraysBuild(benchmark::State& state) { tw::bench::run_numpy_program(state, kImportNumpy, kBuild); }
BENCHMARK(BM_NumpyArraysBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyArrayFromFloatList(benchmark::State& state) {
    tw::bench::run_numpy_program(state, kImportNumpy, kFromFloatList);
}
BENCHMARK(BM_NumpyArrayFromFloatList)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyArrayFromNestedList(benchmark::State& state) {
    tw::bench::run_numpy_program(state, kImportNumpy, kFromNestedList);
}
BENCHMARK(BM_NumpyArrayFromNestedList)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyArraysIndex(benchmark::State& state) { tw::bench::run_numpy_program(state, kImportNumpy, kIndex); }
BENCHMARK(BM_NumpyArraysIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyArraysPrint(benchmark::State& state) { tw::bench::run_numpy_program(state, kImportNumpy, kPrint); }
BENCHMARK(BM_NumpyArraysPrint)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyArraysStats(benchmark::State& state) { tw::bench::run_numpy_program(state, kImportNumpy, kStats); }
BENCHMARK(BM_NumpyArraysStats)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyMethodsSmall(benchmark::State& state) { tw::bench::run_numpy_program(state, kImportNumpy, kSmallMethods); }
BENCHMARK(BM_NumpyMethodsSmall)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpySmallAttributes(benchmark::State& state) {
    tw::bench::run_numpy_program(state, kImportNumpy, kSmallAttributes);
}
BENCHMARK(BM_NumpySmallAttributes)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyPad(benchmark::State& state) { tw::bench::run_numpy_program(state, kImportNumpy, kPad); }
BENCHMARK(BM_NumpyPad)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyMeshgrid(benchmark::State& state) { tw::bench::run_numpy_program(state, kImportNumpy, kMeshgrid); }
BENCHMARK(BM_NumpyMeshgrid)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyEye(benchmark::State& state) { tw::bench::run_numpy_program(state, kImportNumpy, kEye); }
BENCHMARK(BM_NumpyEye)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyTril(benchmark::State& state) { tw::bench::run_numpy_program(state, kImportNumpy, kTril); }
BENCHMARK(BM_NumpyTril)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyRollStackLinspace(benchmark::State& state) {
    tw::bench::run_numpy_program(state, kImportNumpy, kRollStack);
}
BENCHMARK(BM_NumpyRollStackLinspace)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyTakeTransposeCopy(benchmark::State& state) { tw::bench::run_numpy_program(state, kImportNumpy, kTake); }
BENCHMARK(BM_NumpyTakeTransposeCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpySumWhole(benchmark::State& state) { tw::bench::run_numpy_program(state, kImportNumpy, kSum); }
BENCHMARK(BM_NumpySumWhole)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyScalarOps(benchmark::State& state) { tw::bench::run_numpy_program(state, kImportNumpy, kScalarOps); }
BENCHMARK(BM_NumpyScalarOps)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpyMixedDtype(benchmark::State& state) { tw::bench::run_numpy_program(state, kImportNumpy, kMixed); }
BENCHMARK(BM_NumpyMixedDtype)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NumpySmallProducts(benchmark::State& state) { tw::bench::run_numpy_program(state, kImportNumpy, kSmallProducts); }
BENCHMARK(BM_NumpySmallProducts)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
