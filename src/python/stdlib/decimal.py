"""Bounded finite decimal arithmetic over exact, metered Python integers. A `Decimal` is a sign,
an integer coefficient and a power-of-ten exponent; results are rounded to the context's
precision. Only finite values exist here: operations that would make an infinity or a NaN
signal `InvalidOperation` or `DivisionByZero` instead."""

import math

__all__ = ['ROUND_HALF_EVEN', 'ROUND_HALF_UP', 'ROUND_HALF_DOWN', 'ROUND_UP', 'ROUND_DOWN',
           'ROUND_CEILING', 'ROUND_FLOOR', 'ROUND_05UP', 'DecimalException', 'InvalidOperation',
           'DivisionByZero', 'Inexact', 'Rounded', 'Overflow', 'Underflow', 'Clamped', 'Subnormal',
           'FloatOperation', 'Context', 'DefaultContext', 'BasicContext', 'ExtendedContext',
           'getcontext', 'setcontext', 'localcontext', 'Decimal', 'MAX_PREC', 'MAX_EMAX', 'MIN_EMIN']

ROUND_DOWN = 'ROUND_DOWN'
ROUND_HALF_UP = 'ROUND_HALF_UP'
ROUND_HALF_EVEN = 'ROUND_HALF_EVEN'
ROUND_CEILING = 'ROUND_CEILING'
ROUND_FLOOR = 'ROUND_FLOOR'
ROUND_UP = 'ROUND_UP'
ROUND_HALF_DOWN = 'ROUND_HALF_DOWN'
ROUND_05UP = 'ROUND_05UP'
_ROUNDINGS = (ROUND_DOWN, ROUND_HALF_UP, ROUND_HALF_EVEN, ROUND_CEILING, ROUND_FLOOR, ROUND_UP,
              ROUND_HALF_DOWN, ROUND_05UP)

MAX_PREC = 999999999999999999
MAX_EMAX = 999999999999999999
MIN_EMIN = -999999999999999999
# The largest exponent magnitude and coefficient length this module computes with.
_MAX_DIGITS = 100000
# The longest exact result (a product) that is rounded rather than refused.
_MAX_LENGTH = 2 * _MAX_DIGITS

_HASH_MODULUS = (1 << 61) - 1

# Numbers below it have squares within a machine word.
_SPLIT = 3037000499

_POW10 = [10 ** k for k in range(200)]


# '%d.%0Nd' for N fraction digits.
_PLAIN_FORMATS = ['%%d.%%0%dd' % k for k in range(200)]


def _pow10(n):
    return _POW10[n] if n < 200 else 10 ** n


class DecimalException(ArithmeticError):
    pass


class Clamped(DecimalException):
    pass


class InvalidOperation(DecimalException):
    pass


class DivisionByZero(DecimalException, ZeroDivisionError):
    pass


class Inexact(DecimalException):
    pass


class Rounded(DecimalException):
    pass


class Subnormal(DecimalException):
    pass


class Overflow(Inexact, Rounded):
    pass


class Underflow(Inexact, Rounded, Subnormal):
    pass


class FloatOperation(DecimalException, TypeError):
    pass


class _Signals(dict):
    """The flags or the traps of a context. Every change also updates the context's own copies of
    the Rounded and Inexact entries, which the arithmetic reads instead of the dictionary."""

    def _sync(self):
        c = self._context
        if getattr(c, '_flags', None) is self:
            c._fr = bool(dict.get(self, Rounded))
            c._fi = bool(dict.get(self, Inexact))
        if getattr(c, '_traps', None) is self:
            c._tr = bool(dict.get(self, Rounded))
            c._ti = bool(dict.get(self, Inexact))
        # Quiet: rounding has nothing to record or raise.
        c._quiet = (getattr(c, '_fr', False) and getattr(c, '_fi', False) and not getattr(c, '_tr', True)
                    and not getattr(c, '_ti', True))
        c._hq = c._quiet and getattr(c, '_rounding', None) is ROUND_HALF_EVEN

    def __setitem__(self, key, value):
        dict.__setitem__(self, key, value)
        self._sync()

    def __delitem__(self, key):
        dict.__delitem__(self, key)
        self._sync()

    def update(self, *args, **kwargs):
        dict.update(self, *args, **kwargs)
        self._sync()

    def clear(self):
        dict.clear(self)
        self._sync()

    def pop(self, *args):
        value = dict.pop(self, *args)
        self._sync()
        return value

    def popitem(self):
        item = dict.popitem(self)
        self._sync()
        return item

    def setdefault(self, key, default=None):
        value = dict.setdefault(self, key, default)
        self._sync()
        return value


def _signals(context, mapping):
    d = _Signals(mapping)
    d._context = context
    return d


