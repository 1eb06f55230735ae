/*
 * Runs the named functions of jq programs. jq_call_builtin picks the branch by name, evaluates
 * argument expressions through jq_eval where the function has them, and leaves the larger jobs to
 * helpers that return a list of outputs or an error. An empty list is a valid result and means no
 * output. Helpers that do work in proportion to their input charge CPU or memory through the
 * context first, and a refused charge ends the call with the exhausted error instead of a message.
 */
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/sat.h"
#include "commands/jq/eval.h"
#include "commands/jq/value_ops.h"
#include "commands/util/text.h"
#include "kernel/syscalls.h"

namespace tw {

namespace {

using Outputs = JqResult<JqOutputs>;

JqEvalError message_error(std::string text) { return JqEvalError::message(std::move(text)); }

// The first output of the one argument, evaluated on the input.
JqResult<JsonValue> argument_value(JqContext& c, std::span<const JqNode> arguments, const JsonValue& input,
                                   std::string_view label) {
    // Reads arguments[0] without a check, so the caller must have verified the argument count
    // first. The label is used only in the message for an argument that yields nothing.
    auto outputs = jq_eval(c, *arguments[0], input);
    if (!outputs) return std::unexpected(std::move(outputs.error()));
    return jq_first_value(std::move(*outputs), label);
}

// Takes no context and charges nothing; helpers that build large values charge for them before
// they get here.
JqOutputs one(JsonValue v) {
    JqOutputs out;
    out.push_back(std::move(v));
    return out;
}

// The meaning depends on the kind: 0 for null, the absolute value for a number, characters (not
// bytes) for a string, and the element or member count for containers. Booleans are an error.
Outputs length_of(JqContext& c, const JsonValue& input) {
    switch (input.kind()) {
    case JsonKind::Null: return jq_emit_one(c, JsonValue::number("0"));
    case JsonKind::False:
    case JsonKind::True:
        return std::unexpected(message_error(fmt::format("length is not defined for {}", jq_type_name(input))));
    case JsonKind::Number: {
        // Integers are tried first so that they do not pass through floating point, where large
        // ones would lose digits: -5 gives 5 on this path, while -2.5 goes on to fabs below.
        if (const auto i = jq_parse_integer(input.text())) {
            auto n = jq_integer_to_number(*i < 0 ? -*i : *i);
            if (!n) return std::unexpected(message_error(std::move(n.error())));
            return jq_emit_one(c, std::move(*n));
        }
        const auto f = jq_float_reading(input.text());
        if (!f) return std::unexpected(message_error("numeric absolute value overflow"));
        return jq_emit_one(c, JsonValue::number(jq_float_text(std::fabs(*f))));
    }
    case JsonKind::String: return jq_emit_one(c, JsonValue::number(std::to_string(utf8_char_count(input.text()))));
    case JsonKind::Array: return jq_emit_one(c, JsonValue::number(std::to_string(input.items().size())));
    case JsonKind::Object: return jq_emit_one(c, JsonValue::number(std::to_string(input.members().size())));
    }
    // Each case above returns, so this is reached only by a kind the switch does not list.
    return JqOutputs{};
}

// Charges `values` new values holding `bytes` bytes of text before a builtin builds them.
bool charge_build(JqContext& c, std::uint64_t values, std::uint64_t bytes) {
    // The CPU charge comes first, and if it is refused no memory is charged. For 3 values with 10
    // bytes of text this asks for 13 CPU units and 3 * sizeof(JsonValue) + 10 bytes. The
    // saturating helpers keep a huge count from wrapping to a small charge.
    return c.sys.charge_cpu(sat_add(values, bytes)) &&
           c.sys.charge_memory(sat_add(sat_mul(values, sizeof(JsonValue)), bytes));
}

// Separators at the edges give empty pieces: "a,b," split on "," yields "a", "b" and "", the last
// one from the call after the loop.
Outputs split_string(JqContext& c, const std::string& s, const std::string& sep) {
    JsonArray pieces;
    const auto piece = [&](std::size_t from, std::size_t to) {
        // Charged piece by piece, so a string with very many separators is stopped partway rather
        // than after the whole array exists.
        if (!charge_build(c, 1, to - from)) return false;
        pieces.push_back(JsonValue::string(s.substr(from, to - from)));
        return true;
    };
    const auto exhausted = [] { return std::unexpected(JqEvalError::exhausted()); };
    if (sep.empty()) {
        // The empty separator gives the characters.
        std::size_t pos = 0;
        // `next` moves past continuation bytes to the next character start, so a two-byte
        // character such as "é" stays in one piece. An empty input gives an empty array.
        while (pos < s.size()) {
            std::size_t next = pos + 1;
            while (next < s.size() && !utf8_char_start(s[next])) ++next;
            if (!piece(pos, next)) return exhausted();
            pos = next;
        }
        return one(JsonValue::array(std::move(pieces)));
    }
    std::size_t start = 0;
    for (;;) {
        // memmem finds the separator in time linear in both lengths.
        const void* found = memmem(s.data() + start, s.size() - start, sep.data(), sep.size());
        if (found == nullptr) break;
        // The offset is measured from the beginning of the string, not from `start`, because
        // `piece` takes absolute positions.
        const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - s.data());
        if (!piece(start, at)) return exhausted();
        // `start` may now equal the size of the string; the next search then covers zero bytes,
        // finds nothing and ends the loop.
        start = at + sep.size();
    }
    if (!piece(start, s.size())) return exhausted();
    return one(JsonValue::array(std::move(pieces)));
}

// Charges the comparisons of sorting n items: n times the bit length of n.
bool charge_sort(JqContext& c, std::size_t n) {
    // For 8 items bit_width is 4, so 32 units are charged; for none the charge is 0.
    return c.sys.charge_cpu(sat_mul(n, static_cast<std::uint64_t>(std::bit_width(n))));
}

// Sorts by keys computed once for each item before any comparison, so the expressions are not
// evaluated again during the sort.
Outputs sort_by(JqContext& c, std::span<const JqNode> arguments, const JsonValue& input) {
    if (arguments.empty()) return std::unexpected(message_error("sort_by requires an expression"));
    if (!input.is_array()) return std::unexpected(message_error("sort_by input must be an array"));
    const JsonArray& items = input.items();
    std::vector<JqOutputs> keys(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        for (const JqNode& argument : arguments) {
            auto outputs = jq_eval(c, *argument, items[i]);
            if (!outputs) return outputs;
            // All outputs of all the arguments are joined into one key list. With two arguments,
            // the second therefore decides only between items whose outputs for the first are
            // equal.
            for (JsonValue& v : *outputs) keys[i].push_back(std::move(v));
        }
    }
    if (!charge_sort(c, items.size())) return std::unexpected(JqEvalError::exhausted());
    // Positions are sorted instead of items, which keeps `keys` and `items` in step. The sort is
    // stable: keys 3, 1, 3 give the order 1, 0, 2, with the two equal items in input order.
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return jq_compare_lists(keys[a], keys[b]) < 0; });
    if (!charge_build(c, items.size(), 0)) return std::unexpected(JqEvalError::exhausted());
    JsonArray sorted;
    sorted.reserve(items.size());
    for (std::size_t i : order) sorted.push_back(items[i]);
    return one(JsonValue::array(std::move(sorted)));
}

