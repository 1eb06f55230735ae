// The native methods of dict, its slot functions (reversal, deletion, union) and those of the
// namespace dict, and the shared pieces of the mapping and set methods.
#include <fmt/format.h>

#include <algorithm>

#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/heap/simple_keys.h"
#include "python/number/hash.h"
#include "python/objects/instance.h"
#include "python/objects/value_access.h"
#include "python/types/hash_values.h"
#include "python/types/mapping_support.h"
#include "python/types/native_args.h"
#include "python/types/stream_types.h"
#include "python/vm/call.h"
#include "python/vm/try.h"

namespace tw::py {


namespace mapargs {

// Positional arity is tested before keywords, so a call that is wrong in both ways reports the
// arity error. Passing `keywords` as true only skips the rejection; the caller must then read
// call.keywords itself, as dict_update_impl does.
PyStatus check(const NativeCall& call, std::string_view name, std::size_t min, std::size_t max, bool keywords) {
    TRY_DO(native_check_positional_arity(call.positional.size(), name, min, max));
    if (!keywords) TRY_DO(native_reject_keywords(!call.keywords.empty(), name));
    return {};
}

// The test is for a dict table, not for a type id, so subclasses and dicts with a default factory
// pass as well. Methods that also serve a namespace dict test for that kind before they come here.
PyStatus expect_dict(NativeRuntime& rt, Value v) {
    if (const HeapSlot* s = rt.heap().get_if_object(v); s && dict_table_of(const_cast<HeapObject&>(s->object)))
        return {};
    const std::string name = rt.type_name(v);
    return fail(PyError::type_error(fmt::format("expected dict, got {}", name)));
}

// The key itself becomes the argument of the KeyError, not its text. The exception is left pending
// in the runtime and the returned error only says that one was raised, so callers return it at
// once through fail(). If the exception cannot be made, that failure is returned in its place.
PyError key_error(NativeRuntime& rt, Value key) {
    if (auto r = rt.set_pending_exception("KeyError", {key}); !r)
        return std::move(r.error());
    return PyError::raised();
}

// Takes a snapshot: the entries are copied out in table order, so callers may run program code or
// change the dict while they walk the result.
PyResult<MappingPairs> dict_pairs(NativeRuntime& rt, Value dict) {
    TRY_ASSIGN(slot, rt.heap().get(dict));
    const DictTable* t = dict_table_of(const_cast<HeapObject&>(slot->object));
    if (!t) return fail(PyError::unsupported("dict handle changed object kind"));
    // Charged before the vector is reserved, so a limit reached here ends the call before any
    // copying.
    TRY_DO(python_charge_work(rt.meter(), t->live_count));
    MappingPairs out;
    out.reserve(t->live_count);
    t->for_each_live([&](const DictSlot& s) { out.emplace_back(s.key, s.value); });
    // Keys and values get a root each, six roots for a dict of three entries, because the dict may
    // drop them while the copy is still in use. Nothing here pops these roots.
    for (const auto& [k, v] : out) rt.heap().push_root(k), rt.heap().push_root(v);
    return out;
}

PyResult<std::vector<Value>> set_items(NativeRuntime& rt, Value set) {
    TRY_ASSIGN(slot, rt.heap().get(set));
    const SetTable* t = set_table_of(const_cast<HeapObject&>(slot->object));
    if (!t) return fail(PyError::type_error("expected set"));
    std::vector<Value> out;
    out.reserve(t->live_count);
    t->for_each_live([&](const SetSlot& s) { out.push_back(s.key); });
    // As with dict_pairs, the copy must keep its elements alive by itself, since the set may
    // change before the caller is done with them.
    for (const Value& v : out) rt.heap().push_root(v);
    return out;
}

bool is_set_value(NativeRuntime& rt, Value v) {
    const HeapSlot* s = rt.heap().get_if_object(v);
    return s && set_table_of(const_cast<HeapObject&>(s->object)) != nullptr;
}

bool is_frozen(NativeRuntime& rt, Value v) {
    const HeapSlot* s = rt.heap().get_if_object(v);
    return s && std::holds_alternative<FrozenSetPayload>(s->object);
}

// The view stores the mapping itself and copies no entries. `kind` is 0 for keys, 1 for values and
// 2 for items, the numbers the method table gives to dict_view_method.
PyResult<Value> new_view(NativeRuntime& rt, Value mapping, std::uint8_t kind) {
    return rt.heap().allocate_object(DictViewPayload{kind, mapping}, rt.roots(), rt.meter());
}

// The iterator takes over the vector, so later changes to the container the values came from do
// not reach it.
PyResult<Value> values_iterator(NativeRuntime& rt, std::vector<Value> values) {
    return rt.heap().allocate_object(ValuesIteratorPayload{0, std::move(values)}, rt.roots(), rt.meter());
}

namespace {

// Python's hash() and == through the runtime.
struct ValueKeys final : KeyProtocol {
    explicit ValueKeys(NativeRuntime& r) : rt(r) {}
    PyResult<std::uint64_t> hash(const Value& key) override { return py_hash_key(rt, key); }
    PyResult<bool> equal(const Value& stored, const Value& probe) override {
        // Values that already compare equal as they stand are a match without asking the runtime,
        // so no program __eq__ runs for them.
        if (stored == probe) return true;
        return rt.values_equal(stored, probe);
    }
    bool simple_keys_by_bits() const override { return true; }
    NativeRuntime& rt;
};

}  // namespace

PyStatus charge_temporary(NativeRuntime& rt, std::uint64_t bytes) {
    // The reservation can fail and the record cannot, so this order leaves nothing recorded for
    // memory that was refused.
    TRY_DO(rt.heap().reserve_memory(bytes, nullptr, rt.roots(), rt.meter()));
    rt.heap().record_native_charge(bytes);
    return {};
}

// An absent key gives an empty result and not an error. Callers decide what that means: `del`
// raises KeyError, while pop may have a default to return.
PyResult<std::optional<Value>> dict_remove(NativeRuntime& rt, Value dict, Value key) {
    ValueKeys keys(rt);
    return dict_remove_item(rt.heap(), rt.meter(), keys, dict, key);
}

PyResult<bool> set_discard(NativeRuntime& rt, Value set, Value x) {
    ValueKeys keys(rt);
    // The py:: prefix picks the table function of the same name in the enclosing namespace, not
    // this wrapper.
    return py::set_discard(rt.heap(), rt.meter(), keys, set, x);
}

PyResult<bool> set_contains(NativeRuntime& rt, Value set, Value x) {
    // A value that is no set goes to the runtime's general containment test, so callers may pass
    // other containers here too.
    if (!is_set_value(rt, set)) return rt.contains_native(set, x);
    ValueKeys keys(rt);
    TRY_ASSIGN(found, set_lookup_entry(rt.heap(), rt.meter(), keys, set, x));
    return found.slot.has_value();
}

// Like set_items, but each element keeps the hash stored in its slot. set_contains_slot can then
// probe another set without hashing the element again, which for a program object would mean
// running its __hash__.
PyResult<std::vector<SetSlot>> set_slots(NativeRuntime& rt, Value set) {
    TRY_ASSIGN(slot, rt.heap().get(set));
    const SetTable* t = set_table_of(const_cast<HeapObject&>(slot->object));
    if (!t) return fail(PyError::type_error("expected set"));
    std::vector<SetSlot> out;
    out.reserve(t->live_count);
    t->for_each_live([&](const SetSlot& s) { out.push_back(s); });
    // Only the key can refer to a heap object; the hash beside it is a plain number and needs no
    // root.
    for (const SetSlot& s : out) rt.heap().push_root(s.key);
    return out;
}

// Works in two stages: a quick probe that runs no program code, then the general lookup, which may
// need a real ==. Both use the hash the element carries.
PyResult<bool> set_contains_slot(NativeRuntime& rt, Value set, const SetSlot& element) {
    if (const HeapSlot* s = rt.heap().get_if_object(set))
        if (const SetTable* t = set_table_of(const_cast<HeapObject&>(s->object))) {
            TRY_ASSIGN(quick, set_contains_simple(rt.meter(), *t, element.key, element.hash));
            // `quick` has three states. Empty means the probe could not decide and the general
            // lookup must run; a held false is a final "not in the set" and is returned just like
            // a held true.
            if (quick) return *quick;
        }
    ValueKeys keys(rt);
    return set_contains_hashed(rt.heap(), rt.meter(), keys, set, element.key, element.hash);
}

// The elements must already be distinct. They are passed on with their hashes but without a key
// protocol, so there is no hash or == here that could find a duplicate.
PyResult<Value> new_set_distinct(NativeRuntime& rt, std::span<const SetSlot> elements, bool frozen) {
    return new_set_from_distinct(rt.heap(), rt.meter(), rt.roots(), elements, frozen);
}

// Tells whether stepping through the value can run code of the program, without stepping it.
// Generators, callable iterators and stream iterators can, and so can an object whose type id lies
// in the program's range; a list or a value outside the heap gives false.
bool steps_program_code(const Heap& heap, Value iterable) {
    const HeapSlot* s = heap.get_if_object(iterable);
    if (!s) return false;
    switch (s->kind()) {
        case HeapObjectKind::Generator:
        case HeapObjectKind::CallableIterator:
        case HeapObjectKind::StreamIterator: return true;
        case HeapObjectKind::Object: return s->type_id >= kFirstProgramType;
        default: return false;
    }
}

// Hands over the values one at a time, without collecting them, so `take` sees each one before the
// next is produced. The first failure, from the iterator or from `take`, ends the walk, and values
// already taken stay taken.
PyStatus each_value(NativeRuntime& rt, Value iterable, const std::function<PyStatus(Value)>& take) {
    Heap& heap = rt.heap();
    heap.push_root(iterable);
    TRY_ASSIGN(it, rt.get_iterator(iterable));
    heap.push_root(it);
    for (;;) {
        TRY_ASSIGN(step, rt.iterator_next(it));
        // An empty step is the normal end of the iteration; a failing step has already left
        // through TRY_ASSIGN.
        if (!step) return {};
        TRY_DO(rt.charge_work(1));
        // Rooted before `take` runs, since a value made by a generator may have no other holder.
        // The roots are not popped in the loop, so they grow with the number of values.
        heap.push_root(*step);
        TRY_DO(take(*step));
    }
}

// Has two ways to its result: a built-in sequence is charged and copied in one go, and everything
// else is stepped through its iterator with the vector growing under the memory limit.
PyResult<std::vector<Value>> collect_values(NativeRuntime& rt, Value iterable) {
    Heap& heap = rt.heap();
    heap.push_root(iterable);
    if (const HeapSlot* s = heap.get_if_object(iterable)) {
        // This iterator has no end, so it is refused at once rather than stepped until some limit
        // stops it.
        if (s->kind() == HeapObjectKind::CountIterator)
            return fail(PyError::unsupported("cannot materialize infinite itertools.count without a bound"));
        // An exception is kept out of the shortcut even if sequence_items has an answer for it,
        // and goes to get_iterator like any other object.
        if (const std::optional<SequenceItems> items = sequence_items(s->object);
            items && s->kind() != HeapObjectKind::Exception) {
            TRY_DO(rt.charge_work(items->size()));
            return items->to_vector();
        }
    }
    TRY_ASSIGN(it, rt.get_iterator(iterable));
    heap.push_root(it);
    // The vector and the roots of its items are charged before they grow, and given back when
    // they are handed over (the caller charges what it makes of them).
    struct Temporary {
        ResourceMeter& meter;
        std::uint64_t bytes = 0;
        // Runs on each way out of the function, the early returns hidden in the TRY macros
        // included, so a failed collection gives back its reservation too.
        ~Temporary() { meter.release_memory(bytes); }
    } temporary{rt.meter()};
    // One item costs a Value in the vector plus eight bytes for its root.
    constexpr std::uint64_t kItemBytes = sizeof(Value) + sizeof(std::uint64_t);
    std::vector<Value> out;
    for (;;) {
        TRY_ASSIGN(step, rt.iterator_next(it));
        if (!step) break;
        TRY_DO(rt.charge_work(1));
        heap.push_root(*step);
        // Capacity goes 0, 16, 32, 64 and so on, and only the growth is charged: the step from 16
        // to 32 reserves 16 items' worth. The value in hand is rooted just above, before
        // reserve_memory gets to work with the roots.
        if (out.size() == out.capacity()) [[unlikely]] {
            const std::size_t capacity = std::max<std::size_t>(16, out.capacity() * 2);
            const std::uint64_t bytes = (capacity - out.capacity()) * kItemBytes;
            TRY_DO(heap.reserve_memory(bytes, nullptr, rt.roots(), rt.meter()));
            // Added only after the reservation succeeded, so the destructor never returns bytes
            // that were not granted.
            temporary.bytes += bytes;
            out.reserve(capacity);
        }
        out.push_back(*step);
    }
    return out;
}

PyResult<Value> new_set_of(NativeRuntime& rt, std::span<const Value> items, bool frozen) {
    std::vector<Value> copy(items.begin(), items.end());
    return frozen ? rt.new_frozenset(std::move(copy)) : rt.new_set(std::move(copy));
}

}  // namespace mapargs

using namespace mapargs;

namespace {

// The pairs of a dict, a namespace dict or a mapping proxy, rooted; none for any other value.
PyResult<std::optional<MappingPairs>> builtin_mapping_items(NativeRuntime& rt, Value v) {
    const HeapSlot* s = rt.heap().get_if_object(v);
    if (!s || !(dict_table_of(const_cast<HeapObject&>(s->object)) || s->kind() == HeapObjectKind::MappingProxy ||
                s->kind() == HeapObjectKind::NamespaceDict))
        return std::optional<MappingPairs>();
    TRY_ASSIGN(items, rt.mapping_items(v));
    return std::optional(std::move(items));
}

// The pairs read through keys() and subscription of an object that has a `keys` attribute.
PyResult<std::optional<MappingPairs>> pairs_through_keys(NativeRuntime& rt, Value v) {
    // These values have no `keys` attribute, so the lookup is spared and the answer is "not a
    // mapping".
    if (v.is_int() || v.is_bool() || v.is_float() || v.is_none() || v.is_inline_str()) return std::optional<MappingPairs>();
    TRY_ASSIGN(keys, rt.getattr_optional(v, "keys"));
    // A missing `keys` is not an error. It tells dict_update_impl to read the value as an iterable
    // of pairs instead.
    if (!keys) return std::optional<MappingPairs>();
    TRY_ASSIGN(listed, rt.call(*keys, {}));
    rt.heap().push_root(listed);
    // The keys are all collected before the first subscription, so a __getitem__ that changes the
    // object cannot disturb the list being walked.
    TRY_ASSIGN(all, collect_values(rt, listed));
    MappingPairs out;
    out.reserve(all.size());
    for (const Value& k : all) {
        TRY_ASSIGN(x, rt.subscript(v, k));
        // The subscription may return a value nobody else holds, and the next round can run
        // program code, so it needs a root of its own.
        rt.heap().push_root(x);
        out.emplace_back(k, x);
    }
    return std::optional(std::move(out));
}

// ---- dict methods -------------------------------------------------------------------------------

bool is_namespace_dict(NativeRuntime& rt, Value v);
PyResult<MappingPairs> namespace_pairs(NativeRuntime& rt, Value self);

// The receiver check of the dict methods that also serve an object's __dict__ and globals().
PyStatus expect_dict_or_namespace(NativeRuntime& rt, Value v) {
    if (is_namespace_dict(rt, v)) return {};
    return expect_dict(rt, v);
}

// Shared by __init__ and update. Entries are added to what the dict already holds; nothing is
// cleared first. Keywords are queued after the positional source and so win: updating with {"a":
// 1} and a=2 queues both pairs in that order and leaves 2. A mapping source is read completely
// before the first store, so a dict can be updated from itself.
PyResult<Value> dict_update_impl(NativeRuntime& rt, Value self, const NativeCall& c) {
    if (!is_namespace_dict(rt, self)) TRY_DO(expect_dict(rt, self));
    MappingPairs pending;
    if (!c.positional.empty()) {
        Value arg = c.positional[0];
        TRY_ASSIGN(mapped, mapping_view(rt, arg));
        if (mapped) {
            pending = std::move(*mapped);
        } else {
            // Pairs from code that runs as they are stepped go in at once: that code sees the
            // dict grow, and a failure keeps the pairs before it.
            const bool at_once = steps_program_code(rt.heap(), arg);
            // From here the argument is an iterable of pairs. For a source such as a list, every
            // pair is checked before anything is stored, so a bad third element leaves the dict as
            // it was.
            TRY_ASSIGN(it, rt.get_iterator(arg));
            rt.heap().push_root(it);
            for (;;) {
                TRY_ASSIGN(step, rt.iterator_next(it));
                if (!step) break;
                TRY_DO(python_charge_work(rt.meter(), 1));
                Value element = *step;
                // A pending pair holds only the two parts, so the element that owns them stays
                // rooted until the last loop has stored them.
                rt.heap().push_root(element);
                const HeapSlot* s = rt.heap().get_if_object(element);
                // Only a list or a tuple is taken as a pair; any other element ends the update
                // with the type error below.
                const std::optional<SequenceItems> items =
                    s && (s->kind() == HeapObjectKind::List || s->kind() == HeapObjectKind::Tuple)
                        ? sequence_items(s->object)
                        : std::nullopt;
                if (!items) {
                    TRY_ASSIGN(id, py_type_id_of(rt.heap(), rt.types(), element));
                    // Built-in types are named by their enumerator, while all classes of the
                    // program appear as "Object".
                    std::string_view kind = id < kBuiltinTypeCount ? builtin_type_enumerator(id) : "Object";
                    return fail(PyError::type_error(fmt::format("expected a sequence, got {}", kind)));
                }
                if (items->size() != 2)
                    return fail(PyError::value_error("dictionary update sequence element has length other than 2"));
                if (at_once) {
                    TRY_DO(rt.dict_set(self, (*items)[0], (*items)[1]));
                } else {
                    pending.emplace_back((*items)[0], (*items)[1]);
                }
            }
        }
    }
    for (const auto& [name, v] : c.keywords) {
        TRY_ASSIGN(key, rt.new_str(name));
        pending.emplace_back(key, v);
    }
    // The pairs are stored in order, so the last of several equal keys decides the value. A store
    // that fails, for instance on an unhashable key, keeps the ones before it.
    for (const auto& [k, v] : pending) TRY_DO(rt.dict_set(self, k, v));
    return Value::none();
}

// Has its own arity test because the constructor's message is worded differently from that of the
// methods. Keywords pass through, since they become entries.
PyResult<Value> dict_init(NativeRuntime& rt, Value self, NativeCall c) {
    if (c.positional.size() > 1)
        return fail(PyError::type_error(fmt::format("dict expected at most 1 argument, got {}", c.positional.size())));
    return dict_update_impl(rt, self, c);
}

PyResult<Value> dict_update(NativeRuntime& rt, Value self, NativeCall c) {
    // The final `true` lets keywords in: they are entries to store, not options.
    TRY_DO(check(c, "dict.update", 0, 1, true));
    return dict_update_impl(rt, self, c);
}

PyResult<Value> dict_getitem_method(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "dict.__getitem__", 1, 1));
    TRY_DO(expect_dict_or_namespace(rt, self));
    TRY_ASSIGN(found, rt.dict_get(self, c.positional[0]));
    if (found) return *found;
    // The default lookup: a class whose __getattr__ is this very method (the attribute-dict idiom)
    // must not be asked for __missing__ again.
    TRY_ASSIGN(missing, rt.generic_getattr_optional(self, "__missing__"));
    // Only the key is passed, so the method found is one already bound to the receiver. Its result
    // is returned as it is and is not stored here; a __missing__ that wants an entry must add it.
    if (missing) return rt.call(*missing, std::span<const Value>(&c.positional[0], 1));
    return fail(key_error(rt, c.positional[0]));
}

