"""The machine's numpy math helpers, numpy.fft, array files (.npy, .npz, text) and numpy.testing end
to end, .npy files exchanged both ways with numpy 2 on the host, and a differential table against
it (the host parts are skipped when the test-only virtual environment made by scripts/install-deps
is absent)."""
import json
import os
import pathlib
import subprocess
import tempfile

import pytest

from tarnwick import _native
from conftest import ROOMY, as_dict
from test_numpy_core import machine, lines

CASES = pathlib.Path(__file__).parent / "numpy_cases"
BUILD = pathlib.Path(_native.__file__).resolve().parents[2]
ORACLE = pathlib.Path(os.environ.get("TW_NUMPY_VENV", BUILD / "numpy-venv")) / "bin" / "python"
needs_oracle = pytest.mark.skipif(not ORACLE.exists(), reason="numpy 2 oracle (scripts/install-deps) is not installed")

# Where the machine deliberately differs from numpy 2, by case (the text before " => "):
DELIBERATE = {
    # Refusal texts of our own (numpy words these differently or names its internals).
    "np.isdtype('f8', 'numeric')", "np.isdtype(np.int64, 'float')", "np.isdtype(np.int64, 3)",
    "np.interp(1, [[1, 2]], [5, 6])", "np.convolve([], [1])", "np.convolve([1], [])", "np.vecdot([1, 2], [1, 2, 3])",
    "np.fft.fft(np.array(['a', 'b']))", "np.fft.fft(np.array([1.0, 2.0, 0.5, -1.0, 3.0, 0.25]), n=0)",
    "np.fft.fft(np.zeros(0))", "np.fft.fft2(np.zeros((2, 0)))",
    "np.fft.fft(np.array([1.0, 2.0, 0.5, -1.0, 3.0, 0.0, 2.0, -2.0]), norm='x')", "np.fft.irfft([1.0])",
    "np.fft.rfft([1j, 2])", "np.fft.fftn(np.arange(6.0).reshape(2, 3), s=(2, 2), axes=(0,))", "np.fft.fftfreq(-1)",
    "np.fft.fftfreq(2.0)", "place size", "place list", "vectorize empty", "fft out float", "fft out shape", "fft out list",
    # gradient has only first-order edges: edge_order=2 is refused by name.
    "np.gradient([1.0, 2.0], edge_order=2)",
    # An axis missing from a 1-d input is the tuple's IndexError (numpy names the axis).
    "np.fft.fft2(np.ones(3))",
    # vectorize needs an argument to broadcast (numpy calls the function once with none).
    "vectorize no args",
    # diff works on the array form of its input even for n=0 (numpy hands the input back).
    "np.diff([1, 2], n=0)",
    # polyval's Horner loop starts from the int 0, so no coefficients give 0 itself.
    "np.polyval([], 5)",
    # cross takes 3-vectors only (numpy 2 still takes 2-vectors, deprecated).
    "np.cross([1, 2], [3, 4])",
    # clip takes no ufunc keywords.
    "clip kwargs",
    # The text reader counts rows among the kept rows from 0 and names no column.
    "loadtxt ragged", "loadtxt bad",
    # savetxt refuses a format list of the wrong length with a ValueError naming both counts.
    "savetxt wrong fmt",
    # numpy.testing: the array failures give the header, ACTUAL and DESIRED lines only (the
    # values as passed), and array equality broadcasts its operands.
    "testing allclose", "testing array_equal", "testing array_equal shapes", "testing broadcast",
}


