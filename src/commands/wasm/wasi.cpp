/*
 * Host functions behind a WebAssembly guest's WASI calls. Each one reads its arguments from a
 * HostCall, acts on the machine, stores results in guest memory and reports an errno, or else ends
 * the run with a trap, an exit or a wait. Descriptor calls share two sets in the guest's store
 * data, the closed standard numbers and the guest's own open numbers, and mostly go through
 * check_guest_descriptor before touching the machine. A read, write or poll that must wait is run
 * again from its start, so work that must happen once is either delayed until the call can finish
 * or, for polling, kept in the call's state.
 */
#include "commands/wasm/wasi.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/sat.h"
#include "kernel/machine.h"
#include "kernel/syscalls.h"

namespace tw::wasm {

using namespace errno_value;

namespace {

constexpr std::uint64_t kMaxTransfer = 1'048'576;  // bytes one call moves
constexpr std::uint32_t kMaxIovecs = 1024;
// Reported for directories, where the rights are not derived from how the descriptor was opened.
constexpr std::uint64_t kAllRights = ~0ULL;
// These are the WASI bits for fd_read and fd_write; a file open both ways reports 0x42.
constexpr std::uint64_t kRightRead = 0x2, kRightWrite = 0x40;
// The same bit values serve as WASI fdflags and, for kNonblock, as the machine's own status flag,
// so that flag is copied across without translation.
constexpr std::uint8_t kNonblock = 4, kAppend = 1;

// ---- descriptors ----

// The kind of the description behind fd, as the guest layer classifies it.
std::optional<std::uint8_t> description_kind(Machine& m, std::int32_t fd) {
    auto number = m.states.active().descriptors.description_of(fd);
    if (!number) return std::nullopt;
    auto d = m.open_descriptions.get(*number);
    if (!d) return std::nullopt;
    const DescriptionTarget& t = (*d)->target;
    // 0 is a regular file, 1 a directory, 3 buffered input or captured output, and 2 everything
    // else, such as a pipe. Callers rely on the order: a kind of 2 or more means there is no file
    // behind the descriptor to position or size.
    if (std::holds_alternative<target::File>(t)) return 0;
    if (std::holds_alternative<target::Directory>(t)) return 1;
    if (std::holds_alternative<target::BufferedInput>(t) || std::holds_alternative<target::OutputCapture>(t)) return 3;
    return 2;
}

}  // namespace

// Confirms that fd belongs to the guest before asking the machine about it. Numbers above 2 must
// be in guest_fds, so a descriptor the process holds but the guest did not open is kBadf. Standard
// numbers need no entry there; they count as open until they appear in closed_standard_fds.
Result<DescriptorInfo, std::int32_t> check_guest_descriptor(GuestStoreData& data, Machine& m, std::int32_t fd) {
    if (data.closed_standard_fds.contains(fd)) return std::unexpected(kBadf);
    if (fd > 2 && !data.guest_fds.contains(fd)) return std::unexpected(kBadf);
    SyscallContext sys(m);
    auto type = sys.descriptor_file_type(fd);
    if (!type) return std::unexpected(syscall_error_errno(type.error()));
    DescriptorInfo info;
    // The three values are, in order, a readable flag, a writable flag and the status flag bits.
    info.readable = (*type)[0] != 0;
    info.writable = (*type)[1] != 0;
    info.nonblocking = ((*type)[2] & kNonblock) != 0;
    info.kind = description_kind(m, fd).value_or(2);
    return info;
}

namespace {

struct Iovec {
    std::uint32_t buf = 0;
    std::uint64_t len = 0;
};

// Reads count records of 8 bytes, a 32-bit address and then a 32-bit length, and clips the lengths
// so that together they stay within kMaxTransfer. Two buffers of 700,000 bytes come back as
// 700,000 and 348,576, and later ones get length 0. The guest then sees a short transfer, not an
// error.
Result<std::vector<Iovec>, std::int32_t> read_guest_iovecs(const GuestMemory& mem, std::uint32_t iovs,
                                                           std::uint32_t count) {
    if (count > kMaxIovecs) return std::unexpected(kInval);
    std::vector<Iovec> out;
    out.reserve(count);
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t record = iovs + 8 * i;
        // The sum is 32-bit and may wrap. With count capped at 1024 the offset is at most 8184, so
        // a wrapped sum is always below iovs and the first test catches it. The second test keeps
        // the length word at record + 4 within 32-bit addresses.
        if (record < iovs || record > 4'294'967'291u) return std::unexpected(kFault);
        auto buf = mem.read_u32(record);
        auto len = mem.read_u32(static_cast<std::uint64_t>(record) + 4);
        if (!buf || !len) return std::unexpected(kFault);
        // The full length is checked, not the clipped one, so a bad buffer fails the call even
        // when the transfer would never reach it.
        if (!mem.check_range(*buf, *len)) return std::unexpected(kFault);
        const std::uint64_t take = std::min<std::uint64_t>(*len, kMaxTransfer - total);
        total += take;
        out.push_back({*buf, take});
    }
    return out;
}

// A signal without a trap entry counts as not ignored. wasi_fd_write uses this to choose between
// an errno and death by signal.
bool process_ignores(Machine& m, Signal s) {
    const ProcessState& p = m.states.active();
    auto it = p.signal_traps.find(s);
    return it != p.signal_traps.end() && it->second.is_ignore();
}

// Scatters bytes over iovecs: each takes what it can; the scatter stops after the first that was
// not filled completely.
bool scatter(GuestMemory& mem, const std::vector<Iovec>& iovs, BytesView bytes) {
    std::uint64_t at = 0;
    for (const Iovec& v : iovs) {
        // With lengths 4 and 8 and 6 bytes to place, the first takes 4, the second 2, and the loop
        // stops. An empty iovec counts as filled, so it does not end the scatter. The offset never
        // passes bytes.size(), which keeps substr in range.
        const std::uint64_t take = std::min<std::uint64_t>(v.len, bytes.size() - at);
        if (!mem.write(v.buf, bytes.substr(at, take))) return false;
        at += take;
        if (take < v.len) break;
    }
    return true;
}

// ---- string lists ----

std::int32_t sizes_of(HostCall& call, const std::vector<std::string>& list) {
    if (list.size() > 0xFFFFFFFFu) return call.ret(kInval);
    std::uint64_t size = 0;
    // The extra byte is the terminator that contents_of writes after each string, so the two must
    // stay in step. The list {"a", "bc"} gives a count of 2 and a size of 5.
    for (const std::string& s : list) size += s.size() + 1;
    if (size >= (1ULL << 32)) return call.ret(kInval);
    auto mem = call.memory();
    if (!mem || !mem->write_u32(call.u32(0), static_cast<std::uint32_t>(list.size())) ||
        !mem->write_u32(call.u32(1), static_cast<std::uint32_t>(size)))
        return call.ret(kFault);
    return call.ret(kSuccess);
}

// Fills a table of 32-bit pointers at argument 0 and the zero-terminated strings at argument 1.
// For {"a", "bc"} with the text at 100, the table holds 100 and 102. The guest is expected to have
// sized both areas from the matching sizes call, since no lengths are passed here.
std::int32_t contents_of(HostCall& call, const std::vector<std::string>& list) {
    // A unit for each string and each byte written.
    std::uint64_t work = list.size();
    for (const std::string& s : list) work = sat_add(work, s.size());
    {
        // Charged before the first write, so a guest that runs out of budget finds its memory
        // unchanged.
        auto borrow = call.borrow();
        if (!borrow.machine().meter.charge_cpu(work)) return call.budget_trap();
    }
    auto mem = call.memory();
    if (!mem) return call.ret(kFault);
    std::uint64_t slot = call.u32(0);
    std::uint64_t addr = call.u32(1);
    for (const std::string& s : list) {
        // The address must fit a 32-bit table entry. It is tested only when another string
        // follows, so text ending exactly at the top of the address space is still accepted.
        if (addr > 0xFFFFFFFFu) return call.ret(kFault);
        if (!mem->write_u32(slot, static_cast<std::uint32_t>(addr)) || !mem->write(addr, s) ||
            !mem->write(addr + s.size(), std::string_view("\0", 1)))
            return call.ret(kFault);
        addr = sat_add(addr, s.size() + 1);
        slot += 4;
    }
    return call.ret(kSuccess);
}

}  // namespace

// Reduces the machine's errors to the errno values the guest sees. Whatever has no case of its own
// becomes kInval, including an error whose detail pointer is null, so a newly added kind is
// reported as kInval until it gets a case here.
std::int32_t syscall_error_errno(const SyscallError& error) {
    using K = SyscallError::Kind;
    switch (error.kind) {
    case K::File: {
        const VfsError* e = error.vfs_error();
        if (e == nullptr) return kInval;
        using V = VfsError::Kind;
        switch (e->kind) {
        case V::NotFound: return kNoent;
        case V::NotADir: return kNotdir;
        case V::IsADir: return kIsdir;
        case V::NotEmpty: return kNotempty;
        case V::Exists: return kExist;
        // A read-only filesystem gives the same errno as a refused permission below.
        case V::ReadOnly: return kPerm;
        default: return kInval;
        }
    }
    case K::Descriptor: {
        const DescriptorError* e = error.descriptor_error();
        if (e != nullptr && (*e == DescriptorError::InvalidFd || *e == DescriptorError::WrongAccess)) return kBadf;
        return kInval;
    }
    case K::IsDirectory: return kIsdir;
    case K::Permission: return kPerm;
    case K::ExecutableFormat: return kNoexec;
    default: return kInval;
    }
}

// ---- arguments, environment, clocks, randomness, yield and exit ----

std::int32_t wasi_proc_exit(HostCall& call) { return call.exit(call.i32(0)); }
std::int32_t wasi_args_sizes_get(HostCall& call) { return sizes_of(call, call.data().guest_args); }
std::int32_t wasi_args_get(HostCall& call) { return contents_of(call, call.data().guest_args); }
std::int32_t wasi_environ_sizes_get(HostCall& call) { return sizes_of(call, call.data().guest_environment); }
std::int32_t wasi_environ_get(HostCall& call) { return contents_of(call, call.data().guest_environment); }

// Accepts clock ids 0 (realtime) and 1 (monotonic) and reports a resolution of 1 ns for both.
std::int32_t wasi_clock_res_get(HostCall& call) {
    if (call.u32(0) > 1) return call.ret(kInval);
    auto mem = call.memory();
    if (!mem || !mem->write_u64(call.u32(1), 1)) return call.ret(kFault);
    return call.ret(kSuccess);
}

std::int32_t wasi_clock_time_get(HostCall& call) {
    const std::uint32_t id = call.u32(0);
    if (id > 1) return call.ret(kInval);
    std::uint64_t now = 0;
    {
        auto borrow = call.borrow();
        SyscallContext sys(borrow.machine());
        // Despite its name the method serves both clocks, and the argument selects which. The
        // precision the guest passes as argument 1 is not used.
        auto t = sys.monotonic_ns(id == 0 ? 0 : 1);
        if (!t) return call.ret(syscall_error_errno(t.error()));
        now = *t;
    }
    auto mem = call.memory();
    if (!mem || !mem->write_u64(call.u32(2), now)) return call.ret(kFault);
    return call.ret(kSuccess);
}

std::int32_t wasi_random_get(HostCall& call) {
    const std::uint32_t buf = call.u32(0), len = call.u32(1);
    if (len > kMaxTransfer) return call.ret(kInval);
    auto mem = call.memory();
    // The target range is checked first, so a bad pointer is refused before any random bytes are
    // drawn.
    if (!mem || !mem->check_range(buf, len)) return call.ret(kFault);
    auto borrow = call.borrow();
    Machine& m = borrow.machine();
    // Covers the temporary buffer below. A refusal is reported as kInval here and does not trap
    // the guest. Once the charge succeeds, every outcome must reach the single release at the end,
    // which is why errors are collected in result.
    if (!m.meter.charge_memory(len)) return call.ret(kInval);
    std::string bytes(len, '\0');
    std::int32_t result = kSuccess;
    SyscallContext sys(m);
    if (auto r = sys.random_bytes(bytes); !r) result = syscall_error_errno(r.error());
    else if (!mem->write(buf, bytes)) result = kFault;
    m.meter.release_memory(len);
    return call.ret(result);
}

std::int32_t wasi_sched_yield(HostCall& call) {
    // The first run gives up the processor; when the call is run again the count has moved on and
    // it returns. Without this test the call would yield each time and never finish.
    if (call.runs() == 1) return call.yield_now();
    return call.ret(kSuccess);
}

// ---- descriptor functions ----

// One attempt; a write that would block suspends the guest and the whole call runs again.
std::int32_t wasi_fd_write(HostCall& call) {
    GuestStoreData& data = call.data();
    const std::int32_t fd = call.i32(0);
    if (data.closed_standard_fds.contains(fd)) return call.ret(kBadf);
    Bytes buffer;
    bool standard = false, nonblocking = false;
    {
        auto borrow = call.borrow();
        auto info = check_guest_descriptor(data, borrow.machine(), fd);
        if (!info) return call.ret(info.error());
        if (!info->writable) return call.ret(kBadf);
        // Output through these descriptors counts against the output allowance as well as the CPU
        // budget.
        standard = fd == 1 || fd == 2 || info->kind == 3;
        nonblocking = info->nonblocking;
    }
    auto mem = call.memory();
    if (!mem) return call.ret(kFault);
    auto iovs = read_guest_iovecs(*mem, call.u32(1), call.u32(2));
    if (!iovs) return call.ret(iovs.error());
    // Gathers the guest's buffers into one block, at most kMaxTransfer bytes because the lengths
    // were clipped when the iovecs were read.
    for (const Iovec& v : *iovs)
        if (!mem->read(v.buf, v.len, buffer)) return call.trap(kOutOfBounds);
    auto borrow = call.borrow();
    Machine& m = borrow.machine();
    SyscallContext sys(m);
    if (standard) {
        const std::uint64_t room = sys.output_remaining(fd);
        // With no allowance left, a write that has bytes charges one more byte and then traps. An
        // empty write passes, since it needs no room.
        if (room == 0 && !buffer.empty()) {
            (void)sys.charge_output(1, fd);
            return call.budget_trap();
        }
        // A partial allowance shortens the write: 100 bytes with room for 30 writes 30, and the
        // guest learns of it from the returned count.
        if (buffer.size() > room) buffer.resize(room);
    }
    auto written = m.write_fd(fd, buffer);
    if (!written) {
        const DescriptorError* e = written.error().descriptor_error();
        if (e != nullptr && *e == DescriptorError::BrokenPipe) {
            // Follows the usual SIGPIPE rule. A process that ignores the signal gets an errno;
            // otherwise the signal is recorded as the cause of death and the guest exits with 141,
            // which is 128 + 13.
            if (process_ignores(m, Signal::PIPE)) return call.ret(kPipe);
            m.processes.set_term_signal(m.states.active_pid(), Signal::PIPE);
            return call.exit(141);
        }
        return call.ret(syscall_error_errno(written.error()));
    }
    // This has to come before the charges below. The call runs again from the top after the wait,
    // so charging first would bill the guest once per attempt.
    if (written->blocked()) {
        if (nonblocking) return call.ret(kAgain);
        return call.wait(std::move(*written->wait));
    }
    const std::uint64_t n = written->written;
    // Only bytes actually accepted are billed, plus one unit per iovec. The output charge is tried
    // only after the CPU charge has succeeded.
    if (!m.meter.charge_cpu(sat_add(n, iovs->size())) || (standard && !sys.charge_output(n, fd)))
        return call.budget_trap();
    if (!mem->write_u32(call.u32(3), static_cast<std::uint32_t>(n))) return call.ret(kFault);
    return call.ret(kSuccess);
}

std::int32_t wasi_fd_read(HostCall& call) {
    GuestStoreData& data = call.data();
    const std::int32_t fd = call.i32(0);
    if (data.closed_standard_fds.contains(fd)) return call.ret(kBadf);
    bool nonblocking = false;
    {
        auto borrow = call.borrow();
        auto info = check_guest_descriptor(data, borrow.machine(), fd);
        if (!info) return call.ret(info.error());
        if (!info->readable) return call.ret(kBadf);
        nonblocking = info->nonblocking;
    }
    auto mem = call.memory();
    if (!mem) return call.ret(kFault);
    auto iovs = read_guest_iovecs(*mem, call.u32(1), call.u32(2));
    if (!iovs) return call.ret(iovs.error());
    std::uint64_t total = 0;
    // Cannot overflow, because the clipped lengths add up to at most kMaxTransfer.
    for (const Iovec& v : *iovs) total += v.len;
    Bytes bytes;
    {
        auto borrow = call.borrow();
        Machine& m = borrow.machine();
        // Asks for as much as all the iovecs can hold. Their ranges have already been checked, so
        // input is not taken from the descriptor and then lost to a bad buffer address. A blocked
        // read either returns kAgain or waits and starts the whole call over.
        auto read = m.read_fd(fd, total);
        if (!read) return call.ret(syscall_error_errno(read.error()));
        if (read->blocked()) {
            if (nonblocking) return call.ret(kAgain);
            return call.wait(std::move(*read->wait));
        }
        bytes = std::move(read->data);
        if (!m.meter.charge_cpu(bytes.size())) return call.budget_trap();
    }
    if (!scatter(*mem, *iovs, bytes)) return call.ret(kFault);
    if (!mem->write_u32(call.u32(3), static_cast<std::uint32_t>(bytes.size()))) return call.ret(kFault);
    return call.ret(kSuccess);
}

std::int32_t wasi_fd_pread(HostCall& call) {
    GuestStoreData& data = call.data();
    const std::int32_t fd = call.i32(0);
    auto borrow = call.borrow();
    Machine& m = borrow.machine();
    auto info = check_guest_descriptor(data, m, fd);
    if (!info) return call.ret(info.error());
    if (!info->readable) return call.ret(kBadf);
    // Reading at an offset needs a regular file. Directories get kIsdir, and streams, which have
    // no offsets, get kSpipe.
    if (info->kind == 1) return call.ret(kIsdir);
    if (info->kind >= 2) return call.ret(kSpipe);
    auto mem = call.memory();
    if (!mem || !mem->check_range(call.u32(4), 4)) return call.ret(kFault);
    auto iovs = read_guest_iovecs(*mem, call.u32(1), call.u32(2));
    if (!iovs) return call.ret(iovs.error());
    std::uint64_t total = 0;
    for (const Iovec& v : *iovs) total += v.len;
    // Billed on the size requested, since the buffer has to be paid for before the length of the
    // data is known. The memory part is given back below whether or not the read succeeds.
    if (!m.meter.charge_cpu(total + iovs->size()) || !m.meter.charge_memory(total)) return call.budget_trap();
    std::int32_t result = kSuccess;
    auto read = m.read_description_at(fd, call.u64(3), total);
    if (!read) result = syscall_error_errno(read.error());
    else if (!scatter(*mem, *iovs, *read) || !mem->write_u32(call.u32(4), static_cast<std::uint32_t>(read->size())))
        result = kFault;
    m.meter.release_memory(total);
    return call.ret(result);
}

std::int32_t wasi_fd_close(HostCall& call) {
    GuestStoreData& data = call.data();
    const std::int32_t fd = call.i32(0);
    auto borrow = call.borrow();
    SyscallContext sys(borrow.machine());
    if (fd >= 0 && fd <= 2) {
        // The insert doubles as the test for an earlier close: it reports false for a number
        // already in the set, so a second close returns kBadf. The result of the machine's own
        // close is ignored for standard descriptors.
        if (!data.closed_standard_fds.insert(fd).second) return call.ret(kBadf);
        (void)sys.close(fd);
        return call.ret(kSuccess);
    }
    // The number is dropped from the guest's set before the machine closes it, so it is gone for
    // the guest even when the close then reports an error.
    if (data.guest_fds.erase(fd) == 0) return call.ret(kBadf);
    auto r = sys.close(fd);
    return call.ret(r ? kSuccess : syscall_error_errno(r.error()));
}

namespace {

// Shared by seek and tell. Moves the descriptor and stores the resulting position as 64 bits at
// the guest address out.
std::int32_t seek_to(HostCall& call, std::int32_t fd, std::int64_t offset, std::uint32_t whence, std::uint32_t out) {
    std::uint64_t position = 0;
    {
        auto borrow = call.borrow();
        auto info = check_guest_descriptor(call.data(), borrow.machine(), fd);
        if (!info) return call.ret(info.error());
        SyscallContext sys(borrow.machine());
        auto r = sys.seek(fd, offset, whence);
        if (!r) return call.ret(syscall_error_errno(r.error()));
        position = *r;
    }
    auto mem = call.memory();
    if (!mem || !mem->write_u64(out, position)) return call.ret(kFault);
    return call.ret(kSuccess);
}

}  // namespace

std::int32_t wasi_fd_seek(HostCall& call) {
    return seek_to(call, call.i32(0), static_cast<std::int64_t>(call.u64(1)), call.u32(2), call.u32(3));
}

// Offset 0 from the current position (whence 1) returns the position without moving it.
std::int32_t wasi_fd_tell(HostCall& call) { return seek_to(call, call.i32(0), 0, 1, call.u32(1)); }

std::int32_t wasi_fd_sync(HostCall& call) {
    const std::int32_t fd = call.i32(0);
    // Nothing is flushed by this call; it only validates the number. Those below 5, the standard
    // streams and the two preopened directories, succeed without a lookup.
    if (fd < 5) return call.ret(kSuccess);
    return call.ret(call.data().guest_fds.contains(fd) ? kSuccess : kBadf);
}

std::int32_t wasi_fd_fdstat_get(HostCall& call) {
    GuestStoreData& data = call.data();
    const std::int32_t fd = call.i32(0);
    if (data.closed_standard_fds.contains(fd)) return call.ret(kBadf);
    // These defaults describe the preopened directories 3 and 4, which are answered without asking
    // the machine. File type 3 is a directory in WASI.
    std::uint8_t filetype = 3;
    std::uint64_t rights = kAllRights;
    std::uint16_t flags = 0;
    if (fd != 3 && fd != 4) {
        auto borrow = call.borrow();
        Machine& m = borrow.machine();
        auto info = check_guest_descriptor(data, m, fd);
        if (!info) return call.ret(info.error());
        // In WASI terms 4 is a regular file and 2 a character device. Pipes, buffers and captures
        // are all presented as character devices.
        filetype = info->kind == 0 ? 4 : info->kind == 1 ? 3 : 2;
        if (info->kind != 1) rights = (info->readable ? kRightRead : 0) + (info->writable ? kRightWrite : 0);
        SyscallContext sys(m);
        if (auto target = sys.descriptor_file_target(fd); target && target->append) flags |= kAppend;
        if (info->nonblocking) flags |= kNonblock;
    }
    // The 24-byte fdstat record: type at 0, flags at 2, base rights at 8 and inheriting rights at
    // 16, with the same value stored for both kinds of rights. Fields are written byte by byte in
    // little-endian order, so the layout does not depend on the host.
    std::array<char, 24> record{};
    record[0] = static_cast<char>(filetype);
    record[2] = static_cast<char>(flags & 0xFF);
    record[3] = static_cast<char>(flags >> 8);
    for (int i = 0; i < 8; ++i) {
        record[8 + i] = static_cast<char>((rights >> (8 * i)) & 0xFF);
        record[16 + i] = static_cast<char>((rights >> (8 * i)) & 0xFF);
    }
    auto mem = call.memory();
    if (!mem || !mem->write(call.u32(1), BytesView(record.data(), record.size()))) return call.ret(kFault);
    return call.ret(kSuccess);
}

std::int32_t wasi_fd_fdstat_set_flags(HostCall& call) {
    const std::uint32_t flags = call.u32(1);
    // Only append and nonblock can be changed; a request with any other flag, such as the sync
    // ones, is refused whole.
    if ((flags & ~static_cast<std::uint32_t>(kAppend | kNonblock)) != 0) return call.ret(kInval);
    const std::int32_t fd = call.i32(0);
    auto borrow = call.borrow();
    Machine& m = borrow.machine();
    auto info = check_guest_descriptor(call.data(), m, fd);
    if (!info) return call.ret(info.error());
    if ((flags & kAppend) != 0 && info->kind != 0) return call.ret(kInval);
    if (!m.meter.charge_cpu(256)) return call.budget_trap();
    auto number = m.states.active().descriptors.description_of(fd);
    if (!number) return call.ret(kBadf);
    auto d = m.open_descriptions.get_mut(*number);
    if (!d) return call.ret(kBadf);
    // Append is kept on the file target and nonblock in the description's status flags, so the two
    // are updated separately. An absent bit clears its setting, because the guest passes the
    // complete new set.
    if (auto* file = std::get_if<target::File>(&(*d)->target)) file->append = (flags & kAppend) != 0;
    // Replaces just the nonblock bit and keeps the others: status 5 with flags 0 becomes 1. The
    // flags belong to the description, so other descriptors that refer to it see the change too.
    const std::uint8_t status = static_cast<std::uint8_t>(((*d)->status_flags & ~kNonblock) | (flags & kNonblock));
    m.open_descriptions.set_fd_flags(*number, status);
    return call.ret(kSuccess);
}

// Builds the 64-byte WASI filestat: device at 0, inode at 8, type at 16, link count at 24, size at
// 32, then access, modification and change times from 40. All three times carry the modification
// time, the link count is fixed at 1, and only regular files report a size.
std::array<char, 64> filestat_record(const FileStat& st) {
    std::array<char, 64> r{};
    const auto put = [&](std::size_t at, std::uint64_t v) {
        for (int i = 0; i < 8; ++i) r[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // Maps the machine's 0, 1 and 2 to the WASI codes for regular file, directory and symbolic
    // link; anything else is 0, unknown.
    const std::uint8_t type = st.file_type == 0 ? 4 : st.file_type == 1 ? 3 : st.file_type == 2 ? 7 : 0;
    put(0, st.dev);
    put(8, st.ino);
    r[16] = static_cast<char>(type);
    put(24, 1);
    put(32, type == 4 ? st.size : 0);
    // Milliseconds to nanoseconds, so 1,500 becomes 1,500,000,000. A time too large for 64 bits
    // stops at the maximum and does not wrap to an early date.
    const std::uint64_t t = sat_mul(st.mtime_ms, 1'000'000);
    put(40, t);
    put(48, t);
    put(56, t);
    return r;
}

std::int32_t wasi_fd_filestat_get(HostCall& call) {
    GuestStoreData& data = call.data();
    const std::int32_t fd = call.i32(0);
    std::array<char, 64> record{};
    {
        auto borrow = call.borrow();
        Machine& m = borrow.machine();
        SyscallContext sys(m);
        auto info = check_guest_descriptor(data, m, fd);
        // A failed check is not returned at once, because 3 and 4 are resolved by number below
        // whatever the check says. Streams have no file to stat, so they get a record that is zero
        // except for the character device type and a link count of 1.
        if (info && info->kind >= 2) {
            record[16] = 2;
            record[24] = 1;
        } else {
            std::optional<std::string> base;
            if (fd == 3) base = data.start_directory;
            else if (fd == 4) base = "/";
            else if (auto dir = sys.directory_path(fd)) base = *dir;
            if (base) {
                auto st = m.stat_path("/", *base, true);
                if (!st) return call.ret(syscall_error_errno(st.error()));
                record = filestat_record(*st);
            } else {
                // Reached when no directory path was found, so only a descriptor that passed the
                // check as a regular file may go on.
                if (!info || info->kind != 0) return call.ret(kBadf);
                auto st = sys.fstat(fd);
                if (!st) return call.ret(syscall_error_errno(st.error()));
                record = filestat_record(*st);
            }
        }
    }
    auto mem = call.memory();
    if (!mem || !mem->write(call.u32(1), BytesView(record.data(), record.size()))) return call.ret(kFault);
    return call.ret(kSuccess);
}

std::int32_t wasi_fd_filestat_set_size(HostCall& call) {
    const std::int32_t fd = call.i32(0);
    const std::uint64_t size = call.u64(1);
    auto borrow = call.borrow();
    Machine& m = borrow.machine();
    auto info = check_guest_descriptor(call.data(), m, fd);
    if (!info) return call.ret(info.error());
    if (!info->writable || info->kind != 0) return call.ret(kBadf);
    SyscallContext sys(m);
    auto st = sys.fstat(fd);
    if (!st) return call.ret(syscall_error_errno(st.error()));
    // Growing from 100 to 250 bytes costs 151 CPU units and reserves 150 bytes of memory during
    // the call. Shrinking costs a single unit. Both charges come before the truncate, so a refused
    // one leaves the file as it was.
    const std::uint64_t growth = size > st->size ? size - st->size : 0;
    if (!m.meter.charge_cpu(sat_add(growth, 1)) || !m.meter.charge_memory(growth)) return call.budget_trap();
    auto r = sys.truncate(fd, size);
    m.meter.release_memory(growth);
    return call.ret(r ? kSuccess : syscall_error_errno(r.error()));
}

std::int32_t wasi_fd_prestat_get(HostCall& call) {
    const std::int32_t fd = call.i32(0);
    if (fd != 3 && fd != 4) return call.ret(kBadf);
    auto mem = call.memory();
    // Tag 0 marks a preopened directory and 1 is the length of its name. That length must match
    // what wasi_fd_prestat_dir_name writes. The second address is computed in 64 bits so it cannot
    // wrap to the start of memory.
    if (!mem || !mem->write_u32(call.u32(1), 0) || !mem->write_u32(static_cast<std::uint64_t>(call.u32(1)) + 4, 1))
        return call.ret(kFault);
    return call.ret(kSuccess);
}

std::int32_t wasi_fd_prestat_dir_name(HostCall& call) {
    const std::int32_t fd = call.i32(0);
    if (fd != 3 && fd != 4) return call.ret(kBadf);
    if (call.u32(2) == 0) return call.ret(kInval);
    auto mem = call.memory();
    // Writes one byte with no terminator. Descriptor 3 is the start directory and 4 the root,
    // matching how the other calls resolve them.
    if (!mem || !mem->write(call.u32(1), fd == 3 ? "." : "/")) return call.ret(kFault);
    return call.ret(kSuccess);
}

std::int32_t wasi_fd_readdir(HostCall& call) {
    GuestStoreData& data = call.data();
    const std::int32_t fd = call.i32(0);
    const std::uint32_t buf = call.u32(1), buf_len = call.u32(2);
    const std::uint64_t cookie = call.u64(3);
    auto borrow = call.borrow();
    Machine& m = borrow.machine();
    SyscallContext sys(m);
    std::string base;
    if (fd == 3) base = data.start_directory;
    else if (fd == 4) base = "/";
    else if (auto dir = sys.directory_path(fd)) base = *dir;
    else return call.ret(syscall_error_errno(dir.error()));
    if (buf_len > kMaxTransfer) return call.ret(kInval);
    auto mem = call.memory();
    if (!mem || !mem->check_range(buf, buf_len)) return call.ret(kFault);
    // The cost of a listing: the whole filesystem and process table in work units, and the
    // memory a listing may take, reserved for the call.
    std::uint64_t nodes = 0, names_len = 0, links = 0, longest = 0;
    for (const auto& [node_path, node] : m.vfs.tree()) {
        ++nodes;
        names_len = sat_add(names_len, node_path.size());
        // Link targets are totalled for the CPU charge, while only the longest one enters the
        // memory reservation.
        if (const std::string* target = node.link_target()) {
            links = sat_add(links, target->size());
            longest = std::max<std::uint64_t>(longest, target->size());
        }
    }
    const std::uint64_t procs = m.processes.records().size();
    // With 10 nodes, 2 processes, 200 bytes of paths, no links and a 4,096-byte buffer, this is 2
    // * (640 + 128 + 200 + 16,384) + 4,096 = 38,800 bytes. Saturating arithmetic makes an enormous
    // total fail the charge, where a wrapped one could pass as small.
    const std::uint64_t reserve = sat_add(
        sat_add(sat_mul(2, sat_add(sat_add(sat_mul(64, nodes), sat_mul(64, procs)), sat_add(names_len, 16'384))),
                buf_len),
        longest);
    // The same example costs 16 * 12 = 192 units. A refused charge in this call is reported as
    // kNospc and does not trap the guest.
    if (!m.meter.charge_cpu(sat_mul(16, sat_add(nodes, procs))) || !m.meter.charge_cpu(links)) return call.ret(kNospc);
    if (!m.meter.charge_memory(reserve)) return call.ret(kNospc);
    auto names = sys.read_dir("/", base);
    if (!names) {
        m.meter.release_memory(reserve);
        return call.ret(syscall_error_errno(names.error()));
    }
    std::int32_t result = kSuccess;
    Bytes out;
    // The cookie is the index of the first entry wanted: 0 starts the listing, and each entry
    // carries i + 1 as the cookie for the next. The names are read anew on each call, so a cookie
    // is a position in the current listing. One past the end yields no bytes and a count of 0.
    for (std::uint64_t i = cookie; i < names->size() && out.size() < buf_len; ++i) {
        const std::string& name = (*names)[i];
        auto st = m.stat_path(base, name, false);
        if (!st) {
            // One entry that cannot be examined fails the whole call, and the entries gathered so
            // far are not written to the guest.
            result = syscall_error_errno(st.error());
            break;
        }
        std::array<char, 24> header{};
        const auto put = [&](std::size_t at, std::uint64_t v, int bytes) {
            for (int k = 0; k < bytes; ++k) header[at + static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xFF);
        };
        put(0, i + 1, 8);
        put(8, st->ino, 8);
        put(16, name.size(), 4);
        header[20] = static_cast<char>(st->file_type == 0 ? 4 : st->file_type == 1 ? 3 : st->file_type == 2 ? 7 : 0);
        // The last entry may be cut anywhere, even inside its header. With a 30-byte buffer and a
        // 4-letter first name, the first entry takes 28 bytes and the next only 2. A completely
        // filled buffer tells the guest that more may follow.
        out.append(header.data(), std::min<std::uint64_t>(header.size(), buf_len - out.size()));
        out.append(name.data(), std::min<std::uint64_t>(name.size(), buf_len - out.size()));
    }
    if (result == kSuccess && (!mem->write(buf, out) || !mem->write_u32(call.u32(4), static_cast<std::uint32_t>(out.size()))))
        result = kFault;
    m.meter.release_memory(reserve);
    return call.ret(result);
}

// ---- poll_oneoff ----

namespace {

// One parsed subscription. The descriptor fields matter only when is_fd is set; otherwise deadline
// holds a time on the monotonic clock in nanoseconds.
struct Subscription {
    std::uint64_t userdata = 0;
    bool is_fd = false;
    bool is_write = false;
    std::int32_t fd = 0;
    std::uint64_t deadline = 0;
};

// Carries the parsed subscriptions from one run of the call to the next. Parsing them again would
// restart relative timeouts at each wake-up, and the poll might never expire.
struct PollState final : HostCallState {
    std::vector<Subscription> subscriptions;
};

// Reads a little-endian number of the given width by starting from its highest byte: 0x34 0x12
// gives 0x1234.
std::uint64_t le(BytesView b, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// The first run: the subscriptions, parsed against the clock read once. An errno on failure.
Result<std::vector<Subscription>, std::int32_t> parse_subscriptions(HostCall& call, GuestMemory& mem) {
    const std::uint32_t in = call.u32(0), out = call.u32(1), n = call.u32(2), nevents = call.u32(3);
    if (n < 1 || n > 64) return std::unexpected(kInval);
    Bytes raw;
    // A subscription record is 48 bytes, so the limit of 64 bounds this copy at 3,072.
    if (!mem.read(in, 48ULL * n, raw)) return std::unexpected(kFault);
    auto borrow = call.borrow();
    SyscallContext sys(borrow.machine());
    auto now = sys.monotonic_ns(1);
    if (!now) return std::unexpected(syscall_error_errno(now.error()));
    std::vector<Subscription> subs;
    for (std::uint32_t i = 0; i < n; ++i) {
        const BytesView r = BytesView(raw).substr(48ULL * i, 48);
        Subscription s;
        s.userdata = le(r, 0, 8);
        // The tag selects the kind: 0 is a clock, 1 waits to read and 2 waits to write.
        const std::uint8_t tag = static_cast<std::uint8_t>(r[8]);
        if (tag == 1 || tag == 2) {
            s.is_fd = true;
            s.is_write = tag == 2;
            s.fd = static_cast<std::int32_t>(le(r, 16, 4));
        } else if (tag == 0) {
            const std::uint32_t clock = static_cast<std::uint32_t>(le(r, 16, 4));
            const std::uint64_t timeout = le(r, 24, 8);
            // Bit 0 of the flags says that the timeout is a point in time and not a duration.
            const bool absolute = (le(r, 40, 2) & 1) != 0;
            if (clock > 1) return std::unexpected(kInval);
            if (!absolute) {
                s.deadline = sat_add(*now, timeout);
            } else if (clock == 1) {
                s.deadline = timeout;
            } else {
                auto wall = sys.monotonic_ns(0);
                if (!wall) return std::unexpected(syscall_error_errno(wall.error()));
                // A realtime deadline is moved onto the monotonic clock by adding the time still
                // left. With a timeout of 5,000, a wall time of 4,000 and now at 100, the deadline
                // is 1,100. One already past leaves 0 and is due at once.
                s.deadline = sat_add(*now, sat_sub(timeout, *wall));
            }
        } else {
            return std::unexpected(kInval);
        }
        subs.push_back(s);
    }
    // Both result areas are checked before the guest is suspended, so a bad pointer fails straight
    // away and not after a long wait. Each event takes 32 bytes.
    if (!mem.check_range(out, 32ULL * n) || !mem.check_range(nevents, 4)) return std::unexpected(kFault);
    return subs;
}

}  // namespace

// Waits for the first of its subscriptions. Its timer registration never outlives the call: it is
// taken out of the clock whenever the call returns, with events or not.
std::int32_t wasi_poll_oneoff(HostCall& call) {
    auto mem = call.memory();
    auto* state = static_cast<PollState*>(call.state());
    ClockRegistration& timer = call.data().signal_state->poll_timer;
    // Cancels the timer before handing back an errno, for the exits where the machine is not
    // already borrowed.
    const auto end_with = [&](std::int32_t result) {
        auto borrow = call.borrow();
        timer.cancel(borrow.machine());
        return result;
    };
    // Only the first run has no state. Later runs skip the parsing and reuse the deadlines fixed
    // then.
    if (state == nullptr) {
        if (call.u32(2) < 1 || call.u32(2) > 64) return call.ret(kInval);
        if (!mem) return call.ret(kFault);
        auto subs = parse_subscriptions(call, *mem);
        if (!subs) return call.ret(subs.error());
        state = new PollState;
        state->subscriptions = std::move(*subs);
        call.set_state(state);
    }
    if (!mem) return call.ret(end_with(kFault));
    Bytes events;
    std::vector<WaitReason> reasons;
    std::optional<std::uint64_t> earliest;
    std::uint64_t now = 0;
    {
        auto borrow = call.borrow();
        Machine& m = borrow.machine();
        SyscallContext sys(m);
        now = sys.monotonic_ns(1).value_or(0);
        for (const Subscription& s : state->subscriptions) {
            std::array<char, 32> event{};
            for (int i = 0; i < 8; ++i) event[static_cast<std::size_t>(i)] = static_cast<char>((s.userdata >> (8 * i)) & 0xFF);
            bool produced = false;
            if (s.is_fd) {
                event[10] = static_cast<char>(s.is_write ? 2 : 1);
                std::int32_t error = 0;
                // A problem with one descriptor becomes an event carrying its errno and does not
                // fail the poll. The check is repeated on each run, so a descriptor that became
                // invalid during the wait is noticed.
                auto info = check_guest_descriptor(call.data(), m, s.fd);
                if (!info) {
                    error = info.error();
                    produced = true;
                } else if (auto ready = sys.descriptor_readiness(s.fd, s.is_write); !ready) {
                    error = syscall_error_errno(ready.error());
                    produced = true;
                } else if (ready->state == DescriptorReadiness::State::Pending) {
                    reasons.push_back(*ready->reason);
                } else {
                    produced = true;
                    // The count of bytes available goes at offset 16, and the flag at 24 tells the
                    // guest that the other end has hung up.
                    for (int i = 0; i < 8; ++i) event[16 + static_cast<std::size_t>(i)] = static_cast<char>((ready->count >> (8 * i)) & 0xFF);
                    if (ready->state == DescriptorReadiness::State::Closed) event[24] = 1;
                }
                event[8] = static_cast<char>(error & 0xFF);
                event[9] = static_cast<char>((error >> 8) & 0xFF);
            } else {
                // Only the nearest deadline needs a timer, because the call returns as soon as
                // that one passes. Everything ready in this run is reported together, in
                // subscription order.
                earliest = std::min(earliest.value_or(s.deadline), s.deadline);
                produced = now >= s.deadline;
            }
            if (produced) events.append(event.data(), event.size());
        }
        if (!m.meter.charge_cpu(state->subscriptions.size())) {
            timer.cancel(m);
            return call.budget_trap();
        }
        if (!events.empty()) {
            timer.cancel(m);
        } else if (earliest) {
            // A later run finds the key already set and keeps that timer. The deadlines do not
            // change between runs, so it still marks the earliest one, and adding another would
            // leave the first registered.
            if (!timer.key) {
                auto key = m.clock.add_timer(m.states.active_pid(), sat_sub(*earliest, now));
                if (!key) return call.ret(kInval);
                timer.key = *key;
            }
            reasons.push_back(WaitReason::timer(*earliest));
        }
    }
    if (!events.empty()) {
        if (!mem->write(call.u32(1), events)) return call.trap(kOutOfBounds);
        if (!mem->write_u32(call.u32(3), static_cast<std::uint32_t>(events.size() / 32))) return call.ret(kFault);
        return call.ret(kSuccess);
    }
    if (reasons.empty()) return call.ret(end_with(kInval));
    // A single reason is waited on directly; several are combined so that whichever comes first
    // wakes the guest.
    if (reasons.size() == 1) return call.wait(std::move(reasons.front()));
    return call.wait(WaitReason::any(std::move(reasons)));
}

}  // namespace tw::wasm
