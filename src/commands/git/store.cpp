/*
 * Keeps a repository's state in files below `.git`, reached through Syscalls, and reads it back.
 * Commits, the index and a scan of the work tree all become a GitTree, a map from path to entry,
 * so callers can compare them directly. A revision is resolved through HEAD, refs, reflog or id
 * prefix to a commit id, which names the commit's text and tree files. Readers usually return
 * nothing for missing or malformed data, while the "or_fatal" forms add a message and an exit
 * status. Large reads are charged to the CPU budget, so a refusal can look like a bad file until
 * git_cpu_exhausted is asked.
 */
#include "commands/git/store.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "base/sat.h"
#include "base/utf8.h"
#include "commands/util/text.h"
#include "kernel/syscall_error.h"
#include "kernel/syscalls.h"
#include "kernel/vfs_path.h"

namespace tw {

namespace {

// One file more than this makes the scan fail. A cut-off tree would be worse, since the files left
// out would look deleted.
constexpr std::size_t kMaxScanFiles = 100000;
constexpr std::size_t kMaxIgnoreFiles = 64;
constexpr std::size_t kMaxIgnoreRules = 1024;
constexpr std::uint64_t kMaxIgnoreFileBytes = 65536;
constexpr std::uint64_t kMaxConfigBytes = 262144;
constexpr std::size_t kMaxConfigKeys = 256;
// The oldest entries are dropped beyond this number.
constexpr std::size_t kMaxReflogEntries = 1000;
// Bounds the steps of a single "~N", each of which reads a commit file.
constexpr std::size_t kMaxWalk = 10000;
// Parsing a tree text (or the scan's cache) costs one CPU unit per this many bytes.
constexpr std::uint64_t kTreeTextBytesPerUnit = 2;

// Stays at the maximum where a plain sum would wrap to a small number, so a huge cost cannot pass
// as a cheap one when it is charged.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked is_hex first: a character outside 0-9 and a-f is computed as if it
// were an upper-case digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Changes A to Z alone, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::uint64_t memory_limit(Syscalls& sys) { return sys.limits().memory; }

// Folds each kind of failure into "absent"; a caller that needs the reason must ask Syscalls
// itself.
std::optional<Bytes> read_limited(Syscalls& sys, std::string_view path, std::uint64_t limit) {
    auto bytes = sys.read_file("/", path, limit);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// A directory that cannot be walked, for one because it does not exist, gives an empty listing, so
// callers need no separate check.
std::vector<std::string> walk(Syscalls& sys, std::string_view dir) {
    auto listing = sys.walk_tree("/", dir);
    if (!listing) return {};
    return std::move(*listing);
}

}  // namespace

// ---- file kinds ----

GitFileKind fs_file_kind(Syscalls& sys, std::string_view path) {
    auto st = sys.stat("/", path, true);
    if (!st) return GitFileKind::Missing;
    if (st->file_type == 1) return GitFileKind::Directory;
    // A built-in program exists but is not a regular file with stored content, so it falls through
    // to Other. fs_path_exists is true for it and fs_is_regular_file is false.
    if (st->file_type == 0 && !st->is_native) return GitFileKind::Regular;
    return GitFileKind::Other;
}

bool fs_is_directory(Syscalls& sys, std::string_view path) { return fs_file_kind(sys, path) == GitFileKind::Directory; }

bool fs_is_regular_file(Syscalls& sys, std::string_view path) { return fs_file_kind(sys, path) == GitFileKind::Regular; }

bool fs_path_exists(Syscalls& sys, std::string_view path) { return fs_file_kind(sys, path) != GitFileKind::Missing; }

// A path that cannot be examined gets the ordinary mode 0644 of a new file.
std::uint32_t git_file_mode_or_default(Syscalls& sys, std::string_view path) {
    auto st = sys.stat("/", path, false);
    return st ? st->mode : 0644;
}

// ---- object ids and store files ----

namespace {

// The digest fetched once: a lookup by name on every hash costs more than hashing a small file.
const EVP_MD* sha1_digest() {
    // A function-local static is initialised once, even with several threads calling, and the
    // digest is kept until the process ends.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

}  // namespace

// Hashes the bytes as they are, with no object header, unlike sha1_with_header. The 20-byte digest
// becomes 40 lower-case characters, the length the id checks elsewhere expect.
std::string git_sha1_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha1_digest(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits come first, so the byte 0x3f is written "3f".
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

namespace {
// Puts Git's object header before the content: for "hello" the digest covers "blob 5", a zero byte
// and the five letters. Feeding header and content in two updates avoids joining them in a second
// buffer as large as the file.
std::string sha1_with_header(std::string_view kind, std::string_view content) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string header = fmt::format("{} {}", kind, content.size());
    header.push_back('\0');
    EVP_DigestInit_ex(ctx, sha1_digest(), nullptr);
    EVP_DigestUpdate(ctx, header.data(), header.size());
    EVP_DigestUpdate(ctx, content.data(), content.size());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest.data(), &length);
    EVP_MD_CTX_free(ctx);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}
}  // namespace

std::string git_blob_id(std::string_view content) { return sha1_with_header("blob", content); }

// An id shorter than seven characters comes back whole. Whether the short form is unique in the
// store is not checked.
std::string git_abbrev_id(std::string_view id) { return std::string(id.substr(0, 7)); }

// The root directory already ends in a slash, so it needs its own case to avoid "//name".
std::string path_join(std::string_view dir, std::string_view name) {
    if (dir == "/") return fmt::format("/{}", name);
    return fmt::format("{}/{}", dir, name);
}

std::string git_path(std::string_view root, std::string_view name) {
    return path_join(root, fmt::format(".git/{}", name));
}

// The process's memory limit is also the size limit of the read. Missing and unreadable files give
// the same empty result.
std::optional<Bytes> git_read_file(Syscalls& sys, std::string_view path) {
    return read_limited(sys, path, memory_limit(sys));
}

// The result is the error text, and nothing means success, so `if (auto e = ...)` at the callers
// is the failure branch.
std::optional<std::string> git_write_file(Syscalls& sys, std::string_view path, Bytes bytes) {
    auto written = sys.write_file("/", path, std::move(bytes), 0644);
    if (!written) return error_text(written.error());
    return std::nullopt;
}

// A link is reported as one even if its executable flag were set, since that test comes first.
std::string git_entry_mode(const TreeEntry& entry) {
    if (entry.symlink) return "120000";
    if (entry.executable) return "100755";
    return "100644";
}

// Each line is the path in hex, a tab, the id, and a mode when the entry is a link or executable.
// Hex keeps tabs and newlines in a path from breaking the format: "a.c" becomes "612e63". The
// map's order makes equal trees give equal text, which the commit and tree ids rely on because
// they hash it.
std::string git_format_tree(const GitTree& tree) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const auto& [path, entry] : tree) {
        for (unsigned char c : path) {
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
        out.push_back('\t');
        out += entry.id;
        if (entry.symlink) out += "\t120000";
        else if (entry.executable) out += "\t100755";
        out.push_back('\n');
    }
    return out;
}

// The inverse of git_format_tree, and strict: one bad line rejects the whole text, so a damaged
// index is not taken for a smaller one. Empty text is a valid empty tree.
std::optional<GitTree> git_parse_tree(std::string_view bytes) {
    // The text is ASCII when well formed; other bytes are read as their replacement characters.
    std::string lossy;
    std::string_view text = bytes;
    // The copy is made just for invalid input; otherwise the lines are cut straight from the
    // caller's bytes. `lossy` is declared outside this block because `text` may point into it
    // until the loop ends.
    if (!utf8_valid(bytes)) {
        lossy = utf8_lossy(bytes);
        text = lossy;
    }
    GitTree tree;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        // Without a newline `nl` is npos, and substr then takes the rest, so the last line need
        // not end in one.
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::size_t tab = line.find('\t');
        // A blank line has no tab either and therefore rejects the text.
        if (tab == std::string_view::npos) return std::nullopt;
        std::string_view field = line.substr(0, tab);
        if (field.empty() || field.size() % 2 != 0) return std::nullopt;
        std::string path;
        path.reserve(field.size() / 2);
        for (std::size_t i = 0; i < field.size(); i += 2) {
            if (!is_hex(field[i]) || !is_hex(field[i + 1])) return std::nullopt;
            // Two hex digits make one byte: "61" is 6 * 16 + 1 = 97, the letter a.
            path.push_back(static_cast<char>(hex_value(field[i]) * 16 + hex_value(field[i + 1])));
        }
        if (!utf8_valid(path)) return std::nullopt;
        std::string_view rest = line.substr(tab + 1);
        std::string_view mode = "100644";
        std::size_t tab2 = rest.find('\t');
        std::string_view id = rest.substr(0, tab2);
        // A line without a mode is a plain file. Mode text other than 100755 and 120000 sets
        // neither flag, so it reads as a plain file too.
        if (tab2 != std::string_view::npos) mode = rest.substr(tab2 + 1);
        if (id.size() != 40 || !std::all_of(id.begin(), id.end(), is_hex)) return std::nullopt;
        // Written in path order, so each entry goes at the end; a repeated path keeps the last.
        auto it = tree.try_emplace(tree.end(), std::move(path));
        it->second = TreeEntry{std::string(id), mode == "100755", mode == "120000"};
    }
    return tree;
}

