// str.format templates and printf-style formatting over small fake argument sources.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "pystring/fixture.h"
#include "python/number/format_spec.h"
#include "python/string/format.h"
#include "python/string/percent_format.h"

namespace tw::py {
namespace {

// Positional and keyword arguments that are plain texts; a field shows "<text|conversion|spec>"
// unless both are empty.
struct TextArguments final : FormatArguments {
    // A field reads this list through its index, and str_format learns the list's length from
    // positional_count.
    std::vector<std::string> positional;
    // The std::less<> comparator is transparent, which lets format_named search with a
    // std::string_view without building a std::string key first.
    std::map<std::string, std::string, std::less<>> named;

    // Makes visible what str_format passed on for a field, with '-' standing for no conversion.
    // "{0!s:>5}" over "a" becomes "<a|s|>5>", so a wrong split between conversion and spec shows
    // in the text. The conversion is narrowed to a char, which suits the ASCII letters used here.
    static std::string show(const std::string& v, char32_t conv, std::string_view spec) {
        if (!conv && spec.empty()) return v;
        return fmt::format("<{}|{}|{}>", v, conv ? char(conv) : '-', spec);
    }
    // The count has to be checked before format_positional is called: an index past the end would
    // make at() throw std::out_of_range instead of giving the ValueError the cases expect.
    std::uint64_t positional_count() const override { return positional.size(); }
    PyResult<std::string> format_positional(std::uint64_t i, char32_t conv, std::string_view spec) override {
        return show(positional.at(i), conv, spec);
    }
    // The KeyError carries the name exactly as received. "{0.real}" and "{x[0]}" are therefore
    // expected to arrive as whole names, with no attribute or index lookup, and both miss the map.
    PyResult<std::string> format_named(std::string_view name, char32_t conv, std::string_view spec) override {
        auto it = named.find(name);
        if (it == named.end()) return fail(PyError::exception("KeyError", std::string(name)));
        return show(it->second, conv, spec);
    }
};

// One row of the template table; the keyword arguments are the same for every row and are set in
// the loop.
struct FormatCase {
    const char* tmpl;
    std::vector<std::string> positional;
    const char* expected;  // the text, or "!Class: message"
};

TEST(StrFormat, Templates) {
    // The rows fix several rules: surplus arguments are ignored, "{+0}" counts as index 0, and
    // automatic and manual numbering cannot be mixed in either order. An index of 23 digits is
    // treated as a name and ends in a KeyError, while the plain out of range index 2 gives a
    // ValueError.
    const FormatCase cases[] = {
        {"{}{}", {"1", "2"}, "12"},
        {"{1}{0}", {"a", "b"}, "ba"},
        {"{{}}", {}, "{}"},
        {"{}", {"1", "2"}, "1"},
        {"{x}\u00e9{+0}", {"p"}, "1\u00e9p"},
        {"{}{1}", {"1", "2"}, "!ValueError: cannot switch from automatic field numbering to manual field specification"},
        {"{0}{}", {"1", "2"}, "!ValueError: cannot switch from manual field specification to automatic field numbering"},
        {"{2}", {"1"}, "!ValueError: replacement index out of range"},
        {"{}", {}, "!ValueError: replacement index out of range"},
        {"{99999999999999999999999}", {}, "!KeyError: 99999999999999999999999"},
        {"{y}", {}, "!KeyError: y"},
        {"{0.real}", {"1"}, "!KeyError: 0.real"},
        {"{x[0]}", {}, "!KeyError: x[0]"},
        {"{!r}", {"a"}, "<a|r|>"},
        {"{0!s:>5}", {"a"}, "<a|s|>5>"},
        {"{:>5}", {"a"}, "<a|-|>5>"},
        {"{!x}", {"1"}, "!ValueError: unknown format conversion"},
        {"{!rr}", {"1"}, "!ValueError: invalid format conversion"},
        {"{!}", {"1"}, "!ValueError: unknown format conversion"},
        {"{:{}}", {"1", "5"}, "!ValueError: unmatched '{' in format string"},
        {"a}", {}, "!ValueError: single '}' in format string"},
        {"{", {}, "!ValueError: unmatched '{' in format string"},
    };
    for (const FormatCase& c : cases) {
        TextArguments args;
        args.positional = c.positional;
        // x is the one keyword argument, so "{x}" yields "1" and "{y}" must fail.
        args.named = {{"x", "1"}};
        CountingCharges ch;
        auto r = str_format(ch, c.tmpl, args);
        // Success and failure are folded into one string, so a row that fails when it should
        // succeed prints its error in the mismatch, and the other way round.
        std::string got = r ? *r : fmt::format("!{}: {}", r.error().detail()->class_name, r.error().message());
        EXPECT_EQ(got, c.expected) << c.tmpl;
    }
}

TEST(StrFormat, ChargesOneUnitPerStepAndTheOutputAtTheEnd) {
    TextArguments args;
    args.positional = {"xyz"};
    CountingCharges ch;
    EXPECT_EQ(ok(str_format(ch, "\u00e9{{{}}}", args)), "\u00e9{xyz}");
    EXPECT_EQ(ch.work_total, 4u);  // é, {{, the field, }}
    // The memory charge is the output's size in bytes: two for é, one for each brace and three for
    // "xyz".
    EXPECT_EQ(ch.memory_total, 7u);
    CountingCharges refuse;
    // The three literal characters cost one unit each, so a limit of two refuses the third and the
    // call must fail rather than return "ab".
    refuse.work_limit = 2;
    EXPECT_FALSE(str_format(refuse, "abc", args).has_value());
}

// Values: ints and floats inline; inline strs; None; registered kind 1 a list "[1, 2]"; the right
// operand is a mapping {'a': 1} unless `tuple_operand` or `str_operand`.
struct FakePercent final : PercentArguments {
    // With both flags false the operand counts as a mapping, which is what permits "%(a)s".
    // Setting either one makes operand_is_str_or_tuple true.
    bool tuple_operand = false, str_operand = false;

