// The special functions behind `_scipy_special`: the per-element kernels of the nineteen
// `scipy.special` ufuncs (gamma family and incomplete gamma in special_gamma.cpp; error,
// normal, incomplete beta and Hurwitz zeta in special_error.cpp), the iteration budget that
// every series, continued fraction and search obeys, the per-element evaluation that retries
// with a doubled limit, and the ufunc loop and native module that publish them.
//
// Kernels never fail: out-of-domain arguments give NaN or the stated infinities. Every loop
// pass takes one `special_iteration_step`; when it fails the loop stops at once and its partial
// value is discarded by the evaluator, which charges the passes and evaluates the element again
// with twice the limit. A loop whose value turns NaN stops too, so no kernel spins on NaN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "numpy/kernels.h"
#include "python/objects/descriptors.h"
#include "python/vm/call.h"

namespace tw::numpy {

inline constexpr std::size_t kSpecialCount = 19;
inline constexpr std::size_t kSpecialFirstUfunc = 73;  // the row of `erf` in the ufunc table

// ---- the iteration budget (one per thread, owned by the evaluator) ----

struct SpecialBudget {
    std::uint64_t count = 0;
    std::uint64_t limit = 64;
    bool exhausted = false;
};
inline thread_local SpecialBudget special_budget_state;
inline SpecialBudget& special_budget() { return special_budget_state; }

inline bool special_iteration_step() {
    SpecialBudget& b = special_budget();
    if (b.count < b.limit) {
        ++b.count;
        return true;
    }
    b.exhausted = true;
    return false;
}

// ---- kernels ----

// Regularized lower and upper incomplete gamma functions.
struct GammaPQ {
    double p;
    double q;
};

double lanczos_lgamma(double x);
double special_gammaln(double x);
double special_loggamma(double x);
double special_gamma(double x);
double special_psi(double x);
double special_lbeta(double a, double b);
GammaPQ incomplete_gamma_pq(double a, double x);
double special_gammainc(double a, double x);
double special_gammaincc(double a, double x);
double incomplete_gamma_inverse(double a, double p, double q);
double special_gammaincinv(double a, double y);
double special_gammainccinv(double a, double y);

double special_erf(double x);
double special_erfc(double x);
double special_erfinv(double y);
double special_erfcinv(double y);
double special_ndtr(double x);
double special_log_ndtr(double x);
double special_ndtri(double p);
double incomplete_beta(double a, double b, double x);
double special_betainc(double a, double b, double x);
double special_betaincc(double a, double b, double x);
double special_betaincinv(double a, double b, double y);
double special_zeta(double s, double q);

// The function of `index` (the order of the ufunc table's scipy.special rows) on its arguments;
// fewer arguments than the function takes is a broken invariant.
double scipy_special_dispatch(std::size_t index, std::span<const double> args);

// One element evaluated to completion: the budget set to 64, doubled on every exhaustion until
// the kernels finish. `charge(units)` is called after every attempt with max(count, 1); when it
// returns false the evaluation stops and `ok` is false.
struct SpecialValue {
    double value = 0;
    bool ok = true;
};
template <class Charge>
SpecialValue special_evaluate(std::size_t index, std::span<const double> args, Charge&& charge) {
    SpecialBudget& b = special_budget();
    std::uint64_t limit = 64;
    for (;;) {
        b.count = 0;
        b.limit = limit;
        b.exhausted = false;
        const double v = scipy_special_dispatch(index, args);
        const std::uint64_t used = b.count > 0 ? b.count : 1;
        const bool exhausted = b.exhausted;
        if (!charge(used)) return {0.0, false};
        if (!exhausted) return {v, true};
        limit = limit > UINT64_MAX / 2 ? UINT64_MAX : limit * 2;
    }
}

// The ufunc loop of the scipy.special rows: every element's operands (float32 or float64 as the
// loop dtype says) widened to float64, evaluated, charged and stored in the loop dtype.
py::PyStatus scipy_special_loop(py::NativeRuntime& rt, std::uint8_t index, DTypeCode loop,
                                std::span<const LoopOperand> operands, std::span<const std::uint64_t> shape,
                                unsigned char* out, std::uint64_t out_bytes);

// The loop dtype of a scipy.special ufunc for the operands' common dtype and a requested dtype,
// or its refusal (complex, str and object inputs; a requested dtype other than float32/float64).
py::PyResult<DType> scipy_special_loop_dtype(std::string_view name, DType common, const DType* requested);

const py::NativeModule& scipy_special_module();

}  // namespace tw::numpy
