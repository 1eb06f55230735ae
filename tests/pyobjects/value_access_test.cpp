/*
 * Exercises the helpers that read a Python value directly: native handle decoding, object
 * identity, numeric views and their ordering, truth, exception identity and int parse errors. Heap
 * objects come from a shared fixture that owns a heap, a type registry and a meter; its values go
 * into the helper under test and the result is checked against fixed answers. The two comparison
 * tests build numeric views by hand instead, so each form can be chosen freely. Failures show up
 * in three ways, which callers must tell apart: an empty optional, an error result with a message,
 * or a Panic.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/panic.h"
#include "kernel/meter.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/number/values.h"
#include "python/objects/truth.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"
#include "python/types/slots.h"

namespace tw::py {
namespace {

struct Access : ::testing::Test {
    Heap heap;
    // Built from heap.symbols, so heap has to be declared before reg: members are initialized in
    // declaration order.
    TypeRegistry reg = TypeRegistry::build_builtin_types(heap.symbols, install_builtin_slots);
    ResourceMeter meter{MachineLimits{1'000'000, 8 << 20, 0, 0}};

    Value alloc(HeapObject o) { return heap.allocate_object(std::move(o), nullptr, meter).value(); }
    // Stores a big integer payload whatever the magnitude, so "0" and "123" also end up as heap
    // big integers rather than words.
    Value big(const char* decimal) {
        auto b = Box<BigInt>::make();
        mpz_set_str(b->get(), decimal, 10);
        return alloc(BigIntPayload{std::move(b)});
    }
};

TEST_F(Access, DecodingNativeHandles) {
    // The decoded number need not be the index in the handle: stream index 9 yields 3.
    EXPECT_EQ(decode_native_handle(Value::native(NativeKind::Stream, 9))->number, 3u);
    EXPECT_EQ(decode_native_handle(Value::native(NativeKind::Function, 5))->number, 4u);  // quit is exit
    EXPECT_EQ(decode_native_handle(Value::native(NativeKind::ExceptionType, 70))->name, "AxisError");
    // A slot wrapper packs two numbers into one index, owner * 256 + slot. Here 13 * 256 + 12 =
    // 3340, which decodes back to owner 13 and number 12.
    auto slot = decode_native_handle(Value::native(NativeKind::SlotWrapper, 13 * 256 + 12));
    EXPECT_EQ(slot->tag, DefinitionTag::SlotWrapper);
    EXPECT_EQ(slot->owner, 13u);
    EXPECT_EQ(slot->number, 12u);
    // A value that is not a native handle gives an empty result; a native handle whose index is
    // out of range panics, as the next lines check.
    EXPECT_FALSE(decode_native_handle(Value::from_int(1)).has_value());
    // Under the packing above, 72 is owner 0 with slot number 72.
    EXPECT_THROW(decode_native_handle(Value::native(NativeKind::SlotWrapper, 72)), Panic);
    EXPECT_THROW(decode_native_handle(Value::native(NativeKind::BuiltinType, 43)), Panic);
    EXPECT_THROW(decode_native_handle(Value::native(NativeKind::ExceptionType, 73)), Panic);
    EXPECT_THROW(decode_native_handle(Value::native(NativeKind::Module, 1u << 30)), Panic);
}

TEST_F(Access, IdentityAndStaleHandles) {
    Value a = alloc(ListPayload{});
    std::uint32_t id = heap.object_identity(a).value().value();
    // With no roots left, the full collection can free the list, and its slot becomes available to
    // the next allocation.
    heap.truncate_roots(0, meter);
    ASSERT_TRUE(heap.collect_full(nullptr, nullptr, meter));
    Value b = alloc(ListPayload{});
    EXPECT_EQ(heap.object_identity(b).value().value(), id);  // the slot's identity
    // Both handles now share one identity, yet the old one is rejected, so a handle has to carry
    // more than the slot's identity.
    EXPECT_EQ(py_type_id_of(heap, reg, a).error().message(), "stale reference to a freed object");
    EXPECT_EQ(py_type_name(heap, reg, b).value(), "list");
    EXPECT_FALSE(heap.object_identity(Value::from_int(3)).value().has_value());
}

TEST_F(Access, NumericViews) {
    EXPECT_EQ(py_numeric_view(heap, Value::from_bool(true)).kind, NumericView::Small);
    EXPECT_EQ(py_numeric_view(heap, Value::from_bool(true)).small, 1);
    // The view follows the value, not the storage: 123 fits a word although it is held as a big
    // integer.
    EXPECT_EQ(py_numeric_view(heap, big("123")).kind, NumericView::Small);
    EXPECT_EQ(py_numeric_view(heap, big("123456789012345678901234567890")).kind, NumericView::Big);
    EXPECT_EQ(py_numeric_view(heap, alloc(ComplexPayload{1, 2})).imag, 2);
    EXPECT_EQ(py_numeric_view(heap, Value::try_inline_str("1")).kind, NumericView::None);

    // The limit is inclusive at 4300 digits: a one and 4299 zeros passes, one more zero exceeds
    // it.
    std::string digits4300 = "1" + std::string(4299, '0');  // 10**4299
    std::string digits4301 = "1" + std::string(4300, '0');  // 10**4300
    BigInt a, b;
    mpz_set_str(a.get(), digits4300.c_str(), 10);
    mpz_set_str(b.get(), digits4301.c_str(), 10);
    EXPECT_FALSE(py_int_exceeds_str_digits(a));
    EXPECT_TRUE(py_int_exceeds_str_digits(b));
}

// Every pair of integer views orders as their values do, whichever of the word, unsigned word
// and big forms each takes.
TEST_F(Access, IntegerViewsCompareByValue) {
    struct Case {
        const char* text;
        NumericView view;
    };
    std::vector<Case> cases;
    auto small = [&](const char* t, std::int64_t v) { cases.push_back({t, NumericView{NumericView::Small, v}}); };
    auto u64 = [&](const char* t, std::uint64_t v) { cases.push_back({t, NumericView{NumericView::U64, 0, v}}); };
    // Big views hold bare pointers to these integers, so they must stay alive and in place until
    // the comparisons are done.
    std::vector<Box<BigInt>> bigs;
    auto bigv = [&](const char* t) {
        bigs.push_back(Box<BigInt>::make());
        mpz_set_str(bigs.back()->get(), t, 10);
        cases.push_back({t, NumericView{NumericView::Big, 0, 0, bigs.back().get()}});
    };
    small("-9223372036854775808", INT64_MIN);
    small("-5", -5);
    small("0", 0);
    small("7", 7);
    small("9223372036854775807", INT64_MAX);
    // Values repeat across forms on purpose: 0 and 7 are also words, and 2**63 is also a big, so
    // equality between different forms is covered too.
    u64("0", 0);
    u64("7", 7);
    u64("9223372036854775808", 1ull << 63);
    u64("18446744073709551615", UINT64_MAX);
    bigv("-1180591620717411303424");
    // One below INT64_MIN, the nearest integer that no word can hold on the negative side.
    bigv("-9223372036854775809");
    bigv("9223372036854775808");
    bigv("18446744073709551616");
    bigv("1180591620717411303424");
    for (const Case& a : cases)
        for (const Case& b : cases) {
            BigInt x, y;
            mpz_set_str(x.get(), a.text, 10);
            mpz_set_str(y.get(), b.text, 10);
            // mpz_cmp promises only a sign, so it is reduced to -1, 0 or 1. For -5 against 7 this
            // is 0 - 1 = -1.
            const int want = (mpz_cmp(x.get(), y.get()) > 0) - (mpz_cmp(x.get(), y.get()) < 0);
            EXPECT_EQ(numeric_view_compare(a.view, b.view), want) << a.text << " vs " << b.text;
        }
}

// An int in a word against a float orders as the same int held big does, both ways round: near
// 2**53, 2**63 and -2**63 where floats are far apart, against fractions, -0.0, infinities and NaN.
TEST_F(Access, WordIntsAgainstFloatsCompareExactly) {
    // Values such as 2**53 + 1 have no exact double. Converting it would give 2**53, so a
    // comparison through double would wrongly call it equal to 0x1p53.
    const std::int64_t ints[] = {INT64_MIN, INT64_MIN + 1, -(std::int64_t(1) << 53) - 1, -2, -1, 0, 1, 2,
                                 (std::int64_t(1) << 53) + 1, (std::int64_t(1) << 60) + 1, INT64_MAX - 1, INT64_MAX};
    // The neighbour of 2**63 toward zero is 2**63 - 1024, so INT64_MAX falls strictly between two
    // adjacent doubles.
    const double floats[] = {-INFINITY, -0x1p64, std::nextafter(-0x1p63, -INFINITY), -0x1p63, -0x1p53, -2.5, -1.0, -0.5,
                             -0.0, 0.0, 0.5, 1.0, 0x1p53, 0x1p60, std::nextafter(0x1p63, 0.0), 0x1p63, 0x1p64, INFINITY,
                             NAN};
    for (const std::int64_t i : ints)
        for (const double f : floats) {
            auto b = Box<BigInt>::make();
            mpz_set_si(b->get(), long(i));
            // The big form serves as the reference. For NaN the test therefore asks that both
            // forms agree, without fixing which result that is.
            const NumericView word{NumericView::Small, i}, held{NumericView::Big, 0, 0, b.get()};
            NumericView real;
            real.kind = NumericView::Float;
            real.real = f;
            EXPECT_EQ(numeric_view_compare(word, real), numeric_view_compare(held, real)) << i << " vs " << f;
            EXPECT_EQ(numeric_view_compare(real, word), numeric_view_compare(real, held)) << f << " vs " << i;
            EXPECT_EQ(int_float_order(i, f), numeric_view_compare(held, real)) << i << " vs " << f;
        }
}

TEST_F(Access, FastTruth) {
    auto truth = [&](Value v) { return py_truth_fast(heap, v).value(); };
    EXPECT_EQ(truth(Value::from_float(-0.0)), false);
    EXPECT_EQ(truth(Value::from_float(std::nan(""))), true);
    EXPECT_EQ(truth(Value::none()), false);
    EXPECT_EQ(truth(Value::try_inline_str("")), false);
    EXPECT_EQ(truth(Value::from_int(-1)), true);
    // Truth of a range is whether it has elements: counting up from 5 to 0 gives none, while step
    // -1 gives 5, 4, 3, 2, 1.
    EXPECT_EQ(truth(alloc(RangePayload{5, 0, 1})), false);
    EXPECT_EQ(truth(alloc(RangePayload{5, 0, -1})), true);
    EXPECT_EQ(truth(alloc(ComplexPayload{0, 0})), false);
    EXPECT_EQ(truth(alloc(ComplexPayload{0, 1e-300})), true);
    EXPECT_EQ(truth(alloc(ListPayload{})), false);
    EXPECT_EQ(truth(alloc(DictPayload{Box<DictTable>::make()})), false);
    EXPECT_EQ(truth(big("0")), false);
    EXPECT_EQ(truth(intern_static_definition(StaticDefinition::of_function(0))), true);
    // A plain object instance has no fast answer and comes back as an error, not as a default of
    // true or false.
    EXPECT_EQ(py_truth_fast(heap, alloc(ObjectPayload{})).error().message(), "invalid Python value tag");
}

TEST_F(Access, ExceptionIdentityAndIntParseErrors) {
    EXPECT_EQ(exception_identity(heap, reg, intern_static_definition(StaticDefinition::of_exception("ValueError"))),
              "ValueError");
    EXPECT_FALSE(exception_identity(heap, reg, Value::from_int(5)).has_value());
    // A program class derived from ValueError.
    TypeRecord rec;
    rec.name = "MyError";
    rec.bases = {reg.exception_id_by_name("ValueError").value()};
    // The record's mro begins with the base and leaves out the new type, whose id is known only
    // once append returns.
    rec.mro = {rec.bases[0], 70, 21, 0};
    TypeId mine = reg.append(std::move(rec));
    auto cls = Box<ClassRecord>::make();
    cls->type_id = mine;
    cls->metaclass = Value::native(NativeKind::BuiltinType, 1);
    // The result is the built-in exception the class derives from, not its own name "MyError".
    EXPECT_EQ(exception_identity(heap, reg, alloc(ClassPayload{std::move(cls)})), "ValueError");

    EXPECT_EQ(py_int_parse_error("12a", 10).message(), "invalid literal for int() with base 10: '12a'");
    EXPECT_EQ(py_int_parse_error("8", 8).message(), "invalid literal for int() with base 8: '8'");
    EXPECT_EQ(py_str_repr("it's"), "\"it's\"");
    EXPECT_EQ(py_str_repr("a\n\\\x01"), "'a\\n\\\\\\x01'");
    EXPECT_EQ(py_str_repr("\xc3\xa9"), "'\xc3\xa9'");
    // Escapes are made from code points, not bytes: C2 85 is U+0085 and becomes \x85. The
    // printable U+00E9 above is kept as it is.
    EXPECT_EQ(py_str_repr("\xc2\x85\xc2\xad"), "'\\x85\\xad'");
}

}  // namespace
}  // namespace tw::py
