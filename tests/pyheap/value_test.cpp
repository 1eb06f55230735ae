/*
 * Checks how Python values, their lists and tuples, and big integers are stored. Short strings,
 * numbers and markers are packed into a 16-byte Value, while longer strings go through a fixture's
 * heap and are read back from it by handle. The containers are pushed across the sizes where their
 * storage changes, by copying, moving, assigning and refilling, and are checked for keeping or
 * giving up their items. Big integers are parsed by GMP and must print back the text they were
 * parsed from.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "python/heap/bigint.h"
#include "python/heap/tuple_items.h"
#include "python/heap/value_list.h"

namespace tw::py {
namespace {

using test::HeapFixture;

TEST(Value, EncodingAndIdentity) {
    static_assert(sizeof(Value) == 16);
    // The tag of an inline string is its length in bytes, so the empty string has tag 0 and 15
    // bytes is the longest that fits. A sixteenth byte makes try_inline_str return an absent
    // value, which the caller has to test for before using it.
    EXPECT_EQ(Value::try_inline_str("").tag(), 0);
    EXPECT_EQ(Value::try_inline_str(""), Value::try_inline_str(""));
    Value v15 = Value::try_inline_str("abcdefghijklmno");
    EXPECT_EQ(v15.tag(), 15);
    EXPECT_EQ(v15.inline_str(), "abcdefghijklmno");
    EXPECT_TRUE(Value::try_inline_str("abcdefghijklmnop").is_absent());
    // Five 3-byte characters are 15 bytes: inline.
    Value cjk = Value::try_inline_str("\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80");
    EXPECT_EQ(cjk.tag(), 15);

    EXPECT_EQ(Value::from_int(1), Value::from_int(1));
    // Equality here compares the stored form, not Python's `==`. True and 1 differ because their
    // kinds differ, and -0.0 and 0.0 differ although as doubles they compare equal, as the line
    // before shows.
    EXPECT_NE(Value::from_bool(true), Value::from_int(1));
    EXPECT_NE(Value::none(), Value::from_int(0));
    EXPECT_EQ(Value::from_float(-0.0).as_float(), 0.0);
    EXPECT_NE(Value::from_float(-0.0), Value::from_float(0.0));
    EXPECT_EQ(Value::from_int(-5).as_int(), -5);
    EXPECT_TRUE(Value().is_absent());
    // The other marker also counts as absent, so is_absent() alone does not tell it from a
    // default-made Value.
    EXPECT_TRUE(Value::other_marker().is_absent());
    Value n = Value::native(NativeKind::SlotWrapper, 0x612);
    EXPECT_EQ(n.native_kind(), NativeKind::SlotWrapper);
    EXPECT_EQ(n.native_index(), 0x612u);
    Value r = Value::registered(7, 99);
    EXPECT_EQ(r.registered_kind(), 7);
    EXPECT_EQ(r.registered_payload(), 99u);
    Value o = Value::object({3, 9});
    EXPECT_EQ(o.handle(), (Handle{3, 9}));
    // Both numbers of a handle take part in equality: {3, 9} and {3, 10} share the first and are
    // still different objects.
    EXPECT_NE(o, Value::object({3, 10}));
}

TEST(Value, StringsInlineOrHeap) {
    HeapFixture f;
    Value a = new_str(f.heap, "0123456789abcdefghij", nullptr, f.meter).value();
    Value b = new_str(f.heap, "0123456789abcdefghij", nullptr, f.meter).value();
    EXPECT_TRUE(a.is_object());
    EXPECT_NE(a, b);  // equal texts, separate objects
    EXPECT_EQ(*str_view(f.heap, a).value(), *str_view(f.heap, b).value());
    Value s16 = new_str(f.heap, "0123456789abcdef", nullptr, f.meter).value();
    EXPECT_EQ(f.heap.get(s16).value()->modeled_size, 96u);
    // Eight two-byte characters make 16 bytes, one past the inline limit, so this text lands on
    // the heap. The count kept there is of characters, 8, not of bytes.
    Value wide = new_str(f.heap, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", nullptr, f.meter).value();
    EXPECT_EQ(std::get<HeapStr>(f.heap.get(wide).value()->object).char_count, 8u);
    // new_str gives back the inline form when the text fits, so callers cannot assume its result
    // is a heap object.
    Value small = new_str(f.heap, "hi", nullptr, f.meter).value();
    EXPECT_EQ(small, Value::try_inline_str("hi"));
    EXPECT_EQ(*str_view(f.heap, small).value(), "hi");
    // Asking for the text of a non-string is not an error: the outer result succeeds and the
    // optional inside it is empty.
    EXPECT_FALSE(str_view(f.heap, Value::from_int(3)).value().has_value());
}

// Copies own their items, moves take them, and growth past the first block keeps what it holds.
TEST(ValueList, CopiesMovesAndGrows) {
    ValueList a{Value::from_int(1), Value::from_int(2)};
    ValueList b = a;
    b[0] = Value::from_int(9);
    EXPECT_EQ(a[0], Value::from_int(1));
    // Two items plus forty make 42, so the last index, 41, holds the last pushed value, 39.
    for (int i = 0; i < 40; ++i) b.push_back(Value::from_int(i));
    ASSERT_EQ(b.size(), 42u);
    EXPECT_EQ(b[0], Value::from_int(9));
    EXPECT_EQ(b[1], Value::from_int(2));
    EXPECT_EQ(b[41], Value::from_int(39));
    a = b;
    EXPECT_EQ(a.size(), 42u);
    EXPECT_EQ(a[41], Value::from_int(39));
    ValueList c = std::move(a);
    EXPECT_EQ(c.size(), 42u);
    // A moved-from list must be empty, not merely valid, and this read after the move relies on
    // that.
    EXPECT_TRUE(a.empty());
    c.clear();
    EXPECT_TRUE(c.empty());
    c.push_back(Value::none());
    EXPECT_EQ(c.size(), 1u);
    EXPECT_EQ(*c.begin(), Value::none());
    ValueList empty;
    ValueList from_vector(std::vector<Value>{Value::from_int(7)});
    // Assigning an empty list must drop the item already held, not skip the copy because there is
    // nothing to copy.
    from_vector = empty;
    EXPECT_TRUE(from_vector.empty());
    EXPECT_EQ(empty.begin(), empty.end());
}

// Tuples of 0 to 5 items, made every way the heap makes them, hold their items; two or fewer lie
// in the object itself. Copies own their items, moves take them, and a fill of any size replaces
// what was held.
TEST(TupleItems, HoldsItemsInPlaceOrSpilled) {
    std::vector<Value> all;
    for (int i = 0; i < 5; ++i) all.push_back(i == 1 ? Value::none() : Value::from_int(i));
    // The items are now 0, None, 2, a 15-byte inline string and 4, so a copy that loses part of a
    // Value's 16 bytes shows up.
    all[3] = Value::try_inline_str("fifteen bytes..");
    for (std::size_t n = 0; n <= 5; ++n) {
        SCOPED_TRACE(n);
        const std::vector<Value> items(all.begin(), all.begin() + std::ptrdiff_t(n));
        const TupleItems from_span{std::span<const Value>(items)};
        const TupleItems from_vector{std::vector<Value>(items)};
        for (const TupleItems* t : {&from_span, &from_vector}) {
            EXPECT_EQ(t->size(), n);
            EXPECT_EQ(t->empty(), n == 0);
            EXPECT_EQ(t->to_vector(), items);
            EXPECT_EQ(std::size_t(t->end() - t->begin()), n);
            const auto* at = reinterpret_cast<const unsigned char*>(t->data());
            // The items are in place when data() points between the start of the tuple object and
            // its end. With n = 0 this must hold too, so data() of an empty tuple points into the
            // object and is not null.
            const bool in_place = at >= reinterpret_cast<const unsigned char*>(t) &&
                                  at < reinterpret_cast<const unsigned char*>(t + 1);
            EXPECT_EQ(in_place, n <= TupleItems::kInPlace);
        }
        TupleItems copy = from_vector;
        EXPECT_EQ(copy.to_vector(), items);
        // Skipped for n = 0, where there are no items whose storage could be shared.
        if (n > 0) EXPECT_NE(copy.data(), from_vector.data());
        TupleItems moved = std::move(copy);
        EXPECT_EQ(moved.to_vector(), items);
        // Each held size n is refilled with each size m from 0 to 5, which covers going from in
        // place to spilled, back again, and staying on one side. The assignment afterwards makes
        // the return trip from m to n.
        for (std::size_t m = 0; m <= 5; ++m) {
            TupleItems filled = moved;
            filled.assign(std::span<const Value>(all.data(), m));
            EXPECT_EQ(filled.to_vector(), std::vector<Value>(all.begin(), all.begin() + std::ptrdiff_t(m)));
            filled = from_span;
            EXPECT_EQ(filled.to_vector(), items);
        }
    }
}

// The decimal text of a heap int agrees with GMP's at the edges of the one- and two-limb
// magnitudes and of the 10**19 pieces they are written in.
TEST(BigIntText, MatchesGmpAroundLimbAndDigitBoundaries) {
    // The values sit around 2^63, 2^64 and 2^128, and around 10^19 and its square. 10^19 + 1
    // splits into the pieces 1 and 1, so the low piece has to be padded with zeros to 19 digits or
    // the text would come out as "11".
    const char* texts[] = {"0", "9223372036854775808", "18446744073709551615", "18446744073709551616",
                           "9999999999999999999", "10000000000000000000", "10000000000000000001",
                           "100000000000000000000000000000000000000", "99999999999999999999999999999999999999",
                           "340282366920938463463374607431768211455", "340282366920938463463374607431768211456",
                           "123456789012345678901234567890123456789012345678901234567890"};
    for (const char* t : texts) {
        for (const char* sign : {"", "-"}) {
            const std::string text = std::string(sign) + t;
            BigInt b;
            ASSERT_EQ(mpz_set_str(b.get(), text.c_str(), 10), 0);
            // Zero has no sign once parsed, so "-0" must print as "0".
            const std::string expected = (text == "-0") ? "0" : text;
            EXPECT_EQ(b.to_decimal(), expected);
        }
    }
}

}  // namespace
}  // namespace tw::py
