# The ndarray methods, the array and dtype queries and the statistics functions, each case
# printed as one line: the case, then the result's dtype, shape and elements (or the scalar's
# repr, or the error's class and message). Runs unchanged under the machine's numpy and under
# numpy on the host.
import copy
import warnings

import numpy as np

np.seterr(all="ignore")
warnings.simplefilter("ignore")

A = "np.array([[3, 1, 2], [0, 5, 4]])"
F = "np.array([[1.5, float('nan'), -2.0], [0.25, 7.0, -0.0]])"
G = "np.array([[1.5, 2.5, -2.0], [0.25, 7.0, 4.0]])"
I16 = "np.array([1, 256, -2], dtype=np.int16)"
B = "np.array([[True, False], [False, False]])"
C = "np.array([1+2j, 1-1j, -3+0j])"
E = "np.array([], dtype=np.float64)"
S = "np.array(['pear', 'apple', 'fig'])"
Z = "np.array(2.5)"
T = "np.arange(6).reshape(2, 3).T"

CASES = []
# the forwarding methods, against their module functions' results
for arr in (A, G, B):
    for m in ("sum", "prod", "max", "min", "any", "all", "argmin", "argmax", "cumsum", "cumprod", "mean", "var", "std"):
        CASES.append(f"{arr}.{m}()")
        CASES.append(f"{arr}.{m}(axis=1)")
        CASES.append(f"{arr}.{m}(0)")
for arr in (F, C, E, I16):
    for m in ("sum", "max", "argmax", "cumsum", "mean", "var", "std"):
        CASES.append(f"{arr}.{m}()")
