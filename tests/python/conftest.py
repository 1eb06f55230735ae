import json
import textwrap

import pytest

from tarnwick import _native

ROOMY = (10**9, 1 << 26, 1 << 26, 1 << 20)

# The head of the bomb tests' runner programs: their imports and hwm(), the host process's peak
# resident bytes so far.
RUNNER_HEAD = textwrap.dedent(
    """
    import json, resource, sys, time
    from tarnwick import _native

    def hwm():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

    """
)


@pytest.fixture
def env():
    return _native.NativeEnvironment(*ROOMY)


def run(env, source, stdin=b"", pid=None):
    """One host run; the metadata parsed (members kept in order)."""
    if pid is None:
        text, out, err = env.run(source, stdin)
    else:
        text, out, err = env.run_shell(pid, source, stdin)
    return json.loads(text, object_pairs_hook=lambda pairs: pairs), out, err


def as_dict(pairs):
    """Ordered pairs from run() as nested dicts, for reading members."""
    if isinstance(pairs, list) and all(isinstance(p, tuple) and len(p) == 2 for p in pairs) and pairs:
        return {k: as_dict(v) for k, v in pairs}
    if isinstance(pairs, list):
        return [as_dict(v) for v in pairs]
    return pairs


def run_roomy(program):
    """Runs a Python program in a fresh roomy environment, asserting that it exits 0; its
    standard output and its usage (cpu_used, memory_peak, ...)."""
    env = _native.NativeEnvironment(*ROOMY)
    text, out, err = env.run_python(program, [], b"")
    md = as_dict(json.loads(text, object_pairs_hook=lambda pairs: pairs))
    assert md["outcome"]["exit_status"] == 0, err.decode()
    return out.decode(), md["outcome"]["usage"]


# The last lines of a pinned program: the number of its results (the list `out`) and a digest of
# their texts.
DIGEST_EPILOGUE = """\
import hashlib
print(len(out), hashlib.sha256("\\n".join(out).encode()).hexdigest()[:16])
"""


def run_digest(prelude, source):
    """Runs prelude + source + DIGEST_EPILOGUE roomily: (output, cpu_used, memory_peak)."""
    out, usage = run_roomy(prelude + source + DIGEST_EPILOGUE)
    return out, usage["cpu_used"], usage["memory_peak"]


def outcome(env, source, stdin=b"", pid=None):
    metadata, out, err = run(env, source, stdin, pid)
    return as_dict(metadata), out, err
