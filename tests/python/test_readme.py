"""The README's examples run as written: every Python block, and every shell line that runs the
built package or the developer driver (the `make` lines are the build itself). A `# b"..."`
comment after a run states the standard output it gives, and is checked."""

import ast
import os
import pathlib
import re
import subprocess
import sys

import pytest

import tarnwick

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(tarnwick.__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()
BLOCKS = re.findall(r"^```(\w+)\n(.*?)^```$", README, re.S | re.M)
PYTHON_BLOCKS = [body for kind, body in BLOCKS if kind == "python"]
SHELL_LINES = [
    line
    for kind, body in BLOCKS
    if kind == "sh"
    for line in body.splitlines()
    if line.startswith(("build/", "PYTHONPATH=build/python "))
]
STATED = re.compile(r"^(\s*)metadata, out, err = .*#\s*(b\".*\")\s*$")


def with_checks(source):
    """The block with an assertion after every run whose comment states its output."""
    lines = []
    for line in source.splitlines():
        lines.append(line)
        stated = STATED.match(line)
        if stated:
            lines.append(f"{stated.group(1)}assert out == {stated.group(2)}, out")
    return "\n".join(lines) + "\n"


def test_the_readme_has_examples():
    assert PYTHON_BLOCKS and SHELL_LINES
    assert sum(bool(STATED.match(line)) for body in PYTHON_BLOCKS for line in body.splitlines()) >= 2


@pytest.mark.parametrize("source", PYTHON_BLOCKS)
def test_python_block(source):
    program = with_checks(source)
    ast.parse(program)
    result = subprocess.run(
        [sys.executable, "-c", program],
        env={**os.environ, "PYTHONPATH": str(BUILD / "python")},
        capture_output=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stderr.decode()


@pytest.mark.parametrize("line", SHELL_LINES)
def test_shell_line(line):
    # The README's paths are those of a build in build/ at the top of the tree.
    command = line.replace("build/", f"{BUILD}/")
    result = subprocess.run(["bash", "-c", command], cwd=ROOT, capture_output=True, timeout=600)
    assert result.returncode == 0, result.stderr.decode()
