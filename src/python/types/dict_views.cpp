// The dict views (keys, values, items) and mappingproxy: live views over a mapping's pairs,
// their slot functions and methods, and the engine's entry to the slots of these kinds.
#include <fmt/format.h>

#include <algorithm>

#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/objects/value_access.h"
#include "python/types/mapping_support.h"
#include "python/types/native_args.h"
#include "python/vm/call.h"
#include "python/vm/try.h"

namespace tw::py {

using namespace mapargs;

// Two failures can leave here: an error from mapping_view itself, passed on by TRY_ASSIGN, and an
// empty result, which becomes a TypeError. Callers can therefore use the pairs without testing
// them again.
PyResult<MappingPairs> mapping_items_required(NativeRuntime& rt, Value mapping) {
    TRY_ASSIGN(pairs, mapping_view(rt, mapping));
    if (!pairs) return fail(PyError::type_error("a dict view needs a mapping"));
    return std::move(*pairs);
}

namespace {

// Null means the value is not a heap object or has no dict table, and callers then fall back to
// the mapping's pairs. The const_cast is there because dict_table_of takes a mutable object; the
// result is const again, so callers can read the table but not change it.
const DictTable* dict_table(NativeRuntime& rt, Value v) {
    const HeapSlot* s = rt.heap().get_if_object(v);
    return s ? dict_table_of(const_cast<HeapObject&>(s->object)) : nullptr;
}

}  // namespace

// An error and an absent key are different results: absence is a success holding an empty
// optional, which callers turn into a KeyError, a default or False. A mapping with a dict table is
// asked directly; any other is searched pair by pair, and the first equal key wins.
PyResult<std::optional<Value>> mapping_lookup(NativeRuntime& rt, Value mapping, Value key) {
    if (dict_table(rt, mapping)) return rt.dict_get(mapping, key);
    TRY_ASSIGN(pairs, mapping_items_required(rt, mapping));
    for (const auto& [k, v] : pairs) {
        // Charged before each comparison, so the cost of a long search grows with the pairs read
        // and the meter can stop it midway.
        TRY_DO(python_charge_work(rt.meter(), 1));
        TRY_ASSIGN(eq, rt.values_equal(k, key));
        if (eq) return std::optional(v);
    }
    return std::optional<Value>();
}

namespace {

// The kind is 0 for keys, 1 for values and 2 for items, the same codes as DictViewPayload's
// sub_kind. The fields are copies, so they stay usable after the heap slot they came from is no
// longer held.
struct ViewParts {
    std::uint8_t kind = 0;
    Value mapping;
};

std::optional<ViewParts> view_parts(NativeRuntime& rt, Value v) {
    const HeapSlot* s = rt.heap().get_if_object(v);
    const auto* p = s ? std::get_if<DictViewPayload>(&s->object) : nullptr;
    // A sub_kind above 2 is treated as no view at all, so code that switches on the kind meets
    // just the three codes.
    if (!p || p->sub_kind > 2) return std::nullopt;
    return ViewParts{p->sub_kind, p->mapping};
}

PyResult<ViewParts> expect_dict_view(NativeRuntime& rt, Value v) {
    if (auto parts = view_parts(rt, v)) return *parts;
    return fail(PyError::type_error("descriptor requires a dict view"));
}

// The items of a view: keys, values, or new (key, value) tuples.
PyResult<std::vector<Value>> view_items(NativeRuntime& rt, const ViewParts& view) {
    TRY_ASSIGN(pairs, mapping_items_required(rt, view.mapping));
    std::vector<Value> out;
    out.reserve(pairs.size());
    for (const auto& [k, v] : pairs) {
        // An items view allocates one tuple per pair, which can fail; keys and values are handed
        // on as they are.
        if (view.kind == 2) {
            TRY_ASSIGN(t, rt.new_tuple({k, v}));
            out.push_back(t);
        } else {
            out.push_back(view.kind == 0 ? k : v);
        }
    }
    return out;
}

// The number of pairs: a dict's own count, without reading its pairs.
PyResult<std::uint64_t> mapping_size(NativeRuntime& rt, Value mapping) {
    // Other mappings have their pairs gathered just to be counted.
    if (const DictTable* t = dict_table(rt, mapping)) return t->live_count;
    TRY_ASSIGN(pairs, mapping_items_required(rt, mapping));
    return pairs.size();
}

// Keys are found by lookup, while values have no index and are compared one by one. For an items
// view of {'a': 1}, ('a', 1) is contained, ('a', 2) finds its key but fails on the value, and
// ('b', 1) fails at the lookup.
PyResult<bool> contained(NativeRuntime& rt, const ViewParts& view, Value x) {
    switch (view.kind) {
        case 0: {
            TRY_ASSIGN(found, mapping_lookup(rt, view.mapping, x));
            return found.has_value();
        }
        case 1: {
            TRY_ASSIGN(pairs, mapping_items_required(rt, view.mapping));
            for (const auto& kv : pairs) {
                TRY_DO(python_charge_work(rt.meter(), 1));
                TRY_ASSIGN(eq, rt.values_equal(kv.second, x));
                if (eq) return true;
            }
            return false;
        }
        default: {
            const HeapSlot* s = rt.heap().get_if_object(x);
            const auto* t = s ? std::get_if<TuplePayload>(&s->object) : nullptr;
            // Something that is not a pair cannot be an item, so the answer is False rather than
            // an error.
            if (!t || t->items.size() != 2) return false;
            // Both are copied out of the tuple first, so nothing reads its payload after the
            // lookup, which may compare keys.
            const Value key = t->items[0], value = t->items[1];
            TRY_ASSIGN(found, mapping_lookup(rt, view.mapping, key));
            if (!found) return false;
            return rt.values_equal(*found, value);
        }
    }
}

// Stops at the first item missing from the container. With no items the answer is true, so an
// empty view is a subset of anything it can be compared with.
PyResult<bool> all_items_contained(NativeRuntime& rt, std::span<const Value> items, Value container) {
    for (const Value& x : items) {
        TRY_DO(python_charge_work(rt.meter(), 1));
        TRY_ASSIGN(in, rt.contains_native(container, x));
        if (!in) return false;
    }
    return true;
}

enum class ViewCompare { Equal, Subset, Superset };

// An empty optional means the comparison is not handled here, which is the answer when the other
// side is neither a set nor a keys or items view. Sizes are compared before any item, so a
// hopeless comparison costs no membership tests beyond gathering the two sides.
SlotValue view_compare(NativeRuntime& rt, Value self, Value other, ViewCompare mode, bool strict) {
    std::vector<Value> theirs;
    if (is_set_value(rt, other)) {
        TRY_ASSIGN(items, set_items(rt, other));
        theirs = std::move(items);
    } else if (auto parts = view_parts(rt, other); parts && parts->kind != 1) {
        TRY_ASSIGN(items, view_items(rt, *parts));
        theirs = std::move(items);
    } else {
        return std::optional<Value>();
    }
    TRY_ASSIGN(view, expect_dict_view(rt, self));
    TRY_ASSIGN(own, view_items(rt, view));
    const std::size_t n = own.size(), m = theirs.size();
    bool answer = false;
    switch (mode) {
        case ViewCompare::Equal:
            // With equal sizes and no duplicates on either side, containment one way is enough:
            // {1, 2} against {1, 3} fails at 2, and no second pass is needed.
            if (n == m) {
                TRY_ASSIGN(r, all_items_contained(rt, own, other));
                answer = r;
            }
            break;
        case ViewCompare::Subset:
            // Containment plus a strictly smaller size makes a proper subset: keys {1, 2} < {1, 2,
            // 3} passes with 2 < 3, while {1, 2} < {1, 2} stops here with 2 < 2.
            if (strict ? n < m : n <= m) {
                TRY_ASSIGN(r, all_items_contained(rt, own, other));
                answer = r;
            }
            break;
        case ViewCompare::Superset:
            if (strict ? n > m : n >= m) {
                // The direction is reversed: the other side's items are looked for in this view.
                TRY_ASSIGN(r, all_items_contained(rt, theirs, self));
                answer = r;
            }
            break;
    }
    return std::optional(Value::from_bool(answer));
}

// A new set of the left operand's items, then its method `method` called with the right one.
SlotValue view_set_operation(NativeRuntime& rt, Value left, Value right, std::string_view method) {
    TRY_ASSIGN(items, collect_values(rt, left));
    TRY_ASSIGN(result, new_set_of(rt, items, false));
    // The method is looked up by name on the new set, so one function serves all four operators.
    // It changes that set in place and leaves the left operand alone.
    TRY_ASSIGN(update, rt.getattr_optional(result, method));
    if (!update) return fail(PyError::exception("RuntimeError", "set lacks an update method"));
    // The call's own return value is dropped; the updated set is the result.
    TRY_DO(rt.call(*update, std::span<const Value>(&right, 1)));
    return std::optional(result);
}

// ---- methods ------------------------------------------------------------------------------------

PyResult<Value> view_isdisjoint(NativeRuntime& rt, Value self, NativeCall c) {
    // Walks the argument rather than the view, so any iterable will do, and returns at the first
    // item the view contains. An empty argument gives True.
    TRY_DO(check(c, "isdisjoint", 1, 1));
    TRY_ASSIGN(it, rt.get_iterator(c.positional[0]));
    // The iterator is held by nothing but this function, and the steps below can run program code,
    // so it must stay on the root stack.
    rt.heap().push_root(it);
    for (;;) {
        TRY_ASSIGN(step, rt.iterator_next(it));
        if (!step) break;
        TRY_DO(python_charge_work(rt.meter(), 1));
        TRY_ASSIGN(view, expect_dict_view(rt, self));
        TRY_ASSIGN(in, contained(rt, view, *step));
        if (in) return Value::from_bool(false);
    }
    return Value::from_bool(true);
}

// A key that is present with the value None returns that None, not the default, because presence
// is judged by the optional and not by the value.
PyResult<Value> proxy_get(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "mappingproxy.get", 1, 2));
    TRY_ASSIGN(found, mapping_lookup(rt, self, c.positional[0]));
    if (found) return *found;
    return c.positional.size() > 1 ? c.positional[1] : Value::none();
}

