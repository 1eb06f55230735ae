// sum, any, all, min, max and the collecting builtins over a generator, fed by its frame.
#include "python/vm/fed_iteration.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/sat.h"
#include "kernel/machine.h"
#include "python/front/ast.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/objects/descriptors.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"
#include "python/vm/dict_calls.h"
#include "python/vm/engine.h"
#include "python/vm/generators.h"
#include "python/vm/iteration.h"
#include "python/vm/native_runtime.h"
#include "python/vm/protocols.h"
#include "python/vm/try.h"

namespace tw::py::vm {

namespace {

// The builtin function ids of the call dispatcher.
constexpr std::uint32_t kSortedId = 17, kMinId = 18, kMaxId = 19, kSumId = 20, kAnyId = 27, kAllId = 28;

// The items a collecting builtin's list has room for before its first growth.
constexpr std::size_t kCollectRoom = 8;

// The slot of a generator (not a coroutine), or null.
[[gnu::always_inline]] inline const HeapSlot* plain_generator_slot(const Heap& heap, Value v) {
    const HeapSlot* s = heap.get_if_object(v);
    if (s && s->kind() == HeapObjectKind::Generator && !std::get_if<GeneratorPayload>(&s->object)->record->coroutine)
        return s;
    return nullptr;
}

[[gnu::always_inline]] inline bool is_plain_generator(const Heap& heap, Value v) {
    return plain_generator_slot(heap, v) != nullptr;
}

// The state's tag, just below the generator (or on top once the generator is gone).
Feed tag_at(const ExecState& st, std::size_t index) { return Feed(st.values[index].as_int()); }

// The slots of the state whose tag is at `tag`, counted below it.
std::size_t slots_below(const ExecState& st, std::size_t tag) {
    switch (tag_at(st, tag)) {
        case Feed::AnyAll: return 1;
        case Feed::Sum: return SumTotal::kSlots;
        case Feed::MinMax: return kMinMaxSlots;
        case Feed::Collect: return 3 + 2 * std::size_t(st.values[tag - 2].as_int());
        case Feed::Extend: return 1;
    }
    return 0;
}

// Replaces the state (tag on top, the generator gone) with the builtin's result.
StepOutcome finish(RuntimeContext& ctx, Value result) {
    finish_fed(ctx, result);
    return StepOutcome::of(StepOutcome::Refresh);
}

// min() or max() takes `item`: its key, compared with the best key so far.
PyStatus min_max_take(RuntimeContext& ctx, Value* slots, Value item) {
    Value key = item;
    if (!slots[2].is_none()) {
        std::optional<Value> known;
        if (const Value dict = dict_get_receiver(ctx.heap, slots[2]); dict.is_present()) {
            TRY_ASSIGN(found, dict_get_key(ctx, dict, item));
            known = found;
        }
        if (known) {
            key = *known;
        } else {
            TRY_ASSIGN(k, call_immediate(ctx, slots[2], std::span<const Value>(&item, 1), {}));
            key = k;
        }
        ctx.heap.push_root(key);
        // The call may have grown the value stack.
        slots = ctx.exec.values.data() + (ctx.exec.values.size() - 2 - kMinMaxSlots);
    }
    if (slots[0].is_absent()) {
        slots[0] = item, slots[1] = key;
        return {};
    }
    const bool greater = slots[5].as_bool();
    const Value best_key = slots[1];
    TRY_ASSIGN(r, compare_operation(ctx, std::uint8_t(greater ? CompareOperator::Gt : CompareOperator::Lt), key, best_key));
    TRY_ASSIGN(t, truth(ctx, r));
    if (t) {
        slots = ctx.exec.values.data() + (ctx.exec.values.size() - 2 - kMinMaxSlots);
        slots[0] = item, slots[1] = key;
    }
    return {};
}

// The receiver of `callee` when it is list.extend, set.update or dict.update bound to a list, set
// or dict (of a subclass too); absent otherwise.
Value extended_receiver(const Heap& heap, Value callee) {
    const HeapSlot* slot = heap.get_if_object(callee);
    const auto* bm = slot ? std::get_if<BoundMethodPayload>(&slot->object) : nullptr;
    if (!bm) return Value::absent();
    auto def = decode_native_handle(bm->function.is_absent() ? bm->owner : bm->function);
    if (!def || def->tag != DefinitionTag::NativeMethod || !def->function) return Value::absent();
    const HeapSlot* r = heap.get_if_object(bm->receiver);
    if (!r) return Value::absent();
    const std::string_view owner = def->function->owner, name = def->function->name;
    const bool fits = (owner == "list" && name == "extend" && r->kind() == HeapObjectKind::List) ||
                      (owner == "set" && name == "update" && r->kind() == HeapObjectKind::Set) ||
                      (owner == "dict" && name == "update" && r->kind() == HeapObjectKind::Dict);
    return fits ? bm->receiver : Value::absent();
}

// list.extend, set.update or dict.update takes `item` into `receiver`; dict.update takes a list or
// tuple of two, the key and the value.
PyStatus extend_take(RuntimeContext& ctx, Value receiver, Value item) {
    EngineRuntime rt(ctx);
    switch (ctx.heap.get_if_object(receiver)->kind()) {
        case HeapObjectKind::List: return rt.list_append(receiver, item);
        case HeapObjectKind::Set: {
            TRY_ASSIGN(added, rt.set_add(receiver, item));
            (void)added;
            return {};
        }
        default: break;
    }
    const HeapSlot* s = ctx.heap.get_if_object(item);
    const std::optional<SequenceItems> pair =
        s && (s->kind() == HeapObjectKind::List || s->kind() == HeapObjectKind::Tuple) ? sequence_items(s->object) : std::nullopt;
    if (!pair) {
        TRY_ASSIGN(id, py_type_id_of(ctx.heap, interp(ctx).types, item));
        const std::string_view kind = id < kBuiltinTypeCount ? builtin_type_enumerator(id) : "Object";
        return fail(PyError::type_error(fmt::format("expected a sequence, got {}", kind)));
    }
    if (pair->size() != 2) return fail(PyError::value_error("dictionary update sequence element has length other than 2"));
    const Value key = (*pair)[0], value = (*pair)[1];
    return rt.dict_set(receiver, key, value);
}

bool is_zip(const Heap& heap, Value v) {
    const HeapSlot* s = heap.get_if_object(v);
    return s && s->kind() == HeapObjectKind::ZipIterator;
}

ZipIteratorPayload& zip_of(Heap& heap, Value z) {
    return std::get<ZipIteratorPayload>(heap.slot_mut_resolved(heap.get_if_object(z)).object);
}

enum class ZipAdvance : std::uint8_t { Item, Resumed, End };

// Goes on with the step of the zip iterator on top of the value stack, the loop's frame on top and
// its position after its ForIter: the sources from the row's length on are stepped, a generator
// resumed fed (Resumed); the row's tuple pushed (Item), or the iterator popped at a source's end
// (End, the items of the step dropped).
PyResult<ZipAdvance> zip_advance(RuntimeContext& ctx) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    const Value z = st.values.back();
    auto end = [&] {
        zip_of(heap, z).row.clear();
        st.values.pop_back();
        return ZipAdvance::End;
    };
    for (;;) {
        const ZipIteratorPayload& p = std::get<ZipIteratorPayload>(heap.get_if_object(z)->object);
        const std::size_t i = p.row.size();
        if (i == p.sources.size()) {
            std::vector<Value> row;
            row.reserve(i + 1);
            const Value count = p.count;
            if (count.is_present()) {
                row.push_back(count);
                TRY_ASSIGN(next, count_successor(ctx, count));
                zip_of(heap, z).count = next;
            }
            ZipIteratorPayload& live = zip_of(heap, z);
            row.insert(row.end(), live.row.begin(), live.row.end());
            for (const Value& v : live.row) heap.push_root(v);
            live.row.clear();
            TRY_ASSIGN(tuple, new_tuple(ctx, std::move(row)));
            st.values.push_back(tuple);
            return ZipAdvance::Item;
        }
        const Value source = p.sources[i];
        if (is_plain_generator(heap, source)) {
            st.values.push_back(source);
            TRY_ASSIGN(r, generator_resume(ctx, source, Value::none(), true));
            if (r.resumed) {
                st.frames.back().kind.fed = true;
                return ZipAdvance::Resumed;
            }
            st.values.pop_back();
            return end();
        }
        TRY_ASSIGN(step, iterator_next(ctx, source));
        if (!step.item) return end();
        heap.push_root(*step.item);
        zip_of(heap, z).row.push_back(*step.item);
    }
}

// The loop's frame on top, its position after its ForIter, goes on at the loop's exit.
void leave_loop(ExecState& st) {
    Frame& f = st.frames.back();
    f.ip = f.code->instructions[f.ip - 1].a;
}

// The outcome of a fed step of a zip iterator for the dispatch loop.
StepOutcome zip_outcome(ExecState& st, ZipAdvance a) {
    if (a == ZipAdvance::End) leave_loop(st);
    return StepOutcome::of(StepOutcome::Refresh);
}

// The states of any and all, min and max, and sum from `start` (checked already), pushed.
void push_any_all_state(ExecState& st, std::uint32_t id) {
    st.values.push_back(Value::from_bool(id == kAnyId));
    st.values.push_back(Value::from_int(std::int64_t(Feed::AnyAll)));
}

void push_min_max_state(ExecState& st, std::uint32_t id, Value key, Value dflt, bool has_default) {
    const Value slots[kMinMaxSlots + 1] = {Value::absent(),
                                           Value::absent(),
                                           key,
                                           dflt,
                                           Value::from_bool(has_default),
                                           Value::from_bool(id == kMaxId),
                                           Value::from_int(std::int64_t(Feed::MinMax))};
    st.values.insert(st.values.end(), std::begin(slots), std::end(slots));
}

void push_sum_state(RuntimeContext& ctx, Value start) {
    const SumTotal total(ctx, start);
    Value* slots = ctx.exec.values.extend_uninitialized(SumTotal::kSlots + 1);
    total.save(slots);
    slots[SumTotal::kSlots] = Value::from_int(std::int64_t(Feed::Sum));
}

// The state of sum() from 0, as `push_sum_state` pushes it: an int total in the first mode.
void push_zero_sum_state(ExecState& st) {
    static_assert(SumTotal::kSlots == 7);
    Value* slots = st.values.extend_uninitialized(SumTotal::kSlots + 1);
    slots[0] = slots[1] = slots[2] = Value::from_int(0);
    slots[3] = slots[4] = slots[5] = slots[6] = Value::from_float(0.0);
    slots[7] = Value::from_int(std::int64_t(Feed::Sum));
}

// The state of a builtin that collects every item and is then called with the list of them.
PyStatus push_collect_state(RuntimeContext& ctx, Value callee, std::span<const std::pair<Symbol, Value>> keywords) {
    ExecState& st = ctx.exec;
    // Room for a few items from the start: most generators collected are short.
    std::vector<Value> room = ctx.heap.take_items(kCollectRoom);
    // Made at once, as an empty display is, when nothing collects and no charge refuses it.
    Value list = ctx.heap.try_rooted_list(room, ctx.machine.meter);
    if (list.is_absent()) [[unlikely]] {
        TRY_ASSIGN(made, new_list(ctx, std::move(room)));
        list = made;
    }
    ctx.heap.push_root(list);
    st.values.push_back(callee);
    for (const auto& [symbol, value] : keywords) {
        st.values.push_back(value);
        st.values.push_back(Value::from_int(std::int64_t(symbol)));
    }
    st.values.push_back(Value::from_int(std::int64_t(keywords.size())));
    st.values.push_back(list);
    st.values.push_back(Value::from_int(std::int64_t(Feed::Collect)));
    return {};
}

// The builtin type a native handle names (its index, which the handle carries as it is), or
// none for any other value: read without decoding the handle.
[[gnu::always_inline]] inline std::optional<BuiltinType> handle_builtin_type(Value v) {
    if (!v.is_native() || v.native_kind() != NativeKind::BuiltinType || v.native_index() >= kBuiltinTypeCount)
        return std::nullopt;
    return BuiltinType(v.native_index());
}

// Whether a builtin type, called with the list of a generator's items, is list, tuple, set or
// frozenset.
[[gnu::always_inline]] inline bool is_collecting_type(BuiltinType t) {
    return t == BuiltinType::List || t == BuiltinType::Tuple || t == BuiltinType::Set || t == BuiltinType::FrozenSet;
}

// Whether `callee`, called with one generator, collects its items and is then called with their
// list: list, tuple, set, frozenset and sorted, or a str's, bytes' or bytearray's join bound to
// its receiver.
bool collects_items(const Heap& heap, Value callee) {
    if (const std::optional<BuiltinType> t = handle_builtin_type(callee)) return is_collecting_type(*t);
    if (callee.is_native()) {
        const auto def = decode_native_handle(callee);
        return def && def->tag == DefinitionTag::Function && def->number == kSortedId;
    }
    const HeapSlot* slot = heap.get_if_object(callee);
    const auto* bm = slot ? std::get_if<BoundMethodPayload>(&slot->object) : nullptr;
    if (!bm) return false;
    const auto def = decode_native_handle(bm->function.is_absent() ? bm->owner : bm->function);
    if (!def || def->tag != DefinitionTag::NativeMethod || !def->function) return false;
    const std::string_view owner = def->function->owner;
    return def->function->name == "join" && (owner == "str" || owner == "bytes" || owner == "bytearray");
}

// tuple, set or frozenset called with the list of the items collected for it: the general call's
// steps for a plain list argument without the call around them (the argument's unit, the items'
// units and their room reserved and given back as the iterable is taken, then the result made).
PyResult<Value> construct_from_collected(RuntimeContext& ctx, BuiltinType type, Value list) {
    Heap& heap = ctx.heap;
    ResourceMeter& meter = ctx.machine.meter;
    if (!meter.charge_cpu(1)) return fail(PyError::unsupported(std::string(kResourceLimitText)));
    const std::size_t n = std::get<ListPayload>(heap.get_if_object(list)->object).items.size();
    TRY_DO(python_charge_work(meter, n));
    const std::uint64_t bytes = sat_mul(std::uint64_t(n), std::uint64_t(sizeof(Value)));
    TRY_DO(heap.reserve_memory(bytes, nullptr, ctx.roots, meter));
    meter.release_memory(bytes);
    // A tuple copies the items into room a freed tuple or list left. A set of ints and inline
    // strs (hashed and compared without running code) reads them in place, before it allocates
    // anything; other items are copied first, as their hashing may run code.
    const std::vector<Value>& collected = std::get<ListPayload>(heap.get_if_object(list)->object).items;
    const bool plain = type != BuiltinType::Tuple && std::all_of(collected.begin(), collected.end(), [](const Value& v) {
        return v.is_int() || v.is_bool() || v.is_inline_str();
    });
    PyResult<Value> made = Value::none();
    if (type == BuiltinType::Tuple) {
        // Made at once, as a display of as many items is, when nothing collects and no charge
        // refuses it (rooted as the general allocation roots it).
        if (const Value quick = heap.try_tuple(collected, meter); quick.is_present()) {
            heap.push_root_handle(quick.handle());
            made = quick;
        } else {
            std::vector<Value> items = heap.take_items(collected.size());
            items.assign(collected.begin(), collected.end());
            made = new_tuple(ctx, std::move(items));
        }
    } else if (plain) {
        made = new_set(ctx, collected, type == BuiltinType::FrozenSet);
    } else {
        std::vector<Value> items = heap.take_items(collected.size());
        items.assign(collected.begin(), collected.end());
        made = new_set(ctx, items, type == BuiltinType::FrozenSet);
    }
    if (!made) return made;
    heap.push_root(*made);
    return made;
}

}  // namespace

