"""What background jobs write reaches the host byte for byte, on its own stream, within the output
budget and only in the action that ran when it was written; path walks in a deep tree, pathname
expansion and redirections are charged for their work; a run stopped by the CPU budget shows only
its stop.
"""
import json
import time

from tarnwick import _native

KIB = 1 << 10
MIB = 1 << 20

ROOMY = (10**9, 64 * MIB, 64 * MIB, 1 * MIB)
SMALL_OUTPUT = (5_000_000, 32 * MIB, 1 * MIB, 64 * KIB)


def run(env, source):
    text, out, err = env.run(source, b"")
    return json.loads(text)["outcome"], out, err


def test_background_output_keeps_its_bytes():
    env = _native.NativeEnvironment(*ROOMY)
    _, out, err = run(env, "printf '\\xde\\n' & wait")
    assert (out, err) == (b"\xde\n", b"")
    _, out, err = run(env, "printf 'a\\xff' >&2 & wait; printf '\\xc3'")
    assert (out, err) == (b"\xc3", b"a\xff")


def test_background_standard_error_stays_standard_error():
    env = _native.NativeEnvironment(*ROOMY)
    _, out, err = run(env, "{ exec >&2; echo to-err; } & wait")
    assert (out, err) == (b"", b"to-err\n")
    _, out, err = run(env, "(echo to-err >&2; echo to-out) & wait")
    assert (out, err) == (b"to-out\n", b"to-err\n")


def test_a_substitution_keeps_what_its_background_job_wrote():
    env = _native.NativeEnvironment(*ROOMY)
    _, out, err = run(env, 'x=$(echo hi & wait); echo "[$x]"')
    assert (out, err) == (b"[hi]\n", b"")


def test_the_host_never_gets_more_than_the_output_budget():
    env = _native.NativeEnvironment(*SMALL_OUTPUT)
    outcome, out, err = run(env, "yes $'\\xde' & yes")
    assert outcome["stop_reason"] == "output_limit_exceeded"
    assert len(out) + len(err) <= 64 * KIB
    assert set(out) <= {0xDE, 0x0A, ord("y")}


def test_a_later_action_gets_none_of_an_earlier_job():
    env = _native.NativeEnvironment(*ROOMY)
    _, out, _ = run(env, "(sleep 1; yes y | head -c 50000) & echo started")
    assert out == b"started\n"
    _, out, err = run(env, "sleep 2; echo ok")
    assert (out, err) == (b"ok\n", b"")
    _, out, err = run(env, "echo ok")
    assert (out, err) == (b"ok\n", b"")


def timed(env, source):
    start = time.perf_counter()
    before = run(env, "true")[0]["usage"]["cpu_used"]
    outcome, out, err = run(env, source)
    seconds = time.perf_counter() - start
    return outcome["usage"]["cpu_used"] - before, seconds, out, err


def test_walks_in_a_deep_tree_are_charged_for_what_they_cost():
    env = _native.NativeEnvironment(10**11, 256 * MIB, 256 * MIB, 1 * MIB)
    outcome, out, err = run(env, "cd /tmp; for i in $(seq 1500); do mkdir d; cd d; done; : > f; pwd | wc -c")
    assert (out, err) == (b"3005\n", b"")
    for source in ["for i in $(seq 100); do cd .; done", "for i in $(seq 100); do : > f; done",
                   "for i in $(seq 100); do cat < f; done", "for i in $(seq 100); do echo *; done >/dev/null",
                   "for i in $(seq 100); do echo */../*; done >/dev/null"]:
        units, seconds, out, err = timed(env, source)
        assert err == b"", source
        # Each walk of the 3,000-byte path is charged by its components and bytes.
        assert units > 100 * 1500 * 3000 // 64, source
        # The host time stays well within what the charge pays for (generous for slow hosts).
        assert seconds < 1.0 * units / 1e6 + 0.5, source


def test_a_cpu_stop_in_a_redirection_shows_only_the_stop():
    # The budgets stop the run at many points of the loop, some inside the expansion of the
    # target, which then ends early ("/tmp/" alone): no error may be made of that.
    for cpu in range(100_000, 120_000, 997):
        env = _native.NativeEnvironment(cpu, 32 * MIB, 1 * MIB, 64 * KIB)
        outcome, _, err = run(env, 'a=(1 2 3); while :; do : > "/tmp/${a[*]}"; done')
        assert outcome["stop_reason"] == "cpu_exhausted"
        assert b"ambiguous" not in err and b"redirection" not in err, (cpu, err)
