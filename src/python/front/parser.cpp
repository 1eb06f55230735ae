// The Python parser: module, suites and statements.
#include "python/front/parser.h"
#include "python/front/parser_internal.h"

#include <algorithm>
#include <utility>

#include "base/stack.h"


namespace tw {

namespace {

// Builds a Python statement tree from a flat token list by recursive descent. The first token of a
// statement picks its helper, which reads expressions through the expression parser and blocks
// through a depth-counted suite, then adds its node to the builder after its children, so parents
// hold ids. Statements, expressions and targets are gathered on scratch stacks shared by nested
// calls, and a call reads back what lies above its own mark. Targets are read as expressions and
// converted afterwards, since `a, b` turns out to be a target once the `=` behind it is reached.
// The first error ends the parse and is handed up; there is no recovery.
constexpr std::string_view kCompoundLimit = "compound-statement nesting limit exceeded";

using pyparse::ScratchMark;

// Nullopt is an ordinary answer here: parse_expression_statement then takes what it has read as a
// plain expression statement.
std::optional<BinaryOperator> augmented_operator(TokenKind kind) {
    switch (kind) {
        case TokenKind::PlusEqual: return BinaryOperator::Add;
        case TokenKind::MinusEqual: return BinaryOperator::Sub;
        case TokenKind::StarEqual: return BinaryOperator::Mult;
        case TokenKind::AtEqual: return BinaryOperator::MatMult;
        case TokenKind::DoubleStarEqual: return BinaryOperator::Pow;
        case TokenKind::SlashEqual: return BinaryOperator::Div;
        case TokenKind::DoubleSlashEqual: return BinaryOperator::FloorDiv;
        case TokenKind::PercentEqual: return BinaryOperator::Mod;
        case TokenKind::LeftShiftEqual: return BinaryOperator::LShift;
        case TokenKind::RightShiftEqual: return BinaryOperator::RShift;
        case TokenKind::AmpersandEqual: return BinaryOperator::BitAnd;
        case TokenKind::CaretEqual: return BinaryOperator::BitXor;
        case TokenKind::PipeEqual: return BinaryOperator::BitOr;
        default: return std::nullopt;
    }
}

// The three bracket kinds count alike, so callers can follow nesting with one depth number, just
// as the lexer counts brackets without matching them.
bool is_opening(TokenKind k) {
    return k == TokenKind::LeftParen || k == TokenKind::LeftBracket || k == TokenKind::LeftBrace;
}
bool is_closing(TokenKind k) {
    return k == TokenKind::RightParen || k == TokenKind::RightBracket || k == TokenKind::RightBrace;
}

}  // namespace

// The parser keeps a reference to the builder, so the builder is declared first and outlives it.
// On an error the half-built tree goes away with the builder; finish() runs once the whole body
// has parsed.
Result<PyModuleTree, SyntaxError> py_parse_module(TokenList tokens) {
    PyTreeBuilder builder;
    PyParser parser(std::move(tokens), builder);
    auto body = parser.parse_module_body();
    if (!body) return std::unexpected(std::move(body.error()));
    return builder.finish(*body);
}

// Tokenizes without a token limit, since `max_tokens` keeps its default. A lexer error comes back
// before any parsing starts, so it wins over a syntax error earlier in the source.
Result<PyModuleTree, SyntaxError> py_parse_source(std::string_view source) {
    auto tokens = py_tokenize(source);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    return py_parse_module(std::move(*tokens));
}

// Takes over the token list but merely refers to the builder, which must live as long as the
// parser.
PyParser::PyParser(TokenList tokens, PyTreeBuilder& builder)
    : tokens_(std::move(tokens)), builder_(builder) {
    // The token list always ends with EndOfFile, so the current token always exists.
    if (tokens_.empty() || tokens_.back().kind != TokenKind::EndOfFile) {
        // The added EndOfFile gets an empty span right at the end of the last token, so an error
        // reported there points to the end of the text. With no tokens at all the span keeps its
        // default values.
        SourceSpan end;
        if (!tokens_.empty()) {
            const SourceSpan& last = tokens_.back().span;
            end = SourceSpan{last.end, last.end, last.line, last.column};
        }
        tokens_.push_back(Token{TokenKind::EndOfFile, false, 0, 0, {}, end});
    }
}

// ---------------------------------------------------------------------------------------------
// Primitives

TokenKind PyParser::peek_kind_at(std::size_t ahead) const {
    // Looking past the end gives the last token, which the constructor made an EndOfFile. That
    // token also keeps the list from being empty, so `size() - 1` cannot wrap around.
    std::size_t i = std::min(position_ + ahead, tokens_.size() - 1);
    return tokens_[i].kind;
}

// Returns the token just consumed and stays put on EndOfFile, so extra calls at the end keep
// returning that token and `position_` stays a valid index. The result refers into `tokens_`;
// callers such as parse_dotted_name hold it across further calls, so the list must not grow or
// shrink during the parse.
const Token& PyParser::advance() {
    const Token& t = tokens_[position_];
    if (t.kind != TokenKind::EndOfFile) ++position_;
    return t;
}

// Runs from `start` to the end of the last consumed token, so it has to be called after the node's
// final token has been taken. For a statement with a suite that token is the Dedent or Newline
// closing the suite.
SourceSpan PyParser::span_from(const SourceSpan& start) const {
    const SourceSpan& last = previous_token().span;
    // The max keeps the span from running backwards when nothing was consumed since `start`: with
    // a start of 10 and a previous token ending at 9, the result is the empty span 10 to 10.
    return SourceSpan{start.start, std::max(start.start, last.end), start.line, start.column};
}

// Points at the token not yet consumed. Checks made after an advance() therefore blame the token
// that follows the construct, not the construct itself.
SyntaxError PyParser::error_at_current(std::string_view message) const {
    return SyntaxError{std::string(message), current().span};
}

SyntaxError PyParser::error_at(std::string_view message, const SourceSpan& span) {
    return SyntaxError{std::string(message), span};
}

// Leaves the token in place on failure, so the error shows what stood where the name was expected.
// Keywords have token kinds of their own and are refused, while `match`, `case` and `type` pass as
// names.
Result<TextId, SyntaxError> PyParser::expect_name(std::string_view message) {
    if (peek_kind() != TokenKind::Name) return std::unexpected(error_at_current(message));
    return builder_.intern(advance().text);
}

// Stops at Indent, Dedent and EndOfFile, so the block structure is left for the callers to handle.
void PyParser::skip_separators() {
    while (peek_kind() == TokenKind::Semicolon || peek_kind() == TokenKind::Newline) advance();
}

// ---------------------------------------------------------------------------------------------
// Module and suites

Result<StmtList, SyntaxError> PyParser::parse_module_body() {
    // Nested suites push onto the same stack while this body is still being collected. Their
    // entries must be gone again when they return, or items() would list inner statements as part
    // of this body.
    ScratchMark body(stmt_scratch_);
    skip_separators();
    while (peek_kind() != TokenKind::EndOfFile) {
        PY_TRY(StmtId s, parse_statement());
        stmt_scratch_.push_back(s);
        // A compound statement has already consumed the Newline or Dedent that closed its suite,
        // so the next statement may follow directly. A simple one needs a visible end: `a b` fails
        // at `b`.
        if (!is_compound(s)) {
            TokenKind k = peek_kind();
            if (k != TokenKind::Semicolon && k != TokenKind::Newline && k != TokenKind::EndOfFile)
                return std::unexpected(error_at_current("expected a newline or ';' after statement"));
        }
        skip_separators();
    }
    return builder_.list(body.items());
}

// Reads the colon and then one of two forms: a Newline and an indented block, or simple statements
// on the same line. A successful result holds at least one statement in either form; parse_try
// relies on this when it takes an empty list to mean that the clause is absent.
Result<StmtList, SyntaxError> PyParser::parse_suite() {
    if (peek_kind() != TokenKind::Colon) return std::unexpected(error_at_current("expected ':' before suite"));
    advance();
    ScratchMark body(stmt_scratch_);
    if (peek_kind() == TokenKind::Newline) {
        advance();
        // Blank and comment-only lines between the header and the block still give Newline tokens,
        // which have to go before the Indent can be checked.
        skip_separators();
        if (peek_kind() != TokenKind::Indent) return std::unexpected(error_at_current("expected an indented suite"));
        advance();
        skip_separators();
        for (;;) {
            TokenKind k = peek_kind();
            // The Dedent belongs to this suite and is consumed here, one per block. When several
            // blocks end at once, each enclosing parse_suite takes its own.
            if (k == TokenKind::Dedent) {
                advance();
                if (body.empty())
                    return std::unexpected(error_at_current("expected at least one statement in suite"));
                break;
            }
            // The block must be closed by a Dedent. Reaching EndOfFile first is an error, so the
            // token list has to contain a Dedent for every Indent, even at the end of the source.
            if (k == TokenKind::EndOfFile)
                return std::unexpected(error_at_current("expected the end of an indented suite"));
            PY_TRY(StmtId s, parse_statement());
            stmt_scratch_.push_back(s);
            if (!is_compound(s)) {
                TokenKind after = peek_kind();
                // A Dedent may directly follow a simple statement, but it is left unconsumed so
                // that the top of the loop can end the suite.
                if (after != TokenKind::Semicolon && after != TokenKind::Newline && after != TokenKind::Dedent)
                    return std::unexpected(error_at_current("expected a newline or ';' after statement"));
            }
            skip_separators();
        }
        return builder_.list(body.items());
    }
    for (;;) {
        PY_TRY(StmtId s, parse_statement());
        // Tested after the statement has been read, so for `if a: if b: c` the inner `if` is
        // parsed in full and the error points at the token behind it.
        if (is_compound(s))
            return std::unexpected(error_at_current("compound statement is not allowed in a simple suite"));
        stmt_scratch_.push_back(s);
        if (peek_kind() == TokenKind::Semicolon) {
            advance();
            // A semicolon may end the line: `if x: a; b;` gives two statements, where otherwise a
            // third would be expected after the last `;`.
            if (peek_kind() == TokenKind::Newline) break;
            continue;
        }
        break;
    }
    // The inline form has to end in a Newline token. parse_module_body takes EndOfFile as the end
    // of a statement, but this check does not.
    if (peek_kind() != TokenKind::Newline) return std::unexpected(error_at_current("expected a newline after simple suite"));
    advance();
    return builder_.list(body.items());
}

// Entry point for every nested block. It counts on two limits: `compound_depth_` for blocks inside
// blocks, and `recursion_depth_`, which the `elif` chain in parse_if raises as well. Either one
// reaching its maximum gives the nesting error before anything of the suite is read.
Result<StmtList, SyntaxError> PyParser::parse_guarded_suite() {
    if (compound_depth_ >= kMaxCompoundDepth || recursion_depth_ >= kMaxRecursionDepth)
        return std::unexpected(error_at_current(kCompoundLimit));
    ++compound_depth_;
    ++recursion_depth_;
    // The result is stored rather than passed through PY_TRY, because an early return would skip
    // the two decrements below and leave the counters too high.
    auto result = with_stack_headroom([&] { return parse_suite(); });
    --compound_depth_;
    --recursion_depth_;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Statements

Result<StmtId, SyntaxError> PyParser::parse_statement() {
    // Taken before decorators and `async`, so the statement's span covers them. The function or
    // class inside a Decorated node gets this same start and thus begins at the first `@` too.
    const SourceSpan start = current().span;
    ScratchMark decorators(expr_scratch_);
    while (peek_kind() == TokenKind::At) {
        advance();
        PY_TRY(ExprId d, parse_expression());
        expr_scratch_.push_back(d);
        // Each decorator needs a line of its own. The separators skipped afterwards allow blank
        // and comment lines between decorators, or before the `def`.
        if (peek_kind() != TokenKind::Newline) return std::unexpected(error_at_current("expected a newline after decorator"));
        advance();
        skip_separators();
    }
    bool is_async = false;
    if (peek_kind() == TokenKind::KwAsync) {
        advance();
        is_async = true;
        TokenKind k = peek_kind();
        // Checked here so that the `is_async` flag can reach just the three helpers that take it;
        // the other cases of parse_compound_or_simple ignore it.
        if (k != TokenKind::KwDef && k != TokenKind::KwFor && k != TokenKind::KwWith)
            return std::unexpected(error_at_current("expected 'def', 'for', or 'with' after 'async'"));
    }
    PY_TRY(StmtId statement, parse_compound_or_simple(start, is_async));
    if (decorators.empty()) return statement;
    // What follows the decorators is judged once it has been parsed, by the kind of the finished
    // node. An `async def` passes because it is a FunctionDef with a flag, not a kind of its own.
    StmtKind kind = builder_.tree().stmt(statement).kind();
    if (kind != StmtKind::FunctionDef && kind != StmtKind::ClassDef)
        return std::unexpected(error_at_current("decorators may only be applied to functions and classes"));
    ExprList list = builder_.list(decorators.items());
    return builder_.add_stmt(Stmt::Decorated{list, statement}, span_from(start));
}

// Consumes the leading keyword before calling a helper, so parse_if, parse_def and the others
// start at the token behind it and depend on `start` for the keyword's position.
Result<StmtId, SyntaxError> PyParser::parse_compound_or_simple(const SourceSpan& start, bool is_async) {
    switch (peek_kind()) {
        case TokenKind::KwIf:
            advance();
            return parse_if(start);
        case TokenKind::KwTry:
            advance();
            return parse_try(start);
        case TokenKind::KwWith:
            advance();
            return parse_with(start, is_async);
        case TokenKind::KwWhile: {
            advance();
            PY_TRY(ExprId test, parse_expression());
            PY_TRY(StmtList body, parse_guarded_suite());
            // Stays an empty list when there is no `else`. A parsed suite is not empty, so the two
            // cases remain distinct in the tree.
            StmtList orelse;
            if (peek_kind() == TokenKind::KwElse) {
                advance();
                PY_TRY(orelse, parse_guarded_suite());
            }
            return builder_.add_stmt(Stmt::While{test, body, orelse}, span_from(start));
        }
        case TokenKind::KwFor:
            advance();
            return parse_for(start, is_async);
        case TokenKind::KwDef:
            advance();
            return parse_def(start, is_async);
        case TokenKind::KwClass:
            advance();
            return parse_class(start);
        case TokenKind::KwFrom:
            advance();
            return parse_from_import(start);
        case TokenKind::KwImport:
            advance();
            return parse_import(start);
        case TokenKind::KwDel:
            advance();
            return parse_del(start);
        case TokenKind::KwReturn: {
            advance();
            ExprId value = kNoExpr;
            TokenKind k = peek_kind();
            // These four kinds end a simple statement, so a bare `return` keeps kNoExpr. Dedent is
            // among them because a block may close without a separator after its last statement.
            if (k != TokenKind::Semicolon && k != TokenKind::Newline && k != TokenKind::Dedent &&
                k != TokenKind::EndOfFile) {
                PY_TRY(value, parse_expression_list());
            }
            return builder_.add_stmt(Stmt::Return{value}, span_from(start));
        }
        case TokenKind::KwBreak:
            advance();
            return builder_.add_stmt(Stmt::Break{}, span_from(start));
        case TokenKind::KwContinue:
            advance();
            return builder_.add_stmt(Stmt::Continue{}, span_from(start));
        case TokenKind::KwPass:
            advance();
            return builder_.add_stmt(Stmt::Pass{}, span_from(start));
        case TokenKind::KwGlobal:
        case TokenKind::KwNonlocal: {
            // Both keywords share this case, and the consumed token tells which one it was. The
            // flag then selects the error text and the node type.
            bool global = advance().kind == TokenKind::KwGlobal;
            std::vector<TextId> names;
            for (;;) {
                PY_TRY(TextId name, expect_name(global ? "expected a binding after 'global'"
                                                       : "expected a binding after 'nonlocal'"));
                names.push_back(name);
                if (peek_kind() != TokenKind::Comma) break;
                advance();
            }
            // A trailing comma is refused: after `global a,` the loop goes round again and
            // expect_name fails.
            TextList list = builder_.list(names);
            if (global) return builder_.add_stmt(Stmt::Global{list}, span_from(start));
            return builder_.add_stmt(Stmt::Nonlocal{list}, span_from(start));
        }
        case TokenKind::KwAssert: {
            advance();
            PY_TRY(ExprId test, parse_expression());
            ExprId msg = kNoExpr;
            if (peek_kind() == TokenKind::Comma) {
                advance();
                PY_TRY(msg, parse_expression());
            }
            return builder_.add_stmt(Stmt::Assert{test, msg}, span_from(start));
        }
        case TokenKind::KwRaise: {
            advance();
            ExprId exc = kNoExpr;
            ExprId cause = kNoExpr;
            TokenKind k = peek_kind();
            // A bare `raise` leaves both ids at kNoExpr. `raise E from c` sets both, and the cause
            // is looked for only after an exception has been read.
            if (k != TokenKind::Semicolon && k != TokenKind::Newline && k != TokenKind::Dedent &&
                k != TokenKind::EndOfFile) {
                PY_TRY(exc, parse_expression_list());
                if (peek_kind() == TokenKind::KwFrom) {
                    advance();
                    PY_TRY(cause, parse_expression());
                }
            }
            return builder_.add_stmt(Stmt::Raise{exc, cause}, span_from(start));
        }
        default:
            // A keyword without a case above, such as a stray `else`, also lands here and is left
            // to the expression parser to accept or refuse.
            return parse_expression_statement(start);
    }
}

// An `elif` becomes an If nested as the sole statement of the outer `orelse`. `if a: x elif b: y
// else: z`, with its line breaks, gives If{a, [x], [If{b, [y], [z]}]}, so a final `else` is read
// by the innermost call.
Result<StmtId, SyntaxError> PyParser::parse_if(const SourceSpan& start) {
    PY_TRY(ExprId test, parse_expression());
    PY_TRY(StmtList body, parse_guarded_suite());
    StmtList orelse;
    if (peek_kind() == TokenKind::KwElif) {
        // The nested If starts at its own `elif`, not at the first `if`, and so gets a span of its
        // own.
        const SourceSpan elif_start = current().span;
        advance();
        // The rest of the chain is a guarded recursion without a counter of its own. It keeps one
        // level free for the branch's test, so that a chain too long for the shared limit fails
        // here, as the statement nesting it is, rather than in the test expression.
        if (recursion_depth_ + 1 >= kMaxRecursionDepth) return std::unexpected(error_at_current(kCompoundLimit));
        // The chain does not raise `compound_depth_`, because each branch's suite has returned
        // before the next `elif` is read. A long flat chain therefore runs into the recursion
        // limit, not the block limit.
        ++recursion_depth_;
        auto nested = with_stack_headroom([&] { return parse_if(elif_start); });
        // Lowered before the error check so that the counter is balanced on both ways out.
        --recursion_depth_;
        if (!nested) return std::unexpected(std::move(nested.error()));
        StmtId only = *nested;
        orelse = builder_.list(std::span<const StmtId>(&only, 1));
    } else if (peek_kind() == TokenKind::KwElse) {
        advance();
        PY_TRY(orelse, parse_guarded_suite());
    }
    return builder_.add_stmt(Stmt::If{test, body, orelse}, span_from(start));
}

// Reads the clauses in one fixed order: handlers, `else`, `finally`. An `except` after the `else`
// is not picked up here and is left for the next statement, where it has no case.
Result<StmtId, SyntaxError> PyParser::parse_try(const SourceSpan& start) {
    PY_TRY(StmtList body, parse_guarded_suite());
    std::vector<ExceptClause> handlers;
    while (peek_kind() == TokenKind::KwExcept) {
        advance();
        ExceptClause clause;
        // A colon right after `except` means a bare handler, whose type keeps the default of
        // ExceptClause.
        if (peek_kind() != TokenKind::Colon && peek_kind() != TokenKind::KwAs) {
            PY_TRY(clause.type, parse_expression());
        }
        if (peek_kind() == TokenKind::KwAs) {
            advance();
            PY_TRY(clause.name, expect_name("expected an exception binding after 'as'"));
        }
        PY_TRY(clause.body, parse_guarded_suite());
        handlers.push_back(clause);
    }
    StmtList orelse;
    if (peek_kind() == TokenKind::KwElse) {
        advance();
        PY_TRY(orelse, parse_guarded_suite());
    }
    StmtList finalbody;
    if (peek_kind() == TokenKind::KwFinally) {
        advance();
        PY_TRY(finalbody, parse_guarded_suite());
    }
    // An empty `finalbody` can stand for a missing `finally` because parse_suite refuses empty
    // suites.
    if (handlers.empty() && finalbody.empty())
        return std::unexpected(error_at_current("try statement requires except or finally"));
    auto list = builder_.list(handlers);
    return builder_.add_stmt(Stmt::Try{body, list, orelse, finalbody}, span_from(start));
}

// Several items become nested statements, the first outermost: `with a as x, b as y: s` gives
// With{a, x, [With{b, y, [s]}]}.
Result<StmtId, SyntaxError> PyParser::parse_with(const SourceSpan& start, bool is_async) {
    // A parenthesised item list is recognised by the colon right after its closing parenthesis.
    bool parenthesised = false;
    if (peek_kind() == TokenKind::LeftParen) {
        // Looks ahead without moving `position_`. In `with (a, b):` the bracket that brings the
        // depth back from 1 is followed by a colon, so the parentheses enclose items. In `with (a,
        // b) as c:` it is followed by `as`, so they belong to the expression and stay for
        // parse_expression.
        std::uint64_t depth = 0;
        for (std::size_t i = position_; i < tokens_.size(); ++i) {
            TokenKind k = tokens_[i].kind;
            // The lexer joins lines inside brackets, so a Newline marks the end of the logical
            // line and keeps the search from running into later statements.
            if (k == TokenKind::Newline || k == TokenKind::EndOfFile) break;
            if (is_opening(k)) {
                ++depth;
            } else if (is_closing(k)) {
                if (depth == 1) {
                    parenthesised = i + 1 < tokens_.size() && tokens_[i + 1].kind == TokenKind::Colon;
                    break;
                }
                if (depth > 0) --depth;
            }
        }
        if (parenthesised) advance();
    }
    struct Item {
        ExprId ctx;
        TargetId target;
    };
    std::vector<Item> items;
    for (;;) {
        Item item{kNoExpr, kNoTarget};
        PY_TRY(item.ctx, parse_expression());
        if (peek_kind() == TokenKind::KwAs) {
            advance();
            // Reads a single expression, not an expression list, because a comma here starts the
            // next item.
            PY_TRY(ExprId target, parse_expression());
            PY_TRY(item.target, to_target(target));
        }
        items.push_back(item);
        if (peek_kind() != TokenKind::Comma) break;
        advance();
        // A trailing comma is accepted only inside the parentheses; without them, `with a, :` goes
        // on to look for another item.
        if (parenthesised && peek_kind() == TokenKind::RightParen) break;
    }
    if (parenthesised) {
        if (peek_kind() != TokenKind::RightParen) return std::unexpected(error_at_current("expected ')' after with items"));
        advance();
    }
    PY_TRY(StmtList body, parse_guarded_suite());
    const SourceSpan span = span_from(start);
    StmtId inner{};
    // Runs from the last item to the first, since an inner node must exist before the outer one
    // can hold its id. The last item keeps the parsed body and the earlier ones get a
    // one-statement list around `inner`. All nodes share one span, and `async` applies to each of
    // them.
    for (std::size_t i = items.size(); i-- > 0;) {
        if (i + 1 < items.size()) body = builder_.list(std::span<const StmtId>(&inner, 1));
        if (is_async)
            inner = builder_.add_stmt(Stmt::AsyncWith{items[i].ctx, items[i].target, body}, span);
        else
            inner = builder_.add_stmt(Stmt::With{items[i].ctx, items[i].target, body}, span);
    }
    return inner;
}

Result<StmtId, SyntaxError> PyParser::parse_for(const SourceSpan& start, bool is_async) {
    // Uses parse_target_list because a full expression would read `x in xs` as a comparison and
    // swallow the `in`.
    PY_TRY(ExprId target_expr, parse_target_list());
    PY_TRY(TargetId target, to_target(target_expr));
    if (peek_kind() != TokenKind::KwIn) return std::unexpected(error_at_current("expected 'in' after loop target"));
    advance();
    PY_TRY(ExprId iter, parse_expression());
    PY_TRY(StmtList body, parse_guarded_suite());
    StmtList orelse;
    if (peek_kind() == TokenKind::KwElse) {
        advance();
        PY_TRY(orelse, parse_guarded_suite());
    }
    if (is_async) return builder_.add_stmt(Stmt::AsyncFor{target, iter, body, orelse}, span_from(start));
    return builder_.add_stmt(Stmt::For{target, iter, body, orelse}, span_from(start));
}

Result<StmtId, SyntaxError> PyParser::parse_def(const SourceSpan& start, bool is_async) {
    PY_TRY(TextId name, expect_name("expected a function name after 'def'"));
    if (peek_kind() != TokenKind::LeftParen) return std::unexpected(error_at_current("expected '(' after function name"));
    advance();
    PY_TRY(NodeList<Parameter> params, parse_parameters(TokenKind::RightParen, "expected a parameter name"));
    if (peek_kind() != TokenKind::RightParen) return std::unexpected(error_at_current("expected ')' after parameters"));
    advance();
    if (peek_kind() == TokenKind::Arrow) {
        advance();
        // The return annotation is passed over and not stored. It stops at the colon outside
        // brackets, which parse_suite then expects.
        PY_CHECK(skip_annotation(AnnotationContext::Return));
    }
    // Marks the body as being inside a scope, which makes parse_from_import refuse `import *`
    // there. The body is kept in a variable so that the count drops again on an error too.
    ++scope_depth_;
    auto body = parse_guarded_suite();
    --scope_depth_;
    if (!body) return std::unexpected(std::move(body.error()));
    return builder_.add_stmt(Stmt::FunctionDef{is_async, name, params, *body}, span_from(start));
}

Result<StmtId, SyntaxError> PyParser::parse_class(const SourceSpan& start) {
    PY_TRY(TextId name, expect_name("expected a class name after 'class'"));
    ScratchMark bases(expr_scratch_);
    ExprId metaclass = kNoExpr;
    if (peek_kind() == TokenKind::LeftParen) {
        advance();
        while (peek_kind() != TokenKind::RightParen) {
            // Two tokens are needed to tell a keyword argument from a base: `metaclass=M` starts
            // with a name just as the base `M` does.
            if (peek_kind() == TokenKind::Name && peek_kind_at(1) == TokenKind::Equal) {
                if (current().text != "metaclass")
                    return std::unexpected(error_at_current("unsupported class keyword argument"));
                if (present(metaclass)) return std::unexpected(error_at_current("metaclass passed more than once"));
                // Steps over the name and then the `=`.
                advance();
                advance();
                PY_TRY(metaclass, parse_expression());
            } else {
                // Once the metaclass is set, no further base is accepted: `class C(A,
                // metaclass=M)` passes and `class C(metaclass=M, A)` fails at `A`.
                if (present(metaclass))
                    return std::unexpected(error_at_current("positional class base follows metaclass keyword"));
                PY_TRY(ExprId base, parse_expression());
                expr_scratch_.push_back(base);
            }
            if (peek_kind() != TokenKind::Comma) break;
            advance();
        }
        if (peek_kind() != TokenKind::RightParen) return std::unexpected(error_at_current("expected ')' after class bases"));
        advance();
    }
    ExprList base_list = builder_.list(bases.items());
    // Class bodies count as a scope as well, so `import *` is refused there just as in functions.
    ++scope_depth_;
    auto body = parse_guarded_suite();
    --scope_depth_;
    if (!body) return std::unexpected(std::move(body.error()));
    return builder_.add_stmt(Stmt::ClassDef{name, base_list, metaclass, *body}, span_from(start));
}

// Returns the full path as one interned text, and through `first_component`, when given, the first
// name alone. For `a.b.c` these are "a.b.c" and "a"; for a plain `a` they are the same id.
Result<TextId, SyntaxError> PyParser::parse_dotted_name(std::string_view message, TextId* first_component) {
    if (peek_kind() != TokenKind::Name) return std::unexpected(error_at_current(message));
    const Token& first = advance();
    if (peek_kind() != TokenKind::Dot) {
        TextId id = builder_.intern(first.text);
        if (first_component) *first_component = id;
        return id;
    }
    if (first_component) *first_component = builder_.intern(first.text);
    std::string path = first.text;
    while (peek_kind() == TokenKind::Dot) {
        advance();
        if (peek_kind() != TokenKind::Name) return std::unexpected(error_at_current("expected a name after '.'"));
        path += '.';
        path += advance().text;
    }
    return builder_.intern(path);
}

Result<StmtId, SyntaxError> PyParser::parse_import(const SourceSpan& start) {
    std::vector<ImportAlias> names;
    for (;;) {
        ImportAlias alias;
        // The binding starts as the first component, so `import a.b` binds `a`. An `as` name
        // overwrites it, and `import a.b as c` binds `c` to the path "a.b".
        PY_TRY(alias.path, parse_dotted_name("expected a module name after 'import'", &alias.bind));
        if (peek_kind() == TokenKind::KwAs) {
            advance();
            PY_TRY(alias.bind, expect_name("expected a binding after 'as'"));
        }
        names.push_back(alias);
        if (peek_kind() != TokenKind::Comma) break;
        advance();
    }
    auto list = builder_.list(names);
    return builder_.add_stmt(Stmt::Import{list}, span_from(start));
}

Result<StmtId, SyntaxError> PyParser::parse_from_import(const SourceSpan& start) {
    // Leading dots are kept as text in front of the name: `from ..pkg.mod import x` gives
    // "..pkg.mod". Three dots in a row can arrive as one Ellipsis token, hence the second branch.
    std::string module;
    for (;;) {
        if (peek_kind() == TokenKind::Dot) {
            module += '.';
        } else if (peek_kind() == TokenKind::Ellipsis) {
            module += "...";
        } else {
            break;
        }
        advance();
    }
    // An `import` straight after the dots means there is no name, so `from . import x` leaves the
    // module as ".".
    if (peek_kind() != TokenKind::KwImport) {
        PY_TRY(TextId dotted, parse_dotted_name("expected a module name after 'from'", nullptr));
        module += builder_.tree().text(dotted);
    }
    if (module.empty()) return std::unexpected(error_at_current("expected a module name after 'from'"));
    if (peek_kind() != TokenKind::KwImport) return std::unexpected(error_at_current("expected 'import' after module name"));
    advance();
    TextId module_id = builder_.intern(module);
    if (peek_kind() == TokenKind::Star) {
        // The depth counts functions and classes, not blocks, so a star import under a
        // module-level `if` or `try` is still accepted.
        if (scope_depth_ != 0) return std::unexpected(error_at_current("import * only allowed at module level"));
        advance();
        return builder_.add_stmt(Stmt::ImportStar{module_id}, span_from(start));
    }
    bool parenthesised = false;
    if (peek_kind() == TokenKind::LeftParen) {
        advance();
        parenthesised = true;
    }
    std::vector<ImportAlias> names;
    for (;;) {
        ImportAlias alias;
        PY_TRY(alias.path, expect_name("expected a name to import"));
        // Without `as`, the name is bound under its own spelling.
        alias.bind = alias.path;
        if (peek_kind() == TokenKind::KwAs) {
            advance();
            PY_TRY(alias.bind, expect_name("expected a binding after 'as'"));
        }
        names.push_back(alias);
        if (peek_kind() != TokenKind::Comma) break;
        advance();
        // The trailing comma in `from m import (a, b,)` ends the list. Without parentheses the
        // loop would go on and demand another name.
        if (parenthesised && peek_kind() == TokenKind::RightParen) break;
    }
    if (parenthesised) {
        if (peek_kind() != TokenKind::RightParen)
            return std::unexpected(error_at_current("expected ')' after imported names"));
        advance();
    }
    auto list = builder_.list(names);
    return builder_.add_stmt(Stmt::ImportFrom{module_id, list}, span_from(start));
}

// Several targets are wrapped in one Tuple target, so Delete holds a single id in every case.
Result<StmtId, SyntaxError> PyParser::parse_del(const SourceSpan& start) {
    ScratchMark targets(target_scratch_);
    PY_TRY(ExprId first, parse_atom_expr());
    PY_TRY(TargetId first_target, to_target(first));
    target_scratch_.push_back(first_target);
    // The comma decides the shape, not the number of targets: `del a` deletes the target itself,
    // while `del a,` gives a Tuple holding one.
    bool comma = false;
    while (peek_kind() == TokenKind::Comma) {
        advance();
        comma = true;
        if (peek_kind() == TokenKind::Semicolon || peek_kind() == TokenKind::Newline) break;
        PY_TRY(ExprId e, parse_atom_expr());
        PY_TRY(TargetId t, to_target(e));
        target_scratch_.push_back(t);
    }
    TargetId target = first_target;
    if (comma) target = builder_.add_target(Target::Tuple{builder_.list(targets.items())});
    return builder_.add_stmt(Stmt::Delete{target}, span_from(start));
}

// Reads an expression list first and lets the next token decide what it was: a colon makes it an
// annotated target, `=` the first target of an assignment, an augmented operator its left side,
// and anything else a plain expression.
Result<StmtId, SyntaxError> PyParser::parse_expression_statement(const SourceSpan& start) {
    PY_TRY(ExprId first, parse_expression_list());
    TokenKind k = peek_kind();
    if (k == TokenKind::Colon) {
        advance();
        // Must be asked before skip_annotation, which moves past the tokens that this test looks
        // at.
        const bool class_var = at_class_var_annotation();
        PY_CHECK(skip_annotation(AnnotationContext::Variable));
        ExprId value = kNoExpr;
        if (peek_kind() == TokenKind::Equal) {
            advance();
            PY_TRY(value, parse_expression_list());
        }
        // The conversion waits until the value has been read, so a syntax error in the value is
        // reported ahead of a left side that cannot be assigned to.
        PY_TRY(TargetId target, to_target(first));
        // A ClassVar declaration makes a class attribute, never an annotated (instance) field of
        // a data class: with a value it is a plain assignment, without one it does nothing.
        if (class_var) {
            if (!present(value)) return builder_.add_stmt(Stmt::Pass{}, span_from(start));
            ScratchMark targets(target_scratch_);
            target_scratch_.push_back(target);
            return builder_.add_stmt(Stmt::Assign{builder_.list(targets.items()), value}, span_from(start));
        }
        return builder_.add_stmt(Stmt::AnnAssign{target, value}, span_from(start));
    }
    if (k == TokenKind::Equal) {
        ScratchMark targets(target_scratch_);
        // `last` is the most recent expression, and it becomes a target as soon as another `=`
        // follows. For `a = b = 1` it is `a`, then `b`, then `1`, giving the targets a, b and the
        // value 1.
        ExprId last = first;
        while (peek_kind() == TokenKind::Equal) {
            advance();
            PY_TRY(TargetId t, to_target(last));
            target_scratch_.push_back(t);
            PY_TRY(last, parse_expression_list());
        }
        TargetList list = builder_.list(targets.items());
        return builder_.add_stmt(Stmt::Assign{list, last}, span_from(start));
    }
    if (auto op = augmented_operator(k)) {
        advance();
        PY_TRY(TargetId target, to_target(first));
        PY_TRY(ExprId value, parse_expression_list());
        return builder_.add_stmt(Stmt::AugAssign{*op, target, value}, span_from(start));
    }
    return builder_.add_stmt(Stmt::Expr{first}, span_from(start));
}

// ---------------------------------------------------------------------------------------------
// Parameters, annotations and targets

Result<NodeList<Parameter>, SyntaxError> PyParser::parse_parameters(TokenKind end, std::string_view name_message) {
    std::vector<Parameter> params;
    bool star_marker = false;     // a bare "*" was seen
    bool star_parameter = false;  // a "*name" parameter was seen
    // Set by a bare `*` or by `*name`. Plain parameters after either become KeywordOnly and are
    // exempt from the rule on defaults.
    bool keyword_only = false;
    bool default_seen = false;
    while (peek_kind() != end) {
        if (peek_kind() == TokenKind::Slash) {
            advance();
            if (star_marker || star_parameter) return std::unexpected(error_at_current("/ must be ahead of *"));
            if (params.empty()) return std::unexpected(error_at_current("at least one argument must precede /"));
            // A slash marks every parameter before it, so the first one already being
            // PositionalOnly shows that a slash was seen earlier.
            if (params.front().kind == ParamKind::PositionalOnly)
                return std::unexpected(error_at_current("/ may appear only once"));
            // The kinds are corrected afterwards: in `a, b, /, c` both `a` and `b` were stored as
            // PositionalOrKeyword until the slash came.
            for (Parameter& p : params) p.kind = ParamKind::PositionalOnly;
            if (peek_kind() != TokenKind::Comma) break;
            advance();
            continue;
        }
        bool double_star = false;
        bool star = false;
        if (peek_kind() == TokenKind::DoubleStar) {
            advance();
            double_star = true;
        } else if (peek_kind() == TokenKind::Star) {
            advance();
            star = true;
        }
        // A star directly followed by a comma is a marker and adds no parameter; it merely
        // switches the rest to keyword-only.
        if (star && peek_kind() == TokenKind::Comma) {
            if (star_marker || star_parameter)
                return std::unexpected(error_at_current("multiple '*' parameters are not allowed"));
            star_marker = true;
            keyword_only = true;
            advance();
            continue;
        }
        if (star && star_parameter)
            return std::unexpected(error_at_current("multiple '*args' parameters are not allowed"));
        // A "*name" after a bare "*" would be a second star as well.
        if (star && star_marker && peek_kind() == TokenKind::Name)
            return std::unexpected(error_at_current("multiple '*' parameters are not allowed"));
        Parameter param;
        PY_TRY(param.name, expect_name(name_message));
        // Only a list closed by a parenthesis can carry annotations. With any other `end` a colon
        // is left alone, as it may be the end token itself.
        if (end == TokenKind::RightParen && peek_kind() == TokenKind::Colon) {
            advance();
            PY_CHECK(skip_annotation(AnnotationContext::Parameter));
        }
        if (peek_kind() == TokenKind::Equal) {
            advance();
            if (star || double_star)
                return std::unexpected(error_at_current("variadic parameters cannot have a default"));
            PY_TRY(param.default_value, parse_expression());
            // Defaults on keyword-only parameters do not count, as they may come in any order.
            // `a=1, b` fails, while `a=1, *, b` passes because `b` is keyword-only.
            if (!keyword_only) default_seen = true;
        } else if (!star && !double_star && !keyword_only && default_seen) {
            return std::unexpected(error_at_current("non-default argument follows default argument"));
        }
        if (star) {
            param.kind = ParamKind::VarPositional;
        } else if (double_star) {
            param.kind = ParamKind::VarKeyword;
        } else {
            param.kind = keyword_only ? ParamKind::KeywordOnly : ParamKind::PositionalOrKeyword;
        }
        params.push_back(param);
        if (star) {
            star_parameter = true;
            keyword_only = true;
        }
        if (double_star) {
            if (peek_kind() == TokenKind::Comma) {
                advance();
                // `**name` has to be last. One trailing comma is allowed after it, provided the
                // end token comes next.
                if (peek_kind() != end) return std::unexpected(error_at_current("parameters cannot follow **kwargs"));
            }
            break;
        }
        if (peek_kind() != TokenKind::Comma) break;
        advance();
    }
    return builder_.list(params);
}

// Annotations are skipped unevaluated, so a class variable is told by its spelling: ClassVar or
// typing.ClassVar, alone or subscripted, or a string annotation that starts with either.
bool PyParser::at_class_var_annotation() const {
    auto is_class_var = [](std::string_view t) {
        if (t.starts_with("typing.")) t.remove_prefix(7);
        // Index 8 is the character after "ClassVar". Requiring the end, `[` or a space there keeps
        // a longer name such as "ClassVariable" from matching.
        return t.starts_with("ClassVar") && (t.size() == 8 || t[8] == '[' || t[8] == ' ');
    };
    const Token& t = current();
    if (t.kind == TokenKind::String) {
        std::string_view text = t.text;
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        return is_class_var(text);
    }
    if (t.kind != TokenKind::Name) return false;
    if (t.text == "ClassVar") return true;
    // The index needs no bound of its own: a lookahead past the end would have reported EndOfFile,
    // so a Name at distance 2 means the token exists.
    return t.text == "typing" && peek_kind_at(1) == TokenKind::Dot && peek_kind_at(2) == TokenKind::Name &&
           tokens_[position_ + 2].text == "ClassVar";
}

// Consumes tokens up to the end of the annotation without building any nodes. The end depends on
// the context and counts only outside brackets: in `x: dict[str, int] = d` the comma lies at depth
// 1 and is passed over, and the `=` at depth 0 stops the loop.
Result<void, SyntaxError> PyParser::skip_annotation(AnnotationContext context) {
    std::uint64_t depth = 0;
    std::uint64_t skipped = 0;
    for (;;) {
        TokenKind k = peek_kind();
        if (k == TokenKind::EndOfFile) break;
        if (depth == 0) {
            // A closing bracket at depth 0 belongs to the surrounding construct, such as the `)`
            // of a parameter list. Stopping here also keeps the unsigned `depth` from being
            // lowered below zero further down.
            if (is_closing(k) || k == TokenKind::Newline || k == TokenKind::Dedent) break;
            bool stop = false;
            switch (context) {
                case AnnotationContext::Parameter:
                    stop = k == TokenKind::Equal || k == TokenKind::Comma;
                    break;
                case AnnotationContext::Return:
                    stop = k == TokenKind::Colon;
                    break;
                case AnnotationContext::Variable:
                    stop = k == TokenKind::Equal || k == TokenKind::Semicolon;
                    break;
            }
            if (stop) break;
        }
        if (is_opening(k)) {
            ++depth;
        } else if (is_closing(k)) {
            --depth;
        }
        advance();
        ++skipped;
    }
    // An empty annotation, as in `x: = 1`, stops at once and is reported here.
    if (skipped == 0) return std::unexpected(error_at_current("expected an annotation"));
    return {};
}

// Converts an expression that has already been parsed into a target, recursing into starred and
// sequence elements. Names, attributes and subscripts map directly; anything else, such as a call
// or a literal, is an error placed on that element and not on the current token.
Result<TargetId, SyntaxError> PyParser::to_target(ExprId id) {
    const Expr& expr = builder_.tree().expr(id);
    switch (expr.kind()) {
        case ExprKind::Name:
            return builder_.add_target(Target::Name{std::get<Expr::Name>(expr.node).id});
        case ExprKind::Starred: {
            ExprId operand = std::get<Expr::Starred>(expr.node).value;
            auto inner = with_stack_headroom([&] { return to_target(operand); });
            if (!inner) return std::unexpected(std::move(inner.error()));
            return builder_.add_target(Target::Starred{*inner});
        }
        case ExprKind::Tuple:
        case ExprKind::List: {
            // Tuples and lists end up as the same Tuple target, so `[a, b] = v` and `a, b = v`
            // assign alike.
            ExprList elts = expr.kind() == ExprKind::Tuple ? std::get<Expr::Tuple>(expr.node).elts
                                                           : std::get<Expr::List>(expr.node).elts;
            // The recursive calls for nested sequences use the same target stack, so each level
            // needs its own mark: in `(a, (b, c))` the inner b and c must not appear among the
            // outer items.
            ScratchMark targets(target_scratch_);
            for (std::uint32_t i = 0; i < elts.count; ++i) {
                ExprId element = builder_.tree().list(elts)[i];
                auto t = with_stack_headroom([&] { return to_target(element); });
                if (!t) return std::unexpected(std::move(t.error()));
                target_scratch_.push_back(*t);
            }
            return builder_.add_target(Target::Tuple{builder_.list(targets.items())});
        }
        case ExprKind::Attribute: {
            const auto& a = std::get<Expr::Attribute>(expr.node);
            return builder_.add_target(Target::Attribute{a.attr, a.value});
        }
        case ExprKind::Subscript: {
            const auto& s = std::get<Expr::Subscript>(expr.node);
            return builder_.add_target(Target::Subscript{s.value, s.index});
        }
        default:
            return std::unexpected(error_at("cannot assign to this expression", expr.span));
    }
}

// Returns an expression, which parse_for then passes to to_target. Elements are read as atom
// expressions, leaving the `in` of the loop to the caller.
Result<ExprId, SyntaxError> PyParser::parse_target_list() {
    auto element = [&]() -> Result<ExprId, SyntaxError> {
        if (peek_kind() == TokenKind::Star) {
            advance();
            PY_TRY(ExprId operand, parse_atom_expr());
            SourceSpan span = span_of(operand);
            return builder_.add_expr(Expr::Starred{operand}, span);
        }
        return parse_atom_expr();
    };
    PY_TRY(ExprId first, element());
    if (peek_kind() != TokenKind::Comma) return first;
    const SourceSpan start = span_of(first);
    ScratchMark elts(expr_scratch_);
    expr_scratch_.push_back(first);
    while (peek_kind() == TokenKind::Comma) {
        advance();
        // A comma right before `in` ends the list, so `for x, in xs` unpacks through a Tuple with
        // one element, whereas `for x in xs` returns `x` itself.
        if (peek_kind() == TokenKind::KwIn) break;
        PY_TRY(ExprId e, element());
        expr_scratch_.push_back(e);
    }
    ExprList list = builder_.list(elts.items());
    return builder_.add_expr(Expr::Tuple{list}, span_from(start));
}

}  // namespace tw
