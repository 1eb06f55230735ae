/*
 * Implements the helpers that commands with file operands share: refusing options, building paths,
 * wording errors and charging CPU work. The functions keep no state of their own; messages are
 * appended to the caller's error buffer, and ending the command is left to the caller.
 */
#include "commands/util/file_command.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "commands/util/io.h"
#include "commands/util/options.h"
#include "kernel/syscalls.h"
#include "kernel/vfs_path.h"

namespace tw {

bool report_unimplemented_option(std::string_view command, std::span<const char32_t> flags,
                                 std::string_view allowed,
                                 std::span<const std::pair<std::string_view, std::string_view>> long_options,
                                 Bytes& err) {
    for (char32_t flag : flags) {
        // The range test must come before the cast, which keeps just the low byte: U+0163 would
        // otherwise turn into 'c' and pass as an allowed letter.
        if (flag < 0x80 && allowed.find(static_cast<char>(flag)) != std::string_view::npos) continue;
        std::string letter;
        utf8_append(letter, flag);
        push_message(err, command, fmt::format("unimplemented option '-{}'", letter));
        return true;
    }
    // There is no list of allowed long options, so a single one is enough to refuse.
    if (!long_options.empty()) {
        push_message(err, command, fmt::format("unimplemented option '--{}'", long_options.front().first));
        return true;
    }
    return false;
}

bool report_unimplemented_option(std::string_view command, const CommandArgs& args, std::string_view allowed,
                                 Bytes& err) {
    return report_unimplemented_option(command, args.flags, allowed, args.long_options, err);
}

std::string operand_path(Syscalls& sys, std::string_view operand) {
    return path_join_normalize(sys.getcwd(), operand);
}

Result<FileStat, SyscallError> stat_operand(Syscalls& sys, std::string_view operand, bool follow) {
    return sys.stat(sys.getcwd(), operand, follow);
}

// Both trims stop at one character, so "/" survives as the root; "dir//" and "a/b/" give "dir/b".
std::string target_in_directory(std::string_view directory, std::string_view source) {
    while (directory.size() > 1 && directory.back() == '/') directory.remove_suffix(1);
    while (source.size() > 1 && source.back() == '/') source.remove_suffix(1);
    const std::string_view name = vfs_file_name(source);
    // The general form would give "//NAME" for the root.
    if (directory == "/") return fmt::format("/{}", name);
    return fmt::format("{}/{}", directory, name);
}

// The result is a view into `operand` and is valid no longer than its text. For "a/b//" the last
// non-slash is at index 2, the trimmed text is "a/b", and the part after its slash is "b".
std::string_view last_component(std::string_view operand) {
    const std::size_t end = operand.find_last_not_of('/');
    // Reached for an empty operand or one made of slashes alone.
    if (end == std::string_view::npos) return {};
    const std::string_view trimmed = operand.substr(0, end + 1);
    const std::size_t slash = trimmed.rfind('/');
    return slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
}

void push_empty_operand(Bytes& err, std::string_view command, std::string_view verb) {
    // The error text is written out here because no system call has failed that could supply it.
    push_message(err, command, fmt::format("cannot {} '': No such file or directory", verb));
}

void push_cannot(Bytes& err, std::string_view command, std::string_view verb, std::string_view operand,
                 const SyscallError& error) {
    push_message(err, command, fmt::format("cannot {} '{}': {}", verb, operand, error_text(error)));
}

void push_failure(Bytes& err, std::string_view command, const SyscallError& error) {
    push_message(err, command, error_text(error));
}

// An empty result means go on; a value means stop with that status.
std::optional<std::int32_t> charge_work(Syscalls& sys, std::uint64_t units) {
    if (sys.charge_cpu(units)) return std::nullopt;
    return sys.exhausted_status();
}

}  // namespace tw
