// Reductions, accumulations and argmin/argmax over the array core. Every fold reads the working
// array once in the permuted layout (kept axes first, folded axes last), so that each output
// cell owns one contiguous row. The commonest folds (sums, products, extrema of machine
// numbers) run in typed loops; every other fold combines elements with the ufunc's own element
// kernel, one pair at a time, so its results and flags are the ufunc's.
#include "numpy/reduce.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/panic.h"
#include "numpy/args.h"
#include "numpy/kernels.h"
#include "python/objects/descriptors.h"
#include "python/vm/try.h"

namespace tw::numpy {

using py::fail;
using u8 = unsigned char;

namespace {

// The values must equal the ids that ufunc_def takes, because callers pass a plain id and the
// folds compare it with these names. The explicit numbers pin the start of a run, so 13 to 17 stay
// unnamed here. reduction_op_class also relies on kAdd to kFmin being exactly 0 to 11.
enum UfuncId : std::size_t {
    kAdd = 0, kSubtract, kMultiply, kDivide, kFloorDivide, kRemainder, kFmod, kPower, kMaximum, kMinimum, kFmax, kFmin,
    kEqual = 12, kLogicalAnd = 18, kLogicalOr = 19, kLogicalXor = 20, kBitwiseAnd = 21, kBitwiseOr, kBitwiseXor,
    kLeftShift, kRightShift, kArctan2 = 26, kHypot, kCopysign, kLogaddexp, kLogaddexp2, kHeaviside,
};

PyError no_loop(std::string_view name) {
    return PyError::type_error(fmt::format("No loop matching the specified signature and casting was found for ufunc {}", name));
}
PyError unsupported_dtype(std::string_view name, DType d) {
    return PyError::not_implemented_error(
        fmt::format("{} reduction of '{}' arrays is not supported by tarnwick's NumPy", name, d.is_str() ? "str" : "object"));
}
PyError zero_size(std::string_view name) {
    return PyError::value_error(fmt::format("zero-size array to reduction operation {} which has no identity", name));
}

bool is_float_code(DTypeCode c) { return c == DTypeCode::Float16 || c == DTypeCode::Float32 || c == DTypeCode::Float64; }
bool is_complex_code(DTypeCode c) { return c == DTypeCode::Complex64 || c == DTypeCode::Complex128; }

// Picks the working dtype of a two-argument float ufunc when none was requested: int8 folds in
// float16, int16 in float32, int32 and wider in float64. Other dtypes come back unchanged, so
// reduce_resolve_dtype still has to refuse complex, object and string inputs afterwards.
DType smallest_float(DType a) {
    switch (a.code) {
        case DTypeCode::Bool:
        case DTypeCode::Int8:
        case DTypeCode::UInt8: return DType::of(DTypeCode::Float16);
        case DTypeCode::Int16:
        case DTypeCode::UInt16: return DType::of(DTypeCode::Float32);
        case DTypeCode::Int32:
        case DTypeCode::Int64:
        case DTypeCode::UInt32:
        case DTypeCode::UInt64: return DType::of(DTypeCode::Float64);
        default: return a;
    }
}

// Does the operation have an identity in the sense of the where rule?
bool has_where_identity(std::size_t id, DType w) {
    // This list is narrower than identity_of: the bitwise folds have a start value there, yet a
    // where mask without `initial` is refused for them here. Object arrays are refused for every
    // operation.
    if (w.is_object()) return false;
    switch (id) {
        case kAdd: case kMultiply: case kLogicalAnd: case kLogicalOr: case kLogicalXor: case kHypot: case kLogaddexp:
        case kLogaddexp2: return true;
        default: return false;
    }
}

// The start value of a fold without `initial`, as element bytes of the working dtype, if any.
std::optional<NumericScalar> identity_of(std::size_t id, DType w) {
    switch (id) {
        case kAdd: return NumericScalar::of_int(0);
        case kMultiply: return NumericScalar::of_int(1);
        // All bits are set, because x & -1 == x for every integer x.
        case kBitwiseAnd: return NumericScalar::of_int(-1);
        case kBitwiseOr: case kBitwiseXor: return NumericScalar::of_int(0);
        case kLogicalAnd: return NumericScalar::of_bool(true);
        case kLogicalOr: case kLogicalXor: return NumericScalar::of_bool(false);
        case kHypot: return NumericScalar::of_float(0.0);
        // log(exp(a) + exp(b)) equals b when exp(a) is 0, so the neutral start is minus infinity
        // and not 0.
        case kLogaddexp: case kLogaddexp2: return NumericScalar::of_float(-INFINITY);
        // Without an identity the first element of the cell starts the fold, and a cell with no
        // elements ends in the zero_size error.
        default: (void)w; return std::nullopt;
    }
}

// The initial value converted to the working dtype's element (wrapping integers).
void write_initial(DType w, const NumericScalar& s, u8* p) {
    // Integers take the long way through a 64-bit value, so that a float or complex initial is
    // clamped to the 64-bit range before it is written as the element. For a complex initial the
    // real part alone counts.
    if (w.kind() == DTypeKind::Signed) {
        std::int64_t v;
        if (s.tag == NumericScalar::Float || s.tag == NumericScalar::Complex) {
            const double x = s.re;
            // Converting an out-of-range double to an integer is undefined, so the limits are
            // tested first and NaN becomes 0. The literal 9223372036854775807.0 rounds to 2^63,
            // the first double that int64 cannot hold, which is why the test is >= and not >.
            v = std::isnan(x) ? 0 : x >= 9223372036854775807.0 ? INT64_MAX : x <= -9223372036854775808.0 ? INT64_MIN : std::int64_t(x);
        } else {
            v = s.to_i64();
        }
        element_write_scalar(w.code, NumericScalar::of_int(v), p);
        return;
    }
    if (w.kind() == DTypeKind::Unsigned) {
        std::uint64_t v;
        if (s.tag == NumericScalar::Float || s.tag == NumericScalar::Complex) {
            const double x = s.re;
            // !(x > 0) catches negative values, zero and NaN in one test. The upper literal rounds
            // to 2^64, the first double too large for uint64.
            v = !(x > 0) ? 0 : x >= 18446744073709551615.0 ? UINT64_MAX : std::uint64_t(x);
        } else if (s.tag == NumericScalar::Int) {
            // The cast wraps modulo 2^64, so an initial of -1 becomes the largest uint64.
            v = std::uint64_t(s.i);
        } else {
            v = s.to_u64();
        }
        element_write_scalar(w.code, NumericScalar::of_uint(v), p);
        return;
    }
    element_write_scalar(w.code, s, p);
}

// One combine step through the ufunc's element kernel: acc = op(acc, b).
struct KernelStep {
    // Held by pointer, so the table row must outlive the step.
    const UfuncDef* row;
    DTypeCode code;
    std::uint64_t width;
    // The kernel's result can have another size than the working element, since it is looked up
    // per operation and dtype. It is therefore kept apart from `width`.
    std::uint64_t out_width;
    std::array<LoopOperand, 2> ops;
    // One element per call: the shape is {1} and both operands have stride 0, so moving along a
    // row is done by the caller passing a new `b`.
    Shape shape{1};

