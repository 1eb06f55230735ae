#include "python/vm/method_calls.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/panic.h"
#include "base/sat.h"
#include "kernel/machine.h"
#include "python/compiler/code.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/heap/scope_take.h"
#include "python/heap/simple_keys.h"
#include "python/number/hash.h"
#include "python/types/mapping_types.h"
#include "python/vm/dict_calls.h"
#include "python/vm/exec_state.h"
#include "python/vm/fused_append.h"
#include "python/vm/iterating_calls.h"
#include "python/vm/sequences.h"

namespace tw::py {
const NativeClass& set_native_class();
}

namespace tw::py::vm {

namespace {

// The value of a builtin type's method, as the type's attribute holds it.
Value native_method_value(const NativeClass& type, std::string_view name) {
    for (const NativeFunction& row : type.functions)
        if (row.name == name) return intern_static_definition(StaticDefinition::of_native_method(&row));
    panic(fmt::format("the builtin type has a method {}", name));
}

}  // namespace

const Value& list_append_value() {
    static const Value append = native_method_value(list_native_class(), "append");
    return append;
}

const Value& set_add_value() {
    static const Value add = native_method_value(set_native_class(), "add");
    return add;
}

namespace {

// Whether the headers between the fused load, swap and call have nothing to do: no roots or
// native charges to drop, nothing to forget, no deadline to look at.
[[gnu::always_inline]] inline bool headers_are_quiet(const RuntimeContext& ctx) {
    return !ctx.heap.holds_above(ctx.scope_depth) && ctx.interpreter && !ctx.interpreter->fresh_str.is_present() &&
           !ctx.exec.deadline.armed;
}

// How set.add would find `item` in a set's table without running Python code: its hash, the
// units hashing it charges, and the lookup decided by bits. False for other items and whenever
// some candidate needs a real ==. Filled in place, field by field: an add runs on every step of a
// set comprehension.
struct PlainAdd {
    std::uint64_t hash;
    std::uint64_t hash_units;
    std::uint64_t compared;
    FoundSlot slot;
};
[[gnu::always_inline]] inline bool plain_add(const SetTable& table, Value item, PlainAdd& r) {
    if (item.is_int()) {
        auto h = small_int_hash(item.as_int());
        if (!h) return false;
        r.hash = *h;
        r.hash_units = 0;
    } else if (item.is_inline_str()) {
        const std::string_view text = item.inline_str();
        r.hash = std::uint64_t(py_hash_str(text));
        r.hash_units = str_hash_units(text.size());
    } else {
        return false;
    }
    SimpleFind found;
    if (!find_simple_into(table, r.hash, item, found)) return false;
    r.compared = found.compared;
    r.slot = found.slot;
    return true;
}

const SetTable* set_table(const HeapSlot* s) {
    const auto* p = s ? std::get_if<SetPayload>(&s->object) : nullptr;
    return p ? p->table.get() : nullptr;
}

// A set's add of `item` to the live `set` when nothing is held: the load's lookup and bound
// method, the steps up to the call and the call's own from `charged_mark` to `at_call`, the hash
// and the candidates looked at, charged with the memory of the bound method (made and dropped
// unbuilt) and of the new entry, if any; an item the set holds already leaves it as it is. False,
// with nothing changed, when some step could run Python code or a charge could be refused or a
// collection is due.
[[gnu::always_inline]] inline bool add_plainly(RuntimeContext& ctx, const SiteEntry& load, const HeapSlot* set,
                                               Value item, std::uint64_t at_call, std::uint64_t charged_mark) {
    const SetTable* table = set_table(set);
    if (!table) return false;
    PlainAdd plain;
    if (!plain_add(*table, item, plain) || !headers_are_quiet(ctx)) return false;
    // Beyond the three instructions: the hash and the candidates looked at.
    const auto work = fused_units(load, plain.hash_units + plain.compared, at_call, charged_mark);
    if (!work) return false;
    // Only the new entry slot at the end changes, if any.
    const bool held = plain.slot.has_value();
    const std::uint64_t tail = ctx.heap.may_be_young(item) ? table->slots.size() : Heap::kStoresNothingYoung;
    HeapSlot* grown =
        ctx.heap.grow_after_dropped_bound_method(set, held ? 0 : kSetEntryBytes, tail, work, ctx.machine.meter);
    if (!grown) return false;
    if (!held) std::get<SetPayload>(grown->object).table->push(SetSlot{plain.hash, item});
    return true;
}

}  // namespace

[[gnu::hot]] bool add_at_once(RuntimeContext& ctx, const SiteEntry& load, const Instruction* in, std::uint64_t after,
                              const Value* top, const Value* floor, const HeapSlot* set, std::uint64_t at_call,
                              std::uint64_t& charged_mark) {
    if (at_call == 0 || top - floor < 2 || !swap_and_call_follow(after, load, in) ||
        !add_plainly(ctx, load, set, top[-2], at_call, charged_mark))
        return false;
    charged_mark = at_call;
    return true;
}

bool set_add_method_at_once(RuntimeContext& ctx, const SiteEntry& load, Value receiver, Value item,
                            std::uint64_t steps) {
    // The load's charges, the steps, the call's unit, the hash and the candidates looked at.
    if (!loads_set_add(load) || !add_plainly(ctx, load, ctx.heap.get_if_object(receiver), item, steps, 0)) return false;
    ctx.exec.values.end()[-1] = Value::none();
    return true;
}

namespace {

// The general call's state after its handler failed: the roots it pushed held, the callee and
// arguments gone.
void fail_as_general_call(RuntimeContext& ctx, Value callee, Value receiver, Value item, bool receiver_first,
                          std::uint64_t at, PyError error, PyResult<StepOutcome>& out) {
    Heap& heap = ctx.heap;
    if (receiver_first) heap.push_root(receiver);
    heap.push_root(item);
    heap.push_root(callee);
    ctx.exec.values.resize(at - 1);
    out = fail(std::move(error));
}

// The rest of `call_set_add` after its charges when the growth may collect.
[[gnu::noinline, gnu::cold]] void set_add_with_collection(RuntimeContext& ctx, Value callee, Value receiver, Value item,
                                                          bool receiver_first, std::uint64_t at, std::uint64_t hash,
                                                          PyResult<StepOutcome>& out) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    auto grown = heap.grow_object_size(receiver, kSetEntryBytes, ctx.roots, ctx.machine.meter);
    if (!grown) return fail_as_general_call(ctx, callee, receiver, item, receiver_first, at, std::move(grown.error()), out);
    SetTable& table = *std::get<SetPayload>((*grown)->object).table;
    std::get<SetPayload>(heap.slot_mut_tail_storing(*grown, table.slots.size(), item).object)
        .table->push(SetSlot{hash, item});
    st.values.resize(at);
    st.values[at - 1] = Value::none();
    out = StepOutcome::of(StepOutcome::Next);
}

// A call of set.add with one item whose hash and lookup run no Python code: the native call's
// charge, stack effect and outcome, and the method's own steps, as `call_list_append`.
[[gnu::noinline]] bool set_add_call(RuntimeContext& ctx, Value callee, std::uint32_t npos, PyResult<StepOutcome>& out) {
    static const Value add = set_add_value();
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    const std::uint64_t at = st.values.size() - npos;
    Value receiver;
    bool receiver_first = false;
    if (callee == add) {
        if (npos != 2) return false;
        receiver = st.values[at];
        receiver_first = true;
    } else {
        if (npos != 1 || !callee.is_object()) return false;
        const HeapSlot* s = heap.resolve(callee.handle());
        const auto* bm = s ? std::get_if<BoundMethodPayload>(&s->object) : nullptr;
        if (!bm || bm->function.is_present() || bm->owner != add) return false;
        receiver = bm->receiver;
    }
    const Value item = st.values.end()[-1];
    const HeapSlot* set = heap.get_if_object(receiver);
    const SetTable* table = set_table(set);
    if (!table) return false;
    PlainAdd plain;
    if (!plain_add(*table, item, plain) || heap.holds_above(ctx.scope_depth)) return false;
    ResourceMeter& meter = ctx.machine.meter;
    if (!meter.charge_cpu(npos)) {
        out = fail(PyError::unsupported(std::string(kResourceLimitText)));
        return true;
    }
    if (!meter.charge_cpu(plain.hash_units) || !meter.charge_cpu(plain.compared)) {
        fail_as_general_call(ctx, callee, receiver, item, receiver_first, at,
                             PyError::unsupported(std::string(kResourceLimitText)), out);
        return true;
    }
    if (!plain.slot) {
        const HeapSlot* grown = heap.grow_without_collection(set, kSetEntryBytes, meter);
        if (!grown) [[unlikely]] {
            set_add_with_collection(ctx, callee, receiver, item, receiver_first, at, plain.hash, out);
            return true;
        }
        // Only the new entry slot at the end changes.
        std::get<SetPayload>(heap.slot_mut_tail_storing(grown, table->slots.size(), item).object)
            .table->push(SetSlot{plain.hash, item});
    }
    Value* const values = st.values.data();
    st.values.set_end(values + at);
    values[at - 1] = Value::none();
    out = StepOutcome::of(StepOutcome::Next);
    return true;
}

// The rest of `call_list_append` after its CPU charge when the growth may collect.
[[gnu::noinline, gnu::cold]] void append_with_collection(RuntimeContext& ctx, Value callee, Value receiver, Value item,
                                                         bool receiver_first, std::uint64_t at,
                                                         PyResult<StepOutcome>& out) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    auto grown = heap.grow_object_size(receiver, kValueSlotBytes, ctx.roots, ctx.machine.meter);
    if (!grown) return fail_as_general_call(ctx, callee, receiver, item, receiver_first, at, std::move(grown.error()), out);
    auto& items = std::get<ListPayload>((*grown)->object).items;
    heap.push_item(std::get<ListPayload>(heap.slot_mut_tail_storing(*grown, items.size(), item).object).items, item);
    st.values.resize(at);
    st.values[at - 1] = Value::none();
    out = StepOutcome::of(StepOutcome::Next);
}

}  // namespace

