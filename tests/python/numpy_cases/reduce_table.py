# Reductions, accumulations, argmin/argmax, sorting and searching, selection, joining,
# rounding and products, each case printed as one line: the case, then the result's dtype,
# shape and elements (or the scalar's repr, or the error's class and message). Runs unchanged
# under the machine's numpy and under numpy on the host.
import numpy as np

np.seterr(all="ignore")

A = "np.array([[3, 1, 2], [0, 5, 4]])"
F = "np.array([[1.5, float('nan'), -2.0], [0.25, 7.0, -0.0]])"
I8 = "np.array([100, 100, -7], dtype=np.int8)"
U8 = "np.array([200, 2, 9], dtype=np.uint8)"
B = "np.array([[True, False], [False, False]])"
C = "np.array([1+2j, 1-1j, -3+0j])"
E = "np.array([], dtype=np.float64)"
S = "np.array(['pear', 'apple', 'fig'])"

CASES = []
for arr in (A, F, I8, U8, B, C, E):
    for fn in ("sum", "prod", "max", "min", "any", "all", "argmin", "argmax", "cumsum", "cumprod"):
        CASES.append(f"np.{fn}({arr})")
for arr in (A, F, B):
    for fn in ("sum", "prod", "max", "min", "any", "all", "argmin", "argmax", "cumsum", "cumprod"):
        for axis in ("0", "1", "-1"):
            CASES.append(f"np.{fn}({arr}, axis={axis})")