CASES += [
    f"{A}.sum(axis=1, keepdims=True)", f"{A}.sum(dtype=np.int8)", f"{A}.sum(initial=10)", f"{A}.sum(where=[True, False, True])",
    f"{A}.max(axis=(0, 1))", f"{A}.min(initial=-1)", f"{A}.any(where=[[False] * 3] * 2)", f"{A}.argmax(axis=1, keepdims=True)",
    f"{A}.cumsum(axis=0, dtype=np.float32)", f"{A}.sum(1, None, None, True)", f"{A}.sum(axis=2)", f"{A}.sum(bogus=1)",
    f"{A}.sum(0, None, None, False, 0, True, 7)", f"{A}.argmin(axis=None)", f"{A}.mean(axis=(0, 1))",
    f"{A}.mean(keepdims=True)", f"{A}.mean(dtype=np.float32)", f"{A}.var(ddof=1)", f"{A}.std(axis=0, ddof=1)",
    f"{A}.mean(where=[[True, False, True], [False, False, True]])", f"{A}.var(axis=1, where=[True, True, False])",
    f"{C}.var()", f"{C}.mean()", "np.array([5.0]).var(ddof=1)", "np.array([1.0, 2.0]).var(ddof=3)",
    "np.array([1, 2, 3], dtype=np.float32).mean()", "np.array([1, 2, 3], dtype=np.float32).var()",
    "np.arange(1000, dtype=np.float16).mean()", "np.arange(10, dtype=np.float16).mean(axis=0, keepdims=True)",
    "np.arange(6, dtype=np.float16).reshape(2, 3).mean(axis=1)", "np.mean(np.arange(4, dtype=np.float16), dtype=np.float64)",
    "np.median(np.array([1, 2], dtype=np.float32))",
    f"{A}.take([0, 2])", f"{A}.take([0, 2], axis=1)", f"{A}.take([[0], [1]], axis=0)", f"{A}.take([7], mode='clip')",
    f"{A}.take([-1], mode='wrap')", f"{A}.take()", f"{A}.take([9])",
    "np.arange(10.0).take(np.arange(12)[1:9])", "np.arange(10.0).take(np.arange(12)[8:0:-1])",
    "np.arange(10.0).take(np.arange(12)[::3], mode='wrap')",
    "np.arange(10.0).take(np.arange(-3, 12), mode='clip')", "np.arange(10.0).take(np.array([0, 9, -10, 10]), axis=0)",
    "np.arange(10.0).take(np.array([4, 1], dtype=np.int32), axis=0)",
    f"{A}.repeat(2)", f"{A}.repeat([1, 2], axis=0)", f"{A}.diagonal()", f"{A}.diagonal(1)", f"{A}.diagonal(None, None, None)",
    f"{A}.dot([1, 0, 2])", f"{A}.dot({A}.T)", f"{A}.dot([1, 2])",
    f"{A}.argsort()", f"{A}.argsort(axis=0)", f"{A}.argsort(axis=None)", f"{A}.argsort(kind='stable')",
    f"{A}.argsort(descending=True)", f"{A}.argsort(order='x')", f"{S}.argsort()", f"{A}.argpartition(1)",
    f"{A}.argpartition(1, axis=None)", "np.array([1, 2, 3]).searchsorted(2)", "np.array([1, 2, 3]).searchsorted([2], side='right')",
    "np.array([3, 1, 2]).searchsorted(2, sorter=[1, 2, 0])", "np.array([1, 2]).searchsorted()",
    f"{A}.nonzero()", f"{B}.nonzero()", f"{A}.nonzero(1)", f"{Z}.round()", "np.array([0.125, 2.675]).round(2)",
    "np.array([1234, 1250]).round(-2)", "np.array([1.5+2.5j]).round()",
    # methods with logic of their own
    f"{A}.tolist()", f"{Z}.tolist()", f"{S}.tolist()", f"{C}.tolist()", f"{E}.tolist()", f"{A}.tolist(1)",
    "np.array([2**63], dtype=np.uint64).tolist()", "np.array([1.5], dtype=np.float16).tolist()",
    f"{A}.item(4)", f"{A}.item(-1)", f"{A}.item(1, 2)", f"{A}.item((0, 1))", f"{A}.item()", f"{A}.item(6)",
    f"{A}.item(1, 3)", f"{A}.item(0, -4)", f"{A}.item(1, 1, 1)", f"{A}.item(1.0)", f"{Z}.item()", "np.array([[7]]).item()",
    f"{S}.item(1)", f"{C}.item(0)", f"{A}.item(x=1)", f"{T}.item(1)",
    f"float({Z})", f"int({Z})", f"complex({Z})", "float(np.array(['1.5']))", "complex(np.array('1'))", f"float({A})",
    "float(np.array([2.0]))", "int(np.array(-3.7))", "np.array(7).__index__()", "np.array(True).__index__()",
    "np.array(7.0).__index__()", "[1, 2, 3][np.array(1)]", "np.array([1]).__index__()", "np.array(3).__float__(1)",
    f"{T}.copy()", f"{T}.copy().strides", f"{T}.copy('F').strides", f"{T}.copy(order='K').strides", f"{T}.copy('A').strides",
    f"{T}.copy('x')", f"{A}.copy().base is None", f"{A}.__copy__()", "copy.deepcopy(np.array([[1, 2], [3, 4]]))",
    "copy.copy(np.array([1, 2]))",
    f"{A}.astype(np.float32)", f"{G}.astype(int)", f"{A}.astype('U')", f"{S}.astype('U2')", f"{A}.astype(bool)",
    f"{G}.astype(np.int64, casting='safe')", f"{A}.astype(np.float64, casting='safe')", f"{A}.astype(np.int8, casting='same_kind')",
    f"{Z}.astype(np.int8, casting='safe')", f"{A}.astype(np.int8, casting='bogus')", f"{T}.astype(np.float64).strides",
    f"{T}.astype(np.float64, order='C').strides", f"{T}.astype(np.float64, 'F').strides", f"{A}.astype()",
    "np.array(['1', '2']).astype(np.int64)", f"{G}.astype(np.complex64)", f"{C}.astype(np.float64)",
    f"{A}.view(np.float64).dtype", f"{A}.view().base is None", f"{A}.view(np.int32)", f"{A}.view(np.uint64)",
    "np.array([1.0]).view(np.int64)", "np.array([1], dtype=object).view(np.int64)", f"{I16}.view('>i2')",
    "np.array([1], dtype='>i4').view('>f4')", "np.array([1], dtype='>i4').view('<i4')",
    f"{C}.conj()", f"{C}.conjugate()", f"{A}.conj()", f"{A}.conj(1)", f"{S}.conjugate()",
    f"{A}.resize((3, 2))", f"{A}.resize()",
    "np.array([1, 256], dtype='>i2').tobytes()", "np.array([1, 256], dtype='<i2').tobytes()",
    "np.arange(6).reshape(2, 3).tobytes(order='F')", "np.arange(6).reshape(2, 3).tobytes(order='K')",
    f"{T}.tobytes()", f"{T}.tobytes('A')", "np.array(['ab']).tobytes()", "np.array([1+2j], dtype='>c8').tobytes()",
    "np.array([1.5], dtype='>f8').tobytes()", "np.array([True, False]).tobytes()", f"{A}.tobytes('Q')",
    "np.array([1], dtype=np.int16).byteswap()", "np.array([1, 2], dtype='>i4').byteswap()", f"{C}.byteswap()",
    "np.array([1.0]).byteswap()", f"{S}.byteswap()", f"{S}.byteswap(False)", f"{T}.byteswap().strides",
    "np.array([1], dtype=np.int8).byteswap()",
    # the queries
    "np.ndim([[1, 2], [3, 4]])", "np.ndim(5)", "np.shape(5)", "np.shape([[1, 2, 3]])", f"np.shape({T})",
    "np.size(np.zeros((2, 3)), axis=-1)", "np.size([[1, 2], [3]])", "np.size(np.zeros((2, 3)), axis=2)",
    "np.size(np.zeros((2, 3)))", "np.size(np.zeros((2, 3)), 0)", "np.ndim()", "np.shape(1, 2)",
    "np.result_type()", "np.result_type(1, 2.0)", "np.result_type(np.int8, 1)", "np.result_type('i4', 'f4')",
    "np.result_type(np.array([1], dtype=np.int8), 300)", "np.result_type(np.float32, 1j)", "np.result_type(np.int16(1), np.uint8)",
    "np.result_type(True, np.uint8)", "np.result_type('U3', 'U5')", "np.result_type(int, dtype=int)",
    "np.promote_types('i1', 'u1')", "np.promote_types('f4', 'i8')", "np.promote_types('U2', 'i4')", "np.promote_types('U2', 'f8')",
    "np.promote_types('bogus', 'f8')",
    "np.can_cast(np.int32, np.int64)", "np.can_cast('f8', 'i8')", "np.can_cast('f8', 'i8', 'unsafe')", "np.can_cast(1, np.int8)",
    "np.can_cast(np.array([1.0]), np.float32)", "np.can_cast(np.float32(1), np.float64)", "np.can_cast('i8', 'f4', 'same_kind')",
    "np.can_cast('i8', 'i4', casting='bogus')", "np.can_cast('i8', 'U21')", "np.can_cast('U3', 'U2')", "np.can_cast('i4', 'i4', 'no')",
    "np.issubdtype(np.float64, np.floating)", "np.issubdtype('f8', np.inexact)", "np.issubdtype(np.int32, int)",
    "np.issubdtype(str, np.generic)", "np.issubdtype('U3', 'U5')", "np.issubdtype(object, str)", "np.issubdtype(np.float64, object)",
    "np.issubdtype(np.uint8, np.signedinteger)", "np.issubdtype(np.uint8, np.integer)", "np.issubdtype(np.bool, np.number)",
    "np.issubdtype(np.complex64, np.complexfloating)", "np.issubdtype(np.number, np.generic)", "np.issubdtype(np.floating, np.float64)",
    "np.issubdtype(np.float32, np.float64)", "np.issubdtype(float, np.floating)", "np.issubdtype(np.array([1]).dtype, np.integer)",
    "np.isscalar(1)", "np.isscalar(1.5)", "np.isscalar(True)", "np.isscalar(1j)", "np.isscalar('a')", "np.isscalar(b'a')",
    "np.isscalar(np.float32(1))", "np.isscalar(None)", "np.isscalar([1])", "np.isscalar((1,))", "np.isscalar(np.array(1))",
    "np.isscalar(bytearray(b'a'))", "np.isscalar(2**80)",
    # statistics
    "np.mean([1, 2, 3, 4])", "np.mean([])", "np.mean([[1, 2], [3, 4]], axis=0)", "np.mean([True, False])",
    "np.mean(np.array([1, 2, 3]), where=[True, False, True])", "np.mean([[1, 2], [3, 4]], axis=1, keepdims=True)",
    "np.var([1, 2, 3, 4])", "np.var([1, 2, 3, 4], ddof=1)", "np.var([5], ddof=1)", "np.var([1+1j, 2-1j, 0j])",
    "np.std([1, 2, 3, 4])", "np.std([[1, 2], [3, 5]], axis=0, ddof=1)", "np.mean([[1, 2], [3, 4]], axis=2)",
    "np.median([3, 1, 2, 4])", "np.median([3, 1, 2])", "np.median([[1, 5, 2], [8, 0, 3]], axis=0)",
    "np.median([[1, 5, 2], [8, 0, 3]], axis=1)", "np.median([[1, 5, 2], [8, 0, 3]], axis=-1, keepdims=True)",
    "np.median([[1, 5, 2], [8, 0, 3]], keepdims=True)", "np.median([[1, 5, 2], [8, 0, 3]], axis=(0, 1))",
    "np.median([[1, 2], [3, 4]], axis=2)", "np.median([[1, 2], [3, 4]], axis=-3)", "np.median([1+1j])", "np.median(['a'])",
    "np.median(np.array(5.0))", "np.median([True, False, True])", "np.median([])", "np.median(np.zeros((0, 2)), axis=0)",
    "np.percentile([], 50)", "np.percentile([1.0, np.nan, 3.0], 10)", "np.quantile([[1, np.nan], [2, 3]], [0.5, 0.9], axis=1)",
    "np.median([[1, np.nan, 4], [2, 3, 9]], axis=1)", "np.median([[1, np.nan, 4], [2, 3, 9]], axis=0)",
    "np.percentile([1, 2, 3, 4], 50)", "np.percentile([1, 2, 3, 4], [25, 50, 75])", "np.percentile([1, 2, 3, 4], 101)",
    "np.percentile([1, 2, 3, 4], -1)", "np.percentile([1, 2, 3, 4], 50, method='nearest')",
    "np.percentile([[1, 5, 2], [8, 0, 3]], [10, 90], axis=1)", "np.percentile([[1, 5, 2], [8, 0, 3]], [[10], [90]], axis=0)",
    "np.percentile([[1, 5, 2], [8, 0, 3]], [10, 90], axis=1, keepdims=True)", "np.percentile(np.arange(10), 33)",
    "np.quantile([1, 2, 3, 4], [0.25, 0.75])", "np.quantile([1, 2, 3, 4], 1.5)", "np.quantile([1, 2, 3, 4], 0.5, axis=0)",
    "np.quantile(np.arange(12).reshape(3, 4), 0.3, axis=0)", "np.quantile([1, 2, 3], 0.5, interpolation='x')",
    "np.average([1, 2, 3], weights=[3, 2, 1])", "np.average([1, 2, 3], weights=[3, 2, 1], returned=True)",
    "np.average([1, 2, 3], weights=[1, -1, 0])", "np.average([1, 2, 3])", "np.average([[1, 2], [3, 4]], axis=0, returned=True)",
    "np.average([[1, 2], [3, 4]], weights=[1, 3])", "np.average([[1, 2], [3, 4]], axis=1, weights=[1, 3])",
    "np.average([[1, 2], [3, 4]], axis=1, weights=[[1, 3]])", "np.average([[1, 2], [3, 4]], axis=1, weights=[1, 3, 4])",
    "np.average([[1, 2], [3, 4]], axis=1, weights=[1, 3], keepdims=True)", "np.average([1, 2], returned=True)",
    "np.cov([[0, 1, 2], [2, 1, 0]])", "np.cov([1, 2, 6])", "np.cov([[1, 2], [3, 5], [5, 2]], rowvar=False)",
    "np.cov([1, 2, 6], [2, 2, 5])", "np.cov([[0, 1, 2], [2, 1, 0]], bias=True)", "np.cov([[0, 1, 2], [2, 1, 6]], ddof=0)",
    "np.cov([[1.5, 2.25, 0.5], [3.0, 1.0, 7.5]])", "np.cov([1j, 2, 1 - 1j])", "np.cov([[1j, 2, 1 - 1j], [2, 0, 1]])",
    "np.corrcoef([[1j, 2, 1 - 1j], [2, 0, 1]])",
    "np.corrcoef([[0, 1, 2], [2, 1, 0]])", "np.corrcoef([1, 2, 6])", "np.corrcoef([1, 2, 6], [3, 2, 7])",
    "np.corrcoef([[1.5, 2.25, 0.5], [3.0, 1.0, 7.5], [0.1, 0.2, 0.3]])",
    "np.histogram([1, 2, 1], bins=2)", "np.histogram([], bins=2)", "np.histogram([1, 2, 3], bins='auto')",
    "np.histogram([5, 5])", "np.histogram([0, 1, 2, 3, 4], bins=[0, 2, 4])", "np.histogram([0, 1, 2, 9], bins=3, range=(0, 3))",
    "np.histogram([1, 2, 1, 7], bins=3, density=True)", "np.histogram([1, 2, 1], bins=2, weights=[0.5, 2, 1])",
    "np.histogram([1, 2, 1], bins=[3, 1])", "np.histogram([1, 2], bins=0)", "np.histogram([0.1, 0.5, float('nan')], bins=2, range=(0, 1))",
    "np.histogram(np.arange(10) / 3.0, bins=4)", "np.histogram([1, 2, 3], bins=2.5)", "np.histogram([1, 2, 3], range=(3, 1))",
    "np.histogram([np.inf, 1])", "np.histogram([1, 2], range=(0, np.nan))", "np.histogram(np.arange(20) % 7, bins=3, density=True)",
    "np.array([1, 2]).mean(dtype=int)", "np.mean([[1, 2], [4, 4]], axis=0, dtype=np.int8)", "np.histogram_bin_edges([1, 7], bins=3)",
    "np.histogram_bin_edges([0.1, 0.7, 1.3], bins=5)", "np.histogram_bin_edges([1, 2], bins=[1, 5, 9])",
    "np.digitize([0.5, 1.5], [1, 2])", "np.digitize([1, 2], [1, 2], right=True)", "np.digitize([0.5, 1.5, 3], [3, 2, 1])",
    "np.digitize([1, 2, 3], [3, 2, 1], right=True)", "np.digitize([1.0], [1, 3, 2])", "np.digitize(2.5, [1, 2, 3])",
    "np.nansum([1.0, float('nan'), 3.0])", "np.nansum([1, 2])", f"np.nansum({F}, axis=0)", "np.nanprod([2.0, float('nan'), 3.0])",
    "np.nanmean([1.0, float('nan'), 3.0])", f"np.nanmean({F}, axis=1)", "np.nanmean([float('nan')])",
    "np.nanmean(np.array([1, float('nan'), 2], dtype=np.float32))", "np.nanmean([1, 2, 4])",
    "np.nanmax([float('nan'), float('nan')])", "np.nanmax([1.0, float('nan'), 3.0])", f"np.nanmin({F}, axis=0)",
    "np.nanmin([[float('nan'), 1.0], [float('nan'), 2.0]], axis=0)", "np.nanmin([float('inf'), float('nan')])",
    "np.nanmax([-float('inf'), float('nan')])", "np.nanmin([3, 1, 2])", f"np.nanmax({F}, keepdims=True)",
    "np.nanargmin([float('nan'), float('nan')])", "np.nanargmin([float('nan'), 2.0, 1.0])", f"np.nanargmax({F}, axis=1)",
    "np.nanargmax([1, 3, 2])", "np.nanargmin([float('nan'), float('inf')])",
    "np.nanvar([1.0, float('nan'), 3.0])", f"np.nanvar({F}, axis=0)", "np.nanvar([1.0, float('nan'), 3.0], ddof=1)",
    "np.nanstd([1.0, float('nan'), 3.0, 4.0])", "np.nanvar([1, 2, 4])",
    "np.nanmedian([[1, float('nan')], [3, 4]], axis=1)", "np.nanmedian([1.0, float('nan'), 3.0, 2.0])",
    "np.nanmedian([[float('nan'), 2.0], [float('nan'), 6.0]], axis=0)", "np.nanmedian([3, 1, 2])",
    "np.nanmedian([[1, float('nan')], [3, 4]], axis=0, keepdims=True)",
    "np.nancumsum([1.0, float('nan'), 3.0])", "np.nancumprod([2.0, float('nan'), 3.0])", f"np.nancumsum({F}, axis=1)",
]


