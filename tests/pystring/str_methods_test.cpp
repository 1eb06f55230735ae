// The str algorithms beyond the host tables: this system's own messages, the charges, the
// deliberate differences, and code-point indexing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pystring/fixture.h"
#include "python/string/case.h"
#include "python/string/pad_encode.h"
#include "python/string/search.h"
#include "python/string/split_join.h"

namespace tw::py {
namespace {

// Every occurrence, from every start, as std::string_view::find finds it: sparse and dense
// candidates of the first byte, needles short and long, overlapping and at the very end.
TEST(StrSearch, FindBytesAgreesWithPlainSearch) {
    // Six hundred bytes with period two, where a needle such as "babab" overlaps its own next
    // occurrence.
    std::string periodic;
    for (int i = 0; i < 300; ++i) periodic += "ab";
    // Candidates whose first and last bytes match but whose middle does not, one every three
    // bytes: the search changes method part way through a count.
    std::string near_misses;
    for (int i = 0; i < 200; ++i) near_misses += i % 50 == 49 ? "ayb" : "axb";
    // The first text has several words with a common start; the 500 letters followed by "b" place
    // the needle of forty 'a' and a "b" at offset 460, flush with the end.
    const std::string hays[] = {"word0 word1 word2 word999 w1", std::string(500, 'a') + "b",
                                periodic + "abc", std::string(100, 'x') + std::string(40, 'y') + "xyxy",
                                near_misses};
    const std::string needles[] = {"wo", "word", "word999", "d9", "aab", std::string(40, 'a') + "b", "abc",
                                   "babab", std::string(33, 'a'), std::string(40, 'y') + "x", "xyxy", "zz", "w1",
                                   "ayb", "axbayb", "bax"};
    for (const std::string& hay : hays) {
        for (const std::string& needle : needles) {
            // Starts advance by seven, so they fall at varying distances from the matches. The
            // standard library's find serves as the reference for hits and misses alike.
            for (std::size_t from = 0; from <= hay.size() + 1; from += 7)
                EXPECT_EQ(find_bytes(hay, needle, from), std::string_view(hay).find(needle, from)) << hay << " / " << needle << " @" << from;
            // The reference count resumes behind each match, so matches never overlap: 33 letters
            // fit fifteen times into the run of 500.
            EXPECT_EQ(count_bytes(hay, needle), [&] {
                std::uint64_t n = 0;
                for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
                return n;
            }()) << hay << " / " << needle;
        }
    }
}

// The last occurrence ending by every end, as std::string_view::rfind finds it: every needle of up
// to seven bytes over two letters (all the shapes of period and critical factorisation) in
// pseudo-random texts over two and three letters, then the long and periodic cases above.
TEST(StrSearch, RFindBytesAgreesWithPlainSearch) {
    // A fixed seed makes the texts the same in every run, so a failure can be repeated.
    std::uint32_t seed = 12345;
    // Unsigned arithmetic wraps by definition. The upper half of the state is returned because the
    // low bits of such a generator repeat after short cycles.
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    std::vector<std::string> hays;
    for (int k = 0; k < 40; ++k) {
        std::string h;
        // Lengths run from 0 to 47, so empty texts are possible. Odd rounds draw from three
        // letters and even ones from two; n is drawn once, before the loop starts.
        for (std::uint32_t n = next() % 48, i = 0; i < n; ++i) h += char('a' + next() % (k % 2 ? 3 : 2));
        hays.push_back(std::move(h));
    }
    std::string periodic;
    for (int i = 0; i < 300; ++i) periodic += "ab";
    hays.insert(hays.end(), {std::string(500, 'a'), "b" + std::string(500, 'a'), periodic + "abc", "abc" + periodic});
    std::vector<std::string> needles;
    // The bits of a counter spell the needles, a set bit giving 'b'. Lengths 1 to 7 yield 2 + 4 +
    // ... + 128 = 254 needles.
    for (std::size_t len = 1; len <= 7; ++len)
        for (std::uint32_t bits = 0; bits < (1u << len); ++bits) {
            std::string n;
            for (std::size_t i = 0; i < len; ++i) n += (bits >> i) & 1 ? 'b' : 'a';
            needles.push_back(std::move(n));
        }
    needles.insert(needles.end(), {"b" + std::string(40, 'a'), std::string(40, 'a') + "b", "babab", "abc", "cab"});
    // Texts of up to 64 bytes are tried with every end, including one past their length; longer
    // ones advance by 37. The reference cuts the text at the end position before calling rfind,
    // because a match has to finish by that position and not merely start there.
    for (const std::string& hay : hays)
        for (const std::string& needle : needles)
            for (std::size_t end = 0; end <= hay.size() + 1; end += hay.size() > 64 ? 37 : 1)
                ASSERT_EQ(rfind_bytes(hay, needle, end), std::string_view(hay).substr(0, std::min(end, hay.size())).rfind(needle))
                    << hay << " / " << needle << " end " << end;
}

TEST(StrIndexing, ByteOffsetsOfEveryCodePoint) {
    // The second text mixes characters of one to four bytes and ends in a two-byte one behind a
    // long ASCII run, so offsets and code point numbers drift apart early and again at the end.
    for (std::string s : {std::string("plain ascii text"), std::string("a\u00e9\u65e5\U0001f600b") + std::string(200, 'x') + "\u03a3"}) {
        const StrText t = StrText::of(s);
        const CodePointIndex index(t);
        std::size_t p = 0;
        // The loop includes k equal to the number of code points, whose offset is the text's byte
        // length. Reading a code point there is not allowed, hence the inner condition.
        for (std::uint64_t k = 0; k <= t.chars; ++k) {
            EXPECT_EQ(t.byte_offset(k), p) << k;
            EXPECT_EQ(index.byte_offset(k), p) << k;
            if (k < t.chars) {
                std::size_t q = p;
                // utf8_next moves q behind the character it decodes, which gives the expected
                // offset for the next round.
                EXPECT_EQ(index.at(k), utf8_next(s, q));
                p = q;
            }
        }
    }
}

TEST(StrSearch, MessagesAndCharges) {
    CountingCharges ch;
    const StrText abc = StrText::of("abc");
    // The search is charged even though it finds nothing and ends in an error.
    expect_error(str_find(ch, abc, "z", {}, FindMode::Index), "ValueError", "substring not found");
    EXPECT_EQ(ch.work_total, 1u);  // (3 + 1) / 16 + 1

    const std::string long_text(64, 'a');
    CountingCharges c2;
    EXPECT_EQ(ok(str_count(c2, StrText::of(long_text), "aa", {})), 32);
    EXPECT_EQ(c2.work_total, 37u);  // (64 + 2) / 16 + 1, then one per match
    CountingCharges c4;
    EXPECT_EQ(ok(str_count(c4, StrText::of(long_text), "a", {})), 64);
    EXPECT_EQ(c4.work_total, 5u);  // one byte is counted without a search per match

    // startswith: the code-point array is charged, then each candidate's bytes as it is tried.
    CountingCharges c3;
    // The candidates are tried in order: "x" fails, "ab" matches, and the wrong type behind them
    // is never reported.
    const Affix bad_after_match[] = {Affix::of("x"), Affix::of("ab"), Affix::wrong("int")};
    EXPECT_TRUE(ok(str_affix_match(c3, abc, bad_after_match, {}, false, "startswith")));
    // One unit for the array of code points, one for the byte of "x" and two for "ab".
    EXPECT_EQ(c3.work_total, 1u + 1 + 2);
    // Three code points at four bytes each.
    EXPECT_EQ(c3.memory_total, 12u);
    // Without a match the walk reaches the wrong type, so the same mistake now is an error.
    const Affix bad_first[] = {Affix::of("x"), Affix::wrong("int")};
    expect_error(str_affix_match(ch, abc, bad_first, {}, false, "startswith"), "TypeError",
                 "tuple for startswith must only contain str, not int");
    // An empty list of candidates matches nothing, unlike an empty affix.
    EXPECT_FALSE(ok(str_affix_match(ch, abc, std::span<const Affix>(), {}, false, "startswith")));
    const Affix empty[] = {Affix::of("")};
    // An empty affix matches at start 3, the very end of "abc", but not at 4, which lies beyond
    // it.
    EXPECT_FALSE(ok(str_affix_match(ch, abc, empty, {4, {}}, false, "startswith")));
    EXPECT_TRUE(ok(str_affix_match(ch, abc, empty, {3, {}}, false, "startswith")));

    // A refused charge ends the search before any result.
    CountingCharges refuse;
    refuse.work_limit = 0;
    EXPECT_FALSE(str_find(refuse, abc, "a", {}, FindMode::Find).has_value());
}

TEST(StrSearch, StripKeepsFileSeparatorsAndCharges) {
    CountingCharges ch;
    // Default stripping removes the final space and stops at the separators 1C and 1F, although
    // the IsSpace predicate accepts 1C.
    EXPECT_EQ(ok(str_strip(ch, "\x1c a\x1f ", std::nullopt, StripSide::Both)), "\x1c a\x1f");
    EXPECT_EQ(ch.work_total, 1u);
    // The charge is five, the bytes of the input; the result has four.
    EXPECT_EQ(ch.memory_total, 5u);
    CountingCharges c2;
    const std::string text(32, 'x');
    EXPECT_EQ(ok(str_strip(c2, text, std::string_view("xyz\u00e9"), StripSide::Right)), "");
    // The cost grows with the text length times the size of the strip set in bytes: "xyzé" counts
    // as five, giving 160 / 16 + 1 = 11.
    EXPECT_EQ(c2.work_total, 32u * 5 / 16 + 1);
    expect_error(str_partition("a", "", false), "ValueError", "empty separator");
    // A missing affix gives an empty optional, so the caller can tell "unchanged" from a new text.
    EXPECT_FALSE(str_remove_affix("abc", "x", false).has_value());
}

TEST(StrPad, MessagesSizesAndCharges) {
    CountingCharges ch;
    const StrText a = StrText::of("a");
    expect_error(str_pad(ch, a, 3, "xy", PadMode::Left), "TypeError", "the fill character must be exactly one character long");
    // Three fill characters cannot be shared evenly. With the even width 4 the extra one goes
    // right; with the odd width 5 below it goes left.
    EXPECT_EQ(ok(str_pad(ch, a, 4, "*", PadMode::Center)), "*a**");
    EXPECT_EQ(ok(str_pad(ch, StrText::of("ab"), 5, "*", PadMode::Center)), "**ab*");
    CountingCharges c2;
    // The mode names the side on which the text ends up, so Right puts the fill in front. The
    // charges are in bytes: two for each é and one for "a".
    EXPECT_EQ(ok(str_pad(c2, a, 3, "\u00e9", PadMode::Right)), "\u00e9\u00e9a");
    EXPECT_EQ(c2.memory_total, 5u);
    EXPECT_EQ(c2.work_total, 5u);
    // At four bytes per fill character this width exceeds what 64 bits can count, so it must be
    // refused before anything is allocated.
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    expect_resource(str_pad(ch, a, huge, "\U0001f600", PadMode::Left), "justified string is too large");
    expect_resource(str_pad(ch, a, huge, "\U0001f600", PadMode::Center), "centered string is too large");
    // Zeros go between the sign and the digits, and the sign counts towards the width.
    EXPECT_EQ(ok(str_zfill(ch, StrText::of("-42"), 5)), "-0042");
    EXPECT_EQ(ok(str_zfill(ch, StrText::of("+7"), 3)), "+07");
    // The width counts code points, so é takes one place and two zeros are added.
    EXPECT_EQ(ok(str_zfill(ch, StrText::of("\u00e9"), 3)), "00\u00e9");
    // The first tab alone nearly reaches the largest 64-bit value, so the next one would overflow
    // the length.
    expect_error(str_expandtabs(ch, "a\t\t\t", std::numeric_limits<std::int64_t>::max()), "OverflowError",
                 "new string is too long");
    CountingCharges c3;
    EXPECT_EQ(ok(str_expandtabs(c3, "\u00e9\tb", 4)), "\u00e9   b");
    // é, three spaces and "b" make five code points, although the result has six bytes.
    EXPECT_EQ(c3.memory_total, 5u);  // code points of the result
}

TEST(StrEncode, MessagesOfThisSystem) {
    CountingCharges ch;
    expect_error(str_encode(ch, "\u00e9", "ascii", "strict"), "UnicodeEncodeError", "'ascii' codec can't encode character '\u00e9'");
    expect_error(str_encode(ch, "e\u0301", "Latin_1", "strict"), "UnicodeEncodeError",
                 "'latin-1' codec can't encode character '\\u{301}'");
    // Neither character fits into ASCII, and the message names the first.
    expect_error(str_encode(ch, "\u0100\u2028", "ascii", "strict"), "UnicodeEncodeError",
                 "'ascii' codec can't encode character '\u0100'");
    expect_error(str_encode(ch, "\u0085", "ascii", "strict"), "UnicodeEncodeError", "'ascii' codec can't encode character '\\u{85}'");
    expect_error(str_encode(ch, "a", "cp1252", "strict"), "ValueError", "unknown text encoding");
    // An unknown handler name is an error even though "a" encodes without needing a handler.
    expect_error(str_encode(ch, "a", "utf-8", "bogus"), "LookupError", "unknown error handler name 'bogus'");
    // With false as its second argument the parser rejects this name, although the encode method
    // accepts it.
    EXPECT_EQ(std::string(parse_error_handler("xmlcharrefreplace", false).error().message()),
              "unknown error handler name 'xmlcharrefreplace'");
    // The escape's length follows the code point: two hex digits for é and eight for a character
    // beyond FFFF.
    EXPECT_EQ(ok(str_encode(ch, "\u00e9\U0001f600", "ascii", "backslashreplace")), "\\xe9\\U0001f600");
}

// Each letter stands for one kind of answer a mapping can give, and unlisted characters are kept.
struct MapTable final : TranslateTable {
    PyResult<TranslateItem> lookup(char32_t c) override {
        switch (c) {
            case 'a': return TranslateItem(TranslateDelete{});
            case 'b': return TranslateItem(TranslateText{"\u00e9\u00e9"});
            case 'c': return TranslateItem(TranslateInt{0x65E5});
            // A surrogate fits below 0x110000 but is no valid character, so it shares the range
            // error.
            case 'd': return TranslateItem(TranslateInt{0xD800});
            // The false flag makes the number invalid, although 0 would be an acceptable code
            // point.
            case 'e': return TranslateItem(TranslateInt{0, false});
            case 'f': return TranslateItem(TranslateOther{});
            default: return TranslateItem(TranslateKeep{});
        }
    }
};

TEST(StrTranslate, MappedValues) {
    MapTable table;
    CountingCharges ch;
    EXPECT_EQ(ok(str_translate(ch, "abcz", table)), "\u00e9\u00e9\u65e5z");
    EXPECT_EQ(ch.work_total, 4u);
    // The result has four code points in eight bytes, and the charge is four.
    EXPECT_EQ(ch.memory_total, 4u);
    for (const char* s : {"d", "e"}) expect_error(str_translate(ch, s, table), "ValueError", "character mapping must be in range(0x110000)");
    expect_error(str_translate(ch, "f", table), "TypeError", "character mapping must return integer, None or str");
}

TEST(StrSplitJoin, ThisSystemsRulesAndCharges) {
    auto views = [](PyResult<StrPieces> r) { return ok(std::move(r)).views; };
    using V = std::vector<std::string_view>;
    // White space around the split point is dropped, but the unsplit rest keeps its inner runs and
    // its trailing space.
    EXPECT_EQ(views(str_split("a b   c  d ", std::nullopt, 1)), (V{"a", "b   c  d "}));
    // Even with no splits allowed, leading white space is removed and the rest is returned as one
    // piece.
    EXPECT_EQ(views(str_split("  a  b  ", std::nullopt, 0)), (V{"a  b  "}));
    // Splitting from the right mirrors this: the remaining piece keeps its leading spaces.
    EXPECT_EQ(views(str_rsplit("  a  b c", std::nullopt, 1)), (V{"  a  b", "c"}));
    // 1C does not separate words here. The literal is written in two parts because "b" would
    // otherwise be read as another hex digit of the escape.
    EXPECT_EQ(views(str_split("a\x1c" "b", std::nullopt, -1)), (V{"a\x1c" "b"}));
    // Words longer and shorter than a vector's sixteen bytes, ended by ASCII and other spaces,
    // with bytes past ASCII inside them and at their ends.
    const std::string long_text = "a-word-of-twenty-bytes\tb \u00e9t\u00e9-and-more-than-sixteen\u3000c\u00a0\u00a0"
                                  "x\u2003y" + std::string(40, 'z') + "\u00e9\n\x0b\x0c\r  end";
    const std::string tail_word = "y" + std::string(40, 'z') + "\u00e9";
    EXPECT_EQ(views(str_split(long_text, std::nullopt, -1)),
              (V{"a-word-of-twenty-bytes", "b", "\u00e9t\u00e9-and-more-than-sixteen", "c", "x", tail_word, "end"}));
    expect_error(str_split("a", std::string_view(""), -1), "ValueError", "empty separator");
    expect_error(str_rsplit("a", std::string_view(""), -1), "ValueError", "empty separator");

    CountingCharges ch;
    Joiner j = str_joiner(", ");
    for (std::string_view item : {"ab", "", "\u00e9"}) ASSERT_TRUE(j.add(ch, item));
    EXPECT_EQ(ch.work_total, 3u);
    // Each item costs its bytes plus a fixed 32, so even the empty one is charged: 4 + 96 = 100.
    EXPECT_EQ(ch.memory_total, 2u + 0 + 2 + 3 * 32);
    EXPECT_EQ(ok(j.finish(ch)), "ab, , \u00e9");
    // finish adds the eight bytes of the joined text, separators included.
    EXPECT_EQ(ch.memory_total, 100u + 8);

    CountingCharges c2;
    // An empty pattern matches before each character; the count of 2 stops it after "a".
    EXPECT_EQ(ok(str_replace(c2, "abc", "", "-", 2)), "-a-bc");
    EXPECT_EQ(c2.memory_total, 5u);
    // Without a limit there is also a match at the end, and none falls between the two bytes of an
    // é.
    EXPECT_EQ(ok(str_replace(c2, "\u00e9\u00e9", "", "-", -1)), "-\u00e9-\u00e9-");
    CountingCharges refuse;
    // The result would need six bytes, so the limit of three refuses it.
    refuse.memory_limit = 3;
    EXPECT_FALSE(str_replace(refuse, "aaa", "a", "bb", -1).has_value());
}

TEST(StrCase, SpecialMappingsAndClasses) {
    CountingCharges ch;
    auto map = [&](std::string_view s, CaseMap m) { return ok(str_case_map(ch, s, m)); };
    EXPECT_EQ(map("\u03a3", CaseMap::Lower), "\u03c3");
    // A sigma that follows a letter and ends the word takes its final form, whereas the lone one
    // above does not.
    EXPECT_EQ(map("A\u03a3", CaseMap::Lower), "a\u03c2");
    EXPECT_EQ(map("A\u03a3'b", CaseMap::Lower), "a\u03c3'b");  // the quote is case-ignorable
    EXPECT_EQ(map("\u00df", CaseMap::Upper), "SS");
    EXPECT_EQ(map("\u00df", CaseMap::Title), "Ss");
    EXPECT_EQ(map("\u0130", CaseMap::Lower), "i\u0307");
    // Capitalize uses the titlecase form of the digraph, U+01C5, not its uppercase form U+01C4.
    EXPECT_EQ(map("\u01c4ungla", CaseMap::Capitalize), "\u01c5ungla");
    auto pred = [&](std::string_view s, StrPredicate p) { return ok(str_predicate(ch, s, p)); };
    // The alphabetic class is the Unicode Alphabetic property: letter numbers and some marks count.
    EXPECT_TRUE(pred("\u2167", StrPredicate::IsAlpha));
    EXPECT_TRUE(pred("\u0345", StrPredicate::IsAlpha));
    EXPECT_TRUE(pred("\x1c", StrPredicate::IsSpace));
    // The empty text is ASCII but fails IsAlpha, which needs at least one character.
    EXPECT_TRUE(pred("", StrPredicate::IsAscii));
    EXPECT_FALSE(pred("", StrPredicate::IsAlpha));
    // A titlecase letter is cased and neither lower nor upper.
    EXPECT_FALSE(pred("a\u01c5", StrPredicate::IsLower));
    EXPECT_FALSE(pred("A\u01c5", StrPredicate::IsUpper));
    CountingCharges c2;
    EXPECT_TRUE(ok(str_predicate(c2, "abc", StrPredicate::IsAscii)));
    // The ASCII test is free of charge; the next predicate costs two units for the two bytes of é.
    EXPECT_EQ(c2.work_total, 0u);
    EXPECT_TRUE(ok(str_predicate(c2, "\u00e9", StrPredicate::IsLower)));
    EXPECT_EQ(c2.work_total, 2u);
    // The version is pinned because the case and class results above depend on the Unicode tables
    // in use.
    EXPECT_EQ(str_unicode_version(), "14.0.0");
}

}  // namespace
}  // namespace tw::py