CASES += [
    f"np.sum({A}, axis=(0, 1))", f"np.sum({A}, axis=())", f"np.sum({A}, keepdims=True)", f"np.sum({A}, axis=1, keepdims=True)",
    f"np.sum({A}, axis=2)", f"np.sum({A}, axis=(0, -2))", f"np.sum({A}, axis=[0])", f"np.sum({I8}, dtype=np.int8)",
    f"np.sum({I8}, dtype=np.float32)", f"np.sum({A}, initial=10)", f"np.sum({A}, where=[True, False, True])",
    f"np.sum({A}, axis=1, where=[[True, False, True], [False, False, False]])", f"np.max({A}, where=[True, False, True])",
    f"np.max({A}, where=[True, False, True], initial=-1)", f"np.max({E}, initial=3)", f"np.min({A}, axis=0, initial=2)",
    f"np.prod({U8})", f"np.prod({U8}, dtype=np.uint8)", f"np.sum({U8}, dtype=np.uint8, initial=300)",
    f"np.sum({A}, initial=-1.5)", f"np.sum(np.array([1e308, 1e308]))", f"np.sum(np.array([float('inf'), -float('inf')]))",
    f"np.sum(np.array([-0.0]))", f"np.sum(np.array([-0.0]), initial=-0.0)", f"np.sum(np.array([0.1] * 1000))",
    f"np.sum(np.array([0.1] * 1000, dtype=np.float32))", f"np.sum(np.array([1.5, 2.25], dtype=np.float16))",
    f"np.any({A}, None, None, False, True)", f"np.cumsum({A}, axis=(0,))", f"np.argmax({A}, axis=(0,))",
    f"np.argmax({A}, keepdims=True)", f"np.argmax({A}, axis=1, keepdims=True)", f"np.argmax({E})",
    "np.argmax(np.array([[], [], []]), axis=0)", "np.argmax(np.array([[], [], []]), axis=1)", f"np.argmin({S})",
    "np.argmax(np.array([1+5j, 2+0j, 2-1j]))", "np.argmin([1.0, float('nan'), 5.0, float('nan')])",
    f"np.cumsum({I8})", f"np.cumsum({I8}, dtype=np.int8)", f"np.cumprod({U8}, dtype=np.uint8)",
    "np.add.reduce([[1, 2], [3, 4]])", "np.add.reduce([[1, 2], [3, 4]], axis=None)", "np.add.reduce(np.array(5))",
    "np.multiply.reduce([2.0, 3.0, 4.0])", "np.subtract.reduce([10, 2, 3])", "np.subtract.reduce([True, False])",
    "np.divide.reduce([8, 2, 2])", "np.floor_divide.reduce([7, 2])", "np.floor_divide.reduce([True, True])",
    "np.remainder.reduce([7, -3])", "np.fmod.reduce([-7, 3])", "np.power.reduce([2, 3, 2])", "np.power.reduce([2, -1])",
    "np.power.reduce(np.array([2, 255], dtype=np.uint8))", "np.maximum.reduce([1.0, float('nan'), 3.0])",
    "np.fmax.reduce([1.0, float('nan'), 3.0])", "np.minimum.reduce([[1, 5], [3, 2]], axis=1)",
    "np.maximum.reduce(np.array([[], [], []]), axis=1)", "np.maximum.reduce(np.array([[], [], []]), axis=0)",
    "np.maximum.reduce(np.array([[], [], []]), axis=1, initial=5)", "np.add.reduce(np.array([[], [], []], dtype=np.int64), axis=1)",
    "np.bitwise_and.reduce(np.array([], dtype=np.uint8))", "np.bitwise_or.reduce(np.array([], dtype=np.int64))",
    "np.bitwise_xor.reduce([5, 3, 1])", "np.bitwise_or.reduce([1, 2], where=[True, False])",
    "np.left_shift.reduce([1, 2, 3])", "np.right_shift.reduce(np.array([-64, 2], dtype=np.int16))",
    "np.logical_and.reduce([1.0, 2.0, 0.0])", "np.logical_or.reduce([0, 0])", "np.logical_xor.reduce([1, 1, 1])",
    "np.equal.reduce([True, False, False])", "np.equal.reduce([1, 2])", "np.less.reduce([True, False])",
    "np.hypot.reduce([3.0, 4.0])", "np.hypot.reduce(np.array([3, 4], dtype=np.int8))", "np.logaddexp.reduce([0.0, 0.0])",
    "np.arctan2.reduce([1.0, 1.0])", "np.copysign.reduce([1.0, -2.0])", "np.add.reduce([1, 2], where=np.True_)",
    "np.maximum.reduce([1, 2], where=np.True_)", "np.maximum.reduce([1, 2], where=True)", "np.add.reduce([1, 2], where=False)",
    "np.negative.reduce([1, 2])", "np.add.reduce(np.array(['a', 'b']))",
    "np.add.accumulate([1, 2, 3])", "np.add.accumulate(np.array([1, 2], dtype=np.int8))",
    "np.multiply.accumulate(np.array([200, 2], dtype=np.uint8))", "np.multiply.accumulate(np.array([200, 2], dtype=np.uint8), dtype=np.uint8)",
    "np.divide.accumulate([1, 2, 4])", f"np.add.accumulate({A}, axis=1)", f"np.add.accumulate({A}, axis=0)",
    f"np.add.accumulate({A}, axis=None)", "np.add.accumulate(np.array(5))", "np.power.accumulate([2, 3, -1])",
    "np.power.accumulate([2.0, 3.0, -1.0])", "np.maximum.accumulate([1, float('nan'), 3])",
    "np.fmax.accumulate([1, float('nan'), 3])", "np.logical_and.accumulate([1.0, 0.0, 2.0])",
    "np.subtract.accumulate([True, False])", "np.add.accumulate(np.array([[], []], dtype=np.int8))",
    "np.minimum.accumulate(np.array([5, 3, 4], dtype=np.int16))",
    # sorting and searching
    f"np.sort({A})", f"np.sort({A}, axis=0)", f"np.sort({A}, axis=None)", f"np.sort({F})", f"np.sort({C})", f"np.sort({S})",
    f"np.sort({B}, axis=None)", f"np.sort({U8})", "np.sort(np.array([3, 1, 2], dtype=np.float16))", f"np.sort({A}, kind='stable')",
    f"np.sort({A}, kind='bogus')", f"np.sort({A}, axis=2)", "np.sort(5)", f"np.argsort({A})", f"np.argsort({A}, axis=0)",
    f"np.argsort({F}, axis=None)", "np.argsort([2, 1, 2, 1], kind='stable')", f"np.argsort({S})", f"np.argsort({C})",
    "np.argsort([1.0, -0.0, 0.0, float('nan'), -float('inf')], kind='stable')",
    "np.sort(np.array([complex(float('nan'), 0), 1 + 0j, complex(0, float('nan'))]))",
    "np.take(np.partition([5, 1, 4, 2, 3], 2), 2)", "np.sort(np.take(np.partition([5, 1, 4, 2, 3], 2), [0, 1]))", "np.partition([1, 2], 5)",
    "np.take(np.argpartition([5, 1, 4, 2, 3], 0), 0)", "np.take(np.partition([[3, 1], [0, 2]], 0, axis=0), 0, axis=0)", "np.partition([1.0, 2.0], 1.5)",
    "np.lexsort(([1, 2, 1], [0, 0, 0]))", "np.lexsort(([3, 1, 2], [1, 1, 0]))", "np.lexsort(np.array([[3, 1, 2], [1, 1, 0]]))",
    "np.lexsort(([1, 2], [1, 2, 3]))", "np.lexsort(([b'b', b'a'],)) if False else np.lexsort((['b', 'a'],))",
    "np.searchsorted([1, 2, 2, 3], 2)", "np.searchsorted([1, 2, 2, 3], 2, side='right')", "np.searchsorted([1, 2, 3], [0, 2, 5])",
    "np.searchsorted([1.0, 2.0, float('nan')], float('nan'))", "np.searchsorted([3, 1, 2], 2, sorter=[1, 2, 0])",
    "np.searchsorted([3, 1, 2], 2, sorter=[1, 2, 7])", "np.searchsorted([3, 1, 2], 2, sorter=[1, 2])",
    "np.searchsorted([1, 2, 3], 2, side='middle')", "np.searchsorted(['a', 'c'], 'b')", "np.searchsorted([1, 2, 3], [[1], [3]])",
    "np.bincount([0, 1, 1, 3])", "np.bincount([0, 1], weights=[0.5, 1.5], minlength=3)", "np.bincount([])",
    "np.bincount([], minlength=2)", "np.bincount([-1])", "np.bincount([[1]])", "np.bincount([1.5])", "np.bincount([1], minlength=-1)",
    "np.bincount([1, 2], weights=[1.0])", "np.bincount(np.array([0, 2], dtype=np.uint8))",
    # selection
    "np.take([4, 5, 6], [[0, 1], [2, 0]])", "np.take([4, 5, 6], 1)", f"np.take({A}, [0, 0], axis=1)", "np.take([4, 5, 6], [5], mode='wrap')",
    "np.take([4, 5, 6], [-5], mode='clip')", "np.take([4, 5, 6], [5])", "np.take([4, 5, 6], [5], axis=0)", f"np.take({E}, [])",
    f"np.take({E}, [0], mode='wrap')", "np.take([4, 5, 6], [1.0])", "np.take([4, 5, 6], [True])", "np.take([1, 2], [0], mode='Clip')",
    "np.take([1, 2], [0], mode='x')", "np.take([1, 2], [0], mode=1)", f"np.take({S}, [2, 0])",
    "np.nonzero([[0, 1], [2, 0]])", "np.nonzero(5)", "np.nonzero([0.0, float('nan'), -0.0])", f"np.nonzero({S})",
    "np.where([True, False], 1, 2.5)", "np.where([True, False], 1, 2)", "np.where([[True], [False]], [1, 2], 0)",
    "np.where([True, False], [1])", "np.where([0, 3])", "np.where([True, False], np.array([1, 2], dtype=np.int8), 300)",
    "np.where([True, False], np.array([1, 2], dtype=np.float32), 0.5)", "np.where([True, False], 'ab', 'c')",
    "np.where([True, False, True], [1, 2], 0)",
    # joining
    "np.concatenate(([1, 2], [3]))", "np.concatenate(([[1, 2]], [[3, 4]]))", "np.concatenate(([[1], [2]], [[3], [4]]), axis=1)",
    "np.concatenate(([[1, 2]], [[3, 4]]), axis=None)", "np.concatenate(([1], [2.5]))", "np.concatenate(([1], [2]), dtype=np.float32)",
    "np.concatenate(([1], [[2]]))", "np.concatenate(([[1, 2]], [[3]]))", "np.concatenate((5, 6))", "np.concatenate(())",
    "np.concatenate(([1], ['ab']))", "np.concatenate(([[1, 2]], [[3, 4]]), axis=2)", "np.concatenate(np.array([[1, 2], [3, 4]]))",
    # rounding
    "np.round([1.2345, 2.5, -0.5, 0.5], 2)", "np.round([1.5, 2.5, -1.5])", "np.round([1234, 1250, -1250], -2)", "np.round(2.5)",
    "np.round([12.5, 0.125], 1)", "np.round(np.array([1.25, 2.75], dtype=np.float32), 1)", "np.round([1 + 2.5j])",
    "np.round(np.array([1, 2], dtype=np.int8))", "np.round([float('nan'), float('inf')], 3)", "np.round(['a'])",
    "np.around([0.37, 1.64], 1)", "np.round([1e300], 20)", "np.round([1234.5678], -1)",
    # products
    "np.dot([[1, 2], [3, 4]], [[5, 6], [7, 8]])", "np.dot([1, 2], [3, 4])", "np.dot(2, [1, 2])", "np.dot([[1, 2], [3, 4]], [1, 1])",
    "np.dot([1, 1], [[1, 2], [3, 4]])", "np.dot([[1, 2, 3]], [[1, 2, 3]])", "np.dot([1.5, 2], [2, 4])",
    "np.dot(np.array([[[1, 2], [3, 4]]] * 2), np.array([[1, 0], [0, 1]]))", "np.dot([True, True], [True, False])",
    "np.dot([1 + 1j, 2], [1j, 1])", "np.dot(np.array([1, 2], dtype=np.float32), np.array([3, 4], dtype=np.float32))",
    "np.matmul([[1, 2], [3, 4]], [[5, 6], [7, 8]])", "np.matmul([1, 2], [[1, 0], [0, 1]])", "np.matmul([[1, 0], [0, 1]], [1, 2])",
    "np.matmul([1, 2], [3, 4])", "np.matmul([[1, 2, 3]], [[1, 2, 3]])", "np.matmul(np.array([[[1, 2], [3, 4]]] * 3), [[1, 1], [1, 1]])",
    "np.matmul(np.array([[[1, 2]]] * 2), np.array([[[1], [1]]] * 2))", "np.matmul(5, [1])", "np.matmul([[1.5]], [[2]])",
    "np.matmul(np.array([[[1.0]]] * 2), np.array([[[2.0]]] * 3))",
    "np.dot(np.array([1, 2], dtype=object), np.array([3, 4], dtype=object))", "np.dot(['a'], ['b'])",
    "np.matmul(np.array([[1, 2]], dtype=object), [[1], [1]])", "np.matmul(np.array([[[1.0]]] * 2), np.array([[[2.0]]] * 3))",
    "np.matmul(np.array([1, 2], dtype=np.int8), np.array([100, 100], dtype=np.int8))", "np.matmul([[1, 2]], [[3], [4]], dtype=np.float32)",
    "np.dot([1, 2], [[1], [2]], out=np.array([0.0]))",
    # object arrays
    "np.add.reduce(np.array(['a', 'b', 'c'], dtype=object))", "np.sum(np.array(['a', 'b'], dtype=object), initial='x')",
    "np.add.reduce(np.array([], dtype=object))", "np.cumsum(np.array(['a', 'b', 'c'], dtype=object))",
    "np.max(np.array([3, 7, 5], dtype=object))", "np.sum(np.array([[1, 2], [3, 4]], dtype=object), axis=0)",
    "np.take(np.array([1, 'x', None], dtype=object), [2, 1])", "np.where([True, False], np.array([1, 'x'], dtype=object), 0)",
    "np.sort(np.array([3, 1, 2, 1.5], dtype=object))", "np.argsort(np.array(['b', 'a', 'c'], dtype=object))",
    "np.sort(np.array([3, 'x', 1], dtype=object))",
    # views and copies
    "np.broadcast_to([1, 2, 3], (2, 3))", "np.broadcast_to(5, (2,))", "np.broadcast_to([1, 2, 3], (4,))", "np.broadcast_to([1, 2], ())",
    "np.broadcast_to([[1, 2]], (2,))", "np.broadcast_to([1], (-1,))", "np.repeat([1, 2], 2)", "np.repeat([[1, 2], [3, 4]], [1, 2], axis=0)",
    "np.repeat([[1, 2]], 2)", "np.repeat([1, 2], [1, 2, 3])", "np.repeat([1, 2], -1)", "np.repeat([1, 2], [1, -1])", "np.repeat([1, 2], 0)",
    f"np.diagonal({A})", f"np.diagonal({A}, 1)", f"np.diagonal({A}, -1)", f"np.diagonal({A}, 5)", "np.diagonal([1, 2])",
    f"np.diagonal({A}, 0, 0, 0)", f"np.diagonal({A}, 0, 0, 3)",
]

