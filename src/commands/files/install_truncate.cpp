// install and truncate: write whole files with a chosen mode or a chosen size.
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/sat.h"
#include "commands/files/file_commands.h"
#include "commands/util/file_command.h"
#include "commands/util/io.h"
#include "commands/util/text.h"
#include "kernel/syscalls.h"
#include "kernel/vfs_path.h"

namespace tw {
namespace {

// Implements two commands that parse and check their arguments in full before they touch the file
// system, then work through the operands one at a time. An ordinary failure on one operand is
// reported, recorded in the status and followed by the next operand, while a refused CPU or memory
// charge ends the run with the exhausted status. File contents move whole: they are read into one
// buffer and handed to a single write. The mode text goes through install_mode, which rejects what
// apply_mode would skip, and the size text through parse_truncate_size, whose result is then
// applied to each file's own current size.
constexpr std::uint64_t kMaxInstallReadBytes = 67108864;

// The mode of an install mode text: octal, or symbolic clauses of r, w and x applied to 0o755.
std::optional<std::uint32_t> install_mode(std::optional<std::string_view> text) {
    // Without a mode option the result is 0755, so a caller that gets no value back knows that a
    // text was given and rejected.
    if (!text) return 0755u;
    if (text->empty()) return std::nullopt;
    // A text made only of octal digits is a number. One too large for 32 bits is rejected, and
    // bits above 07777 are dropped, so "10755" gives 0755.
    if (text->find_first_not_of("01234567") == std::string_view::npos) {
        std::uint32_t value = 0;
        const auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value, 8);
        if (ec != std::errc{} || ptr != text->data() + text->size()) return std::nullopt;
        return value & 07777u;
    }
    std::size_t start = 0;
    // This loop only validates. The bound includes the end of the text so that a trailing comma
    // yields one last empty clause, which has no operator and is rejected: "u+x," is invalid here
    // although apply_mode would skip the empty part.
    while (start <= text->size()) {
        const std::size_t end = std::min(text->find(',', start), text->size());
        const std::string_view clause = text->substr(start, end - start);
        start = end + 1;
        const std::size_t op = clause.find_first_of("+-=");
        if (op == std::string_view::npos) return std::nullopt;
        // An empty class list passes this test, and apply_mode then reads it as all three classes.
        if (clause.substr(0, op).find_first_not_of("agou") != std::string_view::npos) return std::nullopt;
        const std::string_view letters = clause.substr(op + 1);
        // At least one letter is required, so "go=" is rejected. A second operator in the clause
        // also fails here, because in "u+r-w" the text after the first operator is "r-w".
        if (letters.empty() || letters.find_first_not_of("rwx") != std::string_view::npos) return std::nullopt;
    }
    // The clauses start from 0755 and not from the mode of an existing target. With "u=rw,go-x"
    // the first clause gives 0655 and the second 0644.
    return apply_mode(*text, 0755);
}

// Separates the failure that must end the whole command from those that are reported for one
// operand.
bool is_exhausted(const SyscallError& error) { return error.kind == SyscallError::Kind::ResourceExhausted; }

// Makes each directory through mkdir_all and then sets the mode on the operand path itself; no
// mode is passed for parents created along the way. Directories finished before a failure stay in
// place.
std::int32_t install_directories(Syscalls& sys, std::span<const std::string_view> operands, std::uint32_t mode,
                                 Bytes& err) {
    if (operands.empty()) {
        push_message(err, "install", "missing operand");
        return kFileStatusFailed;
    }
    const std::string cwd = sys.getcwd();
    std::int32_t status = kFileStatusOk;
    for (std::string_view operand : operands) {
        // One unit is charged before each operand, so a refused charge stops the run before that
        // directory is made.
        if (!sys.charge_cpu(1)) return sys.exhausted_status();
        auto made = sys.mkdir_all(cwd, operand);
        // The chmod runs only if the directory step succeeded, and its result replaces the earlier
        // one, so a failure of either step reaches the same check below.
        if (made) made = sys.chmod(cwd, operand, mode);
        if (!made) {
            if (is_exhausted(made.error())) return sys.exhausted_status();
            push_cannot(err, "install", "create directory", operand, made.error());
            status = kFileStatusFailed;
        }
    }
    return status;
}

}  // namespace

