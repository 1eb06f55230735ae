/*
 * Resolves a process's descriptor numbers to shared open descriptions, and those to files,
 * directories, devices, buffers, captures or pipe ends. A description starts in
 * OpenDescriptionTable with no references; DescriptorTable::install and inherit add them, close
 * and close_all give them back, and the last release removes the description and its share of a
 * pipe. DescriptorTable keeps no link to the description table, so callers must pass the same one
 * to every call. Functions here move bytes through pipe buffers and out of captures, but wake
 * nobody. Failures come back as values, and limits are checked before state changes.
 */
#include "kernel/descriptors.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/utf8.h"

namespace tw {

std::string_view error_text(DescriptorError e) {
    // Indexed by the enumerator's value, so the order must follow DescriptorError exactly:
    // BrokenPipe is 6 and picks the seventh text. A new enumerator needs an entry here and in
    // error_name's table, or the index runs past the end.
    static constexpr std::array<std::string_view, 9> kTexts = {
        "bad file descriptor",
        "descriptor is not open for that operation",
        "process descriptor limit exceeded",
        "open-description limit exceeded",
        "pipe limit exceeded",
        "invalid pipe capacity",
        "broken pipe",
        "descriptor output limit exceeded",
        "descriptor reference limit exceeded",
    };
    return kTexts[static_cast<std::size_t>(e)];
}

std::string_view error_name(DescriptorError e) {
    static constexpr std::array<std::string_view, 9> kNames = {
        "InvalidFd",   "WrongAccess", "DescriptorLimit", "DescriptionLimit",  "PipeLimit",
        "InvalidPipeCapacity", "BrokenPipe", "OutputLimit", "ReferenceOverflow",
    };
    return kNames[static_cast<std::size_t>(e)];
}

std::string_view error_text(CaptureError e) {
    return e == CaptureError::Missing ? "no such output capture" : "description is not an output capture";
}

std::string_view error_text(SubprocessEndpointError e) {
    return e == SubprocessEndpointError::Missing ? "descriptor error: bad file descriptor"
                                                 : "subprocess endpoint is not a pipe";
}

// ---- pipes and devices ----

void PipeBuffer::append(BytesView bytes) {
    // With 10 bytes stored and head_ at 4, 6 bytes remain and nothing moves; at 5 the taken half
    // is erased and 5 bytes shift down. Writing the test as a subtraction avoids the overflow that
    // doubling head_ could meet.
    if (head_ > 0 && head_ >= data_.size() - head_) {
        data_.erase(0, head_);
        head_ = 0;
    }
    data_.append(bytes);
}

Bytes PipeBuffer::take(std::uint64_t count) {
    Bytes out;
    take_into(count, out);
    return out;
}

std::uint64_t PipeBuffer::take_into(std::uint64_t count, Bytes& out) {
    // Capping at size() makes a huge count mean "everything", and makes the narrowing cast
    // lossless.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, size()));
    out.append(data_, head_, n);
    head_ += n;
    // A drained buffer restarts at zero here, so the next append has no taken part to erase.
    if (head_ == data_.size()) {
        data_.clear();
        head_ = 0;
    }
    return n;
}

std::uint64_t Pipe::push(BytesView bytes) {
    // A short count is a normal result, not an error: with 65,000 of 65,536 bytes in use, pushing
    // 1,000 stores the first 536 and returns 536. A full pipe returns 0, and the caller still
    // holds the rest.
    const std::uint64_t n = std::min<std::uint64_t>(bytes.size(), room());
    buffer.append(bytes.substr(0, static_cast<std::size_t>(n)));
    return n;
}

Bytes Pipe::take(std::uint64_t count) { return buffer.take(count); }

std::uint64_t device_start_state(DeviceKind kind) {
    switch (kind) {
    case DeviceKind::Zero: return 0;
    case DeviceKind::Random: return kRandomStartState;
    case DeviceKind::Urandom: return kUrandomStartState;
    }
    // Reached just for a value outside the enumerators.
    return 0;
}

std::uint8_t device_next_byte(std::uint64_t& state) {
    // Each of the three steps maps zero to zero and is reversible, so a nonzero state never
    // becomes zero. A state of zero yields zero bytes forever, which lets DeviceKind::Zero work
    // through the same generator.
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    // The product wraps modulo 2^64 and its top eight bits become the byte; the multiplied value
    // is not stored back into the state.
    return static_cast<std::uint8_t>((state * 0x2545F4914F6CDD1DULL) >> 56);
}

// ---- OpenDescriptionTable ----

Result<std::uint32_t, DescriptorError> OpenDescriptionTable::insert(DescriptionTarget target) {
    // Numbers come from a counter and are not reused here after a removal, so a stale number is
    // reported as missing instead of reaching a newer description. UINT32_MAX itself is never
    // handed out.
    if (descriptions_.size() >= kMaxDescriptions || next_description_ == UINT32_MAX)
        return std::unexpected(DescriptorError::DescriptionLimit);
    const std::uint32_t number = next_description_++;
    OpenDescription description;
    description.target = std::move(target);
    descriptions_.emplace(number, std::move(description));
    // The description has no references yet but already takes up a slot. The caller should install
    // it, or pass it to release_if_unused when a later step fails.
    return number;
}

bool OpenDescriptionTable::can_insert(std::size_t n) const {
    // Must agree with the test in insert. The subtraction cannot wrap: with the counter at
    // UINT32_MAX - 1, one more number fits and two do not.
    return descriptions_.size() + n <= kMaxDescriptions && UINT32_MAX - next_description_ >= n;
}

Result<std::uint32_t, DescriptorError> OpenDescriptionTable::insert_open_input() {
    return insert(target::BufferedInput{.data = {}, .cursor = 0, .closed = false});
}

Result<std::uint32_t, DescriptorError> OpenDescriptionTable::insert_device(bool readable, bool writable) {
    return insert(target::NullDevice{.readable = readable, .writable = writable});
}

Result<std::uint32_t, DescriptorError> OpenDescriptionTable::insert_buffer(Bytes data) {
    // Checked ahead of insert, so refused data uses up neither a slot nor a number.
    if (data.size() > kMaxBufferedBytes) return std::unexpected(DescriptorError::OutputLimit);
    return insert(target::BufferedInput{.data = std::move(data), .cursor = 0, .closed = true});
}

Result<std::uint32_t, DescriptorError> OpenDescriptionTable::insert_capture() {
    return insert(target::OutputCapture{});
}

Result<std::pair<std::uint32_t, std::uint32_t>, DescriptorError> OpenDescriptionTable::create_pipe() {
    if (pipes_.size() >= kMaxPipes || next_pipe_ == UINT32_MAX) return std::unexpected(DescriptorError::PipeLimit);
    // Both limits are tested before the first change. This is what allows the two insert results
    // below to be dereferenced unchecked, and it leaves no half-built pipe behind.
    if (!can_insert(2)) return std::unexpected(DescriptorError::DescriptionLimit);
    const std::uint32_t pipe = next_pipe_++;
    Pipe fresh;
    // Each end counts as one from the start, although its description has no references yet. The
    // counts follow descriptions, so later add_ref calls leave them alone and release lowers them
    // when a description goes.
    fresh.readers = 1;
    fresh.writers = 1;
    pipes_.emplace(pipe, std::move(fresh));
    const std::uint32_t read = *insert(target::PipeRead{pipe});
    const std::uint32_t write = *insert(target::PipeWrite{pipe});
    return std::pair{read, write};
}

Result<void, DescriptorError> OpenDescriptionTable::add_ref(std::uint32_t number) {
    auto it = descriptions_.find(number);
    if (it == descriptions_.end()) return std::unexpected(DescriptorError::InvalidFd);
    // Refusing here keeps the count from wrapping to zero, which would make a description in use
    // look unreferenced.
    if (it->second.references == UINT32_MAX) return std::unexpected(DescriptorError::ReferenceOverflow);
    ++it->second.references;
    return {};
}

Result<void, DescriptorError> OpenDescriptionTable::release(std::uint32_t number) {
    auto it = descriptions_.find(number);
    // A description that was never referenced is refused too, since decrementing zero would wrap
    // to the largest count.
    if (it == descriptions_.end() || it->second.references == 0)
        return std::unexpected(DescriptorError::InvalidFd);
    if (--it->second.references > 0) return {};
    // The flag is raised here and stays up until someone calls set_locks_changed(false).
    if (it->second.lock_mode != LockMode::None) locks_changed_ = true;
    // Lowers one side's count and drops the pipe, with any bytes still buffered, once both are
    // zero. From one reader and one writer, releasing the write end leaves 1 and 0, so the pipe
    // stays and its reader can still drain it; releasing the read end then erases it.
    auto drop_pipe_end = [&](std::uint32_t pipe, bool reader) {
        auto p = pipes_.find(pipe);
        if (p == pipes_.end()) return;
        std::uint32_t& count = reader ? p->second.readers : p->second.writers;
        if (count > 0) --count;
        if (p->second.readers == 0 && p->second.writers == 0) pipes_.erase(p);
    };
    if (auto* r = std::get_if<target::PipeRead>(&it->second.target)) drop_pipe_end(r->pipe, true);
    if (auto* w = std::get_if<target::PipeWrite>(&it->second.target)) drop_pipe_end(w->pipe, false);
    // Comes last because the lock and target checks above still read through the iterator.
    descriptions_.erase(it);
    return {};
}

void OpenDescriptionTable::release_if_unused(std::uint32_t number) {
    auto it = descriptions_.find(number);
    if (it == descriptions_.end() || it->second.references != 0) return;
    // release refuses a count of zero, so one reference is lent and at once given back. That way
    // pipe ends and locks are cleaned up by the same path as a normal last release.
    it->second.references = 1;
    (void)release(number);
}

// The pointer stays valid while other descriptions come and go, because map nodes do not move, but
// it dangles once this description is released for the last time.
Result<const OpenDescription*, DescriptorError> OpenDescriptionTable::get(std::uint32_t number) const {
    auto it = descriptions_.find(number);
    if (it == descriptions_.end()) return std::unexpected(DescriptorError::InvalidFd);
    return &it->second;
}

Result<OpenDescription*, DescriptorError> OpenDescriptionTable::get_mut(std::uint32_t number) {
    auto it = descriptions_.find(number);
    if (it == descriptions_.end()) return std::unexpected(DescriptorError::InvalidFd);
    return &it->second;
}

Result<void, DescriptorError> OpenDescriptionTable::set_inode(std::uint32_t number, std::uint64_t inode) {
    auto d = get_mut(number);
    if (!d) return std::unexpected(d.error());
    (*d)->inode = inode;
    return {};
}

Result<void, DescriptorError> OpenDescriptionTable::set_cursor(std::uint32_t number, std::uint64_t cursor) {
    auto d = get_mut(number);
    if (!d) return std::unexpected(d.error());
    auto* file = std::get_if<target::File>(&(*d)->target);
    if (!file) return std::unexpected(DescriptorError::WrongAccess);
    // Writes through the pointer into the table's own File, so every descriptor sharing this
    // description sees the new position. The value is not compared with the file's length.
    file->cursor = cursor;
    return {};
}

bool OpenDescriptionTable::set_fd_flags(std::uint32_t number, std::uint8_t flags) {
    auto d = get_mut(number);
    if (!d) return false;
    (*d)->status_flags = flags;
    return true;
}

// Three outcomes to tell apart: an error for an unknown number, an empty optional for a target
// that is no file, and otherwise a snapshot that does not follow later cursor changes.
Result<std::optional<target::File>, DescriptorError> OpenDescriptionTable::classify_file(std::uint32_t number) const {
    auto d = get(number);
    if (!d) return std::unexpected(d.error());
    if (const auto* file = std::get_if<target::File>(&(*d)->target)) return std::optional<target::File>(*file);
    return std::optional<target::File>();
}

std::optional<FileTypeInfo> OpenDescriptionTable::file_type(std::uint32_t number) const {
    auto it = descriptions_.find(number);
    if (it == descriptions_.end()) return std::nullopt;
    // One overload per alternative of DescriptionTarget, so a new target type fails to compile
    // until it is given an answer here. The zero in each result is a placeholder for the status
    // flags, which are filled in after the visit.
    struct Kind {
        FileTypeInfo operator()(const target::Directory&) const { return {true, false, 0, FileTypeCode::Directory}; }
        FileTypeInfo operator()(const target::BufferedInput&) const { return {true, false, 0, FileTypeCode::Pipe}; }
        FileTypeInfo operator()(const target::OutputCapture&) const { return {false, true, 0, FileTypeCode::Pipe}; }
        FileTypeInfo operator()(const target::NullDevice& d) const {
            return {d.readable, d.writable, 0, FileTypeCode::CharDevice};
        }
        FileTypeInfo operator()(const target::Device& d) const {
            return {d.readable, d.writable, 0, FileTypeCode::CharDevice};
        }
        FileTypeInfo operator()(const target::File& f) const { return {f.readable, f.writable, 0, FileTypeCode::Regular}; }
        FileTypeInfo operator()(const target::PipeRead&) const { return {true, false, 0, FileTypeCode::Pipe}; }
        FileTypeInfo operator()(const target::PipeWrite&) const { return {false, true, 0, FileTypeCode::Pipe}; }
    };
    FileTypeInfo info = std::visit(Kind{}, it->second.target);
    info.status_flags = it->second.status_flags;
    return info;
}

Result<Bytes, CaptureError> OpenDescriptionTable::take_captured_bytes(std::uint32_t number) {
    auto it = descriptions_.find(number);
    if (it == descriptions_.end()) return std::unexpected(CaptureError::Missing);
    auto* capture = std::get_if<target::OutputCapture>(&it->second.target);
    if (!capture) return std::unexpected(CaptureError::NotCapture);
    // With 10 bytes captured and 4 consumed, the last 6 are returned and the mark moves to 10; a
    // second call then returns nothing. The bytes stay in the capture, as only the mark advances.
    // The min keeps the start inside the data.
    const std::uint64_t start = std::min<std::uint64_t>(capture->consumed, capture->data.size());
    Bytes out = capture->data.substr(start);
    capture->consumed = capture->data.size();
    return out;
}

Result<std::string, CaptureError> OpenDescriptionTable::take_captured_output(std::uint32_t number) {
    // Shares the consumed mark with take_captured_bytes, so output taken through one is not seen
    // again through the other.
    auto bytes = take_captured_bytes(number);
    if (!bytes) return std::unexpected(bytes.error());
    return utf8_lossy(*bytes);
}

std::string OpenDescriptionTable::display_name(std::uint32_t number) const {
    auto it = descriptions_.find(number);
    if (it == descriptions_.end()) return {};
    // Carries the description number because buffers and captures hold no number of their own.
    // Pipe ends use the pipe's number instead, so both ends of one pipe show the same name.
    struct Namer {
        std::uint32_t number;
        std::string operator()(const target::Directory& d) const { return d.path; }
        std::string operator()(const target::BufferedInput&) const { return fmt::format("pipe:[{}]", number); }
        std::string operator()(const target::OutputCapture&) const { return fmt::format("pipe:[{}]", number); }
        std::string operator()(const target::NullDevice&) const { return "/dev/null"; }
        std::string operator()(const target::Device& d) const {
            switch (d.kind) {
            case DeviceKind::Zero: return "/dev/zero";
            case DeviceKind::Random: return "/dev/random";
            case DeviceKind::Urandom: return "/dev/urandom";
            }
            return {};
        }
        std::string operator()(const target::File& f) const { return f.path; }
        std::string operator()(const target::PipeRead& p) const { return fmt::format("pipe:[{}]", p.pipe); }
        std::string operator()(const target::PipeWrite& p) const { return fmt::format("pipe:[{}]", p.pipe); }
    };
    return std::visit(Namer{number}, it->second.target);
}

PipeEndpoint description_pipe_endpoint(const OpenDescriptionTable& table, std::uint32_t number) {
    auto d = table.get(number);
    // The pipe number 0 here and in the last return is filler. Since 0 is also a real pipe number,
    // callers must check the kind before using it.
    if (!d) return {PipeEndKind::Missing, 0};
    if (const auto* r = std::get_if<target::PipeRead>(&(*d)->target)) return {PipeEndKind::Read, r->pipe};
    if (const auto* w = std::get_if<target::PipeWrite>(&(*d)->target)) return {PipeEndKind::Write, w->pipe};
    return {PipeEndKind::NotPipe, 0};
}

Result<PipeEndpoint, SubprocessEndpointError> subprocess_stream_endpoint(const OpenDescriptionTable& table,
                                                                         std::uint32_t number) {
    PipeEndpoint end = description_pipe_endpoint(table, number);
    if (end.kind == PipeEndKind::Missing) return std::unexpected(SubprocessEndpointError::Missing);
    if (!end.is_pipe_end()) return std::unexpected(SubprocessEndpointError::NotPipe);
    // Past the two checks the kind is Read or Write, so the pipe number of a successful result can
    // be used directly.
    return end;
}

// ---- DescriptorTable ----

Result<void, DescriptorError> DescriptorTable::install(std::int32_t fd, std::uint32_t number,
                                                       OpenDescriptionTable& table) {
    if (fd < 0) return std::unexpected(DescriptorError::InvalidFd);
    auto it = fds_.find(fd);
    // Replacing an open descriptor adds no entry, so it is still allowed when the table is full.
    if (it == fds_.end() && fds_.size() >= kMaxDescriptorsPerProcess)
        return std::unexpected(DescriptorError::DescriptorLimit);
    // The new reference is taken before the old one is released. Installing the same description
    // over itself goes from 1 to 2 and back to 1; in the other order it would reach 0 and be
    // destroyed midway. A failure here leaves the table untouched.
    if (auto r = table.add_ref(number); !r) return r;
    std::optional<std::uint32_t> previous;
    if (it != fds_.end()) {
        previous = it->second;
        it->second = number;
    } else {
        fds_.emplace(fd, number);
    }
    cloexec_.erase(fd);
    if (previous && !table.release(*previous)) return std::unexpected(DescriptorError::InvalidFd);
    return {};
}

Result<void, DescriptorError> DescriptorTable::close(std::int32_t fd, OpenDescriptionTable& table) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) return std::unexpected(DescriptorError::InvalidFd);
    // Copied out because erasing the entry invalidates the iterator. The descriptor is gone even
    // if the release then reports an error.
    const std::uint32_t number = it->second;
    fds_.erase(it);
    cloexec_.erase(fd);
    return table.release(number);
}

