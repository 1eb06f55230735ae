"""Python programs that start machine processes, talk to the HTTP broker and the tool endpoint,
run coroutines and inspect themselves: subprocess, os.system and os.popen, urllib and
http.client, asyncio, importlib and inspect."""
import json

import pytest

from tarnwick import NativeContainer, _native
from conftest import outcome, run, ROOMY

KIB = 1 << 10


def py(env, program, stdin=b""):
    """Run a program as python3 in /work; (stdout, stderr) as text."""
    script = "mkdir -p /work && cd /work && cat > /tmp/p.py <<'EOF'\n" + program + "\nEOF\npython3 /tmp/p.py"
    _, out, err = run(env, script, stdin)
    return out.decode(), err.decode()


def lines(env, program):
    out, err = py(env, program)
    assert err == ""
    return out.split("\n")[:-1]


# ---- subprocess ---------------------------------------------------------------------------------


def test_run_captures_checks_and_shells(env):
    assert lines(env, r'''
import subprocess
r = subprocess.run(["echo", "hi"], capture_output=True)
print(r.stdout == b"hi\n", r.returncode, r.stderr, r)
print(repr(subprocess.run(["echo", "hi"], capture_output=True, text=True).stdout))
try:
    subprocess.run(["false"], check=True)
except subprocess.CalledProcessError as e:
    print("failed", e.returncode, e.cmd, e)
r = subprocess.run("(echo a; echo b; echo c) | wc -l", shell=True, text=True, stdout=subprocess.PIPE)
print(r.stdout.strip(), r.args)
print(subprocess.check_output(["cat"], input=b"piped bytes"))
print(subprocess.run("echo out; echo err >&2", shell=True, capture_output=True))
print(subprocess.run("echo out; echo err >&2", shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout)
print(subprocess.call(["sh", "-c", "exit 3"]), subprocess.getstatusoutput("echo x; exit 2"))
p = subprocess.Popen(["tr", "a-z", "A-Z"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
print(p.communicate("shout\n"), p.returncode, p.poll())
with subprocess.Popen(["sh", "-c", "echo one; echo two"], stdout=subprocess.PIPE) as p:
    print(p.stdout.readline(), p.stdout.read(), p.stdout.read())
print(p.returncode)
print(subprocess.run(["pwd"], cwd="/tmp", capture_output=True, text=True).stdout.strip())
print(subprocess.run(["sh", "-c", "echo $A-$B"], env={"A": "1", "B": "2"}, capture_output=True).stdout)
p = subprocess.Popen(["echo", "caf\u00e9 \u20ac"], stdout=subprocess.PIPE, text=True)
print(repr(p.stdout.readline()), p.wait())
''') == [
        "True 0 b'' CompletedProcess(args=['echo', 'hi'], returncode=0, stdout=b'hi\\n', stderr=b'')",
        "'hi\\n'",
        "failed 1 ['false'] Command ['false'] returned non-zero exit status 1",
        "3 (echo a; echo b; echo c) | wc -l",
        "b'piped bytes'",
        "CompletedProcess(args='echo out; echo err >&2', returncode=0, stdout=b'out\\n', stderr=b'err\\n')",
        "b'out\\nerr\\n'",
        "3 (2, 'x')",
        "('SHOUT\\n', None) 0 0",
        "b'one\\n' b'two\\n' b''",
        "0",
        "/tmp",
        "b'1-2\\n'",
        "'caf\u00e9 \u20ac\\n' 0",
    ]


