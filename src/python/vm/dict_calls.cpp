#include "python/vm/dict_calls.h"

#include <algorithm>
#include <array>
#include <string>

#include "kernel/machine.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/heap/mapping.h"
#include "python/heap/scope_take.h"
#include "python/heap/simple_keys.h"
#include "python/number/hash.h"
#include "python/types/hash_values.h"
#include "python/types/mapping_types.h"
#include "python/vm/exec_state.h"
#include "python/vm/native_calls.h"

namespace tw::py::vm {

namespace {

[[gnu::noinline, gnu::cold]] PyError limit_error() { return PyError::unsupported(std::string(kResourceLimitText)); }

// A plain dict's lookup of an inline int or str key that needs no Python ==: the table, the slot
// found (if any) and the units the method charges for it (the hash's, then one per candidate).
struct PlainLookup {
    const DictTable* table;
    SimpleFind find;
    std::uint64_t hash_units = 0;
    std::uint64_t hash = 0;
};
// A type as the key (`hash` its identity hash): the general lookup's unit for the hash and one
// per candidate of that hash, when every candidate is the type itself (any other needs a real ==).
inline bool type_key_find(const DictTable& table, std::uint64_t hash, const Value& key, PlainLookup& out) {
    SimpleFind r;
    bool alone = true;
    table.find_candidate(hash, [&](std::uint64_t i) {
        ++r.compared;
        alone = table.slots[i].key == key;
        if (alone) r.slot = i;
        return true;
    });
    if (!alone) return false;
    out.find = r;
    out.hash_units = 1;
    out.hash = hash;
    return true;
}

// The hash of an exact tuple of `items` when they are 1 to 8 ints inside the hash modulus, as
// `immediate_tuple_hash` makes it.
[[gnu::always_inline]] inline bool int_items_hash(std::span<const Value> items, std::int64_t& hash) {
    std::array<std::int64_t, 8> lanes;
    const std::size_t n = items.size();
    if (n == 0 || n > lanes.size()) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::optional<std::uint64_t> h = items[i].is_int() ? small_int_hash(items[i].as_int()) : std::nullopt;
        if (!h) return false;
        lanes[i] = std::int64_t(*h);
    }
    hash = py_hash_tuple_lanes(std::span<const std::int64_t>(lanes.data(), n));
    return true;
}

// The walk of `int_tuple_key_find` for a tuple `key` of the int `items` hashing to `hash`: each
// candidate met is the key itself or an exact tuple of the very same items (one unit a candidate,
// one an item of the tuple found); false when another candidate leaves the answer to the general
// lookup.
[[gnu::always_inline]] inline bool int_items_find(const Heap& heap, const DictTable& table, std::int64_t hash,
                                                  const Value& key, std::span<const Value> items, SimpleFind& r) {
    const std::size_t n = items.size();
    bool decided = true;
    table.find_candidate(std::uint64_t(hash), [&](std::uint64_t i) {
        ++r.compared;
        const Value& stored = table.slots[i].key;
        if (stored == key) {
            r.slot = i;
            return true;
        }
        const HeapSlot* o = heap.get_if_object(stored);
        if (o && o->kind() == HeapObjectKind::Tuple && o->type_id == type_id(BuiltinType::Tuple)) {
            const std::span<const Value> stored_items(std::get_if<TuplePayload>(&o->object)->items);
            if (stored_items.size() == n && std::equal(stored_items.begin(), stored_items.end(), items.begin())) {
                r.compared += n;
                r.slot = i;
                return true;
            }
        }
        decided = false;
        return true;
    });
    return decided;
}

// A key that is an exact tuple of at most 8 ints inside the hash modulus (a cache's key of int
// arguments, made anew by each call), found as `tuple_key_find` finds it while each candidate it
// meets is the key itself or an exact tuple of the very same items: the hash the tuple keeps, or
// the one `immediate_tuple_hash` makes and keeps, with its units, then one unit a candidate and
// one an item of the tuple found. False, with nothing charged, for any other key or candidate:
// the general lookup then answers (finding the hash kept here as its own would have kept it).
[[gnu::always_inline]] inline bool int_tuple_key_find(const RuntimeContext& ctx, const DictTable& table,
                                                      const Value& key, const HeapSlot& k, PlainLookup& out) {
    if (k.kind() != HeapObjectKind::Tuple || k.type_id != type_id(BuiltinType::Tuple) ||
        ctx.exec.comparison_depth >= ExecState::kMaxNestedComparisons)
        return false;
    const Heap& heap = ctx.heap;
    const TuplePayload& payload = *std::get_if<TuplePayload>(&k.object);
    const std::span<const Value> items(payload.items);
    const std::size_t n = items.size();
    std::int64_t hash;
    std::uint64_t units;
    if (payload.hash_stamp == heap.tuple_hash_stamp() && payload.hash_height < kTreeHashDepth) {
        // Items compared by their bits below: equal ints only, whose bits are equal.
        for (const Value& item : items)
            if (!item.is_int()) return false;
        hash = payload.hash;
        units = 1 + std::uint64_t(payload.hash_units);
    } else {
        if (!int_items_hash(items, hash)) return false;
        units = 1 + n;
        keep_flat_hash(heap, payload, {hash, units});
    }
    SimpleFind r;
    if (!int_items_find(heap, table, hash, key, items, r)) return false;
    out.find = r;
    out.hash_units = units;
    out.hash = std::uint64_t(hash);
    return true;
}

[[gnu::always_inline]] inline bool plain_lookup(const RuntimeContext& ctx, Value dict, const Value& key, PlainLookup& out) {
    const HeapSlot* d = ctx.heap.get_if_object(dict);
    if (!d || d->kind() != HeapObjectKind::Dict || d->type_id != type_id(BuiltinType::Dict)) return false;
    out.table = dict_table_of(const_cast<HeapObject&>(d->object));
    SimpleHash h;
    if (!simple_hash(key, h)) {
        // A type (a native one, or a class in the heap) is found by identity; tuples and texts
        // by their contents.
        const HeapSlot* k = key.is_object() ? ctx.heap.get_if_object(key) : nullptr;
        if (!k || k->kind() == HeapObjectKind::Class) {
            if (const std::optional<std::uint64_t> type_hash = type_identity_hash(ctx.heap, key))
                return type_key_find(*out.table, *type_hash, key, out);
            if (!k) return false;
        }
        // An instance hashes through its class, which may run Python code.
        if (k->kind() == HeapObjectKind::Object) return false;
        if (int_tuple_key_find(ctx, *out.table, key, *k, out)) return true;
        if (!tuple_key_find(ctx, *out.table, key, *k, h, out.find)) return false;
        out.hash_units = h.units;
        out.hash = h.hash;
        return true;
    }
    out.hash_units = h.units;
    return find_simple_into(*out.table, h.hash, key, out.find);
}

// A heap key found by a paid lookup, kept for a subscript of the same key that follows while the
// table stays unchanged (the `del d[k]` after `d.get(k)` of a cache), which then finds the same
// entry at the same charges without looking again. Only found keys are kept.
[[gnu::always_inline]] inline void keep_found_key(const RuntimeContext& ctx, Value dict, const Value& key,
                                                  const PlainLookup& l) {
    if (!key.is_object() || !l.find.slot || !ctx.interpreter) return;
    const std::uint64_t slot = *l.find.slot;
    ctx.interpreter->last_dict_key_hit.keep(dict, key, l.table->slots[slot].key, l.table, slot, l.hash, l.hash_units,
                                            l.find.compared, true);
}

// The method's own charges after the call's: the hash (when it costs), then the candidates.
[[gnu::always_inline]] inline bool pay_lookup(ResourceMeter& meter, const PlainLookup& l) {
    return (!l.hash_units || meter.charge_cpu(l.hash_units)) && meter.charge_cpu(l.find.compared);
}

// `dict_method_call` of the bound method beneath the gap with a key that runs Python code: the
// general call, the gap's values taken off first as it takes them off, then the call as it makes
// it.
[[gnu::noinline]] void keyed_lookup_call(RuntimeContext& ctx, Value receiver, DictMethod method, std::uint64_t at,
                                         std::uint32_t nargs, std::uint32_t gap, PyResult<StepOutcome>& out) {
    ValueStack& values = ctx.exec.values;
    const Value callee = values[at - gap - 1];
    if (gap != 0) values.erase(values.begin() + std::ptrdiff_t(at - gap), values.begin() + std::ptrdiff_t(at));
    const DictLookupMethods& m = dict_lookup_methods();
    const Value handle = method == DictMethod::Get ? m.get : method == DictMethod::SetDefault ? m.setdefault : m.pop;
    call_keyed_native(ctx, callee, handle, definition_registry_get(handle.native_index()), receiver, at - gap, nargs, out);
}

}  // namespace

