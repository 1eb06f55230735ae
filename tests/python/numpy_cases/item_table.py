"""Elements read and assigned through int keys (one int, a tuple of ints, their near misses) on arrays
of every element kind, on views with offsets and negative strides, with values of every kind; printed
for comparison with numpy 2."""
import numpy as np
makers = {
    "i64": lambda: np.arange(5),
    "f64": lambda: np.linspace(0.0, 1.0, 5),
    "bool": lambda: np.array([True, False, True]),
    "u8": lambda: np.arange(5, dtype=np.uint8),
    "i16be": lambda: np.arange(5, dtype=">i2"),
    "f32": lambda: np.arange(5, dtype=np.float32) / 3,
    "f16": lambda: np.arange(5, dtype=np.float16) / 3,
    "c128": lambda: np.arange(5) * (1 + 2j),
    "c64be": lambda: np.arange(5).astype(">c8"),
    "u64": lambda: np.array([2 ** 64 - 1, 1], dtype=np.uint64),
    "2d": lambda: np.arange(24).reshape(4, 6),
    "view": lambda: np.arange(24).reshape(4, 6)[1:, ::2],
    "rev": lambda: np.arange(24.0).reshape(4, 6)[::-1, ::-3],
    "T": lambda: np.arange(24).reshape(4, 6).T,
    "col": lambda: np.arange(24).reshape(4, 6)[:, 4],
    "3d": lambda: np.arange(24.0).reshape(2, 3, 4),
    "5d": lambda: np.arange(32.0).reshape(2, 2, 2, 2, 2),
    "obj": lambda: np.array([1, "x", None], dtype=object),
    "str": lambda: np.array(["ab", "c"]),
    "0d": lambda: np.array(2.5),
}
keys = [0, 1, -1, 2, -2, 5, -6, (0,), (1, 2), (-1, -1), (2, -3), (0, 9), (-5, 0), (1, 2, 0), (1, 1, 1), True, (),
        (0, True), 1.0, np.int64(1), (np.int32(1), 0)]
values = [7, -1, 2.75, True, np.float64(1.25), np.int8(-3), 300, 1.5, 1 + 2j, "3", "x", None, np.array(4), 2 ** 64,
          np.float32(0.1), float("nan")]
for name, make in makers.items():
    a = make()
    for k in keys:
        try:
            x = a[k]
            if isinstance(x, str):
                x = str(x)
            print(name, repr(k), "get", x.tolist() if isinstance(x, np.ndarray) else repr(x), type(x).__name__)
        except Exception as e:
            print(name, repr(k), "get", type(e).__name__, e)
    for k in keys:
        for v in values:
            b = make()
            try:
                b[k] = v
                print(name, repr(k), repr(v), "set", b.tolist(), b.base.tolist() if name in ("view", "rev", "T", "col") else "")
            except Exception as e:
                print(name, repr(k), repr(v), "set", type(e).__name__, e)
ro = np.arange(3)
ro.flags.writeable = False
for k in (0, (1,), 5):
    try:
        ro[k] = 1
    except Exception as e:
        print(type(e).__name__, e)
ro = np.arange(6).reshape(2, 3)
ro.flags.writeable = False
for k in (0, (1,), 5, (1, 2), (0, 0, 0)):
    try:
        ro[k] = 1
    except Exception as e:
        print(type(e).__name__, e)
