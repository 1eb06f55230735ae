// dd: a whole-buffer copy of a byte range, from a file, standard input or /dev/zero, to standard
// output or into a file at a block offset. Zeros to standard output or /dev/null go a piece at a
// time.
#include <algorithm>

#include <fmt/format.h>

#include "base/sat.h"
#include "commands/files/dd_operands.h"
#include "commands/files/file_commands.h"
#include "commands/util/io.h"
#include "kernel/syscalls.h"

namespace tw {

namespace {

// How much report_records prints: Default gives the two record lines and the byte count, NoXfer
// leaves out the byte count, None prints nothing.
enum class DdStatus : std::uint8_t { Default = 0, None = 1, NoXfer = 2 };

// The operands after parsing. A missing input means standard input and a missing output means
// standard output. skip and count are in blocks of ibs, seek in blocks of obs. Both block sizes
// stay above zero, because dd_parse_size refuses zero, and report_records divides by them.
struct DdOptions {
    std::optional<std::string> input;
    std::optional<std::string> output;
    std::uint64_t ibs = 512;
    std::uint64_t obs = 512;
    // Kept optional so that count=0, which copies nothing, differs from no count, which copies to
    // the end of the input.
    std::optional<std::uint64_t> count;
    std::uint64_t skip = 0;
    std::uint64_t seek = 0;
    bool notrunc = false;
    DdStatus status = DdStatus::Default;
};

// Reads NAME=VALUE operands from left to right and stops at the first bad one. A later operand
// overrides an earlier one, so "obs=512 bs=1K" leaves obs at 1024 while "bs=1K obs=512" leaves it
// at 512.
Result<DdOptions, std::string> parse_dd_operands(std::span<const std::string> args) {
    DdOptions options;
    for (const std::string& arg : args) {
        if (arg.starts_with("-")) return std::unexpected(fmt::format("unsupported option {}", dd_quote(arg)));
        // The split is at the first "=", so a value may hold more of them: "of=a=b" names the file
        // "a=b".
        const std::size_t eq = arg.find('=');
        if (eq == std::string::npos) return std::unexpected(fmt::format("unrecognized operand {}", dd_quote(arg)));
        const std::string_view name = std::string_view(arg).substr(0, eq);
        const std::string_view value = std::string_view(arg).substr(eq + 1);
        // The slot is written only after a good parse, so a failed value leaves the earlier
        // setting as it was.
        const auto size = [&](std::uint64_t& slot) -> Result<void, std::string> {
            auto v = dd_parse_size(value);
            if (!v) return std::unexpected(std::move(v.error()));
            slot = *v;
            return {};
        };
        const auto number = [&](std::uint64_t& slot) -> Result<void, std::string> {
            auto v = dd_parse_number(value);
            if (!v) return std::unexpected(std::move(v.error()));
            slot = *v;
            return {};
        };
        Result<void, std::string> r{};
        if (name == "if") options.input = std::string(value);
        else if (name == "of") options.output = std::string(value);
        else if (name == "bs") {
            r = size(options.ibs);
            if (r) options.obs = options.ibs;
        } else if (name == "ibs") r = size(options.ibs);
        else if (name == "obs") r = size(options.obs);
        else if (name == "count") {
            std::uint64_t n = 0;
            r = number(n);
            if (r) options.count = n;
        } else if (name == "skip") r = number(options.skip);
        else if (name == "seek") r = number(options.seek);
        else if (name == "conv") {
            std::size_t start = 0;
            // The bound is <= so that an empty last item is looked at too: "conv=" and
            // "conv=notrunc," are both refused. For "notrunc" alone, start becomes 8, past the
            // size of 7, and the loop ends.
            while (start <= value.size()) {
                std::size_t comma = value.find(',', start);
                if (comma == std::string_view::npos) comma = value.size();
                if (value.substr(start, comma - start) != "notrunc")
                    return std::unexpected(fmt::format("unsupported conversion {}", dd_quote(value)));
                options.notrunc = true;
                start = comma + 1;
            }
        } else if (name == "status") {
            if (value == "none") options.status = DdStatus::None;
            else if (value == "noxfer") options.status = DdStatus::NoXfer;
            else return std::unexpected(fmt::format("unsupported status {}", dd_quote(value)));
        } else {
            return std::unexpected(fmt::format("unrecognized operand {}", dd_quote(arg)));
        }
        // One check serves all the numeric operands above, which leave their error in r.
        if (!r) return std::unexpected(std::move(r.error()));
    }
    return options;
}

// A failure after the operands: a message (status 1) or a silent budget refusal (137).
struct DdFailure {
    std::string message;
    bool exhausted = false;
};

Result<void, DdFailure> fail(std::string message) { return std::unexpected(DdFailure{std::move(message), false}); }

// Works out whole and partial blocks from the byte count alone: 1000 bytes with 512-byte blocks
// give "1+1". The lines go to the error stream, so they do not mix with copied data.
void report_records(Bytes& err, const DdOptions& options, std::uint64_t n) {
    if (options.status == DdStatus::None) return;
    push_line(err, fmt::format("{}+{} records in", n / options.ibs, n % options.ibs != 0 ? 1 : 0));
    push_line(err, fmt::format("{}+{} records out", n / options.obs, n % options.obs != 0 ? 1 : 0));
    if (options.status != DdStatus::NoXfer) push_line(err, fmt::format("{} bytes copied", n));
}

// Loads the input, cuts out the range asked for, builds the complete new output and writes it in
// one call. The input is held in full before the output is written, so if= and of= may name the
// same file. The records are reported only after the copy succeeded.
Result<void, DdFailure> run_copy(Syscalls& sys, const DdOptions& options, CommandIo& io) {
    const std::string cwd = sys.getcwd();
    std::uint64_t skip_bytes = 0;
    // Block counts become byte counts with overflow checks, since a wrapped product would silently
    // select the wrong range.
    if (__builtin_mul_overflow(options.skip, options.ibs, &skip_bytes)) return fail("input offset is too large");
    std::uint64_t count_bytes = 0;
    if (options.count && __builtin_mul_overflow(*options.count, options.ibs, &count_bytes))
        return fail("input size is too large");

    Bytes data;
    const bool from_stdin = !options.input || *options.input == "-";
    if (from_stdin) {
        // The size is charged before the copy is made. io.in must already hold the whole input,
        // which dd_step sees to before it calls here.
        if (auto r = dd_charge_memory(sys, &Syscalls::charge_memory, io.in.size()); !r) return fail(r.error());
        data = io.in;
    } else if (*options.input == "/dev/zero") {
        if (!options.count) return fail("reading /dev/zero requires count= to keep the operation bounded");
        if (auto r = dd_charge_memory(sys, &Syscalls::charge_memory, count_bytes); !r) return fail(r.error());
        data.assign(count_bytes, '\0');
    } else {
        auto st = sys.stat(cwd, *options.input, true);
        if (!st) return fail(fmt::format("failed to open {}: {}", *options.input, error_text(st.error())));
        // The size from stat is both the amount charged and the limit given to the read.
        if (auto r = dd_charge_memory(sys, &Syscalls::charge_memory, st->size); !r) return fail(r.error());
        auto bytes = sys.read_file(cwd, *options.input, st->size);
        if (!bytes) return fail(fmt::format("failed to open {}: {}", *options.input, error_text(bytes.error())));
        data = std::move(*bytes);
    }

    // A view into data, which must stay unchanged until the bytes have been copied out below.
    std::string_view selected = data;
    if (!from_stdin && *options.input == "/dev/zero") {
        // The zero source is produced at its requested size; skip does not apply.
    } else {
        // A skip past the end gives an empty selection, not an error. With 1000 input bytes,
        // skip=1, count=1 and 512-byte blocks, start is 512, the sum 1024 is cut to 1000, and 488
        // bytes are selected.
        const std::uint64_t start = std::min<std::uint64_t>(skip_bytes, data.size());
        std::uint64_t end = data.size();
        if (options.count) {
            std::uint64_t sum = 0;
            // If the sum overflows, the range runs past any possible input, so end stays at the
            // size of the data.
            if (!__builtin_add_overflow(start, count_bytes, &sum)) end = std::min<std::uint64_t>(sum, data.size());
        }
        selected = selected.substr(start, end - start);
    }
    const std::uint64_t n = selected.size();
    // One unit of work per selected byte is charged before any output is produced.
    if (!sys.charge_cpu(n)) return std::unexpected(DdFailure{{}, true});

    if (!options.output) {
        if (options.seek != 0) return fail("seek requires an output file");
        io.out.append(selected);
    } else if (*options.output != "/dev/null") {
        const std::string& path = *options.output;
        std::uint64_t offset = 0;
        // seek counts output blocks, so it is multiplied by obs: seek=2 with obs=512 starts
        // writing at byte 1024.
        if (__builtin_mul_overflow(options.seek, options.obs, &offset)) return fail("output offset is too large");
        std::uint64_t end = 0;
        if (__builtin_add_overflow(offset, n, &end)) return fail("output size is too large");
        std::optional<FileStat> existing;
        if (auto st = sys.stat(cwd, path, true)) {
            if (st->file_type != 0) return fail(fmt::format("failed to open {}: Is a directory", path));
            existing = *st;
        } else {
            // Only NotFound means the file is to be created. Any other stat error ends the copy,
            // so existing is empty just when there is no such file.
            const VfsError* vfs = st.error().vfs_error();
            if (vfs == nullptr || vfs->kind != VfsError::Kind::NotFound)
                return fail(fmt::format("failed to open {}: {}", path, error_text(st.error())));
        }
        const std::uint32_t mode = existing ? existing->mode : 0666;
        // Example: a file of 2000 bytes, offset 512 and 100 copied bytes make end 612. With
        // conv=notrunc the length stays 2000, without it the file shrinks to 612.
        const std::uint64_t length = options.notrunc && existing ? std::max(end, existing->size) : end;
        if (!dd_charge_memory(sys, &Syscalls::charge_memory, length)) return std::unexpected(DdFailure{{}, true});
        // The bytes before the offset are kept, and with conv=notrunc those after the copy too;
        // without it the file ends where the copied bytes end.
        Bytes content;
        if (existing && (options.notrunc || offset > 0)) {
            auto old = sys.read_file(cwd, path, existing->size);
            if (!old) return fail(fmt::format("failed to open {}: {}", path, error_text(old.error())));
            content = std::move(*old);
            if (!options.notrunc && content.size() > offset) content.resize(offset);
        }
        // The content is padded with zeros before the replace, which needs the offset to lie
        // within it. A 10-byte file written at offset 512 gets zeros in bytes 10 to 511.
        if (content.size() < length) content.resize(length, '\0');
        content.replace(offset, n, selected);
        content.resize(length);
        if (auto written = sys.write_file_mode(cwd, path, std::move(content), mode); !written)
            return fail(fmt::format("failed to open {}: {}", path, error_text(written.error())));
    }

    report_records(io.err, options, n);
    return {};
}

// A piece of zeros a step, so a long run of them never piles up.
constexpr std::uint64_t kZeroPiece = 64 * 1024;

// Zeros to standard output (or /dev/null), run as its own process: written a piece at a time, the
// bytes written so far kept in the live input's position, so a reader that stops early ends the
// copy and nothing is held.
NativeStep stream_zeros(NativeInvocation& invocation, CommandIo& io, const DdOptions& options) {
    // The operands are refused as the whole-buffer copy refuses them, in the same order.
    const auto refuse = [&](std::string_view message) {
        dd_report_error(io.err, message);
        return NativeStep::finished(1);
    };
    // skip_bytes is computed only for its overflow check, as skipping zeros changes nothing.
    std::uint64_t skip_bytes = 0, total = 0;
    if (__builtin_mul_overflow(options.skip, options.ibs, &skip_bytes)) return refuse("input offset is too large");
    if (options.count && __builtin_mul_overflow(*options.count, options.ibs, &total))
        return refuse("input size is too large");
    if (!options.count) return refuse("reading /dev/zero requires count= to keep the operation bounded");
    if (!options.output && options.seek != 0) return refuse("seek requires an output file");
    Syscalls& sys = invocation.sys;
    // A reference, so the advance below outlives this call and the next step resumes there. The
    // caller must have checked that live_input is not null.
    std::uint64_t& done = invocation.live_input->position;
    // The last piece is cut to what is left, so done cannot run past total. For count=300 and
    // bs=512 the total of 153600 goes out as 65536, 65536 and 22528.
    const std::uint64_t piece = std::min(kZeroPiece, total - done);
    // The charge comes before the write and the advance, so a refused piece is neither written nor
    // counted.
    if (!sys.charge_cpu(piece)) return NativeStep::finished(sys.exhausted_status());
    if (!options.output) command_stream_out(invocation, io).append(piece, '\0');
    done += piece;
    // Yields while bytes are left, so the report appears once, after the last piece. With count=0
    // the first step already finishes.
    if (done < total) return NativeStep::yield();
    report_records(io.err, options, total);
    return NativeStep::finished(0);
}

}  // namespace

namespace {

// Parses the operands anew on each call, since the options are not kept between steps. It then
// waits for standard input if that is the source, and hands over to stream_zeros or run_copy.
NativeStep dd_step(NativeInvocation& invocation, CommandIo& io) {
    auto options = parse_dd_operands(invocation.args);
    if (!options) {
        dd_report_error(io.err, options.error());
        return NativeStep::finished(1);
    }
    if (!options->input || *options->input == "-") {
        // A step returned here is passed straight on. Without one the input is ready in io.in, as
        // run_copy expects.
        if (auto step = command_read_stdin(invocation, io)) return *step;
    }
    if (options->input == "/dev/zero" && (!options->output || options->output == "/dev/null") &&
        invocation.live_input != nullptr)
        return stream_zeros(invocation, io, *options);
    Syscalls& sys = invocation.sys;
    const std::uint64_t memory_before = sys.memory_used();
    auto copied = run_copy(sys, *options, io);
    // Gives back what run_copy charged, whichever way it returned, as its buffers are gone by now.
    // This has to come before the error checks, which return early.
    sys.release_memory(sat_sub(sys.memory_used(), memory_before));
    if (!copied) {
        if (copied.error().exhausted) return NativeStep::finished(sys.exhausted_status());
        dd_report_error(io.err, copied.error().message);
        return NativeStep::finished(1);
    }
    return NativeStep::finished(0);
}

}  // namespace

void dd_command(NativeStep& step, NativeInvocation& invocation, CommandIo& io) { step = dd_step(invocation, io); }

}  // namespace tw
