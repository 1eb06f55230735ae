"""Exact rational arithmetic over the interpreter's metered arbitrary-precision integers: a
`Fraction` is a numerator and a positive denominator in lowest terms."""

import math
import operator

__all__ = ['Fraction']

_HASH_MODULUS = (1 << 61) - 1
_HASH_INF = 314159

_gcd = math.gcd
_new_object = object.__new__


def _digit_run(s, i):
    """The end of the run of ASCII digits starting at i, single underscores allowed between
    digits; i when no digit starts there."""
    n = len(s)
    j = i
    while j < n and '0' <= s[j] <= '9':
        j += 1
        if j + 1 < n and s[j] == '_' and '0' <= s[j + 1] <= '9':
            j += 1
    return j


def _parse(text):
    """(numerator, denominator) of a rational text, or None: an optional sign, then either
    digits '/' digits or a decimal number with an optional exponent, blanks only around it."""
    s = text.strip()
    n = len(s)
    i = 1 if s[:1] in ('+', '-') else 0
    sign = -1 if s[:1] == '-' else 1
    j = _digit_run(s, i)
    whole = s[i:j].replace('_', '')
    if j < n and s[j] == '/':
        k = _digit_run(s, j + 1)
        if not whole or k == j + 1 or k != n:
            return None
        return sign * int(whole), int(s[j + 1:k].replace('_', ''))
    frac = ''
    if j < n and s[j] == '.':
        k = _digit_run(s, j + 1)
        frac = s[j + 1:k].replace('_', '')
        j = k
    if not whole and not frac:
        return None
    exp = 0
    if j < n and s[j] in 'eE':
        k = j + 1
        if k < n and s[k] in '+-':
            k += 1
        m = _digit_run(s, k)
        if m == k:
            return None
        exp = int(s[j + 1:m].replace('_', ''))
        j = m
    if j != n:
        return None
    num = int((whole or '0') + frac)
    den = 10 ** len(frac)
    if exp >= 0:
        num *= 10 ** exp
    else:
        den *= 10 ** -exp
    return sign * num, den


