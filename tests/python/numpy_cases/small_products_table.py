# Products of small matrices and vectors (2 x 2 to 8 x 8, vectors, stacks of 3 x 3) through @,
# matmul, dot and the dot method, in float64, float32, int64 and mixed dtypes, one line per case:
# the result's dtype, shape and bytes, or the error raised. The operands hold small integers, so
# every order of summation gives the same bits; odd elements (nan, inf, -0.0, overflowing
# products) are set into otherwise ordinary operands. Runs unchanged under the machine's numpy
# and under numpy on the host.
import numpy as np, warnings

def show(name, f):
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        try:
            r = f()
        except Exception as e:
            print(name, "raises", type(e).__name__, e)
            return
    r = np.asarray(r)
    notes = "; ".join(sorted({str(m.message) for m in w}))
    print(name, r.dtype, r.shape, r.tobytes().hex(), notes)

def operand(shape, dt, seed):
    n = int(np.prod(shape))
    return (((np.arange(n) * 7 + seed) % 11) - 5).astype(dt).reshape(shape)

FORMS = {
    "@": lambda x, y: x @ y,
    "matmul": lambda x, y: np.matmul(x, y),
    "dot": lambda x, y: np.dot(x, y),
    "method": lambda x, y: x.dot(y),
}
SHAPES = [
    ((2, 2), (2,)), ((2, 2), (2, 2)), ((3, 3), (3,)), ((3,), (3, 3)), ((3,), (3,)), ((3, 3), (3, 3)),
    ((4, 4), (4,)), ((4, 4), (4, 4)), ((6, 6), (6,)), ((6, 6), (6, 6)), ((8, 8), (8, 8)), ((2, 3), (3, 5)),
    ((1, 1), (1,)), ((5, 1), (1, 4)), ((64,), (64,)), ((8, 8), (8,)), ((9, 9), (9,)), ((3, 17), (17, 2)),
]
for xs, ys in SHAPES:
    for dx, dy in ((np.float64, np.float64), (np.float32, np.float32), (np.int64, np.int64), (np.int64, np.float64),
                   (np.float32, np.float64), (np.int32, np.int32), (np.bool_, np.bool_)):
        x, y = operand(xs, dx, 1), operand(ys, dy, 4)
        for fname, f in FORMS.items():
            show(f"{fname} {xs} {ys} {np.dtype(dx)} {np.dtype(dy)}", lambda: f(x, y))

# Views: transposed, strided and offset operands, and a read-only broadcast one.
a = operand((6, 6), np.float64, 2)
v = operand((7,), np.float64, 3)
for fname, f in FORMS.items():
    show(f"{fname} transposed", lambda: f(a[:3, :3].T, v[:3]))
    show(f"{fname} strided", lambda: f(a[::2, ::2], v[::3]))
    show(f"{fname} offset", lambda: f(a[1:4, 2:5], v[4:]))
    show(f"{fname} negative strides", lambda: f(a[::-2, ::-2], v[::-3]))
    show(f"{fname} broadcast", lambda: f(np.broadcast_to(v[:3], (3, 3)), v[:3]))
    show(f"{fname} big-endian", lambda: f(a[:3, :3].astype(">f8"), v[:3].astype(">f8")))
    show(f"{fname} big-endian vectors", lambda: f(v[:3].astype(">f8"), v[:3].astype(">i8")))

# Stacks of small matrices, broadcast against matrices and vectors.
s = operand((5, 3, 3), np.float64, 1)
t = operand((5, 3, 1), np.float64, 2)
for name, f in [("stack @ stack", lambda: s @ t), ("stack @ matrix", lambda: s @ s[0]), ("matrix @ stack", lambda: s[1] @ t),
                ("stack @ vector", lambda: s @ v[:3]), ("vector @ stack", lambda: v[:3] @ s),
                ("dot stack", lambda: np.dot(s[0], s)), ("broadcast stacks", lambda: s[:, None] @ s[None, :2]),
                ("int stack", lambda: s.astype(np.int64) @ t.astype(np.int64))]:
    show(name, f)

# Odd elements: nan and inf propagate, -0.0 products sum from +0.0, overflowing products
# report overflow and invalid (inf - inf) under the default error state.
big = np.finfo(np.float64).max
for dt in (np.float64, np.float32):
    for ename, e in (("nan", np.nan), ("inf", np.inf), ("-inf", -np.inf), ("-0.0", -0.0), ("big", big)):
        x = operand((3, 3), dt, 1)
        y = operand((3,), dt, 4)
        with np.errstate(all="ignore"):
            x[1, 2] = dt(e)
        for fname, f in FORMS.items():
            show(f"{fname} {np.dtype(dt)} {ename} in a row", lambda: f(x, y))
        z = np.zeros((3, 3), dt)
        with np.errstate(all="ignore"):
            z[0, 0] = dt(e)
        for fname, f in FORMS.items():
            show(f"{fname} {np.dtype(dt)} {ename} alone", lambda: f(z, -np.ones(3, dt)))
            show(f"{fname} {np.dtype(dt)} {ename} squared", lambda: f(z, z))
show("negative zeros only", lambda: np.array([[-0.0, -0.0], [-0.0, -0.0]]) @ np.array([1.0, 1.0]))
show("negative zero vectors", lambda: np.dot(np.array([-0.0, -0.0]), np.array([1.0, 1.0])))
with np.errstate(all="raise"):
    show("overflow raises", lambda: np.array([[big, big], [1.0, 1.0]]) @ np.array([2.0, 1.0]))
    show("overflow raises in dot", lambda: np.dot(np.array([[big, big], [1.0, 1.0]]), np.array([2.0, 1.0])))
    show("inf minus inf raises", lambda: np.dot(np.array([np.inf, 1.0]), np.array([1.0, -np.inf])))

# Errors of small operands.
m3 = operand((3, 3), np.float64, 1)
for name, f in [("matmul scalar", lambda: m3 @ 2.0), ("matmul mismatch", lambda: m3 @ np.ones(2)),
                ("dot mismatch", lambda: np.dot(m3, np.ones(2))), ("method mismatch", lambda: m3.dot(np.ones((2, 3)))),
                ("dot scalar", lambda: np.dot(m3, 2.0)), ("matmul out", lambda: np.matmul(m3, m3[0], out=np.zeros(3))),
                ("dot out", lambda: np.dot(m3, m3, out=np.zeros((3, 3)))),
                ("dot out dtype", lambda: np.dot(m3, m3, out=np.zeros((3, 3), np.float32))),
                ("matmul dtype", lambda: np.matmul(m3, m3, dtype=np.float32)),
                ("matmul int out", lambda: np.matmul(m3.astype(np.int64), m3[0].astype(np.int64), out=np.zeros(3)))]:
    show(name, f)
