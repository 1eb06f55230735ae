# The math helpers, numpy.fft and frombuffer, each case printed as one line: the case, then the
# result's dtype, shape and elements (rounded to 9 significant digits for the transforms), or the
# scalar's repr, or the error's class and message. Runs unchanged under the machine's numpy and
# under numpy on the host.
import numpy as np

np.seterr(all="ignore")

A = "np.array([[3, 1, 2], [0, 5, 4]])"
F = "np.array([1.0, float('nan'), float('inf'), -float('inf'), -2.5])"
C = "np.array([1+2j, 3-1j, -2+0.5j])"
X8 = "np.array([1.0, 2.0, 0.5, -1.0, 3.0, 0.0, 2.0, -2.0])"
X6 = "np.array([1.0, 2.0, 0.5, -1.0, 3.0, 0.25])"

CASES = [
    # closeness and equality
    "np.isclose(1e10, 1.00001e10)", "np.isclose(0.0, 1e-7)", "np.isclose(np.inf, np.inf)", "np.isclose(np.inf, -np.inf)",
    "np.isclose(np.nan, np.nan)", "np.isclose(np.nan, np.nan, equal_nan=True)", "np.isclose([1.0, 2.0], [1.0, 2.1])",
    f"np.isclose({F}, {F})", f"np.isclose({F}, {F}, equal_nan=True)", "np.isclose([[1.0], [2.0]], [1.0, 2.0, 3.0])",
    "np.isclose([1, 2], [1, 3])", "np.isclose(1.0, 1.1, rtol=0.2)", "np.isclose(1.0, 1.1, atol=0.2, rtol=0)",
    "np.allclose([1.0, 2.0], [1.0, 2.0000001])", "np.allclose([1.0, np.nan], [1.0, np.nan])",
    "np.allclose([1.0, np.nan], [1.0, np.nan], equal_nan=True)", "np.array_equal([1, 2], [1, 2])",
    "np.array_equal([1, 2], [1, 2, 3])", "np.array_equal([1.0, np.nan], [1.0, np.nan])",
    "np.array_equal([1.0, np.nan], [1.0, np.nan], equal_nan=True)", "np.array_equal([[1, 2]], [1, 2])",
    "np.array_equiv([1, 2], [[1, 2], [1, 2]])", "np.array_equiv([1, 2], [1, 2, 3])", "np.array_equiv([1, 2], [[1, 3]])",
    # classification and conversions
    "np.iscomplexobj([1, 2])", "np.iscomplexobj([1j])", "np.isrealobj(1.0)", "np.iterable([1])", "np.iterable(3)",
    "np.isfortran(np.asfortranarray([[1, 2], [3, 4]]))", "np.isfortran(np.array([[1, 2], [3, 4]]))",
    "np.isposinf(" + F + ")", "np.isneginf(" + F + ")", f"np.real({C})", f"np.imag({C})", "np.real(1+2j)",
    "np.imag([1+2j, 3])", "np.real_if_close([1+1e-16j, 2+0j])", "np.real_if_close([1+1j])", "np.real_if_close([1.5])",
    "np.nan_to_num(np.array([np.nan, np.inf, -np.inf]))", "np.nan_to_num(np.array([np.nan, np.inf]), nan=-1, posinf=9)",
    "np.nan_to_num(np.array([complex(np.nan, np.inf)]))", "np.nan_to_num(np.array([1, 2]))", "np.nan_to_num(np.nan)",
    "np.nan_to_num(np.array([np.inf], dtype=np.float32))", "np.asarray_chkfinite([1.0, 2.0])",
    "np.asarray_chkfinite([1.0, np.inf])", "np.astype(np.array([1.5, 2.5]), np.int32)", "np.astype([1, 2], np.float64)",
    "np.isdtype(np.float64, 'real floating')", "np.isdtype(np.floating, 'numeric')", "np.isdtype('f8', 'numeric')",
    "np.isdtype(np.dtype('i4'), ('bool', 'integral'))", "np.isdtype(np.uint8, 'signed integer')",
    "np.isdtype(np.int64, np.int64)", "np.isdtype(np.int64, 'float')", "np.isdtype(np.int64, 3)",
    "np.isdtype(np.complex64, 'complex floating')", "np.isdtype(np.bool_, 'numeric')",
    "np.mintypecode(['d', 'F'])", "np.mintypecode('if')", "np.mintypecode([])", "np.mintypecode('fd')",
    "np.mintypecode([np.float32(1), 'G'])", "np.common_type(np.arange(3))", "np.common_type(np.zeros(2, dtype=np.float32))",
    "np.common_type(np.array([True]))", "np.common_type(np.zeros(2, dtype=np.float16))",
    "np.common_type(np.zeros(2, dtype=np.complex64), np.zeros(2, dtype=np.float64))",
    "np.common_type(np.zeros(2, dtype=np.complex64))", "np.angle(-1.0)", "np.angle(1j, deg=True)", f"np.angle({C})",
    "np.angle([1, -1, 0])",
    # wrappers
    "np.divmod(np.array([7, -7, 8]), 3)", "np.divmod(7.5, 2)", "np.count_nonzero(" + A + ")",
    "np.count_nonzero(" + A + ", axis=0)", "np.count_nonzero(" + A + ", axis=1, keepdims=True)",
    "np.flatnonzero(" + A + ")", "np.argwhere(" + A + ")", "np.argwhere(5)", "np.argwhere(0)", "np.ptp(" + A + ")",
    "np.ptp(" + A + ", axis=1)", "np.ptp(" + A + ", axis=0, keepdims=True)", "np.round([0.5, 1.5, 2.675], 2)",
    "np.around([12345, 1.25], -2)", "np.concat(([1], [2, 3]))",
    "np.cumulative_sum(np.array([1, 2, 3]), include_initial=True)", "np.cumulative_sum(np.ones((2, 2)))",
    "np.cumulative_sum(np.ones((2, 2)), axis=1)", "np.cumulative_prod(np.array([1, 2, 3]), include_initial=True)",
    "np.cumulative_prod(np.array([[1, 2], [3, 4]]), axis=0, include_initial=True)",
    "np.cumulative_sum(np.array([1, 2], dtype=np.int8), dtype=np.float32)",
    # clip
    "np.clip(np.arange(5), 1, 3)", "np.clip(np.arange(5), None, 2)", "np.clip(np.arange(5), 2, None)",
    "np.clip(np.arange(5), min=1, max=2)", "np.clip(np.arange(5), 1.5, 3)", "np.clip([3, 1, 8], [2, 2, 2], [4, 4, 4])",
    "np.clip(5, 1, 3)", "np.clip(np.array([1.0, np.nan]), 0, 1)", "np.clip(np.arange(3), 2, 1)",
    # selectors
    "np.select([np.array([True, False]), np.array([True, True])], [1, 2])",
    "np.select([np.array([False, False]), np.array([False, True])], [1, 2], default=-1)",
    "np.select([np.array([True])], [1, 2])", "np.select([], [])", "np.select([np.array([1, 0])], [1])",
    "np.select([np.array([True, False])], [np.array([1.5, 2.5])])", "np.extract(" + A + " > 2, " + A + ")",
    "np.extract([1, 0, 1], [7, 8, 9])",
    # differences and integrals
    "np.diff(np.array([1, 4, 9, 16]))", "np.diff(np.array([1, 4, 9, 16]), n=2)", "np.diff(np.array([True, False, False]))",
    "np.diff(np.array([1, 2]), n=-1)", "np.diff(" + A + ")", "np.diff(" + A + ", axis=0)", "np.diff([1, 2], n=0)",
    "np.diff([1, 3, 6], prepend=0)", "np.diff([1, 3, 6], append=[10, 20])", "np.diff(" + A + ", axis=0, prepend=0)",
    "np.diff(np.array([1, 250], dtype=np.uint8))", "np.diff([1.5, 1.0, 4.0], n=5)",
    "np.trapezoid([1, 2, 3])", "np.trapezoid([1, 2, 3], x=[0, 1, 3])", "np.trapezoid([1, 2, 3], dx=0.5)",
    "np.trapezoid(" + A + ")", "np.trapezoid(" + A + ", axis=0)", "np.trapezoid(" + A + ", x=[0, 1, 4])",
    "np.gradient(np.array([1.0, 2.0, 4.0, 7.0]))", "np.gradient(np.array([1.0, 2.0, 4.0, 7.0]), 2.0)",
    "np.gradient(np.array([1, 2, 4, 7]))", "np.gradient(" + A + ")", "np.gradient(" + A + ", axis=1)",
    "np.gradient(" + A + ", 2, 3)", "np.gradient(" + A + ", 2, 3, 4)", "np.gradient([1.0, 2.0], edge_order=2)",
    "np.gradient(np.array([1.0, 2.0, 4.0], dtype=np.float32))", "np.gradient(np.array([1+1j, 2+0j, 4-1j]))",
    # interpolation
    "np.interp(2.5, [1, 2, 3], [3, 2, 0])", "np.interp(0, [1, 2], [5, 6])", "np.interp(0, [1, 2], [5, 6], left=-1)",
    "np.interp(3, [1, 2], [5, 6], right=-2)", "np.interp(np.nan, [1, 2], [5, 6])",
    "np.interp([0, 1, 1.5, 2, 2.5, 3, 4], [1, 2, 2, 3], [10, 20, 30, 40])", "np.interp([1.5], [1, 2], [1+1j, 3-1j])",
    "np.interp([0.5, 5], [1, 2], [1+1j, 3-1j], left=0)", "np.interp([-1, 0.5, 350, 370], [0, 90, 180, 270], [0, 1, 2, 3], period=360)",
    "np.interp(1, [1, 2], [5, 6], period=0)", "np.interp(1, [[1, 2]], [5, 6])", "np.interp(1, [], [])",
    "np.interp(1, [1, 2], [5, 6, 7])", "np.interp([1.5, 2.5], [1, 2, 3], [np.inf, 0, np.inf])",
    "np.interp([[1.5], [2.5]], [1, 2, 3], [1, 2, 3])",
    # convolution
    "np.convolve([1, 2, 3], [0, 1, 0.5])", "np.correlate([1, 2, 3], [0, 1, 0.5])", "np.convolve([1, 2], [3, 4], mode='x')",
    "np.convolve([1, 2, 3], [0, 1, 0.5], mode='same')", "np.convolve([1, 2, 3], [0, 1, 0.5], mode='valid')",
    "np.convolve([1, 2, 3, 4, 5], [1, -1], mode='same')", "np.convolve([1, -1], [1, 2, 3, 4, 5], mode='same')",
    "np.convolve([1, 2], [1, 4, 9, 16], mode='same')", "np.correlate([1, 2], [1, 4, 9, 16, 25], mode='same')",
    "np.correlate([1, 2, 3, 4], [1, 4, 9, 16, 25], mode='same')", "np.correlate([1, 2, 3, 4, 5], [1, 4], mode='same')",
    "np.convolve([1, 2, 3], [4, 5])", "np.convolve(np.array([1, 2], dtype=np.int8), [3])", "np.convolve([], [1])",
    "np.convolve([1], [])", "np.correlate([1, 2, 3], [1, 1], mode='full')", "np.correlate([1j, 2], [1j, 1], 'full')",
    "np.convolve([1j, 2], [1j, 1])", "np.correlate([1, 2], [1, 2, 3, 4], 'same')",
    # fitting
    "np.polyval([1, 0, -1], 3)", "np.polyval([1, 2, 3], [0, 1, 2])", "np.polyval([2.0], 5)", "np.polyval([], 5)",
    "np.round(np.polyfit([0, 1, 2, 3], [1, 3, 5, 7], 1), 9)", "np.round(np.polyfit([0, 1, 2, 3], [0, 1, 4, 9], 2), 9)",
    "np.round(np.polyfit([0.0, 1.0, 2.0], [1.0, 0.0, 3.0], 1), 9)",
    # vector products
    "np.cross([1, 0, 0], [0, 1, 0])", "np.cross([1, 2], [3, 4])", "np.cross([[1, 2, 3], [4, 5, 6]], [0, 0, 1])",
    "np.cross(np.array([[1, 0], [0, 1], [0, 0]]), np.array([[0, 0], [1, 0], [0, 1]]), axisa=0, axisb=0)",
    "np.cross([1.5, 0, 0], [0, 2, 0])", "np.vecdot([1, 2, 3], [4, 5, 6])", "np.vecdot([[1, 2], [3, 4]], [1, 1])",
    "np.vecdot([1j, 2], [1j, 1])", "np.vecdot([1, 2], [1, 2, 3])", "np.vecdot([[1, 2], [3, 4]], [[1], [1]], axis=0)",
    # fft
    "np.fft.fft([1, 0, 0, 0])", "np.fft.fft(np.arange(4))", "np.fft.fft(" + X8 + ")", "np.fft.fft(" + X6 + ")",
    "np.fft.ifft(np.fft.fft(" + X6 + "))", "np.fft.ifft(np.fft.fft(np.arange(7.0)))", "np.fft.fft([1.0, 2.0, 3.0])",
    "np.fft.fft(np.array([1, 2, 3, 4], dtype=np.float32))", "np.fft.fft(np.array([1, 2, 3], dtype=np.int8))",
    "np.fft.fft(np.array(['a', 'b']))", "np.fft.fft(" + X6 + ", n=8)", "np.fft.fft(" + X6 + ", n=3)",
    "np.fft.fft(" + X6 + ", n=0)", "np.fft.fft(" + X6 + ", n=2.0)", "np.fft.fft(np.ones((2, 3)), axis=2)", "np.fft.fft(np.zeros(0))", "np.fft.fft2(np.zeros((2, 0)))",
    "np.fft.fft(np.arange(6.0).reshape(2, 3), axis=0)", "np.fft.fft(np.arange(6.0).reshape(2, 3))", "np.fft.fft(5.0)",
    "np.fft.ifft(np.fft.fft(" + X8 + ", norm='ortho'), norm='ortho')", "np.fft.fft(" + X8 + ", norm='forward')",
    "np.fft.ifft(" + X8 + ", norm='forward')", "np.fft.fft(" + X8 + ", norm='x')", "np.fft.fft([2j, 1])",
    "np.fft.rfft(np.arange(5))", "np.fft.rfft(" + X8 + ")", "np.fft.rfft(" + X8 + ", n=5)", "np.fft.irfft(np.fft.rfft(" + X8 + "))",
    "np.fft.irfft(np.fft.rfft(" + X6 + "), n=6)", "np.fft.irfft([1.0])", "np.fft.irfft([1, 2, 3])", "np.fft.irfft([1, 2, 3], n=5)",
    "np.fft.rfft([1j, 2])", "np.fft.irfft(np.array([1, 2, 3], dtype=np.complex64))", "np.fft.rfft(np.arange(6.0).reshape(2, 3), axis=0)",
    "np.fft.fft2(np.arange(6.0).reshape(2, 3))", "np.fft.ifft2(np.fft.fft2(np.arange(6.0).reshape(2, 3)))",
    "np.fft.fftn(np.arange(6.0).reshape(2, 3), s=(4,))", "np.fft.fftn(np.arange(6.0).reshape(2, 3), s=4)",
    "np.fft.fftn(np.arange(6.0).reshape(2, 3), s=(2, 2), axes=(0,))", "np.fft.fftn(np.arange(8.0).reshape(2, 2, 2))",
    "np.fft.fftn(np.arange(6.0).reshape(2, 3), axes=(0,))", "np.fft.fftn(np.arange(6.0).reshape(2, 3), s=(-1, 4))",
    "np.fft.ifftn(np.arange(4.0).reshape(2, 2), norm='ortho')", "np.fft.fft2(np.ones(3))",
    "np.fft.fftfreq(4)", "np.fft.fftfreq(5, d=0.1)", "np.fft.rfftfreq(4)", "np.fft.rfftfreq(5, 2)", "np.fft.fftfreq(-1)",
    "np.fft.fftfreq(2.0)", "np.fft.fftfreq(np.int32(3))", "np.fft.fftshift([0, 1, 2, -2, -1])",
    "np.fft.ifftshift(np.fft.fftshift([0, 1, 2, -2, -1]))", "np.fft.fftshift(np.arange(6).reshape(2, 3))",
    "np.fft.fftshift(np.arange(6).reshape(2, 3), axes=1)", "np.fft.ifftshift(np.arange(6).reshape(2, 3), axes=(0,))",
    # frombuffer
    "np.frombuffer(b'\\x01\\x00\\x00\\x00\\x02\\x00\\x00\\x00', dtype='<i4')", "np.frombuffer(b'abc', dtype='i2')",
    "np.frombuffer(b'ab', dtype='u1', offset=3)", "np.frombuffer(b'\\x00\\x02', dtype='>u2')",
    "np.frombuffer(b'\\x00\\x05', dtype=bool)", "np.frombuffer('ab')", "np.frombuffer(b'\\x00' * 16)",
    "np.frombuffer(b'abcd', dtype='u1', count=2, offset=1)", "np.frombuffer(b'abcd', dtype='u1', count=5)",
    "np.frombuffer(b'\\x00\\x00\\x80\\x3f', dtype=np.float32)", "np.frombuffer(bytearray(b'\\x07\\x08'), dtype=np.uint8)",
    "np.frombuffer(b'\\x3f\\x80\\x00\\x00\\x40\\x00\\x00\\x00', dtype='>c8')", "np.frombuffer(b'', dtype=np.int8)",
    "np.frombuffer(b'ab', dtype=object)", "np.frombuffer(b'ab', dtype='U')", "np.frombuffer(b'ab', dtype='u1').flags.writeable",
]