def show(v):
    if type(v).__name__ in ("complex64", "complex128"):
        return "%s %r" % (type(v).__name__, np.array(v).tolist())
    if isinstance(v, np.ndarray):
        return "array %s %s %r" % (v.dtype, v.shape, v.tolist())
    if isinstance(v, tuple):
        return "(" + ", ".join(show(x) for x in v) + ")"
    if isinstance(v, np.dtype):
        return "dtype %s" % v.str
    return repr(v)


for case in CASES:
    try:
        text = show(eval(case))
    except Exception as e:
        text = "%s: %s" % (type(e).__name__, e)
    print(case + " => " + text)

EXECS = (
    ("sort", "a = np.array([[3, 1, 2], [0, 5, 4]]); r = a.sort(), a"),
    ("sort axis 0", "a = np.array([[3, 1, 2], [0, 5, 4]]); a.sort(axis=0); r = a"),
    ("sort descending", "a = np.array([3.0, float('nan'), 1.0]); a.sort(descending=True); r = a"),
    ("sort axis None", "a = np.array([3, 1]); a.sort(axis=None); r = a"),
    ("sort order", "a = np.array([3, 1]); a.sort(order='x'); r = a"),
    ("sort view", "a = np.array([5, 3, 9, 1]); a[::2].sort(); r = a"),
    ("sort read-only", "a = np.array([3, 1]); a.setflags(write=False); a.sort(); r = a"),
    ("partition", "a = np.array([5, 1, 4, 2, 3]); a.partition(2); r = a[2]"),
    ("partition kth", "a = np.array([5, 1]); a.partition(5); r = a"),
    ("fill", "a = np.zeros(3); r = a.fill(2), a"),
    ("fill int", "a = np.zeros(3, dtype=np.int8); a.fill(300); r = a"),
    ("fill str", "a = np.array(['ab', 'c']); a.fill('xyz'); r = a"),
    ("fill sequence", "a = np.zeros(3); a.fill([1, 2, 3]); r = a"),
    ("fill text", "a = np.zeros(3); a.fill('x'); r = a"),
    ("fill 0-d", "a = np.zeros(3); a.fill(np.array(4)); r = a"),
    ("fill 1-d", "a = np.zeros(3); a.fill(np.array([4])); r = a"),
    ("fill scalar", "a = np.zeros(3, dtype=np.int8); a.fill(np.float32(2.5)); r = a"),
    ("fill view", "a = np.zeros((2, 3)); a[:, 1].fill(7); r = a"),
    ("fill read-only", "a = np.zeros(2); a.setflags(write=False); a.fill(1); r = a"),
    ("fill kw", "a = np.zeros(2); a.fill(value=1); r = a"),
    ("fill object", "a = np.array([None, None], dtype=object); a.fill([]); r = a[0] is a[1]"),
    ("setflags", "a = np.arange(3); a.setflags(write=False); r = a.flags.writeable"),
    ("setflags back", "a = np.arange(3); a.setflags(write=False); a.setflags(write=True); r = a.flags.writeable"),
    ("setflags view", "a = np.arange(3); v = a[1:]; v.setflags(write=False); v.setflags(write=True); r = 0"),
    ("setflags write", "a = np.arange(3); a.setflags(write=False); a[0] = 5; r = a"),
    ("setflags none", "a = np.arange(3); r = a.setflags(), a.setflags(None, 1, 1), a.flags.writeable"),
    ("flags", "a = np.arange(6).reshape(2, 3); r = a.flags['C_CONTIGUOUS'], a.T.flags['C_CONTIGUOUS'], a.T.flags.f_contiguous"),
    ("byteswap inplace", "a = np.array([1, 2], dtype=np.int16); r = a.byteswap(True) is a, a"),
    ("byteswap inplace view", "a = np.array([1, 2, 3], dtype=np.int16); a[::2].byteswap(inplace=True); r = a"),
    ("byteswap read-only", "a = np.array([1], dtype=np.int16); a.setflags(write=False); a.byteswap(True); r = a"),
    ("byteswap complex", "a = np.array([1+2j], dtype=np.complex64); a.byteswap(True); r = a.view(np.int64)"),
    ("view write", "a = np.zeros(2); v = a.view(np.int64); v[0] = 1; r = a.tobytes()"),
    ("view base", "a = np.arange(3); v = a[1:]; r = v.view().base is a, a.view().base is a"),
    ("astype copy", "a = np.arange(3); r = a.astype(np.int64, copy=False) is a, a.astype(np.int64) is a"),
    ("astype copy F", "a = np.arange(6).reshape(2, 3); r = a.astype(np.int64, order='F', copy=False) is a"),
    ("astype str copy", "a = np.array(['ab']); r = a.astype('U', copy=False) is a"),
    ("copy F contiguous", "a = np.arange(6).reshape(2, 3).copy(order='F'); r = a.flags.f_contiguous, a.flags.owndata"),
    ("deepcopy object", "x = [1]; a = np.array([x, 2], dtype=object); b = copy.deepcopy(a); r = b[0] is x, b[0] == x"),
    ("deepcopy memo", "x = [1]; a = np.array([x, x], dtype=object); b = copy.deepcopy(a); r = b[0] is b[1]"),
    ("index", "r = list(range(10))[np.array(3)], operator_index(np.uint8(4))"),
    ("shares", "a = np.arange(10); r = (np.shares_memory(a, a[::2]), np.shares_memory(a[::2], a[5:]),"
               " np.shares_memory(a[::2], a[1::2]), np.may_share_memory(a[::2], a[1::2]),"
               " np.shares_memory(a[:5], a[5:]), np.may_share_memory(a[:5], a[5:]), np.shares_memory(a, a.copy()),"
               " np.shares_memory([1], [1]), np.shares_memory(a, a, max_work=1), np.shares_memory(a[:0], a))"),
    ("shares 2d", "a = np.zeros((4, 4)); r = (np.shares_memory(a[:, 0], a[:, 1]), np.shares_memory(a[:, ::-1], a[:, 0]),"
                  " np.shares_memory(a.T, a[1]), np.may_share_memory(a[0], a[1]))"),
    ("shares views", "a = np.zeros(4, dtype=np.complex128); r = (np.shares_memory(a.real, a.imag), np.may_share_memory(a.real, a.imag),"
                     " np.shares_memory(a.view(np.int64 if False else np.complex128), a))"),
    ("shares arity", "r = np.shares_memory(np.arange(3))"),
    ("flatten", "a = np.arange(6).reshape(2, 3); f = a.flatten(); f[0] = 9; r = a[0, 0], a.T.flatten()"),
    ("methods of scalars", "x = np.float64(2.5); r = x.round(), x.astype(np.int8), x.tolist(), x.item(), x.tobytes()"),
    ("iadd method", "a = np.array([1, 2]); r = a.__iadd__(1) is a, a"),
)


def operator_index(x):
    import operator
    return operator.index(x)


for label, src in EXECS:
    scope = {"np": np, "copy": copy, "operator_index": operator_index}
    try:
        exec(src, scope)
        text = show(scope["r"])
    except Exception as e:
        text = "%s: %s" % (type(e).__name__, e)
    print(label + " => " + text)
