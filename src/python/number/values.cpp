/*
 * Turns numbers into interpreter values and back, and does the arithmetic, comparison, formatting
 * and hashing that need the heap or the resource meter. Integers that fit 64 bits stay inline in a
 * value and larger ones go to heap storage, so results are tested for the 64-bit range before a
 * heap int is made. Mixed operands are read through numeric views or operands, which may borrow
 * digits from the heap and so depend on the heap object staying alive. Work and memory are charged
 * before the result is built, either straight to the meter or to a tally that is applied later in
 * one commit. An empty optional mostly means that the value or operation is not handled here,
 * which callers must keep apart from an error.
 */
#include "python/number/values.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/sat.h"
#include "kernel/meter.h"
#include "python/heap/heap.h"
#include "python/number/hash.h"
#include "python/objects/descriptors.h"
#include "python/objects/value_access.h"

namespace tw::py {

PyStatus MeterCharges::charge_work(std::uint64_t units) { return python_charge_work(env_.meter, units); }

// The meter must accept the bytes before the heap records them, so a refused charge leaves the
// heap's record alone. The CPU charge comes last: when it fails, the memory stays charged and
// recorded.
PyStatus MeterCharges::charge_memory(std::uint64_t bytes) {
    if (!env_.meter.charge_memory(bytes)) return fail(PyError::resource(std::string(kMemoryLimitText)));
    env_.heap.record_native_charge(bytes);
    if (auto r = Heap::charge_object_cpu(bytes, env_.meter); !r) return r;
    return {};
}

// Takes a snapshot of the room left under each limit, and later charges count against that
// snapshot without touching the meter. The min keeps the unsigned subtraction at zero when usage
// is already past its limit: with a limit of 100 and 120 used, the room is 100 - 100 = 0.
TallyCharges::TallyCharges(NumberEnv env) : env_(env) {
    const ResourceMeter& m = env.meter;
    if (m.stop_reason()) return;  // every charge would fail: none is taken here
    const MachineLimits limits = m.limits();
    cpu_room_ = limits.cpu - std::min(limits.cpu, m.cpu_used());
    memory_room_ = limits.memory - std::min(limits.memory, m.memory_current());
}

namespace {
PyStatus tally_refused() { return fail(PyError::unsupported(std::string(kResourceLimitText))); }
}  // namespace

PyStatus TallyCharges::charge_work(std::uint64_t units) {
    // The tally never exceeds its room, so this subtraction cannot wrap. Adding units to the tally
    // first could overflow and let a huge charge through.
    if (units > cpu_room_ - cpu_) return tally_refused();
    cpu_ += units;
    return {};
}

// As MeterCharges: the bytes, and their CPU of one unit per 64 bytes.
PyStatus TallyCharges::charge_memory(std::uint64_t bytes) {
    // Both limits are tested before either total changes, so a refused charge leaves the tally as
    // it was. For 640 bytes the CPU part is 10 units.
    if (bytes > memory_room_ - memory_ || bytes / 64 > cpu_room_ - cpu_) return tally_refused();
    memory_ += bytes;
    cpu_ += bytes / 64;
    memory_charged_ = true;
    return {};
}

// Applies the whole tally to the meter or nothing at all. The room is worked out again from the
// meter's present usage, because other charges may have been made since the snapshot; false means
// that neither the meter nor the heap was changed.
bool TallyCharges::commit() {
    ResourceMeter& m = env_.meter;
    if (m.stop_reason() || cpu_ > m.limits().cpu - std::min(m.limits().cpu, m.cpu_used()) ||
        memory_ > m.limits().memory - std::min(m.limits().memory, m.memory_current()))
        return false;
    // The flag, not the total, decides: a memory charge of zero bytes still reaches the meter and
    // the heap's record.
    if (memory_charged_) {
        m.charge_memory(memory_);
        env_.heap.record_native_charge(memory_);
    }
    m.charge_cpu(cpu_);
    return true;
}

// Copies the digits, since the source is const. A value that fits 64 bits becomes an inline int
// and needs no heap storage, so it cannot fail.
PyResult<Value> new_int_value(NumberEnv env, const tw::BigInt& v) {
    if (auto s = v.to_i64()) return Value::from_int(*s);
    auto payload = env.heap.take_big_int();
    mpz_set(payload->get(), v.raw());
    return env.heap.allocate_big_int(BigIntPayload{std::move(payload)}, env.roots, env.meter);
}

// The digits move into the heap int: no copy.
PyResult<Value> new_int_value(NumberEnv env, tw::BigInt&& v) {
    if (auto s = v.to_i64()) return Value::from_int(*s);
    auto payload = env.heap.take_big_int();
    // After the swap the source owns the storage that came with the payload, so it can still be
    // destroyed normally, but its old value is gone.
    mpz_swap(payload->get(), v.raw());
    return env.heap.allocate_big_int(BigIntPayload{std::move(payload)}, env.roots, env.meter);
}

namespace {

// A plain int operand read in place: a heap int's digits, or an inline int in a limb kept here.
struct DirectInt {
    // Borrowed from the heap object and set when the operand is not a word; it is valid as long as
    // that object lives.
    mpz_srcptr z = nullptr;
    std::int64_t word = 0;
    bool is_word = false;
    mp_limb_t limb = 0;
    // Once filled by direct_mpz, this header points at the limb beside it, so the struct must not
    // be copied or moved while the GMP view is in use.
    mpz_t local;
};

// 2**63 is the first magnitude too large for a positive signed word, and also the exact magnitude
// of the smallest negative one.
constexpr std::uint64_t kSignBit = std::uint64_t(1) << 63;

// mpz_fits_slong_p, read in place.
[[gnu::always_inline]] inline bool fits_i64(mpz_srcptr z) {
    // GMP keeps the sign of the integer in the sign of its size field and the number of limbs in
    // its absolute value; zero has size 0.
    const int size = z->_mp_size;
    if (size == 0) return true;
    if (size > 1 || size < -1) return false;
    // The range is not symmetric: 2**63 does not fit, while -2**63 does, hence the strict test on
    // one side only.
    return size > 0 ? z->_mp_d[0] < kSignBit : z->_mp_d[0] <= kSignBit;
}

// The value of an integer that fits_i64.
[[gnu::always_inline]] inline std::int64_t to_i64(mpz_srcptr z) {
    if (z->_mp_size == 0) return 0;
    const std::uint64_t magnitude = z->_mp_d[0];
    // Negation is done on the unsigned magnitude, where it wraps by definition. For 2**63 it gives
    // 2**63 again, which converts to the smallest signed word without a signed overflow.
    return std::int64_t(z->_mp_size > 0 ? magnitude : 0 - magnitude);
}

// Reads `v` when it is an inline int or a heap int of the int type outside the 64-bit range (a
// heap int inside it is read as a word by the kernel: those are left to it).
[[gnu::always_inline]] inline bool read_direct_int(const Heap& heap, const Value& v, DirectInt& out) {
    if (v.is_int()) {
        out.is_word = true;
        out.word = v.as_int();
        return true;
    }
    const HeapSlot* s = heap.get_if_object(v);
    if (!s || s->type_id >= kFirstProgramType) return false;
    const auto* payload = std::get_if<BigIntPayload>(&s->object);
    if (!payload || fits_i64(payload->value->get())) return false;
    out.z = payload->value->get();
    return true;
}

// The operand as a GMP integer (a word in its own limb).
mpz_srcptr direct_mpz(DirectInt& x) {
    // The result may point into x, so x has to outlive every use of it. GMP reads it as a
    // constant, so it may be an input but never a destination.
    if (!x.is_word) return x.z;
    x.limb = x.word < 0 ? 0 - std::uint64_t(x.word) : std::uint64_t(x.word);
    return mpz_roinit_n(x.local, &x.limb, x.word < 0 ? -1 : x.word > 0 ? 1 : 0);
}

// Writes the integer of sign `negative` and magnitude `m` into `r`.
void set_u128(mpz_ptr r, bool negative, unsigned __int128 m) {
    // Asks for room for two limbs whose old contents are lost, so both are written even when the
    // value needs just one. The size must then leave out zero high limbs: a magnitude of 5 gives n
    // = 1, and 2**64 gives n = 2.
    mp_limb_t* d = mpz_limbs_write(r, 2);
    d[0] = mp_limb_t(m);
    d[1] = mp_limb_t(m >> 64);
    const int n = d[1] ? 2 : d[0] ? 1 : 0;
    mpz_limbs_finish(r, negative ? -n : n);
}

// The magnitude of an integer of at most two limbs.
[[gnu::always_inline]] inline unsigned __int128 magnitude_u128(mpz_srcptr z) {
    const int n = z->_mp_size < 0 ? -z->_mp_size : z->_mp_size;
    unsigned __int128 m = n > 0 ? z->_mp_d[0] : 0;
    if (n > 1) m |= static_cast<unsigned __int128>(z->_mp_d[1]) << 64;
    return m;
}

}  // namespace

// A shortcut for five operators on ints when the operands are words or large heap ints. Every
// empty answer is returned before the first charge, so the caller can hand the operation to the
// kernel without paying twice; after a charge the outcome is a value or an error.
PyResult<std::optional<Value>> py_big_word_binary(NumberEnv env, BinaryOp op, const Value& a, const Value& b) {
    using Answer = std::optional<Value>;
    if (op != BinaryOp::Add && op != BinaryOp::Subtract && op != BinaryOp::Multiply && op != BinaryOp::FloorDivide &&
        op != BinaryOp::Remainder)
        return Answer();
    DirectInt x, y;
    if (!read_direct_int(env.heap, a, x) || !read_direct_int(env.heap, b, y)) return Answer();
    const bool division = op == BinaryOp::FloorDivide || op == BinaryOp::Remainder;
    if (x.is_word && y.is_word) {
        // Two words: the kernel's word answer (no charge) unless the sum, difference or product
        // overflows, which then has the charge of two one-word operands and at most two limbs.
        if (division) return Answer();
        // Holds the exact result: the product of two words is at most 2**126 in magnitude, well
        // inside 128 bits. Adding 1 to 2**63 - 1 overflows narrow, while wide holds 2**63.
        __int128 wide;
        std::int64_t narrow;
        bool overflow;
        if (op == BinaryOp::Add) {
            overflow = __builtin_add_overflow(x.word, y.word, &narrow);
            wide = static_cast<__int128>(x.word) + y.word;
        } else if (op == BinaryOp::Subtract) {
            overflow = __builtin_sub_overflow(x.word, y.word, &narrow);
            wide = static_cast<__int128>(x.word) - y.word;
        } else {
            overflow = __builtin_mul_overflow(x.word, y.word, &narrow);
            wide = static_cast<__int128>(x.word) * y.word;
        }
        if (!overflow) return Answer(Value::from_int(narrow));
        if (auto c = python_charge_work(env.meter, py_int_binary_work(op, 1, 1)); !c) return fail(std::move(c.error()));
        Box<py::BigInt> box = env.heap.take_big_int();
        // The sign goes separately, so the magnitude is formed in unsigned arithmetic, as set_u128
        // expects.
        set_u128(box->get(), wide < 0, wide < 0 ? 0 - static_cast<unsigned __int128>(wide) : static_cast<unsigned __int128>(wide));
        auto v = env.heap.allocate_big_int(BigIntPayload{std::move(box)}, env.roots, env.meter);
        if (!v) return fail(std::move(v.error()));
        return Answer(*v);
    }
    // A zero divisor is the kernel's error, after its charge.
    if (division && y.is_word && y.word == 0) return Answer();
    // The cost depends on operand size in words, with an inline int counting as one. It is charged
    // before any storage is taken, so a refusal has nothing to give back.
    const std::uint64_t work =
        py_int_binary_work(op, x.is_word ? 1 : py_int_word_count(x.z), y.is_word ? 1 : py_int_word_count(y.z));
    if (auto c = python_charge_work(env.meter, work); !c) return fail(std::move(c.error()));
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // With y a word, x must be a heap int here, because two words were answered above; reading x.z
    // is therefore valid.
    if (division && y.is_word && y.word != kMin && mpz_size(x.z) <= 2) {
        // Two limbs by a word: the floor quotient and remainder in 128-bit arithmetic.
        const bool xneg = mpz_sgn(x.z) < 0, yneg = y.word < 0;
        const unsigned __int128 n = magnitude_u128(x.z);
        const std::uint64_t d = yneg ? 0 - std::uint64_t(y.word) : std::uint64_t(y.word);
        unsigned __int128 q = n / d;
        std::uint64_t r = std::uint64_t(n % d);
        // Unsigned division truncates toward zero, while Python rounds down. For -2**64 by 3, q is
        // 6148914691236517205 and r is 1; the signs differ, so q becomes 6148914691236517206 and r
        // becomes 3 - 1 = 2, giving a negative quotient and remainder 2.
        if (xneg != yneg && r != 0) {
            q += 1;
            r = d - r;
        }
        // The remainder takes the divisor's sign. It is smaller than d, which is below 2**63 here,
        // so both the cast and the negation fit a signed word.
        if (op == BinaryOp::Remainder) return Answer(Value::from_int(yneg ? -std::int64_t(r) : std::int64_t(r)));
        const bool qneg = xneg != yneg && q != 0;
        // A quotient back in the 64-bit range must become an inline int. For -2**64 by 2, q is
        // 2**63 and the result is the smallest word; for 2**64 by 2 the same q is one too large
        // and goes to the heap.
        if (q < kSignBit || (qneg && q == kSignBit))
            return Answer(Value::from_int(qneg ? std::int64_t(0 - std::uint64_t(q)) : std::int64_t(q)));
        Box<py::BigInt> box = env.heap.take_big_int();
        set_u128(box->get(), qneg, q);
        auto v = env.heap.allocate_big_int(BigIntPayload{std::move(box)}, env.roots, env.meter);
        if (!v) return fail(std::move(v.error()));
        return Answer(*v);
    }
    // The smallest word is kept out because its negation does not fit a signed word; it takes the
    // general GMP path below.
    if (op == BinaryOp::Remainder && y.is_word && y.word != kMin) {
        // A remainder by a word is a word.
        const std::int64_t word = y.word;
        // GMP returns a remainder from 0 up to the divisor's magnitude minus one. A negative
        // divisor needs it shifted to its own sign: with divisor -3 and m = 1 the answer is 1 - 3
        // = -2, while m = 0 stays 0.
        const auto m = std::int64_t(mpz_fdiv_ui(x.z, static_cast<unsigned long>(word < 0 ? -word : word)));
        return Answer(Value::from_int(word < 0 && m != 0 ? m + word : m));
    }
    // The result is made in the storage a freed heap int left.
    Box<py::BigInt> box = env.heap.take_big_int();
    mpz_ptr r = box->get();
    if (op == BinaryOp::FloorDivide && y.is_word && y.word != kMin) {
        // GMP's word division: the floor of big / -m is minus the ceiling of big / m.
        const std::int64_t word = y.word;
        if (word > 0) {
            mpz_fdiv_q_ui(r, x.z, static_cast<unsigned long>(word));
        } else {
            mpz_cdiv_q_ui(r, x.z, static_cast<unsigned long>(-word));
            mpz_neg(r, r);
        }
    } else if (!division && (x.is_word || y.is_word)) {
        // The big operand is passed first whatever its side, so the last argument says whether the
        // word stood on the left, which changes the result of a subtraction.
        py_int_big_word(r, op, x.is_word ? y.z : x.z, x.is_word ? x.word : y.word, x.is_word);
    } else {
        // What is left is two big operands, or a division whose dividend is a word or whose
        // divisor is the smallest word. The floor forms of GMP division match Python's rounding
        // and remainder sign.
        mpz_srcptr p = direct_mpz(x), q = direct_mpz(y);
        switch (op) {
            case BinaryOp::Add: mpz_add(r, p, q); break;
            case BinaryOp::Subtract: mpz_sub(r, p, q); break;
            case BinaryOp::Multiply: mpz_mul(r, p, q); break;
            case BinaryOp::FloorDivide: mpz_fdiv_q(r, p, q); break;
            default: mpz_fdiv_r(r, p, q); break;
        }
    }
    // Large operands can give a small result, as 2**64 - (2**64 - 5) gives 5. The value is read
    // before the box is handed back to the heap, because r points into that box.
    if (fits_i64(r)) {
        const Value small = Value::from_int(to_i64(r));
        env.heap.keep_big_int(std::move(box));
        return Answer(small);
    }
    auto v = env.heap.allocate_big_int(BigIntPayload{std::move(box)}, env.roots, env.meter);
    if (!v) return fail(std::move(v.error()));
    return Answer(*v);
}

PyResult<Value> new_complex_value(NumberEnv env, double re, double im) {
    return env.heap.allocate_object(HeapObject{ComplexPayload{re, im}}, env.roots, env.meter);
}

// An empty optional means the kernel did not handle the operation, while an error means that
// making the heap object failed. A Big value loses its digits to the heap, so v must not be read
// again.
PyResult<std::optional<Value>> number_value_to_py(NumberEnv env, NumberValue&& v) {
    switch (v.kind) {
        case NumberValue::NotHandled: return std::optional<Value>();
        case NumberValue::Small: return std::optional(Value::from_int(v.small));
        case NumberValue::Float: return std::optional(Value::from_float(v.real));
        case NumberValue::Big: {
            // The kernel made it Big because it does not fit 64 bits: the digits move to the heap.
            auto payload = env.heap.take_big_int();
            mpz_swap(payload->get(), v.big->raw());
            auto r = env.heap.allocate_big_int(BigIntPayload{std::move(payload)}, env.roots, env.meter);
            if (!r) return fail(std::move(r.error()));
            return std::optional(*r);
        }
        case NumberValue::Complex: {
            auto r = new_complex_value(env, v.real, v.imag);
            if (!r) return fail(std::move(r.error()));
            return std::optional(*r);
        }
    }
    return std::optional<Value>();
}

namespace {

// A registered value can be held inline or in a heap slot, so both forms are tested.
bool carries_registered_kind(const Heap& heap, const Value& v) {
    if (v.is_registered()) return true;
    const HeapSlot* s = heap.get_if_object(v);
    return s && s->kind() == HeapObjectKind::Registered;
}

// Whether a registered kind derives from float or complex, directly or through its bases.
bool kind_derives_from_float_or_complex(const ValueKindDef* kind, int depth = 0) {
    // The depth limit ends the walk through very deep or circular bases; anything beyond it counts
    // as not derived.
    if (!kind || depth > 16) return false;
    for (const ValueKindBase& b : kind->bases) {
        if (b.tag == ValueKindBase::Float || b.tag == ValueKindBase::Complex) return true;
        if (kind_derives_from_float_or_complex(b.kind, depth + 1)) return true;
    }
    return false;
}

}  // namespace

// Gives an owned copy of an integer that does not depend on the heap object. Floats, complex
// numbers and non-numbers give nothing, with no rounding or conversion tried.
std::optional<tw::BigInt> value_to_bigint(const Heap& heap, const Value& v) {
    const NumericView view = py_numeric_view(heap, v);
    switch (view.kind) {
        case NumericView::Small: return tw::BigInt(view.small);
        case NumericView::U64: return tw::BigInt::from_u64(view.u64);
        case NumericView::Big: {
            tw::BigInt out;
            mpz_set(out.raw(), view.big->get());
            return out;
        }
        default: return std::nullopt;
    }
}

// Tests the inline kinds first, as they need no heap lookup, then heap ints, and turns registered
// kinds away before the general view could read them as plain numbers.
std::optional<NumberOperand> numeric_operand(const Heap& heap, const Value& v) {
    if (v.is_int()) return NumberOperand::of_small(v.as_int());
    if (v.is_float()) return NumberOperand::of_float(v.as_float());
    if (v.is_bool()) return NumberOperand::of_small(v.as_bool());
    // A heap int (not a registered kind) is read in place: it outlives the operation.
    if (const HeapSlot* s = heap.get_if_object(v)) {
        if (const auto* b = std::get_if<BigIntPayload>(&s->object)) {
            // A heap int within the 64-bit range is passed on as a word, so a big operand taken
            // from a heap int here is truly outside that range.
            if (b->value->fits_i64()) return NumberOperand::of_small(b->value->to_i64());
            return NumberOperand::of_big_view(b->value->get());
        }
    }
    if (carries_registered_kind(heap, v)) return std::nullopt;
    const NumericView view = py_numeric_view(heap, v);
    switch (view.kind) {
        case NumericView::Small: return NumberOperand::of_small(view.small);
        case NumericView::Float: return NumberOperand::of_float(view.real);
        case NumericView::Big: return NumberOperand::of_big_view(view.big->get());
        // An unsigned word has no GMP digits to borrow, so this case builds an integer that the
        // operand owns.
        case NumericView::U64: return NumberOperand::of_big(*value_to_bigint(heap, v));
        default: return std::nullopt;
    }
}

// True for a registered kind whose scalar is a float or a complex number, unless the kind derives
// from float or complex.
bool registered_formats_as_number(const Heap& heap, const Value& v) {
    if (!carries_registered_kind(heap, v)) return false;
    auto parts = registered_scalar(heap, v);
    if (!parts || kind_derives_from_float_or_complex(parts->kind)) return false;
    const KindScalar& n = parts->number;
    return n.kind == KindScalar::Complex || (n.kind == KindScalar::Plain && n.plain.is_float());
}

// A default ComplexOperand means that v does not take part in complex arithmetic here, which is
// not an error. The error case is an integer too large for a double.
PyResult<ComplexOperand> complex_operand(const Heap& heap, const Value& v) {
    if (auto parts = registered_scalar(heap, v)) {
        if (!kind_derives_from_float_or_complex(parts->kind)) return ComplexOperand{};
        // A registered complex answers through its own slots, as a subclass of complex answers
        // before complex does.
        if (parts->number.kind == KindScalar::Complex) return ComplexOperand{};
    }
    const NumericView view = py_numeric_view(heap, v);
    switch (view.kind) {
        case NumericView::Small: return ComplexOperand::real(double(view.small));
        case NumericView::U64: return ComplexOperand::real(double(view.u64));
        case NumericView::Big: {
            auto d = bigint_to_double(view.big->get());
            if (!d) return fail(int_too_large_for_float());
            return ComplexOperand::real(*d);
        }
        case NumericView::Float: return ComplexOperand::real(view.real);
        case NumericView::Complex: return ComplexOperand::complex(view.real, view.imag);
        default: return ComplexOperand{};
    }
}

// Unlike complex_operand, this does not turn registered kinds away. The first member is 1 for a
// complex value and 0 for a real one, whose imaginary part is then 0; a value that is no number
// gives the default parts.
PyResult<ComplexParts> py_value_as_complex_parts(const Heap& heap, const Value& v) {
    const NumericView view = py_numeric_view(heap, v);
    switch (view.kind) {
        case NumericView::Small: return ComplexParts{0, double(view.small), 0};
        case NumericView::U64: return ComplexParts{0, double(view.u64), 0};
        case NumericView::Big: {
            auto d = bigint_to_double(view.big->get());
            if (!d) return fail(int_too_large_for_float());
            return ComplexParts{0, *d, 0};
        }
        case NumericView::Float: return ComplexParts{0, view.real, 0};
        case NumericView::Complex: return ComplexParts{1, view.real, view.imag};
        default: return ComplexParts{};
    }
}

namespace {

// An upper bound of the bytes a format can produce: padding (a fill is at most 4 bytes), the
// precision's digits, the value's own digits and a margin for signs, prefixes and separators.
std::uint64_t format_output_bound(const FormatResult<FormatSpec>& parsed, std::uint64_t value_bytes) {
    // Saturating arithmetic keeps a huge width or precision at the maximum instead of wrapping
    // round to a small charge. With no value bytes, width 1000 and precision 2, the bound is 400 +
    // 4000 + 4 = 4404.
    std::uint64_t bound = sat_add(value_bytes, 400);
    // Options that do not parse still give a bound, so the charge is made before the parse error
    // is reported.
    if (!parsed) return bound;
    bound = sat_add(bound, sat_mul(parsed->width, 4));
    bound = sat_add(bound, sat_mul(parsed->precision, 2));
    return bound;
}

std::uint64_t format_output_bound(std::string_view spec, std::uint64_t value_bytes) {
    return format_output_bound(FormatSpec::parse(spec, "", std::nullopt), value_bytes);
}

}  // namespace

// Charges for the largest possible output before making any text, so a huge width is refused
// before its padding is built. A refused charge therefore comes ahead of an error in the format
// options.
PyResult<std::string> py_format_builtin(const Heap& heap, NumberCharges& charges, const Value& v,
                                        std::string_view spec, std::string_view type_name) {
    if (v.is_float()) {
        // A float held in the value: the steps below for a float, without the views of the
        // other kinds.
        const FormatResult<FormatSpec> parsed = FormatSpec::parse(spec, "float", std::nullopt);
        // No value bytes are counted for a float: the fixed margin stands for its digits before
        // the point, of which a double has at most 309.
        const std::uint64_t bound = format_output_bound(parsed, 0);
        if (auto c = charges.charge_memory(bound); !c) return fail(std::move(c.error()));
        if (auto c = charges.charge_work(bound / 64 + 1); !c) return fail(std::move(c.error()));
        if (!parsed) return fail(parsed.error().to_py_error());
        FormatResult<std::string> text = format_float(v.as_float(), *parsed);
        if (!text) return fail(text.error().to_py_error());
        return std::move(*text);
    }
    FormatResult<std::string> r;
    const NumericView view = py_numeric_view(heap, v);
    std::uint64_t value_bytes = 0;
    // The size in base 2 is the number of bits, and binary is the longest text an integer can
    // have. Doubling it leaves room for separators between digits.
    if (view.kind == NumericView::Big) value_bytes = sat_mul(mpz_sizeinbase(view.big->get(), 2), 2);
    else if (auto text = str_view(heap, v); text && *text) value_bytes = (*text)->size();
    const bool integer = view.kind == NumericView::Small || view.kind == NumericView::U64 || view.kind == NumericView::Big;
    const std::string_view int_name = v.is_bool() ? "bool" : "int";
    // The format options of an integer, a float and a str are parsed once, for the bound and the
    // text (neither the default type nor the type name changes whether they parse or their numbers).
    std::optional<FormatResult<FormatSpec>> int_spec;
    if (integer) int_spec = FormatSpec::parse(spec, int_name, U'd');
    else if (view.kind == NumericView::Float) int_spec = FormatSpec::parse(spec, "float", std::nullopt);
    else if (value_bytes && view.kind != NumericView::Complex) int_spec = FormatSpec::parse(spec, "str", U's');
    const std::uint64_t bound = int_spec ? format_output_bound(*int_spec, value_bytes) : format_output_bound(spec, value_bytes);
    if (auto c = charges.charge_memory(bound); !c) return fail(std::move(c.error()));
    if (auto c = charges.charge_work(bound / 64 + 1); !c) return fail(std::move(c.error()));
    switch (view.kind) {
        case NumericView::Small:
        case NumericView::U64:
        case NumericView::Big:
            // Conversion to decimal costs more than the output's length suggests, so a big integer
            // pays extra work, whatever presentation type the options ask for.
            if (view.kind == NumericView::Big)
                if (auto c = charges.charge_work(decimal_text_units(mpz_sizeinbase(view.big->get(), 2))); !c)
                    return fail(std::move(c.error()));
            if (!*int_spec) return fail(int_spec->error().to_py_error());
            // Small integers are formatted from the word; the other two kinds go through an owned
            // big integer, which value_to_bigint always supplies for them.
            if (view.kind == NumericView::Small) r = format_integer(view.small, **int_spec, int_name);
            else r = format_integer(*value_to_bigint(heap, v), **int_spec, int_name);
            break;
        case NumericView::Float:
            if (!*int_spec) return fail(int_spec->error().to_py_error());
            r = format_float(view.real, **int_spec);
            break;
        case NumericView::Complex: r = format_complex(view.real, view.imag, spec); break;
        default: {
            auto text = str_view(heap, v);
            if (!text) return fail(std::move(text.error()));
            if (!*text)
                return fail(PyError::type_error(fmt::format("unsupported format string passed to {}.__format__", type_name)));
            if (!int_spec) r = py_format_str(**text, spec);
            else if (*int_spec) r = py_format_str(**text, **int_spec);
            else r = std::unexpected(int_spec->error());
        }
    }
    if (!r) return fail(r.error().to_py_error());
    return std::move(*r);
}

namespace {

bool is_integer_view(const NumericView& v) {
    return v.kind == NumericView::Small || v.kind == NumericView::Big || v.kind == NumericView::U64;
}

// The view must be an integer view: any kind other than Small and U64 is read through its big
// pointer.
void set_view(mpz_ptr out, const NumericView& v) {
    if (v.kind == NumericView::Small) mpz_set_si(out, long(v.small));
    else if (v.kind == NumericView::U64) mpz_set_ui(out, static_cast<unsigned long>(v.u64));
    else mpz_set(out, v.big->get());
}

// GMP comparisons promise just the sign of their result, so it is brought to -1, 0 or 1 before
// being negated or returned.
int sign_of(int c) { return (c > 0) - (c < 0); }

}  // namespace

// Orders a word against a float without rounding the word. Converting 2**53 + 1 to a double would
// give 2**53 and make the two look equal. A NaN has no order and gives nothing.
std::optional<int> int_float_order(std::int64_t i, double f) {
    if (std::isnan(f)) return std::nullopt;
    // A float of 2**63 or more in magnitude (infinities too) lies beyond every int.
    if (f >= 0x1p63) return -1;
    // Strict, unlike the test above, because -2**63 is itself a valid word; the two tests together
    // keep the cast below in range.
    if (f < -0x1p63) return 1;
    // Any other float's whole part is an int, and its fraction is exact.
    const double whole = std::trunc(f);
    const auto w = std::int64_t(whole);
    // Unequal whole parts settle the order. Otherwise the fraction does: 3 against 3.5 leaves 0.5
    // and gives -1, and -3 against -3.5 leaves -0.5 and gives 1.
    if (i != w) return i < w ? -1 : 1;
    const double fraction = f - whole;
    return (fraction < 0) - (fraction > 0);
}

// Gives -1, 0 or 1, or nothing when a NaN takes part. Each view must be an integer or a float,
// since any other kind would be read as a float; numeric_view_eq deals with complex views first.
std::optional<int> numeric_view_compare(const NumericView& a, const NumericView& b) {
    const bool ai = is_integer_view(a), bi = is_integer_view(b);
    if (ai && bi) {
        if (a.kind == NumericView::Small && b.kind == NumericView::Small) return (a.small > b.small) - (a.small < b.small);
        // In place, without copies of the digits.
        if (a.kind == NumericView::Big) {
            if (b.kind == NumericView::Big) return sign_of(mpz_cmp(a.big->get(), b.big->get()));
            if (b.kind == NumericView::Small) return sign_of(mpz_cmp_si(a.big->get(), long(b.small)));
            return sign_of(mpz_cmp_ui(a.big->get(), static_cast<unsigned long>(b.u64)));
        }
        if (b.kind == NumericView::Big) {
            // GMP wants the big integer on the left, so the operands are swapped and the sign is
            // turned back.
            if (a.kind == NumericView::Small) return -sign_of(mpz_cmp_si(b.big->get(), long(a.small)));
            return -sign_of(mpz_cmp_ui(b.big->get(), static_cast<unsigned long>(a.u64)));
        }
        // A word and an unsigned word (at least one of them U64).
        if (a.kind == NumericView::U64 && b.kind == NumericView::U64) return (a.u64 > b.u64) - (a.u64 < b.u64);
        // A negative word is settled before the cast, which would turn -1 into 2**64 - 1.
        if (a.kind == NumericView::Small) return a.small < 0 ? -1 : (std::uint64_t(a.small) > b.u64) - (std::uint64_t(a.small) < b.u64);
        return b.small < 0 ? 1 : (a.u64 > std::uint64_t(b.small)) - (a.u64 < std::uint64_t(b.small));
    }
    if (!ai && !bi) {
        if (std::isnan(a.real) || std::isnan(b.real)) return std::nullopt;
        return (a.real > b.real) - (a.real < b.real);
    }
    // The mixed case is worked out as integer against float, then negated when the float was on
    // the left.
    const NumericView& i = ai ? a : b;
    const double f = ai ? b.real : a.real;
    if (std::isnan(f)) return std::nullopt;
    if (i.kind == NumericView::Small) {
        const int c = *int_float_order(i.small, f);
        return ai ? c : -c;
    }
    tw::BigInt x;
    set_view(x.raw(), i);
    // GMP accepts infinities here but not a NaN, which is why NaN is turned away above.
    const int c = sign_of(mpz_cmp_d(x.raw(), f));  // integer against float
    return ai ? c : -c;
}

// A real number counts as complex with an imaginary part of 0. A NaN in either part makes the
// values unequal, even to themselves.
bool numeric_view_eq(const NumericView& a, const NumericView& b) {
    auto real_view = [](const NumericView& v, double x) {
        NumericView r;
        r.kind = NumericView::Float;
        r.real = x;
        return r;
    };
    if (a.kind == NumericView::Complex || b.kind == NumericView::Complex) {
        const double ai = a.kind == NumericView::Complex ? a.imag : 0.0;
        const double bi = b.kind == NumericView::Complex ? b.imag : 0.0;
        if (!(ai == bi)) return false;
        // The real parts go through the exact comparison, so the int 2**53 + 1 differs from the
        // complex number with real part 2**53.
        const NumericView ar = a.kind == NumericView::Complex ? real_view(a, a.real) : a;
        const NumericView br = b.kind == NumericView::Complex ? real_view(b, b.real) : b;
        const auto c = numeric_view_compare(ar, br);
        return c && *c == 0;
    }
    const auto c = numeric_view_compare(a, b);
    return c && *c == 0;
}

// Python needs equal numbers to hash alike across types, such as 1, 1.0 and 1+0j, so the functions
// for the separate kinds must agree wherever numeric_view_eq finds equality.
std::int64_t py_hash_numeric(const NumericView& v) {
    switch (v.kind) {
        case NumericView::Small: return py_hash_int(v.small);
        case NumericView::U64: return py_hash_u64(v.u64);
        case NumericView::Big: return py_hash_bigint(v.big->get());
        case NumericView::Float: return py_hash_float(v.real);
        case NumericView::Complex: return py_hash_complex(v.real, v.imag);
        default: return 0;
    }
}

// Builds an identity from a value's contents for kinds held without a heap object; the rest give
// nothing. A leading tag byte keeps kinds apart: True feeds 0, 1, while the int 1 feeds 1 and then
// eight bytes.
std::optional<std::int64_t> py_identity(const Value& v) {
    std::string fed;
    auto word = [&](std::uint64_t w) {
        // The lowest byte goes first, whatever the machine's byte order, so 258 is fed as 2, 1 and
        // six zeros.
        for (int i = 0; i < 8; ++i) fed.push_back(char((w >> (8 * i)) & 0xFF));
    };
    if (v.is_bool()) {
        fed.push_back(0);
        fed.push_back(char(v.as_bool()));
    } else if (v.is_int()) {
        fed.push_back(1);
        word(std::uint64_t(v.as_int()));
    } else if (v.is_float()) {
        fed.push_back(2);
        word(v.word0());
    } else if (v.is_none()) {
        fed.push_back(3);
    } else if (v.is_inline_str()) {
        fed.push_back(4);
        fed += v.inline_str();
        // The byte 0xFF cannot occur in valid UTF-8, so it marks the end of the text without
        // ambiguity.
        fed.push_back(char(0xFF));
    } else if (v.is_native()) {
        fed.push_back(5);
        word(v.native_index());
        fed.push_back(char(v.native_kind()));
    } else if (v.is_registered()) {
        fed.push_back(char(v.registered_kind()));
        word(v.registered_payload());
    } else {
        return std::nullopt;
    }
    return py_identity_from_bytes(fed);
}

}  // namespace tw::py