void finish_fed(RuntimeContext& ctx, Value result) {
    ExecState& st = ctx.exec;
    const std::size_t tag = st.values.size() - 1;
    st.values.resize(tag - slots_below(st, tag));
    st.values.push_back(result);
}

PyResult<ForIterStep> zip_loop_step(RuntimeContext& ctx, std::uint64_t ip) {
    ExecState& st = ctx.exec;
    const Value z = st.values.back();
    zip_of(ctx.heap, z).row.clear();  // the items of a step an exception left
    TRY_DO(python_charge_work(ctx.machine.meter, 1));
    Frame& f = st.frames.back();
    f.ip = ip + 1;
    auto a = zip_advance(ctx);
    if (!a) {
        st.frames.back().ip = ip;
        return fail(std::move(a.error()));
    }
    switch (*a) {
        case ZipAdvance::Item: return ForIterStep::Continue;
        case ZipAdvance::Resumed: return ForIterStep::Resumed;
        case ZipAdvance::End: break;
    }
    return ForIterStep::Exhausted;
}

PyResult<StepOutcome> resume_fed(RuntimeContext& ctx) {
    ExecState& st = ctx.exec;
    const Value gen = st.values.back();
    if (resume_fed_generator(ctx, gen)) [[likely]]
        return StepOutcome::of(StepOutcome::Refresh);
    TRY_ASSIGN(r, generator_resume(ctx, gen, Value::none(), true));
    if (r.resumed) {
        st.frames.back().kind.fed = true;
        return StepOutcome::of(StepOutcome::Refresh);
    }
    st.values.pop_back();
    return fed_end(ctx);
}

