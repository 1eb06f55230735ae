"""Pseudo-random numbers from a deterministic 64-bit generator (xorshift64* seeded through
splitmix64). The machine is deterministic: without a seed the generator starts from a fixed
state, so a program sees the same numbers on every run; `seed(n)` gives the same sequence for
the same n. The sequences are this module's own, not those of any other implementation."""

from math import log as _log, exp as _exp, pi as _pi, e as _e, ceil as _ceil
from math import sqrt as _sqrt, acos as _acos, cos as _cos, sin as _sin, floor as _floor
from math import lgamma as _lgamma, fabs as _fabs
from bisect import bisect as _bisect
from itertools import accumulate as _accumulate, repeat as _repeat
import operator as _operator

__all__ = ['Random', 'SystemRandom', 'betavariate', 'binomialvariate', 'choice', 'choices', 'expovariate',
           'gammavariate', 'gauss', 'getrandbits', 'getstate', 'lognormvariate', 'normalvariate',
           'paretovariate', 'randbytes', 'randint', 'random', 'randrange', 'sample', 'seed', 'setstate',
           'shuffle', 'triangular', 'uniform', 'vonmisesvariate', 'weibullvariate']

_MASK = 0xFFFFFFFFFFFFFFFF
_DEFAULT_SEED = 0x5EED5EED5EED5EED
NV_MAGICCONST = 4 * _exp(-0.5) / _sqrt(2.0)
TWOPI = 2.0 * _pi
LOG4 = _log(4.0)
SG_MAGICCONST = 1.0 + _log(4.5)
BPF = 53
RECIP_BPF = 2 ** -BPF


def _splitmix(x):
    x = (x + 0x9E3779B97F4A7C15) & _MASK
    z = x
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK
    return x, z ^ (z >> 31)


def _seed_words(a):
    """The seed as a list of 64-bit words."""
    if a is None:
        return [_DEFAULT_SEED]
    if isinstance(a, (int, bool)):
        n = abs(int(a))
        words = []
        while True:
            words.append(n & _MASK)
            n >>= 64
            if not n:
                break
        return words
    if isinstance(a, str):
        a = a.encode('utf-8')
    if isinstance(a, (bytes, bytearray)):
        h = 0xCBF29CE484222325
        for b in a:
            h = ((h ^ b) * 0x100000001B3) & _MASK
        return [h, len(a)]
    if isinstance(a, float):
        return _seed_words(hash(a))
    raise TypeError('The only supported seed types are:\nNone, int, float, str, bytes, and bytearray.')


