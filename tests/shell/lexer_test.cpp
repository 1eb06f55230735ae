/*
 * Checks the shell lexer by running short source strings through it and comparing a compact text
 * form of the tokens with an expected string. Most tests fill a table of LexCase rows and hand
 * each row to expect_lexes, which also demands that no error is set and that the input counts as
 * complete. Tests about errors, unfinished input and nesting call tw::shell_lex themselves,
 * because they expect those results to differ. The tables rely on show() for their notation, so a
 * change to its output means changing the expected strings too. The last test covers
 * tw::shell_group_end, which answers with an offset into raw text instead of tokens.
 */
#include "shell/lexer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tw::ShellParseError;
using tw::ShellToken;
using tw::ShellTokenKind;

// Compact rendering of a token list: W(word) O(op) < > >> H<fd>[q](body) A(text) S<fd>(text)
// D<n> C F<fd>(op) $; newlines in texts show as \n.
std::string show(const std::vector<ShellToken>& tokens) {
    // Only newlines are rewritten. Tabs and backslashes pass through unchanged, so the row for
    // `$'a\tb'` expects a real tab in the rendered word.
    auto esc = [](const std::string& s) {
        std::string out;
        for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
        return out;
    };
    std::string out;
    for (const auto& t : tokens) {
        if (!out.empty()) out += ' ';
        // There is no default case: a token kind without a case here would add nothing but the
        // separating space.
        switch (t.kind) {
            case ShellTokenKind::Word: out += "W(" + esc(t.text) + ")"; break;
            case ShellTokenKind::Operator: out += "O(" + esc(t.text) + ")"; break;
            case ShellTokenKind::RedirectIn: out += "<"; break;
            case ShellTokenKind::RedirectOut: out += ">"; break;
            case ShellTokenKind::RedirectAppend: out += ">>"; break;
            case ShellTokenKind::HereDoc:
                // The q shows that some part of the delimiter was quoted: `<<E` renders as H0(...)
                // and `<<'E'` as H0q(...).
                out += "H" + std::to_string(t.fd) + (t.quoted ? "q" : "") + "(" + esc(t.text) + ")";
                break;
            case ShellTokenKind::ArithCommand: out += "A(" + esc(t.text) + ")"; break;
            case ShellTokenKind::HereString:
                out += "S" + std::to_string(t.fd) + "(" + esc(t.text) + ")";
                break;
            // Here fd holds the target of the duplication, not the descriptor being changed: `>&2`
            // renders as D2. In FdRedirect below, fd is the descriptor being changed, so `2>&1`
            // renders as F2(>&1).
            case ShellTokenKind::DupOutput: out += "D" + std::to_string(t.fd); break;
            case ShellTokenKind::CloseOutput: out += "C"; break;
            case ShellTokenKind::FdRedirect:
                // The text is the operator, joined with its target when descriptors are duplicated
                // or closed, as in F3(<&-). A file name stays a separate word token after it:
                // `5>f` gives F5(>) W(f).
                out += "F" + std::to_string(t.fd) + "(" + esc(t.text) + ")";
                break;
            case ShellTokenKind::End: out += "$"; break;
        }
    }
    return out;
}

// One row: shell source and the exact show() output expected for it, with the closing $ of the End
// token.
struct LexCase {
    const char* source;
    const char* tokens;
};

// Uses EXPECT checks only, so a bad row reports its tokens, error and completeness together and
// the remaining rows still run.
void expect_lexes(const LexCase& c) {
    auto r = tw::shell_lex(c.source);
    EXPECT_EQ(show(r.tokens), c.tokens) << "source: " << c.source;
    // The streamed message is evaluated only when the check fails, which is when r.error holds a
    // value, so the dereference never reads an empty error.
    EXPECT_FALSE(r.error) << "source: " << c.source << " error: " << tw::error_text(*r.error);
    EXPECT_TRUE(r.complete) << "source: " << c.source;
}