PyResult<StepOutcome> fed_yield(RuntimeContext& ctx, Value v) {
    ExecState& st = ctx.exec;
    ctx.heap.push_root(v);
    if (is_zip(ctx.heap, st.values.end()[-2])) {
        st.values.pop_back();  // the generator, left suspended
        zip_of(ctx.heap, st.values.back()).row.push_back(v);
        TRY_ASSIGN(a, zip_advance(ctx));
        return zip_outcome(st, a);
    }
    // One unit of work per item, as a loop's step over it.
    TRY_DO(python_charge_work(ctx.machine.meter, 1));
    const std::size_t tag = st.values.size() - 2;
    switch (tag_at(st, tag)) {
        case Feed::AnyAll: {
            const bool want = st.values[tag - 1].as_bool();
            TRY_ASSIGN(t, truth(ctx, v));
            if (t == want) {
                st.values.pop_back();  // the generator, left suspended
                return finish(ctx, Value::from_bool(want));
            }
            break;
        }
        case Feed::Sum: {
            SumTotal total = SumTotal::load(&st.values[tag - SumTotal::kSlots]);
            TRY_DO(total.add(ctx, v));
            total.save(&st.values[st.values.size() - 2 - SumTotal::kSlots]);
            break;
        }
        case Feed::MinMax: TRY_DO(min_max_take(ctx, &st.values[tag - kMinMaxSlots], v)); break;
        case Feed::Collect: {
            EngineRuntime rt(ctx);
            TRY_DO(rt.list_append(st.values[tag - 1], v));
            break;
        }
        case Feed::Extend: TRY_DO(extend_take(ctx, st.values[tag - 1], v)); break;
    }
    return resume_fed(ctx);
}