// For an array the keys are its indices, which are ascending already, so `sorted` matters only for
// objects.
Outputs keys_of(JqContext& c, const JsonValue& input, bool sorted) {
    JsonArray keys;
    if (input.is_array()) {
        if (!charge_build(c, input.items().size(), 0)) return std::unexpected(JqEvalError::exhausted());
        keys.reserve(input.items().size());
        for (std::size_t i = 0; i < input.items().size(); ++i) keys.push_back(JsonValue::number(std::to_string(i)));
    } else if (input.is_object()) {
        // The views point into the members of `input`, so sorting moves no text. The strings are
        // copied only after their total size has been charged.
        std::vector<std::string_view> names;
        names.reserve(input.members().size());
        for (const auto& member : input.members()) names.push_back(member.first);
        if (sorted) {
            if (!charge_sort(c, names.size())) return std::unexpected(JqEvalError::exhausted());
            std::sort(names.begin(), names.end());
        }
        std::uint64_t bytes = 0;
        for (std::string_view name : names) bytes = sat_add(bytes, name.size());
        if (!charge_build(c, names.size(), bytes)) return std::unexpected(JqEvalError::exhausted());
        keys.reserve(names.size());
        for (std::string_view name : names) keys.push_back(JsonValue::string(std::string(name)));
    } else {
        return std::unexpected(message_error("keys input must be array or object"));
    }
    return one(JsonValue::array(std::move(keys)));
}

// Kinds that do not fit together give false rather than an error. An array of 3 elements has index
// 2 but not 3, and a number whose text does not parse as an unsigned decimal is not an index.
bool has(const JsonValue& input, const JsonValue& b) {
    if (input.is_array() && b.is_number()) {
        const auto i = parse_decimal_u64(b.text());
        return i && *i < input.items().size();
    }
    if (input.is_object() && b.is_string()) return input.members().find(b.text()) != nullptr;
    return false;
}

