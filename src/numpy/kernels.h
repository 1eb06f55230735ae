// The numeric ufunc inner loop and its element kernels: bool and integer arithmetic with
// wrapping and flags, real floating-point arithmetic (float16 through float32) with the IEEE
// error flags, and complex arithmetic. The loop walks the broadcast shape in C order, reduced to
// contiguous inner runs, and writes the output sequentially.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "numpy/dtype.h"
#include "numpy/elements.h"
#include "python/vm/array_dims.h"

namespace tw::numpy {

enum class UfuncCategory : std::uint8_t {
    Arithmetic = 0, TrueDivide, Comparison, Logical, Bitwise, FloatBinary,
    UnaryArithmetic, UnaryMath, Invert, LogicalNot, FloatPredicate, Special,
};

inline bool category_is_binary(UfuncCategory c) { return std::uint8_t(c) <= 5; }

// One operand of the loop: its storage bytes, the byte offset of its first element and one
// byte stride per dimension of the broadcast shape (0 on stretched axes), held in place for the
// common ranks as an array's own strides are.
struct LoopOperand {
    const unsigned char* data = nullptr;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    py::ArrayDims<std::int64_t> strides;
};

// The output element width of a category on a loop dtype.
std::uint64_t loop_output_itemsize(UfuncCategory category, std::uint8_t index, DTypeCode loop);

// Runs the whole loop: RuntimeError "ufunc loop has no kernel for its dtype" or "complex loop is
// missing" before any element is touched; otherwise every result is written to `out` (of
// element count × output width bytes) and the flags accumulate. Without `int_overflow_wanted`
// integer add, subtract and multiply wrap without testing for overflow (the apply core does not
// report integer overflow of array arithmetic).
PyStatus numeric_ufunc_loop(UfuncCategory category, std::uint8_t index, DTypeCode loop,
                            std::span<const LoopOperand> operands, std::span<const std::uint64_t> shape,
                            unsigned char* out, std::uint64_t out_bytes, FpErrorFlags& flags,
                            bool scalar_exponent_power, bool int_overflow_wanted = true);

// One float64 element of add, subtract, multiply or true divide: the loop's result bits and
// flags for that element. False, with nothing written, for any other ufunc.
bool float64_arith_element(UfuncCategory category, std::uint8_t index, double a, double b, double& r, FpErrorFlags& f);

// The comparison loop's predicate `index` (equal, not_equal, less, less_equal, greater,
// greater_equal) on one pair of elements: its bool result in `out`; false, with nothing written,
// for another index.
template <class T>
[[gnu::always_inline]] inline bool compare_element(std::uint8_t index, T a, T b, unsigned char* out) {
    bool r;
    switch (index) {
        case 0: r = a == b; break;
        case 1: r = !(a == b); break;
        case 2: r = a < b; break;
        case 3: r = a <= b; break;
        case 4: r = a > b; break;
        case 5: r = a >= b; break;
        default: return false;
    }
    *out = std::uint8_t(r);
    return true;
}

// numeric_ufunc_loop on one element of each of `n` inputs in `in` (element bytes in the loop
// dtype) for the loops of single values met most: float64 arithmetic, comparisons, negative,
// positive, absolute and sqrt, and int64 comparisons, sums, differences and products. The loop's
// result bytes in `out` and its flags; false, with nothing written, for any other loop.
bool single_element_loop(UfuncCategory category, std::uint8_t index, DTypeCode loop, std::size_t n,
                         const unsigned char* const* in, unsigned char* out, FpErrorFlags& f);

// ---- kernels reached directly (tests, reductions) ----

struct FloatKernels {
    static double floor_div_core(double a, double b);
    static double mod_core(double a, double b);
};
void check_result_fp_flags(std::span<const double> inputs, double result, FpErrorFlags& f);

// A buffer of `size` bytes left unwritten, for a caller that writes every byte before reading
// any. A large one asks the host for huge pages first, so that filling it takes a few page
// faults instead of one per 4 KiB. An `unread` buffer is one nobody writes or reads at all (an
// array made only for its charges): the host's pool then hands out the buffer it used longest ago.
std::string overwrite_buffer(std::uint64_t size, bool unread = false);
// The same buffer filled with zero bytes.
std::string zeroed_buffer(std::uint64_t size);
// Asks for huge pages over a buffer of `size` bytes not yet written (nothing for a small one).
void advise_huge_pages(char* data, std::uint64_t size);

}  // namespace tw::numpy