bool dict_method_call(RuntimeContext& ctx, Value receiver, DictMethod method, std::uint32_t npos, std::uint32_t skip,
                      std::uint32_t gap, PyResult<StepOutcome>& out) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    const std::uint32_t nargs = npos - skip;
    if (nargs < 1 || nargs > 2) return false;
    const std::uint64_t at = st.values.size() - npos;
    PlainLookup l;
    if (!plain_lookup(ctx, receiver, st.values[at + skip], l)) {
        if (skip != 0) return false;
        keyed_lookup_call(ctx, receiver, method, at, nargs, gap, out);
        return true;
    }
    // A setdefault that stores, and a pop that raises KeyError, take the general path.
    if (!l.find.slot && (method == DictMethod::SetDefault || (method == DictMethod::Pop && nargs == 1))) return false;
    // The general call roots the receiver, the arguments and the callee until the next header
    // drops them; all stay on the value stack, and nothing here collects.
    if (heap.holds_above(ctx.scope_depth)) return false;
    ResourceMeter& meter = ctx.machine.meter;
    // The call's charge, then the method's. A refusal leaves the stack as the general path
    // leaves it.
    if (!meter.charge_cpu(npos)) {
        out = fail(limit_error());
        return true;
    }
    if (!pay_lookup(meter, l)) {
        st.values.set_end(st.values.data() + at - 1 - gap);
        out = fail(limit_error());
        return true;
    }
    const Value result = l.find.slot ? l.table->slots[*l.find.slot].value
                                     : (nargs == 2 ? st.values[at + skip + 1] : Value::none());
    // pop's removal, which releases the entry's bytes and collects nothing; the value leaves on
    // the stack.
    if (method != DictMethod::Pop) keep_found_key(ctx, receiver, st.values[at + skip], l);
    else if (l.find.slot) dict_remove_slot(heap, meter, receiver, *l.find.slot);
    Value* const values = st.values.data();
    st.values.set_end(values + at - gap);
    values[at - 1 - gap] = result;
    out = StepOutcome::of(StepOutcome::Next);
    return true;
}