    KernelStep(const UfuncDef& r, DTypeCode c, std::uint64_t w) : row(&r), code(c), width(w) {
        out_width = loop_output_itemsize(r.category, r.index, c);
        for (auto& o : ops) {
            o.size = w;
            o.strides = {0};
        }
    }
    PyStatus operator()(u8* acc, const u8* b, FpErrorFlags& flags) {
        // The result goes to a buffer of its own because acc is also the first input of the loop.
        // Sixteen bytes hold the largest element, a complex128.
        u8 tmp[16] = {};
        ops[0].data = acc;
        ops[1].data = b;
        TRY_DO(numeric_ufunc_loop(row->category, row->index, code, ops, shape, tmp, out_width, flags, false, true));
        // Copying the smaller of the two widths keeps the write inside the accumulator cell and
        // inside the bytes the kernel produced.
        std::memcpy(acc, tmp, std::min(width, out_width));
        return {};
    }
};

// Looks at one element used as an exponent. Unsigned integers and bool cannot be negative, and
// float exponents may be, so every dtype but the signed integers answers false.
bool negative_exponent(DTypeCode c, const u8* p) {
    switch (c) {
        case DTypeCode::Int8: return element_read<std::int8_t>(p) < 0;
        case DTypeCode::Int16: return element_read<std::int16_t>(p) < 0;
        case DTypeCode::Int32: return element_read<std::int32_t>(p) < 0;
        case DTypeCode::Int64: return element_read<std::int64_t>(p) < 0;
        default: return false;
    }
}

// ---- block extremes ----

// The extreme of a block of kExtremeBlock machine numbers and whether it holds a NaN, folded in
// independent lanes (vector registers for double and float). The max and min folds and
// argmin/argmax fold whole blocks this way and go element by element only through a block
// whose extreme alone does not settle the result.
constexpr std::size_t kExtremeBlock = 256;
// Must divide kExtremeBlock, because the lane loop has no remainder step: 256 / 16 gives 16 full
// rounds. The SSE steps of 8 doubles or 16 floats divide it too.
constexpr std::size_t kExtremeLanes = 16;

// The comparison is strict, so an equal value does not replace the best one; argmin and argmax
// need this to report the first position. A NaN on either side compares false and leaves `best` as
// it was.
template <class T, bool Max>
bool is_better(T v, T best) {
    if constexpr (Max) return v > best;
    else return v < best;
}

template <class T>
constexpr bool kIsFloat = std::is_floating_point_v<T>;

#if defined(__x86_64__)
// The SSE2 registers of double and float blocks. max(v, e) is v > e ? v : e lane by lane, and
// min(v, e) v < e ? v : e, as is_better picks; unord(a, b) marks lanes where either is NaN.
struct SseF64 {
    using Reg = __m128d;
    // Two doubles per register, so the four registers of block_extreme_sse cover 8 elements a
    // round.
    static constexpr std::size_t kLanes = 2;
    static Reg load(const double* p) { return _mm_loadu_pd(p); }
    static Reg max(Reg v, Reg e) { return _mm_max_pd(v, e); }
    static Reg min(Reg v, Reg e) { return _mm_min_pd(v, e); }
    // One compare checks two registers for NaN at once, which keeps the NaN test at two compares
    // for every four registers loaded.
    static Reg unord(Reg a, Reg b) { return _mm_cmpunord_pd(a, b); }
    static Reg either(Reg a, Reg b) { return _mm_or_pd(a, b); }
    static Reg none() { return _mm_setzero_pd(); }
    static bool any(Reg m) { return _mm_movemask_pd(m) != 0; }
    static void store(double* p, Reg r) { _mm_storeu_pd(p, r); }
};
struct SseF32 {
    using Reg = __m128;
    static constexpr std::size_t kLanes = 4;
    static Reg load(const float* p) { return _mm_loadu_ps(p); }
    static Reg max(Reg v, Reg e) { return _mm_max_ps(v, e); }
    static Reg min(Reg v, Reg e) { return _mm_min_ps(v, e); }
    static Reg unord(Reg a, Reg b) { return _mm_cmpunord_ps(a, b); }
    static Reg either(Reg a, Reg b) { return _mm_or_ps(a, b); }
    static Reg none() { return _mm_setzero_ps(); }
    static bool any(Reg m) { return _mm_movemask_ps(m) != 0; }
    static void store(float* p, Reg r) { _mm_storeu_ps(p, r); }
};

template <class T, bool Max, class S>
T block_extreme_sse(const T* x, bool& nan) {
    // Four registers are folded as separate chains, so one maximum need not wait for the one
    // before it. A round covers 8 doubles or 16 floats.
    constexpr std::size_t kStep = 4 * S::kLanes;
    typename S::Reg e[4], u = S::none();
    // The chains start from the block's own first elements, not from an infinity, so no special
    // start value is needed. The first round then compares these elements with themselves, which
    // changes nothing.
    for (std::size_t j = 0; j < 4; ++j) e[j] = S::load(x + j * S::kLanes);
    for (std::size_t i = 0; i < kExtremeBlock; i += kStep) {
        typename S::Reg v[4];
        for (std::size_t j = 0; j < 4; ++j) {
            v[j] = S::load(x + i + j * S::kLanes);
            // The new value goes first and the running extreme second, since these instructions
            // return their second operand on a tie or a NaN. A NaN in v is thus skipped, but a NaN
            // loaded as the start stays in its lane, so the extreme means nothing once `nan` is
            // set.
            e[j] = Max ? S::max(v[j], e[j]) : S::min(v[j], e[j]);
        }
        u = S::either(u, S::either(S::unord(v[0], v[1]), S::unord(v[2], v[3])));
    }
    // The flag is merged, not assigned: a caller has to clear it before each block to learn about
    // that block alone.
    nan |= S::any(u);
    T lanes[4 * S::kLanes];
    for (std::size_t j = 0; j < 4; ++j) S::store(lanes + j * S::kLanes, e[j]);
    T best = lanes[0];
    // Which of 0.0 and -0.0 survives here depends on the lanes and not on the element order.
    // fold_extreme therefore does not use a zero extreme directly.
    for (T v : lanes) best = is_better<T, Max>(v, best) ? v : best;
    return best;
}
#endif

// The extreme of x[0..kExtremeBlock) and whether any of them is NaN.
template <class T, bool Max>
T block_extreme(const T* x, bool& nan) {
#if defined(__x86_64__)
    // For double and float on x86-64 the function ends here; the lane loop below serves the
    // integers there, and every type on other hosts.
    if constexpr (std::is_same_v<T, double>) return block_extreme_sse<T, Max, SseF64>(x, nan);
    if constexpr (std::is_same_v<T, float>) return block_extreme_sse<T, Max, SseF32>(x, nan);
#endif
    // Sixteen independent running extremes give the compiler a loop it can turn into vector code,
    // as no lane depends on another.
    T lane[kExtremeLanes];
    for (std::size_t j = 0; j < kExtremeLanes; ++j) lane[j] = x[j];
    bool unordered[kExtremeLanes] = {};
    for (std::size_t i = 0; i < kExtremeBlock; i += kExtremeLanes)
        for (std::size_t j = 0; j < kExtremeLanes; ++j) {
            const T v = x[i + j];
            lane[j] = is_better<T, Max>(v, lane[j]) ? v : lane[j];
            // v != v holds for NaN alone. The flags are kept per lane to fit the same loop shape,
            // and integer types drop the test at compile time.
            if constexpr (kIsFloat<T>) unordered[j] |= v != v;
        }
    T e = lane[0];
    for (std::size_t j = 1; j < kExtremeLanes; ++j) e = is_better<T, Max>(lane[j], e) ? lane[j] : e;
    if constexpr (kIsFloat<T>)
        for (bool u : unordered) nan |= u;
    return e;
}

// ---- typed folds ----

template <class T>
void flag_sum(std::span<const T> x, T start, T result, FpErrorFlags& f) {
    // A NaN result counts as invalid only when the fold made it, as inf + -inf does. If the start
    // or an element was already NaN, the NaN was merely passed on and no flag is set.
    if (std::isnan(result)) {
        bool had = std::isnan(start);
        for (T v : x) had |= std::isnan(v);
        if (!had) f.invalid = 1;
    } else if (std::isinf(result)) {
        // Likewise an infinite result counts as overflow only when all inputs were finite, as in
        // 1e308 + 1e308 for doubles. The inputs are walked only for a non-finite result, so
        // ordinary sums pay for two tests.
        bool had = !std::isfinite(start);
        for (T v : x) had |= !std::isfinite(v);
        if (!had) f.overflow = 1;
    }
}

// The pairwise sum: a slice of more than 128 elements is split in halves (the first half
// floor(n/2) long) and the halves' sums added; a block of at most 128 is added strictly left to
// right from -0.0 (several partial sums within a block would change the rounding). The blocks
// of a slice of up to kPairwiseGroup elements are independent chains: they are added eight at a
// time in lockstep, each in its own order, and their sums combined by the same halving.
constexpr std::size_t kPairwiseGroup = 2048;

#if defined(__x86_64__)
bool host_has_avx() {
    // The processor is asked once; later calls read the stored answer.
    static const bool avx = __builtin_cpu_supports("avx");
    return avx;
}

// Sixteen float64 blocks at once, four to a 256-bit register: lane k of register g holds block
// 4g + k's running sum, and each step adds every block's next two elements, the first then the
// second, so that each block is still added strictly left to right from -0.0. The rest past the
// shortest block is added lane by lane. `next` walks the next group's lines as in add_blocks.
__attribute__((target("avx"))) void add_sixteen_blocks_avx(const double* const* p, const std::size_t* length, double* sum,
                                                           const char*& next) {
    // The blocks of a group can differ in length, since halving is uneven: 257 gives 128 and 129,
    // and 129 splits again into 64 and 65. The vector loop may run only as far as the shortest of
    // the sixteen.
    std::size_t m = length[0];
    for (int k = 1; k < 16; ++k) m = std::min(m, length[k]);
    __m256d s[4];
    // -0.0 + x is x for every x, -0.0 included. A start of +0.0 would turn a block made only of
    // -0.0 into +0.0.
    for (auto& r : s) r = _mm256_set1_pd(-0.0);
    std::size_t i = 0;
    // Sixteen blocks advance by two doubles of 8 bytes, which makes 256 bytes a step. That is the
    // amount `next` moves on, asked for as four 64-byte lines.
    for (; i + 2 <= m; i += 2, next += 256) {
        __builtin_prefetch(next);
        __builtin_prefetch(next + 64);
        __builtin_prefetch(next + 128);
        __builtin_prefetch(next + 192);
        for (int g = 0; g < 4; ++g) {
            // [x0[i], x0[i+1], x2[i], x2[i+1]] and [x1[i], x1[i+1], x3[i], x3[i+1]] of the group's
            // blocks x0..x3: their low and high interleavings are the group's elements i and i + 1.
            const __m256d a = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p[4 * g] + i)),
                                                   _mm_loadu_pd(p[4 * g + 2] + i), 1);
            const __m256d b = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p[4 * g + 1] + i)),
                                                   _mm_loadu_pd(p[4 * g + 3] + i), 1);
            // The two additions must stay in this order and must not be merged into one: adding
            // the low and high halves first would change the rounding of each block.
            s[g] = _mm256_add_pd(s[g], _mm256_unpacklo_pd(a, b));
            s[g] = _mm256_add_pd(s[g], _mm256_unpackhi_pd(a, b));
        }
    }
    alignas(32) double r[16];
    for (int g = 0; g < 4; ++g) _mm256_store_pd(r + 4 * g, s[g]);
    for (int k = 0; k < 16; ++k) {
        // Starts at i, where the vector loop stopped. That can be one short of the minimum when
        // the minimum is odd, and further behind for a longer block.
        for (std::size_t j = i; j < length[k]; ++j) r[k] += p[k][j];
        sum[k] = r[k];
    }
}
#endif

// Sums one slice of at most kPairwiseGroup elements in three steps that must run in this order:
// collect lists the blocks, add_blocks fills `sum`, and combine joins the sums. A block made by a
// split has at least 64 elements, as 129 gives 64 and 65, so 2048 / 64 = 32 slots are enough. One
// object serves one slice, because `count` is not reset.
template <class T>
struct PairwiseBlocks {
    const T* start[kPairwiseGroup / 64];
    std::size_t length[kPairwiseGroup / 64];
    T sum[kPairwiseGroup / 64];
    std::size_t count = 0;

