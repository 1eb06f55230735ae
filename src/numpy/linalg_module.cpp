// The native linear-algebra module `_numpy_linalg`: the real numerical core of numpy.linalg and
// scipy.linalg. Each function binds its arguments, converts its array operands, checks their
// dtypes and shapes, charges its work (and for qr and svd its memory) up front, runs the dense
// and iterative kernels on every matrix of the stack in C order and builds new arrays from the
// results. Complex input is refused here; the Python layers handle it.
#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "numpy/args.h"
#include "numpy/array.h"
#include "numpy/linalg_complex.h"
#include "numpy/linalg_dense.h"
#include "numpy/linalg_eigen.h"
#include "numpy/linalg_module.h"
#include "python/vm/try.h"

namespace tw::numpy {

using py::fail;
using py::NativeCall;
using py::NativeFunction;

namespace {

// The two dtypes of the real paths. Kernels compute in float64, so operands are read as kF64, and
// kF32 appears again when a result is rounded on its way out.
constexpr DType kF64 = DType::of(DTypeCode::Float64);
constexpr DType kF32 = DType::of(DTypeCode::Float32);

// Builds a Python exception by the name LinAlgError. The functions below use it for shape errors
// and for faults the kernels report, while bad argument values raise ValueError instead.
PyError linalg_error(std::string_view text) { return PyError::exception("LinAlgError", std::string(text)); }

// Decides whether a result goes back to float32. A big-endian float32 operand does not count, so
// its results stay float64.
bool plain_float32(const NdArrayRef& a) { return a.dtype.code == DTypeCode::Float32 && !a.dtype.big_endian; }

// Refuses half precision and complex operands before any work is charged. Other dtypes pass here,
// and read_values rejects those whose converted storage still holds objects instead of packed
// numbers.
PyStatus check_dtype(const NdArrayRef& a, std::string_view function) {
    if (a.dtype.code == DTypeCode::Float16) return fail(PyError::type_error("array type float16 is unsupported in linalg"));
    if (a.dtype.code == DTypeCode::Complex64 || a.dtype.code == DTypeCode::Complex128)
        return fail(PyError::not_implemented_error(
            fmt::format("complex input to numpy.linalg.{} is not supported by tarnwick's NumPy", function)));
    return {};
}

// Must succeed before a caller indexes the last two axes: with fewer than two dimensions, `ndim()
// - 2` would wrap around. The dimension test therefore comes before the square test in here too.
PyStatus check_matrix(const NdArrayRef& a, bool square) {
    if (a.ndim() < 2) return fail(py::linalg_error_not_2d(a.ndim()));
    if (square && a.shape()[a.ndim() - 1] != a.shape()[a.ndim() - 2])
        return fail(linalg_error("Last 2 dimensions of the array must be square"));
    return {};
}

// Drops the last `core` axes: (5, 4, 3, 3) with core 2 gives (5, 4), and a plain (3, 3) gives an
// empty batch. The shape must have at least `core` axes, or the end iterator would fall before the
// beginning.
Shape batch_of(const Shape& s, std::size_t core) { return Shape(s.begin(), s.end() - std::ptrdiff_t(core)); }

// The inverse step of batch_of: appends core axes to a batch shape, so (5, 4) joined with {3, 2}
// becomes (5, 4, 3, 2). The shape comes in by value, so the caller's batch is left unchanged and
// can be used for further results.
Shape joined(Shape a, std::initializer_list<std::uint64_t> core) {
    a.insert(a.end(), core.begin(), core.end());
    return a;
}

// The operand's values as float64 in C order of the target shape (broadcast to it).
PyResult<std::vector<double>> read_values(NativeRuntime& rt, const NdArrayRef& a, const Shape& target) {
    // Broadcasting to `target` repeats elements where an axis is stretched, so a matrix shared by
    // a whole stack appears once per batch element in the returned vector.
    TRY_ASSIGN(storage, broadcast_elements_to(rt, a, kF64, target));
    if (storage.holds_values()) return fail(PyError::runtime_error("linalg operand is not numeric"));
    const std::string& bytes = std::get<0>(storage.data);
    std::vector<double> out(bytes.size() / 8);
    // An array with a zero-length axis has no bytes, and the guard avoids handing memcpy a
    // possibly null pointer.
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 8);
    return out;
}

// The stack cut into consecutive m × n matrices, one per batch element.
std::vector<DenseMatrix> split(const std::vector<double>& values, std::uint64_t batch, std::size_t m, std::size_t n) {
    std::vector<DenseMatrix> out;
    out.reserve(batch);
    const std::size_t each = m * n;
    for (std::uint64_t b = 0; b < batch; ++b) {
        DenseMatrix d;
        d.rows = m;
        d.cols = n;
        d.data.assign(values.begin() + std::ptrdiff_t(b * each), values.begin() + std::ptrdiff_t((b + 1) * each));
        out.push_back(std::move(d));
    }
    return out;
}

// A new array of the values (float64, or float32 rounded from them) with the shape, its axes laid
// out in the given order (C order when none).
PyResult<NdArrayRef> new_real_array(NativeRuntime& rt, const std::vector<double>& values, Shape shape, bool f32,
                                    std::span<const std::size_t> order = {}) {
    const DType d = f32 ? kF32 : kF64;
    // Reserved before the byte buffer is allocated, so a refused reservation returns without
    // building it.
    TRY_DO(reserve_array_memory(rt, d, values.size()));
    py::ArrayStorage s;
    std::string bytes(values.size() * d.itemsize(), '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The element width must agree with `d`: 4 bytes apart for float32, 8 for float64.
        // Narrowing happens here, after the kernels have finished, so no float32 rounding enters
        // the computation itself.
        if (f32) element_write(reinterpret_cast<unsigned char*>(bytes.data()) + 4 * i, float(values[i]));
        else element_write(reinterpret_cast<unsigned char*>(bytes.data()) + 8 * i, values[i]);
    }
    s.data = std::move(bytes);
    // `values` must hold as many elements as `shape` describes. They are taken in C order here,
    // and in the order of the listed axes, outermost first, in the other return.
    if (order.empty()) return ndarray_new(rt, std::move(s), d, std::move(shape));
    return ndarray_new_with_axis_order(rt, std::move(s), d, std::move(shape), order);
}

// Turns a result with no axes into a scalar value instead of a 0-d array. This is how det of a
// single 2-D matrix, whose batch shape is empty, returns a plain number.
PyResult<Value> real_result(NativeRuntime& rt, const std::vector<double>& values, Shape shape, bool f32) {
    // Read before the next line moves `shape` away.
    const bool scalar = shape.empty();
    TRY_ASSIGN(a, new_real_array(rt, values, std::move(shape), f32));
    if (scalar) return ndarray_element_value(rt, a, a.view.offset);
    return a.value;
}

// The complex counterpart of real_result, without its scalar case: the callers pass shapes that
// end in at least one core axis. Interleaves real and imaginary parts, 8 bytes per element for
// complex64 and 16 for complex128.
PyResult<Value> complex_result(NativeRuntime& rt, const std::vector<Complex>& values, Shape shape, bool c64) {
    const DType d = DType::of(c64 ? DTypeCode::Complex64 : DTypeCode::Complex128);
    TRY_DO(reserve_array_memory(rt, d, values.size()));
    std::string bytes(values.size() * d.itemsize(), '\0');
    auto* p = reinterpret_cast<unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (c64) element_write(p + 8 * i, C64{float(values[i].re), float(values[i].im)});
        else element_write(p + 16 * i, C128{values[i].re, values[i].im});
    }
    py::ArrayStorage s;
    s.data = std::move(bytes);
    TRY_ASSIGN(a, ndarray_new(rt, std::move(s), d, std::move(shape)));
    return a.value;
}

