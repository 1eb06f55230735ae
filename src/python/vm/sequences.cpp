// The operations list, tuple and the other sequences share: index arguments, materializing an
// iterable, linear search and count, concatenation and repetition.
#include "python/vm/sequences.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/objects/value_access.h"
#include "python/vm/engine.h"
#include "python/vm/sequence_support.h"
#include "python/vm/try.h"

namespace tw::py::vm {

PyResult<std::int64_t> index_argument(RuntimeContext& ctx, Value v) {
    if (v.is_int() || v.is_bool()) return v.as_int();
    if (is_big_int(ctx.heap, v)) return fail(PyError::overflow_error("Python int too large to convert to C ssize_t"));
    TRY_ASSIGN(tn, type_name(ctx, v));
    return fail(PyError::type_error(fmt::format("'{}' object cannot be interpreted as an integer", tn)));
}

PyResult<std::vector<Value>> materialize_iterable(RuntimeContext& ctx, Value iterable) {
    if (const HeapSlot* s = ctx.heap.get_if_object(iterable); s && s->kind() == HeapObjectKind::CountIterator)
        return fail(PyError::resource("cannot materialize infinite itertools.count without a bound"));
    const HeapSlot* s = ctx.heap.get_if_object(iterable);
    const bool sequence = s && (s->kind() == HeapObjectKind::List || s->kind() == HeapObjectKind::Tuple);
    TRY_ASSIGN(items, collect_iterable(ctx, iterable));
    // The items of a list stay alive through the copy even when code run later empties the list.
    if (sequence)
        for (const Value& v : items) ctx.heap.push_root(v);
    return items;
}

namespace {

// The items of a list or tuple as they are now; empty for a value of another kind.
std::span<const Value> live_items(const Heap& heap, Value sequence) {
    const HeapSlot* s = heap.get_if_object(sequence);
    if (!s || (s->kind() != HeapObjectKind::List && s->kind() != HeapObjectKind::Tuple)) return {};
    return *sequence_items(s->object);
}

// Calls `visit(i, equal)` for the items at `start` and on (to `stop` or the live length, the
// smaller), one unit each, until it answers true; items identical to the needle are equal
// without calling anything, and only a call of `==` roots anything.
template <class Visit>
PyStatus each_item_equal(RuntimeContext& ctx, Value sequence, Value needle, std::size_t start, std::size_t stop,
                         Visit visit) {
    Heap& heap = ctx.heap;
    heap.push_root(sequence), heap.push_root(needle);
    const std::size_t roots = heap.root_depth();
    for (std::size_t i = start;; ++i) {
        std::span<const Value> items = live_items(heap, sequence);
        if (i >= std::min(stop, items.size())) return {};
        TRY_DO(python_charge_work(ctx.machine.meter, 1));
        const Value item = items[i];
        bool eq = item == needle;
        if (eq) {
        } else if (item.is_int() && needle.is_int()) {
            eq = item.as_int() == needle.as_int();
        } else {
            TRY_ASSIGN(r, values_equal(ctx, item, needle));
            eq = r;
            heap.truncate_roots(roots, ctx.machine.meter);
        }
        if (visit(i, eq)) return {};
    }
}

}  // namespace

PyResult<bool> sequence_contains(RuntimeContext& ctx, Value sequence, Value needle) {
    bool found = false;
    TRY_DO(each_item_equal(ctx, sequence, needle, 0, SIZE_MAX, [&](std::size_t, bool eq) { return found = eq; }));
    return found;
}

PyResult<Value> sequence_count_of(RuntimeContext& ctx, Value sequence, Value needle) {
    std::int64_t n = 0;
    TRY_DO(each_item_equal(ctx, sequence, needle, 0, SIZE_MAX, [&](std::size_t, bool eq) {
        n += eq;
        return false;
    }));
    return Value::from_int(n);
}

PyResult<Value> sequence_index_of(RuntimeContext& ctx, Value sequence, std::span<const Value> args,
                                  std::string_view type_name) {
    const std::int64_t length = std::int64_t(live_items(ctx.heap, sequence).size());
    auto bound = [&](std::size_t at, std::int64_t dflt) -> PyResult<std::int64_t> {
        if (args.size() <= at) return dflt;
        const Value& v = args[at];
        if (!v.is_int() && !v.is_bool()) return fail(PyError::type_error("slice index must be an integer"));
        std::int64_t b = v.as_int();
        return b >= 0 ? std::min(b, length) : std::max(b + length, std::int64_t(0));
    };
    TRY_ASSIGN(start, bound(1, 0));
    TRY_ASSIGN(stop, bound(2, length));
    std::optional<std::int64_t> found;
    if (start < stop)
        TRY_DO(each_item_equal(ctx, sequence, args[0], std::size_t(start), std::size_t(stop), [&](std::size_t i, bool eq) {
            if (eq) found = std::int64_t(i);
            return eq;
        }));
    if (found) return Value::from_int(*found);
    return fail(PyError::value_error(fmt::format("{}.index(x): x not in {}", type_name, type_name)));
}

namespace {

HeapObjectKind heap_kind(SequenceKind kind) {
    return kind == SequenceKind::List ? HeapObjectKind::List : HeapObjectKind::Tuple;
}

PyResult<Value> new_sequence(RuntimeContext& ctx, SequenceKind kind, std::vector<Value> items) {
    return kind == SequenceKind::List ? new_list(ctx, std::move(items)) : new_tuple(ctx, std::move(items));
}

// The count of a repetition: nothing for a value that is no integer.
PyResult<std::optional<std::uint64_t>> repeat_count(RuntimeContext& ctx, Value count) {
    if (count.is_int() || count.is_bool()) return std::optional<std::uint64_t>(std::uint64_t(std::max<std::int64_t>(count.as_int(), 0)));
    const BigInt* big = big_int_of(ctx.heap, count);
    if (!big) return std::optional<std::uint64_t>();
    TRY_DO(python_charge_work(ctx.machine.meter, mpz_size(big->get())));
    if (mpz_sgn(big->get()) < 0) return std::optional<std::uint64_t>(0);
    if (mpz_sizeinbase(big->get(), 2) <= 64) {
        std::uint64_t n = 0;
        mpz_export(&n, nullptr, -1, sizeof n, 0, 0, big->get());
        return std::optional(n);
    }
    return fail(PyError::overflow_error("sequence repeat is too large"));
}

}  // namespace

PyResult<std::optional<Value>> sequence_concat(RuntimeContext& ctx, SequenceKind kind, Value left, Value right) {
    const std::vector<Value>* r = sequence_items_of(ctx.heap, right, heap_kind(kind));
    const std::vector<Value>* l = sequence_items_of(ctx.heap, left, heap_kind(kind));
    if (!r || !l) return std::optional<Value>();
    const std::uint64_t total = l->size() + r->size();
    TRY_DO(charge_native_memory(ctx, total * kValueBytes));
    TRY_DO(python_charge_work(ctx.machine.meter, r->size()));
    // The charges cannot run code: the operands are unchanged.
    l = sequence_items_of(ctx.heap, left, heap_kind(kind));
    r = sequence_items_of(ctx.heap, right, heap_kind(kind));
    std::vector<Value> all;
    all.reserve(total);
    all.insert(all.end(), l->begin(), l->end());
    all.insert(all.end(), r->begin(), r->end());
    TRY_ASSIGN(v, new_sequence(ctx, kind, std::move(all)));
    return std::optional(v);
}

PyResult<std::optional<Value>> sequence_repeat(RuntimeContext& ctx, SequenceKind kind, Value sequence, Value count) {
    TRY_ASSIGN(n, repeat_count(ctx, count));
    if (!n) return std::optional<Value>();
    const std::vector<Value>* items = sequence_items_of(ctx.heap, sequence, heap_kind(kind));
    if (!items) return std::optional<Value>();
    std::uint64_t total;
    if (__builtin_mul_overflow(std::uint64_t(items->size()), *n, &total) || total >= (std::uint64_t(1) << 60))
        return fail(PyError::resource("sequence repeat is too large"));
    TRY_DO(charge_native_memory(ctx, total * kValueBytes));
    TRY_DO(python_charge_work(ctx.machine.meter, total));
    items = sequence_items_of(ctx.heap, sequence, heap_kind(kind));
    std::vector<Value> all;
    all.reserve(total);
    for (std::uint64_t i = 0; i < *n && !items->empty(); ++i) all.insert(all.end(), items->begin(), items->end());
    TRY_ASSIGN(v, new_sequence(ctx, kind, std::move(all)));
    return std::optional(v);
}

PyResult<std::optional<Value>> sequence_binary_operation(RuntimeContext& ctx, std::uint8_t op, Value a, Value b,
                                                          bool inplace) {
    using B = BinaryOperator;
    Heap& heap = ctx.heap;
    for (SequenceKind kind : {SequenceKind::List, SequenceKind::Tuple}) {
        const bool left = sequence_items_of(heap, a, heap_kind(kind)) != nullptr;
        if (B(op) == B::Add && left) {
            if (kind == SequenceKind::List && inplace) {
                // list += iterable: list.extend.
                TRY_ASSIGN(more, materialize_iterable(ctx, b));
                TRY_DO(list_extend_items(ctx, a, more));
                return std::optional(a);
            }
            return sequence_concat(ctx, kind, a, b);
        }
        if (B(op) == B::Mult) {
            if (left) {
                TRY_ASSIGN(r, sequence_repeat(ctx, kind, a, b));
                if (r && kind == SequenceKind::List && inplace) {
                    // list *= n: the repeated items replace the list's own.
                    TRY_ASSIGN(items, sequence_items(ctx, *r));
                    TRY_DO(list_replace_items(ctx, a, std::move(items)));
                    return std::optional(a);
                }
                return r;
            }
            if (sequence_items_of(heap, b, heap_kind(kind))) return sequence_repeat(ctx, kind, b, a);
        }
    }
    return std::optional<Value>();
}

PyResult<std::optional<PyError>> sequence_operand_error(RuntimeContext& ctx, std::uint8_t op, Value a, Value b) {
    using B = BinaryOperator;
    const Heap& heap = ctx.heap;
    auto kind_name = [&](Value v) -> const char* {
        if (sequence_items_of(heap, v, HeapObjectKind::List)) return "list";
        if (sequence_items_of(heap, v, HeapObjectKind::Tuple)) return "tuple";
        return nullptr;
    };
    // str, bytes and bytearray: inline strings and heap strings alike.
    auto text_kind = [&](Value v) -> const char* {
        if (v.is_inline_str()) return "str";
        const HeapSlot* s = heap.get_if_object(v);
        if (!s) return nullptr;
        switch (s->kind()) {
            case HeapObjectKind::Str: return "str";
            case HeapObjectKind::Bytes: return "bytes";
            case HeapObjectKind::ByteArray: return "bytearray";
            default: return nullptr;
        }
    };
    const char *left_text = text_kind(a), *right_text = text_kind(b);
    if (B(op) == B::Add && left_text) {
        TRY_ASSIGN(tn, type_name(ctx, b));
        if (std::string_view(left_text) == "str")
            return std::optional(PyError::type_error(fmt::format("can only concatenate str (not \"{}\") to str", tn)));
        return std::optional(PyError::type_error(fmt::format("can't concat {} to {}", tn, left_text)));
    }
    if (B(op) == B::Mult && (left_text || right_text)) {
        TRY_ASSIGN(tn, type_name(ctx, left_text ? b : a));
        return std::optional(PyError::type_error(fmt::format("can't multiply sequence by non-int of type '{}'", tn)));
    }
    const char *left = kind_name(a), *right = kind_name(b);
    if (B(op) == B::Add && left) {
        TRY_ASSIGN(tn, type_name(ctx, b));
        return std::optional(PyError::type_error(fmt::format("can only concatenate {} (not \"{}\") to {}", left, tn, left)));
    }
    if (B(op) == B::Mult && (left || right)) {
        TRY_ASSIGN(tn, type_name(ctx, left ? b : a));
        return std::optional(PyError::type_error(fmt::format("can't multiply sequence by non-int of type '{}'", tn)));
    }
    return std::optional<PyError>();
}

}  // namespace tw::py::vm
