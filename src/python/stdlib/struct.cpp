// The `_struct` native module: deterministic record formats (standard sizes, no alignment, the
// host's byte order never consulted, little-endian by default) packed and unpacked.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "python/heap/heap.h"
#include "python/number/number.h"
#include "python/objects/descriptors.h"
#include "python/stdlib/native_checks.h"
#include "python/stdlib/native_rows.h"
#include "python/types/native_args.h"
#include "python/vm/call.h"

namespace tw::py {

namespace {

// Evaluates expr once, returns its error from the enclosing function, or else declares var with
// the value moved out. It expands to several statements, so it cannot be the unbraced body of an
// if, and inside a switch case it needs braces, since later labels may not jump past its
// variables.
#define ST_TRY(var, expr)                                  \
    auto var##_r = (expr);                                 \
    if (!var##_r) return fail(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)
// For calls whose value is not needed. It expands to a bare if, so an else written after it would
// attach to that if.
#define ST_DO(expr) \
    if (auto s_ = (expr); !s_) return fail(std::move(s_.error()))

// Checked after each field is added during parsing, so no accepted format describes a longer
// record.
constexpr std::uint64_t kMaxRecord = 4 * 1024 * 1024;

// For number codes count is a repeat, one Python value each; for 's' and 'p' it is the byte length
// of a single value, and for 'x' a number of padding bytes. Thus "4h" holds four values and "4s"
// one.
struct StructField {
    std::uint64_t count;
    char code;
};

// fields keeps the order of the format text, size is the record's length in bytes and values the
// number of Python values it holds. "<2h3x4s" gives size 4 + 3 + 4 = 11 and values 2 + 0 + 1 = 3.
struct StructFormat {
    std::vector<StructField> fields;
    std::uint64_t size = 0;
    std::uint64_t values = 0;
    bool big_endian = false;
};

// Bytes for one unit of a code, the same on each platform. Zero marks an unsupported character,
// and the parser turns it into an error, so a new code must be given a size here and also be
// handled in pack and unpack.
std::uint64_t code_size(char c) {
    switch (c) {
        case 'x': case 'c': case 'b': case 'B': case '?': case 's': case 'p': return 1;
        case 'h': case 'H': return 2;
        case 'i': case 'l': case 'I': case 'L': case 'f': return 4;
        case 'q': case 'Q': case 'd': return 8;
        default: return 0;
    }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

PyResult<StructFormat> struct_parse_format(std::string_view text) {
    StructFormat f;
    // At most one field a character: one allocation for the fields of a usual format, and no
    // more room than that for a long text of few fields.
    f.fields.reserve(std::min<std::size_t>(text.size(), 32));
    std::size_t i = 0;
    if (!text.empty()) {
        const char first = text[0];
        // The prefix counts only as the very first character. After a leading space, '<' is taken
        // for a field code and refused as unsupported.
        if (first == '<' || first == '=') ++i;
        else if (first == '>' || first == '!') { f.big_endian = true; ++i; }
        else if (first == '@') return fail(PyError::value_error("native-aligned struct formats are not deterministic"));
    }
    for (;;) {
        while (i < text.size() && is_space(text[i])) ++i;
        if (i == text.size()) break;
        std::uint64_t count = 0;
        bool digits = false;
        // The code must follow its digits directly: spaces are skipped between fields only, so "2
        // h" fails on the space while "2h h" is two fields. The checked arithmetic stops a long
        // run of digits from wrapping round to a small count.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            digits = true;
            if (__builtin_mul_overflow(count, 10, &count) || __builtin_add_overflow(count, std::uint64_t(text[i] - '0'), &count))
                return fail(PyError::resource("struct repeat count is too large"));
            ++i;
        }
        if (digits && i == text.size()) return fail(PyError::value_error("incomplete struct format"));
        // A code without digits stands for one unit. Each stored count is therefore at least 1,
        // which the 'p' branches need when they compute count - 1 and read a length byte.
        if (count == 0) count = 1;
        const char code = text[i++];
        const std::uint64_t size = code_size(code);
        if (size == 0) return fail(PyError::value_error("unsupported struct format character"));
        std::uint64_t bytes;
        // The product and the sum are both checked before the size is compared with the limit, as
        // a wrapped total could otherwise pass it.
        if (__builtin_mul_overflow(count, size, &bytes) || __builtin_add_overflow(f.size, bytes, &f.size))
            return fail(PyError::resource("struct result is too large"));
        if (f.size > kMaxRecord) return fail(PyError::resource("struct result exceeds the 4 MiB limit"));
        // Must match how many arguments pack consumes and how many values unpack pushes for the
        // field. Each value takes at least one byte, so the number of values cannot exceed the
        // record size.
        const std::uint64_t values = code == 's' || code == 'p' ? 1 : code == 'x' ? 0 : count;
        if (__builtin_add_overflow(f.values, values, &f.values)) return fail(PyError::resource("too many struct fields"));
        f.fields.push_back({count, code});
    }
    return f;
}

// The returned format keeps no reference to the text, so the view need not outlive this call.
PyResult<StructFormat> format_arg(NativeRuntime& rt, const Value& v) {
    // The text read in place: the parse allocates nothing on the heap.
    ST_TRY(text, native_expect_str_view(rt, v));
    return struct_parse_format(text);
}

// Writes the low size bytes of v. With size 2, 0x0102 gives 01 02 in big-endian order and 02 01 in
// little-endian; a negative number arrives in two's complement, so -2 gives FE FF in
// little-endian. The range must have been checked before, because higher bits are dropped
// silently.
void put(std::string& out, unsigned __int128 v, std::uint64_t size, bool big) {
    // The bytes gathered first, then appended at once (size is at most 8).
    char bytes[8];
    for (std::uint64_t k = 0; k < size; ++k) {
        const std::uint64_t shift = 8 * (big ? size - 1 - k : k);
        bytes[k] = char(std::uint8_t(std::uint64_t(v) >> shift));
    }
    out.append(bytes, size);
}

// The inverse of put, without sign extension: FE FF read as two little-endian bytes gives 65534,
// and unpack narrows that to -2 for 'h'. The caller must ensure that at + size lies within the
// input.
unsigned __int128 get(std::string_view in, std::uint64_t at, std::uint64_t size, bool big) {
    unsigned __int128 v = 0;
    for (std::uint64_t k = 0; k < size; ++k) {
        const std::uint64_t shift = 8 * (big ? size - 1 - k : k);
        v |= (unsigned __int128)std::uint8_t(in[at + k]) << shift;
    }
    return v;
}

// An int within 128 bits: ValueError "required argument is not an integer" otherwise.
PyResult<__int128> struct_int_arg(NativeRuntime& rt, Value v) {
    if (v.is_int() || v.is_bool()) return __int128(v.as_int());
    auto not_int = [] { return PyError::value_error("required argument is not an integer"); };
    // Floats are turned away before any conversion, so 1.0 is refused for an integer code and not
    // truncated.
    if (v.is_float()) return fail(not_int());
    if (auto i = rt.to_i64(v)) return __int128(*i);
    auto b = rt.to_bigint(v);
    if (!b) return fail(not_int());
    // At most 127 bits of magnitude fit the two words below, and the negation at the end cannot
    // overflow.
    if (b->bit_length() > 127) return fail(not_int());
    BigInt mag;
    mpz_abs(mag.get(), b->get());
    unsigned __int128 m = 0;
    std::size_t words = 0;
    std::uint64_t buf[2] = {0, 0};
    // The export writes the magnitude with the lowest word first and ignores the sign, which is
    // put back at the return. For 2^64 + 5 buf becomes {5, 1}; words the export does not write
    // keep their zero.
    mpz_export(buf, &words, -1, sizeof(std::uint64_t), 0, 0, mag.get());
    m = (unsigned __int128)buf[1] << 64 | buf[0];
    return mpz_sgn(b->get()) < 0 ? -__int128(m) : __int128(m);
}

// Comparing in 128 bits lets one signed type hold the limits of both 'q' and 'Q', so -1 for 'Q' is
// seen as negative and not as a huge unsigned number.
bool in_range(char code, __int128 v) {
    switch (code) {
        case 'b': return v >= -128 && v <= 127;
        case 'B': return v >= 0 && v <= 255;
        case 'h': return v >= -32768 && v <= 32767;
        case 'H': return v >= 0 && v <= 65535;
        case 'i': case 'l': return v >= INT32_MIN && v <= INT32_MAX;
        case 'I': case 'L': return v >= 0 && v <= UINT32_MAX;
        case 'q': return v >= INT64_MIN && v <= INT64_MAX;
        case 'Q': return v >= 0 && v <= __int128(UINT64_MAX);
        default: return false;
    }
}

// Accepts ints as well as floats. A 64-bit int beyond 2^53 may be rounded to the nearest double,
// while a big int that has no double raises an error.
PyResult<double> real_arg(NativeRuntime& rt, Value v) {
    ST_TRY(real, native_expect_real(rt, v));
    if (const auto* i = std::get_if<std::int64_t>(&real)) return double(*i);
    if (const auto* d = std::get_if<double>(&real)) return *d;
    auto d = bigint_to_double(std::get<tw::BigInt>(real).raw());
    if (!d) return fail(int_too_large_for_float());
    return *d;
}

PyResult<Value> calcsize(NativeRuntime& rt, NativeCall call) {
    ST_DO(expect_positional(call, "struct.calcsize", 1, 1));
    ST_TRY(f, format_arg(rt, call.positional[0]));
    return Value::from_int(std::int64_t(f.size));
}

PyResult<Value> pack(NativeRuntime& rt, NativeCall call) {
    if (call.positional.empty()) return fail(PyError::type_error("struct.pack requires a format"));
    ST_DO(native_reject_keywords(!call.keywords.empty(), "struct.pack"));
    ST_TRY(f, format_arg(rt, call.positional[0]));
    const std::uint64_t given = call.positional.size() - 1;
    // This check lets the loops below index the arguments without a bounds test: they consume
    // exactly f.values of them, starting at 1 because the format is argument 0.
    if (given != f.values)
        return fail(PyError::value_error(fmt::format("pack expected {} items for packing (got {})", f.values, given)));
    // Memory and work are charged before the buffer is reserved, so a program over its budget
    // fails before the record is built.
    ST_DO(rt.charge_memory(f.size));
    ST_DO(rt.charge_work(f.size));
    std::string out;
    out.reserve(f.size);
    std::size_t next = 1;
    for (const StructField& field : f.fields) {
        const char c = field.code;
        // Padding consumes no argument, so next stays where it is.
        if (c == 'x') {
            out.append(field.count, '\0');
            continue;
        }
        if (c == 's' || c == 'p') {
            ST_TRY(bytes, py_expect_bytes_like(rt, call.positional[next++]));
            if (c == 's') {
                // A longer value is cut and a shorter one filled with zeros, so the field is
                // always count bytes: b"abc" gives "ab" under "2s" and "abc" with two zero bytes
                // under "5s".
                const std::uint64_t n = std::min<std::uint64_t>(field.count, bytes.size());
                out.append(bytes, 0, n);
                out.append(field.count - n, '\0');
            } else {
                // One byte of the field holds the length, which leaves count - 1 for data and caps
                // the length at 255. Under "5p", b"abc" gives 03, the three letters and one zero
                // byte; under "1p" only a zero length byte is written.
                const std::uint64_t n = std::min<std::uint64_t>({field.count - 1, bytes.size(), 255});
                out.push_back(char(n));
                out.append(bytes, 0, n);
                out.append(field.count - 1 - n, '\0');
            }
            continue;
        }
        for (std::uint64_t k = 0; k < field.count; ++k) {
            Value v = call.positional[next++];
            switch (c) {
                case 'c': {
                    ST_TRY(bytes, py_expect_bytes_like(rt, v));
                    if (bytes.size() != 1)
                        return fail(PyError::value_error("char format requires a bytes object of length 1"));
                    out.push_back(bytes[0]);
                    break;
                }
                case '?': {
                    ST_TRY(t, rt.is_true(v));
                    out.push_back(t ? 1 : 0);
                    break;
                }
                case 'f': {
                    ST_TRY(d, real_arg(rt, v));
                    // The value is rounded to single precision first, so a number such as 0.1 does
                    // not come back from unpack as the same double.
                    put(out, std::bit_cast<std::uint32_t>(float(d)), 4, f.big_endian);
                    break;
                }
                case 'd': {
                    ST_TRY(d, real_arg(rt, v));
                    put(out, std::bit_cast<std::uint64_t>(d), 8, f.big_endian);
                    break;
                }
                default: {
                    ST_TRY(i, struct_int_arg(rt, v));
                    // Has to come before put, which would otherwise store 256 under 'B' as 0.
                    if (!in_range(c, i)) return fail(PyError::value_error("integer out of range"));
                    put(out, (unsigned __int128)i, code_size(c), f.big_endian);
                    break;
                }
            }
        }
    }
    return rt.new_bytes(std::move(out));
}

PyResult<Value> unpack(NativeRuntime& rt, NativeCall call) {
    ST_DO(expect_positional(call, "struct.unpack", 2, 2));
    ST_TRY(text, native_expect_str(rt, call.positional[0]));
    // Both arguments are converted before the format is parsed, so a wrong buffer type is reported
    // ahead of a bad format.
    ST_TRY(buffer, py_expect_bytes_like(rt, call.positional[1]));
    ST_TRY(f, struct_parse_format(text));
    // The length must match exactly. As the fields' sizes add up to f.size, each read below stays
    // inside the buffer.
    if (buffer.size() != f.size)
        return fail(PyError::value_error(fmt::format("unpack requires a buffer of {} bytes", f.size)));
    std::uint64_t mem;
    if (__builtin_mul_overflow(f.values, 16, &mem)) mem = UINT64_MAX;
    ST_DO(rt.charge_memory(mem));
    ST_DO(rt.charge_work(buffer.size()));
    // The values of a short record are kept in place, and its tuple made without a vector of them
    // when the heap has room for it at once.
    std::array<Value, 16> few;
    std::vector<Value> many;
    // Decided once from the parsed number of values, so push cannot run past the 16 places or
    // switch containers midway.
    const bool in_place = f.values <= few.size();
    if (!in_place) many.reserve(f.values);
    std::size_t count = 0;
    const auto push = [&] [[gnu::always_inline]] (Value v) {
        if (in_place) few[count++] = v;
        else many.push_back(v);
    };
    std::uint64_t at = 0;
    const bool big = f.big_endian;
    for (const StructField& field : f.fields) {
        const char c = field.code;
        if (c == 'x') {
            at += field.count;
            continue;
        }
        if (c == 's') {
            ST_TRY(b, rt.new_bytes(buffer.substr(at, field.count)));
            push(b);
            at += field.count;
            continue;
        }
        if (c == 'p') {
            // The stored length comes from the data and may exceed the field, so it is cut to
            // count - 1: a first byte of 9 under "5p" yields 4 bytes. The unsigned cast keeps
            // lengths from 128 up from turning negative.
            const std::uint64_t n = std::min<std::uint64_t>(std::uint8_t(buffer[at]), field.count - 1);
            ST_TRY(b, rt.new_bytes(buffer.substr(at + 1, n)));
            push(b);
            // Moves on by the whole field and not by the stored length, so the next field starts
            // in the right place.
            at += field.count;
            continue;
        }
        for (std::uint64_t k = 0; k < field.count; ++k) {
            const std::uint64_t size = code_size(c);
            const unsigned __int128 raw = get(buffer, at, size, big);
            at += size;
            switch (c) {
                case 'c': {
                    ST_TRY(b, rt.new_bytes(std::string(1, char(raw))));
                    push(b);
                    break;
                }
                case '?': push(Value::from_bool(raw != 0)); break;
                // The signed casts restore the sign from the top bit of the narrow type: the byte
                // FF is -1 under 'b' and 255 under 'B'.
                case 'b': push(Value::from_int(std::int8_t(raw))); break;
                case 'h': push(Value::from_int(std::int16_t(raw))); break;
                case 'i': case 'l': push(Value::from_int(std::int32_t(raw))); break;
                case 'q': push(Value::from_int(std::int64_t(std::uint64_t(raw)))); break;
                // At most four bytes wide, so the unsigned value always fits a signed 64-bit int.
                case 'B': case 'H': case 'I': case 'L': push(Value::from_int(std::int64_t(raw))); break;
                case 'Q': {
                    // One within a signed 64-bit int is held in place, as new_bigint holds it.
                    if (std::uint64_t(raw) <= std::uint64_t(INT64_MAX)) {
                        push(Value::from_int(std::int64_t(std::uint64_t(raw))));
                        break;
                    }
                    // Only values from 2^63 up get here, which a signed 64-bit int cannot hold.
                    BigInt b;
                    mpz_set_ui(b.get(), std::uint64_t(raw));
                    ST_TRY(v, rt.new_bigint(std::move(b)));
                    push(v);
                    break;
                }
                case 'f': push(Value::from_float(double(std::bit_cast<float>(std::uint32_t(raw))))); break;
                case 'd': push(Value::from_float(std::bit_cast<double>(std::uint64_t(raw)))); break;
                default: break;
            }
        }
    }
    if (!in_place) return rt.new_tuple(std::move(many));
    const std::span<const Value> items(few.data(), count);
    // An absent result is not an error: the values are then copied into a vector and new_tuple
    // makes the tuple.
    if (const Value t = rt.heap().try_tuple(items, rt.meter()); t.is_present()) {
        rt.heap().push_root(t);
        return t;
    }
    return rt.new_tuple(std::vector<Value>(items.begin(), items.end()));
}

// Plain functions without self fill the third slot of the row and leave the last one null.
constexpr std::array kFunctions{
    NativeFunction{"_struct", "calcsize", &calcsize, nullptr},
    NativeFunction{"_struct", "pack", &pack, nullptr},
    NativeFunction{"_struct", "unpack", &unpack, nullptr},
};

}  // namespace

// A const at namespace scope is local to its source file by default; extern gives the table a name
// other files can link to.
extern const NativeModule kStructNativeModule{"_struct", kFunctions, {}};

}  // namespace tw::py