    // Stores the blocks from left to right, the order that combine relies on. For 300 elements the
    // halves are 150 and 150, which split again into four blocks of 75.
    void collect(const T* x, std::size_t n) {
        if (n > 128) {
            const std::size_t h = n / 2;
            collect(x, h);
            collect(x + h, n - h);
            return;
        }
        start[count] = x;
        length[count] = n;
        ++count;
    }
    // `ahead`: where the next group starts; its lines are asked for one per step of the chains,
    // so that they arrive while this group is added (a hint only; nothing read changes).
    void add_blocks(const T* ahead) {
        // Counted in bytes, so that the steps below are cache-line distances whatever T is.
        const char* next = reinterpret_cast<const char*>(ahead);
        std::size_t b = 0;
#if defined(__x86_64__)
        // Sixteen blocks at a time are tried first, for doubles on a host with AVX. `b` is carried
        // on, so the blocks left over fall to the loop of eight and then to the single loop; 2048
        // elements make sixteen blocks and are done in one call.
        if constexpr (std::is_same_v<T, double>)
            if (count >= 16 && host_has_avx())
                for (; b + 16 <= count; b += 16) add_sixteen_blocks_avx(start + b, length + b, sum + b, next);
#endif
        for (; b + 8 <= count; b += 8) {
            const T* p[8];
            T s[8];
            // As in the AVX version, the lockstep part ends with the shortest of the eight blocks.
            std::size_t m = length[b];
            for (int j = 0; j < 8; ++j) {
                p[j] = start[b + j];
                s[j] = T(-0.0);
                m = std::min(m, length[b + j]);
            }
            // Eight doubles, one from each chain, are 64 bytes, so one line is requested for each
            // line's worth of data consumed.
            for (std::size_t i = 0; i < m; ++i, next += 64) {
                __builtin_prefetch(next);
                s[0] += p[0][i]; s[1] += p[1][i]; s[2] += p[2][i]; s[3] += p[3][i];
                s[4] += p[4][i]; s[5] += p[5][i]; s[6] += p[6][i]; s[7] += p[7][i];
            }
            for (int j = 0; j < 8; ++j) {
                // Each longer block finishes alone, still in its own element order, so the result
                // equals that of the single loop below.
                for (std::size_t i = m; i < length[b + j]; ++i) s[j] += p[j][i];
                sum[b + j] = s[j];
            }
        }
        for (; b < count; ++b) {
            T s = T(-0.0);
            for (std::size_t i = 0; i < length[b]; ++i) s += start[b][i];
            sum[b] = s;
        }
    }
    // Repeats the halving of collect and takes the next stored sum at each leaf, so n must be the
    // length given to collect and `next` must start at 0. The left half has to run first to take
    // the earlier sums. For 300 elements the result is (sum[0] + sum[1]) + (sum[2] + sum[3]).
    T combine(std::size_t n, std::size_t& next) const {
        if (n <= 128) return sum[next++];
        const std::size_t h = n / 2;
        const T left = combine(h, next);
        const T right = combine(n - h, next);
        return left + right;
    }
};

template <class T>
T pairwise(const T* x, std::size_t n) {
    // Larger slices split by the same rule as inside a group, so the grouping does not alter the
    // order of additions. 5000 elements become 2500 and 2500, then four groups of 1250.
    if (n > kPairwiseGroup) {
        const std::size_t h = n / 2;
        const T left = pairwise(x, h);
        const T right = pairwise(x + h, n - h);
        return left + right;
    }
    // A short slice is one block and needs no block table. An empty slice returns -0.0, which
    // leaves any start value added to it unchanged.
    if (n <= 128) {
        T s = T(-0.0);
        for (std::size_t i = 0; i < n; ++i) s += x[i];
        return s;
    }
    // The eight chains read eight short runs at once, which the host's prefetchers follow badly:
    // the next group's lines are asked for while this one is added.
    PairwiseBlocks<T> blocks;
    blocks.collect(x, n);
    // x + n may lie at the very end of the array when this is the last group. That is allowed
    // because the pointer serves prefetches alone and is not read through.
    blocks.add_blocks(x + n);
    std::size_t next = 0;
    return blocks.combine(n, next);
}

// The pairwise sums of the columns of a rows x cols block (row-major), all columns at once: the
// same halving over the rows as `pairwise`, each block of at most 128 rows added row after row.
template <class T>
void column_pairwise(const T* x, std::size_t rows, std::size_t cols, T* out) {
    // Rows are added whole, so memory is walked in order while each column still sees its elements
    // from top to bottom. The limit of 128 must match the one in `pairwise`, or a column sum would
    // round differently from the same data summed as a row.
    if (rows <= 128) {
        std::fill(out, out + cols, T(-0.0));
        for (std::size_t i = 0; i < rows; ++i) {
            const T* r = x + i * cols;
            for (std::size_t j = 0; j < cols; ++j) out[j] += r[j];
        }
        return;
    }
    const std::size_t h = rows / 2;
    // The first half is summed straight into `out`, and the second needs a buffer of one value per
    // column at each level of the recursion.
    std::vector<T> right(cols);
    column_pairwise(x, h, cols, out);
    column_pairwise(x + h * cols, rows - h, cols, right.data());
    // Left plus right, in the order that pairwise adds its halves.
    for (std::size_t j = 0; j < cols; ++j) out[j] = out[j] + right[j];
}

// Output cell j = start + the pairwise sum of column j, with the sum's flags.
template <class T>
void sum_columns(const u8* base, std::size_t rows, std::size_t cols, const u8* start_bytes, std::string& out,
                 FpErrorFlags& f) {
    std::vector<T> copy;
    const T* x = reinterpret_cast<const T*>(base);
    // A view may begin at a byte offset that does not suit T, and reading it through a T pointer
    // would be undefined. The whole block is then copied into aligned memory first.
    if (reinterpret_cast<std::uintptr_t>(base) % alignof(T) != 0) {
        copy.resize(rows * cols);
        std::memcpy(copy.data(), base, rows * cols * sizeof(T));
        x = copy.data();
    }
    std::vector<T> sums(cols);
    column_pairwise(x, rows, cols, sums.data());
    const T start = element_read<T>(start_bytes);
    std::vector<T> column;
    for (std::size_t j = 0; j < cols; ++j) {
        // The start value is added once, after the pairwise sum, as typed_fold does for a row.
        const T r = start + sums[j];
        // flag_sum has nothing to report for a finite result, so a column is pulled out of the
        // row-major block only when its sum is infinite or NaN.
        if (!std::isfinite(r)) {
            column.resize(rows);
            for (std::size_t i = 0; i < rows; ++i) column[i] = x[i * cols + j];
            flag_sum(std::span<const T>(column), start, r, f);
        }
        element_write(reinterpret_cast<u8*>(out.data()) + j * sizeof(T), r);
    }
}

// The builtin stores the wrapped result and reports the overflow, so signed addition stays
// defined: int8 100 + 100 gives -56 and sets the flag. The flag is not cleared here and covers the
// whole call.
template <class T>
T int_add(T a, T b, FpErrorFlags& f) {
    T r;
    if (__builtin_add_overflow(a, b, &r)) f.overflow = 1;
    return r;
}
// Works as int_add does: int8 64 * 4 is 256, which wraps to 0 and sets the overflow flag.
template <class T>
T int_mul(T a, T b, FpErrorFlags& f) {
    T r;
    if (__builtin_mul_overflow(a, b, &r)) f.overflow = 1;
    return r;
}
// A NaN wins, and the earlier one if both are NaN. On a tie the second argument is returned, so
// folding 0.0 and then -0.0 gives -0.0; fold_extreme depends on this rule when it treats zeros
// apart.
template <class T>
T float_max(T a, T b) { return std::isnan(a) ? a : std::isnan(b) ? b : (a > b ? a : b); }
// Keeps the NaN and tie rules of float_max with the comparison turned round.
template <class T>
T float_min(T a, T b) { return std::isnan(a) ? a : std::isnan(b) ? b : (a < b ? a : b); }
// Here a NaN loses to a number, and the result is NaN only when both are. Ties again return the
// second argument.
template <class T>
T float_fmax(T a, T b) { return std::isnan(b) ? a : std::isnan(a) ? b : (a > b ? a : b); }
// The minimum that skips NaN, by the same rules as float_fmax.
template <class T>
T float_fmin(T a, T b) { return std::isnan(b) ? a : std::isnan(a) ? b : (a < b ? a : b); }

// A typed fold of one row, or false when the operation has no typed loop for T.
// acc = float_max(acc, x[i]) (float_min for Max false) over x in order, a block at a time: a
// block without NaN whose extreme is not zero gives the fold's result from its extreme alone
// (equal values of it have the same bits); a NaN or a zero (whose sign is that of the last
// equal element) sends the block through the element-by-element fold.
template <class T, bool Max>
T fold_extreme(const T* x, std::size_t n, T acc) {
    // Max is known at compile time, so each instance has one of the two functions in its loops.
    auto step = [](T a, T v) { return Max ? float_max(a, v) : float_min(a, v); };
    std::size_t b = 0;
    // The block loop ends early once acc is NaN, because no later element can replace it. With 600
    // elements and no NaN, two blocks cover 0 to 511 and the last loop takes the other 88.
    for (; b + kExtremeBlock <= n && !std::isnan(acc); b += kExtremeBlock) {
        bool nan = false;
        const T e = block_extreme<T, Max>(x + b, nan);
        if (nan || e == T(0)) {
            // Walking the block in order finds the first NaN, or the sign of the last zero,
            // exactly as a plain fold would.
            for (std::size_t i = b; i < b + kExtremeBlock; ++i) acc = step(acc, x[i]);
        } else {
            acc = step(acc, e);
        }
    }
    // Takes the elements after the last full block. After a NaN it runs over all the rest without
    // changing acc.
    for (; b < n; ++b) acc = step(acc, x[b]);
    return acc;
}

