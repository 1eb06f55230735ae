"""WebAssembly from the host: precompiled companions and the module queries of tarnwick._native,
and a guest's display frames read and keys injected through NativeContainer."""

import base64
import json
import re
from pathlib import Path

import pytest

from conftest import outcome
from tarnwick import NativeContainer, SimulationError, _native

GUESTS = Path(_native.__file__).resolve().parents[2] / "tests" / "wasm_guests"
ROOMY = (10**9, 1 << 26, 1 << 26, 1 << 20)


def guest(name):
    path = GUESTS / name
    if not path.exists():
        pytest.skip("the WebAssembly guest toolchain is not installed")
    return path.read_bytes()


def test_module_queries():
    assert _native.is_bundled_python_module("builtins") is True
    assert _native.is_bundled_python_module("sys") is True
    assert _native.is_bundled_python_module("no_such_module") is False
    assert _native.is_bundled_python_module("") is False
    with pytest.raises(TypeError):
        _native.is_bundled_python_module(b"sys")
    build = _native.precompiled_wasm_build_id()
    assert re.fullmatch("[0-9a-f]{64}", build)
    assert _native.precompiled_wasm_build_id() == build
    assert _native.is_bundled_python_module.__text_signature__ == "(name)"
    assert _native.precompile_wasm.__text_signature__ == "(source, executable=False)"
    assert _native.register_trusted_precompiled_wasm.__doc__.endswith(
        "Never pass guest files or untrusted code: compatibility checks do not authenticate a companion."
    )


def test_precompiled_companions(env):
    with pytest.raises(SimulationError, match="^not a binary$"):
        _native.precompile_wasm(b"text")
    with pytest.raises(TypeError):
        _native.precompile_wasm("\0asm")
    with pytest.raises(SimulationError, match="^not a binary$"):
        _native.register_trusted_precompiled_wasm(b"text", b"")
    source = guest("hello.wasm")
    try:
        companion = _native.precompile_wasm(source, executable=True)
    except SimulationError as error:
        if "persistent cache directory" in str(error):
            pytest.skip("no persistent cache directory")
        raise
    assert isinstance(companion, bytes) and companion
    assert _native.register_trusted_precompiled_wasm(source, b"not a companion") == "incompatible"
    assert _native.register_trusted_precompiled_wasm(source, companion, True) == "registered"
    assert _native.register_trusted_precompiled_wasm(bytearray(source), companion, executable=True) == "registered"
    env.write_file("/tmp/hello.wasm", source, 0o755)
    meta, out, err = outcome(env, "/tmp/hello.wasm x")
    assert meta["outcome"]["exit_status"] == 0, err
    assert b"arg 1: x\n" in out


def test_a_guest_presents_frames_and_reads_keys():
    box = NativeContainer(*ROOMY, False)
    box.write_file("/tmp/display.wasm", guest("display.wasm"), 0o755)
    view = json.loads(box.start_execute("/tmp/display.wasm", b""))
    action = view["action_id"]
    box.inject_key(action, 65, True)
    box.inject_key(action, 66, False)
    out = b""
    for _ in range(100):
        if view["state"]["state"] == "complete":
            break
        view = json.loads(box.poll_action(action))
        out += base64.b64decode(json.loads(box.read_action_output(action))["stdout_base64"])
    assert view["state"]["state"] == "complete"
    assert b"present 0\npresent 0\nkey 65 pressed 1\nkey 66 pressed 0\nno key 6\n" in out
    generation, width, height, frame = box.display_frame(action)
    assert (generation, width, height) == (2, 4, 2)
    assert frame == bytes([0xAB]) + bytes(range(1, 32))
