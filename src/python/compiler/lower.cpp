// Lowering: a finished builder's IR to a code object.
#include <limits>

#include "base/panic.h"
#include "python/compiler/compiler_internal.h"

namespace tw::pycompile {

namespace {

// Entries of a side table are addressed by 32-bit operands, so a table with more than 4294967295
// entries could not be reached in full.
template <class T>
void check_side_table(const std::vector<T>& table) {
    if (table.size() > std::numeric_limits<std::uint32_t>::max())
        panic("bounded source produced an oversized side table");
}

}  // namespace

// Consumes the builder: its tables are moved out and its instructions are rewritten in place and
// then freed, so it cannot be lowered twice. Names are resolved to slots or globals first, then
// translated to host symbols, and the summary facts come last because they depend on the finished
// parameters and names.
CodeObjectPtr lower_code(PyCompiler& c, CompileContext& ctx, const std::vector<ParamSpec>& params,
                         CodeKind kind) {
    auto code = std::make_shared<CodeObject>();
    code->kind = kind;
    std::vector<IrInstr>& ir = c.ir;

    // Local slots: the parameters, then every name a StoreName binds that is declared neither
    // global nor nonlocal, in order of first appearance.
    std::vector<NameId> locals;
    // Function bodies get numbered slots and module bodies use globals. Any other kind passes both
    // branches and keeps its opcodes that work by name.
    if (kind == CodeKind::FunctionBody) {
        // Shared scratch table, indexed by name id. It holds slot + 1, with 0 for a name without a
        // slot, and must be all zero on entry.
        auto& slot = ctx.slot_scratch;
        if (slot.size() < ctx.name_count())
            slot.resize(ctx.name_count(), 0);
        auto add_local = [&](NameId n) {
            if (slot[n] == 0) {
                locals.push_back(n);
                // The size is read after the push, so the first local stores 1, which stands for
                // slot 0.
                slot[n] = static_cast<std::uint32_t>(locals.size());
            }
        };
        // Parameters go first so that, with distinct names, parameter k lives in slot k.
        for (const ParamSpec& p : params)
            add_local(p.name);
        // The stores must all be collected before any opcode is rewritten: a load at instruction 3
        // is a local access even if the only store stands at instruction 9.
        for (const IrInstr& in : ir)
            if (in.op == PyOpcode::StoreName && !c.in(c.globals, in.a) && !c.in(c.nonlocals, in.a))
                add_local(in.a);
        for (IrInstr& in : ir) {
            // The name a handler unbinds when it is left: a local slot (flag 2) when it has one.
            if (in.op == PyOpcode::PopExcept && in.flag == 1 && in.a < slot.size() && slot[in.a] != 0) {
                in.flag = 2;
                in.a = slot[in.a] - 1;
                continue;
            }
            PyOpcode fast;
            switch (in.op) {
                case PyOpcode::LoadName: fast = PyOpcode::LoadFast; break;
                case PyOpcode::StoreName: fast = PyOpcode::StoreFast; break;
                case PyOpcode::DeleteName: fast = PyOpcode::DeleteFast; break;
                // This continues the surrounding loop, so fast is never read without a value.
                default: continue;
            }
            // Names without a slot keep the opcode that looks them up by name.
            if (in.a < slot.size() && slot[in.a] != 0) {
                in.op = fast;
                in.a = slot[in.a] - 1;
            }
        }
        // Clears just the entries set above, so the cost follows the number of locals and not the
        // whole name table. Leftover values would give the next function slots for names it does
        // not bind.
        for (NameId n : locals)
            slot[n] = 0;
    } else if (kind == CodeKind::ModuleBody) {
        for (IrInstr& in : ir) {
            if (in.op == PyOpcode::LoadName)
                in.op = PyOpcode::LoadGlobal;
            else if (in.op == PyOpcode::StoreName)
                in.op = PyOpcode::StoreGlobal;
            else if (in.op == PyOpcode::DeleteName)
                in.op = PyOpcode::DeleteGlobal;
            else if (in.op == PyOpcode::PopExcept && in.flag == 1)
                in.flag = 3;  // a module global
        }
    }

    // Position in this vector is the slot number; the values are host symbols, no longer name ids.
    auto local_names = std::make_shared<std::vector<std::uint32_t>>();
    local_names->reserve(locals.size());
    for (NameId n : locals)
        local_names->push_back(ctx.symbol(n));
    code->local_names = std::move(local_names);

    code->parameters.reserve(params.size());
    for (const ParamSpec& p : params)
        code->parameters.push_back(ParamSlot{ctx.symbol(p.name), p.kind, p.has_default});

    // Instructions; the side tables were filled in emission order, which is instruction order.
    check_side_table(c.constants);
    check_side_table(c.call_sites);
    check_side_table(c.functions);
    check_side_table(c.classes);
    check_side_table(c.format_fields);
    check_side_table(c.flag_lists);
    check_side_table(c.syntax_messages);
    code->instructions.reserve(ir.size());
    code->positions.reserve(ir.size());
    bool has_yield = false;
    bool makes_code = false;
    bool reads_frame = false;
    // Recognises names whose call may look at the local variables of the running frame. It goes by
    // spelling alone, so an attribute called eval counts too; the result can only switch the fast
    // form off needlessly.
    auto frame_reader = [](std::string_view name) {
        switch (name.size()) {
            case 3: return name == "dir";
            case 4: return name == "vars" || name == "exec" || name == "eval";
            case 6: return name == "locals";
            default: return false;
        }
    };
    for (const IrInstr& in : ir) {
        switch (in.op) {
            case PyOpcode::LoadGlobal:
            case PyOpcode::LoadName:
            case PyOpcode::LoadAttr:
            case PyOpcode::LoadMethod:
                // Needs the name id from in, because the operand in out is about to be replaced by
                // a host symbol.
                if (in.a < ctx.name_count() && frame_reader(ctx.name_text(in.a))) reads_frame = true;
                break;
            default: break;
        }
        Instruction out{in.op, in.flag, in.a, in.b};
        // A PopExcept with flag 2 already holds a slot number and must not be translated. Jump
        // targets stay as they are, since each instruction yields exactly one output entry, but a
        // target equal to the length of the code is already rejected.
        if (opcode_takes_symbol(in.op) || (in.op == PyOpcode::PopExcept && (in.flag == 1 || in.flag == 3)))
            out.a = ctx.symbol(in.a);
        else if (opcode_has_target(in.op) && in.a >= ir.size())
            panic("compiler left a jump target outside its code");
        if (in.op == PyOpcode::YieldValue || in.op == PyOpcode::YieldFrom)
            has_yield = true;
        if (in.op == PyOpcode::MakeFunction || in.op == PyOpcode::MakeClass)
            makes_code = true;
        code->instructions.push_back(out);
        code->positions.push_back(in.span);
    }
    code->constants = std::move(c.constants);
    code->call_sites.reserve(c.call_sites.size());
    for (IrCallSite& site : c.call_sites) {
        CallSiteInfo info;
        info.keyword_names.reserve(site.keyword_names.size());
        // Nameless entries become {0, 0}, and the first field tells them apart from a real symbol
        // 0.
        for (auto [has_name, name] : site.keyword_names)
            info.keyword_names.push_back(has_name ? KeywordName{1, ctx.symbol(name)} : KeywordName{0, 0});
        info.flags = std::move(site.flags);
        info.positional_count = site.positional_count;
        code->call_sites.push_back(std::move(info));
    }
    code->functions.reserve(c.functions.size());
    for (IrFunction& f : c.functions)
        code->functions.push_back(FunctionInfo{std::move(f.code), f.default_count, ctx.symbol(f.name)});
    code->classes.reserve(c.classes.size());
    for (IrClass& k : c.classes)
        code->classes.push_back(ClassInfo{std::move(k.code), std::move(k.annotated_names), k.base_count,
                                          ctx.symbol(k.name), k.has_metaclass});
    code->format_fields = std::move(c.format_fields);
    code->flag_lists = std::move(c.flag_lists);
    code->syntax_messages = std::move(c.syntax_messages);
    code->handler_names = std::move(c.handler_names);

    // Facts about the parameters and the body.
    auto& ps = code->parameters;
    // Counts the leading positional parameters. For (a, b=1, *c, d) the loop stops at 2, giving
    // two positional parameters with one required; c is then recorded as the vararg, and d as a
    // required keyword-only parameter.
    std::uint32_t i = 0;
    while (i < ps.size() && (ps[i].kind == ParamKind::PositionalOnly || ps[i].kind == ParamKind::PositionalOrKeyword)) {
        if (!ps[i].has_default)
            ++code->required_positional_count;
        ++i;
    }
    code->positional_count = i;
    for (std::uint32_t k = 0; k < ps.size(); ++k) {
        if (ps[k].kind == ParamKind::VarPositional && !code->vararg_index)
            code->vararg_index = k;
        if (ps[k].kind == ParamKind::VarKeyword && !code->kwarg_index)
            code->kwarg_index = k;
        if (ps[k].kind == ParamKind::KeywordOnly && !ps[k].has_default)
            code->has_required_kwonly = true;
        if (ps[k].has_default)
            code->default_indices.push_back(k);
    }
    code->has_yield = has_yield;
    code->is_async = c.is_async;
    code->needs_scope = has_yield || c.is_async || makes_code;
    // Does not test has_yield, so it can be true for a plain function as well. Code that creates
    // functions or classes, or mentions one of the frame-reading names, is excluded.
    code->generator_fast_locals = !code->local_names->empty() && !makes_code && !reads_frame;
    // Receives the whole code object, so it runs after the fields above are filled in.
    code->plain_shape = plain_shape_of(*code);
    code->docstring = std::move(c.docstring);

    // Release what the builder still holds before the code object is shared.
    std::vector<IrInstr>().swap(ir);
    std::vector<LoopRecord>().swap(c.loops);
    std::vector<UnwindEntry>().swap(c.unwind);

    // The id is set before the object is stored. With kNoCodeId the host stores nothing, and the
    // caller still gets the code object.
    code->id = ctx.host.reserve_code_id();
    CodeObjectPtr shared = std::move(code);
    if (shared->id != kNoCodeId)
        ctx.host.store_code(shared->id, shared);
    return shared;
}

}  // namespace tw::pycompile