PyResult<StepOutcome> fed_end(RuntimeContext& ctx) {
    ExecState& st = ctx.exec;
    if (is_zip(ctx.heap, st.values.back())) {
        zip_of(ctx.heap, st.values.back()).row.clear();
        st.values.pop_back();
        leave_loop(st);
        return StepOutcome::of(StepOutcome::Refresh);
    }
    const std::size_t tag = st.values.size() - 1;
    switch (tag_at(st, tag)) {
        case Feed::AnyAll: return finish(ctx, Value::from_bool(!st.values[tag - 1].as_bool()));
        case Feed::Sum: {
            SumTotal total = SumTotal::load(&st.values[tag - SumTotal::kSlots]);
            TRY_ASSIGN(r, total.result(ctx));
            return finish(ctx, r);
        }
        case Feed::MinMax: {
            const Value* slots = &st.values[tag - kMinMaxSlots];
            if (!slots[0].is_absent()) return finish(ctx, slots[0]);
            if (slots[4].as_bool()) return finish(ctx, slots[3]);
            return fail(PyError::value_error(
                fmt::format("{}() iterable argument is empty", slots[5].as_bool() ? "max" : "min")));
        }
        case Feed::Collect: {
            const Value list = st.values[tag - 1];
            const std::size_t k = std::size_t(st.values[tag - 2].as_int());
            const std::size_t base = tag - 2 - 2 * k;
            const Value callee = st.values[base - 1];
            const std::optional<BuiltinType> type = k == 0 ? handle_builtin_type(callee) : std::nullopt;
            if (type == BuiltinType::List) {
                // The room kept for a short run is given back: a list of one item holds one.
                TRY_ASSIGN(slot, ctx.heap.slot_mut(list));
                std::vector<Value>& items = std::get<ListPayload>(slot->object).items;
                if (items.capacity() / 2 > items.size()) items.shrink_to_fit();
                return finish(ctx, list);
            }
            if (type == BuiltinType::Tuple || type == BuiltinType::Set || type == BuiltinType::FrozenSet) {
                TRY_ASSIGN(made, construct_from_collected(ctx, *type, list));
                return finish(ctx, made);
            }
            std::vector<std::pair<Symbol, Value>> keywords;
            for (std::size_t i = 0; i < k; ++i)
                keywords.emplace_back(Symbol(st.values[base + 2 * i + 1].as_int()), st.values[base + 2 * i]);
            TRY_ASSIGN(r, call_immediate(ctx, callee, std::span<const Value>(&list, 1), keywords));
            return finish(ctx, r);
        }
        case Feed::Extend: return finish(ctx, Value::none());
    }
    return fail(PyError::unsupported("fed generator has no consumer"));
}

