/*
 * Checks the shell parser by turning source text into a command tree and comparing a parenthesised
 * outline of it with an expected string. outline() renders a failed parse as text starting with
 * "error: ", so tables of valid and of invalid input go through the same expect_outlines. The
 * remaining tests use the tree or the helpers directly: nesting limits, parsing and releasing deep
 * trees on a small stack, modeled sizes, word predicates, alias helpers and sharing of nodes.
 */
#include "shell/parser.h"

#include <gtest/gtest.h>
#include <link.h>

#include <string>

#include "small_stack.h"

namespace {

using tw::ShellCommand;

std::string outline(const char* source) {
    auto r = tw::shell_parse(source);
    if (!r) return "error: " + tw::error_text(r.error());
    // The first star takes the tree pointer out of the result, the second reaches the command. The
    // failure check above must come first, because a failed result holds no pointer.
    return tw::shell_command_outline(**r);
}

struct ParseCase {
    const char* source;
    const char* outline;
};

void expect_outlines(std::initializer_list<ParseCase> cases) {
    // A failing row does not stop the loop, so one run reports every bad row of a table.
    for (const auto& c : cases) EXPECT_EQ(outline(c.source), c.outline) << "source: " << c.source;
}

TEST(ShellParse, ListsAndChains) {
    // A single command stands alone; a list node appears for several commands or for none. `&&`
    // and `||` have equal rank and group from the left, and `&` puts the whole chain in the
    // background. `|&` adds a duplication of 2 onto 1 to the command on its left, after that
    // command's own redirections; a compound command is first wrapped in a redirected node to
    // carry it. `!` and `time` cover the whole pipeline, not just its first command.
    expect_outlines({
        {"", "(list)"},
        {" ;\n# only a comment\n;", "(list)"},
        {"echo a", "(simple \"echo\" \"a\")"},
        {"echo a; echo b", "(list (simple \"echo\" \"a\") (simple \"echo\" \"b\"))"},
        {"echo a\necho b\n", "(list (simple \"echo\" \"a\") (simple \"echo\" \"b\"))"},
        {"a && b || c &", "(bg (or (and (simple \"a\") (simple \"b\")) (simple \"c\")))"},
        {"a & && b", "(and (bg (simple \"a\")) (simple \"b\"))"},
        {"a &&\n\n b", "(and (simple \"a\") (simple \"b\"))"},
        {"a && ;", "(and (simple \"a\") (simple))"},
        {"a | b |& c", "(pipe (simple \"a\") (simple \"b\" (dup 2 \"&1\")) (simple \"c\"))"},
        {"a |& b", "(pipe (simple \"a\" (dup 2 \"&1\")) (simple \"b\"))"},
        {"{ a; } |& b", "(pipe (redirected (group (simple \"a\")) (dup 2 \"&1\")) (simple \"b\"))"},
        {"{ a; } >f |& b",
         "(pipe (redirected (group (simple \"a\")) (write 1 \"f\") (dup 2 \"&1\")) (simple \"b\"))"},
        {"a |\n b", "(pipe (simple \"a\") (simple \"b\"))"},
        {"! a | b", "(not (pipe (simple \"a\") (simple \"b\")))"},
        {"time -p a | b", "(time-p (pipe (simple \"a\") (simple \"b\")))"},
        {"time", "(time (list))"},
        {"time; a", "(list (time (list)) (simple \"a\"))"},
        {"time ( a )", "(time (subshell (simple \"a\")))"},
    });
}

TEST(ShellParse, CompoundCommands) {
    // Without `in` a for loop runs over "$@", while `in` with no words gives an empty list. The
    // heading of an arithmetic for splits at the first two semicolons outside quotes and brackets,
    // and what remains goes to the third part: `a=';'; b="x;" ; c; d` ends with "c; d". A case arm
    // without commands shows as -, and only the `;&` and `;;&` terminators are printed. A
    // redirection after a compound command wraps the whole command.
    expect_outlines({
        {"if a; then b; elif c; then d; else e; fi",
         "(if (simple \"a\") (simple \"b\") (elif (simple \"c\") (simple \"d\")) (else (simple \"e\")))"},
        {"if a\nthen b\nfi", "(if (simple \"a\") (simple \"b\"))"},
        {"while a; do b; done", "(while (simple \"a\") (simple \"b\"))"},
        {"until a; do b; done", "(until (simple \"a\") (simple \"b\"))"},
        {"for i in 1 2 do echo $i; done", "(for \"i\" (\"1\" \"2\") (simple \"echo\" \"$i\"))"},
        {"for i; do :; done", "(for \"i\" (\"\\\"$@\\\"\") (simple \":\"))"},
        {"for i\ndo :; done", "(for \"i\" (\"\\\"$@\\\"\") (simple \":\"))"},
        {"for i in; do :; done", "(for \"i\" () (simple \":\"))"},
        {"for ((i=0; i<3; i++)); do :; done", "(arith-for \"i=0\" \"i<3\" \"i++\" (simple \":\"))"},
        {"for ((;;)) do :; done", "(arith-for \"\" \"\" \"\" (simple \":\"))"},
        {"for (( i = 0 )); do :; done", "(arith-for \"i = 0\" \"\" \"\" (simple \":\"))"},
        {"for ((a=';'; b=\"x;\" ; c; d)) do :; done",
         "(arith-for \"a=';'\" \"b=\\\"x;\\\"\" \"c; d\" (simple \":\"))"},
        {"for ((a[1;2]=1; b; c)) do :; done", "(arith-for \"a[1;2]=1\" \"b\" \"c\" (simple \":\"))"},
        {"case x in a|b) echo;; (c) ;; esac",
         "(case \"x\" (arm (\"a\" \"b\") (simple \"echo\")) (arm (\"c\") -))"},
        {"case x in\n a) echo a;;\n *) echo b\nesac",
         "(case \"x\" (arm (\"a\") (simple \"echo\" \"a\")) (arm (\"*\") (simple \"echo\" \"b\")))"},
        {"case x in esac", "(case \"x\")"},
        // An empty last arm, and the ;& and ;;& terminators.
        {"case x in a) esac", "(case \"x\" (arm (\"a\") -))"},
        {"case x in\n a)\nesac", "(case \"x\" (arm (\"a\") -))"},
        {"case x in a) b;& c) d;;& e) ;& esac",
         "(case \"x\" (arm (\"a\") (simple \"b\") ;&) (arm (\"c\") (simple \"d\") ;;&) (arm (\"e\") - ;&))"},
        {"( )", "(subshell (list))"},
        {"(a; b)", "(subshell (list (simple \"a\") (simple \"b\")))"},
        {"{ a; b; }", "(group (list (simple \"a\") (simple \"b\")))"},
        {"((x = 1 + 2))", "(arith \"x = 1 + 2\")"},
        {"((a)) > f", "(redirected (arith \"a\") (write 1 \"f\"))"},
        {"if a; then b; fi 2>/dev/null <in",
         "(redirected (if (simple \"a\") (simple \"b\")) (write 2 \"/dev/null\") (read 0 \"in\"))"},
    });
}

TEST(ShellParse, Functions) {
    // A redirection after the body becomes part of the body, inside the function node, and does
    // not apply to the definition. The body may be any of the compound forms, or even another
    // definition, as in `f() g() { :; }`.
    expect_outlines({
        {"f() { echo; } > out",
         "(function \"f\" (redirected (group (simple \"echo\")) (write 1 \"out\")))"},
        {"f()\n{ echo; }", "(function \"f\" (group (simple \"echo\")))"},
        {"f() ( a )", "(function \"f\" (subshell (simple \"a\")))"},
        {"function f { a; }", "(function \"f\" (group (simple \"a\")))"},
        {"function f() { a; }", "(function \"f\" (group (simple \"a\")))"},
        {"function ; { :; }", "(function \"\" (group (simple \":\")))"},
        {"f() g() { :; }", "(function \"f\" (function \"g\" (group (simple \":\"))))"},
        {"a.b-c() { :; }", "(function \"a.b-c\" (group (simple \":\")))"},
    });
}

TEST(ShellParse, SimpleCommandsAndRedirections) {
    // Words of the form name=value are assignments only ahead of the command name: in `x=1 y[2]=3
    // cmd a=b` the last stays an argument. For `+=` the plus is kept with the name, as in "a+".
    // Redirections keep their source order, which decides where `2>&1` points. `&>g` becomes two
    // entries, a write on 1 and then a duplication of 2 onto 1. Input operators default to
    // descriptor 0 and output operators to 1.
    expect_outlines({
        {"x=1 y[2]=3 cmd a=b", "(simple (= \"x\" \"1\") (= \"y[2]\" \"3\") \"cmd\" \"a=b\")"},
        {"a+=x b[i+1]+=y", "(simple (= \"a+\" \"x\") (= \"b[i+1]+\" \"y\"))"},
        {"=x cmd", "(simple \"=x\" \"cmd\")"},
        {"1a=b", "(simple \"1a=b\")"},
        {"a[1=b", "(simple \"a[1=b\")"},
        {">f x=1 cmd", "(simple \"x=1\" \"cmd\" (write 1 \"f\"))"},
        {"x=(1 2) y", "(simple (= \"x\" \"(1 2)\") \"y\")"},
        {"echo if then", "(simple \"echo\" \"if\" \"then\")"},
        {"[[ a == b ]]", "(simple \"[[\" \"a\" \"==\" \"b\" \"]]\")"},
        {"cmd 2>&1 >f &>g",
         "(simple \"cmd\" (dup 2 \"&1\") (write 1 \"f\") (write 1 \"g\") (dup 2 \"&1\"))"},
        {"cmd &>>log", "(simple \"cmd\" (append 1 \"log\") (dup 2 \"&1\"))"},
        {"cmd <a >b >>c <>d >|e",
         "(simple \"cmd\" (read 0 \"a\") (write 1 \"b\") (append 1 \"c\") (readwrite 0 \"d\") (write 1 \"e\"))"},
        {"cmd 3<a 4>b 5>>c 6<>d",
         "(simple \"cmd\" (read 3 \"a\") (write 4 \"b\") (append 5 \"c\") (readwrite 6 \"d\"))"},
        {"cmd >&2 >&- 3>&- 4<&- 5<&0 <&6",
         "(simple \"cmd\" (dup 1 \"&2\") (close 1 \"-\") (close 3 \"-\") (close 4 \"-\") (dup 5 \"&0\") "
         "(dup 0 \"&6\"))"},
        {"cmd >&", "(simple \"cmd\" (dup 1 \"&1\"))"},
        {"echo >&$fd", "(simple \"echo\" (dup 1 \"&$fd\"))"},
        {"cat <<< \"$x y\"", "(simple \"cat\" (herestring 0 \"\\\"$x y\\\"\"))"},
        {"cat <<E\n$x\nE\n", "(simple \"cat\" (heredoc 0 \"$x\\n\"))"},
        {"cat <<'E'\n$x\nE\n", "(simple \"cat\" (heredoc-literal 0 \"$x\\n\"))"},
        {"cat 3<<E <&3\nx\nE\n", "(simple \"cat\" (heredoc 3 \"x\\n\") (dup 0 \"&3\"))"},
    });
}

TEST(ShellParse, SyntaxErrors) {
    // Each message names the token found and what was wanted there; tokens without one fixed
    // spelling get a description such as here-string. A stray token after a finished command is
    // measured against the end of input, so `a ;; b` and `a )` say so. In `case x in a) b;; fi x`
    // the fi is read as a pattern, and the error therefore falls on x. The bodies of `if` and `{
    // }` must hold at least one command.
    expect_outlines({
        {"if true; then fi", "error: unexpected token `fi` (expected command)"},
        {"{ }", "error: unexpected token `}` (expected command)"},
        {"a ;; b", "error: unexpected token `;;` (expected end of input)"},
        {"if true; then", "error: unexpected end of file (expected `fi`)"},
        {"if true\n", "error: unexpected end of file (expected `then`)"},
        {"while a; b", "error: unexpected end of file (expected `do`)"},
        {"for i in a; do b", "error: unexpected end of file (expected `done`)"},
        {"for", "error: unexpected end of file (expected word)"},
        {"for >", "error: unexpected token `>` (expected word)"},
        // The loop variable must be a name; nothing of the text runs.
        {"echo a; for - in a; do :; done", "error: unexpected token `-` (expected loop variable name)"},
        {"for 1x; do :; done", "error: unexpected token `1x` (expected loop variable name)"},
        {"for a-b in x; do :; done", "error: unexpected token `a-b` (expected loop variable name)"},
        // A `(` after the words of a simple command starts nothing.
        {"echo a (echo b)", "error: unexpected token `(` (expected command)"},
        {"x (yes)", "error: unexpected token `(` (expected command)"},
        {"v=1 (echo b)", "error: unexpected token `(` (expected command)"},
        {"case x", "error: unexpected end of file (expected `in`)"},
        {"case x in a", "error: unexpected end of file (expected `)`)"},
        {"case x in a) b;; ", "error: unexpected end of file (expected `esac`)"},
        {"case x in a) b;; fi x", "error: unexpected token `x` (expected `)`)"},
        {"{ a", "error: unexpected end of file (expected `}`)"},
        {"(a", "error: unexpected end of file (expected `)`)"},
        {"a )", "error: unexpected token `)` (expected end of input)"},
        {"a |", "error: unexpected end of file (expected command)"},
        {"a | | b", "error: unexpected token `|` (expected command)"},
        {"&& a", "error: unexpected token `&&` (expected command)"},
        {"done", "error: unexpected token `done` (expected command)"},
        {"]]", "error: unexpected token `]]` (expected command)"},
        {"echo >", "error: unexpected end of file (expected word)"},
        {"echo > ;", "error: unexpected token `;` (expected word)"},
        {"echo > >f", "error: unexpected token `>` (expected word)"},
        {"echo >> <<<x", "error: unexpected token here-string (expected word)"},
        {"echo > 2>&1", "error: unexpected token redirection (expected word)"},
        {"echo > ((1))", "error: unexpected token arithmetic command (expected word)"},
        {"echo <\ncat <<E\nE\n", "error: unexpected token `\n` (expected word)"},
        {"f() ", "error: unexpected end of file (expected command)"},
        {"echo 'a", "error: unclosed ' quote"},
        {"echo $(a", "error: unexpected end of file (expected `)`)"},
        {"[[ a", "error: unexpected end of file (expected `]]`)"},
        // Lexing errors come first, even after a parse error.
        {"fi; echo 'a", "error: unclosed ' quote"},
    });
    // The first error is returned; the lexer's flag of an unfinished here-document is not one.
    EXPECT_TRUE(tw::shell_parse("cat <<EOF\nx\n").has_value());
}

std::string repeat(std::string_view unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(ShellParse, NestingLimit) {
    const std::string too_deep = "error: commands are nested too deeply";
    // The chain looks flat, but grouping from the left makes each `&&` a node around everything
    // before it, so its length counts as depth.
    EXPECT_EQ(outline(("a" + repeat(" && a", 1000)).c_str()), too_deep);
    EXPECT_NE(outline(("a" + repeat(" && a", 990)).c_str()), too_deep);
    EXPECT_EQ(outline((repeat("( ", 1000) + "a" + repeat(" )", 1000)).c_str()), too_deep);
    // Well under the limit. The check below confirms that the outermost node is still the
    // subshell.
    auto nested = tw::shell_parse(repeat("( ", 400) + "a" + repeat(" )", 400));
    ASSERT_TRUE(nested.has_value());
    EXPECT_TRUE((*nested)->is<ShellCommand::Subshell>());
    EXPECT_EQ(outline((repeat("f() ", 1000) + "{ :; }").c_str()), too_deep);
    // 600 nested ifs fail where 990 `&&` links pass, so one if level uses up more of the limit
    // than one link.
    EXPECT_EQ(outline((repeat("if a; then ", 600) + "b" + repeat("; fi", 600)).c_str()), too_deep);
    EXPECT_TRUE(tw::shell_parse(repeat("if a; then ", 490) + "b" + repeat("; fi", 490)).has_value());
}

// A thread's stack also holds the program's static thread-local storage, so the small stacks
// below get that much on top of their 64 KiB, whatever the test binary links in.
std::size_t small_stack_bytes() {
    // Summed over the program and each shared library it has loaded, since the callback runs once
    // per object.
    std::size_t tls = 0;
    // The callback must convert to a plain C function pointer, so it cannot capture anything; the
    // total is reached through the void pointer instead.
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            for (int i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_TLS) *static_cast<std::size_t*>(out) += info->dlpi_phdr[i].p_memsz;
            // Zero keeps the iteration going. Any other value would stop it before all objects
            // were counted.
            return 0;
        },
        &tls);
    // Rounds the storage up to whole 4096-byte pages: 5000 bytes become 8192, and the result is
    // 65536 + 8192 = 73728. With no such storage nothing is added.
    return 64 * 1024 + (tls + 4095) / 4096 * 4096;
}