class Random:
    """A random number generator with its own state."""

    VERSION = 3

    def __init__(self, x=None):
        self.seed(x)
        self.gauss_next = None

    def seed(self, a=None, version=2):
        """Start the generator from a seed (None: the fixed default seed)."""
        x = 0
        state = 0
        for w in _seed_words(a):
            x = (x ^ w) & _MASK
            x, state = _splitmix(x)
        if state == 0:
            state = _DEFAULT_SEED
        self._hi = state >> 32
        self._lo = state & 0xFFFFFFFF
        self.gauss_next = None

    # The generator works on the two 32-bit halves of its 64-bit state so that every step stays
    # within small integers; the sequence is that of the 64-bit xorshift64* formulas.
    def _step(self):
        """Advances the state; the low 64 bits of state * 0x2545F4914F6CDD1D as (high, low)
        32-bit halves."""
        hi, lo = self._hi, self._lo
        t = (lo >> 12) | ((hi << 20) & 0xFFFFFFFF)
        hi ^= hi >> 12
        lo ^= t
        t = ((hi << 25) | (lo >> 7)) & 0xFFFFFFFF
        lo ^= (lo << 25) & 0xFFFFFFFF
        hi ^= t
        t = ((lo >> 27) | (hi << 5)) & 0xFFFFFFFF
        hi ^= hi >> 27
        lo ^= t
        self._hi = hi
        self._lo = lo
        p = lo * 0x4F6CDD1D
        return ((p >> 32) + ((hi * 0x4F6CDD1D) & 0xFFFFFFFF) + ((lo * 0x2545F491) & 0xFFFFFFFF)) & 0xFFFFFFFF, \
            p & 0xFFFFFFFF

    def _next64(self):
        hi, lo = self._step()
        return (hi << 32) | lo

    def random(self):
        """The next float in [0.0, 1.0)."""
        # _step, written out: this is the hot path.
        hi = self._hi
        lo = self._lo
        t = (lo >> 12) | ((hi << 20) & 0xFFFFFFFF)
        hi ^= hi >> 12
        lo ^= t
        t = ((hi << 25) | (lo >> 7)) & 0xFFFFFFFF
        lo ^= (lo << 25) & 0xFFFFFFFF
        hi ^= t
        t = ((lo >> 27) | (hi << 5)) & 0xFFFFFFFF
        hi ^= hi >> 27
        lo ^= t
        self._hi = hi
        self._lo = lo
        p = lo * 0x4F6CDD1D
        top = ((p >> 32) + ((hi * 0x4F6CDD1D) & 0xFFFFFFFF) + ((lo * 0x2545F491) & 0xFFFFFFFF)) & 0xFFFFFFFF
        return ((top << 21) | ((p & 0xFFFFFFFF) >> 11)) * RECIP_BPF

    def getrandbits(self, k):
        """A non-negative int with k random bits."""
        if k < 0:
            raise ValueError('number of bits must be non-negative')
        if k <= 32:
            return self._step()[0] >> (32 - k)
        result = 0
        have = 0
        while have < k:
            result |= self._next64() << have
            have += 64
        return result & ((1 << k) - 1)

    def getstate(self):
        return (self.VERSION, (self._hi << 32) | self._lo, self.gauss_next)

    def setstate(self, state):
        version, s, g = state
        if version != self.VERSION:
            raise ValueError('state with version %s passed to Random.setstate() of version %s'
                             % (version, self.VERSION))
        self._hi = (s >> 32) & 0xFFFFFFFF
        self._lo = s & 0xFFFFFFFF
        self.gauss_next = g

    def randbytes(self, n):
        """n random bytes."""
        return self.getrandbits(n * 8).to_bytes(n, 'little')

    def _randbelow(self, n):
        k = n.bit_length()
        r = self.getrandbits(k)
        while r >= n:
            r = self.getrandbits(k)
        return r

    def randrange(self, start, stop=None, step=1):
        """A random item from range(start, stop, step)."""
        istart = _operator.index(start)
        if stop is None:
            if step != 1:
                raise TypeError('Missing a non-None stop argument')
            if istart > 0:
                return self._randbelow(istart)
            raise ValueError('empty range for randrange()')
        istop = _operator.index(stop)
        width = istop - istart
        istep = _operator.index(step)
        if istep == 1:
            if width > 0:
                return istart + self._randbelow(width)
            raise ValueError('empty range in randrange(%d, %d)' % (istart, istop))
        if istep > 0:
            n = (width + istep - 1) // istep
        elif istep < 0:
            n = (width + istep + 1) // istep
        else:
            raise ValueError('zero step for randrange()')
        if n <= 0:
            raise ValueError('empty range in randrange(%d, %d, %d)' % (istart, istop, istep))
        return istart + istep * self._randbelow(n)

    def randint(self, a, b):
        """A random int N with a <= N <= b."""
        return self.randrange(a, b + 1)

    def choice(self, seq):
        """A random item of a non-empty sequence."""
        if not len(seq):
            raise IndexError('Cannot choose from an empty sequence')
        return seq[self._randbelow(len(seq))]

    def shuffle(self, x):
        """Shuffle the list in place."""
        for i in reversed(range(1, len(x))):
            j = self._randbelow(i + 1)
            x[i], x[j] = x[j], x[i]

    def sample(self, population, k, *, counts=None):
        """k unique items chosen from the population (a sequence)."""
        if not hasattr(population, '__getitem__') or isinstance(population, dict):
            raise TypeError('Population must be a sequence.  For dicts or sets, use sorted(d).')
        n = len(population)
        if counts is not None:
            cum_counts = list(_accumulate(counts))
            if len(cum_counts) != n:
                raise ValueError('The number of counts does not match the population')
            total = cum_counts.pop() if cum_counts else 0
            if not isinstance(total, int):
                raise TypeError('Counts must be integers')
            if total < 0:
                raise ValueError('Counts must be non-negative')
            selections = self.sample(range(total), k=k)
            return [population[_bisect(cum_counts, s)] for s in selections]
        if not 0 <= k <= n:
            raise ValueError('Sample larger than population or is negative')
        pool = list(population)
        result = []
        for i in range(k):
            j = self._randbelow(n - i)
            result.append(pool[j])
            pool[j] = pool[n - i - 1]
        return result

    def choices(self, population, weights=None, *, cum_weights=None, k=1):
        """k items chosen with replacement, optionally weighted."""
        n = len(population)
        if cum_weights is None:
            if weights is None:
                n += 0.0
                return [population[_floor(self.random() * n)] for i in _repeat(None, k)]
            try:
                cum_weights = list(_accumulate(weights))
            except TypeError:
                if not isinstance(weights, int):
                    raise
                k = weights
                raise TypeError('The number of choices must be a keyword argument: k=%d' % k) from None
        elif weights is not None:
            raise TypeError('Cannot specify both weights and cumulative weights')
        if len(cum_weights) != n:
            raise ValueError('The number of weights does not match the population')
        total = cum_weights[-1] + 0.0
        if total <= 0.0:
            raise ValueError('Total of weights must be greater than zero')
        if total != total or total in (float('inf'), float('-inf')):
            raise ValueError('Total of weights must be finite')
        hi = n - 1
        return [population[_bisect(cum_weights, self.random() * total, 0, hi)] for i in _repeat(None, k)]

    def uniform(self, a, b):
        """A random float between a and b."""
        return a + (b - a) * self.random()

    def triangular(self, low=0.0, high=1.0, mode=None):
        u = self.random()
        try:
            c = 0.5 if mode is None else (mode - low) / (high - low)
        except ZeroDivisionError:
            return low
        if u > c:
            u = 1.0 - u
            c = 1.0 - c
            low, high = high, low
        return low + (high - low) * _sqrt(u * c)

    def normalvariate(self, mu=0.0, sigma=1.0):
        """Normal distribution (Kinderman and Monahan's ratio method)."""
        while True:
            u1 = self.random()
            u2 = 1.0 - self.random()
            z = NV_MAGICCONST * (u1 - 0.5) / u2
            zz = z * z / 4.0
            if zz <= -_log(u2):
                break
        return mu + z * sigma

    def gauss(self, mu=0.0, sigma=1.0):
        """Gaussian distribution (Box-Muller, one value kept for the next call)."""
        z = self.gauss_next
        self.gauss_next = None
        if z is None:
            x2pi = self.random() * TWOPI
            g2rad = _sqrt(-2.0 * _log(1.0 - self.random()))
            z = _cos(x2pi) * g2rad
            self.gauss_next = _sin(x2pi) * g2rad
        return mu + z * sigma

    def lognormvariate(self, mu, sigma):
        return _exp(self.normalvariate(mu, sigma))

    def expovariate(self, lambd=1.0):
        return -_log(1.0 - self.random()) / lambd

    def vonmisesvariate(self, mu, kappa):
        if kappa <= 1e-6:
            return TWOPI * self.random()
        s = 0.5 / kappa
        r = s + _sqrt(1.0 + s * s)
        while True:
            u1 = self.random()
            z = _cos(_pi * u1)
            d = z / (r + z)
            u2 = self.random()
            if u2 < 1.0 - d * d or u2 <= (1.0 - d) * _exp(d):
                break
        q = 1.0 / r
        f = (q + z) / (1.0 + q * z)
        u3 = self.random()
        if u3 > 0.5:
            theta = (mu + _acos(f)) % TWOPI
        else:
            theta = (mu - _acos(f)) % TWOPI
        return theta

    def gammavariate(self, alpha, beta):
        if alpha <= 0.0 or beta <= 0.0:
            raise ValueError('gammavariate: alpha and beta must be > 0.0')
        if alpha > 1.0:
            ainv = _sqrt(2.0 * alpha - 1.0)
            bbb = alpha - LOG4
            ccc = alpha + ainv
            while True:
                u1 = self.random()
                if not 1e-7 < u1 < 0.9999999:
                    continue
                u2 = 1.0 - self.random()
                v = _log(u1 / (1.0 - u1)) / ainv
                x = alpha * _exp(v)
                z = u1 * u1 * u2
                r = bbb + ccc * v - x
                if r + SG_MAGICCONST - 4.5 * z >= 0.0 or r >= _log(z):
                    return x * beta
        elif alpha == 1.0:
            return -_log(1.0 - self.random()) * beta
        else:
            while True:
                u = self.random()
                b = (_e + alpha) / _e
                p = b * u
                if p <= 1.0:
                    x = p ** (1.0 / alpha)
                else:
                    x = -_log((b - p) / alpha)
                u1 = self.random()
                if p > 1.0:
                    if u1 <= x ** (alpha - 1.0):
                        break
                elif u1 <= _exp(-x):
                    break
            return x * beta

    def betavariate(self, alpha, beta):
        y = self.gammavariate(alpha, 1.0)
        if y:
            return y / (y + self.gammavariate(beta, 1.0))
        return 0.0

    def paretovariate(self, alpha):
        u = 1.0 - self.random()
        return u ** (-1.0 / alpha)

    def weibullvariate(self, alpha, beta):
        u = 1.0 - self.random()
        return alpha * (-_log(u)) ** (1.0 / beta)

    def binomialvariate(self, n=1, p=0.5):
        """Number of successes in n independent trials of probability p."""
        if n < 0:
            raise ValueError('n must be non-negative')
        if p <= 0.0 or p >= 1.0:
            if p == 0.0:
                return 0
            if p == 1.0:
                return n
            raise ValueError('p must be in the range 0.0 <= p <= 1.0')
        count = 0
        for _ in range(n):
            if self.random() < p:
                count += 1
        return count


