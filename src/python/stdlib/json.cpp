// The `_json` native module: a bounded reader of JSON text into Python values (the fast path of
// the stored `json` module's hook-free decoding) and a native writer with a small set of options.
// The reader refuses anything beyond strict JSON with a ValueError; the stored module then decodes
// the text again in Python, which reports the precise JSONDecodeError or accepts the extensions
// (NaN, Infinity).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/sat.h"
#include "base/stack.h"
#include "base/utf8.h"
#include "python/heap/heap.h"
#include "python/objects/descriptors.h"
#include "python/objects/value_access.h"
#include "python/stdlib/native_rows.h"
#include "python/stdlib/text_modules.h"
#include "python/vm/call.h"
#include "python/vm/try.h"

namespace tw::py {

namespace {

// The reader refuses a value whose depth reaches this number. The top value has depth 0, so a
// thousand nested arrays pass and one more fails.
constexpr std::size_t kMaxDepth = 1000;
// The writer's own limit, tested the same way: depths 0 to 127 are written.
constexpr std::size_t kDumpDepth = 128;
// The text json.dumps builds without a charge for its room.
constexpr std::uint64_t kDumpFreeRoom = 4096;

// The position is the reader's index into the UTF-8 bytes of the text, counted from 0.
PyError not_json(std::string_view what, std::size_t at) {
    return PyError::value_error(fmt::format("{} at char {}", what, at));
}

// Appends one code point as one to four UTF-8 bytes, for example U+20AC as E2 82 AC. Surrogates
// are not tested here; string() replaces them before it calls.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// The bytes a string holds as they are: all but the quote, the backslash and the control characters.
constexpr std::array<bool, 256> kPlainByte = [] {
    std::array<bool, 256> t{};
    // Bytes from 0x80 up count as plain, so multi-byte UTF-8 passes through without being decoded.
    for (int c = 0x20; c < 256; ++c) t[std::size_t(c)] = c != '"' && c != '\\';
    return t;
}();

// A recursive descent over the text with one cursor, i_. Each parsing method starts with the
// cursor on the first character of its construct and leaves it just after the last. Any failure
// ends the whole reading, so methods do not clean up the shared stacks when they fail.
class Reader {
public:
    Reader(NativeRuntime& rt, std::string_view text) : rt_(rt), meter_(rt.meter()), s_(text) {}

    // Demands that a single value fills the text: "1 2" reads the 1, skips the space and fails
    // with "Extra data at char 2".
    PyResult<Value> document() {
        skip_ws();
        TRY_ASSIGN(v, value(0));
        skip_ws();
        if (i_ != s_.size()) return fail(not_json("Extra data", i_));
        return v;
    }

private:
    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    // Roots a new heap value at once, because the next allocation may collect and the reader's own
    // vectors are not roots. A failure passes through unchanged. The reader removes none of these
    // roots itself.
    PyResult<Value> keep(PyResult<Value> v) {
        if (v) rt_.heap().push_root(*v);
        return v;
    }

    // The work charge of the engine, made on the meter itself.
    PyStatus charge(std::uint64_t units) {
        // The meter's refusal becomes a Python error here, so callers only have to pass the
        // failure on.
        if (!meter_.charge_cpu(units)) [[unlikely]]
            return fail(PyError::unsupported(std::string(kResourceLimitText)));
        return {};
    }

