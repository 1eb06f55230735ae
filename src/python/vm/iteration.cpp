// The `for` loop's step over every iterator kind, iterators of program classes, standard input
// iteration and containment by iteration.
#include "python/vm/iteration.h"

#include <fmt/format.h>

#include <array>
#include <span>
#include <vector>

#include "base/panic.h"
#include "base/sat.h"
#include "kernel/machine.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/heap/scope_take.h"
#include "python/heap/value_store.h"
#include "python/objects/value_access.h"
#include "python/string/text.h"
#include "python/vm/attributes.h"
#include "python/vm/call.h"
#include "python/vm/native_runtime.h"
#include "python/vm/engine.h"
#include "python/vm/native_runtime.h"
#include "python/vm/exceptions.h"
#include "python/vm/fed_iteration.h"
#include "python/vm/generators.h"
#include "python/vm/imports.h"
#include "python/vm/protocols.h"
#include "python/vm/try.h"
#include "python/vm/unpacked_rows.h"

namespace tw::py::vm {

namespace {

constexpr std::uint8_t kStdinStream = 0;
constexpr std::uint8_t kStdinBufferStream = 3;

PyResult<bool> stream_is_bytes(RuntimeContext& ctx, Value it) {
    TRY_ASSIGN(slot, ctx.heap.get(it));
    return std::get<StreamIteratorPayload>(slot->object).flag != 0;
}

PyError not_iterable(RuntimeContext& ctx, Value v) {
    auto tn = type_name(ctx, v);
    if (!tn) return std::move(tn.error());
    return PyError::type_error(fmt::format("'{}' object is not iterable", *tn));
}

// The class of an instance of a program class binds `slot` to: the unbound value, or none (the
// lookup kept for the instance's type until a class changes).
PyResult<std::optional<Value>> instance_dunder(RuntimeContext& ctx, Value v, DunderSlot slot) {
    return class_dunder_of(ctx, v, slot);
}

}  // namespace

PyResult<bool> is_iterator(RuntimeContext& ctx, Value v) {
    if (is_native_iterator(ctx.heap, v)) return true;
    // A class that defines __next__ makes an iterator, even when calling it then fails.
    TRY_ASSIGN(next, instance_dunder(ctx, v, DunderSlot::Next));
    return next.has_value();
}

namespace {

// The items of `__getitem__` called with 0, 1, 2 ... until IndexError or StopIteration.
PyResult<std::vector<Value>> getitem_items(RuntimeContext& ctx, Value v, Value method) {
    Interpreter& in = interp(ctx);
    std::vector<Value> items;
    for (std::int64_t i = 0;; ++i) {
        if (i == std::numeric_limits<std::int64_t>::max())
            return fail(PyError::unsupported("sequence index exceeds bounded integer range"));
        Value args[2] = {v, Value::from_int(i)};
        auto r = call_value(ctx, method, args);
        if (!r) {
            PyError e = std::move(r.error());
            if (auto left = error_to_pending_exception(in, ctx.machine.meter, std::move(e))) return fail(std::move(*left));
            if (pending_exception_is_instance(in, "IndexError") || pending_exception_is_instance(in, "StopIteration")) {
                ctx.exec.pending_exception.reset();
                return items;
            }
            return fail(PyError::raised());
        }
        TRY_DO(python_charge_work(ctx.machine.meter, 1));
        ctx.heap.push_root(*r);
        items.push_back(*r);
    }
}

}  // namespace

bool is_native_iterator(const Heap& heap, Value v) {
    const HeapSlot* s = heap.get_if_object(v);
    if (!s) return false;
    auto k = std::uint8_t(s->kind());
    // A coroutine is awaited, not iterated.
    if (k == std::uint8_t(HeapObjectKind::Generator)) return !std::get<GeneratorPayload>(s->object).record->coroutine;
    return (k >= std::uint8_t(HeapObjectKind::ValuesIterator) && k < std::uint8_t(HeapObjectKind::Generator)) ||
           k == std::uint8_t(HeapObjectKind::ZipIterator) || k == std::uint8_t(HeapObjectKind::DictIterator);
}

PyResult<std::optional<Value>> iterator_of_instance(RuntimeContext& ctx, Value v) {
    TRY_ASSIGN(iter, instance_dunder(ctx, v, DunderSlot::Iter));
    if (iter) {
        if (iter->is_none()) return fail(not_iterable(ctx, v));
        // A generator function taking the instance alone: its generator made as the general call
        // below makes it, which it then takes as the iterator.
        TRY_ASSIGN(gen, instance_generator(ctx, *iter, v));
        if (gen.is_present()) {
            ctx.heap.push_root(gen);
            // Written whole: the caller copies it out at once.
            PyResult<std::optional<Value>> r(std::in_place, std::in_place);
            put_value(**r, gen);
            return r;
        }
        TRY_ASSIGN(r, call_value(ctx, *iter, std::span<const Value>(&v, 1)));
        ctx.heap.push_root(r);
        TRY_ASSIGN(ok, is_iterator(ctx, r));
        if (!ok) {
            TRY_ASSIGN(tn, type_name(ctx, r));
            return fail(PyError::type_error(fmt::format("iter() returned non-iterator of type '{}'", tn)));
        }
        return std::optional(r);
    }
    TRY_ASSIGN(getitem, instance_dunder(ctx, v, DunderSlot::GetItem));
    if (!getitem || getitem->is_none()) return std::optional<Value>();
    TRY_ASSIGN(items, getitem_items(ctx, v, *getitem));
    TRY_ASSIGN(it, ctx.heap.allocate_object(ValuesIteratorPayload{0, std::move(items)}, ctx.roots, ctx.machine.meter));
    return std::optional(it);
}

PyResult<std::optional<Value>> stream_iterator_for(RuntimeContext& ctx, Value v) {
    if (!v.is_native()) return std::optional<Value>();
    auto d = decode_native_handle(v);
    if (!d || d->tag != DefinitionTag::Stream || (d->number != kStdinStream && d->number != kStdinBufferStream))
        return std::optional<Value>();
    std::uint8_t bytes = d->number == kStdinBufferStream ? 1 : 0;
    TRY_ASSIGN(it, ctx.heap.allocate_object(StreamIteratorPayload{bytes}, ctx.roots, ctx.machine.meter));
    return std::optional(it);
}

std::optional<IteratedText> iterated_text(const Heap& heap, const Value& source) {
    if (source.is_inline_str()) return IteratedText{source.inline_str(), true};
    const HeapSlot* s = heap.get_if_object(source);
    if (!s) return std::nullopt;
    if (const auto* str = std::get_if<HeapStr>(&s->object)) return IteratedText{str->text, true};
    if (const auto* b = std::get_if<BytesPayload>(&s->object)) return IteratedText{b->bytes, false};
    if (const auto* b = std::get_if<ByteArrayPayload>(&s->object)) return IteratedText{b->bytes, false};
    return std::nullopt;
}

PyResult<std::optional<std::optional<Value>>> text_iterator_next(RuntimeContext& ctx, Value it) {
    using Step = std::optional<std::optional<Value>>;
    Heap& heap = ctx.heap;
    const HeapSlot* s = heap.get_if_object(it);
    const auto* seq = s ? std::get_if<SequenceIteratorPayload>(&s->object) : nullptr;
    if (!seq) return Step();
    const Value source = seq->source;
    const std::uint64_t position = seq->position;
    const std::optional<IteratedText> text = iterated_text(heap, source);
    if (!text) return Step();
    if (position >= text->text.size()) return Step(std::optional<Value>());
    TRY_DO(python_charge_work(ctx.machine.meter, 1));
    Value item;
    std::uint64_t next = position + 1;
    if (text->str) {
        // A character is its lead byte and the continuation bytes after it.
        while (next < text->text.size() && (static_cast<unsigned char>(text->text[next]) & 0xC0) == 0x80) ++next;
        item = Value::try_inline_str(text->text.substr(position, next - position));
    } else {
        item = Value::from_int(static_cast<unsigned char>(text->text[position]));
    }
    TRY_ASSIGN(slot, heap.slot_mut(it));
    std::get<SequenceIteratorPayload>(slot->object).position = next;
    return Step(std::optional(item));
}

std::optional<std::vector<Value>> text_items_at_once(RuntimeContext& ctx, Value it, std::uint64_t units_per_item) {
    Heap& heap = ctx.heap;
    const HeapSlot* s = heap.get_if_object(it);
    const auto* seq = s ? std::get_if<SequenceIteratorPayload>(&s->object) : nullptr;
    if (!seq) return std::nullopt;
    const Value source = seq->source;
    const std::optional<IteratedText> text = iterated_text(heap, source);
    if (!text) return std::nullopt;
    const std::string_view rest = seq->position < text->text.size() ? text->text.substr(seq->position) : std::string_view();
    std::uint64_t n = rest.size();
    if (text->str) {
        n = 0;
        for (char c : rest) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    ResourceMeter& meter = ctx.machine.meter;
    std::uint64_t units;
    // Nor when the items' vector would not fit the memory left: the general step charges its
    // room as it grows.
    const MachineLimits limits = meter.limits();
    if (__builtin_mul_overflow(n, units_per_item, &units) || meter.stop_reason() || meter.cpu_used() > limits.cpu ||
        units > limits.cpu - meter.cpu_used() ||
        sat_mul(n, std::uint64_t(sizeof(Value))) > limits.memory - std::min(limits.memory, meter.memory_current()))
        return std::nullopt;
    expect(meter.charge_cpu(units), "a work charge found room for is made");
    std::vector<Value> items;
    items.reserve(n);
    if (text->str) {
        for (std::size_t i = 0; i < rest.size();) {
            std::size_t next = i + 1;
            while (next < rest.size() && (static_cast<unsigned char>(rest[next]) & 0xC0) == 0x80) ++next;
            items.push_back(Value::try_inline_str(rest.substr(i, next - i)));
            i = next;
        }
    } else {
        for (char c : rest) items.push_back(Value::from_int(static_cast<unsigned char>(c)));
    }
    std::get<SequenceIteratorPayload>(heap.slot_mut_resolved(s).object).position = text->text.size();
    return items;
}

namespace {

// What a step of a source in place gave.
enum class InPlace : std::uint8_t { Item, End, Other, OutOfBudget };

// A source that steps in place: a range iterator (`source` only), or a sequence iterator over a
// list, a tuple, bytes or a bytearray (`source` and the sequence, `sequence`).
struct InPlaceSource {
    const HeapSlot* source = nullptr;
    const HeapSlot* sequence = nullptr;
};
// The source's slots when it steps in place; none (a null `source`) when the general step must
// take it.
[[gnu::always_inline]] inline InPlaceSource locate_in_place(const Heap& heap, Value source) {
    const HeapSlot* s = source.is_object() ? heap.resolve(source.handle()) : nullptr;
    if (!s) return {};
    if (s->kind() == HeapObjectKind::RangeIterator) return {s, nullptr};
    if (s->kind() != HeapObjectKind::SequenceIterator) return {};
    const Value seq = std::get_if<SequenceIteratorPayload>(&s->object)->source;
    const HeapSlot* src = seq.is_object() ? heap.resolve(seq.handle()) : nullptr;
    if (!src) return {};
    switch (src->kind()) {
        case HeapObjectKind::List:
        case HeapObjectKind::Tuple:
        case HeapObjectKind::Bytes:
        case HeapObjectKind::ByteArray: return {s, src};
        default: return {};
    }
}

// One step of a located source (a byte charged one unit, as its general step is): never
// `Other`; nothing allocates.
[[gnu::always_inline]] inline InPlace step_located(Heap& heap, ResourceMeter& meter, InPlaceSource at, Value& item) {
    const HeapSlot* s = at.source;
    if (!at.sequence) {
        auto& r = *std::get_if<RangeIteratorPayload>(&heap.slot_mut_resolved(s).object);
        if (r.exhausted || !(r.step > 0 ? r.current < r.stop : r.current > r.stop)) {
            r.exhausted = true;
            return InPlace::End;
        }
        item = Value::from_int(r.current);
        if (__builtin_add_overflow(r.current, r.step, &r.current)) r.exhausted = true;
        return InPlace::Item;
    }
    const HeapSlot* src = at.sequence;
    const std::uint64_t position = std::get_if<SequenceIteratorPayload>(&s->object)->position;
    switch (src->kind()) {
        case HeapObjectKind::List:
        case HeapObjectKind::Tuple: {
            const std::span<const Value> items = *sequence_items(src->object);
            if (position >= items.size()) return InPlace::End;
            item = items[position];
            // The next step's item is read by what the loop does with it (a hash, a comparison)
            // and lies anywhere: its slot is fetched now.
            if (position + 1 < items.size()) heap.prefetch_object(items[position + 1]);
            break;
        }
        default: {
            const std::string& bytes = src->kind() == HeapObjectKind::Bytes ? std::get_if<BytesPayload>(&src->object)->bytes
                                                                            : std::get_if<ByteArrayPayload>(&src->object)->bytes;
            if (position >= bytes.size()) return InPlace::End;
            item = Value::from_int(static_cast<unsigned char>(bytes[position]));
            if (!meter.charge_cpu(1)) [[unlikely]]
                return InPlace::OutOfBudget;
            break;
        }
    }
    ++std::get_if<SequenceIteratorPayload>(&heap.slot_mut_resolved(s).object)->position;
    return InPlace::Item;
}

// One step of a source that needs nothing of the general protocol (see locate_in_place):
// `Other` when the general step must take it; nothing allocates.
[[gnu::always_inline]] inline InPlace step_in_place(Heap& heap, ResourceMeter& meter, Value source, Value& item) {
    const InPlaceSource at = locate_in_place(heap, source);
    if (!at.source) return InPlace::Other;
    return step_located(heap, meter, at, item);
}

PyError out_of_budget() { return PyError::unsupported(std::string(kResourceLimitText)); }

}  // namespace

PyResult<Value> count_successor(RuntimeContext& ctx, Value count) {
    if (std::int64_t k; count.is_int() && !__builtin_add_overflow(count.as_int(), 1, &k)) return Value::from_int(k);
    TRY_ASSIGN(sum, binary_operation(ctx, std::uint8_t(BinaryOperator::Add), count, Value::from_int(1), false));
    ctx.heap.push_root(sum);
    return sum;
}

namespace {

// How many items a step of a zip or enumerate iterator gives: the count, if any, and one per
// source; 0 when it has no sources (it is at its end).
std::size_t zip_width(const ZipIteratorPayload& zip) {
    if (zip.sources.empty()) return 0;
    return zip.sources.size() + (zip.count.is_present() ? 1 : 0);
}

const ZipIteratorPayload& zip_payload(const Heap& heap, Value it) {
    return *std::get_if<ZipIteratorPayload>(&heap.get_if_object(it)->object);
}

// A step of a zip's, map's or filter's source that is not read in place. The source may be such
// an iterator in turn, and sources nested without end step in native recursion: each such step
// counts as a call, so that past the call depth's limit it ends in a RecursionError rather than
// in the host's stack.
PyResult<IterStep> source_next(RuntimeContext& ctx, Value source) {
    const NestingLevel level(ctx.exec.call_depth, ExecState::kMaxCallDepth);
    if (!level.entered()) [[unlikely]]
        return fail(PyError::exception("RecursionError", "maximum recursion depth exceeded"));
    return iterator_next(ctx, source);
}

// One step of a zip or enumerate iterator with sources, its items written to `out` (room for
// its width) and rooted: false at the end.
[[gnu::always_inline]] inline PyResult<bool> zip_iterator_fill(RuntimeContext& ctx, Value it, const HeapSlot* zs,
                                                                Value* out) {
    Heap& heap = ctx.heap;
    ResourceMeter& meter = ctx.machine.meter;
    const ZipIteratorPayload* zip = std::get_if<ZipIteratorPayload>(&zs->object);
    const std::size_t n = zip->sources.size();
    if (!meter.charge_cpu(1)) [[unlikely]]
        return fail(out_of_budget());
    const Value count = zip->count;
    const bool counted = count.is_present();
    if (counted) *out++ = count;
    for (std::size_t i = 0; i < n; ++i) {
        Value item;
        switch (step_in_place(heap, meter, zip->sources[i], item)) {
            case InPlace::Item: break;
            case InPlace::End: return false;
            case InPlace::OutOfBudget: return fail(out_of_budget());
            case InPlace::Other: {
                TRY_ASSIGN(step, source_next(ctx, zip->sources[i]));
                if (!step.item) return false;
                item = *step.item;
                // Stepping a source may run code that allocates: the payload is found again after.
                zs = heap.get_if_object(it);
                zip = std::get_if<ZipIteratorPayload>(&zs->object);
                break;
            }
        }
        heap.push_root(item);
        *out++ = item;
    }
    if (counted) {
        std::int64_t k;
        if (count.is_int() && !__builtin_add_overflow(count.as_int(), 1, &k)) {
            std::get_if<ZipIteratorPayload>(&heap.slot_mut_resolved(zs).object)->count = Value::from_int(k);
        } else {
            TRY_ASSIGN(next, count_successor(ctx, count));
            TRY_ASSIGN(slot, heap.slot_mut(it));
            std::get<ZipIteratorPayload>(slot->object).count = next;
        }
    }
    return true;
}

}  // namespace

PyResult<bool> zip_iterator_row(RuntimeContext& ctx, Value it, std::vector<Value>& row) {
    const std::size_t width = zip_width(zip_payload(ctx.heap, it));
    if (width == 0) return false;
    // Every item of the row is written: a row reused from the last step is only sized.
    row.resize(width);
    return zip_iterator_fill(ctx, it, ctx.heap.get_if_object(it), row.data());
}

namespace {

// One step of a map() or filter() iterator: an item of each source (the sources are asked again
// at each step, as long as the iterator is), the function's result for them, or for filter() the
// first item whose test is true. One unit per item taken, as zip's step. The step leaves only its
// result rooted, as a list iterator's does, so that a native loop over it keeps no more.
[[gnu::noinline]] PyResult<IterStep> mapped_iterator_next(RuntimeContext& ctx, Value it) {
    Heap& heap = ctx.heap;
    const ZipIteratorPayload& payload = zip_payload(heap, it);
    const bool filter = payload.mode == ZipIteratorPayload::kFilter;
    const Value function = payload.count;
    const std::size_t n = payload.sources.size();
    const std::size_t entry = heap.root_depth();
    auto result = [&](std::optional<Value> item) {
        heap.drop_roots_above(entry, ctx.machine.meter);
        if (item) heap.push_root(*item);
        return IterStep{item};
    };
    // StopIteration raised by the function ends the iteration, as the sources' end does.
    auto call = [&](std::span<const Value> args) -> PyResult<std::optional<Value>> {
        auto r = call_immediate(ctx, function, args, {});
        if (r) return std::optional<Value>(*r);
        const PyError& e = r.error();
        if (e.is_raised_marker() && pending_exception_is_instance(interp(ctx), "StopIteration")) {
            ctx.exec.pending_exception.reset();
            return std::optional<Value>();
        }
        if (e.kind() == ErrorKindTag::Exception && e.detail() && e.detail()->class_name == "StopIteration")
            return std::optional<Value>();
        return fail(std::move(r.error()));
    };
    heap.push_root(it);
    heap.push_root(function);
    std::array<Value, 4> few;
    std::vector<Value> many(n > few.size() ? n : 0);
    const std::span<Value> args = n > few.size() ? std::span<Value>(many) : std::span<Value>(few.data(), n);
    const std::size_t depth = heap.root_depth();
    for (;;) {
        if (!ctx.machine.meter.charge_cpu(1)) [[unlikely]]
            return fail(out_of_budget());
        for (std::size_t i = 0; i < n; ++i) {
            // Stepping a source may run code that allocates: the payload is found again each time.
            const Value source = zip_payload(heap, it).sources[i];
            TRY_ASSIGN(step, source_next(ctx, source));
            if (!step.item) return result(std::nullopt);
            heap.push_root(*step.item);
            args[i] = *step.item;
        }
        if (!filter) {
            TRY_ASSIGN(r, call(args));
            return result(r);
        }
        Value tested = args[0];
        if (!function.is_none()) {
            TRY_ASSIGN(r, call(args));
            if (!r) return result(std::nullopt);
            tested = *r;
        }
        heap.push_root(tested);
        TRY_ASSIGN(keep, truth(ctx, tested));
        if (keep) return result(args[0]);
        heap.drop_roots_above(depth, ctx.machine.meter);
    }
}

// The result of a step that gave `item`, made in the caller's record: the handle written whole
// and the flags apart, as the loop reads them back at once (a step made aside and copied in is
// read back whole just after its parts were written).
[[gnu::noinline]] PyResult<IterStep> step_of(Value item) {
    PyResult<IterStep> step(std::in_place);
    put_value(step->item.emplace(), item);
    return step;
}

}  // namespace

PyResult<IterStep> zip_iterator_next(RuntimeContext& ctx, Value it) {
    const HeapSlot* const zs = ctx.heap.get_if_object(it);
    const ZipIteratorPayload& zip = *std::get_if<ZipIteratorPayload>(&zs->object);
    if (zip.mode != ZipIteratorPayload::kZip) [[unlikely]]
        return mapped_iterator_next(ctx, it);
    const std::size_t width = zip_width(zip);
    if (width == 0) return IterStep{};
    if (width <= 8) {
        // The row gathered in line and the tuple made in its slot from it when nothing collects
        // and no charge refuses it: the general path's charges, made in its order. The fill
        // roots each item itself and writes the whole row before it is read, so the row's room
        // is left unset.
        union Row {
            Value at[8];
            Row() {}
        } items;
        TRY_ASSIGN(more, zip_iterator_fill(ctx, it, zs, items.at));
        if (!more) return IterStep{};
        const Value made = ctx.heap.try_tuple(std::span<const Value>(items.at, width), ctx.machine.meter);
        if (made.is_present()) [[likely]] {
            ctx.heap.push_root(made);
            return step_of(made);
        }
        std::vector<Value> row = ctx.heap.take_items(width);
        row.assign(items.at, items.at + width);
        TRY_ASSIGN(tuple, new_tuple(ctx, std::move(row)));
        return IterStep{tuple};
    }
    std::vector<Value> row = ctx.heap.take_items(width);
    row.resize(width);
    TRY_ASSIGN(more, zip_iterator_fill(ctx, it, zs, row.data()));
    if (!more) return IterStep{};
    TRY_ASSIGN(tuple, new_tuple(ctx, std::move(row)));
    return IterStep{tuple};
}

namespace {

// zip_iterator_unpacked for every iterator: any sources, counts past 64 bits.
[[gnu::noinline]] PyResult<bool> zip_unpacked_general(RuntimeContext& ctx, Value it, const HeapSlot* zs,
                                                      std::span<Value> row, Value& tuple) {
    Heap& heap = ctx.heap;
    const bool counted = std::get_if<ZipIteratorPayload>(&zs->object)->count.is_present();
    TRY_ASSIGN(more, zip_iterator_fill(ctx, it, zs, row.data()));
    if (!more) return false;
    // The count taken is no longer the iterator's: the row holds it alone until it is stored.
    if (counted) heap.push_root(row[0]);
    TRY_DO(unfilled_row_tuple(ctx, row, tuple));
    return true;
}

}  // namespace

namespace {

// zip_iterator_fill's step for an enumerate of one source (`Counted`, its count a small int with
// a successor) or a zip of `N` sources, when every source steps in place. The sources are all
// located before any steps: locating reads and changes nothing, so a source the general step
// must take leaves the whole step to it.
template <std::size_t N, bool Counted>
[[gnu::always_inline]] inline PyResult<bool> unpacked_in_place(RuntimeContext& ctx, Value it, const HeapSlot* zs,
                                                               std::span<Value> row, Value& tuple) {
    Heap& heap = ctx.heap;
    const ZipIteratorPayload* zip = std::get_if<ZipIteratorPayload>(&zs->object);
    const Value count = zip->count;
    if constexpr (Counted) {
        if (!count.is_int() || count.as_int() == std::numeric_limits<std::int64_t>::max()) [[unlikely]]
            return zip_unpacked_general(ctx, it, zs, row, tuple);
    }
    InPlaceSource at[N];
    for (std::size_t i = 0; i < N; ++i) {
        at[i] = locate_in_place(heap, zip->sources[i]);
        if (!at[i].source) [[unlikely]]
            return zip_unpacked_general(ctx, it, zs, row, tuple);
    }
    ResourceMeter& meter = ctx.machine.meter;
    if (!meter.charge_cpu(1)) [[unlikely]]
        return fail(out_of_budget());
    constexpr std::size_t first = Counted ? 1 : 0;
    for (std::size_t i = 0; i < N; ++i) {
        Value item;
        const InPlace step = step_located(heap, meter, at[i], item);
        if (step != InPlace::Item) [[unlikely]] {
            // The items taken before stay rooted past the step, as the general step leaves them.
            root_row(heap, row.subspan(first, i));
            if (step == InPlace::End) return false;
            return fail(out_of_budget());
        }
        row[first + i] = item;
    }
    if constexpr (Counted) {
        row[0] = count;
        std::get_if<ZipIteratorPayload>(&heap.slot_mut_resolved(zs).object)->count = Value::from_int(count.as_int() + 1);
    }
    TRY_DO(unfilled_row_tuple(ctx, row.first(N + first), tuple));
    return true;
}

}  // namespace

PyResult<bool> zip_iterator_unpacked(RuntimeContext& ctx, Value it, const HeapSlot* zs, std::span<Value> row,
                                     Value& tuple) {
    // The commonest steps: an enumerate of one source and a zip of two.
    const ZipIteratorPayload* zip = std::get_if<ZipIteratorPayload>(&zs->object);
    const bool counted = zip->count.is_present();
    const std::size_t n = zip->sources.size();
    if (counted && n == 1 && row.size() == 2) [[likely]]
        return unpacked_in_place<1, true>(ctx, it, zs, row, tuple);
    if (!counted && n == 2 && row.size() == 2) return unpacked_in_place<2, false>(ctx, it, zs, row, tuple);
    return zip_unpacked_general(ctx, it, zs, row, tuple);
}

[[gnu::hot]]
bool dict_iterator_plain_next(Heap& heap, const HeapSlot* s, Value& item) {
    const DictIteratorPayload& p = *std::get_if<DictIteratorPayload>(&s->object);
    if (p.sub_kind > 1) return false;
    const HeapSlot* d = heap.get_if_object(p.dict);
    const DictTable* table = d ? dict_table_of(const_cast<HeapObject&>(d->object)) : nullptr;
    if (!table || p.position == UINT64_MAX) {
        item = Value::absent();
        return true;
    }
    if (table->version() != p.version && table->live_count != p.size) return false;
    const DictSlot* slots = table->slots.data();
    const std::uint64_t n = table->slots.size();
    std::uint64_t at = std::max(p.position, table->first_live);
    while (at < n && slots[at].empty()) ++at;
    auto& live = std::get<DictIteratorPayload>(heap.slot_mut_resolved(s).object);
    if (at >= n) {
        live.position = UINT64_MAX;
        item = Value::absent();
        return true;
    }
    live.position = at + 1;
    const auto item_at = [slots, keys = live.sub_kind == 0](std::uint64_t i) -> const Value& {
        return keys ? slots[i].key : slots[i].value;
    };
    item = item_at(at);
    // The next entries' items fetched as a list's loop fetches its next items.
    if (at + 1 < n) heap.prefetch_contents_of(item_at(at + 1));
    if (at + 2 < n) heap.prefetch_object(item_at(at + 2));
    return true;
}

PyResult<IterStep> dict_iterator_next(RuntimeContext& ctx, Value it) {
    Heap& heap = ctx.heap;
    const HeapSlot* s = heap.get_if_object(it);
    const auto* p = s ? std::get_if<DictIteratorPayload>(&s->object) : nullptr;
    if (!p) return fail(PyError::unsupported("object is not a dict iterator"));
    if (Value item; dict_iterator_plain_next(heap, s, item)) {
        if (item.is_absent()) return IterStep{};
        return IterStep{heap.clone_value(item)};
    }
    const std::uint8_t sub_kind = p->sub_kind;
    TRY_ASSIGN(entry, step_dict_iterator(heap, s, *p));
    if (!entry) return IterStep{};
    switch (sub_kind) {
        case 0: return IterStep{heap.clone_value(entry->key)};
        case 1: return IterStep{heap.clone_value(entry->value)};
        default: {
            const Value kv[2] = {entry->key, entry->value};
            heap.push_root(kv[0]), heap.push_root(kv[1]);
            // Made in its slot when nothing collects and no charge refuses it: new_tuple's
            // charges, its result rooted as new_tuple roots it.
            if (const Value made = heap.try_tuple(kv, ctx.machine.meter); made.is_present()) [[likely]] {
                heap.push_root(made);
                return step_of(made);
            }
            TRY_ASSIGN(tuple, new_tuple(ctx, std::vector<Value>(std::begin(kv), std::end(kv))));
            return IterStep{tuple};
        }
    }
}

PyResult<std::optional<IterStep>> native_iterator_next(RuntimeContext& ctx, Value it) {
    const HeapSlot* s = ctx.heap.get_if_object(it);
    if (!s) return std::optional<IterStep>();
    switch (s->kind()) {
        case HeapObjectKind::DictIterator: {
            TRY_ASSIGN(step, dict_iterator_next(ctx, it));
            return std::optional(step);
        }
        case HeapObjectKind::ZipIterator: {
            TRY_ASSIGN(step, zip_iterator_next(ctx, it));
            return std::optional(step);
        }
        case HeapObjectKind::CountIterator:
        case HeapObjectKind::CallableIterator: {
            TRY_ASSIGN(item, py_next(ctx, it));
            return std::optional(IterStep{item});
        }
        case HeapObjectKind::ReversedIterator: {
            auto r = std::get<ReversedIteratorPayload>(s->object);
            if (r.remaining == 0) return std::optional(IterStep{});
            const std::uint64_t index = r.remaining - 1;
            if (index > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                return fail(PyError::overflow_error("sequence is too large"));
            auto set_remaining = [&](std::uint64_t n) -> PyStatus {
                TRY_ASSIGN(slot, ctx.heap.slot_mut(it));
                std::get<ReversedIteratorPayload>(slot->object).remaining = n;
                return {};
            };
            TRY_DO(set_remaining(index));
            TRY_DO(python_charge_work(ctx.machine.meter, 1));
            // The sequence is read at each step: a list that shrank below the position ends the
            // iteration for good.
            if (const HeapSlot* src = ctx.heap.get_if_object(r.source);
                src && !r.by_subscript &&
                (src->kind() == HeapObjectKind::List || src->kind() == HeapObjectKind::Tuple)) {
                const std::span<const Value> items = *sequence_items(src->object);
                if (index >= items.size()) {
                    TRY_DO(set_remaining(0));
                    return std::optional(IterStep{});
                }
                return std::optional(IterStep{ctx.heap.clone_value(items[index])});
            }
            if (const HeapSlot* src = ctx.heap.get_if_object(r.source); src && src->kind() == HeapObjectKind::Range) {
                const auto& range = std::get<RangePayload>(src->object);
                const __int128 v = __int128(range.start) + __int128(index) * range.step;
                if (v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max())
                    return std::optional(IterStep{Value::from_int(std::int64_t(v))});
            }
            auto item = subscript(ctx, r.source, Value::from_int(std::int64_t(index)));
            if (!item) {
                Interpreter& in = interp(ctx);
                if (auto left = error_to_pending_exception(in, ctx.machine.meter, std::move(item.error())))
                    return fail(std::move(*left));
                if (!pending_exception_is_instance(in, "IndexError") && !pending_exception_is_instance(in, "StopIteration"))
                    return fail(PyError::raised());
                ctx.exec.pending_exception.reset();
                TRY_DO(set_remaining(0));
                return std::optional(IterStep{});
            }
            return std::optional(IterStep{*item});
        }
        case HeapObjectKind::StreamIterator: {
            TRY_ASSIGN(bytes, stream_is_bytes(ctx, it));
            auto line = read_stdin_line(ctx, bytes);
            if (!line && line.error().kind() == ErrorKindTag::Suspend)
                return fail(PyError::unsupported("reading standard input would block outside a for loop"));
            if (!line) return fail(std::move(line.error()));
            return std::optional(IterStep{*line});
        }
        default: return std::optional<IterStep>();
    }
}

namespace {

// The __next__ of `s` (a plain instance of a program class) when its special-method site
// remembers it as a plain function of one parameter, its class complete: its record, with `fn`
// the function; null otherwise, with nothing changed.
const FunctionRecord* remembered_plain_next(RuntimeContext& ctx, const HeapSlot* s, Value& fn) {
    const Interpreter& in = interp(ctx);
    constexpr auto kSlot = std::uint32_t(DunderSlot::Next);
    const Interpreter::DunderSite* site = in.find_dunder_site(s->type_id, kSlot, in.type_site_key(s->type_id), kSlot);
    if (!site || site->kind != 1) return nullptr;
    auto rec = in.types.get(s->type_id);
    if (!rec || (*rec)->origin != TypeOrigin::Program || (*rec)->class_value.is_absent()) return nullptr;
    fn = site->value;
    return exact_plain_record(ctx.heap, fn, 1);
}

// `iterator_next` of the instance `it` (live slot `s`) whose __next__ is the plain function `fn`
// (record `rec`) that its site remembers: the same write barrier, roots (the instance's class,
// then the site's class and the method), immediate call and answers, without the protocol's
// searches on the way.
PyResult<IterStep> program_iterator_step(RuntimeContext& ctx, Value it, const HeapSlot* s, const FunctionRecord& rec,
                                         Value fn) {
    Heap& heap = ctx.heap;
    Interpreter& in = interp(ctx);
    constexpr auto kSlot = std::uint32_t(DunderSlot::Next);
    heap.slot_mut_resolved(s);
    heap.push_root((*in.types.get(s->type_id))->class_value);
    heap.push_root(in.find_dunder_site(s->type_id, kSlot, in.type_site_key(s->type_id), kSlot)->cls);
    heap.push_root(fn);
    PyResult<Value> r = exact_plain_call(ctx, rec, fn, std::span<const Value>(&it, 1));
    if (!r) return iteration_end_or_error(ctx, std::move(r.error()));
    if (r->is_native() && r->native_kind() == NativeKind::NotImplemented) [[unlikely]] {
        // The protocol takes NotImplemented for no answer: the instance is no iterator.
        TRY_ASSIGN(tn, type_name(ctx, it));
        return fail(PyError::type_error(fmt::format("'{}' object is not an iterator", tn)));
    }
    return IterStep{*r};
}

}  // namespace

PyResult<ForIterStep> for_iter_step(RuntimeContext& ctx, std::uint64_t ip) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    Frame& f = st.frames.back();
    if (st.values.size() <= f.value_base) return fail(PyError::unsupported("invalid bytecode stack effect"));
    Value it = st.values.back();
    const HeapSlot* s = heap.get_if_object(it);
    if (!s) return fail(PyError::unsupported("for-loop stack does not contain an iterator"));
    auto exhausted = [&] {
        st.values.pop_back();
        return ForIterStep::Exhausted;
    };
    auto item = [&](Value v) {
        st.values.push_back(v);
        return ForIterStep::Continue;
    };
    if (s->kind() == HeapObjectKind::Generator) {
        f.ip = ip + 1;
        auto resumed = generator_resume(ctx, it, Value::none(), true);
        if (!resumed) {
            f.ip = ip;
            return fail(std::move(resumed.error()));
        }
        if (resumed->resumed) return ForIterStep::Resumed;
        return exhausted();
    }
    if (s->kind() == HeapObjectKind::StreamIterator) {
        TRY_ASSIGN(bytes, stream_is_bytes(ctx, it));
        auto line = read_stdin_line(ctx, bytes);
        if (!line && line.error().kind() == ErrorKindTag::Suspend) {
            ParkedCall parked;
            parked.kind = ParkedCall::Kind::WaitOnly;
            parked.wait = std::shared_ptr<const WaitReason>(std::move(line.error().take_detail()->wait));
            if (ip < f.code->positions.size()) parked.position = f.code->positions[ip];
            f.ip = ip;  // the loop steps again once the input is there
            st.parked_call = Box<ParkedCall>::make(std::move(parked));
            return ForIterStep::Blocked;
        }
        if (!line) return fail(std::move(line.error()));
        if (!*line) return exhausted();
        return item(**line);
    }
    if (s->kind() == HeapObjectKind::ZipIterator && std::get<ZipIteratorPayload>(s->object).fed)
        return zip_loop_step(ctx, ip);
    if (s->kind() == HeapObjectKind::Object && s->type_id >= kFirstProgramType) {
        Value fn;
        if (const FunctionRecord* rec = remembered_plain_next(ctx, s, fn)) {
            TRY_ASSIGN(step, program_iterator_step(ctx, it, s, *rec, fn));
            if (step.item) return item(*step.item);
            return exhausted();
        }
    }
    TRY_ASSIGN(step, iterator_next(ctx, it));
    if (step.item) return item(*step.item);
    return exhausted();
}

PyResult<std::optional<bool>> contains_in_bytes(RuntimeContext& ctx, Value container, Value item) {
    auto bytes_of = [&](Value v) -> const std::string* {
        const HeapSlot* s = ctx.heap.get_if_object(v);
        if (!s) return nullptr;
        if (auto* b = std::get_if<BytesPayload>(&s->object)) return &b->bytes;
        if (auto* b = std::get_if<ByteArrayPayload>(&s->object)) return &b->bytes;
        return nullptr;
    };
    const std::string* haystack = bytes_of(container);
    if (!haystack) return std::optional<bool>();
    if (const std::string* needle = bytes_of(item)) {
        TRY_DO(python_charge_work(ctx.machine.meter, needle->size() + haystack->size()));
        return std::optional(contains_bytes(*haystack, *needle));
    }
    const HeapSlot* s = ctx.heap.get_if_object(item);
    if (item.is_int() || item.is_bool() || (s && s->kind() == HeapObjectKind::BigInt)) {
        const std::int64_t b = item.is_bool() ? (item.as_bool() ? 1 : 0) : item.is_int() ? item.as_int() : -1;
        if (b < 0 || b > 255) return fail(PyError::value_error("byte must be in range(0, 256)"));
        TRY_DO(python_charge_work(ctx.machine.meter, 1 + haystack->size()));
        return std::optional(haystack->find(char(b)) != std::string::npos);
    }
    TRY_ASSIGN(tn, type_name(ctx, item));
    return fail(PyError::type_error(fmt::format("a bytes-like object is required, not '{}'", tn)));
}

PyResult<bool> contains_by_iteration(RuntimeContext& ctx, Value container, Value item) {
    TRY_ASSIGN(it, get_iterator(ctx, container));
    ctx.heap.push_root(it);
    for (;;) {
        NativeCallScope scope(ctx);
        RuntimeContext& c = scope.context;
        TRY_DO(python_charge_work(c.machine.meter, 1));
        TRY_ASSIGN(step, iterator_next(c, it));
        if (!step.item) return false;
        if (*step.item == item) return true;
        TRY_ASSIGN(eq, values_equal(c, *step.item, item));
        if (eq) return true;
    }
}

PyResult<std::optional<Value>> lookup_dunder(RuntimeContext& ctx, Value v, std::string_view name) {
    Interpreter& in = interp(ctx);
    TRY_ASSIGN(cls, instance_class_value(ctx.heap, in.types, v));
    if (!cls) return py_getattr_by_name(ctx, v, name);
    auto symbol = ctx.heap.symbols.lookup(name);
    TRY_ASSIGN(hit, py_mro_lookup(ctx, *cls, symbol));
    if (!hit) return std::optional<Value>();
    TRY_ASSIGN(bound, py_descriptor_get(ctx, hit->value, v, *cls, hit->owner));
    ctx.heap.push_root(bound);
    return std::optional(bound);
}

PyResult<std::optional<Value>> special_method_optional(RuntimeContext& ctx, Value v, std::string_view name) {
    TRY_ASSIGN(cls, instance_class_value(ctx.heap, interp(ctx).types, v));
    if (cls) return lookup_dunder(ctx, v, name);
    AttrLookup found = py_getattr_by_name(ctx, v, name);
    if (found) return found;
    if (auto left = pending_exception_is(ctx, std::move(found.error()), "AttributeError")) return fail(std::move(*left));
    return std::optional<Value>();
}

PyResult<std::optional<Value>> call_conversion_dunder(RuntimeContext& ctx, Value v, std::string_view name) {
    const HeapSlot* s = ctx.heap.get_if_object(v);
    const bool registered = s && s->kind() == HeapObjectKind::Registered;
    if (!registered) {
        if (v.is_int() || v.is_bool() || v.is_float() || v.is_inline_str()) return std::optional<Value>();
        if (s && s->type_id < kBuiltinTypeCount) {
            switch (s->kind()) {
                case HeapObjectKind::BigInt:
                case HeapObjectKind::Float:
                case HeapObjectKind::Complex:
                case HeapObjectKind::Str:
                case HeapObjectKind::Bytes:
                case HeapObjectKind::ByteArray: return std::optional<Value>();
                default: break;
            }
        }
    }
    TRY_ASSIGN(method, lookup_dunder(ctx, v, name));
    if (!method) return std::optional<Value>();
    TRY_ASSIGN(r, call_value(ctx, *method, {}));
    ctx.heap.push_root(r);
    return std::optional(r);
}

PyResult<std::optional<Value>> call_int_conversion_slot(RuntimeContext& ctx, Value v,
                                                        std::span<const std::string_view> names) {
    for (std::string_view name : names) {
        TRY_ASSIGN(r, call_conversion_dunder(ctx, v, name));
        if (!r) continue;
        const HeapSlot* s = ctx.heap.get_if_object(*r);
        if (r->is_int() || r->is_bool() || (s && s->kind() == HeapObjectKind::BigInt)) return r;
        TRY_ASSIGN(tn, type_name(ctx, *r));
        return fail(PyError::type_error(fmt::format("{} returned non-int (type {})", name, tn)));
    }
    return std::optional<Value>();
}

PyResult<std::optional<std::int64_t>> py_as_index(RuntimeContext& ctx, Value v) {
    if (v.is_bool()) return std::optional<std::int64_t>(v.as_bool() ? 1 : 0);
    if (v.is_int()) return std::optional(v.as_int());
    static constexpr std::string_view kIndex[] = {"__index__"};
    TRY_ASSIGN(r, call_int_conversion_slot(ctx, v, kIndex));
    if (!r) return std::optional<std::int64_t>();
    if (r->is_bool()) return std::optional<std::int64_t>(r->as_bool() ? 1 : 0);
    if (r->is_int()) return std::optional(r->as_int());
    return fail(PyError::index_error("cannot fit 'int' into an index-sized integer"));
}

}  // namespace tw::py::vm
