// The `_numpy_io` module: frombuffer, a read-only one-dimensional array over a copy of a
// bytes-like object's bytes.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "numpy/args.h"
#include "numpy/ndarray.h"
#include "python/vm/try.h"

namespace tw::numpy {

using py::fail;
using py::NativeCall;
using py::NativeFunction;

namespace {

constexpr std::string_view kFrombufferParams[] = {"buffer", "dtype", "count", "offset"};
constexpr std::string_view kFrombufferKw[] = {"like"};
constexpr ArgSpec kFrombufferSpec{"frombuffer", kFrombufferParams, kFrombufferKw, 1};

// Turns big-endian element bytes into the little-endian storage order: every element reversed,
// each half of a complex element on its own.
void swap_to_storage_order(std::string& bytes, DType d) {
    std::size_t unit = d.itemsize();
    if (d.kind() == DTypeKind::Complex) unit /= 2;
    if (unit < 2) return;
    for (std::size_t i = 0; i + unit <= bytes.size(); i += unit) std::reverse(bytes.begin() + i, bytes.begin() + i + unit);
}

PyResult<Value> np_frombuffer(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kFrombufferSpec, call));
    const Value buffer = args.required("buffer");
    TRY_ASSIGN(data, rt.to_bytes(buffer));
    if (!data)
        return fail(PyError::type_error(fmt::format("a bytes-like object is required, not '{}'", rt.type_name(buffer))));
    TRY_ASSIGN(requested, optional_dtype_argument(rt, args.get_optional("dtype")));
    const DType d = requested ? *requested : DType::of(DTypeCode::Float64);
    if (d.is_object()) return fail(PyError::value_error("cannot create an OBJECT array from memory buffer"));
    const std::uint64_t itemsize = d.itemsize();
    if (itemsize == 0) return fail(PyError::value_error("itemsize cannot be zero in type"));
    std::int64_t count = -1, offset = 0;
    if (auto v = args.get_optional("count")) {
        TRY_ASSIGN(x, value_to_index(rt, *v));
        count = x;
    }
    if (auto v = args.get_optional("offset")) {
        TRY_ASSIGN(x, value_to_index(rt, *v));
        offset = x;
    }
    const std::uint64_t length = data->size();
    if (offset < 0 || std::uint64_t(offset) > length)
        return fail(PyError::value_error(
            fmt::format("offset must be non-negative and no greater than buffer length ({})", length)));
    const std::uint64_t remaining = length - std::uint64_t(offset);
    std::uint64_t n;
    if (count < 0) {
        if (remaining % itemsize != 0) return fail(PyError::value_error("buffer size must be a multiple of element size"));
        n = remaining / itemsize;
    } else {
        n = std::uint64_t(count);
        if (n > remaining / itemsize) return fail(PyError::value_error("buffer is smaller than requested size"));
    }
    TRY_DO(reserve_array_memory(rt, d, n));
    TRY_DO(rt.charge_work(n + 1));
    std::string bytes = data->substr(std::size_t(offset), std::size_t(n * itemsize));
    if (d.big_endian) swap_to_storage_order(bytes, d);
    if (d.code == DTypeCode::Bool)
        for (char& c : bytes) c = c != 0 ? 1 : 0;
    ArrayStorage storage;
    storage.data = std::move(bytes);
    TRY_ASSIGN(r, ndarray_new(rt, std::move(storage), d, Shape{n}));
    TRY_DO(rt.set_array_writeable(r.value, false));
    return r.value;
}

const NativeFunction kIoFunctions[] = {
    {"numpy", "frombuffer", np_frombuffer, nullptr},
};

}  // namespace

const py::NativeModule& numpy_io_module() {
    static const py::NativeModule module{"_numpy_io", kIoFunctions, {}};
    return module;
}

}  // namespace tw::numpy
