// The container operations of the engine's native runtime: lists, tuples, dicts (and the
// namespace dicts of modules and objects), sets and their constructors. Each checks the heap kind
// of its handle, charges growth before the object changes and hands out copies.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "kernel/machine.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/heap/mapping.h"
#include "python/objects/instance.h"
#include "python/objects/value_access.h"
#include "python/vm/engine.h"
#include "python/vm/equality.h"
#include "python/vm/native_runtime.h"
#include "python/vm/namespace.h"
#include "python/vm/protocols.h"
#include "python/vm/repr.h"
#include "python/vm/sequences.h"
#include "python/vm/try.h"

namespace tw::py {

namespace {

// Backs the runtime's list, tuple, dict, set and iterator methods with operations on payloads in
// the heap, metered through the same runtime object. A method typically looks up the payload
// behind a handle, pays for the work or memory, looks the payload up again if the payment or
// Python code may have disturbed it, and then reads or changes it. Dict operations split early: a
// namespace dict is translated into symbol reads and stores on a scope or an instance, while other
// dicts go through a hash table. Wholesale replacement of a list, set or dict table meets in
// replace_storage, which orders charging and mutation.
constexpr std::uint64_t kListItemBytes = 24;

// Lets the hash tables hash and compare keys through the VM. Both calls can run Python code, so a
// table or slot pointer taken before a lookup must be fetched again after it.
struct RuntimeKeys final : KeyProtocol {
    explicit RuntimeKeys(RuntimeContext& c) : ctx(c) {}
    PyResult<std::uint64_t> hash(const Value& key) override { return vm::hash_value(ctx, key); }
    PyResult<bool> equal(const Value& stored, const Value& probe) override {
        // Equal Values match at once, so keys_equal runs for the remaining pairs alone.
        if (stored == probe) return true;
        return vm::keys_equal(ctx, stored, probe);
    }
    bool simple_keys_by_bits() const override { return true; }
    RuntimeContext& ctx;
};

// A null payload lookup leads to one of these three errors, whether the handle refers to no object
// or to an object with another payload.
PyError list_kind_error() { return PyError::runtime_error("list handle changed object kind"); }
PyError dict_kind_error() { return PyError::runtime_error("dict handle changed object kind"); }
PyError set_kind_error() { return PyError::runtime_error("set handle changed object kind"); }

// The pointer returned points into the heap slot, so it must not be kept across a call that may
// collect or change the object. Null covers both a value without an object and a payload of
// another type.
template <class Payload>
const Payload* payload_of(Heap& heap, const Value& v) {
    const HeapSlot* s = heap.get_if_object(v);
    return s ? std::get_if<Payload>(&s->object) : nullptr;
}

// The work of moving `count` list items: 24 bytes each at one unit per 64 bytes.
PyStatus charge_moved_items(ResourceMeter& meter, std::uint64_t count) {
    // The division rounds down: moving 8 items is 192 bytes and costs 3 units, while moving 2
    // items is 48 bytes and costs 0.
    return python_charge_work(meter, count * kListItemBytes / 64);
}

// Finds the hash table of a plain dict or a defaultdict. A namespace dict has no such table and
// gives null, so callers that accept one must test namespace_dict first.
const DictTable* dict_table(Heap& heap, const Value& v) {
    const HeapSlot* s = heap.get_if_object(v);
    if (!s) return nullptr;
    if (const auto* d = std::get_if<DictPayload>(&s->object)) return d->table.get();
    if (const auto* d = std::get_if<DefaultDictPayload>(&s->object)) return d->table.get();
    return nullptr;
}

const NamespaceDictPayload* namespace_dict(Heap& heap, const Value& v) { return payload_of<NamespaceDictPayload>(heap, v); }

// The (name, value) entries behind a namespace dict, in order.
PyResult<std::vector<NamespaceEntry>> namespace_entries(Heap& heap, const NamespaceDictPayload& nd) {
    // A word of 0 marks a namespace_ that is a scope; other values mean an instance whose
    // attributes are the entries. namespace_store and namespace_remove make the same choice and
    // must stay in step with this one.
    if (nd.word == 0) {
        TRY_ASSIGN(scope, scope_of(heap, nd.namespace_));
        std::vector<NamespaceEntry> out;
        // The entries are copied out, so the caller can change the scope while walking the result.
        for (const NamespaceEntry& e : scope->entries()) out.push_back(e);
        return out;
    }
    return instance_attributes(heap, nd.namespace_);
}

// A str key's symbol, or none for a key that is no str.
PyResult<std::optional<Symbol>> key_symbol(EngineRuntime& rt, const Value& key, bool intern) {
    TRY_ASSIGN(text, str_view(rt.heap(), key));
    if (!text) return std::optional<Symbol>();
    // Without interning, a str that has no symbol yet gives none and leaves the symbol table as it
    // was. Readers can treat that as an absent key, because an entry is stored under a symbol.
    // With interning, none can only mean that the key is no str, which the storing callers turn
    // into a TypeError.
    if (!intern) return rt.heap().symbols.lookup(*text);
    TRY_ASSIGN(s, rt.heap().symbols.intern(std::string(*text), rt.meter()));
    return std::optional(s);
}

// TypeError "namespace keys must be str, not {}" for a key stored into a namespace mapping.
PyError namespace_key_error(EngineRuntime& rt, const Value& key) {
    return PyError::type_error(fmt::format("namespace keys must be str, not {}", rt.type_name(key)));
}

// Stores through the scope or attribute machinery instead of writing an entry directly, so a write
// to a namespace dict takes the same route as a write to the name itself.
PyStatus namespace_store(EngineRuntime& rt, const NamespaceDictPayload& nd, Symbol symbol, const Value& v) {
    if (nd.word == 0) return vm::store_scope_name(rt.context(), nd.namespace_, symbol, v);
    return instance_store_attr(StoreContext{rt.heap(), rt.roots(), rt.meter()}, nd.namespace_, symbol, v);
}

PyResult<std::optional<Value>> namespace_remove(EngineRuntime& rt, const NamespaceDictPayload& nd, Symbol symbol) {
    if (nd.word == 0) return vm::delete_scope_name(rt.context(), nd.namespace_, symbol);
    return instance_remove_attr(StoreContext{rt.heap(), rt.roots(), rt.meter()}, nd.namespace_, symbol);
}

// The slot and (rooted) value of a dict's entry for `key`, or none; hashing and comparing may
// run Python code.
PyResult<std::optional<std::pair<std::uint64_t, Value>>> find_entry(EngineRuntime& rt, const Value& mapping, const Value& key) {
    using Found = std::optional<std::pair<std::uint64_t, Value>>;
    if (!dict_table(rt.heap(), mapping)) return fail(dict_kind_error());
    RuntimeKeys keys(rt.context());
    TRY_ASSIGN(found, dict_lookup_entry(rt.heap(), rt.meter(), keys, mapping, key));
    if (!found.slot) return Found();
    // The lookup may have run a key's __hash__ or __eq__, which can change the mapping. The table
    // is therefore read again, and a slot that no longer exists counts as not found.
    const DictTable* t = dict_table(rt.heap(), mapping);
    if (!t) return fail(dict_kind_error());
    const DictSlot* s = t->get_slot(*found.slot);
    if (!s) return Found();
    return Found(std::pair{*found.slot, rt.heap().clone_value(s->value)});
}

// Replaces a list's, set's or dict's storage with a new one of `new_count` elements.
template <class Apply>
PyStatus replace_storage(EngineRuntime& rt, const Value& object, std::uint64_t element_bytes, std::uint64_t old_count,
                         std::uint64_t new_count, Apply&& apply) {
    // The byte counts are worked out before anything is touched, so an overflow leaves the object
    // as it was.
    std::uint64_t old_bytes = 0, new_bytes = 0;
    if (__builtin_mul_overflow(old_count, element_bytes, &old_bytes) ||
        __builtin_mul_overflow(new_count, element_bytes, &new_bytes))
        return fail(PyError::resource("modeled object size overflow"));
    TRY_ASSIGN(slot, rt.heap().get(object));
    const std::uint64_t recorded = slot->modeled_size;
    // Takes the old elements out of the recorded size and adds the new ones. A list recorded at
    // 300 bytes that goes from 10 items to 4 gives 300 - 240 + 96 = 156. If the recorded size is
    // below the old element bytes, the base is 0, because the unsigned subtraction would wrap.
    std::uint64_t size = recorded >= old_bytes ? recorded - old_bytes : 0;
    if (__builtin_add_overflow(size, new_bytes, &size)) return fail(PyError::resource("modeled object size overflow"));
    TRY_DO(Heap::charge_object_cpu(size, rt.meter()));
    // Growth is paid before apply runs, so a refused charge keeps the old contents. Shrinkage is
    // credited after apply, once the old storage has been replaced. With equal sizes neither step
    // runs.
    if (new_bytes > old_bytes) TRY_DO(rt.heap().update_object_size(object, new_bytes - old_bytes, rt.roots(), rt.meter()));
    // The slot is fetched anew for writing, since the size update above works on the heap and gets
    // the roots.
    TRY_ASSIGN(mut, rt.heap().slot_mut(object));
    apply(mut->object);
    if (new_bytes < old_bytes) rt.heap().shrink_object_size(object, old_bytes - new_bytes, rt.meter());
    return {};
}

}  // namespace

// ---- lists and tuples --------------------------------------------------------------------------------

PyResult<std::uint64_t> EngineRuntime::list_len(Value list) {
    const auto* l = payload_of<ListPayload>(heap(), list);
    if (!l) return fail(list_kind_error());
    return l->items.size();
}

PyResult<std::vector<Value>> EngineRuntime::list_to_vec(Value list) {
    const auto* l = payload_of<ListPayload>(heap(), list);
    if (!l) return fail(list_kind_error());
    // A snapshot costs 16 bytes for each Value, so 10 items charge 160 bytes. The charge may
    // collect, which is why the payload is looked up again before the copy.
    TRY_DO(charge_memory(l->items.size() * 16));
    l = payload_of<ListPayload>(heap(), list);
    if (!l) return fail(list_kind_error());
    std::vector<Value> out = l->items;
    Heap& h = heap();
    // The copies live in a C++ vector, so they are rooted to stay valid even if the list later
    // drops its items.
    for (const Value& v : out) h.push_root(v);
    return out;
}

PyStatus EngineRuntime::list_append(Value list, Value v) {
    if (!payload_of<ListPayload>(heap(), list)) return fail(list_kind_error());
    // Pays for one more item before the push; if that fails, the list keeps its length. The slot
    // returned here is the one to use from now on.
    TRY_ASSIGN(live, heap().grow_object_size(list, kListItemBytes, roots(), meter()));
    const auto* payload = std::get_if<ListPayload>(&live->object);
    if (!payload) return fail(list_kind_error());
    // The size before the push is the index the new item will take, and tells the heap where the
    // changed tail begins.
    const std::size_t end = payload->items.size();
    heap().push_item(std::get<ListPayload>(heap().slot_mut_tail_storing(live, end, v).object).items, v);
    return {};
}

PyStatus EngineRuntime::list_insert(Value list, std::uint64_t index, Value v) {
    const auto* l = payload_of<ListPayload>(heap(), list);
    if (!l) return fail(list_kind_error());
    // An index past the end becomes an append: inserting at 100 into a list of 3 uses index 3 and
    // moves nothing.
    index = std::min<std::uint64_t>(index, l->items.size());
    // Items from the index onward shift by one place. Inserting at 0 into 8 items moves 8 and
    // costs 3 units; inserting at the end costs 0.
    TRY_DO(charge_moved_items(meter(), l->items.size() - index));
    TRY_DO(heap().update_object_size(list, kListItemBytes, roots(), meter()));
    TRY_ASSIGN(slot, heap().slot_mut(list));
    auto& items = std::get<ListPayload>(slot->object).items;
    // The index is clamped once more against the current size, because the two charges lie between
    // the first clamp and this insert.
    items.insert(items.begin() + std::ptrdiff_t(std::min<std::uint64_t>(index, items.size())), v);
    return {};
}

PyStatus EngineRuntime::list_extend(Value list, std::vector<Value> values) {
    if (!payload_of<ListPayload>(heap(), list)) return fail(list_kind_error());
    std::uint64_t growth = 0;
    // The growth for the whole batch is computed and paid once, so a failed charge adds none of
    // the values.
    if (__builtin_mul_overflow(std::uint64_t(values.size()), kListItemBytes, &growth))
        return fail(PyError::resource("modeled object size overflow"));
    // Only the new tail changes.
    TRY_ASSIGN(live, heap().grow_object_size(list, growth, roots(), meter()));
    auto& items = std::get<ListPayload>(const_cast<HeapObject&>(live->object)).items;
    // Must run before the insert, while items.size() is still the index of the first new item.
    heap().slot_mut_tail(live, items.size());
    items.insert(items.end(), values.begin(), values.end());
    return {};
}

// The index is unsigned and counts from the front, so a negative Python index has to be resolved
// by the caller. An empty list fails with the IndexError for any index.
PyResult<Value> EngineRuntime::list_pop(Value list, std::uint64_t index) {
    const auto* l = payload_of<ListPayload>(heap(), list);
    if (!l) return fail(list_kind_error());
    // An index out of range skips the charge and is reported below. The range is tested again
    // there against the freshly read list, which is the test that protects the access.
    if (index < l->items.size()) TRY_DO(charge_moved_items(meter(), l->items.size() - index));
    l = payload_of<ListPayload>(heap(), list);
    if (!l) return fail(list_kind_error());
    if (index >= l->items.size()) return fail(PyError::index_error("pop index out of range"));
    TRY_ASSIGN(slot, heap().slot_mut(list));
    auto& items = std::get<ListPayload>(slot->object).items;
    // The item is cloned before erase destroys its place in the vector.
    Value v = heap().clone_value(items[index]);
    items.erase(items.begin() + std::ptrdiff_t(index));
    heap().shrink_object_size(list, kListItemBytes, meter());
    return v;
}

PyResult<std::optional<std::uint64_t>> EngineRuntime::list_index(Value list, Value v, std::uint64_t start,
                                                                 std::uint64_t stop) {
    const auto* l = payload_of<ListPayload>(heap(), list);
    if (!l) return fail(list_kind_error());
    const std::uint64_t n = l->items.size();
    // Both bounds are clamped to the length at entry, so start 5 and stop 9 on a list of 3 compare
    // nothing and give none. Items appended during the search are not visited.
    const std::uint64_t end = std::min(stop, n);
    for (std::uint64_t i = std::min(start, n); i < end; ++i) {
        // The comparison below can run Python code that changes the list, so the payload and its
        // length are checked on each pass. If the list has become too short for i, the search ends
        // with none.
        l = payload_of<ListPayload>(heap(), list);
        if (!l) return fail(list_kind_error());
        if (i >= l->items.size()) return std::optional<std::uint64_t>();
        // The item is copied out of the list because the comparison may remove it or move the
        // storage.
        Value item = heap().clone_value(l->items[i]);
        TRY_DO(charge_work(1));
        TRY_ASSIGN(equal, vm::values_equal(*ctx_, item, v));
        if (equal) return std::optional(i);
    }
    return std::optional<std::uint64_t>();
}

PyStatus EngineRuntime::list_reverse(Value list) {
    const auto* l = payload_of<ListPayload>(heap(), list);
    if (!l) return fail(list_kind_error());
    // One unit for each item, paid before the slot is opened for writing, so a refused charge
    // leaves the order unchanged.
    TRY_DO(charge_work(l->items.size()));
    TRY_ASSIGN(slot, heap().slot_mut(list));
    auto& items = std::get<ListPayload>(slot->object).items;
    std::reverse(items.begin(), items.end());
    return {};
}

PyStatus EngineRuntime::list_clear(Value list) {
    const auto* l = payload_of<ListPayload>(heap(), list);
    if (!l) return fail(list_kind_error());
    // The count is saved first, since after clear the size is 0 and the bytes to give back could
    // no longer be computed.
    const std::uint64_t removed = l->items.size();
    TRY_ASSIGN(slot, heap().slot_mut(list));
    std::get<ListPayload>(slot->object).items.clear();
    heap().shrink_object_size(list, removed * kListItemBytes, meter());
    return {};
}

PyStatus EngineRuntime::list_replace(Value list, std::vector<Value> values) {
    const auto* l = payload_of<ListPayload>(heap(), list);
    if (!l) return fail(list_kind_error());
    // The values are moved into the list inside the callback, which replace_storage runs after its
    // charges have succeeded.
    return replace_storage(*this, list, kListItemBytes, l->items.size(), values.size(),
                           [&](HeapObject& o) { std::get<ListPayload>(o).items = std::move(values); });
}

PyResult<std::vector<Value>> EngineRuntime::tuple_to_vec(Value tuple) {
    const auto* t = payload_of<TuplePayload>(heap(), tuple);
    if (!t) return fail(PyError::runtime_error("tuple handle changed object kind"));
    // Same pattern as list_to_vec: pay 16 bytes an item, read the tuple again, copy, then root the
    // copies.
    TRY_DO(charge_memory(t->items.size() * 16));
    t = payload_of<TuplePayload>(heap(), tuple);
    if (!t) return fail(PyError::runtime_error("tuple handle changed object kind"));
    std::vector<Value> out = t->items.to_vector();
    Heap& h = heap();
    for (const Value& v : out) h.push_root(v);
    return out;
}

// Copies a tuple into the caller's buffer without building a vector. None is no error but means
// this route does not apply: the value has another type id, or has more items than out can hold,
// as with 3 items and room for 2. On success the first n places are written and the rest of out is
// left alone.
PyResult<std::optional<std::size_t>> EngineRuntime::small_tuple_items(Value v, std::span<Value> out) {
    const HeapSlot* s = heap().get_if_object(v);
    if (!s || s->type_id != type_id(BuiltinType::Tuple)) return std::optional<std::size_t>();
    const auto* t = std::get_if<TuplePayload>(&s->object);
    if (!t || t->items.size() > out.size()) return std::optional<std::size_t>();
    const std::size_t n = t->items.size();
    TRY_DO(charge_memory(n * 16));
    // The charge may have collected: the tuple is read again.
    t = payload_of<TuplePayload>(heap(), v);
    if (!t || t->items.size() != n) return fail(PyError::runtime_error("tuple handle changed object kind"));
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = t->items[i];
        heap().push_root(out[i]);
    }
    return std::optional(n);
}

