// str.format and printf-style str % values over the value protocols: the template engines of
// python/string with arguments converted by str(), repr() and format() of any value.
#include <fmt/format.h>

#include <bit>
#include <cctype>
#include <charconv>
#include <cstring>

#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/number/format_spec.h"
#include "python/number/int_text.h"
#include "python/number/number.h"
#include "python/number/values.h"
#include "python/objects/float_text.h"
#include "python/objects/truth.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"
#include "python/string/format.h"
#include "python/string/percent_format.h"
#include "python/types/number_runtime.h"
#include "python/types/string_rows.h"
#include "python/types/string_types.h"
#include "python/vm/native_runtime.h"
#include "python/vm/engine.h"
#include "python/vm/protocols.h"
#include "python/vm/repr.h"
#include "python/vm/str_formatting.h"
#include "python/vm/text_rows.h"

namespace tw::py {

namespace {

using namespace strarg;

// repr() with every non-ASCII code point escaped (the "a" conversion).
std::string ascii_escaped(std::string_view text) {
    std::string out;
    for (std::size_t p = 0; p < text.size();) {
        const char32_t c = utf8_next(text, p);
        if (c < 0x80) out.push_back(char(c));
        else if (c < 0x100) out += fmt::format("\\x{:02x}", std::uint32_t(c));
        else if (c < 0x10000) out += fmt::format("\\u{:04x}", std::uint32_t(c));
        else out += fmt::format("\\U{:08x}", std::uint32_t(c));
    }
    return out;
}

// A field: the conversion applied, then the value formatted with its format text.
PyResult<std::string> format_field(NativeRuntime& rt, Value v, char32_t conversion, std::string_view spec) {
    RuntimeContext& ctx = rt.context();
    if (!conversion) return py_format(ctx, v, spec);
    TW_TRY(text, conversion == 's' ? py_str(ctx, v) : py_repr(ctx, v));
    if (conversion == 'a') text = ascii_escaped(text);
    if (spec.empty()) return text;
    auto r = py_format_str(text, spec);
    if (!r) return fail(r.error().to_py_error());
    return std::move(*r);
}

struct CallArguments final : FormatArguments {
    NativeRuntime& rt;
    const NativeCall& call;
    CallArguments(NativeRuntime& r, const NativeCall& c) : rt(r), call(c) {}

    std::uint64_t positional_count() const override { return call.positional.size(); }
    PyResult<std::string> format_positional(std::uint64_t i, char32_t conv, std::string_view spec) override {
        return format_field(rt, call.positional[i], conv, spec);
    }
    PyResult<std::string> format_named(std::string_view name, char32_t conv, std::string_view spec) override {
        for (const auto& [key, value] : call.keywords)
            if (key == name) return format_field(rt, value, conv, spec);
        return fail(PyError::exception("KeyError", std::string(name)));
    }
};

// format_map: no positional values; a name is a key of the mapping, looked up as the mapping's
// own subscription answers it.
struct MappingArguments final : FormatArguments {
    NativeRuntime& rt;
    Value mapping;
    MappingArguments(NativeRuntime& r, Value m) : rt(r), mapping(m) {}