// Folds n aligned elements into acc and returns false when the operation has no loop for T. If
// `started` is false acc holds no value yet and n must be at least 1, since x[0] becomes the
// start. In that case acc is overwritten even when the answer is false, so a caller may keep it
// only on true.
template <class T>
bool typed_fold(std::size_t id, const T* x, std::size_t n, T& acc, bool started, FpErrorFlags& f) {
    std::size_t i = 0;
    if (!started) {
        acc = x[0];
        i = 1;
    }
    if constexpr (std::is_floating_point_v<T>) {
        switch (id) {
            case kAdd: {
                // The accumulator stays outside the halving: the elements are summed pairwise
                // among themselves and the start is added at the end. Float products have no case
                // here and go through the ufunc's kernel instead.
                const T s = pairwise(x + i, n - i);
                const T start = acc;
                acc = start + s;
                flag_sum(std::span<const T>(x + i, n - i), start, acc, f);
                return true;
            }
            case kMaximum: acc = fold_extreme<T, true>(x + i, n - i, acc); return true;
            case kMinimum: acc = fold_extreme<T, false>(x + i, n - i, acc); return true;
            case kFmax: for (; i < n; ++i) acc = float_fmax(acc, x[i]); return true;
            case kFmin: for (; i < n; ++i) acc = float_fmin(acc, x[i]); return true;
            default: return false;
        }
    } else {
        switch (id) {
            case kAdd: {
                T r = acc;
                bool over = false;
                // Each wrapped result feeds the next addition, and `over` collects the carries so
                // that the flag is written once after the loop.
                for (; i < n; ++i) over |= __builtin_add_overflow(r, x[i], &r);
                if (over) f.overflow = 1;
                acc = r;
                return true;
            }
            case kMultiply: for (; i < n; ++i) acc = int_mul(acc, x[i], f); return true;
            // Integers have no NaN, so fmax and maximum are the same fold.
            case kMaximum: case kFmax: for (; i < n; ++i) acc = x[i] > acc ? x[i] : acc; return true;
            case kMinimum: case kFmin: for (; i < n; ++i) acc = x[i] < acc ? x[i] : acc; return true;
            case kBitwiseAnd: for (; i < n; ++i) acc &= x[i]; return true;
            case kBitwiseOr: for (; i < n; ++i) acc |= x[i]; return true;
            case kBitwiseXor: for (; i < n; ++i) acc ^= x[i]; return true;
            default: return false;
        }
    }
}

template <class T>
bool typed_fold_bytes(std::size_t id, const u8* row, std::size_t n, u8* acc_bytes, bool started, FpErrorFlags& f) {
    // The cell is read and written as bytes and need not be aligned for T. When the fold has not
    // started, the value read here is replaced by the first element.
    T acc = element_read<T>(acc_bytes);
    bool ok;
    // An aligned row is folded where it lies; a misaligned one is copied first, because the typed
    // loops read through a T pointer.
    if (reinterpret_cast<std::uintptr_t>(row) % alignof(T) == 0) {
        ok = typed_fold<T>(id, reinterpret_cast<const T*>(row), n, acc, started, f);
    } else {
        std::vector<T> tmp(n);
        if (n) std::memcpy(tmp.data(), row, n * sizeof(T));
        ok = typed_fold<T>(id, tmp.data(), n, acc, started, f);
    }
    // The cell is written only when a loop ran. On false it must stay as it was, since the caller
    // goes on from it with the element kernel.
    if (ok) element_write(acc_bytes, acc);
    return ok;
}

// Chooses the element type for the typed folds. Bool, float16, complex and object have no entry
// and answer false, which sends the row to another path of fold_cells.
bool fold_fast(DTypeCode c, std::size_t id, const u8* row, std::size_t n, u8* acc, bool started, FpErrorFlags& f) {
    switch (c) {
        case DTypeCode::Int8: return typed_fold_bytes<std::int8_t>(id, row, n, acc, started, f);
        case DTypeCode::Int16: return typed_fold_bytes<std::int16_t>(id, row, n, acc, started, f);
        case DTypeCode::Int32: return typed_fold_bytes<std::int32_t>(id, row, n, acc, started, f);
        case DTypeCode::Int64: return typed_fold_bytes<std::int64_t>(id, row, n, acc, started, f);
        case DTypeCode::UInt8: return typed_fold_bytes<std::uint8_t>(id, row, n, acc, started, f);
        case DTypeCode::UInt16: return typed_fold_bytes<std::uint16_t>(id, row, n, acc, started, f);
        case DTypeCode::UInt32: return typed_fold_bytes<std::uint32_t>(id, row, n, acc, started, f);
        case DTypeCode::UInt64: return typed_fold_bytes<std::uint64_t>(id, row, n, acc, started, f);
        case DTypeCode::Float32: return typed_fold_bytes<float>(id, row, n, acc, started, f);
        case DTypeCode::Float64: return typed_fold_bytes<double>(id, row, n, acc, started, f);
        default: return false;
    }
}

// float16 and complex sums: pairwise in the element type (float16 widened to float32).
bool fold_sum_special(DTypeCode c, const u8* row, std::size_t n, u8* acc, FpErrorFlags& f) {
    // The accumulator must already hold the start value, which a sum gets from `initial` or from
    // its identity 0. Float16 is summed in float32 and rounded back once at the end, not after
    // every addition.
    if (c == DTypeCode::Float16) {
        std::vector<float> x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = f16_bits_to_f32(element_read<std::uint16_t>(row + 2 * i));
        const float start = f16_bits_to_f32(element_read<std::uint16_t>(acc));
        const float r = start + pairwise(x.data(), n);
        flag_sum<float>(x, start, r, f);
        element_write(acc, f16_from_f32(r));
        return true;
    }
    if (c == DTypeCode::Complex128 || c == DTypeCode::Complex64) {
        const bool wide = c == DTypeCode::Complex128;
        const std::size_t w = wide ? 16 : 8;
        if (wide) {
            // The real and imaginary parts are copied into arrays of their own, because pairwise
            // needs contiguous real numbers. Each part is summed and flagged by itself.
            std::vector<double> re(n), im(n);
            for (std::size_t i = 0; i < n; ++i) {
                C128 v = element_read<C128>(row + w * i);
                re[i] = v.re;
                im[i] = v.im;
            }
            C128 s = element_read<C128>(acc);
            C128 r{s.re + pairwise(re.data(), n), s.im + pairwise(im.data(), n)};
            flag_sum<double>(re, s.re, r.re, f);
            flag_sum<double>(im, s.im, r.im, f);
            element_write(acc, r);
        } else {
            std::vector<float> re(n), im(n);
            for (std::size_t i = 0; i < n; ++i) {
                C64 v = element_read<C64>(row + w * i);
                re[i] = v.re;
                im[i] = v.im;
            }
            C64 s = element_read<C64>(acc);
            C64 r{s.re + pairwise(re.data(), n), s.im + pairwise(im.data(), n)};
            flag_sum<float>(re, s.re, r.re, f);
            flag_sum<float>(im, s.im, r.im, f);
            element_write(acc, r);
        }
        return true;
    }
    // Other dtypes leave acc untouched and are tried by fold_fast next.
    return false;
}

PyResult<std::vector<std::uint8_t>> read_mask(NativeRuntime& rt, Value where, const NdArrayRef& a,
                                              std::span<const std::size_t> order) {
    TRY_ASSIGN(m, array_from_object_with_dtype(rt, where, DType::of(DTypeCode::Bool)));
    // The mask may have fewer or shorter axes than the array. It is stretched through its strides
    // alone, and a mask that cannot be broadcast fails here.
    TRY_ASSIGN(strides, broadcast_strides_to(m.view.shape, m.view.strides, a.view.shape));
    NdArrayRef b = m;
    b.view.shape = a.view.shape;
    b.view.strides = std::move(strides);
    // Read in the same axis order as the data, so that mask[k * R + j] belongs to element j of
    // output cell k.
    TRY_ASSIGN(bytes, read_permuted_bytes(rt, b, order));
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    for (auto& x : out) x = x != 0;
    return out;
}

PyResult<NdArrayRef> as_working(NativeRuntime& rt, const NdArrayRef& a, DType w) {
    // An array that already has the working dtype is passed on as it is, so the later in-place
    // paths can read the caller's own storage.
    if (a.dtype == w) return a;
    return ndarray_cast(rt, a, w);
}

}  // namespace

// ---- axes and plans ----

PyResult<AxisList> normalize_axes(NativeRuntime& rt, std::optional<Value> axis, std::size_t ndim) {
    // An absent axis and None both give an AxisList without a value, which ReducePlan::make takes
    // as all axes. An empty tuple gives a list with no axes and so folds nothing; the two must not
    // be mixed up.
    if (!axis || axis->is_none()) return AxisList();
    std::vector<std::int64_t> raw;
    TRY_ASSIGN(cat, rt.value_category(*axis));
    if (cat == py::ValueCategory::Tuple) {
        TRY_ASSIGN(items, rt.tuple_to_vec(*axis));
        for (Value v : items) {
            TRY_ASSIGN(i, value_to_index(rt, v));
            raw.push_back(i);
        }
    } else {
        TRY_ASSIGN(i, value_to_index(rt, *axis));
        raw.push_back(i);
    }
    std::vector<std::size_t> axes;
    for (std::int64_t r : raw) {
        TRY_ASSIGN(a, normalize_axis(r, ndim));
        axes.push_back(a);
    }
    // Sorting brings equal axes together for the duplicate test and gives the ascending order the
    // plans use. With three axes, (-1, 0) becomes {0, 2}, while (0, -3) becomes {0, 0} and is
    // refused.
    std::sort(axes.begin(), axes.end());
    for (std::size_t i = 1; i < axes.size(); ++i)
        if (axes[i] == axes[i - 1]) return fail(PyError::value_error("duplicate value in 'axis'"));
    return AxisList(std::move(axes));
}

// Splits the axes in ascending order. Shape (2, 3, 4) over axis 1 gives kept axes {0, 2} with
// shape (2, 4) and the reduced axis {1} with shape (3).
ReducePlan ReducePlan::make(const Shape& shape, const AxisList& axes) {
    ReducePlan p;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool reduced = !axes || std::find(axes->begin(), axes->end(), i) != axes->end();
        (reduced ? p.reduced_axes : p.kept_axes).push_back(i);
        (reduced ? p.reduced_shape : p.kept_shape).push_back(shape[i]);
    }
    return p;
}

std::uint8_t bool_op_identity(std::uint8_t code) {
    // Codes 6, 7 and 8 are and, or and xor. The answer 2 means no identity, as for the comparisons
    // with codes 0 to 5, and must not be used as a start byte.
    if (code == 6) return 1;
    if (code == 7 || code == 8) return 0;
    return 2;
}

// An empty span gives -0.0, which still compares equal to 0.0.
double pairwise_sum_f64(std::span<const double> x) { return pairwise(x.data(), x.size()); }
float pairwise_sum_f32(std::span<const float> x) { return pairwise(x.data(), x.size()); }