// Needed before a table is discarded, because destroying it gives no references back. A
// description held by two descriptors is released twice, once for each entry.
void DescriptorTable::close_all(OpenDescriptionTable& table) {
    cloexec_.clear();
    for (const auto& [fd, number] : fds_) (void)table.release(number);
    fds_.clear();
}

Result<DescriptorTable, DescriptorError> DescriptorTable::inherit(OpenDescriptionTable& table) const {
    for (auto it = fds_.begin(); it != fds_.end(); ++it) {
        if (auto r = table.add_ref(it->second); !r) {
            // Stops short of the entry that failed, which gained no reference: if the third of
            // three entries fails, the first two are given back. This table's own references keep
            // those descriptions alive meanwhile.
            for (auto undo = fds_.begin(); undo != it; ++undo) (void)table.release(undo->second);
            return std::unexpected(r.error());
        }
    }
    // The copy is made once every reference is in place, and from then on it owes them: it needs
    // its own close or close_all.
    return *this;
}

Result<std::uint32_t, DescriptorError> DescriptorTable::lookup(std::int32_t fd) const {
    auto it = fds_.find(fd);
    if (it == fds_.end()) return std::unexpected(DescriptorError::InvalidFd);
    return it->second;
}

std::optional<std::int32_t> DescriptorTable::lowest_free(std::int32_t from, std::int32_t to) const {
    // Walk the open numbers from `from` on: the first gap is the answer.
    std::int32_t candidate = from;
    // With 0, 1 and 3 open and a search from 0, the candidate climbs to 2, where the next open
    // number no longer matches, so 2 is the answer. Had `to` been 1, the result would be nothing,
    // as it is for an empty range.
    for (auto it = fds_.lower_bound(from); it != fds_.end() && it->first == candidate && candidate <= to; ++it)
        ++candidate;
    if (candidate > to) return std::nullopt;
    return candidate;
}