PyResult<Value> load_cached_native_method(RuntimeContext& ctx, Value obj, const SiteEntry& site) {
    ResourceMeter& meter = ctx.machine.meter;
    Heap& heap = ctx.heap;
    if (!meter.charge_cpu(site.slot)) [[unlikely]]
        return fail(PyError::unsupported(std::string(kResourceLimitText)));
    // The scoped root the general allocation pushes is dropped by the next instruction's header,
    // before anything can collect, and dropping it then refunds nothing else: it can be left
    // out. With other roots or native charges pending, that header's work stays as it was.
    if (heap.holds_above(ctx.scope_depth)) [[unlikely]]
        return new_bound_method(heap, ctx.roots, meter, obj, site.value);
    return heap.allocate_unrooted_bound_method(obj, site.value, ctx.roots, meter);
}

namespace {

// list.pop, list.insert and list.remove as native method values.
struct ListEditMethods {
    Value pop, insert, remove;
    bool has(Value v) const { return v == pop || v == insert || v == remove; }
};
const ListEditMethods& list_edit_methods() {
    static const ListEditMethods methods{native_method_value(list_native_class(), "pop"),
                                         native_method_value(list_native_class(), "insert"),
                                         native_method_value(list_native_class(), "remove")};
    return methods;
}

// The position list.pop takes its item from among `n` into `index`: the last, or that of an int
// index in range (`nargs` 0 or 1); false for any other call, which is the general call's.
[[gnu::always_inline]] inline bool pop_position(std::size_t n, const Value* args, std::size_t nargs,
                                                std::size_t& index) {
    if (nargs > 1 || n == 0 || (nargs == 1 && !args[0].is_int())) return false;
    std::int64_t i = nargs == 1 ? args[0].as_int() : -1;
    if (i < 0) i += std::int64_t(n);
    if (i < 0 || std::uint64_t(i) >= n) return false;
    index = std::size_t(i);
    return true;
}

// The size the list `list` (the live slot of `receiver`) gives back for an item taken out, as
// its shrink gives it.
[[gnu::always_inline]] inline void shrink_after_take(Heap& heap, Value receiver, const HeapSlot* list,
                                                     ResourceMeter& meter) {
    const std::uint64_t spare = list->modeled_size > kSlotBytes ? list->modeled_size - kSlotBytes : 0;
    if (spare != 0) heap.shrink_object_size(receiver, std::min(spare, kValueSlotBytes), meter);
}

// The steps of `method` (one of list_edit_methods()) on the live list `list` (the slot of
// `receiver`) with the `nargs` values at `args`, `npos` the values the call takes: the native
// call's unit per value, then the method's own (the items it looks at and moves, an insert's
// growth, the size a pop or remove gives back), made only when none is refused or collects; the
// call's result in `result`. Anything else (another argument, an index out of range, an item the
// general call might hand over) is the general call's: false, with nothing changed.
[[gnu::always_inline]] inline bool list_edit(Heap& heap, ResourceMeter& meter, const ListEditMethods& methods,
                                             Value method, Value receiver, const HeapSlot* list, const Value* args,
                                             std::uint32_t nargs, std::uint32_t npos, Value& result) {
    const std::size_t n = std::get_if<ListPayload>(&list->object)->items.size();
    if (method == methods.pop) {
        std::size_t index;
        if (!pop_position(n, args, nargs, index)) return false;
        const std::uint64_t work = std::uint64_t(npos) + sat_mul(n - index, kValueSlotBytes) / 64;
        if (!meter.try_charge_cpu(work)) return false;
        std::vector<Value>& items = std::get_if<ListPayload>(&heap.slot_mut_moving_down(list, index).object)->items;
        result = items[index];
        items.erase(items.begin() + std::ptrdiff_t(index));
        shrink_after_take(heap, receiver, list, meter);
    } else if (method == methods.remove) {
        // An int among ints: a unit per item looked at up to the first equal one (their `==`
        // charges nothing), then the items that move. A missing one is the general call's error.
        if (nargs != 1 || !args[0].is_int()) return false;
        const std::vector<Value>& items = std::get_if<ListPayload>(&list->object)->items;
        const std::int64_t x = args[0].as_int();
        std::size_t index = 0;
        for (; index < n; ++index) {
            if (!items[index].is_int()) return false;
            if (items[index].as_int() == x) break;
        }
        if (index == n) return false;
        const std::uint64_t work = std::uint64_t(npos) + (index + 1) + sat_mul(n - index, kValueSlotBytes) / 64;
        if (!meter.try_charge_cpu(work)) return false;
        std::vector<Value>& stored = std::get_if<ListPayload>(&heap.slot_mut_moving_down(list, index).object)->items;
        stored.erase(stored.begin() + std::ptrdiff_t(index));
        shrink_after_take(heap, receiver, list, meter);
        result = Value::none();
    } else {
        if (nargs != 2 || !args[0].is_int() || !appends_plainly(heap, args[1])) return false;
        std::int64_t index = args[0].as_int();
        if (index < 0) index += std::int64_t(n);
        index = std::clamp<std::int64_t>(index, 0, std::int64_t(n));
        // The growth and the work, both or neither: their room found at once.
        const std::uint64_t work = std::uint64_t(npos) + sat_mul(n - std::uint64_t(index), kValueSlotBytes) / 64;
        const HeapSlot* grown = heap.grow_with_work_without_collection(list, kValueSlotBytes, work, meter);
        if (!grown) return false;
        const Value item = args[1];
        // The items from `index` on move up: a recorded tail still holds them.
        std::vector<Value>& items =
            std::get_if<ListPayload>(&heap.slot_mut_tail_storing(grown, std::uint64_t(index), item).object)->items;
        items.insert(items.begin() + std::ptrdiff_t(index), item);
        result = Value::none();
    }
    return true;
}

// The call of `method` (one of list_edit_methods()) on `receiver`, its arguments the last
// `npos - skip` values of the stack (`skip` is 1 when the receiver is the first of the `npos`).
[[gnu::always_inline]] inline bool list_edit_call(RuntimeContext& ctx, const ListEditMethods& methods, Value method,
                                                  Value receiver, std::uint32_t skip, std::uint32_t npos,
                                                  PyResult<StepOutcome>& out) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    const HeapSlot* list = heap.get_if_object(receiver);
    if (!list || list->kind() != HeapObjectKind::List) return false;
    const std::uint64_t at = st.values.size() - npos;
    const bool held = heap.holds_above(ctx.scope_depth);
    Value result;
    if (!list_edit(heap, ctx.machine.meter, methods, method, receiver, list, st.values.data() + at + skip, npos - skip,
                   npos, result))
        return false;
    st.values.resize(at);
    st.values[at - 1] = result;
    out = StepOutcome::of(StepOutcome::Next);
    if (held) ctx.exit_scope();
    return true;
}

}  // namespace