PyResult<Value> dict_setitem_method(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "dict.__setitem__", 2, 2));
    TRY_DO(expect_dict_or_namespace(rt, self));
    TRY_DO(rt.dict_set(self, c.positional[0], c.positional[1]));
    return Value::none();
}

PyResult<Value> dict_delitem_method(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "dict.__delitem__", 1, 1));
    const bool namespace_dict = is_namespace_dict(rt, self);
    if (!namespace_dict) TRY_DO(expect_dict(rt, self));
    // A namespace dict is changed through the runtime, a real dict through its table. Both answer
    // with the removed value or with nothing, so the KeyError below serves both.
    TRY_ASSIGN(removed, namespace_dict ? rt.dict_remove(self, c.positional[0]) : dict_remove(rt, self, c.positional[0]));
    if (!removed) return fail(key_error(rt, c.positional[0]));
    return Value::none();
}

PyResult<Value> dict_contains_method(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "dict.__contains__", 1, 1));
    TRY_DO(expect_dict_or_namespace(rt, self));
    // Membership asks dict_get alone. __missing__, which __getitem__ consults, plays no part in
    // it.
    TRY_ASSIGN(found, rt.dict_get(self, c.positional[0]));
    return Value::from_bool(found.has_value());
}

// The keys of the receiver's own entries: a subclass whose __iter__ calls dict.__iter__ gets the
// entries, never its own __iter__ again.
PyResult<Value> dict_iter_method(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "dict.__iter__", 0, 0));
    const bool namespace_dict = is_namespace_dict(rt, self);
    if (!namespace_dict) TRY_DO(expect_dict(rt, self));
    // Iteration runs over a copy taken now, so entries added or removed during the loop do not
    // show up in it.
    TRY_ASSIGN(pairs, namespace_dict ? namespace_pairs(rt, self) : dict_pairs(rt, self));
    std::vector<Value> keys;
    keys.reserve(pairs.size());
    for (const auto& kv : pairs) keys.push_back(kv.first);
    return values_iterator(rt, std::move(keys));
}

