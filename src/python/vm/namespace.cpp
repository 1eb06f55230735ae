/*
 * Makes the namespaces that scopes and modules keep their names in, and resolves names along their
 * parent links. The binders check the slot names against the values, try to fill a namespace
 * directly in a heap slot, and otherwise build a boxed one and have the heap allocate it. Lookups
 * turn a value into its namespace with `scope_of` and climb from parent to parent until a binding,
 * the end of the chain or a namespace that stands for a dict, whose contents are left to the
 * caller. A module is two heap objects, its namespace being made first.
 */
#include "python/vm/namespace.h"

#include <fmt/format.h>

#include "python/heap/heap.h"
#include "python/heap/value_store.h"
#include "python/vm/exec_state.h"

namespace tw::py {

// The pointer is borrowed: the heap object keeps ownership, so it must not be used once that
// namespace may have been freed.
PyResult<const Namespace*> scope_of(const Heap& heap, const Value& v) {
    auto slot = heap.get(v);
    if (!slot) return fail(std::move(slot.error()));
    if (auto* n = std::get_if<NamespacePayload>(&(*slot)->object)) return n->scope.get();
    return fail(PyError::unsupported("invalid scope reference"));
}

namespace {

// A scope made straight in its heap slot when the heap has room for it without a collection
// (rooted as allocate_namespace roots it); absent, with nothing changed, otherwise.
Value scope_in_place(Interpreter& in, ResourceMeter& meter, std::optional<Value> parent,
                     const std::shared_ptr<const std::vector<Symbol>>& slot_names, std::span<const Value> slot_values,
                     std::size_t count) {
    Value handle;
    Namespace* made = in.heap.try_scope(count, handle, meter);
    if (!made) return Value::absent();
    made->parent = parent;
    // A reused namespace often held the same function's names: the pointer stays.
    if (made->slot_names != slot_names) made->slot_names = slot_names;
    // Callers have checked that there are no more values than slots, or this copy would run past
    // the end. `bind_slots` may give fewer: with `count` 5 and two values, slots 0 and 1 are
    // written and the other three stay as `try_scope` handed them over, unbound.
    std::copy(slot_values.begin(), slot_values.end(), made->slots.begin());
    in.heap.push_root(handle);
    return handle;
}

}  // namespace

PyResult<Value> bind_locals(Interpreter& in, ResourceMeter& meter, std::optional<Value> parent,
                            std::shared_ptr<const std::vector<Symbol>> slot_names, std::vector<Value> slot_values,
                            std::span<const std::pair<Symbol, Value>> entries) {
    // A null names pointer counts as no names, so it is valid only with no slot values;
    // `new_module_object` calls it that way.
    std::size_t names = slot_names ? slot_names->size() : 0;
    if (names != slot_values.size()) return fail(PyError::unsupported("local slot metadata mismatch"));
    if (entries.empty())
        if (const Value made = scope_in_place(in, meter, parent, slot_names, slot_values, names); made.is_present())
            return made;
    auto ns = Box<Namespace>::make();
    ns->parent = parent;
    // Moved only now, because the in-place attempt above still reads the pointer.
    ns->slot_names = std::move(slot_names);
    ns->slots.assign(slot_values.data(), slot_values.data() + slot_values.size());
    // Bound in order, so a symbol that occurs twice ends with its later value.
    for (const auto& [symbol, value] : entries) ns->insert(symbol, value);
    return in.heap.allocate_namespace(NamespacePayload{std::move(ns)}, &in, meter);
}

PyResult<Value> bind_scope(Interpreter& in, ResourceMeter& meter, Value parent,
                           const std::shared_ptr<const std::vector<Symbol>>& slot_names,
                           std::span<const Value> slot_values) {
    std::size_t names = slot_names ? slot_names->size() : 0;
    if (names != slot_values.size()) return fail(PyError::unsupported("local slot metadata mismatch"));
    if (const Value made = scope_in_place(in, meter, parent, slot_names, slot_values, names); made.is_present())
        [[likely]] return result_written_whole(made);
    auto ns = Box<Namespace>::make();
    ns->parent = parent;
    // Only the pointer is copied: scopes made from the same names share one vector, which is const
    // for that reason.
    ns->slot_names = slot_names;
    ns->slots.assign(slot_values.data(), slot_values.data() + slot_values.size());
    return in.heap.allocate_namespace(NamespacePayload{std::move(ns)}, &in, meter);
}

PyResult<Value> bind_slots(Interpreter& in, ResourceMeter& meter, Value parent,
                           const std::shared_ptr<const std::vector<Symbol>>& slot_names,
                           std::span<const Value> slot_values, std::size_t count) {
    std::size_t names = slot_names ? slot_names->size() : 0;
    // With three names, a `count` of 3 and one value pass, while four values fail.
    if (names != count || slot_values.size() > count)
        return fail(PyError::unsupported("local slot metadata mismatch"));
    if (const Value made = scope_in_place(in, meter, parent, slot_names, slot_values, count); made.is_present())
        [[likely]] return made;
    Box<Namespace> ns = in.heap.take_namespace();
    ns->parent = parent;
    ns->slot_names = slot_names;
    // The assignment sets the size to the values given and the resize then adds the unbound rest:
    // two values and a `count` of 4 give two filled slots and two absent ones.
    ns->slots.assign(slot_values.data(), slot_values.data() + slot_values.size());
    ns->slots.resize(count);
    return in.heap.allocate_namespace(NamespacePayload{std::move(ns)}, &in, meter);
}

// An unbound slot is not told apart from a missing name here, unlike in `scope_load_symbol`: the
// search simply goes on to the parent.
PyResult<std::optional<Value>> scope_get_symbol(Heap& heap, Value scope, Symbol s) {
    for (;;) {
        auto ns = scope_of(heap, scope);
        if (!ns) return fail(std::move(ns.error()));
        if (const Value* v = (*ns)->find(s)) return std::optional(heap.clone_value(*v));
        // The parent of a namespace that stands for a dict is that dict.
        if (!(*ns)->parent || (*ns)->linked()) return std::optional<Value>();
        // Reached only from a namespace that stands for no dict. A dict as the next scope would
        // make `scope_of` fail.
        scope = *(*ns)->parent;
    }
}

PyResult<ChainLoad> scope_load_symbol(Heap& heap, Value scope, Symbol s, bool own_first) {
    for (bool first = true;; first = false) {
        auto ns = scope_of(heap, scope);
        if (!ns) return fail(std::move(ns.error()));
        // Tested before the namespace's own names, so the caller gets the dict to read even if
        // `find` would have had an answer.
        if ((*ns)->linked()) return ChainLoad{std::nullopt, false, (*ns)->linked_dict()};
        bool unbound = false;
        if (const Value* v = (*ns)->find(s, unbound)) return ChainLoad{heap.clone_value(*v), false};
        // If an enclosing function has a slot for `x` that is still empty, the load reports
        // `unbound` and does not go on to a global `x`. With `own_first`, an empty slot in the
        // starting scope is passed over and the parents are searched.
        if (unbound && !(first && own_first)) return ChainLoad{std::nullopt, true};
        if (!(*ns)->parent) return ChainLoad{};
        scope = *(*ns)->parent;
    }
}

PyResult<std::optional<Value>> namespace_get_str(Heap& heap, Value scope, std::string_view text) {
    // Namespaces are keyed by symbol, so a text that has none cannot be bound in them; the answer
    // is none at once, and the symbol table does not grow.
    auto s = heap.symbols.lookup(text);
    if (!s) return std::optional<Value>();
    return scope_get_symbol(heap, scope, *s);
}

PyResult<ModuleObject> new_module_object(Interpreter& in, ResourceMeter& meter, std::string_view name,
                                         std::span<const std::pair<std::string, Value>> attributes) {
    std::vector<std::pair<Symbol, Value>> pairs;
    pairs.reserve(attributes.size());
    for (const auto& [text, value] : attributes) {
        auto s = in.heap.symbols.intern(text, meter);
        if (!s) return fail(std::move(s.error()));
        pairs.emplace_back(*s, value);
    }
    // No parent, so a lookup in the module's namespace ends there. The new namespace is rooted by
    // the call that makes it, which keeps it alive while the module object is allocated.
    auto ns = bind_locals(in, meter, std::nullopt, nullptr, {}, pairs);
    if (!ns) return fail(std::move(ns.error()));
    auto module = in.heap.allocate_object(ModulePayload{*ns, std::string(name)}, &in, meter);
    if (!module) return fail(std::move(module.error()));
    return ModuleObject{*module, *ns};
}

// `name` serves the error texts only and selects nothing: the result is always the module's own
// namespace, cloned so that it is rooted.
PyResult<Value> module_submodule_slot(Heap& heap, const Value& module, std::string_view name) {
    if (!module.is_object()) return fail(PyError::unsupported(fmt::format("module {} cannot contain submodules", name)));
    auto slot = heap.get(module);
    if (!slot) return fail(std::move(slot.error()));
    auto* m = std::get_if<ModulePayload>(&(*slot)->object);
    if (!m) return fail(PyError::unsupported(fmt::format("module {} changed object kind", name)));
    return heap.clone_value(m->namespace_);
}

bool sorted_names_contain(std::span<const std::string_view> sorted, std::string_view name) {
    std::size_t lo = 0, n = sorted.size();
    // The last comparison reads `sorted[lo]`, which an empty table does not have.
    if (n == 0) return false;
    // If the name is in the table, it lies within the `n` items from `lo`. For "e" in a, c, e, g:
    // `mid` 2 is not greater, so `lo` becomes 2 and `n` 2; `mid` 3 is greater, so `lo` stays and
    // `n` becomes 1; item 2 matches.
    while (n > 1) {
        std::size_t half = n / 2;
        std::size_t mid = lo + half;
        if (!(sorted[mid] > name)) lo = mid;
        // The same amount goes whichever half is kept. For an odd `n` whose lower half is kept,
        // one item too many remains, which costs at most another step and never loses the name.
        n -= half;
    }
    return sorted[lo] == name;
}

std::string display_file_name(std::optional<std::string_view> path) {
    if (path && *path == "-c") return "<string>";
    if (!path || *path == "-" || path->empty()) return "<stdin>";
    return std::string(*path);
}

}  // namespace tw::py
