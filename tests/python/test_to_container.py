"""NativeEnvironment.to_container: the running machine copied into a new container. The container
sees everything the environment had (files, sessions, jobs, programs halfway through, git), the
environment goes on unchanged, and later changes on either side never show on the other."""
import base64
import json
from pathlib import Path

import pytest

from conftest import ROOMY, outcome
from tarnwick import _native

GUESTS = Path(_native.__file__).resolve().parents[2] / "tests" / "wasm_guests"
TOOL_POST = "curl -s -X POST -d '{\"tool\":\"t\",\"arguments\":{}}' http://tools.tarnwick/tools"


@pytest.fixture
def env():
    return _native.NativeEnvironment(*ROOMY)


def shell(env, source, pid=None):
    meta, out, err = outcome(env, source, pid=pid)
    assert meta["outcome"]["exit_status"] == 0, (source, err)
    return out.decode()


def act(box, source, polls=50):
    """One container action polled to its end: (final view, stdout, stderr)."""
    view = json.loads(box.start_execute(source, b""))
    action = view["action_id"]
    for _ in range(polls):
        if view["state"]["state"] == "complete":
            break
        view = json.loads(box.poll_action(action))
    chunk = json.loads(box.read_action_output(action))
    return view, base64.b64decode(chunk["stdout_base64"]).decode(), base64.b64decode(chunk["stderr_base64"]).decode()


def box_out(box, source):
    view, out, err = act(box, source)
    assert view["state"] == {"state": "complete", "status": 0}, (source, err)
    return out


def test_method_shape(env):
    assert env.to_container.__text_signature__ == "($self)"
    assert env.to_container.__doc__ is None
    with pytest.raises(TypeError):
        env.to_container(1)
    assert isinstance(env.to_container(), _native.NativeContainer)


def test_container_sees_the_environment_and_both_go_their_own_way(env):
    shell(env, "x=1; cd /tmp; echo data > f; rmdir /work\n"
               "mkdir /repo && cd /repo && git init -q && echo a > a && git add a && git commit -qm one; cd /tmp\n"
               "sleep 100 & kill -STOP $!")
    session = env.create_shell()
    shell(env, "export S=session; cd /usr", pid=session)
    box = env.to_container()

    # What the environment had, as it was: no /work made, the directory and $PWD kept.
    out = box_out(box, f"echo $x $PWD; cat f; test -e /work || echo no-work; jobs; kill -0 {session} && echo alive;"
                       "cd /repo && git log --format=%s && git ls-files")
    assert out == f"1 /tmp\ndata\nno-work\n[1] Stopped sleep 100\nalive\none\na\n"

    # Changes in the container: files, the git index and commits, the job, the shell's variables.
    box_out(box, "x=2; echo new > f; echo box > g; cd /repo && echo b > b && git add b && git rm -q --cached a;"
                 "kill -CONT %1; kill %1; wait")
    # ... never show in the environment, whose own changes never show in the container.
    assert shell(env, "echo $x; cat f; test -e g || echo no-g; cd /repo && git ls-files; jobs") == \
        "1\ndata\nno-g\na\n[1] Stopped sleep 100\n"
    assert shell(env, "pwd; echo $S", pid=session) == "/usr\nsession\n"
    shell(env, "echo env > /tmp/h; cd /repo && echo c > c && git add c && git commit -qm two")
    assert box_out(box, "test -e /tmp/h || echo no-h; cd /repo && git log --format=%s && git ls-files") == \
        "no-h\none\nb\n"


def test_two_containers_share_nothing(env):
    shell(env, "echo 0 > /tmp/n")
    first, second = env.to_container(), env.to_container()
    box_out(first, "echo 1 > /tmp/n")
    assert box_out(second, "cat /tmp/n") == "0\n"
    first.write_file("/tmp/m", b"first", 0o644)
    with pytest.raises(_native.SimulationError):
        second.read_file("/tmp/m")
    assert env.read_file("/tmp/n") == b"0\n"