// Returns start, stop and step as stored, without resolving them against a length. A value that is
// no slice gives none rather than an error.
PyResult<std::optional<std::array<Value, 3>>> EngineRuntime::slice_parts(Value v) {
    const auto* s = payload_of<SlicePayload>(heap(), v);
    if (!s) return std::optional<std::array<Value, 3>>();
    std::array<Value, 3> parts{s->start, s->stop, s->step};
    for (const Value& p : parts) heap().push_root(p);
    return std::optional(parts);
}

// ---- dicts and namespace dicts ---------------------------------------------------------------------------

PyResult<std::vector<ValuePair>> EngineRuntime::dict_items(Value mapping) {
    if (const auto* nd = namespace_dict(heap(), mapping)) {
        TRY_ASSIGN(entries, namespace_entries(heap(), *nd));
        std::vector<ValuePair> out;
        for (const NamespaceEntry& e : entries) {
            // Namespace entries are keyed by symbol, so a str object is made for each name.
            TRY_ASSIGN(key, new_str(std::string(heap().symbols.name_of(e.symbol))));
            out.emplace_back(key, heap().clone_value(e.value));
        }
        return out;
    }
    const DictTable* t = dict_table(heap(), mapping);
    if (!t) return fail(dict_kind_error());
    std::uint64_t bytes = 0;
    // Each entry costs 32 bytes, two Values of 16: 100 live entries charge 3200 bytes. live_count
    // leaves out emptied slots, so holes from deletions are not paid for.
    if (__builtin_mul_overflow(t->live_count, std::uint64_t(32), &bytes)) return fail(PyError::resource("dict snapshot size overflow"));
    TRY_DO(charge_memory(bytes));
    t = dict_table(heap(), mapping);
    if (!t) return fail(dict_kind_error());
    std::vector<ValuePair> out;
    out.reserve(t->live_count);
    t->for_each_live([&](const DictSlot& s) { out.emplace_back(s.key, s.value); });
    // Keys and values are rooted separately, because the pairs no longer depend on the dict
    // holding them.
    for (const auto& [k, v] : out) heap().push_root(k), heap().push_root(v);
    return out;
}

