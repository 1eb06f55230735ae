"""WebAssembly programs run from the host: arguments, pipelines, a trap with faulthandler on."""

import faulthandler

from conftest import outcome
from tarnwick import _native

# Writes its arguments, one a line.
ARGS = bytes.fromhex(
    "0061736d0100000001120360027f7f017f60047f7f7f7f017f600000026d0316776173695f736e617073686f745f"
    "70726576696577310e617267735f73697a65735f676574000016776173695f736e617073686f745f707265766965"
    "773108617267735f676574000016776173695f736e617073686f745f70726576696577310866645f777269746500"
    "01030201020503010001071302066d656d6f72790200065f737461727400030a70016e01047f4100410410001a41"
    "0028020021004104280200210141800841802010011a4100210202400340200220014f0d0141802020026a210320"
    "032d00004504402003410a3a00000b200241016a21020c000b0b411041802036020041142001360200410141104101"
    "411810021a0b"
)
# Divides by zero.
TRAP = bytes.fromhex(
    "0061736d01000000010401600000030201000503010001071302066d656d6f72790200065f737461727400000a0a"
    "010800410141006e1a0b"
)


def test_a_module_runs_like_a_command(env):
    env.write_file("/tmp/args.wasm", ARGS, 0o755)
    meta, out, err = outcome(env, "cd /tmp && ./args.wasm a b | tr a-z A-Z")
    assert meta["outcome"]["exit_status"] == 0, err
    assert out == b"./ARGS.WASM\nA\nB\n"


def test_a_trap_ends_the_program_not_the_host(env):
    faulthandler.enable()
    try:
        env.write_file("/tmp/trap.wasm", TRAP, 0o755)
        meta, out, err = outcome(env, "/tmp/trap.wasm; echo after $?")
    finally:
        faulthandler.disable()
    assert err == b"/tmp/trap.wasm: wasm execution failed: wasm trap: integer divide by zero\n"
    assert out == b"after 126\n"


def test_a_module_writing_into_a_pipe_uses_no_output_budget():
    env = _native.NativeEnvironment(10**8, 1 << 26, 1 << 26, 1 << 16)
    env.write_file("/tmp/args.wasm", ARGS, 0o755)
    source = "x=$(printf '%020000d' 0); for i in $(seq 10); do /tmp/args.wasm $x $x; done | wc -c"
    meta, out, err = outcome(env, source)
    assert (meta["outcome"]["stop_reason"], out, err) == (None, b"400170\n", b"")