// Results of a stack are gathered by appending matrices one after another. Since each is stored
// row by row, the vector ends up in C order for the batch shape followed by the matrix axes.
void append(std::vector<double>& out, const DenseMatrix& m) { out.insert(out.end(), m.data.begin(), m.data.end()); }

// Adapts the runtime's work meter to the callback the iterative kernels expect. It holds `rt` by
// reference, so the returned function must not outlive the native call that made it.
WorkCharge charger(NativeRuntime& rt) {
    return [&rt](std::uint64_t units) { return rt.charge_work(units); };
}

// The up-front price of one n × n matrix, 2 · n² · max(n, 1): 54 units for n = 3. Saturation
// matters because a product that wrapped around would turn a huge matrix into a cheap one.
std::uint64_t cubic_work(std::uint64_t n) {
    return saturating_mul(saturating_mul(2, saturating_mul(n, n)), std::max<std::uint64_t>(n, 1));
}

// One square operand: converted, checked, charged batch · 2 · n² · max(n, 1), split.
struct SquareStack {
    NdArrayRef a;
    Shape batch;
    // Order of each matrix, also needed to shape the results when the stack is empty and
    // `matrices` has nothing to ask.
    std::size_t n = 0;
    std::vector<DenseMatrix> matrices;
};

// Shared entry of inv, det, slogdet and cholesky. The order counts: the shape check makes the axis
// lookups valid, and the whole cost is charged before the values are converted and copied, so an
// operand that is too expensive is refused early.
PyResult<SquareStack> square_stack(NativeRuntime& rt, Value v, std::string_view function) {
    TRY_ASSIGN(a, array_from_object(rt, v));
    TRY_DO(check_dtype(a, function));
    TRY_DO(check_matrix(a, true));
    SquareStack s;
    s.batch = batch_of(a.shape(), 2);
    s.n = a.shape().back();
    const std::uint64_t count = shape_element_count(s.batch);
    TRY_DO(rt.charge_work(saturating_mul(count, cubic_work(s.n))));
    TRY_ASSIGN(values, read_values(rt, a, a.shape()));
    s.matrices = split(values, count, s.n, s.n);
    // Moved last, because the shape of `a` is still used by the lines above.
    s.a = std::move(a);
    return s;
}

// Parameter tables for bind_args. The closing number equals how many leading parameters the
// function reads with `args.required`. The remaining names are read through flag or text_arg,
// which supply the defaults.
constexpr std::string_view kAParams[] = {"a"};
constexpr ArgSpec kInvSpec{"inv", kAParams, {}, 1};
constexpr ArgSpec kDetSpec{"det", kAParams, {}, 1};
constexpr ArgSpec kSlogdetSpec{"slogdet", kAParams, {}, 1};
constexpr ArgSpec kCholeskySpec{"cholesky", kAParams, {}, 1};
constexpr ArgSpec kLuSpec{"lu", kAParams, {}, 1};
constexpr std::string_view kSolveParams[] = {"a", "b"};
constexpr ArgSpec kSolveSpec{"solve", kSolveParams, {}, 2};
constexpr std::string_view kQrParams[] = {"a", "mode"};
constexpr ArgSpec kQrSpec{"qr", kQrParams, {}, 1};
constexpr std::string_view kEighParams[] = {"a", "UPLO", "compute_vectors"};
constexpr ArgSpec kEighSpec{"eigh", kEighParams, {}, 1};
constexpr std::string_view kEigParams[] = {"a", "compute_vectors"};
constexpr ArgSpec kEigSpec{"eig", kEigParams, {}, 1};
constexpr std::string_view kSvdParams[] = {"a", "full_matrices", "compute_uv"};
constexpr ArgSpec kSvdSpec{"svd", kSvdParams, {}, 1};
constexpr std::string_view kTriParams[] = {"a", "b", "lower", "transpose", "unit_diagonal"};
constexpr ArgSpec kTriSpec{"solve_triangular", kTriParams, {}, 2};

// Applies Python truthiness, so 0, an empty list and False all turn the option off. Evaluating
// truth can itself fail, hence the PyResult.
PyResult<bool> flag(NativeRuntime& rt, const BoundArgs& args, std::string_view name, bool fallback) {
    auto v = args.get_optional(name);
    if (!v) return fallback;
    return rt.is_true(*v);
}

// The fallback covers an omitted argument. If the argument is given but to_string yields no text,
// the result is an empty string, not the fallback.
PyResult<std::string> text_arg(NativeRuntime& rt, const BoundArgs& args, std::string_view name, std::string fallback) {
    auto v = args.get_optional(name);
    if (!v) return fallback;
    TRY_ASSIGN(s, rt.to_string(*v));
    return s ? *s : std::string();
}