Outputs to_entries(JqContext& c, const JsonValue& input) {
    if (!input.is_object()) return std::unexpected(message_error("to_entries input must be an object"));
    // Per member: the entry, its two members and their keys, and the object around them.
    constexpr std::uint64_t kEntryBytes = 2 * sizeof(JsonObject::Member) + sizeof(JsonObject) + 64;
    // Each key's text is counted because the entry stores a copy of it; kEntryBytes stands for the
    // fixed cost around it.
    std::uint64_t bytes = 0;
    for (const auto& member : input.members()) bytes = sat_add(bytes, sat_add(member.first.size(), kEntryBytes));
    if (!charge_build(c, input.members().size(), bytes)) return std::unexpected(JqEvalError::exhausted());
    JsonArray entries;
    entries.reserve(input.members().size());
    for (const auto& [key, value] : input.members()) {
        JsonObject entry;
        entry.set("key", JsonValue::string(key));
        entry.set("value", value);
        entries.push_back(JsonValue::object(std::move(entry)));
    }
    return one(JsonValue::array(std::move(entries)));
}

// The work of one step of `add`: the sizes of the texts, arrays or objects it joins.
std::uint64_t add_work(const JsonValue& v) {
    if (v.is_string()) return v.text().size();
    if (v.is_array()) return v.items().size();
    if (v.is_object()) return v.members().size();
    // Other kinds have no size to join; the caller's extra unit still makes each such step cost
    // something.
    return 0;
}

Outputs add_all(JqContext& c, const JsonValue& input) {
    if (!input.is_array()) return std::unexpected(message_error("add input must be an array"));
    // An empty array returns this default value as it is.
    JsonValue sum;
    for (const JsonValue& e : input.items()) {
        // The running sum is charged again at each step because joining may copy it. Three strings
        // of 10 bytes cost 11, 21 and 31 units, so the total grows with the square of the count,
        // as the copying does.
        if (!c.sys.charge_cpu(sat_add(1, sat_add(add_work(sum), add_work(e)))))
            return std::unexpected(JqEvalError::exhausted());
        auto next = jq_add(sum, e);
        if (!next) return std::unexpected(message_error(std::move(next.error())));
        sum = std::move(*next);
    }
    return one(std::move(sum));
}

// A number comes back unchanged, with its original text. A string is read as one JSON value, and
// that value must be a number: "true" is valid JSON but ends in the same error as unreadable text.
Outputs to_number(const JsonValue& input) {
    if (input.is_number()) return one(input);
    if (!input.is_string()) return std::unexpected(message_error("tonumber input must be a string or number"));
    auto v = json_read_one(input.text());
    if (!v || !v->is_number())
        return std::unexpected(message_error(fmt::format("cannot parse {} as number", jq_quoted(input.text()))));
    return one(std::move(*v));
}

}  // namespace

// Returns the failure as a message error, for example "length expects 0 argument(s), got 1".
JqResult<void> jq_check_arity(std::string_view name, std::size_t got, std::size_t expected) {
    if (got == expected) return {};
    return std::unexpected(message_error(fmt::format("{} expects {} argument(s), got {}", name, expected, got)));
}

// Takes the list by value so that the first output can be moved out. The remaining outputs,
// already computed, are discarded.
JqResult<JsonValue> jq_first_value(JqOutputs outputs, std::string_view label) {
    if (outputs.empty()) return std::unexpected(message_error(fmt::format("{} produced no value", label)));
    return std::move(outputs.front());
}

// Has three results: true, false, and nullopt when a charge was refused. Strings match by
// substring, containers recurse, and all else needs equality, so ["foobar"] contains ["bar"].
std::optional<bool> jq_contains(const JsonValue& a, const JsonValue& b, const JqWorkCharge& charge) {
    if (a.is_string() && b.is_string()) {
        const std::string& hay = a.text();
        const std::string& needle = b.text();
        if (!charge(sat_add(hay.size(), needle.size()))) return std::nullopt;
        // memmem finds a substring in time linear in both lengths.
        return needle.empty() || memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
    }
    if (a.is_array() && b.is_array()) {
        // Each needle searches the whole array afresh, so one element can satisfy several needles:
        // [1] contains [1, 1]. An empty `b` array is contained in any array.
        for (const JsonValue& needle : b.items()) {
            bool found = false;
            for (const JsonValue& e : a.items()) {
                // Charged for each pair tried, since nested arrays can multiply the number of
                // comparisons far beyond the size of either value.
                if (!charge(1)) return std::nullopt;
                const auto inside = jq_contains(e, needle, charge);
                if (!inside) return std::nullopt;
                if (*inside) {
                    found = true;
                    break;
                }
            }
            if (!found) return false;
        }
        return true;
    }
    if (a.is_object() && b.is_object()) {
        for (const auto& [key, value] : b.members()) {
            if (!charge(1)) return std::nullopt;
            const JsonValue* mine = a.members().find(key);
            if (mine == nullptr) return false;
            const auto inside = jq_contains(*mine, value, charge);
            // Passes on both a refused charge and a plain false, and goes on to the next member
            // only after true.
            if (!inside || !*inside) return inside;
        }
        return true;
    }
    return jq_values_equal(a, b);
}