def test_what_must_work():
    out = lines(
        "import numpy as np\n"
        "print(np.convolve([1, 2, 3], [0, 1, 0.5]).tolist(), np.interp(2.5, [1, 2, 3], [3, 2, 0]))\n"
        "print(np.round(np.polyfit([0, 1, 2, 3], [1, 3, 5, 7], 1), 9).tolist(), np.diff([1, 4, 9, 16]).tolist())\n"
        "print(np.clip(np.arange(5), 1, 3).tolist(), np.isclose([1e10, 0.0], [1.00001e10, 1e-7]).tolist())\n"
        "x = np.array([1.0, 2.0, 0.5, -1.0, 3.0])\n"
        "print(np.allclose(np.fft.ifft(np.fft.fft(x)), x), np.allclose(np.fft.irfft(np.fft.rfft(x), 5), x))\n"
        "from numpy._math import _clip\n"
        "print(np.fft.fft([1, 0, 0, 0]).tolist(), _clip(np.arange(5), max=2).tolist())\n")
    assert out == [
        "[0.0, 1.0, 2.5, 4.0, 1.5] 1.0",
        "[2.0, 1.0] [3, 5, 7]",
        "[1, 1, 2, 3, 3] [True, False]",
        "True True",
        "[(1+0j), (1+0j), (1+0j), (1+0j)] [0, 1, 2, 2, 2]",
    ]


@needs_oracle
def test_math_fft_and_frombuffer_against_numpy():
    source = (CASES / "math_table.py").read_text()
    status, out, err = machine(source)
    assert status == 0, err
    host = subprocess.run([str(ORACLE), "-W", "ignore", "-c", source], capture_output=True, text=True, timeout=300,
                          check=True).stdout
    mine, theirs = out.splitlines(), host.splitlines()
    assert len(mine) == len(theirs) > 300
    unexpected = [(a, b) for a, b in zip(mine, theirs) if a != b and a.split(" => ")[0] not in DELIBERATE]
    assert unexpected == []
    named = {a.split(" => ")[0] for a, b in zip(mine, theirs) if a != b}
    assert DELIBERATE <= named


# ---- .npy and .npz files ----

def environment():
    return _native.NativeEnvironment(*ROOMY)


def run_in(env, source):
    text, out, err = env.run_python(source, [], b"")
    md = as_dict(json.loads(text, object_pairs_hook=lambda pairs: pairs))
    assert md["outcome"]["exit_status"] == 0, err.decode()
    return out.decode().splitlines()


def test_save_writes_the_npy_layout():
    env = environment()
    run_in(env, "import numpy as np\nnp.save('/tmp/a', np.arange(3))\n")
    data = env.read_file("/tmp/a.npy")
    header = b"{'descr': '<i8', 'fortran_order': False, 'shape': (3,), }"
    assert data[:10] == b"\x93NUMPY\x01\x00\x76\x00"
    assert data[10:128] == header + b" " * (117 - len(header)) + b"\n"
    assert data[128:] == b"".join(i.to_bytes(8, "little") for i in range(3))


SAVED_IN_MACHINE = (
    "import numpy as np\n"
    "np.save('/tmp/i8.npy', np.arange(6).reshape(2, 3))\n"
    "np.save('/tmp/f.npy', np.asfortranarray(np.arange(6.0).reshape(2, 3)))\n"
    "np.save('/tmp/z.npy', np.array(2.5))\n"
    "np.save('/tmp/c.npy', np.array([1+2j, 3j], dtype=np.complex64))\n"
    "np.save('/tmp/u.npy', np.array(['ab', 'xyz']))\n"
    "np.save('/tmp/b.npy', np.array([True, False]))\n"
    "np.save('/tmp/e.npy', np.zeros((0, 2), dtype=np.uint16))\n"
    "np.savez('/tmp/s', np.arange(2), y=np.ones(2))\n"
    "np.savez_compressed('/tmp/k.npz', a=np.arange(4.0))\n"
)
NAMES = ("i8", "f", "z", "c", "u", "b", "e")


