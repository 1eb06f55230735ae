/*
 * Turns the token list into an AwkProgram by recursive descent, with one token in view for most
 * decisions. parse_program makes the parser, reads rule after rule, and hands blocks to
 * parse_statement and patterns to the expression levels, which run from assignment down to
 * primary. Names and regex sources become slot numbers as they are met, so the tree refers to the
 * name lists in program_ by index. All methods share the read position pos_ and the nesting count
 * depth_. The first error message is passed up unchanged and ends the parse; only parse_print_args
 * ever moves pos_ back.
 */
#include "commands/awk/parser.h"

#include <fmt/format.h>

#include <array>

#include "base/stack.h"
#include "commands/awk/runtime.h"

namespace tw {

namespace {

using K = AwkTokenKind;

// The constructor registers these first and in this order, so a name's position here is its scalar
// slot: NR is 0 and RS is 7. Reordering the table renumbers the slots.
constexpr std::array<std::string_view, 8> kSpecialNames{"NR", "FNR", "NF", "FILENAME", "FS", "OFS", "ORS", "RS"};
static_assert(kSpecialNames.size() == kAwkSpecialCount);

// The order must follow the enumerators of AwkBuiltin, because builtin_of casts the position to
// the enum: "length" is 0 and "sprintf" is 11. A new name needs its enumerator at the same place.
constexpr std::array<std::string_view, 12> kBuiltinNames{
    "length", "substr", "index", "tolower", "toupper", "int", "log", "split", "sub", "gsub", "match", "sprintf",
};

// An unlisted name is not a parse error. The call node is still built, with Unknown as its builtin
// and the name kept in its text.
AwkBuiltin builtin_of(std::string_view name) {
    for (std::size_t i = 0; i < kBuiltinNames.size(); ++i)
        if (kBuiltinNames[i] == name) return static_cast<AwkBuiltin>(i);
    return AwkBuiltin::Unknown;
}

AwkExprPtr node(AwkExprKind kind) {
    auto e = std::make_unique<AwkExpr>();
    e->kind = kind;
    return e;
}

// The operands are kids[0] and kids[1], left first. The op field is a plain byte that infix, unary
// and assignment nodes share, so it can only be read after checking the node's kind.
AwkExprPtr infix(AwkInfixOp op, AwkExprPtr left, AwkExprPtr right) {
    auto e = node(AwkExprKind::Infix);
    e->op = static_cast<std::uint8_t>(op);
    e->kids.push_back(std::move(left));
    e->kids.push_back(std::move(right));
    return e;
}

AwkStmtPtr statement(AwkStmtKind kind) {
    auto s = std::make_unique<AwkStmt>();
    s->kind = kind;
    return s;
}

// The action of a rule written without braces: print the record.
std::vector<AwkStmtPtr> default_action() {
    // The statement has no expressions, which is the same shape parse_statement gives a written
    // "print" without arguments.
    std::vector<AwkStmtPtr> action;
    action.push_back(statement(AwkStmtKind::Print));
    return action;
}

// There is one table for each binary level, from loosest to tightest. Operators in the same table
// have equal precedence and group to the left, so "a < b == c" is "(a < b) == c". Concatenation
// has no token of its own and therefore no table; it sits between comparison and additive.
constexpr std::array<AwkParser::OpEntry, 1> kOrTable{{{K::Or, AwkInfixOp::Or}}};
constexpr std::array<AwkParser::OpEntry, 1> kAndTable{{{K::And, AwkInfixOp::And}}};
constexpr std::array<AwkParser::OpEntry, 9> kComparisonTable{{
    {K::Equal, AwkInfixOp::Equal}, {K::NotEqual, AwkInfixOp::NotEqual}, {K::Less, AwkInfixOp::Less},
    {K::LessEqual, AwkInfixOp::LessEqual}, {K::Greater, AwkInfixOp::Greater},
    {K::GreaterEqual, AwkInfixOp::GreaterEqual}, {K::Match, AwkInfixOp::Match},
    {K::NotMatch, AwkInfixOp::NotMatch}, {K::In, AwkInfixOp::In},
}};
constexpr std::array<AwkParser::OpEntry, 2> kAdditiveTable{{{K::Plus, AwkInfixOp::Add}, {K::Minus, AwkInfixOp::Sub}}};
constexpr std::array<AwkParser::OpEntry, 3> kMultiplicativeTable{
    {{K::Star, AwkInfixOp::Mul}, {K::Slash, AwkInfixOp::Div}, {K::Percent, AwkInfixOp::Rem}}};

}  // namespace

// Runs before any token is read, so the special names get the lowest slots whatever the program
// mentions. CONVFMT and OFMT follow them as slots 8 and 9.
AwkParser::AwkParser(std::vector<AwkToken> tokens) : tokens_(std::move(tokens)) {
    for (std::string_view name : kSpecialNames) scalar_slot(std::string(name));
    // The formats are ordinary variables that -v may set without the program naming them.
    scalar_slot("CONVFMT");
    scalar_slot("OFMT");
}

// Gives a name its index in scalar_names, adding it on first use. The size is taken before the
// push, so the number is exactly where the name lands; a repeated name finds its old entry and
// nothing grows. Scalars and arrays are numbered separately, so one name can hold a slot in both
// lists.
std::uint32_t AwkParser::scalar_slot(const std::string& name) {
    auto [it, inserted] = scalars_.try_emplace(name, static_cast<std::uint32_t>(program_.scalar_names.size()));
    if (inserted) program_.scalar_names.push_back(name);
    return it->second;
}

std::uint32_t AwkParser::array_slot(const std::string& name) {
    auto [it, inserted] = arrays_.try_emplace(name, static_cast<std::uint32_t>(program_.array_names.size()));
    if (inserted) program_.array_names.push_back(name);
    return it->second;
}

// Two regex literals with the same source share one slot, so the source is listed once.
std::uint32_t AwkParser::regex_slot(const std::string& source) {
    auto [it, inserted] = regexes_.try_emplace(source, static_cast<std::uint32_t>(program_.regex_sources.size()));
    if (inserted) program_.regex_sources.push_back(source);
    return it->second;
}

// Advances only on a match. A false answer leaves pos_ alone, so callers can try one kind after
// another.
bool AwkParser::eat(AwkTokenKind kind) {
    if (!peek_is(kind)) return false;
    ++pos_;
    return true;
}

// Also swallows written semicolons, since both separators are the same token kind. Callers that
// must tell them apart look at the token's text instead, as parse_statement does.
void AwkParser::skip_newlines() {
    while (eat(K::Semicolon)) {
    }
}

AwkParser::R<void> AwkParser::expect(AwkTokenKind kind, std::string_view message) {
    if (eat(kind)) return {};
    return Fail(fmt::format("{}; found {}", message, awk_token_display(peek())));
}

// A closing brace counts because the last statement of a block needs no separator, as in "{ print
// }". The token is only looked at and is left for the caller's loop.
bool AwkParser::at_statement_end() const { return peek_is(K::RBrace) || peek_is(K::Semicolon) || peek_is(K::Eof); }

// A refusal leaves depth_ unchanged, so the guarded wrappers return at once without lowering it.
// After a successful call they lower it whether the inner parse worked or not.
AwkParser::R<void> AwkParser::enter() {
    if (depth_ >= kAwkMaxNesting) return Fail(std::string("program is nested too deeply"));
    ++depth_;
    return {};
}

// The way into a whole expression. Recursion in the grammar runs through this wrapper or its two
// siblings, which is what bounds it. In "(1)" the outer expression is level 1, its operand 2, the
// inner expression 3 and the inner operand 4, so a pair of parentheses costs two levels. A new
// recursive path must go through a wrapper too.
AwkParser::R<AwkExprPtr> AwkParser::parse_guarded() {
    if (auto ok = enter(); !ok) return Fail(std::move(ok.error()));
    auto r = with_stack_headroom([&] { return parse_assignment(); });
    --depth_;
    return r;
}

AwkParser::R<AwkStmtPtr> AwkParser::parse_statement_guarded() {
    if (auto ok = enter(); !ok) return Fail(std::move(ok.error()));
    auto r = with_stack_headroom([&] { return parse_statement(); });
    --depth_;
    return r;
}

AwkParser::R<AwkExprPtr> AwkParser::parse_unary_guarded() {
    if (auto ok = enter(); !ok) return Fail(std::move(ok.error()));
    auto r = with_stack_headroom([&] { return parse_unary(); });
    --depth_;
    return r;
}

Result<AwkProgram, std::string> AwkParser::parse_program(std::vector<AwkToken> tokens) {
    AwkParser p(std::move(tokens));
    p.skip_newlines();
    while (!p.peek_is(K::Eof)) {
        AwkRule rule;
        if (p.eat(K::Begin)) {
            rule.pattern = AwkPatternKind::Begin;
        } else if (p.eat(K::End)) {
            rule.pattern = AwkPatternKind::End;
        } else if (!p.peek_is(K::LBrace)) {
            // BEGIN, END and an opening brace were ruled out above, so whatever stands here has to
            // be a pattern expression.
            auto e = p.parse_guarded();
            if (!e) return std::unexpected(std::move(e.error()));
            rule.pattern = AwkPatternKind::Expr;
            rule.expr = std::move(*e);
        }
        p.skip_newlines();
        if (p.peek_is(K::LBrace)) {
            auto block = p.parse_statement_guarded();
            if (!block) return std::unexpected(std::move(block.error()));
            // The next token was "{", so the result is a Block node. Its statements move into the
            // rule and the wrapper node is dropped.
            rule.action = std::move((*block)->body);
        } else {
            rule.action = default_action();
        }
        p.program_.rules.push_back(std::move(rule));
        p.skip_newlines();
    }
    if (p.program_.rules.empty()) return std::unexpected(std::string("empty program"));
    // The explicit move is needed because program_ is a member and not a local, so a plain return
    // would not move it.
    return std::move(p.program_);
}

AwkParser::R<AwkStmtPtr> AwkParser::parse_statement() {
    // Line ends before a statement are skipped; a written `;` there is the empty statement.
    while (peek_is(K::Semicolon)) {
        // The distinction matters for bodies. "while (x) ;" gets an empty Block as its body, while
        // a line end after the parenthesis is skipped and the statement on the next line becomes
        // the body.
        const bool written = tokens_[pos_].text == ";";
        ++pos_;
        if (written) return statement(AwkStmtKind::Block);
    }
    if (eat(K::LBrace)) {
        auto block = statement(AwkStmtKind::Block);
        // No separator is demanded between statements, so one may follow an inner closing brace
        // directly, as in "{ if (x) { y } z }". The test for Eof must come before the statement is
        // read, so that a missing brace gets its own message.
        while (true) {
            // Separators before the closing brace are skipped, so a block may hold only line ends.
            skip_newlines();
            if (eat(K::RBrace)) break;
            if (peek_is(K::Eof)) return Fail(std::string("unterminated statement block"));
            auto s = parse_statement_guarded();
            if (!s) return s;
            block->body.push_back(std::move(*s));
        }
        return block;
    }
    if (eat(K::If)) {
        auto s = statement(AwkStmtKind::If);
        if (auto ok = expect(K::LParen, "expected '(' after if"); !ok) return Fail(std::move(ok.error()));
        auto cond = parse_guarded();
        // An expression error has to be wrapped again because its result type differs from this
        // method's; a failed statement result can be returned as it is.
        if (!cond) return Fail(std::move(cond.error()));
        if (auto ok = expect(K::RParen, "expected ')' after if condition"); !ok) return Fail(std::move(ok.error()));
        auto then_branch = parse_statement_guarded();
        if (!then_branch) return then_branch;
        s->exprs.push_back(std::move(*cond));
        s->body.push_back(std::move(*then_branch));
        // Lets "else" follow a semicolon or a line end, as in "if (a) x; else y". With no else the
        // separators are still used up, which the enclosing loops accept. In nested ifs the inner
        // one looks first, so an else goes to the nearest if. The body holds one statement without
        // an else and two with it.
        skip_newlines();
        if (eat(K::Else)) {
            auto else_branch = parse_statement_guarded();
            if (!else_branch) return else_branch;
            s->body.push_back(std::move(*else_branch));
        }
        return s;
    }
    if (eat(K::While)) {
        auto s = statement(AwkStmtKind::While);
        if (auto ok = expect(K::LParen, "expected '(' after while"); !ok) return Fail(std::move(ok.error()));
        auto cond = parse_guarded();
        if (!cond) return Fail(std::move(cond.error()));
        if (auto ok = expect(K::RParen, "expected ')' after while condition"); !ok)
            return Fail(std::move(ok.error()));
        auto body = parse_statement_guarded();
        if (!body) return body;
        s->exprs.push_back(std::move(*cond));
        s->body.push_back(std::move(*body));
        return s;
    }
    if (eat(K::Do)) {
        auto s = statement(AwkStmtKind::DoWhile);
        auto body = parse_statement_guarded();
        if (!body) return body;
        // The body leaves its own separator unread, so in "do x; while (y)" the semicolon is still
        // ahead here. The finished node has the same layout as a While: the condition in exprs[0]
        // and the body in body[0].
        skip_newlines();
        if (auto ok = expect(K::While, "expected 'while' after do body"); !ok) return Fail(std::move(ok.error()));
        if (auto ok = expect(K::LParen, "expected '(' after while"); !ok) return Fail(std::move(ok.error()));
        auto cond = parse_guarded();
        if (!cond) return Fail(std::move(cond.error()));
        if (auto ok = expect(K::RParen, "expected ')' after while condition"); !ok)
            return Fail(std::move(ok.error()));
        s->exprs.push_back(std::move(*cond));
        s->body.push_back(std::move(*body));
        return s;
    }
    if (eat(K::For)) {
        if (auto ok = expect(K::LParen, "expected '(' after for"); !ok) return Fail(std::move(ok.error()));
        // Looking three tokens ahead picks the for-in form before anything is consumed. Otherwise
        // "k in a" would be read as a membership test in the first clause of an ordinary for. The
        // bounds test comes first so the lookups stay inside the list.
        if (pos_ + 2 < tokens_.size() && tokens_[pos_].kind == K::Ident && tokens_[pos_ + 1].kind == K::In &&
            tokens_[pos_ + 2].kind == K::Ident) {
            auto s = statement(AwkStmtKind::ForIn);
            s->var = tokens_[pos_].text;
            s->array = tokens_[pos_ + 2].text;
            // This form does not pass through parse_primary, which registers names elsewhere, so
            // both slots are taken here.
            s->var_slot = scalar_slot(s->var);
            s->array_slot = array_slot(s->array);
            pos_ += 3;
            if (auto ok = expect(K::RParen, "expected ')' after for-in clause"); !ok)
                return Fail(std::move(ok.error()));
            auto body = parse_statement_guarded();
            if (!body) return body;
            s->body.push_back(std::move(*body));
            return s;
        }
        auto s = statement(AwkStmtKind::For);
        // An omitted clause gives a successful result holding a null pointer, not an error. The
        // node's exprs thus have three entries in the order init, condition, step: "for (;;)"
        // stores three nulls. Code that walks the tree must test for null.
        auto clause = [&](AwkTokenKind absent_at) -> R<AwkExprPtr> {
            if (peek_is(absent_at)) return AwkExprPtr{};
            return parse_guarded();
        };
        auto init = clause(K::Semicolon);
        if (!init) return Fail(std::move(init.error()));
        if (auto ok = expect(K::Semicolon, "expected ';' in for clause"); !ok) return Fail(std::move(ok.error()));
        auto cond = clause(K::Semicolon);
        if (!cond) return Fail(std::move(cond.error()));
        if (auto ok = expect(K::Semicolon, "expected second ';' in for clause"); !ok)
            return Fail(std::move(ok.error()));
        auto step = clause(K::RParen);
        if (!step) return Fail(std::move(step.error()));
        if (auto ok = expect(K::RParen, "expected ')' after for clause"); !ok) return Fail(std::move(ok.error()));
        auto body = parse_statement_guarded();
        if (!body) return body;
        s->exprs.push_back(std::move(*init));
        s->exprs.push_back(std::move(*cond));
        s->exprs.push_back(std::move(*step));
        s->body.push_back(std::move(*body));
        return s;
    }
    if (eat(K::Break)) return statement(AwkStmtKind::Break);
    if (eat(K::Continue)) return statement(AwkStmtKind::Continue);
    if (eat(K::Next)) return statement(AwkStmtKind::Next);
    if (eat(K::NextFile)) return statement(AwkStmtKind::NextFile);
    if (eat(K::Exit)) {
        auto s = statement(AwkStmtKind::Exit);
        // A bare "exit" leaves exprs empty, which is how it differs from "exit 0".
        if (!at_statement_end()) {
            auto code = parse_guarded();
            if (!code) return Fail(std::move(code.error()));
            s->exprs.push_back(std::move(*code));
        }
        return s;
    }
    if (eat(K::Delete)) {
        auto target = parse_guarded();
        if (!target) return Fail(std::move(target.error()));
        // The target is parsed as a full expression and then checked by kind, so "delete a[1]"
        // passes and "delete a" ends in this message.
        if ((*target)->kind != AwkExprKind::Index) return Fail(std::string("delete requires an array element"));
        auto s = statement(AwkStmtKind::Delete);
        s->exprs.push_back(std::move(*target));
        return s;
    }
    if (eat(K::Print) || peek_is(K::Printf)) {
        // Printf was only peeked at above, so this call both consumes it and records which keyword
        // was written.
        const bool formatted = eat(K::Printf);
        auto args = parse_print_args();
        if (!args) return Fail(std::move(args.error()));
        if (formatted && args->empty()) return Fail(std::string("printf requires a format expression"));
        auto s = statement(formatted ? AwkStmtKind::Printf : AwkStmtKind::Print);
        s->exprs = std::move(*args);
        return s;
    }
    auto e = parse_guarded();
    if (!e) return Fail(std::move(e.error()));
    auto s = statement(AwkStmtKind::ExprStmt);
    s->exprs.push_back(std::move(*e));
    return s;
}

// Reads the arguments with or without surrounding parentheses. An empty list comes back for a bare
// "print" and for "print ()".
AwkParser::R<std::vector<AwkExprPtr>> AwkParser::parse_print_args() {
    std::vector<AwkExprPtr> args;
    if (at_statement_end()) return args;
    // Remembered from before the parenthesis so the arguments can be read again. "print (1+2)*3"
    // first reads 1+2 as a complete list, then meets "*", returns here and yields the single
    // argument (1+2)*3. The second pass cannot rewind, and names met twice keep their slots.
    const std::size_t start = pos_;
    bool parenthesized = eat(K::LParen);
    if (parenthesized && eat(K::RParen)) return args;
    while (true) {
        const std::size_t from = pos_;
        auto e = parse_guarded();
        if (!e) return Fail(std::move(e.error()));
        args.push_back(std::move(*e));
        if (!parenthesized) {
            // The parser has already taken ">" as a comparison, and the tree does not record
            // parentheses, so the argument's tokens are scanned again. In 'print a > "f"' the sign
            // is at depth 0 and is refused; in "print x[a > b]" it is at depth 1 and passes.
            int depth = 0;
            for (std::size_t i = from; i < pos_; ++i) {
                switch (tokens_[i].kind) {
                case K::LParen:
                case K::LBracket: ++depth; break;
                case K::RParen:
                case K::RBracket: depth = depth > 0 ? depth - 1 : 0; break;
                case K::Greater:
                    if (depth == 0) return Fail(std::string("output redirection is not supported"));
                    break;
                default: break;
                }
            }
            if (eat(K::Comma)) continue;
            return args;
        }
        if (eat(K::Comma)) continue;
        if (auto ok = expect(K::RParen, "expected ')' after output arguments"); !ok) return Fail(std::move(ok.error()));
        // A parenthesized first operand followed by more of an expression ("print (a) b") is an
        // unparenthesized argument list: read it again as one, so that nothing is dropped.
        if (!at_statement_end()) {
            pos_ = start;
            args.clear();
            parenthesized = false;
            continue;
        }
        return args;
    }
}

// Reads the left side as an ordinary expression and only then looks for an assignment sign. The
// value goes back through parse_guarded, so "a = b = 3" groups as "a = (b = 3)" and each link
// counts as nesting. In "a + b = 3" the left side is a sum, which is refused as a target.
AwkParser::R<AwkExprPtr> AwkParser::parse_assignment() {
    auto left = parse_or();
    if (!left) return left;
    AwkAssignOp op;
    switch (peek().kind) {
    case K::Assign: op = AwkAssignOp::Set; break;
    case K::AddAssign: op = AwkAssignOp::Add; break;
    case K::SubAssign: op = AwkAssignOp::Sub; break;
    case K::MulAssign: op = AwkAssignOp::Mul; break;
    case K::DivAssign: op = AwkAssignOp::Div; break;
    case K::RemAssign: op = AwkAssignOp::Rem; break;
    default: return left;
    }
    if (!(*left)->is_lvalue()) return Fail(std::string("assignment target is not writable"));
    ++pos_;
    auto value = parse_guarded();
    if (!value) return value;
    auto e = node(AwkExprKind::Assign);
    e->op = static_cast<std::uint8_t>(op);
    e->kids.push_back(std::move(*left));
    e->kids.push_back(std::move(*value));
    return e;
}

// Reads one left-grouping level: an operand from the next tighter level, then operator and operand
// pairs while the table matches. depth_ is put back to its entry value on every way out, so the
// caller's own decrement stays correct.
AwkParser::R<AwkExprPtr> AwkParser::parse_level(R<AwkExprPtr> (AwkParser::*next)(), std::span<const OpEntry> table) {
    const std::size_t entry = depth_;
    auto left = (this->*next)();
    if (!left) return left;
    while (true) {
        // The loop does not recurse, but each operator makes the tree one level deeper on the
        // left, so each round is charged as nesting. For "1+2+3" entered at depth d, the 2 is read
        // at d+1 and the 3 at d+2; the round that finds no operator takes d+3 before the count is
        // restored.
        if (depth_ >= kAwkMaxNesting) {
            depth_ = entry;
            return Fail(std::string("program is nested too deeply"));
        }
        ++depth_;
        const OpEntry* found = nullptr;
        for (const OpEntry& o : table) {
            if (peek_is(o.token)) {
                found = &o;
                break;
            }
        }
        if (!found) break;
        ++pos_;
        auto right = (this->*next)();
        if (!right) {
            depth_ = entry;
            return right;
        }
        left = infix(found->op, std::move(*left), std::move(*right));
        // "key in name": the array of that name.
        if (found->op == AwkInfixOp::In && (*left)->kids[1]->kind == AwkExprKind::Var)
            (*left)->slot = array_slot((*left)->kids[1]->text);
    }
    depth_ = entry;
    return left;
}

// Each level names the next tighter one, and this chain alone sets precedence. "a b + 1 > 2 && c"
// becomes "((a (b + 1)) > 2) && c". A new level is added by pointing its looser neighbour at it.
AwkParser::R<AwkExprPtr> AwkParser::parse_or() { return parse_level(&AwkParser::parse_and, kOrTable); }
AwkParser::R<AwkExprPtr> AwkParser::parse_and() { return parse_level(&AwkParser::parse_comparison, kAndTable); }
AwkParser::R<AwkExprPtr> AwkParser::parse_comparison() {
    return parse_level(&AwkParser::parse_concatenation, kComparisonTable);
}
AwkParser::R<AwkExprPtr> AwkParser::parse_additive() {
    return parse_level(&AwkParser::parse_multiplicative, kAdditiveTable);
}
AwkParser::R<AwkExprPtr> AwkParser::parse_multiplicative() {
    return parse_level(&AwkParser::parse_unary_guarded, kMultiplicativeTable);
}

// Works like parse_level, except that adjacency is the operator: a token that can begin an operand
// means another piece follows. "1 2 3" becomes "(1 2) 3". Additive operators bind tighter and are
// consumed first, so "a -1" is a subtraction.
AwkParser::R<AwkExprPtr> AwkParser::parse_concatenation() {
    const std::size_t entry = depth_;
    auto left = parse_additive();
    if (!left) return left;
    while (true) {
        if (depth_ >= kAwkMaxNesting) {
            depth_ = entry;
            return Fail(std::string("program is nested too deeply"));
        }
        ++depth_;
        switch (peek().kind) {
        case K::Ident:
        case K::Number:
        case K::String:
        case K::Regex:
        case K::LParen:
        case K::Dollar:
        case K::Plus:
        case K::Minus:
        case K::PlusPlus:
        case K::MinusMinus:
        case K::Not: break;
        // Anything else, such as a comparison, "in", a comma or a closing bracket, belongs to a
        // caller and stays unread.
        default: depth_ = entry; return left;
        }
        auto right = parse_additive();
        if (!right) {
            depth_ = entry;
            return right;
        }
        left = infix(AwkInfixOp::Concat, std::move(*left), std::move(*right));
    }
}

// A prefix sign takes another unary as its operand, so "!-x" is Not over Negate, and "-a * b"
// negates a before multiplying.
AwkParser::R<AwkExprPtr> AwkParser::parse_unary() {
    auto unary = [&](AwkUnaryOp op) -> R<AwkExprPtr> {
        auto operand = parse_unary_guarded();
        if (!operand) return operand;
        auto e = node(AwkExprKind::Unary);
        e->op = static_cast<std::uint8_t>(op);
        e->kids.push_back(std::move(*operand));
        return e;
    };
    if (eat(K::Not)) return unary(AwkUnaryOp::Not);
    if (eat(K::Plus)) return unary(AwkUnaryOp::Plus);
    if (eat(K::Minus)) return unary(AwkUnaryOp::Negate);
    auto incdec = [&](AwkExprPtr target, bool prefix, std::int8_t delta) -> R<AwkExprPtr> {
        // Shared by both forms, so "++5" and "5++" give the same message.
        if (!target->is_lvalue()) return Fail(std::string("increment target is not writable"));
        auto e = node(AwkExprKind::IncDec);
        e->prefix = prefix;
        e->delta = delta;
        e->kids.push_back(std::move(target));
        return e;
    };
    if (peek_is(K::PlusPlus) || peek_is(K::MinusMinus)) {
        const std::int8_t delta = peek_is(K::PlusPlus) ? 1 : -1;
        ++pos_;
        auto target = parse_primary();
        if (!target) return target;
        return incdec(std::move(*target), true, delta);
    }
    auto e = parse_primary();
    if (!e) return e;
    // The postfix form is tried as soon as the operand ends, so "a ++b" reads as "(a++) b".
    if (peek_is(K::PlusPlus) || peek_is(K::MinusMinus)) {
        const std::int8_t delta = peek_is(K::PlusPlus) ? 1 : -1;
        ++pos_;
        return incdec(std::move(*e), false, delta);
    }
    return e;
}

AwkParser::R<AwkExprPtr> AwkParser::parse_primary() {
    if (eat(K::Dollar)) {
        auto operand = parse_unary_guarded();
        if (!operand) return operand;
        auto e = node(AwkExprKind::Field);
        e->kids.push_back(std::move(*operand));
        return e;
    }
    // The reference stays on this token after pos_ moves on, since the list is not changed while
    // parsing. The cases below rely on that when they read its text or number.
    AwkToken& t = tokens_[pos_];
    AwkExprPtr e;
    switch (t.kind) {
    case K::Ident:
        ++pos_;
        // Returns without entering the suffix loop, with no kids, so "length > 5" compares a call
        // that has no arguments.
        if (t.text == "length" && !peek_is(K::LParen)) {
            // `length` without parentheses is length($0).
            e = node(AwkExprKind::Call);
            e->text = "length";
            e->builtin = AwkBuiltin::Length;
            return e;
        }
        e = node(AwkExprKind::Var);
        e->text = t.text;
        e->slot = scalar_slot(t.text);
        break;
    case K::Number:
        ++pos_;
        e = node(AwkExprKind::Num);
        e->number = t.number;
        e->text = awk_format_number(t.number);
        break;
    case K::String:
        ++pos_;
        e = node(AwkExprKind::Str);
        e->text = t.text;
        break;
    case K::Regex:
        ++pos_;
        e = node(AwkExprKind::Regex);
        e->text = t.text;
        e->slot = regex_slot(t.text);
        break;
    case K::LParen: {
        ++pos_;
        auto inner = parse_guarded();
        if (!inner) return inner;
        if (auto ok = expect(K::RParen, "expected ')' after expression"); !ok) return Fail(std::move(ok.error()));
        e = std::move(*inner);
        break;
    }
    default: {
        ++pos_;
        return Fail(fmt::format("expected expression, found {}", awk_token_display(t)));
    }
    }
    while (true) {
        if (eat(K::LParen)) {
            if (e->kind != AwkExprKind::Var) return Fail(std::string("only named functions can be called"));
            auto args = parse_list(K::RParen);
            if (!args) return Fail(std::move(args.error()));
            auto call = node(AwkExprKind::Call);
            call->text = std::move(e->text);
            call->builtin = builtin_of(call->text);
            call->kids = std::move(*args);
            // split's second argument names an array.
            if (call->builtin == AwkBuiltin::Split && call->kids.size() >= 2 &&
                call->kids[1]->kind == AwkExprKind::Var)
                call->slot = array_slot(call->kids[1]->text);
            // length of a bare name: the element count when the name is an array.
            if (call->builtin == AwkBuiltin::Length && call->kids.size() == 1 &&
                call->kids[0]->kind == AwkExprKind::Var) {
                // The parser does not settle whether the name is an array, so it records both
                // readings: the kid keeps the scalar slot and the call gets the array slot. The
                // prefix flag, which elsewhere marks "++x", says here that slot is filled; the
                // number alone could not, because 0 is a valid slot.
                call->slot = array_slot(call->kids[0]->text);
                call->prefix = true;
            }
            e = std::move(call);
        } else if (eat(K::LBracket)) {
            // After one index the node is no longer a Var, so "a[1][2]" ends here. Several
            // subscripts go in one pair of brackets: "a[1,2]" gives two kids.
            if (e->kind != AwkExprKind::Var) return Fail(std::string("only named arrays can be indexed"));
            auto subs = parse_list(K::RBracket);
            if (!subs) return Fail(std::move(subs.error()));
            if (subs->empty()) return Fail(std::string("array index cannot be empty"));
            auto index = node(AwkExprKind::Index);
            // The slot must be looked up before the next line moves the name out of the old node.
            index->slot = array_slot(e->text);
            index->text = std::move(e->text);
            index->kids = std::move(*subs);
            e = std::move(index);
        } else {
            return e;
        }
    }
}

// Reads up to and including the closing token. An immediately closed list is empty and succeeds,
// which suits "f()"; the index caller rejects it itself. After a comma another expression is
// required, so "f(a,)" fails on the parenthesis.
AwkParser::R<std::vector<AwkExprPtr>> AwkParser::parse_list(AwkTokenKind close) {
    std::vector<AwkExprPtr> items;
    if (eat(close)) return items;
    while (true) {
        auto e = parse_guarded();
        if (!e) return Fail(std::move(e.error()));
        items.push_back(std::move(*e));
        if (!eat(K::Comma)) break;
    }
    if (auto ok = expect(close, "unterminated argument or index list"); !ok) return Fail(std::move(ok.error()));
    return items;
}

}  // namespace tw