PyResult<Value> linalg_inv(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kInvSpec, call));
    TRY_ASSIGN(s, square_stack(rt, args.required("a"), "inv"));
    std::vector<double> out;
    for (const DenseMatrix& m : s.matrices) {
        const LuFactors f = lu_decompose(m);
        if (f.zero_pivot) return fail(py::linalg_error_singular());
        append(out, lu_solve(f, DenseMatrix::identity(s.n)));
    }
    return real_result(rt, out, joined(s.batch, {s.n, s.n}), plain_float32(s.a));
}

PyResult<Value> linalg_det(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kDetSpec, call));
    TRY_ASSIGN(s, square_stack(rt, args.required("a"), "det"));
    std::vector<double> out;
    for (const DenseMatrix& m : s.matrices) {
        const LuFactors f = lu_decompose(m);
        // A zero pivot means the determinant is exactly 0, so the logarithm is skipped and the
        // other matrices of the stack carry on, unlike in inv.
        if (f.zero_pivot) {
            out.push_back(0.0);
            continue;
        }
        const auto [sign, log_abs] = slogdet_from_lu(f);
        // The determinant is rebuilt from its sign and logarithm: sign -1 and log 0.6931 give
        // about -2. It can therefore carry a small rounding error even for integer matrices, and
        // it overflows to infinity once the logarithm passes roughly 709.
        out.push_back(sign * std::exp(log_abs));
    }
    return real_result(rt, out, s.batch, plain_float32(s.a));
}

// Keeps sign and logarithm apart, so determinants beyond the float64 range can still be
// represented. Singular matrices are not singled out here; slogdet_from_lu receives their factors
// as well.
PyResult<Value> linalg_slogdet(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kSlogdetSpec, call));
    TRY_ASSIGN(s, square_stack(rt, args.required("a"), "slogdet"));
    std::vector<double> signs, logs;
    for (const DenseMatrix& m : s.matrices) {
        const auto [sign, log_abs] = slogdet_from_lu(lu_decompose(m));
        signs.push_back(sign);
        logs.push_back(log_abs);
    }
    TRY_ASSIGN(sv, real_result(rt, signs, s.batch, plain_float32(s.a)));
    // The logarithms stay float64 even where the signs are returned as float32.
    TRY_ASSIGN(lv, real_result(rt, logs, s.batch, false));
    return rt.new_tuple({sv, lv});
}

// A matrix the kernel cannot factor ends the call with a LinAlgError worded from the fault,
// whatever its position in the stack.
PyResult<Value> linalg_cholesky(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kCholeskySpec, call));
    TRY_ASSIGN(s, square_stack(rt, args.required("a"), "cholesky"));
    std::vector<double> out;
    for (const DenseMatrix& m : s.matrices) {
        auto l = cholesky_lower(m);
        if (!l) return fail(linalg_error(linalg_fault_text(l.error())));
        append(out, *l);
    }
    return real_result(rt, out, joined(s.batch, {s.n, s.n}), plain_float32(s.a));
}

// The right-hand side of solve and solve_triangular: its batch shape and core.
struct RightSide {
    Shape batch;
    // The trailing axes of the result: {n} for a vector and {n, r} for a matrix. The kernels see a
    // vector as an n × 1 matrix, and this field is what keeps the extra axis out of the returned
    // shape.
    Shape core;
    std::size_t r = 1;
};

// numpy.linalg.solve refines its solution with further solves against the same matrix stack. LU
// factorisation is deterministic, so the factors of the last stack solved on this thread are kept
// and reused when the next stack is bit for bit the same; every call still charges its full work.
// Stacks above kSolveCacheMaxValues values are not kept.
struct SolveFactorCache {
    // The complete values of the stack after broadcasting, not a hash, so a match is exact.
    std::vector<double> key;
    std::uint64_t count = 0;
    std::size_t n = 0;
    // One entry for each matrix of the key, in the same order.
    std::vector<LuFactors> factors;
};
// 1048576 values, or 8 MiB of float64 for the key, with the factors on top. A single 1024 × 1024
// matrix just fits.
constexpr std::size_t kSolveCacheMaxValues = std::size_t(1) << 20;
// One cache per thread, so no locking is needed. It holds a single stack, and solving a different
// one replaces or clears it.
thread_local SolveFactorCache solve_cache;

// The factors of each matrix of the stack, from the cache or computed (into `owned` when they are
// not kept). Factorisation stops at the first singular matrix, where the solve fails.
const std::vector<LuFactors>& solve_factors(const std::vector<double>& av, std::uint64_t count, std::size_t n,
                                            std::vector<LuFactors>& owned) {
    SolveFactorCache& c = solve_cache;
    // The values alone do not identify a stack: 36 of them may be four 3 × 3 matrices or one 6 ×
    // 6, so count and n are compared too. The comparison is by bits, so 0.0 and -0.0 differ while
    // equal NaN patterns match.
    if (c.count == count && c.n == n && c.key.size() == av.size() &&
        (av.empty() || std::memcmp(c.key.data(), av.data(), av.size() * sizeof(double)) == 0))
        return c.factors;
    std::vector<LuFactors> fresh;
    fresh.reserve(count);
    const std::size_t each = n * n;
    DenseMatrix m;
    m.rows = m.cols = n;
    for (std::uint64_t i = 0; i < count; ++i) {
        m.data.assign(av.begin() + std::ptrdiff_t(i * each), av.begin() + std::ptrdiff_t((i + 1) * each));
        fresh.push_back(lu_decompose(m));
        // Later matrices need no factors, since linalg_solve fails on reaching this one. Its own
        // factors are kept in the list so that the zero_pivot flag is seen.
        if (fresh.back().zero_pivot) break;
    }
    // A short list means the loop broke early, and such a list must not be stored under a key for
    // the full stack. When the singular matrix is the last one, the list is complete and is
    // stored; a later hit finds the same zero_pivot flag and fails in the same way.
    if (av.size() > kSolveCacheMaxValues || fresh.size() != count) {
        // Empties the old entry, which also releases the memory it held.
        c = SolveFactorCache{};
        owned = std::move(fresh);
        return owned;
    }
    c.key = av;
    c.count = count;
    c.n = n;
    c.factors = std::move(fresh);
    return c.factors;
}

