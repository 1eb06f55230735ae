/*
 * Turns uniform doubles from one PCG64 state into continuous and integer-valued draws, by
 * inversion or by rejection. The samplers build on one another: normal and exponential draws feed
 * the gamma sampler, whose results feed chi-square, F and Student's t. For the integer-valued
 * distributions, a size test picks a sequential method for small means and a rejection method for
 * large ones. The samplers advance the PcgState in place, so swapping two nested calls changes
 * both results. Where another draw follows a nested one that can be refused, the meter is asked
 * first.
 */
#include "numpy/random_distributions.h"

#include <cmath>
#include <limits>

namespace tw::numpy {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline double u01(PcgState& g) { return pcg64_next_double(g); }

// The two parts of ln(kk!): the sum of the logs below 8 and the Stirling value of ln Γ(x) at
// the first x >= 8 (the log factorial is stirling - acc).
struct LogFactorialParts {
    double acc;
    double stirling;
};

// Shifts the argument up until the Stirling series is accurate and hands back the logs passed on
// the way. For kk = 3, x runs from 4 to 8, acc becomes ln(4*5*6*7) and stirling is about ln(7!),
// so the difference is ln(3!), about 1.79. From kk = 7 on, acc stays 0.
LogFactorialParts log_factorial_parts(std::int64_t kk) {
    double x = double(kk) + 1.0;
    double acc = 0.0;
    while (x < 8.0) {
        acc = acc + std::log(x);
        x = x + 1.0;
    }
    const double inv = 1.0 / x;
    const double inv2 = inv * inv;
    const double series =
        (((inv2 * (-0.0005952380952380953) + 0.0007936507936507937) * inv2 + (-0.002777777777777778)) * inv2 +
         0.08333333333333333) *
        inv;
    const double stirling = ((std::log(x) * (x - 0.5) - x) + 0.9189385332046727) + series;
    return {acc, stirling};
}

// The Stirling correction of BTPE's final acceptance bound.
inline double btpe_st(double t) { return (13860.0 - (462.0 - (132.0 - (99.0 - 140.0 / t) / t) / t) / t) / 166320.0; }

}  // namespace