PyResult<std::optional<StepOutcome>> feed_consuming_call(RuntimeContext& ctx, Value callee, const NativeCall& call,
                                                         std::span<const std::pair<Symbol, Value>> keywords) {
    using Handed = std::optional<StepOutcome>;
    const std::span<const Value> args = call.positional;
    if (args.empty() || !is_plain_generator(ctx.heap, args[0])) return Handed();
    ExecState& st = ctx.exec;
    const Value gen = args[0];
    auto keyword_name = [&](std::size_t i) { return ctx.heap.symbols.name_of(keywords[i].first); };
    const auto def = decode_native_handle(callee);
    const std::uint32_t id = def && def->tag == DefinitionTag::Function ? def->number : 0;
    switch (id) {
        case kAnyId:
        case kAllId:
            if (args.size() != 1 || !keywords.empty()) return Handed();
            push_any_all_state(st, id);
            break;
        case kMinId:
        case kMaxId: {
            if (args.size() != 1) return Handed();
            Value key = Value::none(), dflt = Value::none();
            bool has_default = false;
            for (std::size_t i = 0; i < keywords.size(); ++i) {
                if (keyword_name(i) == "key") key = keywords[i].second;
                else if (keyword_name(i) == "default") dflt = keywords[i].second, has_default = true;
                else return Handed();
            }
            push_min_max_state(st, id, key, dflt, has_default);
            break;
        }
        case kSumId: {
            Value start = Value::from_int(0);
            if (args.size() == 2 && keywords.empty()) start = args[1];
            else if (args.size() == 1 && keywords.size() == 1 && keyword_name(0) == "start") start = keywords[0].second;
            else if (args.size() != 1 || !keywords.empty()) return Handed();
            TRY_DO(SumTotal::check_start(ctx, start));
            push_sum_state(ctx, start);
            break;
        }
        default: {
            if (args.size() != 1) return Handed();
            // list.extend, set.update and dict.update add the items to their receiver as they come,
            // so the generator sees the items added before.
            // With keywords (dict.update's pairs) the method's own loop steps the generator.
            if (const Value receiver = extended_receiver(ctx.heap, callee); receiver.is_present()) {
                if (!keywords.empty()) return Handed();
                st.values.push_back(receiver);
                st.values.push_back(Value::from_int(std::int64_t(Feed::Extend)));
                break;
            }
            // dict(generator) stores each pair as it comes (its own loop steps the generator): a
            // bad element fails before the generator goes on.
            if (def && def->tag == DefinitionTag::BuiltinType && def->number == type_id(BuiltinType::Dict)) return Handed();
            // A builtin that collects every item, called with the generator alone.
            TRY_DO(push_collect_state(ctx, callee, keywords));
            break;
        }
    }
    st.values.push_back(gen);
    TRY_ASSIGN(outcome, resume_fed(ctx));
    return Handed(outcome);
}

