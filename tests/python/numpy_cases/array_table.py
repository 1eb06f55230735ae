# Arrays as Python objects, one case per line: construction, indexing, assignment, operators,
# shapes, dtype objects, numpy scalars and printing. Each case is an expression; the line printed is
# the case, a tab, then repr() of its value (with the dtype and strides of an array) or the class
# and message of the error it raises. Runs unchanged under the machine's numpy and under numpy on
# the host.
import numpy as np

a = np.arange(12).reshape(3, 4)
b = np.arange(24).reshape(2, 3, 4)
f = np.array([1.5, -2.25, 3.0])
c = np.array([1 + 2j, complex(0, -3.5)])
s = np.array(["a", "bc"])
m = a > 5
# Texts of several widths, with a prefix of another, a NUL inside, an empty one and code points
# whose UTF-8 forms take two to four bytes.
w = np.array(["b", "ab", "a", "abc", "", "a\0b", "é", "z", "\U0001F600", "ü"])

# Complex rows of 2, 4 and 8 elements taken from wider rows; one element's product overflows
# (read back as lists: the printing of huge parts is not what these cases are about).
z = (np.arange(96) * (1 - 0.5j)).reshape(6, 16)
zbig = z.copy()
zbig[3, 1] = 1e308

# Columns of many digits for printing: rounded to the precision, positional and scientific.
u = np.abs(np.sin(np.arange(1, 41) * 1.7))
g = np.tan(np.arange(48) * 0.37 + 0.1).reshape(12, 4)


def strict(f):
    with np.errstate(all='raise'):
        return f()


def put(target, key, value):
    target[key] = value
    return target


