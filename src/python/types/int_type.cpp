// The slot functions shared by bool, int and float (operators, ordering, hash) and the native
// methods and properties of int.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "python/heap/heap.h"
#include "python/number/hash.h"
#include "python/objects/truth.h"
#include "python/types/native_args.h"
#include "python/types/number_runtime.h"
#include "python/types/number_slots.h"

namespace tw::py {

namespace {

// Turns self into a number, runs the operator and converts the result back to a Value. An empty
// optional is not an error: it says this slot does not handle self, and the four unary slots below
// pass it on unchanged.
SlotValue unary(NativeRuntime& rt, Value self, UnaryOp op) {
    auto operand = numeric_operand(rt.heap(), self);
    if (!operand) return std::optional<Value>();
    MeterCharges charges(number_env(rt));
    auto r = py_int_unary_op(charges, std::move(*operand), op);
    if (!r) return fail(std::move(r.error()));
    return number_value_to_py(number_env(rt), std::move(*r));
}

// left and right are the operands in mathematical order, whichever of them owns the slot; the
// reflected slots swap before calling. Either one not being numeric gives the empty optional, so
// the operator is declined rather than failed.
SlotValue binary(NativeRuntime& rt, Value left, Value right, BinaryOp op) {
    auto a = numeric_operand(rt.heap(), left);
    if (!a) return std::optional<Value>();
    auto b = numeric_operand(rt.heap(), right);
    if (!b) return std::optional<Value>();
    MeterCharges charges(number_env(rt));
    auto r = py_number_binary_op(charges, std::move(*a), std::move(*b), op);
    if (!r) return fail(std::move(r.error()));
    return number_value_to_py(number_env(rt), std::move(*r));
}

PyResult<Value> new_tuple(NativeRuntime& rt, std::vector<Value> items) { return new_number_tuple(rt, std::move(items)); }

// Floor quotient and remainder come from two separate operations on the same operands, then are
// packed into a tuple. The first operation gets copies of a and b because the second still needs
// them and may consume them.
SlotValue divmod(NativeRuntime& rt, Value left, Value right) {
    auto a = numeric_operand(rt.heap(), left);
    if (!a) return std::optional<Value>();
    auto b = numeric_operand(rt.heap(), right);
    if (!b) return std::optional<Value>();
    MeterCharges charges(number_env(rt));
    auto q = py_number_binary_op(charges, *a, *b, BinaryOp::FloorDivide);
    if (!q) return fail(std::move(q.error()));
    // Both results have to be real numbers before the conversions, since **qv and **rv below read
    // the inner optional without testing it.
    if (q->kind == NumberValue::NotHandled) return std::optional<Value>();
    auto r = py_number_binary_op(charges, std::move(*a), std::move(*b), BinaryOp::Remainder);
    if (!r) return fail(std::move(r.error()));
    if (r->kind == NumberValue::NotHandled) return std::optional<Value>();
    auto qv = number_value_to_py(number_env(rt), std::move(*q));
    if (!qv) return fail(std::move(qv.error()));
    // Converting the remainder and building the tuple can allocate. The quotient is so far held
    // only by this local, so it is rooted first to survive a collection; the remainder is rooted
    // for the same reason before the tuple is made.
    rt.heap().push_root(**qv);
    auto rv = number_value_to_py(number_env(rt), std::move(*r));
    if (!rv) return fail(std::move(rv.error()));
    rt.heap().push_root(**rv);
    auto t = new_tuple(rt, {**qv, **rv});
    if (!t) return fail(std::move(t.error()));
    return std::optional(*t);
}

// The accepted orderings of a slot: bit 0 less, bit 1 equal, bit 2 greater.
SlotValue order(NativeRuntime& rt, Value self, Value other, unsigned accepted) {
    const NumericView a = py_numeric_view(rt.heap(), self), b = py_numeric_view(rt.heap(), other);
    if (a.kind == NumericView::None || b.kind == NumericView::None) return std::optional<Value>();
    const bool a_int = a.kind == NumericView::Small || a.kind == NumericView::Big || a.kind == NumericView::U64;
    const bool b_int = b.kind == NumericView::Small || b.kind == NumericView::Big || b.kind == NumericView::U64;
    // An int on the left is ordered only against another int, while a float on the left also takes
    // ints. So 1 < 2.5 is declined by this slot when self is the int, but 2.5 > 1 is answered when
    // self is the float. A complex on either side is declined.
    if (a_int ? !b_int : (a.kind != NumericView::Float || b.kind == NumericView::Complex))
        return std::optional<Value>();
    const auto c = numeric_view_compare(a, b);
    // Operands without an order, as a NaN is to every number, make all four comparisons False
    // instead of declining them.
    if (!c) return std::optional(Value::from_bool(false));
    // The comparison gives -1, 0 or 1, and adding 1 makes it a bit index. For 3 <= 3 it is 0, so
    // 0b011 >> 1 has its low bit set and the result is True; for 3 < 3 the mask 0b001 >> 1 is 0
    // and the result is False.
    return std::optional(Value::from_bool((accepted >> (*c + 1)) & 1));
}

}  // namespace

SlotValue numeric_pos(NativeRuntime& rt, Value self) { return unary(rt, self, UnaryOp::Positive); }
SlotValue numeric_neg(NativeRuntime& rt, Value self) { return unary(rt, self, UnaryOp::Negative); }
SlotValue numeric_invert(NativeRuntime& rt, Value self) { return unary(rt, self, UnaryOp::Invert); }
SlotValue numeric_abs(NativeRuntime& rt, Value self) { return unary(rt, self, UnaryOp::Absolute); }
// Addition has no swapped twin in this list, nor have multiplication and the bitwise and, xor and
// or: exchanging their operands leaves the numeric result the same.
SlotValue numeric_add(NativeRuntime& rt, Value s, Value o) { return binary(rt, s, o, BinaryOp::Add); }
SlotValue numeric_sub(NativeRuntime& rt, Value s, Value o) { return binary(rt, s, o, BinaryOp::Subtract); }
// In a reflected slot s is the right operand, so it is passed second: for 10 - x the slot of x
// receives s = x and o = 10 and must compute o - s. The other slots with an r before the operator
// name swap in the same way.
SlotValue numeric_rsub(NativeRuntime& rt, Value s, Value o) { return binary(rt, o, s, BinaryOp::Subtract); }
SlotValue numeric_mul(NativeRuntime& rt, Value s, Value o) { return binary(rt, s, o, BinaryOp::Multiply); }
SlotValue numeric_pow(NativeRuntime& rt, Value s, Value o) { return binary(rt, s, o, BinaryOp::Power); }
SlotValue numeric_rpow(NativeRuntime& rt, Value s, Value o) { return binary(rt, o, s, BinaryOp::Power); }
SlotValue numeric_truediv(NativeRuntime& rt, Value s, Value o) { return binary(rt, s, o, BinaryOp::Divide); }
SlotValue numeric_rtruediv(NativeRuntime& rt, Value s, Value o) { return binary(rt, o, s, BinaryOp::Divide); }
SlotValue numeric_floordiv(NativeRuntime& rt, Value s, Value o) { return binary(rt, s, o, BinaryOp::FloorDivide); }
SlotValue numeric_rfloordiv(NativeRuntime& rt, Value s, Value o) { return binary(rt, o, s, BinaryOp::FloorDivide); }
SlotValue numeric_mod(NativeRuntime& rt, Value s, Value o) { return binary(rt, s, o, BinaryOp::Remainder); }
SlotValue numeric_rmod(NativeRuntime& rt, Value s, Value o) { return binary(rt, o, s, BinaryOp::Remainder); }
SlotValue numeric_divmod(NativeRuntime& rt, Value s, Value o) { return divmod(rt, s, o); }
SlotValue numeric_rdivmod(NativeRuntime& rt, Value s, Value o) { return divmod(rt, o, s); }
SlotValue numeric_lshift(NativeRuntime& rt, Value s, Value o) { return binary(rt, s, o, BinaryOp::LeftShift); }
SlotValue numeric_rlshift(NativeRuntime& rt, Value s, Value o) { return binary(rt, o, s, BinaryOp::LeftShift); }
SlotValue numeric_rshift(NativeRuntime& rt, Value s, Value o) { return binary(rt, s, o, BinaryOp::RightShift); }
SlotValue numeric_rrshift(NativeRuntime& rt, Value s, Value o) { return binary(rt, o, s, BinaryOp::RightShift); }
SlotValue numeric_and(NativeRuntime& rt, Value s, Value o) { return binary(rt, s, o, BinaryOp::BitwiseAnd); }
SlotValue numeric_xor(NativeRuntime& rt, Value s, Value o) { return binary(rt, s, o, BinaryOp::BitwiseXor); }
SlotValue numeric_or(NativeRuntime& rt, Value s, Value o) { return binary(rt, s, o, BinaryOp::BitwiseOr); }
// The masks follow the bits of order: less is 1, equal is 2, greater is 4. The "or equal" forms
// just add the middle bit.
SlotValue numeric_lt(NativeRuntime& rt, Value s, Value o) { return order(rt, s, o, 0b001); }
SlotValue numeric_le(NativeRuntime& rt, Value s, Value o) { return order(rt, s, o, 0b011); }
SlotValue numeric_gt(NativeRuntime& rt, Value s, Value o) { return order(rt, s, o, 0b100); }
SlotValue numeric_ge(NativeRuntime& rt, Value s, Value o) { return order(rt, s, o, 0b110); }

// Hashes the numeric view, the same reading of the value that order compares by. A value without
// such a view gives the empty optional, not an error.
SlotValue numeric_hash(NativeRuntime& rt, Value self) {
    const NumericView v = py_numeric_view(rt.heap(), self);
    if (v.kind == NumericView::None) return std::optional<Value>();
    return std::optional(Value::from_int(py_hash_numeric(v)));
}

// ---- methods and properties of int ----------------------------------------------------------

PyResult<Value> number_real(NativeRuntime& rt, Value receiver) {
    // A bool has to become an int here: True.real is 1, not True. The test comes first so that the
    // fallthrough at the end cannot hand the bool itself back.
    if (receiver.is_bool()) return Value::from_int(receiver.as_bool());
    const NumericView v = py_numeric_view(rt.heap(), receiver);
    // A small integer is rebuilt as a plain int from its number; whatever is left, floats
    // included, is returned as the very same value without a new allocation.
    if (v.kind == NumericView::Small) return Value::from_int(v.small);
    return receiver;
}

// The zero has the receiver's own kind: 0.0 for a float, the int 0 otherwise.
PyResult<Value> number_imag(NativeRuntime& rt, Value receiver) {
    if (py_numeric_view(rt.heap(), receiver).kind == NumericView::Float) return Value::from_float(0.0);
    return Value::from_int(0);
}

// A real number is its own conjugate, so once the call is known to have no arguments the answer is
// that of number_real, including True becoming 1.
PyResult<Value> number_conjugate(NativeRuntime& rt, Value receiver, NativeCall call) {
    if (auto r = native_check_positional_arity(call.positional.size(), "conjugate", 0, 0); !r) return fail(std::move(r.error()));
    if (auto r = native_reject_keywords(!call.keywords.empty(), "conjugate"); !r) return fail(std::move(r.error()));
    return number_real(rt, receiver);
}

// The items move into the new tuple's payload. Heap values that only the caller holds should be
// rooted before the call, as divmod does, because allocating the tuple is itself a point where a
// collection may run.
PyResult<Value> new_number_tuple(NativeRuntime& rt, std::vector<Value> items) {
    const NumberEnv env = number_env(rt);
    return env.heap.allocate_object(HeapObject{TuplePayload{std::move(items)}}, env.roots, env.meter);
}

namespace {

// The TypeError for a method called on a receiver that is not an int, which happens when it is
// taken from the class and handed some other object.
PyError descriptor_error(std::string_view name, std::string_view type) {
    return PyError::type_error(fmt::format("descriptor '{}' requires a '{}' object", name, type));
}

// The keyword and positional checks of the argument-less int methods.
PyStatus no_arguments(const NativeCall& call, std::string_view name) {
    // Keywords are looked at first, so a call with both kinds of argument is reported for its
    // keywords. The name carries the type, giving for instance "int.bit_length() takes no
    // arguments (1 given)".
    if (!call.keywords.empty()) return fail(PyError::type_error(fmt::format("{}() takes no keyword arguments", name)));
    if (!call.positional.empty())
        return fail(PyError::type_error(fmt::format("{}() takes no arguments ({} given)", name, call.positional.size())));
    return {};
}

// None means the value does not read as an integer; the methods below turn that into
// descriptor_error.
std::optional<tw::BigInt> int_receiver(NativeRuntime& rt, Value v) { return value_to_bigint(rt.heap(), v); }

// An integer is itself over 1, so the receiver is not even read.
PyResult<Value> int_denominator(NativeRuntime&, Value) { return Value::from_int(1); }

PyResult<Value> int_bit_length(NativeRuntime& rt, Value receiver, NativeCall call) {
    if (auto r = no_arguments(call, "int.bit_length"); !r) return fail(std::move(r.error()));
    auto v = int_receiver(rt, receiver);
    if (!v) return fail(descriptor_error("bit_length", "int"));
    return Value::from_int(std::int64_t(v->bit_length()));
}

PyResult<Value> int_bit_count(NativeRuntime& rt, Value receiver, NativeCall call) {
    if (auto r = no_arguments(call, "int.bit_count"); !r) return fail(std::move(r.error()));
    auto v = int_receiver(rt, receiver);
    if (!v) return fail(descriptor_error("bit_count", "int"));
    // mpz_popcount does not count the bits of a negative number usefully, since it treats it as
    // having infinitely many ones, so the magnitude is counted: -5 becomes 5, which is 101 in
    // binary, and gives 2.
    tw::BigInt m = v->abs();
    return Value::from_int(std::int64_t(m.is_zero() ? 0 : mpz_popcount(m.raw())));
}

PyResult<Value> int_as_integer_ratio(NativeRuntime& rt, Value receiver, NativeCall call) {
    if (auto r = no_arguments(call, "int.as_integer_ratio"); !r) return fail(std::move(r.error()));
    // The converted integer is thrown away; the conversion serves only as the type test. The
    // numerator comes from number_real instead, so that True gives (1, 1).
    if (!int_receiver(rt, receiver)) return fail(descriptor_error("as_integer_ratio", "int"));
    auto real = number_real(rt, receiver);
    if (!real) return real;
    return new_tuple(rt, {*real, Value::from_int(1)});
}

PyResult<Value> int_is_integer(NativeRuntime& rt, Value receiver, NativeCall call) {
    if (auto r = no_arguments(call, "int.is_integer"); !r) return fail(std::move(r.error()));
    if (!int_receiver(rt, receiver)) return fail(descriptor_error("is_integer", "int"));
    return Value::from_bool(true);
}

// The (length or bytes, byteorder, signed) arguments of to_bytes and from_bytes.
struct BytesArguments {
    // Absent means "not passed", which differs from a passed None. It lets bytes_arguments notice
    // an argument given twice and leaves each default to the code that reads the field.
    Value first = Value::absent();
    Value byteorder = Value::absent();
    Value signed_flag = Value::absent();
};

// Sorts positional and keyword arguments into the three fields. `first` is the keyword name of the
// first parameter, "length" for to_bytes and "bytes" for from_bytes. A missing argument is not an
// error here; the caller decides whether it has a default.
PyResult<BytesArguments> bytes_arguments(const NativeCall& call, std::string_view name, std::string_view first) {
    const std::size_t total = call.positional.size() + call.keywords.size();
    if (total > 3)
        return fail(PyError::type_error(fmt::format("{}() takes at most 3 arguments ({} given)", name, total)));
    // Only the first two parameters may be positional, so three positional arguments pass the
    // total check above and are refused here; signed has to be named.
    if (call.positional.size() > 2)
        return fail(PyError::type_error(
            fmt::format("{}() takes at most 2 positional arguments ({} given)", name, call.positional.size())));
    BytesArguments out;
    if (!call.positional.empty()) out.first = call.positional[0];
    if (call.positional.size() > 1) out.byteorder = call.positional[1];
    for (const auto& [key, value] : call.keywords) {
        // Picks the field the keyword names, or null for an unknown name, which the next test
        // rejects.
        Value* slot = key == first ? &out.first : key == "byteorder" ? &out.byteorder : key == "signed" ? &out.signed_flag : nullptr;
        if (!slot)
            return fail(PyError::type_error(fmt::format("{}() got an unexpected keyword argument '{}'", name, key)));
        // The positional arguments are already stored, so a filled field means a second value for
        // the same parameter: to_bytes(2, length=2) is refused with name 'length' and position 1.
        if (slot->is_present()) {
            const int position = key == first ? 1 : key == "byteorder" ? 2 : 3;
            return fail(PyError::type_error(
                fmt::format("argument for {}() given by name ('{}') and position ({})", name, key, position)));
        }
        *slot = value;
    }
    return out;
}

// True for "little"; "big" by default.
PyResult<bool> little_endian(NativeRuntime& rt, Value byteorder, std::string_view name) {
    if (byteorder.is_absent()) return false;
    // str_view has two layers: the outer one is an error to pass on, the inner one is empty when
    // the value is not a str, which becomes the TypeError below.
    auto text = str_view(rt.heap(), byteorder);
    if (!text) return fail(std::move(text.error()));
    if (!*text) {
        auto type = number_type_name(rt, byteorder);
        if (!type) return fail(std::move(type.error()));
        return fail(PyError::type_error(fmt::format("{}() argument 'byteorder' must be str, not {}", name, *type)));
    }
    // The match is exact, so "Little" or an empty text is a ValueError.
    if (**text == "little") return true;
    if (**text == "big") return false;
    return fail(PyError::value_error("byteorder must be either 'little' or 'big'"));
}

// Any object is accepted and its truth decides, so signed=0 means unsigned; finding that truth can
// fail, and the error is passed on.
PyResult<bool> signed_argument(NativeRuntime& rt, Value flag) {
    if (flag.is_absent()) return false;
    return py_truth_of(rt, flag);
}

// Builds the number as little-endian bytes in the fewest bytes that hold it, turns them into two's
// complement if signed, checks them against the length, pads, and reverses for big-endian. Working
// from the low end keeps carry and padding simple. Example: -200 with length 2, big and signed
// goes C8, C8 00, 38 FF, and ends as FF 38.
PyResult<Value> int_to_bytes(NativeRuntime& rt, Value receiver, NativeCall call) {
    auto args = bytes_arguments(call, "to_bytes", "length");
    if (!args) return fail(std::move(args.error()));
    std::int64_t length = 1;
    if (args->first.is_present()) {
        // The outer result carries an error; an empty inner one means the object cannot serve as
        // an index, which is a TypeError naming its type.
        auto index = py_index_of(rt, args->first);
        if (!index) return fail(std::move(index.error()));
        auto& n = *index;
        if (!n) {
            auto type = number_type_name(rt, args->first);
            if (!type) return fail(std::move(type.error()));
            return fail(PyError::type_error(fmt::format("'{}' object cannot be interpreted as an integer", *type)));
        }
        auto small = n->to_i64();
        if (!small) return fail(PyError::overflow_error("Python int too large to convert to C ssize_t"));
        length = *small;
    }
    auto little = little_endian(rt, args->byteorder, "to_bytes");
    if (!little) return fail(std::move(little.error()));
    auto is_signed = signed_argument(rt, args->signed_flag);
    if (!is_signed) return fail(std::move(is_signed.error()));
    // Tested only after byteorder and signed have been read, so an invalid byteorder is reported
    // ahead of a negative length. The unsigned casts of length further down depend on this test.
    if (length < 0) return fail(PyError::value_error("length argument must be non-negative"));
    auto v = int_receiver(rt, receiver);
    if (!v) return fail(descriptor_error("to_bytes", "int"));
    const bool negative = v->sign() < 0;
    // Past this point a negative number implies signed, so the magnitude alone is enough to build
    // from.
    if (negative && !*is_signed) return fail(PyError::overflow_error("can't convert negative int to unsigned"));
    // Little-endian bytes of the magnitude, without leading zero bytes.
    tw::BigInt magnitude = v->abs();
    // Rounds the bits up to whole bytes: 255 has 8 bits and takes (8 + 7) / 8 = 1 byte, 256 has 9
    // and takes 2.
    std::string bytes((magnitude.bit_length() + 7) / 8, '\0');
    // Writes single bytes, least significant first. mpz_export is told no buffer size, so the
    // string must already be large enough for the whole magnitude.
    if (!bytes.empty()) mpz_export(bytes.data(), nullptr, -1, 1, 0, 0, magnitude.raw());
    if (*is_signed && !bytes.empty()) {
        const bool top = (static_cast<unsigned char>(bytes.back()) & 0x80) != 0;
        bool exact_power = false;
        // A magnitude of 80 followed by zero bytes below it is the one case where a negative
        // number fits although the top bit is taken: -128 is the single byte 80, while -129 needs
        // two.
        if (negative && top && static_cast<unsigned char>(bytes.back()) == 0x80)
            exact_power = std::all_of(bytes.begin(), bytes.end() - 1, [](char c) { return c == 0; });
        // Otherwise a set top bit would be read as the wrong sign. Signed 200 is C8, which alone
        // means -56, so it grows to C8 00.
        if (top && !exact_power) bytes.push_back('\0');
        if (negative) {
            unsigned carry = 1;
            for (char& c : bytes) {
                // Two's complement by inverting each byte and adding one, with the carry running
                // from the low byte up. For 00 01, which is 256, the bytes become 00 with carry 1
                // and then FE + 1 = FF, which is -256.
                const unsigned x = (~static_cast<unsigned char>(c) & 0xFF) + carry;
                c = char(x & 0xFF);
                carry = x >> 8;
            }
        }
    }
    // This comes after the sign step because that step may have added a byte: 200 fits length 1
    // unsigned but not signed.
    if (bytes.size() > std::uint64_t(length)) return fail(PyError::overflow_error("int too big to convert"));
    const NumberEnv env = number_env(rt);
    MeterCharges charges(env);
    // The length is the caller's choice and may be far larger than the number, so it is charged
    // before the resize; a refused charge ends the call with nothing of that size allocated.
    if (auto r = charges.charge_memory(std::uint64_t(length)); !r) return fail(std::move(r.error()));
    if (auto r = charges.charge_work(std::uint64_t(length)); !r) return fail(std::move(r.error()));
    // The new bytes go on the most significant end, which is still the back of the string. FF
    // extends a negative number and 00 any other without changing the value, so this has to happen
    // before the reversal.
    bytes.resize(std::size_t(length), negative && *is_signed ? char(0xFF) : '\0');
    if (!*little) std::reverse(bytes.begin(), bytes.end());
    return env.heap.allocate_object(HeapObject{BytesPayload{std::move(bytes)}}, env.roots, env.meter);
}

// The bytes of a from_bytes source: bytes or bytearray, or a list or tuple of ints in 0..255.
PyResult<std::string> source_bytes(NativeRuntime& rt, Value source) {
    const HeapSlot* slot = rt.heap().get_if_object(source);
    if (slot) {
        // Matching goes by payload and not by type id, so any object stored with one of these
        // payloads takes the direct path. The bytes are copied out, leaving the caller free to
        // reverse them.
        if (auto* b = std::get_if<BytesPayload>(&slot->object)) return b->bytes;
        if (auto* b = std::get_if<ByteArrayPayload>(&slot->object)) return b->bytes;
        std::optional<SequenceItems> items;
        if (auto* l = std::get_if<ListPayload>(&slot->object)) items = l->items;
        if (auto* t = std::get_if<TuplePayload>(&slot->object)) items = t->items;
        if (items) {
            std::string out;
            for (const Value& item : *items) {
                auto n = value_to_bigint(rt.heap(), item);
                if (!n) {
                    auto type = number_type_name(rt, item);
                    if (!type) return fail(std::move(type.error()));
                    return fail(PyError::type_error(fmt::format("'{}' object cannot be interpreted as an integer", *type)));
                }
                // An integer too wide for 64 bits counts as out of range, with the same ValueError
                // as -1 or 256.
                auto small = n->to_i64();
                // The message bytes() gives for the same items.
                if (!small || *small < 0 || *small > 255)
                    return fail(PyError::value_error("bytes must be in range(0, 256)"));
                out.push_back(char(*small));
            }
            return out;
        }
    }
    const NumericView view = py_numeric_view(rt.heap(), source);
    auto text = str_view(rt.heap(), source);
    if (!text) return fail(std::move(text.error()));
    // Numbers and strs are refused before bytes() is tried, because bytes() would give them
    // another meaning: bytes(5) is five zero bytes, not the byte 5.
    if (view.kind != NumericView::None || *text) {
        auto type = number_type_name(rt, source);
        if (!type) return fail(std::move(type.error()));
        return fail(PyError::type_error(fmt::format("cannot convert '{}' object to bytes", *type)));
    }
    // Any other source: what bytes() makes of it (an iterable of ints, __bytes__).
    const Value bytes_type = Value::native(NativeKind::BuiltinType, type_id(BuiltinType::Bytes));
    auto made = rt.call(bytes_type, std::span(&source, 1));
    if (!made) return fail(std::move(made.error()));
    // Nothing but this local holds the new object, so it is rooted while its content is read and
    // copied.
    rt.heap().push_root(*made);
    const HeapSlot* made_slot = rt.heap().get_if_object(*made);
    if (const auto* b = made_slot ? std::get_if<BytesPayload>(&made_slot->object) : nullptr) return b->bytes;
    return fail(PyError::type_error("bytes() gave a value that is not bytes"));
}

// The reverse of to_bytes: the source is brought into little-endian order, read as an unsigned
// number, and corrected for the sign. The cls argument is the class the method was called on.
PyResult<Value> int_from_bytes(NativeRuntime& rt, Value cls, NativeCall call) {
    auto args = bytes_arguments(call, "from_bytes", "bytes");
    if (!args) return fail(std::move(args.error()));
    if (args->first.is_absent())
        return fail(PyError::type_error("from_bytes() missing required argument 'bytes' (pos 1)"));
    // byteorder and signed are settled before the source is read, so their errors win over a bad
    // source and come before any call to bytes().
    auto little = little_endian(rt, args->byteorder, "from_bytes");
    if (!little) return fail(std::move(little.error()));
    auto is_signed = signed_argument(rt, args->signed_flag);
    if (!is_signed) return fail(std::move(is_signed.error()));
    auto bytes = source_bytes(rt, args->first);
    if (!bytes) return fail(std::move(bytes.error()));
    MeterCharges charges(number_env(rt));
    if (auto r = charges.charge_work(bytes->size()); !r) return fail(std::move(r.error()));
    // Both byte orders continue as little-endian; the sign test below relies on back() being the
    // most significant byte.
    if (!*little) std::reverse(bytes->begin(), bytes->end());
    tw::BigInt n;
    // An empty source skips the import and leaves n at zero.
    if (!bytes->empty()) mpz_import(n.raw(), bytes->size(), -1, 1, 0, 0, bytes->data());
    if (*is_signed && !bytes->empty() && (static_cast<unsigned char>(bytes->back()) & 0x80)) {
        // A set top bit means the unsigned reading is too large by 2 to the power of 8 times the
        // byte count. FF 38 reads as 65336, and 65336 - 65536 = -200.
        tw::BigInt power(1);
        mpz_mul_2exp(power.raw(), power.raw(), 8 * bytes->size());
        n = n - power;
    }
    auto made = new_int_value(number_env(rt), n);
    if (!made) return fail(std::move(made.error()));
    const Value value = *made;
    // A subclass's from_bytes: the class called with the integer.
    const Value int_type = Value::native(NativeKind::BuiltinType, type_id(BuiltinType::Int));
    if (cls.is_absent() || cls == int_type) return value;
    // Calling the class may run Python code and allocate, so the integer is rooted before it is
    // passed as the only argument. What the class returns is the result, whatever its type.
    rt.heap().push_root(value);
    return rt.call(cls, std::span(&value, 1));
}

constexpr NativeFunction kIntMethods[] = {
    {"int", "conjugate", nullptr, number_conjugate},
    {"int", "bit_length", nullptr, int_bit_length},
    {"int", "bit_count", nullptr, int_bit_count},
    {"int", "as_integer_ratio", nullptr, int_as_integer_ratio},
    {"int", "is_integer", nullptr, int_is_integer},
    {"int", "to_bytes", nullptr, int_to_bytes},
};
// real and numerator share one getter, as an integer's numerator is the integer itself; a bool
// therefore gives an int for both.
constexpr NativeProperty kIntProperties[] = {
    {"int", "real", number_real},
    {"int", "imag", number_imag},
    {"int", "numerator", number_real},
    {"int", "denominator", int_denominator},
};
constexpr NativeClass kIntClass{"int", kIntMethods, kIntProperties};
// Kept out of kIntMethods because it is attached as a class method: its first value is the class,
// not an int receiver.
constexpr NativeFunction kIntFromBytes{"int", "from_bytes", nullptr, int_from_bytes};

}  // namespace

// The table has static storage, so the reference stays valid for the whole run of the program.
const NativeClass& int_native_class() { return kIntClass; }

// Attaches the native tables of int, float and complex to their builtin type ids. int takes a
// second step because its from_bytes row goes through attach_class_method.
void attach_number_classes(TypeRegistry& registry, Symbols& symbols) {
    registry.attach_native_class(symbols, type_id(BuiltinType::Int), int_native_class());
    registry.attach_class_method(symbols, type_id(BuiltinType::Int), int_from_bytes_row());
    registry.attach_native_class(symbols, type_id(BuiltinType::Float), float_native_class());
    registry.attach_native_class(symbols, type_id(BuiltinType::Complex), complex_native_class());
}
const NativeFunction& int_from_bytes_row() { return kIntFromBytes; }

}  // namespace tw::py