PyResult<Value> dict_repr_method(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "dict.__repr__", 0, 0));
    TRY_DO(expect_dict_or_namespace(rt, self));
    // The built-in text is asked for directly. Going through the general repr could lead back into
    // a subclass's own __repr__, which may be the caller.
    TRY_ASSIGN(text, rt.repr_builtin(self));
    return rt.new_str(std::move(text));
}

PyResult<MappingPairs> namespace_pairs(NativeRuntime& rt, Value self);

// The lookup of an inline int or str key in a plain dict when no candidate needs a real ==: the
// slot found (or none) and the units the general lookup charges for it (the key's hash, then one
// per candidate looked at), not yet paid. None for every other lookup.
struct PlainDictFind {
    // Borrowed from the heap object, so the result must be used before anything can change or free
    // the dict.
    const DictTable* table;
    // An index into table->slots; empty means the key is certainly absent.
    std::optional<std::uint64_t> slot;
    std::uint64_t hash_units, compared;
};
std::optional<PlainDictFind> plain_dict_find(Heap& heap, Value dict, const Value& key) {
    const HeapSlot* s = heap.get_if_object(dict);
    // The type id must be that of dict itself, so subclasses take the general path.
    if (!s || s->kind() != HeapObjectKind::Dict || s->type_id != type_id(BuiltinType::Dict)) return std::nullopt;
    // `units` stays zero for an int key, whose hash is not charged; a str key sets it from its
    // length.
    std::uint64_t hash, units = 0;
    if (key.is_int()) {
        auto h = small_int_hash(key.as_int());
        // Not every int has a hash on this short path; one without goes to the general lookup.
        if (!h) return std::nullopt;
        hash = *h;
    } else if (key.is_inline_str()) {
        const std::string_view text = key.inline_str();
        hash = std::uint64_t(py_hash_str(text));
        units = str_hash_units(text.size());
    } else {
        return std::nullopt;
    }
    const DictTable* t = dict_table_of(const_cast<HeapObject&>(s->object));
    SimpleFind found;
    // False means a candidate would need a real ==, so nothing can be said yet. That differs from
    // a finished search without a match, which succeeds with an empty slot.
    if (!find_simple_into(*t, hash, key, found)) return std::nullopt;
    return PlainDictFind{t, found.slot.as_optional(), units, found.compared};
}