TEST(ShellLex, WordsOperatorsAndComments) {
    // A `#` opens a comment only at the start of a word, so a#b stays whole. A newline is an
    // operator token that survives the comment before it, while a backslash-newline disappears and
    // joins its two sides: a, continuation, b becomes ab. A parenthesised array value belongs to
    // the assignment word, with its quotes, blanks and newlines kept raw.
    const LexCase cases[] = {
        {"echo a#b # c", "W(echo) W(a#b) $"},
        {"#x\necho", "O(\\n) W(echo) $"},
        {"a;b", "W(a) O(;) W(b) $"},
        {"a && b || c & d", "W(a) O(&&) W(b) O(||) W(c) O(&) W(d) $"},
        {"a |& b | c", "W(a) O(|&) W(b) O(|) W(c) $"},
        {"case x in a) :;; b) :;& c) :;;& esac",
         "W(case) W(x) W(in) W(a) O()) W(:) O(;;) W(b) O()) W(:) O(;&) W(c) O()) W(:) O(;;&) "
         "W(esac) $"},
        {"(a)", "O(() W(a) O()) $"},
        {"echo a\\\nb", "W(echo) W(ab) $"},
        {"\\\necho", "W(echo) $"},
        {"x=(a 'b c' d) y", "W(x=(a 'b c' d)) W(y) $"},
        {"x+=(1\n2)", "W(x+=(1\\n2)) $"},
        {"echo 'a b'\"c d\"e\\ f", "W(echo) W('a b'\"c d\"e\\ f) $"},
    };
    for (const auto& c : cases) expect_lexes(c);
}

TEST(ShellLex, Redirections) {
    // Digits name a descriptor only when they make up the whole text before the operator: `5>f`
    // gives F5(>), but `a2>f` gives the word a2 and a plain >. A number too large to hold becomes
    // -1. `>|` renders like `>`. A missing word after `>&` falls back to descriptor 1, and a
    // target that is not plain digits, such as $fd, moves the token from D to F1 with the raw word
    // in its text.
    const LexCase cases[] = {
        {"2>&1", "F2(>&1) $"},
        {">&2", "D2 $"},
        {">&-", "C $"},
        {"3<&-", "F3(<&-) $"},
        {"<&3", "F0(<&3) $"},
        {"a2>f", "W(a2) > W(f) $"},
        {"a <f >g >>h >|i", "W(a) < W(f) > W(g) >> W(h) > W(i) $"},
        {"<>f 4<>g", "F0(<>) W(f) F4(<>) W(g) $"},
        {"&>f &>>g", "F1(&>) W(f) F1(&>>) W(g) $"},
        {"5>f 6>>g 7<h", "F5(>) W(f) F6(>>) W(g) F7(<) W(h) $"},
        {"99999999999>f", "F-1(>) W(f) $"},
        {"cat <<< 'a b'", "W(cat) S0('a b') $"},
        {"cat <<<", "W(cat) S0() $"},
        // Numbered here-documents and here-strings, and >| with a number.
        {"cat 3<<E\nx\nE\n", "W(cat) H3(x\\n) O(\\n) $"},
        {"cat 4<<<w", "W(cat) S4(w) $"},
        {"echo 3>|f", "W(echo) F3(>) W(f) $"},
        // The word after >& and <& may follow blanks and need not be digits.
        {"echo >& 2", "W(echo) D2 $"},
        {"echo 2>& 1", "W(echo) F2(>&1) $"},
        {"echo >&$fd", "W(echo) F1(>&$fd) $"},
        {"read <&\"$fd\"", "W(read) F0(<&\"$fd\") $"},
        {"echo >&", "W(echo) D1 $"},
        {"echo >&;", "W(echo) D1 O(;) $"},
    };
    for (const auto& c : cases) expect_lexes(c);
}

