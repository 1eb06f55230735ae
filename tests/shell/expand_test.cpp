/*
 * Checks how the shell turns one word of source text into fields, calling the expansion functions
 * directly on a machine with no script run. A test prepares the shell state by assignments or by
 * writing to the state, expands a word, then compares the returned fields and the error left
 * pending in that state. Errors come back beside the result and not instead of it, so both are
 * compared. Since variables, IFS, options and pending errors live in the machine, loops over cases
 * replace it or reset the error between cases.
 */
#include <gtest/gtest.h>

#include "kernel/machine.h"
#include "shell/assign.h"
#include "shell/expand.h"
#include "shell/variables.h"

namespace tw {
namespace {

// Large enough that ordinary cases never meet a limit; the test of memory charging builds its own
// machine with a memory limit of 1. The designated initializers have to follow the order in which
// MachineLimits declares its members.
constexpr MachineLimits kLimits{.cpu = 1'000'000, .memory = 1 << 26, .disk = 1 << 26, .output = 1 << 20};

using Texts = std::vector<std::string>;

// GoogleTest constructs a new fixture object for each TEST_F, so a test begins with an unused
// machine. Within one test the state carries over from call to call unless the test replaces m or
// resets a part of it.
class ExpandTest : public ::testing::Test {
protected:
    Machine m = Machine::build(kLimits);
    // Looks the active state up anew on each call, so it stays right after a test assigns another
    // machine to m. Don't keep the reference across such an assignment.
    ProcessState& st() { return m.states.active_mut(); }

    // Runs once before each test body. A test that replaces m loses this directory and has to set
    // cwd again if its words depend on it.
    void SetUp() override { st().cwd = "/tmp"; }