// Kind is a template argument because a method table holds plain function pointers: each of the
// three entries gets its own instantiation. The view is made over the proxy itself.
template <std::uint8_t Kind>
PyResult<Value> proxy_view(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "mappingproxy view", 0, 0));
    return new_view(rt, self, Kind);
}

// The result is a new dict, not another proxy, so changing its entries leaves the proxy's mapping
// alone.
PyResult<Value> proxy_copy(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "mappingproxy.copy", 0, 0));
    TRY_ASSIGN(pairs, mapping_items_required(rt, self));
    return rt.new_dict(pairs);
}

// Keys and items views share one implementation, since view_isdisjoint reads the kind from the
// receiver.
constexpr NativeFunction kKeysMethods[] = {{"dict_keys", "isdisjoint", nullptr, view_isdisjoint}};
constexpr NativeFunction kItemsMethods[] = {{"dict_items", "isdisjoint", nullptr, view_isdisjoint}};
constexpr NativeFunction kProxyMethods[] = {
    {"mappingproxy", "get", nullptr, proxy_get},
    {"mappingproxy", "keys", nullptr, proxy_view<0>},
    {"mappingproxy", "values", nullptr, proxy_view<1>},
    {"mappingproxy", "items", nullptr, proxy_view<2>},
    {"mappingproxy", "copy", nullptr, proxy_copy},
};
constexpr NativeClass kKeysClass{"dict_keys", kKeysMethods, {}};
constexpr NativeClass kItemsClass{"dict_items", kItemsMethods, {}};
constexpr NativeClass kProxyClass{"mappingproxy", kProxyMethods, {}};

}  // namespace

