"""Random numbers: the PCG64 bit generator, Generator with default_rng, and the legacy RandomState
whose shared instance backs the module-level functions. Arguments, shapes and dtypes are resolved
here; every draw is made by a native of _numpy_random, which returns the advanced generator state
beside its values."""

import numpy as _np
import _numpy_random as _nr

__all__ = [
    "PCG64", "Generator", "default_rng", "RandomState", "seed", "rand", "randn", "randint", "random_sample", "random",
    "choice", "shuffle", "permutation", "uniform", "normal", "standard_normal", "standard_exponential", "exponential",
    "standard_gamma", "gamma", "chisquare", "f", "standard_t", "binomial", "poisson",
]

_INT_BOUNDS = {
    "bool": (0, 1),
    "int8": (-128, 127),
    "int16": (-32768, 32767),
    "int32": (-2147483648, 2147483647),
    "int64": (-9223372036854775808, 9223372036854775807),
    "uint8": (0, 255),
    "uint16": (0, 65535),
    "uint32": (0, 4294967295),
    "uint64": (0, 18446744073709551615),
}

_POISSON_LAM_MAX = 3074457345618258602.0

_SEED_ERROR = "seed must be None, an int, or a sequence of ints"
_I64_MIN = -(1 << 63)
_I64_MAX = (1 << 63) - 1


def _is_plain_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _is_integer(value):
    """An int or a numpy integer, never a bool."""
    return _is_plain_int(value) or isinstance(value, _np.integer)


def _words(value):
    words = []
    while value:
        words.append(value & 0xFFFFFFFFFFFFFFFF)
        value >>= 64
    return words or [0]


def _seed_words(seed):
    if seed is None:
        return [0]
    if _is_plain_int(seed):
        if seed < 0:
            raise ValueError("expected a non-negative integer seed")
        return _words(seed)
    try:
        items = list(seed)
    except Exception:
        raise TypeError(_SEED_ERROR) from None
    words = []
    for item in items:
        if not _is_plain_int(item):
            raise TypeError(_SEED_ERROR)
        if item < 0:
            raise ValueError("expected a non-negative integer seed")
        words.extend(_words(item))
    return words or [0]


def _shape_of(size):
    if size is None:
        return ()
    if isinstance(size, (int, _np.integer)):
        return (int(size),)
    return tuple(int(dim) for dim in size)


def _scalar(values):
    return _np.asarray(values).ravel()[0]


def _dtype_name(dtype):
    return _np.dtype(dtype).name


def _broadcast_to(arrays, shape):
    try:
        return [_np.ascontiguousarray(_np.broadcast_to(a, shape)) for a in arrays]
    except ValueError:
        raise ValueError("shape mismatch") from None


def _broadcast_params(size, params):
    arrays = [_np.asarray(p, dtype=_np.float64) for p in params]
    shape = _np.broadcast_shapes(*(a.shape for a in arrays)) if size is None else _shape_of(size)
    return shape, _broadcast_to(arrays, shape)


def _shape_params(size, params):
    """For samplers whose natives take only the output shape: the shape and the parameters as
    float64 arrays, left in their own shapes (they broadcast like full copies, bit for bit)."""
    arrays = [_np.asarray(p, dtype=_np.float64) for p in params]
    shape = _np.broadcast_shapes(*(a.shape for a in arrays)) if size is None else _shape_of(size)
    views = []
    for a in arrays:
        try:
            views.append(_np.broadcast_to(a, shape))
        except ValueError:
            raise ValueError("shape mismatch") from None
    empty = 0 in shape
    return shape, views if empty else arrays


def _affine(loc, scale, base):
    """loc + scale x base, without the multiplication when scale is one."""
    if scale.ndim == 0 and scale == 1.0:
        return loc + base
    return loc + scale * base


def _any(condition):
    return bool(_np.any(condition))


def _float_result(values, shape):
    if shape == ():
        return float(_scalar(values))
    return values


def _int_result(values, shape):
    if shape == ():
        return int(_scalar(values))
    return values