// get and setdefault (`store`) past their checks and the plain lookup: the value found, else
// `fallback`, stored first by setdefault.
PyResult<Value> dict_lookup_key(NativeRuntime& rt, Value self, Value key, Value fallback, bool store,
                                bool namespace_dict) {
    TRY_ASSIGN(found, namespace_dict ? mapping_lookup(rt, self, key) : rt.dict_get(self, key));
    if (found) return *found;
    // The failed lookup hands nothing on, so dict_set finds the key's place by itself.
    if (store) TRY_DO(rt.dict_set(self, key, fallback));
    return fallback;
}

// One body for two methods: `Store` is false for get and true for setdefault. Without a second
// argument the fallback is None, which setdefault then stores.
template <bool Store>
PyResult<Value> dict_lookup_method(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "dict lookup", 1, 2));
    // A namespace's mapping (an instance's __dict__, globals()) is read like a dict.
    const bool namespace_dict = is_namespace_dict(rt, self);
    if (!namespace_dict) TRY_DO(expect_dict(rt, self));
    // The quick result is used for any hit, and for a miss only by get. A miss in setdefault still
    // has to store, so it falls through to dict_lookup_key; as nothing has been charged by then,
    // the lookup is not paid for twice.
    if (auto plain = namespace_dict ? std::nullopt : plain_dict_find(rt.heap(), self, c.positional[0]);
        plain && (plain->slot || !Store)) {
        // Pays what the general lookup would have, in the same order, so a limit is reached at the
        // same point on either path. An int key with one candidate pays nothing for the hash and
        // then 1.
        if (plain->hash_units) TRY_DO(python_charge_work(rt.meter(), plain->hash_units));
        TRY_DO(python_charge_work(rt.meter(), plain->compared));
        // The table pointer is still good here, because only the meter was touched since the
        // search.
        if (plain->slot) return rt.heap().clone_value(plain->table->slots[*plain->slot].value);
        return c.positional.size() > 1 ? c.positional[1] : Value::none();
    }
    return dict_lookup_key(rt, self, c.positional[0], c.positional.size() > 1 ? c.positional[1] : Value::none(), Store,
                           namespace_dict);
}

