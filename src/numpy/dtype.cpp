/*
 * Turns dtype text into DType values and back, and decides which dtype results when several meet
 * and which casts are allowed. Parsing strips a byte-order mark, reads str widths, then looks the
 * rest up in an alias table. Promotion rests on one table for the numeric dtypes, with str and
 * object handled before it; the safe-cast test and the folding of operand dtypes both build on it.
 * Several tables are indexed directly by the enum values, so their order must match the enums.
 * Failures are returned as Python errors, not thrown.
 */
#include "numpy/dtype.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tw::numpy {

namespace {

constexpr const auto& kInfo = kDTypeInfo;

struct Alias {
    std::string_view text;
    DTypeCode code;
};

// Matched as whole text and by case: `b` is Int8 while `B` is UInt8. The str names carry no width,
// so they give the unsized str dtype of width 0.
constexpr Alias kAliases[] = {
    {"bool", DTypeCode::Bool}, {"?", DTypeCode::Bool}, {"b1", DTypeCode::Bool}, {"bool_", DTypeCode::Bool},
    {"int8", DTypeCode::Int8}, {"i1", DTypeCode::Int8}, {"b", DTypeCode::Int8}, {"byte", DTypeCode::Int8},
    {"int16", DTypeCode::Int16}, {"i2", DTypeCode::Int16}, {"h", DTypeCode::Int16}, {"short", DTypeCode::Int16},
    {"int32", DTypeCode::Int32}, {"i4", DTypeCode::Int32}, {"i", DTypeCode::Int32}, {"intc", DTypeCode::Int32},
    {"int64", DTypeCode::Int64}, {"i8", DTypeCode::Int64}, {"l", DTypeCode::Int64}, {"q", DTypeCode::Int64},
    {"int", DTypeCode::Int64}, {"int_", DTypeCode::Int64}, {"long", DTypeCode::Int64},
    {"longlong", DTypeCode::Int64}, {"intp", DTypeCode::Int64}, {"p", DTypeCode::Int64},
    {"uint8", DTypeCode::UInt8}, {"u1", DTypeCode::UInt8}, {"B", DTypeCode::UInt8}, {"ubyte", DTypeCode::UInt8},
    {"uint16", DTypeCode::UInt16}, {"u2", DTypeCode::UInt16}, {"H", DTypeCode::UInt16}, {"ushort", DTypeCode::UInt16},
    {"uint32", DTypeCode::UInt32}, {"u4", DTypeCode::UInt32}, {"I", DTypeCode::UInt32}, {"uintc", DTypeCode::UInt32},
    {"uint64", DTypeCode::UInt64}, {"u8", DTypeCode::UInt64}, {"L", DTypeCode::UInt64}, {"Q", DTypeCode::UInt64},
    {"uint", DTypeCode::UInt64}, {"ulong", DTypeCode::UInt64}, {"ulonglong", DTypeCode::UInt64},
    {"uintp", DTypeCode::UInt64}, {"P", DTypeCode::UInt64},
    {"float16", DTypeCode::Float16}, {"f2", DTypeCode::Float16}, {"e", DTypeCode::Float16}, {"half", DTypeCode::Float16},
    {"float32", DTypeCode::Float32}, {"f4", DTypeCode::Float32}, {"f", DTypeCode::Float32}, {"single", DTypeCode::Float32},
    {"float64", DTypeCode::Float64}, {"f8", DTypeCode::Float64}, {"d", DTypeCode::Float64},
    {"float", DTypeCode::Float64}, {"double", DTypeCode::Float64},
    {"complex64", DTypeCode::Complex64}, {"c8", DTypeCode::Complex64}, {"F", DTypeCode::Complex64},
    {"csingle", DTypeCode::Complex64},
    {"complex128", DTypeCode::Complex128}, {"c16", DTypeCode::Complex128}, {"D", DTypeCode::Complex128},
    {"complex", DTypeCode::Complex128}, {"cdouble", DTypeCode::Complex128},
    {"object", DTypeCode::Object}, {"O", DTypeCode::Object}, {"O8", DTypeCode::Object}, {"object_", DTypeCode::Object},
    {"str", DTypeCode::Str}, {"str_", DTypeCode::Str}, {"unicode", DTypeCode::Str},
};

// Names that are recognised but not implemented. They give NotImplementedError, where an unknown
// name gives a TypeError.
constexpr std::string_view kUnsupported[] = {
    "g", "G", "f16", "c32", "longdouble", "clongdouble", "S", "a", "V", "bytes", "bytes_", "void",
    "M", "m", "M8", "m8", "datetime64", "timedelta64",
};

// Rows and columns in code order 0..13, entries the chars of the promoted dtype.
constexpr std::string_view kPromotion[14] = {
    "?bhilBHILefdFD",  // ?
    "bbhilhildefdFD",  // b
    "hhhilhildffdFD",  // h
    "iiiiliilddddDD",  // i
    "llllllllddddDD",  // l
    "BhhilBHILefdFD",  // B
    "HiiilHHILffdFD",  // H
    "IllllIIILdddDD",  // I
    "LddddLLLLdddDD",  // L
    "eefddefddefdFD",  // e
    "fffddffddffdFD",  // f
    "ddddddddddddDD",  // d
    "FFFDDFFDDFFDFD",  // F
    "DDDDDDDDDDDDDD",  // D
};

// Maps a char from the promotion table back to its code by searching the 14 numeric entries; a
// char found in none of them gives Object.
DTypeCode code_of_char(char c) {
    for (std::size_t i = 0; i < 14; ++i)
        if (kInfo[i].chr == c) return DTypeCode(i);
    return DTypeCode::Object;
}

PyError not_understood(std::string_view text) {
    return PyError::type_error(fmt::format("data type '{}' not understood", text));
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Parses `text`, while `whole` keeps the original spelling for error messages. The order of the
// steps matters: byte-order mark, then `U` with its width, then the aliases, and only then the
// check for unsupported forms.
PyResult<DType> parse_from(std::string_view text, std::string_view whole) {
    // Big-endian text is parsed without its mark and the flag is set on the result, so `>i4` is a
    // big-endian Int32. A lone `>` is too short for this and ends as not understood.
    if (text.size() >= 2 && text[0] == '>') {
        auto inner = parse_from(text.substr(1), whole);
        if (!inner) return inner;
        if (inner->is_str())
            return py::fail(PyError::not_implemented_error(fmt::format("big-endian dtype '{}' is not supported", whole)));
        return inner->with_byte_order();
    }
    // These marks add nothing to the result: `<f8`, `=f8` and `f8` all give the same Float64
    // without the big-endian flag.
    if (!text.empty() && (text[0] == '<' || text[0] == '=' || text[0] == '|')) text.remove_prefix(1);
    if (!text.empty() && text[0] == 'U') {
        std::string_view rest = text.substr(1);
        // `U` alone is the unsized str dtype; its width 0 is later resolved from actual elements
        // or raised to 1 by the array constructors.
        if (rest.empty()) return DType{0, DTypeCode::Str, false};
        if (rest[0] == '+') rest.remove_prefix(1);
        // Digits only, after one optional plus sign, so `U-3` and `U+` are not understood.
        if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return py::fail(not_understood(whole));
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
        // A number too large for 64 bits fails here as not understood; one that parses but is too
        // wide gets the ValueError of str_of_width.
        if (ec != std::errc() || p != rest.data() + rest.size()) return py::fail(not_understood(whole));
        return DType::str_of_width(n);
    }
    for (const Alias& a : kAliases)
        if (a.text == text) return DType{0, a.code, false};
    bool unsupported = std::find(std::begin(kUnsupported), std::end(kUnsupported), text) != std::end(kUnsupported);
    // Forms that cannot be listed in full, because they carry a size, a unit or several fields, as
    // in `S10`, `M8[ns]` or `i4,f8`.
    if (!unsupported && !text.empty())
        unsupported = text[0] == 'S' || text[0] == 'V' || text.find(',') != std::string_view::npos ||
                      starts_with(text, "M8[") || starts_with(text, "m8[") || starts_with(text, "datetime64[") ||
                      starts_with(text, "timedelta64[");
    if (unsupported) return py::fail(PyError::not_implemented_error(fmt::format("NumPy dtype '{}' is not supported", whole)));
    return py::fail(not_understood(whole));
}

}  // namespace


PyResult<DType> DType::str_of_width(std::uint64_t width) {
    // Tested on the 64-bit value, before the narrowing below could cut a large width down to a
    // small one. The limit itself is already refused.
    if (width >= kMaxStrWidth) return py::fail(PyError::value_error("string dtype is too wide"));
    return DType{std::uint32_t(width), DTypeCode::Str, false};
}

bool DType::byte_order_applies() const {
    if (code == DTypeCode::Str || code == DTypeCode::Object) return false;
    return dtype_info(code).itemsize >= 2;
}

// The flag is set only where elements have more than one byte to order, so `>i1` gives a plain
// Int8.
DType DType::with_byte_order() const { return DType{width, code, byte_order_applies()}; }

std::uint32_t DType::tag() const {
    // Packs the dtype into one number: the code in the low 7 bits, the big-endian flag in bit 7,
    // the width from bit 8 up. Big-endian Int32, code 3, gives 0x83. A width needing more than 24
    // bits would lose its top bits here.
    return std::uint32_t(code) | (big_endian ? 0x80u : 0u) | (width << 8);
}

char DType::byteorder_char() const {
    if (big_endian) return '>';
    if (code == DTypeCode::Object || (code != DTypeCode::Str && dtype_info(code).itemsize == 1)) return '|';
    return '=';
}

char DType::kind_char() const {
    // Indexed by DTypeKind, so the order of the chars must follow that enum.
    static constexpr char kChars[] = {'b', 'u', 'i', 'f', 'c', 'U', 'O'};
    return kChars[std::size_t(kind())];
}

std::string DType::str_form() const {
    if (code == DTypeCode::Str) return fmt::format("<U{}", width);
    if (code == DTypeCode::Object) return "|O";
    char bo = byteorder_char();
    // Native order is spelled out as `<` here, so Int64 gives `<i8`, while one-byte dtypes keep
    // their bar, as in `|i1`.
    return fmt::format("{}{}{}", bo == '=' ? '<' : bo, kind_char(), itemsize());
}

std::string DType::display_name() const {
    // The plain name, such as int64, says nothing of width or byte order, so str and big-endian
    // dtypes use the coded form instead.
    if (code == DTypeCode::Str || big_endian) return str_form();
    return std::string(dtype_info(code).name);
}

std::string DType::repr() const {
    if (code == DTypeCode::Object) return "dtype('O')";
    return fmt::format("dtype('{}')", display_name());
}

// How many characters an element may need as text, which sets the str width when numbers and
// strings meet. Object gives 0, as its values have no fixed bound.
std::uint64_t dtype_text_width(DType d) {
    static constexpr std::uint8_t kWidths[] = {5, 4, 6, 11, 21, 3, 5, 10, 20, 32, 32, 32, 64, 64};
    if (d.code == DTypeCode::Str) return d.width;
    if (d.code == DTypeCode::Object) return 0;
    return kWidths[std::size_t(d.code)];
}

PyResult<DType> dtype_from_text(std::string_view text) { return parse_from(text, text); }

std::string_view casting_name(Casting c) {
    static constexpr std::string_view kNames[] = {"no", "equiv", "safe", "same_kind", "unsafe"};
    return kNames[std::size_t(c)];
}

PyResult<Casting> casting_parse(std::string_view text) {
    // The bound 5 is the number of names in casting_name, which indexes its table without a check.
    for (std::uint8_t i = 0; i < 5; ++i)
        if (casting_name(Casting(i)) == text) return Casting(i);
    return py::fail(PyError::value_error("casting must be one of 'no', 'equiv', 'safe', 'same_kind', or 'unsafe'"));
}

DType weak_default_dtype(WeakScalarKind k) {
    static constexpr DTypeCode kCodes[] = {DTypeCode::Bool, DTypeCode::Int64, DTypeCode::Float64, DTypeCode::Complex128};
    return DType::of(kCodes[std::size_t(k)]);
}

// Object wins over everything, two strs take the larger width, and a str with a number is a
// TypeError. The result for numbers is made from the code alone, so byte order is dropped.
PyResult<DType> promote_types(DType a, DType b) {
    if (a.is_object() || b.is_object()) return DType::of(DTypeCode::Object);
    if (a.is_str() && b.is_str()) return DType{std::max(a.width, b.width), DTypeCode::Str, false};
    if (a.is_str() || b.is_str()) {
        DType numeric = a.is_str() ? b : a;
        return py::fail(PyError::type_error(fmt::format("{} cannot be promoted with a string dtype", numeric.repr())));
    }
    // Str and object have returned by now, as the table has only the 14 numeric codes. Int8 with
    // UInt8 gives Int16, which holds both ranges; Int64 with UInt64 gives Float64.
    return DType::of(code_of_char(kPromotion[std::size_t(a.code)][std::size_t(b.code)]));
}

// Differs from promote_types only for one str and one number, which become a str wide enough for
// both: width 2 with Int8, whose text needs 4, gives width 4.
PyResult<DType> promote_types_flexible(DType a, DType b) {
    if (a.is_str() != b.is_str() && !a.is_object() && !b.is_object()) {
        DType s = a.is_str() ? a : b, other = a.is_str() ? b : a;
        return DType::str_of_width(std::max<std::uint64_t>(s.width, dtype_text_width(other)));
    }
    return promote_types(a, b);
}

// Array dtypes are promoted together first, then the weak scalars may raise the result, but only
// when its kind cannot hold them. So an Int8 array with a weak int stays Int8. With scalars alone
// the highest kind decides, and with no operands at all the result is Float64.
PyResult<DType> result_type_fold(std::span<const DType> arrays, std::span<const WeakScalarKind> weak) {
    if (arrays.empty()) {
        if (weak.empty()) return DType::of(DTypeCode::Float64);
        return weak_default_dtype(*std::max_element(weak.begin(), weak.end()));
    }
    DType d = arrays[0].plain();
    for (std::size_t i = 1; i < arrays.size(); ++i) {
        auto p = promote_types(d, arrays[i]);
        if (!p) return p;
        d = *p;
    }
    for (WeakScalarKind k : weak) {
        // A weak scalar is a number, so this promotion returns the TypeError for a number with a
        // string.
        if (d.is_str()) {
            auto p = promote_types(d, weak_default_dtype(k));
            if (!p) return p;
            d = *p;
            continue;
        }
        if (d.is_object()) continue;
        const DTypeKind kind = d.kind();
        switch (k) {
            case WeakScalarKind::Bool: break;
            case WeakScalarKind::Int:
                if (kind == DTypeKind::Bool) d = DType::of(DTypeCode::Int64);
                break;
            case WeakScalarKind::Float:
                // Relies on Bool, Unsigned and Signed coming before Float in DTypeKind. Float32
                // with a weak float stays Float32, while an integer array goes to Float64.
                if (kind <= DTypeKind::Signed) d = DType::of(DTypeCode::Float64);
                break;
            case WeakScalarKind::Complex:
                // The precision of the array is kept where it can be: Float16 and Float32 go to
                // Complex64, Float64 and the integers to Complex128, and complex dtypes stay as
                // they are.
                if (kind <= DTypeKind::Signed || d.code == DTypeCode::Float64) d = DType::of(DTypeCode::Complex128);
                else if (d.code == DTypeCode::Float16 || d.code == DTypeCode::Float32) d = DType::of(DTypeCode::Complex64);
                break;
        }
    }
    return d.plain();
}

bool dtype_can_cast_safely(DType from, DType to) {
    if (to.is_object()) return true;
    // Byte order is left out of the comparison, since swapping bytes loses nothing.
    if (from.code == to.code && from.width == to.width) return true;
    if (from.is_str()) return to.is_str() && to.width >= from.width;
    if (from.is_object()) return false;
    if (to.is_str()) return to.width >= dtype_text_width(from);
    auto p = promote_types(from, to);
    // A cast between numbers is safe when promotion changes nothing about the target: UInt8 to
    // Int16 passes, UInt8 to Int8 does not, as the two promote to Int16.
    return p && p->code == to.code && p->width == to.width;
}

bool dtype_can_cast(DType from, DType to, Casting rule) {
    switch (rule) {
        case Casting::No: return from == to;
        case Casting::Equiv: return from.code == to.code && from.width == to.width;
        case Casting::Safe: return dtype_can_cast_safely(from, to);
        case Casting::SameKind:
            if (dtype_can_cast_safely(from, to)) return true;
            if (from.is_str() || from.is_object() || to.is_str() || to.is_object()) return false;
            // Uses the order of the kinds: Float64 to Float32 stays within one kind and passes, as
            // does unsigned to signed, while Float64 to Int64 would go down and fails.
            return from.kind() <= to.kind();
        case Casting::Unsafe: return true;
    }
    return false;
}

// An empty status means the computed dtype `from` may be stored in an output of dtype `to`;
// otherwise the error names the ufunc, both dtypes and the rule.
PyStatus check_output_cast(std::string_view ufunc, DType from, DType to, Casting rule) {
    if (dtype_can_cast(from, to, rule)) return {};
    return py::fail(PyError::type_error(fmt::format("Cannot cast ufunc '{}' output from {} to {} with casting rule '{}'",
                                                    ufunc, from.repr(), to.repr(), casting_name(rule))));
}

}  // namespace tw::numpy
