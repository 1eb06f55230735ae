#include "python/vm/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "base/panic.h"
#include "base/stack.h"
#include "kernel/alone_steps.h"
#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/heap/scope_take.h"
#include "python/number/number.h"
#include "python/objects/truth.h"
#include "python/front/definitions.h"
#include "python/objects/instance.h"
#include "python/objects/instance_add.h"
#include "python/objects/value_access.h"
#include "python/vm/engine.h"
#include "python/vm/builtin_getter_sites.h"
#include "python/vm/comparison.h"
#include "python/vm/dict_calls.h"
#include "python/vm/lru_wrapper.h"
#include "python/vm/try.h"
#include "python/vm/exceptions.h"
#include "python/vm/fed_iteration.h"
#include "python/vm/fused_append.h"
#include "python/vm/generators.h"
#include "python/vm/handler_names.h"
#include "python/vm/iteration.h"
#include "python/vm/unpacked_rows.h"
#include "python/vm/iterating_calls.h"
#include "python/vm/statements.h"
#include "python/vm/str_appends.h"
#include "python/vm/imports.h"
#include "python/types/mapping_types.h"
#include "python/vm/mapping_slots.h"
#include "python/vm/method_calls.h"
#include "python/vm/namespace.h"
#include "python/vm/classes.h"
#include "python/vm/native_calls.h"
#include "python/vm/native_runtime.h"
#include "python/vm/number_fast.h"
#include "python/vm/numpy_scalar_steps.h"
#include "python/vm/raise.h"
#include "python/vm/subscript_fast.h"

namespace tw::py {

namespace {

PyError stack_effect_error() { return PyError::unsupported("invalid bytecode stack effect"); }
PyError underflow_error() { return PyError::unsupported("stack underflow"); }
// Reading a local slot that holds no value (never assigned, or deleted).
[[gnu::noinline]] PyError unbound_local(const Heap& heap, const CodeObject& code, std::uint32_t slot) {
    std::string_view name = "?";
    if (code.local_names && slot < code.local_names->size()) name = heap.symbols.name_of((*code.local_names)[slot]);
    return PyError::exception("UnboundLocalError",
                              fmt::format("cannot access local variable '{}' where it is not associated with a value", name));
}
PyError no_active_exception() { return PyError::unsupported("no active exception"); }

PyResult<Value> load_constant(RuntimeContext& ctx, const CodeConstant& c) {
    switch (c.kind) {
        case ConstantKind::None: return Value::none();
        case ConstantKind::Bool: return Value::from_bool(c.flag);
        case ConstantKind::Int: return Value::from_int(c.int_value);
        case ConstantKind::Float: return Value::from_float(c.float_value);
        case ConstantKind::Str:
            // A short text is an inline str: no copy of the text to make one.
            if (Value v = Value::try_inline_str(c.text); v.is_present()) return v;
            return new_str(ctx.heap, c.text, ctx.roots, ctx.machine.meter);
        case ConstantKind::Ellipsis: return intern_static_definition(StaticDefinition::of(DefinitionTag::Ellipsis));
        case ConstantKind::Bytes:
            return ctx.heap.allocate_object(BytesPayload{c.text}, ctx.roots, ctx.machine.meter);
        case ConstantKind::Imaginary:
            return ctx.heap.allocate_object(ComplexPayload{0.0, c.float_value}, ctx.roots, ctx.machine.meter);
        case ConstantKind::BigInt: {
            if (auto charged = python_charge_work(ctx.machine.meter, c.text.size()); !charged) return fail(std::move(charged.error()));
            auto big = Box<BigInt>::make();
            if (mpz_set_str(big->get(), c.text.c_str(), 10) != 0)
                return fail(PyError::unsupported("invalid arbitrary-precision integer literal"));
            if (big->fits_i64()) return Value::from_int(big->to_i64());
            return ctx.heap.allocate_object(BigIntPayload{std::move(big)}, ctx.roots, ctx.machine.meter);
        }
        default: return fail(PyError::unsupported("constant kind is not supported by the interpreter yet"));
    }
}

// The context's interpreter without a call (the checked lookup reports a context without one).
[[gnu::always_inline]] inline Interpreter& interpreter_of(const RuntimeContext& ctx) {
    if (!ctx.interpreter) [[unlikely]]
        return vm::interp(ctx);
    return *ctx.interpreter;
}

// The small-integer and float fast paths; none when the operands need the general protocol.
__attribute__((always_inline)) inline PyResult<std::optional<Value>> binary_fast(std::uint8_t op, Value a, Value b) {
    return vm::number_fast(op, a, b);
}

// The unary operators on small ints, floats and values whose truth needs no method.
PyResult<std::optional<Value>> unary_fast(const Heap& heap, std::uint8_t op, Value a) {
    using U = UnaryOperator;
    if (U(op) == U::Not) {
        // Instances, classes, functions... ask their type: the general path.
        auto truth = py_truth_fast(heap, a);
        if (!truth || !*truth) return std::nullopt;
        return Value::from_bool(!**truth);
    }
    if (a.is_int()) {
        std::int64_t x = a.as_int();
        switch (U(op)) {
            case U::UAdd: return a;
            case U::USub: if (x == std::numeric_limits<std::int64_t>::min()) return std::nullopt; return Value::from_int(-x);
            default: return Value::from_int(~x);
        }
    }
    if (a.is_float() && U(op) != U::Invert) return U(op) == U::UAdd ? a : Value::from_float(-a.as_float());
    return std::nullopt;
}

template <class T>
bool compare_numbers(CompareOperator op, T x, T y) {
    using C = CompareOperator;
    switch (op) {
        case C::Eq: return x == y;
        case C::NotEq: return x != y;
        case C::Lt: return x < y;
        case C::LtE: return x <= y;
        case C::Gt: return x > y;
        default: return x >= y;
    }
}

// Adding, subtracting and multiplying small ints that stay small: true with the result.
[[gnu::always_inline]] inline bool int_arith(std::uint8_t op, std::int64_t x, std::int64_t y, std::int64_t& out) {
    switch (BinaryOperator(op)) {
        case BinaryOperator::Add: return !__builtin_add_overflow(x, y, &out);
        case BinaryOperator::Sub: return !__builtin_sub_overflow(x, y, &out);
        case BinaryOperator::Mult: return !__builtin_mul_overflow(x, y, &out);
        default: return false;
    }
}

// The floor division or remainder of two small ints (`op` names which), as `vm::number_fast`
// gives them: false for a zero divisor and for the one quotient that leaves the small ints.
[[gnu::always_inline]] inline bool int_floor_divide(std::uint8_t op, std::int64_t x, std::int64_t y, std::int64_t& out) {
    if (y == 0 || (x == std::numeric_limits<std::int64_t>::min() && y == -1)) return false;
    std::int64_t q = x / y, m = x % y;
    if (m != 0 && ((m < 0) != (y < 0))) --q, m += y;
    out = BinaryOperator(op) == BinaryOperator::FloorDiv ? q : m;
    return true;
}

// The operators of two small ints whose small-int result `vm::number_fast` gives (all but true
// division, which makes a float): true with the result.
[[gnu::always_inline]] inline bool int_binary(std::uint8_t op, std::int64_t x, std::int64_t y, std::int64_t& out) {
    switch (BinaryOperator(op)) {
        case BinaryOperator::Add: return !__builtin_add_overflow(x, y, &out);
        case BinaryOperator::Sub: return !__builtin_sub_overflow(x, y, &out);
        case BinaryOperator::Mult: return !__builtin_mul_overflow(x, y, &out);
        case BinaryOperator::FloorDiv:
        case BinaryOperator::Mod: return int_floor_divide(op, x, y, out);
        case BinaryOperator::BitAnd: out = x & y; return true;
        case BinaryOperator::BitOr: out = x | y; return true;
        case BinaryOperator::BitXor: out = x ^ y; return true;
        default: return false;
    }
}

// `int_arith`, and the floor division and remainder of a small int by a nonzero one (as
// `binary_fast`): the loop's own fast path, kept out of `run_fast`, whose registers it would cost.
[[gnu::always_inline]] inline bool int_arith_or_divide(std::uint8_t op, std::int64_t x, std::int64_t y,
                                                       std::int64_t& out) {
    switch (BinaryOperator(op)) {
        case BinaryOperator::FloorDiv:
        case BinaryOperator::Mod: return int_floor_divide(op, x, y, out);
        default: return int_arith(op, x, y, out);
    }
}

// The six comparisons of two numbers of one host type (two small ints, two doubles): true with
// the result.
template <class T>
[[gnu::always_inline]] inline bool ordered_compare(std::uint8_t op, T x, T y, bool& out) {
    switch (CompareOperator(op)) {
        case CompareOperator::Eq: out = x == y; return true;
        case CompareOperator::NotEq: out = x != y; return true;
        case CompareOperator::Lt: out = x < y; return true;
        case CompareOperator::LtE: out = x <= y; return true;
        case CompareOperator::Gt: out = x > y; return true;
        case CompareOperator::GtE: out = x >= y; return true;
        default: return false;
    }
}

// Ordering comparisons of two floats, or of a float and a small int that a float holds exactly:
// true with the result, the number path's exact order (a NaN is unordered, and unequal to all).
[[gnu::always_inline]] inline bool float_compare(std::uint8_t op, Value a, Value b, bool& out) {
    constexpr std::int64_t kExact = std::int64_t(1) << 53;
    double x, y;
    if (a.is_float() && b.is_float()) {
        x = a.as_float(), y = b.as_float();
    } else if (a.is_float() && b.is_int() && b.as_int() >= -kExact && b.as_int() <= kExact) {
        x = a.as_float(), y = double(b.as_int());
    } else if (a.is_int() && b.is_float() && a.as_int() >= -kExact && a.as_int() <= kExact) {
        x = double(a.as_int()), y = b.as_float();
    } else {
        return false;
    }
    return ordered_compare(op, x, y, out);
}

std::optional<Value> compare_fast(std::uint8_t op, Value a, Value b) {
    using C = CompareOperator;
    C c = C(op);
    if (c == C::Is) return Value::from_bool(values_identical(a, b));
    if (c == C::IsNot) return Value::from_bool(!values_identical(a, b));
    if (c == C::In || c == C::NotIn) return std::nullopt;
    if (a.is_int() && b.is_int()) return Value::from_bool(compare_numbers(c, a.as_int(), b.as_int()));
    if (bool t; float_compare(op, a, b, t)) return Value::from_bool(t);
    return std::nullopt;
}

// An inline int or a heap int (of any int type).
[[gnu::always_inline]] inline bool heap_int_or_int(const Heap& heap, Value v) {
    if (v.is_int()) return true;
    const HeapSlot* s = heap.get_if_object(v);
    return s && s->kind() == HeapObjectKind::BigInt;
}

bool is_str_value(const Heap& heap, Value v) {
    if (v.is_inline_str()) return true;
    const HeapSlot* s = heap.get_if_object(v);
    return s && s->kind() == HeapObjectKind::Str;
}

// `x += "const"` at `ip` (the InplaceOp): a load of a variable, a constant, the operator and a
// store back into the same variable. A name loaded through the scope chain must be stored into
// the same namespace, which holds outside class bodies and functions with their own namespace.
bool is_append_pattern(const CodeObject& code, std::uint64_t ip, bool own_scope) {
    if (ip < 2 || ip + 1 >= code.instructions.size()) return false;
    const Instruction& load = code.instructions[ip - 2];
    const Instruction& constant = code.instructions[ip - 1];
    const Instruction& op = code.instructions[ip];
    const Instruction& store = code.instructions[ip + 1];
    if (constant.op != PyOpcode::LoadConst || op.op != PyOpcode::InplaceOp ||
        BinaryOperator(op.flag) != BinaryOperator::Add || store.a != load.a)
        return false;
    switch (load.op) {
        case PyOpcode::LoadFast: return store.op == PyOpcode::StoreFast;
        case PyOpcode::LoadGlobal: return store.op == PyOpcode::StoreGlobal;
        case PyOpcode::LoadName: return store.op == PyOpcode::StoreName && !own_scope;
        default: return false;
    }
}

// Whether the instruction at `ip` leaves the fresh str's variable unread: constants, stores,
// jumps, loop steps (ForIter forgets it itself before running an iterator's code), and the
// loads and operators of an append to it.
bool keeps_fresh_str(const CodeObject& code, std::uint64_t ip, bool own_scope) {
    switch (code.instructions[ip].op) {
        case PyOpcode::LoadConst:
        case PyOpcode::StoreFast:
        case PyOpcode::StoreName:
        case PyOpcode::StoreGlobal:
        case PyOpcode::Jump:
        case PyOpcode::ForIter: return true;
        case PyOpcode::LoadFast:
        case PyOpcode::LoadGlobal:
        case PyOpcode::LoadName: return is_append_pattern(code, ip + 2, own_scope);
        case PyOpcode::InplaceOp: return is_append_pattern(code, ip, own_scope);
        default: return false;
    }
}

// `s += t` for the fresh str s: t is appended to s's own text, charged as the concatenation
// would be (the work for both parts and the allocation CPU of the whole result; memory for the
// growth only, the old text being gone). False when the operands are not a heap str and a str.
PyResult<bool> append_in_place(RuntimeContext& ctx, Value s, Value t) {
    Heap& heap = ctx.heap;
    const HeapSlot* slot = heap.get_if_object(s);
    if (!slot || slot->kind() != HeapObjectKind::Str) return false;
    std::string_view tail;
    std::uint64_t tail_chars = 0;
    if (t.is_inline_str()) {
        tail = t.inline_str();
        for (unsigned char c : tail) tail_chars += (c & 0xC0) != 0x80;
    } else {
        const HeapSlot* ts = heap.get_if_object(t);
        if (!ts || ts->kind() != HeapObjectKind::Str) return false;
        tail = std::get<HeapStr>(ts->object).text;
        tail_chars = std::get<HeapStr>(ts->object).char_count;
    }
    const std::uint64_t head = std::get<HeapStr>(slot->object).text.size();
    TRY_DO(python_charge_work(ctx.machine.meter, (head + tail.size()) / 64 + 1));
    TRY_DO(Heap::charge_object_cpu(slot->modeled_size + tail.size(), ctx.machine.meter));
    // A heap str's text may move when the heap grows; an inline one lives in `t`.
    std::string copy;
    if (!t.is_inline_str()) copy.assign(tail), tail = copy;
    TRY_DO(heap.update_object_size(s, tail.size(), ctx.roots, ctx.machine.meter));
    TRY_ASSIGN(mut, heap.slot_mut(s));
    HeapStr& str = std::get<HeapStr>(mut->object);
    str.text.append(tail);
    str.char_count += tail_chars;
    return true;
}

// The bytes a stack's entries take.
template <class S>
[[gnu::always_inline]] inline std::size_t bytes_of(const S& stack) {
    return std::size_t(reinterpret_cast<const char*>(std::to_address(stack.end())) -
                       reinterpret_cast<const char*>(std::to_address(stack.begin())));
}
// Whether a stack's height fits a frame's 32-bit field.
template <class S>
[[gnu::always_inline]] inline bool height_fits(const S& stack) {
    using T = std::remove_cvref_t<decltype(*std::to_address(stack.begin()))>;
    return bytes_of(stack) <= std::size_t(std::numeric_limits<std::uint32_t>::max()) * sizeof(T);
}

// The heights of the stacks that a plain call and its return leave alone: the exceptions being
// handled, the try handlers and the with stack; `fit` when all three fit a frame's 32-bit field.
struct AuxHeights {
    std::uint64_t exceptions, handlers, with;
    bool fit;
    AuxHeights() = default;
    explicit AuxHeights(const ExecState& st)
        : exceptions(st.active_exceptions.size()),
          handlers(st.handlers.size()),
          with(st.with_stack.size()),
          fit(height_fits(st.active_exceptions) && height_fits(st.handlers) && height_fits(st.with_stack)) {}
};

// A call of a Python function with exactly its positional parameters and nothing else to
// bind (no star arguments, keywords, defaults to fill, cells or generator): the arguments become
// the first local slots of a new frame. False, with nothing changed, for every other call, which
// takes the general path. The site (entry `ip` of `cache`; none without a cache) remembers the
// last function found fit for this (kind 6: the function in `value`, its local count in `slot`),
// whose record cannot change. It does not keep the function alive: the collector passes over it
// and forgets it once its slot is freed (`Interpreter::visit_roots`), and until then its handle
// names no other object.
// The values are the loop's: the top at `sp` (the stack's own end is left alone), the frame's
// first at `floor`; on success `sp` is the new top, the stack's end follows it and `entered`
// says what the new frame runs.
constexpr std::uint32_t kPlainCallSite = 5, kKnownCallee = 6;
// A plain call site (kind 5) also remembers in `key` the last function with a scope of its own
// that it found fit, by its handle, and in `slot` the collections made until then.
[[gnu::always_inline]] inline std::uint64_t scoped_site_key(Value callee) {
    return callee.handle().bits() | std::uint64_t(1) << 63;
}
[[gnu::always_inline]] inline std::uint32_t collection_epoch(const Heap& heap) {
    return std::uint32_t(heap.young_collections() + heap.full_collections());
}
// The frame a plain call entered: its code and its fast locals. When no frame was entered,
// `scoped` is the record of a Python function whose code needs a scope of its own and which
// binds the values exactly (the callee at `locals`), for `vm::enter_scoped_call`, and `generator`
// the record of a generator function's callee; both null for any other callee.
struct EnteredCall {
    const CodeObject* code;
    Value* locals;
    std::uint64_t local_count;
    // The frame's bases: its first local slot and its first value (the callee's former place).
    std::uint32_t locals_base, value_base;
    const FunctionRecord* scoped = nullptr;
    const FunctionRecord* generator = nullptr;
    // A function taking *args or **kwargs called with positional values (`Call` only).
    const FunctionRecord* star = nullptr;
};
// Whether a plain function's record `rec`, given `given` of its positional parameters (fewer
// than all), binds the rest to their defaults alone, as the general binding would.
[[gnu::always_inline]] inline bool defaults_bind_rest(const FunctionRecord& rec, std::uint64_t given) {
    const CodeObject& c = *rec.code;
    return given < c.positional_count && given >= c.required_positional_count && !c.has_required_kwonly &&
           rec.defaults.size() == c.default_indices.size();
}
// Whether a new frame of `nlocals` slots has room, for a plain call whose callee lies at
// `callee_p`: not when the call depth or a stack height leaves none (the general path's errors).
[[gnu::always_inline]] inline bool plain_frame_fits(const ExecState& st, const Value* callee_p, std::uint64_t nlocals,
                                                    const AuxHeights& aux) {
    if (st.call_depth >= ExecState::kMaxCallDepth) [[unlikely]]
        return false;
    const std::uint64_t callee_at = std::uint64_t(callee_p - st.values.data());
    // Stack heights beyond the frame's 32-bit fields are the general path's error.
    return aux.fit && (callee_at | (st.locals.size() + nlocals)) <= std::numeric_limits<std::uint32_t>::max();
}
// The locals of a new frame of `nlocals` slots, left unwritten, when it has room
// (`plain_frame_fits`); null, with nothing changed, otherwise.
[[gnu::always_inline]] inline Value* plain_frame_slots(ExecState& st, const Value* callee_p, std::uint64_t nlocals,
                                                       const AuxHeights& aux) {
    if (!plain_frame_fits(st, callee_p, nlocals, aux)) [[unlikely]]
        return nullptr;
    return st.locals.extend_uninitialized(nlocals);
}
// The frame of a plain call of `rec`'s function (at `callee_p`) entered, its `nlocals` locals
// filled at `slots` (the last ones of the locals stack): the call's values leave the value
// stack, `sp` becomes its new top and `entered` says what the frame runs.
[[gnu::always_inline]] inline void enter_plain_frame(ExecState& st, const FunctionRecord& rec, Value* callee_p,
                                                     Value* slots, std::uint64_t nlocals, const AuxHeights& aux,
                                                     Value*& sp, EnteredCall& entered) {
    const std::uint64_t callee_at = std::uint64_t(callee_p - st.values.data());
    const std::uint64_t locals_base = st.locals.size() - nlocals;
    const Value callee = *callee_p;
    sp = callee_p;
    st.values.set_end(sp);
    const CodeObject* target = rec.code.get();
    st.frames.push_slot().enter_call(target, std::uint32_t(locals_base), rec.closure, rec.globals, callee,
                                     std::uint32_t(aux.exceptions), std::uint32_t(callee_at),
                                     std::uint32_t(aux.handlers), std::uint32_t(aux.with));
    ++st.call_depth;
    entered = EnteredCall{target, slots, nlocals, std::uint32_t(locals_base), std::uint32_t(callee_at)};
}
// A call with the `npos` positional values on top of the stack (ending at `sp`, the callee
// beneath them) of `rec`'s function, which takes *args (and maybe **kwargs) and is no generator:
// bound as the general binding binds it when its tuple (and its empty dict) are made at once,
// without a collection (the same charges, slots and roots): the parameters given take the first
// values, the tuple the rest, the other locals start unbound and take their defaults, the
// call's values leave the stack and the frame is entered with the heights in `aux`; `sp`
// becomes the new top and `entered` says what the frame runs. False, with nothing changed, for
// any other call (a scope of its own, the call depth at its limit, a tuple or dict that would
// be allocated), which takes the general binding.
[[gnu::always_inline]] inline bool push_star_call(RuntimeContext& ctx, const FunctionRecord& rec, std::uint64_t npos,
                                                  const AuxHeights& aux, Value*& sp, EnteredCall& entered) {
    ExecState& st = ctx.exec;
    const CodeObject& code = *rec.code;
    if (code.needs_scope || !code.vararg_index || npos < code.required_positional_count || code.has_required_kwonly ||
        rec.defaults.size() != code.default_indices.size() || st.call_depth >= ExecState::kMaxCallDepth || !aux.fit)
        return false;
    const std::uint64_t nlocals = code.local_names ? code.local_names->size() : code.parameters.size();
    Value* const callee_p = sp - npos - 1;
    const std::uint64_t callee_at = std::uint64_t(callee_p - st.values.data());
    const std::uint64_t locals_base = st.locals.size();
    if (nlocals < code.parameters.size() || (callee_at | locals_base) > 0xFFFFFFFFu) return false;
    const Value* const args = callee_p + 1;
    const std::uint64_t bound = std::min<std::uint64_t>(code.positional_count, npos);
    const std::span<const Value> rest(args + bound, npos - bound);
    Heap& heap = ctx.heap;
    Value varargs, varkw = Value::absent();
    if (code.kwarg_index) {
        varargs = heap.try_tuple_and_empty_dict(rest, ctx.machine.meter, varkw);
        if (varkw.is_absent()) return false;
    } else {
        varargs = heap.try_tuple(rest, ctx.machine.meter);
        if (varargs.is_absent()) return false;
        heap.push_root(varargs);
    }
    Value* const slots = st.locals.extend_uninitialized(nlocals);
    for (std::uint64_t j = 0; j < bound; ++j) slots[j] = args[j];
    for (std::uint64_t i = bound; i < nlocals; ++i) slots[i] = Value::absent();
    put_value(slots[*code.vararg_index], varargs);
    if (code.kwarg_index) put_value(slots[*code.kwarg_index], varkw);
    for (std::size_t i = 0; i < code.default_indices.size(); ++i)
        if (slots[code.default_indices[i]].is_absent()) slots[code.default_indices[i]] = rec.defaults[i];
    const Value callee = *callee_p;
    sp = callee_p;
    st.values.set_end(sp);
    st.frames.push_slot().enter_call(&code, std::uint32_t(locals_base), rec.closure, rec.globals, callee,
                                     std::uint32_t(aux.exceptions), std::uint32_t(callee_at),
                                     std::uint32_t(aux.handlers), std::uint32_t(aux.with));
    ++st.call_depth;
    entered = EnteredCall{&code, slots, nlocals, std::uint32_t(locals_base), std::uint32_t(callee_at)};
    return true;
}
[[gnu::always_inline]] inline bool push_plain_call(ExecState& st, const Heap& heap, const CodeObject& code,
                                                   SiteEntry* cache, std::uint64_t ip, const Instruction& in,
                                                   Value*& sp, const Value* floor, const AuxHeights& aux,
                                                   EnteredCall& entered) {
    if (!cache) [[unlikely]]
        return false;
    SiteEntry* const site = &cache[ip];
    if (site->kind != kKnownCallee) [[unlikely]] {
        if (site->kind != kPlainCallSite) {
            if (in.a >= code.call_sites.size()) return false;
            const CallSiteInfo& info = code.call_sites[in.a];
            if (!info.keyword_names.empty() || info.flags.size() != info.positional_count) return false;
            for (std::uint8_t f : info.flags)
                if (f) return false;
            site->kind = kPlainCallSite;
            site->symbol = info.positional_count;
        }
    }
    const std::uint64_t npos = site->symbol;
    if (std::uint64_t(sp - floor) < npos + 1) [[unlikely]]
        return false;
    bool drop_marker = false;
    if (in.op == PyOpcode::CallMethod) {
        if (npos == 0) return false;
        const Value& r = sp[-std::ptrdiff_t(npos)];
        drop_marker = r.is_native() && r.native_kind() == NativeKind::NoReceiver;
    }
    const std::uint64_t given = npos - (drop_marker ? 1 : 0);
    Value* const callee_p = sp - npos - 1;
    const Value callee = *callee_p;
    const FunctionRecord* rec;
    std::uint64_t nlocals;
    if (site->kind == kKnownCallee && site->value == callee) [[likely]] {
        // The function the site remembers, live at the call: its slot needs no checks.
        rec = std::get_if<FunctionPayload>(&heap.slot_at(callee.handle().index).object)->record.get();
        nlocals = site->slot;
        if (rec->code->positional_count != given && !defaults_bind_rest(*rec, given)) return false;
    } else if (callee.is_object() && site->kind == kPlainCallSite && site->key == scoped_site_key(callee) &&
               site->slot == collection_epoch(heap)) {
        // A function with its own scope that the site found fit since the last collection (which
        // alone frees slots: its handle names it still), whose facts cannot change.
        if (drop_marker) return false;
        entered.scoped = std::get_if<FunctionPayload>(&heap.slot_at(callee.handle().index).object)->record.get();
        entered.locals = callee_p;
        return false;
    } else {
        if (!callee.is_object()) return false;
        const HeapSlot* slot = heap.resolve(callee.handle());
        if (!slot || slot->kind() != HeapObjectKind::Function) [[unlikely]]
            return false;
        rec = std::get_if<FunctionPayload>(&slot->object)->record.get();
        const CodeObject& target = *rec->code;
        // A generator's call makes no frame: it is left to the general path without an attempt.
        if (target.has_yield || target.is_async) {
            entered.generator = rec;
            return false;
        }
        if ((target.vararg_index || target.kwarg_index) && in.op == PyOpcode::Call) entered.star = rec;
        if (target.parameters.size() != target.positional_count || target.vararg_index || target.kwarg_index ||
            (given != target.positional_count && (target.needs_scope || !defaults_bind_rest(*rec, given))))
            return false;
        if (target.needs_scope) {
            // Its values go to a scope of its own; a receiver marker is the general path's.
            if (!drop_marker && target.local_names && target.local_names->size() >= given &&
                rec->defaults.size() == target.default_indices.size()) {
                entered.scoped = rec;
                entered.locals = callee_p;
                // Remembered by its handle and the collections made; a site that knows a plain
                // callee keeps knowing it.
                if (site->kind == kPlainCallSite) {
                    site->key = scoped_site_key(callee);
                    site->slot = collection_epoch(heap);
                }
            }
            return false;
        }
        nlocals = target.local_names ? target.local_names->size() : target.positional_count;
        if (nlocals < target.positional_count || nlocals > 0xFFFFFFFFu) return false;
        site->kind = kKnownCallee;
        site->value = callee;
        site->slot = std::uint32_t(nlocals);
    }
    Value* const slots = plain_frame_slots(st, callee_p, nlocals, aux);
    if (!slots) [[unlikely]]
        return false;
    const Value* args = sp - given;
    // One or two arguments, the commonest, without a loop.
    if (given == 1) {
        slots[0] = args[0];
    } else if (given == 2) {
        slots[0] = args[0];
        slots[1] = args[1];
    } else {
        for (std::uint64_t i = 0; i < given; ++i) slots[i] = args[i];
    }
    // The other locals, when there are any, start unbound; the parameters not given take their
    // defaults.
    if (given != nlocals) {
        for (std::uint64_t i = given; i < nlocals; ++i) slots[i] = Value::absent();
        if (given != rec->code->positional_count) {
            const std::vector<std::uint32_t>& at = rec->code->default_indices;
            for (std::size_t d = 0; d < at.size(); ++d)
                if (at[d] >= given) slots[at[d]] = rec->defaults[d];
        }
    }
    enter_plain_frame(st, *rec, callee_p, slots, nlocals, aux, sp, entered);
    return true;
}

// A keyword call site (kind 20): a call of a Python function with positional values and named
// keywords only (`Call`, or `CallMethod` given a receiver), which binds them as
// `vm::enter_bound_in_place` binds them. The site remembers the last function it found fit
// without keeping it alive, as a plain call site remembers one with a scope of its own: by its
// handle in `key` and the collections made until then in `slot` (its record cannot change, so
// it binds the same way each time); the positional count in `symbol`'s low 24 bits and the
// keyword count above them; and in `value`, an int, the local each keyword fills, a byte each in
// the call's order.
constexpr std::uint32_t kKeywordCallSite = 20;
constexpr std::size_t kMaxSiteKeywords = 8;
// A call site with keywords or starred arguments whose callee did not fit a keyword site (a
// class, mostly): the general path's from then on.
constexpr std::uint32_t kGeneralCallSite = 21;
// A call site of `f(*t)` or `f(*t, **d)` (`Call` only; `symbol` 1 with the dict): a wrapper
// forwarding its values, mostly. A call there of a plain Python function whose positional
// parameters are exactly t's items, t a builtin tuple and d a builtin dict with no entries, is
// pushed by the loop (`forward_call_pushed`); any other by the general path.
constexpr std::uint32_t kForwardCallSite = 24;

// The locals that the keywords of `info` fill (none of its arguments starred), a byte each in
// the call's order, in a call of `rec`'s function given `npos` positional values: each keyword
// names a parameter not given yet that takes keywords, and every parameter is then bound or
// defaulted. Nothing for any other call, or any other function (star parameters, a scope of its
// own, a generator), which the general path binds.
[[gnu::noinline]] std::optional<std::uint64_t> keyword_targets(const FunctionRecord& rec, std::uint64_t npos,
                                                               const CallSiteInfo& info) {
    const CodeObject& code = *rec.code;
    const std::span<const KeywordName> keywords = info.keyword_names;
    const std::vector<ParamSlot>& params = code.parameters;
    if (keywords.empty() || keywords.size() > kMaxSiteKeywords || info.flags.size() != npos + keywords.size() ||
        npos > code.positional_count || params.size() > 64 || code.has_yield || code.is_async || code.needs_scope ||
        code.vararg_index || code.kwarg_index || rec.defaults.size() != code.default_indices.size())
        return std::nullopt;
    const std::uint64_t nlocals = code.local_names ? code.local_names->size() : params.size();
    if (nlocals < params.size() || nlocals > 0xFFFFFFFFu) return std::nullopt;
    std::uint64_t bound = npos == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << npos) - 1;
    std::uint64_t targets = 0;
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        std::size_t j = 0;
        while (j < params.size() && params[j].symbol != keywords[i].symbol) ++j;
        if (keywords[i].present != 1 || j == params.size() || (bound >> j & 1) ||
            (params[j].kind != ParamKind::PositionalOrKeyword && params[j].kind != ParamKind::KeywordOnly))
            return std::nullopt;
        bound |= std::uint64_t(1) << j;
        targets |= std::uint64_t(j) << (8 * i);
    }
    for (std::size_t j = 0; j < params.size(); ++j)
        if (!(bound >> j & 1) && !params[j].has_default) return std::nullopt;
    return targets;
}

// A receiver marker at a method call's receiver slot, `at`: the general path removes it.
[[gnu::always_inline]] inline bool is_no_receiver(const Value& at) {
    return at.is_native() && at.native_kind() == NativeKind::NoReceiver;
}

// Makes the site at `ip` of `cache` a keyword site for its callee (beneath the call's values,
// whose top is at `sp` and the frame's first at `floor`) when the callee is a Python function
// that the call binds as a keyword site binds it: true then. False otherwise, the site then
// a forwarding site (kind 24) when its call is `f(*t)` or `f(*t, **d)`, else left to the
// general path (kind 21) unless its function was refused for want of room. The site must be
// fresh (kind 0) or a keyword site.
[[gnu::noinline]] bool learn_keyword_site(const Heap& heap, const CodeObject& code, SiteEntry& site,
                                          const Instruction& in, const Value* sp, const Value* floor) {
    const auto general = [&site] {
        site = SiteEntry{};
        site.kind = kGeneralCallSite;
        return false;
    };
    if (in.a >= code.call_sites.size()) return general();
    const CallSiteInfo& info = code.call_sites[in.a];
    const std::uint64_t npos = info.positional_count, nkw = info.keyword_names.size();
    if (in.op == PyOpcode::Call && npos == 1 && info.flags.size() == 1 + nkw && info.flags[0] == 1 &&
        (nkw == 0 || (nkw == 1 && info.flags[1] == 1 && info.keyword_names[0].present == 0))) {
        site = SiteEntry{};
        site.kind = kForwardCallSite;
        site.symbol = std::uint32_t(nkw);
        return false;
    }
    if (nkw == 0 || nkw > kMaxSiteKeywords || npos >= (1u << 24)) return general();
    for (std::uint8_t f : info.flags)
        if (f) return general();
    if (std::uint64_t(sp - floor) < npos + nkw + 1) return false;
    if (in.op == PyOpcode::CallMethod && (npos == 0 || is_no_receiver(sp[-std::ptrdiff_t(npos + nkw)])))
        return general();
    const Value callee = sp[-std::ptrdiff_t(npos + nkw) - 1];
    // The function it knows, refused by the site's call for want of room, stays known.
    if (site.kind == kKeywordCallSite && callee.is_object() && site.key == scoped_site_key(callee) &&
        site.slot == collection_epoch(heap))
        return false;
    const HeapSlot* slot = heap.get_if_object(callee);
    if (!slot || slot->kind() != HeapObjectKind::Function) return general();
    const FunctionRecord& rec = *std::get_if<FunctionPayload>(&slot->object)->record;
    const std::optional<std::uint64_t> targets = keyword_targets(rec, npos, info);
    if (!targets) return general();
    site.kind = kKeywordCallSite;
    site.key = scoped_site_key(callee);
    site.slot = collection_epoch(heap);
    site.symbol = std::uint32_t(npos | nkw << 24);
    site.value = Value::from_int(std::int64_t(*targets));
    return true;
}

// A call at a forwarding site (`site`, kind 24) whose callee, beneath t (and d) on the stack
// that ends at `sp`, is a plain Python function given exactly its positional parameters by t's
// items: t's expansion charged as the site's call charges it (`vm::charge_expanded_call`), the
// items become the first locals, the rest start unbound, and the frame is entered as the
// binding's common frame enters it. False, with nothing changed, for any other call, or no room
// for the frame or the charges, which the general path makes.
[[gnu::always_inline]] inline bool forward_call_pushed(RuntimeContext& ctx, const SiteEntry& site, Value*& sp,
                                                       const Value* floor, const AuxHeights& aux,
                                                       EnteredCall& entered) {
    ExecState& st = ctx.exec;
    const Heap& heap = ctx.heap;
    const std::uint64_t nkw = site.symbol;
    if (std::uint64_t(sp - floor) < nkw + 2) return false;
    Value* const callee_p = sp - nkw - 2;
    const HeapSlot* ts = heap.get_if_object(callee_p[1]);
    if (!ts || ts->kind() != HeapObjectKind::Tuple || ts->type_id >= kFirstProgramType) return false;
    if (nkw) {
        const HeapSlot* ds = heap.get_if_object(sp[-1]);
        if (!ds || ds->kind() != HeapObjectKind::Dict || ds->type_id >= kFirstProgramType ||
            std::get_if<DictPayload>(&ds->object)->table->live_count != 0)
            return false;
    }
    const HeapSlot* fs = heap.get_if_object(*callee_p);
    if (!fs || fs->kind() != HeapObjectKind::Function) return false;
    const FunctionRecord& rec = *std::get_if<FunctionPayload>(&fs->object)->record;
    const CodeObject& code = *rec.code;
    const std::span<const Value> items = std::get_if<TuplePayload>(&ts->object)->items;
    const std::uint64_t n = items.size();
    if (code.plain_shape != PlainShape::Exact || n != code.positional_count) return false;
    const std::uint64_t nlocals = code.local_names ? code.local_names->size() : n;
    // The room first: the charges, once made, are not taken back.
    if (!plain_frame_fits(st, callee_p, nlocals, aux) ||
        !vm::charge_expanded_call(ctx, callee_p[1], nkw ? sp[-1] : Value::absent(), n, 0))
        return false;
    Value* const slots = st.locals.extend_uninitialized(nlocals);
    for (std::uint64_t j = 0; j < n; ++j) slots[j] = items[j];
    for (std::uint64_t j = n; j < nlocals; ++j) slots[j] = Value::absent();
    enter_plain_frame(st, rec, callee_p, slots, nlocals, aux, sp, entered);
    return true;
}

// A call at a keyword site (`site`, kind 20) of the function it remembers: the positional values
// become the first locals, each keyword's value the local the site names for it, the other
// parameters take their defaults and the rest of the locals start unbound, and the frame is
// entered as at a plain call. False, with nothing changed, for any other callee, a receiver
// marker, or no room for the frame, which the general path calls.
[[gnu::always_inline]] inline bool push_keyword_call(ExecState& st, const Heap& heap, const SiteEntry& site,
                                                     const Instruction& in, Value*& sp, const Value* floor,
                                                     const AuxHeights& aux, EnteredCall& entered) {
    const std::uint64_t npos = site.symbol & 0xFFFFFF, nkw = site.symbol >> 24;
    const std::uint64_t nargs = npos + nkw;
    if (std::uint64_t(sp - floor) < nargs + 1) [[unlikely]]
        return false;
    Value* const callee_p = sp - nargs - 1;
    const Value callee = *callee_p;
    if (!callee.is_object() || site.key != scoped_site_key(callee) || site.slot != collection_epoch(heap)) return false;
    if (in.op == PyOpcode::CallMethod && is_no_receiver(callee_p[1])) return false;
    const FunctionRecord& rec = *std::get_if<FunctionPayload>(&heap.slot_at(callee.handle().index).object)->record;
    const CodeObject& target = *rec.code;
    const std::uint64_t nlocals = target.local_names ? target.local_names->size() : target.parameters.size();
    Value* const slots = plain_frame_slots(st, callee_p, nlocals, aux);
    if (!slots) [[unlikely]]
        return false;
    const Value* args = callee_p + 1;
    for (std::uint64_t i = 0; i < npos; ++i) slots[i] = args[i];
    for (std::uint64_t i = npos; i < nlocals; ++i) slots[i] = Value::absent();
    const std::uint64_t targets = std::uint64_t(site.value.as_int());
    for (std::uint64_t i = 0; i < nkw; ++i) slots[targets >> (8 * i) & 0xFF] = args[npos + i];
    const std::vector<std::uint32_t>& at = target.default_indices;
    for (std::size_t d = 0; d < at.size(); ++d)
        if (slots[at[d]].is_absent()) slots[at[d]] = rec.defaults[d];
    enter_plain_frame(st, rec, callee_p, slots, nlocals, aux, sp, entered);
    return true;
}

// The live slot of the instance `obj` whose attribute a kind 1 site at a LoadAttr of `symbol`
// holds the position of, as the loop's LoadAttr tests it first: the instance's type and the
// epoch in the site's key, its shape the site's value; null otherwise. (The site's shape holds
// the attribute, so it is not the empty shape 0 that every dictionary store has: a matching
// shape says the store is shaped.)
[[gnu::always_inline]] inline const HeapSlot* own_attribute_slot(const Heap& heap, const Interpreter& interpreter,
                                                                 const SiteEntry& site, std::uint32_t symbol,
                                                                 Value obj) {
    if (site.kind != 1 || site.symbol != symbol) return nullptr;
    const HeapSlot* s = heap.resolve(obj.handle());
    if (!s || s->kind() != HeapObjectKind::Object || site.key != interpreter.type_site_key(s->type_id))
        return nullptr;
    const AttributeStore* attrs = s->attributes.get();
    if (!attrs || attrs->shape != std::uint64_t(site.value.as_int()) ||
        site.slot >= attrs->shaped_values.size())
        return nullptr;
    return s;
}

// The value of a constant that needs nothing made (an int, None, a bool or a short str);
// absent for any other.
[[gnu::always_inline]] inline Value simple_constant(const CodeConstant& c) {
    switch (c.kind) {
        case ConstantKind::Int: return Value::from_int(c.int_value);
        case ConstantKind::None: return Value::none();
        case ConstantKind::Bool: return Value::from_bool(c.flag);
        case ConstantKind::Str: return Value::try_inline_str(c.text);
        default: return Value::absent();
    }
}


}  // namespace

void Cursor::no_active_frame() { panic("bytecode execution requires an active frame"); }

void cursor_mismatch(const Cursor& cursor, const ExecState& state) {
    std::string text = fmt::format("SYNC MISMATCH op_index={} cursor_code={} frames={}", cursor.ip,
                                   cursor.code ? cursor.code->id : kNoCodeId, state.frames.size());
    for (const Frame& f : state.frames)
        text += fmt::format("(code={} kind={} ip={})", f.code ? f.code->id : kNoCodeId, int(f.kind.tag), f.ip);
    panic(std::move(text));
}

const SourceSpan& position_at(const CodeObject& code, std::uint64_t ip) {
    if (ip >= code.positions.size()) panic("instruction position beyond the code object");
    return code.positions[ip];
}

namespace {

SliceResult enter_slice(RuntimeContext& ctx, std::uint64_t budget);

// The instructions the next slice of `ctx` may run; 0 when the budget is spent or the run
// stopped, the stop's one unit then charged. A run whose scoped roots near their maximum (a native
// call's long loop of Python calls, say) is stopped here as out of memory.
[[gnu::always_inline]] inline std::uint64_t slice_budget(RuntimeContext& ctx) {
    ResourceMeter& meter = ctx.machine.meter;
    if (ctx.heap.roots_near_full()) [[unlikely]]
        meter.stop(StopReason::memory_exhausted);
    const std::uint64_t limit = meter.limits().cpu;
    const std::uint64_t remaining = meter.cpu_used() >= limit ? 0 : limit - meter.cpu_used();
    if (remaining == 0 || meter.stop_reason()) {
        meter.charge_cpu(1);
        return 0;
    }
    return std::min(remaining, kSliceInstructions);
}

// `body` (a slice) in a scope opened at the current height of the root stack: the caller's
// context serves for it, its own height put back when the slice ends (a copy of the context
// would differ in that height only). Closing the scope is skipped when it holds nothing.
template <typename Body>
[[gnu::always_inline]] inline SliceResult in_slice_scope(RuntimeContext& ctx, Body&& body) {
    const std::uint64_t outer_depth = ctx.scope_depth;
    ctx.scope_depth = ctx.heap.root_depth();
    SliceResult result = body();
    if (ctx.heap.holds_above(ctx.scope_depth)) ctx.exit_scope();
    ctx.scope_depth = outer_depth;
    return result;
}

// A slice over `inner`, whose scope starts at the current height of the root stack.
[[gnu::always_inline]] inline SliceResult slice_in_scope(RuntimeContext& inner) {
    if (inner.machine.states.active_mut().timed_out) return StepOutcome::exit(vm::kTimeoutStatus);
    if (inner.exec.parked_call) {
        auto resumed = vm::resume_parked_call(inner);
        if (!resumed) return std::unexpected(std::move(resumed.error()));
        if (*resumed) return **resumed;
    }
    const std::uint64_t budget = slice_budget(inner);
    if (budget == 0) return StepOutcome::exit(vm::kBudgetStopStatus);
    return enter_slice(inner, budget);
}

}  // namespace

SliceResult run_slice(RuntimeContext& ctx) {
    return in_slice_scope(ctx, [&] { return slice_in_scope(ctx); });
}

namespace {

// The instructions off the hot path; `Next` unless they say otherwise.
PyResult<StepOutcome> execute_other(RuntimeContext& ctx, Cursor& cursor, const Instruction& in, std::uint64_t& steps);

}  // namespace

namespace {

// Name sites that found a builtin: `key` is the larger of the names tag of the namespace searched
// before the builtins and the builtins epoch, `value` what the name gave. Both only grow, so the
// value holds while the namespace binds the same names and the builtins module is unchanged.
constexpr std::uint32_t kBuiltinSite = 5;

// The items a sequence iterator walks when its source is a live list or tuple, else null.
inline std::optional<std::span<const Value>> sequence_items(const Heap& heap, const SequenceIteratorPayload& seq) {
    const HeapSlot* src = seq.source.is_object() ? heap.resolve(seq.source.handle()) : nullptr;
    if (!src) return std::nullopt;
    if (src->kind() == HeapObjectKind::List) return std::get<ListPayload>(src->object).items;
    if (src->kind() == HeapObjectKind::Tuple) return std::get<TuplePayload>(src->object).items;
    return std::nullopt;
}

// The bytes a sequence iterator walks when its source is a live bytes or bytearray, else null.
inline const std::string* sequence_bytes(const Heap& heap, const SequenceIteratorPayload& seq) {
    const HeapSlot* src = seq.source.is_object() ? heap.resolve(seq.source.handle()) : nullptr;
    if (!src) return nullptr;
    if (src->kind() == HeapObjectKind::Bytes) return &std::get<BytesPayload>(src->object).bytes;
    if (src->kind() == HeapObjectKind::ByteArray) return &std::get<ByteArrayPayload>(src->object).bytes;
    return nullptr;
}

// The truth of a value that needs no lookup and charges nothing: a bool, an int, None, a float
// or an inline str; none for other values.
[[gnu::always_inline]] inline std::optional<bool> plain_truth(const Value& v) {
    if (v.is_bool() || v.is_int()) return v.word0() != 0;
    if (v.is_none()) return false;
    if (v.is_float()) return v.as_float() != 0.0;
    if (v.is_inline_str()) return v.tag() != 0;
    return std::nullopt;
}

// The truth of a builtin dict, list or tuple read in line, as `py_truth_fast` gives it (a
// `**kwargs` dict or `*args` tuple tested); none for any other value.
[[gnu::always_inline]] inline std::optional<bool> container_truth(const Heap& heap, const Value& v) {
    const HeapSlot* s = heap.get_if_object(v);
    if (!s || s->type_id >= kFirstProgramType) return std::nullopt;
    switch (s->kind()) {
        case HeapObjectKind::Dict: return std::get_if<DictPayload>(&s->object)->table->live_count != 0;
        case HeapObjectKind::List: return !std::get_if<ListPayload>(&s->object)->items.empty();
        case HeapObjectKind::Tuple: return !std::get_if<TuplePayload>(&s->object)->items.empty();
        default: return std::nullopt;
    }
}

// The namespace behind a scope value; null when the value is no live namespace (the checked
// paths then say why).
inline const NamespacePayload* live_namespace(const Heap& heap, Value scope) {
    const HeapSlot* s = heap.get_if_object(scope);
    return s ? std::get_if<NamespacePayload>(&s->object) : nullptr;
}

// The local slots of a frame's own scope (a live namespace): its values and their count; none,
// with nothing found, for another value.
[[gnu::always_inline]] inline void scope_locals(Heap& heap, Value scope, Value*& values, std::uint64_t& count) {
    const HeapSlot* s = heap.get_if_object(scope);
    if (!s) return;
    const auto* payload = std::get_if<NamespacePayload>(&s->object);
    if (!payload || payload->scope->slots.empty()) return;
    // The slots are changed after `slot_mut_resolved(s)` (the store's write barrier).
    values = const_cast<Value*>(payload->scope->slots.data());
    count = payload->scope->slots.size();
}

// The key of a builtin site: the names tag of the namespace searched before the builtins, or the
// builtins epoch when that is newer.
[[gnu::always_inline]] inline std::uint64_t builtin_site_key(const Interpreter& interpreter, std::uint64_t names_tag) {
    return std::max(names_tag, interpreter.builtins_epoch);
}

void remember_builtin(SiteEntry& site, std::uint64_t tag, Symbol symbol, Value value) {
    site.kind = kBuiltinSite;
    site.key = tag;
    site.slot = 0;
    site.symbol = symbol;
    site.value = value;
}

// Name sites of a function's frame whose scope chain found the name in the globals: `key` is the
// globals' handle, `slot` the entry position + 1.
constexpr std::uint32_t kChainGlobalSite = 9;


// LoadName of `symbol` in a function's frame whose scope is not its globals: the scopes before
// the globals are walked as the general lookup walks them (local slots only: a scope that has
// ever bound an entry is left to it), then the globals' entry or the builtin the site found.
// `first` is the namespace of the frame's scope and `find` gives the namespace of a scope value
// (null for a value that is no live namespace). False, with nothing found, whenever the general
// lookup must decide.
template <class Find>
[[gnu::always_inline]] inline bool chain_name_from(const Interpreter& interpreter, const Frame& frame,
                                                   const SiteEntry& site, Symbol symbol, const Namespace* first,
                                                   Find&& find, Value& out) {
    if (frame.class_body) return false;
    Value scope = frame.scope;
    const Namespace* at = first;
    for (int depth = 0; depth < 16; ++depth) {
        if (!at) return false;
        const Namespace& ns = *at;
        if (scope == frame.globals) {
            if (site.symbol != symbol || (ns.slot_names && !ns.slot_names->empty())) return false;
            if (site.kind == kChainGlobalSite) {
                const auto& entries = ns.entries();
                if (site.key != scope.handle().bits() || site.slot > entries.size() ||
                    entries[site.slot - 1].symbol != symbol)
                    return false;
                out = entries[site.slot - 1].value;
                return true;
            }
            if (site.kind != kBuiltinSite || ns.parent || builtin_site_key(interpreter, ns.names_tag()) != site.key)
                return false;
            out = site.value;
            return true;
        }
        if (ns.names_tag() != 0) return false;
        if (const std::vector<Symbol>* names = ns.slot_names.get()) {
            const std::size_t n = names->size();
            const Symbol* names_at = names->data();
            for (std::size_t i = 0; i < n; ++i) {
                if (names_at[i] != symbol) continue;
                // A local of an enclosing function, while it is bound.
                if (i >= ns.slots.size() || ns.slots[i].is_absent()) return false;
                out = ns.slots[i];
                return true;
            }
        }
        if (!ns.parent) return false;
        scope = *ns.parent;
        at = find(scope);
    }
    return false;
}

// The attribute-site key of a builtin type's native method (kinds 3 and 7) for the heap receiver
// `s`: its type; for an instance of a program subclass of list that holds no attributes of its
// own, also the attribute epoch (its class may bind the name later, see
// `vm::record_attribute_site`); 1, which no such site holds, for other instances of program
// classes.
inline std::uint64_t native_method_site_key(const HeapSlot* s, std::uint64_t attribute_epoch) {
    if (s->type_id < kFirstProgramType) [[likely]]
        return std::uint64_t(s->type_id) << 32;
    if (s->kind() != HeapObjectKind::List || s->attributes) return 1;
    return std::uint64_t(s->type_id) << 32 | (attribute_epoch & 0xFFFFFFFF);
}

// Whether the first scope of a frame's name loads is the frame's own (a class body, a function
// whose locals live in its scope, exec and module code): an unbound slot there counts as
// missing, while one of an enclosing function's scope ends the load with a NameError.
inline bool own_first_scope(const Frame& frame) {
    return frame.own_scope || frame.class_body || frame.function.is_absent();
}

// The namespace of a scope value, or null when it is no live namespace.
[[gnu::always_inline]] inline const Namespace* live_scope(const Heap& heap, Value scope) {
    const NamespacePayload* payload = live_namespace(heap, scope);
    return payload ? payload->scope.get() : nullptr;
}

// `chain_name_from` with every namespace of the chain looked up.
[[gnu::always_inline]] inline bool chain_name(const Heap& heap, const Interpreter& interpreter, const Frame& frame,
                                              const SiteEntry& site, Symbol symbol, Value& out) {
    return chain_name_from(interpreter, frame, site, symbol, live_scope(heap, frame.scope),
                           [&](Value v) { return live_scope(heap, v); }, out);
}

// How the name loads of a frame with a scope of its own go on past that scope (see `direct_chain`).
enum : std::uint8_t { kChainUnknown = 0, kChainToGlobals = 1, kChainThroughEnclosing = 2, kChainWalked = 3 };

// What the name loads of the loop found last: the scope with local slots a load walked from and
// the globals such a walk reached, with their namespaces. A live namespace keeps its boxed record
// where it is, and a handle equal to one of a live scope is that scope: they stay right across
// calls and collections.
// A name's bit in a set of names kept as 64 bits: names of the same bit share it.
[[gnu::always_inline]] inline std::uint64_t name_bit(Symbol s) { return std::uint64_t(1) << (s & 63); }

struct ChainCache {
    Value scope = Value::absent(), globals = Value::absent();
    const Namespace* scope_ns = nullptr;
    const Namespace* globals_ns = nullptr;
    // The enclosing scope a load last walked through past the frame's own (a comprehension's or
    // generator expression's maker), with its namespace.
    Value parent = Value::absent();
    const Namespace* parent_ns = nullptr;
    // How the frame that owns the scope `scope` reads names other than its own locals: straight
    // from `globals`, from the slots of the enclosing scope `enclosing_ns` and then from
    // `globals`, or by the walk. Forgotten whenever `scope` or `globals` changes.
    std::uint8_t direct = kChainUnknown;
    const Namespace* enclosing_ns = nullptr;
    // The slot names of `enclosing_ns` as a set of bits (`name_bit`): a name whose bit is clear
    // is none of them, and its load goes on to the globals without searching them.
    std::uint64_t enclosing_names = 0;
    // The frame scope these held before the last one took their place, with what was known of
    // it: a call's caller or a generator expression's consumer, mostly, read again at once when
    // the frame above it returns.
    Value before = Value::absent();
    const Namespace* before_ns = nullptr;
    std::uint8_t before_direct = kChainUnknown;
    const Namespace* before_enclosing_ns = nullptr;
    std::uint64_t before_enclosing_names = 0;

    // `scope` (with its namespace `ns`) in place of the frame scope held, which is kept as the one
    // before.
    void take_scope(Value next, const Namespace* ns) {
        before = scope, before_ns = scope_ns, before_direct = direct, before_enclosing_ns = enclosing_ns;
        before_enclosing_names = enclosing_names;
        scope = next, scope_ns = ns, direct = kChainUnknown, enclosing_ns = nullptr;
    }
    // The frame scope held before back in place of the one held (the frame's scope is `before`).
    [[gnu::noinline]] bool take_scope_before() {
        if (!before_ns) return false;
        std::swap(scope, before);
        std::swap(scope_ns, before_ns);
        std::swap(direct, before_direct);
        std::swap(enclosing_ns, before_enclosing_ns);
        std::swap(enclosing_names, before_enclosing_names);
        return true;
    }
    // The enclosing scope `direct_chain` found last and the globals it found it for, with its
    // namespace and its slot names' bits.
    Value last_enclosing = Value::absent(), last_enclosing_globals = Value::absent();
    const Namespace* last_enclosing_ns = nullptr;
    std::uint64_t last_enclosing_names = 0;
    // Whether `globals` is a namespace without slots, as the globals of the chains taken straight
    // to them are.
    bool globals_plain = false;

    // New globals: how both frame scopes go on is found again.
    void take_globals(Value next, const Namespace* ns) {
        globals = next, globals_ns = ns, direct = kChainUnknown, before_direct = kChainUnknown;
        globals_plain = !ns->slot_names || ns->slot_names->empty();
    }
};

// How the name loads of `frame`, running `code` with the scope `chain.scope` of its own, go on
// past that scope: a function's frame whose scope's slots are its code's locals (none of its
// name loads names one of them) goes straight to the globals the chain reached when they enclose
// it, or through the slots of the one scope between (a comprehension's or generator expression's
// maker), the globals being a namespace without slots. What may change while the frame runs (an
// entry bound in a scope, the globals' names) the loads check each time.
[[gnu::noinline]] std::uint8_t direct_chain(const Heap& heap, const Frame& frame, const CodeObject& code,
                                            ChainCache& chain) {
    const Namespace& own = *chain.scope_ns;
    if (frame.class_body || !chain.globals_plain || frame.globals != chain.globals ||
        own.slot_names.get() != code.local_names.get() || !own.parent)
        return kChainWalked;
    const Value up = *own.parent;
    if (up == chain.globals) return kChainToGlobals;
    // The scope between found for these globals before (the maker of a recursive closure, called
    // again): a live scope keeps its record, its parent and its slot names.
    if (up != chain.last_enclosing || chain.globals != chain.last_enclosing_globals) {
        const Namespace* enclosing = live_scope(heap, up);
        if (!enclosing || !enclosing->parent || *enclosing->parent != chain.globals) return kChainWalked;
        std::uint64_t names = 0;
        if (enclosing->slot_names)
            for (const Symbol s : *enclosing->slot_names) names |= name_bit(s);
        chain.last_enclosing = up, chain.last_enclosing_globals = chain.globals;
        chain.last_enclosing_ns = enclosing, chain.last_enclosing_names = names;
    }
    chain.enclosing_ns = chain.last_enclosing_ns;
    chain.enclosing_names = chain.last_enclosing_names;
    return kChainThroughEnclosing;
}

// `chain_name_from` from the namespace of the frame's scope (`chain.scope_ns`), out of the loop's
// way; the frame's globals, when the walk reaches them, are kept in `chain`.
[[gnu::noinline]] bool chain_name_walk(const Heap& heap, const Interpreter& interpreter, const Frame& frame,
                                       const SiteEntry& site, Symbol symbol, ChainCache& chain, Value& out) {
    const auto find = [&](Value next) -> const Namespace* {
        if (next == chain.globals) return chain.globals_ns;
        const Namespace* found = live_scope(heap, next);
        if (found && next == frame.globals) chain.take_globals(next, found);
        return found;
    };
    return chain_name_from(interpreter, frame, site, symbol, chain.scope_ns, find, out);
}

// The site cache of a code object, without a call when it is already made. Sizes are compared
// in bytes, without dividing by the sizes of the entries.
[[gnu::always_inline]] inline SiteEntry* site_cache_of(Interpreter& interpreter, const CodeObject& c) {
    if (!interpreter.heap.code_table.swept_ids.empty()) [[unlikely]]
        interpreter.forget_swept_site_caches();
    const auto& caches = interpreter.site_caches;
    if (std::size_t(c.id) * sizeof(caches[0]) < bytes_of(caches)) {
        std::vector<SiteEntry>& entries = interpreter.site_caches[c.id];
        if (bytes_of(entries) * sizeof(Instruction) == bytes_of(c.instructions) * sizeof(SiteEntry))
            return entries.data();
    }
    return interpreter.site_cache(c);
}

// Whether the last instruction of the code never goes on to the next one on a fast path.
[[gnu::always_inline]] inline bool ends_closed(const CodeObject& c) {
    if (c.instructions.empty()) return false;
    const PyOpcode last = c.instructions.back().op;
    return last == PyOpcode::Halt || last == PyOpcode::ReturnValue || last == PyOpcode::Jump;
}

// Forgets the fresh str unless the instruction at `ip` leaves its variable unread.
[[gnu::noinline]] void forget_fresh_str(Interpreter& interpreter, const CodeObject& code, std::uint64_t ip,
                                        std::uint64_t end, const ExecState& st, const Value* sp, const Heap& heap) {
    if (ip < end && keeps_fresh_str(code, ip, st.frames.back().own_scope)) return;
    if (ip < end && vm::operand_keeps_fresh_str(code, ip, st.frames.back().own_scope, interpreter, st.frames.size(), sp, heap)) {
        interpreter.fresh_extended = true;
        return;
    }
    interpreter.fresh_str = Value::absent();
}

// The operations the loop dispatches on, in `PyOpcode` order, each with its label; the
// instructions without a fast path of their own share `op_other`.
#define TW_DISPATCH_TABLE(X)                                                                                \
    X(LoadConst, op_load_const) X(LoadName, op_load_name) X(LoadGlobal, op_load_global)                     \
    X(StoreName, op_store_name) X(LoadFast, op_load_fast) X(StoreFast, op_store_fast)                       \
    X(StoreEnclosing, op_other) X(StoreNonlocal, op_other) X(StoreGlobal, op_store_name)                    \
    X(StoreAttr, op_attr) X(StoreSubscr, op_subscr) X(DeleteAttr, op_other) X(DeleteName, op_other)          \
    X(DeleteFast, op_other) X(DeleteGlobal, op_other) X(DeleteSubscr, op_other) X(ImportModule, op_other)   \
    X(ImportFrom, op_other) X(ImportStar, op_other) X(LoadAttr, op_attr) X(LoadSubscr, op_subscr)            \
    X(BuildSlice, op_other) X(BuildList, op_other) X(BuildTuple, op_other) X(BuildDict, op_other)           \
    X(BuildSet, op_other) X(BuildUnpacked, op_other) X(UnpackSequence, op_unpack) X(MakeFunction, op_other)  \
    X(MakeClass, op_other) X(GetIter, op_other) X(ForIter, op_for_iter) X(UnaryOp, op_other)                \
    X(BinaryOp, op_binary) X(InplaceOp, op_binary) X(FormatValue, op_other) X(CompareOp, op_binary)         \
    X(Call, op_call) X(LoadMethod, op_attr) X(CallMethod, op_call) X(Copy, op_copy) X(Swap, op_swap)        \
    X(PopTop, op_pop_top) X(Jump, op_jump) X(JumpIfFalseOrPop, op_branch) X(JumpIfTrueOrPop, op_branch)     \
    X(PopJumpIfFalse, op_branch) X(ReturnValue, op_return) X(RaiseSyntaxError, op_other)                    \
    X(RaiseAssertionError, op_other) X(SetupExcept, op_setup_except) X(PopBlock, op_pop_block)              \
    X(ExceptionMatch, op_other) X(PopExcept, op_other) X(Reraise, op_other) X(Raise, op_other)              \
    X(RaiseFrom, op_other) X(YieldValue, op_yield) X(YieldFrom, op_other) X(ResumeAwait, op_other)          \
    X(WithEnter, op_other) X(WithExit, op_other) X(WithExceptExit, op_other)                                \
    X(AsyncWithExceptExit, op_other) X(AsyncWithExceptResult, op_other) X(ExprStatement, op_other)          \
    X(Halt, op_other)

#define TW_OPCODE_OF(op, label) PyOpcode::op,
constexpr PyOpcode kDispatchOrder[] = {TW_DISPATCH_TABLE(TW_OPCODE_OF)};
#undef TW_OPCODE_OF
constexpr bool dispatch_order_matches() {
    for (std::size_t i = 0; i < std::size(kDispatchOrder); ++i)
        if (std::size_t(kDispatchOrder[i]) != i) return false;
    return std::size(kDispatchOrder) == kPyOpcodeCount;
}
static_assert(dispatch_order_matches(), "the dispatch table follows the opcode numbering");

// What `run_fast` keeps of a code its frames entered, to take up again on a call or return
// without looking its site cache up.
struct KeptCode {
    const Instruction* instrs;
    SiteEntry* cache;
    std::uint64_t end;
    bool closed;
    vm::LruBody lru;  // a cache wrapper's body, whose calls `f_lru_entered` takes at once
};
// Calls among a program's functions switch among their codes: one code is kept for each id
// modulo this.
inline constexpr std::uint32_t kKeptCodes = 64;
// A count of sweeps the code table never reaches.
inline constexpr std::uint64_t kNoSweeps = ~std::uint64_t{0};

// The registers of the dispatch loop, handed to `run_fast` and back.
struct LoopRegs {
    const CodeObject* code;
    const Instruction* instrs;
    SiteEntry* cache;
    std::uint64_t ip, end, left, charged_mark, budget;
    Value* sp;
    const Value* floor;
    bool closed;
    PyError* error;  // the failure of an instruction that `run_fast` hands back to be raised
    StepOutcome* outcome;  // the outcome of a call that ends the slice, handed back to be returned
    // `run_fast`'s own: the codes entered by its calls and returns (null: none), placed by id,
    // and what was kept of them, while no code table sweep (counted in `kept_sweeps`) may have freed
    // one of them. The places are emptied at the first switch, as after a sweep.
    const CodeObject* kept_codes[kKeptCodes];
    KeptCode kept[kKeptCodes];
    std::uint64_t kept_sweeps;
    // `run_fast`'s own: the code of the last maxsize None cache wrapper whose frame it entered
    // (null: none) and its sites, and the same of a bound's, while the kept codes are.
    const CodeObject* lru_code;
    SiteEntry* lru_sites;
    const CodeObject* lru_moved_code;
    SiteEntry* lru_moved_sites;
    // `run_fast`'s own: the kept plans of the two wrappers' closures (see `vm::LruPlanMemo`), in
    // the room of the run that made them once it has called a wrapper (null until then); each run
    // sets it anew at its start, and nothing reads it after the run.
    vm::LruPlanMemo* lru_memo;
    std::uint64_t pushed_here;
    // Set by `enter_slice` alone: a slice that ends in `run_fast` is charged and ended there, and
    // the next one goes on there when the loop stepping the program alone would start it at once.
    bool slices;
    // `run_fast`'s own: how many initialisers it entered are running, and how the last one left
    // ended (see `initialiser_left`).
    std::uint32_t inits_here;
    int init_end;
};

// Forgets the codes `run_fast` kept, as of the code table's last sweep.
[[gnu::noinline]] void forget_kept_codes(LoopRegs& regs, const Heap& heap) {
    std::ranges::fill(regs.kept_codes, nullptr);
    regs.lru_code = regs.lru_moved_code = nullptr;
    regs.kept_sweeps = heap.code_table.sweeps;
}

// Keeps what `run_fast` needs of the code `now`, entered while its place holds another code or
// none, and gives it.
[[gnu::noinline]] const KeptCode& keep_code(Interpreter& interpreter, LoopRegs& regs, const CodeObject& now,
                                            std::uint32_t place) {
    SiteEntry* const cache = site_cache_of(interpreter, now);
    regs.kept_codes[place] = &now;
    regs.kept[place] = KeptCode{now.instructions.data(), cache, now.instructions.size(), ends_closed(now),
                                vm::LruBody::Unknown};
    return regs.kept[place];
}

// The fast paths `run_fast` takes least often, out of line, so that their code does not crowd
// out the loop's commonest ones.
[[gnu::noinline]] Value make_dict_iterator(Heap& heap, const DictIteratorPayload& payload, ResourceMeter& meter) {
    return heap.make_iterator(payload, meter);
}
[[gnu::noinline]] std::optional<Value> numpy_scalar_comparison_apart(RuntimeContext& ctx, std::uint8_t op, Value a,
                                                                     Value b) {
    return vm::numpy_scalar_comparison(ctx, op, a, b);
}
[[gnu::noinline]] std::optional<Value> numpy_scalar_unary_apart(RuntimeContext& ctx, std::uint8_t op, Value v) {
    return vm::numpy_scalar_unary(ctx, op, v);
}
[[gnu::noinline]] PyResult<bool> dict_items_unpacked_apart(RuntimeContext& ctx, const HeapSlot* s,
                                                           std::span<Value, 2> row, Value& tuple) {
    return vm::dict_items_unpacked(ctx, s, row, tuple);
}
// `push_keyword_call` out of line: the value stack's top after the call's frame was pushed, or
// null when it was not. Its registers go by value, so that the loop keeps them in registers.
[[gnu::noinline]] Value* keyword_call_pushed(ExecState& st, const Heap& heap, const SiteEntry& site,
                                             const Instruction& in, Value* sp, const Value* floor, AuxHeights aux,
                                             EnteredCall& entered) {
    return push_keyword_call(st, heap, site, in, sp, floor, aux, entered) ? sp : nullptr;
}

// The failure of an instruction `run_fast` hands back to be raised, moved out of its result.
[[gnu::noinline, gnu::cold]] void hand_error_back(LoopRegs& regs, PyError& error) { *regs.error = std::move(error); }

// The refused charge of an instruction `run_fast` hands back to be raised.
[[gnu::noinline, gnu::cold]] void hand_limit_error_back(LoopRegs& regs) {
    *regs.error = PyError::unsupported(std::string(kResourceLimitText));
}

// The marker a method load pushes above a callable that takes no receiver. Out of line: its
// guarded initialisation would otherwise be copied into every load that pushes it.
[[gnu::noinline]] Value no_receiver_marker() {
    static const Value marker = intern_static_definition(StaticDefinition::of(DefinitionTag::NoReceiver));
    return marker;
}

// The value the load `in` (its site `site`) pushes when the loop's fast path for it would push
// it and do nothing else: a simple constant, a bound fast local, or a name or global its site
// finds at once. Absent otherwise.
Value plain_load_value(RuntimeContext& ctx, const Cursor& cursor, const Instruction& in, const SiteEntry& site) {
    switch (in.op) {
        case PyOpcode::LoadConst: return simple_constant(cursor.code->constants[in.a]);
        case PyOpcode::LoadFast: {
            const ValueStack& locals = ctx.exec.locals;
            if (cursor.locals == Cursor::Locals::Fast) [[likely]]
                return cursor.locals_base + std::uint64_t(in.a) < locals.size() ? locals[cursor.locals_base + in.a]
                                                                                 : Value::absent();
            if (cursor.locals != Cursor::Locals::Heap) return Value::absent();
            // The slots of the frame's own scope, read as the loop's fast path reads them.
            Value* values = nullptr;
            std::uint64_t count = 0;
            scope_locals(ctx.heap, ctx.exec.frames.back().scope, values, count);
            return in.a < count ? values[in.a] : Value::absent();
        }
        case PyOpcode::LoadName: {
            if (in.a == interpreter_of(ctx).class_symbol) return Value::absent();
            const Frame& frame = ctx.exec.frames.back();
            const Value scope = frame.scope;
            const NamespacePayload* p = live_namespace(ctx.heap, scope);
            if (p && !frame.class_body && scope != frame.globals && p->scope->names_tag() == 0) {
                // A bound local slot of the frame's scope, mostly a closure's variable: the
                // chain's first answer.
                if (const std::vector<Symbol>* names = p->scope->slot_names.get()) {
                    // The position the site found before, else the search (the names are distinct).
                    std::size_t i = site.kind == kSlotNameSite ? site.slot - 1 : names->size();
                    if (i >= names->size() || (*names)[i] != in.a)
                        i = std::size_t(std::find(names->begin(), names->end(), Symbol(in.a)) - names->begin());
                    if (i < names->size()) return i < p->scope->slots.size() ? p->scope->slots[i] : Value::absent();
                }
            }
            if (site.kind != 4 || site.symbol != in.a || !site.slot) return Value::absent();
            if (!p || site.key != scope.handle().bits() || (p->scope->slot_names && !p->scope->slot_names->empty()))
                return Value::absent();
            const auto& entries = p->scope->entries();
            return site.slot <= entries.size() && entries[site.slot - 1].symbol == in.a ? entries[site.slot - 1].value
                                                                                        : Value::absent();
        }
        case PyOpcode::LoadGlobal: {
            if (!site.slot) return Value::absent();
            const NamespacePayload* p = live_namespace(ctx.heap, ctx.exec.frames.back().globals);
            if (!p) return Value::absent();
            const auto& entries = p->scope->entries();
            return site.slot <= entries.size() && entries[site.slot - 1].symbol == in.a ? entries[site.slot - 1].value
                                                                                        : Value::absent();
        }
        default: return Value::absent();
    }
}

// An instance's shape; 0xFFFFFFFE without attribute storage, all ones for a dictionary store.
inline std::uint32_t instance_shape(const HeapSlot* s) {
    const AttributeStore* attrs = s->attributes.get();
    return !attrs ? 0xFFFFFFFEu : attrs->dictionary ? 0xFFFFFFFFu : attrs->shape;
}

// The row of `Interpreter::attribute_sites` that holds the shared entries of `op`.
inline std::size_t shared_attribute_row(PyOpcode op) {
    return op == PyOpcode::LoadAttr ? 0 : op == PyOpcode::LoadMethod ? 1 : 2;
}

// The shared entries (`Interpreter::attribute_sites`) of an attribute instruction on a plain
// instance of type `type` and shape `shape` (or a class, see below) go to one of two places by a
// hash of the type, the shape and the name. The place of such an entry, or null.
inline SharedAttributeEntry* shared_attribute_place(Interpreter& interpreter, PyOpcode op, TypeId type,
                                                    std::uint32_t shape, Symbol name) {
    const std::uint64_t h = ((std::uint64_t(type) << 32 | name) * 0x9E3779B97F4A7C15ull) ^
                            (std::uint64_t(shape) * 0xC2B2AE3D27D4EB4Full);
    SharedAttributeEntry* pair = &interpreter.attribute_sites[shared_attribute_row(op)][((h ^ (h >> 29)) >> 56) & ~std::uint64_t(1)];
    for (int i = 0; i < 2; ++i)
        if (pair[i].entry.symbol == name && pair[i].shape == shape && (pair[i].entry.key >> 32) == type)
            return &pair[i];
    return nullptr;
}

// The place a new entry takes: its own, else an empty or outdated one of the two, else the one
// not written last.
inline SharedAttributeEntry& shared_attribute_entry(Interpreter& interpreter, PyOpcode op, TypeId type,
                                                    std::uint32_t shape, Symbol name) {
    if (SharedAttributeEntry* own = shared_attribute_place(interpreter, op, type, shape, name)) return *own;
    const std::uint64_t h = ((std::uint64_t(type) << 32 | name) * 0x9E3779B97F4A7C15ull) ^
                            (std::uint64_t(shape) * 0xC2B2AE3D27D4EB4Full);
    SharedAttributeEntry* pair = &interpreter.attribute_sites[shared_attribute_row(op)][((h ^ (h >> 29)) >> 56) & ~std::uint64_t(1)];
    const std::uint32_t epoch = std::uint32_t(interpreter.attribute_epoch & 0xFFFFFFFF);
    for (int i = 0; i < 2; ++i)
        if (pair[i].entry.kind == 0 || std::uint32_t(pair[i].entry.key) != epoch) return pair[i];
    // Both current: the first moves to the second place, so that the older of the two goes.
    pair[1] = pair[0];
    return pair[0];
}

// The shared entry that answers for the live plain instance `s` (shaped), `name` and the current
// epoch, and that the site does not hold already; null when there is none.
inline const SharedAttributeEntry* shared_attribute_hit(Interpreter& interpreter, const SiteEntry& site, PyOpcode op,
                                                        const HeapSlot* s, Symbol name) {
    if (!s || s->kind() != HeapObjectKind::Object) return nullptr;
    const std::uint32_t shape = instance_shape(s);
    if (shape == 0xFFFFFFFFu) return nullptr;
    const SharedAttributeEntry* place = shared_attribute_place(interpreter, op, s->type_id, shape, name);
    if (!place) return nullptr;
    const SharedAttributeEntry& e = *place;
    if (e.entry.symbol != name || e.shape != shape || e.entry.kind == 0 ||
        e.entry.key != interpreter.type_site_key(s->type_id))
        return nullptr;
    const SiteEntry& t = site;
    if (t.kind == e.entry.kind && t.key == e.entry.key && (t.kind == 2 || t.slot == e.entry.slot) &&
        t.symbol == e.entry.symbol && t.value == e.entry.value)
        return nullptr;  // the site holds it already, and missed
    return &e;
}

// Whether the copy `e` of a shared entry answers, as `shared_attribute_hit` would, for the live
// plain instance `s` of shape `shape`, `name`, the current epoch and the site `site`.
inline bool taken_attribute_hit(const Interpreter& interpreter, const SharedAttributeEntry& e, const SiteEntry& site,
                                const HeapSlot* s, std::uint32_t shape, Symbol name) {
    if (e.entry.key != interpreter.type_site_key(s->type_id) ||
        e.shape != shape || e.entry.kind == 0 || e.entry.symbol != name)
        return false;
    return !(site.kind == e.entry.kind && site.key == e.entry.key && (site.kind == 2 || site.slot == e.entry.slot) &&
             site.symbol == e.entry.symbol && site.value == e.entry.value);
}

// The row of `Interpreter::site_taken` that the site at `ip` of `code` hashes to.
inline std::size_t taken_row_index(const CodeObject& code, std::size_t ip) {
    const std::uint64_t h = (std::uint64_t(code.id) << 32 | std::uint32_t(ip)) * 0x9E3779B97F4A7C15ull;
    return std::size_t(h >> 52) & (Interpreter::kTakenAttributeRows - 1);
}

// The entry of the site at `ip` of `code` among those it took last (its row of
// `Interpreter::site_taken`) that answers for the live plain instance `s` and `name` at the
// current epoch, as `shared_attribute_hit` would; null when none does. A site that sees instances
// of a few classes in turn finds them here with a few compares; one found past the second entry
// changes places with the first, so that the row keeps the entries used last.
[[gnu::always_inline]] inline const SharedAttributeEntry* taken_attribute_row_hit(Interpreter& interpreter,
                                                                                  const CodeObject& code,
                                                                                  std::size_t ip, const SiteEntry& site,
                                                                                  PyOpcode op, const HeapSlot* s,
                                                                                  Symbol name) {
    using Row = Interpreter::TakenAttributeRow;
    if (!s || s->kind() != HeapObjectKind::Object || interpreter.site_taken.empty()) return nullptr;
    Row& row = interpreter.site_taken[taken_row_index(code, ip)];
    if (row.code_id != code.id || row.ip != ip || row.op != std::uint8_t(op)) return nullptr;
    const std::uint32_t shape = instance_shape(s);
    if (shape == 0xFFFFFFFFu) return nullptr;
    if (taken_attribute_hit(interpreter, row.entries[0], site, s, shape, name)) return &row.entries[0];
    // Two classes met in turn: the site holds the one the first entry is for, and the other's
    // stays second.
    if (taken_attribute_hit(interpreter, row.entries[1], site, s, shape, name)) return &row.entries[1];
    for (std::size_t i = 2; i < std::size(row.entries); ++i)
        if (taken_attribute_hit(interpreter, row.entries[i], site, s, shape, name)) {
            std::swap(row.entries[0], row.entries[i]);
            return &row.entries[0];
        }
    return nullptr;
}

// `shared_attribute_hit` for the site at `ip` of `code` whose row of `Interpreter::site_taken`
// had no entry for `s` (`taken_attribute_row_hit`): an entry the shared table gives, but a class
// value, goes to the front of the row.
inline const SharedAttributeEntry* shared_attribute_hit_to_row(Interpreter& interpreter, const CodeObject& code,
                                                               std::size_t ip, const SiteEntry& site, PyOpcode op,
                                                               const HeapSlot* s, Symbol name) {
    using Row = Interpreter::TakenAttributeRow;
    constexpr std::size_t kKept = std::size(Row{}.entries);
    const SharedAttributeEntry* e = shared_attribute_hit(interpreter, site, op, s, name);
    if (!e || e->entry.kind == vm::kClassValueKind || code.id == kNoCodeId) return e;
    if (interpreter.site_taken.empty()) interpreter.site_taken.resize(Interpreter::kTakenAttributeRows);
    Row& row = interpreter.site_taken[taken_row_index(code, ip)];
    if (row.code_id != code.id || row.ip != ip || row.op != std::uint8_t(op))
        row = Row{code.id, std::uint32_t(ip), std::uint8_t(op), {}};
    for (std::size_t j = kKept - 1; j > 0; --j) row.entries[j] = row.entries[j - 1];
    row.entries[0] = *e;
    return &row.entries[0];
}

// The entry that answers for the site at `ip` of `code` and the live plain instance `s`, the
// site's row first, then the shared table (see the two above).
inline const SharedAttributeEntry* site_attribute_hit(Interpreter& interpreter, const CodeObject& code,
                                                      std::size_t ip, const SiteEntry& site, PyOpcode op,
                                                      const HeapSlot* s, Symbol name) {
    if (const SharedAttributeEntry* e = taken_attribute_row_hit(interpreter, code, ip, site, op, s, name)) return e;
    return shared_attribute_hit_to_row(interpreter, code, ip, site, op, s, name);
}

// The shared entries of loads from a class (kind 9, `value` what the load gave) take this shape.
constexpr std::uint32_t kClassReceiverShape = 0xFFFFFFFDu;

// The kind of a LoadAttr site whose load from a class took a shared entry of
// `Interpreter::attribute_sites` (one of shape kClassReceiverShape): `key` the entry's (the class's
// type << 32 | the attribute epoch), `slot` the entry's place in the LoadAttr row, `value` the value.
// It answers while that place holds the entry for the class's type, the name and the epoch, with
// the entry's charge, as the lookup of the shared table would find it there.
constexpr std::uint32_t kClassLoadSiteKind = 18;

// The site that a load of `op` answered by the shared entry `e` of `Interpreter::attribute_sites`
// leaves: one that names `e` (`kClassLoadSiteKind`) after a LoadAttr from a class, empty after a
// LoadMethod from one, one that names `e` (`vm::kClassValueSiteKind`) after a class value read
// through an instance.
inline SiteEntry class_value_site(const Interpreter& interpreter, PyOpcode op, const SharedAttributeEntry& e) {
    const SharedAttributeEntry* row = interpreter.attribute_sites[shared_attribute_row(op)];
    if (e.shape == kClassReceiverShape) {
        if (op != PyOpcode::LoadAttr) return SiteEntry{};
        return SiteEntry{e.entry.key, std::uint32_t(&e - row), kClassLoadSiteKind, e.entry.symbol, e.entry.value};
    }
    return SiteEntry{e.entry.key, std::uint32_t(&e - row), vm::kClassValueSiteKind, e.entry.symbol, e.entry.value};
}

// The shared class value entry of `op` that the site `site` names, when it still answers for
// `name` and the live instance `s`: the instance's type, shape and the epoch its own; else null.
[[gnu::always_inline]] inline const SharedAttributeEntry* class_value_site_hit(const Interpreter& interpreter,
                                                                               const SiteEntry& site, PyOpcode op,
                                                                               const HeapSlot* s, Symbol name) {
    if (site.kind != vm::kClassValueSiteKind || s->kind() != HeapObjectKind::Object) return nullptr;
    const SharedAttributeEntry& e =
        interpreter.attribute_sites[shared_attribute_row(op)][site.slot % std::size(interpreter.attribute_sites[0])];
    if (e.entry.key != interpreter.type_site_key(s->type_id) ||
        e.entry.kind != vm::kClassValueKind || e.entry.symbol != name || e.shape != instance_shape(s))
        return nullptr;
    return &e;
}

// The type of a class object whose metaclass is `type` itself, else null.
inline const TypeId* plain_class_type(const HeapSlot* s) {
    if (s->kind() != HeapObjectKind::Class || s->type_id != type_id(BuiltinType::Type)) return nullptr;
    return &std::get<ClassPayload>(s->object).record->type_id;
}

// The type of a class object of any metaclass, else null. A class keeps its metaclass, so an
// entry keyed on this type answers for the same metaclass.
inline const TypeId* class_object_type(const HeapSlot* s) {
    if (s->kind() != HeapObjectKind::Class) return nullptr;
    return &std::get<ClassPayload>(s->object).record->type_id;
}

// Whether the shared entry `e` answers a load of `name` from a class of type `type` at the current
// epoch (an entry of kind 9, shape kClassReceiverShape).
[[gnu::always_inline]] inline bool class_entry_answers(const Interpreter& interpreter, const SharedAttributeEntry& e,
                                                       TypeId type, Symbol name) {
    return e.entry.symbol == name && e.shape == kClassReceiverShape && e.entry.kind == 9 &&
           e.entry.key == interpreter.type_site_key(type);
}

// The shared entry that the LoadAttr site `site` (of kind kClassLoadSiteKind) names, when it still
// answers for `name` and the live class object `s`: the class's type and the epoch its own; else
// null. No other place holds an entry for the same type and name (see `shared_attribute_entry`),
// so it is the one `shared_class_attribute_hit` finds.
[[gnu::always_inline]] inline const SharedAttributeEntry* class_load_site_hit(const Interpreter& interpreter,
                                                                              const SiteEntry& site, const HeapSlot* s,
                                                                              Symbol name) {
    const TypeId* t = class_object_type(s);
    if (!t) return nullptr;
    const SharedAttributeEntry& e =
        interpreter.attribute_sites[shared_attribute_row(PyOpcode::LoadAttr)]
                                   [site.slot % std::size(interpreter.attribute_sites[0])];
    return class_entry_answers(interpreter, e, *t, name) ? &e : nullptr;
}

// The shared entry of a LoadAttr or LoadMethod of `name` from the live class object `s` at the
// current epoch; null when there is none. Only loads whose run called no code of the program
// leave such an entry (see `share_attribute_run`).
inline const SharedAttributeEntry* shared_class_attribute_hit(Interpreter& interpreter, PyOpcode op,
                                                              const HeapSlot* s, Symbol name) {
    if (op == PyOpcode::StoreAttr || !s) return nullptr;
    const TypeId* t = class_object_type(s);
    if (!t) return nullptr;
    const SharedAttributeEntry* place = shared_attribute_place(interpreter, op, *t, kClassReceiverShape, name);
    if (!place) return nullptr;
    return class_entry_answers(interpreter, *place, *t, name) ? place : nullptr;
}

// The entry value a module attribute site answers with for the live heap object `s` (the value
// on top of the stack, `obj`), or null when the site does not answer for it.
inline const Value* module_attribute_site_value(const Heap& heap, const SiteEntry& site, const HeapSlot* s, Value obj,
                                                Symbol name) {
    if (site.kind != vm::kModuleAttributeSiteKind || site.symbol != name || site.key != obj.handle().bits() ||
        s->kind() != HeapObjectKind::Module)
        return nullptr;
    const Value nsv = std::get<ModulePayload>(s->object).namespace_;
    const HeapSlot* n = nsv.is_object() ? heap.resolve(nsv.handle()) : nullptr;
    const auto* payload = n ? std::get_if<NamespacePayload>(&n->object) : nullptr;
    if (!payload) return nullptr;
    const auto& entries = payload->scope->entries();
    if (site.slot == 0 || site.slot > entries.size() || entries[site.slot - 1].symbol != name) return nullptr;
    const Value* v = &entries[site.slot - 1].value;
    return v->is_absent() ? nullptr : v;
}

// Charges in one step what the load through a module attribute site's lookup charged: false,
// with nothing charged, when the meter has no room for all of it (the generic lookup then runs
// and stops where it stops).
inline bool charge_module_attribute_site(ResourceMeter& meter, const SiteEntry& site) {
    const std::uint64_t units = std::uint64_t(site.value.as_int());
    std::uint64_t used;
    if (meter.stop_reason() || __builtin_add_overflow(meter.cpu_used(), units, &used) || used > meter.limits().cpu)
        return false;
    if (units != 0) expect(meter.charge_cpu(units), "a lookup charge found room for is made");
    return true;
}

// The meter and heap before the generic run of a load from a module, as `AttributeRunMark`.
struct ModuleRunMark {
    bool module = false;
    std::uint64_t cpu = 0, memory = 0, peak = 0, young = 0, full = 0;
};

// After the generic LoadAttr or LoadMethod of `name` from the module `obj` (`mark` taken before
// it, `top` the stack's top after it): the site answers later loads when the run charged CPU
// units alone and gave, unchanged, the value the module's own namespace binds to the name, which
// the module type does not bind (no descriptor of the type answers first).
inline void record_module_attribute_run(Interpreter& interpreter, const Heap& heap, const ResourceMeter& meter,
                                        SiteEntry& site, PyOpcode op, Symbol name, Value obj,
                                        const ModuleRunMark& mark, const Value* top) {
    if (!mark.module || op == PyOpcode::StoreAttr || site.kind != 0 || meter.stop_reason() ||
        meter.memory_current() != mark.memory || meter.memory_peak() != mark.peak ||
        heap.young_collections() != mark.young || heap.full_collections() != mark.full ||
        meter.cpu_used() - mark.cpu > 0x7FFFFFFFu)
        return;
    const HeapSlot* s = obj.is_object() ? heap.resolve(obj.handle()) : nullptr;
    if (!s || s->kind() != HeapObjectKind::Module || s->type_id != type_id(BuiltinType::Module)) return;
    auto rec = interpreter.types.get(s->type_id);
    if (!rec) return;
    for (std::size_t i = 0; i <= (*rec)->mro.size(); ++i) {
        auto r = interpreter.types.get(i == 0 ? s->type_id : (*rec)->mro[i - 1]);
        if (!r) return;
        const Namespace* ns = &(*r)->namespace_;
        if (const HeapSlot* c = heap.get_if_object((*r)->class_value))
            if (const auto* cp = std::get_if<ClassPayload>(&c->object)) ns = &cp->record->namespace_;
        if (ns->get(name)) return;
    }
    const Value nsv = std::get<ModulePayload>(s->object).namespace_;
    const HeapSlot* n = nsv.is_object() ? heap.resolve(nsv.handle()) : nullptr;
    const auto* payload = n ? std::get_if<NamespacePayload>(&n->object) : nullptr;
    if (!payload || payload->scope->linked() || (payload->scope->slot_names && !payload->scope->slot_names->empty()))
        return;
    const auto pos = payload->scope->index_of(name);
    if (!pos) return;
    const Value held = payload->scope->entries()[*pos].value;
    const Value no_receiver = intern_static_definition(StaticDefinition::of(DefinitionTag::NoReceiver));
    if (held.is_absent() || (op == PyOpcode::LoadAttr ? top[-1] != held : top[-2] != held || top[-1] != no_receiver))
        return;
    site = SiteEntry{obj.handle().bits(), std::uint32_t(*pos) + 1, vm::kModuleAttributeSiteKind, name,
                     Value::from_int(std::int64_t(meter.cpu_used() - mark.cpu))};
}

// An attribute instruction's generic run on a plain instance, measured: what the meter and the
// heap stood at before it.
struct AttributeRunMark {
    TypeId type = 0;
    std::uint32_t shape = 0xFFFFFFFFu;
    std::uint64_t cpu = 0, memory = 0, peak = 0, young = 0, full = 0, epoch = 0;
};

inline AttributeRunMark mark_attribute_run(const Heap& heap, const ResourceMeter& meter, Value obj,
                                           std::uint64_t interpreter_epoch) {
    AttributeRunMark m;
    const HeapSlot* s = obj.is_object() ? heap.resolve(obj.handle()) : nullptr;
    if (!s) return m;
    if (s->kind() == HeapObjectKind::Object) {
        m.type = s->type_id;
        m.shape = instance_shape(s);
    } else if (const TypeId* t = class_object_type(s)) {
        m.type = *t;
        m.shape = kClassReceiverShape;
    } else {
        return m;
    }
    m.cpu = meter.cpu_used(), m.memory = meter.memory_current(), m.peak = meter.memory_peak();
    m.young = heap.young_collections(), m.full = heap.full_collections();
    m.epoch = interpreter_epoch;
    return m;
}

// After a generic load that left the site empty on the plain instance `obj`: shares the load
// when it gave, unchanged, the value the class's MRO binds to `name` (no descriptor, no
// instance of a program class, whose __get__ the lookup may have called), or the function of a
// static method bound there, and the instance's shape does not hold the name.
inline void share_class_value_run(RuntimeContext& ctx, Interpreter& interpreter, const Heap& heap,
                                  const ResourceMeter& meter, PyOpcode op, Symbol name, Value obj,
                                  const AttributeRunMark& mark, const Value* top) {
    const HeapSlot* s = obj.is_object() ? heap.resolve(obj.handle()) : nullptr;
    if (!s || s->kind() != HeapObjectKind::Object || s->type_id != mark.type || instance_shape(s) != mark.shape)
        return;
    if (s->attributes && heap.shapes.slot_of(mark.shape, name)) return;
    auto hook = interpreter.types.slot(mark.type, DunderSlot::GetAttribute);
    if (!hook || (*hook && (*hook)->kind == SlotKind::Callable)) return;
    const Value no_receiver = intern_static_definition(StaticDefinition::of(DefinitionTag::NoReceiver));
    if (op == PyOpcode::LoadMethod && top[-1] != no_receiver) return;
    const Value got = op == PyOpcode::LoadAttr ? top[-1] : top[-2];
    auto cls = instance_class_value(ctx.heap, interpreter.types, obj);
    if (!cls || !*cls) return;
    auto bound = vm::class_lookup(ctx, **cls, name);
    if (!bound || !*bound) return;
    if (**bound != got) {
        // A static method's function, which the lookup gives in its place.
        const HeapSlot* m = bound->value().is_object() ? heap.resolve(bound->value().handle()) : nullptr;
        if (!m || m->kind() != HeapObjectKind::StaticMethod || m->type_id >= kFirstProgramType ||
            std::get<StaticMethodPayload>(m->object).callable != got)
            return;
    }
    if (got.is_object()) {
        const HeapSlot* r = heap.resolve(got.handle());
        if (!r || r->type_id >= kFirstProgramType) return;
    } else if (got.is_native()) {
        return;
    }
    SharedAttributeEntry& e = shared_attribute_entry(interpreter, op, mark.type, mark.shape, name);
    e.entry = SiteEntry{interpreter.type_site_key(mark.type), 0,
                        vm::kClassValueKind, name, got};
    e.shape = mark.shape;
    e.charged = std::uint32_t(meter.cpu_used() - mark.cpu);
}

// Whether the first type along `type` and its MRO whose namespace binds `name` binds it to the
// native value `native` and is a builtin type (no class of the program).
inline bool builtin_base_value(const Interpreter& interpreter, const Heap& heap, TypeId type, Symbol name,
                               Value native) {
    auto rec = interpreter.types.get(type);
    if (!rec) return false;
    const std::size_t n = (*rec)->mro.size() + 1;
    for (std::size_t i = 0; i < n; ++i) {
        const TypeId t = i == 0 ? type : (*rec)->mro[i - 1];
        auto r = interpreter.types.get(t);
        if (!r) return false;
        const HeapSlot* cs = heap.get_if_object((*r)->class_value);
        const auto* cp = cs ? std::get_if<ClassPayload>(&cs->object) : nullptr;
        const ClassRecord* c = cp ? cp->record.get() : nullptr;
        const Value* v = c ? c->namespace_.get(name) : (*r)->namespace_.get(name);
        if (v) return !c && *v == native;
    }
    return false;
}

// After a generic store that added `name` to the plain instance `obj` (`mark` taken before it,
// `stored` the value) and left a store site (kind 8) for the instance's type: shares the site
// for that type and the shape the instance had before, with no charge of its own, as the site
// charges its type lookup's units and the growth itself when it adds the attribute again. A
// store in an initialiser that instances of several classes run finds each class's entry in its
// row. Whether it was shared.
inline bool share_store_transition(Interpreter& interpreter, const Heap& heap, const ResourceMeter& meter,
                                   const SiteEntry& site, Symbol name, Value obj, const AttributeRunMark& mark,
                                   Value stored) {
    if (site.kind != 8 || mark.type == 0 || mark.shape == 0xFFFFFFFFu || mark.shape == kClassReceiverShape ||
        meter.stop_reason() || interpreter.attribute_epoch != mark.epoch || site.symbol != name ||
        site.key != interpreter.type_site_key(mark.type))
        return false;
    const HeapSlot* s = obj.is_object() ? heap.resolve(obj.handle()) : nullptr;
    if (!s || s->kind() != HeapObjectKind::Object || s->type_id != mark.type) return false;
    const AttributeStore* attrs = s->attributes.get();
    const std::uint32_t target = std::uint32_t(site.value.as_int() & 0xFFFFFFFF);
    const ShapeRecord* next = heap.shapes.record(target);
    // An object without a store (`instance_shape`'s 0xFFFFFFFE) grows from the empty shape.
    const std::uint32_t before = mark.shape == 0xFFFFFFFEu ? 0 : mark.shape;
    if (!attrs || attrs->dictionary || attrs->shape != target || target == before || !next || !next->parent ||
        *next->parent != before || site.slot + 1 != attrs->shaped_values.size() ||
        attrs->shaped_values[site.slot] != stored)
        return false;
    SharedAttributeEntry& e = shared_attribute_entry(interpreter, PyOpcode::StoreAttr, mark.type, mark.shape, name);
    e.entry = site;
    e.shape = mark.shape;
    e.charged = 0;
    return true;
}

// Whether the shared entry `e` found for the live plain instance `s` answers at its site as it
// is: a function of the class, a slot `s` holds, or a store site's entry with no charge of its
// own (which adds a new attribute with its own charges, see `share_store_transition`).
inline bool attribute_entry_applies(const SharedAttributeEntry& e, const HeapSlot* s) {
    return e.entry.kind == 2 || (s->attributes && e.entry.slot < s->attributes->shaped_values.size()) ||
           (e.entry.kind == 8 && e.charged == 0);
}

// After the generic run of an attribute instruction on the plain instance `obj` (`mark` taken
// before it, `top` the value stack's top after it): shares what the site recorded when the run
// charged CPU units alone and did what the site's entry does: a load of an instance slot or of
// a class function the instance does not shadow, a store over an instance slot.
inline void share_attribute_run(RuntimeContext& ctx, Interpreter& interpreter, const Heap& heap,
                                const ResourceMeter& meter, const SiteEntry& site, PyOpcode op, Symbol name,
                                Value obj, const AttributeRunMark& mark, const Value* top, Value stored) {
    if (site.kind == vm::kPropertySiteKind) {
        // A property's entry calls its getter anew at each load and charges the lookup's walk
        // itself (`vm::load_cached_property`), so it is shared whatever the run did, with no
        // charge of its own, for the instance's type and shape as they are now.
        const HeapSlot* s = obj.is_object() ? heap.resolve(obj.handle()) : nullptr;
        if (op != PyOpcode::LoadAttr || !s || s->kind() != HeapObjectKind::Object || s->type_id != mark.type ||
            instance_shape(s) == 0xFFFFFFFFu || site.key != interpreter.type_site_key(mark.type))
            return;
        const std::uint32_t shape = instance_shape(s);
        SharedAttributeEntry& e = shared_attribute_entry(interpreter, op, mark.type, shape, site.symbol);
        e.entry = site;
        e.shape = shape;
        e.charged = 0;
        return;
    }
    if (op == PyOpcode::StoreAttr && share_store_transition(interpreter, heap, meter, site, name, obj, mark, stored))
        return;
    if (mark.shape == 0xFFFFFFFFu || meter.stop_reason() || meter.memory_current() != mark.memory ||
        meter.memory_peak() != mark.peak || heap.young_collections() != mark.young ||
        heap.full_collections() != mark.full || meter.cpu_used() - mark.cpu > 0xFFFFFFFFu ||
        interpreter.attribute_epoch != mark.epoch)
        return;
    if (mark.shape == kClassReceiverShape) {
        // A load from a class: the value its MRO binds, or a static method's function, given
        // unchanged by a lookup that left the site empty. No instance of a program class with a
        // __get__, which the lookup called.
        if (op == PyOpcode::StoreAttr || site.kind != 0) return;
        const HeapSlot* s = obj.is_object() ? heap.resolve(obj.handle()) : nullptr;
        const TypeId* t = s ? class_object_type(s) : nullptr;
        if (!t || *t != mark.type) return;
        if (!plain_class_type(s)) {
            // A program's metaclass: no __getattribute__ of its own, and none of its classes
            // binds the name (no property or other descriptor of the metaclass answers first).
            auto hook = interpreter.types.slot(s->type_id, DunderSlot::GetAttribute);
            if (!hook || (*hook && (*hook)->kind == SlotKind::Callable)) return;
            const Value meta = std::get<ClassPayload>(s->object).record->metaclass;
            auto in_meta = vm::class_lookup(ctx, meta, name);
            if (!in_meta || *in_meta) return;
        }
        const Value no_receiver = intern_static_definition(StaticDefinition::of(DefinitionTag::NoReceiver));
        if (op == PyOpcode::LoadMethod && top[-1] != no_receiver) return;
        const Value got = op == PyOpcode::LoadAttr ? top[-1] : top[-2];
        auto bound = vm::class_lookup(ctx, obj, name);
        if (!bound) return;
        if (!*bound) {
            // No class of the program binds the name: a native value of a builtin base that the
            // lookup gave as the type lookup finds it (object.__new__, object.__init__).
            if (!got.is_native() || !plain_class_type(s) || !builtin_base_value(interpreter, heap, *t, name, got))
                return;
        } else {
            const Value raw = **bound;
            const HeapSlot* r = raw.is_object() ? heap.resolve(raw.handle()) : nullptr;
            if (r && r->type_id >= kFirstProgramType) {
                // A plain instance of a program class (an enumeration's member) whose classes bind
                // no __get__: the lookup gave it as it is.
                if (r->kind() != HeapObjectKind::Object || got != raw) return;
                const auto get = heap.symbols.lookup("__get__");
                if (get) {
                    auto owner = instance_class_value(ctx.heap, interpreter.types, raw);
                    if (!owner || !*owner) return;
                    auto descriptor = vm::class_lookup(ctx, **owner, *get);
                    if (!descriptor || *descriptor) return;
                }
            }
            if (got != raw) {
                if (!r || r->kind() != HeapObjectKind::StaticMethod || std::get<StaticMethodPayload>(r->object).callable != got)
                    return;
            }
        }
        SharedAttributeEntry& e = shared_attribute_entry(interpreter, op, mark.type, kClassReceiverShape, name);
        e.entry = SiteEntry{interpreter.type_site_key(mark.type), 0, 9, name, got};
        e.shape = kClassReceiverShape;
        e.charged = std::uint32_t(meter.cpu_used() - mark.cpu);
        return;
    }
    if (site.kind == 0 && op != PyOpcode::StoreAttr) {
        share_class_value_run(ctx, interpreter, heap, meter, op, name, obj, mark, top);
        return;
    }
    if (site.key != interpreter.type_site_key(mark.type)) return;
    const HeapSlot* s = obj.is_object() ? heap.resolve(obj.handle()) : nullptr;
    if (!s || s->kind() != HeapObjectKind::Object || s->type_id != mark.type || instance_shape(s) != mark.shape)
        return;
    // The run called no code of the program: no __getattribute__ of the class, and no instance of
    // a program class (a descriptor's __get__ or __set__) bound to the name in its MRO.
    auto hook = interpreter.types.slot(mark.type, DunderSlot::GetAttribute);
    if (!hook || (*hook && (*hook)->kind == SlotKind::Callable)) return;
    if (site.kind != 2) {
        auto cls = instance_class_value(ctx.heap, interpreter.types, obj);
        if (!cls || !*cls) return;
        auto bound = vm::class_lookup(ctx, **cls, name);
        if (!bound) return;
        if (*bound && bound->value().is_object())
            if (const HeapSlot* d = heap.resolve(bound->value().handle()); !d || d->type_id >= kFirstProgramType) return;
        s = heap.resolve(obj.handle());
        if (!s) return;
    }
    const AttributeStore* attrs = s->attributes.get();
    const Value no_receiver = intern_static_definition(StaticDefinition::of(DefinitionTag::NoReceiver));
    if (site.kind == 1 || site.kind == 8) {
        if (std::uint32_t(site.value.as_int() & 0xFFFFFFFF) != mark.shape || !attrs ||
            site.slot >= attrs->shaped_values.size())
            return;
        const Value held = attrs->shaped_values[site.slot];
        if (op == PyOpcode::LoadAttr ? site.kind != 1 || top[-1] != held
            : op == PyOpcode::LoadMethod ? site.kind != 1 || top[-2] != held || top[-1] != no_receiver
                                         : held != stored)
            return;
    } else if (site.kind == 2) {
        if (op != PyOpcode::LoadMethod || top[-2] != site.value || top[-1] != obj) return;
        if (attrs && heap.shapes.slot_of(mark.shape, site.symbol)) return;
    } else {
        return;
    }
    SharedAttributeEntry& e = shared_attribute_entry(interpreter, op, mark.type, mark.shape, site.symbol);
    e.entry = site;
    e.shape = mark.shape;
    e.charged = std::uint32_t(meter.cpu_used() - mark.cpu);
}

}  // namespace

namespace vm {

Value shared_attribute_answer(RuntimeContext& ctx, Value obj, Symbol name) {
    std::uint32_t charged = 0;
    const Value v = shared_attribute_value(ctx, obj, name, charged);
    if (v.is_absent() || !ctx.machine.meter.try_charge_cpu(charged)) return Value::absent();
    return v;
}

Value shared_attribute_value(RuntimeContext& ctx, Value obj, Symbol name, std::uint32_t& charged) {
    Interpreter& interpreter = interpreter_of(ctx);
    const HeapSlot* s = ctx.heap.get_if_object(obj);
    if (!s) return Value::absent();
    const SharedAttributeEntry* e = nullptr;
    Value v = Value::absent();
    if (s->kind() == HeapObjectKind::Object) {
        const std::uint32_t shape = instance_shape(s);
        if (shape == 0xFFFFFFFFu) return Value::absent();
        e = shared_attribute_place(interpreter, PyOpcode::LoadAttr, s->type_id, shape, name);
        if (!e || e->entry.key != interpreter.type_site_key(s->type_id)) return Value::absent();
        if (e->entry.kind == 1) {
            const AttributeStore* attrs = s->attributes.get();
            if (!attrs || e->entry.slot >= attrs->shaped_values.size()) return Value::absent();
            v = attrs->shaped_values[e->entry.slot];
        } else if (e->entry.kind == kClassValueKind) {
            v = e->entry.value;
        }
    } else if ((e = shared_class_attribute_hit(interpreter, PyOpcode::LoadAttr, s, name))) {
        v = e->entry.value;
    }
    if (v.is_present()) charged = e->charged;
    return v;
}

PyResult<std::optional<Value>> load_attribute_shared(RuntimeContext& ctx, Value obj, Symbol name) {
    if (Value v = shared_attribute_answer(ctx, obj, name); v.is_present()) return std::optional(v);
    Heap& heap = ctx.heap;
    Interpreter& interpreter = interpreter_of(ctx);
    ResourceMeter& meter = ctx.machine.meter;
    const AttributeRunMark mark = mark_attribute_run(heap, meter, obj, interpreter.attribute_epoch);
    TRY_ASSIGN(got, load_attribute_optional(ctx, obj, name));
    if (got && mark.shape != 0xFFFFFFFFu) {
        // Shared as the load instruction's generic run shares it, as if one had loaded it.
        SiteEntry site;
        record_attribute_site(ctx, site, obj, name, *got, false, false);
        const Value top[1] = {*got};
        share_attribute_run(ctx, interpreter, heap, meter, site, PyOpcode::LoadAttr, name, obj, mark, top + 1,
                            Value::absent());
    }
    return got;
}

}  // namespace vm

namespace {

// `plain_load_value`, with a fast local and an int constant read in line, without the call.
[[gnu::always_inline]] inline Value quick_load_value(RuntimeContext& ctx, const Cursor& cursor, const Instruction& x,
                                                     const SiteEntry& site) {
    if (x.op == PyOpcode::LoadFast && cursor.locals == Cursor::Locals::Fast) [[likely]] {
        const ValueStack& locals = ctx.exec.locals;
        return cursor.locals_base + std::uint64_t(x.a) < locals.size() ? locals[cursor.locals_base + x.a]
                                                                       : Value::absent();
    }
    if (const CodeConstant* c = x.op == PyOpcode::LoadConst ? &cursor.code->constants[x.a] : nullptr;
        c && c->kind == ConstantKind::Int)
        return Value::from_int(c->int_value);
    return plain_load_value(ctx, cursor, x, site);
}

// `quick_load_value`, with a closure's variable (a bound local slot of the scope the frame runs
// in, not its own) read from the namespace the loop's name loads hold for that scope, without
// looking the scope up: the value `plain_load_value` finds first.
[[gnu::always_inline]] inline Value load_before_call(RuntimeContext& ctx, const Cursor& cursor, const Instruction& x,
                                                     const SiteEntry& site, const ChainCache& chain) {
    if (x.op == PyOpcode::LoadName && chain.scope_ns) {
        const Frame& frame = ctx.exec.frames.back();
        if (frame.scope == chain.scope && !frame.own_scope && !frame.class_body && frame.scope != frame.globals &&
            chain.scope_ns->names_tag() == 0 && x.a != interpreter_of(ctx).class_symbol)
            if (const std::vector<Symbol>* names = chain.scope_ns->slot_names.get()) {
                const auto at = std::find(names->begin(), names->end(), Symbol(x.a));
                if (at != names->end()) {
                    const std::size_t i = std::size_t(at - names->begin());
                    return i < chain.scope_ns->slots.size() ? chain.scope_ns->slots[i] : Value::absent();
                }
            }
    }
    return quick_load_value(ctx, cursor, x, site);
}

// The values a run of loads that make nothing leaves, `in[1]` onward up to the first CallMethod
// (at most `most` instructions, the call among them): plain loads (`plain_load_value`) and loads
// of an instance's own attribute at a site that holds its position, as the loop's LoadAttr takes
// them, binary operators on two small ints with a small result and negations of a small int or a
// float, as the loop's BinaryOp and UnaryOp work them out, none of them charging more than its step. The values in `values`, their count in
// `count`, and the call's offset from `in`; 0 when some other instruction comes first.
[[gnu::always_inline]] inline std::uint64_t quiet_loads_to_call(RuntimeContext& ctx, const Cursor& cursor,
                                                                const SiteEntry* sites, const Instruction* in,
                                                                std::uint64_t most, std::array<Value, 3>& values,
                                                                std::uint64_t& count) {
    const Heap& heap = ctx.heap;
    const Interpreter& interpreter = interpreter_of(ctx);
    count = 0;
    for (std::uint64_t k = 1; k <= most; ++k) {
        const Instruction& x = in[k];
        if (x.op == PyOpcode::CallMethod) return k;
        if (x.op == PyOpcode::LoadAttr) {
            if (count == 0 || !values[count - 1].is_object()) return 0;
            const HeapSlot* s = own_attribute_slot(heap, interpreter, sites[k], x.a, values[count - 1]);
            if (!s) return 0;
            values[count - 1] = s->attributes->shaped_values[sites[k].slot];
            continue;
        }
        if (x.op == PyOpcode::BinaryOp) {
            // Two small ints with a small result, as the loop works them out over the left one.
            std::int64_t r;
            if (count < 2 || !values[count - 2].is_int() || !values[count - 1].is_int() ||
                !int_binary(x.flag, values[count - 2].as_int(), values[count - 1].as_int(), r))
                return 0;
            values[--count - 1] = Value::from_int(r);
            continue;
        }
        if (x.op == PyOpcode::UnaryOp) {
            // A negated small int (but the least) or float (a negative literal), as the loop
            // negates them.
            if (count == 0 || UnaryOperator(x.flag) != UnaryOperator::USub) return 0;
            Value& top = values[count - 1];
            if (top.is_int() && top.as_int() != INT64_MIN) top = Value::from_int(-top.as_int());
            else if (top.is_float()) top = Value::from_float(-top.as_float());
            else return 0;
            continue;
        }
        if (count == values.size()) return 0;
        const Value v = quick_load_value(ctx, cursor, x, sites[k]);
        if (v.is_absent()) return 0;
        values[count++] = v;
    }
    return 0;
}

// The bound method a LoadMethod site of kind 7 makes (see `vm::load_cached_native_method`). When
// the next instructions are one or two plain loads (`plain_load_value`) and `CallMethod` of a
// dict, the call is made at once as well, and absent is returned: its result on top of the
// stack in place of the receiver, its bound method dropped as the call drops it (nothing
// collects in between; mostly it is never built), the charges of the steps counted up to the call and of the call made
// together when the meter takes all of them (see `vm::dict_get_at_once`), the frame past the
// call, `taken` the call's offset from the load. `left` is the slice's count after the load,
// `nargs` (1 or 2) the call's arguments with `in[nargs + 1]` a CallMethod and `left` at least
// `nargs + 1`, or 3 for arguments that loads and small-int operators work out first
// (`quiet_loads_to_call`), and the site's method dict.get.
[[gnu::hot]]
[[gnu::noinline]] PyResult<Value> load_method_at(RuntimeContext& ctx, const Cursor& cursor, const SiteEntry& site,
                                                 const Instruction* in, Value obj, std::uint64_t left,
                                                 std::uint64_t nargs, std::uint64_t& taken, LoopRegs& regs,
                                                 const ChainCache& chain) {
    const CodeObject& code = *cursor.code;
    const std::uint64_t ip = std::uint64_t(in - code.instructions.data());
    std::array<Value, 3> args;
    std::uint64_t k = nargs + 1;
    if (nargs == 3) {
        const std::uint64_t after = code.instructions.size() - ip - 1;
        k = quiet_loads_to_call(ctx, cursor, &site, in, std::min<std::uint64_t>({left, after, 10}), args, nargs);
        if (k == 0 || nargs == 0 || nargs > 2) return vm::load_cached_native_method(ctx, obj, site);
    }
    const SiteEntry& call = (&site)[k];
    if (call.kind != kPlainCallSite || call.symbol != nargs + 1 || ctx.heap.holds_above(ctx.scope_depth) ||
        interpreter_of(ctx).fresh_str.is_present() || ctx.exec.deadline.armed)
        return vm::load_cached_native_method(ctx, obj, site);
    if (k == nargs + 1)
        for (std::uint64_t i = 0; i < nargs; ++i) {
            args[i] = load_before_call(ctx, cursor, in[1 + i], (&site)[1 + i], chain);
            if (args[i].is_absent()) return vm::load_cached_native_method(ctx, obj, site);
        }
    const std::uint64_t at_call = regs.budget - left + k;
    // Mostly the bound method is never built: nothing can see it before the call drops it.
    auto got = vm::dict_get_dropping_method(ctx, site.value, obj, std::span<const Value>(args.data(), nargs), site.slot,
                                            at_call - regs.charged_mark);
    if (!got) {
        // The load as it runs alone, then the call at once when the meter still takes it.
        auto bound = vm::load_cached_native_method(ctx, obj, site);
        if (!bound) return bound;
        got = vm::dict_get_at_once(ctx, site.value, obj, std::span<const Value>(args.data(), nargs),
                                   at_call - regs.charged_mark);
        if (!got) return bound;
    }
    regs.charged_mark = at_call;
    ctx.exec.frames.back().ip = ip + k + 1;
    ctx.exec.values.end()[-1] = *got;
    taken = k;
    return Value::absent();
}

// How a method call made with its load (`call_method_at`) went: not made, or made with the
// outcome of the call.
enum class MethodCallDone : std::uint8_t { NotMade, Next, Raise, Refresh, Return };

// How the loop goes on after a call it made at once: the call's failure to raise, or its outcome.
[[gnu::always_inline]] inline MethodCallDone method_call_done(PyResult<StepOutcome>& out, LoopRegs& regs) {
    if (!out) [[unlikely]] {
        *regs.error = std::move(out.error());
        return MethodCallDone::Raise;
    }
    if (out->kind == StepOutcome::Next) return MethodCallDone::Next;
    if (out->kind == StepOutcome::Refresh) return MethodCallDone::Refresh;
    *regs.outcome = *out;
    return MethodCallDone::Return;
}

// `LoadMethod m; <nargs plain loads>; CallMethod` whose call site passes keywords (plain
// name=value ones, the last of the loaded values) and has taken the general call (kind 21), of
// a native method that a kind 7 site binds: made at once as `call_method_at` makes a plain call
// (by `vm::call_native_method_with_keywords_at_once`). NotMade, with nothing changed, otherwise.
[[gnu::noinline]] MethodCallDone keyword_method_call_at(RuntimeContext& ctx, Cursor& cursor, const SiteEntry& site,
                                                        const Instruction* in, Value obj, std::uint64_t left,
                                                        std::uint64_t nargs, LoopRegs& regs) {
    const CodeObject& code = *cursor.code;
    const std::uint64_t k = nargs + 1;
    if (in[k].a >= code.call_sites.size()) return MethodCallDone::NotMade;
    const CallSiteInfo& info = code.call_sites[in[k].a];
    const std::uint64_t nkw = info.keyword_names.size();
    // The receiver's place is the first positional one.
    if (nkw == 0 || info.positional_count + nkw != k || info.flags.size() != k ||
        std::any_of(info.flags.begin(), info.flags.end(), [](std::uint8_t f) { return f != 0; }))
        return MethodCallDone::NotMade;
    if (ctx.heap.holds_above(ctx.scope_depth) || interpreter_of(ctx).fresh_str.is_present() || ctx.exec.deadline.armed)
        return MethodCallDone::NotMade;
    std::array<Value, 3> args;
    for (std::uint64_t i = 0; i < nargs; ++i) {
        args[i] = plain_load_value(ctx, cursor, in[1 + i], (&site)[1 + i]);
        if (args[i].is_absent()) return MethodCallDone::NotMade;
    }
    const std::uint64_t ip = std::uint64_t(in - code.instructions.data());
    const std::uint64_t at_call = regs.budget - left + k;
    Frame& frame = ctx.exec.frames.back();
    const std::uint64_t frame_ip = frame.ip;
    frame.ip = ip + k + 1;
    cursor.ip = ip + k;
    PyResult<StepOutcome> out;
    if (!vm::call_native_method_with_keywords_at_once(ctx, site, obj, std::span<const Value>(args.data(), nargs),
                                                      info.keyword_names, at_call - regs.charged_mark, out)) {
        frame.ip = frame_ip;
        cursor.ip = ip;
        return MethodCallDone::NotMade;
    }
    regs.charged_mark = at_call;
    return method_call_done(out, regs);
}

// `LoadMethod m; <nargs plain loads>; CallMethod nargs+1` of a native method that a kind 7 site
// binds (other than dict.get), or the loads and small-int operators that work out its arguments
// (`quiet_loads_to_call`) in place of the plain loads, run at once (a set's add by
// `vm::set_add_method_at_once`) by `vm::call_native_method_at_once` when the headers
// between have nothing to do and the slice reaches the call: the steps up to the call charged,
// the frame and `cursor` at the call as the loop's call leaves them, and the call's outcome
// (its failure in `regs.error`, an outcome that ends the slice in `regs.outcome`); NotMade, with
// nothing changed, otherwise. `left` is the slice's count after the load.
[[gnu::hot]]
[[gnu::noinline]] MethodCallDone call_method_at(RuntimeContext& ctx, Cursor& cursor, const SiteEntry& site,
                                                const Instruction* in, Value obj, std::uint64_t left,
                                                LoopRegs& regs) {
    const CodeObject& code = *cursor.code;
    const std::uint64_t ip = std::uint64_t(in - code.instructions.data());
    const std::uint64_t after = code.instructions.size() - ip - 1;
    std::uint64_t nargs = 0;
    while (nargs < 3 && (nargs + 1 > left || nargs + 1 > after || in[nargs + 1].op != PyOpcode::CallMethod)) ++nargs;
    // A call with keywords, known before the arguments are worked out, has a path of its own.
    if (nargs < 3 && (&site)[nargs + 1].kind != kPlainCallSite)
        return (&site)[nargs + 1].kind == kGeneralCallSite ? keyword_method_call_at(ctx, cursor, site, in, obj, left, nargs, regs)
                                                           : MethodCallDone::NotMade;
    std::array<Value, 3> args;
    // The call's offset from the load.
    std::uint64_t k = nargs + 1;
    bool plain = nargs < 3;
    for (std::uint64_t i = 0; i < nargs && plain; ++i) {
        args[i] = plain_load_value(ctx, cursor, in[1 + i], (&site)[1 + i]);
        plain = !args[i].is_absent();
    }
    // A plain list's methods take paths of their own at the call, and so do a set's, but for add,
    // discard and remove, made here. A program class's list has its append and pop made here.
    const HeapSlot* r = ctx.heap.get_if_object(obj);
    const bool set = r && r->kind() == HeapObjectKind::Set;
    const bool list = r && r->kind() == HeapObjectKind::List && r->type_id >= kFirstProgramType;
    if (!plain) {
        if (r && r->kind() == HeapObjectKind::List && r->type_id < kFirstProgramType) return MethodCallDone::NotMade;
        // Arguments worked out from such loads as the loop works them out, charging nothing but
        // their steps.
        k = quiet_loads_to_call(ctx, cursor, &site, in, std::min<std::uint64_t>({left, after, 10}), args, nargs);
        if (k == 0 || nargs > 2) return MethodCallDone::NotMade;
    }
    const SiteEntry& call = (&site)[k];
    // Roots held above the scope are let go on the list's path alone.
    const bool held = ctx.heap.holds_above(ctx.scope_depth);
    if (call.kind != kPlainCallSite || call.symbol != nargs + 1 || (held && !list) ||
        interpreter_of(ctx).fresh_str.is_present() || ctx.exec.deadline.armed)
        return MethodCallDone::NotMade;
    const std::uint64_t at_call = regs.budget - left + k;
    // The call's places, as the loop's call sets them before it calls.
    Frame& frame = ctx.exec.frames.back();
    if (set || list) {
        const bool made =
            set ? nargs == 1 && vm::set_add_method_at_once(ctx, site, obj, args[0], at_call - regs.charged_mark)
                : vm::list_method_at_once(ctx, site, obj, std::span<const Value>(args.data(), nargs),
                                          at_call - regs.charged_mark);
        if (made) {
            regs.charged_mark = at_call;
            frame.ip = ip + k + 1;
            cursor.ip = ip + k;
            return MethodCallDone::Next;
        }
        if (held) return MethodCallDone::NotMade;
    }
    const std::uint64_t frame_ip = frame.ip;
    frame.ip = ip + k + 1;
    cursor.ip = ip + k;
    PyResult<StepOutcome> out;
    if (!vm::call_native_method_at_once(ctx, site, obj, std::span<const Value>(args.data(), nargs),
                                        at_call - regs.charged_mark, out)) {
        frame.ip = frame_ip;
        cursor.ip = ip;
        return MethodCallDone::NotMade;
    }
    regs.charged_mark = at_call;
    return method_call_done(out, regs);
}

// `LoadMethod m; <loads>; CallMethod n` of a Python function that a class method site (kind 12,
// or 19 through an instance) binds to its class or a super site (kind 11) to its receiver, the
// loads making nothing
// (`quiet_loads_to_call`), when the function takes exactly the receiver and those values and
// its frame is entered without anything being made: the lookup's charge, the steps up to the
// call and the bound method's charges taken at once, the bound method left unbuilt (nothing can
// see it: nothing is made before the header in the function's frame that would drop its root),
// and the frame entered as the call enters it, `cursor` at the call. NotMade, with nothing
// changed, otherwise. `left` is the slice's count after the load.
// With `unmade`, the load is the one right after a `super()` call whose object was not made: the
// site is read for its start class and receiver, and the super object's charges are taken with
// the others, its slot left unbuilt too (nothing reads it: the load drops it, and its roots are
// let go after the call).
struct UnmadeSuper {
    Value start_class, receiver;
    // The units the super() call charges for its arguments (two for super(C, obj), none for super()).
    std::uint64_t call_units = 0;
};
[[gnu::noinline]] MethodCallDone bound_function_call_at(RuntimeContext& ctx, Cursor& cursor, const SiteEntry& site,
                                                        const Instruction* in, Value obj, std::uint64_t left,
                                                        LoopRegs& regs, const UnmadeSuper* unmade = nullptr) {
    const CodeObject& code = *cursor.code;
    const std::uint64_t ip = std::uint64_t(in - code.instructions.data());
    const std::uint64_t after = code.instructions.size() - ip - 1;
    ExecState& st = ctx.exec;
    if (ctx.heap.holds_above(ctx.scope_depth) || interpreter_of(ctx).fresh_str.is_present() || st.deadline.armed ||
        st.call_depth >= ExecState::kMaxCallDepth)
        return MethodCallDone::NotMade;
    std::array<Value, 3> args;
    std::uint64_t nargs;
    const std::uint64_t k = quiet_loads_to_call(ctx, cursor, &site, in, std::min<std::uint64_t>({left, after, 10}), args, nargs);
    if (k == 0) return MethodCallDone::NotMade;
    const SiteEntry& call = (&site)[k];
    if (call.kind != kPlainCallSite || call.symbol != nargs + 1) return MethodCallDone::NotMade;
    Value fn, receiver;
    std::uint64_t units;
    if (unmade) {
        if (!vm::super_site_function(ctx, unmade->start_class, unmade->receiver, site, fn, units))
            return MethodCallDone::NotMade;
        receiver = unmade->receiver;
    } else if (!vm::site_bound_function(ctx, obj, site, fn, receiver, units)) {
        return MethodCallDone::NotMade;
    }
    // The binding's common call: the receiver and the values are exactly the positional
    // parameters, and the frame's locals live in place.
    const FunctionRecord& rec = *std::get<FunctionPayload>(ctx.heap.get_if_object(fn)->object).record;
    const CodeObject& callee = *rec.code;
    if (callee.has_yield || callee.is_async || callee.needs_scope || callee.vararg_index || callee.kwarg_index ||
        callee.positional_count != nargs + 1 || callee.parameters.size() != nargs + 1)
        return MethodCallDone::NotMade;
    const std::uint64_t at_call = regs.budget - left + k;
    std::uint64_t extra;
    // The bound method's charges out of line, where its list pushes are in line: in line here,
    // they were left as calls.
    if (__builtin_add_overflow(units + (unmade ? unmade->call_units : 0), at_call - regs.charged_mark, &extra) ||
        !(unmade ? ctx.heap.try_dropped_super_and_bound_method(extra, ctx.machine.meter)
                 : ctx.heap.try_dropped_bound_method(extra, ctx.machine.meter).is_present()))
        return MethodCallDone::NotMade;
    regs.charged_mark = at_call;
    // The frame and the cursor as the loop's call leaves them, the receiver's slot taken for the
    // callee and the values above it.
    st.frames.back().ip = ip + k + 1;
    cursor.ip = ip + k;
    for (std::uint64_t i = 0; i < nargs; ++i) st.values.push_back(args[i]);
    PyResult<StepOutcome> out = vm::common_bound_frame_call(ctx, fn, receiver, rec, std::uint32_t(nargs));
    return method_call_done(out, regs);
}

// `super(); LoadMethod m; <loads>; CallMethod n` in a method whose super site binds the native
// method m (object.__init__ most often) to the receiver, the loads making nothing
// (`quiet_loads_to_call`): the super object and the bound method left unbuilt, their charges,
// the lookup's and the steps up to the call taken at once, then the call as the loop makes it
// (`vm::call_super_native_method_at_once`), the frame and `cursor` at the call. `in` is the load,
// `sites` its site and those after it, `left` the slice's count after the load; NotMade, with
// nothing changed, otherwise.
[[gnu::noinline]] MethodCallDone super_native_call_at(RuntimeContext& ctx, Cursor& cursor, const SiteEntry* sites,
                                                      const Instruction* in, const UnmadeSuper& unmade,
                                                      std::uint64_t left, LoopRegs& regs) {
    const CodeObject& code = *cursor.code;
    const std::uint64_t ip = std::uint64_t(in - code.instructions.data());
    const std::uint64_t after = code.instructions.size() - ip - 1;
    const SiteEntry& site = sites[0];
    if (site.value.native_kind() != NativeKind::NativeMethod || ctx.heap.holds_above(ctx.scope_depth) ||
        interpreter_of(ctx).fresh_str.is_present() || ctx.exec.deadline.armed ||
        !vm::super_site_answers(ctx, unmade.start_class, unmade.receiver, site))
        return MethodCallDone::NotMade;
    std::array<Value, 3> args;
    std::uint64_t nargs;
    const std::uint64_t k = quiet_loads_to_call(ctx, cursor, sites, in, std::min<std::uint64_t>({left, after, 10}), args, nargs);
    if (k == 0) return MethodCallDone::NotMade;
    const SiteEntry& call = sites[k];
    if (call.kind != kPlainCallSite || call.symbol != nargs + 1) return MethodCallDone::NotMade;
    const std::uint64_t at_call = regs.budget - left + k;
    std::uint64_t extra;
    if (__builtin_add_overflow(std::uint64_t(site.slot & 0xFF) + unmade.call_units, at_call - regs.charged_mark, &extra))
        return MethodCallDone::NotMade;
    // The call's places, as the loop's call sets them before it calls.
    Frame& frame = ctx.exec.frames.back();
    const std::uint64_t frame_ip = frame.ip, cursor_ip = cursor.ip;
    frame.ip = ip + k + 1;
    cursor.ip = ip + k;
    PyResult<StepOutcome> out;
    if (!vm::call_super_native_method_at_once(ctx, site.value, unmade.receiver,
                                              std::span<const Value>(args.data(), nargs), extra, out)) {
        frame.ip = frame_ip;
        cursor.ip = cursor_ip;
        return MethodCallDone::NotMade;
    }
    regs.charged_mark = at_call;
    return method_call_done(out, regs);
}

// `super(); LoadMethod m; <loads>; CallMethod n` in a method, or `super(C, obj)` in its place,
// `super` the builtin: the call made by `bound_function_call_at` (or `super_native_call_at`) from
// the load, the super object unmade, when the innermost frame gives the class and receiver super()
// would take, or C is a program class (as the call's own path takes it; super() hands over no
// call). `npos` is the super() call's count of arguments (0 or 2), `sites` are the call's and
// those after it, `left` the slice's count after the call; NotMade, with nothing changed,
// otherwise.
[[gnu::noinline]] MethodCallDone super_method_call_at(RuntimeContext& ctx, Cursor& cursor, const SiteEntry* sites,
                                                      const Instruction* in, std::uint32_t npos, std::uint64_t left,
                                                      LoopRegs& regs) {
    ExecState& st = ctx.exec;
    UnmadeSuper unmade;
    if (left == 0 || sites[1].symbol != in[1].a || st.values.size() <= cursor.value_base + npos ||
        !vm::is_builtin_super(st.values.end()[-1 - std::ptrdiff_t(npos)]))
        return MethodCallDone::NotMade;
    if (npos == 0) {
        if (vm::frame_dunder_class(ctx, st.frames.back(), unmade.start_class, unmade.receiver) != vm::FrameClass::Found)
            return MethodCallDone::NotMade;
    } else {
        unmade = UnmadeSuper{st.values.end()[-2], st.values.end()[-1], npos};
        const HeapSlot* c = ctx.heap.get_if_object(unmade.start_class);
        if (!c || c->kind() != HeapObjectKind::Class || !vm::class_record_of(ctx.heap, unmade.start_class) ||
            vm::may_hand_over_call(ctx.heap, st.values.end()[-3], npos))
            return MethodCallDone::NotMade;
        // The stack as after super(): its object's place on top.
        st.values.resize(st.values.size() - npos);
    }
    const SiteEntry& site = sites[1];
    const MethodCallDone done =
        !site.value.is_native() ? bound_function_call_at(ctx, cursor, site, in + 1, Value::absent(), left - 1, regs, &unmade)
                                : super_native_call_at(ctx, cursor, sites + 1, in + 1, unmade, left - 1, regs);
    if (done == MethodCallDone::NotMade && npos != 0) {
        st.values.push_back(unmade.start_class);
        st.values.push_back(unmade.receiver);
    }
    return done;
}

// How `run_fast` hands the slice back: with the instruction at `ip` to run in full (already
// counted), for the header after a fast path, for the full header, with the failure of the
// instruction at `ip` to raise, or with a call's outcome that leaves the slice.
// With `LoopRegs::slices`, also: the slice ended, charged, with no further one at once
// (`SliceEnded`), or charged with the next one's budget in `regs.budget` to run from the loop's
// start (`NextSlice`).
enum class FastExit : std::uint8_t { Run, Header, FullHeader, Raise, Return, SliceEnded, NextSlice };

// A slice begun in `run_fast` that the loop goes on with: the registers and the exit it handed
// back.
struct FastResume {
    LoopRegs regs;
    FastExit exit;
};

SliceResult dispatch_from_body(RuntimeContext& ctx, Cursor& cursor, std::uint64_t budget, std::uint64_t& steps_ref,
                               FastResume* resume);
FastExit run_fast_body(RuntimeContext& ctx, Cursor& cursor, LoopRegs& regs);

// The two loops, each on a fresh stack segment when the host's stack runs low. A program that
// recurses through native code (a __hash__ that calls hash(), a key function that calls sorted())
// nests the loops once a level, up to the call depth's limit, and how much host stack a level
// takes depends on the path and the compiler: each nesting finds room here, whatever the stack
// of the thread the machine runs on.
[[gnu::always_inline]] inline SliceResult dispatch_from(RuntimeContext& ctx, Cursor& cursor, std::uint64_t budget,
                                                        std::uint64_t& steps_ref, FastResume* resume) {
    return tw::with_stack_headroom([&] { return dispatch_from_body(ctx, cursor, budget, steps_ref, resume); });
}
[[gnu::always_inline]] inline FastExit run_fast(RuntimeContext& ctx, Cursor& cursor, LoopRegs& regs) {
    return tw::with_stack_headroom([&] { return run_fast_body(ctx, cursor, regs); });
}
std::uint64_t next_slice_alone(RuntimeContext& ctx);

// Whether the slice's end that steps taken at once by `run_fast` (`inits_here` initialisers
// entered) meet would begin the next slice there at once with nothing else done: the tests
// `next_slice_alone` makes there, made before the steps, which print nothing, hold nothing in the
// slice's scope and leave the scheduler, the clock and the process as they are. The budget's room
// for the steps' charges and a whole next slice is the caller's to find.
[[gnu::always_inline]] inline bool slice_end_goes_on(RuntimeContext& ctx, const LoopRegs& regs,
                                                     std::uint32_t inits_here) {
    return (regs.slices || inits_here != 0) && ctx.dispatched && ctx.stdout_buffer.empty() &&
           ctx.stderr_buffer.empty() && ctx.heap.root_depth() == ctx.scope_depth && !ctx.exec.parked_call &&
           alone_steps.may_go_on(ctx.machine) && !ctx.machine.states.active_mut().timed_out;
}

// The budget's room that a call of `steps` steps taken at once by `run_fast`, `left` steps left
// in its slice, keeps past its own charges: none within the slice, else the slice's steps and a
// whole next slice (`grow_slice`).
[[gnu::always_inline]] inline std::uint64_t call_steps_spare(std::uint64_t left, std::uint64_t steps) {
    return left >= steps ? 0 : left + kSliceInstructions;
}

// The end of the slice that the next steps, taken at once, would meet (`slice_end_goes_on`),
// passed: the steps counted so far charged and the budget grown by a whole next slice, so that
// this slice's steps left and the next one's are counted together and the slice ends where the
// next one would have ended. Only the moment the steps about the end are charged differs, and
// the room the caller found for them and a whole next slice leaves every charge taken.
[[gnu::always_inline]] inline void grow_slice(ResourceMeter& meter, LoopRegs& regs, std::uint64_t& left) {
    if (const std::uint64_t counted = regs.budget - left - regs.charged_mark; counted != 0)
        meter.charge_with_room(counted, 0);
    regs.charged_mark = 0;
    regs.budget = left + kSliceInstructions;
    left += kSliceInstructions;
}

// `grow_slice` before a stretch of steps taken at once whose charges all come after the slice's
// end among them: when that end goes on at once (`slice_end_goes_on`) and the budget has room
// for the slice's steps and a whole next slice; false, with nothing changed, otherwise.
[[gnu::always_inline]] inline bool pass_slice_end(RuntimeContext& ctx, LoopRegs& regs, std::uint32_t inits_here,
                                                  std::uint64_t& left) {
    ResourceMeter& meter = ctx.machine.meter;
    if (!slice_end_goes_on(ctx, regs, inits_here) || meter.stop_reason() ||
        !meter.has_room(regs.budget - regs.charged_mark + kSliceInstructions, 0))
        return false;
    grow_slice(meter, regs, left);
    return true;
}

// How an initialiser entered in `run_fast` ended: its instance pushed (0), its failure in
// `*regs.error` (1), or an outcome that ends the slice in `*regs.outcome` (2).
int initialiser_left(RuntimeContext& ctx, const vm::InitEntry& entry, SliceResult result, LoopRegs& regs);
struct InitSave;
// `run_fast` leaving with `exit` (its registers in `regs`) while initialisers it entered run, the
// innermost `saves[regs.inits_here - 1]`: each one's synchronous run goes on from there as it would
// from its own loop, and its caller's instruction takes its end, until the loop that began the
// slice goes on, with the exit this gives.
FastExit initialisers_left_loop(RuntimeContext& ctx, Cursor& cursor, LoopRegs& regs, FastExit exit,
                                const InitSave* saves);
// What `run_fast` keeps of the caller of an initialiser it entered: the registers the entered
// run changes, and of the cursor what its code, end and index do not give again. The name loads'
// cache goes on across the entry as across a plain call, and what was entered is written here by
// the call that enters it.
struct InitSave {
    vm::InitEntry entry;
    const CodeObject* code;
    const Instruction* instrs;
    SiteEntry* cache;
    std::uint64_t end;
    bool closed;
    Cursor::Locals locals;
    std::uint32_t locals_base, value_base;
    std::uint64_t ip, left, budget, charged_mark, pushed_here;

    // The caller's cursor at its call again.
    void restore_cursor(Cursor& cursor) const {
        cursor.locals = locals;
        cursor.locals_base = locals_base;
        cursor.value_base = value_base;
        cursor.code = code;
        cursor.ip = ip;
        cursor.end = end;
    }
};

// A with statement's entry (`WithEnter`) or one of its exits, as the loop's general path runs it.
[[gnu::noinline]] PyResult<StepOutcome> with_operation(RuntimeContext& ctx, PyOpcode op) {
    if (op == PyOpcode::WithEnter) return vm::with_enter(ctx);
    if (op == PyOpcode::WithExit) return vm::with_exit(ctx);
    return vm::with_except_exit(ctx);
}

// `run_fast`'s unwinding of the Python exception it raised at `ip` (the value stack's top at `sp`)
// when a handler of the running frame catches it, no other exception is being handled (whose
// context the unwinding would record) but the one raised again, and `ip` lies in no except clause
// that names the exception (whose name the unwinding would unbind): propagate_error's steps for a
// handler of the first frame it looks at, which then cannot fail. False, with nothing changed,
// otherwise.
[[gnu::noinline]] bool caught_in_own_frame(RuntimeContext& ctx, Cursor& cursor, std::uint64_t ip, Value* sp,
                                           PyError& error) {
    ExecState& st = ctx.exec;
    if (!error.is_raised_marker() || !st.pending_exception || st.handlers.size() <= st.frames.back().handler_base)
        return false;
    const Value exc = *st.pending_exception;
    if (!st.active_exceptions.empty() && !values_identical(st.active_exceptions.back(), exc)) return false;
    for (const HandlerNameRange& r : cursor.code->handler_names)
        if (r.start <= ip && ip < r.end) return false;
    cursor.ip = ip;
    sync_cursor(cursor, st);
    st.values.set_end(sp);
    Frame& f = st.frames.back();
    // The traceback: this frame's entry, then those of the frames the exception came out of when
    // it continues theirs; a re-raise of that one goes on with it as it was.
    const bool reraising = std::exchange(st.reraising, false);
    const TracebackEntry own{f.function, f.globals, position_at(*cursor.code, ip).line};
    if (st.traceback_continued && *st.traceback_continued == exc) {
        if (!reraising || st.traceback.empty()) st.traceback.insert(st.traceback.begin(), own);
    } else {
        st.traceback.clear();
        st.traceback.push_back(own);
    }
    st.traceback_continued = exc;
    const HandlerRecord h = st.handlers.back();
    st.handlers.pop_back();
    st.pending_exception.reset();
    if (st.values.size() > h.value_height) st.values.resize(h.value_height);
    if (st.active_exceptions.size() > h.exception_height) st.active_exceptions.resize(h.exception_height);
    st.values.push_back(exc);
    st.active_exceptions.push_back(exc);
    f.ip = h.handler_ip;
    error = PyError();
    return true;
}

// The instructions `run_fast` takes, by its label slot (0: none).
constexpr std::uint8_t fast_slot(PyOpcode op) {
    switch (op) {
        case PyOpcode::LoadConst: return 1;
        case PyOpcode::LoadFast: return 2;
        case PyOpcode::StoreFast: return 3;
        case PyOpcode::BinaryOp:
        case PyOpcode::InplaceOp: return 4;
        case PyOpcode::CompareOp: return 5;
        case PyOpcode::PopJumpIfFalse:
        case PyOpcode::JumpIfFalseOrPop:
        case PyOpcode::JumpIfTrueOrPop: return 6;
        case PyOpcode::Jump: return 7;
        case PyOpcode::PopTop: return 8;
        case PyOpcode::ForIter: return 9;
        case PyOpcode::LoadGlobal: return 10;
        case PyOpcode::StoreName:
        case PyOpcode::StoreGlobal: return 11;
        case PyOpcode::LoadAttr: return 12;
        case PyOpcode::LoadMethod: return 19;
        case PyOpcode::StoreAttr: return 20;
        case PyOpcode::LoadSubscr:
        case PyOpcode::StoreSubscr: return 21;
        case PyOpcode::Call:
        case PyOpcode::CallMethod: return 13;
        case PyOpcode::ReturnValue: return 14;
        case PyOpcode::LoadName: return 15;
        case PyOpcode::Copy: return 16;
        case PyOpcode::Swap: return 17;
        case PyOpcode::ExprStatement: return 18;
        case PyOpcode::YieldValue: return 22;
        case PyOpcode::YieldFrom: return 23;
        case PyOpcode::GetIter: return 24;
        case PyOpcode::UnpackSequence: return 25;
        case PyOpcode::SetupExcept: return 26;
        case PyOpcode::PopBlock: return 27;
        case PyOpcode::FormatValue: return 30;
        case PyOpcode::BuildTuple: return 36;
        case PyOpcode::BuildSlice: return 35;
        case PyOpcode::MakeFunction: return 34;
        case PyOpcode::UnaryOp: return 29;
        case PyOpcode::ExceptionMatch: return 31;
        case PyOpcode::PopExcept: return 32;
        case PyOpcode::Raise: return 33;
        case PyOpcode::DeleteSubscr: return 37;
        case PyOpcode::WithEnter:
        case PyOpcode::WithExit:
        case PyOpcode::WithExceptExit: return 38;
        case PyOpcode::StoreNonlocal: return 39;
        case PyOpcode::BuildList: return 28;
        case PyOpcode::BuildSet: return 40;
        case PyOpcode::BuildDict: return 41;
        default: return 0;
    }
}
constexpr auto kFastSlots = [] {
    std::array<std::uint8_t, kPyOpcodeCount> slots{};
    for (std::size_t i = 0; i < kPyOpcodeCount; ++i) slots[i] = fast_slot(PyOpcode(i));
    return slots;
}();

// Where the items of an unpacking go when each instruction after it (the unpacking `in`, at
// `ip` of a code of `end` instructions) stores one of them into a fast local: one more than the
// highest of those locals; 0 when some target is not a fast local. Found once for a site and
// kept in its cache entry (kind 1 when found, `slot` the answer).
inline std::uint32_t unpack_locals_end(SiteEntry* cache, const Instruction* in, std::uint64_t ip, std::uint64_t end) {
    if (cache && cache[ip].kind == 1) return cache[ip].slot;
    std::uint64_t bound = 0;
    const std::uint64_t width = in->a;
    if (width != 0 && end - ip > width) {
        for (std::uint64_t i = 1; i <= width && bound != ~std::uint64_t{0}; ++i)
            bound = in[i].op == PyOpcode::StoreFast ? std::max<std::uint64_t>(bound, std::uint64_t(in[i].a) + 1)
                                                    : ~std::uint64_t{0};
    }
    const std::uint32_t found = bound <= 0xFFFFFFFFu ? std::uint32_t(bound) : 0;
    if (cache) cache[ip].kind = 1, cache[ip].slot = found;
    return found;
}

// The instructions of an exception's way that `run_fast` hands out of its way, each as the loop's
// general path runs it, through the value stack's own end: Charged (the meter may have been
// charged or roots registered: the full header follows) or Failed with the error in `error`.

// An except clause's test of the exception being handled against the class or classes on top.
[[gnu::noinline]] vm::FastSubscript exception_match_fast(RuntimeContext& ctx, PyError& error) {
    ExecState& st = ctx.exec;
    const Value type = st.values.back();
    st.values.pop_back();
    ctx.heap.push_root(type);
    auto matched = vm::exception_matches_spec(ctx, type, ctx.heap.clone_value(st.active_exceptions.back()));
    if (!matched) {
        error = std::move(matched.error());
        return vm::FastSubscript::Failed;
    }
    st.values.push_back(Value::from_bool(*matched));
    return vm::FastSubscript::Charged;
}

// `e.args` of an exception of a builtin exception class (on top) that holds no attribute `args`
// of its own: the loop's lookup, a unit for each type its walk looks at up to the one whose
// getter holds the name, then that getter, the exception taken off the stack and rooted as the
// loop takes it. Missed, with nothing charged or changed, for anything else.
[[gnu::noinline]] vm::FastSubscript exception_args_fast(RuntimeContext& ctx, Symbol name, PyError& error) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    const TypeRegistry& types = interpreter_of(ctx).types;
    const Value obj = st.values.back();
    const HeapSlot* s = heap.get_if_object(obj);
    if (!s || s->kind() != HeapObjectKind::Exception || heap.symbols.name_of(name) != "args") return vm::FastSubscript::Missed;
    const auto rec = types.get(s->type_id);
    if (!rec || (*rec)->origin == TypeOrigin::Program) return vm::FastSubscript::Missed;
    if (const auto own = instance_get_attr(heap, obj, name); !own || *own) return vm::FastSubscript::Missed;
    const std::optional<vm::TypeWalk> walk = vm::walk_type_lookup(heap, types, s->type_id, name);
    if (!walk) return vm::FastSubscript::Missed;
    const Value* found = walk->found;
    const std::size_t units = walk->searched;
    if (!found || !found->is_native()) return vm::FastSubscript::Missed;
    const std::optional<StaticDefinition> d = decode_native_handle(*found);
    if (!d || d->tag != DefinitionTag::NativeGetter || !d->getter) return vm::FastSubscript::Missed;
    const NativeProperty* getter = d->getter;
    st.values.pop_back();
    heap.push_root(obj);
    for (std::size_t i = 0; i < units; ++i)
        if (auto charged = python_charge_work(ctx.machine.meter, 1); !charged) {
            error = std::move(charged.error());
            return vm::FastSubscript::Failed;
        }
    EngineRuntime rt(ctx);
    auto v = getter->getter(rt, obj);
    if (!v) {
        error = std::move(v.error());
        return vm::FastSubscript::Failed;
    }
    st.values.push_back(*v);
    return vm::FastSubscript::Charged;
}

// The end of an except clause naming the exception: the name unbound (a name the handler deleted
// is no error).
[[gnu::noinline]] vm::FastSubscript unbind_handler_name_fast(RuntimeContext& ctx, const Instruction& in,
                                                             PyError& error) {
    if (auto unbound = vm::unbind_handler_name(ctx, in); !unbound) {
        error = std::move(unbound.error());
        return vm::FastSubscript::Failed;
    }
    return vm::FastSubscript::Charged;
}

// `raise` of the exception instance on top: pending, the exception being handled recorded as its
// context; always Failed, the raised marker (or what went wrong) in `error` for the loop to unwind.
[[gnu::noinline]] vm::FastSubscript raise_instance_fast(RuntimeContext& ctx, PyError& error) {
    PyError raised = raise_exception_on_top(interpreter_of(ctx), ctx.machine.meter);
    if (raised.is_raised_marker() && !ctx.exec.active_exceptions.empty())
        if (auto recorded = record_exception_context(ctx, true); !recorded) raised = std::move(recorded.error());
    error = std::move(raised);
    return vm::FastSubscript::Failed;
}

// Two sets or frozensets of the builtin types (not of a program's subclasses).
[[gnu::always_inline]] inline bool plain_set_pair(const Heap& heap, Value a, Value b) {
    const auto plain_set = [&](Value v) {
        const HeapSlot* s = heap.get_if_object(v);
        return s && s->type_id < kBuiltinTypeCount &&
               (s->kind() == HeapObjectKind::Set || s->kind() == HeapObjectKind::FrozenSet);
    };
    return plain_set(a) && plain_set(b);
}

// Two lists, tuples, bytes, bytearrays, sets or frozensets of the builtin types: no operator of
// theirs leaves a fresh str behind.
[[gnu::always_inline]] inline bool plain_container_pair(const Heap& heap, Value a, Value b) {
    const auto plain = [&](Value v) {
        const HeapSlot* s = heap.get_if_object(v);
        if (!s || s->type_id >= kBuiltinTypeCount) return false;
        switch (s->kind()) {
            case HeapObjectKind::List: case HeapObjectKind::Tuple: case HeapObjectKind::Bytes:
            case HeapObjectKind::ByteArray: case HeapObjectKind::Set: case HeapObjectKind::FrozenSet: return true;
            default: return false;
        }
    };
    return plain(a) && plain(b);
}

// `==` or `!=` of an exact bytes object and a short str held in its value, either way round:
// the general comparison answers it from the builtin types' own slots, running no program code.
[[gnu::always_inline]] inline bool bytes_and_inline_str(const Heap& heap, CompareOperator c, Value a, Value b) {
    if ((c != CompareOperator::Eq && c != CompareOperator::NotEq) || !(a.is_inline_str() || b.is_inline_str()))
        return false;
    const HeapSlot* s = heap.get_if_object(a.is_inline_str() ? b : a);
    return s && s->kind() == HeapObjectKind::Bytes && s->type_id == type_id(BuiltinType::Bytes);
}

// Whether `v` is an instance of a program class that derives from no builtin type but object.
[[gnu::always_inline]] inline bool plain_instance(const Heap& heap, Value v) {
    const HeapSlot* s = heap.get_if_object(v);
    return s && s->type_id >= kFirstProgramType && s->kind() == HeapObjectKind::Object;
}

// A dict, set or frozenset of the builtin types themselves (no program subclass).
[[gnu::always_inline]] inline bool hashed_container(const Heap& heap, Value v) {
    const HeapSlot* s = heap.get_if_object(v);
    return s && s->type_id < kBuiltinTypeCount &&
           (s->kind() == HeapObjectKind::Dict || s->kind() == HeapObjectKind::Set ||
            s->kind() == HeapObjectKind::FrozenSet);
}

// Whether a slice of the program whose frame stands at `ip` of `instrs` (of `end` instructions,
// `closed` as `ends_closed` gives it) begins in `run_fast`: nothing the loop's full header watches
// is set, and its first instruction is one of the fast loop's.
[[gnu::always_inline]] inline bool slice_begins_fast(RuntimeContext& ctx, const Interpreter& interpreter,
                                                     const Instruction* instrs, std::uint64_t ip, std::uint64_t end,
                                                     bool closed) {
    return !ctx.machine.meter.stop_reason() && ctx.heap.root_depth() == ctx.scope_depth &&
           !interpreter.fresh_str.is_present() && !ctx.exec.deadline.armed && ip < end && closed &&
           (interpreter.class_symbol != kNoSymbol || interpreter.class_symbol_seen == ctx.heap.symbols.size()) &&
           kFastSlots[std::size_t(instrs[ip].op)];
}

// plain_callee's checks for a Python function `fn` given exactly its `nargs` positional
// parameters, with no receiver, *args or defaults, whose code may begin a slice in the loop: its
// record, or null.
[[gnu::always_inline]] inline const FunctionRecord* loop_enterable_function(const Heap& heap, const ExecState& st,
                                                                            Value fn, std::uint64_t nargs) {
    const HeapSlot* fs = fn.is_object() ? heap.resolve(fn.handle()) : nullptr;
    if (!fs) return nullptr;
    const FunctionPayload* fp = std::get_if<FunctionPayload>(&fs->object);
    if (!fp) return nullptr;
    const FunctionRecord& rec = *fp->record;
    const CodeObject& code = *rec.code;
    // The Exact shape holds every parameter fact the call needs but the count and the defaults.
    if (code.plain_shape != PlainShape::Exact || code.positional_count != nargs || !code.default_indices.empty() ||
        !rec.defaults.empty() || st.call_depth >= ExecState::kMaxCallDepth || code.instructions.empty() ||
        !ends_closed(code) || !kFastSlots[std::size_t(code.instructions[0].op)])
        return nullptr;
    return &rec;
}

// Whether a slice begun now on a new frame would begin in the loop (as
// `nested_slice_begins_in_loop` finds).
[[gnu::always_inline]] inline bool nested_slice_would_begin(RuntimeContext& ctx, const Interpreter& interpreter) {
    const ExecState& st = ctx.exec;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    const ResourceMeter& meter = ctx.machine.meter;
    return (st.active_exceptions.size() | st.values.size() | st.handlers.size() | st.with_stack.size() |
            st.locals.size()) <= kMax &&
           meter.cpu_used() < meter.limits().cpu && !meter.stop_reason() && !interpreter.fresh_str.is_present() &&
           !st.deadline.armed && !st.parked_call &&
           (interpreter.class_symbol != kNoSymbol || interpreter.class_symbol_seen == ctx.heap.symbols.size()) &&
           !ctx.machine.states.active_mut().timed_out;
}

// The immediate call's locals (`args`, the rest unbound) and the synchronous run's frame of the
// function `fn` (its record `rec`, taken by `loop_enterable_function`), left for the caller's
// loop: `entry` says what it runs, its end Call and its value the call's.
[[gnu::always_inline]] inline void enter_function_for_loop(RuntimeContext& ctx, const FunctionRecord& rec, Value fn,
                                                           std::span<const Value> args, vm::InitEntry& entry) {
    ExecState& st = ctx.exec;
    const CodeObject& code = *rec.code;
    const std::uint64_t nlocals = code.local_names ? code.local_names->size() : code.parameters.size();
    const std::uint64_t locals_base = st.locals.size();
    Value* slots = st.locals.extend_uninitialized(nlocals);
    for (std::size_t i = 0; i < args.size(); ++i) slots[i] = args[i];
    vm::fill_unbound(slots, args.size(), nlocals);
    ++st.call_depth;
    const std::size_t depth = st.frames.size();
    Frame& f = st.frames.push_slot();
    f.enter_call(&code, std::uint32_t(locals_base), rec.closure, rec.globals, fn,
                 std::uint32_t(st.active_exceptions.size()), std::uint32_t(st.values.size()),
                 std::uint32_t(st.handlers.size()), std::uint32_t(st.with_stack.size()));
    f.kind = FrameKind::entry();
    ++st.synchronous_depth;
    entry.code = &code;
    entry.rec = &rec;
    entry.instance = Value::absent();
    entry.locals_base = locals_base;
    entry.outer_scope_depth = ctx.scope_depth;
    entry.depth = depth;
    entry.end = vm::InitEntry::End::Call;
    ctx.scope_depth = ctx.heap.root_depth();
}

// The special method of `slot` that `class_dunder_of` remembers for the instances of `type`, when
// it is a plain function of exactly `nargs` values and a slice begun on its frame now would begin
// in the loop: its site (`rec` the function's record), or null.
[[gnu::always_inline]] inline const Interpreter::DunderSite* loop_enterable_dunder(RuntimeContext& ctx,
                                                                                   Interpreter& interpreter,
                                                                                   TypeId type, DunderSlot slot,
                                                                                   std::uint64_t nargs,
                                                                                   const FunctionRecord*& rec) {
    const auto n = std::uint32_t(slot);
    const Interpreter::DunderSite* site = interpreter.find_dunder_site(type, n, interpreter.type_site_key(type), n);
    if (!site || site->kind != 1 || !site->value.is_object()) return nullptr;
    rec = loop_enterable_function(ctx.heap, ctx.exec, site->value, nargs);
    if (!rec || !nested_slice_would_begin(ctx, interpreter)) return nullptr;
    return site;
}
// class_dunder_of's roots for the method it found: the class, then the method.
[[gnu::always_inline]] inline void push_dunder_lookup_roots(Heap& heap, const Interpreter::DunderSite& site) {
    heap.push_root(site.cls);
    heap.push_root(site.value);
}

// The method of two plain instances of one program class (`sa` the left one's live slot), or of
// such an instance with a number on the right of a binary operator, that a binary operator (the
// in-place method when `inplace`, for two instances only) or a comparison calls first, entered
// for the caller's loop after the steps `binary_operation` and `compare_operation` take before
// they call it (for such operands those steps change nothing but the roots), when the dunder
// cache already knows it for the type and it is a plain function of exactly the two operands
// whose run would begin with a slice of the loop's fast paths. False, with nothing changed, for
// every other case, which goes through those operations. With `end` Call, the __getitem__ of the
// instance `a` (a plain instance of a program class) for the key `b`, after the steps a subscript
// takes before it calls it.
[[gnu::noinline]] bool enter_operand_method(RuntimeContext& ctx, Interpreter& interpreter, Value a, Value b,
                                            const HeapSlot* sa, vm::InitEntry::End end, std::uint8_t op,
                                            bool inplace, vm::InitEntry& entry) {
    Heap& heap = ctx.heap;
    const DunderSlot slot = end == vm::InitEntry::End::Call     ? DunderSlot::GetItem
                            : end != vm::InitEntry::End::Binary ? vm::comparison_slot(op)
                            : inplace                           ? vm::inplace_binary_slot(op)
                                                                : vm::forward_binary_slot(op);
    // A subscript asks for the method only when its type's slot says a program method answers.
    if (end == vm::InitEntry::End::Call) {
        const PyResult<const SlotEntry*> e = interpreter.types.slot(sa->type_id, slot);
        if (!e || !*e || (*e)->kind != SlotKind::Callable) return false;
    }
    // class_dunder_of's cached answer.
    const FunctionRecord* rec;
    const Interpreter::DunderSite* found = loop_enterable_dunder(ctx, interpreter, sa->type_id, slot, 2, rec);
    if (!found) return false;
    const Interpreter::DunderSite& site = *found;
    // `==` and `!=` first ask whether the class binds neither method: its cached answer, that it
    // binds one, roots the class once more.
    const Interpreter::DunderSite* binds = nullptr;
    if (end == vm::InitEntry::End::Compare && op <= 1) {
        binds = vm::remembered_binds_one(interpreter, sa->type_id);
        if (!binds) return false;
    }
    // The operation's roots (its operands, the key first for a subscript, the class and the method
    // the lookup found), then the immediate call's locals and the synchronous run's frame.
    if (end == vm::InitEntry::End::Call) heap.push_root(b), heap.push_root(a);
    else heap.push_root(a), heap.push_root(b);
    if (binds) heap.push_root(binds->cls);
    push_dunder_lookup_roots(heap, site);
    const Value pair[2] = {a, b};
    enter_function_for_loop(ctx, *rec, site.value, pair, entry);
    entry.end = end;
    entry.op = op;
    entry.inplace = inplace;
    entry.inplace_method = inplace;
    entry.left = a, entry.right = b;
    return true;
}

// For the caller's loop after the steps an item store takes before it calls __setitem__ (its
// operands rooted), when the dunder cache already knows it for the type of `container` (a plain
// instance of a program class, at `sc`) and it is a plain function of exactly the instance, the
// key and the value whose run would begin with a slice of the loop's fast paths: the roots of
// its lookup, then its frame entered (`entry.end` Store). False, with nothing changed, for every
// other case, which `store_subscript` takes.
[[gnu::noinline]] bool enter_item_store(RuntimeContext& ctx, Interpreter& interpreter, Value container, Value key,
                                        Value value, const HeapSlot* sc, vm::InitEntry& entry) {
    const FunctionRecord* rec;
    const Interpreter::DunderSite* site =
        loop_enterable_dunder(ctx, interpreter, sc->type_id, DunderSlot::SetItem, 3, rec);
    if (!site) return false;
    push_dunder_lookup_roots(ctx.heap, *site);
    const Value args[3] = {container, key, value};
    enter_function_for_loop(ctx, *rec, site->value, args, entry);
    entry.end = vm::InitEntry::End::Store;
    entry.left = container;
    return true;
}

// For the caller's loop, len(o) (the builtin and `o` the two values below `sp`) of a plain
// instance of a program class whose __len__ the dunder cache already knows for its type and is a
// plain function of the instance alone whose run would begin with a slice of the loop's fast
// paths: the call's unit charged, its roots (the argument, the callee), the two values popped,
// the roots of the lookup, then the method's frame entered (`entry.end` Length). False, with
// nothing changed, for every other case, which the general call takes.
[[gnu::noinline]] bool enter_length(RuntimeContext& ctx, Interpreter& interpreter, Value* sp, vm::InitEntry& entry) {
    const Value callee = sp[-2], subject = sp[-1];
    if (!vm::is_builtin_len(callee) || !plain_instance(ctx.heap, subject)) return false;
    const TypeId type = ctx.heap.resolve(subject.handle())->type_id;
    const FunctionRecord* rec;
    const Interpreter::DunderSite* site = loop_enterable_dunder(ctx, interpreter, type, DunderSlot::Length, 1, rec);
    // The call's unit comes before the method's slice begins: there must be room for both.
    ResourceMeter& meter = ctx.machine.meter;
    if (!site || meter.cpu_used() + 1 >= meter.limits().cpu) return false;
    meter.charge_cpu(1);
    ctx.heap.push_root(subject);
    ctx.heap.push_root(callee);
    ctx.exec.values.set_end(sp - 2);
    push_dunder_lookup_roots(ctx.heap, *site);
    enter_function_for_loop(ctx, *rec, site->value, std::span<const Value>(&subject, 1), entry);
    entry.end = vm::InitEntry::End::Length;
    return true;
}

// For the caller's loop, `item in container` or `not in` (`op`, the two values below `sp`) of a
// plain instance of a program class whose __contains__ the dunder cache already knows for its
// type and is a plain function of the instance and the item whose run would begin with a slice
// of the loop's fast paths: the two values popped, the comparison's roots (the item, the
// container), the roots of the lookup, then the method's frame entered (`entry.end` Contains).
// False, with nothing changed, for every other case, which the general comparison takes.
[[gnu::noinline]] bool enter_contains(RuntimeContext& ctx, Interpreter& interpreter, Value* sp, std::uint8_t op,
                                      vm::InitEntry& entry) {
    const Value item = sp[-2], container = sp[-1];
    const TypeId type = ctx.heap.resolve(container.handle())->type_id;
    const FunctionRecord* rec;
    const Interpreter::DunderSite* site = loop_enterable_dunder(ctx, interpreter, type, DunderSlot::Contains, 2, rec);
    if (!site) return false;
    ctx.exec.values.set_end(sp - 2);
    ctx.heap.push_root(item);
    ctx.heap.push_root(container);
    push_dunder_lookup_roots(ctx.heap, *site);
    const Value args[2] = {container, item};
    enter_function_for_loop(ctx, *rec, site->value, args, entry);
    entry.end = vm::InitEntry::End::Contains;
    entry.op = op;
    entry.left = container, entry.right = item;
    return true;
}

// `vm::load_cached_property` for the caller's loop: a getter that is a plain function of the
// instance alone whose run would begin in the loop is entered for it after the lookup's walk is
// charged (`entry.code` set, its end Attribute, the value returned meaning nothing).
[[gnu::noinline]] PyResult<Value> property_entering(RuntimeContext& ctx, Interpreter& interpreter, Value obj,
                                                    const SiteEntry& site, vm::InitEntry& entry) {
    const HeapSlot* p = ctx.heap.get_if_object(Value::object(Handle::from_bits(std::uint64_t(site.value.as_int()))));
    const auto* property = p ? std::get_if<PropertyPayload>(&p->object) : nullptr;
    const Value getter = property ? property->first : Value::absent();
    const FunctionRecord* rec = loop_enterable_function(ctx.heap, ctx.exec, getter, 1);
    if (!rec) return vm::load_cached_property(ctx, obj, site);
    if (!ctx.machine.meter.try_charge_cpu(site.slot)) return Value::absent();
    if (!nested_slice_would_begin(ctx, interpreter)) return vm::call_property_getter(ctx, getter, obj, site.symbol);
    const Symbol name = site.symbol;
    enter_function_for_loop(ctx, *rec, getter, std::span<const Value>(&obj, 1), entry);
    entry.end = vm::InitEntry::End::Attribute;
    entry.left = obj;
    entry.name = name;
    return Value::none();
}

// The local slots of a frame: where they start and how many there are (none: null and 0).
struct FastLocals {
    Value* values;
    std::uint64_t count;
};

// The local slots of the top frame, whose locals are the slots of its own scope: through the
// namespace `chain` holds when that scope is its own. Out of the dispatch loop, which takes them
// again after every call it makes out of line.
[[gnu::noinline]] FastLocals heap_frame_locals(Heap& heap, const ExecState& st, const ChainCache& chain) {
    FastLocals out{nullptr, 0};
    if (st.frames.back().scope != chain.scope) {
        scope_locals(heap, st.frames.back().scope, out.values, out.count);
    } else if (!chain.scope_ns->slots.empty()) {
        // changed after `slot_mut_resolved` (the store's write barrier)
        out.values = const_cast<Value*>(chain.scope_ns->slots.data());
        out.count = chain.scope_ns->slots.size();
    }
    return out;
}

// The locals of the frame `entered` of the function of record `rec`, whose scope of its own was
// just made, for the caller's loop that enters it: the scope's slots (null when none); its name
// loads walk from the scope, taken by `chain` (emptied first when a collection came since
// `chain_collections`), as at the loop's own entry of such a frame.
[[gnu::noinline]] FastLocals entered_scope_locals(const Heap& heap, const Frame& entered, const FunctionRecord& rec,
                                                  ChainCache& chain, std::uint64_t& chain_collections) {
    if (heap.young_collections() != chain_collections) {
        chain = ChainCache{};
        chain_collections = heap.young_collections();
    }
    const Namespace* scope = live_scope(heap, entered.scope);
    if (scope->slot_names && !scope->slot_names->empty()) {
        chain.take_scope(entered.scope, scope);
        if (chain.globals_plain && rec.closure == chain.globals && rec.globals == chain.globals)
            chain.direct = kChainToGlobals;
    }
    return FastLocals{scope->slots.empty() ? nullptr : const_cast<Value*>(scope->slots.data()), scope->slots.size()};
}

// GCC's common-subexpression pass hoists values across the computed gotos of the dispatch loops,
// which then keep more of them in memory, and its tail merging gives many handlers one shared
// indirect jump: both are off for those two functions alone.
#if defined(__GNUC__) && !defined(__clang__)
#define TW_FAST_LOOP_CODEGEN [[gnu::optimize("no-gcse", "no-crossjumping")]]
#else
#define TW_FAST_LOOP_CODEGEN
#endif

// The fast paths of the loop's commonest instructions, and nothing else: no call leaves it but
// the CPU charge before a call and the site cache of a code entered, so that its state stays in
// registers. It starts at the instruction at `ip` (already counted) and stops before anything
// it does not finish, leaving that instruction untouched for the loop; whatever it does is what
// the loop's own fast path would have done.
[[gnu::hot]]
[[gnu::noinline]] TW_FAST_LOOP_CODEGEN FastExit run_fast_body(RuntimeContext& ctx, Cursor& cursor, LoopRegs& regs) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    Interpreter& interpreter = interpreter_of(ctx);
    ValueStack& stack = st.values;
    const CodeObject* code = regs.code;
    const Instruction* instrs = regs.instrs;
    SiteEntry* cache = regs.cache;
    std::uint64_t ip = regs.ip, end = regs.end, left = regs.left;
    Value* sp = regs.sp;
    const Value* floor = regs.floor;
    const Value* limit = stack.limit();
    // The heights of the handler, exception and with stacks: no instruction run here changes
    // them but a try statement's handler and its end (which keep them) and a switch of generator
    // frames, which moves a body's entries between the stacks and its record (and takes them
    // again here).
    AuxHeights aux(st);
    // How many of the plain call frames above those the loop began with were pushed here (generator
    // frames resumed here may lie between them): their bases are the heights `aux` held then.
    std::uint64_t& pushed_here = regs.pushed_here;
    pushed_here = 0;
    // The last namespace looked up by a name load (the globals, or a frame's scope), and its
    // boxed record, which stays where it is when a slot taken here grows the heap's slot vector.
    Value globals_value = Value::absent();
    const Namespace* globals_scope = nullptr;
    // What the name loads from frames with scopes of their own found last; kept across the slices
    // run here while no collection frees a slot (a handle then names only the scope it named).
    ChainCache chain;
    std::uint64_t chain_collections = heap.young_collections();
    // The frame's fast locals and how many there are (none unless the frame has them): the
    // local slots of the value stack, or the slots of the frame's own scope.
    Value* fast = nullptr;
    std::uint64_t fast_count = 0;
    // The callee of the call that left push_plain_call, when it is a function with a scope of its
    // own that binds the call's values: its record and where it lies on the stack.
    const FunctionRecord* scoped_rec = nullptr;
    Value* scoped_at = nullptr;
    // The record of that callee when it is a generator function.
    const FunctionRecord* generator_callee = nullptr;
    const FunctionRecord* star_callee = nullptr;
    // The body of the cache wrapper whose frame `f_star_call` entered last, and what its call
    // found when it did not find its key (`lru_miss.seen`, for `f_lru_entered` right after).
    vm::LruBody lru_body = vm::LruBody::None;
    vm::LruMiss lru_miss;
    // The room of the plans of the two wrappers' closures their last calls made (maxsize None's,
    // a bound's), made there at the first call of a wrapper (`regs.lru_memo`): most runs of the
    // loop call none, and leave it untouched.
    alignas(std::array<vm::LruPlanMemo, 2>) unsigned char lru_memo_room[sizeof(std::array<vm::LruPlanMemo, 2>)];
    // The shared entry of a value loaded from a class or through an instance of it, for
    // f_class_value.
    const SharedAttributeEntry* class_value = nullptr;
    bool closed = regs.closed;
    // The codes entered by the last calls and returns, and what was kept of them: in the caller's
    // record, out of the registers the loop needs.
    KeptCode* const kept = regs.kept;
    regs.kept_sweeps = kNoSweeps;
    regs.lru_code = regs.lru_moved_code = nullptr;
    regs.lru_memo = nullptr;
    FastExit exit = FastExit::Run;
    const Instruction* in = &instrs[ip];
    Value a, b;
    bool identical = false;  // the truth of a comparison answered by identity
    bool tuple_truth = false;  // the truth of a tuple tested at once and dropped
    vm::FastSubscript done_fast;
    std::size_t row_width = 0;  // the items of a zip or enumerate step
    bool row_of_dict = false;   // the row is a dict's key and value
    const HeapSlot* row_slot = nullptr;  // the zip, enumerate or dict items iterator's live slot
    // The initialisers of plain classes entered here (see `instantiate_class_held`), each a
    // synchronous run whose first slice goes on in these registers: what they held for the caller
    // (made only when one is entered).
    // One more slot than may be entered: the next one's entry is where a call that may enter
    // writes what it entered, if anything (`TW_INIT_ENTRY`).
    constexpr std::size_t kInitsHere = 4;
    union InitSaves {
        InitSave at[kInitsHere + 1];
        InitSaves() {}
    } init_saves;
    std::uint32_t& inits_here = regs.inits_here;
    inits_here = 0;
#define TW_INIT_ENTRY (init_saves.at[inits_here].entry)

#define TW_FAST_LOCALS()                                                                    \
    do {                                                                                    \
        fast = nullptr, fast_count = 0;                                                     \
        if (cursor.locals == Cursor::Locals::Fast && st.locals.size() > cursor.locals_base) { \
            fast = st.locals.data() + cursor.locals_base;                                   \
            fast_count = st.locals.size() - cursor.locals_base;                             \
        } else if (cursor.locals == Cursor::Locals::Heap) {                                 \
            const FastLocals scope_ = heap_frame_locals(heap, st, chain);                   \
            fast = scope_.values, fast_count = scope_.count;                                \
        }                                                                                   \
    } while (0)
// After a slice's end, ended or passed: the name loads' cache emptied when a collection came.
#define TW_F_CHAIN_AFTER_SLICE_END()                                      \
    do {                                                                  \
        if (heap.young_collections() != chain_collections) [[unlikely]] { \
            chain = ChainCache{};                                         \
            chain_collections = heap.young_collections();                 \
        }                                                                 \
    } while (0)
// The loop's full header before the instruction at ip: the slice budget, the stop reason, the
// roots, then the fresh str and the deadline, which the loop's own header takes.
#define TW_F_FULL_HEADER()                                                                              \
    do {                                                                                                \
        if (left == 0) [[unlikely]]                                                                     \
            goto f_slice_end;                                                                           \
        if (ctx.machine.meter.stop_reason()) [[unlikely]] {                                             \
            exit = FastExit::FullHeader;                                                                \
            goto out;                                                                                   \
        }                                                                                               \
        if (heap.root_depth() != ctx.scope_depth) heap.truncate_roots(ctx.scope_depth, ctx.machine.meter); \
        if (interpreter.fresh_str.is_present() || st.deadline.armed) [[unlikely]] {                     \
            exit = FastExit::FullHeader;                                                                \
            goto out;                                                                                   \
        }                                                                                               \
        --left;                                                                                         \
        in = &instrs[ip];                                                                               \
    } while (0)
#define TW_F_DISPATCH()                                  \
    do {                                                 \
        if (left == 0) [[unlikely]]                      \
            goto f_slice_end;                            \
        --left;                                          \
        in = &instrs[ip];                                \
        goto* kFastByOpcode[std::size_t(in->op)];         \
    } while (0)
// The next instruction: `in` is the current one, so the next is its neighbour.
#define TW_F_NEXT()                                      \
    do {                                                 \
        ++ip;                                            \
        if (left == 0) [[unlikely]]                      \
            goto f_slice_end;                            \
        --left;                                          \
        ++in;                                            \
        goto* kFastByOpcode[std::size_t(in->op)];         \
    } while (0)
// A loop's next item: when the next instruction stores it in a local and the slice has room for
// that step, it goes straight to the slot, and stays on the stack for a load of the same local
// right after, as the store leaves it.
#define TW_F_LOOP_ITEM(v)                                                                             \
    do {                                                                                              \
        const Value item_ = (v);                                                                      \
        if (in[1].op == PyOpcode::StoreFast && left != 0 && in[1].a < fast_count &&                  \
            cursor.locals == Cursor::Locals::Fast) {                                                  \
            fast[in[1].a] = item_;                                                                    \
            --left;                                                                                   \
            ++ip;                                                                                     \
            ++in;                                                                                     \
            if (in[1].op == PyOpcode::LoadFast && in[1].a == in->a && left != 0 &&                   \
                reinterpret_cast<const unsigned char*>(&item_)[sizeof(Value) - 1] <                   \
                    std::uint8_t(Tag::Other)) {                                                       \
                *sp++ = item_;                                                                        \
                --left;                                                                               \
                ++ip;                                                                                 \
                ++in;                                                                                 \
            }                                                                                         \
            TW_F_NEXT();                                                                              \
        }                                                                                             \
        *sp++ = item_;                                                                                \
        TW_F_NEXT();                                                                                  \
    } while (0)
// The `width` items of the unpacking at `ip` (`items[0]` the first target's), when the
// instructions after it store them all into fast locals: straight to their slots in the order
// the stores would put them there, each store with nothing to check between them but the slice,
// and on past the last store. When the slice ends among the stores, those it has room for are
// made and the items of the others are left on the stack for them, the next one's on top.
#define TW_F_STORE_UNPACKED(items, width)                                                           \
    do {                                                                                            \
        const std::size_t n_ = (width);                                                             \
        const std::uint32_t bound_ = unpack_locals_end(cache, in, ip, end);                         \
        if (bound_ != 0 && bound_ <= fast_count && n_ == in->a) {                                   \
            std::size_t stored_ = n_;                                                               \
            if (left < n_) {                                                                        \
                if (left == 0 || limit - sp < std::ptrdiff_t(n_ - left)) break;                     \
                stored_ = std::size_t(left);                                                        \
                for (std::size_t i_ = n_; i_-- > stored_;) *sp++ = (items)[i_];                     \
            }                                                                                       \
            /* the slots of a scope: its write barrier, once for them all */                        \
            if (cursor.locals == Cursor::Locals::Heap) [[unlikely]]                                 \
                heap.slot_mut_resolved(heap.get_if_object(st.frames.back().scope));                 \
            for (std::size_t i_ = 0; i_ < stored_; ++i_) fast[in[i_ + 1].a] = (items)[i_];          \
            left -= stored_;                                                                        \
            ip += stored_;                                                                          \
            in += stored_;                                                                          \
            TW_F_NEXT();                                                                            \
        }                                                                                           \
    } while (0)
#define TW_F_JUMP(target)                  \
    do {                                   \
        ip = (target);                     \
        if (ip >= end) [[unlikely]] {      \
            exit = FastExit::FullHeader;   \
            goto out;                      \
        }                                  \
        TW_F_DISPATCH();                   \
    } while (0)
// The top frame changed: what the loop keeps of it follows. Calls and returns go back and forth
// among a few codes: what the loop keeps of a code (which does not change while the code lives)
// is kept, the first time the code is entered, in the place its id picks, until a code whose id
// picks the same place is entered. A sweep may free a kept code and give its address and id to a
// new one: all are forgotten after one.
#define TW_F_SWITCH_CODE(next)                                                     \
    do {                                                                           \
        const CodeObject* const now_ = (next);                                     \
        if (now_ != code) {                                                        \
            if (regs.kept_sweeps != heap.code_table.sweeps) [[unlikely]]           \
                forget_kept_codes(regs, heap);                                     \
            const std::uint32_t place_ = now_->id % kKeptCodes;                    \
            const KeptCode& found_ = __builtin_expect(regs.kept_codes[place_] == now_, 1) \
                                         ? kept[place_]                            \
                                         : keep_code(interpreter, regs, *now_, place_); \
            instrs = found_.instrs, cache = found_.cache;                          \
            end = found_.end, closed = found_.closed;                              \
            code = now_;                                                           \
            cursor.code = now_;                                                    \
            cursor.end = end;                                                      \
        }                                                                          \
    } while (0)
// A frame the loop pushed itself (an `EnteredCall`): the cursor and the registers take it at its
// first instruction without reading it back.
#define TW_F_TAKE_ENTERED(e)                  \
    do {                                      \
        TW_F_SWITCH_CODE((e).code);           \
        ip = 0;                               \
        cursor.ip = 0;                        \
        cursor.locals = Cursor::Locals::Fast; \
        cursor.locals_base = (e).locals_base; \
        cursor.value_base = (e).value_base;   \
        floor = sp;                           \
    } while (0)
#define TW_F_REFRESH()                                              \
    do {                                                            \
        TW_F_SWITCH_CODE(cursor.refresh_frame(st.frames));          \
        ip = cursor.ip;                                             \
        sp = stack.end();                                           \
        floor = stack.data() + cursor.value_base;                   \
        TW_FAST_LOCALS();                                           \
    } while (0)
// After an out-of-line call that may have grown the stack or collected: the stack's registers
// again, and the namespace cache forgotten (the namespace found lives in a heap slot that may
// have moved).
#define TW_F_RELOAD_STACK()                             \
    do {                                                \
        sp = stack.end();                               \
        floor = stack.data() + cursor.value_base;       \
        limit = stack.limit();                          \
        globals_value = Value::absent();                \
    } while (0)
// Hands a failed result's error back to the main loop to raise.
// After a frame switch: the registers of the frame now running, and the heights of the other
// stacks taken again only when they moved (most bodies hold no handler, exception or with entry
// across their yields).
#define TW_F_REENTER_FRAME()                                                                     \
    do {                                                                                         \
        TW_F_REFRESH();                                                                          \
        limit = stack.limit();                                                                   \
        if (st.handlers.size() != aux.handlers || st.active_exceptions.size() != aux.exceptions || \
            st.with_stack.size() != aux.with) [[unlikely]]                                       \
            aux = AuxHeights(st);                                                                \
    } while (0)

// One step of a native iterator on top of the stack: its item pushed, or the iterator popped and
// the loop left at the instruction's target; either way on through the full header.
#define TW_F_STEP_ITERATOR(call)                                                        \
    do {                                                                                \
        bool ended;                                                                     \
        {                                                                               \
            /* Scoped: the jump below is indirect and may not leave the result's life. */ \
            auto step = call;                                                           \
            TW_F_RELOAD_STACK();                                                        \
            TW_FAST_LOCALS();                                                           \
            TW_F_RAISE_IF_FAILED(step);                                                 \
            ended = !step->item;                                                        \
            if (!ended) *sp++ = *step->item;                                            \
        }                                                                               \
        if (ended) {                                                                    \
            --sp;                                                                       \
            TW_F_JUMP(in->a);                                                           \
        }                                                                               \
        goto f_full_next;                                                               \
    } while (0)

#define TW_F_RAISE_IF_FAILED(result)                    \
    do {                                                \
        if (!(result)) [[unlikely]] {                   \
            hand_error_back(regs, (result).error());   \
            goto f_raised;                              \
        }                                               \
    } while (0)
// A call's outcome other than going on: a frame it pushed is entered here when the loop may
// take it (closed, at its first instruction) and through the full header otherwise; a return
// is handed out.
// After `bound_function_call_at` made its call: on from the call, where the cursor stands; on
// NotMade, nothing.
#define TW_F_AFTER_BOUND_CALL(done)                                 \
    do {                                                            \
        if ((done) != MethodCallDone::NotMade) {                    \
            const std::uint64_t taken = cursor.ip - ip;             \
            ip += taken, in += taken, left -= taken;                \
            TW_F_RELOAD_STACK();                                    \
            if ((done) == MethodCallDone::Refresh) [[likely]] {     \
                /* the frame entered, its locals read with it */    \
                TW_F_REFRESH();                                     \
                if (closed && ip == 0) goto f_entered;              \
                exit = FastExit::FullHeader;                        \
                goto out;                                           \
            }                                                       \
            TW_FAST_LOCALS();                                       \
            if ((done) == MethodCallDone::Next) goto f_full_next;   \
            exit = (done) == MethodCallDone::Raise ? FastExit::Raise : FastExit::Return; \
            goto out;                                               \
        }                                                           \
    } while (0)
#define TW_F_LEAVE_UNLESS_NEXT(result)                              \
    do {                                                            \
        if ((result)->kind != StepOutcome::Next) [[unlikely]] {     \
            if ((result)->kind == StepOutcome::Refresh) {           \
                TW_F_REFRESH();                                     \
                if (closed && ip == 0) goto f_entered;              \
                exit = FastExit::FullHeader;                        \
            } else {                                                \
                *regs.outcome = *(result);                          \
                exit = FastExit::Return;                            \
            }                                                       \
            goto out;                                               \
        }                                                           \
    } while (0)

    static const void* const kFastLabels[] = {&&run,      &&f_load_const, &&f_load_fast,  &&f_store_fast,
                                              &&f_binary, &&f_compare,    &&f_branch,     &&f_jump,
                                              &&f_pop_top, &&f_for_iter,  &&f_load_global, &&f_store_name,
                                              &&f_load_attr, &&f_call,       &&f_return,     &&f_load_name,
                                              &&f_copy,   &&f_swap,       &&f_expr_statement,
                                              &&f_load_method, &&f_store_attr, &&f_subscr,
                                              &&f_yield,  &&f_yield_from, &&f_get_iter,
                                              &&f_unpack, &&f_setup_except, &&f_pop_block,
                                              &&f_build_list, &&f_unary, &&f_format_value,
                                              &&f_exception_match, &&f_pop_except, &&f_raise,
                                              &&f_make_function, &&f_build_slice, &&f_build_tuple,
                                              &&f_delete_subscr, &&f_with, &&f_store_nonlocal,
                                              &&f_build_set, &&f_build_dict};
    // The label of every opcode, so that a dispatch reads one table.
    static const std::array<const void*, kPyOpcodeCount> kFastByOpcode = [](const void* const* labels) {
        std::array<const void*, kPyOpcodeCount> table{};
        for (std::size_t i = 0; i < kPyOpcodeCount; ++i) table[i] = labels[kFastSlots[i]];
        return table;
    }(kFastLabels);

    TW_FAST_LOCALS();
    goto* kFastByOpcode[std::size_t(in->op)];

f_load_const: {
    const CodeConstant& c = code->constants[in->a];
    if (c.kind != ConstantKind::Int || sp == limit) goto f_load_other_const;
    *sp++ = Value::from_int(c.int_value);
    TW_F_NEXT();
}

f_load_other_const: {
    // None, the bools, floats and short strs, which need nothing made either.
    const CodeConstant& c = code->constants[in->a];
    if (sp == limit) goto run;
    if (c.kind == ConstantKind::Float) {
        *sp++ = Value::from_float(c.float_value);
    } else if (c.kind == ConstantKind::None) {
        *sp++ = Value::none();
    } else if (c.kind == ConstantKind::Bool) {
        *sp++ = Value::from_bool(c.flag);
    } else if (c.kind == ConstantKind::Str) {
        if (const Value v = Value::try_inline_str(c.text); v.is_present()) {
            *sp++ = v;
            TW_F_NEXT();
        }
        // A longer str that an expression statement drops at once, unechoed (a docstring, run
        // on every call): charged as made and dropped, its slot left unbuilt, when nothing would
        // stop, collect or be refused, and nothing the full header looks at between the two
        // instructions is pending. The statement then runs with it, as its own path would.
        if (left != 0 && ip + 1 < end && in[1].op == PyOpcode::ExprStatement && !ctx.echo &&
            heap.root_depth() == ctx.scope_depth && !heap.holds_above(ctx.scope_depth) && !interpreter.fresh_str.is_present() && !st.deadline.armed &&
            heap.try_dropped_str(c.text.size(), ctx.machine.meter)) {
            --left;
            ++ip;
            ++in;
            TW_F_NEXT();
        }
        // A longer str is made, as the loop makes it.
        stack.set_end(sp);
        auto made = load_constant(ctx, c);
        TW_F_RELOAD_STACK();
        TW_FAST_LOCALS();
        TW_F_RAISE_IF_FAILED(made);
        *sp++ = *made;  // nothing was pushed since the room was looked at
        goto f_full_next;
    } else {
        goto f_load_made_const;
    }
    TW_F_NEXT();
}

f_load_made_const: {
    // Any other constant (a float, a big int, bytes, a tuple) is made as the loop makes it.
    stack.set_end(sp);
    auto made = load_constant(ctx, code->constants[in->a]);
    TW_F_RELOAD_STACK();
    TW_FAST_LOCALS();
    TW_F_RAISE_IF_FAILED(made);
    *sp++ = *made;  // nothing was pushed since the room was looked at
    goto f_full_next;
}

f_format_or_tuple: {
    // FormatValue and the displays and functions made (BuildTuple, BuildList, BuildDict, an empty
    // BuildSet, MakeFunction), run as the loop runs them; each goes on to the next instruction.
    cursor.ip = ip;
    stack.set_end(sp);
    std::uint64_t counted = (regs.budget - left) - regs.charged_mark;
    auto outcome = execute_other(ctx, cursor, *in, counted);
    regs.charged_mark = (regs.budget - left) - counted;
    TW_F_RELOAD_STACK();
    TW_FAST_LOCALS();
    TW_F_RAISE_IF_FAILED(outcome);
    goto f_full_next;
}

f_make_function: {
    // A function without defaults made outside a class body (a generator expression's, a
    // comprehension's, a nested def's); any other as the loop makes it.
    if (in->a >= code->functions.size() || sp == limit) goto f_format_or_tuple;
    const FunctionInfo& info = code->functions[in->a];
    if (info.default_count != 0 || st.frames.back().class_body) goto f_format_or_tuple;
    cursor.ip = ip;
    stack.set_end(sp);
    auto made = vm::make_function_without_defaults(ctx, info);
    TW_F_RELOAD_STACK();
    // The frame's locals stay where they were: making a function writes none of them, and a
    // collection it runs frees no live scope's slots.
    TW_F_RAISE_IF_FAILED(made);
    *sp++ = *made;  // nothing was pushed since the room was looked at
    goto f_full_next;
}

f_build_slice: {
    // A slice of the bounds on top (those the flags name), made as the loop makes it; the bounds
    // it holds are roots while it is allocated.
    // The count of the flags set (without a population-count instruction to call out to).
    const int parts = (in->flag & 1) + ((in->flag >> 1) & 1) + ((in->flag >> 2) & 1);
    if (sp - floor < parts || (parts == 0 && sp == limit)) goto run;
    Value bounds[3] = {Value::none(), Value::none(), Value::none()};
    // The present parts lie in order from `sp - parts`, the deepest the first present one.
    Value* const first = sp - parts;
    for (int i = 0, at = 0; i < 3; ++i) {
        if (!(in->flag & (1 << i))) continue;
        if (first[at].is_absent()) goto run;
        bounds[i] = first[at++];
    }
    sp = first;
    cursor.ip = ip;
    stack.set_end(sp);
    // A slice read or stored at once by the next instruction, which starts in this slice: both
    // run here, the slice left unbuilt.
    if (left != 0 && ip + 1 < end && (in[1].op == PyOpcode::LoadSubscr || in[1].op == PyOpcode::StoreSubscr) &&
        sp - floor >= (in[1].op == PyOpcode::StoreSubscr ? 2 : 1) && !interpreter.fresh_str.is_present() &&
        !st.deadline.armed) {
        done_fast = vm::slice_subscript_fast(ctx, stack, bounds, in[1].op == PyOpcode::StoreSubscr, *regs.error);
        if (done_fast != vm::FastSubscript::Missed) {
            --left;
            ++ip;
            ++in;
            goto f_fast_done;
        }
    }
    auto made = heap.allocate_object(SlicePayload{bounds[0], bounds[1], bounds[2]}, ctx.roots, ctx.machine.meter);
    TW_F_RELOAD_STACK();
    TW_FAST_LOCALS();
    TW_F_RAISE_IF_FAILED(made);
    *sp++ = *made;  // at least one was taken, or there was room
    goto f_full_next;
}

f_build_tuple: {
    // A tuple of the values on top, made in its slot from the stack when nothing collects and no
    // charge refuses it (the general path's charges, made in its order); otherwise as the loop
    // makes it.
    const std::uint64_t n = in->a;
    if (n == 0 || std::uint64_t(sp - floor) < n) goto f_format_or_tuple;
    // A tuple compared at once with a local by `==` or `!=` (as a loop that looks for a pair
    // does) and dropped: when the comparison needs no program code and nothing stops, collects or
    // looks at the stack in between, the three instructions run here from the stack's items, the
    // tuple charged and its slot taken but left unbuilt.
    if (left >= 2 && ip + 2 < end && in[1].op == PyOpcode::LoadFast && in[2].op == PyOpcode::CompareOp &&
        (CompareOperator(in[2].flag) == CompareOperator::Eq || CompareOperator(in[2].flag) == CompareOperator::NotEq) &&
        in[1].a < fast_count && fast[in[1].a].is_object() && sp - n + 1 < limit &&
        st.comparison_depth < 1000 && heap.root_depth() == ctx.scope_depth && !interpreter.fresh_str.is_present() &&
        !st.deadline.armed) {
        // The last item is mostly the first of the pair the loop builds next: its slot is fetched
        // while the first item's is awaited.
        heap.prefetch_object(sp[-1]);
        const std::optional<vm::TupleEquality> e =
            vm::exact_tuple_items_equality(heap, std::span<const Value>(sp - n, n), fast[in[1].a]);
        if (e && heap.try_dropped_tuple(n, e->units, ctx.machine.meter)) {
            tuple_truth = e->equal == (CompareOperator(in[2].flag) == CompareOperator::Eq);
            sp -= n;
            left -= 2;
            ip += 2;
            in += 2;
            goto f_tuple_truth;
        }
    }
    // The builtin exception classes an except clause names (`except (A, B):`), tested at once and
    // dropped: when nothing stops, collects or looks at the stack in between, both instructions
    // run here from the stack's items, the tuple charged and its slot taken but left unbuilt.
    if (left >= 1 && ip + 1 < end && in[1].op == PyOpcode::ExceptionMatch && in[1].flag &&
        !st.active_exceptions.empty() && heap.root_depth() == ctx.scope_depth &&
        !interpreter.fresh_str.is_present() && !st.deadline.armed) {
        const std::optional<vm::ClassesTried> tried =
            vm::builtin_classes_tried(ctx, std::span<const Value>(sp - n, n), st.active_exceptions.back());
        if (tried && heap.try_dropped_tuple(n, tried->units, ctx.machine.meter)) {
            tuple_truth = tried->matched;
            sp -= n;
            --left;
            ++ip;
            ++in;
            goto f_tuple_truth;
        }
    }
    const Value made = heap.try_tuple(std::span<const Value>(sp - n, n), ctx.machine.meter);
    if (made.is_absent()) goto f_format_or_tuple;
    sp -= n;
    *sp++ = made;
    goto f_full_next;
}

f_build_list: {
    // A list display of the values on top (a comprehension's empty result, mostly), made in its
    // slot from the stack as a tuple is above; otherwise as the loop makes it.
    const std::uint64_t n = in->a;
    if (std::uint64_t(sp - floor) < n || (n == 0 && sp == limit)) goto f_format_or_tuple;
    const Value made = n == 0 ? heap.make_empty_list(ctx.machine.meter)
                              : heap.try_list(std::span<const Value>(sp - n, n), ctx.machine.meter);
    if (made.is_absent()) goto f_format_or_tuple;
    sp -= n;
    *sp++ = made;
    goto f_full_next;
}

f_build_set:
    // An empty set display (a set comprehension's result) as the displays above are made; one of
    // items, whose hashes may run program code, is the loop's.
    if (in->a != 0) goto run;
    goto f_format_or_tuple;

f_build_dict: {
    // An empty dict display (a dict comprehension's result), made as the general display makes
    // it; any other as the loop makes it.
    if (sp == limit || in->a >= code->flag_lists.size() || !code->flag_lists[in->a].empty()) goto f_format_or_tuple;
    cursor.ip = ip;
    stack.set_end(sp);
    auto made = heap.allocate_empty_dict(ctx.roots, ctx.machine.meter);
    TW_F_RELOAD_STACK();
    TW_FAST_LOCALS();
    TW_F_RAISE_IF_FAILED(made);
    *sp++ = *made;  // nothing was pushed since the room was looked at
    goto f_full_next;
}

f_tuple_truth:
    // The truth a tuple tested at once and dropped gave, `in` at the instruction that took it. A
    // PopJumpIfFalse right after takes it at once, as the comparison's own path does: nothing the
    // full header looks at changed.
    if (ip + 1 < end && in[1].op == PyOpcode::PopJumpIfFalse && left != 0) {
        --left;
        ++in;
        ++ip;
        TW_F_JUMP(tuple_truth ? ip + 1 : in->a);
    }
    *sp++ = Value::from_bool(tuple_truth);
    goto f_full_next;

f_format_value: {
    // A field of an f-string: with neither conversion nor format options, a str of the builtin
    // type is its own text and an int its decimal text, inline when it fits; an int or a float
    // otherwise goes to the field formatter as the loop calls it (neither runs program code);
    // anything else runs as the loop runs it.
    if (sp <= floor || in->a >= code->format_fields.size()) goto f_format_or_tuple;
    const FormatFieldInfo& field = code->format_fields[in->a];
    a = sp[-1];
    if (field.conversion == -1 && field.spec.empty() && vm::is_exact_str(heap, a)) {
        // The formatter's charge for no format options is nothing.
        if (!ctx.machine.meter.charge_cpu(0)) [[unlikely]]
            goto f_format_or_tuple;
        TW_F_NEXT();
    }
    if (!(a.is_int() || a.is_float())) goto f_format_or_tuple;
    if (a.is_int() && field.conversion == -1 && field.spec.empty()) {
        const Value text = vm::inline_int_text(a.as_int());
        if (text.is_present()) {
            // The formatter's charge for no format options is nothing.
            if (!ctx.machine.meter.charge_cpu(0)) [[unlikely]]
                goto f_format_or_tuple;
            sp[-1] = text;
            TW_F_NEXT();
        }
    }
    cursor.ip = ip;
    --sp;
    stack.set_end(sp);
    auto made = vm::format_field(ctx, a, field.conversion, field.spec);
    TW_F_RELOAD_STACK();
    TW_FAST_LOCALS();
    TW_F_RAISE_IF_FAILED(made);
    *sp++ = *made;  // one was taken: there is room
    goto f_full_next;
}

f_load_fast: {
    if (in->a >= fast_count || sp == limit) goto run;
    // An unbound slot holds a marker: its tag byte (the last) is read in place, before the copy.
    const Value* const slot = fast + in->a;
    if (reinterpret_cast<const unsigned char*>(slot)[sizeof(Value) - 1] >= std::uint8_t(Tag::Other)) goto run;
    *sp++ = *slot;
    TW_F_NEXT();
}

f_store_fast:
    if (in->a >= fast_count || sp <= floor) goto run;
    // The slots of a scope: its write barrier first (the scope is live, its slot where it was).
    if (cursor.locals == Cursor::Locals::Heap) [[unlikely]]
        heap.slot_mut_resolved(heap.get_if_object(st.frames.back().scope));
    fast[in->a] = *--sp;
    // A load of the same local right after (a loop's variable read first in its body) leaves
    // the value where it was, as its own step when the slice has room for it.
    if (in[1].op == PyOpcode::LoadFast && in[1].a == in->a && left != 0 &&
        reinterpret_cast<const unsigned char*>(sp)[sizeof(Value) - 1] < std::uint8_t(Tag::Other)) {
        ++sp;
        --left;
        ++ip;
        ++in;
    }
    TW_F_NEXT();

f_binary: {
    // Two small ints with a small result: written over the left operand.
    if (sp - floor < 2) goto run;
    Value* const lhs = sp - 2;
    std::int64_t r;
    if (lhs[0].is_int() && lhs[1].is_int() && int_binary(in->flag, lhs[0].as_int(), lhs[1].as_int(), r)) {
        lhs[0] = Value::from_int(r);
        sp = lhs + 1;
        TW_F_NEXT();
    }
    // Floats, or a float and a small int, under the four operators `f_number` answers for them
    // alone: before the instance, numpy and str tries, which all decline numbers.
    if (const bool fa = lhs[0].is_float(), fb = lhs[1].is_float();
        (fa && (fb || lhs[1].is_int())) || (fb && lhs[0].is_int())) {
        const double x = fa ? lhs[0].as_float() : double(lhs[0].as_int());
        const double y = fb ? lhs[1].as_float() : double(lhs[1].as_int());
        if (double f; vm::float_arith(in->flag, x, y, f)) {
            lhs[0] = Value::from_float(f);
            sp = lhs + 1;
            TW_F_NEXT();
        }
    }
    a = lhs[0], b = lhs[1];
    // A plain instance of a program class on the left, and another of its class or (for a binary
    // operator) a number on the right: the number paths and the numpy and container tries that
    // come first all decline such operands, so its method is entered at once, as `f_str_binary`
    // enters it; a method that cannot be entered so leaves the operands to those paths.
    if (a.is_object() && inits_here < kInitsHere) {
        const HeapSlot* const sa = heap.get_if_object(a);
        if (sa && sa->type_id >= kFirstProgramType && sa->kind() == HeapObjectKind::Object) {
            const HeapSlot* const sb = b.is_object() ? heap.get_if_object(b) : nullptr;
            if (sb ? sb->type_id == sa->type_id && sb->kind() == HeapObjectKind::Object
                   : in->op == PyOpcode::BinaryOp && (b.is_int() || b.is_float() || b.is_bool())) {
                cursor.ip = ip;
                sp -= 2;
                stack.set_end(sp);
                TW_INIT_ENTRY.code = nullptr;
                if (enter_operand_method(ctx, interpreter, a, b, sa, vm::InitEntry::End::Binary, in->flag,
                                         in->op == PyOpcode::InplaceOp, TW_INIT_ENTRY)) {
                    TW_F_RELOAD_STACK();
                    goto f_enter_init;
                }
                sp += 2;
            }
        }
    }
    if (left != 0 && (a.is_registered() || b.is_registered())) {
        // A numpy scalar held in its value: neither the number paths nor a class of the program
        // answers it, so the kind's step that f_str_binary would come to is tried first.
        if (const std::optional<Value> quick = vm::numpy_scalar_operation(ctx, in->flag, a, b)) {
            sp = lhs + 1;
            lhs[0] = *quick;
            goto f_full_next;
        }
    }
    goto f_number;
}

f_compare: {
    if (sp - floor < 2) goto run;
    Value* const lhs = sp - 2;
    bool t;
    if (!lhs[0].is_int() || !lhs[1].is_int() || !ordered_compare(in->flag, lhs[0].as_int(), lhs[1].as_int(), t))
        [[unlikely]] {
        // `is` and `is not` (a test against None above all), answered by identity at once.
        if (in->flag >= std::uint8_t(CompareOperator::Is)) {
            identical = (lhs[0] == lhs[1]) == (CompareOperator(in->flag) == CompareOperator::Is);
            goto f_identity;
        }
        // Floats, and a float with a small int: as the loop's own comparison, which charges
        // nothing (below for the operators it leaves).
        if (float_compare(in->flag, lhs[0], lhs[1], t)) goto f_compare_answered;
        // A numpy scalar in an ordering comparison: none of the number or identity paths below
        // answers it, so its kind's step is tried at once, as the unary operators try theirs.
        if ((lhs[0].is_registered() || lhs[1].is_registered()) && in->flag <= std::uint8_t(CompareOperator::GtE) &&
            left != 0) {
            if (const std::optional<Value> quick = numpy_scalar_comparison_apart(ctx, in->flag, lhs[0], lhs[1])) {
                sp = lhs + 1;
                lhs[0] = *quick;
                goto f_full_next;
            }
            a = lhs[0], b = lhs[1];
            goto f_compare_general;
        }
        // Two plain sets ordered by their tables' bits: the general comparison's truth and units.
        // It goes on through the full header, as the general one does, unless that header has
        // nothing to do: no roots above the scope's (whose truncation refunds native charges),
        // no fresh str and no deadline.
        if (in->flag >= std::uint8_t(CompareOperator::Lt) && in->flag <= std::uint8_t(CompareOperator::GtE) &&
            lhs[0].is_object() && lhs[1].is_object()) {
            if (const std::optional<bool> ordered = vm::plain_sets_order_at_once(ctx, in->flag, lhs[0], lhs[1])) {
                t = *ordered;
                if (heap.root_depth() == ctx.scope_depth && !interpreter.fresh_str.is_present() && !st.deadline.armed)
                    goto f_compare_answered;
                lhs[0] = Value::from_bool(t);
                sp = lhs + 1;
                goto f_full_next;
            }
        }
        // Two inline strs in an ordering or equality test: the general comparison's one charge for
        // the text compared (a unit per 16 bytes of the shorter and one more) and their order.
        const bool texts =
            lhs[0].is_inline_str() && lhs[1].is_inline_str() && in->flag <= std::uint8_t(CompareOperator::GtE);
        if (texts) {
            const std::string_view x = lhs[0].inline_str(), y = lhs[1].inline_str();
            if (!ctx.machine.meter.charge_cpu(std::min(x.size(), y.size()) / 16 + 1)) [[unlikely]] {
                cursor.ip = ip;
                sp = lhs;
                stack.set_end(sp);
                hand_limit_error_back(regs);
                exit = FastExit::Raise;
                goto out;
            }
            ordered_compare(in->flag, x.compare(y), 0, t);
        }
        // Ints of any size: the general comparison's exact order, which charges nothing either.
        if (!texts &&
            !(in->flag <= std::uint8_t(CompareOperator::GtE) && heap_int_or_int(heap, lhs[0]) &&
              heap_int_or_int(heap, lhs[1]) && vm::plain_int_compare(heap, in->flag, lhs[0], lhs[1], t))) {
            a = lhs[0], b = lhs[1];
            goto f_contains;
        }
    }
f_compare_answered:
    // A PopJumpIfFalse right after takes the result at once, as its own step, with no bool
    // pushed between them.
    if (in[1].op == PyOpcode::PopJumpIfFalse && left != 0) {
        sp = lhs;
        --left;
        ++in;
        ++ip;
        TW_F_JUMP(t ? ip + 1 : in->a);
    }
    lhs[0] = Value::from_bool(t);
    sp = lhs + 1;
    TW_F_NEXT();
}

f_contains:
    // An int among a plain list's or tuple's ints, answered in place as `contains_fast` answers
    // it: a unit per item looked at, up to the first equal one, when there is room for them all.
    // Any other item or a meter without room goes on below, nothing charged.
    if ((CompareOperator(in->flag) == CompareOperator::In || CompareOperator(in->flag) == CompareOperator::NotIn) &&
        a.is_int()) {
        const HeapSlot* s = heap.get_if_object(b);
        if (s && s->type_id < kBuiltinTypeCount &&
            (s->kind() == HeapObjectKind::List || s->kind() == HeapObjectKind::Tuple)) {
            const std::span<const Value> items = *sequence_items(s->object);
            const std::int64_t x = a.as_int();
            std::size_t looked = 0;
            bool found = false, ints = true;
            while (looked < items.size()) {
                const Value& item = items[looked++];
                if (!item.is_int()) {
                    ints = false;
                    break;
                }
                if (item.as_int() == x) {
                    found = true;
                    break;
                }
            }
            if (ints && ctx.machine.meter.has_room(looked, 0)) {
                ctx.machine.meter.charge_with_room(looked, 0);
                --sp;
                sp[-1] = Value::from_bool(found != (CompareOperator(in->flag) == CompareOperator::NotIn));
                goto f_full_next;
            }
        }
    }
    // `is` and `is not` compare the values themselves, as the loop's (no str is fresh here).
    if (CompareOperator(in->flag) == CompareOperator::Is || CompareOperator(in->flag) == CompareOperator::IsNot) {
        identical = (a == b) == (CompareOperator(in->flag) == CompareOperator::Is);
        goto f_identity;
    }
    // `==` and `!=` of plain instances whose classes define neither method (the dunder cache
    // says so): their identity, as `is` above; the general comparison calls and charges nothing.
    if ((CompareOperator(in->flag) == CompareOperator::Eq || CompareOperator(in->flag) == CompareOperator::NotEq) &&
        a.is_object() && b.is_object()) {
        const HeapSlot* x = heap.get_if_object(a);
        const HeapSlot* y = x ? heap.get_if_object(b) : nullptr;
        if (y && x->kind() == HeapObjectKind::Object && y->kind() == HeapObjectKind::Object &&
            vm::plain_equality_known(interpreter, x->type_id) && vm::plain_equality_known(interpreter, y->type_id)) {
            identical = (a == b) == (CompareOperator(in->flag) == CompareOperator::Eq);
            goto f_identity;
        }
    }
    if (CompareOperator(in->flag) <= CompareOperator::GtE && left != 0 && (a.is_registered() || b.is_registered())) {
        // Numpy scalars whose comparison makes only scratch arrays, as binary operators on them.
        if (const std::optional<Value> quick = numpy_scalar_comparison_apart(ctx, in->flag, a, b)) {
            --sp;
            sp[-1] = *quick;
            goto f_full_next;
        }
    }
f_compare_general:
    // `in` and `not in` of plain dicts and sets, as the loop's.
    if (CompareOperator(in->flag) != CompareOperator::In && CompareOperator(in->flag) != CompareOperator::NotIn) {
        // `==` and `!=` of two exact tuples that need no program code, answered as the general
        // comparison answers them first, with its charges.
        if ((CompareOperator(in->flag) == CompareOperator::Eq || CompareOperator(in->flag) == CompareOperator::NotEq) &&
            a.is_object() && b.is_object()) {
            if (const std::optional<bool> quick = vm::quick_tuples_equal(ctx, a, b)) {
                --sp;
                sp[-1] = Value::from_bool(*quick == (CompareOperator(in->flag) == CompareOperator::Eq));
                goto f_full_next;
            }
        }
        // An instance of a program class, whose methods answer, or two plain sets or
        // frozensets: the general comparison, as the loop calls it.
        if (CompareOperator(in->flag) > CompareOperator::GtE || !(a.is_object() || b.is_object()))
            goto run;
        // Two plain instances of one program class (`sa` the left one's slot), found once for
        // the operand test and the entry below.
        const HeapSlot* sa = heap.get_if_object(a);
        const HeapSlot* sb = sa ? heap.get_if_object(b) : nullptr;
        const bool one_class = sb && sa->type_id == sb->type_id && sa->type_id >= kFirstProgramType &&
                               sa->kind() == HeapObjectKind::Object && sb->kind() == HeapObjectKind::Object;
        const bool sets = !one_class && plain_set_pair(heap, a, b);
        if (!sets && !one_class && !vm::program_instance_operands(heap, a, b) &&
            !bytes_and_inline_str(heap, CompareOperator(in->flag), a, b))
            goto run;
        cursor.ip = ip;
        sp -= 2;
        stack.set_end(sp);
        // Instances of a program class: the method that answers may be entered here, as an
        // initialiser is.
        TW_INIT_ENTRY.code = nullptr;
        if (one_class && inits_here < kInitsHere &&
            enter_operand_method(ctx, interpreter, a, b, sa, vm::InitEntry::End::Compare, in->flag, false,
                                 TW_INIT_ENTRY)) {
            TW_F_RELOAD_STACK();
            goto f_enter_init;
        }
        PyResult<Value> r = sets && CompareOperator(in->flag) >= CompareOperator::Lt
                                ? vm::compare_set_order(ctx, in->flag, a, b)
                            : !sets && inits_here < kInitsHere
                                ? vm::compare_operation_entering(ctx, in->flag, a, b, TW_INIT_ENTRY)
                                : vm::compare_operation(ctx, in->flag, a, b);
        TW_F_RELOAD_STACK();
        if (TW_INIT_ENTRY.code) goto f_enter_init;
        TW_FAST_LOCALS();
        TW_F_RAISE_IF_FAILED(r);
        *sp++ = *r;  // two were taken: there is room
        goto f_full_next;
    }
    // An instance whose __contains__ runs here.
    if (inits_here < kInitsHere && sp - floor >= 2 && plain_instance(heap, sp[-1]) &&
        enter_contains(ctx, interpreter, sp, in->flag, TW_INIT_ENTRY)) {
        cursor.ip = ip;
        TW_F_RELOAD_STACK();
        goto f_enter_init;
    }
    if (sp - floor >= 2 && plain_instance(heap, sp[-2]) && hashed_container(heap, sp[-1])) {
        // An instance among a plain dict's keys or a plain set's items, whose __hash__ and __eq__
        // run: the general comparison, as the loop calls it (no faster path answers it).
        a = sp[-2], b = sp[-1];
        cursor.ip = ip;
        sp -= 2;
        stack.set_end(sp);
        PyResult<Value> r = vm::compare_operation(ctx, in->flag, a, b);
        TW_F_RELOAD_STACK();
        TW_FAST_LOCALS();
        TW_F_RAISE_IF_FAILED(r);
        *sp++ = *r;  // two were taken: there is room
        goto f_full_next;
    }
    stack.set_end(sp);
    done_fast = vm::contains_fast(ctx, stack, CompareOperator(in->flag) == CompareOperator::NotIn, *regs.error);
    goto f_fast_done;

f_identity:
    // A comparison answered by identity, `identical` its truth. A PopJumpIfFalse right after
    // takes it at once, as the ordering comparisons' does.
    if (in[1].op == PyOpcode::PopJumpIfFalse && left != 0) {
        sp -= 2;
        --left;
        ++in;
        ++ip;
        TW_F_JUMP(identical ? ip + 1 : in->a);
    }
    --sp;
    sp[-1] = Value::from_bool(identical);
    TW_F_NEXT();

f_branch: {
    if (sp <= floor || !sp[-1].is_bool()) goto f_branch_plain;
    const bool t = sp[-1].as_bool();
    if (in->op == PyOpcode::PopJumpIfFalse) {
        --sp;
        TW_F_JUMP(t ? ip + 1 : in->a);
    }
    if (t == (in->op == PyOpcode::JumpIfTrueOrPop)) TW_F_JUMP(in->a);
    --sp;
    TW_F_JUMP(ip + 1);
}

f_branch_plain: {
    // An int, None, a float or an inline str: their truth needs no lookup.
    if (sp <= floor) goto run;
    std::optional<bool> plain = plain_truth(sp[-1]);
    // A numpy scalar: its __bool__, which charges nothing.
    if (!plain && sp[-1].is_registered()) plain = vm::registered_truth(sp[-1]);
    // A heap object whose truth needs no code and no lookup, which charges nothing either.
    if (!plain && sp[-1].is_object()) {
        plain = container_truth(heap, sp[-1]);
        if (!plain) plain = vm::object_truth_known(ctx, sp[-1]);
    }
    if (!plain) {
        // An instance of a program class: its truth as the loop's general path tests it (its
        // classes' __bool__ or __len__ may run), then the jump through the full header.
        const HeapSlot* s = heap.get_if_object(sp[-1]);
        if (!s || s->type_id < kFirstProgramType) goto run;
        cursor.ip = ip;
        stack.set_end(sp);
        PyResult<bool> r = vm::truth(ctx, sp[-1]);
        TW_F_RELOAD_STACK();
        TW_FAST_LOCALS();
        TW_F_RAISE_IF_FAILED(r);
        if (in->op == PyOpcode::PopJumpIfFalse) --sp, ip = *r ? ip + 1 : in->a;
        else if (*r == (in->op == PyOpcode::JumpIfTrueOrPop)) ip = in->a;
        else --sp, ++ip;
        if (ip >= end) [[unlikely]] {
            exit = FastExit::FullHeader;
            goto out;
        }
        goto f_entered;
    }
    const bool t = *plain;
    if (in->op == PyOpcode::PopJumpIfFalse) {
        --sp;
        TW_F_JUMP(t ? ip + 1 : in->a);
    }
    if (t == (in->op == PyOpcode::JumpIfTrueOrPop)) TW_F_JUMP(in->a);
    --sp;
    TW_F_JUMP(ip + 1);
}

f_jump:
    TW_F_JUMP(in->a);

f_pop_top:
    if (sp <= floor) goto run;
    --sp;
    TW_F_NEXT();

f_unary: {
    // The unary operators on small ints and floats, and `not` of a value whose truth needs no
    // method; the loop's general path for the others.
    if (sp <= floor) goto run;
    // A negated float (a negative literal, above all), as `unary_fast` negates it.
    if (UnaryOperator(in->flag) == UnaryOperator::USub && sp[-1].is_float()) {
        sp[-1] = Value::from_float(-sp[-1].as_float());
        TW_F_NEXT();
    }
    // A negated int but the least, as `unary_fast` negates it.
    if (UnaryOperator(in->flag) == UnaryOperator::USub && sp[-1].is_int() && sp[-1].as_int() != INT64_MIN) {
        sp[-1] = Value::from_int(-sp[-1].as_int());
        TW_F_NEXT();
    }
    if (UnaryOperator(in->flag) == UnaryOperator::Not) {
        // `not` of a value whose truth is read in line.
        std::optional<bool> t = plain_truth(sp[-1]);
        if (!t) t = container_truth(heap, sp[-1]);
        if (t) {
            sp[-1] = Value::from_bool(!*t);
            TW_F_NEXT();
        }
    }
    {
        // The result in a scope of its own, left before the indirect jump.
        const auto done = unary_fast(heap, in->flag, sp[-1]);
        if (!done || !*done) goto f_unary_numpy;
        sp[-1] = **done;
    }
    TW_F_NEXT();
}

f_unary_numpy: {
    // A numpy scalar: `not` by its __bool__, which charges nothing; the others when their ufunc
    // makes only scratch arrays, as binary operators on them.
    if (!sp[-1].is_registered() || left == 0) goto run;
    if (UnaryOperator(in->flag) == UnaryOperator::Not) {
        const std::optional<bool> t = vm::registered_truth(sp[-1]);
        if (!t) goto run;
        sp[-1] = Value::from_bool(!*t);
        TW_F_NEXT();
    }
    const std::optional<Value> quick = numpy_scalar_unary_apart(ctx, in->flag, sp[-1]);
    if (!quick) goto run;
    sp[-1] = *quick;
    goto f_full_next;
}

f_copy:
    if (in->a == 0 || std::uint64_t(sp - floor) < in->a || sp == limit) goto run;
    // `x[i] op= k` of a small int item of a plain list at an int index and a small int constant
    // (a counter, a cache's statistics): this copy and the seven steps after it up to the store
    // at once, when the slice has room for them all and each would take its own path here.
    if (in->a == 2 && left >= 7 && end - ip > 7 && limit - sp >= 2 && sp[-1].is_int() && in[1].op == PyOpcode::Copy &&
        in[1].a == 2 && in[2].op == PyOpcode::LoadSubscr && in[3].op == PyOpcode::LoadConst &&
        in[4].op == PyOpcode::InplaceOp && in[5].op == PyOpcode::Swap && in[5].a == 3 && in[6].op == PyOpcode::Swap &&
        in[6].a == 2 && in[7].op == PyOpcode::StoreSubscr) {
        const CodeConstant& c = code->constants[in[3].a];
        const HeapSlot* s = heap.get_if_object(sp[-2]);
        if (c.kind == ConstantKind::Int && s && s->type_id < kBuiltinTypeCount && s->kind() == HeapObjectKind::List) {
            const std::vector<Value>& items = std::get<ListPayload>(s->object).items;
            std::int64_t i = sp[-1].as_int();
            if (i < 0) i += std::int64_t(items.size());
            std::int64_t r;
            if (i >= 0 && std::uint64_t(i) < items.size() && items[std::size_t(i)].is_int() &&
                int_binary(in[4].flag, items[std::size_t(i)].as_int(), c.int_value, r)) {
                const Value stored = Value::from_int(r);
                std::get<ListPayload>(heap.slot_mut_storing(s, stored).object).items[std::size_t(i)] = stored;
                sp -= 2;
                left -= 7;
                ip += 7;
                in += 7;
                TW_F_NEXT();
            }
        }
    }
    *sp = sp[-std::ptrdiff_t(in->a)];
    ++sp;
    TW_F_NEXT();

f_swap:
    if (in->a == 0 || std::uint64_t(sp - floor) < in->a) goto run;
    // A dict comprehension's store of its key and value, `Swap 2; LoadFast d; Swap 2;
    // StoreSubscr`: the swaps and the load at once, when the slice has room for the load and the
    // second swap and the load would take its own path here.
    if (in->a == 2 && left >= 2 && end - ip > 3 && in[1].op == PyOpcode::LoadFast && in[2].op == PyOpcode::Swap &&
        in[2].a == 2 && in[3].op == PyOpcode::StoreSubscr && in[1].a < fast_count && sp != limit &&
        reinterpret_cast<const unsigned char*>(fast + in[1].a)[sizeof(Value) - 1] < std::uint8_t(Tag::Other)) {
        const Value key = sp[-2];
        sp[-2] = sp[-1];
        sp[-1] = fast[in[1].a];
        *sp++ = key;
        left -= 2;
        ip += 2;
        in += 2;
        TW_F_NEXT();
    }
    std::swap(sp[-1], sp[-std::ptrdiff_t(in->a)]);
    TW_F_NEXT();

f_get_iter:
    // The iterator of a plain list, tuple or range, made as the loop's general path makes it.
    if (sp <= floor) goto run;
    // A list's, tuple's, range's or dict's made here as get_iter_fast makes it when nothing can
    // refuse it or collect (the iterable stays below until it is made): no call out of the
    // loop, so its registers stay as they are. A set's snapshot walks its elements: the general
    // path's, which makes a set of ints' at once.
    if (const HeapSlot* s = heap.get_if_object(sp[-1]); s && s->type_id < kBuiltinTypeCount) {
        Value it = Value::absent();
        if (s->kind() == HeapObjectKind::List || s->kind() == HeapObjectKind::Tuple) {
            it = heap.make_iterator(SequenceIteratorPayload{0, sp[-1]}, ctx.machine.meter);
        } else if (s->kind() == HeapObjectKind::Range) {
            const RangePayload& r = std::get<RangePayload>(s->object);
            it = heap.make_iterator(RangeIteratorPayload{false, r.start, r.stop, r.step}, ctx.machine.meter);
        } else if (s->kind() == HeapObjectKind::Dict) {
            const DictTable& t = *std::get<DictPayload>(s->object).table;
            it = make_dict_iterator(heap, DictIteratorPayload{sp[-1], 0, t.version(), t.live_count, 0}, ctx.machine.meter);
        }
        if (it.is_present()) {
            sp[-1] = it;
            goto f_full_next;
        }
    }
    stack.set_end(sp);
    done_fast = vm::get_iter_fast(ctx, stack, *regs.error);
    // Any other iterable's iterator is made by the general path, as the loop makes it.
    if (done_fast == vm::FastSubscript::Missed) goto f_format_or_tuple;
    goto f_fast_done;

f_subscr: {
    // As the loop's: plain containers with simple keys, through the stack's own end.
    const bool store = in->op == PyOpcode::StoreSubscr;
    if (sp - floor < (store ? 3 : 2)) goto run;
    if (sp[-1].is_int()) {
        // An item of a plain list (or tuple, read) at an int index in range, in place: what the
        // fast subscript does, and it charges nothing.
        const HeapSlot* s = heap.get_if_object(sp[-2]);
        if (s && s->type_id < kBuiltinTypeCount &&
            (s->kind() == HeapObjectKind::List || (!store && s->kind() == HeapObjectKind::Tuple))) {
            const std::size_t n = sequence_items(s->object)->size();
            std::int64_t i = sp[-1].as_int();
            if (i < 0) i += std::int64_t(n);
            if (i >= 0 && std::uint64_t(i) < n) {
                if (store) {
                    std::get<ListPayload>(heap.slot_mut_tail_storing(s, std::uint64_t(i), sp[-3]).object).items[std::size_t(i)] =
                        sp[-3];
                    sp -= 3;
                } else {
                    sp[-2] = (*sequence_items(s->object))[std::size_t(i)];
                    --sp;
                }
                TW_F_NEXT();
            }
        } else if (!store && s && s->type_id < kBuiltinTypeCount) {
            // An item of a range at an int index in range, computed (nothing charged either).
            if (s->kind() == HeapObjectKind::Range) {
                if (const auto item = vm::range_item(std::get<RangePayload>(s->object), sp[-1].as_int())) {
                    sp[-2] = Value::from_int(*item);
                    --sp;
                    TW_F_NEXT();
                }
            }
            // A byte of a plain bytes or bytearray at an int index in range, read in place
            // likewise.
            const std::string* bytes = nullptr;
            if (const auto* b = std::get_if<BytesPayload>(&s->object)) bytes = &b->bytes;
            else if (const auto* b = std::get_if<ByteArrayPayload>(&s->object)) bytes = &b->bytes;
            std::int64_t i = sp[-1].as_int();
            if (bytes && i < 0) i += std::int64_t(bytes->size());
            if (bytes && i >= 0 && std::uint64_t(i) < bytes->size()) {
                sp[-2] = Value::from_int(static_cast<unsigned char>((*bytes)[std::size_t(i)]));
                --sp;
                TW_F_NEXT();
            }
        }
    }
    // An ndarray's slot, in a chain of slices run here, runs in the loop instead: an error it
    // raises then unwinds from the slice the general path's does.
    const HeapSlot* const c = heap.get_if_object(sp[-2]);
    if (regs.slices && c && c->kind() == HeapObjectKind::NativeObject && c->type_id == type_id(BuiltinType::Array))
        goto run;
    if (store && c && c->type_id >= kFirstProgramType && c->kind() == HeapObjectKind::Object) {
        // An instance of a program class: its __setitem__ called here, as the loop's general
        // path calls it (the operands taken off the stack and rooted).
        const Value key = sp[-1], container = sp[-2], value = sp[-3];
        cursor.ip = ip;
        sp -= 3;
        stack.set_end(sp);
        heap.push_root(key), heap.push_root(container), heap.push_root(value);
        if (inits_here < kInitsHere && enter_item_store(ctx, interpreter, container, key, value, c, TW_INIT_ENTRY)) {
            TW_F_RELOAD_STACK();
            goto f_enter_init;
        }
        PyStatus r = vm::store_subscript(ctx, container, key, value);
        TW_F_RELOAD_STACK();
        TW_FAST_LOCALS();
        TW_F_RAISE_IF_FAILED(r);
        goto f_full_next;
    }
    if (!store && c && c->type_id >= kFirstProgramType && c->kind() == HeapObjectKind::Object &&
        inits_here < kInitsHere) {
        // An instance of a program class: the subscript as the loop calls it, its __getitem__
        // entered here as an initialiser is when it can be.
        a = sp[-2], b = sp[-1];
        cursor.ip = ip;
        sp -= 2;
        stack.set_end(sp);
        TW_INIT_ENTRY.code = nullptr;
        if (enter_operand_method(ctx, interpreter, a, b, c, vm::InitEntry::End::Call, 0, false, TW_INIT_ENTRY)) {
            TW_F_RELOAD_STACK();
            goto f_enter_init;
        }
        PyResult<Value> r = vm::subscript_entering(ctx, a, b, TW_INIT_ENTRY);
        TW_F_RELOAD_STACK();
        if (TW_INIT_ENTRY.code) goto f_enter_init;
        TW_FAST_LOCALS();
        TW_F_RAISE_IF_FAILED(r);
        *sp++ = *r;  // two were taken: there is room
        goto f_full_next;
    }
    if (!store && c && c->kind() == HeapObjectKind::Dict && c->type_id < kBuiltinTypeCount &&
        plain_instance(heap, sp[-1])) {
        // A plain dict's item of an instance key, whose __hash__ and __eq__ run: the subscript
        // as the loop's general path makes it (no faster path answers it), the operands taken
        // off the stack and rooted.
        const Value key = sp[-1], container = sp[-2];
        cursor.ip = ip;
        sp -= 2;
        stack.set_end(sp);
        heap.push_root(key), heap.push_root(container);
        PyResult<Value> r = vm::subscript(ctx, container, key);
        TW_F_RELOAD_STACK();
        TW_FAST_LOCALS();
        TW_F_RAISE_IF_FAILED(r);
        *sp++ = *r;  // two were taken: there is room
        goto f_full_next;
    }
    stack.set_end(sp);
    // A cache wrapper's store of its new entry looks for the key by the hash its lookup kept.
    done_fast = !store ? vm::load_subscript_fast(ctx, stack, *regs.error)
                : cache && cache[ip].kind == vm::kLruStoreSiteKind ? vm::lru_store_moved(ctx, stack, *regs.error)
                                                                    : vm::store_subscript_fast(ctx, stack, *regs.error);
}
f_fast_done: {
    const vm::FastSubscript done = done_fast;
    TW_F_RELOAD_STACK();
    TW_FAST_LOCALS();
    if (done == vm::FastSubscript::Done) TW_F_NEXT();
    if (done == vm::FastSubscript::Missed) goto run;
    // The charge may have stopped the run: the full header after it.
    if (done == vm::FastSubscript::Charged) goto f_full_next;
    goto f_raised;
}

// A with statement's entry and exits, as the loop's general path runs them (each calls a method
// of the manager); the heights of the with and exception stacks follow them.
f_with: {
    cursor.ip = ip;
    stack.set_end(sp);
    st.frames.back().ip = ip;
    {
        // Scoped: the jumps below are indirect and may not leave the result's life.
        PyResult<StepOutcome> outcome = with_operation(ctx, in->op);
        TW_F_RELOAD_STACK();
        TW_FAST_LOCALS();
        if (st.handlers.size() != aux.handlers || st.active_exceptions.size() != aux.exceptions ||
            st.with_stack.size() != aux.with)
            aux = AuxHeights(st);
        TW_F_RAISE_IF_FAILED(outcome);
        if (outcome->kind != StepOutcome::Next) [[unlikely]] {
            *regs.outcome = *outcome;
            exit = FastExit::Return;
            goto out;
        }
    }
    goto f_full_next;
}

f_delete_subscr:
    // `del d[k]` of a key found in a plain dict, as the loop's general path deletes it.
    if (sp - floor < 2) goto run;
    stack.set_end(sp);
    done_fast = vm::delete_subscript_fast(ctx, stack, *regs.error);
    goto f_fast_done;

f_unpack: {
    // As the loop's: a plain tuple or list holding as many items as there are targets, none of
    // them starred, its items pushed last first (or stored at once when the targets are locals).
    if (in->b != kNoIndex || sp <= floor || !sp[-1].is_object()) goto run;
    const HeapSlot* s = heap.resolve(sp[-1].handle());
    if (!s || s->type_id >= kBuiltinTypeCount ||
        (s->kind() != HeapObjectKind::Tuple && s->kind() != HeapObjectKind::List))
        goto run;
    const std::span<const Value> items = *sequence_items(s->object);
    if (items.size() != in->a) goto run;
    --sp;
    TW_F_STORE_UNPACKED(items.data(), items.size());
    if (limit - sp < std::ptrdiff_t(items.size())) {
        ++sp;
        goto run;
    }
    for (std::size_t i = items.size(); i-- > 0;) *sp++ = items[i];
    TW_F_NEXT();
}

f_expr_statement:
    // A value the statement drops unechoed.
    if (ctx.echo || sp <= floor) goto run;
    --sp;
    TW_F_NEXT();

f_for_iter: {
    if (sp <= floor || sp == limit || !sp[-1].is_object()) goto run;
    const HeapSlot* s = heap.resolve(sp[-1].handle());
    if (!s) goto run;
    if (s->kind() == HeapObjectKind::RangeIterator) {
        auto& r = std::get<RangeIteratorPayload>(heap.slot_mut_resolved(s).object);
        if (!r.exhausted && (r.step > 0 ? r.current < r.stop : r.current > r.stop)) {
            const Value item = Value::from_int(r.current);
            if (__builtin_add_overflow(r.current, r.step, &r.current)) r.exhausted = true;
            TW_F_LOOP_ITEM(item);
        }
        r.exhausted = true;
        --sp;
        TW_F_JUMP(in->a);
    }
    if (s->kind() == HeapObjectKind::ValuesIterator) {
        auto& values = std::get<ValuesIteratorPayload>(heap.slot_mut_resolved(s).object);
        if (values.position < values.values.size()) TW_F_LOOP_ITEM(values.values[values.position++]);
        --sp;
        TW_F_JUMP(in->a);
    }
    if (s->kind() == HeapObjectKind::SequenceIterator) {
        const auto& seq = std::get<SequenceIteratorPayload>(s->object);
        const std::optional<std::span<const Value>> items = sequence_items(heap, seq);
        if (items) {
            if (seq.position < items->size()) {
                // The next item's contents and the slot of the one after: what the loop's body
                // reads first of them.
                if (seq.position + 1 < items->size()) heap.prefetch_contents_of((*items)[seq.position + 1]);
                if (seq.position + 2 < items->size()) heap.prefetch_object((*items)[seq.position + 2]);
                const Value item = (*items)[seq.position];
                ++std::get<SequenceIteratorPayload>(heap.slot_mut_resolved(s).object).position;
                TW_F_LOOP_ITEM(item);
            }
            --sp;
            TW_F_JUMP(in->a);
        }
        // A bytes or bytearray read in place: one unit of work per byte.
        if (const std::string* bytes = sequence_bytes(heap, seq)) {
            if (seq.position >= bytes->size()) {
                --sp;
                TW_F_JUMP(in->a);
            }
            if (!ctx.machine.meter.charge_cpu(1)) [[unlikely]] {
                hand_limit_error_back(regs);
                exit = FastExit::Raise;
                goto out;
            }
            *sp++ = Value::from_int(static_cast<unsigned char>((*bytes)[seq.position]));
            ++std::get<SequenceIteratorPayload>(heap.slot_mut_resolved(s).object).position;
            goto f_full_next;
        }
    }
    if (s->kind() == HeapObjectKind::ReversedIterator) {
        // reversed() of a range, list or tuple read in place, as the loop's step reads it: one unit
        // of work per item, charged while the limit lies above the units used (which no check of
        // the charge can refuse). An item that is an object, a source read through its own
        // __getitem__ and an index past the bounded integers take the loop's step.
        const auto& r = *std::get_if<ReversedIteratorPayload>(&s->object);
        ResourceMeter& meter = ctx.machine.meter;
        if (r.remaining == 0) {
            interpreter.fresh_str = Value::absent();
            --sp;
            TW_F_JUMP(in->a);
        }
        const std::uint64_t index = r.remaining - 1;
        const HeapSlot* src = r.source.is_object() ? heap.resolve(r.source.handle()) : nullptr;
        if (!src || index > std::uint64_t(std::numeric_limits<std::int64_t>::max()) || meter.stop_reason() ||
            meter.cpu_used() >= meter.limits().cpu)
            goto run;
        Value item = Value::none();
        std::uint64_t after = index;
        bool ended = false;
        if (!r.by_subscript && (src->kind() == HeapObjectKind::List || src->kind() == HeapObjectKind::Tuple)) {
            const std::span<const Value> items = *sequence_items(src->object);
            if (index >= items.size()) {
                after = 0;  // a list that shrank below the position ends the loop for good
                ended = true;
            } else {
                item = items[index];
                if (item.is_object()) goto run;
            }
        } else if (src->kind() == HeapObjectKind::Range) {
            const auto& range = *std::get_if<RangePayload>(&src->object);
            const __int128 v = __int128(range.start) + __int128(index) * range.step;
            if (v < std::numeric_limits<std::int64_t>::min() || v > std::numeric_limits<std::int64_t>::max()) goto run;
            item = Value::from_int(std::int64_t(v));
        } else {
            goto run;
        }
        interpreter.fresh_str = Value::absent();
        std::get_if<ReversedIteratorPayload>(&heap.slot_mut_resolved(s).object)->remaining = after;
        meter.charge_with_room(1, 0);
        if (ended) {
            --sp;
            TW_F_JUMP(in->a);
        }
        TW_F_LOOP_ITEM(item);
    }
    if (s->kind() == HeapObjectKind::ZipIterator && !std::get<ZipIteratorPayload>(s->object).fed &&
        std::get<ZipIteratorPayload>(s->object).mode == ZipIteratorPayload::kZip) {
        // enumerate and zip over iterators that run no Python code: a tuple made, which may collect.
        interpreter.fresh_str = Value::absent();
        stack.set_end(sp);
        if (ip + 1 < end && in[1].op == PyOpcode::UnpackSequence && in[1].b == kNoIndex) {
            const ZipIteratorPayload& zip = *std::get_if<ZipIteratorPayload>(&s->object);
            row_width = zip.sources.empty() ? 0 : zip.sources.size() + (zip.count.is_present() ? 1 : 0);
            row_of_dict = false;
            row_slot = s;
            goto f_zip_unpack;
        }
        goto f_zip_tuple;
    }
    if (s->kind() == HeapObjectKind::DictIterator) {
        // A dict's keys, values or items, as the loop steps them: an items tuple is made, which
        // may collect.
        interpreter.fresh_str = Value::absent();
        // Keys and values make nothing: the item goes straight to the stack.
        if (Value item; vm::dict_iterator_plain_next(heap, s, item)) {
            if (item.is_absent()) {
                --sp;
                TW_F_JUMP(in->a);
            }
            *sp++ = item;
            goto f_full_next;
        }
        stack.set_end(sp);
        // Items unpacked at once, as zip's rows are.
        if (ip + 1 < end && in[1].op == PyOpcode::UnpackSequence && in[1].b == kNoIndex && in[1].a == 2 &&
            std::get_if<DictIteratorPayload>(&s->object)->sub_kind == 2) {
            row_width = 2;
            row_of_dict = true;
            row_slot = s;
            goto f_zip_unpack;
        }
        TW_F_STEP_ITERATOR(vm::dict_iterator_next(ctx, sp[-1]));
    }
    if (s->kind() == HeapObjectKind::Generator) {
        stack.set_end(sp);
        st.frames.back().ip = ip + 1;
        const vm::Resumed resumed =
            vm::resume_consumed_generators(ctx, s, Value::none(), left, FrameKind::Consumer::ForLoop);
        if (!resumed.resumed) goto run;
        left = resumed.left;
        if (resumed.blocks) goto f_switched;
        goto f_switched_frames;
    }
    goto run;
}

f_zip_unpack: {
    // A tuple unpacked at once by the next instruction: made, as it is charged, but its items
    // go straight to the stack, the tuple's filled in only if the loop is to see it.
    const std::size_t width = row_width;
    constexpr std::size_t kMaxRow = 4;
    if (width == 0 || width > kMaxRow || in[1].a != width || limit - sp < std::ptrdiff_t(width)) goto f_zip_tuple;
    Value row[kMaxRow];
    bool ended;
    Value tuple;
    {
        auto step = row_of_dict ? dict_items_unpacked_apart(ctx, row_slot, std::span<Value, 2>(row, 2), tuple)
                                : vm::zip_iterator_unpacked(ctx, sp[-1], row_slot, std::span<Value>(row, width), tuple);
        TW_F_RELOAD_STACK();
        TW_FAST_LOCALS();
        TW_F_RAISE_IF_FAILED(step);
        ended = !*step;
    }
    if (ended) {
        --sp;
        TW_F_JUMP(in->a);
    }
    // The header between the two, as f_full_next's. The step left the items unrooted when their
    // sources hold them: the header takes them as rooted, so that one that is a heap object ends
    // the native-call scope here, as a root above it would.
    if (left == 0 || ctx.machine.meter.stop_reason() || interpreter.fresh_str.is_present() || st.deadline.armed)
        [[unlikely]] {
        heap.fill_tuple(tuple, std::span<const Value>(row, width));
        for (std::size_t i = 0; i < width; ++i) heap.push_root(row[i]);
        *sp++ = tuple;
        goto f_full_next;
    }
    if (heap.holds_above(ctx.scope_depth)) [[unlikely]] {
        bool row_held = heap.root_depth() != ctx.scope_depth;
        for (std::size_t i = 0; i < width; ++i) row_held |= row[i].is_object();
        if (row_held) ctx.exit_scope();
    }
    --left;
    ++ip;
    ++in;
    // A loop whose targets are all locals (`for i, v in ...`).
    TW_F_STORE_UNPACKED(row, width);
    for (std::size_t i = width; i-- > 0;) *sp++ = row[i];
    TW_F_NEXT();
}

f_zip_tuple: {
    if (row_of_dict) TW_F_STEP_ITERATOR(vm::dict_iterator_next(ctx, sp[-1]));
    TW_F_STEP_ITERATOR(vm::zip_iterator_next(ctx, sp[-1]));
}

f_yield:
    if (sp <= floor) goto run;
    stack.set_end(sp - 1);
    if (!st.frames.back().kind.fed) {
        switch (vm::yield_to_loop(ctx, sp[-1], ip + 1)) {
            case vm::LoopYield::Refused:
                if (st.frames.back().kind == FrameKind::generator(false)) goto f_yield_to_native;
                goto run;
            case vm::LoopYield::Frames: goto f_switched_frames;
            case vm::LoopYield::Blocks: goto f_switched;
        }
    }
    // An item that sum, any, all or a collecting builtin takes without a call: taken here, as
    // yield_to_fed takes it.
    if (vm::yield_in_place(ctx, sp[-1])) [[likely]] {
        sp[-1] = Value::none();
        stack.set_end(sp);
        TW_F_NEXT();
    }
    switch (vm::yield_to_fed(ctx, sp[-1], ip + 1)) {
        case vm::FedYield::Refused: goto run;
        case vm::FedYield::Finished: goto f_switched;
        case vm::FedYield::Continues: break;
    }
    // A fed frame goes on: its `yield` receives None.
    sp[-1] = Value::none();
    stack.set_end(sp);
    TW_F_NEXT();

f_yield_to_native: {
    // A body resumed by native code (send, throw, close, a coroutine's step) yields: it is
    // suspended and the value ends the run it was resumed in, as the loop's own yield ends it.
    a = *--sp;
    cursor.ip = ip;
    sync_cursor(cursor, st);
    // It resumes after this instruction: the position is read back from the frame, so the loop
    // keeps no register live across the yield for this path.
    auto outcome = vm::yield_value(ctx, a, st.frames.back().ip + 1);
    TW_F_RELOAD_STACK();
    if (!outcome) [[unlikely]] {
        hand_error_back(regs, outcome.error());
        exit = FastExit::Raise;
        goto out;
    }
    *regs.outcome = *outcome;
    exit = FastExit::Return;
    goto out;
}

f_yield_from: {
    // The delegate lies below the value sent to it.
    if (sp - floor < 2 || !sp[-2].is_object()) goto run;
    const HeapSlot* s = heap.resolve(sp[-2].handle());
    if (!s || s->kind() != HeapObjectKind::Generator) goto run;
    stack.set_end(sp - 1);
    st.frames.back().ip = ip + 1;
    const vm::Resumed resumed = vm::resume_consumed_generators(ctx, s, sp[-1], left, FrameKind::Consumer::YieldFrom);
    if (!resumed.resumed) goto run;
    left = resumed.left;
    if (resumed.blocks) goto f_switched;
    goto f_switched_frames;
}

// A try statement's handler and its end: the heights the loop holds follow the handler stack.
f_setup_except:
    st.handlers.push_back(HandlerRecord{in->a, std::uint64_t(sp - stack.data()), st.active_exceptions.size()});
    aux.handlers = st.handlers.size();
    aux.fit = aux.fit && height_fits(st.handlers);
    TW_F_NEXT();

f_pop_block:
    if (st.handlers.size() <= st.frames.back().handler_base) goto run;
    st.handlers.pop_back();
    aux.handlers = st.handlers.size();
    TW_F_NEXT();

// An except clause's test and its end, and `raise` of an exception instance, as the loop's
// (out of its way, through the stack's own end).
f_exception_match:
    if (st.active_exceptions.empty() || sp <= floor || sp == limit) goto run;
    if (!in->flag) {
        *sp++ = Value::from_bool(true);
        TW_F_NEXT();
    }
    // A builtin exception class against an exception object: matched by the type of the object's
    // slot, nothing charged, allocated or kept.
    if (sp[-1].is_native() && sp[-1].native_kind() == NativeKind::ExceptionType &&
        sp[-1].native_index() < kExceptionClassRows)
        if (const HeapSlot* es = heap.get_if_object(st.active_exceptions.back()))
            if (const std::optional<TypeId> id = interpreter.types.exception_id_by_row(sp[-1].native_index())) {
                bool matched = es->type_id == *id;
                if (!matched) {
                    const PyResult<bool> sub = interpreter.types.is_subtype(es->type_id, *id);
                    if (!sub) goto f_exception_match_general;
                    matched = *sub;
                }
                sp[-1] = Value::from_bool(matched);
                TW_F_NEXT();
            }
f_exception_match_general:
    stack.set_end(sp);
    done_fast = exception_match_fast(ctx, *regs.error);
    goto f_fast_done;

f_pop_except:
    if (st.active_exceptions.size() <= st.frames.back().exc_base) goto run;
    st.active_exceptions.pop_back();
    aux.exceptions = st.active_exceptions.size();
    if (in->flag == 0) TW_F_NEXT();
    // The name of the clause in a local slot of the frame's own: unbound in place.
    if (in->flag == 2 && cursor.locals == Cursor::Locals::Fast && in->a < fast_count) {
        fast[in->a] = Value::absent();
        TW_F_NEXT();
    }
    stack.set_end(sp);
    done_fast = unbind_handler_name_fast(ctx, *in, *regs.error);
    goto f_fast_done;

f_raise:
    // A class to instantiate and a bare raise take the loop's path.
    if (!in->flag || sp <= floor || !sp[-1].is_object()) goto run;
    if (const HeapSlot* raised = heap.resolve(sp[-1].handle()); !raised || raised->kind() != HeapObjectKind::Exception)
        goto run;
    stack.set_end(sp);
    done_fast = raise_instance_fast(ctx, *regs.error);
    goto f_fast_done;

f_switched:
    // A generator frame was entered or left, the value stack's end written back (it may have
    // grown); the loop keeps nothing of the other stacks, whose heights it takes again.
    TW_F_REENTER_FRAME();
    goto f_switched_entered;

f_switched_frames:
    // As f_switched, when the frames switched moved nothing of the other stacks.
    TW_F_REFRESH();
    limit = stack.limit();
f_switched_entered:
    if (!closed) [[unlikely]] {
        exit = FastExit::Header;
        goto out;
    }
    TW_F_DISPATCH();

f_load_global: {
    SiteEntry* site = cache ? &cache[ip] : nullptr;
    if (!site || sp == limit || !(site->slot || site->kind == kBuiltinSite)) goto run;
    // The globals' namespace, found again only when the frame's globals change.
    const Value globals = st.frames.back().globals;
    if (globals != globals_value) {
        globals_scope = live_scope(heap, globals);
        globals_value = globals;
    }
    const Namespace* payload = globals_scope;
    if (!payload) goto run;
    const auto& entries = payload->entries();
    if (site->slot && site->slot <= entries.size() && entries[site->slot - 1].symbol == in->a) {
        *sp++ = entries[site->slot - 1].value;
        TW_F_NEXT();
    }
    if (site->kind == kBuiltinSite && site->symbol == in->a &&
        builtin_site_key(interpreter, payload->names_tag()) == site->key) {
        *sp++ = site->value;
        TW_F_NEXT();
    }
    goto run;
}

f_store_name: {
    const Frame& frame = st.frames.back();
    const Value target = in->op == PyOpcode::StoreName && frame.own_scope ? frame.scope : frame.globals;
    SiteEntry* site = cache ? &cache[ip] : nullptr;
    if (!site || !site->slot || sp <= floor) goto run;
    const HeapSlot* gs = heap.get_if_object(target);
    const auto* payload = gs ? std::get_if<NamespacePayload>(&gs->object) : nullptr;
    if (!payload || site->key != target.handle().bits() ||
        (payload->scope->slot_names && !payload->scope->slot_names->empty()) ||
        site->slot > payload->scope->entries().size() || payload->scope->entries()[site->slot - 1].symbol != in->a)
        goto run;
    std::get<NamespacePayload>(heap.slot_mut_storing(gs, sp[-1]).object).scope->entries_mut()[site->slot - 1].value =
        sp[-1];
    --sp;
    TW_F_NEXT();
}

f_store_nonlocal: {
    // `nonlocal n; n = v` in a function whose locals are its own slots (a closure's counter): the
    // enclosing scope is the frame's scope, and a name among its slots is stored there, as
    // `store_nonlocal` finds it first. Any other store takes the loop's general path.
    const Frame& frame = st.frames.back();
    if (frame.own_scope || sp <= floor || !cache) goto run;
    const HeapSlot* ss = heap.get_if_object(frame.scope);
    const auto* payload = ss ? std::get_if<NamespacePayload>(&ss->object) : nullptr;
    if (!payload) goto run;
    const Namespace& ns = *payload->scope;
    const std::vector<Symbol>* names = ns.slot_names.get();
    if (!names) goto run;
    const std::size_t i = slot_name_index(names->data(), names->size(), in->a, cache[ip]);
    if (i >= names->size() || i >= ns.slots.size()) goto run;
    std::get<NamespacePayload>(heap.slot_mut_storing(ss, sp[-1]).object).scope->slots[i] = sp[-1];
    --sp;
    TW_F_NEXT();
}

f_load_name: {
    if (sp == limit || !cache) goto run;
    // A closure's variable, mostly: the bound slot of the scope the frame runs in (not its own)
    // that the site found before, which every way below finds first. The chain takes that scope
    // as the other ways take it, without their walk, so that closures over different scopes
    // called in turn read theirs as directly.
    if (const SiteEntry& site = cache[ip]; site.kind == kSlotNameSite) {
        const Frame& frame = st.frames.back();
        if (!frame.own_scope && !frame.class_body && frame.scope != frame.globals) {
            const Namespace* at = chain.scope_ns;
            if (frame.scope != chain.scope) [[unlikely]] {
                if (!(frame.scope == chain.before && chain.take_scope_before()))
                    if (const Namespace* ns = live_scope(heap, frame.scope); ns && ns->slot_names && !ns->slot_names->empty())
                        chain.take_scope(frame.scope, ns);
                at = frame.scope == chain.scope ? chain.scope_ns : nullptr;
            }
            if (at && at->names_tag() == 0 && in->a != interpreter.class_symbol)
                if (const std::vector<Symbol>* names = at->slot_names.get()) {
                    const std::size_t i = site.slot - 1;
                    if (i < names->size() && (*names)[i] == in->a && i < at->slots.size() && at->slots[i].is_present()) {
                        *sp++ = at->slots[i];
                        TW_F_NEXT();
                    }
                }
        }
    }
    if (st.frames.back().scope != chain.scope) goto f_load_name_other;
}

f_load_chained_name: {
    // Mostly a global or a builtin read from a function's own scope straight from the globals
    // the chain reached: the site's entry or builtin, as `f_load_chain_name` finds it. A site
    // never remembers `__class__`. What was found of the chain is that of the frame that owns the
    // scope.
    const Namespace* enclosing = nullptr;  // the scope whose slots come before the globals
    std::uint64_t enclosing_names = ~std::uint64_t(0);  // its slot names' bits, when known
    if (!st.frames.back().own_scope) {
        // A function made in the scope without a scope of its own (a comprehension's body) runs
        // in it: its names are the scope's slots, then the globals, when the scope's owner reads
        // its names straight from them. Not known yet (the owner has read no name since the
        // chain was taken), it is found from the owner when that is the frame just below (the
        // comprehension's maker, the function calling a method of a class it made).
        if (chain.direct == kChainUnknown && st.frames.size() >= 2) [[unlikely]] {
            const Frame& owner = st.frames.end()[-2];
            if (owner.own_scope && owner.scope == chain.scope && owner.code)
                chain.direct = direct_chain(heap, owner, *owner.code, chain);
        }
        if (chain.direct != kChainToGlobals || st.frames.back().globals != chain.globals) goto f_load_name_walk;
        enclosing = chain.scope_ns;
    } else {
        if (chain.direct == kChainUnknown) [[unlikely]]
            chain.direct = direct_chain(heap, st.frames.back(), *code, chain);
        if (chain.direct == kChainWalked || chain.scope_ns->names_tag() != 0) goto f_load_name_walk;
        if (chain.direct == kChainThroughEnclosing) {
            enclosing = chain.enclosing_ns;
            enclosing_names = chain.enclosing_names;
        }
    }
    if (enclosing) {
        // A bound local of that scope, or on to the globals.
        const Namespace& up = *enclosing;
        if (up.names_tag() != 0) goto f_load_name_walk;
        if (const std::vector<Symbol>* names = up.slot_names.get(); names && (enclosing_names & name_bit(in->a))) {
            const Symbol* names_at = names->data();
            const std::size_t n = names->size();
            const std::size_t i = slot_name_index(names_at, n, in->a, cache[ip]);
            if (i < n) {
                if (i >= up.slots.size() || up.slots[i].is_absent()) goto f_load_name_walk;
                *sp++ = up.slots[i];
                TW_F_NEXT();
            }
        }
    }
    if (const SiteEntry& site = cache[ip]; site.symbol == in->a) {
        const Namespace& g = *chain.globals_ns;
        if (site.kind == kBuiltinSite) {
            if (!g.parent && builtin_site_key(interpreter, g.names_tag()) == site.key) {
                *sp++ = site.value;
                TW_F_NEXT();
            }
        } else if (site.kind == kChainGlobalSite && site.key == chain.globals.handle().bits()) {
            const auto& entries = g.entries();
            if (site.slot <= entries.size() && entries[site.slot - 1].symbol == in->a) {
                *sp++ = entries[site.slot - 1].value;
                TW_F_NEXT();
            }
        }
    }
f_load_name_walk:
    if (in->a == interpreter.class_symbol) goto run;
    goto f_load_chain_name;
}

f_load_name_other: {
    if (in->a == interpreter.class_symbol) goto run;
    SiteEntry* site = &cache[ip];
    const Value scope = st.frames.back().scope;
    if (scope != globals_value) {
        // The scope a name load walked from before the last one: mostly a caller's, or a
        // generator expression's after the call it made.
        if (scope == chain.before && chain.take_scope_before()) goto f_load_chained_name;
        globals_scope = live_scope(heap, scope);
        globals_value = scope;
    }
    const Namespace* first = globals_scope;
    if (!first) goto run;
    if (first->slot_names && !first->slot_names->empty()) {
        chain.take_scope(scope, first);
        goto f_load_chain_name;
    }
    if (site->kind == 4 && site->key == scope.handle().bits() && site->symbol == in->a) {
        const auto& entries = first->entries();
        if (site->slot <= entries.size() && entries[site->slot - 1].symbol == in->a) {
            *sp++ = entries[site->slot - 1].value;
            TW_F_NEXT();
        }
    }
    const Frame& frame = st.frames.back();
    const bool module_level = !frame.class_body && frame.scope == frame.globals;
    if (site->kind == kBuiltinSite && site->symbol == in->a && module_level && !first->parent &&
        builtin_site_key(interpreter, first->names_tag()) == site->key) {
        *sp++ = site->value;
        TW_F_NEXT();
    }
    goto run;
}

f_load_chain_name: {
    // A function's frame with a scope of its own: its chain, as the loop's. Most often the name is
    // a bound local of the scope or of the one enclosing it (a comprehension's maker), or no local
    // of either and the chain then reaches the globals the last walk reached: the slot, the
    // globals' entry or the builtin straight away.
    const Frame& frame = st.frames.back();
    if (chain.scope_ns && chain.scope != frame.globals && !frame.class_body) {
        // The globals the last walk reached are the frame's: the chain may end there. A closure's
        // variable is found before them, and a walk that finds it never reaches them.
        const bool globals_known = frame.globals == chain.globals;
        const Symbol symbol = in->a;
        const Namespace* at = chain.scope_ns;
        for (int depth = 0;; ++depth) {
            if (at->names_tag() != 0) break;
            if (const std::vector<Symbol>* names = at->slot_names.get()) {
                const Symbol* names_at = names->data();
                const std::size_t n = names->size();
                const std::size_t i = slot_name_index(names_at, n, symbol, cache[ip]);
                if (i < n) {
                    if (i >= at->slots.size() || at->slots[i].is_absent()) break;
                    *sp++ = at->slots[i];
                    TW_F_NEXT();
                }
            }
            if (!at->parent) break;
            const Value next = *at->parent;
            if (next == chain.globals || next == frame.globals) {
                if (!globals_known) break;
                const SiteEntry& site = cache[ip];
                const Namespace& g = *chain.globals_ns;
                if (site.symbol != symbol || (g.slot_names && !g.slot_names->empty())) break;
                if (site.kind == kBuiltinSite && !g.parent && builtin_site_key(interpreter, g.names_tag()) == site.key) {
                    *sp++ = site.value;
                    TW_F_NEXT();
                }
                if (site.kind == kChainGlobalSite && site.key == chain.globals.handle().bits()) {
                    const auto& entries = g.entries();
                    if (site.slot <= entries.size() && entries[site.slot - 1].symbol == symbol) {
                        *sp++ = entries[site.slot - 1].value;
                        TW_F_NEXT();
                    }
                }
                break;
            }
            if (depth == 0) {
                if (next != chain.parent) {
                    const Namespace* found = live_scope(heap, next);
                    if (!found) break;
                    chain.parent = next;
                    chain.parent_ns = found;
                }
                at = chain.parent_ns;
            } else {
                // A generator expression's name of the function around its maker (a recursive
                // closure calling itself through the scope that made it): a scope or two further
                // out, each looked up as the walk would.
                if (depth == 3) break;
                at = live_scope(heap, next);
                if (!at) break;
            }
        }
    }
    Value v;
    if (!chain_name_walk(heap, interpreter, frame, cache[ip], in->a, chain, v)) goto run;
    *sp++ = v;
    TW_F_NEXT();
}

f_load_attr: {
    // An instance's own attribute at the position the site found for its type and shape.
    // An empty site has kind 0: neither path below takes it.
    // The instance's site first: it is by far the most common.
    if (!cache) goto run;
    SiteEntry* site = &cache[ip];
    if (site->kind == 1) [[likely]] {
        if (sp <= floor || !sp[-1].is_object()) goto f_attr_miss;
        const HeapSlot* s = own_attribute_slot(heap, interpreter, *site, in->a, sp[-1]);
        if (!s) goto f_attr_miss;
        sp[-1] = s->attributes->shaped_values[site->slot];
        TW_F_NEXT();
    }
    if (site->kind == vm::kNativeModuleSiteKind && sp > floor && vm::native_module_site_hit(*site, sp[-1], in->a)) {
        sp[-1] = site->value;
        TW_F_NEXT();
    }
    if (site->symbol != in->a || sp <= floor || !sp[-1].is_object()) goto f_attr_miss;
    const HeapSlot* s = heap.resolve(sp[-1].handle());
    if (!s) goto f_attr_miss;
    if (site->kind == 3) goto f_native_method;
    if (site->kind == vm::kBuiltinGetterSiteKind) {
        if (!vm::builtin_getter_site_answers(*site, s)) goto f_attr_miss;
        // A builtin type's native getter (an array's shape): the lookup's walk, then the getter;
        // without room for the walk the loop's handler runs. A getter may run Python code (an
        // array's flags): the cursor stands at the load.
        cursor.ip = ip;
        stack.set_end(sp);
        auto got = vm::load_cached_builtin_getter(ctx, sp[-1], *site);
        TW_F_RELOAD_STACK();
        TW_FAST_LOCALS();
        TW_F_RAISE_IF_FAILED(got);
        if (got->is_absent()) goto run;
        sp[-1] = *got;
        goto f_full_next;
    }
    if (site->kind == vm::kInstanceFunctionSiteKind) {
        if (s->kind() != HeapObjectKind::Object || site->key != interpreter.type_site_key(s->type_id))
            goto f_attr_miss;
        // A function of the class taken as a value: the lookup's walk, then the bound method it
        // makes; nothing is charged when the instance holds the name, and the loop's handler runs.
        stack.set_end(sp);
        auto bound = vm::load_cached_instance_function(ctx, sp[-1], *site);
        TW_F_RELOAD_STACK();
        TW_FAST_LOCALS();
        TW_F_RAISE_IF_FAILED(bound);
        if (bound->is_absent()) goto run;
        sp[-1] = *bound;
        goto f_full_next;
    }
    if (site->kind == vm::kPropertySiteKind) {
        // (A named tuple's instance takes its class's properties as a plain instance does.)
        if ((s->kind() != HeapObjectKind::Object && s->kind() != HeapObjectKind::Tuple) ||
            site->key != interpreter.type_site_key(s->type_id))
            goto f_attr_miss;
        // A property of the class: the lookup's walk, then its getter, as the loop's handler runs
        // them with the instance taken off the stack and rooted; a getter whose run would begin
        // in the loop's fast paths is entered here as an initialiser is.
        a = sp[-1];
        cursor.ip = ip;
        --sp;
        stack.set_end(sp);
        heap.push_root(a);
        {
            TW_INIT_ENTRY.code = nullptr;
            auto got = inits_here < kInitsHere ? property_entering(ctx, interpreter, a, *site, TW_INIT_ENTRY)
                                               : vm::load_cached_property(ctx, a, *site);
            TW_F_RELOAD_STACK();
            if (TW_INIT_ENTRY.code) goto f_enter_init;
            TW_FAST_LOCALS();
            TW_F_RAISE_IF_FAILED(got);
            *sp++ = got->is_present() ? *got : a;  // one was taken: there is room
            if (got->is_absent()) goto run;
        }
        goto f_full_next;
    }
    if (site->kind == vm::kClassValueSiteKind) {
        class_value = class_value_site_hit(interpreter, *site, PyOpcode::LoadAttr, s, in->a);
        if (!class_value) goto f_attr_miss;
        goto f_class_value;
    }
    if (site->kind == kClassLoadSiteKind) {
        // A load from a class that the shared table answered last here: the entry it named, while
        // it still answers, without the table's lookup.
        class_value = class_load_site_hit(interpreter, *site, s, in->a);
        if (!class_value) goto f_attr_miss;
        goto f_class_value;
    }
    goto f_attr_miss;
f_native_method:
    if (site->key != native_method_site_key(s, interpreter.attribute_epoch)) goto f_attr_miss;
    // A builtin type's native method: the bound method the lookup would make, after the
    // lookup's charge.
    // `LoadAttr append; Swap 2; Call 1` of a list, or `LoadAttr add; Swap 2; Call 1` of a set,
    // runs at once when nothing in it can stop (the element step of a list or set comprehension).
    static_assert(vm::kPlainCallSiteKind == kPlainCallSite && vm::kKnownCalleeKind == kKnownCallee);
    if (left >= 2) {
        const std::uint64_t at_call = regs.budget - left + 2;
        if (vm::append_fuses(ctx, *site, in, end - ip, sp, floor, s, at_call)
                ? vm::append_at_once(ctx, *site, s, sp[-2], at_call, regs.charged_mark)
                : vm::loads_set_add(*site) &&
                      vm::add_at_once(ctx, *site, in, end - ip, sp, floor, s, at_call, regs.charged_mark)) {
            // The call's None in place of the item and the receiver.
            --sp;
            sp[-1] = Value::none();
            goto f_fused_call;
        }
    }
    stack.set_end(sp);
    {
        // The result leaves scope before the indirect jump below.
        auto bound = vm::load_cached_native_method(ctx, sp[-1], *site);
        TW_F_RELOAD_STACK();
        TW_FAST_LOCALS();
        TW_F_RAISE_IF_FAILED(bound);
        sp[-1] = *bound;
        goto f_full_next;
    }
f_fused_call:
    // The three ran at once: the call's None is on top, the locals and the stack's storage are as
    // they were, no roots or charges are pending and nothing stopped, so the next instruction
    // needs only the plain header. A new heap slot may have moved the others.
    globals_value = Value::absent();
    ip += 2, in += 2, left -= 2;
    cursor.ip = ip;
    // A comprehension's `PopTop; Jump` after it: the None dropped and the back edge taken in
    // the same pass, as their own two steps would when the slice has room for both.
    if (left >= 2 && in[1].op == PyOpcode::PopTop && in[2].op == PyOpcode::Jump) {
        --sp;
        left -= 2;
        in += 2;
        TW_F_JUMP(in->a);
    }
    TW_F_NEXT();
}

f_store_attr: {
    // As the load: the value below the instance goes to the attribute's position.
    if (!cache) goto run;
    SiteEntry* site = &cache[ip];
    // (A store site, kind 8, keeps its type lookup's steps above the shape.)
    if ((site->kind != 1 && site->kind != 8) || site->symbol != in->a || sp - floor < 2 || !sp[-1].is_object())
        goto f_attr_miss;
    const HeapSlot* s = heap.resolve(sp[-1].handle());
    if (!s || s->kind() != HeapObjectKind::Object || site->key != interpreter.type_site_key(s->type_id))
        goto f_attr_miss;
    const AttributeStore* attrs = s->attributes.get();
    if (!attrs || attrs->shape != (std::uint64_t(site->value.as_int()) & 0xFFFFFFFFu) ||
        site->slot >= attrs->shaped_values.size()) {
        if (site->kind != 8) goto f_attr_miss;
        // A new attribute that takes the object to the site's shape (the store that made the
        // site, again), stored here as `store_through_site` stores it: its unit per class looked
        // at and the growth, charged together when both are taken without a collection. Neither
        // moves a slot or pushes a root, and taken they leave nothing for the full header to see.
        {
            const std::uint64_t packed = std::uint64_t(site->value.as_int());
            if (add_attribute_by_transition(heap, s, std::uint32_t(packed & 0xFFFFFFFFu), in->a, sp[-2],
                                            ctx.machine.meter, packed >> 32)) {
                sp -= 2;
                TW_F_NEXT();
            }
        }
        // Another shape at a store site (most often a new attribute): as the loop stores it.
        cursor.ip = ip;
        stack.set_end(sp);
        auto stored = vm::store_through_site(ctx, *site, sp[-1], in->a, sp[-2]);
        TW_F_RELOAD_STACK();
        TW_FAST_LOCALS();
        sp -= 2;
        TW_F_RAISE_IF_FAILED(stored);
        goto f_full_next;
    }
    heap.slot_mut_storing(s, sp[-2]).attributes->shaped_values[site->slot] = sp[-2];
    sp -= 2;
    TW_F_NEXT();
}

f_load_method: {
    if (!cache) goto run;
    SiteEntry* site = &cache[ip];
    if (!site->key || site->symbol != in->a || sp <= floor || sp == limit) goto f_attr_miss;
    const Value obj = sp[-1];
    const HeapSlot* s = obj.is_object() ? heap.resolve(obj.handle()) : nullptr;
    // A native module's function, without a receiver.
    if (!s && vm::native_module_site_hit(*site, obj, in->a)) {
        sp[-1] = site->value;
        *sp++ = no_receiver_marker();
        TW_F_NEXT();
    }
    // A method of a builtin type or of an inline str, int or float: one of the type's own (kind
    // 3), or one the lookup binds with its charges (kind 7), the no-receiver marker above it.
    if ((site->kind | 4) == 7 &&
        site->key == (s ? native_method_site_key(s, interpreter.attribute_epoch) : vm::inline_receiver_key(obj))) {
        if (site->kind == 3) {
            // `R.append(x)` of a local x: the load, the local's push and the call run at once, as
            // the call path appends (`vm::list_append_in_loop`), the steps the call would charge
            // first taken with the call's units and the growth.
            if (left >= 2 && ip + 2 < end && in[1].op == PyOpcode::LoadFast && in[2].op == PyOpcode::CallMethod &&
                limit - sp >= 2 &&
                vm::local_append_at_once(ctx, *site, cache[ip + 2], s, in[1].a < fast_count ? fast + in[1].a : nullptr,
                                         (regs.budget - left + 2) - regs.charged_mark)) {
                sp[-1] = Value::none();
                ip += 2, in += 2, left -= 2;
                regs.charged_mark = regs.budget - left;
                st.frames.back().ip = ip + 1;
                TW_F_NEXT();
            }
            sp[-1] = site->value;
            *sp++ = obj;
            TW_F_NEXT();
        }
        stack.set_end(sp);
        if (site->value != vm::dict_lookup_methods().get) {
            // Another native method called at once, its bound method mostly never built.
            const MethodCallDone done = call_method_at(ctx, cursor, *site, in, obj, left, regs);
            if (done != MethodCallDone::NotMade) {
                // Up to the call, where the cursor stands.
                const std::uint64_t taken = cursor.ip - ip;
                ip += taken, in += taken, left -= taken;
                TW_F_RELOAD_STACK();
                TW_FAST_LOCALS();
                if (done == MethodCallDone::Next) [[likely]]
                    goto f_full_next;
                if (done == MethodCallDone::Raise) {
                    exit = FastExit::Raise;
                    goto out;
                }
                if (done == MethodCallDone::Refresh) {
                    TW_F_REFRESH();
                    if (closed && ip == 0) goto f_entered;  // a helper's frame pushed for the call
                    exit = FastExit::FullHeader;
                    goto out;
                }
                exit = FastExit::Return;
                goto out;
            }
        }
        // dict.get's call with one or two arguments after it (3: arguments worked out first).
        const std::uint64_t get_args = site->value != vm::dict_lookup_methods().get ? 0
                                       : left >= 2 && ip + 2 < end && in[2].op == PyOpcode::CallMethod ? 1
                                       : left >= 3 && ip + 3 < end && in[3].op == PyOpcode::CallMethod ? 2
                                                                                                       : 3;
        std::uint64_t taken = get_args + 1;
        auto bound = get_args ? load_method_at(ctx, cursor, *site, in, obj, left, get_args, taken, regs, chain)
                              : vm::load_cached_native_method(ctx, obj, *site);
        TW_F_RELOAD_STACK();
        TW_FAST_LOCALS();
        TW_F_RAISE_IF_FAILED(bound);
        if (bound->is_absent()) [[unlikely]] {
            // The call after it made too: its result in place of the receiver.
            ip += taken, in += taken, left -= taken;
            cursor.ip = ip;
            goto f_full_next;
        }
        sp[-1] = *bound;
        *sp++ = no_receiver_marker();
        goto f_full_next;
    }
    if (!s) goto f_attr_miss;
    if (site->kind == vm::kSuperMethodSiteKind || site->kind == vm::kClassMethodSiteKind ||
        site->kind == vm::kInstanceClassMethodSiteKind) {
        // A Python function the site binds, called at once, its bound method mostly never built.
        stack.set_end(sp);
        const MethodCallDone done = bound_function_call_at(ctx, cursor, *site, in, obj, left, regs);
        TW_F_AFTER_BOUND_CALL(done);
    }
    if (site->kind == vm::kSuperMethodSiteKind && s->kind() == HeapObjectKind::Super) {
        // A function super() finds, bound with the lookup's charge as the loop binds it; a miss
        // changes nothing and the loop takes the instruction.
        cursor.ip = ip;
        stack.set_end(sp);
        auto bound = vm::load_cached_super_method(ctx, obj, *site);
        TW_F_RELOAD_STACK();
        TW_FAST_LOCALS();
        TW_F_RAISE_IF_FAILED(bound);
        if (bound->is_absent()) goto run;
        sp[-1] = *bound;
        *sp++ = no_receiver_marker();
        goto f_full_next;
    }
    if (s->kind() != HeapObjectKind::Object || site->key != interpreter.type_site_key(s->type_id))
        goto f_attr_miss;
    const AttributeStore* attrs = s->attributes ? s->attributes.get() : nullptr;
    // A callable the instance holds.
    if (site->kind == 1 && attrs && attrs->shape == std::uint64_t(site->value.as_int()) &&
        site->slot < attrs->shaped_values.size()) {
        sp[-1] = attrs->shaped_values[site->slot];
        *sp++ = no_receiver_marker();
        TW_F_NEXT();
    }
    // A function of the class, when the instance cannot hold the name without a lookup.
    if (site->kind == 2 && (!attrs || (!attrs->dictionary && site->slot == std::uint64_t(attrs->shape) + 1))) {
        sp[-1] = site->value;
        *sp++ = obj;
        TW_F_NEXT();
    }
    if (site->kind == vm::kClassValueSiteKind) {
        class_value = class_value_site_hit(interpreter, *site, PyOpcode::LoadMethod, s, in->a);
        if (class_value) goto f_class_value;
    }
    goto f_attr_miss;
}

f_attr_miss: {
    // A site that sees instances of several classes does what the generic run did last for this
    // one (see the loop's attribute handler); else the instruction runs in the loop.
    if (!cache || sp - floor < (in->op == PyOpcode::StoreAttr ? 2 : 1) || !sp[-1].is_object()) goto run;
    SiteEntry* site = &cache[ip];
    const HeapSlot* s = heap.resolve(sp[-1].handle());
    if (s && s->kind() == HeapObjectKind::Exception && in->op == PyOpcode::LoadAttr) {
        stack.set_end(sp);
        done_fast = exception_args_fast(ctx, in->a, *regs.error);
        if (done_fast != vm::FastSubscript::Missed) goto f_fast_done;
    }
    // An instance of a class the site saw lately: the entry it took for it (never a class value).
    const SharedAttributeEntry* e = taken_attribute_row_hit(interpreter, *code, ip, *site, in->op, s, in->a);
    if (!e) {
        // A name of a module's own namespace, with the charge of the lookup that found it.
        if (s && site->kind == vm::kModuleAttributeSiteKind && in->op != PyOpcode::StoreAttr &&
            !(in->op == PyOpcode::LoadMethod && sp == limit))
            if (const Value* v = module_attribute_site_value(heap, *site, s, sp[-1], in->a);
                v && charge_module_attribute_site(ctx.machine.meter, *site)) {
                sp[-1] = *v;
                if (in->op == PyOpcode::LoadMethod) *sp++ = no_receiver_marker();
                goto f_full_next;
            }
        if (s && s->kind() == HeapObjectKind::Object)
            e = shared_attribute_hit_to_row(interpreter, *code, ip, *site, in->op, s, in->a);
        // A load from a class, or of a class value through an instance: the value the generic run gave.
        const SharedAttributeEntry* c = shared_class_attribute_hit(interpreter, in->op, s, in->a);
        if (!c && e && e->entry.kind == vm::kClassValueKind) c = e;
        if (c) {
            if (in->op == PyOpcode::LoadMethod && sp == limit) goto run;
            // The site it leaves answers the loads after it (a site a charge stops keeps no value
            // that matters).
            *site = class_value_site(interpreter, in->op, *c);
            class_value = c;
            goto f_class_value;
        }
    }
    if (e && e->entry.kind == vm::kPropertySiteKind) {
        *site = e->entry;
        goto f_load_attr;
    }
    if (!e || !attribute_entry_applies(*e, s) || (in->op == PyOpcode::LoadMethod && sp == limit)) goto run;
    if (e->charged == 0) {
        *site = e->entry;
        // The entry's shape lacks the name: the site may say so for this shape.
        if (site->kind == 2 && s->attributes && !s->attributes->dictionary) site->slot = s->attributes->shape + 1;
        if (in->op == PyOpcode::LoadAttr) goto f_load_attr;
        if (in->op == PyOpcode::LoadMethod) goto f_load_method;
        goto f_store_attr;
    }
    if (!ctx.machine.meter.charge_cpu(e->charged)) [[unlikely]] {
        cursor.ip = ip;
        sp -= in->op == PyOpcode::StoreAttr ? 2 : 1;
        stack.set_end(sp);
        hand_limit_error_back(regs);
        exit = FastExit::Raise;
        goto out;
    }
    *site = e->entry;
    const Value obj = sp[-1];
    if (site->kind == 2) {
        sp[-1] = site->value;
        *sp++ = obj;
    } else if (in->op == PyOpcode::StoreAttr) {
        heap.slot_mut_storing(s, sp[-2]).attributes->shaped_values[site->slot] = sp[-2];
        sp -= 2;
    } else {
        sp[-1] = s->attributes->shaped_values[site->slot];
        if (in->op == PyOpcode::LoadMethod) *sp++ = no_receiver_marker();
    }
    goto f_full_next;
}

f_class_value: {
    // What the generic load of a class value did: its charge, then the value (`class_value`);
    // taken, the charge leaves nothing for the full header to see. A LoadMethod has room above.
    if (class_value->charged != 0 && !ctx.machine.meter.charge_cpu(class_value->charged)) [[unlikely]] {
        cursor.ip = ip;
        --sp;
        stack.set_end(sp);
        hand_limit_error_back(regs);
        exit = FastExit::Raise;
        goto out;
    }
    sp[-1] = class_value->entry.value;
    if (in->op == PyOpcode::LoadMethod) *sp++ = no_receiver_marker();
    TW_F_NEXT();
}

// A call's start, as the loop's: the steps counted so far charged, and the frame's next
// instruction the one after the call.
#define TW_F_CALL_PROLOGUE()                                                                   \
    do {                                                                                       \
        if (std::uint64_t steps_ = (regs.budget - left) - regs.charged_mark; steps_ != 0) {    \
            ctx.machine.meter.charge_cpu(steps_);                                              \
            regs.charged_mark = regs.budget - left;                                            \
        }                                                                                      \
        st.frames.back().ip = ip + 1;                                                          \
    } while (0)
f_call: {
    TW_F_CALL_PROLOGUE();
    EnteredCall entered;
    // A callee that is no heap object (a builtin function or method) at a site of plain
    // positional values makes no frame: it is called at once.
    if (cache && (cache[ip].kind == kKnownCallee || cache[ip].kind == kPlainCallSite) &&
        std::uint64_t(sp - floor) > cache[ip].symbol && !sp[-std::ptrdiff_t(cache[ip].symbol) - 1].is_object())
        goto native_call;
    if (cache && cache[ip].kind == kKeywordCallSite) {
        Value* const pushed = keyword_call_pushed(st, heap, cache[ip], *in, sp, floor, aux, entered);
        if (!pushed) goto f_call_site;
        sp = pushed;
    } else if (!push_plain_call(st, heap, *code, cache, ip, *in, sp, floor, aux, entered)) {
        if (entered.scoped) {
            scoped_rec = entered.scoped;
            scoped_at = entered.locals;
            goto f_enter_scoped;
        }
        generator_callee = entered.generator;
        if (generator_callee && in->op == PyOpcode::Call) goto f_start_generator;
        star_callee = entered.star;
        if (star_callee) goto f_star_call;
        goto native_call;
    }
    ++pushed_here;
    // The frame pushed is known: the cursor and the registers take it without reading it back.
    TW_F_TAKE_ENTERED(entered);
    fast = entered.locals;
    fast_count = entered.local_count;
    if (ctx.machine.meter.stop_reason()) [[unlikely]] {
        exit = FastExit::FullHeader;
        goto out;
    }
    if (!closed) [[unlikely]] {
        exit = FastExit::Header;
        goto out;
    }
    TW_F_DISPATCH();
}

f_start_generator: {
    // A generator function called with positional values only: its generator made at once, as
    // the site's call makes it; any other call as the site makes it.
    const SiteEntry& site = cache[ip];
    const std::uint64_t npos = site.symbol;
    const FunctionRecord& rec = *generator_callee;
    if ((site.kind != kPlainCallSite && site.kind != kKnownCallee) || !vm::fast_generator_call(rec, npos))
        goto native_call;
    cursor.ip = ip;
    stack.set_end(sp);
    const std::uint64_t args_at = std::uint64_t(sp - stack.data()) - npos;
    // What the full header between the call and an `await` of it looks at: nothing of it pending.
    // The room for the value (`sp != limit`) is looked at beside it: a lambda that took `sp` by
    // reference would keep it in memory all through the loop.
    const auto header_quiet = [&ctx, &interpreter, &st] {
        return !ctx.machine.meter.stop_reason() && !interpreter.fresh_str.is_present() && !st.deadline.armed;
    };
    // `await` of the coroutine the call makes (`LoadConst None; YieldFrom` right after it): its
    // frame is entered as those two instructions enter it, when the slice has room for both and
    // the header is quiet.
    const bool awaited = left >= 2 && ip + 2 < end && in[1].op == PyOpcode::LoadConst &&
                         in[2].op == PyOpcode::YieldFrom && code->constants[in[1].a].kind == ConstantKind::None &&
                         sp != limit && header_quiet();
    if (awaited) {
        bool entered;
        {
            // Scoped: the jumps below are indirect and may not leave the result's life.
            auto outcome = vm::start_awaited_fast_generator(ctx, stack.data()[args_at - 1], rec, args_at, args_at - 1,
                                                            rec.code->local_names->size(), ip + 3);
            TW_F_RELOAD_STACK();
            TW_FAST_LOCALS();
            TW_F_RAISE_IF_FAILED(outcome);
            entered = *outcome;
        }
        if (entered) [[likely]] {
            // The header's roots, then the two instructions counted.
            if (heap.root_depth() != ctx.scope_depth) heap.truncate_roots(ctx.scope_depth, ctx.machine.meter);
            left -= 2;
            goto f_switched_frames;
        }
    } else {
        // Scoped: the jumps below are indirect and may not leave the result's life.
        auto outcome = vm::start_fast_generator(ctx, stack.data()[args_at - 1], rec, Value::absent(), args_at,
                                                args_at - 1, rec.code->local_names->size());
        TW_F_RELOAD_STACK();
        TW_FAST_LOCALS();
        TW_F_RAISE_IF_FAILED(outcome);
    }
    // Made, not entered: an awaited one is resumed by the YieldFrom's steps at once when nothing
    // became pending.
    if (!awaited || sp <= floor || sp == limit || !header_quiet()) goto f_full_next;
    goto f_await_started;
}

f_await_started: {
    if (heap.root_depth() != ctx.scope_depth) heap.truncate_roots(ctx.scope_depth, ctx.machine.meter);
    // The two instructions counted; the YieldFrom's frame resumes after it.
    left -= 2;
    ip += 2;
    in += 2;
    const HeapSlot* s = sp[-1].is_object() ? heap.resolve(sp[-1].handle()) : nullptr;
    st.frames.back().ip = ip + 1;
    if (s && s->kind() == HeapObjectKind::Generator) {
        const vm::Resumed resumed =
            vm::resume_consumed_generators(ctx, s, Value::none(), left, FrameKind::Consumer::YieldFrom);
        if (resumed.resumed) [[likely]] {
            left = resumed.left;
            if (resumed.blocks) goto f_switched;
            goto f_switched_frames;
        }
    }
    // Not entered: the YieldFrom is the loop's, with the None below it.
    *sp++ = Value::none();
    goto run;
}

native_call: {
    // A native callee at a site of plain positional values, called here as the loop would.
    const SiteEntry* site = cache ? &cache[ip] : nullptr;
    if (!site) goto run;
    if (site->kind != kPlainCallSite && site->kind != kKnownCallee) goto f_call_site;
    // A list's pop, insert or remove bound to it (one kept in a variable): it registers no roots,
    // and its charges were made only as they fit; on through the full header, as the call path.
    // Only a bound method is looked at further.
    if (in->op == PyOpcode::Call && sp - floor > std::ptrdiff_t(site->symbol)) {
        const HeapSlot* callee = heap.get_if_object(sp[-std::ptrdiff_t(site->symbol) - 1]);
        if (Value result; callee && callee->kind() == HeapObjectKind::BoundMethod &&
                          vm::list_edit_in_loop(ctx, sp, site->symbol, result)) {
            sp -= site->symbol;
            sp[-1] = result;
            goto f_full_next;
        }
    }
    // list.append through its method form: it registers no roots, and its charges were made only
    // as they fit.
    if (in->op == PyOpcode::CallMethod && site->symbol == 2 && sp - floor >= 3 && vm::list_append_in_loop(ctx, sp)) {
        sp -= 2;
        sp[-1] = Value::none();
        TW_F_NEXT();
    }
    // A list's extend by a list or tuple, or its pop, insert or remove, through the method form:
    // as list.append above, on through the full header.
    if (Value result; in->op == PyOpcode::CallMethod && sp - floor > std::ptrdiff_t(site->symbol) &&
                      vm::list_method_in_loop(ctx, sp, site->symbol, result)) {
        sp -= site->symbol;
        sp[-1] = result;
        goto f_full_next;
    }
    if (Value answer; site->symbol == 2 && sp - floor >= 3 && vm::may_be_isinstance(sp[-3]) &&
                      in->op == PyOpcode::Call && vm::builtin_of_two_in_loop(ctx, sp, answer)) {
        // It registers no roots, and its charge was made only as it fit: on at once.
        sp -= 2;
        sp[-1] = answer;
        TW_F_NEXT();
    }
    if (Value answer; site->symbol == 2 && sp - floor >= 3 && sp[-3].is_native() && in->op == PyOpcode::Call &&
                      vm::attribute_builtin_in_loop(ctx, sp, answer)) {
        // As isinstance above.
        sp -= 2;
        sp[-1] = answer;
        TW_F_NEXT();
    }
    if (Value answer; site->symbol == 1 && sp - floor >= 2 && vm::may_be_isinstance(sp[-2]) &&
                      in->op == PyOpcode::Call && vm::builtin_of_one_in_loop(ctx, sp, answer)) {
        // As isinstance above.
        --sp;
        sp[-1] = answer;
        TW_F_NEXT();
    }
    // len(o) of an instance whose __len__ runs here.
    if (site->symbol == 1 && sp - floor >= 2 && in->op == PyOpcode::Call && inits_here < kInitsHere &&
        vm::may_be_isinstance(sp[-2]) && enter_length(ctx, interpreter, sp, TW_INIT_ENTRY)) {
        TW_F_RELOAD_STACK();
        goto f_enter_init;
    }
    if (Value answer; site->symbol == 1 && sp - floor >= 2 && vm::may_be_type(sp[-2]) && in->op == PyOpcode::Call &&
                      vm::type_or_conversion_in_loop(ctx, sp, answer)) {
        // type(x), or int(x), float(x), str(x) or bool(x): as isinstance above.
        --sp;
        sp[-1] = answer;
        TW_F_NEXT();
    }
    // A math function of one float, called through its module (the marker of no receiver between
    // them) or by itself: as isinstance above.
    if (Value answer; in->op == PyOpcode::CallMethod && site->symbol == 2 && sp - floor >= 3 &&
                      sp[-2].is_native() && sp[-2].native_kind() == NativeKind::NoReceiver &&
                      vm::math_in_loop(ctx, sp[-3], sp[-1], answer)) {
        sp -= 2;
        sp[-1] = answer;
        TW_F_NEXT();
    }
    if (Value answer; in->op == PyOpcode::Call && site->symbol == 1 && sp - floor >= 2 && sp[-2].is_native() &&
                      sp[-2].native_kind() == NativeKind::NativeFunction && vm::math_in_loop(ctx, sp[-2], sp[-1], answer)) {
        --sp;
        sp[-1] = answer;
        TW_F_NEXT();
    }
    // `super().m(...)` or `super(C, obj).m(...)` in a method, its method called at once
    // (`super_method_call_at`). Only a builtin function may be super: any other callee before a
    // method load (a class, in `C(x, y).m()`) goes on at once.
    if (in->op == PyOpcode::Call && (site->symbol == 0 || site->symbol == 2) && in[1].op == PyOpcode::LoadMethod &&
        sp - floor > std::ptrdiff_t(site->symbol) && vm::may_be_isinstance(sp[-std::ptrdiff_t(site->symbol) - 1])) {
        stack.set_end(sp);
        const MethodCallDone done = super_method_call_at(ctx, cursor, cache + ip, in, site->symbol, left, regs);
        TW_F_AFTER_BOUND_CALL(done);
    }
    cursor.ip = ip;
    stack.set_end(sp);
    PyResult<StepOutcome> outcome;
    TW_INIT_ENTRY.code = nullptr;
    // Any other callee (a function with its own scope or taking *args or **kwargs, a class)
    // through the loop's call path.
    if (!vm::direct_native_call_site(ctx, site->symbol, in->op == PyOpcode::CallMethod, outcome,
                                     inits_here < kInitsHere ? &TW_INIT_ENTRY : nullptr))
        outcome = vm::call_site(ctx, *code, in->a, in->op == PyOpcode::CallMethod);
    TW_F_RELOAD_STACK();
    if (TW_INIT_ENTRY.code) goto f_enter_init;
    // The frame's locals again only when it goes on here: a raise or a frame entered takes
    // them anew.
    TW_F_RAISE_IF_FAILED(outcome);
    TW_F_LEAVE_UNLESS_NEXT(outcome);
    TW_FAST_LOCALS();
    goto f_full_next;
}

f_star_call: {
    // A function taking *args or **kwargs called with positional values only: bound at once, as
    // the loop's native call path binds it.
    cursor.ip = ip;
    stack.set_end(sp);
    {
        // A cache wrapper (its code entered here before) whose call finds its key, its steps in
        // the slice or the slice's end among them one that goes on at once: the whole call, frame
        // and all, taken at once (`vm::lru_hit_at_call`, `vm::lru_moved_hit_at_call` for a
        // bound's) when the frame would be pushed here and entered at `f_lru_entered` with nothing
        // for its header to do.
        const std::uint64_t npos = cache[ip].symbol;
        Value found;
        lru_miss.seen = false;
        // The hit's `steps` taken (the slice's end among them passed), its first ones up to
        // `cache.get`'s call charged with it, its value in the callee's place.
#define TW_F_LRU_HIT_TAKEN(steps)                                                  \
    do {                                                                           \
        if (left < (steps)) {                                                      \
            grow_slice(ctx.machine.meter, regs, left);                             \
            TW_F_CHAIN_AFTER_SLICE_END();                                          \
        }                                                                          \
        regs.charged_mark = regs.budget - left + vm::kLruStepsToGet + 3;           \
        left -= (steps);                                                           \
        sp -= npos;                                                                \
        sp[-1] = found;                                                            \
        TW_F_NEXT();                                                               \
    } while (0)
        if ((star_callee->code.get() == regs.lru_code || star_callee->code.get() == regs.lru_moved_code) &&
            !regs.lru_memo) [[unlikely]]
            regs.lru_memo = (::new (static_cast<void*>(lru_memo_room)) std::array<vm::LruPlanMemo, 2>())->data();
        if (star_callee->code.get() == regs.lru_code && regs.kept_sweeps == heap.code_table.sweeps &&
            (left >= vm::kLruHitSteps[1] || slice_end_goes_on(ctx, regs, inits_here)) && aux.fit &&
            st.call_depth < ExecState::kMaxCallDepth && limit - sp >= 8 && !heap.holds_above(ctx.scope_depth) &&
            !ctx.machine.meter.stop_reason() && !interpreter.fresh_str.is_present() && !st.deadline.armed &&
            vm::lru_hit_at_call(ctx, *star_callee, regs.lru_sites, std::span<const Value>(sp - npos, npos),
                                call_steps_spare(left, vm::kLruHitSteps[1]), found, lru_miss, regs.lru_memo[0])) {
            TW_F_LRU_HIT_TAKEN(vm::kLruHitSteps[1]);
        }
        // A bound's, its entry moved to the end, likewise.
        if (star_callee->code.get() == regs.lru_moved_code && regs.kept_sweeps == heap.code_table.sweeps &&
            (left >= vm::kLruHitSteps[2] || slice_end_goes_on(ctx, regs, inits_here)) && aux.fit &&
            st.call_depth < ExecState::kMaxCallDepth && limit - sp >= 8 && !heap.holds_above(ctx.scope_depth) &&
            !ctx.machine.meter.stop_reason() && !interpreter.fresh_str.is_present() && !st.deadline.armed &&
            vm::lru_moved_hit_at_call(ctx, *star_callee, regs.lru_moved_sites, std::span<const Value>(sp - npos, npos),
                                      call_steps_spare(left, vm::kLruHitSteps[2]), found, lru_miss,
                                      regs.lru_memo[1])) {
            TW_F_LRU_HIT_TAKEN(vm::kLruHitSteps[2]);
        }
#undef TW_F_LRU_HIT_TAKEN
    }
    {
        // Its tuple (and dict) made at once: the frame pushed is known, and the registers take it
        // as `TW_F_REFRESH` would read it back.
        EnteredCall star;
        if (push_star_call(ctx, *star_callee, cache[ip].symbol, aux, sp, star)) [[likely]] {
            TW_F_TAKE_ENTERED(star);
            limit = stack.limit();
            globals_value = Value::absent();
            fast = star.local_count ? star.locals : nullptr;
            fast_count = star.local_count;
            goto f_star_entered;
        }
    }
    {
        // Scoped: the jumps below are indirect and may not leave the result's life.
        PyResult<StepOutcome> outcome =
            vm::function_frame_call(ctx, sp[-std::ptrdiff_t(cache[ip].symbol) - 1], *star_callee, cache[ip].symbol);
        TW_F_RELOAD_STACK();
        TW_F_RAISE_IF_FAILED(outcome);
        if (outcome->kind == StepOutcome::Refresh) [[likely]] {
            TW_F_REFRESH();
            goto f_star_entered;
        }
        TW_F_LEAVE_UNLESS_NEXT(outcome);
        TW_FAST_LOCALS();  // as at a native call
    }
    goto f_full_next;
}

f_star_entered: {
    // The frame `f_star_call` entered, in the registers.
    if (closed && ip == 0) {
        // A cache wrapper's frame: its call taken at once (`f_lru_entered`).
        const std::uint32_t place = code->id % kKeptCodes;
        if (regs.kept_codes[place] == code) {
            vm::LruBody& body = kept[place].lru;
            if (body == vm::LruBody::Unknown) [[unlikely]]
                body = vm::lru_body_marked(*code, cache);
            if (body != vm::LruBody::None) {
                if (body == vm::LruBody::Unbounded) regs.lru_code = code, regs.lru_sites = cache;
                else regs.lru_moved_code = code, regs.lru_moved_sites = cache;
                lru_body = body;
                goto f_lru_entered;
            }
        }
        goto f_entered;
    }
    exit = FastExit::FullHeader;
    goto out;
}

// The first instruction of a cache wrapper's frame (`lru_body` its body), through the header
// `f_entered` takes it with; then, when the call is one the loop's fast paths run
// (`vm::lru_hit_plan`, or the plan of a call that found no entry), the wrapper's instructions at
// once, in stretches that the slice has room for: `cache.get`'s call made as the method load makes
// it (`load_method_at`: the steps counted up to it charged with it), the test of its result; for a
// hit, a bound's `del cache[key]; cache[key] = result` through the loop's own subscript paths, then
// `stats[0] += 1` as the fused `x[i] op= k` and the return through the loop's; for a miss,
// `stats[1] += 1` likewise and the loads of `user_function(*args, **kwds)`, whose call the loop
// makes (`f_forward_call`). The steps of a stretch are taken together; the slice's end among a
// miss's stretches is passed when it goes on at once (`pass_slice_end`); where the slice has no
// room for the next stretch otherwise (or it finds something else), the instructions run from
// there, in the state they would have found.
f_lru_entered: {
    TW_F_FULL_HEADER();
    // The call's miss found before its frame was entered, which nothing has changed since.
    const bool missed = std::exchange(lru_miss.seen, false);
    vm::LruHit planned;
    vm::LruHit& hit = missed ? vm::lru_missed_plan(lru_miss, fast) : planned;
    // The instructions up to the call, each with a step of the slice and the call's three; the
    // slice's end passed among them when it comes before the call.
    if (limit - sp < 8 || sp != floor || heap.holds_above(ctx.scope_depth) ||
        (!missed && !vm::lru_hit_plan(ctx, st.frames.back(), fast, fast_count, cache, *code, lru_body, hit)) ||
        (left < vm::kLruStepsToGet + 3 &&
         (left == vm::kLruStepsToGet + 2 || !pass_slice_end(ctx, regs, inits_here, left))))
        goto* kFastByOpcode[std::size_t(in->op)];
    TW_F_CHAIN_AFTER_SLICE_END();
    {
        // `cache.get(key, sentinel)`, the cache on the stack as its load leaves it.
        const std::uint64_t at_call = regs.budget - (left - (vm::kLruStepsToGet - 1)) + 3;
        *sp = hit.cache;
        stack.set_end(sp + 1);
        const Value get_args[2] = {hit.key, hit.sentinel};
        const std::optional<Value> got =
            missed ? vm::dict_get_fresh_absent(ctx, hit.key, lru_miss.hash, hit.sentinel, hit.load_units,
                                               at_call - regs.charged_mark)
                   : vm::dict_get_dropping_method(ctx, hit.get, hit.cache, get_args, hit.load_units,
                                                  at_call - regs.charged_mark);
        if (!got) {
            // Nothing charged: the instructions run.
            stack.set_end(sp);
            goto* kFastByOpcode[std::size_t(in->op)];
        }
        regs.charged_mark = at_call;
        fast[2] = hit.key;  // `key = args`
        st.frames.back().ip = std::uint32_t(vm::kLruGetAt + 4);
        *sp++ = *got;
        hit.result = *got;
    }
    left -= vm::kLruStepsToGet + 2;
    ip = vm::kLruGetAt + 3;
    in = &instrs[ip];
    cursor.ip = ip;
    // The header after the call, as `f_full_next` takes it: through it when it has more to do
    // than drop the roots, or the slice no room for `result = ...; if result is not sentinel:`.
    if (left == 0 || ctx.machine.meter.stop_reason() || interpreter.fresh_str.is_present() || st.deadline.armed)
        [[unlikely]]
        goto f_full_next;
    if (heap.root_depth() != ctx.scope_depth) heap.truncate_roots(ctx.scope_depth, ctx.machine.meter);
    // The slice's end among the five, passed when it comes after the header's work.
    if (left < 5) {
        if (!pass_slice_end(ctx, regs, inits_here, left)) goto f_full_next;
        TW_F_CHAIN_AFTER_SLICE_END();
    }
    fast[3] = hit.result;
    --sp;
    left -= 5;
    if (hit.result == hit.sentinel) {
        // A miss: `stats[1] += 1` as the fused copy takes it, then `user_function(*args, **kwds)`:
        // its loads, and the call through the loop's call path.
        // The slice's end among either stretch passed once the stretch is sure to be taken.
        ip = vm::kLruMissAt[std::size_t(lru_body)];
        if (left < 10) {
            if (!vm::lru_countable(heap, hit.stats, 1) || !pass_slice_end(ctx, regs, inits_here, left))
                TW_F_DISPATCH();
            TW_F_CHAIN_AFTER_SLICE_END();
        }
        if (!vm::lru_count(heap, hit.stats, 1)) TW_F_DISPATCH();
        left -= 10;
        ip += 10;
        // `user_function`, at the position the closure's plan learned for it when it holds.
        if (vm::LruPlanMemo* memo = regs.lru_memo ? &regs.lru_memo[lru_body == vm::LruBody::Bounded] : nullptr;
            !memo ||
            !vm::lru_kept_closure_value(*memo, code, st.frames.back().scope, memo->user_at, hit.user_function)) {
            std::uint32_t at;
            if (!vm::lru_closure_value(ctx, st.frames.back(), cache, *code, ip, hit.user_function, &at))
                TW_F_DISPATCH();
            if (memo && memo->code == code && memo->closure == st.frames.back().scope) memo->user_at = at;
        }
        if (left < 3) {
            if (!pass_slice_end(ctx, regs, inits_here, left)) TW_F_DISPATCH();
            TW_F_CHAIN_AFTER_SLICE_END();
        }
        left -= 3;
        ip += 3;
        sp[0] = hit.user_function, sp[1] = hit.key, sp[2] = hit.kwds;
        sp += 3;
        if (left == 0) [[unlikely]]
            goto f_slice_end;
        --left;
        in = &instrs[ip];
        goto f_forward_call;
    }
    ip = vm::kLruGetAt + 9;
    if (lru_body == vm::LruBody::Bounded) {
        // `del cache[key]`, then `cache[key] = result`, each as the loop's subscript path makes it.
        // Each charges: what the loop's full header does next (`f_full_next`) is done here when it
        // has nothing to do but drop the roots; any other outcome, or a header with more to do (the
        // slice spent among them), goes on from the subscript as the loop's would.
#define TW_LRU_AFTER_SUBSCRIPT()                                                                           \
    do {                                                                                                   \
        if (done_fast != vm::FastSubscript::Done &&                                                        \
            (done_fast != vm::FastSubscript::Charged || left == 0 || ctx.machine.meter.stop_reason() ||    \
             interpreter.fresh_str.is_present() || st.deadline.armed))                                     \
            goto f_fast_done;                                                                              \
        TW_F_RELOAD_STACK();                                                                               \
        TW_FAST_LOCALS();                                                                                  \
        if (done_fast == vm::FastSubscript::Charged && heap.root_depth() != ctx.scope_depth)               \
            heap.truncate_roots(ctx.scope_depth, ctx.machine.meter);                                       \
        ++ip;                                                                                              \
    } while (0)
        if (left < 3) TW_F_DISPATCH();
        left -= 3;
        ip += 2;
        in = &instrs[ip];
        sp[0] = hit.cache, sp[1] = hit.key;
        sp += 2;
        stack.set_end(sp);
        done_fast = vm::delete_subscript_fast(ctx, stack, *regs.error);
        TW_LRU_AFTER_SUBSCRIPT();
        if (left < 4) TW_F_DISPATCH();
        left -= 4;
        ip += 3;
        in = &instrs[ip];
        sp[0] = fast[3], sp[1] = hit.cache, sp[2] = hit.key;
        sp += 3;
        stack.set_end(sp);
        done_fast = vm::lru_store_moved(ctx, stack, *regs.error);
        TW_LRU_AFTER_SUBSCRIPT();
    }
    // `stats[0] += 1`: its ten steps as the fused copy takes them, when the slice has room for
    // them and the list allows it; then `return result`.
    if (left < 10 || !vm::lru_count(heap, hit.stats, 0)) TW_F_DISPATCH();
    left -= 10;
    ip += 10;
    goto f_lru_return_result;
}

// A maxsize None wrapper's miss, its user function's value just returned to it (on the stack):
// `result = ...`, `cache[key] = result` through the store `f_subscr` makes at the site, and
// `return result`, the steps of each stretch taken together when the slice has room for them;
// the instructions otherwise.
f_lru_missed_tail: {
    Value cache_value;
    if (left < 5 || fast_count < 4 || limit - sp < 2 || !cache ||
        cache[vm::kLruMissTailAt + 4].kind != vm::kLruStoreSiteKind ||
        ((!regs.lru_memo || !vm::lru_kept_closure_value(regs.lru_memo[0], code, st.frames.back().scope,
                                                         regs.lru_memo[0].at[1], cache_value)) &&
         !vm::lru_closure_value(ctx, st.frames.back(), cache, *code, vm::kLruMissTailAt + 2, cache_value)))
        TW_F_DISPATCH();
    fast[3] = sp[-1];
    left -= 5;
    ip = vm::kLruMissTailAt + 4;
    in = &instrs[ip];
    sp[0] = cache_value, sp[1] = fast[2];
    sp += 2;
    stack.set_end(sp);
    done_fast = vm::lru_store_moved(ctx, stack, *regs.error);
    TW_LRU_AFTER_SUBSCRIPT();
    goto f_lru_return_result;
}
#undef TW_LRU_AFTER_SUBSCRIPT

// A cache wrapper's `return result` (`result` in fast local 3), the instruction before it just
// taken: its two steps together when the slice has room for them; the instructions otherwise.
f_lru_return_result:
    if (left < 2) TW_F_DISPATCH();
    left -= 2;
    ++ip;
    in = &instrs[ip];
    *sp++ = fast[3];
    goto f_return;

f_forward_call:
    // `user_function(*args, **kwds)` of a cache wrapper's miss: at a forwarding site, the steps
    // counted so far charged as the loop's call charges them, then the site's call at once;
    // the loop's call otherwise.
    if (cache[ip].kind != kForwardCallSite) goto f_call;
    TW_F_CALL_PROLOGUE();
#undef TW_F_CALL_PROLOGUE
f_call_site:
    if (cache[ip].kind == kForwardCallSite) {
        // `f(*t)` or `f(*t, **d)`: entered through the full header, as the site's call enters
        // it, for the expansion's roots.
        EnteredCall entered;
        if (forward_call_pushed(ctx, cache[ip], sp, floor, aux, entered)) {
            TW_F_TAKE_ENTERED(entered);
            limit = stack.limit();
            globals_value = Value::absent();
            fast = entered.locals;
            fast_count = entered.local_count;
            if (closed) goto f_entered;
            exit = FastExit::FullHeader;
            goto out;
        }
    }
    // A Python function called with keywords that a keyword site binds: called from the site
    // from now on.
    if ((cache[ip].kind == 0 || cache[ip].kind == kKeywordCallSite) &&
        learn_keyword_site(heap, *code, cache[ip], *in, sp, floor))
        goto f_call;
{
    // A call with keywords or starred arguments, through the site's call path as the loop's
    // call runs it; a class's initialiser taking keywords may be entered here.
    cursor.ip = ip;
    stack.set_end(sp);
    {
        // Scoped: the jumps below are indirect and may not leave the result's life.
        TW_INIT_ENTRY.code = nullptr;
        PyResult<StepOutcome> outcome = vm::call_site(ctx, *code, in->a, in->op == PyOpcode::CallMethod,
                                                      inits_here < kInitsHere ? &TW_INIT_ENTRY : nullptr);
        TW_F_RELOAD_STACK();
        if (TW_INIT_ENTRY.code) goto f_enter_init;
        TW_F_RAISE_IF_FAILED(outcome);
        TW_F_LEAVE_UNLESS_NEXT(outcome);
        TW_FAST_LOCALS();  // as at a native call
    }
    goto f_full_next;
}

f_enter_scoped: {
    // A function with its own scope, entered here when its scope is made without a collection:
    // the frame pushed is known, as at a plain call, and is run through the full header as the
    // loop's call path would.
    if (aux.fit) {
        const vm::ScopedEntry scoped =
            vm::enter_scoped_call(ctx, *scoped_rec, scoped_at, std::uint64_t(sp - scoped_at - 1),
                                  std::uint32_t(aux.exceptions), std::uint32_t(aux.handlers),
                                  std::uint32_t(aux.with));
        if (scoped.code) {
            TW_F_RELOAD_STACK();  // the new scope's slot may have moved the heap's slots
            TW_F_SWITCH_CODE(scoped.code);
            ip = 0;
            cursor.ip = 0;
            cursor.locals = Cursor::Locals::Heap;
            cursor.locals_base = 0;
            cursor.value_base = std::uint32_t(sp - stack.data());
            floor = sp;
            fast = scoped.slots;
            fast_count = scoped.slot_count;
            // Name loads walk from the new scope (one with local names, as `f_load_name` keeps).
            if (!scoped.scope->slot_names->empty()) {
                chain.take_scope(st.frames.back().scope, scoped.scope);
                // The scope's slots are the code's locals and its parent the function's closure:
                // a function made at module level reads its names straight from the globals.
                if (chain.globals_plain && scoped_rec->closure == chain.globals && scoped_rec->globals == chain.globals)
                    chain.direct = kChainToGlobals;
            }
            if (closed) goto f_entered;
            exit = FastExit::FullHeader;
            goto out;
        }
    }
    goto native_call;
}

f_full_next:
    // The next instruction after one that may have charged or registered roots, through the
    // loop's full header.
    ++ip;
f_entered:
    TW_F_FULL_HEADER();
    goto* kFastByOpcode[std::size_t(in->op)];

f_return: {
    if (sp <= floor) goto run;
    const Frame& f = st.frames.back();
    // A frame that leaves handlers, exceptions or with entries behind is the loop's (one pushed
    // here leaves no exceptions or with entries, and leaves the handlers it pushed only when it
    // returns from inside a try statement). Only a plain call is counted as pushed here: a generator frame resumed
    // above one (by a for loop or a yield from) finishes through the loop, which marks it
    // finished and takes the loop past its end.
    if (pushed_here != 0 && f.kind.tag == FrameKindTag::Call && aux.handlers == f.handler_base) {
        --pushed_here;
    } else if (f.kind.tag != FrameKindTag::Call || aux.exceptions > f.exc_base || aux.handlers > f.handler_base ||
               aux.with > f.with_base) {
        if (f.kind.tag == FrameKindTag::Entry) goto f_return_entry;
        if (f.kind.tag == FrameKindTag::Generator) goto f_return_generator;
        goto run;
    }
    a = *--sp;
    // The values down to the frame's base (`floor`), and its fast locals.
    sp = const_cast<Value*>(floor);
    stack.set_end(sp);
    if (f.fast_locals == 1 && stack_above(st.locals, f.locals_base)) st.locals.set_end(st.locals.data() + f.locals_base);
    st.frames.pop_back();
    if (st.call_depth > 0) --st.call_depth;
    TW_F_REFRESH();
    *sp++ = a;  // the stack is lower than before the return: there is room
    if (!closed) [[unlikely]] {
        exit = FastExit::Header;
        goto out;
    }
    // A cache wrapper's miss, back from its user function.
    if (ip == vm::kLruMissTailAt && code == regs.lru_code && regs.kept_sweeps == heap.code_table.sweeps)
        goto f_lru_missed_tail;
    TW_F_DISPATCH();
}

f_number: {
    // Floats and the int operators that need no budget: `a` and `b` are the operands. No number
    // path takes a str on the left.
    if (a.is_inline_str()) goto f_str_binary;
    const std::optional<Value> done = vm::number_fast(in->flag, a, b);
    if (!done) goto f_number_kernel;
    --sp;
    sp[-1] = *done;
    TW_F_NEXT();
}

f_number_kernel: {
    // A shift of a small int by a small count with a one-word result, when the budgets have
    // room: the number kernel's answer and charges (one unit of work and a native word, kept
    // until the scope ends, whose CPU share is none), without its calls.
    if (a.is_int() && b.is_int() &&
        (BinaryOperator(in->flag) == BinaryOperator::LShift || BinaryOperator(in->flag) == BinaryOperator::RShift)) {
        const std::int64_t x = a.as_int(), n = b.as_int();
        std::int64_t r = 0;
        bool fits = n >= 0;
        if (fits && BinaryOperator(in->flag) == BinaryOperator::RShift) {
            r = n >= 63 ? (x < 0 ? -1 : 0) : x >> n;
        } else if (fits) {
            // A zero shifted by 64 or more is charged a word for each 64: the kernel's.
            if (x == 0 && n < 64) r = 0;
            else if (x != 0 && n < 63 && (std::int64_t(std::uint64_t(x) << n) >> n) == x) r = std::int64_t(std::uint64_t(x) << n);
            else fits = false;
        }
        if (fits && ctx.machine.meter.has_room(1, 8)) {
            ctx.machine.meter.charge_with_room(1, 8);
            heap.record_native_charge(8);
            --sp;
            sp[-1] = Value::from_int(r);
            goto f_full_next;
        }
    }
    // Other plain numbers through the number kernel, as the loop's general path calls it. An
    // instance of a program class on the left is no number: its class's methods answer.
    if (plain_instance(heap, a) || !vm::plain_number_pair(heap, in->flag, a, b)) goto f_str_binary;
    cursor.ip = ip;
    sp -= 2;
    stack.set_end(sp);
    PyResult<Value> r = vm::plain_number_operation(ctx, in->flag, a, b);
    TW_F_RELOAD_STACK();  // the locals' room is unchanged by a number
    TW_F_RAISE_IF_FAILED(r);
    *sp++ = *r;  // two were taken: there is room
    goto f_full_next;
}

f_str_binary: {
    // A builtin str formatted by % with an operand that no other operator looks at first: its
    // formatting at once, as binary_operation comes to it.
    if (BinaryOperator(in->flag) == BinaryOperator::Mod && in->op == PyOpcode::BinaryOp &&
        vm::plain_str_percent_operands(heap, a, b)) {
        cursor.ip = ip;
        sp -= 2;
        stack.set_end(sp);
        PyResult<Value> r = vm::plain_str_percent(ctx, a, b);
        TW_F_RELOAD_STACK();
        TW_FAST_LOCALS();
        TW_F_RAISE_IF_FAILED(r);
        *sp++ = *r;  // two were taken: there is room
        goto f_full_next;
    }
    // A str on the left of a binary operator (joins and % formatting): the general operation,
    // as the loop calls it once the number paths missed; numpy operands in place as well.
    // Instances of program classes, whose methods answer, in place too, in place or not.
    // Two plain containers (lists, tuples, bytes, sets), which are neither: their operator, in
    // place or not, as the loop calls it, here as well.
    // Two instances of program classes: neither a container, a numpy value nor a str.
    // Their slots are kept for the method entry below (nothing between allocates for them).
    const HeapSlot* const slot_a = heap.get_if_object(a);
    const HeapSlot* const slot_b = slot_a ? heap.get_if_object(b) : nullptr;
    const bool instances = slot_b && slot_a->type_id >= kFirstProgramType && slot_a->kind() == HeapObjectKind::Object &&
                           slot_b->type_id >= kFirstProgramType && slot_b->kind() == HeapObjectKind::Object;
    const bool container_pair = !instances && plain_container_pair(heap, a, b);
    if (container_pair && BinaryOperator(in->flag) == BinaryOperator::Add) {
        // An exact list joined to an exact list, or extended in place by an exact list or tuple:
        // the sequence operator binary_operation answers them with at once.
        const bool extend = in->op == PyOpcode::InplaceOp && vm::exact_list_extended_by_sequence(heap, a, b);
        if (extend || (in->op == PyOpcode::BinaryOp && vm::exact_list_pair(heap, a, b))) {
            cursor.ip = ip;
            sp -= 2;
            stack.set_end(sp);
            PyResult<Value> r = extend ? vm::extend_exact_list(ctx, a, b) : vm::join_exact_lists(ctx, a, b);
            TW_F_RELOAD_STACK();
            TW_FAST_LOCALS();
            TW_F_RAISE_IF_FAILED(r);
            *sp++ = *r;  // two were taken: there is room
            goto f_full_next;
        }
    }
    const bool numpy_pair =
        instances || (!container_pair && (vm::numpy_operand_pair(heap, a, b) ||
                                          ((a.is_object() || b.is_object()) && vm::program_instance_operands(heap, a, b))));
    if (in->op != PyOpcode::BinaryOp && !numpy_pair && !container_pair) goto run;
    if (numpy_pair && left != 0 && !instances) {
        // Numpy scalars whose operator makes only scratch arrays: charged with the roots the
        // next header drops already dropped (the slice goes on, so that header is the next).
        if (const std::optional<Value> quick = vm::numpy_scalar_operation(ctx, in->flag, a, b)) {
            --sp;
            sp[-1] = *quick;
            goto f_full_next;
        }
    }
    if (BinaryOperator(in->flag) == BinaryOperator::Add && a.is_inline_str() && b.is_inline_str()) {
        // Two short strs joined into an inline one: the concatenation's one unit of work.
        const Value joined = vm::inline_concat(a, b);
        if (joined.is_present()) {
            if (!ctx.machine.meter.charge_cpu(1)) [[unlikely]] {
                cursor.ip = ip;
                sp -= 2;
                stack.set_end(sp);
                hand_limit_error_back(regs);
                exit = FastExit::Raise;
                goto out;
            }
            --sp;
            sp[-1] = joined;
            TW_F_NEXT();
        }
    }
    if (!numpy_pair && !container_pair && !vm::is_exact_str(heap, a) &&
        !(in->op == PyOpcode::BinaryOp && vm::exact_bytes_and_count(heap, a, b)))
        goto run;
    cursor.ip = ip;
    sp -= 2;
    stack.set_end(sp);
    // Two instances of a program class: the method that answers may be entered here, as an
    // initialiser is.
    TW_INIT_ENTRY.code = nullptr;
    if (inits_here < kInitsHere &&
        (instances || (in->op == PyOpcode::BinaryOp && numpy_pair && (b.is_int() || b.is_float() || b.is_bool()) &&
                       plain_instance(heap, a)))) {
        // Two instances of one class (the in-place method first for an in-place operator), or an
        // instance with a number on the right of a binary operator.
        const HeapSlot* sa = instances ? slot_a : heap.get_if_object(a);
        const HeapSlot* sb = instances ? slot_b : heap.get_if_object(b);
        if ((!sb || sa->type_id == sb->type_id) &&
            enter_operand_method(ctx, interpreter, a, b, sa, vm::InitEntry::End::Binary, in->flag,
                                 in->op == PyOpcode::InplaceOp, TW_INIT_ENTRY)) {
            TW_F_RELOAD_STACK();
            goto f_enter_init;
        }
    }
    PyResult<Value> r = instances && inits_here < kInitsHere
                            ? vm::binary_operation_entering(ctx, in->flag, a, b, in->op == PyOpcode::InplaceOp, TW_INIT_ENTRY)
                            : vm::binary_operation(ctx, in->flag, a, b, in->op == PyOpcode::InplaceOp);
    TW_F_RELOAD_STACK();
    if (TW_INIT_ENTRY.code) goto f_enter_init;
    TW_FAST_LOCALS();
    TW_F_RAISE_IF_FAILED(r);
    *sp++ = *r;  // two were taken: there is room
    goto f_full_next;
}

f_return_generator: {
    // A generator's body ends: the generator finishes and its consumer goes on, as the loop's
    // own return does.
    a = *--sp;
    stack.set_end(sp);
    if (vm::return_to_consumer(ctx, a)) [[likely]] {
        // Nothing was charged or rooted, and the other stacks kept their heights: on in the
        // consumer's frame as after a call's return.
        TW_F_REFRESH();
        if (!closed) [[unlikely]] {
            exit = FastExit::Header;
            goto out;
        }
        TW_F_DISPATCH();
    }
    cursor.ip = ip;
    sync_cursor(cursor, st);
    const std::size_t depth = st.frames.size();
    stack.set_end(sp);
    auto done = vm::return_from_generator(ctx, a);
    TW_F_RELOAD_STACK();
    if (!done) [[unlikely]] {
        if (st.frames.size() < depth) {
            // The consumer's instruction failed: it raises at its own place.
            TW_F_REFRESH();
            --ip;
        }
        hand_error_back(regs, done.error());
        exit = FastExit::Raise;
        goto out;
    }
    if (done->kind != StepOutcome::Refresh) {
        *regs.outcome = *done;
        exit = FastExit::Return;
        goto out;
    }
    // The consumer's frame again, through the full header: finishing may have charged or
    // registered roots.
    TW_F_REENTER_FRAME();
    if (!closed) [[unlikely]] {
        exit = FastExit::FullHeader;
        goto out;
    }
    goto f_entered;
}

f_return_entry:
    // The return of a frame the runtime called: the value goes back to the slice's caller, which
    // leaves the frame, as the loop's own return does.
    if (inits_here != 0 && st.frames.size() == init_saves.at[inits_here - 1].entry.depth + 1) goto f_return_init;
    a = *--sp;
    cursor.ip = ip;
    st.frames.back().ip = ip;
    *regs.outcome = StepOutcome::returning(a);
    exit = FastExit::Return;
    goto out;

f_slice_end: {
    // The slice's budget is spent before the instruction at `ip`: ended here as the loop ends it,
    // and the next slice taken here while the loop stepping this program alone would start it at
    // once and its first instruction is one of these (as `enter_slice` decides). A slice of an
    // initialiser or operand method entered here is its synchronous run's own, which ends and goes
    // on the same way (`continue_fast_slice`), whoever began the caller's slice.
    if (!regs.slices && inits_here == 0) {
        exit = FastExit::Header;
        goto out;
    }
    stack.set_end(sp);
    cursor.ip = ip;
    sync_cursor(cursor, st);
    if (const std::uint64_t steps = regs.budget - regs.charged_mark; steps != 0) ctx.machine.meter.charge_cpu(steps);
    const std::uint64_t next = next_slice_alone(ctx);
    if (next == 0) {
        exit = FastExit::SliceEnded;
        goto out;
    }
    regs.budget = next;
    regs.charged_mark = 0;
    if (!slice_begins_fast(ctx, interpreter, instrs, ip, end, closed)) {
        exit = FastExit::NextSlice;
        goto out;
    }
    TW_F_CHAIN_AFTER_SLICE_END();
    left = next - 1;
    in = &instrs[ip];
    goto* kFastByOpcode[std::size_t(in->op)];
}

f_enter_init: {
    // An initialiser's frame was pushed: its synchronous run's first slice, as `enter_slice`
    // begins it (the budget it would have, its first instruction counted), goes on here; the
    // caller's registers wait in `init_saves`, where the call wrote what it entered.
    InitSave& saved = init_saves.at[inits_here++];
    saved.code = code, saved.instrs = instrs, saved.cache = cache, saved.end = end, saved.closed = closed;
    saved.locals = cursor.locals, saved.locals_base = cursor.locals_base, saved.value_base = cursor.value_base;
    saved.ip = ip;
    saved.left = left;
    saved.budget = regs.budget;
    saved.charged_mark = regs.charged_mark;
    saved.pushed_here = pushed_here;
    const ResourceMeter& meter = ctx.machine.meter;
    regs.budget = std::min(meter.limits().cpu - meter.cpu_used(), kSliceInstructions);
    regs.charged_mark = 0;
    left = regs.budget - 1;
    pushed_here = 0;
    // `aux` holds the heights the frame was pushed at, its bases.
    // The code is set without the switch's memory of the codes left.
    code = saved.entry.code;
    instrs = code->instructions.data();
    cache = site_cache_of(interpreter, *code);
    end = code->instructions.size();
    closed = true;  // as its slice may begin here
    cursor.code = code;
    cursor.end = end;
    ip = 0;
    cursor.ip = 0;
    cursor.value_base = std::uint32_t(sp - stack.data());
    floor = sp;
    in = instrs;
    if (st.frames.back().own_scope) [[unlikely]]
        goto f_enter_scoped_init;
    cursor.locals = Cursor::Locals::Fast;
    cursor.locals_base = std::uint32_t(saved.entry.locals_base);
    fast = st.locals.data() + saved.entry.locals_base;
    fast_count = st.locals.size() - saved.entry.locals_base;
    goto* kFastByOpcode[std::size_t(in->op)];
}

f_enter_scoped_init: {
    // The frame entered is a function's with a scope of its own (made as its call bound it,
    // maybe with a collection): its locals are the scope's slots.
    const FastLocals scope = entered_scope_locals(heap, st.frames.back(), *init_saves.at[inits_here - 1].entry.rec,
                                                  chain, chain_collections);
    cursor.locals = Cursor::Locals::Heap;
    cursor.locals_base = 0;
    fast = scope.values;
    fast_count = scope.count;
    goto* kFastByOpcode[std::size_t(in->op)];
}

f_return_init: {
    // The initialiser returns: its slice ends as the loop's return to the runtime ends it, its
    // steps charged, then its synchronous run and the instantiation end.
    a = *--sp;
    stack.set_end(sp);
    st.frames.back().ip = ip;
    if (const std::uint64_t steps = (regs.budget - left) - regs.charged_mark; steps != 0)
        ctx.machine.meter.charge_cpu(steps);
    const InitSave& saved = init_saves.at[--inits_here];
    // An initialiser's None (or a call's or a getter's) goes on at once; any other answer only
    // when its end takes it as it is.
    if ((!a.is_none() || saved.entry.end >= vm::InitEntry::End::Length) &&
        ((!a.is_none() && !saved.entry.returns_value()) ||
         (saved.entry.may_decline() && a.is_native() && a.native_kind() == NativeKind::NotImplemented) ||
         (saved.entry.end == vm::InitEntry::End::Length && !(a.is_int() && a.as_int() >= 0)) ||
         (saved.entry.end == vm::InitEntry::End::Contains && !a.is_bool()))) [[unlikely]] {
        regs.init_end = initialiser_left(ctx, saved.entry, StepOutcome::returning(a), regs);
        goto f_left_init;
    }
    if (heap.holds_above(ctx.scope_depth)) ctx.exit_scope();
    ctx.scope_depth = saved.entry.outer_scope_depth;
    --st.synchronous_depth;
    st.lower_water_marks(st.frames.back());
    st.frames.pop_back();
    if (st.call_depth > 0) --st.call_depth;
    // A __call__'s value goes on as an immediate call gives it (rooted); an initialiser's instance;
    // an item store's value is rooted and dropped.
    // A __contains__'s answer is rooted and made the comparison's bool.
    if (saved.entry.end == vm::InitEntry::End::Store) heap.push_root(a);
    else if (saved.entry.end == vm::InitEntry::End::Contains)
        heap.push_root(a), st.values.push_back(Value::from_bool(a.as_bool() != vm::contains_negated(saved.entry)));
    else st.values.push_back(saved.entry.returns_value() ? heap.clone_value(a) : saved.entry.instance);
    // A comparison's answer is rooted once more by the comparison.
    if (saved.entry.end == vm::InitEntry::End::Compare) heap.push_root(a);
    regs.init_end = 0;
    goto f_left_init;
}

f_left_init: {
    // The caller's registers again, and the call's end as a native call's.
    const InitSave& saved = init_saves.at[inits_here];
    code = saved.code, instrs = saved.instrs, cache = saved.cache, end = saved.end, closed = saved.closed;
    saved.restore_cursor(cursor);
    ip = saved.ip;
    left = saved.left;
    regs.budget = saved.budget;
    regs.charged_mark = saved.charged_mark;
    pushed_here = saved.pushed_here;
    // The heights are the caller's again, unless the frame left entries that its end dropped.
    if (st.handlers.size() != aux.handlers || st.active_exceptions.size() != aux.exceptions ||
        st.with_stack.size() != aux.with) [[unlikely]]
        aux = AuxHeights(st);
    TW_F_RELOAD_STACK();
    TW_FAST_LOCALS();
    if (regs.init_end == 1) {
        exit = FastExit::Raise;
        goto out;
    }
    if (regs.init_end == 2) {
        exit = FastExit::Return;
        goto out;
    }
    goto f_full_next;
}

f_raised:
    // A Python exception that a handler of the running frame catches, in the cases whose
    // unwinding cannot fail (see `caught_in_own_frame`): unwound as the loop unwinds it, and on
    // from the handler here.
    if (inits_here == 0 && caught_in_own_frame(ctx, cursor, ip, sp, *regs.error)) {
        TW_F_REENTER_FRAME();
        globals_value = Value::absent();
        if (!closed) [[unlikely]] {
            exit = FastExit::FullHeader;
            goto out;
        }
        goto f_entered;
    }
    exit = FastExit::Raise;
    goto out;

run:
    exit = FastExit::Run;
out:
    regs.code = code;
    regs.instrs = instrs;
    regs.cache = cache;
    regs.ip = ip;
    regs.end = end;
    regs.left = left;
    regs.sp = sp;
    regs.floor = floor;
    regs.closed = closed;
    // The initialisers entered here whose slices leave the loop go on as their synchronous runs
    // would from their own loops.
    if (inits_here != 0) [[unlikely]]
        return initialisers_left_loop(ctx, cursor, regs, exit, init_saves.at);
    return exit;

#undef TW_F_REENTER_FRAME
#undef TW_F_STEP_ITERATOR
#undef TW_F_RAISE_IF_FAILED
#undef TW_F_RELOAD_STACK
#undef TW_F_REFRESH
#undef TW_F_SWITCH_CODE
#undef TW_F_TAKE_ENTERED
#undef TW_F_LOOP_ITEM
#undef TW_F_STORE_UNPACKED
#undef TW_F_LEAVE_UNLESS_NEXT
#undef TW_F_AFTER_BOUND_CALL
#undef TW_F_JUMP
#undef TW_F_NEXT
#undef TW_F_DISPATCH
#undef TW_F_FULL_HEADER
#undef TW_FAST_LOCALS
#undef TW_INIT_ENTRY
}

}  // namespace

// One iteration per instruction, dispatched by computed goto: every fast path ends with its own
// copy of the instruction header (`TW_DISPATCH`), so that each has its own indirect jump. The
// instruction index, the code's instructions and the uncharged steps live in locals; `cursor`
// is brought up to date (`cursor.ip = ip`) before anything that reads it.
SliceResult dispatch_slice(RuntimeContext& ctx, Cursor& cursor, std::uint64_t budget, std::uint64_t& steps_ref) {
    return dispatch_from(ctx, cursor, budget, steps_ref, nullptr);
}

namespace {

// As `dispatch_slice`; with `resume`, the slice has already run in `run_fast` and goes on from
// the state it handed back (the cursor as it left it).
[[gnu::noinline]] TW_FAST_LOOP_CODEGEN SliceResult dispatch_from_body(RuntimeContext& ctx, Cursor& cursor,
                                                                      std::uint64_t budget, std::uint64_t& steps_ref,
                                                                      FastResume* resume) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    ResourceMeter& meter = ctx.machine.meter;
    ValueStack& stack = st.values;
    // `left` counts down the instructions the slice may still start; the steps not yet charged
    // are those started since `charged_mark` (the caller's count carried in). No reference to
    // either leaves the function, so that both can stay in registers.
    std::uint64_t left = budget;
    std::uint64_t charged_mark = std::uint64_t(0) - steps_ref;
    const CodeObject* code = resume ? resume->regs.code : cursor.code;
    const Instruction* instrs = code->instructions.data();
    std::uint64_t ip = cursor.ip;
    std::uint64_t end = cursor.end;
    Value* sp = stack.end();
    const Value* floor = stack.data() + cursor.value_base;
    Interpreter& interpreter = interpreter_of(ctx);
    if (interpreter.class_symbol == kNoSymbol && interpreter.class_symbol_seen != heap.symbols.size()) [[unlikely]] {
        interpreter.class_symbol_seen = heap.symbols.size();
        interpreter.class_symbol = heap.symbols.lookup("__class__").value_or(kNoSymbol);
    }
    const Symbol class_symbol = interpreter.class_symbol;
    SiteEntry* cache = resume ? resume->regs.cache : site_cache_of(interpreter, *code);
    // Whether the code ends in an instruction that never falls through on a fast path, so that
    // the fast header need not check the end of the code (its jumps check their targets).
    bool closed = resume ? resume->regs.closed : ends_closed(*code);

#define TW_LABEL_OF(op, label) &&label,
    static const void* const kLabels[] = {TW_DISPATCH_TABLE(TW_LABEL_OF)};
#undef TW_LABEL_OF

    PyError error;
    const Instruction* in = nullptr;
    Value a, b;

    // Whether the fresh str, the deadline or an open code end needs the full header after a
    // fast path.
    bool watch = true;

// The steps started and not yet charged.
#define TW_UNCHARGED() ((budget - left) - charged_mark)
// Leaves the slice with `r`, handing the uncharged steps to the caller.
#define TW_RETURN(r)                       \
    do {                                   \
        TW_SP_OUT();                       \
        steps_ref = TW_UNCHARGED();        \
        return r;                          \
    } while (0)
// The top frame changed: the cursor, the code and its site cache follow it.
#define TW_REFRESH()                               \
    do {                                           \
        cursor.refresh(st.frames);                 \
        code = cursor.code;                        \
        instrs = code->instructions.data();        \
        cache = site_cache_of(interpreter, *code); \
        ip = cursor.ip;                            \
        end = cursor.end;                          \
        closed = ends_closed(*code);               \
        watch |= !closed;                          \
        floor = stack.data() + cursor.value_base;  \
    } while (0)
// The top of the value stack lives in `sp` and the frame's first value at `floor`; the stack's
// own end is written back before anything else can read the stack, collect or grow it, and
// read again after (`TW_SP_OUT`, `TW_SP_IN`, around every call that is not the loop's own).
// A builtin fed by a generator frame failed once that frame had left: the error is raised at
// the instruction of the frame below that started the builtin (its call or its loop step).
#define TW_CONSUMER_FAILED() \
    do {                     \
        TW_REFRESH();        \
        TW_SP_IN();          \
        --ip;                \
    } while (0)
#define TW_SP_OUT() stack.set_end(sp)
#define TW_SP_IN()                                   \
    do {                                             \
        sp = stack.end();                            \
        floor = stack.data() + cursor.value_base;    \
    } while (0)
#define TW_PUSH(v)                                   \
    do {                                             \
        const Value pushed_ = (v);                   \
        if (sp == stack.limit()) [[unlikely]] {      \
            TW_SP_OUT();                             \
            stack.push_back(pushed_);                \
            TW_SP_IN();                              \
        } else {                                     \
            *sp++ = pushed_;                         \
        }                                            \
    } while (0)
// Pops the top of the frame's values into `out`; a stack effect error when there is none.
#define TW_POP(out)                                 \
    do {                                            \
        if (sp <= floor) [[unlikely]]               \
            TW_FAIL(stack_effect_error());          \
        out = *--sp;                                \
    } while (0)
// An instruction without a fast path (or whose fast path missed), its outcome in `outcome`.
#define TW_RUN_OTHER(outcome)                                        \
    cursor.ip = ip;                                                  \
    std::uint64_t counted_ = TW_UNCHARGED();                         \
    TW_SP_OUT();                                                     \
    auto outcome = execute_other(ctx, cursor, *in, counted_);        \
    TW_SP_IN();                                                      \
    charged_mark = (budget - left) - counted_;
// A jump of a fast path; a target beyond the code takes the full header, which says so.
#define TW_FAST_JUMP(target)              \
    do {                                  \
        ip = (target);                    \
        if (ip >= end) [[unlikely]]       \
            goto jumped_out;                  \
        TW_FAST_DISPATCH();               \
    } while (0)

// The instruction header after anything that may have charged the meter, registered roots or
// changed the fresh str or the deadline: the slice budget, then (at `full_header`) the stop
// reason, the fresh str, the scoped roots of the previous instruction, the end of the code and
// the deadline.
#define TW_DISPATCH()                   \
    do {                                \
        if (left == 0) [[unlikely]]     \
            goto slice_done;            \
        --left;                         \
        goto full_header;               \
    } while (0)
// The header after a fast path, which charges nothing, registers no roots and leaves the fresh
// str and the deadline alone: only the budget and, while one of those two is live or the code
// may run off its end, the rest of the full header.
#define TW_FAST_HEADER()                     \
    do {                                     \
        if (left == 0) [[unlikely]]          \
            goto fast_slice_done;            \
        --left;                              \
        if (watch) [[unlikely]]              \
            goto watched_header;             \
        in = &instrs[ip];                    \
    } while (0)
#define TW_FAST_DISPATCH()                   \
    do {                                     \
        TW_FAST_HEADER();                    \
        if (kFastSlots[std::size_t(in->op)]) \
            goto enter_fast;                 \
        goto* kLabels[std::size_t(in->op)];  \
    } while (0)
#define TW_FAST_NEXT()      \
    do {                    \
        ++ip;               \
        TW_FAST_DISPATCH(); \
    } while (0)
#define TW_NEXT()     \
    do {              \
        ++ip;         \
        TW_DISPATCH(); \
    } while (0)
#define TW_FAIL(e)            \
    do {                      \
        error = (e);          \
        goto raise;           \
    } while (0)

// Takes the registers back from `run_fast` and goes on as its exit says.
#define TW_AFTER_FAST(regs, exit, returned)                                                  \
    do {                                                                                     \
        code = (regs).code, instrs = (regs).instrs, cache = (regs).cache;                    \
        ip = (regs).ip, end = (regs).end, left = (regs).left;                                \
        charged_mark = (regs).charged_mark;                                                  \
        sp = (regs).sp, floor = (regs).floor, closed = (regs).closed;                        \
        watch = !closed;                                                                     \
        if ((exit) == FastExit::Run) {                                                       \
            in = &instrs[ip];                                                                \
            goto* kLabels[std::size_t(in->op)];                                              \
        }                                                                                    \
        if ((exit) == FastExit::FullHeader) TW_DISPATCH();                                   \
        if ((exit) == FastExit::Raise) goto raise;                                           \
        if ((exit) == FastExit::Return) TW_RETURN(returned);                                 \
        TW_FAST_HEADER();                                                                    \
        goto* kLabels[std::size_t(in->op)];                                                  \
    } while (0)

    if (resume) [[unlikely]] {
        // The slice began in `run_fast` (see `enter_slice`): go on from where it stopped.
        if (resume->exit == FastExit::Raise) error = std::move(*resume->regs.error);
        TW_AFTER_FAST(resume->regs, resume->exit, std::move(*resume->regs.outcome));
    }
    TW_DISPATCH();

full_header:
    if (meter.stop_reason()) [[unlikely]] {
        ++left;  // not started
        goto stopped;
    }
    if (heap.root_depth() != ctx.scope_depth) [[unlikely]] {
        TW_SP_OUT();
        ctx.exit_scope();
    }
watched_header:
    if (interpreter.fresh_str.is_present()) [[unlikely]]
        forget_fresh_str(interpreter, *code, ip, end, st, sp, heap);
    watch = interpreter.fresh_str.is_present() || st.deadline.armed || !closed;
    if (ip >= end) [[unlikely]]
        goto left_code;
    if (!st.deadline.armed) [[likely]] {
        in = &instrs[ip];
        if (!watch && kFastSlots[std::size_t(in->op)]) goto enter_fast;
        goto* kLabels[std::size_t(in->op)];
    }
    {  // the deadline, armed
    const Deadline& d = st.deadline;
    std::uint64_t now = ctx.machine.clock.now_ns();
    std::uint64_t clock_elapsed = now > d.start_clock_ns ? now - d.start_clock_ns : 0;
    std::uint64_t work = meter.cpu_used() > std::numeric_limits<std::uint64_t>::max() / 1000
                             ? std::numeric_limits<std::uint64_t>::max()
                             : meter.cpu_used() * 1000;
    std::uint64_t work_elapsed = work > d.start_work ? work - d.start_work : 0;
    if (std::max(clock_elapsed, work_elapsed) >= d.timeout_ns) {
        st.deadline.armed = false;
        TW_FAIL(PyError::exception("Failed", "test timed out"));
    }
    in = &instrs[ip];
    goto* kLabels[std::size_t(in->op)];
}

enter_fast: {
    // The commonest instructions run in `run_fast`, whose state stays in registers.
    StepOutcome returned;
    // The registers field by field: an aggregate would be zeroed first, padding and all. The
    // fields left are `run_fast`'s own, set at its start.
    LoopRegs regs;
    regs.code = code, regs.instrs = instrs, regs.cache = cache;
    regs.ip = ip, regs.end = end, regs.left = left, regs.charged_mark = charged_mark, regs.budget = budget;
    regs.sp = sp, regs.floor = floor, regs.closed = closed;
    regs.error = &error, regs.outcome = &returned;
    regs.slices = false;
    const FastExit exit = run_fast(ctx, cursor, regs);
    TW_AFTER_FAST(regs, exit, returned);
}

op_load_const: {
    const CodeConstant& c = code->constants[in->a];
    if (c.kind == ConstantKind::Int) {
        TW_PUSH(Value::from_int(c.int_value));
        TW_FAST_NEXT();
    }
    TW_SP_OUT();
    auto v = load_constant(ctx, c);
    TW_SP_IN();
    if (!v) TW_FAIL(std::move(v.error()));
    TW_PUSH(*v);
    TW_NEXT();
}

op_load_fast: {
    if (cursor.locals == Cursor::Locals::Fast) [[likely]] {
        std::uint64_t i = std::uint64_t(cursor.locals_base) + in->a;
        if (i >= st.locals.size() || st.locals[i].is_absent()) [[unlikely]]
            TW_FAIL(unbound_local(heap, *code, in->a));
        TW_PUSH(st.locals[i]);
        TW_FAST_NEXT();
    } else if (cursor.locals == Cursor::Locals::Heap) {
        // A generator's locals: its namespace's slots.
        const Value scope = st.frames.back().scope;
        const NamespacePayload* payload = live_namespace(heap, scope);
        if (payload && in->a < payload->scope->slots.size() && !payload->scope->slots[in->a].is_absent()) {
            TW_PUSH(heap.clone_value(payload->scope->slots[in->a]));
            TW_NEXT();
        }
        auto ns = scope_of(heap, scope);
        if (!ns) TW_FAIL(std::move(ns.error()));
        if (in->a >= (*ns)->slots.size()) TW_FAIL(PyError::unsupported("invalid local slot"));
        if ((*ns)->slots[in->a].is_absent()) TW_FAIL(unbound_local(heap, *code, in->a));
        TW_PUSH(heap.clone_value((*ns)->slots[in->a]));
    } else {
        TW_FAIL(PyError::unsupported("local bytecode requires local slots"));
    }
    TW_NEXT();
}

op_store_fast: {
    TW_POP(a);
    if (cursor.locals == Cursor::Locals::Fast) [[likely]] {
        std::uint64_t i = std::uint64_t(cursor.locals_base) + in->a;
        if (i >= st.locals.size()) [[unlikely]]
            TW_FAIL(PyError::unsupported("invalid local slot"));
        st.locals[i] = a;
        TW_FAST_NEXT();
    } else if (cursor.locals == Cursor::Locals::Heap) {
        const Value scope = st.frames.back().scope;
        const HeapSlot* live = scope.is_object() ? heap.resolve(scope.handle()) : nullptr;
        if (live && live->kind() == HeapObjectKind::Namespace) {
            auto& ns = *std::get<NamespacePayload>(heap.slot_mut_storing(live, a).object).scope;
            if (in->a < ns.slots.size()) {
                ns.slots[in->a] = a;
                TW_NEXT();
            }
        }
        auto slot = heap.slot_mut(scope);
        if (!slot) TW_FAIL(std::move(slot.error()));
        auto* payload = std::get_if<NamespacePayload>(&(*slot)->object);
        if (!payload) TW_FAIL(PyError::unsupported("invalid scope reference"));
        if (in->a >= payload->scope->slots.size()) TW_FAIL(PyError::unsupported("invalid local slot"));
        payload->scope->slots[in->a] = a;
    } else {
        TW_FAIL(PyError::unsupported("local bytecode requires local slots"));
    }
    TW_NEXT();
}

op_load_name: {
    // The scope chain of the frame; what it misses (globals of a class body, builtins,
    // __class__) is the general path's.
    if (in->a != class_symbol) {
        const Value* found = nullptr;
        Value scope = st.frames.back().scope;
        // The site cache: an entry of the frame's own scope (one without slots) at a known
        // position.
        SiteEntry* site = cache ? &cache[ip] : nullptr;
        const NamespacePayload* first_payload = live_namespace(heap, scope);
        const bool slotless =
            first_payload && (!first_payload->scope->slot_names || first_payload->scope->slot_names->empty());
        if (!slotless && site) {
            Value v;
            if (chain_name(heap, interpreter, st.frames.back(), *site, in->a, v)) {
                TW_PUSH(v);
                TW_FAST_NEXT();
            }
        }
        if (slotless && site && site->kind == 4 && site->key == scope.handle().bits() && site->symbol == in->a) {
            const auto& entries = first_payload->scope->entries();
            if (site->slot <= entries.size() && entries[site->slot - 1].symbol == in->a) {
                TW_PUSH(entries[site->slot - 1].value);
                TW_FAST_NEXT();
            }
        }
        const Frame& frame = st.frames.back();
        const bool module_level = !frame.class_body && frame.scope == frame.globals;
        if (slotless && site && site->kind == kBuiltinSite && site->symbol == in->a && module_level &&
            !first_payload->scope->parent &&
            builtin_site_key(interpreter, first_payload->scope->names_tag()) == site->key) {
            TW_PUSH(site->value);
            TW_FAST_NEXT();
        }
        if (slotless && site) {
            if (auto pos = first_payload->scope->index_of(in->a)) {
                site->key = scope.handle().bits();
                site->slot = std::uint32_t(*pos) + 1;
                site->kind = 4;
                site->symbol = in->a;
                TW_PUSH(first_payload->scope->entries()[*pos].value);
                TW_FAST_NEXT();
            }
        }
        bool searched = false;  // the whole chain, without finding the name
        bool globals_searched = false;
        for (bool first = true;; first = false) {
            const NamespacePayload* payload = live_namespace(heap, scope);
            if (!payload) break;
            const Namespace& ns = *payload->scope;
            // Globals that stand for a dict are read by the general path.
            if (ns.linked()) [[unlikely]]
                goto load_name_general;
            bool unbound = false;
            if ((found = ns.find(in->a, unbound))) {
                // Found in the globals after scopes of their own: the site remembers where.
                if (site && !slotless && scope == frame.globals && (!ns.slot_names || ns.slot_names->empty()))
                    if (auto pos = ns.index_of(in->a)) {
                        site->key = scope.handle().bits();
                        site->slot = std::uint32_t(*pos) + 1;
                        site->kind = kChainGlobalSite;
                        site->symbol = in->a;
                    }
                break;
            }
            // A free variable read before its function assigned it: the general path's error.
            if (unbound && !(first && own_first_scope(frame))) [[unlikely]]
                goto load_name_general;
            // The globals as the general path reads them: their entries, no slots in front.
            globals_searched |= scope == frame.globals && (!ns.slot_names || ns.slot_names->empty());
            if (!ns.parent) {
                searched = true;
                break;
            }
            scope = *ns.parent;
        }
        if (found) {
            TW_PUSH(*found);
            TW_FAST_NEXT();
        }
        // Module-level code: the chain was the globals, next come the builtins.
        if (searched && module_level) {
            const std::uint64_t tag = first_payload && !first_payload->scope->parent ? first_payload->scope->names_tag() : 0;
            TW_SP_OUT();
            auto pushed = vm::push_builtin_name(ctx, in->a);
            TW_SP_IN();
            if (!pushed) TW_FAIL(std::move(pushed.error()));
            if (site && slotless && tag != 0)
                remember_builtin(*site, builtin_site_key(interpreter, tag), in->a, sp[-1]);
            TW_NEXT();
        }
        // A function's frame: the chain missed, so the globals (when the chain did not end in
        // them) and then a builtin already loaded once, as the general path looks them up.
        if (searched && !frame.class_body) {
            if (frame.scope != frame.globals && !globals_searched) {
                const NamespacePayload* globals = live_namespace(heap, frame.globals);
                if (!globals || globals->scope->linked()) goto load_name_general;
                if (const Value* g = globals->scope->get(in->a)) {
                    TW_PUSH(heap.clone_value(*g));
                    TW_NEXT();
                }
            }
            if (const Value* b = interpreter.builtins_cache.get(in->a)) {
                // After scopes of their own and the globals that ended the chain: the site
                // remembers the builtin while the globals bind the same names.
                if (site && !slotless && globals_searched && frame.scope != frame.globals) {
                    const NamespacePayload* globals = live_namespace(heap, frame.globals);
                    const std::uint64_t tag = globals && !globals->scope->parent ? globals->scope->names_tag() : 0;
                    // A tag newer than the builtins epoch is the key of these globals alone.
                    if (tag > interpreter.builtins_epoch) remember_builtin(*site, tag, in->a, *b);
                }
                TW_PUSH(heap.clone_value(*b));
                TW_NEXT();
            }
        }
    }
load_name_general:
    TW_RUN_OTHER(outcome)
    if (!outcome) TW_FAIL(std::move(outcome.error()));
    TW_NEXT();
}

op_load_global: {
    SiteEntry* site = cache ? &cache[ip] : nullptr;
    if (site && (site->slot || site->kind == kBuiltinSite)) {
        if (const NamespacePayload* payload = live_namespace(heap, st.frames.back().globals)) {
            const auto& entries = payload->scope->entries();
            if (site->slot && site->slot <= entries.size() && entries[site->slot - 1].symbol == in->a) {
                TW_PUSH(entries[site->slot - 1].value);
                TW_FAST_NEXT();
            }
            // A builtin: its value while the globals bind the same names.
            if (site->kind == kBuiltinSite && site->symbol == in->a &&
                builtin_site_key(interpreter, payload->scope->names_tag()) == site->key) {
                TW_PUSH(site->value);
                TW_FAST_NEXT();
            }
        }
    }
    auto ns = scope_of(heap, st.frames.back().globals);
    if (!ns) TW_FAIL(std::move(ns.error()));
    if (const Value dict = (*ns)->linked_dict(); dict.is_present()) [[unlikely]] {
        // Globals that stand for a dict: its entry, else the builtin; no site remembers either.
        TW_SP_OUT();
        auto d = vm::linked_dict_get(ctx, dict, in->a);
        TW_SP_IN();
        if (!d) TW_FAIL(std::move(d.error()));
        if (*d) {
            TW_PUSH(**d);
            TW_NEXT();
        }
        TW_SP_OUT();
        auto pushed = vm::push_builtin_name(ctx, in->a);
        TW_SP_IN();
        if (!pushed) TW_FAIL(std::move(pushed.error()));
        TW_NEXT();
    }
    const Value* v = (*ns)->get(in->a);
    if (v) {
        if (site)
            if (auto pos = (*ns)->index_of(in->a)) site->slot = std::uint32_t(*pos) + 1;
        TW_PUSH(heap.clone_value(*v));
    } else {
        const std::uint64_t tag = (*ns)->names_tag();
        TW_SP_OUT();
        auto pushed = vm::push_builtin_name(ctx, in->a);
        TW_SP_IN();
        if (!pushed) TW_FAIL(std::move(pushed.error()));
        if (site && tag != 0) remember_builtin(*site, builtin_site_key(interpreter, tag), in->a, sp[-1]);
    }
    TW_NEXT();
}

op_attr: {
    // LoadAttr, LoadMethod and StoreAttr through the attribute site cache: an instance's own
    // attribute at a known position, or a function its class binds, for one type at one
    // attribute epoch.
    SiteEntry* site = cache ? &cache[ip] : nullptr;
    std::size_t need = in->op == PyOpcode::StoreAttr ? 2 : 1;
attr_site:
    if (site && site->key && sp - floor >= std::ptrdiff_t(need)) {
        Value obj = sp[-1];
        const HeapSlot* s = obj.is_object() ? heap.resolve(obj.handle()) : nullptr;
        if (!s && in->op != PyOpcode::StoreAttr && vm::native_module_site_hit(*site, obj, in->a)) {
            sp[-1] = site->value;
            if (in->op == PyOpcode::LoadMethod)
                TW_PUSH(intern_static_definition(StaticDefinition::of(DefinitionTag::NoReceiver)));
            TW_FAST_NEXT();
        }
        if (s && site->kind == vm::kModuleAttributeSiteKind && in->op != PyOpcode::StoreAttr)
            if (const Value* v = module_attribute_site_value(heap, *site, s, obj, in->a);
                v && charge_module_attribute_site(meter, *site)) {
                sp[-1] = *v;
                if (in->op == PyOpcode::LoadMethod)
                    TW_PUSH(intern_static_definition(StaticDefinition::of(DefinitionTag::NoReceiver)));
                TW_NEXT();
            }
        if (s &&
            (site->kind == vm::kSuperMethodSiteKind || site->kind == vm::kClassMethodSiteKind ||
             site->kind == vm::kInstanceClassMethodSiteKind) &&
            in->op == PyOpcode::LoadMethod && site->symbol == in->a) {
            TW_SP_OUT();
            auto bound = site->kind == vm::kSuperMethodSiteKind ? vm::load_cached_super_method(ctx, obj, *site)
                                                                 : vm::load_cached_class_method(ctx, obj, *site);
            TW_SP_IN();
            if (!bound) TW_FAIL(std::move(bound.error()));
            if (bound->is_present()) {
                sp[-1] = *bound;
                TW_PUSH(intern_static_definition(StaticDefinition::of(DefinitionTag::NoReceiver)));
                TW_NEXT();
            }
        }
        if ((site->kind | 4) == 7 && site->symbol == in->a &&
            (s ? site->key == native_method_site_key(s, interpreter.attribute_epoch)
               : in->op != PyOpcode::StoreAttr && site->key == vm::inline_receiver_key(obj))) {
            if (site->kind == 3 && in->op == PyOpcode::LoadMethod) {
                sp[-1] = site->value;
                TW_PUSH(obj);
                TW_FAST_NEXT();
            }
            // LoadAttr of a builtin type's native method: the bound method the lookup would make,
            // after the lookup's charge.
            TW_SP_OUT();
            auto bound = vm::load_cached_native_method(ctx, obj, *site);
            TW_SP_IN();
            if (!bound) TW_FAIL(std::move(bound.error()));
            sp[-1] = *bound;
            if (site->kind == 7) TW_PUSH(intern_static_definition(StaticDefinition::of(DefinitionTag::NoReceiver)));
            TW_NEXT();
        }
        if (s && in->op == PyOpcode::LoadAttr && site->symbol == in->a && vm::builtin_getter_site_answers(*site, s)) {
            // A builtin type's native getter: the lookup's walk, then the getter.
            TW_SP_OUT();
            auto got = vm::load_cached_builtin_getter(ctx, obj, *site);
            TW_SP_IN();
            if (!got) TW_FAIL(std::move(got.error()));
            if (got->is_present()) {
                sp[-1] = *got;
                TW_NEXT();
            }
        }
        if (s && s->kind() == HeapObjectKind::Object && site->symbol == in->a &&
            site->key == interpreter.type_site_key(s->type_id)) {
            const AttributeStore* attrs = s->attributes ? s->attributes.get() : nullptr;
            if (site->kind == 1 && attrs && !attrs->dictionary && attrs->shape == std::uint64_t(site->value.as_int()) &&
                site->slot < attrs->shaped_values.size()) {
                if (in->op == PyOpcode::StoreAttr) {
                    Value v = sp[-2];
                    heap.slot_mut_storing(s, v).attributes->shaped_values[site->slot] = v;
                    sp -= 2;
                } else if (in->op == PyOpcode::LoadAttr) {
                    sp[-1] = attrs->shaped_values[site->slot];
                } else {
                    sp[-1] = attrs->shaped_values[site->slot];
                    TW_PUSH(intern_static_definition(StaticDefinition::of(DefinitionTag::NoReceiver)));
                }
                TW_FAST_NEXT();
            }
            if ((site->kind == vm::kInstanceGetterSiteKind || site->kind == vm::kInstanceFunctionSiteKind) &&
                in->op == PyOpcode::LoadAttr) {
                // A native getter of the class (an instance's __dict__), or a function of the class
                // taken as a value while the instance does not hold the name: the lookup's walk,
                // then the getter's value or the bound method, as the generic load makes them.
                TW_SP_OUT();
                auto got = site->kind == vm::kInstanceGetterSiteKind ? vm::load_cached_instance_getter(ctx, obj, *site)
                                                                      : vm::load_cached_instance_function(ctx, obj, *site);
                TW_SP_IN();
                if (!got) TW_FAIL(std::move(got.error()));
                if (got->is_present()) {
                    sp[-1] = *got;
                    TW_NEXT();
                }
            }
            if (site->kind == vm::kPropertySiteKind && in->op == PyOpcode::LoadAttr) {
                // A property of the class: the lookup's walk, then its getter, as the generic load
                // runs them with the instance taken off the stack and rooted.
                cursor.ip = ip;
                --sp;
                TW_SP_OUT();
                heap.push_root(obj);
                auto got = vm::load_cached_property(ctx, obj, *site);
                TW_SP_IN();
                if (!got) TW_FAIL(std::move(got.error()));
                if (got->is_present()) {
                    TW_PUSH(*got);
                    TW_NEXT();
                }
                ++sp;
            }
            if (site->kind == 8 && in->op == PyOpcode::StoreAttr) {
                // A store site: the shape it last saw takes the value in place, as an instance
                // entry; any other shape is stored as the generic store would, with its charges.
                const Value v = sp[-2];
                if (attrs && !attrs->dictionary &&
                    attrs->shape == (std::uint64_t(site->value.as_int()) & 0xFFFFFFFFu) &&
                    site->slot < attrs->shaped_values.size()) {
                    heap.slot_mut_storing(s, v).attributes->shaped_values[site->slot] = v;
                    sp -= 2;
                    TW_FAST_NEXT();
                }
                TW_SP_OUT();
                auto stored = vm::store_through_site(ctx, *site, obj, in->a, v);
                TW_SP_IN();
                sp -= 2;
                if (!stored) TW_FAIL(std::move(stored.error()));
                TW_NEXT();
            }
            if (site->kind == 2 && in->op == PyOpcode::LoadMethod) {
                // The instance must not hold the name itself; `slot` remembers a shape (+ 1)
                // already seen without it.
                bool shadowed = false, looked = false;
                if (attrs && (attrs->dictionary || site->slot != std::uint64_t(attrs->shape) + 1)) {
                    looked = true;
                    TW_SP_OUT();
                    auto own = instance_get_attr(heap, obj, in->a);
                    TW_SP_IN();
                    shadowed = !own || *own;
                    if (!shadowed && !attrs->dictionary && attrs->shape < 0xFFFFFFFFu &&
                        !heap.shapes.slot_of(attrs->shape, in->a))
                        site->slot = attrs->shape + 1;
                }
                if (!shadowed) {
                    sp[-1] = site->value;
                    TW_PUSH(obj);
                    if (!looked) TW_FAST_NEXT();
                    TW_NEXT();
                }
            }
        }
    }
    // A site that sees instances of several classes does what the generic run did last for this
    // one: its charge, its entry in the site and its stack effect.
    if (site && sp - floor >= std::ptrdiff_t(need) && sp[-1].is_object()) {
        const HeapSlot* s = heap.resolve(sp[-1].handle());
        const SharedAttributeEntry* e = site_attribute_hit(interpreter, *code, ip, *site, in->op, s, in->a);
        if (e && (e->entry.kind == vm::kClassValueKind ||
                  (e->entry.kind != vm::kPropertySiteKind && !attribute_entry_applies(*e, s))))
            e = nullptr;
        if (e) {
            if (e->charged == 0) {
                *site = e->entry;
                if (site->kind == 2 && s->attributes && !s->attributes->dictionary)
                    site->slot = s->attributes->shape + 1;
                goto attr_site;
            }
            if (!meter.charge_cpu(e->charged)) [[unlikely]] {
                sp -= need;
                TW_FAIL(PyError::unsupported(std::string(kResourceLimitText)));
            }
            *site = e->entry;
            const Value obj = sp[-1];
            if (site->kind == 2) {
                sp[-1] = site->value;
                TW_PUSH(obj);
            } else if (in->op == PyOpcode::StoreAttr) {
                heap.slot_mut_storing(s, sp[-2]).attributes->shaped_values[site->slot] = sp[-2];
                sp -= 2;
            } else {
                sp[-1] = s->attributes->shaped_values[site->slot];
                if (in->op == PyOpcode::LoadMethod)
                    TW_PUSH(intern_static_definition(StaticDefinition::of(DefinitionTag::NoReceiver)));
            }
            TW_NEXT();
        }
    }
    // A load from a class, or of a class value through an instance, does what the generic run did
    // last for it: its charge, the site it leaves (`class_value_site`), the value.
    if (site && in->op != PyOpcode::StoreAttr && sp > floor && sp[-1].is_object()) {
        const HeapSlot* s = heap.resolve(sp[-1].handle());
        const SharedAttributeEntry* e = shared_class_attribute_hit(interpreter, in->op, s, in->a);
        if (!e)
            if (const SharedAttributeEntry* v = shared_attribute_hit(interpreter, *site, in->op, s, in->a);
                v && v->entry.kind == vm::kClassValueKind)
                e = v;
        if (e) {
            if (e->charged != 0 && !meter.charge_cpu(e->charged)) [[unlikely]] {
                --sp;
                TW_FAIL(PyError::unsupported(std::string(kResourceLimitText)));
            }
            *site = class_value_site(interpreter, in->op, *e);
            sp[-1] = e->entry.value;
            if (in->op == PyOpcode::LoadMethod)
                TW_PUSH(intern_static_definition(StaticDefinition::of(DefinitionTag::NoReceiver)));
            TW_NEXT();
        }
    }
    Value obj = sp > floor ? sp[-1] : Value::absent();
    const AttributeRunMark run_mark =
        site && obj.is_object() ? mark_attribute_run(heap, meter, obj, interpreter.attribute_epoch) : AttributeRunMark{};
    // A load that last found a property of this instance's class: when the getter leaves the
    // class, the instance's type and the site as they were, recording would leave the same entry
    // and share nothing (the value is no property object), so both are skipped.
    const std::uint64_t property_key = site && in->op == PyOpcode::LoadAttr && site->kind == vm::kPropertySiteKind &&
                                               site->symbol == in->a && run_mark.type != 0 &&
                                               run_mark.shape != kClassReceiverShape
                                           ? site->key
                                           : 0;
    ModuleRunMark module_mark;
    if (site && in->op != PyOpcode::StoreAttr && obj.is_object())
        if (const HeapSlot* ms = heap.resolve(obj.handle()); ms && ms->kind() == HeapObjectKind::Module)
            module_mark = ModuleRunMark{true, meter.cpu_used(), meter.memory_current(), meter.memory_peak(),
                                        heap.young_collections(), heap.full_collections()};
    const Value stored_value = in->op == PyOpcode::StoreAttr && sp - floor >= 2 ? sp[-2] : Value::absent();
    heap.push_root(obj);
    // A store site left an instance entry (kind 1) for the same type and epoch: its class does
    // not leave the store to the instance, so the store is not widened again.
    const bool widen_tried = site && site->kind == 1 && site->symbol == in->a;
    const std::uint64_t tried_key = widen_tried ? site->key : 0;
    TW_RUN_OTHER(outcome)
    if (!outcome) TW_FAIL(std::move(outcome.error()));
    if (property_key != 0 && site->kind == vm::kPropertySiteKind && site->key == property_key &&
        site->symbol == in->a && sp > floor) {
        const HeapSlot* s = heap.resolve(obj.handle());
        const HeapSlot* got = sp[-1].is_object() ? heap.resolve(sp[-1].handle()) : nullptr;
        if (s && s->kind() == HeapObjectKind::Object &&
            property_key == interpreter.type_site_key(s->type_id) &&
            (!got || got->kind() != HeapObjectKind::Property))
            TW_NEXT();
    }
    if (site) {
        const Value found = in->op == PyOpcode::LoadMethod ? sp[-2]
                            : in->op == PyOpcode::LoadAttr ? sp[-1]
                                                           : Value::absent();
        const bool bound = in->op == PyOpcode::LoadMethod && sp[-1] == obj;
        TW_SP_OUT();
        vm::record_attribute_site(ctx, *site, obj, in->a, found, bound, in->op == PyOpcode::LoadMethod);
        if (in->op == PyOpcode::StoreAttr && !(widen_tried && site->kind == 1 && site->key == tried_key))
            vm::widen_store_site(ctx, *site, obj, in->a);
        TW_SP_IN();
        share_attribute_run(ctx, interpreter, heap, meter, *site, in->op, in->a, obj, run_mark, sp, stored_value);
        record_module_attribute_run(interpreter, heap, meter, *site, in->op, in->a, obj, module_mark, sp);
    }
    TW_NEXT();
}

op_store_name: {
    // StoreName and StoreGlobal: a name already bound at the cached position of a namespace
    // without slots is rebound in place. StoreName stores into the frame's own namespace when
    // it has one, else into the globals.
    const Frame& frame = st.frames.back();
    const Value target = in->op == PyOpcode::StoreName && frame.own_scope ? frame.scope : frame.globals;
    SiteEntry* site = cache ? &cache[ip] : nullptr;
    if (site && site->slot && sp > floor) {
        const HeapSlot* gs = heap.get_if_object(target);
        const auto* payload = gs ? std::get_if<NamespacePayload>(&gs->object) : nullptr;
        if (payload && site->key == target.handle().bits() &&
            (!payload->scope->slot_names || payload->scope->slot_names->empty()) &&
            site->slot <= payload->scope->entries().size() &&
            payload->scope->entries()[site->slot - 1].symbol == in->a) {
            Namespace& ns = *std::get<NamespacePayload>(heap.slot_mut_storing(gs, sp[-1]).object).scope;
            ns.entries_mut()[site->slot - 1].value = sp[-1];
            --sp;
            TW_FAST_NEXT();
        }
    }
    TW_RUN_OTHER(outcome)
    if (!outcome) TW_FAIL(std::move(outcome.error()));
    // Stores into the builtins module's namespace stay on the path that renews the builtins epoch.
    if (site && target.is_object() && target != interpreter.builtins_scope) {
        auto ns = scope_of(heap, target);
        if (ns)
            if (auto pos = (*ns)->index_of(in->a)) {
                site->slot = std::uint32_t(*pos) + 1;
                site->key = target.handle().bits();
            }
    }
    TW_NEXT();
}

op_subscr: {
    // LoadSubscr and StoreSubscr of a plain list, tuple or dict with an int or short str key.
    const bool store = in->op == PyOpcode::StoreSubscr;
    if (sp - floor >= (store ? 3 : 2)) {
        TW_SP_OUT();
        const vm::FastSubscript done =
            store ? vm::store_subscript_fast(ctx, stack, error) : vm::load_subscript_fast(ctx, stack, error);
        TW_SP_IN();
        if (done == vm::FastSubscript::Done) TW_FAST_NEXT();
        if (done == vm::FastSubscript::Charged) TW_NEXT();
        if (done == vm::FastSubscript::Failed) goto raise;
    }
    TW_RUN_OTHER(outcome)
    if (!outcome) TW_FAIL(std::move(outcome.error()));
    TW_NEXT();
}

op_binary: {
    // BinaryOp, InplaceOp and CompareOp.
    if (sp - floor < 2) [[unlikely]]
        TW_FAIL(in->op == PyOpcode::CompareOp ? stack_effect_error() : underflow_error());
    b = sp[-1];
    a = sp[-2];
    if (a.is_int() && b.is_int()) {
        if (in->op == PyOpcode::CompareOp) {
            bool t;
            if (ordered_compare(in->flag, a.as_int(), b.as_int(), t)) {
                --sp;
                sp[-1] = Value::from_bool(t);
                TW_FAST_NEXT();
            }
        } else {
            std::int64_t r;
            if (int_arith_or_divide(in->flag, a.as_int(), b.as_int(), r)) {
                --sp;
                sp[-1] = Value::from_int(r);
                TW_FAST_NEXT();
            }
        }
    }
    if (in->op == PyOpcode::CompareOp && (CompareOperator(in->flag) == CompareOperator::In ||
                                          CompareOperator(in->flag) == CompareOperator::NotIn)) {
        const bool negate = CompareOperator(in->flag) == CompareOperator::NotIn;
        TW_SP_OUT();
        const vm::FastSubscript done = vm::contains_fast(ctx, stack, negate, error);
        TW_SP_IN();
        if (done != vm::FastSubscript::Missed) {
            // As below: a fresh str stays fresh only past a test of two strs.
            if (!is_str_value(heap, a) || !is_str_value(heap, b)) interpreter.fresh_str = Value::absent();
            if (done == vm::FastSubscript::Failed) goto raise;
            TW_NEXT();
        }
    }
    const bool append = in->op == PyOpcode::InplaceOp && a.is_object() &&
                        is_append_pattern(*code, ip, st.frames.back().own_scope);
    if (append && a == interpreter.fresh_str && !interpreter.fresh_extended) {
        heap.push_root(a), heap.push_root(b);
        TW_SP_OUT();
        auto done = append_in_place(ctx, a, b);
        TW_SP_IN();
        if (!done) TW_FAIL(std::move(done.error()));
        if (*done) {
            --sp;  // a stays, grown, for the store
            TW_NEXT();
        }
    }
    sp -= 2;
    // Only two strs are joined without running code of the program.
    if (!is_str_value(heap, a) || !is_str_value(heap, b)) interpreter.fresh_str = Value::absent();
    std::optional<Value> r;
    cursor.ip = ip;
    if (in->op == PyOpcode::CompareOp) {
        r = compare_fast(in->flag, a, b);
        if (!r) {
            TW_SP_OUT();
            auto slow = vm::compare_operation(ctx, in->flag, a, b);
            TW_SP_IN();
            if (!slow) TW_FAIL(std::move(slow.error()));
            r = *slow;
        }
    } else {
        // An append to a fresh str takes over its text.
        if (in->op == PyOpcode::InplaceOp && a.is_object() && a == interpreter.fresh_str &&
            (append || vm::operand_append_start(*code, ip, st.frames.back().own_scope) != 0)) {
            heap.push_root(a), heap.push_root(b);
            TW_SP_OUT();
            auto taken = vm::concat_taking_text(ctx, a, b);
            TW_SP_IN();
            if (!taken) TW_FAIL(std::move(taken.error()));
            r = *taken;
        }
        auto fast = r ? PyResult<std::optional<Value>>(r) : binary_fast(in->flag, a, b);
        if (!fast) TW_FAIL(std::move(fast.error()));
        r = *fast;
        if (!r) {
            TW_SP_OUT();
            auto slow = vm::binary_operation(ctx, in->flag, a, b, in->op == PyOpcode::InplaceOp);
            TW_SP_IN();
            if (!slow) TW_FAIL(std::move(slow.error()));
            r = *slow;
        }
    }
    TW_PUSH(*r);
    // Two strs joined into a new heap str that the next instruction stores: that variable will
    // hold its only reference.
    if (in->op == PyOpcode::InplaceOp && is_str_value(heap, a) && is_str_value(heap, b) && *r != a && *r != b &&
        r->is_object()) {
        const bool own_scope = st.frames.back().own_scope;
        const HeapSlot* rs = heap.resolve(r->handle());
        if (rs && rs->kind() == HeapObjectKind::Str) {
            const bool constant = is_append_pattern(*code, ip, own_scope);
            if (constant || (std::get<HeapStr>(rs->object).text.size() >= vm::kOperandAppendMinimum &&
                             vm::operand_append_start(*code, ip, own_scope) != 0)) {
                interpreter.fresh_str = *r;
                interpreter.fresh_extended = !constant;
                interpreter.fresh_code = code->id;
                interpreter.fresh_depth = st.frames.size();
                interpreter.fresh_variable = code->instructions[ip + 1].a;
            }
        }
    }
    TW_NEXT();
}

op_branch: {
    // PopJumpIfFalse, JumpIfFalseOrPop and JumpIfTrueOrPop.
    if (sp <= floor) [[unlikely]]
        TW_FAIL(stack_effect_error());
    Value top = sp[-1];
    bool t;
    const bool fast = top.is_bool();
    if (fast) [[likely]] {
        t = top.as_bool();
    } else {
        cursor.ip = ip;
        TW_SP_OUT();
        auto truth = vm::truth(ctx, top);
        TW_SP_IN();
        if (!truth) TW_FAIL(std::move(truth.error()));
        t = *truth;
    }
    if (in->op == PyOpcode::PopJumpIfFalse) {
        --sp;
        ip = t ? ip + 1 : in->a;
    } else if (t == (in->op == PyOpcode::JumpIfTrueOrPop)) {
        ip = in->a;
    } else {
        --sp;
        ++ip;
    }
    if (fast) TW_FAST_JUMP(ip);
    TW_DISPATCH();
}

op_jump:
    TW_FAST_JUMP(in->a);

op_pop_top:
    TW_POP(a);
    TW_FAST_NEXT();

op_copy:
    if (in->a == 0 || std::uint64_t(sp - floor) < in->a) TW_FAIL(PyError::unsupported("invalid bytecode copy depth"));
    TW_PUSH(sp[-std::ptrdiff_t(in->a)]);
    TW_FAST_NEXT();

op_swap:
    if (in->a == 0 || std::uint64_t(sp - floor) < in->a) TW_FAIL(PyError::unsupported("invalid bytecode swap depth"));
    std::swap(sp[-1], sp[-std::ptrdiff_t(in->a)]);
    TW_FAST_NEXT();

op_for_iter: {
    if (sp <= floor) [[unlikely]]
        TW_FAIL(stack_effect_error());
    Value it = sp[-1];
    // Range iterators, snapshots and iterators over lists and tuples step in place.
    if (it.is_object()) {
        const HeapSlot* s = heap.resolve(it.handle());
        if (s && s->kind() == HeapObjectKind::RangeIterator) {
            auto& r = std::get<RangeIteratorPayload>(heap.slot_mut_resolved(s).object);
            if (!r.exhausted && (r.step > 0 ? r.current < r.stop : r.current > r.stop)) {
                TW_PUSH(Value::from_int(r.current));
                if (__builtin_add_overflow(r.current, r.step, &r.current)) r.exhausted = true;
                TW_FAST_NEXT();
            }
            r.exhausted = true;
            --sp;
            TW_FAST_JUMP(in->a);
        }
        if (s && s->kind() == HeapObjectKind::ValuesIterator) {
            // A snapshot (a dict's keys, a set's elements): the write barrier as the general step.
            auto& values = std::get<ValuesIteratorPayload>(heap.slot_mut_resolved(s).object);
            if (values.position < values.values.size()) {
                TW_PUSH(values.values[values.position++]);
                TW_FAST_NEXT();
            }
            --sp;
            TW_FAST_JUMP(in->a);
        }
        if (s && s->kind() == HeapObjectKind::SequenceIterator) {
            const auto& seq = std::get<SequenceIteratorPayload>(s->object);
            const std::optional<std::span<const Value>> items = sequence_items(heap, seq);
            if (items) {
                if (seq.position < items->size()) {
                    TW_PUSH((*items)[seq.position]);
                    ++std::get<SequenceIteratorPayload>(heap.slot_mut_resolved(s).object).position;
                    TW_FAST_NEXT();
                }
                --sp;
                TW_FAST_JUMP(in->a);
            }
            // A bytes or bytearray read in place: one unit of work per byte.
            if (const std::string* bytes = sequence_bytes(heap, seq)) {
                if (seq.position >= bytes->size()) {
                    --sp;
                    TW_FAST_JUMP(in->a);
                }
                if (!ctx.machine.meter.charge_cpu(1)) [[unlikely]] {
                    error = PyError::unsupported(std::string(kResourceLimitText));
                    goto raise;
                }
                TW_PUSH(Value::from_int(static_cast<unsigned char>((*bytes)[seq.position])));
                ++std::get<SequenceIteratorPayload>(heap.slot_mut_resolved(s).object).position;
                TW_NEXT();
            }
        }
        if (s && s->kind() == HeapObjectKind::ZipIterator && !std::get<ZipIteratorPayload>(s->object).fed &&
            std::get<ZipIteratorPayload>(s->object).mode == ZipIteratorPayload::kZip) {
            interpreter.fresh_str = Value::absent();
            cursor.ip = ip;
            TW_SP_OUT();
            auto step = vm::zip_iterator_next(ctx, it);
            TW_SP_IN();
            if (!step) TW_FAIL(std::move(step.error()));
            if (!step->item) {
                --sp;
                ip = in->a;
                TW_DISPATCH();
            }
            TW_PUSH(*step->item);
            TW_NEXT();
        }
    }
    interpreter.fresh_str = Value::absent();
    cursor.ip = ip;
    sync_cursor(cursor, st);
    TW_SP_OUT();
    auto step = vm::for_iter_step(ctx, ip);
    TW_SP_IN();
    if (!step) TW_FAIL(std::move(step.error()));
    switch (*step) {
        case vm::ForIterStep::Continue: TW_NEXT();
        case vm::ForIterStep::Exhausted: ip = in->a; TW_DISPATCH();
        case vm::ForIterStep::Resumed: TW_REFRESH(); TW_DISPATCH();
        case vm::ForIterStep::Blocked: TW_RETURN(StepOutcome::of(StepOutcome::Blocked));
    }
    TW_NEXT();
}

op_call: {
    // Call and CallMethod: the steps counted so far are charged first, so that the callee
    // sees an up-to-date CPU use.
    if (std::uint64_t steps = TW_UNCHARGED(); steps != 0) {
        meter.charge_cpu(steps);
        charged_mark = budget - left;
    }
    st.frames.back().ip = ip + 1;
    if (EnteredCall entered; push_plain_call(st, heap, *code, cache, ip, *in, sp, floor, AuxHeights(st), entered)) {
        TW_REFRESH();
        // Only the charge above can have changed what the full header checks.
        if (!meter.stop_reason()) [[likely]]
            TW_FAST_DISPATCH();
        TW_DISPATCH();
    }
    cursor.ip = ip;
    TW_SP_OUT();
    // push_plain_call has marked a site without keywords or starred arguments.
    const SiteEntry* call_entry = cache ? &cache[ip] : nullptr;
    auto outcome = call_entry && (call_entry->kind == kPlainCallSite || call_entry->kind == kKnownCallee)
                       ? vm::plain_call_site(ctx, *code, in->a, call_entry->symbol, in->op == PyOpcode::CallMethod)
                       : vm::call_site(ctx, *code, in->a, in->op == PyOpcode::CallMethod);
    TW_SP_IN();
    if (!outcome) TW_FAIL(std::move(outcome.error()));
    switch (outcome->kind) {
        case StepOutcome::Next: TW_NEXT();
        case StepOutcome::Refresh: TW_REFRESH(); TW_DISPATCH();
        default: TW_RETURN(*outcome);
    }
}

op_return: {
    TW_POP(a);
    const Frame& f = st.frames.back();
    if (f.kind.tag == FrameKindTag::Call) [[likely]] {
        // Nothing runs between the pop and the push: the value needs no root.
        TW_SP_OUT();
        st.lower_water_marks(f);
        st.frames.pop_back();
        if (st.call_depth > 0) --st.call_depth;
        TW_REFRESH();
        sp = stack.end();
        TW_PUSH(a);
        TW_FAST_DISPATCH();
    }
    cursor.ip = ip;
    sync_cursor(cursor, st);
    if (f.kind.tag == FrameKindTag::Generator) {
        const std::size_t depth = st.frames.size();
        TW_SP_OUT();
        auto done = vm::return_from_generator(ctx, a);
        TW_SP_IN();
        if (!done) {
            if (st.frames.size() < depth) TW_CONSUMER_FAILED();
            TW_FAIL(std::move(done.error()));
        }
        if (done->kind != StepOutcome::Refresh) TW_RETURN(*done);
        TW_REFRESH();
        TW_DISPATCH();
    }
    TW_RETURN(StepOutcome::returning(a));
}

op_yield: {
    // The frame's part of the stacks moves into its generator; the consumer below takes the value.
    TW_POP(a);
    cursor.ip = ip;
    sync_cursor(cursor, st);
    const std::size_t depth = st.frames.size();
    TW_SP_OUT();
    auto outcome = vm::yield_value(ctx, a, ip + 1);
    TW_SP_IN();
    if (!outcome) {
        if (st.frames.size() < depth) TW_CONSUMER_FAILED();
        TW_FAIL(std::move(outcome.error()));
    }
    if (outcome->kind != StepOutcome::Refresh) TW_RETURN(*outcome);
    TW_REFRESH();
    TW_DISPATCH();
}

op_unpack: {
    // UnpackSequence of a plain tuple or list holding as many items as there are targets, none
    // of them starred: its items, the last pushed first, with nothing charged, as the general
    // path does without a copy of them.
    if (in->b == kNoIndex && sp > floor && sp[-1].is_object()) {
        const HeapSlot* s = heap.resolve(sp[-1].handle());
        if (s && s->type_id < kBuiltinTypeCount &&
            (s->kind() == HeapObjectKind::Tuple || s->kind() == HeapObjectKind::List)) {
            const std::span<const Value> items = *sequence_items(s->object);
            if (items.size() == in->a) {
                --sp;
                for (std::size_t i = items.size(); i-- > 0;) TW_PUSH(items[i]);
                TW_FAST_NEXT();
            }
        }
    }
    goto op_other;
}

// A try statement's handler, and its end, without leaving the loop.
op_setup_except:
    st.handlers.push_back(HandlerRecord{in->a, std::uint64_t(sp - stack.data()), st.active_exceptions.size()});
    TW_NEXT();

op_pop_block:
    if (st.handlers.size() <= st.frames.back().handler_base) [[unlikely]]
        goto op_other;
    st.handlers.pop_back();
    TW_NEXT();

op_other: {
    const std::size_t depth = st.frames.size();
    TW_RUN_OTHER(outcome)
    if (!outcome) {
        if (st.frames.size() < depth) TW_CONSUMER_FAILED();
        TW_FAIL(std::move(outcome.error()));
    }
    switch (outcome->kind) {
        case StepOutcome::Next: TW_NEXT();
        case StepOutcome::Jump: ip = outcome->target; TW_DISPATCH();
        case StepOutcome::Refresh: TW_REFRESH(); TW_DISPATCH();
        default: TW_RETURN(*outcome);
    }
}

raise:
    // The instruction failed: unwind through the handlers and frames.
    cursor.ip = ip;
    sync_cursor(cursor, st);
    TW_SP_OUT();
    if (auto failure = vm::propagate_error(ctx, std::move(error), position_at(*code, ip)))
        TW_RETURN(std::unexpected(std::move(*failure)));
    error = PyError();
    TW_REFRESH();
    TW_SP_IN();
    TW_DISPATCH();

jumped_out:
    TW_DISPATCH();

fast_slice_done:
slice_done:
    TW_SP_OUT();
    cursor.ip = ip;
    sync_cursor(cursor, st);
    TW_RETURN(StepOutcome::of(StepOutcome::Pending));

stopped:
    cursor.ip = ip;
    TW_RETURN(StepOutcome::exit(vm::kBudgetStopStatus));

left_code:
    cursor.ip = ip;
    TW_RETURN(std::unexpected(
        SliceFailure{PyError::unsupported("instruction pointer left the code object"), SourceSpan{0, 0, 0, 0}}));

#undef TW_AFTER_FAST
#undef TW_FAIL
#undef TW_FAST_JUMP
#undef TW_RUN_OTHER
#undef TW_POP
#undef TW_PUSH
#undef TW_SP_IN
#undef TW_SP_OUT
#undef TW_REFRESH
#undef TW_RETURN
#undef TW_UNCHARGED
#undef TW_NEXT
#undef TW_FAST_NEXT
#undef TW_FAST_DISPATCH
#undef TW_FAST_HEADER
#undef TW_DISPATCH
}
#undef TW_FAST_LOOP_CODEGEN

// The loop over at most `budget` instructions from the top frame, the steps it started charged
// when it ends.
[[gnu::noinline]] SliceResult dispatch_and_charge(RuntimeContext& ctx, Cursor& cursor, std::uint64_t budget,
                                                  FastResume* resume) {
    std::uint64_t steps = 0;
    SliceResult result = dispatch_from(ctx, cursor, budget, steps, resume);
    if (steps != 0) ctx.machine.meter.charge_cpu(steps);
    return result;
}

// A slice from the top frame. When the loop's first header would go straight to `run_fast`
// (nothing to watch, a fast instruction first), the slice starts there without the loop's own
// setup, and ends here when `run_fast` spends the whole budget; any other exit goes on in the
// loop. Charges and slice ends are the loop's own.
//
// A slice that leaves the program running is followed here by the next one while the step that
// would start it is sure to come at once and to find the program as it is: the loop stepping this
// program alone allows it, nothing printed waits and the budget is not spent. Each slice is
// charged and ends as it would in a step of its own; the slice's scope is closed after each, as
// `run_slice` closes it.
[[gnu::hot]]
[[gnu::noinline]] std::uint64_t next_slice_alone(RuntimeContext& ctx) {
    if (!ctx.dispatched) return 0;
    if (ctx.heap.holds_above(ctx.scope_depth)) ctx.exit_scope();
    if (!ctx.stdout_buffer.empty() || !ctx.stderr_buffer.empty() || ctx.heap.root_depth() != ctx.scope_depth ||
        ctx.exec.parked_call)
        return 0;
    ResourceMeter& meter = ctx.machine.meter;
    const std::uint64_t limit = meter.limits().cpu;
    if (meter.cpu_used() >= limit || meter.stop_reason()) return 0;
    if (!alone_steps.may_go_on(ctx.machine) || ctx.machine.states.active_mut().timed_out) return 0;
    return std::min(limit - meter.cpu_used(), kSliceInstructions);
}

// How a slice of budget `budget` that `run_fast` began and handed back in `resume` ends: its
// result, or none with `budget` the next slice's when the loop stepping this program alone would
// start that one at once.
[[gnu::always_inline]] inline std::optional<SliceResult> end_fast_slice(RuntimeContext& ctx, Cursor& cursor,
                                                                       std::uint64_t& budget, FastResume& resume) {
    ExecState& st = ctx.exec;
    if (resume.exit == FastExit::Header && resume.regs.left == 0) [[likely]] {
        st.values.set_end(resume.regs.sp);
        cursor.ip = resume.regs.ip;
        sync_cursor(cursor, st);
        if (const std::uint64_t steps = budget - resume.regs.charged_mark; steps != 0)
            ctx.machine.meter.charge_cpu(steps);
        budget = next_slice_alone(ctx);
        if (budget != 0) return std::nullopt;
        return StepOutcome::of(StepOutcome::Pending);
    }
    if (resume.exit == FastExit::Return) {
        // A return to the runtime or a call's outcome that leaves the slice: as the loop would
        // hand it back, without entering it.
        st.values.set_end(resume.regs.sp);
        if (const std::uint64_t steps = (budget - resume.regs.left) - resume.regs.charged_mark; steps != 0)
            ctx.machine.meter.charge_cpu(steps);
        const StepOutcome returned = *resume.regs.outcome;
        if (returned.kind == StepOutcome::Pending && (budget = next_slice_alone(ctx)) != 0) return std::nullopt;
        return returned;
    }
    SliceResult result = dispatch_and_charge(ctx, cursor, budget, &resume);
    if (result && result->kind == StepOutcome::Pending && (budget = next_slice_alone(ctx)) != 0) return std::nullopt;
    return result;
}

[[gnu::always_inline]] inline SliceResult enter_slice(RuntimeContext& ctx, std::uint64_t budget) {
    while (true) {
        ExecState& st = ctx.exec;
        Interpreter& interpreter = interpreter_of(ctx);
        Cursor cursor = Cursor::from_top_frame(st.frames);
        const CodeObject* code = cursor.code;
        const bool plain = budget != 0 && slice_begins_fast(ctx, interpreter, code->instructions.data(), cursor.ip,
                                                            cursor.end, ends_closed(*code));
        if (!plain) [[unlikely]] {
            SliceResult result = dispatch_and_charge(ctx, cursor, budget, nullptr);
            if (result && result->kind == StepOutcome::Pending && (budget = next_slice_alone(ctx)) != 0) continue;
            return result;
        }
        PyError error;
        StepOutcome returned;
        // The registers field by field: an aggregate would be zeroed first, padding and all.
        FastResume resume;
        resume.regs.code = code;
        resume.regs.instrs = code->instructions.data();
        resume.regs.cache = site_cache_of(interpreter, *code);
        resume.regs.ip = cursor.ip;
        resume.regs.end = cursor.end;
        resume.regs.left = budget - 1;
        resume.regs.charged_mark = 0;
        resume.regs.budget = budget;
        resume.regs.sp = st.values.end();
        resume.regs.floor = st.values.data() + cursor.value_base;
        resume.regs.closed = true;
        resume.regs.error = &error;
        resume.regs.outcome = &returned;
        resume.regs.slices = true;
        resume.exit = run_fast(ctx, cursor, resume.regs);
        if (resume.exit == FastExit::SliceEnded) [[likely]]
            return StepOutcome::of(StepOutcome::Pending);
        // The loop may have gone on into the slices that follow: the one it ended in is the one
        // to finish.
        budget = resume.regs.budget;
        if (resume.exit == FastExit::NextSlice) continue;
        if (std::optional<SliceResult> ended = end_fast_slice(ctx, cursor, budget, resume)) return std::move(*ended);
    }
}

// The rest of a slice (of budget `budget`) that `run_fast` began and handed back in `resume`, as
// `enter_slice` goes on with it, and the slices that follow it at once.
[[gnu::noinline]] SliceResult continue_fast_slice(RuntimeContext& ctx, Cursor& cursor, std::uint64_t budget,
                                                  FastResume& resume) {
    if (std::optional<SliceResult> ended = end_fast_slice(ctx, cursor, budget, resume)) return std::move(*ended);
    return enter_slice(ctx, budget);
}

// `run_slice` over an Entry frame just pushed for `code` (its locals of kind `locals`, fast ones
// at `locals_base`, value base at the stack's end, first instruction next), its steps in the same
// order, the cursor built from what the frame is known to hold instead of read back from it. The
// caller has just opened the slice's scope at the root stack's current height.
[[gnu::always_inline]] inline SliceResult entered_slice_in_scope(RuntimeContext& inner, const CodeObject& code,
                                                                 std::uint64_t locals_base, Cursor::Locals locals) {
    ResourceMeter& meter = inner.machine.meter;
    if (inner.machine.states.active_mut().timed_out) return StepOutcome::exit(vm::kTimeoutStatus);
    if (inner.exec.parked_call) [[unlikely]]
        return slice_in_scope(inner);
    const std::uint64_t budget = slice_budget(inner);
    if (budget == 0) return StepOutcome::exit(vm::kBudgetStopStatus);
    ExecState& st = inner.exec;
    Interpreter& interpreter = interpreter_of(inner);
    Cursor cursor;
    cursor.locals = locals;
    cursor.locals_base = std::uint32_t(locals_base);
    cursor.value_base = std::uint32_t(st.values.size());
    cursor.code = &code;
    cursor.ip = 0;
    cursor.end = code.instructions.size();
    // slice_begins_fast's test at the first instruction, less what is known here: a budget means
    // the run is not stopped, the scope was opened at the root stack's height just before, and
    // code that ends closed is not empty.
    if (interpreter.fresh_str.is_present() || st.deadline.armed || !ends_closed(code) ||
        !(interpreter.class_symbol != kNoSymbol || interpreter.class_symbol_seen == inner.heap.symbols.size()) ||
        !kFastSlots[std::size_t(code.instructions[0].op)]) [[unlikely]]
        return enter_slice(inner, budget);
    PyError error;
    StepOutcome returned;
    FastResume resume;
    resume.regs.code = &code;
    resume.regs.instrs = code.instructions.data();
    resume.regs.cache = site_cache_of(interpreter, code);
    resume.regs.ip = 0;
    resume.regs.end = cursor.end;
    resume.regs.left = budget - 1;
    resume.regs.charged_mark = 0;
    resume.regs.budget = budget;
    resume.regs.sp = st.values.end();
    resume.regs.floor = st.values.end();
    resume.regs.closed = true;
    resume.regs.error = &error;
    resume.regs.outcome = &returned;
    resume.regs.slices = true;
    resume.exit = run_fast(inner, cursor, resume.regs);
    // The slice the loop ended in, which may follow the first one.
    const std::uint64_t ended_in = resume.regs.budget;
    if (resume.exit == FastExit::Return && resume.regs.outcome->kind == StepOutcome::Return) [[likely]] {
        // The function returned within the slice: as `end_fast_slice` hands it back.
        st.values.set_end(resume.regs.sp);
        if (const std::uint64_t steps = (ended_in - resume.regs.left) - resume.regs.charged_mark; steps != 0)
            meter.charge_cpu(steps);
        // Field by field: a block copy of the outcome would take a slow string move here.
        return StepOutcome{StepOutcome::Return, returned.target, returned.value, returned.status};
    }
    if (resume.exit == FastExit::SliceEnded) return StepOutcome::of(StepOutcome::Pending);
    if (resume.exit == FastExit::NextSlice) return enter_slice(inner, ended_in);
    return continue_fast_slice(inner, cursor, ended_in, resume);
}

int initialiser_left(RuntimeContext& ctx, const vm::InitEntry& entry, SliceResult result, LoopRegs& regs) {
    PyResult<StepOutcome> done = entry.ends_operator() ? vm::finish_entered_operator(ctx, entry, std::move(result))
                                                       : vm::finish_entered_init(ctx, entry, std::move(result));
    if (!done) {
        *regs.error = std::move(done.error());
        return 1;
    }
    if (done->kind == StepOutcome::Next) return 0;
    *regs.outcome = *done;
    return 2;
}

[[gnu::noinline]] FastExit initialisers_left_loop(RuntimeContext& ctx, Cursor& cursor, LoopRegs& regs, FastExit exit,
                                                 const InitSave* saves) {
    while (regs.inits_here != 0) {
        const InitSave& saved = saves[--regs.inits_here];
        int end;
        {
            // The loop's error and outcome slots are the caller's: the initialiser's run takes
            // its own.
            PyError error;
            StepOutcome returned;
            if (exit == FastExit::Raise) error = std::move(*regs.error);
            if (exit == FastExit::Return) returned = *regs.outcome;
            FastResume resume;
            resume.regs = regs;
            resume.regs.error = &error;
            resume.regs.outcome = &returned;
            resume.exit = exit;
            Cursor own = cursor;
            // A slice it ended itself: charged and its scope closed, the next one either left to
            // the synchronous run (`SliceEnded`) or begun with its budget but not in the loop's
            // fast paths (`NextSlice`), as `continue_fast_slice` goes on after such an end.
            SliceResult result = exit == FastExit::SliceEnded ? SliceResult(StepOutcome::of(StepOutcome::Pending))
                                 : exit == FastExit::NextSlice
                                     ? enter_slice(ctx, resume.regs.budget)
                                     : continue_fast_slice(ctx, own, resume.regs.budget, resume);
            end = initialiser_left(ctx, saved.entry, std::move(result), regs);
        }
        // The caller's registers, after its call: its next instruction through the loop's full
        // header, or the call's failure or outcome.
        regs.code = saved.code, regs.instrs = saved.instrs, regs.cache = saved.cache;
        regs.end = saved.end, regs.closed = saved.closed;
        saved.restore_cursor(cursor);
        regs.ip = end == 0 ? saved.ip + 1 : saved.ip;
        regs.left = saved.left;
        regs.budget = saved.budget;
        regs.charged_mark = saved.charged_mark;
        regs.pushed_here = saved.pushed_here;
        ExecState& st = ctx.exec;
        regs.sp = st.values.end();
        regs.floor = st.values.data() + cursor.value_base;
        exit = end == 1 ? FastExit::Raise : end == 2 ? FastExit::Return : FastExit::FullHeader;
    }
    return exit;
}

}  // namespace

namespace vm {

bool code_starts_in_loop(const CodeObject& code) {
    return !code.instructions.empty() && ends_closed(code) && kFastSlots[std::size_t(code.instructions[0].op)];
}

namespace {

// The run of the Entry frame just pushed for a function (its frames below `depth`, its locals of
// kind `locals`): its first slice, and the rest of the run unless it returned in it. One result
// object all along, built in the caller's place.
[[gnu::always_inline]] inline SliceResult run_pushed_function(RuntimeContext& ctx, const CodeObject& code,
                                                              std::uint64_t locals_base, std::size_t depth,
                                                              Cursor::Locals locals) {
    ExecState& st = ctx.exec;
    // run_slice of the frame, in the same call: in_slice_scope's steps.
    const std::uint64_t outer_depth = ctx.scope_depth;
    ctx.scope_depth = ctx.heap.root_depth();
    SliceResult result = entered_slice_in_scope(ctx, code, locals_base, locals);
    if (ctx.heap.holds_above(ctx.scope_depth)) ctx.exit_scope();
    ctx.scope_depth = outer_depth;
    // finish_plain_function_run's usual end in line: the function returned in its first slice.
    if (result && result->kind == StepOutcome::Return && st.frames.size() == depth + 1) [[likely]] {
        --st.synchronous_depth;
        st.lower_water_marks(st.frames.back());
        st.frames.pop_back();
        return result;
    }
    result = finish_plain_function_run(ctx, depth, std::move(result));
    return result;
}

}  // namespace

namespace {

// run_plain_function_synchronously in its caller's body.
[[gnu::always_inline]] inline SliceResult run_plain_function_in_line(RuntimeContext& ctx, const CodeObject& code,
                                                                    std::uint64_t locals_base, const FunctionRecord& rec,
                                                                    Value function) {
    ExecState& st = ctx.exec;
    // Every height must fit a frame's 32-bit field; compared in bytes, without dividing by the
    // sizes of the entries.
    if (!height_fits(st.active_exceptions) || !height_fits(st.values) || !height_fits(st.handlers) ||
        !height_fits(st.with_stack) || locals_base > std::numeric_limits<std::uint32_t>::max()) [[unlikely]]
        return std::unexpected(SliceFailure{PyError::unsupported("VM stack depth exceeds the frame index range"),
                                            SourceSpan{0, 0, 0, 0}});
    const std::size_t depth = st.frames.size();
    // The function, a root of the frame, keeps the code alive.
    Frame& f = st.frames.push_slot();
    f.enter_call(&code, std::uint32_t(locals_base), rec.closure, rec.globals, function,
                 std::uint32_t(st.active_exceptions.size()), std::uint32_t(st.values.size()),
                 std::uint32_t(st.handlers.size()), std::uint32_t(st.with_stack.size()));
    f.kind = FrameKind::entry();
    ++st.synchronous_depth;
    return run_pushed_function(ctx, code, locals_base, depth, Cursor::Locals::Fast);
}

}  // namespace

SliceResult run_scoped_function_synchronously(RuntimeContext& ctx, const CodeObject& code, Value scope,
                                              const FunctionRecord& rec, Value function) {
    ExecState& st = ctx.exec;
    if (!height_fits(st.active_exceptions) || !height_fits(st.values) || !height_fits(st.handlers) ||
        !height_fits(st.with_stack)) [[unlikely]]
        return std::unexpected(SliceFailure{PyError::unsupported("VM stack depth exceeds the frame index range"),
                                            SourceSpan{0, 0, 0, 0}});
    const std::size_t depth = st.frames.size();
    // The function, a root of the frame, keeps the code alive.
    Frame& f = st.frames.push_slot();
    f.enter_scoped(&code, scope, rec.globals, function, std::uint32_t(st.active_exceptions.size()),
                   std::uint32_t(st.values.size()), std::uint32_t(st.handlers.size()),
                   std::uint32_t(st.with_stack.size()));
    f.kind = FrameKind::entry();
    ++st.synchronous_depth;
    return run_pushed_function(ctx, code, 0, depth, Cursor::Locals::Heap);
}

SliceResult run_plain_function_synchronously(RuntimeContext& ctx, const CodeObject& code, std::uint64_t locals_base,
                                             const FunctionRecord& rec, Value function) {
    return run_plain_function_in_line(ctx, code, locals_base, rec, function);
}

PyResult<Value> exact_plain_call(RuntimeContext& ctx, const FunctionRecord& rec, Value function,
                                 std::span<const Value> positional) {
    ExecState& st = ctx.exec;
    const CodeObject& code = *rec.code;
    if (st.call_depth >= ExecState::kMaxCallDepth) [[unlikely]]
        return fail(PyError::exception("RecursionError", "maximum recursion depth exceeded"));
    // push_exact_locals' steps, the values copied one by one (there are few).
    const std::uint64_t nlocals = code.local_names ? code.local_names->size() : code.parameters.size();
    const std::uint64_t given = code.positional_count;
    const std::uint64_t locals_base = st.locals.size();
    Value* slots = st.locals.extend_uninitialized(nlocals);
    for (std::uint64_t i = 0; i < given; ++i) slots[i] = positional[i];
    fill_unbound(slots, given, nlocals);
    ++st.call_depth;
    SliceResult r = run_plain_function_in_line(ctx, code, locals_base, rec, function);
    if (st.call_depth > 0) --st.call_depth;
    if (r && r->kind == StepOutcome::Return) [[likely]]
        return ctx.heap.clone_value(r->value);
    return plain_call_result(ctx, rec, std::move(r));
}

}  // namespace vm

#undef TW_DISPATCH_TABLE

namespace {

PyResult<Value> pop_value(ExecState& st, const Cursor& cursor, bool underflow = false) {
    if (st.values.size() <= cursor.value_base) return fail(underflow ? underflow_error() : stack_effect_error());
    Value v = st.values.back();
    st.values.pop_back();
    return v;
}

// The top n values, deepest first, taken off the stack.
PyResult<std::vector<Value>> pop_values(ExecState& st, const Cursor& cursor, std::uint64_t n) {
    if (st.values.size() - cursor.value_base < n) return fail(stack_effect_error());
    std::vector<Value> out(st.values.end() - std::ptrdiff_t(n), st.values.end());
    st.values.resize(st.values.size() - n);
    return out;
}

// pop_values of a tuple's or list's items, in storage a freed one left when there is some.
PyResult<std::vector<Value>> pop_items(Heap& heap, ExecState& st, const Cursor& cursor, std::uint64_t n) {
    if (st.values.size() - cursor.value_base < n) return fail(stack_effect_error());
    std::vector<Value> out = heap.take_items(n);
    out.assign(st.values.end() - std::ptrdiff_t(n), st.values.end());
    st.values.resize(st.values.size() - n);
    return out;
}


PyResult<StepOutcome> unpack_sequence(RuntimeContext& ctx, const Cursor& cursor, const Instruction& in) {
    ExecState& st = ctx.exec;
    TRY_ASSIGN(handed, vm::hand_over_unpack_sequence(ctx, cursor.ip, in.a, in.b != kNoIndex));
    if (handed) return *handed;
    TRY_ASSIGN(seq, pop_value(st, cursor));
    ctx.heap.push_root(seq);
    std::uint64_t count = in.a;
    bool starred = in.b != kNoIndex;
    std::vector<Value> items;
    const HeapSlot* slot = ctx.heap.get_if_object(seq);
    if (slot && (slot->kind() == HeapObjectKind::List || slot->kind() == HeapObjectKind::Tuple)) {
        items = sequence_items(slot->object)->to_vector();
    } else {
        TRY_ASSIGN(all, vm::collect_iterable(ctx, seq));
        items = std::move(all);
    }
    if (!starred) {
        if (items.size() > count) return fail(PyError::value_error(fmt::format("too many values to unpack (expected {})", count)));
        if (items.size() < count)
            return fail(PyError::value_error(
                fmt::format("not enough values to unpack (expected {}, got {})", count, items.size())));
        for (std::uint64_t i = count; i-- > 0;) st.values.push_back(items[i]);
        return StepOutcome::of(StepOutcome::Next);
    }
    std::uint64_t star = in.b;
    if (items.size() < count - 1)
        return fail(PyError::value_error(
            fmt::format("not enough values to unpack (expected at least {}, got {})", count - 1, items.size())));
    std::uint64_t after = count - 1 - star;
    std::vector<Value> middle(items.begin() + std::ptrdiff_t(star), items.end() - std::ptrdiff_t(after));
    TRY_ASSIGN(list, vm::new_list(ctx, std::move(middle)));
    std::vector<Value> out;
    out.reserve(count);
    for (std::uint64_t i = 0; i < star; ++i) out.push_back(items[i]);
    out.push_back(list);
    for (std::uint64_t i = items.size() - after; i < items.size(); ++i) out.push_back(items[i]);
    for (std::uint64_t i = out.size(); i-- > 0;) st.values.push_back(out[i]);
    return StepOutcome::of(StepOutcome::Next);
}

[[gnu::hot]]
PyResult<StepOutcome> build_dict(RuntimeContext& ctx, const Cursor& cursor, const CodeObject& code, std::uint32_t index) {
    ExecState& st = ctx.exec;
    const std::vector<std::uint8_t>& flags = code.flag_lists.at(index);
    std::uint64_t n = 0;
    for (std::uint8_t f : flags) n += f ? 1 : 2;
    // A display of a few plain key: value items, the commonest, without the two lists.
    if (constexpr std::size_t kFew = 16; n == 2 * flags.size() && flags.size() <= kFew) {
        if (st.values.size() - cursor.value_base < n) return fail(stack_effect_error());
        if (auto simple = vm::new_dict_of_simple_keys(ctx, flags.size())) {
            TRY_ASSIGN(d, std::move(*simple));
            st.values.push_back(d);
            return StepOutcome::of(StepOutcome::Next);
        }
        std::array<std::pair<Value, Value>, kFew> few;
        const Value* from = st.values.end() - std::ptrdiff_t(n);
        for (std::size_t i = 0; i < flags.size(); ++i) few[i] = {from[2 * i], from[2 * i + 1]};
        st.values.resize(st.values.size() - n);
        for (std::size_t i = 0; i < flags.size(); ++i) ctx.heap.push_root(few[i].first), ctx.heap.push_root(few[i].second);
        TRY_ASSIGN(d, vm::new_dict(ctx, std::span<const std::pair<Value, Value>>(few.data(), flags.size())));
        st.values.push_back(d);
        return StepOutcome::of(StepOutcome::Next);
    }
    TRY_ASSIGN(values, pop_values(st, cursor, n));
    for (const Value& v : values) ctx.heap.push_root(v);
    std::vector<std::pair<Value, Value>> pairs;
    std::size_t at = 0;
    for (std::uint8_t f : flags) {
        if (!f) {
            pairs.emplace_back(values[at], values[at + 1]);
            at += 2;
            continue;
        }
        Value m = values[at++];
        TRY_ASSIGN(mapped, mapping_view(ctx, m));
        if (!mapped) {
            TRY_ASSIGN(name, vm::type_name(ctx, m));
            return fail(PyError::type_error(fmt::format("'{}' object is not a mapping", name)));
        }
        pairs.insert(pairs.end(), mapped->begin(), mapped->end());
    }
    TRY_ASSIGN(d, vm::new_dict(ctx, pairs));
    st.values.push_back(d);
    return StepOutcome::of(StepOutcome::Next);
}

PyResult<StepOutcome> build_unpacked(RuntimeContext& ctx, const Cursor& cursor, const CodeObject& code,
                                     const Instruction& in) {
    ExecState& st = ctx.exec;
    const std::vector<std::uint8_t>& flags = code.flag_lists.at(in.a);
    TRY_ASSIGN(handed, vm::hand_over_build_unpacked(ctx, cursor.ip, flags, in.flag));
    if (handed) return *handed;
    TRY_ASSIGN(values, pop_values(st, cursor, flags.size()));
    for (const Value& v : values) ctx.heap.push_root(v);
    std::vector<Value> items;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (!flags[i]) {
            items.push_back(values[i]);
            continue;
        }
        TRY_ASSIGN(more, vm::collect_iterable(ctx, values[i]));
        items.insert(items.end(), more.begin(), more.end());
    }
    PyResult<Value> r = in.flag == 0   ? vm::new_list(ctx, std::move(items))
                        : in.flag == 1 ? vm::new_tuple(ctx, std::move(items))
                                       : vm::new_set(ctx, items, false);
    if (!r) return fail(std::move(r.error()));
    st.values.push_back(*r);
    return StepOutcome::of(StepOutcome::Next);
}

PyResult<Value> enclosing_scope(RuntimeContext& ctx, std::uint32_t hops) {
    const Frame& f = ctx.exec.frames.back();
    Value scope = f.scope;
    if (!f.own_scope) {
        if (hops == 0) return fail(PyError::unsupported("invalid enclosing scope hop count"));
        --hops;
    }
    for (; hops > 0; --hops) {
        TRY_ASSIGN(ns, scope_of(ctx.heap, scope));
        if (!ns->parent) return Value::absent();
        scope = *ns->parent;
    }
    return scope;
}

// `del s` of a name declared nonlocal: unbound where store_nonlocal would store it.
PyStatus delete_nonlocal(RuntimeContext& ctx, Symbol s) {
    TRY_ASSIGN(scope, enclosing_scope(ctx, 1));
    while (scope.is_present()) {
        const HeapSlot* slot = ctx.heap.get_if_object(scope);
        const auto* payload = slot ? std::get_if<NamespacePayload>(&slot->object) : nullptr;
        if (!payload) return fail(PyError::unsupported("invalid scope reference"));
        const Namespace& ns = *payload->scope;
        if (auto i = Namespace::slot_index(ns.slot_names.get(), s); (i && *i < ns.slots.size()) || ns.get(s)) {
            TRY_DO(vm::delete_scope_name(ctx, scope, s));
            return {};
        }
        if (!ns.parent || ns.linked()) break;
        scope = *ns.parent;
    }
    return fail(PyError::unsupported(fmt::format("no binding for nonlocal {} found", ctx.heap.symbols.name_of(s))));
}

PyStatus store_nonlocal(RuntimeContext& ctx, Symbol s, Value v) {
    TRY_ASSIGN(scope, enclosing_scope(ctx, 1));
    while (scope.is_present()) {
        auto slot = ctx.heap.slot_mut(scope);
        if (!slot) return fail(std::move(slot.error()));
        auto* payload = std::get_if<NamespacePayload>(&(*slot)->object);
        if (!payload) return fail(PyError::unsupported("invalid scope reference"));
        Namespace& ns = *payload->scope;
        if (auto i = Namespace::slot_index(ns.slot_names.get(), s); i && *i < ns.slots.size()) {
            ns.slots[*i] = v;
            return {};
        }
        if (Value* e = ns.get(s)) {
            *e = v;
            return {};
        }
        if (!ns.parent || ns.linked()) break;
        scope = *ns.parent;
    }
    return fail(PyError::unsupported(fmt::format("no binding for nonlocal {} found", ctx.heap.symbols.name_of(s))));
}

// The class called by `raise C`: instantiated here so the raise sees an instance.
PyStatus instantiate_raised_class(RuntimeContext& ctx, const Cursor& cursor) {
    ExecState& st = ctx.exec;
    if (st.values.size() <= cursor.value_base) return {};
    Value top = st.values.back();
    const HeapSlot* slot = ctx.heap.get_if_object(top);
    if (!slot || slot->kind() != HeapObjectKind::Class) return {};
    TRY_ASSIGN(instance, vm::call_immediate(ctx, top, {}, {}));
    st.values.back() = instance;
    return {};
}

PyResult<StepOutcome> execute_other(RuntimeContext& ctx, Cursor& cursor, const Instruction& in, std::uint64_t& steps) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    const CodeObject& code = *cursor.code;
    Frame& frame = st.frames.back();
    auto push = [&](Value v) { st.values.push_back(v); };
    const StepOutcome next = StepOutcome::of(StepOutcome::Next);
    switch (in.op) {
        case PyOpcode::LoadName: {
            if (heap.symbols.name_of(in.a) == "__class__") {
                auto pair = vm::load_dunder_class(ctx);
                if (!pair) return fail(PyError::unsupported("__class__ is only defined inside a class method body"));
                push(pair->first);
                return next;
            }
            TRY_ASSIGN(load, scope_load_symbol(heap, frame.scope, in.a, own_first_scope(frame)));
            if (load.value) {
                push(*load.value);
                return next;
            }
            if (load.unbound)
                return fail(PyError::exception(
                    "NameError", fmt::format("cannot access free variable '{}' where it is not associated with a value "
                                             "in enclosing scope", heap.symbols.name_of(in.a))));
            if (load.linked.is_present()) {
                TRY_ASSIGN(d, vm::linked_dict_get(ctx, load.linked, in.a));
                if (d) {
                    push(*d);
                    return next;
                }
            }
            if (frame.class_body || frame.scope != frame.globals) {
                auto ns = scope_of(heap, frame.globals);
                if (ns && (*ns)->linked()) {
                    TRY_ASSIGN(d, vm::linked_dict_get(ctx, (*ns)->linked_dict(), in.a));
                    if (d) {
                        push(*d);
                        return next;
                    }
                } else if (ns) {
                    if (const Value* g = (*ns)->get(in.a)) {
                        push(heap.clone_value(*g));
                        return next;
                    }
                }
            }
            TRY_DO(vm::push_builtin_name(ctx, in.a));
            return next;
        }
        case PyOpcode::StoreName:
        case PyOpcode::StoreGlobal: {
            TRY_ASSIGN(v, pop_value(st, cursor));
            heap.push_root(v);
            Value target = in.op == PyOpcode::StoreName && frame.own_scope ? frame.scope : frame.globals;
            TRY_DO(vm::store_scope_name(ctx, target, in.a, v));
            return next;
        }
        case PyOpcode::StoreEnclosing: {
            TRY_ASSIGN(v, pop_value(st, cursor));
            heap.push_root(v);
            TRY_ASSIGN(scope, enclosing_scope(ctx, in.b));
            if (scope.is_absent()) return fail(PyError::unsupported("invalid enclosing scope hop count"));
            TRY_DO(vm::store_scope_name(ctx, scope, in.a, v));
            return next;
        }
        case PyOpcode::StoreNonlocal: {
            TRY_ASSIGN(v, pop_value(st, cursor));
            TRY_DO(store_nonlocal(ctx, in.a, v));
            return next;
        }
        case PyOpcode::DeleteName:
        case PyOpcode::DeleteGlobal: {
            if (in.op == PyOpcode::DeleteName && in.flag == kDeleteNonlocal) {
                TRY_DO(delete_nonlocal(ctx, in.a));
                return next;
            }
            Value target = in.op == PyOpcode::DeleteName && frame.own_scope ? frame.scope : frame.globals;
            TRY_DO(vm::delete_scope_name(ctx, target, in.a));
            return next;
        }
        case PyOpcode::DeleteFast: {
            TRY_DO(vm::unbind_local_slot(ctx, in.a));
            return next;
        }
        case PyOpcode::LoadAttr: {
            TRY_ASSIGN(obj, pop_value(st, cursor));
            heap.push_root(obj);
            TRY_ASSIGN(v, vm::load_attribute(ctx, obj, in.a));
            push(v);
            return next;
        }
        case PyOpcode::LoadMethod: {
            TRY_ASSIGN(obj, pop_value(st, cursor, true));
            heap.push_root(obj);
            TRY_ASSIGN(pair, vm::load_method(ctx, obj, in.a));
            push(pair.first);
            push(pair.second);
            return next;
        }
        case PyOpcode::StoreAttr: {
            TRY_ASSIGN(obj, pop_value(st, cursor));
            TRY_ASSIGN(v, pop_value(st, cursor));
            heap.push_root(obj), heap.push_root(v);
            TRY_DO(vm::store_attribute(ctx, obj, in.a, v));
            return next;
        }
        case PyOpcode::DeleteAttr: {
            TRY_ASSIGN(obj, pop_value(st, cursor));
            heap.push_root(obj);
            TRY_DO(vm::delete_attribute(ctx, obj, in.a));
            return next;
        }
        case PyOpcode::LoadSubscr: {
            TRY_ASSIGN(key, pop_value(st, cursor));
            TRY_ASSIGN(container, pop_value(st, cursor));
            heap.push_root(key), heap.push_root(container);
            TRY_ASSIGN(v, vm::subscript(ctx, container, key));
            push(v);
            return next;
        }
        case PyOpcode::StoreSubscr: {
            TRY_ASSIGN(key, pop_value(st, cursor));
            TRY_ASSIGN(container, pop_value(st, cursor));
            TRY_ASSIGN(v, pop_value(st, cursor));
            heap.push_root(key), heap.push_root(container), heap.push_root(v);
            TRY_DO(vm::store_subscript(ctx, container, key, v));
            return next;
        }
        case PyOpcode::DeleteSubscr: {
            TRY_ASSIGN(key, pop_value(st, cursor));
            TRY_ASSIGN(container, pop_value(st, cursor));
            heap.push_root(key), heap.push_root(container);
            TRY_DO(vm::delete_subscript(ctx, container, key));
            return next;
        }
        case PyOpcode::BuildSlice: {
            Value parts[3] = {Value::none(), Value::none(), Value::none()};
            for (int i = 2; i >= 0; --i) {
                if (!(in.flag & (1 << i))) continue;
                TRY_ASSIGN(v, pop_value(st, cursor));
                parts[i] = v;
            }
            TRY_ASSIGN(s, heap.allocate_object(SlicePayload{parts[0], parts[1], parts[2]}, ctx.roots, ctx.machine.meter));
            push(s);
            return next;
        }
        case PyOpcode::BuildList:
        case PyOpcode::BuildTuple:
        case PyOpcode::BuildSet: {
            TRY_ASSIGN(items, in.op == PyOpcode::BuildSet ? pop_values(st, cursor, in.a) : pop_items(heap, st, cursor, in.a));
            for (const Value& v : items) heap.push_root(v);
            PyResult<Value> r = in.op == PyOpcode::BuildList    ? vm::new_list(ctx, std::move(items))
                                : in.op == PyOpcode::BuildTuple ? vm::new_tuple(ctx, std::move(items))
                                                                : vm::new_set(ctx, items, false);
            if (!r) return fail(std::move(r.error()));
            push(*r);
            return next;
        }
        case PyOpcode::BuildDict: return build_dict(ctx, cursor, code, in.a);
        case PyOpcode::BuildUnpacked: return build_unpacked(ctx, cursor, code, in);
        case PyOpcode::UnpackSequence: return unpack_sequence(ctx, cursor, in);
        case PyOpcode::MakeFunction: {
            const FunctionInfo& info = code.functions.at(in.a);
            if (st.values.size() - cursor.value_base < info.default_count)
                return fail(PyError::unsupported("invalid bytecode stack effect while creating function"));
            TRY_ASSIGN(defaults, pop_values(st, cursor, info.default_count));
            for (const Value& v : defaults) heap.push_root(v);
            TRY_ASSIGN(f, vm::make_function(ctx, info, std::move(defaults)));
            push(f);
            return next;
        }
        case PyOpcode::MakeClass: {
            const ClassInfo& info = code.classes.at(in.a);
            Value metaclass = Value::absent();
            if (info.has_metaclass) {
                TRY_ASSIGN(m, pop_value(st, cursor));
                metaclass = m;
            }
            TRY_ASSIGN(bases, pop_values(st, cursor, info.base_count));
            for (const Value& v : bases) heap.push_root(v);
            heap.push_root(metaclass);
            if (steps != 0) {
                ctx.machine.meter.charge_cpu(steps);
                steps = 0;
            }
            sync_cursor(cursor, st);
            TRY_ASSIGN(cls, vm::make_class(ctx, info, std::move(bases), metaclass));
            push(cls);
            return next;
        }
        case PyOpcode::FormatValue: {
            const FormatFieldInfo& f = code.format_fields.at(in.a);
            TRY_ASSIGN(v, pop_value(st, cursor));
            heap.push_root(v);
            TRY_ASSIGN(text, vm::format_field(ctx, v, f.conversion, f.spec));
            push(text);
            return next;
        }
        case PyOpcode::GetIter: {
            TRY_ASSIGN(v, pop_value(st, cursor));
            heap.push_root(v);
            TRY_ASSIGN(it, vm::get_iterator(ctx, v));
            push(it);
            return next;
        }
        case PyOpcode::UnaryOp: {
            TRY_ASSIGN(a, pop_value(st, cursor));
            heap.push_root(a);
            auto fast = unary_fast(heap, in.flag, a);
            if (!fast) return fail(std::move(fast.error()));
            if (*fast) {
                push(**fast);
                return next;
            }
            TRY_ASSIGN(r, vm::unary_operation(ctx, in.flag, a));
            push(r);
            return next;
        }
        case PyOpcode::ExprStatement: {
            TRY_ASSIGN(v, pop_value(st, cursor));
            // Only the interactive input's own statements echo, not those of the modules it
            // imports or the functions it calls.
            if (ctx.echo && !v.is_none() && st.frames.size() == 1) {
                heap.push_root(v);
                TRY_ASSIGN(text, vm::repr_text(ctx, v));
                text += '\n';
                TRY_DO(vm::write_stdout(ctx, text));
            }
            return next;
        }
        case PyOpcode::Halt: {
            if (frame.kind.tag == FrameKindTag::Call) {
                vm::pop_frame(st);
                push(Value::none());
                return StepOutcome::of(StepOutcome::Refresh);
            }
            sync_cursor(cursor, st);
            return StepOutcome::of(StepOutcome::Halt);
        }
        case PyOpcode::RaiseSyntaxError:
            return fail(PyError::unsupported(code.syntax_messages.at(in.a)));
        case PyOpcode::RaiseAssertionError: sync_cursor(cursor, st); return vm::raise_assertion_error(ctx);
        case PyOpcode::SetupExcept:
            st.handlers.push_back(HandlerRecord{in.a, st.values.size(), st.active_exceptions.size()});
            return next;
        case PyOpcode::PopBlock:
            if (st.handlers.size() <= frame.handler_base) {
                // Not raised inside the program: the slice ends with it.
                return fail(PyError::unsupported("invalid bytecode exception handler"));
            }
            st.handlers.pop_back();
            return next;
        case PyOpcode::ExceptionMatch: {
            if (st.active_exceptions.empty()) return fail(no_active_exception());
            if (!in.flag) {
                push(Value::from_bool(true));
                return next;
            }
            TRY_ASSIGN(type, pop_value(st, cursor));
            heap.push_root(type);
            TRY_ASSIGN(m, vm::exception_matches_spec(ctx, type, heap.clone_value(st.active_exceptions.back())));
            push(Value::from_bool(m));
            return next;
        }
        case PyOpcode::PopExcept:
            if (st.active_exceptions.size() <= frame.exc_base) return fail(no_active_exception());
            st.active_exceptions.pop_back();
            // The name of an `except ... as name` clause; a name the handler deleted is no error.
            if (in.flag != 0) TRY_DO(vm::unbind_handler_name(ctx, in));
            return next;
        case PyOpcode::Reraise:
            if (st.active_exceptions.empty()) return fail(no_active_exception());
            st.pending_exception = heap.clone_value(st.active_exceptions.back());
            st.reraising = true;
            return fail(PyError::raised());
        case PyOpcode::Raise: {
            if (in.flag) TRY_DO(instantiate_raised_class(ctx, cursor));
            PyError raised = raise_exception(vm::interp(ctx), ctx.machine.meter, in.flag != 0, nullptr);
            if (in.flag && raised.is_raised_marker()) TRY_DO(record_exception_context(ctx, true));
            return fail(std::move(raised));
        }
        case PyOpcode::RaiseFrom: {
            if (st.values.size() < std::size_t(cursor.value_base) + 2) return fail(stack_effect_error());
            Value cause = st.values.back();
            st.values.pop_back();
            TRY_DO(instantiate_raised_class(ctx, cursor));
            st.values.push_back(cause);
            TRY_DO(instantiate_raised_class(ctx, cursor));
            PyError raised = raise_exception_from_statement(ctx);
            if (raised.is_raised_marker()) TRY_DO(record_exception_context(ctx, true));
            return fail(std::move(raised));
        }
        case PyOpcode::WithEnter: sync_cursor(cursor, st); return vm::with_enter(ctx);
        case PyOpcode::WithExit: sync_cursor(cursor, st); return vm::with_exit(ctx);
        case PyOpcode::WithExceptExit: sync_cursor(cursor, st); return vm::with_except_exit(ctx);
        case PyOpcode::ImportModule: sync_cursor(cursor, st); TRY_DO(vm::import_module(ctx, std::string(heap.symbols.name_of(in.a)), in.flag)); return next;
        case PyOpcode::ImportFrom: sync_cursor(cursor, st); TRY_DO(vm::import_from(ctx, in.a)); return next;
        case PyOpcode::ImportStar: sync_cursor(cursor, st); TRY_DO(vm::import_star(ctx)); return next;
        case PyOpcode::YieldValue: {
            TRY_ASSIGN(v, pop_value(st, cursor));
            sync_cursor(cursor, st);
            return vm::yield_value(ctx, v, cursor.ip + 1);
        }
        case PyOpcode::YieldFrom: sync_cursor(cursor, st); return vm::yield_from(ctx, cursor.ip, in.a);
        case PyOpcode::ResumeAwait: return vm::resume_await(ctx);
        case PyOpcode::AsyncWithExceptExit: sync_cursor(cursor, st); return vm::async_with_except_exit(ctx);
        case PyOpcode::AsyncWithExceptResult: return vm::async_with_except_result(ctx);
        default:
            return fail(PyError::unsupported(
                fmt::format("instruction {} is not supported by the interpreter yet", opcode_name(in.op))));
    }
}

}  // namespace

}  // namespace tw::py