// The hash is taken over this store's own text form and not over Git's binary tree format, so
// these ids are comparable only with ids made the same way.
std::string git_tree_object_id(const GitTree& tree) { return sha1_with_header("tree", git_format_tree(tree)); }

// The first blank line ends the header and later ones belong to the message. Header lines other
// than parent and author are passed over; a text without a blank line, or with a malformed author
// line, is rejected.
std::optional<GitCommit> git_parse_commit(std::string_view bytes) {
    std::string text = utf8_lossy(bytes);
    std::size_t split = text.find("\n\n");
    if (split == std::string::npos) return std::nullopt;
    GitCommit commit;
    commit.message = text.substr(split + 2);
    std::string_view header = std::string_view(text).substr(0, split);
    for (std::string_view line : split_lines(header)) {
        if (line.starts_with("parent ")) {
            commit.parents.emplace_back(trim(line.substr(7)));
        } else if (line.starts_with("author ")) {
            std::string_view rest = line.substr(7);
            // Searches from the right, so a name that itself contains " <" is kept whole. For "N
            // <E> 1700 +0000" the name is "N", the tail starts at "E", and 1700 is the time.
            std::size_t lt = rest.rfind(" <");
            if (lt == std::string_view::npos) return std::nullopt;
            commit.author_name = std::string(rest.substr(0, lt));
            std::string_view tail = rest.substr(lt + 2);
            std::size_t gt = tail.find("> ");
            if (gt == std::string_view::npos) return std::nullopt;
            commit.author_email = std::string(tail.substr(0, gt));
            std::string_view words = trim(tail.substr(gt + 2));
            // With a single word find_first_of gives npos, and the min turns that into the whole
            // length. The time zone after the first space is ignored.
            std::string_view word = words.substr(0, std::min(words.size(), words.find_first_of(" \t")));
            std::int64_t t = 0;
            auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), t);
            // The number must fill the whole word. A time like "17x" becomes 0, and the commit is
            // still accepted.
            commit.time = (ec == std::errc{} && ptr == word.data() + word.size()) ? t : 0;
        }
    }
    return commit;
}

std::optional<GitCommit> git_read_commit(Syscalls& sys, std::string_view root, std::string_view id) {
    auto bytes = git_read_file(sys, git_path(root, fmt::format("commits/{}.commit", id)));
    if (!bytes) return std::nullopt;
    return git_parse_commit(*bytes);
}

// Nothing comes back for a missing file, a malformed one and a refused CPU charge alike.
// git_commit_tree_or_fatal tells the refusal from the others.
std::optional<GitTree> git_read_commit_tree(Syscalls& sys, std::string_view root, std::string_view id) {
    auto bytes = git_read_file(sys, git_path(root, fmt::format("commits/{}.tree", id)));
    // Parsing costs in proportion to the text.
    if (!bytes || !sys.charge_cpu(bytes->size() / kTreeTextBytesPerUnit)) return std::nullopt;
    return git_parse_tree(*bytes);
}

Result<Bytes, GitObjectError> git_read_object_checked(Syscalls& sys, std::string_view root, std::string_view id) {
    auto bytes = git_read_file(sys, git_path(root, fmt::format("objects/{}", id)));
    if (!bytes) return std::unexpected(GitObjectError::Missing);
    // The file name is the hash of the content, so hashing the bytes again finds an object that
    // was cut short or altered on disk.
    if (git_blob_id(*bytes) != id) return std::unexpected(GitObjectError::Corrupt);
    return std::move(*bytes);
}

