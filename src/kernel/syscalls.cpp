/*
 * Implements the calls a simulated process makes into its machine: mostly thin entry points that
 * check arguments, charge the CPU meter, turn inner errors into SyscallError and hand the work to
 * the filesystem, description table, clock, process table, broker or display. The caller is
 * whichever process the machine currently marks active, so cwd, umask, descriptors and traps are
 * reached through active(). Calls that take a path generally pay for its resolution before the
 * tree is touched. Descriptor calls go in two steps, from fd to description number in the
 * process's own table, then from number to the machine-wide description that holds cursor, pipe
 * end and lock.
 */
#include "kernel/syscalls.h"
#include "kernel/spawn.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/panic.h"
#include "base/sat.h"
#include "kernel/machine.h"
#include "kernel/tree_work.h"
#include "kernel/vfs_path.h"

namespace tw {
namespace {

// Indexed by the numeric value of SyscallNumber, so the names must stand in the enum's order; a
// call inserted in the middle of the enum needs its name at the same place here.
constexpr std::array<std::string_view, kSyscallCount> kSyscallNames = {
    "getpid", "getppid", "environment", "hostname", "set_hostname", "getuid", "getcwd", "chdir", "umask",
    "set_umask", "limits", "cpu_used", "disk_used", "memory_used", "record_command_usage", "stat", "fstat",
    "read_dir", "walk_tree", "read_file", "write_file_mode", "write_file", "install_files", "read",
    "read_description", "write", "open", "openat", "dup2", "descriptor_file_type", "flock", "descriptor_inode",
    "descriptor_readiness", "directory_path", "pipe", "spawn_process", "truncate", "descriptor_file_target",
    "close", "seek", "chmod", "remove", "mkdir", "mkdir_all", "rmdir", "rename", "copy_file", "copy_tree",
    "symlink", "chown", "set_times", "link_target", "readlink", "resolve_directory", "file_time_now",
    "wall_time_ns", "monotonic_ns", "sleep", "random_bytes", "next_unique_id", "host_tool_request",
    "add_http_route", "add_http_route_file", "listen", "network_log_len", "network_log_entry", "process_list",
    "listeners", "prepare_child", "setup_child_state", "kill", "ignore_signal", "set_signal_disposition",
    "wait_status", "child_state", "reap_child", "display_open", "display_present", "input_poll_key",
    "display_close", "charge_cpu", "charge_memory", "release_memory", "output_remaining", "charge_output",
    "exhausted_status", "record_unsupported",
};
// Too few initialisers would compile and leave empty views at the end of the array, which is why
// the last name is tested as well as the size. Order is not tested, so it has to be kept by hand.
static_assert(kSyscallNames.size() == static_cast<std::size_t>(SyscallNumber::RecordUnsupported) + 1 &&
              !kSyscallNames.back().empty());

// These overloads let a method write the same return whichever layer the error came from; the
// unexpected value converts to a Result of any value type with SyscallError as its error.
std::unexpected<SyscallError> fail(VfsError e) { return std::unexpected(SyscallError::file(std::move(e))); }
std::unexpected<SyscallError> fail(DescriptorError e) { return std::unexpected(SyscallError::descriptor(e)); }
std::unexpected<SyscallError> fail(SyscallError e) { return std::unexpected(std::move(e)); }

// A string_view can carry a NUL in its middle, where a C string would end, so names are searched
// over their full length.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

// The index is not range checked: the number must be a real enumerator, not an arbitrary integer
// cast to the enum.
std::string_view syscall_name(SyscallNumber number) { return kSyscallNames[static_cast<std::size_t>(number)]; }

// Looked up anew on each call, so it follows whichever process is active at that moment. The
// reference is mutable and changes made through it are the process's real state.
ProcessState& SyscallContext::active() { return machine_.states.active_mut(); }

// First step of the descriptor calls. Two fds joined by dup2 yield the same description number
// here, which is how they come to share one cursor and one lock.
Result<std::uint32_t, SyscallError> SyscallContext::lookup(std::int32_t fd) {
    auto number = active().descriptors.lookup(fd);
    if (!number) return fail(number.error());
    return *number;
}

// ---- process identity and environment ----

Pid SyscallContext::getpid() { return active().pid; }
Pid SyscallContext::getppid() { return active().ppid; }

// Flattens the active process's variables into the usual envp form: name PATH with value /bin
// becomes "PATH=/bin".
std::vector<std::string> SyscallContext::environment() {
    std::vector<std::string> out;
    for (const auto& [name, value] : active().environment_snapshot()) out.push_back(fmt::format("{}={}", name, value));
    return out;
}

std::string SyscallContext::hostname() { return machine_.hostname; }

Result<void, SyscallError> SyscallContext::set_hostname(std::string_view name) {
    // Tested before the assignment, so a refused name leaves the old one in place. The hostname
    // belongs to the machine, not to the process, so a change is seen by the other processes too.
    if (name.empty() || name.size() > kMaxHostnameBytes || has_nul(name)) return fail(SyscallError::invalid_argument());
    machine_.hostname = std::string(name);
    return {};
}

std::uint32_t SyscallContext::getuid() { return active().uid; }
std::string SyscallContext::getcwd() { return active().cwd; }

// Moves the active process to a directory. The cwd is assigned last, after the checks and the
// walk, so a failure at any earlier step leaves the process where it was.
Result<void, SyscallError> SyscallContext::chdir(std::string_view path) {
    // Payment comes before validation, so a path that is then refused as empty or malformed may
    // still have cost CPU.
    if (!pay_path(active().cwd, path)) return fail(SyscallError::resource_exhausted());
    if (path.empty() || has_nul(path)) return fail(SyscallError::invalid_argument());
    const std::string joined = path_join_normalize(active().cwd, path);
    // The final true asks for the last link to be followed, so a symlink to a directory is
    // accepted and a symlink to a file is refused below.
    auto kind = machine_.kind_at(active().cwd, path, true);
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != VfsNodeKind::Directory) return fail(VfsError::not_a_dir(joined));
    auto physical = machine_.walk_path(joined);
    if (!physical) return fail(std::move(physical.error()));
    // What is stored is the path returned by walk_path, not the text the caller gave; later
    // relative paths are joined to this form.
    active().cwd = std::move(*physical);
    return {};
}

std::uint16_t SyscallContext::umask() { return active().umask; }

Result<void, SyscallError> SyscallContext::set_umask(std::uint16_t mask) {
    // The limit is octal: 0 to 0777 pass, while 01000 and above, the sticky, setgid and setuid
    // bits, are refused.
    if (mask >= 01000) return fail(SyscallError::invalid_argument());
    active().umask = mask;
    return {};
}

// ---- budgets ----

Limits SyscallContext::limits() { return machine_.meter.limits(); }
std::uint64_t SyscallContext::cpu_used() { return machine_.meter.cpu_used(); }
// Disk use is asked of the filesystem itself, while CPU and memory use come from the meter.
std::uint64_t SyscallContext::disk_used() { return machine_.vfs.used(); }
std::uint64_t SyscallContext::memory_used() { return machine_.meter.memory_current(); }

// The two start values are samples the caller took before the command ran. The closing disk figure
// is read at the moment of this call, so it should be made as soon as the command ends, before
// other work changes disk use.
void SyscallContext::record_command_usage(std::string_view command, std::uint64_t cpu_start,
                                          std::uint64_t disk_start) {
    machine_.meter.record_command_usage(command, cpu_start, disk_start, machine_.vfs.used());
}

// ---- files by path ----

Result<FileStat, SyscallError> SyscallContext::stat(std::string_view base, std::string_view path, bool follow_last) {
    if (!pay_path(base, path)) return fail(SyscallError::resource_exhausted());
    return machine_.stat_path(base, path, follow_last);
}

// Tries the fd as a directory first and then as a file. A bad fd fails both attempts, and the
// error returned is the one from the second.
Result<FileStat, SyscallError> SyscallContext::fstat(std::int32_t fd) {
    if (auto dir = directory_path(fd)) return machine_.stat_path("/", *dir, true);
    auto file = descriptor_file_target(fd);
    if (!file) return fail(std::move(file.error()));
    // An orphan is a file that lost its name while still open. Its old path may be gone or may
    // name a different file by now, so the node is fetched by orphan id and the path is not used.
    if (file->backing.orphan) {
        const VfsNode* node = machine_.vfs.orphan(*file->backing.orphan);
        if (!node) return fail(VfsError::unlinked_file(*file->backing.orphan));
        return FileStat::from_node(*node);
    }
    // Through the pseudo filesystem first, then the tree with links followed.
    return machine_.stat_path("/", file->path, true);
}

Result<std::vector<std::string>, SyscallError> SyscallContext::read_dir(std::string_view base, std::string_view path) {
    if (!pay_path(base, path)) return fail(SyscallError::resource_exhausted());
    // The names are returned in the order the machine lists them; walk_tree does its own sorting
    // because it promises a stable order.
    auto names = machine_.list_dir_names(base, path);
    if (!names) return fail(std::move(names.error()));
    return std::move(*names);
}

Result<std::vector<std::string>, SyscallError> SyscallContext::walk_tree(std::string_view base,
                                                                         std::string_view path) {
    // For callers with no interest in which entries are symlinks; the flags are gathered and
    // thrown away.
    std::vector<bool> links;
    return walk_tree(base, path, links);
}

// Lists a tree depth first, parents before children, with its own stack so that deep trees do not
// use up the native one. If /a holds directory b with file c, and file d, the result is /a, /a/b,
// /a/b/c, /a/d. On success links[i] tells whether entry i is a symlink; on failure links may be
// partly filled and must be ignored.
Result<std::vector<std::string>, SyscallError> SyscallContext::walk_tree(std::string_view base, std::string_view path,
                                                                         std::vector<bool>& links) {
    links.clear();
    const std::string root = path_join_normalize(base, path);
    // Checked ahead of the first charge, so a missing root is reported as such and not as an
    // exhausted budget. A root that is itself a symlink is not followed and gives a single entry.
    if (auto kind = machine_.kind_at("/", root, false); !kind) return fail(std::move(kind.error()));
    std::vector<std::string> out;
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
        std::string current = std::move(stack.back());
        stack.pop_back();
        // Charged for each entry as it is popped, so a huge tree stops as soon as the budget runs
        // out. The paths gathered so far are then dropped.
        if (!pay_path("/", current) || !machine_.meter.charge_cpu(kTreeEntryWalkWork))
            return fail(SyscallError::resource_exhausted());
        // Links are not followed, so a link to a directory is listed but not entered. This keeps
        // the walk finite when a link points back to one of its own parents.
        auto kind = machine_.kind_at("/", current, false);
        if (!kind) return fail(std::move(kind.error()));
        const bool is_dir = *kind == VfsNodeKind::Directory;
        if (is_dir) {
            auto names = machine_.list_dir_names("/", current);
            if (!names) return fail(std::move(names.error()));
            std::ranges::sort(*names);
            // Pushed in reverse because the stack gives back the last entry first: sorted names b,
            // d go in as d, b and come out as b, d. The root needs its own format, or its children
            // would start with two slashes.
            for (auto it = names->rbegin(); it != names->rend(); ++it)
                stack.push_back(current == "/" ? fmt::format("/{}", *it) : fmt::format("{}/{}", current, *it));
        }
        // The path is moved out here, so the children's paths, which are built from it, have to be
        // formed before this point.
        out.push_back(std::move(current));
        links.push_back(*kind == VfsNodeKind::Symlink);
    }
    return out;
}

