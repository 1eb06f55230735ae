/*
 * Tests the operations that change whole parts of the tree: rename, file copy, tree copy and batch
 * install, run through a Machine so that open files, CPU and memory charges take part. Successful
 * cases check what moved, which node numbers and times survived, and how the used space changed.
 * Refused cases take a snapshot of the tree and its counters first and compare afterwards, because
 * a failed operation must leave no trace. Several tests end by recounting the used space from
 * scratch, which catches drift in the running total.
 */
#include <gtest/gtest.h>

#include "kernel/machine.h"
#include "kernel/tree_work.h"

namespace tw {
namespace {

constexpr MachineLimits kLimits{.cpu = 100'000'000, .memory = 1 << 26, .disk = 1 << 20, .output = 1 << 20};

class TreeTest : public ::testing::Test {
protected:
    Machine m = Machine::build(kLimits);

    void SetUp() override { m.sync_vfs_clock(); }

    // Creates missing parents as well. The mode 0640 is relied on later, where a copy has to
    // inherit it.
    void put(std::string_view path, std::string_view bytes = "data") {
        ASSERT_TRUE(m.vfs.write_file(path, Bytes(bytes), 0640).has_value()) << path;
    }
    // Looks up the exact key: a link gives the link's own node, and a missing path gives null.
    const VfsNode* node(std::string_view path) const { return m.vfs.node(path); }
    std::vector<std::string> keys_below(std::string_view dir) const {
        std::vector<std::string> out;
        for (const auto& [path, _] : m.vfs.below(dir)) out.push_back(path);
        return out;
    }
    // For calls expected to fail with a filesystem error; any other payload makes std::get throw.
    // ASSERT can't be used in a function that returns a value, so an unexpected success is
    // recorded and a placeholder kind returned.
    static VfsError::Kind kind(const Result<void, SyscallError>& r) {
        EXPECT_FALSE(r.has_value());
        if (r) return VfsError::Kind::NotFound;
        return std::get<VfsError>(r.error().payload).kind;
    }
    // The incremental usage always equals the usage counted from scratch.
    void expect_exact_usage() {
        EXPECT_EQ(m.vfs.used(), m.vfs.compute_used());
        EXPECT_GE(m.vfs.peak(), m.vfs.used());
    }
    // Opens a regular file by path, as the open layer leaves it.
    std::uint32_t open_file(std::string path) {
        // The description goes straight into the table, so no open call takes part and the caller
        // must supply a path that exists.
        auto n = m.open_descriptions.insert(target::File{.path = std::move(path), .readable = true, .writable = true});
        EXPECT_TRUE(n.has_value());
        return *n;
    }
    SyscallError::Kind kind_of_install(std::vector<InstallOp> ops) {
        auto r = m.install_files("/", std::move(ops));
        EXPECT_FALSE(r.has_value());
        // On unexpected success the failure is already recorded, and Process is just a value to
        // return.
        return r ? SyscallError::Kind::Process : r.error().kind;
    }
    const target::File& file_of(std::uint32_t description) {
        return std::get<target::File>((*m.open_descriptions.get(description))->target);
    }
};

TEST_F(TreeTest, RenameMovesWholeSubtreesKeepingNodes) {
    put("/tmp/a/x");
    put("/tmp/a/sub/y");
    ASSERT_TRUE(m.vfs.mkdir("/", "/tmp/b").has_value());

    // Into an existing directory.
    ASSERT_TRUE(m.rename_path("/tmp", "a/x", "b").has_value());
    // The destination "b" is an existing directory, so the file goes inside it under its own name.
    EXPECT_TRUE(node("/tmp/b/x") && !node("/tmp/a/x"));

    // A directory with three entries below it: four keys move, numbers and times kept.
    put("/tmp/a/z");
    // Numbers and times are copied out before the move, as the old keys won't exist afterwards.
    const std::uint64_t a_id = node("/tmp/a")->node_id, y_id = node("/tmp/a/sub/y")->node_id;
    const std::uint64_t y_time = node("/tmp/a/sub/y")->mtime_ms;
    // Moving the clock on first makes a rename that stamped new times show up in the comparison
    // below.
    ASSERT_TRUE(m.advance_time_to(5'000'000'000).has_value());
    ASSERT_TRUE(m.rename_path("/", "/tmp/a", "/tmp/c").has_value());
    EXPECT_EQ(keys_below("/tmp/c"), (std::vector<std::string>{"/tmp/c/sub", "/tmp/c/sub/y", "/tmp/c/z"}));
    EXPECT_TRUE(keys_below("/tmp/a").empty());
    EXPECT_EQ(node("/tmp/a"), nullptr);
    EXPECT_EQ(node("/tmp/c")->node_id, a_id);
    EXPECT_EQ(node("/tmp/c/sub/y")->node_id, y_id);
    EXPECT_EQ(node("/tmp/c/sub/y")->mtime_ms, y_time);
    // The listing of the parent has to follow the move too, not just the keys.
    EXPECT_EQ(*m.vfs.list_child_names("/", "/tmp"), (std::vector<std::string>{"b", "c"}));

    // A file over a file gives back the replaced file's cost; onto itself nothing changes.
    put("/tmp/big", std::string(1000, 'b'));
    const std::uint64_t used = m.vfs.used();
    ASSERT_TRUE(m.rename_path("/", "/tmp/c/z", "/tmp/big").has_value());
    // A node costs 256 bytes plus its contents. The moved file brings its own cost along, so the
    // total falls by exactly what the replaced file took.
    EXPECT_EQ(m.vfs.used(), used - (256 + 1000));
    EXPECT_EQ(*node("/tmp/big")->data(), "data");
    ASSERT_TRUE(m.rename_path("/", "/tmp/big", "/tmp/big").has_value());
    // Since "/tmp/c" is a directory, the real destination is "/tmp/c/sub", the source itself, and
    // the rename succeeds without doing anything.
    ASSERT_TRUE(m.rename_path("/", "/tmp/c/sub", "/tmp/c").has_value());  // already there
    EXPECT_TRUE(node("/tmp/c/sub/y"));

    // A link moves as a link.
    ASSERT_TRUE(m.vfs.symlink("/", "/tmp/c", "/tmp/l").has_value());
    ASSERT_TRUE(m.rename_path("/", "/tmp/l", "/tmp/l2").has_value());
    EXPECT_TRUE(node("/tmp/l2")->is_symlink());
    // The directory the link points to stays where it was.
    EXPECT_TRUE(node("/tmp/c/sub/y"));
    expect_exact_usage();
}

TEST_F(TreeTest, RenameRefusalsChangeNothing) {
    put("/tmp/a/x");
    put("/tmp/full/keep");
    ASSERT_TRUE(m.vfs.mkdir("/", "/tmp/empty").has_value());
    put("/tmp/f");
    ASSERT_TRUE(m.vfs.mkdir("/", "/tmp/into").has_value());
    ASSERT_TRUE(m.vfs.mkdir("/", "/tmp/into/f").has_value());
    put("/tmp/full/a/old");
    // A full copy of the tree, so the comparison after the refusals covers nodes as well as names.
    const Vfs::Tree before = m.vfs.tree();
    const std::uint64_t used = m.vfs.used(), next_id = m.vfs.next_node_id();

    struct Case {
        const char *from, *to;
        VfsError::Kind kind;
    };
    const Case cases[] = {
        {"/tmp/a", "/tmp/full", VfsError::Kind::NotEmpty},   // onto /tmp/full/a, never merged
        {"/tmp/a", "/tmp/a/x2", VfsError::Kind::Invalid},    // into its own subtree
        {"/tmp/a", "/tmp/nowhere/a", VfsError::Kind::NotFound},
        {"/tmp/f", "/tmp/into", VfsError::Kind::IsADir},     // /tmp/into/f is a directory
        {"/tmp/a", "/tmp/f", VfsError::Kind::NotADir},       // a directory over a file
        {"/tmp/missing", "/tmp/b", VfsError::Kind::NotFound},
        {"/", "/tmp/root", VfsError::Kind::Invalid},
    };
    // All rows run on the same tree, so a refusal that changed something could also upset the rows
    // after it.
    for (const auto& c : cases) EXPECT_EQ(kind(m.rename_path("/", c.from, c.to)), c.kind) << c.from << " -> " << c.to;
    EXPECT_TRUE(m.vfs.tree() == before);
    EXPECT_EQ(m.vfs.used(), used);
    // Node numbers must not be used up by a refused rename either.
    EXPECT_EQ(m.vfs.next_node_id(), next_id);

    // A directory replaces an empty namesake.
    ASSERT_TRUE(m.vfs.mkdir("/", "/tmp/empty/a").has_value());
    // The destination is normalized to "/tmp/empty", and the empty "a" in it is replaced by the
    // moved directory.
    ASSERT_TRUE(m.rename_path("/", "/tmp/a", "/tmp/empty/../empty").has_value());
    EXPECT_TRUE(node("/tmp/empty/a/x"));

    // New paths of 4096 bytes or more: NameTooLong, nothing moves.
    std::string deep = "/tmp/d";
    while (deep.size() < 3900) deep += "/" + std::string(200, 'n');
    // The loop ends at 6 + 20 * 201 = 4026 characters, still below the limit of 4096.
    put(deep);
    const Vfs::Tree long_before = m.vfs.tree();
    // The new name of the directory is just 255 characters long, but it is 249 longer than
    // "/tmp/d", which would take the deepest entry to 4275. The check therefore has to cover the
    // entries below the directory before any key moves.
    EXPECT_EQ(kind(m.rename_path("/", "/tmp/d", "/tmp/" + std::string(250, 'r'))), VfsError::Kind::NameTooLong);
    EXPECT_TRUE(m.vfs.tree() == long_before);
    expect_exact_usage();
}

TEST_F(TreeTest, RenameAccountsForBaseImageExemptions) {
    const std::size_t stubs = keys_below("/usr/bin").size();
    // Entries of the base image cost nothing while they sit at their original paths.
    EXPECT_EQ(m.vfs.used(), 0u);
    ASSERT_TRUE(m.rename_path("/", "/usr/bin", "/ub").has_value());
    // Away from those paths each entry costs the usual 256 bytes, and the extra one is the
    // directory itself.
    EXPECT_EQ(m.vfs.used(), 256 * (stubs + 1));
    expect_exact_usage();
    ASSERT_TRUE(m.rename_path("/", "/ub", "/usr/bin").has_value());
    // Back at the original paths the exemption applies again, but the peak keeps the highest value
    // reached.
    EXPECT_EQ(m.vfs.used(), 0u);
    EXPECT_EQ(m.vfs.peak(), 256 * (stubs + 1));
    expect_exact_usage();

    // The whole change is checked against the capacity before anything moves.
    Machine tight = Machine::build({.cpu = 1'000'000, .memory = 1 << 20, .disk = 256 * 10, .output = 1000});
    EXPECT_EQ(kind(tight.rename_path("/", "/usr/bin", "/ub")), VfsError::Kind::NoSpace);
    EXPECT_TRUE(tight.vfs.node("/usr/bin/ls"));
    EXPECT_EQ(tight.vfs.used(), 0u);
}

TEST_F(TreeTest, OpenFilesFollowTheirNodes) {
    put("/tmp/a", "first");
    put("/tmp/d/inner", "inner");
    put("/tmp/c", "victim");
    const std::uint32_t a = open_file("/tmp/a");
    const std::uint32_t inner = open_file("/tmp/d/inner");
    const std::uint32_t c = open_file("/tmp/c");
    auto dir = m.open_descriptions.insert(target::Directory{"/tmp/d"});
    ASSERT_TRUE(dir.has_value());

    ASSERT_TRUE(m.rename_path("/", "/tmp/a", "/tmp/b").has_value());
    // The old name is taken by a new file, so a description that merely kept its path would now
    // read the wrong one.
    put("/tmp/a", "someone else");
    EXPECT_EQ(file_of(a).path, "/tmp/b");
    // No orphan is recorded, since the node is still in the tree under another name.
    EXPECT_FALSE(file_of(a).backing.orphan.has_value());

    ASSERT_TRUE(m.rename_path("/", "/tmp/d", "/tmp/e").has_value());
    // An open file deep inside a moved directory gets its path rewritten, and so does the open
    // directory itself.
    EXPECT_EQ(file_of(inner).path, "/tmp/e/inner");
    EXPECT_EQ(std::get<target::Directory>((*m.open_descriptions.get(*dir))->target).path, "/tmp/e");

    // The file a rename replaces lives on for the descriptions that have it open.
    ASSERT_TRUE(m.rename_path("/", "/tmp/b", "/tmp/c").has_value());
    EXPECT_EQ(file_of(a).path, "/tmp/c");
    // The replaced node has no path any more. The description reaches it through an orphan number,
    // under which the filesystem keeps the contents.
    ASSERT_TRUE(file_of(c).backing.orphan.has_value());
    EXPECT_EQ(*m.vfs.orphan(*file_of(c).backing.orphan)->data(), "victim");
    EXPECT_EQ(*node("/tmp/c")->data(), "first");
    // The recount has to agree while an orphan is still being held.
    expect_exact_usage();
}

TEST_F(TreeTest, CopyFileModes) {
    put("/tmp/src", "new bytes");
    ASSERT_TRUE(m.vfs.write_file("/tmp/dst", "old", 0600).has_value());
    ASSERT_TRUE(m.copy_file("/", "/tmp/src", "/tmp/dst").has_value());
    EXPECT_EQ(*node("/tmp/dst")->data(), "new bytes");
    // Overwriting keeps the mode the destination already had; a new file, below, takes the
    // source's 0640.
    EXPECT_EQ(node("/tmp/dst")->mode, 0600u);
    ASSERT_TRUE(m.copy_file("/tmp", "src", "fresh").has_value());
    EXPECT_EQ(node("/tmp/fresh")->mode, 0640u);

    const std::uint64_t used = m.vfs.used();
    ASSERT_TRUE(m.copy_file("/", "/bin/ls", "/tmp/ls").has_value());
    // A native program is copied as a program and not as bytes, so the copy adds the node cost of
    // 256 and nothing more.
    EXPECT_EQ(*node("/tmp/ls")->program(), *node("/bin/ls")->program());
    EXPECT_EQ(m.vfs.used(), used + 256);

    EXPECT_EQ(kind(m.copy_file("/", "/tmp", "/tmp/x")), VfsError::Kind::IsADir);
    // A directory as destination is refused here, while rename and tree copy would place the
    // source inside it.
    EXPECT_EQ(kind(m.copy_file("/", "/bin/ls", "/tmp")), VfsError::Kind::IsADir);
    EXPECT_EQ(kind(m.copy_file("/", "/tmp/src", "/tmp/no/x")), VfsError::Kind::NotFound);
    expect_exact_usage();
}

// A path written with a trailing "/" names a directory (or a link to one): a file is not found
// under it, and no file is made or moved there.
TEST_F(TreeTest, TrailingSlashAsksForADirectory) {
    put("/tmp/f");
    ASSERT_TRUE(m.vfs.mkdir("/", "/tmp/d").has_value());
    ASSERT_TRUE(m.vfs.symlink("/", "/tmp/d", "/tmp/ld").has_value());
    ASSERT_TRUE(m.vfs.symlink("/", "/tmp/f", "/tmp/lf").has_value());
    // Any error becomes nullopt, so the checks can compare kinds directly. The exact error is
    // checked separately below.
    const auto lookup_kind = [&](std::string_view path, bool follow) {
        auto r = m.vfs.lookup("/", path, follow);
        return r ? std::optional<VfsNodeKind>((*r)->kind()) : std::nullopt;
    };
    EXPECT_EQ(lookup_kind("/tmp/d/", false), VfsNodeKind::Directory);
    // The trailing slash overrides the request not to follow the last link.
    EXPECT_EQ(lookup_kind("/tmp/ld/", false), VfsNodeKind::Directory);  // the link is followed
    EXPECT_EQ(lookup_kind("/tmp/f/", true), std::nullopt);
    EXPECT_EQ(lookup_kind("/tmp/lf/", true), std::nullopt);
    EXPECT_EQ(m.vfs.lookup("/", "/tmp/f/", true).error().kind, VfsError::Kind::NotADir);
    EXPECT_FALSE(m.vfs.read_file("/tmp", "f/", 100).has_value());
    EXPECT_TRUE(m.stat_path("/tmp", "d/", false).has_value());

    // The snapshot covers the whole run of refusals below, whichever operation they go through.
    const Vfs::Tree before = m.vfs.tree();
    EXPECT_EQ(m.vfs.write_file_mode("/", "/tmp/new/", "x", 0644).error().kind, VfsError::Kind::NotADir);
    EXPECT_EQ(m.vfs.write_file_mode("/", "/tmp/f/", "x", 0644).error().kind, VfsError::Kind::NotADir);
    EXPECT_EQ(m.vfs.symlink("/", "f", "/tmp/sl/").error().kind, VfsError::Kind::NotADir);
    // A missing name gives NotFound here, where the writing calls above give NotADir. An existing
    // file written with a slash is NotADir for both.
    EXPECT_EQ(m.vfs.set_times("/", "/tmp/new/", 0, 0).error().kind, VfsError::Kind::NotFound);
    EXPECT_EQ(m.vfs.set_times("/", "/tmp/f/", 0, 0).error().kind, VfsError::Kind::NotADir);
    EXPECT_EQ(kind(m.copy_file("/", "/tmp/f", "/tmp/new/")), VfsError::Kind::NotADir);
    EXPECT_EQ(kind(m.copy_file("/", "/bin/ls", "/tmp/new/")), VfsError::Kind::NotADir);
    EXPECT_EQ(kind(m.copy_tree("/", "/tmp/f", "/tmp/new/", false)), VfsError::Kind::NotADir);
    EXPECT_EQ(kind(m.rename_path("/", "/tmp/f", "/tmp/new/")), VfsError::Kind::NotADir);
    // The slash counts on the source side as well: "/tmp/f" is a file, so it can't be named as
    // "/tmp/f/".
    EXPECT_EQ(kind(m.rename_path("/", "/tmp/f/", "/tmp/g")), VfsError::Kind::NotADir);
    EXPECT_TRUE(m.vfs.tree() == before);

    // A directory moves to a new name written with "/", and "name/" makes a directory.
    ASSERT_TRUE(m.rename_path("/", "/tmp/d/", "/tmp/e/").has_value());
    EXPECT_TRUE(node("/tmp/e") && node("/tmp/e")->is_dir());
    ASSERT_TRUE(m.vfs.mkdir("/", "/tmp/m/").has_value());
    ASSERT_TRUE(m.vfs.write_file_mode("/", "/tmp/m/x", "x", 0644).has_value());
    expect_exact_usage();
}

TEST_F(TreeTest, CopyTreeTimesMergesAndRefusals) {
    put("/tmp/s/f", "file");
    put("/tmp/s/sub/g", "gee");
    ASSERT_TRUE(m.vfs.symlink("/", "../f", "/tmp/s/sub/l").has_value());
    ASSERT_TRUE(m.vfs.symlink("/", "/tmp/s", "/tmp/ls").has_value());
    const std::uint64_t old_time = node("/tmp/s/f")->mtime_ms;
    ASSERT_TRUE(m.advance_time_to(7'000'000'000).has_value());
    const std::uint64_t now = m.clock.wall_time_ms();
    // If the clock had not moved, the checks for new and kept times below could not tell the two
    // cases apart.
    ASSERT_NE(now, old_time);

    // Without the preserve flag the copies get the current time, directories and links included.
    ASSERT_TRUE(m.copy_tree("/", "/tmp/s", "/tmp/plain", false).has_value());
    ASSERT_TRUE(m.copy_tree("/", "/tmp/s", "/tmp/kept", true).has_value());
    for (const char* p : {"/tmp/plain", "/tmp/plain/f", "/tmp/plain/sub", "/tmp/plain/sub/g", "/tmp/plain/sub/l"})
        EXPECT_EQ(node(p)->mtime_ms, now) << p;
    EXPECT_EQ(node("/tmp/kept/f")->mtime_ms, old_time);
    // The target text is copied unchanged. Being relative, it leads from "/tmp/kept/sub" to the
    // copy's own "f" and not to the original.
    EXPECT_EQ(*node("/tmp/kept/sub/l")->link_target(), "../f");
    // Copies are new nodes with numbers of their own, unlike moved ones.
    EXPECT_NE(node("/tmp/kept/f")->node_id, node("/tmp/s/f")->node_id);
    EXPECT_NE(node("/tmp/kept/f")->node_id, node("/tmp/plain/f")->node_id);

    // Through a link to a directory: copied under the directory's own name, into an existing
    // directory, merging with what is there.
    ASSERT_TRUE(m.vfs.mkdir("/", "/tmp/m").has_value());
    put("/tmp/m/s/extra");
    ASSERT_TRUE(m.copy_tree("/", "/tmp/ls", "/tmp/m", false).has_value());
    // The result is under "s", the name of the directory behind the link, not under "ls", and the
    // file already there survives.
    EXPECT_TRUE(node("/tmp/m/s/f") && node("/tmp/m/s/sub/g") && node("/tmp/m/s/extra"));

    // A single file with the preserve flag keeps mode and time.
    ASSERT_TRUE(m.vfs.chmod("/", "/tmp/s/f", 0700).has_value());
    ASSERT_TRUE(m.copy_tree("/", "/tmp/s/f", "/tmp/one", true).has_value());
    EXPECT_EQ(node("/tmp/one")->mode, 0700u);
    // The source still had its old time after the chmod, so changing a mode doesn't touch the
    // modification time.
    EXPECT_EQ(node("/tmp/one")->mtime_ms, old_time);
    expect_exact_usage();

    // The source has a directory "sub" where this puts a file. Copying step by step could create
    // "/tmp/clash/s/f" before noticing, which the tree comparison would reveal.
    put("/tmp/clash/s/sub", "a file where a directory goes");
    const Vfs::Tree before = m.vfs.tree();
    const std::uint64_t next_id = m.vfs.next_node_id();
    EXPECT_EQ(kind(m.copy_tree("/", "/tmp/s", "/tmp/s/sub", false)), VfsError::Kind::Invalid);
    // The destination works out as the source itself. For a rename that counts as success, for a
    // copy it is an error.
    EXPECT_EQ(kind(m.copy_tree("/", "/tmp/s", "/tmp", false)), VfsError::Kind::Invalid);  // /tmp/s itself
    EXPECT_EQ(kind(m.copy_tree("/", "/tmp/s", "/tmp/none/s", false)), VfsError::Kind::NotFound);
    EXPECT_EQ(kind(m.copy_tree("/", "/tmp/s", "/tmp/clash", false)), VfsError::Kind::NotADir);
    EXPECT_EQ(kind(m.copy_tree("/", "/tmp/nothing", "/tmp/x", false)), VfsError::Kind::NotFound);
    EXPECT_TRUE(m.vfs.tree() == before);
    // A refused copy must not use up node numbers.
    EXPECT_EQ(m.vfs.next_node_id(), next_id);

    Machine tight = Machine::build({.cpu = 1'000'000, .memory = 1 << 20, .disk = 256 * 10, .output = 1000});
    EXPECT_EQ(kind(tight.copy_tree("/", "/usr/bin", "/copy", false)), VfsError::Kind::NoSpace);
    // The space check comes before the first node is made, so not even the top directory appears.
    EXPECT_EQ(tight.vfs.node("/copy"), nullptr);
    EXPECT_EQ(tight.vfs.used(), 0u);
    expect_exact_usage();
}

// Moving or copying a tree pays for every node it re-keys or copies; renaming one file pays
// nothing here (its path lookups are paid by the system call).
TEST_F(TreeTest, TreeMovesAndCopiesPayForEachNode) {
    for (const char* p : {"/tmp/d/f1", "/tmp/d/f2", "/tmp/d/sub/f3"}) put(p);
    // Measures the CPU charged by one operation as the difference of the meter before and after
    // it.
    auto charged = [&](auto&& op) {
        const std::uint64_t before = m.meter.cpu_used();
        EXPECT_TRUE(op().has_value());
        return m.meter.cpu_used() - before;
    };
    EXPECT_EQ(charged([&] { return m.rename_path("/", "/tmp/d/f1", "/tmp/d/g1"); }), 0u);
    // Charged are the four entries below the directory: g1, f2, sub and sub/f3. The directory's
    // own key is free, which fits the zero for a single file above.
    EXPECT_EQ(charged([&] { return m.rename_path("/", "/tmp/d", "/tmp/e"); }), 4 * kTreeNodeMoveWork);
    // A copy also pays for the top directory, making five nodes, and for the contents: three files
    // of four bytes each.
    EXPECT_EQ(charged([&] { return m.copy_tree("/", "/tmp/e", "/tmp/c", false); }), 5 * kTreeNodeMoveWork + 12);

    // A refused charge moves nothing.
    Machine tight = Machine::build({.cpu = 2 * kTreeNodeMoveWork, .memory = 1 << 20, .disk = 1 << 20, .output = 1000});
    for (const char* p : {"/tmp/d/f1", "/tmp/d/f2", "/tmp/d/f3"})
        ASSERT_TRUE(tight.vfs.write_file(p, Bytes("x"), 0644).has_value());
    auto moved = tight.rename_path("/", "/tmp/d", "/tmp/e");
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().kind, SyscallError::Kind::ResourceExhausted);
    // Both ends are checked: the last file is still in its old place and the new directory was
    // never started.
    EXPECT_TRUE(tight.vfs.node("/tmp/d/f3") && !tight.vfs.node("/tmp/e"));
}

TEST_F(TreeTest, InstallIsAllOrNothing) {
    put("/tmp/keep", "kept");
    m.vfs.raise_peak();
    // The step itself could be repeated without harm, so it is the number of steps that gets the
    // list refused.
    EXPECT_EQ(kind_of_install(std::vector<InstallOp>(10001, InstallOp::create_dir_all("/tmp/x"))),
              SyscallError::Kind::InvalidArgument);

    const Vfs::Tree tree = m.vfs.tree();
    const std::uint64_t used = m.vfs.used(), peak = m.vfs.peak(), next_id = m.vfs.next_node_id();
    const std::uint64_t memory = m.meter.memory_current();
    // The first two steps can succeed, so when the third fails there are new directories, a new
    // file and a removed file to undo.
    std::vector<InstallOp> failing{
        InstallOp::write_file("pkg/lib/a.py", std::string(5000, 'a'), 0644),
        InstallOp::remove_file("/tmp/keep"),
        InstallOp::create_dir_all("pkg/lib/a.py/sub"),  // a file is in the way
    };
    auto r = m.install_files("/tmp", failing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(std::get<VfsError>(r.error().payload).kind, VfsError::Kind::NotADir);
    EXPECT_TRUE(m.vfs.tree() == tree);
    // The child listing is checked apart from the tree, since it has to be restored as well.
    EXPECT_EQ(*m.vfs.list_child_names("/", "/tmp"), std::vector<std::string>{"keep"});
    EXPECT_EQ(m.vfs.used(), used);
    // The 5000 bytes written before the failure must not remain visible in the peak.
    EXPECT_EQ(m.vfs.peak(), peak);
    EXPECT_EQ(m.vfs.next_node_id(), next_id);
    // Memory charged during the attempt has to be given back when it fails.
    EXPECT_EQ(m.meter.memory_current(), memory);
    expect_exact_usage();

    // Symlink steps replace a file but not a directory.
    ASSERT_TRUE(m.vfs.mkdir("/", "/tmp/dir").has_value());
    // The charges follow the steps and the nodes they replace, not the rest of the tree.
    put("/tmp/bulk", std::string(1 << 19, 'b'));
    // Taken after the 512 KiB file is written, so the difference below covers the install alone.
    const std::uint64_t cpu = m.meter.cpu_used();
    // Steps run in order and may build on each other. The second link is relative: from
    // "/opt/links" it leads to "/opt/pkg/bin/tool".
    std::vector<InstallOp> ok{
        InstallOp::create_dir_all("/opt/pkg"),
        InstallOp::write_file("/opt/pkg/bin/tool", "#!/bin/sh\n", 0755),
        InstallOp::create_symlink("/tmp/keep", "/opt/pkg/bin/tool"),
        InstallOp::create_symlink("/opt/links/tool", "../pkg/bin/tool"),
    };
    std::uint64_t step_bytes = 0;
    for (const auto& op : ok) step_bytes += op.counted_bytes();
    ASSERT_TRUE(m.install_files("/", ok).has_value());
    EXPECT_GT(m.meter.cpu_used() - cpu, step_bytes + 4);  // the replaced "kept" is copied
    // The bulk file has 524288 bytes, so a charge for copying the whole tree would go far beyond
    // this bound.
    EXPECT_LT(m.meter.cpu_used() - cpu, step_bytes + 4096);
    // Success gives the working memory back too, leaving the same level as before the failed
    // attempt.
    EXPECT_EQ(m.meter.memory_current(), memory);
    EXPECT_EQ(*node("/tmp/keep")->link_target(), "/opt/pkg/bin/tool");
    EXPECT_EQ(node("/opt/pkg/bin/tool")->mode, 0755u);
    EXPECT_TRUE(node("/opt/links/tool")->is_symlink());
    auto exists = m.install_files("/", {InstallOp::create_symlink("/tmp/dir", "x")});
    ASSERT_FALSE(exists.has_value());
    EXPECT_EQ(std::get<VfsError>(exists.error().payload).kind, VfsError::Kind::Exists);
    // The refused link leaves the directory as it was.
    EXPECT_TRUE(node("/tmp/dir")->is_dir());
    expect_exact_usage();
}

}  // namespace
}  // namespace tw