// Broadcasts the batch axes of both operands against each other, factors the matrices through
// solve_factors and solves one system per batch element. The charge comes before the cache is
// consulted, so a cache hit costs the same as a miss.
PyResult<Value> linalg_solve(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kSolveSpec, call));
    TRY_ASSIGN(a, array_from_object(rt, args.required("a")));
    TRY_ASSIGN(b, array_from_object(rt, args.required("b")));
    TRY_DO(check_dtype(a, "solve"));
    TRY_DO(check_dtype(b, "solve"));
    TRY_DO(check_matrix(a, true));
    const std::size_t n = a.shape().back();
    RightSide rs;
    if (b.ndim() == 0) return fail(py::linalg_error_not_2d(0));
    // Only a 1-D `b` is a vector here. A `b` of shape (5, 3) against matrices of shape (5, 3, 3)
    // is read as one 5 × 3 matrix and refused, because 5 rows do not match n = 3. The batch stays
    // empty for a vector, so it broadcasts to any stack.
    if (b.ndim() == 1) {
        if (b.shape()[0] != n)
            return fail(PyError::value_error(fmt::format(
                "solve: Input operand 1 has a mismatch in its core dimension 0, with gufunc signature (m,m),(m)->(m) "
                "(size {} is different from {})",
                b.shape()[0], n)));
        rs.core = {n};
    } else {
        const std::uint64_t rows = b.shape()[b.ndim() - 2];
        if (rows != n)
            return fail(PyError::value_error(fmt::format(
                "solve: Input operand 1 has a mismatch in its core dimension 0, with gufunc signature "
                "(m,m),(m,n)->(m,n) (size {} is different from {})",
                rows, n)));
        rs.r = b.shape().back();
        rs.batch = batch_of(b.shape(), 2);
        rs.core = {n, rs.r};
    }
    // With `a` of shape (5, 1, 3, 3) and `b` of shape (4, 3, 2), the batches (5, 1) and (4)
    // broadcast to (5, 4), giving 20 systems and a result of shape (5, 4, 3, 2).
    const Shape shapes[] = {batch_of(a.shape(), 2), rs.batch};
    TRY_ASSIGN(stack, broadcast_shapes(shapes));
    const std::uint64_t count = shape_element_count(stack);
    // Factorisation plus n² for each right-hand column: for n = 3 and r = 2 that is 54 + 18 = 72
    // units per system.
    const std::uint64_t each = saturating_add(cubic_work(n), saturating_mul(saturating_mul(n, n), rs.r));
    TRY_DO(rt.charge_work(saturating_mul(count, each)));
    TRY_ASSIGN(av, read_values(rt, a, joined(stack, {n, n})));
    Shape bshape = stack;
    bshape.insert(bshape.end(), rs.core.begin(), rs.core.end());
    TRY_ASSIGN(bv, read_values(rt, b, bshape));
    std::vector<LuFactors> owned;
    const std::vector<LuFactors>& factors = solve_factors(av, count, n, owned);
    const auto bs = split(bv, count, n, rs.r);
    std::vector<double> out;
    // Runs over the factors, not `count`, because the list may stop early. In that case its last
    // entry has a zero pivot, so the loop returns an error before `out` could be left too short
    // for the result shape.
    for (std::uint64_t i = 0; i < factors.size(); ++i) {
        const LuFactors& f = factors[i];
        if (f.zero_pivot) return fail(py::linalg_error_singular());
        append(out, lu_solve(f, bs[i]));
    }
    // The result is float32 only if both operands are; a float64 operand on either side keeps the
    // full precision.
    return real_result(rt, out, bshape, plain_float32(a) && plain_float32(b));
}

// Solves directly by substitution with no factorisation, so the solve cache plays no part. The
// flags are handed to triangular_solve unchanged, and any fault it reports for one system fails
// the whole call.
PyResult<Value> linalg_solve_triangular(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kTriSpec, call));
    TRY_ASSIGN(a, array_from_object(rt, args.required("a")));
    TRY_ASSIGN(b, array_from_object(rt, args.required("b")));
    TRY_ASSIGN(lower, flag(rt, args, "lower", false));
    TRY_ASSIGN(transpose, flag(rt, args, "transpose", false));
    TRY_ASSIGN(unit, flag(rt, args, "unit_diagonal", false));
    TRY_DO(check_dtype(a, "solve_triangular"));
    TRY_DO(check_dtype(b, "solve_triangular"));
    TRY_DO(check_matrix(a, true));
    if (b.ndim() == 0) return fail(py::linalg_error_not_2d(0));
    const std::size_t n = a.shape().back();
    RightSide rs;
    // The vector rule differs from linalg_solve: a `b` with fewer axes than `a` is a stack of
    // vectors. With `a` of shape (5, 3, 3), a `b` of shape (5, 3) means five vectors of length 3,
    // where linalg_solve would read one matrix.
    if (b.ndim() < a.ndim()) {
        rs.batch = batch_of(b.shape(), 1);
        rs.core = {n};
    } else {
        rs.batch = batch_of(b.shape(), 2);
        rs.r = b.shape().back();
        rs.core = {n, rs.r};
    }
    const Shape shapes[] = {batch_of(a.shape(), 2), rs.batch};
    TRY_ASSIGN(stack, broadcast_shapes(shapes));
    const std::uint64_t count = shape_element_count(stack);
    TRY_DO(rt.charge_work(saturating_mul(count, cubic_work(n))));
    TRY_ASSIGN(av, read_values(rt, a, joined(stack, {n, n})));
    Shape bshape = stack;
    bshape.insert(bshape.end(), rs.core.begin(), rs.core.end());
    TRY_ASSIGN(bv, read_values(rt, b, bshape));
    const auto as = split(av, count, n, n);
    const auto bs = split(bv, count, n, rs.r);
    std::vector<double> out;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto x = triangular_solve(as[i], bs[i], lower, transpose, unit);
        if (!x) return fail(linalg_error(linalg_fault_text(x.error())));
        append(out, *x);
    }
    return real_result(rt, out, bshape, plain_float32(a) && plain_float32(b));
}