class Fraction:
    """Fraction(numerator=0, denominator=None): a rational number. The numerator may be an int, a
    Fraction, a float, a Decimal or a string such as '3/7' or '-1.5e3'."""

    __slots__ = ('_numerator', '_denominator')

    def __new__(cls, numerator=0, denominator=None):
        self = _new_object(cls)
        if denominator is None:
            if type(numerator) is int:
                self._numerator = numerator
                self._denominator = 1
                return self
            if isinstance(numerator, int):
                self._numerator = int(numerator)
                self._denominator = 1
                return self
            if isinstance(numerator, Fraction):
                self._numerator = numerator._numerator
                self._denominator = numerator._denominator
                return self
            if isinstance(numerator, float):
                n, d = numerator.as_integer_ratio()
                self._numerator, self._denominator = n, d
                return self
            if isinstance(numerator, str):
                parsed = _parse(numerator)
                if parsed is None:
                    raise ValueError('Invalid literal for Fraction: %r' % numerator)
                numerator, denominator = parsed
            elif hasattr(numerator, 'as_integer_ratio'):
                n, d = numerator.as_integer_ratio()
                self._numerator, self._denominator = n, d
                return self
            else:
                raise TypeError('argument should be a string or a Rational instance')
        elif type(numerator) is int and type(denominator) is int:
            pass
        elif isinstance(numerator, int) and isinstance(denominator, int):
            numerator, denominator = int(numerator), int(denominator)
        elif isinstance(numerator, (int, Fraction)) and isinstance(denominator, (int, Fraction)):
            a, b = Fraction(numerator), Fraction(denominator)
            numerator = a._numerator * b._denominator
            denominator = b._numerator * a._denominator
        else:
            raise TypeError('both arguments should be Rational instances')
        if denominator == 0:
            raise ZeroDivisionError('Fraction(%s, 0)' % numerator)
        g = _gcd(numerator, denominator)
        if denominator < 0:
            g = -g
        self._numerator = numerator // g
        self._denominator = denominator // g
        return self

    @classmethod
    def _from_coprime_ints(cls, numerator, denominator):
        obj = object.__new__(cls)
        obj._numerator = numerator
        obj._denominator = denominator
        return obj

    @classmethod
    def from_float(cls, f):
        if isinstance(f, int):
            return cls(f)
        if not isinstance(f, float):
            raise TypeError('%s.from_float() only takes floats, not %r (%s)' % (cls.__name__, f, type(f).__name__))
        return cls._from_coprime_ints(*f.as_integer_ratio())

    @classmethod
    def from_decimal(cls, dec):
        if isinstance(dec, int):
            return cls(dec)
        return cls._from_coprime_ints(*dec.as_integer_ratio())

    @classmethod
    def from_number(cls, number):
        if isinstance(number, (int, Fraction)):
            return cls(number)
        if hasattr(number, 'as_integer_ratio') and not isinstance(number, str):
            return cls._from_coprime_ints(*number.as_integer_ratio())
        raise TypeError('%s.from_number() only takes numbers, not %r (%s)'
                        % (cls.__name__, number, type(number).__name__))

    numerator = property(lambda self: self._numerator)
    denominator = property(lambda self: self._denominator)

    def is_integer(self):
        return self._denominator == 1

    def as_integer_ratio(self):
        return (self._numerator, self._denominator)

    def limit_denominator(self, max_denominator=1000000):
        """The closest Fraction with a denominator at most max_denominator."""
        if max_denominator < 1:
            raise ValueError('max_denominator should be at least 1')
        if self._denominator <= max_denominator:
            return Fraction(self)
        p0, q0, p1, q1 = 0, 1, 1, 0
        n, d = self._numerator, self._denominator
        while True:
            a = n // d
            q2 = q0 + a * q1
            if q2 > max_denominator:
                break
            p0, q0, p1, q1 = p1, q1, p0 + a * p1, q2
            n, d = d, n - a * d
        k = (max_denominator - q0) // q1
        if 2 * d * (q0 + k * q1) <= self._denominator:
            return Fraction._from_coprime_ints(p1, q1)
        return Fraction._from_coprime_ints(p0 + k * p1, q0 + k * q1)

    def __repr__(self):
        return '%s(%s, %s)' % (self.__class__.__name__, self._numerator, self._denominator)

    def __str__(self):
        if self._denominator == 1:
            return str(self._numerator)
        return '%s/%s' % (self._numerator, self._denominator)

    def __format__(self, format_spec):
        if not format_spec:
            return str(self)
        spec = _parse_format_spec(format_spec)
        if spec is None:
            raise ValueError('Invalid format specifier %r for object of type %r'
                             % (format_spec, type(self).__name__))
        fill, align, sign, z, alt, zero, width, grouping, precision, kind = spec
        n, d = self._numerator, self._denominator
        if not kind:
            # Without a presentation type: the text n/d (n alone for an integer unless '#').
            if z or zero or precision is not None:
                raise ValueError('Invalid format specifier %r for object of type %r'
                                 % (format_spec, type(self).__name__))
            digits = format(abs(n), grouping)
            rest = '/' + format(d, grouping) if d > 1 or alt else ''
            return _layout('-' if n < 0 else sign, digits, rest, fill, align, width, '')
        negative = n < 0
        text = _exact_decimal_text(abs(n), d, kind, 6 if precision is None else precision, alt)
        if z and negative and not any(ch in '123456789' for ch in text.split('e')[0].split('E')[0]):
            negative = False   # rounded to zero: shown without its sign
        point = len(text)
        for i, ch in enumerate(text):
            if not ch.isdigit():
                point = i
                break
        return _layout('-' if negative else sign, text[:point], text[point:], fill, align, width, grouping)

    # ---- arithmetic ---------------------------------------------------------------------------

    @staticmethod
    def _coerce(other):
        """A Fraction for an int or Fraction, a float/complex passthrough marker, or None."""
        if isinstance(other, Fraction):
            return other
        if isinstance(other, int):
            return Fraction._from_coprime_ints(int(other), 1)
        return None

    def _op(self, other, fn, fop, reverse=False):
        o = Fraction._coerce(other)
        if o is not None:
            return fn(o, self) if reverse else fn(self, o)
        if isinstance(other, (float, complex)):
            return fop(other, float(self)) if reverse else fop(float(self), other)
        return NotImplemented

    @staticmethod
    def _add(a, b):
        na, da, nb, db = a._numerator, a._denominator, b._numerator, b._denominator
        g = math.gcd(da, db)
        if g == 1:
            return Fraction._from_coprime_ints(na * db + da * nb, da * db)
        s = da // g
        t = na * (db // g) + nb * s
        g2 = math.gcd(t, g)
        if g2 == 1:
            return Fraction._from_coprime_ints(t, s * db)
        return Fraction._from_coprime_ints(t // g2, s * (db // g2))

    @staticmethod
    def _sub(a, b):
        return Fraction._add(a, Fraction._from_coprime_ints(-b._numerator, b._denominator))

    @staticmethod
    def _mul(a, b):
        na, da, nb, db = a._numerator, a._denominator, b._numerator, b._denominator
        g1 = math.gcd(na, db)
        if g1 > 1:
            na //= g1
            db //= g1
        g2 = math.gcd(nb, da)
        if g2 > 1:
            nb //= g2
            da //= g2
        return Fraction._from_coprime_ints(na * nb, db * da)

    @staticmethod
    def _div(a, b):
        if b._numerator == 0:
            raise ZeroDivisionError('Fraction(%s, 0)' % a._numerator)
        return Fraction(a._numerator * b._denominator, a._denominator * b._numerator)

    @staticmethod
    def _floordiv(a, b):
        return (a._numerator * b._denominator) // (a._denominator * b._numerator)

    @staticmethod
    def _divmod(a, b):
        da, db = a._denominator, b._denominator
        div, n_mod = divmod(a._numerator * db, da * b._numerator)
        return div, Fraction(n_mod, da * db)

    @staticmethod
    def _mod(a, b):
        da, db = a._denominator, b._denominator
        return Fraction((a._numerator * db) % (b._numerator * da), da * db)

    # The four operators below read a Fraction or exact int operand in line (the same results as
    # `_op` with `_add`, `_sub`, `_mul` and `_div`) and pass any other operand to `_op`.

    def __add__(self, other):
        if isinstance(other, Fraction):
            nb, db = other._numerator, other._denominator
        elif type(other) is int:
            nb, db = other, 1
        else:
            return self._op(other, Fraction._add, operator.add)
        na, da = self._numerator, self._denominator
        g = _gcd(da, db)
        if g == 1:
            n, d = na * db + da * nb, da * db
        else:
            s = da // g
            t = na * (db // g) + nb * s
            g2 = _gcd(t, g)
            if g2 == 1:
                n, d = t, s * db
            else:
                n, d = t // g2, s * (db // g2)
        r = _new_object(Fraction)
        r._numerator = n
        r._denominator = d
        return r

    def __radd__(self, other):
        if type(other) is int:
            return _sum(other, 1, self._numerator, self._denominator)
        return self._op(other, Fraction._add, operator.add, True)

    def __sub__(self, other):
        if isinstance(other, Fraction):
            return _sum(self._numerator, self._denominator, -other._numerator, other._denominator)
        if type(other) is int:
            return _sum(self._numerator, self._denominator, -other, 1)
        return self._op(other, Fraction._sub, operator.sub)

    def __rsub__(self, other):
        if type(other) is int:
            return _sum(other, 1, -self._numerator, self._denominator)
        return self._op(other, Fraction._sub, operator.sub, True)

    def __mul__(self, other):
        if isinstance(other, Fraction):
            return _product(self._numerator, self._denominator, other._numerator, other._denominator)
        if type(other) is int:
            return _product(self._numerator, self._denominator, other, 1)
        return self._op(other, Fraction._mul, operator.mul)

    def __rmul__(self, other):
        if type(other) is int:
            return _product(other, 1, self._numerator, self._denominator)
        return self._op(other, Fraction._mul, operator.mul, True)

    def __truediv__(self, other):
        if isinstance(other, Fraction):
            return _quotient(self._numerator, self._denominator, other._numerator, other._denominator)
        if type(other) is int:
            return _quotient(self._numerator, self._denominator, other, 1)
        return self._op(other, Fraction._div, operator.truediv)

    def __rtruediv__(self, other):
        if type(other) is int:
            return _quotient(other, 1, self._numerator, self._denominator)
        return self._op(other, Fraction._div, operator.truediv, True)

    def __floordiv__(self, other):
        return self._op(other, Fraction._floordiv, operator.floordiv)

    def __rfloordiv__(self, other):
        return self._op(other, Fraction._floordiv, operator.floordiv, True)

    def __divmod__(self, other):
        return self._op(other, Fraction._divmod, divmod)

    def __rdivmod__(self, other):
        return self._op(other, Fraction._divmod, divmod, True)

    def __mod__(self, other):
        return self._op(other, Fraction._mod, operator.mod)

    def __rmod__(self, other):
        return self._op(other, Fraction._mod, operator.mod, True)

    def __pow__(self, b, modulo=None):
        if modulo is not None:
            return NotImplemented
        if isinstance(b, Fraction) and b._denominator == 1:
            b = b._numerator
        if isinstance(b, int):
            if b >= 0:
                return Fraction._from_coprime_ints(self._numerator ** b, self._denominator ** b)
            if self._numerator == 0:
                raise ZeroDivisionError('Fraction(%s, 0)' % (self._denominator ** -b))
            if self._numerator > 0:
                return Fraction._from_coprime_ints(self._denominator ** -b, self._numerator ** -b)
            return Fraction._from_coprime_ints((-self._denominator) ** -b, (-self._numerator) ** -b)
        if isinstance(b, (float, complex, Fraction)):
            return float(self) ** (float(b) if isinstance(b, Fraction) else b)
        return NotImplemented

    def __rpow__(self, a, modulo=None):
        if modulo is not None:
            return NotImplemented
        if self._denominator == 1 and self._numerator >= 0:
            return a ** self._numerator
        if isinstance(a, int):
            return Fraction(a) ** self
        if isinstance(a, (float, complex)):
            return a ** float(self)
        return NotImplemented

    def __pos__(self):
        return Fraction._from_coprime_ints(self._numerator, self._denominator)

    def __neg__(self):
        return Fraction._from_coprime_ints(-self._numerator, self._denominator)

    def __abs__(self):
        return Fraction._from_coprime_ints(abs(self._numerator), self._denominator)

    def __int__(self):
        if self._numerator < 0:
            return -(-self._numerator // self._denominator)
        return self._numerator // self._denominator

    def __trunc__(self):
        return self.__int__()

    def __floor__(self):
        return self._numerator // self._denominator

    def __ceil__(self):
        return -(-self._numerator // self._denominator)

    def __round__(self, ndigits=None):
        if ndigits is None:
            d = self._denominator
            floor, remainder = divmod(self._numerator, d)
            if remainder * 2 < d:
                return floor
            if remainder * 2 > d:
                return floor + 1
            return floor if floor % 2 == 0 else floor + 1
        shift = 10 ** abs(ndigits)
        if ndigits > 0:
            return Fraction(round(self * shift), shift)
        return Fraction(round(self / shift) * shift)

    def __float__(self):
        return self._numerator / self._denominator

    def __bool__(self):
        return self._numerator != 0

    def __hash__(self):
        if self._denominator == 1:
            return hash(self._numerator)
        if self._denominator % _HASH_MODULUS == 0:
            h = _HASH_INF
        else:
            dinv = pow(self._denominator, -1, _HASH_MODULUS)
            h = abs(self._numerator) % _HASH_MODULUS * dinv % _HASH_MODULUS
        result = h if self._numerator >= 0 else -h
        return -2 if result == -1 else result

    def __eq__(self, b):
        if type(b) is int or isinstance(b, int):
            return self._numerator == b and self._denominator == 1
        if isinstance(b, Fraction):
            return self._numerator == b._numerator and self._denominator == b._denominator
        if isinstance(b, complex) and b.imag == 0:
            b = b.real
        if isinstance(b, float):
            if b != b or b in (float('inf'), float('-inf')):
                return False
            return self == Fraction.from_float(b)
        return NotImplemented

    def _richcmp(self, other, op):
        if isinstance(other, (int, Fraction)):
            o = Fraction(other)
            return op(self._numerator * o._denominator, self._denominator * o._numerator)
        if isinstance(other, float):
            if other != other or other in (float('inf'), float('-inf')):
                return op(0.0, other)
            return op(self, Fraction.from_float(other))
        return NotImplemented

    def __lt__(self, other):
        if isinstance(other, Fraction):
            return self._numerator * other._denominator < self._denominator * other._numerator
        if type(other) is int:
            return self._numerator < self._denominator * other
        return self._richcmp(other, operator.lt)

    def __gt__(self, other):
        if isinstance(other, Fraction):
            return self._numerator * other._denominator > self._denominator * other._numerator
        if type(other) is int:
            return self._numerator > self._denominator * other
        return self._richcmp(other, operator.gt)

    def __le__(self, other):
        if isinstance(other, Fraction):
            return self._numerator * other._denominator <= self._denominator * other._numerator
        if type(other) is int:
            return self._numerator <= self._denominator * other
        return self._richcmp(other, operator.le)

    def __ge__(self, other):
        if isinstance(other, Fraction):
            return self._numerator * other._denominator >= self._denominator * other._numerator
        if type(other) is int:
            return self._numerator >= self._denominator * other
        return self._richcmp(other, operator.ge)

    def __reduce__(self):
        return (self.__class__, (self._numerator, self._denominator))

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self



def _parse_format_spec(spec):
    """(fill, align, sign, z, alt, zero, width, grouping, precision, type) of a format
    specification for a Fraction, or None when it does not parse. Types are e E f F g G % or
    none."""
    i, n = 0, len(spec)
    fill = align = None
    if n >= 2 and spec[1] in '<>=^':
        fill, align, i = spec[0], spec[1], 2
    elif n >= 1 and spec[0] in '<>=^':
        align, i = spec[0], 1
    sign = ''
    if i < n and spec[i] in '+- ':
        sign = '' if spec[i] == '-' else spec[i]
        i += 1
    z = i < n and spec[i] == 'z'
    i += z
    alt = i < n and spec[i] == '#'
    i += alt
    zero = i < n and spec[i] == '0' and i + 1 < n and spec[i + 1].isdigit()
    i += zero
    j = i
    while j < n and '0' <= spec[j] <= '9':
        j += 1
    width = int(spec[i:j]) if j > i else 0
    i = j
    grouping = ''
    if i < n and spec[i] in ',_':
        grouping = spec[i]
        i += 1
    precision = None
    if i < n and spec[i] == '.':
        j = i + 1
        while j < n and '0' <= spec[j] <= '9':
            j += 1
        if j == i + 1:
            return None
        precision = int(spec[i + 1:j])
        i = j
    kind = spec[i:]
    if kind not in ('', 'e', 'E', 'f', 'F', 'g', 'G', '%'):
        return None
    if zero and fill is None:
        fill = '0'
        if align is None:
            align = '='
    return fill or ' ', align or '>', sign, z, alt, zero, width, grouping, precision, kind


def _round_half_even(n, d):
    """n / d rounded to the nearest integer, ties to even (n >= 0, d > 0)."""
    q, r = divmod(n, d)
    if 2 * r > d or (2 * r == d and q & 1):
        q += 1
    return q


def _scientific(n, d, p):
    """(digits, exponent) of n / d (n > 0) rounded to p + 1 significant digits."""
    e = len(str(n)) - len(str(d))
    if (n * 10 ** -e if e < 0 else n) < (d * 10 ** e if e >= 0 else d):
        e -= 1
    shift = p - e
    q = _round_half_even(n * 10 ** shift, d) if shift >= 0 else _round_half_even(n, d * 10 ** -shift)
    if q >= 10 ** (p + 1):
        q //= 10
        e += 1
    return str(q), e


def _fixed(n, d, p, alt):
    q = _round_half_even(n * 10 ** p, d)
    digits = str(q).rjust(p + 1, '0')
    if p:
        return digits[:-p] + '.' + digits[-p:]
    return digits + ('.' if alt else '')


def _exponent_text(digits, e, alt, letter):
    mantissa = digits[0] + ('.' + digits[1:] if len(digits) > 1 or alt else '')
    return '%s%s%s%02d' % (mantissa, letter, '-' if e < 0 else '+', abs(e))


def _exact_decimal_text(n, d, kind, p, alt):
    """The decimal text of n / d (n >= 0) in presentation type kind with precision p, correctly
    rounded with ties to even."""
    if kind in 'fF':
        return _fixed(n, d, p, alt)
    if kind == '%':
        return _fixed(n * 100, d, p, alt) + '%'
    letter = 'e' if kind in 'eg' else 'E'
    if kind in 'eE':
        digits, e = _scientific(n, d, p) if n else ('0' * (p + 1), 0)
        return _exponent_text(digits, e, alt, letter)
    p = p or 1
    digits, e = _scientific(n, d, p - 1) if n else ('0' * p, 0)
    if -4 <= e < p:
        text = _fixed(n, d, p - 1 - e, alt)
        if not alt and '.' in text:
            text = text.rstrip('0').rstrip('.')
        return text
    if not alt:
        digits = digits.rstrip('0') or '0'
    return _exponent_text(digits, e, alt, letter)


def _layout(sign, digits, rest, fill, align, width, grouping):
    """Sign, integer digits (grouped by three) and the rest of a number, padded to width."""
    if fill == '0' and align == '=':
        need = width - len(sign) - len(rest)
        if grouping:
            k = len(digits)
            while k + (k - 1) // 3 < need:
                k += 1
            digits = digits.rjust(k, '0')
        else:
            digits = digits.rjust(need, '0')
    if grouping:
        head = len(digits) % 3 or 3
        digits = grouping.join([digits[:head]] + [digits[i:i + 3] for i in range(head, len(digits), 3)])
    body = digits + rest
    pad = width - len(sign) - len(body)
    if pad <= 0:
        return sign + body
    if align == '<':
        return sign + body + fill * pad
    if align == '^':
        return fill * (pad // 2) + sign + body + fill * (pad - pad // 2)
    if align == '=':
        return sign + fill * pad + body
    return fill * pad + sign + body

def _sum(na, da, nb, db):
    """na/da + nb/db in lowest terms, both given in lowest terms with positive denominators."""
    g = _gcd(da, db)
    if g == 1:
        n, d = na * db + da * nb, da * db
    else:
        s = da // g
        t = na * (db // g) + nb * s
        g2 = _gcd(t, g)
        if g2 == 1:
            n, d = t, s * db
        else:
            n, d = t // g2, s * (db // g2)
    r = _new_object(Fraction)
    r._numerator = n
    r._denominator = d
    return r


def _product(na, da, nb, db):
    """(na/da) * (nb/db) in lowest terms, both given in lowest terms with positive denominators."""
    g1 = _gcd(na, db)
    if g1 > 1:
        na //= g1
        db //= g1
    g2 = _gcd(nb, da)
    if g2 > 1:
        nb //= g2
        da //= g2
    r = _new_object(Fraction)
    r._numerator = na * nb
    r._denominator = db * da
    return r


def _quotient(na, da, nb, db):
    """(na/da) / (nb/db) in lowest terms, both given in lowest terms with positive denominators."""
    if nb == 0:
        raise ZeroDivisionError('Fraction(%s, 0)' % na)
    g1 = _gcd(na, nb)
    if g1 > 1:
        na //= g1
        nb //= g1
    g2 = _gcd(da, db)
    if g2 > 1:
        da //= g2
        db //= g2
    n, d = na * db, da * nb
    if d < 0:
        n, d = -n, -d
    r = _new_object(Fraction)
    r._numerator = n
    r._denominator = d
    return r