TEST(ShellParse, DeepNestingOnASmallStack) {
    // Set from inside the lambda and checked afterwards, so the expectation itself does not run on
    // the small stack.
    bool parsed = false;
    tw::test::run_on_stack_of(small_stack_bytes(), [&] {
        // The thread's 64 KiB stack is far below what 490 nested commands need: the parser
        // runs on fresh stack segments.
        auto r = tw::shell_parse(repeat("while a; do ", 490) + "b" + repeat("; done", 490));
        // Computing the size visits the nested tree as well, so that walk is exercised on the
        // small stack along with the parser.
        parsed = r.has_value() && tw::shell_value_modeled_size(**r) > 0;
    });
    EXPECT_TRUE(parsed);
}

TEST(ShellParse, DeepTreesAreReleasedOnFreshSegments) {
    bool released = false;
    tw::test::run_on_stack_of(small_stack_bytes(), [&] {
        // Releasing 20000 nested nodes recurses far beyond a 64 KiB stack.
        auto tree = tw::make_shell_command(ShellCommand::Simple{});
        // Each new node holds the previous one, and reassigning tree drops the outside reference
        // to it. The whole chain is therefore owned through the outermost node alone.
        for (int i = 0; i < 20000; ++i) tree = tw::make_shell_command(ShellCommand::Not{tree});
        // Drops the last reference while still on the small stack, so the entire chain is
        // destroyed here. The flag is set only if that returns.
        tree.reset();
        released = true;
    });
    EXPECT_TRUE(released);
}

