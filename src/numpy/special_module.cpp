// The `_scipy_special` native module (nineteen ufunc constants, the scipy.special rows of the
// ufunc table) and the ufunc loop that evaluates those rows element by element under the
// iteration budget, charging the passes each element needed.
#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "numpy/special.h"
#include "numpy/ufunc.h"
#include "python/vm/module_registry.h"

namespace tw::numpy {

using py::fail;

namespace {

// The value kind of ufunc objects (its payload is the row of the ufunc table).
constexpr std::size_t kUfuncKindIndex = 23;

// Work units gathered before they are charged; an exhausted attempt is charged at once.
constexpr std::uint64_t kChargeBatch = 1024;

// Copies the bytes instead of dereferencing a T pointer, so p needs no alignment.
template <class T>
double read_as_f64(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return double(v);
}

}  // namespace

// Picks the one dtype that serves as both loop and output dtype. The order of tests matters:
// complex, text and object inputs are refused before a requested dtype is looked at, so dtype=
// cannot rescue them.
py::PyResult<DType> scipy_special_loop_dtype(std::string_view name, DType common, const DType* requested) {
    const auto type_error = [&] {
        return PyError::type_error(fmt::format(
            "ufunc '{}' not supported for the input types, and the inputs could not be safely coerced to any "
            "supported types according to the casting rule ''safe''",
            name));
    };
    if (common.kind() == DTypeKind::Complex) {
        // Only these names report complex input as not implemented; the others, such as gammaln,
        // get the ordinary type error.
        static constexpr std::string_view kComplexNamed[] = {"erf", "erfc", "gamma", "loggamma", "psi", "ndtr", "log_ndtr"};
        for (std::string_view n : kComplexNamed)
            if (n == name)
                return fail(PyError::not_implemented_error(
                    fmt::format("complex input to scipy.special.{} is not supported by tarnwick's SciPy", name)));
        return fail(type_error());
    }
    if (common.is_str() || common.is_object()) return fail(type_error());
    if (requested) {
        // A requested float16 is refused, although float16 inputs without a request run in
        // float32.
        if (requested->code == DTypeCode::Float32 || requested->code == DTypeCode::Float64) return DType::of(requested->code);
        return fail(PyError::type_error(
            fmt::format("No loop matching the specified signature and casting was found for ufunc {}", name)));
    }
    // Integers of up to 16 bits are exact in float32; int32 and wider are not, so they go to
    // float64.
    switch (common.code) {
        case DTypeCode::Bool:
        case DTypeCode::Int8:
        case DTypeCode::UInt8:
        case DTypeCode::Int16:
        case DTypeCode::UInt16:
        case DTypeCode::Float16:
        case DTypeCode::Float32: return DType::of(DTypeCode::Float32);
        default: return DType::of(DTypeCode::Float64);
    }
}

// Expects operands already in the loop dtype, with byte offsets and strides over `shape`, and
// writes the results packed in C order. An empty shape means one element.
py::PyStatus scipy_special_loop(py::NativeRuntime& rt, std::uint8_t index, DTypeCode loop,
                                std::span<const LoopOperand> operands, std::span<const std::uint64_t> shape,
                                unsigned char* out, std::uint64_t out_bytes) {
    const bool f32 = loop == DTypeCode::Float32;
    const std::uint64_t w = f32 ? 4 : 8;
    std::uint64_t n = 1;
    for (std::uint64_t s : shape) n *= s;
    if (n * w > out_bytes) return fail(PyError::runtime_error("ufunc output buffer is too small"));
    if (n == 0) return {};
    const std::size_t k = operands.size();
    const std::size_t nd = shape.size();
    std::vector<std::uint64_t> idx(nd, 0);
    std::vector<std::int64_t> offsets(k);
    for (std::size_t j = 0; j < k; ++j) offsets[j] = std::int64_t(operands[j].offset);
    std::uint64_t pending = 0;
    std::optional<PyError> failure;
    // Passed to special_evaluate, which reports its work here; true means go on. With 1000 units
    // pending, 20 more only accumulate, while 30 more charge 1030 at once. A refused charge leaves
    // its error in `failure`.
    auto charge = [&](std::uint64_t units) {
        pending += units;
        if (pending < kChargeBatch && !special_budget().exhausted) return true;
        auto s = rt.charge_work(pending);
        // Cleared before the outcome is looked at, so the same units are never charged twice.
        pending = 0;
        if (s) return true;
        failure = std::move(s.error());
        return false;
    };
    double args[3] = {0, 0, 0};
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < k; ++j) {
            const std::int64_t o = offsets[j];
            // Every read is checked, with the sign first, because a negative offset would turn
            // into a huge unsigned one.
            if (o < 0 || std::uint64_t(o) + w > operands[j].size)
                return fail(PyError::runtime_error("array storage does not match its shape and dtype"));
            const unsigned char* p = operands[j].data + o;
            args[j] = f32 ? read_as_f64<float>(p) : read_as_f64<double>(p);
        }
        const SpecialValue v = special_evaluate(index, std::span<const double>(args, k), charge);
        // A result that is not ok is taken to mean a refused charge, the only place that sets
        // `failure`.
        if (!v.ok) return fail(std::move(*failure));
        if (f32) {
            // Float32 loops also compute in double and round once, here.
            const float f = float(v.value);
            std::memcpy(out + i * 4, &f, 4);
        } else {
            std::memcpy(out + i * 8, &v.value, 8);
        }
        // The odometer: the last axis fastest.
        for (std::size_t d = nd; d-- > 0;) {
            // Steps this axis; when it is used up, its whole extent is taken back and the next
            // slower axis moves. With shape (2, 3) and strides (24, 8), the third step reaches 24,
            // returns to 0, and the outer axis then adds 24.
            for (std::size_t j = 0; j < k; ++j) offsets[j] += operands[j].strides[d];
            if (++idx[d] < shape[d]) break;
            for (std::size_t j = 0; j < k; ++j) offsets[j] -= operands[j].strides[d] * std::int64_t(shape[d]);
            idx[d] = 0;
        }
    }
    // Charges the units left below the batch size; a failure here discards the finished output.
    if (pending > 0) {
        auto s = rt.charge_work(pending);
        if (!s) return fail(std::move(s.error()));
    }
    return {};
}

namespace {

struct SpecialModuleTable {
    std::vector<py::NativeConstant> constants;
    py::NativeModule module;

    SpecialModuleTable() {
        // Relies on the special functions filling consecutive rows of the ufunc table from
        // kSpecialFirstUfunc; the row number becomes each constant's index.
        for (std::size_t i = 0; i < kSpecialCount; ++i) {
            py::NativeConstant c;
            c.tag = py::ConstantTag::TypeRef;
            c.name = ufunc_def(kSpecialFirstUfunc + i).name;
            c.kind = py::value_kind_at(kUfuncKindIndex);
            c.index = kSpecialFirstUfunc + i;
            constants.push_back(c);
        }
        module = py::NativeModule{"_scipy_special", {}, constants};
    }
};

}  // namespace

const py::NativeModule& scipy_special_module() {
    // Built on the first call, with initialization that is thread-safe in C++; the returned
    // reference stays valid until static destruction.
    static const SpecialModuleTable table;
    return table.module;
}

}  // namespace tw::numpy