PyResult<std::optional<Value>> EngineRuntime::dict_get(Value mapping, Value key) {
    if (const auto* nd = namespace_dict(heap(), mapping)) {
        // The payload is copied because nd points into the heap object, and the calls that follow
        // may touch the heap. dict_set, dict_remove and dict_update do the same.
        const NamespaceDictPayload copy = *nd;
        TRY_ASSIGN(symbol, key_symbol(*this, key, false));
        // A key that is no str, or a str without a symbol, cannot name an entry, so the answer is
        // none rather than an error.
        if (!symbol) return std::optional<Value>();
        TRY_ASSIGN(entries, namespace_entries(heap(), copy));
        for (const NamespaceEntry& e : entries)
            if (e.symbol == *symbol) return std::optional(heap().clone_value(e.value));
        return std::optional<Value>();
    }
    // A missing key gives none for a defaultdict too; this method does not consult its factory.
    TRY_ASSIGN(found, find_entry(*this, mapping, key));
    if (!found) return std::optional<Value>();
    return std::optional(found->second);
}

PyStatus EngineRuntime::dict_set(Value mapping, Value key, Value v) {
    if (const auto* nd = namespace_dict(heap(), mapping)) {
        const NamespaceDictPayload copy = *nd;
        // Interns the name because it is about to be stored, so none here means a key that is no
        // str.
        TRY_ASSIGN(symbol, key_symbol(*this, key, true));
        if (!symbol) return fail(namespace_key_error(*this, key));
        return namespace_store(*this, copy, *symbol, v);
    }
    if (!dict_table(heap(), mapping)) return fail(dict_kind_error());
    RuntimeKeys keys(*ctx_);
    return dict_set_item(heap(), meter(), keys, roots(), mapping, key, v);
}