    // A string value: one without escapes is made straight from the text (the charges of
    // string() and new_str, without the copy through a buffer or a second count of its
    // characters); any other takes the general path.
    PyResult<Value> string_value() {
        // i_ stays on the opening quote while k looks ahead, so the general path can start again
        // from the same place.
        const std::size_t start = i_;
        const std::size_t n = s_.size();
        std::size_t k = start + 1;
        // Eight bytes at a time while none is a quote, a backslash or a control character (a
        // word that may hold one goes on byte by byte), then byte by byte.
        constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
        // Collects the OR of all scanned bytes. Only its top bits matter: one of them set means
        // the string holds a non-ASCII byte.
        std::uint64_t high = 0;
        while (k + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s_.data() + k, 8);
            const std::uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
            // For each byte x, (x - 1) & ~x has its top bit set when x is zero. A quote gives 0x22
            // ^ 0x22 = 0, then 0xFF, a stop; the letter a gives 0x43, then 0x42 & 0xBC = 0, no
            // stop. The last term does the same for bytes below 0x20. A borrow can mark a wrong
            // byte only above a real stop, and bytes from 0x80 up never stop the scan by
            // themselves.
            const std::uint64_t stops = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                        ((w - kOnes * 0x20) & ~w);
            if (stops & kHigh) break;
            high |= w;
            k += 8;
        }
        while (k < n && kPlainByte[static_cast<unsigned char>(s_[k])]) high |= static_cast<unsigned char>(s_[k++]);
        // The scan met an escape, a control character or the end of the text. string() reads it
        // all again and reports any error; nothing has been charged so far, so the work is not
        // charged twice.
        if (k >= n || s_[k] != '"') {
            TRY_ASSIGN(text, string());
            return keep(rt_.new_str(std::move(text)));
        }
        i_ = k + 1;
        // The length includes both quotes and the division rounds down, so a string of ten bytes
        // costs nothing here: 12 / 16 = 0.
        TRY_DO(charge((i_ - start) / 16));
        const std::string_view body = s_.substr(start + 1, k - start - 1);
        // A string that fits inside the value itself has no heap object, so it needs no root.
        if (Value inline_value = Value::try_inline_str(body); inline_value.is_present()) return inline_value;
        // Pure ASCII has one character per byte; only other text is counted by code points.
        const std::uint64_t chars = high & kHigh ? utf8_code_points(body) : body.size();
        return keep(rt_.heap().allocate_str(HeapStr{std::string(body), chars}, rt_.roots(), meter_));
    }

    // Callers skip white space first. The end test has to come before s_[i_] is read, and the
    // depth test before any recursion. Object keys do not come through here, so they take neither
    // the unit of work nor a level of depth.
    PyResult<Value> value(std::size_t depth) {
        if (i_ >= s_.size()) return fail(not_json("Expecting value", i_));
        if (depth >= kMaxDepth) return fail(PyError::value_error("JSON nesting is too deep"));
        TRY_DO(charge(1));
        const char c = s_[i_];
        switch (c) {
            // Only arrays and objects recurse, so only they go through the stack headroom wrapper.
            case '{': return with_stack_headroom([&] { return object(depth); });
            case '[': return with_stack_headroom([&] { return array(depth); });
            case '"': return string_value();
            case 't': return word("true", Value::from_bool(true));
            case 'f': return word("false", Value::from_bool(false));
            case 'n': return word("null", Value::none());
            default: return number();
        }
    }

    // Only the word itself is compared. "truex" reads as true, and the caller then refuses the x
    // as extra data or a missing delimiter. A text that ends early, such as "tr", gives a shorter
    // substr and does not match.
    PyResult<Value> word(std::string_view w, Value v) {
        if (s_.substr(i_, w.size()) != w) return fail(not_json("Expecting value", i_));
        i_ += w.size();
        return v;
    }

    // Also the place where any unexpected character ends up: with no digit at the cursor or after
    // a minus sign it fails with "Expecting value".
    PyResult<Value> number() {
        const std::size_t start = i_;
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        auto digit = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
        if (!digit(i_)) return fail(not_json("Expecting value", start));
        // A leading zero stands alone: "012" reads as 0 and leaves "12" for the caller to refuse.
        if (s_[i_] == '0') ++i_;
        else
            while (digit(i_)) ++i_;
        bool is_float = false;
        // The dot is taken only when a digit follows, so "1." reads as 1 and the caller stops at
        // the dot.
        if (i_ < s_.size() && s_[i_] == '.' && digit(i_ + 1)) {
            is_float = true;
            ++i_;
            while (digit(i_)) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            // The exponent is tried with k, and i_ moves only once a digit is found. In "1e+" the
            // e stays unread and fails in the caller.
            std::size_t k = i_ + 1;
            if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
            if (digit(k)) {
                is_float = true;
                i_ = k;
                while (digit(i_)) ++i_;
            }
        }
        const std::string_view text = s_.substr(start, i_ - start);
        TRY_DO(charge(text.size() / 8));
        if (is_float) {
            double d = 0;
            auto r = std::from_chars(text.data(), text.data() + text.size(), d);
            if (r.ec == std::errc::result_out_of_range) {
                // Overflow reads as an infinity and underflow as a zero, as Python's float() does.
                const bool neg = text[0] == '-';
                // from_chars leaves d unchanged when the result is out of range, so the value is
                // chosen from the text: 1e-400 gives 0.0 and -1e400 gives negative infinity.
                const auto e = text.find_first_of("eE");
                const bool tiny = e != std::string_view::npos && text.substr(e + 1).starts_with('-');
                d = tiny ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
            } else if (r.ec != std::errc()) {
                return fail(not_json("Expecting value", start));
            }
            return Value::from_float(d);
        }
        // Eighteen characters always fit in 64 bits, since 999999999999999999 is below 2^63, so
        // the result of from_chars needs no check. Longer integers may need a heap object and are
        // rooted.
        if (text.size() <= 18) {
            std::int64_t n = 0;
            std::from_chars(text.data(), text.data() + text.size(), n);
            return Value::from_int(n);
        }
        return keep(rt_.int_from_str(text));
    }

