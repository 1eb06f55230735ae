// The arithmetic kernel against the host's python3: every operator on int, bool and float pairs
// (small, big, negative, zero, infinite and NaN operands), divmod, three-argument pow and round.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <map>

#include "pynumber/table.h"
#include "python/number/number.h"

namespace tw::py {
namespace {

using testing::decode_int;
using testing::encode_float_bits;
using testing::encode_int;
using testing::read_table;

// Work is free; memory stops at 1 GiB.
struct TestCharges final : NumberCharges {
    // Running totals of what the kernel has charged. Tests read them directly, and some reset work
    // between calls or lower memory_limit before the first charge.
    std::uint64_t work = 0, memory = 0, memory_limit = std::uint64_t(1) << 30;
    PyStatus charge_work(std::uint64_t units) override {
        work += units;
        return {};
    }
    PyStatus charge_memory(std::uint64_t bytes) override {
        // The room left is found by subtraction, which cannot wrap while memory stays at or below
        // the limit, whereas memory + bytes could overflow for a huge request. A refused charge
        // leaves the total as it was.
        if (bytes > memory_limit - memory) return fail(PyError::resource("memory limit exceeded"));
        memory += bytes;
        return {};
    }
};

// A big integer is owned by the operand, or with `keep` read in place from a copy kept there.
NumberOperand decode_operand(const std::string& f, std::deque<tw::BigInt>* keep = nullptr) {
    // Booleans become the small integers 0 and 1, so their type is lost here. A test that needs a
    // bool result has to look at the field itself.
    if (f.starts_with("b:")) return NumberOperand::of_small(f[2] == '1');
    if (f.starts_with("f:")) {
        if (f == "f:nan") return NumberOperand::of_float(std::numeric_limits<double>::quiet_NaN());
        // Floats are written as the hexadecimal bits of the double, so a value such as -0.0
        // arrives exactly, with no decimal rounding.
        const std::uint64_t bits = std::stoull(f.substr(2), nullptr, 16);
        double x;
        std::memcpy(&x, &bits, 8);
        return NumberOperand::of_float(x);
    }
    tw::BigInt v = decode_int(f);
    // An integer that fits 64 bits is passed as small even when `keep` is given, so only larger
    // ones are ever read in place.
    if (auto s = v.to_i64()) return NumberOperand::of_small(*s);
    // The operand holds a pointer into the deque. Adding at the end of a deque leaves its existing
    // elements where they are, so the first operand's pointer stays good when the second is added;
    // a vector could move them. The deque must outlive the operand.
    if (keep) return NumberOperand::of_big_view(keep->emplace_back(std::move(v)).raw());
    return NumberOperand::of_big(std::move(v));
}

// Resource errors get a fixed label and are handled first; the others are named by the class in
// their detail. The leading "!" keeps an error from being mistaken for a value.
std::string encode_error(const PyError& e) {
    if (e.kind() == ErrorKindTag::Resource) return "!Resource: " + std::string(e.message());
    return "!" + std::string(e.detail()->class_name) + ": " + std::string(e.message());
}

// Turns a result into the text form used in the tables, so one string comparison checks the kind
// and the value together. Floats are written by their bits, so a result of 0.0 does not match an
// expected -0.0.
std::string encode(const NumberResult& r) {
    if (!r) return encode_error(r.error());
    switch (r->kind) {
        case NumberValue::NotHandled: return "~";
        case NumberValue::Small: return encode_int(tw::BigInt(r->small));
        case NumberValue::Big: return encode_int(*r->big);
        case NumberValue::Float: return "f:" + encode_float_bits(r->real);
        case NumberValue::Complex: return "c:" + encode_float_bits(r->real) + "," + encode_float_bits(r->imag);
    }
    // Reached only if the kind is none of those listed above.
    return "?";
}

// Looked up with at(), which throws on an operator missing from the map, so a new operator in a
// table needs an entry here.
const std::map<std::string, BinaryOp> kOps = {
    {"+", BinaryOp::Add},         {"-", BinaryOp::Subtract},   {"*", BinaryOp::Multiply},
    {"**", BinaryOp::Power},      {"/", BinaryOp::Divide},     {"//", BinaryOp::FloorDivide},
    {"%", BinaryOp::Remainder},   {"<<", BinaryOp::LeftShift}, {">>", BinaryOp::RightShift},
    {"&", BinaryOp::BitwiseAnd},  {"^", BinaryOp::BitwiseXor}, {"|", BinaryOp::BitwiseOr},
};

TEST(NumberKernel, BinaryOperatorsMatchHostPython) {
    const auto rows = read_table("arith.txt");
    // Without this, a table that was missing or cut short could pass by running few rows or none.
    ASSERT_GT(rows.size(), 1000u);
    int failures = 0;
    // The whole table runs twice: first with operands that own their big integers, then with
    // operands that point at integers kept outside.
    for (const bool borrowed : {false, true})
    for (const auto& row : rows) {
        TestCharges charges;
        std::deque<tw::BigInt> keep;
        const BinaryOp op = kOps.at(row.fields[1]);
        std::string got;
        // When both operands are bools, the bitwise function is tried first, since & ^ and | of
        // two bools give a bool in Python. If it returns nothing, the row goes through the number
        // kernel, where the bools count as 0 and 1.
        const bool bools = row.fields[0].starts_with("b:") && row.fields[2].starts_with("b:");
        if (auto r = bools ? py_bool_bitwise(op, row.fields[0] == "b:1", row.fields[2] == "b:1") : std::nullopt) {
            got = *r ? "b:1" : "b:0";
        } else {
            NumberOperand a = decode_operand(row.fields[0], borrowed ? &keep : nullptr);
            NumberOperand b = decode_operand(row.fields[2], borrowed ? &keep : nullptr);
            // A copy of the kept integers, taken after both operands are decoded and before the
            // call, so the comparison below catches a kernel that writes its result over an
            // operand. In the first pass both deques are empty.
            const std::deque<tw::BigInt> before = keep;
            got = encode(py_number_binary_op(charges, std::move(a), std::move(b), op));
            // Operands read in place are left as they were.
            EXPECT_TRUE(keep == before) << "arith.txt:" << row.line;
        }
        // The counter goes up only on a mismatch, because && stops at the first false part. The
        // first 20 are reported with their texts cut to 200 characters; later ones are only
        // counted and show in the final check.
        if (got != row.fields[3] && ++failures <= 20)
            ADD_FAILURE() << "arith.txt:" << row.line << (borrowed ? " (read in place): " : ": ") << row.fields[0]
                          << " " << row.fields[1] << " " << row.fields[2] << "\n  want " << row.fields[3].substr(0, 200) << "\n  got  "
                          << got.substr(0, 200);
    }
    EXPECT_EQ(failures, 0);
}

TEST(NumberKernel, DivmodMatchesHostPython) {
    int failures = 0;
    for (const bool borrowed : {false, true})
    for (const auto& row : read_table("divmod.txt")) {
        TestCharges charges;
        std::deque<tw::BigInt> keep;
        // The operands are const and passed by copy, because both the quotient and the remainder
        // need them. The row's operator field is not read here.
        const NumberOperand a = decode_operand(row.fields[0], borrowed ? &keep : nullptr),
                            b = decode_operand(row.fields[2], borrowed ? &keep : nullptr);
        auto q = py_number_binary_op(charges, a, b, BinaryOp::FloorDivide);
        std::string got;
        // An error or an unhandled pair from the floor division is the answer for the whole
        // divmod, and the remainder is then not computed.
        if (!q || q->kind == NumberValue::NotHandled) {
            got = encode(q);
        } else {
            auto r = py_number_binary_op(charges, a, b, BinaryOp::Remainder);
            // The conditional binds looser than &&, so the pair is built only when the remainder
            // succeeded and was handled. Otherwise the remainder's own error or "~" becomes the
            // answer.
            got = r && r->kind != NumberValue::NotHandled ? "t:(" + encode(q) + ";" + encode(r) + ")" : encode(r);
        }
        if (got != row.fields[3] && ++failures <= 20)
            ADD_FAILURE() << "divmod.txt:" << row.line << ": want " << row.fields[3] << " got " << got;
    }
    EXPECT_EQ(failures, 0);
}

TEST(NumberKernel, ModularPowerMatchesHostPython) {
    int failures = 0;
    for (const auto& row : read_table("pow3.txt")) {
        TestCharges charges;
        // The three arguments are the first three fields, in the order pow takes them, and the
        // fourth is the expected result. All are decoded as owned operands.
        const std::string got = encode(py_int_pow_mod(charges, decode_operand(row.fields[0]),
                                                      decode_operand(row.fields[1]), decode_operand(row.fields[2])));
        if (got != row.fields[3] && ++failures <= 20)
            ADD_FAILURE() << "pow3.txt:" << row.line << ": want " << row.fields[3] << " got " << got;
    }
    EXPECT_EQ(failures, 0);
}

TEST(NumberKernel, RoundMatchesHostPython) {
    int failures = 0;
    for (const auto& row : read_table("round.txt")) {
        TestCharges charges;
        const NumberOperand x = decode_operand(row.fields[0]);
        std::optional<std::int64_t> n;
        // A bare "n:" means that no digit count was given. Any other count must fit 64 bits, since
        // the optional from to_i64() is read without a test.
        if (row.fields[1] != "n:") n = *decode_int(row.fields[1]).to_i64();
        // In Python round(2.5) is the int 2 but round(2.5, 0) is the float 2.0, so the float path
        // is handed the optional itself. For an int a missing count and 0 give the same result, so
        // 0 stands in for it.
        const std::string got = x.kind == NumberOperand::Float
                                    ? encode(py_float_round(x.real, n))
                                    : encode(py_int_round(charges, x, n.value_or(0)));
        if (got != row.fields[2] && ++failures <= 20)
            ADD_FAILURE() << "round.txt:" << row.line << ": " << row.fields[0] << " " << row.fields[1] << " want "
                          << row.fields[2] << " got " << got;
    }
    EXPECT_EQ(failures, 0);
}

// The charges come before the work: a huge power or shift fails on the budget, not on an
// allocation of its size.
TEST(NumberKernel, HugeResultsFailOnTheBudgetFirst) {
    TestCharges charges;
    // The limit is lowered to 64 MiB because the usual 1 GiB could let the power through: 3 has
    // two bits, and two bits times 4,000,000,000 is 8e9 bits, or about 1e9 bytes, just under 1
    // GiB.
    charges.memory_limit = std::uint64_t(1) << 26;
    auto p = py_number_binary_op(charges, NumberOperand::of_small(3), NumberOperand::of_small(4'000'000'000),
                                 BinaryOp::Power);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "memory limit exceeded");
    // A shift by 2^40 asks for about 2^40 bits, which is 128 GiB.
    auto s = py_number_binary_op(charges, NumberOperand::of_small(1), NumberOperand::of_small(std::int64_t(1) << 40),
                                 BinaryOp::LeftShift);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "memory limit exceeded");
    // A negative count must give its own message and not reach the memory charge. The total of 0
    // below covers all three calls, since refused charges add nothing.
    auto r = py_number_binary_op(charges, NumberOperand::of_small(1), NumberOperand::of_small(-1), BinaryOp::LeftShift);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "negative shift count");
    EXPECT_EQ(charges.memory, 0u);
}