PyResult<std::optional<Value>> EngineRuntime::dict_remove(Value mapping, Value key) {
    if (const auto* nd = namespace_dict(heap(), mapping)) {
        const NamespaceDictPayload copy = *nd;
        TRY_ASSIGN(symbol, key_symbol(*this, key, false));
        if (!symbol) return std::optional<Value>();
        return namespace_remove(*this, copy, *symbol);
    }
    TRY_ASSIGN(found, find_entry(*this, mapping, key));
    if (!found) return std::optional<Value>();
    // The slot number from find_entry is used at once, with no Python code in between that could
    // shift the entries. The value was cloned there, so it outlives the removal.
    dict_remove_slot(heap(), meter(), mapping, found->first);
    return std::optional(found->second);
}

PyResult<std::optional<Value>> EngineRuntime::dict_last_key(Value mapping) {
    if (const auto* nd = namespace_dict(heap(), mapping)) {
        TRY_ASSIGN(entries, namespace_entries(heap(), *nd));
        if (entries.empty()) return std::optional<Value>();
        TRY_ASSIGN(key, new_str(std::string(heap().symbols.name_of(entries.back().symbol))));
        return std::optional(key);
    }
    const DictTable* t = dict_table(heap(), mapping);
    if (!t) return fail(dict_kind_error());
    // Walks back over emptied slots to the newest live one. i is one more than the index read,
    // which lets the loop end without an unsigned wrap. With 5 slots, first_live 2 and slots 3 and
    // 4 empty, it reads 4, 3 and 2 and returns the key of slot 2.
    for (std::uint64_t i = t->slots.size(); i > t->first_live; --i)
        if (!t->slots[i - 1].empty()) return std::optional(heap().clone_value(t->slots[i - 1].key));
    return std::optional<Value>();
}