// A general operand: converted, checked as a matrix of any shape, its stack split.
struct RectStack {
    // Kept for its dtype and for reading the values later; the shape fields below are taken from
    // it.
    NdArrayRef a;
    Shape batch;
    std::size_t m = 0, n = 0;
    std::uint64_t count = 0;
};

// Only checks the operand and measures its shape. Nothing is charged, read or split here, so each
// caller must do its own metering before it calls read_values or runs a kernel. The operand is
// moved into the result last, after its shape has been used.
PyResult<RectStack> rect_stack(NativeRuntime& rt, NdArrayRef a, std::string_view function, bool square) {
    TRY_DO(check_dtype(a, function));
    TRY_DO(check_matrix(a, square));
    RectStack s;
    s.batch = batch_of(a.shape(), 2);
    s.m = a.shape()[a.ndim() - 2];
    s.n = a.shape().back();
    s.count = shape_element_count(s.batch);
    s.a = std::move(a);
    return s;
}

// Factors each matrix once with householder_qr and then extracts what the mode asks for: the
// packed factors and tau for raw, R alone for r, and Q with R for the other two. The mode is
// validated first, so a bad one fails before any work or memory is charged.
PyResult<Value> linalg_qr(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kQrSpec, call));
    TRY_ASSIGN(a0, array_from_object(rt, args.required("a")));
    TRY_ASSIGN(mode, text_arg(rt, args, "mode", "reduced"));
    if (mode != "reduced" && mode != "complete" && mode != "r" && mode != "raw")
        return fail(PyError::value_error(fmt::format("Unrecognized mode '{}'", mode)));
    TRY_ASSIGN(s, rect_stack(rt, std::move(a0), "qr", false));
    const std::size_t m = s.m, n = s.n, k = std::min(m, n);
    // Same formula as cubic_work, for a rectangle: 2 · m · n · max(k, 1) per matrix. A 4 × 3
    // matrix costs 2 · 12 · 3 = 72 units.
    TRY_DO(rt.charge_work(saturating_mul(s.count, saturating_mul(saturating_mul(2, saturating_mul(m, n)),
                                                                 std::max<std::uint64_t>(k, 1)))));
    if (mode != "raw") {
        // Counts Q and R at 8 bytes a value. A 4 × 3 matrix needs (12 + 12) · 8 = 192 bytes in
        // reduced mode and (16 + 12) · 8 = 224 in complete mode. Mode r is counted like reduced,
        // although it returns no Q. Each step is tested for overflow, because a wrapped total
        // would slip under the memory limit.
        const std::uint64_t q_cols = mode == "complete" ? m : k;
        std::uint64_t x = 0, z = 0, per = 0, bytes = 0;
        if (__builtin_mul_overflow(std::uint64_t(m), q_cols, &x) || __builtin_mul_overflow(std::uint64_t(m), std::uint64_t(n), &z) ||
            __builtin_add_overflow(x, z, &per) || __builtin_mul_overflow(per, s.count, &per) ||
            __builtin_mul_overflow(per, std::uint64_t(8), &bytes) || bytes == UINT64_MAX)
            return fail(PyError::resource("qr result is too large"));
        TRY_DO(rt.charge_memory(bytes));
    }
    TRY_ASSIGN(values, read_values(rt, s.a, s.a.shape()));
    const auto mats = split(values, s.count, m, n);
    const bool f32 = plain_float32(s.a);
    std::vector<double> qs, rs, hs, taus;
    // In complete mode R has all m rows, and those from row k on stay zero.
    const std::size_t r_rows = mode == "complete" ? m : k;
    for (const DenseMatrix& mat : mats) {
        const HouseholderQr f = householder_qr(mat);
        if (mode == "raw") {
            append(hs, f.packed);
            taus.insert(taus.end(), f.tau.begin(), f.tau.end());
            continue;
        }
        // Only the entries on and above the diagonal of the packed factor belong to R. Starting
        // from zeros and copying from j = i on keeps what is stored below the diagonal out of the
        // result.
        DenseMatrix r = DenseMatrix::zeros(r_rows, n);
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = i; j < n; ++j) r.set(i, j, f.packed.get(i, j));
        append(rs, r);
        if (mode != "r") append(qs, householder_q(f, mode == "complete" ? m : k));
    }
    if (mode == "raw") {
        // h holds each packed factor transposed: its last two axes have strides of one element
        // and n elements over the same bytes.
        std::vector<std::size_t> order(s.batch.size() + 2);
        for (std::size_t i = 0; i < s.batch.size(); ++i) order[i] = i;
        // Swaps the last two axes in memory order. For m = 3 and n = 2, h has shape (2, 3) and
        // h[j][i] lies at element 2 · i + j, which is where the packed 3 × 2 factor keeps its
        // entry (i, j). No values are moved.
        order[s.batch.size()] = s.batch.size() + 1;
        order[s.batch.size() + 1] = s.batch.size();
        TRY_ASSIGN(h, new_real_array(rt, hs, joined(s.batch, {n, m}), f32, order));
        TRY_ASSIGN(tau, real_result(rt, taus, joined(s.batch, {k}), f32));
        return rt.new_tuple({h.value, tau});
    }
    TRY_ASSIGN(rv, real_result(rt, rs, joined(s.batch, {r_rows, n}), f32));
    // Still a tuple, with one element, so the caller unpacks the same kind of value in each mode.
    if (mode == "r") return rt.new_tuple({rv});
    TRY_ASSIGN(qv, real_result(rt, qs, joined(s.batch, {m, mode == "complete" ? m : k}), f32));
    return rt.new_tuple({qv, rv});
}