    std::uint64_t positional_count() const override { return 0; }
    PyResult<std::string> format_positional(std::uint64_t, char32_t, std::string_view) override {
        return fail(PyError::value_error("replacement index out of range"));
    }
    PyResult<std::string> format_named(std::string_view name, char32_t conv, std::string_view spec) override {
        TW_TRY(key, make_str(rt, std::string(name)));
        rt.heap().push_root(key);
        TW_TRY(value, vm::subscript(rt.context(), mapping, key));
        rt.heap().push_root(value);
        return format_field(rt, value, conv, spec);
    }
};

PyResult<Value> str_format_map_row(NativeRuntime& rt, Value self, NativeCall call) {
    TW_CHECK(check_arity(call, "format_map", 1, 1));
    TW_CHECK(reject_keywords(call, "format_map"));
    TW_TRY(tmpl, expect_str(rt, self));
    MappingArguments args(rt, call.positional[0]);
    MeterCharges charges(number_env(rt));
    TW_TRY(out, str_format(charges, tmpl.text, args));
    return make_str(rt, std::move(out));
}

// A str of the builtin type itself (no program class can answer its str()).
bool is_exact_str(const Heap& heap, Value v) {
    if (v.is_inline_str()) return true;
    const HeapSlot* s = heap.get_if_object(v);
    return s && s->kind() == HeapObjectKind::Str && s->type_id == type_id(BuiltinType::String);
}

PyError declined() { return PyError::unsupported("declined"); }

// The text of a str value, viewed in place (nothing for other values and stale handles).
[[gnu::always_inline]] inline std::optional<std::string_view> text_in_place(const Heap& heap, const Value& v) {
    if (v.is_inline_str()) return v.inline_str();
    const HeapSlot* s = heap.get_if_object(v);
    if (const auto* text = s ? std::get_if<HeapStr>(&s->object) : nullptr) return std::string_view(text->text);
    return std::nullopt;
}

struct OperandArguments final : PercentArguments {
    NativeRuntime& rt;
    Value operand;
    bool str_or_tuple = false;
    // Only what reads values without running program code, charging or allocating is answered;
    // the rest fails, and the formatting is done again with this off.
    bool quiet = false;
    OperandArguments(NativeRuntime& r, Value o) : rt(r), operand(o) {}

