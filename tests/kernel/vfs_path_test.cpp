/*
 * Checks the path helpers on text alone: bringing a path to its normal absolute form, joining it
 * to a base, and splitting off the last component. Tables pair inputs with expected output, and
 * each row also holds a faster variant to the same answer. For joins that variant returns a view
 * and takes a buffer from the caller, so the buffer has to outlive the view.
 */
#include <gtest/gtest.h>

#include "kernel/vfs_path.h"

namespace tw {
namespace {

TEST(VfsPath, NormalizeTable) {
    struct Case { std::string_view in, out; };
    const Case cases[] = {
        {"", "/"},          {"/", "/"},           {"//", "/"},         {"/./", "/"},
        {"/..", "/"},       {"/../../x", "/x"},   {"a//b/./c/..", "/a/b"}, {"a", "/a"},
        {"/a/b/", "/a/b"},  {"/a/./b/.", "/a/b"}, {"/a/../..", "/"},   {"/a/..b/.c", "/a/..b/.c"},
        {"/a/...", "/a/..."}, {"///a///b", "/a/b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_normalize(c.in), c.out) << "input '" << c.in << "'";
        // The fast check agrees with the full algorithm.
        EXPECT_EQ(path_is_normal(c.in), path_normalize(c.in) == c.in) << "input '" << c.in << "'";
        // Normalizing must be stable: its own output has to pass the fast check.
        EXPECT_TRUE(path_is_normal(path_normalize(c.in)));
    }
}

TEST(VfsPath, JoinTable) {
    struct Case { std::string_view base, path, out; };
    const Case cases[] = {
        {"/w", "", "/w"},           {"/w", "/x/../y", "/y"}, {"/", "a", "/a"},
        {"/w", "../..", "/"},       {"/w/", "x", "/w/x"},    {"w/./v", "../x", "/w/x"},
        {"/w", "./x/", "/w/x"},     {"/w/v", "..", "/w"},    {"", "x", "/x"},
        {"/w", "//x", "/x"},        {"/w", "/x/y", "/x/y"},  {"/w", "/", "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_join_normalize(c.base, c.path), c.out) << "base '" << c.base << "' path '" << c.path << "'";
        // The view is the same text, and is the path itself, not a copy, when that is absolute and normal.
        std::string buffer;
        const std::string_view view = path_join_normal_view(c.base, c.path, buffer);
        EXPECT_EQ(view, c.out) << "base '" << c.base << "' path '" << c.path << "'";
        // Comparing addresses tells reuse from copying: "/x/y" comes back as the same characters,
        // while "//x" has to be rebuilt as "/x".
        EXPECT_EQ(view.data() == c.path.data(), c.path.starts_with('/') && path_is_normal(c.path)) << c.path;
    }
}

TEST(VfsPath, ParentAndName) {
    EXPECT_EQ(vfs_parent_path("/a"), std::optional<std::string_view>("/"));
    EXPECT_EQ(vfs_parent_path("/a/b"), std::optional<std::string_view>("/a"));
    // A relative path keeps a relative parent, and one without a slash has none.
    EXPECT_EQ(vfs_parent_path("a/b"), std::optional<std::string_view>("a"));
    EXPECT_EQ(vfs_parent_path("/"), std::nullopt);
    EXPECT_EQ(vfs_parent_path("a"), std::nullopt);

    EXPECT_EQ(vfs_file_name("/"), "/");
    EXPECT_EQ(vfs_file_name("/a/b"), "b");
    EXPECT_EQ(vfs_file_name("/a"), "a");
    EXPECT_EQ(vfs_file_name("a"), "a");

    // The result is the index of the last slash, here 2, and nothing without a slash.
    EXPECT_EQ(vfs_split_path("/a/bc"), std::optional<std::size_t>(2));
    EXPECT_EQ(vfs_split_path("abc"), std::nullopt);
}

}  // namespace
}  // namespace tw
