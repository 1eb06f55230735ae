// The WASI path functions over the machine's filesystem, relative to a directory descriptor (3
// the start directory, 4 "/", or a directory the guest opened), and path_chmod of the module
// tarnwick relative to the start directory.
#include <string>

#include "base/panic.h"
#include "base/sat.h"
#include "base/utf8.h"
#include "commands/wasm/posix.h"
#include "commands/wasm/wasi.h"
#include "kernel/machine.h"
#include "kernel/syscalls.h"
#include "kernel/vfs_path.h"

namespace tw::wasm {

using namespace errno_value;

namespace {

// This bound is applied twice: to the length a guest passes for a path, and in wasi_path_open to a
// directory's path once joined to its base.
constexpr std::uint32_t kMaxPath = 4096;
constexpr std::uint32_t kOflagCreat = 1, kOflagDirectory = 2, kOflagExcl = 4, kOflagTrunc = 8;
constexpr std::uint32_t kFdflagAppend = 1, kFdflagNonblock = 4;
constexpr std::uint64_t kRightRead = 0x2, kRightWrite = 0x40;
constexpr std::uint32_t kFstAtim = 1, kFstAtimNow = 2, kFstMtim = 4, kFstMtimNow = 8;
constexpr std::uint32_t kMaxOpenDirectories = 64;
constexpr std::uint32_t kMaxReadlinkBuffer = 1'048'576;
constexpr std::int32_t kNotsup = 58;
// The flag has the same value as kFdflagNonblock but belongs to the status flags of an open
// description, which are kept in eight bits.
constexpr std::uint8_t kNonblockStatus = 4;

// Wraps an error of a direct filesystem call as a file SyscallError, so that it goes through the
// same errno mapping as the failures of SyscallContext.
std::int32_t vfs_errno(VfsError e) { return syscall_error_errno(SyscallError::file(std::move(e))); }

// Matches whole path components, not just a text prefix: for root "/proc", both "/proc" and
// "/proc/1" match, while "/process" does not because the character after the prefix is 'e' and not
// '/'.
bool below(std::string_view path, std::string_view root) {
    return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

// Sets the nonblocking status of the description behind a descriptor just installed.
void set_nonblocking(Machine& m, std::int32_t fd, std::string_view fault_descriptor, std::string_view fault_description) {
    // The caller has just installed the descriptor, so both lookups must succeed. The two texts
    // tell which one broke that rule.
    auto number = m.states.active().descriptors.description_of(fd);
    expect(number.has_value(), fault_descriptor);
    auto description = m.open_descriptions.get(*number);
    expect(description.has_value(), fault_description);
    // The call takes the whole flag set, so the current flags are read and the bit is added to
    // them: an append status of 1 would become 5 and not 4.
    m.open_descriptions.set_fd_flags(*number, static_cast<std::uint8_t>((*description)->status_flags | kNonblockStatus));
}

// The base directories and paths of a two-path call, the first failure winning.
struct BasePath {
    std::string base;
    std::string path;
};

// Resolves the descriptor before it touches the guest's path, so a bad descriptor is reported even
// when the pointer or length is bad too. The inner block ends the borrow before read_guest_path
// takes its own.
Result<BasePath, std::int32_t> base_and_path(HostCall& call, std::int32_t fd, std::uint32_t pointer,
                                             std::uint32_t length) {
    BasePath out;
    {
        auto borrow = call.borrow();
        auto base = descriptor_base_path(call.data(), borrow.machine(), fd);
        if (!base) return std::unexpected(base.error());
        out.base = std::move(*base);
    }
    auto path = read_guest_path(call, pointer, length);
    if (!path) return std::unexpected(path.error());
    out.path = std::move(*path);
    return out;
}

}  // namespace

// Descriptors 3 and 4 are answered without a look at the machine's descriptor table. For the
// others, whatever reason directory_path gives for failing becomes kBadf.
Result<std::string, std::int32_t> descriptor_base_path(GuestStoreData& data, Machine& machine, std::int32_t fd) {
    if (fd == 3) return data.start_directory;
    if (fd == 4) return std::string("/");
    SyscallContext sys(machine);
    auto dir = sys.directory_path(fd);
    if (!dir) return std::unexpected(kBadf);
    return std::move(*dir);
}

Result<std::string, std::int32_t> read_guest_path(HostCall& call, std::uint32_t pointer, std::uint32_t length) {
    // The length is checked before anything is charged or read, which limits the work of one call
    // to 4096 units and bytes.
    if (length == 0 || length > kMaxPath) return std::unexpected(kInval);
    // A unit a byte for reading the path and walking it. A refused charge ends the program at its
    // next host call.
    {
        auto borrow = call.borrow();
        (void)borrow.machine().meter.charge_cpu(length);
    }
    auto mem = call.memory();
    if (!mem) return std::unexpected(kFault);
    Bytes bytes;
    if (!mem->read(pointer, length, bytes)) return std::unexpected(kFault);
    // A zero byte is valid UTF-8, so it needs its own test; the path is handed on with its length,
    // and an embedded zero would otherwise pass unnoticed.
    if (!utf8_valid(bytes) || bytes.find('\0') != Bytes::npos) return std::unexpected(kInval);
    return std::string(std::move(bytes));
}

// Checks the base descriptor, then the flags, then the path, and the first failure is the one
// returned. The path is then looked up once to choose between the directory branch and the file
// branch. Both leave the new descriptor in opened, and the code after them delivers it to the
// guest.
std::int32_t wasi_path_open(HostCall& call) {
    const std::int32_t fd = call.i32(0);
    const std::uint32_t oflags = call.u32(4), fdflags = call.u32(7), out = call.u32(8);
    const std::uint64_t rights = call.u64(5);
    std::string base;
    {
        auto borrow = call.borrow();
        auto b = descriptor_base_path(call.data(), borrow.machine(), fd);
        if (!b) return call.ret(b.error());
        base = std::move(*b);
    }
    // The four open flags add up to 15, so 16 or more means an unknown bit. Of the descriptor
    // flags only append and nonblock are accepted, so 0, 1, 4 and 5 pass and 2 is refused.
    if (oflags >= 16 || (fdflags & ~(kFdflagAppend | kFdflagNonblock)) != 0) return call.ret(kInval);
    auto path = read_guest_path(call, call.u32(2), call.u32(3));
    if (!path) return call.ret(path.error());
    std::int32_t opened = 0;
    bool directory = false;
    {
        auto borrow = call.borrow();
        Machine& m = borrow.machine();
        SyscallContext sys(m);
        auto st = m.stat_path(base, *path, true);
        // A failed lookup also goes to the file branch, because a missing path may be one that the
        // create flag is about to make.
        if (st && st->file_type == 1) {
            if ((oflags & (kOflagCreat | kOflagExcl | kOflagTrunc)) != 0 || (fdflags & kFdflagAppend) != 0)
                return call.ret(kInval);
            std::uint32_t open_directories = 0;
            // Counts descriptors, not distinct directories: two descriptors on the same
            // description count twice. With 63 directories open one more is allowed; at 64 the
            // call fails with kNospc.
            for (const auto& [number, description] : m.states.active().descriptors.fds()) {
                auto info = m.open_descriptions.file_type(description);
                if (info && info->type == FileTypeCode::Directory) ++open_directories;
            }
            if (open_directories >= kMaxOpenDirectories) return call.ret(kNospc);
            // Base and path can each be within the limit and still exceed it together: 3000 and
            // 2000 bytes, with nothing for normalization to remove, join to more than 4096.
            const std::string joined = path_join_normalize(base, *path);
            if (joined.size() > kMaxPath) return call.ret(kInval);
            // A directory is opened for input whatever rights the guest asked for; the rights are
            // used for files only.
            auto r = sys.open("/", joined, OpenFlags::input());
            if (!r) return call.ret(syscall_error_errno(r.error()));
            opened = *r;
            directory = true;
            if ((fdflags & kFdflagNonblock) != 0)
                set_nonblocking(m, opened, "new directory descriptor", "new directory description");
        } else {
            // The guest insisted on a directory and there is none. Something of another type gives
            // kNotdir, and a failed lookup gives its own error, even if the create flag is set, so
            // this combination never creates a file.
            if ((oflags & kOflagDirectory) != 0) return call.ret(st ? kNotdir : syscall_error_errno(st.error()));
            OpenFlags flags;
            // The access mode comes from the requested rights and not from the open flags: rights
            // 0x42 open for reading and writing, 0x2 for reading only.
            flags.read = (rights & kRightRead) != 0;
            flags.write = (rights & kRightWrite) != 0;
            flags.create = (oflags & kOflagCreat) != 0;
            flags.exclusive = (oflags & kOflagExcl) != 0;
            flags.truncate = (oflags & kOflagTrunc) != 0;
            flags.append = (fdflags & kFdflagAppend) != 0;
            auto r = sys.open(base, *path, flags);
            if (!r) return call.ret(syscall_error_errno(r.error()));
            opened = *r;
        }
    }
    auto mem = call.memory();
    // The descriptor already exists when its number is written out. If the write fails the guest
    // can't learn the number, so the descriptor is closed again instead of staying open unused.
    if (!mem || !mem->write_u32(out, static_cast<std::uint32_t>(opened))) {
        auto borrow = call.borrow();
        SyscallContext sys(borrow.machine());
        (void)sys.close(opened);
        return call.ret(kFault);
    }
    // Recorded only after the number has reached the guest, so the failure path above has no entry
    // to take back.
    call.data().guest_fds.insert(opened);
    // Directories had the flag set in their own branch, before the number was written; files get
    // it here.
    if (!directory && (fdflags & kFdflagNonblock) != 0) {
        auto borrow = call.borrow();
        set_nonblocking(borrow.machine(), opened, "new file descriptor", "new open description");
    }
    return call.ret(kSuccess);
}

std::int32_t wasi_path_filestat_get(HostCall& call) {
    auto where = base_and_path(call, call.i32(0), call.u32(2), call.u32(3));
    if (!where) return call.ret(where.error());
    // The record is filled under the borrow and copied to guest memory after the borrow has ended.
    std::array<char, 64> record{};
    {
        auto borrow = call.borrow();
        // Bit 0 of the lookup flags asks for symlinks to be followed. Higher bits are ignored
        // here, whereas wasi_path_filestat_set_times refuses them.
        auto st = borrow.machine().stat_path(where->base, where->path, (call.u32(1) & 1) != 0);
        if (!st) return call.ret(syscall_error_errno(st.error()));
        record = filestat_record(*st);
    }
    auto mem = call.memory();
    if (!mem || !mem->write(call.u32(4), BytesView(record.data(), record.size()))) return call.ret(kFault);
    return call.ret(kSuccess);
}

// Does the steps of base_and_path by hand so that the flag check can stand between them: a bad
// descriptor wins over bad flags, and bad flags win over a bad path.
std::int32_t wasi_path_filestat_set_times(HostCall& call) {
    const std::uint32_t lookupflags = call.u32(1), fstflags = call.u32(6);
    const std::uint64_t atim = call.u64(4), mtim = call.u64(5);
    std::string base;
    {
        auto borrow = call.borrow();
        auto b = descriptor_base_path(call.data(), borrow.machine(), call.i32(0));
        if (!b) return call.ret(b.error());
        base = std::move(*b);
    }
    // A time can't be both given and "now", so flags 3 and 12 are refused. Mixing across the two
    // times is accepted at this point: 9 means a given access time with the current modification
    // time.
    if (lookupflags >= 2 || fstflags >= 16 || ((fstflags & kFstAtim) && (fstflags & kFstAtimNow)) ||
        ((fstflags & kFstMtim) && (fstflags & kFstMtimNow)))
        return call.ret(kInval);
    auto path = read_guest_path(call, call.u32(2), call.u32(3));
    if (!path) return call.ret(path.error());
    auto borrow = call.borrow();
    Machine& m = borrow.machine();
    // Paid before the path is joined and walked: a base of 5 bytes and a path of 5 cost 11 units.
    // Unlike the charge in read_guest_path, a refusal here ends the guest at once.
    if (!m.meter.charge_cpu(sat_add(sat_add(base.size(), path->size()), 1))) return call.budget_trap();
    auto resolved = m.vfs.resolve_symlinks(path_join_normalize(base, *path), lookupflags == 1);
    if (!resolved) return call.ret(vfs_errno(std::move(resolved.error())));
    // Tested on the resolved path, so a symlink elsewhere that leads into /proc or /dev is refused
    // as well.
    if (below(*resolved, "/proc") || below(*resolved, "/dev")) return call.ret(kPerm);
    if (m.vfs.node(*resolved) == nullptr) return call.ret(kNoent);
    // The clock is read at most once and serves both times, so asking for "now" twice gives equal
    // values, which always pass the millisecond comparison below.
    std::uint64_t now = 0;
    if ((fstflags & (kFstAtimNow | kFstMtimNow)) != 0) {
        SyscallContext sys(m);
        auto t = sys.monotonic_ns(0);
        if (!t) return call.ret(syscall_error_errno(t.error()));
        now = *t;
    }
    // An empty optional means the time was not requested, which keeps a requested time of 0
    // distinct from no change.
    std::optional<std::uint64_t> modified;
    if ((fstflags & kFstMtim) != 0) modified = mtim;
    else if ((fstflags & kFstMtimNow) != 0) modified = now;
    // For example, modification 5'000'000 and access 5'999'999 are both millisecond 5 and pass,
    // while access 6'000'000 gives kNotsup. An access time requested alone gives kNotsup too.
    std::optional<std::uint64_t> accessed;
    if ((fstflags & kFstAtim) != 0) accessed = atim;
    else if ((fstflags & kFstAtimNow) != 0) accessed = now;
    // A node keeps one modification time in milliseconds: an access time is taken only when it
    // falls into the same millisecond as the new modification time.
    if (accessed && (!modified || *accessed / 1'000'000 != *modified / 1'000'000)) return call.ret(kNotsup);
    // With neither time requested the call succeeds without a change, but only after the path was
    // resolved and found.
    if (modified) {
        if (auto r = m.vfs.set_times("/", *resolved, *modified / 1'000'000); !r)
            return call.ret(vfs_errno(std::move(r.error())));
    }
    return call.ret(kSuccess);
}

// The machine is borrowed only after base_and_path has returned, since that function takes borrows
// of its own. The next two functions keep the same order.
std::int32_t wasi_path_unlink_file(HostCall& call) {
    auto where = base_and_path(call, call.i32(0), call.u32(1), call.u32(2));
    if (!where) return call.ret(where.error());
    auto borrow = call.borrow();
    SyscallContext sys(borrow.machine());
    auto r = sys.remove(where->base, where->path);
    return call.ret(r ? kSuccess : syscall_error_errno(r.error()));
}

std::int32_t wasi_path_create_directory(HostCall& call) {
    auto where = base_and_path(call, call.i32(0), call.u32(1), call.u32(2));
    if (!where) return call.ret(where.error());
    auto borrow = call.borrow();
    SyscallContext sys(borrow.machine());
    auto r = sys.mkdir(where->base, where->path);
    return call.ret(r ? kSuccess : syscall_error_errno(r.error()));
}

std::int32_t wasi_path_remove_directory(HostCall& call) {
    auto where = base_and_path(call, call.i32(0), call.u32(1), call.u32(2));
    if (!where) return call.ret(where.error());
    auto borrow = call.borrow();
    SyscallContext sys(borrow.machine());
    auto r = sys.rmdir(where->base, where->path);
    return call.ret(r ? kSuccess : syscall_error_errno(r.error()));
}

std::int32_t wasi_path_readlink(HostCall& call) {
    const std::uint32_t buf = call.u32(3), buf_len = call.u32(4), used = call.u32(5);
    auto where = base_and_path(call, call.i32(0), call.u32(1), call.u32(2));
    if (!where) return call.ret(where.error());
    if (buf_len > kMaxReadlinkBuffer) return call.ret(kInval);
    auto mem = call.memory();
    // The whole buffer is checked before any charge or lookup, so a bad buffer costs no more than
    // reading the path. The place for the length is tested only when it is written.
    if (!mem || !mem->check_range(buf, buf_len)) return call.ret(kFault);
    std::string target;
    {
        auto borrow = call.borrow();
        Machine& m = borrow.machine();
        // A refused charge is reported as kNospc here and not as a budget trap. From the memory
        // charge on, each way out has to release buf_len again.
        if (!m.meter.charge_cpu(buf_len)) return call.ret(kNospc);
        if (!m.meter.charge_memory(buf_len)) return call.ret(kNospc);
        SyscallContext sys(m);
        auto r = sys.readlink(where->base, where->path, buf_len);
        if (!r) {
            m.meter.release_memory(buf_len);
            return call.ret(syscall_error_errno(r.error()));
        }
        target = std::move(*r);
    }
    // The length is written only if the target was. The result is kept in a variable so that the
    // memory is released in both cases before returning.
    const bool written = mem->write(buf, target) && mem->write_u32(used, static_cast<std::uint32_t>(target.size()));
    {
        auto borrow = call.borrow();
        borrow.machine().meter.release_memory(buf_len);
    }
    return call.ret(written ? kSuccess : kFault);
}

// Resolves both descriptors before reading either path, so a bad second descriptor wins over a bad
// first path. Two calls of base_and_path would report these in another order.
std::int32_t wasi_path_rename(HostCall& call) {
    std::string old_base, new_base;
    {
        auto borrow = call.borrow();
        auto a = descriptor_base_path(call.data(), borrow.machine(), call.i32(0));
        if (!a) return call.ret(a.error());
        auto b = descriptor_base_path(call.data(), borrow.machine(), call.i32(3));
        if (!b) return call.ret(b.error());
        old_base = std::move(*a);
        new_base = std::move(*b);
    }
    auto old_path = read_guest_path(call, call.u32(1), call.u32(2));
    if (!old_path) return call.ret(old_path.error());
    auto new_path = read_guest_path(call, call.u32(4), call.u32(5));
    if (!new_path) return call.ret(new_path.error());
    auto borrow = call.borrow();
    Machine& machine = borrow.machine();
    SyscallContext sys(machine);
    // The two paths may start from different directories, while the rename below takes a single
    // base. Both are therefore made absolute and used with "/".
    const std::string from = path_join_normalize(old_base, *old_path);
    const std::string to = path_join_normalize(new_base, *new_path);
    auto r = machine.rename_replacing("/", from, to, [&] { return sys.rename("/", from, to); });
    return call.ret(r ? kSuccess : syscall_error_errno(r.error()));
}

std::int32_t own_path_chmod(HostCall& call) {
    auto path = read_guest_path(call, call.u32(0), call.u32(1));
    if (!path) return call.ret(path.error());
    auto borrow = call.borrow();
    SyscallContext sys(borrow.machine());
    // The mask keeps the permission, setuid, setgid and sticky bits and drops file type bits:
    // 0100644 becomes 0644.
    auto r = sys.chmod(call.data().start_directory, *path, call.u32(2) & 07777);
    return call.ret(r ? kSuccess : syscall_error_errno(r.error()));
}

}  // namespace tw::wasm