// The 64-bit shift and power answer what the general path answers, with the same charges, and
// leave every other case (negative counts and exponents, results past 64 bits, zero bases) to
// it without charging.
TEST(NumberKernel, SmallShiftsAndPowersMatchTheGeneralPath) {
    const std::int64_t values[] = {0, 1, -1, 2, -3, 7, 62, 63, 64, 200, std::int64_t(1) << 40, -(std::int64_t(1) << 40),
                                   std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
    int answered = 0;
    for (const BinaryOp op : {BinaryOp::LeftShift, BinaryOp::RightShift, BinaryOp::Power, BinaryOp::Add}) {
        for (const std::int64_t a : values) {
            for (const std::int64_t b : values) {
                // The general path would really compute these: 7 to the power 2^40 is far beyond
                // what a test can hold. Larger exponents are therefore left out, while shifts keep
                // their huge counts because the memory charge refuses them early.
                if (op == BinaryOp::Power && b > 200) continue;  // no huge exponents on the general path here
                TestCharges fast, general;
                auto got = py_int_small_shift_or_power(fast, op, a, b);
                // There are three outcomes: a success holding nothing means the case was declined,
                // a success holding a value is an answer, and an error is a refused charge. This
                // line picks out the first, so `got` has to be tested before its inner optional.
                if (got && !*got) {
                    // A declined case goes on to the general path, which makes its own charges, so
                    // anything charged here would be counted twice.
                    EXPECT_EQ(fast.work + fast.memory, 0u) << a << " " << int(op) << " " << b;
                    continue;
                }
                // Refused charges count as answered too, since the fast path settled them itself.
                ++answered;
                auto want = py_number_binary_op(general, NumberOperand::of_small(a), NumberOperand::of_small(b), op);
                // A zero shifted by a huge count is refused by the memory charge on both paths.
                if (!got) {
                    ASSERT_FALSE(want) << a << " " << int(op) << " " << b;
                    EXPECT_EQ(got.error().message(), want.error().message());
                } else {
                    // A 64-bit answer must also be Small on the general path. The same number
                    // returned as Big would fail here, which holds that path to its normal form.
                    ASSERT_TRUE(want && want->kind == NumberValue::Small) << a << " " << int(op) << " " << b;
                    EXPECT_EQ(**got, want->small) << a << " " << int(op) << " " << b;
                }
                EXPECT_EQ(fast.work, general.work) << a << " " << int(op) << " " << b;
                EXPECT_EQ(fast.memory, general.memory) << a << " " << int(op) << " " << b;
            }
        }
    }
    // Guards the comparison itself: a fast path that declined everything would pass the loop
    // without one answer being compared.
    EXPECT_GT(answered, 100);
}

TEST(NumberKernel, WorkChargesFollowTheOperandSizes) {
    TestCharges charges;
    tw::BigInt big(1);
    mpz_mul_2exp(big.raw(), big.raw(), 64 * 16 - 1);  // 16 words
    (void)py_number_binary_op(charges, NumberOperand::of_big(big), NumberOperand::of_big(big), BinaryOp::Multiply);
    // The charge is the words of both operands plus the product of the sizes with a square root:
    // 16 + 16 + 16 * isqrt(16) = 32 + 64 = 96. The -1 in the shift above matters, since 2^1023 has
    // 1024 bits and fills exactly 16 words, while 2^1024 would need 17.
    EXPECT_EQ(charges.work, 16u + 16u + 16u * 4u);
    charges.work = 0;
    (void)py_number_binary_op(charges, NumberOperand::of_big(big), NumberOperand::of_small(3), BinaryOp::FloorDivide);
    // The small divisor counts as one word, so the total is 16 + 1 + 16 * 1 = 33. Work is reset
    // before each case because the counter only grows.
    EXPECT_EQ(charges.work, 16u + 1u + 16u * 1u);
    charges.work = 0;
    // 2 ** 640: 641 bits estimate 2 * 640 = 1280 bits, 20 words: 20 * isqrt(20) = 80.
    (void)py_number_binary_op(charges, NumberOperand::of_small(2), NumberOperand::of_small(640), BinaryOp::Power);
    EXPECT_EQ(charges.work, 80u);
    // Twenty words of 8 bytes are 160. Memory is never reset in this test, so the figure also
    // requires that the multiplication and the floor division before it charged none.
    EXPECT_EQ(charges.memory, 160u);
    // The small fast path charges nothing.
    charges.work = 0;
    (void)py_number_binary_op(charges, NumberOperand::of_small(2), NumberOperand::of_small(3), BinaryOp::Add);
    EXPECT_EQ(charges.work, 0u);
}

TEST(NumberKernel, IssueExamples) {
    TestCharges charges;
    auto p = py_number_binary_op(charges, NumberOperand::of_small(2), NumberOperand::of_small(10000), BinaryOp::Power);
    ASSERT_TRUE(p && p->kind == NumberValue::Big);
    // Powers of 2 modulo 7 repeat every three steps: 2, 4, 1. As 10000 = 3 * 3333 + 1, the
    // remainder is 2.
    EXPECT_EQ(encode(py_number_binary_op(charges, NumberOperand::of_big(*p->big), NumberOperand::of_small(7),
                                         BinaryOp::Remainder)),
              "i:2");  // 2**10000 % 7
    // The largest unsigned 64-bit number plus one is 2^64, a count that cannot even be read as a
    // 64-bit integer. It must fail with its own message, not with the memory limit's.
    tw::BigInt two64 = tw::BigInt::from_u64(~std::uint64_t(0)) + tw::BigInt(1);
    EXPECT_EQ(encode(py_number_binary_op(charges, NumberOperand::of_small(1), NumberOperand::of_big(two64),
                                         BinaryOp::LeftShift)),
              "!Resource: shift count is too large");
    // Floor division rounds down, not toward zero: -3.5 becomes -4, where C++ would give -3.
    EXPECT_EQ(encode(py_number_binary_op(charges, NumberOperand::of_small(-7), NumberOperand::of_small(2),
                                         BinaryOp::FloorDivide)),
              "i:-4");
}

TEST(NumberKernel, UnaryOperators) {
    TestCharges charges;
    const auto min64 = std::numeric_limits<std::int64_t>::min();
    // The negative of the lowest 64-bit integer is 2^63, one more than the type can hold, so
    // negation and absolute value must both move to a big result. The encoded digits are
    // hexadecimal.
    EXPECT_EQ(encode(py_int_unary_op(charges, NumberOperand::of_small(min64), UnaryOp::Negative)), "i:8000000000000000");
    EXPECT_EQ(encode(py_int_unary_op(charges, NumberOperand::of_small(min64), UnaryOp::Absolute)), "i:8000000000000000");
    EXPECT_EQ(encode(py_int_unary_op(charges, NumberOperand::of_small(1), UnaryOp::Invert)), "i:-2");
    // Negating by 0 - x would give +0.0 here; comparing bits catches that.
    EXPECT_EQ(encode(py_int_unary_op(charges, NumberOperand::of_float(0.0), UnaryOp::Negative)),
              "f:" + encode_float_bits(-0.0));
    // Python has no ~ for floats, so the kernel answers "not handled" and does not raise an error
    // itself.
    EXPECT_EQ(encode(py_int_unary_op(charges, NumberOperand::of_float(1.5), UnaryOp::Invert)), "~");
    tw::BigInt two64 = tw::BigInt::from_u64(~std::uint64_t(0)) + tw::BigInt(1);
    // ~x is -x - 1, so for 2^64 it is -(2^64 + 1), written in hexadecimal.
    EXPECT_EQ(encode(py_int_unary_op(charges, NumberOperand::of_big(two64), UnaryOp::Invert)), "i:-10000000000000001");
    // Those 65 bits take two 64-bit words. The total runs over the whole test, so the small and
    // float cases above must have charged nothing.
    EXPECT_EQ(charges.work, 2u);  // 2^64 has 65 bits
}

TEST(NumberKernel, SmallFastPath) {
    const auto min64 = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(py_int_small_binary_op(BinaryOp::FloorDivide, -7, 2), -4);
    EXPECT_EQ(py_int_small_binary_op(BinaryOp::Remainder, -7, 2), 1);
    EXPECT_EQ(py_int_small_binary_op(BinaryOp::Remainder, 7, -2), -1);
    // The true remainder is 0, but the plain C++ expression is undefined here because its
    // quotient, 2^63, overflows. The fast path has to answer this case without dividing.
    EXPECT_EQ(py_int_small_binary_op(BinaryOp::Remainder, min64, -1), 0);
    // An empty result means "not answered here". It covers quotients and products past 64 bits,
    // division by zero, which has to become a Python error elsewhere, and shifts.
    EXPECT_FALSE(py_int_small_binary_op(BinaryOp::FloorDivide, min64, -1));
    EXPECT_FALSE(py_int_small_binary_op(BinaryOp::Multiply, min64, -1));
    EXPECT_FALSE(py_int_small_binary_op(BinaryOp::FloorDivide, 1, 0));
    EXPECT_FALSE(py_int_small_binary_op(BinaryOp::LeftShift, 1, 1));
}

TEST(NumberKernel, CorrectlyRoundedIntegerToFloat) {
    // 2^53 + 1 rounds to even (down), 2^53 + 3 up; a tie far above the 64-bit range too.
    tw::BigInt v = tw::BigInt(1);
    mpz_mul_2exp(v.raw(), v.raw(), 53);
    // 2^53 + 1 lies exactly between the doubles 2^53 and 2^53 + 2, and the tie goes to the even
    // one, 9007199254740992. 2^53 + 3 lies between + 2 and + 4 and goes up to 9007199254740996.
    EXPECT_EQ(*bigint_to_double((v + tw::BigInt(1)).raw()), 9007199254740992.0);
    EXPECT_EQ(*bigint_to_double((v + tw::BigInt(3)).raw()), 9007199254740996.0);
    tw::BigInt huge(1);
    mpz_mul_2exp(huge.raw(), huge.raw(), 1024);
    // A value too large for a double gives an empty optional, not infinity.
    EXPECT_FALSE(bigint_to_double(huge.raw()));
    // 2^1024 - 2^970 is the first value that rounds up to 2^1024.
    tw::BigInt edge = huge - tw::BigInt(1);
    // 2^1024 - 1 is above that edge, so although it is less than 2^1024 it rounds up to it and has
    // no finite double. Testing the size before rounding would miss this.
    EXPECT_FALSE(bigint_to_double(edge.raw()));
}

}  // namespace
}  // namespace tw::py