// The class tables have internal linkage, so these accessors are how other files reach them. The
// references stay valid for the whole program, as the tables are constants with static storage.
const NativeClass& dict_keys_native_class() { return kKeysClass; }
const NativeClass& dict_items_native_class() { return kItemsClass; }
const NativeClass& mappingproxy_native_class() { return kProxyClass; }

// ---- view slots ---------------------------------------------------------------------------------

SlotValue view_len(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(view, expect_dict_view(rt, self));
    TRY_ASSIGN(n, mapping_size(rt, view.mapping));
    return std::optional(Value::from_int(std::int64_t(n)));
}

SlotValue view_iter(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(view, expect_dict_view(rt, self));
    // A dict's own entries are read in place as the iteration reaches them.
    if (const DictTable* t = dict_table(rt, view.mapping)) {
        // The iterator starts at position 0 and carries the table's version and live count as of
        // now, against which a later change to the dict can be told.
        TRY_ASSIGN(it, rt.heap().allocate_object(DictIteratorPayload{view.mapping, 0, t->version(), t->live_count, view.kind},
                                                 rt.roots(), rt.meter()));
        return std::optional(it);
    }
    // For other mappings the items are gathered up front, so entries added to the mapping later do
    // not show in this iterator.
    TRY_ASSIGN(items, view_items(rt, view));
    TRY_ASSIGN(it, values_iterator(rt, std::move(items)));
    return std::optional(it);
}