PyResult<ReduceOp> reduction_op_class(const UfuncDef& row) {
    switch (row.category) {
        case UfuncCategory::Arithmetic: {
            static constexpr std::uint8_t codes[] = {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11};
            const std::size_t id = *ufunc_id_by_name(row.name);
            // In this class the code is the ufunc id itself, so 0 to 11 run from add to fmin. Code
            // 3 is given to true divide by the next case.
            std::uint8_t code = id <= kFmin ? std::uint8_t(id) : codes[0];
            return ReduceOp{ReduceOpClass::Arith, code};
        }
        case UfuncCategory::TrueDivide: return ReduceOp{ReduceOpClass::Arith, 3};
        case UfuncCategory::Bitwise: return ReduceOp{ReduceOpClass::Bitwise, row.index};
        case UfuncCategory::Comparison: return ReduceOp{ReduceOpClass::Bool, row.index};
        // The comparisons take codes 0 to 5, so the logical operations are moved up by 6 to share
        // the class. bool_op_identity and reduce_resolve_dtype depend on this split.
        case UfuncCategory::Logical: return ReduceOp{ReduceOpClass::Bool, std::uint8_t(row.index + 6)};
        case UfuncCategory::FloatBinary: return ReduceOp{ReduceOpClass::Float2, row.index};
        case UfuncCategory::Special:
            if (row.nin == 2)
                return fail(PyError::not_implemented_error(
                    fmt::format("reduce and accumulate of scipy.special.{} are not supported by tarnwick's SciPy", row.name)));
            [[fallthrough]];
        default: return fail(PyError::value_error("reduce only supported for binary functions"));
    }
}

// Picks the dtype that the array is cast to, the fold runs in and the result has. A requested
// dtype replaces the array's own and is not widened; it is either accepted or refused.
PyResult<DType> reduce_resolve_dtype(const UfuncDef& row, ReduceOp op, DType a, std::optional<DType> req) {
    DType r = req ? *req : a;
    // Refuses strings but lets object arrays through, for operations that can run on Python
    // values. The next lambda refuses both.
    auto str_check = [&](DType w) -> PyResult<DType> {
        if (w.is_str()) return fail(unsupported_dtype(row.name, w));
        return w.plain();
    };
    auto str_object_check = [&](DType w) -> PyResult<DType> {
        if (w.is_str() || w.is_object()) return fail(unsupported_dtype(row.name, w));
        return w.plain();
    };
    switch (op.cls) {
        case ReduceOpClass::Arith:
            switch (op.code) {
                case 0: case 2:
                    // Small integers are widened for sums and products unless a dtype is given.
                    // Two int8 values of 100 add up to 200 in int64, but with an int8 dtype
                    // requested they wrap to -56.
                    if (!req) {
                        if (a.code == DTypeCode::Bool || a.kind() == DTypeKind::Signed) r = DType::of(DTypeCode::Int64);
                        else if (a.kind() == DTypeKind::Unsigned) r = DType::of(DTypeCode::UInt64);
                    }
                    return str_check(r);
                case 1:
                    if (r.code == DTypeCode::Bool) return fail(PyError::type_error(std::string(row.bool_message)));
                    return str_check(r);
                case 3:
                    // True division of integers gives fractions, so the fold has to run in float64
                    // from its first step.
                    if (!req && (a.code == DTypeCode::Bool || a.is_integer())) r = DType::of(DTypeCode::Float64);
                    return str_object_check(r);
                case 4: case 5: case 6:
                    if (is_complex_code(r.code))
                        return fail(PyError::type_error(fmt::format(
                            "ufunc '{}' not supported for the input types, and the inputs could not be safely coerced to any "
                            "supported types according to the casting rule ''safe''",
                            row.name)));
                    // Bool has no loop for these operations. An array of bools is quietly folded
                    // as int8, but an explicit request for bool is an error.
                    if (r.code == DTypeCode::Bool) {
                        if (req) return fail(no_loop(row.name));
                        r = DType::of(DTypeCode::Int8);
                    }
                    // Code 6 is fmod, the one operation of this group that accepts object arrays.
                    // The object test in ufunc_reduce_core names the same code.
                    return op.code == 6 ? str_check(r) : str_object_check(r);
                case 7:
                    if (r.code == DTypeCode::Bool) {
                        if (req) return fail(no_loop(row.name));
                        r = DType::of(DTypeCode::Int8);
                    }
                    return str_check(r);
                // The extrema, codes 8 to 11, keep the dtype they are given, bool included.
                default: return str_check(r);
            }
        case ReduceOpClass::Bitwise:
            if (r.is_integer()) return r.plain();
            // Codes 0 to 2 are and, or and xor, which work on bools as they are. The shifts need
            // an integer, so bool becomes int8.
            if (r.code == DTypeCode::Bool) return op.code <= 2 ? r.plain() : DType::of(DTypeCode::Int8);
            return fail(PyError::type_error(fmt::format(
                "ufunc '{}' not supported for the input types, and the inputs could not be safely coerced to any "
                "supported types according to the casting rule ''safe''",
                row.name)));
        case ReduceOpClass::Bool:
            if (op.code <= 5) {
                // A comparison yields a bool, which is fed back as the left operand of the next
                // step. The fold therefore makes sense only when the elements are bools too.
                if (r.code != DTypeCode::Bool) return fail(no_loop(row.name));
                return r.plain();
            }
            // Any dtype may be tested for truth: the cast in as_working turns the elements into
            // bools before the fold begins.
            return DType::of(DTypeCode::Bool);
        case ReduceOpClass::Float2: {
            // The float chosen from an integer array follows its size, so int8 input folds in
            // float16. A dtype that is still not a float after this step is refused below.
            DType w = req ? *req : smallest_float(a);
            if (is_complex_code(w.code))
                return fail(PyError::type_error(fmt::format(
                    "ufunc '{}' not supported for the input types, and the inputs could not be safely coerced to any "
                    "supported types according to the casting rule ''safe''",
                    row.name)));
            if (is_float_code(w.code)) return w.plain();
            return fail(no_loop(row.name));
        }
    }
    return fail(no_loop(row.name));
}

// ---- reading and results ----

PyResult<std::string> read_permuted_bytes(NativeRuntime& rt, const NdArrayRef& a, std::span<const std::size_t> order) {
    // Transposes by rearranging shape and strides in a copy of the view; the gather then lays the
    // elements out in the new order. Shape (2, 3) with order {1, 0} comes back as three rows of
    // two elements.
    NdArrayRef p = a;
    for (std::size_t i = 0; i < order.size(); ++i) {
        p.view.shape[i] = a.view.shape[order[i]];
        p.view.strides[i] = a.view.strides[order[i]];
    }
    TRY_ASSIGN(s, ndarray_gather_elements(rt, p));
    // Object arrays gather into values and not bytes. Callers branch on w.is_object() first, so
    // this marks a broken assumption and not a user error.
    if (s.holds_values()) return fail(PyError::runtime_error("byte storage expected"));
    return std::move(std::get<0>(s.data));
}

PyResult<std::vector<Value>> read_permuted_values(NativeRuntime& rt, const NdArrayRef& a, std::span<const std::size_t> order) {
    // The counterpart for object arrays: same permutation, but the storage must hold values.
    NdArrayRef p = a;
    for (std::size_t i = 0; i < order.size(); ++i) {
        p.view.shape[i] = a.view.shape[order[i]];
        p.view.strides[i] = a.view.strides[order[i]];
    }
    TRY_ASSIGN(s, ndarray_gather_elements(rt, p));
    if (!s.holds_values()) return fail(PyError::runtime_error("value storage expected"));
    return std::move(std::get<1>(s.data));
}

PyResult<Value> reduce_result(NativeRuntime& rt, std::string bytes, const Shape& shape, const ReducePlan& plan,
                              bool keepdims, DType d, const std::optional<NdArrayRef>& out) {
    Shape rs;
    // The bytes are ordered by the kept axes. Putting axes of length 1 back between them does not
    // move any element, so both shapes can use the same buffer.
    if (keepdims) {
        rs = shape;
        for (std::size_t a : plan.reduced_axes) rs[a] = 1;
    } else {
        rs = plan.kept_shape;
    }
    ArrayStorage st;
    st.data = std::move(bytes);
    TRY_ASSIGN(r, ndarray_new(rt, std::move(st), d, rs));
    if (out) {
        // With `out` the result is assigned into that array, and the array's own value is returned
        // in place of the new one.
        TRY_DO(ndarray_assign(rt, *out, r));
        return out->value;
    }
    // A result with no axes is handed back as a single element and not as an array.
    if (rs.empty()) return ndarray_element_value(rt, r, r.view.offset);
    return r.value;
}

// ---- the reduce driver ----