TEST(ShellLex, HereDocuments) {
    // The body is stored in the token at the place of the `<<`, so the rest of that line and its
    // newline follow it in the list although they come earlier in the source. Two documents on one
    // line take their bodies in order. Quoting any part of the delimiter sets q, and the quotes
    // are dropped for the comparison: E"O"F ends at EOF. `<<-` strips leading tabs from the body
    // and the closing line; plain `<<` strips nothing, so an indented E is still body text. A
    // closing line may end the input without a newline.
    const LexCase cases[] = {
        {"cat <<EOF\nx\nEOF\necho", "W(cat) H0(x\\n) O(\\n) W(echo) $"},
        {"cat <<-'E'\n\tx\n\tE\n", "W(cat) H0q(x\\n) O(\\n) $"},
        {"cat <<\"E\"\n$x\nE\n", "W(cat) H0q($x\\n) O(\\n) $"},
        {"cat <<\\EOF\n$HOME\nEOF\n", "W(cat) H0q($HOME\\n) O(\\n) $"},
        {"cat <<E\"O\"F\nx\nEOF\n", "W(cat) H0q(x\\n) O(\\n) $"},
        {"cat <<A; cat <<B\na\nA\nb\nB\n", "W(cat) H0(a\\n) O(;) W(cat) H0(b\\n) O(\\n) $"},
        {"cat <<E | tr a b\nx\nE\n", "W(cat) H0(x\\n) O(|) W(tr) W(a) W(b) O(\\n) $"},
        {"cat <<E\n  E\nE\n", "W(cat) H0(  E\\n) O(\\n) $"},
        {"cat <<E\n\n\nE\n", "W(cat) H0(\\n\\n) O(\\n) $"},
        {"cat << E\nx\nE", "W(cat) H0(x\\n) O(\\n) $"},
    };
    for (const auto& c : cases) expect_lexes(c);
}

TEST(ShellLex, UnfinishedHereDocumentIsIncomplete) {
    auto r = tw::shell_lex("cat <<EOF\nx\n");
    // The empty remainder after the last newline is taken as one more body line, hence x followed
    // by two newlines.
    EXPECT_EQ(show(r.tokens), "W(cat) H0(x\\n\\n) O(\\n) $");
    EXPECT_FALSE(r.complete);
    EXPECT_FALSE(r.error);

    r = tw::shell_lex("cat <<EOF");
    // With no newline after the delimiter there is no newline operator, and the body is just the
    // one empty line.
    EXPECT_EQ(show(r.tokens), "W(cat) H0(\\n) $");
    EXPECT_FALSE(r.complete);

    // An empty delimiter matches the empty remainder.
    r = tw::shell_lex("cat <<''\nx\n");
    EXPECT_EQ(show(r.tokens), "W(cat) H0q(x\\n) O(\\n) $");
    EXPECT_TRUE(r.complete);
}

TEST(ShellLex, TrailingLineContinuationIsIncomplete) {
    // A continuation with nothing after it leaves the command open. As with a missing
    // here-document end, this clears complete without setting an error.
    for (const char* source : {"echo a \\\n", "echo a\\\n", "echo a |\\\n"}) {
        auto r = tw::shell_lex(source);
        EXPECT_FALSE(r.complete) << source;
        EXPECT_FALSE(r.error) << source;
    }
    // The counterparts that stay complete: a continuation with text after it, a backslash inside
    // single quotes, an escaped backslash, and a backslash within a comment.
    for (const char* source : {"echo a\\\nb\n", "echo 'a\\\n'", "echo a \\\\\n", "# c \\\n"})
        EXPECT_TRUE(tw::shell_lex(source).complete) << source;
}

