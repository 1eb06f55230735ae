"""The machine's pytest and python -m unittest on small test projects written into the machine,
compared with the host's pytest and unittest: the verdict of every test, in order, and the exit
status.

Deliberate differences of the machine's runners, kept out of the table: its result lines carry
no header, percentages or closing summary; an error in a fixture's setup is FAILED (the host
says ERROR); a parametrized case is labelled by its index ([0])
where the host writes its values ([1-2]); test classes are not collected by pytest; a file that
raises while it is imported ends the run with status 1 and a traceback (the host reports a
collection error with status 2); unittest prints FAIL for every failing test (the host tells
FAIL from ERROR), runs the methods in the order they are written (the host sorts them) and ends
with "Ran N tests" and "OK" or "FAILED N".

The machine walks a directory in name order, files and subdirectories alike, as the host's
pytest 8 and later do (pytest 7 takes a directory's files first); the project tree below names
its subdirectories after its files so that either order agrees.
"""
import os
import re
import subprocess
import sys
import tempfile

import pytest

from tarnwick import _native
from conftest import as_dict, run

LINE = re.compile(r"^(\S+::\S+) (PASSED|FAILED|SKIPPED|ERROR)\b", re.M)
UNITTEST_LINE = re.compile(r"^(\S+::\S+) (ok|FAIL)\b", re.M)
HOST_UNITTEST_LINE = re.compile(r"^(\w+) \(([\w.]+)\)(?:\n.*?)? \.\.\. (ok|FAIL|ERROR)$", re.M)


def verdicts(text):
    """(label without its case brackets and a leading ./, verdict) per result line. A test whose
    first line is ERROR failed in a fixture's setup, which the machine reports as FAILED."""
    out = []
    for label, verdict in LINE.findall(text):
        label = re.sub(r"\[.*\]$", "", label)
        label = label[2:] if label.startswith("./") else label
        if verdict == "ERROR" and (not out or out[-1][0] != label):
            verdict = "FAILED"
        out.append((label, verdict))
    return out


def machine_env():
    return _native.NativeEnvironment(10**10, 1 << 28, 1 << 26, 1 << 22)


def write_project(env, files):
    for path, text in files.items():
        full = "/proj/" + path
        env.mkdir(full.rsplit("/", 1)[0], True)
        env.write_file(full, text.encode(), 0o644)


def run_machine(files, command):
    env = machine_env()
    write_project(env, files)
    meta, out, err = run(env, "cd /proj && " + command)
    return as_dict(meta)["outcome"]["exit_status"], out.decode(), err.decode()


def run_host(files, args, module="pytest"):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        if module == "pytest":
            argv = [sys.executable, "-m", "pytest", "-v", "--tb=no", "-p", "no:cacheprovider",
                    "-o", "console_output_style=classic", "--rootdir", root] + args
        else:
            argv = [sys.executable, "-m", "unittest", "-v"] + args
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        env.pop("PYTHONPATH", None)
        done = subprocess.run(argv, cwd=root, capture_output=True, text=True, env=env, timeout=120)
        return done.returncode, done.stdout, done.stderr


BASIC = """\
import pytest

def helper(x):
    return x * 2

def test_passes():
    assert helper(2) == 4

def test_fails():
    assert helper(3) == 7

def test_raises_other():
    {}["missing"]

def test_none_compare():
    value = None
    assert value is not None
"""

FIXTURES = """\
import pytest

log = []

@pytest.fixture
def number():
    return 3

@pytest.fixture
def resource(number):
    log.append("up")
    yield number * 2
    log.append("down")

@pytest.fixture
def broken_teardown():
    yield 1
    raise RuntimeError("teardown")

@pytest.fixture
def broken_setup():
    raise KeyError("setup")

def test_uses_resource(resource, number):
    assert resource == number * 2

def test_log_after():
    assert log == ["up", "down"]

def test_teardown_error(broken_teardown):
    assert broken_teardown == 1

def test_setup_error(broken_setup):
    pass
"""

MARKS = """\
import pytest

@pytest.mark.parametrize("a, expected", [(1, 2), (2, 3), (3, 5)])
def test_increment(a, expected):
    assert a + 1 == expected

@pytest.mark.parametrize("x", [1, 2])
@pytest.mark.parametrize("y", ["p", "q"])
def test_grid(x, y):
    assert x != 2 or y != "q"

@pytest.mark.skip(reason="not now")
def test_skipped():
    assert False

@pytest.mark.skipif(True, reason="always")
def test_skipif_true():
    assert False

@pytest.mark.skipif(False, reason="never")
def test_skipif_false():
    pass

def test_skip_inside():
    pytest.skip("decided at run time")

def test_fail_call():
    pytest.fail("explicit")
"""

UTILITIES = """\
import warnings
import pytest

def test_raises_match():
    with pytest.raises(ValueError, match="invalid literal"):
        int("x")

def test_raises_missing():
    with pytest.raises(ValueError):
        int("3")

def test_raises_wrong_type():
    with pytest.raises(KeyError):
        [][0]

def test_approx_pass():
    assert [0.1 + 0.2, 2.0] == pytest.approx([0.3, 2.0])
    assert {"a": 1.0000001} == pytest.approx({"a": 1.0})

def test_approx_fail():
    assert 0.3001 == pytest.approx(0.3)

def test_warns():
    with pytest.warns(DeprecationWarning):
        warnings.warn("old", DeprecationWarning)

def test_warns_missing():
    with pytest.warns(UserWarning):
        pass
"""

