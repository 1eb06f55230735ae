// Moving bytes through descriptions: pipes, input buffers, output captures, devices and files.
// Nothing here blocks; an operation that cannot move anything answers the WaitReason to wait on,
// and the one that moves pipe bytes wakes the tasks waiting on the other side.
#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "base/sat.h"
#include "kernel/machine.h"

namespace tw {

// ---- targets that are no files ----

Result<ReadAppend, DescriptorError> OpenDescriptionTable::append_bytes(std::uint32_t number, std::uint64_t count,
                                                                   Bytes& out) {
    auto d = get_mut(number);
    if (!d) return std::unexpected(d.error());
    DescriptionTarget& target = (*d)->target;

    // Reading moves the cursor and leaves the data in place. With 10 bytes stored, the cursor at 8
    // and a count of 5, start is 8, end is 10 and 2 bytes are appended.
    if (auto* input = std::get_if<target::BufferedInput>(&target)) {
        const std::uint64_t len = input->data.size();
        // Only an input that is drained and still open makes the reader wait. Drained and closed
        // falls through to a count of 0, which tells the reader that the input has ended.
        if (input->cursor >= len && !input->closed) return ReadAppend::would_block(WaitReason::input_readable(number));
        const std::uint64_t start = std::min(input->cursor, len);
        const std::uint64_t end = std::min(len, sat_add(start, count));
        input->cursor = end;
        out.append(input->data, start, end - start);
        return ReadAppend::of(end - start);
    }
    if (auto* null = std::get_if<target::NullDevice>(&target)) {
        if (!null->readable) return std::unexpected(DescriptorError::WrongAccess);
        // A count of 0 without a wait reason reads as end of input.
        return ReadAppend::of(0);
    }
    if (auto* device = std::get_if<target::Device>(&target)) {
        if (!device->readable) return std::unexpected(DescriptorError::WrongAccess);
        // One call gives at most a chunk, so a larger request comes back short and the caller has
        // to ask again.
        const std::uint64_t n = std::min(count, kDeviceReadChunk);
        const std::size_t at = out.size();
        out.append(n, '\0');
        // The zeros appended above are already the answer for the Zero kind. Other kinds overwrite
        // them, starting at the old size so that bytes the caller had in the buffer stay as they
        // were.
        if (device->kind != DeviceKind::Zero)
            for (char& c : std::span(out).subspan(at)) c = static_cast<char>(device_next_byte(device->state));
        return ReadAppend::of(n);
    }
    if (auto* read_end = std::get_if<target::PipeRead>(&target)) {
        auto p = pipes_.find(read_end->pipe);
        if (p == pipes_.end()) return std::unexpected(DescriptorError::InvalidFd);
        // Waiting makes sense only while a writer exists. Once the last one is gone, even an empty
        // buffer goes to take_into, since no write could ever end the wait.
        if (p->second.buffer.empty() && p->second.writers > 0)
            return ReadAppend::would_block(WaitReason::pipe_readable(read_end->pipe));
        return ReadAppend::of(p->second.buffer.take_into(count, out));
    }
    // Captures and the write end of a pipe cannot be read. Files end up here as well, because
    // their bytes are read by Machine::append_description_at instead.
    return std::unexpected(DescriptorError::WrongAccess);
}

// Runs append_bytes on a fresh buffer, so the outcome owns exactly the bytes of this read.
Result<ReadOutcome, DescriptorError> OpenDescriptionTable::read_bytes(std::uint32_t number, std::uint64_t count) {
    Bytes out;
    auto read = append_bytes(number, count, out);
    if (!read) return std::unexpected(read.error());
    if (read->blocked()) return ReadOutcome::would_block(std::move(*read->wait));
    return ReadOutcome::of(std::move(out));
}

Result<WriteOutcome, DescriptorError> OpenDescriptionTable::write_bytes(std::uint32_t number, BytesView bytes) {
    auto d = get_mut(number);
    if (!d) return std::unexpected(d.error());
    DescriptionTarget& target = (*d)->target;

    if (auto* capture = std::get_if<target::OutputCapture>(&target)) {
        // An ordinary capture refuses a write that does not fit and keeps none of it. A host
        // capture keeps the part that fits: with room for 3 bytes, a write of 10 stores 3, sets
        // cut and answers 3. Machine::write_fd relies on that short count together with cut to
        // stop the run.
        if (sat_add(capture->data.size(), bytes.size()) > kMaxBufferedBytes) {
            if (!capture->host) return std::unexpected(DescriptorError::OutputLimit);
            capture->cut = true;
            const std::uint64_t room = sat_sub(kMaxBufferedBytes, capture->data.size());
            capture->data.append(bytes.substr(0, room));
            return WriteOutcome::of(room);
        }
        capture->data.append(bytes);
        return WriteOutcome::of(bytes.size());
    }
    if (auto* null = std::get_if<target::NullDevice>(&target)) {
        if (!null->writable) return std::unexpected(DescriptorError::WrongAccess);
        // The bytes are dropped but reported as written in full, so the writer sees no short write
        // to retry.
        return WriteOutcome::of(bytes.size());
    }
    if (auto* device = std::get_if<target::Device>(&target)) {
        if (!device->writable) return std::unexpected(DescriptorError::WrongAccess);
        return WriteOutcome::of(bytes.size());
    }
    if (auto* write_end = std::get_if<target::PipeWrite>(&target)) {
        auto p = pipes_.find(write_end->pipe);
        if (p == pipes_.end()) return std::unexpected(DescriptorError::InvalidFd);
        // Checked before the room, because a full pipe without readers will not be drained and a
        // writer told to wait there would stay blocked.
        if (p->second.readers == 0) return std::unexpected(DescriptorError::BrokenPipe);
        if (p->second.room() == 0) return WriteOutcome::would_block(WaitReason::pipe_writable(write_end->pipe));
        return WriteOutcome::of(p->second.push(bytes));
    }
    // File descriptions also arrive here when written through the table; Machine::write_fd handles
    // them before it would call this method.
    return std::unexpected(DescriptorError::WrongAccess);
}

Result<void, DescriptorError> OpenDescriptionTable::append_input(std::uint32_t number, BytesView bytes) {
    auto d = get_mut(number);
    if (!d) return std::unexpected(d.error());
    auto* input = std::get_if<target::BufferedInput>(&(*d)->target);
    if (!input || input->closed) return std::unexpected(DescriptorError::WrongAccess);
    // append_bytes only moves the cursor, so bytes that were already read still count towards this
    // limit.
    if (sat_add(input->data.size(), bytes.size()) > kMaxBufferedBytes)
        return std::unexpected(DescriptorError::OutputLimit);
    input->data.append(bytes);
    return {};
}

Result<void, DescriptorError> OpenDescriptionTable::close_input(std::uint32_t number) {
    auto d = get_mut(number);
    if (!d) return std::unexpected(d.error());
    auto* input = std::get_if<target::BufferedInput>(&(*d)->target);
    if (!input) return std::unexpected(DescriptorError::WrongAccess);
    // Unread bytes stay readable; the flag only changes what happens after them. Closing a second
    // time succeeds and changes nothing.
    input->closed = true;
    return {};
}

void append_bounded_output(Bytes& out, BytesView bytes) {
    // The saturating subtraction gives 0 when the output is already at or over the limit, so
    // nothing more is appended. Bytes that do not fit are dropped without any signal to the
    // caller.
    const std::uint64_t room = sat_sub(kBoundedOutputLimit, out.size());
    out.append(bytes.substr(0, std::min<std::uint64_t>(room, bytes.size())));
}

std::string read_failure_text(const SyscallError& error, std::optional<StopReason> stop) {
    using K = SyscallError::Kind;
    switch (error.kind) {
    case K::File: return error_text(std::get<VfsError>(error.payload));
    case K::Descriptor: return std::string(error_text(std::get<DescriptorError>(error.payload)));
    case K::InvalidArgument: return "file cursor exceeds addressable memory";
    case K::IsDirectory: return "is a directory";
    case K::Permission: return "descriptor is not open for reading";
    case K::ResourceExhausted:
        // The error itself does not say which budget ran out, so the stop reason picks the text.
        // Without one, the refusal is described as a device read limit. The other kinds ignore the
        // stop reason.
        if (!stop) return "device read limit exceeded";
        switch (*stop) {
        case StopReason::cpu_exhausted: return "CPU exhausted";
        case StopReason::memory_exhausted: return "memory exhausted";
        case StopReason::output_limit_exceeded: return "output limit exceeded";
        }
        return "device read limit exceeded";
    case K::NoSuchProcess: return "no such process";
    case K::ExecutableFormat: return "unsupported executable format";
    case K::Process: return std::get<std::string>(error.payload);
    }
    return {};
}

// ---- reads and writes of the active process ----

namespace {

SyscallError descriptor_failure(DescriptorError e) { return SyscallError::descriptor(e); }

// After a failed first write: a file this very open created, that nobody has filled since and
// that no other description has open, is removed again, so the failed write leaves nothing
// behind. Anything else stays as it was: the node at the path must be the one the open created
// (same inode) and still be empty.
void remove_unused_created_file(Machine& m, std::uint32_t number, const std::string& path, std::uint64_t inode) {
    const VfsNode* n = m.vfs.node(path);
    // The order matters: the type is tested before the data pointer is followed.
    if (!n || !n->is_file() || n->node_id != inode || !n->data()->empty()) return;
    for (const auto& [other, description] : m.open_descriptions.descriptions()) {
        if (other == number) continue;
        const auto* f = std::get_if<target::File>(&description.target);
        // An orphan's bytes are reached through its own backing and not through the path, so an
        // orphan that still carries the same path does not keep this file in use.
        if (f && !f->backing.orphan && f->path == path) return;
    }
    (void)m.vfs.remove_file("/", path);
}

}  // namespace

// Files are read at their cursor through append_description_at, and everything else through the
// table's append_bytes. A caller has to look at blocked() before the count, since a read that must
// wait is returned as a success carrying a wait reason.
Result<ReadAppend, SyscallError> Machine::read_fd_append(std::int32_t fd, std::uint64_t max, Bytes& out) {
    const Pid pid = states.active_pid();
    auto number = states.active().descriptors.lookup(fd);
    if (!number) return std::unexpected(descriptor_failure(number.error()));
    auto d = open_descriptions.get(*number);
    if (!d) return std::unexpected(descriptor_failure(d.error()));

    if (const auto* file = std::get_if<target::File>(&(*d)->target)) {
        // The positional read below leaves the cursor alone, so it is remembered here and moved
        // only once the bytes have arrived.
        const std::uint64_t cursor = file->cursor;
        const std::size_t before = out.size();
        auto added = append_description_at(fd, cursor, max, out);
        if (!added) return std::unexpected(std::move(added.error()));
        // The description is looked up again for writing after the read, so the new cursor is not
        // stored through the earlier read-only pointer.
        auto again = open_descriptions.get_mut(*number);
        auto* still = again ? std::get_if<target::File>(&(*again)->target) : nullptr;
        std::uint64_t next = 0;
        // The addition runs only when the file is still there. The cursor must not wrap, or the
        // next read would start near the beginning of the file.
        const bool overflow = still && __builtin_add_overflow(cursor, *added, &next);
        if (!still || overflow) {
            // Takes the fresh bytes back out, so a failed read leaves the caller's buffer at its
            // former length.
            out.resize(before);
            if (!again) return std::unexpected(descriptor_failure(again.error()));
            return std::unexpected(descriptor_failure(still ? DescriptorError::OutputLimit : DescriptorError::WrongAccess));
        }
        still->cursor = next;
        return ReadAppend::of(*added);
    }

    if (const auto* device = std::get_if<target::Device>(&(*d)->target); device && device->readable) {
        // Nothing asked, nothing moved: no charge and no refusal.
        if (max == 0) return ReadAppend::of(0);
        const MachineLimits limits = meter.limits();
        // A device never runs dry, so one read may spend at most half of the remaining CPU budget,
        // at one unit per byte. With a limit of 1000 and 400 used, half is 300, and a request for
        // 4096 bytes is cut to 300 or to the device chunk if that is smaller.
        const std::uint64_t half = sat_sub(limits.cpu, meter.cpu_used()) / 2;
        const std::uint64_t allowed = std::min(half, max);
        // As max is not 0 here, this means that 0 or 1 units are left and the half rounded down to
        // 0. The read is refused whatever the charge answers, so its result is ignored.
        if (allowed == 0) {
            (void)meter.charge_cpu(1);
            return std::unexpected(SyscallError::of(SyscallError::Kind::ResourceExhausted));
        }
        max = std::min(allowed, kDeviceReadChunk);
        // Charged before any byte is produced, so a refused charge leaves the buffer untouched.
        if (!meter.charge_cpu(max)) return std::unexpected(SyscallError::of(SyscallError::Kind::ResourceExhausted));
    }

    auto outcome = open_descriptions.append_bytes(*number, max, out);
    if (!outcome) return std::unexpected(descriptor_failure(outcome.error()));
    // Only a read that took bytes out can have made room in a pipe, so a blocked or empty read
    // wakes no writers.
    if (!outcome->blocked() && outcome->count > 0) {
        if (PipeEndpoint end = description_pipe_endpoint(open_descriptions, *number); end.kind == PipeEndKind::Read) {
            // The reason is built from the same pipe number that write_bytes puts into its wait,
            // which is how the blocked writers are matched.
            scheduler.wake_blocked(WaitReason::pipe_writable(end.pipe));
            notify_child_activity(pid);
        }
    }
    return std::move(*outcome);
}

Result<ReadOutcome, SyscallError> Machine::read_fd(std::int32_t fd, std::uint64_t max) {
    Bytes out;
    auto read = read_fd_append(fd, max, out);
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->blocked()) return ReadOutcome::would_block(std::move(*read->wait));
    return ReadOutcome::of(std::move(out));
}