bool call_list_pop_or_insert(RuntimeContext& ctx, Value callee, std::uint32_t npos, PyResult<StepOutcome>& out) {
    const ListEditMethods& methods = list_edit_methods();
    const ExecState& st = ctx.exec;
    if (npos > 3 || st.values.size() < std::uint64_t(npos) + 1) return false;
    if (methods.has(callee)) {
        if (npos == 0) return false;
        return list_edit_call(ctx, methods, callee, st.values[st.values.size() - npos], 1, npos, out);
    }
    if (!callee.is_object()) return false;
    const HeapSlot* s = ctx.heap.resolve(callee.handle());
    const auto* bm = s ? std::get_if<BoundMethodPayload>(&s->object) : nullptr;
    if (!bm || bm->function.is_present() || !methods.has(bm->owner)) return false;
    return list_edit_call(ctx, methods, bm->owner, bm->receiver, 0, npos, out);
}

bool call_bound_list_edit(RuntimeContext& ctx, Value owner, Value receiver, std::uint32_t npos,
                          PyResult<StepOutcome>& out) {
    const ListEditMethods& methods = list_edit_methods();
    if (npos > 3 || ctx.exec.values.size() < std::uint64_t(npos) + 1 || !methods.has(owner)) return false;
    return list_edit_call(ctx, methods, owner, receiver, 0, npos, out);
}

