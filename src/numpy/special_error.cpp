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
constexpr double kInvSqrtPi = 0.5641895835477563;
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

// The error-function family as first computed here, through the incomplete gamma function
// P(0.5, x²) and Acklam's inverse with Halley and Newton steps: these take the iteration steps that
// an evaluation is charged for, and the normal distribution's functions keep using them. The
// values they give lose digits (x² is rounded before the gamma function sees it, and the inverses
// inherit that), so erf, erfc, erfinv and erfcinv return the accurate values below instead, after
// running them for their steps.
double charged_erf(double x) {
    if (std::isnan(x)) return kNaN;
    // Where x * x underflows the series has nothing left: erf(x) = 2x/sqrt(pi) to the last bit.
    if (x != 0.0 && std::fabs(x) < 1e-150) return x * kTwoOverSqrtPi;
    const double p = special_gammainc(0.5, x * x);
    return x < 0.0 ? -p : p;
}

double charged_erfc(double x) {
    if (std::isnan(x)) return kNaN;
    const double q = special_gammaincc(0.5, x * x);
    return x >= 0.0 ? q : 2.0 - q;
}

double charged_erfcinv(double y);

double charged_erfinv(double y) {
    if (std::isnan(y)) return kNaN;
    if (y <= -1.0) return y == -1.0 ? -kInf : kNaN;
    if (y >= 1.0) return y == 1.0 ? kInf : kNaN;
    // Towards the tails erf is too flat for its Newton step to resolve: there 1 - |y| is exact
    // and the complementary inverse keeps every digit.
    if (std::fabs(y) >= kErfinvTail) return y > 0.0 ? charged_erfcinv(1.0 - y) : -charged_erfcinv(1.0 + y);
    const double p = (1.0 + y) / 2.0;
    const double half = y / 2.0;
    const double z0 = std::fabs(half) <= 0.47575 ? acklam_central(half) : acklam(p);
    const double z = ndtri_refine(z0, p);
    const double r = z / kSqrt2;
    const double m = std::exp(-(r * r)) * kTwoOverSqrtPi;
    if (m == 0.0) return r;
    return r - (charged_erf(r) - y) / m;
}

double charged_erfcinv(double y) {
    if (std::isnan(y)) return kNaN;
    if (y <= 0.0) return y == 0.0 ? kInf : kNaN;
    if (y >= 2.0) return y == 2.0 ? -kInf : kNaN;
    return -special_ndtri(y / 2.0) / kSqrt2;
}

// Accurate erf and erfc. Below 0.375 the Taylor series of erf (terms shrink by x² < 0.15, so
// the alternating sum keeps its digits); from 0.375 to 2.5 a Taylor expansion of erfc about the
// nearest of the points 0.375, 0.4375, … 2.5, whose values are stored to twice double precision
// together with 2/√π·e^(−c²) (the derivatives of erfc are (−1)^k·2/√π·H(k−1)(c)·e^(−c²) with the
// Hermite polynomials H); from 2.5 on the continued fraction
// erfc(x) = 2x/√π·e^(−x²) / (2x² + 1 − 1·2/(2x² + 5 − 3·4/(2x² + 9 − …))) evaluated backwards from
// a fixed depth, with e^(−x²) taken from the exact square of x. erf is 1 − erfc from 0.375 on.
constexpr double kTwoOverSqrtPiLo = 0x1.1ae3a914fed80p-56;  // 2/√π − kTwoOverSqrtPi