// Accepts rectangular matrices and does not look at zero_pivot, so a singular matrix yields its
// factors instead of an error. The two factors come back packed in one m × n array, next to the
// pivots.
PyResult<Value> linalg_lu(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kLuSpec, call));
    TRY_ASSIGN(a0, array_from_object(rt, args.required("a")));
    TRY_ASSIGN(s, rect_stack(rt, std::move(a0), "lu", false));
    const std::size_t m = s.m, n = s.n, k = std::min(m, n);
    TRY_DO(rt.charge_work(saturating_mul(s.count, saturating_mul(saturating_mul(2, saturating_mul(m, n)),
                                                                 std::max<std::uint64_t>(k, 1)))));
    TRY_ASSIGN(values, read_values(rt, s.a, s.a.shape()));
    std::vector<double> lus;
    std::vector<std::int32_t> pivs;
    for (const DenseMatrix& mat : split(values, s.count, m, n)) {
        const LuFactors f = lu_decompose(mat);
        append(lus, f.lu);
        for (std::size_t p : f.pivots) pivs.push_back(std::int32_t(p));
    }
    TRY_ASSIGN(luv, real_result(rt, lus, joined(s.batch, {m, n}), plain_float32(s.a)));
    // Built by hand because new_real_array writes floats only. Each matrix contributes its pivots
    // to the flat list, and the final shape gives them k per matrix.
    const DType i32 = DType::of(DTypeCode::Int32);
    TRY_DO(reserve_array_memory(rt, i32, pivs.size()));
    py::ArrayStorage st;
    std::string bytes(pivs.size() * 4, '\0');
    if (!pivs.empty()) std::memcpy(bytes.data(), pivs.data(), bytes.size());
    st.data = std::move(bytes);
    TRY_ASSIGN(pv, ndarray_new(rt, std::move(st), i32, joined(s.batch, {k})));
    return rt.new_tuple({luv, pv.value});
}

// Charges no work up front: the kernel meters itself through `charge`, and a refusal partway
// through ends the call with the meter's error.
PyResult<Value> linalg_eigh(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kEighSpec, call));
    TRY_ASSIGN(a0, array_from_object(rt, args.required("a")));
    TRY_ASSIGN(uplo, text_arg(rt, args, "UPLO", "L"));
    TRY_ASSIGN(vectors, flag(rt, args, "compute_vectors", true));
    TRY_ASSIGN(s, rect_stack(rt, std::move(a0), "eigh", true));
    const std::size_t n = s.n;
    // Only the exact text "U" selects the upper triangle; any other text selects the lower one.
    const bool upper = uplo == "U";
    TRY_ASSIGN(values, read_values(rt, s.a, s.a.shape()));
    std::vector<double> ws, vs;
    const WorkCharge charge = charger(rt);
    // Taken by value because the loop rewrites the matrix and then moves it into the kernel.
    for (DenseMatrix mat : split(values, s.count, n, n)) {
        // Mirrors the chosen triangle over the other, so the kernel gets an exactly symmetric
        // matrix and the ignored triangle has no influence. For [[1, 9], [2, 3]], L gives [[1, 2],
        // [2, 3]] and U gives [[1, 9], [9, 3]].
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t c = r + 1; c < n; ++c) {
                if (upper) mat.set(c, r, mat.get(r, c));
                else mat.set(r, c, mat.get(c, r));
            }
        TRY_ASSIGN(e, jacobi_eigen_symmetric(std::move(mat), vectors, charge));
        ws.insert(ws.end(), e.values.begin(), e.values.end());
        if (e.vectors) append(vs, *e.vectors);
    }
    const bool f32 = plain_float32(s.a);
    TRY_ASSIGN(w, real_result(rt, ws, joined(s.batch, {n}), f32));
    // The pair keeps its length when vectors are not wanted, with None in second place.
    if (!vectors) return rt.new_tuple({w, Value::none()});
    TRY_ASSIGN(v, real_result(rt, vs, joined(s.batch, {n, n}), f32));
    return rt.new_tuple({w, v});
}

// Results are complex even when all eigenvalues are real: complex64 for a plain float32 operand
// and complex128 otherwise.
PyResult<Value> linalg_eig(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kEigSpec, call));
    TRY_ASSIGN(a0, array_from_object(rt, args.required("a")));
    TRY_ASSIGN(vectors, flag(rt, args, "compute_vectors", true));
    TRY_ASSIGN(s, rect_stack(rt, std::move(a0), "eig", true));
    const std::size_t n = s.n;
    TRY_ASSIGN(values, read_values(rt, s.a, s.a.shape()));
    std::vector<Complex> ws, vs;
    const WorkCharge charge = charger(rt);
    for (const DenseMatrix& mat : split(values, s.count, n, n)) {
        // Two layers of failure meet here. TRY_ASSIGN passes on an error of the runtime, such as a
        // refused charge, while the inner expected carries a numerical fault, which becomes a
        // LinAlgError on the next line.
        TRY_ASSIGN(r, general_eigen(mat, vectors, charge));
        if (!r) return fail(linalg_error(linalg_fault_text(r.error())));
        ws.insert(ws.end(), r->values.begin(), r->values.end());
        // Rows are appended in turn, giving C order, so the eigenvector of values[i] remains
        // column i of the returned matrix.
        if (r->vectors)
            for (const auto& row : *r->vectors) vs.insert(vs.end(), row.begin(), row.end());
    }
    const bool c64 = plain_float32(s.a);
    TRY_ASSIGN(w, complex_result(rt, ws, joined(s.batch, {n}), c64));
    if (!vectors) return rt.new_tuple({w, Value::none()});
    TRY_ASSIGN(v, complex_result(rt, vs, joined(s.batch, {n, n}), c64));
    return rt.new_tuple({w, v});
}

