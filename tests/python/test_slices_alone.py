"""A Python program stepped alone takes its slices one after another inside the fast loop, its
name loads keeping what they found across them: what it prints is the host's, also when the
lookups cross generator expressions, comprehensions and collections, and a cpu limit stops it
where it runs out."""
import subprocess
import sys

from conftest import outcome
from tarnwick import _native

PROGRAM = """\
def walk(node):
    if isinstance(node, dict):
        return sum(walk(v) for v in node.values()) + 1
    if isinstance(node, list):
        return sum(walk(v) for v in node) + 1
    return 1
def make(depth, width, ident):
    if depth == 0:
        return {'id': ident, 'tags': ['a', 'b']}
    return {'kids': [make(depth - 1, width, ident * width + w) for w in range(width)], 'depth': depth}
def scaled(n):
    base = n % 7
    return sum(x * base + len(str(x)) for x in range(n % 11)) + max((base + y for y in range(3)), default=0)
total = 0
for r in range(400):
    total += walk(make(2, 3, r)) + scaled(r)
    if r == 200:
        len = lambda s: 2
    if r % 97 == 0:
        junk = [[i] for i in range(3000)]
        print(r, total, flush=True)
del len
print(total, walk(make(4, 3, 1)), len('abc'))
"""


def machine_run(cpu):
    env = _native.NativeEnvironment(cpu, 1 << 26, 1 << 26, 1 << 20)
    return outcome(env, "python3 <<'EOF'\n" + PROGRAM + "EOF\n")


def test_names_through_makers_and_collections_match_the_host():
    host = subprocess.run([sys.executable, "-c", PROGRAM], capture_output=True, check=True).stdout
    md, out, err = machine_run(10**9)
    assert (out, err) == (host, b"")
    assert md["outcome"]["exit_status"] == 0
    # Stopped part way, it has printed a prefix of the host's lines and used its whole budget.
    limit = md["outcome"]["usage"]["cpu_used"] // 2
    md, out, _ = machine_run(limit)
    assert md["outcome"]["stop_reason"] == "cpu_exhausted"
    assert md["outcome"]["usage"]["cpu_used"] == limit
    assert 0 < len(out) < len(host) and host.startswith(out)
