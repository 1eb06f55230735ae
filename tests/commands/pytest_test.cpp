// The pytest command and python -m unittest: options, discovery, static collection, the driver's
// result lines and statuses, the CTRF report, and the support modules the tests call.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "case_fixture.h"
#include "python/front/parser.h"
#include "python/mod/pytest_driver.h"

namespace tw::command_test {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// Rows fill this by position, and status comes before err: a row that expects text on stderr has
// to write its status too. A row that stops after out expects status 0 and an empty stderr.
struct Project {
    Files files;  // paths relative to /tmp
    std::string command;
    std::string out;
    std::int32_t status = 0;
    std::string err = {};
};

// Builds the files on a new machine and runs one command there, so nothing carries over between
// calls. The commands use relative paths such as "pytest t" for files written under /tmp, so they
// depend on the shell starting in /tmp.
Ran run_project(const Files& files, std::string_view command) {
    Machine m = fresh_machine();
    for (const auto& [path, text] : files) {
        const std::string full = "/tmp/" + path;
        // Cuts the path at its last slash to get the parent: t/test_ok.py needs /tmp/t, and a bare
        // test_x.py needs just /tmp. Several files often share a parent, so the call has to
        // succeed for a directory that already exists. EXPECT is used because gtest's ASSERT
        // macros cannot appear in a function that returns a value.
        EXPECT_TRUE(m.vfs.create_dir_all("/", full.substr(0, full.rfind('/'))).has_value());
        put_file(m, full, text);
    }
    return run_in(m, command);
}

// Output, stderr and status are compared exactly and independently, so one wrong row reports all
// its differences and the later rows still run. The trace shows the command alone; rows that share
// a command have to be told apart by their output.
void expect_projects(std::initializer_list<Project> projects) {
    for (const Project& p : projects) {
        SCOPED_TRACE(p.command);
        Ran r = run_project(p.files, p.command);
        EXPECT_EQ(r.out, p.out);
        EXPECT_EQ(r.err, p.err);
        EXPECT_EQ(r.status, p.status);
    }
}

// Two passing tests whose names appear in expected output in this order. Other sources are joined
// in front of it, so it has to start at column zero and need no imports.
const std::string kPassing = "def test_one():\n    assert 1 + 1 == 2\n\ndef test_two():\n    pass\n";

// A refused option ends the run with status 2 and no result lines, so no test has started by then.
// Acceptance can depend on the value or its form: "-o addopts=" passes but "-o cache_dir=x" does
// not, and --tb=short is taken where "--tb short" is refused, though --timeout takes its value as
// a separate word.
TEST(Pytest, OptionsAcceptedAndRefused) {
    const Files files{{"t/test_ok.py", kPassing}};
    // The same two lines are expected with -q, with -v and through python3 -m pytest, so the
    // verbosity options are accepted without changing the output.
    const std::string passed = "t/test_ok.py::test_one PASSED\nt/test_ok.py::test_two PASSED\n";
    expect_projects({
        {files, "pytest -q --tb=short -p no:cacheprovider t", passed},
        {files, "pytest -v -rA --disable-warnings --no-header --color=no -o addopts= --timeout 5 -- t", passed},
        {files, "python3 -m pytest --override-ini=addopts= -W error::DeprecationWarning t", passed},
        {files, "pytest -x t", "", 2, "pytest: unsupported pytest option -x\n"},
        {files, "pytest -s t", "", 2, "pytest: unsupported pytest option -s\n"},
        {files, "pytest -k one t", "", 2, "pytest: unsupported pytest option -k\n"},
        {files, "pytest --tb short t", "", 2, "pytest: unsupported pytest option --tb\n"},
        {files, "pytest -q=1 t", "", 2, "pytest: unsupported pytest option -q=1\n"},
        {files, "pytest -o cache_dir=x t", "", 2, "pytest: unsupported pytest option -o cache_dir=x\n"},
        {files, "pytest -p xdist t", "", 2, "pytest: unsupported pytest option -p xdist\n"},
        {files, "pytest t --timeout", "", 2, "pytest: --timeout requires a value\n"},
        {files, "pytest --timeout=-1 t", "", 2, "pytest: invalid timeout\n"},
        {files, "pytest --timeout nan t", "", 2, "pytest: invalid timeout\n"},
        {files, "pytest --timeout 1e300 t", "", 2, "pytest: invalid timeout\n"},
        {files, "pytest -W error::NoSuchWarning t", "", 2, "pytest: unsupported warning category\n"},
        {files, "pytest -Wbogus t", "", 2, "pytest: unsupported warning action\n"},
        {files, "pytest -W error:a:Warning:m:1:2 t", "", 2, "pytest: invalid warning filter\n"},
        {files, "pytest -W error::Warning::x t", "", 2, "pytest: invalid warning line\n"},
    });
}

// Filters given as options have to reach the running tests, not just be parsed. A warning turned
// into an error fails its test with the warning's text as the message, which is why test_warns
// reports "careful".
TEST(Pytest, WarningFiltersAreInForceWhileTestsRun) {
    const Files files{{"test_w.py", "import warnings\ndef test_warns():\n    warnings.warn('careful', UserWarning)\n"
                                    "def test_deprecated():\n    warnings.warn('old', DeprecationWarning)\n"}};
    // In the second row both filters match a DeprecationWarning and the later one wins, so
    // test_deprecated passes with nothing on stderr; the options also count when they follow the
    // file name. The 15 in the first row is a line of the generated driver, as test_w.py has only
    // five lines, so adding or removing lines ahead of the test code in the driver changes it.
    expect_projects({
        // The driver is module __main__, where deprecation warnings show by default.
        {files, "pytest -W error::UserWarning test_w.py",
         "test_w.py::test_warns FAILED careful\ntest_w.py::test_deprecated PASSED\n", 1,
         "<string>:15: DeprecationWarning: old\n"},
        {files, "pytest -Werror test_w.py -W ignore::DeprecationWarning",
         "test_w.py::test_warns FAILED careful\ntest_w.py::test_deprecated PASSED\n", 1},
    });
}

TEST(Pytest, WarningFilterLines) {
    EXPECT_EQ(py::warning_filter_line("error::DeprecationWarning").value(),
              "__tarnwick_warnings.filterwarnings(\"error\", \"\", DeprecationWarning, \"\", 0)\n");
    // The message goes into a Python string literal, so its double quotes must be escaped;
    // unescaped, they would end the literal early and break the generated program.
    EXPECT_EQ(py::warning_filter_line("ignore:say \"hi\":UserWarning:mod:12").value(),
              "__tarnwick_warnings.filterwarnings(\"ignore\", \"say \\\"hi\\\"\", UserWarning, \"mod\", 12)\n");
    EXPECT_EQ(py::warning_filter_line("once").value(),
              "__tarnwick_warnings.filterwarnings(\"once\", \"\", Warning, \"\", 0)\n");
    // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit number can hold, so the
    // line is refused rather than wrapped round to 0, which would look like an omitted line.
    EXPECT_EQ(py::warning_filter_line("error::Warning::4294967296").error(), "invalid warning line");
}

// A directory walk takes names of the form test_*.py and *_test.py and passes over util.py, the
// hidden directory and venv. Files and directories are sorted together by name at each level,
// which puts sub between a_test.py and test_b.py.
TEST(Pytest, DiscoveryOrderAndRefusals) {
    const Files tree{{"d/a_test.py", "def test_a():\n    pass\n"},
                     {"d/test_b.py", "def test_b():\n    pass\n"},
                     {"d/util.py", "def test_util():\n    pass\n"},
                     {"d/.hidden/test_c.py", "def test_c():\n    pass\n"},
                     {"d/venv/test_d.py", "def test_d():\n    pass\n"},
                     {"d/sub/test_e.py", "def test_e():\n    pass\n"}};
    // Without an argument the walk starts at ".", so the test ids begin with "./". A symbolic link
    // is refused when it is named as the input, but one met during a walk is skipped in silence:
    // test_link.py adds no result to "pytest d". Status 2 means the input could not be used, and 5
    // means it was read but held no tests.
    expect_projects({
        {tree, "pytest d", "d/a_test.py::test_a PASSED\nd/sub/test_e.py::test_e PASSED\nd/test_b.py::test_b PASSED\n"},
        {tree, "cd d && pytest", "./a_test.py::test_a PASSED\n./sub/test_e.py::test_e PASSED\n./test_b.py::test_b PASSED\n"},
        // A file named on the command line is taken whatever its name, and as often as it is named.
        {tree, "pytest d/util.py d/util.py", "d/util.py::test_util PASSED\nd/util.py::test_util PASSED\n"},
        {tree, "pytest d/missing.py", "", 2, "pytest: cannot read pytest input d/missing.py\n"},
        {tree, "ln -s d e && pytest e", "", 2, "pytest: pytest discovery does not follow symbolic links\n"},
        {tree, "ln -s test_b.py d/test_link.py && pytest d/test_b.py d/sub", "d/test_b.py::test_b PASSED\nd/sub/test_e.py::test_e PASSED\n"},
        {tree, "ln -s test_b.py d/test_link.py && pytest d", "d/a_test.py::test_a PASSED\nd/sub/test_e.py::test_e PASSED\nd/test_b.py::test_b PASSED\n"},
        {{}, "pytest", "", 5, "pytest: no tests collected\n"},
        {{{"test_x.py", "x = 1\n"}}, "pytest", "", 5, "pytest: no tests collected\n"},
    });
}

// One failing test makes the status 1, while skipped tests leave it at 0, as the file holding just
// a skipped test shows. Results follow the order of definition in the source, and parametrized
// cases get a zero-based index in brackets.
TEST(Pytest, ResultLinesAndStatuses) {
    // The fixture resource depends on base, so it prints 40 during setup and yields 42. The three
    // parameter rows give 2 == 2, 4 == 4 and 6 == 0, so only the last one fails.
    const std::string project = R"(import pytest

@pytest.fixture
def base():
    return 40

@pytest.fixture
def resource(base):
    print("setup", base)
    yield base + 2
    print("teardown")

def test_fixture(base, resource):
    assert resource == base + 2

@pytest.mark.parametrize("a, b", [(1, 2), (3, 4), (5, 0)])
def test_cases(a, b):
    assert a + 1 == b

def test_raises():
    with pytest.raises(ZeroDivisionError):
        1 / 0
    with pytest.raises(ValueError, match="base 10"):
        int("x")

def test_approx():
    assert 0.1 + 0.2 == pytest.approx(0.3)
    assert [0.1 + 0.2, 1.0] == pytest.approx([0.3, 1.0])

@pytest.mark.skip(reason="later")
def test_skipped():
    assert False

def test_skip_inside():
    pytest.skip("not today")

def test_values():
    items = [1, 2]
    assert len(items) * 3 == 7

def test_truth():
    assert not [1]

def test_message():
    assert 1 == 2, "custom text"
)";
    expect_projects({
        {{{"tests/test_a.py", project}}, "pytest -q tests/",
         "setup 40\ntests/test_a.py::test_fixture PASSED\nteardown\n"
         "tests/test_a.py::test_cases[0] PASSED\ntests/test_a.py::test_cases[1] PASSED\n"
         "tests/test_a.py::test_cases[2] FAILED assert 6 == 0\n"
         "tests/test_a.py::test_raises PASSED\ntests/test_a.py::test_approx PASSED\n"
         "tests/test_a.py::test_skipped SKIPPED\ntests/test_a.py::test_skip_inside SKIPPED\n"
         "tests/test_a.py::test_values FAILED assert 6 == 7\ntests/test_a.py::test_truth FAILED assert False\n"
         "tests/test_a.py::test_message FAILED custom text\n",
         1},
        {{{"test_s.py", "import pytest\n@pytest.mark.skip\ndef test_s():\n    pass\n"}}, "pytest", "./test_s.py::test_s SKIPPED\n"},
        {{{"test_s.py", "def test_s(:\n    pass\n"}}, "pytest test_s.py", "", 2,
         "pytest: test_s.py: unclosed delimiter at line 3, column 1\n"},
    });
}

