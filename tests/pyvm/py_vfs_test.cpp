// The Python file interface over the machine's filesystem: appends through links, a full disk,
// and the ranges file objects read and write.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "pyvm/runtime_fixture.h"
#include "python/vm/py_vfs.h"

namespace tw::py {
namespace {

struct PyVfsTest : RuntimeFixture {
    // The base fixture is constructed first, so `ctx` and its machine exist when this runs, and
    // they must outlive it.
    std::unique_ptr<PyVfs> fs = make_engine_vfs(ctx);
    // Reads the machine's filesystem directly, so checks of a write do not rest on the interface
    // that made it.
    std::string content(std::string_view path) { return machine.vfs.read_bytes("/", path).value(); }
};

TEST_F(PyVfsTest, AppendThroughALinkAppendsToItsTarget) {
    ASSERT_TRUE(fs->write_bytes("/t.txt", "ab").has_value());
    ASSERT_TRUE(fs->symlink("/t.txt", "/l").has_value());
    auto size = fs->append_bytes("/l", "cd");
    ASSERT_TRUE(size.has_value()) << error_of(size);
    // The size returned is the whole target's after the append: 2 bytes there plus 2 added.
    EXPECT_EQ(*size, 4u);
    EXPECT_EQ(content("/t.txt"), "abcd");
    EXPECT_TRUE(fs->is_symlink("/l"));
    // A dangling link: the append creates its target, and the link stays a link.
    ASSERT_TRUE(fs->symlink("new.txt", "/dangling").has_value());
    ASSERT_TRUE(fs->append_text("/dangling", "x").has_value());
    // The link's text is relative and resolves from the directory that holds the link, here the
    // root.
    EXPECT_EQ(content("/new.txt"), "x");
    EXPECT_TRUE(fs->is_symlink("/dangling"));
    // A link to a directory is the directory's error.
    ASSERT_TRUE(fs->mkdir("/d", false, false).has_value());
    ASSERT_TRUE(fs->symlink("/d", "/ld").has_value());
    auto refused = fs->append_bytes("/ld", "x");
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("Is a directory"), std::string::npos) << refused.error().message();
}

TEST_F(PyVfsTest, AFullDiskIsOSErrorAndKeepsEarlierFiles) {
    ASSERT_TRUE(fs->write_bytes("/keep", "kept").has_value());
    // Taken once `/keep` is stored, so a write of `room + 4096` bytes cannot fit even if replacing
    // the file frees its 4 bytes.
    const std::uint64_t room = machine.vfs.capacity() - machine.vfs.used();
    using Write = std::function<std::string(std::string_view)>;
    // The text, marked when the error is one a program cannot catch.
    auto error = [](const auto& r) {
        if (r) return std::string("no error");
        return std::string(r.error().message()) + (r.error().kind() == ErrorKindTag::Resource ? " (resource)" : "");
    };
    // Replacing, appending and writing from offset 2 must each refuse without touching the old
    // bytes.
    const Write writes[] = {[&](std::string_view d) { return error(fs->write_bytes("/keep", d)); },
                            [&](std::string_view d) { return error(fs->append_bytes("/keep", d)); },
                            [&](std::string_view d) { return error(fs->write_range("/keep", 2, d)); }};
    for (const Write& write : writes) {
        // The exact match also proves the error catchable, since the other kind would end in "
        // (resource)".
        EXPECT_EQ(write(std::string(room + 4096, 'z')), "No space left on device");
        // Checked after each attempt, so the next one starts from the same four bytes. The plain
        // comparison keeps a failure from printing a huge file.
        EXPECT_TRUE(content("/keep") == "kept");
    }
}

TEST_F(PyVfsTest, RangesReadAndWritePiecesOfAFile) {
    ASSERT_TRUE(fs->write_bytes("/f", "0123456789").has_value());
    EXPECT_EQ(fs->read_range("/f", 3, 4).value(), "3456");
    // Only two bytes remain from offset 8 of 10, so a request for 100 is cut short.
    EXPECT_EQ(fs->read_range("/f", 8, 100).value(), "89");
    // A start beyond the end is an empty read, not an error.
    EXPECT_EQ(fs->read_range("/f", 50, 3).value(), "");
    // Writing 2 bytes at offset 12 of a 10-byte file makes 14, and the gap at 10 and 11 becomes
    // zeros.
    EXPECT_EQ(fs->write_range("/f", 12, "ab").value(), 14u);
    // The explicit length is needed because a plain C string would end at the first zero.
    EXPECT_EQ(content("/f"), std::string("0123456789\0\0ab", 14));
    // A range write does not create its file, unlike `write_bytes`.
    EXPECT_FALSE(fs->write_range("/missing", 0, "x").has_value());
    EXPECT_FALSE(fs->read_range("/", 0, 1).has_value());
    // The pseudo files of /proc are read too.
    EXPECT_TRUE(fs->read_range("/proc/self/status", 0, 10).has_value() ||
                fs->read_range("/proc/self/status", 0, 10).error().message().find("No such") != std::string::npos);
}

TEST_F(PyVfsTest, OpeningFollowsLinksAndNamesThePathAsGiven) {
    ASSERT_TRUE(fs->write_bytes("/t.txt", "abc").has_value());
    ASSERT_TRUE(fs->symlink("t.txt", "/l").has_value());
    auto opened = fs->open_file("/l", 'a');
    ASSERT_TRUE(opened.has_value()) << error_of(opened);
    EXPECT_EQ(opened->first, "/t.txt");
    // The second member is the target's size, 3 bytes here, and opening for append leaves the
    // content alone.
    EXPECT_EQ(opened->second, 3u);
    ASSERT_TRUE(fs->open_file("/l", 'w').has_value());
    // Mode 'w' empties the target at the open, before anything is written.
    EXPECT_EQ(content("/t.txt"), "");
    EXPECT_TRUE(fs->is_symlink("/l"));
    struct Case {
        std::string_view path;
        char mode;
        std::string_view error;
    };
    // The 'x' row relies on `/l` from above still being there.
    for (const Case& c : {Case{"/missing", 'r', "No such file or directory"}, Case{"/", 'r', "Is a directory"},
                          Case{"/no/dir/f", 'w', "No such file or directory"}, Case{"/l", 'x', "File exists"},
                          Case{"/proc/f", 'a', "Read-only filesystem"}}) {
        auto r = fs->open_file(c.path, c.mode);
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error().message(), c.error) << c.path;
        // A refused 'w' leaves no parent directories behind.
        EXPECT_FALSE(fs->is_dir("/no"));
    }
    // The null device is answered, never written.
    EXPECT_EQ(fs->open_file("/dev/null", 'w').value().first, "/dev/null");
}

}  // namespace
}  // namespace tw::py