// `Kind` goes straight to new_view: 0 is keys, 1 is values, 2 is items.
template <std::uint8_t Kind>
PyResult<Value> dict_view_method(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "dict view", 0, 0));
    if (!is_namespace_dict(rt, self)) TRY_DO(expect_dict(rt, self));
    return new_view(rt, self, Kind);
}

// pop past its checks: the value removed, else `fallback`, else KeyError.
PyResult<Value> dict_pop_key(NativeRuntime& rt, Value self, Value key, std::optional<Value> fallback,
                             bool namespace_dict) {
    TRY_ASSIGN(removed, namespace_dict ? rt.dict_remove(self, key) : dict_remove(rt, self, key));
    if (removed) return *removed;
    // The optional keeps "no default" apart from a default of None: pop("x") on an absent key
    // raises KeyError, while pop("x", None) returns None.
    if (fallback) return *fallback;
    return fail(key_error(rt, key));
}

PyResult<Value> dict_pop(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "dict.pop", 1, 2));
    const bool namespace_dict = is_namespace_dict(rt, self);
    if (!namespace_dict) TRY_DO(expect_dict(rt, self));
    return dict_pop_key(rt, self, c.positional[0], c.positional.size() > 1 ? std::optional(c.positional[1]) : std::nullopt,
                        namespace_dict);
}

