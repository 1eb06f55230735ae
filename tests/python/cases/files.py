#### text write and read back
with open("w1.txt", "w") as f:
    n = f.write("alpha\nbeta\n")
    f.writelines(["gamma\n", "delta"])
print(n, open("w1.txt").read().split("\n"))
with open("w1.txt") as f:
    print(f.readline(), f.readline(3), f.readline(), list(f))
with open("w1.txt") as f:
    print(f.readline(), f.read(4), f.tell(), f.readlines(8), f.read())
#### binary modes, seek and tell
with open("b1.bin", "wb") as f:
    f.write(bytes(range(10)))
    print(f.tell())
with open("b1.bin", "rb") as f:
    print(f.read(3), f.tell(), f.seek(-2, 2), f.read(), f.seek(1), f.read(2), f.seek(2, 1), f.read(1))
with open("b1.bin", "r+b") as f:
    f.seek(12)
    f.write(b"Z")
print(open("b1.bin", "rb").read())
with open("b1.bin", "ab") as f:
    print(f.tell(), f.write(b"tail"), f.tell())
print(len(open("b1.bin", "rb").read()))
#### newline translation
with open("n1.txt", "w", newline="") as f:
    f.write("a\r\nb\rc\nd")
for nl in (None, "", "\n", "\r", "\r\n"):
    with open("n1.txt", newline=nl) as f:
        print(repr(nl), [line for line in f])
with open("n2.txt", "w", newline="\r\n") as f:
    f.write("x\ny\n")
print(open("n2.txt", "rb").read())
with open("n1.txt") as f:
    f.read()
    print(f.newlines)
#### encodings
with open("e1.txt", "w", encoding="utf-8") as f:
    f.write("naïve café ☕\n")
print(open("e1.txt", "rb").read(), open("e1.txt", encoding="utf-8").read(5))
with open("e2.txt", "w", encoding="latin-1") as f:
    f.write("café\n")
print(open("e2.txt", "rb").read(), open("e2.txt", encoding="latin-1").read())
try:
    open("e2.txt", encoding="utf-8").read()
except UnicodeDecodeError as e:
    print("UnicodeDecodeError")
#### errors
import os
os.mkdir("errdir")
for call in (lambda: open("missing"), lambda: open("errdir"), lambda: open("errdir", "w"), lambda: os.remove("missing"),
             lambda: os.rmdir("missing"), lambda: os.listdir("missing"), lambda: os.mkdir("errdir"),
             lambda: open("nodir/file", "w"), lambda: os.stat("missing")):
    try:
        call()
    except OSError as e:
        print(type(e).__name__, e.errno, e.filename, e.strerror)
for mode in ("rw", "rr", "", "b", "rt+b", "z"):
    try:
        open("x", mode)
    except ValueError as e:
        print("ValueError")
with open("c1.txt", "w") as f:
    pass
try:
    f.write("x")
except ValueError as e:
    print(e)
try:
    open("c1.txt").write("x")
except OSError as e:
    print(type(e).__name__, e)
try:
    open("c1.txt", "w").read()
except OSError as e:
    print(type(e).__name__, e)
try:
    open("c1.txt", "w").write(b"x")
except TypeError as e:
    print(e)
try:
    open("c1.txt", "wb").write("x")
except TypeError as e:
    print(e)
#### directories and os.path
import os
os.makedirs("tree/a/b", exist_ok=True)
os.makedirs("tree/a/b", exist_ok=True)
for name in ("tree/top.txt", "tree/a/one.py", "tree/a/b/two.py"):
    with open(name, "w") as f:
        f.write(name)
for root, dirs, files in os.walk("tree"):
    print(root, sorted(dirs), sorted(files))
for root, dirs, files in os.walk("tree", topdown=False):
    print(root)