// Tests and their parameters are found by reading the source, before anything in it runs. That is
// why a skipif condition or a parametrize name that would have to be evaluated, such as
// sys.platform == 'x' or the variable N, is refused with status 2.
TEST(Pytest, CollectionRules) {
    // With the stacked decorators, the case index is the position of y times two plus the position
    // of x: y=20 with x=1 gives 1 * 2 + 0, which is test_p[2]. The name string ' , ' is refused
    // because nothing is left once it is split and trimmed. The two fixture errors, a cycle and an
    // unknown name, carry no file name, unlike the errors about decorators.
    expect_projects({
        // A fixture whose name starts with test_ is no test; the skipif literal decides.
        {{{"test_c.py", "import pytest\n@pytest.fixture\ndef test_value():\n    return 1\n"
                        "@pytest.mark.skipif(True, reason='x')\ndef test_a(test_value):\n    pass\n"
                        "@pytest.mark.skipif(condition=1)\ndef test_b():\n    pass\n"
                        "@pytest.mark.skipif(0)\ndef test_c(test_value):\n    assert test_value == 1\n"}},
         "pytest test_c.py", "test_c.py::test_a SKIPPED\ntest_c.py::test_b SKIPPED\ntest_c.py::test_c PASSED\n"},
        {{{"test_c.py", "import sys, pytest\n@pytest.mark.skipif(sys.platform == 'x')\ndef test_a():\n    pass\n"}},
         "pytest test_c.py", "", 2, "pytest: test_c.py: pytest.mark.skipif condition must be a literal in tarnwick\n"},
        {{{"test_c.py", "import pytest\n@pytest.mark.skipif()\ndef test_a():\n    pass\n"}},
         "pytest test_c.py", "", 2, "pytest: test_c.py: pytest.mark.skipif requires a condition\n"},
        // Names as a string, a tuple of one literal, stacked decorators varying the top one fastest.
        {{{"test_p.py", "import pytest\n@pytest.mark.parametrize('x', [1, 2])\n"
                        "@pytest.mark.parametrize(('y',), [(10,), (20,)])\ndef test_p(x, y):\n    print(x, y)\n"}},
         "pytest test_p.py",
         "1 10\ntest_p.py::test_p[0] PASSED\n2 10\ntest_p.py::test_p[1] PASSED\n"
         "1 20\ntest_p.py::test_p[2] PASSED\n2 20\ntest_p.py::test_p[3] PASSED\n"},
        {{{"test_p.py", "import pytest\nN = 'x'\n@pytest.mark.parametrize(N, [1])\ndef test_p(x):\n    pass\n"}},
         "pytest test_p.py", "", 2, "pytest: test_p.py: parametrize names must be a string or list of strings\n"},
        {{{"test_p.py", "import pytest\n@pytest.mark.parametrize(['x', 1], [1])\ndef test_p(x):\n    pass\n"}},
         "pytest test_p.py", "", 2, "pytest: test_p.py: parametrize names must be string literals\n"},
        {{{"test_p.py", "import pytest\n@pytest.mark.parametrize(' , ', [1])\ndef test_p(x):\n    pass\n"}},
         "pytest test_p.py", "", 2, "pytest: test_p.py: parametrize names cannot be empty\n"},
        {{{"test_f.py", "import pytest\n@pytest.fixture\ndef a(b):\n    return 1\n@pytest.fixture\ndef b(a):\n"
                        "    return 2\ndef test_f(a):\n    pass\n"}},
         "pytest test_f.py", "", 2, "pytest: recursive fixture dependency involving \"a\"\n"},
        {{{"test_f.py", "def test_f(missing):\n    pass\n"}}, "pytest test_f.py", "", 2,
         "pytest: fixture \"missing\" not found\n"},
    });
}

