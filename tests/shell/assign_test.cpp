/*
 * Checks shell variable assignment, mostly by driving run_assignments and apply_prefix_assignments
 * on a Machine and reading the result back through the variable and array lookups. The fixture
 * tests keep one Machine for a whole test, so each command sees the variables, arrays, read-only
 * marks and pending error left by those before it. The last test builds its own machines instead
 * and compares the metered cost and the outcome of two spellings of one assignment.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kernel/machine.h"
#include "shell/assign.h"
#include "shell/ast.h"
#include "shell/expand.h"
#include "shell/variables.h"

namespace tw {
namespace {

constexpr MachineLimits kLimits{.cpu = 1'000'000, .memory = 1 << 26, .disk = 1 << 26, .output = 1 << 20};

using Texts = std::vector<std::string>;

class AssignTest : public ::testing::Test {
protected:
    Machine m = Machine::build(kLimits);
    // Looked up on each call instead of being kept as a reference, so it follows whichever process
    // state is active at that moment.
    ProcessState& st() { return m.states.active_mut(); }

    // Splits at the first '=': "x+=2" becomes the name "x+" and the value "2", and a later '=' as
    // in "a=(x [5]=y z)" stays in the value. The text must contain an '='; without one, npos + 1
    // wraps to 0 and the whole text would serve as both name and value.
    void run(std::string_view text) {
        std::size_t eq = text.find('=');
        run_assignments(m, text.substr(0, eq), text.substr(eq + 1));
    }
    // "index=value" pairs of an array, in order.
    Texts elements(std::string_view name) {
        Texts out;
        // Keys and values are paired by position, so both calls must describe the same unchanged
        // array; no assignment may come between them.
        auto keys = array_keys(st(), name);
        auto values = array_values(st(), name);
        for (std::size_t i = 0; i < keys.size(); ++i) out.push_back(keys[i] + "=" + values[i]);
        return out;
    }
    // An empty string stands both for no error and for an error without a message. The error stays
    // pending until a test resets it.
    std::string pending() {
        auto& e = st().pending_error;
        return e && e->message ? *e->message : std::string();
    }
};

TEST_F(AssignTest, ScalarsAndAppending) {
    run("x=1");
    run("x+=2");
    EXPECT_EQ(lookup_parameter(st(), "x"), "12");
    // Appending to an unset name acts as a plain assignment.
    run("y+=new");
    EXPECT_EQ(lookup_parameter(st(), "y"), "new");
    run("a=(p)");
    // A scalar appended to an array goes to element 0, here "p" followed by "q", and adds no
    // element.
    run("a+=q");
    EXPECT_EQ(elements("a"), Texts{"0=pq"});
    // Values are not split, not globbed and not brace-expanded; tilde works after = and :.
    st().positional_params = {"1", "2"};
    // $@ joins the two parameters with one space. The quotes are removed, but the two spaces
    // inside them survive because the value is not split.
    run("v=$@ * {a,b} \"q  r\"");
    EXPECT_EQ(lookup_parameter(st(), "v"), "1 2 * {a,b} q  r");
    run("p=~/bin:~/x");
    EXPECT_EQ(lookup_parameter(st(), "p"), "/root/bin:/root/x");
    // PWD is only a variable to an assignment: the working directory stays.
    run("PWD=/tmp");
    EXPECT_EQ(st().cwd, "/");
    EXPECT_EQ(lookup_parameter(st(), "PWD"), "/tmp");
}

TEST_F(AssignTest, ElementsWithArithmeticSubscripts) {
    run("a[2]=z");
    EXPECT_EQ(elements("a"), Texts{"2=z"});
    // Without the removal, element 2 would still be there and the next comparison would see two
    // elements.
    remove_array(st(), "a");
    // i is unset here and counts as 0 in arithmetic, so the write goes to element 0.
    run("a[i]=z");
    EXPECT_EQ(elements("a"), Texts{"0=z"});
    remove_array(st(), "a");
    run("i=3");
    // With i=3, both $i and the bare i select element 3 and i+1 selects element 4. The last append
    // then turns element 3 from "z" into "z!".
    run("a[$i]=z");
    run("a[i+1]=w");
    run("a[i]+=!");
    EXPECT_EQ(elements("a"), (Texts{"3=z!", "4=w"}));
    run("b=(1 2 3)");
    // A negative subscript counts back from the end: with indices 0 to 2, -1 is index 2.
    run("b[-1]=z");
    EXPECT_EQ(elements("b"), (Texts{"0=1", "1=2", "2=z"}));
    // An unset array has no end to count back from. The write is refused, and it must not leave an
    // empty array named c behind.
    run("c[-1]=z");
    EXPECT_EQ(pending(), "tarnwick: c[-1]: bad array subscript\n");
    EXPECT_FALSE(is_array(st(), "c"));
}

TEST_F(AssignTest, Lists) {
    struct Case {
        const char* value;
        Texts elements;
    };
    // A word without a subscript takes the index after the previous word's, not after the highest:
    // in ([5]=y [2]=x z), z gets 3. The result is still listed by index. u and e are unset, so
    // unquoted they produce no element, while '' produces an empty one.
    const Case cases[] = {
        {"(x y z)", {"0=x", "1=y", "2=z"}},
        {"(x [5]=y z)", {"0=x", "5=y", "6=z"}},
        {"([5]=y [2]=x z)", {"2=x", "3=z", "5=y"}},
        {"()", {}},
        {"(\"p q\" r)", {"0=p q", "1=r"}},
        {"( a\n  # a comment\n  b )", {"0=a", "1=b"}},
        {"($u '' $e)", {"0="}},
        {"({1..3})", {"0=1", "1=2", "2=3"}},
        {"([1+1]=two)", {"2=two"}},
    };
    for (const auto& c : cases) {
        // The array is deliberately left in place between cases, so each list must replace all of
        // it; () has to empty an array that held three elements.
        run(std::string("a=") + c.value);
        EXPECT_EQ(elements("a"), c.elements) << c.value;
    }
    run("a=(x [5]=y z)");
    // An appended list continues after the highest index, so w lands at 7 and the gap from 1 to 4
    // stays.
    run("a+=(w)");
    EXPECT_EQ(elements("a"), (Texts{"0=x", "5=y", "6=z", "7=w"}));
    // Appending a list to a scalar keeps the scalar as element 0.
    run("s=5");
    run("s+=(q)");
    EXPECT_EQ(elements("s"), (Texts{"0=5", "1=q"}));
}

// A list is expanded in full before it replaces the array, so it can read the old contents.
TEST_F(AssignTest, ListsReadTheArrayTheyReplace) {
    struct Case {
        const char* before;
        const char* assignment;
        Texts elements;
    };
    // In the third case ${#a[@]} still counts three old elements. In the last, ${a[1]} is the old
    // q, stored at 5, and $a is the old element 0, p, which takes the next index, 6.
    const Case cases[] = {
        {"a=(x y)", "a=(\"${a[@]}\" z)", {"0=x", "1=y", "2=z"}},
        {"a=(p q r)", "a=(\"${a[@]:1}\")", {"0=q", "1=r"}},
        {"a=(3 1 2)", "a=(${a[@]} ${#a[@]})", {"0=3", "1=1", "2=2", "3=3"}},
        {"a=foo", "a=($a bar)", {"0=foo", "1=bar"}},
        {"a=(p q)", "a=([5]=${a[1]} $a)", {"5=q", "6=p"}},
    };
    for (const auto& c : cases) {
        // Both forms are cleared because one case starts from a scalar and the others from an
        // array, and a leftover of either would be read by the next case.
        remove_array(st(), "a");
        remove_variable(st(), "a");
        run(c.before);
        run(c.assignment);
        EXPECT_EQ(elements("a"), c.elements) << c.before << "; " << c.assignment;
    }
    // The array has to be associative beforehand, so that k and j are taken as key text and not as
    // arithmetic.
    store_array(st(), "m", ShellArray{ShellArray::Associative{}});
    run("m=([k]=v)");
    // j receives v, the value m[k] had before this list, although the same list sets k to w.
    run("m=([j]=${m[k]} [k]=w)");
    EXPECT_EQ(elements("m"), (Texts{"j=v", "k=w"}));
}

TEST_F(AssignTest, ListsMatchFilesAndSplitFields) {
    // b.txt is written before a.txt, so the expected order shows that matches are sorted by name
    // and not by creation.
    ASSERT_TRUE(m.vfs.write_file("/tmp/b.txt", "", 0644).has_value());
    ASSERT_TRUE(m.vfs.write_file("/tmp/a.txt", "", 0644).has_value());
    st().cwd = "/tmp";
    run("v='1 2'");
    run("a=(*.txt $v \"$v\")");
    EXPECT_EQ(elements("a"), (Texts{"0=a.txt", "1=b.txt", "2=1", "3=2", "4=1 2"}));
}

TEST_F(AssignTest, AssociativeArrays) {
    store_array(st(), "m", ShellArray{ShellArray::Associative{}});
    run("k=key");
    // The subscript [$k] is expanded, giving the key "key". Elements are then compared in key
    // order, not in the order written.
    run("m=([k]=v [j]=w [$k]=\"x y\")");
    EXPECT_EQ(elements("m"), (Texts{"j=w", "k=v", "key=x y"}));
    // The blank belongs to the subscript: "a b" is one key.
    run("m[a b]=c");
    EXPECT_EQ(lookup_parameter_for_expansion(m, "m[a b]"), "c");
    // Words without [key]= are keys and values in turn; a last key alone gets the empty value.
    run("m=(x)");
    EXPECT_EQ(elements("m"), Texts{"x="});
    // Pairs and subscripted words can be mixed: k1 takes v1, k2 takes "v 2", and [a]=b stands
    // alone without taking part in the pairing.
    run("m=(k1 v1 k2 \"v 2\" [a]=b)");
    EXPECT_EQ(elements("m"), (Texts{"a=b", "k1=v1", "k2=v 2"}));
    EXPECT_TRUE(is_associative_array(st(), "m"));
}

TEST_F(AssignTest, ReadOnlyNamesAreRefusedWithoutEndingTheShell) {
    run("r=0");
    // The mark is set after the first assignment, since r could not be given its value once it is
    // read-only.
    st().readonly_names.insert("r");
    run("r=1");
    EXPECT_EQ(pending(), "tarnwick: r: readonly variable\n");
    EXPECT_FALSE(st().pending_error->fatal);
    EXPECT_EQ(lookup_parameter(st(), "r"), "0");
    // Neither an element nor a list may replace the read-only scalar with an array.
    run("r[1]=1");
    run("r=(1)");
    EXPECT_FALSE(is_array(st(), "r"));
}

TEST(ArrayAssignmentWord, Recognition) {
    for (const char* yes : {"a[1]=x", "a=(x)", "a+=(x)", "a= (x)", "a[i+1]+=y"}) EXPECT_TRUE(is_array_assignment_word(yes)) << yes;
    // These fail for different reasons: no subscript or list, an invalid or empty name, text
    // between the subscript and the '=', or no '=' at all.
    for (const char* no : {"a=x", "1a=(x)", "=(x)", "a[1]b=x", "a", "a-b=(x)"})
        EXPECT_FALSE(is_array_assignment_word(no)) << no;
}

TEST_F(AssignTest, PrefixAssignmentsAreExportedAndRestored) {
    run("x=5");
    // A trailing '+' on the name marks an append, the same form that run() passes on.
    std::vector<Assignment> prefix{{"x", "1"}, {"y", "$x"}, {"z+", "-more"}};
    run("z=base");
    RestoreList saved = apply_prefix_assignments(m, prefix);
    // Values are expanded before any is assigned: y sees the old x.
    EXPECT_EQ(lookup_parameter(st(), "x"), "1");
    EXPECT_EQ(lookup_parameter(st(), "y"), "5");
    EXPECT_EQ(lookup_parameter(st(), "z"), "base-more");
    auto env = st().environment_snapshot();
    EXPECT_EQ(env["x"], "1");
    EXPECT_EQ(env["y"], "5");
    // y has an entry too, although it had no earlier value; restoring must unset it and not leave
    // it empty.
    ASSERT_EQ(saved.size(), 3u);
    restore_variables(st(), saved);
    EXPECT_EQ(lookup_parameter(st(), "x"), "5");
    EXPECT_FALSE(lookup_parameter(st(), "y"));
    EXPECT_EQ(lookup_parameter(st(), "z"), "base");
    // Names that were not exported lose the mark again: a later y=3 is not exported.
    EXPECT_FALSE(st().exported_names.contains("y"));
    EXPECT_FALSE(st().exported_names.contains("x"));

    std::vector<Assignment> pwd{{"PWD", "/tmp"}};
    restore_variables(st(), apply_prefix_assignments(m, pwd));
    EXPECT_EQ(st().cwd, "/");
}

TEST_F(AssignTest, PrefixAssignmentFailuresRestoreAtOnce) {
    run("r=0");
    st().readonly_names.insert("r");
    // The refused name stands in the middle, so the assignment before it must be undone and the
    // one after it must not take effect.
    std::vector<Assignment> prefix{{"x", "1"}, {"r", "2"}, {"w", "3"}};
    // An empty list here reports failure: the variables are already back, and the caller has
    // nothing to restore.
    EXPECT_TRUE(apply_prefix_assignments(m, prefix).empty());
    EXPECT_EQ(pending(), "tarnwick: r: readonly variable\n");
    EXPECT_FALSE(lookup_parameter(st(), "x"));
    EXPECT_FALSE(lookup_parameter(st(), "w"));

    // Cleared so that the next check cannot match the message left by the first failure.
    st().pending_error.reset();
    // u is unset, so ${u:?no} fails during expansion, which must leave x unset as well.
    std::vector<Assignment> failing{{"x", "1"}, {"y", "${u:?no}"}};
    EXPECT_TRUE(apply_prefix_assignments(m, failing).empty());
    EXPECT_EQ(pending(), "tarnwick: no\n");
    EXPECT_FALSE(lookup_parameter(st(), "x"));
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// A variable grown from its own value is charged, and ends, exactly as one grown from another
// variable holding the same text, with any CPU allowance that stops it part way.
TEST(OwnValueAssignment, ChargesAndResultsMatchACopyFromAnotherVariable) {
    // Both forms are assigned to s; own reads s itself where other reads t, which holds the same
    // text.
    struct Case {
        std::string_view own, other;
    };
    const Case cases[] = {
        {"\"$s$x\"", "\"$t$x\""},       {"$s$x", "$t$x"},           {"\"${s}x\"", "\"${t}x\""},
        {"${s}$x-$s", "${t}$x-$s"},     {"\"$s$@\"", "\"$t$@\""},   {"\"$s\"", "\"$t\""},
        {"\"${s}${nope}\"", "\"${t}${nope}\""},
    };
    const std::string value(6000, 'v');
    for (const auto& c : cases) {
        // 0 keeps the limit of kLimits. The others are allowances counted from the end of
        // start-up; 6010, 12050 and 18100 lie just past one, two and three times the 6000
        // characters of the value.
        for (std::uint64_t cpu : {0ULL, 200ULL, 6010ULL, 12050ULL, 18100ULL, 30000ULL}) {
            std::vector<std::string> outcomes;
            for (std::string_view form : {c.own, c.other}) {
                // Building a machine uses CPU itself. A throwaway machine measures that amount, so
                // that the allowance covers what follows the build.
                const std::uint64_t boot = Machine::build(kLimits).meter.cpu_used();
                MachineLimits limits = kLimits;
                if (cpu) limits.cpu = boot + cpu;
                Machine m = Machine::build(limits);
                ProcessState& st = m.states.active_mut();
                st.store_variable("s", value);
                st.store_variable("t", value);
                st.store_variable("x", "a b");
                st.positional_params = {"1", "2"};
                // Makes the unset ${nope} an error, so the failing path is compared too.
                st.options.nounset = true;
                // Taken after the variables are stored, so the difference covers the assignment
                // alone.
                const std::uint64_t before = m.meter.cpu_used();
                run_assignments(m, "s", form);
                const auto& e = st.pending_error;
                // A refused read of ${t} names t where the other names s.
                std::string error = e && e->message ? *e->message : "";
                if (error == "tarnwick: t: unbound variable\n") error = "tarnwick: s: unbound variable\n";
                // Everything observable goes into one string, so a single comparison covers the
                // length of s, CPU, current and peak memory, variable size, error and whether the
                // machine was stopped. For "$s$x" without a CPU limit the length is 6000 + 3 =
                // 6003.
                outcomes.push_back(fmt::format("{} {} {} {} {} {} {}", lookup_parameter(st, "s").value_or("-").size(),
                                               m.meter.cpu_used() - before, m.meter.memory_current(),
                                               m.meter.memory_peak(), st.variables_size,
                                               error, m.meter.stop_reason().has_value()));
            }
            EXPECT_EQ(outcomes[0], outcomes[1]) << c.own << " with cpu " << cpu;
        }
    }
}

}  // namespace
}  // namespace tw