def test_argument_errors(env):
    out = lines(env, r'''
import subprocess, _tarnwick_subprocess as n
def attempt(f):
    try:
        f()
        print("no error")
    except Exception as e:
        print(type(e).__name__, e)
attempt(lambda: subprocess.run(["echo"], shell=True))
attempt(lambda: subprocess.run(["echo"], stdout=subprocess.STDOUT))
attempt(lambda: subprocess.run(["echo"], capture_output=True, stdout=subprocess.PIPE))
attempt(lambda: subprocess.run(["echo"], input=b"x", stdin=subprocess.PIPE))
attempt(lambda: subprocess.Popen(["echo"], preexec_fn=print))
attempt(lambda: subprocess.Popen(["echo"], user="root"))
attempt(lambda: n.start([], None, None, None, None, None, False))
attempt(lambda: n.start(["a\0b"], None, None, None, None, None, False))
attempt(lambda: n.start(["true"], None, {"A=B": "x"}, None, None, None, False))
attempt(lambda: n.start(["true"], None, None, None, None, None, 1))
attempt(lambda: n.start(["true"], 5, None, None, None, None, False))
attempt(lambda: n.start("true", None, None, None, None, None, False))
attempt(lambda: n.start(["true"], "/nonexistent", None, None, None, None, False))
attempt(lambda: n.wait(-1, None))
attempt(lambda: n.wait(2**32, None))
attempt(lambda: n.poll(999))
h = n.start(["true"], None, None, None, -1, None, False)
attempt(lambda: n.wait(h, -1))
attempt(lambda: n.wait(h, float("nan")))
attempt(lambda: n.send_signal(h, 3))
attempt(lambda: n.read_pipe(h, 3, 1))
attempt(lambda: n.read_pipe(h, 0, 1))
attempt(lambda: n.read_pipe(h, 2, 1))
attempt(lambda: n.communicate(h, b"x", None))
attempt(lambda: n.close_pipe(h, 3))
print(n.read_pipe(h, 1, 0), n.read_pipe(h, 1, -1), n.wait(h, None).returncode)
n.close_pipe(h, 1); n.close_pipe(h, 1)
print(n.wait(h, None))
''')
    assert out == [
        "TypeError shell=True requires a command string in tarnwick",
        "ValueError subprocess stdio must be PIPE, STDOUT, DEVNULL, or None",
        "ValueError stdout and stderr may not be used with capture_output",
        "ValueError stdin and input arguments may not both be used",
        "ValueError host process setup options are not supported by tarnwick",
        "ValueError process identity/session options are not supported by tarnwick",
        "ValueError subprocess args must not be empty",
        "ValueError subprocess arguments may not contain NUL",
        "ValueError invalid subprocess environment entry",
        "TypeError start_new_session must be a bool",
        "TypeError subprocess cwd must be a string",
        "TypeError subprocess args must be a list or tuple",
        "RuntimeError subprocess cwd is not a directory: /nonexistent",
        "ValueError invalid subprocess handle",
        "ValueError invalid subprocess handle",
        "RuntimeError unknown subprocess handle",
        "ValueError subprocess timeout must be a finite non-negative number",
        "ValueError subprocess timeout must be a finite non-negative number",
        "ValueError unsupported signal",
        "ValueError invalid subprocess stream",
        "ValueError only stdout and stderr are readable",
        "ValueError stream was not opened with PIPE",
        "ValueError communicate input requires stdin=PIPE",
        "ValueError invalid subprocess stream",
        "b'' b'' 0",
        "Namespace(returncode=0, stdout=b'', stderr=None, timed_out=False)",
    ]


def test_timeouts_run_in_virtual_time_and_each_wait_has_its_own_deadline(env):
    out = lines(env, r'''
import subprocess, time
t0 = time.monotonic()
try:
    subprocess.run(["sleep", "50"], timeout=1.5)
except subprocess.TimeoutExpired as e:
    print("expired", e.timeout, e.cmd, round(time.monotonic() - t0, 1))
p = subprocess.Popen(["sleep", "100"])
t0 = time.monotonic()
for limit in (2, 3):
    try:
        p.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        print("waited", round(time.monotonic() - t0, 1))
p.terminate()
print(p.wait(), p.poll())
p = subprocess.Popen(["sh", "-c", "sleep 4; echo late"], stdout=subprocess.PIPE)
try:
    p.communicate(timeout=1)
except subprocess.TimeoutExpired:
    print("communicate expired", round(time.monotonic() - t0, 1))
print(p.communicate(timeout=10), round(time.monotonic() - t0, 1))
''')
    assert out == [
        "expired 1.5 ['sleep', '50'] 1.5",
        "waited 2.0",
        "waited 5.0",
        "-15 -15",
        "communicate expired 6.0",
        "(b'late\\n', None) 9.0",
    ]


def test_inherited_output_is_forwarded_when_the_parent_waits(env):
    out, err = py(env, r'''
import subprocess, sys
p = subprocess.Popen(["sh", "-c", "echo child-out; echo child-err >&2"])
print("polled", p.poll() is None or p.poll() == 0)
sys.stdout.flush()
p.wait()
print("after wait", p.returncode)
''')
    assert out == "polled True\nchild-out\nafter wait 0\n"
    assert err == "child-err\n"


def test_os_system_and_popen_run_through_subprocess(env):
    assert lines(env, r'''
import os
print(os.system("exit 2"), os.system("true"))
with os.popen("printf 'x\ny\n'") as f:
    print(f.readlines())
f = os.popen("echo hello")
print(repr(f.read()), f.close())
print(os.popen("exit 3").close())
w = os.popen("cat > /tmp/w.txt", "w")
w.write("written\n")
print(w.close(), open("/tmp/w.txt").read().strip())
print([line for line in os.popen("seq 3")])
''') == ["512 0", "['x\\n', 'y\\n']", "'hello\\n' None", "768", "None written", "['1\\n', '2\\n', '3\\n']"]


