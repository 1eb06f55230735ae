// The linear-algebra kernels on dense random matrices: solve of 256 × 256 (LU with partial
// pivoting and one right-hand side), inv of 256 × 256, eigh of a symmetric 256 × 256 (cyclic
// Jacobi with vectors) and svd of 128 × 128 (one-sided Jacobi with u and vt). Then the same
// operations end to end, as Python programs inside the machine (numpy.linalg's solve with its
// refinement, the complex paths, scipy.linalg.solve_banded, a CubicSpline and a cubic interp1d
// built on it, a three-parameter curve_fit of 50 noisy points, and float64 matmul and dot of
// 256 × 256 and 512 × 512, one operand transposed): the
// machine's side is the CPU time of a `python3 -c` action repeating the call less that of the same
// action without it. The counter "ratio" is the CPU time per call divided by numpy's or scipy's on
// the host for the same operation on a random matrix of the same size (from the test-only
// environment of scripts/install-deps, or TW_NUMPY_PYTHON, run with one BLAS thread as the machine
// has one; below 1: faster; 0 when there is no host numpy).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "harness/action.h"
#include "host_cpu.h"
#include "host_numpy.h"
#include "kernel/machine.h"
#include "numpy/linalg_dense.h"
#include "numpy/linalg_eigen.h"

namespace tw::numpy {
namespace {

using bench::process_cpu_seconds;

// Seconds per call on the host, with a generator `rng` made for the setup.
double host_seconds_with_rng(const char* setup, const char* expr, int number) {
    return bench::host_numpy_timeit(std::string("rng = np.random.default_rng(1)\n") + setup, expr, number, 3);
}

DenseMatrix random_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed) {
    DenseMatrix m = DenseMatrix::zeros(rows, cols);
    std::uint64_t x = seed;
    for (double& v : m.data) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        v = double(x >> 11) / double(1ULL << 53) * 2.0 - 1.0;
    }
    return m;
}

const WorkCharge kFree = [](std::uint64_t) -> PyStatus { return {}; };

template <class Fn>
void measure(benchmark::State& state, double host, Fn fn) {
    const double start = process_cpu_seconds();
    for (auto _ : state) fn();
    const double seconds = process_cpu_seconds() - start;
    state.counters["ratio"] = host > 0 ? seconds / double(state.iterations()) / host : 0;
}

void BM_LinalgSolve256(benchmark::State& state) {
    static const DenseMatrix a = random_matrix(256, 256, 1), b = random_matrix(256, 1, 2);
    static const double host = host_seconds_with_rng("a = rng.standard_normal((256, 256)); b = rng.standard_normal(256)",
                                            "np.linalg.solve(a, b)", 20);
    measure(state, host, [&] {
        const LuFactors f = lu_decompose(a);
        DenseMatrix x = lu_solve(f, b);
        benchmark::DoNotOptimize(x.data.data());
    });
}

void BM_LinalgInv256(benchmark::State& state) {
    static const DenseMatrix a = random_matrix(256, 256, 5);
    static const double host =
        host_seconds_with_rng("a = rng.standard_normal((256, 256))", "np.linalg.inv(a)", 20);
    measure(state, host, [&] {
        const LuFactors f = lu_decompose(a);
        DenseMatrix x = lu_solve(f, DenseMatrix::identity(256));
        benchmark::DoNotOptimize(x.data.data());
    });
}

// The widest path the host has, then the portable and the AVX2 kernels by name (the same bits).
void eigh256_on(benchmark::State& state, EigenPath path) {
    if (!eigen_path_available(path)) {
        state.SkipWithError("this host lacks the instruction set");
        return;
    }
    static const DenseMatrix a = [] {
        DenseMatrix m = random_matrix(256, 256, 3);
        DenseMatrix s = DenseMatrix::zeros(256, 256);
        for (std::size_t i = 0; i < 256; ++i)
            for (std::size_t j = 0; j < 256; ++j) s.set(i, j, m.get(i, j) + m.get(j, i));
        return s;
    }();
    static const double host =
        host_seconds_with_rng("m = rng.standard_normal((256, 256)); a = m + m.T", "np.linalg.eigh(a)", 3);
    measure(state, host, [&] {
        auto r = jacobi_eigen_symmetric(a, true, kFree, path);
        benchmark::DoNotOptimize(r);
    });
}

void BM_LinalgEigh256(benchmark::State& state) { eigh256_on(state, EigenPath::automatic); }
void BM_LinalgEigh256Portable(benchmark::State& state) { eigh256_on(state, EigenPath::portable); }
void BM_LinalgEigh256Avx2(benchmark::State& state) { eigh256_on(state, EigenPath::avx2); }

// The widest path the host has, then the portable and the AVX2 sweeps by name (the same bits).
void svd128_on(benchmark::State& state, SvdPath path) {
    if (!svd_path_available(path)) {
        state.SkipWithError("this host lacks the instruction set");
        return;
    }
    static const DenseMatrix a = random_matrix(128, 128, 4);
    static const double host = host_seconds_with_rng("a = rng.standard_normal((128, 128))", "np.linalg.svd(a)", 5);
    measure(state, host, [&] {
        auto r = jacobi_svd(a, true, true, kFree, path);
        benchmark::DoNotOptimize(r);
    });
}

