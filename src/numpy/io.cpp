// The `_numpy_io` module: frombuffer, a read-only one-dimensional array over a copy of a
// bytes-like object's bytes, and the reader of plain numeric text that loadtxt tries first.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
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

constexpr std::string_view kTextParams[] = {"text",    "skiprows", "delimiter", "comments",
                                            "usecols", "max_rows", "finite"};
constexpr ArgSpec kTextSpec{"_loadtxt_floats", kTextParams, {}, 2};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// A field of decimal digits with at most one point, an optional leading "-" and at most 19 digits
// whose value is below 2^53 with at most 22 digits after the point: the quotient of two exactly
// held doubles, which one correctly rounded division gives (as the general reader rounds).
bool short_decimal(std::string_view f, double& out) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::size_t i = 0;
    const bool negative = !f.empty() && f[0] == '-';
    if (negative) ++i;
    std::uint64_t m = 0;
    int digits = 0, after = -1;
    for (; i < f.size(); ++i) {
        const char c = f[i];
        if (c >= '0' && c <= '9') {
            if (++digits > 19) return false;
            m = m * 10 + std::uint64_t(c - '0');
            if (after >= 0) ++after;
        } else if (c == '.' && after < 0) {
            after = 0;
        } else {
            return false;
        }
    }
    if (digits == 0 || m > (std::uint64_t(1) << 53) || after > 22) return false;
    const double x = double(m) / kPow10[after < 0 ? 0 : after];
    out = negative ? -x : x;
    return true;
}

// One field as Python's float() reads it, or nothing when the field is not one the plain reader
// takes (the general reader then gives the answer and its error).
bool plain_float(std::string_view f, double& out) {
    std::string_view body = f;
    if (!body.empty() && body[0] == '+') {
        body.remove_prefix(1);
        if (body.empty() || body[0] == '+' || body[0] == '-') return false;
    }
    if (short_decimal(body, out)) return true;
    if (body.find('(') != std::string_view::npos) return false;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), out, std::chars_format::general);
    return ec == std::errc() && end == body.data() + body.size();
}

std::string_view strip_blanks(std::string_view f) {
    while (!f.empty() && is_blank(f.front())) f.remove_prefix(1);
    while (!f.empty() && is_blank(f.back())) f.remove_suffix(1);
    return f;
}

// Character classes of the row walk: what the plain reader leaves to the general one (beyond
// ASCII, the separators Python's split also takes), white space and the one-character delimiter.
constexpr std::uint8_t kRefused = 1, kBlank = 2, kSeparator = 4;

// How the lines of a text become rows of fields, as loadtxt's line-by-line reader does it.
struct RowRules {
    std::array<std::uint8_t, 256> classes{};
    std::optional<std::string> delimiter;  // none: runs of white space separate fields
    std::vector<std::string> comments;     // each cuts the line at its first occurrence, in turn
    std::optional<std::vector<std::int64_t>> usecols;
    std::optional<std::int64_t> max_rows;
};

// Walks the kept rows of text[at..]: a row is a line (without its "\n") cut at the comments that
// is not then blank. `row` gets the fields the row keeps (all, or those usecols picks) and returns
// whether the plain reader takes them. The result is the offset where reading stopped, or
// nothing when the text needs the general reader (characters beyond ASCII or the separators
// Python's str methods also take, a column usecols does not find, a row `row` refuses).
template <class RowFn>
std::optional<std::size_t> walk_rows(std::string_view text, std::size_t at, const RowRules& rules,
                                     std::vector<std::string_view>& fields, std::vector<std::string_view>& picked,
                                     RowFn&& row) {
    std::int64_t kept = 0;
    std::size_t pos = at;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        for (const std::string& c : rules.comments) {
            const std::size_t cut = line.find(c);
            if (cut != std::string_view::npos) line = line.substr(0, cut);
        }
        // One look at each character: those the plain reader does not judge, the field ends and
        // whether anything but white space is left.
        fields.clear();
        const std::string* d = rules.delimiter ? &*rules.delimiter : nullptr;
        const std::uint8_t* classes = rules.classes.data();
        const char* chars = line.data();
        const std::size_t size = line.size();
        if (!d) {  // white space separates fields
            std::size_t i = 0;
            while (i < size) {
                std::uint8_t t = classes[static_cast<unsigned char>(chars[i])];
                while (t == kBlank && ++i < size) t = classes[static_cast<unsigned char>(chars[i])];
                if (i == size) break;
                if (t & kRefused) return std::nullopt;
                const std::size_t start = i;
                while (++i < size && (t = classes[static_cast<unsigned char>(chars[i])]) == 0) {
                }
                if (i < size && (t & kRefused)) return std::nullopt;
                fields.push_back(line.substr(start, i - start));
            }
            if (fields.empty()) continue;
        } else if (d->size() == 1) {
            bool blank = true;
            std::size_t start = 0;
            for (std::size_t i = 0; i < size; ++i) {
                const std::uint8_t t = classes[static_cast<unsigned char>(chars[i])];
                if (t == 0) {
                    blank = false;
                    continue;
                }
                if (t & kRefused) return std::nullopt;
                if (!(t & kBlank)) blank = false;
                if (t & kSeparator) {
                    fields.push_back(line.substr(start, i - start));
                    start = i + 1;
                }
            }
            if (blank) continue;
            fields.push_back(line.substr(start));
        } else {
            bool blank = true;
            for (const char ch : line) {
                const std::uint8_t t = rules.classes[static_cast<unsigned char>(ch)];
                if (t & kRefused) return std::nullopt;
                if (!(t & kBlank)) blank = false;
            }
            if (blank) continue;
            std::size_t i = 0;
            while (true) {
                const std::size_t j = line.find(*d, i);
                if (j == std::string_view::npos) {
                    fields.push_back(line.substr(i));
                    break;
                }
                fields.push_back(line.substr(i, j - i));
                i = j + d->size();
            }
        }
        if (rules.usecols) {
            picked.clear();
            const auto width = static_cast<std::int64_t>(fields.size());
            for (const std::int64_t c : *rules.usecols) {
                const std::int64_t k = c < 0 ? c + width : c;
                if (k < 0 || k >= width) return std::nullopt;
                picked.push_back(fields[std::size_t(k)]);
            }
            if (!row(std::span<const std::string_view>(picked))) return std::nullopt;
        } else if (!row(std::span<const std::string_view>(fields))) {
            return std::nullopt;
        }
        ++kept;
        if (rules.max_rows && kept >= *rules.max_rows) break;
    }
    return pos;
}

