"""Python programs in the machine and its files, processes and clocks: open() and io, os and
os.path, time, pathlib, shutil, glob and tempfile."""
import json

from tarnwick import _native
from conftest import outcome, run, ROOMY


def py(env, program, shell_after=""):
    """Run a program as python3 in /work, then an optional shell line; stdout and stderr."""
    script = "mkdir -p /work && cd /work && cat > /tmp/p.py <<'EOF'\n" + program + "\nEOF\npython3 /tmp/p.py"
    if shell_after:
        script += "; " + shell_after
    _, out, err = run(env, script)
    return out.decode(), err.decode()


def test_a_write_without_close_reaches_the_file(env):
    _, out, err = run(env, "cd /tmp && python3 -c 'open(\"a.txt\",\"w\").write(\"hi\\n\")'; cat a.txt")
    assert (out, err) == (b"hi\n", b"")


def test_text_and_binary_modes(env):
    out, err = py(env, r'''
with open("b.bin", "wb") as f:
    f.write(bytes(range(5)))
with open("b.bin", "rb") as f:
    print(f.read(2), f.tell(), f.read())
with open("t.txt", "w", newline="") as f:
    f.write("one\r\ntwo\rthree\nfour")
with open("t.txt") as f:
    print(list(f))
with open("t.txt", newline="") as f:
    print(f.readline(), f.readline().encode())
with open("u.txt", "w", encoding="utf-8") as f:
    f.write("héllo\nwörld\n")
with open("u.txt", encoding="utf-8") as f:
    line = f.readline(); pos = f.tell(); rest = f.read(); f.seek(pos); print(repr(line), pos, repr(rest), repr(f.read(2)))
with open("u.txt", "a") as f:
    f.write("end\n"); print(f.tell())
with open("u.txt", "r+") as f:
    f.write("H"); f.seek(0); print(repr(f.read()))
print(open("u.txt", "rb").read().count(b"\n"))
''')
    assert err == ""
    assert out.split("\n")[:-1] == [
        "b'\\x00\\x01' 2 b'\\x02\\x03\\x04'",
        "['one\\n', 'two\\n', 'three\\n', 'four']",
        "one\r", " b'two\\r'",
        "'héllo\\n' 7 'wörld\\n' 'wö'",
        "18",
        "'Héllo\\nwörld\\nend\\n'",
        "3",
    ]


def test_file_errors_carry_errno_and_path(env):
    out, err = py(env, r'''
import os
os.mkdir("d")
cases = [lambda: open("missing.txt"), lambda: open("d"), lambda: open("d", "w"), lambda: open("d/x/y", "w"),
         lambda: os.remove("missing"), lambda: os.rmdir("nothere"), lambda: os.listdir("missing"),
         lambda: open("x.txt", "rw"), lambda: open("x.txt", "rb", encoding="utf-8"), lambda: open("x.txt", "w", buffering=0),
         lambda: open(3)]
open("x.txt", "w").close()
cases.append(lambda: open("x.txt", "x"))
cases += [lambda: open("x.txt/"), lambda: open("nd/", "w")]
for case in cases:
    try:
        case()
        print("no error")
    except OSError as e:
        print(type(e).__name__, e.errno, e.filename)
    except ValueError as e:
        print("ValueError", e)
''')
    assert err == ""
    assert out.splitlines() == [
        "FileNotFoundError 2 missing.txt", "IsADirectoryError 21 d", "IsADirectoryError 21 d",
        "FileNotFoundError 2 d/x/y", "FileNotFoundError 2 missing", "FileNotFoundError 2 nothere",
        "FileNotFoundError 2 missing", "ValueError must have exactly one of create/read/write/append mode",
        "ValueError binary mode doesn't take an encoding argument", "ValueError can't have unbuffered text I/O",
        "UnsupportedOperation None None", "FileExistsError 17 x.txt",
        "NotADirectoryError 20 x.txt/", "IsADirectoryError 21 nd/",
    ]


def test_the_empty_path_names_no_file(env):
    # Not the working directory: every call on "" fails with ENOENT, and the queries answer False.
    out, err = py(env, r'''
import os
print(os.path.exists(""), os.path.isfile(""), os.path.isdir(""), os.path.islink(""))
for case in (lambda: os.stat(""), lambda: os.listdir(""), lambda: open(""), lambda: open("", "w"), lambda: os.mkdir(""),
             lambda: os.makedirs("", exist_ok=True), lambda: os.chdir(""), lambda: os.remove(""), lambda: os.readlink("")):
    try:
        case()
        print("no error")
    except OSError as e:
        print(type(e).__name__, e.errno, repr(e.filename))
print(os.getcwd(), sorted(os.listdir()))
''')
    assert err == ""
    assert out.splitlines() == ["False False False False"] + ["FileNotFoundError 2 ''"] * 9 + ["/work []"]