    // %(key)s: the operand subscripted with the key, as any mapping answers it.
    PyResult<Value> lookup_key(std::string_view key) override {
        if (quiet) return fail(declined());
        auto k = make_str(rt, std::string(key));
        if (!k) return fail(std::move(k.error()));
        rt.heap().push_root(*k);
        return vm::subscript(rt.context(), operand, *k);
    }
    bool operand_is_str_or_tuple() const override { return str_or_tuple; }
    PyResult<std::string> to_str(Value v) override {
        if (quiet) {
            if (!is_exact_str(rt.heap(), v)) return fail(declined());
            return std::string(*text_in_place(rt.heap(), v));
        }
        return py_str(rt.context(), v);
    }
    PyResult<std::string> repr(Value v) override {
        if (quiet) return fail(declined());
        return py_repr(rt.context(), v);
    }
    std::string type_name(Value v) override {
        if (quiet) return "object";  // only for an error, which the second pass gives
        return strarg::type_name(rt, v).value_or("object");
    }
    PyResult<std::optional<tw::BigInt>> integer(Value v) override { return value_to_bigint(rt.heap(), v); }
    PyResult<std::optional<std::string>> str_text(Value v) override {
        TW_TRY(s, str_of(rt, v));
        if (!s) return std::optional<std::string>();
        return std::optional(std::move(s->text));
    }
    PyResult<std::optional<double>> real(Value v) override {
        const NumericView n = py_numeric_view(rt.heap(), v);
        switch (n.kind) {
            case NumericView::Small: return std::optional(double(n.small));
            case NumericView::U64: return std::optional(double(n.u64));
            case NumericView::Float: return std::optional(n.real);
            case NumericView::Big: {
                auto d = bigint_to_double(n.big->get());
                if (!d) return fail(PyError::overflow_error("int too large to convert to float"));
                return std::optional(*d);
            }
            default: break;
        }
        if (quiet) return fail(declined());
        // An object with __float__ (whose result must be a float), else __index__.
        RuntimeContext& ctx = rt.context();
        TW_TRY(as_float, call_number_method(ctx, v, "__float__"));
        if (as_float) {
            if (as_float->is_float()) return std::optional(as_float->as_float());
            return fail(PyError::type_error(fmt::format("{}.__float__ returned non-float (type {})", type_name(v),
                                                        type_name(*as_float))));
        }
        TW_TRY(as_index, call_number_method(ctx, v, "__index__"));
        if (!as_index) return std::optional<double>();
        const NumericView i = py_numeric_view(rt.heap(), *as_index);
        if (as_index->is_bool() || (i.kind != NumericView::Small && i.kind != NumericView::U64 && i.kind != NumericView::Big))
            return fail(PyError::type_error(fmt::format("__index__ returned non-int (type {})", type_name(*as_index))));
        return real(*as_index);
    }
};

// The text `quick_percent` makes: in a buffer of its own while it is short, in a string past that.
// The quick paths charge once the text is made: one longer than kLimit is not made (the pieces
// past it are dropped and `too_long` says so), and the general path, which charges as it goes,
// answers instead with the same charges.
class QuickText {
public:
    static constexpr std::size_t kLimit = 1 << 20;
    void append(const char* p, std::size_t n) {
        // A piece that fits the short buffer goes there (the text is then far from kLimit); an
        // empty one, which may come with no address at all, goes nowhere.
        if (long_.empty() && n - 1 < sizeof(short_) - size_) [[likely]] {
            std::memcpy(short_ + size_, p, n);
            size_ += n;
            return;
        }
        if (n == 0 || too_long_) return;
        if (n > kLimit - size()) {
            too_long_ = true;
            size_ = sizeof(short_);  // nothing more goes into the short buffer
            return;
        }
        if (long_.empty()) long_.assign(short_, size_);
        long_.append(p, n);
    }
    void append(std::string_view t) { append(t.data(), t.size()); }
    void push_back(char c) { append(&c, 1); }
    // The decimal text of `v`, written in place (not built apart and copied): the piece's size.
    std::size_t append_decimal(std::int64_t v) {
        const std::uint64_t magnitude = v < 0 ? 0 - std::uint64_t(v) : std::uint64_t(v);
        std::size_t digits = 1;
        while (digits < 20 && magnitude >= kPowersOfTen[digits]) ++digits;
        const std::size_t size = digits + (v < 0 ? 1 : 0);
        if (!long_.empty() || size > sizeof(short_) - size_) {
            append(int_decimal_digits(v).view());
            return size;
        }
        char* first = write_decimal_backwards(short_ + size_ + size, magnitude);
        if (v < 0) first[-1] = '-';
        size_ += size;
        return size;
    }
    std::string_view view() const { return long_.empty() ? std::string_view(short_, size_) : std::string_view(long_); }
    std::size_t size() const { return view().size(); }
    std::string take() { return long_.empty() ? std::string(short_, size_) : std::move(long_); }
    bool too_long() const { return too_long_; }

private:
    char short_[128];
    std::size_t size_ = 0;
    std::string long_;
    bool too_long_ = false;
};

// A field's flags, width and precision as the general formatting reads them.
struct QuickSpec {
    bool left = false, sign = false, space = false, alternate = false, zero = false;
    std::uint64_t width = 0, precision = 0;
    bool has_width = false, has_precision = false;
};

// Up to six decimal digits at `p` (more are left to the general path, which checks them).
bool quick_number(std::string_view tmpl, std::size_t& p, std::uint64_t& v) {
    std::size_t digits = 0;
    v = 0;
    while (p < tmpl.size() && tmpl[p] >= '0' && tmpl[p] <= '9') {
        if (++digits > 6) return false;
        v = v * 10 + std::uint64_t(tmpl[p++] - '0');
    }
    return true;
}

// Space padding to the format options' width around `text` of `chars` code points, as the general
// path pads %s and %c.
void quick_pad(QuickText& out, std::string_view text, std::uint64_t chars, const QuickSpec& s) {
    const std::uint64_t pad = s.has_width && s.width > chars ? s.width - chars : 0;
    for (std::uint64_t k = 0; !s.left && k < pad; ++k) out.push_back(' ');
    out.append(text);
    for (std::uint64_t k = 0; s.left && k < pad; ++k) out.push_back(' ');
}

// An inline int's digits in base 10, 16 or 8 with the format options' precision, prefix, sign
// and padding, as the general path lays out an integer; the piece's size.
std::size_t quick_integer(QuickText& out, std::int64_t v, char conv, const QuickSpec& s) {
    const std::uint64_t magnitude = v < 0 ? 0 - std::uint64_t(v) : std::uint64_t(v);
    char buf[32];
    const auto done = std::to_chars(buf, buf + sizeof buf, magnitude, conv == 'o' ? 8 : conv == 'x' || conv == 'X' ? 16 : 10);
    if (conv == 'X')
        for (char* c = buf; c != done.ptr; ++c) *c = char(std::toupper(static_cast<unsigned char>(*c)));
    const std::size_t ndigits = std::size_t(done.ptr - buf);
    const std::uint64_t zeros = s.has_precision && s.precision > ndigits ? s.precision - ndigits : 0;
    std::string_view prefix;
    if (s.alternate) prefix = conv == 'x' ? "0x" : conv == 'X' ? "0X" : conv == 'o' ? "0o" : "";
    const std::string_view sign = v < 0 ? "-" : s.sign ? "+" : s.space ? " " : "";
    const std::uint64_t used = sign.size() + prefix.size() + zeros + ndigits;
    const std::uint64_t pad = s.has_width && s.width > used ? s.width - used : 0;
    const auto fill = [&](char c, std::uint64_t count) {
        for (std::uint64_t k = 0; k < count; ++k) out.push_back(c);
    };
    if (!s.left && !s.zero) fill(' ', pad);
    out.append(sign);
    out.append(prefix);
    if (!s.left && s.zero) fill('0', pad);
    fill('0', zeros);
    out.append(buf, ndigits);
    if (s.left) fill(' ', pad);
    return used + pad;
}

// An ASCII template whose fields, with any flags, a width and a precision of up to six digits
// and no key, are %s or %r of a builtin str, an inline int, a float, a bool or None, %d, %i, %u, %x, %X or %o of an inline int, or %f, %F,
// %e, %E, %g or %G of an inline int or a float, over arguments that match them one for one:
// the text written straight into `out`, with the charges of the general formatting (one work
// unit per literal byte and per '%', memory for the template, the room a width or precision
// reserves, each field and the result, one unit per 64 bytes of each memory charge, the
// reserved room once more as work, and an integer's text work when it takes the general integer
// layout) made at once. False, with nothing charged, for every other case and when the charges
// would not fit: the general path then answers.
bool quick_percent(NativeRuntime& rt, std::string_view tmpl, std::span<const Value> args, QuickText& out) {
    const Heap& heap = rt.heap();
    ResourceMeter& meter = rt.meter();
    if (meter.stop_reason()) return false;
    std::uint64_t cpu = tmpl.size() / 64, memory = tmpl.size();
    std::size_t next = 0;
    const std::size_t n = tmpl.size();
    for (std::size_t p = 0; p < n;) {
        // The literal bytes up to the next '%', one unit each.
        std::size_t q = p;
        unsigned char high = 0;
        while (q < n && tmpl[q] != '%') high |= static_cast<unsigned char>(tmpl[q++]);
        if (high >= 0x80) return false;
        if (q != p) {
            out.append(tmpl.data() + p, q - p);
            cpu += q - p;
            p = q;
            continue;
        }
        ++cpu;
        if (p + 1 >= n) return false;
        if (tmpl[p + 1] == '%') {
            out.push_back('%');
            p += 2;
            continue;
        }
        ++p;
        QuickSpec s;
        for (; p < n; ++p) {
            const char c = tmpl[p];
            if (c == '-') s.left = true;
            else if (c == '+') s.sign = true;
            else if (c == ' ') s.space = true;
            else if (c == '#') s.alternate = true;
            else if (c == '0') s.zero = true;
            else break;
        }
        if (p < n && tmpl[p] >= '0' && tmpl[p] <= '9') {
            if (!quick_number(tmpl, p, s.width)) return false;
            s.has_width = true;
        }
        if (p < n && tmpl[p] == '.') {
            ++p;
            if (!quick_number(tmpl, p, s.precision)) return false;
            s.has_precision = true;
        }
        // The room a width or precision reserves: as memory and as work.
        const std::uint64_t reserve = std::max(s.width, s.precision);
        cpu += reserve + reserve / 64;
        memory += reserve;
        if (p >= n || next >= args.size()) return false;
        const char conv = tmpl[p++];
        const Value arg = args[next++];
        std::size_t piece;
        const bool plain_int = !s.has_width && !s.has_precision && !s.sign && !s.space;
        if ((conv == 'd' || conv == 'i' || conv == 'u') && arg.is_int() && plain_int) {
            piece = out.append_decimal(arg.as_int());
        } else if (conv == 'd' || conv == 'i' || conv == 'u' || conv == 'x' || conv == 'X' || conv == 'o') {
            // The work of an integer's text: 16 units, and one for its one 64-bit word when it
            // is not zero.
            if (!arg.is_int()) return false;
            piece = quick_integer(out, arg.as_int(), conv, s);
            cpu += 16 + (arg.as_int() != 0 ? 1 : 0);
        } else if (conv == 'f' || conv == 'F' || conv == 'e' || conv == 'E' || conv == 'g' || conv == 'G') {
            // A float (or an int as a float) with six digits or the precision given.
            if (!arg.is_float() && !arg.is_int()) return false;
            const double d = arg.is_float() ? arg.as_float() : double(arg.as_int());
            // The format options the general path writes ("<", a sign, "#", "0", the width, "."
            // and the precision, the type), as they parse.
            FormatSpec spec;
            if (s.left) spec.align = FormatSpec::Left;
            if (s.sign) spec.sign = FormatSpec::Plus;
            else if (s.space) spec.sign = FormatSpec::Space;
            spec.alternate = s.alternate;
            spec.zero = s.zero && !s.left;
            spec.width = s.has_width ? s.width : 0;
            spec.has_precision = true;
            spec.precision = s.has_precision ? s.precision : 6;
            spec.type = char32_t(conv);
            auto text = format_float(d, spec);
            if (!text) return false;
            out.append(*text);
            piece = text->size();
        } else if ((conv == 's' || conv == 'r') && arg.is_int() && !s.has_width && !s.has_precision) {
            piece = out.append_decimal(arg.as_int());
        } else if (conv == 's' || conv == 'r') {
            // The str() or repr() of an inline int, a float or a builtin str, which the general
            // path takes from the value protocols without a charge of their own.
            std::string_view text;
            std::string made;
            IntDecimal digits;
            if (arg.is_int()) {
                digits = int_decimal_digits(arg.as_int());
                text = digits.view();
            } else if (arg.is_float()) {
                made = py_float_repr(arg.as_float());
                text = made;
            } else if (arg.is_bool() || arg.is_none()) {
                text = arg.is_none() ? "None" : arg.as_bool() ? "True" : "False";
            } else if (arg.is_inline_str()) {
                text = arg.inline_str();
            } else {
                const HeapSlot* slot = heap.get_if_object(arg);
                if (!slot || slot->kind() != HeapObjectKind::Str || slot->type_id != type_id(BuiltinType::String))
                    return false;
                text = std::get<HeapStr>(slot->object).text;
            }
            if (conv == 'r' && (arg.is_inline_str() || arg.is_object())) {
                made = py_str_repr(text);
                text = made;
            }
            if (s.has_width || s.has_precision) {
                // Widths and precisions count code points: ASCII text alone here.
                for (const char c : text)
                    if (static_cast<unsigned char>(c) >= 0x80) return false;
                if (s.has_precision && s.precision < text.size()) text = text.substr(0, s.precision);
                const std::size_t before = out.size();
                quick_pad(out, text, text.size(), s);
                piece = out.size() - before;
            } else {
                out.append(text);
                piece = text.size();
            }
        } else {
            return false;
        }
        memory += piece;
        cpu += piece / 64;
    }
    if (next != args.size() || out.too_long()) return false;
    const std::size_t size = out.size();
    memory += size;
    cpu += size / 64;
    const MachineLimits limits = meter.limits();
    if (cpu > limits.cpu - std::min(limits.cpu, meter.cpu_used()) ||
        memory > limits.memory - std::min(limits.memory, meter.memory_current()))
        return false;
    meter.charge_memory(memory);
    rt.heap().record_native_charge(memory);
    meter.charge_cpu(cpu);
    return true;
}

// The text of one str.format field of an inline int, a float or a builtin str: as the field's
// conversion and format() give it, with the same charges counted in `tally`. Without a
// conversion, only texts that stay inline strs are answered (a longer one would be a heap str
// the slot makes); false for every other case.
bool quick_format_field(const Heap& heap, TallyCharges& tally, Value v, char conversion, std::string_view spec,
                        QuickText& out) {
    using namespace std::string_view_literals;
    if (conversion) {
        // str() or repr() of the value (no charge of their own), then the str formatter's text.
        std::string text;
        if (v.is_int()) text = int_decimal_digits(v.as_int()).view();
        else if (v.is_float()) text = py_float_repr(v.as_float());
        else if (v.is_bool() || v.is_none()) text = v.is_none() ? "None" : v.as_bool() ? "True" : "False";
        else if (is_exact_str(heap, v))
            text = conversion == 'r' ? py_str_repr(*text_in_place(heap, v)) : std::string(*text_in_place(heap, v));
        else return false;
        if (spec.empty()) {
            out.append(text);
            return true;
        }
        auto formatted = py_format_str(text, spec);
        if (!formatted) return false;
        out.append(*formatted);
        return true;
    }
    if (spec.empty()) {
        // str() of the value: its repr for numbers, bools and None, its own text for a str.
        if (v.is_bool() || v.is_none()) {
            out.append(v.is_none() ? "None" : v.as_bool() ? "True" : "False");
            return true;
        }
        if (v.is_int()) {
            out.append(int_decimal_digits(v.as_int()).view());
            return true;
        }
        if (v.is_float()) {
            out.append(py_float_repr(v.as_float()));
            return true;
        }
        if (!is_exact_str(heap, v)) return false;
        out.append(*text_in_place(heap, v));
        return true;
    }
    // The format options are an inline str; the builtin slot formats the value with it.
    if (spec.size() > kMaxInlineStr) return false;
    std::string_view type;
    if (v.is_int()) type = "int"sv;
    else if (v.is_float()) type = "float"sv;
    else if (is_exact_str(heap, v)) type = "str"sv;
    else return false;
    auto text = py_format_builtin(heap, tally, v, spec, type);
    if (!text || text->size() > kMaxInlineStr) return false;
    out.append(*text);
    return true;
}

// str.format over an ASCII template whose fields are {}, {N} or {name} of a keyword, each with an
// optional !r or !s conversion and format options, of inline ints, floats and builtin strs whose
// texts without a conversion are inline strs: the text, with the charges of the general path (a
// work unit per literal byte, doubled brace and field, each field's format, and the result's
// memory) counted and made at once. None, with nothing charged, for every other case and when the
// charges would not fit.
std::optional<std::string> quick_format(NativeRuntime& rt, Value self, const NativeCall& call) {
    const Heap& heap = rt.heap();
    const auto tmpl_in_place = text_in_place(heap, self);
    if (!tmpl_in_place) return std::nullopt;
    const std::string_view tmpl = *tmpl_in_place;
    TallyCharges tally(number_env(rt));
    QuickText out;
    std::uint64_t work = 0, next_auto = 0;
    bool used_auto = false, used_manual = false;
    const std::size_t n = tmpl.size();
    for (std::size_t p = 0; p < n;) {
        ++work;
        const char c = tmpl[p];
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        if (c == '}') {
            if (p + 1 >= n || tmpl[p + 1] != '}') return std::nullopt;
            out.push_back('}');
            p += 2;
            continue;
        }
        if (c != '{') {
            // A run of literal ASCII bytes, one unit each, copied at once.
            std::size_t q = p + 1;
            while (q < n && tmpl[q] != '{' && tmpl[q] != '}' && static_cast<unsigned char>(tmpl[q]) < 0x80) ++q;
            out.append(tmpl.data() + p, q - p);
            work += q - p - 1;
            p = q;
            continue;
        }
        if (p + 1 < n && tmpl[p + 1] == '{') {
            out.push_back('{');
            p += 2;
            continue;
        }
        const std::size_t close = tmpl.find_first_of("{}", p + 1);
        if (close == std::string_view::npos || tmpl[close] == '{') return std::nullopt;
        std::string_view field = tmpl.substr(p + 1, close - p - 1);
        p = close + 1;
        std::string_view spec;
        if (const std::size_t colon = field.find(':'); colon != std::string_view::npos) {
            spec = field.substr(colon + 1);
            field = field.substr(0, colon);
        }
        char conversion = 0;
        if (const std::size_t bang = field.find('!'); bang != std::string_view::npos) {
            if (bang + 2 != field.size() || (field[bang + 1] != 'r' && field[bang + 1] != 's')) return std::nullopt;
            conversion = field[bang + 1];
            field = field.substr(0, bang);
        }
        if (field.starts_with('+')) return std::nullopt;
        Value v;
        if (field.empty()) {
            if (used_manual || next_auto >= call.positional.size()) return std::nullopt;
            used_auto = true;
            v = call.positional[next_auto++];
        } else if (field.find_first_not_of("0123456789") == std::string_view::npos) {
            if (used_auto || field.size() > 6) return std::nullopt;
            std::uint64_t index = 0;
            for (const char d : field) index = index * 10 + std::uint64_t(d - '0');
            if (index >= call.positional.size()) return std::nullopt;
            used_manual = true;
            v = call.positional[index];
        } else {
            const auto* found = static_cast<const std::pair<std::string, Value>*>(nullptr);
            for (const auto& kv : call.keywords)
                if (kv.first == field) {
                    found = &kv;
                    break;
                }
            if (!found) return std::nullopt;
            v = found->second;
        }
        if (!quick_format_field(heap, tally, v, conversion, spec, out)) return std::nullopt;
    }
    if (out.too_long() || !tally.charge_work(work) || !tally.charge_memory(out.size()) || !tally.commit())
        return std::nullopt;
    return out.take();
}

PyResult<Value> str_format_row(NativeRuntime& rt, Value self, NativeCall call) {
    if (auto quick = quick_format(rt, self, call)) return make_str(rt, std::move(*quick));
    TW_TRY(tmpl, expect_str(rt, self));
    CallArguments args(rt, call);
    MeterCharges charges(number_env(rt));
    TW_TRY(out, str_format(charges, tmpl.text, args));
    return make_str(rt, std::move(out));
}

// The commonest template: one plain %s, %d or %i field and no other '%', over a single operand
// (an inline int for %d and %i, a builtin str for %s): `quick_percent`'s text and charges, made
// without its general loop. The absent value, with nothing charged, for every other case.
[[gnu::noinline]] PyResult<Value> single_field_percent(NativeRuntime& rt, Heap& heap, Value self, Value operand) {
    std::string_view tmpl;
    if (self.is_inline_str()) {
        tmpl = self.inline_str();
    } else {
        const HeapSlot* slot = heap.get_if_object(self);
        const auto* text = slot ? std::get_if<HeapStr>(&slot->object) : nullptr;
        if (!text) return Value::absent();
        tmpl = text->text;
    }
    // One pass over the template: where its '%' is, whether it has another, whether it is ASCII.
    const std::size_t n = tmpl.size();
    std::size_t at = n, marks = 0;
    unsigned char high = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(tmpl[i]);
        high |= c;
        if (c == '%' && marks++ == 0) at = i;
    }
    if (marks != 1 || high >= 0x80 || at + 1 >= n) return Value::absent();
    const char conv = tmpl[at + 1];
    if (conv != 'd' && conv != 'i' && conv != 's') return Value::absent();
    char digits[20];
    std::string_view piece;
    if (conv == 's') {
        if (operand.is_inline_str()) {
            piece = operand.inline_str();
        } else {
            const HeapSlot* slot = heap.get_if_object(operand);
            if (!slot || slot->kind() != HeapObjectKind::Str || slot->type_id != type_id(BuiltinType::String))
                return Value::absent();
            piece = std::get<HeapStr>(slot->object).text;
        }
    } else {
        if (!operand.is_int()) return Value::absent();
        const std::int64_t v = operand.as_int();
        char* p = write_decimal_backwards(digits + sizeof digits, v < 0 ? 0 - std::uint64_t(v) : std::uint64_t(v));
        if (v < 0) *--p = '-';
        piece = std::string_view(p, std::size_t(digits + sizeof digits - p));
    }
    // The literal bytes and the '%' one unit each, then the template, the field and the result:
    // their bytes as memory and one unit per 64 of each.
    const std::size_t size = n - 2 + piece.size();
    const std::uint64_t cpu = n / 64 + (n - 1) + piece.size() / 64 + size / 64;
    const std::uint64_t memory = n + piece.size() + size;
    ResourceMeter& meter = rt.meter();
    if (meter.stop_reason()) return Value::absent();
    const MachineLimits limits = meter.limits();
    if (cpu > limits.cpu - std::min(limits.cpu, meter.cpu_used()) ||
        memory > limits.memory - std::min(limits.memory, meter.memory_current()))
        return Value::absent();
    meter.charge_memory(memory);
    heap.record_native_charge(memory);
    meter.charge_cpu(cpu);
    const std::string_view prefix = tmpl.substr(0, at), suffix = tmpl.substr(at + 2);
    if (size <= kMaxInlineStr) {
        // Short pieces copied a byte at a time into the inline str's own layout (its bytes
        // zero-padded, the length in the last), as `Value::try_inline_str` lays it out.
        alignas(Value) unsigned char bytes[16] = {};
        unsigned char* d = bytes;
        for (const char c : prefix) *d++ = static_cast<unsigned char>(c);
        for (const char c : piece) *d++ = static_cast<unsigned char>(c);
        for (const char c : suffix) *d++ = static_cast<unsigned char>(c);
        bytes[15] = static_cast<unsigned char>(size);
        return std::bit_cast<Value>(bytes);
    }
    std::string text;
    text.reserve(size);
    text.append(prefix).append(piece).append(suffix);
    return make_str(rt, std::move(text));
}

}  // namespace

