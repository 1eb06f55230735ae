// The machine-number sort kernels on inputs large enough for their distribution paths: values
// with NaNs, infinities, signed zeros, ties and skewed magnitudes, against a stable comparison
// sort; and the matrix product against the textbook triple loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "numpy/select.h"

namespace tw::numpy {
namespace {

bool nan_last_less(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

std::vector<double> sample(std::size_t n, int kind) {
    std::vector<double> v(n);
    std::uint64_t s = 99 + std::uint64_t(kind);
    for (std::size_t i = 0; i < n; ++i) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        const double u = double(s >> 11) / 9007199254740992.0;
        switch (kind) {
            case 0: v[i] = u; break;                                 // uniform
            case 1: v[i] = std::floor(u * 10);  break;                // many ties
            case 2: v[i] = std::ldexp(1.0, -int(u * 900)); break;     // skewed magnitudes
            default:                                                  // specials mixed in
                v[i] = i % 97 == 0 ? NAN : i % 89 == 0 ? INFINITY : i % 83 == 0 ? -INFINITY : i % 7 == 0 ? -0.0 : i % 5 == 0 ? 0.0 : u - 0.5;
        }
    }
    return v;
}

// The positions of x in the order of a stable comparison sort, NaN last: the reference order.
std::vector<std::int64_t> stable_positions(const std::vector<double>& x) {
    std::vector<std::int64_t> order(x.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return nan_last_less(x[a], x[b]); });
    return order;
}

TEST(SortKernels, MatchAStableComparisonSort) {
    for (int kind = 0; kind < 4; ++kind) {
        for (std::size_t n : {std::size_t(10), std::size_t(5000), std::size_t(100000), std::size_t(200000)}) {
            SCOPED_TRACE(kind * 1000000 + int(n));
            const auto x = sample(n, kind);
            const std::vector<std::int64_t> want = stable_positions(x);
            std::vector<std::int64_t> got(n);
            argsort_f64_run(x.data(), n, got.data());
            ASSERT_EQ(got, want);
            for (bool stable : {false, true}) {
                auto y = x;
                sort_f64_run(y.data(), n, stable);
                for (std::size_t i = 0; i < n; ++i) {
                    const double w = x[std::size_t(want[i])];
                    ASSERT_TRUE((std::isnan(w) && std::isnan(y[i])) || w == y[i]) << i;
                    // A stable sort keeps -0.0 and 0.0 in their input order.
                    if (stable && !std::isnan(w)) ASSERT_EQ(std::signbit(w), std::signbit(y[i])) << i;
                }
            }
        }
    }
}

double from_bits(std::uint64_t b) {
    double d;
    std::memcpy(&d, &b, 8);
    return d;
}
std::uint64_t bits_of(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

// Shapes of input that each reach a different path of the distribution sort: NaN payloads in
// their input order, signed zeros that must keep theirs, infinities, subnormals (a range too
// narrow to scale), huge magnitudes (a range too wide), equal runs and buckets that do not split.
std::vector<double> shaped(std::size_t n, int kind) {
    std::vector<double> v(n);
    std::uint64_t s = 7 + std::uint64_t(kind) * 1000003;
    for (std::size_t i = 0; i < n; ++i) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::uint64_t r = s >> 11;
        const double u = double(r) / 9007199254740992.0;
        switch (kind) {
            case 0: v[i] = u; break;
            case 1: v[i] = double(i); break;
            case 2: v[i] = double(n - i); break;
            case 3: v[i] = double(r % 3); break;
            case 4: v[i] = r % 2 ? -0.0 : 0.0; break;
            case 5: v[i] = r % 5 == 0 ? -0.0 : r % 5 == 1 ? 0.0 : u - 0.5; break;
            case 6: v[i] = r % 4 == 0 ? from_bits(0x7ff8000000000000ULL | (r & 0xffff)) : u; break;
            case 7: v[i] = from_bits(r % 1000); break;  // subnormals and zero
            case 8: v[i] = r % 3 == 0 ? INFINITY : r % 3 == 1 ? -INFINITY : u * 1e300 * (r % 2 ? -1 : 1); break;
            case 9: v[i] = 4.5; break;
            case 10: v[i] = r % 2 ? 1.0 : 2.0; break;
            case 11: v[i] = r % 100 == 0 ? 1e308 : u; break;  // one far value: everything else in one bucket
            case 12: v[i] = std::ldexp(1.0 + u, int(r % 2000) - 1000) * (r % 2 ? -1 : 1); break;
            default: v[i] = r % 7 == 0 ? from_bits(0xfff0000000000001ULL + (r & 0xff)) : std::floor(u * 1000) / 8; break;
        }
    }
    return v;
}

TEST(SortKernels, DistributionPathsKeepTheStableOrderBitForBit) {
    for (int kind = 0; kind < 14; ++kind) {
        for (std::size_t n : {std::size_t(4095), std::size_t(4096), std::size_t(4097), std::size_t(20000), std::size_t(1 << 20)}) {
            SCOPED_TRACE(kind * 10000000 + int(n));
            const auto x = shaped(n, kind);
            const std::vector<std::int64_t> want = stable_positions(x);
            std::vector<std::int64_t> got(n);
            argsort_f64_run(x.data(), n, got.data());
            ASSERT_EQ(got, want);
            auto y = x;
            sort_f64_run(y.data(), n, true);
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bits_of(y[i]), bits_of(x[std::size_t(want[i])])) << i;
        }
    }
}

TEST(SortKernels, MatmulMatchesTheTripleLoop) {
    const std::uint64_t n = 37, k = 300, m = 23;
    std::vector<double> a(n * k), b(k * m), c(n * m);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = double(i % 13) - 6;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = double(i % 7) * 0.5;
    matmul_f64(a.data(), b.data(), c.data(), n, k, m);
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < m; ++j) {
            double s = 0;
            for (std::uint64_t q = 0; q < k; ++q) s += a[i * k + q] * b[q * m + j];
            ASSERT_EQ(c[i * m + j], s);
        }
}

}  // namespace
}  // namespace tw::numpy
