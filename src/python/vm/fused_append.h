// `LoadAttr append; Swap 2; Call 1` of a list's own append, the element step of every list
// comprehension, run at once: inline for the dispatch loop, which runs it without a call.
#pragma once

#include <cstdint>

#include "kernel/meter.h"
#include "python/heap/heap.h"
#include "python/heap/scope_take.h"
#include "python/vm/engine.h"
#include "python/vm/exec_state.h"
#include "python/vm/method_calls.h"

namespace tw::py::vm {

// list.append and set.add as their types' attributes hold them.
const Value& list_append_value();
const Value& set_add_value();

// Whether the load's site holds set.add, the one method `add_at_once` takes.
[[gnu::always_inline]] inline bool loads_set_add(const SiteEntry& load) {
    static const Value add = set_add_value();
    return load.value == add;
}

// Whether the general call of list.append takes `item` as it is. The general call first offers
// its arguments to be handed over to Python code (generators and other iterators run by a
// frame, native handles); list.append consumes none of them, so that instances of program
// classes, which that check also looks at, are appended unchanged there too.
[[gnu::always_inline]] inline bool appends_plainly(const Heap& heap, Value item) {
    if (item.is_native()) return false;
    const HeapSlot* s = heap.get_if_object(item);
    if (!s) return true;
    const HeapObjectKind k = s->kind();
    return k != HeapObjectKind::Generator && k != HeapObjectKind::CallableIterator && k != HeapObjectKind::StreamIterator;
}

// Whether the load `in`, with `after` instructions of its code from it on, is followed by
// `Swap 2; Call 1` whose call site takes plain positional values (site entries are one per
// instruction).
[[gnu::always_inline]] inline bool swap_and_call_follow(std::uint64_t after, const SiteEntry& load,
                                                        const Instruction* in) {
    if (after < 3 || in[1].op != PyOpcode::Swap || in[1].a != 2 || in[2].op != PyOpcode::Call) return false;
    const SiteEntry& call = (&load)[2];
    return (call.kind == kPlainCallSiteKind || call.kind == kKnownCalleeKind) && call.symbol == 1;
}

// The CPU work of a fused load, swap and call: the load's lookup and bound method, the steps up
// to the call and the call's own, plus `extra`; 0 (never a real figure) when the sum overflows.
[[gnu::always_inline]] inline std::uint64_t fused_units(const SiteEntry& load, std::uint64_t extra,
                                                        std::uint64_t at_call, std::uint64_t charged_mark) {
    std::uint64_t work;
    if (__builtin_add_overflow(std::uint64_t(load.slot) + kBoundMethodBytes / 64 + 1 + extra, at_call - charged_mark,
                               &work))
        return 0;
    return work;
}

// Whether the load `in` (the site `load`, `after` instructions of its code from it on) of the
// list's own append, `list` the live slot of the value on top of the stack ending at `top`,
// begins `LoadAttr append; Swap 2; Call 1` that may run at once: the call is within the slice
// (`at_call` the step count it would charge up to, 0 when it is not), the item beneath the list
// goes in as it is, and no fresh string or deadline waits on the headers between them.
[[gnu::always_inline]] inline bool append_fuses(const RuntimeContext& ctx, const SiteEntry& load,
                                                const Instruction* in, std::uint64_t after, const Value* top,
                                                const Value* floor, const HeapSlot* list, std::uint64_t at_call) {
    static const Value append = list_append_value();
    return at_call != 0 && load.value == append && top - floor >= 2 && swap_and_call_follow(after, load, in) &&
           list->kind() == HeapObjectKind::List && appends_plainly(ctx.heap, top[-2]) && ctx.interpreter &&
           !ctx.interpreter->fresh_str.is_present() && !ctx.exec.deadline.armed;
}

// `Heap::grow_after_dropped_bound_method` of the live `object` for a fused load and call whose
// work is `work`, or, with roots or native charges held above the scope, the same with the
// header after the load dropping them between the bound method and the growth.
[[gnu::always_inline]] inline HeapSlot* grow_past_fused_headers(RuntimeContext& ctx, const HeapSlot* object,
                                                                std::uint64_t growth, std::uint64_t first_changed,
                                                                std::uint64_t work) {
    Heap& heap = ctx.heap;
    return !heap.holds_above(ctx.scope_depth)
               ? heap.grow_after_dropped_bound_method(object, growth, first_changed, work, ctx.machine.meter)
               : heap.grow_after_dropped_bound_method_and_roots(object, growth, first_changed, work, ctx.scope_depth,
                                                               ctx.machine.meter);
}

// The three instructions `append_fuses` found: the load's, the steps' and the call's work
// charged with the memory of the bound method (made and dropped unbuilt) and of the new item,
// `item` appended to `list`, and `charged_mark` moved to the call. Roots or native charges held
// above the scope (a formatted item's) make the load's bound method a rooted one, which the
// header after the load drops with them, before the call. False, with nothing changed, when a
// charge could be refused or a collection is due. A new heap slot may move the others; the
// stack is the caller's.
[[gnu::always_inline]] inline bool append_at_once(RuntimeContext& ctx, const SiteEntry& load, const HeapSlot* list,
                                                  Value item, std::uint64_t at_call, std::uint64_t& charged_mark) {
    Heap& heap = ctx.heap;
    // Only the new item at the end changes.
    const std::uint64_t tail =
        heap.may_be_young(item) ? std::get<ListPayload>(list->object).items.size() : Heap::kStoresNothingYoung;
    // The work's room found with the memory's, and charged with it.
    const auto work = fused_units(load, 0, at_call, charged_mark);
    if (!work) return false;
    HeapSlot* grown = grow_past_fused_headers(ctx, list, kValueSlotBytes, tail, work);
    if (!grown) return false;
    charged_mark = at_call;
    heap.push_item(std::get<ListPayload>(grown->object).items, item);
    return true;
}

}  // namespace tw::py::vm