def _checked_float_dtype(dtype, method):
    name = _dtype_name(dtype)
    if name not in ("float64", "float32"):
        raise TypeError("Unsupported dtype %s for %s" % (name, method))
    return name


def _into(values, shape, out):
    if out is not None:
        out[...] = values
        return out
    return _float_result(values, shape)


class PCG64:
    """The 128-bit permuted congruential bit generator; its state is the pair [state, inc]."""

    def __init__(self, seed=None):
        self._state = _nr._pcg_seed(_seed_words(seed))


class Generator:
    """Draws from the distributions over one bit generator."""

    def __init__(self, bit_generator):
        self.bit_generator = bit_generator

    def _draw(self, native, *args):
        source = self.bit_generator
        values, state = native(source._state, *args)
        source._state = state
        return values

    def random(self, size=None, dtype=_np.float64, out=None):
        name = _checked_float_dtype(dtype, "random")
        shape = out.shape if out is not None else _shape_of(size)
        return _into(self._draw(_nr._uniform01_fill, shape, name), shape, out)

    def integers(self, low, high=None, size=None, dtype=_np.int64, endpoint=False):
        name = _dtype_name(dtype)
        if name not in _INT_BOUNDS:
            raise TypeError("Unsupported dtype %s for integers" % name)
        if high is None:
            low, high = 0, low
            if _any(_np.asarray(high) <= 0):
                raise ValueError("high <= 0")
        lo = _np.asarray(low, dtype=_np.int64)
        hi = _np.asarray(high, dtype=_np.int64)
        shape = _np.broadcast_shapes(lo.shape, hi.shape) if size is None else _shape_of(size)
        lo, hi = _broadcast_to([lo, hi], shape)
        minimum, maximum = _INT_BOUNDS[name]
        if minimum > _I64_MIN and _any(lo < minimum):
            raise ValueError("low is out of bounds for %s" % name)
        high_incl = hi if endpoint else hi - 1
        if maximum < _I64_MAX and _any(high_incl > maximum):
            raise ValueError("high is out of bounds for %s" % name)
        if endpoint:
            if _any(lo > hi):
                raise ValueError("low > high")
        elif _any(lo >= hi):
            raise ValueError("low >= high")
        values = self._draw(_nr._bounded_int_fill, lo, high_incl)
        if name != "int64":
            values = values.astype(name)
        if shape == ():
            return _scalar(values)
        return values

    def choice(self, a, size=None, replace=True, p=None, shuffle=True):
        source = None
        if _is_integer(a):
            pop_size = int(a)
            if pop_size <= 0:
                raise ValueError("a must be a positive integer unless no samples are taken")
        else:
            source = _np.asarray(a)
            if source.ndim == 0:
                if source.dtype.kind not in "iu":
                    raise ValueError("a must be a sequence or an integer, not %s" % (type(a),))
                return self.choice(int(source), size, replace, p, shuffle)
            pop_size = source.shape[0]
            if pop_size == 0:
                raise ValueError("'a' cannot be empty unless no samples are taken")
        shape = _shape_of(size)
        n_samples = 1
        for dim in shape:
            n_samples *= dim
        if p is not None:
            p = _np.asarray(p, dtype=_np.float64)
            if p.ndim != 1 or p.shape[0] != pop_size:
                raise ValueError("a and p must have same size")
            if _any(_np.isnan(p)):
                raise ValueError("Probabilities contain NaN")
            if _any(p < 0):
                raise ValueError("probabilities are not non-negative")
            if abs(float(_np.sum(p)) - 1.0) > 1e-8:
                raise ValueError("probabilities do not sum to 1")
        if not replace:
            if n_samples > pop_size:
                raise ValueError("Cannot take a larger sample than population when 'replace=False'")
            if p is None:
                indices = self._draw(_nr._choice_without_replacement, pop_size, n_samples, shuffle)
            else:
                if int(_np.sum(p > 0)) < n_samples:
                    raise ValueError("fewer non-zero probabilities than samples")
                u = self._draw(_nr._uniform01_fill, [pop_size], "float64")
                with _np.errstate(divide="ignore", invalid="ignore"):
                    keys = _np.where(p > 0, _np.log1p(-u) / p, -_np.inf)
                indices = _np.argsort(-keys, kind="stable")[:n_samples].astype(_np.int64)
        elif p is None:
            low = _np.zeros(n_samples, dtype=_np.int64)
            high = _np.full(n_samples, pop_size - 1, dtype=_np.int64)
            indices = self._draw(_nr._bounded_int_fill, low, high)
        else:
            cumulative = _np.cumsum(p)
            cumulative = cumulative / cumulative[-1]
            u = self._draw(_nr._uniform01_fill, [n_samples], "float64")
            indices = _np.searchsorted(cumulative, u, side="right").astype(_np.int64)
        result = indices if source is None else source[indices]
        if size is None:
            return result[0]
        return result.reshape(shape + result.shape[1:])

    def shuffle(self, x, axis=0):
        if isinstance(x, _np.ndarray):
            if not _np._writeable(x):
                raise ValueError("array is read-only")
            axis = _np._normalize_axis_index(axis, x.ndim)
            idx = self._draw(_nr._shuffle_indices, x.shape[axis])
            x[...] = _np.take(x, idx, axis=axis)
            return None
        idx = self._draw(_nr._shuffle_indices, len(x)).tolist()
        items = list(x)
        for i, j in enumerate(idx):
            x[i] = items[j]
        return None

    def permutation(self, x, axis=0):
        if _is_integer(x):
            return self._draw(_nr._shuffle_indices, int(x))
        arr = _np.array(x, copy=True)
        self.shuffle(arr, axis)
        return arr

    def uniform(self, low=0.0, high=1.0, size=None):
        shape, (lo, hi) = _shape_params(size, [low, high])
        with _np.errstate(over="ignore", invalid="ignore"):
            width = hi - lo
        if not bool(_np.all(_np.isfinite(width))):
            raise OverflowError("Range exceeds valid bounds")
        if _any(width < 0):
            raise ValueError("high - low < 0")
        base = self._draw(_nr._uniform01_fill, shape, "float64")
        return _float_result(lo + width * base, shape)

    def normal(self, loc=0.0, scale=1.0, size=None):
        shape, (loc, scale) = _shape_params(size, [loc, scale])
        if _any(scale < 0):
            raise ValueError("scale < 0")
        base = self._draw(_nr._standard_normal_fill, shape, "float64")
        return _float_result(_affine(loc, scale, base), shape)

    def standard_normal(self, size=None, dtype=_np.float64, out=None):
        name = _checked_float_dtype(dtype, "standard_normal")
        shape = out.shape if out is not None else _shape_of(size)
        return _into(self._draw(_nr._standard_normal_fill, shape, name), shape, out)

    def standard_exponential(self, size=None, dtype=_np.float64, method="zig", out=None):
        name = _checked_float_dtype(dtype, "standard_exponential")
        if method not in ("zig", "inv"):
            raise ValueError("method must be 'zig' or 'inv'")
        shape = out.shape if out is not None else _shape_of(size)
        return _into(self._draw(_nr._standard_exponential_fill, shape, name), shape, out)

    def exponential(self, scale=1.0, size=None):
        shape, (scale,) = _shape_params(size, [scale])
        if _any(scale < 0):
            raise ValueError("scale < 0")
        base = self._draw(_nr._standard_exponential_fill, shape, "float64")
        return _float_result(scale * base, shape)

    def standard_gamma(self, shape, size=None, dtype=_np.float64, out=None):
        name = _checked_float_dtype(dtype, "standard_gamma")
        out_shape, (k,) = _broadcast_params(out.shape if out is not None else size, [shape])
        if _any(k < 0):
            raise ValueError("shape < 0")
        return _into(self._draw(_nr._standard_gamma_fill, k, name), out_shape, out)

    def gamma(self, shape, scale=1.0, size=None):
        out_shape, (k, scale) = _broadcast_params(size, [shape, scale])
        if _any(k < 0):
            raise ValueError("shape < 0")
        if _any(scale < 0):
            raise ValueError("scale < 0")
        values = self._draw(_nr._standard_gamma_fill, k, "float64")
        return _float_result(values * scale, out_shape)

    def beta(self, a, b, size=None):
        shape, (a, b) = _broadcast_params(size, [a, b])
        if _any(a <= 0):
            raise ValueError("a <= 0")
        if _any(b <= 0):
            raise ValueError("b <= 0")
        x = self._draw(_nr._standard_gamma_fill, a, "float64")
        y = self._draw(_nr._standard_gamma_fill, b, "float64")
        total = x + y
        both_zero = total == 0
        if not _any(both_zero):
            return _float_result(x / total, shape)
        # Tiny a and b: both gamma draws underflowed, and the beta draw lies within rounding of
        # 0 or 1; it is 1 with probability a / (a + b), decided by one more uniform draw each.
        with _np.errstate(invalid="ignore"):
            values = (x / total).ravel()
        where = _np.nonzero(both_zero.ravel())[0]
        a, b = a.ravel()[where], b.ravel()[where]
        u = self._draw(_nr._uniform01_fill, [where.shape[0]], "float64")
        values[where] = _np.where(u < a / (a + b), 1.0, 0.0)
        return _float_result(values.reshape(shape), shape)

    def chisquare(self, df, size=None):
        shape, (df,) = _broadcast_params(size, [df])
        if _any(df <= 0):
            raise ValueError("df <= 0")
        return _float_result(self._draw(_nr._chisquare_fill, df), shape)

    def f(self, dfnum, dfden, size=None):
        shape, (dfnum, dfden) = _broadcast_params(size, [dfnum, dfden])
        if _any(dfnum <= 0):
            raise ValueError("dfnum <= 0")
        if _any(dfden <= 0):
            raise ValueError("dfden <= 0")
        return _float_result(self._draw(_nr._f_fill, dfnum, dfden), shape)

    def standard_t(self, df, size=None):
        shape, (df,) = _broadcast_params(size, [df])
        if _any(df <= 0):
            raise ValueError("df <= 0")
        return _float_result(self._draw(_nr._standard_t_fill, df), shape)

    def lognormal(self, mean=0.0, sigma=1.0, size=None):
        shape, (mean, sigma) = _shape_params(size, [mean, sigma])
        if _any(sigma < 0):
            raise ValueError("sigma < 0")
        base = self._draw(_nr._standard_normal_fill, shape, "float64")
        return _float_result(_np.exp(_affine(mean, sigma, base)), shape)

    def binomial(self, n, p, size=None):
        n = _np.asarray(n)
        p_scalar = _np.asarray(p).ndim == 0
        if n.dtype.kind not in "iub":
            raise TypeError("Cannot cast array data from dtype('%s') to dtype('int64') according to the rule 'safe'"
                            % n.dtype.name)
        n = n.astype(_np.int64)
        p = _np.asarray(p, dtype=_np.float64)
        shape = _np.broadcast_shapes(n.shape, p.shape) if size is None else _shape_of(size)
        n, p = _broadcast_to([n, p], shape)
        if _any(n < 0):
            raise ValueError("n < 0")
        if not bool(_np.all((p >= 0) & (p <= 1))):
            if p_scalar:
                raise ValueError("p < 0, p > 1 or p is NaN")
            raise ValueError("p < 0, p > 1 or p contains NaNs")
        return _int_result(self._draw(_nr._binomial_fill, n, p), shape)

    def poisson(self, lam=1.0, size=None):
        lam = _np.asarray(lam, dtype=_np.float64)
        shape = lam.shape if size is None else _shape_of(size)
        (lam,) = _broadcast_to([lam], shape)
        if not bool(_np.all(lam < _POISSON_LAM_MAX)):
            raise ValueError("lam value too large")
        if _any(lam < 0):
            raise ValueError("lam < 0 or lam is NaN")
        return _int_result(self._draw(_nr._poisson_fill, lam), shape)


