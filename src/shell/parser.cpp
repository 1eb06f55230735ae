/*
 * Turns shell source text into a tree of ShellCommand nodes by recursive descent over the token
 * vector that shell_lex makes. Control runs from shell_parse into parse_list, which reads and-or
 * chains of pipelines; parse_pipeline reads stages, and parse_command picks a compound form by its
 * first token or falls back to parse_simple, with compound bodies going back to parse_list. The
 * methods share a cursor that moves only forward, a nesting depth and the first error met. A
 * failed step records the error and mostly answers null, so callers test `error` before they use a
 * result. Words are stored as written and are not expanded here; the alias helpers at the end
 * build on the same parser and on shell quoting.
 */
#include "shell/parser.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <utility>

#include "base/panic.h"
#include "base/stack.h"

namespace tw {

namespace {

using C = ShellCommand;
using Kind = ShellTokenKind;
// Nodes are built mutable (a `|&` still adds a redirection to the stage before it) and frozen
// into ShellCommandPtr when they become children.
using MutPtr = std::shared_ptr<ShellCommand>;

// The test is made before the count goes up, so depths 0 to 999 pass and 1000 levels can be open
// at once. A command inside a list takes two levels (pipeline, then command), so 499 nested `( )`
// around a simple command fit and 500 do not.
constexpr int kMaxDepth = 999;

// `value` is one of the node alternatives of ShellCommand; it is moved into the variant, so the
// caller's copy is spent.
template <class T>
MutPtr node(T value) {
    return std::make_shared<ShellCommand>(C::Node(std::move(value)));
}

// Takes the vector by value and moves each pointer out of it, so the nodes change hands without
// being copied.
std::vector<ShellCommandPtr> frozen(std::vector<MutPtr> nodes) {
    return {std::make_move_iterator(nodes.begin()), std::make_move_iterator(nodes.end())};
}

// The size must equal the number of entries: a larger one leaves empty views at the end, and an
// empty word would then count as reserved. `time` is absent on purpose of the grammar below:
// parse_pipeline recognises it at the start of a pipeline, and elsewhere it is an ordinary word.
constexpr std::array<std::string_view, 19> kReservedWords = {
    "if", "then", "elif", "else", "fi",       "for", "while", "until", "do", "done",
    "case", "esac", "in", "function", "{", "}",   "!",     "[[",    "]]"};

// A shell name: a letter or underscore, then letters, digits and underscores.
bool is_loop_variable_name(std::string_view w) {
    // The empty test has to come first, since w[0] may not be read on an empty view.
    if (w.empty() || (w[0] >= '0' && w[0] <= '9')) return false;
    for (char c : w)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// Words that end a list when they stand where its next command would begin. They belong to the
// construct that asked for the list, so parse_list stops before them and leaves them for
// expect_keyword.
bool is_list_terminator_word(std::string_view w) {
    return w == "then" || w == "elif" || w == "else" || w == "fi" || w == "do" || w == "done" ||
           w == "esac" || w == "}" || w == ")";
}

bool is_case_terminator(std::string_view op) { return op == ";;" || op == ";&" || op == ";;&"; }

// Keep this in step with read_redirection: a kind accepted here without a case there ends in its
// unreachable branch.
bool is_redirection(Kind kind) {
    switch (kind) {
        case Kind::RedirectIn: case Kind::RedirectOut: case Kind::RedirectAppend:
        case Kind::HereDoc: case Kind::HereString: case Kind::DupOutput: case Kind::CloseOutput:
        case Kind::FdRedirect:
            return true;
        default:
            return false;
    }
}

// The answer is a view into the same storage, so it lives no longer than the text passed in; a
// text of blanks alone gives an empty view.
std::string_view trim(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// Splits the text of `for ((init; condition; step))` at its first two top-level semicolons.
std::array<std::string, 3> split_arith_for(std::string_view text) {
    // Each part first holds all the remaining text and is cut short when its semicolon is found,
    // so a text without semicolons is all init. For `i=0; i<3; i++` the semicolons are at 3 and 8:
    // the parts become `i=0`, ` i<3` and ` i++`, and the blanks go at the end.
    std::array<std::string_view, 3> parts{text, {}, {}};
    std::size_t part = 0, start = 0;
    int nesting = 0;
    char quote = 0;
    // The scan ends at the second split, so further semicolons stay in the step text.
    for (std::size_t i = 0; i < text.size() && part < 2; ++i) {
        char c = text[i];
        if (quote) {
            // A backslash takes the next character with it, except inside single quotes, where it
            // is ordinary. Skipping past the last character is harmless, as the loop tests the
            // index again.
            if (c == '\\' && quote != '\'') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        switch (c) {
            case '\\': ++i; break;
            case '\'': case '"': case '`': quote = c; break;
            // One counter serves all three kinds of bracket, which are not matched against each
            // other; a semicolon splits only while the count is zero.
            case '(': case '[': case '{': ++nesting; break;
            case ')': case ']': case '}': --nesting; break;
            case ';':
                if (nesting == 0) {
                    parts[part] = text.substr(start, i - start);
                    start = i + 1;
                    parts[++part] = text.substr(start);
                }
                break;
            default: break;
        }
    }
    return {std::string(trim(parts[0])), std::string(trim(parts[1])), std::string(trim(parts[2]))};
}

// One parse of one token vector. The vector is not changed after construction, so references to
// tokens stay valid while the cursor advances. A parser is used once: neither the cursor nor
// `error` is ever reset.
class Parser {
public:
    explicit Parser(std::vector<ShellToken> tokens) : tokens_(std::move(tokens)) {}

    MutPtr parse_list();
    // The cursor may run past the vector, for instance when advance() is called at its end; `end_`
    // is answered from there on, so callers need no bounds check.
    const ShellToken& cur() const { return pos_ < tokens_.size() ? tokens_[pos_] : end_; }
    void unexpected(std::string_view expected);

    std::optional<ShellParseError> error;

private:
    // Looks past the current token without moving; this is how `name ( )` and `for ((...))` are
    // told apart from other commands.
    const ShellToken& at(std::size_t ahead) const {
        return pos_ + ahead < tokens_.size() ? tokens_[pos_ + ahead] : end_;
    }
    // The kind counts as well as the text: `{` is matched as a word, while `(` is matched as an
    // operator.
    bool is_word(std::string_view w) const { return cur().kind == Kind::Word && cur().text == w; }
    bool is_op(std::string_view o) const { return cur().kind == Kind::Operator && cur().text == o; }
    void advance() { ++pos_; }
    // Keeps the first error only. What callers report while the recursion unwinds is a consequence
    // of it and must not replace it.
    void record(ShellParseError e) {
        if (!error) error = std::move(e);
    }

    void skip_separators() {
        while (is_op("\n") || is_op(";")) advance();
    }
    // For places where a line may be continued but a `;` may not stand, such as after `&&` or `|`.
    void skip_newlines() {
        while (is_op("\n")) advance();
    }
    void expect_keyword(std::string_view keyword);
    std::string expect_word();
    void expect_close();
    bool at_list_terminator() const;

    template <class F>
    MutPtr guarded(F&& parse);

    MutPtr parse_pipeline();
    MutPtr parse_command();
    MutPtr parse_if();
    MutPtr parse_for();
    MutPtr parse_loop();
    MutPtr parse_case();
    MutPtr parse_function_keyword();
    MutPtr parse_function_body(std::string name);
    MutPtr parse_simple();
    MutPtr trailing_redirections(MutPtr command);
    void read_redirection(std::vector<Redirection>& out);

    std::vector<ShellToken> tokens_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    // Must have the kind End, as the loops that read tokens rely on it to stop.
    ShellToken end_{};
};

// Runs one recursive step with the depth counted and stack space provided. Recursive calls to
// parse_pipeline and parse_command go through here, which bounds the nesting of everything below
// parse_list.
template <class F>
MutPtr Parser::guarded(F&& parse) {
    if (depth_ > kMaxDepth) {
        record(ShellParseError::too_deep());
        return nullptr;
    }
    ++depth_;
    MutPtr result = with_stack_headroom(parse);
    --depth_;
    // A null result with no error recorded means the step could not be completed, so it is
    // reported as too deep; if the step did record an error, record() keeps that one.
    if (!result) record(ShellParseError::too_deep());
    return result;
}

// Describes the token at the cursor, so it must be called before that token is passed. The end of
// input gives an error of its own kind, which lets a caller tell an incomplete command from a
// wrong one.
void Parser::unexpected(std::string_view expected) {
    if (error) return;
    const ShellToken& t = cur();
    if (t.kind == Kind::End) {
        record(ShellParseError::unexpected_eof(std::string(expected)));
        return;
    }
    std::string found;
    switch (t.kind) {
        case Kind::Word:
        case Kind::Operator: found = fmt::format("`{}`", t.text); break;
        case Kind::RedirectIn: found = "`<`"; break;
        case Kind::RedirectOut: found = "`>`"; break;
        case Kind::RedirectAppend: found = "`>>`"; break;
        case Kind::HereDoc: found = "heredoc"; break;
        case Kind::ArithCommand: found = "arithmetic command"; break;
        case Kind::HereString: found = "here-string"; break;
        case Kind::DupOutput:
        case Kind::CloseOutput:
        case Kind::FdRedirect: found = "redirection"; break;
        case Kind::End: break;
    }
    record(ShellParseError::unexpected_token(std::move(found), std::string(expected)));
}

// Separators before the keyword are skipped, so `then`, `do` or `}` may follow a `;` or stand on a
// new line.
void Parser::expect_keyword(std::string_view keyword) {
    skip_separators();
    if (is_word(keyword))
        advance();
    else
        unexpected(fmt::format("`{}`", keyword));
}

// On failure the text is empty and the cursor stays put; callers tell this from a real word by
// `error`.
std::string Parser::expect_word() {
    if (cur().kind == Kind::Word) {
        std::string text = cur().text;
        advance();
        return text;
    }
    unexpected("word");
    return {};
}

void Parser::expect_close() {
    if (is_op(")"))
        advance();
    else
        unexpected("`)`");
}

bool Parser::at_list_terminator() const {
    const ShellToken& t = cur();
    if (t.kind == Kind::Word) return is_list_terminator_word(t.text);
    return t.kind == Kind::Operator && (t.text == ")" || is_case_terminator(t.text));
}

// Reads commands up to the end, a `)` or a terminator, which is left for the caller. A single
// command is answered as it is, several are put in a List, and nothing at all before the end or a
// `)` gives an empty List.
MutPtr Parser::parse_list() {
    skip_separators();
    std::vector<MutPtr> items;
    while (!error && cur().kind != Kind::End && !is_op(")")) {
        // Remembered to detect an item that consumed no token.
        std::size_t start = pos_;
        MutPtr item = guarded([&] { return parse_pipeline(); });
        if (error) return nullptr;
        // The and-or chain; each link counts one level of nesting until the chain ends.
        int links = 0;
        // The chain is built to the left with equal precedence for both operators: `a && b || c`
        // becomes Or(And(a, b), c).
        while (!error && cur().kind == Kind::Operator) {
            std::string op = cur().text;
            if (op != "&&" && op != "||" && op != "&") break;
            advance();
            // A chain is read in a loop, but each link puts the tree so far one level deeper, and
            // code that walks or destroys the tree nests as deep. Links therefore count against
            // the same limit. At the top level 998 `&&` links fit, since the last right operand
            // needs two levels more.
            if (depth_ > kMaxDepth) {
                record(ShellParseError::too_deep());
                break;
            }
            ++depth_;
            ++links;
            if (op == "&") {
                // Wraps the whole chain read so far: in `a && b & c` the Background holds And(a,
                // b), and `c` becomes the next item of the list.
                item = node(C::Background{std::move(item)});
                continue;
            }
            skip_newlines();
            MutPtr right = guarded([&] { return parse_pipeline(); });
            if (error) break;
            if (op == "&&")
                item = node(C::And{std::move(item), std::move(right)});
            else
                item = node(C::Or{std::move(item), std::move(right)});
        }
        // Gives the levels of the chain back, so that the next item starts at the depth of the
        // list and long scripts do not use up the limit.
        depth_ -= links;
        if (error) return nullptr;
        items.push_back(std::move(item));
        // An operator that starts nothing, such as a stray `;;`, makes parse_simple answer an
        // empty command without advancing. Without this test the loop would meet the same token
        // forever.
        if (pos_ == start) {
            unexpected("command");
            return nullptr;
        }
        skip_separators();
        // Tested only after an item, so a terminator in place of the first command is an error:
        // `if then` reports that a command was expected.
        if (at_list_terminator()) break;
    }
    if (error) return nullptr;
    if (items.size() == 1) return std::move(items.front());
    return node(C::List{frozen(std::move(items))});
}

// `time` and `!` are read only at the start and cover all stages: `! a | b` is Not(Pipeline(a,
// b)). After `time` the method calls itself, so `time ! a` works.
MutPtr Parser::parse_pipeline() {
    if (is_word("time")) {
        advance();
        bool posix = false;
        if (is_word("-p")) {
            advance();
            posix = true;
        }
        MutPtr body;
        // A bare `time`, followed by the end or by an operator other than `(`, times an empty
        // list.
        if (cur().kind == Kind::End || (cur().kind == Kind::Operator && cur().text != "(")) {
            body = node(C::List{});
        } else {
            body = guarded([&] { return parse_pipeline(); });
            if (error) return nullptr;
        }
        return node(C::Time{std::move(body), posix});
    }
    bool negate = false;
    if (is_word("!")) {
        advance();
        negate = true;
    }
    std::vector<MutPtr> stages;
    stages.push_back(guarded([&] { return parse_command(); }));
    if (error) return nullptr;
    while (is_op("|") || is_op("|&")) {
        if (cur().text == "|&") {
            // Standard error goes down the pipe too.
            Redirection dup{"&1", 2, RedirectKind::Duplicate};
            // The duplicate goes behind the redirections the stage already has, so in `a >f |& b`
            // standard error follows standard output into `f`. A compound command without
            // redirections, as in `(a) |& b`, is wrapped in a Redirected node to hold it.
            MutPtr& last = stages.back();
            if (auto* simple = std::get_if<C::Simple>(&last->node))
                simple->redirections.push_back(std::move(dup));
            else if (auto* redirected = std::get_if<C::Redirected>(&last->node))
                redirected->redirections.push_back(std::move(dup));
            else
                last = node(C::Redirected{{std::move(dup)}, std::move(last)});
        }
        advance();
        skip_newlines();
        stages.push_back(guarded([&] { return parse_command(); }));
        if (error) return nullptr;
    }
    MutPtr result = stages.size() == 1 ? std::move(stages.front())
                                       : node(C::Pipeline{frozen(std::move(stages))});
    if (negate) result = node(C::Not{std::move(result)});
    return result;
}

// Dispatches on the first token. Reserved words count only here, in command position, which is why
// `echo if` is a plain command.
MutPtr Parser::parse_command() {
    skip_newlines();
    const ShellToken& t = cur();
    switch (t.kind) {
        case Kind::End:
            unexpected("command");
            return nullptr;
        case Kind::Operator:
            // These operators need a command before them or close an enclosing construct, so none
            // of them can start one.
            if (t.text == ")" || t.text == "|" || t.text == "&&" || t.text == "||") {
                unexpected("command");
                return nullptr;
            }
            if (t.text == "(") {
                advance();
                MutPtr body = parse_list();
                if (error) return nullptr;
                expect_close();
                if (error) return nullptr;
                return trailing_redirections(node(C::Subshell{std::move(body)}));
            }
            break;
        case Kind::ArithCommand: {
            std::string expression = t.text;
            advance();
            return trailing_redirections(node(C::Arith{std::move(expression)}));
        }
        case Kind::Word: {
            const std::string& w = t.text;
            if (w == "if") return trailing_redirections(parse_if());
            if (w == "for") return trailing_redirections(parse_for());
            if (w == "while" || w == "until") return trailing_redirections(parse_loop());
            if (w == "case") return trailing_redirections(parse_case());
            // No trailing redirections are read here or for `name()`: the body is read by
            // parse_command, so in `f() { a; } >x` the redirection becomes part of the body.
            if (w == "function") return parse_function_keyword();
            if (w == "{") {
                advance();
                MutPtr body = parse_list();
                if (error) return nullptr;
                expect_keyword("}");
                if (error) return nullptr;
                return trailing_redirections(node(C::BraceGroup{std::move(body)}));
            }
            bool reserved = is_shell_reserved_word(w);
            // A definition needs both parentheses directly after an unreserved word; a lone `(`
            // after a word is left for parse_simple to refuse.
            if (!reserved && at(1).kind == Kind::Operator && at(1).text == "(" &&
                at(2).kind == Kind::Operator && at(2).text == ")") {
                std::string name = w;
                pos_ += 3;
                return parse_function_body(std::move(name));
            }
            // `[[` is reserved, yet it is read as the first word of a simple command. Other
            // reserved words that reach this point, such as a stray `done`, cannot start a
            // command.
            if (reserved && w != "[[") {
                unexpected("command");
                return nullptr;
            }
            break;
        }
        default:
            break;
    }
    return parse_simple();
}

MutPtr Parser::parse_if() {
    advance();
    C::If result;
    result.condition = parse_list();
    if (error) return nullptr;
    // `then` is found only where a command would begin. In `if a then b; fi` it is an argument of
    // `a`, and the error names `fi` as the token found instead.
    expect_keyword("then");
    if (error) return nullptr;
    result.then_branch = parse_list();
    if (error) return nullptr;
    // Each `elif` adds a condition and branch in source order; the loop ends at the first word
    // that is neither `elif` nor `else`, which must be `fi`.
    while (true) {
        skip_separators();
        if (is_word("elif")) {
            advance();
            MutPtr condition = parse_list();
            if (error) return nullptr;
            expect_keyword("then");
            if (error) return nullptr;
            MutPtr branch = parse_list();
            if (error) return nullptr;
            result.elif_branches.push_back(C::ElifBranch{std::move(condition), std::move(branch)});
        } else if (is_word("else")) {
            advance();
            result.else_branch = parse_list();
            if (error) return nullptr;
        } else {
            break;
        }
    }
    expect_keyword("fi");
    if (error) return nullptr;
    return node(std::move(result));
}

MutPtr Parser::parse_for() {
    // The `for ((...))` form: the lexer delivers the parenthesised text as one token, so two
    // tokens are passed at once, `for` and that text.
    if (at(1).kind == Kind::ArithCommand) {
        auto parts = split_arith_for(at(1).text);
        pos_ += 2;
        skip_separators();
        expect_keyword("do");
        if (error) return nullptr;
        MutPtr body = parse_list();
        if (error) return nullptr;
        expect_keyword("done");
        if (error) return nullptr;
        return node(C::ArithFor{std::move(parts[0]), std::move(parts[1]), std::move(parts[2]),
                                std::move(body)});
    }
    advance();
    C::For result;
    // The loop variable must be a name: `for - in a` is refused before anything runs.
    if (cur().kind == Kind::Word && !is_loop_variable_name(cur().text)) {
        record(ShellParseError::unexpected_token(fmt::format("`{}`", cur().text), "loop variable name"));
        return nullptr;
    }
    result.name = expect_word();
    if (error) return nullptr;
    skip_separators();
    if (is_word("in")) {
        advance();
        // Words are kept as written for later expansion. A reserved word ends the list as well as
        // a separator does, so `for x in a b do` gives the words `a` and `b`.
        while (cur().kind == Kind::Word && !is_shell_reserved_word(cur().text)) {
            result.words.push_back(cur().text);
            advance();
        }
    } else {
        // Without `in` the loop runs over the positional parameters, stored as the quoted text a
        // script would write, so each parameter stays one word.
        result.words.push_back("\"$@\"");
    }
    expect_keyword("do");
    if (error) return nullptr;
    result.body = parse_list();
    if (error) return nullptr;
    expect_keyword("done");
    if (error) return nullptr;
    return node(std::move(result));
}

MutPtr Parser::parse_loop() {
    // Read before advance(), which moves the cursor off the keyword.
    bool until = cur().text == "until";
    advance();
    MutPtr condition = parse_list();
    if (error) return nullptr;
    expect_keyword("do");
    if (error) return nullptr;
    MutPtr body = parse_list();
    if (error) return nullptr;
    expect_keyword("done");
    if (error) return nullptr;
    return node(C::Loop{std::move(condition), std::move(body), until});
}

// Reads arms until `esac`. The patterns of an arm are stored as written, and `a|b)` gives two of
// them; the opening `(` is optional.
MutPtr Parser::parse_case() {
    advance();
    C::Case result;
    result.word = expect_word();
    if (error) return nullptr;
    expect_keyword("in");
    if (error) return nullptr;
    skip_separators();
    while (!is_word("esac") && cur().kind != Kind::End && !error) {
        std::size_t start = pos_;
        CaseArm arm;
        if (is_op("(")) advance();
        arm.patterns.push_back(expect_word());
        while (!error && is_op("|")) {
            advance();
            arm.patterns.push_back(expect_word());
        }
        expect_close();
        if (error) return nullptr;
        skip_separators();
        // An arm may be empty: directly followed by its terminator or by `esac`.
        if (!(cur().kind == Kind::Operator && is_case_terminator(cur().text)) && !is_word("esac")) {
            arm.body = parse_list();
            if (error) return nullptr;
        }
        skip_separators();
        // The terminator is looked at before it is passed. With `;;`, or with none, the arm keeps
        // the default value of its field.
        if (is_op(";&"))
            arm.terminator = CaseTerminator::FallThrough;
        else if (is_op(";;&"))
            arm.terminator = CaseTerminator::Continue;
        // The terminator may be missing, as in a last arm that runs straight into `esac`.
        if (cur().kind == Kind::Operator && is_case_terminator(cur().text)) advance();
        skip_separators();
        result.arms.push_back(std::move(arm));
        if (pos_ == start) {
            unexpected("case arm");
            return nullptr;
        }
    }
    expect_keyword("esac");
    if (error) return nullptr;
    return node(std::move(result));
}

// The parentheses are optional after `function`: `function f { a; }` and `function f() { a; }`
// give the same node.
MutPtr Parser::parse_function_keyword() {
    advance();
    std::string name = cur().kind == Kind::Word ? cur().text : std::string();
    advance();
    if (is_op("(")) {
        advance();
        expect_close();
        if (error) return nullptr;
    }
    return parse_function_body(std::move(name));
}

// The body is a single command, which may start on a later line, and takes a nesting level of its
// own since definitions can nest without a list between them.
MutPtr Parser::parse_function_body(std::string name) {
    skip_newlines();
    MutPtr body = guarded([&] { return parse_command(); });
    if (error) return nullptr;
    return node(C::FunctionDef{std::move(name), std::move(body)});
}

// Assignments are collected only ahead of the first word: `x=1 cmd y=2` has one assignment and the
// words `cmd` and `y=2`. The result may be empty when the token starts nothing; parse_list detects
// that by the cursor.
MutPtr Parser::parse_simple() {
    C::Simple result;
    while (cur().kind == Kind::Word && is_assignment_word(cur().text)) {
        const std::string& text = cur().text;
        // The split is at the first `=`, and all before it goes in the first part, a subscript or
        // the `+` of `+=` included: `n+=1` gives `n+` and `1`.
        std::size_t eq = text.find('=');
        result.assignments.push_back(Assignment{text.substr(0, eq), text.substr(eq + 1)});
        advance();
    }
    while (!error) {
        const ShellToken& t = cur();
        if (t.kind == Kind::Word) {
            // A reserved word stops the command only while no word has been read; later ones are
            // arguments.
            if (result.words.empty() && t.text != "[[" && is_shell_reserved_word(t.text)) break;
            result.words.push_back(t.text);
            advance();
        } else if (is_redirection(t.kind)) {
            read_redirection(result.redirections);
        } else {
            break;
        }
    }
    // A `(` after the words of a simple command starts nothing: `echo a (b)` is an error.
    if (!error && is_op("(")) unexpected("command");
    if (error) return nullptr;
    return node(std::move(result));
}

// Accepts the null of a failed parse and passes it on, which lets parse_command hand over results
// such as parse_if() unchecked. The wrapper node is made only when there is a redirection to hold.
MutPtr Parser::trailing_redirections(MutPtr command) {
    if (!command || error) return nullptr;
    std::vector<Redirection> redirections;
    while (!error && is_redirection(cur().kind)) read_redirection(redirections);
    if (error) return nullptr;
    if (redirections.empty()) return command;
    return node(C::Redirected{std::move(redirections), std::move(command)});
}

// Appends what one redirection token stands for. For files the target is the word that follows;
// here-documents, here-strings and duplicates carry theirs in the token itself. If that word is
// missing an entry with an empty target is still appended, so callers must test `error`.
void Parser::read_redirection(std::vector<Redirection>& out) {
    const ShellToken t = cur();
    advance();
    switch (t.kind) {
        case Kind::RedirectIn:
            out.push_back({expect_word(), 0, RedirectKind::Read});
            return;
        case Kind::RedirectOut:
            out.push_back({expect_word(), 1, RedirectKind::Write});
            return;
        case Kind::RedirectAppend:
            out.push_back({expect_word(), 1, RedirectKind::Append});
            return;
        case Kind::HereDoc:
            out.push_back({t.text, t.fd, t.quoted ? RedirectKind::HereDocLiteral : RedirectKind::HereDoc});
            return;
        case Kind::HereString:
            out.push_back({t.text, t.fd, RedirectKind::HereString});
            return;
        case Kind::DupOutput:
            // Here the number in the token is the descriptor copied from: with 2 the target is
            // `&2` and the descriptor changed is 1.
            out.push_back({fmt::format("&{}", t.fd), 1, RedirectKind::Duplicate});
            return;
        case Kind::CloseOutput:
            out.push_back({"-", 1, RedirectKind::Close});
            return;
        case Kind::FdRedirect: {
            const std::string& op = t.text;
            if (op == "&>" || op == "&>>") {
                // Two entries in a fixed order: descriptor 1 is opened on the file first, then 2
                // is made a copy of it. Reversed, 2 would copy the old standard output.
                out.push_back({expect_word(), 1, op == "&>" ? RedirectKind::Write : RedirectKind::Append});
                out.push_back({"&1", 2, RedirectKind::Duplicate});
            } else if (op == ">&-" || op == "<&-") {
                // Tested ahead of the `>&` and `<&` prefixes below, which would match too and make
                // it a duplicate of `&-`.
                out.push_back({"-", t.fd, RedirectKind::Close});
            } else if (op.starts_with(">&") || op.starts_with("<&")) {
                // Drops the two operator characters and keeps the rest: `>&1` on descriptor 2
                // becomes the target `&1` for 2.
                out.push_back({"&" + op.substr(2), t.fd, RedirectKind::Duplicate});
            } else if (op == "<>") {
                out.push_back({expect_word(), t.fd, RedirectKind::ReadWrite});
            } else if (op == ">") {
                out.push_back({expect_word(), t.fd, RedirectKind::Write});
            } else if (op == ">>") {
                out.push_back({expect_word(), t.fd, RedirectKind::Append});
            } else if (op == "<") {
                out.push_back({expect_word(), t.fd, RedirectKind::Read});
            } else {
                // The lexer and this chain must agree on the operators; another text is an
                // internal error, not a mistake in the script.
                panic(fmt::format("unknown redirection operator {}", op));
            }
            return;
        }
        default:
            unreachable("redirection token expected");
    }
}

}  // namespace

bool is_shell_reserved_word(std::string_view word) {
    for (auto reserved : kReservedWords)
        if (word == reserved) return true;
    return false;
}

// Accepts `name=`, `name+=`, `name[sub]=` and `name[sub]+=`. For `a[1]+=x` the left side is
// `a[1]+`; the `+` is dropped, the `]` at the end is required because of the `[`, and `a` is
// checked as a name.
bool is_assignment_word(std::string_view word) {
    std::size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    std::string_view lhs = word.substr(0, eq);
    if (lhs.ends_with('+')) lhs.remove_suffix(1);
    std::string_view name = lhs;
    if (std::size_t bracket = lhs.find('['); bracket != std::string_view::npos) {
        if (!lhs.ends_with(']')) return false;
        name = lhs.substr(0, bracket);
    }
    // Reached with an empty name by words such as `+=x` or `[1]=x`; front() below needs at least
    // one character.
    if (name.empty()) return false;
    auto start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!start(name.front())) return false;
    for (char c : name)
        if (!start(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

// A lexical error is answered before any parsing. An empty source is not an error and gives an
// empty List.
Result<ShellCommandPtr, ShellParseError> shell_parse(std::string_view source) {
    ShellLexResult lexed = shell_lex(source);
    if (lexed.error) return std::unexpected(std::move(*lexed.error));
    Parser parser(std::move(lexed.tokens));
    MutPtr command = parser.parse_list();
    // parse_list stops at a terminator without consuming it. At the top level no construct is
    // waiting for one, so a leftover token, such as the `fi` of `a; fi`, is an error.
    if (!parser.error && parser.cur().kind != Kind::End) parser.unexpected("end of input");
    if (parser.error) return std::unexpected(std::move(*parser.error));
    return ShellCommandPtr(std::move(command));
}

// Answers words only when the text is one simple command made of nothing else: `ls -l` gives two,
// while `a | b`, `x=1 a`, `a >f`, an empty text or one that does not parse give nothing.
std::optional<std::vector<std::string>> alias_value_words(std::string_view text) {
    auto parsed = shell_parse(text);
    if (!parsed) return std::nullopt;
    const auto* simple = (*parsed)->as<C::Simple>();
    if (!simple || simple->words.empty() || !simple->assignments.empty() ||
        !simple->redirections.empty())
        return std::nullopt;
    return simple->words;
}

// Writes the definition so that the shell can read it back. A single quote cannot stand inside
// single quotes, so each one closes the quotes, adds an escaped quote and opens them again: `it's`
// is written as `'it'\''s'`. The name is written as given.
std::string alias_line(std::string_view name, std::string_view text) {
    std::string quoted;
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return fmt::format("alias {}='{}'\n", name, quoted);
}

}  // namespace tw