PyResult<Value> ufunc_reduce_core(NativeRuntime& rt, std::size_t id, const NdArrayRef& array, const ReduceArgs& args) {
    // Runs one reduction in stages: settle the dtype, cast, plan the axes, charge the budget, find
    // the start value, fold each output cell, report flags and build the result. Charges come
    // before the reads they pay for, and the mask rule is checked before any element is folded.
    const UfuncDef& row = ufunc_def(id);
    TRY_ASSIGN(op, reduction_op_class(row));
    TRY_ASSIGN(w, reduce_resolve_dtype(row, op, array.dtype, args.dtype));
    if (w.is_object() && !(op.cls == ReduceOpClass::Arith && (op.code <= 2 || op.code == 6 || op.code >= 8)))
        return fail(unsupported_dtype(row.name, w));
    TRY_DO(charge_many_axes(rt, array.ndim(), 1));
    const ReducePlan plan = ReducePlan::make(array.view.shape, args.axes);
    TRY_ASSIGN(a, as_working(rt, array, w));
    std::optional<Value> where = args.where;
    // A plain True masks nothing. Dropping it here keeps the in-place paths open and avoids the
    // identity rule below.
    if (where && where->is_bool() && *where == Value::from_bool(true)) where.reset();
    if (where && !args.initial && !has_where_identity(id, w))
        return fail(PyError::value_error(fmt::format(
            "reduction operation '{}' does not have an identity, so to use a where mask one has to specify 'initial'", row.name)));
    // With the folded axes last, the elements of output cell k lie at k * R to k * R + R - 1 of
    // the permuted array.
    AxisDims order = plan.kept_axes;
    order.insert(order.end(), plan.reduced_axes.begin(), plan.reduced_axes.end());
    // K output cells fold R elements each. Shape (2, 3, 4) over axis 1 gives K = 8, R = 3 and N =
    // 24; if a folded axis is empty R is 0 and the cells hold their start values alone.
    const std::uint64_t K = shape_element_count(plan.kept_shape), R = shape_element_count(plan.reduced_shape);
    const std::uint64_t N = K * R;
    TRY_DO(reserve_array_memory(rt, w, K));
    TRY_DO(rt.charge_work(N + 1));
    std::vector<std::uint8_t> mask;
    if (where) {
        TRY_ASSIGN(m, read_mask(rt, *where, a, order));
        mask = std::move(m);
    }
    if (w.is_object()) {
        TRY_ASSIGN(values, read_permuted_values(rt, a, order));
        std::vector<Value> results;
        for (std::uint64_t k = 0; k < K; ++k) {
            // No value yet means that the first unmasked element becomes the accumulator, without
            // a call of the operation.
            std::optional<Value> acc = args.initial;
            for (std::uint64_t j = 0; j < R; ++j) {
                if (where && !mask[k * R + j]) continue;
                const Value x = values[k * R + j];
                if (!acc) {
                    acc = x;
                    continue;
                }
                const Value ops[] = {*acc, x};
                TRY_ASSIGN(r, ufunc_object_apply(rt, id, ops));
                acc = r;
            }
            // Reached when a cell had no elements or all were masked out, and no initial was
            // given. Sums and products fall back to the integers 0 and 1.
            if (!acc) {
                if (id == kAdd) acc = Value::from_int(0);
                else if (id == kMultiply) acc = Value::from_int(1);
                else return fail(zero_size(row.name));
            }
            results.push_back(*acc);
        }
        Shape rs;
        if (args.keepdims) {
            rs = array.view.shape;
            for (std::size_t ax : plan.reduced_axes) rs[ax] = 1;
        } else {
            rs = plan.kept_shape;
        }
        ArrayStorage st;
        st.data = std::move(results);
        TRY_ASSIGN(r, ndarray_new(rt, std::move(st), w, rs));
        if (args.out) {
            TRY_DO(ndarray_assign(rt, *args.out, r));
            return args.out->value;
        }
        if (rs.empty()) return ndarray_element_value(rt, r, r.view.offset);
        return r.value;
    }
    // The permuted working array is read in place when it is one C-ordered block (charged as the
    // copy it replaces), else gathered.
    const std::uint64_t wd = w.itemsize();
    Shape permuted_shape(order.size());
    Strides permuted_strides(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        permuted_shape[i] = a.view.shape[order[i]];
        permuted_strides[i] = a.view.strides[order[i]];
    }
    // Summing a C-ordered (2, 3) array over its last axis leaves the axes in order, so its rows
    // are read where they lie. Over axis 0 the permuted strides no longer match a C layout and the
    // elements must be gathered, or summed by columns.
    const bool in_place = !where && N > 0 && layout_is_contiguous(permuted_shape, permuted_strides, wd);
    // A float sum over the leading axes of a C-ordered array: every output cell's elements are
    // one column of R rows of K elements, summed in place for all columns at once.
    const bool columns = !in_place && !where && N > 0 && op.cls == ReduceOpClass::Arith && id == kAdd &&
                         (w.code == DTypeCode::Float64 || w.code == DTypeCode::Float32) && !plan.kept_axes.empty() &&
                         !plan.reduced_axes.empty() && plan.reduced_axes.back() + 1 == plan.reduced_axes.size() &&
                         layout_is_contiguous(a.view.shape, a.view.strides, wd);
    // Stays empty for both in-place paths. The column test above works because the reduced axes
    // are ascending and distinct: back() + 1 equals size() only for a leading run such as {0, 1},
    // while {0, 2} gives 3 against 2.
    std::string data;
    if (in_place || columns) {
        TRY_DO(reserve_array_memory(rt, w, N));
        TRY_DO(rt.charge_work(N + 1));
    } else {
        TRY_ASSIGN(d, read_permuted_bytes(rt, a, order));
        data = std::move(d);
    }
    // Start value.
    std::optional<std::array<u8, 16>> start;
    if (args.initial) {
        std::array<u8, 16> b{};
        // Boolean folds work on one truth byte, so any Python value is accepted as initial and
        // reduced to 0 or 1.
        if (op.cls == ReduceOpClass::Bool) {
            TRY_ASSIGN(t, rt.is_true(*args.initial));
            b[0] = t ? 1 : 0;
        } else {
            TRY_ASSIGN(c, classify_value(rt, *args.initial));
            NumericScalar s;
            if (c.kind == ClassifiedValue::NumpyScalar) s = c.scalar;
            else if (c.kind == ClassifiedValue::Bool) s = NumericScalar::of_bool(c.b);
            else if (c.kind == ClassifiedValue::Int) {
                // Integers beyond int64 are kept as uint64, so that 2^63 can start an unsigned
                // fold without turning negative.
                if (c.i >= INT64_MIN && c.i <= INT64_MAX) s = NumericScalar::of_int(std::int64_t(c.i));
                else s = NumericScalar::of_uint(std::uint64_t(c.i));
            } else if (c.kind == ClassifiedValue::Float) s = NumericScalar::of_float(c.re);
            else if (c.kind == ClassifiedValue::Complex) s = NumericScalar::of_complex(c.re, c.im);
            else {
                TRY_ASSIGN(conv, numeric_scalar_for_dtype(c, w));
                s = conv;
            }
            write_initial(w, s, b.data());
        }
        start = b;
    } else if (auto idn = identity_of(id, w)) {
        std::array<u8, 16> b{};
        element_write_scalar(w.code, *idn, b.data());
        start = b;
    }
    // For boolean folds bool_op_identity decides, whatever identity_of gave: 1 for and, 0 for or
    // and xor, and no start for comparisons, whose first element then starts the fold.
    if (op.cls == ReduceOpClass::Bool && !args.initial) {
        const std::uint8_t ident = bool_op_identity(op.code);
        if (ident == 2) start.reset();
        else start = std::array<u8, 16>{ident};
    }
    FpErrorFlags flags;
    std::string out(K * wd, '\0');
    KernelStep step(row, w.code, wd);
    // Declared outside the loop so that its memory is reused from cell to cell.
    std::string scratch;
    // The check for negative exponents is done per element, so it is switched on only for the
    // dtypes that can hold one.
    const bool signed_power = id == kPower && w.kind() == DTypeKind::Signed;
    // Folds the K rows found at `base` into `out`. For each row it tries the special cases first,
    // then the typed loops, then the ufunc's kernel element by element; a path that declines must
    // leave the cell as it found it.
    auto fold_cells = [&](const u8* base) -> PyStatus {
    for (std::uint64_t k = 0; k < K; ++k) {
        const u8* rowp = base + k * R * wd;
        std::uint64_t n = R;
        if (where) {
            scratch.clear();
            // The unmasked elements are packed together, so every fold below sees a contiguous row
            // of n elements and needs no knowledge of the mask.
            for (std::uint64_t j = 0; j < R; ++j)
                if (mask[k * R + j]) scratch.append(reinterpret_cast<const char*>(rowp + j * wd), wd);
            rowp = reinterpret_cast<const u8*>(scratch.data());
            n = scratch.size() / wd;
        }
        u8* acc = reinterpret_cast<u8*>(out.data()) + k * wd;
        bool started = false;
        // When there is no start, `started` stays false and the folds take their first element
        // from the row. That is why an empty row has to fail here.
        if (start) {
            std::memcpy(acc, start->data(), wd);
            started = true;
        } else if (n == 0) {
            return fail(zero_size(row.name));
        }
        if (op.cls == ReduceOpClass::Arith && id == kAdd && w.code == DTypeCode::Bool) {
            // A sum in the bool dtype is a logical or. It is reached when bool was requested, as a
            // bool array is otherwise summed in int64.
            for (std::uint64_t j = 0; j < n; ++j) acc[0] |= rowp[j] != 0;
            continue;
        }
        if (op.cls == ReduceOpClass::Arith || op.cls == ReduceOpClass::Bitwise) {
            // Tried before fold_fast, which does not know float16 and complex. It also takes empty
            // rows, since the start value is already in the cell.
            if (id == kAdd && fold_sum_special(w.code, rowp, n, acc, flags)) continue;
            // typed_fold may read x[0], so empty rows skip it; the loop at the end then has
            // nothing to do and the start value stands.
            if (n > 0 && fold_fast(w.code, id, rowp, n, acc, started, flags)) continue;
        }
        if (op.cls == ReduceOpClass::Bool && (id == kLogicalAnd || id == kLogicalOr)) {
            std::uint64_t j = 0;
            if (!started) acc[0] = rowp[j++] != 0;
            const bool is_and = id == kLogicalAnd;
            for (; j < n; ++j) {
                // Stops once the result is settled: a false ends an and, a true ends an or.
                if (is_and ? !acc[0] : acc[0] != 0) break;
                acc[0] = rowp[j] != 0;
            }
            continue;
        }
        std::uint64_t j = 0;
        if (!started) {
            // Without a start the first element is taken over unchanged, so subtracting over 10,
            // 3, 2 gives 7 and then 5.
            std::memcpy(acc, rowp, wd);
            j = 1;
        }
        for (; j < n; ++j) {
            const u8* x = rowp + j * wd;
            // Every element combined here is an exponent. The first element of a row without a
            // start value is the base and is not tested.
            if (signed_power && negative_exponent(w.code, x))
                return fail(PyError::value_error("Integers to negative integer powers are not allowed."));
            TRY_DO(step(acc, x, flags));
        }
    }
    return {};
    };
    if (columns) {
        TRY_DO(with_storage_bytes(rt, a, [&](std::string_view bytes) -> PyStatus {
            // The offset is tested first so that the unsigned subtraction in the second test
            // cannot wrap round.
            if (a.view.offset > bytes.size() || N * wd > bytes.size() - a.view.offset)
                panic("array offsets lie inside the storage");
            const u8* base = reinterpret_cast<const u8*>(bytes.data()) + a.view.offset;
            // The R folded positions are the rows and the K output cells the columns. `start` is
            // present because a sum has an identity when no initial is given.
            if (w.code == DTypeCode::Float64) sum_columns<double>(base, R, K, start->data(), out, flags);
            else sum_columns<float>(base, R, K, start->data(), out, flags);
            return {};
        }));
    } else if (in_place) {
        TRY_DO(with_storage_bytes(rt, a, [&](std::string_view bytes) -> PyStatus {
            if (a.view.offset > bytes.size() || N * wd > bytes.size() - a.view.offset)
                panic("array offsets lie inside the storage");
            // The pointer into the storage is used only within this callback, while the bytes are
            // lent out.
            return fold_cells(reinterpret_cast<const u8*>(bytes.data()) + a.view.offset);
        }));
    } else {
        TRY_DO(fold_cells(reinterpret_cast<const u8*>(data.data())));
    }
    // Bitwise and boolean folds do not report floating-point errors, so whatever the kernel
    // recorded is dropped.
    if (op.cls == ReduceOpClass::Bitwise || op.cls == ReduceOpClass::Bool) flags = FpErrorFlags{};
    if (flags.any()) TRY_DO(numpy_report_fp_errors(rt, "reduce", flags));
    return reduce_result(rt, std::move(out), array.view.shape, plan, args.keepdims, w, args.out);
}