print(sorted(os.listdir("tree")), os.path.getsize("tree/top.txt"), os.stat("tree/a/one.py").st_size)
print(sorted(e.name for e in os.scandir("tree")), [e.is_dir() for e in sorted(os.scandir("tree"), key=lambda e: e.name)])
os.rename("tree/top.txt", "tree/moved.txt")
os.remove("tree/moved.txt")
print(os.path.exists("tree/moved.txt"), os.path.isdir("tree/a"), os.path.isfile("tree/a/one.py"))
print(os.path.join("a", "b", "/c", "d"), os.path.split("/x/y/z"), os.path.splitext(".bashrc"), os.path.splitext("a.b.c"))
print(os.path.normpath("a//b/./c/../d"), os.path.normpath("/../x"), os.path.relpath("/a/b/c", "/a/x"), os.path.commonpath(["/a/b", "/a/c"]))
print(os.path.basename("dir/"), os.path.dirname("/"), os.path.isabs("/x"), os.path.expanduser("~x"))
os.symlink("a/one.py", "tree/link")
print(os.path.islink("tree/link"), os.readlink("tree/link"), os.path.realpath("tree/link") == os.path.abspath("tree/a/one.py"))
print(os.path.lexists("tree/link"), os.path.exists("tree/nothing"))
#### pathlib
from pathlib import Path, PurePosixPath
p = Path("pl") / "sub" / "file.tar.gz"
print(p, p.name, p.stem, p.suffix, p.suffixes, p.parent, p.parts, p.with_name("x.txt"), p.with_suffix(".zip"))
print(PurePosixPath("/a/b").relative_to("/a"), PurePosixPath("a/b").is_absolute(), list(PurePosixPath("/a/b/c").parents))
p.parent.mkdir(parents=True)
p.write_text("data")
print(p.read_text(), p.exists(), p.is_file(), p.parent.is_dir(), p.stat().st_size)
(p.parent / "more.py").write_bytes(b"x = 1\n")
print(sorted(str(x) for x in Path("pl").glob("**/*.py")), sorted(x.name for x in p.parent.iterdir()))
print(PurePosixPath("a/b.py").match("*.py"), Path("pl/sub/more.py").read_bytes())
p.unlink()
print(p.exists())
#### shutil
import os, shutil
os.makedirs("sh/src/inner")
with open("sh/src/a.txt", "w") as f:
    f.write("A")
with open("sh/src/inner/b.txt", "w") as f:
    f.write("B")
shutil.copytree("sh/src", "sh/dst")
print(sorted(os.listdir("sh/dst")), open("sh/dst/inner/b.txt").read())
print(shutil.copy("sh/src/a.txt", "sh/dst/inner"), shutil.copyfile("sh/src/a.txt", "sh/c.txt"))
print(shutil.move("sh/c.txt", "sh/d.txt"), os.path.exists("sh/c.txt"))
shutil.rmtree("sh/dst")
print(os.path.exists("sh/dst"))
try:
    shutil.copyfile("sh/src/a.txt", "sh/src/a.txt")
except shutil.SameFileError:
    print("same file")
#### time
import time
print(time.gmtime(0))
print(time.strftime("%Y-%m-%d %H:%M:%S %a %A %b %B %j %p %I %y %%", time.gmtime(1234567890)))
print(time.asctime(time.gmtime(1e9)), time.mktime(time.gmtime(86400 * 400)) if False else "")
print(time.strptime("2024-02-29 13:05:09", "%Y-%m-%d %H:%M:%S")[:8])
t = time.gmtime(-86400 * 365 * 30)
print(t.tm_year, t.tm_mon, t.tm_mday, t.tm_wday, t.tm_yday)
#### deliberate differences, kept out of the cases above
# - os.listdir, os.scandir and glob.glob answer sorted names (CPython: the directory's order);
#   glob treats "**" as recursive whether or not recursive=True is passed.
# - tempfile names end in 32 hexadecimal digits; mkstemp and every file-descriptor function of os
#   are refused ("... is not supported by tarnwick"), as are os.fork, exec*, spawn*, putenv.
# - a file object's tell() stays usable during iteration (CPython: "telling position disabled by
#   next() call"); a file removed while open is no longer reachable through its object.
# - os.environ assignments stay in the program's mapping (no putenv); the process runs in UTC.
# - a full disk is OSError ENOSPC; the virtual clocks move only with the machine's time.
print("see the comments")