Result<Bytes, SyscallError> SyscallContext::read_file(std::string_view base, std::string_view path,
                                                      std::uint64_t limit) {
    if (!pay_path(base, path)) return fail(SyscallError::resource_exhausted());
    auto bytes = machine_.read_file_limited(base, path, limit);
    if (!bytes) return fail(std::move(bytes.error()));
    return std::move(*bytes);
}

Result<LentBytes, SyscallError> SyscallContext::lend_file(std::string_view base, std::string_view path,
                                                          std::uint64_t limit) {
    if (!pay_path(base, path)) return fail(SyscallError::resource_exhausted());
    auto bytes = machine_.lend_file_limited(base, path, limit);
    if (!bytes) return fail(std::move(bytes.error()));
    return std::move(*bytes);
}

Result<void, SyscallError> SyscallContext::write_file_mode(std::string_view base, std::string_view path, Bytes bytes,
                                                           std::uint32_t mode) {
    if (!pay_path(base, path)) return fail(SyscallError::resource_exhausted());
    // Brings the filesystem's clock up to the machine's before the change, so the node is stamped
    // with present time. The other methods here that change the tree directly do the same.
    machine_.sync_vfs_clock();
    if (auto r = machine_.vfs.write_file_mode(base, path, std::move(bytes), mode); !r) return fail(std::move(r.error()));
    return {};
}

