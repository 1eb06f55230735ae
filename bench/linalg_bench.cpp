// The linear-algebra kernels on dense random matrices: solve of 256 × 256 (LU with partial
// pivoting and one right-hand side), eigh of a symmetric 256 × 256 (cyclic Jacobi with vectors)
// and svd of 128 × 128 (one-sided Jacobi with u and vt). The counter "ratio" is the CPU time per
// call divided by numpy's on the host for the same operation on a random matrix of the same size
// (numpy from the test-only environment of scripts/install-deps, or TW_NUMPY_PYTHON, run with
// one BLAS thread as the machine has one; below 1: faster; 0 when there is no host numpy).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "host_cpu.h"
#include "numpy/linalg_dense.h"
#include "numpy/linalg_eigen.h"

namespace tw::numpy {
namespace {

using bench::process_cpu_seconds;

double host_seconds(const char* setup, const char* expr, int number) {
    const char* python = std::getenv("TW_NUMPY_PYTHON");
    const std::string interpreter = python ? python : "build/numpy-venv/bin/python";
    const std::string script = fmt::format(
        "import numpy as np, timeit\nrng = np.random.default_rng(1)\n{}\n"
        "print(min(timeit.repeat(lambda: {}, number={}, repeat=3)) / {})\n",
        setup, expr, number, number);
    const std::string command = "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1 " + interpreter +
                                " -c '" + script + "' 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return 0;
    char buffer[64] = {};
    const bool ok = std::fgets(buffer, sizeof buffer, p) != nullptr;
    pclose(p);
    return ok ? std::atof(buffer) : 0;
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
    static const double host = host_seconds("a = rng.standard_normal((256, 256)); b = rng.standard_normal(256)",
                                            "np.linalg.solve(a, b)", 20);
    measure(state, host, [&] {
        const LuFactors f = lu_decompose(a);
        DenseMatrix x = lu_solve(f, b);
        benchmark::DoNotOptimize(x.data.data());
    });
}

void BM_LinalgEigh256(benchmark::State& state) {
    static const DenseMatrix a = [] {
        DenseMatrix m = random_matrix(256, 256, 3);
        DenseMatrix s = DenseMatrix::zeros(256, 256);
        for (std::size_t i = 0; i < 256; ++i)
            for (std::size_t j = 0; j < 256; ++j) s.set(i, j, m.get(i, j) + m.get(j, i));
        return s;
    }();
    static const double host =
        host_seconds("m = rng.standard_normal((256, 256)); a = m + m.T", "np.linalg.eigh(a)", 3);
    measure(state, host, [&] {
        auto r = jacobi_eigen_symmetric(a, true, kFree);
        benchmark::DoNotOptimize(r);
    });
}

void BM_LinalgSvd128(benchmark::State& state) {
    static const DenseMatrix a = random_matrix(128, 128, 4);
    static const double host = host_seconds("a = rng.standard_normal((128, 128))", "np.linalg.svd(a)", 5);
    measure(state, host, [&] {
        auto r = jacobi_svd(a, true, true, kFree);
        benchmark::DoNotOptimize(r);
    });
}

BENCHMARK(BM_LinalgSolve256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinalgEigh256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinalgSvd128)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw::numpy
