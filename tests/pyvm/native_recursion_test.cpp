// Programs that recurse through native code (a builtin or an operation calling back into Python,
// which calls it again) until the call depth's limit, run on a host thread whose stack is far
// smaller than the levels take; and containers and iterators nested far deeper than any limit,
// compared or stepped in native recursion. Each ends with a RecursionError the program catches,
// never with the host's stack overflowing.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "pyvm/program_fixture.h"
#include "small_stack.h"

namespace tw::py {
namespace {

struct Case {
    const char* name;
    const char* program;  // recurses without end when run
};

const Case kCases[] = {
    {"hash", "class R:\n    def __hash__(self): return hash(self)\nhash(R())\n"},
    {"set_name", "class D:\n    def __set_name__(self, o, n): type('X', (), {'y': D()})\n"
                 "type('X', (), {'y': D()})\n"},
    {"sort_key", "def k(x): return sorted([1, 2], key=k)\nk(0)\n"},
    {"getattr", "class R:\n    def __getattr__(self, n): return getattr(self, n)\nR().x\n"},
    {"list_compare", "class R:\n    def __eq__(self, o): return [self] == [o]\nR() == R()\n"},
    {"missing", "class D(dict):\n    def __missing__(self, k): return self[k]\nD()[1]\n"},
    // No Python frame between the levels: dict.__getitem__ asks __missing__, which is itself.
    {"native_missing", "class D(dict):\n    __missing__ = dict.__getitem__\nD()[1]\n"},
    {"format", "class R:\n    def __format__(self, s): return '{}'.format(self)\n'{}'.format(R())\n"},
    {"property", "class R:\n    @property\n    def p(self): return self.p\nR().p\n"},
};

// The program in a try statement that prints the error it expects.
std::string caught(const char* program) {
    std::string source = "try:\n";
    for (const char* p = program; *p; ++p) {
        if (p == program || p[-1] == '\n') source += "    ";
        source += *p;
    }
    return source + "except RecursionError:\n    print('RecursionError')\n";
}

// Each program, caught, run on a host thread with a 512 KiB stack (a few dozen levels at most,
// against the call depth's limit of 256): it prints the RecursionError it expects.
void expect_caught_on_small_stack(std::span<const Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun run;
        test::run_on_stack_of(512 * 1024, [&] { run = run_program(caught(c.program), 1'000'000'000); });
        EXPECT_EQ(run.status, 0) << run.err << run.message;
        EXPECT_EQ(run.out, "RecursionError\n");
    }
}

TEST(NativeRecursion, EndsInRecursionErrorOnASmallHostStack) { expect_caught_on_small_stack(kCases); }

// Built 100000 levels deep (far past what the host's stack would hold), then compared or stepped,
// on a host thread whose stack holds far fewer levels than the limit of each.
TEST(NativeRecursion, DeepNestingEndsInRecursionError) {
    const Case cases[] = {
        {"dicts", "a = {}\nb = {}\nfor i in range(100000): a, b = {1: a}, {1: b}\na == b\n"},
        {"dicts_and_lists", "a = []\nb = []\nfor i in range(50000): a, b = {1: [a]}, {1: [b]}\na != b\n"},
        {"lists", "a = []\nb = []\nfor i in range(100000): a, b = [a], [b]\na == b\n"},
        {"tuples_in_dicts", "a = b = 1\nfor i in range(100000): a, b = {1: (a,)}, {1: (b,)}\na == b\n"},
        {"zips", "it = iter([1])\nfor i in range(100000): it = zip(it)\nlist(it)\n"},
        {"enumerates", "it = iter([1])\nfor i in range(100000): it = enumerate(it)\nnext(it)\n"},
        {"maps", "it = iter([1])\nfor i in range(100000): it = map(abs, it)\nlist(it)\n"},
        {"isinstance", "t = int\nfor i in range(100000): t = (t,)\nisinstance(1, t)\n"},
        {"issubclass", "t = int\nfor i in range(100000): t = (t,)\nissubclass(bool, t)\n"},
        {"slices", "s, t = slice(1), slice(1)\nfor i in range(100000): s, t = slice(s), slice(t)\ns == t\n"},
        {"except", "t = ValueError\nfor i in range(100000): t = (t,)\ntry:\n    raise KeyError\nexcept t:\n    pass\n"},
    };
    expect_caught_on_small_stack(cases);
}

}  // namespace
}  // namespace tw::py
