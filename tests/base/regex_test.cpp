#include <gtest/gtest.h>

#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/regex.h"

namespace tw {
namespace {

Regex compiled(std::string_view pattern, RegexOptions options = {}) {
    auto r = Regex::compile(pattern, options);
    EXPECT_TRUE(r.has_value()) << pattern << ": " << (r ? "" : error_text(r.error()));
    return std::move(r.value());
}

std::optional<Match> first(const Regex& re, std::string_view subject, std::size_t start = 0,
                           MatchFlags flags = {}) {
    auto r = re.find(subject, start, flags);
    EXPECT_TRUE(r.has_value()) << (r ? "" : error_text(r.error()));
    return r.value_or(std::nullopt);
}

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

Spans all_spans(const Regex& re, std::string_view subject,
                EmptyAfterMatch rule = EmptyAfterMatch::Allowed) {
    auto r = re.find_all(subject, 0, rule);
    EXPECT_TRUE(r.has_value());
    Spans out;
    for (const Match& m : r.value_or(std::vector<Match>{})) out.emplace_back(m.start(), m.end());
    return out;
}

TEST(Regex, CompileErrorsCarryTheEngineMessageAndOffset) {
    struct Case { std::string pattern; std::size_t offset; };
    const Case cases[] = {{"a(b", 3}, {"ab)", 2}, {"[a", 2}, {"x{2,1}", 5}, {"a**", 2}};
    for (const auto& c : cases) {
        auto r = Regex::compile(c.pattern);
        ASSERT_FALSE(r.has_value()) << c.pattern;
        EXPECT_EQ(r.error().kind, RegexError::Kind::Compile) << c.pattern;
        EXPECT_EQ(r.error().offset, c.offset) << c.pattern;
        EXPECT_FALSE(r.error().message.empty());
        EXPECT_EQ(error_text(r.error()),
                  r.error().message + " at offset " + std::to_string(c.offset));
    }
    EXPECT_EQ(Regex::compile("a(b").error().message, "missing closing parenthesis");
    // In UTF mode the pattern itself must be valid UTF-8; in byte mode any byte goes.
    EXPECT_FALSE(Regex::compile("a\xFF").has_value());
    EXPECT_TRUE(Regex::compile("a\xFF", {.utf = false}).has_value());
}

TEST(Regex, CaselessClassRewriteKeepsErrorOffsets) {
    auto r = Regex::compile("[[:upper:]](", {.caseless = true});
    ASSERT_FALSE(r.has_value());
    auto plain = Regex::compile("[[:upper:]](", {});
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(r.error().offset, plain.error().offset);
}

TEST(Regex, CapturesReportSetUnsetAndNamedGroups) {
    const Regex re = compiled("(?<year>\\d+)-(x)?(?<rest>.*)");
    EXPECT_EQ(re.group_count(), 3u);
    auto m = first(re, "on 2024-rest");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->span(), (Span{3, 12}));
    EXPECT_EQ(m->group_count(), 3u);
    EXPECT_EQ(m->text("on 2024-rest", 1), "2024");
    EXPECT_FALSE(m->group(2).matched());
    EXPECT_EQ(m->group(2).start, Span::npos);
    EXPECT_EQ(m->text("on 2024-rest", 2), "");
    EXPECT_EQ(m->named("rest"), (Span{8, 12}));
    EXPECT_FALSE(m->named("nope").matched());
    EXPECT_FALSE(m->group(99).matched());
    EXPECT_EQ(re.group_numbers("year"), (std::vector<std::size_t>{1}));
    ASSERT_EQ(re.named_groups().size(), 2u);
    EXPECT_EQ(re.named_groups()[0].name, "rest");
    EXPECT_EQ(re.named_groups()[0].number, 3u);