// Between `[[` and `]]` the operators come out as words, so `<` is no redirection and `&&` no list
// operator, and newlines are dropped. Normal lexing resumes after `]]`: the `&&` that follows it
// is an operator again. Outside the brackets `]]` is an ordinary word.
TEST(ShellLex, DoubleBracketMode) {
    // The operand of `=~` ends at a blank, at `&&` or at an unpaired `)`, but blanks and `|`
    // inside its own parentheses stay: ^(a b)$ is one pattern. Quoted characters that are special
    // in a pattern get a backslash, which is doubled because the result is a double-quoted word:
    // a"."b becomes "a\\.b". Plain $name is rewritten as ${name} so that following text cannot run
    // into the name: "$p"x becomes "${p}x". A `$` at the end stays bare as an anchor.
    const LexCase cases[] = {
        {"[[ a < b && c ]]", "W([[) W(a) W(<) W(b) W(&&) W(c) W(]]) $"},
        {"[[ (a || b) ]] && c", "W([[) W(() W(a) W(||) W(b) W()) W(]]) O(&&) W(c) $"},
        {"[[ 2>1 ]]", "W([[) W(2) W(>) W(1) W(]]) $"},
        {"[[ a &&\n b ]]", "W([[) W(a) W(&&) W(b) W(]]) $"},
        {"[[ a ]]; [[ b ]]", "W([[) W(a) W(]]) O(;) W([[) W(b) W(]]) $"},
        {"echo ]]", "W(echo) W(]]) $"},
        // The operand of =~ becomes one double-quoted word whose expansion is the pattern.
        {"[[ x =~ ^a(b|c)$ ]]", "W([[) W(x) W(=~) W(\"^a(b|c)$\") W(]]) $"},
        {"[[ x =~ ]]", "W([[) W(x) W(=~) W(\"\") W(]]) $"},
        {"[[ x =~ a]b ]]", "W([[) W(x) W(=~) W(\"a]b\") W(]]) $"},
        {"[[ x =~ ^[[:space:]]*$ ]]", "W([[) W(x) W(=~) W(\"^[[:space:]]*$\") W(]]) $"},
        {"[[ x =~ a|b&&c ]]", "W([[) W(x) W(=~) W(\"a|b\") W(&&) W(c) W(]]) $"},
        {"[[ (x =~ a) ]]", "W([[) W(() W(x) W(=~) W(\"a\") W()) W(]]) $"},
        {"[[ $x =~ $re ]]", "W([[) W($x) W(=~) W(\"${re}\") W(]]) $"},
        {"[[ x =~ $1$@${a}b ]]", "W([[) W(x) W(=~) W(\"${1}${@}${a}b\") W(]]) $"},
        {"[[ x =~ ^(a b)$ ]]", "W([[) W(x) W(=~) W(\"^(a b)$\") W(]]) $"},
        // Quoted sections keep their blanks and match literally.
        {"[[ x =~ ^\"a b\"$ ]]", "W([[) W(x) W(=~) W(\"^a b$\") W(]]) $"},
        {"[[ x =~ a\".\"b ]]", "W([[) W(x) W(=~) W(\"a\\\\.b\") W(]]) $"},
        {"[[ x =~ 'a|b'\\.c ]]", "W([[) W(x) W(=~) W(\"a\\\\|b\\\\.c\") W(]]) $"},
        {"[[ x =~ \"$p\"x ]]", "W([[) W(x) W(=~) W(\"${p}x\") W(]]) $"},
        {"[[ x =~ \\$ ]]", "W([[) W(x) W(=~) W(\"\\\\\\$\") W(]]) $"},
        {"[[ x =~ $'a\\tb' ]]", "W([[) W(x) W(=~) W(\"a\tb\") W(]]) $"},
        {"[[ x =~ a$ ]]", "W([[) W(x) W(=~) W(\"a$\") W(]]) $"},
        {"[[ x =~ $(f) ]]", "W([[) W(x) W(=~) W(\"$(f)\") W(]]) $"},
    };
    for (const auto& c : cases) expect_lexes(c);
}

