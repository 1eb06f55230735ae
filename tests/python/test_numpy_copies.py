"""Element copies through every layout: assignment between views (strided, reversed, broadcast,
overlapping, other dtypes), copies of transposed and stepped views, concatenation, take, where,
conversions from and to bool and from floats to integers, compared byte for byte with numpy 2 on
the host (skipped when the test-only virtual environment made by scripts/install-deps is absent);
and float sums over contiguous, offset, strided and blocked arrays against the halving order
written out in Python (blocks of at most 128 added left to right from -0.0)."""
import subprocess

import pytest

from test_numpy_core import ORACLE, machine

SOURCE = r'''
import numpy as np
def show(name, x):
    x = np.asarray(x)
    print(name, x.dtype, x.shape, x.tobytes().hex() if x.dtype != object else repr(x.tolist()))
a = np.arange(60.0).reshape(3, 4, 5)
b = np.zeros((3, 4, 5))
b[:, ::2, ::-2] = a[:, 1::2, :3]
show("strided-to-strided", b)
c = np.zeros((4, 3))
c[...] = np.arange(3.0)
show("broadcast-row", c)
c.T[...] = np.arange(12.0).reshape(3, 4)
show("block-into-transposed", c)
d = np.arange(10)
d[1:] = d[:-1]
show("overlap-forward", d)
d[:-1] = d[1:]
show("overlap-backward", d)
e = np.zeros(6, dtype=np.int16)
e[::2] = np.array([1.7, -2.5, 3e4])
show("cast-on-store", e)
f = np.zeros((2, 3), dtype="<U3")
f[:, 1] = ["ab", "cde"]
show("str-store", f)
o = np.empty(4, dtype=object)
o[::2] = [[1], "x"]
show("object-store", o)
show("transposed-copy", np.arange(35.0).reshape(5, 7).T.copy())
show("stepped-copy", np.arange(100, dtype=np.int8)[::-3].copy())
show("complex-transposed", (np.arange(12) * (1 + 2j)).reshape(3, 4).T.copy())
show("concat", np.concatenate([np.arange(6.0).reshape(2, 3), np.ones((2, 2))], axis=1))
z = np.arange(48.0).reshape(2, 24) * (1 - 1j)
show("concat-pairs-16", np.concatenate([z[:, :12].reshape(2, 12, 1), z[:, 12:].reshape(2, 12, 1)], axis=-1))
show("concat-pairs-32", np.concatenate([z.reshape(2, 6, 4)[:, :, :2] + 0, z.reshape(2, 6, 4)[:, :, 2:] * 2], axis=-1))
show("concat-uneven-3", np.concatenate([np.arange(6).reshape(2, 3), np.arange(2).reshape(2, 1), np.arange(10).reshape(2, 5)], axis=1))
show("concat-middle", np.concatenate([np.arange(24.0).reshape(2, 3, 4), -np.arange(8.0).reshape(2, 1, 4)], axis=1))
show("concat-axis0", np.concatenate([np.arange(4, dtype=np.int16).reshape(2, 2), np.arange(6, dtype=np.int16).reshape(3, 2)]))
show("concat-empty-part", np.concatenate([np.zeros((3, 0)), np.ones((3, 2)), np.zeros((3, 0))], axis=1))
show("concat-str", np.concatenate([np.array([["ab"], ["c"]]), np.array([["d"], ["efg"]])], axis=1))
show("concat-strided-part", np.concatenate([np.arange(12.0).reshape(3, 4)[:, ::2], np.ones((3, 1))], axis=1))
show("concat-mixed", np.concatenate([np.arange(4.0).reshape(2, 2), np.arange(2, dtype=np.int8).reshape(2, 1)], axis=1))
show("concat-out", np.concatenate([np.ones((2, 1)), np.zeros((2, 2))], axis=1, out=np.full((2, 3), 7.0)))
show("stack", np.stack([np.arange(4), np.arange(4)[::-1]], axis=1))
show("pad", np.pad(np.arange(6).reshape(2, 3), ((1, 0), (2, 1)), constant_values=9))
show("roll", np.roll(np.arange(12).reshape(3, 4), 1, axis=1))
v = np.arange(20.0)[3:]
show("take-offset", np.take(v, [0, 16, -1, 5]))
show("take-axis", np.take(np.arange(24, dtype=np.int32).reshape(2, 3, 4), [2, 0], axis=1))
show("take-strided", np.take(np.arange(30)[::-2], [1, 2, 14]))
show("take-str", np.take(np.array(["a", "bcd", "ef"]), [2, 2, 0]))
show("where", np.where(np.arange(12).reshape(3, 4) % 3 == 0, np.arange(4.0), -1.0))
show("where-str", np.where([True, False], np.array(["xy", "z"]), "long"))
show("tril", np.tril(np.arange(1, 17.0).reshape(4, 4), -1))
show("eye", np.eye(4, 5, k=1, dtype=np.uint8))
show("bool-to", [np.array([True, False, True]).astype(t) for t in (np.int8, np.uint64, np.float32)][1])
show("to-bool", np.array([0.0, -0.0, np.nan, 2.0, np.inf]).astype(bool))
show("float-to-int", np.array([1.9, -1.9, 3e9, -3e9], dtype=np.float64).astype(np.int64))
show("float-to-uint", np.array([1.9, 3e9, 1e19], dtype=np.float64).astype(np.uint64))
show("float32-to-int8", np.array([127.5, -128.5, 100.0], dtype=np.float32).astype(np.int8))
'''