// Reads at an explicit offset and never moves the description's cursor; read_fd_append does that
// itself. Only files have positions, so other targets are refused with InvalidArgument. On success
// the count may be below max.
Result<std::uint64_t, SyscallError> Machine::append_description_at(std::int32_t fd, std::uint64_t offset,
                                                                   std::uint64_t max, Bytes& out) {
    auto number = states.active().descriptors.lookup(fd);
    if (!number) return std::unexpected(descriptor_failure(number.error()));
    auto d = open_descriptions.get(*number);
    if (!d) return std::unexpected(descriptor_failure(d.error()));
    const auto* file = std::get_if<target::File>(&(*d)->target);
    if (!file) return std::unexpected(SyscallError::of(SyscallError::Kind::InvalidArgument));
    if (!file->readable) return std::unexpected(SyscallError::of(SyscallError::Kind::Permission));
    // Limits a single call to one chunk, so a large file takes repeated calls with a growing
    // offset.
    const std::uint64_t count = std::min(max, kFileReadChunk);

    // A Path description finds its bytes through its path alone (a rename rewrites the path).
    Result<std::uint64_t, VfsError> added = file->backing.orphan
                                                ? vfs.append_orphan_range(*file->backing.orphan, offset, count, out)
                                                : vfs.append_file_range(file->path, offset, count, out);
    if (!added) return std::unexpected(SyscallError::file(std::move(added.error())));
    return *added;
}

