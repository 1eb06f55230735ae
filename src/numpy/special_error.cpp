// The error-function family (erf, erfc, erfinv, erfcinv), the standard normal distribution
// (ndtr, log_ndtr, ndtri: Acklam's approximation refined by two Halley steps), the regularized
// incomplete beta function (finite sum for small integer parameters, modified Lentz continued
// fraction otherwise) with its inverse, and the Hurwitz zeta function (Euler-Maclaurin).
#include <cmath>
#include <limits>

#include "numpy/special.h"

namespace tw::numpy {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kTwoOverSqrtPi = 1.1283791670955126;
constexpr double kSqrt2Pi = 2.5066282746310002;
constexpr double kLnSqrt2Pi = 0.9189385332046727;
constexpr double kFpMin = 1e-300;
constexpr double kErfinvTail = 0.5;

constexpr double kA[6] = {-39.69683028665376, 220.9460984245205, -275.9285104469687,
                          138.357751867269,   -30.66479806614716, 2.506628277459239};
constexpr double kB[5] = {-54.47609879822406, 161.5858368580409, -155.6989798598866, 66.80131188771972, -13.28068155288572};
constexpr double kC[6] = {-0.007784894002430293, -0.3223964580411365, -2.400758277161838,
                          -2.549732539343734,    4.374664141464968,   2.938163982698783};
constexpr double kD[4] = {0.007784695709041462, 0.3224671290700398, 2.445134137142996, 3.754408661907416};

double acklam_central(double q) {
    const double r = q * q;
    const double num = ((((kA[0] * r + kA[1]) * r + kA[2]) * r + kA[3]) * r + kA[4]) * r + kA[5];
    const double den = ((((kB[0] * r + kB[1]) * r + kB[2]) * r + kB[3]) * r + kB[4]) * r + 1.0;
    return num * q / den;
}

double acklam_low(double p) {
    const double q = std::sqrt(-2.0 * std::log(p));
    const double num = ((((kC[0] * q + kC[1]) * q + kC[2]) * q + kC[3]) * q + kC[4]) * q + kC[5];
    const double den = (((kD[0] * q + kD[1]) * q + kD[2]) * q + kD[3]) * q + 1.0;
    return num / den;
}

double acklam(double p) {
    if (p < 0.02425) return acklam_low(p);
    if (p > 0.97575) return -acklam_low(1.0 - p);
    return acklam_central(p - 0.5);
}

// Two Halley passes towards ndtr(x) = p.
double ndtri_refine(double x, double p) {
    for (int pass = 0; pass < 2; ++pass) {
        const double e = x <= 0.0 ? special_ndtr(x) - p : (1.0 - p) - special_ndtr(-x);
        const double phi = std::exp(-(x * x) / 2.0) / kSqrt2Pi;
        if (phi == 0.0) break;
        const double u = e / phi;
        x = x - u / (1.0 + x * u / 2.0);
    }
    return x;
}

bool is_integer(double x) { return std::floor(x) == x; }

inline double fpmin_guard(double v) { return std::fabs(v) < kFpMin ? kFpMin : v; }

double beta_continued_fraction(double a, double b, double x) {
    const double qab = a + b;
    const double qap = a + 1.0;
    const double qam = a - 1.0;
    double c = 1.0;
    double d = fpmin_guard(1.0 - qab * x / qap);
    d = 1.0 / d;
    double h = d;
    for (double m = 1.0;; m = m + 1.0) {
        const double m2 = 2.0 * m;
        double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
        d = fpmin_guard(1.0 + aa * d);
        c = fpmin_guard(1.0 + aa / c);
        d = 1.0 / d;
        h = h * (d * c);
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = fpmin_guard(1.0 + aa * d);
        c = fpmin_guard(1.0 + aa / c);
        d = 1.0 / d;
        const double del = d * c;
        h = h * del;
        if (std::fabs(del - 1.0) < 1e-17) break;
        if (std::isnan(del)) break;
        if (!special_iteration_step()) break;
    }
    return h;
}

bool beta_arguments_bad(double a, double b, double x) {
    return std::isnan(a) || std::isnan(b) || std::isnan(x) || a <= 0.0 || b <= 0.0 || x < 0.0 || x > 1.0;
}

}  // namespace

double special_erf(double x) {
    if (std::isnan(x)) return kNaN;
    // Where x * x underflows the series has nothing left: erf(x) = 2x/sqrt(pi) to the last bit.
    if (x != 0.0 && std::fabs(x) < 1e-150) return x * kTwoOverSqrtPi;
    const double p = special_gammainc(0.5, x * x);
    return x < 0.0 ? -p : p;
}

double special_erfc(double x) {
    if (std::isnan(x)) return kNaN;
    const double q = special_gammaincc(0.5, x * x);
    return x >= 0.0 ? q : 2.0 - q;
}

double special_ndtr(double x) {
    if (std::isnan(x)) return kNaN;
    return 0.5 * special_erfc(-x / kSqrt2);
}

double special_log_ndtr(double x) {
    if (std::isnan(x)) return kNaN;
    double r;
    if (x < -20.0) {
        const double y = 1.0 / (x * x);
        const double series = (((105.0 * y - 15.0) * y + 3.0) * y - 1.0) * y + 1.0;
        r = (-0.5 * (x * x) - std::log(-x) - kLnSqrt2Pi) + std::log(series);
    } else if (x <= 0.0) {
        r = std::log(special_ndtr(x));
    } else {
        r = std::log1p(-special_ndtr(-x));
    }
    if (r == 0.0 && std::isfinite(x)) return -0.0;
    return r;
}