PyResult<Value> dict_popitem(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "dict.popitem", 0, 0));
    if (is_namespace_dict(rt, self)) {
        // The last attribute or name goes, as the last entry of a dict would.
        TRY_ASSIGN(last, rt.dict_last_key(self));
        if (!last) {
            TRY_ASSIGN(text, rt.new_str("popitem(): dictionary is empty"));
            return fail(key_error(rt, text));
        }
        // The key has to outlast the removal and the building of the tuple, so it is rooted before
        // either starts.
        rt.heap().push_root(*last);
        TRY_ASSIGN(removed, rt.dict_remove(self, *last));
        // The key was reported by the runtime a moment ago, so a miss here is an internal failure
        // and not a KeyError for the program.
        if (!removed) return fail(PyError::unsupported("namespace entry vanished"));
        return rt.new_tuple({*last, *removed});
    }
    TRY_DO(expect_dict(rt, self));
    TRY_ASSIGN(slot, rt.heap().get(self));
    DictTable* t = dict_table_of(const_cast<HeapObject&>(slot->object));
    if (!t || t->live_count == 0) {
        TRY_ASSIGN(text, rt.new_str("popitem(): dictionary is empty"));
        return fail(key_error(rt, text));
    }
    // Trailing holes are dropped on removal, so the last slot is live.
    std::uint64_t last = t->slots.size() - 1;
    Value key = rt.heap().clone_value(t->slots[last].key);
    Value value = rt.heap().clone_value(t->slots[last].value);
    // Removal by index needs no hash and no ==, so popitem runs no program code for the key. Key
    // and value had to be read first, because this empties their slot.
    dict_remove_slot(rt.heap(), rt.meter(), self, last);
    return rt.new_tuple({key, value});
}

PyResult<Value> dict_clear(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "dict.clear", 0, 0));
    if (is_namespace_dict(rt, self)) {
        // Every attribute or name is removed, one at a time as `del` would.
        TRY_ASSIGN(pairs, namespace_pairs(rt, self));
        for (const auto& kv : pairs) TRY_DO(rt.dict_remove(self, kv.first));
        return Value::none();
    }
    TRY_DO(expect_dict(rt, self));
    TRY_ASSIGN(slot, rt.heap().get(self));
    const DictTable* t = dict_table_of(const_cast<HeapObject&>(slot->object));
    // Read before clear(), which resets the table this count comes from. The object's charged size
    // then drops by exactly these entries.
    const std::uint64_t n = t->live_count;
    TRY_ASSIGN(ms, rt.heap().slot_mut(self));
    dict_table_of(ms->object)->clear();
    rt.heap().shrink_object_size(self, n * kDictEntryBytes, rt.meter());
    return Value::none();
}

// The kind of the result depends on the receiver: a namespace dict gives an ordinary dict with its
// current entries, a dict with a default factory gives its own kind, and other dicts, subclasses
// included, go through new_dict.
PyResult<Value> dict_copy(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "dict.copy", 0, 0));
    if (is_namespace_dict(rt, self)) {
        TRY_ASSIGN(pairs, namespace_pairs(rt, self));
        return rt.new_dict(pairs);
    }
    TRY_DO(expect_dict(rt, self));
    TRY_ASSIGN(slot, rt.heap().get(self));
    if (const auto* d = std::get_if<DefaultDictPayload>(&slot->object)) {
        // A dict with a default factory: a copy keeping it, its entries' hashes kept too.
        TRY_DO(python_charge_work(rt.meter(), d->table->live_count));
        return rt.dict_copy(self);
    }
    TRY_ASSIGN(pairs, dict_pairs(rt, self));
    return rt.new_dict(pairs);
}

// The receiver is ignored, so a call on a subclass also gives what new_dict builds. The value is
// not copied per key: fromkeys([1, 2], []) gives two entries that share one list.
PyResult<Value> dict_fromkeys(NativeRuntime& rt, Value, NativeCall c) {
    TRY_DO(check(c, "dict.fromkeys", 1, 2));
    Value value = c.positional.size() > 1 ? c.positional[1] : Value::none();
    TRY_ASSIGN(keys, collect_values(rt, c.positional[0]));
    MappingPairs pairs;
    pairs.reserve(keys.size());
    for (const Value& k : keys) pairs.emplace_back(k, value);
    return rt.new_dict(pairs);
}

// The last member of a row is the handler that dict_keyed_answer and dict_view_method_kind compare
// against. Giving get, setdefault, pop or a view method another handler here means changing those
// two as well.
constexpr NativeFunction kDictMethods[] = {
    {"dict", "__init__", nullptr, dict_init},
    {"dict", "__getitem__", nullptr, dict_getitem_method},
    {"dict", "__setitem__", nullptr, dict_setitem_method},
    {"dict", "__delitem__", nullptr, dict_delitem_method},
    {"dict", "__contains__", nullptr, dict_contains_method},
    {"dict", "__iter__", nullptr, dict_iter_method},
    {"dict", "__repr__", nullptr, dict_repr_method},
    {"dict", "get", nullptr, dict_lookup_method<false>},
    {"dict", "setdefault", nullptr, dict_lookup_method<true>},
    {"dict", "keys", nullptr, dict_view_method<0>},
    {"dict", "values", nullptr, dict_view_method<1>},
    {"dict", "items", nullptr, dict_view_method<2>},
    {"dict", "update", nullptr, dict_update},
    {"dict", "pop", nullptr, dict_pop},
    {"dict", "popitem", nullptr, dict_popitem},
    {"dict", "clear", nullptr, dict_clear},
    {"dict", "copy", nullptr, dict_copy},
};
constexpr NativeClass kDictClass{"dict", kDictMethods, {}};
// Kept out of the table above because it is attached as a class method, not as a method of
// instances.
constexpr NativeFunction kDictFromKeys{"dict", "fromkeys", nullptr, dict_fromkeys};

// The (str name, value) pairs of a namespace dict, rooted.
PyResult<MappingPairs> namespace_pairs(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(items, builtin_mapping_items(rt, self));
    // Plain dicts and mapping proxies have an answer too, so only a value that is none of the
    // three kinds ends in this error.
    if (!items) {
        const std::string name = rt.type_name(self);
        return fail(PyError::type_error(fmt::format("expected dict, got {}", name)));
    }
    return std::move(*items);
}