TEST(ShellParse, RawTextsReachTheTree) {
    // Words reach the tree with their quotes and substitutions unexpanded, so 'a b' is a single
    // case pattern that still carries its quotes. The extra backslashes come from the outline,
    // which quotes each word in turn. The operand of `=~` is the exception: the lexer has already
    // rewritten it as one double-quoted word.
    expect_outlines({
        {"echo \"$(echo \")\")\" '${x}' ${y:-a b} `a \\` b` $'\\''",
         "(simple \"echo\" \"\\\"$(echo \\\")\\\")\\\"\" \"'${x}'\" \"${y:-a b}\" \"`a \\\\` b`\" "
         "\"$'\\\\''\")"},
        {"case \"$x\" in 'a b'|*.c) ;; esac", "(case \"\\\"$x\\\"\" (arm (\"'a b'\" \"*.c\") -))"},
        {"for f in *.txt \"a b\"; do :; done", "(for \"f\" (\"*.txt\" \"\\\"a b\\\"\") (simple \":\"))"},
        {"echo $(case a in a) echo;; esac)", "(simple \"echo\" \"$(case a in a) echo;; esac)\")"},
        {"[[ $x =~ ^\"a b\"(c|d)$ ]]", "(simple \"[[\" \"$x\" \"=~\" \"\\\"^a b(c|d)$\\\"\" \"]]\")"},
    });
}