Result<void, SyscallError> SyscallContext::write_file(std::string_view base, std::string_view path, Bytes bytes,
                                                      std::uint32_t mode) {
    if (!pay_path(base, path)) return fail(SyscallError::resource_exhausted());
    machine_.sync_vfs_clock();
    // The path is joined and normalised as text before the filesystem sees it, whereas
    // write_file_mode passes base and path through separately.
    const std::string joined = path_join_normalize(base, path);
    if (auto r = machine_.vfs.write_file(joined, std::move(bytes), mode); !r) return fail(std::move(r.error()));
    return {};
}

Result<void, SyscallError> SyscallContext::install_files(std::string_view base, std::vector<InstallOp> ops) {
    // The batch is handed over whole, and nothing is charged or checked at this level, unlike the
    // single-file writes above.
    return machine_.install_files(base, std::move(ops));
}

// ---- descriptors ----

Result<ReadOutcome, SyscallError> SyscallContext::read(std::int32_t fd, std::uint64_t max) {
    return machine_.read_fd(fd, max);
}

Result<ReadAppend, SyscallError> SyscallContext::read_append(std::int32_t fd, std::uint64_t max, Bytes& out) {
    return machine_.read_fd_append(fd, max, out);
}

Result<Bytes, SyscallError> SyscallContext::read_description(std::int32_t fd, std::uint64_t offset,
                                                             std::uint64_t max) {
    return machine_.read_description_at(fd, offset, max);
}

Result<WriteOutcome, SyscallError> SyscallContext::write(std::int32_t fd, BytesView bytes) {
    return machine_.write_fd(fd, bytes);
}

Result<std::int32_t, SyscallError> SyscallContext::open(std::string_view base, std::string_view path,
                                                        OpenFlags flags) {
    if (!pay_path(base, path)) return fail(SyscallError::resource_exhausted());
    // The machine chooses the descriptor number and returns it; with openat the caller names the
    // number.
    return machine_.open_lowest(base, path, flags);
}

// Despite the name, path is resolved against base and not against fd as in POSIX openat. No number
// is returned, since the caller has already given it.
Result<void, SyscallError> SyscallContext::openat(std::int32_t fd, std::string_view base, std::string_view path,
                                                  OpenFlags flags) {
    if (!pay_path(base, path)) return fail(SyscallError::resource_exhausted());
    return machine_.open_at(fd, base, path, flags);
}

// Makes target refer to the same description as source. Whatever target referred to before is
// replaced, which can take away the last reader or writer of a pipe.
Result<void, SyscallError> SyscallContext::dup2(std::int32_t source, std::int32_t target) {
    auto& table = machine_.open_descriptions;
    const auto before = active().descriptors.description_of(target);
    // The pipe end behind target must be noted before the install, because afterwards target leads
    // to another description and the old one may be gone. If target was not open, the default
    // endpoint stands in.
    const PipeEndpoint replaced = before ? description_pipe_endpoint(table, *before) : PipeEndpoint{};
    auto number = lookup(source);
    if (!number) return fail(std::move(number.error()));
    // Comes after the lookup of source, so duplicating a closed fd onto itself still fails, while
    // an open one succeeds with nothing changed.
    if (target == source) return {};
    if (auto r = active().descriptors.install(target, *number, table); !r) return fail(r.error());
    // Processes waiting on the other end have to look again: a reader whose last writer was just
    // replaced would otherwise keep waiting for data that cannot come.
    machine_.wake_pipe_waiters(replaced.pipe, replaced.wake_end());
    return {};
}

Result<std::array<std::uint8_t, 4>, SyscallError> SyscallContext::descriptor_file_type(std::int32_t fd) {
    auto number = lookup(fd);
    if (!number) return fail(std::move(number.error()));
    auto info = machine_.open_descriptions.file_type(*number);
    if (!info) return fail(DescriptorError::InvalidFd);
    // Callers depend on the byte positions: readable, writable, status flags, then the type code.
    return std::array<std::uint8_t, 4>{info->readable, info->writable, info->status_flags,
                                       static_cast<std::uint8_t>(info->type)};
}

// Operation 0 asks for a shared lock, 1 for an exclusive one and 2 releases. The call does not
// block: a conflict returns false and waiting is left to the caller. The lock belongs to the open
// description, so fds joined by dup2 share it, while two separate opens of one file can conflict
// even inside one process.
Result<bool, SyscallError> SyscallContext::flock(std::int32_t fd, std::uint8_t operation) {
    // A flat price, paid before the fd or the operation is looked at, so failed and refused
    // requests cost the same as granted ones.
    if (!machine_.meter.charge_cpu(4096)) return fail(SyscallError::resource_exhausted());
    auto inode = descriptor_inode(fd);
    if (!inode) return fail(std::move(inode.error()));
    if (operation > 2) return fail(SyscallError::invalid_argument());
    auto number = lookup(fd);
    if (!number) return fail(std::move(number.error()));
    auto& table = machine_.open_descriptions;
    auto d = table.get_mut(*number);
    if (!d) return fail(d.error());
    OpenDescription& mine = **d;
    // Releases go through here so that the table's locks-changed mark is set together with the
    // mode.
    auto drop_lock = [&] {
        mine.lock_mode = LockMode::None;
        table.set_locks_changed(true);
    };
    bool granted = true;
    if (operation == 2) {
        if (mine.lock_mode != LockMode::None) drop_lock();
    } else {
        const LockMode wanted = operation == 1 ? LockMode::Exclusive : LockMode::Shared;
        // Asking again for the mode already held on the same inode changes nothing and counts as
        // granted.
        if (mine.lock_mode != wanted || mine.lock_inode != *inode) {
            // A change of mode is a release followed by a new request, not one atomic step. A
            // shared holder that asks for exclusive while another description holds shared gets
            // false and is left with no lock.
            if (mine.lock_mode != LockMode::None) drop_lock();
            for (const auto& [other_number, other] : table.descriptions()) {
                if (other_number == *number || other.lock_mode == LockMode::None || other.lock_inode != *inode) continue;
                // Two shared locks can coexist and any other pairing conflicts. With others
                // holding shared, a shared request is granted and an exclusive one is not.
                if (other.lock_mode == LockMode::Exclusive || wanted == LockMode::Exclusive) {
                    granted = false;
                    break;
                }
            }
            if (granted) {
                mine.lock_inode = *inode;
                mine.lock_mode = wanted;
            }
        }
    }
    // Reached for refusals and for requests that changed nothing as well as for releases, so a
    // woken waiter must try for its lock again and not take the wake as a grant.
    machine_.wake_lock_waiters();
    return granted;
}

