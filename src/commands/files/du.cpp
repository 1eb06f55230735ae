// du: space of files and trees, walked depth first with an explicit stack of frames.
#include <deque>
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
#include "kernel/tree_work.h"

namespace tw {
namespace {

// Settings in effect after the last argument. The unit is simply the last one given, but apparent
// stays set: "-b -h" shows apparent sizes in human form.
struct DuOptions {
    bool all = false;
    bool summarize = false;
    bool total = false;
    bool apparent = false;
    DuUnit unit = DuUnit::Kib;
    std::optional<std::uint64_t> max_depth;
};

Result<std::uint64_t, std::string> parse_max_depth(std::string_view text) {
    if (auto value = parse_decimal_u64(text)) return *value;
    return std::unexpected(fmt::format("invalid maximum depth '{}'", text));
}

// The options and operands, or the message after "du: ".
Result<DuOptions, std::string> parse_du_options(std::span<const std::string> args,
                                                std::vector<std::string_view>& operands) {
    // The operands are views into args, so the argument strings must outlive them. On an error the
    // list may be partly filled, and du_command returns without using it.
    DuOptions o;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument count as operands, as does whatever follows "--".
        if (options_done || arg.size() < 2 || !arg.starts_with('-')) {
            operands.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg.starts_with("--")) {
            const std::string_view body = std::string_view(arg).substr(2);
            if (body == "all") o.all = true;
            else if (body == "summarize") o.summarize = true;
            else if (body == "total") o.total = true;
            else if (body == "apparent-size") o.apparent = true;
            else if (body == "bytes") o.apparent = true, o.unit = DuUnit::Bytes;
            else if (body == "human-readable") o.unit = DuUnit::Human;
            else if (body.starts_with("max-depth=")) {
                auto depth = parse_max_depth(body.substr(10));
                if (!depth) return std::unexpected(std::move(depth.error()));
                o.max_depth = *depth;
            } else {
                return std::unexpected(fmt::format("unrecognized option '{}'", arg));
            }
        } else {
            for (std::size_t k = 1; k < arg.size(); ++k) {
                switch (arg[k]) {
                case 'a': o.all = true; break;
                case 'b': o.apparent = true, o.unit = DuUnit::Bytes; break;
                case 'c': o.total = true; break;
                case 'h': o.unit = DuUnit::Human; break;
                case 'k': o.unit = DuUnit::Kib; break;
                case 's': o.summarize = true; break;
                // The value is the rest of the cluster, or else the next argument: "-ad2" and "-a
                // -d 2" mean the same.
                case 'd': {
                    std::string_view value;
                    if (k + 1 < arg.size()) value = std::string_view(arg).substr(k + 1);
                    else if (i + 1 < args.size()) value = args[++i];
                    else return std::unexpected(std::string("option requires an argument -- 'd'"));
                    auto depth = parse_max_depth(value);
                    if (!depth) return std::unexpected(std::move(depth.error()));
                    o.max_depth = *depth;
                    // Ends the cluster loop, since the remaining characters were the number and
                    // not further letters.
                    k = arg.size();
                    break;
                }
                default: return std::unexpected(fmt::format("invalid option -- '{}'", arg[k]));
                }
            }
        }
    }
    // Checked after the loop because the two options may come in either order.
    if (o.summarize && o.all) return std::unexpected(std::string("cannot both summarize and show all entries"));
    return o;
}

// Either the length of the content or the space of its blocks: a file of 5 bytes in 8 blocks
// counts as 5 or as 4096.
std::uint64_t node_size(const FileStat& st, bool apparent) { return apparent ? st.size : sat_mul(st.blocks, 512); }

// One directory being walked.
struct DuFrame {
    std::string path;
    // Entries still to be visited. An empty queue means the directory is complete.
    std::deque<std::string> names;
    // Zero for the operand itself and one more for each level below it.
    std::uint64_t depth = 0;
    // Starts as the directory's own size and grows by its files and its finished subdirectories.
    std::uint64_t size = 0;
};

// Gives the bare description of a file error, as the caller's message already quotes the operand.
std::string plain_description(const SyscallError& error) {
    if (const VfsError* e = error.vfs_error()) return std::string(VfsError::description(e->kind));
    return error_text(error);
}

}  // namespace

// Rounds up in the scaled units, so a non-empty size does not show as zero: 1025 bytes are 2 in
// Kib. In human form 1536 gives "1.5K" and 10240 gives "10K".
std::string format_du_size(std::uint64_t bytes, DuUnit unit) {
    if (unit == DuUnit::Bytes) return fmt::format("{}", bytes);
    if (unit == DuUnit::Kib) return fmt::format("{}", bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0));
    if (bytes < 1024) return fmt::format("{}", bytes);
    static constexpr char kSuffixes[] = {'K', 'M', 'G', 'T', 'P', 'E'};
    std::uint64_t scale = 1024;
    for (std::size_t i = 0; i < std::size(kSuffixes); ++i) {
        const bool last = i + 1 == std::size(kSuffixes);
        const std::uint64_t next = sat_mul(scale, 1024);
        // Takes the first suffix whose next step is larger than the size. The last suffix has to
        // be taken whatever the size, as next may have saturated.
        if (next > bytes || last) {
            // Ten times a large 64-bit size would overflow, hence the 128-bit product.
            const unsigned __int128 scaled = static_cast<unsigned __int128>(bytes) * 10;
            const auto tenths = static_cast<std::uint64_t>(scaled / scale + (scaled % scale != 0 ? 1 : 0));
            if (tenths < 100) return fmt::format("{}.{}{}", tenths / 10, tenths % 10, kSuffixes[i]);
            const std::uint64_t whole = bytes / scale + (bytes % scale != 0 ? 1 : 0);
            // Rounding up can reach 1024, which belongs to the next suffix: 1047553 bytes round to
            // 1024K, so the loop goes on and gives "1.0M".
            if (whole <= 1023 || last) return fmt::format("{}{}", whole, kSuffixes[i]);
        }
        scale = next;
    }
    return fmt::format("{}", bytes);
}

