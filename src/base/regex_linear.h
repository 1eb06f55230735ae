// The facade's expressions in the syntax of the linear-time engine (RE2), for the searches the
// facade hands to it (regex.cpp). Only the constructs both engines read alike are translated:
// the linear engine only tells where the leftmost match starts, so capture groups become plain
// groups, and greedy and lazy repeats are kept as they are. Anything whose meaning could differ
// (back references, lookaround, atomic groups and possessive repeats, \G \K, verbs, recursion,
// properties, extended syntax) leaves the expression to the backtracking engine alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/regex.h"

namespace tw {

struct LinearSyntax {
    // The expression in the linear engine's syntax. When `final_newline_form` is set, the text
    // holds the marker kDollarMarker where the facade's "$" (end of subject or before a final
    // newline) stands: it becomes \z for a subject without a final "\n", and (?m:$) for a subject
    // whose one "\n" is its last byte; any other subject is left to the backtracking engine.
    std::string pattern;
    bool final_newline_form = false;
    // Both engines agree only on subjects of ASCII bytes (Unicode classes, word boundaries or
    // case folding of the facade's Unicode mode).
    bool ascii_subject = false;
    // In multiline mode the facade's ^ does not match after a final "\n", the linear engine's does:
    // the linear engine may then report a start the facade does not match (never the reverse).
    bool caret_after_final_newline = false;
};

inline constexpr std::string_view kDollarMarker = "\x01$\x01";

// Nothing when the expression uses a construct the translation leaves to the backtracking engine.
// `pattern` must be one the backtracking engine compiled with `options`.
std::optional<LinearSyntax> linear_syntax(std::string_view pattern, const RegexOptions& options);

}  // namespace tw
