// The process functions of tarnwick_posix_v1: identity, pipes, spawning a child in the manner of
// posix_spawn, waiting for children, signals and signal dispositions.
#include <string>
#include <vector>

#include "base/panic.h"
#include "base/sat.h"
#include "base/utf8.h"
#include "commands/wasm/posix.h"
#include "kernel/machine.h"
#include "kernel/spawn.h"
#include "kernel/syscalls.h"
#include "shell/launch.h"

namespace tw::wasm {

using namespace errno_value;

namespace {

constexpr std::int32_t kChild = 12, kNotsup = 58, kSrch = 71;
constexpr std::uint32_t kPipeNonblock = 0x4, kPipeCloexec = 0x80000;
constexpr std::uint32_t kMaxActions = 64;
constexpr std::uint64_t kMaxPathBytes = 4096;
constexpr std::uint32_t kHighestFd = 260;
constexpr std::uint32_t kSpawnAppend = 0x1, kSpawnNonblock = 0x4, kSpawnCreate = 0x1000, kSpawnExclusive = 0x4000,
                        kSpawnTruncate = 0x8000, kSpawnCloexec = 0x80000, kSpawnRead = 0x4000000,
                        kSpawnWrite = 0x10000000;
// Narrower than what posix_descriptor_open accepts: the directory, no-follow and search bits are
// absent, so a spawn action using them fails with kInval.
constexpr std::uint32_t kSpawnOpenKnown = kSpawnAppend | kSpawnNonblock | kSpawnCreate | kSpawnExclusive |
                                          kSpawnTruncate | kSpawnCloexec | kSpawnRead | kSpawnWrite;

// A guest's signal number as the kernel's signal (the number written in decimal and parsed).
std::optional<Signal> guest_signal(std::uint32_t number) {
    // Zero is not a signal here. posix_process_kill treats it as an existence probe before it gets
    // this far.
    if (number == 0) return std::nullopt;
    return signal_parse(std::to_string(number));
}

// True when two 4-byte result slots don't overlap: 100 and 104 pass, 100 and 103 don't.
// Subtracting the smaller from the larger avoids unsigned wraparound.
bool slots_apart(std::uint32_t a, std::uint32_t b) { return (a > b ? a - b : b - a) >= 4; }

// Reads a little-endian word whatever the host's byte order, starting from the highest byte: 01 02
// 00 00 gives 513. The caller must make sure that four bytes exist at the offset. The cast stops a
// byte of 0x80 or more from being sign-extended.
std::uint32_t le32(BytesView bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(k)]);
    return v;
}

