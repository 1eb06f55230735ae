// Nodes, errors, the stat record, symbolic-link resolution, the read-only operations, the child
// index and the accounting primitives of the filesystem.
#include "kernel/vfs.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "base/panic.h"
#include "base/sat.h"
#include "kernel/vfs_path.h"

namespace tw {
namespace {

// Holds the in-memory filesystem's tree of nodes and answers lookups, reads and size accounting
// over it. A path is joined to its base and normalized, links are expanded if there are any, and
// the canonical text is then looked up in a hash index over the ordered tree. The tree, that
// index, the child names and the set of links live together in one shared block that is copied
// before a change when another filesystem also holds it. Changes made through store_node and
// take_node keep these four in step, adjust used_, and first record the old node in the journal if
// one is open. Rolling back replays those old nodes through the same two methods.
constexpr std::uint64_t kWasmModuleLimit = 134'217'728;  // 128 MiB

// A resolution may expand links nested at most 40 deep; independently of that it may do at most
// this much work inside link targets (components visited plus links expanded), so that links
// whose targets name further links several times over cannot make one lookup take exponential
// time. Ordinary paths stay far below it; going over fails with Loop.
constexpr std::uint64_t kMaxLinkWork = 1u << 16;

}  // namespace

// ---- Nodes, stat, errors -------------------------------------------------------------------

std::string_view vfs_node_kind_name(VfsNodeKind kind) {
    // There is no default branch, so a compiler can warn when a new kind is left out; a value
    // outside the enum ends in unreachable.
    switch (kind) {
    case VfsNodeKind::File: return "file";
    case VfsNodeKind::Directory: return "directory";
    case VfsNodeKind::Symlink: return "symlink";
    case VfsNodeKind::NativeExecutable: return "native_executable";
    }
    unreachable("node kind");
}

// The initializer is positional and its order differs from the parameters': node_id and mtime_ms
// come before mode. The two share a type, so swapping them would still compile.
VfsNode VfsNode::file(Bytes data, std::uint32_t mode, std::uint64_t node_id, std::uint64_t mtime_ms) {
    return VfsNode{VfsFile{std::move(data)}, node_id, mtime_ms, mode, 0, 0};
}

VfsNode VfsNode::directory(std::uint32_t mode, std::uint64_t node_id, std::uint64_t mtime_ms) {
    return VfsNode{VfsDirectory{}, node_id, mtime_ms, mode, 0, 0};
}

VfsNode VfsNode::symlink(std::string target, std::uint32_t mode, std::uint64_t node_id, std::uint64_t mtime_ms) {
    return VfsNode{VfsSymlink{std::move(target)}, node_id, mtime_ms, mode, 0, 0};
}

VfsNode VfsNode::native(NativeProgram program, std::uint32_t mode, std::uint64_t node_id, std::uint64_t mtime_ms) {
    return VfsNode{VfsNative{std::move(program)}, node_id, mtime_ms, mode, 0, 0};
}

// The time is kept in two parts, whole milliseconds and the nanoseconds beyond them: 5 ms with 7
// ns over gives 5000007.
std::uint64_t VfsNode::mtime_ns() const { return sat_add(sat_mul(mtime_ms, 1000000), mtime_sub_ns); }

// Answers null for every kind but a file, so callers such as compute_used also use it as the test
// for the kind.
const Bytes* VfsNode::data() const {
    const auto* f = std::get_if<VfsFile>(&payload);
    return f ? &f->data : nullptr;
}

const std::string* VfsNode::link_target() const {
    const auto* l = std::get_if<VfsSymlink>(&payload);
    return l ? &l->target : nullptr;
}

const NativeProgram* VfsNode::program() const {
    const auto* n = std::get_if<VfsNative>(&payload);
    return n ? &n->program : nullptr;
}

// Fields a branch does not set keep the defaults of FileStat. A node id of 0 gives device 0, any
// other id device 1.
FileStat FileStat::from_node(const VfsNode& node) {
    FileStat st;
    st.dev = node.node_id != 0 ? 1 : 0;
    st.ino = node.node_id;
    st.mtime_ms = node.mtime_ms;
    st.mtime_ns = node.mtime_ns();
    st.mode = node.mode;
    st.uid = node.uid;
    st.gid = node.gid;
    switch (node.kind()) {
    case VfsNodeKind::File:
        // The size is rounded up before the low three bits are cleared: 0 bytes give 0 blocks, 1
        // byte gives 8, and 4097 bytes give 16.
        st.size = node.data()->size();
        // 8 blocks of 512 bytes per started 4096 bytes.
        st.blocks = (sat_add(st.size, 4095) / 512) & ~std::uint64_t{7};
        st.file_type = 0;
        break;
    case VfsNodeKind::Directory:
        st.size = 4096;
        st.blocks = 8;
        st.file_type = 1;
        break;
    case VfsNodeKind::Symlink:
        // The size of a link is the length of its target text, not the size of what it points to.
        st.link_target = *node.link_target();
        st.size = st.link_target->size();
        st.file_type = 2;
        break;
    case VfsNodeKind::NativeExecutable:
        // A native program has the file type of a regular file; is_native is what tells the two
        // apart.
        st.is_native = true;
        st.file_type = 0;
        break;
    }
    return st;
}

// Starts from the ordinary record and then overrides it: device 2 whatever the node id, no blocks,
// and size 0 for a directory instead of 4096.
FileStat Vfs::stat_node(const VfsNode& pseudo) {
    FileStat st = FileStat::from_node(pseudo);
    st.dev = 2;
    st.blocks = 0;
    if (pseudo.is_dir()) st.size = 0;
    return st;
}

// A NotFound error whose path field holds a phrase, so orphan 7 reads "No such file or directory:
// unlinked file 7".
VfsError VfsError::unlinked_file(std::uint64_t orphan_id) {
    return not_found(fmt::format("unlinked file {}", orphan_id));
}

std::string_view VfsError::description(Kind kind) {
    switch (kind) {
    case Kind::NotFound: return "No such file or directory";
    case Kind::NotADir: return "Not a directory";
    case Kind::IsADir: return "Is a directory";
    case Kind::NotEmpty: return "Directory not empty";
    case Kind::Exists: return "File exists";
    case Kind::Loop: return "Too many levels of symbolic links";
    case Kind::Invalid: return "Invalid argument";
    case Kind::NameTooLong: return "File name too long";
    case Kind::NoSpace: return "No space left on device";
    case Kind::TooLarge: return "File too large";
    case Kind::ReadOnly: return "Read-only filesystem";
    }
    unreachable("vfs error kind");
}

// NoSpace is shown without a path and TooLarge adds its limit, as in "file too large: a.bin (limit
// 10 bytes)". The other kinds are the description followed by the path.
std::string error_text(const VfsError& error) {
    using Kind = VfsError::Kind;
    switch (error.kind) {
    case Kind::NoSpace: return "No space left on device";
    case Kind::TooLarge: return fmt::format("file too large: {} (limit {} bytes)", error.path, error.limit);
    default: return fmt::format("{}: {}", VfsError::description(error.kind), error.path);
    }
}

std::string VfsError::to_message() const { return error_text(*this); }

Result<void, std::string> check_wasm_module_bytes(BytesView bytes) {
    // A module of exactly the limit passes.
    if (bytes.size() > kWasmModuleLimit) return std::unexpected(std::string("wasm module exceeds size limit"));
    // The length 4 must be given, because the text starts with a zero byte and would otherwise be
    // read as empty. Only these four bytes are compared; the version after them is not looked at.
    if (!bytes.starts_with(std::string_view("\0asm", 4))) return std::unexpected(std::string("not a binary Wasm module"));
    return {};
}

// ---- Creation and boot -----------------------------------------------------------------------

std::uint64_t Vfs::now_ns() const { return sat_add(sat_mul(now_ms_, 1000000), now_sub_ns_); }

// Keeps filesystem time moving strictly forward even when the given clock stands still or runs
// back. With the last time at 100, a clock of 90 or 100 gives 101, and a clock of 150 gives 150.
void Vfs::advance_clock_ns(std::uint64_t clock_ns) {
    const std::uint64_t last = now_ns();
    set_now_ns(clock_ns > last ? clock_ns : sat_add(last, 1));
}

namespace {

// What every new filesystem starts from, made once: the tree holding only the root, and empty
// base-image sets. Each filesystem copies them on its first change.
template <typename Make>
const auto& made_once(Make make) {
    // Each lambda has its own type, so each call site gets its own static. The static keeps a
    // reference for good, so a filesystem sharing the object sees a use count above 1 and copies
    // before its first change.
    static const auto shared = std::make_shared<decltype(make())>(make());
    return shared;
}

// A base-image set for changing: copied first unless this filesystem holds it alone (then it was
// made here, not const).
template <typename T>
T& owned(std::shared_ptr<const T>& set) {
    if (set.use_count() != 1) set = std::make_shared<T>(*set);
    return const_cast<T&>(*set);
}

}  // namespace

// by_path holds addresses of nodes inside the tree, so it cannot be copied along: it is rebuilt to
// point into the new tree, or lookups in the copy would reach the old one.
Vfs::Nodes::Nodes(const Nodes& other) : tree(other.tree), children(other.children), symlinks(other.symlinks) {
    by_path.reserve(tree.size());
    for (auto& [path, node] : tree) by_path.emplace(path, &node);
}

// The path must not be in the tree yet. This fills only the tree and by_path; the caller updates
// the child names and the link set. The node's address is kept, so the tree must be a container
// that does not move its elements.
Vfs::Tree::iterator Vfs::Nodes::add(Tree::const_iterator hint, std::string path, VfsNode node) {
    auto it = tree.emplace_hint(hint, std::move(path), std::move(node));
    by_path.emplace(it->first, &it->second);
    return it;
}

void Vfs::Nodes::erase(Tree::iterator it) {
    // The index entry goes first, while the key it is found by still exists in the tree.
    by_path.erase(it->first);
    tree.erase(it);
}

// Call this before changing anything in nodes_. If the tree was shared, nodes_ is a new copy
// afterwards, and iterators or node pointers taken earlier still refer to the old one, so they
// must be looked up again.
Vfs::Nodes& Vfs::own_nodes() {
    if (nodes_.use_count() != 1) nodes_ = std::make_shared<Nodes>(*nodes_);
    // Another holder may have let go on another thread just now: see its last reads through.
    else std::atomic_thread_fence(std::memory_order_acquire);
    return *nodes_;
}

Vfs::Vfs(std::uint64_t capacity, std::uint64_t now_ms) : now_ms_(now_ms), capacity_(capacity) {
    nodes_ = made_once([] {
        Nodes root;
        root.add(root.tree.end(), "/", VfsNode::directory(kDirMode, 1, 0));
        return root;
    });
    base_dirs_ = made_once([] { return PathSet{}; });
    base_natives_ = made_once([] { return NativeMap{}; });
    // This comes to 0 here, as the root is not counted.
    used_ = compute_used();
    peak_ = used_;
}

// Puts a directory at the path and makes the path exempt, so node_cost answers 0 for a directory
// there, including one made again later. Parent directories are not created, and running out of
// node ids panics.
void Vfs::insert_base_dir(std::string_view path) {
    std::string norm = path_normalize(path);
    auto id = allocate_node_id();
    if (!id) panic("base image inode capacity");
    // Take the old node out before the path becomes exempt, so its cost leaves `used` as counted.
    take_node(norm);
    owned(base_dirs_).insert(norm);
    store_node(std::move(norm), VfsNode::directory(kDirMode, *id, now_ms_));
}

void Vfs::insert_base_entry(std::string_view path, NativeProgram program) {
    std::string norm = path_normalize(path);
    auto id = allocate_node_id();
    if (!id) panic("base image inode capacity");
    take_node(norm);
    // The first program registered for a path stays the exempt one. Inserting a different program
    // there later stores it, but that node then costs kNodeCost.
    if (!base_natives_->contains(norm)) owned(base_natives_).try_emplace(norm, program);
    store_node(std::move(norm), VfsNode::native(std::move(program), kDirMode, *id, now_ms_));
}

// Does in bulk what insert_base_entry does one at a time, but takes the paths as they are, so they
// must already be normalized. Costs are not tracked per entry; used_ is counted afresh at the end.
void Vfs::insert_base_entries(std::vector<std::pair<std::string, NativeProgram>> entries) {
    Nodes& nodes = own_nodes();
    NativeMap& natives = owned(base_natives_);
    for (auto& [path, program] : entries) {
        auto id = allocate_node_id();
        if (!id) panic("base image inode capacity");
        // Must come before the tree is touched, since it copies the node now at the path.
        note_change(path);
        if (auto it = nodes.tree.find(path); it != nodes.tree.end()) {
            // The node is replaced in place, so the child name and the by_path address stay right,
            // but a link that was here has to leave the link set.
            if (it->second.is_symlink()) nodes.symlinks.erase(it->first);
            it->second = VfsNode::native(program, kDirMode, *id, now_ms_);
            natives.try_emplace(path, std::move(program));
            continue;
        }
        natives.try_emplace(path, program);
        // Adding at the end is cheap when entries come in ascending order and still correct
        // otherwise, because the position is only a hint. The path is moved away here, so the next
        // line takes it from the tree.
        auto it = nodes.add(nodes.tree.end(), std::move(path), VfsNode::native(std::move(program), kDirMode, *id, now_ms_));
        index_add(it->first);
    }
    // Stubs cost nothing unless a later entry replaced an earlier one's program.
    recompute_used();
}

void Vfs::add_bytes_read(std::uint64_t n) { bytes_read_ = sat_add(bytes_read_, n); }

// account_add and store_node leave the peak alone, so a total reached midway through a change is
// not recorded unless this is called then.
void Vfs::raise_peak() {
    if (used_ > peak_) peak_ = used_;
}

// ---- Child index and primitives ------------------------------------------------------------

void Vfs::index_add(std::string_view path) {
    const auto parent = vfs_parent_path(path);
    if (!parent) return;  // the root
    auto& children = nodes_->children;  // owned: called from store_node
    auto it = children.find(*parent);
    // The parent's text is copied only when its set has to be made. The parent itself need not be
    // in the tree.
    if (it == children.end()) it = children.emplace(std::string(*parent), PathSet{}).first;
    it->second.emplace(vfs_file_name(path));
}

void Vfs::index_remove(std::string_view path) {
    const auto parent = vfs_parent_path(path);
    if (!parent) return;
    auto& children = nodes_->children;  // owned: called from take_node
    auto it = children.find(*parent);
    if (it == children.end()) return;
    if (auto name = it->second.find(vfs_file_name(path)); name != it->second.end()) it->second.erase(name);
    // An empty set is dropped, so a directory without children has no entry here; list_child_names
    // reads a missing entry as an empty list.
    if (it->second.empty()) children.erase(it);
}

void Vfs::account_remove(std::uint64_t cost) { used_ = sat_sub(used_, cost); }
void Vfs::account_add(std::uint64_t cost) { used_ = sat_add(used_, cost); }

// Adds or replaces the node at a canonical path and keeps index, link set, cost and journal in
// step. No capacity check is made here and the peak is not raised.
void Vfs::store_node(std::string path, VfsNode node) {
    note_change(path);
    // Cost and kind are read now because the node is moved into the tree further down.
    const std::uint64_t cost = node_cost(path, node);
    const bool link = node.is_symlink();
    Nodes& nodes = own_nodes();
    auto it = nodes.tree.lower_bound(path);
    if (it != nodes.tree.end() && it->first == path) {
        // The old node's cost comes off before it is overwritten; afterwards its size could no
        // longer be known.
        account_remove(node_cost(it->first, it->second));
        if (it->second.is_symlink() && !link) nodes.symlinks.erase(it->first);
        // Assigning in place keeps the address held by by_path valid, and the child name is
        // already there.
        it->second = std::move(node);
    } else {
        it = nodes.add(it, std::move(path), std::move(node));
        index_add(it->first);
    }
    if (link) nodes.symlinks.insert(it->first);
    account_add(cost);
}

// Removes one entry only: nodes below a directory stay in the tree, so a caller removing a whole
// tree has to take each of them.
std::optional<VfsNode> Vfs::take_node(std::string_view path) {
    // Checked before own_nodes, so asking for a missing path never copies a shared tree.
    if (!node(path)) return std::nullopt;
    Nodes& nodes = own_nodes();
    auto it = nodes.tree.find(path);
    note_change(path);
    account_remove(node_cost(it->first, it->second));
    if (it->second.is_symlink()) nodes.symlinks.erase(it->first);
    // The name is cut out of the tree's own key, so this has to happen before the entry is erased.
    index_remove(it->first);
    VfsNode node = std::move(it->second);
    nodes.erase(it);
    return node;
}

// Must be called before the change. Only the first call for a path counts, because it sees the
// state at the start of the journal: a file created and then removed is recorded as absent, and
// rollback leaves it absent.
void Vfs::note_change(std::string_view path) {
    if (!journal_) return;
    auto& prior = journal_->prior;
    auto it = prior.lower_bound(path);
    if (it != prior.end() && it->first == path) return;
    const VfsNode* now = node(path);
    prior.emplace_hint(it, std::string(path), now != nullptr ? std::optional<VfsNode>(*now) : std::nullopt);
}

void Vfs::begin_journal() {
    // Replaces any journal already open. The tree is not copied, since changed nodes are saved one
    // by one, but orphans and counters are saved whole. used_ is left out because rollback works
    // it out through the accounting calls.
    journal_ = Journal{
        .prior = {},
        .orphans = orphans_,
        .next_orphan_id = next_orphan_id_,
        .next_node_id = next_node_id_,
        .now_ms = now_ms_,
        .peak = peak_,
        .bytes_read = bytes_read_,
        .now_sub_ns = now_sub_ns_,
    };
}

// Does nothing without an open journal. Restored nodes go through store_node and take_node, so the
// child names, link set and used_ follow the tree back.
void Vfs::roll_back_journal() {
    if (!journal_) return;
    Journal journal = std::move(*journal_);
    journal_.reset();  // the rollback itself is not recorded
    for (auto& [path, node] : journal.prior) {
        if (node) store_node(path, std::move(*node));
        else (void)take_node(path);
    }
    // Orphans are swapped as a whole, so the cost of the present ones is taken off and that of the
    // saved ones added before the map is replaced.
    for (const auto& [id, orphan] : orphans_) account_remove(sat_add(kNodeCost, orphan.data() ? orphan.data()->size() : 0));
    for (const auto& [id, orphan] : journal.orphans)
        account_add(sat_add(kNodeCost, orphan.data() ? orphan.data()->size() : 0));
    orphans_ = journal.orphans;
    next_orphan_id_ = journal.next_orphan_id;
    next_node_id_ = journal.next_node_id;
    now_ms_ = journal.now_ms;
    now_sub_ns_ = journal.now_sub_ns;
    peak_ = journal.peak;
    bytes_read_ = journal.bytes_read;
    // The journal is put back with its saved values and no recorded changes, so recording goes on
    // from the same starting point and a second rollback is possible.
    journal.prior.clear();
    journal_ = std::move(journal);
}

// ---- Accounting and guards -------------------------------------------------------------------

std::uint64_t Vfs::node_cost(std::string_view path, const VfsNode& node) const {
    if (path == "/") return 0;
    switch (node.kind()) {
    case VfsNodeKind::File: return sat_add(kNodeCost, node.data()->size());
    case VfsNodeKind::Symlink: return sat_add(kNodeCost, node.link_target()->size());
    case VfsNodeKind::Directory: return base_dirs_->contains(path) ? 0 : kNodeCost;
    case VfsNodeKind::NativeExecutable: {
        auto it = base_natives_->find(path);
        return it != base_natives_->end() && it->second == *node.program() ? 0 : kNodeCost;
    }
    }
    unreachable("node kind");
}

// Answers 0 for a missing node and also for an exempt one, so 0 does not mean the path is free.
std::uint64_t Vfs::existing_node_size(std::string_view canonical) const {
    const VfsNode* n = node(canonical);
    return n ? node_cost(canonical, *n) : 0;
}

// Charges each node but the root, and each orphan, in full, then gives kNodeCost back for
// base-image entries still in place. Two base directories and a 10-byte file make 3 * kNodeCost +
// 10, less 2 * kNodeCost. It walks the whole tree, unlike the running updates of account_add and
// account_remove.
std::uint64_t Vfs::compute_used() const {
    const auto raw = [](const VfsNode& n) -> std::uint64_t {
        if (const Bytes* d = n.data()) return sat_add(kNodeCost, d->size());
        if (const std::string* t = n.link_target()) return sat_add(kNodeCost, t->size());
        return kNodeCost;
    };
    std::uint64_t total = 0;
    for (const auto& [path, n] : nodes_->tree)
        if (path != "/") total = sat_add(total, raw(n));
    std::uint64_t dirs = 0;
    // A base path that now holds a file or a link is not a directory any more, so nothing is given
    // back for it.
    for (const auto& p : *base_dirs_)
        if (const VfsNode* n = node(p); n && n->is_dir()) ++dirs;
    std::uint64_t natives = 0;
    for (const auto& [p, program] : *base_natives_)
        if (const VfsNode* n = node(p); n && n->is_native() && *n->program() == program) ++natives;
    std::uint64_t orphan_total = 0;
    for (const auto& [id, n] : orphans_) orphan_total = sat_add(orphan_total, raw(n));
    return sat_add(sat_sub(sat_sub(total, sat_mul(kNodeCost, dirs)), sat_mul(kNodeCost, natives)), orphan_total);
}

void Vfs::recompute_used() { used_ = compute_used(); }

// Compares text only, so the path must already be canonical. "/proc" and "/proc/1" are refused,
// while "/process" passes because the byte after the root is not a slash.
Result<void, VfsError> Vfs::check_protected_path(std::string_view p) {
    for (std::string_view root : {std::string_view("/proc"), std::string_view("/dev")}) {
        if (p.starts_with(root) && (p.size() == root.size() || p[root.size()] == '/'))
            return std::unexpected(VfsError::read_only(p));
    }
    return {};
}

// Both limits are exclusive: a path of kMaxPathBytes bytes or a name of kMaxNameBytes bytes
// already fails.
Result<void, VfsError> Vfs::check_path_length(std::string_view p) {
    if (p.size() >= kMaxPathBytes) return std::unexpected(VfsError::name_too_long(p));
    std::size_t start = 0;
    // For "/ab" the pieces are the empty one before the slash and "ab"; start then becomes 4, past
    // the size of 3, and the loop ends. An empty path gives one empty piece and passes.
    while (start <= p.size()) {
        std::size_t end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        if (end - start >= kMaxNameBytes) return std::unexpected(VfsError::name_too_long(p));
        start = end + 1;
    }
    return {};
}

// Only asks whether n more ids fit in 64 bits. Nothing is reserved, so the ids still have to be
// allocated one by one.
Result<void, VfsError> Vfs::check_node_budget(std::uint64_t n) const {
    std::uint64_t sum;
    if (__builtin_add_overflow(next_node_id_, n, &sum)) return std::unexpected(VfsError::no_space());
    return {};
}

// Ids go up by one and are not reused, except that a rollback resets the counter, after which the
// ids given out since the journal began are given out again.
Result<std::uint64_t, VfsError> Vfs::allocate_node_id() {
    if (auto r = check_node_budget(1); !r) return std::unexpected(r.error());
    return next_node_id_++;
}

// ---- Resolution --------------------------------------------------------------------------------

// Resolution walks the components left to right, keeping the canonical text reached so far. A
// link met where it must be followed is replaced by its target joined to the canonical parent,
// which is walked in turn as a nested frame one level deeper; when that frame ends, the walk of
// the enclosing frame continues from its result. A frame of level 41 fails with Loop naming its
// path. This is the recursive definition (resolve the parent, then the last component, following
// a link with count + 1) done with an explicit stack, so long paths cannot exhaust the C++ stack.
Result<std::string, VfsError> Vfs::resolve_link_chain(std::string_view path, bool follow_last) const {
    struct Frame {
        std::string text;  // unused for the outermost frame, which walks `path`
        std::size_t pos;
        std::uint32_t level;
        bool follow_last;
    };
    std::vector<Frame> frames;
    frames.push_back(Frame{{}, 0, 0, follow_last});
    std::string cur = "/";
    cur.reserve(path.size() + 16);
    std::uint64_t work = 0;

    while (!frames.empty()) {
        Frame& f = frames.back();
        // Taken afresh in each round because pushing a frame may move the earlier ones, and the
        // bytes of a short string move with it.
        const std::string_view text = frames.size() == 1 ? path : std::string_view(f.text);
        std::size_t start = text.find_first_not_of('/', f.pos);
        // Nothing but slashes is left, so this frame is done and the one below goes on from the
        // text in `cur`.
        if (start == std::string_view::npos) {
            frames.pop_back();
            continue;
        }
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        // Saved before a link can push a frame, so that this frame resumes after the link's name.
        f.pos = end;
        const bool last = text.find_first_not_of('/', end) == std::string_view::npos;
        // Components of the caller's own path, at level 0, are not charged, so a long path without
        // links cannot fail here.
        if (f.level > 0 && ++work > kMaxLinkWork) return std::unexpected(VfsError::loop(text));

        // Remembers where the parent ends, since a link's target is joined to the parent and not
        // to the link.
        const std::size_t parent_len = cur.size();
        if (cur.size() > 1) cur += '/';
        cur.append(text, start, end - start);
        // Only the outermost frame can leave its last link unfollowed; frames for link targets are
        // pushed with follow_last true.
        if (last && !f.follow_last) continue;
        // A component that is not a link is kept without checking that it exists or is a
        // directory. Resolving a missing path therefore succeeds, and the later node lookup
        // reports it.
        if (!nodes_->symlinks.contains(cur)) continue;
        auto it = nodes_->tree.find(cur);
        if (it == nodes_->tree.end() || !it->second.is_symlink()) unreachable("symbolic link set out of step with the tree");

        const std::string_view parent = parent_len == 1 ? std::string_view("/") : std::string_view(cur).substr(0, parent_len);
        // With "/a/l" pointing to "b/c" and the path "/a/l/d", this gives "/a/b/c". The new frame
        // walks that from the root, and the outer frame then appends "d" to reach "/a/b/c/d".
        std::string next = path_join_normalize(parent, *it->second.link_target());
        const std::uint32_t level = f.level + 1;  // `f` may dangle after the push below
        if (level > kMaxLinkDepth || ++work > kMaxLinkWork) return std::unexpected(VfsError::loop(next));
        frames.push_back(Frame{std::move(next), 0, level, true});
        cur.resize(1);  // back to "/": every canonical text starts with it
    }
    return cur;
}

Result<std::string, VfsError> Vfs::resolve_owned(std::string path, bool follow_last) const {
    // With no links anywhere the text comes back as given, so it must already be normalized: the
    // walk would drop repeated slashes, but this shortcut does not.
    if (nodes_->symlinks.empty()) return path;
    return resolve_link_chain(path, follow_last);
}

Result<std::string, VfsError> Vfs::resolve_symlinks(std::string_view path, bool follow_last) const {
    if (nodes_->symlinks.empty()) return std::string(path);
    return resolve_link_chain(path, follow_last);
}

// Success says nothing about existence: the answer is the text the path stands for, and the caller
// looks the node up.
Result<std::string, VfsError> Vfs::canonical_path(std::string_view base, std::string_view path, bool follow_last) const {
    return resolve_owned(path_join_normalize(base, path), follow_last);
}

// ---- Read-only operations --------------------------------------------------------------------

const VfsNode* Vfs::node(std::string_view canonical) const {
    auto it = nodes_->by_path.find(canonical);
    return it == nodes_->by_path.end() ? nullptr : it->second;
}

// Changes made through this pointer are not seen by the journal, used_ or the link set. The caller
// has to call note_change first, settle any difference in cost, and not turn a link into another
// kind or back.
VfsNode* Vfs::mutable_node(std::string_view canonical) {
    // A shared tree is copied only for a node that is there.
    if (nodes_.use_count() != 1 && !node(canonical)) return nullptr;
    Nodes& nodes = own_nodes();
    auto it = nodes.tree.find(canonical);
    return it == nodes.tree.end() ? nullptr : &it->second;
}

Result<const VfsNode*, VfsError> Vfs::lookup(std::string_view base, std::string_view path, bool follow_last) const {
    // The joined view may point into this buffer, so it has to live until the lookup is over.
    std::string buffer;
    return lookup_joined(path_join_normal_view(base, path, buffer), path, follow_last);
}

// `joined` must be normalized and is what gets looked up; `shown` is the caller's spelling, used
// for errors and for its trailing slash, which the joined text no longer has.
Result<const VfsNode*, VfsError> Vfs::lookup_joined(std::string_view joined, std::string_view shown, bool follow_last) const {
    // "name/" names a directory: a link there is followed, and a file is not a directory.
    const bool directory = path_names_directory(shown);
    const VfsNode* n = nullptr;
    if (!has_symlinks()) {
        n = node(joined);
    } else {
        // A trailing slash overrules follow_last: for a link "l" to a file, "l/" follows the link
        // and then fails with NotADir.
        auto canon = resolve_link_chain(joined, follow_last || directory);
        if (!canon) return std::unexpected(std::move(canon.error()));
        n = node(*canon);
    }
    if (!n) return std::unexpected(VfsError::not_found(shown));
    if (directory && !n->is_dir()) return std::unexpected(VfsError::not_a_dir(shown));
    return n;
}

// Answers a copy of the node, which stays usable after the filesystem changes.
Result<VfsNode, VfsError> Vfs::metadata(std::string_view base, std::string_view path, bool follow_last) const {
    auto n = lookup(base, path, follow_last);
    if (!n) return std::unexpected(std::move(n.error()));
    return **n;
}

// The last link is not followed, so a link whose target is missing still exists. A path that fails
// to resolve counts as absent.
bool Vfs::entry_exists(std::string_view path) const {
    auto canon = canonical_path("/", path, false);
    return canon && node(*canon) != nullptr;
}

Result<Bytes, VfsError> Vfs::read_file(std::string_view base, std::string_view path, std::uint64_t limit) {
    auto view = file_view(base, path, limit);
    if (!view) return std::unexpected(std::move(view.error()));
    return Bytes(*view);
}

// Answers a view into the node's own bytes, valid only until the file or the tree changes;
// read_file makes the copy.
Result<std::string_view, VfsError> Vfs::file_view(std::string_view base, std::string_view path,
                                                  std::uint64_t limit) {
    auto n = lookup(base, path, true);
    if (!n) return std::unexpected(std::move(n.error()));
    const VfsNode& node = **n;
    switch (node.kind()) {
    case VfsNodeKind::File: {
        const Bytes& data = *node.data();
        // A file of exactly `limit` bytes passes. The check comes before counting, so a refused
        // read adds nothing to the bytes read.
        if (data.size() > limit) return std::unexpected(VfsError::too_large(path, limit));
        // The whole file counts as read once the view is handed out, however much of it the caller
        // uses.
        add_bytes_read(data.size());
        return std::string_view(data);
    }
    case VfsNodeKind::Directory: return std::unexpected(VfsError::is_a_dir(path));
    case VfsNodeKind::NativeExecutable:
        return std::unexpected(VfsError::invalid(fmt::format("opaque native executable: {}", path)));
    case VfsNodeKind::Symlink: break;
    }
    unreachable("resolved path names a symbolic link");
}

Result<Bytes, VfsError> Vfs::read_bytes(std::string_view base, std::string_view path) {
    return read_file(base, path, kU64Max);
}

Result<std::string, VfsError> Vfs::read_link(std::string_view base, std::string_view path) const {
    auto canon = canonical_path(base, path, false);
    if (!canon) return std::unexpected(std::move(canon.error()));
    const VfsNode* n = node(*canon);
    // A missing path and a path that is not a link give the same Invalid error.
    if (!n || !n->is_symlink()) return std::unexpected(VfsError::invalid(path));
    return *n->link_target();
}

// Any failure, such as a missing path or a loop of links, answers false.
bool Vfs::is_dir_at(std::string_view base, std::string_view path) const {
    auto n = lookup(base, path, true);
    return n && (*n)->is_dir();
}

bool Vfs::is_file_at(std::string_view base, std::string_view path) const {
    auto n = lookup(base, path, true);
    // A native program counts as a file here, although file_view refuses to read it.
    return n && ((*n)->is_file() || (*n)->is_native());
}

Result<std::vector<std::string>, VfsError> Vfs::list_child_names(std::string_view base, std::string_view path) const {
    auto canon = canonical_path(base, path, true);
    if (!canon) return std::unexpected(std::move(canon.error()));
    const VfsNode* n = node(*canon);
    if (!n) return std::unexpected(VfsError::not_found(path));
    if (!n->is_dir()) return std::unexpected(VfsError::not_a_dir(path));
    std::vector<std::string> names;
    if (auto it = nodes_->children.find(*canon); it != nodes_->children.end()) names.assign(it->second.begin(), it->second.end());
    return names;
}

Result<std::uint64_t, VfsError> Vfs::file_size_at(std::string_view base, std::string_view path) const {
    auto n = lookup(base, path, true);
    if (!n) return std::unexpected(std::move(n.error()));
    switch ((*n)->kind()) {
    case VfsNodeKind::File: return (*n)->data()->size();
    // A native program has no readable bytes, so its size is 0 and not an error.
    case VfsNodeKind::NativeExecutable: return 0;
    case VfsNodeKind::Directory: return std::unexpected(VfsError::is_a_dir(path));
    case VfsNodeKind::Symlink: break;
    }
    unreachable("resolved path names a symbolic link");
}

// The node itself is not in the range. For "/a" it has to begin at "/a/" and not just after "/a",
// because names such as "/a-b" and "/a.b" sort between the two; "/a/b" is inside and "/a0" is
// outside.
Vfs::TreeRange Vfs::below(std::string_view canonical) const {
    if (canonical == "/") {
        auto first = nodes_->tree.upper_bound(std::string_view("/"));
        return {first, nodes_->tree.end()};
    }
    // Keys below "p" are those in ["p/", "p0"): '0' is the byte after '/'.
    std::string lo(canonical);
    lo += '/';
    std::string hi(canonical);
    hi += static_cast<char>('/' + 1);
    return {nodes_->tree.lower_bound(lo), nodes_->tree.lower_bound(hi)};
}

// The node itself comes first if it exists, and a parent always comes before what is below it, so
// removal can go backwards. The keys are copies, so the caller may change the tree while going
// through them.
std::vector<std::string> Vfs::descendants(std::string_view canonical) const {
    std::vector<std::string> keys;
    if (canonical == "/") {
        keys.reserve(nodes_->tree.size());
        for (const auto& entry : nodes_->tree) keys.push_back(entry.first);
        return keys;
    }
    if (node(canonical)) keys.emplace_back(canonical);
    for (const auto& entry : below(canonical)) keys.push_back(entry.first);
    return keys;
}

// ---- Orphans (read side) ---------------------------------------------------------------------

const VfsNode* Vfs::orphan(std::uint64_t id) const {
    auto it = orphans_.find(id);
    return it == orphans_.end() ? nullptr : &it->second;
}

Result<std::uint64_t, VfsError> Vfs::orphan_len(std::uint64_t id) const {
    const VfsNode* n = orphan(id);
    if (!n) return std::unexpected(VfsError::unlinked_file(id));
    if (!n->is_file()) unreachable("orphan is always a file");
    return n->data()->size();
}

namespace {

// Appends the bytes of `data` from min(offset, len) to min(len, offset + count) to `out`.
std::uint64_t append_slice(const Bytes& data, std::uint64_t offset, std::uint64_t count, Bytes& out) {
    // With 10 bytes, offset 8 and count 5 append 2 bytes, and offset 20 appends none. The
    // saturating sum lets a huge count mean "to the end" without wrapping round.
    const std::uint64_t len = data.size();
    const std::uint64_t start = std::min(offset, len);
    const std::uint64_t end = std::min(len, sat_add(start, count));
    out.append(data, start, end - start);
    return end - start;
}

}  // namespace

// Adds to what `out` already holds and counts only the bytes really appended, so a read at or past
// the end answers 0 and is no error.
Result<std::uint64_t, VfsError> Vfs::append_orphan_range(std::uint64_t id, std::uint64_t offset, std::uint64_t count,
                                                         Bytes& out) {
    const VfsNode* n = orphan(id);
    if (!n) return std::unexpected(VfsError::unlinked_file(id));
    if (!n->is_file()) unreachable("orphan is always a file");
    const std::uint64_t added = append_slice(*n->data(), offset, count, out);
    add_bytes_read(added);
    return added;
}

Result<Bytes, VfsError> Vfs::read_orphan_range(std::uint64_t id, std::uint64_t offset, std::uint64_t count) {
    Bytes out;
    if (auto r = append_orphan_range(id, offset, count, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

// The path is resolved from the root and its last link is followed. The file's size is not limited
// here; only the slice is copied and counted as read.
Result<std::uint64_t, VfsError> Vfs::append_file_range(std::string_view path, std::uint64_t offset,
                                                       std::uint64_t count, Bytes& out) {
    auto n = lookup("/", path, true);
    if (!n) return std::unexpected(std::move(n.error()));
    switch ((*n)->kind()) {
    case VfsNodeKind::File: {
        const std::uint64_t added = append_slice(*(*n)->data(), offset, count, out);
        add_bytes_read(added);
        return added;
    }
    case VfsNodeKind::Directory: return std::unexpected(VfsError::is_a_dir(path));
    case VfsNodeKind::NativeExecutable:
        return std::unexpected(VfsError::invalid(fmt::format("opaque native executable: {}", path)));
    case VfsNodeKind::Symlink: break;
    }
    unreachable("resolved path names a symbolic link");
}

Result<Bytes, VfsError> Vfs::read_file_range(std::string_view path, std::uint64_t offset, std::uint64_t count) {
    Bytes out;
    if (auto r = append_file_range(path, offset, count, out); !r) return std::unexpected(std::move(r.error()));
    return out;
}

}  // namespace tw
