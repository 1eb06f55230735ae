#### text_write_and_read_back
with open("w1.txt", "w") as f:
    n = f.write("alpha\nbeta\n")
    f.writelines(["gamma\n", "delta"])
print(n, open("w1.txt").read().split("\n"))
with open("w1.txt") as f:
    print(f.readline(), f.readline(3), f.readline(), list(f))
with open("w1.txt") as f:
    print(f.readline(), f.read(4), f.tell(), f.readlines(8), f.read())
#### binary_modes_seek_and_tell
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
#### newline_translation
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
#### directories_and_os_path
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
#### pathlib_listing_and_links
import os
from pathlib import Path, PosixPath
os.makedirs("pk/sub/deep")
for name in ("a.py", "b.txt", ".hidden.py", "sub/c.py", "sub/deep/d.py"):
    Path("pk", name).write_text(name)
os.symlink("sub", "pk/ln")
os.symlink("../a.py", "pk/sub/up.py")
os.symlink("missing", "pk/dangling")
base = Path("pk")
print(sorted(str(p) for p in base.iterdir()), [str(p) for p in Path(".").iterdir() if p.name == "pk"])
print(sorted(str(p) for p in Path(os.path.abspath("pk")).iterdir()) == sorted(os.path.abspath(str(p)) for p in base.iterdir()))
for pattern in (".*", "sub/*.py", "s?b", "[ab].*", "sub//c.py", "sub/deep/*"):
    print(pattern, sorted(str(p) for p in base.glob(pattern)))
print(sorted(str(p) for p in Path(os.path.abspath("pk/sub")).glob("*.py")) == [os.path.abspath("pk/sub/c.py"),
                                                                              os.path.abspath("pk/sub/up.py")])
os.chdir("pk")
print(sorted(str(p) for p in Path(".").glob("[ab].*")), sorted(str(p) for p in Path().iterdir()))
os.chdir("..")
here = os.getcwd()
for path in ("pk/ln/c.py", "pk/sub/up.py", "pk/dangling", "pk/ln/../a.py", "pk/./sub/./c.py", "pk//sub", ".",
             "pk/ln/deep/../c.py", Path("pk/ln")):
    print(path, os.path.relpath(os.path.realpath(path), here))
print(os.path.realpath("/"), os.path.realpath("//"), os.path.realpath("/.."))
print(os.stat("pk/ln/c.py").st_ino == os.stat("pk/sub/c.py").st_ino, os.stat("pk/ln").st_ino == os.stat("pk/sub").st_ino,
      os.lstat("pk/ln").st_ino == os.stat("pk/sub").st_ino)