std::optional<Value> dict_get_at_once(RuntimeContext& ctx, Value method, Value dict, std::span<const Value> args,
                                      std::uint64_t steps) {
    if (method != dict_lookup_methods().get || args.empty() || args.size() > 2) return std::nullopt;
    PlainLookup l;
    if (!plain_lookup(ctx, dict, args[0], l)) return std::nullopt;
    ResourceMeter& meter = ctx.machine.meter;
    std::uint64_t work, used;
    if (meter.stop_reason() || __builtin_add_overflow(steps, args.size() + l.hash_units + l.find.compared, &work) ||
        __builtin_add_overflow(meter.cpu_used(), work, &used) || used > meter.limits().cpu)
        return std::nullopt;
    meter.charge_cpu(work);
    keep_found_key(ctx, dict, args[0], l);
    if (l.find.slot) return l.table->slots[*l.find.slot].value;
    return args.size() == 2 ? args[1] : Value::none();
}

[[gnu::flatten]] std::optional<Value> dict_get_dropping_method(RuntimeContext& ctx, Value method, Value dict,
                                                               std::span<const Value> args, std::uint64_t load_units,
                                                               std::uint64_t steps) {
    if (method != dict_lookup_methods().get || args.empty() || args.size() > 2) return std::nullopt;
    PlainLookup l;
    if (!plain_lookup(ctx, dict, args[0], l)) return std::nullopt;
    std::uint64_t work;
    if (__builtin_add_overflow(load_units + steps, args.size() + l.hash_units + l.find.compared, &work) ||
        !ctx.heap.make_dropped_bound_method(work, ctx.machine.meter).is_present())
        return std::nullopt;
    keep_found_key(ctx, dict, args[0], l);
    if (l.find.slot) return l.table->slots[*l.find.slot].value;
    return args.size() == 2 ? args[1] : Value::none();
}