def test_a_flooding_child_is_bounded_by_the_output_budget():
    limits = (50_000_000, 64 << 20, 1 << 20, 64 * KIB)
    env = _native.NativeEnvironment(*limits)
    metadata, out, err = outcome(env, "python3 -c 'import subprocess; subprocess.run([\"yes\"])'")
    assert metadata["outcome"]["stop_reason"] == "output_limit_exceeded"
    assert len(out) + len(err) <= limits[3]
    assert out.startswith(b"y\ny\n")


def test_many_children_stay_within_the_tables():
    env = _native.NativeEnvironment(2_000_000_000, 256 << 20, 1 << 20, 1 << 20)
    out, err = py(env, r'''
import subprocess
first = subprocess.Popen(["sh", "-c", "exit 4"])
first.wait()
for i in range(10000):
    subprocess.run(["true"])
print("sequential ok", first.poll(), first.wait())
started = []
try:
    while True:
        started.append(subprocess.Popen(["sleep", "1000"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
except OSError as e:
    print("refused", e.errno, e.strerror, 900 < len(started) <= 1024)
for p in started:
    p.kill()
    p.wait()
print(subprocess.run(["echo", "again"], capture_output=True).stdout)
''')
    assert (out, err) == ("sequential ok 4 4\nrefused 11 Resource temporarily unavailable True\nb'again\\n'\n", "")


# ---- HTTP ---------------------------------------------------------------------------------------


def test_urlopen_and_http_client_against_routes(env):
    env.route_http("http://api.example/x", None, 200, [("Content-Type", "text/plain"), ("X-A", "1"), ("X-A", "2")],
                   b"line1\nline2\n")
    env.route_http("http://api.example/old", None, 302, [("Location", "/x")], b"")
    env.route_http("http://api.example/loop", None, 301, [("Location", "/loop")], b"")
    env.route_http("http://api.example/missing", None, 404, [], b"nope")
    env.route_http("http://api.example/post", "POST", 201, [], b"made")
    metadata, out, err = outcome(env, "cat > /tmp/h.py <<'EOF'\n" + r'''
import urllib.request, urllib.error, http.client
with urllib.request.urlopen("http://api.example/x") as r:
    print(r.status, r.reason, r.getheader("x-a"), r.headers.get_all("X-A"), r.readline(), r.read())
r = urllib.request.urlopen("http://api.example/old")
print(r.status, r.geturl(), r.read())
for url in ("http://api.example/missing", "http://api.example/loop"):
    try:
        urllib.request.urlopen(url)
    except urllib.error.HTTPError as e:
        print("HTTPError", e.code, e.reason, e.read())
try:
    urllib.request.urlopen("http://unknown.example/")
except urllib.error.URLError as e:
    print("URLError", e.reason)
req = urllib.request.Request("http://api.example/post", data=b"k=v", method="POST")
print(urllib.request.urlopen(req).read())
c = http.client.HTTPConnection("api.example")
c.request("GET", "/x", headers={"Accept": "*/*"})
resp = c.getresponse()
print(resp.status, resp.getheaders()[0], list(resp))
try:
    c.getresponse()
except http.client.NotConnected as e:
    print("NotConnected", e)
try:
    http.client.HTTPConnection("nowhere.example").request("GET", "/")
except OSError as e:
    print("OSError", e)
''' + "\nEOF\npython3 /tmp/h.py")
    assert err == b""
    assert out.decode().split("\n")[:-1] == [
        "200 OK 1, 2 ['1', '2'] b'line1\\n' b'line2\\n'",
        "200 http://api.example/x b'line1\\nline2\\n'",
        "HTTPError 404 Not Found b'nope'",
        "HTTPError 301 redirect limit exceeded b''",
        "URLError no matching virtual HTTP route for http://unknown.example/",
        "b'made'",
        "200 ('Content-Type', 'text/plain') [b'line1\\n', b'line2\\n']",
        "NotConnected request has not been sent",
        "OSError no matching virtual HTTP route",
    ]
    requests = metadata["network_requests"]
    assert requests[0]["url"] == "http://api.example/x"
    assert any(r["url"] == "http://api.example/post" and r["method"] == "POST" for r in requests)