@needs_oracle
def test_npy_files_written_here_load_in_numpy(tmp_path):
    env = environment()
    run_in(env, SAVED_IN_MACHINE)
    for name in NAMES:
        (tmp_path / (name + ".npy")).write_bytes(env.read_file("/tmp/%s.npy" % name))
    for name in ("s", "k"):
        (tmp_path / (name + ".npz")).write_bytes(env.read_file("/tmp/%s.npz" % name))
    script = (
        "import sys, numpy as np\n"
        "d = sys.argv[1]\n"
        "for n in %r:\n"
        "    a = np.load(d + '/' + n + '.npy')\n"
        "    print(n, a.dtype.str, a.shape, a.flags.f_contiguous and not a.flags.c_contiguous, a.tolist())\n"
        "with np.load(d + '/s.npz') as z:\n"
        "    print(z.files, z['arr_0'].tolist(), z['y'].tolist())\n"
        "print(np.load(d + '/k.npz')['a'].tolist())\n" % (NAMES,))
    out = subprocess.run([str(ORACLE), "-c", script, str(tmp_path)], capture_output=True, text=True, check=True,
                         timeout=120).stdout.splitlines()
    assert out == [
        "i8 <i8 (2, 3) False [[0, 1, 2], [3, 4, 5]]",
        "f <f8 (2, 3) True [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]",
        "z <f8 () False 2.5",
        "c <c8 (2,) False [(1+2j), 3j]",
        "u <U3 (2,) False ['ab', 'xyz']",
        "b |b1 (2,) False [True, False]",
        "e <u2 (0, 2) False []",
        "['y', 'arr_0'] [0, 1] [1.0, 1.0]",
        "[0.0, 1.0, 2.0, 3.0]",
    ]


@needs_oracle
def test_npy_files_numpy_wrote_load_here(tmp_path):
    script = (
        "import sys, numpy as np\n"
        "d = sys.argv[1]\n"
        "np.save(d + '/i4.npy', np.array([[1, -2], [3, 4]], dtype='>i4'))\n"
        "np.save(d + '/f.npy', np.asfortranarray(np.arange(6.0).reshape(2, 3)))\n"
        "np.save(d + '/h.npy', np.array([1.5, -2.0], dtype=np.float16))\n"
        "np.save(d + '/z.npy', np.array(7, dtype=np.uint8))\n"
        "np.save(d + '/u.npy', np.array(['ab', 'xyz']))\n"
        "np.save(d + '/c.npy', np.array([1+2j, 3j]))\n"
        "np.savez(d + '/s.npz', np.arange(3), w=np.array([True]))\n"
        "np.savez_compressed(d + '/k.npz', a=np.arange(4.0).reshape(2, 2))\n")
    subprocess.run([str(ORACLE), "-c", script, str(tmp_path)], check=True, timeout=120)
    env = environment()
    for f in tmp_path.iterdir():
        env.write_file("/tmp/" + f.name, f.read_bytes(), 0o644)
    out = run_in(env, (
        "import numpy as np\n"
        "for n in ('i4', 'f', 'h', 'z', 'u', 'c'):\n"
        "    a = np.load('/tmp/' + n + '.npy')\n"
        "    print(n, a.dtype.str, a.shape, a.tolist())\n"
        "z = np.load('/tmp/s.npz')\n"
        "print(sorted(z.files), z['arr_0'].tolist(), z['w'].tolist(), 'w' in z)\n"
        "z.close()\n"
        "print(np.load('/tmp/k.npz')['a'].tolist())\n"))
    assert out == [
        "i4 >i4 (2, 2) [[1, -2], [3, 4]]",
        "f <f8 (2, 3) [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]",
        "h <f2 (2,) [1.5, -2.0]",
        "z |u1 () 7",
        "u <U3 (2,) ['ab', 'xyz']",
        "c <c16 (2,) [(1+2j), 3j]",
        "['arr_0', 'w'] [0, 1, 2] [True] True",
        "[[0.0, 1.0], [2.0, 3.0]]",
    ]