std::int64_t double_to_i64_saturating(double y) {
    if (std::isnan(y)) return 0;
    // The bound is 2^63 because the largest int64, 2^63 - 1, has no exact double. The test below
    // is strict, since -2^63 converts exactly. Casting a value outside these bounds would be
    // undefined behaviour.
    if (y >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (y < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return std::int64_t(y);
}

double log_factorial(std::int64_t kk) {
    const LogFactorialParts p = log_factorial_parts(kk);
    return p.stirling - p.acc;
}

double sample_exponential(PcgState& g) { return -std::log(1.0 - u01(g)); }

double sample_normal(PcgState& g, LoopMeter& m) {
    for (;;) {
        const double a = u01(g);
        const double x1 = (a + a) - 1.0;
        const double b = u01(g);
        const double x2 = (b + b) - 1.0;
        const double r2 = x1 * x1 + x2 * x2;
        // Points on or outside the unit circle are rejected, and so is the centre, where log(r2) /
        // r2 has no finite value. Only a rejected pair uses up a pass.
        if (r2 >= 1.0 || r2 == 0.0) {
            if (!m.pass()) return kNaN;
            continue;
        }
        return x1 * std::sqrt(std::log(r2) * (-2.0) / r2);
    }
}

double sample_standard_gamma(PcgState& g, double k, LoopMeter& m) {
    // A NaN or negative shape would never pass the acceptance tests: NaN, without a draw.
    if (std::isnan(k) || k < 0.0) return kNaN;
    if (k < 1.0) {
        for (;;) {
            const double U = u01(g);
            double X, T;
            if (U <= 1.0 - k) {
                X = std::pow(U, 1.0 / k);
                T = X;
            } else {
                const double L = std::log((1.0 - U) / k);
                X = std::pow((1.0 - k) - k * L, 1.0 / k);
                T = L + X;
            }
            const double V = sample_exponential(g);
            if (V >= T) return X;
            if (!m.pass()) return kNaN;
        }
    }
    const double d = k + (-0.3333333333333333);
    const double c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
        double x, v;
        for (;;) {
            x = sample_normal(g, m);
            if (m.failed()) return kNaN;
            v = c * x + 1.0;
            // The log(v) in the second acceptance test needs a positive v. A try that fails here
            // redraws the normal alone, before a uniform is spent on it.
            if (v > 0.0) break;
            if (!m.pass()) return kNaN;
        }
        v = (v * v) * v;
        const double U = u01(g);
        const double x2 = x * x;
        if ((x2 * (-0.0331)) * x2 + 1.0 > U) return d * v;
        if ((std::log(v) + (1.0 - v)) * d + x2 * 0.5 > std::log(U)) return d * v;
        if (!m.pass()) return kNaN;
    }
}

double sample_chisquare(PcgState& g, double df, LoopMeter& m) {
    const double x = sample_standard_gamma(g, df * 0.5, m);
    return x + x;
}

double sample_f(PcgState& g, double dfnum, double dfden, LoopMeter& m) {
    const double x1 = sample_chisquare(g, dfnum, m);
    if (m.failed()) return kNaN;
    const double x2 = sample_chisquare(g, dfden, m);
    return (x1 * dfden) / (x2 * dfnum);
}

double sample_t(PcgState& g, double df, LoopMeter& m) {
    const double n = sample_normal(g, m);
    if (m.failed()) return kNaN;
    const double gm = sample_standard_gamma(g, df * 0.5, m);
    return (std::sqrt(df * 0.5) * n) / std::sqrt(gm);
}

std::int64_t binomial_inversion(PcgState& g, std::int64_t n, double p, LoopMeter& m) {
    const double q = 1.0 - p;
    const double s = p / q;
    const double a = (double(n) + 1.0) * s;
    // Computes q^n by repeated squaring, with the lowest bit of n taken first. For n = 5, px
    // starts as q; the loop makes base q^2 (bit clear), then q^4 (bit set), and px ends as q^5,
    // the probability of no success.
    double px = (n & 1) ? q : 1.0;
    double base = q;
    for (std::int64_t k = n >> 1; k != 0; k >>= 1) {
        base = base * base;
        if (k & 1) px = px * base;
    }
    double U = u01(g);
    std::int64_t X = 0;
    for (;;) {
        if (px > U) return X;
        U = U - px;
        X = X + 1;
        // Steps from the probability of X - 1 successes to that of X. With n = 2 and p = 0.5, s is
        // 1 and a is 3, so px runs 0.25, 0.5, 0.25.
        px = px * (a / double(X) - s);
        if (X > n) return n;
        if (!m.pass()) return 0;
    }
}

double binomial_btpe(PcgState& g, std::int64_t n, double r, LoopMeter& meter) {
    const double q = 1.0 - r;
    const double N = double(n);
    const double nr = r * N;
    const double fm = r + nr;
    const double m = std::floor(fm);
    const double nrq = nr * q;
    // p1 to p4 are running areas under BTPE's envelope: a central triangle, the parallelograms
    // around it, then the left and right exponential tails. For n = 100 and r = 0.5, m is 50 and
    // p1 is 8.5, so the triangle spans xl = 42 to xr = 59. Below, uu is scaled by p4 and picks the
    // region.
    const double p1 = std::floor(2.195 * std::sqrt(nrq) + (-4.6 * q)) + 0.5;
    const double xm = m + 0.5;
    const double xl = xm - p1;
    const double xr = xm + p1;
    const double c = 20.5 / (m + 15.3) + 0.134;
    const double al = (fm - xl) / (fm - r * xl);
    const double laml = (al * 0.5 + 1.0) * al;
    const double ar = (xr - fm) / (q * xr);
    const double lamr = (ar * 0.5 + 1.0) * ar;
    const double p2 = ((c + 1.0) + c) * p1;
    const double p3 = c / laml + p2;
    const double p4 = c / lamr + p3;
    const double half = nrq * 0.5 - 1.0;
    const double s = r / q;
    const double a = (N + 1.0) * s;
    const double f1 = m + 1.0;
    const double z = (N + 1.0) - m;
    const double f2 = f1 * f1;
    const double z2 = z * z;
    const double nm = (N - m) + 0.5;
    for (;;) {
        // The rejections below ignore what pass() returns, so a refusal there ends the loop here.
        if (meter.failed()) return 0.0;
        const double uu = u01(g) * p4;
        double v = u01(g);
        double y;
        if (uu <= p1) {
            return std::floor((xm - p1 * v) + uu);
        } else if (uu <= p2) {
            const double x = (uu - p1) / c + xl;
            v = (v * c + 1.0) - std::fabs(xm - x) / p1;
            if (!(v >= 0.0 && v <= 1.0)) {
                meter.pass();
                continue;
            }
            y = std::floor(x);
        } else if (uu <= p3) {
            y = std::floor(std::log(v) / laml + xl);
            // A v of 0 makes y minus infinity, which this test rejects. In the right tail the same
            // v gives plus infinity, and y > N rejects it.
            if (y < 0.0) {
                meter.pass();
                continue;
            }
            v = v * ((uu - p2) * laml);
        } else {
            y = std::floor(xr - std::log(v) / lamr);
            if (y > N) {
                meter.pass();
                continue;
            }
            v = v * ((uu - p3) * lamr);
        }
        const double k = std::fabs(y - m);
        // Near the centre or far from it, the ratio of the probabilities of y and m is multiplied
        // out. With n = 100, r = 0.5 and y = 52 the factors are 0.980 and 0.942, so F is about
        // 0.924. Each factor costs a pass, as k >= half allows long products.
        if (k <= 20.0 || k >= half) {
            double F = 1.0;
            if (y > m) {
                for (double i = m + 1.0; i <= y; i = i + 1.0) {
                    F = F * (a / i - s);
                    if (!meter.pass()) return 0.0;
                }
            } else if (y < m) {
                for (double i = y + 1.0; i <= m; i = i + 1.0) {
                    F = F / (a / i - s);
                    if (!meter.pass()) return 0.0;
                }
            }
            if (F >= v) return y;
            meter.pass();
            continue;
        }
        const double rho = (((k / 3.0 + 0.625) * k + 0.1666666666666) / nrq + 0.5) * (k / nrq);
        const double t = (-k * k) / (nrq + nrq);
        const double A = std::log(v);
        if (A < t - rho) return y;
        if (A > t + rho) {
            meter.pass();
            continue;
        }
        const double x1 = y + 1.0;
        const double w = (N - y) + 1.0;
        const double x2 = x1 * x1;
        const double w2 = w * w;
        double bound = std::log(f1 / x1) * xm;
        bound = bound + std::log(z / w) * nm;
        bound = bound + std::log((r * w) / (q * x1)) * (y - m);
        bound = bound + btpe_st(f2) / f1;
        bound = bound + btpe_st(z2) / z;
        bound = bound + btpe_st(x2) / x1;
        bound = bound + btpe_st(w2) / w;
        if (!(A > bound)) return y;
        meter.pass();
    }
}

std::int64_t sample_binomial(PcgState& g, std::int64_t n, double p, LoopMeter& m) {
    // A negative count or a NaN probability has no draw to make.
    if (n <= 0 || p == 0.0 || std::isnan(p)) return 0;
    if (p == 1.0) return n;
    // Both methods work with the smaller of p and 1 - p, and the result is mirrored for p above
    // 0.5. With n = 100 and p = 0.8, r is about 0.2 and r * n about 20, so inversion draws with
    // 0.2 and its result is subtracted from 100.
    double r = std::fmin(p, 1.0 - p);
    if (std::isnan(r)) r = p;
    if (r * double(n) <= 30.0) {
        if (p <= 0.5) return binomial_inversion(g, n, p, m);
        return n - binomial_inversion(g, n, 1.0 - p, m);
    }
    const std::int64_t y = double_to_i64_saturating(binomial_btpe(g, n, r, m));
    return p <= 0.5 ? y : n - y;
}

std::int64_t sample_poisson(PcgState& g, double lam, LoopMeter& m) {
    if (std::isnan(lam)) return 0;
    // Multiplies uniforms until the product is at most exp(-lam) and returns the number of factors
    // less one. For lam = 1 the limit is about 0.368; draws of 0.5 and 0.1 give products 0.5 and
    // 0.05, so the result is 1.
    if (lam < 10.0) {
        const double e = std::exp(-lam);
        std::int64_t X = -1;
        double prod = 1.0;
        for (;;) {
            prod = prod * u01(g);
            X = X + 1;
            if (prod <= e) return X;
            if (!m.pass()) return 0;
        }
    }
    const double slam = std::sqrt(lam);
    const double loglam = std::log(lam);
    const double b = slam * 2.53 + 0.931;
    const double a = b * 0.02483 + (-0.059);
    const double invalpha = 1.1328 / (b - 3.4) + 1.1239;
    const double vr = -3.6224 / (b - 2.0) + 0.9277;
    const double twoa = a + a;
    const double li = std::log(invalpha);
    for (;;) {
        const double U = u01(g) + (-0.5);
        const double V = u01(g);
        const double us = 0.5 - std::fabs(U);
        const double k = std::floor((twoa / us + b) * U + lam + 0.43);
        if (V <= vr && us >= 0.07) return double_to_i64_saturating(k);
        // A U of exactly -0.5 makes us 0 and k minus infinity; the k < 0 test drops it before a
        // log factorial is computed.
        if (!(k < 0.0) && !(us < 0.013 && V > us)) {
            const std::int64_t kk = double_to_i64_saturating(k);
            const LogFactorialParts lf = log_factorial_parts(kk);
            const double lhs = (std::log(V) + li) - std::log(a / (us * us) + b);
            const double rhs = (lf.acc - lf.stirling) + (k * loglam - lam);
            if (lhs <= rhs) return kk;
        }
        if (!m.pass()) return 0;
    }
}

}  // namespace tw::numpy
