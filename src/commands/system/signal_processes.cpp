// pgrep, pkill and killall: finding processes of the snapshot by name and signalling them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/regex.h"
#include "commands/system/process_entry.h"
#include "commands/system/system_commands.h"
#include "commands/util/io.h"
#include "commands/util/regex_pay.h"
#include "kernel/syscalls.h"

namespace tw {
namespace {

// Selects processes from a snapshot and either lists them or sends them a signal. pgrep and pkill
// share match_processes, which applies a regular expression; killall compares whole command names
// itself and uses no expression. pkill and killall share read_signal for their signal options.
// Selection in each case passes through selectable, and usage errors end with kUsage before a
// signal is sent.
constexpr std::int32_t kUsage = 2;

// The caller must be left out: with -f its own command line normally contains the pattern, so
// pkill could signal itself. Exited entries stay in the snapshot until reaped and are skipped as
// well.
bool selectable(const ProcessListEntry& e, Pid self) { return e.pid != self && e.status != ProcessStatus::Exited; }

// The live processes other than the caller whose name (or, with `full`, whole command line)
// matches `pattern`: anywhere, or with `exact` by a leftmost match that covers the whole text.
Result<std::vector<ProcessListEntry>, std::string> match_processes(Syscalls& sys, std::string_view pattern,
                                                                   bool full, bool exact) {
    auto regex = Regex::compile(pattern);
    if (!regex) return std::unexpected(fmt::format("invalid pattern: {}", error_text(regex.error())));
    RegexCpuPay paying(sys);
    const Pid self = sys.getpid();
    std::vector<ProcessListEntry> matched;
    for (ProcessListEntry& e : sys.process_list()) {
        if (!selectable(e, self)) continue;
        // A view into the entry, so it must not be used after the entry is moved into the result
        // below.
        const std::string_view text = full ? std::string_view(e.command) : process_command_name(e);
        auto found = regex->find(text);
        // A failed search ends the whole call: the matches collected so far are dropped, and the
        // caller prints or signals nothing.
        if (!found) return std::unexpected(fmt::format("invalid pattern: {}", error_text(found.error())));
        if (!*found) continue;
        // For the name "bash" the pattern "sh" is found at 2 to 4, which is enough without
        // `exact`; with it the match must run from 0 to 4.
        if (exact && ((*found)->start() != 0 || (*found)->end() != text.size())) continue;
        matched.push_back(std::move(e));
    }
    return matched;
}

// Taken means the option was consumed, Bad must end the command, and NotSignal leaves the argument
// for the caller to interpret.
enum class SignalArg : std::uint8_t { NotSignal, Taken, Bad };

// Reads the signal options shared by pkill and killall at args[i]: "-s SIG", "--signal SIG" and
// "-SIG". NotSignal for an argument that is none of them.
SignalArg read_signal(std::span<const std::string> args, std::size_t& i, Signal& signal) {
    const std::string& arg = args[i];
    std::optional<Signal> parsed;
    if (arg == "-s" || arg == "--signal") {
        if (i + 1 == args.size()) return SignalArg::Bad;
        // Steps i onto the value, and the caller's loop then steps past it. `signal` is written
        // only on success, so a later option overrides an earlier one and a failed parse leaves it
        // unchanged.
        parsed = signal_parse(args[++i]);
        if (!parsed) return SignalArg::Bad;
    } else if (arg.size() >= 2 && arg.front() == '-') {
        parsed = signal_parse(std::string_view(arg).substr(1));
        // Not an error yet: "-foo" may be an option of the caller, which reports it as unsupported
        // if it is not. After -s the value can only be a signal, so there a failed parse is Bad.
        if (!parsed) return SignalArg::NotSignal;
    } else {
        return SignalArg::NotSignal;
    }
    signal = *parsed;
    return SignalArg::Taken;
}

}  // namespace

std::int32_t pgrep_command(NativeInvocation& invocation, CommandIo& io) {
    bool full = false, exact = false, names = false, lines = false;
    std::optional<std::string_view> pattern;
    for (const std::string& arg : invocation.args) {
        // Checked before the argument is looked at, so the pattern must come last: even a valid
        // option after it is refused as a second pattern.
        if (pattern) {
            push_message(io.err, "pgrep", "too many patterns");
            return kUsage;
        }
        if (arg == "-f") full = true;
        else if (arg == "-x") exact = true;
        else if (arg == "-l") names = true;
        else if (arg == "-a") lines = true;
        else if (!arg.empty() && arg.front() == '-') {
            push_message(io.err, "pgrep", fmt::format("unsupported option {}", arg));
            return kUsage;
        } else {
            pattern = arg;
        }
    }
    if (!pattern) {
        push_message(io.err, "pgrep", "pattern required");
        return kUsage;
    }
    auto matched = match_processes(invocation.sys, *pattern, full, exact);
    if (!matched) {
        push_message(io.err, "pgrep", matched.error());
        return kUsage;
    }
    for (const ProcessListEntry& e : *matched) {
        // -a wins over -l when both are given.
        if (lines) push_line(io.out, fmt::format("{} {}", e.pid, e.command));
        else if (names) push_line(io.out, fmt::format("{} {}", e.pid, process_command_name(e)));
        else push_line(io.out, std::to_string(e.pid));
    }
    // Finding nothing is status 1 without a message, which sets it apart from the usage status 2.
    return matched->empty() ? 1 : 0;
}

std::int32_t pkill_command(NativeInvocation& invocation, CommandIo& io) {
    bool full = false, exact = false;
    Signal signal = Signal::TERM;
    std::optional<std::string_view> pattern;
    const auto args = invocation.args;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (pattern) {
            push_message(io.err, "pkill", "too many patterns");
            return kUsage;
        }
        // -f and -x are taken before read_signal, so they are never tried as signal names.
        if (arg == "-f") {
            full = true;
            continue;
        }
        if (arg == "-x") {
            exact = true;
            continue;
        }
        // `continue` here moves on the argument loop, while `break` leaves only the switch and
        // lets the argument be tested as an option or pattern. `arg` still refers to the option
        // itself even if i has moved to its value.
        switch (read_signal(args, i, signal)) {
        case SignalArg::Taken: continue;
        case SignalArg::Bad: push_message(io.err, "pkill", "invalid or missing signal"); return kUsage;
        case SignalArg::NotSignal: break;
        }
        if (arg.size() >= 2 && arg.front() == '-') {
            push_message(io.err, "pkill", fmt::format("unsupported option {}", arg));
            return kUsage;
        }
        pattern = arg;
    }
    if (!pattern) {
        push_message(io.err, "pkill", "pattern required");
        return kUsage;
    }
    auto matched = match_processes(invocation.sys, *pattern, full, exact);
    if (!matched) {
        push_message(io.err, "pkill", matched.error());
        return kUsage;
    }
    // One delivered signal is enough for status 0. No match, or a failed kill for each match,
    // gives 1.
    bool sent = false;
    for (const ProcessListEntry& e : *matched) {
        if (invocation.sys.kill(0, e.pid, signal)) sent = true;
    }
    return sent ? 0 : 1;
}