class Context:
    """The precision and rounding used by arithmetic, and the signals that raise."""

    def __init__(self, prec=None, rounding=None, Emin=None, Emax=None, capitals=None, clamp=None,
                 flags=None, traps=None):
        self.prec = 28 if prec is None else prec
        self.rounding = ROUND_HALF_EVEN if rounding is None else rounding
        self.Emin = -999999 if Emin is None else Emin
        self.Emax = 999999 if Emax is None else Emax
        self.capitals = 1 if capitals is None else capitals
        self.clamp = 0 if clamp is None else clamp
        self.flags = {s: False for s in (InvalidOperation, DivisionByZero, Inexact, Rounded, Overflow,
                                         Underflow, Clamped, Subnormal, FloatOperation)}
        if flags:
            for s in flags:
                self.flags[s] = True
        self.traps = {s: s in (InvalidOperation, DivisionByZero, Overflow) for s in self.flags}
        if traps is not None:
            if isinstance(traps, dict):
                self.traps.update(traps)
            else:
                self.traps = {s: s in traps for s in self.flags}

    @property
    def flags(self):
        return self._flags

    @flags.setter
    def flags(self, value):
        self._flags = _signals(self, value)
        self._flags._sync()

    @property
    def traps(self):
        return self._traps

    @traps.setter
    def traps(self, value):
        self._traps = _signals(self, value)
        self._traps._sync()

    # prec and rounding are checked when set; the arithmetic reads the plain attributes behind them.
    @property
    def prec(self):
        return self._prec

    @prec.setter
    def prec(self, value):
        if not isinstance(value, int) or not 1 <= value <= MAX_PREC:
            raise ValueError('valid range for prec is [1, MAX_PREC]')
        if value > _MAX_DIGITS:
            raise ValueError('precision beyond %d digits is not supported' % _MAX_DIGITS)
        self._prec = value
        # Coefficients below _lim need no rounding; _small is the same bound or, for long
        # precisions, a lower one that a machine-word coefficient compares against quickly.
        self._lim = _pow10(value)
        self._small = min(self._lim, (1 << 63) - 1)
        # From _low up to _small, a coefficient has exactly prec digits: most rounded results.
        self._low = _pow10(value - 1)
        # Products of a prec-digit coefficient and one from _wide up pass a machine word; the
        # products split in parts take the second one below _SPLIT.
        self._wide = max(1, ((1 << 63) - 1) // self._lim) if value < 20 else _SPLIT
        # Where _low is a machine word and _lim is not, the short paths take prec-digit
        # coefficients below _small only, which compares quickly, and those never round up to
        # _lim: _top, the coefficient that carries into one digit more, is then -1.
        self._short = self._small if self._low < self._small < self._lim else self._lim
        self._top = -1 if self._short < self._lim else self._lim
        # A quotient of a prec-digit coefficient by one of more than _odmin digits (and fewer
        # than 10) has a numerator past a machine word, and its parts within one.
        self._odmin = 19 - value if value < 20 else 10

    @property
    def rounding(self):
        return self._rounding

    @rounding.setter
    def rounding(self, value):
        if value not in _ROUNDINGS:
            raise TypeError('valid values for rounding are:\n  [ROUND_CEILING, ROUND_FLOOR, ROUND_UP, '
                            'ROUND_DOWN,\n   ROUND_HALF_UP, ROUND_HALF_DOWN, ROUND_HALF_EVEN,\n   ROUND_05UP]')
        # The module's own text, which the arithmetic tells apart by identity.
        self._rounding = _ROUNDINGS[_ROUNDINGS.index(value)]
        # Quiet and rounding half to even: the short paths round with one comparison.
        self._hq = getattr(self, '_quiet', False) and self._rounding is ROUND_HALF_EVEN

    def copy(self):
        c = Context(self.prec, self.rounding, self.Emin, self.Emax, self.capitals, self.clamp)
        c.flags = dict(self.flags)
        c.traps = dict(self.traps)
        return c

    __copy__ = copy

    def clear_flags(self):
        dict.update(self._flags, dict.fromkeys(self._flags, False))
        self._fr = self._fi = self._quiet = self._hq = False

    def _signal(self, condition, message):
        self.flags[condition] = True
        if self.traps.get(condition):
            raise condition(message)

    def create_decimal(self, num='0'):
        return Decimal(num)._fix(self)

    def __repr__(self):
        flags = [s.__name__ for s, v in self.flags.items() if v]
        traps = [s.__name__ for s, v in self.traps.items() if v]
        return ('Context(prec=%d, rounding=%s, Emin=%d, Emax=%d, capitals=%d, clamp=%d, flags=[%s], traps=[%s])'
                % (self.prec, self.rounding, self.Emin, self.Emax, self.capitals, self.clamp,
                   ', '.join(flags), ', '.join(traps)))

    # The arithmetic operations as context methods.
    def add(self, a, b):
        return _in_context(self, Decimal.__add__, _dec(a), _dec(b))

    def subtract(self, a, b):
        return _in_context(self, Decimal.__sub__, _dec(a), _dec(b))

    def multiply(self, a, b):
        return _in_context(self, Decimal.__mul__, _dec(a), _dec(b))

    def divide(self, a, b):
        return _in_context(self, Decimal.__truediv__, _dec(a), _dec(b))

    def sqrt(self, a):
        return _dec(a).sqrt(context=self)

    def plus(self, a):
        return _dec(a).__pos__(self)

    def quantize(self, a, b):
        if not isinstance(a, Decimal):
            a = _dec(a)
        if isinstance(b, Decimal):
            # The short path of Decimal.quantize, without its call.
            target = b._exp
            sexp = a._exp
            if sexp < target and target <= 0 and sexp > target - 200 and target > -self._prec and a._int:
                p = _POW10[target - sexp]
                coef = a._int
                q = coef // p
                r = coef % p
                if self._hq:
                    # p is at least 10: a zero remainder never rounds up.
                    if r * 2 + (q & 1) > p:
                        q += 1
                else:
                    rounding = self._rounding
                    if r and (r * 2 + (q & 1) > p if rounding is ROUND_HALF_EVEN else
                              rounding is not ROUND_DOWN and _round_up(a._sign, q, r, p, rounding)):
                        q += 1
                    if q < self._small and not self._quiet:
                        _note_rounding(self, r)
                if q < self._small:
                    d = _new(Decimal)
                    d._sign = a._sign
                    d._int = q
                    d._exp = target
                    return d
        return a.quantize(b, self._rounding, self)


DefaultContext = Context()
BasicContext = Context(prec=9, rounding=ROUND_HALF_UP)
ExtendedContext = Context(prec=9, traps=[])

# The current context; the operators read this global directly.
_current = DefaultContext.copy()


# operation(a, b) with context as the current context. The operators take no context
# argument, which keeps their calls plain.
def _in_context(context, operation, a, b):
    global _current
    saved = _current
    _current = context
    try:
        return operation(a, b)
    finally:
        _current = saved


def getcontext():
    """The current context."""
    return _current


def setcontext(context):
    global _current
    if context in (DefaultContext, BasicContext, ExtendedContext):
        context = context.copy()
        context.clear_flags()
    _current = context


class _ContextManager:
    def __init__(self, new_context):
        self.new_context = new_context.copy()

    def __enter__(self):
        self.saved_context = getcontext()
        setcontext(self.new_context)
        return self.new_context

    def __exit__(self, t, v, tb):
        setcontext(self.saved_context)


def localcontext(ctx=None, **kwargs):
    """A context manager running its block under a copy of ctx (or of the current context)."""
    if ctx is None:
        ctx = getcontext()
    manager = _ContextManager(ctx)
    for key, value in kwargs.items():
        if not hasattr(manager.new_context, key):
            raise TypeError("'%s' is an invalid keyword argument for this function" % key)
        setattr(manager.new_context, key, value)
    return manager


def _digits(n):
    if not n:
        return 1
    try:
        return len(str(n))
    except ValueError:
        return _long_digits(n)


# str() and int() refuse numbers past the interpreter's digit limit; coefficients may be longer.
# The number of digits of n > 0 at any length.
def _long_digits(n):
    d = n.bit_length() * 1233 >> 12  # at most the number of digits
    p = 10 ** d
    while n >= p:
        d += 1
        p *= 10
    return d


# The decimal digits of n >= 0 at any length.
def _text(n):
    try:
        return str(n)
    except ValueError:
        k = _long_digits(n) // 2
        p = 10 ** k
        return _text(n // p) + _text(n % p).rjust(k, '0')


# The int of a text of decimal digits at any length.
def _from_text(digits):
    try:
        return int(digits)
    except ValueError:
        k = len(digits) // 2
        return _from_text(digits[:k]) * 10 ** (len(digits) - k) + _from_text(digits[k:])


# coef // 10**drop rounded by the rule; the sign decides CEILING and FLOOR.
def _round_coefficient(sign, coef, drop, rounding):
    p = _POW10[drop] if drop < 200 else 10 ** drop
    q = coef // p
    r = coef % p
    if r == 0:
        return q, False
    if _round_up(sign, q, r, p, rounding):
        q += 1
    return q, True


_new = object.__new__


def _mk(sign, coef, exp):
    d = _new(Decimal)
    d._sign = sign
    d._int = coef
    d._exp = exp
    return d


# A new Decimal from a coefficient that may be longer than the context's precision, rounded
# by its rule; ndigits is the coefficient's length when the caller knows it, else 0.
def _rounded(sign, coef, exp, context, ndigits):
    prec = context._prec
    if not ndigits:
        try:
            ndigits = len(str(coef))
        except ValueError:
            ndigits = _long_digits(coef)
        if ndigits > _MAX_LENGTH:
            raise InvalidOperation('operands too large')
    drop = ndigits - prec
    if drop <= 0:
        d = _new(Decimal)
        d._sign = sign
        d._int = coef
        d._exp = exp
        return d
    p = _POW10[drop] if drop < 200 else 10 ** drop
    q = coef // p
    r = coef % p
    exp += drop
    if r:
        rounding = context._rounding
        # Half-even: above the half, or at it with q odd (p is even).
        if (r * 2 + (q & 1) > p if rounding is ROUND_HALF_EVEN else
                rounding is not ROUND_DOWN and _round_up(sign, q, r, p, rounding)):
            q += 1
            if q == context._lim:
                q = context._low
                exp += 1
    if not context._quiet:
        _note_rounding(context, r)
    d = _new(Decimal)
    d._sign = sign
    d._int = q
    d._exp = exp
    return d


# Whether a quotient q with the nonzero remainder r of a division by p rounds away from zero.
def _round_up(sign, q, r, p, rounding):
    if rounding == ROUND_HALF_UP:
        return r >= p >> 1
    if rounding == ROUND_HALF_EVEN:
        half = p >> 1
        return r > half or (r == half and q & 1 == 1)
    if rounding == ROUND_HALF_DOWN:
        return r > p >> 1
    if rounding == ROUND_UP:
        return True
    if rounding == ROUND_CEILING:
        return sign == 0
    if rounding == ROUND_FLOOR:
        return sign == 1
    if rounding == ROUND_05UP:
        return q % 10 in (0, 5)
    return False


# Records Rounded, and Inexact when inexact is nonzero, raising the first trapped of them.
def _note_rounding(context, inexact):
    if not context._fr:
        context._flags[Rounded] = True
    if inexact and not context._fi:
        context._flags[Inexact] = True
    if context._tr or (inexact and context._ti):
        _trap_rounding(context, inexact)


def _trap_rounding(context, inexact):
    trapped = [s for s in ((Inexact,) if inexact else ()) + (Rounded,) if context.traps[s]]
    raise trapped[0]('[%s]' % ', '.join("<class 'decimal.%s'>" % s.__name__ for s in trapped))


def _parse(text):
    s = text.strip().replace('_', '')
    if not s:
        return None
    sign = 0
    if s[0] in '+-':
        sign = 1 if s[0] == '-' else 0
        s = s[1:]
    mantissa, exp = s, 0
    for marker in 'eE':
        if marker in s:
            mantissa, _, e = s.partition(marker)
            body = e[1:] if e[:1] in '+-' else e
            if not body.isdigit() or not body.isascii():
                return None
            exp = int(e)
            break
    whole, dot, frac = mantissa.partition('.')
    if not (whole or frac):
        return None
    for part in (whole, frac):
        if part and not (part.isdigit() and part.isascii()):
            return None
    return sign, _from_text((whole or '') + frac or '0'), exp - len(frac)


class Decimal:
    """A finite decimal number: Decimal('1.25'), Decimal(3), Decimal(0.5), Decimal((0, (1, 2), -1))."""

    __slots__ = ('_sign', '_int', '_exp')

    def __new__(cls, value='0', context=None):
        self = _new(cls)
        if isinstance(value, int):
            # + 0 turns a bool into a plain int.
            if value < 0:
                self._sign = 1
                self._int = -value
            else:
                self._sign = 0
                self._int = value + 0
            self._exp = 0
            return self
        if isinstance(value, Decimal):
            self._sign, self._int, self._exp = value._sign, value._int, value._exp
            return self
        if isinstance(value, float):
            if value != value or value in (math.inf, -math.inf):
                raise InvalidOperation('non-finite values are not supported')
            n, d = abs(value).as_integer_ratio()
            k = d.bit_length() - 1
            self._sign = 1 if math.copysign(1.0, value) < 0 else 0
            self._int = n * 5 ** k
            self._exp = -k
            return self
        if isinstance(value, str):
            parsed = _parse(value)
            if parsed is None:
                (context or getcontext())._signal(InvalidOperation, "[<class 'decimal.ConversionSyntax'>]")
                raise InvalidOperation('Invalid literal for Decimal: %r' % value)
            self._sign, self._int, self._exp = parsed
            return self
        if isinstance(value, (tuple, list)):
            sign, digits, exp = value
            if not isinstance(exp, int):
                raise InvalidOperation('non-finite values are not supported')
            self._sign = sign
            self._int = _from_text(''.join(str(d) for d in digits) or '0')
            self._exp = exp
            return self
        raise TypeError('conversion from %s to Decimal is not supported' % type(value).__name__)

    @classmethod
    def _make(cls, sign, coef, exp):
        d = object.__new__(cls)
        d._sign, d._int, d._exp = sign, coef, exp
        return d

    @classmethod
    def from_float(cls, f):
        return cls(f)

    @classmethod
    def from_number(cls, number):
        if isinstance(number, (int, float, Decimal)):
            return cls(number)
        raise TypeError('conversion from %s to Decimal is not supported' % type(number).__name__)

    # This value rounded to the context's precision.
    def _fix(self, context):
        if self._int < context._small or self._int < context._lim:
            return self
        return _rounded(self._sign, self._int, self._exp, context, 0)

    # ---- conversions --------------------------------------------------------------------------

    def __str__(self):
        exp = self._exp
        if exp < 0:
            coef = self._int
            # Without an exponent while the adjusted exponent is -6 or more.
            if exp > -200 and (exp >= -6 or coef >= _POW10[-6 - exp]):
                p = _POW10[-exp]
                try:
                    text = _PLAIN_FORMATS[-exp] % (coef // p, coef % p)
                except ValueError:
                    return self._to_string(False)
                return '-' + text if self._sign else text
            return self._to_string(False)
        if exp == 0:
            text = _text(self._int)
            return '-' + text if self._sign else text
        return self._to_string(False)

    def to_eng_string(self, context=None):
        return self._to_string(True)

    def _to_string(self, eng):
        sign = '-' if self._sign else ''
        digits = _text(self._int)
        exp = self._exp
        leftdigits = exp + len(digits)
        if exp <= 0 and leftdigits > -6:
            dotplace = leftdigits
        elif not eng:
            dotplace = 1
        elif self._int == 0:
            dotplace = (leftdigits + 1) % 3 - 1
        else:
            dotplace = (leftdigits - 1) % 3 + 1
        if dotplace <= 0:
            intpart = '0'
            fracpart = '.' + '0' * (-dotplace) + digits
        elif dotplace >= len(digits):
            intpart = digits + '0' * (dotplace - len(digits))
            fracpart = ''
        else:
            intpart = digits[:dotplace]
            fracpart = '.' + digits[dotplace:]
        if leftdigits == dotplace:
            expstr = ''
        else:
            expstr = 'E%+d' % (leftdigits - dotplace)
        return sign + intpart + fracpart + expstr

    def __repr__(self):
        return "Decimal('%s')" % str(self)

    def __format__(self, spec):
        if not isinstance(spec, str):
            raise TypeError('format arg must be str')
        context = getcontext()
        if not spec and context.capitals:
            return str(self)
        fill, align, z, sign, zero, width, comma, prec, kind = _format_spec(spec)
        if not kind:
            kind = 'G' if context.capitals else 'g'
        coef = self._int
        exp = self._exp + 2 if kind == '%' else self._exp
        if prec is not None and kind in 'fF%':
            if exp < -prec:
                coef = _format_round(self._sign, coef, -prec - exp, context.rounding)
            else:
                coef *= _pow10(exp + prec)
            exp = -prec
        elif prec is not None:
            keep = prec + 1 if kind in 'eE' else prec or 1
            n = _digits(coef)
            if n > keep:
                coef = _format_round(self._sign, coef, n - keep, context.rounding)
                exp += n - keep
                if coef == _pow10(keep):
                    coef //= 10
                    exp += 1
        digits = _text(coef)
        if kind in 'eE' and prec is not None and len(digits) <= prec:
            # Zeros to the precision; a zero keeps its exponent as the digits grow.
            if coef:
                exp -= prec + 1 - len(digits)
            digits += '0' * (prec + 1 - len(digits))
        adjusted = exp + len(digits) - 1
        if kind in 'fF%' or kind not in 'eE' and exp <= 0 and adjusted >= -6:
            if exp >= 0:
                head, tail = digits + '0' * exp if coef else '0', ''
            else:
                digits = digits.rjust(1 - exp, '0')
                head, tail = digits[:exp], '.' + digits[exp:]
            if kind == '%':
                tail += '%'
        else:
            mark = 'e' if kind in 'egn' else 'E'
            head, tail = digits[0], ('.' + digits[1:] if len(digits) > 1 else '') + mark + '%+d' % adjusted
        # 'z' drops the sign of a zero after rounding ('F': of a zero value only).
        lead = '-' if self._sign and not (z and not (self._int if kind == 'F' else coef)) else sign
        if zero and width:
            n = width - len(lead) - len(tail)
            if comma:
                n = max(len(head), n - (n - 1) // 4)
            head = head.rjust(n, '0')
        if comma and len(head) > 3:
            k = len(head) % 3 or 3
            head = head[:k] + ''.join([',' + head[i:i + 3] for i in range(k, len(head), 3)])
        body = head + tail
        pad = width - len(lead) - len(body)
        if pad <= 0:
            return lead + body
        if align == '=':
            return lead + fill * pad + body
        left = pad // 2 if align == '^' else 0 if align == '<' else pad
        return fill * left + lead + body + fill * (pad - left)

    def __float__(self):
        return float(str(self))

    def __int__(self):
        if self._exp >= 0:
            v = self._int * 10 ** self._exp
        else:
            v = self._int // 10 ** -self._exp
        return -v if self._sign else v

    __trunc__ = __int__

    def __floor__(self):
        return int(self.to_integral_value(rounding=ROUND_FLOOR))

    def __ceil__(self):
        return int(self.to_integral_value(rounding=ROUND_CEILING))

    def __round__(self, n=None):
        if n is None:
            return int(self.to_integral_value(rounding=ROUND_HALF_EVEN))
        return self.quantize(_mk(0, 1, -n))

    def __bool__(self):
        return self._int != 0

    def as_tuple(self):
        return DecimalTuple(self._sign, tuple(int(c) for c in _text(self._int)), self._exp)

    def as_integer_ratio(self):
        n = -self._int if self._sign else self._int
        if self._exp >= 0:
            return n * 10 ** self._exp, 1
        d = 10 ** -self._exp
        g = math.gcd(n, d)
        return n // g, d // g

    def adjusted(self):
        return self._exp + _digits(self._int) - 1

    def is_zero(self):
        return self._int == 0

    def is_signed(self):
        return self._sign == 1

    def is_finite(self):
        return True

    def is_infinite(self):
        return False

    def is_nan(self):
        return False

    def copy_abs(self):
        return _mk(0, self._int, self._exp)

    def copy_negate(self):
        return _mk(1 - self._sign, self._int, self._exp)

    def copy_sign(self, other):
        return _mk(_dec(other)._sign, self._int, self._exp)

    def normalize(self, context=None):
        context = context or getcontext()
        d = self._fix(context)
        if d._int == 0:
            return _mk(d._sign, 0, 0)
        coef, exp = d._int, d._exp
        while coef % 10 == 0:
            coef //= 10
            exp += 1
        return _mk(d._sign, coef, exp)

    # ---- arithmetic ---------------------------------------------------------------------------

    def _value(self):
        return -self._int if self._sign else self._int

    # A zero's sign: 0, or under ROUND_FLOOR the negated (or kept) one, as 0 + -0 has.
    def __neg__(self, context=None):
        context = context or getcontext()
        sign = 1 - self._sign if self._int or context._rounding is ROUND_FLOOR else 0
        return _mk(sign, self._int, self._exp)._fix(context)

    def __pos__(self, context=None):
        context = context or getcontext()
        sign = self._sign if self._int or context._rounding is ROUND_FLOOR else 0
        return _mk(sign, self._int, self._exp)._fix(context)

    def __abs__(self, context=None):
        return _mk(0, self._int, self._exp)._fix(context or getcontext())

    def __add__(self, other):
        if isinstance(other, Decimal):
            exp = self._exp
            oexp = other._exp
            if exp == oexp:
                if self._sign == other._sign:
                    total = self._int + other._int
                    if total < _current._small:
                        d = _new(Decimal)
                        d._sign = self._sign
                        d._int = total
                        d._exp = exp
                        return d
            elif exp > oexp:
                # A running sum plus a term of finer exponent, of the same sign: the general
                # path's split at the first operand's exponent, from the operands as they are.
                sign = self._sign
                if sign == other._sign:
                    context = _current
                    sint = self._int
                    gap = exp - oexp
                    if gap < 200 and sint >= context._low:
                        p = _POW10[gap]
                        oint = other._int
                        r = oint % p
                        q = sint + oint // p
                        if q < context._short:
                            if context._hq:
                                # p is at least 10: a zero remainder never rounds up.
                                if r * 2 + (q & 1) > p:
                                    q += 1
                                    if q == context._top:
                                        q = context._low
                                        exp += 1
                            else:
                                if r:
                                    rounding = context._rounding
                                    if (r * 2 + (q & 1) > p if rounding is ROUND_HALF_EVEN else
                                            rounding is not ROUND_DOWN and _round_up(sign, q, r, p, rounding)):
                                        q += 1
                                        if q == context._top:
                                            q = context._low
                                            exp += 1
                                if not context._quiet:
                                    _note_rounding(context, r)
                            d = _new(Decimal)
                            d._sign = sign
                            d._int = q
                            d._exp = exp
                            return d
            osign = other._sign
            oint = other._int
        elif isinstance(other, int):
            if other >= 0 and not self._exp and not self._sign:
                total = self._int + other
                if total < _current._small:
                    d = _new(Decimal)
                    d._sign = 0
                    d._int = total
                    d._exp = 0
                    return d
            oexp = 0
            if other < 0:
                osign = 1
                oint = -other
            else:
                osign = 0
                oint = other
        else:
            return NotImplemented
        context = _current
        sign = self._sign
        sint = self._int
        exp = self._exp
        if exp != oexp:
            # The operand with the larger exponent first (the sum is symmetric).
            if exp > oexp:
                gap = exp - oexp
            else:
                gap = oexp - exp
                sint, oint = oint, sint
                sign, osign = osign, sign
                exp = oexp
            # A first operand of at least prec digits keeps the sum's top digits at its own
            # exponent: the other splits at it into the digits added there and the rounded-off
            # rest, so the whole sum is never made. The result is the general path's.
            if gap < 200 and sint >= context._low:
                p = _POW10[gap]
                r = oint % p
                if sign == osign:
                    q = sint + oint // p
                else:
                    q = sint - oint // p
                    if r:
                        q -= 1
                        r = p - r
                if context._low <= q < context._short:
                    if r:
                        rounding = context._rounding
                        if (r * 2 + (q & 1) > p if rounding is ROUND_HALF_EVEN else
                                rounding is not ROUND_DOWN and _round_up(sign, q, r, p, rounding)):
                            q += 1
                            if q == context._top:
                                q = context._low
                                exp += 1
                    if not context._quiet:
                        _note_rounding(context, r)
                    d = _new(Decimal)
                    d._sign = sign
                    d._int = q
                    d._exp = exp
                    return d
            if gap > _MAX_DIGITS:
                raise InvalidOperation('exponents too far apart for exact arithmetic')
            sint *= _POW10[gap] if gap < 200 else 10 ** gap
            exp -= gap
        if sign == osign:
            total = sint + oint
        else:
            total = sint - oint
            if total < 0:
                sign = osign
                total = -total
            elif total == 0:
                sign = 1 if context._rounding == ROUND_FLOOR else 0
        if total >= context._small:
            # The rounding of _rounded, without the call.
            try:
                ndigits = len(str(total))
            except ValueError:
                return _rounded(sign, total, exp, context, 0)
            if ndigits > _MAX_LENGTH:
                raise InvalidOperation('operands too large')
            drop = ndigits - context._prec
            if drop > 0:
                p = _POW10[drop] if drop < 200 else 10 ** drop
                q = total // p
                r = total % p
                exp += drop
                if context._hq:
                    # p is at least 10: a zero remainder never rounds up.
                    if r * 2 + (q & 1) > p:
                        q += 1
                        if q == context._lim:
                            q = context._low
                            exp += 1
                else:
                    if r:
                        rounding = context._rounding
                        if (r * 2 + (q & 1) > p if rounding is ROUND_HALF_EVEN else
                                rounding is not ROUND_DOWN and _round_up(sign, q, r, p, rounding)):
                            q += 1
                            if q == context._lim:
                                q = context._low
                                exp += 1
                    if not context._quiet:
                        _note_rounding(context, r)
                total = q
        d = _new(Decimal)
        d._sign = sign
        d._int = total
        d._exp = exp
        return d

    # Decimals are immutable: the augmented forms are the plain operators, found one step sooner.
    __radd__ = __iadd__ = __add__

    def __sub__(self, other):
        if isinstance(other, Decimal):
            other = _mk(other._sign ^ 1, other._int, other._exp)
        elif isinstance(other, int):
            other = -other
            if other == 0:
                other = _mk(1, 0, 0)
        else:
            return NotImplemented
        return Decimal.__add__(self, other)

    __isub__ = __sub__

    def __rsub__(self, other):
        other = _convert_other(other)
        if other is NotImplemented:
            return other
        return other.__sub__(self)

    def __mul__(self, other):
        if isinstance(other, Decimal):
            sign = self._sign ^ other._sign
            coef = self._int
            b = other._int
            exp = self._exp + other._exp
        elif isinstance(other, int):
            coef = self._int
            if other < 0:
                sign = self._sign ^ 1
                b = -other
            else:
                sign = self._sign
                b = other
            exp = self._exp
        else:
            return NotImplemented
        context = _current
        if b >= context._wide and b < _SPLIT and coef >= context._low and coef < context._short:
            # A first operand of prec digits times a short one, whose product would pass a
            # machine word: the rounded product comes from the first one's parts above and
            # below the digits to drop, each product of them a word.
            k = 1 if b < 10 else 2 if b < 100 else 3 if b < 1000 else 4 if b < 10000 else len(str(b))
            # The product has prec + k - 1 or prec + k digits.
            p = _POW10[k]
            r = coef % p * b
            q = coef // p * b + r // p
            r %= p
            if q < context._low:
                if k == 1:
                    coef *= b
                    # prec digits: nothing to round.
                    d = _new(Decimal)
                    d._sign = sign
                    d._int = coef
                    d._exp = exp
                    return d
                p = _POW10[k - 1]
                q = q * 10 + r // p
                r %= p
                exp += k - 1
            else:
                exp += k
            if context._hq:
                # p is at least 10: a zero remainder never rounds up.
                if r * 2 + (q & 1) > p:
                    q += 1
                    if q >= context._small and q == context._lim:
                        q = context._low
                        exp += 1
            else:
                if r:
                    rounding = context._rounding
                    if (r * 2 + (q & 1) > p if rounding is ROUND_HALF_EVEN else
                            rounding is not ROUND_DOWN and _round_up(sign, q, r, p, rounding)):
                        q += 1
                        # Below precision 20 a coefficient under _small is under _lim too.
                        if q >= context._small and q == context._lim:
                            q = context._low
                            exp += 1
                if not context._quiet:
                    _note_rounding(context, r)
            d = _new(Decimal)
            d._sign = sign
            d._int = q
            d._exp = exp
            return d
        coef *= b
        if coef >= context._small:
            # The rounding of _rounded, without the call.
            try:
                ndigits = len(str(coef))
            except ValueError:
                return _rounded(sign, coef, exp, context, 0)
            if ndigits > _MAX_LENGTH:
                raise InvalidOperation('operands too large')
            drop = ndigits - context._prec
            if drop > 0:
                p = _POW10[drop] if drop < 200 else 10 ** drop
                q = coef // p
                r = coef % p
                exp += drop
                if context._hq:
                    # p is at least 10: a zero remainder never rounds up.
                    if r * 2 + (q & 1) > p:
                        q += 1
                        if q == context._lim:
                            q = context._low
                            exp += 1
                else:
                    if r:
                        rounding = context._rounding
                        if (r * 2 + (q & 1) > p if rounding is ROUND_HALF_EVEN else
                                rounding is not ROUND_DOWN and _round_up(sign, q, r, p, rounding)):
                            q += 1
                            if q == context._lim:
                                q = context._low
                                exp += 1
                    if not context._quiet:
                        _note_rounding(context, r)
                coef = q
        d = _new(Decimal)
        d._sign = sign
        d._int = coef
        d._exp = exp
        return d

    __rmul__ = __imul__ = __mul__

    def __truediv__(self, other):
        if isinstance(other, Decimal):
            osign = other._sign
            oint = other._int
            oexp = other._exp
        elif isinstance(other, int):
            oexp = 0
            if other < 0:
                osign = 1
                oint = -other
            else:
                osign = 0
                # + 0 turns a bool into a plain int.
                oint = other + 0
        else:
            return NotImplemented
        context = _current
        sign = self._sign ^ osign
        if not oint:
            if not self._int:
                context._signal(InvalidOperation, "[<class 'decimal.DivisionUndefined'>]")
                raise InvalidOperation('0 / 0')
            context._signal(DivisionByZero, "[<class 'decimal.DivisionByZero'>]")
            raise DivisionByZero('x / 0')
        ideal = self._exp - oexp
        sint = self._int
        if not sint:
            return _mk(sign, 0, ideal)
        prec = context._prec
        if oint < _SPLIT and sint >= context._low and sint < context._short:
            # A prec-digit numerator over a short divisor.
            od = 1 if oint < 10 else 2 if oint < 100 else 3 if oint < 1000 else 4 if oint < 10000 else len(str(oint))
            sd = prec
        else:
            low = context._low
            small = context._small
            # A quotient of prec or prec + 1 digits.
            # Past _small (long precisions), a comparison with _lim still beats the digits' text.
            try:
                od = (prec if low <= oint and (oint < small or oint < context._lim) else
                      1 if oint < 10 else 2 if oint < 100 else 3 if oint < 1000 else 4 if oint < 10000 else len(str(oint)))
                sd = prec if low <= sint and (sint < small or sint < context._lim) else len(str(sint))
            except ValueError:
                od = _digits(oint)
                sd = _digits(sint)
        if od > context._odmin and od < 10 and sd == prec:
            # A numerator past a machine word over a divisor that stays within one when
            # shifted: long division in two steps keeps every part a word. The first step's
            # quotient shows whether the whole one would have prec + 1 digits; then one digit
            # less is shifted in. An exact quotient takes the general path.
            q = sint // oint
            r = sint % oint
            exp = ideal - od
            if q >= _POW10[prec - od]:
                p = _POW10[od - 1]
                exp += 1
            else:
                p = _POW10[od]
            r *= p
            q = q * p + r // oint
            r %= oint
            if r:
                if context._hq:
                    if r * 2 + (q & 1) > oint:
                        q += 1
                        if q >= context._small and q == context._lim:
                            q = context._low
                            exp += 1
                else:
                    rounding = context._rounding
                    if (r * 2 + (q & 1) > oint if rounding is ROUND_HALF_EVEN else
                            rounding is not ROUND_DOWN and _round_up(sign, q, r * 2, oint * 2, rounding)):
                        q += 1
                        # Below precision 20 a coefficient under _small is under _lim too.
                        if q >= context._small and q == context._lim:
                            q = context._low
                            exp += 1
                    if not context._quiet:
                        _note_rounding(context, r)
                d = _new(Decimal)
                d._sign = sign
                d._int = q
                d._exp = exp
                return d
        shift = od - sd + prec
        if 0 <= shift < 200:
            sint *= _POW10[shift]
        elif shift > 0:
            if shift >= _MAX_LENGTH:
                raise InvalidOperation('operands too large')
            sint *= 10 ** shift
        else:
            oint *= _POW10[-shift] if shift > -200 else 10 ** -shift
        coef = sint // oint
        r = sint % oint
        exp = ideal - shift
        if r:
            if context._hq:
                # Quiet and half-even: the same rounding with nothing to record.
                if coef < context._lim:
                    q = coef
                    if r * 2 + (q & 1) > oint:
                        q += 1
                        if q == context._lim:
                            q = context._low
                            exp += 1
                else:
                    if coef % 5 == 0:
                        coef += 1
                    q = coef // 10
                    exp += 1
                    if coef % 10 > 5:
                        q += 1
                        if q == context._lim:
                            q = context._low
                            exp += 1
                d = _new(Decimal)
                d._sign = sign
                d._int = q
                d._exp = exp
                return d
            rounding = context._rounding
            if coef < context._lim:
                # prec digits: rounded by the remainder against the divisor.
                q = coef
                if (r * 2 + (q & 1) > oint if rounding is ROUND_HALF_EVEN else
                        rounding is not ROUND_DOWN and _round_up(sign, q, r * 2, oint * 2, rounding)):
                    q += 1
                    if q == context._lim:
                        q = context._low
                        exp += 1
            else:
                # One digit beyond the precision to drop: a last digit other than 0 or 5 makes
                # the rounding see the remainder, which is then never zero nor a half.
                if coef % 5 == 0:
                    coef += 1
                q = coef // 10
                r = coef % 10
                exp += 1
                if (r > 5 if rounding is ROUND_HALF_EVEN else
                        rounding is not ROUND_DOWN and _round_up(sign, q, r, 10, rounding)):
                    q += 1
                    if q == context._lim:
                        q = context._low
                        exp += 1
            if not context._quiet:
                _note_rounding(context, r)
            d = _new(Decimal)
            d._sign = sign
            d._int = q
            d._exp = exp
            return d
        # Exact: the digits the quotient has beyond the ideal exponent's are zeros.
        coef *= 10
        exp -= 1
        while exp < ideal and coef % 10 == 0:
            coef //= 10
            exp += 1
        if coef >= context._small:
            return _rounded(sign, coef, exp, context, 0)
        d = _new(Decimal)
        d._sign = sign
        d._int = coef
        d._exp = exp
        return d

    __itruediv__ = __truediv__

    def __rtruediv__(self, other):
        other = _convert_other(other)
        if other is NotImplemented:
            return other
        return other.__truediv__(self)

    # (quotient, remainder); the remainder alone is rounded to the context, and a floor division
    # that asks for the quotient only leaves it out, with the flags its rounding would raise.
    def _divide_integer(self, other, context, quotient_only=False):
        context = context or getcontext()
        if other._int == 0:
            if self._int == 0:
                context._signal(InvalidOperation, "[<class 'decimal.DivisionUndefined'>]")
                raise InvalidOperation('0 / 0')
            context._signal(DivisionByZero, "[<class 'decimal.DivisionByZero'>]")
            raise DivisionByZero('x // 0')
        exp = min(self._exp, other._exp)
        _check_exponent_gap(self, other)
        a = self._int * 10 ** (self._exp - exp)
        b = other._int * 10 ** (other._exp - exp)
        q, r = divmod(a, b)
        sign = self._sign ^ other._sign
        if _digits(q) > context._prec:
            context._signal(InvalidOperation, "[<class 'decimal.DivisionImpossible'>]")
            raise InvalidOperation('quotient too large')
        quotient = _mk(sign, q, 0)
        if quotient_only:
            return quotient, None
        remainder = _mk(self._sign, r, exp)._fix(context)
        return quotient, remainder

    def __floordiv__(self, other, context=None):
        other = _convert_other(other)
        if other is NotImplemented:
            return other
        return self._divide_integer(other, context, True)[0]

    def __rfloordiv__(self, other, context=None):
        other = _convert_other(other)
        if other is NotImplemented:
            return other
        return other.__floordiv__(self, context=context)

    def __mod__(self, other, context=None):
        other = _convert_other(other)
        if other is NotImplemented:
            return other
        if other._int == 0:
            (context or getcontext())._signal(InvalidOperation, "[<class 'decimal.InvalidOperation'>]")
            raise InvalidOperation('x % 0')
        return self._divide_integer(other, context)[1]

    def __rmod__(self, other, context=None):
        other = _convert_other(other)
        if other is NotImplemented:
            return other
        return other.__mod__(self, context=context)

    def __divmod__(self, other, context=None):
        other = _convert_other(other)
        if other is NotImplemented:
            return other
        if not other._int and self._int:
            # Both halves fail: the quotient divides by zero, the remainder is invalid.
            context = context or getcontext()
            context.flags[InvalidOperation] = True
            context.flags[DivisionByZero] = True
            trapped = [s for s in (InvalidOperation, DivisionByZero) if context.traps.get(s)]
            if not trapped:
                raise InvalidOperation('divmod(x, 0)')
            raise trapped[0]('[%s]' % ', '.join("<class 'decimal.%s'>" % s.__name__ for s in trapped))
        return self._divide_integer(other, context)

    def __rdivmod__(self, other, context=None):
        other = _convert_other(other)
        if other is NotImplemented:
            return other
        return other.__divmod__(self, context=context)

    def __pow__(self, other, modulo=None, context=None):
        if modulo is not None:
            return NotImplemented
        other = _convert_other(other)
        if other is NotImplemented:
            return other
        context = context or getcontext()
        n = int(other)
        if Decimal(n) != other:
            return _power_decimal(self, other, context)
        if n == 0:
            if self._int == 0:
                context._signal(InvalidOperation, "[<class 'decimal.InvalidOperation'>]")
                raise InvalidOperation('0 ** 0')
            return _mk(0, 1, 0)
        if abs(n) * _digits(self._int) > _MAX_DIGITS:
            raise InvalidOperation('power result is too large')
        base = _mk(self._sign if n % 2 else 0, self._int ** abs(n), self._exp * abs(n))
        if n < 0:
            with localcontext(context) as ctx:
                ctx.prec = context._prec + 3
                base = Decimal(1).__truediv__(base)
        return base._fix(context)

    def __rpow__(self, other, context=None):
        other = _convert_other(other)
        if other is NotImplemented:
            return other
        return other.__pow__(self, context=context)

    def sqrt(self, context=None):
        """The square root, correctly rounded to the context's precision."""
        context = context or getcontext()
        if self._sign and self._int:
            context._signal(InvalidOperation, "[<class 'decimal.InvalidOperation'>]")
            raise InvalidOperation('sqrt of a negative number')
        ideal = self._exp // 2
        if self._int == 0:
            return _mk(self._sign, 0, ideal)
        prec = context._prec
        # coefficient * 10**exp with an even exponent and enough digits for prec + 1 root digits.
        coef, exp = self._int, self._exp
        if exp % 2:
            coef *= 10
            exp -= 1
        shift = max(0, prec + 1 - (_digits(coef) + 1) // 2)
        coef *= 10 ** (2 * shift)
        exp -= 2 * shift
        root = math.isqrt(coef)
        exact = root * root == coef
        exp //= 2
        if not exact:
            if root % 5 == 0:
                root += 1
        else:
            while exp < ideal and root % 10 == 0:
                root //= 10
                exp += 1
        if root < context._small or root < context._lim:
            return _mk(0, root, exp)
        # A square root always rounds half to even.
        rounding = context._rounding
        context._rounding = ROUND_HALF_EVEN
        try:
            return _rounded(0, root, exp, context, 0)
        finally:
            context._rounding = rounding

    def exp(self, context=None):
        """e ** self, correctly rounded to the context's precision."""
        return _exp_decimal(self, context or getcontext())

    def ln(self, context=None):
        """The natural logarithm, correctly rounded to the context's precision."""
        return _ln_decimal(self, context or getcontext())

    def log10(self, context=None):
        """The base-ten logarithm, correctly rounded to the context's precision."""
        return _log10_decimal(self, context or getcontext())

    # This value rounded to the exponent of exp.
    def quantize(self, exp, rounding=None, context=None, _exact=False):
        if context is None:
            context = _current
        if not rounding:
            rounding = context._rounding
        if not _exact and isinstance(exp, Decimal):
            target = exp._exp
            sexp = self._exp
            # Fewer digits, at an exponent every context allows (1 - prec to 0).
            if sexp < target and target <= 0 and sexp > target - 200 and target > -context._prec and self._int:
                p = _POW10[target - sexp]
                coef = self._int
                q = coef // p
                r = coef % p
                if r and (r * 2 + (q & 1) > p if rounding is ROUND_HALF_EVEN else
                          rounding is not ROUND_DOWN and _round_up(self._sign, q, r, p, rounding)):
                    q += 1
                # More digits than the precision are refused by the general path.
                if q < context._small:
                    if not context._quiet:
                        _note_rounding(context, r)
                    d = _new(Decimal)
                    d._sign = self._sign
                    d._int = q
                    d._exp = target
                    return d
        return _quantize(self, exp, rounding, context, _exact)

    def to_integral_value(self, rounding=None, context=None):
        if self._exp >= 0:
            return self
        context = context or getcontext()
        coef, _ = _round_coefficient(self._sign, self._int, -self._exp, rounding or context._rounding)
        return _mk(self._sign, coef, 0)

    to_integral = to_integral_value

    def to_integral_exact(self, rounding=None, context=None):
        return self.to_integral_value(rounding, context)

    # ---- comparisons --------------------------------------------------------------------------

    # -1, 0 or 1 against a Decimal, int, Fraction-like or float; None when not comparable.
    def _cmp(self, other):
        if isinstance(other, Decimal):
            a, b = self.as_integer_ratio(), other.as_integer_ratio()
        elif isinstance(other, int):
            a, b = self.as_integer_ratio(), (int(other), 1)
        elif isinstance(other, float):
            if other != other:
                return None
            if other in (math.inf, -math.inf):
                return -1 if other > 0 else 1
            a, b = self.as_integer_ratio(), other.as_integer_ratio()
        elif hasattr(other, 'numerator') and hasattr(other, 'denominator'):
            a, b = self.as_integer_ratio(), (other.numerator, other.denominator)
        else:
            return None
        left, right = a[0] * b[1], b[0] * a[1]
        return (left > right) - (left < right)

    def __eq__(self, other):
        if isinstance(other, Decimal):
            if self._exp == other._exp:
                return self._int == other._int and (self._sign == other._sign or not self._int)
            return _compare(self, other) == 0
        c = self._cmp(other)
        if c is None:
            return False if isinstance(other, float) else NotImplemented
        return c == 0

    def __ne__(self, other):
        if isinstance(other, Decimal):
            if self._exp == other._exp:
                return self._int != other._int or (self._sign != other._sign and self._int != 0)
            return _compare(self, other) != 0
        c = self._cmp(other)
        if c is None:
            return True if isinstance(other, float) else NotImplemented
        return c != 0

    def __lt__(self, other):
        if isinstance(other, Decimal):
            return _compare(self, other) < 0
        c = self._cmp(other)
        return NotImplemented if c is None else c < 0

    def __le__(self, other):
        if isinstance(other, Decimal):
            return _compare(self, other) <= 0
        c = self._cmp(other)
        return NotImplemented if c is None else c <= 0

    def __gt__(self, other):
        if isinstance(other, Decimal):
            return _compare(self, other) > 0
        c = self._cmp(other)
        return NotImplemented if c is None else c > 0

    def __ge__(self, other):
        if isinstance(other, Decimal):
            return _compare(self, other) >= 0
        c = self._cmp(other)
        return NotImplemented if c is None else c >= 0

    def compare(self, other, context=None):
        c = self._cmp(_dec(other))
        return Decimal(c)

    # Orders numerically equal values as the total ordering does: -0 before 0, and among equal
    # positive values the one with the smaller exponent first (the larger one among negatives).
    def _cmp_total(self, other):
        c = self._cmp(other)
        if c:
            return c
        if self._sign != other._sign:
            return 1 if other._sign else -1
        if self._exp == other._exp:
            return 0
        smaller = self._exp < other._exp
        return -1 if smaller != bool(self._sign) else 1

    def max(self, other, context=None):
        other = _dec(other)
        larger = other if self._cmp_total(other) < 0 else self
        return larger._fix(context or getcontext())

    def min(self, other, context=None):
        other = _dec(other)
        smaller = self if self._cmp_total(other) < 0 else other
        return smaller._fix(context or getcontext())

    def __hash__(self):
        if self._exp >= 0:
            h = self._int % _HASH_MODULUS * pow(10, self._exp, _HASH_MODULUS) % _HASH_MODULUS
        else:
            inverse = pow(10, _HASH_MODULUS - 2, _HASH_MODULUS)
            h = self._int % _HASH_MODULUS * pow(inverse, -self._exp, _HASH_MODULUS) % _HASH_MODULUS
        h = -h if self._sign else h
        return -2 if h == -1 else h

    def __reduce__(self):
        return (self.__class__, (str(self),))

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self


# ---- exp, ln, log10 and fractional powers ----------------------------------------------------------
# Computed in fixed point over Python integers: a value v at scale G is the integer near v * 10**G.
# Each result is worked out with guard digits beyond the context's precision and rounded once; when
# the error bound straddles a rounding boundary it is worked out again with more digits.

# Division of a (any sign) by b > 0, truncating toward zero.
def _tdiv(a, b):
    return -(-a // b) if a < 0 else a // b


# atanh(1/k) at scale G, for an integer k > 1.
def _atanh_inv(k, G):
    term = 10 ** G // k
    k2 = k * k
    total = term
    i = 3
    while term:
        term //= k2
        total += term // i
        i += 2
    return total


# ln 2 and ln 10 at scale G (error within a unit).
def _ln2_fixed(G):
    return 2 * _atanh_inv(3, G + 5) // 10 ** 5


def _ln10_fixed(G):
    # ln 10 = 3 ln 2 + ln(5/4), and ln(5/4) = 2 atanh(1/9).
    return (6 * _atanh_inv(3, G + 5) + 2 * _atanh_inv(9, G + 5)) // 10 ** 5


# ln(c * 10**e) at scale G for a coefficient c > 0 (error within a few units).
def _ln_fixed(c, e, G):
    d = _digits(c)
    k10 = e + d - 1          # c * 10**e = m * 10**k10 with 1 <= m < 10
    H = G + 10 + _digits(abs(k10))
    S = 10 ** H
    M = c * S // 10 ** (d - 1)
    k2 = 0
    while 2 * M >= 3 * S:    # m / 2**k2 in [0.75, 1.5)
        M //= 2
        k2 += 1
    z = (M - S) * S // (M + S)
    z2 = z * z // S
    total = term = z
    i = 3
    while term:
        term = _tdiv(term * z2, S)
        total += _tdiv(term, i)
        i += 2
    result = 2 * total + k2 * _ln2_fixed(H) + k10 * _ln10_fixed(H)
    return result // 10 ** (H - G)


# exp(T / 10**G) as (coef, exp): a coefficient of about G + 11 digits and its exponent, with an
# error within 10**5 units of the coefficient's last place.
def _exp_fixed(T, G):
    H = G + 10
    t = T * 10 ** 10
    ln10 = _ln10_fixed(H)
    n = (2 * t + ln10) // (2 * ln10)    # t / ln 10, to the nearest integer
    extra = _digits(abs(n))
    S = 10 ** H
    r = (t * 10 ** extra - n * _ln10_fixed(H + extra)) // 10 ** extra   # |r| < 1.2 at scale H
    r >>= 10                                                           # r / 1024
    total = term = S
    i = 1
    while term:
        term = _tdiv(term * r, S * i)
        total += term
        i += 1
    for _ in range(10):
        total = total * total // S
    return total, n - H


# Rounds a coefficient to drop fewer digits, without flags.
def _round_coef(sign, coef, drop, rounding):
    p = 10 ** drop
    q, r = divmod(coef, p)
    if r and rounding is not ROUND_DOWN and _round_up(sign, q, r, p, rounding):
        q += 1
    return q


# compute(G) gives (coef, exp, err): the value's magnitude as coef * 10**exp within err units of
# coef's last place, coef having at least G digits. The result carries sign and the context's
# precision, rounded by the given mode (exp, ln and log10 always round half-even, powers by the
# context); an error bound that keeps straddling a rounding boundary means an exact result, which
# is then rounded to nearest.
def _round_transcendental(sign, compute, context, rounding=ROUND_HALF_EVEN):
    prec = context._prec
    extra = 20
    for _ in range(3):
        coef, exp, err = compute(prec + extra)
        drop = _digits(coef) - prec
        if _round_coef(sign, coef - err, drop, rounding) == _round_coef(sign, coef + err, drop, rounding):
            break
        extra += 30
    else:
        rounding = ROUND_HALF_EVEN
    q = _round_coef(sign, coef, drop, rounding)
    exp += drop
    if _digits(q) > prec:
        q //= 10
        exp += 1
    _note_rounding(context, 1)
    return _mk(sign, q, exp)


# A finite value as an integer at scale G, truncated.
def _to_fixed(d, G):
    if d._exp + G >= 0:
        v = d._int * 10 ** (d._exp + G)
    else:
        v = d._int // 10 ** (-(d._exp + G))
    return -v if d._sign else v


# The largest |t| whose exp(t) keeps an exponent a context allows (Emax 999999).
_EXP_LIMIT = 2400000


def _exp_decimal(x, context):
    if not x._int:
        return _mk(0, 1, 0)
    if x.adjusted() > 7 or abs(_to_fixed(x, 0)) > _EXP_LIMIT:
        raise InvalidOperation('exp argument is too large')

    def compute(G):
        coef, exp = _exp_fixed(_to_fixed(x, G), G)
        # x is truncated to a unit at scale G: 10**10 units of the coefficient.
        return coef, exp, 10 ** 11
    return _round_transcendental(0, compute, context)


def _ln_checked(x, context, name):
    if x._sign or not x._int:
        context._signal(InvalidOperation, "[<class 'decimal.InvalidOperation'>]")
        raise InvalidOperation('%s of a %s number' % (name, 'negative' if x._int else 'zero'))


# Digits of the result's magnitude that lie after the decimal point before its first significant
# digit: about -log10 |x - 1| for x near 1, else 0.
def _ln_leading_zeros(x):
    if x._exp >= 0:
        return 0              # an integer: 1 or at least 2
    diff = abs(x._int - 10 ** -x._exp)
    return max(0, -(_digits(diff) - 1 + x._exp)) if diff else 0


def _ln_decimal(x, context):
    _ln_checked(x, context, 'ln')
    if x._int == 10 ** (_digits(x._int) - 1) and x.adjusted() == 0:
        return _mk(0, 0, 0)
    zeros = _ln_leading_zeros(x)

    def compute(G):
        L = _ln_fixed(x._int, x._exp, G + zeros)
        return abs(L), -(G + zeros), 10
    return _round_transcendental(1 if x < 1 else 0, compute, context)


def _log10_decimal(x, context):
    _ln_checked(x, context, 'log10')
    if x._int == 10 ** (_digits(x._int) - 1):
        # An exact power of ten: its exponent, which may still need rounding.
        rounding = context._rounding
        context._rounding = ROUND_HALF_EVEN
        try:
            return Decimal(x.adjusted())._fix(context)
        finally:
            context._rounding = rounding
    zeros = _ln_leading_zeros(x)

    def compute(G):
        H = G + zeros + 5
        L = _ln_fixed(x._int, x._exp, H)
        v = abs(L) * 10 ** H // _ln10_fixed(H)
        return v, -H, 100
    return _round_transcendental(1 if x < 1 else 0, compute, context)


# x ** y for a y that is not an integer: exp(y ln x).
def _power_decimal(x, y, context):
    if x._sign and x._int:
        context._signal(InvalidOperation, "[<class 'decimal.InvalidOperation'>]")
        raise InvalidOperation('x ** y with x negative and y not an integer')
    if not x._int:
        if y._sign:
            context._signal(DivisionByZero, "[<class 'decimal.DivisionByZero'>]")
            raise DivisionByZero('0 ** y with y negative')
        return _mk(0, 0, 0)
    a = max(0, y.adjusted() + 1)   # digits of y before the point: ln x needs as many more

    def t_fixed(G):
        L = _ln_fixed(x._int, x._exp, G + a)
        if y._exp >= 0:
            T = _tdiv(L * y._int * 10 ** y._exp, 10 ** a)
        else:
            T = _tdiv(L * y._int, 10 ** (a - y._exp))
        return -T if y._sign else T

    if abs(t_fixed(0)) > _EXP_LIMIT:
        raise InvalidOperation('power result is too large')

    def compute(G):
        coef, exp = _exp_fixed(t_fixed(G), G)
        # y ln x is within a dozen units at scale G: each unit is 10**10 of the coefficient's.
        return coef, exp, 10 ** 12
    return _round_transcendental(0, compute, context, context._rounding)


class DecimalTuple(tuple):
    __slots__ = ()

    def __new__(cls, sign, digits, exponent):
        return tuple.__new__(cls, (sign, digits, exponent))

    sign = property(lambda self: self[0])
    digits = property(lambda self: self[1])
    exponent = property(lambda self: self[2])

    def __repr__(self):
        return 'DecimalTuple(sign=%r, digits=%r, exponent=%r)' % tuple(self)


# -1, 0 or 1 as the Decimal a is below, equal to or above the Decimal b.
def _compare(a, b):
    ai = a._int
    bi = b._int
    if not ai:
        if not bi:
            return 0
        return 1 if b._sign else -1
    if not bi or a._sign != b._sign:
        return -1 if a._sign else 1
    ae = a._exp
    be = b._exp
    if ae != be:
        gap = ae - be if ae > be else be - ae
        if gap > 200:
            # Far apart: the adjusted exponents decide unless they are equal, and then the gap is
            # at most the length of the longer coefficient.
            aa = ae + _digits(ai)
            ba = be + _digits(bi)
            if aa != ba:
                c = 1 if aa > ba else -1
                return -c if a._sign else c
        if ae > be:
            ai *= _pow10(gap)
        else:
            bi *= _pow10(gap)
    c = 1 if ai > bi else (-1 if ai < bi else 0)
    return -c if a._sign else c


# self with the exponent of exp, rounded by the rule; too many digits for the context are an
# invalid operation unless exact is set.
def _quantize(self, exp, rounding, context, exact=False):
    if not isinstance(exp, Decimal):
        exp = _dec(exp)
    target = exp._exp
    # An exponent from 1 - prec to 0 is within the bounds of every context (Emin <= 0 <= Emax).
    if not exact and (target > 0 or target <= -context._prec) and (
            target > context.Emax or target < context.Emin - context._prec + 1):
        context._signal(InvalidOperation, "[<class 'decimal.InvalidOperation'>]")
        raise InvalidOperation('target exponent out of bounds in quantize')
    coef = self._int
    sexp = self._exp
    r = 0
    if not coef:
        pass
    elif target > sexp:
        drop = target - sexp
        p = _POW10[drop] if drop < 200 else 10 ** drop
        q = coef // p
        r = coef % p
        if r:
            if rounding is ROUND_HALF_EVEN:
                half = p >> 1
                if r > half or (r == half and q & 1):
                    q += 1
            elif rounding is not ROUND_DOWN and _round_up(self._sign, q, r, p, rounding):
                q += 1
        coef = q
    elif target < sexp:
        if not exact and sexp - target >= context._prec:
            coef = context._lim
        elif sexp - target > _MAX_DIGITS:
            raise InvalidOperation('quantize result is too large')
        else:
            coef *= _pow10(sexp - target)
    if not exact and coef >= context._small and coef >= context._lim:
        context._signal(InvalidOperation, "[<class 'decimal.InvalidOperation'>]")
        raise InvalidOperation('quantize result has too many digits for current context')
    if target > sexp and self._int and not exact and not context._quiet:
        _note_rounding(context, r)
    d = _new(Decimal)
    d._sign = self._sign
    d._int = coef
    d._exp = target
    return d


def _dec(value):
    if isinstance(value, Decimal):
        return value
    if isinstance(value, int):
        return Decimal(value)
    raise TypeError('conversion from %s to Decimal is not supported' % type(value).__name__)


def _convert_other(other):
    if isinstance(other, Decimal):
        return other
    if isinstance(other, int):
        return Decimal(other)
    return NotImplemented


def _check_exponent_gap(a, b):
    if abs(a._exp - b._exp) > _MAX_DIGITS:
        raise InvalidOperation('exponents too far apart for exact arithmetic')


# coef // 10**drop rounded by the rule; a coefficient far below the last kept digit rounds as a
# small nonzero remainder does.
def _format_round(sign, coef, drop, rounding):
    if coef and drop > 2 and _digits(coef) < drop:
        coef, drop = 1, 2
    return _round_coefficient(sign, coef, drop, rounding)[0]


_ALIGNS = ('<', '>', '=', '^')


# The fields of a format code: fill, align, 'z', sign, zero padding, width, ',', precision, type.
# A 'z' after the fill, alignment and sign is taken out first and the rest read without it.
def _format_spec(spec):
    # Only a fill may be outside ASCII.
    if not spec[2 if spec[1:2] in _ALIGNS else 0:].isascii():
        raise ValueError('invalid format string')
    z = False
    for step in (0, 1):
        fill, align, i = ' ', '', 0
        if spec[1:2] in _ALIGNS:
            fill, align, i = spec[0], spec[1], 2
        elif spec[:1] in _ALIGNS:
            align, i = spec[0], 1
        sign = spec[i:i + 1]
        if sign in ('+', '-', ' '):
            i += 1
        if step or spec[i:i + 1] != 'z':
            break
        z = True
        spec = spec[:i] + spec[i + 1:]
    if sign not in ('+', ' '):
        sign = ''
    zero = spec[i:i + 1] == '0'
    if zero:
        if align:
            raise ValueError('invalid format string')
        fill, align, i = '0', '=', i + 1
    j = i
    while spec[i:i + 1].isdigit():
        i += 1
    width = spec[j:i]
    comma = spec[i:i + 1] == ','
    i += comma
    prec = None
    if spec[i:i + 1] == '.':
        j = i = i + 1
        while spec[i:i + 1].isdigit():
            i += 1
        prec = spec[j:i]
    kind = spec[i:]
    if (width[:1] == '0' or prec == '' or len(kind) > 1 or kind not in 'eEfFgGnN%'
            or comma and kind in ('n', 'N')):
        raise ValueError('invalid format string')
    width = int(width or 0)
    prec = prec and int(prec)
    if max(width, prec or 0) >= 1 << 63:
        raise ValueError('invalid format string')
    if max(width, prec or 0) > MAX_PREC:
        raise ValueError('format specification exceeds internal limits of _decimal')
    return fill, align, z, sign, zero, width, comma, prec, kind
