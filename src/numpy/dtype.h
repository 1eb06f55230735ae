// The dtype model of the array library: the sixteen element codes and their descriptor table,
// the `DType` value with its heap tag word and texts, the dtype string parser, and the dtype
// relations (promotion of two dtypes, weak promotion of Python scalars, flexible promotion for
// construction, and the casting rules).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "python/heap/error.h"

namespace tw::numpy {

using py::PyError;
using py::PyResult;
using py::PyStatus;

enum class DTypeCode : std::uint8_t {
    Bool = 0, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64,
    Float16, Float32, Float64, Complex64, Complex128, Str, Object,
};
inline constexpr std::size_t kDTypeCodeCount = 16;

// Ordered: promotion and the same-kind cast rely on this order.
enum class DTypeKind : std::uint8_t { Bool = 0, Unsigned, Signed, Float, Complex, Str, Object };

struct DTypeInfo {
    std::string_view name;
    std::uint8_t itemsize;
    char chr;
    DTypeKind kind;
};

inline constexpr std::array<DTypeInfo, kDTypeCodeCount> kDTypeInfo{{
    {"bool", 1, '?', DTypeKind::Bool},
    {"int8", 1, 'b', DTypeKind::Signed},
    {"int16", 2, 'h', DTypeKind::Signed},
    {"int32", 4, 'i', DTypeKind::Signed},
    {"int64", 8, 'l', DTypeKind::Signed},
    {"uint8", 1, 'B', DTypeKind::Unsigned},
    {"uint16", 2, 'H', DTypeKind::Unsigned},
    {"uint32", 4, 'I', DTypeKind::Unsigned},
    {"uint64", 8, 'L', DTypeKind::Unsigned},
    {"float16", 2, 'e', DTypeKind::Float},
    {"float32", 4, 'f', DTypeKind::Float},
    {"float64", 8, 'd', DTypeKind::Float},
    {"complex64", 8, 'F', DTypeKind::Complex},
    {"complex128", 16, 'D', DTypeKind::Complex},
    {"str", 4, 'U', DTypeKind::Str},
    {"object", 8, 'O', DTypeKind::Object},
}};

inline const DTypeInfo& dtype_info(DTypeCode code) { return kDTypeInfo[std::size_t(code) & 15]; }

inline constexpr std::uint64_t kMaxStrWidth = 1ULL << 24;  // characters, exclusive

struct DType {
    std::uint32_t width = 0;  // characters of a str dtype; 0 otherwise
    DTypeCode code = DTypeCode::Float64;
    bool big_endian = false;

    static constexpr DType of(DTypeCode c) { return DType{0, c, false}; }
    static PyResult<DType> str_of_width(std::uint64_t width);
    static std::optional<DType> from_tag(std::uint32_t tag);

    DTypeKind kind() const { return dtype_info(code).kind; }
    bool is_numeric() const { return std::uint8_t(code) < 14; }
    bool is_integer() const { return kind() == DTypeKind::Signed || kind() == DTypeKind::Unsigned; }
    bool is_str() const { return code == DTypeCode::Str; }
    bool is_object() const { return code == DTypeCode::Object; }
    std::uint64_t itemsize() const { return code == DTypeCode::Str ? 4ULL * width : dtype_info(code).itemsize; }
    bool byte_order_applies() const;
    DType with_byte_order() const;
    DType plain() const { return DType{width, code, false}; }
    std::uint32_t tag() const;

    char byteorder_char() const;
    char kind_char() const;
    std::string str_form() const;
    std::string display_name() const;
    std::string repr() const;

    bool operator==(const DType&) const = default;
};

// In line, so that callers keep the fields in registers: a DType put together in memory field by
// field and read back whole stalls. byte_order_applies's test is written out for the same reason.
inline std::optional<DType> DType::from_tag(std::uint32_t tag) {
    if (tag & 0x70u) return std::nullopt;
    const std::uint32_t width = tag >> 8;
    const auto code = DTypeCode(tag & 15u);
    const bool big_endian = (tag & 0x80u) != 0;
    if (code != DTypeCode::Str && width != 0) return std::nullopt;
    if (big_endian && (code == DTypeCode::Str || code == DTypeCode::Object || dtype_info(code).itemsize < 2))
        return std::nullopt;
    return DType{width, code, big_endian};
}

// Characters needed to hold any value of the dtype as text (str: its width; object: 0).
std::uint64_t dtype_text_width(DType d);

PyResult<DType> dtype_from_text(std::string_view text);

// ---- casting and promotion ----

enum class Casting : std::uint8_t { No = 0, Equiv, Safe, SameKind, Unsafe };
std::string_view casting_name(Casting c);
PyResult<Casting> casting_parse(std::string_view text);

enum class WeakScalarKind : std::uint8_t { Bool = 0, Int, Float, Complex };
DType weak_default_dtype(WeakScalarKind k);

PyResult<DType> promote_types(DType a, DType b);
PyResult<DType> promote_types_flexible(DType a, DType b);
PyResult<DType> result_type_fold(std::span<const DType> arrays, std::span<const WeakScalarKind> weak);
bool dtype_can_cast_safely(DType from, DType to);
bool dtype_can_cast(DType from, DType to, Casting rule);
PyStatus check_output_cast(std::string_view ufunc, DType from, DType to, Casting rule);

}  // namespace tw::numpy