[[gnu::hot]]
bool list_edit_in_loop(RuntimeContext& ctx, const Value* top, std::uint32_t npos, Value& result) {
    const Value callee = top[-std::ptrdiff_t(npos) - 1];
    Heap& heap = ctx.heap;
    const HeapSlot* s = heap.get_if_object(callee);
    const auto* bm = s ? std::get_if<BoundMethodPayload>(&s->object) : nullptr;
    if (!bm || bm->function.is_present()) return false;
    const ListEditMethods& methods = list_edit_methods();
    if (npos > 3 || !methods.has(bm->owner) || heap.holds_above(ctx.scope_depth)) return false;
    const HeapSlot* list = heap.get_if_object(bm->receiver);
    if (!list || list->kind() != HeapObjectKind::List) return false;
    return list_edit(heap, ctx.machine.meter, methods, bm->owner, bm->receiver, list, top - npos, npos, npos, result);
}

namespace {

// The general call of list.extend by a list or tuple collects its items first: a unit per item,
// then their room (one Value each) charged and given back, then the list's growth (one value
// slot each). That room is less than the growth made right after it, so leaving it out moves no
// memory peak.
static_assert(sizeof(Value) <= kValueSlotBytes);

// list.extend of the live list `list` by `arg`, a list or tuple of the builtin types other than
// it with at least one item, the call taking `npos` values: the call's unit per value, the
// collection's unit per item and the growth, made only when none is refused or collects; only
// the new tail changes, as the general call records it. False, with nothing changed, otherwise
// (an empty one too: the general call's empty reservation may still collect).
[[gnu::always_inline]] inline bool list_extend_plainly(Heap& heap, ResourceMeter& meter, const HeapSlot* list,
                                                       Value arg, std::uint32_t npos) {
    const HeapSlot* src = heap.get_if_object(arg);
    if (!src || src == list || src->type_id >= kFirstProgramType ||
        (src->kind() != HeapObjectKind::List && src->kind() != HeapObjectKind::Tuple))
        return false;
    const SequenceItems more = *sequence_items(src->object);
    const std::size_t n = more.size();
    if (n == 0) return false;
    const std::size_t first = std::get_if<ListPayload>(&list->object)->items.size();
    const HeapSlot* grown =
        heap.grow_with_work_without_collection(list, sat_mul(n, kValueSlotBytes), std::uint64_t(npos) + n, meter);
    if (!grown) return false;
    std::vector<Value>& items = std::get_if<ListPayload>(&heap.slot_mut_tail(grown, first).object)->items;
    items.insert(items.end(), more.begin(), more.end());
    return true;
}

}  // namespace