std::int32_t install_command(NativeInvocation& invocation, CommandIo& io) {
    const auto args = invocation.args;
    bool leading = false;
    bool directory = false;
    std::optional<std::string_view> mode_text;
    std::vector<std::string_view> operands;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Advances the loop index past the value, so the mode is not seen again as an operand. It
        // returns false when the option is the last argument.
        auto take_mode = [&]() -> bool {
            if (i + 1 == args.size()) return false;
            mode_text = args[++i];
            return true;
        };
        // A lone "-" is an operand, and after "--" everything is.
        if (options_done || arg == "-" || !arg.starts_with('-')) {
            operands.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "-D") {
            leading = true;
        } else if (arg == "-d" || arg == "--directory") {
            directory = true;
        } else if (arg == "-Dm" || arg == "-m" || arg == "--mode") {
            if (arg == "-Dm") leading = true;
            if (!take_mode()) {
                push_message(io.err, "install", "option requires an argument -- 'm'");
                return kFileStatusUsage;
            }
        } else if (arg.starts_with("-Dm")) {
            // The exact "-Dm" was matched earlier, so text is left after the prefix here: "-Dm644"
            // sets the mode text to "644".
            leading = true;
            mode_text = arg.substr(3);
        } else if (arg.starts_with("--mode=")) {
            mode_text = arg.substr(7);
        } else if (arg.starts_with("-m")) {
            mode_text = arg.substr(2);
        } else {
            push_message(io.err, "install", fmt::format("unimplemented option '{}'", arg));
            return kFileStatusUsage;
        }
    }
    if (leading && directory) {
        push_message(io.err, "install", "options '-D' and '-d' cannot be combined");
        return kFileStatusUsage;
    }
    // The mode is checked before anything is created, and the same value serves both directories
    // and files.
    const auto mode = install_mode(mode_text);
    if (!mode) {
        // mode_text holds a value here, since a missing text would have produced 0755.
        push_message(io.err, "install", fmt::format("invalid mode '{}'", *mode_text));
        return kFileStatusFailed;
    }
    Syscalls& sys = invocation.sys;
    if (directory) return install_directories(sys, operands, *mode, io.err);
    if (operands.size() < 2) {
        push_message(io.err, "install", "missing destination file operand");
        return kFileStatusFailed;
    }
    const std::string cwd = sys.getcwd();
    const std::string_view destination = operands.back();
    auto dest_stat = sys.stat(cwd, destination, true);
    // An empty destination is never taken for a directory. It stays an empty target and is
    // reported in the loop below.
    const bool into_directory = !destination.empty() && dest_stat && stat_is_directory(*dest_stat);
    const auto sources = std::span(operands).first(operands.size() - 1);
    // Several sources written to one file would overwrite each other, so they need an existing
    // directory as the target. With -D only a single source is accepted.
    if (sources.size() > 1 && (!into_directory || leading)) {
        push_message(io.err, "install", fmt::format("target '{}' is not a directory", destination));
        return kFileStatusFailed;
    }
    // The read limit is the smaller of the memory limit and the fixed cap, and it applies to each
    // source separately.
    const std::uint64_t limit = std::min(sys.limits().memory, kMaxInstallReadBytes);
    std::int32_t status = kFileStatusOk;
    for (std::string_view source : sources) {
        const std::string target = into_directory ? target_in_directory(destination, source) : std::string(destination);
        if (source.empty() || target.empty()) {
            push_empty_operand(io.err, "install", source.empty() ? "stat" : "create regular file");
            status = kFileStatusFailed;
            continue;
        }
        auto content = sys.read_file(cwd, source, limit);
        if (!content) {
            push_cannot(io.err, "install", "stat", source, content.error());
            status = kFileStatusFailed;
            continue;
        }
        // The cost is one unit per byte read. It has to be taken before the write, because the
        // content is moved away there.
        if (!sys.charge_cpu(content->size())) return sys.exhausted_status();
        Result<void, SyscallError> written;
        if (!leading) {
            written = sys.write_file_mode(cwd, target, std::move(*content), *mode);
            // The mode is set again once the write has succeeded, so the target ends with the
            // requested bits whatever the write did with them.
            if (written) written = sys.chmod(cwd, target, *mode);
        } else {
            // The -D path is made absolute first, so the directory check and the write both work
            // on the same normalized path from "/".
            const std::string absolute = path_join_normalize(cwd, target);
            // An existing directory at the target is turned into an error here, before any write
            // is attempted, and is then reported like a failed write.
            if (auto st = sys.stat("/", absolute, true); st && stat_is_directory(*st))
                written = std::unexpected(SyscallError::is_directory());
            else
                written = sys.write_file("/", absolute, std::move(*content), *mode);
        }
        if (!written) {
            if (is_exhausted(written.error())) return sys.exhausted_status();
            push_cannot(io.err, "install", "create regular file", target, written.error());
            status = kFileStatusFailed;
        }
    }
    return status;
}