TEST(ShellParse, ModeledSize) {
    // The totals below follow one scheme: 80 per node, 24 plus the length for each word or pattern
    // in a list, 48 plus both lengths for an assignment, and 32 plus the target's length for a
    // redirection. Text held directly by a node, such as a function or loop name, adds only its
    // length.
    auto size = [](const char* source) {
        auto r = tw::shell_parse(source);
        // ASSERT is not possible in a lambda that returns a value, so a failed parse is reported
        // here and then counts as size 0.
        EXPECT_TRUE(r.has_value()) << source;
        return r ? tw::shell_value_modeled_size(**r) : 0;
    };
    // 80 + assignment (1 + 1 + 48) + words (4 + 24, 2 + 24) + redirection (1 + 32).
    EXPECT_EQ(size("a=1 echo hi >f"), 217u);
    // Empty input still yields one node, the empty list.
    EXPECT_EQ(size(""), 80u);
    // FunctionDef 80 + 1 + BraceGroup 80 + Case (80 + 2 + pattern 25 + empty arm 80).
    EXPECT_EQ(size("f() { case $x in a) ;; esac; }"), 348u);
    // For 80 + 1 + 2 words (25 each) + Simple (80 + 25).
    EXPECT_EQ(size("for i in a b; do :; done"), 236u);
    // ArithFor 80 + 3 + 3 + 3 + Simple 105; Redirected around a Subshell: 80 + 33 + 80 + 105.
    EXPECT_EQ(size("for ((i=0;i<3;i++)); do :; done"), 194u);
    EXPECT_EQ(size("( : ) >f"), 298u);
    // If with elif and else: 80 + 4 * 105 + 105.
    EXPECT_EQ(size("if a; then b; elif c; then d; else e; fi"), 605u);
    // And 80 + 2 * 105; Pipeline 80 + 105 + Simple with a |& duplication (105 + 2 + 32).
    EXPECT_EQ(size("a && b"), 290u);
    // `|&` costs 34 more than `|` would: the duplication is stored as a redirection with the
    // two-character target &1.
    EXPECT_EQ(size("a |& b"), 324u);
    // Words and patterns: Words 80 + 25 + 25.
    auto words = tw::make_shell_command(ShellCommand::Words{{"a", "b"}});
    EXPECT_EQ(tw::shell_value_modeled_size(*words), 130u);
}

