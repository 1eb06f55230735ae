// str.join, bytes.join and bytearray.join over the string library's joiner, and str.translate over
// its translation walk. Items are pulled one at a time through the engine's iteration, so any
// iterable (generators included) serves.
#include "python/vm/text_rows.h"

#include <fmt/format.h>

#include <cstring>

#include "base/sat.h"
#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/number/values.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"
#include "python/string/bytes_ops.h"
#include "python/string/pad_encode.h"
#include "python/string/split_join.h"
#include "python/types/number_runtime.h"
#include "python/types/string_types.h"
#include "python/vm/attributes.h"
#include "python/vm/call.h"
#include "python/vm/engine.h"
#include "python/vm/try.h"

namespace tw::py {

namespace {

using namespace strarg;

// The text of a str value, viewed in place: valid while the value lives and nothing is allocated.
[[gnu::always_inline]] inline std::optional<std::string_view> str_view_of(const Heap& heap, const Value& v) {
    if (v.is_inline_str()) return v.inline_str();
    const HeapSlot* s = heap.get_if_object(v);
    if (const auto* t = s ? std::get_if<HeapStr>(&s->object) : nullptr) return std::string_view(t->text);
    return std::nullopt;
}

std::optional<std::string_view> bytes_view_of(const Heap& heap, const Value& v) {
    const HeapSlot* s = heap.get_if_object(v);
    if (!s) return std::nullopt;
    if (const auto* b = std::get_if<BytesPayload>(&s->object)) return std::string_view(b->bytes);
    if (const auto* b = std::get_if<ByteArrayPayload>(&s->object)) return std::string_view(b->bytes);
    return std::nullopt;
}

// Hands every item of an iterable to `visit(item, index)` in order. Lists and tuples are walked
// over a copy of their items; anything else through its iterator, one item at a time.
template <class Visit>
PyStatus for_each_item(RuntimeContext& ctx, Value iterable, Visit&& visit) {
    Heap& heap = ctx.heap;
    heap.push_root(iterable);
    if (const HeapSlot* s = heap.get_if_object(iterable)) {
        std::optional<SequenceItems> items;
        if (const auto* l = std::get_if<ListPayload>(&s->object)) items = l->items;
        else if (const auto* t = std::get_if<TuplePayload>(&s->object)) items = t->items;
        if (items) {
            const std::vector<Value> copy = items->to_vector();
            for (std::size_t i = 0; i < copy.size(); ++i) TRY_DO(visit(copy[i], std::uint64_t(i)));
            return {};
        }
    }
    TRY_ASSIGN(it, vm::get_iterator(ctx, iterable));
    heap.push_root(it);
    for (std::uint64_t i = 0;; ++i) {
        TRY_ASSIGN(step, vm::iterator_next(ctx, it));
        if (!step.item) return {};
        heap.push_root(*step.item);
        TRY_DO(visit(*step.item, i));
    }
}

// The items of a list or tuple as long as `view` gives their text, added to the joiner with their
// charges made at once when all of them fit the budgets (a charge that would fail is left to
// `Joiner::add`, item by item, so that it fails where it would have). The number of items added.
// When that is all of them, `chars` (if given) receives the sum of `count(item)` over them.
template <class View, class Count>
PyResult<std::size_t> join_viewable_prefix(RuntimeContext& ctx, Charges& charges, Joiner& joiner, std::span<const Value> items,
                                           View&& view, Count&& count, std::optional<std::uint64_t>* chars) {
    ResourceMeter& meter = ctx.machine.meter;
    const MachineLimits limits = meter.limits();
    std::uint64_t work = 0, memory = 0, bytes = 0, counted = 0;
    std::size_t n = 0;
    for (; n < items.size(); ++n) {
        auto text = view(items[n]);
        if (!text) break;
        work += Joiner::item_work(*text);
        memory += Joiner::item_memory(*text);
        bytes += text->size();
        if (chars) counted += count(items[n], *text);
    }
    // Item sizes are bounded by the memory they occupy: the sums cannot wrap.
    if (n == 0 || meter.stop_reason() || work > limits.cpu - std::min(limits.cpu, meter.cpu_used()) ||
        memory > limits.memory - std::min(limits.memory, meter.memory_current()))
        return std::size_t(0);
    meter.charge_cpu(work);
    meter.charge_memory(memory);
    ctx.heap.record_native_charge(memory);
    if (n == items.size()) {
        // Every item: the result is charged, then sized once.
        TRY_DO(joiner.add_all_charged(charges, n, bytes, [&](std::size_t i, char* p) {
            const Value& item = items[i];
            if (item.is_inline_str()) {
                // The whole value: its text, then zeros and the length byte for what follows to cover.
                std::memcpy(p, &item, sizeof item);
                return p + item.inline_str().size();
            }
            const std::string_view text = *view(item);
            std::memcpy(p, text.data(), text.size());
            return p + text.size();
        }));
        if (chars) *chars = counted;
        return n;
    }
    // Room for these items when it is sure to be charged (the rest may never be).
    const std::uint64_t room = limits.memory - std::min(limits.memory, meter.memory_current());
    if (const std::uint64_t size = sat_add(bytes, sat_mul(joiner.separator_size(), n)); size <= room)
        joiner.reserve(size);
    for (std::size_t i = 0; i < n; ++i) TRY_DO(joiner.add_charged(charges, *view(items[i])));
    return n;
}

// Hands the items of a list or tuple to `join_viewable_prefix`, then every item it left (all of
// them for other iterables) to `visit(item, index)` in order.
template <class View, class Count, class Visit>
PyStatus for_each_join_item(RuntimeContext& ctx, Charges& charges, Joiner& joiner, Value iterable, View&& view, Count&& count,
                            std::optional<std::uint64_t>* chars, Visit&& visit) {
    const HeapSlot* s = ctx.heap.get_if_object(iterable);
    std::optional<SequenceItems> items;
    if (const auto* l = s ? std::get_if<ListPayload>(&s->object) : nullptr) items = l->items;
    else if (const auto* t = s ? std::get_if<TuplePayload>(&s->object) : nullptr) items = t->items;
    if (!items) return for_each_item(ctx, iterable, visit);
    ctx.heap.push_root(iterable);
    // The prefix reads the items in place: no program code runs while it adds them.
    TRY_ASSIGN(done, join_viewable_prefix(ctx, charges, joiner, *items, view, count, chars));
    if (done == items->size()) return {};
    const std::vector<Value> copy = items->to_vector();
    for (std::size_t i = done; i < copy.size(); ++i) TRY_DO(visit(copy[i], std::uint64_t(i)));
    return {};
}

// The code points of a str item: the count a heap str keeps, else those of its inline text.
std::uint64_t str_item_chars(const Heap& heap, const Value& v, std::string_view text) {
    if (v.is_inline_str()) {
        // The text fills the value's first bytes and zeros follow it up to the length byte.
        std::uint64_t w[2];
        std::memcpy(w, &v, sizeof w);
        if (((w[0] | (w[1] & 0x00FFFFFFFFFFFFFFull)) & 0x8080808080808080ull) == 0) return text.size();
        std::uint64_t n = 0;
        for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        return n;
    }
    return std::get<HeapStr>(heap.get_if_object(v)->object).char_count;
}

// `sep.join(items)` of an inline str over a list or tuple of inline strs whose result fits
// inline too: the general path's charges in its order (the items' work and memory at once, the
// memory recorded as a native charge, then the result's memory, recorded too, its object's work
// and its own), made when the budgets take them all, and the result laid out in place, without
// the joiner. Absent, with nothing charged, otherwise.
Value short_join(RuntimeContext& ctx, std::string_view sep, Value iterable) {
    const HeapSlot* s = ctx.heap.get_if_object(iterable);
    std::optional<SequenceItems> items;
    if (const auto* l = s ? std::get_if<ListPayload>(&s->object) : nullptr) items = l->items;
    else if (const auto* t = s ? std::get_if<TuplePayload>(&s->object) : nullptr) items = t->items;
    if (!items || items->empty()) return Value::absent();
    std::uint64_t work = 0, memory = 0, bytes = 0;
    for (const Value& v : *items) {
        if (!v.is_inline_str()) return Value::absent();
        const std::string_view text = v.inline_str();
        work += Joiner::item_work(text);
        memory += Joiner::item_memory(text);
        bytes += text.size() + (&v != items->begin() ? sep.size() : 0);
        if (bytes > kMaxInlineStr) return Value::absent();
    }
    ResourceMeter& meter = ctx.machine.meter;
    if (!meter.has_room(work + bytes / 64 + bytes, memory + bytes)) return Value::absent();
    Heap& heap = ctx.heap;
    heap.push_root(iterable);
    meter.charge_cpu(work);
    meter.charge_memory(memory);
    heap.record_native_charge(memory);
    meter.charge_memory(bytes);
    heap.record_native_charge(bytes);
    meter.charge_cpu(bytes / 64);
    meter.charge_cpu(bytes);
    char out[kMaxInlineStr + 1];
    std::size_t n = 0;
    for (const Value& v : *items) {
        if (&v != items->begin()) {
            std::memcpy(out + n, sep.data(), sep.size());
            n += sep.size();
        }
        const std::string_view text = v.inline_str();
        std::memcpy(out + n, text.data(), text.size());
        n += text.size();
    }
    return Value::try_inline_str(std::string_view(out, n));
}

PyResult<Value> str_join_row(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(check_arity(call, "str.join", 1, 1));
    TRY_DO(reject_keywords(call, "str.join"));
    if (self.is_inline_str())
        if (const Value joined = short_join(rt.context(), self.inline_str(), call.positional[0]); joined.is_present())
            return joined;
    TRY_ASSIGN(sep, expect_str(rt, self));
    RuntimeContext& ctx = rt.context();
    MeterCharges charges(number_env(rt));
    Joiner joiner = str_joiner(sep.text);
    auto view = [&](const Value& item) { return str_view_of(ctx.heap, item); };
    auto count = [&](const Value& item, std::string_view text) { return str_item_chars(ctx.heap, item, text); };
    std::optional<std::uint64_t> chars;
    TRY_DO(for_each_join_item(ctx, charges, joiner, call.positional[0], view, count, &chars,
                              [&](Value item, std::uint64_t) -> PyStatus {
        if (auto text = view(item)) return joiner.add(charges, *text);
        TRY_ASSIGN(tn, type_name(rt, item));
        return fail(PyError::type_error(fmt::format("expected a string, got {}", tn)));
    }));
    TRY_ASSIGN(out, joiner.finish(charges));
    if (!chars || out.size() <= kMaxInlineStr) return make_str(rt, std::move(out));
    // The code points are the items' and the separators': the text is not scanned again.
    const std::uint64_t n = joiner.count();
    *chars += (n > 1 ? n - 1 : 0) * sep.chars;
    return ctx.heap.allocate_str(HeapStr{std::move(out), *chars}, ctx.roots, ctx.machine.meter);
}

PyResult<Value> bytes_join_row(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(check_arity(call, "bytes.join", 1, 1));
    TRY_DO(reject_keywords(call, "bytes.join"));
    TRY_ASSIGN(sep, expect_bytes(rt, self));
    const bool bytearray = is_bytearray(rt, self);
    RuntimeContext& ctx = rt.context();
    MeterCharges charges(number_env(rt));
    Joiner joiner = bytes_joiner(sep);
    auto view = [&](const Value& item) { return bytes_view_of(ctx.heap, item); };
    auto no_count = [](const Value&, std::string_view) { return std::uint64_t(0); };
    TRY_DO(for_each_join_item(ctx, charges, joiner, call.positional[0], view, no_count, nullptr,
                              [&](Value item, std::uint64_t index) -> PyStatus {
        if (auto bytes = view(item)) return joiner.add(charges, *bytes);
        TRY_ASSIGN(tn, type_name(rt, item));
        return fail(bytes_join_item_error(index, tn));
    }));
    TRY_ASSIGN(out, joiner.finish(charges));
    return make_bytes(rt, std::move(out), bytearray);
}

// A translation table: the items of a list or tuple by code point, or a dict looked up with the
// code point as an int key.
class ValueTable final : public TranslateTable {
public:
    ValueTable(NativeRuntime& rt, Value dict) : rt_(rt), dict_(dict) {}
    ValueTable(NativeRuntime& rt, std::vector<Value> items) : rt_(rt), items_(std::move(items)) {}