    // A repeated name maps to every number; the match answers the group that took part.
    const Regex dup = compiled("(?J)(?<n>a)|(?<n>b)");
    EXPECT_EQ(dup.group_numbers("n"), (std::vector<std::size_t>{1, 2}));
    auto mb = first(dup, "b");
    ASSERT_TRUE(mb);
    EXPECT_EQ(mb->named("n"), (Span{0, 1}));
}

TEST(Regex, OptionsChangeWhatMatches) {
    struct Case {
        std::string pattern;
        RegexOptions options;
        std::string subject;
        bool found;
    };
    const Case cases[] = {
        {"\xC3\x89t\xC3\xA9", {.caseless = true}, "\xC3\xA9T\xC3\x89", true},  // Été / éTÉ
        {"\xC3\x89", {}, "\xC3\xA9", false},
        {"^b", {}, "a\nb", false},
        {"^b", {.multiline = true}, "a\nb", true},
        {"a.b", {}, "a\nb", false},
        {"a.b", {.dotall = true}, "a\nb", true},
        {"a b # comment", {.extended = true}, "ab", true},
        {"b", {.anchored = true}, "ab", false},
        {"a", {.end_anchored = true}, "ab", false},
        {"a$", {}, "a\n", true},
        {"a$", {.dollar_endonly = true}, "a\n", false},
        {"a.c(", {.literal = true}, "xa.c(y", true},
        {"a.c", {.literal = true}, "abc", false},
        {"A.C", {.caseless = true, .literal = true}, "xa.cy", true},
        {"a.c", {.multiline = true, .extended = true, .literal = true}, "a.c", true},
        // \w knows Unicode letters in UTF mode, only ASCII ones otherwise.
        {"^\\w$", {}, "\xC3\xA9", true},
        {"^\\w$", {.ucp = false}, "\xC3\xA9", false},
        // . is one character in UTF mode, one byte in byte mode.
        {"^.$", {}, "\xC3\xA9", true},
        {"^.$", {.utf = false}, "\xC3\xA9", false},
        {"^..$", {.utf = false}, "\xC3\xA9", true},
        {"\\C", {.utf = false}, "x", true},
        // Caseless matching makes [:upper:] and [:lower:] any cased letter, also negated, and
        // only inside a bracket expression.
        {"^[[:upper:]]+$", {.caseless = true}, "ab\xC3\xA9", true},
        {"^[[:lower:]]$", {.caseless = true}, "Q", true},
        {"[^[:upper:]]", {.caseless = true}, "aB", false},
        {"[[:^lower:]]", {.caseless = true}, "1", true},
        {"[[:upper:]]", {}, "a", false},
        {"\\Q[[:upper:]]\\E", {.caseless = true}, "[[:UPPER:]]", true},
        {"[]a[:upper:]]", {.caseless = true}, "b", true},
    };
    for (const auto& c : cases) {
        const Regex re = compiled(c.pattern, c.options);
        auto r = re.matches(c.subject);
        ASSERT_TRUE(r.has_value()) << c.pattern;
        EXPECT_EQ(*r, c.found) << c.pattern << " on " << c.subject;
    }
}

TEST(Regex, InvalidUtf8SubjectsStillMatchInUtfMode) {
    const std::string subject = "ab\xFF\xFE" "cd\xC3";
    const Regex re = compiled("c(d)");
    auto m = first(re, subject);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->span(), (Span{4, 6}));
    // The bad bytes match nothing, not even `.`; matches stop at them.
    EXPECT_EQ(all_spans(compiled(".+"), subject), (Spans{{0, 2}, {4, 6}}));
    // Byte mode sees every byte.
    EXPECT_EQ(all_spans(compiled(".+", {.utf = false}), subject), (Spans{{0, 7}}));
    auto bytes = first(compiled("\xFF\xFE", {.utf = false}), subject);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->span(), (Span{2, 4}));
}

TEST(Regex, FindHonoursStartAndFlags) {
    const Regex re = compiled("\\bb|^a");
    EXPECT_FALSE(first(re, "ab", 1));  // the text before start still counts for \b
    EXPECT_FALSE(first(re, "ab", 0, {.notbol = true}));
    EXPECT_FALSE(first(compiled("a$"), "a", 0, {.noteol = true}));
    EXPECT_FALSE(first(compiled("x*"), "ab", 0, {.notempty = true}));
    auto m = first(compiled("a*"), "ba", 0, {.notempty_atstart = true});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->span(), (Span{1, 2}));
    EXPECT_FALSE(first(re, "ab", 3));  // past the end: no match, no error
    auto end = first(compiled("$"), "ab", 2);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->span(), (Span{2, 2}));
}

TEST(Regex, FullMatchCoversTheWholeSubject) {
    const Regex re = compiled("a|ab");
    auto whole = re.full_match("ab");
    ASSERT_TRUE(whole.has_value());
    ASSERT_TRUE(whole->has_value());
    EXPECT_EQ((*whole)->span(), (Span{0, 2}));
    EXPECT_FALSE(re.full_match("abc").value());
    EXPECT_FALSE(re.full_match("xab").value());
}