[[gnu::hot]]
bool list_method_in_loop(RuntimeContext& ctx, const Value* top, std::uint32_t npos, Value& result) {
    const Value callee = top[-std::ptrdiff_t(npos) - 1];
    if (npos == 0 || npos > 3 || !callee.is_native() || callee.native_kind() != NativeKind::NativeMethod) return false;
    static const Value extend = native_method_value(list_native_class(), "extend");
    const ListEditMethods& methods = list_edit_methods();
    const bool extending = callee == extend;
    if (!extending && !methods.has(callee)) return false;
    Heap& heap = ctx.heap;
    const Value receiver = top[-std::ptrdiff_t(npos)];
    const HeapSlot* list = heap.get_if_object(receiver);
    if (!list || list->kind() != HeapObjectKind::List || heap.holds_above(ctx.scope_depth)) return false;
    if (extending) {
        if (npos != 2 || !list_extend_plainly(heap, ctx.machine.meter, list, top[-1], npos)) return false;
        result = Value::none();
        return true;
    }
    return list_edit(heap, ctx.machine.meter, methods, callee, receiver, list, top - npos + 1, npos - 1, npos, result);
}

bool list_set_or_dict_method(const Heap& heap, Value callee) {
    Value method = callee;
    if (callee.is_object()) {
        const HeapSlot* s = heap.resolve(callee.handle());
        const auto* bm = s ? std::get_if<BoundMethodPayload>(&s->object) : nullptr;
        if (!bm || bm->function.is_present()) return false;
        method = bm->owner;
    }
    if (!method.is_native() || method.native_kind() != NativeKind::NativeMethod) return false;
    static const std::array<Value, 7> methods{list_append_value(),
                                              set_add_value(),
                                              dict_lookup_methods().get,
                                              dict_lookup_methods().setdefault,
                                              native_method_value(list_native_class(), "pop"),
                                              native_method_value(list_native_class(), "insert"),
                                              native_method_value(list_native_class(), "remove")};
    return std::find(methods.begin(), methods.end(), method) != methods.end();
}