TEST(ShellLex, SubstitutionsAreReadWhole) {
    // The closing `)` can only be found by following the commands inside. In `$(case x in x)
    // echo;; (y) :;; esac)` the pattern parentheses do not end the substitution, yet in `$(echo
    // case x in a)` case is a mere argument and the first `)` does. Backquotes skip an escaped
    // backquote, and braces nest unless escaped. Inside double quotes `$'` opens nothing. The
    // source text is kept in the word unchanged.
    const LexCase cases[] = {
        // Quotes, comments, case patterns and here-documents inside $( ) are respected.
        {"echo $(echo ')')", "W(echo) W($(echo ')')) $"},
        {"echo $(echo \")\" \\)) x", "W(echo) W($(echo \")\" \\))) W(x) $"},
        {"echo $(echo a # )\n) x", "W(echo) W($(echo a # )\\n)) W(x) $"},
        {"echo $(case x in x) echo;; (y) :;; esac) z",
         "W(echo) W($(case x in x) echo;; (y) :;; esac)) W(z) $"},
        {"echo $(case x in\nx) case y in y) ;; esac;;\nesac; (a)) z",
         "W(echo) W($(case x in\\nx) case y in y) ;; esac;;\\nesac; (a))) W(z) $"},
        {"echo $(echo case x in a) b", "W(echo) W($(echo case x in a)) W(b) $"},
        {"x=$(cat <<E\n)\nE\n) y", "W(x=$(cat <<E\\n)\\nE\\n)) W(y) $"},
        {"echo $(a $(b ')') c)", "W(echo) W($(a $(b ')') c)) $"},
        {"echo <(sort ')') >(cat)", "W(echo) W(<(sort ')')) W(>(cat)) $"},
        {"echo \"$(echo \"a b\")\" c", "W(echo) W(\"$(echo \"a b\")\") W(c) $"},
        {"echo `echo \\`echo hi\\`` z", "W(echo) W(`echo \\`echo hi\\``) W(z) $"},
        {"echo \"`echo \\\"a b\\\"`\"", "W(echo) W(\"`echo \\\"a b\\\"`\") $"},
        // Braced parameters keep blanks, quotes and nested braces.
        {"echo ${x:-a b} c", "W(echo) W(${x:-a b}) W(c) $"},
        {"echo \"${x:-\"a b\"}\" c", "W(echo) W(\"${x:-\"a b\"}\") W(c) $"},
        {"echo ${x:-{a}} ${y#\\}}", "W(echo) W(${x:-{a}}) W(${y#\\}}) $"},
        {"echo ${x:-$(echo })}", "W(echo) W(${x:-$(echo })}) $"},
        // ANSI-C quotes: \' does not end them.
        {"echo $'a\\'b' c", "W(echo) W($'a\\'b') W(c) $"},
        {"echo $\"a b\"", "W(echo) W($\"a b\") $"},
        {"echo \"$'\"", "W(echo) W(\"$'\") $"},
    };
    for (const auto& c : cases) expect_lexes(c);
}

// The subscript of an element assignment is part of the word, blanks and operators included;
// brackets that are no element assignment lex as before.
TEST(ShellLex, ElementAssignmentSubscripts) {
    // A subscript is joined only if its matching `]` is followed by `=` or `+=`. Inner brackets
    // pair up and a quoted `]` does not count, so `n["k ]" x]=1` is one word. In `a[b c]` no
    // assignment follows, so the blank splits it, and a newline inside the brackets also ends the
    // attempt. The name may be absent, as in `[a b]=1`.
    const LexCase cases[] = {
        {"a[i + 1]=x y", "W(a[i + 1]=x) W(y) $"},
        {"m[a>b]+=v; n[\"k ]\" x]=1", "W(m[a>b]+=v) O(;) W(n[\"k ]\" x]=1) $"},
        {"[a b]=1 [c|d]=2", "W([a b]=1) W([c|d]=2) $"},
        {"a[x[1] * 2]=v", "W(a[x[1] * 2]=v) $"},
        {"[ -n x ] && a[1]=b", "W([) W(-n) W(x) W(]) O(&&) W(a[1]=b) $"},
        {"echo a[b c] d[e\nf]=g", "W(echo) W(a[b) W(c]) W(d[e) O(\\n) W(f]=g) $"},
        {"[[ ${a[0]} == x ]]", "W([[) W(${a[0]}) W(==) W(x) W(]]) $"},
    };
    for (const auto& c : cases) expect_lexes(c);
}

