// The list type: its native methods, item and slice assignment and deletion, the slots list shares
// with tuple, and the storage helpers the sequence sources share. Appends, pops and item stores
// touch only the items they concern; the list's modeled size follows its length.
#include <fmt/format.h>

#include <algorithm>

#include "base/sat.h"
#include "kernel/machine.h"
#include "python/front/ast.h"
#include "python/heap/heap.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"
#include "python/types/mapping_support.h"
#include "python/types/native_args.h"
#include "python/types/sequence_types.h"
#include "python/types/string_types.h"
#include "python/vm/call.h"
#include "python/vm/try.h"

namespace tw::py {

// Edits and sorts lists held in the runtime's heap, and builds joined or repeated lists and
// tuples. A typical method checks arity, keywords and receiver, converts its arguments through the
// runtime, charges the meter, and then fetches the item vector through the write barrier and edits
// it. Growth is charged before an edit and given back by shrink after one, so a refused growth
// charge stops that edit before the items change. Storage pointers are fetched late, after calls
// that may run program code. An empty optional or a false answer means the operand or key is not
// handled here; the slot functions pass that on, while the subscript functions turn it into an
// error.
SequenceStore sequence_store(NativeRuntime& rt) { return {rt.heap(), rt.meter(), rt.roots()}; }

// Charges memory for buffers that native code builds outside the modeled size of an object. The
// bytes are recorded with the heap only once the meter has granted them, and the CPU cost of the
// same bytes is charged last. Zero bytes succeed without touching the meter.
PyStatus charge_native_memory(Heap& heap, ResourceMeter& meter, std::uint64_t bytes) {
    if (bytes == 0) return {};
    if (!meter.charge_memory(bytes)) return fail(PyError::resource(std::string(kMemoryLimitText)));
    heap.record_native_charge(bytes);
    return Heap::charge_object_cpu(bytes, meter);
}

// Copies the items out, so the caller's vector stays valid while program code changes the original
// sequence. Each copied value is also pushed as a root, because the sequence may drop it while the
// copy still needs it. The kind is tested before the optional is dereferenced; anything but a list
// or tuple is an error.
PyResult<std::vector<Value>> sequence_items(Heap& heap, Value sequence) {
    TRY_ASSIGN(slot, heap.get(sequence));
    std::optional<SequenceItems> items = sequence_items_of(heap, sequence, slot->kind());
    if (slot->kind() != HeapObjectKind::List && slot->kind() != HeapObjectKind::Tuple)
        return fail(PyError::unsupported("expected a list or tuple"));
    std::vector<Value> copy = items->to_vector();
    for (const Value& v : copy) heap.push_root(v);
    return copy;
}

namespace {

// The items of the list in `slot`, which the caller's write barrier made ready to change.
PyResult<std::vector<Value>*> list_storage(HeapSlot& slot) {
    // The pointer handed out leads into the heap slot itself, so it must not be kept across
    // anything that may run program code or replace the payload.
    auto* payload = std::get_if<ListPayload>(&slot.object);
    if (!payload) return fail(PyError::unsupported("expected a list"));
    return &payload->items;
}
// Goes through slot_mut, the barrier for a change anywhere in the list. Appends and single item
// stores use the tail barrier instead, which is told the first changed position.
PyResult<std::vector<Value>*> list_storage(Heap& heap, Value list) {
    TRY_ASSIGN(slot, heap.slot_mut(list));
    return list_storage(*slot);
}

// The modeled size follows the length: growth is charged before the items change.
PyStatus grow(SequenceStore store, Value list, std::uint64_t items) {
    // Callers grow first and fetch the item pointer afterwards, so a failure here returns while
    // the list still has its old length and its old items.
    if (items == 0) return {};
    return store.heap.update_object_size(list, items * kValueSlotBytes, store.roots, store.meter);
}
// Called after the items have been removed. It cannot fail: a value with no heap object, or a
// count of zero, is simply left alone.
void shrink(SequenceStore store, Value list, std::uint64_t items) {
    const HeapSlot* slot = store.heap.get_if_object(list);
    if (!slot || items == 0) return;
    const std::uint64_t base = kSlotBytes;
    // The amount given back is capped at what the slot holds above its fixed base. If the base
    // were B and the modeled size B plus two slots, shrinking by three items would still give back
    // just two slots, so the size cannot fall below the base or wrap around.
    const std::uint64_t spare = slot->modeled_size > base ? slot->modeled_size - base : 0;
    store.heap.shrink_object_size(list, std::min(spare, items * kValueSlotBytes), store.meter);
}

// Answers 0 for a value that is not a list, which lets the scan in list_remove end instead of
// failing.
std::size_t list_length(const Heap& heap, Value list) {
    std::optional<SequenceItems> items = sequence_items_of(heap, list, HeapObjectKind::List);
    return items ? items->size() : 0;
}

// A negative index counts from the end; the result must name an item.
PyResult<std::size_t> normalized_index(std::int64_t index, std::size_t length, const char* message) {
    // With length 3, index -1 becomes 2, while -4 becomes -1 and is refused by the next test. The
    // length is added once, so an index does not wrap around repeatedly. An empty list refuses
    // each index.
    if (index < 0) index += std::int64_t(length);
    if (index < 0 || std::uint64_t(index) >= length) return fail(PyError::index_error(message));
    return std::size_t(index);
}

}  // namespace

// Appends a run of values with one charge for all of them. The span must not point into this
// list's own storage, since the insertion may reallocate it; list_extend passes a separately
// collected vector.
PyStatus list_extend_items(SequenceStore store, Value list, std::span<const Value> more) {
    if (more.empty()) {
        // Even with nothing to add, the target is still required to be a list, so a wrong receiver
        // is reported the same way as for a non-empty run.
        TRY_ASSIGN(items, list_storage(store.heap, list));
        (void)items;
        return {};
    }
    // Only the new tail changes: the write barrier records where it starts.
    TRY_ASSIGN(live, store.heap.grow_object_size(list, more.size() * kValueSlotBytes, store.roots, store.meter));
    const auto* payload = std::get_if<ListPayload>(&live->object);
    if (!payload) return fail(PyError::unsupported("expected a list"));
    // The old length is the start of the changed tail, and it is read before the insertion moves
    // the end.
    auto& items = std::get<ListPayload>(store.heap.slot_mut_tail(live, payload->items.size()).object).items;
    items.insert(items.end(), more.begin(), more.end());
    return {};
}

// Swaps in a whole new set of items. Only the difference in length is charged or given back: going
// from 5 items to 3 returns two slots, going from 3 to 5 charges two before the swap, and equal
// lengths leave the modeled size alone.
PyStatus list_replace_items(SequenceStore store, Value list, std::vector<Value> replacement) {
    const std::size_t old = list_length(store.heap, list);
    if (replacement.size() > old) TRY_DO(grow(store, list, replacement.size() - old));
    TRY_ASSIGN(items, list_storage(store.heap, list));
    items->swap(replacement);
    if (items->size() < old) shrink(store, list, old - items->size());
    // After the swap this vector holds the old items, which the list no longer keeps alive. They
    // are rooted so that values still in use by the running operation survive.
    for (const Value& v : replacement) store.heap.push_root(v);
    return {};
}

// Arity is tested first, then keywords, then the receiver, so a call with several mistakes reports
// the arity. The expected type is named as list or tuple, so kind should be one of these two.
PyStatus method_prologue_checks(const Heap& heap, const TypeRegistry& types, const NativeCall& call,
                                std::string_view name, std::size_t min, std::size_t max, Value receiver,
                                HeapObjectKind kind) {
    TRY_DO(native_check_positional_arity(call.positional.size(), name, min, max));
    TRY_DO(native_reject_keywords(!call.keywords.empty(), name));
    const HeapSlot* slot = heap.get_if_object(receiver);
    if (slot && slot->kind() == kind) return {};
    TRY_ASSIGN(tn, py_type_name(heap, types, receiver));
    return fail(PyError::type_error(
        fmt::format("expected {}, got {}", kind == HeapObjectKind::List ? "list" : "tuple", tn)));
}

// Reads the optional start and stop that follow the searched value, at positions 1 and 2 of the
// arguments. Both results lie between 0 and length, but start may exceed stop, which callers must
// treat as an empty range.
PyResult<std::pair<std::int64_t, std::int64_t>> index_search_bounds(std::span<const Value> args, std::int64_t length) {
    auto bound = [&](std::size_t at, std::int64_t dflt) -> PyResult<std::int64_t> {
        if (args.size() <= at) return dflt;
        const Value& v = args[at];
        if (!v.is_int() && !v.is_bool()) return fail(PyError::type_error("slice index must be an integer"));
        std::int64_t b = v.as_int();
        // For length 5, a bound of -2 becomes 3, -9 becomes 0, and 9 becomes 5. The sum cannot
        // overflow, because a length that is not negative is added only to a negative bound.
        return b >= 0 ? std::min(b, length) : std::max(b + length, std::int64_t(0));
    };
    TRY_ASSIGN(start, bound(1, 0));
    TRY_ASSIGN(stop, bound(2, length));
    return std::pair(start, stop);
}

PyError index_not_found(std::string_view type_name) {
    return PyError::value_error(fmt::format("{}.index(x): x not in {}", type_name, type_name));
}

namespace {

PyResult<Value> new_sequence(SequenceStore store, SequenceKind kind, std::vector<Value> items) {
    if (kind == SequenceKind::List) return store.heap.allocate_list(std::move(items), store.roots, store.meter);
    return store.heap.allocate_tuple(std::move(items), store.roots, store.meter);
}

// The count of a repetition: nothing for a value that is no integer.
PyResult<std::optional<std::uint64_t>> repetitions(SequenceStore store, Value count) {
    // A negative count means no repetitions, as in Python, and a bool counts as 0 or 1.
    if (count.is_int() || count.is_bool()) return std::optional<std::uint64_t>(std::uint64_t(std::max<std::int64_t>(count.as_int(), 0)));
    const BigInt* big = big_int_of(store.heap, count);
    // An empty optional here says the count is not an integer, which sequence_repeat passes on as
    // not handled. That is different from a count of zero, which gives an empty sequence.
    if (!big) return std::optional<std::uint64_t>();
    TRY_DO(python_charge_work(store.meter, mpz_size(big->get())));
    if (mpz_sgn(big->get()) < 0) return std::optional<std::uint64_t>(0);
    // Up to 64 bits the value fits the unsigned result, including counts above the signed range.
    // mpz_export writes nothing for zero, so n has to start at 0. A wider count fails before the
    // sequence is looked at, so even an empty sequence times 2**70 is an overflow error.
    if (mpz_sizeinbase(big->get(), 2) <= 64) {
        std::uint64_t n = 0;
        mpz_export(&n, nullptr, -1, sizeof n, 0, 0, big->get());
        return std::optional(n);
    }
    return fail(PyError::overflow_error("sequence repeat is too large"));
}

}  // namespace

// Both operands must be of the given kind; otherwise the answer is empty and neither is charged
// for. The result is a new sequence even when one side has no items.
PyResult<std::optional<Value>> sequence_concat(SequenceStore store, SequenceKind kind, Value left, Value right) {
    std::optional<SequenceItems> r = sequence_items_of(store.heap, right, sequence_kind(kind));
    std::optional<SequenceItems> l = sequence_items_of(store.heap, left, sequence_kind(kind));
    if (!r || !l) return std::optional<Value>();
    const std::uint64_t total = l->size() + r->size();
    TRY_DO(charge_sequence_join(store.heap, store.meter, l->size(), r->size()));
    // The charges cannot run code: the operands are unchanged.
    l = sequence_items_of(store.heap, left, sequence_kind(kind));
    // The views taken before the charges served to read the sizes. Both are taken anew here, so
    // the copies below do not rely on views that are older than the charges.
    r = sequence_items_of(store.heap, right, sequence_kind(kind));
    std::vector<Value> all = store.heap.take_items(total);
    all.insert(all.end(), l->begin(), l->end());
    all.insert(all.end(), r->begin(), r->end());
    TRY_ASSIGN(v, new_sequence(store, kind, std::move(all)));
    return std::optional(v);
}

// The count is examined before the sequence. An operand of the wrong type on either side gives an
// empty answer, while a count that is too large is an error.
PyResult<std::optional<Value>> sequence_repeat(SequenceStore store, SequenceKind kind, Value sequence, Value count) {
    TRY_ASSIGN(n, repetitions(store, count));
    if (!n) return std::optional<Value>();
    std::optional<SequenceItems> items = sequence_items_of(store.heap, sequence, sequence_kind(kind));
    if (!items) return std::optional<Value>();
    std::uint64_t total;
    // The limit applies to the product and not to the count: 4 items times 2**58 gives 2**60 and
    // is refused, while an empty sequence times 2**63 gives 0 and passes. The test comes before
    // the charges and the reserve, which rely on a total that has not wrapped.
    if (__builtin_mul_overflow(std::uint64_t(items->size()), *n, &total) || total >= (std::uint64_t(1) << 60))
        return fail(PyError::resource("sequence repeat is too large"));
    TRY_DO(charge_native_memory(store.heap, store.meter, total * kValueBytes));
    TRY_DO(python_charge_work(store.meter, total));
    items = sequence_items_of(store.heap, sequence, sequence_kind(kind));
    std::vector<Value> all;
    all.reserve(total);
    // The test for an empty sequence matters for the running time: without it, an empty list times
    // a huge count would spin through all the rounds while copying nothing.
    for (std::uint64_t i = 0; i < *n && !items->empty(); ++i) all.insert(all.end(), items->begin(), items->end());
    TRY_ASSIGN(v, new_sequence(store, kind, std::move(all)));
    return std::optional(v);
}

namespace {

// `==` through the runtime, for the searches.
struct RuntimeEqual {
    // Held by reference, so an instance must not outlive the method call that creates it.
    NativeRuntime& rt;
    PyResult<bool> operator()(Value item, Value needle) const { return rt.values_equal(item, needle); }
};

// Relies on the enclosing method naming its parameters rt, self and c. A failed check leaves that
// method with the error, so the lines after the macro can take a list receiver for granted.
#define TW_PROLOGUE(name, min, max) \
    TRY_DO(method_prologue(rt.heap(), rt.types(), c, name, min, max, self, HeapObjectKind::List))

// The new items are collected completely before the list is replaced, so initializing a list from
// itself keeps its items, and a failing iterable leaves the old contents in place.
PyResult<Value> list_init(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(native_check_positional_arity(c.positional.size(), "list.__init__", 0, 1));
    TRY_DO(native_reject_keywords(!c.keywords.empty(), "list.__init__"));
    std::vector<Value> items;
    if (!c.positional.empty()) {
        TRY_ASSIGN(all, rt.iterable_items(c.positional[0]));
        items = std::move(all);
    }
    // The real arguments were checked above, so an empty call is passed and just the receiver is
    // tested. This happens after the iterable has been read.
    TRY_DO(method_prologue(rt.heap(), rt.types(), NativeCall{}, "list.__init__", 0, 0, self, HeapObjectKind::List));
    TRY_DO(list_replace_items(sequence_store(rt), self, std::move(items)));
    return Value::none();
}

PyResult<Value> list_append(NativeRuntime& rt, Value self, NativeCall c) {
    TW_PROLOGUE("list.append", 1, 1);
    // The prologue found a live list, which the call keeps rooted: after its growth is charged it
    // is still one.
    Heap& heap = rt.heap();
    // The charge comes before the barrier and the store. If it is refused, the method returns with
    // the list unchanged.
    TRY_ASSIGN(live, heap.grow_object_size(self, kValueSlotBytes, rt.roots(), rt.meter()));
    auto& items = std::get<ListPayload>(live->object).items;
    // The current size is the position the new item will take, so the barrier is told that the
    // change starts there. It is also given the value about to be stored.
    heap.push_item(std::get<ListPayload>(heap.slot_mut_tail_storing(live, items.size(), c.positional[0]).object).items,
                   c.positional[0]);
    return Value::none();
}

PyResult<Value> list_insert(NativeRuntime& rt, Value self, NativeCall c) {
    TW_PROLOGUE("list.insert", 2, 2);
    TRY_ASSIGN(index, strarg::index_argument(rt, c.positional[0]));
    // The length is read after the index has been converted, so the clamp fits the list as it is
    // at that moment.
    const std::int64_t n = std::int64_t(list_length(rt.heap(), self));
    if (index < 0) index += n;
    // Unlike pop, an index out of range is no error. With 3 items, -5 becomes -2 and is clamped to
    // 0, and 10 is clamped to 3, which appends.
    index = std::clamp<std::int64_t>(index, 0, n);
    // The items after the position move up: their work first, then the growth.
    TRY_DO(python_charge_value_slots(rt.meter(), std::uint64_t(n - index)));
    TRY_DO(grow(sequence_store(rt), self, 1));
    TRY_ASSIGN(items, list_storage(rt.heap(), self));
    items->insert(items->begin() + index, c.positional[1]);
    return Value::none();
}

PyResult<Value> list_extend(NativeRuntime& rt, Value self, NativeCall c) {
    TW_PROLOGUE("list.extend", 1, 1);
    // When stepping the source runs program code, each value is appended as it arrives. That code
    // can then see the list growing, and if the source fails midway, the values already appended
    // stay. Other sources are collected first and added in one go, which also makes extending a
    // list by itself work on a finished copy.
    if (mapargs::steps_program_code(rt.heap(), c.positional[0])) {
        TRY_DO(mapargs::each_value(rt, c.positional[0], [&](Value v) { return rt.list_append(self, v); }));
        return Value::none();
    }
    TRY_ASSIGN(more, rt.iterable_items(c.positional[0]));
    TRY_DO(list_extend_items(sequence_store(rt), self, more));
    return Value::none();
}

PyResult<Value> list_pop(NativeRuntime& rt, Value self, NativeCall c) {
    TW_PROLOGUE("list.pop", 0, 1);
    // Without an argument the last item is taken: for 4 items, -1 becomes position 3 and one slot
    // of work is charged.
    std::int64_t index = -1;
    if (!c.positional.empty()) {
        TRY_ASSIGN(i, strarg::index_argument(rt, c.positional[0]));
        index = i;
    }
    TRY_ASSIGN(items, list_storage(rt.heap(), self));
    // Tested before the index, so an empty list gives this message whichever index was asked for.
    if (items->empty()) return fail(PyError::index_error("pop from empty list"));
    TRY_ASSIGN(at, normalized_index(index, items->size(), "pop index out of range"));
    // The items from the position on move down (the charge runs no code: the storage stays).
    TRY_DO(python_charge_value_slots(rt.meter(), items->size() - at));
    Value v = (*items)[at];
    items->erase(items->begin() + std::ptrdiff_t(at));
    // Once erased, the value is no longer held by the list, so it is rooted to stay alive until
    // the caller has it.
    rt.heap().push_root(v);
    shrink(sequence_store(rt), self, 1);
    return v;
}

PyResult<Value> list_remove(NativeRuntime& rt, Value self, NativeCall c) {
    TW_PROLOGUE("list.remove", 1, 1);
    Heap& heap = rt.heap();
    // The list is read again after each comparison: an __eq__ may change it.
    for (std::size_t i = 0; i < list_length(heap, self); ++i) {
        TRY_DO(python_charge_work(rt.meter(), 1));
        Value item = (*sequence_items_of(heap, self, HeapObjectKind::List))[i];
        // The comparison may remove this item from the list, so it is rooted before it is
        // compared.
        heap.push_root(item);
        TRY_ASSIGN(eq, rt.values_equal(item, c.positional[0]));
        if (!eq) continue;
        TRY_ASSIGN(items, list_storage(heap, self));
        // The comparison may have shortened the list. What is erased is whatever now stands at
        // position i; if nothing does, the call still succeeds without removing an item.
        if (i < items->size()) {
            TRY_DO(python_charge_value_slots(rt.meter(), items->size() - i));
            items->erase(items->begin() + std::ptrdiff_t(i));
            shrink(sequence_store(rt), self, 1);
        }
        return Value::none();
    }
    return fail(PyError::value_error("list.remove(x): x not in list"));
}

PyResult<Value> list_reverse(NativeRuntime& rt, Value self, NativeCall c) {
    TW_PROLOGUE("list.reverse", 0, 0);
    TRY_ASSIGN(items, list_storage(rt.heap(), self));
    // One unit per pair of items swapped.
    TRY_DO(python_charge_work(rt.meter(), items->size() / 2));
    std::reverse(items->begin(), items->end());
    return Value::none();
}

PyResult<Value> list_clear(NativeRuntime& rt, Value self, NativeCall c) {
    TW_PROLOGUE("list.clear", 0, 0);
    // Goes through the general replacement, so the old items are rooted and their slots are taken
    // off the modeled size.
    TRY_DO(list_replace_items(sequence_store(rt), self, {}));
    return Value::none();
}

PyResult<Value> list_count(NativeRuntime& rt, Value self, NativeCall c) {
    TW_PROLOGUE("list.count", 1, 1);
    return sequence_count_of(rt.heap(), rt.meter(), self, c.positional[0], RuntimeEqual{rt});
}

PyResult<Value> list_index(NativeRuntime& rt, Value self, NativeCall c) {
    TW_PROLOGUE("list.index", 1, 3);
    // The whole argument list is handed on, because the optional start and stop stand behind the
    // searched value.
    return sequence_index_of(rt.heap(), rt.meter(), self, c.positional, "list", RuntimeEqual{rt});
}

PyResult<Value> list_copy(NativeRuntime& rt, Value self, NativeCall c) {
    TW_PROLOGUE("list.copy", 0, 0);
    TRY_ASSIGN(items, sequence_items(rt.heap(), self));
    return rt.new_list(std::move(items));
}

// Sorts a copy and writes it back at the end. While key functions and comparisons run, the list
// still shows its old order, and if one of them fails, the method returns before writing anything
// back.
PyResult<Value> list_sort(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(native_check_positional_arity(c.positional.size(), "list.sort", 0, 0));
    // Arity is checked against the real call, but the prologue gets an empty one: it would refuse
    // the key and reverse keywords that this method accepts.
    TRY_DO(method_prologue(rt.heap(), rt.types(), NativeCall{}, "list.sort", 0, 0, self, HeapObjectKind::List));
    TRY_ASSIGN(key, native_keyword_value(c.keywords, "list.sort", "key"));
    TRY_ASSIGN(reverse_value, native_keyword_value(c.keywords, "list.sort", "reverse"));
    static constexpr std::string_view kAccepted[] = {"key", "reverse"};
    TRY_DO(native_reject_unsupported_keywords(c.keywords, "list.sort", kAccepted));
    bool reverse = false;
    if (reverse_value) {
        TRY_ASSIGN(t, rt.is_true(*reverse_value));
        reverse = t;
    }
    TRY_ASSIGN(snapshot, sequence_items(rt.heap(), self));
    // Two vectors are needed: one is reordered, and the snapshot stays in the old order so that it
    // can be compared with the list afterwards.
    std::vector<Value> sorted = snapshot;
    TRY_DO(sort_values(rt, sorted, key ? *key : Value::absent(), reverse));
    // A key function or comparison that changed the list: the sorted items win and the change
    // is reported rather than lost silently.
    std::optional<SequenceItems> now = sequence_items_of(rt.heap(), self, HeapObjectKind::List);
    // The test compares contents, so a change that was undone before the sort finished is not
    // reported. A list that merely got longer or shorter is caught too, since the lengths must
    // match.
    const bool modified = !now || !std::ranges::equal(*now, snapshot);
    TRY_DO(list_replace_items(sequence_store(rt), self, std::move(sorted)));
    if (modified) return fail(PyError::value_error("list modified during sort"));
    return Value::none();
}

#undef TW_PROLOGUE

// Item and slice stores and deletions are not listed here. They are reached through the slots set
// by install_sequence_slots and through the two subscript functions near the end.
constexpr NativeFunction kListMethods[] = {
    {"list", "__init__", nullptr, list_init}, {"list", "append", nullptr, list_append},
    {"list", "insert", nullptr, list_insert}, {"list", "extend", nullptr, list_extend},
    {"list", "pop", nullptr, list_pop},       {"list", "remove", nullptr, list_remove},
    {"list", "reverse", nullptr, list_reverse}, {"list", "clear", nullptr, list_clear},
    {"list", "count", nullptr, list_count},   {"list", "index", nullptr, list_index},
    {"list", "copy", nullptr, list_copy},     {"list", "sort", nullptr, list_sort},
};
constexpr NativeClass kListClass{"list", kListMethods, {}};

bool is_slice(const Heap& heap, Value key) {
    const HeapSlot* slot = heap.get_if_object(key);
    return slot && std::holds_alternative<SlicePayload>(slot->object);
}

// The positions a slice key selects of `length` items. Int and None bounds are read in place (an
// int beyond 64 bits as the largest bound of its sign, as a slice read takes it); any other bound
// is read as every sequence reads it.
PyResult<std::optional<ResolvedSlice>> list_slice_of(NativeRuntime& rt, Value key, std::uint64_t length) {
    const Heap& heap = rt.heap();
    const HeapSlot* slot = heap.get_if_object(key);
    const auto* p = slot ? std::get_if<SlicePayload>(&slot->object) : nullptr;
    // A key that is not a slice object goes to the shared reader.
    if (!p) return strarg::slice_of(rt, key, length);
    std::optional<std::int64_t> parts[3];
    // The three bounds are copied out of the payload and then handled alike; a bound that is None
    // or absent leaves its part empty, for resolve_slice to fill in.
    const Value values[3] = {p->start, p->stop, p->step};
    for (int k = 0; k < 3; ++k) {
        const Value& v = values[k];
        if (v.is_int()) parts[k] = v.as_int();
        else if (v.is_bool()) parts[k] = v.as_bool() ? 1 : 0;
        else if (v.is_object()) {
            const NumericView view = py_numeric_view(heap, v);
            // For example, a stop of 2**70 is taken as INT64_MAX and a stop of -2**70 as
            // -INT64_MAX. Both lie beyond the end of a real list, so they select the same items as
            // the exact value would.
            if (view.kind == NumericView::Small) parts[k] = view.small;
            else if (view.kind == NumericView::U64) parts[k] = INT64_MAX;
            else if (view.kind == NumericView::Big && view.big) parts[k] = mpz_sgn(view.big->get()) < 0 ? -INT64_MAX : INT64_MAX;
            else return strarg::slice_of(rt, key, length);
        } else if (!v.is_none() && !v.is_absent()) return strarg::slice_of(rt, key, length);
    }
    TRY_ASSIGN(r, resolve_slice(length, parts[0], parts[1], parts[2]));
    return std::optional(r);
}

// An int subclass's instance as its int value; every other key unchanged.
Value int_key(const Heap& heap, Value key) {
    // An integer too wide for the small form also comes back unchanged. The item functions then
    // answer false for it, and sequence_key_error reports that it does not fit an index.
    if (key.is_int() || key.is_bool() || !key.is_object()) return key;
    const NumericView view = py_numeric_view(heap, key);
    return view.kind == NumericView::Small ? Value::from_int(view.small) : key;
}

// The items of an assigned value. A list or tuple is taken at once with what collecting any
// iterable charges for it: a unit per item, and the room of a copy held only while it is made.
// Another list or tuple than the target is read in place when the items are stored (no program
// code runs in between); the target itself and any other iterable are copied.
struct AssignedItems {
    std::vector<Value> owned;
    // When this is present, owned stays empty and view reads the items from the heap. The span is
    // then valid only as long as that sequence's storage does not change.
    Value source = Value::absent();  // the list or tuple read in place, when present
    std::uint64_t size = 0;
    std::span<const Value> view(const Heap& heap) const {
        if (!source.is_present()) return owned;
        return *sequence_items(heap.get_if_object(source)->object);
    }
};
PyResult<AssignedItems> assigned_items(NativeRuntime& rt, Value self, Value value) {
    Heap& heap = rt.heap();
    AssignedItems out;
    const HeapSlot* s = heap.get_if_object(value);
    if (!s || (s->kind() != HeapObjectKind::List && s->kind() != HeapObjectKind::Tuple)) {
        TRY_ASSIGN(items, rt.iterable_items(value));
        out.size = items.size();
        out.owned = std::move(items);
        return out;
    }
    // The source may be read in place later, so it is rooted for as long as the assignment needs
    // it.
    heap.push_root(value);
    const std::uint64_t n = sequence_items(s->object)->size();
    TRY_DO(python_charge_work(rt.meter(), n));
    const std::uint64_t bytes = sat_mul(n, std::uint64_t(sizeof(Value)));
    TRY_DO(heap.reserve_memory(bytes, nullptr, rt.roots(), rt.meter()));
    // The reservation serves as a test that a copy would fit the memory limit. It is given back at
    // once, so the assignment's lasting charge comes from the growth of the list alone.
    rt.meter().release_memory(bytes);
    out.size = n;
    // Reading the target while its own items are overwritten and moved would mix old and new
    // values, so this one case needs a real copy.
    if (value == self) out.owned = sequence_items(heap.get_if_object(value)->object)->to_vector();
    else out.source = value;
    return out;
}

// list.__setitem__: the answer, or nothing when the key is neither an int nor a slice.
PyResult<bool> list_setitem(NativeRuntime& rt, Value self, Value key, Value value) {
    Heap& heap = rt.heap();
    // A slice is no number: only other keys are read as ints.
    const bool slice_key = key.is_object() && is_slice(heap, key);
    if (!slice_key) key = int_key(heap, key);
    if (key.is_int() || key.is_bool()) {
        TRY_ASSIGN(live, heap.get(self));
        const auto* held = std::get_if<ListPayload>(&live->object);
        if (!held) return fail(PyError::unsupported("expected a list"));
        // The index is checked before the write barrier is called, so a failed store does not mark
        // the list as changed.
        TRY_ASSIGN(at, normalized_index(key.as_int(), held->items.size(), "list assignment index out of range"));
        TRY_ASSIGN(items, list_storage(heap.slot_mut_tail_storing(live, at, value)));
        (*items)[at] = value;
        return true;
    }
    if (!slice_key) return false;
    // The assigned items are taken before the slice is resolved (a[1:2] = a sees the old list).
    TRY_ASSIGN(assigned, assigned_items(rt, self, value));
    const std::uint64_t length = list_length(heap, self);
    TRY_ASSIGN(slice, list_slice_of(rt, key, length));
    const std::uint64_t n = assigned.size;
    // A contiguous range may change the length of the list; the stepped case further down may not.
    // With 5 items, a[1:3] = [x, y, z] has start 1, count 2 and n 3, so the new length is 6 and
    // the growth is one item.
    if (slice->step == 1 && slice->start >= 0) {
        const std::uint64_t start = std::uint64_t(slice->start), count = slice->count;
        const std::uint64_t new_length = length - count + n;
        if (new_length > length) TRY_DO(charge_native_memory(heap, rt.meter(), (new_length - length) * kValueBytes));
        TRY_DO(python_charge_work(rt.meter(), length + n));
        if (new_length > length) TRY_DO(grow(sequence_store(rt), self, new_length - length));
        // Both the pointer and the view of the new items are taken after the last charge, and
        // nothing between here and the end of the edit can fail with an error.
        TRY_ASSIGN(items, list_storage(heap, self));
        const std::span<const Value> more = assigned.view(heap);
        const auto first = items->begin() + std::ptrdiff_t(start);
        // Overwrite what both ranges share, then move only the tail.
        const std::uint64_t common = std::min(count, n);
        std::copy(more.begin(), more.begin() + std::ptrdiff_t(common), first);
        if (n > count) items->insert(first + std::ptrdiff_t(common), more.begin() + std::ptrdiff_t(common), more.end());
        else items->erase(first + std::ptrdiff_t(common), first + std::ptrdiff_t(count));
        if (new_length < length) shrink(sequence_store(rt), self, length - new_length);
        return true;
    }
    // A stepped slice has to receive exactly as many items as it selects: a[::2] of 5 items takes
    // 3. The test comes before the first store, so a mismatch leaves the list unchanged.
    if (n != slice->count)
        return fail(PyError::value_error(fmt::format(
            "attempt to assign sequence of size {} to extended slice of size {}", n, slice->count)));
    TRY_DO(python_charge_work(rt.meter(), slice->count));
    TRY_ASSIGN(items, list_storage(heap, self));
    const std::span<const Value> more = assigned.view(heap);
    // The position is computed in signed arithmetic because the step may be negative: a[::-2] of 5
    // items starts at 4 and stores to 4, 2 and 0.
    for (std::uint64_t i = 0; i < n; ++i) (*items)[std::size_t(slice->start + slice->step * std::int64_t(i))] = more[i];
    return true;
}

// Answers false when the key is neither an int nor a slice, as list_setitem does. Removed items
// are rooted before they leave the list.
PyResult<bool> list_delitem(NativeRuntime& rt, Value self, Value key) {
    Heap& heap = rt.heap();
    key = int_key(heap, key);
    if (key.is_int() || key.is_bool()) {
        TRY_ASSIGN(items, list_storage(heap, self));
        TRY_ASSIGN(at, normalized_index(key.as_int(), items->size(), "list assignment index out of range"));
        // Charged for the items from the position to the end, since erasing moves the later ones
        // down: deleting index 1 of 5 costs four slots.
        TRY_DO(python_charge_value_slots(rt.meter(), items->size() - at));
        heap.push_root((*items)[at]);
        items->erase(items->begin() + std::ptrdiff_t(at));
        shrink(sequence_store(rt), self, 1);
        return true;
    }
    if (!is_slice(heap, key)) return false;
    const std::uint64_t length = list_length(heap, self);
    TRY_ASSIGN(slice, list_slice_of(rt, key, length));
    TRY_DO(python_charge_work(rt.meter(), length));
    // An empty selection returns before the list is fetched for writing, so nothing is marked as
    // changed.
    if (slice->count == 0) return true;
    if (slice->step == 1 && slice->start >= 0) {
        TRY_ASSIGN(items, list_storage(heap, self));
        const auto first = items->begin() + std::ptrdiff_t(slice->start);
        for (auto it = first; it != first + std::ptrdiff_t(slice->count); ++it) heap.push_root(*it);
        items->erase(first, first + std::ptrdiff_t(slice->count));
    } else {
        TRY_DO(charge_native_memory(heap, rt.meter(), length));
        // Marking the positions first makes the direction of the step irrelevant and lets one pass
        // close all the gaps. Erasing one by one would move the tail again for each removed item.
        std::vector<bool> marked(length, false);
        for (std::uint64_t i = 0; i < slice->count; ++i) marked[std::size_t(slice->start + slice->step * std::int64_t(i))] = true;
        TRY_ASSIGN(items, list_storage(heap, self));
        std::size_t out = 0;
        for (std::size_t i = 0; i < items->size(); ++i) {
            // Positions beyond the marked range count as kept. For del a[::2] on [a, b, c, d, e],
            // positions 0, 2 and 4 are marked, b moves to 0 and d to 1, and the list is cut to 2
            // items.
            if (i < marked.size() && marked[i]) {
                heap.push_root((*items)[i]);
                continue;
            }
            (*items)[out++] = (*items)[i];
        }
        items->resize(out);
    }
    shrink(sequence_store(rt), self, slice->count);
    return true;
}

// ---- slot functions -------------------------------------------------------------------------

SlotValue list_setitem_slot(NativeRuntime& rt, Value self, Value key, Value value) {
    // The answer becomes None when the store was done and an empty optional when the key was not
    // handled; errors pass through unchanged.
    TRY_ASSIGN(done, list_setitem(rt, self, key, value));
    if (!done) return std::optional<Value>();
    return std::optional(Value::none());
}
SlotValue list_delitem_slot(NativeRuntime& rt, Value self, Value key) {
    TRY_ASSIGN(done, list_delitem(rt, self, key));
    if (!done) return std::optional<Value>();
    return std::optional(Value::none());
}
SlotValue list_concat_slot(NativeRuntime& rt, Value self, Value other) {
    return sequence_concat(sequence_store(rt), SequenceKind::List, self, other);
}
SlotValue list_repeat_slot(NativeRuntime& rt, Value self, Value count) {
    return sequence_repeat(sequence_store(rt), SequenceKind::List, self, count);
}
SlotValue tuple_concat_slot(NativeRuntime& rt, Value self, Value other) {
    return sequence_concat(sequence_store(rt), SequenceKind::Tuple, self, other);
}
SlotValue tuple_repeat_slot(NativeRuntime& rt, Value self, Value count) {
    return sequence_repeat(sequence_store(rt), SequenceKind::Tuple, self, count);
}
// reversed() of a list, tuple or range: an iterator that reads the sequence at each step, from
// the last item down.
SlotValue sequence_reversed_slot(NativeRuntime& rt, Value self) {
    const HeapSlot* slot = rt.heap().get_if_object(self);
    if (!slot || (slot->kind() != HeapObjectKind::List && slot->kind() != HeapObjectKind::Tuple &&
                  slot->kind() != HeapObjectKind::Range))
        return std::optional<Value>();
    TRY_ASSIGN(it, rt.native_reverse(self));
    return std::optional(it);
}

// The six comparisons of list and tuple: two of the same kind compare item by item through the
// engine's comparison; any other pair is not for these slots.
SlotCompare sequence_compare_slot(NativeRuntime& rt, Value left, Value right, std::uint8_t op) {
    const HeapSlot* l = rt.heap().get_if_object(left);
    const HeapSlot* r = rt.heap().get_if_object(right);
    // A list against a tuple gets the empty answer here, as does an operator code above GtE, so
    // compare_holds is called just for two sequences of one kind.
    if (!l || !r || l->kind() != r->kind() || (l->kind() != HeapObjectKind::List && l->kind() != HeapObjectKind::Tuple) ||
        op > std::uint8_t(CompareOperator::GtE))
        return std::optional<bool>();
    TRY_ASSIGN(t, rt.compare_holds(op, left, right));
    return std::optional(t);
}

}  // namespace

// Chooses the error for a key that the item functions did not handle. An integer too wide for an
// index is an IndexError; another type gives a TypeError that names it. If looking up the type
// name fails, that failure is returned instead.
PyError sequence_key_error(NativeRuntime& rt, std::string_view what, Value key) {
    const NumericView::Kind kind = py_numeric_view(rt.heap(), key).kind;
    if (kind == NumericView::Big || kind == NumericView::U64)
        return PyError::index_error("cannot fit 'int' into an index-sized integer");
    auto tn = py_type_name(rt.heap(), rt.types(), key);
    if (!tn) return std::move(tn.error());
    return PyError::type_error(fmt::format("{} indices must be integers or slices, not {}", what, *tn));
}

// Does the same work as the SetItem slot, but turns an unhandled key into an error at once instead
// of leaving the answer open.
PyStatus list_store_subscript(NativeRuntime& rt, Value list, Value key, Value value) {
    TRY_ASSIGN(done, list_setitem(rt, list, key, value));
    if (done) return {};
    return fail(sequence_key_error(rt, "list", key));
}

PyStatus list_delete_subscript(NativeRuntime& rt, Value list, Value key) {
    TRY_ASSIGN(done, list_delitem(rt, list, key));
    if (done) return {};
    return fail(sequence_key_error(rt, "list", key));
}

const NativeClass& list_native_class() { return kListClass; }

void install_sequence_slots(TypeRegistry& registry) {
    using D = DunderSlot;
    // Writes straight into the resolved table of the type without testing the lookup, so the
    // built-in types must already be in the registry.
    auto put = [&](BuiltinType t, D s, SlotEntry e) { registry.get_mut(type_id(t))->resolved[std::size_t(s)] = e; };
    put(BuiltinType::List, D::SetItem, SlotEntry::ternary(list_setitem_slot));
    put(BuiltinType::List, D::DeleteItem, SlotEntry::binary(list_delitem_slot));
    put(BuiltinType::List, D::Add, SlotEntry::binary(list_concat_slot));
    put(BuiltinType::List, D::Multiply, SlotEntry::binary(list_repeat_slot));
    // The order of the factors makes no difference to the result, so 3 * [1] can share the
    // function of [1] * 3, with the sequence as self in both.
    put(BuiltinType::List, D::ReflectedMultiply, SlotEntry::binary(list_repeat_slot));
    // Tuples get no SetItem or DeleteItem entry here, in keeping with their being immutable.
    put(BuiltinType::Tuple, D::Add, SlotEntry::binary(tuple_concat_slot));
    put(BuiltinType::Tuple, D::Multiply, SlotEntry::binary(tuple_repeat_slot));
    put(BuiltinType::Tuple, D::ReflectedMultiply, SlotEntry::binary(tuple_repeat_slot));
    for (BuiltinType t : {BuiltinType::List, BuiltinType::Tuple})
        for (int c = int(D::Equal); c <= int(D::GreaterEqual); ++c) put(t, D(c), SlotEntry::rich_compare(sequence_compare_slot));
    for (BuiltinType t : {BuiltinType::List, BuiltinType::Tuple, BuiltinType::Range})
        put(t, D::Reversed, SlotEntry::unary(sequence_reversed_slot));
}

}  // namespace tw::py
