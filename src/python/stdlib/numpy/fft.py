"""numpy.fft: discrete Fourier transforms over whole-array numpy operations (radix-2 for powers of
two, Bluestein's chirp-z transform for other lengths), with the frequency and shift helpers."""
import numpy as np

__all__ = ["fft", "ifft", "rfft", "irfft", "fft2", "ifft2", "fftn", "ifftn", "fftfreq", "rfftfreq", "fftshift",
           "ifftshift"]

_NUMERIC = "biufc"
_SINGLE = ("float16", "float32", "complex64")


def _is_integer(v):
    return (isinstance(v, int) and not isinstance(v, bool)) or isinstance(v, np.integer)


def _check_numeric(a, name):
    if a.dtype.kind not in _NUMERIC:
        raise TypeError("%s needs numeric input" % (name,))


def _complex_result(dtype):
    return np.dtype(np.complex64) if dtype.name in _SINGLE else np.dtype(np.complex128)


def _real_result(dtype):
    return np.dtype(np.float32) if dtype.name in _SINGLE else np.dtype(np.float64)


def _resolve_axis(a, axis):
    if axis is None:
        axis = -1
    a.shape[axis]  # a bad axis raises the tuple's own IndexError or TypeError
    return int(axis) % a.ndim


def _resolve_n(n, default):
    if n is None:
        n = default
    elif not _is_integer(n):
        raise TypeError("'%s' object cannot be interpreted as an integer" % (type(n).__name__,))
    n = int(n)
    if n < 1:
        raise ValueError("n must be positive, got %d" % (n,))
    return n


def _factor(norm, n, inverse):
    if norm is None or norm == "backward":
        return 1.0 / n if inverse else 1.0
    if norm == "ortho":
        return 1.0 / np.sqrt(n)
    if norm == "forward":
        return 1.0 if inverse else 1.0 / n
    raise ValueError("norm must be 'backward', 'ortho' or 'forward', not %r" % (norm,))


def _check_norm(norm):
    if norm is not None and norm not in ("backward", "ortho", "forward"):
        raise ValueError("norm must be 'backward', 'ortho' or 'forward', not %r" % (norm,))


def _scale(x, factor):
    if factor == 1.0:
        return x
    return x.real * factor + 1j * (x.imag * factor)


def _finish(result, out, name):
    if out is None:
        return result
    if not isinstance(out, np.ndarray):
        raise TypeError("out must be an array")
    if out.shape != result.shape:
        raise ValueError("out has the wrong shape")
    if not np.can_cast(result.dtype, out.dtype, casting="same_kind"):
        raise TypeError("cannot store %s's %s result in %s out" % (name, result.dtype, out.dtype))
    out[...] = result
    return out


# ---- the kernel over the last axis of a (batch, n) array ----

# The tables of the last few transform lengths (bit-reversal permutations, twiddle factors, the
# chirps of Bluestein's transform), so that repeated transforms of one length compute them once;
# lengths above _TABLE_LENGTH_MAX are not kept.
_TABLES = {}
_TABLES_MAX = 16
_TABLE_LENGTH_MAX = 1 << 18


def _table(key, make):
    value = _TABLES.get(key)
    if value is None:
        value = make()
        if key[1] <= _TABLE_LENGTH_MAX:
            if len(_TABLES) >= _TABLES_MAX:
                _TABLES.clear()
            _TABLES[key] = value
    return value


def _bit_reversal(n):
    def make():
        p = np.zeros(1, dtype=np.int64)
        while p.shape[0] < n:
            p = np.concatenate([2 * p, 2 * p + 1])
        return p
    return _table(("perm", n), make)


def _twiddles(n, inverse):
    def make():
        turn = 1j if inverse else -1j
        factors = []
        size = 2
        while size <= n:
            half = size // 2
            factors.append(np.exp(turn * 2 * np.pi * np.arange(half) / size))
            size *= 2
        return factors
    return _table(("twiddle", n, inverse), make)