TEST(ShellLex, ArithmeticPairsSingleParentheses) {
    // `((` is arithmetic only when the parentheses pair up so that the last two close together. In
    // `((echo a); (echo b))` the inner group closes before `;`, so both `(` become operators. The
    // A text leaves out the outer pairs, a continuation in it vanishes, and a quoted `)` does not
    // count. For the same reason `$((a)+(b))` is a command substitution; a blank is put after `$(`
    // so that its text no longer starts like `$((`.
    const LexCase cases[] = {
        {"((a=(1+2)*3))", "A(a=(1+2)*3) $"},
        {"((1+(2*3)))", "A(1+(2*3)) $"},
        {"(( (1) + ((2)) ))", "A( (1) + ((2)) ) $"},
        {"((a))&&b", "A(a) O(&&) W(b) $"},
        {"((1+\\\n2))", "A(1+2) $"},
        {"((x == \")\"))", "A(x == \")\") $"},
        // Not arithmetic: the first '(' is a subshell.
        {"((echo a); (echo b))", "O(() O(() W(echo) W(a) O()) O(;) O(() W(echo) W(b) O()) O()) $"},
        {"echo $((1+(2*3)))", "W(echo) W($((1+(2*3)))) $"},
        {"echo $((a)+(b))", "W(echo) W($( (a)+(b))) $"},
        {"echo $((echo a) )", "W(echo) W($( (echo a) )) $"},
        {"echo \"$((1 + 2))\"", "W(echo) W(\"$((1 + 2))\") $"},
        {"for ((i=0; i<3; i++)); do", "W(for) A(i=0; i<3; i++) O(;) W(do) $"},
    };
    for (const auto& c : cases) expect_lexes(c);
}

TEST(ShellLex, ErrorsAreRecordedAndLexingGoesOn) {
    // Separate from LexCase because these rows need an exact error value, while expect_lexes
    // requires that there is none.
    struct ErrorCase {
        const char* source;
        ShellParseError error;
        const char* tokens;
    };
    // An unclosed construct takes the rest of the input into its word, and the End token still
    // follows. An open `((` command expects two closing parentheses, whereas `$((1+2` is reread as
    // a command substitution and expects one, which also explains the blank in its text.
    const ErrorCase cases[] = {
        {"echo 'abc", ShellParseError::unclosed_quote('\''), "W(echo) W('abc) $"},
        {"echo \"abc", ShellParseError::unclosed_quote('"'), "W(echo) W(\"abc) $"},
        {"echo `abc", ShellParseError::unclosed_quote('`'), "W(echo) W(`abc) $"},
        {"echo $'abc", ShellParseError::unclosed_quote('\''), "W(echo) W($'abc) $"},
        {"echo $(a", ShellParseError::unexpected_eof("`)`"), "W(echo) W($(a) $"},
        {"echo <(a", ShellParseError::unexpected_eof("`)`"), "W(echo) W(<(a) $"},
        {"x=(a b", ShellParseError::unexpected_eof("`)`"), "W(x=(a b) $"},
        {"echo ${a", ShellParseError::unexpected_eof("`}`"), "W(echo) W(${a) $"},
        {"((1+2", ShellParseError::unexpected_eof("`))`"), "A(1+2) $"},
        {"echo $((1+2", ShellParseError::unexpected_eof("`)`"), "W(echo) W($( (1+2) $"},
        {"[[ a", ShellParseError::unexpected_eof("`]]`"), "W([[) W(a) $"},
        // The first error is kept; the rest of the input is still read.
        {"echo 'a ; echo $(b", ShellParseError::unclosed_quote('\''), "W(echo) W('a ; echo $(b) $"},
        {"echo $(b 'c) ; d", ShellParseError::unclosed_quote('\''), "W(echo) W($(b 'c) ; d) $"},
    };
    for (const auto& c : cases) {
        auto r = tw::shell_lex(c.source);
        // ASSERT ends the test here, since the next line dereferences the error.
        ASSERT_TRUE(r.error) << c.source;
        EXPECT_EQ(*r.error, c.error) << c.source << ": " << tw::error_text(*r.error);
        EXPECT_EQ(show(r.tokens), c.tokens) << c.source;
    }
}