Result<std::uint64_t, SyscallError> SyscallContext::descriptor_inode(std::int32_t fd) {
    auto number = lookup(fd);
    if (!number) return fail(std::move(number.error()));
    auto d = machine_.open_descriptions.get(*number);
    if (!d) return fail(d.error());
    // A description without an inode cannot be locked; flock relies on this error to turn it away.
    if (!(*d)->inode) return fail(DescriptorError::WrongAccess);
    return *(*d)->inode;
}

// Tells whether a read or write could go ahead now, without moving data. The answer is ready with
// a byte count, closed with the bytes still left, or pending with the event to wait for.
Result<DescriptorReadiness, SyscallError> SyscallContext::descriptor_readiness(std::int32_t fd, bool for_write) {
    auto number = lookup(fd);
    if (!number) return fail(std::move(number.error()));
    const auto& table = machine_.open_descriptions;
    auto d = table.get(*number);
    if (!d) return fail(d.error());
    const DescriptionTarget& t = (*d)->target;

    if (const auto* file = std::get_if<target::File>(&t)) {
        if (for_write) {
            if (!file->writable) return fail(DescriptorError::WrongAccess);
            // Writes to a regular file do not wait, and no room limit is worked out here, so the
            // largest count is reported.
            return DescriptorReadiness::ready(kU64Max);
        }
        if (!file->readable) return fail(DescriptorError::WrongAccess);
        // An unlinked file is measured by its orphan id, since its path no longer leads to it.
        auto length = file->backing.orphan ? machine_.vfs.orphan_len(*file->backing.orphan)
                                           : machine_.vfs.file_size_at("/", file->path);
        if (!length) return fail(std::move(length.error()));
        // Bytes left after the cursor, stopping at zero: length 100 with cursor 30 gives 70, and
        // cursor 120, after a seek past the end or a truncate, gives 0 and not a huge wrapped
        // number.
        return DescriptorReadiness::ready(sat_sub(*length, file->cursor));
    }

    const auto access = table.file_type(*number);
    // Direction is settled here for everything that is not a file, so the visitor below has no
    // need to look at for_write.
    if (!access || (for_write ? !access->writable : !access->readable)) return fail(DescriptorError::WrongAccess);
    const auto& pipes = table.pipes();
    return std::visit(
        [&](const auto& v) -> DescriptorReadiness {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, target::BufferedInput>) {
                const std::uint64_t unread = sat_sub(v.data.size(), v.cursor);
                // Closed takes precedence over ready but still carries the unread count, so a
                // reader can drain what is left: 5 unread bytes on closed input give closed(5).
                // Only open and empty input makes the caller wait.
                if (unread > 0 || v.closed)
                    return v.closed ? DescriptorReadiness::closed(unread) : DescriptorReadiness::ready(unread);
                return DescriptorReadiness::pending(WaitReason::input_readable(*number));
            } else if constexpr (std::is_same_v<T, target::OutputCapture>) {
                // Captured output has a fixed ceiling. At the ceiling this reports ready with zero
                // room and not pending, as there is no event here that would make space.
                return DescriptorReadiness::ready(sat_sub(kMaxBufferedBytes, v.data.size()));
            } else if constexpr (std::is_same_v<T, target::Device>) {
                // A fixed figure for either direction, not a measurement; devices do not make the
                // caller wait.
                return DescriptorReadiness::ready(4096);
            } else if constexpr (std::is_same_v<T, target::PipeRead>) {
                auto it = pipes.find(v.pipe);
                if (it == pipes.end()) return DescriptorReadiness::pending(WaitReason::pipe_readable(v.pipe));
                const Pipe& p = it->second;
                // With the writers gone, 10 buffered bytes give closed(10), and once they are read
                // closed(0), which is end of input. While a writer remains, an empty buffer means
                // waiting.
                if (!p.buffer.empty() || p.writers == 0)
                    return p.writers == 0 ? DescriptorReadiness::closed(p.buffer.size())
                                          : DescriptorReadiness::ready(p.buffer.size());
                return DescriptorReadiness::pending(WaitReason::pipe_readable(v.pipe));
            } else if constexpr (std::is_same_v<T, target::PipeWrite>) {
                auto it = pipes.find(v.pipe);
                if (it == pipes.end()) return DescriptorReadiness::pending(WaitReason::pipe_writable(v.pipe));
                const Pipe& p = it->second;
                // Tested before capacity, because free space is of no use once nobody can read it.
                if (p.readers == 0) return DescriptorReadiness::closed(0);
                // A partly full pipe is ready for the rest: capacity 100 with 60 bytes buffered
                // gives 40.
                if (p.buffer.size() < p.capacity) return DescriptorReadiness::ready(p.capacity - p.buffer.size());
                return DescriptorReadiness::pending(WaitReason::pipe_writable(v.pipe));
            } else {
                // A target type newly added to the variant also lands here, and reports ready with
                // zero bytes, unless it gets a branch of its own above.
                return DescriptorReadiness::ready(0);  // Directory, NullDevice
            }
        },
        t);
}

Result<std::string, SyscallError> SyscallContext::directory_path(std::int32_t fd) {
    auto number = lookup(fd);
    if (!number) return fail(std::move(number.error()));
    auto d = machine_.open_descriptions.get(*number);
    if (!d) return fail(DescriptorError::InvalidFd);
    // A valid fd on something other than a directory gives WrongAccess. fstat treats any failure
    // here as a cue to try the fd as a file.
    const auto* dir = std::get_if<target::Directory>(&(*d)->target);
    if (!dir) return fail(DescriptorError::WrongAccess);
    return dir->path;
}