// Makes the mapping hold exactly the given pairs: entries whose keys are not among them are
// dropped, not merged.
PyStatus EngineRuntime::dict_update(Value mapping, std::vector<ValuePair> pairs) {
    if (const auto* nd = namespace_dict(heap(), mapping)) {
        const NamespaceDictPayload copy = *nd;
        std::vector<std::pair<Symbol, Value>> stores;
        // The keys are converted before any entry is changed, so a key that is no str fails with
        // the namespace still intact.
        for (const auto& [key, value] : pairs) {
            TRY_ASSIGN(symbol, key_symbol(*this, key, true));
            if (!symbol) return fail(namespace_key_error(*this, key));
            stores.emplace_back(*symbol, value);
        }
        TRY_ASSIGN(entries, namespace_entries(heap(), copy));
        std::unordered_set<Symbol> kept;
        for (const auto& s : stores) kept.insert(s.first);
        std::vector<Symbol> removed;
        for (const NamespaceEntry& e : entries)
            if (!kept.contains(e.symbol)) removed.push_back(e.symbol);
        TRY_DO(charge_work(removed.size() + stores.size()));
        for (Symbol s : removed) TRY_DO(namespace_remove(*this, copy, s));
        for (const auto& [symbol, value] : stores) TRY_DO(namespace_store(*this, copy, symbol, value));
        return {};
    }
    RuntimeKeys keys(*ctx_);
    // The new table is built apart from the mapping, since hashing and comparing keys may run
    // Python code or fail. The old table is looked up afterwards so that old_count reflects
    // whatever that code did.
    TRY_ASSIGN(table, dict_entries_from_pairs(meter(), keys, pairs));
    const DictTable* t = dict_table(heap(), mapping);
    if (!t) return fail(dict_kind_error());
    const std::uint64_t old_count = t->live_count, new_count = table.live_count;
    // Replaces the contents of the table and leaves the rest of the payload, so a defaultdict
    // keeps its factory.
    return replace_storage(*this, mapping, kDictEntryBytes, old_count, new_count, [&](HeapObject& o) {
        if (auto* d = std::get_if<DictPayload>(&o)) *d->table = std::move(table);
        else std::get<DefaultDictPayload>(o).table.get()[0] = std::move(table);
    });
}

