// The engine's PyVfs: the Python file interface over the machine's filesystem, acting for the
// active process (its working directory and, for chdir, its PWD).
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <new>
#include <span>

#include "base/sat.h"
#include "base/utf8.h"
#include "kernel/machine.h"
#include "kernel/pseudo_fs.h"
#include "kernel/tree_work.h"
#include "kernel/vfs_path.h"
#include "python/heap/heap.h"
#include "python/vm/host_bridges.h"
#include "python/vm/py_vfs.h"
#include "python/vm/runtime_context.h"
#include "python/vm/try.h"

namespace tw::py {

namespace {

constexpr std::uint64_t kEntryMemory = 64;  // charged per name listed or entry globbed

// A full disk is an error a program can handle, OSError ENOSPC with the path, as on every Unix;
// the other kinds take the common conversion.
PyError to_py_error(VfsError e, std::string_view path = {}) {
    if (e.kind == VfsError::Kind::NoSpace)
        return PyError::os_error(28, std::string(VfsError::description(e.kind)),
                                 e.path.empty() ? std::string(path) : std::move(e.path));
    return vfs_error_to_os_error(std::move(e));
}

PyStatus os_fail(VfsError e) { return fail(to_py_error(std::move(e))); }

// A failure names `path` when the filesystem's error names none.
PyStatus unit_result(Result<void, VfsError> r, std::string_view path = {}) {
    if (!r) return fail(to_py_error(std::move(r.error()), path));
    return {};
}

PyStatus syscall_fail(const SyscallError& e) {
    if (const VfsError* v = e.vfs_error()) return os_fail(*v);
    if (e.kind == SyscallError::Kind::ResourceExhausted) return fail(PyError::resource(error_text(e)));
    return fail(PyError::exception("OSError", error_text(e)));
}

// ---- glob patterns ------------------------------------------------------------------------------

// One code point of `s` at `i` (an invalid byte stands for itself); advances `i`.
char32_t next_char(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    if (len <= 1 || i + len > s.size()) {
        ++i;
        return b0;
    }
    char32_t c = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return b0;
        }
        c = (c << 6) | (b & 0x3F);
    }
    i += len;
    return c;
}

struct GlobToken {
    enum class Kind : std::uint8_t { Char, Any, Star, Set } kind = Kind::Char;
    char32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
};

// A component of a pattern: `**` (recursive) or a run of tokens.
struct GlobComponent {
    bool recursive = false;
    std::vector<GlobToken> tokens;
};

Result<std::vector<GlobComponent>, std::string_view> compile_glob(std::string_view pattern) {
    std::vector<GlobComponent> out;
    std::size_t start = 0;
    while (start <= pattern.size()) {
        std::size_t end = pattern.find('/', start);
        if (end == std::string_view::npos) end = pattern.size();
        const std::string_view part = pattern.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        GlobComponent comp;
        std::size_t i = 0;
        while (i < part.size()) {
            const char c = part[i];
            if (c == '*') {
                std::size_t run = 0;
                while (i < part.size() && part[i] == '*') ++run, ++i;
                if (run > 2) return std::unexpected("wildcards are either regular `*` or recursive `**`");
                if (run == 2) {
                    if (part.size() != 2) return std::unexpected("recursive wildcards must form a single path component");
                    comp.recursive = true;
                } else {
                    comp.tokens.push_back({GlobToken::Kind::Star});
                }
            } else if (c == '?') {
                comp.tokens.push_back({GlobToken::Kind::Any});
                ++i;
            } else if (c == '[') {
                GlobToken set{GlobToken::Kind::Set};
                std::size_t j = i + 1;
                if (j < part.size() && part[j] == '!') set.negated = true, ++j;
                // The first character of a set is a member even when it is "]".
                const std::size_t close = j < part.size() ? part.find(']', j + 1) : std::string_view::npos;
                if (close == std::string_view::npos) return std::unexpected("invalid range pattern");
                const std::string_view body = part.substr(j, close - j);
                std::vector<char32_t> chars;
                for (std::size_t k = 0; k < body.size();) chars.push_back(next_char(body, k));
                for (std::size_t k = 0; k < chars.size(); ++k) {
                    if (k + 2 < chars.size() && chars[k + 1] == U'-') {
                        set.ranges.emplace_back(chars[k], chars[k + 2]);
                        k += 2;
                    } else {
                        set.ranges.emplace_back(chars[k], chars[k]);
                    }
                }
                comp.tokens.push_back(std::move(set));
                i = close + 1;
            } else {
                comp.tokens.push_back({GlobToken::Kind::Char, next_char(part, i)});
            }
        }
        out.push_back(std::move(comp));
    }
    return out;
}