bool jq_contains(const JsonValue& a, const JsonValue& b) {
    // The dereference is valid because nullopt arises only from a refused charge, and this charge
    // accepts any amount.
    return *jq_contains(a, b, [](std::uint64_t) { return true; });
}

// Each branch checks its own argument count before it touches an argument, so an unknown name is
// reported as unsupported whatever arguments it was given.
JqResult<JqOutputs> jq_call_builtin(JqContext& c, const std::string& name, std::span<const JqNode> arguments,
                                    const JsonValue& input) {
    const std::size_t n = arguments.size();
    const auto arity = [&](std::size_t expected) { return jq_check_arity(name, n, expected); };
    if (name == "select") {
        if (auto e = arity(1); !e) return std::unexpected(std::move(e.error()));
        auto outputs = jq_eval(c, *arguments[0], input);
        if (!outputs) return outputs;
        // Several truthy outputs still give the input once. Without one the result is an empty
        // list, which drops the input without raising an error.
        if (jq_any_truthy(*outputs)) return one(input);
        return JqOutputs{};
    }
    if (name == "length") {
        if (auto e = arity(0); !e) return std::unexpected(std::move(e.error()));
        return length_of(c, input);
    }
    if (name == "split") {
        if (auto e = arity(1); !e) return std::unexpected(std::move(e.error()));
        // The separator is evaluated before the input's type is tested, so an error inside the
        // argument is reported ahead of a wrong input.
        auto sep = argument_value(c, arguments, input, "split separator");
        if (!sep) return std::unexpected(std::move(sep.error()));
        if (!input.is_string()) return std::unexpected(message_error("split input must be a string"));
        if (!sep->is_string()) return std::unexpected(message_error("split separator must be a string"));
        return split_string(c, input.text(), sep->text());
    }
    // No arity check here because sort_by accepts one or more expressions; the helper rejects an
    // empty list itself.
    if (name == "sort_by") return sort_by(c, arguments, input);
    if (name == "contains") {
        if (auto e = arity(1); !e) return std::unexpected(std::move(e.error()));
        auto b = argument_value(c, arguments, input, "contains argument");
        if (!b) return std::unexpected(std::move(b.error()));
        // The comparison is billed as it proceeds, through this callback, and a missing result can
        // only mean that the CPU charge was refused.
        const auto found = jq_contains(input, *b, [&c](std::uint64_t units) { return c.sys.charge_cpu(units); });
        if (!found) return std::unexpected(JqEvalError::exhausted());
        return one(JsonValue::boolean(*found));
    }
    if (name == "tonumber") {
        if (auto e = arity(0); !e) return std::unexpected(std::move(e.error()));
        return to_number(input);
    }
    if (name == "keys" || name == "keys_unsorted") {
        if (auto e = arity(0); !e) return std::unexpected(std::move(e.error()));
        return keys_of(c, input, name == "keys");
    }
    if (name == "values") {
        if (auto e = arity(0); !e) return std::unexpected(std::move(e.error()));
        // Null is filtered out by returning no output; any other input passes through unchanged.
        if (input.is_null()) return JqOutputs{};
        return one(input);
    }
    if (name == "type") {
        if (auto e = arity(0); !e) return std::unexpected(std::move(e.error()));
        return one(JsonValue::string(std::string(jq_type_name(input))));
    }
    if (name == "has") {
        if (auto e = arity(1); !e) return std::unexpected(std::move(e.error()));
        auto b = argument_value(c, arguments, input, "has argument");
        if (!b) return std::unexpected(std::move(b.error()));
        return one(JsonValue::boolean(has(input, *b)));
    }
    if (name == "to_entries") {
        if (auto e = arity(0); !e) return std::unexpected(std::move(e.error()));
        return to_entries(c, input);
    }
    if (name == "add") {
        if (auto e = arity(0); !e) return std::unexpected(std::move(e.error()));
        return add_all(c, input);
    }
    // Uses the unsupported kind of error, not a message, which keeps an unknown function distinct
    // from one that failed on its input.
    return std::unexpected(JqEvalError::unsupported(fmt::format("unsupported function {}", jq_quoted(name))));
}

}  // namespace tw
