// Element byte forms, float16, NumericScalar conversions and the element text forms.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "numpy/elements.h"

namespace tw::numpy {
namespace {

TEST(Elements, ReadersDecodeLittleEndianBytes) {
    // The low byte comes first: FF 7F is 0x7FFF, or 32767, and 00 80 is 0x8000, or -32768.
    const unsigned char i16max[] = {0xFF, 0x7F}, i16min[] = {0x00, 0x80};
    EXPECT_EQ(element_read<std::int16_t>(i16max), 32767);
    EXPECT_EQ(element_read<std::int16_t>(i16min), -32768);
    // The real part comes first: 0x3F800000 is 1.0f and 0xC0000000 is -2.0f.
    const unsigned char c64[] = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0};
    C64 c = element_read<C64>(c64);
    EXPECT_EQ(c.re, 1.0f);
    EXPECT_EQ(c.im, -2.0f);
    // A bool byte other than 0 or 1 still reads as true, so 2 is used to catch a test of the low
    // bit alone.
    const unsigned char two = 2;
    EXPECT_TRUE(element_bytes_to_scalar(DTypeCode::Bool, &two).b);
}

TEST(Float16, Decoding) {
    EXPECT_EQ(f16_to_f64(0x0001), std::ldexp(1.0, -24));
    // The largest subnormal, 1023 steps of 2^-24. The next pattern, 0x0400, is the first normal
    // value, at 1024 steps.
    EXPECT_EQ(f16_to_f64(0x03FF), 1023 * std::ldexp(1.0, -24));
    EXPECT_EQ(f16_to_f64(0x0400), std::ldexp(1.0, -14));
    EXPECT_EQ(f16_to_f64(0x7BFF), 65504.0);
    EXPECT_EQ(f16_to_f64(0xFC00), -INFINITY);
    // -0.0 compares equal to 0, so the sign bit has to be checked apart.
    EXPECT_TRUE(std::signbit(f16_to_f64(0x8000)) && f16_to_f64(0x8000) == 0);
    // Compared as bits since a NaN is unequal to itself. The payload 0x201 must move up by 13, the
    // difference between the 23 and 10 fraction bits.
    const std::uint32_t nan_bits = std::bit_cast<std::uint32_t>(f16_bits_to_f32(0x7E01));
    EXPECT_EQ(nan_bits, 0x7FC00000u | (0x201u << 13));
}

TEST(Float16, EncodingRoundsToNearestEven) {
    // 65520 lies halfway between 65504 and 65536 and goes to infinity, the even side. 2^-25 is
    // halfway between 0 and the smallest subnormal and goes to 0, while the next double above it
    // must give 1; rounding to float first would lose that difference. 1 + 2^-11 ties down to
    // 0x3C00 and 1 + 3 * 2^-11 ties up to 0x3C02.
    struct Case {
        double x;
        std::uint16_t bits;
    } cases[] = {
        {65504, 0x7BFF}, {65519.99, 0x7BFF}, {65520, 0x7C00}, {std::ldexp(1.0, -25), 0x0000},
        {std::nextafter(std::ldexp(1.0, -25), 1.0), 0x0001}, {1 + std::ldexp(1.0, -11), 0x3C00},
        {1 + 3 * std::ldexp(1.0, -11), 0x3C02}, {0.1, 0x2E66}, {1e-8, 0x0000}, {-2.0, 0xC000},
        {std::ldexp(1.0, -15), 0x0200}, {1e300, 0x7C00},
    };
    for (const Case& c : cases) EXPECT_EQ(f16_from_f64(c.x), c.bits) << c.x;
    EXPECT_EQ(f16_from_f64(NAN), 0x7E00);
    EXPECT_EQ(f16_from_f64(-NAN), 0xFE00);
    // Every finite pattern survives a round trip.
    for (std::uint32_t h = 0; h < 0x10000; ++h)
        if ((h & 0x7C00) != 0x7C00) {
            // Bits are compared, not values, so both zeros are told apart. With infinities and
            // NaNs left out, 63488 patterns are checked.
            EXPECT_EQ(f16_from_f64(f16_to_f64(std::uint16_t(h))), h);
        }
}

TEST(NumericScalar, Conversions) {
    // NaN and floats outside the int64 range all become INT64_MIN, whichever end they pass.
    EXPECT_EQ(NumericScalar::of_float(NAN).to_i64(), INT64_MIN);
    EXPECT_EQ(NumericScalar::of_float(1e19).to_i64(), INT64_MIN);
    EXPECT_EQ(NumericScalar::of_float(-1e19).to_i64(), INT64_MIN);
    EXPECT_EQ(NumericScalar::of_float(-1.5).to_i64(), -1);
    // Integers wrap instead: UINT64_MAX has the bits of -1.
    EXPECT_EQ(NumericScalar::of_uint(UINT64_MAX).to_i64(), -1);
    EXPECT_EQ(NumericScalar::of_float(-1.0).to_u64(), UINT64_MAX);
    // 1e19 is above INT64_MAX but below 2^64, so it converts exactly. From 2^64 up, and for NaN,
    // the result is 2^63.
    EXPECT_EQ(NumericScalar::of_float(1e19).to_u64(), 10000000000000000000ULL);
    EXPECT_EQ(NumericScalar::of_float(18446744073709551616.0).to_u64(), 1ULL << 63);
    EXPECT_EQ(NumericScalar::of_float(INFINITY).to_u64(), 1ULL << 63);
    EXPECT_EQ(NumericScalar::of_float(NAN).to_u64(), 1ULL << 63);
    EXPECT_TRUE(NumericScalar::of_float(NAN).is_truthy());
    EXPECT_TRUE(NumericScalar::of_complex(0.0, NAN).is_truthy());
    EXPECT_FALSE(NumericScalar::of_complex(0.0, -0.0).is_truthy());
    unsigned char b[16] = {};
    element_write_scalar(DTypeCode::UInt8, NumericScalar::of_int(300), b);
    // 300 - 256 = 44: the integer is cut to its low byte.
    EXPECT_EQ(b[0], 44);
    element_write_scalar(DTypeCode::Int8, NumericScalar::of_float(1e300), b);
    EXPECT_EQ(std::int8_t(b[0]), 0);  // the low bits of INT64_MIN
}

TEST(TextForms, Floats) {
    // The mode picks the precision whose shortest round-trip digits are printed: 0 for float16, 1
    // for float32, 2 for float64. It also sets where the exponent form starts, at 1e3, 1e6 and
    // 1e16. In mode 0, 65504 prints as 6.55e+04 because 65500 already rounds back to it.
    struct Case {
        int mode;
        double x;
        std::string text;
    } cases[] = {
        {2, 0.1, "0.1"}, {2, 1e16, "1e+16"}, {2, 9999999999999998.0, "9999999999999998.0"}, {2, 1e-4, "0.0001"},
        {2, 9.9e-05, "9.9e-05"}, {2, 123456789.0, "123456789.0"}, {2, -0.0, "-0.0"}, {2, 2.5e-300, "2.5e-300"},
        {2, 1e100, "1e+100"}, {2, 1.5e-05, "1.5e-05"}, {2, 12.5, "12.5"}, {2, 0.0625, "0.0625"}, {2, 7.0, "7.0"},
        {2, NAN, "nan"}, {2, -INFINITY, "-inf"},
        {1, double(0.1f), "0.1"}, {1, 1e6, "1e+06"}, {1, 999999.0, "999999.0"},
        {0, f16_to_f64(f16_from_f64(0.1)), "0.1"}, {0, 1000.0, "1e+03"}, {0, 999.5, "999.5"}, {0, 65504.0, "6.55e+04"},
    };
    for (const Case& c : cases) EXPECT_EQ(float_text(c.mode, c.x), c.text) << c.x;
}

TEST(TextForms, ComplexAndIntegers) {
    EXPECT_EQ(complex_text(2, 1, 0), "(1+0j)");
    // A real part of +0 is dropped along with the parentheses; -0.0 is kept, as the next case
    // shows, so the sign is not lost.
    EXPECT_EQ(complex_text(2, 0, 1), "1j");
    EXPECT_EQ(complex_text(2, -0.0, 1), "(-0+1j)");
    EXPECT_EQ(complex_text(1, double(0.1f), double(0.2f)), "(0.1+0.2j)");
    EXPECT_EQ(complex_text(2, 1, -2), "(1-2j)");
    EXPECT_EQ(complex_text(2, INFINITY, NAN), "(inf+nanj)");
    EXPECT_EQ(complex_text(2, 0, NAN), "nanj");
    EXPECT_EQ(numeric_scalar_text(NumericScalar::of_bool(true), 2), "True");
    EXPECT_EQ(numeric_scalar_text(NumericScalar::of_uint(UINT64_MAX), 2), "18446744073709551615");
    // The dtype sets the precision here, so the widened 0.1f prints without the extra digits it
    // has as a double.
    EXPECT_EQ(numpy_scalar_text(DType::of(DTypeCode::Float32), NumericScalar::of_float(double(0.1f))), "0.1");
}

}  // namespace
}  // namespace tw::numpy