[[gnu::hot]]
bool feed_builtin_call(RuntimeContext& ctx, std::uint32_t id, PyResult<StepOutcome>& out) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    switch (id) {
        case kAnyId: case kAllId: case kMinId: case kMaxId: case kSumId: break;
        default: return false;
    }
    const Value gen = st.values.back();
    const HeapSlot* const slot = plain_generator_slot(heap, gen);
    if (!slot) return false;
    // The general call's charge for its argument and its roots, the callee and the generator then
    // taken off the stack.
    if (!ctx.machine.meter.charge_cpu(1)) {
        out = fail(PyError::unsupported(std::string(kResourceLimitText)));
        return true;
    }
    const Value callee = st.values.end()[-2];
    // push_root written out: the generator is an object.
    heap.push_root_handle(gen.handle());
    if (callee.is_object()) heap.push_root_handle(callee.handle());
    st.values.set_end(st.values.end() - 2);
    switch (id) {
        case kAnyId:
        case kAllId: push_any_all_state(st, id); break;
        case kMinId:
        case kMaxId: push_min_max_state(st, id, Value::none(), Value::none(), false); break;
        default: push_zero_sum_state(st); break;
    }
    st.values.push_back(gen);
    // The generator's frame entered at once (nothing was allocated: its slot stays where it was
    // found); the general resume when it cannot be.
    if (resume_fed_generator_at(ctx, slot)) [[likely]]
        out = StepOutcome::of(StepOutcome::Refresh);
    else
        out = resume_fed(ctx);
    return true;
}

bool feed_collecting_call(RuntimeContext& ctx, Value callee, PyResult<StepOutcome>& out) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    const Value gen = st.values.back();
    if (!is_plain_generator(heap, gen) || !collects_items(heap, callee)) return false;
    // The general call's charge for its argument and its roots, the callee and the generator then
    // taken off the stack.
    if (!ctx.machine.meter.charge_cpu(1)) {
        out = fail(PyError::unsupported(std::string(kResourceLimitText)));
        return true;
    }
    heap.push_root(gen);
    heap.push_root(callee);
    st.values.resize(st.values.size() - 2);
    if (auto pushed = push_collect_state(ctx, callee, {}); !pushed) {
        out = fail(std::move(pushed.error()));
        return true;
    }
    st.values.push_back(gen);
    out = resume_fed(ctx);
    return true;
}

}  // namespace tw::py::vm
