// Subscription and iteration entry of builtin values: `obj[key]` when no class `__getitem__`
// answers (indexes, slices, dict lookups with defaultdict factories and `__missing__`), the
// iterator a builtin iterable gives, and the container and str slots the builtin types share.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/panic.h"
#include "base/sat.h"
#include "kernel/machine.h"
#include "kernel/process.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/heap/scope_take.h"
#include "python/heap/value_store.h"
#include "python/number/hash.h"
#include "python/objects/instance.h"
#include "python/objects/truth.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"
#include "python/types/sequence_types.h"
#include "python/vm/attributes.h"
#include "python/vm/call.h"
#include "python/vm/classes.h"
#include "python/vm/native_runtime.h"
#include "python/vm/engine.h"
#include "python/vm/exceptions.h"
#include "python/vm/iterating_calls.h"
#include "python/vm/iteration.h"
#include "python/vm/namespace.h"
#include "python/vm/protocols.h"
#include "python/vm/subscript_fast.h"
#include "python/vm/try.h"

namespace tw::py::vm {

namespace {

struct SliceParts {
    std::optional<std::int64_t> start, stop, step;
};

// One bound of a slice: none, a 64-bit value (big integers saturate), or through __index__.
PyResult<std::optional<std::int64_t>> slice_bound_of(RuntimeContext& ctx, Value v) {
    if (v.is_none() || v.is_absent()) return std::optional<std::int64_t>();
    if (v.is_int() || v.is_bool()) return std::optional(v.as_int());
    NumericView view = py_numeric_view(ctx.heap, v);
    if (view.kind == NumericView::Small) return std::optional(view.small);
    if (view.kind == NumericView::Big && view.big) return std::optional(mpz_sgn(view.big->get()) < 0 ? -INT64_MAX : INT64_MAX);
    if (view.kind == NumericView::U64) return std::optional(INT64_MAX);
    TRY_ASSIGN(cls, instance_class_value(ctx.heap, interp(ctx).types, v));
    if (cls) {
        TRY_ASSIGN(hit, py_mro_lookup(ctx, *cls, ctx.heap.symbols.lookup("__index__")));
        if (hit) {
            TRY_ASSIGN(bound, py_descriptor_get(ctx, hit->value, v, *cls, hit->owner));
            TRY_ASSIGN(r, call_value(ctx, bound, {}));
            return slice_bound_of(ctx, r);
        }
    }
    return fail(PyError::type_error("slice indices must be integers or None or have an __index__ method"));
}

PyResult<std::optional<SliceParts>> slice_parts_of(RuntimeContext& ctx, Value key) {
    const HeapSlot* s = ctx.heap.get_if_object(key);
    if (!s || s->kind() != HeapObjectKind::Slice) return std::optional<SliceParts>();
    const SlicePayload p = std::get<SlicePayload>(s->object);
    SliceParts out;
    TRY_ASSIGN(start, slice_bound_of(ctx, p.start));
    TRY_ASSIGN(stop, slice_bound_of(ctx, p.stop));
    TRY_ASSIGN(step, slice_bound_of(ctx, p.step));
    if (step && *step == 0) return fail(PyError::value_error("slice step cannot be zero"));
    out.start = start, out.stop = stop, out.step = step;
    return std::optional(out);
}

struct Resolved {
    std::int64_t first = 0, step = 1;
    std::uint64_t count = 0;
    std::int64_t stop = 0;  // the adjusted stop bound, which a range's slice keeps as its stop
};

// Python's adjustment of a slice's start and stop against a length, each bound present or not;
// `I` is wide enough for the length (a range may hold more items than the largest index).
template <typename I>
[[gnu::always_inline]] inline std::pair<I, I> clamp_bounds(bool has_start, std::int64_t start_bound, bool has_stop,
                                                           std::int64_t stop_bound, std::int64_t step, I length) {
    const I lower = step < 0 ? -1 : 0, upper = step < 0 ? length - 1 : length;
    auto clamp = [&](bool present, I i, I dflt) {
        if (!present) return dflt;
        if (i < 0) {
            i = i < -length ? lower : i + length;
            if (i < lower) i = lower;
        } else if (i > upper) {
            i = upper;
        }
        return i;
    };
    return {clamp(has_start, start_bound, step < 0 ? upper : lower), clamp(has_stop, stop_bound, step < 0 ? lower : upper)};
}

// Python's slice adjustment of bounds against a length: the first index, the count and the stop.
[[gnu::always_inline]] inline Resolved resolve_ints(bool has_start, std::int64_t start_bound, bool has_stop,
                                                    std::int64_t stop_bound, std::int64_t step, std::int64_t length) {
    const auto [start, stop] = clamp_bounds(has_start, start_bound, has_stop, stop_bound, step, length);
    std::uint64_t count = 0;
    // Both bounds lie in [-1, length]: their distance fits, a step of one counts without a
    // division (nor one of minus one), and only the step -2**63 needs the wide one.
    if (step == 1) count = start < stop ? std::uint64_t(stop - start) : 0;
    else if (step == -1) count = start > stop ? std::uint64_t(start - stop) : 0;
    else if (step > 0 && start < stop) count = std::uint64_t(stop - start - 1) / std::uint64_t(step) + 1;
    else if (step < 0 && start > stop)
        count = step == std::numeric_limits<std::int64_t>::min()
                    ? 1
                    : std::uint64_t(start - stop - 1) / std::uint64_t(-step) + 1;
    return {start, step, count, stop};
}

[[gnu::always_inline]] inline Resolved resolve(const SliceParts& p, std::int64_t length) {
    return resolve_ints(p.start.has_value(), p.start.value_or(0), p.stop.has_value(), p.stop.value_or(0),
                        p.step.value_or(1), length);
}

std::int64_t nth(const Resolved& r, std::uint64_t i) { return std::int64_t(r.first + __int128(r.step) * std::int64_t(i)); }

// Byte offsets of the code points of a text, and the end.
std::vector<std::size_t> char_offsets(std::string_view s) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
    out.push_back(s.size());
    return out;
}

// The number of code points of a str value whose text is `s`: a heap str keeps it.
std::uint64_t char_count_of(const Heap& heap, const Value& v, std::string_view s) {
    if (const HeapSlot* slot = heap.get_if_object(v))
        if (const auto* str = std::get_if<HeapStr>(&slot->object)) return str->char_count;
    std::uint64_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// The byte offset of code point `k` of a text (its size when k is the count).
std::size_t code_point_offset(std::string_view s, std::uint64_t k) {
    std::size_t i = 0;
    for (; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && k-- == 0) return i;
    return i;
}

PyStatus charge_code_points(RuntimeContext& ctx, std::string_view s, bool allocation) {
    TRY_DO(python_charge_work(ctx.machine.meter, s.size() / 16 + 1));
    if (allocation) {
        TRY_DO(ctx.heap.reserve_memory(4 * s.size(), nullptr, ctx.roots, ctx.machine.meter));
        ctx.heap.record_native_charge(4 * s.size());
    }
    return {};
}

PyResult<Value> slice_of(RuntimeContext& ctx, Value obj, const HeapSlot* slot, const SliceParts& parts) {
    Heap& heap = ctx.heap;
    // A str, bytes or bytearray is read in place; only the result is copied. The text is read
    // again after each charge that may collect.
    TRY_ASSIGN(text, str_view(heap, obj));
    if (text) {
        const std::uint64_t size = text->size();
        const std::uint64_t chars = char_count_of(heap, obj, *text);
        if (chars == size) {
            Resolved r = resolve(parts, std::int64_t(size));
            TRY_DO(python_charge_work(ctx.machine.meter, r.count));
            // Room for the copy before it is made (a collection may make it).
            TRY_DO(heap.ensure_room(r.count, 0, ctx.roots, ctx.machine.meter));
            const std::string_view s = **str_view(heap, obj);
            if (r.step == 1) return make_str(ctx, std::string(s.substr(std::size_t(r.first), r.count)));
            std::string out;
            out.reserve(r.count);
            for (std::uint64_t i = 0; i < r.count; ++i) out.push_back(s[std::size_t(nth(r, i))]);
            return make_str(ctx, std::move(out));
        }
        TRY_DO(charge_code_points(ctx, *text, true));
        Resolved r = resolve(parts, std::int64_t(chars));
        TRY_DO(python_charge_work(ctx.machine.meter, r.count));
        const std::string_view s = **str_view(heap, obj);
        std::string out;
        if (r.step == 1) {
            const std::size_t from = code_point_offset(s, std::uint64_t(r.first));
            out = std::string(s.substr(from, code_point_offset(s.substr(from), r.count)));
        } else {
            auto offs = char_offsets(s);
            for (std::uint64_t i = 0; i < r.count; ++i) {
                std::size_t k = std::size_t(nth(r, i));
                out.append(s, offs[k], offs[k + 1] - offs[k]);
            }
        }
        return make_str(ctx, std::move(out));
    }
    if (!slot) return fail(PyError::unsupported("object is not sliceable"));
    const std::string* bytes = nullptr;
    if (auto* b = std::get_if<BytesPayload>(&slot->object)) bytes = &b->bytes;
    if (auto* b = std::get_if<ByteArrayPayload>(&slot->object)) bytes = &b->bytes;
    if (bytes) {
        const bool bytearray = slot->kind() == HeapObjectKind::ByteArray;
        Resolved r = resolve(parts, std::int64_t(bytes->size()));
        TRY_DO(python_charge_work(ctx.machine.meter, r.count));
        std::string out;
        if (r.step == 1) {
            out.assign(*bytes, std::size_t(r.first), r.count);
        } else {
            out.reserve(r.count);
            for (std::uint64_t i = 0; i < r.count; ++i) out.push_back((*bytes)[std::size_t(nth(r, i))]);
        }
        if (bytearray) return heap.allocate_object(ByteArrayPayload{std::move(out)}, ctx.roots, ctx.machine.meter);
        return heap.allocate_object(BytesPayload{std::move(out)}, ctx.roots, ctx.machine.meter);
    }
    if (slot->kind() == HeapObjectKind::List || slot->kind() == HeapObjectKind::Tuple) {
        const bool list = slot->kind() == HeapObjectKind::List;
        std::vector<Value> items = sequence_items(slot->object)->to_vector();
        Resolved r = resolve(parts, std::int64_t(items.size()));
        TRY_DO(python_charge_work(ctx.machine.meter, r.count));
        std::vector<Value> out;
        out.reserve(r.count);
        for (std::uint64_t i = 0; i < r.count; ++i) out.push_back(items[std::size_t(nth(r, i))]);
        return list ? new_list(ctx, std::move(out)) : new_tuple(ctx, std::move(out));
    }
    if (auto* rp = std::get_if<RangePayload>(&slot->object)) {
        // A range of the selected items, its stop the adjusted stop bound's item: range(10)[::-1]
        // is range(9, -1, -1), range(10)[5:2] is range(5, 2).
        const RangePayload range = *rp;
        const std::int64_t by = parts.step.value_or(1);
        const auto [first, last] = clamp_bounds<__int128>(parts.start.has_value(), parts.start.value_or(0),
                                                          parts.stop.has_value(), parts.stop.value_or(0), by,
                                                          __int128(range_items(range)));
        __int128 start = __int128(range.start) + first * range.step;
        __int128 step = __int128(range.step) * by;
        __int128 stop = __int128(range.start) + last * range.step;
        if (start > INT64_MAX || start < INT64_MIN || step > INT64_MAX || step < INT64_MIN || stop > INT64_MAX ||
            stop < INT64_MIN)
            return fail(PyError::unsupported("range value exceeds bounded integer range"));
        return heap.allocate_object(RangePayload{std::int64_t(start), std::int64_t(stop), std::int64_t(step)}, ctx.roots,
                                    ctx.machine.meter);
    }
    return fail(PyError::unsupported("object is not sliceable"));
}

PyError not_subscriptable(RuntimeContext& ctx, Value obj) {
    auto tn = type_name(ctx, obj);
    if (!tn) return std::move(tn.error());
    return PyError::type_error(fmt::format("'{}' object is not subscriptable", *tn));
}

PyResult<Value> raise_key_error(RuntimeContext& ctx, Value key) {
    std::vector<Value> args{key};
    TRY_ASSIGN(e, new_exception(interp(ctx), ctx.machine.meter, "KeyError", std::move(args)));
    ctx.exec.pending_exception = e;
    return fail(PyError::raised());
}

// `obj.__missing__(key)` as dict_getitem makes it (py_getattr's bound method, then its call) for
// an instance of a program class without its own __getattribute__ whose class or a base holds
// __missing__ as a plain function and that holds no attribute of that name itself: the same
// charges (a unit per class searched, the bound method's) and roots, the bound method left
// unbuilt, the call made in place. None, with nothing charged, for anything else or when a charge
// would collect or be refused.
PyResult<std::optional<Value>> call_plain_missing(RuntimeContext& ctx, Value obj, Symbol symbol, Value key) {
    Heap& heap = ctx.heap;
    Interpreter& in = interp(ctx);
    const HeapSlot* slot = heap.get_if_object(obj);
    if (!slot) return std::optional<Value>();
    const TypeId tid = slot->type_id;
    auto rec = in.types.get(tid);
    if (!rec || (*rec)->origin != TypeOrigin::Program) return std::optional<Value>();
    auto hook = in.types.slot(tid, DunderSlot::GetAttribute);
    if (!hook || (*hook && (*hook)->kind == SlotKind::Callable)) return std::optional<Value>();
    // py_type_lookup's walk: the type, then its MRO, a unit each up to the one holding the name.
    const std::optional<TypeWalk> walk = walk_type_lookup(heap, in.types, tid, symbol);
    if (!walk) return std::optional<Value>();
    const Value* found = walk->found;
    const std::uint64_t searched = walk->searched;
    const HeapSlot* fs = found ? heap.get_if_object(*found) : nullptr;
    if (!fs || fs->kind() != HeapObjectKind::Function) return std::optional<Value>();
    auto own = instance_get_attr(heap, obj, symbol);
    if (!own || *own) return std::optional<Value>();
    PlainCallee target = plain_callee(heap, *found, 2);
    if (!target.rec) return std::optional<Value>();
    target.receiver = obj;
    const Heap::ScratchCharge charges[2] = {{Heap::ScratchCharge::Cpu, 0, searched},
                                            {Heap::ScratchCharge::Object, Heap::kBoundMethodType, kBoundMethodBytes}};
    const std::size_t depth = heap.root_depth();
    if (!heap.try_scratch_charges(charges, ctx.machine.meter)) return std::optional<Value>();
    const Value method = heap.root_at(depth);
    Value args[1] = {key};
    TRY_ASSIGN(r, plain_immediate_call(ctx, method, target, args));
    return std::optional(r);
}

PyResult<Value> dict_getitem(RuntimeContext& ctx, Value obj, Value key) {
    Heap& heap = ctx.heap;
    // The subscript load that missed in its fast path already looked the key up.
    if (!reuse_absent_dict_key(ctx, obj, key)) {
        TRY_ASSIGN(found, dict_lookup(ctx, obj, key));
        if (found) return *found;
    }
    const HeapSlot* slot = heap.get_if_object(obj);
    if (auto* dd = slot ? std::get_if<DefaultDictPayload>(&slot->object) : nullptr;
        dd && dd->default_factory.is_present() && !dd->default_factory.is_none()) {
        Value factory = dd->default_factory;
        auto made = call_value(ctx, factory, {});
        if (!made) {
            PyError e = std::move(made.error());
            if (auto k = e.kind(); k && *k != ErrorKindTag::Exception && *k != ErrorKindTag::Exit)
                if (auto* d = e.detail()) d->message += " in default factory";
            return fail(std::move(e));
        }
        heap.push_root(*made);
        TRY_DO(dict_store(ctx, obj, key, *made));
        return *made;
    }
    TRY_ASSIGN(cls, instance_class_value(heap, interp(ctx).types, obj));
    if (cls) {
        const Symbol missing_sym = heap.symbols.intern_static("__missing__");
        TRY_ASSIGN(missing, class_lookup(ctx, *cls, missing_sym));
        if (missing) {
            TRY_ASSIGN(fast, call_plain_missing(ctx, obj, missing_sym, key));
            if (fast) return *fast;
            TRY_ASSIGN(method, py_getattr(ctx, obj, missing_sym, "__missing__"));
            if (!method) return fail(PyError::unsupported("__missing__ disappeared during lookup"));
            Value args[1] = {key};
            return call_value(ctx, *method, args);
        }
    }
    return raise_key_error(ctx, key);
}

// The integer of a non-int index through __index__; errors of the conversion are returned.
PyResult<Value> normalize_index(RuntimeContext& ctx, Value key) {
    if (key.is_int() || key.is_bool()) return key;
    const NumericView view = py_numeric_view(ctx.heap, key);
    if (view.kind == NumericView::Big) return key;
    // An instance of an int subclass is its int value, whatever its class's __index__ says.
    if (view.kind == NumericView::Small) return Value::from_int(view.small);
    // Any other object stands for its __index__, which must give an int that fits.
    TRY_ASSIGN(index, py_as_index(ctx, key));
    return index ? Value::from_int(*index) : key;
}

// The position of an int or bool key against a length, or none when it is out of range; `I` is
// wide enough for the length (a range may hold more items than the largest index).
template <typename I>
std::optional<I> int_position(I i, I length) {
    if (i < 0) i += length;
    if (i < 0 || i >= length) return std::nullopt;
    return i;
}
template <typename I>
std::optional<I> int_position(Value key, I length) {
    return int_position(I(key.as_int()), length);
}

// An index against a length: the position, or none when it is out of range; a key that is no
// integer fails with the TypeError whose text `message` makes from the key's type name, made
// only then.
template <typename I, typename Message>
PyResult<std::optional<I>> position(RuntimeContext& ctx, Value key, I length, Message message) {
    if (!key.is_int() && !key.is_bool()) {
        const NumericView view = py_numeric_view(ctx.heap, key);
        if (view.kind == NumericView::Big) {
            // Past 64 bits only a range's count of items may reach it.
            if constexpr (sizeof(I) > sizeof(std::int64_t)) {
                mpz_srcptr z = view.big->get();
                if (view.big->bit_length() <= 64) {
                    const I magnitude = I(mpz_getlimbn(z, 0));
                    return int_position(mpz_sgn(z) < 0 ? -magnitude : magnitude, length);
                }
            }
            return std::optional<I>();
        }
        TRY_ASSIGN(tn, type_name(ctx, key));
        return fail(PyError::type_error(message(tn)));
    }
    return int_position(key, length);
}

// ---- the container and str slots ---------------------------------------------------------------

SlotValue generic_len_slot(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(n, py_builtin_len(rt.context(), self));
    if (!n) return std::optional<Value>();
    if (*n > std::uint64_t(INT64_MAX)) return fail(PyError::overflow_error("length is too large"));
    return std::optional(Value::from_int(std::int64_t(*n)));
}
SlotValue generic_iter_slot(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(it, py_iter(rt.context(), self));
    return it;
}
SlotValue generic_getitem_slot(NativeRuntime& rt, Value self, Value key) {
    TRY_ASSIGN(v, py_getitem(rt.context(), self, key));
    return std::optional(v);
}
SlotValue generic_contains_slot(NativeRuntime& rt, Value self, Value item) {
    TRY_ASSIGN(b, contains(rt.context(), self, item));
    return std::optional(Value::from_bool(b));
}

SlotValue object_format_slot(NativeRuntime& rt, Value self, Value spec) {
    RuntimeContext& ctx = rt.context();
    TRY_ASSIGN(text, value_to_owned_string(ctx.heap, spec));
    if (!text) {
        TRY_ASSIGN(tn, type_name(ctx, spec));
        return fail(PyError::type_error(fmt::format("expected a string, got {}", tn)));
    }
    if (!text->empty()) {
        TRY_ASSIGN(tn, type_name(ctx, self));
        return fail(PyError::type_error(fmt::format("unsupported format string passed to {}.__format__", tn)));
    }
    TRY_ASSIGN(s, str_text(ctx, self));
    TRY_ASSIGN(v, make_str(ctx, std::move(s)));
    return std::optional(v);
}

PyResult<std::optional<std::pair<std::string, std::string>>> two_texts(NativeRuntime& rt, Value a, Value b) {
    using Pair = std::optional<std::pair<std::string, std::string>>;
    TRY_ASSIGN(x, value_to_owned_string(rt.heap(), a));
    TRY_ASSIGN(y, value_to_owned_string(rt.heap(), b));
    if (!x || !y) return Pair();
    return Pair(std::pair(std::move(*x), std::move(*y)));
}

template <int Op>
SlotValue str_compare_slot(NativeRuntime& rt, Value self, Value other) {
    TRY_ASSIGN(p, two_texts(rt, self, other));
    if (!p) return std::optional<Value>();
    const int c = p->first.compare(p->second);
    bool r = Op == 0 ? c == 0 : Op == 1 ? c != 0 : Op == 2 ? c < 0 : Op == 3 ? c <= 0 : Op == 4 ? c > 0 : c >= 0;
    return std::optional(Value::from_bool(r));
}

SlotValue str_concat_slot(NativeRuntime& rt, Value self, Value other) {
    RuntimeContext& ctx = rt.context();
    TRY_ASSIGN(p, two_texts(rt, self, other));
    if (!p) return std::optional<Value>();
    const std::uint64_t size = p->first.size() + p->second.size();
    TRY_DO(ctx.heap.reserve_memory(size, nullptr, ctx.roots, ctx.machine.meter));
    ctx.heap.record_native_charge(size);
    TRY_ASSIGN(v, make_str(ctx, p->first + p->second));
    return std::optional(v);
}

SlotValue str_repeat_slot(NativeRuntime& rt, Value self, Value count) {
    RuntimeContext& ctx = rt.context();
    TRY_ASSIGN(text, value_to_owned_string(ctx.heap, self));
    if (!text) return std::optional<Value>();
    std::uint64_t n = 0;
    if (count.is_int() || count.is_bool()) {
        n = count.as_int() > 0 ? std::uint64_t(count.as_int()) : 0;
    } else {
        NumericView view = py_numeric_view(ctx.heap, count);
        if (view.kind != NumericView::Big && view.kind != NumericView::U64) return std::optional<Value>();
        if (view.kind == NumericView::Big && view.big) {
            TRY_DO(python_charge_work(ctx.machine.meter, view.big->word_count()));
            if (mpz_sgn(view.big->get()) < 0) n = 0;
            else return fail(PyError::overflow_error("sequence repeat is too large"));
        } else {
            n = view.u64;
        }
    }
    std::uint64_t size;
    if (__builtin_mul_overflow(std::uint64_t(text->size()), n, &size))
        return fail(PyError::resource("string result is too large"));
    TRY_DO(ctx.heap.reserve_memory(size, nullptr, ctx.roots, ctx.machine.meter));
    ctx.heap.record_native_charge(size);
    TRY_DO(python_charge_work(ctx.machine.meter, size));
    std::string out;
    out.reserve(size);
    for (std::uint64_t i = 0; i < n; ++i) out += *text;
    TRY_ASSIGN(v, make_str(ctx, std::move(out)));
    return std::optional(v);
}

// `Color['RED']` of an enumeration: the member of that name; KeyError for any other key. None
// when the class is not an enumeration.
PyResult<std::optional<Value>> enum_member_by_name(RuntimeContext& ctx, Value cls, Value key) {
    Heap& heap = ctx.heap;
    const ClassRecord* rec = class_record_of(heap, cls);
    if (!rec || rec->values.empty()) return std::optional<Value>();
    TRY_ASSIGN(name, str_view(heap, key));
    if (name) {
        if (auto sym = heap.symbols.lookup(*name))
            if (const Value* v = rec->namespace_.get(*sym))
                if (std::find(rec->values.begin(), rec->values.end(), *v) != rec->values.end())
                    return std::optional(heap.clone_value(*v));
    }
    std::vector<Value> args{key};
    TRY_ASSIGN(e, new_exception(interp(ctx), ctx.machine.meter, "KeyError", std::move(args)));
    ctx.exec.pending_exception = e;
    return fail(PyError::raised());
}

}  // namespace

PyResult<Value> py_getitem(RuntimeContext& ctx, Value obj, Value key) {
    Heap& heap = ctx.heap;
    heap.push_root(obj);
    heap.push_root(key);
    const HeapSlot* slot = heap.get_if_object(obj);  // read again after any call into Python code
    const bool mapping = slot && dict_table_of(const_cast<HeapObject&>(slot->object));
    if (!mapping) {
        TRY_ASSIGN(parts, slice_parts_of(ctx, key));
        if (parts) return slice_of(ctx, obj, heap.get_if_object(obj), *parts);
    }
    TRY_ASSIGN(text_before, str_view(heap, obj));
    const bool is_text = text_before.has_value();
    const bool sequence = is_text || (slot && (slot->kind() == HeapObjectKind::Bytes || slot->kind() == HeapObjectKind::ByteArray ||
                                            slot->kind() == HeapObjectKind::List || slot->kind() == HeapObjectKind::Tuple ||
                                            slot->kind() == HeapObjectKind::Range));
    if (sequence) {
        TRY_ASSIGN(k, normalize_index(ctx, key));
        key = k;
        heap.push_root(key);
        slot = heap.get_if_object(obj);  // __index__ ran code that may have moved the heap's slots
    }
    if (auto d = decode_native_handle(obj); d && d->tag == DefinitionTag::TypingList) {
        std::string inner;
        if (auto kd = decode_native_handle(key); kd && kd->tag == DefinitionTag::BuiltinType &&
                                                 (kd->number == type_id(BuiltinType::Int) || kd->number == type_id(BuiltinType::String))) {
            inner = builtin_type_name(kd->number);
        } else {
            TRY_ASSIGN(r, repr_text(ctx, key));
            inner = std::move(r);
        }
        return make_str(ctx, fmt::format("typing.List[{}]", inner));
    }
    if (auto d = decode_native_handle(obj); d && d->tag == DefinitionTag::Environment) {
        TRY_ASSIGN(name, value_to_owned_string(heap, key));
        if (!name) return fail(PyError::unsupported("environment key must be a string"));
        // The variables of the process running the program.
        if (const ProcessState* state = ctx.machine.states.find(ctx.machine.states.active_pid())) {
            if (auto it = state->variables.find(*name); it != state->variables.end()) return make_str(ctx, it->second);
            if (*name == "PWD") return make_str(ctx, state->cwd);
        }
        return raise_key_error(ctx, key);
    }
    if (is_text) {
        // Read in place: the view is taken after __index__ ran.
        TRY_ASSIGN(view, str_view(heap, obj));
        if (!view) return fail(PyError::unsupported("str changed kind during subscription"));
        const std::string_view text = *view;
        const std::uint64_t chars = char_count_of(heap, obj, text);
        const bool is_ascii = chars == text.size();
        if (!is_ascii) TRY_DO(charge_code_points(ctx, text, false));
        TRY_ASSIGN(i, position(ctx, key, std::int64_t(chars), [](const std::string& tn) {
                       return fmt::format("string indices must be integers, not '{}'", tn);
                   }));
        if (!i) return fail(PyError::index_error("string index out of range"));
        if (is_ascii) return Value::try_inline_str(text.substr(std::size_t(*i), 1));
        const std::size_t at = code_point_offset(text, std::uint64_t(*i));
        return Value::try_inline_str(text.substr(at, code_point_offset(text.substr(at), 1)));
    }
    if (!slot) return fail(not_subscriptable(ctx, obj));
    if (slot->kind() == HeapObjectKind::List || slot->kind() == HeapObjectKind::Tuple) {
        const std::string_view what = slot->kind() == HeapObjectKind::List ? "list" : "tuple";
        const std::int64_t n = std::int64_t(sequence_items(slot->object)->size());
        TRY_ASSIGN(i, position(ctx, key, n, [what](const std::string& tn) {
                       return fmt::format("{} indices must be integers or slices, not {}", what, tn);
                   }));
        if (!i) return fail(PyError::index_error(fmt::format("{} index out of range", what)));
        return heap.clone_value((*sequence_items(heap.get_if_object(obj)->object))[std::size_t(*i)]);
    }
    if (mapping) return dict_getitem(ctx, obj, key);
    if (auto* rp = std::get_if<RangePayload>(&slot->object)) {
        const RangePayload r = *rp;
        TRY_ASSIGN(i, position(ctx, key, __int128(range_items(r)), [](const std::string& tn) {
                       return fmt::format("range indices must be integers or slices, not {}", tn);
                   }));
        if (!i) return fail(PyError::index_error("range object index out of range"));
        // The item lies between the start and the stop: it fits.
        return Value::from_int(std::int64_t(__int128(r.start) + *i * r.step));
    }
    if (slot->kind() == HeapObjectKind::Set || slot->kind() == HeapObjectKind::FrozenSet) return fail(not_subscriptable(ctx, obj));
    TRY_ASSIGN(tid, py_type_id_of(heap, interp(ctx).types, obj));
    if (slot->kind() == HeapObjectKind::Bytes || slot->kind() == HeapObjectKind::ByteArray) {
        // The index an __index__ method gave: the bytes' own item slot reads it.
        const TypeId own = type_id(slot->kind() == HeapObjectKind::Bytes ? BuiltinType::Bytes : BuiltinType::ByteArray);
        TRY_ASSIGN(entry, interp(ctx).types.slot(own, DunderSlot::GetItem));
        EngineRuntime rt(ctx);
        if (entry && entry->kind == SlotKind::Binary && entry->fn) {
            TRY_ASSIGN(r, entry->as_binary()(rt, obj, key));
            if (r) return *r;
        }
        return fail(sequence_key_error(rt, own == type_id(BuiltinType::Bytes) ? "byte" : "bytearray", key));
    }
    TRY_ASSIGN(hit, py_type_lookup(ctx, tid, heap.symbols.lookup("__getitem__")));
    if (hit)
        if (auto d = decode_native_handle(hit->value); d && d->tag == DefinitionTag::NativeMethod && d->function &&
                                                       d->function->method_handler) {
            EngineRuntime rt(ctx);
            NativeCall call{{key}, {}};
            return d->function->method_handler(rt, obj, std::move(call));
        }
    return fail(not_subscriptable(ctx, obj));
}

namespace {

// One bound as a plain int and whether it is present; false for a bound neither an int (a bool
// among them) nor None.
[[gnu::always_inline]] inline bool plain_slice_bound(const Value& v, std::int64_t& into, bool& present) {
    if (v.is_int() || v.is_bool()) {
        into = v.as_int();
        present = true;
        return true;
    }
    return v.is_none() || v.is_absent();
}

// A slice's bounds read in place and resolved against `length` into `r`, read as plain ints and
// flags (no optionals stored and read back whole on the way); false for a bound neither an int (a
// bool among them) nor None, or a step of 0.
[[gnu::always_inline]] inline bool resolve_int_bounds(const Value (&values)[3], std::int64_t length, Resolved& r) {
    std::int64_t start = 0, stop = 0, step = 1;
    bool has_start = false, has_stop = false, has_step = false;
    if (!plain_slice_bound(values[0], start, has_start) || !plain_slice_bound(values[1], stop, has_stop) ||
        !plain_slice_bound(values[2], step, has_step) || step == 0)
        return false;
    r = resolve_ints(has_start, start, has_stop, stop, step, length);
    return true;
}

// The items `r` selects of a list's or tuple's slot `s`, in a new one of its kind (the unit per
// item already charged). `room_found`: the slice read took its slice with `try_dropped_slice`,
// which found room for the list as well.
PyResult<Value> sliced_sequence(RuntimeContext& ctx, const HeapSlot* s, const Resolved& r, bool room_found) {
    const bool list = s->kind() == HeapObjectKind::List;
    const bool made_at_once = list && r.count <= Heap::kMostItemsMadeAtOnce;
    const std::span<const Value> items = *sequence_items(s->object);
    if (made_at_once && !room_found) [[likely]] {
        // A short list's items gathered on the stack first, then made at once as a display of
        // as many is, when nothing collects and no charge refuses it: the new list's storage is
        // written once, from memory at hand.
        Heap::GatheredItems gathered;
        const std::size_t n = std::size_t(r.count);
        if (r.step == 1) {
            const Value* from = items.data() + r.first;
            for (std::size_t i = 0; i < n; ++i) gathered.at[i] = from[i];
        } else {
            std::uint64_t at = std::uint64_t(r.first);
            for (std::size_t i = 0; i < n; ++i, at += std::uint64_t(r.step)) gathered.at[i] = items[std::size_t(at)];
        }
        return ctx.heap.list_of(std::span<const Value>(gathered.at, n), ctx.roots, ctx.machine.meter);
    }
    std::vector<Value> out = ctx.heap.take_items(r.count);
    if (r.step == 1) out.assign(items.begin() + std::ptrdiff_t(r.first), items.begin() + std::ptrdiff_t(r.first + std::int64_t(r.count)));
    else if (r.step == -1 && r.count > 0) {
        // Backwards from the first item, in one pass.
        const auto from = items.rbegin() + (std::ptrdiff_t(items.size()) - 1 - std::ptrdiff_t(r.first));
        out.assign(from, from + std::ptrdiff_t(r.count));
    } else
        // The index walks by the step (kept unsigned: the step past the last item may overflow).
        for (std::uint64_t i = 0, at = std::uint64_t(r.first); i < r.count; ++i, at += std::uint64_t(r.step))
            out.push_back(items[std::size_t(at)]);
    if (!list) return ctx.heap.allocate_tuple(std::move(out), ctx.roots, ctx.machine.meter);
    // Straight into the list's own item storage, its room already found.
    if (made_at_once) return ctx.heap.list_after_dropped_slice(std::move(out), ctx.machine.meter);
    // A longer list than any made at once.
    return ctx.heap.allocate_list(std::move(out), ctx.roots, ctx.machine.meter);
}

}  // namespace

std::optional<PyResult<Value>> plain_sequence_slice(RuntimeContext& ctx, const HeapSlot* s, Value key) {
    const HeapSlot* k = ctx.heap.get_if_object(key);
    if (!k || k->kind() != HeapObjectKind::Slice) return std::nullopt;
    const SlicePayload& p = std::get<SlicePayload>(k->object);
    Resolved r;
    if (!resolve_int_bounds({p.start, p.stop, p.step}, std::int64_t(sequence_items(s->object)->size()), r))
        return std::nullopt;
    if (auto charged = python_charge_work(ctx.machine.meter, r.count); !charged)
        return PyResult<Value>(fail(std::move(charged.error())));
    return sliced_sequence(ctx, s, r, false);
}

std::optional<PyResult<Value>> unbuilt_slice_read(RuntimeContext& ctx, Value container, const HeapSlot* s,
                                                  const Value (&bounds)[3]) {
    Resolved r;
    if (!resolve_int_bounds(bounds, std::int64_t(sequence_items(s->object)->size()), r)) return std::nullopt;
    // The slice's charges, the unit per item, then the new list's or tuple's (the same size
    // either way), none refused and nothing collecting.
    const std::uint64_t size = kSlotBytes + r.count * kValueSlotBytes;
    if (r.count > (std::uint64_t(1) << 40) || !ctx.heap.try_dropped_slice(r.count, size / 64, size, ctx.machine.meter))
        return std::nullopt;
    // Taking the slice's slot may have moved the slots.
    return sliced_sequence(ctx, ctx.heap.get_if_object(container), r, true);
}

std::optional<PyResult<Value>> unbuilt_text_slice_read(RuntimeContext& ctx, Value container, const HeapSlot* s,
                                                       const Value (&bounds)[3]) {
    std::string_view text;
    bool is_str = true, bytearray = false;
    if (container.is_inline_str()) {
        text = container.inline_str();
        for (char c : text)
            if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    } else if (!s) {
        return std::nullopt;
    } else if (const auto* str = std::get_if<HeapStr>(&s->object)) {
        if (str->char_count != str->text.size()) return std::nullopt;
        text = str->text;
    } else if (const auto* b = std::get_if<BytesPayload>(&s->object)) {
        text = b->bytes, is_str = false;
    } else if (const auto* b = std::get_if<ByteArrayPayload>(&s->object)) {
        text = b->bytes, is_str = false, bytearray = true;
    } else {
        return std::nullopt;
    }
    Resolved r;
    if (!resolve_int_bounds(bounds, std::int64_t(text.size()), r)) return std::nullopt;
    // The slice's charges, the unit per item, then the new object's (a str that fits inline
    // has none), none refused and nothing collecting.
    const std::uint64_t size = is_str && r.count <= kMaxInlineStr ? 0 : kSlotBytes + r.count;
    if (r.count > (std::uint64_t(1) << 40) || !ctx.heap.try_dropped_slice(r.count, size / 64, size, ctx.machine.meter))
        return std::nullopt;
    // Taking the slice's slot may have moved the slots: the text is read again.
    if (!container.is_inline_str()) {
        s = ctx.heap.get_if_object(container);
        if (const auto* str = std::get_if<HeapStr>(&s->object)) text = str->text;
        else if (const auto* b = std::get_if<BytesPayload>(&s->object)) text = b->bytes;
        else text = std::get<ByteArrayPayload>(s->object).bytes;
    }
    std::string out;
    if (r.step == 1) {
        out = std::string(text.data() + std::size_t(r.first), std::size_t(r.count));
    } else {
        out.reserve(r.count);
        for (std::uint64_t i = 0; i < r.count; ++i) out.push_back(text[std::size_t(nth(r, i))]);
    }
    if (is_str) return std::optional(make_str(ctx, std::move(out)));
    if (bytearray)
        return std::optional(ctx.heap.allocate_object(ByteArrayPayload{std::move(out)}, ctx.roots, ctx.machine.meter));
    // The bytes made in the room the slice's charges found for it: allocate_bytes' charges.
    return std::optional(ctx.heap.bytes_after_dropped_slice(std::move(out), ctx.machine.meter));
}

PyResult<Value> subscript(RuntimeContext& ctx, Value container, Value key) {
    Heap& heap = ctx.heap;
    const HeapSlot* slot = heap.get_if_object(container);
    // The plain builtin containers answer at once.
    if (slot && slot->type_id < kBuiltinTypeCount) {
        if ((slot->kind() == HeapObjectKind::List || slot->kind() == HeapObjectKind::Tuple) && key.is_int()) {
            const SequenceItems items = *sequence_items(slot->object);
            std::int64_t i = key.as_int(), n = std::int64_t(items.size());
            if (i < 0) i += n;
            if (i >= 0 && i < n) return heap.clone_value(items[std::size_t(i)]);
        }
        if (slot->kind() == HeapObjectKind::Dict) return dict_getitem(ctx, container, key);
        if (slot->kind() == HeapObjectKind::DefaultDict) {
            // What the builtin subscription does for it, with the operands rooted as it roots them.
            heap.push_root(container), heap.push_root(key);
            return dict_getitem(ctx, container, key);
        }
    }
    Interpreter& in = interp(ctx);
    TRY_ASSIGN(tid, py_type_id_of(heap, in.types, container));
    TRY_ASSIGN(entry, in.types.slot(tid, DunderSlot::GetItem));
    if (entry && entry->kind == SlotKind::Callable) {
        // The class's __getitem__ (the class, then the method, rooted), remembered for the type.
        TRY_ASSIGN(method, class_dunder_of(ctx, container, DunderSlot::GetItem));
        if (method) {
            Value args[2] = {container, key};
            return call_immediate(ctx, *method, args, {});
        }
    } else if (entry && entry->kind == SlotKind::Binary && entry->fn) {
        EngineRuntime rt(ctx);
        TRY_ASSIGN(r, entry->as_binary()(rt, container, key));
        if (r) return *r;
    }
    if (slot && slot->kind() == HeapObjectKind::Class) {
        TRY_ASSIGN(hook, class_lookup(ctx, container, heap.symbols.intern_static("__class_getitem__")));
        if (hook) {
            TRY_ASSIGN(bound, py_bind_special_method(ctx, *hook, container, tid, tid));
            if (bound) {
                Value args[1] = {key};
                return call_value(ctx, *bound, args);
            }
        }
        TRY_ASSIGN(member, enum_member_by_name(ctx, container, key));
        if (member) return *member;
    }
    if (auto d = decode_native_handle(container); d && d->tag == DefinitionTag::BuiltinType) {
        TRY_ASSIGN(hook, in.types.slot(d->number, DunderSlot::ClassGetItem));
        if (hook && hook->kind == SlotKind::Binary && hook->fn) {
            EngineRuntime rt(ctx);
            TRY_ASSIGN(r, hook->as_binary()(rt, container, key));
            if (r) return *r;
        }
    }
    return py_getitem(ctx, container, key);
}

PyResult<Value> subscript_entering(RuntimeContext& ctx, Value container, Value key, InitEntry& entry) {
    Heap& heap = ctx.heap;
    // The operands rooted as the loop's general path roots them before it subscripts.
    heap.push_root(key), heap.push_root(container);
    const HeapSlot* slot = heap.get_if_object(container);
    if (!slot || slot->type_id < kFirstProgramType || slot->kind() != HeapObjectKind::Object)
        return subscript(ctx, container, key);
    // `subscript`'s steps for an instance of a program class.
    Interpreter& in = interp(ctx);
    TRY_ASSIGN(tid, py_type_id_of(heap, in.types, container));
    TRY_ASSIGN(found, in.types.slot(tid, DunderSlot::GetItem));
    if (!found || found->kind != SlotKind::Callable) return subscript(ctx, container, key);
    TRY_ASSIGN(method, class_dunder_of(ctx, container, DunderSlot::GetItem));
    // No method found: neither a class nor a native handle, the protocol's answer is the last.
    if (!method) return py_getitem(ctx, container, key);
    Value args[2] = {container, key};
    if (enter_immediate_call(ctx, *method, args, entry)) return Value::none();
    return call_immediate(ctx, *method, args, {});
}

namespace {

// The bytes a snapshot of keys charges for one key whose str text has `text_bytes` bytes (none
// for a key that is not a str): 64, and twice the text's bytes more.
std::uint64_t snapshot_key_bytes(std::uint64_t text_bytes) {
    return text_bytes ? sat_add(std::uint64_t(64), sat_mul(std::uint64_t(2), text_bytes)) : 64;
}

// The snapshot of a dict's or set's keys taken one key at a time (64 bytes each, and twice a str
// key's bytes more, then one unit of work) with all the charges made at once, when none of them
// would be refused or collect: false otherwise, with nothing charged. `ints` tells that every key
// is an int: 64 bytes each, and no root between their records, which then make one.
bool snapshot_keys_at_once(RuntimeContext& ctx, std::span<const Value> keys, bool ints) {
    Heap& heap = ctx.heap;
    ResourceMeter& meter = ctx.machine.meter;
    // The bytes of one key; none when its text cannot be read (the key-by-key path says why).
    auto bytes_of = [&](const Value& k) -> std::optional<std::uint64_t> {
        if (k.is_int()) return 64;
        auto text = str_view(heap, k);
        if (!text) return std::nullopt;
        return snapshot_key_bytes(*text ? std::uint64_t((*text)->size()) : 0);
    };
    std::uint64_t total = 0, largest = 0;
    if (ints) {
        total = sat_mul(std::uint64_t(64), std::uint64_t(keys.size()));
        largest = keys.empty() ? 0 : 64;
    } else {
        for (const Value& k : keys) {
            auto b = bytes_of(k);
            if (!b) return false;
            total = sat_add(total, *b);
            largest = std::max(largest, *b);
        }
    }
    const std::uint64_t work = keys.size();
    const std::uint64_t cpu_limit = meter.limits().cpu;
    if (meter.stop_reason() || meter.cpu_used() > cpu_limit || work > cpu_limit - meter.cpu_used()) return false;
    if (!heap.reserve_memory_at_once(total, largest, meter)) return false;
    expect(meter.charge_cpu(work), "a work charge found room for is made");
    if (ints) {
        if (total) heap.record_native_charge(total);
        return true;
    }
    // Each key's bytes are recorded at the root depth of its turn, and a heap key is rooted
    // after them: the bytes of keys that root nothing go into one record with the next.
    std::uint64_t pending = 0;
    for (const Value& k : keys) {
        pending = sat_add(pending, *bytes_of(k));
        if (!k.is_object()) continue;
        heap.record_native_charge(pending);
        heap.push_root(k);
        pending = 0;
    }
    if (pending) heap.record_native_charge(pending);
    return true;
}

// The iterator over a snapshot of a set's elements taken when the iteration starts. The
// snapshot's storage is a spare one of its room when there is one.
PyResult<std::optional<Value>> set_snapshot_iterator(RuntimeContext& ctx, const SetTable& table) {
    Heap& heap = ctx.heap;
    ResourceMeter& meter = ctx.machine.meter;
    std::vector<Value> keys = heap.take_items(table.live_count);
    bool ints = true;
    table.for_each_live([&](const SetSlot& s) {
        keys.push_back(s.key);
        ints &= s.key.is_int();
    });
    if (ints) {
        // A set of ints whose snapshot and iterator fit without a collection: made at once.
        if (const Value it = heap.make_int_set_iterator(keys, meter); it.is_present()) return std::optional<Value>(it);
    } else {
        for (const Value& k : keys) heap.push_root(k);
    }
    std::vector<Value> snapshot;
    if (snapshot_keys_at_once(ctx, keys, ints)) {
        snapshot = std::move(keys);
    } else {
        for (const Value& k : keys) {
            TRY_ASSIGN(kt, str_view(heap, k));
            const std::uint64_t bytes = snapshot_key_bytes(kt ? kt->size() : 0);
            TRY_DO(heap.reserve_memory(bytes, nullptr, ctx.roots, meter));
            heap.record_native_charge(bytes);
            TRY_DO(python_charge_work(meter, 1));
            heap.push_root(k);
            snapshot.push_back(k);
        }
    }
    TRY_ASSIGN(it, heap.allocate_object(ValuesIteratorPayload{0, std::move(snapshot)}, ctx.roots, meter));
    return std::optional<Value>(it);
}

}  // namespace

PyResult<std::optional<Value>> py_iter(RuntimeContext& ctx, Value v) {
    Heap& heap = ctx.heap;
    using Out = std::optional<Value>;
    ResourceMeter& meter = ctx.machine.meter;
    if (const HeapSlot* slot = heap.get_if_object(v)) {
        switch (slot->kind()) {
            case HeapObjectKind::ValuesIterator: case HeapObjectKind::SequenceIterator:
            case HeapObjectKind::ReversedIterator: case HeapObjectKind::RangeIterator:
            case HeapObjectKind::CountIterator: case HeapObjectKind::CallableIterator:
            case HeapObjectKind::StreamIterator: case HeapObjectKind::ZipIterator: case HeapObjectKind::DictIterator:
                return Out(v);
            case HeapObjectKind::Generator:
                // A coroutine is awaited, not iterated.
                if (std::get<GeneratorPayload>(slot->object).record->coroutine) [[unlikely]]
                    return fail(PyError::type_error("'coroutine' object is not iterable"));
                return Out(v);
            case HeapObjectKind::List:
            case HeapObjectKind::Tuple: {
                TRY_ASSIGN(it, heap.allocate_sequence_iterator(v, ctx.roots, meter));
                return Out(it);
            }
            case HeapObjectKind::Set:
            case HeapObjectKind::FrozenSet:
                if (const SetTable* t = set_table_of(const_cast<HeapObject&>(slot->object)))
                    return set_snapshot_iterator(ctx, *t);
                break;
            case HeapObjectKind::Range: {
                auto r = std::get<RangePayload>(slot->object);
                TRY_ASSIGN(it, heap.allocate_object(RangeIteratorPayload{false, r.start, r.stop, r.step}, ctx.roots, meter));
                return Out(it);
            }
            case HeapObjectKind::Class: {
                // An enumeration: its members, in definition order.
                std::vector<Value> members = std::get<ClassPayload>(slot->object).record->values;
                if (members.empty()) break;
                TRY_DO(python_charge_work(meter, members.size()));
                TRY_ASSIGN(it, heap.allocate_object(ValuesIteratorPayload{0, std::move(members)}, ctx.roots, meter));
                return Out(it);
            }
            default: break;
        }
    }
    // A str, bytes or bytearray is read in place, one item at a time.
    if (iterated_text(heap, v)) {
        TRY_ASSIGN(it, heap.allocate_object(SequenceIteratorPayload{0, v}, ctx.roots, meter));
        return Out(it);
    }
    const HeapSlot* slot = heap.get_if_object(v);
    // A dict's keys are read in place as the iteration reaches them.
    if (const DictTable* t = slot ? dict_table_of(const_cast<HeapObject&>(slot->object)) : nullptr) {
        TRY_ASSIGN(it, heap.allocate_object(DictIteratorPayload{v, 0, t->version(), t->live_count, 0}, ctx.roots, meter));
        return Out(it);
    }
    // A set's elements are taken in a snapshot when the iteration starts.
    if (const SetTable* t = slot ? set_table_of(const_cast<HeapObject&>(slot->object)) : nullptr)
        return set_snapshot_iterator(ctx, *t);
    return Out();
}

PyResult<bool> py_iterator_kind_of(RuntimeContext& ctx, Value v) {
    if (const HeapSlot* s = ctx.heap.get_if_object(v)) {
        const auto k = std::uint8_t(s->kind());
        if (k == std::uint8_t(HeapObjectKind::Generator)) return !std::get<GeneratorPayload>(s->object).record->coroutine;
        if (k >= std::uint8_t(HeapObjectKind::ValuesIterator) && k < std::uint8_t(HeapObjectKind::Generator)) return true;
        if (k == std::uint8_t(HeapObjectKind::ZipIterator) || k == std::uint8_t(HeapObjectKind::DictIterator)) return true;
    }
    Interpreter& in = interp(ctx);
    TRY_ASSIGN(tid, py_type_id_of(ctx.heap, in.types, v));
    TRY_ASSIGN(entry, in.types.slot(tid, DunderSlot::Next));
    if (!entry) return false;
    if (entry->kind == SlotKind::Callable && entry->value.is_none()) return false;
    return true;
}

PyResult<bool> py_is_count_iterator(const Heap& heap, Value v) {
    const HeapSlot* s = heap.get_if_object(v);
    return s && s->kind() == HeapObjectKind::CountIterator;
}

PyResult<std::vector<Value>> py_materialize_iterable(RuntimeContext& ctx, Value v) {
    Heap& heap = ctx.heap;
    TRY_ASSIGN(fn, iteration_module_function(ctx, IterationHelper::Materialize));
    Value args[1] = {v};
    TRY_ASSIGN(r, call_value(ctx, fn, args));
    TRY_ASSIGN(rs, heap.get(r));
    if (rs->kind() != HeapObjectKind::List) return fail(PyError::unsupported("_iteration.materialize did not return a list"));
    std::vector<Value> items = std::get<ListPayload>(rs->object).items;
    for (const Value& x : items) heap.push_root(x);
    return items;
}

bool is_builtin_item_slot(const SlotEntry& e) {
    return e.kind == SlotKind::Binary && e.as_binary() == &generic_getitem_slot;
}

void install_container_slots(TypeRegistry& registry) {
    auto set = [&](BuiltinType t, DunderSlot s, SlotEntry e) {
        TypeRecord* rec = registry.get_mut(type_id(t));
        rec->resolved[std::size_t(s)] = e;
    };
    for (BuiltinType t : {BuiltinType::String, BuiltinType::List, BuiltinType::Tuple, BuiltinType::Dict, BuiltinType::Set,
                          BuiltinType::FrozenSet, BuiltinType::Range})
        set(t, DunderSlot::Length, SlotEntry::unary(generic_len_slot));
    for (BuiltinType t : {BuiltinType::String, BuiltinType::Bytes, BuiltinType::ByteArray, BuiltinType::List,
                          BuiltinType::Tuple, BuiltinType::Dict, BuiltinType::Set, BuiltinType::FrozenSet, BuiltinType::Range}) {
        set(t, DunderSlot::Iter, SlotEntry::unary(generic_iter_slot));
        set(t, DunderSlot::Contains, SlotEntry::binary(generic_contains_slot));
    }
    for (BuiltinType t : {BuiltinType::String, BuiltinType::List, BuiltinType::Tuple, BuiltinType::Range})
        set(t, DunderSlot::GetItem, SlotEntry::binary(generic_getitem_slot));
    set(BuiltinType::Object, DunderSlot::Format, SlotEntry::binary(object_format_slot));
    set(BuiltinType::String, DunderSlot::Add, SlotEntry::binary(str_concat_slot));
    set(BuiltinType::String, DunderSlot::Multiply, SlotEntry::binary(str_repeat_slot));
    set(BuiltinType::String, DunderSlot::ReflectedMultiply, SlotEntry::binary(str_repeat_slot));
    set(BuiltinType::String, DunderSlot::Equal, SlotEntry::binary(str_compare_slot<0>));
    set(BuiltinType::String, DunderSlot::NotEqual, SlotEntry::binary(str_compare_slot<1>));
    set(BuiltinType::String, DunderSlot::LessThan, SlotEntry::binary(str_compare_slot<2>));
    set(BuiltinType::String, DunderSlot::LessEqual, SlotEntry::binary(str_compare_slot<3>));
    set(BuiltinType::String, DunderSlot::GreaterThan, SlotEntry::binary(str_compare_slot<4>));
    set(BuiltinType::String, DunderSlot::GreaterEqual, SlotEntry::binary(str_compare_slot<5>));
}

}  // namespace tw::py::vm