SlotValue view_reversed(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(view, expect_dict_view(rt, self));
    // Unlike view_iter, this gathers the items even for a dict, then reverses the list.
    TRY_ASSIGN(items, view_items(rt, view));
    TRY_DO(python_charge_work(rt.meter(), items.size()));
    std::reverse(items.begin(), items.end());
    TRY_ASSIGN(it, values_iterator(rt, std::move(items)));
    return std::optional(it);
}

SlotValue view_contains(NativeRuntime& rt, Value self, Value x) {
    TRY_ASSIGN(view, expect_dict_view(rt, self));
    TRY_ASSIGN(in, contained(rt, view, x));
    return std::optional(Value::from_bool(in));
}

// Each operator is a mode plus strictness: < and > demand different sizes, while <= and >= also
// accept equal ones.
SlotValue view_eq(NativeRuntime& rt, Value s, Value o) { return view_compare(rt, s, o, ViewCompare::Equal, false); }
SlotValue view_lt(NativeRuntime& rt, Value s, Value o) { return view_compare(rt, s, o, ViewCompare::Subset, true); }
SlotValue view_le(NativeRuntime& rt, Value s, Value o) { return view_compare(rt, s, o, ViewCompare::Subset, false); }
SlotValue view_gt(NativeRuntime& rt, Value s, Value o) { return view_compare(rt, s, o, ViewCompare::Superset, true); }
SlotValue view_ge(NativeRuntime& rt, Value s, Value o) { return view_compare(rt, s, o, ViewCompare::Superset, false); }

SlotValue view_and(NativeRuntime& rt, Value s, Value o) { return view_set_operation(rt, s, o, "intersection_update"); }
// Reflected forms swap the operands so the set is still built from the left one. This matters most
// for subtraction: {1, 2} - keys {2} arrives at view_rsub with the view as s, and starting from o
// gives {1}.
SlotValue view_rand(NativeRuntime& rt, Value s, Value o) { return view_set_operation(rt, o, s, "intersection_update"); }
SlotValue view_or(NativeRuntime& rt, Value s, Value o) { return view_set_operation(rt, s, o, "update"); }
SlotValue view_ror(NativeRuntime& rt, Value s, Value o) { return view_set_operation(rt, o, s, "update"); }
SlotValue view_xor(NativeRuntime& rt, Value s, Value o) {
    return view_set_operation(rt, s, o, "symmetric_difference_update");
}
SlotValue view_rxor(NativeRuntime& rt, Value s, Value o) {
    return view_set_operation(rt, o, s, "symmetric_difference_update");
}
SlotValue view_sub(NativeRuntime& rt, Value s, Value o) { return view_set_operation(rt, s, o, "difference_update"); }
SlotValue view_rsub(NativeRuntime& rt, Value s, Value o) { return view_set_operation(rt, o, s, "difference_update"); }