def test_npy_round_trips_and_refusals():
    out = lines(
        "import io, numpy as np\n"
        "def attempt(f):\n"
        "    try:\n"
        "        print(f())\n"
        "    except Exception as e:\n"
        "        print(type(e).__name__ + ':', e)\n"
        "f = io.BytesIO()\n"
        "a = np.asfortranarray(np.arange(6).reshape(2, 3))\n"
        "np.save(f, a)\n"
        "print(b\"'fortran_order': True\" in f.getvalue())\n"
        "f.seek(0)\n"
        "b = np.load(f)\n"
        "print(b.shape, b.tolist(), b.flags.writeable)\n"
        "f = io.BytesIO(); np.save(f, np.array(3.5)); f.seek(0); print(repr(np.load(f)))\n"
        "f = io.BytesIO(); np.savez(f, np.arange(2), y=np.ones(1)); f.seek(0)\n"
        "z = np.load(f)\n"
        "print(type(z).__name__, z.files, list(z), z.keys())\n"
        "attempt(lambda: z['missing'])\n"
        "def header(text):\n"
        "    text = text.encode()\n"
        "    return io.BytesIO(b'\\x93NUMPY\\x01\\x00' + len(text).to_bytes(2, 'little') + text)\n"
        "attempt(lambda: np.load(header(\"{'descr': [('a', '<i4')], 'fortran_order': False, 'shape': (1,), }\")))\n"
        "attempt(lambda: np.load(header(\"{'descr': '<i4', 'fortran_order': False, 'shape': (2,), }\")))\n"
        "attempt(lambda: np.load(header(\"{'descr': '<i4', 'shape': (2,), }\")))\n"
        "attempt(lambda: np.load(header(\"{'descr': '<i4', 'fortran_order': Maybe, 'shape': (2,), }\")))\n"
        "attempt(lambda: np.load(header(\"'descr': '<i4'\")))\n"
        "attempt(lambda: np.load(header(\"{'descr': '<i4', 'fortran_order': False, 'shape': (-1,), }\")))\n"
        "attempt(lambda: np.load(header(\"{'descr': '<i4', 'fortran_order': 'no', 'shape': (1,), }\")))\n"
        "attempt(lambda: np.load(header(\"{'descr': '<i4', 'fortran_order': False, 'shape': (2,), }\" + ' ' * 10000)))\n"
        "attempt(lambda: np.load(io.BytesIO(b'\\x93NUMPY\\x04\\x00')))\n"
        "attempt(lambda: np.load(io.BytesIO(b'\\x93NUMPY\\x01\\x00\\x10')))\n"
        "attempt(lambda: np.load(io.BytesIO(b'not an array file')))\n"
        "attempt(lambda: np.load(io.BytesIO(), mmap_mode='r'))\n"
        "attempt(lambda: np.save(io.BytesIO(), np.array([None])))\n"
        "from numpy import _io\n"
        "attempt(lambda: _io.magic(1, 256))\n"
        "g = io.BytesIO(); _io.write_array_header_2_0(g, {'descr': '<i8', 'fortran_order': False, 'shape': (3,)})\n"
        "print(g.getvalue()[:12], len(g.getvalue()) % 64)\n")
    assert out == [
        "True",
        "(2, 3) [[0, 1, 2], [3, 4, 5]] True",
        "array(3.5)",
        "NpzFile ['y', 'arr_0'] ['y', 'arr_0'] ['y', 'arr_0']",
        "KeyError: 'missing'",
        "NotImplementedError: structured dtypes are not supported by tarnwick's NumPy",
        "ValueError: EOF: reading array data, expected 8 bytes, got 0",
        "ValueError: array header missing 'fortran_order'",
        "ValueError: cannot parse array header value: Maybe",
        "ValueError: invalid array header: 'descr': '<i4'",
        "ValueError: invalid array header: {'descr': '<i4', 'fortran_order': False, 'shape': (-1,), }",
        "ValueError: invalid array header: {'descr': '<i4', 'fortran_order': 'no', 'shape': (1,), }",
        "ValueError: array header is too large",
        "ValueError: unsupported .npy version 4.0",
        "ValueError: EOF reading the .npy header length",
        "ValueError: the file is not a valid .npy file",
        "NotImplementedError: memory-mapped arrays are not supported by tarnwick's NumPy",
        "ValueError: dtype=object arrays cannot be saved by tarnwick's NumPy",
        "ValueError: major and minor version must be in the range [0, 255]",
        "b'\\x93NUMPY\\x02\\x00t\\x00\\x00\\x00' 0",
    ]