st = Path("pk/a.py").stat()
print(len(st), st.st_size, st[6], st.st_mode == st[0], st.st_mtime == os.path.getmtime("pk/a.py"),
      st.st_mtime_ns // 10**9 == int(st.st_mtime), isinstance(st, tuple), st.st_nlink, os.stat(Path("pk/a.py")) == st)
class Tagged(PosixPath):
    def with_segments(self, *args):
        return Tagged(*args)
print(type(sorted(Tagged("pk").iterdir())[0]).__name__, type(list(Tagged("pk").glob("*.txt"))[0]).__name__)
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
#### io_in_memory
import io
s = io.StringIO("a\nb\nc")
print(s.readline(), s.read(), s.tell(), s.seek(0), s.readlines())
s = io.StringIO()
print(s.write("x\ny"), s.getvalue(), s.tell())
s.seek(1); s.write("Z"); print(repr(s.getvalue()))
b = io.BytesIO(b"hello")
print(b.read(2), b.tell(), b.seek(0, 2), b.write(b"!"), b.getvalue(), b.seek(10), b.write(b"?"), b.getvalue())
print(isinstance(s, io.TextIOBase), isinstance(b, io.BufferedIOBase), isinstance(b, io.IOBase))
b.close()
try:
    b.read()
except ValueError as e:
    print(e)
print(io.SEEK_END, io.DEFAULT_BUFFER_SIZE > 0)
# appends, then reads, overwrites, seeks past the end and truncation, in every order
s = io.StringIO("ab")
s.seek(0, 2)
for piece in ("cd", "", "ef\n", "g"):
    s.write(piece)
print(repr(s.getvalue()), s.tell(), s.seek(0, 2), s.seek(1), repr(s.read(3)), repr(s.readline()))
s.write("XY"); s.seek(0, 2); s.write("h")
print(repr(s.getvalue()), s.seek(12), s.write("z"), repr(s.getvalue()), s.truncate(4), repr(s.getvalue()), s.tell())
s.write("w"); print(repr(s.getvalue()), s.truncate(100), repr(s.getvalue()))
b = io.BytesIO()
for i in range(2000):
    b.write(str(i).encode() + b",")
print(len(b.getvalue()), b.getvalue()[-10:], b.seek(3), b.read(4))
t = io.StringIO()
for i in range(20000):
    print(i, file=t)
print(len(t.getvalue()), t.getvalue().count("\n"), t.getvalue()[-12:].split())
# newline translation on writes at the end and in the middle
for nl in ("\n", None, "", "\r", "\r\n"):
    b = io.StringIO("ab\ncd", newline=nl)
    print(repr(nl), b.write("x\r\ny\rz\n"), repr(b.getvalue()), b.tell(), b.seek(0, 2), b.write("E\n"), repr(b.getvalue()))
try:
    io.StringIO().write(b"x")
except TypeError as e:
    print(e)
# lines end where the newline mode says: "" knows "\r\n", "\r" and "\n", "\r" only "\r"
for nl in ("\n", None, "", "\r", "\r\n"):
    s = io.StringIO("a\rb\r\nc\nd\r\r\ne", newline=nl)
    print(repr(nl), list(s), s.seek(0), s.readline(1), s.readline(), s.readlines())
#### file_object_attributes
import io
f = open("attr.txt", "w")
print(f.name, f.mode, f.encoding, f.closed, f.writable(), f.readable(), f.seekable(), type(f).__name__)
print(isinstance(f, io.TextIOWrapper), isinstance(f, io.IOBase), isinstance(f.buffer, io.BufferedWriter), f.buffer.mode)
f.close()
print(f.closed)
g = open("attr.txt", "rb")
print(g.name, g.mode, type(g).__name__, isinstance(g, io.BufferedReader), g.raw.mode)
g.close()
h = open("attr.txt", "r+b")
print(type(h).__name__, h.mode)
h.close()
with open("attr.txt", "a+") as f:
    f.write("abc")
    f.seek(0)
    print(repr(f.read()))
#### iteration_and_lines
with open("it.txt", "w") as f:
    print("first", file=f)
    print("second", "x", sep="-", file=f)
    f.write("no newline")
with open("it.txt") as f:
    for n, line in enumerate(f):
        print(n, repr(line))
with open("it.txt") as f:
    print(f.readlines(), f.readline() == "")
with open("it.txt", "rb") as f:
    print(list(f))
with open("it.txt") as f:
    print(f.read(3), f.readline(), f.read(100))
#### errno_and_stat
import errno, stat, os
print(errno.ENOENT, errno.EEXIST, errno.errorcode[2], errno.errorcode[13], errno.EAGAIN == errno.EWOULDBLOCK)
print(stat.S_ISDIR(0o40755), stat.S_ISREG(0o100644), stat.S_IMODE(0o100644), stat.filemode(0o100644), stat.filemode(0o40755), stat.filemode(0o120777))
os.mkdir("sd")
open("sf", "w").close()
print(stat.S_ISDIR(os.stat("sd").st_mode), stat.S_ISREG(os.stat("sf").st_mode), oct(stat.S_IMODE(os.stat("sf").st_mode)))
os.chmod("sf", 0o600)
print(oct(os.stat("sf").st_mode), os.access("sf", os.R_OK), os.access("nope", os.F_OK))
print(os.strerror(2), os.strerror(13))
#### fnmatch_and_glob
import fnmatch, glob, os
print(fnmatch.fnmatch("file.PY", "*.py"), fnmatch.fnmatchcase("a.py", "?.py"), fnmatch.filter(["x1", "x2", "y1"], "x[0-9]"))
print(fnmatch.fnmatch("a[b", "a[b"), fnmatch.fnmatch("ab", "a[!b]"), fnmatch.fnmatch("ac", "a[!b]"), fnmatch.fnmatch("-", "[a-]"))
os.makedirs("g/sub")
for name in ("g/a.txt", "g/b.txt", "g/c.py", "g/sub/d.txt", "g/.hidden.txt"):
    open(name, "w").close()
print(sorted(glob.glob("g/*.txt")), sorted(glob.glob("g/?.py")), sorted(glob.glob("g/[ab].txt")), glob.glob("g/none*"))
print(sorted(glob.glob("g/**/*.txt", recursive=True)), sorted(glob.glob("*/sub")))
print(glob.escape("a*b?"), glob.has_magic("x*") if hasattr(glob, "has_magic") else True)
#### os_path_corner_cases
import os.path as p
for x in ("", "/", "//", "///", "a/", "/a/b/", ".", "..", "a/../..", "/a/../.."):
    print(repr(x), repr(p.normpath(x)), p.split(x), repr(p.basename(x)), repr(p.dirname(x)))
print(p.splitext("a/.b"), p.splitext("a/b."), p.splitext("a.b/c"), p.splitext("..."), p.join("", "a"), p.join("a", ""))
print(p.commonprefix(["abc", "abd"]), p.commonpath(["a/b/c", "a/b/d"]), p.isabs(""))
for bad in ([], ["/a", "b"]):
    try:
        p.commonpath(bad)
    except ValueError as e:
        print(e)
#### time_formatting
import time
t = time.gmtime(951782400)
print(t, t.tm_gmtoff, tuple(t))
for fmt in ("%c", "%x", "%X", "%D", "%T", "%R", "%F", "%e", "%C", "%u", "%w", "%U", "%W", "%n%t|", "%%"):
    print(repr(fmt), repr(time.strftime(fmt, t)))
print(time.ctime(0), time.asctime((2024, 1, 5, 3, 4, 5, 4, 5, 0)))
print(time.strptime("Mon Feb 26 10:00:00 2024")[:9], time.strptime("24/3/1", "%y/%m/%d")[:3])
for s, f in (("2024-01-01 extra", "%Y-%m-%d"),):
    try:
        time.strptime(s, f)
    except ValueError as e:
        print("ValueError", str(e)[:40])
print(time.mktime(time.gmtime(1000000000)), time.timezone, time.daylight, time.tzname)
# %G and %V are the ISO 8601 year and week, which differ from the calendar's around New Year.
for day in ("2020-12-20", "2020-12-31", "2021-01-03", "2021-01-04", "2015-12-31", "2016-01-03", "2018-12-31",
            "2024-12-30", "2026-12-31", "2027-01-01", "2008-12-29", "2010-01-03"):
    t = time.strptime(day, "%Y-%m-%d")
    print(day, time.strftime("%G-W%V-%u %U %W", t))
#### pathlib_more
from pathlib import Path, PurePath
print(PurePath("a") / "b" / "../c", PurePath("/") / "x", PurePath("a/b").joinpath("c", "d"), PurePath("a//b/./c"))
print(PurePath("/a/b").name, repr(PurePath("/").name), PurePath("a.txt").with_stem("b"), PurePath("x/y.tar.gz").stem)
print(sorted([PurePath("b"), PurePath("a/c"), PurePath("a")]), PurePath("a") == PurePath("a/"), hash(PurePath("a")) == hash(PurePath("a")))
print(PurePath("a/b/c").is_relative_to("a"), PurePath("a/b").parents[1], PurePath("/a/b").anchor, PurePath("a/b").as_posix())
print(PurePath("/srv/my docs/100%#1/é~x.txt").as_uri(), PurePath("/").as_uri())
try:
    PurePath("a/b").relative_to("c")
except ValueError as e:
    print("ValueError")
Path("pm").mkdir()
Path("pm/f.txt").touch()
print(Path("pm/f.txt").exists(), Path("pm").is_dir(), Path("pm/f.txt").stat().st_size, [x.name for x in Path("pm").iterdir()])
try:
    Path("pm").mkdir()
except FileExistsError as e:
    print("FileExistsError", e.errno)
Path("pm").mkdir(exist_ok=True)
Path("pm/f.txt").rename("pm/g.txt")
print(sorted(x.name for x in Path("pm").iterdir()), Path("pm/g.txt").resolve() == Path.cwd() / "pm" / "g.txt")
Path("pm/g.txt").unlink()
Path("pm/g.txt").unlink(missing_ok=True)
Path("pm").rmdir()
print(Path("pm").exists(), Path("~").expanduser() == Path.home())
#### the_null_device
import os
with open(os.devnull, "w") as f:
    print(f.write("discarded"), f.tell())
with open(os.devnull, "ab") as f:
    print(f.write(b"gone"))
print(repr(open(os.devnull).read()), repr(open(os.devnull, "rb").read(5)))
#### mixed_read_write_positions
with open("m.bin", "wb") as f:
    f.write(b"0123456789")
with open("m.bin", "r+b") as f:
    print(f.read(3), f.tell())
    f.write(b"ab")
    print(f.tell(), f.read(2), f.tell())
    f.seek(-1, 2)
    f.write(b"Z")
    f.seek(0)
    print(f.read())
    print(f.truncate(4), f.tell())
    f.seek(0)
    print(f.read())
with open("m.txt", "w+") as f:
    f.write("hello\nworld\n")
    f.seek(0)
    print(repr(f.readline()), f.tell())
    f.seek(0, 2)
    f.write("X")
    f.seek(0)
    print(repr(f.read()))
with open("m.txt", "a+") as f:
    print(f.tell())
    f.seek(0)
    print(repr(f.read(3)))
    f.write("tail")
    f.seek(0)
    print(repr(f.read()))
with open("m.txt") as f:
    f.read()
    print(f.tell(), repr(f.read()), f.seek(0, 2) == f.tell())
with open("m.txt", "rb") as f:
    print(f.peek(2)[:2], f.read1(3), f.readline(), f.readinto(bytearray(2)))
#### text_reads_in_pieces
with open("p.txt", "w", encoding="utf-8") as f:
    f.write("αβγ\r\nδε\rζ\n" * 3)
with open("p.txt", encoding="utf-8") as f:
    out = []
    while True:
        c = f.read(2)
        if not c:
            break
        out.append(c)
    print(out)
with open("p.txt", encoding="utf-8", newline="") as f:
    print([f.readline(4) for _ in range(6)])
with open("p.txt", encoding="utf-8") as f:
    print(f.readline(), f.readline())
    f.seek(0)
    print(repr(f.read(5)))
with open("p.txt", "rb") as f:
    data = f.read()
print(len(data), data.count(b"\r\n"))
#### closed_and_modes
f = open("c.txt", "w")
f.close()
f.close()
for op in (lambda: f.write("x"), lambda: f.read(), lambda: f.tell(), lambda: f.seek(0), lambda: iter(f), lambda: f.flush()):
    try:
        op()
    except ValueError as e:
        print(e)
import io
for mode in ("r", "w", "a", "x", "rb", "wb", "r+", "w+b", "a+b"):
    try:
        with open("modes.bin", mode) as g:
            print(mode, type(g).__name__, g.readable(), g.writable(), g.seekable())
    except OSError as e:
        print(mode, type(e).__name__)
try:
    with open("modes.bin", "rb") as g:
        g.write(b"x")
except io.UnsupportedOperation as e:
    print("UnsupportedOperation", e)
#### encodings_and_errors
for enc in ("utf-8-sig", "ascii", "latin-1", "UTF8", "Latin_1"):
    try:
        with open("e.txt", "w", encoding=enc) as f:
            f.write("abc\n")
        print(enc, open("e.txt", "rb").read(), repr(open("e.txt", encoding=enc).read()))
    except (LookupError, UnicodeError) as e:
        print(enc, type(e).__name__)
with open("bad.txt", "wb") as f:
    f.write(b"ok \xff\xfe end\n")
for errors in ("strict", "replace", "ignore", "backslashreplace"):
    try:
        print(errors, repr(open("bad.txt", errors=errors).read()))
    except UnicodeDecodeError as e:
        print(errors, "UnicodeDecodeError")
try:
    open("e.txt", "w", encoding="no-such-codec")
except LookupError as e:
    print("LookupError", e)
with open("w.txt", "w", encoding="ascii", errors="replace") as f:
    f.write("café")
print(open("w.txt", "rb").read())
#### byte_order_mark
with open("sig.txt", "w", encoding="utf-8-sig") as f:
    f.write("first\n")
    f.write("second\n")
print(open("sig.txt", "rb").read())
with open("sig.txt", encoding="utf-8-sig") as f:
    print(repr(f.readline()), f.tell(), repr(f.read()))
print(repr(open("sig.txt", encoding="utf-8-sig").read()), repr(open("sig.txt", encoding="utf-8").read(2)))
with open("sig.txt", "a", encoding="utf-8-sig") as f:
    f.write("third\n")
print(open("sig.txt", "rb").read().count(b"\xef\xbb\xbf"))
#### os_functions
import os
os.makedirs("o/a/b")
os.makedirs("o/c")
open("o/a/f1", "w").close()
open("o/a/b/f2", "w").close()
print(sorted(r for r, d, f in os.walk("o", topdown=False)))
print(sorted((r, sorted(d), sorted(f)) for r, d, f in os.walk("o/")))
w = os.walk("o")
root, dirs, files = next(w)
dirs.remove("a")
print([r for r, d, f in w])
print(os.path.exists("o/a/b/../f1"), os.path.isfile("o/a/./f1"))
os.renames("o/a/b/f2", "o/new/deep/f2")
print(os.path.exists("o/a/b"), os.path.exists("o/new/deep/f2"))
os.remove("o/new/deep/f2")
os.removedirs("o/new/deep")
print(os.path.exists("o/new"), os.path.exists("o"))
try:
    os.rmdir("o/a")
except OSError as e:
    print(type(e).__name__, e.errno)
try:
    os.makedirs("o/a")
except FileExistsError as e:
    print("FileExistsError", e.filename)
os.replace("o/a/f1", "o/c/f1")
print(sorted(os.listdir("o/c")), os.listdir("o/a"))
with os.scandir("o") as it:
    print(sorted((e.name, e.is_dir(), e.is_file(), e.path) for e in it))
print(os.fspath("x"), os.fsencode("é"), os.fsdecode(b"\xc3\xa9"), os.sep, os.pathsep, os.linesep == "\n", os.name)
print(os.get_exec_path({"PATH": "/a:/b"}), os.path.join(*["a", "b"]), os.curdir, os.pardir, os.extsep)
print(os.WEXITSTATUS(768), os.WIFEXITED(768), os.waitstatus_to_exitcode(768), os.major(os.makedev(8, 1)), os.minor(os.makedev(8, 1)))
print(len(os.urandom(16)), type(os.getpid()), isinstance(os.getppid(), int), isinstance(os.environ.get("HOME"), str))
class P:
    def __fspath__(self):
        return "o/c"
print(os.listdir(P()), os.path.isdir(P()), os.fspath(P()), isinstance(P(), os.PathLike))
os.symlink("c", "o/lnk")
print(os.path.islink("o/lnk"), os.readlink("o/lnk"), os.lstat("o/lnk").st_mode & 0o170000 == 0o120000, os.stat("o/lnk").st_mode & 0o170000 == 0o040000)
os.unlink("o/lnk")
os.truncate("o/c/f1", 5)
print(open("o/c/f1", "rb").read())
print(os.path.getsize("o/c/f1"), os.stat("o/c/f1").st_nlink)
#### readlines_over_line_ends
open("u.txt", "w", newline="").write("a\r\nb\rc\vd\ne\x85f\u2028g\n")
print(open("u.txt").readlines(), open("u.txt", newline="").readlines(), open("u.txt").readlines(3))
open("v.txt", "w").write("x\n" * 1000)
print(len(open("v.txt").readlines()), open("v.txt").readlines()[-1], len(list(open("v.txt"))))
#### iteration_mixed_with_reads
open("mx.txt", "w").write("".join("line %d\n" % i for i in range(5000)))
with open("mx.txt") as f:
    a = next(f)
    b = f.readline()
    c = next(f)
    d = f.read(7)
    e = next(f)
    rest = list(f)
    print(repr(a), repr(b), repr(c), repr(d), repr(e), len(rest), repr(rest[-1]), repr(f.read()))
with open("mx.txt") as f:
    i = 0
    for line in f:
        if i == 2500:
            break
        i += 1
    print(repr(line), repr(f.readline()), repr(next(f)))
    f.seek(0)
    print(repr(next(f)), repr(f.read(3)))
with open("mx.txt") as f:
    first = next(f)
    f.close()
    try:
        next(f)
    except ValueError as e:
        print(e)
#### memory_files_read_write_closed
import io, struct
s = io.StringIO()
print(s.write("ab"), s.write("c\nd"), s.getvalue(), s.tell())
s.seek(1); print(s.write("XY"), s.getvalue(), s.tell(), s.write("Z"), s.getvalue())
s.seek(7); print(s.write("!"), repr(s.getvalue()))
for newline in (None, "", "\r\n", "\r"):
    t = io.StringIO(newline=newline); t.write("a\nb\r\nc\r"); print(repr(newline), repr(t.getvalue()))
b = io.BytesIO(b"0123456789")
print(b.read(3), b.read(0), b.read(-1), b.read(4), b.tell())
b.seek(8); print(b.read(5), b.read(), b.tell()); b.seek(20); print(b.read(2), b.tell())
b.seek(2); b.write(b"xy"); print(b.read(2), b.getvalue(), b.read(None))
class Sub(str): pass
u = io.StringIO(); u.write(Sub("q")); print(u.getvalue(), type(u.getvalue()).__name__)
f = io.BytesIO(); f.close()
try:
    f.read(1)
except ValueError as e:
    print(e)
try:
    io.StringIO().write(b"x")
except TypeError as e:
    print(e)
print(struct.unpack(">Q", b"\x00" * 7 + b"\x05"), struct.unpack(b"<h", bytearray(b"\x01\x00")))
try:
    struct.unpack(">Q", b"\x00")
except struct.error as e:
    print("error", type(e).__name__)
#### errors_name_the_paths_as_given
# The file name of an error is the argument as written, never the resolved path of the
# component where the lookup stopped; calls on two paths name both.
import os, pathlib
os.makedirs("top/dir")
open("top/file", "w").close()
calls = [lambda: os.mkdir("top/none/x"), lambda: os.makedirs("top/file/x"), lambda: os.mkdir("top/file/x"),
         lambda: os.chdir("top/none"), lambda: pathlib.Path("top/none/x").mkdir(), lambda: os.listdir("top/none/y"),
         lambda: os.stat("top/none/z"), lambda: os.rmdir("top/none"), lambda: os.rename("top/none", "top/n2"),
         lambda: os.replace("top/none", "top/dir/n"), lambda: os.symlink("top/file", "top/dir"),
         lambda: os.rename("top/dir", "top/file/sub"), lambda: open("top/none/f", "w")]
for call in calls:
    try:
        call()
        print("ok")
    except OSError as e:
        print(type(e).__name__, e.errno, repr(e.filename), repr(e.filename2), e)
#### deliberate_differences_kept_out_of_the_cases_above
# - os.listdir, os.scandir and glob.glob answer sorted names (CPython: the directory's order);
#   glob treats "**" as recursive whether or not recursive=True is passed.
# - tempfile names end in 32 hexadecimal digits; mkstemp and every file-descriptor function of os
#   are refused ("... is not supported by tarnwick"), as are os.fork, exec*, spawn*, putenv.
# - a text file's tell() is the byte offset (CPython may answer an opaque cookie while a "\r"
#   is pending); a write after reading in "+" mode lands at the position read up to (CPython: at
#   the end of what it read ahead); fileno() raises io.UnsupportedOperation.
# - a file object's tell() stays usable during iteration (CPython: "telling position disabled by
#   next() call"); a file removed while open is no longer reachable through its object.
# - os.environ assignments stay in the program's mapping (no putenv); the process runs in UTC.
# - a full disk is OSError ENOSPC; the virtual clocks move only with the machine's time.
# - text files know the interpreter's codecs: UTF-8 (and utf-8-sig), ASCII and Latin-1, and the
#   error handlers strict, ignore, replace and backslashreplace.
# - gmtime's tm_zone is "UTC"; strptime names the directive that found no digits
#   ("time data 'x' does not match format (%Y)").
print("see the comments")
