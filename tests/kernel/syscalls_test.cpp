/*
 * Drives the system call interface through a SyscallContext bound to a freshly built Machine, then
 * checks both the returned results and the machine's own state: meter, file system, descriptors,
 * clock and process records. The first fixture has no launcher, so its tests reach unusual states
 * by placing descriptions and records into the machine directly. The second supplies a launcher
 * and follows calls through open, read, write, child processes and the display. Statements within
 * a test build on one another: descriptor numbers, pipe ids, used bytes and log lengths depend on
 * the calls before them, so inserting or reordering a call can change later expected values.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "base/sat.h"
#include "kernel/machine.h"
#include "kernel/syscalls.h"
#include "kernel/vfs_path.h"
#include "proc_support.h"

namespace tw {
namespace {

// The meter test compares these with what the machine reports and does its output arithmetic on
// them. Tests that need a refusal build their own smaller machine instead of lowering these.
constexpr MachineLimits kLimits{.cpu = 1'000'000, .memory = 1 << 26, .disk = 1 << 26, .output = 1 << 20};

using SK = SyscallError::Kind;

// The error of a result that must have failed.
template <class T>
SyscallError err(const Result<T, SyscallError>& r) {
    // EXPECT rather than ASSERT, because a function returning a value cannot use the fatal form.
    // On an unexpected success the failure is recorded and a default error is returned, so error()
    // is not read from a result that holds a value.
    EXPECT_FALSE(r.has_value());
    return r ? SyscallError{} : r.error();
}

// Fixture for calls that need no command launcher. GoogleTest constructs a new one for each test,
// so pids, unique ids, pipe ids and used bytes start from the same boot state and can be written
// as literals.
class SyscallTest : public ::testing::Test {
protected:
    // Must stay declared before the context: members are initialised in declaration order, and the
    // context is built from this machine.
    Machine m = Machine::build(kLimits);
    SyscallContext sys{m};

    // A File description installed at `fd` of the active process, as an open by path would make.
    void install_file(std::int32_t fd, std::string path, bool readable, bool writable) {
        // The path is copied into the description because it is looked up again below to fill in
        // the inode. The file must therefore already exist when this helper is called.
        auto number = m.open_descriptions.insert(
            target::File{.backing = {}, .path = path, .cursor = 0, .readable = readable, .writable = writable});
        // A fatal assertion in a helper leaves only the helper, not the calling test, so later
        // failures in the test may be consequences of this one.
        ASSERT_TRUE(number.has_value());
        (*m.open_descriptions.get_mut(*number))->inode = m.vfs.node(path)->node_id;
        // Installing straight into the table lets the test pick the exact number. Two calls with
        // one path give two separate descriptions, with separate cursors and locks.
        ASSERT_TRUE(m.states.active_mut().descriptors.install(fd, *number, m.open_descriptions).has_value());
    }

    // Stores a file with requested mode 0644, resolving relative paths from the root. The parent
    // directory must exist, so tests create it first.
    void write(std::string_view path, std::string bytes) {
        ASSERT_TRUE(sys.write_file("/", path, std::move(bytes), 0644).has_value());
    }

};

// Resolving a path is charged in proportion to its components times its length: a deep path
// costs far more than a short one, and a budget too small for it refuses the call.
TEST_F(SyscallTest, PathResolutionIsChargedByLengthAndDepth) {
    // A short path costs nothing, which lets other tests predict exact CPU use without counting
    // path resolution.
    EXPECT_EQ(path_resolution_work("/", "/tmp/file.txt"), 0u);
    // The base counts as part of the path: a relative name under a base costs the same as the
    // joined absolute path.
    EXPECT_EQ(path_resolution_work("/a/b", "c"), path_resolution_work("/", "/a/b/c"));
    std::string deep;
    for (int i = 0; i < 1000; ++i) deep += "/d";  // 1000 components, 2000 bytes
    const std::uint64_t work = path_resolution_work("/", deep);
    // A lower bound, not the exact price: 1000 components times 2000 bytes is 2,000,000, and
    // divided by 64 that is 31,250 units.
    EXPECT_GE(work, 1000u * 2000 / 64);
    // Measures a single call as a difference of the meter's running total, so charges made by
    // earlier calls do not matter.
    const auto cost = [&](auto call) {
        const std::uint64_t before = m.meter.cpu_used();
        call();
        return m.meter.cpu_used() - before;
    };
    EXPECT_EQ(cost([&] { (void)sys.stat("/", "/tmp", true); }), 0u);
    // The deep path was never created, so the results are discarded. What matters is that the full
    // resolution price is paid even when the lookup finds nothing.
    EXPECT_EQ(cost([&] { (void)sys.stat("/", deep, true); }), work);
    EXPECT_EQ(cost([&] { (void)sys.chmod("/", deep, 0644); }), work);
    // Rename resolves two paths and pays for both, the second being slightly longer.
    EXPECT_EQ(cost([&] { (void)sys.rename("/", deep, deep + "/x"); }), work + path_resolution_work("/", deep + "/x"));

    // Half the price of one resolution, so the very first call on this machine is already beyond
    // the budget.
    Machine small = Machine::build({.cpu = work / 2, .memory = 1 << 26, .disk = 1 << 26, .output = 1 << 20});
    SyscallContext small_sys{small};
    EXPECT_EQ(err(small_sys.stat("/", deep, true)).kind, SK::ResourceExhausted);
}

// Pins the numeric values at several points of the table. Inserting an operation in the middle
// shifts the later numbers and breaks these checks; appending one moves the last name, which is
// found through kSyscallCount.
TEST(SyscallTableTest, OperationsAreNumberedInInterfaceOrder) {
    EXPECT_EQ(syscall_name(SyscallNumber::Getpid), "getpid");
    EXPECT_EQ(syscall_name(static_cast<SyscallNumber>(26)), "open");
    EXPECT_EQ(syscall_name(static_cast<SyscallNumber>(60)), "host_tool_request");
    EXPECT_EQ(syscall_name(static_cast<SyscallNumber>(67)), "listeners");
    EXPECT_EQ(syscall_name(static_cast<SyscallNumber>(76)), "display_open");
    EXPECT_EQ(syscall_name(static_cast<SyscallNumber>(kSyscallCount - 1)), "record_unsupported");
}

// An error has two renderings: the general one, and the one used when a write fails. They differ
// where the write context says more, as when a permission error becomes "descriptor is not open
// for writing", and agree for kinds such as file errors, whose text already names the path.
TEST(SyscallErrorTest, DisplayAndWriteFailureTexts) {
    struct Case {
        SyscallError error;
        const char* display;
        const char* write_failure;
    };
    const Case cases[] = {
        {SyscallError::file(VfsError::not_found("/x")), "No such file or directory: /x", "No such file or directory: /x"},
        {SyscallError::descriptor(DescriptorError::InvalidFd), "InvalidFd", "bad file descriptor"},
        {SyscallError::descriptor(DescriptorError::BrokenPipe), "BrokenPipe", "broken pipe"},
        {SyscallError::invalid_argument(), "invalid argument", "file cursor exceeds addressable memory"},
        {SyscallError::is_directory(), "is a directory", "is a directory"},
        {SyscallError::permission(), "permission denied", "descriptor is not open for writing"},
        {SyscallError::resource_exhausted(), "resource exhausted", "resource limit exceeded"},
        {SyscallError::no_such_process(), "no such process", "no such process"},
        {SyscallError::executable_format(), "unsupported executable format", "unsupported executable format"},
        {SyscallError::process("empty argv"), "empty argv", "empty argv"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(c.error), c.display);
        EXPECT_EQ(write_failure_text(c.error), c.write_failure);
    }
}

// Lending a file answers what reading it answers (bytes, errors, the count of bytes read), for
// stored files, links, generated files and every failure; a lent view shows the stored bytes.
TEST_F(SyscallTest, LendingAFileAgreesWithReadingIt) {
    // Five bytes, so the limits 5 and 4 in the table sit exactly at the file's size and one below
    // it.
    write("/work/f", "hello");
    ASSERT_TRUE(sys.mkdir_all("/", "/work/dir").has_value());
    ASSERT_TRUE(sys.symlink("/", "f", "/work/link").has_value());
    struct Case {
        const char* base;
        const char* path;
        std::uint64_t limit;
    };
    // Covers a relative path, a symbolic link, a directory, a missing name, and generated files
    // with a generous and a tiny limit. The two calls are compared with each other, so the table
    // needs no expected outcomes.
    const Case cases[] = {{"/work", "f", 100},          {"/", "/work/link", 100}, {"/", "/work/f", 5},
                          {"/", "/work/f", 4},          {"/", "/work/dir", 100},  {"/", "/work/none", 100},
                          {"/", "/proc/meminfo", 1 << 20}, {"/", "/proc/meminfo", 3}, {"/", "/proc/self", 100}};
    for (const Case& c : cases) {
        const std::uint64_t before = m.vfs.bytes_read();
        auto read = sys.read_file(c.base, c.path, c.limit);
        const std::uint64_t read_count = m.vfs.bytes_read() - before;
        auto lent = sys.lend_file(c.base, c.path, c.limit);
        // The counter is cumulative, so the first call's share is subtracted as well. If reading
        // adds 5 to a counter at 100, lending must move it from 105 to 110, giving 110 - 100 - 5 =
        // 5.
        const std::uint64_t lend_count = m.vfs.bytes_read() - before - read_count;
        EXPECT_EQ(read_count, lend_count) << c.path;
        // Fatal, because the lines below dereference one result on the strength of the other
        // having succeeded.
        ASSERT_EQ(read.has_value(), lent.has_value()) << c.path << " " << c.limit;
        if (read) EXPECT_EQ(lent->view(), *read) << c.path;
        else EXPECT_EQ(lent.error(), read.error()) << c.path << " " << c.limit;
    }
    auto lent = sys.lend_file("/", "/work/f", 100);
    // Compares addresses, not contents: the view must point at the node's own storage, which equal
    // bytes alone would not show.
    EXPECT_EQ(lent->view().data(), m.vfs.node("/work/f")->data()->data());
}

TEST_F(SyscallTest, IdentityEnvironmentAndHostname) {
    // The boot process has pid 1234. Later tests rely on that literal for timer events, descriptor
    // listings, child parentage and the /proc/self link.
    EXPECT_EQ(sys.getpid(), 1234u);
    EXPECT_EQ(sys.getppid(), 0u);
    EXPECT_EQ(sys.getuid(), 0u);
    const auto env = sys.environment();
    ASSERT_EQ(env.size(), 8u);
    EXPECT_EQ(env.front(), "HOME=/root");
    EXPECT_TRUE(std::ranges::is_sorted(env));
    EXPECT_EQ(sys.hostname(), "sandbox");

    // The accepted length ends at 255 bytes; an empty name and an embedded NUL are refused. The
    // last name passes its length explicitly, since a string built from the bare literal would
    // stop at the NUL and become a valid "a".
    const std::pair<std::string, bool> names[] = {
        {std::string(255, 'h'), true}, {std::string(256, 'h'), false}, {"", false}, {std::string("a\0b", 3), false},
    };
    for (const auto& [name, ok] : names) {
        EXPECT_EQ(sys.set_hostname(name).has_value(), ok) << name.size();
        if (!ok) {
            // Repeating the call to read its error is harmless here, because a refused name
            // changes nothing.
            EXPECT_EQ(sys.set_hostname(name).error().kind, SK::InvalidArgument);
        }
    }
    // The one accepted name is still in place after the three refusals that followed it.
    EXPECT_EQ(sys.hostname(), std::string(255, 'h'));

    EXPECT_EQ(sys.umask(), 022);
    EXPECT_TRUE(sys.set_umask(0777).has_value());
    EXPECT_EQ(sys.umask(), 0777);
    // 01000 is the first value above the nine permission bits. The refusal must leave the previous
    // mask of 0777 in force.
    EXPECT_EQ(sys.set_umask(01000).error().kind, SK::InvalidArgument);
    EXPECT_EQ(sys.umask(), 0777);
    EXPECT_EQ(sys.exhausted_status(), 137);
}

TEST_F(SyscallTest, ChdirStoresThePhysicalDirectory) {
    ASSERT_TRUE(sys.mkdir_all("/", "/work/real/sub").has_value());
    ASSERT_TRUE(sys.symlink("/", "real", "/work/link").has_value());
    write("/work/file", "x");

    ASSERT_TRUE(sys.chdir("/work/link/sub").has_value());
    // The link is gone from the stored directory, so the ".." that follows leads to /work/real.
    // Had the text /work/link/sub been kept, the parent would read /work/link.
    EXPECT_EQ(sys.getcwd(), "/work/real/sub");
    ASSERT_TRUE(sys.chdir("..").has_value());
    EXPECT_EQ(sys.getcwd(), "/work/real");

    // The error names the absolute path after "..", not the text that was passed in.
    EXPECT_EQ(err(sys.chdir("../file")), SyscallError::file(VfsError::not_a_dir("/work/file")));
    EXPECT_EQ(err(sys.chdir("missing")).vfs_error()->kind, VfsError::Kind::NotFound);
    EXPECT_EQ(err(sys.chdir("")).kind, SK::InvalidArgument);
    EXPECT_EQ(err(sys.chdir(std::string("a\0", 2))).kind, SK::InvalidArgument);
    // None of the four failed calls moved the working directory.
    EXPECT_EQ(sys.getcwd(), "/work/real");
}

TEST_F(SyscallTest, FilesystemChangesThroughTheInterface) {
    ASSERT_TRUE(sys.set_umask(027).has_value());
    ASSERT_TRUE(sys.mkdir("/", "/work/d").has_value());
    // 0777 with the bits of umask 027 removed is 0750.
    EXPECT_EQ(sys.stat("/", "/work/d", true)->mode, 0750u);
    EXPECT_EQ(err(sys.mkdir("/", "/work/d")).vfs_error()->kind, VfsError::Kind::Exists);

    write("/work/d/f", "hello");
    // The absent group means "leave it as it is", so only the owner changes and the group stays 0.
    ASSERT_TRUE(sys.chown("/work", "d/f", 1000, std::nullopt).has_value());
    auto st = sys.stat("/", "/work/d/f", true);
    EXPECT_EQ(st->uid, 1000u);
    EXPECT_EQ(st->gid, 0u);
    EXPECT_EQ(err(sys.chown("/", "/proc/x", 1, 1)).vfs_error()->kind, VfsError::Kind::ReadOnly);

    // 010000 is the first value above 07777, the widest mode that fits in twelve bits.
    EXPECT_EQ(err(sys.chmod("/", "/work/d/f", 010000)).kind, SK::InvalidArgument);
    EXPECT_EQ(err(sys.chmod("/", "", 0644)).kind, SK::InvalidArgument);
    ASSERT_TRUE(sys.chmod("/", "/work/d/f", 0600).has_value());
    EXPECT_EQ(sys.stat("/", "/work/d/f", true)->mode, 0600u);

    EXPECT_EQ(*sys.read_file("/work", "d/f", 100), "hello");
    // The file holds five bytes. A limit of four yields an error rather than the first four bytes.
    EXPECT_EQ(err(sys.read_file("/", "/work/d/f", 4)).vfs_error()->kind, VfsError::Kind::TooLarge);
    EXPECT_EQ(*sys.read_dir("/", "/work/d"), std::vector<std::string>{"f"});

    // The file goes first so that the directory is empty when it is removed.
    ASSERT_TRUE(sys.remove("/", "/work/d/f").has_value());
    ASSERT_TRUE(sys.rmdir("/", "/work/d").has_value());
    EXPECT_FALSE(sys.stat("/", "/work/d", false).has_value());
}

TEST_F(SyscallTest, LinksAndCanonicalPaths) {
    ASSERT_TRUE(sys.mkdir_all("/", "/work/abcdef").has_value());
    // This link points at a name that does not exist at the root. Reading a link needs only the
    // link itself, so the dangling target does no harm.
    ASSERT_TRUE(sys.symlink("/", "/abcdef", "/work/l").has_value());
    ASSERT_TRUE(sys.symlink("/", "abcdef", "/work/rel").has_value());
    // The limit cuts the text without an error: three bytes of "/abcdef" are "/ab". The
    // link_target call below takes no limit and returns the whole text.
    EXPECT_EQ(*sys.readlink("/", "/work/l", 3), "/ab");
    EXPECT_EQ(*sys.readlink("/", "/work/l", 100), "/abcdef");
    EXPECT_EQ(*sys.link_target("/", "/work/l"), "/abcdef");
    // A name that exists but is not a link is reported as invalid, distinct from the not-found
    // error for a missing name.
    EXPECT_EQ(err(sys.readlink("/", "/work/abcdef", 10)), SyscallError::file(VfsError::invalid("/work/abcdef")));
    EXPECT_EQ(err(sys.readlink("/", "/work/none", 10)).vfs_error()->kind, VfsError::Kind::NotFound);

    EXPECT_EQ(*sys.resolve_directory("/work", "rel", true), "/work/abcdef");
    // The link resolves to /work/abcdef, ".." returns to /work, and x is appended although nothing
    // of that name exists.
    EXPECT_EQ(*sys.resolve_directory("/work", "rel/../x", false), "/work/x");
    EXPECT_EQ(*sys.resolve_directory("/work", "rel", false), "/work/abcdef");
    // Without the physical flag a missing path is answered with its canonical text.
    EXPECT_EQ(*sys.resolve_directory("/", "/work/rel/missing", false), "/work/abcdef/missing");
}

// Directories are created with b before A, so the expected order cannot come from creation order.
// Byte order puts "A" (0x41) before "a" (0x61). The link c is listed itself, but z does not appear
// again beneath it.
TEST_F(SyscallTest, WalkTreeIsPreOrderInByteOrderWithoutEnteringLinks) {
    ASSERT_TRUE(sys.mkdir_all("/", "/work/t/b").has_value());
    ASSERT_TRUE(sys.mkdir_all("/", "/work/t/A").has_value());
    write("/work/t/b/z", "");
    write("/work/t/a", "");
    ASSERT_TRUE(sys.symlink("/", "/work/t/b", "/work/t/c").has_value());
    EXPECT_EQ(*sys.walk_tree("/work", "t"),
              (std::vector<std::string>{"/work/t", "/work/t/A", "/work/t/a", "/work/t/b", "/work/t/b/z", "/work/t/c"}));
    // Walking a plain file yields just that file.
    EXPECT_EQ(*sys.walk_tree("/", "/work/t/a"), std::vector<std::string>{"/work/t/a"});
    EXPECT_EQ(err(sys.walk_tree("/", "/nope")).vfs_error()->kind, VfsError::Kind::NotFound);
}

TEST_F(SyscallTest, RandomBytesFollowTheProcessGenerator) {
    const std::uint64_t cpu = sys.cpu_used();
    Bytes a(16, '\0');
    ASSERT_TRUE(sys.random_bytes(a).has_value());
    // One CPU unit is charged per byte produced.
    EXPECT_EQ(sys.cpu_used(), cpu + 16);

    // Same starting state, same bytes; the state moves on.
    Machine other = Machine::build(kLimits);
    // A second machine with identical limits has consumed no random bytes yet, so it must
    // reproduce the first machine's opening sequence.
    SyscallContext other_sys{other};
    Bytes b(16, '\0');
    ASSERT_TRUE(other_sys.random_bytes(b).has_value());
    EXPECT_EQ(a, b);
    Bytes c(16, '\0');
    ASSERT_TRUE(sys.random_bytes(c).has_value());
    EXPECT_NE(a, c);

    // The first byte of the boot state: bits 32..39 of state * 6364136223846793005 + 1.
    std::uint64_t s = 0x5EED5EED5EED5EEDULL * 6364136223846793005ULL + 1;
    // The unsigned arithmetic above wraps modulo 2^64, as the generator requires. The cast matters
    // because plain char may be signed, and a byte of 0x80 or more would then compare as a
    // negative number.
    EXPECT_EQ(static_cast<unsigned char>(a[0]), (s >> 32) & 0xFF);

    // A refused charge leaves the buffer alone.
    Machine poor = Machine::build({.cpu = 10, .memory = 1 << 20, .disk = 1 << 20, .output = 1 << 20});
    SyscallContext poor_sys{poor};
    // Eleven bytes against a budget of ten units, one more than can be paid. The 'x' filling makes
    // any partial write visible.
    Bytes d(11, 'x');
    EXPECT_EQ(err(poor_sys.random_bytes(d)).kind, SK::ResourceExhausted);
    EXPECT_EQ(d, Bytes(11, 'x'));
}

TEST_F(SyscallTest, UniqueIdsCountUpAndStopAtTheTop) {
    EXPECT_EQ(sys.next_unique_id(), 0u);
    EXPECT_EQ(sys.next_unique_id(), 1u);
    // Sets the counter directly next to its end. The last id handed out is kU64Max - 1; after that
    // the answer stays empty instead of wrapping to 0 and repeating ids.
    m.unique_counter = kU64Max - 1;
    EXPECT_EQ(sys.next_unique_id(), kU64Max - 1);
    EXPECT_EQ(sys.next_unique_id(), std::nullopt);
    EXPECT_EQ(sys.next_unique_id(), std::nullopt);
}

TEST_F(SyscallTest, ClocksAndSleep) {
    EXPECT_EQ(sys.file_time_now(), kBootWallMs);
    EXPECT_EQ(*sys.wall_time_ns(), Clock::kBootWallNs);
    // The argument selects the clock: 0 answers wall time and 1 answers time since boot, which is
    // still zero here.
    EXPECT_EQ(*sys.monotonic_ns(0), static_cast<std::uint64_t>(Clock::kBootWallNs));
    EXPECT_EQ(*sys.monotonic_ns(1), 0u);

    // Sleeping registers a pending event rather than blocking the caller. Its key holds the due
    // time, the present 0 plus 5,000,000 ns, and the event records the sleeping pid.
    auto key = sys.sleep(5'000'000);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->time_ns, 5'000'000u);
    EXPECT_EQ(m.clock.pending().at(*key), ClockEvent::timer_due(1234));
    EXPECT_EQ(m.clock.sleep_total_ns(), 5'000'000u);
    // One nanosecond beyond the clock's horizon is refused as an argument error.
    EXPECT_EQ(err(sys.sleep(Clock::kHorizonNs + 1)).kind, SK::InvalidArgument);
}

TEST_F(SyscallTest, MeterOperations) {
    const Limits limits = sys.limits();
    EXPECT_EQ(limits, kLimits);
    EXPECT_TRUE(sys.charge_memory(100));
    EXPECT_EQ(sys.memory_used(), 100u);
    // Releasing more than is held stops at zero: 100 minus 1000 must not wrap around to a huge
    // unsigned value.
    sys.release_memory(1000);
    EXPECT_EQ(sys.memory_used(), 0u);
    // The output budget pays only for bytes bound for the host: the machine's standard output
    // is, a capture of its own (a substitution's) is not.
    EXPECT_TRUE(sys.charge_output(10));
    EXPECT_EQ(sys.output_remaining(), kLimits.output - 10);
    auto capture = m.open_descriptions.insert_capture();
    ASSERT_TRUE(capture.has_value());
    ASSERT_TRUE(m.states.active_mut().descriptors.install(3, *capture, m.open_descriptions).has_value());
    EXPECT_TRUE(sys.charge_output(1000, 3));
    // Output to a capture has no budget, shown as the largest 64-bit value. The 1000 bytes charged
    // above leave the output total at 10.
    EXPECT_EQ(sys.output_remaining(3), UINT64_MAX);
    EXPECT_EQ(m.meter.output_used(), 10u);

    // Baselines for the usage record below, which stores the differences from them.
    const std::uint64_t cpu = sys.cpu_used(), disk = sys.disk_used();
    write("/tmp/x", "abc");
    ASSERT_TRUE(sys.charge_cpu(7));
    sys.record_command_usage("touch", cpu, disk);
    ASSERT_EQ(m.meter.command_usage().size(), 1u);
    // CPU is the 7 units charged explicitly, since resolving the short path is free. Disk is 259:
    // three bytes of content plus 256 for the new file's node.
    EXPECT_EQ(m.meter.command_usage()[0], (CommandUsage{"touch", 7, 259}));

    sys.record_unsupported("pip:install");
    EXPECT_EQ(m.unsupported_labels.labels(), std::vector<std::string>{"pip:install"});

    // A refused charge is sticky: the meter refuses everything afterwards.
    EXPECT_FALSE(sys.charge_output(kLimits.output));
    EXPECT_FALSE(sys.charge_cpu(1));
}

// New descriptors take the lowest free numbers from five up, so a freed number is reused and the
// two ends of a pipe need not be adjacent.
TEST_F(SyscallTest, PipeAndCloseChooseNumbersFromFive) {
    auto p = sys.pipe(true, 0x04);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, (std::pair<std::int32_t, std::int32_t>{5, 6}));
    EXPECT_EQ(m.meter.memory_current(), kPipeMemoryCharge);
    EXPECT_EQ(*m.states.active().descriptors.is_cloexec(5), true);
    // The four bytes are readable, writable, the flags given to pipe, and the kind of target,
    // which is 3 for a pipe.
    EXPECT_EQ((*sys.descriptor_file_type(5)), (std::array<std::uint8_t, 4>{1, 0, 0x04, 3}));
    EXPECT_EQ((*sys.descriptor_file_type(6)), (std::array<std::uint8_t, 4>{0, 1, 0x04, 3}));
    EXPECT_EQ(m.open_fd_listing(1234).at(5), "pipe:[0]");

    auto q = sys.pipe(false, 0);
    EXPECT_EQ(*q, (std::pair<std::int32_t, std::int32_t>{7, 8}));
    ASSERT_TRUE(sys.close(5).has_value());
    EXPECT_EQ(err(sys.close(5)), SyscallError::descriptor(DescriptorError::InvalidFd));
    auto r = sys.pipe(false, 0);
    // Number 5 was freed and 6 to 8 are taken, so the ends land on 5 and 9.
    EXPECT_EQ(*r, (std::pair<std::int32_t, std::int32_t>{5, 9}));

    // Both ends of the first pipe gone: its memory comes back.
    ASSERT_TRUE(sys.close(6).has_value());
    // Three pipes were made and one has lost both ends. Descriptor 5 now belongs to the third
    // pipe, so closing 6 was enough to finish the first.
    EXPECT_EQ(m.meter.memory_current(), 2 * kPipeMemoryCharge);
}

TEST_F(SyscallTest, PipeRefusalsChangeNothing) {
    Machine poor = Machine::build({.cpu = 100, .memory = 1000, .disk = 1 << 20, .output = 1 << 20});
    SyscallContext poor_sys{poor};
    EXPECT_EQ(err(poor_sys.pipe(false, 0)).kind, SK::ResourceExhausted);
    // A refused charge leaves neither a pipe object nor extra descriptors behind; the three
    // counted below are the standard ones.
    EXPECT_TRUE(poor.open_descriptions.pipes().empty());
    EXPECT_EQ(poor.states.active().descriptors.count(), 3u);

    auto& fds = m.states.active_mut().descriptors;
    const std::uint32_t in = *fds.description_of(0);
    // Fills 3 to 254 with references to the standard input description. Those 252 entries and the
    // three standard ones make 255, too many for the two more that a pipe needs.
    for (std::int32_t fd = 3; fd < 255; ++fd) ASSERT_TRUE(fds.install(fd, in, m.open_descriptions).has_value());
    EXPECT_EQ(fds.count(), 255u);
    EXPECT_EQ(err(sys.pipe(false, 0)), SyscallError::descriptor(DescriptorError::DescriptorLimit));
    EXPECT_TRUE(m.open_descriptions.pipes().empty());
}

TEST_F(SyscallTest, ReadinessOfPipesAndBuffers) {
    auto [rd, wr] = *sys.pipe(false, 0);
    // The first pipe on a fresh machine has id 0, and wait reasons carry this id rather than a
    // descriptor number.
    const std::uint32_t pipe = 0;
    EXPECT_EQ(*sys.descriptor_readiness(rd, false), DescriptorReadiness::pending(WaitReason::pipe_readable(pipe)));
    EXPECT_EQ(*sys.descriptor_readiness(wr, true), DescriptorReadiness::ready(kPipeCapacity));
    // The second argument asks about writing when true. The read end cannot answer that, so it is
    // an access error and not "not ready".
    EXPECT_EQ(err(sys.descriptor_readiness(rd, true)), SyscallError::descriptor(DescriptorError::WrongAccess));

    auto& buffer = m.open_descriptions.pipes_mut().at(pipe).buffer;
    // Fills the buffer directly up to its capacity: the write end must now wait while the reader
    // sees everything available.
    buffer.append(std::string(kPipeCapacity, 'x'));
    EXPECT_EQ(*sys.descriptor_readiness(wr, true), DescriptorReadiness::pending(WaitReason::pipe_writable(pipe)));
    EXPECT_EQ(*sys.descriptor_readiness(rd, false), DescriptorReadiness::ready(kPipeCapacity));
    // Emptied so that closing the writer below reports closed with 0 bytes left, not leftover
    // data.
    buffer.clear();

    ASSERT_TRUE(sys.close(wr).has_value());
    EXPECT_EQ(*sys.descriptor_readiness(rd, false), DescriptorReadiness::closed(0));

    // Standard input is an empty closed buffer, standard output a capture.
    EXPECT_EQ(*sys.descriptor_readiness(0, false), DescriptorReadiness::closed(0));
    EXPECT_EQ(*sys.descriptor_readiness(1, true), DescriptorReadiness::ready(kMaxBufferedBytes));
    // The cursor stands after both bytes, so nothing remains to read. Because the input is not
    // closed, the answer is to wait, unlike the closed standard input above.
    auto open_input = m.open_descriptions.insert(target::BufferedInput{.data = "ab", .cursor = 2, .closed = false});
    ASSERT_TRUE(m.states.active_mut().descriptors.install(9, *open_input, m.open_descriptions).has_value());
    EXPECT_EQ(*sys.descriptor_readiness(9, false), DescriptorReadiness::pending(WaitReason::input_readable(*open_input)));
}

TEST_F(SyscallTest, Dup2) {
    auto [rd, wr] = *sys.pipe(false, 0);
    ASSERT_TRUE(sys.dup2(wr, wr).has_value());
    // Duplicating a descriptor onto itself does nothing: the reference count stays at one and the
    // descriptor is not closed first.
    EXPECT_EQ(m.open_descriptions.get(*m.states.active().descriptors.description_of(wr)).value()->references, 1u);

    ASSERT_TRUE(sys.dup2(wr, 42).has_value());
    EXPECT_EQ(*sys.descriptor_file_type(42), *sys.descriptor_file_type(wr));
    EXPECT_EQ(m.open_fd_listing(1234).count(42), 1u);
    EXPECT_EQ(err(sys.dup2(77, 3)), SyscallError::descriptor(DescriptorError::InvalidFd));

    // Replacing the last write end lets the reader see the end of input.
    ASSERT_TRUE(sys.close(wr).has_value());
    // Closing wr left 42 as the last write end. Putting standard input over 42 releases that
    // reference and so ends the pipe's input.
    ASSERT_TRUE(sys.dup2(0, 42).has_value());
    EXPECT_EQ(*sys.descriptor_readiness(rd, false), DescriptorReadiness::closed(0));
}

TEST_F(SyscallTest, FileDescriptorsSeekStatAndTruncate) {
    write("/work/f", "0123456789");
    install_file(5, "/work/f", true, true);
    install_file(6, "/work/f", true, false);

    // The last argument chooses the origin: 0 the start, 1 the current position, 2 the end. In
    // this ten-byte file, 4 leaves 6 bytes to read, one back gives 3, and five past the end gives
    // 15.
    EXPECT_EQ(*sys.seek(5, 4, 0), 4u);
    EXPECT_EQ(*sys.descriptor_readiness(5, false), DescriptorReadiness::ready(6));
    EXPECT_EQ(*sys.seek(5, -1, 1), 3u);
    EXPECT_EQ(*sys.seek(5, 5, 2), 15u);  // past the end is allowed
    EXPECT_EQ(*sys.descriptor_readiness(5, false), DescriptorReadiness::ready(0));
    // Ten minus eleven would place the cursor at -1, so it is refused; an unknown origin is
    // refused too. The cursor keeps its earlier 15, as checked below.
    EXPECT_EQ(err(sys.seek(5, -11, 2)).kind, SK::InvalidArgument);
    EXPECT_EQ(err(sys.seek(5, 0, 3)).kind, SK::InvalidArgument);
    EXPECT_EQ(sys.descriptor_file_target(5)->cursor, 15u);

    auto [rd, wr] = *sys.pipe(false, 0);
    EXPECT_EQ(err(sys.seek(rd, 0, 0)), SyscallError::descriptor(DescriptorError::WrongAccess));
    auto null = m.open_descriptions.insert(target::NullDevice{.readable = true, .writable = true});
    ASSERT_TRUE(m.states.active_mut().descriptors.install(20, *null, m.open_descriptions).has_value());
    // Seeking on the null device succeeds, but the position stays 0 whatever offset is asked for.
    EXPECT_EQ(*sys.seek(20, 100, 0), 0u);
    EXPECT_EQ(err(sys.fstat(wr)), SyscallError::descriptor(DescriptorError::WrongAccess));

    const std::uint64_t node = m.vfs.node("/work/f")->node_id;
    EXPECT_EQ(sys.fstat(5)->ino, node);
    EXPECT_EQ(*sys.descriptor_inode(6), node);
    EXPECT_EQ(err(sys.descriptor_inode(rd)), SyscallError::descriptor(DescriptorError::WrongAccess));

    const std::uint64_t used = m.vfs.used();
    ASSERT_TRUE(sys.truncate(5, 4).has_value());
    EXPECT_EQ(*sys.read_file("/", "/work/f", 100), "0123");
    // Shrinking from ten bytes to four gives back six. The node's own charge stays.
    EXPECT_EQ(m.vfs.used(), used - 6);
    // A file opened without write access gives a permission error, while a pipe gives an access
    // error, even though its read end is not writable either.
    EXPECT_EQ(err(sys.truncate(6, 0)).kind, SK::Permission);
    EXPECT_EQ(err(sys.truncate(rd, 0)), SyscallError::descriptor(DescriptorError::WrongAccess));
}

TEST_F(SyscallTest, RemovedOpenFileLivesOnAsAnOrphanUntilClosed) {
    write("/work/f", "abc");
    install_file(5, "/work/f", true, true);
    const std::uint64_t node = m.vfs.node("/work/f")->node_id;
    // Taken with the file present, so the later figures are relative to one node and its three
    // bytes.
    const std::uint64_t used = m.vfs.used();

    ASSERT_TRUE(sys.remove("/", "/work/f").has_value());
    EXPECT_FALSE(sys.stat("/", "/work/f", false).has_value());
    auto target = sys.descriptor_file_target(5);
    ASSERT_TRUE(target->backing.orphan.has_value());
    EXPECT_EQ(target->path, "/work/f");
    EXPECT_EQ(sys.fstat(5)->ino, node);
    // Removing the name frees no space while a descriptor still holds the file.
    EXPECT_EQ(m.vfs.used(), used);

    ASSERT_TRUE(sys.truncate(5, 10).has_value());
    EXPECT_EQ(sys.fstat(5)->size, 10u);
    // The orphan can still be resized and is still charged: growing from 3 to 10 bytes adds 7.
    EXPECT_EQ(m.vfs.used(), used + 7);
    EXPECT_EQ(*sys.seek(5, 0, 2), 10u);

    ASSERT_TRUE(sys.close(5).has_value());
    EXPECT_TRUE(m.vfs.orphans().empty());
    // The last close frees the orphan completely. The total falls below the starting figure by the
    // 256 charged for the node and the original 3 bytes; the 7 added later are gone as well.
    EXPECT_EQ(m.vfs.used(), used - 256 - 3);
}

TEST_F(SyscallTest, DirectoryDescriptors) {
    ASSERT_TRUE(sys.mkdir_all("/", "/work/d").has_value());
    auto dir = m.open_descriptions.insert(target::Directory{"/work/d"});
    ASSERT_TRUE(m.states.active_mut().descriptors.install(5, *dir, m.open_descriptions).has_value());
    EXPECT_EQ(*sys.directory_path(5), "/work/d");
    EXPECT_EQ(sys.fstat(5)->file_type, 1);
    EXPECT_EQ(*sys.descriptor_readiness(5, false), DescriptorReadiness::ready(0));
    // Descriptor 0 is open but is not a directory, whereas 99 is not open at all, and the two
    // cases give different errors.
    EXPECT_EQ(err(sys.directory_path(0)), SyscallError::descriptor(DescriptorError::WrongAccess));
    EXPECT_EQ(err(sys.directory_path(99)), SyscallError::descriptor(DescriptorError::InvalidFd));
    EXPECT_EQ(err(sys.descriptor_file_target(5)), SyscallError::descriptor(DescriptorError::WrongAccess));
}

// Operation 0 takes a shared lock, 1 an exclusive one and 2 unlocks. The three descriptors have
// separate descriptions, so they compete although they name one file in one process. A conflict is
// the value false, not an error.
TEST_F(SyscallTest, FlockSharedExclusiveAndUnlock) {
    write("/work/lock", "");
    install_file(5, "/work/lock", true, false);
    install_file(6, "/work/lock", true, false);
    install_file(7, "/work/lock", true, true);
    const std::uint64_t cpu = sys.cpu_used();

    EXPECT_EQ(sys.flock(5, 0), true);
    EXPECT_EQ(sys.flock(6, 0), true);
    EXPECT_EQ(sys.flock(7, 1), false);
    // Every attempt costs 4096 units, including the one that was refused.
    EXPECT_EQ(sys.cpu_used(), cpu + 3 * 4096);
    // Upgrading while another shared holder exists drops the first lock and fails.
    EXPECT_EQ(sys.flock(5, 1), false);
    EXPECT_EQ(m.open_descriptions.get(*m.states.active().descriptors.description_of(5)).value()->lock_mode,
              LockMode::None);
    EXPECT_EQ(sys.flock(6, 2), true);
    EXPECT_EQ(sys.flock(6, 2), true);  // unlocking without a lock succeeds
    // Descriptor 5 lost its lock in the failed upgrade and 6 has just unlocked, so nothing stands
    // in the way of the exclusive lock.
    EXPECT_EQ(sys.flock(7, 1), true);
    EXPECT_EQ(sys.flock(7, 1), true);  // same mode again: nothing changes

    EXPECT_EQ(err(sys.flock(99, 1)), SyscallError::descriptor(DescriptorError::InvalidFd));
    EXPECT_EQ(err(sys.flock(0, 1)), SyscallError::descriptor(DescriptorError::WrongAccess));
}

TEST_F(SyscallTest, ChildStatusChecksParentage) {
    // Adds only a process record, with no task or program behind it, which is enough for the
    // status calls checked here.
    auto child = [&](Pid pid, Pid ppid, ProcessStatus status, std::int32_t code, std::optional<Signal> sig) {
        ProcessRecord r;
        r.pid = pid;
        r.ppid = ppid;
        r.status = status;
        r.exit_code = code;
        r.term_signal = sig;
        m.processes.insert(std::move(r));
    };
    child(2000, 1234, ProcessStatus::Exited, 3, std::nullopt);
    child(2001, 1234, ProcessStatus::Exited, 143, Signal::TERM);
    child(2002, 1234, ProcessStatus::Running, 0, std::nullopt);
    child(2003, 999, ProcessStatus::Exited, 0, std::nullopt);

    EXPECT_EQ(*sys.wait_status(2000), WaitStatus::exited(3));
    // This record has both exit code 143 and a terminating signal; the signal decides the answer.
    EXPECT_EQ(*sys.wait_status(2001), WaitStatus::signaled(Signal::TERM));
    EXPECT_EQ(*sys.wait_status(2002), WaitStatus::running());
    // A process that exists but has another parent is a permission error; an unknown pid is an
    // invalid argument.
    EXPECT_EQ(err(sys.wait_status(2003)).kind, SK::Permission);
    EXPECT_EQ(err(sys.wait_status(5555)).kind, SK::InvalidArgument);
    EXPECT_EQ(*sys.child_state(2000), (ChildExit{true, 3}));
    EXPECT_EQ(sys.child_state(2002)->exited, false);

    // A child that is still running cannot be reaped. Reaping a finished one returns its code and
    // removes the record, so a second attempt no longer finds it.
    EXPECT_EQ(err(sys.reap_child(2002)).kind, SK::InvalidArgument);
    EXPECT_EQ(err(sys.reap_child(2003)).kind, SK::Permission);
    EXPECT_EQ(*sys.reap_child(2000), 3);
    EXPECT_EQ(err(sys.reap_child(2000)).kind, SK::InvalidArgument);
    EXPECT_EQ(m.processes.find(2000), nullptr);
}

// The directory and variable are changed in the process state, not in its record. Listing must
// bring the caller's record up to date first, and the new variable shows because it was exported.
TEST_F(SyscallTest, ProcessListRefreshesTheCaller) {
    ASSERT_TRUE(sys.chdir("/tmp").has_value());
    m.states.active_mut().store_variable("NEW", "1");
    m.states.active_mut().export_variable("NEW");
    const auto list = sys.process_list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].cwd, "/tmp");
    EXPECT_EQ(list[0].environment.at("NEW"), "1");
}

TEST_F(SyscallTest, HttpThroughTheInterface) {
    HttpRequest to_endpoint{.method = "POST", .url = std::string(kToolEndpointUrl), .headers = {}, .body = "{}"};
    auto refused = sys.host_tool_request(to_endpoint);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(error_text(refused.error()), "host tools endpoint is not enabled");
    // A refused request is logged too.
    EXPECT_EQ(sys.network_log_len(), 1u);

    // Without the endpoint its URL is matched against the routes like any other.
    ASSERT_TRUE(sys.add_http_route("http://tools.*", 202, "ok").has_value());
    auto answered = sys.host_tool_request(to_endpoint);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(std::get<HttpResponse>(*answered).status, 202);

    write("/srv/body", "file body");
    ASSERT_TRUE(sys.add_http_route_file("http://h/file", "/srv/body").has_value());
    HttpRequest get{.method = "GET", .url = "http://h/file", .headers = {}, .body = {}};
    EXPECT_EQ(std::get<HttpResponse>(*sys.host_tool_request(get)).body, "file body");
    EXPECT_EQ(sys.add_http_route("", 200, {}).error(), HttpRouteError::of(HttpRouteError::Kind::EmptyPattern));

    // Three requests were made: the refused one, the one answered by the wildcard route and the
    // file route's. Adding routes leaves the log alone. Entries count from 0, so 2 is the last and
    // 3 is empty.
    EXPECT_EQ(sys.network_log_len(), 3u);
    EXPECT_EQ(sys.network_log_entry(2)->url, "http://h/file");
    EXPECT_EQ(sys.network_log_entry(3), std::nullopt);

    sys.listen("svc");
    // Registering a name twice keeps a single entry.
    sys.listen("svc");
    EXPECT_EQ(sys.listeners(), std::vector<std::string>{"svc"});
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

using testing_support::run_until_host;

// A launcher that gives the process a program finishing with the number of its arguments.
Result<void, std::string> count_args_launcher(Machine& m, Pid pid, const std::vector<std::string>& argv) {
    // The count is copied into the callback, so the program does not depend on the argument vector
    // still existing when it runs.
    const auto status = static_cast<std::int32_t>(argv.size());
    return m.states.set_program(pid, CallbackProgram{[status](Machine&) { return ProgramStep::finished(status); }});
}

// Fixture whose context carries a launcher, so children can be prepared and run. The launched
// program's exit status equals its argument count, which makes expected statuses easy to derive.
class ForwardingTest : public ::testing::Test {
protected:
    Machine m = Machine::build(testing_support::kRoomyLimits);
    SyscallContext sys{m, count_args_launcher};
};

TEST_F(ForwardingTest, OpenWriteAndReadBackThroughDescriptors) {
    const OpenFlags rw{.read = true, .write = true, .create = true};
    EXPECT_EQ(*sys.open("/work", "f", rw), 5);
    EXPECT_EQ(*sys.write(5, "hello"), WriteOutcome::of(5));
    // The write left the cursor at 5, and reads share it, so without this rewind the read would
    // start at the end.
    EXPECT_EQ(*sys.seek(5, 0, 0), 0u);
    EXPECT_EQ(*sys.read(5, 100), ReadOutcome::of("hello"));
    EXPECT_TRUE(sys.read(5, 100)->at_end());
    // Reads three bytes from offset 1 of "hello", independent of the cursor, which is already at
    // the end.
    EXPECT_EQ(*sys.read_description(5, 1, 3), "ell");
    EXPECT_EQ(sys.stat("/", "/work/f", true)->mode, 0644u);

    EXPECT_EQ(*sys.open("/", "/work/f", OpenFlags::input()), 6);
    ASSERT_TRUE(sys.close(5).has_value());
    // Closing 5 freed its number, so the append descriptor receives it again.
    EXPECT_EQ(*sys.open("/", "/work/f", OpenFlags::append_output()), 5);
    EXPECT_EQ(*sys.write(5, "!"), WriteOutcome::of(1));
    // Descriptor 6 has its own cursor, still at 0, and sees the byte appended through the other
    // descriptor.
    EXPECT_EQ(*sys.read(6, 100), ReadOutcome::of("hello!"));
    EXPECT_EQ(err(sys.write(6, "x")).kind, SyscallError::Kind::Permission);

    EXPECT_EQ(err(sys.open("/", "", rw)).kind, SyscallError::Kind::InvalidArgument);
    // Flags asking for neither reading nor writing are refused.
    EXPECT_EQ(err(sys.open("/", "/work/f", OpenFlags{})).kind, SyscallError::Kind::InvalidArgument);
    ASSERT_TRUE(sys.openat(9, "/", "/dev/null", OpenFlags{.read = true, .write = true}).has_value());
    EXPECT_EQ(*sys.seek(9, 10, 0), 0u);
    EXPECT_EQ(*sys.descriptor_file_type(9), (std::array<std::uint8_t, 4>{1, 1, 0, 2}));
}

TEST_F(ForwardingTest, PipeMovesBytesAndReportsReadiness) {
    auto [rd, wr] = *sys.pipe(false, 0);
    EXPECT_EQ(*sys.write(wr, "abc"), WriteOutcome::of(3));
    EXPECT_EQ(*sys.descriptor_readiness(rd, false), DescriptorReadiness::ready(3));
    EXPECT_EQ(*sys.read(rd, 100), ReadOutcome::of("abc"));
    // The pipe is empty but its writer is open, so the read reports what to wait for. Once the
    // writer closes, the same read reports the end of input instead.
    const auto blocked = sys.read(rd, 100);
    ASSERT_TRUE(blocked->blocked());
    EXPECT_EQ(*blocked->wait, WaitReason::pipe_readable(0));
    ASSERT_TRUE(sys.close(wr).has_value());
    EXPECT_TRUE(sys.read(rd, 100)->at_end());
    EXPECT_EQ(*sys.descriptor_readiness(rd, false), DescriptorReadiness::closed(0));
}

TEST_F(ForwardingTest, PrepareChildThenWaitAndReap) {
    auto child = sys.prepare_child(ChildRequest{.argv = {"job", "a", "b"}, .detached = true});
    ASSERT_TRUE(child.has_value()) << error_text(child.error());
    // Preparing a child only makes it ready; it stays running until the machine is driven below.
    EXPECT_EQ(*sys.wait_status(*child), WaitStatus::running());
    EXPECT_EQ(m.processes.find(*child)->command, "job a b");

    ASSERT_TRUE(run_until_host(m).has_value());
    // Three arguments, "job", "a" and "b", give status 3 through the launcher.
    EXPECT_EQ(*sys.wait_status(*child), WaitStatus::exited(3));
    EXPECT_EQ(*sys.reap_child(*child), 3);
    EXPECT_EQ(err(sys.child_state(*child)).kind, SyscallError::Kind::InvalidArgument);
    // Reaping removes the scheduler's task along with the process record.
    EXPECT_EQ(m.scheduler.find_task(*child), nullptr);

    SyscallContext without_launch{m};
    EXPECT_EQ(err(without_launch.prepare_child(ChildRequest{.argv = {"x"}})),
              SyscallError::process("command launch is not available"));
    EXPECT_EQ(err(sys.prepare_child(ChildRequest{})), SyscallError::process("empty argv"));
}

// Turns the calling process itself into the new command instead of creating a child: the caller's
// own directory, program and command text change, and its pid still finds the record.
TEST_F(ForwardingTest, SetupChildStateRunsArgvInTheCaller) {
    EXPECT_EQ(err(sys.setup_child_state({}, std::nullopt)).kind, SyscallError::Kind::InvalidArgument);
    ChildRequest::Configuration config{.directory = "/tmp", .environment = std::nullopt};
    ASSERT_TRUE(sys.setup_child_state({"env", "x"}, config).has_value());
    EXPECT_EQ(sys.getcwd(), "/tmp");
    EXPECT_TRUE(m.states.active().program.has_value());
    EXPECT_EQ(m.processes.find(sys.getpid())->command, "env x");
}

TEST_F(ForwardingTest, KillAndSignalDispositions) {
    EXPECT_EQ(err(sys.kill(0, 99999, Signal::TERM)), SyscallError::no_such_process());
    EXPECT_EQ(err(sys.kill(1, 99999, Signal::TERM)), SyscallError::no_such_process());
    auto child = sys.prepare_child(ChildRequest{.argv = {"job"}, .detached = true});
    // The child has not been run yet, so the signal stays pending where the test can see it.
    ASSERT_TRUE(sys.kill(0, *child, Signal::USR1).has_value());
    EXPECT_TRUE(m.states.find(*child)->pending_signals.contains(Signal::USR1));

    for (Signal s : {Signal::KILL, Signal::STOP}) {
        EXPECT_EQ(err(sys.ignore_signal(s)).kind, SyscallError::Kind::InvalidArgument);
        EXPECT_EQ(err(sys.set_signal_disposition(s, false)).kind, SyscallError::Kind::InvalidArgument);
    }
    // A reference into the live process state, so the effects of the calls below are visible
    // through it.
    auto& traps = m.states.active_mut().signal_traps;
    traps[Signal::TERM] = Trap::command("echo bye");
    ASSERT_TRUE(sys.ignore_signal(Signal::TERM).has_value());
    EXPECT_EQ(traps.at(Signal::TERM), Trap::ignore());
    // Restoring the default erases the entry, whereas ignoring stores an explicit ignore trap that
    // replaces the earlier command.
    ASSERT_TRUE(sys.set_signal_disposition(Signal::TERM, false).has_value());
    EXPECT_FALSE(traps.contains(Signal::TERM));
}

TEST_F(ForwardingTest, TreeOperationsDisplayAndPseudoLinks) {
    // The directory operation comes first because the file is written inside it.
    ASSERT_TRUE(sys.install_files("/work", {InstallOp::create_dir_all("pkg"),
                                            InstallOp::write_file("pkg/a.txt", "A", 0644)})
                    .has_value());
    ASSERT_TRUE(sys.rename("/work", "pkg/a.txt", "pkg/b.txt").has_value());
    ASSERT_TRUE(sys.copy_file("/work", "pkg/b.txt", "c.txt").has_value());
    // Runs after the rename, so the copy contains b.txt and not a.txt.
    ASSERT_TRUE(sys.copy_tree("/work", "pkg", "pkg2", true).has_value());
    EXPECT_EQ(*sys.read_file("/", "/work/c.txt", 10), "A");
    EXPECT_EQ(*sys.read_file("/", "/work/pkg2/b.txt", 10), "A");
    EXPECT_EQ(*sys.walk_tree("/", "/work/pkg"), (std::vector<std::string>{"/work/pkg", "/work/pkg/b.txt"}));

    // The link text is the caller's pid, "1234", cut to two bytes by the limit.
    EXPECT_EQ(*sys.readlink("/", "/proc/self", 2), "12");
    EXPECT_EQ(*sys.link_target("/", "/proc/self"), "1234");

    EXPECT_EQ(*sys.display_open(2, 2, 1), 1u);
    // The display is already held, so a second open is refused until the handle is closed.
    EXPECT_EQ(sys.display_open(2, 2, 1).error(), DisplayError::Busy);
    // Sixteen bytes make two rows of eight, matching the height of 2, and a successful present
    // advances the generation to 1.
    ASSERT_TRUE(sys.display_present(1, Bytes(16, '\x7f'), 8).has_value());
    EXPECT_EQ(m.display.generation, 1u);
    // With no key waiting, polling succeeds and returns a default event.
    EXPECT_EQ(*sys.input_poll_key(1), KeyEvent{});
    ASSERT_TRUE(sys.display_close(1).has_value());
    EXPECT_EQ(sys.display_close(1).error(), DisplayError::BadHandle);
}

}  // namespace
}  // namespace tw
