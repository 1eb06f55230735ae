// Fixed, unkeyed hashes of Python values: numbers modulo the Mersenne prime 2^61 - 1, bytes and
// strings by SipHash-1-3 with a zero key, and the lane combiners of tuples, slices and
// frozensets. Every run of the machine gives the same hash for the same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <gmp.h>

namespace tw::py {

inline constexpr std::int64_t kNoneHash = 0xFCA86420;
inline constexpr std::uint64_t kHashModulus = (std::uint64_t(1) << 61) - 1;
inline constexpr std::int64_t kInfHash = 314159;
inline constexpr std::uint64_t kImagMultiplier = 1000003;

// SipHash-1-3 with both keys zero over `data`, as an unsigned word.
std::uint64_t siphash13(std::string_view data);

std::int64_t py_hash_int(std::int64_t x);
// The hash of an int inside the modulus, answered inline: itself, with -1 as -2. None outside it.
inline std::optional<std::uint64_t> small_int_hash(std::int64_t x) {
    if (x <= -std::int64_t(kHashModulus) || x >= std::int64_t(kHashModulus)) return std::nullopt;
    return std::uint64_t(x == -1 ? -2 : x);
}
// The work units that hashing a str of `size` bytes charges: one, then one per 32 bytes.
inline constexpr std::uint64_t str_hash_units(std::size_t size) { return 1 + size / 32; }
std::int64_t py_hash_u64(std::uint64_t x);
std::int64_t py_hash_bigint(mpz_srcptr x);
std::int64_t py_hash_float(double x);
std::int64_t py_hash_complex(double re, double im);
// 0 for empty input; SipHash-1-3 otherwise, -1 mapped to -2.
std::int64_t py_hash_bytes(std::string_view data);
// The hash of a str given as UTF-8: its code points in the fixed width of the widest one.
std::int64_t py_hash_str(std::string_view utf8);
// `py_hash_str` of an ASCII text of at most 15 bytes held little-endian in two words (bytes 0..7
// in `lo`, 8..14 in the low bytes of `hi`), every byte past the `n` of the text zero; none when a
// byte is not ASCII.
std::optional<std::int64_t> py_hash_short_ascii(std::uint64_t lo, std::uint64_t hi, std::size_t n);

std::int64_t py_hash_tuple_lanes(std::span<const std::int64_t> lanes);
std::int64_t py_hash_slice_lanes(std::span<const std::int64_t> lanes);
std::int64_t py_hash_frozenset_lanes(std::span<const std::int64_t> lanes);

// The content identity of a value without a heap identity: SipHash-1-3 of the bytes fed for it,
// placed in [0x500000000000, 0x5FFFFFFFFFF0].
std::int64_t py_identity_from_bytes(std::string_view fed);

}  // namespace tw::py