PyResult<Value> EngineRuntime::subscript(Value container, Value key) { return vm::subscript(*ctx_, container, key); }

// ---- sets ----------------------------------------------------------------------------------------------------

PyResult<std::vector<Value>> EngineRuntime::set_items(Value set) {
    // Accepts sets and frozensets. It is a lambda because the lookup is needed twice, before the
    // charge and after it.
    auto table = [&]() -> const SetTable* {
        const HeapSlot* s = heap().get_if_object(set);
        if (!s) return nullptr;
        if (const auto* p = std::get_if<SetPayload>(&s->object)) return p->table.get();
        if (const auto* p = std::get_if<FrozenSetPayload>(&s->object)) return p->table.get();
        return nullptr;
    };
    const SetTable* t = table();
    if (!t) return fail(set_kind_error());
    std::uint64_t bytes = 0;
    // One Value of 16 bytes for each live key, so 50 members charge 800 bytes.
    if (__builtin_mul_overflow(t->live_count, std::uint64_t(16), &bytes)) return fail(PyError::resource("set snapshot size overflow"));
    TRY_DO(charge_memory(bytes));
    t = table();
    if (!t) return fail(set_kind_error());
    std::vector<Value> out;
    t->for_each_live([&](const SetSlot& s) { out.push_back(s.key); });
    for (const Value& v : out) heap().push_root(v);
    return out;
}

PyResult<bool> EngineRuntime::set_is_frozen(Value set) {
    if (payload_of<SetPayload>(heap(), set)) return false;
    if (payload_of<FrozenSetPayload>(heap(), set)) return true;
    return fail(set_kind_error());
}

PyResult<bool> EngineRuntime::set_add(Value set, Value v) {
    if (!payload_of<SetPayload>(heap(), set)) return fail(set_kind_error());
    RuntimeKeys keys(*ctx_);
    // The py:: qualifier is needed: inside this method a plain set_add would find the member
    // function itself.
    return py::set_add(heap(), meter(), keys, roots(), set, v);
}

PyResult<bool> EngineRuntime::set_discard(Value set, Value v) {
    // A frozenset passes this test and is searched like a set. It gives false when the value is
    // absent, and the kind error below when it is present.
    if (!payload_of<SetPayload>(heap(), set) && !payload_of<FrozenSetPayload>(heap(), set)) return fail(set_kind_error());
    RuntimeKeys keys(*ctx_);
    TRY_ASSIGN(found, set_lookup_entry(heap(), meter(), keys, set, v));
    if (!found.slot) return false;
    // The lookup may have run Python code, so the kind is tested again before the slot is removed.
    if (!payload_of<SetPayload>(heap(), set)) return fail(set_kind_error());
    return set_remove_slot(heap(), meter(), set, *found.slot);
}

