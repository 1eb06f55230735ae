// The special-function kernels: the edge values they fix (poles, zeros, infinities, signed
// zeros, NaN domains), reference values within the accuracy the algorithms reach, the
// inverse functions' round trips, and the iteration budget with its doubling retries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "numpy/special.h"

namespace tw::numpy {
namespace {

// Checks the special-function kernels through special_evaluate, which takes a kernel number, its
// arguments and a callback that accepts or refuses each charge of work. The value tests go through
// eval, which accepts every charge, and compare a table of exact results, a table of results with
// tolerances, and inverse functions fed with forward values. The budget tests call
// special_evaluate directly, because they need callbacks of their own that record, add up or
// refuse the charges.
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// Evaluates one function as the ufunc loop does (unbounded retries, free charges).
double eval(std::size_t index, std::vector<double> args) {
    // The callback accepts every charge, so ok should hold here. The expectation does not stop the
    // test, and the value is returned either way.
    const SpecialValue v = special_evaluate(index, args, [](std::uint64_t) { return true; });
    EXPECT_TRUE(v.ok);
    return v.value;
}

// The enumerators are passed straight to special_evaluate as kernel numbers, so their order must
// match its numbering: Erf is 0, Gamma 4, Zeta 18. An entry inserted in the middle shifts every
// one after it.
enum Fn : std::size_t {
    Erf, Erfc, Erfinv, Erfcinv, Gamma, Gammaln, Loggamma, Psi, Betainc, Betaincc, Betaincinv, Gammainc, Gammaincc,
    Gammaincinv, Gammainccinv, Ndtr, LogNdtr, Ndtri, Zeta,
};

struct Exact {
    Fn fn;
    std::vector<double> args;
    double want;  // NaN means NaN; a zero's sign is checked
};

TEST(SpecialFunctions, FixedValues) {
    const std::vector<Exact> cases = {
        {Gamma, {5}, 24.0},           {Gamma, {0.0}, kInf},         {Gamma, {-0.0}, -kInf},
        {Gamma, {-1}, kNaN},          {Gamma, {-2}, kNaN},          {Gamma, {172}, kInf},
        {Gamma, {kInf}, kNaN},        {Gamma, {kNaN}, kNaN},        {Gamma, {1}, 1.0},
        {Gamma, {2}, 1.0},            {Gammaln, {kInf}, kNaN},      {Gammaln, {1}, 0.0},
        {Gammaln, {2}, 0.0},          {Gammaln, {0}, kInf},         {Gammaln, {-3}, kInf},
        {Loggamma, {-3}, kNaN},       {Loggamma, {0}, kInf},        {Loggamma, {-2.5}, kNaN},
        {Psi, {0}, -kInf},            {Psi, {-0.0}, -kInf},         {Psi, {-1}, kNaN},
        {Gammainc, {2, 0}, 0.0},      {Gammainc, {0, 1}, kNaN},     {Gammainc, {1, -1}, kNaN},
        {Gammainc, {2, kInf}, 1.0},   {Gammaincc, {2, kInf}, 0.0},  {Gammaincc, {2, 0}, 1.0},
        {Gammaincinv, {2, 0}, 0.0},   {Gammaincinv, {2, 1}, kInf},  {Gammaincinv, {0, 0.5}, kNaN},
        {Gammaincinv, {2, 1.5}, kNaN}, {Gammainccinv, {2, 1}, 0.0}, {Gammainccinv, {2, 0}, kInf},
        {Erf, {-kInf}, -1.0},         {Erf, {kInf}, 1.0},           {Erf, {-0.0}, 0.0},
        {Erf, {kNaN}, kNaN},          {Erfc, {-kInf}, 2.0},         {Erfc, {kInf}, 0.0},
        {Ndtr, {0}, 0.5},             {LogNdtr, {40}, -0.0},        {LogNdtr, {-kInf}, -kInf},
        {Ndtri, {0.5}, 0.0},          {Ndtri, {0}, -kInf},          {Ndtri, {1}, kInf},
        {Ndtri, {1.5}, kNaN},         {Ndtri, {-0.5}, kNaN},        {Erfinv, {1}, kInf},
        {Erfinv, {-1}, -kInf},        {Erfinv, {0}, 0.0},           {Erfinv, {1.5}, kNaN},
        {Erfcinv, {0}, kInf},         {Erfcinv, {2}, -kInf},        {Erfcinv, {1}, -0.0},
        {Erfcinv, {-1}, kNaN},        {Betainc, {0, 1, 0.5}, kNaN}, {Betainc, {1, 1, 1.5}, kNaN},
        {Betainc, {2, 3, 0}, 0.0},    {Betainc, {2, 3, 1}, 1.0},    {Betainc, {kNaN, 1, 0.5}, kNaN},
        {Betaincinv, {2, 3, 0}, 0.0}, {Betaincinv, {2, 3, 1}, 1.0}, {Zeta, {1, 1}, kInf},
        {Zeta, {kNaN, 1}, kNaN},      {Zeta, {2, -kInf}, kNaN},
    };
    for (const Exact& c : cases) {
        const double got = eval(c.fn, c.args);
        SCOPED_TRACE(testing::Message() << "function " << c.fn << " at " << c.args[0]);
        // NaN compares unequal even to itself, so it needs its own test; its sign is not looked
        // at.
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(got)) << got;
        } else {
            EXPECT_EQ(got, c.want);
            // EXPECT_EQ takes 0.0 and -0.0 as equal, so the sign is compared on its own. LogNdtr
            // at 40 must give -0.0, while Erf at -0.0 must give +0.0.
            EXPECT_EQ(std::signbit(got), std::signbit(c.want));
        }
    }
    // Together with the infinity the table expects at 172, this pins the overflow edge of gamma
    // between 171 and 172.
    EXPECT_TRUE(std::isfinite(eval(Gamma, {171})));
    // Gamma is positive at -1.5 and negative at -2.5, so the real logarithm exists here, while the
    // table expects NaN at -2.5.
    EXPECT_TRUE(std::isfinite(eval(Loggamma, {-1.5})));
    // The exact product for integers: 170! as the running product of doubles.
    double f = 1;
    // Gamma of 171 is 170!, so the last factor is 170. The comparison is exact, which means the
    // kernel's result must round to the same double as this ascending product.
    for (int i = 2; i < 171; ++i) f *= i;
    EXPECT_EQ(eval(Gamma, {171}), f);
}

