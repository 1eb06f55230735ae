// The samplers behind the distribution fills of `_numpy_random`: standard normal (polar
// method), standard exponential, standard gamma (the k < 1 rejection and Marsaglia-Tsang),
// chi-square, F, Student's t, binomial (inversion and BTPE) and Poisson (multiplication and
// PTRS). The order of draws and of floating-point operations is fixed, since it decides the
// stream. Every loop pass goes through the LoopMeter; when the meter refuses, the sampler
// returns at once with a value that the caller discards.
//
// Parameters that the Python layer refuses still give an answer and always end: a NaN shape or
// degree of freedom gives NaN without a draw, and a NaN binomial p or Poisson lam gives 0.
#pragma once

#include <cstdint>

#include "numpy/random_pcg64.h"

namespace tw::numpy {

double sample_exponential(PcgState& g);
double sample_normal(PcgState& g, LoopMeter& m);
double sample_standard_gamma(PcgState& g, double k, LoopMeter& m);
double sample_chisquare(PcgState& g, double df, LoopMeter& m);
double sample_f(PcgState& g, double dfnum, double dfden, LoopMeter& m);
double sample_t(PcgState& g, double df, LoopMeter& m);
std::int64_t sample_binomial(PcgState& g, std::int64_t n, double p, LoopMeter& m);
std::int64_t sample_poisson(PcgState& g, double lam, LoopMeter& m);

// The pieces reached by tests.
std::int64_t binomial_inversion(PcgState& g, std::int64_t n, double p, LoopMeter& m);
double binomial_btpe(PcgState& g, std::int64_t n, double r, LoopMeter& m);
double log_factorial(std::int64_t kk);
// NaN gives 0; saturating at the int64 range; truncation toward zero otherwise.
std::int64_t double_to_i64_saturating(double y);

}  // namespace tw::numpy