std::int32_t killall_command(NativeInvocation& invocation, CommandIo& io) {
    Signal signal = Signal::TERM;
    std::vector<std::string_view> names;
    const auto args = invocation.args;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        switch (read_signal(args, i, signal)) {
        case SignalArg::Taken: continue;
        case SignalArg::Bad: push_message(io.err, "killall", "invalid or missing signal"); return kUsage;
        case SignalArg::NotSignal: break;
        }
        if (arg.size() >= 2 && arg.front() == '-') {
            push_message(io.err, "killall", fmt::format("unsupported option {}", arg));
            return kUsage;
        }
        names.push_back(arg);
    }
    if (names.empty()) {
        push_message(io.err, "killall", "process name required");
        return kUsage;
    }
    const Pid self = invocation.sys.getpid();
    // One snapshot serves all the names, so a process whose name is given twice is tried twice.
    const std::vector<ProcessListEntry> list = invocation.sys.process_list();
    std::int32_t status = 0;
    for (std::string_view name : names) {
        bool sent = false;
        for (const ProcessListEntry& e : list) {
            if (!selectable(e, self) || process_command_name(e) != name) continue;
            if (invocation.sys.kill(0, e.pid, signal)) sent = true;
        }
        if (!sent) {
            // Also reached when processes of that name exist but no signal could be delivered. The
            // remaining names are still handled, and the status stays 1 even if they succeed.
            push_line(io.err, fmt::format("{}: no process found", name));
            status = 1;
        }
    }
    return status;
}

}  // namespace tw