def test_tool_endpoint_post_from_python_blocks_until_the_host_answers():
    box = NativeContainer(*ROOMY, False)
    program = r'''
import json, urllib.request
req = urllib.request.Request("http://tools.tarnwick/tools", data=json.dumps({"tool": "add", "arguments": {"a": 1}}).encode())
print(urllib.request.urlopen(req).read().decode())
'''
    action = json.loads(box.start_execute("cat > /tmp/t.py <<'EOF'\n" + program + "\nEOF\npython3 /tmp/t.py",
                                          b""))["action_id"]
    view = json.loads(box.poll_action(action))
    for _ in range(20):
        if view["tool_calls"]:
            break
        view = json.loads(box.poll_action(action))
    assert [(c["tool"], c["arguments"]) for c in view["tool_calls"]] == [("add", {"a": 1})]
    assert view["state"]["state"] == "blocked"
    box.respond_tool_call(view["tool_calls"][0]["request_id"], json.dumps({"sum": 1}), None)
    for _ in range(20):
        view = json.loads(box.poll_action(action))
        if view["state"]["state"] == "complete":
            break
    assert view["state"] == {"state": "complete", "status": 0}
    import base64
    out = base64.b64decode(json.loads(box.read_action_output(action))["stdout_base64"])
    assert json.loads(out) == {"result": {"sum": 1}}


# ---- asyncio ------------------------------------------------------------------------------------


def test_asyncio_sleeps_in_virtual_time_and_drives_subprocesses(env):
    assert lines(env, r'''
import asyncio, time
async def main():
    t0 = time.monotonic()
    await asyncio.gather(asyncio.sleep(100), asyncio.sleep(50))
    print("slept", round(time.monotonic() - t0))
    p = await asyncio.create_subprocess_exec("tr", "a-z", "A-Z", stdin=asyncio.subprocess.PIPE,
                                             stdout=asyncio.subprocess.PIPE)
    out, err = await p.communicate(b"async io\n")
    print(out, err, p.returncode)
    p = await asyncio.create_subprocess_shell("for i in 1 2 3; do echo $i; sleep 1; done",
                                              stdout=asyncio.subprocess.PIPE)
    got = []
    for _ in range(3):
        got.append(await p.stdout.readline())
    print(got, await p.stdout.read(), await p.wait())
    p = await asyncio.create_subprocess_exec("sleep", "30")
    try:
        await asyncio.wait_for(p.wait(), timeout=2)
    except TimeoutError:
        print("wait_for expired")
    p.kill()
    print(await p.wait())
    big = b"z" * 200000
    p = await asyncio.create_subprocess_exec("wc", "-c", stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    p.stdin.write(big)
    await p.stdin.drain()
    p.stdin.close()
    print((await p.stdout.read()).strip(), await p.wait())
asyncio.run(main())
''') == [
        "slept 100",
        "b'ASYNC IO\\n' None 0",
        "[b'1\\n', b'2\\n', b'3\\n'] b'' 0",
        "wait_for expired",
        "-9",
        "b'200000' 0",
    ]


def test_asyncio_native_errors(env):
    assert lines(env, r'''
import _asyncio as n
def attempt(f):
    try:
        print(f())
    except Exception as e:
        print(type(e).__name__, e)
attempt(lambda: n._wait_resources([]))
attempt(lambda: n._wait_resources(()))
attempt(lambda: n._wait_resources([("timer", -1)]))
attempt(lambda: n._wait_resources([("pipe_readable", 2**32)]))
attempt(lambda: n._wait_resources([("nothing", 1)]))
attempt(lambda: n._wait_resources([("nothing", "x")]))
attempt(lambda: n._wait_resources([("timer",)]))
attempt(lambda: n._wait_resources([["timer", 1]]))
def gen():
    yield 1
async def coro():
    return 5
attempt(lambda: (n._is_coroutine(gen()), n._is_coroutine(coro), n._is_coroutine(3)))
attempt(lambda: n._step(3, None))
c = coro()
attempt(lambda: n._step(c, None))
attempt(lambda: n._process_poll("x"))
attempt(lambda: n._process_read(1, 1, "x"))
''') == [
        "RuntimeError cannot wait on an empty resource set",
        "TypeError expected list, got Tuple",
        "ValueError invalid timer deadline",
        "ValueError invalid pipe identifier",
        "ValueError unsupported asyncio resource kind",
        "TypeError asyncio resource identifier must be an integer",
        "ValueError invalid asyncio resource token",
        "TypeError expected tuple, got List",
        "(True, False, False)",
        "TypeError expected a coroutine",
        "(1, 5)",
        "TypeError subprocess handle must be an integer",
        "TypeError read size must be an integer",
    ]


# ---- importlib and inspect ---------------------------------------------------------------------