// Charges the memory for the results up front and leaves the work to jacobi_svd, which charges as
// it goes. The return type depends on compute_uv: a bare array of singular values without it, a
// tuple of three with it.
PyResult<Value> linalg_svd(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kSvdSpec, call));
    TRY_ASSIGN(a0, array_from_object(rt, args.required("a")));
    TRY_ASSIGN(full, flag(rt, args, "full_matrices", true));
    TRY_ASSIGN(uv, flag(rt, args, "compute_uv", true));
    TRY_ASSIGN(s, rect_stack(rt, std::move(a0), "svd", false));
    const std::uint64_t m = s.m, n = s.n, k = std::min(m, n);
    // For a 4 × 3 matrix, k is 3. Full gives a 4 × 4 U and a 3 × 3 Vt; otherwise U is 4 × 3 and Vt
    // stays 3 × 3.
    const std::uint64_t u_cols = full ? m : k, vh_rows = full ? n : k;
    {
        // Adds up U, Vt and an m × n matrix at 8 bytes a value. A full 4 × 3 case takes (16 + 9 +
        // 12) · 8 = 296 bytes. The sum is the same when compute_uv is off, and an overflow at any
        // step is reported as a resource error.
        std::uint64_t x = 0, y = 0, z = 0, per = 0, bytes = 0;
        if (__builtin_mul_overflow(m, u_cols, &x) || __builtin_mul_overflow(n, vh_rows, &y) ||
            __builtin_mul_overflow(m, n, &z) || __builtin_add_overflow(x, y, &per) || __builtin_add_overflow(per, z, &per) ||
            __builtin_mul_overflow(per, s.count, &per) || __builtin_mul_overflow(per, std::uint64_t(8), &bytes) ||
            bytes == UINT64_MAX)
            return fail(PyError::resource("svd result is too large"));
        TRY_DO(rt.charge_memory(bytes));
    }
    TRY_ASSIGN(values, read_values(rt, s.a, s.a.shape()));
    std::vector<double> us, ss, vts;
    const WorkCharge charge = charger(rt);
    for (const DenseMatrix& mat : split(values, s.count, s.m, s.n)) {
        TRY_ASSIGN(f, jacobi_svd(mat, full, uv, charge));
        ss.insert(ss.end(), f.singular_values.begin(), f.singular_values.end());
        // Relies on jacobi_svd filling both optional factors whenever compute_uv is true; they are
        // read without a test.
        if (uv) {
            append(us, *f.u);
            append(vts, *f.vt);
        }
    }
    const bool f32 = plain_float32(s.a);
    TRY_ASSIGN(sv, real_result(rt, ss, joined(s.batch, {k}), f32));
    if (!uv) return sv;
    TRY_ASSIGN(u, real_result(rt, us, joined(s.batch, {m, u_cols}), f32));
    TRY_ASSIGN(vt, real_result(rt, vts, joined(s.batch, {vh_rows, n}), f32));
    return rt.new_tuple({u, sv, vt});
}

// ---- the complex paths: any numeric operand read as complex128 ----

// The Python layer's shape check: its own texts.
PyStatus check_matrix_shape(const NdArrayRef& a, bool square) {
    if (a.ndim() < 2) return fail(linalg_error("array must be at least two-dimensional"));
    if (square && a.shape()[a.ndim() - 1] != a.shape()[a.ndim() - 2]) return fail(linalg_error("matrix must be square"));
    return {};
}

struct ComplexStack {
    Shape batch;
    std::size_t m = 0, n = 0;
    // Selects single precision for the results, real ones included. Set for native-order complex64
    // operands only, so a float32 operand on these paths gives double precision results.
    bool c64 = false;
    std::vector<ComplexDense> matrices;
};

// Does the reading and splitting for the complex functions. It skips check_dtype, since complex
// input is welcome here, and charges no work, so callers must meter through their kernel or, as
// cholesky does, before running it.
PyResult<ComplexStack> complex_stack(NativeRuntime& rt, Value v, bool square) {
    TRY_ASSIGN(a, array_from_object(rt, v));
    TRY_DO(check_matrix_shape(a, square));
    ComplexStack s;
    s.batch = batch_of(a.shape(), 2);
    s.m = a.shape()[a.ndim() - 2];
    s.n = a.shape().back();
    s.c64 = a.dtype.code == DTypeCode::Complex64 && !a.dtype.big_endian;
    TRY_ASSIGN(storage, broadcast_elements_to(rt, a, DType::of(DTypeCode::Complex128), a.shape()));
    if (storage.holds_values()) return fail(PyError::runtime_error("linalg operand is not numeric"));
    const std::string& bytes = std::get<0>(storage.data);
    const std::size_t each = s.m * s.n;
    const std::uint64_t count = shape_element_count(s.batch);
    for (std::uint64_t b = 0; b < count; ++b) {
        ComplexDense d;
        d.rows = s.m;
        d.cols = s.n;
        d.data.resize(each);
        for (std::size_t i = 0; i < each; ++i) {
            // Each complex128 takes 16 bytes. In a stack of 2 × 2 matrices, entry 2 of matrix 1 is
            // element 1 · 4 + 2 = 6, at byte 96.
            const C128 z = element_read<C128>(reinterpret_cast<const unsigned char*>(bytes.data()) + 16 * (b * each + i));
            d.data[i] = {z.re, z.im};
        }
        s.matrices.push_back(std::move(d));
    }
    return s;
}

// Gives numerical faults of the complex kernels the same exception type as those of the real ones.
PyError complex_error(ComplexFault f) { return linalg_error(complex_fault_text(f)); }

constexpr std::string_view kCEighParams[] = {"a", "UPLO", "vectors"};
constexpr ArgSpec kCEighSpec{"_complex_eigh", kCEighParams, {}, 1};
constexpr ArgSpec kCEigSpec{"_complex_eig", kAParams, {}, 1};
constexpr ArgSpec kCCholeskySpec{"_complex_cholesky", kAParams, {}, 1};
constexpr std::string_view kCSvdParams[] = {"a", "full_matrices", "compute_uv"};
constexpr ArgSpec kCSvdSpec{"_complex_svd", kCSvdParams, {}, 1};

