#include "python/types/hash_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "python/heap/heap.h"
#include "python/number/hash.h"
#include "python/types/number_runtime.h"

namespace tw::py {

namespace {

std::int64_t not_minus_one(std::int64_t h) { return h == -1 ? -2 : h; }

PyStatus charge(NativeRuntime& rt, std::uint64_t units) { return python_charge_work(rt.meter(), units); }

// Hashes values one after another at depth + 1; they are kept on the root stack meanwhile.
PyResult<std::vector<std::int64_t>> element_hashes(NativeRuntime& rt, std::vector<Value> items, std::uint32_t depth) {
    for (const Value& v : items) rt.heap().push_root(v);
    std::vector<std::int64_t> lanes;
    lanes.reserve(items.size());
    for (const Value& v : items) {
        auto h = py_hash(rt, v, depth + 1);
        if (!h) return fail(std::move(h.error()));
        lanes.push_back(*h);
    }
    return lanes;
}

// element_hashes for a few values, held in line: the same roots and hashes, no vectors made.
constexpr std::size_t kInlineLanes = 8;
PyResult<std::int64_t> small_tuple_hash(NativeRuntime& rt, std::span<const Value> items, std::uint32_t depth) {
    const std::size_t n = items.size();
    std::array<Value, kInlineLanes> held;
    std::copy(items.begin(), items.end(), held.begin());
    for (std::size_t i = 0; i < n; ++i) rt.heap().push_root(held[i]);
    std::array<std::int64_t, kInlineLanes> lanes;
    for (std::size_t i = 0; i < n; ++i) {
        auto h = py_hash(rt, held[i], depth + 1);
        if (!h) return fail(std::move(h.error()));
        lanes[i] = *h;
    }
    return py_hash_tuple_lanes(std::span<const std::int64_t>(lanes.data(), n));
}

// A tuple's items hashed at depth + 1 and combined.
PyResult<std::int64_t> tuple_hash(NativeRuntime& rt, const TupleItems& items, std::uint32_t depth) {
    if (items.size() <= kInlineLanes) return small_tuple_hash(rt, items, depth);
    auto lanes = element_hashes(rt, items.to_vector(), depth);
    if (!lanes) return fail(std::move(lanes.error()));
    return py_hash_tuple_lanes(*lanes);
}

}  // namespace

PyResult<std::int64_t> py_hash_of_result(const Heap& heap, Value result) {
    const NumericView v = py_numeric_view(heap, result);
    switch (v.kind) {
        case NumericView::Small: return v.small == -1 ? -2 : v.small;
        case NumericView::U64: return py_hash_u64(v.u64);
        case NumericView::Big: return py_hash_bigint(v.big->get());
        default: return fail(PyError::type_error("__hash__ method should return an integer"));
    }
}

PyError py_unhashable_error(NativeRuntime& rt, Value v) {
    auto name = number_type_name(rt, v);
    if (!name) return std::move(name.error());
    return PyError::type_error(fmt::format("unhashable type: '{}'", *name));
}

PyResult<std::int64_t> py_hash_entry(NativeRuntime& rt, Value v) { return py_hash(rt, v, 0); }

namespace {

// py_hash_int, with the ints below the modulus answered in line.
std::int64_t int_hash(std::int64_t x) {
    if (x > -std::int64_t(kHashModulus) && x < std::int64_t(kHashModulus)) [[likely]]
        return not_minus_one(x);
    return py_hash_int(x);
}

// The walk of `tuple_tree_hash` and `immediate_tuple_hash`, with the few tuple subclasses it has
// found to keep tuple's hash (none looked for without `types`), reading tuples nested less than
// `depth_limit` deep.
struct TreeHashWalk {
    const Heap& heap;
    const TypeRegistry* types = nullptr;
    std::uint32_t depth_limit = kTreeHashDepth;
    std::uint64_t units = 0;
    std::array<TypeId, 4> plain_subclasses{};
    std::size_t plain_count = 0;
    // With `types`: the heap's tuple hash stamp. A tuple's hash made under it is kept in its
    // payload and read back, with its units, wherever its nested tuples still lie within the
    // depth limit: the same hash and units as reading the items again.
    std::uint32_t stamp = 0;