bool is_namespace_dict(NativeRuntime& rt, Value v) {
    const HeapSlot* s = rt.heap().get_if_object(v);
    return s && s->kind() == HeapObjectKind::NamespaceDict;
}

}  // namespace

// True for an instance of a program class that holds a dict table and has an __iter__ written in
// its class or in a program class it inherits from. mapping_view then may not read the table
// directly, since the class presents its entries in its own way.
bool dict_iterates_own_way(NativeRuntime& rt, Value v) {
    Heap& heap = rt.heap();
    const HeapSlot* s = heap.get_if_object(v);
    if (!s || s->type_id < kFirstProgramType || !dict_table_of(const_cast<HeapObject&>(s->object))) return false;
    // The name is looked up, not interned: if no symbol exists for it, no class can define it, and
    // the question leaves no trace in the symbol table.
    const auto name = heap.symbols.lookup("__iter__");
    auto cls = rt.type_of(v);
    if (!name || !cls) return false;
    const HeapSlot* c = heap.get_if_object(*cls);
    const auto* payload = c ? std::get_if<ClassPayload>(&c->object) : nullptr;
    if (!payload) return false;
    if (payload->record->namespace_.get(*name)) return true;
    for (const Value& base : payload->record->mro)
        if (const HeapSlot* b = heap.get_if_object(base))
            if (const auto* bp = std::get_if<ClassPayload>(&b->object); bp && bp->record->namespace_.get(*name)) return true;
    return false;
}

// Three steps in a fixed order: a dict with its own __iter__ is read through keys(), other
// built-in mappings give their entries directly, and anything else is tried through keys(). The
// first test must come first, because such a dict would also pass the second. An empty result
// means "no mapping" and is not an error.
PyResult<std::optional<MappingPairs>> mapping_view(NativeRuntime& rt, Value v) {
    if (dict_iterates_own_way(rt, v)) return pairs_through_keys(rt, v);
    TRY_ASSIGN(items, builtin_mapping_items(rt, v));
    if (items) return items;
    return pairs_through_keys(rt, v);
}

// ---- dict slots ---------------------------------------------------------------------------------

SlotValue dict_reversed(NativeRuntime& rt, Value self) {
    // A dict subclass with its own __iter__ is reversed in the order its keys() gives, not in
    // table order.
    TRY_ASSIGN(pairs, mapping_view(rt, self));
    if (!pairs) return fail(PyError::type_error("descriptor requires a dict"));
    TRY_DO(python_charge_work(rt.meter(), pairs->size()));
    std::vector<Value> keys;
    keys.reserve(pairs->size());
    // Entries a, b, c give the keys c, b, a. The list is complete before the iterator exists, so
    // later changes to the dict do not show.
    for (auto it = pairs->rbegin(); it != pairs->rend(); ++it) keys.push_back(it->first);
    TRY_ASSIGN(iter, values_iterator(rt, std::move(keys)));
    return std::optional(iter);
}

SlotValue dict_delitem(NativeRuntime& rt, Value self, Value key) {
    TRY_DO(expect_dict(rt, self));
    TRY_ASSIGN(removed, dict_remove(rt, self, key));
    if (!removed) return fail(key_error(rt, key));
    // A slot answers with a filled optional when it handled the operation, hence the wrapped None.
    // An empty one, as dict_union returns, means it does not apply.
    return std::optional(Value::none());
}

namespace {

// Builds a new dict and leaves both operands alone. The left entries go in first, then the right
// ones overwrite: {a: 1, b: 2} | {b: 3, c: 4} gives {a: 1, b: 3, c: 4}. If either operand is no
// dict, the slot declines instead of raising.
SlotValue dict_union(NativeRuntime& rt, Value left, Value right) {
    if (!expect_dict(rt, left) || !expect_dict(rt, right)) return std::optional<Value>();
    TRY_ASSIGN(right_pairs, dict_pairs(rt, right));
    TRY_ASSIGN(left_pairs, dict_pairs(rt, left));
    TRY_ASSIGN(copy, rt.new_dict(left_pairs));
    for (const auto& [k, v] : right_pairs) TRY_DO(rt.dict_set(copy, k, v));
    return std::optional(copy);
}

}  // namespace

SlotValue dict_or(NativeRuntime& rt, Value self, Value other) { return dict_union(rt, self, other); }
// In the reflected form `self` is the right operand, so the two are swapped back; the entries of
// `self` still win.
SlotValue dict_ror(NativeRuntime& rt, Value self, Value other) { return dict_union(rt, other, self); }

// ---- namespace dict slots -----------------------------------------------------------------------

SlotValue namespace_dict_getitem(NativeRuntime& rt, Value self, Value key) {
    if (!is_namespace_dict(rt, self)) TRY_DO(expect_dict(rt, self));
    TRY_ASSIGN(found, mapping_lookup(rt, self, key));
    // Unlike dict.__getitem__, a miss here goes straight to KeyError without asking for
    // __missing__.
    if (!found) return fail(key_error(rt, key));
    return std::optional(*found);
}

SlotValue namespace_dict_setitem(NativeRuntime& rt, Value self, Value key, Value value) {
    if (!is_namespace_dict(rt, self)) TRY_DO(expect_dict(rt, self));
    const HeapSlot* s = rt.heap().get_if_object(self);
    const NamespaceDictPayload* nd = s ? std::get_if<NamespaceDictPayload>(&s->object) : nullptr;
    if (nd && nd->word == 1) {
        // An instance's __dict__: the attribute is stored as it is, past __setattr__ and
        // descriptors of the class.
        const Value owner = nd->namespace_;
        TRY_ASSIGN(name, str_view(rt.heap(), key));
        // Attribute names are strings, so a store such as obj.__dict__[1] = 2 is refused, although
        // an ordinary dict takes that key.
        if (!name) return fail(PyError::type_error("attribute name must be string"));
        // The name may be new to the program, so it is interned, with the meter passed along. The
        // owner was copied out of the payload earlier, so the payload pointer is not needed past
        // this point.
        TRY_ASSIGN(symbol, rt.heap().symbols.intern(*name, rt.meter()));
        TRY_DO(instance_store_attr(StoreContext{rt.heap(), rt.roots(), rt.meter()}, owner, symbol, value));
        return std::optional(Value::none());
    }
    // Other namespace dicts and real dicts are stored through the runtime.
    TRY_DO(rt.dict_set(self, key, value));
    return std::optional(Value::none());
}

