// The compilation of expressions, displays and comprehensions.
#include "base/panic.h"
#include "base/stack.h"
#include "python/compiler/compiler_internal.h"

namespace tw::pycompile {

namespace {

// Lowers expressions to instructions for a stack machine, appended to the current builder's `ir`.
// Operands are compiled before the instruction that consumes them, and an expression that
// completes leaves exactly one value on the stack. Payloads too large for an instruction go into
// side tables such as `flag_lists` or `functions`; their index is taken only after the
// subexpressions are compiled, because those may append to the same tables. Lambdas and
// comprehensions are compiled by a nested builder, whose finished code object is stored here
// before MakeFunction names it. A construct that is illegal where it stands becomes an instruction
// that raises when it is reached.
CodeConstant to_code_constant(const PyModuleTree& tree, const AstConstant& c) {
    CodeConstant k;
    k.kind = c.kind;
    k.flag = c.flag;
    k.int_value = c.int_value;
    k.float_value = c.float_value;
    // The text is copied out of the tree because the constant ends up in a code object, which must
    // not depend on the tree.
    if (present(c.text))
        k.text = std::string(tree.text(c.text));
    return k;
}

CodeConstant text_constant(std::string_view text) {
    CodeConstant c;
    c.kind = ConstantKind::Str;
    c.text = std::string(text);
    return c;
}

// BinaryOp carries its operator in the flag byte; f-strings use this one to join their parts.
constexpr std::uint8_t kAdd = static_cast<std::uint8_t>(BinaryOperator::Add);

}  // namespace

// Subexpressions re-enter through this function rather than through compile_expression_kind, so
// the stack headroom is looked after at every level of a deeply nested tree.
void PyCompiler::compile_expression(ExprId id) {
    with_stack_headroom([&] { compile_expression_kind(id); });
}

// Each case must keep the stack balanced: one new value on every path that goes on. The cases that
// emit a syntax error may return without pushing a value, since nothing after that instruction
// runs.
void PyCompiler::compile_expression_kind(ExprId id) {
    const Expr& expr = tree_.expr(id);
    const SourceSpan& span = expr.span;
    switch (expr.kind()) {
        case ExprKind::Constant:
            emit_const(to_code_constant(tree_, tree_.constant(std::get<Expr::Constant>(expr.node).value)), span);
            return;
        case ExprKind::JoinedStr:
            // Seeds a running string, so that every part is joined by the same Add and an f-string
            // with no parts still leaves a value. For f"a{x}", this constant is added to "a", and
            // that sum to the formatted x.
            emit_const(text_constant(""), span);
            for (const FStringPart& part : tree_.list(std::get<Expr::JoinedStr>(expr.node).parts)) {
                if (part.kind == FStringPart::Kind::Text) {
                    emit_const(text_constant(tree_.text(part.text)), span);
                } else {
                    compile_expression(part.expr);
                    FormatFieldInfo field;
                    // A replacement field of another kind keeps the default FormatFieldInfo,
                    // without spec or conversion.
                    if (part.kind == FStringPart::Kind::FormattedField) {
                        if (present(part.text))
                            field.spec = std::string(tree_.text(part.text));
                        // Going through unsigned char keeps a char with its high bit set from
                        // widening to a negative number.
                        if (part.conversion != 0)
                            field.conversion = static_cast<unsigned char>(part.conversion);
                    }
                    // Read after the field's expression is compiled: an f-string nested in it
                    // appends its own entries first, and an earlier index would point at one of
                    // those.
                    auto index = static_cast<std::uint32_t>(format_fields.size());
                    format_fields.push_back(std::move(field));
                    emit(PyOpcode::FormatValue, span, index);
                }
                emit(PyOpcode::BinaryOp, span, 0, 0, kAdd);
            }
            return;
        case ExprKind::Starred:
            emit_syntax_error("starred expressions are only supported in calls and assignments", span);
            return;
        case ExprKind::Name: emit_name(PyOpcode::LoadName, ctx_.name(std::get<Expr::Name>(expr.node).id), span); return;
        case ExprKind::NamedExpr: {
            auto& e = std::get<Expr::NamedExpr>(expr.node);
            NameId name = ctx_.name(e.target);
            compile_expression(e.value);
            // The store consumes one copy and the other stays as the value of the whole
            // expression.
            emit(PyOpcode::Copy, span, 1);
            switch (scope.kind) {
                case ScopeKind::Plain: store_name(name, span); break;
                case ScopeKind::Comprehension:
                    // Inside a comprehension the name belongs to the unit around it, not to the
                    // comprehension's own code. Names declared global or nonlocal there are tested
                    // first; anything else is stored by StoreEnclosing, with the scope's depth as
                    // second operand.
                    if (in(scope.globals, name))
                        emit_name(PyOpcode::StoreGlobal, name, span);
                    else if (in(scope.nonlocals, name))
                        emit_name(PyOpcode::StoreNonlocal, name, span);
                    else
                        emit(PyOpcode::StoreEnclosing, span, name, scope.depth);
                    break;
                case ScopeKind::ClassComprehension:
                    // The value has already been compiled, so its side effects happen before this
                    // error is raised.
                    emit_syntax_error("assignment expression within a comprehension cannot be used in a class body", span);
                    break;
            }
            return;
        }
        case ExprKind::List: compile_sequence_display(0, std::get<Expr::List>(expr.node).elts, span); return;
        case ExprKind::Tuple: compile_sequence_display(1, std::get<Expr::Tuple>(expr.node).elts, span); return;
        case ExprKind::Set: compile_sequence_display(2, std::get<Expr::Set>(expr.node).elts, span); return;
        case ExprKind::Dict: {
            std::vector<std::uint8_t> flags;
            for (const DictItem& item : tree_.list(std::get<Expr::Dict>(expr.node).items)) {
                if (present(item.key)) {
                    compile_expression(item.key);
                    compile_expression(item.value);
                    // The flag tells BuildDict how many stack values an item takes: 0 means a key
                    // and a value, 1 a single mapping to unpack. {a: 1, **b} gives flags 0, 1 and
                    // three values on the stack.
                    flags.push_back(0);
                } else {
                    compile_expression(item.value);
                    flags.push_back(1);
                }
            }
            auto index = static_cast<std::uint32_t>(flag_lists.size());
            flag_lists.push_back(std::move(flags));
            emit(PyOpcode::BuildDict, span, index);
            return;
        }
        case ExprKind::ListComp: {
            auto& e = std::get<Expr::ListComp>(expr.node);
            compile_comprehension(0, e.elt, kNoExpr, e.generators, span);
            return;
        }
        case ExprKind::SetComp: {
            auto& e = std::get<Expr::SetComp>(expr.node);
            compile_comprehension(1, e.elt, kNoExpr, e.generators, span);
            return;
        }
        case ExprKind::DictComp: {
            auto& e = std::get<Expr::DictComp>(expr.node);
            compile_comprehension(2, e.key, e.value, e.generators, span);
            return;
        }
        case ExprKind::GeneratorExp: {
            auto& e = std::get<Expr::GeneratorExp>(expr.node);
            compile_comprehension(3, e.elt, kNoExpr, e.generators, span);
            return;
        }
        case ExprKind::Yield: {
            if (!is_function) {
                emit_syntax_error("'yield' outside function", span);
                return;
            }
            auto value = std::get<Expr::Yield>(expr.node).value;
            if (present(value))
                compile_expression(value);
            else
                emit_const(CodeConstant{}, span);
            emit(PyOpcode::YieldValue, span);
            return;
        }
        case ExprKind::YieldFrom:
            if (!is_function) {
                emit_syntax_error("'yield from' outside function", span);
                return;
            }
            compile_expression(std::get<Expr::YieldFrom>(expr.node).value);
            emit(PyOpcode::GetIter, span);
            // The constant is the first value to be sent into the iterator, so YieldFrom finds
            // both the iterator and a value below it.
            emit_const(CodeConstant{}, span);
            // here() is read before the instruction is appended, so it is the index of YieldFrom
            // itself and the operand is the one after it: a YieldFrom at 7 gets 8.
            emit(PyOpcode::YieldFrom, span, here() + 1);
            return;
        case ExprKind::Await:
            if (!is_async) {
                emit_syntax_error("'await' outside async function", span);
                return;
            }
            compile_expression(std::get<Expr::Await>(expr.node).value);
            emit_await(span);
            return;
        case ExprKind::Attribute: {
            auto& e = std::get<Expr::Attribute>(expr.node);
            compile_expression(e.value);
            emit_name(PyOpcode::LoadAttr, ctx_.name(e.attr), span);
            return;
        }
        case ExprKind::Subscript: {
            auto& e = std::get<Expr::Subscript>(expr.node);
            compile_expression(e.value);
            compile_expression(e.index);
            emit(PyOpcode::LoadSubscr, span);
            return;
        }
        case ExprKind::Slice: {
            auto& e = std::get<Expr::Slice>(expr.node);
            // Only the bounds present are pushed, and the bits say which they are: 1 lower, 2
            // upper, 4 step. x[a::c] pushes two values with bits 5.
            std::uint8_t bits = 0;
            if (present(e.lower)) {
                compile_expression(e.lower);
                bits |= 1;
            }
            if (present(e.upper)) {
                compile_expression(e.upper);
                bits |= 2;
            }
            if (present(e.step)) {
                compile_expression(e.step);
                bits |= 4;
            }
            emit(PyOpcode::BuildSlice, span, 0, 0, bits);
            return;
        }
        case ExprKind::Call: compile_call(std::get<Expr::Call>(expr.node), span); return;
        case ExprKind::Lambda: {
            auto& e = std::get<Expr::Lambda>(expr.node);
            // Defaults are compiled into the enclosing unit, ahead of MakeFunction, so they are
            // evaluated once, when the lambda is created, and in the scope around it.
            std::uint32_t k = function_defaults(e.params);
            auto inner = nested();
            inner->is_function = true;
            inner->compile_expression(e.body);
            inner->emit(PyOpcode::ReturnValue, span);
            // finish_code leaves the inner builder spent, so nothing may be emitted to it after
            // this; it is released at once.
            CodeObjectPtr code = inner->finish_code(param_specs(e.params));
            inner.reset();
            auto index = static_cast<std::uint32_t>(functions.size());
            functions.push_back(IrFunction{std::move(code), k, ctx_.name("<lambda>")});
            emit(PyOpcode::MakeFunction, span, index);
            return;
        }
        case ExprKind::UnaryOp: {
            auto& e = std::get<Expr::UnaryOp>(expr.node);
            compile_expression(e.operand);
            emit(PyOpcode::UnaryOp, span, 0, 0, static_cast<std::uint8_t>(e.op));
            return;
        }
        case ExprKind::BinaryOp: {
            auto& e = std::get<Expr::BinaryOp>(expr.node);
            compile_expression(e.left);
            compile_expression(e.right);
            emit(PyOpcode::BinaryOp, span, 0, 0, static_cast<std::uint8_t>(e.op));
            return;
        }
        case ExprKind::IfExp: {
            auto& e = std::get<Expr::IfExp>(expr.node);
            compile_expression(e.test);
            // Both jumps start with an open target. The false test lands on the else arm, and the
            // end of the first arm jumps over it, so just one arm leaves its value.
            auto a = emit_jump(PyOpcode::PopJumpIfFalse, span);
            compile_expression(e.body);
            auto b = emit_jump(PyOpcode::Jump, span);
            patch_jump(a, here());
            compile_expression(e.orelse);
            patch_jump(b, here());
            return;
        }
        case ExprKind::BoolOp: {
            auto& e = std::get<Expr::BoolOp>(expr.node);
            compile_expression(e.left);
            // When the left operand decides the result, the jump keeps it as the value of the
            // expression; otherwise it is popped and the right operand takes its place.
            auto j = emit_jump(e.op == BoolOperator::And ? PyOpcode::JumpIfFalseOrPop : PyOpcode::JumpIfTrueOrPop, span);
            compile_expression(e.right);
            patch_jump(j, here());
            return;
        }
        case ExprKind::Compare: compile_compare(std::get<Expr::Compare>(expr.node), span); return;
    }
}

// Pushes the callee and then the arguments in source order, while `site` records how to read them.
// o.f(x, *y, k=1, **z) gives flags 0, 0, 1, 0, 1, a positional count of 3 and the keyword entries
// k and nameless.
void PyCompiler::compile_call(const Expr::Call& call, const SourceSpan& span) {
    IrCallSite site;
    PyOpcode op = PyOpcode::Call;
    if (auto* attr = std::get_if<Expr::Attribute>(&tree_.expr(call.func).node)) {
        compile_expression(attr->value);
        emit_name(PyOpcode::LoadMethod, ctx_.name(attr->attr), span);
        op = PyOpcode::CallMethod;
        // LoadMethod's receiver takes the first positional place, so the flags and the count start
        // with it already included.
        site.flags.push_back(0);
        site.positional_count = 1;
    } else {
        compile_expression(call.func);
    }
    for (const CallArg& arg : tree_.list(call.args)) {
        switch (arg.kind) {
            case CallArg::Kind::Positional:
                site.flags.push_back(0);
                ++site.positional_count;
                break;
            case CallArg::Kind::Starred:
                site.flags.push_back(1);
                // A starred argument counts as one positional here, however many values it spreads
                // into at run time.
                ++site.positional_count;
                break;
            case CallArg::Kind::Keyword:
                site.flags.push_back(0);
                site.keyword_names.emplace_back(true, ctx_.name(arg.name));
                break;
            case CallArg::Kind::DoubleStarred:
                site.flags.push_back(1);
                // The false marks an entry without a name; the 0 beside it is a filler and not a
                // NameId, although 0 is a valid one.
                site.keyword_names.emplace_back(false, 0);
                break;
        }
        compile_expression(arg.value);
    }
    // The site is kept local until now, so calls nested in the arguments have registered their own
    // sites by this point.
    emit_call(op, std::move(site), span);
}

// Evaluates each operand of a chain at most once and stops at the first false result. Only a chain
// of two or more comparisons needs the cleanup code at the end.
void PyCompiler::compile_compare(const Expr::Compare& cmp, const SourceSpan& span) {
    compile_expression(cmp.left);
    auto comparisons = tree_.list(cmp.comparators);
    std::vector<std::uint32_t> cleanup;
    for (std::size_t i = 0; i < comparisons.size(); ++i) {
        compile_expression(comparisons[i].value);
        auto op = static_cast<std::uint8_t>(comparisons[i].op);
        if (i + 1 == comparisons.size()) {
            emit(PyOpcode::CompareOp, span, 0, 0, op);
        } else {
            // For a < b < c the stack goes from a, b to b, a and then b, a, b. The comparison
            // leaves b below its result, ready to be the left operand of the next one.
            emit(PyOpcode::Swap, span, 2);
            emit(PyOpcode::Copy, span, 2);
            emit(PyOpcode::CompareOp, span, 0, 0, op);
            // A true result is popped, which leaves only the middle operand; a false one is kept
            // and jumps to the cleanup with that operand still beneath it.
            cleanup.push_back(emit_jump(PyOpcode::JumpIfFalseOrPop, span));
        }
    }
    if (cleanup.empty())
        return;
    // The full chain ends with just its result on the stack, so it must skip the cleanup, which
    // would otherwise take a value that is not its own.
    auto e = emit_jump(PyOpcode::Jump, span);
    auto c = here();
    // Reached with b and the false result on the stack: the swap brings b to the top and the pop
    // drops it, leaving the result alone.
    emit(PyOpcode::Swap, span, 2);
    emit(PyOpcode::PopTop, span);
    for (auto j : cleanup)
        patch_jump(j, c);
    patch_jump(e, here());
}

// `kind` is 0 list, 1 tuple, 2 set. This differs from the numbering of compile_comprehension,
// where 1 is a set and 2 a dict.
void PyCompiler::compile_sequence_display(std::uint8_t kind, ExprList elements, const SourceSpan& span) {
    std::vector<std::uint8_t> flags;
    bool any_starred = false;
    for (ExprId e : tree_.list(elements)) {
        // Starred elements are unwrapped here, because compile_expression turns a starred
        // expression into a syntax error.
        if (auto* s = std::get_if<Expr::Starred>(&tree_.expr(e).node)) {
            compile_expression(s->value);
            flags.push_back(1);
            any_starred = true;
        } else {
            compile_expression(e);
            flags.push_back(0);
        }
    }
    // With a starred element the final size is unknown until run time, so the flags go along
    // instead of a count: [a, *b] passes 0, 1.
    if (any_starred) {
        auto index = static_cast<std::uint32_t>(flag_lists.size());
        flag_lists.push_back(std::move(flags));
        emit(PyOpcode::BuildUnpacked, span, index, 0, kind);
        return;
    }
    // Indexed by `kind`, so the order must match the numbers that the callers pass.
    static constexpr PyOpcode kBuild[] = {PyOpcode::BuildList, PyOpcode::BuildTuple, PyOpcode::BuildSet};
    emit(kBuild[kind], span, static_cast<std::uint32_t>(flags.size()));
}

// Compiles the comprehension as a function of one argument, the iterator of its first clause, and
// then emits the call to it in the enclosing unit.
void PyCompiler::compile_comprehension(std::uint8_t kind, ExprId element, ExprId value,
                                       NodeList<Comprehension> clauses, const SourceSpan& span) {
    auto inner = nested();
    inner->is_function = true;
    inner->scope = comprehension_scope();
    // The container is held in a name instead of on the stack, so the innermost step can reach it
    // however many iterators lie above. The dollar sign keeps the name apart from any Python
    // identifier.
    NameId result = ctx_.name("$__tarnwick_comprehension_result");
    switch (kind) {
        case 0:
            inner->emit(PyOpcode::BuildList, span, 0);
            inner->emit_name(PyOpcode::StoreName, result, span);
            break;
        case 1:
            inner->emit(PyOpcode::BuildSet, span, 0);
            inner->emit_name(PyOpcode::StoreName, result, span);
            break;
        case 2: {
            auto index = static_cast<std::uint32_t>(inner->flag_lists.size());
            // An empty flag list means no items, hence an empty dict. It belongs to the inner
            // builder's table, because the instruction that refers to it is emitted there.
            inner->flag_lists.emplace_back();
            inner->emit(PyOpcode::BuildDict, span, index);
            inner->emit_name(PyOpcode::StoreName, result, span);
            break;
        }
        default: break;
    }
    auto list = tree_.list(clauses);
    expect(!list.empty(), "a comprehension has a clause");
    inner->compile_comprehension_loop(kind, element, value, list, 0, result, span);
    // A generator has no container to return; its values leave through YieldValue, and this
    // constant only gives ReturnValue something to take.
    if (kind == 3) {
        inner->emit_const(CodeConstant{}, span);
    } else {
        inner->emit_name(PyOpcode::LoadName, result, span);
    }
    inner->emit(PyOpcode::ReturnValue, span);
    CodeObjectPtr code = inner->finish_code({ParamSpec{ctx_.name(".0"), false, ParamKind::PositionalOnly}});
    inner.reset();
    static constexpr std::string_view kNames[] = {"<comprehension>", "<comprehension>", "<dictcomp>", "<genexpr>"};
    auto index = static_cast<std::uint32_t>(functions.size());
    functions.push_back(IrFunction{std::move(code), 0, ctx_.name(kNames[kind])});
    emit(PyOpcode::MakeFunction, span, index);
    // Compiled by the enclosing builder, not by `inner`: the first iterable is evaluated in the
    // surrounding scope and right away, even for a generator expression. The iterables of later
    // clauses are evaluated inside the function.
    compile_expression(list[0].iter);
    emit(PyOpcode::GetIter, span);
    emit_simple_call(1, span);
}

// Emits the loop of clause `i` and recurses for the next, so the clauses nest from left to right
// and the element is compiled in the innermost. No LoopRecord is pushed, since break and continue
// are statements and cannot occur inside an expression.
void PyCompiler::compile_comprehension_loop(std::uint8_t kind, ExprId element, ExprId value,
                                            std::span<const Comprehension> clauses, std::size_t i,
                                            NameId result, const SourceSpan& span) {
    const Comprehension& clause = clauses[i];
    if (i == 0) {
        // The argument is already an iterator, as the caller applied GetIter to it.
        emit_name(PyOpcode::LoadName, ctx_.name(".0"), span);
    } else {
        compile_expression(clause.iter);
        emit(PyOpcode::GetIter, span);
    }
    auto start = here();
    auto f = emit_jump(PyOpcode::ForIter, span);
    compile_store(clause.target, span);
    for (ExprId cond : tree_.list(clause.ifs)) {
        compile_expression(cond);
        // A failed filter returns to this clause's ForIter, whose index is known, so there is
        // nothing to patch. The condition has been popped by then and the iterator is on top
        // again.
        emit(PyOpcode::PopJumpIfFalse, span, start);
    }
    if (i + 1 < clauses.size()) {
        with_stack_headroom([&] { compile_comprehension_loop(kind, element, value, clauses, i + 1, result, span); });
    } else {
        switch (kind) {
            case 0:
            case 1:
                compile_expression(element);
                emit_name(PyOpcode::LoadName, result, span);
                emit_name(PyOpcode::LoadAttr, ctx_.name(kind == 0 ? "append" : "add"), span);
                // The element was evaluated before the method was loaded, so the swap puts the
                // callable beneath its argument, as the call expects.
                emit(PyOpcode::Swap, span, 2);
                emit_simple_call(1, span);
                // Drops what append or add returns, so that the iterator is on top when the loop
                // jumps back.
                emit(PyOpcode::PopTop, span);
                break;
            case 2:
                // The key is evaluated before the value; the store takes value, dict, key.
                compile_expression(element);
                compile_expression(value);
                // From key, value the stack becomes value, key, then value, key, dict, and after
                // the second swap value, dict, key.
                emit(PyOpcode::Swap, span, 2);
                emit_name(PyOpcode::LoadName, result, span);
                emit(PyOpcode::Swap, span, 2);
                emit(PyOpcode::StoreSubscr, span);
                break;
            default:
                compile_expression(element);
                emit(PyOpcode::YieldValue, span);
                // Resuming the generator leaves the sent value on the stack; it is discarded.
                emit(PyOpcode::PopTop, span);
                break;
        }
    }
    emit(PyOpcode::Jump, span, start);
    // The exit lands on whatever is emitted next. For an inner clause that is the back jump of the
    // clause around it, so running out of inner items moves the outer loop on by one.
    patch_jump(f, here());
}

}  // namespace tw::pycompile