def test_a_full_disk_is_enospc_and_keeps_earlier_files():
    env = _native.NativeEnvironment(ROOMY[0], ROOMY[1], 1 << 20, ROOMY[3])
    out, err = py(env, r'''
open("keep.txt", "w").write("kept\n")
try:
    with open("big.bin", "wb") as f:
        for _ in range(64):
            f.write(b"x" * 65536)
except OSError as e:
    print(e.errno, e.strerror)
print(open("keep.txt").read(), end="")
''')
    assert (out, err) == ("28 No space left on device\nkept\n", "")


def test_appending_through_a_link_appends_to_its_target(env):
    out, err = py(env, r'''
import os
open("t.txt", "w").write("a\n")
os.symlink("t.txt", "l")
with open("l", "a") as f:
    f.write("b\n")
with open("l", "w") as f:
    f.write("c\n")
print(os.path.islink("l"), repr(open("t.txt").read()))
''')
    assert (out, err) == ("True 'c\\n'\n", "")
    out, err = py(env, r'''
import os, _tarnwick_vfs
open("t2.txt", "w").write("a\n")
os.symlink("t2.txt", "l2")
print(_tarnwick_vfs.append_text("l2", "b\n"), os.path.islink("l2"), repr(open("t2.txt").read()))
''')
    assert (out, err) == ("4 True 'a\\nb\\n'\n", "")


def test_many_small_writes_cost_what_their_bytes_cost():
    def cpu(lines):
        md, out, err = outcome(_native.NativeEnvironment(*ROOMY), "cd /tmp && python3 -c 'f = open(\"w.txt\", \"w\")\nfor i in range(%d): f.write(\"x\" * 99 + \"\\n\")'" % lines)
        assert err == b""
        return md["outcome"]["usage"]["cpu_used"]
    base = cpu(0)
    one, two = cpu(2000) - base, cpu(4000) - base
    # A whole-file rewrite per write would make twice the lines cost four times as much.
    assert two < 2.5 * one


def test_os_and_os_path(env):
    out, err = py(env, r'''
import os, os.path
os.makedirs("a/b/c", exist_ok=True); os.makedirs("a/b/c", exist_ok=True)
open("a/b/f.txt", "w").write("12345")
print(sorted(os.listdir("a/b")), os.stat("a/b/f.txt").st_size, os.path.getsize("a/b/f.txt"))
print([(r, d, f) for r, d, f in os.walk("a")])
os.rename("a/b/f.txt", "a/g.txt"); os.remove("a/g.txt"); print(os.path.exists("a/g.txt"))
print(os.path.join("x", "y", "z.py"), os.path.splitext("z.tar.gz"), os.path.abspath("q"), os.path.relpath("/work/a/b", "/work/c"))
print(os.path.isdir("a"), os.path.isfile("a"), os.path.basename("/p/q.txt"), os.path.dirname("/p/q.txt"), os.path.normpath("/a/./b/../c"))
os.chdir("a"); print(os.getcwd(), os.environ["PWD"]); os.chdir("..")
print(os.getpid() > 0, type(os.environ["HOME"]).__name__, "HOME" in os.environ, os.getenv("NOPE", "dflt"))
for call in (os.fork, lambda: os.execv("/bin/true", ["true"])):
    try:
        call()
    except OSError as e:
        print(e.errno, e)
''', "pwd")
    assert err == ""
    assert out.splitlines() == [
        "['c', 'f.txt'] 5 5",
        "[('a', ['b'], []), ('a/b', ['c', 'f.txt'][:1], ['f.txt']), ('a/b/c', [], [])]".replace("['c', 'f.txt'][:1]", "['c']"),
        "False",
        "x/y/z.py ('z.tar', '.gz') /work/q ../a/b",
        "True False q.txt /p /a/c",
        "/work/a /work/a",
        "True str True dflt",
        "38 [Errno 38] os.fork is not supported by tarnwick",
        "38 [Errno 38] os.exec* is not supported by tarnwick",
        "/work",
    ]