// ---- accumulate ----

namespace {

// Writes all n prefixes of x into y, or returns false with y untouched. The first output is the
// first input; no identity is involved.
template <class T>
bool typed_accumulate(std::size_t id, const T* x, T* y, std::size_t n, FpErrorFlags& f) {
    if (n == 0) return true;
    if constexpr (std::is_floating_point_v<T>) {
        switch (id) {
            case kAdd: {
                // The running sum stays in a register: each step waits on one addition only.
                T acc = x[0];
                y[0] = acc;
                // Every prefix is a result of its own, so the sum runs strictly from left to right
                // and not pairwise. Its last element can therefore differ in rounding from the
                // reduction of the same row.
                for (std::size_t i = 1; i < n; ++i) {
                    const T xi = x[i];
                    const T r = acc + xi;
                    if (!std::isfinite(r)) [[unlikely]] {
                        const T in[] = {acc, xi};
                        // Treats this single step as a sum of one element with the running total
                        // as start. Only the step that creates an infinity or NaN is flagged,
                        // since later ones already start from a non-finite total.
                        flag_sum<T>(std::span<const T>(in + 1, 1), in[0], r, f);
                    }
                    y[i] = r;
                    acc = r;
                }
                return true;
            }
            case kMaximum: y[0] = x[0]; for (std::size_t i = 1; i < n; ++i) y[i] = float_max(y[i - 1], x[i]); return true;
            case kMinimum: y[0] = x[0]; for (std::size_t i = 1; i < n; ++i) y[i] = float_min(y[i - 1], x[i]); return true;
            case kFmax: y[0] = x[0]; for (std::size_t i = 1; i < n; ++i) y[i] = float_fmax(y[i - 1], x[i]); return true;
            case kFmin: y[0] = x[0]; for (std::size_t i = 1; i < n; ++i) y[i] = float_fmin(y[i - 1], x[i]); return true;
            default: return false;
        }
    } else {
        switch (id) {
            // Builds each result on the wrapped one before it, so an overflow carries on through
            // the row as it does in the reduction.
            case kAdd: y[0] = x[0]; for (std::size_t i = 1; i < n; ++i) y[i] = int_add(y[i - 1], x[i], f); return true;
            case kMultiply: y[0] = x[0]; for (std::size_t i = 1; i < n; ++i) y[i] = int_mul(y[i - 1], x[i], f); return true;
            case kMaximum: case kFmax: y[0] = x[0]; for (std::size_t i = 1; i < n; ++i) y[i] = std::max(y[i - 1], x[i]); return true;
            case kMinimum: case kFmin: y[0] = x[0]; for (std::size_t i = 1; i < n; ++i) y[i] = std::min(y[i - 1], x[i]); return true;
            default: return false;
        }
    }
}

template <class T>
bool accumulate_bytes(std::size_t id, const u8* x, u8* y, std::size_t n, FpErrorFlags& f) {
    // A row read in place may start off the element alignment (a view at a byte offset).
    if (reinterpret_cast<std::uintptr_t>(x) % alignof(T) != 0) {
        // Only the input needs the copy; y points into the result buffer of ufunc_accumulate_core.
        std::vector<T> tmp(n);
        if (n) std::memcpy(tmp.data(), x, n * sizeof(T));
        return typed_accumulate<T>(id, tmp.data(), reinterpret_cast<T*>(y), n, f);
    }
    return typed_accumulate<T>(id, reinterpret_cast<const T*>(x), reinterpret_cast<T*>(y), n, f);
}

// Covers the same dtypes as fold_fast. False sends the row to the element kernel, which starts it
// again from its first element.
bool accumulate_fast(DTypeCode c, std::size_t id, const u8* x, u8* y, std::size_t n, FpErrorFlags& f) {
    switch (c) {
        case DTypeCode::Int8: return accumulate_bytes<std::int8_t>(id, x, y, n, f);
        case DTypeCode::Int16: return accumulate_bytes<std::int16_t>(id, x, y, n, f);
        case DTypeCode::Int32: return accumulate_bytes<std::int32_t>(id, x, y, n, f);
        case DTypeCode::Int64: return accumulate_bytes<std::int64_t>(id, x, y, n, f);
        case DTypeCode::UInt8: return accumulate_bytes<std::uint8_t>(id, x, y, n, f);
        case DTypeCode::UInt16: return accumulate_bytes<std::uint16_t>(id, x, y, n, f);
        case DTypeCode::UInt32: return accumulate_bytes<std::uint32_t>(id, x, y, n, f);
        case DTypeCode::UInt64: return accumulate_bytes<std::uint64_t>(id, x, y, n, f);
        case DTypeCode::Float32: return accumulate_bytes<float>(id, x, y, n, f);
        case DTypeCode::Float64: return accumulate_bytes<double>(id, x, y, n, f);
        default: return false;
    }
}

}  // namespace

// Gives an array of the input's shape that holds the running results along `axis`, which must
// already be a valid, non-negative axis. Unlike the reduction it has no mask, initial value or
// identity, so empty input gives empty output and no error.
PyResult<Value> ufunc_accumulate_core(NativeRuntime& rt, std::size_t id, const NdArrayRef& array, std::size_t axis,
                                      std::optional<DType> dtype, std::optional<NdArrayRef> out) {
    const UfuncDef& row = ufunc_def(id);
    TRY_ASSIGN(op, reduction_op_class(row));
    TRY_ASSIGN(w, reduce_resolve_dtype(row, op, array.dtype, dtype));
    if (w.is_object() && op.cls != ReduceOpClass::Arith) return fail(unsupported_dtype(row.name, w));
    TRY_ASSIGN(a, as_working(rt, array, w));
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < a.ndim(); ++i)
        if (i != axis) order.push_back(i);
    // The accumulated axis goes last, which makes each run a contiguous row. For shape (2, 3, 4)
    // and axis 1 the order is {0, 2, 1}.
    order.push_back(axis);
    const std::uint64_t n = shape_element_count(a.view.shape);
    // M rows of L elements: shape (2, 3, 4) over axis 1 gives L = 3 and M = 24 / 3 = 8. The test
    // for L avoids a division by zero when the axis is empty.
    const std::uint64_t L = a.view.shape[axis], M = L ? n / L : 0;
    TRY_DO(reserve_array_memory(rt, w, n));
    TRY_DO(rt.charge_work(n + 1));
    if (w.is_object()) {
        TRY_ASSIGN(values, read_permuted_values(rt, a, order));
        std::vector<Value> results;
        results.reserve(values.size());
        for (std::uint64_t m = 0; m < M; ++m)
            for (std::uint64_t j = 0; j < L; ++j) {
                const Value x = values[m * L + j];
                if (j == 0) {
                    results.push_back(x);
                    continue;
                }
                // The last result pushed is the prefix up to the element before, so no accumulator
                // of its own is kept.
                const Value ops[] = {results.back(), x};
                TRY_ASSIGN(r, ufunc_object_apply(rt, id, ops));
                results.push_back(r);
            }
        ArrayStorage st;
        st.data = std::move(results);
        // The results are in permuted order, so the same `order` must be passed on for the array
        // to appear in the input's shape.
        TRY_ASSIGN(r, ndarray_new_with_axis_order(rt, std::move(st), w, a.view.shape, order));
        if (out) {
            TRY_DO(ndarray_assign(rt, *out, r));
            return out->value;
        }
        return r.value;
    }
    const std::uint64_t wd = w.itemsize();
    // The permuted working array is read in place when it is one C-ordered block (charged as the
    // copy it replaces), else gathered.
    Shape permuted_shape(order.size());
    Strides permuted_strides(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        permuted_shape[i] = a.view.shape[order[i]];
        permuted_strides[i] = a.view.strides[order[i]];
    }
    // Accumulating over the last axis of a C-ordered array qualifies; another axis usually has to
    // be gathered.
    const bool in_place = n > 0 && layout_is_contiguous(permuted_shape, permuted_strides, wd);
    std::string data;
    if (in_place) {
        TRY_DO(reserve_array_memory(rt, w, n));
        TRY_DO(rt.charge_work(n + 1));
    } else {
        TRY_ASSIGN(d, read_permuted_bytes(rt, a, order));
        data = std::move(d);
    }
    // Every row writes all its cells: no zero fill.
    const std::uint64_t res_bytes = n * wd;
    std::string res = overwrite_buffer(res_bytes);
    FpErrorFlags flags;
    KernelStep step(row, w.code, wd);
    // Wider than the test in the reduction, to no effect: negative_exponent answers false for
    // unsigned integers and bools.
    const bool signed_power = id == kPower && (w.is_integer() || w.code == DTypeCode::Bool);
    auto rows = [&](const u8* base) -> PyStatus {
        for (std::uint64_t m = 0; m < M; ++m) {
            const u8* x = base + m * L * wd;
            u8* y = reinterpret_cast<u8*>(res.data()) + m * L * wd;
            if (op.cls == ReduceOpClass::Arith && accumulate_fast(w.code, id, x, y, L, flags)) continue;
            // L is at least 1 here, because M is 0 for an empty axis. The first element is copied
            // as the first result.
            std::memcpy(y, x, wd);
            for (std::uint64_t j = 1; j < L; ++j) {
                const u8* xj = x + j * wd;
                if (signed_power && negative_exponent(w.code, xj))
                    return fail(PyError::value_error("Integers to negative integer powers are not allowed."));
                // The step combines in place, so the previous result is copied into the next cell
                // first and then folded with x[j] there.
                std::memcpy(y + j * wd, y + (j - 1) * wd, wd);
                TRY_DO(step(y + j * wd, xj, flags));
            }
        }
        return {};
    };
    if (in_place) {
        TRY_DO(with_storage_bytes(rt, a, [&](std::string_view bytes) -> PyStatus {
            if (a.view.offset > bytes.size() || n * wd > bytes.size() - a.view.offset)
                panic("array offsets lie inside the storage");
            return rows(reinterpret_cast<const u8*>(bytes.data()) + a.view.offset);
        }));
    } else {
        TRY_DO(rows(reinterpret_cast<const u8*>(data.data())));
    }
    // Flags are reported for arithmetic and two-argument float operations, the same classes as in
    // the reduction.
    if (op.cls != ReduceOpClass::Arith && op.cls != ReduceOpClass::Float2) flags = FpErrorFlags{};
    if (flags.any()) TRY_DO(numpy_report_fp_errors(rt, "accumulate", flags));
    ArrayStorage st;
    st.data = std::move(res);
    TRY_ASSIGN(r, ndarray_new_with_axis_order(rt, std::move(st), w, a.view.shape, order));
    if (out) {
        TRY_DO(ndarray_assign(rt, *out, r));
        return out->value;
    }
    return r.value;
}