// The file actions of a spawn, decoded in guest order.
Result<std::vector<SpawnAction>, std::int32_t> read_actions(const GuestMemory& mem, std::uint32_t pointer,
                                                            std::uint32_t count, std::uint64_t& budget) {
    Bytes records;
    // Each record is six 32-bit words, 24 bytes in all. The caller has capped count at
    // kMaxActions, so at most 1536 bytes are copied. Decoding works on this copy.
    if (!mem.read(pointer, 24ULL * count, records)) return std::unexpected(kFault);
    std::vector<SpawnAction> actions;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = 24ULL * i;
        const std::uint32_t kind = le32(records, at), fd = le32(records, at + 4), new_fd = le32(records, at + 8),
                            flags = le32(records, at + 12), mode = le32(records, at + 16),
                            path_pointer = le32(records, at + 20);
        // Called only by the kinds that carry a path, so path_pointer is ignored for the others.
        // The bytes come out of the budget shared with the rest of the spawn request.
        const auto read_path = [&]() -> Result<std::string, std::int32_t> {
            auto path = read_spawn_string(mem, path_pointer, budget);
            if (!path) return std::unexpected(path.error());
            if (path->size() > kMaxPathBytes) return std::unexpected(kInval);
            return path;
        };
        switch (kind) {
        case 1:
            if (fd > kHighestFd) return std::unexpected(kInval);
            actions.emplace_back(spawn_action::Close{static_cast<std::int32_t>(fd)});
            break;
        case 2:
            // Descriptors 3 and 4 may be duplicated from but not replaced, so only new_fd is
            // tested against them.
            if (fd > kHighestFd || new_fd > kHighestFd || new_fd == 3 || new_fd == 4) return std::unexpected(kInval);
            actions.emplace_back(spawn_action::Dup2{static_cast<std::int32_t>(fd), static_cast<std::int32_t>(new_fd)});
            break;
        case 3:
            // A starting point has no upper limit, unlike a single descriptor; only values that
            // turn negative as signed numbers are refused.
            if (static_cast<std::int32_t>(fd) < 0) return std::unexpected(kInval);
            actions.emplace_back(spawn_action::CloseFrom{static_cast<std::int32_t>(fd)});
            break;
        case 4: {
            // The opened file lands on a number chosen by the guest, so 3 and 4 are refused as
            // they are for a duplicate. At least one of read and write is needed, and the mode is
            // limited to twelve bits.
            if (fd > kHighestFd || fd == 3 || fd == 4 || (flags & ~kSpawnOpenKnown) != 0 ||
                (flags & (kSpawnRead | kSpawnWrite)) == 0 || mode > 0xFFF)
                return std::unexpected(kInval);
            auto path = read_path();
            if (!path) return std::unexpected(path.error());
            spawn_action::Open open;
            open.path = std::move(*path);
            open.fd = static_cast<std::int32_t>(fd);
            open.mode = mode;
            open.flags.read = (flags & kSpawnRead) != 0;
            open.flags.write = (flags & kSpawnWrite) != 0;
            open.flags.create = (flags & kSpawnCreate) != 0;
            open.flags.exclusive = (flags & kSpawnExclusive) != 0;
            open.flags.truncate = (flags & kSpawnTruncate) != 0;
            open.flags.append = (flags & kSpawnAppend) != 0;
            open.cloexec = (flags & kSpawnCloexec) != 0;
            // The 4 is the same bit as kSpawnNonblock, passed on as a description status flag.
            open.status_flags = (flags & kSpawnNonblock) != 0 ? 4 : 0;
            actions.emplace_back(std::move(open));
            break;
        }
        case 5: {
            auto path = read_path();
            if (!path) return std::unexpected(path.error());
            actions.emplace_back(spawn_action::Chdir{std::move(*path)});
            break;
        }
        default: return std::unexpected(kInval);
        }
    }
    return actions;
}

}  // namespace

// ---- spawn and exec requests ----

RequestCharge request_charge(std::uint32_t argc, std::uint32_t envc) {
    const std::uint64_t a = std::min(argc, kMaxArguments), e = std::min(envc, kMaxEnvironment);
    return {262'144 + 64 * a + 128 * e, 425'984 + 32 * a + 160 * e};
}

Result<std::string, std::int32_t> read_spawn_string(const GuestMemory& mem, std::uint32_t pointer,
                                                   std::uint64_t& budget) {
    // A pointer beyond memory is kFault; an unterminated, over-budget or badly encoded string is
    // kInval.
    if (pointer > mem.len()) return std::unexpected(kFault);
    auto text = mem.read_c_string(pointer, budget);
    // The NUL counts against the budget too. With 10 bytes left, "hello" takes 6 and leaves 4, so
    // a following "abcd", which needs 5, is refused. This test also keeps the subtraction below
    // from wrapping.
    if (!text || text->size() + 1 > budget || !utf8_valid(*text)) return std::unexpected(kInval);
    budget -= text->size() + 1;
    return std::move(*text);
}

// Reads a null-terminated array of string pointers whose length the guest also states. The two
// must agree: the word at index count has to be zero and no earlier word may be.
Result<std::vector<std::string>, std::int32_t> read_spawn_array(const GuestMemory& mem, std::uint32_t pointer,
                                                                std::uint32_t count, std::uint32_t maximum,
                                                                std::uint64_t& budget) {
    // A null pointer is accepted for an empty array only. A non-null pointer with count 0 must
    // still lead to a zero word.
    if (pointer == 0 && count == 0) return std::vector<std::string>{};
    // The limit is applied before the read, so an oversized count never causes a large copy.
    if (count > maximum) return std::unexpected(kInval);
    Bytes words;
    if (!mem.read(pointer, 4ULL * count + 4, words)) return std::unexpected(kFault);
    if (le32(words, 4ULL * count) != 0) return std::unexpected(kInval);
    std::vector<std::string> out;
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t word = le32(words, 4ULL * i);
        if (word == 0) return std::unexpected(kInval);
        auto text = read_spawn_string(mem, word, budget);
        if (!text) return std::unexpected(text.error());
        out.push_back(std::move(*text));
    }
    return out;
}