Result<Bytes, SyscallError> Machine::read_description_at(std::int32_t fd, std::uint64_t offset, std::uint64_t max) {
    Bytes out;
    auto added = append_description_at(fd, offset, max, out);
    if (!added) return std::unexpected(std::move(added.error()));
    return out;
}

Result<WriteOutcome, SyscallError> Machine::write_fd(std::int32_t fd, BytesView bytes) {
    const Pid pid = states.active_pid();
    auto number = states.active().descriptors.lookup(fd);
    if (!number) return std::unexpected(descriptor_failure(number.error()));
    auto d = open_descriptions.get(*number);
    if (!d) return std::unexpected(descriptor_failure(d.error()));

    const auto* file_ptr = std::get_if<target::File>(&(*d)->target);
    if (!file_ptr) {
        auto outcome = open_descriptions.write_bytes(*number, bytes);
        // A failed write returns here, before any waiter is woken.
        if (!outcome) return std::unexpected(descriptor_failure(outcome.error()));
        // A full host capture ends the run as a spent output budget would.
        if (outcome->written < bytes.size())
            if (const auto* capture = std::get_if<target::OutputCapture>(&(*d)->target); capture && capture->cut)
                meter.stop(StopReason::output_limit_exceeded);
        // Unlike the read side, this does not look at the count: a write that went through wakes
        // the pipe's readers even if it carried no bytes.
        if (!outcome->blocked()) {
            if (PipeEndpoint end = description_pipe_endpoint(open_descriptions, *number); end.kind == PipeEndKind::Write) {
                scheduler.wake_blocked(WaitReason::pipe_readable(end.pipe));
                notify_child_activity(pid);
            }
        }
        return std::move(*outcome);
    }

    // Copy what is needed: the filesystem calls below may not touch the description table, but
    // the description is looked up again before its cursor moves.
    const target::File file = *file_ptr;
    const std::optional<std::uint64_t> inode = (*d)->inode;
    if (!file.writable) return std::unexpected(SyscallError::of(SyscallError::Kind::Permission));

    std::uint64_t offset = file.cursor;
    // In append mode the cursor is ignored and the end of the file is looked up for each write, so
    // data added through another description is not overwritten. With the cursor at 5 and a file
    // of 20 bytes, a write of 4 lands at 20 and leaves the cursor at 24.
    if (file.append) {
        auto len = file.backing.orphan ? vfs.orphan_len(*file.backing.orphan) : vfs.file_size_at("/", file.path);
        if (!len) return std::unexpected(SyscallError::file(std::move(len.error())));
        offset = *len;
    }
    sync_vfs_clock();

    Result<void, VfsError> written = file.backing.orphan ? vfs.write_orphan_range(*file.backing.orphan, offset, bytes)
                                                         : vfs.write_file_range(file.path, offset, bytes);
    if (!written) {
        // Offset 0 limits the cleanup to a write at the very start of the file. An orphan is left
        // out because it is not reached through the path that would be removed.
        if (offset == 0 && file.created && !file.backing.orphan && inode)
            remove_unused_created_file(*this, *number, file.path, *inode);
        return std::unexpected(SyscallError::file(std::move(written.error())));
    }

    // The bytes are already in the file, so a description that has gone missing is no failure
    // here; there is just no cursor left to move. Near the top of the range the cursor stops at
    // the maximum and does not wrap.
    if (auto again = open_descriptions.get_mut(*number); again)
        if (auto* still = std::get_if<target::File>(&(*again)->target))
            still->cursor = sat_add(offset, bytes.size());
    // A file write reports the full length or fails; it gives no short count.
    return WriteOutcome::of(bytes.size());
}