// Test classes without an __init__ are collected as pytest collects them: each test on a fresh
// instance between setup_method and teardown_method, named file::Class::test; a class with an
// __init__ is reported, not dropped in silence.
TEST(Pytest, TestClasses) {
    // The list log records what the hooks did, and test_log comes last so that it can check the
    // whole run. It expects five pairs: a failed test is still torn down, the skipped one leaves
    // no entry, and both parametrized cases log the plain name test_param. test_fresh sees 10
    // although test_add raised its own copy to 11, which proves a new instance. The fixture value
    // is defined below the class that uses it, so order in the file must not matter.
    const std::string calc =
        "import pytest\nlog = []\nclass TestCalc:\n"
        "    def setup_method(self, method):\n        self.base = 10\n        log.append(method.__name__)\n"
        "    def teardown_method(self, method):\n        log.append('down')\n"
        "    def test_add(self):\n        self.base += 1\n        assert self.base == 11\n"
        "    def test_fresh(self):\n        assert self.base == 10\n"
        "    def test_fails(self):\n        assert 1 + 1 == 3\n"
        "    @pytest.mark.parametrize('x', [1, 2])\n    def test_param(self, x, value):\n        assert x + value > 0\n"
        "    @pytest.mark.skip\n    def test_skipped(self):\n        pass\n"
        "    def helper(self):\n        pass\n"
        "@pytest.fixture\ndef value():\n    return 5\n"
        "class Helper:\n    def test_not_a_test_class(self):\n        pass\n"
        "class TestPlain:\n    def test_no_hooks(self):\n        assert not hasattr(self, 'base')\n"
        "def test_log():\n    assert log == ['test_add', 'down', 'test_fresh', 'down', 'test_fails', 'down',\n"
        "                   'test_param', 'down', 'test_param', 'down'], log\n";
    const std::string with_init = "class TestWithInit:\n    def __init__(self):\n        pass\n"
                                  "    def test_never(self):\n        pass\n";
    // The collection warning goes to stdout, after the result lines, and does not affect the
    // status: with passing tests beside the class it is 0, and with the class alone it is 5, as
    // for a file without tests.
    expect_projects({
        {{{"test_calc.py", calc}},
         "pytest test_calc.py",
         "test_calc.py::TestCalc::test_add PASSED\ntest_calc.py::TestCalc::test_fresh PASSED\n"
         "test_calc.py::TestCalc::test_fails FAILED assert 2 == 3\ntest_calc.py::TestCalc::test_param[0] PASSED\n"
         "test_calc.py::TestCalc::test_param[1] PASSED\ntest_calc.py::TestCalc::test_skipped SKIPPED\n"
         "test_calc.py::TestPlain::test_no_hooks PASSED\ntest_calc.py::test_log PASSED\n",
         1},
        {{{"test_init.py", with_init + kPassing}},
         "pytest test_init.py",
         "test_init.py::test_one PASSED\ntest_init.py::test_two PASSED\n"
         "test_init.py:1: PytestCollectionWarning: cannot collect test class 'TestWithInit' because it has a "
         "__init__ constructor (from: test_init.py)\n"},
        {{{"test_init.py", with_init}},
         "pytest test_init.py",
         "test_init.py:1: PytestCollectionWarning: cannot collect test class 'TestWithInit' because it has a "
         "__init__ constructor (from: test_init.py)\n",
         5, "pytest: no tests collected\n"},
    });
}