TEST(Regex, AllMatchesHandleEmptyMatchesAndCharacters) {
    const Regex star = compiled("a*");
    EXPECT_EQ(all_spans(star, "baaac"), (Spans{{0, 0}, {1, 4}, {4, 4}, {5, 5}}));
    EXPECT_EQ(all_spans(star, "baaac", EmptyAfterMatch::Skipped), (Spans{{0, 0}, {1, 4}, {5, 5}}));
    EXPECT_EQ(all_spans(compiled("b*"), "abc", EmptyAfterMatch::Skipped),
              (Spans{{0, 0}, {1, 2}, {3, 3}}));
    EXPECT_EQ(all_spans(compiled(""), ""), (Spans{{0, 0}}));
    EXPECT_EQ(all_spans(compiled(std::string_view{}), std::string_view{}), (Spans{{0, 0}}));
    // A lazy pattern whose empty match is excluded still gets its non-empty one there.
    EXPECT_EQ(all_spans(compiled("a*?"), "aa"), (Spans{{0, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 2}}));
    // Empty matches step over whole characters: é is two bytes, € three.
    const std::string text = "\xC3\xA9x\xE2\x82\xAC";
    EXPECT_EQ(all_spans(compiled("x*"), text), (Spans{{0, 0}, {2, 3}, {3, 3}, {6, 6}}));
    EXPECT_EQ(all_spans(compiled("x*", {.utf = false}), text, EmptyAfterMatch::Skipped),
              (Spans{{0, 0}, {1, 1}, {2, 3}, {4, 4}, {5, 5}, {6, 6}}));
    // ... and over invalid bytes in UTF mode.
    EXPECT_EQ(all_spans(compiled("x*"), "\xFF\xFE"), (Spans{{0, 0}, {1, 1}, {2, 2}}));

    auto capped = star.find_all("baaac", 0, EmptyAfterMatch::Allowed, 2);
    ASSERT_TRUE(capped.has_value());
    EXPECT_EQ(capped->size(), 2u);
}

TEST(Regex, CursorStopsAndStaysExhausted) {
    const std::string subject = "a1b22c333";
    MatchCursor cursor(compiled("\\d+"), subject, 2);
    std::vector<std::string_view> got;
    while (true) {
        auto r = cursor.next();
        ASSERT_TRUE(r.has_value());
        if (!*r) break;
        got.push_back((*r)->text(subject));
    }
    EXPECT_EQ(got, (std::vector<std::string_view>{"22", "333"}));
    EXPECT_FALSE(cursor.next().value());
    // ^ only matches at the subject start, also for later searches of the same cursor.
    auto lines = compiled("^x").find_all("xxx");
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(lines->size(), 1u);
}

// Under a payer, a search gets the steps its bytes pay for and asks for the rest: a plain search
// asks for nothing, a catastrophic one pays until it is refused, and the answers do not change.
TEST(Regex, PaidSearchesAskForTheirSteps) {
    struct Counting final : RegexPayer {
        std::uint64_t paid = 0, left = 0;
        bool pay(std::uint64_t units) override {
            if (units > left) return false;
            left -= units;
            paid += units;
            return true;
        }
    };
    const Regex plain = compiled("b+");
    // The lookahead leaves it to the backtracking engine.
    const Regex bad = compiled("(a|aa)*(?=[0-9])");
    const std::string subject = std::string(30, 'a') + "!bb";
    Counting payer;
    payer.left = std::uint64_t{1} << 40;
    {
        RegexPayScope scope(payer);
        auto found = plain.find(subject);
        ASSERT_TRUE(found.has_value() && found->has_value());
        EXPECT_EQ((*found)->start(), 31u);
        EXPECT_EQ(plain.find_start(subject, 0).value(), std::optional<std::size_t>(31));
        EXPECT_EQ(plain.find_all(subject).value().size(), 1u);
        EXPECT_EQ(payer.paid, 0u);
        // fib(30) paths: far more steps than 33 bytes, paid at two steps a unit.
        auto none = bad.find(subject);
        ASSERT_TRUE(none.has_value());
        EXPECT_FALSE(none->has_value());
        EXPECT_GT(payer.paid, 100'000u);
        payer.left = 1000;
        auto refused = bad.find(subject);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, RegexError::Kind::Refused);
        MatchCursor cursor(bad, subject);
        EXPECT_EQ(cursor.next().error().kind, RegexError::Kind::Refused);
    }
    // Without a scope nothing is asked of the payer.
    payer.paid = 0;
    EXPECT_TRUE(bad.find(subject).has_value());
    EXPECT_EQ(payer.paid, 0u);
}

struct CountingPayer final : RegexPayer {
    std::uint64_t paid = 0, left = 0;
    bool pay(std::uint64_t units) override {
        if (units > left) return false;
        left -= units;
        paid += units;
        return true;
    }
};

