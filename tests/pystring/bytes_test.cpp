// bytes methods' own messages and charges, and bytearray mutation in place.
#include <gtest/gtest.h>

#include "pystring/fixture.h"
#include "python/string/bytearray_ops.h"
#include "python/string/bytes_ops.h"

namespace tw::py {
namespace {

TEST(BytesMethods, MessagesOfThisSystem) {
    CountingCharges ch;
    expect_error(bytes_decode(ch, "\xff", "utf-8", "strict"), "UnicodeDecodeError", "invalid UTF-8 byte sequence");
    expect_error(bytes_decode(ch, "a\xff", "ascii", "strict"), "UnicodeDecodeError", "'ascii' codec can't decode byte 0xff");
    expect_error(bytes_decode(ch, "x", "cp1252", "strict"), "ValueError", "unknown text encoding");
    // "x" is valid UTF-8, so the handler name is checked even when no byte needs handling.
    expect_error(bytes_decode(ch, "x", "utf-8", "xmlcharrefreplace"), "LookupError",
                 "unknown error handler name 'xmlcharrefreplace'");
    // The single bad byte becomes four characters: a backslash, x, f and f.
    EXPECT_EQ(ok(bytes_decode(ch, "\xff", "utf-8", "backslashreplace")), "\\xff");
    // "ab" forms a pair and "c" at position 2 lacks its partner, so the reported position is 3,
    // the end of the text.
    expect_error(bytes_fromhex(ch, "abc"), "ValueError", "non-hexadecimal number found in fromhex() arg at position 3");
    // The literal is split because a hex escape takes every hex digit that follows; joined, the 1
    // would become part of the escape. The whitespace byte sits inside a digit pair and is
    // rejected, whereas the space between pairs in the next case is accepted.
    expect_error(bytes_fromhex(ch, "0\x0b" "1"), "ValueError", "non-hexadecimal number found in fromhex() arg at position 1");
    EXPECT_EQ(ok(bytes_fromhex(ch, "0b 0c")), "\x0b\x0c");
    // The last argument selects index behaviour: a missing needle raises instead of giving the
    // find result.
    expect_error(bytes_find(ch, "abc", "z", {}, true), "ValueError", "subsection not found");
    // Candidates are examined in order and a wrong type is reported only when it is reached. Here
    // "x" does not match, so the int is met and raises.
    const Affix wrong[] = {Affix::of("x"), Affix::wrong("int")};
    expect_error(bytes_affix_match(ch, "abc", wrong, {}, false), "TypeError", "a bytes-like object is required, not 'int'");
    // "a" matches before the int is reached, so the same wrong item causes no error.
    const Affix match_first[] = {Affix::of("x"), Affix::of("a"), Affix::wrong("int")};
    EXPECT_TRUE(ok(bytes_affix_match(ch, "abc", match_first, {}, false)));
    expect_error(bytes_center(ch, "x", 4, "ab"), "TypeError", "center() argument 2 must be a byte string of length 1");
    // Three fill bytes are needed; one goes left and two right, so the odd one lands on the right
    // here.
    EXPECT_EQ(ok(bytes_center(ch, "x", 4, " ")), " x  ");
    // An empty separator is still a present one, unlike an absent optional, and it is an error.
    expect_error(bytes_split(ch, "a", std::string_view(""), -1), "ValueError", "empty separator");
    expect_error(bytes_partition(ch, "a", "", false), "ValueError", "empty separator");
    EXPECT_EQ(std::string(bytes_join_item_error(1, "str").message()), "sequence item 1: expected a bytes-like object, str found");
}

TEST(BytesMethods, Charges) {
    CountingCharges ch;
    EXPECT_EQ(ok(bytes_count(ch, "aaaa", "aa", {})), 2);
    EXPECT_EQ(ch.work_total, 2u);  // positions 0 and 2 tried
    // Each call below gets a fresh counter, so its totals belong to that call alone.
    CountingCharges c2;
    EXPECT_EQ(ok(bytes_find(c2, "abcdef", "cd", {1, 5}, false)), 2);
    // The window from 1 to 5 holds four bytes, and the two-byte needle is added on top: 6 in
    // total, independent of the full length of the subject.
    EXPECT_EQ(c2.work_total, 4u + 2);
    CountingCharges c3;
    EXPECT_EQ(ok(bytes_hex(c3, "\x01\xab")), "01ab");
    // Memory counts the four output characters, work the two input bytes.
    EXPECT_EQ(c3.memory_total, 4u);
    EXPECT_EQ(c3.work_total, 2u);
    CountingCharges c4;
    auto parts = ok(bytes_split(c4, "a,bc", std::string_view(","), -1));
    EXPECT_EQ(parts.size(), 2u);
    // Each piece costs its own length plus 16: 1 + 16 for "a" and 2 + 16 for "bc", 35 in all.
    EXPECT_EQ(c4.memory_total, 1u + 16 + 2 + 16);
    CountingCharges c5;
    // An empty pattern matches before each byte and at the end, three places in "ab", which gives
    // 2 + 3 = 5 bytes. Work is the two input bytes plus those five, while memory is the output
    // alone.
    EXPECT_EQ(ok(bytes_replace(c5, "ab", "", "-", -1)), "-a-b-");
    EXPECT_EQ(c5.work_total, 2u + 5);
    EXPECT_EQ(c5.memory_total, 5u);
}

// Applies a chain of edits to one string, where every step starts from the result of the one
// before. Reordering or removing a call changes the expected text and the size total of all later
// checks.
TEST(ByteArray, MutationsInPlace) {
    CountingCharges ch;
    CountingSizer sizer;
    std::string b = "abc";
    ASSERT_TRUE(bytearray_append(ch, sizer, b, 'd'));
    // Insert clamps its index instead of failing: -100 becomes the front and 100 the end.
    ASSERT_TRUE(bytearray_insert(ch, sizer, b, -100, '<'));
    ASSERT_TRUE(bytearray_insert(ch, sizer, b, 100, '>'));
    EXPECT_EQ(b, "<abcd>");
    EXPECT_EQ(ok(bytearray_pop(ch, sizer, b, -1)), '>');
    EXPECT_EQ(ok(bytearray_pop(ch, sizer, b, 0)), '<');
    // "abcd" loses its b to give "acd", grows to "acdxyz", and is then reversed.
    ASSERT_TRUE(bytearray_remove(ch, sizer, b, 'b'));
    ASSERT_TRUE(bytearray_extend(ch, sizer, b, "xyz"));
    ASSERT_TRUE(bytearray_reverse(ch, b));
    EXPECT_EQ(b, "zyxdca");
    // The sizer sees changes only, not the initial three bytes: three inserted, two popped, one
    // removed and three added leave +3.
    EXPECT_EQ(sizer.delta, 3);
    // The braces hold start, step and count. With step 1 the replacement may have another length:
    // "yx" at 1 and 2 gives way to five bytes, so the string grows by three.
    ASSERT_TRUE(bytearray_set_slice(ch, sizer, b, {1, 1, 2}, "12345"));
    EXPECT_EQ(b, "z12345dca");
    // Start 0, step 2, count 3 selects positions 0, 2 and 4. A stepped slice replaces byte for
    // byte, so the length stays the same.
    ASSERT_TRUE(bytearray_set_slice(ch, sizer, b, {0, 2, 3}, "ABC"));
    EXPECT_EQ(b, "A1B3C5dca");
    // Walks backwards over positions 8, 5 and 2, taking out a, 5 and B. The indices refer to the
    // string before the deletion, so removing one byte must not shift the others.
    ASSERT_TRUE(bytearray_del_slice(ch, sizer, b, {8, -3, 3}));
    EXPECT_EQ(b, "A13Cdc");
    ASSERT_TRUE(bytearray_del_item(ch, sizer, b, -1));
    // Overwriting a byte cannot change the length, hence no sizer argument.
    ASSERT_TRUE(bytearray_set_item(b, 0, 'a'));
    EXPECT_EQ(b, "a13Cd");
    // The running total must equal the current length minus the three bytes present at the start:
    // 5 - 3 = 2.
    EXPECT_EQ(sizer.delta, std::int64_t(b.size()) - 3);
    ASSERT_TRUE(bytearray_clear(ch, sizer, b));
    EXPECT_EQ(b, "");
}

// Every call here fails, and the string and the size total are checked only once at the end. An
// operation that changed either before finding its error would show up there.
TEST(ByteArray, FailuresLeaveTheContentUnchanged) {
    CountingCharges ch;
    CountingSizer sizer;
    std::string b = "ab";
    expect_error(bytearray_pop(ch, sizer, b, 5), "IndexError", "pop index out of range");
    std::string empty;
    // An empty array has its own message, even for -1, the default index of pop in Python.
    expect_error(bytearray_pop(ch, sizer, empty, -1), "IndexError", "pop from empty bytearray");
    expect_error(bytearray_remove(ch, sizer, b, 'z'), "ValueError", "value not found in bytearray");
    // The byte range is checked before the index.
    expect_error(bytearray_set_item(b, 10, 300), "ValueError", "byte must be in range(0, 256)");
    // An absent value stands for something that is no byte at all and is reported like one out of
    // range.
    expect_error(bytearray_set_item(b, 10, std::nullopt), "ValueError", "byte must be in range(0, 256)");
    expect_error(bytearray_set_item(b, 10, 1), "IndexError", "bytearray index out of range");
    // -3 plus the length 2 is still -1, so the index stays out of range.
    expect_error(bytearray_del_item(ch, sizer, b, -3), "IndexError", "bytearray index out of range");
    // Step 2 makes this an extended slice, where the replacement must match the count exactly; two
    // bytes cannot fill one position.
    expect_error(bytearray_set_slice(ch, sizer, b, {0, 2, 1}, "xy"), "ValueError",
                 "attempt to assign sequence of size 2 to extended slice of size 1");
    expect_error(checked_byte(-1), "ValueError", "byte must be in range(0, 256)");
    // From here on the sizer refuses growth, so both calls must fail before they touch the string.
    sizer.limit = 0;
    EXPECT_FALSE(bytearray_append(ch, sizer, b, 'c').has_value());
    EXPECT_FALSE(bytearray_extend(ch, sizer, b, "cd").has_value());
    CountingCharges refuse;
    refuse.work_limit = 0;
    EXPECT_FALSE(bytearray_insert(refuse, sizer, b, 0, 'c').has_value());
    EXPECT_EQ(b, "ab");
    EXPECT_EQ(sizer.delta, 0);
}

// One append costs one unit of work however long the array already is. Charging the current length
// each time would add up to 4,999,950,000 units over this loop instead of 100,000.
TEST(ByteArray, AppendLoopCostFollowsTheBytesTouched) {
    CountingCharges ch;
    CountingSizer sizer;
    std::string b;
    for (int i = 0; i < 100000; ++i) ASSERT_TRUE(bytearray_append(ch, sizer, b, std::uint8_t(i)));
    EXPECT_EQ(ch.work_total, 100000u);
    EXPECT_EQ(sizer.delta, 100000);
}

TEST(ByteArray, SliceResolutionAgreesWithHostPython) {
    // An empty optional, named briefly so that the rows can show an omitted bound where Python has
    // None.
    constexpr std::optional<std::int64_t> N;
    struct Row {
        std::uint64_t length;
        std::optional<std::int64_t> start, stop, step;
        std::int64_t first;  // of a non-empty selection
        std::uint64_t count;
    };
    // slice(start, stop, step).indices(length) and the length of its range, from the host python3.
    const Row rows[] = {
        {0,N,N,N,0,0}, {0,N,N,-2,0,0}, {0,N,N,1,0,0}, {0,N,N,3,0,0}, {0,N,-10,N,0,0}, {0,N,-10,-2,0,0},
        {0,N,-10,1,0,0}, {0,N,-10,3,0,0}, {0,N,-1,N,0,0}, {0,N,-1,-2,0,0}, {0,N,-1,1,0,0}, {0,N,-1,3,0,0},
        {0,N,0,N,0,0}, {0,N,0,-2,0,0}, {0,N,0,1,0,0}, {0,N,0,3,0,0}, {0,N,2,N,0,0}, {0,N,2,-2,0,0},
        {0,N,2,1,0,0}, {0,N,2,3,0,0}, {0,N,10,N,0,0}, {0,N,10,-2,0,0}, {0,N,10,1,0,0}, {0,N,10,3,0,0},
        {0,-10,N,N,0,0}, {0,-10,N,-2,0,0}, {0,-10,N,1,0,0}, {0,-10,N,3,0,0}, {0,-10,-10,N,0,0}, {0,-10,-10,-2,0,0},
        {0,-10,-10,1,0,0}, {0,-10,-10,3,0,0}, {0,-10,-1,N,0,0}, {0,-10,-1,-2,0,0}, {0,-10,-1,1,0,0}, {0,-10,-1,3,0,0},
        {0,-10,0,N,0,0}, {0,-10,0,-2,0,0}, {0,-10,0,1,0,0}, {0,-10,0,3,0,0}, {0,-10,2,N,0,0}, {0,-10,2,-2,0,0},
        {0,-10,2,1,0,0}, {0,-10,2,3,0,0}, {0,-10,10,N,0,0}, {0,-10,10,-2,0,0}, {0,-10,10,1,0,0}, {0,-10,10,3,0,0},
        {0,-1,N,N,0,0}, {0,-1,N,-2,0,0}, {0,-1,N,1,0,0}, {0,-1,N,3,0,0}, {0,-1,-10,N,0,0}, {0,-1,-10,-2,0,0},
        {0,-1,-10,1,0,0}, {0,-1,-10,3,0,0}, {0,-1,-1,N,0,0}, {0,-1,-1,-2,0,0}, {0,-1,-1,1,0,0}, {0,-1,-1,3,0,0},
        {0,-1,0,N,0,0}, {0,-1,0,-2,0,0}, {0,-1,0,1,0,0}, {0,-1,0,3,0,0}, {0,-1,2,N,0,0}, {0,-1,2,-2,0,0},
        {0,-1,2,1,0,0}, {0,-1,2,3,0,0}, {0,-1,10,N,0,0}, {0,-1,10,-2,0,0}, {0,-1,10,1,0,0}, {0,-1,10,3,0,0},
        {0,0,N,N,0,0}, {0,0,N,-2,0,0}, {0,0,N,1,0,0}, {0,0,N,3,0,0}, {0,0,-10,N,0,0}, {0,0,-10,-2,0,0},
        {0,0,-10,1,0,0}, {0,0,-10,3,0,0}, {0,0,-1,N,0,0}, {0,0,-1,-2,0,0}, {0,0,-1,1,0,0}, {0,0,-1,3,0,0},
        {0,0,0,N,0,0}, {0,0,0,-2,0,0}, {0,0,0,1,0,0}, {0,0,0,3,0,0}, {0,0,2,N,0,0}, {0,0,2,-2,0,0},
        {0,0,2,1,0,0}, {0,0,2,3,0,0}, {0,0,10,N,0,0}, {0,0,10,-2,0,0}, {0,0,10,1,0,0}, {0,0,10,3,0,0},
        {0,2,N,N,0,0}, {0,2,N,-2,0,0}, {0,2,N,1,0,0}, {0,2,N,3,0,0}, {0,2,-10,N,0,0}, {0,2,-10,-2,0,0},
        {0,2,-10,1,0,0}, {0,2,-10,3,0,0}, {0,2,-1,N,0,0}, {0,2,-1,-2,0,0}, {0,2,-1,1,0,0}, {0,2,-1,3,0,0},
        {0,2,0,N,0,0}, {0,2,0,-2,0,0}, {0,2,0,1,0,0}, {0,2,0,3,0,0}, {0,2,2,N,0,0}, {0,2,2,-2,0,0},
        {0,2,2,1,0,0}, {0,2,2,3,0,0}, {0,2,10,N,0,0}, {0,2,10,-2,0,0}, {0,2,10,1,0,0}, {0,2,10,3,0,0},
        {0,10,N,N,0,0}, {0,10,N,-2,0,0}, {0,10,N,1,0,0}, {0,10,N,3,0,0}, {0,10,-10,N,0,0}, {0,10,-10,-2,0,0},
        {0,10,-10,1,0,0}, {0,10,-10,3,0,0}, {0,10,-1,N,0,0}, {0,10,-1,-2,0,0}, {0,10,-1,1,0,0}, {0,10,-1,3,0,0},
        {0,10,0,N,0,0}, {0,10,0,-2,0,0}, {0,10,0,1,0,0}, {0,10,0,3,0,0}, {0,10,2,N,0,0}, {0,10,2,-2,0,0},
        {0,10,2,1,0,0}, {0,10,2,3,0,0}, {0,10,10,N,0,0}, {0,10,10,-2,0,0}, {0,10,10,1,0,0}, {0,10,10,3,0,0},
        {5,N,N,N,0,5}, {5,N,N,-2,4,3}, {5,N,N,1,0,5}, {5,N,N,3,0,2}, {5,N,-10,N,0,0}, {5,N,-10,-2,4,3},
        {5,N,-10,1,0,0}, {5,N,-10,3,0,0}, {5,N,-1,N,0,4}, {5,N,-1,-2,0,0}, {5,N,-1,1,0,4}, {5,N,-1,3,0,2},
        {5,N,0,N,0,0}, {5,N,0,-2,4,2}, {5,N,0,1,0,0}, {5,N,0,3,0,0}, {5,N,2,N,0,2}, {5,N,2,-2,4,1},
        {5,N,2,1,0,2}, {5,N,2,3,0,1}, {5,N,10,N,0,5}, {5,N,10,-2,0,0}, {5,N,10,1,0,5}, {5,N,10,3,0,2},
        {5,-10,N,N,0,5}, {5,-10,N,-2,0,0}, {5,-10,N,1,0,5}, {5,-10,N,3,0,2}, {5,-10,-10,N,0,0}, {5,-10,-10,-2,0,0},
        {5,-10,-10,1,0,0}, {5,-10,-10,3,0,0}, {5,-10,-1,N,0,4}, {5,-10,-1,-2,0,0}, {5,-10,-1,1,0,4}, {5,-10,-1,3,0,2},
        {5,-10,0,N,0,0}, {5,-10,0,-2,0,0}, {5,-10,0,1,0,0}, {5,-10,0,3,0,0}, {5,-10,2,N,0,2}, {5,-10,2,-2,0,0},
        {5,-10,2,1,0,2}, {5,-10,2,3,0,1}, {5,-10,10,N,0,5}, {5,-10,10,-2,0,0}, {5,-10,10,1,0,5}, {5,-10,10,3,0,2},
        {5,-1,N,N,4,1}, {5,-1,N,-2,4,3}, {5,-1,N,1,4,1}, {5,-1,N,3,4,1}, {5,-1,-10,N,0,0}, {5,-1,-10,-2,4,3},
        {5,-1,-10,1,0,0}, {5,-1,-10,3,0,0}, {5,-1,-1,N,0,0}, {5,-1,-1,-2,0,0}, {5,-1,-1,1,0,0}, {5,-1,-1,3,0,0},
        {5,-1,0,N,0,0}, {5,-1,0,-2,4,2}, {5,-1,0,1,0,0}, {5,-1,0,3,0,0}, {5,-1,2,N,0,0}, {5,-1,2,-2,4,1},
        {5,-1,2,1,0,0}, {5,-1,2,3,0,0}, {5,-1,10,N,4,1}, {5,-1,10,-2,0,0}, {5,-1,10,1,4,1}, {5,-1,10,3,4,1},
        {5,0,N,N,0,5}, {5,0,N,-2,0,1}, {5,0,N,1,0,5}, {5,0,N,3,0,2}, {5,0,-10,N,0,0}, {5,0,-10,-2,0,1},
        {5,0,-10,1,0,0}, {5,0,-10,3,0,0}, {5,0,-1,N,0,4}, {5,0,-1,-2,0,0}, {5,0,-1,1,0,4}, {5,0,-1,3,0,2},
        {5,0,0,N,0,0}, {5,0,0,-2,0,0}, {5,0,0,1,0,0}, {5,0,0,3,0,0}, {5,0,2,N,0,2}, {5,0,2,-2,0,0},
        {5,0,2,1,0,2}, {5,0,2,3,0,1}, {5,0,10,N,0,5}, {5,0,10,-2,0,0}, {5,0,10,1,0,5}, {5,0,10,3,0,2},
        {5,2,N,N,2,3}, {5,2,N,-2,2,2}, {5,2,N,1,2,3}, {5,2,N,3,2,1}, {5,2,-10,N,0,0}, {5,2,-10,-2,2,2},
        {5,2,-10,1,0,0}, {5,2,-10,3,0,0}, {5,2,-1,N,2,2}, {5,2,-1,-2,0,0}, {5,2,-1,1,2,2}, {5,2,-1,3,2,1},
        {5,2,0,N,0,0}, {5,2,0,-2,2,1}, {5,2,0,1,0,0}, {5,2,0,3,0,0}, {5,2,2,N,0,0}, {5,2,2,-2,0,0},
        {5,2,2,1,0,0}, {5,2,2,3,0,0}, {5,2,10,N,2,3}, {5,2,10,-2,0,0}, {5,2,10,1,2,3}, {5,2,10,3,2,1},
        {5,10,N,N,0,0}, {5,10,N,-2,4,3}, {5,10,N,1,0,0}, {5,10,N,3,0,0}, {5,10,-10,N,0,0}, {5,10,-10,-2,4,3},
        {5,10,-10,1,0,0}, {5,10,-10,3,0,0}, {5,10,-1,N,0,0}, {5,10,-1,-2,0,0}, {5,10,-1,1,0,0}, {5,10,-1,3,0,0},
        {5,10,0,N,0,0}, {5,10,0,-2,4,2}, {5,10,0,1,0,0}, {5,10,0,3,0,0}, {5,10,2,N,0,0}, {5,10,2,-2,4,1},
        {5,10,2,1,0,0}, {5,10,2,3,0,0}, {5,10,10,N,0,0}, {5,10,10,-2,0,0}, {5,10,10,1,0,0}, {5,10,10,3,0,0},
    };
    // The rows cross two lengths with six starts, six stops and four steps, 288 in all. For
    // example, {5,10,N,-2,4,3} pulls the start 10 back to 4 and selects 4, 2, 0, while
    // {5,-10,N,-2,0,0} starts before the first byte and selects nothing.
    for (const Row& row : rows) {
        auto r = ok(resolve_slice(row.length, row.start, row.stop, row.step));
        EXPECT_EQ(r.count, row.count);
        // Rows for empty selections store 0 as a placeholder, while Python's own start can differ:
        // slice(10, None) on length 5 resolves to start 5. Only the count is meaningful there.
        if (row.count) {
            EXPECT_EQ(r.start, row.first);
        }
    }
}

TEST(BytesSlots, ItemsConcatAndRepeat) {
    CountingCharges ch;
    // The flag only changes the wording of the message, between bytes and bytearray.
    expect_error(byte_at("abc", 5, false), "IndexError", "index out of range");
    expect_error(byte_at("abc", -4, true), "IndexError", "bytearray index out of range");
    EXPECT_EQ(ok(byte_at("abc", -1, false)), 'c');
    EXPECT_EQ(ok(bytes_repeat(ch, "ab", 2, true)), "abab");
    // A negative repeat count acts as zero.
    EXPECT_EQ(ok(bytes_repeat(ch, "ab", -1, false)), "");
    // Three bytes times the largest int64 does not fit in 64 bits, so the size must be refused
    // before it is multiplied out or allocated. This is a resource failure, not a Python exception
    // like the ones above.
    expect_resource(bytes_repeat(ch, "abc", std::numeric_limits<std::int64_t>::max(), false), "bytes result is too large");
    expect_resource(bytes_repeat(ch, "abc", std::numeric_limits<std::int64_t>::max(), true), "bytearray result is too large");
    CountingCharges c2;
    EXPECT_EQ(ok(bytes_concat(c2, "ab", "cde")), "abcde");
    EXPECT_EQ(c2.memory_total, 5u);
    // Work is 3, the length of the right operand, although memory covers all five bytes of the
    // result.
    EXPECT_EQ(c2.work_total, 3u);
}

}  // namespace
}  // namespace tw::py
