"""mount_cpython: a CPython-for-WASI bundle imported onto / as one transaction, its launchers, an
optional venv, and (when the test fixture is there) the real interpreter run end to end."""
import os
import pathlib
import shutil

import pytest

from tarnwick import _native
from conftest import ROOMY, outcome
from test_wasm import ARGS

BUILD = pathlib.Path(_native.__file__).resolve().parents[2]
FIXTURE = pathlib.Path(os.environ.get("TW_CPYTHON_WASI", BUILD / "cpython-wasi")) / "python-3.12.0.wasm"

LAUNCHERS = [f"{d}/{n}" for d in ("/bin", "/usr/bin") for n in ("python", "python3", "python3.13")]
CONFIG = (b"home = /usr/bin\ninclude-system-site-packages = false\nversion = 3.13.7\n"
          b"executable = /usr/bin/python3.wasm\n")
VENV_MESSAGE = "CPython venv must have a separate absolute VFS path"


def bundle(root, image=ARGS, extra=None):
    """A host tree laid out like the machine's root: the interpreter module and a stdlib file."""
    files = {"usr/lib/python3.13/os.py": b"# os\n", **(extra or {})}
    if image is not None:
        files["usr/bin/python3.wasm"] = image
    for rel, data in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        os.chmod(path, 0o755 if rel.endswith(".wasm") else 0o644)
    return root


def state(env):
    """Everything a failed mount must leave as it was: every node outside /proc and /dev with its
    kind, mode, size and time, every file's digest and link's target, the disk figures, the
    shell's PATH and VIRTUAL_ENV."""
    _, listing, _ = env.run(
        "find / -path /proc -prune -o -path /dev -prune -o -print0 | xargs -0 stat -c '%n %F %a %s %Y'; "
        "find / -path /proc -prune -o -path /dev -prune -o -type f -print0 | xargs -0 sha256sum; "
        "find / -path /proc -prune -o -path /dev -prune -o -type l -print0 | "
        "xargs -0 sh -c 'for l; do echo \"$l -> $(readlink \"$l\")\"; done' sh; "
        'echo "PATH=$PATH VIRTUAL_ENV=${VIRTUAL_ENV-unset}"', b"")
    md, _, _ = outcome(env, "true")
    usage = md["outcome"]["usage"]
    return listing, usage["disk_current"], usage["disk_peak"]


def link_targets(env, paths):
    _, out, _ = env.run("for p in " + " ".join(f"'{p}'" for p in paths) + "; do readlink \"$p\" || echo none; done",
                        b"")
    return out.decode().splitlines()


def test_surface():
    method = _native.NativeEnvironment.mount_cpython
    assert method.__text_signature__ == "($self, host_root, venv)"
    assert method.__doc__ == (
        "Import one verified WASI bundle and configure its launchers in a single VFS transaction.\n"
        "A venv receives ordinary CPython prefix metadata and its own site-packages directory.")
    env = _native.NativeEnvironment(*ROOMY)
    with pytest.raises(TypeError):
        env.mount_cpython("/tmp")  # venv is required, None included
    with pytest.raises(TypeError):
        env.mount_cpython("/tmp", b"/opt/venv")


def test_launchers_replace_the_builtin_stubs(env, tmp_path):
    _, out, _ = env.run("stat -c %F /usr/bin/python3 /bin/python3.13", b"")
    assert b"symbolic link" not in out
    assert env.mount_cpython(str(bundle(tmp_path / "b")), None) is None
    assert link_targets(env, LAUNCHERS) == ["/usr/bin/python3.wasm"] * 6
    assert env.read_file("/usr/lib/python3.13/os.py") == b"# os\n"
    # The launchers reach the module through the WebAssembly layer, under their own names.
    meta, out, err = outcome(env, "python3 a b; /bin/python3.13 c; cd /usr/bin && ./python d")
    assert meta["outcome"]["exit_status"] == 0, err
    assert out == b"/usr/bin/python3\na\nb\n/bin/python3.13\nc\n./python\nd\n"
    # The same bundle again changes nothing: every launcher is already in place.
    before = state(env)
    env.mount_cpython(str(bundle(tmp_path / "b")), None)
    assert state(env) == before