// Every answer of a search as text: spans and groups, or the error's kind.
std::string answers(const Regex& re, std::string_view subject, std::size_t stride = 3) {
    std::string out;
    const auto put = [&](const Result<std::optional<Match>, RegexError>& r) {
        if (!r) {
            out += fmt::format("E{} ", static_cast<int>(r.error().kind));
        } else if (!r->has_value()) {
            out += "- ";
        } else {
            for (const Span& g : (*r)->groups())
                out += g.matched() ? fmt::format("{}-{},", g.start, g.end) : std::string("u,");
            out += ' ';
        }
    };
    for (std::size_t start = 0; start <= subject.size(); start += stride) {
        put(re.find(subject, start));
        put(re.find(subject, start, {.notbol = true, .notempty_atstart = true}));
        put(re.find(subject, start, {.noteol = true}));
    }
    for (EmptyAfterMatch rule : {EmptyAfterMatch::Allowed, EmptyAfterMatch::Skipped}) {
        MatchCursor cursor(re, subject, 1, rule);
        for (int i = 0; i < 200; ++i) {
            auto r = cursor.next();
            put(r);
            if (!r || !r->has_value()) break;
        }
    }
    out += fmt::format("{}", re.matches(subject).value_or(false));
    return out;
}

// Every pattern, in UTF and in byte mode, answers over every subject under a payer as it does in
// one unpaid search (`stride` as `answers` takes it), and the payer was asked for work.
void expect_paid_answers_match(std::span<const char* const> patterns, const std::vector<std::string>& subjects,
                               std::size_t stride) {
    CountingPayer payer;
    payer.left = std::uint64_t{1} << 50;
    for (const char* pattern : patterns) {
        for (bool utf : {true, false}) {
            const Regex re = compiled(pattern, {.utf = utf});
            for (const std::string& subject : subjects) {
                const std::string whole = answers(re, subject, stride);
                RegexPayScope scope(payer);
                EXPECT_EQ(answers(re, subject, stride), whole) << pattern << " utf " << utf << " over " << subject;
            }
        }
    }
    EXPECT_GT(payer.paid, 0u);
}

// A paid search whose positions need more steps than the bytes pay for is split into engine calls
// over windows of start positions; the answers are those of one unsplit call: the leftmost match,
// lookbehinds and \b before a window, $ and lookaheads after it, empty matches at the start
// offset, characters of several bytes and bytes that are not UTF-8 at a window's edge.
TEST(Regex, PaidSearchesOverWindowsAnswerAsOneSearch) {
    const char* patterns[] = {
        "(a|b|\xc3\xa9| )*c", "(a|b)*$", "(?<=b)(a|b)*c?", "\\b(a|\xc3\xa9)+\\b(?!c)", "(a|b|\\s)*?c",
        "(?:a|\xc3\xa9|b)*", "(a|b)*(?=c)|X", "^(a|b)*c", "(?m)^(a|b| )*$", "((a|b)*)*c",
        // Answers that depend on where an engine call starts: searched without windows.
        "(a|b)*c|\\Gb", "(a|b)*c|x(*COMMIT)(?!)|b", "(a|b)*c|xa+(*SKIP)(?!)|a(?=b)",
    };
    const std::string_view pieces[] = {"a", "a", "b", "ab", "\xc3\xa9", " ", "c", "\n", "X", "\xff", "\xc3"};
    std::uint32_t seed = 12345;
    const auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    std::vector<std::string> subjects;
    std::string ab, skipped;
    for (int i = 0; i < 30; ++i) ab += "ab";
    for (int i = 0; i < 3; ++i) skipped += "x" + std::string(20, 'a') + "b";
    subjects = {ab, std::string(40, 'a') + "x" + std::string(40, 'a') + "b", skipped};
    for (int i = 0; i < 12; ++i) {
        std::string s;
        const std::size_t length = 20 + next() % 60;
        // Mostly runs of a and b, which take the expressions many steps a position.
        while (s.size() < length) s += pieces[next() % 100 < 80 ? next() % 4 : 4 + next() % 7];
        subjects.push_back(std::move(s));
    }
    expect_paid_answers_match(patterns, subjects, 3);
}