# ---- text files ----

def test_text_readers_and_writers():
    out = lines(
        "import io, numpy as np\n"
        "def attempt(f):\n"
        "    try:\n"
        "        r = f()\n"
        "        print(r.dtype, r.shape, r.tolist())\n"
        "    except Exception as e:\n"
        "        print(type(e).__name__ + ':', e)\n"
        "attempt(lambda: np.loadtxt(io.StringIO('1 2\\n# c\\n3 4\\n')))\n"
        "attempt(lambda: np.loadtxt(io.StringIO('1 2\\n3\\n')))\n"
        "attempt(lambda: np.loadtxt(io.StringIO('1 2 3\\n')))\n"
        "attempt(lambda: np.loadtxt(io.StringIO('a\\n')))\n"
        "attempt(lambda: np.loadtxt(io.StringIO('h\\n1,2,3 # x\\n4,5,6\\n7,8,9'), delimiter=',', skiprows=1, usecols=(0, 2), max_rows=2, dtype=int))\n"
        "attempt(lambda: np.loadtxt(io.StringIO('1\\n2\\n\\n3\\n')))\n"
        "attempt(lambda: np.loadtxt(io.StringIO('')))\n"
        "attempt(lambda: np.genfromtxt(io.StringIO('1,,3\\n'), delimiter=','))\n"
        "attempt(lambda: np.genfromtxt(io.StringIO('x\\n1 2\\n3 4\\n5 6\\n'), skip_header=1, skip_footer=1))\n"
        "attempt(lambda: np.genfromtxt(io.StringIO('a 1\\n'), dtype=None))\n"
        "attempt(lambda: np.genfromtxt(io.StringIO('a 1\\n'), names=True))\n"
        "attempt(lambda: np.genfromtxt(io.StringIO('1\\n'), usemask=True))\n"
        "def saved(*args, **kw):\n"
        "    f = io.StringIO()\n"
        "    try:\n"
        "        np.savetxt(f, *args, **kw)\n"
        "    except Exception as e:\n"
        "        return type(e).__name__ + ': ' + str(e)\n"
        "    return f.getvalue()\n"
        "print(repr(saved([1, 2], fmt='%d')))\n"
        "print(repr(saved([[1, 2]], fmt='%d,%d')))\n"
        "print(repr(saved([[1, 2]], fmt=['%d'])))\n"
        "print(repr(saved([[1.5, 2]], fmt=['%d', '%.2f'], delimiter=';', header='h', footer='f')))\n"
        "print(repr(saved(np.array([[0.5, 1.0]]))))\n"
        "print(repr(saved(np.array(3), fmt='%x', newline='|', comments='// ', header='top')))\n"
        "np.savetxt('/tmp/t.txt', np.arange(6.0).reshape(3, 2), fmt='%g')\n"
        "attempt(lambda: np.loadtxt('/tmp/t.txt'))\n"
        "attempt(lambda: np.loadtxt('/tmp/t.txt', dtype=np.int32, skiprows=2))\n"
        "for text in ('1 2\\n3 4 5\\n', '1 2\\n3\\n4 5\\n6 7\\n', '1 2 # c\\n\\n  \\n3 4\\n', '1 x\\n', '7\\n8\\n'):\n"
        "    open('/tmp/r.txt', 'w').write(text)\n"
        "    attempt(lambda: np.loadtxt('/tmp/r.txt'))\n")
    assert out == [
        "float64 (2, 2) [[1.0, 2.0], [3.0, 4.0]]",
        "ValueError: the number of columns changed from 2 to 1 at row 1",
        "float64 (3,) [1.0, 2.0, 3.0]",
        "ValueError: could not convert string 'a' to float64",
        "int64 (2, 2) [[1, 3], [4, 6]]",
        "float64 (3,) [1.0, 2.0, 3.0]",
        "float64 (0,) []",
        "float64 (3,) [1.0, nan, 3.0]",
        "float64 (2, 2) [[1.0, 2.0], [3.0, 4.0]]",
        "NotImplementedError: genfromtxt columns of different types need a structured array",
        "NotImplementedError: genfromtxt with names= builds structured arrays",
        "NotImplementedError: masked arrays are not supported by tarnwick's NumPy",
        "'1\\n2\\n'",
        "'1,2\\n'",
        "'ValueError: fmt has wrong shape: expected 2 formats, got 1'",
        "'# h\\n1;2.00\\n# f\\n'",
        "'5.000000000000000000e-01 1.000000000000000000e+00\\n'",
        "'// top|3|'",
        "float64 (3, 2) [[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]]",
        "int32 (2,) [4, 5]",
        "ValueError: the number of columns changed from 2 to 3 at row 1",
        "ValueError: the number of columns changed from 2 to 1 at row 1",
        "float64 (2, 2) [[1.0, 2.0], [3.0, 4.0]]",
        "ValueError: could not convert string 'x' to float64",
        "float64 (2,) [7.0, 8.0]",
    ]



