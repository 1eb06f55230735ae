/*
 * Reads, writes, removes and lists the attributes a heap object keeps beside its payload, in one
 * of two layouts: a vector of values indexed through a shape, or a dictionary namespace. A write
 * that grows the object first has the heap charge the modeled growth, then fetches the slot again
 * and changes the store. Shaped storage becomes a dictionary on overflow, on the removal of an
 * attribute it holds and on a whole replacement, and nothing here turns it back. Listing by name
 * is built on listing by symbol.
 */
#include "python/objects/instance.h"

#include "base/sat.h"
#include "python/heap/heap.h"
#include "python/objects/instance_add.h"

namespace tw::py {

namespace {

// Converts shaped storage to a dictionary namespace, charging 32 bytes per shaped attribute plus
// `extra`; a refused charge leaves the storage shaped.
PyStatus convert_to_dictionary(StoreContext sc, const Value& obj, std::uint64_t extra) {
    // The object must already have a shaped store: `attributes` is dereferenced without a test,
    // and both callers have made that test.
    auto slot = sc.heap.get(obj);
    if (!slot) return fail(std::move(slot.error()));
    const AttributeStore& store = *(*slot)->attributes;
    const std::uint64_t n = store.shaped_values.size();
    auto symbols = sc.heap.shapes.slot_symbols(store.shape);
    if (!symbols) return fail(std::move(symbols.error()));
    // Symbols and values are paired by index below, so a shape that names fewer slots than there
    // are values is refused before anything is charged.
    if (symbols->size() < n) return fail(PyError::unsupported("invalid instance shape slot"));
    const std::uint64_t growth = sat_add(sat_mul(kConvertedAttributeBytes, n), extra);
    if (auto r = sc.heap.update_object_size(obj, growth, sc.roots, sc.meter); !r) return r;
    // The charge is handed the collector's roots, so the slot is fetched again after it; `store`
    // from before the charge is not read past this point.
    auto mut = sc.heap.slot_mut(obj);
    if (!mut) return fail(std::move(mut.error()));
    AttributeStore& s = *(*mut)->attributes;
    Namespace ns;
    for (std::size_t i = 0; i < s.shaped_values.size(); ++i) {
        if (s.shaped_values[i].is_absent()) break;
        ns.insert((*symbols)[i], s.shaped_values[i]);
    }
    s.shaped_values.clear();
    s.shaped_values.shrink_to_fit();
    s.dict = Box<Namespace>::make(std::move(ns));
    s.dictionary = true;
    // Shape 0 is also what instance_store_attr takes for an object with no store, so a dictionary
    // store names no leftover shape.
    s.shape = 0;
    return {};
}

}  // namespace

PyResult<std::optional<Value>> instance_get_attr(const Heap& heap, const Value& obj, Symbol symbol) {
    auto slot = heap.get(obj);
    if (!slot) return fail(std::move(slot.error()));
    const Value* v = instance_own_attr(heap, **slot, symbol);
    return v ? std::optional<Value>(*v) : std::nullopt;
}

// Tries four cases in order: a dictionary store, a shaped value to overwrite, a full shaped store
// to convert, and last the step to the child shape that appends the value.
PyStatus instance_store_attr(StoreContext sc, const Value& obj, Symbol symbol, const Value& value) {
    auto slot = sc.heap.get(obj);
    if (!slot) return fail(std::move(slot.error()));
    const AttributeStore* store = (*slot)->attributes.get();
    if (store && store->dictionary) {
        // Overwriting a present symbol costs nothing; only a new entry pays its 48 bytes.
        if (!store->dict->index_of(symbol)) {
            if (auto r = sc.heap.update_object_size(obj, kAttributeEntryBytes, sc.roots, sc.meter); !r) return r;
        }
        auto mut = sc.heap.slot_mut(obj);
        if (!mut) return fail(std::move(mut.error()));
        (*mut)->attributes->dict->insert(symbol, value);
        return {};
    }
    const std::uint32_t shape = store ? store->shape : 0;
    if (store) {
        // A slot counts as held only when its index is below the number of stored values.
        // Overwriting it changes neither the shape nor the size.
        if (auto pos = sc.heap.shapes.slot_of(shape, symbol); pos && *pos < store->shaped_values.size()) {
            auto mut = sc.heap.slot_mut(obj);
            if (!mut) return fail(std::move(mut.error()));
            (*mut)->attributes->shaped_values[*pos] = value;
            return {};
        }
        // With 32 values held, a new symbol would be the 33rd. The conversion then charges 32 * 32
        // + 48 = 1072 bytes at once, so the insert after it needs no second charge that could be
        // refused halfway.
        if (store->shaped_values.size() >= kMaxShapedAttributes) {
            if (auto r = convert_to_dictionary(sc, obj, kAttributeEntryBytes); !r) return r;
            auto mut = sc.heap.slot_mut(obj);
            if (!mut) return fail(std::move(mut.error()));
            (*mut)->attributes->dict->insert(symbol, value);
            return {};
        }
    }
    // An unpaid store counts like none: its first attribute costs 48 + 208 = 256 bytes and each
    // later one 16, so three shaped attributes come to 288.
    const std::uint64_t growth = paid_attribute_store(store) ? kShapedValueBytes : kFirstAttributeBytes + kAttributeStoreBytes;
    if (auto r = sc.heap.update_object_size(obj, growth, sc.roots, sc.meter); !r) return r;
    auto target = sc.heap.shapes.child(shape, symbol, sc.meter);
    if (!target) {
        // No shape was made: the object's growth is given back.
        sc.heap.shrink_object_size(obj, growth, sc.meter);
        return fail(std::move(target.error()));
    }
    auto mut = sc.heap.slot_mut(obj);
    if (!mut) return fail(std::move(mut.error()));
    // An unpaid store is already in place here and is kept; it only turns into a paid one below.
    if (!(*mut)->attributes) {
        (*mut)->attributes = sc.heap.take_attribute_store();
    }
    AttributeStore& s = *(*mut)->attributes;
    s.unpaid = false;
    // The shape and the pushed value must change together, because instance_own_attr indexes the
    // values by the slot the shape gives.
    s.shape = *target;
    s.shaped_values.push_back(value);
    return {};
}

bool instance_add_by_transition(Heap& heap, const HeapSlot* slot, std::uint32_t target, Symbol symbol, Value value,
                                 ResourceMeter& meter) {
    // `cpu` stays at its default of 0, so this entry point charges memory growth but no work.
    return add_attribute_by_transition(heap, slot, target, symbol, value, meter);
}

PyResult<std::optional<Value>> instance_remove_attr(StoreContext sc, const Value& obj, Symbol symbol) {
    auto slot = sc.heap.get(obj);
    if (!slot) return fail(std::move(slot.error()));
    const AttributeStore* store = (*slot)->attributes.get();
    if (!store) return std::optional<Value>();
    if (!store->dictionary) {
        auto pos = sc.heap.shapes.slot_of(store->shape, symbol);
        // A missing attribute is answered before the conversion, so asking to remove it neither
        // charges the object nor changes its layout.
        if (!pos || *pos >= store->shaped_values.size()) return std::optional<Value>();
        // Shaped values sit at indexes fixed by the shape, so a removal goes through the
        // dictionary. Removing one of three attributes charges 3 * 32 = 96 bytes, the removed one
        // included, and leaves two entries.
        if (auto r = convert_to_dictionary(sc, obj, 0); !r) return fail(std::move(r.error()));
    }
    auto mut = sc.heap.slot_mut(obj);
    if (!mut) return fail(std::move(mut.error()));
    return (*mut)->attributes->dict->remove(symbol);
}

PyResult<std::vector<NamespaceEntry>> instance_attributes(const Heap& heap, const Value& obj) {
    auto slot = heap.get(obj);
    if (!slot) return fail(std::move(slot.error()));
    const AttributeStore* store = (*slot)->attributes.get();
    std::vector<NamespaceEntry> out;
    if (!store) return out;
    if (store->dictionary) return store->dict->entries();
    auto symbols = heap.shapes.slot_symbols(store->shape);
    if (!symbols) return fail(std::move(symbols.error()));
    if (symbols->size() < store->shaped_values.size())
        return fail(PyError::unsupported("invalid instance shape slot"));
    out.reserve(store->shaped_values.size());
    for (std::size_t i = 0; i < store->shaped_values.size(); ++i) out.push_back({(*symbols)[i], store->shaped_values[i]});
    return out;
}

PyResult<std::vector<std::pair<std::string, Value>>> py_namespace_entries(const Heap& heap, const Value& obj) {
    auto entries = instance_attributes(heap, obj);
    if (!entries) return fail(std::move(entries.error()));
    std::vector<std::pair<std::string, Value>> out;
    out.reserve(entries->size());
    for (const NamespaceEntry& e : *entries) {
        // One symbol outside the table fails the whole call; the entry is not dropped silently.
        if (e.symbol >= heap.symbols.size()) return fail(PyError::unsupported("invalid instance attribute symbol"));
        out.emplace_back(std::string(heap.symbols.name_of(e.symbol)), e.value);
    }
    return out;
}

PyStatus instance_replace_attributes(StoreContext sc, const Value& obj, const std::vector<NamespaceEntry>& entries) {
    auto slot = sc.heap.get(obj);
    if (!slot) return fail(std::move(slot.error()));
    const AttributeStore* store = (*slot)->attributes.get();
    // The charges of the removals (conversion of shaped attributes) and of the new entries.
    const std::uint64_t converted = store && !store->dictionary ? store->shaped_values.size() : 0;
    // Replacing three shaped attributes by two entries charges 3 * 32 + 2 * 48 = 192 bytes. An
    // object without a store pays 2 * 48 + 208 = 304 for the same two entries.
    std::uint64_t growth = sat_add(sat_mul(kConvertedAttributeBytes, converted), sat_mul(kAttributeEntryBytes, entries.size()));
    if (!paid_attribute_store(store) && !entries.empty()) growth = sat_add(growth, kAttributeStoreBytes);
    Namespace fresh;
    for (const NamespaceEntry& e : entries) fresh.insert(e.symbol, e.value);
    // Nothing was paid for and nothing is to be stored, so no store is made. A paid store with no
    // new entries goes on and ends as an empty dictionary.
    if (!paid_attribute_store(store) && entries.empty()) return {};
    if (auto r = sc.heap.update_object_size(obj, growth, sc.roots, sc.meter); !r) return r;
    auto mut = sc.heap.slot_mut(obj);
    if (!mut) return fail(std::move(mut.error()));
    if (!(*mut)->attributes) {
        (*mut)->attributes = sc.heap.take_attribute_store();
    }
    AttributeStore& s = *(*mut)->attributes;
    s.unpaid = false;
    s.shaped_values.clear();
    s.shape = 0;
    s.dictionary = true;
    s.dict = Box<Namespace>::make(std::move(fresh));
    return {};
}

}  // namespace tw::py
