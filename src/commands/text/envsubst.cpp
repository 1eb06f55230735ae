/*
 * Copies standard input to the output with references to exported environment variables replaced
 * by their values. A single forward pass jumps from one dollar sign to the next and builds the
 * result apart from the output buffer, which is touched only once the whole text has been
 * processed.
 */
#include <string>
#include <string_view>

#include "base/sat.h"
#include "commands/text/line_commands.h"
#include "commands/util/io.h"
#include "commands/util/text.h"
#include "kernel/syscalls.h"

namespace tw {

namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool is_name_byte(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

void envsubst_command(NativeStep& step, NativeInvocation& invocation, CommandIo& io) {
    if (!invocation.args.empty()) {
        push_message(io.err, "envsubst", "unsupported operand");
        step = NativeStep::finished(2);
        return;
    }
    if (auto s = command_read_stdin(invocation, io)) {
        step = *s;
        return;
    }
    std::string storage;
    const std::string_view text = valid_utf8_view(io.in, storage);
    const auto env = exported_environment(invocation);
    // Kept separate from io.out, so running out of output budget midway leaves no partial text
    // there.
    std::string result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t dollar = text.find('$', i);
        if (dollar == std::string_view::npos) {
            result.append(text.substr(i));
            break;
        }
        result.append(text.substr(i, dollar - i));
        // A reference is $NAME or ${NAME}, the name starting with a letter or "_"; anything else
        // ($5, ${}, ${A:-x}, an unclosed brace) is text and stays as written.
        std::size_t p = dollar + 1;
        const bool braced = p < text.size() && text[p] == '{';
        if (braced) ++p;
        const std::size_t name_start = p;
        if (p < text.size() && is_name_start(text[p]))
            while (p < text.size() && is_name_byte(text[p])) ++p;
        // For `${AB}c` the name starts at offset 2 and p stops at 4, on the closing brace;
        // stepping past it makes copying resume at `c`.
        const std::string_view name = text.substr(name_start, p - name_start);
        // Only the dollar sign is written and the scan resumes right after it, so a later
        // reference is still found: in `$$HOME` the first dollar is text and `$HOME` is replaced.
        if (name.empty() || (braced && (p >= text.size() || text[p] != '}'))) {
            result += '$';
            i = dollar + 1;
            continue;
        }
        if (braced) ++p;
        // A name that is not in the environment adds nothing: `a${X}b` becomes `ab` when X is not
        // exported.
        if (auto it = env.find(name); it != env.end()) {
            // A short reference to a long value: the result can grow far beyond the input.
            if (!command_output_fits(invocation.sys, io.out, sat_add(result.size(), it->second.size()))) {
                step = NativeStep::finished(invocation.sys.exhausted_status());
                return;
            }
            result.append(it->second);
        }
        // Continues in the input after the reference. The inserted value is never scanned, so a
        // dollar sign inside it stays text.
        i = p;
    }
    io.out += result;
    step = NativeStep::finished(0);
}

}  // namespace tw