def _radix2(x, inverse):
    n = x.shape[-1]
    batch = x.shape[0]
    data = np.take(x, _bit_reversal(n), axis=-1)
    size = 2
    for twiddle in _twiddles(n, inverse):
        half = size // 2
        blocks = data.reshape((batch, n // size, size))
        lo = blocks[:, :, :half]
        hi = blocks[:, :, half:] * twiddle
        data = np.concatenate([lo + hi, lo - hi], axis=-1).reshape((batch, n))
        size *= 2
    return data


def _chirp(n, m, inverse):
    """The chirp of Bluestein's transform and the forward transform of its padded conjugate."""
    def make():
        sign = 1.0 if inverse else -1.0
        k = np.arange(n, dtype=np.float64)
        chirp = np.exp(sign * 1j * np.pi * (k * k) / n)
        b = np.zeros((1, m), dtype=np.complex128)
        cc = np.conjugate(chirp)
        b[0, :n] = cc
        if n > 1:
            b[0, m - (n - 1):] = cc[1:][::-1]
        return chirp, _radix2(b, False)
    return _table(("chirp", n, inverse), make)


def _bluestein(x, inverse):
    n = x.shape[-1]
    batch = x.shape[0]
    m = 1 << (2 * n - 1).bit_length()
    chirp, b = _chirp(n, m, inverse)
    a = np.zeros((batch, m), dtype=np.complex128)
    a[:, :n] = x * chirp
    conv = _radix2(_radix2(a, False) * b, True) / m
    return conv[:, :n] * chirp


def _kernel(x, inverse):
    n = x.shape[-1]
    if n <= 1:
        return np.array(x, copy=True)
    if n & (n - 1) == 0:
        return _radix2(x, inverse)
    return _bluestein(x, inverse)


def _moveaxis(a, source, destination):
    nd = a.ndim
    order = [i for i in range(nd) if i != source]
    order.insert(destination, source)
    return np.transpose(a, order)


def _fit_length(x, n):
    """Crops or zero-pads the last axis to n."""
    length = x.shape[-1]
    if length > n:
        return x[..., :n]
    if length < n:
        pad = np.zeros(x.shape[:-1] + (n - length,), dtype=x.dtype)
        return np.concatenate([x, pad], axis=-1)
    return x


def _dft_axis(x, n, axis, inverse, out_len=None):
    last = x.ndim - 1
    moved = _moveaxis(x, axis, last) if axis != last else x
    moved = _fit_length(moved, n)
    outer = moved.shape[:-1]
    batch = 1
    for d in outer:
        batch *= d
    flat = np.ascontiguousarray(moved).reshape((batch, n))
    r = _kernel(flat, inverse)
    if out_len is not None and out_len != n:
        r = r[:, :out_len]
        n = out_len
    r = r.reshape(outer + (n,))
    return _moveaxis(r, last, axis) if axis != last else r


# ---- one-dimensional transforms ----

def _one(a, n, axis, norm, out, inverse, name):
    a = np.asarray(a)
    _check_numeric(a, name)
    axis = _resolve_axis(a, axis)
    n = _resolve_n(n, a.shape[axis])
    factor = _factor(norm, n, inverse)
    r = _scale(_dft_axis(a.astype(np.complex128), n, axis, inverse), factor)
    return _finish(r.astype(_complex_result(a.dtype)), out, name)


def fft(a, n=None, axis=-1, norm=None, out=None):
    return _one(a, n, axis, norm, out, False, "fft")


def ifft(a, n=None, axis=-1, norm=None, out=None):
    return _one(a, n, axis, norm, out, True, "ifft")


def rfft(a, n=None, axis=-1, norm=None, out=None):
    a = np.asarray(a)
    if a.dtype.kind == "c":
        raise TypeError("rfft needs real input")
    _check_numeric(a, "rfft")
    axis = _resolve_axis(a, axis)
    n = _resolve_n(n, a.shape[axis])
    factor = _factor(norm, n, False)
    r = _scale(_dft_axis(a.astype(np.complex128), n, axis, False, n // 2 + 1), factor)
    return _finish(r.astype(_complex_result(a.dtype)), out, "rfft")


def irfft(a, n=None, axis=-1, norm=None, out=None):
    a = np.asarray(a)
    _check_numeric(a, "irfft")
    axis = _resolve_axis(a, axis)
    n = _resolve_n(n, 2 * (a.shape[axis] - 1))
    factor = _factor(norm, n, True)
    last = a.ndim - 1
    x = a.astype(np.complex128)
    x = _moveaxis(x, axis, last) if axis != last else x
    m = n // 2 + 1
    x = _fit_length(x, m)
    if n - m > 0:
        tail = np.conjugate(x[..., 1:n - m + 1])[..., ::-1]
        x = np.concatenate([x, tail], axis=-1)
    r = _dft_axis(x, n, last, True).real
    if factor != 1.0:
        r = r * factor
    r = r.astype(_real_result(a.dtype))
    r = _moveaxis(r, last, axis) if axis != last else r
    return _finish(r, out, "irfft")


# ---- n-dimensional transforms ----

def _int_list(v):
    if not isinstance(v, (tuple, list)):
        raise TypeError("'%s' object is not iterable" % (type(v).__name__,))
    for item in v:
        if not _is_integer(item):
            raise TypeError("'%s' object cannot be interpreted as an integer" % (type(item).__name__,))
    return [int(item) for item in v]


def _many(a, s, axes, norm, out, inverse, name):
    a = np.asarray(a)
    _check_numeric(a, name)
    if s is not None:
        s = _int_list(s)
    if axes is not None:
        axes = _int_list(axes)
    nd = a.ndim
    if axes is None:
        axes = list(range(nd - len(s), nd)) if s is not None else list(range(nd))
    every = tuple(range(nd))
    axes = [every[ax] for ax in axes]
    if s is None:
        lengths = [a.shape[ax] for ax in axes]
        for length in lengths:
            if length < 1:
                raise ValueError("n must be positive, got %d" % (length,))
    else:
        if len(s) != len(axes):
            raise ValueError("s and axes must have the same length")
        lengths = []
        for ax, length in zip(axes, s):
            if length == -1:
                length = a.shape[ax]
            elif length < 1:
                raise ValueError("n must be positive, got %d" % (length,))
            lengths.append(length)
    _check_norm(norm)
    x = a.astype(np.complex128)
    for ax, length in zip(axes, lengths):
        x = _scale(_dft_axis(x, length, ax, inverse), _factor(norm, length, inverse))
    return _finish(x.astype(_complex_result(a.dtype)), out, name)


def fft2(a, s=None, axes=(-2, -1), norm=None, out=None):
    return _many(a, s, axes, norm, out, False, "fft")


def ifft2(a, s=None, axes=(-2, -1), norm=None, out=None):
    return _many(a, s, axes, norm, out, True, "ifft")


def fftn(a, s=None, axes=None, norm=None, out=None):
    return _many(a, s, axes, norm, out, False, "fft")


def ifftn(a, s=None, axes=None, norm=None, out=None):
    return _many(a, s, axes, norm, out, True, "ifft")


# ---- frequencies and shifts ----

def _check_count(n):
    if not _is_integer(n):
        raise ValueError("n must be an integer")
    n = int(n)
    if n < 0:
        raise ValueError("n must be non-negative")
    return n


def fftfreq(n, d=1.0):
    n = _check_count(n)
    scale = 1.0 / (n * d)
    k = np.arange(n)
    return np.where(k < (n + 1) // 2, k, k - n).astype(np.float64) * scale


def rfftfreq(n, d=1.0):
    n = _check_count(n)
    scale = 1.0 / (n * d)
    return np.arange(n // 2 + 1, dtype=np.float64) * scale


def _roll(x, shift, axis):
    length = x.shape[axis]
    if length == 0:
        return x
    shift %= length
    if shift == 0:
        return x
    nd = x.ndim
    head = [slice(None)] * nd
    tail = [slice(None)] * nd
    head[axis] = slice(length - shift, None)
    tail[axis] = slice(None, length - shift)
    return np.concatenate([x[tuple(head)], x[tuple(tail)]], axis=axis)


def _shift(x, axes, sign):
    x = np.asarray(x)
    if axes is None:
        axes = list(range(x.ndim))
    elif _is_integer(axes):
        axes = [int(axes)]
    else:
        axes = [int(ax) for ax in axes]
    shifts = [sign * (x.shape[ax] // 2) for ax in axes]
    roll = getattr(np, "roll", None)
    if roll is not None:
        return roll(x, shifts, axis=axes)
    for ax, sh in zip(axes, shifts):
        x = _roll(x, sh, ax % x.ndim)
    return x


def fftshift(x, axes=None):
    return _shift(x, axes, 1)


def ifftshift(x, axes=None):
    return _shift(x, axes, -1)
