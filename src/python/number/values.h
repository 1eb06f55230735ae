// Numbers as Values: operands read from Values through the numeric view, kernel results made
// into Values (inline ints and floats, heap big ints and complex numbers), and the charges of the
// kernel against the machine's budgets.
#pragma once

#include <optional>
#include <string>

#include "python/heap/error.h"
#include "python/heap/value.h"
#include "python/number/complex.h"
#include "python/number/format_spec.h"
#include "python/number/number.h"

namespace tw {
class ResourceMeter;
}

namespace tw::py {

class Heap;
struct RootSource;

// The heap and budgets a number operation works in.
struct NumberEnv {
    Heap& heap;
    ResourceMeter& meter;
    RootSource* roots = nullptr;
};

// Work through the CPU budget; memory as a native allocation given back when the current
// native-call scope ends.
class MeterCharges final : public NumberCharges {
public:
    explicit MeterCharges(NumberEnv env) : env_(env) {}
    PyStatus charge_work(std::uint64_t units) override;
    PyStatus charge_memory(std::uint64_t bytes) override;

private:
    NumberEnv env_;
};

// Charges counted without touching the budgets, for work that has no other effect on the machine
// (no program code, no heap change): `commit` then charges the totals at once, which leaves the
// budgets as charging each in turn would have. A charge is refused as soon as the running totals
// would not fit what the budgets have left; the caller then does the work again with
// MeterCharges, which stops where the budgets say.
class TallyCharges final : public NumberCharges {
public:
    explicit TallyCharges(NumberEnv env);
    PyStatus charge_work(std::uint64_t units) override;
    PyStatus charge_memory(std::uint64_t bytes) override;
    // Charges the totals; false, with nothing charged, when they no longer fit.
    bool commit();

private:
    NumberEnv env_;
    std::uint64_t cpu_room_ = 0, memory_room_ = 0;
    std::uint64_t cpu_ = 0, memory_ = 0;
    bool memory_charged_ = false;
};

// An int Value: inline when it fits 64 bits, else a heap big integer.
PyResult<Value> new_int_value(NumberEnv env, const tw::BigInt& v);
PyResult<Value> new_int_value(NumberEnv env, tw::BigInt&& v);
PyResult<Value> new_complex_value(NumberEnv env, double re, double im);
// +, -, *, // and % of two ints of the int type, inline or heap outside the 64-bit range (two
// inline ones for +, - and * only), with the charges and result of the number kernel (a zero
// divisor excepted); nothing for every other pair and operator.
PyResult<std::optional<Value>> py_big_word_binary(NumberEnv env, BinaryOp op, const Value& a, const Value& b);
// The Value of a kernel result; nothing for "not handled".
PyResult<std::optional<Value>> number_value_to_py(NumberEnv env, NumberValue&& v);

// The kernel operand of a value: int and bool as Small, heap big ints and unsigned registered
// values as Big, floats as Float. Nothing for a value carrying a registered native kind (its own
// slots decide), a complex and every non-number.
std::optional<NumberOperand> numeric_operand(const Heap& heap, const Value& v);
// The complex-kernel operand of a value: integers and floats as reals (a big integer beyond
// the float range fails), complex numbers as complex; NotANumber for the rest and for registered
// kinds that derive from neither float nor complex.
PyResult<ComplexOperand> complex_operand(const Heap& heap, const Value& v);
// Whether a registered value formats with no format options as the float or complex number it
// holds rather than as its own str(): so for a kind that derives from neither float nor complex
// (a float32 0.1 is written 0.10000000149011612, as float() of it is); a kind that derives from
// one has its number's text as its str().
bool registered_formats_as_number(const Heap& heap, const Value& v);
// The tw::BigInt of an integer value (int, bool, heap big int, unsigned registered); nothing else.
std::optional<tw::BigInt> value_to_bigint(const Heap& heap, const Value& v);

// format(value, spec) for int, bool, float, complex and str values with a non-empty spec:
// the text, or the error of the format (TypeError for other values, naming `type_name`). The
// text's size bound (widths, precisions, the value's digits) is charged before it is made.
PyResult<std::string> py_format_builtin(const Heap& heap, NumberCharges& charges, const Value& v,
                                        std::string_view spec, std::string_view type_name);

// The (kind, real, imaginary) of a number for complex(): kind 0 real, 1 complex, 2 not a number.
struct ComplexParts {
    std::uint8_t kind = 2;
    double real = 0, imag = 0;
};
PyResult<ComplexParts> py_value_as_complex_parts(const Heap& heap, const Value& v);

struct NumericView;
// The exact order of two real numbers (integers of any size and floats): -1, 0 or 1, nothing
// when a NaN takes part. Neither view may be complex or empty.
std::optional<int> numeric_view_compare(const NumericView& a, const NumericView& b);
// The exact order of an int and a float: -1, 0 or 1, nothing when the float is a NaN.
std::optional<int> int_float_order(std::int64_t i, double f);
// Exact equality of two numbers of any kind (complex included).
bool numeric_view_eq(const NumericView& a, const NumericView& b);
// The hash of a number view.
std::int64_t py_hash_numeric(const NumericView& v);

// The content identity of a value without a heap identity (id() of immediates).
std::optional<std::int64_t> py_identity(const Value& v);

}  // namespace tw::py
