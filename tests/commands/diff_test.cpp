// diff: statuses, the two output forms, white-space modes, line ends, and tree comparison.
#include <string>

#include "commands/diff/diff_commands.h"
#include "commands/diff/line_diff.h"
#include "case_fixture.h"

namespace tw::command_test {
namespace {

// Each call builds a fresh machine, so nothing carries over; the relative names l and r are what
// the headers show.
Ran diff_of(const std::string& left, const std::string& right, const std::string& options = "") {
    Machine m = fresh_machine();
    put_file(m, "/tmp/l", left);
    put_file(m, "/tmp/r", right);
    return run_in(m, "diff " + options + " l r");
}

TEST(Diff, NormalAndUnifiedForms) {
    Ran normal = diff_of("a\nb\nc\n", "a\nx\nc\n");
    EXPECT_EQ(normal.status, 1);
    EXPECT_EQ(normal.out, "< b\n> x\n");
    Ran unified = diff_of("a\nb\nc\n", "a\nx\nc\n", "-u");
    EXPECT_EQ(unified.status, 1);
    EXPECT_EQ(unified.out, "--- l\n+++ r\n@@ -1,3 +1,3 @@\n a\n-b\n+x\n c\n");
    // An empty side has the range 0,0, and a count of one is still written out, as in +1,1.
    EXPECT_EQ(diff_of("", "x\n", "-u").out, "--- l\n+++ r\n@@ -0,0 +1,1 @@\n+x\n");
    Ran same = diff_of("a\n", "a\n");
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.out, "");
}

TEST(Diff, LineEndsAndMissingFinalNewlineAreDifferences) {
    // The text is equal and just the final newline differs, so the line counts as replaced and the
    // marker follows the side that lacks the newline.
    Ran nonl = diff_of("a\n", "a", "-u");
    EXPECT_EQ(nonl.status, 1);
    EXPECT_EQ(nonl.out, "--- l\n+++ r\n@@ -1,1 +1,1 @@\n-a\n+a\n\\ No newline at end of file\n");
    EXPECT_EQ(diff_of("a\nb", "a\nc").out, "< b\n\\ No newline at end of file\n> c\n\\ No newline at end of file\n");
    Ran crlf = diff_of("a\r\nb\r\n", "a\nb\n", "-u");
    EXPECT_EQ(crlf.status, 1);
    EXPECT_EQ(crlf.out, "--- l\n+++ r\n@@ -1,2 +1,2 @@\n-a\r\n-b\r\n+a\n+b\n");
    // Unchanged last lines without a newline are context with the marker.
    EXPECT_EQ(diff_of("x\nz", "y\nz", "-u").out,
              "--- l\n+++ r\n@@ -1,2 +1,2 @@\n-x\n+y\n z\n\\ No newline at end of file\n");
    // Under the white-space modes the CR and the final newline are not differences.
    EXPECT_EQ(diff_of("a\r\nb\r\n", "a\nb", "-b").status, 0);
    EXPECT_EQ(diff_of("a\r\n", "a\n", "-w").status, 0);
}

TEST(Diff, WhiteSpaceModes) {
    // -b shrinks a run of white space to one space and drops it at both ends, so both lines become
    // "a b". It does not make ab equal to a b in the next check, since ab has no space to shrink.
    EXPECT_EQ(diff_of("a  b\n", " a b \n", "-b").status, 0);
    EXPECT_EQ(diff_of("ab\n", "a b\n", "-b").status, 1);
    Ran w = diff_of("ab\nq\n", "a b\nr\n", "-uw");
    EXPECT_EQ(w.status, 1);
    // Lines that are equal under -w are printed as context with the left file's text, here ab and
    // not a b.
    EXPECT_EQ(w.out, "--- l\n+++ r\n@@ -1,2 +1,2 @@\n ab\n-q\n+r\n");
    // The no-break space U+00A0 counts as white space too, so the three characters between a and b
    // form one run.
    EXPECT_EQ(diff_normalize_line("\t a \u00a0 b  ", WhitespaceMode::Change), "a b");
    EXPECT_EQ(diff_normalize_line("\t a \u00a0 b  ", WhitespaceMode::All), "ab");
}

TEST(Diff, OptionsAndOperands) {
    struct Case {
        std::string args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"-U3 l r", 2, "diff: unsupported option '-U3'\n"},
        {"--unified=3 l r", 2, "diff: unsupported option '--unified=3'\n"},
        {"- r", 1, ""},  // "-" is the standard input
        {"l", 2, "diff: missing operand\n"},
        {"-- -q l r", 1, ""},
        {"-Nrq l r", 1, ""},
        {"l missing", 2, "diff: missing: No such file or directory: missing\n"},
        {". r", 2, "diff: directory comparison requires -r\n"},
    };
    for (const Case& c : cases) {
        Machine m = fresh_machine();
        put_file(m, "/tmp/l", "a\n");
        put_file(m, "/tmp/r", "b\n");
        Ran r = run_in(m, "diff " + c.args + " </dev/null");
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
    Machine m = fresh_machine();
    put_file(m, "/tmp/r", "x\n");
    Ran n = run_in(m, "diff -N missing r");
    EXPECT_EQ(n.status, 1);
    EXPECT_EQ(n.out, "> x\n");
    EXPECT_EQ(run_in(m, "diff -q missing2 r").status, 2);
}

TEST(Diff, TableLimit) {
    std::string a, b;
    // Each file gets 999 lines, which needs a table of 1000 by 1000 cells and is accepted. One
    // more line on each side makes 1001 by 1001, or 1,002,001, and is refused.
    for (int i = 0; i < 999; ++i) {
        a += std::to_string(i) + "\n";
        b += std::to_string(i + 1) + "\n";
    }
    EXPECT_EQ(diff_of(a, b).status, 1);
    Ran big = diff_of(a + "x\n", b + "y\n");
    EXPECT_EQ(big.status, 2);
    EXPECT_EQ(big.err, "diff: inputs are too large for line comparison\n");
    // A large equal prefix still costs its whole table.
    EXPECT_EQ(diff_of(a + "x\n", a + "y\n").status, 2);
    // Files too large for the table are still equal, or reported as differing, under the options.
    std::string spaced, unspaced;
    for (int i = 0; i < 5000; ++i) {
        spaced += "a  " + std::to_string(i) + " \r\n";
        unspaced += "a " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(diff_of(spaced, unspaced, "-b").status, 0);
    EXPECT_EQ(diff_of(spaced, unspaced + "x\n", "-b").status, 2);
    EXPECT_EQ(diff_of(spaced, unspaced, "-q").out, "Files l and r differ\n");
    // The final newline alone is no difference under -w, but it is one in the next check, which
    // then needs the table and ends with 2.
    EXPECT_EQ(diff_of(spaced + "x", spaced + "x\n", "-w").status, 0);
    EXPECT_EQ(diff_of(spaced + "x", spaced + "x\n").status, 2);
}

TEST(Diff, Trees) {
    Machine m = fresh_machine();
    put_file(m, "/tmp/l/x", "a\n");
    put_file(m, "/tmp/r/x", "b\n");
    put_file(m, "/tmp/l/sub/s", "s\n");
    put_file(m, "/tmp/r/sub/s", "s\n");
    put_file(m, "/tmp/r/sub/t", "t\n");
    put_file(m, "/tmp/r/new/n", "n\n");
    put_file(m, "/tmp/r/new-file", "n\n");
    put_file(m, "/tmp/r/k", "k\n");
    ASSERT_TRUE(m.vfs.create_dir_all("/", "/tmp/l/k").has_value());
    // Mismatched kinds and one-sided names come first, those from r/sub included, and the
    // differing content of x comes last. The trailing slash of l/ must not show up as l//k.
    Ran r = run_in(m, "diff -r l/ r");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "File l/k is a directory while file r/k is a regular file\n"
              "Only in r: new\n"
              "Only in r: new-file\n"
              "Only in r/sub: t\n"
              "< a\n> b\n");
    Ran q = run_in(m, "diff -rq l r");
    // rfind takes the text from the last "Files" to the end, so this also proves that nothing is
    // printed after that line.
    EXPECT_EQ(q.out.substr(q.out.rfind("Files")), "Files l/x and r/x differ\n");
    Ran n = run_in(m, "diff -rN l r");
    EXPECT_NE(n.out.find("> t\n"), std::string::npos);
    // -N compares the one-sided file t with an empty one, but a one-sided directory is still just
    // named.
    EXPECT_NE(n.out.find("Only in r: new\n"), std::string::npos);
    EXPECT_EQ(run_in(m, "diff -r l nowhere").status, 2);
}

TEST(LineDiff, ScriptCoversBothSidesAndRemovesBeforeAdding) {
    const std::vector<std::string> a{"a", "b", "c"};
    const std::vector<std::string> b{"a", "x", "c", "d"};
    const std::vector<DiffEdit> script = line_diff(a, b);
    // Each edit holds its kind and a position in a and in b. After the delete the position in a
    // moves to 2 while the one in b stays at 1, so x is inserted at 2, 1. The last insert has 3
    // for a, which is its size, because a is used up.
    const std::vector<DiffEdit> expected{{DiffOpKind::Equal, 0, 0}, {DiffOpKind::Delete, 1, 1},
                                         {DiffOpKind::Insert, 2, 1}, {DiffOpKind::Equal, 2, 2},
                                         {DiffOpKind::Insert, 3, 3}};
    EXPECT_EQ(script, expected);
    // The table has one extra row and one extra column: 1001 * 1001.
    EXPECT_EQ(line_diff_cells(1000, 1000), 1'002'001u);
}

}  // namespace
}  // namespace tw::command_test