bool token_matches(const GlobToken& t, char32_t c) {
    switch (t.kind) {
        case GlobToken::Kind::Char: return t.ch == c;
        case GlobToken::Kind::Any: return true;
        case GlobToken::Kind::Star: return false;
        case GlobToken::Kind::Set: {
            bool in = false;
            for (const auto& [lo, hi] : t.ranges) in = in || (lo <= c && c <= hi);
            return in != t.negated;
        }
    }
    return false;
}

// Whether one name matches a component's tokens. A leading "." is matched only by a literal ".".
bool component_matches(const std::vector<GlobToken>& tokens, std::string_view name, std::vector<char32_t>& chars) {
    chars.clear();
    for (std::size_t k = 0; k < name.size();) chars.push_back(next_char(name, k));
    if (!chars.empty() && chars[0] == U'.' &&
        (tokens.empty() || tokens[0].kind != GlobToken::Kind::Char || tokens[0].ch != U'.'))
        return false;
    // Classic matching with one backtrack point per star: linear in the pattern times the name.
    std::size_t p = 0, c = 0, star_p = std::string_view::npos, star_c = 0;
    while (c < chars.size()) {
        if (p < tokens.size() && tokens[p].kind == GlobToken::Kind::Star) {
            star_p = p++;
            star_c = c;
        } else if (p < tokens.size() && token_matches(tokens[p], chars[c])) {
            ++p, ++c;
        } else if (star_p != std::string_view::npos) {
            p = star_p + 1;
            c = ++star_c;
        } else {
            return false;
        }
    }
    while (p < tokens.size() && tokens[p].kind == GlobToken::Kind::Star) ++p;
    return p == tokens.size();
}

// The non-empty components of `path`, into `parts` (emptied first).
void split_components(std::string_view path, std::vector<std::string_view>& parts) {
    parts.clear();
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
}

// Buffers reused across the paths one glob tests.
struct GlobScratch {
    std::vector<std::string_view> names;
    std::vector<char> cells;
    std::vector<char32_t> chars;
};

// Whether the components of a path match the compiled pattern (`**` never enters a name that
// starts with ".").
bool path_matches(std::span<const GlobComponent> pattern, GlobScratch& scratch) {
    const std::vector<std::string_view>& names = scratch.names;
    const std::size_t k = pattern.size(), n = names.size();
    // ok(i, j): pattern[i..] matches names[j..]; one row of n + 1 cells per pattern component.
    std::vector<char>& cells = scratch.cells;
    cells.assign((k + 1) * (n + 1), 0);
    const auto ok = [&](std::size_t i, std::size_t j) -> char& { return cells[i * (n + 1) + j]; };
    ok(k, n) = 1;
    for (std::size_t i = k; i-- > 0;) {
        for (std::size_t j = n + 1; j-- > 0;) {
            if (pattern[i].recursive) {
                ok(i, j) = ok(i + 1, j) || (j < n && !names[j].starts_with('.') && ok(i, j + 1));
            } else {
                ok(i, j) = j < n && ok(i + 1, j + 1) && component_matches(pattern[i].tokens, names[j], scratch.chars);
            }
        }
    }
    return ok(0, 0);
}

// The leading components of a pattern that are plain ASCII text, joined by "/" ("" when the first
// is not), and the names themselves: a path can match only if its own leading components are
// exactly these.
struct LiteralLead {
    std::string text;
    std::vector<std::string> names;

    // Whether a name is a "." or ".." step.
    bool has_dot_step() const {
        return std::ranges::any_of(names, [](const std::string& n) { return n == "." || n == ".."; });
    }
};

