// Opening paths: the one open path of the machine. It decides between devices, /proc and /dev
// files, directories and regular files, creates and truncates, and installs the new description
// in the active process. Every limit is checked before the filesystem or a table changes.
#include <fmt/format.h>

#include "kernel/machine.h"
#include "kernel/vfs_path.h"

namespace tw {
namespace {

// The count is of descriptor numbers, not descriptions, so two numbers sharing one directory
// description count twice. The test runs before the new directory is added: a process holding 64
// is refused the next one, even if that open would replace one of the 64.
constexpr std::size_t kMaxDirectoryDescriptors = 64;
// These bounds apply only when open_lowest picks the number. A caller of open_at names its own
// number, and there only negative values are turned away up front.
constexpr std::int32_t kLowestOpenNumber = 5;
constexpr std::int32_t kHighestOpenNumber = 260;

SyscallError failure(SyscallError::Kind kind) { return SyscallError::of(kind); }
SyscallError file_failure(VfsError e) { return SyscallError::file(std::move(e)); }
SyscallError descriptor_failure(DescriptorError e) { return SyscallError::descriptor(e); }

std::size_t open_directory_count(const DescriptorTable& fds, const OpenDescriptionTable& table) {
    std::size_t n = 0;
    for (const auto& [fd, number] : fds.fds())
        if (auto info = table.file_type(number); info && info->type == FileTypeCode::Directory) ++n;
    return n;
}

}  // namespace

// Returns nothing for /dev/null as well as for ordinary paths, so a caller that wants every device
// must test that name itself, as open_at does.
std::optional<DeviceKind> Machine::open_device_path(std::string_view path) {
    const std::string joined = path_join_normalize("/", path);
    if (joined == "/dev/zero") return DeviceKind::Zero;
    if (joined == "/dev/random") return DeviceKind::Random;
    if (joined == "/dev/urandom") return DeviceKind::Urandom;
    return std::nullopt;
}

// Expects number to be a description already in the table, and takes over its cleanup: if the
// install fails, a description no descriptor uses is released here, so callers have nothing to
// undo.
Result<void, DescriptorError> Machine::install_active_descriptor(std::int32_t fd, std::uint32_t number) {
    DescriptorTable& fds = states.active_mut().descriptors;
    // What fd held before: its pipe's waiters learn that the end may be gone, and an unlinked
    // file nobody holds any more is forgotten.
    const std::optional<std::uint32_t> previous = fds.description_of(fd);
    // The pipe end and the orphan mark must be read before the install, because replacing the
    // entry may drop the last reference to the old description, and then neither could be looked
    // up.
    const PipeEndpoint previous_end =
        previous ? description_pipe_endpoint(open_descriptions, *previous) : PipeEndpoint{};
    bool previous_orphan = false;
    if (previous)
        if (auto f = open_descriptions.classify_file(*previous); f && *f && (*f)->backing.orphan) previous_orphan = true;

    if (auto r = fds.install(fd, number, open_descriptions); !r) {
        open_descriptions.release_if_unused(number);
        return r;
    }
    // Putting the same description back under its own number gives nothing up, so there is nobody
    // to wake and no file to forget.
    if (previous && *previous != number) {
        if (previous_end.is_pipe_end()) wake_pipe_waiters(previous_end.pipe, previous_end.wake_end());
        if (previous_orphan) drop_unreferenced_orphans();
    }
    return {};
}

// Works from the most special target to the plainest: device, pseudo file, directory, regular
// file. Each branch makes its own description and ends in the install lambda, so nothing reaches
// the descriptor table by another way.
Result<void, SyscallError> Machine::open_at(std::int32_t fd, std::string_view base, std::string_view path,
                                            OpenFlags flags) {
    if (fd < 0 || path.empty() || path.find('\0') != std::string_view::npos || (!flags.read && !flags.write))
        return std::unexpected(failure(SyscallError::Kind::InvalidArgument));
    const ProcessState& active = states.active();
    // Reusing an open number leaves the count unchanged, so a full table still allows it. Only a
    // number not yet in use has to fit under the limit.
    if (!active.descriptors.is_open(fd) && active.descriptors.count() >= kMaxDescriptorsPerProcess)
        return std::unexpected(descriptor_failure(DescriptorError::DescriptorLimit));
    // The description is made after files may have been created or truncated: refuse first.
    if (!open_descriptions.can_insert()) return std::unexpected(descriptor_failure(DescriptorError::DescriptionLimit));

    // Takes the result of the insert as it is, so a failed insert and a failed install both come
    // out as descriptor errors and the branches need no check of their own.
    auto install = [&](Result<std::uint32_t, DescriptorError> number) -> Result<void, SyscallError> {
        if (!number) return std::unexpected(descriptor_failure(number.error()));
        if (auto r = install_active_descriptor(fd, *number); !r) return std::unexpected(descriptor_failure(r.error()));
        return {};
    };

    const std::string joined = path_join_normalize(base, path);
    // Asked about the joined path before links are resolved, so the answer concerns the name the
    // caller gave and not whatever a link there leads to.
    if (flags.create && flags.exclusive && vfs.entry_exists(joined))
        return std::unexpected(file_failure(VfsError::exists(path)));
    auto resolved = vfs.resolve_symlinks(joined, true);
    if (!resolved) return std::unexpected(file_failure(std::move(resolved.error())));
    const std::string canonical = std::move(*resolved);

    // Devices.
    const std::optional<DeviceKind> device = open_device_path(canonical);
    if (canonical == "/dev/null" || device) {
        // Devices are recognised by name alone, so an exclusive create must be refused here too,
        // in case the file system holds no entry for the earlier test to find. Truncate and append
        // have no effect on a device.
        if (flags.create && flags.exclusive) return std::unexpected(file_failure(VfsError::exists(path)));
        if (!device) return install(open_descriptions.insert_device(flags.read, flags.write));
        return install(open_descriptions.insert(target::Device{
            .state = device_start_state(*device), .kind = *device, .readable = flags.read, .writable = flags.write}));
    }

    // Files of /proc and /dev: read-only snapshots of their rendering.
    if (auto pseudo = read_pseudo_file("/", canonical)) {
        if (!flags.read || flags.write || flags.create || flags.truncate)
            return std::unexpected(failure(SyscallError::Kind::Permission));
        if (!*pseudo) return std::unexpected(file_failure(std::move(pseudo->error())));
        return install(open_descriptions.insert_buffer(std::move(**pseudo)));
    }

    // The umask removes permission bits: with the default 022, 0666 becomes 0644.
    const std::uint32_t file_mode = 0666 & ~static_cast<std::uint32_t>(active.umask);
    bool created = false;
    auto node = vfs.lookup(base, path, true);
    if (!node) {
        // Creation needs both write and create, and only a missing file qualifies. Create with
        // read alone reports the lookup error, as does any other failure.
        if (!(flags.write && flags.create) || node.error().kind != VfsError::Kind::NotFound)
            return std::unexpected(file_failure(std::move(node.error())));
        // "name/" asks for a directory, which opening never creates.
        if (path_names_directory(path)) return std::unexpected(failure(SyscallError::Kind::IsDirectory));
        sync_vfs_clock();
        // The empty file goes to the resolved path, so creating through a link makes the file the
        // link points to.
        if (auto r = vfs.write_file_mode("/", canonical, {}, file_mode); !r)
            return std::unexpected(file_failure(std::move(r.error())));
        created = true;
    } else if ((*node)->is_dir()) {
        if (flags.write || flags.create || flags.truncate) return std::unexpected(failure(SyscallError::Kind::IsDirectory));
        auto again = vfs.resolve_symlinks(canonical, true);
        if (!again) return std::unexpected(file_failure(std::move(again.error())));
        if (again->size() > Vfs::kMaxPathBytes) return std::unexpected(failure(SyscallError::Kind::InvalidArgument));
        // Tested before the insert, so a refusal leaves no description behind.
        if (open_directory_count(active.descriptors, open_descriptions) >= kMaxDirectoryDescriptors)
            return std::unexpected(descriptor_failure(DescriptorError::DescriptorLimit));
        const std::uint64_t inode = (*node)->node_id;
        auto number = open_descriptions.insert(target::Directory{std::move(*again)});
        // A failed insert has no number to attach the inode to; install then reports that error.
        if (number) (void)open_descriptions.set_inode(*number, inode);
        return install(number);
    }

    // A file made just now skips these tests; otherwise an exclusive create would fail on its own
    // new file.
    if (!created) {
        if (flags.create && flags.exclusive) return std::unexpected(file_failure(VfsError::exists(path)));
        if (flags.truncate) {
            if (!flags.write) return std::unexpected(failure(SyscallError::Kind::Permission));
            sync_vfs_clock();
            if (auto r = vfs.write_file_mode("/", canonical, {}, file_mode); !r)
                return std::unexpected(file_failure(std::move(r.error())));
        }
    }

    auto final_path = vfs.resolve_symlinks(canonical, true);
    if (!final_path) return std::unexpected(file_failure(std::move(final_path.error())));
    // Looked up afresh because node still holds the NotFound error when the file was created
    // above.
    auto opened = vfs.lookup("/", *final_path, true);
    if (!opened) return std::unexpected(file_failure(std::move(opened.error())));
    std::uint64_t cursor = 0;
    // Appending starts at the end: a file of 10 bytes gives cursor 10, and one just created or
    // truncated gives 0.
    if (flags.append) {
        if ((*opened)->is_dir()) return std::unexpected(file_failure(VfsError::is_a_dir(*final_path)));
        if ((*opened)->is_file()) cursor = (*opened)->data()->size();
    }
    const std::uint64_t inode = (*opened)->node_id;
    auto number = open_descriptions.insert(target::File{.backing = {},
                                                        .path = *final_path,
                                                        .cursor = cursor,
                                                        .readable = flags.read,
                                                        .writable = flags.write,
                                                        .append = flags.append,
                                                        .created = created});
    if (number) (void)open_descriptions.set_inode(*number, inode);
    return install(number);
}

Result<std::int32_t, SyscallError> Machine::open_lowest(std::string_view base, std::string_view path,
                                                         OpenFlags flags) {
    // Repeats tests of open_at so that a bad argument is reported as such even when no descriptor
    // is free.
    if (path.empty() || path.find('\0') != std::string_view::npos || (!flags.read && !flags.write))
        return std::unexpected(failure(SyscallError::Kind::InvalidArgument));
    const DescriptorTable& fds = states.active().descriptors;
    if (fds.count() >= kMaxDescriptorsPerProcess)
        return std::unexpected(descriptor_failure(DescriptorError::DescriptorLimit));
    // The range can run out while the count is still under the limit, so this needs its own
    // failure.
    const std::optional<std::int32_t> fd = fds.lowest_free(kLowestOpenNumber, kHighestOpenNumber);
    if (!fd) return std::unexpected(descriptor_failure(DescriptorError::DescriptorLimit));
    // The number was free, so the install displaces no earlier description.
    if (auto r = open_at(*fd, base, path, flags); !r) return std::unexpected(std::move(r.error()));
    return *fd;
}

}  // namespace tw
