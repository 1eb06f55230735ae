// The code builder and the compilation of statements.
#include <algorithm>
#include <iterator>
#include <fmt/format.h>

#include "base/panic.h"
#include "base/stack.h"
#include "python/compiler/compiler.h"
#include "python/compiler/compiler_internal.h"
#include "python/front/parser.h"

namespace tw::pycompile {

// ---------------------------------------------------------------------------------------------
// Compilation context

CompileContext::CompileContext(const PyModuleTree& t, CodeHost& h) : tree(t), host(h) {
    // Zero marks a text whose name has not been looked up yet. Entries hold the name id plus one,
    // as name(TextId) writes them.
    by_text_.assign(t.text_count(), 0);
    std::uint64_t nodes = t.stmt_count() + t.expr_count() + t.target_count();
    // The instruction budget grows with the size of the tree, counted in statements, expressions
    // and targets, and stops growing at kMaxInstructions.
    instruction_limit = std::min(PyCompiler::kMaxInstructions,
                                 PyCompiler::kBaseInstructions + PyCompiler::kInstructionsPerNode * nodes);
}

NameId CompileContext::name(std::string_view text) {
    // An id is the position of the text in names_. Ids therefore run from 0 without gaps, the same
    // text gets the same id each time, and symbol() can turn an id back into its text by indexing.
    if (auto it = index_.find(text); it != index_.end())
        return it->second;
    auto id = static_cast<NameId>(names_.size());
    names_.emplace_back(text);
    index_.emplace(names_.back(), id);
    return id;
}

// Caches the lookup by text id so that a repeated identifier costs one array read. The entry is
// the name id plus one: the first name has id 0, is stored as 1 and comes back as 1 - 1 = 0. A
// text id past the table, which was sized when the context was built, takes the lookup by string
// instead.
NameId CompileContext::name(TextId id) {
    auto i = static_cast<std::size_t>(std::to_underlying(id));
    if (i >= by_text_.size())
        return name(tree.text(id));
    if (by_text_[i] == 0)
        by_text_[i] = name(tree.text(id)) + 1;
    return by_text_[i] - 1;
}

// Interns a name with the host on first use only. The table grows to names_.size(), which covers
// any id handed out by name(). Entries hold the symbol plus one, with 0 for not yet asked and
// kNoSymbol for an intern that failed, so a failure is not tried again.
std::uint32_t CompileContext::symbol(NameId id) {
    if (symbols_.size() <= id)
        symbols_.resize(names_.size(), 0);
    if (symbols_[id] == 0) {
        std::uint32_t s = host.intern(names_[id]);
        // A failed intern is remembered as such: the host has recorded the error already.
        symbols_[id] = s == kNoSymbol ? kNoSymbol : s + 1;
    }
    return symbols_[id] == kNoSymbol ? kNoSymbol : symbols_[id] - 1;
}

// ---------------------------------------------------------------------------------------------
// Bookkeeping

std::uint32_t PyCompiler::emit(PyOpcode op, const SourceSpan& span, std::uint32_t a, std::uint32_t b,
                               std::uint8_t flag) {
    // The returned index is the position of the new instruction, which callers keep for patch_jump
    // and patch_handler. The emitted count sits in the shared context, so it covers nested
    // function and class bodies as well as this one.
    auto index = here();
    ir.push_back(IrInstr{op, flag, a, b, span});
    ++ctx_.emitted;
    return index;
}

namespace {

// Lists the operations whose operand a is a jump target that may be filled in later. SetupExcept
// also has a target but goes through patch_handler, so that a handler index and a jump index
// cannot be mixed up unnoticed.
bool is_patchable_jump(PyOpcode op) {
    switch (op) {
        case PyOpcode::ForIter:
        case PyOpcode::Jump:
        case PyOpcode::JumpIfFalseOrPop:
        case PyOpcode::JumpIfTrueOrPop:
        case PyOpcode::PopJumpIfFalse: return true;
        default: return false;
    }
}

CodeConstant none_constant() { return CodeConstant{}; }

CodeConstant bool_constant(bool b) {
    CodeConstant c;
    c.kind = ConstantKind::Bool;
    c.flag = b;
    return c;
}

}  // namespace

// Targets are instruction indexes in this body. A target is usually here(), the index of an
// instruction not yet emitted, so something must still follow it; bodies end in a Halt or
// ReturnValue for that.
void PyCompiler::patch_jump(std::uint32_t index, std::uint32_t target) {
    if (index >= ir.size() || !is_patchable_jump(ir[index].op))
        panic("compiler attempted to patch a non-jump operation");
    ir[index].a = target;
}

void PyCompiler::patch_handler(std::uint32_t index, std::uint32_t target) {
    if (index >= ir.size() || ir[index].op != PyOpcode::SetupExcept)
        panic("compiler attempted to patch a non-handler operation");
    ir[index].a = target;
}

// Hands the record to the caller because its break jumps are still open: they can only be patched
// once the loop's else clause has been compiled.
LoopRecord PyCompiler::pop_loop() {
    expect(!loops.empty(), "a loop was pushed");
    LoopRecord record = std::move(loops.back());
    loops.pop_back();
    return record;
}

// Sends the breaks to the next instruction to be emitted, so it has to be called after the else
// clause, which a break skips.
void PyCompiler::patch_breaks(const LoopRecord& record) {
    for (auto j : record.break_jumps)
        patch_jump(j, here());
}

// A compile error becomes an instruction in the code and does not stop compilation. The operand is
// the index of the message in syntax_messages; the statements around it are compiled as usual.
std::uint32_t PyCompiler::emit_syntax_error(std::string_view message, const SourceSpan& span) {
    auto index = static_cast<std::uint32_t>(syntax_messages.size());
    syntax_messages.emplace_back(message);
    return emit(PyOpcode::RaiseSyntaxError, span, index);
}

// Each call appends its own entry, so equal constants are not shared at this stage.
std::uint32_t PyCompiler::emit_const(CodeConstant c, const SourceSpan& span) {
    auto index = static_cast<std::uint32_t>(constants.size());
    constants.push_back(std::move(c));
    return emit(PyOpcode::LoadConst, span, index);
}

std::uint32_t PyCompiler::emit_call(PyOpcode op, IrCallSite site, const SourceSpan& span) {
    auto index = static_cast<std::uint32_t>(call_sites.size());
    call_sites.push_back(std::move(site));
    return emit(op, span, index);
}

// Builds a call site of plain positional arguments, one zero flag for each. The callee and exactly
// that many arguments must already have been pushed, callee first.
std::uint32_t PyCompiler::emit_simple_call(std::uint32_t positional, const SourceSpan& span) {
    IrCallSite site;
    site.flags.assign(positional, 0);
    site.positional_count = positional;
    return emit_call(PyOpcode::Call, std::move(site), span);
}

void PyCompiler::emit_await(const SourceSpan& span) {
    // None is the first value sent into the awaited object.
    emit_const(CodeConstant{}, span);
    // The operand is the index of the instruction after YieldFrom. here() is read before the
    // instruction is added: with the constant at 10, YieldFrom lands at 11 and its operand is 12.
    emit(PyOpcode::YieldFrom, span, here() + 1);
}

// Leaves an async with block without an exception: calls __aexit__(None, None, None), awaits it
// and drops the result. The context manager is loaded from the hidden name that compile_async_with
// stored, so nothing is expected on the stack. The loop count and the call's argument count must
// agree.
void PyCompiler::emit_async_exit_call(NameId context, const SourceSpan& span) {
    emit_name(PyOpcode::LoadName, context, span);
    emit_name(PyOpcode::LoadAttr, ctx_.name("__aexit__"), span);
    for (int i = 0; i < 3; ++i)
        emit_const(none_constant(), span);
    emit_simple_call(3, span);
    emit_await(span);
    emit(PyOpcode::PopTop, span);
}

// PopExcept; for an `except ... as name` clause it also unbinds the name (flag 1, the name as
// operand), as Python does when a handler is left, without an instruction of its own.
void PyCompiler::emit_pop_except(const UnwindEntry& entry, const SourceSpan& span) {
    if (entry.unbinds)
        emit(PyOpcode::PopExcept, span, entry.bound, 0, 1);
    else
        emit(PyOpcode::PopExcept, span);
}

// Emits the cleanups for leaving every region above depth_to, innermost first, without a jump of
// its own. With three entries and depth_to 1 it handles entry 2, then entry 1, and leaves entry 0
// alone. Callers add the jump or return that follows.
void PyCompiler::unwind_to(std::uint32_t depth_to, const SourceSpan& span) {
    expect(depth_to <= unwind.size(), "unwinding past the top of the unwind stack");
    // The loop works on a copy because compiling a finally body pushes and pops entries on unwind,
    // and may call this method again, while entry is still being read.
    std::vector<UnwindEntry> saved = unwind;
    for (std::size_t i = saved.size(); i-- > depth_to;) {
        const UnwindEntry& entry = saved[i];
        // While a cleanup is compiled, only the regions around it are left to unwind: an
        // early exit inside an inlined finally body runs the cleanups outside its try
        // statement, and those only.
        unwind.resize(i);
        switch (entry.kind) {
            case UnwindEntry::Kind::WithExit:
                // The block goes before the exit call, so that an exception raised by the exit
                // does not land in the handler of the same with statement.
                emit(PyOpcode::PopBlock, span);
                emit(PyOpcode::WithExit, span);
                break;
            case UnwindEntry::Kind::AsyncWithExit:
                emit(PyOpcode::PopBlock, span);
                emit_async_exit_call(entry.context, span);
                break;
            // No PopBlock here: this entry stands for an exception being handled, not for an
            // installed handler.
            case UnwindEntry::Kind::ExceptHandler: emit_pop_except(entry, span); break;
            case UnwindEntry::Kind::Finally:
                // The region's own handler goes first: an exception raised by the finally
                // body or after the jump must not land in the handler of the region left.
                if (entry.handler_active)
                    emit(PyOpcode::PopBlock, span);
                compile_finally_copy(entry);
                break;
        }
    }
    // The early exit leaves the regions only at run time. The statements compiled next are still
    // inside them, so the compile-time stack goes back to what it was.
    unwind = std::move(saved);
}

// A finally body inlined by an early exit. Loops opened inside its try statement (a return
// may leave them) are out of its reach: a break or continue in it belongs to a loop around the
// try statement.
void PyCompiler::compile_finally_copy(const UnwindEntry& entry) {
    // entry.loop_depth is the number of loops open when the try statement was entered. With a try
    // inside one loop and a return from a second loop within the try, loops has two records and
    // loop_depth is 1: the inner record is set aside, and a break in the finally body finds the
    // outer loop.
    expect(entry.loop_depth <= loops.size(), "finally body outside its loops");
    std::vector<LoopRecord> inner(std::make_move_iterator(loops.begin() + entry.loop_depth),
                                  std::make_move_iterator(loops.end()));
    loops.resize(entry.loop_depth);
    // The body is compiled afresh for each exit that needs it, so one finally clause can appear
    // several times in the instructions, each copy with its own jumps.
    compile_body(entry.finally_body);
    expect(loops.size() == entry.loop_depth, "finally body left a loop open");
    // The records come back in their old order because the loops are still being compiled and will
    // collect more break jumps.
    std::move(inner.begin(), inner.end(), std::back_inserter(loops));
}

bool PyCompiler::in(const std::vector<NameId>& set, NameId name) const {
    return std::find(set.begin(), set.end(), name) != set.end();
}

// A name declared twice is kept once. The sets are read as each store or delete is compiled, so a
// declaration affects the choice of instruction only from this point on.
void PyCompiler::declare(std::vector<NameId>& set, TextList names) {
    for (TextId t : tree_.list(names)) {
        NameId n = ctx_.name(t);
        if (!in(set, n))
            set.push_back(n);
    }
}

// Picks the instruction by the declarations seen so far in this body. A name in both sets is
// treated as global.
void PyCompiler::store_name(NameId name, const SourceSpan& span) {
    if (in(globals, name))
        emit_name(PyOpcode::StoreGlobal, name, span);
    else if (in(nonlocals, name))
        emit_name(PyOpcode::StoreNonlocal, name, span);
    else
        emit_name(PyOpcode::StoreName, name, span);
}

// Returns the text of the body's first statement when that is a bare string constant, and null
// otherwise, also for an empty body. The statement is only read, not removed, so compile_body
// still compiles it.
std::shared_ptr<const std::string> PyCompiler::body_docstring(StmtList body) const {
    if (body.empty())
        return nullptr;
    const Stmt& first = tree_.stmt(tree_.list(body)[0]);
    auto* e = std::get_if<Stmt::Expr>(&first.node);
    if (e == nullptr)
        return nullptr;
    auto* c = std::get_if<Expr::Constant>(&tree_.expr(e->value).node);
    if (c == nullptr)
        return nullptr;
    const AstConstant& k = tree_.constant(c->value);
    if (k.kind != ConstantKind::Str)
        return nullptr;
    return std::make_shared<const std::string>(tree_.text(k.text));
}

// Shares the context, and with it the names and the instruction budget, and carries the depth over
// so that the nesting limit spans function and class boundaries. Open loops, unwind entries and
// global or nonlocal declarations are not passed on: a break in a nested function cannot reach a
// loop outside it.
std::unique_ptr<PyCompiler> PyCompiler::nested() const {
    auto c = std::make_unique<PyCompiler>(ctx_);
    c->depth = depth;
    return c;
}

// Works out the scope for a comprehension that appears directly in the code being compiled. The
// class body test comes first; otherwise the result depends on whether this compiler is itself
// compiling a comprehension.
ComprehensionScope PyCompiler::comprehension_scope() const {
    ComprehensionScope s;
    if (is_class_body) {
        s.kind = ScopeKind::ClassComprehension;
        s.depth = 1;
        s.globals = globals;
        s.nonlocals = nonlocals;
    } else if (scope.kind == ScopeKind::ClassComprehension) {
        s.kind = ScopeKind::ClassComprehension;
    } else if (scope.kind == ScopeKind::Comprehension) {
        s.kind = ScopeKind::Comprehension;
        // Each comprehension nested in another is one level further from the body that holds the
        // declarations: 1 for the outermost, 2 for one inside it. The count sticks at the maximum
        // rather than wrapping to 0.
        s.depth = scope.depth == UINT32_MAX ? UINT32_MAX : scope.depth + 1;
        // Declarations come from the scope this comprehension was given, not from its own sets, so
        // they reach any nesting level unchanged.
        s.globals = scope.globals;
        s.nonlocals = scope.nonlocals;
    } else {
        s.kind = ScopeKind::Comprehension;
        s.depth = 1;
        s.globals = globals;
        s.nonlocals = nonlocals;
    }
    return s;
}

CodeObjectPtr PyCompiler::finish_code(const std::vector<ParamSpec>& params) {
    // A class body is tested before a function body; code that is neither is a module.
    CodeKind kind = is_class_body ? CodeKind::ClassBody : is_function ? CodeKind::FunctionBody : CodeKind::ModuleBody;
    return lower_code(*this, ctx_, params, kind);
}

// An empty list emits nothing, which lets callers pass a missing else or finally clause without
// testing for it.
void PyCompiler::compile_body(StmtList body) {
    for (StmtId s : tree_.list(body))
        compile_statement(s);
}

// ---------------------------------------------------------------------------------------------
// Statements

void PyCompiler::compile_statement(StmtId id) {
    // Statement compilation recurses through bodies, so each level first makes sure of native
    // stack space. Past either limit the statement is replaced by a syntax error instruction and
    // its children are not visited, which ends the recursion.
    with_stack_headroom([&] {
        if (depth >= kMaxNesting) {
            emit_syntax_error("compiler structural nesting limit exceeded", tree_.stmt(id).span);
            return;
        }
        if (ctx_.over_limit()) {
            emit_syntax_error("compiled code too large", tree_.stmt(id).span);
            return;
        }
        // The depth is raised only around the nested work and lowered again, so siblings are
        // compiled at the same depth. nested() copies the current value into inner bodies.
        ++depth;
        compile_statement_kind(id);
        --depth;
    });
}

void PyCompiler::compile_statement_kind(StmtId id) {
    const Stmt& stmt = tree_.stmt(id);
    const SourceSpan& span = stmt.span;
    switch (stmt.kind()) {
        case StmtKind::Import:
            for (const ImportAlias& alias : tree_.list(std::get<Stmt::Import>(stmt.node).names)) {
                std::string_view path = tree_.text(alias.path);
                std::string_view bind = tree_.text(alias.bind);
                // Compares the part of the path before the first dot with the bound name. For
                // "import a.b" the path is "a.b" and the name "a", giving flag 1; for "import a.b
                // as c" it is 0. A path without a dot is compared whole.
                bool top_level = path.substr(0, path.find('.')) == bind;
                emit(PyOpcode::ImportModule, span, ctx_.name(alias.path), 0, top_level ? 1 : 0);
                emit_name(PyOpcode::StoreName, ctx_.name(alias.bind), span);
            }
            return;
        case StmtKind::ImportFrom: {
            auto& s = std::get<Stmt::ImportFrom>(stmt.node);
            // A __future__ import produces no instructions and binds no names.
            if (tree_.text(s.module) == "__future__")
                return;
            emit(PyOpcode::ImportModule, span, ctx_.name(s.module), 0, 0);
            for (const ImportAlias& alias : tree_.list(s.names)) {
                emit_name(PyOpcode::ImportFrom, ctx_.name(alias.path), span);
                emit_name(PyOpcode::StoreName, ctx_.name(alias.bind), span);
            }
            // The module stays on the stack below each imported name while the names are stored,
            // and is dropped once at the end.
            emit(PyOpcode::PopTop, span);
            return;
        }
        case StmtKind::ImportStar:
            emit(PyOpcode::ImportModule, span, ctx_.name(std::get<Stmt::ImportStar>(stmt.node).module), 0, 0);
            emit(PyOpcode::ImportStar, span);
            return;
        case StmtKind::Assign: {
            auto& s = std::get<Stmt::Assign>(stmt.node);
            compile_expression(s.value);
            auto targets = tree_.list(s.targets);
            for (std::size_t i = 0; i < targets.size(); ++i) {
                // Every store consumes one value, so each target but the last gets a copy. "a = b
                // = v" becomes: v, copy, store a, store b, with the targets stored from left to
                // right.
                if (i + 1 < targets.size())
                    emit(PyOpcode::Copy, span, 1);
                compile_store(targets[i], span);
            }
            return;
        }
        case StmtKind::AugAssign: compile_aug_assign(std::get<Stmt::AugAssign>(stmt.node), span); return;
        case StmtKind::Delete: compile_delete(std::get<Stmt::Delete>(stmt.node).target, span); return;
        case StmtKind::Expr:
            compile_expression(std::get<Stmt::Expr>(stmt.node).value);
            emit(PyOpcode::ExprStatement, span);
            return;
        case StmtKind::If: {
            auto& s = std::get<Stmt::If>(stmt.node);
            compile_expression(s.test);
            auto a = emit_jump(PyOpcode::PopJumpIfFalse, span);
            compile_body(s.body);
            // Keeps the taken branch out of the else clause. Without an else clause both jumps end
            // up at the instruction right after this one.
            auto b = emit_jump(PyOpcode::Jump, span);
            patch_jump(a, here());
            compile_body(s.orelse);
            patch_jump(b, here());
            return;
        }
        case StmtKind::While: {
            auto& s = std::get<Stmt::While>(stmt.node);
            // The loop restarts before the test, so that a continue evaluates the condition again.
            auto start = here();
            compile_expression(s.test);
            auto a = emit_jump(PyOpcode::PopJumpIfFalse, span);
            compile_loop(start, a, s.body, s.orelse, false, span);
            return;
        }
        case StmtKind::For: {
            auto& s = std::get<Stmt::For>(stmt.node);
            compile_expression(s.iter);
            emit(PyOpcode::GetIter, span);
            // The restart point lies after GetIter: the iterable is evaluated once, and later
            // passes only ask the same iterator for its next value.
            auto start = here();
            // When the iterator runs out, control goes to the else clause with no PopTop emitted
            // there, so ForIter has to drop the iterator itself on that path. A break pops it
            // explicitly.
            auto a = emit_jump(PyOpcode::ForIter, span);
            compile_store(s.target, span);
            compile_loop(start, a, s.body, s.orelse, true, span);
            return;
        }
        case StmtKind::AsyncFor: compile_async_for(std::get<Stmt::AsyncFor>(stmt.node), span); return;
        case StmtKind::FunctionDef: compile_function_def(std::get<Stmt::FunctionDef>(stmt.node), span); return;
        case StmtKind::ClassDef: compile_class_def(std::get<Stmt::ClassDef>(stmt.node), span); return;
        case StmtKind::Decorated: compile_decorated(std::get<Stmt::Decorated>(stmt.node), span); return;
        case StmtKind::AnnAssign: {
            auto& s = std::get<Stmt::AnnAssign>(stmt.node);
            // An annotation without a value, such as "x: int", emits nothing; the annotation
            // itself is not compiled here in either case.
            if (present(s.value)) {
                compile_expression(s.value);
                compile_store(s.target, span);
            }
            return;
        }
        case StmtKind::Return: {
            if (!is_function) {
                emit_syntax_error("'return' outside function", span);
                return;
            }
            auto value = std::get<Stmt::Return>(stmt.node).value;
            if (present(value))
                compile_expression(value);
            else
                emit_const(none_constant(), span);
            // The return value waits on the stack while the cleanups run. Counting it lets a break
            // or continue inside an inlined finally body know that it has to pop the value.
            ++structural_values;
            unwind_to(0, span);
            --structural_values;
            emit(PyOpcode::ReturnValue, span);
            return;
        }
        case StmtKind::Break:
        case StmtKind::Continue: compile_loop_exit(stmt.kind() == StmtKind::Break, span); return;
        case StmtKind::Global: declare(globals, std::get<Stmt::Global>(stmt.node).names); return;
        case StmtKind::Nonlocal:
            if (!is_function)
                emit_syntax_error("nonlocal declaration at module scope", span);
            else
                declare(nonlocals, std::get<Stmt::Nonlocal>(stmt.node).names);
            return;
        case StmtKind::Pass: return;
        case StmtKind::Assert: {
            auto& s = std::get<Stmt::Assert>(stmt.node);
            compile_expression(s.test);
            // A true test stays on the stack and jumps; a false one is popped and execution falls
            // into the raising path.
            auto a = emit_jump(PyOpcode::JumpIfTrueOrPop, span);
            emit_const(bool_constant(false), span);
            if (present(s.msg))
                compile_expression(s.msg);
            else
                emit_const(none_constant(), span);
            emit(PyOpcode::RaiseAssertionError, span);
            auto p = emit(PyOpcode::PopTop, span);
            // The jump lands on the PopTop, which removes the test value it kept. The raising path
            // does not get that far.
            patch_jump(a, p);
            return;
        }
        case StmtKind::Try: compile_try(std::get<Stmt::Try>(stmt.node), span); return;
        case StmtKind::Raise: {
            auto& s = std::get<Stmt::Raise>(stmt.node);
            if (!present(s.exc)) {
                // Flag 0 means there is no operand: a bare raise concerns the exception being
                // handled. With flag 1 the exception is taken from the stack.
                emit(PyOpcode::Raise, span, 0, 0, 0);
            } else if (present(s.cause)) {
                compile_expression(s.exc);
                compile_expression(s.cause);
                emit(PyOpcode::RaiseFrom, span);
            } else {
                compile_expression(s.exc);
                emit(PyOpcode::Raise, span, 0, 0, 1);
            }
            return;
        }
        case StmtKind::With: compile_with(std::get<Stmt::With>(stmt.node), span); return;
        case StmtKind::AsyncWith: compile_async_with(std::get<Stmt::AsyncWith>(stmt.node), span); return;
    }
}

// Shared tail of while and for loops. The caller has emitted the test or ForIter and passes its
// open jump as exit_jump. Normal exhaustion goes to the else clause, a break goes past it.
void PyCompiler::compile_loop(std::uint32_t start, std::uint32_t exit_jump, StmtList body, StmtList orelse,
                              bool pops_iterator, const SourceSpan& span) {
    // The record notes how many unwind entries and structural stack values existed before the
    // loop, so that a loop exit knows how much to undo. The iterator is not part of that count;
    // pops_iterator says that there is one more value.
    loops.push_back(LoopRecord{{}, start, static_cast<std::uint32_t>(unwind.size()), pops_iterator, structural_values});
    if (pops_iterator)
        ++structural_values;
    compile_body(body);
    if (pops_iterator)
        --structural_values;
    emit(PyOpcode::Jump, span, start);
    // The loop is closed before its else clause is compiled, so a break in the else clause belongs
    // to the next loop out.
    LoopRecord record = pop_loop();
    patch_jump(exit_jump, here());
    compile_body(orelse);
    patch_breaks(record);
}

// Emits the code for break and continue: first it drops stack values the loop does not own, then
// runs the cleanups of regions entered inside the loop, then jumps.
void PyCompiler::compile_loop_exit(bool is_break, const SourceSpan& span) {
    if (loops.empty()) {
        emit_syntax_error(is_break ? "'break' outside loop" : "'continue' outside loop", span);
        return;
    }
    // An index is kept rather than a reference, because a finally body compiled by unwind_to may
    // push loops of its own and move the records.
    std::size_t loop = loops.size() - 1;
    // A break or continue in a finally body run by a return abandons the return, and the loops
    // the return was leaving: their values go before the loop's own cleanups run.
    const std::uint32_t kept = loops[loop].values_below + (loops[loop].pops_iterator ? 1 : 0);
    expect(structural_values >= kept, "loop exit below its loop's values");
    const std::uint32_t saved = structural_values;
    // Take a for loop whose try body returns from a second for loop, and whose finally body
    // continues the first. Two iterators and the return value make 3 structural values; kept is 0
    // + 1, so two pops remove the return value and the inner iterator.
    for (; structural_values > kept; --structural_values)
        emit(PyOpcode::PopTop, span);
    unwind_to(loops[loop].unwind_depth, span);
    // The pops belong to this exit only. Code compiled after it is reached by other paths, on
    // which the values are still present.
    structural_values = saved;
    if (!is_break) {
        // The iterator is left in place, since the target of a for loop's continue is its ForIter.
        emit(PyOpcode::Jump, span, loops[loop].continue_target);
        return;
    }
    // The iterator stays on the stack while the cleanups run: a finally body inlined above
    // may still continue the loop, or raise into a handler inside it.
    if (loops[loop].pops_iterator)
        emit(PyOpcode::PopTop, span);
    // The end of the loop is not known yet; patch_breaks fills in the target.
    auto j = emit_jump(PyOpcode::Jump, span);
    loops[loop].break_jumps.push_back(j);
}

// The object and index of the target are evaluated once and copied, so that their side effects do
// not happen twice. The old value is loaded before the right-hand side is evaluated.
void PyCompiler::compile_aug_assign(const Stmt::AugAssign& s, const SourceSpan& span) {
    auto op = static_cast<std::uint8_t>(s.op);
    const Target& t = tree_.target(s.target);
    if (auto* n = std::get_if<Target::Name>(&t.node)) {
        NameId name = ctx_.name(n->id);
        emit_name(PyOpcode::LoadName, name, span);
        compile_expression(s.value);
        emit(PyOpcode::InplaceOp, span, 0, 0, op);
        store_name(name, span);
    } else if (auto* a = std::get_if<Target::Attribute>(&t.node)) {
        NameId attr = ctx_.name(a->attr);
        compile_expression(a->value);
        // The stack runs: object, object; then object, old value; then object, result. The swap
        // gives result, object, the order StoreAttr gets from an ordinary assignment.
        emit(PyOpcode::Copy, span, 1);
        emit_name(PyOpcode::LoadAttr, attr, span);
        compile_expression(s.value);
        emit(PyOpcode::InplaceOp, span, 0, 0, op);
        emit(PyOpcode::Swap, span, 2);
        emit_name(PyOpcode::StoreAttr, attr, span);
    } else if (auto* sub = std::get_if<Target::Subscript>(&t.node)) {
        compile_expression(sub->value);
        compile_expression(sub->index);
        // Copying the second item from the top twice turns "object, index" into "object, index,
        // object, index": the first copy puts the object on top, which makes the index second.
        emit(PyOpcode::Copy, span, 2);
        emit(PyOpcode::Copy, span, 2);
        emit(PyOpcode::LoadSubscr, span);
        compile_expression(s.value);
        emit(PyOpcode::InplaceOp, span, 0, 0, op);
        // From "object, index, result", swapping the top with the third item gives "result, index,
        // object", and swapping the top two gives "result, object, index", the order
        // compile_member_target uses for StoreSubscr.
        emit(PyOpcode::Swap, span, 3);
        emit(PyOpcode::Swap, span, 2);
        emit(PyOpcode::StoreSubscr, span);
    } else {
        emit_syntax_error("augmented assignment cannot unpack a sequence", span);
    }
}

void PyCompiler::compile_async_for(const Stmt::AsyncFor& s, const SourceSpan& span) {
    // The iterator is kept under a hidden name rather than on the stack. The $ cannot occur in a
    // Python identifier, so source code cannot name it, and the instruction index keeps the loops
    // of one body apart.
    NameId h = ctx_.name(fmt::format("$__tarnwick_async_iterator_{}", here()));
    compile_expression(s.iter);
    emit_name(PyOpcode::LoadAttr, ctx_.name("__aiter__"), span);
    emit_simple_call(0, span);
    emit_name(PyOpcode::StoreName, h, span);
    // Each pass installs the handler again, because the PopBlock below removes it; a continue must
    // therefore come back to this point.
    auto start = here();
    auto setup = emit(PyOpcode::SetupExcept, span, kOpenTarget);
    emit_name(PyOpcode::LoadName, h, span);
    emit_name(PyOpcode::LoadAttr, ctx_.name("__anext__"), span);
    emit_simple_call(0, span);
    emit_await(span);
    // Only the __anext__ call and its await are covered. A StopAsyncIteration raised by the loop
    // body must not be taken for the end of the iteration.
    emit(PyOpcode::PopBlock, span);
    compile_store(s.target, span);
    // pops_iterator is false as the iterator has no stack slot, so a break emits no PopTop for it.
    loops.push_back(LoopRecord{{}, start, static_cast<std::uint32_t>(unwind.size()), false, structural_values});
    compile_body(s.body);
    emit(PyOpcode::Jump, span, start);
    LoopRecord record = pop_loop();
    // Reached when fetching the next item raises. A StopAsyncIteration ends the loop and runs the
    // else clause; another exception is raised again.
    patch_handler(setup, here());
    emit_name(PyOpcode::LoadName, ctx_.name("StopAsyncIteration"), span);
    emit(PyOpcode::ExceptionMatch, span, 0, 0, 1);
    auto m = emit_jump(PyOpcode::PopJumpIfFalse, span);
    emit(PyOpcode::PopTop, span);
    emit(PyOpcode::PopExcept, span);
    compile_body(s.orelse);
    auto e = emit_jump(PyOpcode::Jump, span);
    patch_jump(m, here());
    emit(PyOpcode::PopTop, span);
    emit(PyOpcode::Reraise, span);
    patch_jump(e, here());
    patch_breaks(record);
}

// Default values are compiled into the enclosing body, so they are evaluated when the def runs,
// from left to right. They stay on the stack for MakeFunction, and the count returned tells it how
// many there are.
std::uint32_t PyCompiler::function_defaults(NodeList<Parameter> params) {
    std::uint32_t k = 0;
    for (const Parameter& p : tree_.list(params)) {
        if (present(p.default_value)) {
            compile_expression(p.default_value);
            ++k;
        }
    }
    return k;
}

// Keeps the order of the parameter list. The specs marked as having a default correspond one to
// one, in order, to the values function_defaults pushed.
std::vector<ParamSpec> PyCompiler::param_specs(NodeList<Parameter> params) {
    std::vector<ParamSpec> specs;
    specs.reserve(params.size());
    for (const Parameter& p : tree_.list(params))
        specs.push_back(ParamSpec{ctx_.name(p.name), present(p.default_value), p.kind});
    return specs;
}

static std::uint32_t push_function(PyCompiler& c, IrFunction f, const SourceSpan& span) {
    auto index = static_cast<std::uint32_t>(c.functions.size());
    c.functions.push_back(std::move(f));
    return c.emit(PyOpcode::MakeFunction, span, index);
}

// The body goes into a compiler with its own instruction list, while the defaults and the
// MakeFunction go into this one. Creating the function and binding its name are thus the only
// things the def statement does when it runs.
void PyCompiler::compile_function_def(const Stmt::FunctionDef& s, const SourceSpan& span) {
    std::uint32_t k = function_defaults(s.params);
    auto inner = nested();
    inner->is_function = true;
    inner->is_async = s.is_async;
    inner->docstring = body_docstring(s.body);
    inner->compile_body(s.body);
    // Running off the end of a function returns None. The pair is emitted even after a final
    // return statement, which also gives jumps to the end of the body a valid target.
    inner->emit_const(none_constant(), span);
    inner->emit(PyOpcode::ReturnValue, span);
    CodeObjectPtr code = inner->finish_code(param_specs(s.params));
    inner.reset();
    NameId name = ctx_.name(s.name);
    push_function(*this, IrFunction{std::move(code), k, name}, span);
    emit_name(PyOpcode::StoreName, name, span);
}

// Collects the names annotated directly in the class body, in source order and with repeats kept.
// Annotations inside nested statements such as an if are not visited, and attribute or subscript
// targets are skipped.
std::vector<std::string> PyCompiler::class_annotated_names(StmtList body) const {
    std::vector<std::string> names;
    for (StmtId id : tree_.list(body)) {
        auto* a = std::get_if<Stmt::AnnAssign>(&tree_.stmt(id).node);
        if (a == nullptr)
            continue;
        if (auto* n = std::get_if<Target::Name>(&tree_.target(a->target).node))
            names.emplace_back(tree_.text(n->id));
    }
    return names;
}

void PyCompiler::compile_class_def(const Stmt::ClassDef& s, const SourceSpan& span) {
    auto inner = nested();
    inner->is_class_body = true;
    inner->docstring = body_docstring(s.body);
    inner->compile_body(s.body);
    // A class body ends in Halt rather than ReturnValue, as a module does.
    inner->emit(PyOpcode::Halt, span);
    CodeObjectPtr code = inner->finish_code({});
    inner.reset();
    // The bases are pushed in order with the metaclass, if any, on top. The IrClass entry records
    // the number of bases and whether a metaclass is present, which tells MakeClass what to take.
    for (ExprId base : tree_.list(s.bases))
        compile_expression(base);
    if (present(s.metaclass))
        compile_expression(s.metaclass);
    NameId name = ctx_.name(s.name);
    auto index = static_cast<std::uint32_t>(classes.size());
    classes.push_back(IrClass{std::move(code), class_annotated_names(s.body),
                              static_cast<std::uint32_t>(s.bases.size()), name, present(s.metaclass)});
    emit(PyOpcode::MakeClass, span, index);
    emit_name(PyOpcode::StoreName, name, span);
}

// Decorators are evaluated before the definition and applied after it, from the last to the first.
// For @a over @b the stack holds a, b; the first round calls b with the function, the second calls
// a with that result.
void PyCompiler::compile_decorated(const Stmt::Decorated& s, const SourceSpan& span) {
    const Stmt& def = tree_.stmt(s.definition);
    TextId name_text;
    if (auto* f = std::get_if<Stmt::FunctionDef>(&def.node)) {
        name_text = f->name;
    } else if (auto* c = std::get_if<Stmt::ClassDef>(&def.node)) {
        name_text = c->name;
    } else {
        emit_syntax_error("decorators may only be applied to functions and classes", span);
        return;
    }
    for (ExprId d : tree_.list(s.decorators))
        compile_expression(d);
    compile_statement(s.definition);
    NameId name = ctx_.name(name_text);
    for (std::size_t i = 0; i < s.decorators.size(); ++i) {
        // Each round goes through the name: the callee is already on the stack, the current
        // binding is its one argument, and the result is bound again for the next round.
        emit_name(PyOpcode::LoadName, name, span);
        emit_simple_call(1, span);
        emit_name(PyOpcode::StoreName, name, span);
    }
}

// The finally body is copied into each way out: normal completion, each except clause, an
// exception that goes on, and early exits through the unwind entries. The layout is the body, the
// clauses, the path for an unmatched exception, and then the else clause.
void PyCompiler::compile_try(const Stmt::Try& s, const SourceSpan& span) {
    auto fin = [&] { compile_body(s.finalbody); };
    // The entry is pushed even without a finally clause. Its body is then empty, but unwind_to
    // still has to emit the PopBlock for an installed handler, which is what handler_active
    // records.
    auto finally_entry = [&](bool handler_active) {
        UnwindEntry e;
        e.kind = UnwindEntry::Kind::Finally;
        e.handler_active = handler_active;
        e.finally_body = s.finalbody;
        e.loop_depth = static_cast<std::uint32_t>(loops.size());
        return e;
    };
    UnwindEntry except_entry;
    except_entry.kind = UnwindEntry::Kind::ExceptHandler;
    // A handler's end: the exception not taken runs the finally body, then goes on its way.
    auto finally_then_reraise = [&] {
        emit(PyOpcode::PopTop, span);
        // The exception is still active while this copy runs, so an early exit from the finally
        // body has to leave it with a PopExcept.
        unwind.push_back(except_entry);
        fin();
        unwind.pop_back();
        emit(PyOpcode::Reraise, span);
    };

    auto h = emit(PyOpcode::SetupExcept, span, kOpenTarget);
    unwind.push_back(finally_entry(true));
    compile_body(s.body);
    unwind.pop_back();
    emit(PyOpcode::PopBlock, span);
    // The body finished without an exception: skip the clauses and go to the else clause.
    auto e = emit_jump(PyOpcode::Jump, span);
    patch_handler(h, here());

    std::vector<std::uint32_t> end_jumps;
    // Holds the failed-match jump of the clause before, to be patched to the start of the next
    // one. kOpenTarget means that there is none yet.
    std::uint32_t previous_test = kOpenTarget;
    bool has_finally = !s.finalbody.empty();
    for (const ExceptClause& clause : tree_.list(s.handlers)) {
        if (previous_test != kOpenTarget)
            patch_jump(previous_test, here());
        if (present(clause.type))
            compile_expression(clause.type);
        // Flag 1 says the type to compare with is on the stack. For a bare except the flag is 0,
        // and the conditional jump follows all the same, so both forms share one layout.
        emit(PyOpcode::ExceptionMatch, span, 0, 0, present(clause.type) ? 1 : 0);
        previous_test = emit_jump(PyOpcode::PopJumpIfFalse, span);
        UnwindEntry clause_entry = except_entry;
        if (present(clause.name)) {
            clause_entry.unbinds = true;
            clause_entry.bound = ctx_.name(clause.name);
            // Storing the name takes the exception off the stack, just as the PopTop does for a
            // clause without a name, so the clause body starts with the same stack either way.
            emit_name(PyOpcode::StoreName, clause_entry.bound, span);
        } else {
            emit(PyOpcode::PopTop, span);
        }
        const std::uint32_t body_start = here();
        std::uint32_t h2 = 0;
        // An exception raised by the clause body needs a handler here only if there is a finally
        // body to run on its way out.
        if (has_finally)
            h2 = emit(PyOpcode::SetupExcept, span, kOpenTarget);
        unwind.push_back(clause_entry);
        // The finally entry lies above the clause's own entry because its handler was installed
        // last, and unwinding goes from the top down.
        unwind.push_back(finally_entry(has_finally));
        compile_body(clause.body);
        unwind.pop_back();
        unwind.pop_back();
        const std::uint32_t body_end = here();
        if (has_finally) {
            emit(PyOpcode::PopBlock, span);
            auto j2 = emit_jump(PyOpcode::Jump, span);
            patch_handler(h2, here());
            emit(PyOpcode::PopTop, span);
            // Both the clause's exception and the one its body raised are active here; an
            // early exit from this finally copy leaves both.
            unwind.push_back(clause_entry);
            unwind.push_back(except_entry);
            fin();
            unwind.resize(unwind.size() - 2);
            emit(PyOpcode::Reraise, span);
            patch_jump(j2, here());
        }
        const std::uint32_t pop = here();
        // On the normal path the handler is left first, so the finally copy below runs with no
        // exception active and needs no unwind entry.
        emit_pop_except(clause_entry, span);
        // Records where the clause body starts and ends, and the index of the PopExcept that
        // unbinds the name. pop is read before that instruction is emitted, so it is the
        // instruction's own index.
        if (clause_entry.unbinds)
            handler_names.push_back(HandlerNameRange{body_start, body_end, pop});
        fin();
        end_jumps.push_back(emit_jump(PyOpcode::Jump, span));
    }
    // If no clause matched, the last test leads here. A try without except clauses has no tests,
    // and its handler target is already this same point.
    if (previous_test != kOpenTarget)
        patch_jump(previous_test, here());

    finally_then_reraise();

    patch_jump(e, here());
    if (has_finally && !s.orelse.empty()) {
        // The else clause runs outside the body's handler but still under the finally: an
        // exception it raises runs the finally body on its way out.
        auto h3 = emit(PyOpcode::SetupExcept, span, kOpenTarget);
        unwind.push_back(finally_entry(true));
        compile_body(s.orelse);
        unwind.pop_back();
        emit(PyOpcode::PopBlock, span);
        fin();
        end_jumps.push_back(emit_jump(PyOpcode::Jump, span));
        patch_handler(h3, here());
        finally_then_reraise();
    } else {
        // At least one of the else and finally bodies is empty in this branch, so no handler is
        // needed and the entry is marked as having none to pop.
        unwind.push_back(finally_entry(false));
        compile_body(s.orelse);
        unwind.pop_back();
        fin();
    }
    // The clauses, and an else clause with its own handler, have already run their copy of the
    // finally body, so they join the normal path after the one above.
    for (auto j : end_jumps)
        patch_jump(j, here());
}

// The body can end in three ways: normally through WithExit, by an exception through
// WithExceptExit, or by an early exit, for which the unwind entry makes unwind_to emit the same
// PopBlock and WithExit.
void PyCompiler::compile_with(const Stmt::With& s, const SourceSpan& span) {
    compile_expression(s.ctx);
    emit(PyOpcode::WithEnter, span);
    if (present(s.target))
        compile_store(s.target, span);
    else
        emit(PyOpcode::PopTop, span);
    auto h = emit(PyOpcode::SetupExcept, span, kOpenTarget);
    UnwindEntry entry;
    entry.kind = UnwindEntry::Kind::WithExit;
    unwind.push_back(entry);
    compile_body(s.body);
    unwind.pop_back();
    emit(PyOpcode::PopBlock, span);
    emit(PyOpcode::WithExit, span);
    auto j = emit_jump(PyOpcode::Jump, span);
    patch_handler(h, here());
    // No Reraise follows, so this instruction alone decides whether the exception goes on. If it
    // does not, execution continues after the statement, where the normal path also arrives.
    emit(PyOpcode::WithExceptExit, span);
    patch_jump(j, here());
}

void PyCompiler::compile_async_with(const Stmt::AsyncWith& s, const SourceSpan& span) {
    // The context manager is kept under a hidden name, made as in compile_async_for, because every
    // way out of the body has to load it again to call __aexit__.
    NameId c = ctx_.name(fmt::format("$__tarnwick_async_context_{}", here()));
    compile_expression(s.ctx);
    emit_name(PyOpcode::StoreName, c, span);
    emit_name(PyOpcode::LoadName, c, span);
    emit_name(PyOpcode::LoadAttr, ctx_.name("__aenter__"), span);
    emit_simple_call(0, span);
    emit_await(span);
    if (present(s.target))
        compile_store(s.target, span);
    else
        emit(PyOpcode::PopTop, span);
    auto h = emit(PyOpcode::SetupExcept, span, kOpenTarget);
    // An early exit from the body leaves through __aexit__ as the normal path does.
    UnwindEntry entry;
    entry.kind = UnwindEntry::Kind::AsyncWithExit;
    // Gives unwind_to the hidden name to pass to emit_async_exit_call.
    entry.context = c;
    unwind.push_back(entry);
    compile_body(s.body);
    unwind.pop_back();
    emit(PyOpcode::PopBlock, span);
    emit_async_exit_call(c, span);
    auto j = emit_jump(PyOpcode::Jump, span);
    patch_handler(h, here());
    emit_name(PyOpcode::LoadName, c, span);
    // The exceptional exit is split in two because the await lies in between: this instruction
    // comes before it with the context manager on top of the stack, and AsyncWithExceptResult
    // deals with the awaited result.
    emit(PyOpcode::AsyncWithExceptExit, span);
    emit_await(span);
    emit(PyOpcode::AsyncWithExceptResult, span);
    patch_jump(j, here());
}

// ---------------------------------------------------------------------------------------------
// Targets

void PyCompiler::compile_member_target(const Target& t, PyOpcode attr_op, PyOpcode subscript_op,
                                       const SourceSpan& span) {
    // Used for both storing and deleting. For a store the value is already on the stack, below the
    // object and index pushed here. Callers pass only attribute and subscript targets; any other
    // kind would make std::get throw.
    if (auto* a = std::get_if<Target::Attribute>(&t.node)) {
        compile_expression(a->value);
        emit_name(attr_op, ctx_.name(a->attr), span);
    } else {
        auto& s = std::get<Target::Subscript>(t.node);
        compile_expression(s.value);
        compile_expression(s.index);
        emit(subscript_op, span);
    }
}

void PyCompiler::compile_store(TargetId target, const SourceSpan& span) {
    // Nested tuple targets recurse through this method, so each level makes sure of native stack
    // space first.
    with_stack_headroom([&] { compile_store_target(target, span); });
}

void PyCompiler::compile_store_target(TargetId target, const SourceSpan& span) {
    const Target& t = tree_.target(target);
    // The cast needs the enumerators of TargetKind to be in the same order as the alternatives of
    // the variant.
    switch (static_cast<TargetKind>(t.node.index())) {
        case TargetKind::Name: store_name(ctx_.name(std::get<Target::Name>(t.node).id), span); return;
        case TargetKind::Attribute:
        case TargetKind::Subscript: compile_member_target(t, PyOpcode::StoreAttr, PyOpcode::StoreSubscr, span); return;
        // The star matters only to the enclosing tuple, whose UnpackSequence has already gathered
        // the list; what is left is an ordinary store.
        case TargetKind::Starred: compile_store(std::get<Target::Starred>(t.node).target, span); return;
        case TargetKind::Tuple: {
            auto elements = tree_.list(std::get<Target::Tuple>(t.node).elts);
            std::uint32_t starred = kNoIndex;
            std::size_t starred_count = 0;
            // A starred name takes the rest of its own tuple only; nested tuples unpack theirs.
            for (std::size_t i = 0; i < elements.size(); ++i) {
                if (std::holds_alternative<Target::Starred>(tree_.target(elements[i]).node)) {
                    ++starred_count;
                    if (starred == kNoIndex)
                        starred = static_cast<std::uint32_t>(i);
                }
            }
            if (starred_count > 1) {
                emit_syntax_error("multiple starred expressions in assignment", span);
                return;
            }
            // The operands are the number of targets and the position of the starred one, or
            // kNoIndex. "a, *b, c = v" gives 3 and 1. The targets are then stored from left to
            // right, so the first one's value has to be on top.
            emit(PyOpcode::UnpackSequence, span, static_cast<std::uint32_t>(elements.size()), starred);
            for (TargetId e : elements)
                compile_store(e, span);
            return;
        }
    }
}

void PyCompiler::compile_delete(TargetId target, const SourceSpan& span) {
    with_stack_headroom([&] { compile_delete_target(target, span); });
}

void PyCompiler::compile_delete_target(TargetId target, const SourceSpan& span) {
    const Target& t = tree_.target(target);
    switch (static_cast<TargetKind>(t.node.index())) {
        case TargetKind::Name: {
            NameId n = ctx_.name(std::get<Target::Name>(t.node).id);
            if (in(nonlocals, n))
                emit(PyOpcode::DeleteName, span, n, 0, kDeleteNonlocal);  // the enclosing function's binding
            else
                emit_name(in(globals, n) ? PyOpcode::DeleteGlobal : PyOpcode::DeleteName, n, span);
            return;
        }
        case TargetKind::Attribute:
        case TargetKind::Subscript:
            compile_member_target(t, PyOpcode::DeleteAttr, PyOpcode::DeleteSubscr, span);
            return;
        case TargetKind::Tuple:
            // Nothing is unpacked for a delete: each element is a target of its own and is deleted
            // from left to right.
            for (TargetId e : tree_.list(std::get<Target::Tuple>(t.node).elts))
                compile_delete(e, span);
            return;
        case TargetKind::Starred: emit_syntax_error("cannot delete starred", span); return;
    }
}

}  // namespace tw::pycompile