// Works in the order check, charge, create, install. Both fd numbers are chosen before anything is
// charged or made, so running out of descriptors leaves nothing to undo.
Result<std::pair<std::int32_t, std::int32_t>, SyscallError> SyscallContext::pipe(bool cloexec,
                                                                                  std::uint8_t status_flags) {
    const DescriptorTable& open = active().descriptors;
    // Two free places are needed, hence the minus one: with a limit of 10, a process with 8 open
    // passes and one with 9 is refused.
    if (open.count() >= kMaxDescriptorsPerProcess - 1) return fail(DescriptorError::DescriptorLimit);
    const auto read_fd = open.lowest_free(kFirstChosenFd, kLastChosenFd);
    // The read number is only chosen, not yet taken, so a second search from the bottom would find
    // it again. Starting one above it also makes the write end the higher number.
    const auto write_fd = read_fd ? open.lowest_free(*read_fd + 1, kLastChosenFd) : std::nullopt;
    if (!write_fd) return fail(DescriptorError::DescriptorLimit);

    // The memory charge is tried only if the CPU charge went through. If memory is refused, the
    // CPU unit stays spent.
    if (!machine_.meter.charge_cpu(1) || !machine_.meter.charge_memory(kPipeMemoryCharge))
        return fail(SyscallError::resource_exhausted());
    auto& table = machine_.open_descriptions;
    auto created = table.create_pipe();
    if (!created) {
        // No pipe exists to carry the charge, so the memory has to be given back on this path.
        machine_.meter.release_memory(kPipeMemoryCharge);
        return fail(created.error());
    }
    const auto [read_number, write_number] = *created;
    // A pipe has a number of its own, apart from those of its two descriptions, and it is read
    // from the target of the end just created.
    const std::uint32_t pipe_number = std::get<target::PipeRead>((*table.get(read_number))->target).pipe;
    // Keeps on record, by pipe number, how much memory is held for this pipe, so the amount can be
    // matched to it later.
    machine_.pipe_charges[pipe_number] = kPipeMemoryCharge;

    DescriptorTable& fds = active().descriptors;
    const bool installed = fds.install(*read_fd, read_number, table).has_value() &&
                           fds.install(*write_fd, write_number, table).has_value() &&
                           fds.set_cloexec(*read_fd, cloexec).has_value() &&
                           fds.set_cloexec(*write_fd, cloexec).has_value();
    // The count and both numbers were checked above and nothing in between opens a descriptor of
    // this process, so a failure here is a broken invariant and not an error for the caller.
    expect(installed, "pipe descriptors must install after the checks");
    // Status flags are set on the descriptions and so are shared by duplicates, while
    // close-on-exec was set on the fd numbers above and belongs to each fd.
    table.set_fd_flags(read_number, status_flags);
    table.set_fd_flags(write_number, status_flags);
    return std::pair{*read_fd, *write_fd};
}

Result<Pid, SyscallError> SyscallContext::spawn_process(const SpawnRequest& request) {
    // Spawning belongs to the command-launch layer, which hands its hooks over in the launcher.
    const LaunchHooks* hooks = launch_ ? launch_.target<LaunchHooks>() : nullptr;
    if (hooks == nullptr || hooks->spawn == nullptr)
        return fail(SyscallError::process("process spawning is not available"));
    return hooks->spawn(machine_, request);
}

Result<void, SyscallError> SyscallContext::truncate(std::int32_t fd, std::uint64_t length) {
    auto file = descriptor_file_target(fd);
    if (!file) return fail(std::move(file.error()));
    // The right to write comes from how the fd was opened, not from the file's present mode.
    if (!file->writable) return fail(SyscallError::permission());
    machine_.sync_vfs_clock();
    // The cursor is left where it was, so after a shortening it may lie past the end;
    // descriptor_readiness then reports 0 bytes to read.
    auto r = file->backing.orphan ? machine_.vfs.resize_orphan(*file->backing.orphan, length)
                                  : machine_.vfs.resize_file(file->path, length);
    if (!r) return fail(std::move(r.error()));
    return {};
}

// The common way from an fd to its file. A bad fd keeps its lookup error, and a valid fd that is
// not a file gives WrongAccess. The caller receives a value, so changes such as a new cursor must
// go back through the table, as seek does.
Result<FileTarget, SyscallError> SyscallContext::descriptor_file_target(std::int32_t fd) {
    auto number = lookup(fd);
    if (!number) return fail(std::move(number.error()));
    auto file = machine_.open_descriptions.classify_file(*number);
    if (!file) return fail(file.error());
    if (!*file) return fail(DescriptorError::WrongAccess);
    return std::move(**file);
}

Result<void, SyscallError> SyscallContext::close(std::int32_t fd) {
    auto number = lookup(fd);
    if (!number) return fail(std::move(number.error()));
    // Noted before the close for the same reason as in dup2: afterwards the fd no longer leads to
    // its pipe.
    const PipeEndpoint end = description_pipe_endpoint(machine_.open_descriptions, *number);
    if (!active().descriptors.close(fd, machine_.open_descriptions)) return fail(DescriptorError::InvalidFd);
    machine_.wake_pipe_waiters(end.pipe, end.wake_end());
    // Must follow the close, which may have removed the last reference to an unlinked file and so
    // made its contents droppable.
    machine_.drop_unreferenced_orphans();
    return {};
}

// Whence 0 counts from the start, 1 from the cursor and 2 from the end of the file. Landing past
// the end is allowed, as the result is not compared with the length.
Result<std::uint64_t, SyscallError> SyscallContext::seek(std::int32_t fd, std::int64_t offset, std::uint32_t whence) {
    auto number = lookup(fd);
    if (!number) return fail(std::move(number.error()));
    if (whence >= 3) return fail(SyscallError::invalid_argument());
    const auto type = machine_.open_descriptions.file_type(*number);
    if (!type) return fail(DescriptorError::InvalidFd);
    // Character devices accept a seek with any offset and stay at 0. A whence out of range has
    // already been refused by then.
    if (type->type == FileTypeCode::CharDevice) return 0;
    auto file = descriptor_file_target(fd);
    if (!file) return fail(std::move(file.error()));
    std::uint64_t base = 0;
    if (whence == 1) base = file->cursor;
    if (whence == 2) {
        auto length = file->backing.orphan ? machine_.vfs.orphan_len(*file->backing.orphan)
                                           : machine_.vfs.file_size_at("/", file->path);
        if (!length) return fail(std::move(length.error()));
        base = *length;
    }
    // Summed in 128 bits because a 64-bit unsigned base and a signed offset can leave either
    // range. Base 10 with offset -20 gives -10, which is refused below instead of wrapping to a
    // huge position.
    __int128 position = static_cast<__int128>(base) + offset;
    if (position < 0 || position > static_cast<__int128>(kU64Max)) return fail(SyscallError::invalid_argument());
    const auto cursor = static_cast<std::uint64_t>(position);
    if (auto r = machine_.open_descriptions.set_cursor(*number, cursor); !r) return fail(r.error());
    return cursor;
}