def test_sleep_moves_the_virtual_clock_exactly(env):
    out, err = py(env, r'''
import time
t0, w0 = time.monotonic(), time.time()
time.sleep(2)
print(time.monotonic() - t0, time.time() - w0)
print(time.gmtime(0), time.strftime("%Y-%m-%d %H:%M:%S %a %j", time.gmtime(1700000000)))
print(time.perf_counter is time.monotonic or time.perf_counter.__name__)
''')
    assert err == ""
    lines = out.splitlines()
    assert lines[0] == "2.0 2.0"
    assert lines[1] == ("time.struct_time(tm_year=1970, tm_mon=1, tm_mday=1, tm_hour=0, tm_min=0, tm_sec=0, "
                        "tm_wday=3, tm_yday=1, tm_isdst=0) 2023-11-14 22:13:20 Tue 318")


def test_pathlib_shutil_glob_and_tempfile(env):
    out, err = py(env, r'''
import glob, os, shutil, tempfile
from pathlib import Path
p = Path("proj")
(p / "src" / "pkg").mkdir(parents=True)
(p / "src" / "a.py").write_text("print(1)\n")
(p / "src" / "pkg" / "b.py").write_text("x = 2\n")
(p / "src" / ".hidden.py").write_text("")
(p / "README.md").write_text("hello")
print([str(x) for x in p.glob("**/*.py")], sorted(x.name for x in p.iterdir()))
shutil.copytree("proj", "copy"); shutil.copy("proj/README.md", "r.md"); shutil.move("r.md", "copy")
print(glob.glob("copy/*"), glob.glob("*.md"), glob.glob("copy/**/*.py"))
shutil.rmtree("copy"); print(os.path.exists("copy"))
d = tempfile.mkdtemp(); print(d.startswith("/tmp/tmp"), os.path.isdir(d))
with tempfile.NamedTemporaryFile("w+", suffix=".txt") as f:
    f.write("abc"); f.seek(0); print(f.read(), os.path.exists(f.name))
print(os.path.exists(f.name))
''', "cat proj/README.md")
    assert err == ""
    assert out.splitlines() == [
        "['proj/src/a.py', 'proj/src/pkg/b.py'] ['README.md', 'src']",
        "['copy/README.md', 'copy/r.md', 'copy/src'] [] ['copy/src/a.py', 'copy/src/pkg/b.py']",
        "False",
        "True True",
        "abc True",
        "False",
        "hello",
    ]


def _host_zip(members):
    """A ZIP archive made by the host's zipfile: (name, data, method, level) for each member."""
    import io
    import zipfile
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        for name, data, method, level in members:
            z.writestr(zipfile.ZipInfo(name), data, compress_type=method, compresslevel=level)
    return buffer.getvalue()


def test_zipfile_reads_deflated_and_stored_members(env):
    import random
    import zipfile
    rng = random.Random(5)
    text = b"".join(b"line %d of a text that repeats itself\n" % (i % 37) for i in range(3000))
    noise = bytes(rng.randrange(256) for _ in range(20000))
    members = [("text.txt", text, zipfile.ZIP_DEFLATED, 9), ("fixed.txt", b"abcabcabcabc" * 3, zipfile.ZIP_DEFLATED, 1),
               ("noise.bin", noise, zipfile.ZIP_DEFLATED, 6), ("raw.bin", noise[:1000], zipfile.ZIP_DEFLATED, 0),
               ("stored.txt", b"kept as is", zipfile.ZIP_STORED, None), ("dir/", b"", zipfile.ZIP_STORED, None)]
    env.write_file("/work/host.zip", _host_zip(members), 0o644)
    out, err = py(env, r'''
import zipfile
with zipfile.ZipFile("host.zip") as z:
    print(z.namelist())
    for info in z.infolist():
        data = z.read(info.filename)
        print(info.filename, info.compress_type, len(data), info.file_size)
    z.extractall("out")
print(sorted(__import__("os").listdir("out")))
''', "cmp out/noise.bin /dev/null >/dev/null 2>&1; cat out/stored.txt")
    assert err == ""
    assert out.splitlines() == [
        "['text.txt', 'fixed.txt', 'noise.bin', 'raw.bin', 'stored.txt', 'dir/']",
        "text.txt 8 %d %d" % (len(text), len(text)), "fixed.txt 8 36 36", "noise.bin 8 20000 20000",
        "raw.bin 8 1000 1000", "stored.txt 0 10 10", "dir/ 0 0 0",
        "['dir', 'fixed.txt', 'noise.bin', 'raw.bin', 'stored.txt', 'text.txt']",
        "kept as is",
    ]
    assert env.read_file("/work/out/text.txt") == text
    assert env.read_file("/work/out/noise.bin") == noise