def test_venv_layout_and_shell_variables(env, tmp_path):
    env.run("PATH=/usr/bin:/opt/venv/bin:/bin", b"")
    env.mount_cpython(str(bundle(tmp_path / "b")), "/opt/venv")
    assert env.read_file("/opt/venv/pyvenv.cfg") == CONFIG and len(CONFIG) == 105
    assert env.read_file("/opt/venv/bin/activate") == (
        b"VIRTUAL_ENV='/opt/venv'; export VIRTUAL_ENV; PATH=\"$VIRTUAL_ENV/bin:$PATH\"; export PATH\n")
    _, out, _ = env.run("cd /opt/venv && stat -c '%a %F %n' bin lib lib/python3.13 lib/python3.13/site-packages "
                        "pyvenv.cfg bin/activate", b"")
    assert out.decode().splitlines() == [
        "755 directory bin", "755 directory lib", "755 directory lib/python3.13",
        "755 directory lib/python3.13/site-packages", "644 regular file pyvenv.cfg", "644 regular file bin/activate",
    ]
    venv_launchers = [f"/opt/venv/bin/{n}" for n in ("python", "python3", "python3.13")]
    assert link_targets(env, LAUNCHERS + venv_launchers) == ["/usr/bin/python3.wasm"] * 9
    expected = b"/opt/venv/bin:/usr/bin:/bin /opt/venv\nPATH=/opt/venv/bin:/usr/bin:/bin\nVIRTUAL_ENV=/opt/venv\n"
    show = 'echo "$PATH $VIRTUAL_ENV"; env | grep -E "^(PATH|VIRTUAL_ENV)=" | sort'
    assert env.run(show, b"")[1] == expected
    _, out, _ = env.run("command -v python3", b"")
    assert out == b"/opt/venv/bin/python3\n"
    # A second call finds everything in place, and PATH keeps one entry for the venv, in front.
    before = state(env)
    env.mount_cpython(str(bundle(tmp_path / "b")), "/opt/venv")
    assert state(env) == before
    assert env.run(show, b"")[1] == expected


@pytest.mark.parametrize("setup, venv, path", [
    ("unset PATH", "/usrx/venv", "/usrx/venv/bin"),
    ("PATH=/v/bin", "/v", "/v/bin"),
    ("PATH=/v/bin::/v/bin:/bin:", "/v", "/v/bin::/bin:"),
    ("PATH=", "/v", "/v/bin:"),
])
def test_path_update(env, tmp_path, setup, venv, path):
    env.run(setup, b"")
    env.mount_cpython(str(bundle(tmp_path / "b")), venv)
    assert env.run('printf %s "$PATH"', b"")[1] == path.encode()


def test_activate_escapes_single_quotes(env, tmp_path):
    venv = "/opt/it's a 'venv'"
    env.mount_cpython(str(bundle(tmp_path / "b")), venv)
    text = env.read_file(venv + "/bin/activate")
    assert text == (b"VIRTUAL_ENV='/opt/it'\\''s a '\\''venv'\\'''; export VIRTUAL_ENV; "
                    b"PATH=\"$VIRTUAL_ENV/bin:$PATH\"; export PATH\n")
    # Sourced by the shell it gives the path back unchanged.
    _, out, _ = env.run("unset VIRTUAL_ENV; PATH=/bin; . \"/opt/it's a 'venv'/bin/activate\"; "
                        'printf "%s|%s" "$VIRTUAL_ENV" "$PATH"', b"")
    assert out == f"{venv}|{venv}/bin:/bin".encode()


@pytest.mark.parametrize("venv", [
    "/", "/usr", "/usr/lib/venv", "/bin/v", "/dev", "/proc/v", "relative", "", "/opt/venv/", "/opt//venv",
    "/opt/./venv", "/opt/../venv", "/opt/v\0nv", "/" + "v" * 4096,
])
def test_venv_path_refusals(env, tmp_path, venv):
    before = state(env)
    with pytest.raises(_native.SimulationError) as error:
        env.mount_cpython(str(bundle(tmp_path / "b")), venv)
    assert str(error.value) == VENV_MESSAGE
    assert state(env) == before


