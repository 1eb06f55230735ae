// The engine's sequence operations: index arguments, materializing an iterable, linear search and
// count through the engine's `==`, and the binary operators over lists and tuples.
#include "python/vm/sequences.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/objects/value_access.h"
#include "python/types/mapping_support.h"
#include "python/vm/engine.h"
#include "python/vm/native_runtime.h"
#include "python/vm/sequence_support.h"
#include "python/vm/try.h"

namespace tw::py::vm {

// Accepts ints held directly in the value, and bools as 0 or 1. A big int is an integer but too
// large for the result, hence OverflowError rather than TypeError. No `__index__` method is tried
// here.
PyResult<std::int64_t> index_argument(RuntimeContext& ctx, Value v) {
    if (v.is_int() || v.is_bool()) return v.as_int();
    if (is_big_int(ctx.heap, v)) return fail(PyError::overflow_error("Python int too large to convert to C ssize_t"));
    TRY_ASSIGN(tn, type_name(ctx, v));
    return fail(PyError::type_error(fmt::format("'{}' object cannot be interpreted as an integer", tn)));
}

PyResult<std::vector<Value>> materialize_iterable(RuntimeContext& ctx, Value iterable) {
    // An endless counter would never finish collecting, so it is refused before the first item is
    // taken.
    if (const HeapSlot* s = ctx.heap.get_if_object(iterable); s && s->kind() == HeapObjectKind::CountIterator)
        return fail(PyError::resource("cannot materialize infinite itertools.count without a bound"));
    const HeapSlot* s = ctx.heap.get_if_object(iterable);
    // The kind is settled before collect_iterable runs, so the slot pointer is not needed
    // afterwards. Only list and tuple items get roots here, and these last until the scope of
    // `ctx` is closed.
    const bool sequence = s && (s->kind() == HeapObjectKind::List || s->kind() == HeapObjectKind::Tuple);
    TRY_ASSIGN(items, collect_iterable(ctx, iterable));
    // The items of a list stay alive through the copy even when code run later empties the list.
    if (sequence)
        for (const Value& v : items) ctx.heap.push_root(v);
    return items;
}

namespace {

// `==` as the engine runs it, for the searches.
struct EngineEqual {
    RuntimeContext& ctx;
    // A comparison can fail as well as answer, so the result carries an error that the shared
    // search helpers receive in place of a bool.
    PyResult<bool> operator()(Value item, Value needle) const { return values_equal(ctx, item, needle); }
};

}  // namespace

PyResult<bool> sequence_contains(RuntimeContext& ctx, Value sequence, Value needle) {
    return py::sequence_contains(ctx.heap, ctx.machine.meter, sequence, needle, EngineEqual{ctx});
}

PyResult<Value> sequence_count_of(RuntimeContext& ctx, Value sequence, Value needle) {
    return py::sequence_count_of(ctx.heap, ctx.machine.meter, sequence, needle, EngineEqual{ctx});
}

PyResult<Value> sequence_index_of(RuntimeContext& ctx, Value sequence, std::span<const Value> args,
                                  std::string_view type_name) {
    return py::sequence_index_of(ctx.heap, ctx.machine.meter, sequence, args, type_name, EngineEqual{ctx});
}

// An empty optional means that no list or tuple rule applies to these operands, which is different
// from an error. In-place forms on a list return `a` itself, so other references to that list see
// the change.
PyResult<std::optional<Value>> sequence_binary_operation(RuntimeContext& ctx, std::uint8_t op, Value a, Value b,
                                                          bool inplace) {
    using B = BinaryOperator;
    Heap& heap = ctx.heap;
    // For each kind the left operand is tried before the right. With a tuple on the left and a
    // list on the right, `*` therefore meets the list first, in the round for lists.
    for (SequenceKind kind : {SequenceKind::List, SequenceKind::Tuple}) {
        const bool left = sequence_items_of(heap, a, sequence_kind(kind)).has_value();
        if (B(op) == B::Add && left) {
            if (kind == SequenceKind::List && inplace) {
                // list += iterable: list.extend, which takes the items of code that runs as it
                // is stepped one by one.
                if (mapargs::steps_program_code(heap, b)) {
                    EngineRuntime rt(ctx);
                    // Each item is appended before the next is asked for, so the stepped code sees
                    // the list grow, and items added before a failure stay in it.
                    TRY_DO(mapargs::each_value(rt, b, [&](Value v) { return rt.list_append(a, v); }));
                    return std::optional(a);
                }
                // The items are copied out before the list grows, so `b` may be `a` itself: with a
                // = [1, 2], `a += a` adds two items and stops.
                TRY_ASSIGN(more, materialize_iterable(ctx, b));
                TRY_DO(list_extend_items(ctx, a, more));
                return std::optional(a);
            }
            // Tuples come here even for `+=`, since they cannot change in place.
            return sequence_concat(sequence_store(ctx), kind, a, b);
        }
        if (B(op) == B::Mult) {
            if (left) {
                // The repeat builds a separate value first. For a = [1, 2] and `a *= 3`, `r` holds
                // six items, which then become the contents of `a`. An empty `r` is passed on as
                // it is.
                TRY_ASSIGN(r, sequence_repeat(sequence_store(ctx), kind, a, b));
                if (r && kind == SequenceKind::List && inplace) {
                    // list *= n: the repeated items replace the list's own.
                    TRY_ASSIGN(items, sequence_items(ctx, *r));
                    TRY_DO(list_replace_items(ctx, a, std::move(items)));
                    return std::optional(a);
                }
                return r;
            }
            // Handles the count on the left, as in `3 * [0]`, by swapping the operands. `inplace`
            // plays no part, because the left operand is not the sequence.
            if (sequence_items_of(heap, b, sequence_kind(kind))) return sequence_repeat(sequence_store(ctx), kind, b, a);
        }
    }
    return std::optional<Value>();
}

// Picks the TypeError text for a `+` or `*` that failed. The chosen error is the successful
// result; a failure of this function itself comes from looking up a type name. Empty means that no
// wording here fits.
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
    // For `+` only the left operand decides, so `1 + "a"` gets no error from here. str has a
    // wording of its own, while bytes and bytearray share one, as in "can't concat int to bytes".
    if (B(op) == B::Add && left_text) {
        TRY_ASSIGN(tn, type_name(ctx, b));
        if (std::string_view(left_text) == "str")
            return std::optional(PyError::type_error(fmt::format("can only concatenate str (not \"{}\") to str", tn)));
        return std::optional(PyError::type_error(fmt::format("can't concat {} to {}", tn, left_text)));
    }
    if (B(op) == B::Mult && (left_text || right_text)) {
        // The message names the operand opposite the text, so both `"ab" * 1.5` and `1.5 * "ab"`
        // complain of type 'float'.
        TRY_ASSIGN(tn, type_name(ctx, left_text ? b : a));
        return std::optional(PyError::type_error(fmt::format("can't multiply sequence by non-int of type '{}'", tn)));
    }
    // Lists and tuples follow the same pattern after the text kinds: `[1] + 2` gives "can only
    // concatenate list (not "int") to list".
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
