// The dtype model: parsing, texts, tag words, promotion and the casting rules.
#include <gtest/gtest.h>

#include <vector>

#include "numpy/dtype.h"

namespace tw::numpy {
namespace {

// On a text that fails to parse this records a non-fatal failure and returns a default DType, so
// the caller's own comparison still runs. ASSERT_TRUE cannot be used here, since it needs a
// function returning void.
DType parse(std::string_view t) {
    auto d = dtype_from_text(t);
    EXPECT_TRUE(d.has_value()) << t;
    return d ? *d : DType{};
}

// Counterpart of parse() for refused texts. The message is copied into a std::string because d is
// gone once the function returns; a text that parses after all fails the test and yields an empty
// string.
std::string parse_error(std::string_view t) {
    auto d = dtype_from_text(t);
    EXPECT_FALSE(d.has_value()) << t;
    return d ? std::string() : std::string(d.error().message());
}

constexpr DType of(DTypeCode c) { return DType::of(c); }

TEST(DType, ParsesTextsAndAliases) {
    // Each repr is the canonical form. A str width defaults to 0 and takes '<' whether written
    // with '=', '|' or no mark, one-byte types drop their mark ('>b1' is bool), and in '>>i4' and
    // '><i4' the leading '>' wins over the second mark. 16777215 is 2^24 - 1, the widest str in
    // the table.
    struct Case {
        std::string_view text;
        std::string repr;
    } cases[] = {
        {">f8", "dtype('>f8')"}, {"int8", "dtype('int8')"}, {"U5", "dtype('<U5')"}, {"<U10", "dtype('<U10')"},
        {"=U10", "dtype('<U10')"}, {"|U10", "dtype('<U10')"}, {"U", "dtype('<U0')"}, {"<U", "dtype('<U0')"},
        {"U+5", "dtype('<U5')"}, {">b1", "dtype('bool')"}, {">u1", "dtype('uint8')"}, {">>i4", "dtype('>i4')"},
        {"><i4", "dtype('>i4')"}, {"|O", "dtype('O')"}, {"=b1", "dtype('bool')"}, {"U16777215", "dtype('<U16777215')"},
        {"intp", "dtype('int64')"}, {"Q", "dtype('uint64')"}, {"half", "dtype('float16')"}, {"complex", "dtype('complex128')"},
        {"str", "dtype('<U0')"}, {"?", "dtype('bool')"}, {"p", "dtype('int64')"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.text).repr(), c.repr) << c.text;
}

TEST(DType, RefusesTextsWithTheirMessages) {
    // The messages keep apart texts that name no dtype, NumPy dtypes that are recognised but not
    // supported, and str forms ruled out by width or big-endian order. U16777216 is one past the
    // widest accepted width. Matching is exact in case and spaces, so 'Float64' and 'int32 ' fail.
    struct Case {
        std::string_view text;
        std::string message;
    } cases[] = {
        {"U-1", "data type 'U-1' not understood"}, {"Ux", "data type 'Ux' not understood"},
        {"U 5", "data type 'U 5' not understood"}, {">U3", "big-endian dtype '>U3' is not supported"},
        {"<<i4", "data type '<<i4' not understood"}, {"|=i4", "data type '|=i4' not understood"},
        {"U16777216", "string dtype is too wide"}, {"Float64", "data type 'Float64' not understood"},
        {" int32", "data type ' int32' not understood"}, {"int32 ", "data type 'int32 ' not understood"},
        {"S5", "NumPy dtype 'S5' is not supported"}, {"V8", "NumPy dtype 'V8' is not supported"},
        {"i4,i4", "NumPy dtype 'i4,i4' is not supported"}, {"M8[ns]", "NumPy dtype 'M8[ns]' is not supported"},
        {"longdouble", "NumPy dtype 'longdouble' is not supported"}, {">", "data type '>' not understood"},
        {"", "data type '' not understood"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(DType, TextsOfEveryCode) {
    EXPECT_EQ(parse(">f8").str_form(), ">f8");
    EXPECT_EQ(of(DTypeCode::Bool).str_form(), "|b1");
    EXPECT_EQ(of(DTypeCode::Int8).str_form(), "|i1");
    EXPECT_EQ(of(DTypeCode::Int64).str_form(), "<i8");
    EXPECT_EQ(of(DTypeCode::Float16).str_form(), "<f2");
    EXPECT_EQ(of(DTypeCode::Complex128).str_form(), "<c16");
    EXPECT_EQ(parse(">i4").str_form(), ">i4");
    EXPECT_EQ(parse("U0").str_form(), "<U0");
    EXPECT_EQ(of(DTypeCode::Object).str_form(), "|O");
    for (DTypeCode c : {DTypeCode::Bool, DTypeCode::Int8, DTypeCode::UInt8, DTypeCode::Object})
        EXPECT_EQ(of(c).byteorder_char(), '|');
    // Native order reads '=' here, while str_form() spells the same order '<'.
    EXPECT_EQ(parse("U3").byteorder_char(), '=');
    EXPECT_EQ(of(DTypeCode::Float64).byteorder_char(), '=');
    EXPECT_EQ(parse(">c8").byteorder_char(), '>');
    EXPECT_EQ(of(DTypeCode::UInt16).kind_char(), 'u');
    // Each character takes four bytes, so two make 8.
    EXPECT_EQ(parse("U2").itemsize(), 8u);
}

TEST(DType, TagWordsRoundTripAndRejectBrokenWords) {
    // The picks cover what a word has to carry: the big-endian mark, a str width, and codes that
    // have neither.
    for (DType d : {parse(">f8"), parse("U7"), of(DTypeCode::Object), of(DTypeCode::Bool), parse(">c16")}) {
        auto back = DType::from_tag(d.tag());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, d);
    }
    EXPECT_FALSE(DType::from_tag(0x10));         // bits 4..6 must be zero
    EXPECT_FALSE(DType::from_tag(0x100 | 4));    // width on a non-str code
    EXPECT_FALSE(DType::from_tag(0x80 | 1));     // byte order on int8
    EXPECT_FALSE(DType::from_tag(0x80 | 14));    // byte order on str
}

TEST(Promotion, TableAndStrings) {
    // Reads the code without checking for an error, so it suits only pairs that promote, as codes
    // 0 to 13 do with one another.
    auto promote = [](DTypeCode a, DTypeCode b) { return promote_types(of(a), of(b))->code; };
    EXPECT_EQ(promote(DTypeCode::Int8, DTypeCode::UInt8), DTypeCode::Int16);
    // No 64-bit integer type holds both -128 and 2^64 - 1, so the pair goes to float64.
    EXPECT_EQ(promote(DTypeCode::Int8, DTypeCode::UInt64), DTypeCode::Float64);
    EXPECT_EQ(promote(DTypeCode::Int64, DTypeCode::UInt64), DTypeCode::Float64);
    // float16 has 11 significant bits, too few for 32767, so the result is float32 with its 24.
    EXPECT_EQ(promote(DTypeCode::Int16, DTypeCode::Float16), DTypeCode::Float32);
    EXPECT_EQ(promote(DTypeCode::UInt32, DTypeCode::Complex64), DTypeCode::Complex128);
    EXPECT_EQ(promote(DTypeCode::Bool, DTypeCode::UInt16), DTypeCode::UInt16);
    // Symmetric over all numeric pairs.
    for (int a = 0; a < 14; ++a)
        for (int b = 0; b < 14; ++b) EXPECT_EQ(promote(DTypeCode(a), DTypeCode(b)), promote(DTypeCode(b), DTypeCode(a)));
    // Promoting with the same dtype again changes nothing (array construction folds a run of
    // leaves of one type in once), for numeric, str and object dtypes alike.
    std::vector<DType> all{parse("U3"), parse("U40"), of(DTypeCode::Object)};
    for (int a = 0; a < 14; ++a) all.push_back(of(DTypeCode(a)));
    for (DType a : all)
        for (DType b : all) {
            auto once = promote_types_flexible(a, b);
            ASSERT_TRUE(once);
            // Folding b in a second time must be a no-op, else the dtype of a run would depend on
            // how often a type occurs in it.
            EXPECT_EQ(*promote_types_flexible(*once, b), *once) << a.repr() << " " << b.repr();
        }
    // Plain promotion refuses to mix str with numbers and names the numeric side, though it is the
    // second argument here. The flexible form below widens the string instead.
    auto err = promote_types(parse("U3"), of(DTypeCode::Int8));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), "dtype('int8') cannot be promoted with a string dtype");
    EXPECT_EQ(promote_types_flexible(parse("U1"), of(DTypeCode::Int64))->repr(), "dtype('<U21')");
    // Even two equal big-endian inputs promote to native order.
    EXPECT_EQ(promote_types(parse(">f8"), parse(">f8"))->repr(), "dtype('float64')");
}

TEST(Promotion, WeakScalars) {
    using K = WeakScalarKind;
    DType int8[] = {of(DTypeCode::Int8)};
    K int_float[] = {K::Int, K::Float};
    // A weak float cannot stay within an integer dtype, so int8 gives way to float64.
    EXPECT_EQ(result_type_fold(int8, int_float)->code, DTypeCode::Float64);
    DType f32[] = {of(DTypeCode::Float32)};
    K cplx[] = {K::Complex};
    // A weak complex changes the kind but keeps the precision of the float32 array, giving
    // complex64 and not complex128.
    EXPECT_EQ(result_type_fold(f32, cplx)->code, DTypeCode::Complex64);
    EXPECT_EQ(result_type_fold({}, {})->code, DTypeCode::Float64);
    DType big[] = {parse(">f8")};
    // Compares whole dtypes, not just codes, so a lone big-endian input must come out in native
    // order.
    EXPECT_EQ(*result_type_fold(big, {}), of(DTypeCode::Float64));
    K ints[] = {K::Int};
    // A weak int adopts the array's integer dtype; bool has no integer width to offer, so the next
    // case falls back to int64.
    EXPECT_EQ(result_type_fold(int8, ints)->code, DTypeCode::Int8);
    DType b[] = {of(DTypeCode::Bool)};
    EXPECT_EQ(result_type_fold(b, ints)->code, DTypeCode::Int64);
    K bool_float[] = {K::Bool, K::Float};
    EXPECT_EQ(result_type_fold({}, bool_float)->code, DTypeCode::Float64);
}

TEST(Casting, Rules) {
    // int64 needs 21 characters to cast safely, the same width that flexible promotion gives it
    // above.
    EXPECT_FALSE(dtype_can_cast(of(DTypeCode::Int64), parse("U20"), Casting::Safe));
    EXPECT_TRUE(dtype_can_cast(of(DTypeCode::Int64), parse("U21"), Casting::Safe));
    EXPECT_FALSE(dtype_can_cast(of(DTypeCode::Float64), of(DTypeCode::Int8), Casting::SameKind));
    EXPECT_TRUE(dtype_can_cast(of(DTypeCode::Int64), of(DTypeCode::Int8), Casting::SameKind));
    // Same-kind casting lets unsigned go to signed even when the target is narrower, but not
    // signed to unsigned, as the next line shows.
    EXPECT_TRUE(dtype_can_cast(of(DTypeCode::UInt16), of(DTypeCode::Int8), Casting::SameKind));
    EXPECT_FALSE(dtype_can_cast(of(DTypeCode::Int8), of(DTypeCode::UInt8), Casting::SameKind));
    EXPECT_TRUE(dtype_can_cast(of(DTypeCode::UInt8), of(DTypeCode::Float16), Casting::Safe));
    // float32 has 24 significant bits: 16777217 is the first positive int32 it cannot hold. uint8
    // into float16 is safe because 255 fits in 11 bits.
    EXPECT_FALSE(dtype_can_cast(of(DTypeCode::Int32), of(DTypeCode::Float32), Casting::Safe));
    // Equiv ignores a difference in byte order alone, while No refuses it.
    EXPECT_TRUE(dtype_can_cast(parse(">f8"), of(DTypeCode::Float64), Casting::Equiv));
    EXPECT_FALSE(dtype_can_cast(parse(">f8"), of(DTypeCode::Float64), Casting::No));
    EXPECT_FALSE(dtype_can_cast(of(DTypeCode::Object), of(DTypeCode::Int8), Casting::SameKind));
    EXPECT_TRUE(dtype_can_cast(of(DTypeCode::Object), of(DTypeCode::Int8), Casting::Unsafe));
    EXPECT_EQ(*casting_parse("same_kind"), Casting::SameKind);
    EXPECT_EQ(casting_parse("Safe").error().message(),
              "casting must be one of 'no', 'equiv', 'safe', 'same_kind', or 'unsafe'");
    auto out = check_output_cast("add", of(DTypeCode::Float64), of(DTypeCode::Int64), Casting::SameKind);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "Cannot cast ufunc 'add' output from dtype('float64') to dtype('int64') with casting rule 'same_kind'");
}

}  // namespace
}  // namespace tw::numpy