// ---- iterators and generators -----------------------------------------------------------------------------

bool EngineRuntime::iterator_kind(Value v) {
    // A value without a category is reported as no iterator.
    auto c = value_category(v);
    return c && (*c == ValueCategory::Iterator || *c == ValueCategory::Generator);
}

// True for count iterators alone; other iterators give false.
bool EngineRuntime::iterator_state(Value v) { return payload_of<CountIteratorPayload>(heap(), v) != nullptr; }

PyResult<Value> EngineRuntime::get_iterator(Value v) { return vm::get_iterator(*ctx_, v); }

PyResult<std::vector<Value>> EngineRuntime::iterable_items(Value iterable) {
    return vm::materialize_iterable(*ctx_, iterable);
}

bool EngineRuntime::has_builtin_payload(Value v) {
    auto c = value_category(v);
    // Judged by category alone: true for values in the Instance category, false for others and for
    // a value with no category.
    return c && *c == ValueCategory::Instance;
}

PyResult<std::optional<Value>> EngineRuntime::iterator_next(Value iterator) {
    TRY_ASSIGN(step, vm::iterator_next(*ctx_, iterator));
    // Passes on the item of the step; the rest of the step result is dropped.
    return step.item;
}

PyResult<std::optional<Value>> EngineRuntime::generator_state(Value generator, Value sent) {
    return vm::generator_step(*ctx_, generator, sent);
}

PyResult<Value> EngineRuntime::new_value_iterator(std::vector<Value> values) {
    return heap().allocate_object(ValuesIteratorPayload{0, std::move(values)}, roots(), meter());
}

PyResult<Value> EngineRuntime::new_count_iterator(std::int64_t start, std::int64_t step) {
    return heap().allocate_object(CountIteratorPayload{start, step}, roots(), meter());
}

// ---- constructors --------------------------------------------------------------------------------------------

PyResult<Value> EngineRuntime::new_list(std::vector<Value> values) { return vm::new_list(*ctx_, std::move(values)); }
PyResult<Value> EngineRuntime::new_tuple(std::vector<Value> values) { return vm::new_tuple(*ctx_, std::move(values)); }
PyResult<Value> EngineRuntime::new_dict(std::vector<ValuePair> pairs) { return vm::new_dict(*ctx_, pairs); }
// The last argument selects the kind: false builds a set, true a frozenset.
PyResult<Value> EngineRuntime::new_set(std::vector<Value> values) { return vm::new_set(*ctx_, values, false); }
PyResult<Value> EngineRuntime::new_frozenset(std::vector<Value> values) { return vm::new_set(*ctx_, values, true); }

PyResult<Value> EngineRuntime::new_defaultdict(Value factory) {
    // Starts with an empty table and stores the factory as given, without testing here that it can
    // be called.
    return heap().allocate_object(DefaultDictPayload{Box<DictTable>::make(), factory}, roots(), meter());
}

PyResult<Value> EngineRuntime::dict_copy(Value mapping) {
    if (namespace_dict(heap(), mapping)) {
        // The copy of a namespace dict is an ordinary dict, so later changes to it do not reach
        // the names of the scope or instance.
        TRY_ASSIGN(pairs, dict_items(mapping));
        return new_dict(std::move(pairs));
    }
    const HeapSlot* s = heap().get_if_object(mapping);
    if (!s) return fail(dict_kind_error());
    if (const auto* d = std::get_if<DictPayload>(&s->object)) {
        DictTable copy;
        // Live slots are pushed in order and holes are left behind, so the copy is compact. No key
        // protocol is involved, so copying runs no __hash__ or __eq__.
        d->table->for_each_live([&](const DictSlot& e) { copy.push(e); });
        return heap().allocate_object(DictPayload{Box<DictTable>::make(std::move(copy))}, roots(), meter());
    }
    if (const auto* d = std::get_if<DefaultDictPayload>(&s->object)) {
        DictTable copy;
        d->table->for_each_live([&](const DictSlot& e) { copy.push(e); });
        // The factory is taken out before the allocation, because d points into a heap slot. The
        // copy is again a defaultdict with the same factory.
        Value factory = d->default_factory;
        return heap().allocate_object(DefaultDictPayload{Box<DictTable>::make(std::move(copy)), factory}, roots(), meter());
    }
    return fail(dict_kind_error());
}

PyResult<Value> EngineRuntime::subscript_builtin(Value container, Value key) { return vm::subscript(*ctx_, container, key); }
PyResult<bool> EngineRuntime::contains_native(Value container, Value item) { return vm::contains(*ctx_, container, item); }

