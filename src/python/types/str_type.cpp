// The native methods of str and the argument readers shared with bytes and bytearray.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "base/panic.h"
#include "base/sat.h"
#include "kernel/machine.h"
#include "python/heap/heap.h"
#include "python/number/values.h"
#include "python/objects/truth.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"
#include "python/string/case.h"
#include "python/string/pad_encode.h"
#include "python/string/split_join.h"
#include "python/types/native_args.h"
#include "python/types/number_runtime.h"
#include "python/types/number_slots.h"
#include "python/types/string_rows.h"
#include "python/types/string_types.h"

namespace tw::py {

namespace strarg {

PyStatus check_arity(const NativeCall& call, std::string_view name, std::size_t min, std::size_t max) {
    return native_check_positional_arity(call.positional.size(), name, min, max);
}

PyStatus reject_keywords(const NativeCall& call, std::string_view name) {
    return native_reject_keywords(!call.keywords.empty(), name);
}

PyResult<NamedValues> keywords(const NativeCall& call, std::string_view name,
                               std::initializer_list<std::string_view> accepted) {
    expect(accepted.size() <= NamedValues::kMostNamed, "a method names few parameters");
    NamedValues out(accepted.size());
    if (call.keywords.empty()) return out;
    TW_CHECK(native_reject_unsupported_keywords(call.keywords, name, std::span(accepted.begin(), accepted.size())));
    for (std::size_t k = 0; k < accepted.size(); ++k) {
        TW_TRY(v, native_keyword_value(call.keywords, name, accepted.begin()[k]));
        out[k] = v;
    }
    return out;
}

PyResult<NamedValues> parameters(const NativeCall& call, std::string_view name,
                                 std::initializer_list<std::string_view> params) {
    TW_TRY(out, keywords(call, name, params));
    for (std::size_t k = 0; k < out.size() && k < call.positional.size(); ++k) {
        if (out[k]) {
            const std::string_view method = name.substr(name.find('.') + 1);
            return fail(PyError::type_error(fmt::format("argument for {}() given by name ('{}') and position ({})",
                                                        method, params.begin()[k], k + 1)));
        }
        out[k] = call.positional[k];
    }
    return out;
}

PyResult<std::string> type_name(NativeRuntime& rt, const Value& v) { return py_type_name(rt.heap(), number_types(rt), v); }

PyResult<std::optional<OwnedStr>> str_of(NativeRuntime& rt, const Value& v) {
    if (v.is_inline_str()) {
        std::string_view t = v.inline_str();
        return std::optional(OwnedStr{std::string(t), count_code_points(t)});
    }
    if (!v.is_object()) return std::optional<OwnedStr>();
    auto slot = rt.heap().get(v);
    if (!slot) return fail(std::move(slot.error()));
    if (auto* s = std::get_if<HeapStr>(&(*slot)->object)) return std::optional(OwnedStr{s->text, s->char_count});
    return std::optional<OwnedStr>();
}

namespace {

// The code points of an inline str: its bytes less the UTF-8 continuation bytes (10xxxxxx)
// among them, counted a word at a time.
std::uint64_t inline_code_points(const Value& v) {
    const std::uint64_t len = v.tag();
    std::uint64_t w0 = v.word0(), w1 = v.word1();
    if (len < 8) {
        w0 &= len == 0 ? 0 : ~std::uint64_t(0) >> (64 - 8 * len);
        w1 = 0;
    } else {
        w1 &= len == 8 ? 0 : ~std::uint64_t(0) >> (64 - 8 * (len - 8));
    }
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    const auto continuations = [](std::uint64_t w) { return std::popcount(w & ~(w << 1) & kHigh); };
    return len - std::uint64_t(continuations(w0) + continuations(w1));
}

// The text of a str read in place, with its code-point count; nothing for other values.
[[gnu::always_inline]] inline std::optional<StrText> plain_str_text(NativeRuntime& rt, const Value& v) {
    if (v.is_inline_str()) return StrText{v.inline_str(), inline_code_points(v)};
    if (const HeapSlot* s = rt.heap().get_if_object(v))
        if (const auto* h = std::get_if<HeapStr>(&s->object)) return StrText{h->text, h->char_count};
    return std::nullopt;
}

}  // namespace

PyResult<std::optional<StrText>> str_text_of(NativeRuntime& rt, const Value& v) {
    if (auto t = plain_str_text(rt, v)) return t;
    // A handle to no live object is an error; any other value is no str.
    if (v.is_object())
        if (auto slot = rt.heap().get(v); !slot) return fail(std::move(slot.error()));
    return std::optional<StrText>();
}

PyResult<StrText> expect_str_text(NativeRuntime& rt, const Value& v) {
    if (auto t = plain_str_text(rt, v)) return *t;
    auto s = str_text_of(rt, v);
    if (!s) return fail(std::move(s.error()));
    if (*s) return **s;
    auto name = type_name(rt, v);
    if (!name) return fail(std::move(name.error()));
    return fail(PyError::type_error(fmt::format("expected a string, got {}", *name)));
}

PyResult<OwnedStr> expect_str(NativeRuntime& rt, const Value& v) {
    auto s = str_of(rt, v);
    if (!s) return fail(std::move(s.error()));
    if (*s) return std::move(**s);
    auto name = type_name(rt, v);
    if (!name) return fail(std::move(name.error()));
    return fail(PyError::type_error(fmt::format("expected a string, got {}", *name)));
}

std::optional<std::int64_t> int64_of(NativeRuntime& rt, const Value& v) {
    if (v.is_int()) return v.as_int();
    if (v.is_bool()) return v.as_bool() ? 1 : 0;
    if (v.is_float() || v.is_inline_str() || v.is_none()) return std::nullopt;
    const NumericView n = py_numeric_view(rt.heap(), v);
    if (n.kind == NumericView::Small) return n.small;
    if (n.kind == NumericView::U64 && n.u64 <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::int64_t(n.u64);
    return std::nullopt;
}

PyResult<SearchBounds> bounds(NativeRuntime& rt, const NativeCall& call, std::size_t first) {
    SearchBounds b;
    for (std::size_t k = 0; k < 2; ++k) {
        if (first + k >= call.positional.size() || call.positional[first + k].is_none()) continue;
        auto v = int64_of(rt, call.positional[first + k]);
        if (!v) return fail(PyError::type_error("slice indices must be integers or None or have an __index__ method"));
        (k == 0 ? b.start : b.end) = *v;
    }
    return b;
}

PyResult<std::optional<std::string>> bytes_of(NativeRuntime& rt, const Value& v) {
    if (!v.is_object()) return std::optional<std::string>();
    auto slot = rt.heap().get(v);
    if (!slot) return fail(std::move(slot.error()));
    if (auto* b = std::get_if<BytesPayload>(&(*slot)->object)) return std::optional(b->bytes);
    if (auto* b = std::get_if<ByteArrayPayload>(&(*slot)->object)) return std::optional(b->bytes);
    return std::optional<std::string>();
}

PyResult<std::optional<std::string_view>> bytes_view(NativeRuntime& rt, const Value& v) {
    if (!v.is_object()) return std::optional<std::string_view>();
    auto slot = rt.heap().get(v);
    if (!slot) return fail(std::move(slot.error()));
    if (auto* b = std::get_if<BytesPayload>(&(*slot)->object)) return std::optional<std::string_view>(b->bytes);
    if (auto* b = std::get_if<ByteArrayPayload>(&(*slot)->object)) return std::optional<std::string_view>(b->bytes);
    return std::optional<std::string_view>();
}

bool is_bytearray(NativeRuntime& rt, const Value& v) {
    const HeapSlot* s = rt.heap().get_if_object(v);
    return s && s->kind() == HeapObjectKind::ByteArray;
}

PyResult<std::string> expect_bytes(NativeRuntime& rt, const Value& v) {
    auto b = bytes_of(rt, v);
    if (!b) return fail(std::move(b.error()));
    if (*b) return std::move(**b);
    auto name = type_name(rt, v);
    if (!name) return fail(std::move(name.error()));
    return fail(PyError::type_error(fmt::format("expected a bytes-like object, got {}", *name)));
}

PyResult<std::string_view> expect_bytes_view(NativeRuntime& rt, const Value& v) {
    TW_TRY(b, bytes_view(rt, v));
    if (b) return *b;
    TW_TRY(name, type_name(rt, v));
    return fail(PyError::type_error(fmt::format("expected a bytes-like object, got {}", name)));
}

PyResult<std::int64_t> index_argument(NativeRuntime& rt, const Value& v) {
    if (auto i = int64_of(rt, v)) return *i;
    const NumericView n = py_numeric_view(rt.heap(), v);
    if (n.kind == NumericView::Big || n.kind == NumericView::U64)
        return fail(PyError::overflow_error("Python int too large to convert to C ssize_t"));
    auto name = type_name(rt, v);
    if (!name) return fail(std::move(name.error()));
    return fail(PyError::type_error(fmt::format("'{}' object cannot be interpreted as an integer", *name)));
}

PyResult<Value> make_str(NativeRuntime& rt, std::string text) {
    return new_str(rt.heap(), std::move(text), rt.roots(), rt.meter());
}

PyResult<Value> make_bytes(NativeRuntime& rt, std::string bytes, bool bytearray) {
    if (bytearray) return rt.heap().allocate_object(ByteArrayPayload{std::move(bytes)}, rt.roots(), rt.meter());
    return rt.heap().allocate_bytes(BytesPayload{std::move(bytes)}, rt.roots(), rt.meter());
}

PyResult<Value> make_list(NativeRuntime& rt, std::vector<Value> items) {
    return rt.heap().allocate_list(std::move(items), rt.roots(), rt.meter());
}

PyResult<Value> make_tuple(NativeRuntime& rt, std::vector<Value> items) {
    return rt.heap().allocate_tuple(std::move(items), rt.roots(), rt.meter());
}

}  // namespace strarg

namespace {

using namespace strarg;


// Arity, keywords, receiver (read in place: see expect_str_text).
PyResult<StrText> prologue(NativeRuntime& rt, const Value& self, const NativeCall& call, std::string_view name,
                           std::size_t min, std::size_t max) {
    if (call.positional.size() < min || call.positional.size() > max || !call.keywords.empty()) [[unlikely]] {
        TW_CHECK(check_arity(call, name, min, max));
        TW_CHECK(reject_keywords(call, name));
    }
    return expect_str_text(rt, self);
}

// The bytes of a str read in place; nothing for other values. `v` must outlive the view.
std::optional<std::string_view> plain_str_bytes(NativeRuntime& rt, const Value& v) {
    if (v.is_inline_str()) return v.inline_str();
    if (const HeapSlot* s = rt.heap().get_if_object(v))
        if (const auto* h = std::get_if<HeapStr>(&s->object)) return std::string_view(h->text);
    return std::nullopt;
}

// The bytes of a str argument read in place, its code points left uncounted (see
// plain_str_bytes); expect_str_text's error for any other value.
PyResult<std::string_view> expect_str_bytes(NativeRuntime& rt, const Value& v) {
    if (const std::optional<std::string_view> b = plain_str_bytes(rt, v)) [[likely]]
        return *b;
    TW_TRY(t, expect_str_text(rt, v));
    return t.bytes;
}

constexpr std::uint64_t kByteOnes = 0x0101010101010101ull;

// `w` (eight ASCII bytes) with the case of its letters in lo..hi flipped: each byte plus 0x80 - lo
// has its high bit set when it is lo or above, and none carries into the next.
constexpr std::uint64_t flip_ascii_letters(std::uint64_t w, unsigned char lo, unsigned char hi) {
    const std::uint64_t at_least_lo = w + kByteOnes * (0x80 - lo);
    const std::uint64_t above_hi = w + kByteOnes * (0x80 - hi - 1);
    return w ^ ((at_least_lo & ~above_hi & (kByteOnes * 0x80)) >> 2);
}
static_assert(flip_ascii_letters(0x7a615a4140607b00ull, 'a', 'z') == 0x5a415a4140607b00ull);
static_assert(flip_ascii_letters(0x7a615a4140405b00ull, 'A', 'Z') == 0x7a617a6140405b00ull);

// Whether the budgets take `cpu` work units and `memory` bytes without refusing any: the common
// cases below then take in one step the charges the general path takes in turn, which leaves the
// budgets as that would. Otherwise they leave the call to the general path.
bool budgets_take(const ResourceMeter& m, std::uint64_t cpu, std::uint64_t memory) {
    if (m.stop_reason()) return false;
    const MachineLimits l = m.limits();
    return cpu <= l.cpu && m.cpu_used() <= l.cpu - cpu && memory <= l.memory && m.memory_current() <= l.memory - memory;
}

// Takes at once, when the budgets take them all, what a scan's charges take in turn: `work` units,
// then `memory` bytes with their object work (memory / 64 units). False, with nothing taken,
// when they do not fit: the caller then takes the general path.
bool take_scan_charges(NativeRuntime& rt, std::uint64_t work, std::uint64_t memory) {
    const std::uint64_t cpu = work + memory / 64;
    ResourceMeter& meter = rt.meter();
    if (!budgets_take(meter, cpu, memory)) return false;
    meter.charge_cpu(cpu);
    meter.charge_memory(memory);
    rt.heap().record_native_charge(memory);
    return true;
}

// A str of `text`, which is copied (a text that fits inline is made in place: make_str would
// make the same, uncharged).
PyResult<Value> str_from_view(NativeRuntime& rt, std::string_view text) {
    if (Value v = Value::try_inline_str(text); v.is_present()) return v;
    return make_str(rt, std::string(text));
}

// The pieces, views into `text` (the text of the str `source` read in place), as a list of str.
// Making a piece may move the source's text: each piece that needs an object is read again at
// its offset in the text where it is now.
PyResult<Value> pieces_to_list(NativeRuntime& rt, const Value& source, std::string_view text,
                               const std::vector<std::string_view>& pieces) {
    std::vector<Value> items;
    items.reserve(pieces.size());
    for (std::string_view p : pieces) {
        if (Value v = Value::try_inline_str(p); v.is_present()) {
            items.push_back(v);
            continue;
        }
        const std::string_view now = *plain_str_bytes(rt, source);
        TW_TRY(v, make_str(rt, std::string(now.substr(std::size_t(p.data() - text.data()), p.size()))));
        items.push_back(v);
    }
    return make_list(rt, std::move(items));
}

template <FindMode Mode>
PyResult<Value> str_find_row(NativeRuntime& rt, Value self, NativeCall call) {
    // A str argument and at most a start that is an int: the search without the general reading
    // of the arguments and bounds.
    const std::size_t n = call.positional.size();
    if ((n == 1 || (n == 2 && call.positional[1].is_int())) && call.keywords.empty()) {
        const auto text = plain_str_text(rt, self);
        const auto sub = text ? plain_str_bytes(rt, call.positional[0]) : std::nullopt;
        if (sub) {
            SearchBounds b;
            if (n == 2) b.start = call.positional[1].as_int();
            MeterCharges charges(number_env(rt));
            TW_TRY(r, str_find(charges, *text, *sub, b, Mode));
            return Value::from_int(r);
        }
    }
    TW_TRY(s, prologue(rt, self, call, "str search", 1, 3));
    TW_TRY(sub, expect_str_text(rt, call.positional[0]));
    TW_TRY(b, bounds(rt, call, 1));
    MeterCharges charges(number_env(rt));
    TW_TRY(r, str_find(charges, s, sub.bytes, b, Mode));
    return Value::from_int(r);
}

PyResult<Value> str_count_row(NativeRuntime& rt, Value self, NativeCall call) {
    if (call.positional.size() == 1 && call.keywords.empty()) {
        const auto text = plain_str_text(rt, self);
        const auto sub = text ? plain_str_bytes(rt, call.positional[0]) : std::nullopt;
        if (sub) {
            MeterCharges charges(number_env(rt));
            TW_TRY(r, str_count(charges, *text, *sub, SearchBounds{}));
            return Value::from_int(r);
        }
    }
    TW_TRY(s, prologue(rt, self, call, "str.count", 1, 3));
    TW_TRY(sub, expect_str_text(rt, call.positional[0]));
    TW_TRY(b, bounds(rt, call, 1));
    MeterCharges charges(number_env(rt));
    TW_TRY(r, str_count(charges, s, sub.bytes, b));
    return Value::from_int(r);
}

template <bool AtEnd>
PyResult<Value> str_affix_row(NativeRuntime& rt, Value self, NativeCall call) {
    constexpr std::string_view name = AtEnd ? "endswith" : "startswith";
    // One str affix over the whole receiver: str_affix_match's charges, taken at once.
    if (call.positional.size() == 1 && call.keywords.empty()) {
        const Value& first = call.positional[0];
        std::optional<std::string_view> text, affix;
        if (self.is_inline_str() && first.is_inline_str()) {
            text = self.inline_str(), affix = first.inline_str();
        } else {
            text = plain_str_bytes(rt, self);
            if (text) affix = plain_str_bytes(rt, first);
        }
        if (affix) {
            const std::uint64_t memory = 4 * std::uint64_t(text->size());
            if (take_scan_charges(rt, text->size() / 16 + 1 + affix->size(), memory)) {
                if (affix->size() > text->size()) return Value::from_bool(false);
                const char* at = text->data() + (AtEnd ? text->size() - affix->size() : 0);
                // A short affix compared in place.
                if (affix->size() <= 16) {
                    for (const char c : *affix)
                        if (*at++ != c) return Value::from_bool(false);
                    return Value::from_bool(true);
                }
                return Value::from_bool(std::memcmp(at, affix->data(), affix->size()) == 0);
            }
        }
    }
    TW_TRY(s, prologue(rt, self, call, name, 1, 3));
    const Value first = call.positional[0];
    TW_TRY(one, str_text_of(rt, first));
    if (one) {
        TW_TRY(b, bounds(rt, call, 1));
        MeterCharges charges(number_env(rt));
        const Affix candidate = Affix::of(one->bytes);
        TW_TRY(r, str_affix_match(charges, s, std::span(&candidate, 1), b, AtEnd, name));
        return Value::from_bool(r);
    }
    const HeapSlot* slot = rt.heap().get_if_object(first);
    const auto* tuple = slot ? std::get_if<TuplePayload>(&slot->object) : nullptr;
    if (!tuple) {
        TW_TRY(tn, type_name(rt, first));
        return fail(PyError::type_error(fmt::format("{} first arg must be str or a tuple of str, not {}", name, tn)));
    }
    // Texts and type names are owned: naming a type may allocate.
    const std::vector<Value> items = tuple->items.to_vector();
    std::vector<std::string> texts;
    std::vector<std::string> wrong;
    std::vector<Affix> candidates;
    for (const Value& item : items) {
        TW_TRY(t, str_text_of(rt, item));
        if (t) {
            texts.emplace_back(t->bytes);
            candidates.push_back(Affix::of({}));
        } else {
            TW_TRY(tn, type_name(rt, item));
            wrong.push_back(std::move(tn));
            candidates.push_back(Affix::wrong({}));
        }
    }
    // Views into the stable vectors.
    std::size_t ti = 0, wi = 0;
    for (Affix& a : candidates) {
        if (a.wrong_type) a.wrong_type = wrong[wi++];
        else a.text = texts[ti++];
    }
    TW_TRY(b, bounds(rt, call, 1));
    MeterCharges charges(number_env(rt));
    TW_TRY(s_now, expect_str_text(rt, self));
    TW_TRY(r, str_affix_match(charges, s_now, candidates, b, AtEnd, name));
    return Value::from_bool(r);
}

template <StripSide Side>
PyResult<Value> str_strip_row(NativeRuntime& rt, Value self, NativeCall call) {
    // Whitespace stripped off a str whose stripped ends are ASCII: str_strip's charges taken at
    // once, and its result made in place when it fits.
    if (call.positional.empty() && call.keywords.empty()) {
        if (const auto text = plain_str_bytes(rt, self)) {
            const auto space = [](char c) { return (unsigned char)c < 0x80 && is_ascii_str_whitespace((unsigned char)c); };
            std::size_t b = 0, e = text->size();
            if (Side != StripSide::Right)
                while (b < e && space((*text)[b])) ++b;
            if (Side != StripSide::Left)
                while (e > b && space((*text)[e - 1])) --e;
            // A non-ASCII end may be a wider space: the general path decides those.
            const bool ascii_ends = (Side == StripSide::Right || b == e || (unsigned char)(*text)[b] < 0x80) &&
                                    (Side == StripSide::Left || b == e || (unsigned char)(*text)[e - 1] < 0x80);
            if (ascii_ends && take_scan_charges(rt, text->size() / 16 + 1, text->size()))
                return str_from_view(rt, text->substr(b, e - b));
        }
    }
    TW_TRY(s, prologue(rt, self, call, "str.strip", 0, 1));
    std::optional<StrText> chars;
    if (!call.positional.empty() && !call.positional[0].is_none()) {
        TW_TRY(c, expect_str_text(rt, call.positional[0]));
        chars = c;
    }
    MeterCharges charges(number_env(rt));
    TW_TRY(r, str_strip(charges, s.bytes, chars ? std::optional<std::string_view>(chars->bytes) : std::nullopt, Side));
    return str_from_view(rt, r);
}

template <bool FromRight>
PyResult<Value> str_partition_row(NativeRuntime& rt, Value self, NativeCall call) {
    TW_TRY(s, prologue(rt, self, call, "str.partition", 1, 1));
    if (!rt.meter().has_room(0, s.bytes.size())) [[unlikely]] {
        // Room for the pieces (the text's size at most) before they are copied: a collection may
        // make it, and the text is then read again.
        TW_CHECK(rt.heap().ensure_room(s.bytes.size(), 0, rt.roots(), rt.meter()));
        TW_TRY(again, prologue(rt, self, call, "str.partition", 1, 1));
        s = again;
    }
    TW_TRY(sep, expect_str_text(rt, call.positional[0]));
    TW_TRY(parts, str_partition(s.bytes, sep.bytes, FromRight));
    // The pieces are copied before the first allocation.
    std::string texts[3] = {std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
    std::vector<Value> items;
    for (std::string& p : texts) {
        TW_TRY(v, make_str(rt, std::move(p)));
        items.push_back(v);
    }
    return make_tuple(rt, std::move(items));
}

template <bool Suffix>
PyResult<Value> str_remove_affix_row(NativeRuntime& rt, Value self, NativeCall call) {
    constexpr std::string_view name = Suffix ? "removesuffix" : "removeprefix";
    TW_TRY(s, prologue(rt, self, call, name, 1, 1));
    TW_TRY(affix, str_text_of(rt, call.positional[0]));
    if (!affix) {
        TW_TRY(tn, type_name(rt, call.positional[0]));
        return fail(PyError::type_error(fmt::format("{}() argument must be str, not {}", name, tn)));
    }
    auto rest = str_remove_affix(s.bytes, affix->bytes, Suffix);
    if (!rest) return self;
    return str_from_view(rt, *rest);
}

PyResult<std::int64_t> width_argument(NativeRuntime& rt, const Value& v) {
    if (auto w = int64_of(rt, v)) return *w;
    return fail(PyError::type_error("width must be an integer"));
}

template <PadMode Mode>
PyResult<Value> str_pad_row(NativeRuntime& rt, Value self, NativeCall call) {
    constexpr std::string_view name = Mode == PadMode::Left ? "str.ljust" : Mode == PadMode::Right ? "str.rjust" : "str.center";
    TW_TRY(s, prologue(rt, self, call, name, 1, 2));
    TW_TRY(width, width_argument(rt, call.positional[0]));
    StrText fill{" ", 1};
    if (call.positional.size() > 1) {
        TW_TRY(f, expect_str_text(rt, call.positional[1]));
        fill = f;
    }
    MeterCharges charges(number_env(rt));
    TW_TRY(r, str_pad(charges, s, width, fill.bytes, Mode));
    return make_str(rt, std::move(r));
}

PyResult<Value> str_zfill_row(NativeRuntime& rt, Value self, NativeCall call) {
    TW_TRY(s, prologue(rt, self, call, "str.zfill", 1, 1));
    TW_TRY(width, width_argument(rt, call.positional[0]));
    MeterCharges charges(number_env(rt));
    TW_TRY(r, str_zfill(charges, s, width));
    return make_str(rt, std::move(r));
}

PyResult<Value> str_expandtabs_row(NativeRuntime& rt, Value self, NativeCall call) {
    TW_CHECK(check_arity(call, "expandtabs", 0, 1));
    TW_TRY(kw, keywords(call, "expandtabs", {"tabsize"}));
    TW_TRY(s, expect_str(rt, self));
    std::optional<Value> tab_value = call.positional.empty() ? kw[0] : std::optional(call.positional[0]);
    if (!call.positional.empty() && kw[0])
        return fail(PyError::type_error("expandtabs() got multiple values for argument 'tabsize'"));
    std::int64_t tabsize = 8;
    if (tab_value) {
        auto t = int64_of(rt, *tab_value);
        if (!t) {
            TW_TRY(tn, type_name(rt, *tab_value));
            return fail(PyError::type_error(fmt::format("'{}' object cannot be interpreted as an integer", tn)));
        }
        tabsize = *t;
    }
    MeterCharges charges(number_env(rt));
    TW_TRY(r, str_expandtabs(charges, s.text, tabsize));
    return make_str(rt, std::move(r));
}

}  // namespace

PyResult<std::pair<std::string_view, std::string_view>> strarg::encoding_arguments(NativeRuntime& rt,
                                                                                   const NativeCall& call,
                                                                                   std::string_view name) {
    static constexpr std::string_view kParams[] = {"encoding", "errors"};
    std::pair<std::string_view, std::string_view> out{"utf-8", "strict"};
    if (call.positional.empty() && call.keywords.empty()) return out;
    TW_CHECK(check_arity(call, name, 0, 2));
    TW_TRY(kw, keywords(call, name, {kParams[0], kParams[1]}));
    for (std::size_t k = 0; k < 2; ++k) {
        // The value in the call itself, whose text (an inline str's is in its value) the view reads.
        const Value* v = k < call.positional.size() ? &call.positional[k] : nullptr;
        if (!v && kw[k])
            for (const auto& [key, value] : call.keywords)
                if (key == kParams[k]) v = &value;
        if (!v) continue;
        TW_TRY(t, expect_str_text(rt, *v));
        (k == 0 ? out.first : out.second) = t.bytes;
    }
    return out;
}

namespace {

PyResult<Value> str_encode_row(NativeRuntime& rt, Value self, NativeCall call) {
    TW_TRY(args, encoding_arguments(rt, call, "str.encode"));
    TW_TRY(s, expect_str_text(rt, self));
    if (!rt.meter().has_room(0, s.bytes.size())) [[unlikely]] {
        // Room for the result (the text's size for UTF-8) before it is made: a collection may
        // make it, and the text is then read again.
        TW_CHECK(rt.heap().ensure_room(s.bytes.size(), 0, rt.roots(), rt.meter()));
        TW_TRY(again, expect_str_text(rt, self));
        s = again;
    }
    MeterCharges charges(number_env(rt));
    TW_TRY(r, str_encode(charges, s.bytes, args.first, args.second));
    return make_bytes(rt, std::move(r), false);
}

PyResult<std::int64_t> integer_or(NativeRuntime& rt, const std::optional<Value>& v, std::int64_t absent,
                                  const char* message) {
    if (!v) return absent;
    if (auto i = int64_of(rt, *v)) return *i;
    return fail(PyError::type_error(message));
}

PyResult<std::int64_t> integer_or(NativeRuntime& rt, const NativeCall& call, std::size_t k, std::int64_t absent,
                                  const char* message) {
    return integer_or(rt, k < call.positional.size() ? std::optional(call.positional[k]) : std::nullopt, absent,
                      message);
}

// Whether a split's pieces, as many as found so far, could still be made into a list in the memory
// left (a list item takes kValueSlotBytes). Nothing is charged while they are found: a split cut
// short for want of room asks for that room, a collection perhaps making it, and is made again.
class SplitRoom final : public PieceRoom {
public:
    explicit SplitRoom(NativeRuntime& rt) : rt_(rt) {}
    bool grow(std::uint64_t pieces) override { return rt_.meter().has_room(0, sat_mul(pieces, kValueSlotBytes)); }
    // The room to ask as a split of at most `bound` pieces goes: none when that many surely fit.
    PieceRoom* unless_fitting(std::uint64_t bound) {
        return bound < StrPieces::kFirstCheck || grow(bound) ? nullptr : this;
    }
    // After a split cut short at `pieces` pieces, viewed in a vector of `capacity`: the room for
    // their list, which a collection may make (nothing points into the text while it runs), else
    // the memory stop, with the vector charged first as far as it fits (it was held until then).
    // The split is then made again.
    PyStatus make_room(std::uint64_t pieces, std::uint64_t capacity) {
        // The pieces found are paid for as the split pays for them.
        if (auto r = python_charge_work(rt_.meter(), sat_mul(std::uint64_t(2), pieces)); !r) return r;
        return rt_.heap().ensure_room(sat_mul(pieces, kValueSlotBytes), sat_mul(capacity, sizeof(std::string_view)),
                                      rt_.roots(), rt_.meter());
    }

private:
    NativeRuntime& rt_;
};

// Charges already made once, for a scan made again.
class NoCharges final : public NumberCharges {
public:
    PyStatus charge_work(std::uint64_t) override { return {}; }
    PyStatus charge_memory(std::uint64_t) override { return {}; }
};

template <bool FromRight>
PyResult<Value> str_split_row(NativeRuntime& rt, Value self, NativeCall call) {
    constexpr std::string_view name = FromRight ? "str.rsplit" : "str.split";
    TW_CHECK(check_arity(call, name, 0, 2));
    TW_TRY(args, parameters(call, name, {"sep", "maxsplit"}));
    TW_TRY(limit, integer_or(rt, args[1], -1, "maxsplit must be an integer"));
    // The scan, one unit per 16 bytes, then each piece: its view and its string object.
    MeterCharges charges(number_env(rt));
    bool scanned = false;
    SplitRoom room(rt);
    for (;;) {
        // The receiver and the separator are read in place: nothing is allocated until the pieces
        // are made (see pieces_to_list).
        TW_TRY(s, expect_str_bytes(rt, self));
        std::optional<std::string_view> sep;
        if (args[0] && !args[0]->is_none()) {
            TW_TRY(v, expect_str_bytes(rt, *args[0]));
            sep = v;
        }
        if (!scanned) TW_CHECK(charges.charge_work(s.size() / 16 + 1));
        scanned = true;
        PieceRoom* const ask = room.unless_fitting(s.size() / (sep ? std::max<std::size_t>(sep->size(), 1) : 2) + 1);
        TW_TRY(pieces, FromRight ? str_rsplit(s, sep, limit, ask) : str_split(s, sep, limit, ask));
        if (pieces.cut) [[unlikely]] {
            const std::uint64_t found = pieces.views.size(), capacity = pieces.views.capacity();
            pieces = StrPieces();
            TW_CHECK(room.make_room(found, capacity));
            continue;
        }
        TW_CHECK(charges.charge_work(sat_mul(std::uint64_t(2), pieces.views.size())));
        return pieces_to_list(rt, self, s, pieces.views);
    }
}

PyResult<Value> str_splitlines_row(NativeRuntime& rt, Value self, NativeCall call) {
    TW_CHECK(check_arity(call, "str.splitlines", 0, 1));
    TW_TRY(kw, keywords(call, "str.splitlines", {"keepends"}));
    TW_TRY(s, expect_str_text(rt, self));
    std::optional<Value> keep = call.positional.empty() ? kw[0] : std::optional(call.positional[0]);
    bool keepends = false;
    if (keep) {
        TW_TRY(truth, py_truth_of(rt, *keep));
        keepends = truth;
        // The truth test may run code, which may move the receiver's text.
        TW_TRY(again, expect_str_text(rt, self));
        s = again;
    }
    MeterCharges charges(number_env(rt));
    SplitRoom room(rt);
    TW_TRY(lines, str_splitlines(charges, s.bytes, keepends, room.unless_fitting(s.bytes.size() + 1)));
    while (lines.cut) [[unlikely]] {
        const std::uint64_t found = lines.views.size(), capacity = lines.views.capacity();
        lines = StrPieces();
        TW_CHECK(room.make_room(found, capacity));
        TW_TRY(again, expect_str_text(rt, self));
        s = again;
        // The scan's work was charged the first time.
        NoCharges free;
        TW_TRY(more, str_splitlines(free, s.bytes, keepends, room.unless_fitting(s.bytes.size() + 1)));
        lines = std::move(more);
    }
    return pieces_to_list(rt, self, s.bytes, lines.views);
}

// `text.replace(old, with, count)` of an inline str whose result fits inline too, `old` not
// empty: str_replace's charges (the result's bytes, less none of the text's, as memory and as
// work) taken at once when the budgets take them all, and the result laid out in place. Absent,
// with nothing charged, otherwise.
Value short_replace(NativeRuntime& rt, std::string_view text, std::string_view old, std::string_view with,
                    std::int64_t count) {
    const std::uint64_t limit = count < 0 ? ~std::uint64_t(0) : std::uint64_t(count);
    std::array<std::size_t, 16> at;
    std::size_t matches = 0;
    for (std::size_t p = 0; matches < limit;) {
        const std::size_t m = text.find(old, p);
        if (m == std::string_view::npos) break;
        at[matches++] = m;
        p = m + old.size();
    }
    const std::size_t total = text.size() - matches * old.size() + matches * with.size();
    const std::uint64_t size = text.size() + (with.size() > old.size() ? with.size() - old.size() : 0) * matches;
    if (total > 15 || !take_scan_charges(rt, size, size)) return Value::absent();
    char out[16];
    std::size_t n = 0, p = 0;
    for (std::size_t k = 0; k < matches; ++k) {
        std::memcpy(out + n, text.data() + p, at[k] - p);
        n += at[k] - p;
        std::memcpy(out + n, with.data(), with.size());
        n += with.size();
        p = at[k] + old.size();
    }
    std::memcpy(out + n, text.data() + p, text.size() - p);
    return Value::try_inline_str(std::string_view(out, total));
}

PyResult<Value> str_replace_row(NativeRuntime& rt, Value self, NativeCall call) {
    const std::size_t n = call.positional.size();
    if (self.is_inline_str() && (n == 2 || (n == 3 && call.positional[2].is_int())) && call.keywords.empty()) {
        const auto old = plain_str_bytes(rt, call.positional[0]);
        const auto with = old && !old->empty() ? plain_str_bytes(rt, call.positional[1]) : std::nullopt;
        if (with)
            if (const Value r = short_replace(rt, self.inline_str(), *old, *with, n == 3 ? call.positional[2].as_int() : -1);
                r.is_present())
                return r;
    }
    TW_TRY(s, prologue(rt, self, call, "str.replace", 2, 3));
    TW_TRY(old, expect_str_bytes(rt, call.positional[0]));
    TW_TRY(with, expect_str_bytes(rt, call.positional[1]));
    TW_TRY(count, integer_or(rt, call, 2, -1, "replace count must be an integer"));
    MeterCharges charges(number_env(rt));
    TW_TRY(r, str_replace(charges, s.bytes, old, with, count));
    return make_str(rt, std::move(r));
}

template <CaseMap Map>
PyResult<Value> str_case_row(NativeRuntime& rt, Value self, NativeCall call) {
    static constexpr std::string_view names[] = {"str.lower", "str.upper", "str.title", "str.capitalize", "str.swapcase"};
    // An ASCII inline receiver maps to an inline str of its length: str_case_map's charge, taken
    // at once, and no string built on the way.
    if (call.positional.empty() && call.keywords.empty() && self.is_inline_str()) {
        const std::string_view text = self.inline_str();
        alignas(Value) char out[16] = {};
        std::memcpy(out, text.data(), text.size());
        std::uint64_t w[2];
        std::memcpy(w, out, 16);
        ResourceMeter& meter = rt.meter();
        if (((w[0] | w[1]) & (kByteOnes * 0x80)) == 0 && budgets_take(meter, text.size(), 0)) {
            meter.charge_cpu(text.size());
            if constexpr (Map == CaseMap::Upper || Map == CaseMap::Lower) {
                const unsigned char lo = Map == CaseMap::Upper ? 'a' : 'A';
                for (std::uint64_t& x : w) x = flip_ascii_letters(x, lo, lo + 25);
                std::memcpy(out, w, 16);
            } else {
                ascii_case_map_in_place(std::span(out, text.size()), Map);
            }
            // The bytes past the text are still zero: with the length in the last, they are the
            // inline str's own layout, as `Value::try_inline_str` lays it out.
            out[15] = char(text.size());
            return std::bit_cast<Value>(out);
        }
    }
    TW_TRY(s, prologue(rt, self, call, names[std::size_t(Map)], 0, 0));
    if (!rt.meter().has_room(0, s.bytes.size())) [[unlikely]] {
        // Room for the result (of the text's size, or more) before it is made: a collection may
        // make it, and the text is then read again.
        TW_CHECK(rt.heap().ensure_room(s.bytes.size(), 0, rt.roots(), rt.meter()));
        TW_TRY(again, prologue(rt, self, call, names[std::size_t(Map)], 0, 0));
        s = again;
    }
    MeterCharges charges(number_env(rt));
    TW_TRY(r, str_case_map(charges, s.bytes, Map));
    return make_str(rt, std::move(r));
}

template <StrPredicate P>
PyResult<Value> str_predicate_row(NativeRuntime& rt, Value self, NativeCall call) {
    static constexpr std::string_view names[] = {"str.isalnum", "str.isalpha", "str.isdigit", "str.isdecimal",
                                                  "str.isnumeric", "str.isspace", "str.isascii", "str.islower",
                                                  "str.isupper", "str.istitle", "str.isidentifier"};
    TW_TRY(s, prologue(rt, self, call, names[std::size_t(P)], 0, 0));
    MeterCharges charges(number_env(rt));
    TW_TRY(r, str_predicate(charges, s.bytes, P));
    return Value::from_bool(r);
}

constexpr NativeFunction kStrMethods[] = {
    {"str", "strip", nullptr, str_strip_row<StripSide::Both>},
    {"str", "lstrip", nullptr, str_strip_row<StripSide::Left>},
    {"str", "rstrip", nullptr, str_strip_row<StripSide::Right>},
    {"str", "find", nullptr, str_find_row<FindMode::Find>},
    {"str", "rfind", nullptr, str_find_row<FindMode::RFind>},
    {"str", "index", nullptr, str_find_row<FindMode::Index>},
    {"str", "rindex", nullptr, str_find_row<FindMode::RIndex>},
    {"str", "count", nullptr, str_count_row},
    {"str", "startswith", nullptr, str_affix_row<false>},
    {"str", "endswith", nullptr, str_affix_row<true>},
    {"str", "partition", nullptr, str_partition_row<false>},
    {"str", "rpartition", nullptr, str_partition_row<true>},
    {"str", "removeprefix", nullptr, str_remove_affix_row<false>},
    {"str", "removesuffix", nullptr, str_remove_affix_row<true>},
    {"str", "ljust", nullptr, str_pad_row<PadMode::Left>},
    {"str", "rjust", nullptr, str_pad_row<PadMode::Right>},
    {"str", "center", nullptr, str_pad_row<PadMode::Center>},
    {"str", "zfill", nullptr, str_zfill_row},
    {"str", "expandtabs", nullptr, str_expandtabs_row},
    {"str", "encode", nullptr, str_encode_row},
    {"str", "split", nullptr, str_split_row<false>},
    {"str", "rsplit", nullptr, str_split_row<true>},
    {"str", "splitlines", nullptr, str_splitlines_row},
    {"str", "replace", nullptr, str_replace_row},
    {"str", "lower", nullptr, str_case_row<CaseMap::Lower>},
    {"str", "upper", nullptr, str_case_row<CaseMap::Upper>},
    {"str", "title", nullptr, str_case_row<CaseMap::Title>},
    {"str", "capitalize", nullptr, str_case_row<CaseMap::Capitalize>},
    {"str", "swapcase", nullptr, str_case_row<CaseMap::SwapCase>},
    {"str", "isalnum", nullptr, str_predicate_row<StrPredicate::IsAlnum>},
    {"str", "isalpha", nullptr, str_predicate_row<StrPredicate::IsAlpha>},
    {"str", "isdigit", nullptr, str_predicate_row<StrPredicate::IsDigit>},
    {"str", "isdecimal", nullptr, str_predicate_row<StrPredicate::IsDecimal>},
    {"str", "isnumeric", nullptr, str_predicate_row<StrPredicate::IsNumeric>},
    {"str", "isspace", nullptr, str_predicate_row<StrPredicate::IsSpace>},
    {"str", "isascii", nullptr, str_predicate_row<StrPredicate::IsAscii>},
    {"str", "islower", nullptr, str_predicate_row<StrPredicate::IsLower>},
    {"str", "isupper", nullptr, str_predicate_row<StrPredicate::IsUpper>},
    {"str", "istitle", nullptr, str_predicate_row<StrPredicate::IsTitle>},
    {"str", "isidentifier", nullptr, str_predicate_row<StrPredicate::IsIdentifier>},
};
constexpr NativeClass kStrClass{"str", kStrMethods, {}};

}  // namespace

const NativeClass& str_native_class() { return kStrClass; }

}  // namespace tw::py
