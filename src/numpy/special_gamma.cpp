// The gamma family of the special functions: the Lanczos log-gamma, gammaln, loggamma, gamma,
// psi, the log-beta function, the regularized incomplete gamma functions (series and modified
// Lentz continued fraction) and their inverses (a safeguarded Newton search), plus the per-thread
// iteration budget and the dispatcher of all nineteen functions.
#include <cmath>
#include <limits>

#include "numpy/special.h"

namespace tw::numpy {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;
constexpr double kLnSqrt2Pi = 0.9189385332046727;
// The continued fraction below lifts vanishing denominators to this value; its reciprocal, 1e300,
// is still finite.
constexpr double kFpMin = 1e-300;

// These coefficients belong with the 7.5 offset in lanczos_lgamma; changing either alone breaks
// the approximation.
constexpr double kLanczos[9] = {
    0.9999999999998099,   676.5203681218851,     -1259.1392167224028,    771.3234287776531,     -176.6150291621406,
    12.507343278686905,   -0.13857109526572012,  9.984369578019572e-06,  1.505632735149312e-07,
};

// True for infinities as well, so minus infinity takes the pole branches below; false for NaN.
bool is_integer(double x) { return std::floor(x) == x; }

}  // namespace

// Does no reflection itself: callers pass x >= 0.5, or 1 - x for a smaller x, which keeps every
// divisor z + i at 0.5 or more.
double lanczos_lgamma(double x) {
    const double z = x - 1.0;
    double s = kLanczos[0];
    for (int i = 1; i <= 8; ++i) s = s + kLanczos[i] / (z + double(i));
    const double t = z + 7.5;
    return (z + 0.5) * std::log(t) + kLnSqrt2Pi - t + std::log(s);
}

double special_gammaln(double x) {
    if (std::isnan(x)) return kNaN;
    if (x <= 0.0 && is_integer(x)) return kInf;
    if (x == 1.0 || x == 2.0) return 0.0;
    if (x >= 0.5) return lanczos_lgamma(x);
    // Reflection, gamma(x) * gamma(1 - x) = pi / sin(pi * x), with the sign dropped. For x = -0.5
    // it gives log(pi) - lgamma(1.5) = 1.1447 + 0.1208 = 1.2655.
    return std::log(kPi / std::fabs(std::sin(kPi * x))) - lanczos_lgamma(1.0 - x);
}

double special_loggamma(double x) {
    if (std::isnan(x)) return kNaN;
    if (x >= 0.5) return lanczos_lgamma(x);
    if (x <= 0.0 && is_integer(x)) return x == 0.0 ? kInf : kNaN;
    // Below 0.5 the sine has the sign of gamma, and only a positive gamma has a real logarithm:
    // -1.5 gets a value, -0.5 gets NaN.
    if (std::sin(kPi * x) > 0.0) return special_gammaln(x);
    return kNaN;
}

double special_gamma(double x) {
    // Dividing keeps the sign of the zero: 0.0 gives plus infinity, -0.0 minus infinity.
    if (x == 0.0) return 1.0 / x;
    // Integers multiply out (x - 1)!, so 5 gives 2 * 3 * 4 = 24; 170! is the largest factorial a
    // double can hold.
    if (x > 0.0 && x <= 171.0 && is_integer(x)) {
        double r = 1.0;
        for (double f = 2.0; f < x; f = f + 1.0) {
            if (!special_iteration_step()) break;
            r = r * f;
        }
        return r;
    }
    if (x >= 0.5) return std::exp(lanczos_lgamma(x));
    if (x <= 0.0 && is_integer(x)) return kNaN;
    const double s = std::sin(kPi * x);
    const double magnitude = kPi / (std::fabs(s) * std::exp(lanczos_lgamma(1.0 - x)));
    return s < 0.0 ? -magnitude : magnitude;
}