// _loadtxt_floats(text, skiprows, delimiter=None, comments=(), usecols=None, max_rows=None,
// finite=False): the rows loadtxt keeps from the text after its first skiprows lines, every field
// read as a float64, all rows as wide: (values, rows, width), or None when the text needs the
// general reader (no rows, ragged rows, a field float() would read otherwise or refuse, a
// non-finite value when `finite`, and what walk_rows does not take).
PyResult<Value> np_loadtxt_floats(NativeRuntime& rt, NativeCall call) {
    TRY_ASSIGN(args, bind_args(kTextSpec, call));
    TRY_ASSIGN(maybe_text, rt.to_string(args.required("text")));
    if (!maybe_text) return fail(PyError::type_error("text must be str"));
    const std::string& text = *maybe_text;
    TRY_DO(rt.charge_memory(text.size()));
    TRY_ASSIGN(skip, value_to_index(rt, args.required("skiprows")));
    RowRules rules;
    if (auto v = args.get_optional("delimiter")) {
        TRY_ASSIGN(d, rt.to_string(*v));
        if (!d || d->empty()) return Value::none();
        for (const char ch : *d)
            if (static_cast<unsigned char>(ch) >= 0x80) return Value::none();
        rules.delimiter = std::move(*d);
    }
    if (auto v = args.get_optional("comments")) {
        TRY_ASSIGN(items, rt.tuple_to_vec(*v));
        for (const Value item : items) {
            TRY_ASSIGN(c, rt.to_string(item));
            if (!c || c->empty()) return Value::none();
            rules.comments.push_back(std::move(*c));
        }
    }
    if (auto v = args.get_optional("usecols")) {
        TRY_ASSIGN(items, rt.tuple_to_vec(*v));
        if (items.empty()) return Value::none();
        std::vector<std::int64_t> columns;
        for (const Value item : items) {
            const auto c = rt.to_i64(item);
            if (!c) return Value::none();
            columns.push_back(*c);
        }
        rules.usecols = std::move(columns);
    }
    if (auto v = args.get_optional("max_rows")) {
        const auto m = rt.to_i64(*v);
        if (!m) return Value::none();
        rules.max_rows = *m;
    }
    for (unsigned u = 0; u < 256; ++u) {
        if (u >= 0x80 || (u >= 0x1c && u <= 0x1f)) rules.classes[u] = kRefused;
        else if (is_blank(char(u))) rules.classes[u] = kBlank;
    }
    if (rules.delimiter && rules.delimiter->size() == 1)
        rules.classes[static_cast<unsigned char>((*rules.delimiter)[0])] |= kSeparator;
    bool finite = false;
    if (auto v = args.get_optional("finite")) {
        TRY_ASSIGN(t, rt.is_true(*v));
        finite = t;
    }
    std::size_t at = 0;
    for (std::int64_t k = 0; k < skip && at < text.size(); ++k) {
        const std::size_t nl = text.find('\n', at);
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    // First pass: the shape (and whether the plain reader applies at all).
    std::vector<std::string_view> fields, picked;
    std::uint64_t rows = 0, width = 0, count = 0;
    const auto stop = walk_rows(text, at, rules, fields, picked, [&](std::span<const std::string_view> row) {
        if (rows == 0) width = row.size();
        else if (row.size() != width) return false;
        ++rows;
        count += row.size();
        return true;
    });
    if (!stop) return Value::none();
    TRY_DO(rt.charge_work((*stop - at) / 8 + count + 1));
    if (rows == 0) return Value::none();
    const DType d = DType::of(DTypeCode::Float64);
    TRY_ASSIGN(storage, storage_for_overwrite(rt, d, count));
    char* out = std::get<0>(storage.data).data();
    std::uint64_t n = 0;
    const bool delimited = rules.delimiter.has_value();
    const auto parsed = walk_rows(text, at, rules, fields, picked, [&](std::span<const std::string_view> row) {
        for (const std::string_view f : row) {
            double x;
            if (!plain_float(delimited ? strip_blanks(f) : f, x) || (finite && !std::isfinite(x))) return false;
            std::memcpy(out + n * 8, &x, 8);
            ++n;
        }
        return true;
    });
    if (!parsed) return Value::none();
    TRY_ASSIGN(r, ndarray_new(rt, std::move(storage), d, Shape{count}));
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
