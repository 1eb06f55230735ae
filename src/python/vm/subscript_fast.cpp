#include "python/vm/subscript_fast.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/sat.h"
#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/heap/simple_keys.h"
#include "python/number/hash.h"
#include "python/objects/value_access.h"
#include "python/string/bytearray_ops.h"
#include "python/string/text.h"
#include "python/types/sequence_types.h"
#include "python/vm/classes.h"
#include "python/vm/engine.h"
#include "python/vm/exceptions.h"
#include "python/vm/generators.h"
#include "python/vm/native_runtime.h"
#include "python/vm/runtime_context.h"
#include "python/vm/try.h"
#include "python/vm/value_stack.h"

namespace tw::py::vm {

namespace {

// A plain dict (or list, tuple) of the builtin types: not an instance of a program's subclass.
[[gnu::always_inline]] inline const HeapSlot* plain_container(const Heap& heap, const Value& v) {
    const HeapSlot* s = heap.get_if_object(v);
    return s && s->type_id < kBuiltinTypeCount ? s : nullptr;
}

// An instance of a program subclass of list or tuple whose type's item slot is the builtin one
// (its classes define no __getitem__): the general path reads an item at an int index in range
// as the plain container's, charging nothing. Null for any other value.
const HeapSlot* sequence_of_plain_subclass(RuntimeContext& ctx, const Value& v) {
    const HeapSlot* s = ctx.heap.get_if_object(v);
    if (!s || s->type_id < kFirstProgramType || (s->kind() != HeapObjectKind::List && s->kind() != HeapObjectKind::Tuple))
        return nullptr;
    const PyResult<const SlotEntry*> e = interp(ctx).types.slot(s->type_id, DunderSlot::GetItem);
    return e && *e && is_builtin_item_slot(**e) ? s : nullptr;
}

// An instance of a program subclass of list whose classes define no __setitem__, as the special
// method site of its type remembers (the general path's lookup, which charges nothing, then
// roots the class, which nothing here needs kept): an int index in range is stored as the plain
// list's. Null for any other value.
const HeapSlot* list_of_plain_subclass(RuntimeContext& ctx, const Value& v) {
    const HeapSlot* s = ctx.heap.get_if_object(v);
    if (!s || s->type_id < kFirstProgramType || s->kind() != HeapObjectKind::List) return nullptr;
    Value cls;
    return remembered_no_dunder(interp(ctx), s->type_id, DunderSlot::SetItem, cls) ? s : nullptr;
}

// `dict_of_plain_subclass` when the type's entry is not the one kept for it: its slots looked up
// and kept for the type while no class attribute changes.
[[gnu::noinline]] const HeapSlot* dict_of_plain_subclass_found_again(RuntimeContext& ctx, const Value& v,
                                                                     const HeapSlot* s, std::uint32_t kind) {
    Interpreter& in = interp(ctx);
    SiteEntry& site = in.dict_item_sites[s->type_id % 16];
    const std::uint64_t key = in.type_site_key(s->type_id);
    std::uint32_t found = 0;
    auto entry = in.types.slot(s->type_id, DunderSlot::GetItem);
    if (!entry) return nullptr;
    const SlotEntry* e = *entry;
    if (!e || (e->kind != SlotKind::Callable && !(e->kind == SlotKind::Binary && e->fn))) found |= 1;
    auto cls = instance_class_value(ctx.heap, in.types, v);
    if (!cls || !*cls) return nullptr;
    auto setter = class_lookup(ctx, **cls, in.types.dunder_symbols()[std::size_t(DunderSlot::SetItem)]);
    if (!setter) return nullptr;
    if (!*setter) found |= 2;
    // The lookups ran no program code: the slot is the one read above.
    site.key = key;
    site.kind = found;
    return (found & kind) ? s : nullptr;
}

// A dict of a program's subclass of dict whose items are read (`kind` 1) or stored (`kind` 2) as
// a plain dict's are, by the general path's own decisions: the type's __getitem__ slot is dict's
// (neither a function nor a native slot of its own), or its classes define no "__setitem__".
// The lookups charge nothing; what they found is kept for the type while no class attribute
// changes.
[[gnu::always_inline]] inline const HeapSlot* dict_of_plain_subclass(RuntimeContext& ctx, const Value& v,
                                                                     std::uint32_t kind) {
    const HeapSlot* s = ctx.heap.get_if_object(v);
    if (!s || s->kind() != HeapObjectKind::Dict || s->type_id < kFirstProgramType) return nullptr;
    if (!ctx.interpreter) [[unlikely]]
        return dict_of_plain_subclass_found_again(ctx, v, s, kind);
    const Interpreter& in = *ctx.interpreter;
    const SiteEntry& site = in.dict_item_sites[s->type_id % 16];
    const std::uint64_t key = in.type_site_key(s->type_id);
    if (site.key != key) [[unlikely]]
        return dict_of_plain_subclass_found_again(ctx, v, s, kind);
    return (site.kind & kind) ? s : nullptr;
}

// The index of an int key into `n` items, or none when out of range.
std::optional<std::size_t> index_in(const Value& key, std::size_t n) {
    std::int64_t i = key.as_int();
    if (i < 0) i += std::int64_t(n);
    if (i < 0 || std::uint64_t(i) >= n) return std::nullopt;
    return std::size_t(i);
}

[[gnu::noinline, gnu::cold]] PyError limit_error() { return PyError::unsupported(std::string(kResourceLimitText)); }

// Charges `units` of work as the general path does; false with the error set when refused.
[[gnu::always_inline]] inline bool charge(ResourceMeter& meter, std::uint64_t units, PyError& error) {
    if (meter.charge_cpu(units)) [[likely]]
        return true;
    error = limit_error();
    return false;
}

// The charges of a simple lookup: the hash's, then one unit per candidate looked at.
[[gnu::always_inline]] inline bool pay(ResourceMeter& meter, const SimpleHash& hash, const SimpleFind& find,
                                       PyError& error) {
    if (hash.charged && !charge(meter, hash.units, error)) return false;
    return charge(meter, find.compared, error);
}

// A found or known-absent key of a plain dict (its slot is `s`), charges not yet paid.
struct DictHit {
    DictTable* table;
    SimpleHash hash;
    SimpleFind find;
};
// The lookup of `key` in a dict's table.
[[gnu::always_inline]] inline bool find_in_table(const RuntimeContext& ctx, DictTable* table, const Value& key,
                                                 DictHit& out) {
    out.table = table;
    if (!simple_hash(key, out.hash)) return key.is_object() && tuple_key_find(ctx, *table, key, out.hash, out.find);
    return find_simple_into(*table, out.hash.hash, key, out.find);
}
[[gnu::always_inline]] inline bool find_in_plain_dict(const RuntimeContext& ctx, const HeapSlot* s, const Value& key,
                                                      DictHit& out) {
    if (s->kind() != HeapObjectKind::Dict) return false;
    return find_in_table(ctx, dict_table_of(const_cast<HeapObject&>(s->object)), key, out);
}

// Whether the int `i` and the float `x` are equal numbers, as `==` compares them (exactly).
[[gnu::always_inline]] inline bool int_equals_float(std::int64_t i, double x) {
    return x >= -0x1p63 && x < 0x1p63 && std::trunc(x) == x && std::int64_t(x) == i;
}

// The lookup of a float key (`d[x]` or `x in d` with `x` computed from ints and floats) in a table
// whose candidates of its hash are all ints or floats, which `==` compares as numbers without
// running any code or charging anything: the float's hash and its unit (as hashing a float
// charges it), and the slot found with one unit per candidate looked at. False, with nothing
// charged, when some candidate is of another kind.
template <class Table>
[[gnu::always_inline]] inline bool float_key_find(const Table& t, const Value& key, SimpleHash& hash, SimpleFind& find) {
    const double x = key.as_float();
    hash = SimpleHash{std::uint64_t(py_hash_float(x)), 1, true};
    std::uint64_t compared = 0, found = FoundSlot::kNone;
    bool numbers = true;
    t.find_candidate(hash.hash, [&](std::uint64_t i) {
        ++compared;
        const Value& stored = t.slots[i].key;
        if (stored == key || (stored.is_int() && int_equals_float(stored.as_int(), x)) ||
            (stored.is_float() && stored.as_float() == x)) {
            found = i;
            return true;
        }
        numbers = stored.is_int() || stored.is_float();
        return !numbers;
    });
    if (!numbers) return false;
    find.compared = compared;
    find.slot = found;
    return true;
}

// A key that a builtin defaultdict (its slot `s`) holds, found and charged as a dict's; a key it
// lacks is left to the general path (which makes its default), nothing charged.
[[gnu::noinline]] FastSubscript default_dict_hit(RuntimeContext& ctx, ValueStack& stack, const HeapSlot* s,
                                                 const Value& key, PyError& error) {
    DictHit hit;
    DictTable* table = dict_table_of(const_cast<HeapObject&>(s->object));
    if (!table || !find_in_table(ctx, table, key, hit)) return FastSubscript::Missed;
    if (!hit.find.slot) return FastSubscript::Missed;
    stack.pop_back();
    if (!pay(ctx.machine.meter, hit.hash, hit.find, error)) [[unlikely]] {
        stack.pop_back();
        return FastSubscript::Failed;
    }
    stack.back() = hit.table->slots[*hit.find.slot].value;
    return FastSubscript::Charged;
}

// The `slot` of a key the last subscript load did not find.
constexpr std::uint64_t kAbsentKey = ~std::uint64_t(0);

// The lookup of `key` in the dict `container` (its slot is `s`) as the last subscript load found
// it (or found it absent), when the table has not changed since and the entry still holds the key
// it found: the same candidates compared the same way, so the same answer at the same charges.
[[gnu::always_inline]] inline bool reuse_dict_key_hit(RuntimeContext& ctx, const HeapSlot* s, const Value& container,
                                                      const Value& key, DictHit& out) {
    // Only a heap key's lookup is kept: an int or short str key is found again at once.
    if (!key.is_object() || !ctx.interpreter) return false;
    Interpreter::DictKeyHit& last = ctx.interpreter->last_dict_key_hit;
    if (!(last.key == key) || !(last.dict == container) || s->kind() != HeapObjectKind::Dict) return false;
    last.key = Value();
    DictTable* table = dict_table_of(const_cast<HeapObject&>(s->object));
    if (table != last.table || table->version() != last.version || ctx.exec.comparison_depth >= 1000) return false;
    out.table = table;
    out.hash = SimpleHash{last.hash, last.hash_units, last.hash_charged};
    if (last.slot == kAbsentKey) {
        // Not there then, and the table has not changed since.
        out.find = SimpleFind{std::nullopt, last.compared};
        return true;
    }
    const DictSlot* entry = table->get_slot(last.slot);
    if (!entry || !(entry->key == last.stored)) return false;
    out.find = SimpleFind{last.slot, last.compared};
    return true;
}

// Keeps the lookup of `key` in `dict` for the subscript that may follow: the entry `slot` holding
// `stored`, or kAbsentKey.
[[gnu::always_inline]] inline void keep_dict_key_hit(const RuntimeContext& ctx, const Value& dict, const Value& key,
                                                     const Value& stored, const DictHit& hit, std::uint64_t slot) {
    interp(ctx).last_dict_key_hit.keep(dict, key, stored, hit.table, slot, hit.hash.hash, hit.hash.units,
                                       hit.find.compared, hit.hash.charged);
}

// Whether `key` is a slice whose bounds are ints, bools or None, with a step other than 0.
bool int_bounds_slice(const Heap& heap, const Value& key) {
    const HeapSlot* k = heap.get_if_object(key);
    if (!k || k->kind() != HeapObjectKind::Slice) return false;
    const SlicePayload& p = std::get<SlicePayload>(k->object);
    for (const Value& v : {p.start, p.stop, p.step})
        if (!v.is_int() && !v.is_bool() && !v.is_none() && !v.is_absent()) return false;
    return !((p.step.is_int() || p.step.is_bool()) && p.step.as_int() == 0);
}

// The slice adjustment of bounds (the start and stop each present or not, the step not 0)
// against a length, as resolve_slice makes it; the adjusted stop in `end` when asked for.
[[gnu::always_inline]] inline ResolvedSlice resolve_bounds(std::uint64_t length, bool has_start, std::int64_t start,
                                                           bool has_stop, std::int64_t stop, std::int64_t step,
                                                           std::int64_t* end = nullptr) {
    const auto n = std::int64_t(std::min<std::uint64_t>(length, std::uint64_t(std::numeric_limits<std::int64_t>::max())));
    auto clamp = [&](bool present, std::int64_t x, std::int64_t absent) {
        if (!present) return absent;
        if (x < 0) x = x < -n ? (step < 0 ? -1 : 0) : x + n;
        else if (x >= n) x = step < 0 ? n - 1 : n;
        return x;
    };
    const std::int64_t b = clamp(has_start, start, step < 0 ? n - 1 : 0);
    const std::int64_t e = clamp(has_stop, stop, step < 0 ? -1 : n);
    std::uint64_t count = 0;
    if (step == 1) count = e > b ? std::uint64_t(e - b) : 0;
    else if (step > 0 && e > b) count = std::uint64_t((e - b - 1) / step + 1);
    else if (step < 0 && b > e)
        count = step == std::numeric_limits<std::int64_t>::min() ? 1 : std::uint64_t((b - e - 1) / -step + 1);
    if (end) *end = e;
    return ResolvedSlice{b, step, count};
}

// One bound as the general path reads it: an int or bool as its value (present), None as absent;
// false for any other.
[[gnu::always_inline]] inline bool store_bound(const Value& v, std::int64_t& into, bool& present) {
    if (v.is_int()) into = v.as_int(), present = true;
    else if (v.is_bool()) into = v.as_bool() ? 1 : 0, present = true;
    else if (!v.is_none() && !v.is_absent()) return false;
    return true;
}

// `native_array_slot` of an ndarray's slot `s`, found in its type.
[[gnu::noinline]] const SlotEntry* native_array_type_slot(RuntimeContext& ctx, const HeapSlot* s, DunderSlot which,
                                                          SlotKind kind) {
    auto entry = interp(ctx).types.slot(s->type_id, which);
    if (!entry || !*entry || (*entry)->kind != kind || !(*entry)->fn) return nullptr;
    return *entry;
}

// The slot `which` of `numpy.ndarray` when `s` is one (not an instance of a program's subclass)
// and the slot is a native function of the kind `kind`. Any other object is told apart in line.
[[gnu::always_inline]] inline const SlotEntry* native_array_slot(RuntimeContext& ctx, const HeapSlot* s,
                                                                 DunderSlot which, SlotKind kind) {
    if (!s || s->kind() != HeapObjectKind::NativeObject || s->type_id != type_id(BuiltinType::Array)) [[likely]]
        return nullptr;
    return native_array_type_slot(ctx, s, which, kind);
}

// The object made in place of the top of the stack (the container or iterable it was made from),
// or the failure of making it. It is taken straight from the call that made it: a copy of the
// result through a variable of its own waits on the stores that wrote it.
[[gnu::always_inline]] inline FastSubscript put_made(ValueStack& stack, PyResult<Value>&& made, PyError& error) {
    if (!made) [[unlikely]] {
        stack.pop_back();
        error = std::move(made.error());
        return FastSubscript::Failed;
    }
    stack.back() = *made;
    return FastSubscript::Charged;
}

// The modeled size of a range object, as the heap makes one.
constexpr std::uint64_t kRangeObjectBytes = 152;

// `range[i:j:k]` of a plain range (its slot `s`, on top of the stack) with int or None bounds:
// the range of the items the slice selects, as the general path makes it after the slice (the
// slice's charges, then the new range's), the slice left unbuilt. Missed, with nothing charged,
// for a range of more items than the largest index, a result past 64 bits, or when a charge would
// be refused or collect.
[[gnu::noinline]] FastSubscript range_slice_read(RuntimeContext& ctx, ValueStack& stack, const HeapSlot* s,
                                                 const Value (&bounds)[3], PyError& error) {
    std::int64_t start = 0, stop = 0, step = 1;
    bool has_start = false, has_stop = false, has_step = false;
    if (!store_bound(bounds[0], start, has_start) || !store_bound(bounds[1], stop, has_stop) ||
        !store_bound(bounds[2], step, has_step) || step == 0)
        return FastSubscript::Missed;
    const RangePayload range = std::get<RangePayload>(s->object);
    const std::optional<std::uint64_t> length = range_count(range);
    if (!length) return FastSubscript::Missed;
    std::int64_t end = 0;
    const ResolvedSlice r = resolve_bounds(*length, has_start, start, has_stop, stop, step, &end);
    const __int128 first = __int128(range.start) + __int128(r.start) * range.step;
    const __int128 by = __int128(range.step) * r.step;
    const __int128 last = __int128(range.start) + __int128(end) * range.step;
    constexpr __int128 lo = INT64_MIN, hi = INT64_MAX;
    if (first < lo || first > hi || by < lo || by > hi || last < lo || last > hi) return FastSubscript::Missed;
    Heap& heap = ctx.heap;
    ResourceMeter& meter = ctx.machine.meter;
    if (!heap.try_dropped_slice(0, kRangeObjectBytes / 64, kRangeObjectBytes, meter)) return FastSubscript::Missed;
    return put_made(stack,
                    heap.allocate_range(RangePayload{std::int64_t(first), std::int64_t(last), std::int64_t(by)},
                                        ctx.roots, meter),
                    error);
}

}  // namespace

FastSubscript load_subscript_fast(RuntimeContext& ctx, ValueStack& stack, PyError& error) {
    Heap& heap = ctx.heap;
    const Value key = stack.back();
    const Value container = stack[stack.size() - 2];
    // A character of an ASCII str, read in place (the general path charges nothing for it).
    if (container.is_inline_str() && key.is_int()) {
        const std::string_view text = container.inline_str();
        for (char c : text)
            if (static_cast<unsigned char>(c) >= 0x80) return FastSubscript::Missed;
        auto i = index_in(key, text.size());
        if (!i) return FastSubscript::Missed;
        stack.pop_back();
        stack.back() = Value::try_inline_str(text.substr(*i, 1));
        return FastSubscript::Done;
    }
    const HeapSlot* s = plain_container(heap, container);
    if (const SlotEntry* e = native_array_slot(ctx, s, DunderSlot::GetItem, SlotKind::Binary)) {
        // An ndarray's subscript: its type's slot, called as the general path calls it.
        stack.resize(stack.size() - 2);
        heap.push_root(key), heap.push_root(container);
        EngineRuntime rt(ctx);
        auto r = e->as_binary()(rt, container, key);
        if (!r) [[unlikely]] {
            error = std::move(r.error());
            return FastSubscript::Failed;
        }
        if (!*r) [[unlikely]] {
            // Not answered: what the general path asks next.
            auto item = py_getitem(ctx, container, key);
            if (!item) {
                error = std::move(item.error());
                return FastSubscript::Failed;
            }
            *r = *item;
        }
        stack.push_back(**r);
        return FastSubscript::Charged;
    }
    if (!s && key.is_int()) s = sequence_of_plain_subclass(ctx, container);
    if (!s && !(s = dict_of_plain_subclass(ctx, container, 1))) return FastSubscript::Missed;
    if (key.is_int() && (s->kind() == HeapObjectKind::List || s->kind() == HeapObjectKind::Tuple)) {
        const std::span<const Value> items = *sequence_items(s->object);
        auto i = index_in(key, items.size());
        if (!i) return FastSubscript::Missed;
        stack.pop_back();
        stack.back() = items[*i];
        return FastSubscript::Done;
    }
    if (key.is_int() && s->kind() == HeapObjectKind::Range) {
        // An item of a range, computed (the general path charges nothing for it).
        const std::optional<std::int64_t> item = range_item(std::get<RangePayload>(s->object), key.as_int());
        if (!item) return FastSubscript::Missed;
        stack.pop_back();
        stack.back() = Value::from_int(*item);
        return FastSubscript::Done;
    }
    if (key.is_object() && (s->kind() == HeapObjectKind::List || s->kind() == HeapObjectKind::Tuple)) {
        // A slice with int or None bounds: a new list or tuple, made as the general path makes
        // it, the operands taken off the stack and rooted.
        if (!int_bounds_slice(heap, key)) return FastSubscript::Missed;
        stack.resize(stack.size() - 2);
        heap.push_root(key), heap.push_root(container);
        auto sliced = plain_sequence_slice(ctx, s, key);
        if (!sliced || !*sliced) [[unlikely]] {
            error = sliced ? std::move(sliced->error()) : PyError::unsupported("slice bounds changed");
            return FastSubscript::Failed;
        }
        stack.push_back(**sliced);
        return FastSubscript::Charged;
    }
    if (key.is_int()) {
        // A byte of a bytes or bytearray, or a character of an ASCII str, read in place.
        const std::string* bytes = nullptr;
        if (const auto* b = std::get_if<BytesPayload>(&s->object)) bytes = &b->bytes;
        else if (const auto* b = std::get_if<ByteArrayPayload>(&s->object)) bytes = &b->bytes;
        if (bytes) {
            auto i = index_in(key, bytes->size());
            if (!i) return FastSubscript::Missed;
            stack.pop_back();
            stack.back() = Value::from_int(static_cast<unsigned char>((*bytes)[*i]));
            return FastSubscript::Done;
        }
        if (const auto* str = std::get_if<HeapStr>(&s->object); str && str->char_count == str->text.size()) {
            auto i = index_in(key, str->text.size());
            if (!i) return FastSubscript::Missed;
            stack.pop_back();
            stack.back() = Value::try_inline_str(std::string_view(str->text).substr(*i, 1));
            return FastSubscript::Done;
        }
    }
    if (s->kind() == HeapObjectKind::DefaultDict) [[unlikely]]
        return default_dict_hit(ctx, stack, s, key, error);
    DictHit hit;
    if (key.is_float() && s->kind() == HeapObjectKind::Dict) {
        hit.table = dict_table_of(const_cast<HeapObject&>(s->object));
        if (!float_key_find(*hit.table, key, hit.hash, hit.find)) return FastSubscript::Missed;
    } else if (!find_in_plain_dict(ctx, s, key, hit)) {
        return FastSubscript::Missed;
    }
    if (!hit.find.slot) {
        // A key of a plain dict that hashes without a call, missing: what the general path does,
        // the operands taken off the stack and rooted, the lookup's charges, then the KeyError
        // of the key (no __missing__ to ask).
        if (!key.is_object() && s->kind() == HeapObjectKind::Dict && s->type_id == type_id(BuiltinType::Dict)) {
            stack.resize(stack.size() - 2);
            heap.push_root(key), heap.push_root(container);
            if (!pay(ctx.machine.meter, hit.hash, hit.find, error)) [[unlikely]]
                return FastSubscript::Failed;
            auto e = new_exception(interp(ctx), ctx.machine.meter, "KeyError", {key});
            if (!e) [[unlikely]] {
                error = std::move(e.error());
                return FastSubscript::Failed;
            }
            ctx.exec.pending_exception = *e;
            error = PyError::raised();
            return FastSubscript::Failed;
        }
        // A missing key raises KeyError, or calls __missing__, through the general path; a store
        // of the key that follows with the table unchanged (`d[k] += 1` of a counter) reuses
        // this lookup.
        if (key.is_object()) keep_dict_key_hit(ctx, container, key, Value(), hit, kAbsentKey);
        return FastSubscript::Missed;
    }
    stack.pop_back();
    if (!pay(ctx.machine.meter, hit.hash, hit.find, error)) [[unlikely]] {
        stack.pop_back();
        return FastSubscript::Failed;
    }
    const DictSlot& entry = hit.table->slots[*hit.find.slot];
    if (key.is_object()) keep_dict_key_hit(ctx, container, key, entry.key, hit, *hit.find.slot);
    stack.back() = entry.value;
    return FastSubscript::Charged;
}

bool reuse_absent_dict_key(RuntimeContext& ctx, const Value& dict, const Value& key) {
    const Interpreter::DictKeyHit& last = interp(ctx).last_dict_key_hit;
    if (last.slot != kAbsentKey || !key.is_object() || !(last.key == key) || !(last.dict == dict)) return false;
    const HeapSlot* s = ctx.heap.get_if_object(dict);
    if (!s || s->kind() != HeapObjectKind::Dict || ctx.exec.comparison_depth >= 1000) return false;
    const DictTable* table = dict_table_of(const_cast<HeapObject&>(s->object));
    if (table != last.table || table->version() != last.version) return false;
    return ctx.machine.meter.try_charge_cpu((last.hash_charged ? last.hash_units : 0) + last.compared);
}

FastSubscript delete_subscript_fast(RuntimeContext& ctx, ValueStack& stack, PyError& error) {
    Heap& heap = ctx.heap;
    const Value key = stack.back();
    const Value container = stack[stack.size() - 2];
    const HeapSlot* s = heap.get_if_object(container);
    if (!s || s->kind() != HeapObjectKind::Dict || s->type_id != type_id(BuiltinType::Dict)) return FastSubscript::Missed;
    // delete_subscript's lookup of a plain dict's key, its charges and the entry's removal.
    // A heap key just found by a lookup that left the table unchanged is not looked up again.
    SimpleHash h;
    std::optional<SimpleFind> found;
    if (DictHit hit; reuse_dict_key_hit(ctx, s, container, key, hit)) {
        h = hit.hash;
        found = hit.find;
    } else {
        const DictTable& table = *dict_table_of(const_cast<HeapObject&>(s->object));
        if (simple_hash(key, h)) found = find_simple(table, h.hash, key);
        else if (SimpleFind f; key.is_object() && tuple_key_find(ctx, table, key, h, f)) found = f;
    }
    if (!found || !found->slot) return FastSubscript::Missed;
    stack.resize(stack.size() - 2);
    heap.push_root(key), heap.push_root(container);
    if (!pay(ctx.machine.meter, h, *found, error)) [[unlikely]]
        return FastSubscript::Failed;
    dict_remove_slot(heap, ctx.machine.meter, container, *found->slot);
    return FastSubscript::Charged;
}

FastSubscript store_subscript_fast(RuntimeContext& ctx, ValueStack& stack, PyError& error) {
    Heap& heap = ctx.heap;
    const Value key = stack.back();
    const Value container = stack[stack.size() - 2];
    const Value value = stack[stack.size() - 3];
    const HeapSlot* s = plain_container(heap, container);
    if (const SlotEntry* e = native_array_slot(ctx, s, DunderSlot::SetItem, SlotKind::Ternary)) {
        // An ndarray's item assignment: its type's slot, called as the general path calls it (the
        // look for a class's __setitem__ there finds none for a builtin type and changes nothing).
        stack.resize(stack.size() - 3);
        heap.push_root(key), heap.push_root(container), heap.push_root(value);
        EngineRuntime rt(ctx);
        auto r = e->as_ternary()(rt, container, key, value);
        if (!r || !*r) [[unlikely]] {
            if (r) {
                auto tn = type_name(ctx, container);
                if (!tn) r = fail(std::move(tn.error()));
                else r = fail(PyError::type_error(fmt::format("'{}' object does not support item assignment", *tn)));
            }
            error = std::move(r.error());
            return FastSubscript::Failed;
        }
        return FastSubscript::Charged;
    }
    if (!s && key.is_int()) s = list_of_plain_subclass(ctx, container);
    if (!s && !(s = dict_of_plain_subclass(ctx, container, 2))) return FastSubscript::Missed;
    if (key.is_int() && s->kind() == HeapObjectKind::List) {
        auto i = index_in(key, std::get<ListPayload>(s->object).items.size());
        if (!i) return FastSubscript::Missed;
        std::get<ListPayload>(heap.slot_mut_tail_storing(s, *i, value).object).items[*i] = value;
        stack.resize(stack.size() - 3);
        return FastSubscript::Done;
    }
    if (s->kind() == HeapObjectKind::List && key.is_object()) {
        // A slice assignment of a list's or tuple's items (no program code runs), as the general
        // path makes it: the operands taken off the stack and rooted while it runs.
        const HeapSlot* k = heap.get_if_object(key);
        if (!k || k->kind() != HeapObjectKind::Slice) return FastSubscript::Missed;
        const HeapSlot* v = heap.get_if_object(value);
        if (!v || (v->kind() != HeapObjectKind::List && v->kind() != HeapObjectKind::Tuple)) return FastSubscript::Missed;
        stack.resize(stack.size() - 3);
        heap.push_root(key), heap.push_root(container), heap.push_root(value);
        EngineRuntime rt(ctx);
        auto stored = list_store_subscript(rt, container, key, value);
        if (!stored) [[unlikely]] {
            error = std::move(stored.error());
            return FastSubscript::Failed;
        }
        return FastSubscript::Charged;
    }
    DictHit hit;
    if (!reuse_dict_key_hit(ctx, s, container, key, hit) && !find_in_plain_dict(ctx, s, key, hit))
        return FastSubscript::Missed;
    if (!pay(ctx.machine.meter, hit.hash, hit.find, error)) [[unlikely]] {
        stack.resize(stack.size() - 3);
        return FastSubscript::Failed;
    }
    if (hit.find.slot) {
        dict_table_of(heap.slot_mut_tail_storing(s, *hit.find.slot, value).object)->slots[*hit.find.slot].value = value;
        stack.resize(stack.size() - 3);
        return FastSubscript::Charged;
    }
    // A new entry: its bytes are charged (a collection may run; the operands are still on the
    // stack) before the table changes.
    const HeapSlot* grown = heap.grow_without_collection(s, kDictEntryBytes, ctx.machine.meter);
    if (!grown) {
        auto general = heap.grow_object_size(container, kDictEntryBytes, ctx.roots, ctx.machine.meter);
        if (!general) [[unlikely]] {
            stack.resize(stack.size() - 3);
            error = std::move(general.error());
            return FastSubscript::Failed;
        }
        grown = *general;
    }
    stack.resize(stack.size() - 3);
    DictTable* t = dict_table_of(const_cast<HeapObject&>(grown->object));
    if (!t) [[unlikely]] {
        error = PyError::unsupported("dict handle changed object kind");
        return FastSubscript::Failed;
    }
    heap.slot_mut_tail_storing(grown, t->slots.size(), key, value);
    t->push(DictSlot{hit.hash.hash, key, value});
    return FastSubscript::Charged;
}

FastSubscript slice_subscript_fast(RuntimeContext& ctx, ValueStack& stack, const Value (&bounds)[3], bool store,
                                   PyError& error) {
    Heap& heap = ctx.heap;
    const HeapSlot* s = plain_container(heap, stack.back());
    if (!store) {
        if (s && s->kind() == HeapObjectKind::Range) return range_slice_read(ctx, stack, s, bounds, error);
        const bool sequence = s && (s->kind() == HeapObjectKind::List || s->kind() == HeapObjectKind::Tuple);
        if (!s && !stack.back().is_inline_str()) return FastSubscript::Missed;
        auto sliced = sequence ? unbuilt_slice_read(ctx, stack.back(), s, bounds)
                               : unbuilt_text_slice_read(ctx, stack.back(), s, bounds);
        if (!sliced) return FastSubscript::Missed;
        if (!*sliced) [[unlikely]] {
            stack.pop_back();
            error = std::move(sliced->error());
            return FastSubscript::Failed;
        }
        stack.back() = **sliced;
        return FastSubscript::Charged;
    }
    // `list[i:j:k] = other` of a plain list and another list or tuple of as many items as the
    // slice selects, as list.__setitem__ stores it: a unit per assigned item, the room of their
    // copy reserved and given back, then a unit per item of both (per item stored, for a step
    // other than 1). Bounds are read as the general path reads ints and None.
    const Value container = stack.back(), value = stack[stack.size() - 2];
    if (!s || s->kind() != HeapObjectKind::List || value == container) return FastSubscript::Missed;
    const HeapSlot* v = heap.get_if_object(value);
    if (!v || (v->kind() != HeapObjectKind::List && v->kind() != HeapObjectKind::Tuple)) return FastSubscript::Missed;
    std::int64_t start = 0, stop = 0, step = 1;
    bool has_start = false, has_stop = false, has_step = false;
    if (!store_bound(bounds[0], start, has_start) || !store_bound(bounds[1], stop, has_stop) ||
        !store_bound(bounds[2], step, has_step) || step == 0)
        return FastSubscript::Missed;
    const SequenceItems more = *sequence_items(v->object);
    const std::uint64_t n = more.size(), length = sequence_items(s->object)->size();
    const ResolvedSlice r = resolve_bounds(length, has_start, start, has_stop, stop, step);
    if (r.count != n) return FastSubscript::Missed;
    const bool run = r.step == 1 && r.start >= 0;
    const std::uint64_t bytes = sat_mul(n, std::uint64_t(sizeof(Value)));
    ResourceMeter& meter = ctx.machine.meter;
    const std::uint64_t later = run ? length + n : n;
    // The slice's charges, then the room of the copy reserved (the room found for it leaves
    // nothing to collect) and given back, then the units of the store.
    if (!heap.try_dropped_slice(n, later, bytes, meter)) return FastSubscript::Missed;
    meter.charge_with_room(0, bytes);
    meter.release_memory(bytes);
    meter.charge_with_room(later, 0);
    std::vector<Value>& items = std::get<ListPayload>(heap.slot_mut_storing_each(s, more).object).items;
    if (run) std::copy(more.begin(), more.end(), items.begin() + std::ptrdiff_t(r.start));
    else
        for (std::uint64_t i = 0; i < n; ++i) items[std::size_t(r.start + r.step * std::int64_t(i))] = more[i];
    stack.resize(stack.size() - 2);
    return FastSubscript::Charged;
}

FastSubscript contains_fast(RuntimeContext& ctx, ValueStack& stack, bool negate, PyError& error) {
    Heap& heap = ctx.heap;
    const Value container = stack.back();
    const Value element = stack[stack.size() - 2];
    const HeapSlot* s = plain_container(heap, container);
    if (container.is_inline_str() || (s && s->kind() == HeapObjectKind::Str)) {
        // A str within a str (of the builtin type: a subclass asks its __contains__ first): the
        // general test's charge, one unit per 16 bytes of both and one more, then the search.
        const std::optional<std::string_view> hay = exact_str_view(heap, container);
        const std::optional<std::string_view> needle = exact_str_view(heap, element);
        if (!needle) return FastSubscript::Missed;
        stack.pop_back();
        if (!charge(ctx.machine.meter, (hay->size() + needle->size()) / 16 + 1, error)) [[unlikely]] {
            stack.pop_back();
            return FastSubscript::Failed;
        }
        stack.back() = Value::from_bool(contains_bytes(*hay, *needle) != negate);
        return FastSubscript::Charged;
    }
    if (!s) return FastSubscript::Missed;
    if (element.is_int() && (s->kind() == HeapObjectKind::List || s->kind() == HeapObjectKind::Tuple)) {
        // An int among a list's or tuple's ints: one unit per item looked at, up to the first
        // equal one, paid in one step when there is room for all. An item of another type (its
        // own equality) or a meter without room takes the general path, nothing charged.
        const std::span<const Value> items = *sequence_items(s->object);
        const std::int64_t x = element.as_int();
        std::size_t looked = 0;
        bool found = false;
        while (looked < items.size()) {
            const Value& item = items[looked++];
            if (!item.is_int()) return FastSubscript::Missed;
            if (item.as_int() == x) {
                found = true;
                break;
            }
        }
        ResourceMeter& meter = ctx.machine.meter;
        if (!meter.has_room(looked, 0)) return FastSubscript::Missed;
        meter.charge_with_room(looked, 0);
        stack.pop_back();
        stack.back() = Value::from_bool(found != negate);
        return FastSubscript::Charged;
    }
    SimpleHash h;
    const bool by_float = element.is_float();
    if (!by_float && !simple_hash(element, h)) {
        // A type among a set's types (`type(x) in known_types`), as the general lookup finds it.
        if (s->kind() != HeapObjectKind::Set && s->kind() != HeapObjectKind::FrozenSet) return FastSubscript::Missed;
        // Any other heap object (a program's instance: its own hash) is no type.
        if (const HeapSlot* e = heap.get_if_object(element); e && e->kind() != HeapObjectKind::Class)
            return FastSubscript::Missed;
        const std::optional<bool> found =
            type_in_set(ctx, *set_table_of(const_cast<HeapObject&>(s->object)), element);
        if (!found) return FastSubscript::Missed;
        stack.pop_back();
        stack.back() = Value::from_bool(*found != negate);
        return FastSubscript::Charged;
    }
    HeapObject& o = const_cast<HeapObject&>(s->object);
    SimpleFind found;
    auto find = [&](const auto& table) {
        return by_float ? float_key_find(table, element, h, found) : find_simple_into(table, h.hash, element, found);
    };
    if (s->kind() == HeapObjectKind::Dict) {
        if (!find(*dict_table_of(o))) return FastSubscript::Missed;
    } else if (s->kind() == HeapObjectKind::Set || s->kind() == HeapObjectKind::FrozenSet) {
        if (!find(*set_table_of(o))) return FastSubscript::Missed;
    } else {
        return FastSubscript::Missed;
    }
    stack.pop_back();
    if (!pay(ctx.machine.meter, h, found, error)) [[unlikely]] {
        stack.pop_back();
        return FastSubscript::Failed;
    }
    stack.back() = Value::from_bool(found.slot.has_value() != negate);
    return FastSubscript::Charged;
}

namespace {

// The iterator of a plain instance (on top of the stack) whose class's __iter__ is a generator
// function taking the instance alone, made as the general path makes it (`get_iterator` through
// `iterator_of_instance`, with the same roots): the generator replaces the instance. Any other
// __iter__, or none, is left to the general path after the lookup alone, which charges nothing.
[[gnu::noinline]] FastSubscript instance_generator_iter(RuntimeContext& ctx, ValueStack& stack, PyError& error) {
    Heap& heap = ctx.heap;
    const Value v = stack.back();
    heap.push_root(v);
    auto iter = class_dunder_of(ctx, v, DunderSlot::Iter);
    if (!iter || !*iter) [[unlikely]]
        return FastSubscript::Missed;
    const Value fn = **iter;
    const HeapSlot* fs = fn.is_object() ? heap.resolve(fn.handle()) : nullptr;
    const FunctionPayload* fp = fs ? std::get_if<FunctionPayload>(&fs->object) : nullptr;
    if (!fp || fp->record->code->is_async || !fast_generator_call(*fp->record, 1)) return FastSubscript::Missed;
    // The function and the instance in the general call's places: the generator is left where
    // the instance was.
    const std::uint64_t callee_at = stack.size() - 1;
    stack.back() = fn;
    stack.push_back(v);
    auto made = start_fast_generator(ctx, fn, *fp->record, Value::absent(), callee_at + 1, callee_at,
                                     fp->record->code->local_names->size());
    if (!made) [[unlikely]] {
        if (stack.size() > callee_at) stack.resize(callee_at);
        error = std::move(made.error());
        return FastSubscript::Failed;
    }
    heap.push_root(stack.back());
    return FastSubscript::Charged;
}

}  // namespace

[[gnu::hot]]
FastSubscript get_iter_fast(RuntimeContext& ctx, ValueStack& stack, PyError& error) {
    Heap& heap = ctx.heap;
    const Value v = stack.back();
    const HeapSlot* s = plain_container(heap, v);
    if (!s) {
        s = heap.get_if_object(v);
        if (s && s->kind() == HeapObjectKind::Object) return instance_generator_iter(ctx, stack, error);
        // An instance of a program subclass of list or tuple whose classes give no __iter__:
        // iterated over its items, as `get_iterator` finds after its lookup of __iter__.
        if (!s || s->type_id < kFirstProgramType ||
            (s->kind() != HeapObjectKind::List && s->kind() != HeapObjectKind::Tuple))
            return FastSubscript::Missed;
        auto method = class_dunder_of(ctx, v, DunderSlot::Iter);
        if (!method || *method) return FastSubscript::Missed;
        return put_made(stack, heap.allocate_sequence_iterator(v, ctx.roots, ctx.machine.meter), error);
    }
    // The iterable stays on the stack while the iterator is made, which keeps it alive.
    if (s->kind() == HeapObjectKind::List || s->kind() == HeapObjectKind::Tuple)
        return put_made(stack, heap.allocate_sequence_iterator(v, ctx.roots, ctx.machine.meter),
                            error);
    if (s->kind() == HeapObjectKind::Range) {
        const RangePayload r = std::get<RangePayload>(s->object);
        return put_made(stack,
                            heap.allocate_iterator(RangeIteratorPayload{false, r.start, r.stop, r.step}, ctx.roots,
                                                   ctx.machine.meter),
                            error);
    }
    if (s->kind() == HeapObjectKind::Dict) {
        // A dict's keys, read in place as the iteration reaches them.
        const DictTable& t = *std::get<DictPayload>(s->object).table;
        return put_made(stack,
                            heap.allocate_iterator(DictIteratorPayload{v, 0, t.version(), t.live_count, 0}, ctx.roots,
                                                   ctx.machine.meter),
                            error);
    }
    if (s->kind() == HeapObjectKind::Set || s->kind() == HeapObjectKind::FrozenSet) {
        // A snapshot of the elements, charged as the general path charges it.
        PyResult<std::optional<Value>> it = py_iter(ctx, v);
        if (it && !*it) return FastSubscript::Missed;
        return put_made(stack, it ? PyResult<Value>(**it) : PyResult<Value>(fail(std::move(it.error()))), error);
    }
    if (s->kind() == HeapObjectKind::DictView) {
        // The keys, values or items of a dict, read in place the same way; a view of another
        // mapping is its slot's.
        const DictViewPayload& view = std::get<DictViewPayload>(s->object);
        const HeapSlot* d = view.sub_kind <= 2 ? heap.get_if_object(view.mapping) : nullptr;
        const DictTable* t = d ? dict_table_of(const_cast<HeapObject&>(d->object)) : nullptr;
        if (!t) return FastSubscript::Missed;
        return put_made(stack,
                            heap.allocate_iterator(DictIteratorPayload{view.mapping, 0, t->version(), t->live_count,
                                                                       view.sub_kind},
                                                   ctx.roots, ctx.machine.meter),
                            error);
    }
    switch (s->kind()) {
        // Already an iterator: its own, as iter() gives it, with nothing charged.
        case HeapObjectKind::ValuesIterator: case HeapObjectKind::SequenceIterator:
        case HeapObjectKind::ReversedIterator: case HeapObjectKind::RangeIterator:
        case HeapObjectKind::CountIterator: case HeapObjectKind::CallableIterator:
        case HeapObjectKind::StreamIterator: case HeapObjectKind::ZipIterator: case HeapObjectKind::DictIterator: return FastSubscript::Done;
        // A coroutine is no iterator: the general path refuses it.
        case HeapObjectKind::Generator:
            return std::get<GeneratorPayload>(s->object).record->coroutine ? FastSubscript::Missed : FastSubscript::Done;
        default: return FastSubscript::Missed;
    }
}

}  // namespace tw::py::vm
