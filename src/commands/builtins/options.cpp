/*
 * Runs `set`, `shopt` and `shift` against the state of the active process. Short flags and `-o`
 * names end up as booleans in its ShellOptions, while `shopt` names are kept as members of a set,
 * where presence means on. The positional parameters and their modeled size change together: `set`
 * replaces both through set_positional_parameters, and `shift` takes the dropped entries out of
 * both. Options are applied as they are read, so a command that fails midway keeps what it had
 * already changed.
 */
#include "commands/builtins/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <optional>
#include <string_view>

#include "base/sat.h"
#include "kernel/machine.h"
#include "shell/command_io.h"

namespace tw {
namespace {

// Counted for each parameter on top of its length. Adding and removing must use the same figure:
// "ab" and "" count 50 + 48 = 98, and shifting "ab" away leaves 48.
constexpr std::uint64_t kParamOverhead = 48;

// The options `shopt` lists and sets when no names are given, in their order.
constexpr std::array<std::string_view, 3> kListedShopts{"expand_aliases", "nullglob", "sourcepath"};
// Further options that pathname expansion and `case` honour; they are set and queried by name.
constexpr std::array<std::string_view, 3> kNamedShopts{"dotglob", "nocaseglob", "nocasematch"};

bool known_shopt(std::string_view name) {
    return std::ranges::find(kListedShopts, name) != kListedShopts.end() ||
           std::ranges::find(kNamedShopts, name) != kNamedShopts.end();
}

// The flag an option name of `set -o` stands for.
bool* named_flag(ShellOptions& options, std::string_view name) {
    if (name == "pipefail") return &options.pipefail;
    if (name == "errexit") return &options.errexit;
    if (name == "errtrace") return &options.errtrace;
    if (name == "nounset") return &options.nounset;
    // A null result is how builtin_set learns that the name is unknown; it then answers with
    // status 2.
    return nullptr;
}

}  // namespace

std::optional<std::uint64_t> builtin_parse_count(std::string_view text) {
    // Only one '+' is dropped, so "+5" gives 5 while "++5" fails the digit test below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Stopping before the end rejects "3x", and the error code rejects values past 64 bits, such
    // as 18446744073709551616.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void set_positional_parameters(ProcessState& state, std::vector<std::string> params) {
    std::uint64_t size = 0;
    // The sizes have to be summed before the move below empties `params`.
    for (const std::string& p : params) size = sat_add(size, sat_add(p.size(), kParamOverhead));
    state.positional_params = std::move(params);
    state.positional_size = size;
    // Counts replacements, even by an equal list; builtin_shift leaves it alone.
    ++state.positional_sets;
}

std::int32_t builtin_set(BuiltinContext& context, std::span<const std::string> args, CommandIo& io) {
    ProcessState& state = context.machine.states.active_mut();
    ShellOptions& options = state.options;
    auto set_params_from = [&](std::size_t first) {
        // With `first` equal to args.size() the list is empty, which is how a bare `set --` clears
        // the parameters.
        set_positional_parameters(state, std::vector<std::string>(args.begin() + first, args.end()));
        return 0;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        const bool on = word.starts_with('-');
        if (word == "-e" || word == "+e") {
            options.errexit = on;
        } else if (word == "-E" || word == "+E") {
            options.errtrace = on;
        } else if (word == "-u" || word == "+u") {
            options.nounset = on;
        } else if (word == "-x" || word == "+x") {
            io.err += "set: xtrace is unimplemented\n";
            return 2;
        } else if (word == "-o" || word == "+o") {
            if (i + 1 == args.size()) return 0;
            // Advancing `i` consumes the name, which would otherwise be read as the first
            // positional parameter.
            const std::string& name = args[++i];
            bool* flag = named_flag(options, name);
            if (flag == nullptr) {
                fmt::format_to(std::back_inserter(io.err), "set: unimplemented option '{}'\n", name);
                return 2;
            }
            *flag = on;
        } else if (word == "--") {
            return set_params_from(i + 1);
        } else if (word.size() >= 2 && (word[0] == '-' || word[0] == '+')) {
            // Letters in a cluster apply from left to right: `-euo pipefail` sets errexit and
            // nounset, then `o` takes the next argument. A word such as `--foo` also lands here
            // and is refused at its second '-'.
            for (char letter : std::string_view(word).substr(1)) {
                switch (letter) {
                case 'e': options.errexit = on; break;
                case 'E': options.errtrace = on; break;
                case 'u': options.nounset = on; break;
                case 'o':
                    if (i + 1 == args.size() || args[i + 1] != "pipefail") {
                        io.err += "set: option name required after -o\n";
                        return 2;
                    }
                    // `word` still refers to the cluster, so letters after `o` are handled too:
                    // `-oe pipefail` sets both flags.
                    ++i;
                    options.pipefail = on;
                    break;
                case 'x': io.err += "set: xtrace is unimplemented\n"; return 2;
                default:
                    fmt::format_to(std::back_inserter(io.err), "set: unimplemented option '-{}'\n", letter);
                    return 2;
                }
            }
        } else if (word == "-" || word == "+") {
            // A lone sign is skipped and option reading goes on, so `set - a` makes `a` the only
            // parameter.
            continue;
        } else {
            // The first plain word is itself $1, and everything after it is a parameter even if it
            // starts with '-'.
            return set_params_from(i);
        }
    }
    // Reached when there were only options; the positional parameters stay as they were.
    return 0;
}

std::int32_t builtin_shopt(BuiltinContext& context, std::span<const std::string> args, CommandIo& io) {
    ProcessState& state = context.machine.states.active_mut();
    enum class Mode { Print, Enable, Disable, Query } mode = Mode::Print;
    std::span<const std::string> names = args;
    // Only the first argument can be an option. In `shopt -s -u`, the `-u` is taken as a name and
    // reported as invalid.
    if (!args.empty() && args[0].starts_with('-')) {
        if (args[0] == "-s") mode = Mode::Enable;
        else if (args[0] == "-u") mode = Mode::Disable;
        else if (args[0] == "-q") mode = Mode::Query;
        else {
            fmt::format_to(std::back_inserter(io.err), "shopt: unsupported option {}\n", args[0]);
            return 2;
        }
        names = args.subspan(1);
    }
    std::vector<std::string> chosen(names.begin(), names.end());
    // This applies to every mode: `-s` alone enables the three listed options, and `-q` alone
    // succeeds only if all three are on.
    if (chosen.empty()) chosen.assign(kListedShopts.begin(), kListedShopts.end());
    std::int32_t status = 0;
    for (const std::string& name : chosen) {
        if (!known_shopt(name)) {
            fmt::format_to(std::back_inserter(io.err), "shopt: {}: invalid shell option name\n", name);
            // An unknown name makes the final status 1, but the names after it are still
            // processed.
            status = 1;
            continue;
        }
        switch (mode) {
        case Mode::Enable: state.shopt_enabled.insert(name); break;
        case Mode::Disable: state.shopt_enabled.erase(name); break;
        case Mode::Query:
            // One disabled name is enough for status 1, and later enabled names do not reset it.
            if (!state.shopt_enabled.contains(name)) status = 1;
            break;
        case Mode::Print:
            fmt::format_to(std::back_inserter(io.out), "{}\t{}\n", name, state.shopt_enabled.contains(name) ? "on" : "off");
            break;
        }
    }
    return status;
}

std::int32_t builtin_shift(BuiltinContext& context, std::span<const std::string> args, CommandIo&) {
    ProcessState& state = context.machine.states.active_mut();
    std::uint64_t count = 1;
    if (!args.empty()) {
        std::optional<std::uint64_t> parsed = builtin_parse_count(args[0]);
        if (!parsed) return 1;
        count = *parsed;
    }
    // Shifting past the end changes nothing: with two parameters, `shift 3` returns 1. The check
    // also keeps the indexing below in range.
    if (count > state.positional_params.size()) return 1;
    if (count == 0) return 0;
    // Work in proportion to the parameters removed; those that stay are not moved.
    if (!context.machine.meter.charge_cpu(count)) return 137;
    // The entries are measured while they still exist, with the formula set_positional_parameters
    // used to add them.
    std::uint64_t removed = 0;
    for (std::uint64_t i = 0; i < count; ++i)
        removed = sat_add(removed, sat_add(state.positional_params[i].size(), kParamOverhead));
    state.positional_params.drop_front(count);
    state.positional_size = sat_sub(state.positional_size, removed);
    return 0;
}

}  // namespace tw