// On a long subject each engine call sees the subject only up to a cut a bounded distance after
// its first start position; the answers are those of one call over the whole subject: matches
// and scans that run past a cut, $ \z \Z \b and lookaheads just before one, empty matches,
// characters of several bytes and bytes that are not UTF-8 on either side of one.
TEST(Regex, PaidSearchesOverCutsAnswerAsOneSearch) {
    const char* patterns[] = {
        "a{1,3000}[0-9]", "(?:a|b)*+c", "(?=[ab]*+c)a", "a*+$", "(?m)[ab]++$", "[ab]*+\\z", "[ab ]++\\Z",
        "\\b[a\xc3\xa9]++\\b", "(?:a|\xc3\xa9)++(?!b)", "(a++)\\1c", "(?<=b)a++", "[^c]*+c", "x|[ab ]{200,}c",
        ".*\\n", "\xc3\xa9++|b", "a*", "(?=a*+b)|c", "a++\\Kc", "(?<=a)\\B|\\b(?=c)",
    };
    const std::string_view pieces[] = {"b", "c", " ", "\n", "\xc3\xa9", "\xff", "\xc3", "ab"};
    std::uint32_t seed = 777;
    const auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    std::vector<std::string> subjects = {std::string(700, 'a'), std::string(300, 'a') + "\n" + std::string(300, 'a'),
                                         std::string(600, 'a') + "c"};
    for (int i = 0; i < 8; ++i) {
        std::string s;
        const std::size_t length = 300 + next() % 900;
        // Long runs of a (scanned far past a cut) between single pieces.
        while (s.size() < length) s += next() % 2 ? std::string(1 + next() % 400, 'a') : std::string(pieces[next() % 8]);
        subjects.push_back(std::move(s));
    }
    expect_paid_answers_match(patterns, subjects, 13);
}

// A repeat or a lookahead that scans the rest of a long line from every start position takes
// host work in the square of the line without counting engine steps: such searches pay for what
// each position sees, and are refused when the payer stops paying, while a long match found once
// and a search whose positions see a few bytes each pay nothing.
TEST(Regex, PaidSearchesPayForTheBytesEachPositionSees) {
    const std::string line(20000, 'a');
    CountingPayer payer;
    payer.left = std::uint64_t{1} << 40;
    RegexPayScope scope(payer);
    for (const char* pattern : {"a{1,30000}[0-9]", "(?:a|b)*+[0-9]", "(?=a*[0-9])", "(?!a*+$)"}) {
        payer.paid = 0;
        EXPECT_FALSE(first(compiled(pattern), line).has_value()) << pattern;
        EXPECT_GT(payer.paid, line.size() * line.size() / 256) << pattern;
    }
    payer.paid = 0;
    EXPECT_EQ(first(compiled("a++$"), line).value().end(), line.size());
    EXPECT_EQ(all_spans(compiled("a{1,5}"), line).size(), line.size() / 5);
    EXPECT_EQ(first(compiled("b|a*+(?=$)"), line).value().start(), 0u);
    EXPECT_EQ(payer.paid, 0u);
    payer.left = 10'000;
    auto refused = compiled("a{1,30000}[0-9]").find(line);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, RegexError::Kind::Refused);
}

// The steps of every start position are paid for: an expression whose each position takes steps
// in proportion to the rest of the line pays in the square of the line, and is refused when the
// payer stops paying, while a search whose positions take a few steps each pays nothing.
TEST(Regex, PaidSearchesPayForTheStepsOfEveryPosition) {
    const std::string line(3000, 'a');
    // A lookbehind leaves the expression to the backtracking engine.
    const Regex square = compiled("(a|b)*(?<=a)[0-9]$");
    CountingPayer payer;
    payer.left = std::uint64_t{1} << 40;
    {
        RegexPayScope scope(payer);
        EXPECT_FALSE(first(square, line).has_value());
        EXPECT_GT(payer.paid, line.size() * line.size() / 8);
        const std::uint64_t before = payer.paid;
        EXPECT_EQ(first(compiled("(a|b)*a$"), line).value().start(), 0u);
        EXPECT_EQ(all_spans(compiled("a(a|b)"), line).size(), line.size() / 2);
        EXPECT_EQ(payer.paid, before);
        payer.left = 100'000;
        auto refused = square.find(line);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, RegexError::Kind::Refused);
    }
}