def default_rng(seed=None):
    if isinstance(seed, Generator):
        return seed
    if isinstance(seed, PCG64):
        return Generator(seed)
    return Generator(PCG64(seed))


class RandomState:
    """The legacy interface: each method forwards to a Generator over a fresh PCG64."""

    def __init__(self, seed=None):
        self._gen = Generator(PCG64(seed))

    def seed(self, seed=None):
        self._gen = Generator(PCG64(seed))

    def rand(self, *shape):
        return self._gen.random(shape if shape else None)

    def randn(self, *shape):
        return self._gen.standard_normal(shape if shape else None)

    def random_sample(self, size=None):
        return self._gen.random(size)

    random = random_sample

    def randint(self, low, high=None, size=None, dtype=_np.int64):
        values = self._gen.integers(low, high, size=size, dtype=dtype)
        if not isinstance(values, _np.ndarray) or values.ndim == 0:
            return int(values)
        return values

    def choice(self, a, size=None, replace=True, p=None):
        return self._gen.choice(a, size, replace, p)

    def shuffle(self, x):
        return self._gen.shuffle(x)

    def permutation(self, x):
        return self._gen.permutation(x)

    def uniform(self, low=0.0, high=1.0, size=None):
        return self._gen.uniform(low, high, size)

    def normal(self, loc=0.0, scale=1.0, size=None):
        return self._gen.normal(loc, scale, size)

    def standard_normal(self, size=None):
        return self._gen.standard_normal(size)

    def standard_exponential(self, size=None):
        return self._gen.standard_exponential(size)

    def exponential(self, scale=1.0, size=None):
        return self._gen.exponential(scale, size)

    def standard_gamma(self, shape, size=None):
        return self._gen.standard_gamma(shape, size)

    def gamma(self, shape, scale=1.0, size=None):
        return self._gen.gamma(shape, scale, size)

    def chisquare(self, df, size=None):
        return self._gen.chisquare(df, size)

    def f(self, dfnum, dfden, size=None):
        return self._gen.f(dfnum, dfden, size)

    def standard_t(self, df, size=None):
        return self._gen.standard_t(df, size)

    def binomial(self, n, p, size=None):
        return self._gen.binomial(n, p, size)

    def poisson(self, lam=1.0, size=None):
        return self._gen.poisson(lam, size)