    // The general path for strings: copies plain runs, decodes escapes and names the exact
    // failure. The opening quote's position is kept because an unterminated string is reported
    // there, not at the end of the text.
    PyResult<std::string> string() {
        const std::size_t start = i_;
        ++i_;
        std::string out;
        for (;;) {
            const std::size_t run = i_;
            while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
            // The whole run is appended at once; the cursor now stands on a quote, a backslash, a
            // control character or the end.
            out.append(s_, run, i_ - run);
            if (i_ >= s_.size()) return fail(not_json("Unterminated string starting at", start));
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                TRY_DO(charge((i_ - start) / 16));
                return out;
            }
            if (c != '\\') return fail(not_json("Invalid control character at", i_));
            // A backslash as the last character has no letter to read, so this test must precede
            // s_[i_ + 1].
            if (i_ + 1 >= s_.size()) return fail(not_json("Unterminated string starting at", start));
            const char e = s_[i_ + 1];
            // The cursor now stands after the escape letter. From here i_ - 1 is that letter and
            // i_ - 2 the backslash, which the error positions below rely on.
            i_ += 2;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    TRY_ASSIGN(cp, hex4(i_ - 1));
                    char32_t c32 = cp;
                    if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
                        const std::size_t save = i_;
                        i_ += 2;
                        auto low = hex4(i_ - 1);
                        // If the second escape is no low surrogate, or has bad digits, the cursor
                        // goes back so that the main loop reads that escape by itself and reports
                        // its error if it has one.
                        if (low && *low >= 0xDC00 && *low < 0xE000) c32 = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                        else i_ = save;
                    }
                    // A surrogate left without its partner has no UTF-8 form, so U+FFFD takes its
                    // place.
                    if (c32 >= 0xD800 && c32 < 0xE000) c32 = 0xFFFD;
                    append_utf8(out, c32);
                    break;
                }
                default: return fail(not_json("Invalid \\escape", i_ - 2));
            }
        }
    }

    // Reads four hex digits at the cursor, in either case; `at` serves only the error position.
    // The cursor moves only on success.
    PyResult<char32_t> hex4(std::size_t at) {
        if (i_ + 4 > s_.size()) return fail(not_json("Invalid \\uXXXX escape", at));
        char32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char h = s_[i_ + k];
            int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            if (d < 0) return fail(not_json("Invalid \\uXXXX escape", at));
            v = v * 16 + char32_t(d);
        }
        i_ += 4;
        return v;
    }

    PyResult<Value> array(std::size_t depth) {
        ++i_;
        // The items gather on the reader's stack (rooted as they are made) and leave it in one
        // exact copy when the list is made.
        const std::size_t base = items_.size();
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            return keep(rt_.new_list({}));
        }
        for (;;) {
            skip_ws();
            // After a comma a value must follow: in "[1,]" value() meets the bracket and fails
            // with "Expecting value".
            TRY_ASSIGN(v, value(depth + 1));
            // Asked only when push_back is about to reallocate, so the check runs once per growth
            // and not once per item.
            if (items_.size() == items_.capacity()) [[unlikely]]
                TRY_DO(room_to_grow());
            items_.push_back(v);
            skip_ws();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < s_.size() && s_[i_] == ']') {
                ++i_;
                TRY_DO(rt_.charge_memory(0));
                // Open arrays share items_, each owning the part from its base up. In [1,[2,3],4]
                // the inner array has base 1, copies out 2 and 3, cuts the stack back to one item,
                // and its list then becomes item 1 of the outer array.
                std::vector<Value> items(items_.begin() + std::ptrdiff_t(base), items_.end());
                items_.resize(base);
                return keep(rt_.new_list(std::move(items)));
            }
            return fail(not_json("Expecting ',' delimiter", i_));
        }
    }

    PyResult<Value> object(std::size_t depth) {
        ++i_;
        // Works as in array(): pairs of inner objects lie above this base and are gone before the
        // outer object adds its own pair.
        const std::size_t base = pairs_.size();
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return keep(rt_.new_dict({}));
        }
        for (;;) {
            skip_ws();
            if (i_ >= s_.size() || s_[i_] != '"')
                return fail(not_json("Expecting property name enclosed in double quotes", i_));
            // A heap key is already rooted when it comes back, so it survives any collection while
            // its value is read.
            TRY_ASSIGN(key, string_value());
            skip_ws();
            if (i_ >= s_.size() || s_[i_] != ':') return fail(not_json("Expecting ':' delimiter", i_));
            ++i_;
            skip_ws();
            TRY_ASSIGN(v, value(depth + 1));
            if (pairs_.size() == pairs_.capacity()) [[unlikely]]
                TRY_DO(room_to_grow());
            pairs_.push_back({key, v});
            skip_ws();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < s_.size() && s_[i_] == '}') {
                ++i_;
                // Pairs keep the order of the text, and repeated names are not merged here; all of
                // them go to new_dict.
                std::vector<ValuePair> pairs(pairs_.begin() + std::ptrdiff_t(base), pairs_.end());
                pairs_.resize(base);
                return keep(rt_.new_dict(std::move(pairs)));
            }
            return fail(not_json("Expecting ',' delimiter", i_));
        }
    }

    // Before the stacks of items and pairs grow past kFreeItems: room for the lists and dicts
    // they are to make (a collection may make it), else the memory stop. The stacks and the
    // roots of their values are what the host holds meanwhile.
    static constexpr std::size_t kFreeItems = 1 << 16;
    PyStatus room_to_grow() {
        // A pair counts as two items. With 30000 items and 20000 pairs the count is 70000, past
        // the 65536 that are free of this check.
        const std::uint64_t items = items_.size() + 2 * pairs_.size();
        if (items < kFreeItems) return {};
        // Capacities are used and not sizes, because the vectors hold that memory whether it is
        // filled or not.
        const std::uint64_t held = 2 * sizeof(Value) * (items_.capacity() + 2 * pairs_.capacity());
        return rt_.heap().ensure_room(sat_mul(items, kValueSlotBytes), held, rt_.roots(), meter_);
    }

    NativeRuntime& rt_;
    ResourceMeter& meter_;
    // A view, so the text must outlive the reader.
    std::string_view s_;
    // Index of the next unread byte.
    std::size_t i_ = 0;
    // The items of all open arrays, those of the innermost last.
    std::vector<Value> items_;
    // The same for the members of open objects.
    std::vector<ValuePair> pairs_;
};