    // Whether a program's tuple subclass keeps tuple's hash (a named tuple, say).
    bool plain_subclass(TypeId id) {
        for (std::size_t i = 0; i < plain_count; ++i)
            if (plain_subclasses[i] == id) return true;
        if (!types) return false;
        auto rec = types->get(id);
        if (!rec || (*rec)->origin != TypeOrigin::Program || (*rec)->class_value.is_absent()) return false;
        const HeapSlot* class_slot = heap.get_if_object((*rec)->class_value);
        if (!class_slot || class_slot->kind() != HeapObjectKind::Class) return false;
        if (std::get<ClassPayload>(class_slot->object).record->dataclass) return false;
        const SlotEntry& e = (*rec)->resolved[std::size_t(DunderSlot::Hash)];
        if (e.kind == SlotKind::Callable || e.kind == SlotKind::Unary) return false;
        if (plain_count < plain_subclasses.size()) plain_subclasses[plain_count++] = id;
        return true;
    }

    // The items of a tuple, then its hash into `out` and the levels of nested tuples read below
    // it into `height`; false for a value the walk does not read.
    bool tuple(const HeapSlot& s, std::uint32_t depth, std::int64_t& out, std::uint32_t& height) {
        const TuplePayload& payload = std::get<TuplePayload>(s.object);
        if (types && payload.hash_stamp == stamp && depth + payload.hash_height < depth_limit) {
            units += payload.hash_units;
            out = payload.hash;
            height = payload.hash_height;
            return true;
        }
        const std::span<const Value> items = payload.items;
        const std::size_t n = items.size();
        if (n > kInlineLanes) return false;
        std::array<std::int64_t, kInlineLanes> lanes;
        const std::uint64_t units_before = units;
        std::uint32_t below = 0;
        units += n;
        for (std::size_t i = 0; i < n; ++i) {
            const Value x = items[i];
            if (x.is_int()) lanes[i] = int_hash(x.as_int());
            else if (x.is_inline_str()) {
                const std::string_view text = x.inline_str();
                units += text.size() / 32;
                lanes[i] = py_hash_str(text);
            } else if (x.is_none()) lanes[i] = kNoneHash;
            else if (x.is_bool()) lanes[i] = x.as_bool() ? 1 : 0;
            else if (x.is_float()) lanes[i] = py_hash_float(x.as_float());
            else {
                std::uint32_t h = 0;
                if (!object(x, depth + 1, lanes[i], h)) return false;
                below = std::max(below, h);
            }
        }
        out = py_hash_tuple_lanes(std::span<const std::int64_t>(lanes.data(), n));
        height = below;
        if (types && units - units_before <= TuplePayload::kMaxHashUnits) {
            payload.hash = out;
            payload.hash_units = std::uint32_t(units - units_before);
            payload.hash_height = below;
            payload.hash_stamp = stamp;
        }
        return true;
    }