namespace {

// How the parsed number relates to the current size: it replaces it, is added to it or is taken
// from it.
enum class SizeAdjust : std::uint8_t { Set, Extend, Reduce };

// bytes is a magnitude without sign; the direction is held in adjust alone.
struct TruncateSize {
    SizeAdjust adjust = SizeAdjust::Set;
    std::uint64_t bytes = 0;
};

// Splits the text into sign, digits and suffix. "+2K" becomes Extend with 2048 and "-1KB" becomes
// Reduce with 1000.
std::optional<TruncateSize> parse_truncate_size(std::string_view text) {
    TruncateSize size;
    if (text.starts_with('+')) size.adjust = SizeAdjust::Extend, text.remove_prefix(1);
    else if (text.starts_with('-')) size.adjust = SizeAdjust::Reduce, text.remove_prefix(1);
    // Rejects an empty text as well as a lone sign.
    if (text.empty()) return std::nullopt;
    std::size_t letters = text.size();
    // Walks back over the trailing letters to find where the number ends; for "10MiB" it stops
    // after "10".
    while (letters > 0 && ((text[letters - 1] >= 'a' && text[letters - 1] <= 'z') ||
                           (text[letters - 1] >= 'A' && text[letters - 1] <= 'Z')))
        --letters;
    const std::string_view suffix = text.substr(letters);
    const auto number = parse_decimal_u64(text.substr(0, letters));
    if (!number) return std::nullopt;
    // Names match exactly and by case, so "k" is rejected. The single letters and the "iB" forms
    // are powers of 1024, the plain "B" forms powers of 1000, and the empty name covers a number
    // without suffix.
    static constexpr std::pair<std::string_view, std::uint64_t> kSuffixes[] = {
        {"", 1},          {"K", 1024},        {"KiB", 1024},      {"M", 1048576},     {"MiB", 1048576},
        {"G", 1073741824}, {"GiB", 1073741824}, {"KB", 1000},       {"MB", 1000000},    {"GB", 1000000000},
    };
    for (const auto& [name, multiplier] : kSuffixes) {
        if (name != suffix) continue;
        // A product beyond 64 bits is rejected and does not wrap: "17179869184G" is exactly 2 to
        // the 64th and fails.
        if (__builtin_mul_overflow(*number, multiplier, &size.bytes)) return std::nullopt;
        return size;
    }
    return std::nullopt;
}

}  // namespace