# Every numeric dtype through the folds, scans and orders along every axis choice of a 2x3x4
# array of small values (exact in every dtype, so summation order cannot show).
CUBE = "np.array([[[(i * 7 + j * 5 + k * 3) % 11 - 3 for k in range(4)] for j in range(3)] for i in range(2)], dtype=np.{})"
for dt in ("bool", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float16", "float32", "float64",
           "complex64", "complex128"):
    arr = CUBE.format(dt)
    if dt.startswith("u"):
        arr = arr.replace("% 11 - 3", "% 11")
    for fn in ("sum", "prod", "max", "min", "any", "all", "argmax", "argmin", "cumsum", "cumprod", "sort", "argsort"):
        for axis in ("None", "0", "-1", "(0, 2)", "()"):
            if fn in ("argmax", "argmin", "cumsum", "cumprod", "sort", "argsort") and axis in ("(0, 2)", "()"):
                continue
            # Ties keep their input order only under numpy's stable kind.
            kind = ", kind='stable'" if fn == "argsort" else ""
            CASES.append(f"np.{fn}({arr}, axis={axis}{kind})")
    CASES.append(f"np.sum({arr}, axis=1, keepdims=True)")
    CASES.append(f"np.searchsorted(np.sort({arr}, axis=None), {arr}.flatten() if False else np.take({arr}, [0, 5, 23]))")
    CASES.append(f"np.dot(np.take({arr}, [0, 1, 2, 3]), np.take({arr}, [4, 5, 6, 7]))")
    CASES.append(f"np.round({arr}, 1)")