SlotValue namespace_dict_len(NativeRuntime& rt, Value self) {
    // The length comes from collecting all pairs, so its cost grows with the namespace.
    TRY_ASSIGN(pairs, namespace_pairs(rt, self));
    return std::optional(Value::from_int(std::int64_t(pairs.size())));
}

SlotValue namespace_dict_contains(NativeRuntime& rt, Value self, Value key) {
    if (!is_namespace_dict(rt, self)) TRY_DO(expect_dict(rt, self));
    TRY_ASSIGN(found, mapping_lookup(rt, self, key));
    return std::optional(Value::from_bool(found.has_value()));
}

SlotValue namespace_dict_iter(NativeRuntime& rt, Value self) {
    // The names are copied before the first step, so a loop over an object's __dict__ may set or
    // delete attributes.
    TRY_ASSIGN(pairs, namespace_pairs(rt, self));
    std::vector<Value> keys;
    keys.reserve(pairs.size());
    for (const auto& kv : pairs) keys.push_back(kv.first);
    TRY_ASSIGN(iter, values_iterator(rt, std::move(keys)));
    return std::optional(iter);
}

// ---- attaching ----------------------------------------------------------------------------------

const NativeClass& set_native_class();
const NativeClass& frozenset_native_class();
// The table has internal linkage, so this function is how code outside reaches it.
const NativeClass& dict_native_class() { return kDictClass; }

// Picks a shortcut for get, setdefault or pop that skips the handler's checks, or null when the
// ordinary call must be made. What it skips it proves here: one or two arguments and a receiver
// that is exactly a dict. It sees positional arguments only, so the caller must have ruled out
// keywords.
KeyedAnswer dict_keyed_answer(const HeapSlot& dict, const NativeFunction* row, std::span<const Value> args) {
    // Int and inline str keys are left to the ordinary handler, where get and setdefault have
    // plain_dict_find for them.
    if (args.empty() || args.size() > 2 || args[0].is_int() || args[0].is_inline_str() ||
        dict.kind() != HeapObjectKind::Dict || dict.type_id != type_id(BuiltinType::Dict))
        return nullptr;
    // The method is recognised by its handler's address, not by its name.
    const NativeMethodFn handler = row->method_handler;
    if (handler == dict_lookup_method<false>)
        return [](NativeRuntime& rt, Value self, std::span<const Value> a) {
            // The two flags are `store` and `namespace_dict`. The second can be false outright
            // because the receiver's kind was tested above.
            return dict_lookup_key(rt, self, a[0], a.size() > 1 ? a[1] : Value::none(), false, false);
        };
    if (handler == dict_lookup_method<true>)
        return [](NativeRuntime& rt, Value self, std::span<const Value> a) {
            return dict_lookup_key(rt, self, a[0], a.size() > 1 ? a[1] : Value::none(), true, false);
        };
    if (handler == dict_pop)
        return [](NativeRuntime& rt, Value self, std::span<const Value> a) {
            return dict_pop_key(rt, self, a[0], a.size() > 1 ? std::optional(a[1]) : std::nullopt, false);
        };
    return nullptr;
}

// Maps a method row back to the view kind that new_view takes, 0, 1 or 2, so a caller can tell
// keys, values and items apart without calling them. Any other row gives nothing.
std::optional<std::uint8_t> dict_view_method_kind(const NativeFunction& row) {
    if (row.method_handler == dict_view_method<0>) return 0;
    if (row.method_handler == dict_view_method<1>) return 1;
    if (row.method_handler == dict_view_method<2>) return 2;
    return std::nullopt;
}
const NativeClass& dict_keys_native_class();
const NativeClass& dict_items_native_class();
const NativeClass& mappingproxy_native_class();
const NativeClass& enum_native_class();
const NativeClass& property_native_class();
const NativeClass& iterator_native_class();

void attach_mapping_classes(TypeRegistry& registry, Symbols& symbols) {
    registry.attach_native_class(symbols, type_id(BuiltinType::Dict), kDictClass);
    // Attached separately from the instance methods, so that fromkeys can be called on the class.
    registry.attach_class_method(symbols, type_id(BuiltinType::Dict), kDictFromKeys);
    registry.attach_native_class(symbols, type_id(BuiltinType::Set), set_native_class());
    registry.attach_native_class(symbols, type_id(BuiltinType::FrozenSet), frozenset_native_class());
    registry.attach_native_class(symbols, type_id(BuiltinType::DictKeys), dict_keys_native_class());
    registry.attach_native_class(symbols, type_id(BuiltinType::DictItems), dict_items_native_class());
    registry.attach_native_class(symbols, type_id(BuiltinType::MappingProxy), mappingproxy_native_class());
    registry.attach_native_class(symbols, type_id(BuiltinType::Enum), enum_native_class());
    registry.attach_native_class(symbols, type_id(BuiltinType::Property), property_native_class());
    registry.attach_native_class(symbols, type_id(BuiltinType::Iterator), iterator_native_class());
    registry.attach_native_class(symbols, type_id(BuiltinType::Stream), stream_iteration_class());
}

}  // namespace tw::py
