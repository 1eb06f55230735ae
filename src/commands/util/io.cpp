#include "commands/util/io.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/sat.h"
#include "kernel/syscalls.h"

namespace tw {

namespace {
constexpr std::uint64_t kStdinChunk = 4096;
// How much of a file operand a line-folding command takes a step.
constexpr std::size_t kFilePiece = std::size_t{1} << 20;
// The blocks a long standard input is gathered in.
constexpr std::size_t kGatherBlock = std::size_t{1} << 20;
// The step of the output an interpreter holds: written once this much is held, charged in steps
// of this size.
constexpr std::uint64_t kHeldStep = 64 * 1024;
constexpr std::size_t kHeldWrite = 4096;

// Frees `block`, first handing the whole pages inside it back to the host: a block freed into the
// middle of the heap would otherwise stay resident while the blocks after it are copied.
void release_block(Bytes& block) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(block.data());
    const std::uintptr_t from = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t to = (begin + block.capacity()) & ~(page - 1);
    if (block.capacity() >= 2 * page && to > from)
        (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    Bytes().swap(block);
}

// Puts the gathered blocks and `in` together into one buffer of the exact size, in `in`.
void join_gathered(std::vector<Bytes>& gathered, Bytes& in) {
    std::size_t total = in.size();
    for (const Bytes& block : gathered) total += block.size();
    Bytes whole;
    whole.resize_and_overwrite(total, [&](char* data, std::size_t size) {
        char* to = data;
        for (Bytes& block : gathered) {
            std::memcpy(to, block.data(), block.size());
            to += block.size();
            release_block(block);
        }
        std::memcpy(to, in.data(), in.size());
        return size;
    });
    std::vector<Bytes>().swap(gathered);
    release_block(in);
    in = std::move(whole);
}
}  // namespace

bool command_operands_read_stdin(std::span<const std::string_view> operands) {
    if (operands.empty()) return true;
    for (std::string_view op : operands)
        if (op == "-" || op == "/dev/stdin") return true;
    return false;
}

std::optional<NativeStep> command_receive_stdin(NativeInvocation& invocation, CommandIo& io) {
    LiveInput* live = invocation.live_input;
    if (live == nullptr || live->eof) return std::nullopt;
    // The chunk lands in `io.in` directly: a command that folds its input empties `io.in` each
    // step, so the buffer is reused rather than a fresh one made for every chunk.
    const std::size_t before = io.in.size();
    auto read = invocation.sys.read_append(0, kStdinChunk, io.in);
    if (!read) {
        fmt::format_to(std::back_inserter(io.err), "{}: cannot read standard input: {}\n", invocation.name,
                       error_text(read.error()));
        return NativeStep::finished(1);
    }
    if (read->blocked()) return NativeStep::blocked(*read->wait);
    if (read->count == 0) {
        live->eof = true;
        return std::nullopt;
    }
    const std::uint64_t n = read->count;
    if (!invocation.sys.charge_memory(n)) {
        io.in.resize(before);
        return NativeStep::finished(invocation.sys.exhausted_status());
    }
    live->charged = sat_add(live->charged, n);
    return NativeStep::yield();
}

std::optional<NativeStep> command_read_stdin(NativeInvocation& invocation, CommandIo& io) {
    LiveInput* live = invocation.live_input;
    if (live == nullptr || live->eof) return std::nullopt;
    // A block that the next chunk might not fit is put aside whole rather than grown.
    if (io.in.size() >= kGatherBlock / 2 && io.in.capacity() - io.in.size() < kStdinChunk) {
        live->gathered.push_back(std::move(io.in));
        io.in = Bytes();
        io.in.reserve(kGatherBlock);
    }
    auto step = command_receive_stdin(invocation, io);
    if (!step && !live->gathered.empty()) join_gathered(live->gathered, io.in);
    return step;
}

std::optional<NativeStep> command_read_stdin_for_option(NativeInvocation& invocation, CommandIo& io,
                                                        std::span<const OptionSpec> options, int program_option) {
    auto scanned = scan_options(invocation.args, options);
    if (!scanned) return std::nullopt;
    for (const ScannedOption& o : scanned->options)
        if (o.id == program_option && *o.value == "-") return command_read_stdin(invocation, io);
    return std::nullopt;
}

Result<Bytes, SyscallError> command_read_file(Syscalls& sys, std::string_view operand) {
    return sys.read_file(sys.getcwd(), operand, sys.limits().memory);
}

CommandInputs command_read_inputs(Syscalls& sys, std::span<const std::string_view> operands, BytesView stdin_bytes,
                                  std::optional<char> line_end) {
    CommandInputs inputs;
    if (operands.empty()) {
        inputs.contents.assign(stdin_bytes);
        return inputs;
    }
    // Before each input after the first: the line end the previous one lacked.
    const auto end_previous = [&] {
        if (line_end && !inputs.contents.empty() && inputs.contents.back() != *line_end) inputs.contents += *line_end;
    };
    std::optional<std::string> cwd;
    std::optional<std::uint64_t> memory_limit;
    for (std::string_view op : operands) {
        if (op == "-" || op == "/dev/stdin") {
            end_previous();
            inputs.contents += stdin_bytes;
            continue;
        }
        if (!cwd) cwd = sys.getcwd();
        if (!memory_limit) memory_limit = sys.limits().memory;
        const std::uint64_t limit = sat_sub(*memory_limit, inputs.contents.size());
        auto bytes = sys.read_file(*cwd, op, limit);
        if (!bytes) {
            inputs.errors.push_back(fmt::format("{}: {}", op, error_text(bytes.error())));
            continue;
        }
        end_previous();
        if (inputs.contents.empty()) inputs.contents = std::move(*bytes);
        else inputs.contents += *bytes;
    }
    return inputs;
}

bool command_await_stdin(NativeStep& step, NativeInvocation& invocation, CommandIo& io,
                         std::span<const std::string_view> operands) {
    if (!command_operands_read_stdin(operands)) return false;
    auto s = command_read_stdin(invocation, io);
    if (!s) return false;
    step = *s;
    return true;
}

bool command_await_dash_stdin(NativeStep& step, NativeInvocation& invocation, CommandIo& io) {
    if (std::ranges::find(invocation.args, "-") == invocation.args.end()) return false;
    auto s = command_read_stdin(invocation, io);
    if (!s) return false;
    step = *s;
    return true;
}

std::optional<std::string_view> command_gather_input(NativeStep& step, NativeInvocation& invocation, CommandIo& io,
                                                     std::span<const std::string_view> operands,
                                                     std::string_view name, LentBytes& storage,
                                                     std::optional<char> line_end) {
    if (command_await_stdin(step, invocation, io, operands)) return std::nullopt;
    if (operands.empty() || (operands.size() == 1 && (operands[0] == "-" || operands[0] == "/dev/stdin")))
        return std::string_view(io.in);
    if (operands.size() == 1) {
        Syscalls& sys = invocation.sys;
        auto lent = sys.lend_file(sys.getcwd(), operands[0], sys.limits().memory);
        if (!lent) {
            push_message(io.err, name, fmt::format("{}: {}", operands[0], error_text(lent.error())));
            step = NativeStep::finished(1);
            return std::nullopt;
        }
        storage = std::move(*lent);
        return storage.view();
    }
    CommandInputs inputs = command_read_inputs(invocation.sys, operands, io.in, line_end);
    if (!inputs.errors.empty()) {
        push_message(io.err, name, inputs.errors.front());
        step = NativeStep::finished(1);
        return std::nullopt;
    }
    storage = LentBytes::owned(std::move(inputs.contents));
    return storage.view();
}

bool command_fold_input_lines(NativeStep& step, NativeInvocation& invocation, CommandIo& io,
                              std::span<const std::string_view> operands, std::string_view name,
                              const std::function<bool(std::string_view, bool)>& fold) {
    if (operands.empty() || (operands.size() == 1 && operands[0] == "-"))
        return command_fold_lines(step, invocation, io, fold);
    LiveInput* live = invocation.live_input;
    if (operands.size() != 1 || operands[0] == "/dev/stdin" || live == nullptr) {
        LentBytes storage;
        const auto gathered = command_gather_input(step, invocation, io, operands, name, storage, '\n');
        if (!gathered) return true;
        (void)fold(*gathered, true);
        return false;
    }
    Syscalls& sys = invocation.sys;
    auto lent = sys.lend_file(sys.getcwd(), operands[0], sys.limits().memory);
    if (!lent) {
        push_message(io.err, name, fmt::format("{}: {}", operands[0], error_text(lent.error())));
        step = NativeStep::finished(1);
        return true;
    }
    const std::string_view all = lent->view();
    const std::size_t from = std::min<std::uint64_t>(live->position, all.size());
    std::size_t end = all.size();
    if (all.size() - from > kFilePiece) {
        const std::size_t feed = all.find('\n', from + kFilePiece - 1);
        if (feed != std::string_view::npos) end = feed + 1;
    }
    const bool last = end == all.size();
    if (!fold(all.substr(from, end - from), last) || last) return false;
    live->position = end;
    step = NativeStep::yield();
    return true;
}

void push_line(Bytes& buffer, std::string_view text) {
    buffer += text;
    buffer += '\n';
}

void push_message(Bytes& buffer, std::string_view name, std::string_view message) {
    buffer += name;
    buffer += ": ";
    buffer += message;
    buffer += '\n';
}

bool command_output_fits(Syscalls& sys, const Bytes& out, std::uint64_t more) {
    const std::uint64_t remaining = sys.output_remaining();
    if (sat_add(out.size(), more) < remaining) return true;
    sys.charge_output(sat_add(remaining, 1));
    return false;
}

HeldOutput::HeldOutput(NativeInvocation& invocation, Bytes& out)
    : sys_(invocation.sys), out_(out), direct_(invocation.live_input != nullptr), write_at_(kHeldStep) {}

HeldOutput::~HeldOutput() { sys_.release_memory(charged_); }

HeldOutput::Room HeldOutput::write_held() {
    std::size_t done = 0;
    Room room = Room::Fits;
    while (done < out_.size()) {
        // In the pieces a process writes its pending output in.
        auto written = sys_.write(1, BytesView(out_).substr(done, kHeldWrite));
        if (!written) {
            const DescriptorError* e = written.error().descriptor_error();
            if (e != nullptr && *e == DescriptorError::BrokenPipe) {
                out_.clear();
                return Room::Closed;
            }
            direct_ = false;  // the error is reported when the held output is written at the end
            break;
        }
        if (written->blocked() || written->written == 0) break;
        const std::uint64_t n = written->written;
        done += n;
        if (!sys_.charge_cpu(n) || !sys_.charge_output(n)) {
            room = Room::Exhausted;
            break;
        }
    }
    out_.erase(0, done);
    // A reader that took nothing now is not asked again before another step has piled up.
    write_at_ = sat_add(out_.size(), kHeldStep);
    return room;
}

HeldOutput::Room HeldOutput::make_room(std::uint64_t more) {
    if (direct_ && out_.size() >= write_at_) {
        if (Room room = write_held(); room != Room::Fits) return room;
    }
    if (!command_output_fits(sys_, out_, more)) return Room::Exhausted;
    // The buffer grows here rather than as bytes are appended, so that its whole size is charged
    // before the host holds it. The first step is the command's own buffer, as a streaming
    // command's piece is.
    const std::uint64_t held = sat_add(out_.size(), more);
    if (held > out_.capacity()) {
        const std::uint64_t capacity = std::max({held, sat_mul(out_.capacity(), 2), kHeldStep});
        if (capacity > kHeldStep && capacity > charged_) {
            if (!sys_.charge_memory(capacity - charged_)) return Room::Exhausted;
            charged_ = capacity;
        }
        out_.reserve(capacity);
    }
    return Room::Fits;
}

}  // namespace tw