double special_psi(double x) {
    if (x == 0.0) return -kInf;
    if (x < 0.0 && is_integer(x)) return kNaN;
    // Reflection recurses once at most, since 1 - x is then above 0.5.
    if (x < 0.5) return special_psi(1.0 - x) - kPi / std::tan(kPi * x);
    double sum = 0.0;
    // psi(x) = psi(x + 1) - 1 / x moves x up to where the asymptotic series is accurate. From x =
    // 1 the sum reaches 2.82897 at x = 10, and 2.25175 - 2.82897 gives -0.57722.
    while (x < 10.0) {
        if (!special_iteration_step()) break;
        sum = sum + 1.0 / x;
        x = x + 1.0;
    }
    const double y = 1.0 / (x * x);
    const double poly =
        0.08333333333333333 +
        y * (-0.008333333333333333 + y * (0.003968253968253968 + y * (-0.004166666666666667 + y / 132.0)));
    return std::log(x) - 0.5 / x - y * poly - sum;
}

double special_lbeta(double a, double b) { return special_gammaln(a) + special_gammaln(b) - special_gammaln(a + b); }

// Returns the lower and upper functions P and Q, one computed and the other its complement. Needs
// a > 0 and a finite x >= 0, which the callers below ensure.
GammaPQ incomplete_gamma_pq(double a, double x) {
    if (x == 0.0) return {0.0, 1.0};
    const double lnpre = a * std::log(x) - x - special_gammaln(a);
    // Here x is below the first divisor a + 1, so each factor x / ap is under 1 and the series for
    // P shrinks from the start. For a = x = 1 the sum tends to 1.71828, and times exp(-1) that is
    // P = 0.63212.
    if (x < a + 1.0) {
        double ap = a;
        double term = 1.0 / a;
        double sum = term;
        for (;;) {
            ap = ap + 1.0;
            term = term * (x / ap);
            sum = sum + term;
            if (std::fabs(sum) * 1e-17 > std::fabs(term)) break;
            // A NaN fails the convergence test above and would otherwise loop until the budget ran
            // out.
            if (std::isnan(sum)) break;
            if (!special_iteration_step()) break;
        }
        const double p = std::exp(std::log(sum) + lnpre);
        return {p, 1.0 - p};
    }
    double b = x + 1.0 - a;
    // A huge first c makes an / c negligible in the first pass, so c becomes practically b.
    double c = 1.0 / kFpMin;
    double d = 1.0 / b;
    double h = d;
    for (double i = 1.0;; i = i + 1.0) {
        const double an = -i * (i - a);
        b = b + 2.0;
        d = an * d + b;
        if (std::fabs(d) < kFpMin) d = kFpMin;
        d = 1.0 / d;
        c = b + an / c;
        if (std::fabs(c) < kFpMin) c = kFpMin;
        const double del = d * c;
        h = h * del;
        // Doubles next to 1 differ from it by more than 1e-17, so this holds only when del is
        // exactly 1.
        if (std::fabs(del - 1.0) < 1e-17) break;
        if (std::isnan(del)) break;
        if (!special_iteration_step()) break;
    }
    const double q = std::exp(std::log(h) + lnpre);
    return {1.0 - q, q};
}

double special_gammainc(double a, double x) {
    if (std::isnan(a) || std::isnan(x) || a <= 0.0 || x < 0.0) return kNaN;
    if (x == kInf) return 1.0;
    return incomplete_gamma_pq(a, x).p;
}

double special_gammaincc(double a, double x) {
    if (std::isnan(a) || std::isnan(x) || a <= 0.0 || x < 0.0) return kNaN;
    if (x == kInf) return 0.0;
    return incomplete_gamma_pq(a, x).q;
}