def test_zipfile_writes_what_unzip_lists_and_reads_what_zip_made(env):
    out, err = py(env, r'''
import os, zipfile
os.makedirs("src/d")
open("src/a.txt", "w").write("alpha\n")
open("src/d/b.txt", "w").write("beta\n")
with zipfile.ZipFile("mine.zip", "w") as z:
    z.write("src/a.txt", "a.txt")
    z.write("src/d", "d")
    z.write("src/d/b.txt", "d/b.txt")
    z.writestr("note.txt", "from a string")
for bad in ("../up.txt", "/abs.txt", "a/./b"):
    try:
        with zipfile.ZipFile("bad.zip", "w") as z:
            z.writestr(bad, "x")
    except ValueError as e:
        print(e)
try:
    zipfile.ZipFile("mine.zip", "x")
except FileExistsError as e:
    print(e.errno)
try:
    zipfile.ZipFile("src/a.txt")
except zipfile.BadZipFile as e:
    print("BadZipFile", e)
''', "unzip -l mine.zip; cd src && zip -r ../theirs.zip a.txt d > /dev/null && cd .. && python3 -c '"
       "import zipfile; z = zipfile.ZipFile(\"theirs.zip\"); print(z.namelist(), z.read(\"d/b.txt\"))'")
    assert err == ""
    assert out.splitlines() == [
        "unsafe ZIP member name: ../up.txt", "unsafe ZIP member name: /abs.txt", "unsafe ZIP member name: a/./b",
        "17", "BadZipFile invalid ZIP archive: src/a.txt: missing end-of-central-directory record",
        "        6  a.txt", "        0  d/", "        5  d/b.txt", "       13  note.txt",
        "['a.txt', 'd/', 'd/b.txt'] b'beta\\n'",
    ]


def test_zipfile_reads_through_unzip(env):
    # Archives the machine's zip made and the host made; members missing; archives bad or absent.
    import zipfile
    env.write_file("/work/host.zip", _host_zip([("p/q.txt", b"deflated " * 50, zipfile.ZIP_DEFLATED, 6),
                                                ("r.txt", b"stored", zipfile.ZIP_STORED, None)]), 0o644)
    env.write_file("/work/cut.zip", _host_zip([("x.txt", b"x" * 100, zipfile.ZIP_STORED, None)])[:60], 0o644)
    out, err = py(env, r'''
import io, os, zipfile
os.makedirs("t/sub")
open("t/one.txt", "w").write("one\n")
open("t/sub/two.txt", "w").write("two\n")
os.system("cd t && zip -r ../made.zip one.txt sub > /dev/null")
with zipfile.ZipFile("made.zip") as z:
    print(z.namelist(), z.read("sub/two.txt"), z.read(z.getinfo("one.txt")), z.read("sub/"))
    z.extract("sub/two.txt", "x")
    try:
        z.read("nope.txt")
    except KeyError as e:
        print("KeyError", e)
print(open("x/sub/two.txt").read(), end="")
with zipfile.ZipFile(io.BytesIO(open("host.zip", "rb").read())) as z:
    print([(i.filename, i.file_size, len(z.read(i))) for i in z.infolist()])
with zipfile.ZipFile("made.zip", "a") as z:
    z.writestr("three.txt", "three")
for name in ("t/one.txt", "cut.zip", "-odd.zip"):
    if name.startswith("-"):
        open(name, "wb").write(b"PK not really")
    try:
        zipfile.ZipFile(name)
    except zipfile.BadZipFile as e:
        print("BadZipFile", e)
for name in ("absent.zip", "t"):
    try:
        zipfile.ZipFile(name)
    except OSError as e:
        print(type(e).__name__, e.errno, e.filename)
print(zipfile.is_zipfile("made.zip"), zipfile.is_zipfile("cut.zip"), zipfile.is_zipfile("absent.zip"))
print([n for n in os.listdir("/tmp") if n.startswith("zipfile-") or n.endswith(".zip")])
''', "unzip -l made.zip")
    assert err == ""
    lines = out.splitlines()
    assert lines[:4] == [
        "['one.txt', 'sub/', 'sub/two.txt'] b'two\\n' b'one\\n' b''",
        "KeyError \"There is no item named 'nope.txt' in the archive\"",
        "two",
        "[('p/q.txt', 450, 450), ('r.txt', 6, 6)]",
    ]
    assert lines[4:] == [
        "BadZipFile invalid ZIP archive: t/one.txt: missing end-of-central-directory record",
        "BadZipFile invalid ZIP archive: cut.zip: missing end-of-central-directory record",
        "BadZipFile invalid ZIP archive: ./-odd.zip: missing end-of-central-directory record",
        "FileNotFoundError 2 absent.zip", "IsADirectoryError 21 t", "True False False", "[]",
        "        4  one.txt", "        0  sub/", "        4  sub/two.txt", "        5  three.txt",
    ]