// The row length is checked when the module runs, not when its source is collected. The error is
// therefore an ordinary Python exception with status 1, unlike the decorator errors found during
// collection, which give 2.
TEST(Pytest, RowsOfTheWrongLengthFailAtImport) {
    Ran r = run_project({{"test_p.py", "import pytest\n@pytest.mark.parametrize('a,b', [(1, 2, 3)])\n"
                                       "def test_p(a, b):\n    pass\n"}},
                        "pytest test_p.py");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Only the end of stderr is compared, which leaves any traceback text ahead of the message
    // free to change with the driver. The full text is streamed so that a mismatch can be read.
    EXPECT_TRUE(r.err.ends_with("ValueError: in \"parametrize\" the number of names (2): ['a', 'b'] must be equal "
                                "to the number of values (3): (1, 2, 3)\n"))
        << r.err;
}

// A fixture is set up once per test and torn down in reverse. inner requests outer and so does
// test_uses, yet "outer up" occurs once in the list, and inner goes down before the outer it
// depends on. test_order can print all four entries because teardown finishes before the next test
// begins.
TEST(Pytest, FixturesAndTeardown) {
    const std::string project = R"(import pytest
order = []

@pytest.fixture
def outer():
    order.append("outer up")
    yield "o"
    order.append("outer down")

@pytest.fixture
def inner(outer):
    order.append("inner up")
    yield outer + "i"
    order.append("inner down")

def test_uses(inner, outer):
    assert (inner, outer) == ("oi", "o")

def test_order():
    print(order)

@pytest.fixture
def broken():
    yield 1
    raise RuntimeError("teardown broke")

def test_broken(broken):
    pass

@pytest.fixture
def twice():
    yield 1
    yield 2

def test_twice(twice):
    pass

@pytest.fixture
def failing_setup():
    raise KeyError("k")

def test_failing_setup(failing_setup):
    pass
)";
    // A fault in teardown comes after the test has already passed, so it adds an ERROR line under
    // the same name instead of changing the PASSED one, and the status becomes 1. A fault in setup
    // counts as a failure of the test itself. The quotes in 'k' come from Python, where the text
    // of a KeyError is the repr of its key.
    expect_projects({
        {{{"test_f.py", project}}, "pytest test_f.py",
         "test_f.py::test_uses PASSED\n['outer up', 'inner up', 'inner down', 'outer down']\n"
         "test_f.py::test_order PASSED\ntest_f.py::test_broken PASSED\ntest_f.py::test_broken ERROR teardown broke\n"
         "test_f.py::test_twice PASSED\ntest_f.py::test_twice ERROR fixture function has more than one 'yield'\n"
         "test_f.py::test_failing_setup FAILED 'k'\n",
         1},
    });
}