PyResult<Value> json_loads(NativeRuntime& rt, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "loads", 1, 1));
    TRY_DO(native_reject_keywords(!call.keywords.empty(), "loads"));
    TRY_ASSIGN(text, native_expect_str(rt, call.positional[0]));
    // Paid before reading starts, in addition to what the reader charges for values, strings and
    // numbers.
    TRY_DO(rt.charge_work(text.size() / 16));
    // The reader keeps a view of the local text and is used up within this call.
    Reader reader(rt, text);
    return reader.document();
}

// ---- the writer ----------------------------------------------------------------------------------------

struct JsonDumpOptions {
    // Kept apart from the width because an indent of 0 still puts each item on its own line, while
    // no indent keeps everything on one.
    bool has_indent = false;
    std::uint64_t indent = 0;
    std::string item_separator = ", ";
    std::string key_separator = ": ";
    bool sort_keys = false;
    bool ensure_ascii = true;
};

}  // namespace

// The JSON float text of the writer: positional between 1e-5 and 1e16, else scientific.
std::string json_float_text(double d) {
    std::string out;
    // signbit also sees the sign of negative zero, which d < 0 would miss, so -0.0 is written as
    // "-0.0". Callers must pass a finite number: the code below relies on finding an exponent.
    if (std::signbit(d)) out += '-';
    d = std::fabs(d);
    if (d == 0) return out + "0.0";
    char buf[64];
    // Gives the shortest digits that read back as the same double. From these the digits and the
    // exponent are taken apart and laid out again: 1234.5 comes as 1.2345e+03, so digits is
    // "12345" and k is 3.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view sci(buf, std::size_t(r.ptr - buf));
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    const int k = std::stoi(std::string(sci.substr(e + 1)));
    if (k >= -5 && k <= 15) {
        if (k < 0) {
            out += "0.";
            // For 0.00012, k is -4: three zeros follow the point, then "12".
            out.append(std::size_t(-k - 1), '0');
            out += digits;
        } else if (std::size_t(k) + 1 >= digits.size()) {
            out += digits;
            out.append(std::size_t(k) + 1 - digits.size(), '0');
            out += ".0";
        } else {
            // The point falls after k + 1 digits: "12345" with k = 3 becomes 1234.5.
            out += digits.substr(0, std::size_t(k) + 1);
            out += '.';
            out += digits.substr(std::size_t(k) + 1);
        }
        return out;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    // The exponent carries a sign but no padding, as in 1.5e-7, and a single digit before it gets
    // no point, as in 1e+16.
    out += fmt::format("e{}{}", k < 0 ? '-' : '+', std::abs(k));
    return out;
}

void json_append_string(std::string& out, std::string_view s, bool ensure_ascii) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += kHex[c >> 4];
                        out += kHex[c & 15];
                    } else {
                        out += char(c);
                    }
            }
            ++i;
            continue;
        }
        // The lead byte tells the length of the sequence, cut to the bytes that are left so that a
        // broken tail is not read past the end.
        const std::size_t n = std::min<std::size_t>(c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4, s.size() - i);
        if (!ensure_ascii) {
            out.append(s, i, n);
            i += n;
            continue;
        }
        // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
        // for four.
        char32_t cp = c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += n;
        auto unit = [&](char32_t u) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(u >> sh) & 15];
        };
        if (cp >= 0x10000) {
            // The reverse of the pairing in Reader::string(): U+1F600 leaves 0xF600, whose high
            // ten bits give D83D and low ten bits DE00.
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    out += '"';
}

