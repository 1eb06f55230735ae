# Dtype texts, promotion, weak promotion and the casting rules, one line per case, under the
# machine's numpy and under numpy on the host.
import numpy as np

NAMES = ["bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float16", "float32",
         "float64", "complex64", "complex128", "U3", "U21", "O"]
TEXTS = [">f8", "<i4", "|b1", "=u2", "U5", "<U10", "i1", "b", "h", "l", "q", "L", "Q", "e", "f", "d", "F", "D", "O",
         "?", "intp", "uint", "half", "single", "double", "csingle", "cdouble", "float", "complex", "int", "str",
         "object", ">i8", ">c8", ">U3", "S5", "Float64", "int32 ", "U-1", "M8[ns]"]


def show(name, f):
    try:
        r = f()
    except Exception as e:
        r = "error " + ("TypeError" if isinstance(e, TypeError) else "ValueError" if isinstance(e, ValueError)
                        else type(e).__name__)
    print(name + ": " + str(r))


for t in TEXTS:
    show("dtype " + t, lambda: (repr(np.dtype(t)), np.dtype(t).str, np.dtype(t).kind, np.dtype(t).char,
                               np.dtype(t).itemsize, np.dtype(t).byteorder, np.dtype(t).name,
                               np.dtype(t).alignment))
for a in NAMES:
    for b in NAMES:
        show("promote %s %s" % (a, b), lambda: str(np.promote_types(a, b)))
        for rule in ["no", "equiv", "safe", "same_kind", "unsafe"]:
            show("can_cast %s %s %s" % (a, b, rule), lambda: np.can_cast(a, b, rule))
for a in NAMES[:14]:
    for v in [True, 1, 2.5, 1j]:
        show("result_type %s %r" % (a, v), lambda: str(np.result_type(np.dtype(a), v)))
