// Path queries of the stored os, os.path and pathlib modules over the machine's files: link tests,
// stat, realpath, listings and globs, in a tree with links and without, absolute and relative,
// against the host and with the charges and stop points they are recorded with.
#include <gtest/gtest.h>

#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

constexpr const char* kPathQueries = R"PY(import os, pathlib, shutil, tempfile
base = tempfile.mkdtemp()
os.makedirs(base + "/a/b")
for name in ["one.py", "two.txt", "a/three.py", "a/b/four.py"]:
    with open(base + "/" + name, "w") as f:
        f.write(name)
root = pathlib.Path(base)
def show(tag):
    out = []
    for p in sorted(root.rglob("*")):
        st = p.stat()
        out.append((str(p.relative_to(root)), p.is_symlink(), p.is_file(), st.st_size if p.is_file() else -1,
                    os.path.realpath(str(p)) == str(p), p.exists()))
    print(tag, out)
    print(sorted(p.name for p in root.glob("*.py")), sorted(p.name for p in root.iterdir()))
show("plain")
os.symlink(base + "/a", base + "/lnk")
os.symlink("one.py", base + "/rel.py")
os.symlink("missing", base + "/dangling")
for name in ["lnk", "lnk/three.py", "lnk/b/four.py", "rel.py", "dangling", "one.py", "nope", "lnk/nope"]:
    p = base + "/" + name
    print(name, os.path.islink(p), os.path.exists(p), os.path.isdir(p), os.path.realpath(p)[len(base):])
for name in ["lnk", "rel.py", "dangling"]:
    os.remove(base + "/" + name)
os.chdir(base + "/a")
for name in ["three.py", "b/four.py", "./b/../three.py", "../one.py", "b//four.py", "nope"]:
    print(name, os.path.islink(name), os.path.exists(name), os.path.isfile(name), os.stat(name).st_size if os.path.isfile(name) else "")
for name in ["/proc/self", "/proc/self/cwd", "/dev/null", "/tmp/../" + base[1:], base.replace("/", "//") + "/"]:
    print(name.replace(base[5:], "B"), os.path.islink(name))
s = "/tmp/abc/def/ghi"
print([(s.find("/", i), s.rfind("/", i), s.find("", i), s.rfind("", i)) for i in (-20, -3, 0, 1, 5, 16, 17, 99)],
      s.find("/", True), s.find("/", None), "é/é".find("é", 1))
show("again")
os.chdir("/")
shutil.rmtree(base)
print(os.path.exists(base))
)PY";

constexpr const char* kPathQueriesOut = R"(plain [('a', False, False, -1, True, True), ('a/b', False, False, -1, True, True), ('a/b/four.py', False, True, 11, True, True), ('a/three.py', False, True, 10, True, True), ('one.py', False, True, 6, True, True), ('two.txt', False, True, 7, True, True)]
['one.py'] ['a', 'one.py', 'two.txt']
lnk True True True /a
lnk/three.py False True False /a/three.py
lnk/b/four.py False True False /a/b/four.py
rel.py True True False /one.py
dangling True False False /missing
one.py False True False /one.py
nope False False False /nope
lnk/nope False False False /a/nope
three.py False True True 10
b/four.py False True True 11
./b/../three.py False True True 10
../one.py False True True 6
b//four.py False True True 11
nope False False False 
/proc/self True
/proc/self/cwd True
/dev/null False
/tmp/../tmp/B False
//tmp//B/ False
[(0, 12, 0, 16), (-1, -1, 13, 16), (0, 12, 0, 16), (4, 12, 1, 16), (8, 12, 5, 16), (-1, -1, 16, 16), (-1, -1, -1, -1), (-1, -1, -1, -1)] 4 0 2
again [('a', False, False, -1, True, True), ('a/b', False, False, -1, True, True), ('a/b/four.py', False, True, 11, True, True), ('a/three.py', False, True, 10, True, True), ('one.py', False, True, 6, True, True), ('two.txt', False, True, 7, True, True)]
['one.py'] ['a', 'one.py', 'two.txt']
False
)";

TEST(PathQueries, LinksStatsAndListingsMatchHostAndKeepCharges) {
    expect_matches_host(kPathQueries);
    // With room, stopped by CPU early and late, and under a memory limit that stops it part of the way.
    static constexpr RecordedCharges kCases[] = {
        {50'000'000, 8 << 20, 0, 248553, 5751878, 4, 1},
        {20'001, 8 << 20, 137, 18222, 3151171, 0, 0},
        {150'003, 8 << 20, 137, 148224, 5751878, 1, 0},
        {50'000'000, 5'300'000, 137, 100454, 3647265, 2, 0},
    };
    expect_recorded_charges(kPathQueries, kPathQueriesOut, kCases);
}

// The flag of a stat that runs Python code making many objects: the path is read again after it.
TEST(PathQueries, StatReadsItsPathAfterTheFlagsTest) {
    expect_matches_host(R"PY(import os, shutil, tempfile
class Flag:
    def __bool__(self):
        junk = [str(i) * 9 for i in range(20000)]
        return len(junk) > 0
base = tempfile.mkdtemp()
os.makedirs(base + "/dir")
path = "".join([base, "/dir/", "data.bin"])
with open(path, "wb") as f:
    f.write(b"12345")
print(os.stat(path, follow_symlinks=Flag()).st_size, os.stat(base + "/dir", follow_symlinks=Flag()).st_mode >> 12)
try:
    os.stat(path + "x", follow_symlinks=Flag())
except FileNotFoundError as e:
    print(e.errno, e.filename == path + "x")
shutil.rmtree(base)
)PY");
}

}  // namespace
}  // namespace tw::py
