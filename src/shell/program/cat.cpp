// cat: the operands' bytes in order, optionally with numbered lines. Each step first finishes
// writing what an earlier step produced (output, then diagnostics), then reads one chunk.
#include <fmt/format.h>

#include "base/sat.h"
#include "kernel/syscalls.h"
#include "shell/program/program.h"

namespace tw {
namespace {

// Drops the current input, which is what sends step_cat's loop on to the next operand. Standard
// input is only forgotten, not closed, since cat did not open it; a failed close of a file sets
// status 1 without a message.
void close_input(program::Cat& state, SyscallContext& sys) {
    if (state.input.kind == ProgramInput::Kind::File && !sys.close(state.input.fd)) state.status = 1;
    state.input = {};
}

// True when `fd` reads the regular file that standard output writes, with bytes still ahead of
// its cursor: copying them would feed the output back into the input until a budget ran out.
bool reads_own_output(SyscallContext& sys, std::int32_t fd) {
    // Comparing inodes rather than names also catches the file under another path; when either
    // descriptor has none, the operand is copied as usual.
    auto in = sys.descriptor_inode(fd);
    auto out = sys.descriptor_inode(1);
    if (!in || !out || *in != *out) return false;
    auto input = sys.descriptor_file_target(fd);
    if (!input || !sys.descriptor_file_target(1)) return false;
    // An input already at its end is let through: with an empty file, cursor 0 is not below size
    // 0, so the copy meets the end and adds nothing.
    auto stat = sys.fstat(fd);
    return stat && input->cursor < stat->size;
}

// The line number and the at-line-start flag live in the state, so numbering carries over chunks
// and operands: a file ending in "a" without a newline, followed by one starting "b\n", gives the
// single numbered line "ab".
void append_numbered(program::Cat& state, BytesView data) {
    Bytes& out = state.out.data;
    if (!state.out.pending()) {
        out.clear();
        state.out.written = 0;
    }
    std::size_t start = 0;
    while (start < data.size()) {
        if (state.at_line_start) {
            fmt::format_to(std::back_inserter(out), "{:>6}\t", state.next_line);
            state.next_line = sat_add(state.next_line, 1);
            state.at_line_start = false;
        }
        const std::size_t newline = data.find('\n', start);
        const std::size_t end = newline == BytesView::npos ? data.size() : newline + 1;
        out.append(data.substr(start, end - start));
        if (newline != BytesView::npos) state.at_line_start = true;
        start = end;
    }
}

}  // namespace

// Only parses: a refused option is stored as a diagnostic with status 2, and step_cat writes it
// and ends before any operand is opened.
ProgramContinuation launch_cat(std::span<const std::string> args) {
    program::Cat state;
    bool options = true;
    for (const std::string& arg : args) {
        if (options && arg == "--") {
            options = false;
            continue;
        }
        if (options && arg.starts_with("--")) {
            state.diagnostics.data = fmt::format("cat: unimplemented option '{}'\n", arg);
            state.status = 2;
            state.end_after_diagnostic = true;
            return ProgramContinuation{std::move(state)};
        }
        // A lone "-" is too short to be an option and falls through to the operands; letters may
        // be grouped, so "-nn" is accepted and "-nx" is refused naming x.
        if (options && arg.size() > 1 && arg[0] == '-') {
            for (char letter : std::string_view(arg).substr(1)) {
                if (letter == 'n') {
                    state.number_lines = true;
                    continue;
                }
                state.diagnostics.data = fmt::format("cat: unimplemented option '-{}'\n", letter);
                state.status = 2;
                state.end_after_diagnostic = true;
                return ProgramContinuation{std::move(state)};
            }
            continue;
        }
        state.operands.push_back(arg);
    }
    if (state.operands.empty()) state.operands.emplace_back("-");
    return ProgramContinuation{std::move(state)};
}

ProgramStep step_cat(program::Cat& state, SyscallContext& sys, std::uint64_t& budget) {
    if (auto step = drain_output(sys, 1, state.out, budget)) return *step;
    if (auto step = drain_output(sys, 2, state.diagnostics, budget)) return *step;
    if (state.end_after_diagnostic) return ProgramStep::finished(state.status);

    while (true) {
        if (state.input.kind == ProgramInput::Kind::None) {
            if (state.next_operand >= state.operands.size()) return ProgramStep::finished(state.status);
            // The index moves on before the open, so an operand that fails is reported once and
            // not tried again.
            const std::string& operand = state.operands[state.next_operand++];
            if (operand == "-" || operand == "/dev/stdin") {
                state.input = {ProgramInput::Kind::Stdin, 0, operand};
            } else {
                auto fd = sys.open(sys.getcwd(), operand, OpenFlags::input());
                if (!fd) {
                    state.diagnostics.append(fmt::format("cat: {}: {}\n", operand, error_text(fd.error())));
                    state.status = 1;
                    if (auto step = drain_output(sys, 2, state.diagnostics, budget)) return *step;
                    continue;
                }
                state.input = {ProgramInput::Kind::File, *fd, operand};
            }
            if (reads_own_output(sys, state.input.fd)) {
                state.diagnostics.append(fmt::format("cat: {}: input file is output file\n", operand));
                state.status = 1;
                close_input(state, sys);
                if (auto step = drain_output(sys, 2, state.diagnostics, budget)) return *step;
                continue;
            }
        }

        // Plain copying reads straight into the output buffer, which keeps its capacity from
        // chunk to chunk; numbering reads into the read's own buffer and rewrites it.
        if (!state.number_lines && !state.out.pending()) {
            state.out.data.clear();
            state.out.written = 0;
        }
        // Numbering lengthens its input: 512 bare newlines become 4096 bytes, eight per line while
        // the numbers fit six digits.
        ProgramRead read = state.number_lines ? program_read(sys, state.input.fd, 512)
                                              : program_read_into(sys, state.input.fd, kProgramStepBytes, state.out.data);
        switch (read.kind) {
            case ProgramRead::Kind::Blocked: return ProgramStep::blocked(std::move(*read.wait));
            case ProgramRead::Kind::Exhausted: return ProgramStep::finished(kExhaustedStatus);
            // A read error gives up this operand only; the next step goes on with the following
            // one, and status 1 stays recorded.
            case ProgramRead::Kind::Failed:
                state.diagnostics.append(fmt::format("cat: {}\n", read.error));
                state.status = 1;
                close_input(state, sys);
                if (auto step = drain_output(sys, 2, state.diagnostics, budget)) return *step;
                return ProgramStep::yield();
            // The continue belongs to the while loop, so the next operand is opened within the
            // same step.
            case ProgramRead::Kind::End: close_input(state, sys); continue;
            case ProgramRead::Kind::Data:
                if (state.number_lines) append_numbered(state, read.data);
                if (auto step = drain_output(sys, 1, state.out, budget)) return *step;
                return ProgramStep::yield();
        }
    }
}

}  // namespace tw