    PyResult<TranslateItem> lookup(char32_t c) override {
        Value mapped;
        if (dict_) {
            TRY_ASSIGN(hit, vm::dict_lookup(rt_.context(), *dict_, Value::from_int(std::int64_t(c))));
            if (!hit) return TranslateItem(TranslateKeep{});
            mapped = *hit;
        } else {
            if (c >= items_.size()) return TranslateItem(TranslateKeep{});
            mapped = items_[c];
        }
        if (mapped.is_none()) return TranslateItem(TranslateDelete{});
        if (auto text = str_view_of(rt_.heap(), mapped)) return TranslateItem(TranslateText{std::string(*text)});
        if (mapped.is_int() || mapped.is_bool()) return TranslateItem(TranslateInt{mapped.as_int()});
        const NumericView n = py_numeric_view(rt_.heap(), mapped);
        if (n.kind == NumericView::Big || n.kind == NumericView::U64) return TranslateItem(TranslateInt{0, false});
        return TranslateItem(TranslateOther{});
    }

private:
    NativeRuntime& rt_;
    std::optional<Value> dict_;
    std::vector<Value> items_;
};

PyResult<Value> str_translate_row(NativeRuntime& rt, Value self, NativeCall call) {
    TRY_DO(check_arity(call, "translate", 1, 1));
    TRY_DO(reject_keywords(call, "translate"));
    TRY_ASSIGN(text, expect_str(rt, self));
    const Value table = call.positional[0];
    const HeapSlot* slot = rt.heap().get_if_object(table);
    std::optional<ValueTable> walk;
    if (slot) {
        if (const auto* l = std::get_if<ListPayload>(&slot->object)) walk.emplace(rt, l->items);
        else if (const auto* t = std::get_if<TuplePayload>(&slot->object)) walk.emplace(rt, t->items.to_vector());
        else if (slot->kind() == HeapObjectKind::Dict || slot->kind() == HeapObjectKind::DefaultDict) walk.emplace(rt, table);
        else if (slot->kind() == HeapObjectKind::Object)
            return fail(PyError::unsupported("str.translate() with a table that is not a dict, list or tuple"));
    }
    if (!walk) {
        TRY_ASSIGN(tn, type_name(rt, table));
        return fail(PyError::type_error(fmt::format("'{}' object is not subscriptable", tn)));
    }
    MeterCharges charges(number_env(rt));
    TRY_ASSIGN(out, str_translate(charges, text.text, *walk));
    return make_str(rt, std::move(out));
}

constexpr NativeFunction kStrRows[] = {{"str", "join", nullptr, str_join_row},
                                       {"str", "translate", nullptr, str_translate_row}};
constexpr NativeFunction kBytesRows[] = {{"bytes", "join", nullptr, bytes_join_row}};
constexpr NativeFunction kByteArrayRows[] = {{"bytearray", "join", nullptr, bytes_join_row}};
constexpr NativeClass kStrClass{"str", kStrRows, {}};
constexpr NativeClass kBytesClass{"bytes", kBytesRows, {}};
constexpr NativeClass kByteArrayClass{"bytearray", kByteArrayRows, {}};

}  // namespace

void attach_text_rows(TypeRegistry& registry, Symbols& symbols) {
    registry.attach_native_class(symbols, type_id(BuiltinType::String), kStrClass);
    registry.attach_native_class(symbols, type_id(BuiltinType::Bytes), kBytesClass);
    registry.attach_native_class(symbols, type_id(BuiltinType::ByteArray), kByteArrayClass);
}

PyResult<std::optional<Value>> call_number_method(RuntimeContext& ctx, Value v, std::string_view name) {
    // Looked up on the value's class, as the interpreter looks up special methods.
    TRY_ASSIGN(cls, instance_class_value(ctx.heap, vm::interp(ctx).types, v));
    const auto symbol = ctx.heap.symbols.lookup(name);
    if (!cls || !symbol) return std::optional<Value>();
    TRY_ASSIGN(method, vm::class_lookup(ctx, *cls, *symbol));
    if (!method) return std::optional<Value>();
    ctx.heap.push_root(*method);
    TRY_ASSIGN(result, vm::call_immediate(ctx, *method, std::span(&v, 1), {}));
    ctx.heap.push_root(result);
    return std::optional(result);
}

}  // namespace tw::py