    // Applies "name=value" texts as a script's assignments would.
    void assign(std::string_view text) {
        // Splits at the first '=', so later ones belong to the value: "a=(x [5]=y z)" gives the
        // name "a" and the value "(x [5]=y z)". The text must contain '=', because without one
        // npos + 1 wraps to 0 and the whole text would be passed as name and as value.
        std::size_t eq = text.find('=');
        // The value is handed over as shell source with its quotes: "x='a b'" stores a b, and
        // "a=(p q r)" makes an array. "IFS=" passes an empty value, which sets IFS to empty and
        // does not unset it.
        run_assignments(m, text.substr(0, eq), text.substr(eq + 1));
    }
    // An empty result means either that no error is pending or that the pending one has no
    // message. A test that must tell these apart looks at pending_error itself.
    std::string pending() {
        auto& e = st().pending_error;
        return e && e->message ? *e->message : std::string();
    }
};

struct ExpandCase {
    // Applied in order to the same shell, so a later text runs under the earlier ones, as in
    // "IFS=:" followed by "x=a::b".
    Texts setup;   // assignments applied first
    // Stored directly as the parameters without any parsing, so "a b" is a single parameter
    // holding a space.
    Texts params;  // positional parameters
    // Shell source once the C++ escapes are gone: "\"$u\"" is $u inside double quotes, and "\\\\"
    // is two backslashes, which expand to one.
    const char* word;
    // An empty list and a list with one empty string are different results: an unset $u unquoted
    // yields no field, while the same in double quotes yields one empty field.
    Texts fields;  // the fields of the word
};

// Each case applies its assignments and positional parameters to a fresh shell, then expands the
// word with splitting in a directory where nothing matches.
const ExpandCase kCases[] = {
    {{}, {}, "plain", {"plain"}},
    {{}, {}, "'a b'", {"a b"}},
    {{}, {}, "\"a  b\"", {"a  b"}},
    {{}, {}, "\"\"", {""}},
    {{}, {}, "''", {""}},
    {{}, {}, "$u", {}},
    {{}, {}, "\"$u\"", {""}},
    {{}, {}, "a\\ b", {"a b"}},
    {{}, {}, "\\\\", {"\\"}},
    {{}, {}, "a\"b\"'c'", {"abc"}},
    {{"x='a b'"}, {}, "$x", {"a", "b"}},
    {{"x='a b'"}, {}, "\"$x\"", {"a b"}},
    {{"x='  a   b  '"}, {}, "$x", {"a", "b"}},
    {{"x='  a   b  '"}, {}, "y${x}z", {"y", "a", "b", "z"}},
    {{}, {"1", "2"}, "x$@", {"x1", "2"}},
    {{}, {"1", "2"}, "\"x$@\"", {"x1", "2"}},
    {{}, {"1", "2"}, "x$@y", {"x1", "2y"}},
    {{}, {"a b", "c d"}, "\"$@\"", {"a b", "c d"}},
    {{}, {"a b", "c d"}, "\"x$@y\"", {"xa b", "c dy"}},
    {{}, {"a b", "c d"}, "$@", {"a", "b", "c", "d"}},
    {{}, {"a b", "c d"}, "\"$*\"", {"a b c d"}},
    {{}, {"a b", "c d"}, "$*", {"a", "b", "c", "d"}},
    {{}, {}, "\"$@\"", {}},
    {{}, {}, "\"x$@\"", {"x"}},
    {{}, {}, "\"$*\"", {""}},
    {{}, {"", ""}, "\"$@\"", {"", ""}},
    {{}, {"", "a"}, "$@", {"a"}},
    {{}, {"a b", "c"}, "\"${@}\"", {"a b", "c"}},
    {{"IFS=:"}, {"a b", "c d"}, "\"$*\"", {"a b:c d"}},
    {{"IFS="}, {"a b", "c d"}, "\"$*\"", {"a bc d"}},
    {{"IFS="}, {"a b", "c d"}, "$*", {"a b", "c d"}},
    {{"IFS=:", "x=a::b"}, {}, "$x", {"a", "", "b"}},
    {{"IFS=:", "x=:a"}, {}, "$x", {"", "a"}},
    {{"IFS=:", "x=a:"}, {}, "$x", {"a"}},
    {{"IFS=' :'", "x='a : b'"}, {}, "$x", {"a", "b"}},
    {{"IFS=' :'", "x=' :a'"}, {}, "$x", {"", "a"}},
    {{"IFS=' :'", "x='a: :b'"}, {}, "$x", {"a", "", "b"}},
    {{"IFS=': '", "x='a  ::  b'"}, {}, "$x", {"a", "", "b"}},
    {{"IFS=:"}, {"a b", "c:d"}, "$@", {"a b", "c", "d"}},
    {{"IFS=:", "x=a:b"}, {}, "\"$x\"", {"a:b"}},
    {{}, {}, "$((1+2))", {"3"}},
    {{}, {}, "$(( x + 1 ))", {"1"}},
    {{"x=3"}, {}, "$(( $x * 2 ))", {"6"}},
    {{"x=3"}, {}, "$(( ${x} + 1))", {"4"}},
    {{}, {}, "$(( \"1\" + 2 ))", {"3"}},
    {{}, {}, "$((2**10))", {"1024"}},
    {{"x='*'"}, {}, "$x", {"*"}},
    {{}, {}, "\\*.txt", {"*.txt"}},
    {{}, {}, "$", {"$"}},
    {{}, {}, "a$", {"a$"}},
    {{}, {}, "\"$\"", {"$"}},
    {{}, {}, "$/", {"$/"}},
    {{}, {"a b", "c"}, "$1x", {"a", "bx"}},
    {{}, {"a", "b"}, "$10", {"a0"}},
    {{}, {"a", "b"}, "${10}", {}},
    {{}, {}, "$'a\\tb'", {"a\tb"}},
    {{}, {}, "$'\\x41\\101\\u00e9'", {"AA\xc3\xa9"}},
    {{}, {}, "$'it\\'s'", {"it's"}},
    {{}, {}, "$\"hi there\"", {"hi there"}},
    {{}, {}, "~", {"/root"}},
    {{}, {}, "~/x", {"/root/x"}},
    {{}, {}, "~root", {"/root"}},
    {{}, {}, "~nosuch", {"~nosuch"}},
    {{}, {}, "a~", {"a~"}},
    {{}, {}, "\"~\"", {"~"}},
    {{"HOME='/a b'"}, {}, "~/x", {"/a b/x"}},
    {{"f=archive.tar.gz"}, {}, "${f#*.}", {"tar.gz"}},
    {{"f=archive.tar.gz"}, {}, "${f##*.}", {"gz"}},
    {{"f=archive.tar.gz"}, {}, "${f%.*}", {"archive.tar"}},
    {{"f=archive.tar.gz"}, {}, "${f%%.*}", {"archive"}},
    {{"f=archive.tar.gz"}, {}, "${f#x}", {"archive.tar.gz"}},
    {{"f=archive.tar.gz"}, {}, "${f#}", {"archive.tar.gz"}},
    {{"f=archive.tar.gz"}, {}, "${f/a/A}", {"Archive.tar.gz"}},
    {{"f=archive.tar.gz"}, {}, "${f//a/A}", {"Archive.tAr.gz"}},
    {{"f=archive.tar.gz"}, {}, "${f/*/X}", {"X"}},
    {{"f=archive.tar.gz"}, {}, "${f//./}", {"archivetargz"}},
    {{"f=archive.tar.gz"}, {}, "${f/#a/A}", {"Archive.tar.gz"}},
    {{"f=archive.tar.gz"}, {}, "${f/#r/A}", {"archive.tar.gz"}},
    {{"f=archive.tar.gz"}, {}, "${f/%gz/GZ}", {"archive.tar.GZ"}},
    {{"f=archive.tar.gz"}, {}, "${f/#/P}", {"Parchive.tar.gz"}},
    {{"f=archive.tar.gz"}, {}, "${f/%/S}", {"archive.tar.gzS"}},
    {{"f=archive.tar.gz"}, {}, "\"${f//[ar]/_}\"", {"__chive.t__.gz"}},
    {{"f=archive.tar.gz"}, {}, "\"${f/a/[&]}\"", {"[a]rchive.tar.gz"}},
    {{"f=archive.tar.gz"}, {}, "\"${f/a/[\\&]}\"", {"[&]rchive.tar.gz"}},
    {{"f=archive.tar.gz"}, {}, "\"${f/a/\"&\"}\"", {"&rchive.tar.gz"}},
    {{"f=archive.tar.gz"}, {}, "${f//}", {"archive.tar.gz"}},
    {{"f=/usr/lib/x.so"}, {}, "${f##*/}", {"x.so"}},
    {{"f=/usr/lib/x.so"}, {}, "${f%/*}", {"/usr/lib"}},
    {{"x='*a*b'"}, {}, "\"${x#'*'}\"", {"a*b"}},
    {{"x='*a*b'"}, {}, "${x#\"*\"}", {"a*b"}},
    {{"x='*a*b'"}, {}, "\"${x#\\*}\"", {"a*b"}},
    {{"x='*a*b'", "y='*'"}, {}, "\"${x#$y}\"", {"*a*b"}},
    {{"x='*a*b'", "y='*'"}, {}, "\"${x##$y}\"", {""}},
    {{"x='*a*b'", "y='*'"}, {}, "${x#\"$y\"}", {"a*b"}},
    {{"x='*a*b'"}, {}, "\"${x//'*'/-}\"", {"-a-b"}},
    {{"y=abc"}, {}, "\"${y/b/'&'}\"", {"a&c"}},
    {{"y=abc"}, {}, "${y/b/&&}", {"abbc"}},
    {{"y=abc"}, {}, "\"${y/b/x\\\\y}\"", {"ax\\yc"}},
    {{"y=abc"}, {}, "${y/b/'x y'}", {"ax", "yc"}},
    {{"y=abc"}, {}, "${y//?/<&>}", {"<a><b><c>"}},
    {{"y=abc"}, {}, "${y//b*/X}", {"aX"}},
    {{"y=abc"}, {}, "${y/b}", {"ac"}},
    {{"s=hello"}, {}, "${s^}", {"Hello"}},
    {{"s=hello"}, {}, "${s^^}", {"HELLO"}},
    {{"s=hello"}, {}, "${s^^[a-h]}", {"HEllo"}},
    {{"s=hello"}, {}, "${s^[l]}", {"hello"}},
    {{"s=HELLO"}, {}, "${s,}", {"hELLO"}},
    {{"s=HELLO"}, {}, "${s,,[A-H]}", {"heLLO"}},
    {{"s=hello"}, {}, "${s~~}", {"HELLO"}},
    {{"s=hello"}, {}, "${s:1}", {"ello"}},
    {{"s=hello"}, {}, "${s:1:2}", {"el"}},
    {{"s=hello"}, {}, "${s: -2}", {"lo"}},
    {{"s=hello"}, {}, "${s:(-2):1}", {"l"}},
    {{"s=hello"}, {}, "${s:1:-1}", {"ell"}},
    {{"s=hello"}, {}, "${s:-2}", {"hello"}},
    {{"s=hello"}, {}, "\"${s:10}\"", {""}},
    {{"s=hello", "i=1"}, {}, "${s:i:i+1}", {"el"}},
    {{"s=hello"}, {}, "${#s}", {"5"}},
    {{}, {}, "${#}", {"0"}},
    {{}, {"a", "b", "c"}, "${#}", {"3"}},
    {{}, {"a", "b", "c"}, "${#@}", {"3"}},
    {{}, {"a", "b", "c"}, "${#*}", {"3"}},
    {{}, {}, "${?}", {"0"}},
    {{}, {}, "${#?}", {"1"}},
    {{}, {"ab", "cd"}, "\"${@/a/X}\"", {"Xb", "cd"}},
    {{}, {"ab", "cd"}, "\"${*/a/X}\"", {"Xb cd"}},
    {{}, {"ab", "cd"}, "\"${@:1:1}\"", {"ab"}},
    {{}, {"ab", "cd"}, "\"${@: -1}\"", {"cd"}},
    {{}, {"ab", "cd"}, "${@^}", {"Ab", "Cd"}},
    {{}, {"ab", "cd"}, "\"${@#?}\"", {"b", "d"}},
    {{}, {"ab", "cd"}, "\"${@:-d}\"", {"ab", "cd"}},
    {{}, {}, "\"${@:-d}\"", {"d"}},
    {{}, {}, "${u:-a b}", {"a", "b"}},
    {{}, {}, "${u:-\"a b\"}", {"a b"}},
    {{}, {}, "\"${u:-\"a b\"}\"", {"a b"}},
    {{}, {}, "\"${u:-'x'}\"", {"'x'"}},
    {{}, {}, "${u:-'x y'}", {"x y"}},
    {{}, {}, "\"${u:-\\\"q\\\"}\"", {"\"q\""}},
    {{}, {}, "\"${u:-a\\}b}\"", {"a}b"}},
    {{}, {}, "${u:-a\\}b}", {"a}b"}},
    {{}, {}, "\"${u:-\"}\"}\"", {"}"}},
    {{}, {}, "\"${u:-'}'}\"", {"'}'"}},
    {{}, {}, "\"${u:-~}\"", {"~"}},
    {{}, {}, "${u:-~}", {"/root"}},
    {{}, {}, "${u:-~/a}", {"/root/a"}},
    {{}, {}, "\"${u:-\\*}\"", {"\\*"}},
    {{}, {}, "${u:-\\*}", {"*"}},
    {{}, {}, "\"${u:-a\\b}\"", {"a\\b"}},
    {{}, {}, "${u-$HOME}", {"/root"}},
    {{"z='a b'"}, {}, "${u-$z}", {"a", "b"}},
    {{"z='a b'"}, {}, "${u-\"$z\"}", {"a b"}},
    {{}, {}, "${u:+\"a b\"}", {}},
    {{"y=1"}, {}, "${y:+\"a b\"}", {"a b"}},
    {{"y=1"}, {}, "${y:+a b}", {"a", "b"}},
    {{"y=1"}, {}, "\"${y:+'a b'}\"", {"'a b'"}},
    {{"y=1"}, {}, "${y:+'a b'}", {"a b"}},
    {{"x="}, {}, "${x:-a}", {"a"}},
    {{"x="}, {}, "\"${x-a}\"", {""}},
    {{"x="}, {}, "\"${x:+a}\"", {""}},
    {{"x="}, {}, "${x+a}", {"a"}},
    {{}, {}, "\"${x+a}\"", {""}},
    {{}, {}, "${u:=\"a b\"}", {"a", "b"}},
    {{}, {}, "\"${v:=x y}\"", {"x y"}},
    {{"a=(p q r)"}, {}, "\"${a[@]}\"", {"p", "q", "r"}},
    {{"a=(p q r)"}, {}, "${a[1]}", {"q"}},
    {{"a=(p q r)"}, {}, "${a[-1]}", {"r"}},
    {{"a=(p q r)"}, {}, "${a[i]}", {"p"}},
    {{"a=(p q r)", "i=2"}, {}, "${a[i]}", {"r"}},
    {{"a=(p q r)", "i=2"}, {}, "${a[i-1]}", {"q"}},
    {{"a=(p q r)", "i=2"}, {}, "${a[$i]}", {"r"}},
    {{"a=(p q r)"}, {}, "${a}", {"p"}},
    {{"a=(p q r)"}, {}, "\"${a[@]:1:2}\"", {"q", "r"}},
    {{"a=(p q r)"}, {}, "${#a[@]}", {"3"}},
    {{"a=(p q r)"}, {}, "${#a[1]}", {"1"}},
    {{"a=(p q r)"}, {}, "\"${a[*]}\"", {"p q r"}},
    {{"a=(p q r)", "IFS=:"}, {}, "\"${a[*]}\"", {"p:q:r"}},
    {{"a=(p q r)"}, {}, "\"${!a[@]}\"", {"0", "1", "2"}},
    {{"a=(p q r)"}, {}, "\"${a[@]/q/x}\"", {"p", "x", "r"}},
    {{"a=(p q r)"}, {}, "\"${a[@]/#/x}\"", {"xp", "xq", "xr"}},
    {{"a=(p q r)"}, {}, "\"${a[@]^^}\"", {"P", "Q", "R"}},
    {{"a=('x y' z)"}, {}, "${a[@]}", {"x", "y", "z"}},
    {{"a=('x y' z)"}, {}, "\"${a[@]}\"", {"x y", "z"}},
    {{"a=()"}, {}, "\"${a[@]}\"", {}},
    {{"a=()"}, {}, "\"x${a[@]}\"", {"x"}},
    {{"a=(x [5]=y z)"}, {}, "\"${!a[@]}\"", {"0", "5", "6"}},
    {{"a=([5]=y [2]=x z)"}, {}, "\"${!a[@]}\"", {"2", "3", "5"}},
    {{"a=(p q r)"}, {}, "\"${a[@]:+alt}\"", {"alt"}},
    {{"x=5"}, {}, "\"${x[0]}\"", {"5"}},
    {{"x=5"}, {}, "\"${x[1]}\"", {""}},
    {{"x=5"}, {}, "\"${#x[@]}\"", {"1"}},
    {{"x1=1", "x2=2"}, {}, "${!x*}", {"x1", "x2"}},
    {{"x1=1", "x2=2"}, {}, "\"${!x@}\"", {"x1", "x2"}},
    {{"x1=1", "y=x1"}, {}, "${!y}", {"1"}},
    {{"y=x1"}, {}, "${!y:-d}", {"d"}},
    {{"a=(p q r)", "y='a[1]'"}, {}, "${!y}", {"q"}},
    {{"x='a b'"}, {}, "${x@Q}", {"'a", "b'"}},
    {{"x='a b'"}, {}, "\"${x@Q}\"", {"'a b'"}},
    {{"q=\"it's\""}, {}, "\"${q@Q}\"", {"'it'\\''s'"}},
    {{"s=hello"}, {}, "\"${s@U}\"", {"HELLO"}},
    {{"s=hello"}, {}, "\"${s@u}\"", {"Hello"}},
    {{"t='a\\tb'"}, {}, "\"${t@E}\"", {"a\tb"}},
    {{}, {}, "{a,b}", {"a", "b"}},
    {{}, {}, "x{1..3}", {"x1", "x2", "x3"}},
    {{}, {}, "{01..3}", {"01", "02", "03"}},
    {{"x=1"}, {}, "${x}{a,b}", {"1a", "1b"}},
    {{"x=1"}, {}, "\"${x}\"{a,b}", {"1a", "1b"}},
    {{}, {}, "\"${u:-{a,b}}\"", {"{a,b}"}},
    {{}, {}, "${u:-{a,b}}", {"{a,b}"}},
    {{"a=('' x '')"}, {}, "\"${a[@]}\"", {"", "x", ""}},
    {{"a=('' x '')"}, {}, "${a[@]}", {"x"}},
    {{}, {"1", "2"}, "\"a$@b$@c\"", {"a1", "2b1", "2c"}},
    {{}, {"1 2", "3"}, "${u:-$@}", {"1", "2", "3"}},
    {{}, {"1 2", "3"}, "\"${u:-$@}\"", {"1 2", "3"}},
    {{}, {"1 2", "3"}, "${u:-\"$@\"}", {"1 2", "3"}},
    {{"x=' a '"}, {}, "\"$x\"$x", {" a ", "a"}},
    {{"x=' a '"}, {}, "$x\"\"", {"a", ""}},
    {{}, {}, "\"\"$u", {""}},
    {{"IFS=:", "x=':a::b:'"}, {}, "$x", {"", "a", "", "b"}},
    {{"IFS=:", "x=':a::b:'"}, {}, "y${x}y", {"y", "a", "", "b", "y"}},
    {{"IFS=', '", "x='a, b,,c ,d'"}, {}, "$x", {"a", "b", "", "c", "d"}},
    {{"IFS="}, {}, "$u", {}},
    {{"IFS=", "x='a b'"}, {}, "$x", {"a b"}},
    {{"x='a\tb'"}, {}, "$x", {"a", "b"}},
    {{"x=$'a\tb'"}, {}, "$x", {"a", "b"}},
    {{"x=$'a\nb'"}, {}, "\"$x\"", {"a\nb"}},
    {{}, {"a", "b"}, "$#", {"2"}},
    {{}, {}, "$?", {"0"}},
    {{"x=5"}, {}, "$((x+=2))$x", {"77"}},
    {{"x=5"}, {}, "$(( x > 3 ? 10 : 20 ))", {"10"}},
    {{}, {}, "$((-7/2))_$((1<<64))_$((0x1F))_$((2#101))", {"-3_1_31_5"}},
    {{"a=(1 2 3)"}, {}, "$((a[1]+a[2]))", {"5"}},
    {{"v='1 + 2'"}, {}, "$((v * 2))", {"6"}},
    {{"n=3"}, {}, "${n:+$((n*n))}", {"9"}},
    {{}, {}, "${#u}", {"0"}},
    {{"u=abc"}, {}, "${#u[0]}", {"3"}},
    {{}, {"x"}, "${1+set}${2+set}${2-unset}", {"setunset"}},
    {{"x=ab"}, {}, "${x:1:1}${x: -1:1}", {"bb"}},
    {{"s='a b c'"}, {}, "${s// /_}", {"a_b_c"}},
    {{"s='a b c'"}, {}, "\"${s// /}\"", {"abc"}},
    {{"p=/a/b"}, {}, "${p//\\//:}", {":a:b"}},
    {{"p=/a/b"}, {}, "${p//\"/\"/:}", {":a:b"}},
    {{}, {}, "a{1..3}\"{x,y}\"", {"a1{x,y}", "a2{x,y}", "a3{x,y}"}},
    {{}, {}, "\"{\"a,b}", {"{a,b}"}},
    {{}, {}, "~+", {"/tmp/empty"}},
    {{"IFS=:"}, {"a", "", "b"}, "$@", {"a", "", "b"}},
    {{"IFS=:"}, {"a", "", "b"}, "x$@y", {"xa", "", "by"}},
    {{"IFS="}, {"a", "", "b"}, "$@", {"a", "b"}},
    {{"IFS=' :'"}, {"a", "", "b"}, "$*", {"a", "b"}},
    {{"IFS=:", "arr=(q '' r)"}, {}, "${arr[@]}", {"q", "", "r"}},
    {{"IFS=a"}, {}, "xay", {"xay"}},
    {{"IFS=:"}, {}, "a:b", {"a:b"}},
    {{"IFS=:"}, {}, "${u:-a:b}", {"a", "b"}},
    {{"IFS=:"}, {}, "${u:-\"a:b\"}", {"a:b"}},
};

TEST_F(ExpandTest, FieldsOfWords) {
    for (const auto& c : kCases) {
        Machine fresh = Machine::build(kLimits);
        // Replacing the whole machine drops the variables, IFS, parameters and pending error of
        // the case before. Without it an "IFS=:" would change how all later cases split.
        m = fresh;
        // Set after the replacement, which discarded the directory from SetUp. The "~+" case
        // expects exactly this path, and "*" stays "*" because no name here matches it.
        st().cwd = "/tmp/empty";
        st().positional_params = c.params;
        for (const auto& s : c.setup) assign(s);
        // The last argument turns splitting on. With IFS=' :' the value 'a : b' gives a and b, as
        // the spaces around the colon join it in one separator, while 'a: :b' holds two colons and
        // so gives an empty field between them. Only expanded text is split: with IFS=: the
        // literal word a:b stays whole, yet ${u:-a:b} gives a and b.
        EXPECT_EQ(expand_words(m, c.word, true), c.fields) << c.word;
        // Needed beside the fields, since an expansion can record an error and still return
        // plausible text.
        EXPECT_EQ(pending(), "") << c.word;
    }
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// Has no positional parameters, so in "${1:=x}" the parameter $1 is unset and the operator really
// tries to assign.
struct ErrorCase {
    Texts setup;
    const char* word;
    const char* message;  // the pending error's message
    // What is returned in spite of the error. For "a${x:?}b" the text around the failed part
    // remains, giving "ab"; "${x:?}" alone leaves no field.
    Texts fields;
};

// A failing expansion returns normally and leaves its error in the state, where the caller has to
// look for it.
TEST_F(ExpandTest, FailuresAreRecordedAsFatalPendingErrors) {
    const ErrorCase cases[] = {
        {{}, "${x:?}", "tarnwick: x: parameter null or not set\n", {}},
        {{"x="}, "a${x:?}b", "tarnwick: x: parameter null or not set\n", {"ab"}},
        {{}, "${x?}", "tarnwick: x: parameter not set\n", {}},
        {{}, "${x?oops}", "tarnwick: oops\n", {}},
        {{}, "${x:?\"is empty\"}", "tarnwick: is empty\n", {}},
        {{"a=(p)"}, "${a[3]:?}", "tarnwick: a[3]: parameter null or not set\n", {}},
        {{}, "$((1/0))", "tarnwick: 1/0: division by 0 (error token is \"0\")\n", {"0"}},
        {{}, "x$((2+))y", "tarnwick: 2+: arithmetic syntax error: operand expected (error token is \"+\")\n", {"x0y"}},
        {{"s=hello"}, "${s:1/0}", "tarnwick: 1/0: division by 0 (error token is \"0\")\n", {"hello"}},
        {{}, "${x:?first}${y:?second}", "tarnwick: first\n", {}},
        {{}, "${1:=x}", "tarnwick: $1: cannot assign in this way\n", {}},
        {{}, "${!x}", "tarnwick: x: invalid indirect expansion\n", {}},
        {{}, "${%x}", "tarnwick: ${%x}: bad substitution\n", {}},
    };
    for (const auto& c : cases) {
        // A new machine also has no pending error, so a message found below was recorded by this
        // case.
        m = Machine::build(kLimits);
        for (const auto& s : c.setup) assign(s);
        EXPECT_EQ(expand_words(m, c.word, true), c.fields) << c.word;
        EXPECT_EQ(pending(), c.message) << c.word;
        // Tests for presence first, so a case that records nothing fails the expectation instead
        // of dereferencing an empty error.
        EXPECT_TRUE(st().pending_error && st().pending_error->fatal) << c.word;
        // A missing error is read as status 0, which fails the comparison with 1.
        EXPECT_EQ(st().pending_error ? st().pending_error->status : 0, 1);
    }
}

// Each operand here would leave a trace if it were expanded: an error message, a division by zero
// or a new variable. The error is not reset between the three calls, so one check at the end
// covers them together.
TEST_F(ExpandTest, UnusedOperandsAreNotExpanded) {
    assign("x=set");
    // x is set, so the operand of :- is skipped and the inner :? never reports that y is missing.
    EXPECT_EQ(expand_words(m, "${x:-${y:?needed}}", true), Texts{"set"});
    // The first :+ uses its operand because x is set; the second skips its own because u is unset,
    // so 1/0 is not evaluated.
    EXPECT_EQ(expand_words(m, "${x:+ok}${u:+$((1/0))}", true), Texts{"ok"});
    // Expanding this operand would assign 5 to n as a side effect, even though x keeps its value.
    EXPECT_EQ(expand_words(m, "${x:=$((n=5))}", true), Texts{"set"});
    EXPECT_EQ(pending(), "");
    EXPECT_FALSE(lookup_parameter(st(), "n"));
}

TEST_F(ExpandTest, Nounset) {
    // Set in the state directly. The loop below therefore keeps the same machine and resets just
    // the error, because a new machine would lose the option.
    st().options.nounset = true;
    struct Case {
        const char* word;
        Texts fields;
        const char* message;
    };
    // Only a plain use of an unset name is an error. A default operator, the length, an element of
    // an unset array, and $@ or $* without parameters pass. In arithmetic the error makes the
    // whole result 0, not the 1 that an x of zero would give.
    const Case cases[] = {
        {"$x", {}, "tarnwick: x: unbound variable\n"},
        {"${x}", {}, "tarnwick: x: unbound variable\n"},
        {"\"$1\"", {""}, "tarnwick: 1: unbound variable\n"},
        {"${x:-d}", {"d"}, ""},
        {"${#x}", {"0"}, ""},
        {"${a[3]}", {}, ""},
        {"$@", {}, ""},
        {"\"$*\"", {""}, ""},
        {"$((x + 1))", {"0"}, "tarnwick: x: unbound variable\n"},
    };
    for (const auto& c : cases) {
        // Without this a message from one case would show up in the next one that expects none.
        st().pending_error.reset();
        EXPECT_EQ(expand_words(m, c.word, true), c.fields) << c.word;
        EXPECT_EQ(pending(), c.message) << c.word;
    }
    // The u comes from nounset; h and B appear without an option being set in this test. The error
    // of the last case is still pending here and does not keep the word from expanding.
    EXPECT_EQ(expand_words(m, "$-", true), Texts{"huB"});
    st().options.nounset = false;
    st().options.errexit = true;
    st().options.xtrace = true;
    // The letters keep a fixed order whatever the order of setting: e stands before h, and x
    // between h and B.
    EXPECT_EQ(expand_words(m, "$-", true), Texts{"ehxB"});
}

// Separates := from =: the first assigns to an unset or empty name, the second to an unset one
// only.
TEST_F(ExpandTest, AssigningOperators) {
    EXPECT_EQ(expand_words(m, "${x:=a}", true), Texts{"a"});
    EXPECT_EQ(lookup_parameter(st(), "x"), "a");
    EXPECT_EQ(expand_words(m, "${y=b}", true), Texts{"b"});
    EXPECT_EQ(lookup_parameter(st(), "y"), "b");
    assign("z=");
    // z is set but empty, so = leaves it alone and the quotes turn the empty value into one empty
    // field.
    EXPECT_EQ(expand_words(m, "\"${z=b}\"", true), Texts{""});
    EXPECT_EQ(lookup_parameter(st(), "z"), "");

    // A read-only name is refused and keeps its value.
    assign("r=");
    // Marked after the name has its value. That value is empty so that := has a reason to assign;
    // with a non-empty one the refusal would never be reached.
    st().readonly_names.insert("r");
    // The refused operand is not used as a result either: the word yields no field, not "a".
    EXPECT_EQ(expand_words(m, "${r:=a}", true), Texts{});
    EXPECT_EQ(pending(), "tarnwick: r: readonly variable\n");
    EXPECT_TRUE(st().pending_error->fatal);
    EXPECT_EQ(lookup_parameter(st(), "r"), "");

    // An element is assigned on its own; the rest of the array stays.
    st().pending_error.reset();
    assign("a=(p '' r)");
    // Element 1 exists but is empty, so := replaces it, and p and r on either side stay as they
    // were.
    EXPECT_EQ(expand_words(m, "${a[1]:=v}", true), Texts{"v"});
    // The parentheses keep the preprocessor from taking the commas inside the braces as separators
    // of macro arguments.
    EXPECT_EQ(array_values(st(), "a"), (Texts{"p", "v", "r"}));
    // Assigning past the end leaves a gap: the keys become 0, 1, 2 and 5, and elements 3 and 4 are
    // not created.
    EXPECT_EQ(expand_words(m, "${a[5]=w}", true), Texts{"w"});
    EXPECT_EQ(array_keys(st(), "a"), (Texts{"0", "1", "2", "5"}));
    EXPECT_EQ(pending(), "");
}

TEST_F(ExpandTest, WithoutSplitting) {
    st().positional_params = {"a b", "c"};
    struct Case {
        const char* word;
        Texts fields;
    };
    // Turning splitting off also leaves braces and patterns as written, while tildes, parameters
    // and quote removal still work. Unquoted $@ is joined with spaces into one field, but quoted
    // "$@" still gives a field for each parameter, so a caller may get more than one.
    const Case cases[] = {
        {"$@", {"a b c"}},
        {"\"$@\"", {"a b", "c"}},
        {"x\"$@\"y", {"xa b", "cy"}},
        {"$*", {"a b c"}},
        {"\"$*\"", {"a b c"}},
        {"$u", {}},
        {"\"\"", {""}},
        {"{a,b}", {"{a,b}"}},
        {"*", {"*"}},
        {"~", {"/root"}},
        {"a\\ b'c'", {"a bc"}},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_words(m, c.word, false), c.fields) << c.word;
    // This function returns a single string, so the two fields that "$@" gives above are joined
    // with a space.
    EXPECT_EQ(expand_word_text(m, "\"$@\""), "a b c");
    // In an assignment value a tilde is expanded at the start and after each colon, as lists of
    // paths need. The one in a~ follows a letter and stays.
    EXPECT_EQ(expand_assignment_value(m, "~/x:~/y:a~"), "/root/x:/root/y:a~");
    // The same kind of text as an ordinary word: only the leading tilde is expanded, not the one
    // after the colon.
    EXPECT_EQ(expand_word_text(m, "~/x:~/y"), "/root/x:~/y");
}

// The result is a pattern for a matcher, so quoting has to survive as backslashes: a quoted
// special character must match itself, and an unquoted one stays active.
TEST_F(ExpandTest, PatternWords) {
    assign("y='*'");
    EXPECT_EQ(expand_pattern_word(m, "\"*\"x*"), "\\*x*");
    // Unquoted, the star from the variable acts as a pattern; quoted, as in the next check, it is
    // escaped and matches only a star.
    EXPECT_EQ(expand_pattern_word(m, "$y"), "*");
    EXPECT_EQ(expand_pattern_word(m, "\"$y\""), "\\*");
    EXPECT_EQ(expand_pattern_word(m, "a\\?[bc]"), "a\\?[bc]");
    // Escaping the brackets is enough to make the set literal, so the ! between them gets no
    // backslash.
    EXPECT_EQ(expand_pattern_word(m, "'[!a]'"), "\\[!a\\]");
}

TEST_F(ExpandTest, HereDocumentBodies) {
    assign("x=1");
    // In a body a backslash is dropped before $, before another backslash and before a newline,
    // which goes with it, but kept before x. Quotes in the body are ordinary characters. Inside
    // ${...} the double quotes around d are removed, while the single quotes stay.
    const std::string body = "a\\$x \\x \"q\" 'q' $x ${u:-\"d\"} ${u:-'d'} \\\\ \\\njoined $((1+1))\n";
    EXPECT_EQ(expand_heredoc_body(m, body), "a$x \\x \"q\" 'q' 1 d 'd' \\ joined 2\n");
    st().positional_params = {"p", "q"};
    // A body is one text, so even $@ cannot make fields and its parameters are joined with a
    // space.
    EXPECT_EQ(expand_heredoc_body(m, "[$@] [$*]\n"), "[p q] [p q]\n");
    EXPECT_EQ(pending(), "");
}

TEST_F(ExpandTest, ArithmeticTexts) {
    assign("x=4");
    // Only substitutes parameters and removes quotes; the result is still an expression and
    // nothing is computed yet.
    EXPECT_EQ(expand_arith_text(m, "$x + ${x} * \"2\""), "4 + 4 * 2");
    // Here x is found by name during evaluation: 4 * 2 + 1 = 9.
    EXPECT_EQ(arith_expand(m, "x * 2 + 1"), 9);
    // The returned 0 is also a valid result, so only the pending error tells a failure from a true
    // zero.
    EXPECT_EQ(arith_expand(m, "1 +"), 0);
    EXPECT_EQ(pending(), "tarnwick: 1 +: arithmetic syntax error: operand expected (error token is \"+\")\n");
}

// This layer does not run commands. A substitution that gets here expands to nothing, writes a
// message to stderr and sets status 125, and the rest of the word is still expanded.
TEST_F(ExpandTest, CommandSubstitutionReachingExpansion) {
    EXPECT_EQ(expand_words(m, "a$(echo hi)b", true), Texts{"ab"});
    EXPECT_EQ(expand_words(m, "\"`date`\"", true), Texts{""});
    EXPECT_EQ(st().last_status, 125);
    // stderr gathers the output of both calls, so this compares the two messages and their order.
    // The inner command is quoted without its $( ) or backquotes.
    EXPECT_EQ(m.stderr_bytes,
              "tarnwick: internal error: command substitution reached synchronous expansion: echo hi\n"
              "tarnwick: internal error: command substitution reached synchronous expansion: date\n");
}

TEST_F(ExpandTest, DeepNestingIsRefusedAt1000Levels) {
    // Builds the word from outside in: a depth of 2 gives ${u:-${u:-x}}. As u is unset, each level
    // has to expand its operand, so the innermost x is reached only through all levels.
    auto nested = [](std::size_t depth) {
        std::string w;
        for (std::size_t i = 0; i < depth; ++i) w += "${u:-";
        w += "x";
        w += std::string(depth, '}');
        return w;
    };
    EXPECT_EQ(expand_words(m, nested(1000), true), Texts{"x"});
    // Checked before the deeper word is tried, so the error found afterwards must come from level
    // 1001.
    EXPECT_EQ(pending(), "");
    // Going over the limit drops the whole word: the inner x is not returned.
    EXPECT_EQ(expand_words(m, nested(1001), true), Texts{});
    EXPECT_EQ(pending(), "tarnwick: parameter expansions are nested too deeply\n");
}

TEST_F(ExpandTest, ExpandedTextIsChargedAndARefusalStopsTheWord) {
    assign("x=0123456789");
    // Read after the assignment, so whatever that may have charged is left out of the difference.
    std::uint64_t before = st().expansion_charge;
    EXPECT_EQ(expand_words(m, "$x$x", true), Texts{"01234567890123456789"});
    // Each use of $x is charged for its ten characters, although both read the same variable: 2 *
    // 10 = 20.
    EXPECT_EQ(st().expansion_charge - before, 20u);

    // A memory limit of 1 cannot cover the ten characters of x, so the charge for ${x} must be
    // refused.
    Machine tight = Machine::build({.cpu = 1'000'000, .memory = 1, .disk = 1 << 20, .output = 1 << 20});
    m = tight;
    assign("x=0123456789");
    // Only the text before the refusal remains: neither the value nor the b after it is added.
    EXPECT_EQ(expand_words(m, "a${x}b", true), Texts{"a"});
    EXPECT_TRUE(m.meter.stop_reason().has_value());
    // Once the meter has stopped, even a charge of 1 is refused, so callers must check the result
    // and give up.
    EXPECT_FALSE(charge_expansion_memory(m, 1));
}

TEST_F(ExpandTest, DollarAndListEntryPoints) {
    st().positional_params = {"a b", "c"};
    assign("x=val");
    auto d = expand_dollar(m, "$x rest");
    EXPECT_EQ(d.value, "val");
    // consumed tells the caller where to go on in the text: 2 covers $x and leaves " rest". For
    // ${x%l} it is 6, with both braces counted.
    EXPECT_EQ(d.consumed, 2u);
    d = expand_dollar(m, "${x%l}tail");
    EXPECT_EQ(d.value, "va");
    EXPECT_EQ(d.consumed, 6u);
    EXPECT_EQ(expand_dollar(m, "$").value, "$");
    auto l = expand_list_parameter(m, "$@x", true);
    // Stops the test here if there is no result, since the next lines dereference it.
    ASSERT_TRUE(l);
    EXPECT_EQ(l->fields, (Texts{"a b", "c"}));
    EXPECT_EQ(l->consumed, 2u);
    l = expand_list_parameter(m, "$*", true);
    ASSERT_TRUE(l);
    // With the same flag $* gives one joined field where $@ gave two, as both do inside double
    // quotes.
    EXPECT_EQ(l->fields, Texts{"a b c"});
    assign("arr=(1 2 3)");
    l = expand_list_parameter(m, "${arr[@]:1}", true);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->fields, (Texts{"2", "3"}));
    // A parameter that is no list gives an empty result, not a list with one field.
    EXPECT_FALSE(expand_list_parameter(m, "$x", true));
    // Takes the text between the braces, without ${ and }.
    EXPECT_EQ(lookup_parameter_for_expansion(m, "x/a/A"), "vAl");
    // The value is passed in, so no variable f has to exist. %% removes the longest suffix that
    // matches .* and so cuts at the first dot.
    EXPECT_EQ(expand_parameter_op(m, "f", "a.b.c", "%%.*"), "a");
    // nullopt stands for an unset parameter, which makes :- choose its operand; the quotes around
    // that are removed.
    EXPECT_EQ(expand_parameter_op(m, "f", std::nullopt, ":-\"d e\""), "d e");
    EXPECT_EQ(lookup_parameter_checked(m, "nosuch"), "");
}

TEST_F(ExpandTest, CaseConversionUsesFullUnicodeMappings) {
    assign("S=ÉCOLE");
    assign("g=straße");
    EXPECT_EQ(expand_words(m, "${S,,}", true), Texts{"école"});
    // ß has no single capital in this mapping and becomes SS, so the result may have more
    // characters than the value. Code that converts in place or keeps the old length would break
    // here.
    EXPECT_EQ(expand_words(m, "${g^^}", true), Texts{"STRASSE"});
    EXPECT_EQ(expand_words(m, "${g^}", true), Texts{"Straße"});
    assign("t=éa");
    // Length counts characters, not bytes: éa takes three bytes in UTF-8 but has length 2. The
    // offset in the next check counts in the same way, so it cannot cut é in half.
    EXPECT_EQ(expand_words(m, "${#t}", true), Texts{"2"});
    EXPECT_EQ(expand_words(m, "${t:1}", true), Texts{"a"});
}

}  // namespace
}  // namespace tw

#include "small_stack.h"

namespace tw {
namespace {

// Deep ${...} nesting keeps working on a thread with a small stack: evaluation moves to fresh
// stack segments as the stack runs low.
TEST_F(ExpandTest, DeepNestingOnASmallStack) {
    std::string word;
    // 1000 is the deepest nesting that expansion accepts, so this is the worst case for the stack
    // that does not end in the nesting error.
    for (int i = 0; i < 1000; ++i) word += "${u:-";
    word += "deep";
    word += std::string(1000, '}');
    std::vector<std::string> fields;
    // 512 KiB shared by 1000 levels leaves about 524 bytes for each, so recursion on this stack
    // alone would need very small frames. The fields are captured by reference and compared after
    // the call returns, outside the small stack.
    test::run_on_stack_of(512 * 1024, [&] { fields = expand_words(m, word, true); });
    EXPECT_EQ(fields, Texts{"deep"});
}

}  // namespace
}  // namespace tw
