// Element byte forms and numbers: the little-endian reader and writer of each numeric dtype, the
// float16 encoding and decoding every float16 computation goes through, `NumericScalar` (a
// numeric element as a number) with its conversions to machine types, the floating-point error
// flags the kernels raise, and the element text forms (what str() of a numpy scalar shows).
#pragma once

#include <cstdint>
#include <cmath>
#include <cstring>
#include <string>

#include "numpy/dtype.h"

namespace tw::numpy {

// ---- readers and writers: the first width bytes of a range that begins at the element ----

template <class T>
inline T element_read(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
template <class T>
inline void element_write(unsigned char* p, T v) {
    std::memcpy(p, &v, sizeof(T));
}

struct C64 {
    float re, im;
};
struct C128 {
    double re, im;
};

inline bool element_read_bool(const unsigned char* p) { return *p != 0; }

// ---- float16 ----

float f16_bits_to_f32(std::uint16_t h);
inline double f16_to_f64(std::uint16_t h) { return double(f16_bits_to_f32(h)); }
std::uint16_t f16_from_f64(double x);
inline std::uint16_t f16_from_f32(float x) { return f16_from_f64(double(x)); }

// -1 less, 0 equal, 1 greater, -2 unordered (a NaN took part).
using ElementOrdering = std::int8_t;
ElementOrdering f16_partial_cmp(std::uint16_t a, std::uint16_t b);

// ---- flags ----

struct FpErrorFlags {
    std::uint8_t divide = 0, overflow = 0, underflow = 0, invalid = 0;
    bool any() const { return divide | overflow | underflow | invalid; }
    void merge(const FpErrorFlags& o) {
        divide |= o.divide;
        overflow |= o.overflow;
        underflow |= o.underflow;
        invalid |= o.invalid;
    }
};

// ---- numbers ----

struct NumericScalar {
    enum Tag : std::uint8_t { Bool = 0, Int, UInt, Float, Complex } tag = Int;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double re = 0, im = 0;

    static NumericScalar of_bool(bool v) { NumericScalar s; s.tag = Bool; s.b = v; return s; }
    static NumericScalar of_int(std::int64_t v) { NumericScalar s; s.tag = Int; s.i = v; return s; }
    static NumericScalar of_uint(std::uint64_t v) { NumericScalar s; s.tag = UInt; s.u = v; return s; }
    static NumericScalar of_float(double v) { NumericScalar s; s.tag = Float; s.re = v; return s; }
    static NumericScalar of_complex(double r, double i) { NumericScalar s; s.tag = Complex; s.re = r; s.im = i; return s; }

    double to_f64() const;
    C128 to_complex() const;
    std::int64_t to_i64() const;
    std::uint64_t to_u64() const;
    bool is_truthy() const;
};

[[noreturn]] void numeric_kind_unreachable();

// The conversions, the number in an element's bytes (numeric codes only; others are a broken
// invariant) and the writing of a number as a code (bool by truth, integers through
// to_i64/to_u64 truncated, floats rounded to their width, complex per part). Inline, so that
// loops over one pair of codes fold the dispatch away.
inline double NumericScalar::to_f64() const {
    switch (tag) {
        case Bool: return b ? 1.0 : 0.0;
        case Int: return double(i);
        case UInt: return double(u);
        case Float:
        case Complex: return re;
    }
    return 0;
}

inline C128 NumericScalar::to_complex() const {
    if (tag == Complex) return {re, im};
    return {to_f64(), 0.0};
}

inline std::int64_t NumericScalar::to_i64() const {
    switch (tag) {
        case Bool: return b ? 1 : 0;
        case Int: return i;
        case UInt: return std::int64_t(u);
        case Float:
        case Complex:
            if (std::isnan(re) || re >= 9223372036854775808.0 || re < -9223372036854775808.0) return INT64_MIN;
            return std::int64_t(re);
    }
    return 0;
}

inline std::uint64_t NumericScalar::to_u64() const {
    if (tag == UInt) return u;
    if ((tag == Float || tag == Complex) && re >= 9223372036854775808.0) {
        if (re >= 18446744073709551616.0) return 1ULL << 63;
        return std::uint64_t(re);
    }
    return std::uint64_t(to_i64());
}

inline bool NumericScalar::is_truthy() const {
    switch (tag) {
        case Bool: return b;
        case Int: return i != 0;
        case UInt: return u != 0;
        case Float: return re != 0.0;  // NaN is true
        case Complex: return re != 0.0 || im != 0.0;
    }
    return false;
}

inline NumericScalar element_bytes_to_scalar(DTypeCode code, const unsigned char* p) {
    switch (code) {
        case DTypeCode::Bool: return NumericScalar::of_bool(*p != 0);
        case DTypeCode::Int8: return NumericScalar::of_int(element_read<std::int8_t>(p));
        case DTypeCode::Int16: return NumericScalar::of_int(element_read<std::int16_t>(p));
        case DTypeCode::Int32: return NumericScalar::of_int(element_read<std::int32_t>(p));
        case DTypeCode::Int64: return NumericScalar::of_int(element_read<std::int64_t>(p));
        case DTypeCode::UInt8: return NumericScalar::of_uint(element_read<std::uint8_t>(p));
        case DTypeCode::UInt16: return NumericScalar::of_uint(element_read<std::uint16_t>(p));
        case DTypeCode::UInt32: return NumericScalar::of_uint(element_read<std::uint32_t>(p));
        case DTypeCode::UInt64: return NumericScalar::of_uint(element_read<std::uint64_t>(p));
        case DTypeCode::Float16: return NumericScalar::of_float(f16_to_f64(element_read<std::uint16_t>(p)));
        case DTypeCode::Float32: return NumericScalar::of_float(element_read<float>(p));
        case DTypeCode::Float64: return NumericScalar::of_float(element_read<double>(p));
        case DTypeCode::Complex64: {
            C64 c = element_read<C64>(p);
            return NumericScalar::of_complex(c.re, c.im);
        }
        case DTypeCode::Complex128: {
            C128 c = element_read<C128>(p);
            return NumericScalar::of_complex(c.re, c.im);
        }
        default: break;
    }
    numeric_kind_unreachable();
}

inline void element_write_scalar(DTypeCode code, const NumericScalar& s, unsigned char* p) {
    switch (code) {
        case DTypeCode::Bool: *p = s.is_truthy() ? 1 : 0; return;
        case DTypeCode::Int8: element_write(p, std::int8_t(s.to_i64())); return;
        case DTypeCode::Int16: element_write(p, std::int16_t(s.to_i64())); return;
        case DTypeCode::Int32: element_write(p, std::int32_t(s.to_i64())); return;
        case DTypeCode::Int64: element_write(p, s.to_i64()); return;
        case DTypeCode::UInt8: element_write(p, std::uint8_t(s.to_u64())); return;
        case DTypeCode::UInt16: element_write(p, std::uint16_t(s.to_u64())); return;
        case DTypeCode::UInt32: element_write(p, std::uint32_t(s.to_u64())); return;
        case DTypeCode::UInt64: element_write(p, s.to_u64()); return;
        case DTypeCode::Float16: element_write(p, f16_from_f64(s.to_f64())); return;
        case DTypeCode::Float32: element_write(p, float(s.to_f64())); return;
        case DTypeCode::Float64: element_write(p, s.to_f64()); return;
        case DTypeCode::Complex64: {
            C128 c = s.to_complex();
            element_write(p, C64{float(c.re), float(c.im)});
            return;
        }
        case DTypeCode::Complex128: element_write(p, s.to_complex()); return;
        default: break;
    }
    numeric_kind_unreachable();
}



// ---- text forms ----

// 0 float16, 1 float32 and complex64, 2 everything else.
int float_text_mode(DType d);
std::string float_text(int mode, double x);
std::string float_text_short(int mode, double x);
std::string complex_text(int mode, double re, double im);
std::string numeric_scalar_text(const NumericScalar& s, int mode);
inline std::string numpy_scalar_text(DType d, const NumericScalar& s) { return numeric_scalar_text(s, float_text_mode(d)); }

}  // namespace tw::numpy
