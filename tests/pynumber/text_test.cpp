// Format specifications, number parsing and hashing against the host's python3.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "pynumber/table.h"
#include "python/number/format_spec.h"
#include "python/number/hash.h"
#include "python/number/number.h"
#include "python/number/parse.h"

namespace tw::py {
namespace {

using testing::decode_int;
using testing::decode_text;
using testing::encode_float_bits;
using testing::encode_int;
using testing::read_table;
using testing::unhex;

// The two-character "f:" is dropped and the rest read as the hex of the 64-bit pattern, so
// "f:3fe0000000000000" gives exactly 0.5. "f:nan" has to be caught first, because stoull would
// throw on "nan".
double decode_float(const std::string& f) {
    if (f == "f:nan") return std::nan("");
    const std::uint64_t bits = std::stoull(f.substr(2), nullptr, 16);
    double x;
    std::memcpy(&x, &bits, 8);
    return x;
}

// Writes an error as "!Class: message", the form in which the int_parse table's expected column is
// compared. A Resource error gets a fixed label and returns before detail() is read for a class
// name.
std::string encode_error(const PyError& e) {
    if (e.kind() == ErrorKindTag::Resource) return "!Resource: " + std::string(e.message());
    return "!" + std::string(e.detail()->class_name) + ": " + std::string(e.message());
}

// The prefix of a table value picks the formatter, and a value with none of the listed prefixes is
// read as an integer. The result comes back as one string: "s:" and the text, "!" with the
// exception and message, or "h:" with a length and hash, so callers need a single string
// comparison.
std::string format_any(const std::string& value, const std::string& spec) {
    FormatResult<std::string> r;
    if (value.starts_with("u:")) r = py_format_str(unhex(value.substr(2)), spec);
    else if (value.starts_with("b:")) r = format_integer(tw::BigInt(value[2] == '1'), spec, "bool");
    else if (value.starts_with("f:")) r = format_float(decode_float(value), spec);
    else if (value.starts_with("c:")) {
        // A complex value is "c:" and two bit patterns with a comma between. The "f:" is put back
        // on both halves so that decode_float reads them, a "nan" half included.
        const std::size_t comma = value.find(',');
        r = format_complex(decode_float("f:" + value.substr(2, comma - 2)), decode_float("f:" + value.substr(comma + 1)),
                           spec);
    } else {
        r = format_integer(decode_int(value), spec, "int");
    }
    if (!r) return "!" + std::string(r.error().exception) + ": " + r.error().message;
    // A result of 199 bytes or more is compared by its byte length and str hash, which keeps the
    // table small. A mismatch on an "h:" row can therefore come from py_hash_str as well as from
    // the formatter.
    if (r->size() > 198) return "h:" + std::to_string(r->size()) + ":" + std::to_string(py_hash_str(*r));
    return "s:" + *r;
}

TEST(FormatSpec, EveryFieldMatchesHostPython) {
    const auto rows = read_table("format.txt");
    // A truncated or empty table would otherwise pass with few or no comparisons made.
    ASSERT_GT(rows.size(), 1000u);
    int failures = 0;
    for (const auto& row : rows) {
        const std::string spec = unhex(row.fields[1]);
        const std::string got = format_any(row.fields[0], spec);
        // The && stops at a match, so the counter moves on mismatches alone. The first 30 are
        // printed in detail; later ones still count toward the check after the loop.
        if (got != row.fields[2] && ++failures <= 30)
            ADD_FAILURE() << "format.txt:" << row.line << ": format(" << row.fields[0].substr(0, 40) << ", '" << spec
                          << "')\n  want " << row.fields[2] << "\n  got  " << got;
    }
    EXPECT_EQ(failures, 0);
}

// Fixed notation ('f' and '%') and exponent notation ('e') are the exact binary value rounded half
// to even at the place the precision names, as the standard library's exact conversion writes
// them: ties, carries into a new digit, values whose scaled digits pass 64 bits, tiny and
// subnormal values, at every precision read in one word.
TEST(FormatSpec, FixedAndExponentNotationMatchTheExactConversion) {
    // 0.5, 1.5 and 2.5 at precision 0 are true ties and must give "0", "2" and "2". 9.5 and
    // 99999.5 carry into a new digit, giving "10" and "100000". 1.8e19 and 1.9e19 lie on either
    // side of 2^64, and 5e-324 is the smallest subnormal.
    std::vector<double> values = {0.0, 0.5, 1.5, 2.5, 0.125, 0.375, 1e15 + 0.5, 9007199254740993.0, 1.8e19, 1.9e19,
                                  123456789.0125, 5e-324, 1e-300, 2.2250738585072014e-308, 1e-20, 0.045, 1.005, 9.9995, 9.5, 0.95, 99999.5, 1e23, 1e-5, 123.456e-12};
    // A fixed seed gives the same values on every run, so a reported failure can be reproduced.
    std::uint64_t state = 0x243F6A8885A308D3ULL;
    for (int i = 0; i < 20000; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of a generator modulo 2^64 repeat with short periods, so the lowest 11 are
        // dropped and 53 are kept.
        const std::uint64_t r = state >> 11;
        // Random bits over exponents 2^-70 .. 2^70, and random short decimals.
        const double mantissa = 1.0 + double(r & ((std::uint64_t(1) << 40) - 1)) / double(std::uint64_t(1) << 40);
        // The low 40 bits of r make a mantissa in [1, 2). The 13 bits above them choose the
        // exponent: a remainder of 0 gives 2^-70 and 140 gives 2^70.
        values.push_back(std::ldexp(mantissa, int((r >> 40) % 141) - 70));
        // Three decimal places, from 0.000 to 999.999. Those ending in 5 lie on or very near a tie
        // at precision 2, where rounding the decimal text instead of the binary value would show.
        values.push_back(double(r % 1000000) / 1000.0);
    }
    int failures = 0;
    for (const double x : values) {
        for (int p = 0; p <= 18; ++p) {
            char want[512];
            // to_chars writes no terminating null, so the expected text is built from the range up
            // to the returned end. The longest text here, 1e23 with 18 places, needs 43 characters
            // of the 512.
            const auto end = std::to_chars(want, want + sizeof want, x, std::chars_format::fixed, p).ptr;
            const auto got = format_float(x, "." + std::to_string(p) + "f");
            ASSERT_TRUE(got.has_value());
            if (*got != std::string(want, end) && ++failures <= 20)
                ADD_FAILURE() << std::hexfloat << x << " ." << p << "f: want " << std::string(want, end) << " got " << *got;
        }
        for (int p = 0; p <= 18; ++p) {
            char want[512];
            char* const end = std::to_chars(want, want + sizeof want, x, std::chars_format::scientific, p).ptr;
            const auto got = format_float(x, "." + std::to_string(p) + "e");
            if (*got != std::string(want, end) && ++failures <= 20)
                ADD_FAILURE() << std::hexfloat << x << " ." << p << "e: want " << std::string(want, end) << " got " << *got;
        }
        char want[512];
        // The reference multiplies by 100 in double arithmetic and then rounds the product, so the
        // percent format is held to that same order: 0.125 becomes 12.5 and then "12.50%".
        const auto end = std::to_chars(want, want + sizeof want, x * 100, std::chars_format::fixed, 2).ptr;
        const auto got = format_float(x, ".2%");
        if (*got != std::string(want, end) + "%" && ++failures <= 20) ADD_FAILURE() << x << " .2%: got " << *got;
    }
    EXPECT_EQ(failures, 0);
}

// Both integer parsers run on every row. They are first compared with each other on the full value
// or message, and then py_int_parse is compared with the table.
TEST(NumberParse, IntOfEveryBaseMatchesHostPython) {
    int failures = 0;
    for (const auto& row : read_table("int_parse.txt")) {
        const std::string text = decode_text(row.fields[0]);
        auto r = py_int_parse(text, std::stoll(row.fields[1]));
        std::string got = r ? encode_int(*r) : encode_error(r.error());
        // The same integer as a word exactly when it fits one, and the same error.
        auto v = py_int_parse_value(text, std::stoll(row.fields[1]));
        const std::string as_value = !v                                      ? encode_error(v.error())
                                     : std::holds_alternative<std::int64_t>(*v) ? encode_int(tw::BigInt(std::get<std::int64_t>(*v)))
                                                                                : encode_int(std::get<tw::BigInt>(*v));
        // Equal digits are not enough: a BigInt that would fit in 64 bits is also a failure, so a
        // caller may take the BigInt alternative to mean that the value is out of word range.
        if (as_value != got || (v && std::holds_alternative<tw::BigInt>(*v) && std::get<tw::BigInt>(*v).to_i64().has_value()))
            ADD_FAILURE() << "int_parse.txt:" << row.line << ": py_int_parse_value gives " << as_value.substr(0, 120);
        // Messages over 200 bytes are cut to 60 and "..." to match the table. This must come after
        // the comparison above, which needs the uncut text from both parsers.
        if (!r && r.error().message().size() > 200) got = "!ValueError: " + std::string(r.error().message().substr(0, 60)) + "...";
        const std::string& want = row.fields[2];
        if (got != want && ++failures <= 20)
            ADD_FAILURE() << "int_parse.txt:" << row.line << ": int(" << text.substr(0, 40) << ", " << row.fields[1]
                          << ")\n  want " << want.substr(0, 120) << "\n  got  " << got.substr(0, 120);
    }
    EXPECT_EQ(failures, 0);
}

// Any refusal is reduced to "error" on both sides, so this checks which texts are refused and not
// the wording. Accepted values are compared in encoded form, since comparing doubles would treat
// 0.0 and -0.0 as equal and nan as unequal to itself.
TEST(NumberParse, FloatTextMatchesHostPython) {
    for (const auto& row : read_table("float_parse.txt")) {
        const std::string text = unhex(row.fields[0]);
        auto r = py_float_from_text(text);
        const std::string got = r ? "f:" + encode_float_bits(*r) : "error";
        const std::string want = row.fields[1].starts_with("!") ? "error" : row.fields[1];
        EXPECT_EQ(got, want) << "float('" << text << "')";
    }
}

// The reader takes the longest number that starts at the given offset and reports the index just
// past it. What follows is left to the caller, like the "j" of "1e5j" at index 3.
TEST(NumberParse, FloatPrefixReader) {
    auto p = py_float_parse("1e5j", 0);
    EXPECT_TRUE(p.found);
    EXPECT_EQ(p.value, 100000.0);
    EXPECT_EQ(p.end, 3u);
    p = py_float_parse("-InFiNiTy", 0);
    EXPECT_TRUE(p.found && std::isinf(p.value) && p.value < 0 && p.end == 9);
    // "infinit" is not the long spelling, so the reader falls back to the "inf" it has already
    // passed and ends at 3.
    p = py_float_parse("infinit", 0);
    EXPECT_EQ(p.end, 3u);
    p = py_float_parse("1_0", 0);
    EXPECT_EQ(p.end, 1u);
    // An exponent without digits is given back whole: the number is "1" and ends before the "e".
    p = py_float_parse("1e+", 0);
    EXPECT_EQ(p.end, 1u);
    EXPECT_FALSE(py_float_parse("+.", 0).found);
    // The end is an index into the whole text and not a length: ".5" starts at 1 and ends at 3.
    p = py_float_parse("x.5y", 1);
    EXPECT_TRUE(p.found && p.value == 0.5 && p.end == 3);
}

// Splits a comma list of element hashes: "3,-7" gives 3 and -7. An empty list gives no lanes,
// which is how an empty container is written. The end of the text stands in for the comma that the
// last number lacks.
std::vector<std::int64_t> lanes_of(const std::string& list) {
    std::vector<std::int64_t> out;
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        out.push_back(std::stoll(list.substr(start, comma - start)));
        start = comma + 1;
    }
    return out;
}

// Containers appear in the table as the hashes of their elements, so these rows test how hashes
// are combined, apart from how the elements are hashed.
TEST(Hashing, NumbersStringsAndContainersMatchHostPython) {
    for (const auto& row : read_table("hash.txt")) {
        const std::string& v = row.fields[0];
        std::int64_t got;
        if (v.starts_with("u:")) got = py_hash_str(unhex(v.substr(2)));
        else if (v.starts_with("y:")) got = py_hash_bytes(unhex(v.substr(2)));
        else if (v.starts_with("n:")) got = kNoneHash;
        else if (v.starts_with("b:")) got = py_hash_int(v[2] == '1');
        else if (v.starts_with("f:")) got = py_hash_float(decode_float(v));
        else if (v.starts_with("c:")) {
            const std::size_t comma = v.find(',');
            got = py_hash_complex(decode_float("f:" + v.substr(2, comma - 2)), decode_float("f:" + v.substr(comma + 1)));
        } else if (v.starts_with("T:")) got = py_hash_tuple_lanes(lanes_of(v.substr(2)));
        else if (v.starts_with("F:")) got = py_hash_frozenset_lanes(lanes_of(v.substr(2)));
        else {
            // An integer that fits a word is hashed through both the word and the BigInt function.
            // The two must agree, because equal integers have to hash alike however they are
            // stored.
            const tw::BigInt i = decode_int(v);
            got = i.to_i64() ? py_hash_int(*i.to_i64()) : py_hash_bigint(i.raw());
            EXPECT_EQ(py_hash_bigint(i.raw()), std::stoll(row.fields[1])) << v;
        }
        EXPECT_EQ(got, std::stoll(row.fields[1])) << "hash.txt:" << row.line << ": " << v;
    }
}

// The two-word hash of short ASCII texts is the general str hash, at every length up to 15 and
// at the block boundary; a byte outside ASCII is left to the general hash.
TEST(Hashing, ShortAsciiWordsMatchTheStrHash) {
    const std::string texts[] = {"", "a", "ab", "w1", "w4999", "abcdefg", "abcdefgh", "abcdefghi", "0123456789abcde",
                                 "key", " ", "\x01\x7f", "zzzzzzzzzzzzzzz"};
    for (const std::string& t : texts) {
        // The zeroed buffer keeps the bytes past the text at zero in both words.
        unsigned char bytes[16] = {};
        std::memcpy(bytes, t.data(), t.size());
        std::uint64_t lo = 0, hi = 0;
        // Shifts place the first byte lowest whatever the host's byte order: "ab" gives lo =
        // 0x6261 and hi = 0, and a ninth byte lands in the low byte of hi.
        for (int i = 0; i < 8; ++i) lo |= std::uint64_t(bytes[i]) << (8 * i), hi |= std::uint64_t(bytes[8 + i]) << (8 * i);
        EXPECT_EQ(py_hash_short_ascii(lo, hi, t.size()), std::optional(py_hash_str(t))) << t;
    }
    EXPECT_EQ(py_hash_short_ascii(0xA9C3, 0, 2), std::nullopt);  // "é" in UTF-8
    // Here the byte with its high bit set is the ninth, so the ASCII check has to cover the second
    // word too.
    EXPECT_EQ(py_hash_short_ascii(0, 0x80, 9), std::nullopt);
}

TEST(Hashing, FixedValues) {
    EXPECT_EQ(py_hash_str("abc"), -4594863902769663758);
    // str and bytes with the same ASCII content share one hash.
    EXPECT_EQ(py_hash_bytes("abc"), -4594863902769663758);
    const std::int64_t pair[] = {py_hash_int(1), py_hash_int(2)};
    EXPECT_EQ(py_hash_tuple_lanes(pair), -3550055125485641917);
    EXPECT_EQ(py_hash_tuple_lanes({}), 5740354900026072187);
    const std::int64_t slice[] = {py_hash_int(1), py_hash_int(2), py_hash_int(3)};
    EXPECT_EQ(py_hash_slice_lanes(slice), -2340833382717974474);
    // CPython hashes a range as the tuple (length, start, step), with None for parts that do not
    // matter. This triple is a range of one element, 3, and the one below is an empty range.
    const std::int64_t one_three[] = {py_hash_int(1), py_hash_int(3), kNoneHash};
    EXPECT_EQ(py_hash_tuple_lanes(one_three), 3985224588053030672);
    const std::int64_t empty_range[] = {py_hash_int(0), kNoneHash, kNoneHash};
    EXPECT_EQ(py_hash_tuple_lanes(empty_range), 2676694398852732306);
    EXPECT_EQ(py_hash_frozenset_lanes({}), 133146708735736);
    // Numeric hashes work modulo 2^61 - 1, where the inverse of 2 is 2^60, the value expected for
    // 0.5.
    EXPECT_EQ(py_hash_float(0.5), 1152921504606846976);
    // The imaginary part's hash is multiplied by 1000003 and added to the real part's: 1 + 2 *
    // 1000003 = 2000007.
    EXPECT_EQ(py_hash_complex(1, 2), 2000007);
    // 2^63 is 4 * 2^61, which leaves 4 modulo 2^61 - 1, and the sign is put back afterwards.
    EXPECT_EQ(py_hash_int(std::numeric_limits<std::int64_t>::min()), -4);
}

TEST(Hashing, IdentityRange) {
    // The length is passed explicitly because the bytes contain zeros, at which a plain literal
    // would end. After the first byte, the other eight are 1 as a little-endian integer here and
    // 1.0 as a double in the next string.
    const std::int64_t a = py_identity_from_bytes(std::string("\x01\x01\0\0\0\0\0\0\0", 9));
    const std::int64_t b = py_identity_from_bytes(std::string("\x02\0\0\0\0\0\0\xf0\x3f", 9));
    EXPECT_NE(a, b);
    for (std::int64_t id : {a, b}) {
        EXPECT_GE(id, 0x500000000000);
        EXPECT_LE(id, 0x5FFFFFFFFFF0);
        EXPECT_EQ(id % 16, 0);
    }
}

// The argument reads as a count of bits: four bits reach 15, which has two digits, and 2^333 - 1
// has 101. A bound may be larger than needed but must not be smaller, hence the GE for 333.
TEST(NumberParse, DigitBound) {
    EXPECT_EQ(py_int_decimal_digits_bound(0), 1u);
    EXPECT_EQ(py_int_decimal_digits_bound(4), 2u);
    EXPECT_GE(py_int_decimal_digits_bound(333), 101u);
    EXPECT_EQ(py_int_decimal_digits_bound(~std::uint64_t(0)), 184467440737096u);
}

}  // namespace
}  // namespace tw::py