LiteralLead literal_lead(const std::vector<GlobComponent>& pattern) {
    LiteralLead lead;
    for (const GlobComponent& comp : pattern) {
        if (comp.recursive || comp.tokens.empty()) break;
        std::string name;
        for (const GlobToken& t : comp.tokens) {
            if (t.kind != GlobToken::Kind::Char || t.ch >= 0x80) return lead;
            name += static_cast<char>(t.ch);
        }
        if (!lead.text.empty()) lead.text += '/';
        lead.text += name;
        lead.names.push_back(std::move(name));
    }
    return lead;
}

// Whether a tree entry answers the rest of a pattern: `names` are the path's components below
// where the walk started; a pattern ending in "/" names directories only.
bool glob_entry_matches(std::span<const GlobComponent> rest, std::string_view names, bool is_dir, bool dirs_only,
                        GlobScratch& scratch) {
    if (dirs_only && !is_dir) return false;
    split_components(names, scratch.names);
    return path_matches(rest, scratch);
}

// Adds an answer; those of a pattern ending in "/" end in "/" too.
void add_glob_answer(std::vector<std::string>& out, std::string answer, bool dirs_only) {
    if (dirs_only && !answer.ends_with('/')) answer += '/';
    out.push_back(std::move(answer));
}

// ---- the interface --------------------------------------------------------------------------------

class EngineVfs final : public PyVfs {
public:
    explicit EngineVfs(RuntimeContext& ctx) : ctx_(ctx) {}

    std::string getcwd() override { return cwd(); }

    PyStatus chdir(std::string_view path) override {
        Machine& m = machine();
        auto resolved = m.vfs.resolve_symlinks(path_join_normalize(cwd(), path), true);
        if (!resolved) return os_fail(std::move(resolved.error()));
        auto node = m.node_at("/", *resolved, true);
        if (!node) return os_fail(std::move(node.error()));
        if (!node->is_dir()) return fail(PyError::exception("NotADirectoryError", fmt::format("Not a directory: {}", path)));
        ProcessState& p = m.states.active_mut();
        p.cwd = *resolved;
        p.store_variable("PWD", std::move(*resolved));
        return {};
    }

    PyResult<std::string> read_text(std::string_view path) override { return vfs_read_text(machine(), path); }

    PyResult<std::string> read_bytes(std::string_view path) override {
        Machine& m = machine();
        const std::string base = cwd();
        auto size = m.file_size_at(base, path);
        if (!size) return fail(vfs_error_to_os_error(std::move(size.error())));
        if (*size > kPyVfsReadLimit) return fail(PyError::resource("binary file exceeds the 4 MiB limit"));
        TRY_DO(charge(*size, *size));
        auto bytes = m.read_file_limited(base, path, kPyVfsReadLimit);
        if (!bytes) return fail(vfs_error_to_os_error(std::move(bytes.error())));
        return std::move(*bytes);
    }

    PyStatus write_text(std::string_view path, std::string_view text) override { return write_whole(path, text); }
    PyStatus write_bytes(std::string_view path, std::string_view bytes) override { return write_whole(path, bytes); }

    PyResult<std::uint64_t> append_text(std::string_view path, std::string_view text) override {
        return append(path, text);
    }
    PyResult<std::uint64_t> append_bytes(std::string_view path, std::string_view bytes) override {
        return append(path, bytes);
    }

    PyStatus remove_file(std::string_view path) override {
        // The machine's removal keeps a file that is still open readable through its descriptions.
        if (auto r = machine().remove_path(cwd(), path); !r) return syscall_fail(r.error());
        return {};
    }