TEST(Pytest, MainGuardsAndCollectionErrors) {
    // The else branch proves that the guard is evaluated as false rather than cut out: "imported"
    // has to be printed, while pytest.main() must not be reached.
    const std::string guarded = "import pytest\ndef test_a():\n    pass\nif __name__ == \"__main__\":\n"
                                "    pytest.main()\nelse:\n    print('imported')\n";
    expect_projects({
        // A collected file is not the main program: the guard's call does not run.
        {{{"test_g.py", guarded}}, "pytest test_g.py", "imported\ntest_g.py::test_a PASSED\n"},
        {{{"test_u.py", "import unittest\nclass T(unittest.TestCase):\n    def test_a(self):\n        pass\n"
                        "if '__main__' == __name__:\n    unittest.main()\n"}},
         "python3 -m unittest test_u.py", "test_u.py::T.test_a ok\nRan 1 tests\nOK\n"},
        // A file failing at import stops the run without the option...
        {{{"a/test_1.py", "raise ValueError('bad import')\n"}, {"a/test_2.py", kPassing}}, "pytest a", "", 1,
         "Traceback (most recent call last):\n  File \"<string>\", line 10, in <module>\nValueError: bad import\n"},
        // ...and is one error with it; empty and comment-only files collect nothing and the run goes on.
        {{{"a/test_1.py", "raise ValueError('bad import')\ndef test_x():\n    pass\n"},
          {"a/test_2.py", kPassing},
          {"a/test_3.py", ""},
          {"a/test_4.py", "# nothing here\n"},
          {"a/test_5.py", "def test_(:\n"}},
         "pytest --continue-on-collection-errors a",
         "a/test_1.py ERROR bad import\na/test_2.py::test_one PASSED\na/test_2.py::test_two PASSED\n", 1,
         "pytest: a/test_5.py: unclosed delimiter at line 2, column 1\n"},
        // Lines inside a string literal keep their text when the file becomes a guarded block.
        {{{"a/test_7.py", R"(TEXT = '''one
two
  three'''
RAW = b"a\
  b"
def test_text():
    assert TEXT == 'one\ntwo\n  three'
    assert RAW == b'a  b'
)"}},
         "pytest --continue-on-collection-errors a", "a/test_7.py::test_text PASSED\n"},
        {{{"a/test_5.py", "def test_(:\n"}, {"a/test_6.py", "# only a comment"}},
         "pytest --continue-on-collection-errors a", "", 1,
         "pytest: a/test_5.py: unclosed delimiter at line 2, column 1\npytest: no tests collected\n"},
    });
}

TEST(Pytest, CtrfReport) {
    // Five tests: three pass, one fails and one is skipped, so the counts in the summary have to
    // add up to its total of 5.
    const Files files{{"test_r.py", "import pytest\ndef test_a():\n    pass\ndef test_b():\n    pass\n"
                                    "def test_c():\n    pass\ndef test_d():\n    assert 0\n"
                                    "@pytest.mark.skip\ndef test_e():\n    pass\n"}};
    Machine m = fresh_machine();
    put_file(m, "/tmp/test_r.py", files[0].second);
    // When the option is repeated the last path wins, so first.json must not appear. The directory
    // reports does not exist beforehand and has to be created for the report. A failing test does
    // not stop the report from being written.
    Ran r = run_in(m, "pytest --ctrf first.json --ctrf reports/out.json test_r.py");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(file_contents(m, "/tmp/reports/out.json"),
              "{\"results\":{\"tool\":{\"name\":\"pytest\"},\"summary\":{\"tests\":5,\"passed\":3,\"failed\":1,"
              "\"skipped\":1,\"pending\":0,\"other\":0},\"tests\":[]}}\n");
    EXPECT_EQ(file_contents(m, "/tmp/first.json"), "<missing>");
    // The target is a directory, so the write fails after the tests have run. Status 2 then takes
    // the place of the 1 that the failing test would give.
    r = run_in(m, "mkdir -p taken && pytest --ctrf taken test_r.py");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "pytest: cannot write CTRF report: Is a directory: /tmp/taken\n");
    // No report when the run ends before the summary.
    r = run_in(m, "pytest --ctrf none.json missing_dir");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(file_contents(m, "/tmp/none.json"), "<missing>");
}

// Each project is sized to exceed one limit while staying below those checked before it; otherwise
// a different message would appear. Changing a limit means working these sizes out again.
TEST(Pytest, SafetyLimits) {
    Files many;
    // The 129 files hold 23 bytes each, about 3 kB together, so the number of files is the only
    // thing that can be refused.
    for (int i = 0; i < 129; ++i) many.push_back({fmt::format("d/test_{:03}.py", i), "def test_x():\n    pass\n"});
    std::string tiny_tests;
    // A test takes at most 26 bytes here, so the source stays under 78 kB and passes both source
    // limits. The wrapper built from it has to exceed 1048576 bytes, which takes about 350
    // generated bytes per test; a more compact driver would need more tests in this case.
    for (int i = 0; i < 3000; ++i) tiny_tests += fmt::format("def test_{}():\n    pass\n", i);
    // One such file fits the limit of 262144 bytes, and two make 400000, which fits the combined
    // limit of 524288. The third brings the total to 600000 and is refused. The single-file case
    // uses 262145 bytes, exactly one too many.
    const std::string big(200000, '#');
    expect_projects({
        {many, "pytest d", "", 2, "pytest: pytest file count limit exceeded\n"},
        {{{"test_a.py", big}, {"test_b.py", big}, {"test_c.py", big}}, "pytest", "", 2,
         "pytest: combined source exceeds the safety limit (524288)\n"},
        {{{"test_many.py", tiny_tests}}, "pytest", "", 2, "pytest: generated wrapper exceeds the safety limit (1048576)\n"},
        {{{"test_a.py", std::string(262145, '#')}}, "pytest", "", 2,
         "pytest: \"./test_a.py\": file too large: ./test_a.py (limit 262144 bytes)\n"},
    });
}

TEST(Pytest, ALongChainOfFixtures) {
    // Each fixture asks for the next one: the resolution recurses once per fixture.
    constexpr int kChain = 4000;
    std::string source = "import pytest\n";
    // Fixture a0 asks for a1, a1 for a2 and so on, each adding 1 to what it receives. An entry
    // takes at most 51 bytes, so the source comes to about 204 kB; a much longer chain would hit
    // the limit of 262144 bytes per file before it tested the recursion.
    for (int i = 0; i < kChain; ++i) source += fmt::format("@pytest.fixture\ndef a{}(a{}): return a{} + 1\n", i, i + 1, i + 1);
    // The last fixture ends the chain with 0, so after 4000 additions a0 has to equal 4000. A link
    // that was skipped or resolved twice would change that sum.
    source += fmt::format("@pytest.fixture\ndef a{}(): return 0\ndef test_chain(a0):\n    assert a0 == {}\n", kChain, kChain);
    Ran r = run_project({{"test_chain.py", source}}, "pytest test_chain.py");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "test_chain.py::test_chain PASSED\n");
}

// Everything runs on one machine, because the memory meter has to be read between runs that share
// the same state.
TEST(Pytest, RunsGiveBackTheMemoryTheyHeld) {
    Machine m = fresh_machine();
    // The long comment makes the file large without adding tests, and the newline after it is
    // needed so that the code which follows is not part of the comment.
    put_file(m, "/tmp/t/test_m.py", std::string(100000, '#') + "\n" + kPassing);
    put_file(m, "/tmp/t/test_u.py", std::string(100000, '#') +
                                        "\nimport unittest\nclass T(unittest.TestCase):\n    def test_a(self):\n"
                                        "        pass\n");
    // Each run reads 100 kB twice over; what stays charged between runs is the shell's own state.
    ASSERT_EQ(run_in(m, "pytest t/test_m.py && python3 -m unittest t/test_u.py").status, 0);
    // The baseline is taken after a first run, so state that is set up once and then kept does not
    // count as growth.
    const std::uint64_t after_first = m.meter.memory_current();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(run_in(m, "pytest t/test_m.py && python3 -m unittest t/test_u.py").status, 0);
    // The allowance of 4096 bytes covers all five repeats together. Keeping a single copy of one
    // source file, at 100 kB, would exceed it many times over.
    EXPECT_LT(m.meter.memory_current(), after_first + 4096);
}

TEST(Pytest, TimeoutAndTemporaryPaths) {
    // The timeout applies to each test: the endless loop is stopped and reported as a failure, and
    // test_after still runs. A timeout of 0 is valid, while -1 raises an exception the script can
    // catch. In the last row tmp_path and tmpdir name the same directory within one test, and the
    // numbers 1, 2 and 3 show that each parametrized case receives a new, empty one.
    expect_projects({
        {{{"test_t.py", "def test_spin():\n    while True:\n        pass\ndef test_after():\n    pass\n"}},
         "pytest --timeout 0.01 test_t.py", "test_t.py::test_spin FAILED test timed out\ntest_t.py::test_after PASSED\n",
         1},
        {{{"test_t.py", "import _pytest\ntry:\n    _pytest._set_timeout(-1)\nexcept ValueError as e:\n    print(e)\n"
                        "_pytest._set_timeout(0)\ndef test_x():\n    pass\n"}},
         "pytest test_t.py", "timeout must be finite and non-negative\ntest_t.py::test_x PASSED\n"},
        // A test and its fixture share one directory; each invocation gets its own.
        {{{"test_t.py", "import pytest\n@pytest.fixture\ndef made(tmp_path):\n"
                        "    (tmp_path / 'a.txt').write_text('hi')\n    return tmp_path\n"
                        "def test_tmp(made, tmp_path, tmpdir):\n    assert made == tmp_path == tmpdir\n"
                        "    print(tmp_path, (tmp_path / 'a.txt').read_text())\n"
                        "@pytest.mark.parametrize('n', [1, 2])\ndef test_other(tmp_path, n):\n"
                        "    print(tmp_path, list(tmp_path.iterdir()))\n"}},
         "pytest test_t.py",
         "/tmp/pytest-1 hi\ntest_t.py::test_tmp PASSED\n/tmp/pytest-2 []\ntest_t.py::test_other[0] PASSED\n"
         "/tmp/pytest-3 []\ntest_t.py::test_other[1] PASSED\n"},
    });
}

TEST(Unittest, RunnerLinesAndStatuses) {
    // testc has no underscore after "test" and must not be collected. The method it calls is not
    // defined in the class, so running it would fail and also change the expected count of 4.
    // setUp has to run before each test, since both tests in First read self.value.
    const std::string two_classes = R"(import unittest

class First(unittest.TestCase):
    def setUp(self):
        self.value = 1
    def tearDown(self):
        print("tear down")
    def test_a(self):
        self.assertEqual(self.value, 1)
    def test_b(self):
        self.assertTrue(self.value)
    def testc(self):
        self.fail_if_run()

class Second(unittest.TestCase):
    def test_c(self):
        with self.assertRaises(LookupError):
            {}["k"]
    def test_d(self):
        self.assertIsNone(None)
        self.assertFalse([])
)";
    // Eight of the nine methods fail, each through a different path, so every message can be
    // checked by itself. A message passed to assertEqual replaces the default "1 != 2". The
    // KeyError is not the expected type, so it passes through assertRaises and is reported with
    // its own text. test_prints succeeds although its output looks like a failure.
    const std::string failing = R"(import unittest
class T(unittest.TestCase):
    def test_eq(self):
        self.assertEqual(1, 2)
    def test_msg(self):
        self.assertEqual(1, 2, "numbers differ")
    def test_true(self):
        self.assertTrue(0)
    def test_false(self):
        self.assertFalse([1])
    def test_none(self):
        self.assertIsNone(0)
    def test_raises_nothing(self):
        with self.assertRaises(ValueError):
            pass
    def test_raises_other(self):
        with self.assertRaises(ValueError):
            raise KeyError("other")
    def test_bad_type(self):
        self.assertRaises(42)
    def test_prints(self):
        print("FAILED here")
)";
    // Here tearDown runs before the result line, so its output comes first, the opposite of a
    // pytest fixture's teardown. The last line gives the number of failures, 8, and the status is
    // 1 however many there are.
    expect_projects({
        {{{"test_x.py", two_classes}}, "python3 -m unittest test_x.py",
         "tear down\ntest_x.py::First.test_a ok\ntear down\ntest_x.py::First.test_b ok\n"
         "test_x.py::Second.test_c ok\ntest_x.py::Second.test_d ok\nRan 4 tests\nOK\n"},
        {{{"test_y.py", failing}}, "python3 -m unittest test_y.py",
         "test_y.py::T.test_eq FAIL 1 != 2\ntest_y.py::T.test_msg FAIL numbers differ\n"
         "test_y.py::T.test_true FAIL False is not true\ntest_y.py::T.test_false FAIL True is not false\n"
         "test_y.py::T.test_none FAIL value is not None\ntest_y.py::T.test_raises_nothing FAIL DID NOT RAISE\n"
         "test_y.py::T.test_raises_other FAIL 'other'\ntest_y.py::T.test_bad_type FAIL expected an exception type\n"
         "FAILED here\ntest_y.py::T.test_prints ok\nRan 9 tests\nFAILED 8\n",
         1},
        // The status follows the failure count, not the text the tests print.
        {{{"test_z.py", "import unittest\nclass T(unittest.TestCase):\n    def test_p(self):\n"
                        "        print('FAILED (failures=1)')\n"}},
         "python3 -m unittest test_z.py", "FAILED (failures=1)\ntest_z.py::T.test_p ok\nRan 1 tests\nOK\n"},
    });
}

// A class counts only when its base is written as unittest.TestCase: the row that imports TestCase
// by name collects nothing and ends with 5. Class hooks, decorators and extra parameters are
// refused with status 2 instead of being ignored, because skipping them would change what a test
// means. Errors in the arguments are mostly reported under "python:", those about the file under
// "unittest:".
TEST(Unittest, RefusalsAndCollection) {
    expect_projects({
        {{}, "python3 -m unittest", "", 2, "unittest: an explicit VFS test file is required\n"},
        {{}, "python3 -m unittest -v t.py", "", 2, "python: unsupported by minimal shim: unittest option -v\n"},
        {{}, "python3 -m unittest a.py b.py", "", 2,
         "python: unsupported by minimal shim: unittest accepts one explicit VFS test file\n"},
        {{}, "python3 -m unittest nope.py", "", 2, "unittest: \"nope.py\": No such file or directory: nope.py\n"},
        {{{"t.py", "from unittest import TestCase\nclass T(TestCase):\n    def test_a(self):\n        pass\n"}},
         "python3 -m unittest t.py", "", 5, "unittest: no tests collected\n"},
        {{{"t.py", "import unittest\nclass T(unittest.TestCase):\n    def test_a(self, x):\n        pass\n"}},
         "python3 -m unittest t.py", "", 2, "unittest: t.py: method T.test_a must accept only self; fixtures are unsupported\n"},
        {{{"t.py", "import unittest\nclass T(unittest.TestCase):\n    @staticmethod\n    def test_a():\n        pass\n"}},
         "python3 -m unittest t.py", "", 2, "unittest: t.py: decorators are unsupported in test class \"T\"\n"},
        {{{"t.py", "import unittest\nclass T(unittest.TestCase):\n    def setUpClass(cls):\n        pass\n"}},
         "python3 -m unittest t.py", "", 2, "unittest: t.py: unittest class hook \"setUpClass\" is unsupported\n"},
        {{{"t.py", "import functools\n@functools.cache\ndef f():\n    pass\n"}},
         "python3 -m unittest t.py", "", 2, "unittest: t.py: decorators are unsupported by the minimal unittest runner\n"},
        {{{"t.py", std::string(262145, '#')}}, "python3 -m unittest t.py", "", 2,
         "unittest: \"t.py\": file too large: t.py (limit 262144 bytes)\n"},
    });
}

TEST(Pytest, SupportModuleMessages) {
    // These calls run in a plain script, without the test driver, so the support modules have to
    // work on their own. show catches BaseException so that the exceptions used for failing and
    // skipping are printed even if they do not derive from Exception.
    const std::string program = R"(import _pytest, pytest, unittest
def show(f):
    try:
        f()
    except BaseException as e:
        print(type(e).__name__, e)
class T(unittest.TestCase):
    pass
t = T()
show(lambda: _pytest.fail("a", "b"))
show(lambda: _pytest.skip(reason="x"))
show(lambda: _pytest._set_timeout("1"))
show(lambda: _pytest._set_timeout(10 ** 400))
show(lambda: _pytest._set_timeout(float("inf")))
show(lambda: _pytest._set_timeout(2 ** 64))
show(lambda: t.assertEqual(1))
show(lambda: t.assertRaises(KeyError, "x"))
show(lambda: t.assertIsNone(3, "given"))
ctx = t.assertRaises(ValueError)
print(repr(ctx), ctx.__enter__() is ctx)
show(lambda: ctx.__exit__(None, None, None))
show(lambda: ctx.__exit__(ValueError))
print(ctx.__exit__(ValueError, ValueError("v"), None), ctx.__exit__(KeyError, KeyError("k"), None))
print(pytest.approx(1) != 1.1, repr(pytest.approx([1, 0.5])))
show(lambda: unittest.main)
)";
    Machine m = fresh_machine();
    put_file(m, "/tmp/p.py", program);
    Ran r = run_in(m, "python3 p.py");
    EXPECT_EQ(r.err, "");
    // The number 10 ** 400 is too large for a float and fails in the conversion, whereas 2 ** 64
    // converts but is still refused with the same message as infinity. Argument counts leave out
    // self. A true result from __exit__ swallows the exception, so the expected ValueError gives
    // True and the KeyError False. The tolerance of approx is relative, one millionth of the
    // value: 0.5 gives 5.0e-07.
    EXPECT_EQ(r.out,
              "TypeError pytest.fail() expected 0..=1 positional arguments, got 2\n"
              "TypeError pytest.skip() does not accept keyword arguments\n"
              "TypeError must be real number, not str\n"
              "OverflowError int too large to convert to float\n"
              "ValueError timeout must be finite and non-negative\n"
              "ValueError timeout must be finite and non-negative\n"
              "TypeError assertEqual() expected 2..=3 positional arguments, got 1\n"
              "TypeError assertRaises() expected 1..=1 positional arguments, got 2\n"
              "AssertionError given\n"
              "<pytest.raises> True\n"
              "Failed DID NOT RAISE\n"
              "TypeError pytest.raises.__exit__() expected 3..=3 positional arguments, got 1\n"
              "True False\n"
              "True approx([1 ± 1.0e-06, 0.5 ± 5.0e-07])\n"
              "AttributeError module 'unittest' has no attribute 'main'\n");
}

TEST(Pytest, AssertRewritingKeepsLinesAndMeaning) {
    // Holds one assertion that is rewritten and two that are not: the one with its own message and
    // the one without a comparison. The first spans two lines, to show that the line break
    // survives.
    const std::string source = "def f(x):\n    assert (x ==\n        1)\n    assert x, 'given'\nclass K:\n"
                               "    assert True\nif __name__ == '__main__':\n    f(1)\n";
    auto tree = py_parse_source(source);
    // ASSERT stops the test here if parsing failed, since the tree is dereferenced just below.
    ASSERT_TRUE(tree.has_value());
    // The tree and the text must belong together, because the rewrite edits the original text
    // instead of printing the tree anew; that is how spacing and line numbers are kept.
    const std::string rewritten = py::rewrite_test_source(*tree, source, {.main_guard = true, .assert_values = true});
    // Both versions have eight lines, so positions in error messages still match the user's file.
    // Each operand is stored by := as it is evaluated, so the helper can show its value without
    // evaluating it a second time. The helper stands after "or" and is therefore called only when
    // the comparison is false. The main guard keeps its body and just its condition becomes False.
    EXPECT_EQ(rewritten,
              "def f(x):\n    assert (((_tarnwick_assert_left := (x)) ==\n        (_tarnwick_assert_right := (1)) or "
              "_tarnwick_assert_compare(_tarnwick_assert_left, \"==\", _tarnwick_assert_right)))\n"
              "    assert x, 'given'\nclass K:\n    assert True\nif False:\n    f(1)\n");

    // Parentheses, line breaks and comments around the operands.
    const std::string forms = R"(def test_a():
    a, b = 1, 1
    assert (a) == b
def test_b():
    x = 1
    assert ((x + 1) * 2 == 5)
def test_c():
    x = 1
    assert (x == (2)  # two
    )
def test_d():
    assert ((1)) in [(2)]
def test_e():
    assert [x for x in (1, 2)] == [1]  # comment
def test_f():
    assert 1 == \
        2
)";
    // The messages show values without the parentheses and comments of the source: (x + 1) * 2
    // with x = 1 prints as 4, and the comprehension prints as the list [1, 2]. A rewrite that
    // misjudged where an operand ends would produce invalid Python, and then none of the six
    // results would appear.
    expect_projects({{{{"test_forms.py", forms}}, "pytest test_forms.py",
                      "test_forms.py::test_a PASSED\ntest_forms.py::test_b FAILED assert 4 == 5\n"
                      "test_forms.py::test_c FAILED assert 1 == 2\ntest_forms.py::test_d FAILED assert 1 in [2]\n"
                      "test_forms.py::test_e FAILED assert [1, 2] == [1]\ntest_forms.py::test_f FAILED assert 1 == 2\n",
                      1}});
}

}  // namespace
}  // namespace tw::command_test
