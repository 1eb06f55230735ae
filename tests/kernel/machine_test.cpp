/*
 * Checks what a freshly built Machine contains and that machines stay independent of each other.
 * The boot tests compare the filesystem, the default shell and its descriptors with fixed values.
 * Later ones copy, change, restore and roll back machines, comparing trees to show that shared
 * data is copied before it is changed. The rest follow an open file through its removal, path
 * walking through links, and the bounded capture buffer.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "kernel/machine.h"

namespace tw {
namespace {

constexpr MachineLimits kLimits{.cpu = 1'000'000, .memory = 1 << 26, .disk = 1 << 26, .output = 1 << 20};

class BootTest : public ::testing::Test {
protected:
    Machine m = Machine::build(kLimits);

    const VfsNode& node(std::string_view path) {
        const VfsNode* n = m.vfs.node(path);
        EXPECT_NE(n, nullptr) << path;
        return *n;
    }
};

TEST_F(BootTest, BaseDirectoriesHaveFixedNumbersAndTimes) {
    // The root, the six directories below and the 464 stubs make 471 entries. Their numbers start
    // at 1, which is why the next free one is 472.
    EXPECT_EQ(m.vfs.tree().size(), 471u);
    EXPECT_EQ(node("/").node_id, 1u);
    EXPECT_EQ(node("/").mtime_ms, 0u);
    const char* dirs[] = {"/root", "/tmp", "/work", "/usr", "/usr/bin", "/bin"};
    for (std::uint64_t i = 0; i < 6; ++i) {
        const VfsNode& d = node(dirs[i]);
        EXPECT_TRUE(d.is_dir());
        // The root holds number 1, so the array must stay in creation order: "/root" at index 0 is
        // 2, and "/bin" at index 5 is 7.
        EXPECT_EQ(d.node_id, i + 2) << dirs[i];
        EXPECT_EQ(d.mtime_ms, kBootWallMs);
        EXPECT_EQ(d.mode, 0755u);
    }
    // Stubs are numbered in insertion order from 8: the resumable programs first.
    EXPECT_EQ(node("/usr/bin/true").node_id, 8u);
    EXPECT_EQ(node("/bin/true").node_id, 9u);
    EXPECT_EQ(m.vfs.next_node_id(), 472u);
    // The base image costs nothing on the disk budget.
    EXPECT_EQ(m.vfs.used(), 0u);
    EXPECT_EQ(m.vfs.peak(), 0u);
    EXPECT_EQ(m.vfs.capacity(), kLimits.disk);
}

TEST_F(BootTest, StubsNameWhatTheyStandFor) {
    struct Case {
        const char* path;
        NativeProgram program;
    };
    // The stubs hold three sorts of program: resumable, registered and merely named. "/bin/ls" is
    // registered under "/usr/bin/ls", so both paths lead to one program.
    const Case cases[] = {
        {"/usr/bin/cat", NativeProgram::resumable(ProgramKind::Cat)},
        {"/bin/cat", NativeProgram::resumable(ProgramKind::Cat)},
        {"/usr/bin/true", NativeProgram::resumable(ProgramKind::True)},
        {"/usr/bin/ls", NativeProgram::registered("/usr/bin/ls")},
        {"/bin/ls", NativeProgram::registered("/usr/bin/ls")},
        {"/usr/bin/cd", NativeProgram::named("cd")},
        {"/usr/bin/gcc", NativeProgram::named("gcc")},
        {"/bin/[[", NativeProgram::named("[[")},
        {"/bin/bash", NativeProgram::named("bash")},
    };
    for (const auto& c : cases) {
        const VfsNode& n = node(c.path);
        ASSERT_TRUE(n.is_native()) << c.path;
        EXPECT_EQ(*n.program(), c.program) << c.path;
        EXPECT_EQ(n.mtime_ms, kBootWallMs);
    }
    // The name "." already means the directory itself, so no stub may be stored under it.
    EXPECT_EQ(m.vfs.node("/usr/bin/."), nullptr);

    std::size_t stubs = 0;
    for (const auto& [path, n] : m.vfs.tree()) stubs += n.is_native();
    EXPECT_EQ(stubs, 464u);
    // Both directories must offer the same names, so a program is found whichever of the two a
    // path search reaches.
    EXPECT_EQ(*m.vfs.list_child_names("/", "/usr/bin"), *m.vfs.list_child_names("/", "/bin"));
}

TEST_F(BootTest, DefaultShellIsRunningWithItsEnvironment) {
    const ProcessRecord* record = m.processes.find(kFirstShellPid);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->command, "bash");
    EXPECT_EQ(record->cwd, "/");
    EXPECT_EQ(record->pgid, kFirstShellPid);
    EXPECT_EQ(record->sid, kFirstShellPid);
    EXPECT_EQ(m.processes.next_pid(), 1235u);
    const std::map<std::string, std::string> env = {
        {"HOME", "/root"}, {"HOSTNAME", "sandbox"}, {"LANG", "C.UTF-8"},
        {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
        {"PWD", "/"}, {"SHELL", "/bin/bash"}, {"TERM", "xterm-256color"}, {"USER", "root"},
    };
    EXPECT_EQ(record->environment, env);
    // These are display names only: the next test shows that descriptor 0 is a buffer and that 1
    // and 2 are captures.
    const std::map<std::int32_t, std::string> fds = {{0, "pipe:[0]"}, {1, "pipe:[1]"}, {2, "pipe:[2]"}};
    EXPECT_EQ(m.open_fd_listing(kFirstShellPid), fds);

    const ProcessState& shell = m.states.active();
    EXPECT_EQ(m.states.active_pid(), kFirstShellPid);
    EXPECT_EQ(shell.shell_pid, kFirstShellPid);
    EXPECT_EQ(shell.variables.at("IFS"), " \t\n");
    // IFS is a shell variable that is not exported, so it must be missing from the environment
    // snapshot compared below.
    EXPECT_FALSE(shell.exported_names.contains("IFS"));
    EXPECT_EQ(shell.environment_snapshot(), env);
    EXPECT_EQ(shell.random_state, 0x5EED5EED5EED5EEDULL);
    EXPECT_EQ(shell.random_seed, 1u);
    EXPECT_EQ(shell.umask, 0022);
    EXPECT_EQ(shell.next_job_number, 1u);
    EXPECT_TRUE(shell.err_trap_enabled);
    EXPECT_GT(shell.state_size_baseline, 0u);
    // The baseline is the shell's modeled size at boot, so it has to be taken after the variables
    // above are set; setting one later without updating it would break this equality.
    EXPECT_EQ(shell.state_size_baseline, shell.modeled_size());
    // Measured, not charged.
    EXPECT_EQ(m.meter.memory_current(), 0u);

    EXPECT_EQ(m.scheduler.running(), std::optional<Pid>(kFirstShellPid));
    EXPECT_EQ(m.hostname, "sandbox");
    EXPECT_EQ(m.clock.wall_time_ms(), kBootWallMs);
    EXPECT_EQ(m.meter.limits().disk, kLimits.disk);
}

TEST_F(BootTest, StandardDescriptionsAreEmptyInputAndTwoCaptures) {
    const auto& fds = m.states.active().descriptors.fds();
    ASSERT_EQ(fds.size(), 3u);
    auto in = m.open_descriptions.get(fds.at(0));
    ASSERT_TRUE(in.has_value());
    // Descriptor 0 is a buffer with no data, so the shell's input has nothing to read at boot.
    const auto* buffer = std::get_if<target::BufferedInput>(&(*in)->target);
    ASSERT_NE(buffer, nullptr);
    EXPECT_TRUE(buffer->data.empty());
    EXPECT_EQ((*in)->references, 1u);
    EXPECT_TRUE(std::holds_alternative<target::OutputCapture>((*m.open_descriptions.get(fds.at(1)))->target));
    EXPECT_TRUE(std::holds_alternative<target::OutputCapture>((*m.open_descriptions.get(fds.at(2)))->target));
}

TEST_F(BootTest, CopiesAreIndependentSnapshots) {
    Machine copy = m;
    ASSERT_TRUE(copy.vfs.write_file("/work/a.txt", "hello", 0644).has_value());
    copy.states.active_mut().store_variable("X", "1");
    EXPECT_EQ(m.vfs.node("/work/a.txt"), nullptr);
    EXPECT_FALSE(m.states.active().variables.contains("X"));
    EXPECT_EQ(m.vfs.used(), 0u);
    // A new file costs 256 plus its content, here the 5 bytes of "hello". The original machine's
    // use stays 0.
    EXPECT_EQ(copy.vfs.used(), 256u + 5u);
}

// Machines start from one boot image and share it until they change their filesystem; every
// kind of change then stays with the machine that made it.
TEST_F(BootTest, MachinesShareTheBootImageUntilOneChangesIt) {
    Machine other = Machine::build(kLimits);
    ASSERT_TRUE(m.vfs.shares_tree_with(other.vfs));
    // A copy held by value, so it stays a fixed reference while the machines below change their
    // trees.
    const Vfs::Tree boot = m.vfs.tree();

    // Each entry reaches the tree through a different operation, since each of these must detach a
    // shared tree on its own before changing it. A new operation that changes the tree belongs in
    // this list.
    const auto changes = std::to_array<std::function<void(Vfs&)>>({
        [](Vfs& v) { ASSERT_TRUE(v.write_file("/work/a.txt", "hello", 0644).has_value()); },
        [](Vfs& v) { ASSERT_TRUE(v.chmod("/", "/usr/bin/true", 0700).has_value()); },
        [](Vfs& v) { ASSERT_TRUE(v.set_times("/", "/bin", 5, 0).has_value()); },
        [](Vfs& v) { ASSERT_TRUE(v.remove_file("/", "/bin/sh").has_value()); },
        [](Vfs& v) { ASSERT_TRUE(v.set_owner("/", "/tmp", 7, 8).has_value()); },
        [](Vfs& v) { ASSERT_TRUE(v.symlink("/", "/usr/bin/true", "/work/t").has_value()); },
    });
    // Finding a path by its text answers the tree's own entry, in the machine that changed and
    // in those still sharing the boot image, and nothing for a path the tree lost or never had.
    const auto finds_every_entry = [&boot](const Vfs& v) {
        // Addresses are compared, not contents: a lookup that still pointed into the tree from
        // before the change would find an equal node and yet be wrong.
        for (const auto& [path, node] : v.tree())
            if (v.node(path) != &node) return false;
        // Catches a lookup that still answers for a removed path, such as "/bin/sh" after the
        // fourth change.
        for (const auto& [path, node] : boot)
            if (!v.tree().contains(path) && v.node(path) != nullptr) return false;
        return v.node("/work/missing") == nullptr;
    };
    for (std::size_t k = 0; k < changes.size(); ++k) {
        Machine changed = Machine::build(kLimits);
        changes[k](changed.vfs);
        EXPECT_TRUE(finds_every_entry(changed.vfs)) << k;
        EXPECT_TRUE(finds_every_entry(other.vfs)) << k;
        Machine copy = changed;  // shares the changed tree until its own change below
        // Applies the next change in the list, wrapping from the last to the first, so each
        // operation also runs on a tree shared with an already changed machine and not just on the
        // boot image.
        changes[(k + 1) % changes.size()](copy.vfs);
        EXPECT_TRUE(finds_every_entry(copy.vfs)) << k;
        // The changed machine must have left the shared tree and differ from it, while the two
        // untouched machines and a newly built one still show the boot image.
        EXPECT_FALSE(changed.vfs.shares_tree_with(other.vfs)) << k;
        EXPECT_NE(changed.vfs.tree(), boot) << k;
        EXPECT_EQ(other.vfs.tree(), boot) << k;
        EXPECT_EQ(m.vfs.tree(), boot) << k;
        EXPECT_EQ(Machine::build(kLimits).vfs.tree(), boot) << k;
    }
    // A failed change copies nothing.
    EXPECT_FALSE(m.vfs.chmod("/", "/missing", 0700).has_value());
    // Sharing has to survive the failed chmod, so the path is looked up before the tree is copied.
    EXPECT_TRUE(m.vfs.shares_tree_with(other.vfs));
}

TEST(BaseImage, EntriesInOnePassMatchOneByOne) {
    const std::vector<std::pair<std::string, NativeProgram>> entries = {
        {"/usr/bin/a", NativeProgram::named("a")},
        {"/bin/a", NativeProgram::named("a")},
        {"/usr/bin/b", NativeProgram::named("b")},
        {"/usr/bin/a", NativeProgram::named("other")},  // replaces the node; the first program stays the base one
        {"/opt/c", NativeProgram::named("c")},
    };
    // Both start from the same arguments and the same base directory, so a difference below can
    // only come from the way the entries went in.
    Vfs one_by_one(1 << 20, 7), batch(1 << 20, 7);
    for (Vfs* v : {&one_by_one, &batch}) v->insert_base_dir("/usr");
    for (const auto& [path, program] : entries) one_by_one.insert_base_entry(path, program);
    batch.insert_base_entries(entries);
    EXPECT_EQ(batch.tree(), one_by_one.tree());
    // The repeated "/usr/bin/a" matters here: the batch must keep its first program as the base
    // one while the tree holds the later node, just as single inserts do.
    EXPECT_EQ(batch.base_natives(), one_by_one.base_natives());
    EXPECT_EQ(batch.used(), one_by_one.used());
    EXPECT_EQ(batch.used(), 256u);
    EXPECT_EQ(batch.next_node_id(), one_by_one.next_node_id());
    for (std::string_view dir : {"/", "/usr/bin", "/bin", "/opt"})
        EXPECT_EQ(batch.list_child_names("/", dir), one_by_one.list_child_names("/", dir)) << dir;
}

TEST_F(BootTest, SnapshotsOfASharingMachineRestoreExactly) {
    ASSERT_TRUE(m.vfs.write_file("/work/a.txt", "one", 0644).has_value());
    const Machine snapshot = m;
    // Copying a machine shares its tree, even one that has already left the boot image. The two
    // writes below must therefore detach `m` and leave the snapshot as it was.
    EXPECT_TRUE(snapshot.vfs.shares_tree_with(m.vfs));
    ASSERT_TRUE(m.vfs.write_file("/work/a.txt", "two!", 0644).has_value());
    ASSERT_TRUE(m.vfs.write_file("/work/b.txt", "x", 0644).has_value());
    EXPECT_EQ(*snapshot.vfs.node("/work/a.txt")->data(), "one");
    EXPECT_EQ(snapshot.vfs.node("/work/b.txt"), nullptr);

    m = snapshot;
    EXPECT_EQ(*m.vfs.node("/work/a.txt")->data(), "one");
    EXPECT_EQ(m.vfs.node("/work/b.txt"), nullptr);
    // Only "one" is left to pay for: 256 + 3. The longer text and the second file must leave no
    // charge behind, and the running total has to agree with compute_used.
    EXPECT_EQ(m.vfs.used(), 256u + 3u);
    EXPECT_EQ(m.vfs.used(), m.vfs.compute_used());
    EXPECT_EQ(m.vfs.tree(), snapshot.vfs.tree());
}

TEST_F(BootTest, CheckpointTakenBeforeAChangeRestoresExactly) {
    // This machine is never changed, so it shows both that the boot image stays intact and what
    // `m` must look like after the rollback.
    Machine other = Machine::build(kLimits);
    const Vfs::Tree boot = m.vfs.tree();
    // The journal has to be started before the changes, since roll_back_journal returns to this
    // point.
    m.vfs.begin_journal();
    ASSERT_TRUE(m.vfs.write_file("/work/a.txt", "hello", 0644).has_value());
    ASSERT_TRUE(m.vfs.remove_file("/", "/usr/bin/ls").has_value());
    ASSERT_TRUE(m.vfs.chmod("/", "/bin/true", 0700).has_value());
    EXPECT_EQ(other.vfs.node("/work/a.txt"), nullptr);
    m.vfs.roll_back_journal();
    EXPECT_EQ(m.vfs.tree(), boot);
    EXPECT_EQ(other.vfs.tree(), boot);
    EXPECT_EQ(m.vfs.used(), 0u);
    // The rollback restores the number counter as well as the tree, so a later file gets the
    // number it would have had without the undone write.
    EXPECT_EQ(m.vfs.next_node_id(), other.vfs.next_node_id());
    EXPECT_EQ(m.vfs.list_child_names("/", "/usr/bin"), other.vfs.list_child_names("/", "/usr/bin"));
}

TEST_F(BootTest, FileRemovedWhileOpenStaysReadableUntilReleased) {
    ASSERT_TRUE(m.vfs.write_file("/tmp/data", "payload", 0644).has_value());
    auto number = m.open_descriptions.insert(target::File{.path = "/tmp/data", .readable = true});
    ASSERT_TRUE(number.has_value());
    ProcessState& shell = m.states.active_mut();
    // Installing gives the description its reference, which the close further down takes away
    // again.
    ASSERT_TRUE(shell.descriptors.install(3, *number, m.open_descriptions).has_value());
    const std::uint64_t used = m.vfs.used();

    ASSERT_TRUE(m.remove_path("/", "/tmp/data").has_value());
    EXPECT_EQ(m.vfs.node("/tmp/data"), nullptr);
    // The content moves to an orphan and stays on the disk budget, because the open description
    // can still read it.
    EXPECT_EQ(m.vfs.used(), used);
    const auto& file = std::get<target::File>((*m.open_descriptions.get(*number))->target);
    ASSERT_TRUE(file.backing.orphan.has_value());
    EXPECT_EQ(file.path, "/tmp/data");
    EXPECT_EQ(*m.vfs.read_orphan_range(*file.backing.orphan, 0, 100), "payload");

    // A new file at the same path is independent of the orphan.
    ASSERT_TRUE(m.vfs.write_file("/tmp/data", "new", 0644).has_value());
    EXPECT_EQ(*m.vfs.read_orphan_range(*file.backing.orphan, 0, 100), "payload");

    // Copied out before the close: closing removes the description that `file` refers into, so the
    // reference must not be used afterwards.
    const std::uint64_t orphan = *file.backing.orphan;
    ASSERT_TRUE(shell.descriptors.close(3, m.open_descriptions).has_value());
    m.drop_unreferenced_orphans();
    EXPECT_EQ(m.vfs.orphan(orphan), nullptr);
    // The orphan's charge is gone, and only the new file is left at 256 + 3 bytes.
    EXPECT_EQ(m.vfs.used(), 256u + 3u);
}

TEST_F(BootTest, RemovingAFileNobodyHasOpenIsPlainRemoval) {
    ASSERT_TRUE(m.vfs.write_file("/tmp/x", "1", 0644).has_value());
    ASSERT_TRUE(m.remove_path("/tmp", "x").has_value());
    EXPECT_TRUE(m.vfs.orphans().empty());
    auto missing = m.remove_path("/tmp", "x");
    ASSERT_FALSE(missing.has_value());
    // The message names the path as the caller gave it, "x", and not the resolved "/tmp/x".
    EXPECT_EQ(error_text(missing.error()), "No such file or directory: x");
}

TEST_F(BootTest, WalkPathFollowsLinksAndStopsAtForty) {
    ASSERT_TRUE(m.vfs.create_dir_all("/", "/a/b").has_value());
    // The target is relative and resolves against the directory holding the link, here the root,
    // which gives "/a/b".
    ASSERT_TRUE(m.vfs.symlink("/", "a/b", "/link").has_value());
    EXPECT_EQ(*m.walk_path("/link"), "/a/b");
    // The error names the first part that is missing, "/nowhere", and not the whole path.
    EXPECT_EQ(m.walk_path("/nowhere/x").error(), VfsError::not_found("/nowhere"));

    // l0 -> l1 -> ... -> l39 -> /a: 40 links fail, 39 answer.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(m.vfs.symlink("/", i == 39 ? "/a" : "/l" + std::to_string(i + 1), "/l" + std::to_string(i)).has_value());
    // Starting at l1 leaves 39 links to follow, one fewer than from l0, so this pair of checks
    // pins the limit from both sides.
    EXPECT_EQ(*m.walk_path("/l1"), "/a");
    EXPECT_EQ(m.walk_path("/l0").error().kind, VfsError::Kind::Loop);
}

TEST(BoundedCapture, AppendsUpToOneMebibyteThenReportsTheSafetyLimit) {
    Machine m = Machine::build(kLimits);
    // One byte short of the limit, so the first append fills the buffer exactly and is still
    // accepted; the second finds it full.
    Bytes buffer(kCaptureLimit - 1, 'x');
    EXPECT_EQ(bounded_buffer_append(m, buffer, "y"), BoundedAppend::Appended);
    // One cpu unit for the one appended byte; the bytes the buffer started with are not charged.
    EXPECT_EQ(m.meter.cpu_used(), 1u);
    EXPECT_EQ(m.meter.memory_current(), 2u);
    EXPECT_EQ(bounded_buffer_append(m, buffer, "z"), BoundedAppend::LimitExceeded);
    Bytes err;
    EXPECT_EQ(safety_limit_error(err, "python3", BoundedAppend::LimitExceeded), 2);
    EXPECT_EQ(err, "python3: generated wrapper exceeds the safety limit (1048576)\n");
    Bytes quiet;
    // A refused budget gives status 137 and writes nothing, whereas the exceeded limit gives
    // status 2 with a message that names the program and the limit.
    EXPECT_EQ(safety_limit_error(quiet, "python3", BoundedAppend::BudgetRefused), 137);
    EXPECT_TRUE(quiet.empty());
}

}  // namespace
}  // namespace tw