    PyStatus remove_tree(std::string_view path) override {
        Machine& m = machine();
        const std::string joined = path_join_normalize(cwd(), path);
        if (auto r = Vfs::check_protected_path(joined); !r) return os_fail(std::move(r.error()));
        auto resolved = m.vfs.resolve_symlinks(joined, false);
        if (!resolved) return os_fail(std::move(resolved.error()));
        if (!m.vfs.node(*resolved)) return os_fail(VfsError::not_found(*resolved));
        if (*resolved == "/") return os_fail(VfsError::invalid(path));
        m.sync_vfs_clock();
        std::vector<std::string> entries = m.vfs.descendants(*resolved);
        TRY_DO(python_charge_cpu(m, sat_mul(entries.size(), kTreeNodeMoveWork)));
        // Deepest first: in key order every entry comes before the entries below it.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            const VfsNode* node = m.vfs.node(*it);
            if (!node) continue;
            if (node->is_dir()) {
                if (auto r = m.vfs.remove_dir("/", *it); !r) return os_fail(std::move(r.error()));
            } else if (auto r = m.remove_path("/", *it); !r) {
                return syscall_fail(r.error());
            }
        }
        return {};
    }

    PyStatus rename(std::string_view from, std::string_view to) override {
        Machine& m = machine();
        const std::string base = cwd();
        if (auto r = m.rename_replacing(base, from, to, [&] { return m.rename_path(base, from, to); }); !r)
            return syscall_fail(r.error());
        return {};
    }

    bool exists(std::string_view path) override { return machine().vfs.lookup(cwd(), path, true).has_value(); }
    bool is_file(std::string_view path) override { return machine().vfs.is_file_at(cwd(), path); }
    bool is_dir(std::string_view path) override { return machine().vfs.is_dir_at(cwd(), path); }
    bool is_symlink(std::string_view path) override {
        const Machine& m = machine();
        // A tree without links leaves only the pseudo filesystem's to find.
        if (!m.vfs.has_symlinks()) {
            std::string buffer;
            if (!PseudoFs::covers(path_join_normal_view(cwd(), path, buffer))) return false;
        }
        // The kind alone: no copy of the node.
        auto kind = m.kind_at(cwd(), path, false);
        return kind && *kind == VfsNodeKind::Symlink;
    }

    PyResult<std::vector<std::string>> list_dir(std::string_view path) override {
        auto names = machine().list_dir_names(cwd(), path);
        if (!names) return fail(vfs_error_to_os_error(std::move(names.error())));
        TRY_DO(charge(sat_mul(names->size(), kEntryMemory), names->size()));
        return std::move(*names);
    }

    PyResult<VfsStat> stat(std::string_view path, bool follow_symlinks) override {
        auto found = machine().find_node(cwd(), path, follow_symlinks);
        if (!found) return fail(vfs_error_to_os_error(std::move(found.error())));
        const VfsNode& n = found->get();
        VfsStat s{0, n.mtime_ms, n.mode, static_cast<std::uint8_t>(n.kind())};
        if (const Bytes* d = n.data()) s.size = d->size();
        if (const std::string* t = n.link_target()) s.size = t->size();
        return s;
    }

    PyStatus mkdir(std::string_view path, bool parents, bool exist_ok) override {
        Machine& m = machine();
        const std::string base = cwd();
        if (exist_ok && m.vfs.is_dir_at(base, path)) return {};
        if (parents) {
            if (exists(path)) return os_fail(VfsError::exists(path));
            // Each missing parent is a path of its own: resolving them is paid as the kernel's
            // calls pay a path (nothing for short ones).
            TRY_DO(python_charge_cpu(m, path_resolution_work(base, path)));
            m.sync_vfs_clock();
            return unit_result(m.vfs.create_dir_all(base, path), path);
        }
        m.sync_vfs_clock();
        return unit_result(m.vfs.mkdir(base, path), path);
    }

    PyStatus rmdir(std::string_view path) override {
        machine().sync_vfs_clock();
        return vfs_unit_result_into_py(machine().vfs.remove_dir(cwd(), path));
    }

    PyStatus chmod(std::string_view path, std::uint32_t mode) override {
        machine().sync_vfs_clock();
        return vfs_unit_result_into_py(machine().vfs.chmod(cwd(), path, mode & 07777));
    }

    PyStatus symlink(std::string_view target, std::string_view link_path) override {
        machine().sync_vfs_clock();
        return unit_result(machine().vfs.symlink(cwd(), target, link_path));
    }

    PyResult<std::string> readlink(std::string_view path) override {
        return vfs_result_into_py(machine().read_link(cwd(), path));
    }

    PyStatus utime(std::string_view path) override {
        Machine& m = machine();
        const std::string base = cwd();
        m.sync_vfs_clock();
        // Only an existing node gets the time: utime never creates a file.
        auto node = m.vfs.lookup(base, path, false);
        if (!node) return os_fail(std::move(node.error()));
        const std::uint64_t ns = m.vfs.now_ns();
        return vfs_unit_result_into_py(m.vfs.set_times(base, path, ns / 1000000, std::uint32_t(ns % 1000000)));
    }

    std::pair<std::uint64_t, std::uint64_t> disk_usage() override {
        return {machine().vfs.used(), machine().vfs.capacity()};
    }

    PyResult<std::vector<std::string>> glob(std::string_view pattern) override {
        Machine& m = machine();
        const bool relative = !pattern.starts_with('/');
        const bool dirs_only = pattern.ends_with('/');
        std::string prefix;
        if (relative) {
            prefix = cwd();
            if (prefix != "/") prefix += '/';
        }
        // The working directory is matched as it is, not as a pattern.
        auto compiled = compile_glob(pattern);
        if (!compiled)
            return fail(PyError::value_error(fmt::format("invalid glob pattern: {}", compiled.error())));
        const std::uint64_t entries = m.vfs.tree().size();
        TRY_DO(charge(sat_mul(entries, kEntryMemory), entries));
        std::vector<std::string> out;
        // Only the paths below the pattern's literal leading components can match: the walk
        // covers their range of the sorted tree, in the same order.
        const Vfs::Tree& tree = m.vfs.tree();
        const LiteralLead literal = literal_lead(*compiled);
        if (literal.has_dot_step() || leads_through_link(literal.text, relative))
            return glob_through_steps(*compiled, literal, relative, dirs_only);
        std::string lead = relative ? prefix : std::string("/");
        lead += literal.text;
        auto it = literal.text.empty() ? tree.begin() : tree.lower_bound(lead);
        // The walk's range matches the literal components: only the rest of the pattern is tried,
        // on the rest of each path.
        const std::span<const GlobComponent> unmatched = std::span(*compiled).subspan(literal.names.size());
        GlobScratch scratch;
        for (; it != tree.end(); ++it) {
            const auto& [path, node] = *it;
            if (!literal.text.empty()) {
                if (!path.starts_with(lead)) break;
                if (path.size() > lead.size() && path[lead.size()] != '/') continue;
            }
            std::string_view rest = path;
            if (relative) {
                if (!rest.starts_with(prefix) || rest.size() == prefix.size()) continue;
                rest.remove_prefix(prefix.size());
            }
            const std::string_view names = literal.text.empty() ? rest : std::string_view(path).substr(lead.size());
            if (glob_entry_matches(unmatched, names, names_dir(path, node, dirs_only), dirs_only, scratch))
                add_glob_answer(out, std::string(rest), dirs_only);
        }
        return out;
    }

    // Whether a tree entry is a directory to a pattern ending in "/": as for a path written with a
    // trailing slash, a link counts when it leads to a directory.
    bool names_dir(std::string_view path, const VfsNode& node, bool dirs_only) {
        if (node.is_dir()) return true;
        return dirs_only && node.is_symlink() && machine().vfs.is_dir_at("/", path);
    }

    // Whether the directory a pattern's literal leading names lead to is reached through a link:
    // the tree holds what lies below it under the link's target.
    bool leads_through_link(std::string_view lead, bool relative) {
        Machine& m = machine();
        if (lead.empty() || !m.vfs.has_symlinks()) return false;
        const std::string lexical = path_join_normalize(relative ? cwd() : std::string("/"), lead);
        auto real = m.vfs.resolve_symlinks(lexical, true);
        return real && *real != lexical;
    }

    // A glob whose leading names step through "." or "..", or through a link: the walk covers
    // the directory they lead to, as a path walks them (each ".." must leave a directory, and
    // leaves the one a link led to), and the answers keep the names as the pattern wrote them
    // ("./a/*" answers "./a/x").
    std::vector<std::string> glob_through_steps(std::span<const GlobComponent> pattern, const LiteralLead& literal,
                                                bool relative, bool dirs_only) {
        Machine& m = machine();
        std::vector<std::string> out;
        std::string at = relative ? cwd() : std::string("/");
        for (const std::string& name : literal.names) {
            if (name == ".." && !m.vfs.is_dir_at("/", at)) return out;
            at = path_join_normalize(at, name);
            // Kept free of links, so that a ".." leaves the directory a link led to.
            if (name != "." && name != "..")
                if (auto real = m.vfs.resolve_symlinks(at, true)) at = std::move(*real);
        }
        const std::string written = (relative ? "" : "/") + literal.text;
        const std::span<const GlobComponent> unmatched = pattern.subspan(literal.names.size());
        GlobScratch scratch;
        for (auto it = m.vfs.tree().lower_bound(at); it != m.vfs.tree().end(); ++it) {
            const auto& [path, node] = *it;
            if (!path.starts_with(at)) break;
            // What follows the directory, from its "/" on ("" for the directory itself).
            std::string_view tail = std::string_view(path).substr(at == "/" ? 0 : at.size());
            if (at == "/" && path == "/") tail = {};
            if (!tail.empty() && tail[0] != '/') continue;
            if (glob_entry_matches(unmatched, tail, names_dir(path, node, dirs_only), dirs_only, scratch))
                add_glob_answer(out, written + std::string(tail), dirs_only);
        }
        return out;
    }

    PyResult<std::pair<std::string, std::uint64_t>> open_file(std::string_view path, char mode) override {
        Machine& m = machine();
        const auto named = [&](VfsError e) {
            e.path = std::string(path);
            return fail(to_py_error(std::move(e)));
        };
        const std::string joined = path_join_normalize(cwd(), path);
        auto resolved = m.vfs.resolve_symlinks(joined, true);
        if (!resolved) return named(std::move(resolved.error()));
        std::string target = std::move(*resolved);
        if (target == "/dev/null") return std::pair{std::move(target), std::uint64_t(0)};
        // "name/" asks for a directory: no file is opened or made under it.
        if (path_names_directory(path)) {
            const VfsNode* at = m.vfs.node(target);
            if (at && !at->is_dir()) return named(VfsError::not_a_dir(path));
            if (!at && mode != 'r') return named(VfsError::is_a_dir(path));
        }
        if (mode == 'r') {
            auto node = m.node_at("/", target, true);
            if (!node) return named(std::move(node.error()));
            if (node->is_dir()) return named(VfsError::is_a_dir(path));
            const Bytes* data = node->data();
            return std::pair{std::move(target), std::uint64_t(data ? data->size() : 0)};
        }
        if (!Vfs::check_protected_path(target)) return named(VfsError::read_only(path));
        const std::size_t slash = target.rfind('/');
        const std::string parent = slash == 0 || slash == std::string::npos ? "/" : target.substr(0, slash);
        if (!m.vfs.is_dir_at("/", parent)) return named(VfsError::not_found(path));
        const VfsNode* node = m.vfs.node(target);
        if (node && node->is_dir()) return named(VfsError::is_a_dir(path));
        if (mode == 'x' && (node || m.vfs.entry_exists(joined))) return named(VfsError::exists(path));
        if (mode == 'a' && node && node->is_file()) return std::pair{std::move(target), std::uint64_t(node->data()->size())};
        // A new file, or an existing one emptied.
        m.sync_vfs_clock();
        if (auto r = m.vfs.write_file(target, Bytes(), kPyVfsFileMode); !r) return named(std::move(r.error()));
        return std::pair{std::move(target), std::uint64_t(0)};
    }

    PyResult<std::string> read_range(std::string_view path, std::uint64_t offset, std::uint64_t count) override {
        Machine& m = machine();
        const std::string base = cwd();
        const std::string joined = path_join_normalize(base, path);
        if (!Vfs::check_protected_path(joined)) {
            // The pseudo files of /proc and /dev are rendered whole (they are small).
            auto bytes = m.read_file_limited(base, path, kPyVfsReadLimit);
            if (!bytes) return fail(to_py_error(std::move(bytes.error())));
            const std::uint64_t from = std::min<std::uint64_t>(offset, bytes->size());
            const std::uint64_t n = std::min<std::uint64_t>(count, bytes->size() - from);
            TRY_DO(charge(n, n));
            return std::string(bytes->substr(from, n));
        }
        auto size = m.vfs.file_size_at("/", joined);
        if (!size) return fail(to_py_error(std::move(size.error())));
        const std::uint64_t from = std::min(offset, *size);
        const std::uint64_t n = std::min(count, *size - from);
        TRY_DO(charge(n, n));
        auto bytes = m.vfs.read_file_range(joined, from, n);
        if (!bytes) return fail(to_py_error(std::move(bytes.error())));
        return std::string(std::move(*bytes));
    }

    PyResult<std::uint64_t> write_range(std::string_view path, std::uint64_t offset, std::string_view data) override {
        TRY_DO(charge(data.size(), data.size()));
        Machine& m = machine();
        const std::string base = cwd();
        m.sync_vfs_clock();
        auto target = m.vfs.resolve_parent(base, path);
        if (!target) return fail(to_py_error(std::move(target.error())));
        const VfsNode* node = m.vfs.node(*target);
        if (!node) return fail(to_py_error(VfsError::not_found(path)));
        if (node->is_dir()) return fail(to_py_error(VfsError::is_a_dir(path)));
        TRY_DO(unit_result(m.vfs.write_file_range(*target, offset, data), path));
        return vfs_result_into_py(m.vfs.file_size_at("/", *target));
    }

