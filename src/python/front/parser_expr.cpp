// The Python parser: expressions.
//
// Precedence levels from loosest to tightest: lambda / conditional / assignment expression,
// or, and, not, comparison, |, ^, &, shifts, + -, * @ / // %, unary (and await), power, primary
// (atom and trailers).
#include <optional>
#include <utility>

#include "base/stack.h"
#include "python/front/parser.h"
#include "python/front/parser_internal.h"


namespace tw {

namespace {

// Turns the tokens at position_ into expression nodes owned by builder_ and hands them back as
// ExprIds, children added before their parent. Each precedence level calls the next tighter one
// for its operands, so control runs from parse_expression down to parse_atom, which re-enters the
// loose levels for whatever stands inside brackets. The methods share position_ and leave it just
// behind the tokens they took; the helpers for displays, subscripts, calls, yields and
// comprehension clauses expect their opening token to be consumed already. Variable-length
// children gather on expr_scratch_ or in a local vector until the list is complete. A failed step
// returns its error at once.
constexpr std::string_view kExpressionLimit = "expression nesting limit exceeded";

using pyparse::ScratchMark;

// Restores a counter when the scope ends.
struct CounterRestore {
    std::uint32_t& counter;
    std::uint32_t saved;
    explicit CounterRestore(std::uint32_t& c) : counter(c), saved(c) {}
    // Runs on early error returns too, so a chain that stops halfway leaves no steps behind.
    // Writing the saved value back, instead of decrementing, means nobody has to count how many
    // steps were taken.
    ~CounterRestore() { counter = saved; }
};

// The operators of the binary levels |, ^, &, shifts, additive, multiplicative (0..5).
std::optional<BinaryOperator> binary_operator(int level, TokenKind kind) {
    // An operator of another level yields nullopt, which ends the loop in parse_binary and leaves
    // the token for a looser level. In `a * b + c`, level 5 takes `*`, gets nullopt for `+`, and
    // level 4 picks it up.
    switch (level) {
        case 0:
            if (kind == TokenKind::Pipe) return BinaryOperator::BitOr;
            break;
        case 1:
            if (kind == TokenKind::Caret) return BinaryOperator::BitXor;
            break;
        case 2:
            if (kind == TokenKind::Ampersand) return BinaryOperator::BitAnd;
            break;
        case 3:
            if (kind == TokenKind::LeftShift) return BinaryOperator::LShift;
            if (kind == TokenKind::RightShift) return BinaryOperator::RShift;
            break;
        case 4:
            if (kind == TokenKind::Plus) return BinaryOperator::Add;
            if (kind == TokenKind::Minus) return BinaryOperator::Sub;
            break;
        case 5:
            switch (kind) {
                case TokenKind::Star: return BinaryOperator::Mult;
                case TokenKind::At: return BinaryOperator::MatMult;
                case TokenKind::Slash: return BinaryOperator::Div;
                case TokenKind::DoubleSlash: return BinaryOperator::FloorDiv;
                case TokenKind::Percent: return BinaryOperator::Mod;
                default: break;
            }
            break;
        default: break;
    }
    return std::nullopt;
}

// The level whose operands come from parse_unary instead of another binary level. It must match
// the highest case in binary_operator, or operators beyond it would not be reached.
constexpr int kLastBinaryLevel = 5;

// Tokens after a comma that end an expression list (a trailing comma).
bool ends_expression_list(TokenKind k) {
    // A listed token directly after a comma makes that comma a trailing one, so `a, = v` gives a
    // one-element tuple. After any other token a further element is required, and one that cannot
    // start an expression becomes an error.
    switch (k) {
        case TokenKind::KwIn:
        case TokenKind::PlusEqual:
        case TokenKind::MinusEqual:
        case TokenKind::Equal:
        case TokenKind::RightParen:
        case TokenKind::RightBracket:
        case TokenKind::RightBrace:
        case TokenKind::Colon:
        case TokenKind::Semicolon:
        case TokenKind::Newline:
        case TokenKind::Dedent:
        case TokenKind::EndOfFile: return true;
        default: return false;
    }
}

// Tokens after `yield` that leave it without a value.
bool ends_bare_yield(TokenKind k) {
    // A comma counts as an end because it belongs to the enclosing list: in `f(yield, 1)` the
    // yield has no value and 1 is the second argument.
    switch (k) {
        case TokenKind::Comma:
        case TokenKind::RightParen:
        case TokenKind::RightBracket:
        case TokenKind::RightBrace:
        case TokenKind::Colon:
        case TokenKind::Newline:
        case TokenKind::Semicolon:
        case TokenKind::Dedent:
        case TokenKind::EndOfFile: return true;
        default: return false;
    }
}

}  // namespace

// Raises recursion_depth_ for one nested call but leaves expression_depth_ alone, so `not not x`
// or `--x` is bounded by the 1000 limit and not by the 256 one. Being a template defined in a
// source file, it can be instantiated only where this definition is visible, as it is for the
// callers below.
template <class F>
Result<ExprId, SyntaxError> PyParser::light_guard(F&& f) {
    if (recursion_depth_ >= kMaxRecursionDepth) return std::unexpected(error_at_current(kExpressionLimit));
    ++recursion_depth_;
    // The result is held in a variable so that the decrement below happens on success and on
    // failure alike.
    auto result = with_stack_headroom(f);
    --recursion_depth_;
    return result;
}

// Raises recursion_depth_ without lowering it again, so the caller must hold a CounterRestore on
// that counter. A chain costs depth although it is parsed in a loop, because every step puts
// another node on top of the left operand. Starting from a depth of 1, 999 steps fit and the next
// one fails.
Result<void, SyntaxError> PyParser::count_chain_step() {
    if (recursion_depth_ >= kMaxRecursionDepth) return std::unexpected(error_at_current(kExpressionLimit));
    ++recursion_depth_;
    return {};
}

Result<ExprId, SyntaxError> PyParser::parse_expression() {
    // Both limits are tested before either counter changes, so a refused entry leaves them
    // untouched. With 256 expressions open the next is refused: inside an outermost expression,
    // 255 nested parentheses around a name parse and 256 do not.
    if (expression_depth_ >= kMaxExpressionDepth || recursion_depth_ >= kMaxRecursionDepth)
        return std::unexpected(error_at_current(kExpressionLimit));
    ++expression_depth_;
    ++recursion_depth_;
    auto result = with_stack_headroom([&] { return parse_lambda_or_conditional(); });
    --expression_depth_;
    --recursion_depth_;
    return result;
}

Result<ExprId, SyntaxError> PyParser::parse_star_or_expression() {
    if (peek_kind() == TokenKind::Star) {
        advance();
        PY_TRY(ExprId operand, parse_expression());
        return builder_.add_expr(Expr::Starred{operand}, span_of(operand));
    }
    return parse_expression();
}

Result<ExprId, SyntaxError> PyParser::parse_expression_list() {
    PY_TRY(ExprId first, parse_star_or_expression());
    // Without a comma the expression itself is returned, not a tuple of one; `a,` does become a
    // tuple, since the loop below then runs once and breaks.
    if (peek_kind() != TokenKind::Comma) return first;
    // Copied by value, because span_of returns a reference into the builder's tree and that tree
    // grows while the other elements are parsed.
    const SourceSpan start = span_of(first);
    ScratchMark elts(expr_scratch_);
    expr_scratch_.push_back(first);
    while (peek_kind() == TokenKind::Comma) {
        advance();
        if (ends_expression_list(peek_kind())) break;
        PY_TRY(ExprId e, parse_star_or_expression());
        // An element is pushed only once its own parse has finished and dropped its scratch
        // entries, so the elements of this list lie next to each other above the mark.
        expr_scratch_.push_back(e);
    }
    ExprList list = builder_.list(elts.items());
    return builder_.add_expr(Expr::Tuple{list}, span_from(start));
}

// Level 1: lambda, conditional expression, assignment expression.
Result<ExprId, SyntaxError> PyParser::parse_lambda_or_conditional() {
    if (peek_kind() == TokenKind::KwLambda) {
        const SourceSpan start = current().span;
        advance();
        // The parameter parser is told to stop at the colon, which is left for the check below.
        PY_TRY(NodeList<Parameter> params, parse_parameters(TokenKind::Colon, "expected a lambda parameter"));
        if (peek_kind() != TokenKind::Colon)
            return std::unexpected(error_at_current("expected ':' after lambda parameters"));
        advance();
        // The body takes in a following conditional but stops at a comma: `lambda: a, b` is a
        // lambda followed by a second list element, while `lambda: a if b else c` has the whole
        // conditional as its body.
        PY_TRY(ExprId body, parse_expression());
        return builder_.add_expr(Expr::Lambda{params, body}, span_from(start));
    }
    PY_TRY(ExprId e, parse_or());
    if (peek_kind() == TokenKind::KwIf) {
        advance();
        // The test is read one level below the conditional, so an unparenthesised lambda or
        // conditional cannot stand here. The else branch uses parse_expression and thus nests to
        // the right: `a if b else c if d else e` becomes `a if b else (c if d else e)`.
        PY_TRY(ExprId test, parse_or());
        if (peek_kind() != TokenKind::KwElse)
            return std::unexpected(error_at_current("expected 'else' in conditional expression"));
        advance();
        PY_TRY(ExprId orelse, parse_expression());
        // The node stores the test first, although the source has the body first; here `e` is
        // still the body.
        e = builder_.add_expr(Expr::IfExp{test, e, orelse}, span_from(span_of(e)));
    }
    if (peek_kind() == TokenKind::ColonEqual) {
        advance();
        const Expr& target = builder_.tree().expr(e);
        if (target.kind() != ExprKind::Name)
            return std::unexpected(error_at("assignment expression target must be a name", target.span));
        // Name and span are copied out of the target node before the value is parsed, since
        // parsing adds nodes to the tree that `target` refers into.
        TextId name = std::get<Expr::Name>(target.node).id;
        const SourceSpan start = target.span;
        // The value stops at a comma, so `x := 1, 2` in an expression list gives a pair whose
        // first element is the assignment.
        PY_TRY(ExprId value, parse_expression());
        e = builder_.add_expr(Expr::NamedExpr{name, value}, span_from(start));
    }
    return e;
}

// Level 2: or.
Result<ExprId, SyntaxError> PyParser::parse_or() {
    // Undoes the chain steps counted below when the method returns. Until then they stay counted,
    // so the right operands are parsed at the raised depth.
    CounterRestore restore(recursion_depth_);
    PY_TRY(ExprId left, parse_and());
    while (peek_kind() == TokenKind::KwOr) {
        PY_CHECK(count_chain_step());
        advance();
        PY_TRY(ExprId right, parse_and());
        // Each `or` makes a two-operand node around what came before: `a or b or c` becomes `(a or
        // b) or c`.
        left = builder_.add_expr(Expr::BoolOp{left, right, BoolOperator::Or}, span_from(span_of(left)));
    }
    return left;
}

// Level 3: and.
Result<ExprId, SyntaxError> PyParser::parse_and() {
    // Separate from the restore in parse_or: the steps of one `and` run are released before the
    // next `or` operand starts.
    CounterRestore restore(recursion_depth_);
    PY_TRY(ExprId left, parse_not());
    while (peek_kind() == TokenKind::KwAnd) {
        PY_CHECK(count_chain_step());
        advance();
        PY_TRY(ExprId right, parse_not());
        left = builder_.add_expr(Expr::BoolOp{left, right, BoolOperator::And}, span_from(span_of(left)));
    }
    return left;
}

// Level 4: not.
Result<ExprId, SyntaxError> PyParser::parse_not() {
    if (peek_kind() != TokenKind::KwNot) return parse_comparison();
    const SourceSpan start = current().span;
    advance();
    // Recursing into this same level lets `not` repeat and makes it cover a whole comparison: `not
    // a == b` is `not (a == b)`. The tighter levels do not accept it, so `a == not b` ends in
    // parse_atom's error.
    PY_TRY(ExprId operand, light_guard([&] { return parse_not(); }));
    return builder_.add_expr(Expr::UnaryOp{operand, UnaryOperator::Not}, span_from(start));
}

// Level 5: comparison chains, kept flat.
Result<ExprId, SyntaxError> PyParser::parse_comparison() {
    // Operands come from the loosest binary level, so `a | b == c` compares `a | b` with `c`. The
    // chain becomes one node: `a < b < c` has left `a` and the pairs (Lt, b) and (Lt, c). As the
    // node does not deepen with its length, no chain steps are counted.
    PY_TRY(ExprId left, parse_binary(0));
    std::vector<Comparison> pairs;
    for (;;) {
        CompareOperator op;
        switch (peek_kind()) {
            case TokenKind::EqualEqual: op = CompareOperator::Eq; break;
            case TokenKind::NotEqual: op = CompareOperator::NotEq; break;
            case TokenKind::LessEqual: op = CompareOperator::LtE; break;
            case TokenKind::Less: op = CompareOperator::Lt; break;
            case TokenKind::GreaterEqual: op = CompareOperator::GtE; break;
            case TokenKind::Greater: op = CompareOperator::Gt; break;
            case TokenKind::KwIn: op = CompareOperator::In; break;
            case TokenKind::KwNot:
                // `not` is consumed here and `in` by the shared advance below. After a complete
                // operand `not` can only begin `not in`, so anything else is an error.
                advance();
                if (peek_kind() != TokenKind::KwIn)
                    return std::unexpected(error_at_current("expected 'in' after 'not' in comparison"));
                op = CompareOperator::NotIn;
                break;
            case TokenKind::KwIs:
                // `is` has to be consumed to see whether `not` follows. For `is not` the shared
                // advance below then takes the `not`; for a plain `is` the current token is
                // already the operand, so this branch parses it itself and skips that advance.
                advance();
                if (peek_kind() == TokenKind::KwNot) {
                    op = CompareOperator::IsNot;
                } else {
                    op = CompareOperator::Is;
                    PY_TRY(ExprId right, parse_binary(0));
                    pairs.push_back(Comparison{op, right});
                    continue;
                }
                break;
            default:
                // A break would leave only the switch and go on with `op` unset; the jump leaves
                // the loop.
                goto done;
        }
        advance();
        {
            PY_TRY(ExprId right, parse_binary(0));
            pairs.push_back(Comparison{op, right});
        }
    }
done:
    if (pairs.empty()) return left;
    auto list = builder_.list(pairs);
    return builder_.add_expr(Expr::Compare{list, left}, span_from(span_of(left)));
}

// Levels 6 to 11: the left-associative binary operators.
Result<ExprId, SyntaxError> PyParser::parse_binary(int level) {
    CounterRestore restore(recursion_depth_);
    // Both operands come from the next tighter level, which gives precedence and left association:
    // `a - b - c` becomes `(a - b) - c`, and in `a + b * c` level 4 receives `b * c` as one
    // finished right operand.
    auto operand = [&]() { return level == kLastBinaryLevel ? parse_unary() : parse_binary(level + 1); };
    PY_TRY(ExprId left, operand());
    while (auto op = binary_operator(level, peek_kind())) {
        PY_CHECK(count_chain_step());
        advance();
        PY_TRY(ExprId right, operand());
        left = builder_.add_expr(Expr::BinaryOp{left, right, *op}, span_from(span_of(left)));
    }
    return left;
}

// Level 12: unary operators and await.
Result<ExprId, SyntaxError> PyParser::parse_unary() {
    std::optional<UnaryOperator> op;
    switch (peek_kind()) {
        case TokenKind::Plus: op = UnaryOperator::UAdd; break;
        case TokenKind::Minus: op = UnaryOperator::USub; break;
        case TokenKind::Tilde: op = UnaryOperator::Invert; break;
        case TokenKind::KwAwait: {
            const SourceSpan start = current().span;
            advance();
            // Takes an atom with all its trailers, so `await f(x).y` awaits the attribute and not
            // the call.
            PY_TRY(ExprId operand, parse_atom_expr());
            return builder_.add_expr(Expr::Await{operand}, span_from(start));
        }
        default: return parse_power();
    }
    const SourceSpan start = current().span;
    advance();
    // The operand is again a unary expression, which allows `-~x` and lets a power bind tighter
    // than the sign before it: `-a ** b` is `-(a ** b)`.
    PY_TRY(ExprId operand, light_guard([&] { return parse_unary(); }));
    return builder_.add_expr(Expr::UnaryOp{operand, *op}, span_from(start));
}

// Level 13: power, right-nested through its unary-level operand.
Result<ExprId, SyntaxError> PyParser::parse_power() {
    PY_TRY(ExprId base, parse_atom_expr());
    if (peek_kind() != TokenKind::DoubleStar) return base;
    advance();
    // Going back to the unary level permits a signed exponent as in `2 ** -1`, and makes powers
    // group to the right: `2 ** 3 ** 2` is `2 ** (3 ** 2)`.
    PY_TRY(ExprId exponent, light_guard([&] { return parse_unary(); }));
    return builder_.add_expr(Expr::BinaryOp{base, exponent, BinaryOperator::Pow}, span_from(span_of(base)));
}

// Level 14: an atom and its trailers.
Result<ExprId, SyntaxError> PyParser::parse_atom_expr() {
    CounterRestore restore(recursion_depth_);
    // Every trailer node starts at the atom's first token, so in `a.b(c)` both the attribute and
    // the call begin at `a`.
    const SourceSpan start = current().span;
    PY_TRY(ExprId e, parse_atom());
    for (;;) {
        TokenKind k = peek_kind();
        if (k != TokenKind::Dot && k != TokenKind::LeftParen && k != TokenKind::LeftBracket) break;
        // Every trailer wraps the expression so far in another node, so a long run such as `a.b.c`
        // is counted like an operator chain.
        PY_CHECK(count_chain_step());
        // Consumes the dot or opening bracket, which is why the kind was saved in `k` first and
        // why parse_subscript and parse_call begin behind their bracket.
        advance();
        if (k == TokenKind::Dot) {
            PY_TRY(TextId attr, expect_name("expected an attribute name after '.'"));
            e = builder_.add_expr(Expr::Attribute{attr, e}, span_from(start));
        } else if (k == TokenKind::LeftBracket) {
            PY_TRY(e, parse_subscript(e, start));
        } else {
            PY_TRY(e, parse_call(e, start));
        }
    }
    return e;
}

Result<ExprId, SyntaxError> PyParser::parse_atom() {
    // Refers to the token itself and not to the position, so its text, value and kind can still be
    // read after advance().
    const Token& token = current();
    const SourceSpan start = token.span;
    switch (token.kind) {
        case TokenKind::Name:
            advance();
            return builder_.add_expr(Expr::Name{builder_.intern(token.text)}, start);
        case TokenKind::Int:
            advance();
            return builder_.add_constant_expr(PyTreeBuilder::int_constant(token.int_value), start);
        case TokenKind::BigInt:
            advance();
            return builder_.add_constant_expr(builder_.big_int_constant(token.text), start);
        case TokenKind::Float:
            advance();
            return builder_.add_constant_expr(PyTreeBuilder::float_constant(token.float_value), start);
        case TokenKind::Imaginary:
            advance();
            return builder_.add_constant_expr(PyTreeBuilder::imaginary_constant(token.float_value), start);
        case TokenKind::KwNone:
            advance();
            return builder_.add_constant_expr(PyTreeBuilder::none_constant(), start);
        case TokenKind::KwTrue:
        case TokenKind::KwFalse:
            advance();
            return builder_.add_constant_expr(PyTreeBuilder::bool_constant(token.kind == TokenKind::KwTrue), start);
        case TokenKind::Ellipsis:
            advance();
            return builder_.add_constant_expr(PyTreeBuilder::ellipsis_constant(), start);
        case TokenKind::String:
        case TokenKind::Bytes:
        case TokenKind::FString:
            // Called without consuming anything, unlike the bracket helpers below, so the literal
            // parser starts on the first string token.
            return parse_string_literals();
        case TokenKind::LeftParen:
            advance();
            return parse_parenthesised(start);
        case TokenKind::LeftBracket:
            advance();
            return parse_list_display(start);
        case TokenKind::LeftBrace:
            advance();
            return parse_brace_display(start);
        case TokenKind::KwYield:
            advance();
            return parse_yield(start);
        default:
            advance();
            // The span was saved before advancing, so the error points at the offending token and
            // not at the one behind it.
            return std::unexpected(error_at("expected an expression", start));
    }
}

Result<ExprId, SyntaxError> PyParser::parse_parenthesised(const SourceSpan& start) {
    if (peek_kind() == TokenKind::RightParen) {
        advance();
        return builder_.add_expr(Expr::Tuple{}, span_from(start));
    }
    PY_TRY(ExprId first, parse_star_or_expression());
    if (peek_kind() == TokenKind::KwFor) {
        // Consumes the first `for`, because parse_comprehension_clauses starts at the target; the
        // other displays and the call arguments do the same.
        advance();
        PY_TRY(NodeList<Comprehension> clauses, parse_comprehension_clauses());
        if (peek_kind() != TokenKind::RightParen)
            return std::unexpected(error_at_current("expected ')' after generator expression"));
        advance();
        return builder_.add_expr(Expr::GeneratorExp{first, clauses}, span_from(start));
    }
    // The comma makes the tuple, not the parentheses: `(a,)` enters this branch, while `(a)` falls
    // through to the plain parenthesised case.
    if (peek_kind() == TokenKind::Comma) {
        ScratchMark elts(expr_scratch_);
        expr_scratch_.push_back(first);
        while (peek_kind() == TokenKind::Comma) {
            advance();
            if (peek_kind() == TokenKind::RightParen) break;
            PY_TRY(ExprId e, parse_star_or_expression());
            expr_scratch_.push_back(e);
        }
        if (peek_kind() != TokenKind::RightParen) return std::unexpected(error_at_current("expected ')' after tuple"));
        advance();
        ExprList list = builder_.list(elts.items());
        return builder_.add_expr(Expr::Tuple{list}, span_from(start));
    }
    if (peek_kind() != TokenKind::RightParen) return std::unexpected(error_at_current("expected ')' after expression"));
    advance();
    // The inner expression itself, its span widened to the parentheses.
    Expr::Node node = builder_.tree().expr(first).node;
    // Adds a second node with the same content instead of changing the first; the caller gets the
    // new id. The node was copied out beforehand, so the tree is not read while it is being
    // extended.
    return builder_.add_expr(std::move(node), span_from(start));
}

Result<ExprId, SyntaxError> PyParser::parse_list_display(const SourceSpan& start) {
    if (peek_kind() == TokenKind::RightBracket) {
        advance();
        return builder_.add_expr(Expr::List{}, span_from(start));
    }
    PY_TRY(ExprId first, parse_star_or_expression());
    if (peek_kind() == TokenKind::KwFor) {
        advance();
        PY_TRY(NodeList<Comprehension> clauses, parse_comprehension_clauses());
        if (peek_kind() != TokenKind::RightBracket)
            return std::unexpected(error_at_current("expected ']' after list comprehension"));
        advance();
        return builder_.add_expr(Expr::ListComp{first, clauses}, span_from(start));
    }
    // The mark is taken after the first element is parsed, and that element is then pushed by
    // hand, so the list holds it in front of the others.
    ScratchMark elts(expr_scratch_);
    expr_scratch_.push_back(first);
    while (peek_kind() == TokenKind::Comma) {
        advance();
        if (peek_kind() == TokenKind::RightBracket) break;
        PY_TRY(ExprId e, parse_star_or_expression());
        expr_scratch_.push_back(e);
    }
    if (peek_kind() != TokenKind::RightBracket) return std::unexpected(error_at_current("expected ']' after list display"));
    advance();
    ExprList list = builder_.list(elts.items());
    return builder_.add_expr(Expr::List{list}, span_from(start));
}

Result<ExprId, SyntaxError> PyParser::parse_brace_display(const SourceSpan& start) {
    if (peek_kind() == TokenKind::RightBrace) {
        advance();
        return builder_.add_expr(Expr::Dict{}, span_from(start));
    }
    // Stays empty until the display proves to be a dictionary. The first item decides: `**` or a
    // colon after the first expression means dictionary, anything else a set or a comprehension,
    // and those return from inside their branch.
    std::vector<DictItem> items;
    if (peek_kind() == TokenKind::DoubleStar) {
        advance();
        PY_TRY(ExprId value, parse_expression());
        // A missing key marks an unpacked mapping: `{**a, 'k': 1}` gives the items (kNoExpr, a)
        // and ('k', 1).
        items.push_back(DictItem{kNoExpr, value});
    } else {
        PY_TRY(ExprId first, parse_star_or_expression());
        if (peek_kind() == TokenKind::Colon) {
            advance();
            PY_TRY(ExprId value, parse_expression());
            if (peek_kind() == TokenKind::KwFor) {
                advance();
                PY_TRY(NodeList<Comprehension> clauses, parse_comprehension_clauses());
                if (peek_kind() != TokenKind::RightBrace)
                    return std::unexpected(error_at_current("expected '}' after dictionary comprehension"));
                advance();
                return builder_.add_expr(Expr::DictComp{clauses, first, value}, span_from(start));
            }
            items.push_back(DictItem{first, value});
        } else if (peek_kind() == TokenKind::KwFor) {
            advance();
            PY_TRY(NodeList<Comprehension> clauses, parse_comprehension_clauses());
            if (peek_kind() != TokenKind::RightBrace)
                return std::unexpected(error_at_current("expected '}' after set comprehension"));
            advance();
            return builder_.add_expr(Expr::SetComp{first, clauses}, span_from(start));
        } else {
            ScratchMark elts(expr_scratch_);
            expr_scratch_.push_back(first);
            while (peek_kind() == TokenKind::Comma) {
                advance();
                if (peek_kind() == TokenKind::RightBrace) break;
                PY_TRY(ExprId e, parse_star_or_expression());
                expr_scratch_.push_back(e);
            }
            if (peek_kind() != TokenKind::RightBrace)
                return std::unexpected(error_at_current("expected '}' after set display"));
            advance();
            ExprList list = builder_.list(elts.items());
            return builder_.add_expr(Expr::Set{list}, span_from(start));
        }
    }
    // Only dictionaries get here, with one item already stored. Each further item must be
    // `**mapping` or `key: value`, so `{1: 2, 3}` fails at the missing colon.
    while (peek_kind() == TokenKind::Comma) {
        advance();
        if (peek_kind() == TokenKind::RightBrace) break;
        if (peek_kind() == TokenKind::DoubleStar) {
            advance();
            PY_TRY(ExprId value, parse_expression());
            items.push_back(DictItem{kNoExpr, value});
            continue;
        }
        PY_TRY(ExprId key, parse_expression());
        if (peek_kind() != TokenKind::Colon)
            return std::unexpected(error_at_current("expected ':' between dictionary key and value"));
        advance();
        PY_TRY(ExprId value, parse_expression());
        items.push_back(DictItem{key, value});
    }
    if (peek_kind() != TokenKind::RightBrace)
        return std::unexpected(error_at_current("expected '}' after dictionary display"));
    advance();
    auto list = builder_.list(items);
    return builder_.add_expr(Expr::Dict{list}, span_from(start));
}

Result<NodeList<Comprehension>, SyntaxError> PyParser::parse_comprehension_clauses() {
    std::vector<Comprehension> clauses;
    for (;;) {
        Comprehension clause;
        // parse_expression would not do for the target, as its comparison level would read `x in
        // xs` as one expression and swallow the `in`.
        PY_TRY(ExprId target, parse_target_list());
        PY_TRY(clause.target, to_target(target));
        if (peek_kind() != TokenKind::KwIn)
            return std::unexpected(error_at_current("expected 'in' after comprehension target"));
        advance();
        // Read with parse_or so that a following `if` stays a filter and is not taken as the start
        // of a conditional expression. The conditions below use it for the same reason: `if a if
        // b` gives two filters.
        PY_TRY(clause.iter, parse_or());
        // Declared inside the loop, so each clause collects only its own filters. For `for x in xs
        // if a if b for y in x` the first clause gets two conditions and the second an empty list.
        ScratchMark ifs(expr_scratch_);
        while (peek_kind() == TokenKind::KwIf) {
            advance();
            PY_TRY(ExprId condition, parse_or());
            expr_scratch_.push_back(condition);
        }
        clause.ifs = builder_.list(ifs.items());
        clauses.push_back(clause);
        if (peek_kind() != TokenKind::KwFor) break;
        advance();
    }
    return builder_.list(clauses);
}

Result<ExprId, SyntaxError> PyParser::parse_yield(const SourceSpan& start) {
    if (peek_kind() == TokenKind::KwFrom) {
        advance();
        PY_TRY(ExprId value, parse_expression());
        return builder_.add_expr(Expr::YieldFrom{value}, span_from(start));
    }
    if (ends_bare_yield(peek_kind())) return builder_.add_expr(Expr::Yield{kNoExpr}, span_from(start));
    // Takes a whole list, so `yield a, b` yields one tuple, whereas `yield from` above takes a
    // single expression.
    PY_TRY(ExprId value, parse_expression_list());
    return builder_.add_expr(Expr::Yield{value}, span_from(start));
}

Result<ExprId, SyntaxError> PyParser::parse_subscript(ExprId value, const SourceSpan& start) {
    ScratchMark elts(expr_scratch_);
    // Records that a comma was seen, since the number of elements is not enough: `a[1]` has the
    // index 1, `a[1,]` a tuple holding 1.
    bool comma = false;
    for (;;) {
        PY_TRY(ExprId element, parse_subscript_element());
        expr_scratch_.push_back(element);
        if (peek_kind() != TokenKind::Comma) break;
        advance();
        comma = true;
        if (peek_kind() == TokenKind::RightBracket) break;
    }
    if (peek_kind() != TokenKind::RightBracket) return std::unexpected(error_at_current("expected ']' after subscript"));
    // There is always a first item, because the loop pushes one before it can break; an empty
    // `a[]` has already failed in parse_subscript_element.
    ExprId index = elts.items().front();
    if (comma) {
        const SourceSpan first = span_of(index);
        ExprList list = builder_.list(elts.items());
        // Built before the closing bracket is consumed, so the tuple's span ends with the last
        // element or trailing comma, while the subscript node below includes the bracket.
        index = builder_.add_expr(Expr::Tuple{list}, span_from(first));
    }
    advance();
    return builder_.add_expr(Expr::Subscript{value, index}, span_from(start));
}

Result<ExprId, SyntaxError> PyParser::parse_subscript_element() {
    const SourceSpan start = current().span;
    ExprId lower = kNoExpr;
    if (peek_kind() != TokenKind::Colon) {
        PY_TRY(lower, parse_expression());
        // Without a colon this is a plain index and the expression is returned unwrapped; a slice
        // node is made only once a colon is seen.
        if (peek_kind() != TokenKind::Colon) return lower;
    }
    advance();
    ExprId upper = kNoExpr;
    ExprId step = kNoExpr;
    TokenKind k = peek_kind();
    // Each bound may be left out and then stays kNoExpr. For `a[::2]` the second colon stops the
    // upper bound from being parsed, and the step becomes 2; `a[:]` leaves all three unset.
    if (k != TokenKind::Comma && k != TokenKind::RightBracket && k != TokenKind::Colon) {
        PY_TRY(upper, parse_expression());
    }
    if (peek_kind() == TokenKind::Colon) {
        advance();
        k = peek_kind();
        if (k != TokenKind::Comma && k != TokenKind::RightBracket) {
            PY_TRY(step, parse_expression());
        }
    }
    return builder_.add_expr(Expr::Slice{lower, upper, step}, span_from(start));
}

Result<ExprId, SyntaxError> PyParser::parse_call(ExprId func, const SourceSpan& start) {
    std::vector<CallArg> args;
    bool keyword_seen = false;
    // Testing for the parenthesis at the top covers both `f()` and a trailing comma as in `f(a,)`.
    while (peek_kind() != TokenKind::RightParen) {
        CallArg arg;
        if (peek_kind() == TokenKind::DoubleStar) {
            advance();
            arg.kind = CallArg::Kind::DoubleStarred;
            PY_TRY(arg.value, parse_expression());
            keyword_seen = true;
        } else {
            bool keyword = false;
            // The second token of look-ahead tells `f(a=1)` from `f(a)` before anything is
            // consumed. `f(a == 1)` does not match, because `==` is a token kind of its own.
            if (peek_kind() == TokenKind::Name && peek_kind_at(1) == TokenKind::Equal) {
                arg.name = builder_.intern(current().text);
                advance();
                advance();
                keyword = true;
            }
            // A star right after "name=" is not taken: the value must be an expression.
            bool star = false;
            if (!keyword && peek_kind() == TokenKind::Star) {
                advance();
                star = true;
            }
            if (!keyword && keyword_seen)
                return std::unexpected(error_at_current("positional argument follows keyword argument"));
            PY_TRY(arg.value, parse_expression());
            if (!keyword && !star && peek_kind() == TokenKind::KwFor) {
                const SourceSpan value_start = span_of(arg.value);
                advance();
                PY_TRY(NodeList<Comprehension> clauses, parse_comprehension_clauses());
                // The argument just parsed becomes the element of a generator, so `f(x for x in
                // xs)` needs no parentheses of its own. The node's span runs from that element to
                // the last clause and leaves out the call's parentheses.
                arg.value = builder_.add_expr(Expr::GeneratorExp{arg.value, clauses}, span_from(value_start));
            }
            arg.kind = keyword ? CallArg::Kind::Keyword : star ? CallArg::Kind::Starred : CallArg::Kind::Positional;
            if (keyword) keyword_seen = true;
        }
        args.push_back(arg);
        if (peek_kind() != TokenKind::Comma) break;
        advance();
    }
    if (peek_kind() != TokenKind::RightParen) return std::unexpected(error_at_current("expected ')' after call arguments"));
    advance();
    auto list = builder_.list(args);
    return builder_.add_expr(Expr::Call{list, func}, span_from(start));
}

}  // namespace tw