# Text files read by path (the whole-text reader) and through a file object (line by line): each
# case is the text and the keywords of loadtxt.
LOADTXT_FILES = [
    ("1,2\n3,4\n", "delimiter=','"),
    (" 1 , 2\t\n3,\t4 \n", "delimiter=','"),
    ("1e5,inf,nan\n-inf,+1,-0.0\nINF,NaN,.5\n", "delimiter=','"),
    ("1,2\r\n3,4\r\n", "delimiter=','"),
    ("\n1,2\n\n \t\n3,4", "delimiter=','"),
    ("# head\n1,2 # c\n3,4#\n", "delimiter=','"),
    ("1;2;3\n4;5;6\n", "delimiter=';', usecols=(2, 0)"),
    ("1,2,3\n4,5\n", "delimiter=',', usecols=(0, -1)"),
    ("1,2\n3,4\n5\n", "delimiter=',', max_rows=2"),
    ("h\n1::2\n3::4\n", "delimiter='::', skiprows=1"),
    ("1\t2\n3\t4\n", "delimiter='\\t', dtype=np.float32"),
    ("1.7,-2.2\n3,4\n", "delimiter=',', dtype=int"),
    ("0,1\n2.5,0\n", "delimiter=',', dtype=bool"),
    ("1,2\n3,4\n", "delimiter=',', dtype=complex"),
    ("1 2 // x\n3 4 # y\n", "comments=['#', '//']"),
    ("1 2\n3 4\n", "comments=None, usecols=1"),
    ("1,,3\n", "delimiter=','"),
    ("1,2,\n3,4,\n", "delimiter=','"),
    ("0x10,1\n", "delimiter=','"),
    ("1,2\n3\n", "delimiter=','"),
    ("1,2\n3,4\n", "delimiter=',', usecols=(5,)"),
    ("nan,1\n", "delimiter=',', dtype=int"),
    ("1e400,1e-400\n", "delimiter=','"),
    ("1,2\n3,4\n", "delimiter=',', max_rows=0"),
    ("1,2\n\u00a03,4\n", "delimiter=','"),
    ("# only\n\n", "delimiter=','"),
]


def loadtxt_source(reader):
    return (
        "import io, numpy as np\n"
        f"CASES = {LOADTXT_FILES!r}\n"
        "for text, keywords in CASES:\n"
        "    open('/tmp/t.txt', 'w', newline='').write(text)\n"
        f"    source = {reader!r}\n"
        "    try:\n"
        "        r = eval('np.loadtxt(' + source + ', ' + keywords + ')')\n"
        "        print(r.dtype, r.shape, r.tolist(), r.tobytes().hex())\n"
        "    except Exception as e:\n"
        "        print(type(e).__name__ + ':', e)\n")


