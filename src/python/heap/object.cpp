/*
 * Builds string payloads, turns big integers into decimal text and computes the modeled byte size
 * of heap objects. Sizes start from the 80-byte slot and grow with an object's contents through a
 * few checked helpers, so an overflowing sum comes back as an error result instead of a wrapped
 * number. Decimal conversion fills a buffer from its end towards its front, two digits at a time,
 * which avoids having to know the length beforehand. Nothing here keeps state between calls.
 */
#include "python/heap/object.h"

#include <cstring>

#include "base/utf8.h"

namespace tw::py {

HeapStr HeapStr::make(std::string text) {
    // Counted before the return statement because the braces there move `text` away first, and a
    // count taken after that would read a moved-from string.
    const std::uint64_t chars = utf8_code_points(text);
    // Spare capacity is trimmed once it passes a quarter of the text (and a few bytes), which
    // keeps the host's memory near the modeled size without copying every short text again.
    if (text.capacity() - text.size() > 32 + text.size() / 4) text.shrink_to_fit();
    return HeapStr{std::move(text), chars};
}

namespace {

constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The 19 decimal digits of v < 10**19, zero-padded, written backwards ending at `end`.
char* write_19_digits(char* end, std::uint64_t v) {
    // Nine pairs give 18 digits, and since v < 10**19 what is left is a single digit. Leading
    // zeros are kept: 5 becomes eighteen zeros and a 5, as needed for a piece that follows higher
    // digits.
    for (int i = 0; i < 9; ++i, v /= 100) {
        end -= 2;
        std::memcpy(end, kDigitPairs + (v % 100) * 2, 2);
    }
    *--end = char('0' + v);
    return end;
}

// The decimal digits of v, written backwards ending at `end`.
char* write_digits(char* end, std::uint64_t v) {
    // For 1234 the loop writes "34" and leaves 12, which the branch below writes as one pair. The
    // split at 10 avoids a leading zero, and v = 0 still yields "0".
    for (; v >= 100; v /= 100) {
        end -= 2;
        std::memcpy(end, kDigitPairs + (v % 100) * 2, 2);
    }
    if (v >= 10) {
        end -= 2;
        std::memcpy(end, kDigitPairs + v * 2, 2);
    } else {
        *--end = char('0' + v);
    }
    return end;
}

// v / 10**19, leaving v % 10**19 in `low`: one 128-bit division.
unsigned __int128 split_ten19(unsigned __int128 v, std::uint64_t& low) {
    constexpr std::uint64_t kTen19 = 10000000000000000000ull;
    const unsigned __int128 q = v / kTen19;
    // Multiplying back gives the remainder without a second division; it is below 10**19, so the
    // cast to 64 bits loses nothing.
    low = static_cast<std::uint64_t>(v - q * kTen19);
    return q;
}

}  // namespace

std::string BigInt::to_decimal() const {
    // Magnitudes of up to two 64-bit limbs (most ints just past the machine word): two divisions
    // by 10**19 split them into word-sized pieces, which is far cheaper than the general routine.
    if (GMP_LIMB_BITS == 64 && mpz_size(z_) <= 2) {
        constexpr std::uint64_t kTen19 = 10000000000000000000ull;
        // The limbs hold the magnitude only, the sign being added at the end. GMP returns 0 for a
        // limb index past the number's size, so one-limb values and zero need no case of their
        // own.
        unsigned __int128 v = (static_cast<unsigned __int128>(mpz_getlimbn(z_, 1)) << 64) | mpz_getlimbn(z_, 0);
        // The largest magnitude, 2**128 - 1, has 39 digits, so 40 characters with a sign fit.
        char buf[48];
        char* const end = buf + sizeof buf;
        char* p = end;
        if (v >= kTen19) {
            std::uint64_t low;
            v = split_ten19(v, low);
            p = write_19_digits(p, low);
            // The first quotient can reach about 3.4 * 10**19, which is too big for 64 bits, hence
            // a second split. After it v is at most 3, so the narrowing cast below is exact on
            // every path.
            if (v >= kTen19) {
                std::uint64_t mid;
                v = split_ten19(v, mid);
                p = write_19_digits(p, mid);
            }
        }
        p = write_digits(p, static_cast<std::uint64_t>(v));
        if (mpz_sgn(z_) < 0) *--p = '-';
        return std::string(p, end);
    }
    // mpz_sizeinbase leaves out the sign and the terminator, hence the 2. In base 10 it may also
    // be one too high, so the string is cut at the terminator afterwards.
    std::string out(mpz_sizeinbase(z_, 10) + 2, '\0');
    mpz_get_str(out.data(), 10, z_);
    out.resize(std::char_traits<char>::length(out.data()));
    return out;
}

namespace {

// a + b * c with overflow detection.
bool add_mul(std::uint64_t& acc, std::uint64_t b, std::uint64_t c) {
    // Returns true on success. A failed addition still stores the wrapped sum in `acc`, so callers
    // must drop it on false.
    std::uint64_t p;
    return !__builtin_mul_overflow(b, c, &p) && !__builtin_add_overflow(acc, p, &acc);
}

// Three values give 80 + 3 * 24 = 152.
PyResult<std::uint64_t> values_size(std::uint64_t n) {
    std::uint64_t acc = kSlotBytes;
    if (!add_mul(acc, n, kValueSlotBytes)) return fail(PyError::unsupported("modeled object size overflow"));
    return acc;
}

// 80 + 24 * (a + b + ...), every step checked.
PyResult<std::uint64_t> counted_size(std::initializer_list<std::uint64_t> counts) {
    std::uint64_t n = 0;
    for (std::uint64_t c : counts)
        if (__builtin_add_overflow(n, c, &n)) return fail(PyError::unsupported("modeled object size overflow"));
    // The sum may fit while 24 times it does not, so values_size checks again.
    return values_size(n);
}

}  // namespace

PyResult<std::uint64_t> list_modeled_size(std::uint64_t items) { return values_size(items); }

// The checked route small_counted_size takes once any count reaches 2**40.
PyResult<std::uint64_t> counted_size_of_few(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d,
                                            std::uint64_t e) {
    return counted_size({a, b, c, d, e});
}

// Every fixed result other than the bare slot equals 80 plus one to four 24-byte units: 104, 128,
// 152 or 176.
PyResult<std::uint64_t> modeled_size(const HeapObject& o) {
    auto overflow = [] { return PyError::unsupported("modeled object size overflow"); };
    std::uint64_t acc = kSlotBytes;
    switch (kind_of(o)) {
        case HeapObjectKind::Object: return kSlotBytes;
        case HeapObjectKind::Str:
            // length() is in bytes, not code points: ten two-byte characters add 20.
            if (__builtin_add_overflow(acc, std::get<HeapStr>(o).length(), &acc)) return fail(overflow());
            return acc;
        case HeapObjectKind::Bytes:
            if (__builtin_add_overflow(acc, std::get<BytesPayload>(o).bytes.size(), &acc))
                return fail(overflow());
            return acc;
        case HeapObjectKind::ByteArray:
            if (__builtin_add_overflow(acc, std::get<ByteArrayPayload>(o).bytes.size(), &acc))
                return fail(overflow());
            return acc;
        case HeapObjectKind::Exception:
        case HeapObjectKind::List:
        case HeapObjectKind::Tuple: return values_size(sequence_items(o)->size());
        case HeapObjectKind::Slice: return 152;
        case HeapObjectKind::Dict:
            acc += kTableBoxBytes;
            // Charged by `live_count`, not by the room the table has allocated.
            if (!add_mul(acc, std::get<DictPayload>(o).table->live_count, kDictEntryBytes))
                return fail(overflow());
            return acc;
        case HeapObjectKind::DefaultDict: {
            std::uint64_t n = std::get<DefaultDictPayload>(o).table->live_count, entries;
            // Charged as 4n + 1 value units without kTableBoxBytes, unlike a plain dict: two
            // entries make 9 units, or 296 bytes.
            if (__builtin_mul_overflow(n, 4, &entries) || __builtin_add_overflow(entries, 1, &entries))
                return fail(overflow());
            return values_size(entries);
        }
        case HeapObjectKind::Set:
        case HeapObjectKind::FrozenSet:
            acc += kTableBoxBytes;
            // The const_cast is there only because set_table_of takes a mutable object; the table
            // is just read.
            if (!add_mul(acc, set_table_of(const_cast<HeapObject&>(o))->live_count, kSetEntryBytes))
                return fail(overflow());
            return acc;
        // Bits are rounded up to whole bytes, so a 65-bit value adds 9.
        case HeapObjectKind::BigInt: return acc + (std::get<BigIntPayload>(o).value->bit_length() + 7) / 8;
        case HeapObjectKind::Complex: return 104;
        case HeapObjectKind::Range: return 152;
        case HeapObjectKind::Float: return 104;
        case HeapObjectKind::Function: return function_modeled_size(*std::get<FunctionPayload>(o).record);
        case HeapObjectKind::Class: {
            const ClassRecord& r = *std::get<ClassPayload>(o).record;
            // Each byte of the name costs a full 24-byte unit, like each base. A class named "A"
            // with one base and nothing else counts 1 + 1 + 1 = 3 units, or 152 bytes.
            return counted_size({r.name.size(), r.bases.size(), r.mro.size(), r.namespace_.entries().size(),
                                 r.slot_values.size(), r.values.size(), r.flag_count,
                                 std::uint64_t(r.has_optional_table ? 2 : 1)});
        }
        case HeapObjectKind::BoundMethod: return kBoundMethodBytes;
        case HeapObjectKind::GenericAlias: return counted_size({std::get<GenericAliasPayload>(o).args.size(), 1});
        // `position` is not consulted, so advancing the iterator leaves its size alone.
        case HeapObjectKind::ValuesIterator: return values_size(std::get<ValuesIteratorPayload>(o).values.size());
        case HeapObjectKind::SequenceIterator:
        case HeapObjectKind::ReversedIterator: return 128;
        case HeapObjectKind::RangeIterator: return 176;
        case HeapObjectKind::CountIterator: return 128;
        case HeapObjectKind::CallableIterator: return 152;
        case HeapObjectKind::StreamIterator: return 104;
        case HeapObjectKind::Generator: return generator_modeled_size(*std::get<GeneratorPayload>(o).record);
        case HeapObjectKind::Module: {
            std::uint64_t acc2 = kSlotBytes;
            // Again 24 bytes per byte of the name: a four-letter module name gives 176.
            if (!add_mul(acc2, std::get<ModulePayload>(o).name.size(), kValueSlotBytes))
                return fail(overflow());
            return acc2;
        }
        case HeapObjectKind::Namespace: return std::get<NamespacePayload>(o).scope->modeled_size();
        case HeapObjectKind::DictView: return kDictViewBytes;
        case HeapObjectKind::NamespaceDict:
        case HeapObjectKind::MappingProxy:
        case HeapObjectKind::Registered: return 104;
        case HeapObjectKind::NativeObject:
            if (__builtin_add_overflow(acc, std::get<NativeObjectPayload>(o).object->modeled_size(), &acc))
                return fail(overflow());
            return acc;
        case HeapObjectKind::Property: return std::get<PropertyPayload>(o).first.is_present() ? 128 : 104;
        case HeapObjectKind::StaticMethod:
        case HeapObjectKind::ClassMethod: return 104;
        case HeapObjectKind::Super: return 128;
        case HeapObjectKind::DictIterator: return 128;
        // Only the sources count; `row` is left out, so filling it during a step does not change
        // the size.
        case HeapObjectKind::ZipIterator: return values_size(std::get<ZipIteratorPayload>(o).sources.size());
        case HeapObjectKind::Free: break;
    }
    // Reached for a free slot. The switch has no default, which lets the compiler warn when a new
    // kind lacks a case.
    return fail(PyError::unsupported("a free slot has no size"));
}

}  // namespace tw::py
