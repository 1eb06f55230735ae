#include "python/vm/subscript_fast.h"

#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/heap/simple_keys.h"
#include "python/number/hash.h"
#include "python/objects/value_access.h"
#include "python/vm/runtime_context.h"
#include "python/vm/try.h"
#include "python/vm/value_stack.h"

namespace tw::py::vm {

namespace {

// The hash of an inline int or str key and the work units hashing charges (as the general
// path's hash); none for an int outside the hash modulus.
struct SimpleHash {
    std::uint64_t hash = 0;
    std::uint64_t units = 0;  // 0: nothing is charged
    bool charged = false;
};
std::optional<SimpleHash> simple_hash(const Value& key) {
    if (key.is_int()) {
        auto h = small_int_hash(key.as_int());
        if (!h) return std::nullopt;
        return SimpleHash{*h, 0, false};
    }
    if (key.is_inline_str()) {
        const std::string_view text = key.inline_str();
        return SimpleHash{std::uint64_t(py_hash_str(text)), str_hash_units(text.size()), true};
    }
    return std::nullopt;
}

// A plain dict (or list, tuple) of the builtin types: not an instance of a program's subclass.
const HeapSlot* plain_container(const Heap& heap, const Value& v) {
    const HeapSlot* s = heap.get_if_object(v);
    return s && s->type_id < kBuiltinTypeCount ? s : nullptr;
}

// The index of an int key into `n` items, or none when out of range.
std::optional<std::size_t> index_in(const Value& key, std::size_t n) {
    std::int64_t i = key.as_int();
    if (i < 0) i += std::int64_t(n);
    if (i < 0 || std::uint64_t(i) >= n) return std::nullopt;
    return std::size_t(i);
}

// A found or known-absent key of a plain dict, with its charges paid: the hash's, then one unit
// per candidate looked at.
struct DictHit {
    const HeapSlot* slot;
    DictTable* table;
    SimpleHash hash;
    SimpleFind find;
};
std::optional<DictHit> find_in_plain_dict(Heap& heap, const Value& dict, const Value& key) {
    const HeapSlot* s = plain_container(heap, dict);
    if (!s || s->kind() != HeapObjectKind::Dict) return std::nullopt;
    auto h = simple_hash(key);
    if (!h) return std::nullopt;
    DictTable* t = dict_table_of(const_cast<HeapObject&>(s->object));
    auto found = find_simple(*t, h->hash, key);
    if (!found) return std::nullopt;
    return DictHit{s, t, *h, *found};
}

PyStatus pay(ResourceMeter& meter, const SimpleHash& hash, const SimpleFind& find) {
    if (hash.charged) TRY_DO(python_charge_work(meter, hash.units));
    return python_charge_work(meter, find.compared);
}
PyStatus pay(ResourceMeter& meter, const DictHit& hit) { return pay(meter, hit.hash, hit.find); }

}  // namespace

FastSubscript load_subscript_fast(RuntimeContext& ctx, ValueStack& stack, PyError& error) {
    Heap& heap = ctx.heap;
    const Value key = stack.back();
    const Value container = stack[stack.size() - 2];
    if (key.is_int()) {
        const HeapSlot* s = plain_container(heap, container);
        if (s && (s->kind() == HeapObjectKind::List || s->kind() == HeapObjectKind::Tuple)) {
            const std::vector<Value>& items = *sequence_items(s->object);
            auto i = index_in(key, items.size());
            if (!i) return FastSubscript::Missed;
            stack.pop_back();
            stack.back() = items[*i];
            return FastSubscript::Done;
        }
    }
    auto hit = find_in_plain_dict(heap, container, key);
    // A missing key raises KeyError through the general path.
    if (!hit || !hit->find.slot) return FastSubscript::Missed;
    stack.pop_back();
    stack.pop_back();
    if (auto paid = pay(ctx.machine.meter, *hit); !paid) {
        error = std::move(paid.error());
        return FastSubscript::Failed;
    }
    stack.push_back(hit->table->slots[*hit->find.slot].value);
    return FastSubscript::Charged;
}

FastSubscript store_subscript_fast(RuntimeContext& ctx, ValueStack& stack, PyError& error) {
    Heap& heap = ctx.heap;
    const Value key = stack.back();
    const Value container = stack[stack.size() - 2];
    const Value value = stack[stack.size() - 3];
    if (key.is_int()) {
        const HeapSlot* s = plain_container(heap, container);
        if (s && s->kind() == HeapObjectKind::List) {
            auto& items = std::get<ListPayload>(heap.slot_mut_resolved(s).object).items;
            auto i = index_in(key, items.size());
            if (!i) return FastSubscript::Missed;
            items[*i] = value;
            stack.resize(stack.size() - 3);
            return FastSubscript::Done;
        }
    }
    auto hit = find_in_plain_dict(heap, container, key);
    if (!hit) return FastSubscript::Missed;
    auto finish = [&](PyStatus r) {
        stack.resize(stack.size() - 3);
        if (r) return FastSubscript::Charged;
        error = std::move(r.error());
        return FastSubscript::Failed;
    };
    if (auto paid = pay(ctx.machine.meter, *hit); !paid) return finish(std::move(paid));
    if (hit->find.slot) {
        DictTable* t = dict_table_of(heap.slot_mut_resolved(hit->slot).object);
        t->slots[*hit->find.slot].value = value;
        return finish({});
    }
    // A new entry: its bytes are charged (a collection may run; the operands are still on the
    // stack) before the table changes.
    auto grown = heap.grow_object_size(container, kDictEntryBytes, ctx.roots, ctx.machine.meter);
    if (!grown) return finish(fail(std::move(grown.error())));
    DictTable* t = dict_table_of(const_cast<HeapObject&>((*grown)->object));
    if (!t) return finish(fail(PyError::unsupported("dict handle changed object kind")));
    heap.slot_mut_tail(*grown, t->slots.size());
    t->push(DictSlot{hit->hash.hash, key, value});
    return finish({});
}

FastSubscript contains_fast(RuntimeContext& ctx, ValueStack& stack, bool negate, PyError& error) {
    Heap& heap = ctx.heap;
    const Value container = stack.back();
    const Value element = stack[stack.size() - 2];
    const HeapSlot* s = plain_container(heap, container);
    if (!s) return FastSubscript::Missed;
    auto h = simple_hash(element);
    if (!h) return FastSubscript::Missed;
    HeapObject& o = const_cast<HeapObject&>(s->object);
    std::optional<SimpleFind> found;
    if (s->kind() == HeapObjectKind::Dict) found = find_simple(*dict_table_of(o), h->hash, element);
    else if (s->kind() == HeapObjectKind::Set || s->kind() == HeapObjectKind::FrozenSet)
        found = find_simple(*set_table_of(o), h->hash, element);
    if (!found) return FastSubscript::Missed;
    stack.pop_back();
    if (auto paid = pay(ctx.machine.meter, *h, *found); !paid) {
        stack.pop_back();
        error = std::move(paid.error());
        return FastSubscript::Failed;
    }
    stack.back() = Value::from_bool(found->slot.has_value() != negate);
    return FastSubscript::Charged;
}

}  // namespace tw::py::vm