namespace tw {

// The context and compiler live only for this call, so lowering to a code object happens before
// they go. Module code ends in Halt, which carries an empty span as it matches no source text.
CodeObjectPtr compile_module(const PyModuleTree& tree, CodeHost& host) {
    pycompile::CompileContext context(tree, host);
    pycompile::PyCompiler compiler(context);
    compiler.docstring = compiler.body_docstring(tree.body());
    compiler.compile_body(tree.body());
    compiler.emit(PyOpcode::Halt, SourceSpan{0, 0, 0, 0});
    return compiler.finish_code({});
}

// Only a parse failure comes back as the error value. Errors found while compiling become
// RaiseSyntaxError instructions inside the code object.
Result<CodeObjectPtr, SyntaxError> compile_source(std::string_view source, CodeHost& host) {
    auto tree = py_parse_source(source);
    if (!tree)
        return std::unexpected(std::move(tree.error()));
    return compile_module(*tree, host);
}

// Compiles a single expression and returns its value. lower_code is called directly because
// finish_code would choose the module kind: is_class_body stays false here, so comprehensions in
// the expression do not get the class scope.
CodeObjectPtr compile_eval_expression(const PyModuleTree& tree, ExprId expr, CodeHost& host) {
    pycompile::CompileContext context(tree, host);
    pycompile::PyCompiler compiler(context);
    compiler.compile_expression(expr);
    compiler.emit(PyOpcode::ReturnValue, tree.expr(expr).span);
    return pycompile::lower_code(compiler, context, {}, CodeKind::ClassBody);
}

}  // namespace tw
