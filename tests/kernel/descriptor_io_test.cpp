/*
 * Checks reads and writes on a machine's descriptors, where a descriptor number leads to an open
 * description and that to a pipe, input buffer, capture, device or file. An operation yields bytes
 * or a count, end of input, an error, or a wait reason when it would block; the fixture's read and
 * write helpers turn these into text such as "<block>". The blocking tests park the shell on such
 * a reason and expect activity at the other end to make it ready. Others use small CPU, disk or
 * output limits to reach the point where a budget runs out.
 */
#include "io_fixture.h"

namespace tw {
namespace {

using testing::IoFixture;
using testing::kIoLimits;

// ---- pipes ----

class PipeTest : public IoFixture {};

TEST_F(PipeTest, FillsAtCapacityAndAReadWakesTheWriter) {
    const std::uint32_t p = pipe_at(5, 6);
    // A write takes what fits and reports that count: 65536 of the 100000 bytes. Only a pipe with
    // no room at all blocks.
    EXPECT_EQ(write(6, Bytes(100000, 'a')), "65536");
    EXPECT_EQ(write(6, "b"), "<block>");
    // Uses the machine's call directly, since the text helper hides the wait reason.
    auto blocked = m.write_fd(6, "b");
    EXPECT_EQ(blocked->wait, WaitReason::pipe_writable(p));

    block_shell(WaitReason::pipe_writable(p));
    EXPECT_EQ(read(5, 4096).size(), 4096u);
    EXPECT_EQ(shell_task(), TaskKind::Ready);
    // The read freed exactly 4096 bytes, so the next write is cut to that.
    EXPECT_EQ(write(6, Bytes(10000, 'c')), "4096");
}

TEST_F(PipeTest, WriterGoneMeansEndOfInput) {
    const std::uint32_t p = pipe_at(5, 6);
    auto empty = m.read_fd(5, 10);
    // Empty with a writer still open means wait, not end of input.
    EXPECT_EQ(empty->wait, WaitReason::pipe_readable(p));

    block_shell(WaitReason::pipe_readable(p));
    EXPECT_EQ(write(6, "hello"), "5");
    EXPECT_EQ(shell_task(), TaskKind::Ready);

    ASSERT_TRUE(m.states.active_mut().descriptors.close(6, m.open_descriptions));
    // Bytes left in the pipe outlive its writer: "hello" is still delivered, and only then does a
    // read report the end.
    EXPECT_EQ(read(5, 3), "hel");
    EXPECT_EQ(read(5, 10), "lo");
    auto end = m.read_fd(5, 10);
    EXPECT_TRUE(end->at_end());
}

TEST_F(PipeTest, ReaderGoneIsABrokenPipe) {
    pipe_at(5, 6);
    // Closes the only read end, after which a write fails at once instead of filling the buffer.
    ASSERT_TRUE(m.states.active_mut().descriptors.close(5, m.open_descriptions));
    EXPECT_EQ(write(6, "x"), "error: BrokenPipe");
}

TEST_F(PipeTest, TrafficWakesAncestorsWaitingForActivity) {
    // 1234 -> 1300 -> 1301; the grandchild writes, the shell waits for activity of its child.
    for (Pid pid : {1300u, 1301u}) {
        ProcessRecord record;
        record.pid = pid;
        // Gives 1300 - 66 = 1234, the shell, for the child and 1301 - 1 = 1300 for the grandchild.
        record.ppid = pid - (pid == 1300 ? 66 : 1);
        m.processes.insert(record);
        ProcessState state = m.states.active();
        // Each process gets an inherited table of its own in place of the plain copy that came
        // with the state.
        state.descriptors = *state.descriptors.inherit(m.open_descriptions);
        ASSERT_TRUE(m.states.insert(pid, std::move(state)));
    }
    auto [r, w] = *m.open_descriptions.create_pipe();
    // Makes the grandchild the active process, so the write below is its own.
    ASSERT_TRUE(m.states.select(1301));
    install(5, r);
    install(6, w);
    // The reason names the child 1300 while 1301 does the writing, so the wake has to climb the
    // chain of parents to reach the shell.
    block_shell(WaitReason::child_activity(1300));
    EXPECT_EQ(write(6, "x"), "1");
    EXPECT_EQ(shell_task(), TaskKind::Ready);
}

// ---- input buffers and captures ----

class BufferTest : public IoFixture {};

TEST_F(BufferTest, OpenInputBlocksUntilExtendedAndEndsWhenClosed) {
    const std::uint32_t in = *m.open_descriptions.insert_open_input();
    install(0, in);
    EXPECT_EQ(m.read_fd(0, 10)->wait, WaitReason::input_readable(in));

    block_shell(WaitReason::input_readable(in));
    ASSERT_TRUE(m.append_input(in, "hi"));
    EXPECT_EQ(shell_task(), TaskKind::Ready);
    EXPECT_EQ(read(0, 10), "hi");
    // Having consumed everything, the reader waits again: an open input has no end until it is
    // closed.
    EXPECT_EQ(read(0, 10), "<block>");

    block_shell(WaitReason::input_readable(in));
    ASSERT_TRUE(m.close_input(in));
    EXPECT_EQ(shell_task(), TaskKind::Ready);
    EXPECT_TRUE(m.read_fd(0, 10)->at_end());

    const std::uint32_t capture = description(1);
    // A closed input is refused like a target of the wrong kind; only an unknown description
    // number gives InvalidFd.
    EXPECT_EQ(m.append_input(in, "late").error(), DescriptorError::WrongAccess);
    EXPECT_EQ(m.append_input(capture, "x").error(), DescriptorError::WrongAccess);
    EXPECT_EQ(m.append_input(9999, "x").error(), DescriptorError::InvalidFd);
    // A fresh open input, because the first is closed and would be refused before its size
    // mattered.
    const std::uint32_t other = *m.open_descriptions.insert_open_input();
    EXPECT_EQ(m.append_input(other, Bytes(kMaxBufferedBytes + 1, 'x')).error(), DescriptorError::OutputLimit);
}

TEST_F(BufferTest, CaptureRefusesPastItsBoundAndKeepsWhatItHas) {
    // A capture of the machine's own (a substitution's), not the host's.
    std::get<target::OutputCapture>((*m.open_descriptions.get_mut(description(1)))->target).host = false;
    // Leaves 4 bytes below the bound of 4194304, so the 5 bytes that follow cannot fit.
    ASSERT_EQ(write(1, Bytes(4194300, 'x')), "4194300");
    // This kind of capture takes all or nothing: none of the 5 bytes is kept, as the size below
    // shows.
    EXPECT_EQ(write(1, "12345"), "error: OutputLimit");
    EXPECT_EQ(m.open_descriptions.take_captured_bytes(description(1))->size(), 4194300u);

    Bytes out(4194300, 'x');
    // The helper, by contrast, cuts: it appends the 4 bytes that fit and drops the fifth.
    append_bounded_output(out, "12345");
    EXPECT_EQ(out.size(), 4194304u);
    EXPECT_EQ(out.substr(out.size() - 4), "1234");
}

TEST_F(BufferTest, HostCaptureKeepsWhatFitsNotesTheCutAndStopsTheRun) {
    const std::uint32_t number = description(1);
    std::get<target::OutputCapture>((*m.open_descriptions.get_mut(number))->target).host = true;
    ASSERT_EQ(write(1, Bytes(4194300, 'x')), "4194300");
    EXPECT_FALSE(m.meter.stop_reason());
    // With host set, the same 5 bytes are cut to 4 and the machine gets a stop reason; later
    // writes then report 0 bytes, not an error.
    EXPECT_EQ(write(1, "12345"), "4");
    EXPECT_EQ(m.meter.stop_reason(), StopReason::output_limit_exceeded);
    EXPECT_EQ(write(1, "6"), "0");
    const auto& capture = std::get<target::OutputCapture>((*m.open_descriptions.get(number))->target);
    EXPECT_TRUE(capture.cut);
    EXPECT_EQ(capture.data.size(), kMaxBufferedBytes);
}

TEST_F(BufferTest, MachineMessagesAreChargedAndCutToTheOutputBudget) {
    Machine small = Machine::build(MachineLimits{.cpu = 1000, .memory = 1 << 20, .disk = 1 << 20, .output = 10});
    // Returns how much of the message the budget allows; 6 of 10 leaves 4 for the next one.
    EXPECT_EQ(small.charge_message_output(6), 6u);
    EXPECT_FALSE(small.meter.stop_reason());
    Bytes out;
    // Only 4 of the 8 bytes are covered, so the text is cut to "abcd" and the meter stops with
    // exactly 10 used.
    small.append_charged_message(out, "abcdefgh");
    EXPECT_EQ(out, "abcd");
    EXPECT_EQ(small.meter.stop_reason(), StopReason::output_limit_exceeded);
    EXPECT_EQ(small.meter.output_used(), 10u);
    small.append_charged_message(out, "more");
    EXPECT_EQ(out, "abcd");
}

TEST_F(BufferTest, WrongTargetsAreRefused) {
    pipe_at(5, 6);
    // The flag picks the direction tried on the descriptor, and the text is what the helper must
    // return.
    struct Case {
        std::int32_t fd;
        bool write;
        const char* expected;
    };
    const Case cases[] = {
        {1, false, "error: WrongAccess"},  // a capture is not readable
        {0, true, "error: WrongAccess"},   // an input buffer is not writable
        {5, true, "error: WrongAccess"},
        {6, false, "error: WrongAccess"},
        {42, false, "error: InvalidFd"},
        {42, true, "error: InvalidFd"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.write ? write(c.fd, "x") : read(c.fd, 1), c.expected) << c.fd;
}

// ---- devices ----

class DeviceTest : public IoFixture {};

TEST_F(DeviceTest, GeneratorsRestartWithEveryOpen) {
    open(5, "/dev/urandom", OpenFlags::input());
    open(6, "/dev/urandom", OpenFlags::input());
    open(7, "/dev/random", OpenFlags::input());
    const std::string a = read(5, 32);
    EXPECT_EQ(a.size(), 32u);
    // A second open of the same device yields the same bytes, so output is repeatable; the other
    // device has a different sequence.
    EXPECT_EQ(read(6, 32), a);
    EXPECT_NE(read(7, 32), a);
    EXPECT_NE(a, std::string(32, '\0'));
    // The sequence continues within one open.
    EXPECT_NE(read(5, 32), a);
}

TEST_F(DeviceTest, ReadsAreMeteredAndCapped) {
    open(5, "/dev/zero", OpenFlags::input());
    const std::uint64_t before = m.meter.cpu_used();
    EXPECT_EQ(read(5, 10), std::string(10, '\0'));
    // One CPU unit is charged for each byte delivered.
    EXPECT_EQ(m.meter.cpu_used() - before, 10u);
    // A single read returns at most 4096 bytes, however many are asked for.
    EXPECT_EQ(read(5, 100000).size(), 4096u);
    // Nothing asked, nothing charged.
    const std::uint64_t used = m.meter.cpu_used();
    EXPECT_EQ(read(5, 0), "");
    EXPECT_EQ(m.meter.cpu_used(), used);
}

TEST_F(DeviceTest, NullDeviceAccess) {
    open(5, "/dev/null", OpenFlags{.write = true});
    open(6, "/dev/null", OpenFlags{.read = true, .write = true});
    // Discarded bytes still count as written, so the caller sees a complete write.
    EXPECT_EQ(write(5, "discarded"), "9");
    EXPECT_EQ(read(5, 1), "error: WrongAccess");
    EXPECT_TRUE(m.read_fd(6, 10)->at_end());
    open(7, "/dev/zero", OpenFlags::input());
    EXPECT_EQ(write(7, "x"), "error: WrongAccess");
}

class SmallCpuTest : public IoFixture {
protected:
    SmallCpuTest() : IoFixture(MachineLimits{.cpu = 100, .memory = 1 << 26, .disk = 1 << 26, .output = 1 << 20}) {}
};

TEST_F(SmallCpuTest, DeviceReadsTakeHalfOfWhatIsLeft) {
    // Opened as descriptor 0 because read_descriptor takes no number and reads from there.
    open(0, "/dev/zero", OpenFlags::input());
    EXPECT_EQ(m.read_descriptor(1000)->data.size(), 50u);
    // Each read gets half of the units left, rounded down: 50, 25, 12, 6, 3, 2, 1, which brings
    // the total used to 99.
    EXPECT_EQ(m.read_descriptor(1000)->data.size(), 25u);
    while (m.meter.cpu_used() < 99) ASSERT_TRUE(m.read_descriptor(1000));
    // One unit left: half of it is nothing, the read is refused and charged one unit (accepted).
    EXPECT_EQ(m.read_descriptor(1000).error(), "device read limit exceeded");
    EXPECT_EQ(m.meter.cpu_used(), 100u);
    // Now the charge itself is refused and the meter stops.
    EXPECT_EQ(m.read_descriptor(1000).error(), "CPU exhausted");
}

// ---- files ----

class FileIoTest : public IoFixture {
protected:
    void SetUp() override {
        m.sync_vfs_clock();
        // The cursor positions and sizes in the tests below rest on these three bytes.
        ASSERT_TRUE(m.vfs.write_file_mode("/", "/tmp/f", "abc", 0644));
    }
};

TEST_F(FileIoTest, ReadAndWriteAtTheCursor) {
    open(5, "/tmp/f", OpenFlags{.read = true, .write = true});
    const std::uint64_t read_before = m.vfs.bytes_read();
    EXPECT_EQ(read(5, 2), "ab");
    // Reads from an explicit offset without touching the cursor, which stays at 2, so the next
    // read returns "c".
    EXPECT_EQ(m.read_description_at(5, 0, 100).value(), "abc");  // the cursor stays
    EXPECT_EQ(read(5, 10), "c");
    EXPECT_EQ(read(5, 10), "");
    // Reads at an offset count too: 2 + 3 + 1 + 0 = 6.
    EXPECT_EQ(m.vfs.bytes_read() - read_before, 6u);

    // A write past the end fills the gap with zero bytes.
    ASSERT_TRUE(m.open_descriptions.set_cursor(description(5), 5));
    EXPECT_EQ(write(5, "xy"), "2");
    // The length is given because the text holds zero bytes, at which a plain literal would end.
    EXPECT_EQ(contents("/tmp/f"), Bytes("abc\0\0xy", 7));
    EXPECT_EQ(file_of(5).cursor, 7u);

    // Descriptor 0 holds an input buffer here, which has no offsets to read at.
    EXPECT_EQ(text(m.read_description_at(0, 0, 1).error()), "invalid argument");
}

TEST_F(FileIoTest, AccessIsChecked) {
    open(0, "/tmp/f", OpenFlags{.write = true});
    EXPECT_EQ(read(0, 1), "error: permission denied");
    // The two ways of reading word the same refusal differently, so callers cannot compare their
    // texts.
    EXPECT_EQ(m.read_descriptor(1).error(), "descriptor is not open for reading");
    open(5, "/tmp/f", OpenFlags::input());
    EXPECT_EQ(write(5, "x"), "error: permission denied");
}

TEST_F(FileIoTest, AppendWritesAtTheEndOfTheMoment) {
    open(5, "/tmp/f", OpenFlags::append_output());
    EXPECT_EQ(file_of(5).cursor, 3u);
    EXPECT_EQ(write(5, "de"), "2");
    open(6, "/tmp/f", OpenFlags::output());  // truncates
    EXPECT_EQ(contents("/tmp/f"), "");
    // The cursor was 5 but the file is now empty; the write goes to the current end, 0, and leaves
    // no gap of zeros.
    EXPECT_EQ(write(5, "xy"), "2");
    EXPECT_EQ(contents("/tmp/f"), "xy");
    EXPECT_EQ(file_of(5).cursor, 2u);
}

TEST_F(FileIoTest, UnlinkedFileKeepsWorkingThroughItsDescriptions) {
    open(5, "/tmp/f", OpenFlags{.read = true, .write = true});
    // Removal through the machine, not the file system alone, is what turns the open file into an
    // orphan its descriptions can still reach.
    ASSERT_TRUE(m.remove_path("/", "/tmp/f"));
    EXPECT_EQ(contents("/tmp/f"), "<none>");
    EXPECT_TRUE(file_of(5).backing.orphan.has_value());
    EXPECT_EQ(m.open_descriptions.display_name(description(5)), "/tmp/f");

    const std::uint64_t used = m.vfs.used();
    ASSERT_TRUE(m.open_descriptions.set_cursor(description(5), 3));
    EXPECT_EQ(write(5, "defg"), "4");
    // An orphan is still charged for growth: 4 bytes past its end add 4 to the disk used.
    EXPECT_EQ(m.vfs.used(), used + 4);
    ASSERT_TRUE(m.open_descriptions.set_cursor(description(5), 0));
    EXPECT_EQ(read(5, 100), "abcdefg");
    EXPECT_EQ(open_error(6, "/tmp/f", OpenFlags::input()), "No such file or directory: /tmp/f");

    // Appending to an orphan goes to its end.
    open(7, "/tmp/g", OpenFlags::append_output());
    ASSERT_TRUE(m.remove_path("/", "/tmp/g"));
    EXPECT_EQ(write(7, "12"), "2");
    EXPECT_EQ(write(7, "3"), "1");
    // Both appends went to the orphan's end, 2 + 1 = 3 bytes, though no path names it any more.
    EXPECT_EQ(m.vfs.orphan(*file_of(7).backing.orphan)->data()->size(), 3u);
}

TEST_F(FileIoTest, PathDescriptionsFollowTheirPathOnly) {
    open(5, "/tmp/f", OpenFlags{.read = true, .write = true});
    // A move of the file rewrites the description's path; the bytes are found there.
    auto node = m.vfs.take_node("/tmp/f");
    m.vfs.store_node("/tmp/moved", std::move(*node));
    m.vfs.raise_peak();
    // The stored path is how the file is found, so whoever moves a node must also rewrite this;
    // the cursor and access stay as they were.
    std::get<target::File>((*m.open_descriptions.get_mut(description(5)))->target).path = "/tmp/moved";
    EXPECT_EQ(read(5, 10), "abc");
    EXPECT_EQ(write(5, "d"), "1");
    EXPECT_EQ(contents("/tmp/moved"), "abcd");

    // Whatever else now sits at the path is reported, never assumed to be the file.
    open(6, "/tmp/moved", OpenFlags{.read = true, .write = true});
    // Removing directly in the file system makes no orphan, so the description is left with a path
    // that leads nowhere.
    ASSERT_TRUE(m.vfs.remove_file("/", "/tmp/moved"));
    EXPECT_EQ(read(6, 1), "error: No such file or directory: /tmp/moved");
    ASSERT_TRUE(m.vfs.mkdir("/", "/tmp/moved"));
    EXPECT_EQ(read(6, 1), "error: Is a directory: /tmp/moved");
    EXPECT_EQ(write(6, "x"), "error: Is a directory: /tmp/moved");
    ASSERT_TRUE(m.vfs.remove_dir("/", "/tmp/moved"));
    // A native program has no bytes to read or overwrite, so both directions are refused, with
    // different texts.
    m.vfs.store_node("/tmp/moved", VfsNode::native(NativeProgram::named("ls"), 0755, 900, 0));
    EXPECT_EQ(read(6, 1), "error: Invalid argument: opaque native executable: /tmp/moved");
    EXPECT_EQ(write(6, "x"), "error: Invalid argument: /tmp/moved");
}

// Reads into a caller's buffer append behind what it holds, for every kind of target, and leave
// it as it was when they fail or would block.
TEST_F(FileIoTest, ReadsAppendToTheCallersBuffer) {
    open(5, "/tmp/f", OpenFlags::input());
    open(6, "/dev/zero", OpenFlags::input());
    const std::uint32_t p = pipe_at(7, 8);
    open(9, "/tmp/f", OpenFlags{.write = true});
    Bytes buffer = "x";
    // The count is what this read added, not the size of the buffer, which already held "x".
    EXPECT_EQ(m.read_fd_append(5, 2, buffer)->count, 2u);
    EXPECT_EQ(m.read_fd_append(6, 3, buffer)->count, 3u);
    // A read that would block returns its reason and adds nothing to the buffer.
    EXPECT_EQ(m.read_fd_append(7, 10, buffer)->wait, WaitReason::pipe_readable(p));
    EXPECT_EQ(write(8, "pq"), "2");
    EXPECT_EQ(m.read_fd_append(7, 10, buffer)->count, 2u);
    EXPECT_EQ(text(m.read_fd_append(9, 10, buffer).error()), "permission denied");
    EXPECT_EQ(m.read_fd_append(5, 10, buffer)->count, 1u);
    EXPECT_TRUE(m.read_fd_append(5, 10, buffer)->at_end());
    // In order: the initial x, ab, three zeros, pq from the pipe and c; the refused, blocked and
    // ended reads left no trace.
    EXPECT_EQ(buffer, Bytes("xab\0\0\0pqc", 9));
    EXPECT_EQ(file_of(5).cursor, 3u);
}

class SmallDiskTest : public IoFixture {
protected:
    SmallDiskTest() : IoFixture(MachineLimits{.cpu = 1'000'000, .memory = 1 << 26, .disk = 1000, .output = 1 << 20}) {}
};

TEST_F(SmallDiskTest, FailedFirstWriteRemovesTheFileItsOpenCreated) {
    open(5, "/tmp/new", OpenFlags::output());
    EXPECT_TRUE(file_of(5).created);
    // Even an empty file takes 256 of the 1000 bytes, so a write of 800 needs 1056 and fails.
    EXPECT_EQ(m.vfs.used(), 256u);
    EXPECT_EQ(write(5, Bytes(800, 'x')), "error: No space left on device");
    // The open had created the file and nothing was written yet, so the failure undoes the
    // creation and gives its 256 bytes back.
    EXPECT_EQ(contents("/tmp/new"), "<none>");
    EXPECT_EQ(m.vfs.used(), 0u);
}

TEST_F(SmallDiskTest, FailedWriteNeverRemovesAFileHoldingData) {
    struct Case {
        const char* name;
        bool other_writes;  // another description fills the file first, then goes away
    };
    const Case cases[] = {
        {"written by another open", true},
        {"still open elsewhere, empty", false},
    };
    for (const auto& c : cases) {
        open(5, "/tmp/new", OpenFlags::output());
        // Opens the file that descriptor 5 has just created, so a failure on 5 now concerns a file
        // others may rely on.
        open(6, "/tmp/new", OpenFlags{.write = true});
        if (c.other_writes) {
            EXPECT_EQ(write(6, "data"), "4");
            // With the second description gone, only the data it wrote keeps the file from being
            // removed.
            ASSERT_TRUE(m.states.active_mut().descriptors.close(6, m.open_descriptions));
        }
        EXPECT_EQ(write(5, Bytes(800, 'x')), "error: No space left on device") << c.name;
        EXPECT_EQ(contents("/tmp/new"), c.other_writes ? "data" : "") << c.name;
        // Clears the path so that the open in the next round creates the file anew.
        ASSERT_TRUE(m.vfs.remove_file("/", "/tmp/new"));
    }
    // The same open after a successful write: the failure leaves the file as it was.
    open(5, "/tmp/later", OpenFlags::output());
    EXPECT_EQ(write(5, "ok"), "2");
    // The write is refused whole: no part of the 800 bytes reaches the file, and the earlier "ok"
    // stays.
    EXPECT_EQ(write(5, Bytes(800, 'x')), "error: No space left on device");
    EXPECT_EQ(contents("/tmp/later"), "ok");
}

}  // namespace
}  // namespace tw