_rand = RandomState()


def seed(seed=None):
    _rand.seed(seed)


def rand(*shape):
    return _rand.rand(*shape)


def randn(*shape):
    return _rand.randn(*shape)


def randint(low, high=None, size=None, dtype=_np.int64):
    return _rand.randint(low, high, size, dtype)


def random_sample(size=None):
    return _rand.random_sample(size)


def random(size=None):
    return _rand.random(size)


def choice(a, size=None, replace=True, p=None):
    return _rand.choice(a, size, replace, p)


def shuffle(x):
    return _rand.shuffle(x)


def permutation(x):
    return _rand.permutation(x)


def uniform(low=0.0, high=1.0, size=None):
    return _rand.uniform(low, high, size)


def normal(loc=0.0, scale=1.0, size=None):
    return _rand.normal(loc, scale, size)


def standard_normal(size=None):
    return _rand.standard_normal(size)


def standard_exponential(size=None):
    return _rand.standard_exponential(size)


def exponential(scale=1.0, size=None):
    return _rand.exponential(scale, size)


def standard_gamma(shape, size=None):
    return _rand.standard_gamma(shape, size)


def gamma(shape, scale=1.0, size=None):
    return _rand.gamma(shape, scale, size)


def chisquare(df, size=None):
    return _rand.chisquare(df, size)


def f(dfnum, dfden, size=None):
    return _rand.f(dfnum, dfden, size)


def standard_t(df, size=None):
    return _rand.standard_t(df, size)


def binomial(n, p, size=None):
    return _rand.binomial(n, p, size)


def poisson(lam=1.0, size=None):
    return _rand.poisson(lam, size)