namespace {

// Writes one value tree into out_ by recursion, asking for room ahead of the text. A failure
// leaves partial text and open entries on stack_, so a writer that failed must not be used again.
class Writer {
public:
    Writer(NativeRuntime& rt, const JsonDumpOptions& o) : rt_(rt), o_(o) {}

    PyStatus write(Value v, std::size_t depth) {
        if (depth >= kDumpDepth) return fail(PyError::value_error("maximum JSON nesting depth exceeded"));
        TRY_DO(rt_.charge_work(1));
        // Room for what follows a value before the next one: a keyword, a closing bracket on its
        // own indented line, a separator, the next line's indentation.
        TRY_DO(room(o_.item_separator.size() + o_.key_separator.size() + 2 * (depth * o_.indent + 2) + 8));
        TRY_ASSIGN(cat, rt_.value_category(v));
        switch (cat) {
            case ValueCategory::None: out_ += "null"; return {};
            case ValueCategory::Bool: {
                // Booleans have their own category, so True is written as true and not as the
                // integer 1.
                TRY_ASSIGN(t, rt_.is_true(v));
                out_ += t ? "true" : "false";
                return {};
            }
            case ValueCategory::Int: {
                // The integer's own digits, never a subclass's repr.
                const NumericView nv = rt_.number_view(v);
                if (nv.kind == NumericView::Big && nv.big) {
                    // The digit limit is tested before to_decimal, so an oversized integer is
                    // refused without the cost of converting it.
                    if (py_int_exceeds_str_digits(*nv.big)) return fail(int_str_digits_limit(4300));
                    const std::string digits = nv.big->to_decimal();
                    TRY_DO(room(digits.size()));
                    out_ += digits;
                } else if (nv.kind == NumericView::U64) {
                    out_ += std::to_string(nv.u64);
                } else if (nv.kind == NumericView::Small) {
                    out_ += std::to_string(nv.small);
                } else {
                    TRY_ASSIGN(text, rt_.repr(v));
                    TRY_DO(room(text.size()));
                    out_ += text;
                }
                return {};
            }
            case ValueCategory::Float: {
                const NumericView nv = rt_.number_view(v);
                // Refuses NaN and the infinities, which also keeps the precondition of
                // json_float_text.
                if (!std::isfinite(nv.real)) return fail(PyError::value_error("non-finite float is not JSON serializable"));
                out_ += json_float_text(nv.real);
                return {};
            }
            case ValueCategory::Str: {
                TRY_ASSIGN(text, native_expect_str(rt_, v));
                TRY_DO(rt_.charge_work(text.size()));
                // Asks for the worst case, six bytes for each byte plus the quotes, so the append
                // never grows the text without a charge.
                TRY_DO(room(6 * std::uint64_t(text.size()) + 2));
                json_append_string(out_, text, o_.ensure_ascii);
                return {};
            }
            case ValueCategory::List:
            case ValueCategory::Tuple: {
                TRY_ASSIGN(items, cat == ValueCategory::List ? rt_.list_to_vec(v) : rt_.tuple_to_vec(v));
                // The container counts as open until its closing bracket. The same list met twice
                // side by side is therefore fine; only one that contains itself fails.
                TRY_DO(enter(v));
                out_ += '[';
                for (std::size_t k = 0; k < items.size(); ++k) {
                    separator(k, depth + 1);
                    TRY_DO(write(items[k], depth + 1));
                }
                close(items.empty(), depth, ']');
                stack_.pop_back();
                return {};
            }
            case ValueCategory::Dict: {
                TRY_ASSIGN(pairs, rt_.dict_items(v));
                // All keys are checked before anything of this dict is written; other key types
                // are refused, not converted.
                for (const auto& [k, x] : pairs) {
                    TRY_ASSIGN(kc, rt_.value_category(k));
                    if (kc != ValueCategory::Str) return fail(PyError::type_error("json.dumps currently requires string keys"));
                }
                std::vector<std::pair<std::string, Value>> members;
                for (const auto& [k, x] : pairs) {
                    TRY_ASSIGN(kt, native_expect_str(rt_, k));
                    members.emplace_back(std::move(kt), x);
                }
                if (o_.sort_keys) {
                    TRY_DO(rt_.charge_work(members.size()));
                    // Names compare by their UTF-8 bytes, which is code point order. Equal names
                    // keep the dict's order.
                    std::stable_sort(members.begin(), members.end(),
                                     [](const auto& a, const auto& b) { return a.first < b.first; });
                }
                TRY_DO(enter(v));
                out_ += '{';
                for (std::size_t k = 0; k < members.size(); ++k) {
                    separator(k, depth + 1);
                    TRY_DO(rt_.charge_work(members[k].first.size()));
                    TRY_DO(room(6 * std::uint64_t(members[k].first.size()) + 2 + o_.key_separator.size()));
                    json_append_string(out_, members[k].first, o_.ensure_ascii);
                    out_ += o_.key_separator;
                    TRY_DO(write(members[k].second, depth + 1));
                }
                close(members.empty(), depth, '}');
                stack_.pop_back();
                return {};
            }
            default: {
                std::string name = rt_.type_name(v);
                // Only the part after the last dot is shown, so pkg.Thing is reported as Thing.
                if (auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
                return fail(PyError::type_error(fmt::format("Object of type {} is not JSON serializable", name)));
            }
        }
    }

    // Moves the text out, so it is to be called once, after write has succeeded.
    std::string take() { return std::move(out_); }

private:
    // Room for `more` bytes of text, grown to twice its old room at least. Growth past the first
    // kDumpFreeRoom bytes is charged before it is made: its memory, held until the call ends, and
    // a unit of work per 8 bytes for the host's first touch of it and the move of the text. The
    // text never outgrows its room but here, so the host holds no more than is charged besides
    // the room it leaves while it moves the text.
    PyStatus room(std::uint64_t more) {
        const std::uint64_t size = out_.size() + more;
        if (size <= out_.capacity()) return {};
        // Doubling keeps the number of moves small. With capacity 4000 and a need of 5000, r is
        // 8000; the first 4096 bytes are free, so 3904 bytes and 488 units of work are charged.
        const std::uint64_t r = std::max<std::uint64_t>(size, 2 * std::uint64_t(out_.capacity()));
        auto charged = [](std::uint64_t x) { return x > kDumpFreeRoom ? x - kDumpFreeRoom : 0; };
        const std::uint64_t grown = charged(r) - charged(out_.capacity());
        // Both charges come before reserve, so a refusal leaves the buffer as it was.
        TRY_DO(rt_.charge_memory(grown));
        TRY_DO(rt_.charge_work(grown / 8));
        out_.reserve(r);
        return {};
    }
    // Records a container as open, or fails if it already is. The linear search stays short
    // because the depth limit keeps fewer than 128 entries here.
    PyStatus enter(Value v) {
        auto id = rt_.object_id(v);
        if (!id) return fail(PyError::runtime_error("container has no stable identity"));
        for (std::uint32_t s : stack_)
            if (s == *id) return fail(PyError::value_error("circular reference detected while encoding JSON"));
        stack_.push_back(*id);
        return {};
    }
    void newline(std::size_t level) {
        out_ += '\n';
        out_.append(level * o_.indent, ' ');
    }
    // k is the item's index, so nothing separates the bracket from the first item except a line
    // break when indenting. With indentation a plain comma is written and item_separator is not
    // used.
    void separator(std::size_t k, std::size_t level) {
        if (o_.has_indent) {
            if (k) out_ += ',';
            newline(level);
        } else if (k) {
            out_ += o_.item_separator;
        }
    }
    // An empty container stays closed up as [] or {} even with indentation.
    void close(bool empty, std::size_t depth, char c) {
        if (o_.has_indent && !empty) newline(depth);
        out_ += c;
    }

    NativeRuntime& rt_;
    // A reference, so the options must outlive the writer.
    const JsonDumpOptions& o_;
    std::string out_;
    // Identities of the open containers, outermost first.
    std::vector<std::uint32_t> stack_;
};

PyResult<Value> json_dumps(NativeRuntime& rt, NativeCall call) {
    TRY_DO(native_check_positional_arity(call.positional.size(), "dumps", 1, 1));
    JsonDumpOptions o;
    std::vector<std::string_view> seen;
    for (const auto& [name, value] : call.keywords) {
        // Repeated keywords are refused here, before the second value could replace the first.
        for (std::string_view s : seen)
            if (s == name) return fail(PyError::type_error(fmt::format("json.dumps got multiple values for keyword {}", name)));
        if (name == "separators") {
            TRY_ASSIGN(cat, rt.value_category(value));
            if (cat != ValueCategory::List && cat != ValueCategory::Tuple) return fail(PyError::type_error("expected a list or tuple"));
            TRY_ASSIGN(items, cat == ValueCategory::List ? rt.list_to_vec(value) : rt.tuple_to_vec(value));
            // The count is tested before items[0] and items[1] are read.
            if (items.size() != 2) return fail(PyError::type_error("json.dumps separators must be a pair of strings"));
            TRY_ASSIGN(a, native_expect_str(rt, items[0]));
            TRY_ASSIGN(b, native_expect_str(rt, items[1]));
            o.item_separator = std::move(a);
            o.key_separator = std::move(b);
        } else if (name == "sort_keys") {
            TRY_ASSIGN(t, rt.is_true(value));
            o.sort_keys = t;
        } else if (name == "ensure_ascii") {
            TRY_ASSIGN(t, rt.is_true(value));
            o.ensure_ascii = t;
        } else if (name == "indent") {
            // None leaves has_indent false, the same as not passing indent.
            if (!value.is_none()) {
                auto n = rt.to_i64(value);
                if (!n) return fail(PyError::type_error("json.dumps indent must be an integer"));
                if (*n > 16) return fail(PyError::value_error("json.dumps indent exceeds 16"));
                // A negative indent counts as 0: line breaks without leading spaces.
                o.indent = *n < 0 ? 0 : std::uint64_t(*n);
                o.has_indent = true;
            }
        } else {
            return fail(PyError::type_error(fmt::format("json.dumps keyword argument {} is not implemented", name)));
        }
        seen.push_back(name);
    }
    Writer w(rt, o);
    TRY_DO(w.write(call.positional[0], 0));
    std::string text = w.take();
    // The finished string is charged for its own size before it is made, apart from what the
    // buffer's growth cost.
    TRY_DO(rt.charge_memory(text.size()));
    return rt.new_str(std::move(text));
}

constexpr std::array kFunctions{
    NativeFunction{"_json", "dumps", &json_dumps, nullptr},
    NativeFunction{"_json", "loads", &json_loads, nullptr},
};

}  // namespace

// A const object at namespace scope is local to its source file unless declared extern, so the
// word is needed for other files to link to it.
extern const NativeModule kJsonNativeModule{"_json", kFunctions, {}};

}  // namespace tw::py