class SystemRandom(Random):
    """The machine has no entropy source a program could observe: this generator is seeded like
    any other and is just as deterministic."""

    def seed(self, *args, **kwds):
        Random.seed(self, 0x5A5A5A5A5A5A5A5A)

    def getstate(self, *args, **kwds):
        raise NotImplementedError('System entropy source does not have state.')

    def setstate(self, *args, **kwds):
        raise NotImplementedError('System entropy source does not have state.')


_inst = Random()
seed = _inst.seed
random = _inst.random
uniform = _inst.uniform
triangular = _inst.triangular
randint = _inst.randint
choice = _inst.choice
randrange = _inst.randrange
sample = _inst.sample
shuffle = _inst.shuffle
choices = _inst.choices
normalvariate = _inst.normalvariate
lognormvariate = _inst.lognormvariate
expovariate = _inst.expovariate
vonmisesvariate = _inst.vonmisesvariate
gammavariate = _inst.gammavariate
gauss = _inst.gauss
betavariate = _inst.betavariate
binomialvariate = _inst.binomialvariate
paretovariate = _inst.paretovariate
weibullvariate = _inst.weibullvariate
getstate = _inst.getstate
setstate = _inst.setstate
getrandbits = _inst.getrandbits
randbytes = _inst.randbytes