def test_loadtxt_reads_a_path_as_it_reads_lines():
    by_path = lines(loadtxt_source("'/tmp/t.txt'"))
    by_line = lines(loadtxt_source("io.StringIO(open('/tmp/t.txt').read())"))
    assert by_path == by_line
    assert by_path[1] == "float64 (2, 2) [[1.0, 2.0], [3.0, 4.0]] " + (
        "000000000000f03f" "0000000000000040" "0000000000000840" "0000000000001040")
    assert by_path[16] == "ValueError: could not convert string '' to float64"
    assert by_path[11] == "ValueError: could not convert string '1.7' to int64 at row 0, column 1."
    assert by_path[21] == "ValueError: could not convert string 'nan' to int64 at row 0, column 1."


# Where the machine's loadtxt deliberately differs from numpy 2, by case number: a line of white
# space alone is skipped (4), a delimiter may be longer than one character (9), every field is read
# with float() before the dtype applies (12), usecols indexes the row's fields as a list does (20),
# and max_rows stops reading only after a row is kept (23). Most error texts name no row or
# column, so only the class of an error is compared.
LOADTXT_DELIBERATE = {4, 9, 12, 20, 23}


@needs_oracle
def test_loadtxt_files_against_numpy():
    source = loadtxt_source("'/tmp/t.txt'").replace("print(type(e).__name__ + ':', e)", "print(type(e).__name__)")
    status, out, err = machine(source)
    assert status == 0, err
    with tempfile.TemporaryDirectory() as tmp:
        host = subprocess.run([str(ORACLE), "-W", "ignore", "-c", source.replace("/tmp/t.txt", tmp + "/t.txt")],
                              capture_output=True, text=True, timeout=300, check=True).stdout
    mine, theirs = out.splitlines(), host.splitlines()
    assert len(mine) == len(theirs) == len(LOADTXT_FILES)
    assert [k for k, (a, b) in enumerate(zip(mine, theirs)) if a != b] == sorted(LOADTXT_DELIBERATE)


# ---- numpy.testing ----

