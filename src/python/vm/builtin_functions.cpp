// The builtin functions for numbers, characters and representations (chr .. len), for iteration,
// ordering and aggregation (sorted .. next) and for introspection, attributes and scopes
// (dir .. vars). Iterable arguments are stepped item by item: enumerate and zip give lazy iterators.
#include "python/vm/slot_call.h"
#include "python/vm/builtin_functions.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <set>

#include "kernel/machine.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/objects/float_text.h"
#include "python/objects/instance.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"
#include "python/types/mapping_types.h"
#include "python/types/stream_types.h"
#include "python/vm/mapping_slots.h"
#include "python/vm/attributes.h"
#include "python/vm/call.h"
#include "python/vm/classes.h"
#include "python/vm/comparison.h"
#include "python/vm/dict_calls.h"
#include "python/vm/engine.h"
#include "python/vm/exceptions.h"
#include "python/vm/generators.h"
#include "python/vm/iterating_calls.h"
#include "python/vm/iteration.h"
#include "python/vm/protocols.h"
#include "python/vm/sequence_support.h"
#include "python/vm/native_calls.h"
#include "python/vm/native_runtime.h"
#include "python/vm/sequences.h"
#include "python/vm/try.h"

namespace tw::py::vm {

namespace {

using Args = NativeArgs;

// Both ends count as allowed, so arity("pow", a, 2, 3) passes two or three arguments. The name
// given here is also the key by which builtin_arity_error picks its wording, so it must match the
// spelling in the tables below.
PyStatus arity(std::string_view name, const Args& a, std::size_t lo, std::size_t hi) {
    if (a.size() < lo || a.size() > hi) return fail(builtin_arity_error(name, lo, hi, a.size()));
    return {};
}

// Builtins that name themselves with parentheses and count to their full parameter list: the
// most they take, and the text for too few arguments ("" when they take no fewer than the
// interpreter does).
struct CallStyle {
    std::string_view name;
    std::uint64_t most;
    std::string_view too_few;
};
// A row with an empty too_few has no text of its own for missing arguments, and such a call ends
// at the unsupported error. With sum and no arguments (lo = 1, n = 0) the row's fixed text is used
// as it stands.
constexpr CallStyle kCallStyle[] = {
    {"int", 2, ""},
    {"str", 3, ""},
    {"bytes", 3, ""},
    {"bytearray", 3, ""},
    {"property", 4, ""},
    {"complex", 2, ""},
    {"module", 2, "module() missing required argument 'name' (pos 1)"},
    {"sum", 2, "sum() takes at least 1 positional argument (0 given)"},
    {"enumerate", 2, "enumerate() missing required argument 'iterable'"},
    {"round", 2, "round() missing required argument 'number' (pos 1)"},
};
// These names are tested before anything else in builtin_arity_error, and their sentence ignores
// lo and hi: a name belongs here when one argument is the sole accepted count.
constexpr std::string_view kExactlyOne[] = {"abs", "all", "any", "ascii", "bin", "callable", "chr", "hash",
                                            "hex", "id", "len", "oct", "ord", "repr"};

}  // namespace

// Must be called with a count already known to be wrong, since nothing here compares n with the
// range first. The tests run from the most specific wording to the general sentence at the end and
// the first match returns, so a new special case has to stand before that last return.
PyError builtin_arity_error(std::string_view name, std::uint64_t lo, std::uint64_t hi, std::uint64_t n) {
    if (std::find(std::begin(kExactlyOne), std::end(kExactlyOne), name) != std::end(kExactlyOne))
        return PyError::type_error(fmt::format("{}() takes exactly one argument ({} given)", name, n));
    if (hi == 0) {
        if (name == "object") return PyError::type_error("object() takes no arguments");
        if (name == "globals" || name == "locals")
            return PyError::type_error(fmt::format("{}() takes no arguments ({} given)", name, n));
        // The names that reach this sentence are printed without parentheses, and ellipsis appears
        // under the name of its type.
        return PyError::type_error(fmt::format("{} takes no arguments", name == "ellipsis" ? "EllipsisType" : name));
    }
    // The limits 1 and 3 are written into the text and do not follow lo and hi. A change to the
    // accepted range of exec has to be repeated here.
    if (name == "exec")
        return PyError::type_error(fmt::format("exec() takes at {} positional argument{} ({} given)",
                                               n < lo ? "least 1" : "most 3", n < lo ? "" : "s", n));
    // The count includes the Quitter object itself as the first argument, hence n + 1: exit(1, 2)
    // reports that 3 were given.
    if (name == "exit")
        return PyError::type_error(
            fmt::format("Quitter.__call__() takes from 1 to 2 positional arguments but {} were given", n + 1));
    // A count of 2 or 3 matches none of these tests and runs on to the `known` check below.
    if (name == "pow") {
        if (n == 0) return PyError::type_error("pow() missing required argument 'base' (pos 1)");
        if (n == 1) return PyError::type_error("pow() missing required argument 'exp' (pos 2)");
        if (n > 3) return PyError::type_error(fmt::format("pow() takes at most 3 arguments ({} given)", n));
    }
    for (const CallStyle& c : kCallStyle) {
        if (c.name != name) continue;
        if (n < lo && !c.too_few.empty()) return PyError::type_error(std::string(c.too_few));
        // The limit compared here is the row's own, which may be larger than hi. A count above hi
        // but within c.most gets no text from the row and is answered by the unsupported error
        // after the loop.
        if (n > c.most) return PyError::type_error(fmt::format("{}() takes at most {} arguments ({} given)", name, c.most, n));
    }
    const bool known = name == "pow" || std::any_of(std::begin(kCallStyle), std::end(kCallStyle),
                                                    [&](const CallStyle& c) { return c.name == name; });
    // A name that has special texts but matched none of them is reported as unsupported, so that
    // it does not get the general sentence, whose form differs from the one these builtins use.
    if (known) return PyError::unsupported(fmt::format("expected {}..={} arguments, got {}", lo, hi, n));
    // For iter (1 to 2) three arguments give bound 2 and "iter expected at most 2 arguments, got
    // 3", and none give "iter expected at least 1 argument, got 0". For divmod lo equals hi, so
    // `which` is empty and one argument gives "divmod expected 2 arguments, got 1".
    const std::uint64_t bound = n > hi ? hi : lo;
    const std::string_view which = lo == hi ? "" : n > hi ? "at most " : "at least ";
    return PyError::type_error(fmt::format("{}{} expected {}{} argument{}, got {}", name, name == "super" ? "()" : "",
                                           which, bound, bound == 1 ? "" : "s", n));
}

namespace {

Interpreter& interpreter_of(RuntimeContext& ctx) { return *ctx.interpreter; }

// ---- numbers, characters and representations -------------------------------------------------

std::string utf8_of(std::uint32_t c) {
    // Nothing is checked here: callers must first rule out surrogates and values above 0x10FFFF.
    // For example 0xE9 is below 0x800 and becomes two bytes, 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
    std::string s;
    if (c < 0x80) s.push_back(char(c));
    else if (c < 0x800) s += {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
    else if (c < 0x10000) s += {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
    else s += {char(0xF0 | (c >> 18)), char(0x80 | ((c >> 12) & 0x3F)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
    return s;
}

PyResult<Value> builtin_chr(RuntimeContext& ctx, const Args& a) {
    TRY_DO(arity("chr", a, 1, 1));
    NumericView n = py_numeric_view(ctx.heap, a[0]);
    // A value with no integer view is converted by index_argument_value and the result is viewed
    // again. An integer skips the conversion, whatever its size.
    if (n.kind != NumericView::Small && n.kind != NumericView::Big && n.kind != NumericView::U64) {
        TRY_ASSIGN(integer, index_argument_value(ctx, a[0]));
        n = py_numeric_view(ctx.heap, integer);
    }
    if (n.kind != NumericView::Small) return fail(PyError::overflow_error("Python int too large to convert to C int"));
    const std::int64_t cp = n.small;
    // The C int range is tested before the range of characters, so the kind of error depends on
    // the size: chr(2**31) is an OverflowError, while chr(0x110000) is a ValueError.
    if (cp < INT32_MIN || cp > INT32_MAX) return fail(PyError::overflow_error("Python int too large to convert to C int"));
    // Surrogates have no UTF-8 form, and strings here are built as UTF-8, so they share the error
    // of values outside the range.
    if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return fail(PyError::value_error("chr() arg not in range(0x110000)"));
    return make_str(ctx, utf8_of(std::uint32_t(cp)));
}

// chr(x) of an int whose character is held in place; absent for every other value.
Value chr_in_place(Value x) {
    // Absent means that the short cut does not apply and is not an error. Bad values are left to
    // builtin_chr, which builds the exception, so the range test here has to agree with the one
    // there.
    if (!x.is_int()) return Value::absent();
    const std::int64_t cp = x.as_int();
    if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return Value::absent();
    return Value::try_inline_str(utf8_of(std::uint32_t(cp)));
}

// A str is measured in characters and a bytes or bytearray in bytes. Other values get a TypeError
// that names their type.
PyResult<Value> builtin_ord(RuntimeContext& ctx, const Args& a) {
    TRY_DO(arity("ord", a, 1, 1));
    if (auto s = exact_str_view(ctx.heap, a[0])) {
        std::size_t chars = 0;
        // Continuation bytes have the form 10xxxxxx, so counting the bytes that are not of that
        // form counts characters. An empty string counts 0 and is refused before its first byte is
        // read.
        for (unsigned char ch : *s) chars += (ch & 0xC0) != 0x80;
        if (chars != 1)
            return fail(PyError::type_error(
                fmt::format("ord() expected a character, but string of length {} found", chars)));
        std::uint32_t c = static_cast<unsigned char>((*s)[0]);
        if (s->size() > 1) {
            // The mask removes the length marker from the lead byte: 0x1F for two bytes, 0x0F for
            // three, 0x07 for four. For C3 A9 this leaves 3, and the loop gives (3 << 6) | 0x29 =
            // 0xE9, which is 233.
            c &= (0xFFu >> (s->size() + 1));
            for (std::size_t i = 1; i < s->size(); ++i) c = (c << 6) | (static_cast<unsigned char>((*s)[i]) & 0x3F);
        }
        return Value::from_int(c);
    }
    const HeapSlot* slot = ctx.heap.get_if_object(a[0]);
    const std::string* bytes = nullptr;
    if (slot) {
        // The pointer reaches into the heap object and copies nothing. type_name below runs just
        // in the case where no bytes were found, so it cannot disturb a pointer still in use.
        if (const auto* b = std::get_if<BytesPayload>(&slot->object)) bytes = &b->bytes;
        else if (const auto* ba = std::get_if<ByteArrayPayload>(&slot->object)) bytes = &ba->bytes;
    }
    if (!bytes) {
        TRY_ASSIGN(tn, type_name(ctx, a[0]));
        return fail(PyError::type_error(fmt::format("ord() expected string of length 1, but {} found", tn)));
    }
    if (bytes->size() != 1)
        return fail(PyError::type_error(
            fmt::format("ord() expected a character, but string of length {} found", bytes->size())));
    return Value::from_int(static_cast<unsigned char>((*bytes)[0]));
}

// base has to be 2, 8 or 16. Any other value would be named, prefixed and shifted as hexadecimal,
// and the digit mask base - 1 works for powers of two alone.
PyResult<Value> builtin_radix(RuntimeContext& ctx, const Args& a, int base) {
    TRY_DO(arity(base == 2 ? "bin" : base == 8 ? "oct" : "hex", a, 1, 1));
    NumericView n = py_numeric_view(ctx.heap, a[0]);
    if (n.kind != NumericView::Small && n.kind != NumericView::Big && n.kind != NumericView::U64) {
        TRY_ASSIGN(integer, index_argument_value(ctx, a[0]));
        n = py_numeric_view(ctx.heap, integer);
    }
    // A word is written here; a larger integer through a big integer.
    const bool word = n.kind == NumericView::Small;
    // Negating as an unsigned number keeps the smallest 64-bit integer correct: its magnitude,
    // 2^63, has no signed 64-bit form, but 0 - std::uint64_t(n.small) gives it exactly.
    const std::uint64_t magnitude = !word ? 0 : n.small < 0 ? 0 - std::uint64_t(n.small) : std::uint64_t(n.small);
    if (!word && n.kind != NumericView::U64 && n.kind != NumericView::Big)
        return fail(PyError::type_error("__index__ returned non-int"));
    // A big integer is copied before use, because mpz_abs further down writes in place and the
    // Python int behind n.big must keep its value.
    std::optional<BigInt> big;
    if (n.kind == NumericView::U64) mpz_import(big.emplace().get(), 1, -1, sizeof n.u64, 0, 0, &n.u64);
    else if (n.kind == NumericView::Big) mpz_set(big.emplace().get(), n.big->get());
    // The charge follows the length in binary plus three for the sign and prefix, whatever the
    // base: hex(255) is charged 8 + 3 = 11 units although it writes four characters. Zero has no
    // bits and is charged 3.
    std::uint64_t bits = word ? std::uint64_t(std::bit_width(magnitude)) : mpz_sgn(big->get()) == 0 ? 0 : mpz_sizeinbase(big->get(), 2);
    std::uint64_t total;
    if (__builtin_add_overflow(bits, std::uint64_t(3), &total))
        return fail(PyError::unsupported("integer representation is too large"));
    // Both charges are made before a digit is produced, so an integer too large for the budget is
    // refused before its text is allocated.
    TRY_DO(charge_native_memory(ctx, total));
    TRY_DO(python_charge_work(ctx.machine.meter, total));
    const char* prefix = base == 2 ? "0b" : base == 8 ? "0o" : "0x";
    if (word) {
        // Sign, prefix and at most 64 digits, written from the end.
        char text[67];
        char* p = std::end(text);
        // A digit is three bits in octal and four in hexadecimal, so mask and shift take digits
        // from the low end with no division. For hex(-10) the loop writes 'a', then 'x', '0' and
        // '-' are put in front, giving -0xa.
        const int shift = base == 2 ? 1 : base == 8 ? 3 : 4;
        std::uint64_t m = magnitude;
        // The body runs once even for a magnitude of 0, which is how bin(0) gets its single digit
        // and becomes 0b0.
        do {
            *--p = "0123456789abcdef"[m & std::uint64_t(base - 1)];
            m >>= shift;
        } while (m != 0);
        *--p = prefix[1];
        *--p = '0';
        if (n.small < 0) *--p = '-';
        const std::string_view written(p, std::size_t(std::end(text) - p));
        // Short texts are kept inside the Value and need no heap string. Longer ones go to
        // make_str.
        if (const Value held = Value::try_inline_str(written); held.is_present()) return held;
        return make_str(ctx, std::string(written));
    }
    BigInt& z = *big;
    const bool negative = mpz_sgn(z.get()) < 0;
    mpz_abs(z.get(), z.get());
    // The sign and the prefix, then the digits after them: the text is made once.
    std::string text(mpz_sizeinbase(z.get(), base) + 5, '\0');
    // The string has room for the sign, the two prefix characters and the terminator that
    // mpz_get_str writes. The resize below cuts it back to the characters really written.
    std::size_t at = 0;
    if (negative) text[at++] = '-';
    text[at++] = prefix[0];
    text[at++] = prefix[1];
    mpz_get_str(text.data() + at, base, z.get());
    text.resize(at + std::char_traits<char>::length(text.c_str() + at));
    return make_str(ctx, std::move(text));
}

// Takes the whole call and not just the positional values, because keywords are refused with a
// sentence of their own before the count is looked at.
PyResult<Value> builtin_format(RuntimeContext& ctx, const NativeCall& c) {
    const Args& a = c.positional;
    if (!c.keywords.empty()) return fail(PyError::type_error("format() takes no keyword arguments"));
    if (a.empty()) return fail(PyError::type_error("format expected at least 1 argument, got 0"));
    if (a.size() > 2) return fail(PyError::type_error(fmt::format("format expected at most 2 arguments, got {}", a.size())));
    std::string spec;
    if (a.size() == 2) {
        auto s = exact_str_view(ctx.heap, a[1]);
        if (!s) {
            TRY_ASSIGN(tn, type_name(ctx, a[1]));
            return fail(PyError::type_error(fmt::format("format() argument 2 must be str, not {}", tn)));
        }
        // The spec is copied into a local string, so it does not depend on the argument's storage
        // while format_field runs. With one argument it stays empty.
        spec = *s;
    }
    return format_field(ctx, a[0], -1, spec, false);
}

PyResult<Value> builtin_pow(RuntimeContext& ctx, const Args& a) {
    TRY_DO(arity("pow", a, 2, 3));
    // A third argument of None counts as left out, so pow(x, y, None) is the ordinary ** operator
    // with its full dispatch. The code below deals with integers alone.
    if (a.size() == 2 || a[2].is_none())
        return binary_operation(ctx, std::uint8_t(BinaryOperator::Pow), a[0], a[1], false);
    TRY_ASSIGN(base, pow_integer_operand(ctx, a[0]));
    TRY_ASSIGN(exponent, pow_integer_operand(ctx, a[1]));
    TRY_ASSIGN(modulus, pow_integer_operand(ctx, a[2]));
    auto to_mpz = [&](Value v, BigInt& z) {
        const NumericView n = py_numeric_view(ctx.heap, v);
        if (n.kind == NumericView::Small) mpz_set_si(z.get(), n.small);
        else if (n.kind == NumericView::U64) mpz_import(z.get(), 1, -1, sizeof n.u64, 0, 0, &n.u64);
        else mpz_set(z.get(), n.big->get());
    };
    BigInt b, e, m;
    to_mpz(base.integer, b), to_mpz(exponent.integer, e), to_mpz(modulus.integer, m);
    // Tested before the modulus is used: both mpz_invert and mpz_powm divide by it, and GMP aborts
    // the process on a division by zero instead of returning an error.
    if (mpz_sgn(m.get()) == 0) return fail(PyError::zero_division_error("pow() 3rd argument cannot be 0"));
    // The cost estimates stop at UINT64_MAX. If they wrapped round, a huge operand could yield a
    // small charge and pass the meter.
    auto sat_add = [](std::uint64_t x, std::uint64_t y) { return x > UINT64_MAX - y ? UINT64_MAX : x + y; };
    auto sat_mul = [](std::uint64_t x, std::uint64_t y) { return y && x > UINT64_MAX / y ? UINT64_MAX : x * y; };
    const std::uint64_t B = base.digits_bound, E = exponent.digits_bound, M = modulus.digits_bound;
    BigInt abs_m;
    mpz_abs(abs_m.get(), m.get());
    // A negative exponent becomes a positive one on the inverse of the base. For pow(3, -1, 7) the
    // inverse of 3 is 5, since 3 * 5 = 15 = 2 * 7 + 1, the exponent becomes 1 and the result is 5.
    // Without an inverse the call is a ValueError.
    if (mpz_sgn(e.get()) < 0) {
        if (mpz_invert(b.get(), b.get(), abs_m.get()) == 0)
            return fail(PyError::value_error("base is not invertible for the given modulus"));
        mpz_neg(e.get(), e.get());
    }
    // The estimate multiplies the size of base plus modulus by four times the size of the
    // exponent. The factor is at least 1, so an exponent with a size of 0 still pays for the
    // operands. It is charged before mpz_powm, which cannot be interrupted by the meter once it
    // runs.
    TRY_DO(python_charge_work(ctx.machine.meter, sat_mul(sat_add(B, M), std::max<std::uint64_t>(sat_mul(4, E), 1))));
    TRY_DO(charge_native_memory(ctx, std::max<std::uint64_t>(sat_mul(4, M), 1)));
    // The power is taken modulo the absolute value and moved afterwards: pow(2, 3, -5) first gives
    // 8 mod 5 = 3, then 3 + (-5) = -2. A remainder of 0 stays 0 for either sign.
    BigInt r;
    mpz_powm(r.get(), b.get(), e.get(), abs_m.get());
    // The result takes the modulus's sign: in (m, 0] for a negative modulus.
    if (mpz_sgn(m.get()) < 0 && mpz_sgn(r.get()) != 0) mpz_add(r.get(), r.get(), m.get());
    // A result that fits 64 bits goes back to the plain int form, and a heap object is made for
    // larger ones alone.
    if (r.fits_i64()) return Value::from_int(r.to_i64());
    return ctx.heap.allocate_object(BigIntPayload{Box<BigInt>::make(r)}, ctx.roots, ctx.machine.meter);
}

PyResult<Value> builtin_divmod(RuntimeContext& ctx, const Args& a) {
    TRY_DO(arity("divmod", a, 2, 2));
    // Unlike two-argument pow, which passes an operator code, divmod hands the dispatch its own
    // pair of slots, the direct one and the reflected one. Numbers and program classes thus take
    // the same route.
    static constexpr BinarySlotOperator kDivmod{"divmod()", DunderSlot::DivMod, DunderSlot::ReflectedDivMod};
    return py_binary_fallback(ctx, kDivmod, a[0], a[1]);
}

}  // namespace

// Turns what a __len__ returned into a plain int or the fitting exception. The order of tests
// decides the error: -2**70 is negative and so a ValueError, 2**70 is an OverflowError, and a
// float is a TypeError before its value matters.
PyResult<Value> checked_length(RuntimeContext& ctx, Value r) {
    const NumericView n = py_numeric_view(ctx.heap, r);
    if (r.is_float() || (n.kind != NumericView::Small && n.kind != NumericView::Big && n.kind != NumericView::U64)) {
        TRY_ASSIGN(tn, type_name(ctx, r));
        return fail(PyError::type_error(fmt::format("'{}' object cannot be interpreted as an integer", tn)));
    }
    if ((n.kind == NumericView::Small && n.small < 0) || (n.kind == NumericView::Big && mpz_sgn(n.big->get()) < 0))
        return fail(PyError::value_error("__len__() should return >= 0"));
    if (n.kind != NumericView::Small) return fail(PyError::overflow_error("cannot fit 'int' into an index-sized integer"));
    // A bool or an int subclass's instance counts as its plain int.
    return Value::from_int(n.small);
}

namespace {

// The sources are asked in turn and the first that answers wins: the array slot, the class's
// __len__, the builtin containers, the mapping slot, then bytes and bytearray. The result of a
// class's __len__ is the one that passes through checked_length, since a program may return
// anything from it.
PyResult<Value> builtin_len(RuntimeContext& ctx, const Args& a) {
    TRY_DO(arity("len", a, 1, 1));
    Value v = a[0];
    if (const HeapSlot* s = ctx.heap.get_if_object(v);
        s && s->kind() == HeapObjectKind::NativeObject && s->type_id == type_id(BuiltinType::Array)) {
        // numpy.ndarray: its __len__ slot (no class of a program answers for it, and it is no
        // builtin container: the two looks below find nothing and charge nothing).
        TRY_ASSIGN(array_len, invoke_slot(ctx, v, DunderSlot::Length));
        if (array_len) return *array_len;
    }
    // The class's __len__ (the class, then the method, rooted), remembered for the type.
    TRY_ASSIGN(method, class_dunder_of(ctx, v, DunderSlot::Length));
    if (method) {
        TRY_ASSIGN(r, call_immediate(ctx, *method, std::span<const Value>(&v, 1), {}));
        return checked_length(ctx, r);
    }
    // An empty result means that this look does not know the value, so the search goes on. A
    // failure is a real error and ends the call.
    TRY_ASSIGN(n, py_builtin_len(ctx, v));
    if (!n && ctx.heap.get_if_object(v)) {
        // Views, mapping proxies and the other mapping kinds answer through their slot.
        TRY_ASSIGN(mapped, call_mapping_slot(ctx, v, DunderSlot::Length, {}));
        if (mapped) return *mapped;
    }
    if (!n) {
        if (const HeapSlot* s = ctx.heap.get_if_object(v)) {
            // The length of bytes and bytearray is their number of bytes, with no decoding.
            if (const auto* b = std::get_if<BytesPayload>(&s->object)) n = b->bytes.size();
            else if (const auto* ba = std::get_if<ByteArrayPayload>(&s->object)) n = ba->bytes.size();
        }
    }
    if (!n) {
        TRY_ASSIGN(tn, type_name(ctx, v));
        return fail(PyError::type_error(fmt::format("object of type '{}' has no len()", tn)));
    }
    // Lengths are counted unsigned but a Python int is made from a signed 64-bit value. Without
    // this test a length above INT64_MAX would turn negative.
    if (*n > std::uint64_t(INT64_MAX)) return fail(PyError::overflow_error("length is too large"));
    return Value::from_int(std::int64_t(*n));
}

// ---- iteration, ordering and aggregation ----------------------------------------------------

PyResult<Value> builtin_sorted(RuntimeContext& ctx, const NativeCall& c) {
    // The iterable is the one positional argument; key and reverse are accepted by keyword alone.
    // Errors about keywords speak of sort(), since sorting a list is what takes them.
    TRY_DO(arity("sorted", c.positional, 1, 1));
    std::optional<Value> key, reverse_value;
    for (const auto& [name, v] : c.keywords) {
        // target points at the local variable the keyword fills, which lets one test below catch a
        // repeated name for both of them.
        std::optional<Value>* target = name == "key" ? &key : name == "reverse" ? &reverse_value : nullptr;
        if (!target)
            return fail(PyError::type_error(fmt::format("'{}' is an invalid keyword argument for sort()", name)));
        if (*target)
            return fail(PyError::type_error(fmt::format("sort() got multiple values for argument '{}'", name)));
        *target = v;
    }
    bool reverse = false;
    if (reverse_value) {
        // Any value may be given for reverse and its truth is used. This may run Python code and
        // fail, and it happens before the iterable is stepped.
        TRY_ASSIGN(t, truth(ctx, *reverse_value));
        reverse = t;
    }
    // Sorting works on a separate vector of the items, so the argument keeps its order, and that
    // vector is then moved into the new list.
    TRY_ASSIGN(items, materialize_iterable(ctx, c.positional[0]));
    EngineRuntime rt(ctx);
    TRY_DO(sort_values(rt, items, key.value_or(Value::absent()), reverse));
    return new_list(ctx, std::move(items));
}

// Steps the iterator of `iterable` item by item, one unit of work each, calling `body(item)` until
// it answers true or the items end; items that live on the heap stay rooted.
template <class Body>
PyStatus each_item(RuntimeContext& ctx, Value iterable, Body body) {
    // bytes and bytearray are read in place (a bytearray as it is at each step), charged as their
    // iterator's steps are.
    if (const HeapSlot* s = ctx.heap.get_if_object(iterable);
        s && (s->kind() == HeapObjectKind::Bytes || s->kind() == HeapObjectKind::ByteArray)) {
        ctx.heap.push_root(iterable);
        // The text is fetched again for each index, because body may run Python code that resizes
        // a bytearray. If it shrinks below i the walk ends; if it grows the new bytes are visited
        // too.
        for (std::size_t i = 0;; ++i) {
            const std::optional<IteratedText> text = iterated_text(ctx.heap, iterable);
            if (!text || i >= text->text.size()) return {};
            TRY_DO(python_charge_work(ctx.machine.meter, 2));
            TRY_ASSIGN(stop, body(Value::from_int(static_cast<unsigned char>(text->text[i]))));
            if (stop) return {};
        }
    }
    TRY_ASSIGN(it, get_iterator(ctx, iterable));
    ctx.heap.push_root(it);
    // A dict's keys, values or items are stepped without the general step's dispatch.
    const HeapSlot* its = ctx.heap.get_if_object(it);
    // The kind of an iterator does not change while it is stepped, so it is tested once outside
    // the loop. Both stepping functions give a result whose item is empty at the end.
    const bool dict_items = its && its->kind() == HeapObjectKind::DictIterator;
    for (;;) {
        TRY_ASSIGN(step, dict_items ? dict_iterator_next(ctx, it) : iterator_next(ctx, it));
        if (!step.item) return {};
        // The unit is charged after an item has arrived, so the step that finds the end costs
        // nothing here.
        TRY_DO(python_charge_work(ctx.machine.meter, 1));
        const Value item = *step.item;
        // Values that are not heap objects live inside the Value itself and need no root. The
        // others must survive whatever body allocates.
        if (item.is_object()) ctx.heap.push_root(item);
        TRY_ASSIGN(stop, body(item));
        if (stop) return {};
    }
}

// The positional arguments of a builtin whose parameters from `first` on may be given by keyword
// (`names`, in order): "{}() got an unexpected keyword argument '{}'", "argument for {}() given by
// name ('{}') and position ({})".
PyResult<Args> keywords_in_place(std::string_view fn, const NativeCall& c, std::size_t first,
                                 std::initializer_list<std::string_view> names) {
    // Works on a copy of the positional arguments and appends the keyword values to it. For sum(x,
    // start=5) first is 1 and names holds start, so 5 lands at index 1, just as in sum(x, 5).
    Args a = c.positional;
    if (c.keywords.empty()) return a;
    std::vector<std::optional<Value>> given(names.size());
    for (const auto& [k, v] : c.keywords) {
        const auto at = std::find(names.begin(), names.end(), k);
        if (at == names.end())
            return fail(PyError::type_error(fmt::format("{}() got an unexpected keyword argument '{}'", fn, k)));
        const std::size_t i = std::size_t(at - names.begin());
        // The parameter was already filled by position. In sum(x, 3, start=5) its index is 1 + 0
        // and two positions are taken, so the error names position 2, counted from one.
        if (first + i < a.size())
            return fail(PyError::type_error(
                fmt::format("argument for {}() given by name ('{}') and position ({})", fn, k, first + i + 1)));
        given[i] = v;
    }
    // Walks the parameters in their declared order, not in the order the keywords were written, so
    // the appended values keep their places.
    for (std::size_t i = 0; i < given.size(); ++i) {
        if (!given[i]) {
            if (first + i < a.size()) continue;
            // A gap before a given keyword cannot be left open, because the values after it would
            // move to the wrong position. enumerate(start=1) finds iterable empty and start given,
            // and so reports iterable as missing.
            if (std::any_of(given.begin() + std::ptrdiff_t(i), given.end(), [](const auto& g) { return g.has_value(); }))
                return fail(PyError::type_error(fmt::format("{}() missing required argument '{}'", fn, *(names.begin() + i))));
            // Nothing is given from here on, so the remaining parameters are simply left out.
            // Whether they may be is decided by the builtin's own count check.
            break;
        }
        if (first + i >= a.size()) a.push_back(*given[i]);
    }
    return a;
}

// min() or max() of a plain set, frozenset, list or tuple holding only inline ints, read in
// place: its iterator made as stepping it makes it, then the unit of each step at once (an int's
// comparison charges nothing). None, with nothing charged, for any other iterable.
PyResult<std::optional<Value>> minmax_of_ints(RuntimeContext& ctx, Value iterable, bool max) {
    const HeapSlot* s = ctx.heap.get_if_object(iterable);
    // A type outside the builtin range may be a subclass with its own __iter__, whose items need
    // not be those in storage. Reading in place would skip that method.
    if (!s || s->type_id >= kBuiltinTypeCount) return std::optional<Value>();
    std::uint64_t n = 0;
    std::int64_t best = 0;
    auto take = [&](const Value& v) {
        // A bool is not accepted here, since the answer is rebuilt from a 64-bit number:
        // max([True, 0]) has to return True and not 1, which the general steps do by keeping the
        // item itself.
        if (!v.is_int()) return false;
        const std::int64_t x = v.as_int();
        // The first item always sets best, so the starting value 0 never takes part: the maximum
        // of -3 and -7 is -3.
        if (n++ == 0 || (max ? x > best : x < best)) best = x;
        return true;
    };
    if (const SetTable* t = set_table_of(const_cast<HeapObject&>(s->object))) {
        // for_each_live offers no way to stop early, so the flag keeps take from running again
        // once an item that is no int has been met.
        bool ints = true;
        t->for_each_live([&](const SetSlot& e) { ints = ints && take(e.key); });
        if (!ints) return std::optional<Value>();
    } else if (s->kind() == HeapObjectKind::List || s->kind() == HeapObjectKind::Tuple) {
        for (const Value& v : std::span<const Value>(*sequence_items(s->object)))
            if (!take(v)) return std::optional<Value>();
    } else {
        return std::optional<Value>();
    }
    // An empty container is handed back to builtin_minmax, which knows whether a default was given
    // or the error is due.
    if (n == 0) return std::optional<Value>();
    TRY_ASSIGN(it, get_iterator(ctx, iterable));
    ctx.heap.push_root(it);
    TRY_DO(python_charge_work(ctx.machine.meter, n));
    return std::optional(Value::from_int(best));
}

PyResult<Value> builtin_minmax(RuntimeContext& ctx, const NativeCall& c, bool max) {
    const std::string_view name = max ? "max" : "min";
    // These point into the call's keywords. A null pointer means that the keyword was not given,
    // which keeps default=None apart from no default: the first returns None for an empty
    // iterable.
    const Value *key = nullptr, *dflt = nullptr;
    for (const auto& [k, v] : c.keywords) {
        if (k == "key") key = &v;
        else if (k == "default") dflt = &v;
        else return fail(PyError::type_error(fmt::format("{}() got an unexpected keyword argument '{}'", name, k)));
    }
    // key=None means the same as no key. Clearing the pointer also lets such a call use the
    // in-place reading of ints below.
    if (key && key->is_none()) key = nullptr;
    const Args& a = c.positional;
    if (a.empty()) return fail(PyError::type_error(fmt::format("{} expected at least 1 argument, got 0", name)));
    if (a.size() > 1 && dflt)
        return fail(PyError::type_error(
            fmt::format("Cannot specify a default for {}() with multiple positional arguments", name)));
    // The key of the best item is kept beside it, so the key function runs once for each item and
    // not again at each comparison.
    std::optional<Value> best, best_key;
    // A dict's get answers most keys without a call.
    const Value key_dict = key ? dict_get_receiver(ctx.heap, *key) : Value::absent();
    // Handles one item for both ways of calling. It answers false throughout, because each_item
    // takes true as a request to stop and a minimum or maximum needs all the items.
    auto consider = [&](Value item) -> PyResult<bool> {
        Value k = item;
        if (key) {
            std::optional<Value> known;
            if (key_dict.is_present()) {
                TRY_ASSIGN(found, dict_get_key(ctx, key_dict, item));
                known = found;
            }
            if (known) {
                k = *known;
            } else {
                // Reached when the key is no dict's get, or when dict_get_key gave no answer. The
                // key function is then called in the ordinary way with the item alone.
                TRY_ASSIGN(r, call_immediate(ctx, *key, std::span<const Value>(&item, 1), {}));
                k = r;
            }
            // A computed key may be held by nothing but these locals, and it has to outlive the
            // calls and comparisons for later items.
            ctx.heap.push_root(k);
        }
        // The first item is taken without a comparison, so a single item of a type that has no
        // ordering is still a valid answer.
        if (!best) {
            best = item, best_key = k;
            return false;
        }
        bool t;
        if (k.is_int() && best_key->is_int()) {
            // Two inline ints (counts, say): the comparison's exact order, which charges nothing,
            // and the truth of the bool it gives, read directly.
            t = max ? k.as_int() > best_key->as_int() : k.as_int() < best_key->as_int();
        } else {
            TRY_ASSIGN(r, compare_operation(ctx, std::uint8_t(max ? CompareOperator::Gt : CompareOperator::Lt), k, *best_key));
            TRY_ASSIGN(truth_of_r, truth(ctx, r));
            t = truth_of_r;
        }
        // The comparison is strict, so the first of equal items stays: max([1, 1.0]) compares 1.0
        // > 1, gets false and returns the int 1.
        if (t) best = item, best_key = k;
        return false;
    };
    // With a key the ints themselves are not what is compared, so reading them in place is limited
    // to calls without one.
    if (a.size() == 1 && !key) {
        TRY_ASSIGN(fast, minmax_of_ints(ctx, a[0], max));
        if (fast) return *fast;
    }
    if (a.size() == 1) {
        TRY_DO(each_item(ctx, a[0], consider));
    } else {
        // With several arguments the arguments are the items themselves. Each is charged the same
        // unit that each_item charges for a stepped item.
        for (const Value& item : a) {
            TRY_DO(python_charge_work(ctx.machine.meter, 1));
            TRY_DO(consider(item));
        }
    }
    if (best) return *best;
    // The default is used just when no item was seen, never as one more candidate.
    if (dflt) return *dflt;
    return fail(PyError::value_error(fmt::format("{}() iterable argument is empty", name)));
}

// Visits the items of a plain list, tuple, set or frozenset in place, in iteration order, until
// `f` answers false; false when it did or when `s` is none of these.
template <class F>
bool each_plain_item(const HeapSlot* s, F&& f) {
    if (!s || s->type_id >= kBuiltinTypeCount) return false;
    if (const SetTable* t = set_table_of(const_cast<HeapObject&>(s->object))) {
        bool all = true;
        // The walk itself cannot be cut short, but after the first refusal f is not called again.
        // Callers may therefore rely on f seeing no item after it answered false.
        t->for_each_live([&](const SetSlot& e) { all = all && f(e.key); });
        return all;
    }
    if (s->kind() != HeapObjectKind::List && s->kind() != HeapObjectKind::Tuple) return false;
    for (const Value& v : std::span<const Value>(*sequence_items(s->object)))
        if (!f(v)) return false;
    // An empty list or tuple answers true, as an empty set does above. Callers that need at least
    // one item have to count for themselves.
    return true;
}

// sum() of a plain list, tuple, set or frozenset of ints, bools and floats, read in place: its
// iterator made as stepping it makes it, then the unit of each step and the item's addition, as
// the steps would make them (adding such items runs no Python code, so the container cannot
// change; a start other than an int or a float may, and takes the general steps). While the total
// stays an int within 64 bits the units are charged all at once when the budget has room for them.
// False, with nothing charged, for any other iterable or start.
PyResult<bool> sum_in_place(RuntimeContext& ctx, Value iterable, Value start, SumTotal& total) {
    if (!start.is_int() && !start.is_float()) return false;
    const HeapSlot* s = ctx.heap.get_if_object(iterable);
    // Has a value when the running total is an int that fits 64 bits. With a float start the int
    // sum is off from the beginning and the scan merely checks the items.
    const std::optional<std::int64_t> first = total.int_total();
    bool ints = first.has_value();
    std::int64_t sum = first.value_or(0);
    std::uint64_t n = 0;
    // A true result also proves that s is not null, since each_plain_item refuses a null slot. The
    // kind tests after the scan depend on that.
    const bool numbers = each_plain_item(s, [&](const Value& v) {
        ++n;
        std::int64_t r;
        // A bool adds as 0 or 1, so [1, True, 2] from 0 gives 1, 2, 4. The sum is built in a local
        // copy: if it overflows, total is still at the start value and the second pass begins
        // afresh from there.
        if (ints && (v.is_int() || v.is_bool()) && !__builtin_add_overflow(sum, v.as_int(), &r)) [[likely]] {
            sum = r;
            return true;
        }
        // Once off, the int sum stays off for the rest of the scan. The remaining items are still
        // checked, because a single item that is no number sends the whole call to the general
        // steps.
        ints = false;
        return v.is_int() || v.is_bool() || v.is_float();
    });
    // A set's mixed numbers take the general steps.
    if (!numbers || (!ints && s->kind() != HeapObjectKind::List && s->kind() != HeapObjectKind::Tuple)) return false;
    // The decision is final from here on: charges begin with this iterator, so a later failure is
    // returned as an error and not as a false answer that would start the sum again.
    TRY_ASSIGN(it, get_iterator(ctx, iterable));
    ctx.heap.push_root(it);
    ResourceMeter& meter = ctx.machine.meter;
    if (ints) {
        // If the budget has no room for all n units they are charged one at a time, so the call
        // fails after as many units as stepping the items would have used.
        if (!meter.try_charge_cpu(n))
            for (std::uint64_t i = 0; i < n; ++i) TRY_DO(python_charge_work(meter, 1));
        total.set_int_total(sum);
        return true;
    }
    // An addition may make a big int, so the items are found again at each step.
    for (std::uint64_t i = 0; i < n; ++i) {
        // The slot and its items are looked up again on each pass, since adding may allocate on
        // the heap and a span from an earlier pass might no longer be good.
        const SequenceItems items = *sequence_items(ctx.heap.get_if_object(iterable)->object);
        // A float total takes the floats and ints that follow in one go.
        i = total.add_floats(meter, std::span<const Value>(items.data(), std::min<std::size_t>(items.size(), n)), i);
        // add_floats returns the index of the first item it did not take. If it took them all
        // nothing is left to add; otherwise that one item is added below and the loop moves past
        // it.
        if (i >= n || i >= items.size()) break;
        const Value item = items[i];
        TRY_DO(python_charge_work(meter, 1));
        TRY_DO(total.add(ctx, item));
    }
    return true;
}

PyResult<Value> builtin_sum(RuntimeContext& ctx, const Args& a) {
    TRY_DO(arity("sum", a, 1, 2));
    Value start = a.size() > 1 ? a[1] : Value::from_int(0);
    // A start that cannot be summed is refused before the iterable is touched, so no item is
    // consumed from an iterator in a call that cannot succeed.
    TRY_DO(SumTotal::check_start(ctx, start));
    SumTotal total(ctx, start);
    // The bytes of a bytes or bytearray at once, charged as `each_item` steps them.
    if (const std::optional<IteratedText> text = iterated_text(ctx.heap, a[0]);
        text && !text->str && total.add_bytes_at_once(ctx.machine.meter, text->text, 2))
        return total.result(ctx);
    // When this declines it has neither charged anything nor changed total, so the item by item
    // sum below starts from the same state.
    TRY_ASSIGN(in_place, sum_in_place(ctx, a[0], start, total));
    if (in_place) return total.result(ctx);
    TRY_DO(each_item(ctx, a[0], [&](Value item) -> PyResult<bool> {
        TRY_DO(total.add(ctx, item));
        return false;
    }));
    return total.result(ctx);
}

PyResult<Value> builtin_any_all(RuntimeContext& ctx, const Args& a, bool any) {
    TRY_DO(arity(any ? "any" : "all", a, 1, 1));
    bool found = false;
    TRY_DO(each_item(ctx, a[0], [&](Value v) -> PyResult<bool> {
        TRY_ASSIGN(t, truth(ctx, v));
        // any stops at the first true item and all at the first false one, and in both cases that
        // is an item whose truth equals the flag. The result is then True for any and False for
        // all. With no such item, as for an empty iterable, any gives False and all gives True.
        found = t == any;
        return found;
    }));
    return Value::from_bool(found ? any : !any);
}

// Whether an iterator's steps run no Python code (its items come from a builtin container, a
// range, a count, or enumerate and zip over such iterators): enumerate and zip over it step it
// themselves; over any other they are generators of the `_iteration` module.
bool is_plain_generator(const Heap& heap, Value it) {
    // Generators and coroutines share one heap kind, and the flag in their record tells them
    // apart. Coroutines are left out because they cannot be iterated.
    const HeapSlot* s = heap.get_if_object(it);
    return s && s->kind() == HeapObjectKind::Generator && !std::get<GeneratorPayload>(s->object).record->coroutine;
}

}  // namespace

// An unlisted kind answers false, which costs speed but not correctness: enumerate and zip then go
// through the helper function of the `_iteration` module. A kind may be added when stepping it can
// never call into a program's code.
bool steps_natively(const Heap& heap, Value it) {
    const HeapSlot* s = heap.get_if_object(it);
    if (!s || s->type_id >= kFirstProgramType) return false;
    switch (s->kind()) {
        case HeapObjectKind::ValuesIterator:
        case HeapObjectKind::SequenceIterator:
        case HeapObjectKind::RangeIterator:
        case HeapObjectKind::CountIterator: return true;
        case HeapObjectKind::ZipIterator: {
            // map() and filter() call their function, which may be written in Python.
            const auto& zip = std::get<ZipIteratorPayload>(s->object);
            // A zip object marked as fed has a generator among its sources, so stepping it runs
            // that generator's body.
            return !zip.fed && zip.mode == ZipIteratorPayload::kZip;
        }
        case HeapObjectKind::ReversedIterator: {
            // reversed() of a program class's sequence calls its __getitem__.
            const HeapSlot* src = heap.get_if_object(std::get<ReversedIteratorPayload>(s->object).source);
            // If the source is not found on the heap the answer is false as well, which leads to
            // the general route.
            return src && src->type_id < kFirstProgramType;
        }
        default: return false;
    }
}

namespace {

PyResult<Value> builtin_enumerate(RuntimeContext& ctx, const Args& a) {
    TRY_DO(arity("enumerate", a, 1, 2));
    Value start = Value::from_int(0);
    if (a.size() > 1) {
        const Value& s = a[1];
        if (s.is_int() || s.is_bool()) {
            // A bool start is turned into its plain int, so that numbering from True counts 1, 2,
            // 3 and does not yield True as the first index.
            start = Value::from_int(s.as_int());
        } else if (is_big_int(ctx.heap, s)) {
            start = s;
        } else {
            // __index__ is looked up on the class, as Python does for special methods, and s is
            // passed as its argument by hand. Values with no class from instance_class_value keep
            // index empty and get the TypeError.
            TRY_ASSIGN(cls, instance_class_value(ctx.heap, interpreter_of(ctx).types, s));
            std::optional<Value> index;
            if (cls) {
                TRY_ASSIGN(m, class_lookup(ctx, *cls, ctx.heap.symbols.intern_static("__index__")));
                if (m) {
                    TRY_ASSIGN(r, call_immediate(ctx, *m, std::span<const Value>(&s, 1), {}));
                    index = r;
                }
            }
            // The result of __index__ must itself be an integer. It is not converted a second
            // time.
            if (!index || !(index->is_int() || index->is_bool() || is_big_int(ctx.heap, *index))) {
                TRY_ASSIGN(tn, type_name(ctx, s));
                return fail(PyError::type_error(fmt::format("'{}' object cannot be interpreted as an integer", tn)));
            }
            start = index->is_bool() ? Value::from_int(index->as_int()) : *index;
        }
    }
    // start may be a big int on the heap, perhaps one that __index__ has just made, and
    // get_iterator may run Python code before anything else holds it.
    ctx.heap.push_root(start);
    TRY_ASSIGN(it, get_iterator(ctx, a[0]));
    ctx.heap.push_root(it);
    // enumerate is a zip iterator over a single source with a start value; zip passes an absent
    // start instead. The generator flag is set here because such a source has to be resumed, not
    // just read.
    if (steps_natively(ctx.heap, it) || is_plain_generator(ctx.heap, it))
        return ctx.heap.allocate_zip_iterator(start, &it, 1, is_plain_generator(ctx.heap, it), ctx.roots,
                                              ctx.machine.meter);
    TRY_ASSIGN(helper, iteration_module_function(ctx, IterationHelper::Enumerate));
    const Value args[] = {it, start};
    return call_immediate(ctx, helper, args, {});
}

// zip(): the iterators are taken at the call, their items in step one tuple at a time.
PyResult<Value> builtin_zip(RuntimeContext& ctx, const Args& a) {
    // The iterators of up to three arguments are held in place, without a vector of their own.
    std::array<Value, 3> few;
    std::vector<Value> iterators;
    // The same test decides where iterators are stored and from where they are read, so the loop
    // and both endings below must all go by `held`. With four arguments `few` stays unused.
    const bool held = a.size() <= few.size();
    if (!held) iterators.reserve(a.size());
    std::size_t n = 0;
    // The starting values suit zip() with no arguments: the loop does not run, native stays true
    // and a zip iterator with n = 0 is made.
    bool native = true, fed = false;
    for (const Value& v : a) {
        // A list or tuple of the builtin types: its iterator made as iter() makes it, and stepped
        // in place.
        if (const HeapSlot* s = ctx.heap.get_if_object(v);
            s && s->type_id < kFirstProgramType && (s->kind() == HeapObjectKind::List || s->kind() == HeapObjectKind::Tuple)) {
            TRY_ASSIGN(it, ctx.heap.allocate_sequence_iterator(v, ctx.roots, ctx.machine.meter));
            if (held) few[n++] = it;
            else iterators.push_back(it);
            // The flags need no update on this path: a sequence iterator steps natively and is no
            // generator, so neither of them would change.
            continue;
        }
        TRY_ASSIGN(it, get_iterator(ctx, v));
        ctx.heap.push_root(it);
        if (held) few[n++] = it;
        else iterators.push_back(it);
        const bool generator = is_plain_generator(ctx.heap, it);
        fed = fed || generator;
        // One iterator that is neither native nor a generator sends the whole zip to the helper
        // function, since a single zip iterator steps all its sources in the same way.
        native = native && (generator || steps_natively(ctx.heap, it));
    }
    if (native) {
        if (held)
            return ctx.heap.allocate_zip_iterator(Value::absent(), few.data(), n, fed, ctx.roots, ctx.machine.meter);
        // With more than three sources the payload is built from the vector. It carries the same
        // absent start and fed flag as the shorter form above.
        return ctx.heap.allocate_object(ZipIteratorPayload{Value::absent(), ValueList(iterators), {}, fed}, ctx.roots,
                                        ctx.machine.meter);
    }
    TRY_ASSIGN(helper, iteration_module_function(ctx, IterationHelper::Zip));
    return call_immediate(ctx, helper, held ? std::span<const Value>(few.data(), n) : std::span<const Value>(iterators), {});
}

PyResult<Value> builtin_iter(RuntimeContext& ctx, const Args& a) {
    TRY_DO(arity("iter", a, 1, 2));
    if (a.size() == 1 && is_stream_handle(a[0])) return a[0];  // a stream is its own iterator
    if (a.size() == 1) return get_iterator(ctx, a[0]);
    // The form with two arguments calls nothing yet. The callable and the value that ends the
    // iteration are stored in the new iterator, and the single check made now is that the first
    // can be called.
    TRY_ASSIGN(ok, is_callable(ctx, a[0]));
    if (!ok) return fail(PyError::type_error("iter(v, w): v must be callable"));
    return ctx.heap.allocate_object(CallableIteratorPayload{false, a[0], a[1]}, ctx.roots, ctx.machine.meter);
}

// next()'s answer when its iterator's __next__ failed with `e`: the default when one was given
// and `e` is a StopIteration (pending or as an error value; a pending one is cleared), else `e`.
PyResult<Value> next_or_default(RuntimeContext& ctx, PyError e, const Value* dflt) {
    // A pending exception is matched as an instance, so a subclass of StopIteration counts too.
    // The error value further down carries a class name, and that is compared for equality.
    if (dflt && e.is_raised_marker() && pending_exception_is_instance(interpreter_of(ctx), "StopIteration")) {
        ctx.exec.pending_exception.reset();
        return *dflt;
    }
    if (dflt && e.detail() && e.detail()->kind == ErrorKindTag::Exception && e.detail()->class_name == "StopIteration")
        return *dflt;
    return fail(std::move(e));
}

PyResult<Value> builtin_next(RuntimeContext& ctx, const Args& a) {
    if (a.empty()) return fail(PyError::type_error("next expected at least 1 argument, got 0"));
    if (a.size() > 2) return fail(PyError::type_error(fmt::format("next expected at most 2 arguments, got {}", a.size())));
    // Generators run through the engine's stepping; every other iterator through the protocol.
    const HeapSlot* slot = ctx.heap.get_if_object(a[0]);
    // A coroutine has the same heap kind as a generator, so it has to be refused here or it would
    // be resumed by the step below.
    if (slot && slot->kind() == HeapObjectKind::Generator && std::get<GeneratorPayload>(slot->object).record->coroutine)
        return fail(PyError::type_error("'coroutine' object is not an iterator"));
    // The two stepping functions give the same three outcomes: an error, an item, or nothing at
    // the end. next(it) resumes a generator with None as the value sent in.
    auto r = slot && slot->kind() == HeapObjectKind::Generator ? generator_step(ctx, a[0], Value::none())
                                                              : py_next(ctx, a[0]);
    // An iterator may end by raising StopIteration instead of giving an empty step. Sending errors
    // through next_or_default lets the default cover both ways of ending.
    if (!r) return next_or_default(ctx, std::move(r.error()), a.size() > 1 ? &a[1] : nullptr);
    if (*r) return **r;
    if (a.size() > 1) return a[1];
    return fail(stop_iteration_for(ctx, a[0]));
}

}  // namespace

// Runs next(it) for an instance of a program class without the general call. An empty result means
// that nothing was charged and the stack is as it was, so the general call can still be made;
// otherwise the call is finished, either with its value on the stack or with an error.
std::optional<PyResult<StepOutcome>> next_of_program_iterator(RuntimeContext& ctx, std::uint32_t npos) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    // Wrong counts are left to the general call, which words the error.
    if (npos == 0 || npos > 2) return std::nullopt;
    // The arguments are the last npos values and the callee lies just below them. With ten values
    // and npos = 2 the iterator is at 8, the default at 9 and the callee at 7.
    const std::uint64_t at = st.values.size() - npos;
    const Value it = st.values[at];
    const HeapSlot* s = heap.get_if_object(it);
    if (!s || s->kind() != HeapObjectKind::Object || s->type_id < kFirstProgramType) return std::nullopt;
    auto e = interpreter_of(ctx).types.slot(s->type_id, DunderSlot::Next);
    // A failed lookup is not reported from here. Like a slot that is no plain callable, it makes
    // this path step aside for the general call.
    if (!e || !*e || (*e)->kind != SlotKind::Callable) return std::nullopt;
    const Value fn = (*e)->value;
    const FunctionRecord* rec = exact_plain_record(heap, fn, 1);
    if (!rec) return std::nullopt;
    // The general call's charge for its arguments and its roots (the callee, a builtin, needs
    // none), the callee and the arguments then taken off the stack.
    if (auto c = python_charge_work(ctx.machine.meter, npos); !c) return PyResult<StepOutcome>(fail(std::move(c.error())));
    // The default is copied and rooted before the stack is cut, because after that its old place
    // no longer holds it.
    const Value dflt = npos > 1 ? st.values[at + 1] : Value::absent();
    heap.push_root(it);
    heap.push_root(dflt);
    // Cutting to at - 1 removes the callee along with its arguments, so the result pushed at the
    // end takes the callee's place.
    st.values.resize(at - 1);
    // The slot's function, rooted as the slot call roots it, run on the iterator.
    heap.push_root(fn);
    PyResult<Value> r = exact_plain_call(ctx, *rec, fn, std::span<const Value>(&it, 1));
    if (!r) [[unlikely]]
        r = next_or_default(ctx, std::move(r.error()), npos > 1 ? &dflt : nullptr);
    if (!r) return PyResult<StepOutcome>(fail(std::move(r.error())));
    st.values.push_back(*r);
    return PyResult<StepOutcome>(StepOutcome::of(StepOutcome::Next));
}

namespace {

// ---- introspection, attributes and scopes ----------------------------------------------------

// The scope global names of the innermost frame live in.
PyResult<Value> innermost_globals(RuntimeContext& ctx) {
    // Without a running frame there is no scope to ask. A frame that has no separate globals uses
    // its own scope for them.
    if (ctx.exec.frames.empty()) return fail(PyError::unsupported("global names require running Python code"));
    const Frame& f = ctx.exec.frames.back();
    return f.globals.is_present() ? f.globals : f.scope;
}

PyResult<Value> namespace_mapping(RuntimeContext& ctx, Value scope) {
    // A scope that is already a dict is returned as it is, so changes made through the result are
    // changes to the scope.
    if (const HeapSlot* s = ctx.heap.get_if_object(scope); s && dict_table_of(const_cast<HeapObject&>(s->object)))
        return scope;
    // Globals that stand for a dict: the dict itself.
    if (const Value dict = linked_dict_of(ctx.heap, scope); dict.is_present()) return dict;
    // The payload refers to the scope itself and no names are copied into it here.
    return ctx.heap.allocate_object(NamespaceDictPayload{0, scope}, ctx.roots, ctx.machine.meter);
}

// The names bound in a scope value (a namespace object, a module or a dict with str keys).
std::vector<std::string> scope_names(RuntimeContext& ctx, Value scope) {
    std::vector<std::string> out;
    const HeapSlot* s = ctx.heap.get_if_object(scope);
    if (!s) return out;
    // A module is followed to its namespace, and a namespace that stands for a dict to that dict.
    // Each step leads to another kind of object, and any other value gives an empty list.
    if (const auto* m = std::get_if<ModulePayload>(&s->object)) return scope_names(ctx, m->namespace_);
    if (const auto* n = std::get_if<NamespacePayload>(&s->object)) {
        if (n->scope->linked()) return scope_names(ctx, n->scope->linked_dict());
        for (const NamespaceEntry& e : n->scope->entries())
            if (e.value.is_present()) out.emplace_back(ctx.heap.symbols.name_of(e.symbol));
        return out;
    }
    if (const DictTable* t = dict_table_of(const_cast<HeapObject&>(s->object)))
        t->for_each_live([&](const DictSlot& d) {
            // Keys that are not strings are skipped, because a scope given as a dict may hold any
            // key while names are text.
            if (auto k = exact_str_view(ctx.heap, d.key)) out.emplace_back(*k);
        });
    return out;
}

PyResult<Value> builtin_locals(RuntimeContext& ctx) {
    // Searches from the innermost frame outward and answers from the first one that has fast
    // locals or a scope. If none fits, the globals are used.
    for (auto it = ctx.exec.frames.rbegin(); it != ctx.exec.frames.rend(); ++it) {
        const Frame& f = *it;
        if (f.fast_locals == 1 && f.code && f.code->local_names) {
            std::vector<std::pair<Value, Value>> pairs;
            const auto& names = *f.code->local_names;
            for (std::size_t i = 0; i < names.size(); ++i) {
                const std::size_t at = f.locals_base + i;
                // An absent value belongs to a local that is not bound at this moment, so its name
                // is left out. The bound on the index guards against reading past the end of the
                // shared array of locals.
                if (at >= ctx.exec.locals.size() || ctx.exec.locals[at].is_absent()) continue;
                TRY_ASSIGN(k, make_str(ctx, std::string(ctx.heap.symbols.name_of(Symbol(names[i])))));
                // Until new_dict runs, the new key is held by the pairs vector alone, which does
                // not keep it alive by itself.
                ctx.heap.push_root(k);
                pairs.emplace_back(k, ctx.exec.locals[at]);
            }
            // This is a new dict filled with the current values: storing into it does not change
            // the function's variables.
            return new_dict(ctx, pairs);
        }
        if (f.scope.is_present()) return namespace_mapping(ctx, f.scope);
    }
    TRY_ASSIGN(g, innermost_globals(ctx));
    return namespace_mapping(ctx, g);
}

PyResult<Value> names_list(RuntimeContext& ctx, std::vector<std::string> names) {
    // The charge counts the names before duplicates are removed, since all of them are sorted.
    TRY_DO(python_charge_work(ctx.machine.meter, names.size()));
    std::sort(names.begin(), names.end());
    // unique drops neighbours that are equal, so it depends on the sort before it: b, a, b becomes
    // a, b, b and then a, b.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::vector<Value> out;
    out.reserve(names.size());
    for (std::string& n : names) {
        TRY_ASSIGN(v, make_str(ctx, std::move(n)));
        ctx.heap.push_root(v);
        out.push_back(v);
    }
    return new_list(ctx, std::move(out));
}

void add_type_names(RuntimeContext& ctx, TypeId id, std::vector<std::string>& out) {
    const TypeRegistry& types = interpreter_of(ctx).types;
    auto rec = types.get(id);
    if (!rec) return;
    auto add = [&](const TypeRecord& r) {
        for (const NamespaceEntry& e : r.namespace_.entries()) out.emplace_back(ctx.heap.symbols.name_of(e.symbol));
    };
    // The type's own names are added first and then those along its MRO. The same name may be
    // added more than once, which is left to names_list to clean up. An id with no record adds
    // nothing.
    add(**rec);
    for (TypeId t : (*rec)->mro)
        if (auto r = types.get(t)) add(**r);
}

PyResult<Value> builtin_dir(RuntimeContext& ctx, const Args& a) {
    TRY_DO(arity("dir", a, 0, 1));
    if (a.empty()) {
        TRY_ASSIGN(g, innermost_globals(ctx));
        return names_list(ctx, scope_names(ctx, g));
    }
    const Value x = a[0];
    Interpreter& in = interpreter_of(ctx);
    const HeapSlot* slot = ctx.heap.get_if_object(x);
    TRY_ASSIGN(cls, instance_class_value(ctx.heap, in.types, x));
    // __dir__ is honoured for instances. For a class object the method found on it would be meant
    // for its instances, so classes go on to the listing below.
    if (cls && slot && slot->kind() != HeapObjectKind::Class) {
        TRY_ASSIGN(hook, class_lookup(ctx, *cls, ctx.heap.symbols.intern_static("__dir__")));
        if (hook) {
            TRY_ASSIGN(bound, load_attribute_optional(ctx, x, ctx.heap.symbols.intern_static("__dir__")));
            if (!bound) return fail(PyError::unsupported("__dir__ disappeared during lookup"));
            TRY_ASSIGN(result, call_immediate(ctx, *bound, {}, {}));
            TRY_ASSIGN(items, materialize_iterable(ctx, result));
            // The views refer to the text of the strings in items, so items has to stay unchanged
            // until the sorting is done.
            std::vector<std::pair<std::string_view, Value>> named;
            for (const Value& v : items) {
                auto s = exact_str_view(ctx.heap, v);
                if (!s) return fail(PyError::type_error("__dir__() must return strings"));
                named.emplace_back(*s, v);
            }
            TRY_DO(python_charge_work(ctx.machine.meter, named.size()));
            // Sorts by text but, unlike names_list, removes nothing: a name that __dir__ returned
            // twice appears twice, and equal names keep their order.
            std::stable_sort(named.begin(), named.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
            std::vector<Value> out;
            for (auto& [s, v] : named) out.push_back(v);
            return new_list(ctx, std::move(out));
        }
    }
    std::vector<std::string> names;
    // The tests run from the most specific kind of value to the general one. The native module has
    // to come first, because it is a handle without a heap object and would otherwise be listed by
    // its type.
    if (auto def = decode_native_handle(x); def && def->tag == DefinitionTag::Module && def->module) {
        for (const NativeFunction& f : def->module->functions) names.emplace_back(f.name);
        for (const NativeConstant& c : def->module->constants) names.emplace_back(c.name);
    } else if (slot && slot->kind() == HeapObjectKind::Module) {
        names = scope_names(ctx, x);
    } else if (slot && slot->kind() == HeapObjectKind::Class) {
        TRY_ASSIGN(n, class_attribute_names(ctx, x));
        names = std::move(n);
    } else if (cls && slot) {
        // An instance lists its own attributes and then those of its class. An attribute in both
        // places is reduced to one entry by names_list.
        TRY_ASSIGN(own, instance_attributes(ctx.heap, x));
        for (const NamespaceEntry& e : own) names.emplace_back(ctx.heap.symbols.name_of(e.symbol));
        TRY_ASSIGN(n, class_attribute_names(ctx, *cls));
        names.insert(names.end(), n.begin(), n.end());
    } else if (auto t = py_as_class(ctx, x); t && decode_native_handle(x)) {
        // A handle that stands for a type lists the names of that type itself. The last branch
        // handles plain values, such as dir(5), by the names of the type they belong to.
        add_type_names(ctx, *t, names);
    } else {
        TRY_ASSIGN(id, py_type_id_of(ctx.heap, in.types, x));
        add_type_names(ctx, id, names);
    }
    return names_list(ctx, std::move(names));
}

PyResult<Value> builtin_super(RuntimeContext& ctx, const Args& a) {
    TRY_DO(arity("super", a, 0, 2));
    if (a.empty()) {
        // super() without arguments takes its class and receiver from load_dunder_class. If that
        // gives nothing, the call is a RuntimeError, as in a function outside a class body.
        auto pair = load_dunder_class(ctx);
        if (!pair) return fail(PyError::runtime_error("super(): no arguments"));
        return ctx.heap.allocate_super(pair->first, pair->second, ctx.roots, ctx.machine.meter);
    }
    const HeapSlot* s = ctx.heap.get_if_object(a[0]);
    // The first argument is checked before the number of arguments, so super(5) is a TypeError
    // about its type. What passes but is not a program class with a second argument is reported as
    // unsupported.
    if (!py_as_class(ctx, a[0])) {
        TRY_ASSIGN(tn, type_name(ctx, a[0]));
        return fail(PyError::type_error(fmt::format("super() argument 1 must be a type, not {}", tn)));
    }
    if (a.size() != 2 || !s || s->kind() != HeapObjectKind::Class)
        return fail(PyError::unsupported("super() expects a class and instance"));
    return ctx.heap.allocate_super(a[0], a[1], ctx.roots, ctx.machine.meter);
}

PyResult<Value> builtin_set_del_attr(RuntimeContext& ctx, const Args& a, bool set) {
    // The count is checked here and not through arity, because setattr and delattr need an exact
    // number and have their own sentence: setattr(x, "a") gives "setattr expected 3 arguments, got
    // 2".
    const std::size_t want = set ? 3 : 2;
    if (a.size() != want)
        return fail(PyError::type_error(fmt::format("{} expected {} arguments, got {}", set ? "setattr" : "delattr", want, a.size())));
    auto name = exact_str_view(ctx.heap, a[1]);
    if (!name) {
        TRY_ASSIGN(tn, type_name(ctx, a[1]));
        return fail(PyError::type_error(fmt::format("attribute name must be string, not '{}'", tn)));
    }
    // The name may be new to the program, so it is interned with the meter at hand. This comes
    // after the type check, so that a name that is no str creates no symbol.
    TRY_ASSIGN(symbol, ctx.heap.symbols.intern(*name, ctx.machine.meter));
    if (set) {
        TRY_DO(store_attribute(ctx, a[0], symbol, a[2]));
    } else {
        TRY_DO(delete_attribute(ctx, a[0], symbol));
    }
    return Value::none();
}

PyResult<Value> builtin_vars(RuntimeContext& ctx, const Args& a) {
    TRY_DO(arity("vars", a, 0, 1));
    if (a.empty()) return builtin_locals(ctx);
    auto found = load_attribute_optional(ctx, a[0], ctx.heap.symbols.intern_static("__dict__"));
    if (!found) {
        // A missing __dict__ is reported as a TypeError about vars(). Any other error, such as one
        // raised inside a property, is passed on unchanged.
        if (found.error().kind() == ErrorKindTag::Exception && found.error().detail()->class_name == "AttributeError")
            return fail(PyError::type_error("vars() argument must have __dict__ attribute"));
        return fail(std::move(found.error()));
    }
    if (*found) return **found;
    // An instance whose class does not answer __dict__ yet: its own attributes, in storage order.
    TRY_ASSIGN(cls, instance_class_value(ctx.heap, interpreter_of(ctx).types, a[0]));
    const HeapSlot* slot = ctx.heap.get_if_object(a[0]);
    // What is left is limited to ordinary instances: a value with no class, another kind of object
    // or a class marked with fixed attributes gets the same TypeError.
    const ClassRecord* record = cls ? class_record_of(ctx.heap, *cls) : nullptr;
    if (!cls || !slot || slot->kind() != HeapObjectKind::Object || (record && record->fixed_attributes))
        return fail(PyError::type_error("vars() argument must have __dict__ attribute"));
    TRY_ASSIGN(own, instance_attributes(ctx.heap, a[0]));
    // The attributes are copied into a new dict, so on this path storing into the result does not
    // reach the instance.
    std::vector<std::pair<Value, Value>> pairs;
    for (const NamespaceEntry& e : own) {
        TRY_ASSIGN(k, make_str(ctx, std::string(ctx.heap.symbols.name_of(e.symbol))));
        ctx.heap.push_root(k);
        pairs.emplace_back(k, e.value);
    }
    return new_dict(ctx, pairs);
}

}  // namespace

// Gives the repr of an int, float, bool or None as text held inside the Value. Absent means that
// no such short form exists, either for this kind of value or because the text is too long, and
// the caller then takes its general path.
Value number_text_in_place(Value x) {
    if (x.is_int()) return inline_int_text(x.as_int());
    if (x.is_float()) return Value::try_inline_str(py_float_repr(x.as_float()));
    if (x.is_bool()) return Value::try_inline_str(x.as_bool() ? "True" : "False");
    if (x.is_none()) return Value::try_inline_str("None");
    return Value::absent();
}

namespace {
// repr(x) of an inline str of printable ASCII with no backslash whose quoted text is still inline:
// the text between the quotes repr picks ('"' only for a text holding a "'" and no '"'), nothing
// escaped; absent for every other value.
Value short_str_repr_in_place(Value x) {
    if (!x.is_inline_str()) return Value::absent();
    const std::string_view s = x.inline_str();
    // The two quotes count towards the limit. This test also keeps the writes into text below
    // within its kMaxInlineStr bytes.
    if (s.size() + 2 > kMaxInlineStr) return Value::absent();
    bool single = false, twice = false;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        // Control characters, backslashes and bytes above 0x7e may need escaping, which repr does
        // on the general path.
        if (u < 0x20 || u > 0x7e || c == '\\') return Value::absent();
        single |= c == '\'';
        twice |= c == '"';
    }
    // With both kinds of quote in the text one of them would have to be escaped, so this is left
    // to the general path as well.
    if (single && twice) return Value::absent();
    // The text it's is put in double quotes, while a text holding just a double quote, or no quote
    // at all, gets single ones.
    const char quote = single ? '"' : '\'';
    char text[kMaxInlineStr];
    text[0] = quote;
    std::memcpy(text + 1, s.data(), s.size());
    text[s.size() + 1] = quote;
    return Value::try_inline_str(std::string_view(text, s.size() + 2));
}
}  // namespace

bool builtin_text_of_one_in_loop(RuntimeContext& ctx, const Value* top, Value& result) {
    // top points just past the last value of the stack, so the argument is at -1 and the callee at
    // -2. Nothing is taken off the stack here: on true the caller has its answer in result, and on
    // false result is unchanged.
    const Value callee = top[-2], x = top[-1];
    if (!callee.is_native() || callee.native_kind() != NativeKind::Function ||
        callee.native_index() >= kBuiltinFunctionRows)
        return false;
    Value answer;
    switch (kBuiltinFunctions[callee.native_index()].id) {
        case kChrFunctionId: answer = chr_in_place(x); break;
        // Strings and the other inline values have separate short forms. If neither applies the
        // answer is absent and the general call is made.
        case kReprFunctionId: answer = x.is_inline_str() ? short_str_repr_in_place(x) : number_text_in_place(x); break;
        default: return false;
    }
    // The call's unit for its argument, made only when it is taken: a refused one is the general
    // call's.
    if (answer.is_absent() || !ctx.machine.meter.try_charge_cpu(1)) return false;
    result = answer;
    return true;
}

bool minmax_of_two_ints_in_loop(RuntimeContext& ctx, const Value* top, Value& result) {
    // These are the ids under which call_value_builtin runs min and max, and the two places have
    // to agree.
    constexpr std::uint32_t kMin = 18, kMax = 19;
    const Value callee = top[-3], a = top[-2], b = top[-1];
    if (!callee.is_native() || callee.native_kind() != NativeKind::Function ||
        callee.native_index() >= kBuiltinFunctionRows || !a.is_int() || !b.is_int())
        return false;
    const std::uint32_t id = kBuiltinFunctions[callee.native_index()].id;
    if (id != kMin && id != kMax) return false;
    // The first of equal ones, as min and max keep it. The call's unit per argument and
    // builtin_minmax's unit per item (two ints compare without a charge), made only when they
    // are all taken: a refused one is the general call's.
    const bool second = id == kMax ? b.as_int() > a.as_int() : b.as_int() < a.as_int();
    if (!ctx.machine.meter.try_charge_cpu(4)) return false;
    result = second ? b : a;
    return true;
}

// Maps the id of a builtin function to its implementation. The functions that accept keywords
// receive the whole call or the arguments arranged by keywords_in_place; the others are handed the
// positional values. An empty result means that the id is not handled here, which is different
// from an error.
std::optional<PyResult<Value>> call_value_builtin(RuntimeContext& ctx, std::uint32_t id, const NativeCall& call) {
    const Args& a = call.positional;
    switch (id) {
        case 5: return builtin_chr(ctx, a);
        case 6: return builtin_ord(ctx, a);
        case 7: return builtin_radix(ctx, a, 2);
        case 8: return builtin_radix(ctx, a, 8);
        case 9: return builtin_radix(ctx, a, 16);
        case 10: {
            // The function returns an optional around a PyResult, so each failure is passed on by
            // hand and comes back as a value that is present and holds the error.
            if (auto r = arity("repr", a, 1, 1); !r) return fail(std::move(r.error()));
            auto text = repr_text(ctx, a[0]);
            if (!text) return fail(std::move(text.error()));
            return make_str(ctx, std::move(*text));
        }
        case 11: return builtin_format(ctx, call);
        case 12: {
            if (auto r = arity("hash", a, 1, 1); !r) return fail(std::move(r.error()));
            auto h = hash_value(ctx, a[0]);
            if (!h) return fail(std::move(h.error()));
            // The hash is converted to a signed 64-bit number, so those with the top bit set show
            // as negative ints.
            return Value::from_int(std::int64_t(*h));
        }
        case 13: return builtin_dir(ctx, a);
        case 14:
        case 15: {
            if (auto r = arity(id == 14 ? "isinstance" : "issubclass", a, 2, 2); !r) return fail(std::move(r.error()));
            // The __subclasscheck__ hook of the second argument is asked first, and its answer is
            // final if there is one. An empty answer goes on to the ordinary check along the
            // classes.
            if (id == 15) {
                auto hooked = call_instance_check_hook(ctx, a[1], "__subclasscheck__", a[0]);
                if (!hooked) return fail(std::move(hooked.error()));
                if (*hooked) return Value::from_bool(**hooked);
            }
            auto r = id == 14 ? py_isinstance(ctx, a[0], a[1]) : py_issubclass(ctx, a[0], a[1]);
            if (!r) return fail(std::move(r.error()));
            return Value::from_bool(*r);
        }
        case 16: return builtin_len(ctx, a);
        case 17: return builtin_sorted(ctx, call);
        case 18: return builtin_minmax(ctx, call, false);
        case 19: return builtin_minmax(ctx, call, true);
        case 20: {
            // Keyword parameters begin at index 1 here, so the iterable of sum has to be given by
            // position. For enumerate they begin at 0 and both parameters may be named.
            auto args = keywords_in_place("sum", call, 1, {"start"});
            if (!args) return fail(std::move(args.error()));
            return builtin_sum(ctx, *args);
        }
        case 21: {
            if (auto r = arity("abs", a, 1, 1); !r) return fail(std::move(r.error()));
            return py_abs(ctx, a[0]);
        }
        case 22: return builtin_pow(ctx, a);
        case 23: return builtin_divmod(ctx, a);
        case 24: {
            if (auto r = arity("callable", a, 1, 1); !r) return fail(std::move(r.error()));
            auto r = is_callable(ctx, a[0]);
            if (!r) return fail(std::move(r.error()));
            return Value::from_bool(*r);
        }
        case 25: {
            auto args = keywords_in_place("enumerate", call, 0, {"iterable", "start"});
            if (!args) return fail(std::move(args.error()));
            return builtin_enumerate(ctx, *args);
        }
        case 26: return builtin_zip(ctx, a);
        // The last argument selects the function: true for any, false for all.
        case 27: return builtin_any_all(ctx, a, true);
        case 28: return builtin_any_all(ctx, a, false);
        case 29: return builtin_iter(ctx, a);
        case 30: return builtin_next(ctx, a);
        case 31: return builtin_super(ctx, a);
        case 32: return builtin_set_del_attr(ctx, a, true);
        case 33: return builtin_set_del_attr(ctx, a, false);
        case 34: {
            if (auto r = arity("globals", a, 0, 0); !r) return fail(std::move(r.error()));
            auto g = innermost_globals(ctx);
            if (!g) return fail(std::move(g.error()));
            return namespace_mapping(ctx, *g);
        }
        case 35: {
            // The check stands here because builtin_locals takes no arguments; vars() without an
            // argument calls the same function after a check of its own.
            if (auto r = arity("locals", a, 0, 0); !r) return fail(std::move(r.error()));
            return builtin_locals(ctx);
        }
        case 36: return builtin_vars(ctx, a);
        default: return std::nullopt;
    }
}

}  // namespace tw::py::vm
