/*
 * Answers questions about paths under /dev and /proc from the machine's current state, with no
 * stored files behind them. A path is first joined, normalised and freed of /proc/self by
 * parse_proc_path; render then compares the result with the fixed names and hands the remaining
 * /proc paths to render_process. lookup runs render, and wraps what comes back in a node whose
 * number comes from inode_of. An absent result means that no such pseudo path exists, while an
 * error inside a present result means that the path exists but its content cannot be delivered.
 */
#include "kernel/pseudo_fs.h"

#include <charconv>
#include <map>

#include <fmt/format.h>

#include "base/sat.h"
#include "kernel/machine.h"
#include "kernel/vfs_path.h"

namespace tw {
namespace {

constexpr std::string_view kProcSelf = "/proc/self";

// The fixed inode numbers of the named pseudo paths.
struct NamedInode {
    std::string_view path;
    std::uint64_t inode;
};
// These numbers stay far below 2^32, where the numbers of process 1 begin, so a named path cannot
// share an inode with a path of process 1 or above.
constexpr NamedInode kNamedInodes[] = {
    {"/dev", 1},          {"/dev/null", 2},      {"/dev/random", 3},   {"/dev/urandom", 4}, {"/dev/zero", 5},
    {"/dev/stdin", 6},    {"/dev/stdout", 7},    {"/dev/stderr", 8},   {"/proc", 9},        {"/proc/self", 10},
    {"/proc/uptime", 11}, {"/proc/meminfo", 12}, {"/proc/cpuinfo", 13}, {"/proc/version", 14},
    {"/proc/mounts", 15},
};

// Offset of descriptor links inside a process's block of 2^32 numbers. Descriptors from 0 up land
// in the upper half of the block, clear of the small offsets that inode_of gives to the other
// entries. For process 2, descriptor 3: 8589934592 + 2147483648 + 3 = 10737418243.
constexpr std::uint64_t kFdInodeBase = std::uint64_t{1} << 31;

// Accepts a text only if all of it is one number that fits T. "12x" fails because the conversion
// stops before the end, and a value too large for T fails through the error code.
template <class T>
std::optional<T> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The character after the root must be a slash, so "/proc/1" is below "/proc" but "/process" is
// not. The size comparison comes first and keeps the index inside the text.
bool is_at_or_below(std::string_view p, std::string_view root) {
    return p.starts_with(root) && (p.size() == root.size() || p[root.size()] == '/');
}

bool is_pseudo_root(std::string_view p) { return is_at_or_below(p, "/proc") || is_at_or_below(p, "/dev"); }

// "/proc/PID/ENTRY" split into the pid text and the entry (empty for "/proc/PID").
std::pair<std::string_view, std::string_view> split_process_path(std::string_view parsed) {
    // Callers must have checked for the "/proc/" prefix, since substr throws on a shorter text.
    // "/proc/7/fd/3" gives "7" and "fd/3"; both parts are views into the argument and live no
    // longer than it.
    std::string_view rest = parsed.substr(6);  // after "/proc/"
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {rest, {}};
    return {rest.substr(0, slash), rest.substr(slash + 1)};
}

// The open descriptors of a process: read from its live descriptor table while it has one, from
// the listing kept in its record otherwise.
std::map<std::int32_t, std::string> open_fd_listing(const Machine& m, const ProcessRecord& record) {
    const ProcessState* state = m.states.find(record.pid);
    if (!state) return record.open_fds;
    return m.open_fd_listing(record.pid);
}

// The order of the tests decides the state. An exit seen by either the record or the scheduler
// outranks a stop, and a stop in the record outranks a blocked task. A process without a task, or
// with one that is ready or running, keeps the initial "R (running)".
Bytes status_text(const Machine& m, const ProcessRecord& record) {
    std::string_view state = "R (running)";
    std::string exit_part;
    const TaskState* task = m.scheduler.find_task(record.pid);
    if (record.status == ProcessStatus::Exited) {
        state = "Z (zombie)";
        exit_part = fmt::format("ExitCode:\t{}\n", record.exit_code);
    } else if (task && task->kind() == TaskKind::Exited) {
        state = "Z (zombie)";
        exit_part = fmt::format("ExitCode:\t{}\n", task->exit_status());
    } else if (record.status == ProcessStatus::Stopped) {
        state = "T (stopped)";
    } else if (task && task->kind() == TaskKind::Blocked) {
        state = "S (sleeping)";
    } else if (task && task->kind() == TaskKind::Stopped) {
        state = "T (stopped)";
    }
    return fmt::format("Name:\t{}\nState:\t{}\nPid:\t{}\nPPid:\t{}\nNSpgid:\t{}\nNSsid:\t{}\nUid:\t0\t0\t0\t0\n"
                       "Gid:\t0\t0\t0\t0\n{}",
                       record.command, state, record.pid, record.ppid, record.pgid, record.sid, exit_part);
}

// Gives an absent result for a malformed pid, an unknown process, an unknown entry or a descriptor
// that is not open. The one error it returns is for an oversized environment.
std::optional<Result<PseudoContent, VfsError>> render_process(const Machine& m, std::string_view parsed) {
    const auto [pid_text, entry] = split_process_path(parsed);
    const auto pid = parse_number<Pid>(pid_text);
    if (!pid) return std::nullopt;
    const ProcessRecord* record = m.processes.find(*pid);
    if (!record) return std::nullopt;
    const bool active = *pid == m.states.active_pid();
    // Directory and environment are taken from live state just for the active process; for others
    // this stays null and the record answers. Descriptors follow their own rule in
    // open_fd_listing.
    const ProcessState* live = active ? m.states.find(*pid) : nullptr;

    if (entry.empty()) return PseudoContent::listing({"cmdline", "cwd", "environ", "fd", "status"});
    if (entry == "cwd") return PseudoContent::link(live ? live->cwd : record->cwd);
    if (entry == "cmdline") {
        Bytes out = record->command;
        out += '\0';
        return PseudoContent::file(std::move(out));
    }
    if (entry == "environ") {
        // The snapshot needs a name of its own because env refers to it throughout the loop below.
        const std::map<std::string, std::string> snapshot =
            live ? live->environment_snapshot() : std::map<std::string, std::string>{};
        const auto& env = live ? snapshot : record->environment;
        Bytes out;
        for (const auto& [name, value] : env) {
            // The 2 counts the '=' and the closing NUL: name "A" with value "xy" takes 1 + 2 + 2 =
            // 5 bytes. The test runs before anything is appended, so the output never passes the
            // limit, though it may reach it exactly. Saturating sums cannot wrap round to a small
            // total.
            const std::uint64_t total = sat_add(sat_add(out.size(), name.size()), sat_add(value.size(), 2));
            if (total > PseudoFs::kEnvironLimit)
                return std::unexpected(VfsError::too_large(parsed, PseudoFs::kEnvironLimit));
            out += name;
            out += '=';
            out += value;
            out += '\0';
        }
        return PseudoContent::file(std::move(out));
    }
    if (entry == "status") return PseudoContent::file(status_text(m, *record));
    if (entry == "fd") {
        std::vector<std::string> names;
        // The map is ordered by descriptor, so the names come out in numeric order: 2 before 10.
        for (const auto& [fd, _] : open_fd_listing(m, *record)) names.push_back(fmt::format("{}", fd));
        return PseudoContent::listing(std::move(names));
    }
    if (entry.starts_with("fd/")) {
        const auto fd = parse_number<std::int32_t>(entry.substr(3));
        if (!fd) return std::nullopt;
        auto listing = open_fd_listing(m, *record);
        auto it = listing.find(*fd);
        if (it == listing.end()) return std::nullopt;
        // Moving the target out is fine because listing is a local copy, not the process's own
        // table.
        return PseudoContent::link(std::move(it->second));
    }
    return std::nullopt;
}

}  // namespace

std::string PseudoFs::parse_proc_path(const Machine& m, std::string_view cwd, std::string_view path, bool follow) {
    std::string p = path_join_normalize(cwd, path);
    if (!p.starts_with(kProcSelf)) return p;
    const std::string_view rest = std::string_view(p).substr(kProcSelf.size());
    // With process 7 active, "/proc/self/fd" becomes "/proc/7/fd" in either mode, while
    // "/proc/self" becomes "/proc/7" only when following, so that the link itself can still be
    // inspected. "/proc/selfish" shares the prefix but leaves "ish", and is returned unchanged.
    if (rest.starts_with('/') || (rest.empty() && follow))
        return fmt::format("/proc/{}{}", m.states.active_pid(), rest);
    return p;
}

std::optional<Result<PseudoContent, VfsError>> PseudoFs::render(const Machine& m, std::string_view cwd,
                                                                std::string_view path, bool follow) {
    const std::string p = parse_proc_path(m, cwd, path, follow);
    if (!is_pseudo_root(p)) return std::nullopt;

    if (p == "/dev") return PseudoContent::listing({"null", "random", "stderr", "stdin", "stdout", "urandom", "zero"});
    if (p == "/dev/null") return PseudoContent::file({});
    // A device carries no bytes, just like /dev/null above; the kind is what tells them apart and
    // gives them a different mode in lookup.
    if (p == "/dev/random" || p == "/dev/urandom" || p == "/dev/zero") return PseudoContent::device();
    if (p == "/dev/stdin") return PseudoContent::link("/proc/self/fd/0");
    if (p == "/dev/stdout") return PseudoContent::link("/proc/self/fd/1");
    if (p == "/dev/stderr") return PseudoContent::link("/proc/self/fd/2");
    // Reached only without follow, as parse_proc_path has otherwise replaced the path. The target
    // is a bare number, relative to /proc.
    if (p == kProcSelf) return PseudoContent::link(fmt::format("{}", m.states.active_pid()));
    if (p == "/proc") {
        std::vector<std::string> names{"cpuinfo", "meminfo", "mounts", "self", "uptime", "version"};
        for (const auto& [pid, _] : m.processes.records()) names.push_back(fmt::format("{}", pid));
        return PseudoContent::listing(std::move(names));
    }
    if (p == "/proc/uptime") {
        // Both fields carry the same value: 1500000000 ns gives "1.50 1.50".
        const double seconds = static_cast<double>(m.clock.now_ns()) / 1'000'000'000.0;
        return PseudoContent::file(fmt::format("{:.2f} {:.2f}\n", seconds, seconds));
    }
    if (p == "/proc/meminfo") {
        const std::uint64_t limit = m.meter.limits().memory;
        const std::uint64_t total = limit / 1024;
        // Use above the limit shows as 0 free instead of wrapping to a huge number. The division
        // comes last and rounds down: a limit of 1048576 with 1000 bytes used gives 1023 kB.
        const std::uint64_t free = sat_sub(limit, m.meter.memory_current()) / 1024;
        return PseudoContent::file(fmt::format("MemTotal:       {} kB\nMemFree:        {} kB\nMemAvailable:   {} kB\n"
                                               "SwapTotal:      0 kB\nSwapFree:       0 kB\n",
                                               total, free, free));
    }
    if (p == "/proc/cpuinfo") return PseudoContent::file("processor\t: 0\nmodel name\t: tarnwick virtual CPU\n");
    if (p == "/proc/version") return PseudoContent::file("Linux version 6.12.0-tarnwick (deterministic simulator)\n");
    if (p == "/proc/mounts")
        return PseudoContent::file("tarnwick / rootfs rw 0 0\nproc /proc proc ro 0 0\ndev /dev devtmpfs ro 0 0\n");
    // Must follow the fixed names, which share this prefix: "uptime" would be taken for a pid,
    // fail to parse and yield nothing.
    if (p.starts_with("/proc/")) return render_process(m, p);
    return std::nullopt;
}

// Tests the prefix alone. "/dev/nope" is covered although render has no content for it.
bool PseudoFs::covers(std::string_view normal) { return is_pseudo_root(normal); }

// Works from the text alone and does not check that the process or descriptor exists. Expects the
// output of parse_proc_path: "/proc/self/cwd" would give 0, because "self" is no pid. "/proc/5"
// gives 5 * 2^32 + 1 = 21474836481.
std::uint64_t PseudoFs::inode_of(std::string_view parsed) {
    for (const auto& named : kNamedInodes)
        if (named.path == parsed) return named.inode;
    if (!parsed.starts_with("/proc/")) return 0;
    const auto [pid_text, entry] = split_process_path(parsed);
    const auto pid = parse_number<Pid>(pid_text);
    if (!pid) return 0;
    const std::uint64_t high = std::uint64_t{*pid} << 32;
    if (entry.empty()) return high + 1;
    if (entry == "cwd") return high + 2;
    if (entry == "cmdline") return high + 3;
    if (entry == "environ") return high + 4;
    if (entry == "fd") return high + 5;
    if (entry == "status") return high + 6;
    if (entry.starts_with("fd/"))
        if (const auto fd = parse_number<std::int32_t>(entry.substr(3)))
            return high + kFdInodeBase + static_cast<std::uint64_t>(static_cast<std::int64_t>(*fd));
    return 0;
}

std::optional<Result<VfsNode, VfsError>> PseudoFs::lookup(const Machine& m, std::string_view cwd,
                                                          std::string_view path, bool follow) {
    auto content = render(m, cwd, path, follow);
    if (!content) return std::nullopt;
    if (!*content) return std::unexpected(std::move(content->error()));
    // Uses the same arguments as render above, follow included, so the number belongs to the very
    // path that was rendered.
    const std::uint64_t inode = inode_of(parse_proc_path(m, cwd, path, follow));
    const std::uint64_t now = m.clock.wall_time_ms();
    PseudoContent& c = **content;
    switch (c.kind) {
    case PseudoContent::Kind::Bytes: return VfsNode::file(std::move(c.bytes), kFileMode, inode, now);
    case PseudoContent::Kind::Device: return VfsNode::file({}, kDeviceMode, inode, now);
    case PseudoContent::Kind::Listing: return VfsNode::directory(kDirMode, inode, now);
    case PseudoContent::Kind::Link: return VfsNode::symlink(std::move(c.target), kLinkMode, inode, now);
    }
    return std::nullopt;
}

}  // namespace tw