// ---- argmin / argmax ----

namespace {

// The element-by-element scan from position `from`, with best at `best_at`.
template <class T, bool Max>
std::int64_t arg_scan(const T* x, std::size_t from, std::size_t n, std::size_t best_at) {
    // A NaN counts as the extreme for both argmin and argmax, and the first one ends the search.
    // The caller must pass a valid best_at, so n must not be 0.
    if constexpr (kIsFloat<T>)
        if (std::isnan(x[best_at])) return std::int64_t(best_at);
    for (std::size_t i = from; i < n; ++i) {
        if constexpr (kIsFloat<T>)
            if (std::isnan(x[i])) return std::int64_t(i);
        // Replaced only by a strictly better value, so among equal elements the lowest index
        // stays.
        if (is_better<T, Max>(x[i], x[best_at])) best_at = i;
    }
    return std::int64_t(best_at);
}

template <class T, bool Max>
std::int64_t arg_row(const T* x, std::size_t n) {
    // Reads x[0] at once, so the row must not be empty; numpy_argminmax refuses empty rows
    // beforehand.
    if constexpr (kIsFloat<T>)
        if (std::isnan(x[0])) return 0;
    T best = x[0];
    std::size_t best_block = 0, b = 0;
    for (; b + kExtremeBlock <= n; b += kExtremeBlock) {
        bool nan = false;
        const T e = block_extreme<T, Max>(x + b, nan);
        // The blocks before this one held no NaN, so the first NaN of the row lies within it and
        // the scan stops there.
        if (nan) return arg_scan<T, Max>(x, b, b + kExtremeBlock, b);
        // An equal extreme in a later block is ignored, so best_block is the first block that
        // contains the best value.
        if (is_better<T, Max>(e, best)) {
            best = e;
            best_block = b;
        }
    }
    // The rest, scanned on from the best block's first position equal to the best.
    std::size_t best_at = best_block;
    while (best_at < b && x[best_at] != best) ++best_at;
    return arg_scan<T, Max>(x, b, n, best_at);
}

template <class T>
std::int64_t arg_row_complex(const u8* p, std::size_t n, bool maximum) {
    auto get = [&](std::size_t i) { return element_read<T>(p + i * sizeof(T)); };
    // One NaN part is enough to make the whole number count as NaN.
    auto nan = [](const T& v) { return std::isnan(v.re) || std::isnan(v.im); };
    std::size_t best = 0;
    if (nan(get(0))) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        T v = get(i), b = get(best);
        if (nan(v)) return std::int64_t(i);
        // Complex numbers are ordered by the real part, and by the imaginary part when the real
        // parts are equal, so 1+2j is above 1+1j and below 2+0j.
        const bool gt = v.re > b.re || (v.re == b.re && v.im > b.im);
        const bool lt = v.re < b.re || (v.re == b.re && v.im < b.im);
        if (maximum ? gt : lt) best = i;
    }
    return std::int64_t(best);
}

template <class T>
std::int64_t arg_typed(const u8* p, std::size_t n, bool maximum) {
    // Declared before x so that a copy made for a misaligned row lives until the scan is over.
    std::vector<T> copy;
    const T* x = aligned_elements(p, n, copy);
    return maximum ? arg_row<T, true>(x, n) : arg_row<T, false>(x, n);
}

std::int64_t arg_dispatch(DTypeCode c, const u8* p, std::size_t n, bool maximum) {
    switch (c) {
        case DTypeCode::Bool:
        // Bools are compared as bytes, where false is 0 and true is 1.
        case DTypeCode::UInt8: return arg_typed<std::uint8_t>(p, n, maximum);
        case DTypeCode::Int8: return arg_typed<std::int8_t>(p, n, maximum);
        case DTypeCode::Int16: return arg_typed<std::int16_t>(p, n, maximum);
        case DTypeCode::Int32: return arg_typed<std::int32_t>(p, n, maximum);
        case DTypeCode::Int64: return arg_typed<std::int64_t>(p, n, maximum);
        case DTypeCode::UInt16: return arg_typed<std::uint16_t>(p, n, maximum);
        case DTypeCode::UInt32: return arg_typed<std::uint32_t>(p, n, maximum);
        case DTypeCode::UInt64: return arg_typed<std::uint64_t>(p, n, maximum);
        case DTypeCode::Float16: {
            // Widening float16 to float32 is exact, so order, ties and NaNs are kept and the index
            // is the same.
            std::vector<float> tmp(n);
            for (std::size_t i = 0; i < n; ++i) tmp[i] = f16_bits_to_f32(element_read<std::uint16_t>(p + 2 * i));
            return maximum ? arg_row<float, true>(tmp.data(), n) : arg_row<float, false>(tmp.data(), n);
        }
        case DTypeCode::Float32: return arg_typed<float>(p, n, maximum);
        case DTypeCode::Float64: return arg_typed<double>(p, n, maximum);
        case DTypeCode::Complex64: return arg_row_complex<C64>(p, n, maximum);
        case DTypeCode::Complex128: return arg_row_complex<C128>(p, n, maximum);
        default: return 0;
    }
}

}  // namespace

// Finds the index of the extreme in each cell along one axis, or in the whole array in C order
// when no axis is given. It shares the plan and the result builder with the reductions, but scans
// in the array's own dtype without a cast and has neither identity nor mask.
PyResult<Value> numpy_argminmax(NativeRuntime& rt, const NdArrayRef& array, std::optional<std::size_t> axis,
                                std::optional<NdArrayRef> out, bool keepdims, bool maximum) {
    const std::string_view name = maximum ? "argmax" : "argmin";
    AxisList axes;
    if (axis) axes = std::vector<std::size_t>{*axis};
    const ReducePlan plan = ReducePlan::make(array.view.shape, axes);
    const std::uint64_t K = shape_element_count(plan.kept_shape), R = shape_element_count(plan.reduced_shape);
    // An empty row has no index to return. If the output itself has no cells there is nothing to
    // look up, and an empty result is correct.
    if (K > 0 && R == 0) return fail(PyError::value_error(fmt::format("attempt to get {} of an empty sequence", name)));
    AxisDims order = plan.kept_axes;
    order.insert(order.end(), plan.reduced_axes.begin(), plan.reduced_axes.end());
    TRY_DO(reserve_array_memory(rt, DType::of(DTypeCode::Int64), K));
    TRY_DO(rt.charge_work(K * R + 1));
    if (!array.dtype.is_numeric())
        return fail(PyError::not_implemented_error(fmt::format("{} of '{}' arrays is not supported by tarnwick's NumPy", name,
                                                               array.dtype.is_str() ? "str" : "object")));
    const std::uint64_t wd = array.dtype.itemsize();
    // The results are int64, 8 bytes a cell, whatever dtype is scanned.
    std::string res(K * 8, '\0');
    auto scan_rows = [&](const u8* base) {
        for (std::uint64_t k = 0; k < K; ++k)
            element_write(reinterpret_cast<u8*>(res.data()) + k * 8, arg_dispatch(array.dtype.code, base + k * R * wd, R, maximum));
    };
    // The permuted array is scanned in place when it is one C-ordered block (charged as the copy
    // it replaces), else gathered.
    NdArrayRef permuted = array;
    for (std::size_t i = 0; i < order.size(); ++i) {
        permuted.view.shape[i] = array.view.shape[order[i]];
        permuted.view.strides[i] = array.view.strides[order[i]];
    }
    // A single axis qualifies when it is the last one of a C-ordered array, and a missing axis
    // when the whole array is C-ordered.
    if (K * R > 0 && layout_is_contiguous(permuted.view.shape, permuted.view.strides, wd)) {
        TRY_DO(charge_gather(rt, permuted));
        TRY_DO(with_storage_bytes(rt, array, [&](std::string_view bytes) -> PyStatus {
            if (array.view.offset > bytes.size() || K * R * wd > bytes.size() - array.view.offset)
                panic("array offsets lie inside the storage");
            // The permutation does not move the first element, so the offset of the original view
            // is the right base.
            scan_rows(reinterpret_cast<const u8*>(bytes.data()) + array.view.offset);
            return {};
        }));
    } else {
        TRY_ASSIGN(data, read_permuted_bytes(rt, array, order));
        scan_rows(reinterpret_cast<const u8*>(data.data()));
    }
    return reduce_result(rt, std::move(res), array.view.shape, plan, keepdims, DType::of(DTypeCode::Int64), out);
}

}  // namespace tw::numpy