// Searches the linear-time engine answers (from their first position, under RegexPreferLinear)
// give what the backtracking engine alone gives: match positions, groups, empty matches and
// cursors, for every option the translation reads and subjects with and without a final "\n",
// internal newlines, characters of several bytes, bytes that are not UTF-8 and upper case.
TEST(Regex, LinearSearchesAnswerAsTheBacktrackingEngine) {
    struct Case {
        const char* pattern;
        RegexOptions options;
    };
    const Case cases[] = {
        {"(a|b)*[0-9]$", {}},
        {"(a|b)*?c", {}},
        {"(?<x>a|ab)(c|bcd)(d*)", {}},
        {"((a*)*b|a)", {}},
        {"x*", {}},
        {"a|", {}},
        {"$", {}},
        {"^a|b$", {}},
        {"a$|a\\n", {}},
        {"[^b]*$", {}},
        {"a\\Z|c\\z", {}},
        {"(?m)^(a|b)+$", {}},
        {"^(a|b)+$", {.multiline = true}},
        {"^$", {.multiline = true}},
        {"a.b|.$", {}},
        {"a.b|.$", {.dotall = true}},
        {"a.+b", {.dotall = true, .dollar_endonly = true}},
        {"(a|b)*$", {.dollar_endonly = true}},
        {"\\b(\\w+)\\s+\\d", {}},
        {"\\B\\W\\S\\D", {}},
        {"[[:alpha:]]+[[:digit:][:space:]]", {}},
        {"[^\\d\\s-]+", {}},
        {"[a-c\\x{e9}-\\x{ea}]+", {}},
        {"(A|B)+C", {.caseless = true}},
        {"a(?i)B|(?i:C)d", {}},
        {"[[:upper:]]+", {.caseless = true}},
        {"\\xe9+|\\Qa.b\\E|\\.", {}},
        {"\xc3\xa9(a|\xc3\xa9)*", {}},
        {"a{2}b{1,}c{0,2}?|{x}|x{,2}", {}},
        {"(?#note)a(?:b|c)(?'n'd)?(?P<m>e)?", {}},
        {"\\Aa|b", {}},
        {"(a|b)*[0-9]$", {.utf = false}},
        {"[\\x00-\\x7f]+a|[^a]", {.utf = false}},
        {"\\w+\\b", {.ucp = false}},
    };
    const std::string subjects[] = {
        "",
        "abab1",
        "ababab",
        "abab\n",
        "abab\n1\n",
        "a\nb\nab1",
        "abcd abcdd ab\n",
        "a.b a\nb xx AB aBC cd CD",
        "caf\xc3\xa9 \xc3\xa9\xc3\xa9" "a 12 _x",
        "ab\xff" "ab1 \xc3",
        "AbAbC {x} x{,2} \xe9\xe9" "a",
        "  \t\v\f9 x-1",
    };
    CountingPayer payer;
    payer.left = std::uint64_t{1} << 50;
    for (const Case& c : cases) {
        const Regex re = compiled(c.pattern, c.options);
        EXPECT_TRUE(re.linear()) << c.pattern;
        for (const std::string& subject : subjects) {
            const std::string backtracking = answers(re, subject, 1);
            RegexPayScope scope(payer);
            RegexPreferLinear prefer;
            EXPECT_EQ(answers(re, subject, 1), backtracking) << c.pattern << " over \"" << subject << '"';
        }
    }
    // Constructs only the backtracking engine has.
    for (const char* pattern : {"(a)\\1", "a(?=b)", "(?<!a)b", "(?>a|ab)c", "a*+b", "a++", "a?+", "\\Ga", "a\\Kb",
                                "(*SKIP)a", "\\p{L}", "\\X", "\\R", "\\h", "(?x) a", "(?U)a*", "(?1)(a)", "a{1,2000}"}) {
        EXPECT_FALSE(compiled(pattern).linear()) << pattern;
    }
    EXPECT_FALSE(compiled("a b", {.extended = true}).linear());
    EXPECT_FALSE(compiled("a.b", {.literal = true}).linear());
    EXPECT_FALSE(compiled("\\xe9a|\\xe9b", {.utf = false}).linear());
}

// An expression whose every start position takes the backtracking engine steps in proportion to
// the line is searched in linear work once it has paid about that much: a line of 40,000 bytes
// that would cost the backtracking engine over a billion units costs a few hundred thousand, in
// a search, a scan over all matches and a whole-text search in multiline mode alike.
// An expression compiled again from the same pattern is a new expression, whether or not the
// engine's compiled form is still at hand: its searches answer and pay as the first one's did,
// the linear engine's compiling included.
TEST(Regex, RecompiledExpressionsAnswerAndPayAsNewOnes) {
    std::string line;
    for (int i = 0; i < 20000; ++i) line += "ab";
    CountingPayer payer;
    payer.left = std::uint64_t{1} << 40;
    RegexPayScope scope(payer);
    // A search without a match that leaves the backtracking engine for the linear one.
    auto search = [&] {
        payer.paid = 0;
        const Regex re = compiled("(a|b)*[0-9]$");
        const bool found = first(re, line).has_value();
        const bool found_later = first(re, line + "7").has_value();
        return std::tuple{found, found_later, payer.paid};
    };
    const auto fresh = search();
    EXPECT_EQ(std::get<0>(fresh), false);
    EXPECT_EQ(std::get<1>(fresh), true);
    EXPECT_GT(std::get<2>(fresh), 0u);
    EXPECT_EQ(search(), fresh);
    // Hundreds of other patterns later the compiled form is gone: the same answer and payment.
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(first(compiled(fmt::format("x{}y", i)), fmt::format("ax{}y", i)));
    EXPECT_EQ(search(), fresh);
}

