// The slot functions of complex, the equality and truth shared by all number types, and the
// native members of complex.
#include <fmt/format.h>

#include <cmath>

#include "python/heap/heap.h"
#include "python/number/hash.h"
#include "python/objects/float_text.h"
#include "python/types/native_args.h"
#include "python/types/number_runtime.h"
#include "python/types/number_slots.h"

namespace tw::py {

namespace {

// str() of a builtin scalar, what an empty format spec gives.
PyResult<std::string> number_str_text(NativeRuntime& rt, Value v) {
    // Booleans are settled before the numeric view is taken, so they come out as words and not as
    // digits.
    if (v.is_bool()) return std::string(v.as_bool() ? "True" : "False");
    const NumericView view = py_numeric_view(rt.heap(), v);
    switch (view.kind) {
        case NumericView::Small: return fmt::format("{}", view.small);
        case NumericView::U64: return fmt::format("{}", view.u64);
        case NumericView::Big: {
            tw::BigInt big = *value_to_bigint(rt.heap(), v);
            // The size check comes before to_decimal, so an integer over the digit limit fails
            // without paying for the conversion. The Small and U64 cases need no check, as 64 bits
            // never take more than 20 digits.
            if (py_int_exceeds_str_digits(*view.big)) return fail(int_str_digits_limit(4300));
            return big.to_decimal();
        }
        case NumericView::Float: return py_float_repr(view.real);
        case NumericView::Complex: return py_complex_repr(view.real, view.imag);
        default: break;
    }
    auto text = str_view(rt.heap(), v);
    if (!text) return fail(std::move(text.error()));
    if (*text) return std::string(**text);
    auto type = number_type_name(rt, v);
    if (!type) return fail(std::move(type.error()));
    return fail(PyError::type_error(fmt::format("unsupported format string passed to {}.__format__", *type)));
}

PyError complex_descriptor_error() { return PyError::type_error("descriptor requires a 'complex' object"); }

// Guards the receiver of the unary slots, the properties and conjugate. Only a complex value
// passes; an int or float gets the descriptor error and is not converted.
PyResult<Complex> self_parts(NativeRuntime& rt, Value v) {
    const NumericView view = py_numeric_view(rt.heap(), v);
    if (view.kind != NumericView::Complex) return fail(complex_descriptor_error());
    return Complex{view.real, view.imag};
}

// Takes the result still wrapped, so that callers can hand over a calculation directly and its
// failure, or that of the allocation, leaves by the same path.
SlotValue complex_value(NativeRuntime& rt, PyResult<Complex> c) {
    if (!c) return fail(std::move(c.error()));
    auto v = new_complex_value(number_env(rt), c->re, c->im);
    if (!v) return fail(std::move(v.error()));
    return std::optional(*v);
}

// Left and right are in mathematical order, so the reflected slots swap their arguments before
// calling. There are three outcomes: an error, an empty optional when an operand is not a number,
// or a new complex value.
SlotValue complex_binary(NativeRuntime& rt, Value left, Value right, ComplexOp op) {
    auto a = complex_operand(rt.heap(), left);
    if (!a) return fail(std::move(a.error()));
    auto b = complex_operand(rt.heap(), right);
    if (!b) return fail(std::move(b.error()));
    // The empty optional is not an error; it leaves the operation open for the other operand to
    // take.
    if (a->kind == ComplexOperand::NotANumber || b->kind == ComplexOperand::NotANumber) return std::optional<Value>();
    return complex_value(rt, py_complex_binary_op(op, *a, *b));
}

// Complex numbers have no floor division or remainder: the other operand may still take the
// operation through its reflected method, and the interpreter reports it when none does.
SlotValue unsupported(NativeRuntime&, Value, Value) { return std::optional<Value>(); }

bool integer_kind(const NumericView& v) {
    return v.kind == NumericView::Small || v.kind == NumericView::Big || v.kind == NumericView::U64;
}

// Whether the receiver's kind compares with the other's: integers with integers, floats with
// every real, complex numbers with every number.
bool comparable(const NumericView& self, const NumericView& other) {
    if (integer_kind(self)) return integer_kind(other);
    if (self.kind == NumericView::Float) return other.kind != NumericView::Complex;
    return self.kind == NumericView::Complex;
}

SlotValue equality(NativeRuntime& rt, Value self, Value other, bool negate) {
    const NumericView a = py_numeric_view(rt.heap(), self), b = py_numeric_view(rt.heap(), other);
    // The None test comes first because comparable does not look for it. Declining gives the same
    // empty answer for equality and inequality, so negate only matters once a real comparison is
    // made.
    if (a.kind == NumericView::None || b.kind == NumericView::None || !comparable(a, b)) return std::optional<Value>();
    return std::optional(Value::from_bool(numeric_view_eq(a, b) != negate));
}

}  // namespace

SlotValue number_eq(NativeRuntime& rt, Value self, Value other) { return equality(rt, self, other, false); }
SlotValue number_ne(NativeRuntime& rt, Value self, Value other) { return equality(rt, self, other, true); }

// Zero is false in each numeric kind, and a value that is not a number gets the empty answer.
SlotValue number_bool(NativeRuntime& rt, Value self) {
    const NumericView v = py_numeric_view(rt.heap(), self);
    switch (v.kind) {
        case NumericView::Small: return std::optional(Value::from_bool(v.small != 0));
        case NumericView::U64: return std::optional(Value::from_bool(v.u64 != 0));
        case NumericView::Big: return std::optional(Value::from_bool(mpz_sgn(v.big->get()) != 0));
        // Negative zero equals 0.0 and is false; NaN differs from everything and is true.
        case NumericView::Float: return std::optional(Value::from_bool(v.real != 0.0));
        // Either part being nonzero is enough, so 0+1j is true.
        case NumericView::Complex: return std::optional(Value::from_bool(v.real != 0.0 || v.imag != 0.0));
        default: return std::optional<Value>();
    }
}

SlotValue complex_hash(NativeRuntime& rt, Value self) {
    auto c = self_parts(rt, self);
    if (!c) return fail(std::move(c.error()));
    return std::optional(Value::from_int(py_hash_complex(c->re, c->im)));
}

SlotValue complex_pos(NativeRuntime& rt, Value self) {
    auto c = self_parts(rt, self);
    if (!c) return fail(std::move(c.error()));
    // The receiver itself is returned and nothing is allocated; its parts were read only to check
    // the type.
    return std::optional(self);
}

SlotValue complex_neg(NativeRuntime& rt, Value self) {
    auto c = self_parts(rt, self);
    if (!c) return fail(std::move(c.error()));
    // Negating each part, unlike subtracting from zero, also flips the sign of zeros: 0.0 becomes
    // -0.0.
    return complex_value(rt, Complex{-c->re, -c->im});
}

SlotValue complex_abs(NativeRuntime& rt, Value self) {
    auto c = self_parts(rt, self);
    if (!c) return fail(std::move(c.error()));
    // The magnitude can fail even for a valid receiver, so its result is checked before use. The
    // answer is a float, not a complex number.
    auto r = py_complex_abs(c->re, c->im);
    if (!r) return fail(std::move(r.error()));
    return std::optional(Value::from_float(*r));
}

SlotValue complex_add(NativeRuntime& rt, Value s, Value o) { return complex_binary(rt, s, o, ComplexOp::Add); }
SlotValue complex_sub(NativeRuntime& rt, Value s, Value o) { return complex_binary(rt, s, o, ComplexOp::Subtract); }
// In the reflected slots s is the right operand, so the two are swapped back. With s = 2j and o =
// 5 this computes 5 - 2j. The same swap matters for division and power, which do not commute
// either.
SlotValue complex_rsub(NativeRuntime& rt, Value s, Value o) { return complex_binary(rt, o, s, ComplexOp::Subtract); }
SlotValue complex_mul(NativeRuntime& rt, Value s, Value o) { return complex_binary(rt, s, o, ComplexOp::Multiply); }
SlotValue complex_truediv(NativeRuntime& rt, Value s, Value o) { return complex_binary(rt, s, o, ComplexOp::Divide); }
SlotValue complex_rtruediv(NativeRuntime& rt, Value s, Value o) { return complex_binary(rt, o, s, ComplexOp::Divide); }
SlotValue complex_pow(NativeRuntime& rt, Value s, Value o) { return complex_binary(rt, s, o, ComplexOp::Power); }
SlotValue complex_rpow(NativeRuntime& rt, Value s, Value o) { return complex_binary(rt, o, s, ComplexOp::Power); }
SlotValue complex_floordiv(NativeRuntime& rt, Value s, Value o) { return unsupported(rt, s, o); }
SlotValue complex_rfloordiv(NativeRuntime& rt, Value s, Value o) { return unsupported(rt, o, s); }
SlotValue complex_mod(NativeRuntime& rt, Value s, Value o) { return unsupported(rt, s, o); }
SlotValue complex_rmod(NativeRuntime& rt, Value s, Value o) { return unsupported(rt, o, s); }

// Compares any two numbers directly, mixed kinds included, where number_eq would decline an
// integer receiver against a float. Op runs from 0 to 5: equal, not equal, less, less or equal,
// greater, greater or equal.
SlotCompare number_rich_compare(NativeRuntime& rt, Value left, Value right, std::uint8_t op) {
    const NumericView a = py_numeric_view(rt.heap(), left), b = py_numeric_view(rt.heap(), right);
    if (a.kind == NumericView::None || b.kind == NumericView::None) return std::optional<bool>();
    if (a.kind == NumericView::Complex || b.kind == NumericView::Complex) {
        // Complex numbers have equality but no order, so one complex operand is enough to make an
        // ordering give the empty answer.
        if (op >= 2) return std::optional<bool>();
        return std::optional((numeric_view_eq(a, b)) != (op == 1));
    }
    // Equality is decided here, apart from the three-way comparison, so that operands without an
    // order still get a definite answer: NaN == NaN is false and NaN != NaN is true.
    if (op < 2) return std::optional(numeric_view_eq(a, b) != (op == 1));
    const auto c = numeric_view_compare(a, b);
    // Without an order between the operands, as Python has it for NaN, the four orderings all
    // answer false. This differs from the empty optional, which would mean that the comparison is
    // not supported.
    if (!c) return std::optional(false);
    switch (op) {
        case 2: return std::optional(*c < 0);
        case 3: return std::optional(*c <= 0);
        case 4: return std::optional(*c > 0);
        default: return std::optional(*c >= 0);
    }
}

namespace {

PyResult<Value> complex_real(NativeRuntime& rt, Value receiver) {
    auto c = self_parts(rt, receiver);
    if (!c) return fail(std::move(c.error()));
    return Value::from_float(c->re);
}

PyResult<Value> complex_imag(NativeRuntime& rt, Value receiver) {
    auto c = self_parts(rt, receiver);
    if (!c) return fail(std::move(c.error()));
    return Value::from_float(c->im);
}

// The call is checked before the receiver, so extra arguments are reported even when the receiver
// is of the wrong type.
PyResult<Value> complex_conjugate(NativeRuntime& rt, Value receiver, NativeCall call) {
    if (auto r = native_check_positional_arity(call.positional.size(), "complex.conjugate", 0, 0); !r)
        return fail(std::move(r.error()));
    if (auto r = native_reject_keywords(!call.keywords.empty(), "complex.conjugate"); !r) return fail(std::move(r.error()));
    auto c = self_parts(rt, receiver);
    if (!c) return fail(std::move(c.error()));
    // Only the sign of the imaginary part changes, and it changes for zero too: the conjugate of
    // 3+0j has the imaginary part -0.0.
    return new_complex_value(number_env(rt), c->re, -c->im);
}

constexpr NativeFunction kComplexMethods[] = {
    {"complex", "conjugate", nullptr, complex_conjugate},
};
constexpr NativeProperty kComplexProperties[] = {
    {"complex", "real", complex_real},
    {"complex", "imag", complex_imag},
};
// Built from the two tables above, which have static storage like this constant, so the reference
// returned by complex_native_class stays valid for the whole run.
constexpr NativeClass kComplexClass{"complex", kComplexMethods, kComplexProperties};

}  // namespace

const NativeClass& complex_native_class() { return kComplexClass; }

// The spec must be a string, and this is checked before the receiver is looked at. An empty spec
// gives the plain text; any other goes to py_format_builtin. Both results end up in a newly
// allocated string.
SlotValue builtin_format_slot(NativeRuntime& rt, Value self, Value spec) {
    auto text = native_expect_str(rt, spec);
    if (!text) return fail(std::move(text.error()));
    // The empty spec has its own branch so that the result matches str(): True gives the word
    // "True", and a string comes back with its text unchanged.
    if (text->empty()) {
        auto plain = number_str_text(rt, self);
        if (!plain) return fail(std::move(plain.error()));
        auto v = new_str(rt.heap(), std::move(*plain), rt.roots(), rt.meter());
        if (!v) return fail(std::move(v.error()));
        return std::optional(*v);
    }
    auto type = number_type_name(rt, self);
    if (!type) return fail(std::move(type.error()));
    MeterCharges charges(number_env(rt));
    auto r = py_format_builtin(rt.heap(), charges, self, *text, *type);
    if (!r) return fail(std::move(r.error()));
    auto v = new_str(rt.heap(), std::move(*r), rt.roots(), rt.meter());
    if (!v) return fail(std::move(v.error()));
    return std::optional(*v);
}

}  // namespace tw::py
