#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "commands/text/layout_commands.h"
#include "commands/text/text_lines.h"
#include "commands/util/io.h"
#include "commands/util/options.h"
#include "commands/util/text.h"
#include "kernel/syscalls.h"

namespace tw {

namespace {

struct CommArgs {
    bool show[3] = {true, true, true};
    std::vector<std::string_view> operands;
    std::optional<std::string> unknown;  // the first long option comm does not know
};

// comm's own reading of its arguments: any argument of two or more characters that begins with a
// dash (before "--") is a cluster of option letters, so "-12" suppresses columns 1 and 2 (the
// general splitter would take it for a negative number). Letters other than 1, 2 and 3 are
// ignored; of the long options only --check-order and --nocheck-order are known (and change
// nothing here).
CommArgs parse_comm_args(std::span<const std::string> args) {
    CommArgs parsed;
    bool ended = false;
    for (const std::string& arg : args) {
        const std::string_view a = arg;
        if (ended || a.size() < 2 || a[0] != '-') {
            parsed.operands.push_back(a);
        } else if (a == "--") {
            ended = true;
        } else if (a[1] != '-') {
            for (char c : a.substr(1))
                if (c >= '1' && c <= '3') parsed.show[c - '1'] = false;
        } else if (!parsed.unknown) {
            const std::string_view name = a.substr(2, a.find('=') == std::string_view::npos ? a.npos : a.find('=') - 2);
            const bool known = !name.empty() && (std::string_view("check-order").starts_with(name) ||
                                                 std::string_view("nocheck-order").starts_with(name));
            if (!known) parsed.unknown = std::string(name);
        }
    }
    return parsed;
}

}  // namespace

// Compares two line lists in one merge: lines only in the first (column 1), only in the second
// (column 2), in both (column 3). Each shown column is indented by one tab per shown column
// before it.
void comm_command(NativeStep& step, NativeInvocation& invocation, CommandIo& io) {
    const CommArgs args = parse_comm_args(invocation.args);
    if (args.unknown) {
        push_message(io.err, "comm", "unrecognized option '--" + *args.unknown + "'");
        step = NativeStep::finished(1);
        return;
    }
    if (args.operands.size() < 2) {
        push_message(io.err, "comm", "missing operand");
        step = NativeStep::finished(1);
        return;
    }
    const std::string_view operands[2] = {args.operands[0], args.operands[1]};
    if (command_await_stdin(step, invocation, io, operands)) return;
    // The lines are views into the two texts: one merge over them needs no copy of each line.
    std::string texts[2];
    std::vector<std::string_view> lists[2];
    for (int k = 0; k < 2; ++k) {
        LentBytes storage;
        const auto contents = command_gather_input(step, invocation, io, std::span(&operands[k], 1), "comm", storage);
        if (!contents) return;
        texts[k] = utf8_lossy(*contents);
        lists[k] = split_lines(texts[k]);
    }
    std::string prefix[3];
    for (int c = 1; c < 3; ++c) prefix[c] = prefix[c - 1] + (args.show[c - 1] ? "\t" : "");
    const auto write = [&](int column, std::string_view line) {
        if (!args.show[column]) return;
        io.out += prefix[column];
        push_line(io.out, line);
    };
    const auto& a = lists[0];
    const auto& b = lists[1];
    std::size_t i = 0, j = 0;
    while (i < a.size()) {
        if (j < b.size() && !(a[i] < b[j])) {
            if (b[j] < a[i]) {
                write(1, b[j++]);
            } else {
                write(2, a[i]);
                ++i, ++j;
            }
        } else {
            write(0, a[i++]);
        }
    }
    while (j < b.size()) write(1, b[j++]);
    step = NativeStep::finished(0);
}

}  // namespace tw
