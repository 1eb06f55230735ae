// Operations on single values and small arrays, where the cost of a call lies in its handling
// rather than its elements: a float64 scalar fed back through * and + (with Python floats and
// with float64 scalars), a step of small-array work, an element of a small array incremented in
// place, a ufunc on a scalar, a comparison and a negation of a scalar, arithmetic on a 0-d and on
// a four-element array, and the small calls listed at their cases (a norm, a random draw, stack,
// dot, ufuncs on a Python float, construction, an element made a Python number, a mask
// selection); and Python loops over a float64 array: a for loop adding its elements to a float,
// sum() of it, max() of it and sorted() of it; sum() of an int64 array and its elements doubled
// and incremented in a list comprehension. Each statement runs in
// a loop of one `python3 -c` action; the counter "per_call_ms" is the machine's CPU time per
// statement and "ratio" its ratio to numpy's on the host (timeit; below 1: faster; 0 without a
// host numpy).
#include "host_numpy.h"

namespace {

struct Case {
    const char* setup;
    const char* stmt;
    int repeats = 200000;
};

constexpr Case kMulAdd{"import numpy as np\nx = np.float64(1.5)\n", "x = x * 1.0001 + 0.5"};
constexpr Case kScalarMulAdd{"import numpy as np\nx = np.float64(1.5)\na = np.float64(1.0001)\nb = np.float64(0.5)\n",
                             "x = x * a + b"};
// A step of a small simulation: a 3-vector moved in place, a dot product, an element and a
// square root of a scalar.
constexpr Case kSmallArrayStep{"import numpy as np\nx = np.zeros(3)\nv = np.array([1.0, 2.0, 3.0])\ndt = 0.01\n",
                               "x += v * dt; s = np.dot(x, v); y = x[0]; r = np.sqrt(s)"};
constexpr Case kItemIncrement{"import numpy as np\na = np.zeros(4)\n", "a[1] += 1"};
// An element of a small 2-D array, named by a tuple of ints, incremented in place.
constexpr Case kItemIncrement2D{"import numpy as np\na = np.zeros((3, 3))\n", "a[1, 2] += 1"};
// A comparison and a negation of a float64 scalar.
constexpr Case kScalarCompare{"import numpy as np\nx = np.float64(1.5)\n", "y = x < 2.0"};
constexpr Case kScalarNegate{"import numpy as np\nx = np.float64(1.5)\n", "y = -x"};
constexpr Case kScalarSqrt{"import numpy as np\nx = np.float64(1.5)\n", "np.sqrt(x)"};
// Small calls whose work lies in the stored Python layer or in one native's handling: the 2-norm
// of a 3-vector, a draw of one float, stacking two 3-vectors, a dot product two ways, a ufunc on
// a Python float, and a 3-vector made from a list and filled with zeros.
constexpr Case kNorm{"import numpy as np\nv = np.array([1.0, 2.0, 3.0])\n", "np.linalg.norm(v)", 20000};
constexpr Case kRandomDraw{"import numpy as np\nrng = np.random.default_rng(1)\n", "rng.random()", 50000};
constexpr Case kStack{"import numpy as np\na = np.array([1.0, 2.0, 3.0])\nb = np.array([4.0, 5.0, 6.0])\n",
                      "np.stack([a, b])", 50000};
constexpr Case kDot{"import numpy as np\nu = np.array([1.0, 2.0, 3.0])\nv = np.array([4.0, 5.0, 6.0])\n", "np.dot(u, v)"};
constexpr Case kMatmul{"import numpy as np\nu = np.array([1.0, 2.0, 3.0])\nv = np.array([4.0, 5.0, 6.0])\n", "u @ v"};
constexpr Case kFloatSqrt{"import numpy as np\nx = 2.0\n", "np.sqrt(x)"};
constexpr Case kFloatExp{"import numpy as np\nx = 0.5\n", "np.exp(x)"};
constexpr Case kArrayFromList{"import numpy as np\n", "np.array([1.0, 2.0, 3.0])"};
constexpr Case kZeros{"import numpy as np\n", "np.zeros(3)"};
constexpr Case kZeroDimAdd{"import numpy as np\nz = np.array(1.5)\n", "z + 1.0"};
constexpr Case kSmallArrayAdd{"import numpy as np\na = np.zeros(4)\n", "a + 1.0"};
// An element of an int64 and of a float64 array made a Python int and float, and the positive
// elements of a small array selected by a mask.
constexpr Case kElementToInt{"import numpy as np\na = np.array([3, -1, 4, -1])\n", "x = int(a[2])"};
constexpr Case kElementToFloat{"import numpy as np\na = np.array([3.5, -1.0, 4.0, -1.5])\n", "x = float(a[2])"};
constexpr Case kMaskSelect{"import numpy as np\na = np.array([3, -1, 4, -1, 5, -9, 2, 6])\n", "x = a[a > 0]", 50000};

// Loops over an array's elements: each element's scalar made by the iteration, then a float
// and a float64 scalar added.
constexpr Case kArrayForLoop{"import numpy as np\nx = np.sin(np.arange(100000) * 0.37)\n"
                             "def f():\n    t = 0.0\n    for v in x:\n        t += v\n    return t\n",
                             "f()", 10};
constexpr Case kArraySum{"import numpy as np\nx = np.sin(np.arange(10000) * 0.37)\n", "sum(x)", 50};
// The same on integers: sum() of an int64 array (a Python int, then int64 scalars, added to each
// element) and each element times and plus a Python int.
constexpr Case kInt64ArraySum{"import numpy as np\nx = np.arange(10000, dtype=np.int64)\n", "sum(x)", 50};
constexpr Case kInt64ArrayMulAdd{"import numpy as np\nx = np.arange(10000, dtype=np.int64)\n", "[v * 2 + 1 for v in x]", 20};
// Builtins that compare the elements: one comparison an element, and a merge sort's n log n.
constexpr Case kArrayMax{"import numpy as np\nx = np.sin(np.arange(10000) * 0.37)\n", "max(x)", 50};
constexpr Case kArraySorted{"import numpy as np\nx = np.sin(np.arange(2000) * 0.37)\n", "sorted(x)", 10};

// Seconds per run of the statement `stmt` on the host after `setup`: the best of five timeit
// rounds (timeit's own statement form, so that assignments are timed as written); 0 without a
// host numpy.
double host_statement_seconds(const Case& c, int number) {
    const std::string python = tw::bench::host_numpy_python();
    if (python.empty()) return 0;
    const std::string script = fmt::format("import timeit\nprint(min(timeit.repeat({:?}, setup={:?}, number={}, repeat=5)) / {})\n",
                                           std::string(c.stmt), std::string(c.setup), number, number);
    const std::string command =
        fmt::format("{}{} -c {} 2>/dev/null", tw::bench::kOneBlasThread, python, tw::bench::shell_quoted(script));
    FILE* p = popen(command.c_str(), "r");
    if (!p) return 0;
    char buffer[64] = {};
    const bool ok = std::fgets(buffer, sizeof buffer, p) != nullptr;
    pclose(p);
    return ok ? std::atof(buffer) : 0;
}

void run(benchmark::State& state, const Case& c) {
    const double host = host_statement_seconds(c, c.repeats);
    tw::bench::run_action_per_call(state, c.setup, c.stmt, c.repeats, host);
}

void BM_NumpyScalarMulAdd(benchmark::State& state) { run(state, kMulAdd); }
void BM_NumpyScalarMulAddScalars(benchmark::State& state) { run(state, kScalarMulAdd); }
void BM_NumpySmallArrayStep(benchmark::State& state) { run(state, kSmallArrayStep); }
void BM_NumpyArrayItemIncrement(benchmark::State& state) { run(state, kItemIncrement); }
void BM_NumpyArrayItemIncrement2D(benchmark::State& state) { run(state, kItemIncrement2D); }
void BM_NumpyScalarSqrt(benchmark::State& state) { run(state, kScalarSqrt); }
void BM_NumpyScalarCompare(benchmark::State& state) { run(state, kScalarCompare); }
void BM_NumpyScalarNegate(benchmark::State& state) { run(state, kScalarNegate); }
void BM_NumpyZeroDimAdd(benchmark::State& state) { run(state, kZeroDimAdd); }
void BM_NumpySmallArrayAdd(benchmark::State& state) { run(state, kSmallArrayAdd); }
void BM_NumpyNorm3(benchmark::State& state) { run(state, kNorm); }
void BM_NumpyRandomDraw(benchmark::State& state) { run(state, kRandomDraw); }
void BM_NumpyStack3(benchmark::State& state) { run(state, kStack); }
void BM_NumpyDot3(benchmark::State& state) { run(state, kDot); }
void BM_NumpyMatmul3(benchmark::State& state) { run(state, kMatmul); }
void BM_NumpyFloatSqrt(benchmark::State& state) { run(state, kFloatSqrt); }
void BM_NumpyFloatExp(benchmark::State& state) { run(state, kFloatExp); }
void BM_NumpyArrayFromList(benchmark::State& state) { run(state, kArrayFromList); }
void BM_NumpyZeros3(benchmark::State& state) { run(state, kZeros); }
void BM_NumpyElementToInt(benchmark::State& state) { run(state, kElementToInt); }
void BM_NumpyElementToFloat(benchmark::State& state) { run(state, kElementToFloat); }
void BM_NumpyMaskSelect(benchmark::State& state) { run(state, kMaskSelect); }
void BM_NumpyScalarArrayForLoop(benchmark::State& state) { run(state, kArrayForLoop); }
void BM_NumpyScalarArraySum(benchmark::State& state) { run(state, kArraySum); }
void BM_NumpyInt64ArraySum(benchmark::State& state) { run(state, kInt64ArraySum); }
void BM_NumpyInt64ArrayMulAdd(benchmark::State& state) { run(state, kInt64ArrayMulAdd); }
void BM_NumpyScalarArrayMax(benchmark::State& state) { run(state, kArrayMax); }
void BM_NumpyScalarArraySorted(benchmark::State& state) { run(state, kArraySorted); }

BENCHMARK(BM_NumpyScalarMulAdd)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyScalarMulAddScalars)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpySmallArrayStep)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyArrayItemIncrement)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyArrayItemIncrement2D)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyScalarSqrt)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyScalarCompare)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyScalarNegate)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyZeroDimAdd)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpySmallArrayAdd)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyNorm3)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyRandomDraw)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyStack3)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyDot3)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyMatmul3)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyElementToInt)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyElementToFloat)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyMaskSelect)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyFloatSqrt)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyFloatExp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyArrayFromList)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyZeros3)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyScalarArrayForLoop)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyScalarArraySum)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyInt64ArraySum)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyInt64ArrayMulAdd)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyScalarArrayMax)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NumpyScalarArraySorted)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