# Arrays longer than a block of the argmin/argmax scan and than the searches' cut-over to a
# walk along sorted queries: NaNs in a full block and in the tail, ties and signed zeros across
# blocks, the extreme in the tail, and searches of sorted queries with ties, NaNs and a sorter.
W = "np.sin(np.arange(1000) * 0.37)"
for arr in (W, f"{W}.astype(np.float32)", f"np.where(np.arange(1000) == 700, np.nan, {W})",
            f"np.where(np.arange(1030) % 1020 == 1019, np.nan, np.sin(np.arange(1030) * 0.37))",
            "np.tile([0.0, -0.0, 1.0, 1.0], 300)", "np.tile([-0.0, 0.0, -1.0], 400)",
            "np.concatenate([np.zeros(100), [5.0], np.zeros(411), [5.0], np.zeros(2)])",
            "np.concatenate([np.zeros(512), [-3.0, 7.0], np.zeros(3)])",
            "np.arange(2000) % 300", "(np.arange(2000) % 300).astype(np.int16)", "(np.arange(2000) % 250).astype(np.uint8)",
            "np.arange(2000) > 1500", f"np.reshape({W}, (4, 250))", f"np.reshape({W}[:900], (3, 300))"):
    for fn in ("argmax", "argmin"):
        CASES.append(f"np.{fn}({arr})")
        if arr.startswith("np.reshape"):
            CASES += [f"np.{fn}({arr}, axis=0)", f"np.{fn}({arr}, axis=1)"]
