// git config and git remote.
#include <fmt/format.h>

#include <algorithm>

#include "base/regex.h"
#include "commands/git/work_commands.h"
#include "kernel/syscalls.h"

namespace tw {

namespace {

// Counts distinct keys, not values. Only a write that brings in a new key is measured against it,
// so a key with many values still counts once.
constexpr std::size_t kMaxConfigKeys = 256;
// Inclusive bound in bytes: a value of 4096 bytes is accepted and one of 4097 is refused.
constexpr std::size_t kMaxConfigValue = 4096;


bool valid_value(std::string_view value) {
    // The length 3 has to be given because the set starts with a NUL. Built from the bare literal,
    // the view would end before that NUL, be empty and match nothing. Line breaks are refused
    // along with the NUL, so an accepted value always stays on one line.
    return value.size() <= kMaxConfigValue && value.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

constexpr std::string_view kConfigUsage = "usage: git config [--local|--global] [--get|--unset|--list] NAME [VALUE]";

}  // namespace

// ---- config ----

std::int32_t git_cmd_config(GitRun& run, std::span<const std::string> args) {
    Syscalls& sys = run.sys;
    Bytes& out = run.io.out;
    Bytes& err = run.io.err;
    bool local = false, global = false, show_origin = false, boolean = false;
    std::vector<std::string> action;
    // Scope and type flags may stand anywhere and are taken out here. The action flag, name and
    // value stay in `action` in their given order, so the shapes tested below depend only on what
    // is left. A value that starts with a dash is refused in this loop unless it equals one of the
    // action flags.
    for (const std::string& a : args) {
        if (a == "--local") local = true;
        else if (a == "--global") global = true;
        else if (a == "--system") {
            git_report_error(err, "the system configuration scope is not available");
            return 129;
        } else if (a == "--show-origin") show_origin = true;
        else if (a == "--bool" || a == "--type=bool") boolean = true;
        else if (a == "--type=string") {
        } else if (a.starts_with("-") && a != "--list" && a != "-l" && a != "--get" && a != "--get-all" &&
                   a != "--get-regexp" && a != "--unset" && a != "--unset-all" && a != "--add") {
            git_report_error(err, fmt::format("unsupported config option: {}", a));
            return 129;
        } else {
            action.push_back(a);
        }
    }
    enum class Action : std::uint8_t { List, Get, GetAll, GetRegexp, Unset, Set, Add };
    auto is_name = [](const std::string& s) { return !s.starts_with("-"); };
    // Stays empty when no shape fits, and that is the single route to the usage message. For
    // example, `--add user.name` without a value enters the two-word branch but matches none of
    // its flags, so it ends there too.
    std::optional<Action> chosen;
    std::string name, value;
    if (action.size() == 1 && (action[0] == "--list" || action[0] == "-l")) {
        chosen = Action::List;
    } else if (action.size() == 1 && is_name(action[0])) {
        chosen = Action::Get;
        name = action[0];
    } else if (action.size() == 2 && is_name(action[1]) && !is_name(action[0])) {
        name = action[1];
        if (action[0] == "--get") chosen = Action::Get;
        else if (action[0] == "--get-all") chosen = Action::GetAll;
        else if (action[0] == "--get-regexp") chosen = Action::GetRegexp;
        else if (action[0] == "--unset" || action[0] == "--unset-all") chosen = Action::Unset;
    } else if (action.size() == 2 && is_name(action[0]) && is_name(action[1])) {
        chosen = Action::Set;
        name = action[0];
        value = action[1];
    } else if (action.size() == 3 && action[0] == "--add" && is_name(action[1])) {
        // The value is not tested with is_name, unlike the two-word form that sets a key.
        chosen = Action::Add;
        name = action[1];
        value = action[2];
    }
    if (!chosen) {
        git_report_error(err, kConfigUsage);
        return 129;
    }
    auto root = git_find_worktree(sys);
    // Past this point `root` can be empty only with --global. Each later use of `*root` relies on
    // that and sits on a path where global is false.
    if (!root && !global) {
        git_report_not_a_repository(err);
        return 128;
    }
    std::string path = global ? git_global_config_path(sys) : git_path(*root, "config");
    GitConfig file = global ? git_load_global_config(sys) : git_load_repo_config(sys, *root);
    // Reads without a scope flag see the merged configuration, including the overrides of this
    // run. Writes always change `file`, so values merged in from elsewhere are never saved into
    // the repository's own file.
    GitConfig effective = (local || global) ? file : git_load_config(sys, *root, run.overrides);
    std::string origin = show_origin ? fmt::format("file:{}\t", path) : std::string();
    // A pattern has to reach the regex as it was typed. Every other action looks up or stores a
    // single key and uses the form that git_config_key gives it.
    std::string key = *chosen == Action::GetRegexp ? name : git_config_key(name);
    // Writes `file` as it stands at the time of the call, because it is captured by reference; the
    // cases below therefore edit first and save last. A failed write becomes status 1.
    auto save = [&]() -> std::int32_t {
        if (global) return git_write_file(sys, path, git_write_config(file)) ? 1 : 0;
        return git_save_config(sys, *root, file) ? 1 : 0;
    };
    switch (*chosen) {
    case Action::List:
        for (const auto& [k, values] : effective)
            for (const std::string& v : values) out += fmt::format("{}{}={}\n", origin, k, v);
        return 0;
    case Action::Get: {
        auto last = git_config_last(effective, key);
        // An absent key is reported by status 1 alone, with no message.
        if (!last) return 1;
        git_config_output_line(origin, *last, boolean, out);
        return 0;
    }
    case Action::GetAll: {
        auto it = effective.find(key);
        if (it == effective.end() || it->second.empty()) return 1;
        for (const std::string& v : it->second) git_config_output_line(origin, v, boolean, out);
        return 0;
    }
    case Action::GetRegexp: {
        auto regex = Regex::compile(key);
        if (!regex) {
            git_report_fatal(err, "invalid --get-regexp pattern");
            return 128;
        }
        bool any = false;
        for (const auto& [k, values] : effective) {
            auto found = regex->matches(k);
            // A match that fails to run is treated like a key that does not match, and the search
            // goes on with the next key.
            if (!found || !*found) continue;
            for (const std::string& v : values) {
                git_config_output_line(fmt::format("{}{} ", origin, k), v, boolean, out);
                any = true;
            }
        }
        // Status 1 means no value was printed, which includes the case of a matching key whose
        // value list is empty.
        return any ? 0 : 1;
    }
    case Action::Unset:
        // Erasing drops the key with its whole list of values, which is why --unset and
        // --unset-all share this case. When the key is absent the file is not rewritten.
        if (!file.erase(key)) return 5;
        return save();
    case Action::Set:
    case Action::Add:
        // Checked before `file` is touched, so a refused key or value leaves both the memory copy
        // and the stored file as they were.
        if (!git_valid_config_key(key) || !valid_value(value)) {
            git_report_fatal(err, "invalid config key or value");
            return 128;
        }
        // The limit applies only to a new key. With 256 keys stored, a 257th is refused while any
        // of the existing ones can still be set or added to.
        if (!file.contains(key) && file.size() >= kMaxConfigKeys) {
            git_report_fatal(err, "too many config entries");
            return 128;
        }
        // Setting replaces every earlier value of the key with one, while --add keeps them and
        // appends.
        if (*chosen == Action::Set) file[key] = {value};
        else file[key].push_back(value);
        return save();
    }
    return 0;
}

// ---- remote ----

std::int32_t git_cmd_remote(GitRun& run, std::span<const std::string> args) {
    Syscalls& sys = run.sys;
    Bytes& err = run.io.err;
    auto root = git_find_worktree(sys);
    if (!root) {
        git_report_not_a_repository(err);
        return 128;
    }
    bool verbose = std::find(args.begin(), args.end(), std::string("-v")) != args.end();
    std::vector<std::string> words;
    // Dash arguments are dropped wherever they stand, so the verb is the first plain word and -v
    // may come before or after it.
    for (const std::string& a : args)
        if (!a.starts_with("-")) words.push_back(a);
    // Holds the repository's own configuration only. All edits below go into this copy, while the
    // plain listing reads the merged configuration instead.
    GitConfig file = git_load_repo_config(sys, *root);
    auto key_of = [](const std::string& name) { return fmt::format("remote.{}.url", name); };
    auto save = [&]() -> std::int32_t { return git_save_config(sys, *root, file) ? 1 : 0; };
    if (words.empty()) {
        for (const auto& [name, url] : git_remote_urls(git_load_config(sys, *root, run.overrides))) {
            if (verbose) run.io.out += fmt::format("{0}\t{1} (fetch)\n{0}\t{1} (push)\n", name, url);
            else run.io.out += name + "\n";
        }
        return 0;
    }
    const std::string& verb = words[0];
    if (words.size() == 3 && verb == "add") {
        std::string key = key_of(words[1]);
        // The name becomes the middle of a config key and must obey the key rules: `origin`
        // passes, while `a/b` fails on the slash.
        if (!git_valid_config_key(key)) {
            git_report_fatal(err, fmt::format("invalid remote name: {}", words[1]));
            return 128;
        }
        if (!valid_value(words[2])) {
            git_report_fatal(err, "invalid config key or value");
            return 128;
        }
        // Any setting of the remote, in any configuration file, means it exists.
        const std::string section = fmt::format("remote.{}.", words[1]);
        const GitConfig merged = git_load_config(sys, *root, run.overrides);
        // The map is ordered, so the first key not below `remote.origin.` is the only one that has
        // to be tested for that prefix. The closing dot keeps `remote.origin2.url` from counting
        // as a setting of `origin`.
        if (auto it = merged.lower_bound(section); it != merged.end() && it->first.starts_with(section)) {
            err += fmt::format("error: remote {} already exists.\n", words[1]);
            return 3;
        }
        file[key] = {words[2]};
        return save();
    }
    if (words.size() == 3 && verb == "set-url") {
        // Looks in the repository's file alone, so a remote defined only in another configuration
        // file is reported as missing.
        auto it = file.find(key_of(words[1]));
        if (it == file.end()) {
            err += fmt::format("error: No such remote '{}'\n", words[1]);
            return 2;
        }
        if (!valid_value(words[2])) {
            git_report_fatal(err, "invalid config key or value");
            return 128;
        }
        // Replaces the whole list, so a remote that had several URLs ends up with one.
        it->second = {words[2]};
        return save();
    }
    if (words.size() == 2 && (verb == "remove" || verb == "rm")) {
        if (!file.erase(key_of(words[1]))) {
            err += fmt::format("error: No such remote: '{}'\n", words[1]);
            return 2;
        }
        return save();
    }
    if (words.size() == 2 && verb == "get-url") {
        auto url = git_config_last(file, key_of(words[1]));
        if (!url) {
            err += fmt::format("error: No such remote '{}'\n", words[1]);
            return 2;
        }
        run.io.out += *url + "\n";
        return 0;
    }
    // Reached by an unknown verb and by a known verb with the wrong number of words, such as `add
    // origin` without a URL.
    git_report_error(err, "usage: git remote [-v] [add|remove|get-url|set-url ...]");
    return 129;
}

}  // namespace tw
