/*
 * Turns path texts into one normal form and takes that form apart, working on text alone with no
 * look at the filesystem. Normalising and joining share one component walker, which builds into a
 * string where empty stands for the root; the callers turn a result that is still empty into "/".
 * Texts already normal skip the walk. The splitting and child helpers do not normalise, so their
 * answers are only as normal as their input.
 */
#include "kernel/vfs_path.h"

#include <algorithm>

namespace tw {
namespace {

// Appends the components of `text` to `out`, which holds either nothing (the root) or a normal
// path other than "/". ".." drops the last component of `out`, stopping at the root.
void append_components(std::string& out, std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        if (text[i] == '/') {
            ++i;
            continue;
        }
        std::size_t j = text.find('/', i);
        if (j == std::string_view::npos) j = n;
        const std::string_view component = text.substr(i, j - i);
        if (component == "..") {
            const std::size_t slash = out.rfind('/');
            // Cuts at the last slash, so "/a/b" becomes "/a" and "/a" becomes empty, the root; on
            // an empty `out` no slash is found and ".." does nothing.
            if (slash != std::string::npos) out.resize(slash);
        } else if (component != ".") {
            out += '/';
            out += component;
        }
        i = j;
    }
}

}  // namespace

// Needs the raw text, since normalising drops the trailing slash; "/" itself answers true.
bool path_names_directory(std::string_view path) { return !path.empty() && path.back() == '/'; }

bool path_is_normal(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    if (path.size() == 1) return true;
    if (path.back() == '/') return false;
    // Every component starts right after a "/"; check each is non-empty and not "." or "..".
    std::size_t i = 1;
    const std::size_t n = path.size();
    while (i <= n) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = n;
        const std::size_t len = j - i;
        if (len == 0) return false;
        // `len` is at least 1 here, and `path[i + 1]` is read only when it is 2, so both reads
        // stay inside the component; "..." passes as an ordinary name.
        if (path[i] == '.' && (len == 1 || (len == 2 && path[i + 1] == '.'))) return false;
        i = j + 1;
    }
    return true;
}

std::string path_normalize(std::string_view path) {
    if (path_is_normal(path)) return std::string(path);
    std::string out;
    out.reserve(path.size() + 1);
    append_components(out, path);
    if (out.empty()) out = "/";
    return out;
}

std::uint64_t path_resolution_work(std::string_view base, std::string_view path) {
    const auto slashes = [](std::string_view text) {
        return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '/'));
    };
    std::uint64_t length = path.size() + 1;
    std::uint64_t components = slashes(path) + 1;
    if (!path.starts_with('/')) {
        length += base.size();
        components += slashes(base);
    }
    // Base "/a/b" with "c" gives length 2 + 4 = 6 and components 1 + 2 = 3, and 18 / 64 rounds
    // down to 0.
    return components * length / 64;  // both are far below 2^32: a path is held in memory
}

std::string path_join_normalize(std::string_view base, std::string_view path) {
    if (!path.empty() && path[0] == '/') return path_normalize(path);
    std::string out;
    out.reserve(base.size() + path.size() + 2);
    if (path_is_normal(base)) {
        // A root base leaves `out` empty, because the walker puts "/" before each component and
        // would otherwise produce "//a".
        if (base.size() > 1) out.assign(base);
    } else {
        append_components(out, base);
    }
    append_components(out, path);
    if (out.empty()) out = "/";
    return out;
}

std::string_view path_join_normal_view(std::string_view base, std::string_view path, std::string& buffer) {
    if (path.starts_with('/') && path_is_normal(path)) return path;
    // The join is finished in its own string before `buffer` is overwritten, so `base` or `path`
    // may view `buffer`. The returned view lasts only until `buffer` next changes.
    buffer = path_join_normalize(base, path);
    return buffer;
}

std::optional<std::size_t> vfs_split_path(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return slash;
}

std::optional<std::string_view> vfs_parent_path(std::string_view path) {
    if (path == "/") return std::nullopt;
    const auto slash = vfs_split_path(path);
    if (!slash) return std::nullopt;
    // For "/a" the text before the slash is empty, so the root is answered explicitly.
    if (*slash == 0) return std::string_view("/");
    return path.substr(0, *slash);
}

std::string_view vfs_file_name(std::string_view path) {
    if (path == "/") return "/";
    const auto slash = vfs_split_path(path);
    if (!slash) return path;
    // A trailing slash gives an empty name: "a/b/" answers "".
    return path.substr(*slash + 1);
}

std::string vfs_child_path(std::string_view parent, std::string_view name) {
    std::string out;
    out.reserve(parent.size() + name.size() + 1);
    // Skipping the root avoids "//name"; `name` is appended unchecked, so "..", or a name holding
    // "/", goes in as written.
    if (parent != "/") out.assign(parent);
    out += '/';
    out += name;
    return out;
}

}  // namespace tw