// ---- filesystem changes ----

Result<void, SyscallError> SyscallContext::chmod(std::string_view base, std::string_view path, std::uint32_t mode) {
    if (!pay_path(base, path)) return fail(SyscallError::resource_exhausted());
    // The limit is octal, so modes up to 07777 pass, setuid, setgid and sticky included. Higher
    // bits, where Unix keeps the file type, are refused.
    if (path.empty() || has_nul(path) || mode >= 010000) return fail(SyscallError::invalid_argument());
    machine_.sync_vfs_clock();
    if (auto r = machine_.vfs.chmod(base, path, mode); !r) return fail(std::move(r.error()));
    return {};
}

Result<void, SyscallError> SyscallContext::remove(std::string_view base, std::string_view path) {
    if (!pay_path(base, path)) return fail(SyscallError::resource_exhausted());
    // Goes through the machine and not straight to the filesystem, as rename and the copies do,
    // and leaves any clock sync to it.
    return machine_.remove_path(base, path);
}

Result<void, SyscallError> SyscallContext::mkdir(std::string_view base, std::string_view path) {
    if (!pay_path(base, path)) return fail(SyscallError::resource_exhausted());
    machine_.sync_vfs_clock();
    if (auto r = machine_.vfs.mkdir(base, path); !r) return fail(std::move(r.error()));
    // The umask is applied in a second step, with bits set in the mask taken out of 0777: a mask
    // of 022 leaves 0755.
    const std::uint32_t mode = 0777u & ~static_cast<std::uint32_t>(active().umask);
    if (auto r = machine_.vfs.chmod(base, path, mode); !r) return fail(std::move(r.error()));
    return {};
}

Result<void, SyscallError> SyscallContext::mkdir_all(std::string_view base, std::string_view path) {
    if (!pay_path(base, path)) return fail(SyscallError::resource_exhausted());
    machine_.sync_vfs_clock();
    if (auto r = machine_.vfs.create_dir_all(base, path); !r) return fail(std::move(r.error()));
    return {};
}

Result<void, SyscallError> SyscallContext::rmdir(std::string_view base, std::string_view path) {
    if (!pay_path(base, path)) return fail(SyscallError::resource_exhausted());
    machine_.sync_vfs_clock();
    if (auto r = machine_.vfs.remove_dir(base, path); !r) return fail(std::move(r.error()));
    return {};
}

Result<void, SyscallError> SyscallContext::rename(std::string_view base, std::string_view from, std::string_view to) {
    // Both names are paid for before anything moves. If the second payment fails the first stays
    // spent, but the tree is unchanged.
    if (!pay_path(base, from) || !pay_path(base, to)) return fail(SyscallError::resource_exhausted());
    return machine_.rename_path(base, from, to);
}

Result<void, SyscallError> SyscallContext::copy_file(std::string_view base, std::string_view from,
                                                     std::string_view to) {
    if (!pay_path(base, from) || !pay_path(base, to)) return fail(SyscallError::resource_exhausted());
    return machine_.copy_file(base, from, to);
}

Result<void, SyscallError> SyscallContext::copy_tree(std::string_view base, std::string_view from,
                                                     std::string_view to, bool preserve) {
    // This covers resolving the two end paths, not the entries below them.
    if (!pay_path(base, from) || !pay_path(base, to)) return fail(SyscallError::resource_exhausted());
    return machine_.copy_tree(base, from, to, preserve);
}

Result<void, SyscallError> SyscallContext::symlink(std::string_view base, std::string_view target,
                                                   std::string_view link_path) {
    // Only the link's own path is paid for. The target is text to be stored and is not resolved
    // here.
    if (!pay_path(base, link_path)) return fail(SyscallError::resource_exhausted());
    machine_.sync_vfs_clock();
    if (auto r = machine_.vfs.symlink(base, target, link_path); !r) return fail(std::move(r.error()));
    return {};
}

Result<void, SyscallError> SyscallContext::chown(std::string_view base, std::string_view path,
                                                 std::optional<std::uint32_t> owner,
                                                 std::optional<std::uint32_t> group) {
    if (!pay_path(base, path)) return fail(SyscallError::resource_exhausted());
    machine_.sync_vfs_clock();
    if (auto r = machine_.vfs.set_owner(base, path, owner, group); !r) return fail(std::move(r.error()));
    return {};
}

Result<void, SyscallError> SyscallContext::set_times(std::string_view base, std::string_view path,
                                                     std::uint64_t mtime_ms) {
    if (!pay_path(base, path)) return fail(SyscallError::resource_exhausted());
    // "Now" (the clock's present millisecond) is the filesystem clock's own time, so a touched
    // node orders after every change made before it.
    const bool now = mtime_ms == machine_.clock.wall_time_ms();
    machine_.sync_vfs_clock();
    Vfs& vfs = machine_.vfs;
    // The remainder is the part of the time below one millisecond: 5000123 ns is 5 ms and 123 ns.
    // A time given by the caller has whole milliseconds only and uses the shorter call.
    auto r = now ? vfs.set_times(base, path, vfs.now_ms(), static_cast<std::uint32_t>(vfs.now_ns() % 1000000))
                 : vfs.set_times(base, path, mtime_ms);
    if (!r) return fail(std::move(r.error()));
    return {};
}

Result<std::string, SyscallError> SyscallContext::link_target(std::string_view base, std::string_view path) {
    if (!pay_path(base, path)) return fail(SyscallError::resource_exhausted());
    auto target = machine_.read_link(base, path);
    if (!target) return fail(std::move(target.error()));
    return std::move(*target);
}

// Works like link_target except that the text is cut to buffer_size bytes with no sign of the cut,
// as POSIX readlink does. A target usr/bin with size 3 gives usr, and size 0 gives an empty
// string.
Result<std::string, SyscallError> SyscallContext::readlink(std::string_view base, std::string_view path,
                                                           std::uint64_t buffer_size) {
    if (!pay_path(base, path)) return fail(SyscallError::resource_exhausted());
    auto cut = [&](std::string_view target) {
        return std::string(target.substr(0, std::min<std::uint64_t>(target.size(), buffer_size)));
    };
    // An empty outer value means the path is not a pseudo link and the ordinary tree is asked
    // next. An error inside it is final and does not fall through.
    if (auto pseudo = machine_.read_pseudo_link(base, path)) {
        if (!*pseudo) return fail(std::move(pseudo->error()));
        return cut(**pseudo);
    }
    // The last link is not followed; otherwise the lookup would find what it points to and not the
    // link.
    auto node = machine_.vfs.lookup(base, path, false);
    if (!node) return fail(std::move(node.error()));
    const std::string* target = (*node)->link_target();
    // The node exists but is not a symlink, which is an error of its own, apart from a missing
    // path.
    if (!target) return fail(VfsError::invalid(path));
    return cut(*target);
}