void BM_LinalgSvd128(benchmark::State& state) { svd128_on(state, SvdPath::automatic); }
void BM_LinalgSvd128Portable(benchmark::State& state) { svd128_on(state, SvdPath::portable); }
void BM_LinalgSvd128Avx2(benchmark::State& state) { svd128_on(state, SvdPath::avx2); }

BENCHMARK(BM_LinalgSolve256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinalgInv256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinalgEigh256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinalgEigh256Portable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinalgEigh256Avx2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinalgSvd128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinalgSvd128Portable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinalgSvd128Avx2)->Unit(benchmark::kMillisecond);

// End to end: the same data on both sides (numpy's generator inside the machine and on the host).
constexpr const char* kProgramSetup =
    "import numpy as np\n"
    "import scipy.linalg as sl\n"
    "from scipy.interpolate import CubicSpline, interp1d\n"
    "from scipy.optimize import curve_fit\n"
    "rng = np.random.default_rng(1)\n"
    "a = rng.standard_normal((256, 256)); b = rng.standard_normal(256); s = a + a.T\n"
    "c = rng.standard_normal((128, 128))\n"
    "ac = rng.standard_normal((64, 64)) + 1j * rng.standard_normal((64, 64)); hc = ac + ac.conj().T\n"
    "bc = rng.standard_normal(64) + 0j\n"
    "x = np.linspace(0.0, 10.0, 5000); y = np.sin(x)\n"
    "ab = np.vstack([rng.standard_normal(5000), 4 + rng.standard_normal(5000), rng.standard_normal(5000)])\n"
    "bb = rng.standard_normal(5000)\n"
    "g = rng.standard_normal((512, 512)); h = rng.standard_normal((512, 512))\n"
    "xf = np.linspace(0.0, 4.0, 50); yf = 2.5 * np.exp(-1.3 * xf) + 0.5 + 0.01 * rng.standard_normal(50)\n"
    "model = lambda x, a, b, c: a * np.exp(-b * x) + c\n";

void run_program(benchmark::State& state, const char* expr, int repeats, int host_number) {
    // The host runs the same setup after its own numpy import.
    const std::string setup = std::string(kProgramSetup).substr(std::string_view(kProgramSetup).find("import scipy"));
    bench::run_action_per_call(state, kProgramSetup, expr, repeats, host_seconds_with_rng(setup.c_str(), expr, host_number));
}

void BM_LinalgProgramSolve256(benchmark::State& state) { run_program(state, "np.linalg.solve(a, b)", 40, 50); }
void BM_LinalgProgramInv256(benchmark::State& state) { run_program(state, "np.linalg.inv(a)", 20, 20); }
void BM_LinalgProgramEigh256(benchmark::State& state) { run_program(state, "np.linalg.eigh(s)", 3, 5); }
void BM_LinalgProgramSvd128(benchmark::State& state) { run_program(state, "np.linalg.svd(c)", 10, 10); }
void BM_LinalgProgramComplexSolve64(benchmark::State& state) { run_program(state, "np.linalg.solve(ac, bc)", 100, 200); }
void BM_LinalgProgramComplexEigh64(benchmark::State& state) { run_program(state, "np.linalg.eigh(hc)", 10, 20); }
void BM_LinalgProgramComplexSvd64(benchmark::State& state) { run_program(state, "np.linalg.svd(ac)", 5, 20); }
void BM_LinalgProgramSolveBanded5000(benchmark::State& state) {
    run_program(state, "sl.solve_banded((1, 1), ab, bb)", 3, 200);
}
void BM_LinalgProgramCubicSpline5000(benchmark::State& state) { run_program(state, "CubicSpline(x, y)", 3, 100); }
void BM_LinalgProgramInterp1dCubic5000(benchmark::State& state) {
    run_program(state, "interp1d(x, y, kind='cubic')", 3, 100);
}
void BM_LinalgProgramCurveFit50(benchmark::State& state) { run_program(state, "curve_fit(model, xf, yf)", 10, 200); }
void BM_LinalgProgramMatmul256(benchmark::State& state) { run_program(state, "a @ s", 20, 50); }
void BM_LinalgProgramMatmul512(benchmark::State& state) { run_program(state, "g @ h", 5, 20); }
void BM_LinalgProgramDot512T(benchmark::State& state) { run_program(state, "np.dot(g.T, h)", 5, 20); }

BENCHMARK(BM_LinalgProgramSolve256)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LinalgProgramInv256)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LinalgProgramEigh256)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LinalgProgramSvd128)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LinalgProgramComplexSolve64)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LinalgProgramComplexEigh64)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LinalgProgramComplexSvd64)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LinalgProgramSolveBanded5000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LinalgProgramCubicSpline5000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LinalgProgramInterp1dCubic5000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LinalgProgramCurveFit50)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LinalgProgramMatmul256)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LinalgProgramMatmul512)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LinalgProgramDot512T)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace tw::numpy
