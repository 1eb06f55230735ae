// The steps of numpy scalars held in their Values whose operator functions make only scratch
// 0-d arrays: the kind's step and its charges made at once, for the dispatch loop to take in
// line (the unary operators and the comparisons) or through operators.cpp (the binary ones).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/heap/value.h"
#include "python/number/number.h"
#include "python/front/ast.h"
#include "python/objects/descriptors.h"
#include "python/vm/runtime_context.h"

namespace tw::py::vm {

// The charges of a step of scratch 0-d arrays (EngineRuntime::charge_scratch_step's, for a
// step whose roots the loop drops right after it, at the context's scope depth), made at once:
// false, with nothing changed, when charge_scratch_step would not make them at once.
[[gnu::always_inline]] inline bool charge_dropped_scratch_arrays(RuntimeContext& ctx, const ScratchArraysStep& step) {
    // charge_scratch_step's charges of the step's 0-d arrays, summed as the step kept them.
    const ScratchCharges& c = *step.charges;
    const std::size_t n = std::min<std::size_t>(c.arrays, Heap::kMaxDroppedScratch);
    return ctx.heap.try_dropped_objects(c.cpu, c.native, c.object_bytes, std::span<const std::uint32_t>(c.objects.data(), 2 * n),
                                        ctx.scope_depth, ctx.machine.meter);
}

// The same charges made as charge_scratch_step makes them for a step whose roots stay (a native
// loop's steps, kept until its call ends): false, with nothing changed, when charge_scratch_step
// would not make them at once.
inline bool charge_rooted_scratch_arrays(RuntimeContext& ctx, const ScratchArraysStep& step) {
    const ScratchCharges& c = *step.charges;
    return ctx.heap.try_rooted_scratch_pairs(c.cpu, c.native, c.object_bytes, std::span<const std::uint32_t>(c.memory.data(), c.arrays),
                                             std::span<const std::uint32_t>(c.objects.data(), 2 * std::size_t(c.arrays)),
                                             type_id(BuiltinType::Native), type_id(BuiltinType::Array), ctx.machine.meter);
}

// Whether a value is an int, float or bool held in itself.
inline bool inline_number(const Value& v) { return v.is_int() || v.is_float() || v.is_bool(); }

// Which numpy scalar's slot answers an operator on (a, b): the left operand (1) when it is one
// and the right one is one too or a small number; else the right one (2, reflected) when the
// left is a small number; 0 for other operands. The operands stay where they are: a copy of one
// read back whole from where its halves were just stored stalls.
inline int numpy_scalar_receiver(const Value& a, const Value& b) {
    if (a.is_registered()) return b.is_registered() || inline_number(b) ? 1 : 0;
    return b.is_registered() && inline_number(a) ? 2 : 0;
}

// The comparison `a op b` (op Eq to GtE) with a numpy scalar on one side and a small number or
// numpy scalar on the other, when the scalar's comparison makes only scratch arrays: its step,
// with nothing charged (false, with nothing done, otherwise). compare_operation takes such
// operands to compare_dunder, whose first answer is the left operand's comparison operator, or
// the right one's reflected one when the left is a number.
[[gnu::always_inline]] inline bool numpy_scalar_comparison_step(std::uint8_t op, Value a, Value b, ScratchArraysStep& step) {
    static constexpr std::uint8_t kReflect[] = {0, 1, 4, 5, 2, 3};
    if (op > 5) return false;
    const int side = numpy_scalar_receiver(a, b);
    if (!side) return false;
    const ValueKindDef* kind = value_kind_at(side == 1 ? a.registered_kind() : b.registered_kind());
    if (!kind || !kind->quick_compare) return false;
    return side == 1 ? kind->quick_compare(op, a, b, step) : kind->quick_compare(kReflect[op], b, a, step);
}
// Its result, with its charges made and its roots dropped as the loop's next header drops them;
// nothing, with nothing changed, otherwise.
[[gnu::always_inline]] inline std::optional<Value> numpy_scalar_comparison(RuntimeContext& ctx, std::uint8_t op, Value a,
                                                                           Value b) {
    ScratchArraysStep step;
    if (!numpy_scalar_comparison_step(op, a, b, step) || !charge_dropped_scratch_arrays(ctx, step)) return std::nullopt;
    return step.result;
}

// The same for `op v` (op a UnaryOperator other than `not`) on a numpy scalar: unary_operation
// takes a registered value to its type's slot, where no program class answers.
[[gnu::always_inline]] inline std::optional<Value> numpy_scalar_unary(RuntimeContext& ctx, std::uint8_t op, Value v) {
    if (!v.is_registered() || op > std::uint8_t(UnaryOperator::Invert)) return std::nullopt;
    const ValueKindDef* kind = value_kind_at(v.registered_kind());
    if (!kind || !kind->quick_unary) return std::nullopt;
    ScratchArraysStep step;
    if (!kind->quick_unary(op, v, step) || !charge_dropped_scratch_arrays(ctx, step)) return std::nullopt;
    return step.result;
}

}  // namespace tw::py::vm