def test_native_modules_check_their_arguments(env):
    out, err = py(env, r'''
import _tarnwick_vfs as v, _os, _time, os, time
def t(f):
    try:
        print(repr(f()))
    except Exception as e:
        print(type(e).__name__, e)
v.write_text("m", "x")
v.symlink("m", "ln")
for f in (lambda: v.read_text("a", "b"), lambda: v.disk_usage(1), lambda: v.read_text(3),
          lambda: (v.chmod("m", 0o100755), oct(v.stat("m", True)[0])), lambda: v.chmod("m", -1),
          lambda: v.chmod("m", 2**32), lambda: v.chmod("m", "755"),
          lambda: (v.stat("ln", 0)[3], v.stat("ln", [])[3], v.stat("ln", "y")[3]),
          lambda: v.glob("**x/*.py"), lambda: v.glob("***"), lambda: v.remove_tree("/proc"),
          lambda: _os.environ.get("PWD"), lambda: _os.getenv(3), lambda: _os.getenv("NOPE", 5),
          lambda: os.kill(os.getpid(), 0), lambda: os.kill(-1, 9), lambda: os.kill(99999, 15).errno,
          lambda: time.sleep(-0.0), lambda: time.sleep(-1), lambda: time.sleep(float("inf")),
          lambda: time.sleep("1"), lambda: time.sleep(2**64 / 1e9 * 2), lambda: _time.monotonic(1),
          lambda: time.clock_gettime(99), lambda: time.mktime((2024, 13, 1, 0, 0, 0, 0, 0, 0))):
    t(f)
''')
    assert err == ""
    assert out.splitlines() == [
        "TypeError _tarnwick_vfs.read_text() expected 1..=1 positional arguments, got 2",
        "TypeError _tarnwick_vfs.disk_usage() expected 0..=0 positional arguments, got 1",
        "TypeError expected a string, got int",
        "(None, '0o755')",
        "ValueError mode must be a non-negative integer",
        "ValueError mode must be a non-negative integer",
        "ValueError mode must be a non-negative integer",
        "(2, 2, 0)",
        "ValueError invalid glob pattern: recursive wildcards must form a single path component",
        "ValueError invalid glob pattern: wildcards are either regular `*` or recursive `**`",
        "OSError [Errno 30] Read-only filesystem: '/proc'",
        "'/work'",
        "TypeError expected a string, got int",
        "5",
        "ValueError unsupported signal",
        "ValueError os.kill pid is out of range",
        "ProcessLookupError [Errno 3] No such process",
        "None",
        "ValueError time.sleep() length must be a finite non-negative number",
        "ValueError time.sleep() length must be a finite non-negative number",
        "TypeError must be real number, not str",
        "OverflowError time.sleep() length is too large",
        "TypeError time.monotonic() expected 0..=0 positional arguments, got 1",
        "OSError [Errno 22] Invalid argument",
        "OverflowError mktime argument out of range",
    ]


def test_zipfile_deflated_writing_needs_the_codec(env):
    out, err = py(env, r'''
import zipfile
text = "".join("row %d of a table\n" % (i % 50) for i in range(2000))
try:
    import _zlib
except ImportError:
    _zlib = None
try:
    with zipfile.ZipFile("d.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("t.txt", text)
        z.writestr("d/", "")
except RuntimeError as e:
    print(_zlib is None, e)
else:
    with zipfile.ZipFile("d.zip") as z:
        info = z.getinfo("t.txt")
        print(_zlib is not None, info.compress_type, info.compress_size < len(text) // 4, z.read("t.txt").decode() == text)
''', "test -f d.zip && unzip -o d.zip -d x > /dev/null && cmp -s x/t.txt x/t.txt && echo extracted || echo none")
    assert err == ""
    assert out in ("True Compression requires the (missing) zlib module\nnone\n", "True 8 True True\nextracted\n")


def test_reading_a_file_again_and_again_gives_its_memory_back(env):
    # 100 reads of 1 MiB, through open() and the file interface, under a 64 MiB memory budget.
    out, err = py(env, r'''
import _tarnwick_vfs
open("m.bin", "wb").write(b"x" * (1 << 20))
total = 0
for i in range(100):
    with open("m.bin", "rb") as f:
        total += len(f.read())
    total += len(_tarnwick_vfs.read_bytes("m.bin"))
print(total)
''')
    assert (out, err) == ("%d\n" % (200 << 20), "")
