// The descriptor and directory functions of tarnwick_posix_v1: open with POSIX flags, descriptor
// flags and duplication, advisory locks, the permission mask and the current directory.
#include <string>

#include "base/panic.h"
#include "base/utf8.h"
#include "commands/wasm/posix.h"
#include "commands/wasm/wasi.h"
#include "kernel/machine.h"
#include "kernel/syscalls.h"
#include "kernel/vfs_path.h"

namespace tw::wasm {

using namespace errno_value;

namespace {

// Open flags of descriptor_open.
constexpr std::uint32_t kOpenAppend = 0x1, kOpenNonblock = 0x4, kOpenCreate = 0x1000, kOpenDirectory = 0x2000,
                        kOpenExclusive = 0x4000, kOpenTruncate = 0x8000, kOpenCloexec = 0x80000,
                        kOpenNoFollow = 0x1000000, kOpenRead = 0x4000000, kOpenSearch = 0x8000000,
                        kOpenWrite = 0x10000000;
// A request with a bit outside this mask is refused with -kNotsup rather than having the bit
// ignored.
constexpr std::uint32_t kOpenKnown = kOpenAppend | kOpenNonblock | kOpenCreate | kOpenDirectory | kOpenExclusive |
                                     kOpenTruncate | kOpenCloexec | kOpenNoFollow | kOpenRead | kOpenSearch |
                                     kOpenWrite;
constexpr std::int32_t kCurrentDirectory = -2;
// Flat charges for one open, taken before the path is read. The memory part is released once the
// open has been attempted; the CPU part stays spent.
constexpr std::uint64_t kOpenWork = 4097, kOpenMemory = 8192;
constexpr std::uint64_t kMaxOpenPath = 4097;
constexpr std::uint32_t kHighestTarget = 260;
constexpr std::uint32_t kMaxDirectoryBuffer = 4096;
constexpr std::int32_t kLoop = 32, kNotsup = 58, kRange = 68;

// Descriptors 3 and 4 are held back from duplication: the search for a free number steps over
// them, and asking for one of them outright fails with kInval.
bool reserved_number(std::uint32_t fd) { return fd == 3 || fd == 4; }

// The errno of a failed lookup.
std::int32_t vfs_errno(VfsError e) { return syscall_error_errno(SyscallError::file(std::move(e))); }

// Survives the waits of one flock call. It records which open description the descriptor number
// meant at the start, because the number may come to mean something else while the lock is
// pending.
struct FlockState final : HostCallState {
    std::uint32_t description = 0;
};

}  // namespace

// Returns the new descriptor, or a negated errno so that the two can't be confused. The lambda
// yields a positive errno on failure; the code after it releases the charged memory on both
// outcomes, then picks between descriptor, -errno and budget trap.
std::int32_t posix_descriptor_open(HostCall& call) {
    const std::int32_t dirfd = call.i32(0);
    const std::uint32_t pointer = call.u32(1), flags = call.u32(2), mode = call.u32(3);
    if ((flags & ~kOpenKnown) != 0) return call.ret(-kNotsup);
    // The known flags below kOpenRead are modifiers, so a smaller value asks for neither read,
    // search nor write. Create plus truncate, for example, is 0x9000, which is under 0x4000000 and
    // gives -kInval. A mode may use twelve bits, up to 07777.
    if (mode >= 0x1000 || flags < kOpenRead) return call.ret(-kInval);
    auto mem = call.memory();
    if (!mem) return call.ret(-kFault);
    auto borrow = call.borrow();
    Machine& m = borrow.machine();
    if (!m.meter.charge_cpu(kOpenWork) || !m.meter.charge_memory(kOpenMemory)) return call.budget_trap();
    const auto body = [&]() -> Result<std::int32_t, std::int32_t> {
        auto text = mem->read_c_string(pointer, kMaxOpenPath);
        if (!text) return std::unexpected(kFault);
        if (!utf8_valid(*text)) return std::unexpected(kInval);
        const std::string& path = *text;
        SyscallContext sys(m);
        std::string base;
        // An absolute path makes dirfd irrelevant, so a bad descriptor is not an error in that
        // case.
        if (dirfd == kCurrentDirectory || path.starts_with('/')) {
            base = sys.getcwd();
        } else {
            auto dir = sys.directory_path(dirfd);
            if (!dir) return std::unexpected(syscall_error_errno(dir.error()));
            base = std::move(*dir);
        }
        const bool create = (flags & kOpenCreate) != 0, exclusive = (flags & kOpenExclusive) != 0;
        // The final symlink is not followed here, so entry describes the link itself. An exclusive
        // create therefore fails with kExist even when the link points nowhere, and the kLoop test
        // below can recognise the link.
        auto entry = m.vfs.metadata(base, path, false);
        if (create && exclusive && entry) return std::unexpected(kExist);
        // Whether the open creates the file: never for a device path.
        bool creates = false;
        // This must be settled before sys.open, after which a new file and an old one look alike.
        // The flag stays false when the path can't be resolved or the lookup fails with something
        // other than NotFound.
        if (auto resolved = m.vfs.resolve_symlinks(path_join_normalize(base, path), true); resolved) {
            if (*resolved != "/dev/null" && !Machine::open_device_path(*resolved)) {
                auto target = m.vfs.lookup("/", *resolved, true);
                creates = !target && target.error().kind == VfsError::Kind::NotFound;
            }
        }
        if ((flags & kOpenNoFollow) != 0 && entry && entry->is_symlink()) return std::unexpected(kLoop);
        // Unlike the no-follow test, this lookup follows links, so a symlink to a directory
        // passes.
        if ((flags & (kOpenDirectory | kOpenSearch)) != 0) {
            auto target = m.vfs.lookup(base, path, true);
            if (!target) return std::unexpected(vfs_errno(std::move(target.error())));
            if (!(*target)->is_dir()) return std::unexpected(kNotdir);
        }
        OpenFlags open_flags;
        open_flags.read = (flags & (kOpenRead | kOpenSearch)) != 0;
        open_flags.write = (flags & kOpenWrite) != 0;
        open_flags.create = create;
        open_flags.exclusive = exclusive;
        open_flags.truncate = (flags & kOpenTruncate) != 0;
        open_flags.append = (flags & kOpenAppend) != 0;
        auto fd = sys.open(base, path, open_flags);
        if (!fd) return std::unexpected(syscall_error_errno(fd.error()));
        // A descriptor now exists, so each later failure has to leave through undo; a plain error
        // return would keep it open in the process.
        const auto undo = [&](std::int32_t error) -> Result<std::int32_t, std::int32_t> {
            (void)sys.close(*fd);
            return std::unexpected(error);
        };
        // Only a file made by this open gets the requested mode; an existing one keeps its own.
        // The mask clears bits: mode 0666 under mask 022 becomes 0644.
        if (creates && create) {
            const std::uint32_t masked = mode & ~static_cast<std::uint32_t>(sys.umask());
            if (auto r = m.vfs.chmod(base, path, masked); !r) return undo(vfs_errno(std::move(r.error())));
        }
        ProcessState& process = m.states.active_mut();
        if (!process.descriptors.set_cloexec(*fd, (flags & kOpenCloexec) != 0)) return undo(kBadf);
        auto number = process.descriptors.description_of(*fd);
        if (!number) return undo(kBadf);
        auto description = m.open_descriptions.get(*number);
        if (!description) return undo(kBadf);
        // Only the nonblock bit is replaced, and the other status bits are kept. It belongs to the
        // open description, whereas close-on-exec above was set on the descriptor number.
        const std::uint8_t status = static_cast<std::uint8_t>(((*description)->status_flags & ~kOpenNonblock) |
                                                              (flags & kOpenNonblock));
        if (!m.open_descriptions.set_fd_flags(*number, status)) return undo(kBadf);
        return *fd;
    };
    auto opened = body();
    m.meter.release_memory(kOpenMemory);
    if (!opened) {
        // A failure inside the lambda can stem from an exhausted meter, so the stop reason is
        // consulted first; such a call traps instead of handing the guest an errno.
        if (m.meter.stop_reason()) return call.budget_trap();
        return call.ret(-opened.error());
    }
    call.data().guest_fds.insert(*opened);
    return call.ret(*opened);
}

// Command 1 reads close-on-exec and 2 sets it. Commands 3 and 4 duplicate to the lowest free
// number from arg upwards, 5 and 6 to exactly arg; 4 and 6 also mark the copy close-on-exec. The
// errno is returned as a positive value, and the answer goes through the result pointer.
std::int32_t posix_descriptor_control(HostCall& call) {
    const std::int32_t fd = call.i32(0);
    const std::uint32_t command = call.u32(1), arg = call.u32(2), result = call.u32(3);
    auto mem = call.memory();
    // Writing zero first proves that the slot is writable before anything changes, and leaves a
    // defined value there if a later step fails.
    if (!mem || !mem->write_u32(result, 0)) return call.ret(kFault);
    GuestStoreData& data = call.data();
    std::uint32_t answer = 0;
    {
        auto borrow = call.borrow();
        Machine& m = borrow.machine();
        if (auto info = check_guest_descriptor(data, m, fd); !info) return call.ret(info.error());
        if (!m.meter.charge_cpu(256)) return call.budget_trap();
        DescriptorTable& fds = m.states.active_mut().descriptors;
        if (command == 1) {
            auto marked = fds.is_cloexec(fd);
            if (!marked) return call.ret(kBadf);
            answer = *marked ? 1 : 0;
        } else if (command == 2) {
            if (arg > 1) return call.ret(kInval);
            if (!fds.set_cloexec(fd, arg == 1)) return call.ret(kBadf);
            return call.ret(kSuccess);
        } else {
            if (command < 3 || command > 6 || arg > kHighestTarget) return call.ret(kInval);
            std::uint32_t target = arg;
            if (command <= 4) {
                // With 0, 1 and 2 open and arg 0, the search passes those, then the reserved 3 and
                // 4, and picks 5 if it is free. Running past 260 gives kNospc.
                while (target <= kHighestTarget && (reserved_number(target) || fds.is_open(static_cast<std::int32_t>(target))))
                    ++target;
                if (target > kHighestTarget) return call.ret(kNospc);
            } else {
                if (reserved_number(arg)) return call.ret(kInval);
                // Command 5 accepts the descriptor's own number, but command 6 refuses it.
                if (command == 6 && static_cast<std::int32_t>(arg) == fd) return call.ret(kInval);
            }
            const auto number = static_cast<std::int32_t>(target);
            SyscallContext sys(m);
            if (auto r = sys.dup2(fd, number); !r) return call.ret(syscall_error_errno(r.error()));
            const bool cloexec = command == 4 || command == 6;
            // When command 5 names the descriptor itself, no copy is made, so its existing
            // close-on-exec flag must be left alone.
            if (number != fd || cloexec)
                expect(m.states.active_mut().descriptors.set_cloexec(number, cloexec).has_value(),
                       "new descriptor is installed");
            data.guest_fds.insert(number);
            // The number may be a standard descriptor that the guest closed earlier; it is open
            // again now, so that record has to go.
            data.closed_standard_fds.erase(number);
            answer = target;
        }
    }
    if (!mem->write_u32(result, answer)) return call.ret(kFault);
    return call.ret(kSuccess);
}

// Can run more than once for a single guest call. The first pass validates the operation and
// stores a FlockState; a pass after a wait finds that state and goes straight to trying the lock
// again.
std::int32_t posix_descriptor_flock(HostCall& call) {
    const std::int32_t fd = call.i32(0);
    const std::uint32_t operation = call.u32(1);
    auto borrow = call.borrow();
    Machine& m = borrow.machine();
    GuestStoreData& data = call.data();
    auto* state = static_cast<FlockState*>(call.state());
    constexpr std::uint32_t kShared = 1, kExclusive = 2, kNoWait = 4, kUnlock = 8;
    const std::uint32_t kind_bits = operation & (kShared | kExclusive | kUnlock);
    if (state == nullptr) {
        if (operation > 15) return call.ret(kInval);
        // Exactly one of shared, exclusive and unlock must be set. Operation 6 is exclusive with
        // no waiting, while 3 combines two kinds and gives kInval.
        if (kind_bits != kShared && kind_bits != kExclusive && kind_bits != kUnlock) return call.ret(kInval);
        if (auto info = check_guest_descriptor(data, m, fd); !info) return call.ret(info.error());
        auto number = m.states.active().descriptors.description_of(fd);
        expect(number.has_value(), "validated descriptor");
        state = new FlockState;
        state->description = *number;
        call.set_state(state);
    }
    // If the number was closed or now refers to another description, the retry must not lock the
    // wrong file. A failed lookup also compares unequal and ends here.
    if (m.states.active().descriptors.description_of(fd) != state->description) return call.ret(kNotsup);
    if (auto info = check_guest_descriptor(data, m, fd); !info) return call.ret(info.error());
    SyscallContext sys(m);
    const std::uint8_t kind = kind_bits == kShared ? 0 : kind_bits == kExclusive ? 1 : 2;
    auto granted = sys.flock(fd, kind);
    if (!granted) {
        if (granted.error().kind == SyscallError::Kind::ResourceExhausted) return call.budget_trap();
        return call.ret(syscall_error_errno(granted.error()));
    }
    if (*granted) return call.ret(kSuccess);
    // The lock is held elsewhere. With the no-wait bit the guest gets kAgain at once; otherwise
    // the call sleeps on the file's inode.
    if ((operation & kNoWait) != 0) return call.ret(kAgain);
    auto inode = sys.descriptor_inode(fd);
    if (!inode) return call.ret(syscall_error_errno(inode.error()));
    return call.wait(WaitReason::file_lock(*inode));
}

std::int32_t posix_umask(HostCall& call) {
    auto borrow = call.borrow();
    Machine& m = borrow.machine();
    if (!m.meter.charge_cpu(1)) return call.budget_trap();
    SyscallContext sys(m);
    const std::uint16_t previous = sys.umask();
    // Only the nine permission bits are kept, so 01777 is stored as 0777. That bound is what lets
    // the expect hold.
    expect(sys.set_umask(static_cast<std::uint16_t>(call.u32(0) & 0777)).has_value(), "permission mask is bounded");
    return call.ret(previous);
}

std::int32_t posix_cwd_get(HostCall& call) {
    const std::uint32_t buffer = call.u32(0), length = call.u32(1);
    const std::string& directory = call.data().start_directory;
    // The size must be strictly below length to leave room for the final NUL: "/tmp" needs a
    // length of at least 5, and length 0 always fails.
    if (length > kMaxDirectoryBuffer || directory.size() >= length) return call.ret(kRange);
    {
        auto borrow = call.borrow();
        if (!borrow.machine().meter.charge_cpu(directory.size() + 1)) return call.budget_trap();
    }
    auto mem = call.memory();
    if (!mem) return call.ret(kFault);
    std::string text = directory;
    text.push_back('\0');
    if (!mem->write(buffer, text)) return call.ret(kFault);
    return call.ret(kSuccess);
}

// Changes the directory and writes its resolved path back to the guest. Checks on the buffer come
// before chdir, so a buffer that is out of range or too short leaves the current directory as it
// was.
std::int32_t posix_cwd_set(HostCall& call) {
    const std::uint32_t pointer = call.u32(0), length = call.u32(1), buffer = call.u32(2), buffer_length = call.u32(3);
    if (buffer_length > kMaxDirectoryBuffer) return call.ret(kRange);
    auto mem = call.memory();
    if (!mem || !mem->check_range(buffer, buffer_length)) return call.ret(kFault);
    auto path = read_guest_path(call, pointer, length);
    if (!path) return call.ret(path.error());
    GuestStoreData& data = call.data();
    std::string resolved;
    {
        auto borrow = call.borrow();
        Machine& m = borrow.machine();
        if (!m.meter.charge_cpu(data.start_directory.size() + path->size() + 1)) return call.budget_trap();
        SyscallContext sys(m);
        auto r = sys.resolve_directory(data.start_directory, *path, true);
        if (!r) return call.ret(syscall_error_errno(r.error()));
        // The resolved path can be longer than the one the guest passed, so its length is only
        // known now. Equality fails too, because the NUL needs a byte.
        if (r->size() >= buffer_length) return call.ret(kRange);
        if (auto changed = sys.chdir(*r); !changed) return call.ret(syscall_error_errno(changed.error()));
        resolved = std::move(*r);
    }
    // The directory is held both by the process and in start_directory, which posix_cwd_get
    // reports and the next relative change starts from. They are updated together, and only after
    // chdir succeeded.
    data.start_directory = resolved;
    resolved.push_back('\0');
    if (!mem->write(buffer, resolved)) return call.ret(kFault);
    return call.ret(kSuccess);
}

}  // namespace tw::wasm