struct Near {
    Fn fn;
    std::vector<double> args;
    double want;
    // Being absolute, it has to be scaled to the expected value: Gamma at 10.5 is about 1.1e6 and
    // gets 1e-7, while Erfc at 3 is about 2.2e-5 and gets 1e-19.
    double tol;  // absolute
};

TEST(SpecialFunctions, ReferenceValues) {
    const double pi = 3.141592653589793;
    const std::vector<Near> cases = {
        {Gamma, {-0.5}, -3.5449077018110318, 1e-13},
        {Gamma, {0.5}, 1.7724538509055159, 1e-14},
        {Gamma, {10.5}, 1133278.3889487855, 1e-7},
        {Gammaln, {100}, 359.13420536957540, 1e-11},
        {Gammaln, {0.1}, 2.2527126517342060, 1e-13},
        {Gammaln, {-2.5}, -0.05624371649767405, 1e-13},
        {Loggamma, {1}, 0.0, 1e-14},
        {Psi, {1}, -0.5772156649015329, 5e-14},
        {Psi, {-0.5}, 0.03648997397857652, 1e-13},
        {Psi, {100}, 4.600161852738087, 1e-14},
        {Gammainc, {1, 1}, 1 - std::exp(-1.0), 1e-15},
        {Gammainc, {3, 2}, 0.3233235838169366, 1e-15},
        {Gammaincc, {3, 10}, 0.0027693957155115775, 1e-17},
        {Gammainc, {0.5, 100}, 1.0, 1e-15},
        {Erf, {0.5}, 0.5204998778130465, 1e-15},
        {Erf, {-2}, -0.9953222650189527, 1e-15},
        {Erfc, {3}, 2.2090496998585445e-05, 1e-19},
        {Erfc, {-1}, 1.8427007929497148, 1e-15},
        {Ndtr, {1.96}, 0.9750021048517795, 1e-15},
        {Ndtr, {-5}, 2.866515718791933e-07, 1e-20},
        {LogNdtr, {-30}, -454.32124395634327, 1e-11},
        {LogNdtr, {-10}, -53.23128515051247, 1e-11},
        {LogNdtr, {3}, -0.0013508099647481925, 1e-17},
        {Ndtri, {0.975}, 1.959963984540054, 1e-14},
        {Ndtri, {1e-10}, -6.361340902404056, 1e-12},
        {Ndtri, {0.999}, 3.090232306167813, 1e-13},
        {Erfinv, {0.5}, 0.4769362762044699, 1e-15},
        {Erfinv, {-0.999}, -2.326753765513525, 1e-12},
        {Erfcinv, {0.3}, 0.7328690779592171, 1e-15},
        {Betainc, {2, 3, 0.4}, 0.5248, 1e-15},
        {Betainc, {2.5, 3, 0.4}, 0.4123610068859569, 1e-14},
        {Betainc, {0.5, 0.5, 0.3}, 0.36901011956554536, 1e-14},
        {Betaincc, {2.5, 3, 0.4}, 1 - 0.4123610068859569, 1e-14},
        {Zeta, {2, 1}, pi * pi / 6, 1e-14},
        {Zeta, {3, 2}, 0.2020569031595943, 1e-14},
        {Zeta, {4, 0.5}, 16.23484850566707, 1e-12},
    };
    for (const Near& c : cases) EXPECT_NEAR(eval(c.fn, c.args), c.want, c.tol) << "function " << c.fn << " at " << c.args[0];
    // With both parameters equal to 1 the regularized incomplete beta function is the identity, so
    // the expected value is x itself.
    for (double x : {0.0, 0.3, 0.5, 0.9}) EXPECT_NEAR(eval(Betainc, {1, 1, x}), x, 1e-15);
}