def test_testing_assertions_and_messages():
    out = lines(
        "import numpy as np\n"
        "from numpy.testing import *\n"
        "def attempt(f):\n"
        "    try:\n"
        "        f()\n"
        "        print('ok')\n"
        "    except AssertionError as e:\n"
        "        print(repr(str(e)))\n"
        "attempt(lambda: assert_equal(float('nan'), float('nan')))\n"
        "attempt(lambda: assert_equal(0.0, -0.0))\n"
        "attempt(lambda: assert_equal([1, 2], (1, 2)))\n"
        "attempt(lambda: assert_equal({'a': 1}, {'b': 1}))\n"
        "attempt(lambda: assert_equal({'a': [1, 2]}, {'a': [1, 3]}))\n"
        "attempt(lambda: assert_equal(1, 2, err_msg='short'))\n"
        "attempt(lambda: assert_equal(np.array([1, 2]), [1, 2]))\n"
        "attempt(lambda: assert_equal(1+1j, 1+2j))\n"
        "attempt(lambda: assert_array_equal([1, 2], [[1, 2], [1, 2]]))\n"
        "attempt(lambda: assert_array_equal([1, 2], [1, 2, 3]))\n"
        "attempt(lambda: assert_array_equal([1.0, np.nan], [1.0, np.nan]))\n"
        "attempt(lambda: assert_array_equal(np.array(['a', 'b']), ['a', 'c']))\n"
        "attempt(lambda: assert_array_less([1, 2], [2, 3]))\n"
        "attempt(lambda: assert_array_less([1, 2], [2, 2]))\n"
        "attempt(lambda: assert_allclose(1.0, 1.0 + 1e-8))\n"
        "attempt(lambda: assert_allclose([1.0, 2.0], [1.0, 2.1]))\n"
        "attempt(lambda: assert_allclose([np.nan, np.inf], [np.nan, np.inf]))\n"
        "attempt(lambda: assert_allclose(np.nan, np.nan, equal_nan=False))\n"
        "attempt(lambda: assert_allclose(1.0, 1.5, rtol=0, atol=0.5))\n"
        "attempt(lambda: assert_almost_equal(1.0, 1.0000001))\n"
        "attempt(lambda: assert_almost_equal(1.0, 1.000001))\n"
        "attempt(lambda: assert_array_almost_equal([1.0, 2.0], [1.0, 2.00001], decimal=4))\n"
        "attempt(lambda: assert_array_almost_equal([1.0, 2.0], [1.0, 2.001]))\n"
        "with assert_raises(ValueError) as ctx:\n"
        "    int('x')\n"
        "print(type(ctx.exception).__name__)\n"
        "attempt(lambda: assert_raises(ValueError, int, '3'))\n"
        "try:\n"
        "    with assert_raises(ValueError):\n"
        "        raise KeyError('k')\n"
        "except KeyError:\n"
        "    print('KeyError propagated')\n"
        "import warnings\n"
        "print(assert_warns(UserWarning, lambda: (warnings.warn('w'), 5)[1]))\n"
        "attempt(lambda: assert_warns(UserWarning, lambda: 5))\n")
    assert out == [
        "ok",
        "'\\nItems are not equal:\\n ACTUAL: 0.0\\n DESIRED: -0.0'",
        "ok",
        "\"\\nItems are not equal:\\n ACTUAL: {'a': 1}\\n DESIRED: {'b': 1}\"",
        "\"\\nItems are not equal:\\nitem=1\\nkey='a'\\n\\n ACTUAL: 2\\n DESIRED: 3\"",
        "'\\nItems are not equal: short\\n ACTUAL: 1\\n DESIRED: 2'",
        "ok",
        "'\\nItems are not equal:\\n ACTUAL: (1+1j)\\n DESIRED: (1+2j)'",
        "ok",
        "'\\nArrays are not equal\\n ACTUAL: [1, 2]\\n DESIRED: [1, 2, 3]'",
        "ok",
        "\"\\nArrays are not equal\\n ACTUAL: array(['a', 'b'], dtype='<U1')\\n DESIRED: ['a', 'c']\"",
        "ok",
        "'\\nArrays are not less-ordered\\n ACTUAL: [1, 2]\\n DESIRED: [2, 2]'",
        "ok",
        "'\\nNot equal to tolerance rtol=1e-07, atol=0\\n ACTUAL: [1.0, 2.0]\\n DESIRED: [1.0, 2.1]'",
        "ok",
        "'\\nNot equal to tolerance rtol=1e-07, atol=0\\n ACTUAL: nan\\n DESIRED: nan'",
        "ok",
        "ok",
        "'\\nArrays are not almost equal to 7 decimals\\n ACTUAL: 1.0\\n DESIRED: 1.000001'",
        "ok",
        "'\\nArrays are not almost equal to 6 decimals\\n ACTUAL: [1.0, 2.0]\\n DESIRED: [1.0, 2.001]'",
        "ValueError",
        "'ValueError not raised'",
        "KeyError propagated",
        "5",
        "'UserWarning not triggered'",
    ]


# ---- faults mended ----

def test_mended_faults():
    # polyval of a list of points evaluates at each point (not list repetition); argwhere of a
    # 0-d value has no columns.
    out = lines(
        "import numpy as np\n"
        "print(np.polyval([1, 2, 3], [0, 1, 2]).tolist(), np.argwhere(5).shape, np.argwhere(0).shape)\n")
    assert out == ["[3, 6, 11] (1, 0) (0, 0)"]
