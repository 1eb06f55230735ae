// Builtins that take the items of a generator as the interpreter runs it. The generator's frame is
// resumed "fed" (FrameKind::fed): the builtin's running state lies on the value stack just below
// the generator, and each yield of the frame and its end go to that state instead of to an
// instruction of the frame below. No Python frame runs for the builtin itself, and nothing but
// what the builtin keeps (a running total, the best item so far, the items of a list) is held.
//
// Layout on the value stack, the top on the right: [state slots..., tag, generator], the tag an
// int naming the builtin. The frame below continues after its call instruction once the result
// replaces the state. A loop over enumerate or zip with a generator source feeds the iterator
// itself: [iterator, generator], the frame below continuing after its ForIter with the item.
#pragma once

#include <optional>
#include <span>
#include <utility>

#include "kernel/machine.h"
#include "python/heap/error.h"
#include "python/heap/namespace.h"
#include "python/heap/value.h"
#include "python/vm/exec_state.h"
#include "python/vm/iteration.h"
#include "python/vm/protocols.h"
#include "python/vm/runtime_context.h"
#include "python/vm/step_outcome.h"

namespace tw::py {

struct NativeCall;

namespace vm {

// The builtin a state serves; its slots below the tag, bottom first:
//   AnyAll   [want]                                 any() wants true, all() false
//   Sum      [SumTotal's slots]
//   MinMax   [best, best key, key, default, has default, greater]   best absent before the first
//   Collect  [callee, (keyword value, keyword symbol) * k, k, list]
//   Extend   [receiver]                             list.extend, set.update, dict.update: each item
//                                                   goes into the receiver as it is yielded
enum class Feed : std::int64_t { AnyAll = 1, Sum = 2, MinMax = 3, Collect = 4, Extend = 5 };

inline constexpr std::size_t kMinMaxSlots = 6;

// The truth of a value that needs no lookup: a bool, an int, None, a float or an inline str.
inline std::optional<bool> plain_truth(Value v) {
    if (v.is_bool() || v.is_int()) return v.word0() != 0;
    if (v.is_none()) return false;
    if (v.is_float()) return v.as_float() != 0.0;
    if (v.is_inline_str()) return !v.inline_str().empty();
    return std::nullopt;
}

// A call of sum, any, all, min, max or a builtin that collects every item (list, tuple, set,
// sorted, dict, str.join, list.extend, ...) whose one iterable argument is a generator, the
// callee and its arguments already taken off the value stack: the state is pushed and the
// generator resumed fed (Refresh), or, when it has finished already, the result pushed. None,
// with nothing changed, for every other call.
PyResult<std::optional<StepOutcome>> feed_consuming_call(RuntimeContext& ctx, Value callee, const NativeCall& call,
                                                         std::span<const std::pair<Symbol, Value>> keywords);

// sum, any, all, min or max (its id in `id`) called from a frame with one positional argument, a
// generator (not a coroutine), the callee and the generator on top of the value stack: the
// general call's charge and roots, then the state pushed and the generator resumed fed, as
// `feed_consuming_call` does, in `out`. False, with nothing changed, for any other call.
bool feed_builtin_call(RuntimeContext& ctx, std::uint32_t id, PyResult<StepOutcome>& out);

// list, tuple, set, frozenset or sorted, or a str's, bytes' or bytearray's join bound to its
// receiver, called from a frame with one positional argument, a generator (not a coroutine), the
// callee and the generator on top of the value stack: as `feed_builtin_call`, the items then
// collected into a list. False, with nothing changed, for any other call.
bool feed_collecting_call(RuntimeContext& ctx, Value callee, PyResult<StepOutcome>& out);

// The `for` loop's step (its ForIter at `ip` of the top frame) over an enumerate or zip iterator
// with a generator among its sources, the iterator on top of the value stack: the sources are
// stepped in turn, a generator's frame resumed fed by the iterator (Resumed) and the step
// finished when it yields. One unit of work per step.
PyResult<ForIterStep> zip_loop_step(RuntimeContext& ctx, std::uint64_t ip);

// Resumes the generator on top of the value stack for the state below it: Refresh with its
// frame pushed, or the state's end when the generator has finished.
PyResult<StepOutcome> resume_fed(RuntimeContext& ctx);

// A fed generator frame yielded `v`: the frame is suspended, the generator on top of the value
// stack. The state takes the item and the generator is resumed, or the builtin is done.
// Refresh; an error belongs to the instruction of the frame below that started the builtin.
PyResult<StepOutcome> fed_yield(RuntimeContext& ctx, Value v);
// The step `fed_yield` takes for an item that any, all, min, max (without a key), sum (of ints
// while the total fits 64 bits) or a collecting builtin (while its list grows without a
// collection) takes without running code, charging or failing: the unit of work (and a list's
// growth) charged and the state (whose tag lies at `tag`) updated; the answer tells whether the
// builtin is done (its result in `result`). None, with nothing changed, for any other step.
struct QuickFeed {
    bool done = false;
    Value result;
};
inline std::optional<QuickFeed> fed_step_in_place(RuntimeContext& ctx, std::size_t tag, Value v);
// The collecting builtin's step of `fed_step_in_place`, its CPU limit checked already: the item
// goes to the end of the state's list, its slot's bytes and the unit of work charged; false, with
// nothing changed, when the list's growth would collect or be refused.
inline bool collect_in_place(RuntimeContext& ctx, std::size_t tag, Value v);
// The steps `yield_to_fed` takes without a call for `v` yielded by the top frame, a fed frame,
// while the limit lies above the units used: the steps of `feed_step_going_on`, each charged as
// there, for the fast loop's yield to go on. False, with nothing changed, for any
// other yield.
inline bool yield_in_place(RuntimeContext& ctx, Value v);
// Replaces the state whose tag is on top of the value stack with the builtin's result.
void finish_fed(RuntimeContext& ctx, Value result);

// A fed generator finished: its frame and the generator are gone from the stacks, the state on
// top. The result replaces the state (Refresh); errors as for `fed_yield`.
PyResult<StepOutcome> fed_end(RuntimeContext& ctx);
// The end `fed_end` takes for any and all, min and max with a best item, and sum of an int or a
// float total, which make their result without running code, allocating or failing: the result replaces the
// state and true; false, with nothing changed, for any other end.
inline bool fed_end_in_place(ExecState& st);

// The steps after which the builtin whose state's tag (an int) is at `tag` wants the next item:
// an int (or bool) added to sum()'s int total that stays within 64 bits, a float added to its int
// total (which turns it into a float total), a float or an int added to its float total, an int
// (or bool) taken by any() or all() without deciding them, an int compared by min() or max()
// without a key with the best int so far, or a float with the best float, an item appended to a collecting builtin's list (or a receiver extended by it) that grows in
// place; each with its unit of work, the limit lying above the units used. False, with nothing
// changed, for any other step.
[[gnu::always_inline]] inline bool feed_step_going_on(RuntimeContext& ctx, std::size_t tag, Value v) {
    Value* const t = ctx.exec.values.data() + tag;
    ResourceMeter& meter = ctx.machine.meter;
    // The unit is added without checking again.
    switch (Feed(t->as_int())) {
        case Feed::Sum: {
            // The saved total's slots (SumTotal::save): the value, the mode, the int total, the
            // real part's total and compensation.
            Value* const slots = t - SumTotal::kSlots;
            const std::int64_t mode = slots[1].as_int();
            if (mode == SumTotal::kIntegerMode) {
                if (v.is_int() || v.is_bool()) {
                    std::int64_t r;
                    if (__builtin_add_overflow(slots[2].as_int(), v.as_int(), &r)) [[unlikely]]
                        return false;
                    meter.charge_with_room(1, 0);
                    slots[2] = Value::from_int(r);
                    return true;
                }
                if (!v.is_float()) return false;
                // The int total plus a float, as `+` makes it, becomes the float mode's total.
                const Value total = Value::from_float(double(slots[2].as_int()) + v.as_float());
                meter.charge_with_room(1, 0);
                slots[0] = total;
                slots[1] = Value::from_int(SumTotal::kFloatMode);
                slots[3] = total;
                slots[4] = Value::from_float(0.0);
                return true;
            }
            // A float or an int held in place, added with the compensation.
            if (mode != SumTotal::kFloatMode || !(v.is_float() || v.is_int())) return false;
            double total = slots[3].as_float(), compensation = slots[4].as_float();
            neumaier_add(total, compensation, v.is_float() ? v.as_float() : double(v.as_int()));
            meter.charge_with_room(1, 0);
            slots[3] = Value::from_float(total);
            slots[4] = Value::from_float(compensation);
            return true;
        }
        case Feed::AnyAll:
            if (!(v.is_int() || v.is_bool()) || (v.as_int() != 0) == t[-1].as_bool()) return false;
            meter.charge_with_room(1, 0);
            return true;
        case Feed::MinMax: {
            // min() or max() without a key: an int compared with the best int so far, or a
            // float with the best float (a NaN is unordered: never better, never beaten).
            Value* const slots = t - kMinMaxSlots;
            if (!slots[2].is_none()) return false;
            const bool first = slots[0].is_absent();
            bool better;
            if (v.is_int() && (first || slots[1].is_int())) {
                better = first || (slots[5].as_bool() ? v.as_int() > slots[1].as_int() : v.as_int() < slots[1].as_int());
            } else if (v.is_float() && (first || slots[1].is_float())) {
                better = first ||
                         (slots[5].as_bool() ? v.as_float() > slots[1].as_float() : v.as_float() < slots[1].as_float());
            } else {
                return false;
            }
            meter.charge_with_room(1, 0);
            if (better) slots[0] = v, slots[1] = v;
            return true;
        }
        case Feed::Collect:
        case Feed::Extend: return collect_in_place(ctx, tag, v);
        default: return false;
    }
}

// Defined here so that the yield of a fed frame takes the step without a call.
[[gnu::always_inline]] inline std::optional<QuickFeed> fed_step_in_place(RuntimeContext& ctx, std::size_t tag, Value v) {
    ExecState& st = ctx.exec;
    const Value t = st.values[tag];
    if (!t.is_int()) return std::nullopt;
    ResourceMeter& meter = ctx.machine.meter;
    if (meter.stop_reason() || meter.cpu_used() >= meter.limits().cpu) return std::nullopt;
    if (feed_step_going_on(ctx, tag, v)) return QuickFeed{};
    // any() or all() of another plainly true or false item, or deciding them.
    if (Feed(t.as_int()) != Feed::AnyAll) return std::nullopt;
    const std::optional<bool> truth = plain_truth(v);
    if (!truth) return std::nullopt;
    meter.charge_with_room(1, 0);
    const bool want = st.values[tag - 1].as_bool();
    if (*truth == want) return QuickFeed{true, Value::from_bool(want)};
    return QuickFeed{};
}

// Defined here so that the yield of a fed frame takes the item without a call.
[[gnu::always_inline]] inline bool collect_in_place(RuntimeContext& ctx, std::size_t tag, Value v) {
    Heap& heap = ctx.heap;
    ResourceMeter& meter = ctx.machine.meter;
    const HeapSlot* list = heap.get_if_object(ctx.exec.values[tag - 1]);
    if (!list || list->kind() != HeapObjectKind::List) return false;
    // The general step charges the unit first: it cannot be refused, the limit lying above the
    // units used, so the growth (which charges memory only) may go first, and the unit is then
    // added without checking again.
    const HeapSlot* grown = heap.grow_without_collection(list, kValueSlotBytes, meter);
    if (!grown) return false;
    meter.charge_with_room(1, 0);
    // Only the new item at the end changes. The list's kind was checked above.
    const std::size_t end = std::get_if<ListPayload>(&grown->object)->items.size();
    std::vector<Value>& items = std::get_if<ListPayload>(&heap.slot_mut_tail_storing(grown, end, v).object)->items;
    // Most items land in the room the list was made with: appended without the call that grows it.
    if (items.size() < items.capacity()) [[likely]]
        items.emplace_back(v);
    else
        items.push_back(v);
    return true;
}

[[gnu::always_inline]] inline bool yield_in_place(RuntimeContext& ctx, Value v) {
    const ExecState& st = ctx.exec;
    const Frame& f = st.frames.back();
    if (f.kind.tag != FrameKindTag::Generator || !f.kind.fed || st.frames.size() < 2 || f.value_base < 2) [[unlikely]]
        return false;
    const ResourceMeter& meter = ctx.machine.meter;
    if (!st.values[f.value_base - 2].is_int() || meter.stop_reason() || meter.cpu_used() >= meter.limits().cpu)
        [[unlikely]]
        return false;
    return feed_step_going_on(ctx, f.value_base - 2, v);
}

[[gnu::always_inline]] inline bool fed_end_in_place(ExecState& st) {
    if (st.values.empty() || !st.values.back().is_int()) return false;
    const std::size_t tag = st.values.size() - 1;
    Value result;
    std::size_t below;
    switch (Feed(st.values[tag].as_int())) {
        case Feed::AnyAll:
            result = Value::from_bool(!st.values[tag - 1].as_bool());
            below = 1;
            break;
        case Feed::Sum: {
            // The integer mode's total (slot 2), or the float mode's with its compensation.
            const Value* slots = &st.values[tag - SumTotal::kSlots];
            const std::int64_t mode = slots[1].as_int();
            if (mode == SumTotal::kIntegerMode) result = Value::from_int(slots[2].as_int());
            else if (mode == SumTotal::kFloatMode)
                result = Value::from_float(neumaier_folded(slots[3].as_float(), slots[4].as_float()));
            else return false;
            below = SumTotal::kSlots;
            break;
        }
        case Feed::MinMax: {
            const Value* slots = &st.values[tag - kMinMaxSlots];
            if (slots[0].is_absent()) return false;
            result = slots[0];
            below = kMinMaxSlots;
            break;
        }
        default: return false;
    }
    Value* const at = st.values.data() + (tag - below);
    *at = result;
    st.values.set_end(at + 1);
    return true;
}

}  // namespace vm
}  // namespace tw::py