PyResult<std::optional<Value>> str_percent_slot(NativeRuntime& rt, Value self, Value operand) {
    Heap& heap = rt.heap();
    // A single int or str operand may suit the one-field template; a tuple never does.
    bool single_operand = operand.is_int() || operand.is_inline_str();
    if (!single_operand)
        if (const HeapSlot* slot = heap.get_if_object(operand)) single_operand = slot->kind() == HeapObjectKind::Str;
    if (single_operand) {
        TW_TRY(single, single_field_percent(rt, heap, self, operand));
        if (single.is_present()) return std::optional(single);
    }
    if (auto quick_tmpl = text_in_place(heap, self)) {
        std::span<const Value> args(&operand, 1);
        const HeapSlot* slot = heap.get_if_object(operand);
        if (const auto* tuple = slot ? std::get_if<TuplePayload>(&slot->object) : nullptr) args = tuple->items;
        if (QuickText out; quick_percent(rt, *quick_tmpl, args, out)) {
            if (Value text = Value::try_inline_str(out.view()); text.is_present()) return std::optional(text);
            TW_TRY(v, make_str(rt, out.take()));
            return std::optional(v);
        }
    }
    // First in place, with the charges counted and made at once: values that only need reading
    // (ints, floats, strs of the builtin type) leave the heap as it is while the text is made.
    if (auto quick_tmpl = text_in_place(rt.heap(), self)) {
        OperandArguments host(rt, operand);
        host.quiet = true;
        std::span<const Value> args(&operand, 1);
        const HeapSlot* slot = rt.heap().get_if_object(operand);
        if (const auto* tuple = slot ? std::get_if<TuplePayload>(&slot->object) : nullptr) {
            args = tuple->items;
            host.str_or_tuple = true;
        } else {
            host.str_or_tuple = text_in_place(rt.heap(), operand).has_value();
        }
        TallyCharges tally(number_env(rt));
        if (auto out = str_percent_format(tally, *quick_tmpl, args, host); out && tally.commit()) {
            TW_TRY(v, make_str(rt, std::move(*out)));
            return std::optional(v);
        }
    }
    TW_TRY(tmpl, str_of(rt, self));
    if (!tmpl) return std::optional<Value>();
    OperandArguments host(rt, operand);
    std::vector<Value> args{operand};
    const HeapSlot* slot = rt.heap().get_if_object(operand);
    if (const auto* tuple = slot ? std::get_if<TuplePayload>(&slot->object) : nullptr) {
        args = tuple->items.to_vector();
        host.str_or_tuple = true;
    } else {
        TW_TRY(s, str_of(rt, operand));
        host.str_or_tuple = s.has_value();
    }
    MeterCharges charges(number_env(rt));
    TW_TRY(out, str_percent_format(charges, tmpl->text, args, host));
    TW_TRY(v, make_str(rt, std::move(out)));
    return std::optional(v);
}

namespace {
constexpr NativeFunction kStrFormatMethods[] = {{"str", "format", nullptr, str_format_row},
                                                {"str", "format_map", nullptr, str_format_map_row}};
constexpr NativeClass kStrFormatClass{"str", kStrFormatMethods, {}};
}  // namespace

const NativeClass& str_format_native_class() { return kStrFormatClass; }

void attach_str_format_rows(TypeRegistry& registry, Symbols& symbols) {
    registry.attach_native_class(symbols, type_id(BuiltinType::String), kStrFormatClass);
}

}  // namespace tw::py