// For callers that treat a corrupt object like a missing one; git_read_object_checked keeps the
// two apart.
std::optional<Bytes> git_read_object(Syscalls& sys, std::string_view root, std::string_view id) {
    auto bytes = git_read_object_checked(sys, root, id);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::string git_object_error_text(GitObjectError error, std::string_view id) {
    if (error == GitObjectError::Corrupt) return fmt::format("loose object {} is corrupt", id);
    return fmt::format("missing blob {}", id);
}

// Stores a commit and returns its id without moving HEAD or a branch; git_update_head does that.
// The id covers the tree text, parents, author, time and message, so the same input gives the same
// id and the same two files.
Result<std::string, std::string> git_create_commit(Syscalls& sys, std::string_view root, const NewCommit& commit,
                                                   const GitTree& tree) {
    std::string tree_text = git_format_tree(tree);
    std::string header;
    for (const std::string& p : commit.parents) header += fmt::format("parent {}\n", p);
    // The second newline makes the blank line at which git_parse_commit splits header from
    // message. The time is written in UTC.
    header += fmt::format("author {} <{}> {} +0000\n\n", commit.author_name, commit.author_email, commit.time);
    header += commit.message;
    std::string id = git_sha1_hex(fmt::format("tree {}\n{}", git_sha1_hex(tree_text), header));
    // The tree goes first. Commits are looked up by their `.commit` file, so a failure between the
    // two writes leaves no commit that can be found without its tree.
    if (auto e = git_write_file(sys, git_path(root, fmt::format("commits/{}.tree", id)), std::move(tree_text)))
        return std::unexpected(*e);
    if (auto e = git_write_file(sys, git_path(root, fmt::format("commits/{}.commit", id)), std::move(header)))
        return std::unexpected(*e);
    return id;
}

// An existing object is simply written again: the id is the hash of the content, so the bytes are
// the same.
Result<std::string, std::string> git_write_blob(Syscalls& sys, std::string_view root, std::string_view content) {
    std::string id = git_blob_id(content);
    if (auto e = git_write_file(sys, git_path(root, fmt::format("objects/{}", id)), Bytes(content)))
        return std::unexpected(*e);
    return id;
}

// The first line of the message, or an empty string for an empty message.
std::string git_commit_subject(std::string_view message) {
    auto lines = split_lines(message);
    return lines.empty() ? std::string() : std::string(lines.front());
}

bool git_content_is_binary(std::string_view bytes) {
    // The zero byte is searched for in the first 8000 bytes, while the UTF-8 check below covers
    // the whole content. Text in another encoding therefore counts as binary.
    if (bytes.substr(0, 8000).find('\0') != std::string_view::npos) return true;
    return utf8_lossy(bytes) != bytes;
}

// ---- HEAD, refs, reflog, revisions ----

std::optional<std::string> git_find_worktree(Syscalls& sys) {
    // Climbs from the current directory to "/", so a command works from a subdirectory and the
    // nearest repository wins.
    std::string dir = sys.getcwd();
    while (true) {
        // A store whose HEAD holds neither an object id nor a ref is not a repository.
        if (fs_is_directory(sys, path_join(dir, ".git"))) {
            auto head = git_read_file(sys, git_path(dir, "HEAD"));
            // A `.git` directory whose HEAD cannot be read is still accepted. Only a HEAD that
            // reads but holds invalid text sends the search further up.
            if (!head || git_ref_text_is_valid(utf8_lossy(*head))) return dir;
        }
        if (dir == "/") return std::nullopt;
        auto parent = vfs_parent_path(dir);
        dir = parent ? std::string(*parent) : std::string("/");
    }
}

namespace {

constexpr int kMaxSymrefDepth = 5;

// The trimmed text of a file below `.git`; absent when it is missing or empty.
std::optional<std::string> read_git_text(Syscalls& sys, std::string_view root, std::string_view name) {
    auto bytes = git_read_file(sys, git_path(root, name));
    if (!bytes) return std::nullopt;
    // trim returns a view into the temporary string, so the copy has to be made within this same
    // expression.
    std::string text(trim(utf8_lossy(*bytes)));
    if (text.empty()) return std::nullopt;
    return text;
}

bool is_full_id(std::string_view text) { return text.size() == 40 && std::all_of(text.begin(), text.end(), is_hex); }

// The target of a "ref: " line: a ref path that stays inside the store.
std::optional<std::string_view> symref_target(std::string_view text) {
    // The target must begin with "refs/" and hold no "..", so a crafted or damaged ref cannot lead
    // a read out of the store. The result is a view into the argument and lives no longer than it.
    if (!text.starts_with("ref:")) return std::nullopt;
    std::string_view target = trim(text.substr(4));
    if (!target.starts_with("refs/") || target.find("..") != std::string_view::npos) return std::nullopt;
    return target;
}

}  // namespace

// Checks the form alone: "ref: refs/heads/main" is valid before that branch has a commit, which a
// new repository needs.
bool git_ref_text_is_valid(std::string_view text) {
    text = trim(text);
    return is_full_id(text) || symref_target(text).has_value();
}

std::optional<std::string> git_read_ref_file(Syscalls& sys, std::string_view root, std::string_view name) {
    auto text = read_git_text(sys, root, name);
    // Follows refs that name other refs until one holds a full id. At most kMaxSymrefDepth texts
    // are examined, so two refs that point at each other end as absent instead of looping.
    for (int depth = 0; text && depth < kMaxSymrefDepth; ++depth) {
        if (is_full_id(*text)) return text;
        auto target = symref_target(*text);
        if (!target) return std::nullopt;
        // The target is a view into the old text, which stays in place until the call has returned
        // and its result is assigned.
        text = read_git_text(sys, root, *target);
    }
    return std::nullopt;
}

// Broken means the file has text that leads to no id. A missing or empty file is not broken, just
// not there yet.
bool git_ref_file_is_broken(Syscalls& sys, std::string_view root, std::string_view name) {
    return read_git_text(sys, root, name) && !git_read_ref_file(sys, root, name);
}

// Unlike read_git_text this returns an empty string for an empty HEAD, so absent here means the
// file could not be read.
std::optional<std::string> git_read_head(Syscalls& sys, std::string_view root) {
    auto bytes = git_read_file(sys, git_path(root, "HEAD"));
    if (!bytes) return std::nullopt;
    return std::string(trim(utf8_lossy(*bytes)));
}

// The ref path HEAD names, such as "refs/heads/main", or nothing when HEAD holds an id itself. The
// ref need not exist.
std::optional<std::string> git_head_symref(Syscalls& sys, std::string_view root) {
    auto head = git_read_head(sys, root);
    if (!head || !head->starts_with("ref: ")) return std::nullopt;
    return head->substr(5);
}

// Removes the 11 characters of "refs/heads/", and slashes after that belong to the name:
// "refs/heads/fix/a" is the branch "fix/a". A branch without commits has a name here as well.
std::optional<std::string> git_current_branch(Syscalls& sys, std::string_view root) {
    auto ref = git_head_symref(sys, root);
    if (!ref || !ref->starts_with("refs/heads/")) return std::nullopt;
    return ref->substr(11);
}

// Nothing comes back while the branch has no commit, and stash_push uses that to detect a
// repository without an initial commit.
std::optional<std::string> git_resolve_head(Syscalls& sys, std::string_view root) {
    auto head = git_read_head(sys, root);
    if (!head) return std::nullopt;
    if (head->starts_with("ref: ")) return git_read_ref_file(sys, root, head->substr(5));
    if (!is_full_id(*head)) return std::nullopt;
    return head;
}

// Separates a damaged branch from a new one. An id without a readable commit is broken, and so is
// a ref file whose text leads to no such commit; a missing or empty ref file is a branch without
// commits and is not.
bool git_head_branch_is_broken(Syscalls& sys, std::string_view root) {
    auto head = git_read_head(sys, root);
    if (!head) return false;
    if (!head->starts_with("ref: ")) return is_full_id(*head) && !git_read_commit(sys, root, *head);
    const std::string ref = head->substr(5);
    if (!read_git_text(sys, root, ref)) return false;  // a branch yet to be born
    auto id = git_read_ref_file(sys, root, ref);
    return !id || !git_read_commit(sys, root, *id);
}

// Falls back to an empty tree when HEAD has no commit, so in a new repository each file compares
// as added. A commit whose tree cannot be read gives the same result, so callers that must tell
// the cases apart use git_commit_tree_or_fatal.
GitTree git_head_tree(Syscalls& sys, std::string_view root) {
    auto id = git_resolve_head(sys, root);
    if (!id) return {};
    auto tree = git_read_commit_tree(sys, root, *id);
    return tree ? std::move(*tree) : GitTree{};
}

std::optional<std::string> git_write_ref(Syscalls& sys, std::string_view root, std::string_view name,
                                         std::string_view id) {
    return git_write_file(sys, git_path(root, name), fmt::format("{}\n", id));
}

std::optional<std::string> git_update_head(Syscalls& sys, std::string_view root, std::string_view id,
                                           std::string_view message) {
    // The old id has to be read before the write replaces it, because the reflog line records
    // both.
    auto old = git_resolve_head(sys, root);
    auto target = git_head_symref(sys, root);
    // On a branch the branch file moves and HEAD keeps naming it; when detached, HEAD itself takes
    // the new id. The reflog is written only after this succeeded, and a failure there is not
    // reported.
    if (auto e = git_write_ref(sys, root, target ? *target : std::string("HEAD"), id)) return e;
    git_reflog_append(sys, root, old, id, message);
    return std::nullopt;
}

// Lines are old id, new id and message, separated by tabs, oldest first as in the file. A line
// without a tab is skipped, and one without a second tab gets an empty message.
std::vector<ReflogEntry> git_reflog_parse(std::string_view text) {
    std::string decoded = utf8_lossy(text);
    std::vector<ReflogEntry> entries;
    for (std::string_view line : split_lines(decoded)) {
        std::size_t t1 = line.find('\t');
        if (t1 == std::string_view::npos) continue;
        std::string_view rest = line.substr(t1 + 1);
        std::size_t t2 = rest.find('\t');
        ReflogEntry e{std::string(line.substr(0, t1)), std::string(rest.substr(0, t2)), {}};
        if (t2 != std::string_view::npos) e.message = std::string(rest.substr(t2 + 1));
        entries.push_back(std::move(e));
    }
    return entries;
}

// Returns the newest entry first, so the entry for "@{N}" is at index N - 1.
std::vector<ReflogEntry> git_reflog_read(Syscalls& sys, std::string_view root) {
    auto bytes = git_read_file(sys, git_path(root, "logs/HEAD"));
    if (!bytes) return {};
    auto entries = git_reflog_parse(*bytes);
    std::reverse(entries.begin(), entries.end());
    return entries;
}

// Reads the log, adds one entry and writes the whole file again, which is also where old entries
// are trimmed.
void git_reflog_append(Syscalls& sys, std::string_view root, const std::optional<std::string>& old_id,
                       std::string_view new_id, std::string_view message) {
    auto entries = git_reflog_read(sys, root);
    // git_reflog_read gives newest first, while the file is kept oldest first.
    std::reverse(entries.begin(), entries.end());
    std::string clean(message);
    // Tabs separate the fields and newlines the entries, so neither may stay in a message.
    std::replace(clean.begin(), clean.end(), '\t', ' ');
    std::replace(clean.begin(), clean.end(), '\n', ' ');
    // With no earlier commit the zero id fills the first field, which keeps the line's layout the
    // same.
    entries.push_back({old_id ? *old_id : kGitZeroId, std::string(new_id), clean});
    // With 1001 entries the loop starts at index 1 and the oldest line is left out.
    std::size_t skip = entries.size() > kMaxReflogEntries ? entries.size() - kMaxReflogEntries : 0;
    std::string text;
    for (std::size_t i = skip; i < entries.size(); ++i)
        text += fmt::format("{}\t{}\t{}\n", entries[i].old_id, entries[i].new_id, entries[i].message);
    (void)git_write_file(sys, git_path(root, "logs/HEAD"), std::move(text));
}

// Names are relative to the directory of their kind, so `refs/heads/fix/a` is listed as "fix/a". A
// missing directory gives an empty list.
std::vector<std::string> git_list_refs(Syscalls& sys, std::string_view root, std::string_view kind) {
    std::string dir = git_path(root, fmt::format("refs/{}", kind));
    std::string prefix = dir + "/";
    std::vector<std::string> names;
    for (const std::string& path : walk(sys, dir)) {
        if (!path.starts_with(prefix) || !fs_is_regular_file(sys, path)) continue;
        names.push_back(path.substr(prefix.size()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// The whole text must be digits and fit in 64 bits. Trailing characters or an overflow give
// nothing, not a partial number.
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
    return n;
}

// Tries the meanings of a name in a fixed order: HEAD, a reflog position, the previous branch, a
// branch, a tag, a path below the store, and last a commit id prefix. So a branch hides a tag of
// the same name, and a ref named like a hex prefix hides the commit.
std::optional<std::string> resolve_base(Syscalls& sys, std::string_view root, std::string_view base) {
    if (base.empty() || base == "HEAD" || base == "@") return git_resolve_head(sys, root);
    if ((base.starts_with("HEAD@{") || base.starts_with("@{")) && base.ends_with("}")) {
        std::size_t open = base.find('{');
        // In "HEAD@{2}" the brace is at index 5 and the size is 8, so substr(6, 1) gives "2".
        std::string_view inside = base.substr(open + 1, base.size() - open - 2);
        if (!inside.empty() && std::all_of(inside.begin(), inside.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            auto n = parse_u64(inside);
            if (n) {
                if (*n == 0) return git_resolve_head(sys, root);
                auto log = git_reflog_read(sys, root);
                if (*n > log.size()) return std::nullopt;
                // "@{1}" is where HEAD stood before the latest move, which is the old id of the
                // newest entry at index 0. Position 0 is HEAD as it is now and was handled above.
                return log[*n - 1].old_id;
            }
        }
    }
    // "-1" is not all digits, so the reflog branch above lets it through to here. The result is
    // the previous branch's present tip, not the commit it had when it was left.
    if (base == "@{-1}") {
        auto prev = git_read_prev_head(sys, root);
        if (!prev) return std::nullopt;
        return git_read_ref_file(sys, root, fmt::format("refs/heads/{}", *prev));
    }
    for (const std::string& name :
         {fmt::format("refs/heads/{}", base), fmt::format("refs/tags/{}", base), std::string(base)}) {
        if (name.find("..") != std::string::npos) continue;  // never read outside the store
        if (auto id = git_read_ref_file(sys, root, name)) return id;
    }
    // Full ids arrive here too, since no ref file usually bears such a name. The prefix needs at
    // least four digits and must fit exactly one stored commit; none or several give nothing.
    if (base.size() >= 4 && std::all_of(base.begin(), base.end(), is_hex)) {
        std::vector<std::string> names;
        for (const std::string& path : walk(sys, git_path(root, "commits")))
            names.push_back(path.substr(path.rfind('/') + 1));
        auto ids = git_commit_ids_with_prefix(names, base);
        if (ids.size() != 1) return std::nullopt;
        return ids.front();
    }
    return std::nullopt;
}

}  // namespace

// Resolves the part before the first "~" or "^", then applies the operators from left to right.
// "HEAD~2^2" goes back two first parents and then takes the second parent of that commit.
std::optional<std::string> git_resolve_revision(Syscalls& sys, std::string_view root, std::string_view spec) {
    std::size_t op = spec.find_first_of("~^");
    auto id = resolve_base(sys, root, spec.substr(0, std::min(op, spec.size())));
    if (!id || op == std::string_view::npos) return id;
    std::string_view suffix = spec.substr(op);
    while (!suffix.empty()) {
        char kind = suffix.front();
        suffix.remove_prefix(1);
        std::size_t digits = 0;
        while (digits < suffix.size() && suffix[digits] >= '0' && suffix[digits] <= '9') ++digits;
        // An operator without digits counts as 1, so "HEAD~" equals "HEAD~1". "~0" makes no step
        // and leaves the id as it is.
        std::uint64_t n = 1;
        if (digits > 0) {
            auto parsed = parse_u64(suffix.substr(0, digits));
            if (!parsed) return std::nullopt;
            n = *parsed;
        }
        suffix.remove_prefix(digits);
        if (kind == '~') {
            for (std::uint64_t i = 0; i < n; ++i) {
                auto commit = git_read_commit(sys, root, *id);
                if (!commit || commit->parents.empty()) return std::nullopt;
                id = commit->parents.front();
                // A single "~N" gets through 10000 steps; the next one ends the search, so a huge
                // N cannot keep the loop running.
                if (i >= kMaxWalk) return std::nullopt;
            }
        } else if (kind == '^') {
            // "^0" is the commit itself.
            if (n == 0) continue;
            auto commit = git_read_commit(sys, root, *id);
            if (!commit || commit->parents.size() < n) return std::nullopt;
            // Parents are counted from 1 in the text and from 0 in the vector. The size check
            // above keeps the index in range.
            id = commit->parents[n - 1];
        } else {
            // After an operator and its digits another operator must follow, so "HEAD~1x" is
            // rejected here.
            return std::nullopt;
        }
    }
    return id;
}

// ---- work-tree paths, index, scan ----

bool path_is_within(std::string_view root, std::string_view path) {
    if (root == "/" || path == root) return true;
    // The slash check keeps siblings apart: "/repo2" starts with "/repo" but is not inside it.
    return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// The root itself gives nothing, just as a path outside does, because neither has a name within
// the repository. Callers that must tell them apart ask path_is_within.
std::optional<std::string> git_repo_relative_path(std::string_view root, std::string_view path) {
    if (!path_is_within(root, path)) return std::nullopt;
    std::string_view rest = root == "/" ? path : path.substr(root.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

bool git_path_is_in_git_dir(std::string_view root, std::string_view path) {
    return path_is_within(path_join(root, ".git"), path);
}

// Three results are possible: a path relative to the root, an empty string for the root itself, or
// the text unchanged when it lies outside the repository.
std::string git_user_path_to_repo_path(std::string_view cwd, std::string_view root, std::string_view text) {
    std::string absolute = path_join_normalize(cwd, text);
    if (auto rel = git_repo_relative_path(root, absolute)) return *rel;
    if (absolute == root) return {};
    return std::string(text);
}

std::optional<Bytes> git_read_regular_file(Syscalls& sys, std::string_view path) {
    auto st = sys.stat("/", path, false);
    if (!st || st->is_native || st->file_type == 1) return std::nullopt;
    if (st->file_type == 2) {
        // A link's content is its target text, not the file it points at. The scan hashes links
        // the same way, so the bytes read here agree with the id it gave.
        if (!st->link_target) return std::nullopt;
        return *st->link_target;
    }
    return git_read_file(sys, path);
}

std::optional<GitTree> git_read_index(Syscalls& sys, std::string_view root) {
    auto bytes = git_read_file(sys, git_path(root, "index"));
    // A repository without an index file has an empty index. Nothing is returned only for a
    // refused charge or malformed text, so callers can treat that as an error.
    if (!bytes) return GitTree{};
    // Parsing costs in proportion to the text; refused, the index cannot be used.
    if (!sys.charge_cpu(bytes->size() / kTreeTextBytesPerUnit)) return std::nullopt;
    return git_parse_tree(*bytes);
}

// Asked after a reader returned nothing, to tell an exhausted budget from a damaged file. Without
// it running out of CPU would be reported as corruption.
bool git_cpu_exhausted(Syscalls& sys) { return sys.cpu_used() >= sys.limits().cpu; }

// On failure the error is the exit status to return. The message is added only for a malformed
// index; an exhausted budget gives its own status and no text.
Result<GitTree, std::int32_t> git_read_index_or_fatal(Syscalls& sys, std::string_view root, Bytes& err) {
    auto index = git_read_index(sys, root);
    if (!index) {
        if (git_cpu_exhausted(sys)) return std::unexpected(sys.exhausted_status());
        err += "fatal: index file corrupt\n";
        return std::unexpected(128);
    }
    return std::move(*index);
}

std::optional<std::string> git_write_index(Syscalls& sys, std::string_view root, const GitTree& tree) {
    return git_write_file(sys, git_path(root, "index"), git_format_tree(tree));
}

// Splits "rev:path" at the first colon and returns the tree with the path. Whether the tree holds
// the path is left to the caller.
std::optional<std::pair<GitTree, std::string>> git_resolve_blob_spec(Syscalls& sys, std::string_view root,
                                                                     std::string_view spec) {
    std::size_t colon = spec.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view rev = spec.substr(0, colon);
    std::string_view path = spec.substr(colon + 1);
    if (rev.empty()) {
        // ":path" and ":0:path" both mean the index entry. An index that cannot be read counts as
        // empty here, so the later lookup finds nothing.
        if (path.starts_with("0:")) path.remove_prefix(2);
        auto index = git_read_index(sys, root);
        return std::make_pair(index ? std::move(*index) : GitTree{}, std::string(path));
    }
    auto id = git_resolve_revision(sys, root, rev);
    if (!id) return std::nullopt;
    auto tree = git_read_commit_tree(sys, root, *id);
    if (!tree) return std::nullopt;
    return std::make_pair(std::move(*tree), std::string(path));
}

namespace {

// The host work of one visited path (its stat, its name, its place in the listing) and of
// starting one hash, in CPU units; every hashed byte costs one more.
constexpr std::uint64_t kScanWorkPerPath = 32;
constexpr std::uint64_t kHashWorkPerFile = 64;
// 64 MiB. The memory limit lowers it further when that is smaller.
constexpr std::uint64_t kMaxScanCacheBytes = 64 << 20;

// One file or link as the walk saw it: `absolute` is for system calls, and `rel` is the key used
// in trees and in the scan cache.
struct ScannedFile {
    std::string absolute;
    std::string rel;
    FileStat stat;
};

// Every path below the root outside the store, depth first with siblings in byte order (the
// order of the kernel's walk), each charged kScanWorkPerPath as its directory is listed; `visit`
// sees the files and links (not directories or built-in programs). A directory below the root
// that holds a `.git` of its own is another repository: nothing in it is visited, and its path
// (with a trailing "/") is added to `nested` when given. False when the budget or the file limit
// refuses.
template <typename Visit>
bool visit_worktree(Syscalls& sys, std::string_view root, Visit&& visit, std::vector<std::string>* nested = nullptr) {
    const std::string store = path_join(root, ".git");
    std::vector<std::string> pending;
    auto list = [&](const std::string& dir) {
        auto names = sys.read_dir("/", dir);
        // A directory that cannot be listed is passed over and the walk goes on; false is kept for
        // a refused budget.
        if (!names) return true;
        // Charged before the names are sorted and joined, so an enormous directory is refused
        // before its paths take up memory.
        if (!sys.charge_cpu(sat_mul(names->size(), kScanWorkPerPath))) return false;
        // The root has a `.git` too, its own, so it is exempt from the test for nested
        // repositories.
        if (dir != root && std::find(names->begin(), names->end(), ".git") != names->end()) {
            // Cuts the root and its slash: below "/r" the directory "/r/sub" is recorded as
            // "sub/". For the root "/" there is just the one slash to cut.
            if (nested) nested->push_back(dir.substr(root == "/" ? 1 : root.size() + 1) + "/");
            return true;
        }
        // Paths are taken from the back of `pending`, so sorting in descending order makes the
        // smallest name come out first. A directory's children are pushed on top and are finished
        // before its next sibling.
        std::sort(names->begin(), names->end(), std::greater<>());
        for (const std::string& name : *names) pending.push_back(path_join(dir, name));
        return true;
    };
    if (!list(std::string(root))) return false;
    std::size_t files = 0;
    while (!pending.empty()) {
        std::string absolute = std::move(pending.back());
        pending.pop_back();
        if (absolute == store) continue;
        auto st = sys.stat("/", absolute, false);
        // Skips a path that vanished since its directory was listed, as well as built-in programs.
        if (!st || st->is_native) continue;
        if (st->file_type == 1) {
            if (!list(absolute)) return false;
            continue;
        }
        if (++files > kMaxScanFiles) return false;
        std::string rel = absolute.substr(root == "/" ? 1 : root.size() + 1);
        visit(ScannedFile{std::move(absolute), std::move(rel), std::move(*st)});
    }
    return true;
}

// What the last scan learnt: a file whose stat still shows the same node, size, time and mode
// holds the same bytes (the file-system clock gives every change a later time).
struct CachedScan {
    std::string rel;
    std::string id;
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0;
    std::uint64_t ino = 0;
    std::uint32_t mode = 0;
    std::uint8_t type = 0;
};

// A cache line stores the node number but no device, so a file on another device could share a
// number with one here. Such files, and those without a node number, are hashed on each scan.
bool cacheable(const FileStat& st) { return st.dev == 1 && st.ino != 0; }

bool cache_matches(const CachedScan& cached, const FileStat& st) {
    return cached.size == st.size && cached.mtime_ns == st.mtime_ns && cached.ino == st.ino &&
           cached.mode == st.mode && cached.type == st.file_type;
}

// One line per file: size, time, node, mode, type, id and the hex-encoded path, in path order.
std::vector<CachedScan> parse_scan_cache(std::string_view text) {
    // One bad line discards the whole cache. That costs time but not correctness, since the scan
    // then hashes the files again.
    std::vector<CachedScan> entries;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        CachedScan e;
        std::uint64_t fields[5] = {};
        bool ok = true;
        for (std::uint64_t& field : fields) {
            auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), field);
            // Each of the five numbers must be followed by a space, so a line that ends inside
            // them is rejected, and `*ptr` is read only after the test that it is within the line.
            if (ec != std::errc{} || ptr == line.data() + line.size() || *ptr != ' ') {
                ok = false;
                break;
            }
            line.remove_prefix(static_cast<std::size_t>(ptr - line.data()) + 1);
        }
        // What remains is the 40-character id, a space and the hex path from index 41. The path
        // needs at least one byte and an even number of digits.
        if (!ok || line.size() < 42 || line[40] != ' ' || (line.size() - 41) % 2 != 0) return {};
        e.size = fields[0];
        e.mtime_ns = fields[1];
        e.ino = fields[2];
        e.mode = static_cast<std::uint32_t>(fields[3]);
        e.type = static_cast<std::uint8_t>(fields[4]);
        e.id.assign(line.substr(0, 40));
        for (std::size_t i = 41; i < line.size(); i += 2) {
            if (!is_hex(line[i]) || !is_hex(line[i + 1])) return {};
            e.rel.push_back(static_cast<char>(hex_value(line[i]) * 16 + hex_value(line[i + 1])));
        }
        // git_scan_worktree finds entries by binary search, which needs strictly ascending paths.
        // A repeated path fails this test as well.
        if (!entries.empty() && !(entries.back().rel < e.rel)) return {};
        entries.push_back(std::move(e));
    }
    return entries;
}

// Must write just what parse_scan_cache reads. A 5-byte file "a.c" with mode 0644 gives "5", its
// time and node number, "420", "0", the id and "612e63", since the mode is written in decimal.
std::string format_scan_cache(const std::vector<CachedScan>& entries) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const CachedScan& e : entries) {
        out += fmt::format("{} {} {} {} {} {} ", e.size, e.mtime_ns, e.ino, e.mode, e.type, e.id);
        for (unsigned char c : e.rel) {
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
        out.push_back('\n');
    }
    return out;
}

}  // namespace

// Walks the work tree, takes ids from the scan cache where a file's stat is unchanged, hashes the
// rest and saves what it learnt. The result holds ids but no blobs are stored, so a caller that
// wants to keep the content must write it. The error is an exit status.
Result<GitTree, std::int32_t> git_scan_worktree(Syscalls& sys, std::string_view root, Bytes& err,
                                                std::vector<std::string>* ignore_files,
                                                std::vector<std::string>* nested_repos) {
    std::vector<ScannedFile> files;
    std::uint64_t path_bytes = 0;
    const bool walked = visit_worktree(
        sys, root,
        [&](ScannedFile file) {
            path_bytes = saturating_add(path_bytes, file.rel.size());
            // Collected during the walk, so loading the ignore rules need not visit the tree a
            // second time. Larger files are left out because git_load_ignore_rules would not read
            // them in full.
            if (ignore_files && file.rel.ends_with(".gitignore") && file.stat.file_type == 0 &&
                file.stat.size <= kMaxIgnoreFileBytes)
                ignore_files->push_back(file.rel);
            files.push_back(std::move(file));
        },
        nested_repos);
    if (!walked) return std::unexpected(sys.exhausted_status());
    const std::string cache_path = git_path(root, "scan-cache");
    auto cache_bytes = read_limited(sys, cache_path, std::min(memory_limit(sys), kMaxScanCacheBytes));
    const std::uint64_t cache_size = cache_bytes ? cache_bytes->size() : 0;
    // The listing, and the cache as read and as parsed.
    const std::uint64_t memory =
        saturating_add(sat_mul(files.size(), 64), saturating_add(path_bytes, sat_mul(cache_size, 2)));
    // An estimate taken in advance: 100 files with 2000 path bytes and a 5000-byte cache are
    // charged 6400 + 2000 + 10000 = 18400. From here on each return must give it back, through
    // `fail` or at the end.
    if (!sys.charge_memory(memory)) return std::unexpected(sys.exhausted_status());
    auto fail = [&](std::int32_t status) {
        sys.release_memory(memory);
        return std::unexpected(status);
    };
    if (!sys.charge_cpu(saturating_add(path_bytes, cache_size / kTreeTextBytesPerUnit)))
        return fail(sys.exhausted_status());
    std::vector<CachedScan> cache = cache_bytes ? parse_scan_cache(*cache_bytes) : std::vector<CachedScan>{};
    // The raw text is no longer needed once parsed, and for a large tree it would otherwise stay
    // in memory through all the hashing.
    cache_bytes.reset();
    std::vector<CachedScan> learnt;
    learnt.reserve(files.size());
    std::size_t hashed = 0;
    GitTree tree;
    for (ScannedFile& file : files) {
        const FileStat& st = file.stat;
        const bool symlink = st.file_type == 2;
        // Both keys are paths relative to the root, compared as bytes, which is the order
        // parse_scan_cache insists on.
        auto cached = std::lower_bound(cache.begin(), cache.end(), file.rel,
                                       [](const CachedScan& e, const std::string& rel) { return e.rel < rel; });
        std::string id;
        if (cached != cache.end() && cached->rel == file.rel && cacheable(st) && cache_matches(*cached, st)) {
            // The id can be moved out because the walk gives each path once.
            id = std::move(cached->id);
        } else if (symlink) {
            // A link whose target is not known cannot be hashed and is left out of the tree.
            if (!st.link_target) continue;
            if (!sys.charge_cpu(saturating_add(kHashWorkPerFile, st.link_target->size())))
                return fail(sys.exhausted_status());
            id = git_blob_id(*st.link_target);
            ++hashed;
        } else {
            // The charge comes before the read, so an unaffordable file is not read at all. A file
            // of 1000 bytes costs 1064 units.
            if (!sys.charge_cpu(saturating_add(kHashWorkPerFile, st.size))) return fail(sys.exhausted_status());
            auto content = sys.lend_file("/", file.absolute, memory_limit(sys));
            if (!content) {
                // A file that exists but cannot be read (larger than the memory limit) must not
                // look deleted: the caller would stage its removal.
                if (sys.stat("/", file.absolute, false)) {
                    err += fmt::format("fatal: unable to read '{}': {}\n", file.rel, error_text(content.error()));
                    return fail(128);
                }
                // The file disappeared between the walk and the read, so it is treated as deleted.
                continue;
            }
            id = git_blob_id(content->view());
            ++hashed;
        }
        // Stores the stat taken by the walk, before the content was read. If the file changed in
        // between, its next stat will differ from this one and it is hashed again.
        if (cacheable(st)) learnt.push_back({file.rel, id, st.size, st.mtime_ns, st.ino, st.mode, st.file_type});
        // One execute bit, for owner, group or others, is enough. Links carry no such flag.
        const bool executable = !symlink && (st.mode & 0111) != 0;
        tree.emplace_hint(tree.end(), std::move(file.rel), TreeEntry{std::move(id), executable, symlink});
    }
    // What was hashed is kept for the next scan; a cache that cannot be written is only slower.
    if (hashed != 0) {
        // The walk's order is not path order: it lists "a/b" before "a-b", because directory "a"
        // sorts before "a-b", yet as whole paths "a-b" comes first. The next scan's binary search
        // needs the latter.
        std::sort(learnt.begin(), learnt.end(), [](const CachedScan& a, const CachedScan& b) { return a.rel < b.rel; });
        std::string text = format_scan_cache(learnt);
        // A refused charge just means no cache is written. The tree is complete and is returned
        // all the same.
        if (sys.charge_cpu(text.size())) (void)git_write_file(sys, cache_path, std::move(text));
    }
    sys.release_memory(memory);
    return tree;
}

// ---- pathspecs and ignore rules ----

namespace {

// Matches a bracket class starting at pattern[p] == '['. Returns the index after the closing
// bracket and whether `c` is in the class, or nothing when the class has no closing bracket.
std::optional<std::pair<std::size_t, bool>> match_class(std::u32string_view pattern, std::size_t p, char32_t c) {
    // For "[!a-c]" and the character d, `negate` is set, the range does not match, and the result
    // is index 6 with true.
    std::size_t i = p + 1;
    bool negate = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negate = true;
        ++i;
    }
    bool matched = false;
    bool first = true;
    while (i < pattern.size()) {
        // A closing bracket in first place is an ordinary member, so "[]a]" matches "]" or "a".
        if (pattern[i] == ']' && !first) return std::make_pair(i + 1, matched != negate);
        first = false;
        char32_t lo = pattern[i];
        // A dash makes a range only between two characters. Before the closing bracket, as in
        // "[a-]", it stands for itself.
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            char32_t hi = pattern[i + 2];
            if (c >= lo && c <= hi) matched = true;
            i += 3;
        } else {
            if (c == lo) matched = true;
            ++i;
        }
    }
    return std::nullopt;
}

// Compares from the given positions. "*", "?" and classes stop at a slash, while "**" crosses it.
// For "*" one remembered position is enough to back up to; "**" tries the remaining text by
// recursion.
bool glob_at(std::u32string_view pattern, std::size_t p, std::u32string_view text, std::size_t t, int depth) {
    // Each "**" in the pattern adds a level, so this bounds the recursion. A pattern nested deeper
    // does not match.
    if (depth > 64) return false;
    std::size_t star_p = std::u32string_view::npos;
    std::size_t star_t = 0;
    while (true) {
        // At the end of the text only trailing stars may remain in the pattern. Otherwise control
        // falls to the retry at the bottom of the loop.
        if (t == text.size()) {
            while (p < pattern.size() && pattern[p] == '*') ++p;
            if (p == pattern.size()) return true;
        } else if (p < pattern.size()) {
            char32_t pc = pattern[p];
            if (pc == '*' && p + 1 < pattern.size() && pattern[p + 1] == '*') {
                std::size_t rest = p + 2;
                while (rest < pattern.size() && pattern[rest] == '*') ++rest;
                if (rest < pattern.size() && pattern[rest] == '/') ++rest;
                // Tries each remaining suffix, the empty one included, so "**" may stand for
                // nothing or for all the rest.
                for (std::size_t start = t; start <= text.size(); ++start)
                    if (glob_at(pattern, rest, text, start, depth + 1)) return true;
                // There is no need to go back to an earlier "*": making it longer would reach this
                // point later in the text and offer only suffixes already tried.
                return false;
            }
            if (pc == '*') {
                // The star first matches nothing. `star_p` is the pattern after it, and `star_t`
                // is the end of the text it has taken so far.
                star_p = ++p;
                star_t = t;
                continue;
            }
            char32_t tc = text[t];
            bool ok = false;
            std::size_t next = p + 1;
            if (pc == '?') {
                ok = tc != '/';
            } else if (pc == '[') {
                auto cls = match_class(pattern, p, tc);
                if (cls) {
                    ok = tc != '/' && cls->second;
                    next = cls->first;
                } else {
                    // Without a closing bracket the "[" is an ordinary character.
                    ok = tc == '[';
                }
            } else {
                ok = tc == pc;
            }
            if (ok) {
                p = next;
                ++t;
                continue;
            }
        }
        // On a mismatch the last star takes one more character and matching resumes after it. It
        // may not take a slash, so "*.c" fails on "a/b.c": the star takes "a" and stops.
        if (star_p == std::u32string_view::npos || star_t >= text.size() || text[star_t] == '/') return false;
        ++star_t;
        t = star_t;
        p = star_p;
    }
}

// Matching works on characters, so "?" stands for one accented letter and not for one of its
// bytes. utf8_lossy runs first, which leaves well-formed sequences, and the lead byte then gives
// the length.
std::u32string to_chars32(std::string_view s) {
    std::u32string out;
    std::string text = utf8_lossy(s);
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

}  // namespace

bool git_glob_match(std::string_view pattern, std::string_view text) {
    std::u32string p = to_chars32(pattern);
    std::u32string t = to_chars32(text);
    return glob_at(p, 0, t, 0, 0);
}

// An empty spec matches everything. Without wildcards the spec is a file or a directory: "src"
// matches "src" and "src/a.c" but not "src2".
bool git_pathspec_match(std::string_view spec, std::string_view path) {
    if (spec.empty()) return true;
    if (spec.find_first_of("*?[") != std::string_view::npos) {
        std::string glob;
        for (std::size_t i = 0; i < spec.size(); ++i) {
            // In a pathspec a star crosses slashes, so it is turned into the glob's "**", and
            // "*.c" matches "src/a.c". A run of stars becomes a single "**", which avoids needless
            // recursion.
            if (spec[i] == '*') {
                while (i + 1 < spec.size() && spec[i + 1] == '*') ++i;
                glob += "**";
            } else {
                glob.push_back(spec[i]);
            }
        }
        return git_glob_match(glob, path);
    }
    return path == spec || (path.size() > spec.size() && path.starts_with(spec) && path[spec.size()] == '/');
}

bool git_pathspec_matches_any(const std::vector<std::string>& specs, std::string_view path) {
    // No specs means no restriction, not no match.
    if (specs.empty()) return true;
    return std::any_of(specs.begin(), specs.end(), [&](const std::string& s) { return git_pathspec_match(s, path); });
}

// Appends to `rules`, and the order counts because the last matching rule decides. The base is the
// directory of the ignore file with its trailing slash, or empty at the root.
void git_parse_ignore_rules(std::vector<IgnoreRule>& rules, std::string_view base, std::string_view source,
                            std::string_view text) {
    std::uint32_t number = 0;
    for (std::string_view raw : split_lines(text)) {
        // Counts blank and comment lines as well, so the number stored in a rule is the line in
        // the file, starting at 1.
        ++number;
        if (rules.size() >= kMaxIgnoreRules) return;
        std::string_view line = trim_end(raw);
        if (line.empty() || line.front() == '#') continue;
        IgnoreRule rule{std::string(base), {}, std::string(source), std::string(line), number};
        std::string_view pattern = line;
        if (pattern.front() == '!') {
            // The markers are removed from the outside in: "!/out/" gives a negated rule for
            // directories, tied to its base, with the pattern "out".
            rule.negated = true;
            pattern.remove_prefix(1);
        }
        if (!pattern.empty() && pattern.back() == '/') {
            rule.directory_only = true;
            pattern.remove_suffix(1);
        }
        // Tested after the trailing slash is gone and before the leading one is: "build/" may
        // match at any depth, while "/build" stays tied to its base directory.
        rule.has_slash = pattern.find('/') != std::string_view::npos;
        if (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
        // A line of just "!" or "/" leaves no pattern and makes no rule.
        if (pattern.empty()) continue;
        rule.pattern = std::string(pattern);
        rules.push_back(std::move(rule));
    }
}

std::vector<IgnoreRule> git_load_ignore_rules(Syscalls& sys, std::string_view root,
                                              const std::vector<std::string>& ignore_files) {
    std::vector<IgnoreRule> rules;
    std::size_t files = 0;
    // The exclude file comes first, so rules from the work tree can override it. It counts as one
    // of the kMaxIgnoreFiles.
    if (auto exclude = git_read_file(sys, git_path(root, "info/exclude"))) {
        git_parse_ignore_rules(rules, "", ".git/info/exclude", utf8_lossy(*exclude));
        ++files;
    }
    for (const std::string& rel : ignore_files) {
        if (files >= kMaxIgnoreFiles || rules.size() > kMaxIgnoreRules - 1) break;
        auto bytes = read_limited(sys, path_join(root, rel), kMaxIgnoreFileBytes);
        if (!bytes) continue;
        ++files;
        // "src/.gitignore" gives the base "src/", and the file at the root gives an empty one.
        std::string base = rel.substr(0, rel.size() - std::string_view(".gitignore").size());
        git_parse_ignore_rules(rules, base, rel, utf8_lossy(*bytes));
    }
    return rules;
}

// For callers that have not scanned: it walks the tree itself to find the ignore files. If the
// walk is refused part way, the files found so far are used.
std::vector<IgnoreRule> git_load_ignore_rules(Syscalls& sys, std::string_view root) {
    std::vector<std::string> ignore_files;
    (void)visit_worktree(sys, root, [&](ScannedFile file) {
        if (file.rel.ends_with(".gitignore") && file.stat.file_type == 0 && file.stat.size <= kMaxIgnoreFileBytes)
            ignore_files.push_back(std::move(file.rel));
    });
    return git_load_ignore_rules(sys, root, ignore_files);
}

// Returns the deciding rule, which may be a negated one, so a non-null result does not by itself
// mean ignored; git_is_ignored checks that. The pointer refers into `rules`.
const IgnoreRule* git_ignore_match(const std::vector<IgnoreRule>& rules, std::string_view path) {
    const IgnoreRule* result = nullptr;
    auto matches = [&](const IgnoreRule& rule, std::string_view candidate, bool is_dir) {
        // The last candidate, the path itself, is tried as a file, so "build/" matches things
        // below a directory build but not a file of that name.
        if (rule.directory_only && !is_dir) return false;
        if (!candidate.starts_with(rule.base)) return false;
        std::string_view rest = candidate.substr(rule.base.size());
        if (git_glob_match(rule.pattern, rest)) return true;
        // A pattern without a slash applies at each depth below its base. "*.o" fails on "src/x.o"
        // as a whole, because the star stops at the slash, and then matches the tail "x.o".
        if (rule.has_slash) return false;
        for (std::size_t i = 0; i < rest.size(); ++i)
            if (rest[i] == '/' && git_glob_match(rule.pattern, rest.substr(i + 1))) return true;
        return false;
    };
    // Tries the parent directories from the top and then the path: for "a/b/c" the candidates are
    // "a", "a/b" and "a/b/c". Later rules replace earlier results.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        bool is_dir = i < path.size();
        if (is_dir && path[i] != '/') continue;
        std::string_view candidate = path.substr(0, i);
        for (const IgnoreRule& rule : rules)
            if (matches(rule, candidate, is_dir)) result = &rule;
        // Once a directory is ignored the search ends, so a deeper "!" rule cannot bring back a
        // file inside it.
        if (is_dir && result && !result->negated) return result;
    }
    return result;
}

bool git_is_ignored(const std::vector<IgnoreRule>& rules, std::string_view path) {
    const IgnoreRule* rule = git_ignore_match(rules, path);
    return rule && !rule->negated;
}

// ---- path resolution and staging ----

Result<std::vector<std::string>, std::string> git_resolve_pathspecs(std::string_view cwd, std::string_view root,
                                                                    const std::vector<std::string>& operands,
                                                                    const GitTree& a, const GitTree& b) {
    // The set merges matches from both trees and from overlapping operands into one sorted list
    // without repeats.
    std::set<std::string> paths;
    for (const std::string& operand : operands) {
        if (operand.starts_with("-")) return std::unexpected(fmt::format("unsupported pathspec: {}", operand));
        std::string absolute = path_join_normalize(cwd, operand);
        if (!path_is_within(root, absolute))
            return std::unexpected(fmt::format("pathspec '{}' is outside the repository", operand));
        // Empty when the operand is the root itself, which then selects each path of both trees.
        std::string rel = git_repo_relative_path(root, absolute).value_or("");
        bool any = false;
        for (const GitTree* tree : {&a, &b}) {
            for (const auto& [path, entry] : *tree) {
                if (rel.empty() || git_pathspec_match(rel, path)) {
                    paths.insert(path);
                    any = true;
                }
            }
        }
        // Naming the root of an empty repository is no error, but a name that selects nothing is.
        if (!rel.empty() && !any)
            return std::unexpected(fmt::format("pathspec '{}' did not match any files", operand));
    }
    return std::vector<std::string>(paths.begin(), paths.end());
}

// Brings the given index entries in line with the scan, removing those whose file is gone. The
// index on disk is written once at the end, after the blobs it names, so an error on the way
// leaves the old file in place though `index` may already have changed.
std::int32_t git_stage_paths(Syscalls& sys, std::string_view root, GitTree& index, const GitTree& scan,
                             const std::vector<std::string>& paths, GitStageMode mode, Bytes& out, Bytes& err) {
    for (const std::string& path : paths) {
        auto scanned = scan.find(path);
        if (mode != GitStageMode::Quiet)
            out += fmt::format("{} '{}'\n", scanned == scan.end() ? "remove" : "add", path);
        if (mode == GitStageMode::DryRun) continue;
        if (scanned == scan.end()) {
            index.erase(path);
            continue;
        }
        // An entry the index already holds has its blob in the store.
        if (const auto staged = index.find(path); staged != index.end() && staged->second == scanned->second) continue;
        auto content = git_read_regular_file(sys, path_join(root, path));
        if (!content) {
            err += fmt::format("git add: unable to read '{}'\n", path);
            return 1;
        }
        // The scan's id was computed earlier. If the file has changed since, its blob would be
        // stored under a different id and the index would name an object that was not written.
        if (git_blob_id(*content) != scanned->second.id) {
            err += fmt::format("git add: '{}' changed while building the index\n", path);
            return 1;
        }
        if (auto written = git_write_blob(sys, root, *content); !written) {
            err += fmt::format("git add: {}\n", written.error());
            return 1;
        }
        index[path] = scanned->second;
    }
    if (mode == GitStageMode::DryRun) return 0;
    if (auto e = git_write_index(sys, root, index)) {
        err += fmt::format("git add: {}\n", *e);
        return 1;
    }
    return 0;
}

// ---- configuration and identity ----

std::string git_config_key(std::string_view name) {
    // Lowers the section and the variable name but keeps the part between the first and last dot:
    // "Remote.Origin.URL" becomes "remote.Origin.url". With a single dot there is no such part and
    // the whole key is lowered.
    std::string out(name);
    const std::size_t first = out.find('.');
    const std::size_t last = out.rfind('.');
    for (std::size_t i = 0; i < out.size(); ++i) {
        const bool subsection = first != std::string::npos && i > first && i < last;
        if (!subsection && out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    }
    return out;
}

// Turns sections and names into flat keys: a line `url = x` under `[remote "Origin"]` is stored as
// "remote.Origin.url". A repeated name adds another value to its list, in file order.
GitConfig git_config_parse_text(std::string_view text) {
    GitConfig config;
    std::string prefix;
    for (std::string_view raw : split_lines(text)) {
        std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            std::string_view inner = line.substr(1, line.size() - 2);
            std::size_t ws = inner.find_first_of(" \t");
            if (ws == std::string_view::npos) {
                prefix = ascii_lower(inner) + ".";
            } else {
                // The subsection keeps its case and loses its quotes, as git_config_key expects of
                // the middle part.
                std::string_view sub = trim(inner.substr(ws + 1));
                while (!sub.empty() && sub.front() == '"') sub.remove_prefix(1);
                while (!sub.empty() && sub.back() == '"') sub.remove_suffix(1);
                prefix = fmt::format("{}.{}.", ascii_lower(inner.substr(0, ws)), sub);
            }
            continue;
        }
        std::size_t eq = line.find('=');
        if (eq != std::string_view::npos) {
            std::string key = prefix + ascii_lower(trim(line.substr(0, eq)));
            // Once the map holds kMaxConfigKeys, the next assignment ends the parsing and the rest
            // of the text is ignored.
            if (config.size() >= kMaxConfigKeys) break;
            std::string_view value = trim(line.substr(eq + 1));
            // Removes one pair of surrounding quotes; other quotes and backslashes stay in the
            // value as written.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            config[key].emplace_back(value);
        } else {
            // A name without "=" is a switch that is on.
            config[prefix + ascii_lower(line)].emplace_back("true");
        }
    }
    return config;
}

GitConfig git_config_parse(Syscalls& sys, std::string_view path) {
    auto bytes = read_limited(sys, path, kMaxConfigBytes);
    if (!bytes) return {};
    return git_config_parse_text(utf8_lossy(*bytes));
}

std::optional<std::string> git_env_value(Syscalls& sys, std::string_view name) {
    for (const std::string& entry : sys.environment()) {
        // The "=" must follow the name directly, so looking for HOME does not find HOMEDIR. The
        // size test comes first and keeps the index inside the entry.
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

std::string git_global_config_path(Syscalls& sys) {
    // Without HOME in the environment the file is looked for in /root.
    return path_join(git_env_value(sys, "HOME").value_or("/root"), ".gitconfig");
}

GitConfig git_load_global_config(Syscalls& sys) { return git_config_parse(sys, git_global_config_path(sys)); }

GitConfig git_load_repo_config(Syscalls& sys, std::string_view root) {
    return git_config_parse(sys, git_path(root.empty() ? "/" : root, "config"));
}

// Global settings come first, then the repository's, then the overrides. A later source replaces
// the whole list of values for a key and does not add to it.
GitConfig git_load_config(Syscalls& sys, std::string_view root, const GitConfigOverrides& overrides) {
    GitConfig config = git_load_global_config(sys);
    for (auto& [key, values] : git_load_repo_config(sys, root)) config[key] = std::move(values);
    for (const auto& [key, value] : overrides) config[key] = {value};
    return config;
}

std::string git_write_config(const GitConfig& config) {
    std::string out;
    std::optional<std::string> previous;
    for (const auto& [key, values] : config) {
        std::string header;
        std::string name;
        std::size_t d1 = key.find('.');
        if (d1 == std::string::npos) {
            header = name = key;
        } else {
            // The first two dots divide the key: "remote.origin.url" becomes the header `[remote
            // "origin"]` and the name "url".
            std::size_t d2 = key.find('.', d1 + 1);
            if (d2 == std::string::npos) {
                header = key.substr(0, d1);
                name = key.substr(d1 + 1);
            } else {
                header = fmt::format("{} \"{}\"", key.substr(0, d1), key.substr(d1 + 1, d2 - d1 - 1));
                name = key.substr(d2 + 1);
            }
        }
        // A new header is written when the section changes; map order puts keys with a common
        // prefix together. `previous` starts empty and is unequal to each string, so the first key
        // gets its header.
        if (header != previous) out += fmt::format("[{}]\n", header);
        previous = header;
        for (const std::string& value : values) out += fmt::format("\t{} = {}\n", name, value);
    }
    return out;
}

// The last value given for a key is the one that counts.
std::optional<std::string> git_config_last(const GitConfig& config, std::string_view key) {
    auto it = config.find(std::string(key));
    if (it == config.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

// For name and email alike, the environment variable is asked first, then the merged
// configuration, then the built-in default.
GitIdentity git_author_identity(Syscalls& sys, std::string_view root, const GitConfigOverrides& overrides) {
    GitConfig config = git_load_config(sys, root, overrides);
    auto environment = git_environment(sys);
    return {git_identity_field(environment, config, "GIT_AUTHOR_NAME", "user.name", kGitDefaultName),
            git_identity_field(environment, config, "GIT_AUTHOR_EMAIL", "user.email", kGitDefaultEmail)};
}

// ---- further store services ----

std::vector<std::pair<std::string, TreeEntry>> git_subtree_entries(const GitTree& tree, std::string_view prefix) {
    // The map is ordered, so paths with a common prefix stand next to each other and the loop can
    // stop at the first that lacks it. Pass a directory with its trailing slash, since "src" would
    // also take in "src2/a"; the prefix is cut from the results.
    std::vector<std::pair<std::string, TreeEntry>> entries;
    for (auto it = tree.lower_bound(std::string(prefix)); it != tree.end() && it->first.starts_with(prefix); ++it)
        entries.emplace_back(it->first.substr(prefix.size()), it->second);
    return entries;
}

std::vector<std::string> git_commit_ids_with_prefix(const std::vector<std::string>& names, std::string_view prefix) {
    std::vector<std::string> ids;
    for (std::string_view name : names) {
        // Each commit has a `.tree` file as well. Counting just the `.commit` names keeps one
        // commit from looking like two matches.
        if (!name.ends_with(".commit")) continue;
        name.remove_suffix(7);
        if (name.starts_with(prefix)) ids.emplace_back(name);
    }
    return ids;
}

// Like git_read_index_or_fatal: an exhausted CPU budget returns its own status without a message,
// and other failures are reported with status 128.
Result<GitTree, std::int32_t> git_commit_tree_or_fatal(Syscalls& sys, std::string_view root, std::string_view id,
                                                       Bytes& err) {
    auto tree = git_read_commit_tree(sys, root, id);
    if (!tree) {
        if (git_cpu_exhausted(sys)) return std::unexpected(sys.exhausted_status());
        err += fmt::format("fatal: unable to read tree of commit {}\n", id);
        return std::unexpected(128);
    }
    return std::move(*tree);
}

// Annotations are stored in the text form of a commit, so the commit parser gives the author, time
// and message.
std::optional<GitCommit> git_read_tag_annotation(Syscalls& sys, std::string_view root, std::string_view name) {
    auto bytes = git_read_file(sys, git_path(root, fmt::format("tags/{}.annotation", name)));
    if (!bytes) return std::nullopt;
    return git_parse_commit(*bytes);
}

// Points HEAD at a branch without creating it. If the branch has no commit yet, HEAD resolves to
// nothing afterwards and no reflog line is added.
std::optional<std::string> git_switch_head_to_branch(Syscalls& sys, std::string_view root, std::string_view name,
                                                     std::string_view message) {
    auto old = git_resolve_head(sys, root);
    if (auto e = git_write_file(sys, git_path(root, "HEAD"), fmt::format("ref: refs/heads/{}\n", name))) return e;
    if (auto now = git_resolve_head(sys, root)) git_reflog_append(sys, root, old, *now, message);
    return std::nullopt;
}

// Writes the id into HEAD itself, so later commits move HEAD and no branch. The old id is read
// first for the reflog.
std::optional<std::string> git_detach_head(Syscalls& sys, std::string_view root, std::string_view id,
                                           std::string_view message) {
    auto old = git_resolve_head(sys, root);
    if (auto e = git_write_file(sys, git_path(root, "HEAD"), fmt::format("{}\n", id))) return e;
    git_reflog_append(sys, root, old, id, message);
    return std::nullopt;
}

std::vector<std::string> git_list_branches(Syscalls& sys, std::string_view root) {
    return git_list_refs(sys, root, "heads");
}

std::optional<std::string> git_read_prev_head(Syscalls& sys, std::string_view root) {
    // The text is a branch name without "refs/heads/"; resolve_base adds that part for "@{-1}".
    return read_git_text(sys, root, "PREV_HEAD");
}

bool git_ref_name_is_valid(std::string_view name) {
    if (name.empty() || name.starts_with("-") || name.starts_with("/") || name.ends_with("/")) return false;
    if (name.find("..") != std::string_view::npos) return false;
    // "~" and "^" would be cut off as operators by git_resolve_revision, and ":" ends the revision
    // in git_resolve_blob_spec, so a ref with one of them could not be named.
    if (name.find_first_of("~^:?*[\\") != std::string_view::npos) return false;
    for (char32_t c : utf8_chars(name))
        if (is_white_space(c)) return false;
    return true;
}

std::optional<std::string> git_remove_git_file(Syscalls& sys, std::string_view root, std::string_view name) {
    if (auto removed = sys.remove("/", git_path(root, name)); !removed) return error_text(removed.error());
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> git_remote_urls(const GitConfig& config) {
    std::vector<std::pair<std::string, std::string>> remotes;
    for (const auto& [key, values] : config) {
        // "remote." has 7 characters and ".url" has 4. "remote.origin.url" has 17, so 6 are left
        // for "origin". The minimum of 11 excludes "remote.url", where prefix and suffix overlap
        // and the subtraction would wrap.
        if (values.empty() || key.size() < 11 || !key.starts_with("remote.") || !key.ends_with(".url")) continue;
        remotes.emplace_back(key.substr(7, key.size() - 11), values.back());
    }
    return remotes;
}

// Knows nothing about options that take a value, so such a value, given as a separate word, is
// returned as the operand.
std::optional<std::string> git_first_operand(std::span<const std::string> args) {
    for (const std::string& a : args)
        if (!a.starts_with("-")) return a;
    return std::nullopt;
}

void git_config_output_line(std::string_view prefix, std::string_view value, bool boolean, Bytes& out) {
    std::string shown(value);
    if (boolean) {
        std::string lower = ascii_lower(value);
        // An empty value counts as true, and so do true, yes, on and 1 in either case. Other text
        // is shown as false.
        shown = (lower.empty() || lower == "true" || lower == "yes" || lower == "on" || lower == "1") ? "true" : "false";
    }
    out += fmt::format("{}{}\n", prefix, shown);
}

std::optional<std::string> git_save_config(Syscalls& sys, std::string_view root, const GitConfig& config) {
    return git_write_file(sys, git_path(root, "config"), git_write_config(config));
}

std::map<std::string, std::string> git_environment(Syscalls& sys) {
    std::map<std::string, std::string> env;
    for (const std::string& entry : sys.environment()) {
        std::size_t eq = entry.find('=');
        // Splits at the first "=", so a value may contain more of them. If a variable is listed
        // twice the last one stays, whereas git_env_value returns the first.
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}

// An empty environment variable counts as unset and the configuration is asked next. An empty
// configured value, however, is used as it is.
std::string git_identity_field(const std::map<std::string, std::string>& environment, const GitConfig& config,
                               std::string_view variable, std::string_view key, std::string_view fallback) {
    if (auto it = environment.find(std::string(variable)); it != environment.end() && !it->second.empty())
        return it->second;
    if (auto v = git_config_last(config, key)) return *v;
    return std::string(fallback);
}

std::optional<Bytes> git_read_worktree_file(Syscalls& sys, std::string_view root, std::string_view path) {
    return git_read_regular_file(sys, path_join(root, path));
}

// Describes the write and leaves it to the caller, so several can be carried out together. The id
// is returned at once, and the object is not in the store until the operation has been performed.
std::pair<std::string, InstallOp> git_prepare_blob_write(std::string_view root, std::string_view content) {
    std::string id = git_blob_id(content);
    InstallOp op = InstallOp::write_file(git_path(root, fmt::format("objects/{}", id)), Bytes(content), 0644);
    return {std::move(id), std::move(op)};
}

// The counterpart of git_write_index for callers that collect their writes first; nothing is
// written here.
InstallOp git_prepare_index_write(std::string_view root, const GitTree& tree) {
    return InstallOp::write_file(git_path(root, "index"), git_format_tree(tree), 0644);
}

// After a file is removed, climbs from its directory and deletes directories left empty. It stops
// at the first that still has entries or cannot be removed, and does not touch the root or the
// store.
void git_prune_empty_dirs(Syscalls& sys, std::string_view root, std::string_view removed) {
    auto parent = vfs_parent_path(removed);
    while (parent) {
        std::string dir(*parent);
        if (dir == root || !path_is_within(root, dir) || git_path_is_in_git_dir(root, dir)) return;
        // Listed anew at each level, because removing the child may just have emptied this
        // directory.
        auto entries = sys.read_dir("/", dir);
        if (!entries || !entries->empty()) return;
        if (!sys.rmdir("/", dir)) return;
        parent = vfs_parent_path(dir);
    }
}

// Reads options such as "-5" as the number 5. A lone "-" has no digits and is rejected.
std::optional<std::uint64_t> git_parse_dash_count(std::string_view arg) {
    if (arg.size() < 2 || arg.front() != '-') return std::nullopt;
    return parse_decimal_u64(arg.substr(1));
}

// Helps to decide whether a word is a path or something else, such as a revision. A file deleted
// from disk still counts as a path while the index knows it.
bool git_arg_is_worktree_path(Syscalls& sys, std::string_view root, std::string_view argument) {
    std::string absolute = path_join_normalize(sys.getcwd(), argument);
    if (fs_path_exists(sys, absolute)) return true;
    auto rel = git_repo_relative_path(root, absolute);
    // A location outside the repository can only be meant as a path, so it is reported as one even
    // when nothing exists there.
    if (!path_is_within(root, absolute)) return true;
    // Only the root itself is left without a relative path at this point.
    if (!rel) return false;
    auto index = git_read_index(sys, root);
    if (!index) return false;
    if (index->contains(*rel)) return true;
    std::string dir = *rel + "/";
    // The first index path at or after "src/" starts with it if the directory holds tracked files
    // at all, so one lookup is enough.
    auto it = index->lower_bound(dir);
    return it != index->end() && it->first.starts_with(dir);
}

}  // namespace tw
