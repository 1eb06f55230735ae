"""The machine's numpy: the array core lives in the native module _numpy."""

import _numpy
from numpy._errors import seterr, geterr, errstate, seterrcall, geterrcall

for _name in dir(_numpy):
    if not _name.startswith("_"):
        globals()[_name] = getattr(_numpy, _name)
del _name

bool_ = _numpy.bool
byte = _numpy.int8
short = _numpy.int16
intc = _numpy.int32
int_ = _numpy.int64
intp = _numpy.int64
long = _numpy.int64
longlong = _numpy.int64
ubyte = _numpy.uint8
ushort = _numpy.uint16
uintc = _numpy.uint32
uint = _numpy.uint64
uintp = _numpy.uint64
ulong = _numpy.uint64
ulonglong = _numpy.uint64
half = _numpy.float16
single = _numpy.float32
double = _numpy.float64
csingle = _numpy.complex64
cdouble = _numpy.complex128

e = 2.718281828459045
pi = 3.141592653589793
inf = float("inf")
nan = float("nan")
newaxis = None


def asarray(a, dtype=None):
    return _numpy.array(a, dtype)