Result<ReadOutcome, std::string> Machine::read_descriptor(std::uint64_t max) {
    // Reads descriptor 0 of the active process and turns a failure into text, adding the meter's
    // stop reason because the error alone cannot name the exhausted budget.
    auto outcome = read_fd(0, max);
    if (!outcome) return std::unexpected(read_failure_text(outcome.error(), meter.stop_reason()));
    return std::move(*outcome);
}

void Machine::notify_child_activity(Pid pid) {
    Pid current = pid;
    // Climbs from the process through its parents and wakes the waiters of each. If 7 has parent
    // 3, 3 has parent 1 and 1 is its own parent, the wakes go to 7, 3 and 1. The bound ends the
    // walk even if the parent links form a loop.
    for (std::size_t visited = 0; visited < kMaxProcessRecords; ++visited) {
        scheduler.wake_child_activity_waiters(current);
        const ProcessRecord* record = processes.find(current);
        // The wake comes before this check, so the last process in the chain is notified too, even
        // when it has no record.
        if (!record || record->ppid == current) return;
        current = record->ppid;
    }
}

Result<void, DescriptorError> Machine::append_input(std::uint32_t description, BytesView bytes) {
    if (auto r = open_descriptions.append_input(description, bytes); !r) return r;
    // Woken only after the bytes are stored, so a reader that tries again finds them. The
    // description number must be the one append_bytes put into its wait reason.
    scheduler.wake_blocked(WaitReason::input_readable(description));
    return {};
}

Result<void, DescriptorError> Machine::close_input(std::uint32_t description) {
    if (auto r = open_descriptions.close_input(description); !r) return r;
    // Without this wake, a reader blocked on a drained input would not learn that it was closed.
    // On its next try it gets a count of 0.
    scheduler.wake_blocked(WaitReason::input_readable(description));
    return {};
}

}  // namespace tw
