#include <gtest/gtest.h>

#include "run_fixture.h"

namespace tw {
namespace {

using command_test::run;

TEST(EnvsubstCommand, ReplacesReferences) {
    struct Case {
        const char* input;
        const char* out;
    };
    const Case cases[] = {
        {"$HOME/x ${U}!", "/root/x me!"},
        {"[$NOPE] [${NOPE}]", "[] []"},
        {"cost: 5$", "cost: 5$"},
        // Only $NAME and ${NAME} with a name starting with a letter or "_" are references;
        // other dollar signs stay as written with what follows them.
        {"${}x $ y", "${}x $ y"},
        {"${U", "${U"},
        {"$1$U_x$U", "$1me"},
        {"price: $5, ${U:-d} ${1} $_U", "price: $5, ${U:-d} ${1} "},
        {"a\xff$U", "a\xEF\xBF\xBDme"},
        {"", ""},
    };
    for (const Case& c : cases) {
        auto r = run("U=me envsubst", c.input);
        EXPECT_EQ(r.status, 0) << c.input;
        EXPECT_EQ(r.out, c.out) << c.input;
    }
}

TEST(EnvsubstCommand, RefusesOperands) {
    auto r = run("envsubst '$HOME'", "$HOME");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "envsubst: unsupported operand\n");
}

}  // namespace
}  // namespace tw