double special_ndtri(double p) {
    if (std::isnan(p)) return kNaN;
    if (p <= 0.0) return p == 0.0 ? -kInf : kNaN;
    if (p >= 1.0) return p == 1.0 ? kInf : kNaN;
    return ndtri_refine(acklam(p), p);
}

double special_erfinv(double y) {
    if (std::isnan(y)) return kNaN;
    if (y <= -1.0) return y == -1.0 ? -kInf : kNaN;
    if (y >= 1.0) return y == 1.0 ? kInf : kNaN;
    // Towards the tails erf is too flat for its Newton step to resolve: there 1 - |y| is exact
    // and the complementary inverse keeps every digit.
    if (std::fabs(y) >= kErfinvTail) return y > 0.0 ? special_erfcinv(1.0 - y) : -special_erfcinv(1.0 + y);
    const double p = (1.0 + y) / 2.0;
    const double half = y / 2.0;
    const double z0 = std::fabs(half) <= 0.47575 ? acklam_central(half) : acklam(p);
    const double z = ndtri_refine(z0, p);
    const double r = z / kSqrt2;
    const double m = std::exp(-(r * r)) * kTwoOverSqrtPi;
    if (m == 0.0) return r;
    return r - (special_erf(r) - y) / m;
}

double special_erfcinv(double y) {
    if (std::isnan(y)) return kNaN;
    if (y <= 0.0) return y == 0.0 ? kInf : kNaN;
    if (y >= 2.0) return y == 2.0 ? -kInf : kNaN;
    return -special_ndtri(y / 2.0) / kSqrt2;
}

double incomplete_beta(double a, double b, double x) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    if (a >= 1.0 && b >= 1.0 && is_integer(a) && is_integer(b) && a + b - 1.0 <= 64.0) {
        const double n = a + b - 1.0;
        double sum = 0.0;
        for (double j = a; j <= n; j = j + 1.0) {
            double c = 1.0;
            for (double i = 0.0; i < j; i = i + 1.0) {
                if (!special_iteration_step()) return sum;
                c = c * ((n - i) / (j - i));
            }
            if (!special_iteration_step()) return sum;
            sum = sum + c * std::pow(x, j) * std::pow(1.0 - x, n - j);
        }
        return sum;
    }
    const double lnbt = a * std::log(x) + b * std::log(1.0 - x) - special_lbeta(a, b);
    if (x < (a + 1.0) / (a + b + 2.0)) return std::exp(lnbt - std::log(a)) * beta_continued_fraction(a, b, x);
    return 1.0 - std::exp(lnbt - std::log(b)) * beta_continued_fraction(b, a, 1.0 - x);
}

double special_betainc(double a, double b, double x) {
    if (beta_arguments_bad(a, b, x)) return kNaN;
    return incomplete_beta(a, b, x);
}

double special_betaincc(double a, double b, double x) {
    if (beta_arguments_bad(a, b, x)) return kNaN;
    return incomplete_beta(b, a, 1.0 - x);
}

double special_betaincinv(double a, double b, double y) {
    if (beta_arguments_bad(a, b, y)) return kNaN;
    if (y <= 0.0) return 0.0;
    if (y >= 1.0) return 1.0;
    double lo = 0.0, hi = 1.0;
    const double m = a / (a + b);
    double x = (m > 0.0 && m < 1.0) ? m : 0.5;
    for (;;) {
        const double F = special_betainc(a, b, x);
        if (F > y) hi = x;
        else lo = x;
        if (F == y) return x;
        if (std::isnan(F)) return kNaN;
        if (!special_iteration_step()) return x;
        double next = 0.0;
        bool newton = false;
        if (x > 0.0 && x < 1.0) {
            const double d = std::exp((a - 1.0) * std::log(x) + (b - 1.0) * std::log(1.0 - x) - special_lbeta(a, b));
            if (d > 0.0) {
                next = x - (F - y) / d;
                if (next == x) return x;
                newton = lo < next && next < hi;
            }
        }
        if (!newton) {
            next = (lo + hi) / 2.0;
            if (next == x) return next;
        }
        if (hi - lo <= 1e-16) return next;
        x = next;
    }
}

double special_zeta(double s, double q) {
    if (std::isnan(s) || std::isnan(q)) return kNaN;
    // The summation towards 15 would never end.
    if (q == -kInf) return kNaN;
    double sum = 0.0;
    double k = 0.0;
    while (q + k < 15.0) {
        if (!special_iteration_step()) return sum;
        sum = sum + std::pow(q + k, -s);
        k = k + 1.0;
    }
    q = q + k;
    const double a = std::pow(q, -s);
    double L = 0.5 * a + q * a / (s - 1.0);
    double K = a / q;
    double M = s;
    constexpr double kBernoulli[6] = {0.08333333333333333,    -0.001388888888888889, 3.306878306878307e-05,
                                      -8.267195767195768e-07, 2.08767569878681e-08,  -5.284190138687493e-10};
    for (int i = 1; i <= 6; ++i) {
        L = L + kBernoulli[i - 1] * M * K;
        M = M * ((s + 2.0 * i - 1.0) * (s + 2.0 * i));
        K = K / (q * q);
    }
    return sum + L;
}

}  // namespace tw::numpy