// Passes the choice of triangle to complex_eigh instead of mirroring the matrix here as
// linalg_eigh does. An UPLO other than L or U is refused before the operand is converted.
PyResult<Value> linalg_complex_eigh(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kCEighSpec, call));
    TRY_ASSIGN(uplo, text_arg(rt, args, "UPLO", "L"));
    if (uplo != "L" && uplo != "U") return fail(PyError::value_error("UPLO must be L or U"));
    TRY_ASSIGN(vectors, flag(rt, args, "vectors", true));
    TRY_ASSIGN(s, complex_stack(rt, args.required("a"), true));
    std::vector<double> ws;
    std::vector<Complex> vs;
    const WorkCharge charge = charger(rt);
    for (const ComplexDense& m : s.matrices) {
        TRY_ASSIGN(r, complex_eigh(m, uplo == "U", vectors, charge));
        if (!r) return fail(complex_error(r.error()));
        ws.insert(ws.end(), r->values.begin(), r->values.end());
        if (r->vectors) vs.insert(vs.end(), r->vectors->data.begin(), r->vectors->data.end());
    }
    // Eigenvalues of a Hermitian matrix are real, so they go through real_result: float32 for a
    // complex64 operand, float64 otherwise. The vectors remain complex.
    TRY_ASSIGN(w, real_result(rt, ws, joined(s.batch, {s.n}), s.c64));
    if (!vectors) return rt.new_tuple({w, Value::none()});
    TRY_ASSIGN(v, complex_result(rt, vs, joined(s.batch, {s.n, s.n}), s.c64));
    return rt.new_tuple({w, v});
}

// Has no option to leave the vectors out: both values and vectors are computed and returned on
// each successful call.
PyResult<Value> linalg_complex_eig(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kCEigSpec, call));
    TRY_ASSIGN(s, complex_stack(rt, args.required("a"), true));
    std::vector<Complex> ws, vs;
    const WorkCharge charge = charger(rt);
    for (const ComplexDense& m : s.matrices) {
        TRY_ASSIGN(r, complex_eig(m, charge));
        if (!r) return fail(complex_error(r.error()));
        ws.insert(ws.end(), r->values.begin(), r->values.end());
        vs.insert(vs.end(), r->vectors.data.begin(), r->vectors.data.end());
    }
    TRY_ASSIGN(w, complex_result(rt, ws, joined(s.batch, {s.n}), s.c64));
    TRY_ASSIGN(v, complex_result(rt, vs, joined(s.batch, {s.n, s.n}), s.c64));
    return rt.new_tuple({w, v});
}

// Follows linalg_svd in its options and return types, but charges no result memory up front.
// Singular values are real, while U and Vh are complex.
PyResult<Value> linalg_complex_svd(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kCSvdSpec, call));
    TRY_ASSIGN(full, flag(rt, args, "full_matrices", true));
    TRY_ASSIGN(uv, flag(rt, args, "compute_uv", true));
    TRY_ASSIGN(s, complex_stack(rt, args.required("a"), false));
    const std::size_t k = std::min(s.m, s.n);
    std::vector<double> ss;
    std::vector<Complex> us, vhs;
    const WorkCharge charge = charger(rt);
    for (const ComplexDense& m : s.matrices) {
        TRY_ASSIGN(r, complex_svd(m, full, uv, charge));
        if (!r) return fail(complex_error(r.error()));
        ss.insert(ss.end(), r->singular_values.begin(), r->singular_values.end());
        // The presence of `u` stands for both factors, so complex_svd must fill `vh` whenever it
        // fills `u`.
        if (r->u) {
            us.insert(us.end(), r->u->data.begin(), r->u->data.end());
            vhs.insert(vhs.end(), r->vh->data.begin(), r->vh->data.end());
        }
    }
    TRY_ASSIGN(sv, real_result(rt, ss, joined(s.batch, {k}), s.c64));
    if (!uv) return sv;
    TRY_ASSIGN(u, complex_result(rt, us, joined(s.batch, {s.m, full ? s.m : k}), s.c64));
    TRY_ASSIGN(vh, complex_result(rt, vhs, joined(s.batch, {full ? s.n : k, s.n}), s.c64));
    return rt.new_tuple({u, sv, vh});
}

PyResult<Value> linalg_complex_cholesky(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kCCholeskySpec, call));
    TRY_ASSIGN(s, complex_stack(rt, args.required("a"), true));
    // Charged here because complex_cholesky takes no charge callback. The price is four times the
    // real one: two 3 × 3 matrices cost 2 · 4 · 54 = 432 units.
    TRY_DO(rt.charge_work(saturating_mul(saturating_mul(s.matrices.size(), 4), cubic_work(s.n))));
    std::vector<Complex> out;
    for (const ComplexDense& m : s.matrices) {
        auto l = complex_cholesky(m);
        if (!l) return fail(complex_error(l.error()));
        out.insert(out.end(), l->data.begin(), l->data.end());
    }
    return complex_result(rt, out, joined(s.batch, {s.n, s.n}), s.c64);
}

// Pairs each Python-visible name with its function. All entries are registered in the one module
// `_numpy_linalg`, whatever their first string says. A new function needs an entry here as well as
// its ArgSpec.
const NativeFunction kLinalgFunctions[] = {
    {"numpy.linalg", "inv", linalg_inv, nullptr},
    {"numpy.linalg", "solve", linalg_solve, nullptr},
    {"numpy.linalg", "det", linalg_det, nullptr},
    {"numpy.linalg", "slogdet", linalg_slogdet, nullptr},
    {"numpy.linalg", "cholesky", linalg_cholesky, nullptr},
    {"numpy.linalg", "qr", linalg_qr, nullptr},
    {"numpy.linalg", "eigh", linalg_eigh, nullptr},
    {"numpy.linalg", "eig", linalg_eig, nullptr},
    {"numpy.linalg", "svd", linalg_svd, nullptr},
    {"numpy.linalg", "lu", linalg_lu, nullptr},
    {"_numpy_linalg", "solve_triangular", linalg_solve_triangular, nullptr},
    {"_numpy_linalg", "_complex_eigh", linalg_complex_eigh, nullptr},
    {"_numpy_linalg", "_complex_eig", linalg_complex_eig, nullptr},
    {"_numpy_linalg", "_complex_svd", linalg_complex_svd, nullptr},
    {"_numpy_linalg", "_complex_cholesky", linalg_complex_cholesky, nullptr},
};

}  // namespace

// The module object is built on the first call and lives until the program ends, so callers may
// keep the reference. C++ guarantees that this first initialisation happens once even when threads
// race to it.
const py::NativeModule& linalg_native_module() {
    static const py::NativeModule module{"_numpy_linalg", kLinalgFunctions, {}};
    return module;
}

}  // namespace tw::numpy