def show(v):
    if type(v).__name__ in ("complex64", "complex128"):
        return "%s %r" % (type(v).__name__, np.array(v).tolist())
    if isinstance(v, np.ndarray):
        items = v.tolist()
        if v.dtype in (np.float64, np.complex128) and v.size:
            # Nine significant digits, and zeros without their sign (rounding noise decides it).
            items = (np.round(v, 9) + 0.0).tolist()
        return "array %s %s %r" % (v.dtype, v.shape, items)
    if isinstance(v, (tuple, list)) and v and isinstance(v[0], np.ndarray):
        return "(" + ", ".join(show(x) for x in v) + ")"
    if isinstance(v, tuple):
        return "(" + ", ".join(show(x) for x in v) + ")"
    if isinstance(v, type):
        return v.__name__
    return repr(v)


for case in CASES:
    try:
        text = show(eval(case))
    except Exception as e:
        text = "%s: %s" % (type(e).__name__, e)
    print(case + " => " + text)

for label, src in (
    ("place", "a = np.arange(6); np.place(a, a > 2, [10, 20]); r = a"),
    ("place array", "a = np.arange(6.0); np.place(a, a > 3, np.array([7, 8, 9])); r = a"),
    ("place unsafe", "a = np.arange(6); np.place(a, a > 3, np.array([1.5])); r = a"),
    ("place empty", "a = np.arange(6); np.place(a, a > 3, []); r = a"),
    ("place none", "a = np.arange(6); np.place(a, a > 9, []); r = a"),
    ("place size", "a = np.arange(6); np.place(a, [True], [1]); r = a"),
    ("place list", "np.place([1, 2], [True, False], [5]); r = 0"),
    ("putmask", "a = np.arange(6); np.putmask(a, a > 2, [10, 20]); r = a"),
    ("putmask scalar", "a = np.arange(6.0).reshape(2, 3); np.putmask(a, a > 2, -1); r = a"),
    ("putmask array", "a = np.arange(6); np.putmask(a, a % 2 == 0, np.array([7, 8, 9])); r = a"),
    ("putmask empty", "a = np.arange(3); np.putmask(a, [True, False, True], []); r = a"),
    ("putmask size", "a = np.arange(3); np.putmask(a, [True], 1); r = a"),
    ("putmask list", "np.putmask([1, 2], [True, False], 5); r = 0"),
    ("putmask unsafe", "a = np.arange(3); np.putmask(a, [True, False, True], np.array([1.5])); r = a"),
    ("clip out", "a = np.arange(5); o = np.zeros(5, dtype=np.int64); r = np.clip(a, 1, 3, out=o) is o, o"),
    ("clip kwargs", "r = np.clip(np.arange(3), 0, 1, casting='unsafe')"),
    ("ptp out", "o = np.zeros(2, dtype=np.int64); r = np.ptp(np.array([[3, 1, 2], [0, 5, 4]]), axis=1, out=o) is o, o"),
    ("nan_to_num in place", "a = np.array([np.nan, 1.0]); b = np.nan_to_num(a, copy=False); r = b is a, a"),
    ("divmod out", "o1 = np.zeros(2, dtype=np.int64); o2 = np.zeros(2, dtype=np.int64); "
                   "r = np.divmod(np.array([7, 8]), 3, out=(o1, o2))[0] is o1, o1, o2"),
    ("cumulative out", "o = np.zeros(4); r = np.cumulative_sum(np.array([1, 2, 3]), out=o, include_initial=True) is o, o"),
    ("vectorize", "calls = []\ndef f(x):\n    calls.append(x)\n    return x * 2\nr = np.vectorize(f)([1, 2]), len(calls)"),
    ("vectorize otypes", "calls = []\ndef f(x):\n    calls.append(x)\n    return x * 2\n"
                         "r = np.vectorize(f, otypes=[float])([1, 2]), len(calls)"),
    ("vectorize signature", "calls = []\ndef f(row):\n    calls.append(row.shape)\n    return row.sum() if hasattr(row, 'sum') "
                            "else np.sum(row)\nr = np.vectorize(f, signature='(n)->()')(np.arange(12).reshape(3, 4)), calls"),
    ("vectorize broadcast", "r = np.vectorize(lambda a, b: a + b)([[1], [2]], [10, 20, 30])"),
    ("vectorize two outputs", "r = np.vectorize(lambda a: (a, a * 0.5))([1, 2, 3])"),
    ("vectorize excluded", "r = np.vectorize(lambda a, b: a + len(b), excluded={1})([1, 2], [0, 0, 0])"),
    ("vectorize keyword", "r = np.vectorize(lambda a, k=0: a + k)([1, 2], k=5)"),
    ("vectorize scalar", "r = np.vectorize(lambda a: a + 1)(5)"),
    ("vectorize empty", "r = np.vectorize(lambda a: a + 1)([])"),
    ("vectorize empty otypes", "r = np.vectorize(lambda a: a + 1, otypes='d')([])"),
    ("vectorize bad otypes", "r = np.vectorize(lambda a: a, otypes='q?z')"),
    ("vectorize bad signature", "r = np.vectorize(lambda a: a, signature='(n)>()')"),
    ("vectorize wrong count", "r = np.vectorize(lambda a: a, signature='(n)->()')([1], [2])"),
    ("vectorize no args", "r = np.vectorize(lambda: 1)()"),
    ("vectorize decorator", "@np.vectorize\ndef g(a):\n    return a * 3\nr = g([1, 2]), g.__name__"),
    ("vectorize decorator kw", "deco = np.vectorize(otypes=[np.float64])\ng = deco(lambda a: a * 3)\nr = g([1, 2])"),
    ("vectorize doc", "def h(a):\n    'doc of h'\n    return a\nr = np.vectorize(h).__doc__, np.vectorize(h, doc='x').__doc__"),
    ("vectorize signature two outputs", "r = np.vectorize(lambda v: (v.min(), v.max()) if hasattr(v, 'min') else "
                                        "(np.min(v), np.max(v)), signature='(n)->(),()')(np.array([[1, 5], [7, 2]]))"),
    ("fft out", "o = np.zeros(4, dtype=np.complex128); r = np.fft.fft([1, 2, 3, 4], out=o) is o, o"),
    ("fft out float", "o = np.zeros(4); r = np.fft.fft([1, 2, 3, 4], out=o)"),
    ("fft out shape", "o = np.zeros(3, dtype=np.complex128); r = np.fft.fft([1, 2, 3, 4], out=o)"),
    ("fft out list", "r = np.fft.fft([1, 2, 3, 4], out=[0, 0, 0, 0])"),
    ("fft2 equals nested", "x = np.arange(12.0).reshape(3, 4)\nr = np.allclose(np.fft.fft2(x), np.fft.fft(np.fft.fft(x, axis=-1), axis=-2))"),
    ("fft round trips", "r = [bool(np.allclose(np.fft.ifft(np.fft.fft(np.arange(n) * 1.5 - 2)), np.arange(n) * 1.5 - 2)) "
                        "for n in (1, 2, 3, 5, 6, 7, 16, 17, 100)]"),
    ("fft big", "x = np.sin(np.arange(1000.0)); r = bool(np.allclose(np.fft.irfft(np.fft.rfft(x), n=1000), x)), "
                "np.round(np.fft.fft(x)[3], 6)"),
    ("loadtxt", "import io\nr = np.loadtxt(io.StringIO('1 2\\n# c\\n3 4\\n'))"),
    ("loadtxt options", "import io\nr = np.loadtxt(io.StringIO('h\\n1,2,3 # x\\n4,5,6\\n7,8,9'), delimiter=',', "
                        "skiprows=1, usecols=(0, 2), max_rows=2, dtype=int)"),
    ("loadtxt ragged", "import io\nr = np.loadtxt(io.StringIO('1 2\\n3\\n'))"),
    ("loadtxt one row", "import io\nr = np.loadtxt(io.StringIO('1 2 3\\n'))"),
    ("loadtxt one column", "import io\nr = np.loadtxt(io.StringIO('1\\n2\\n'))"),
    ("loadtxt bad", "import io\nr = np.loadtxt(io.StringIO('a\\n'))"),
    ("loadtxt int refuses a fraction", "import io\nr = np.loadtxt(io.StringIO('# c\\n1 2\\n\\n3 4.5\\n'), dtype=int)"),
    ("loadtxt int refuses a fraction of a file", "import os, tempfile\np = os.path.join(tempfile.mkdtemp(), 't.txt')\n"
                                                "open(p, 'w').write('1,2\\n3,4.5\\n')\nprint(np.loadtxt(p, delimiter=',', usecols=(0,), "
                                                "dtype=np.int32).tolist())\nr = np.loadtxt(p, delimiter=',', dtype=np.int32)"),
    ("loadtxt int refuses what the dtype cannot hold", "import io\nr = np.loadtxt(io.StringIO('7\\n300\\n'), dtype=np.uint8)"),
    ("loadtxt int refuses nan", "import io\nr = np.loadtxt(io.StringIO('1\\nnan\\n'), dtype=np.int64)"),
    ("loadtxt lines", "r = np.loadtxt(['1 2', '# c', '3 4\\n']), np.loadtxt(iter(['h\\n', '1,2\\n', '3,4']), delimiter=',', "
                      "skiprows=1, dtype=int), np.loadtxt((t for t in ['5', '6']), ndmin=2), np.loadtxt(('7 8',))"),
    ("genfromtxt lines", "r = np.genfromtxt(['1,,3', '4,5,6'], delimiter=',')"),
    ("genfromtxt", "import io\nr = np.genfromtxt(io.StringIO('1,,3\\n4,5,6\\n'), delimiter=',')"),
    ("genfromtxt footer", "import io\nr = np.genfromtxt(io.StringIO('x\\n1 2\\n3 4\\n5 6\\n'), skip_header=1, skip_footer=1)"),
    ("loadtxt unpack", "import io\nx, y = np.loadtxt(io.StringIO('1 2\\n3 4\\n5 6\\n'), unpack=True); r = x, y"),
    ("loadtxt unpack one row", "import io\nr = np.loadtxt(io.StringIO('1 2 3\\n'), unpack=True, ndmin=2)"),
    ("loadtxt one value", "import io\nS = io.StringIO\nr = np.loadtxt(S('5\\n')), np.loadtxt(S('5\\n'), ndmin=1), "
                          "np.loadtxt(S('5\\n'), ndmin=2)"),
    ("loadtxt ndmin", "import io\nS = io.StringIO\nr = np.loadtxt(S('1\\n2\\n'), ndmin=2), np.loadtxt(S('1 2\\n'), ndmin=2), "
                      "np.loadtxt(S(''), ndmin=2)"),
    ("loadtxt ndmin bad", "import io\nr = np.loadtxt(io.StringIO('1\\n'), ndmin=3)"),
    ("loadtxt converters", "import io\nr = np.loadtxt(io.StringIO('1 2\\n3 4\\n'), converters={0: lambda s: float(s) * 10, "
                           "-1: lambda s: s + '5'})"),
    ("loadtxt converter for all", "import io\nr = np.loadtxt(io.StringIO('1 2\\n3 4\\n'), converters=lambda s: float(s) + 0.5, "
                                  "dtype=int)"),
    ("loadtxt converters usecols", "import io\nr = np.loadtxt(io.StringIO('1 2 3\\n4 5 6\\n'), usecols=(1, 2), "
                                   "converters={2: lambda s: float(s) * 10, 0: float})"),
    ("loadtxt converter column", "import io\nr = np.loadtxt(io.StringIO('1 2\\n'), converters={5: float})"),
    ("loadtxt converter key", "import io\nr = np.loadtxt(io.StringIO('1 2\\n'), converters={'a': float})"),
    ("loadtxt converter value", "import io\nr = np.loadtxt(io.StringIO('1 2\\n'), converters={0: 5})"),
    ("loadtxt converters type", "import io\nr = np.loadtxt(io.StringIO('1 2\\n'), converters=5)"),
    ("loadtxt quotechar", "import io\nQ = chr(34)\nr = np.loadtxt(io.StringIO(Q + '1' + Q + ' 2\\n'), quotechar=Q), "
                          "np.loadtxt(io.StringIO(Q + '1,5' + Q + ',2\\n'), delimiter=',', quotechar=Q, "
                          "converters={0: lambda s: float(s.replace(',', '.'))})"),
    ("loadtxt quoted text", "import io\nr = np.loadtxt(io.StringIO('|a||b|,x|y|,|c|d # e\\n|f\\ng|,h,|i,|\\n'), delimiter=',', "
                            "quotechar='|', dtype=str)"),
    ("loadtxt quotechar bad", "import io\nr = np.loadtxt(io.StringIO('1\\n'), quotechar='ab')"),
    ("loadtxt quotechar delimiter", "import io\nr = np.loadtxt(io.StringIO('1\\n'), quotechar=',', delimiter=',')"),
    ("loadtxt comments", "import io\nr = np.loadtxt(io.StringIO('1 2 ; x\\n# y\\n3 4 // z\\n'), comments=['#', ';', '//'])"),
    ("loadtxt str", "import io\nr = np.loadtxt(io.StringIO('a b\\nc de\\n'), dtype=str)"),
    ("genfromtxt unpack", "import io\nx, y = np.genfromtxt(io.StringIO('1 2\\n3 4\\n5 6\\n'), unpack=True); r = x, y"),
    ("genfromtxt ndmin", "import io\nS = io.StringIO\nr = np.genfromtxt(S('5\\n')), np.genfromtxt(S('5\\n'), ndmin=2), "
                         "np.genfromtxt(S('1 2 3\\n'), unpack=True, ndmin=2)"),
    ("genfromtxt converters", "import io\nr = np.genfromtxt(io.StringIO('1,2\\n3,4\\n'), delimiter=',', "
                              "converters={0: lambda s: float(s) * 10})"),
    ("genfromtxt max_rows", "import io\nr = np.genfromtxt(io.StringIO('1 2\\n3 4\\n5 6\\n'), max_rows=2)"),
    ("genfromtxt max_rows footer", "import io\nr = np.genfromtxt(io.StringIO('1 2\\n3 4\\n'), max_rows=1, skip_footer=1)"),
    ("genfromtxt missing", "import io\nS = io.StringIO\nr = np.genfromtxt(S('1,N,3,,x\\n'), delimiter=',', missing_values='N'), "
                           "np.genfromtxt(S('1,,N\\n'), delimiter=',', missing_values=['N'], filling_values=0)"),
    ("genfromtxt filling", "import io\nS = io.StringIO\nr = np.genfromtxt(S('1,,3\\n,5,\\n'), delimiter=',', "
                           "filling_values={0: -7, 2: -9}), np.genfromtxt(S('1,,3\\n'), delimiter=',', dtype=int)"),
    ("genfromtxt text", "import io\nr = np.genfromtxt(io.StringIO('a,1\\nbc,2.5\\n'), delimiter=',', dtype=str), "
                        "np.genfromtxt(io.StringIO('x,\\ny,z\\n'), delimiter=',', dtype='U3')"),
    ("genfromtxt bool", "import io\nr = np.genfromtxt(io.StringIO('True,false\\n,TRUE\\n'), delimiter=',', dtype=bool)"),
    ("genfromtxt unknown keyword", "import io\nr = np.genfromtxt(io.StringIO('1 2\\n'), skiprows=1)"),
    ("genfromtxt converters type", "import io\nr = np.genfromtxt(io.StringIO('1 2\\n'), converters=5)"),
    ("vectorize str", "r = np.vectorize(lambda s: s.upper())(np.array(['a', 'bc'])), np.vectorize(lambda s: s * 3)(['a', 'bc'])"),
    ("vectorize str outputs", "r = np.vectorize(lambda s: (s, s * 2))(np.array(['a', 'bc'])), np.vectorize(str)([1, 100])"),
    ("vectorize str otypes", "r = np.vectorize(lambda s: s.upper(), otypes=[str])(np.array(['a', 'bc']))"),
    ("savetxt", "import io\nf = io.StringIO(); np.savetxt(f, [[1.5, 2]], fmt=['%d', '%.2f'], delimiter=';', header='h', "
                "footer='f'); r = f.getvalue()"),
    ("savetxt lines", "import io\nf = io.StringIO(); np.savetxt(f, [[1, 2]], fmt='%d', header='a\\nb', footer='c\\nd', "
                      "comments='% '); t = f.getvalue(); r = t, np.loadtxt(io.StringIO(t), comments='%')"),
    ("savetxt default", "import io\nf = io.StringIO(); np.savetxt(f, np.array([[0.5, 1.0]])); r = f.getvalue()"),
    ("savetxt row format", "import io\nf = io.StringIO(); np.savetxt(f, [[1, 2], [3, 4]], fmt='%d,%d'); r = f.getvalue()"),
    ("savetxt one dimension", "import io\nf = io.StringIO(); np.savetxt(f, [1, 2], fmt='%d'); r = f.getvalue()"),
    ("savetxt complex", "import io\nf = io.StringIO(); np.savetxt(f, np.array([1+2j, -3.5-0.5j])); "
                        "np.savetxt(f, np.array([[1+2j, 3-4j]]), fmt='%.2f', delimiter=','); "
                        "np.savetxt(f, np.array([complex(float('nan'), -0.0)], dtype=np.complex64), fmt='%g'); r = f.getvalue()"),
    ("savetxt complex formats", "import io\nf = io.StringIO(); np.savetxt(f, np.array([[1+2j, 3]]), fmt=['%.1f%+.1fj', '%.3e,%.3e']); "
                                "np.savetxt(f, np.array([[1+2j, 3]]), fmt='%.1f %.1f %.1f %.1f'); r = f.getvalue()"),
    ("savetxt complex one part", "import io\nr = np.savetxt(io.StringIO(), np.array([1+2j]), fmt=['%.1f'])"),
    ("savetxt wrong fmt", "import io\nr = np.savetxt(io.StringIO(), [[1, 2]], fmt=['%d'])"),
    ("testing allclose", "from numpy.testing import assert_allclose\nr = assert_allclose([1.0, 2.0], [1.0, 2.1])"),
    ("testing array_equal", "from numpy.testing import assert_array_equal\nr = assert_array_equal([1, 2], [1, 3])"),
    ("testing array_equal shapes", "from numpy.testing import assert_array_equal\nr = assert_array_equal([1, 2], [1, 2, 3])"),
    ("testing equal", "from numpy.testing import assert_equal\nr = assert_equal({'a': [1, 2]}, {'a': [1, 3]})"),
    ("testing almost", "from numpy.testing import assert_almost_equal\nr = assert_almost_equal(1.0, 1.000001)"),
    ("testing passes", "from numpy import testing as t\nr = [t.assert_allclose(1.0, 1.0 + 1e-8), t.assert_equal([1, 2], (1, 2)), "
                       "t.assert_array_less([1], [2]), t.assert_array_almost_equal([1.0], [1.0000001])]"),
    ("testing broadcast", "from numpy.testing import assert_array_equal\nr = assert_array_equal([1, 2], [[1, 2], [1, 2]])"),
):
    scope = {"np": np}
    try:
        exec(src, scope)
        text = show(scope["r"])
    except Exception as e:
        text = "%s: %s" % (type(e).__name__, str(e).replace("\n", "|"))
    print(label + " => " + text)