TEST(Regex, LinearSearchesPayInProportionToTheSubject) {
    std::string line;
    for (int i = 0; i < 20000; ++i) line += "ab";
    CountingPayer payer;
    payer.left = std::uint64_t{1} << 40;
    RegexPayScope scope(payer);
    const Regex square = compiled("(a|b)*[0-9]$");
    EXPECT_FALSE(first(square, line).has_value());
    EXPECT_FALSE(first(square, line + "\n").has_value());
    EXPECT_LT(payer.paid, 20 * line.size());
    payer.paid = 0;
    const auto found = first(square, line + "7");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->span(), (Span{0, line.size() + 1}));
    EXPECT_EQ(found->group(1), (Span{line.size() - 1, line.size()}));
    EXPECT_LT(payer.paid, 20 * line.size());
    payer.paid = 0;
    EXPECT_EQ(all_spans(compiled("(a|b)*[0-9]"), line + "1" + line + "2").size(), 2u);
    EXPECT_LT(payer.paid, 40 * line.size());
    payer.paid = 0;
    const std::string text = line + "\n" + line + "\n" + line + "3\n";
    const auto in_text = first(compiled("(a|b)*[0-9]$", {.multiline = true}), text);
    ASSERT_TRUE(in_text.has_value());
    EXPECT_EQ(in_text->start(), 2 * line.size() + 2);
    EXPECT_LT(payer.paid, 60 * line.size());
    // On 16 MB a position reaches the backtracking engine's heap limit before the search has paid
    // for a linear one: the linear engine answers from there instead of the limit's error.
    std::string huge;
    for (int i = 0; i < 8'000'000; ++i) huge += "ab";
    payer.paid = 0;
    EXPECT_FALSE(first(square, huge).has_value());
    EXPECT_LT(payer.paid, 4 * huge.size());
    // A payer that stops paying still refuses the search.
    payer.left = 1000;
    auto refused = square.find(line);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, RegexError::Kind::Refused);
}

TEST(Regex, CatastrophicPatternsHitALimitInsteadOfHanging) {
    const std::string subject = std::string(40, 'a') + "b";
    for (bool utf : {true, false}) {
        const Regex re = compiled("(a+)+$", {.utf = utf});
        auto r = re.find(subject);
        ASSERT_FALSE(r.has_value()) << utf;
        EXPECT_EQ(r.error().kind, RegexError::Kind::MatchLimit);
        EXPECT_FALSE(error_text(r.error()).empty());
        // The interpreter (used for a whole-subject match) is bounded the same way.
        auto full = re.full_match(subject);
        ASSERT_FALSE(full.has_value());
        EXPECT_EQ(full.error().kind, RegexError::Kind::MatchLimit);
        // The error reaches a cursor's caller too, and ends the cursor.
        MatchCursor cursor(re, subject);
        EXPECT_FALSE(cursor.next().has_value());
        EXPECT_FALSE(cursor.next().value());
    }
}

TEST(Regex, DeepBacktrackingHitsTheDepthOrHeapLimit) {
    // Each repetition of a group is one nested backtracking point, so a long subject needs a
    // deep stack: the JIT's bounded stack runs out, the interpreter's limits stop it.
    const std::string subject(1'000'000, 'a');
    const auto is_stack_limit = [](const RegexError& e) {
        return e.kind == RegexError::Kind::DepthLimit || e.kind == RegexError::Kind::HeapLimit;
    };
    const Regex small = compiled("^(?:a|b)*$");
    auto r = small.find(subject);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_stack_limit(r.error())) << error_text(r.error());
    // With many groups every backtracking point is large: memory runs out first.
    std::string many_groups = "^(?:a|b)*$";
    for (int i = 0; i < 300; ++i) many_groups += "()";
    auto big = compiled(many_groups).find(subject);
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().kind, RegexError::Kind::HeapLimit) << error_text(big.error());
    // A moderate subject still matches.
    auto fine = small.full_match(std::string(10'000, 'a'));
    ASSERT_TRUE(fine.has_value());
    EXPECT_TRUE(fine->has_value());
}

// Searches reuse match data kept per thread and per expression: a limit hit does not change a
// later answer of the same expression, a repeated limit hit fails the same way, and many
// expressions used in turn (more than are kept) each answer their own matches.
TEST(Regex, ReusedMatchDataKeepsEveryAnswer) {
    const std::string subject(1'000'000, 'a');
    std::string many_groups = "^(?:a|b)*$";
    for (int i = 0; i < 300; ++i) many_groups += "()";
    const Regex big = compiled(many_groups);
    auto r = big.find(subject);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RegexError::Kind::HeapLimit);
    auto fine = big.find("aac");
    ASSERT_TRUE(fine.has_value());
    EXPECT_FALSE(fine->has_value());
    EXPECT_EQ(big.full_match("abab")->value().group_count(), 300u);
    auto again = big.matches(subject);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, RegexError::Kind::HeapLimit);
    EXPECT_TRUE(*big.matches("abba"));
    std::vector<Regex> res;
    for (int i = 0; i < 9; ++i) res.push_back(compiled(fmt::format("(x{{{}}})(y?)", i + 1)));
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 9; ++i) {
            const std::string text = "-" + std::string(static_cast<std::size_t>(i + 1), 'x') + "-";
            auto m = res[static_cast<std::size_t>(i)].find(text);
            ASSERT_TRUE(m && *m) << i;
            EXPECT_EQ((*m)->group(1), (Span{1, static_cast<std::size_t>(i) + 2})) << i;
            EXPECT_TRUE((*m)->group(2).empty() && (*m)->group(2).matched());
            EXPECT_TRUE(*res[static_cast<std::size_t>(i)].matches(text));
            EXPECT_FALSE(*res[static_cast<std::size_t>(i)].matches("-"));
        }
    }
}

