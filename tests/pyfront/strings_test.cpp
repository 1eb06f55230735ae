/*
 * Checks f-string handling at two levels, then the sizing of quoted text. The first level runs the
 * splitter alone on a literal's body and compares a compact rendering of its pieces. The second
 * parses whole source text and compares a tree dump or a positioned error, which also covers
 * adjacent literals and the parsing of field expressions. Two small helpers turn a result or an
 * error into one string, so a table row can expect either. The span and quoting tests call the
 * library directly, because neither rendering shows source offsets or sizes.
 */
#include "python/front/strings.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "python/front/parser.h"
#include "python/front/text_forms.h"

namespace tw {
namespace {

// The pieces as text: Text pieces quoted, fields as {expression!conversion:spec} (the parts
// that are set), or "error: message".
std::string split(std::string_view body, bool raw = false) {
    auto r = py_split_fstring(body, raw);
    if (!r) return "error: " + r.error();
    std::string out;
    // The pieces are joined by one space, so the rendering shows where one ends and the next
    // begins. Text is quoted without escaping: a decoded newline appears as a real newline between
    // the quotes.
    for (const FStringPiece& p : *r) {
        if (!out.empty()) out += ' ';
        if (p.kind == FStringPiece::Kind::Text) {
            out += '"' + p.text + '"';
            continue;
        }
        out += '{' + p.text;
        // A zero conversion means that none was set.
        if (p.conversion != 0) out += std::string("!") + p.conversion;
        // An empty spec is left out, so a field with a bare colon would render like one without a
        // colon.
        if (!p.format_spec.empty()) out += ':' + p.format_spec;
        out += '}';
    }
    return out;
}

TEST(PyFString, Split) {
    struct Case {
        const char* body;
        const char* expected;
    };
    // The rows with '=' show that the text before the field keeps its spacing, and that !r is
    // added only when neither a conversion nor a spec is given: "{x = }" gives the text "x = " and
    // the field "x " with !r, while "{x=:>4}" gets no conversion. The operators ==, !=, <= and >=
    // do not end an expression, nor do colons and braces inside brackets or quotes. The expected
    // "\xa9" is cut off from the following "A" because C++ would read that A as another hex digit.
    const Case cases[] = {
        {"", ""},
        {"abc", "\"abc\""},
        {"{{x}}", "\"{x}\""},
        {"a{x}b", "\"a\" {x} \"b\""},
        {"{x!r}", "{x!r}"},
        {"{x:>10}", "{x:>10}"},
        {"{x!s:^5}", "{x!s:^5}"},
        {"{x=}", "\"x=\" {x!r}"},
        {"{x = }", "\"x = \" {x !r}"},
        {"{ x=:>4}", "\" x=\" { x:>4}"},
        {"{x=!s}", "\"x=\" {x!s}"},
        {"{a==b}", "{a==b}"},
        {"{a!=b}", "{a!=b}"},
        {"{a<=b}{a>=b}", "{a<=b} {a>=b}"},
        {"{x:{w}}", "{x:{w}}"},
        {"{x:{w}.{p}f}", "{x:{w}.{p}f}"},
        {"{d['}']}", "{d['}']}"},
        {"{d[\"a:b\"]!r}", "{d[\"a:b\"]!r}"},
        {"{f(a, b)[0]:x}", "{f(a, b)[0]:x}"},
        {"{lambda: 1}", "{lambda: 1}"},  // the expression "lambda" with the format spec " 1"
        {"{(lambda: 1)()}", "{(lambda: 1)()}"},
        {"{x)", "{x}"},
        {"{'a\\'b'}", "{'a\\'b'}"},
        {"\\n{x}\\t", "\"\n\" {x} \"\t\""},
        {"\\x41\\u00e9\\101", "\"A\xc3\xa9" "A\""},
        {"\\{x}", "\"\\\" {x}"},
        {"\\d", "\"\\d\""},
        {"a\\\nb", "\"ab\""},
        {"{x!}", "error: f-string conversion requires a conversion character"},
        {"{x!z}", "error: unsupported f-string conversion !z"},
        {"{x!\xc3\xa9}", "error: unsupported f-string conversion !\xc3\xa9"},
        {"{x!rz}", "error: expected ':' or '}' after f-string conversion"},
        {"{}", "error: f-string field requires an expression"},
        {"{ }", "error: f-string field requires an expression"},
        {"{!r}", "error: f-string field requires an expression"},
        {"{=}", "error: f-string field requires an expression"},
        {"{x", "error: unterminated f-string expression"},
        {"{x['}", "error: unterminated f-string expression"},
        {"}", "error: single '}' is not allowed in an f-string"},
        {"a}b", "error: single '}' is not allowed in an f-string"},
        {"\\N{DASH}", "error: \\N{...} escapes are not supported"},
        {"\\x4", "error: truncated hexadecimal string escape"},
        {"\\ud800", "error: string escape is not a Unicode scalar value"},
        {"\\", "error: unterminated escape sequence"},
    };
    for (const Case& c : cases) EXPECT_EQ(split(c.body), c.expected) << "body: " << c.body;

    // In raw mode the backslash and the n stay two characters, and \N passes through although the
    // same escape is refused in normal mode.
    EXPECT_EQ(split("\\n{x}\\N", true), "\"\\n\" {x} \"\\N\"");
    // Brace doubling still applies in raw mode: the first brace closes the field and the other two
    // become one literal brace.
    EXPECT_EQ(split("{x!r}}}", true), "{x!r} \"}\"");
}

std::string parse(std::string_view source) {
    auto r = py_parse_source(source);
    // The position comes first, as line:column, so the error rows check where a failure is
    // reported as well as its message.
    if (!r) return fmt::format("error {}:{}: {}", r.error().span.line, r.error().span.column, r.error().message);
    std::string dump = py_tree_dump(*r);
    // One trailing newline is dropped so that expected strings can end with the last node.
    if (!dump.empty() && dump.back() == '\n') dump.pop_back();
    return dump;
}

TEST(PyFString, LiteralRuns) {
    struct Case {
        const char* source;
        const char* expected;
    };
    // A run of plain literals merges into one Constant, but a run holding an f-string becomes a
    // JoinedStr in which each literal keeps its own part: 'a' 'b' f'c{x}' yields 'a', 'b' and 'c'
    // separately. In f'{x=:}' the bare colon is enough to suppress the default !r, though the dump
    // shows no spec. A nested field in a spec, such as {w}, is dumped as plain text, not as a Name
    // node.
    const Case cases[] = {
        {"'a' 'b'", "Expr(Constant('ab'))"},
        {"('a'\n 'b' \"c\")", "Expr(Constant('abc'))"},
        {"b'a' b'b'", "Expr(Constant(b'ab'))"},
        {"f''", "Expr(JoinedStr([]))"},
        {"f'{{x}}'", "Expr(JoinedStr(['{x}']))"},
        {"f'{x}'", "Expr(JoinedStr([{Name(x)}]))"},
        {"'a' f'{x}' 'b'", "Expr(JoinedStr(['a', {Name(x)}, 'b']))"},
        {"'a' 'b' f'c{x}'", "Expr(JoinedStr(['a', 'b', 'c', {Name(x)}]))"},
        {"f'{x!r}'", "Expr(JoinedStr([{Name(x)!r:}]))"},
        {"f'{x:>10}'", "Expr(JoinedStr([{Name(x):>10}]))"},
        {"f'{x!s:^5}'", "Expr(JoinedStr([{Name(x)!s:^5}]))"},
        {"f'a{x=}'", "Expr(JoinedStr(['a', 'x=', {Name(x)!r:}]))"},
        {"f'{x = }'", "Expr(JoinedStr(['x = ', {Name(x)!r:}]))"},
        {"f'{x=:>4}'", "Expr(JoinedStr(['x=', {Name(x):>4}]))"},
        {"f'{x=:}'", "Expr(JoinedStr(['x=', {Name(x)}]))"},
        {"f'{a==b}'", "Expr(JoinedStr([{Compare(Name(a), [Eq Name(b)])}]))"},
        {"f'{a!=b}'", "Expr(JoinedStr([{Compare(Name(a), [NotEq Name(b)])}]))"},
        {"f'{x:{w}}'", "Expr(JoinedStr([{Name(x):{w}}]))"},
        {"f'{d[\"k\"]}'", "Expr(JoinedStr([{Subscript(Name(d), Constant('k'))}]))"},
        {"f\"{'}'}\"", "Expr(JoinedStr([{Constant('}')}]))"},
        {"rf'\\n{x}'", "Expr(JoinedStr(['\\\\n', {Name(x)}]))"},
        {"f'\\n{x}'", "Expr(JoinedStr(['\\n', {Name(x)}]))"},
        {"f'''{\nx\n+ 1}'''", "Expr(JoinedStr([{BinaryOp(Add, Name(x), Constant(1))}]))"},
        {"f'{x, y}'", "Expr(JoinedStr([{Tuple([Name(x), Name(y)])}]))"},
        {"f'{yield}'", "Expr(JoinedStr([{Yield(-)}]))"},
        {"f'{f\"{a}\"}'", "Expr(JoinedStr([{JoinedStr([{Name(a)}])}]))"},
        {"f'''{f\"{f'{a}'}\"}'''", "Expr(JoinedStr([{JoinedStr([{JoinedStr([{Name(a)}])}])}]))"},
        {"x = f'{a}' f'{b!a}'", "Assign([Name(x)], JoinedStr([{Name(a)}, {Name(b)!a:}]))"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.source), c.expected) << "source: " << c.source;
}

// A failure inside a field's expression gets the prefix "invalid f-string expression: " and the
// position of the literal, not of the field. The field is parsed in parentheses, so f'{a b}' is
// read as "(a b)" and complains of a missing ')'.
TEST(PyFString, Errors) {
    struct Case {
        const char* source;
        const char* expected;
    };
    // Errors of a literal run are placed at the literal being processed.
    const Case cases[] = {
        {"'a' b'b'", "error 1:5: cannot mix bytes and nonbytes literals"},
        {"b'a' 'b'", "error 1:6: cannot mix bytes and nonbytes literals"},
        {"b'a' f'{x}'", "error 1:6: cannot mix bytes and nonbytes literals"},
        {"x = 'a' f'{x!}'", "error 1:9: f-string conversion requires a conversion character"},
        {"f'{x!z}'", "error 1:1: unsupported f-string conversion !z"},
        {"f'{x!rz}'", "error 1:1: expected ':' or '}' after f-string conversion"},
        {"f'{}'", "error 1:1: f-string field requires an expression"},
        {"f'{ }'", "error 1:1: f-string field requires an expression"},
        {"f'{x'", "error 1:1: unterminated f-string expression"},
        {"f'}'", "error 1:1: single '}' is not allowed in an f-string"},
        {"f'{a b}'", "error 1:1: invalid f-string expression: expected ')' after expression"},
        {"f'{a $ b}'", "error 1:1: invalid f-string expression: unexpected character '$'"},
        {"f'{x = 1}'", "error 1:1: invalid f-string expression: expected ')' after expression"},
        {"f'{import x}'", "error 1:1: invalid f-string expression: expected an expression"},
        {"f'\\N{DASH}'", "error 1:1: \\N{...} escapes are not supported"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.source), c.expected) << "source: " << c.source;
}

// A field's expression keeps the positions of its own parse: counted from the parenthesis put
// before the field text.
TEST(PyFString, FieldSpans) {
    auto r = py_parse_source("x = 1\ny = f'ab{  zz + 1}'");
    // An assertion, not an expectation, since the result is dereferenced next.
    ASSERT_TRUE(r);
    const PyModuleTree& t = *r;
    const Stmt& assign = t.stmt(t.list(t.body())[1]);
    const Expr& joined = t.expr(std::get<Stmt::Assign>(assign.node).value);
    // The span reads as start offset, end offset, line, column. The first line and its newline
    // take offsets 0 to 5 and "y = " takes 6 to 9, so the 15-character literal covers 10 up to,
    // but not including, 25.
    EXPECT_EQ(joined.span, (SourceSpan{10, 25, 2, 5}));
    auto parts = t.list(std::get<Expr::JoinedStr>(joined.node).parts);
    // Part 0 is the text "ab" and part 1 is the field; the lines below index part 1, so a wrong
    // count must stop the test here.
    ASSERT_EQ(parts.size(), 2u);
    // "(  zz + 1)": the parenthesised expression spans the whole wrapped text.
    EXPECT_EQ(t.expr(parts[1].expr).span, (SourceSpan{0, 10, 1, 1}));
    const auto& sum = std::get<Expr::BinaryOp>(t.expr(parts[1].expr).node);
    // In the wrapped text the parenthesis is at offset 0 and the two spaces at 1 and 2, so zz
    // covers 3 to 5 and starts at column 4.
    EXPECT_EQ(t.expr(sum.left).span, (SourceSpan{3, 5, 1, 4}));
}


// The size of a quoted form, found without making it, is the size of the form made.
TEST(QuotedText, SizeFoundAheadIsTheSizeMade) {
    // The samples mix both quote characters, backslashes, control characters, bytes that are not
    // valid UTF-8, and non-ASCII characters both visible and invisible. The byte sample needs its
    // explicit length of 5, because it starts with a NUL and would otherwise be taken as empty.
    const std::string_view texts[] = {"",
                                      "plain words",
                                      "it's",
                                      "both ' and \"",
                                      "\\ back\nslash\r\t",
                                      std::string_view("\x00\x01\x7f\x80\xff", 5),
                                      "caf\u00e9 \u20ac \U0001F600",
                                      "\u00a0\u00ad\u2028\ufeff \U000E0001"};
    for (std::string_view t : texts) {
        // Both values of the flag are checked, since the size function must agree with the quoting
        // function in each mode.
        EXPECT_EQ(py_quote_text_size(t, false), py_quote_text(t, false).size()) << t;
        EXPECT_EQ(py_quote_text_size(t, true), py_quote_text(t, true).size()) << t;
    }
}

}  // namespace
}  // namespace tw