GUARDED = """\
import pytest

def test_guarded():
    assert True

if __name__ == "__main__":
    pytest.main([__file__])
"""

PROJECTS = {
    "basic": ({"tests/test_basic.py": BASIC}, ["tests"]),
    "all_pass": ({"test_ok.py": "def test_a():\n    assert 1\n\ndef test_b():\n    assert [1] == [1]\n"}, []),
    "fixtures": ({"test_fixtures.py": FIXTURES}, ["test_fixtures.py"]),
    "marks": ({"test_marks.py": MARKS}, []),
    "utilities": ({"test_utilities.py": UTILITIES}, []),
    "tree_order": ({"pkg/b_test.py": "def test_b():\n    pass\n",
                    "pkg/test_a.py": "def test_a():\n    assert 0\n",
                    "pkg/zsub/test_c.py": "def test_c():\n    pass\n",
                    "pkg/zz/test_d.py": "def test_d():\n    pass\n",
                    "pkg/helpers.py": "def test_not_collected():\n    assert 0\n"}, ["pkg"]),
    "no_tests": ({"test_empty.py": "VALUE = 1\n\ndef helper():\n    return VALUE\n"}, []),
    "syntax_error": ({"test_bad.py": "def test_x(:\n    pass\n"}, []),
    "main_guard": ({"test_guard.py": GUARDED}, []),
    "only_skipped": ({"test_skip.py": "import pytest\n\n@pytest.mark.skip\ndef test_s():\n    pass\n"}, []),
}


@pytest.mark.parametrize("name", sorted(PROJECTS))
def test_project_verdicts_match_the_host(name):
    files, args = PROJECTS[name]
    status, out, err = run_machine(files, " ".join(["pytest", "-q"] + args))
    host_status, host_out, host_err = run_host(files, args)
    assert verdicts(out) == verdicts(host_out), (out, err, host_out)
    assert status == host_status, (out, err, host_out, host_err)


def test_a_failing_assert_shows_its_values():
    status, out, err = run_machine({"test_v.py": BASIC}, "pytest test_v.py")
    assert status == 1 and err == ""
    assert out.splitlines() == [
        "test_v.py::test_passes PASSED",
        "test_v.py::test_fails FAILED assert 6 == 7",
        "test_v.py::test_raises_other FAILED 'missing'",
        "test_v.py::test_none_compare FAILED assert None is not None",
    ]


def test_module_and_uv_entries_reach_the_same_command():
    files = {"test_ok.py": "def test_a():\n    pass\n"}
    for command in ("python3 -m pytest", "python -m pytest -q", "uv run pytest", "pytest"):
        status, out, err = run_machine(files, command)
        assert (status, out, err) == (0, "./test_ok.py::test_a PASSED\n", ""), command


def test_ctrf_report_counts_skipped_tests():
    env = machine_env()
    write_project(env, {"test_marks.py": MARKS})
    meta, out, err = run(env, "cd /proj && pytest --ctrf reports/ctrf.json")
    assert as_dict(meta)["outcome"]["exit_status"] == 1
    assert env.read_file("/proj/reports/ctrf.json") == (
        b'{"results":{"tool":{"name":"pytest"},"summary":{"tests":12,"passed":6,"failed":3,"skipped":3,'
        b'"pending":0,"other":0},"tests":[]}}\n')


UNITTEST_FILE = """\
import unittest

class Arithmetic(unittest.TestCase):
    def setUp(self):
        self.base = 10

    def tearDown(self):
        self.base = None

    def test_add(self):
        self.assertEqual(self.base + 1, 11)

    def test_wrong(self):
        self.assertEqual(self.base * 2, 21)

    def test_truth(self):
        self.assertTrue(self.base)
        self.assertFalse(self.base - 10)
        self.assertIsNone(None)

class Errors(unittest.TestCase):
    def test_raises(self):
        with self.assertRaises(ZeroDivisionError):
            1 / 0

    def test_prints_failed(self):
        print("FAILED (failures=1) is only text")

    def test_error(self):
        raise KeyError("k")

if __name__ == "__main__":
    unittest.main()
"""


def test_unittest_matches_the_host_verdicts():
    status, out, err = run_machine({"test_u.py": UNITTEST_FILE}, "python3 -m unittest test_u.py")
    host_status, host_out, host_err = run_host({"test_u.py": UNITTEST_FILE}, ["test_u.py"], module="unittest")
    mine = sorted((label.split("::")[1], verdict == "ok") for label, verdict in UNITTEST_LINE.findall(out))
    host = sorted((".".join(cls.split(".")[-2:]), verdict == "ok")
                  for method, cls, verdict in HOST_UNITTEST_LINE.findall(host_err))
    assert mine == host, (out, host_err)
    assert status == host_status == 1
    assert out.endswith("Ran 6 tests\nFAILED 2\n")


def test_unittest_passes_when_a_test_prints_failed():
    source = "import unittest\nclass T(unittest.TestCase):\n    def test_p(self):\n        print('FAILED x')\n"
    status, out, err = run_machine({"test_p.py": source}, "python3 -m unittest test_p.py")
    assert (status, out, err) == (0, "FAILED x\ntest_p.py::T.test_p ok\nRan 1 tests\nOK\n", "")