// A Match handed back for reuse takes the shape of each new answer, keeps the old one when there
// is none, and a walk whose searches interleave with other searches of the same expression (the
// two share the thread's match data) finds what a walk alone finds.
TEST(Regex, ReusedMatchStorageAnswersAsFreshMatches) {
    const Regex three = compiled("(a)(b)?(c)");
    const Regex one = compiled("x(y)");
    Match m;
    ASSERT_TRUE(*three.find_into(m, "--abc", 1));
    EXPECT_EQ(m.group_count(), 3u);
    EXPECT_EQ(m.group(2), (Span{3, 4}));
    ASSERT_TRUE(*three.find_into(m, "ac"));
    EXPECT_FALSE(m.group(2).matched());
    EXPECT_EQ(m.span(), (Span{0, 2}));
    EXPECT_FALSE(*one.find_into(m, "xx"));
    EXPECT_EQ(m.span(), (Span{0, 2}));  // unchanged
    EXPECT_FALSE(*one.find_into(m, "xy", 3));
    ASSERT_TRUE(*one.find_into(m, "axy"));
    EXPECT_EQ(m.group_count(), 1u);
    EXPECT_EQ(m.group(1), (Span{2, 3}));

    const std::string subject = "k1 k22 k333 kk";
    const Regex word = compiled("k(\\d*)");
    MatchCursor cursor(word, subject);
    Spans walked;
    for (;;) {
        auto r = cursor.next_into(m);
        ASSERT_TRUE(r.has_value());
        if (!*r) break;
        walked.emplace_back(m.group(1).start, m.group(1).end);
        auto other = word.find("zz k4444", 1);  // between two searches of the walk
        ASSERT_TRUE(other && *other);
        EXPECT_EQ((*other)->group(1), (Span{4, 8}));
    }
    EXPECT_EQ(walked, (Spans{{1, 2}, {4, 6}, {8, 11}, {13, 13}, {14, 14}}));
    EXPECT_FALSE(*cursor.next_into(m));
    // A walk that hits a limit ends with it; the expression's next walk answers again.
    std::string many_groups = "^(?:a|b)*$";
    for (int i = 0; i < 300; ++i) many_groups += "()";
    const Regex big = compiled(many_groups);
    const std::string long_subject(1'000'000, 'a');
    MatchCursor failing(big, long_subject);
    auto r = failing.next_into(m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RegexError::Kind::HeapLimit);
    EXPECT_FALSE(*failing.next_into(m));
    MatchCursor fine(big, "abab");
    ASSERT_TRUE(*fine.next_into(m));
    EXPECT_EQ(m.span(), (Span{0, 4}));
}

TEST(Regex, CopiesShareCodeAcrossThreads) {
    const Regex re = compiled("(\\w+)@(\\w+)");
    const Regex copy = re;
    EXPECT_EQ(copy, re);
    EXPECT_EQ(copy.pattern(), "(\\w+)@(\\w+)");
    EXPECT_EQ(re, compiled("(\\w+)@(\\w+)"));
    EXPECT_FALSE(re == compiled("(\\w+)@(\\w+)", {.caseless = true}));
    std::vector<int> counts(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const Regex mine = copy;
            for (int i = 0; i < 500; ++i) {
                auto m = mine.find("mail me: user@host now");
                if (m && *m && (*m)->text("mail me: user@host now", 2) == "host") ++counts[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(counts, (std::vector<int>{500, 500, 500, 500}));
}

}  // namespace
}  // namespace tw
