// The native halves of the text and data modules (`_re`, `_json`, `_base64`, `argparse`): the
// pieces that tests reach directly and the rows the type registry attaches to the builtin types of
// compiled patterns, matches, argument parsers and namespaces.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tw::py {

class TypeRegistry;
class Symbols;

// The regex flags of `_re`.
inline constexpr std::uint32_t kReIgnoreCase = 2;
inline constexpr std::uint32_t kReLocale = 4;
inline constexpr std::uint32_t kReMultiline = 8;
inline constexpr std::uint32_t kReDotAll = 16;
inline constexpr std::uint32_t kReUnicode = 32;
inline constexpr std::uint32_t kReVerbose = 64;
inline constexpr std::uint32_t kReDebug = 128;
inline constexpr std::uint32_t kReAscii = 256;

// A Python-syntax pattern in the syntax of the machine's regex engine, or the ValueError text of
// a pattern that Python itself refuses or that the engine cannot run with Python's meaning.
std::expected<std::string, std::string> python_regex_translate(std::string_view pattern, std::uint32_t flags);

// The float text of `_json.dumps`: the shortest round-trip digits, positional for decimal exponents
// from -5 to 15 ("0.00001", "1000000000000000.0"), scientific otherwise ("1e+16", "1.5e-06" is
// written "1.5e-6").
std::string json_float_text(double value);

// The methods and properties of re.Pattern and re.Match, and of argparse's parser and namespace.
void attach_re_classes(TypeRegistry& registry, Symbols& symbols);
void attach_argparse_classes(TypeRegistry& registry, Symbols& symbols);
// The assertion methods of unittest.TestCase and the methods of the pytest.raises context.
void attach_test_support_classes(TypeRegistry& registry, Symbols& symbols);

}  // namespace tw::py