Result<std::map<std::string, std::string>, std::int32_t> split_environment(const std::vector<std::string>& entries) {
    std::map<std::string, std::string> environment;
    for (const std::string& entry : entries) {
        const std::size_t eq = entry.find('=');
        // The first equals sign splits the entry, so "X=a=b" gives X the value "a=b" and "X="
        // gives it an empty one. An entry with no name or no sign is refused.
        if (eq == std::string::npos || eq == 0) return std::unexpected(kInval);
        // When a name is repeated, the last entry wins.
        environment.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return environment;
}

// ---- the functions ----

std::int32_t posix_process_identity(HostCall& call) {
    const std::uint32_t which = call.u32(0);
    if (which > 1) return call.ret(-kInval);
    auto borrow = call.borrow();
    SyscallContext sys(borrow.machine());
    return call.ret(static_cast<std::int32_t>(which == 0 ? sys.getpid() : sys.getppid()));
}

std::int32_t posix_process_pipe(HostCall& call) {
    const std::uint32_t flags = call.u32(0), read_slot = call.u32(1), write_slot = call.u32(2);
    if ((flags & ~(kPipeNonblock | kPipeCloexec)) != 0) return call.ret(kInval);
    auto mem = call.memory();
    // Both slots are tested before the pipe is made, so a bad address doesn't create descriptors
    // whose numbers the guest never learns. Overlapping slots would let the second write damage
    // the first.
    if (!mem || !mem->check_range(read_slot, 4) || !mem->check_range(write_slot, 4) ||
        !slots_apart(read_slot, write_slot))
        return call.ret(kFault);
    std::pair<std::int32_t, std::int32_t> ends;
    {
        auto borrow = call.borrow();
        SyscallContext sys(borrow.machine());
        auto created = sys.pipe((flags & kPipeCloexec) != 0, (flags & kPipeNonblock) != 0 ? 4 : 0);
        if (!created) return call.ret(syscall_error_errno(created.error()));
        ends = *created;
    }
    // Both ends are recorded as the guest's own, as posix_descriptor_open does for a file it
    // opens.
    call.data().guest_fds.insert(ends.first);
    call.data().guest_fds.insert(ends.second);
    if (!mem->write_u32(read_slot, static_cast<std::uint32_t>(ends.first)) ||
        !mem->write_u32(write_slot, static_cast<std::uint32_t>(ends.second)))
        return call.ret(kFault);
    return call.ret(kSuccess);
}

// Charges for the request, decodes it completely, starts the child and stores its id. Decoding
// precedes spawn_process, so a malformed argument means that no child is started. Errors come back
// as positive errno values.
std::int32_t posix_process_spawn(HostCall& call) {
    const std::uint32_t path_pointer = call.u32(0), argv_pointer = call.u32(1), argc = call.u32(2),
                        envp_pointer = call.u32(3), envc = call.u32(4), actions_pointer = call.u32(5),
                        action_count = call.u32(6), spawn_flags = call.u32(7), default_set = call.u32(8),
                        pid_slot = call.u32(9);
    auto mem = call.memory();
    if (!mem) return call.ret(kFault);
    const RequestCharge charge = request_charge(argc, envc);
    {
        auto borrow = call.borrow();
        Machine& m = borrow.machine();
        if (!m.meter.charge_cpu(charge.work) || !m.meter.charge_memory(charge.memory)) return call.budget_trap();
    }
    // Early exits inside the lambda all lead to the single release below, so the charged memory is
    // returned however decoding or spawning ends.
    const auto body = [&]() -> Result<Pid, std::int32_t> {
        if (argc == 0 || action_count > kMaxActions || spawn_flags > 3) return std::unexpected(kInval);
        // The signal set counts only when bit 2 of the flags is on; a non-empty set without it is
        // an error rather than being ignored.
        if (default_set != 0 && (spawn_flags & 2) == 0) return std::unexpected(kInval);
        // Checked before there is a child, since a bad slot found afterwards would leave one
        // running with its id unreported.
        if (!mem->check_range(pid_slot, 4)) return std::unexpected(kFault);
        // One budget covers the program path, arguments, environment and action paths together, so
        // the order of the reads decides which string exceeds it.
        std::uint64_t budget = kSpawnByteBudget;
        auto path = read_spawn_string(*mem, path_pointer, budget);
        if (!path) return std::unexpected(path.error());
        if (path->size() > kMaxPathBytes) return std::unexpected(kInval);
        if (path->empty()) return std::unexpected(kNoent);
        auto argv = read_spawn_array(*mem, argv_pointer, argc, kMaxArguments, budget);
        if (!argv) return std::unexpected(argv.error());
        auto entries = read_spawn_array(*mem, envp_pointer, envc, kMaxEnvironment, budget);
        if (!entries) return std::unexpected(entries.error());
        auto environment = split_environment(*entries);
        if (!environment) return std::unexpected(environment.error());
        auto actions = read_actions(*mem, actions_pointer, action_count, budget);
        if (!actions) return std::unexpected(actions.error());
        SpawnRequest request;
        // Bit n stands for signal n, so 0x8000 asks for signal 15 alone. Bit 0 names no signal and
        // gives kNotsup, and KILL and STOP are refused with kInval.
        for (std::uint32_t n = 0; n < 32; ++n) {
            if ((default_set & (1u << n)) == 0) continue;
            const std::optional<Signal> signal = guest_signal(n);
            if (!signal) return std::unexpected(kNotsup);
            if (*signal == Signal::KILL || *signal == Signal::STOP) return std::unexpected(kInval);
            request.default_signals.push_back(static_cast<std::uint8_t>(n));
        }
        request.program = std::move(*path);
        request.argv = std::move(*argv);
        request.environment = std::move(*environment);
        request.actions = std::move(*actions);
        request.search = (spawn_flags & 1) != 0;
        auto borrow = call.borrow();
        SyscallContext sys(borrow.machine(), command_launcher());
        auto child = sys.spawn_process(request);
        if (!child) {
            if (child.error().kind == SyscallError::Kind::ResourceExhausted && borrow.machine().meter.stop_reason())
                return std::unexpected(-1);
            return std::unexpected(syscall_error_errno(child.error()));
        }
        return *child;
    };
    auto child = body();
    {
        auto borrow = call.borrow();
        borrow.machine().meter.release_memory(charge.memory);
    }
    if (!child) {
        if (child.error() < 0) return call.budget_trap();
        return call.ret(child.error());
    }
    if (!mem->write_u32(pid_slot, *child)) return call.ret(kFault);
    return call.ret(kSuccess);
}

// Collects one finished child, or waits until there is one. A pid of -1 means any child and a
// positive pid a particular one; process groups are not supported.
std::int32_t posix_process_wait(HostCall& call) {
    const std::int32_t pid = call.i32(0);
    const std::uint32_t options = call.u32(1), status_slot = call.u32(2), pid_slot = call.u32(3);
    if (options > 1 || pid == 0 || pid < -1) return call.ret(kNotsup);
    auto mem = call.memory();
    // Reaping can't be undone, so both slots must be known to be writable before a child's status
    // is consumed.
    if (!mem || !mem->check_range(status_slot, 4) || !mem->check_range(pid_slot, 4) ||
        !slots_apart(status_slot, pid_slot))
        return call.ret(kFault);
    std::optional<std::pair<Pid, std::uint32_t>> answer;
    std::vector<Pid> candidates;
    {
        auto borrow = call.borrow();
        Machine& m = borrow.machine();
        SyscallContext sys(m);
        const Pid caller = sys.getpid();
        for (const auto& [number, record] : m.processes.records())
            if (record.ppid == caller && (pid == -1 || number == static_cast<Pid>(pid))) candidates.push_back(number);
        // With no matching child, waiting could never end, so this is an error even for a call
        // that would block.
        if (candidates.empty()) return call.ret(kChild);
        if (!m.meter.charge_cpu(candidates.size())) return call.budget_trap();
        for (Pid child : candidates) {
            auto status = sys.wait_status(child);
            if (!status) return call.trap(error_text(status.error()));
            if (status->kind == WaitStatus::Kind::Running) continue;
            auto reaped = sys.reap_child(child);
            if (!reaped) return call.trap(error_text(reaped.error()));
            // Packs the status as a Unix wait status: the signal number in the low bits, or the
            // low byte of the exit code shifted up by eight. Signal 9 gives 9 and exit code 3
            // gives 768.
            const std::uint32_t value = status->kind == WaitStatus::Kind::Signaled
                                            ? static_cast<std::uint32_t>(signal_number(status->signal))
                                            : (static_cast<std::uint32_t>(status->code) & 0xFF) * 256;
            answer = std::pair{child, value};
            // Each call reports a single child; other finished children stay unreaped for later
            // calls.
            break;
        }
    }
    if (answer) {
        if (!mem->write_u32(status_slot, answer->second) || !mem->write_u32(pid_slot, answer->first))
            return call.ret(kFault);
        return call.ret(kSuccess);
    }
    // With option 1 the call doesn't wait. A zero pid tells the guest that children exist but none
    // has finished, and the status slot is left untouched.
    if (options == 1) return call.ret(mem->write_u32(pid_slot, 0) ? kSuccess : kFault);
    if (candidates.size() == 1) return call.wait(WaitReason::child(candidates.front()));
    // The caller can't know which child ends first, so the wait names every candidate.
    std::vector<WaitReason> reasons;
    for (Pid child : candidates) reasons.push_back(WaitReason::child(child));
    return call.wait(WaitReason::any(std::move(reasons)));
}

// A positive pid means one process, 0 the caller's group, and a value below -1 the group with that
// number negated. Sending to everything with -1 is not supported.
std::int32_t posix_process_kill(HostCall& call) {
    const std::int32_t pid = call.i32(0);
    const std::uint32_t number = call.u32(1);
    auto borrow = call.borrow();
    Machine& m = borrow.machine();
    SyscallContext sys(m);
    const Pid caller = sys.getpid();
    const ProcessRecord* own = m.processes.find(caller);
    // Without a record of its own, the caller is treated as being in a group numbered after
    // itself.
    const Pid own_group = own != nullptr ? own->pgid : caller;
    // Signal 0 delivers nothing and only reports whether the target process exists or the group
    // has members.
    if (number == 0) {
        if (!m.meter.charge_cpu(1024)) return call.budget_trap();
        if (pid == -1) return call.ret(kNotsup);
        if (pid > 0) return call.ret(m.processes.find(static_cast<Pid>(pid)) != nullptr ? kSuccess : kSrch);
        // Widening before the negation matters for the lowest 32-bit value, whose positive
        // counterpart, 2147483648, doesn't fit a signed 32-bit integer. A pid of -5 becomes group
        // 5.
        const Pid group = pid == 0 ? own_group : static_cast<Pid>(-static_cast<std::int64_t>(pid));
        return call.ret(m.processes.group_members(group).empty() ? kSrch : kSuccess);
    }
    const std::optional<Signal> signal = guest_signal(number);
    if (!signal) return call.ret(kInval);
    if (pid == -1) return call.ret(kNotsup);
    Result<void, SyscallError> sent;
    // The first argument selects the target type: 0 for a single process, 1 for a group.
    if (pid > 0) sent = sys.kill(0, static_cast<Pid>(pid), *signal);
    else if (pid == 0) sent = sys.kill(1, own_group, *signal);
    else sent = sys.kill(1, static_cast<Pid>(-static_cast<std::int64_t>(pid)), *signal);
    return call.ret(sent ? kSuccess : kSrch);
}

std::int32_t posix_process_signal_disposition(HostCall& call) {
    const std::uint32_t number = call.u32(0), disposition = call.u32(1);
    if (disposition > 1) return call.ret(kInval);
    const std::optional<Signal> signal = guest_signal(number);
    // An unknown signal number is kNotsup here, whereas posix_process_kill answers kInval.
    if (!signal) return call.ret(kNotsup);
    auto borrow = call.borrow();
    SyscallContext sys(borrow.machine());
    // Disposition 1 passes true and 0 passes false; other values were refused above.
    auto r = sys.set_signal_disposition(*signal, disposition == 1);
    return call.ret(r ? kSuccess : syscall_error_errno(r.error()));
}

}  // namespace tw::wasm