def test_importlib_loads_machine_files_and_inspect_reads_signatures(env):
    assert lines(env, r'''
import importlib, importlib.util, inspect, os
os.makedirs("pkg/sub", exist_ok=True)
open("pkg/__init__.py", "w").write("NAME = 'pkg'\n")
open("pkg/sub/__init__.py", "w").write("")
open("pkg/sub/mod.py", "w").write("VALUE = 41 + 1\ndef f(a, b=2, *args, c, **kw):\n    return a\n")
open("plain.py", "w").write("X = [1, 2]\n")
spec = importlib.util.spec_from_file_location("plain_mod", "/work/plain.py")
m = importlib.util.module_from_spec(spec)
spec.loader.exec_module(m)
print(m.X, m.__name__, spec.submodule_search_locations, importlib.import_module("json").dumps([1]))
import sys
sys.path.insert(0, "/work")
mod = importlib.import_module(".mod", "pkg.sub")
print(mod.VALUE, mod.__name__, str(inspect.signature(mod.f)))
try:
    importlib.import_module("..x", "pkg")
except ImportError as e:
    print(e)
try:
    inspect.getsource(mod.f)
except OSError as e:
    print(e)
print(importlib.resources.files("pkg") if hasattr(importlib, "resources") else "", end="|")
import importlib.resources
print(importlib.resources.files("pkg.sub.mod"))
''') == [
        "[1, 2] plain_mod None [1]",
        "42 pkg.sub.mod (a, b=2, *args, c, **kw)",
        "attempted relative import beyond top-level package",
        "source code is not retained by the interpreter",
        "|/work/pkg/sub",
    ]


# ---- the same programs in the host's CPython ---------------------------------------------------

# Programs whose output must equal CPython's: children that run plain POSIX commands, their
# pipes and return codes, and an event loop driving them. Deliberate differences stay out: the
# messages of CalledProcessError and TimeoutExpired are the system's own.
SAME_AS_CPYTHON = {
    "run_and_popen": r'''
import subprocess
r = subprocess.run(["sh", "-c", "echo out; echo err >&2; exit 4"], capture_output=True, text=True)
print(r.returncode, repr(r.stdout), repr(r.stderr), r.args)
print(subprocess.check_output(["tr", "a-z", "A-Z"], input=b"abc\n"))
print(subprocess.run(["cat"], input="text in\n", capture_output=True, text=True).stdout, end="")
try:
    subprocess.check_call(["sh", "-c", "exit 2"])
except subprocess.CalledProcessError as e:
    print("code", e.returncode, e.cmd)
p = subprocess.Popen(["sh", "-c", "read x; echo got $x; exit 5"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
print(p.communicate(b"line\n"), p.returncode, p.wait())
p = subprocess.Popen(["sleep", "30"])
print(p.poll())
p.terminate()
print(p.wait(), p.returncode)
print(subprocess.run("exit 3", shell=True).returncode, subprocess.call("true", shell=True))
with subprocess.Popen(["printf", "a\\nb\\n"], stdout=subprocess.PIPE, text=True) as p:
    print(list(p.stdout))
print(subprocess.run(["sh", "-c", "echo $K"], env={"K": "v"}, stdout=subprocess.PIPE).stdout)
print(subprocess.getoutput("echo one; echo two"))
''',
    "asyncio_children": r'''
import asyncio
async def run(*argv, data=None):
    p = await asyncio.create_subprocess_exec(*argv, stdin=asyncio.subprocess.PIPE if data else None,
                                             stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    out, err = await p.communicate(data)
    return p.returncode, out, err
async def main():
    results = await asyncio.gather(run("sh", "-c", "sleep 0.2; echo slow"), run("echo", "fast"),
                                   run("tr", "a-z", "A-Z", data=b"upper\n"), run("sh", "-c", "echo e >&2; exit 6"))
    for r in results:
        print(r)
    p = await asyncio.create_subprocess_shell("echo via shell", stdout=asyncio.subprocess.PIPE)
    print(await p.stdout.readline(), await p.wait())
asyncio.run(main())
''',
}


@pytest.mark.parametrize("name", sorted(SAME_AS_CPYTHON))
def test_programs_match_host_cpython(env, name, tmp_path):
    import os
    import subprocess
    import sys
    program = SAME_AS_CPYTHON[name]
    host = subprocess.run([sys.executable, "-c", program], cwd=tmp_path, capture_output=True, text=True,
                          env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}, stdin=subprocess.DEVNULL, timeout=60)
    out, err = py(env, program)
    assert (out, err) == (host.stdout, "")