# One failure per step; each must leave the filesystem and the shell exactly as they were.
FAILURES = {
    "host_root_missing": (None, None, "cannot resolve host root {missing}: No such file or directory (os error 2)"),
    "bundle_fifo": (None, None, "unsupported host file type: {host}/usr/lib/zz"),
    "no_image": (None, None, "CPython WASI image is not mounted"),
    "image_is_directory": (None, None, "CPython WASI image is not mounted"),
    "launcher_file": ("rm /usr/bin/python3.13; echo x > /usr/bin/python3.13", None,
                      "CPython launcher conflicts with an existing VFS node: /usr/bin/python3.13"),
    "launcher_other_link": ("rm /bin/python; ln -s /usr/bin/python3 /bin/python", None,
                            "CPython launcher conflicts with an existing VFS node: /bin/python"),
    "launcher_other_stub": ("rm /bin/python3; mv /bin/true /bin/python3", None,
                            "CPython launcher conflicts with an existing VFS node: /bin/python3"),
    "venv_dir_blocked": ("mkdir -p /opt/venv && echo x > /opt/venv/lib", "/opt/venv",
                         "Not a directory: /opt/venv/lib"),
    "config_differs": ("mkdir -p /opt/venv && printf '%s ' \"$(cat /tmp/cfg)\" > /opt/venv/pyvenv.cfg", "/opt/venv",
                       "CPython venv configuration conflicts with an existing file"),
    "config_is_directory": ("mkdir -p /opt/venv/pyvenv.cfg", "/opt/venv", "Is a directory: /opt/venv/pyvenv.cfg"),
    "config_is_stub": ("mkdir -p /opt/venv && ln -s /usr/bin/true /opt/venv/pyvenv.cfg", "/opt/venv",
                       "Invalid argument: opaque native executable: /opt/venv/pyvenv.cfg"),
    "venv_launcher": ("mkdir -p /opt/venv/bin && ln -s /usr/bin/python3 /opt/venv/bin/python3", "/opt/venv",
                      "CPython launcher conflicts with an existing VFS node: /opt/venv/bin/python3"),
    "activate_differs": ("mkdir -p /opt/venv/bin && echo '# mine' > /opt/venv/bin/activate", "/opt/venv",
                         "CPython venv activation conflicts with an existing file"),
}


@pytest.mark.parametrize("case", sorted(FAILURES))
def test_failures_roll_back_everything(env, tmp_path, case):
    setup, venv, message = FAILURES[case]
    host = bundle(tmp_path / "b", image=None if case in ("no_image", "image_is_directory") else ARGS)
    if case == "image_is_directory":
        (host / "usr/bin/python3.wasm").mkdir(parents=True)
    if case == "bundle_fifo":
        os.mkfifo(host / "usr/lib/zz")
    if case == "host_root_missing":
        host = tmp_path / "missing"
    env.write_file("/tmp/cfg", CONFIG, 0o644)
    if setup is not None:
        meta, _, err = outcome(env, setup)
        assert meta["outcome"]["exit_status"] == 0, err
    before = state(env)
    with pytest.raises(_native.SimulationError) as error:
        env.mount_cpython(str(host), venv)
    assert str(error.value) == message.format(host=host, missing=tmp_path / "missing")
    assert state(env) == before


def test_disk_exhausted_while_laying_out_the_venv(tmp_path):
    host = bundle(tmp_path / "b")
    probe = _native.NativeEnvironment(*ROOMY)
    probe.mount_cpython(str(host), None)
    mounted = outcome(probe, "true")[0]["outcome"]["usage"]["disk_current"]
    # Room for the bundle and the launchers and one more directory, not for the whole venv.
    env = _native.NativeEnvironment(ROOMY[0], ROOMY[1], mounted + 300, ROOMY[3])
    before = state(env)
    with pytest.raises(_native.SimulationError) as error:
        env.mount_cpython(str(host), "/opt/venv")
    assert str(error.value) == "No space left on device"
    assert state(env) == before
    env.mount_cpython(str(host), None)  # without the venv it fits
    assert link_targets(env, ["/usr/bin/python3"]) == ["/usr/bin/python3.wasm"]


@pytest.mark.skipif(not FIXTURE.is_file(), reason="no CPython WASI fixture (scripts/install-deps fetches it)")
def test_cpython_for_wasi_runs_end_to_end(tmp_path):
    host = tmp_path / "bundle"
    (host / "usr/bin").mkdir(parents=True)
    shutil.copyfile(FIXTURE, host / "usr/bin/python3.wasm")
    os.chmod(host / "usr/bin/python3.wasm", 0o755)
    # Compiling charges the module's size 66 times to memory while it lasts.
    env = _native.NativeEnvironment(10**11, 1 << 32, 1 << 27, 1 << 20)
    env.mount_cpython(str(host), "/opt/venv")
    meta, out, err = outcome(env, "python3 -c 'print(6*7)' && /opt/venv/bin/python -c 'import sys; print(sys.prefix)'")
    assert (meta["outcome"]["exit_status"], out) == (0, b"42\n/opt/venv\n"), err