TEST(ShellParse, Predicates) {
    for (const char* w : {"if", "then", "elif", "else", "fi", "for", "while", "until", "do", "done",
                          "case", "esac", "in", "function", "{", "}", "!", "[[", "]]"})
        EXPECT_TRUE(tw::is_shell_reserved_word(w)) << w;
    // The match is on the exact, whole word. `time` is not reserved even though the parser gives
    // it a meaning at the start of a pipeline.
    for (const char* w : {"time", "select", "((", "]", "{a", "If"})
        EXPECT_FALSE(tw::is_shell_reserved_word(w)) << w;
    // The form is a name, an optional subscript, an optional single plus and then `=`. The first
    // `=` decides, so `a==b` qualifies.
    for (const char* w : {"a=", "a=b", "_x1=2", "a+=b", "a[1]=x", "a[k]+=x", "a==b", "a=(1 2)"})
        EXPECT_TRUE(tw::is_assignment_word(w)) << w;
    // A subscript needs a name before it, although the lexer also keeps `[1]=b` together as one
    // word. A name cannot start with a digit or contain a dash or blank, and an unclosed subscript
    // does not count.
    for (const char* w : {"=a", "1a=b", "a", "a-b=c", "+=x", "a++=b", "a[1=b", "[1]=b", "a b=c"})
        EXPECT_FALSE(tw::is_assignment_word(w)) << w;
}

