/*
 * Checks the shell's arithmetic evaluator by comparing printed results or rendered error messages
 * with expected strings. Both run helpers pass the text to arith_eval and turn success or failure
 * into one string, so a single table can hold either. Tests that need variables, arrays or options
 * share one ProcessState across their calls, and there each expectation depends on the assignments
 * made before it. Limits on nesting, recursion and subscripts are tested on both sides or by
 * inputs far beyond ordinary use.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "shell/arith.h"
#include "shell/variables.h"

namespace tw {
namespace {

// The value in decimal, or the error as a caller renders it.
std::string run(ProcessState& ps, std::string_view text) {
    // The original text goes to the renderer too, because messages begin with the expression and
    // an error in a variable's text is still reported under the outer one.
    auto r = arith_eval(ps, text);
    if (!r) return render_arith_error(r.error(), text);
    return fmt::format("{}", *r);
}

// Each call gets a new state, so cases in a table cannot see one another's variables.
std::string run(std::string_view text) {
    ProcessState ps;
    return run(ps, text);
}

struct Case {
    const char* text;
    const char* expected;
};

TEST(Arith, ValuesAndOperators) {
    // Results are 64-bit and wrap: 18446744073709551617 is 2**64 + 1 and gives 1. Shift counts
    // wrap at 64, so 1<<64 shifts by 0 and 1<<-1 by 63. Division truncates toward zero, powers
    // group from the right (3**9 is 19683), and comparisons from the left: 3 > 2 > 1 becomes 1 >
    // 1, which is 0. Letter case matters only in bases above 36: Z is 35 in base 36 but 61 in base
    // 62.
    const Case cases[] = {
        {"", "0"},
        {" \t\n ", "0"},
        {"1+2*3", "7"},
        {"(1+2)*3", "9"},
        {"7/2", "3"},
        {"-7/2", "-3"},
        {"-7%2", "-1"},
        {"7%-1", "0"},
        {"(-9223372036854775807-1)/-1", "-9223372036854775808"},
        {"(-9223372036854775807-1)%-1", "0"},
        {"9223372036854775807+1", "-9223372036854775808"},
        {"2**63", "-9223372036854775808"},
        {"2**0", "1"},
        {"0**0", "1"},
        {"3**3**2", "19683"},
        {"1<<64", "1"},
        {"1<<-1", "-9223372036854775808"},
        {"-8>>1", "-4"},
        {"5&3", "1"},
        {"5|3", "7"},
        {"5^3", "6"},
        {"~5", "-6"},
        {"!0", "1"},
        {"!7", "0"},
        {"1 < 2 < 3", "1"},
        {"3 > 2 > 1", "0"},
        {"2 <= 2", "1"},
        {"2 >= 3", "0"},
        {"1 == 1", "1"},
        {"1 != 1", "0"},
        {"1 && 2", "1"},
        {"1 && 0", "0"},
        {"0 || 5", "1"},
        {"0 || 0", "0"},
        {"1 ? 2 : 3", "2"},
        {"0 ? 2 : 0 ? 3 : 4", "4"},
        {"1, 2, 3", "3"},
        {"--5", "5"},
        {"++5", "5"},
        {"- -5", "5"},
        {"5--3", "8"},
        {"+7", "7"},
        // literals and bases
        {"010", "8"},
        {"0x1F", "31"},
        {"0X1f", "31"},
        {"0x", "0"},
        {"2#101", "5"},
        {"64#_", "63"},
        {"64#@", "62"},
        {"36#z", "35"},
        {"36#Z", "35"},
        {"62#Z", "61"},
        {"16#ff", "255"},
        {"0", "0"},
        {"7", "7"},
        {"18446744073709551617", "1"},
        {"\u00a0 1 +\u3000 2\u2003", "3"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.text), c.expected) << c.text;
}

TEST(Arith, ErrorsCarryTheirToken) {
    // For a bad number the error token is the number itself; for an unexpected token it runs from
    // there to the end of the text, as in "= 2". When an operand is missing at the end, it starts
    // at the last operator. Leading white space is dropped from the shown expression, while the
    // trailing blank of "1 + " stays.
    const Case cases[] = {
        {"08", "08: value too great for base (error token is \"08\")"},
        {"0x1g", "0x1g: value too great for base (error token is \"0x1g\")"},
        {"2#2", "2#2: value too great for base (error token is \"2#2\")"},
        {"37#Z", "37#Z: value too great for base (error token is \"37#Z\")"},
        {"3a", "3a: value too great for base (error token is \"3a\")"},
        {"1#1", "1#1: invalid arithmetic base (error token is \"1#1\")"},
        {"65#1", "65#1: invalid arithmetic base (error token is \"65#1\")"},
        {"16#", "16#: invalid integer constant (error token is \"16#\")"},
        {"16#1#2", "16#1#2: invalid integer constant (error token is \"16#1#2\")"},
        {"1 + ", "1 + : arithmetic syntax error: operand expected (error token is \"+ \")"},
        {"  1 +", "1 +: arithmetic syntax error: operand expected (error token is \"+\")"},
        {"5/0", "5/0: division by 0 (error token is \"0\")"},
        {"5%0", "5%0: division by 0 (error token is \"0\")"},
        {"2 3", "2 3: arithmetic syntax error in expression (error token is \"3\")"},
        {"2**-1", "2**-1: exponent less than 0 (error token is \"1\")"},
        {"1 = 2", "1 = 2: attempted assignment to non-variable (error token is \"= 2\")"},
        {"(x) = 1", "(x) = 1: attempted assignment to non-variable (error token is \"= 1\")"},
        {"++x++", "++x++: attempted assignment to non-variable (error token is \"++\")"},
        {"1 ? 2", "1 ? 2: `:' expected for conditional expression (error token is \"\")"},
        {"(1", "(1: missing `)' (error token is \"\")"},
        {"a[1", "a[1: missing `]' (error token is \"\")"},
        {"x=", "x=: arithmetic syntax error: operand expected (error token is \"=\")"},
        {"*2", "*2: arithmetic syntax error: operand expected (error token is \"*2\")"},
        {"1 @ 2", "1 @ 2: arithmetic syntax error in expression (error token is \"@ 2\")"},
        // Tokens after multi-byte characters and invalid bytes start where the text has them;
        // Unicode white space separates tokens and is trimmed before the expression is shown.
        {"\u00e9 + 1", "\u00e9 + 1: arithmetic syntax error: operand expected (error token is \"\u00e9 + 1\")"},
        {"1 +\u3000\u00e9", "1 +\u3000\u00e9: arithmetic syntax error: operand expected (error token is \"\u00e9\")"},
        {"1 \xff", "1 \xff: arithmetic syntax error in expression (error token is \"\xff\")"},
        {"\u00a0*2", "*2: arithmetic syntax error: operand expected (error token is \"*2\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.text), c.expected) << c.text;
}

TEST(Arith, NestingLimit) {
    // 256 levels are the most accepted. With 257 the error token starts at offset 256, which is
    // the parenthesis that goes one level too deep.
    std::string ok = std::string(256, '(') + "1" + std::string(256, ')');
    EXPECT_EQ(run(ok), "1");
    std::string deep = std::string(257, '(') + "1" + std::string(257, ')');
    EXPECT_EQ(run(deep), fmt::format("{}: expression nesting too deep (error token is \"{}\")", deep, deep.substr(256)));
    // Unary operators use up nesting as well, so a run of minus signs fails without any
    // parenthesis.
    std::string minus(257, '-');
    EXPECT_NE(run(minus + "1").find("expression nesting too deep"), std::string::npos);
}

TEST(Arith, ShortCircuitSkipsEvaluation) {
    // The state is shared so that an assignment run by mistake would leave x or y set, which the
    // two lookups at the end would catch. Division by zero in a skipped operand must likewise
    // raise no error.
    ProcessState ps;
    EXPECT_EQ(run(ps, "1 || (x=5)"), "1");
    EXPECT_EQ(run(ps, "0 && (x=5)"), "0");
    EXPECT_EQ(run(ps, "0 && 1/0"), "0");
    EXPECT_EQ(run(ps, "1 ? 2 : 1/0"), "2");
    EXPECT_EQ(run(ps, "0 ? y++ : 3"), "3");
    EXPECT_EQ(run(ps, "1 ? 4 : (y=1)"), "4");
    EXPECT_FALSE(lookup_parameter(ps, "x"));
    EXPECT_FALSE(lookup_parameter(ps, "y"));
    // A skipped operand still has to parse.
    EXPECT_EQ(run(ps, "0 && (1"), "0 && (1: missing `)' (error token is \"\")");
}

TEST(Arith, AssignmentsAndIncrements) {
    ProcessState ps;
    EXPECT_EQ(run(ps, "a = b = 3"), "3");
    EXPECT_EQ(lookup_parameter(ps, "a"), "3");
    EXPECT_EQ(lookup_parameter(ps, "b"), "3");
    // An unset variable counts as 0. The postfix forms return the old value and the prefix forms
    // the new one, so x goes 1, 2, 3, 4, 3, 2 over these six calls.
    EXPECT_EQ(run(ps, "x++"), "0");
    EXPECT_EQ(run(ps, "x++"), "1");
    EXPECT_EQ(run(ps, "++x"), "3");
    EXPECT_EQ(run(ps, "++ x"), "4");
    EXPECT_EQ(run(ps, "x--"), "4");
    EXPECT_EQ(run(ps, "--x"), "2");
    EXPECT_EQ(lookup_parameter(ps, "x"), "2");
    // Each row starts from the value the row above left in v, so the order matters: 24 / 5 leaves
    // 4, 4 % 3 leaves 1, and 1 << 4 leaves 16.
    const Case compound[] = {
        {"v = 10", "10"}, {"v += 5", "15"}, {"v -= 3", "12"}, {"v *= 2", "24"}, {"v /= 5", "4"},
        {"v %= 3", "1"},  {"v <<= 4", "16"}, {"v >>= 2", "4"}, {"v |= 3", "7"}, {"v &= 5", "5"},
        {"v ^= 1", "4"},
    };
    for (const auto& c : compound) EXPECT_EQ(run(ps, c.text), c.expected) << c.text;
    EXPECT_EQ(run(ps, "v /= 0"), "v /= 0: division by 0 (error token is \"0\")");
    // The division fails before anything is stored, so v keeps the 4 from the last row of the
    // table.
    EXPECT_EQ(lookup_parameter(ps, "v"), "4");
    // Nothing is rolled back.
    EXPECT_EQ(run(ps, "w = 1, 1/0"), "w = 1, 1/0: division by 0 (error token is \"0\")");
    EXPECT_EQ(lookup_parameter(ps, "w"), "1");
}

TEST(Arith, VariableTextsAreNumbersOrExpressions) {
    ProcessState ps;
    set_variable(ps, "oct", "010");
    set_variable(ps, "hex", "0x10");
    set_variable(ps, "a", "3");
    set_variable(ps, "ref", "a");
    set_variable(ps, "expr", " a * 2 ");
    set_variable(ps, "blank", "  ");
    set_variable(ps, "neg", "-4");
    // A variable holding 010 counts as decimal 10, whereas the literal 010 written in an
    // expression is octal 8. The hexadecimal prefix is still honoured in a variable.
    EXPECT_EQ(run(ps, "oct"), "10");
    EXPECT_EQ(run(ps, "hex"), "16");
    EXPECT_EQ(run(ps, "ref"), "3");
    // The variable's text is itself an expression, blanks included, and names within it are looked
    // up in turn: 3 * 2, then + 1.
    EXPECT_EQ(run(ps, "expr + 1"), "7");
    EXPECT_EQ(run(ps, "blank"), "0");
    EXPECT_EQ(run(ps, "unset_name + 1"), "1");
    EXPECT_EQ(run(ps, "neg * 2"), "-8");
    // Two variables that name each other would never resolve; the recursion limit ends the cycle
    // with an error.
    set_variable(ps, "p", "q");
    set_variable(ps, "q", "p");
    EXPECT_EQ(run(ps, "p"), "p: expression recursion level exceeded (error token is \"q\")");
    set_variable(ps, "bad", "1 +");
    // The message opens with the outer expression, but the error token comes from the variable's
    // text, where the parse failed.
    EXPECT_EQ(run(ps, "bad"), "bad: arithmetic syntax error: operand expected (error token is \"+\")");
}

TEST(Arith, DeepRecursionThroughNestedVariables) {
    // 60 variables, each nesting 250 parentheses around the next: far more recursion than one
    // thread stack holds.
    ProcessState ps;
    // Each text stays below the 256-level nesting limit, while together they nest 15000
    // parentheses. The result of 1 shows that the limit applies to each variable's text separately
    // and not to the sum.
    for (int i = 0; i < 60; ++i) {
        std::string inner = i == 59 ? "1" : fmt::format("v{}", i + 1);
        set_variable(ps, fmt::format("v{}", i), std::string(250, '(') + inner + std::string(250, ')'));
    }
    EXPECT_EQ(run(ps, "v0"), "1");
}

TEST(Arith, LongAssignmentChainDoesNotExhaustTheStack) {
    ProcessState ps;
    std::string chain;
    // Assignment groups from the right, so all 50000 targets are pending before the 5 is reached.
    // The chain must not count toward the nesting limit either.
    for (int i = 0; i < 50000; ++i) chain += "a=";
    EXPECT_EQ(run(ps, chain + "5"), "5");
    EXPECT_EQ(lookup_parameter(ps, "a"), "5");
}

TEST(Arith, ArraysThroughTheEnvironment) {
    ProcessState ps;
    // The subscript is evaluated first, giving index 2, and assigning to an element of an unset
    // name creates the array.
    EXPECT_EQ(run(ps, "a[1+1] = 4"), "4");
    EXPECT_EQ(get_array_element(ps, "a", "2"), "4");
    set_array_element(ps, "a", "0", "1");
    set_array_element(ps, "a", "1", "2");
    EXPECT_EQ(run(ps, "a[-1]"), "4");
    // Operands are evaluated left to right: a[1]++ yields 2 and stores 3, which the second operand
    // then reads, making 5.
    EXPECT_EQ(run(ps, "a[1]++ + a[1]"), "5");
    // The highest index is 2, so -4 resolves to 2 + 1 - 4 = -1, which is out of range for reading
    // and assigning alike.
    EXPECT_EQ(run(ps, "a[-4]"), "a[-4]: bad array subscript");
    EXPECT_EQ(run(ps, "a[-4] = 1"), "a[-4]: bad array subscript");
    // Elements at 0 and 10 only: -1 resolves to index 10 (the highest index plus one, less one).
    ShellArray sparse{ShellArray::Indexed{{{0, "5"}, {10, "6"}}}};
    store_array(ps, "s", sparse);
    EXPECT_EQ(run(ps, "s[-12]"), "s[-12]: bad array subscript");
    EXPECT_EQ(run(ps, "s[-1] = 9"), "9");
    EXPECT_EQ(get_array_element(ps, "s", "10"), "9");
    // Counting back goes by index, not by element: -2 resolves to 9, a gap between 0 and 10, and
    // the assignment fills it.
    EXPECT_EQ(run(ps, "s[-2] = 7"), "7");
    EXPECT_EQ(get_array_element(ps, "s", "9"), "7");
    // 1048576 is the largest subscript accepted; one more is an error.
    EXPECT_EQ(run(ps, "big[1048576] = 1"), "1");
    EXPECT_EQ(run(ps, "big[1048577] = 1"), "big[1048577]: array subscript too large");
    // Associative arrays are addressed by the subscript text as written, never evaluated.
    store_array(ps, "m", ShellArray{ShellArray::Associative{}});
    set_variable(ps, "k", "zz");
    EXPECT_EQ(run(ps, "m[k] = 1"), "1");
    EXPECT_EQ(run(ps, "m[k] += 2"), "3");
    // Blanks are part of the key, so " k " and "k" are different elements, and 1+1 is not added
    // up. The last subscript contains brackets of its own and ends at the matching one.
    EXPECT_EQ(run(ps, "m[ k ]++ + m[1+1]++ + m[a[0]]"), "0");
    EXPECT_EQ(run(ps, "m[k] * 2"), "6");
    EXPECT_EQ(run(ps, "0 && m[never]++"), "0");
    // Reading m[a[0]] and skipping m[never]++ must leave no keys behind.
    EXPECT_EQ(array_keys(ps, "m"), (std::vector<std::string>{" k ", "1+1", "k"}));
    EXPECT_EQ(get_array_element(ps, "m", " k "), "1");
    EXPECT_EQ(run(ps, "m[k"), "m[k: missing `]' (error token is \"\")");
    // A scalar is element 0 of itself.
    set_variable(ps, "sc", "7");
    // For a scalar the highest index is 0, so -1 also resolves to element 0 and the sum is 7 + 7.
    EXPECT_EQ(run(ps, "sc[0] + sc[-1]"), "14");
    EXPECT_EQ(run(ps, "sc[1]"), "0");
}

TEST(Arith, NounsetAndReadonly) {
    ProcessState ps;
    ps.options.nounset = true;
    EXPECT_EQ(run(ps, "x + 1"), "x: unbound variable");
    // Compound assignment and increment read the old value first, so under nounset they fail on an
    // unset name.
    EXPECT_EQ(run(ps, "x += 1"), "x: unbound variable");
    EXPECT_EQ(run(ps, "x++"), "x: unbound variable");
    // A plain assignment does not read its target: x = 1 sets an unset x, as the first part of
    // for ((i = 0; ...)) does.
    EXPECT_EQ(run(ps, "x = 1"), "1");
    EXPECT_EQ(run(ps, "(y = 2) + x"), "3");
    EXPECT_EQ(run(ps, "z == 1"), "z: unbound variable");
    set_variable(ps, "e", "");
    // Set but empty is not unbound: the empty text counts as 0.
    EXPECT_EQ(run(ps, "e + 1"), "1");
    store_array(ps, "a", ShellArray{ShellArray::Indexed{{{0, "1"}}}});
    // An array that exists does not make its missing elements bound; the message names the element
    // with its subscript.
    EXPECT_EQ(run(ps, "a[3]"), "a[3]: unbound variable");
    store_array(ps, "m", ShellArray{ShellArray::Associative{}});
    EXPECT_EQ(run(ps, "m[q]"), "m[q]: unbound variable");
    // x was set above, so this only shows the short circuit's result with nounset on.
    EXPECT_EQ(run(ps, "0 && x"), "0");
    ps.options.nounset = false;
    set_variable(ps, "t", "1+");
    // The old text "1+" would not parse, so success shows that a plain assignment never evaluates
    // what its target held.
    EXPECT_EQ(run(ps, "t = 3"), "3");
    set_variable(ps, "r", "1");
    ps.readonly_names.insert("r");
    // Readonly applies to the whole variable: assigning to an element is refused as well, and the
    // message gives the bare name without a subscript.
    EXPECT_EQ(run(ps, "r = 2"), "r: readonly variable");
    EXPECT_EQ(run(ps, "r++"), "r: readonly variable");
    EXPECT_EQ(run(ps, "r[1] = 2"), "r: readonly variable");
    store_array(ps, "rm", ShellArray{ShellArray::Associative{}});
    ps.readonly_names.insert("rm");
    EXPECT_EQ(run(ps, "rm[x] = 2"), "rm: readonly variable");
    EXPECT_EQ(lookup_parameter(ps, "r"), "1");
}

TEST(Arith, SpecialParametersAndWhiteSpace) {
    ProcessState ps;
    ps.last_status = 3;
    EXPECT_EQ(run(ps, "\u00a0RANDOM >= 0 && RANDOM < 32768\u3000"), "1");
    // Unicode spaces around a number in a variable's text are ignored, as they are in the
    // expression.
    set_variable(ps, "n", "\u20034\u2003");
    EXPECT_EQ(run(ps, "n * 2"), "8");
    // With false as its second field the error is rendered without an error token, and the leading
    // no-break space is trimmed from the shown text.
    EXPECT_EQ(render_arith_error(ArithError{"m", false}, "\u00a0 1 +"), "1 +: m");
}

}  // namespace
}  // namespace tw