bool keyed_method(Value method) {
    static const std::array<Value, 6> methods{set_add_value(),
                                              native_method_value(set_native_class(), "discard"),
                                              native_method_value(set_native_class(), "remove"),
                                              dict_lookup_methods().get,
                                              dict_lookup_methods().setdefault,
                                              native_method_value(dict_native_class(), "pop")};
    return std::find(methods.begin(), methods.end(), method) != methods.end();
}

bool call_set_add(RuntimeContext& ctx, Value callee, std::uint32_t npos, PyResult<StepOutcome>& out) {
    return set_add_call(ctx, callee, npos, out);
}

namespace {

// The rest of `call_list_append` once the receiver is known: `receiver_first` when it is the
// first of the `npos` values, else the callee is bound to it.
[[gnu::always_inline]] inline bool append_to_receiver(RuntimeContext& ctx, Value callee, Value receiver,
                                                      bool receiver_first, std::uint32_t npos,
                                                      PyResult<StepOutcome>& out) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    const std::uint64_t at = st.values.size() - npos;
    const Value item = st.values.end()[-1];
    const HeapSlot* list = heap.get_if_object(receiver);
    if (!list || list->kind() != HeapObjectKind::List) return false;
    if (!appends_plainly(heap, item)) return false;
    // The general call roots the receiver, the item and the callee until the next header drops
    // them; all stay on the value stack while anything can collect, so that leaving them out
    // changes nothing. When that header has other roots or native charges to drop as well (a
    // formatted field's), they are dropped here once the append is done, as it would.
    const bool held = heap.holds_above(ctx.scope_depth);
    ResourceMeter& meter = ctx.machine.meter;
    if (!meter.charge_cpu(npos)) {
        if (held) {
            fail_as_general_call(ctx, callee, receiver, item, receiver_first, at,
                                 PyError::unsupported(std::string(kResourceLimitText)), out);
            return true;
        }
        out = fail(PyError::unsupported(std::string(kResourceLimitText)));
        return true;
    }
    const HeapSlot* grown = heap.grow_without_collection(list, kValueSlotBytes, meter);
    if (!grown) [[unlikely]] {
        append_with_collection(ctx, callee, receiver, item, receiver_first, at, out);
        if (held && out) ctx.exit_scope();
        return true;
    }
    // Only the new item at the end changes.
    const std::size_t end = std::get<ListPayload>(grown->object).items.size();
    auto& items = std::get<ListPayload>(heap.slot_mut_tail_storing(grown, end, item).object).items;
    heap.push_item(items, item);
    Value* const values = st.values.data();
    st.values.set_end(values + at);
    values[at - 1] = Value::none();
    out = StepOutcome::of(StepOutcome::Next);
    if (held) ctx.exit_scope();
    return true;
}

}  // namespace