# A Python program suspended on a pipe, holding objects and a numpy array, a pipe with buffered
# bytes, and an open file with its offset: each copy resumes them to the same output, and what
# one copy does to them (here: a different addend read after the pipe delivers) is its own.
PROGRAM = r"""
import sys, numpy as np
a = np.arange(4)
obj = {"k": [1, 2]}
ident = id(obj)
line = sys.stdin.readline()
a += int(open("/tmp/k").read())
obj["k"].append(3)
print(line.strip(), a.tolist(), obj, id(obj) == ident, flush=True)
"""


def test_suspended_programs_resume_in_both_copies(env):
    env.write_file("/tmp/p.py", PROGRAM.encode(), 0o644)
    env.write_file("/tmp/lines", b"l1\nl2\nl3\n", 0o644)
    shell(env, "(sleep 3; echo go) | python3 /tmp/p.py > /tmp/py.out 2>&1 &\n"
               "printf 'buffered\\n' | (sleep 2; cat) > /tmp/pipe.out &\n"
               "{ read first; sleep 2; read second; echo $first $second; } < /tmp/lines > /tmp/fd.out &\n"
               "sleep 1; echo 1 > /tmp/k")
    box = env.to_container()
    results = "wait; cat /tmp/py.out /tmp/pipe.out /tmp/fd.out"
    assert box_out(box, f"echo 10 > /tmp/k; {results}") == \
        "go [10, 11, 12, 13] {'k': [1, 2, 3]} True\nbuffered\nl1 l2\n"
    assert shell(env, results) == "go [1, 2, 3, 4] {'k': [1, 2, 3]} True\nbuffered\nl1 l2\n"


def test_python_session_interpreter_stays_with_the_environment(env):
    session = env.create_shell()
    shell(env, "python3", pid=session)
    shell(env, "import numpy as np; x = [1]; a = np.zeros(2)", pid=session)
    box = env.to_container()
    # The session is in the copy too, as a process of its own.
    assert box_out(box, f"kill -0 {session} && echo alive") == "alive\n"
    box_out(box, f"kill -9 {session}")
    assert shell(env, "x.append(2); a += 1; x, a.tolist()", pid=session) == "([1, 2], [1.0, 1.0])\n>>> "


def test_edge_cases(env):
    # The same next pid, each machine on its own.
    box = env.to_container()
    assert box_out(box, "sh -c 'echo $$'") == shell(env, "sh -c 'echo $$'")
    # Granted the tool endpoint, which the environment is not.
    assert shell(env, f"{TOOL_POST} || echo refused $?").startswith("refused")
    view = json.loads(box.start_execute(TOOL_POST, b""))
    view = json.loads(box.poll_action(view["action_id"]))
    assert [call["tool"] for call in view["tool_calls"]] == ["t"]
    # The clock mode is the environment's.
    assert box.clock_mode() == "virtual"
    assert _native.NativeEnvironment(*ROOMY, True).to_container().clock_mode() == "real_time"


def test_a_stopped_meter_is_copied_as_it_is():
    env = _native.NativeEnvironment(10**6, *ROOMY[1:])
    meta, _, _ = outcome(env, "while :; do :; done")
    assert meta["outcome"]["stop_reason"] == "cpu_exhausted" and env.terminated
    view, out, err = act(env.to_container(), "echo hi")
    assert (view["state"], out, err) == ({"state": "complete", "status": 137}, "", "")
    assert view["outcome"]["stop_reason"] == "cpu_exhausted"
    assert view["outcome"]["usage"] == meta["outcome"]["usage"]


@pytest.mark.skipif(not (GUESTS / "cat.wasm").exists(), reason="test guests not built")
def test_a_running_guest_ends_in_the_copy_and_goes_on_in_the_environment(env):
    env.write_file("/tmp/cat.wasm", (GUESTS / "cat.wasm").read_bytes(), 0o755)
    shell(env, "(sleep 5; echo later) | /tmp/cat.wasm > /tmp/out 2> /tmp/err & sleep 1")
    box = env.to_container()
    assert box_out(box, "wait %1; echo $?; cat /tmp/out /tmp/err") == \
        "126\n/tmp/cat.wasm: cannot snapshot a running wasm process\n"
    assert shell(env, "wait %1; echo $?; cat /tmp/out /tmp/err") == "0\nlater\n"
