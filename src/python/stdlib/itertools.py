"""Iterator building blocks. The combinatoric generators and `islice`/`count` live in the
`_itertools` native core; the rest are ordinary generators so every produced item is a metered
instruction."""

import _itertools
from _itertools import combinations, count, islice, permutations, product

__all__ = ['chain', 'accumulate', 'batched', 'combinations_with_replacement', 'compress', 'cycle',
           'dropwhile', 'filterfalse', 'groupby', 'pairwise', 'repeat', 'starmap', 'takewhile', 'tee',
           'zip_longest', 'combinations', 'count', 'islice', 'permutations', 'product']


class chain:
    """chain(*iterables): the items of each iterable in turn (read when called)."""

    def __new__(cls, *iterables):
        return _itertools.chain(*iterables)

    @staticmethod
    def from_iterable(iterables):
        for it in iterables:
            yield from it


def accumulate(iterable, func=None, *, initial=None):
    it = iter(iterable)
    total = initial
    if initial is None:
        try:
            total = next(it)
        except StopIteration:
            return
    yield total
    if func is None:
        for element in it:
            total = total + element
            yield total
    else:
        for element in it:
            total = func(total, element)
            yield total


def batched(iterable, n, *, strict=False):
    if n < 1:
        raise ValueError('n must be at least one')
    return _batches(iter(iterable), n, strict)


def _batches(it, n, strict):
    while True:
        batch = tuple(islice(it, n))
        if not batch:
            return
        if strict and len(batch) != n:
            raise ValueError('batched(): incomplete batch')
        yield batch


def combinations_with_replacement(iterable, r):
    pool = tuple(iterable)
    if r < 0:
        raise ValueError('r must be non-negative')
    return _combinations_with_replacement(pool, r)


def _combinations_with_replacement(pool, r):
    n = len(pool)
    if not n and r:
        return
    indices = [0] * r
    yield tuple(pool[i] for i in indices)
    while True:
        i = r - 1
        while i >= 0 and indices[i] == n - 1:
            i -= 1
        if i < 0:
            return
        indices[i:] = [indices[i] + 1] * (r - i)
        yield tuple(pool[i] for i in indices)


def compress(data, selectors):
    for d, s in zip(data, selectors):
        if s:
            yield d


def cycle(iterable):
    saved = []
    for element in iterable:
        yield element
        saved.append(element)
    while saved:
        for element in saved:
            yield element


def dropwhile(predicate, iterable):
    it = iter(iterable)
    for x in it:
        if not predicate(x):
            yield x
            break
    for x in it:
        yield x


def filterfalse(predicate, iterable):
    if predicate is None:
        predicate = bool
    for x in iterable:
        if not predicate(x):
            yield x


def pairwise(iterable):
    it = iter(iterable)
    try:
        a = next(it)
    except StopIteration:
        return
    for b in it:
        yield a, b
        a = b


def starmap(function, iterable):
    for args in iterable:
        yield function(*args)


def takewhile(predicate, iterable):
    for x in iterable:
        if predicate(x):
            yield x
        else:
            break


_MARKER = object()


class groupby:
    """groupby(iterable, key=None): (key, group) pairs of consecutive items with equal keys."""

    def __init__(self, iterable, key=None):
        self._keyfunc = key if key is not None else (lambda x: x)
        self._it = iter(iterable)
        self._tgtkey = self._currkey = self._currvalue = _MARKER
        self._group_id = 0

    def __iter__(self):
        return self

    def __next__(self):
        self._group_id += 1
        if self._currkey is _MARKER:
            self._currvalue = next(self._it)
            self._currkey = self._keyfunc(self._currvalue)
        else:
            while self._currkey == self._tgtkey:
                self._currvalue = next(self._it)
                self._currkey = self._keyfunc(self._currvalue)
        self._tgtkey = self._currkey
        return self._currkey, self._grouper(self._tgtkey, self._group_id)

    def _grouper(self, tgtkey, group_id):
        while self._group_id == group_id and self._currkey == tgtkey:
            yield self._currvalue
            try:
                self._currvalue = next(self._it)
            except StopIteration:
                self._currkey = _MARKER
                self._tgtkey = _MARKER
                self._it = iter(())
                return
            self._currkey = self._keyfunc(self._currvalue)


class repeat:
    """repeat(object, times=None): the object, times times or endlessly."""

    def __init__(self, object, times=None):
        self._object = object
        self._times = times
        self._left = None if times is None else max(times, 0)

    def __iter__(self):
        return self

    def __next__(self):
        if self._left is None:
            return self._object
        if self._left <= 0:
            raise StopIteration
        self._left -= 1
        return self._object

    def __length_hint__(self):
        return 0 if self._left is None else self._left

    def __repr__(self):
        if self._times is None:
            return 'repeat(%r)' % (self._object,)
        return 'repeat(%r, %d)' % (self._object, self._left)


class _TeeBuffer:
    def __init__(self, iterable):
        self.it = iter(iterable)
        self.values = []
        self.base = 0  # index of values[0]


def tee(iterable, n=2):
    if n < 0:
        raise ValueError('n must be >= 0')
    buf = _TeeBuffer(iterable)
    positions = [0] * n

    def gen(k):
        while True:
            i = positions[k]
            if i - buf.base >= len(buf.values):
                try:
                    value = next(buf.it)
                except StopIteration:
                    return
                buf.values.append(value)
            value = buf.values[i - buf.base]
            positions[k] = i + 1
            low = min(positions)
            if low > buf.base:
                del buf.values[:low - buf.base]
                buf.base = low
            yield value

    return tuple(gen(k) for k in range(n))


def zip_longest(*iterables, fillvalue=None):
    iterators = [iter(it) for it in iterables]
    active = len(iterators)
    if not active:
        return
    while True:
        values = []
        for i, it in enumerate(iterators):
            try:
                value = next(it)
            except StopIteration:
                active -= 1
                if not active:
                    return
                iterators[i] = repeat(fillvalue)
                value = fillvalue
            values.append(value)
        yield tuple(values)