// Expects p + q = 1, both passed so that the smaller keeps its digits.
double incomplete_gamma_inverse(double a, double p, double q) {
    if (p <= 0.0) return 0.0;
    if (q <= 0.0) return kInf;
    // Above the median the search works on the upper function Q and on q itself: p = 1 - q
    // rounds to 1 for a small q, which would lose the root (and make the guess infinite).
    const bool upper = p > 0.5;
    const double z = upper ? -special_ndtri(q) : special_ndtri(p);
    // Wilson-Hilferty guess from the normal quantile z. For a = 1, p = 0.5: z = 0, t = 0.8889 and
    // x0 = 0.7023, near the root 0.6931. A negative cube is lifted to 1e-300.
    const double t = 1.0 - 1.0 / (9.0 * a) + z * std::sqrt(1.0 / (9.0 * a));
    const double x0 = std::fmax(a * (t * t * t), 1e-300);
    double lo = 0.0;
    double hi = std::fmax(x0, 1.0);
    // Doubles hi until the root lies at or below it; the last hi that fell short becomes lo.
    while (upper ? special_gammaincc(a, hi) > q : special_gammainc(a, hi) < p) {
        if (!special_iteration_step()) return hi;
        lo = hi;
        hi = hi * 2.0;
    }
    double x = (lo < x0 && x0 < hi) ? x0 : (lo + hi) / 2.0;
    for (;;) {
        // Both forms equal P(x) - p and rise with x, so one bracket update and one derivative
        // serve both.
        const double f = upper ? q - special_gammaincc(a, x) : special_gammainc(a, x) - p;
        if (f > 0.0) hi = x;
        else lo = x;
        if (f == 0.0) return x;
        if (std::isnan(f)) return kNaN;
        if (!special_iteration_step()) return x;
        double next = 0.0;
        bool newton = false;
        if (x > 0.0) {
            const double d = std::exp((a - 1.0) * std::log(x) - x - special_gammaln(a));
            if (d > 0.0) {
                next = x - f / d;
                if (next == x) return x;
                // A Newton step counts only strictly inside the bracket; otherwise, or when the
                // density underflows to 0, the search bisects.
                newton = lo < next && next < hi;
            }
        }
        if (!newton) {
            next = (lo + hi) / 2.0;
            if (next == x) return next;
        }
        // Relative to the bracket: a root far below 1 keeps its significant digits.
        if (hi - lo <= 1e-15 * std::fabs(hi)) return next;
        x = next;
    }
}

double special_gammaincinv(double a, double y) {
    if (std::isnan(a) || a <= 0.0 || !(y >= 0.0 && y <= 1.0)) return kNaN;
    return incomplete_gamma_inverse(a, y, 1.0 - y);
}

double special_gammainccinv(double a, double y) {
    if (std::isnan(a) || a <= 0.0 || !(y >= 0.0 && y <= 1.0)) return kNaN;
    // A tiny y goes in unrounded as q: for 1e-20, p rounds to 1 but the search uses q.
    return incomplete_gamma_inverse(a, 1.0 - y, y);
}

// The case numbers must match the index column of the special rows in the ufunc table; args must
// hold as many values as the chosen function reads.
double scipy_special_dispatch(std::size_t index, std::span<const double> args) {
    switch (index) {
        case 0: return special_erf(args[0]);
        case 1: return special_erfc(args[0]);
        case 2: return special_erfinv(args[0]);
        case 3: return special_erfcinv(args[0]);
        case 4: return special_gamma(args[0]);
        case 5: return special_gammaln(args[0]);
        case 6: return special_loggamma(args[0]);
        case 7: return special_psi(args[0]);
        case 8: return special_betainc(args[0], args[1], args[2]);
        case 9: return special_betaincc(args[0], args[1], args[2]);
        case 10: return special_betaincinv(args[0], args[1], args[2]);
        case 11: return special_gammainc(args[0], args[1]);
        case 12: return special_gammaincc(args[0], args[1]);
        case 13: return special_gammaincinv(args[0], args[1]);
        case 14: return special_gammainccinv(args[0], args[1]);
        case 15: return special_ndtr(args[0]);
        case 16: return special_log_ndtr(args[0]);
        case 17: return special_ndtri(args[0]);
        case 18: return special_zeta(args[0], args[1]);
    }
    std::abort();
}

}  // namespace tw::numpy