SORTED = "np.sort(np.concatenate([np.arange(2000) % 50 * 1.0, [np.nan] * 3, [-0.0, 0.0]]))"
QUERIES = "np.sort(np.concatenate([np.arange(-2, 60, 0.05), [np.nan, -0.0, 0.0]]))"
PERMUTED = "(np.arange(3000) * 7919) % 3000"
for side in ("left", "right"):
    CASES += [
        f"np.searchsorted(np.arange(3000) * 0.5, np.linspace(-1, 1600, 5000), side='{side}')",
        f"np.searchsorted({SORTED}, {QUERIES}, side='{side}')",
        f"np.searchsorted({SORTED}.astype(np.float32), {QUERIES}.astype(np.float32), side='{side}')",
        f"np.searchsorted(np.arange(3000) // 7, np.repeat(np.arange(-3, 450), 4), side='{side}')",
        f"np.searchsorted({PERMUTED}, np.arange(-5, 3005) * 0.5, side='{side}', sorter=np.argsort({PERMUTED}))",
        f"np.searchsorted(np.arange(3000) // 7, (np.arange(4000) * 7919) % 500, side='{side}')",
    ]


def show(v):
    if type(v).__name__ in ("complex64", "complex128"):
        return "%s %r" % (type(v).__name__, np.array(v).tolist())
    if isinstance(v, np.ndarray):
        return "array %s %s %r" % (v.dtype, v.shape, v.tolist())
    if isinstance(v, tuple):
        return "(" + ", ".join(show(x) for x in v) + ")"
    return repr(v)


