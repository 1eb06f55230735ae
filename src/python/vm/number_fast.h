// The arithmetic of small ints and floats that needs neither the heap nor the budgets: the
// dispatch loop answers it before the general operator path.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "python/heap/error.h"
#include "python/heap/value.h"
#include "python/number/number.h"

namespace tw::py {
class Heap;
struct RuntimeContext;
}  // namespace tw::py

namespace tw::py::vm {

// Sum, difference, product and quotient of two doubles: true with the result; false for a zero
// divisor and the other operators.
[[gnu::always_inline]] inline bool float_arith(std::uint8_t op, double x, double y, double& out) {
    switch (BinaryOp(op)) {
        case BinaryOp::Add: out = x + y; return true;
        case BinaryOp::Subtract: out = x - y; return true;
        case BinaryOp::Multiply: out = x * y; return true;
        case BinaryOp::Divide:
            if (y == 0) return false;
            out = x / y;
            return true;
        default: return false;
    }
}

// The result, or nothing when the operands need the general protocol (overflow, a zero divisor,
// big ints, other operators).
[[gnu::always_inline]] inline std::optional<Value> number_fast(std::uint8_t op, Value a, Value b) {
    using B = BinaryOp;
    if (a.is_int() && b.is_int()) {
        std::int64_t x = a.as_int(), y = b.as_int(), r = 0;
        switch (B(op)) {
            case B::Add: if (__builtin_add_overflow(x, y, &r)) return std::nullopt; return Value::from_int(r);
            case B::Subtract: if (__builtin_sub_overflow(x, y, &r)) return std::nullopt; return Value::from_int(r);
            case B::Multiply: if (__builtin_mul_overflow(x, y, &r)) return std::nullopt; return Value::from_int(r);
            case B::FloorDivide:
            case B::Remainder: {
                if (y == 0 || (x == std::numeric_limits<std::int64_t>::min() && y == -1)) return std::nullopt;
                std::int64_t q = x / y, m = x % y;
                if (m != 0 && ((m < 0) != (y < 0))) --q, m += y;
                return Value::from_int(B(op) == B::FloorDivide ? q : m);
            }
            case B::Divide: {
                if (y == 0) return std::nullopt;
                constexpr std::int64_t exact = std::int64_t(1) << 53;
                if (x > exact || x < -exact || y > exact || y < -exact) return std::nullopt;
                return Value::from_float(double(x) / double(y));
            }
            case B::BitwiseAnd: return Value::from_int(x & y);
            case B::BitwiseOr: return Value::from_int(x | y);
            case B::BitwiseXor: return Value::from_int(x ^ y);
            default: return std::nullopt;
        }
    }
    if ((a.is_float() || a.is_int()) && (b.is_float() || b.is_int()) && (a.is_float() || b.is_float())) {
        double x = a.is_float() ? a.as_float() : double(a.as_int());
        double y = b.is_float() ? b.as_float() : double(b.as_int());
        if (double r; float_arith(op, x, y, r)) return Value::from_float(r);
        switch (B(op)) {
            case B::FloorDivide:
            case B::Remainder: {
                if (y == 0) return std::nullopt;
                const FloatDivMod r = py_float_divmod(x, y);
                return Value::from_float(B(op) == B::FloorDivide ? r.quotient : r.remainder);
            }
            case B::Power: {
                // The float power's real results: a zero to a negative power, a complex result
                // and an overflow are the number kernel's.
                if (x == 0 && std::isfinite(y) && y < 0) return std::nullopt;
                if (x < 0 && std::isfinite(x) && std::isfinite(y) && y != std::floor(y)) return std::nullopt;
                const double r = std::pow(x, y);
                if (std::isinf(r) && std::isfinite(x) && std::isfinite(y)) return std::nullopt;
                return Value::from_float(r);
            }
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

// Whether `a op b` is two plain numbers (ints of any size, bools, floats) and an operator the
// number kernel has for them: then binary_operation answers it through `plain_number_operation`,
// which runs no program code.
bool plain_number_pair(const Heap& heap, std::uint8_t op, Value a, Value b);
// binary_operation of a plain number pair, with its roots and charges.
PyResult<Value> plain_number_operation(RuntimeContext& ctx, std::uint8_t op, Value a, Value b);
// Whether `a op b` has a numpy scalar or array on one side and a small number or another numpy
// value on the other: binary_operation then calls the numpy type's slot at once (an array's own
// in-place slot first, for an in-place operator).
bool numpy_operand_pair(const Heap& heap, Value a, Value b);
// `a op b` with a numpy scalar on one side and a small number or numpy scalar on the other, when
// the scalar's operator function makes only scratch arrays: its result, with its charges made and
// its roots dropped as the loop's next header drops them; nothing, with nothing changed, otherwise.
std::optional<Value> numpy_scalar_operation(RuntimeContext& ctx, std::uint8_t op, Value a, Value b);
// The truth of a registered value (a numpy scalar) as its kind's __bool__ gives it, when that
// charges nothing; nothing otherwise. (The comparisons and unary operators of numpy scalars are
// in numpy_scalar_steps.h, for the dispatch loop to take in line.)
std::optional<bool> registered_truth(Value v);

// The comparison `a op b` (op Eq to GtE) of two ints of the int type, inline or heap, at least one
// of them a heap int, as the general comparison answers it (with no charge): true with its truth
// in `out`; false for other operands and operators.
bool plain_int_compare(const Heap& heap, std::uint8_t op, Value a, Value b, bool& out);

// `number_fast` out of line, for a loop that keeps its state in registers: true with the result
// in `out`.
bool number_fast_call(std::uint8_t op, Value a, Value b, Value& out);

}  // namespace tw::py::vm
