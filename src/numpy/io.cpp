// The `_numpy_io` module: frombuffer, a read-only one-dimensional array over a copy of a
// bytes-like object's bytes, and the reader of plain numeric text that loadtxt tries first.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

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

constexpr std::string_view kTextParams[] = {"text", "skiprows"};
constexpr ArgSpec kTextSpec{"_loadtxt_floats", kTextParams, {}, 2};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// One field as Python's float() reads it, or nothing when the field is not one the plain reader
// takes (the general reader then gives the answer and its error).
std::optional<double> plain_float(std::string_view f) {
    std::string_view body = f;
    if (!body.empty() && body[0] == '+') {
        body.remove_prefix(1);
        if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
    }
    if (body.find('(') != std::string_view::npos) return std::nullopt;
    double x = 0.0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), x, std::chars_format::general);
    if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
    return x;
}

// _loadtxt_floats(text, skiprows): the text after its first skiprows lines as white-space
// separated float64 numbers, every non-blank line with as many: (values, rows, width), or None
// when the text needs the general reader (no numbers, ragged lines, a field float() would read
// otherwise, characters beyond ASCII or separators Python's split also takes).
PyResult<Value> np_loadtxt_floats(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kTextSpec, call));
    TRY_ASSIGN(maybe_text, rt.to_string(args.required("text")));
    if (!maybe_text) return fail(PyError::type_error("text must be str"));
    const std::string& text = *maybe_text;
    TRY_DO(rt.charge_memory(text.size()));
    TRY_ASSIGN(skip, value_to_index(rt, args.required("skiprows")));
    std::size_t at = 0;
    for (std::int64_t k = 0; k < skip && at < text.size(); ++k) {
        const std::size_t nl = text.find('\n', at);
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    // First pass: the shape (and whether the plain reader applies at all).
    std::uint64_t rows = 0, width = 0, fields = 0, in_line = 0;
    bool in_field = false;
    for (std::size_t i = at; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : '\n';
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80 || (u >= 0x1c && u <= 0x1f)) return Value::none();
        if (c == '\n') {
            if (in_field) ++in_line;
            in_field = false;
            if (in_line) {
                if (rows == 0) width = in_line;
                else if (in_line != width) return Value::none();
                ++rows;
                fields += in_line;
            }
            in_line = 0;
        } else if (is_blank(c)) {
            if (in_field) ++in_line;
            in_field = false;
        } else {
            in_field = true;
        }
    }
    TRY_DO(rt.charge_work((text.size() - at) / 8 + fields + 1));
    if (rows == 0) return Value::none();
    const DType d = DType::of(DTypeCode::Float64);
    TRY_ASSIGN(storage, storage_for_overwrite(rt, d, fields));
    char* out = std::get<0>(storage.data).data();
    std::uint64_t n = 0;
    std::size_t i = at;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n' || is_blank(c)) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && text[j] != '\n' && !is_blank(text[j])) ++j;
        const auto x = plain_float(std::string_view(text).substr(i, j - i));
        if (!x) return Value::none();
        std::memcpy(out + n * 8, &*x, 8);
        ++n;
        i = j;
    }
    TRY_ASSIGN(r, ndarray_new(rt, std::move(storage), d, Shape{fields}));
    return rt.new_tuple({r.value, Value::from_int(std::int64_t(rows)), Value::from_int(std::int64_t(width))});
}

const NativeFunction kIoFunctions[] = {
    {"numpy", "frombuffer", np_frombuffer, nullptr},
    {"numpy", "_loadtxt_floats", np_loadtxt_floats, nullptr},
};

}  // namespace

const py::NativeModule& numpy_io_module() {
    static const py::NativeModule module{"_numpy_io", kIoFunctions, {}};
    return module;
}

}  // namespace tw::numpy