for case in CASES:
    try:
        text = show(eval(case))
    except Exception as e:
        text = "%s: %s" % (type(e).__name__, e)
    print(case + " => " + text)

for label, src in (
    ("put", "a = np.array([0., 0, 0, 0, 0]); np.put(a, [0, 2, 4], [7, 8]); r = a"),
    ("put clip", "a = np.array([1, 2, 3]); np.put(a, [-9, 9], [7, 8], mode='clip'); r = a"),
    ("put wrap", "a = np.array([1, 2, 3]); np.put(a, [-1, 4], [7, 8], mode='wrap'); r = a"),
    ("put raise", "a = np.array([1, 2, 3]); np.put(a, [3], [7]); r = a"),
    ("put nothing", "a = np.array([1, 2, 3]); np.put(a, [], []); r = a"),
    ("put empty values", "a = np.array([1, 2, 3]); np.put(a, [0], []); r = a"),
    ("put empty raise", "a = np.array([], dtype=np.int64); np.put(a, [0], [1]); r = a"),
    ("put list", "np.put([1, 2], [0], [5]); r = 0"),
    ("copyto where", "a = np.array([1, 2, 3]); np.copyto(a, 5, where=[True, False, True]); r = a"),
    ("copyto cast", "a = np.array([1, 2, 3]); np.copyto(a, [1.5]); r = a"),
    ("copyto unsafe", "a = np.array([1, 2, 3]); np.copyto(a, [1.5], casting='unsafe'); r = a"),
    ("sum out", "o = np.array([0.0, 0.0]); r = np.sum(np.array([[1, 2], [3, 4]]), axis=0, out=o) is o, o"),
    ("cumsum out", "o = np.array([0.0, 0.0]); r = np.cumsum([1, 2], out=o) is o, o"),
    ("broadcast_to read-only", "b = np.broadcast_to([1, 2], (2, 2)); r = b.strides"),
):
    scope = {"np": np}
    try:
        exec(src, scope)
        text = show(scope["r"])
    except Exception as e:
        text = "%s: %s" % (type(e).__name__, e)
    print(label + " => " + text)
