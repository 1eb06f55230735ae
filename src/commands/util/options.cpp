/*
 * Turns a command's argument strings into options and operands, in two independent ways.
 * CommandArgs::parse needs no table: it splits arguments by shape alone, and long_option_flags
 * then maps the long names it gathered to flag characters. scan_options works from a table that
 * says which options take values, so it can consume the following argument and reject unknown
 * options as it goes. Both read short letters through utf8_next_char, so a letter may be any code
 * point, and both accept options and operands in mixed order until "--".
 */
#include "commands/util/options.h"
#include "base/utf8.h"

#include <fmt/format.h>

namespace tw {

// Decodes the code point at `pos` and moves `pos` past it; `pos` must be below `text.size()`.
// Malformed input gives U+FFFD and advances one byte, so a caller's loop still ends and decoding
// resumes at the next byte. The bytes E2 82 AC build 0x2, 0x82, then 0x20AC.
char32_t utf8_next_char(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t length = 0;
    char32_t c = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) { length = 2; c = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { length = 3; c = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { length = 4; c = b0 & 0x07; min = 0x10000; }
    // Length 0 means a stray continuation byte or an invalid lead byte. The size check must come
    // before the loop, which reads up to `length - 1` bytes further on.
    if (length == 0 || pos + length > text.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, values past U+10FFFF and surrogates. C0 80 decodes to 0, below its
    // minimum of 0x80, and so yields two U+FFFD, one for each byte.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += length;
    return c;
}


namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string char_text(char32_t c) {
    std::string s;
    utf8_append(s, c);
    return s;
}

}  // namespace

// With no table, no option here can claim the next argument: "-n 5" becomes flag n and operand
// "5". A lone "-" and a dash followed by a digit, such as "-5", are operands. "--name" and
// "--name=" both store an empty value and can't be told apart later.
CommandArgs CommandArgs::parse(std::span<const std::string> args) {
    CommandArgs result;
    bool ended = false;
    for (const std::string& arg : args) {
        const std::string_view a = arg;
        if (ended) {
            result.operands.push_back(a);
        } else if (a == "--") {
            ended = true;
        } else if (a.starts_with("--")) {
            const std::string_view rest = a.substr(2);
            const std::size_t eq = rest.find('=');
            if (eq == std::string_view::npos) result.long_options.emplace_back(rest, std::string_view());
            else result.long_options.emplace_back(rest.substr(0, eq), rest.substr(eq + 1));
        } else if (a.size() > 1 && a[0] == '-' && !is_ascii_digit(a[1])) {
            std::size_t pos = 1;
            while (pos < a.size()) result.flags.push_back(utf8_next_char(a, pos));
        } else {
            result.operands.push_back(a);
        }
    }
    return result;
}

// Resolves each long name, in order and with repeats kept, to its flag, accepting an unfinished
// name that is a prefix of a table entry. Values given after "=" are not looked at.
Result<std::vector<char32_t>, std::string> long_option_flags(const CommandArgs& args,
                                                             std::span<const LongFlag> table) {
    std::vector<char32_t> flags;
    for (const auto& [name, value] : args.long_options) {
        const LongFlag* found = nullptr;
        bool ambiguous = false;
        for (const LongFlag& entry : table) {
            // An exact name wins over longer names sharing its prefix, even when entries before it
            // already made the prefix ambiguous.
            if (entry.name == name) {
                found = &entry;
                ambiguous = false;
                break;
            }
            if (!name.empty() && entry.name.starts_with(name)) {
                // Names that share one flag are synonyms, so a prefix matching several of them is
                // not ambiguous.
                if (found != nullptr && found->flag != entry.flag) ambiguous = true;
                found = &entry;
            }
        }
        if (ambiguous) return std::unexpected(std::string("option '--") + std::string(name) + "' is ambiguous");
        if (found == nullptr) return std::unexpected(std::string("unrecognized option '--") + std::string(name) + "'");
        flags.push_back(found->flag);
    }
    return flags;
}

bool CommandArgs::has_flag(char32_t flag) const {
    for (char32_t f : flags)
        if (f == flag) return true;
    return false;
}

// The last occurrence wins. Names are compared whole, so an abbreviation that long_option_flags
// accepts isn't found here.
std::optional<std::string_view> CommandArgs::long_value(std::string_view name) const {
    std::optional<std::string_view> value;
    for (const auto& [n, v] : long_options)
        if (n == name) value = v;
    return value;
}

bool ScannedOptions::has(int id) const {
    for (const ScannedOption& o : options)
        if (o.id == id) return true;
    return false;
}

// Occurrences without a value are skipped, so a later bare use of an optional-value option doesn't
// hide an earlier value.
std::optional<std::string_view> ScannedOptions::last_value(int id) const {
    std::optional<std::string_view> value;
    for (const ScannedOption& o : options)
        if (o.id == id && o.value) value = o.value;
    return value;
}

// Stops at the first error and returns only its message. Unlike CommandArgs::parse, it requires
// long names in full and reads "-5" as an option cluster.
Result<ScannedOptions, std::string> scan_options(std::span<const std::string> args,
                                                 std::span<const OptionSpec> table) {
    ScannedOptions result;
    bool ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (ended || a == "-" || !a.starts_with('-')) {
            result.operands.push_back(a);
            continue;
        }
        if (a == "--") {
            ended = true;
            continue;
        }
        if (a.starts_with("--")) {
            const std::string_view rest = a.substr(2);
            const std::size_t eq = rest.find('=');
            const std::string_view name = rest.substr(0, eq);
            const OptionSpec* spec = nullptr;
            for (const OptionSpec& row : table)
                if (row.long_name == name) {
                    spec = &row;
                    break;
                }
            if (spec == nullptr) return std::unexpected(fmt::format("unsupported option '--{}'", name));
            std::optional<std::string_view> attached;
            if (eq != std::string_view::npos) attached = rest.substr(eq + 1);
            switch (spec->value) {
            case OptionValue::None:
                if (attached) return std::unexpected(fmt::format("option '--{}' does not take an argument", name));
                result.options.push_back({spec->id, std::nullopt});
                break;
            case OptionValue::Required:
                if (!attached) {
                    if (i + 1 >= args.size())
                        return std::unexpected(fmt::format("option '--{}' requires an argument", name));
                    // The next argument is taken whatever it looks like, even "--" or one starting
                    // with a dash; advancing `i` keeps it from being scanned again.
                    attached = std::string_view(args[++i]);
                }
                result.options.push_back({spec->id, attached});
                break;
            // An optional value must be attached with "="; the next argument is left alone.
            case OptionValue::Optional: result.options.push_back({spec->id, attached}); break;
            }
            continue;
        }
        // A cluster of short letters.
        std::size_t pos = 1;
        while (pos < a.size()) {
            const char32_t letter = utf8_next_char(a, pos);
            const OptionSpec* spec = nullptr;
            for (const OptionSpec& row : table)
                if (row.short_name != 0 && row.short_name == letter) {
                    spec = &row;
                    break;
                }
            if (spec == nullptr) return std::unexpected(fmt::format("unsupported option '-{}'", char_text(letter)));
            if (spec->value == OptionValue::None) {
                result.options.push_back({spec->id, std::nullopt});
                continue;
            }
            // The rest of the cluster is the value: if n takes one, "-vn5" gives v, then n with
            // "5". An "=" is not stripped, so "-n=5" gives "=5".
            if (pos < a.size()) {
                result.options.push_back({spec->id, a.substr(pos)});
            } else if (spec->value == OptionValue::Required) {
                if (i + 1 >= args.size())
                    return std::unexpected(fmt::format("option '-{}' requires an argument", char_text(letter)));
                result.options.push_back({spec->id, std::string_view(args[++i])});
            } else {
                result.options.push_back({spec->id, std::nullopt});
            }
            // The letter took the rest of the cluster or stood at its end, so no letters remain to
            // scan.
            break;
        }
    }
    return result;
}

}  // namespace tw
