// The special-method stage and the fallback of rich comparison, and the metaclass hooks of
// isinstance() and issubclass().
#include "python/vm/comparison.h"

#include <fmt/format.h>

#include <tuple>

#include "base/panic.h"

#include "python/heap/heap.h"
#include "python/objects/value_access.h"
#include "python/vm/attributes.h"
#include "python/vm/call.h"
#include "python/vm/classes.h"
#include "python/vm/native_runtime.h"
#include "python/vm/engine.h"
#include "python/vm/native_runtime.h"
#include "python/vm/protocols.h"
#include "python/vm/try.h"

namespace tw::py::vm {

namespace {

constexpr const auto& kForward = kComparisonSlots;
constexpr std::uint8_t kReflected[] = {0, 1, 4, 5, 2, 3};
constexpr std::string_view kText[] = {"==", "!=", "<", "<=", ">", ">=", "in", "not in", "is", "is not"};

// The method a program class (or a program class it derives from) defines for the slot; the
// builtin values were compared before this stage, so builtin slots are not consulted.
PyResult<std::optional<Value>> program_method(RuntimeContext& ctx, Value v, DunderSlot slot) {
    return class_dunder_of(ctx, v, slot);
}

// A method's answer: none for a missing method or NotImplemented.
PyResult<std::optional<Value>> answer(RuntimeContext& ctx, Value receiver, DunderSlot slot, Value other) {
    TRY_ASSIGN(method, program_method(ctx, receiver, slot));
    if (!method) return std::optional<Value>();
    Value args[2] = {receiver, other};
    TRY_ASSIGN(r, call_immediate(ctx, *method, args, {}));
    if (is_not_implemented(r)) return std::optional<Value>();
    ctx.heap.push_root(r);
    return std::optional(r);
}

// Whether `!=` on `v` falls back to its `__eq__`, negated: true unless its class derives from a
// builtin type, whose own `__ne__` compares the contents instead.
PyResult<bool> ne_falls_back_to_eq(RuntimeContext& ctx, Value v) {
    Interpreter& in = interp(ctx);
    TRY_ASSIGN(cls, instance_class_value(ctx.heap, in.types, v));
    if (!cls) return true;
    const ClassRecord* rec = class_record_of(ctx.heap, *cls);
    return !rec || rec->layout >= kObjectLayout;
}

// `__eq__` of `receiver` against `other`, for the negated `!=`: none when the receiver's class
// has a builtin `__ne__` or no answer.
PyResult<std::optional<Value>> eq_for_ne(RuntimeContext& ctx, Value receiver, Value other) {
    TRY_ASSIGN(falls_back, ne_falls_back_to_eq(ctx, receiver));
    if (!falls_back) return std::optional<Value>();
    return answer(ctx, receiver, DunderSlot::Equal, other);
}

// `!=` answered by negating the left operand's `__eq__`, else the right one's: none when neither
// answers.
PyResult<std::optional<Value>> ne_by_negated_eq(RuntimeContext& ctx, Value a, Value b) {
    TRY_ASSIGN(eq, eq_for_ne(ctx, a, b));
    if (!eq) {
        TRY_ASSIGN(back, eq_for_ne(ctx, b, a));
        eq = back;
    }
    if (!eq) return std::optional<Value>();
    TRY_ASSIGN(t, py_is_true(ctx, *eq));
    return std::optional(Value::from_bool(!t));
}

// The mark of the dunder sites that remember `binds_neither` for a program class's instances.
constexpr std::uint32_t kBindsNeitherSite = 0xFFFFFF00u;

// The dunder site that remembers `binds_neither` for the instances of type `t` (whose names'
// first is `first`), or null: at a slot number past every real one, so that it never takes the
// place of the same type's own __eq__ site (the two would evict each other at every `==`).
const Interpreter::DunderSite* binds_neither_site(const Interpreter& in, TypeId t, Symbol first) {
    const Interpreter::DunderSite* site = in.find_dunder_site(t, kDunderSlotCount, in.type_site_key(t), kBindsNeitherSite);
    return site && site->kind == (first << 1 | 1) ? site : nullptr;
}

// Whether no class of the value binds either name: true for a value that is no instance of a
// program class, or whose class and bases bind neither; false when unsure. The answer for an
// instance of a program class is its type's, remembered until a class attribute changes; its
// class is rooted as the lookup roots it.
bool binds_neither(RuntimeContext& ctx, Value v, Symbol first, Symbol second) {
    Interpreter& in = interp(ctx);
    const HeapSlot* s = ctx.heap.get_if_object(v);
    const bool remembers = s && s->kind() == HeapObjectKind::Object && s->type_id >= kFirstProgramType;
    const TypeId type = remembers ? s->type_id : 0;
    if (remembers)
        if (const Interpreter::DunderSite* site = binds_neither_site(in, type, first)) {
            ctx.heap.push_root(site->cls);
            return site->value.as_bool();
        }
    auto cls = special_method_class_value(ctx.heap, in.types, v);
    if (!cls) return false;
    if (!*cls) return true;
    const ClassRecord* rec = class_record_of(ctx.heap, **cls);
    if (!rec) return true;
    auto binds = [&](const ClassRecord& r) { return r.namespace_.get(first) || r.namespace_.get(second); };
    bool neither = !binds(*rec);
    for (std::size_t i = 0; neither && i < rec->mro.size(); ++i)
        if (const ClassRecord* r = class_record_of(ctx.heap, rec->mro[i]); r && binds(*r)) neither = false;
    if (remembers)
        in.dunder_site_to_fill(type, kDunderSlotCount, kBindsNeitherSite) =
            Interpreter::DunderSite{in.type_site_key(type), kBindsNeitherSite, first << 1 | 1, **cls,
                                    Value::from_bool(neither)};
    return neither;
}

}  // namespace

bool is_exact_str(const Heap& heap, Value v) {
    if (v.is_inline_str()) return true;
    const HeapSlot* s = heap.get_if_object(v);
    return s && s->kind() == HeapObjectKind::Str && s->type_id == type_id(BuiltinType::String);
}

PyResult<std::optional<Value>> compare_forward_method(RuntimeContext& ctx, std::uint8_t op, Value a) {
    return program_method(ctx, a, kForward[op]);
}

PyResult<Value> compare_same_class(RuntimeContext& ctx, std::uint8_t op, Value a, Value b, std::optional<Value> forward,
                                   const PlainCallee* target) {
    expect(op >= 2 && op <= 5, "compare_same_class: an ordering operator");
    ctx.heap.push_root(a), ctx.heap.push_root(b);
    if (forward) {
        Value args[2] = {a, b};
        TRY_ASSIGN(r, target ? plain_immediate_call(ctx, *forward, *target, args) : call_immediate(ctx, *forward, args, {}));
        if (r.is_bool() || !is_not_implemented(r)) {
            ctx.heap.push_root(r);
            return r;
        }
    }
    return compare_same_class_reflected(ctx, op, a, b);
}

PyResult<Value> compare_same_class_reflected(RuntimeContext& ctx, std::uint8_t op, Value a, Value b) {
    TRY_ASSIGN(r, answer(ctx, b, kForward[kReflected[op]], a));
    if (r) return *r;
    return compare_fallback(ctx, op, a, b);
}

PyResult<std::optional<Value>> compare_dunder(RuntimeContext& ctx, std::uint8_t op, Value a, Value b) {
    if (op > 5) return std::optional<Value>();
    // Two plain instances of program classes are neither registered values nor arrays.
    const HeapSlot* oa = ctx.heap.get_if_object(a);
    const HeapSlot* ob = ctx.heap.get_if_object(b);
    const bool instances = oa && ob && oa->kind() == HeapObjectKind::Object && ob->kind() == HeapObjectKind::Object;
    // Registered value kinds (numpy scalars and dtypes): their comparison operators, then the
    // reflected ones of the other operand.
    if (!instances) {
        EngineRuntime rt(ctx);
        constexpr std::size_t kFirstComparison = 34;  // __eq__ in kValueKindOperators
        for (const auto& [receiver, other, slot] :
             {std::tuple{a, b, std::size_t(op)}, std::tuple{b, a, std::size_t(kReflected[op])}}) {
            const ValueKindDef* kind = rt.registered_kind_of(receiver);
            if (!kind || !kind->operators[kFirstComparison + slot]) continue;
            auto fn = reinterpret_cast<KindBinaryFn>(kind->operators[kFirstComparison + slot]);
            TRY_ASSIGN(r, fn(rt, receiver, other));
            if (r) return r;
        }
    }
    Interpreter& in = interp(ctx);
    // Arrays: the comparison slots of numpy.ndarray, then the reflected ones of the other operand.
    for (const auto& [receiver, other, slot] :
         {std::tuple{a, b, std::size_t(op)}, std::tuple{b, a, std::size_t(kReflected[op])}}) {
        if (instances) break;
        const HeapSlot* s = ctx.heap.get_if_object(receiver);
        if (!s || s->kind() != HeapObjectKind::NativeObject || s->type_id != type_id(BuiltinType::Array)) continue;
        TRY_ASSIGN(entry, in.types.slot(s->type_id, kForward[slot]));
        if (!entry || entry->kind != SlotKind::Binary) continue;
        EngineRuntime rt(ctx);
        TRY_ASSIGN(r, entry->as_binary()(rt, receiver, other));
        if (r) return r;
    }
    // == and != of values whose classes define neither method: nothing to call, nothing charged.
    if (op <= 1) {
        const auto& dunders = in.types.dunder_symbols();
        const Symbol eq = dunders[std::size_t(DunderSlot::Equal)], ne = dunders[std::size_t(DunderSlot::NotEqual)];
        if (binds_neither(ctx, a, eq, ne) && binds_neither(ctx, b, eq, ne)) return std::optional<Value>();
    }
    const DunderSlot forward = kForward[op], reflected = kForward[kReflected[op]];
    bool priority = false;
    // Two live objects of one type (read from their slots, found again: the calls above may have
    // moved them) give no priority.
    const HeapSlot* sa = ctx.heap.get_if_object(a);
    const HeapSlot* sb = ctx.heap.get_if_object(b);
    const bool same_type = sa && sb && sa->type_id == sb->type_id;
    TRY_ASSIGN(ta, same_type ? PyResult<TypeId>(sa->type_id) : py_type_id_of(ctx.heap, in.types, a));
    TRY_ASSIGN(tb, same_type ? PyResult<TypeId>(sb->type_id) : py_type_id_of(ctx.heap, in.types, b));
    if (ta != tb) {
        TRY_ASSIGN(sub, in.types.is_subtype(tb, ta));
        if (sub) {
            TRY_ASSIGN(method, program_method(ctx, b, reflected));
            priority = method.has_value();
        }
    }
    if (priority) {
        TRY_ASSIGN(r, answer(ctx, b, reflected, a));
        if (r) return r;
    }
    TRY_ASSIGN(f, answer(ctx, a, forward, b));
    if (f) return f;
    if (!priority) {
        TRY_ASSIGN(r, answer(ctx, b, reflected, a));
        if (r) return r;
    }
    if (op == 1) return ne_by_negated_eq(ctx, a, b);
    return std::optional<Value>();
}

PyResult<Value> compare_after_forward(RuntimeContext& ctx, std::uint8_t op, Value a, Value b) {
    // compare_dunder's steps after the forward method when no operand goes first (one type).
    TRY_ASSIGN(r, answer(ctx, b, kForward[kReflected[op]], a));
    if (r) return *r;
    if (op == 1) {
        TRY_ASSIGN(ne, ne_by_negated_eq(ctx, a, b));
        if (ne) return *ne;
    }
    return compare_fallback(ctx, op, a, b);
}

PyResult<Value> compare_operation_entering(RuntimeContext& ctx, std::uint8_t op, Value a, Value b, InitEntry& entry) {
    Heap& heap = ctx.heap;
    const HeapSlot* sa = heap.get_if_object(a);
    const HeapSlot* sb = sa ? heap.get_if_object(b) : nullptr;
    if (op > 5 || !sb || sa->type_id != sb->type_id || sa->type_id < kFirstProgramType ||
        sa->kind() != HeapObjectKind::Object || sb->kind() != HeapObjectKind::Object)
        return compare_operation(ctx, op, a, b);
    // compare_operation's and compare_dunder's steps for such operands: `==` and `!=` by
    // identity when their class binds neither method, else the left one's method (one type: no
    // reflected method goes first), then what follows it.
    heap.push_root(a), heap.push_root(b);
    if (op <= 1) {
        if (const std::optional<Value> same = plain_instances_identity(ctx, op, a, b, sa, sb)) return *same;
        const auto& dunders = interp(ctx).types.dunder_symbols();
        const Symbol eq = dunders[std::size_t(DunderSlot::Equal)], ne = dunders[std::size_t(DunderSlot::NotEqual)];
        if (binds_neither(ctx, a, eq, ne) && binds_neither(ctx, b, eq, ne)) return compare_fallback(ctx, op, a, b);
    }
    TRY_ASSIGN(method, program_method(ctx, a, kForward[op]));
    if (method) {
        Value args[2] = {a, b};
        if (enter_immediate_call(ctx, *method, args, entry)) {
            entry.end = InitEntry::End::Compare;
            entry.op = op;
            entry.left = a, entry.right = b;
            return Value::none();
        }
        TRY_ASSIGN(r, call_immediate(ctx, *method, args, {}));
        if (!is_not_implemented(r)) {
            heap.push_root(r);
            return r;
        }
    }
    return compare_after_forward(ctx, op, a, b);
}

namespace {

// What `binds_neither` remembers about __eq__ and __ne__ for the instances of type `t`: the
// site, when their class binds neither; null when nothing is remembered or the class binds one.
const Interpreter::DunderSite* remembered_plain_equality(Interpreter& in, TypeId t) {
    const Symbol eq = in.types.dunder_symbols()[std::size_t(DunderSlot::Equal)];
    const Interpreter::DunderSite* site = binds_neither_site(in, t, eq);
    if (!site || !site->value.as_bool()) return nullptr;
    return site;
}

}  // namespace

bool plain_equality_known(Interpreter& in, TypeId t) { return remembered_plain_equality(in, t) != nullptr; }

const Interpreter::DunderSite* remembered_binds_one(Interpreter& in, TypeId t) {
    const Symbol eq = in.types.dunder_symbols()[std::size_t(DunderSlot::Equal)];
    const Interpreter::DunderSite* site = binds_neither_site(in, t, eq);
    if (!site || site->value.as_bool()) return nullptr;
    return site;
}

std::optional<Value> plain_instances_identity(RuntimeContext& ctx, std::uint8_t op, Value a, Value b,
                                              const HeapSlot* sa, const HeapSlot* sb) {
    Interpreter& in = interp(ctx);
    const Interpreter::DunderSite* ra = remembered_plain_equality(in, sa->type_id);
    const Interpreter::DunderSite* rb = ra ? remembered_plain_equality(in, sb->type_id) : nullptr;
    if (!rb) return std::nullopt;
    // binds_neither roots each operand's class when it answers from what it remembers.
    ctx.heap.push_root(ra->cls);
    ctx.heap.push_root(rb->cls);
    return Value::from_bool(values_identical(a, b) == (op == 0));
}

PyResult<std::optional<bool>> plain_instances_equal(RuntimeContext& ctx, Value a, Value b) {
    Heap& heap = ctx.heap;
    const HeapSlot* sa = heap.get_if_object(a);
    const HeapSlot* sb = sa ? heap.get_if_object(b) : nullptr;
    if (!sb || sa->type_id != sb->type_id || sa->type_id < kFirstProgramType || sa->kind() != HeapObjectKind::Object ||
        sb->kind() != HeapObjectKind::Object || !ctx.interpreter)
        return std::optional<bool>();
    Interpreter& in = *ctx.interpreter;
    const TypeId type = sa->type_id;
    // What compare_dunder's check remembers (the class binds one of the two methods), then what
    // class_dunder_of remembers for __eq__: a plain function of exactly the two operands.
    const Interpreter::DunderSite* binds = remembered_binds_one(in, type);
    if (!binds) return std::optional<bool>();
    constexpr auto kEq = std::uint32_t(DunderSlot::Equal);
    const Interpreter::DunderSite* site = in.find_dunder_site(type, kEq, in.type_site_key(type), kEq);
    if (!site || site->kind != 1) return std::optional<bool>();
    // The function call_immediate enters at once (plain_callee's test for a function itself).
    const FunctionRecord* rec = exact_plain_record(heap, site->value, 2);
    if (!rec) return std::optional<bool>();
    // compare_operation's roots (the operands), the class binds_neither roots, the class and the
    // method class_dunder_of roots (all heap objects); then the call as call_immediate enters it.
    heap.push_root_handle(a.handle()), heap.push_root_handle(b.handle());
    heap.push_root(binds->cls);
    heap.push_root(site->cls);
    heap.push_root_handle(site->value.handle());
    const Value args[2] = {a, b};
    TRY_ASSIGN(r, exact_plain_call(ctx, *rec, site->value, args));
    if (r.is_bool()) [[likely]]
        return std::optional(r.as_bool());
    Value answered = r;
    if (is_not_implemented(r)) {
        TRY_ASSIGN(rest, compare_after_forward(ctx, 0, a, b));
        answered = rest;
    } else {
        heap.push_root(r);
    }
    if (answered.is_bool()) return std::optional(answered.as_bool());
    TRY_ASSIGN(t, truth(ctx, answered));
    return std::optional(t);
}

PyResult<Value> compare_fallback(RuntimeContext& ctx, std::uint8_t op, Value a, Value b) {
    if (op == 0) return Value::from_bool(values_identical(a, b));
    if (op == 1) return Value::from_bool(!values_identical(a, b));
    TRY_ASSIGN(na, type_name(ctx, a));
    TRY_ASSIGN(nb, type_name(ctx, b));
    return fail(PyError::type_error(fmt::format("'{}' not supported between instances of '{}' and '{}'",
                                                kText[std::min<std::size_t>(op, 9)], na, nb)));
}

PyResult<std::optional<bool>> call_instance_check_hook(RuntimeContext& ctx, Value cls, std::string_view hook,
                                                        Value other) {
    const HeapSlot* s = ctx.heap.get_if_object(cls);
    if (!s || s->kind() != HeapObjectKind::Class) return std::optional<bool>();
    const Value meta = std::get<ClassPayload>(s->object).record->metaclass;
    const HeapSlot* m = ctx.heap.get_if_object(meta);
    if (!m || m->kind() != HeapObjectKind::Class) return std::optional<bool>();
    TRY_ASSIGN(hit, py_mro_lookup(ctx, meta, ctx.heap.symbols.lookup(hook)));
    if (!hit) return std::optional<bool>();
    TRY_ASSIGN(bound, py_descriptor_get(ctx, hit->value, cls, meta, hit->owner));
    ctx.heap.push_root(bound);
    TRY_ASSIGN(r, call_value(ctx, bound, std::span<const Value>(&other, 1)));
    ctx.heap.push_root(r);
    TRY_ASSIGN(t, py_is_true(ctx, r));
    return std::optional(t);
}

}  // namespace tw::py::vm