TEST(SpecialFunctions, InversesRoundTrip) {
    // Where the forward value is not saturated, the inverses return the argument.
    for (double a : {0.3, 1.0, 2.5, 10.0, 150.0})
        for (double x : {0.01, 0.5, 1.0, 3.0, 40.0, 140.0, 200.0}) {
            const double p = eval(Gammainc, {a, x}), q = eval(Gammaincc, {a, x});
            // When one tail is tiny the other is rounded close to 1 and no longer determines x
            // well. For a = 1 and x = 40, q is exp(-40), about 4e-18, so p cannot be told from 1
            // and the pair is skipped.
            if (p < 1e-3 || q < 1e-3) continue;
            // The tolerance is multiplied by x, which makes it relative; x runs from 0.01 to 200.
            EXPECT_NEAR(eval(Gammaincinv, {a, p}), x, 1e-14 * x) << a << " " << x;
            EXPECT_NEAR(eval(Gammainccinv, {a, q}), x, 1e-13 * x) << a << " " << x;
        }
    for (double a : {0.5, 1.0, 2.0, 7.5})
        for (double b : {0.5, 3.0, 12.0})
            for (double x : {0.05, 0.3, 0.7, 0.95}) {
                const double y = eval(Betainc, {a, b, x});
                // The same saturation rule as for the gamma pair, applied to both ends of the
                // range of y.
                if (y < 1e-3 || y > 1 - 1e-3) continue;
                EXPECT_NEAR(eval(Betaincinv, {a, b, y}), x, 1e-14) << a << " " << b << " " << x;
            }
    // Here the inverse runs first and the forward function second, so the comparison is made on y
    // and not on the argument.
    for (double y : {-0.99, -0.5, 1e-8, 0.3, 0.97, 0.999999}) EXPECT_NEAR(eval(Erf, {eval(Erfinv, {y})}), y, 2e-16);
    // Dividing by p makes the check relative. With an absolute tolerance of 1e-12, a result of
    // zero would pass for p = 1e-300.
    for (double p : {1e-300, 1e-20, 0.01, 0.3, 0.5, 0.8, 0.99}) EXPECT_NEAR(eval(Ndtr, {eval(Ndtri, {p})}) / p, 1.0, 1e-12);
}

TEST(SpecialBudgetTest, ExhaustedAttemptsAreChargedAndRetriedWithDoubleTheLimit) {
    // gamma(171) takes one pass per factor 2..170: 169 passes.
    std::vector<std::uint64_t> charges;
    const double args[] = {171.0};
    const SpecialValue v = special_evaluate(Gamma, args, [&](std::uint64_t u) {
        charges.push_back(u);
        return true;
    });
    EXPECT_TRUE(v.ok);
    // The attempts limited to 64 and 128 passes run out and are charged in full. The third may use
    // 256 but finishes after 169, and is charged only for those.
    EXPECT_EQ(charges, (std::vector<std::uint64_t>{64, 128, 169}));
    // An element that needs no pass is still charged one unit.
    charges.clear();
    const double one[] = {0.5};
    special_evaluate(Gamma, one, [&](std::uint64_t u) {
        charges.push_back(u);
        return true;
    });
    EXPECT_EQ(charges, std::vector<std::uint64_t>{1});
    // A refused charge ends the evaluation.
    int calls = 0;
    // The first charge is accepted and the second refused. A count of exactly 2 shows that no
    // further attempt follows the refusal.
    const SpecialValue refused = special_evaluate(Gamma, args, [&](std::uint64_t) { return ++calls < 2; });
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(calls, 2);
    // Slow convergence is paid for: gammaincc near its transition needs many passes.
    std::uint64_t total = 0;
    const double slow[] = {1e4, 1e4 + 1};
    special_evaluate(Gammaincc, slow, [&](std::uint64_t u) {
        total += u;
        return true;
    });
    // A total above 64 means that the first attempt was not enough and at least one retry was
    // charged.
    EXPECT_GT(total, 64u);
}

TEST(SpecialBudgetTest, NanInsideALoopStopsIt) {
    // Parameters outside every domain check still end at once instead of spinning to the budget.
    std::uint64_t total = 0;
    const double args[] = {kInf, 2.0, 0.5};
    const SpecialValue v = special_evaluate(Betainc, args, [&](std::uint64_t u) {
        total += u;
        return true;
    });
    EXPECT_TRUE(v.ok);
    // A total below 64 shows that the first attempt ended before its limit; only the cost and ok
    // are checked, not the value.
    EXPECT_LT(total, 64u);
}

}  // namespace
}  // namespace tw::numpy