std::optional<PipeEndpoint> DescriptorTable::first_pipe_end(const OpenDescriptionTable& table) const {
    for (const auto& [fd, number] : fds_)
        if (PipeEndpoint end = description_pipe_endpoint(table, number); end.is_pipe_end()) return end;
    return std::nullopt;
}

std::optional<PipeEndpoint> DescriptorTable::first_cloexec_pipe_end(const OpenDescriptionTable& table) const {
    for (std::int32_t fd : cloexec_) {
        auto it = fds_.find(fd);
        // set_cloexec, close and close_all keep marks to open descriptors, so this is just a guard
        // against a mark without an entry.
        if (it == fds_.end()) continue;
        if (PipeEndpoint end = description_pipe_endpoint(table, it->second); end.is_pipe_end()) return end;
    }
    return std::nullopt;
}

// Take this list before closing the descriptors if the pipes' waiters are to be woken afterwards:
// once a description is removed, its number no longer leads to its pipe.
std::vector<PipeEndpoint> DescriptorTable::pipe_ends(const OpenDescriptionTable& table) const {
    std::vector<PipeEndpoint> ends;
    for (const auto& [fd, number] : fds_)
        if (PipeEndpoint end = description_pipe_endpoint(table, number); end.is_pipe_end()) ends.push_back(end);
    return ends;
}

std::optional<std::uint32_t> DescriptorTable::description_of(std::int32_t fd) const {
    auto it = fds_.find(fd);
    if (it == fds_.end()) return std::nullopt;
    return it->second;
}

Result<void, DescriptorError> DescriptorTable::set_cloexec(std::int32_t fd, bool on) {
    // Refusing a closed number keeps the marks a subset of the open descriptors. Setting or
    // clearing a mark twice is harmless.
    if (!fds_.contains(fd)) return std::unexpected(DescriptorError::InvalidFd);
    if (on) cloexec_.insert(fd);
    else cloexec_.erase(fd);
    return {};
}

Result<bool, DescriptorError> DescriptorTable::is_cloexec(std::int32_t fd) const {
    // Keeps "not open" apart from "open but unmarked", which would both look like false otherwise.
    if (!fds_.contains(fd)) return std::unexpected(DescriptorError::InvalidFd);
    return cloexec_.contains(fd);
}

}  // namespace tw