struct ErfcPoint {
    double hi, lo;  // erfc(c) = hi + lo
    double slope;   // 2/√π·e^(−c²)
};
constexpr ErfcPoint kErfcPoints[35] = {
    {0x1.311796a46f064p-1, -0x1.74c71fef1759ep-55, 0x1.f5f0cdaf15313p-1},  // 0.375
    {0x1.127bf18c8eadcp-1, 0x1.7ff0a3296d9ccp-56, 0x1.dd167c4cf9d2ap-1},  // 0.4375
    {0x1.eb02147ce245cp-2, -0x1.5e809f1a31a28p-56, 0x1.c1efca49a5011p-1},  // 0.5
    {0x1.b48eaee924501p-2, 0x1.ab2d71290b7aap-57, 0x1.a5074e2157620p-1},  // 0.5625
    {0x1.81cd2465e1d96p-2, 0x1.f25f4f6fdf70bp-56, 0x1.86e9694134b9ep-1},  // 0.625
    {0x1.52db785a98acap-2, -0x1.8eef7012e8df5p-56, 0x1.681ff24b4ab04p-1},  // 0.6875
    {0x1.27c6d14c5e341p-2, 0x1.3af3434d0eeabp-57, 0x1.492e42d78d2c5p-1},  // 0.75
    {0x1.008c80a24ff10p-2, -0x1.66cf14bcad032p-56, 0x1.2a8dcede3673bp-1},  // 0.8125
    {0x1.ba36dab91c0e9p-3, 0x1.3c896e9a97c59p-58, 0x1.0cab61f084b93p-1},  // 0.875
    {0x1.7aab97a554544p-3, -0x1.a558a46df5f67p-57, 0x1.dfca26f5bbf88p-2},  // 0.9375
    {0x1.4226162fbddd5p-3, -0x1.b40443f6ec34ap-59, 0x1.a911f096fbc26p-2},  // 1.0
    {0x1.1043c1086777dp-3, 0x1.91608a4706a42p-58, 0x1.75a91a7f4d2edp-2},  // 1.0625
    {0x1.c9296beb09cf1p-4, -0x1.5224acd170beep-59, 0x1.45e99bcbb7915p-2},  // 1.125
    {0x1.7d3fa69816db5p-4, 0x1.81ace739008b7p-58, 0x1.1a0dc51a9934dp-2},  // 1.1875
    {0x1.3bcd133aa0ffcp-4, -0x1.89da82345938bp-62, 0x1.e4652fadcb6b2p-3},  // 1.25
    {0x1.03d0ab9273b94p-4, -0x1.1c2fb565dcadep-60, 0x1.9cb5bd549b111p-3},  // 1.3125
    {0x1.a8973c4b5c03ep-5, 0x1.d27662c1d9dc2p-59, 0x1.5ce595c455b0ap-3},  // 1.375
    {0x1.588cf12f4446bp-5, 0x1.3a42831ec7755p-59, 0x1.24a7b84d38971p-3},  // 1.4375
    {0x1.15aaa8ec85205p-5, -0x1.e86ee834da4cep-61, 0x1.e723726b824a9p-4},  // 1.5
    {0x1.bc6c1da1f3121p-6, 0x1.fbf90a59c8999p-60, 0x1.92470a61b6965p-4},  // 1.5625
    {0x1.612d893085125p-6, -0x1.7847afe4f2a7bp-62, 0x1.499d478bca735p-4},  // 1.625
    {0x1.16b24cb8f8f92p-6, -0x1.9d194a11ca30dp-62, 0x1.0bf97e95f2a64p-4},  // 1.6875
    {0x1.b4be201caa4b4p-7, -0x1.6abde927f9cddp-61, 0x1.b055303221015p-5},  // 1.75
    {0x1.53c89d8bb3ddbp-7, -0x1.9e42624e454bfp-63, 0x1.5a08e85af27e0p-5},  // 1.8125
    {0x1.0678442cc256fp-7, -0x1.77b62199d8601p-61, 0x1.12ceb37ff9bc3p-5},  // 1.875
    {0x1.9299afa0246a6p-8, -0x1.e613bc6b0debdp-62, 0x1.b1160991ff737p-6},  // 1.9375
    {0x1.328f5ec350e67p-8, -0x1.ca006412e68d0p-62, 0x1.529b9e8cf9a1ep-6},  // 2.0
    {0x1.cf80d4afc3019p-9, -0x1.6aabfff1e020bp-63, 0x1.06ae13b0d3255p-6},  // 2.0625
    {0x1.5bde729a6b60fp-9, 0x1.999ec7becc5c7p-65, 0x1.94624e78e0fafp-7},  // 2.125
    {0x1.033197ec68c0ep-9, -0x1.b0615fb45c6ffp-63, 0x1.34d7dbc76d7e5p-7},  // 2.1875
    {0x1.7f713f9cc9784p-10, -0x1.4207143202515p-64, 0x1.d4143a9dfe965p-8},  // 2.25
    {0x1.198fd6a0ee7bdp-10, 0x1.78dc7315b06e8p-64, 0x1.5ff2750fe7820p-8},  // 2.3125
    {0x1.9a7c305336484p-11, 0x1.6394dd2ff0093p-65, 0x1.06918b6355624p-8},  // 2.375
    {0x1.29082600643fdp-11, 0x1.8be7e5c848c07p-65, 0x1.84ba3004a50d0p-9},  // 2.4375
    {0x1.aab859b20ac9ep-12, 0x1.88f4ff748376bp-66, 0x1.1d83170fbf6fbp-9},  // 2.5
};
constexpr double kErfcFirst = 0.375, kErfcLast = 2.5;

// x·x = hi + lo exactly (Dekker's product: x split into two halves of 26 bits); |x| < 2^500.
void exact_square(double x, double& hi, double& lo) {
    hi = x * x;
    const double c = 134217729.0 * x;
    const double xh = c - (c - x), xl = x - xh;
    lo = ((xh * xh - hi) + (xh * xl + xh * xl)) + xl * xl;
}

// e^(−x²) with x² taken exactly.
double exp_minus_square(double x) {
    double hi, lo;
    exact_square(x, hi, lo);
    const double e = std::exp(-hi);
    return e - e * lo;
}