CASES = [
    # construction
    "np.array(5)", "np.array(5, ndmin=2)", "np.array([[1, 2], [3, 4]], order='F')", "np.array([1, 2], copy=False)",
    "np.array([1.0, 2], dtype=np.float32)", "np.array([True, False])", "np.array([1, 2], ndmin=65)",
    "np.asarray(a) is a", "np.asarray(a, dtype=a.dtype) is a", "np.asarray(a, copy=True) is a",
    "np.asarray(a, order='F')", "np.ascontiguousarray(3.0)", "np.asfortranarray(np.array(2))",
    # An array alone is its own asarray, whatever its layout and dtype.
    "[np.asarray(x) is x for x in (a.T, b[:, ::2], f[::-1], s, m, np.array(2.5))]", "np.asanyarray(c) is c",
    "np.asarray(a, None) is a", "np.asarray(a, bogus=1)",
    "np.copy(a.T).strides", "np.copy(a.T, order='C').strides", "np.array(a, copy=False, dtype=float)",
    "np.array(b.transpose(1, 0, 2), order='A').strides", "np.array(b.transpose(1, 0, 2), order='K').strides",
    "np.zeros(3)", "np.zeros((2, 0))", "np.zeros(-1)", "np.zeros([2, 3], order='F').strides", "np.zeros(3, order='K')",
    "np.zeros((2, 2), dtype=np.float32)", "np.ones(2, dtype=object)", "np.zeros(2, dtype=object)",
    "np.empty(2, dtype=object)", "np.zeros(3, dtype='U')", "put(np.empty(2, dtype=str), 0, 'hello')",
    "np.full(3, 7)", "np.full(3, 2, dtype=float)", "np.full((2, 2), [1, 2])",
    "np.full(2, 'ab')", "np.full((2, 3), [1, 2])", "np.full(0, 1.0)", "np.full(5, 1 + 2j)", "np.full((2, 3), -3, np.int8)",
    "np.full(7, 2.5, np.float32)", "np.full(3, 1.5, np.complex64)", "np.full((3, 5), 9, np.uint16)", "np.full(3, True)",
    "np.arange(5)", "np.arange(5.0)", "np.arange(1, 2, 0.5)", "np.arange(10, 0, -3)", "np.arange(0, 1, -1)",
    "np.arange(3, dtype=object)", "np.arange(0.0, 1.0, 0.25, dtype=np.float32)", "np.arange()", "np.arange(0, 5, 0)",
    "np.arange(1j)", "np.arange(2**63)", "np.arange('a')", "np.arange(np.array(4))", "np.arange(np.array([4]))",
    "np.arange(start=5)", "np.arange(-3, 3, dtype=np.int8)", "np.arange(0.1, 0.5, 0.1)",
    # Ints beyond 2^53 count and step exactly; the length is the quotient rounded once.
    "np.arange(2**62, 2**62 + 3000)[-2:]", "np.arange(2**62 + 1, 2**62 + 4)", "np.arange(2**53, 2**53 + 3)",
    "np.arange(2**63 - 3, 2**63 - 1)", "np.arange(-2**63, -2**63 + 5, 2)", "np.arange(2**63 - 1, -2**63, -2**62)",
    "np.arange(0, 2**62 + 1, 2**62)", "np.arange(0, 2**62 + 3, 2**61 + 1)", "np.arange(2**62 + 1, 2**62 + 3, dtype=object)",
    "np.fromiter(iter([1, 2, 3]), dtype=float)", "np.fromiter(iter([1, 2]), dtype=int, count=5)",
    "np.fromiter([[1, 2]], dtype=int)", "np.fromiter(range(5), np.int8, count=3)",
    # indexing
    "a[1]", "a[1, 2]", "a[-1, -1]", "a[3]", "a[1, 2, 3]", "a[:, 1]", "a[:, 1].strides", "a[::-1]", "a[5:1]",
    "a[::0]", "a[..., 0]", "a[..., ...]", "a[None].shape", "a[:, None, :].strides", "a[[0, 2]]", "a[[0, 2], [1, 3]]",
    "a[[0, 2], 1:3]", "a[1:, [0, 3]]", "b[0, :, [1, 2]].shape", "b[:, 0, [1, 2]].shape", "a[a > 5]",
    "a[[True, False, True]]", "a[[True, False]]", "a[True].shape", "a[False].shape", "a[np.array(1)]",
    "a[np.array(1), np.array(2)]", "a[[]]", "a[[1.0]]", "a[1.0]", "a['x']", "a[2**70]", "a[[0, 1], [0, 1, 2]]",
    "np.array(5)[()]", "np.array(5)[...]", "a[np.int64(1), np.uint8(2)]", "a[-4]", "a[[-1, 0]]", "a[:, [4]]",
    "a[m]", "b[..., 1:3, None].shape", "b[[0, 1], :, [0, 1]]", "b[:, [[0], [1]], [0, 1]].shape", "a[1][2]",
    "f[np.array([True, False, True])]", "s[1]", "c[0]", "a[range(2)]", "a[(1,)]", "a[-5:100:3]",
    # one int64 index array into a one-dimensional array
    "f[np.array([2, -3, 0, -1])]", "f[::-2][np.array([[1, 0], [-1, -2]])]", "a[1][np.arange(4)[::-1].copy()]",
    "s[np.array([1, 1, -2])]", "c[np.array([1, 0, -2])]", "m[0][np.array([3, 0])]", "f[np.array([], dtype=np.int64)]",
    "f[np.array([0, 3, -4])]", "f[np.array([[1, -4], [5, 0]])]", "np.zeros(0)[np.array([0])]", "f[np.arange(3)[::2]]",
    # assignment
    "put(np.arange(6).reshape(2, 3), (slice(None), 1), [7, 8])", "put(np.zeros(5), [0, 0, 1], [1, 2, 3])",
    "put(np.arange(6.0), np.arange(6) > 2, 0)", "put(np.arange(4), np.array([True, False, True, False]), [9, 8])",
    "put(np.zeros((2, 3)), (0,), 5)", "put(np.zeros(3, dtype=int), 1, 2.7)", "put(np.zeros(3), ..., [1, 2, 3])",
    "put(np.arange(6).reshape(2, 3), (None, 0), [1, 1, 1])", "put(np.zeros(2, dtype=object), 0, [1, 2])",
    "put(np.array(['a', 'b']), 0, 'xyz')", "put(np.zeros(3), 5, 1)", "put(np.zeros((2, 2)), ([0, 1], [1, 0]), 1)",
    "put(np.zeros((2, 3)), (slice(None), [0, 2]), [[1, 2], [3, 4]])", "put(np.zeros(4), slice(None, None, -2), [1, 2])",
    "put(np.zeros((2, 2)), np.array([[True, False], [False, True]]), np.ones((2, 2)))",
    "put(np.arange(3), [0, 1], np.ones(3))", "put(np.zeros(3), 0, np.array([1.5]))", "put(np.zeros(3), 0, np.array(2.5))",
    "put(np.zeros((2, 2)), 0, [1, 2, 3])", "put(np.arange(5), slice(1, 4), np.arange(3) * 10)",
    # scalars
    "np.int64(5)", "np.uint8(255)", "np.float64(1.5)", "np.float32(0.1)", "np.complex128(1 + 2j)", "np.complex64(1j)",
    "np.complex128(complex(1, -2))", "np.True_", "np.bool_(False)", "np.int64()", "np.int64(1, 2)",
    "np.uint64(2**64 - 1)", "np.float16(0.1)", "str(np.float32(0.1))", "str(np.True_)", "np.generic()",
    "np.number(1)", "np.floating()", "isinstance(np.float64(1), float)", "isinstance(np.float32(1), float)",
    "isinstance(np.complex128(1), complex)", "bool(np.float64('nan'))", "bool(np.complex64(0j))",
    "np.int64(5)[()]", "np.int64(5)[0]", "np.int64(5)['a']", "np.float64(2.5).item()", "np.float64(2.5).item(0)",
    "np.float64(2.5).item(1)", "np.complex128(1 + 2j).real", "np.int64(3).imag", "int(np.float64('nan'))",
    "int(np.float64('inf'))", "round(np.float64(2.5))", "round(np.float64(3.5))", "round(np.float64(0.125), 2)",
    "round(np.int64(15), -1)", "round(np.complex64(1))", "np.bool_(True).shape", "np.bool_(True).size",
    "np.int64(7).__index__()", "np.float64(1e300).__int__() == int(1e300)", "np.float64(3).reshape(1)",
    "list(range(np.int64(3)))", "[0] * np.uint8(2)", "'ab' * np.int8(2)", "[1, 2, 3][np.int16(-1)]",
    "float(np.float32(0.5))", "complex(np.int8(3))", "np.int16(3).itemsize", "np.complex64(1 - 1j).conjugate()",
    # operators
    "a * 2", "a + a", "2 - a", "a / 2", "a // 3", "a % 5", "-a", "abs(-a)", "~a", "+a", "a ** 2",
    "np.array([1.0, 4.0]) ** 0.5", "np.array([1.0, 4.0]) ** -1", "np.array([2.0]) ** -1.0", "np.array([1, 4]) ** 2",
    "a < 5", "a >= 5", "a == 3", "a != 3", "a & 6", "a | 1", "a ^ 3", "a << 1", "a >> 1", "divmod(a, 5)",
    "divmod(np.int64(7), 2)", "np.int64(3) + 2.5", "2.5 + np.int64(3)", "np.float32(1) + 1.0",
    "np.int8(100) + np.int8(100)", "np.array([1, 2]) == 'a'", "np.array([1, 2]) != None", "np.float64(1) == 'x'",
    "np.array([1, 2]) < 'a'", "np.array([1, 2]) + np.array([1, 2, 3])", "np.uint8(3) - 5", "np.array(2.0) * 3",
    "True + np.int8(1)", "np.array([1, 2], dtype=np.int8) + 1000", "np.array([1.5]) // 0",
    "w == 'a'", "w != 'ab'", "w < 'ab'", "w >= 'é'", "'b' > w", "w <= w[::-1]", "s == s[::-1]", "w[:2, None] < w",
    "w.reshape(2, 5).T > 'a'", "np.array(['abc'], dtype='<U5') == np.array(['abc'], dtype='<U3')",
    "a.T", "a.T.T is a", "a.mT", "np.array(1.0).mT", "f.real", "c.imag", "np.arange(3).imag",
    "a.nbytes", "c.real.strides", "a.base is None", "a[1:].base is a.base", "len(a)", "len(np.array(5))",
    "list(np.arange(3))", "bool(np.array([]))", "bool(np.array([[0]]))", "bool(np.array([1, 2]))",
    # iteration: the items of each element kind, of strided and reversed views, rows, none
    "list(np.arange(4, dtype=np.int8))", "list(np.arange(4, dtype=np.uint16)[::-2])", "list(m[:, 2])",
    "list(f.astype(np.float16))", "list(f.astype(np.float32)[::-1])", "list(c)", "list(c.astype(np.complex64))",
    "[str(x) for x in w[::3]]", "list(np.array([1, 'x', None], dtype=object))", "list(a.T[1])", "list(a)", "list(b[:, 1:])",
    "list(np.zeros(0))", "list(np.zeros((0, 3)))", "iter(np.array(2.5))", "sum(f)", "sum(c)", "max(f[::-1])",
    "sorted(u[:6])", "[x * 2 for x in np.arange(3.0)]", "list(zip(f, a[0]))", "[(i, str(x)) for i, x in enumerate(s)]",
    # shapes
    "np.arange(6).reshape(2, -1)", "np.arange(6).reshape((4, -1))", "np.zeros(0).reshape(0, -1)",
    "np.arange(6).reshape(-1, -1)", "np.arange(6).reshape(2, -3)", "a.T.reshape(12, order='C').base is None",
    "a.T.reshape(12, copy=False)", "a.T.reshape((4, 3), order='F').base is not None", "a.reshape(-1)",
    "np.reshape(a, (2, 6))", "np.reshape(a, 12, order='K')", "a.ravel()", "a.T.ravel()", "a.T.ravel(order='K')",
    "np.ravel(a, order='F')", "a.flatten()", "np.transpose(b).shape", "np.transpose(b, (1, 0, 2)).strides",
    "a.transpose(0, 0)", "a.transpose((0,))", "a.transpose(1, 5)", "np.transpose(np.array(3))",
    "np._normalize_axis_index(-1, 3)", "np._normalize_axis_index(3, 3, 'axis1')", "np._normalize_axis_index(0, -1)",
    "a[:, ::2].reshape(3, 2, 1).strides", "np.reshape(a, a.shape, copy=True).base is None",
    # dtype objects
    "np.dtype(None)", "np.dtype('int64', True, False, {})", "np.dtype('U5').name", "np.dtype('U5').itemsize",
    "np.dtype('U0').str", "np.dtype('int64').newbyteorder()", "np.dtype('int64').newbyteorder().newbyteorder()",
    "np.dtype('int64').newbyteorder().isnative", "np.dtype('int64').newbyteorder().descr",
    "str(np.dtype('int64').newbyteorder())", "np.dtype('int8').newbyteorder('>') == np.dtype('int8')",
    "np.dtype('float64').newbyteorder('bogus').byteorder", "np.dtype('f8').newbyteorder('')",
    "np.dtype('f8').newbyteorder('x')", "np.dtype('f8').newbyteorder(5)", "np.dtype('complex128').alignment",
    "np.dtype(object).str", "str(np.dtype(object))", "np.dtype(bool).str", "np.dtype('float32') == 'f4'",
    "np.dtype('float32') == 3", "np.dtype('float32') != None", "np.dtype('int64') == np.int64",
    "[np.dtype(t).name for t in (np.bool_, np.int8, np.uint16, np.int32, np.uint64, np.float16)]",
    "[np.dtype(t).name for t in (np.float32, np.float64, np.complex64, np.complex128)]",
    "a.astype(np.uint8).dtype", "np.zeros(2, np.float32).dtype == np.float32", "np.dtype(np.float64) is np.dtype(float)",
    "np.dtype(dtype=np.int16)", "np.dtype(np.int16, align=True)", "np.dtype()", "np.dtype(None, copy=False)",
    "f.astype(str)", "m.astype(np.int8)", "a.astype(a.dtype) is a", "a.T.astype(float).strides",
    "[np.dtype(t).num for t in 'bhilBHILefdFD?']", "np.dtype('int32').type", "np.dtype('U3').type",
    "np.dtype('int64').kind", "np.dtype('uint16').char", "np.dtype('i8').ndim", "np.dtype('i8').base",
    # printing
    "repr(np.array([1, 2, 3]))", "str(np.array([1, 2, 3]))", "repr(np.array([1.0, 2.5]))", "str(np.array([1.0, 2.5]))",
    "repr(np.array([True, False]))", "repr(np.array(True))", "repr(np.array([[1, 2], [3, 4]]))", "repr(np.arange(30))",
    "repr(np.arange(2000))", "repr(np.arange(1000))[-20:]", "repr(np.array([1e-5, 1.0]))", "repr(np.array([np.nan, 1.0]))",
    "repr(np.array([1 + 2j]))", "repr(np.array([], dtype=float))", "repr(np.zeros((0, 3)))", "repr(np.array(['a', 'bc']))",
    "repr(np.array([1, 2], dtype=np.int32))", "repr(np.array(2 / 3))", "str(np.array(2 / 3))", "repr(b)", "str(b)",
    "repr(np.arange(6).reshape(2, 3) * 2)",
    "repr(np.array([-1.5, 2.0, 1e10]))", "repr(np.array([0.1, 0.25, -0.125]))", "repr(np.array([1e-10, 1.0, 100.0]))",
    "repr(np.array([np.inf, -np.inf, 1.0]))", "repr(np.array([1.0, 2.0], dtype=np.float32) / 3)",
    "repr(np.array([0.1], dtype=np.float16))", "repr(np.arange(3000).reshape(3, 1000))",
    "repr(np.arange(2000.0))", "str(np.arange(10) * 1.5)", "repr(np.array([-1, 5, 100]))",
    "repr(np.array([1.5 - 2j, 3j, complex(-1, 0.5)]))", "repr(np.array([None, 'x', 3], dtype=object))",
    "repr(np.array([[1.5, 2.0], [3.25, -4.0]]))", "repr(np.zeros((2, 2, 2)))", "repr(np.array([10**12, 1]))",
    "repr(np.ones((3, 0)))", "repr(np.array([[]]))", "str(np.array([True]))", "repr(np.arange(4, dtype=np.uint8))",
    "repr(np.array([123456789.0, 1.0]))", "repr(np.array([0.5, 1e-9]))", "repr(np.array(1.0) / 3 * np.ones(3))",
    "repr(u)", "str(u * 1000)", "repr(-u)", "repr(g)", "repr(g * 1e-7)", "str(g * 1e150)",
    "repr(np.cos(np.arange(3000) * 0.9))", "repr(np.array([0.5, 0.123456789012, -2.0] * 12))",
    "repr(np.array([1e15 + 0.125, 0.5, 0.123456789] * 12))", "repr((g[:, :2] + 1j * g[:, 2:]).ravel())",
    "repr(np.arange(40) * 1.5 - 7)", "str(np.array([np.nan, np.inf] + [0.25] * 40))", "repr(np.round(g, 3))",
    "repr(np.concatenate([g.ravel(), [0.0]]) * 1e-6)", "np.array2string(u[:12], precision=3, sign='+')",
    "np.array2string(g * 1e-7, precision=3, sign=' ')", "np.array2string(np.array([-0.001, 0.0012] * 20), precision=2)",
    "repr(np.concatenate([u, [np.nan, -np.inf]]))",
    # NaN parts keep the sign of their column: imaginary parts always, real parts under sign '+'
    "repr(np.array([complex(1, np.nan), 2.5 - 1j, complex(np.nan, np.nan)]))", "str(np.array([complex(0, np.nan)]))",
    "np.array2string(np.array([np.nan, 1.0, np.inf]), sign='+')",
    "np.array2string(np.array([complex(-1, np.nan), 1j]), sign='+')",
    "np.array2string(np.array([1 + 1j, complex(1, np.nan), 1 - 1j]), sign=' ')",
    # a wrapped line ends without the padding of its last word; the last line keeps it before "]"
    "str(np.array([0.25, 0.5] * 10))", "str(np.array([1.5, -2.25, 3.0] * 8))", "str(np.array([[0.25, 0.5] * 10] * 2))",
    "np.array2string(np.array([0.25, 0.5] * 10), separator=', ')",
    # a value whose digits round to fewer than the precision in a scientific or equal-digits column
    "repr(np.array([36.0, 58200.0, 3.7399999999999998]))", "repr(np.array([1e-5, 0.1 + 0.2]))",
    "repr(np.array([1 + (0.1 + 0.2) * 1j, 1e-6j]))", "repr(np.array([1.999999999, 1e9]))",
    "np.array2string(np.array([0.1, 0.1 + 0.2]), floatmode='maxprec_equal')",
    "np.array2string(np.array([1.0000000001, 2.25]), floatmode='maxprec_equal', precision=3)",
    "np.array2string(np.float32(1) / np.arange(3, 43, dtype=np.float32) * 7, separator=', ')",
    "np.format_float_positional(1.0)", "np.format_float_positional(1.0, trim='-')",
    "np.format_float_scientific(12345.678, precision=2)", "np.format_float_positional(0.5, unique=False)",
    "np.format_float_positional(0.3, precision=3, unique=False)", "np.format_float_scientific(0.000123)",
    "np.array2string(np.array([1, 2, 3]), separator=', ')", "np.array2string(np.arange(5.0))",
    "repr(np.float64(1.5))", "repr(np.int8(-3))", "repr(np.float32(3.14159))", "repr(np.complex64(1.5 + 0j))",
    # limits and errors
    "np.finfo(np.float32).eps", "np.finfo(np.float64).max", "np.finfo(np.float16).precision",
    "np.finfo(np.float16).resolution", "np.finfo(np.complex64).dtype", "np.finfo(int)", "np.finfo(np.float64).tiny",
    "np.finfo(np.float32).smallest_subnormal", "np.iinfo(np.uint8).max", "np.iinfo(np.int64).min",
    "np.iinfo(np.int8).max", "np.iinfo(np.float64)", "np.iinfo(bool)", "repr(np.iinfo(np.int16))",
    "np.seterr(divide='bogus')", "np.exceptions.RankWarning.__mro__[1].__name__",
    "np.exceptions.AxisError is np._AxisError", "np.newaxis is None", "np.true_divide is np.divide",
    "np.abs is np.absolute", "np.int_ is np.int64", "np.str_ is str", "np.nosuch",
    "np.typecodes['AllFloat']", "a.flags['FORC']", "a.flags['Z']", "np.float64(1).flags['C']",
    "np.float64(1).flags['FORC']", "np.arange(5).flat[3]", "np.arange(5).flat[[0, -1]]", "np.arange(6).flat[-7]",
    "np.arange(6).flat[6]", "len(np.arange(6).flat)",
    # complex arithmetic over short rows of strided views, with the flags of one overflowing element
    "z[:, :2] * z[:, 8:10]", "z[:, :4] + z[:, 12:]", "z.astype(np.complex64)[:, :4] * z.astype(np.complex64)[:, 4:8]",
    "(z.astype(np.complex64)[:, 8:] - z.astype(np.complex64)[:, :8]).tolist()", "z[:, 8:] - z[:, :8]", "z[:, ::2][:, :4] * (2 - 1j)",
    "(zbig[:, :2] * zbig[:, 1:3]).tolist()", "strict(lambda: zbig[:, :2] * zbig[:, 1:3])", "strict(lambda: z[:, :8] * z[:, 4:12])",
    "strict(lambda: zbig[:, :4] + zbig[:, :4])", "strict(lambda: (zbig[:, 8:] - zbig[:, :8]).tolist())",
    "strict(lambda: zbig.ravel() + zbig.ravel())", "(zbig.ravel() + zbig.ravel()).tolist()[46:52]",
    "z.ravel() - z.ravel()[::-1]", "strict(lambda: (-zbig).ravel() - zbig.ravel())",
    "strict(lambda: zbig.ravel() * zbig.ravel())", "(zbig.ravel()[:51] * z.ravel()[:51]).tolist()[46:]",
    "z.ravel()[:95] * z.ravel()[1:]", "z.ravel() * z.ravel()[::-1]",
    "(np.array([complex(np.nan, 1), 1 + 1j, 2j, 1.5 - 2j]) * np.array([1j, complex(0, np.nan), 3, 0.25j])).tolist()",
    # copies of short contiguous rows, gathered from views and scattered into a joined result
    "np.concatenate([z[:, :2], z[:, 6:8]], axis=1)", "np.concatenate([z[:, :4] * 1, z[:, 8:12] * 1], axis=-1)",
    "np.ascontiguousarray(z[::2, 8:])", "np.concatenate([z.real[:, :4], z.imag[:, :4].copy()], axis=1)",
    "np.concatenate([np.arange(256.0).reshape(4, 64)[:, :32] * 1, np.ones((4, 32))], axis=1).sum(axis=1)",
    "np.concatenate([np.arange(512.0).reshape(4, 128)[:, 64:], -np.ones((4, 64))], axis=1)[:, 60:68]",
    "np.concatenate([z[:, :2] * 1, z[:, 14:] * 1], axis=1)",
    "np.concatenate([np.arange(1024.0).reshape(4, 256)[:, :128] * 1, -np.arange(512.0).reshape(4, 128)], axis=1)[:, 124:132]",
    "np.concatenate([np.arange(1024.0).reshape(2, 512) * 1, np.arange(1024.0).reshape(2, 512)[::-1] * 2], axis=1)[:, 508:516]",
]


def show(v):
    if isinstance(v, np.ndarray):
        return repr(v) + " " + str(v.dtype) + " " + str(v.strides)
    if isinstance(v, np.generic):
        return repr(v) + " " + str(v.dtype)
    return repr(v)


for case in CASES:
    try:
        text = show(eval(case))
    except Exception as e:
        text = type(e).__name__ + ": " + str(e)
    print(case + "\t" + text.replace("\n", "\\n"))
