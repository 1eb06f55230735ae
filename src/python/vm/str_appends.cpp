#include "python/vm/str_appends.h"

#include <cstring>

#include "kernel/machine.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"
#include "python/vm/engine.h"
#include "python/vm/exec_state.h"
#include "python/vm/try.h"

namespace tw::py::vm {

namespace {

bool is_variable_load(PyOpcode op) {
    return op == PyOpcode::LoadFast || op == PyOpcode::LoadName || op == PyOpcode::LoadGlobal;
}

// The load and store of an append to one variable, in one namespace.
bool load_store_pair(const Instruction& load, const Instruction& store, bool own_scope) {
    if (store.a != load.a) return false;
    switch (load.op) {
        case PyOpcode::LoadFast: return store.op == PyOpcode::StoreFast;
        case PyOpcode::LoadGlobal: return store.op == PyOpcode::StoreGlobal;
        case PyOpcode::LoadName: return store.op == PyOpcode::StoreName && !own_scope;
        default: return false;
    }
}

// A call site with positional arguments only.
bool plain_call_site(const CodeObject& code, const Instruction& in) {
    if (in.a >= code.call_sites.size()) return false;
    const CallSiteInfo& site = code.call_sites[in.a];
    if (!site.keyword_names.empty()) return false;
    for (std::uint8_t f : site.flags)
        if (f != 0) return false;
    return true;
}

// What an instruction an operand may be made of takes from the stack and leaves on it.
bool operand_step(const CodeObject& code, const Instruction& in, std::uint64_t& pops) {
    switch (in.op) {
        case PyOpcode::LoadConst:
        case PyOpcode::LoadFast:
        case PyOpcode::LoadName:
        case PyOpcode::LoadGlobal: pops = 0; return true;
        case PyOpcode::BinaryOp:
        case PyOpcode::CompareOp: pops = 2; return true;
        case PyOpcode::UnaryOp: pops = 1; return true;
        case PyOpcode::Call:
            if (!plain_call_site(code, in)) return false;
            pops = std::uint64_t(code.call_sites[in.a].positional_count) + 1;
            return true;
        default: return false;
    }
}

// Values whose operators, str() and repr() run no program code.
bool plain_value(const Heap& heap, const Value& v) {
    if (v.is_int() || v.is_bool() || v.is_float() || v.is_inline_str()) return true;
    const HeapSlot* s = heap.get_if_object(v);
    return s && s->kind() == HeapObjectKind::Str && s->type_id == type_id(BuiltinType::String);
}

// Builtins that, given plain values, only read them: chr, ord, bin, oct, hex, repr, format, len,
// abs, str, int and float.
bool reading_builtin(const Value& callee) {
    if (!callee.is_native()) return false;
    const std::uint64_t i = callee.native_index();
    if (callee.native_kind() == NativeKind::BuiltinType)
        return i == type_id(BuiltinType::String) || i == type_id(BuiltinType::Int) ||
               i == type_id(BuiltinType::Float);
    if (callee.native_kind() != NativeKind::Function || i >= kBuiltinFunctionRows) return false;
    static constexpr std::string_view kReading[] = {"chr", "ord", "bin", "oct", "hex", "repr", "format", "len", "abs"};
    for (std::string_view name : kReading)
        if (kBuiltinFunctions[i].name == name) return true;
    return false;
}

}  // namespace

std::uint64_t operand_append_start(const CodeObject& code, std::uint64_t ip, bool own_scope) {
    const auto& instrs = code.instructions;
    if (ip < 2 || ip + 1 >= instrs.size()) return 0;
    const Instruction& op = instrs[ip];
    const Instruction& store = instrs[ip + 1];
    if (op.op != PyOpcode::InplaceOp || BinaryOperator(op.flag) != BinaryOperator::Add) return 0;
    // Back from the operator: the values still owed to it, until the operand's first instruction.
    std::uint64_t need = 1;
    for (std::uint64_t p = ip - 1, steps = 0; p >= 1 && steps < 32; --p, ++steps) {
        const Instruction& in = instrs[p];
        std::uint64_t pops;
        if (!operand_step(code, in, pops)) return 0;
        if (is_variable_load(in.op) && in.a == store.a) return 0;
        need = need - 1 + pops;
        if (need == 0) return load_store_pair(instrs[p - 1], store, own_scope) ? p : 0;
    }
    return 0;
}

bool operand_keeps_fresh_str(const CodeObject& code, std::uint64_t ip, bool own_scope, const Interpreter& interpreter,
                             std::size_t depth, const Value* sp, const Heap& heap) {
    if (code.id != interpreter.fresh_code || depth != interpreter.fresh_depth) return false;
    const Instruction& in = code.instructions[ip];
    switch (in.op) {
        case PyOpcode::LoadFast:
        case PyOpcode::LoadName:
        case PyOpcode::LoadGlobal: {
            if (in.a != interpreter.fresh_variable) return true;
            // The load of the variable that starts an append to it.
            for (std::uint64_t j = ip + 2; j < code.instructions.size() && j < ip + 34; ++j)
                if (code.instructions[j].op == PyOpcode::InplaceOp && operand_append_start(code, j, own_scope) == ip + 1)
                    return true;
            return false;
        }
        case PyOpcode::InplaceOp: return operand_append_start(code, ip, own_scope) != 0;
        case PyOpcode::BinaryOp:
        case PyOpcode::CompareOp: return plain_value(heap, sp[-1]) && plain_value(heap, sp[-2]);
        case PyOpcode::UnaryOp: return plain_value(heap, sp[-1]);
        case PyOpcode::Call: {
            if (!plain_call_site(code, in)) return false;
            const std::uint32_t n = code.call_sites[in.a].positional_count;
            if (!reading_builtin(sp[-1 - std::ptrdiff_t(n)])) return false;
            for (std::uint32_t k = 1; k <= n; ++k)
                if (!plain_value(heap, sp[-std::ptrdiff_t(k)])) return false;
            return true;
        }
        default: return false;
    }
}

PyResult<std::optional<Value>> concat_taking_text(RuntimeContext& ctx, Value a, Value b) {
    Heap& heap = ctx.heap;
    const HeapSlot* as = heap.get_if_object(a);
    if (!as || as->kind() != HeapObjectKind::Str || as->type_id != type_id(BuiltinType::String) || a == b)
        return std::optional<Value>();
    std::string_view tail;
    std::uint64_t tail_chars = 0;
    std::string tail_copy;
    if (b.is_inline_str()) {
        tail = b.inline_str();
        for (unsigned char c : tail) tail_chars += (c & 0xC0) != 0x80;
    } else {
        const HeapSlot* bs = heap.get_if_object(b);
        if (!bs || bs->kind() != HeapObjectKind::Str || bs->type_id != type_id(BuiltinType::String))
            return std::optional<Value>();
        // A heap text may move when the heap grows.
        tail_copy = std::get<HeapStr>(bs->object).text;
        tail = tail_copy;
        tail_chars = std::get<HeapStr>(bs->object).char_count;
    }
    const HeapStr& head = std::get<HeapStr>(as->object);
    if (head.text.size() + tail.size() <= kMaxInlineStr) return std::optional<Value>();
    TRY_DO(python_charge_work(ctx.machine.meter, (head.text.size() + tail.size()) / 64 + 1));
    // The old str is left without its text: only the appending variable held it, and the store
    // that follows replaces it there. Its recorded size, which its collection gives back, stays.
    HeapStr& old = std::get<HeapStr>(heap.slot_mut_resolved(as).object);
    const std::uint64_t count = old.char_count + tail_chars;
    std::string text = std::move(old.text);
    old.text.clear();
    text.append(tail);
    TRY_ASSIGN(v, heap.allocate_str(HeapStr{std::move(text), count}, ctx.roots, ctx.machine.meter));
    return std::optional(v);
}

}  // namespace tw::py::vm