    // An exact str or bytes, or a tuple, on the heap (its own unit already counted): one more
    // unit per 32 bytes of a text, as its own hash charges. `height` is 0 for a text and one more
    // than the tuple's own for a tuple.
    bool object(Value x, std::uint32_t depth, std::int64_t& out, std::uint32_t& height) {
        const HeapSlot* s = heap.get_if_object(x);
        if (!s) return false;
        if (s->kind() == HeapObjectKind::Tuple) {
            if (depth >= depth_limit) return false;
            if (s->type_id != type_id(BuiltinType::Tuple) && !plain_subclass(s->type_id)) return false;
            std::uint32_t h = 0;
            if (!tuple(*s, depth, out, h)) return false;
            height = h + 1;
            return true;
        }
        if (const std::optional<ExactText> t = exact_text(heap, x)) {
            units += t->text.size() / 32;
            out = exact_text_hash(*t);
            height = 0;
            return true;
        }
        return false;
    }
};

}  // namespace

namespace {

// Whether a tuple's items hold a plain instance (of a class, which may hash it by a method): the
// walk reads none, so it is refused before the walk starts (the memo table's key of an object).
bool holds_instance(const Heap& heap, std::span<const Value> items) {
    for (const Value& x : items)
        if (const HeapSlot* s = x.is_object() ? heap.get_if_object(x) : nullptr; s && s->kind() == HeapObjectKind::Object)
            return true;
    return false;
}

std::optional<ImmediateTupleHash> walk_tuple_hash(TreeHashWalk walk, Value v) {
    const HeapSlot* s = walk.heap.get_if_object(v);
    if (!s || s->kind() != HeapObjectKind::Tuple || holds_instance(walk.heap, std::get<TuplePayload>(s->object).items))
        return std::nullopt;
    walk.units = 1;
    ImmediateTupleHash r;
    std::uint32_t height = 0;
    if (!walk.object(v, 0, r.hash, height)) return std::nullopt;
    r.units = walk.units;
    return r;
}

}  // namespace

std::optional<ImmediateTupleHash> immediate_tuple_hash(const Heap& heap, Value v) {
    if (const HeapSlot* s = heap.get_if_object(v)) return immediate_tuple_hash(heap, *s, v);
    return walk_tuple_hash(TreeHashWalk{heap, nullptr, 1}, v);
}

std::optional<ImmediateTupleHash> immediate_tuple_hash(const Heap& heap, const HeapSlot& s, Value v) {
    if (s.kind() == HeapObjectKind::Tuple && s.type_id == type_id(BuiltinType::Tuple)) {
        const TuplePayload& payload = std::get<TuplePayload>(s.object);
        // A flat tuple hashed before (a cache's key looked up, then stored or moved): the hash and
        // units kept, which reading its items again gives.
        if (payload.hash_stamp == heap.tuple_hash_stamp() && payload.hash_height == 0)
            return ImmediateTupleHash{payload.hash, 1 + std::uint64_t(payload.hash_units)};
        // A tuple of ints (a cache's key of int arguments): the walk's hash and units read at once.
        const std::span<const Value> items = payload.items;
        const std::size_t n = items.size();
        std::array<std::int64_t, kInlineLanes> lanes;
        std::size_t i = 0;
        for (; i < n && i < kInlineLanes && items[i].is_int(); ++i) lanes[i] = int_hash(items[i].as_int());
        if (i == n)
            return keep_flat_hash(
                heap, payload,
                ImmediateTupleHash{py_hash_tuple_lanes(std::span<const std::int64_t>(lanes.data(), n)), 1 + n});
        // Ints and exact bytes (a pair counted or looked up, say): each bytes' kept hash and a
        // unit per 32 of its bytes, as the walk reads them, without its steps for other kinds.
        std::uint64_t units = 1 + n;
        for (; i < n && i < kInlineLanes; ++i) {
            const Value x = items[i];
            if (x.is_int()) {
                lanes[i] = int_hash(x.as_int());
                continue;
            }
            const HeapSlot* o = heap.get_if_object(x);
            const auto* b = o ? std::get_if<BytesPayload>(&o->object) : nullptr;
            if (!b || o->type_id != type_id(BuiltinType::Bytes)) break;
            units += b->bytes.size() / 32;
            if (b->hash == -1) b->hash = py_hash_bytes(b->bytes);
            lanes[i] = b->hash;
        }
        if (i == n)
            return keep_flat_hash(
                heap, payload,
                ImmediateTupleHash{py_hash_tuple_lanes(std::span<const std::int64_t>(lanes.data(), n)), units});
        // Other flat items: the walk, which reads no nested tuple at this depth limit.
        if (const std::optional<ImmediateTupleHash> h = walk_tuple_hash(TreeHashWalk{heap, nullptr, 1}, v))
            return keep_flat_hash(heap, payload, *h);
        return std::nullopt;
    }
    return walk_tuple_hash(TreeHashWalk{heap, nullptr, 1}, v);
}

std::optional<ImmediateTupleHash> tuple_tree_hash(const Heap& heap, const TypeRegistry& types, Value v) {
    if (const std::optional<ImmediateTupleHash> kept = kept_tuple_hash(heap, v)) return kept;
    TreeHashWalk walk{heap, &types};
    walk.stamp = heap.tuple_hash_stamp();
    return walk_tuple_hash(walk, v);
}

PyResult<std::uint64_t> py_hash_key(NativeRuntime& rt, Value v) {
    if (v.is_int() || v.is_bool()) {
        const std::int64_t x = v.as_int();
        if (x > -std::int64_t(kHashModulus) && x < std::int64_t(kHashModulus)) return std::uint64_t(not_minus_one(x));
    }
    if (const HeapSlot* s = rt.heap().get_if_object(v); s && s->kind() == HeapObjectKind::Object) {
        // A plain instance: neither a tuple nor a text, so py_hash's own steps at once, its
        // plain __hash__ entered first.
        if (s->type_id >= kFirstProgramType) {
            auto quick = rt.program_instance_hash(v);
            if (!quick) return fail(std::move(quick.error()));
            if (*quick) return std::uint64_t(**quick);
        }
        auto h = py_hash(rt, v, 0);
        if (!h) return fail(std::move(h.error()));
        return std::uint64_t(*h);
    }
    if (v.is_object()) {
        // The general path's charges all at once when the meter takes them; else that path
        // charges and stops as it always does.
        const std::optional<ImmediateTupleHash> t = tuple_tree_hash(rt.heap(), number_types(rt), v);
        if (t && rt.meter().has_room(t->units, 0)) {
            rt.meter().charge_with_room(t->units, 0);
            return std::uint64_t(t->hash);
        }
        // An exact bytes: one unit for the value and one per 32 bytes.
        if (const std::optional<ExactText> b = exact_text(rt.heap(), v); b && b->bytes) {
            const std::uint64_t units = 1 + b->text.size() / 32;
            if (rt.meter().has_room(units, 0)) {
                rt.meter().charge_with_room(units, 0);
                return std::uint64_t(exact_text_hash(*b));
            }
        }
    }
    auto h = py_hash(rt, v, 0);
    if (!h) return fail(std::move(h.error()));
    return std::uint64_t(*h);
}

PyResult<std::int64_t> py_hash(NativeRuntime& rt, Value v, std::uint32_t depth) {
    if (depth >= kMaxHashDepth) return fail(PyError::exception("RecursionError", "maximum recursion depth exceeded"));
    // The items of the tuple keys of caches and memo tables the short way, with the same steps:
    // an int (no class, its number's hash), an exact tuple (no class, its items' hashes) and an
    // instance of a program class whose __hash__ is a plain function or hashes by identity.
    if (v.is_int()) {
        if (auto r = charge(rt, 1); !r) return fail(std::move(r.error()));
        return int_hash(v.as_int());
    }
    if (const HeapSlot* s = rt.heap().get_if_object(v)) {
        if (s->kind() == HeapObjectKind::Tuple && s->type_id == type_id(BuiltinType::Tuple)) {
            if (auto r = charge(rt, 1); !r) return fail(std::move(r.error()));
            return tuple_hash(rt, std::get<TuplePayload>(s->object).items, depth);
        }
        if (s->kind() == HeapObjectKind::Object && s->type_id >= kFirstProgramType) {
            auto quick = rt.program_instance_hash(v);
            if (!quick) return fail(std::move(quick.error()));
            if (*quick) return **quick;
        }
    }
    if (auto r = charge(rt, 1); !r) return fail(std::move(r.error()));
    if (v.is_none()) return kNoneHash;
    auto cls = special_method_class_value(rt.heap(), number_types(rt), v);
    if (!cls) return fail(std::move(cls.error()));
    if (*cls) {
        const HeapSlot* class_slot = rt.heap().get_if_object(**cls);
        if (!class_slot || class_slot->kind() != HeapObjectKind::Class)
            return fail(PyError::unsupported("instance has an invalid class"));
        // A data class without a __hash__ of its own compares by fields: its instances are unhashable.
        const ClassRecord& record = *std::get<ClassPayload>(class_slot->object).record;
        if (record.dataclass && !record.namespace_.get(number_types(rt).dunder_symbols()[std::size_t(DunderSlot::Hash)]))
            return fail(py_unhashable_error(rt, v));
        auto type = rt.heap().type_id_of(v);
        if (!type) return fail(std::move(type.error()));
        auto entry = number_types(rt).slot(*type, DunderSlot::Hash);
        if (!entry) return fail(std::move(entry.error()));
        const SlotEntry* e = *entry;
        // A class hashes by identity unless its metaclass's program classes say otherwise.
        const bool program_slot = e && e->kind == SlotKind::Callable;
        if (!program_slot && v.is_object() && rt.heap().get_if_object(v)->kind() == HeapObjectKind::Class)
            return py_hash_builtin(rt, v, depth);
        if (program_slot) {
            if (e->value.is_none()) return fail(py_unhashable_error(rt, v));
            const Value callee = e->value;
            auto result = rt.call(callee, std::span<const Value>(&v, 1));
            if (!result) return fail(std::move(result.error()));
            return py_hash_of_result(rt.heap(), *result);
        }
        if (e && e->kind == SlotKind::Unary) {
            auto result = e->as_unary()(rt, v);
            if (!result) return fail(std::move(result.error()));
            if (!*result) return fail(PyError::unsupported("__hash__ slot disappeared during lookup"));
            return py_hash_of_result(rt.heap(), **result);
        }
    }
    return py_hash_builtin(rt, v, depth);
}

PyResult<std::int64_t> py_hash_builtin(NativeRuntime& rt, Value v, std::uint32_t depth) {
    Heap& heap = rt.heap();
    if (const NumericView n = py_numeric_view(heap, v); n.kind != NumericView::None) return py_hash_numeric(n);
    {
        auto text = str_view(heap, v);
        if (!text) return fail(std::move(text.error()));
        if (*text) {
            if (auto r = charge(rt, (*text)->size() / 32); !r) return fail(std::move(r.error()));
            return py_hash_str(**text);
        }
    }
    if (v.is_native()) return not_minus_one(std::int64_t(std::uint64_t(v.native_kind()) ^ v.native_index()));
    if (v.is_registered())
        return not_minus_one(std::int64_t((std::uint64_t(v.registered_kind()) << 56) ^ v.registered_payload()));
    if (!v.is_object()) return fail(PyError::unsupported("identity hash of an immediate value"));
    auto slot = heap.get(v);
    if (!slot) return fail(std::move(slot.error()));
    const HeapObject& o = (*slot)->object;
    switch ((*slot)->kind()) {
        case HeapObjectKind::Bytes: {
            const BytesPayload& b = std::get<BytesPayload>(o);
            if (auto r = charge(rt, b.bytes.size() / 32); !r) return fail(std::move(r.error()));
            if (b.hash == -1) b.hash = py_hash_bytes(b.bytes);
            return b.hash;
        }
        case HeapObjectKind::Tuple: return tuple_hash(rt, std::get<TuplePayload>(o).items, depth);
        case HeapObjectKind::Slice: {
            const SlicePayload& s = std::get<SlicePayload>(o);
            auto lanes = element_hashes(rt, {s.start, s.stop, s.step}, depth);
            if (!lanes) return fail(std::move(lanes.error()));
            return py_hash_slice_lanes(*lanes);
        }
        case HeapObjectKind::Range: {
            const RangePayload r = std::get<RangePayload>(o);
            const std::uint64_t n = range_items(r);
            const std::int64_t lanes[] = {py_hash_u64(n), n == 0 ? kNoneHash : py_hash_int(r.start),
                                          n <= 1 ? kNoneHash : py_hash_int(r.step)};
            return py_hash_tuple_lanes(lanes);
        }
        case HeapObjectKind::FrozenSet: {
            std::vector<Value> items;
            std::get<FrozenSetPayload>(o).table->for_each_live([&](const SetSlot& s) { items.push_back(s.key); });
            auto lanes = element_hashes(rt, std::move(items), depth);
            if (!lanes) return fail(std::move(lanes.error()));
            return py_hash_frozenset_lanes(*lanes);
        }
        case HeapObjectKind::GenericAlias: {
            const GenericAliasPayload& g = std::get<GenericAliasPayload>(o);
            std::vector<Value> items;
            if (g.origin.is_present()) items.push_back(g.origin);
            items.insert(items.end(), g.args.begin(), g.args.end());
            auto lanes = element_hashes(rt, std::move(items), depth);
            if (!lanes) return fail(std::move(lanes.error()));
            return py_hash_tuple_lanes(*lanes);
        }
        case HeapObjectKind::BoundMethod: {
            // Equal bound methods hold the same function and the same receiver, by identity.
            const BoundMethodPayload& m = std::get<BoundMethodPayload>(o);
            const Value function = m.function.is_present() ? m.function : m.owner;
            const Value receiver = m.receiver;
            auto f = py_hash_builtin(rt, function, depth + 1);
            if (!f) return fail(std::move(f.error()));
            std::int64_t r = 0;
            if (auto id = heap.object_identity(receiver); id && *id) r = std::int64_t(**id);
            else if (auto h = py_hash_builtin(rt, receiver, depth + 1)) r = *h;
            return not_minus_one(*f ^ std::int64_t(std::rotl(std::uint64_t(r), 17)));
        }
        case HeapObjectKind::Registered: {
            const RegisteredPayload& r = std::get<RegisteredPayload>(o);
            return not_minus_one(std::int64_t(std::rotl(r.payload[1], 32) ^ r.payload[0]));
        }
        case HeapObjectKind::DictView:
            if (std::get<DictViewPayload>(o).sub_kind != 1) return fail(py_unhashable_error(rt, v));
            break;
        case HeapObjectKind::ByteArray:
        case HeapObjectKind::List:
        case HeapObjectKind::Dict:
        case HeapObjectKind::DefaultDict:
        case HeapObjectKind::Set:
        case HeapObjectKind::NamespaceDict:
        case HeapObjectKind::MappingProxy: return fail(py_unhashable_error(rt, v));
        case HeapObjectKind::NativeObject:
            // numpy.ndarray compares element by element: it has no hash.
            if ((*slot)->type_id == type_id(BuiltinType::Array)) return fail(py_unhashable_error(rt, v));
            break;
        default: break;
    }
    auto identity = heap.object_identity(v);
    if (!identity) return fail(std::move(identity.error()));
    if (!*identity) return fail(PyError::unsupported("identity hash of an immediate value"));
    return std::int64_t(**identity);
}

}  // namespace tw::py