Result<std::string, SyscallError> SyscallContext::resolve_directory(std::string_view base, std::string_view path,
                                                                    bool physical) {
    if (!pay_path(base, path)) return fail(SyscallError::resource_exhausted());
    const std::string joined = path_join_normalize(base, path);
    // The physical form uses the same walk as chdir, so its result has the form in which a cwd is
    // stored.
    auto resolved = physical ? machine_.walk_path(joined) : machine_.vfs.resolve_symlinks(joined, true);
    if (!resolved) return fail(std::move(resolved.error()));
    return std::move(*resolved);
}

// ---- clocks and randomness ----

std::uint64_t SyscallContext::file_time_now() { return machine_.clock.wall_time_ms(); }

// Wall time is base plus elapsed time plus offset, in nanoseconds: base 1000, elapsed 50 and
// offset -30 give 1020. The offset can make it negative, hence the signed 128-bit type.
Result<__int128, SyscallError> SyscallContext::wall_time_ns() {
    const Clock& c = machine_.clock;
    __int128 sum;
    // Signed overflow is undefined in C++, so both additions use the checked builtins and an
    // overflow is returned as InvalidArgument.
    if (__builtin_add_overflow(c.wall_base_ns(), static_cast<__int128>(c.now_ns()), &sum) ||
        __builtin_add_overflow(sum, c.wall_offset_ns(), &sum))
        return fail(SyscallError::invalid_argument());
    return sum;
}

// Kind 0 gives wall time, which moves with the wall offset; any other kind gives the clock's
// elapsed counter.
Result<std::uint64_t, SyscallError> SyscallContext::monotonic_ns(std::uint32_t kind) {
    if (kind != 0) return machine_.clock.now_ns();
    auto wall = wall_time_ns();
    if (!wall) return fail(std::move(wall.error()));
    // Wall time is wider than the return type, so a negative or too large value is refused here
    // and not cut down.
    if (*wall < 0 || *wall > static_cast<__int128>(kU64Max)) return fail(SyscallError::invalid_argument());
    return static_cast<std::uint64_t>(*wall);
}

// Does not block by itself: it registers a timer for the active process and returns the key of its
// event. Whatever the reason the clock refuses, the caller sees InvalidArgument.
Result<EventKey, SyscallError> SyscallContext::sleep(std::uint64_t duration_ns) {
    auto key = machine_.clock.add_timer(active().pid, duration_ns);
    if (!key) return fail(SyscallError::invalid_argument());
    return *key;
}

// Fills the buffer from a linear congruential generator kept in the process, so the same starting
// state and the same requests give the same bytes again. One CPU unit per byte is charged first,
// and a refusal leaves both buffer and state as they were.
Result<void, SyscallError> SyscallContext::random_bytes(std::span<char> buffer) {
    if (!machine_.meter.charge_cpu(buffer.size())) return fail(SyscallError::resource_exhausted());
    std::uint64_t& state = active().random_state;
    for (char& byte : buffer) {
        state = state * 6364136223846793005ULL + 1;
        // Takes bits 32 to 39, since the low bits of a generator modulo a power of two repeat
        // after short periods. From state 0 the first two steps give the bytes 0x00 and 0x2D.
        byte = static_cast<char>((state >> 32) & 0xFF);
    }
    return {};
}

std::optional<std::uint64_t> SyscallContext::next_unique_id() {
    // The largest value is not handed out but marks the counter as used up, so it cannot wrap and
    // repeat an id. The counter is the machine's, so ids are unique across its processes.
    if (machine_.unique_counter == kU64Max) return std::nullopt;
    return machine_.unique_counter++;
}

// ---- simulated network ----

Result<HttpReply, HttpFetchError> SyscallContext::host_tool_request(const HttpRequest& request) {
    // The active pid goes along so that the broker knows which process is asking.
    return machine_.broker.answer(request, machine_.states.active_pid(), machine_.vfs);
}

Result<void, HttpRouteError> SyscallContext::add_http_route(std::string pattern, std::uint16_t status, Bytes body) {
    return machine_.broker.add_static_route(std::move(pattern), status, std::move(body));
}

Result<void, HttpRouteError> SyscallContext::add_http_route_file(std::string pattern, std::string path) {
    return machine_.broker.add_file_route(std::move(pattern), std::move(path));
}

void SyscallContext::listen(std::string_view name) { machine_.broker.listen(name); }
std::uint64_t SyscallContext::network_log_len() { return machine_.broker.network_log().size(); }

std::optional<NetworkRequest> SyscallContext::network_log_entry(std::uint64_t index) {
    const auto& log = machine_.broker.network_log();
    // Valid indexes run from 0 to one below network_log_len; a log of three entries answers 0, 1
    // and 2. The entry is returned by value, so later growth of the log does not affect it.
    if (index >= log.size()) return std::nullopt;
    return log[index];
}

// ---- processes ----

std::vector<ProcessRecord> SyscallContext::process_list() {
    const ProcessState& me = active();
    // The caller's directory and environment live in its process state, and the record holds a
    // separate copy, so that copy is refreshed before the records are read. For other processes
    // the list shows what was last recorded.
    machine_.processes.update_context(me.pid, me.cwd, me.environment_snapshot());
    std::vector<ProcessRecord> out;
    out.reserve(machine_.processes.records().size());
    for (const auto& [_, record] : machine_.processes.records()) {
        out.push_back(record);
        // A live process's descriptors are read from its table now.
        if (machine_.states.find(record.pid)) out.back().open_fds = machine_.open_fd_listing(record.pid);
    }
    return out;
}

std::vector<std::string> SyscallContext::listeners() { return machine_.broker.listener_names(); }

Result<Pid, SyscallError> SyscallContext::prepare_child(const ChildRequest& request) {
    if (!launch_) return fail(SyscallError::process("command launch is not available"));
    // The launcher is passed on with the request, which is why an empty one is refused before the
    // machine starts on the child.
    auto child = machine_.prepare_child(request, launch_);
    if (!child) return fail(SyscallError::process(std::move(child.error())));
    return *child;
}