[[gnu::hot]]
bool call_list_append(RuntimeContext& ctx, Value callee, std::uint32_t npos, PyResult<StepOutcome>& out) {
    static const Value append = list_append_value();
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    const std::uint64_t at = st.values.size() - npos;
    Value receiver;
    bool receiver_first = false;
    if (callee == append) {
        if (npos != 2) return false;
        receiver = st.values[at];
        receiver_first = true;
    } else {
        // Calls of set.add take a path of their own.
        if (npos != 1 || !callee.is_object()) {
            static const Value add = set_add_value();
            return callee == add && set_add_call(ctx, callee, npos, out);
        }
        const HeapSlot* s = heap.resolve(callee.handle());
        const auto* bm = s ? std::get_if<BoundMethodPayload>(&s->object) : nullptr;
        if (!bm || bm->function.is_present()) return false;
        if (bm->owner != append) return set_add_call(ctx, callee, npos, out);
        receiver = bm->receiver;
    }
    return append_to_receiver(ctx, callee, receiver, receiver_first, npos, out);
}

bool call_bound_list_method(RuntimeContext& ctx, Value callee, Value owner, Value receiver, std::uint32_t npos,
                            PyResult<StepOutcome>& out) {
    if (owner != list_append_value()) return call_bound_list_edit(ctx, owner, receiver, npos, out);
    if (npos != 1 || ctx.exec.values.size() < 2) return false;
    return append_to_receiver(ctx, callee, receiver, false, npos, out);
}

