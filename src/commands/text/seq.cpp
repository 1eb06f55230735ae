#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/sat.h"
#include "commands/text/layout_commands.h"
#include "commands/text/text_lines.h"
#include "commands/util/io.h"
#include "kernel/syscalls.h"

namespace tw {

namespace {

constexpr double kTolerance = 0.000000001;

bool is_integer(double v) { return std::isfinite(v) && std::trunc(v) == v; }

std::int64_t saturating_int(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// The shortest decimal text that reads back as `v`, never with an exponent.
std::string shortest_fixed(double v) {
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

// The digits after the decimal point of a plain decimal operand; nothing for an operand with an
// exponent or a word (inf, nan).
std::optional<std::size_t> decimals(std::string_view text) {
    for (char c : text)
        if (!(c >= '0' && c <= '9') && c != '.' && c != '-' && c != '+') return std::nullopt;
    const std::size_t point = text.find('.');
    return point == std::string_view::npos ? 0 : text.size() - point - 1;
}

// The text of `v` with `places` decimals.
std::string fixed_text(long double v, std::size_t places) {
    char buffer[512];
    const int n = std::snprintf(buffer, sizeof buffer, "%.*Lf", static_cast<int>(places), v);
    return std::string(buffer, n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1) : 0);
}

// Where a streamed sequence has got to: the values written so far and, for the sequence that
// accumulates by addition, the next value. Kept in the process's live input between steps.
struct SeqPosition {
    std::uint64_t written = 0;
    double next = 0;
};

// A streamed sequence hands over this much output a step, so a long one never piles up.
constexpr std::size_t kSeqPieceBytes = 64 * 1024;

}  // namespace

void seq_command(NativeStep& step, NativeInvocation& invocation, CommandIo& io) {
    const auto args = invocation.args;
    const auto finish = [&](std::int32_t status) { step = NativeStep::finished(status); };
    // Every argument with a leading dash must be a (negative) number: seq takes no options.
    for (const std::string& arg : args) {
        if (!arg.empty() && arg[0] == '-' && !parse_decimal_double(arg)) {
            push_message(io.err, "seq", "unimplemented option");
            return finish(2);
        }
    }
    std::vector<double> numbers;
    for (const std::string& arg : args) {
        auto value = parse_decimal_double(arg);
        if (!value) {
            push_message(io.err, "seq", "invalid floating point argument");
            return finish(1);
        }
        numbers.push_back(*value);
    }
    double first = 1, increment = 1, last = 0;
    switch (numbers.size()) {
    case 1: last = numbers[0]; break;
    case 2: first = numbers[0]; last = numbers[1]; break;
    case 3: first = numbers[0]; increment = numbers[1]; last = numbers[2]; break;
    default: push_message(io.err, "seq", "missing or extra operand"); return finish(1);
    }
    if (!(increment > 0) && !(increment < 0)) {
        push_message(io.err, "seq", "zero increment");
        return finish(1);
    }
    Syscalls& sys = invocation.sys;
    // Run as its own process the sequence is written a piece at a time (the step yields once a
    // piece is full and goes on from its position when called again); nested, it is written whole.
    LiveInput* live = invocation.live_input;
    Bytes& out = command_stream_out(invocation, io);
    SeqPosition position;
    position.next = first;
    if (live != nullptr && live->folded.size() == sizeof position)
        std::memcpy(&position, live->folded.data(), sizeof position);
    const auto piece_full = [&] {
        if (live == nullptr || out.size() < kSeqPieceBytes) return false;
        live->folded.assign(reinterpret_cast<const char*>(&position), sizeof position);
        step = NativeStep::yield();
        return true;
    };
    const auto write = [&](std::string_view text) {
        const std::uint64_t remaining = sys.output_remaining();
        if (sat_add(out.size(), text.size()) >= remaining) {
            sys.charge_output(sat_add(remaining, 1));
            return false;
        }
        push_line(out, text);
        ++position.written;
        return true;
    };
    // Decimal operands: each value is first + i * increment, written with as many decimals as
    // the first value or the increment has. A value just past the last one still counts when it
    // is written the same as the last one.
    std::optional<std::size_t> places = decimals(args[0]);
    if (numbers.size() == 1) places = 0;
    if (numbers.size() == 3 && places) {
        if (auto step_places = decimals(args[1])) places = std::max(*places, *step_places);
        else places.reset();
    }
    if (places && *places > 0 && std::isfinite(last) && std::isfinite(increment)) {
        const long double base = std::strtold(args[0].c_str(), nullptr);
        const long double step_value = numbers.size() == 3 ? std::strtold(args[1].c_str(), nullptr) : 1.0L;
        const long double end = std::strtold(args.back().c_str(), nullptr);
        const std::string end_text = fixed_text(end, *places);
        for (std::uint64_t i = position.written;; i = position.written) {
            if (piece_full()) return;
            const long double v = base + static_cast<long double>(i) * step_value;
            std::string text = fixed_text(v, *places);
            const bool past = increment > 0 ? v > end : v < end;
            if (past && text != end_text) break;
            if (!sys.charge_cpu(1)) return finish(sys.exhausted_status());
            if (!write(text)) return finish(sys.exhausted_status());
            if (past) break;
        }
        return finish(0);
    }
    const bool integer_mode = is_integer(first) && is_integer(increment) && is_integer(last);
    const auto in_range = [&](double v) {
        return increment > 0 ? v <= last + kTolerance : v >= last - kTolerance;
    };
    while (in_range(position.next)) {
        if (piece_full()) return;
        const double v = position.next;
        if (!sys.charge_cpu(1)) return finish(sys.exhausted_status());
        char digits[24];
        const std::string fixed = integer_mode ? std::string() : shortest_fixed(v);
        const std::string_view text =
            integer_mode ? std::string_view(digits, std::to_chars(digits, digits + sizeof digits, saturating_int(v)).ptr)
                         : std::string_view(fixed);
        if (!write(text)) return finish(sys.exhausted_status());
        // A finite value too large for the increment to change it would repeat forever:
        // it is printed once and the sequence ends there.
        const double next = v + increment;
        if (next == v && std::isfinite(v)) break;
        position.next = next;
    }
    return finish(0);
}

}  // namespace tw