// Acts on the active process, which must therefore be the child itself. Directory and environment
// are set before the launch and the displayed command after it.
Result<void, SyscallError> SyscallContext::setup_child_state(
    const std::vector<std::string>& argv, const std::optional<ChildRequest::Configuration>& configuration) {
    if (argv.empty()) return fail(SyscallError::invalid_argument());
    if (!launch_) return fail(SyscallError::process("command launch is not available"));
    const Pid pid = active().pid;
    if (configuration) {
        if (auto r = machine_.init_child_state(pid, configuration->directory, configuration->environment); !r)
            return fail(SyscallError::process(std::move(r.error())));
    }
    if (auto r = launch_(machine_, pid, argv); !r) return fail(SyscallError::process(std::move(r.error())));
    // Updated only once the launch has succeeded, so a failed one keeps the old command in the
    // process list. A process without a record is launched all the same.
    if (ProcessRecord* record = machine_.processes.find_mut(pid)) record->command = argv_display_line(argv);
    return {};
}

Result<void, SyscallError> SyscallContext::kill(std::uint32_t target_kind, std::uint32_t number, Signal signal) {
    // Kind 1 treats the number as a process group and any other kind as a single pid. Either
    // failure is reported as no such process.
    auto r = target_kind == 1 ? machine_.signal_process_group(number, signal) : machine_.send_signal(number, signal);
    if (!r) return fail(SyscallError::no_such_process());
    return {};
}

Result<void, SyscallError> SyscallContext::ignore_signal(Signal signal) {
    return set_signal_disposition(signal, true);
}

Result<void, SyscallError> SyscallContext::set_signal_disposition(Signal signal, bool ignore) {
    // As in POSIX, KILL and STOP cannot be ignored or reset.
    if (signal == Signal::KILL || signal == Signal::STOP) return fail(SyscallError::invalid_argument());
    // Ignoring replaces a trap already set for the signal. Turning it off erases the entry, so an
    // earlier handler does not come back.
    if (ignore) active().signal_traps.insert_or_assign(signal, Trap::ignore());
    else active().signal_traps.erase(signal);
    return {};
}

namespace {

// The record of a child of `parent`: InvalidArgument without a record, Permission for another
// process's child.
Result<const ProcessRecord*, SyscallError> child_record(const Machine& machine, Pid parent, Pid pid) {
    const ProcessRecord* record = machine.processes.find(pid);
    if (!record) return std::unexpected(SyscallError::invalid_argument());
    if (record->ppid != parent) return std::unexpected(SyscallError::permission());
    return record;
}

}  // namespace

Result<WaitStatus, SyscallError> SyscallContext::wait_status(Pid pid) {
    auto record = child_record(machine_, active().pid, pid);
    if (!record) return fail(std::move(record.error()));
    const ProcessRecord& r = **record;
    // Returns a snapshot and does not wait: any status other than Exited counts as running. The
    // record stays until reap_child removes it.
    if (r.status != ProcessStatus::Exited) return WaitStatus::running();
    // Tested before the exit code, so a child ended by a signal is reported by that signal even
    // though its record has an exit code field too.
    if (r.term_signal) return WaitStatus::signaled(*r.term_signal);
    return WaitStatus::exited(r.exit_code);
}

Result<ChildExit, SyscallError> SyscallContext::child_state(Pid pid) {
    auto record = child_record(machine_, active().pid, pid);
    if (!record) return fail(std::move(record.error()));
    // The exit code counts only when the first field is true; for a child still running it is just
    // what the record holds.
    return ChildExit{(*record)->status == ProcessStatus::Exited, (*record)->exit_code};
}

// Collects a finished child once. A second call gives InvalidArgument because the record is gone,
// the same error a child that is still running gives.
Result<std::int32_t, SyscallError> SyscallContext::reap_child(Pid pid) {
    auto record = child_record(machine_, active().pid, pid);
    if (!record) return fail(std::move(record.error()));
    if ((*record)->status != ProcessStatus::Exited) return fail(SyscallError::invalid_argument());
    // The record pointer leads into the process table and must not be used after this, so the exit
    // code is taken from the returned value.
    auto reaped = machine_.processes.reap(pid);
    expect(reaped.has_value(), "an exited child record can be reaped");
    machine_.scheduler.remove_task(pid);
    return reaped->exit_code;
}

// ---- display ----

Result<std::uint32_t, DisplayError> SyscallContext::display_open(std::uint32_t width, std::uint32_t height,
                                                                 std::uint32_t format) {
    // The display calls return the machine's DisplayError untranslated and charge nothing here.
    // The handle obtained from this one is what the other three take.
    return machine_.display_open(width, height, format);
}

Result<void, DisplayError> SyscallContext::display_present(std::uint32_t handle, BytesView pixels,
                                                           std::uint32_t stride) {
    return machine_.display_present(handle, pixels, stride);
}

Result<KeyEvent, DisplayError> SyscallContext::input_poll_key(std::uint32_t handle) {
    return machine_.input_poll_key(handle);
}

Result<void, DisplayError> SyscallContext::display_close(std::uint32_t handle) {
    return machine_.display_close(handle);
}

// ---- resource meter ----

bool SyscallContext::charge_cpu(std::uint64_t units) { return machine_.meter.charge_cpu(units); }

// False means the budget refused the work, and the caller must stop before touching the tree. A
// path that costs nothing skips the meter, so it passes even when the budget is spent.
bool SyscallContext::pay_path(std::string_view base, std::string_view path) {
    const std::uint64_t work = path_resolution_work(base, path);
    return work == 0 || machine_.meter.charge_cpu(work);
}
bool SyscallContext::charge_memory(std::uint64_t bytes) { return machine_.meter.charge_memory(bytes); }
void SyscallContext::release_memory(std::uint64_t bytes) { machine_.meter.release_memory(bytes); }
std::uint64_t SyscallContext::output_remaining(std::int32_t fd) { return machine_.output_room(fd); }
bool SyscallContext::charge_output(std::uint64_t bytes, std::int32_t fd) {
    // Output that stays inside the machine is not charged, but it is still refused once the meter
    // has a reason to stop, so a stopped run cannot go on writing to files or pipes.
    if (!machine_.reaches_host(fd)) return !machine_.meter.stop_reason();
    return machine_.meter.charge_output(bytes);
}
void SyscallContext::record_unsupported(std::string_view label) { machine_.unsupported_labels.insert(label); }

}  // namespace tw