@pytest.mark.skipif(not ORACLE.exists(), reason="numpy 2 oracle (scripts/install-deps) is not installed")
def test_copies_against_numpy():
    status, out, err = machine(SOURCE)
    assert status == 0, err
    host = subprocess.run([str(ORACLE), "-c", SOURCE], capture_output=True, text=True, timeout=300, check=True).stdout
    mine, theirs = out.splitlines(), host.splitlines()
    assert [l.split()[0] for l in mine] == [l.split()[0] for l in theirs]
    assert [(x, y) for x, y in zip(mine, theirs) if x != y] == []


SUMS = r'''
import numpy as np
def halving(xs):
    if len(xs) > 128:
        h = len(xs) // 2
        return halving(xs[:h]) + halving(xs[h:])
    s = -0.0
    for x in xs:
        s += x
    return s
w = np.sin(np.arange(30011.0)) * np.exp(np.arange(30011.0) % 40)
m = w[:30000].reshape(30, 1000)
checks = [("whole", np.sum(w), halving(w.tolist())), ("offset", w[7:].sum(), halving(w[7:].tolist())),
          ("strided", w[::3].sum(), halving(w[::3].tolist())),
          ("float32", float(w.astype(np.float32).sum(dtype=np.float64)), halving(w.astype(np.float32).astype(float).tolist())),
          ("rows", m.sum(axis=1)[17], halving(m[17].tolist())), ("columns", m.T.sum(axis=0)[4], halving(m[4].tolist())),
          ("keep-all", m.sum(), halving(m.ravel().tolist())),
          ("leading", m.sum(axis=0)[4], halving(m[:, 4].tolist())),
          ("leading-3d", w[:29400].reshape(300, 7, 14).sum(axis=(0, 1))[9], halving(w[9:29400:14].tolist())),
          ("leading-f32", w[:30000].astype(np.float32).reshape(200, 150).sum(axis=0)[3],
           w[3:30000:150].astype(np.float32).copy().sum())]
for name, got, want in checks:
    print(name, float(got).hex() == float(want).hex())
'''


def test_sums_follow_the_halving_order():
    status, out, err = machine(SUMS)
    assert status == 0, err
    assert out.split() == ["whole", "True", "offset", "True", "strided", "True", "float32", "True", "rows", "True",
                           "columns", "True", "keep-all", "True", "leading", "True", "leading-3d", "True",
                           "leading-f32", "True"]
