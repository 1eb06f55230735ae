// cmp: byte equality of two files.
#include <fmt/format.h>

#include "base/sat.h"
#include "commands/diff/diff_commands.h"
#include "commands/util/io.h"
#include "commands/util/options.h"
#include "kernel/syscalls.h"

namespace tw {

// Returns 0 for equal contents, 1 for different ones and 2 for bad options, missing operands or a
// file that cannot be read.
std::int32_t cmp_command(NativeInvocation& invocation, CommandIo& io) {
    const CommandArgs args = CommandArgs::parse(invocation.args);
    static constexpr LongFlag kLong[] = {{"quiet", 's'}, {"silent", 's'}};
    auto long_flags = long_option_flags(args, kLong);
    if (!long_flags) {
        push_message(io.err, "cmp", long_flags.error());
        return 2;
    }
    // Both long options map to s, so any accepted long flag means silent. That mutes only the
    // report of a difference; read errors are still printed.
    const bool silent = args.has_flag('s') || !long_flags->empty();
    if (args.operands.size() < 2) return 2;
    Syscalls& sys = invocation.sys;
    Bytes contents[2];
    for (int i = 0; i < 2; ++i) {
        // "-" is the standard input (empty the second time).
        if (args.operands[i] == "-") {
            if (i == 0 || args.operands[0] != "-") contents[i] = io.in;
            continue;
        }
        auto bytes = command_read_file(sys, args.operands[i]);
        if (!bytes) {
            push_message(io.err, "cmp", fmt::format("{}: {}", args.operands[i], error_text(bytes.error())));
            return 2;
        }
        contents[i] = std::move(*bytes);
    }
    // Reading and comparing the two: a unit a byte.
    if (!sys.charge_cpu(sat_add(contents[0].size(), contents[1].size()))) return sys.exhausted_status();
    if (contents[0] == contents[1]) return 0;
    if (!silent) push_line(io.err, fmt::format("{} {} differ", args.operands[0], args.operands[1]));
    return 1;
}

// Runs the comparison only when command_await_dash_stdin returns false. On true it leaves step as
// that call set it, and nothing is compared on this call.
void cmp_stdin_command(NativeStep& step, NativeInvocation& invocation, CommandIo& io) {
    if (command_await_dash_stdin(step, invocation, io)) return;
    step = NativeStep::finished(cmp_command(invocation, io));
}

}  // namespace tw