std::int32_t truncate_command(NativeInvocation& invocation, CommandIo& io) {
    const auto args = invocation.args;
    bool no_create = false;
    std::optional<std::string_view> size_text;
    std::vector<std::string_view> files;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (options_done || arg == "-" || !arg.starts_with('-')) {
            files.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "-c" || arg == "--no-create") {
            no_create = true;
        } else if (arg == "-s" || arg == "--size") {
            if (i + 1 == args.size()) {
                push_message(io.err, "truncate", "option requires an argument -- 's'");
                return kFileStatusUsage;
            }
            // The next argument is taken as the size even if it begins with a dash, so "-s -5"
            // means five bytes less.
            size_text = args[++i];
        } else if (arg.starts_with("--size=")) {
            size_text = arg.substr(7);
        } else if (arg.starts_with("-s")) {
            size_text = arg.substr(2);
        } else {
            push_message(io.err, "truncate", fmt::format("unimplemented option '{}'", arg));
            return kFileStatusUsage;
        }
    }
    if (!size_text) {
        push_message(io.err, "truncate", "missing operand");
        return kFileStatusFailed;
    }
    // The size is parsed once, so a bad one fails before any file is changed.
    const auto size = parse_truncate_size(*size_text);
    if (!size) {
        push_message(io.err, "truncate", fmt::format("invalid number: '{}'", *size_text));
        return kFileStatusFailed;
    }
    if (files.empty()) {
        push_message(io.err, "truncate", "missing file operand");
        return kFileStatusFailed;
    }
    Syscalls& sys = invocation.sys;
    const std::string cwd = sys.getcwd();
    std::int32_t status = kFileStatusOk;
    for (std::string_view file : files) {
        // These values stand for a file that does not exist yet: size zero, and the mode it will
        // be created with.
        std::uint64_t current = 0;
        std::uint32_t mode = 0666;
        bool exists = false;
        if (auto st = sys.stat(cwd, file, true)) {
            // Only regular files that are not native can be resized; others are reported and left
            // as they are.
            if (!stat_is_regular(*st) || st->is_native) {
                push_message(io.err, "truncate", fmt::format("cannot open '{}': Not a file", file));
                status = kFileStatusFailed;
                continue;
            }
            current = st->size;
            mode = st->mode;
            exists = true;
        } else if (no_create) {
            // With -c a file that cannot be found is passed over silently and does not affect the
            // status.
            continue;
        }
        std::uint64_t wanted = size->bytes;
        if (size->adjust == SizeAdjust::Extend) {
            // The sum depends on each file's size, so overflow is tested per file and fails only
            // that file.
            if (__builtin_add_overflow(current, size->bytes, &wanted)) {
                push_message(io.err, "truncate", fmt::format("invalid number: '{}'", *size_text));
                status = kFileStatusFailed;
                continue;
            }
        } else if (size->adjust == SizeAdjust::Reduce) {
            // Reducing stops at zero: 100 bytes less 4096 gives an empty file.
            wanted = sat_sub(current, size->bytes);
        }
        // The buffer holds the old content first and the new size afterwards, so the larger of the
        // two is charged.
        const std::uint64_t held = std::max(current, wanted);
        // Only growth costs CPU: going from 100 to 4096 bytes costs 3996 units, and shrinking
        // costs none.
        if (!sys.charge_cpu(sat_sub(wanted, current))) return sys.exhausted_status();
        // The charge comes before the buffer is filled. From here on, every path that goes on to
        // the next file must release the same amount.
        if (!sys.charge_memory(held)) return sys.exhausted_status();
        Bytes content;
        if (exists) {
            auto read = sys.read_file(cwd, file, current);
            if (!read) {
                sys.release_memory(held);
                push_cannot(io.err, "truncate", "open", file, read.error());
                status = kFileStatusFailed;
                continue;
            }
            content = std::move(*read);
        }
        // Cuts off the tail when shrinking and fills with zero bytes when growing; a new file
        // starts from an empty buffer.
        content.resize(wanted, '\0');
        auto written = sys.write_file_mode(cwd, file, std::move(content), mode);
        // The release stands before the result check so that it happens on success and failure
        // alike.
        sys.release_memory(held);
        if (!written) {
            push_cannot(io.err, "truncate", "open", file, written.error());
            status = kFileStatusFailed;
        }
    }
    return status;
}

}  // namespace tw
