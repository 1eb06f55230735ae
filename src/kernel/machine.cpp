/*
 * Sets up a machine with one running shell, then joins its parts where an operation needs several
 * of them: the clock with the filesystem, descriptors with the scheduler and meter, and the pseudo
 * filesystem with the stored tree. Path queries ask the pseudo side first; an empty optional from
 * it means the stored tree should answer, while an error it holds is final. Removing a file ties
 * the tree to the open descriptions, so that descriptors outlive the name. Output helpers measure
 * what may still go out against the one shared meter.
 */
#include "kernel/machine.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/panic.h"
#include "base/sat.h"
#include "command_table/table.h"
#include "kernel/pseudo_fs.h"
#include "kernel/vfs_path.h"

namespace tw {
namespace {

constexpr std::string_view kBaseDirs[] = {"/root", "/tmp", "/work", "/usr", "/usr/bin", "/bin"};
constexpr std::string_view kShells[] = {"sh", "bash", "dash", "zsh"};

// The boot environment, stored in this order; all but IFS are exported.
struct BootVariable {
    std::string_view name, value;
    bool exported;
};
constexpr BootVariable kBootVariables[] = {
    {"HOME", "/root", true},
    {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", true},
    {"PWD", "/", true},
    {"SHELL", "/bin/bash", true},
    {"TERM", "xterm-256color", true},
    {"USER", "root", true},
    {"HOSTNAME", "sandbox", true},
    {"LANG", "C.UTF-8", true},
    {"IFS", " \t\n", false},
};

using BaseEntries = std::vector<std::pair<std::string, NativeProgram>>;

// Both paths get the same program, so a command is found under either directory.
void insert_stub_pair(BaseEntries& entries, std::string_view name, const NativeProgram& program) {
    entries.emplace_back(fmt::format("/usr/bin/{}", name), program);
    entries.emplace_back(fmt::format("/bin/{}", name), program);
}

// The base image: the six directories, then a stub in /usr/bin and /bin for every program,
// shell, native command and builtin name. It is the same for every machine (the boot clock is
// fixed), so it is built once per process and copied.
Vfs build_base_image() {
    Vfs vfs(0, Clock().wall_time_ms());
    for (auto dir : kBaseDirs) vfs.insert_base_dir(dir);
    vfs.raise_peak();

    BaseEntries stubs;
    // The cast relies on the ProgramKind values running from 0 without gaps.
    for (std::size_t k = 0; k < kProgramKindCount; ++k) {
        auto kind = static_cast<ProgramKind>(k);
        insert_stub_pair(stubs, program_kind_name(kind), NativeProgram::resumable(kind));
    }
    for (auto shell : kShells) insert_stub_pair(stubs, shell, NativeProgram::named(std::string(shell)));

    std::vector<NativeStubEntry> entries = native_stub_entries();
    // Sorting makes the order of the stubs independent of the order in which the table lists
    // distinct paths.
    std::ranges::sort(entries, {}, &NativeStubEntry::path);
    for (const auto& entry : entries) {
        const NativeProgram& program = entry.program;
        // The name belongs to a program kind, which already has its resumable stubs from the first
        // loop; adding it here would bring in a second, different program under that name.
        if (program.tag() == NativeProgram::Tag::Named && program_kind_from_name(program.text())) continue;
        stubs.emplace_back(path_normalize(entry.path), program);
        // The prefix "/usr/bin/" has 9 characters, so "/usr/bin/cat" leaves "cat" and also yields
        // "/bin/cat". path views the text of the last element, and the new name is formatted
        // before emplace_back can move the elements, after which path is not used again.
        if (std::string_view path = stubs.back().first; path.starts_with("/usr/bin/"))
            stubs.emplace_back(fmt::format("/bin/{}", path.substr(9)), program);
    }
    vfs.insert_base_entries(std::move(stubs));
    return vfs;
}

const Vfs& base_image() {
    // A local static is initialised on the first call, once even if several threads arrive
    // together. Callers must copy the image before changing it, as build does.
    static const Vfs image = build_base_image();
    return image;
}

}  // namespace

// Fills a local ProcessState step by step and moves it into m.states near the end, so anything the
// shell must start with has to be set before that move. The process table, the scheduler and the
// state table all name the same first pid and must agree on it.
Machine Machine::build(const MachineLimits& limits) {
    Machine m;
    m.meter = ResourceMeter(limits);

    // The default shell's variables and exported names.
    ProcessState shell;
    for (const auto& v : kBootVariables) {
        shell.store_variable(v.name, std::string(v.value));
        if (v.exported) shell.export_variable(v.name);
    }

    // Standard descriptions: an empty input, then two output captures, as descriptors 0, 1, 2.
    auto in = m.open_descriptions.insert_buffer({});
    expect(in.has_value(), "stdin descriptor");
    auto out = m.open_descriptions.insert_capture();
    expect(out.has_value(), "stdout descriptor");
    auto err = m.open_descriptions.insert_capture();
    expect(err.has_value(), "stderr descriptor");
    // What they capture is the machine's own standard output and error: bytes for the host.
    for (std::uint32_t number : {*out, *err})
        std::get<target::OutputCapture>((*m.open_descriptions.get_mut(number))->target).host = true;
    // The three descriptors are installed while shell is still local, and the descriptions they
    // refer to must already be in the machine's table.
    expect(shell.descriptors.install(0, *in, m.open_descriptions).has_value() &&
               shell.descriptors.install(1, *out, m.open_descriptions).has_value() &&
               shell.descriptors.install(2, *err, m.open_descriptions).has_value(),
           "standard descriptor table");

    m.vfs = base_image();
    // The shared image knows no machine's limits, so the capacity is set on this machine's copy.
    m.vfs.set_capacity(limits.disk);

    ProcessRecord record;
    record.command = "bash";
    record.cwd = "/";
    record.environment = shell.environment_snapshot();
    record.pid = kFirstShellPid;
    record.ppid = 0;
    record.uid = 0;
    record.pgid = kFirstShellPid;
    record.sid = kFirstShellPid;
    m.processes.insert(std::move(record));
    // Numbering goes on after the shell's pid, so the next process cannot be given the same one.
    m.processes.set_next_pid(kFirstShellPid + 1);

    m.hostname = "sandbox";
    m.scheduler = Scheduler::with_running(kFirstShellPid);

    shell.pid = kFirstShellPid;
    shell.ppid = 0;
    shell.shell_pid = kFirstShellPid;
    shell.pgid = kFirstShellPid;
    shell.sid = kFirstShellPid;
    shell.cwd = "/";
    // Taken once variables, descriptors, ids and directory are in place, so that the baseline
    // covers them all, and before the move below empties shell.
    shell.state_size_baseline = shell.modeled_size();
    (void)m.states.insert(kFirstShellPid, std::move(shell));
    (void)m.states.select(kFirstShellPid);

    m.shell_pgid = kFirstShellPid;
    m.foreground_pgid = kFirstShellPid;
    return m;
}

// With real_time, the virtual time and the host's time are read together as a starting pair for
// pacing. steady_clock does not jump when the host's wall clock is adjusted. Without it pacing
// stays empty and the machine runs in virtual time.
Machine Machine::create(const MachineLimits& limits, bool real_time) {
    Machine m = build(limits);
    if (real_time)
        m.pacing = PacingBaseline{.virtual_ns = m.clock.now_ns(), .host = std::chrono::steady_clock::now()};
    return m;
}

// ---- clock ----

std::uint64_t Machine::sync_vfs_clock() {
    __int128 wall = static_cast<__int128>(clock.now_ns());
    if (__builtin_add_overflow(wall, clock.wall_base_ns(), &wall) ||
        __builtin_add_overflow(wall, clock.wall_offset_ns(), &wall) || wall < 0)
        wall = 0;
    const auto ns = wall > static_cast<__int128>(kU64Max) ? kU64Max : static_cast<std::uint64_t>(wall);
    vfs.advance_clock_ns(ns);
    return vfs.now_ms();
}

Result<void, std::string> Machine::sync_real_time_clock() { return tw::sync_real_time_clock(clock, pacing); }
Result<void, std::string> Machine::advance_time_to(std::uint64_t t) { return tw::advance_time_to(clock, pacing, t); }
Result<void, std::string> Machine::poll_clock() {
    // In virtual time with nothing due, a poll changes nothing.
    if (!pacing && !clock.has_due()) return {};
    return tw::poll_clock(clock, scheduler, pacing);
}
Result<void, std::string> Machine::dispatch_ready_events() { return tw::dispatch_ready_events(clock, scheduler); }

// The sequence tells apart events that are due at the same nanosecond, so both values must be
// those of the event to cancel.
void Machine::cancel_clock_event(std::uint64_t time_ns, std::uint64_t sequence) {
    clock.cancel(EventKey{time_ns, sequence});
}

// ---- wakes ----

void Machine::wake_waiters(int kind, std::uint32_t pipe) {
    // Kind 2 wakes those waiting to write; every other value wakes those waiting to read.
    scheduler.wake_blocked(kind == 2 ? WaitReason::pipe_writable(pipe) : WaitReason::pipe_readable(pipe));
}

// End 0 wakes the pipe's readers and end 1 its writers. Another value wakes neither, but the
// pruning of charges and the check for changed locks still run.
void Machine::wake_pipe_waiters(std::uint32_t pipe, int end) {
    if (end == 0) scheduler.wake_blocked(WaitReason::pipe_readable(pipe));
    else if (end == 1) scheduler.wake_blocked(WaitReason::pipe_writable(pipe));
    prune_pipe_charges();
    wake_lock_waiters();
}

void Machine::wake_lock_waiters() {
    if (!open_descriptions.locks_changed()) return;
    // Clearing the flag keeps the next call from waking the lock waiters again for the same
    // change.
    open_descriptions.set_locks_changed(false);
    scheduler.wake_file_lock_waiters();
}

// Gives back the memory charged for pipes that no longer exist. The entry is erased along with its
// release, so one charge cannot be released twice, and erase supplies the next iterator, which is
// why only the kept entries advance it.
void Machine::prune_pipe_charges() {
    for (auto it = pipe_charges.begin(); it != pipe_charges.end();) {
        if (open_descriptions.pipe_exists(it->first)) {
            ++it;
            continue;
        }
        meter.release_memory(it->second);
        it = pipe_charges.erase(it);
    }
}

// ---- processes ----

std::map<std::int32_t, std::string> Machine::open_fd_listing(Pid pid) const {
    std::map<std::int32_t, std::string> listing;
    const ProcessState* state = states.find(pid);
    if (!state) return listing;
    for (const auto& [fd, number] : state->descriptors.fds())
        if (open_descriptions.get(number)) listing.emplace(fd, open_descriptions.display_name(number));
    return listing;
}

// ---- filesystem ----

std::optional<Result<VfsNode, VfsError>> Machine::pseudo_lookup(std::string_view base, std::string_view path,
                                                                bool follow_last) const {
    return PseudoFs::lookup(*this, base, path, follow_last);
}

std::optional<Result<std::string, VfsError>> Machine::read_pseudo_link(std::string_view base,
                                                                       std::string_view path) const {
    // Links are not followed here, since the link itself is wanted and not what it points to. No
    // content means the stored tree should be asked, and a covered path that is not a link is
    // invalid, as with readlink.
    auto content = PseudoFs::render(*this, base, path, false);
    if (!content) return std::nullopt;
    if (!*content) return std::unexpected(std::move(content->error()));
    if ((*content)->kind != PseudoContent::Kind::Link) return std::unexpected(VfsError::invalid(path));
    return std::move((*content)->target);
}

Result<Machine::FoundNode, VfsError> Machine::find_node(std::string_view base, std::string_view path,
                                                        bool follow_last) const {
    // The path is joined and normalised once (an absolute normal path is taken as it is): only a
    // text under /proc or /dev asks the pseudo filesystem, and the tree is searched with the same text.
    std::string buffer;
    const std::string_view joined = path_join_normal_view(base, path, buffer);
    if (PseudoFs::covers(joined)) {
        // A text under the pseudo trees may still get no answer, in which case the stored tree is
        // searched below. A node made here is owned by the result, while a stored one is only
        // pointed to and stays in the tree, so the result must not be kept across changes to vfs.
        if (auto pseudo = pseudo_lookup(base, path, follow_last)) {
            if (!*pseudo) return std::unexpected(std::move(pseudo->error()));
            return FoundNode{std::move(**pseudo), nullptr};
        }
    }
    auto node = vfs.lookup_joined(joined, path, follow_last);
    if (!node) return std::unexpected(std::move(node.error()));
    return FoundNode{std::nullopt, *node};
}

// A made node can be moved out, but a stored one belongs to the tree and is copied. Callers that
// need only the kind or the stat use kind_at or stat_path, which skip that copy.
Result<VfsNode, VfsError> Machine::node_at(std::string_view base, std::string_view path, bool follow_last) const {
    auto found = find_node(base, path, follow_last);
    if (!found) return std::unexpected(std::move(found.error()));
    if (found->made) return std::move(*found->made);
    return *found->stored;
}

Result<VfsNodeKind, VfsError> Machine::kind_at(std::string_view base, std::string_view path, bool follow_last) const {
    auto found = find_node(base, path, follow_last);
    if (!found) return std::unexpected(std::move(found.error()));
    return found->get().kind();
}

Result<FileStat, SyscallError> Machine::stat_path(std::string_view base, std::string_view path,
                                                  bool follow_last) const {
    auto found = find_node(base, path, follow_last);
    if (!found) return std::unexpected(SyscallError::file(std::move(found.error())));
    return found->made ? Vfs::stat_node(*found->made) : FileStat::from_node(*found->stored);
}

Result<std::string, VfsError> Machine::read_link(std::string_view base, std::string_view path) const {
    if (auto pseudo = read_pseudo_link(base, path)) return std::move(*pseudo);
    return vfs.read_link(base, path);
}

std::optional<Result<Bytes, VfsError>> Machine::read_pseudo_file(std::string_view base,
                                                                 std::string_view path) const {
    auto content = PseudoFs::render(*this, base, path, true);
    if (!content) return std::nullopt;
    if (!*content) return std::unexpected(std::move(content->error()));
    // Only Bytes gives data. Links were followed in the rendering, so a Link that still comes back
    // is reported as not found.
    switch ((*content)->kind) {
    case PseudoContent::Kind::Bytes: return std::move((*content)->bytes);
    case PseudoContent::Kind::Device: return std::unexpected(VfsError::invalid(path));
    case PseudoContent::Kind::Listing: return std::unexpected(VfsError::is_a_dir(path));
    case PseudoContent::Kind::Link: return std::unexpected(VfsError::not_found(path));
    }
    unreachable("pseudo content kind");
}

Result<Bytes, VfsError> Machine::read_file_limited(std::string_view base, std::string_view path,
                                                   std::uint64_t limit) {
    if (auto pseudo = read_pseudo_file(base, path)) {
        // A size equal to the limit passes: with a limit of 4096, 4096 bytes are returned and 4097
        // are refused. An error from the pseudo side skips this test and is passed on below.
        if (*pseudo && (*pseudo)->size() > limit) return std::unexpected(VfsError::too_large(path, limit));
        return std::move(*pseudo);
    }
    return vfs.read_file(base, path, limit);
}

Result<LentBytes, VfsError> Machine::lend_file_limited(std::string_view base, std::string_view path,
                                                       std::uint64_t limit) {
    if (auto pseudo = read_pseudo_file(base, path)) {
        if (!*pseudo) return std::unexpected(std::move(pseudo->error()));
        if ((*pseudo)->size() > limit) return std::unexpected(VfsError::too_large(path, limit));
        // Rendered bytes exist only in this call, so the result must own them. A stored file is
        // lent as a view without copying, which holds only while the file in vfs stays unchanged.
        return LentBytes::owned(std::move(**pseudo));
    }
    auto view = vfs.file_view(base, path, limit);
    if (!view) return std::unexpected(std::move(view.error()));
    return LentBytes::borrowed(*view);
}

Result<std::vector<std::string>, VfsError> Machine::list_dir_names(std::string_view base,
                                                                   std::string_view path) const {
    if (auto content = PseudoFs::render(*this, base, path, true)) {
        if (!*content) return std::unexpected(std::move(content->error()));
        // Links were followed, so anything but a listing is not a directory.
        if ((*content)->kind != PseudoContent::Kind::Listing) return std::unexpected(VfsError::not_a_dir(path));
        std::vector<std::string> names = std::move((*content)->names);
        std::ranges::sort(names);
        return names;
    }
    return vfs.list_child_names(base, path);
}

Result<std::uint64_t, VfsError> Machine::file_size_at(std::string_view base, std::string_view path) const {
    // A pseudo file has no stored size, so its whole content is rendered and measured.
    if (auto pseudo = read_pseudo_file(base, path)) {
        if (!*pseudo) return std::unexpected((*pseudo).error());
        return (*pseudo)->size();
    }
    return vfs.file_size_at(base, path);
}

// Resolves every symlink in the path, the last one included, and answers a path free of links.
// Each pass walks from the root and stops at the first link, puts the target in its place and
// starts over. If /a/link points to ../b, then /a/link/x becomes /b/x, which the next pass checks
// from its first component.
Result<std::string, VfsError> Machine::walk_path(std::string_view path) const {
    std::string current = path_join_normalize("/", path);
    // One pass replaces one link and a last pass must find none, so at most 39 links are followed.
    // Links that point at each other use up the passes and end in the loop error.
    for (int pass = 0; pass < 40; ++pass) {
        // The parts are views into current, so current may be replaced only after the walk below
        // has finished with them. "/a/b" gives "a" and "b"; "/" gives no parts, and the root is
        // then returned as it is.
        std::vector<std::string_view> parts;
        for (std::size_t i = 0; i < current.size();) {
            std::size_t j = current.find('/', i);
            if (j == std::string::npos) j = current.size();
            if (j > i) parts.push_back(std::string_view(current).substr(i, j - i));
            i = j + 1;
        }
        std::string walked = "/";
        std::optional<std::string> rewritten;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            std::string candidate = walked;
            // At the root the slash is already there; a second one would make "//a".
            if (candidate.size() > 1) candidate += '/';
            candidate.append(parts[k]);
            // `walked` holds no link, so outside the pseudo trees the candidate is looked up as it
            // stands: one step a component, not a resolution of the whole prefix again.
            if (!candidate.starts_with("/proc") && !candidate.starts_with("/dev")) {
                const VfsNode* stored = vfs.node(candidate);
                if (stored == nullptr) return std::unexpected(VfsError::not_found(candidate));
                if (!stored->is_symlink()) {
                    walked = std::move(candidate);
                    continue;
                }
            } else if (auto kind = kind_at("/", candidate, false); !kind) {
                // kind_at asks the pseudo side as well as the stored tree, and not following the
                // last component lets it report a link as a link.
                return std::unexpected(kind.error());
            } else if (*kind != VfsNodeKind::Symlink) {
                walked = std::move(candidate);
                continue;
            }
            auto target = read_link("/", candidate);
            if (!target) return std::unexpected(target.error());
            // A relative target counts from the directory that holds the link, while an absolute
            // one replaces the prefix.
            std::string next = path_join_normalize(vfs_parent_path(candidate).value_or("/"), *target);
            // The components not walked yet follow the target. A target of "/" gives "//x" here,
            // which path_normalize turns into "/x".
            for (std::size_t rest = k + 1; rest < parts.size(); ++rest) fmt::format_to(std::back_inserter(next), "/{}", parts[rest]);
            rewritten = path_normalize(next);
            break;
        }
        if (!rewritten) return walked;
        current = std::move(*rewritten);
    }
    return std::unexpected(VfsError::loop(current));
}

// Removes a name while keeping an open file usable: the node moves to the orphans, and the
// descriptions that referred to it by path are switched to its orphan number. A file that no
// description holds by path is removed directly.
Result<void, SyscallError> Machine::remove_path(std::string_view base, std::string_view path) {
    sync_vfs_clock();
    // The last component is not followed, so removing a link removes the link and not its target.
    // The canonical text is also what the paths of open files are compared with.
    auto canonical = vfs.canonical_path(base, path, false);
    if (!canonical) return std::unexpected(SyscallError::file(canonical.error()));

    auto is_open_by_path = [&](const OpenDescription& d) {
        const auto* file = std::get_if<target::File>(&d.target);
        // A description that already has an orphan belongs to a file removed earlier under this
        // path. If /tmp/a is opened, removed, created anew and removed again, the first
        // description must keep its own orphan.
        return file && !file->backing.orphan && file->path == *canonical;
    };
    // A path with a trailing slash names a directory, which remove_file refuses in any case.
    const bool open = !path.ends_with('/') &&
                      std::ranges::any_of(open_descriptions.descriptions(),
                                          [&](const auto& entry) { return is_open_by_path(entry.second); });
    const VfsNode* node = open ? vfs.node(*canonical) : nullptr;
    // remove_file also handles nodes that are not plain files, so its own rules and errors apply
    // to them.
    if (!open || (node && !node->is_file())) {
        if (auto r = vfs.remove_file(base, path); !r) return std::unexpected(SyscallError::file(r.error()));
        return {};
    }
    if (!node) return std::unexpected(SyscallError::file(VfsError::not_found(path)));

    auto orphan = vfs.move_to_orphans(*canonical);
    if (!orphan) return std::unexpected(SyscallError::file(orphan.error()));
    // Done only after the move has succeeded, so a failure leaves the descriptions on their path.
    // All of them get the same orphan number and go on sharing one file.
    for (const auto& [number, description] : open_descriptions.descriptions()) {
        if (!is_open_by_path(description)) continue;
        auto d = open_descriptions.get_mut(number);
        std::get<target::File>((*d)->target).backing.orphan = *orphan;
    }
    return {};
}

std::uint64_t Machine::charge_message_output(std::uint64_t n) {
    // Read before the charge, which may lower it. With 10 bytes of room, a request for 15 answers
    // 10 and one for 4 answers 4; callers must put out no more than the answer.
    const std::uint64_t room = meter.output_remaining();
    (void)meter.charge_output(n);
    return std::min(n, room);
}

// True only for a capture that is marked host, as build does for standard output and error. A
// closed descriptor, a file, a pipe or an unmarked capture gives false. The descriptor is looked
// up in the active process.
bool Machine::reaches_host(std::int32_t fd) const {
    auto number = states.active().descriptors.lookup(fd);
    if (!number) return false;
    auto d = open_descriptions.get(*number);
    if (!d) return false;
    const auto* capture = std::get_if<target::OutputCapture>(&(*d)->target);
    return capture != nullptr && capture->host;
}

std::uint64_t Machine::output_room(std::int32_t fd) const {
    // The largest value stands for no limit, because output that stays inside the machine does not
    // draw on the output budget.
    return reaches_host(fd) ? meter.output_remaining() : UINT64_MAX;
}

std::uint64_t Machine::charge_fd_output(std::int32_t fd, std::uint64_t n) {
    // Output that stays inside the machine is accepted whole and uncharged.
    return reaches_host(fd) ? charge_message_output(n) : n;
}

void Machine::append_charged_message(Bytes& out, BytesView text) {
    // Text beyond the remaining budget is cut off without an error.
    out.append(text.substr(0, charge_message_output(text.size())));
}

// Gathers the orphan numbers that open descriptions still use and lets vfs drop the rest. A
// description must have left the table before this call for its orphan to go.
void Machine::drop_unreferenced_orphans() {
    std::set<std::uint64_t> keep;
    for (const auto& [_, description] : open_descriptions.descriptions())
        if (const auto* file = std::get_if<target::File>(&description.target); file && file->backing.orphan)
            keep.insert(*file->backing.orphan);
    vfs.drop_unreferenced_orphans(keep);
}

// ---- bounded capture ----

BoundedAppend bounded_buffer_append(Machine& machine, Bytes& buffer, BytesView bytes) {
    // The sum is checked for overflow before it is compared, and a total of exactly kCaptureLimit
    // is accepted. The text is appended whole or not at all.
    std::uint64_t total;
    if (__builtin_add_overflow(std::uint64_t{buffer.size()}, std::uint64_t{bytes.size()}, &total) ||
        total > kCaptureLimit)
        return BoundedAppend::LimitExceeded;
    // An append of 100 bytes costs 100 units of CPU and 200 of memory; the saturating product
    // keeps a huge size from wrapping to a small charge.
    if (!machine.meter.charge_cpu(bytes.size()) || !machine.meter.charge_memory(sat_mul(bytes.size(), 2)))
        return BoundedAppend::BudgetRefused;
    buffer.append(bytes);
    return BoundedAppend::Appended;
}

void format_safety_limit_error(Bytes& buffer, std::string_view name, std::string_view subject,
                               std::uint64_t limit) {
    fmt::format_to(std::back_inserter(buffer), "{}: {} exceeds the safety limit ({})\n", name, subject, limit);
}

// Expects an outcome other than Appended, which would also give 137. Only the exceeded limit
// writes a message; a refused budget leaves err as it was.
std::int32_t safety_limit_error(Bytes& err, std::string_view name, BoundedAppend outcome) {
    if (outcome == BoundedAppend::LimitExceeded) {
        format_safety_limit_error(err, name, "generated wrapper", kCaptureLimit);
        return 2;
    }
    return 137;
}

}  // namespace tw
