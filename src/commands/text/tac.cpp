/*
 * Writes the lines of its input last to first, once the whole input has been gathered as valid
 * UTF-8. When command_gather_input yields no content, the handler returns and leaves step as it
 * is.
 */
#include <string>
#include <string_view>
#include <vector>

#include "commands/text/line_commands.h"
#include "commands/util/io.h"
#include "kernel/vfs.h"
#include "commands/util/options.h"
#include "commands/util/text.h"

namespace tw {

void tac_command(NativeStep& step, NativeInvocation& invocation, CommandIo& io) {
    const CommandArgs args = CommandArgs::parse(invocation.args);
    if (auto long_flags = long_option_flags(args, {}); !long_flags) {
        push_message(io.err, "tac", long_flags.error());
        step = NativeStep::finished(1);
        return;
    }
    LentBytes contents;
    const auto content = command_gather_input(step, invocation, io, args.operands, "tac", contents, '\n');
    if (!content) return;
    // Must outlive the loop below, since text and the line views cut from it may point here.
    std::string storage;
    const std::string_view text = valid_utf8_view(*content, storage);
    const std::vector<std::string_view> lines = split_lines(text);
    io.out.reserve(io.out.size() + text.size() + 1);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) push_line(io.out, *it);
    step = NativeStep::finished(0);
}

}  // namespace tw
