# Every registered ufunc applied to arrays of every numeric dtype (and to Python scalars and
# numpy scalars), printed as one JSON line per case: the result's dtype and elements, or the
# class of the error, and the floating-point error kinds reported. Runs unchanged under the
# machine's numpy and under numpy on the host.
import numpy as np


def dump(v):
    # JSON text of dicts, lists, strings, ints and bools (the machine has no json module yet).
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return '"' + v.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if isinstance(v, dict):
        return "{" + ", ".join(dump(k) + ": " + dump(x) for k, x in v.items()) + "}"
    return "[" + ", ".join(dump(x) for x in v) + "]"

UNARY = ["negative", "positive", "absolute", "square", "reciprocal", "sign", "conjugate", "floor", "ceil", "trunc",
         "invert", "logical_not", "sqrt", "cbrt", "exp", "exp2", "expm1", "log", "log2", "log10", "log1p", "sin",
         "cos", "tan", "arcsin", "arccos", "arctan", "sinh", "cosh", "tanh", "arcsinh", "arccosh", "arctanh",
         "deg2rad", "rad2deg", "rint", "fabs", "isnan", "isinf", "isfinite", "signbit"]
BINARY = ["add", "subtract", "multiply", "divide", "floor_divide", "remainder", "fmod", "power", "maximum",
          "minimum", "fmax", "fmin", "equal", "not_equal", "less", "less_equal", "greater", "greater_equal",
          "logical_and", "logical_or", "logical_xor", "bitwise_and", "bitwise_or", "bitwise_xor", "left_shift",
          "right_shift", "arctan2", "hypot", "copysign", "logaddexp", "logaddexp2", "heaviside"]
DTYPES = ["bool", "int8", "uint8", "int16", "int32", "int64", "uint64", "float16", "float32", "float64",
          "complex64", "complex128"]
VALUES = {
    "b": [True, False, True, True, False, True],
    "i": [0, 1, -2, 7, 100, -128],
    "u": [0, 1, 2, 7, 100, 255],
    "f": [0.0, -0.0, 1.5, -2.25, float("nan"), float("inf"), 1e-3, 65000.0],
    "c": [0j, 1 + 2j, -3.5 + 0.5j, complex(float("inf"), 1), complex(0, -1), 2.0],
}
SECOND = {
    "b": [True, True, False, True, False, False],
    "i": [3, 0, 5, -2, 7, -1],
    "u": [3, 0, 5, 2, 7, 1],
    "f": [2.0, 0.0, -0.0, 0.5, 3.0, float("-inf"), float("nan"), 1e-3],
    "c": [1 + 1j, 0j, 2.0, 1j, -1 - 1j, 0.5 + 0j],
}

seen = []
np.seterr(all="call")
np.seterrcall(lambda kind, flag: seen.append(kind))


def element(x):
    if isinstance(x, complex):
        return ["c", repr(x.real), repr(x.imag)]
    if isinstance(x, float):
        return ["f", repr(x)]
    return x


def describe(r):
    if isinstance(r, np.ndarray):
        return {"dtype": str(r.dtype), "shape": list(r.shape), "values": [element(x) for x in r.tolist()]}
    return {"scalar": str(r.dtype), "value": str(r)}


def case(name, f):
    del seen[:]
    try:
        out = describe(f())
    except Exception as e:
        base = "TypeError" if isinstance(e, TypeError) else "ValueError" if isinstance(e, ValueError) else type(e).__name__
        out = {"error": base}
    out["flags"] = sorted(set(seen))
    print(dump({"case": name, "result": out}))


for dt in DTYPES:
    kind = np.dtype(dt).kind
    k = "u" if kind == "u" else "i" if kind == "i" else kind
    k = "b" if kind == "b" else k
    a = np.array(VALUES[k], dtype=dt)
    b = np.array(SECOND[k], dtype=dt)
    for name in UNARY:
        case(f"{name}[{dt}]", lambda: getattr(np, name)(a))
    for name in BINARY:
        case(f"{name}[{dt},{dt}]", lambda: getattr(np, name)(a, b))
        case(f"{name}[{dt},pyint]", lambda: getattr(np, name)(a, 3))
        case(f"{name}[{dt},pyfloat]", lambda: getattr(np, name)(a, 2.5))
        case(f"{name}[scalar {dt},scalar {dt}]",
             lambda: getattr(np, name)(np.dtype(dt).type(VALUES[k][1]), np.dtype(dt).type(SECOND[k][0])))

# Mixed dtypes: promotion through the ufuncs.
for d1 in DTYPES:
    for d2 in DTYPES:
        x = np.array([1, 0], dtype=d1)
        y = np.array([2, 1], dtype=d2)
        case(f"add[{d1},{d2}]", lambda: np.add(x, y))
        case(f"less[{d1},{d2}]", lambda: np.less(x, y))
        case(f"divide[{d1},{d2}]", lambda: np.divide(x, y))

# complex128 rows of a few elements: a block's second half times (plus, minus) a short row, over
# finite parts and over parts that overflow or are not finite in some rows.
fin = np.arange(48) * (0.5 - 0.25j) + 1j
big = np.array([1 + 2j, -3 + 0.5j, 1e308 + 1e308j, complex(float("inf"), 0), 2 - 1j, complex(float("nan"), 1),
                0.25j, 4.0] * 6)
for src in (fin, big):
    for k in (2, 4, 8):
        blocks = src.reshape(-1, 2 * k)
        row = fin[5:5 + k]
        for name in ("multiply", "add", "subtract"):
            case(f"{name}[complex128 rows of {k}, {'finite' if src is fin else 'large'}]",
                 lambda: getattr(np, name)(blocks[:, k:], row).ravel())
