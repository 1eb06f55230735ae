// Element byte forms and numbers: the little-endian reader and writer of each numeric dtype, the
// float16 encoding and decoding every float16 computation goes through, `NumericScalar` (a
// numeric element as a number) with its conversions to machine types, the floating-point error
// flags the kernels raise, and the element text forms (what str() of a numpy scalar shows).
#pragma once

#include <cstdint>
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

// The number in an element's bytes (numeric codes only; others are a broken invariant).
NumericScalar element_bytes_to_scalar(DTypeCode code, const unsigned char* bytes);
// Writes the number as that code (bool by truth, integers through to_i64/to_u64 truncated,
// floats rounded to their width, complex per part).
void element_write_scalar(DTypeCode code, const NumericScalar& s, unsigned char* dest);

// ---- text forms ----

// 0 float16, 1 float32 and complex64, 2 everything else.
int float_text_mode(DType d);
std::string float_text(int mode, double x);
std::string float_text_short(int mode, double x);
std::string complex_text(int mode, double re, double im);
std::string numeric_scalar_text(const NumericScalar& s, int mode);
inline std::string numpy_scalar_text(DType d, const NumericScalar& s) { return numeric_scalar_text(s, float_text_mode(d)); }

}  // namespace tw::numpy