TEST(ShellLex, NestingLimit) {
    // Builds nested substitutions: for n = 2 the text is echo "$("$(x)")".
    auto nest = [](int n) {
        std::string s = "echo ";
        for (int i = 0; i < n; ++i) s += "\"$(";
        s += "x";
        for (int i = 0; i < n; ++i) s += ")\"";
        return s;
    };
    // Each level is a double quote and a substitution.
    auto ok = tw::shell_lex(nest(499));
    EXPECT_FALSE(ok.error);
    // However deep the nesting, the tokens are echo, one whole word and End.
    EXPECT_EQ(ok.tokens.size(), 3u);
    // One more level takes the depth from 998 to 1000, which is refused, so the limit lies between
    // the two.
    auto deep = tw::shell_lex(nest(500));
    ASSERT_TRUE(deep.error);
    EXPECT_EQ(tw::error_text(*deep.error), "commands are nested too deeply");
    // Hitting the limit still leaves a token list that ends in End.
    EXPECT_EQ(deep.tokens.back().kind, ShellTokenKind::End);

    // Plain parentheses within arithmetic count towards nesting too: 2000 of them fail just as
    // quotes and substitutions do.
    std::string arith = "((" + std::string(2000, '(') + "1" + std::string(2000, ')') + "))";
    auto a = tw::shell_lex(arith);
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->kind, ShellParseError::Kind::TooDeep);
}

TEST(ShellLex, ErrorTexts) {
    EXPECT_EQ(tw::error_text(ShellParseError::unexpected_eof("`fi`")),
              "unexpected end of file (expected `fi`)");
    // error_text adds no backquotes of its own. The caller supplies them for a token, and a
    // description such as end of input goes without.
    EXPECT_EQ(tw::error_text(ShellParseError::unexpected_token("`;;`", "end of input")),
              "unexpected token `;;` (expected end of input)");
    EXPECT_EQ(tw::error_text(ShellParseError::unclosed_quote('`')), "unclosed ` quote");
    EXPECT_EQ(tw::error_text(ShellParseError::too_deep()), "commands are nested too deeply");
}

}  // namespace

TEST(ShellLex, GroupEnd) {
    // The text starts just inside the group, as if the opening parenthesis had already been read.
    struct Case {
        std::string_view text;  // the inside of a group, then its closing ')' and more
        std::size_t end;        // just past the closing ')'; npos: never closed
    };
    constexpr std::size_t npos = std::string_view::npos;
    // In "echo a) b" the `)` sits at index 6, so the end is 7. Parentheses in case patterns,
    // quotes, comments, here-document bodies and nested groups are passed over: in "cat
    // <<E\n)\nE\n) x" the one at index 8 is body text and the one at index 12 closes, giving 13.
    const Case cases[] = {
        {"echo a) b", 7},
        {"case a in a) echo A;; esac) x", 27},
        {"case a in (a) echo A;; esac)", 28},
        {"echo \")\" ')' \\)) x", 16},
        {"echo $(echo (x)) y) z", 19},
        {"cat <<E\n)\nE\n) x", 13},
        {"echo a # )\n) x", 12},
        {"echo (", npos},
    };
    for (const Case& c : cases) EXPECT_EQ(tw::shell_group_end(c.text, 0), c.end) << c.text;
}