TEST(ShellParse, AliasHelpers) {
    // Words are returned only when the value is one simple command made of plain words, and they
    // keep their quotes. An empty value, a list, an assignment, a redirection, a reserved word or
    // a lexing error gives no result.
    EXPECT_EQ(tw::alias_value_words("ls -l 'a b'"),
              (std::vector<std::string>{"ls", "-l", "'a b'"}));
    EXPECT_FALSE(tw::alias_value_words(""));
    EXPECT_FALSE(tw::alias_value_words("a; b"));
    EXPECT_FALSE(tw::alias_value_words("x=1 ls"));
    EXPECT_FALSE(tw::alias_value_words("ls >f"));
    EXPECT_FALSE(tw::alias_value_words("if"));
    EXPECT_FALSE(tw::alias_value_words("ls 'a"));
    EXPECT_EQ(tw::alias_line("ll", "ls -l"), "alias ll='ls -l'\n");
    // A single quote cannot appear inside single quotes, so each one is written as '\'': close the
    // string, add an escaped quote, open it again.
    EXPECT_EQ(tw::alias_line("q", "echo 'hi'"), "alias q='echo '\\''hi'\\'''\n");
}

TEST(ShellParse, TreesAreSharedAndImmutable) {
    auto r = tw::shell_parse("f() { a; }");
    ASSERT_TRUE(r.has_value());
    tw::ShellCommandPtr tree = *r;
    const auto* def = tree->as<ShellCommand::FunctionDef>();
    // as() gives null when the node is of another kind, so this must hold before def is
    // dereferenced.
    ASSERT_NE(def, nullptr);
    // A function table keeps the body by reference: copying shares, not copies.
    tw::ShellCommandPtr body = def->body;
    tw::ShellCommandPtr copy = body;
    // Equal addresses show that both pointers refer to the same node.
    EXPECT_EQ(copy.get(), body.get());
    EXPECT_TRUE(body->is<ShellCommand::BraceGroup>());
}

}  // namespace