// erf for |x| < 0.375.
double erf_series(double x) {
    const double x2 = x * x;
    double term = x, sum = x;
    for (int n = 1; n < 40; ++n) {
        term = -term * x2 / n;
        const double t = term / (2 * n + 1);
        const double next = sum + t;
        if (next == sum) break;
        sum = next;
    }
    return sum * kTwoOverSqrtPi + sum * kTwoOverSqrtPiLo;
}

// erfc(x) − hi of the nearest point, for 0.375 ≤ x < 2.5, and that hi.
double erfc_near_point(double x, double& hi) {
    const int i = int((x - kErfcFirst) * 16.0 + 0.5);
    const ErfcPoint& pt = kErfcPoints[i];
    const double c = kErfcFirst + i / 16.0;
    const double h = x - c;  // exact: x and c are within a factor of two
    // Σ_k≥1 (−1)^k H(k−1)(c)·h^k/k!
    double herm_prev = 0.0, herm = 1.0;  // H(k−2), H(k−1)
    double power = 1.0, sum = 0.0;
    for (int k = 1; k < 40; ++k) {
        power = power * h / k;
        const double t = (k % 2 ? -herm : herm) * power;
        const double next = sum + t;
        if (next == sum && k > 2) break;
        sum = next;
        const double herm_next = 2.0 * c * herm - 2.0 * (k - 1) * herm_prev;
        herm_prev = herm;
        herm = herm_next;
    }
    hi = pt.hi;
    return pt.lo + pt.slope * sum;
}

// erfc for x ≥ 2.5.
double erfc_fraction(double x) {
    if (x >= 27.5) return 0.0;
    const double z = 2.0 * (x * x);
    constexpr int kDepth = 60;
    double t = z + (4 * kDepth + 1);
    for (int k = kDepth; k > 0; --k) t = (z + (4 * k - 3)) - double((2 * k - 1) * (2 * k)) / t;
    return (2.0 * x * kInvSqrtPi) / t * exp_minus_square(x);
}

double accurate_erfc(double x);

double accurate_erf(double x) {
    if (std::isnan(x)) return x;
    const double ax = std::fabs(x);
    if (ax < kErfcFirst) return erf_series(x);
    double r;
    if (ax >= 6.0) {
        r = 1.0;
    } else if (ax < kErfcLast) {
        double hi;
        const double rest = erfc_near_point(ax, hi);
        r = (1.0 - hi) - rest;
    } else {
        r = 1.0 - erfc_fraction(ax);
    }
    return x < 0.0 ? -r : r;
}

double accurate_erfc(double x) {
    if (std::isnan(x)) return x;
    if (x < kErfcFirst) {
        if (x > -kErfcFirst) return 1.0 - erf_series(x);
        return 2.0 - accurate_erfc(-x);
    }
    if (x < kErfcLast) {
        double hi;
        const double rest = erfc_near_point(x, hi);
        return hi + rest;
    }
    return erfc_fraction(x);
}

// Newton steps on the accurate functions from a value already close.
double accurate_erfcinv(double y, double start);

double accurate_erfinv(double y, double start) {
    if (!std::isfinite(start) || y == 0.0) return start;
    if (std::fabs(y) >= kErfinvTail) {
        const double r = accurate_erfcinv(1.0 - std::fabs(y), std::fabs(start));
        return y < 0.0 ? -r : r;
    }
    double r = start;
    for (int step = 0; step < 2; ++step) {
        const double slope = std::exp(-(r * r)) * kTwoOverSqrtPi;
        if (slope == 0.0) break;
        r = r - (accurate_erf(r) - y) / slope;
    }
    return r;
}

double accurate_erfcinv(double y, double start) {
    if (!std::isfinite(start)) return start;
    if (y > 1.5) return -accurate_erfcinv(2.0 - y, -start);  // 2 − y is exact
    if (y > 0.5) return accurate_erfinv(1.0 - y, start);    // so is 1 − y, and |1 − y| < 0.5
    double r = start;
    for (int step = 0; step < 2; ++step) {
        const double slope = exp_minus_square(r) * kTwoOverSqrtPi;
        if (slope == 0.0) break;
        r = r + (accurate_erfc(r) - y) / slope;
    }
    return r;
}

}  // namespace

double special_ndtr(double x) {
    if (std::isnan(x)) return kNaN;
    return 0.5 * charged_erfc(-x / kSqrt2);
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

double special_erf(double x) {
    const double charged = charged_erf(x);
    return x == 0.0 ? charged : accurate_erf(x);  // +0.0 for both zeros, as the gamma function gives
}

double special_erfc(double x) {
    (void)charged_erfc(x);
    return accurate_erfc(x);
}

double special_erfinv(double y) { return accurate_erfinv(y, charged_erfinv(y)); }

double special_erfcinv(double y) { return accurate_erfcinv(y, charged_erfcinv(y)); }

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
