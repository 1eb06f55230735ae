/*
 * Runs the wc command on a simulated machine and compares its output, status and errors with exact
 * text, so column spacing matters as much as the numbers. The scan helper count_byte is also
 * called directly, against a plain loop. Single commands go through run; tests that need files or
 * several commands keep one machine and pass it to run_in, so files written by one call are there
 * for the next.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/util/text.h"
#include "run_fixture.h"

namespace tw {
namespace {

using command_test::fresh_machine;
using command_test::run;
using command_test::run_in;

TEST(WcCommand, CountsOfStandardInput) {
    struct Case {
        const char* args;
        std::string input;
        const char* out;
    };
    // Columns come out as lines, words, bytes, characters whatever the flag order: -mc on a
    // two-byte letter prints 2, then 1. The first count has no padding, later ones are
    // right-aligned to eight places. Invalid bytes count as one character apiece.
    const Case cases[] = {
        {"", "", "0       0       0\n"},
        {"", "a b\nc", "1       3       5\n"},
        {"-l", "a\nb", "1\n"},
        {"-w", " a\t\tb \xC2\xA0 c\xE3\x80\x80" "d\n", "4\n"},
        {"-c", "\xC3\xA9", "2\n"},
        {"-m", "\xC3\xA9", "1\n"},
        {"-m", "\xff\xfe", "2\n"},
        {"-mc", "\xC3\xA9", "2       1\n"},
        {"-cl --words", "x\n", "1       1       2\n"},
        {"--bytes", "x\n", "2\n"},
        {"--li --chars", "\xC3\xA9\n", "1       2\n"},
        {"-lwcm", "12345678 x\n", "1       2      11      11\n"},
        {"-c", std::string(1234567, 'x'), "1234567\n"},
    };
    for (const Case& c : cases) {
        auto r = run(std::string("wc ") + c.args, c.input);
        EXPECT_EQ(r.status, 0) << c.args;
        EXPECT_EQ(r.out, c.out) << c.args;
    }
}

// Counts over every length around the block sizes of the scan, and runs of matches long enough
// to overflow a byte counter that is not summed in time.
TEST(WcCommand, CountByteOverAllLengths) {
    std::string text;
    // Up to index 9000 every third byte matches; beyond it all do, giving a run of 10999 matches.
    for (std::size_t i = 0; i < 20000; ++i) text += (i % 3 == 0 || i > 9000) ? '\n' : 'a';
    for (std::size_t size : {0, 1, 15, 16, 17, 63, 64, 65, 200, 8127, 8128, 8129, 8200, 16256, 20000}) {
        const std::string_view view = std::string_view(text).substr(0, size);
        std::size_t expected = 0;
        for (char c : view) expected += c == '\n';
        EXPECT_EQ(count_byte(view, '\n'), expected) << size;
        // Dropping the first byte shifts the start address, so the scan also meets an unaligned
        // beginning. Index 0 is a line feed, so a nonempty view loses one match.
        EXPECT_EQ(count_byte(view.substr(size > 0 ? 1 : 0), '\n'), expected - (size > 0 && view[0] == '\n')) << size;
    }
    EXPECT_EQ(count_byte(std::string(100000, '\xff'), '\xff'), 100000u);
}

// Lines and bytes of a piped input are counted as it arrives.
TEST(WcCommand, LinesAndBytesOfInputInPieces) {
    Machine m = fresh_machine();
    auto r = run_in(m, "i=0; while [ $i -lt 3000 ]; do echo $i; i=$((i+1)); done | wc -lc");
    // The digits of 0 to 2999 make 10 + 180 + 2700 + 8000 = 10890 bytes, and 3000 line feeds bring
    // that to 13890.
    EXPECT_EQ(r.out, "3000   13890\n");
    r = run_in(m, "head -c 100000 /dev/zero | wc -c; head -c 100000 /dev/zero | wc -l");
    EXPECT_EQ(r.out, "100000\n0\n");
}

TEST(WcCommand, OperandsAndTotal) {
    Machine m = fresh_machine();
    run_in(m, "printf 'a b c\\n' > three; printf 'x\\ny\\n' > two");
    auto r = run_in(m, "wc -l three");
    EXPECT_EQ(r.out, "1 three\n");
    r = run_in(m, "wc three missing two");
    EXPECT_EQ(r.status, 1);
    // A missing operand sets status 1 but does not stop the others, and the total adds up just the
    // files that were read: 6 + 4 = 10 bytes.
    EXPECT_EQ(r.out, "1       3       6 three\n2       2       4 two\n3       5      10 total\n");
    EXPECT_EQ(r.err, "wc: missing: No such file or directory: missing\n");
    r = run_in(m, "echo hello | wc -c two -");
    EXPECT_EQ(r.out, "4 two\n6 -\n10 total\n");
}

TEST(WcCommand, RefusesUnknownFlags) {
    auto r = run("wc -L", "abc");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "wc: unimplemented option\n");
}

}  // namespace
}  // namespace tw