[[gnu::hot, gnu::flatten]]
bool list_method_at_once(RuntimeContext& ctx, const SiteEntry& load, Value receiver, std::span<const Value> args,
                         std::uint64_t steps) {
    static const Value append = list_append_value();
    const bool appending = load.value == append;
    if (!appending && load.value != list_edit_methods().pop) return false;
    Heap& heap = ctx.heap;
    const HeapSlot* list = heap.get_if_object(receiver);
    if (!list || list->kind() != HeapObjectKind::List || list->type_id < kFirstProgramType ||
        heap.holds_unbuilt_bound_method() || !ctx.interpreter || ctx.interpreter->fresh_str.is_present() ||
        ctx.exec.deadline.armed)
        return false;
    const std::size_t n = std::get<ListPayload>(list->object).items.size();
    // The item's place, where the method changes the list from: the end for an append.
    std::size_t index = n;
    std::uint64_t moved = 0;
    if (appending) {
        if (args.size() != 1 || !appends_plainly(heap, args[0])) return false;
    } else {
        if (!pop_position(n, args.data(), args.size(), index)) return false;
        moved = sat_mul(n - index, kValueSlotBytes) / 64;
    }
    // The load's lookup and bound method, the steps up to the call, the call's unit per argument
    // and the items a pop moves, as the bound method's call takes them one by one.
    std::uint64_t work;
    if (__builtin_add_overflow(std::uint64_t(load.slot) + kBoundMethodBytes / 64 + args.size() + moved, steps, &work))
        return false;
    // Roots or native charges held above the scope (those of a subclass's len() in the loop's
    // test) are dropped by the header after the load, between its bound method and the call.
    const std::uint64_t first_changed = appending && !heap.may_be_young(args[0]) ? Heap::kStoresNothingYoung : index;
    HeapSlot* changed = grow_past_fused_headers(ctx, list, appending ? kValueSlotBytes : 0, first_changed, work);
    if (!changed) return false;
    std::vector<Value>& items = std::get<ListPayload>(changed->object).items;
    Value result = Value::none();
    if (appending) {
        heap.push_item(items, args[0]);
    } else {
        result = items[index];
        items.erase(items.begin() + std::ptrdiff_t(index));
        shrink_after_take(heap, receiver, changed, ctx.machine.meter);
    }
    ctx.exec.values.end()[-1] = result;
    return true;
}

[[gnu::hot]]
bool local_append_at_once(RuntimeContext& ctx, const SiteEntry& load, const SiteEntry& call, const HeapSlot* list,
                          const Value* local, std::uint64_t steps) {
    static const Value append = list_append_value();
    // An unbound local holds a marker whose tag is no value's.
    if (!local || local->tag() >= std::uint8_t(Tag::Other) || load.value != append || !list ||
        list->kind() != HeapObjectKind::List || (call.kind != kPlainCallSiteKind && call.kind != kKnownCalleeKind) ||
        call.symbol != 2)
        return false;
    Heap& heap = ctx.heap;
    const Value item = *local;
    if (!appends_plainly(heap, item) || heap.holds_above(ctx.scope_depth)) return false;
    std::uint64_t work;
    if (__builtin_add_overflow(steps, std::uint64_t(2), &work)) return false;
    const HeapSlot* grown = heap.grow_with_work_without_collection(list, kValueSlotBytes, work, ctx.machine.meter);
    if (!grown) return false;
    const std::size_t end = std::get_if<ListPayload>(&grown->object)->items.size();
    auto& items = std::get_if<ListPayload>(&heap.slot_mut_tail_storing(grown, end, item).object)->items;
    heap.push_item(items, item);
    return true;
}

[[gnu::hot]]
bool list_append_in_loop(RuntimeContext& ctx, const Value* top) {
    static const Value append = list_append_value();
    if (top[-3] != append) return false;
    Heap& heap = ctx.heap;
    const HeapSlot* list = heap.get_if_object(top[-2]);
    if (!list || list->kind() != HeapObjectKind::List || !appends_plainly(heap, top[-1])) return false;
    if (heap.holds_above(ctx.scope_depth)) return false;
    // The call's unit per value, then the growth, as `call_list_append` makes them: both or
    // neither, their room found at once.
    const HeapSlot* grown = heap.grow_with_work_without_collection(list, kValueSlotBytes, 2, ctx.machine.meter);
    if (!grown) return false;
    // Only the new item at the end changes. The list's kind was checked above.
    const std::size_t end = std::get_if<ListPayload>(&grown->object)->items.size();
    auto& items = std::get_if<ListPayload>(&heap.slot_mut_tail_storing(grown, end, top[-1]).object)->items;
    heap.push_item(items, top[-1]);
    return true;
}

}  // namespace tw::py::vm