// Walks each operand with its own stack, so depth is limited by memory and not by the call stack.
// Sizes flow upwards: a directory is printed when its queue is empty, and its sum is then added to
// its parent, or to the grand total for an operand.
std::int32_t du_command(NativeInvocation& invocation, CommandIo& io) {
    std::vector<std::string_view> operands;
    auto parsed = parse_du_options(invocation.args, operands);
    if (!parsed) {
        push_message(io.err, "du", parsed.error());
        return kFileStatusFailed;
    }
    const DuOptions& o = *parsed;
    if (operands.empty()) operands.push_back(".");
    Syscalls& sys = invocation.sys;
    const std::string cwd = sys.getcwd();
    std::int32_t status = kFileStatusOk;
    std::uint64_t grand_total = 0;
    auto within_depth = [&](std::uint64_t depth) { return !o.max_depth || depth <= *o.max_depth; };
    auto print = [&](std::uint64_t size, std::string_view path) {
        push_line(io.out, fmt::format("{}\t{}", format_du_size(size, o.unit), path));
    };
    // On failure the queue is empty and the status is set. The directory is still finished in the
    // usual way and counts with its own size.
    auto read_names = [&](std::string_view path) {
        auto names = sys.read_dir(cwd, path);
        if (names) return std::deque<std::string>(std::make_move_iterator(names->begin()),
                                                  std::make_move_iterator(names->end()));
        push_message(io.err, "du", fmt::format("cannot read directory '{}': {}", path, error_text(names.error())));
        status = kFileStatusFailed;
        return std::deque<std::string>{};
    };

    for (std::string_view operand : operands) {
        auto st = sys.stat(cwd, operand, false);
        if (!st) {
            push_message(io.err, "du", fmt::format("cannot access '{}': {}", operand, plain_description(st.error())));
            status = kFileStatusFailed;
            continue;
        }
        // A file named as an operand is printed whatever -s, -a or the depth limit say, since
        // those govern what lies below an operand.
        if (!stat_is_directory(*st)) {
            const std::uint64_t size = node_size(*st, o.apparent);
            grand_total = sat_add(grand_total, size);
            print(size, operand);
            continue;
        }
        std::vector<DuFrame> stack;
        stack.push_back({std::string(operand), read_names(operand), 0, node_size(*st, o.apparent)});
        while (!stack.empty()) {
            // This reference is valid only until the stack changes. The pop and the push below are
            // both followed by continue, so it is not used afterwards.
            DuFrame& top = stack.back();
            if (top.names.empty()) {
                // Moved out before the pop, because the path and size are still needed for
                // printing and adding.
                DuFrame done = std::move(top);
                stack.pop_back();
                // The depth limit affects printing alone. Deeper directories are still walked, and
                // their sizes reach the parents. With -s the limit is not looked at.
                if (o.summarize ? done.depth == 0 : within_depth(done.depth)) print(done.size, done.path);
                // Example: a subdirectory of 4096 holding a file of 4096 finishes with 8192, and a
                // parent of 4096 then stands at 12288.
                if (stack.empty()) grand_total = sat_add(grand_total, done.size);
                else stack.back().size = sat_add(stack.back().size, done.size);
                continue;
            }
            const std::string name = std::move(top.names.front());
            top.names.pop_front();
            // Charged per entry before its stat. A refusal ends the whole command at once, without
            // the grand total.
            if (!sys.charge_cpu(kTreeEntryWalkWork)) return sys.exhausted_status();
            // The child path is built on the operand as typed, so printed paths keep its spelling.
            const std::string child = target_in_directory(top.path, name);
            auto child_stat = sys.stat(cwd, child, false);
            if (!child_stat) continue;
            const std::uint64_t depth = top.depth + 1;
            const std::uint64_t size = node_size(*child_stat, o.apparent);
            if (stat_is_directory(*child_stat)) {
                auto names = read_names(child);
                // Pushing the child suspends this directory. Its remaining names wait in its frame
                // until the child is finished, which makes the walk depth first.
                stack.push_back({child, std::move(names), depth, size});
                continue;
            }
            // The file's size is added whether or not the file is printed.
            top.size = sat_add(top.size, size);
            if (!o.summarize && o.all && within_depth(depth)) print(size, child);
        }
    }
    if (o.total) print(grand_total, "total");
    return status;
}

}  // namespace tw