namespace tw::py {
namespace {

// The remainder of floats agrees with std::fmod bit for bit: quotients near whole numbers and
// near 2^52, tiny and huge magnitudes, subnormals, zeros, infinities and NaN, on every sign.
TEST(FloatRemainder, MatchesFmodBitForBit) {
    std::vector<double> values = {0.0, -0.0, 1.0, 3.0, 7.0, 0.1, 0.5, 1.5, 1e-300, 5e-324, 2.2250738585072014e-308,
                                  1e300, 0x1p52, 0x1p52 - 1, 0x1p53, 0x1p53 + 2, 1e16, 1e22, 6.0, 0.3, 0.7,
                                  std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::max(), std::nextafter(1.0, 2.0), std::nextafter(3.0, 0.0)};
    // A fixed seed makes every run test the same numbers. It must not be zero, because shifts and
    // XORs of zero give zero for ever.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 4000; ++i) {
        // Random bit patterns over a band of exponents, and multiples of a divisor nudged by an ulp.
        const double m = double(next() >> 11) * 0x1p-53;
        // The fraction is in [0, 1) and the exponent runs from -70 to 69, so pairs of these values
        // differ widely in size.
        values.push_back(std::ldexp(m, int(next() % 140) - 70));
        // The divisor is a number in [0.5, 1.5) times a power of two from 2^-10 to 2^9, so it is
        // never zero.
        const double b = std::ldexp(double(next() >> 11) * 0x1p-53 + 0.5, int(next() % 20) - 10);
        const double k = double(next() % 100000);
        // One step below and one step above k * b put the quotient right beside a whole number.
        // There a quotient that is off by one turns a remainder near 0 into one near b, or the
        // other way round.
        values.push_back(std::nextafter(k * b, 0.0));
        values.push_back(std::nextafter(k * b, 1e308));
        values.push_back(b);
    }
    auto bits = [](double d) { return std::bit_cast<std::uint64_t>(d); };
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The list has 26 fixed values and 16,000 made ones, so all pairs would be over 250
        // million. Stepping by 97 tries about 165 divisors for each dividend, and the start shifts
        // with i so that neighbouring dividends meet different ones.
        for (std::size_t j = i % 7; j < values.size(); j += 97) {
            for (const double a : {values[i], -values[i]}) {
                for (const double b : {values[j], -values[j]}) {
                    const double want = std::fmod(a, b), got = py_fmod(a, b);
                    // A NaN can have many bit patterns, so only being NaN is compared. This covers
                    // a zero divisor and an infinite dividend.
                    if (std::isnan(want)) {
                        EXPECT_TRUE(std::isnan(got)) << a << " % " << b;
                    } else {
                        // Comparing bits tells -0.0 from 0.0, which `==` would not. The assertion
                        // ends the test at the first mismatch, so a wrong formula does not print
                        // millions of lines.
                        ASSERT_EQ(bits(got), bits(want)) << std::hexfloat << a << " fmod " << b;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace tw::py