// ---- mappingproxy slots -------------------------------------------------------------------------

SlotValue proxy_getitem(NativeRuntime& rt, Value self, Value key) {
    TRY_ASSIGN(found, mapping_lookup(rt, self, key));
    if (!found) return fail(key_error(rt, key));
    return std::optional(*found);
}

SlotValue proxy_len(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(n, mapping_size(rt, self));
    return std::optional(Value::from_int(std::int64_t(n)));
}

SlotValue proxy_contains(NativeRuntime& rt, Value self, Value key) {
    TRY_ASSIGN(found, mapping_lookup(rt, self, key));
    return std::optional(Value::from_bool(found.has_value()));
}

SlotValue proxy_iter(NativeRuntime& rt, Value self) {
    // The parts are made by hand with kind 0, which reads the proxy's keys without allocating a
    // view object.
    TRY_ASSIGN(items, view_items(rt, ViewParts{0, self}));
    TRY_ASSIGN(it, values_iterator(rt, std::move(items)));
    return std::optional(it);
}

// ---- the engine's entry -------------------------------------------------------------------------

PyResult<std::optional<Value>> call_mapping_slot(NativeRuntime& rt, Value self, DunderSlot slot,
                                                 std::span<const Value> args) {
    // Throughout this function an empty optional means the slot is not handled here, as distinct
    // from an error. The switch on the heap kind first decides which slots may go on to the type's
    // table.
    const HeapSlot* s = rt.heap().get_if_object(self);
    if (!s) return std::optional<Value>();
    switch (s->kind()) {
        case HeapObjectKind::Set:
        case HeapObjectKind::FrozenSet:
        case HeapObjectKind::DictView: break;
        case HeapObjectKind::MappingProxy:
        case HeapObjectKind::NamespaceDict:
            // Their comparisons are the containers' generic ones.
            if (slot >= DunderSlot::Equal && slot <= DunderSlot::GreaterEqual) return std::optional<Value>();
            break;
        case HeapObjectKind::Dict:
        case HeapObjectKind::DefaultDict:
            // For dicts just these three slots are answered here; every other one is declined.
            if (slot == DunderSlot::Reversed || slot == DunderSlot::BitwiseOr || slot == DunderSlot::ReflectedBitwiseOr)
                break;
            return std::optional<Value>();
        default: return std::optional<Value>();
    }
    const TypeId type = s->type_id;
    // The heap kind tells how an object is stored, the type id which class it has. An instance of
    // a class beyond the builtin ones is declined even when its storage is a set or a dict.
    if (type >= kBuiltinTypeCount) return std::optional<Value>();
    TRY_ASSIGN(entry, rt.types().slot(type, slot));
    if (!entry) return std::optional<Value>();
    // The argument count, not counting self, must fit the entry's shape: none for unary, one for
    // binary and two for ternary. A mismatch falls through to the empty result.
    switch (entry->kind) {
        case SlotKind::Unary:
            if (args.empty()) return entry->as_unary()(rt, self);
            break;
        case SlotKind::Binary:
            if (args.size() == 1) return entry->as_binary()(rt, self, args[0]);
            break;
        case SlotKind::Ternary:
            if (args.size() == 2) return entry->as_ternary()(rt, self, args[0], args[1]);
            break;
        case SlotKind::RichCompare: {
            if (args.size() != 1 || slot < DunderSlot::Equal || slot > DunderSlot::GreaterEqual) break;
            // The comparison is passed as its offset from Equal, so Equal itself is 0.
            TRY_ASSIGN(r, entry->as_rich_compare()(rt, self, args[0],
                                                   std::uint8_t(std::uint8_t(slot) - std::uint8_t(DunderSlot::Equal))));
            if (!r) return std::optional<Value>();
            return std::optional(Value::from_bool(*r));
        }
        default: break;
    }
    return std::optional<Value>();
}

}  // namespace tw::py