PyResult<std::vector<ValuePair>> EngineRuntime::mapping_items(Value v) {
    TRY_ASSIGN(items, py_mapping_items(*ctx_, v));
    // No items means the value is no mapping, which becomes the TypeError; a mapping without
    // entries passes and gives an empty vector.
    if (!items) {
        std::string type = type_name(v);
        return fail(PyError::type_error(fmt::format("'{}' object is not a mapping", type)));
    }
    for (const auto& [k, value] : *items) heap().push_root(k), heap().push_root(value);
    return std::move(*items);
}

// The view keeps the mapping's handle and no entries. The test asks for an object of any kind, so
// passing an actual mapping is up to the caller.
PyResult<Value> EngineRuntime::new_dict_view(std::uint8_t kind, Value mapping) {
    if (!mapping.is_object()) return fail(PyError::runtime_error("a dict view needs a mapping object"));
    return heap().allocate_object(DictViewPayload{kind, mapping}, roots(), meter());
}

// The reverse of new_dict_view: gives back the kind and the mapping, or none for a value that is
// no view.
std::optional<std::pair<std::uint8_t, Value>> EngineRuntime::dict_view_parts(Value v) {
    const auto* view = payload_of<DictViewPayload>(heap(), v);
    if (!view) return std::nullopt;
    return std::pair{view->sub_kind, heap().clone_value(view->mapping)};
}

PyResult<std::optional<Value>> EngineRuntime::set_first(Value set) {
    const HeapSlot* s = heap().get_if_object(set);
    const SetTable* t = nullptr;
    if (s) {
        if (const auto* p = std::get_if<SetPayload>(&s->object)) t = p->table.get();
        if (const auto* p = std::get_if<FrozenSetPayload>(&s->object)) t = p->table.get();
    }
    if (!t) return fail(set_kind_error());
    // Finds the first member without removing it, skipping emptied slots. An empty set gives none,
    // leaving the choice of an error to the caller.
    auto first = t->next_live(t->first_live);
    if (!first) return std::optional<Value>();
    return std::optional(heap().clone_value(t->slots[*first].key));
}

PyStatus EngineRuntime::set_replace(Value set, std::vector<Value> values) {
    // A frozenset is refused before any value is hashed, so no Python code runs for a call that
    // must fail.
    if (payload_of<FrozenSetPayload>(heap(), set)) return fail(PyError::runtime_error("frozenset items cannot be replaced"));
    RuntimeKeys keys(*ctx_);
    TRY_ASSIGN(table, set_entries_from_values(meter(), keys, values));
    const auto* p = payload_of<SetPayload>(heap(), set);
    if (!p) return fail(set_kind_error());
    // The size follows the finished table, not the vector: values 1, 1 and 2 make 2 entries and
    // are charged as 2. The old count is read after hashing, which may have changed the set.
    return replace_storage(*this, set, kSetEntryBytes, p->table->live_count, table.live_count,
                           [&](HeapObject& o) { *std::get<SetPayload>(o).table = std::move(table); });
}

// Hands the entries of source to set by moving the table, so no member is hashed or compared
// again. Both must be plain sets; a frozenset on either side gives the kind error.
PyStatus set_take_entries(EngineRuntime& rt, Value set, Value source) {
    if (!payload_of<SetPayload>(rt.heap(), set)) return fail(set_kind_error());
    TRY_ASSIGN(src, rt.heap().slot_mut(source));
    auto* from = std::get_if<SetPayload>(&src->object);
    if (!from) return fail(set_kind_error());
    // Source gets a fresh empty table in the same step, so it stays a usable set.
    Box<SetTable> taken = std::exchange(from->table, Box<SetTable>::make());
    const std::uint64_t old_count = payload_of<SetPayload>(rt.heap(), set)->table->live_count;
    const std::uint64_t new_count = taken->live_count;
    return replace_storage(rt, set, kSetEntryBytes, old_count, new_count,
                           [&](HeapObject& o) { std::get<SetPayload>(o).table = std::move(taken); });
}

PyResult<Value> EngineRuntime::type_call(Value cls, std::span<const Value> positional,
                                         std::span<const KeywordArgument> keywords) {
    const HeapSlot* s = heap().get_if_object(cls);
    // A class is either a heap object with a class payload or a native handle tagged as a builtin
    // type, value kind or exception type. Other callables, such as functions, get the TypeError
    // even though call might accept them.
    const bool user_class = s && std::holds_alternative<ClassPayload>(s->object);
    auto d = decode_native_handle(cls);
    const bool native_class = d && (d->tag == DefinitionTag::BuiltinType || d->tag == DefinitionTag::ValueKind ||
                                    d->tag == DefinitionTag::ExceptionType);
    if (!user_class && !native_class) return fail(PyError::type_error("type.__call__ requires a class"));
    return call(cls, positional, keywords);
}

}  // namespace tw::py
