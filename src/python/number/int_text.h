// Decimal text of integers that fit in 64 bits, made without allocating.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tw::py {

namespace int_text_detail {
// The two digits of v start at index 2 * v: 42 is at 84. The last element is the terminating zero.
inline constexpr char kPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
}  // namespace int_text_detail

// 10^0 .. 10^19, every power of ten an unsigned 64-bit word holds.
inline constexpr std::uint64_t kPowersOfTen[20] = {1ULL,
                                                   10ULL,
                                                   100ULL,
                                                   1000ULL,
                                                   10000ULL,
                                                   100000ULL,
                                                   1000000ULL,
                                                   10000000ULL,
                                                   100000000ULL,
                                                   1000000000ULL,
                                                   10000000000ULL,
                                                   100000000000ULL,
                                                   1000000000000ULL,
                                                   10000000000000ULL,
                                                   100000000000000ULL,
                                                   1000000000000000ULL,
                                                   10000000000000000ULL,
                                                   100000000000000000ULL,
                                                   1000000000000000000ULL,
                                                   10000000000000000000ULL};

// Writes the decimal digits of `u` so that they end just before `end`; the first digit's address.
inline char* write_decimal_backwards(char* end, std::uint64_t u) {
    // For 12345 this writes "45", then "23", then "1", moving left, and returns the address of the
    // "1". Zero gives "0". The caller must provide room before `end` for all digits, up to 20 for
    // the largest word.
    char* p = end;
    while (u >= 100) {
        p -= 2;
        std::memcpy(p, int_text_detail::kPairs + (u % 100) * 2, 2);
        u /= 100;
    }
    if (u >= 10) {
        p -= 2;
        std::memcpy(p, int_text_detail::kPairs + u * 2, 2);
    } else {
        *--p = char('0' + u);
    }
    return p;
}

// The text sits at the right end of the array and `start` is an offset, not a pointer, so a copied
// object stays valid. The view points into the object and must not outlive it.
struct IntDecimal {
    char digits[20];  // "-9223372036854775808" is the longest; the text ends the array
    std::uint8_t start = 20;
    std::string_view view() const { return {digits + start, std::size_t(20 - start)}; }
};

inline IntDecimal int_decimal_digits(std::int64_t v) {
    IntDecimal d;
    // Negating as unsigned gives 2^63 for the smallest value, where -v would overflow. Its 19
    // digits and the sign fill the array exactly, leaving `start` at 0.
    const std::uint64_t magnitude = v < 0 ? 0 - std::uint64_t(v) : std::uint64_t(v);
    char* p = write_decimal_backwards(d.digits + 20, magnitude);
    if (v < 0) *--p = '-';
    d.start = std::uint8_t(p - d.digits);
    return d;
}

// The temporary lives until the end of the full expression, so its view is still valid while the
// string copies it.
inline std::string int_decimal(std::int64_t v) { return std::string(int_decimal_digits(v).view()); }

}  // namespace tw::py
