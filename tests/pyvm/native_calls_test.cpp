// Calls of native methods, builtin functions and builtin types without keywords take a direct
// path; with keywords they take the general one. Both give the same results and charges.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

std::string loop_over(const char* calls) {
    return fmt::format("out = []\nfor i in range(200):\n    out.append(({}))\nprint(out[-1], len(out))\n", calls);
}

TEST(NativeCalls, PositionalCallsChargeAsTheirKeywordForms) {
    ProgramRun direct = run_program(loop_over(
        "int(str(i), 10), ('é' * (i % 5)).encode('utf-8'), 'a\\nb'.splitlines(True), b'xy'.decode('utf-8'), "
        "round(i / 7, 2)"));
    ProgramRun general = run_program(loop_over(
        "int(str(i), base=10), ('é' * (i % 5)).encode(encoding='utf-8'), 'a\\nb'.splitlines(keepends=True), "
        "b'xy'.decode(encoding='utf-8'), round(i / 7, ndigits=2)"));
    EXPECT_EQ(direct.err, "");
    EXPECT_EQ(direct.out, "(199, b'\\xc3\\xa9\\xc3\\xa9\\xc3\\xa9\\xc3\\xa9', ['a\\n', 'b'], 'xy', 28.43) 200\n");
    EXPECT_EQ(general.out, direct.out);
    EXPECT_EQ(general.cpu, direct.cpu);
}

}  // namespace
}  // namespace tw::py