[[gnu::flatten]] std::optional<FreshKeyFound> dict_find_fresh_int_tuple(const RuntimeContext& ctx, Value dict,
                                                                        std::span<const Value> items) {
    const HeapSlot* d = ctx.heap.get_if_object(dict);
    if (!d || d->kind() != HeapObjectKind::Dict || d->type_id != type_id(BuiltinType::Dict) ||
        ctx.exec.comparison_depth >= ExecState::kMaxNestedComparisons)
        return std::nullopt;
    const DictTable& table = *dict_table_of(const_cast<HeapObject&>(d->object));
    // No entry holds the tuple itself: it is not made yet.
    std::int64_t hash;
    SimpleFind r;
    if (!int_items_hash(items, hash) || !int_items_find(ctx.heap, table, hash, Value::absent(), items, r))
        return std::nullopt;
    if (!r.slot) return FreshKeyFound{Value::absent(), 1 + items.size(), 0, std::uint64_t(hash), 0};
    return FreshKeyFound{table.slots[*r.slot].value, 1 + items.size() + r.compared, *r.slot, std::uint64_t(hash),
                         r.compared};
}

std::optional<Value> dict_get_fresh_absent(RuntimeContext& ctx, Value key, std::uint64_t hash, Value dflt,
                                           std::uint64_t load_units, std::uint64_t steps) {
    // As `int_tuple_key_find` finds it: a tuple made since the last hash it may keep is hashed
    // anew (its units) and keeps that hash; no candidate.
    const Heap& heap = ctx.heap;
    const HeapSlot* k = heap.get_if_object(key);
    const TuplePayload* payload = k ? std::get_if<TuplePayload>(&k->object) : nullptr;
    if (!payload || payload->hash_stamp == heap.tuple_hash_stamp()) return std::nullopt;
    const std::uint64_t units = 1 + payload->items.size();
    keep_flat_hash(heap, *payload, {std::int64_t(hash), units});
    std::uint64_t work;
    if (__builtin_add_overflow(load_units + steps, 2 + units, &work) ||
        !ctx.heap.make_dropped_bound_method(work, ctx.machine.meter).is_present())
        return std::nullopt;
    return dflt;
}

DictLookupMethods dict_lookup_methods_made() {
    DictLookupMethods m;
    for (const NativeFunction& row : dict_native_class().functions) {
        if (row.name == "get") m.get = intern_static_definition(StaticDefinition::of_native_method(&row));
        if (row.name == "setdefault") m.setdefault = intern_static_definition(StaticDefinition::of_native_method(&row));
        if (row.name == "pop") m.pop = intern_static_definition(StaticDefinition::of_native_method(&row));
    }
    return m;
}

PyResult<std::optional<Value>> dict_get_key(RuntimeContext& ctx, Value dict, Value item) {
    PlainLookup l;
    if (!plain_lookup(ctx, dict, item, l)) return std::optional<Value>();
    // The immediate call's charge for its one argument, then the method's.
    ResourceMeter& meter = ctx.machine.meter;
    if (!meter.charge_cpu(1) || !pay_lookup(meter, l)) return fail(limit_error());
    return std::optional(l.find.slot ? l.table->slots[*l.find.slot].value : Value::none());
}

std::optional<PyStatus> store_simple_key(RuntimeContext& ctx, Value dict, Value key, Value value) {
    Heap& heap = ctx.heap;
    const HeapSlot* d = heap.get_if_object(dict);
    DictTable* table = d ? dict_table_of(const_cast<HeapObject&>(d->object)) : nullptr;
    if (!table) return std::nullopt;
    SimpleHash h;
    if (!simple_hash(key, h)) return std::nullopt;
    const std::uint64_t hash = h.hash, hash_units = h.units;
    const auto found = find_simple(*table, hash, key);
    if (!found) return std::nullopt;
    // The general store's charges: the hash (when it costs), the candidates, then a new entry's
    // bytes, which may collect (the value is rooted as the general store roots it).
    ResourceMeter& meter = ctx.machine.meter;
    if ((hash_units && !meter.charge_cpu(hash_units)) || !meter.charge_cpu(found->compared))
        return PyStatus(fail(limit_error()));
    if (found->slot) {
        dict_table_of(heap.slot_mut_tail_storing(d, *found->slot, value).object)->slots[*found->slot].value = value;
        return PyStatus();
    }
    const HeapSlot* grown = heap.grow_without_collection(d, kDictEntryBytes, meter);
    if (!grown) {
        heap.push_root(value);
        auto general = heap.grow_object_size(dict, kDictEntryBytes, ctx.roots, meter);
        if (!general) return PyStatus(fail(std::move(general.error())));
        grown = *general;
    }
    DictTable* t = dict_table_of(const_cast<HeapObject&>(grown->object));
    heap.slot_mut_tail_storing(grown, t->slots.size(), key, value);
    t->push(DictSlot{hash, key, value});
    return PyStatus();
}

}  // namespace tw::py::vm