private:
    Machine& machine() { return ctx_.machine; }
    const std::string& cwd() { return ctx_.machine.states.active().cwd; }

    // Memory first, then work; a refusal leaves nothing done. The memory is the transfer's own
    // buffer: it is given back when the native call ends (what stays in Python is charged by the
    // heap), so a program that reads a file again and again does not run out of memory.
    PyStatus charge(std::uint64_t memory, std::uint64_t work) {
        TRY_DO(python_charge_memory(machine(), memory));
        ctx_.heap.record_native_charge(memory);
        return python_charge_cpu(machine(), work);
    }

    PyStatus write_whole(std::string_view path, std::string_view data) {
        TRY_DO(charge(data.size(), data.size()));
        Machine& m = machine();
        const std::string target = path_join_normalize(cwd(), path);
        m.sync_vfs_clock();
        return unit_result(m.vfs.write_file(target, Bytes(data), kPyVfsFileMode), path);
    }

    PyResult<std::uint64_t> append(std::string_view path, std::string_view data) {
        TRY_DO(charge(data.size(), data.size()));
        Machine& m = machine();
        const std::string base = cwd();
        m.sync_vfs_clock();
        auto target = m.vfs.resolve_parent(base, path);
        if (!target) return fail(to_py_error(std::move(target.error())));
        TRY_DO(unit_result(m.vfs.lookup_dir(*target)));
        const VfsNode* node = m.vfs.node(*target);
        if (node && node->is_symlink()) {
            // Appending through a link appends to its target (created when the link dangles), as
            // every Unix does; the link itself stays.
            auto followed = m.vfs.resolve_symlinks(*target, true);
            if (!followed) return fail(to_py_error(std::move(followed.error())));
            target = m.vfs.resolve_parent("/", *followed);
            if (!target) return fail(to_py_error(std::move(target.error())));
            TRY_DO(unit_result(m.vfs.lookup_dir(*target)));
            node = m.vfs.node(*target);
        }
        if (node && node->is_dir()) return fail(to_py_error(VfsError::is_a_dir(path)));
        if (node && node->is_file()) {
            TRY_DO(unit_result(m.vfs.write_file_range(*target, node->data()->size(), data), path));
        } else {
            // A new file, or a program replaced by a file holding only the data.
            TRY_DO(unit_result(m.vfs.write_file_mode("/", *target, Bytes(data), kPyVfsFileMode), path));
        }
        return vfs_result_into_py(m.vfs.file_size_at(base, path));
    }

    RuntimeContext& ctx_;
};

}  // namespace

std::unique_ptr<PyVfs> make_engine_vfs(RuntimeContext& ctx) { return std::make_unique<EngineVfs>(ctx); }

PyVfs* make_engine_vfs_at(RuntimeContext& ctx, void* storage) {
    static_assert(sizeof(EngineVfs) <= kEngineVfsBytes && alignof(EngineVfs) <= alignof(void*));
    return ::new (storage) EngineVfs(ctx);
}

}  // namespace tw::py