    PyResult<Value> lookup_key(std::string_view key) override {
        if (key == "a") return Value::from_int(1);
        return fail(PyError::exception("KeyError", std::string(key)));
    }
    bool operand_is_str_or_tuple() const override { return tuple_operand || str_operand; }
    // Values that match none of the tests print as the list text, which is how the registered
    // values of the table get their "[1, 2]".
    PyResult<std::string> to_str(Value v) override {
        if (v.is_int()) return std::to_string(v.as_int());
        if (v.is_float()) return float_shortest_text(v.as_float(), false);
        if (v.is_inline_str()) return std::string(v.inline_str());
        if (v.is_none()) return std::string("None");
        return std::string("[1, 2]");
    }
    // Quotes are added without any escaping. The row "%r %a" expects '\xe9' from the second
    // directive, so the escaping for %a has to happen in the formatter, after this call.
    PyResult<std::string> repr(Value v) override {
        if (v.is_inline_str()) return fmt::format("'{}'", v.inline_str());
        return to_str(v);
    }
    // These names end up in the expected messages, such as "a real number is required, not str".
    std::string type_name(Value v) override {
        if (v.is_int()) return "int";
        if (v.is_float()) return "float";
        if (v.is_bool()) return "bool";
        if (v.is_inline_str()) return "str";
        if (v.is_none()) return "NoneType";
        return "list";
    }
    // An empty optional means "not an integer" and is not an error. Floats take that path, so "%x"
    // can reject 3.0 with a TypeError while "%d" still accepts 3.9 and truncates it to 3.
    PyResult<std::optional<tw::BigInt>> integer(Value v) override {
        if (v.is_int()) return std::optional(tw::BigInt(v.as_int()));
        if (v.is_bool()) return std::optional(tw::BigInt(v.as_bool() ? 1 : 0));
        return std::optional<tw::BigInt>();
    }
    // An empty optional tells the formatter that the value is no str, leaving it to choose the
    // reaction.
    PyResult<std::optional<std::string>> str_text(Value v) override {
        if (v.is_inline_str()) return std::optional(std::string(v.inline_str()));
        return std::optional<std::string>();
    }
    // Ints widen to double here, which is why "%.2f" of the int 1 gives "1.00". A str yields the
    // empty optional and leads to "must be real number, not str".
    PyResult<std::optional<double>> real(Value v) override {
        if (v.is_float()) return std::optional(v.as_float());
        if (v.is_int()) return std::optional(double(v.as_int()));
        return std::optional<double>();
    }
};

// Texts must be short enough to be stored inline, since FakePercent recognises a str by
// is_inline_str alone.
Value s(std::string_view t) { return Value::try_inline_str(t); }

// args holds the argument list already taken apart; expected is the text, "!Class: message", or
// "!resource: message" for a refused size.
struct PercentCase {
    const char* tmpl;
    std::vector<Value> args;
    const char* expected;
};

TEST(StrPercent, Conversions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Widths, precisions and error positions count code points: in "é%y" the bad character is at
    // index 2, although it is the fourth byte. Zero padding goes after sign and prefix, so
    // "%+#08x" of 255 is "+", "0x", three zeros and "ff", eight characters in all. The '-' flag
    // overrides '0', and "%05s" pads with spaces.
    const PercentCase cases[] = {
        {"a%%b", {}, "a%b"},
        {"%s", {}, "!TypeError: not enough arguments for format string"},
        {"%s", {Value::from_int(1), Value::from_int(2)}, "!TypeError: not all arguments converted during string formatting"},
        {"", {Value::from_int(5)}, "!TypeError: not all arguments converted during string formatting"},
        {"%s", {Value::registered(1, 0)}, "[1, 2]"},
        {"%(a)s", {Value::registered(2, 0)}, "1"},
        {"%(b)s", {Value::registered(2, 0)}, "!KeyError: b"},
        {"%(a", {Value::registered(2, 0)}, "!ValueError: incomplete format key"},
        {"%5s|%-5s|", {s("ab"), s("cd")}, "   ab|cd   |"},
        {"%.2s", {s("abcd")}, "ab"},
        {"%.2s|%3s", {s("\u00e9\u65e5x"), s("\u00e9")}, "\u00e9\u65e5|  \u00e9"},
        {"%05s", {s("a")}, "    a"},
        {"%r %a", {s("a"), s("\u00e9")}, "'a' '\\xe9'"},
        {"%d|%d|%i|%u", {Value::from_float(3.9), Value::from_float(-3.9), Value::from_bool(true), Value::from_int(-7)}, "3|-3|1|-7"},
        {"%d", {s("x")}, "!TypeError: %d format: a real number is required, not str"},
        {"%x", {Value::from_float(3.0)}, "!TypeError: %x format: an integer is required, not float"},
        {"%#x|%#X|%#o|%x", {Value::from_int(255), Value::from_int(255), Value::from_int(8), Value::from_int(-255)}, "0xff|0XFF|0o10|-ff"},
        {"%+d|% d|%05d|%-05d|%.3d|%+#08x", {Value::from_int(5), Value::from_int(5), Value::from_int(-42), Value::from_int(42), Value::from_int(7), Value::from_int(255)},
         "+5| 5|-0042|42   |007|+0x000ff"},
        {"%c%c|%3c", {Value::from_int(65), s("\u00e9"), Value::from_int(0x65E5)}, "A\u00e9|  \u65e5"},
        {"%c", {s("ab")}, "!TypeError: %c requires an int or a unicode character, not a string of length 2"},
        {"%c", {Value::from_float(1.0)}, "!TypeError: %c requires an int or a unicode character, not float"},
        {"%c", {Value::from_int(0x110000)}, "!OverflowError: %c arg not in range(0x110000)"},
        {"%c", {Value::from_int(0xD800)}, "!OverflowError: %c arg not in range(0x110000)"},
        {"%*d", {Value::from_int(3), Value::from_int(4)}, "!ValueError: unsupported format character '*' (0x2a) at index 1"},
        {"\u00e9%y", {Value::from_int(1)}, "!ValueError: unsupported format character 'y' (0x79) at index 2"},
        {"abc%", {}, "!ValueError: incomplete format"},
        {"%.2f|%e|%-8.3g|%+.1F|%08.2f", {Value::from_int(1), Value::from_float(1234.5), Value::from_float(0.5), Value::from_float(2.25), Value::from_float(-3.14159)},
         "1.00|1.234500e+03|0.5     |+2.2|-0003.14"},
        {"%f", {s("x")}, "!TypeError: must be real number, not str"},
        {"%d", {Value::from_float(nan)}, "!ValueError: cannot convert float NaN to integer"},
        {"%d", {Value::from_float(-std::numeric_limits<double>::infinity())}, "!OverflowError: cannot convert float infinity to integer"},
        {"%d", {Value::from_float(1e20)}, "100000000000000000000"},
        {"%99999999999999999999d", {Value::from_int(1)}, "!resource: format width is too large"},
    };
    for (const PercentCase& c : cases) {
        // A fresh host has both flags false, so every row may use a key; a fresh charge counter
        // keeps the rows independent.
        FakePercent host;
        CountingCharges ch;
        auto r = str_percent_format(ch, c.tmpl, c.args, host);
        // Resource errors have an empty class name, so they are shown under the word "resource".
        // The row with a width of twenty digits depends on this.
        std::string got = r ? *r
                            : fmt::format("!{}: {}", r.error().detail()->class_name.empty() ? "resource" : r.error().detail()->class_name,
                                          r.error().message());
        EXPECT_EQ(got, c.expected) << c.tmpl;
    }
}

TEST(StrPercent, KeysNeedAMappingAndWidthsAreChargedFirst) {
    FakePercent host;
    // A tuple operand cannot be looked up by key, so "%(a)s" must fail before
    // FakePercent::lookup_key, which would have answered with 1.
    host.tuple_operand = true;
    CountingCharges ch;
    const Value one[] = {s("x")};
    expect_error(str_percent_format(ch, "%(a)s", one, host), "TypeError", "format requires a mapping");
    // Without a key the mapping is one unconsumed argument; with a key it is not.
    FakePercent mapping;
    const Value map[] = {Value::registered(2, 0)};
    expect_error(str_percent_format(ch, "x", map, mapping), "TypeError", "not all arguments converted during string formatting");
    // A key does not use the mapping up: both directives look up the same entry, giving "1" twice.
    EXPECT_EQ(ok(str_percent_format(ch, "%(a)s%(a)d", map, mapping)), "11");

    // The width is charged as memory and work before the argument is read.
    CountingCharges refuse;
    // The width 5000 exceeds the limit of 1000 by itself, however short the text of the argument
    // is.
    refuse.memory_limit = 1000;
    const Value none[] = {Value::none()};
    EXPECT_FALSE(str_percent_format(refuse, "%5000s", none, host).has_value());
    CountingCharges c2;
    EXPECT_EQ(ok(str_percent_format(c2, "a%3s", none, host)), "aNone");
    // Two units pay for "a" and the directive, three for the width. The width is paid in full
    // although "None" is already longer than 3 and gets no padding.
    EXPECT_EQ(c2.work_total, 2u + 3);
    // One work unit per code point of literal text, %% and directive, in ASCII and other templates.
    for (const char* tmpl : {"ab%sx%%yz", "\u00e9\u65e5%sx%%yz"}) {
        // Both templates have seven steps: two leading characters, %s, x, %%, y and z. The
        // expected text copies the bytes before the first '%', which are two in the ASCII template
        // and five in the other.
        CountingCharges c3;
        EXPECT_EQ(ok(str_percent_format(c3, tmpl, none, host)), std::string(tmpl, std::string_view(tmpl).find('%')) + "Nonex%yz");
        EXPECT_EQ(c3.work_total, 7u) << tmpl;
    }
}

}  // namespace
}  // namespace tw::py
