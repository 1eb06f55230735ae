# Decimal arithmetic against the host's decimal: results, the flags each operation raises and the
# exceptions of trapped signals, over tables of operands at several precisions and roundings.
# The host runs every program in one process: each starts from a fresh current context and makes
# its own changes inside localcontext().

#### decimal_add_mul_div_table
from decimal import Decimal as D, Context, Inexact, Rounded, InvalidOperation, DivisionByZero
from decimal import ROUND_HALF_EVEN, ROUND_HALF_UP, ROUND_HALF_DOWN, ROUND_DOWN, ROUND_UP, ROUND_CEILING, ROUND_FLOOR, ROUND_05UP
ROUNDINGS = [ROUND_HALF_EVEN, ROUND_HALF_UP, ROUND_HALF_DOWN, ROUND_DOWN, ROUND_UP, ROUND_CEILING, ROUND_FLOOR, ROUND_05UP]
values = ["0", "-0", "0E-5", "-0E+3", "1", "-1", "0.5", "2.5", "-2.5", "12345.6789", "-0.0015", "999.95",
          "1E+20", "1.5E-12", "0.3333333333", "-7", "123456789012345678901234567890", "9.999999999"]
ints = [0, 3, -4, 10 ** 30, True]

def flags(c):
    return "".join(s.__name__[0] for s in (Inexact, Rounded) if c.flags[s])

def run(c, op, a, b):
    c.clear_flags()
    try:
        r = op(a, b)
        return "%s/%s" % (r, flags(c))
    except (InvalidOperation, DivisionByZero) as e:
        return type(e).__name__

for prec, rounding in [(28, ROUND_HALF_EVEN), (5, ROUND_HALF_UP), (3, ROUND_DOWN), (4, ROUND_FLOOR), (2, ROUND_05UP)] + [(3, r) for r in ROUNDINGS]:
    c = Context(prec=prec, rounding=rounding)
    for x in values:
        row = []
        for y in values + ints:
            a, b = D(x), (D(y) if isinstance(y, str) else y)
            row.append(run(c, c.add, a, b))
            row.append(run(c, c.subtract, a, b))
            row.append(run(c, c.multiply, a, b))
            row.append(run(c, c.divide, a, b))
        print(prec, rounding, x, " ".join(row))

#### decimal_operators_and_context
import decimal
from decimal import Decimal as D, getcontext, localcontext, Inexact, Rounded, ROUND_DOWN, ROUND_FLOOR
decimal.setcontext(decimal.Context())
c = getcontext()
pairs = [("1.1", "2.20"), ("-0", "0"), ("-0", "-0"), ("1E+5", "1"), ("0E-50", "1"), ("1E+50", "1"), ("5", "-5"), ("0.001", "1000")]
for x, y in pairs:
    a, b = D(x), D(y)
    print(a + b, a - b, b - a, a * b, -a, +a, abs(a), a + 0, 0 + a, 3 - a, a * -2, -2 * a, a / 8, 1 / (b or D(7)))
print([c.flags[s] for s in (Inexact, Rounded)])
with localcontext(prec=9, rounding=ROUND_FLOOR) as ctx:
    print(D(5) - D(5), D("-1") / 3, D(2) / 3, D(10) / 4, D(1000) / 10, D("0.00") / 7, D(12) / D("0.3"), D("1E+10") / D("1E-10"))
    print(ctx.flags[Inexact], ctx.flags[Rounded])
# pi by series at two precisions, as a long chain of mixed Decimal and int operations.
def pi_decimal():
    lasts, t, s, n, na, d, da = D(0), D(3), D(3), D(1), D(0), D(0), D(24)
    while s != lasts:
        lasts = s
        n, na = n + na, na + 8
        d, da = d + da, da + 32
        t = (t * n) / d
        s += t
    return s
with localcontext() as c:
    for prec in (9, 19, 28, 40):
        c.prec = prec
        print(prec, pi_decimal(), c.flags[Inexact])
    c.prec = 28
    c.rounding = ROUND_DOWN
    total = D(0)
    for k in range(1, 200):
        total += D(k) / 7 * D("1.0675")
    print(total, c)

#### decimal_quantize_table
import decimal
from decimal import Decimal as D, Context, Inexact, Rounded, InvalidOperation
from decimal import ROUND_HALF_EVEN, ROUND_HALF_UP, ROUND_HALF_DOWN, ROUND_DOWN, ROUND_UP, ROUND_CEILING, ROUND_FLOOR, ROUND_05UP
decimal.setcontext(decimal.Context())
values = ["0", "-0.000", "1.005", "1.015", "-1.025", "2.5", "-2.5", "3.5", "0.0051", "-0.004", "1.50", "12345.675", "9.995", "99.95", "1234567.5", "7E+3", "-0.06", "123456.789", "-99999.95", "5E-25"]
targets = ["0.01", "1", "1E+1", "0.1", "0.0001", "1E-10"]
for rounding in [ROUND_HALF_EVEN, ROUND_HALF_UP, ROUND_HALF_DOWN, ROUND_DOWN, ROUND_UP, ROUND_CEILING, ROUND_FLOOR, ROUND_05UP]:
    c = Context(prec=6, rounding=rounding)
    for x in values:
        row = []
        for t in targets:
            c.clear_flags()
            try:
                r = c.quantize(D(x), D(t))
                row.append("%s/%s%s" % (r, "I" if c.flags[Inexact] else "", "R" if c.flags[Rounded] else ""))
            except InvalidOperation:
                row.append("Invalid")
        print(rounding, x, " ".join(row))
c = Context(prec=6)
print(D("2.675").quantize(D("0.01")), D("2.675").quantize(D("0.01"), rounding=ROUND_UP), D("-2.675").quantize(D("1E+2")))
for call in (lambda: c.quantize(D("1"), D("1E-1000000")), lambda: c.quantize(D("1"), D("1E+1000000")), lambda: c.quantize(D("999999.5"), D("1"))):
    try:
        print(call())
    except InvalidOperation as e:
        print("InvalidOperation", e)
print(format(D("1.005"), ".2f"), format(D("-0.125"), ".2f"), c.flags[Inexact])

#### decimal_traps_and_text
from decimal import Decimal as D, Context, Inexact, Rounded, DefaultContext
for traps in ([Inexact], [Rounded], [Inexact, Rounded]):
    c = Context(prec=3, traps=traps)
    for call in (lambda: c.add(D("1.2345"), 0), lambda: c.multiply(D("1.11"), D("10")), lambda: c.quantize(D("1.25"), D("0.1")), lambda: c.divide(D(1), 4)):
        try:
            print(call())
        except (Inexact, Rounded) as e:
            print(type(e).__name__, e)
    print(sorted(s.__name__ for s, v in c.flags.items() if v))
texts = ["1E+5", "0E-7", "1.23E-7", "-0.000001", "-0.0000001", "123E+2", "1E-6", "12.3400", "-0", "0.00", "1234567E-3", "5E-1000", "-9.9E+999", "0E+2"]
print([str(D(t)) for t in texts])
print([repr(D(t)) for t in texts[:4]])
print([D(t).to_eng_string() for t in texts])

#### decimal_compare_and_hash
from decimal import Decimal as D
from fractions import Fraction
values = ["0", "-0", "0E+10", "1", "1.0", "1.00", "-1", "0.1", "1E+300", "1E-300", "2", "1.5", "-1E+300", "123.450", "123.45"]
ds = [D(v) for v in values]
for a in ds:
    print(a, [(a == b) + 2 * (a != b) + 4 * (a < b) + 8 * (a <= b) + 16 * (a > b) + 32 * (a >= b) for b in ds])
print([hash(d) for d in ds])
print([D(v) == int(D(v)) for v in ("5", "5.0", "5.5", "-0")], D(7) != 7, D("7.0") == 7, D("0.5") == 0.5, D("0.1") == 0.1, D("0.5") < 1, D("1.5") == Fraction(3, 2))
print(hash(D("1.5")) == hash(1.5), hash(D("100E-2")) == hash(1), len({D("1"), D("1.0"), D("1.00"), 1}), sorted(ds), max(ds), min(ds))

#### decimal_flag_and_trap_changes
import decimal
from decimal import Decimal as D, Context, Inexact, Rounded, getcontext
c = Context(prec=3)
c.traps[Inexact] = True
try:
    c.add(D("1.2345"), 0)
except Inexact as e:
    print("trap", e)
c.traps[Inexact] = False
print(c.add(D("1.2345"), 0), c.flags[Inexact], c.flags[Rounded])
c.flags[Inexact] = False
print(c.add(D("1.2345"), 0), c.flags[Inexact])
c.clear_flags()
print(c.add(D("1.2"), 0), c.flags[Inexact], c.flags[Rounded])
d = c.copy(); d.traps[Rounded] = True
try:
    d.multiply(D("1.11"), 10)
except Rounded as e:
    print("trap2", e)
print(c.multiply(D("1.11"), 10), c.flags[Rounded], d.flags[Rounded])
with decimal.localcontext() as l:
    l.prec = 2
    l.traps[Inexact] = True
    try:
        print(D(2) / 3)
    except Inexact as e:
        print("trap3", e)
print(D(2) / 3, getcontext().flags[Inexact])

#### decimal_text_forms
from decimal import Decimal as D
for c in (0, 1, 5, 10, 99, 123456, 10**20 + 7, 10**40):
    for e in range(-48, 4):
        for s in (0, 1):
            d = D((s, tuple(int(x) for x in str(c)), e))
            print(str(d), repr(d), d.to_eng_string(), format(d, ''), end=' ')
    print()
print([D(v) for v in (0, -0, 5, -5, True, False, 10**30, -10**30)], [D(True).as_tuple(), D(-3).as_tuple()], str(D(True)), D(False) + 1)
from decimal import Context
for call in (lambda: Context().add(D(1), 1.5), lambda: Context().multiply(2.5, D(1))):
    try:
        print(call())
    except TypeError as e:
        print("TypeError", e)
for call in (lambda: D(1) + 1.5, lambda: 1.5 / D(2), lambda: D(1) * "2", lambda: D(1) - None):
    try:
        print(call())
    except TypeError:
        print("TypeError")
print(Context(prec=3).add(1, 2), Context(prec=3).subtract(D("1.234"), 5), Context(prec=3).divide(2, 3), Context(prec=3).multiply(D("1.11"), -3))

#### decimal_long_coefficients
from decimal import Decimal as D, localcontext, getcontext, Inexact, Rounded
a = D("1E+5000") + 1
b = D("7" * 6000 + "." + "3" * 10)
print(a, b.adjusted(), str(b)[:40], str(b)[-40:], len(str(b)), b.as_tuple().digits[:3], repr(-b)[:20])
print(D("1" * 5000) * 3, D(10) ** 5000, D("1" * 5000) / 7, D("2" * 5000) == D("2" * 5000), D("2" * 5000) > D("2" * 4999 + "1"))
with localcontext(prec=6000) as c:
    x = D(1) / 7
    print(len(str(x)), str(x)[-10:], str(x * x)[:12], D(2).sqrt().adjusted(), x.quantize(D("1E-5000")).as_tuple().exponent)
    y = D("1" * 5999) + D("9" * 5999)
    print(str(y)[:10], str(y)[-10:], y.adjusted(), c.flags[Inexact], c.flags[Rounded])
print(int(D("3" * 5000 + ".5")) % 1000, float(D("1" * 300 + "E-290")), hash(D("1" * 5000)) == hash(int("1" * 4000) * 10 ** 1000 + int("1" * 1000)))

#### decimal_with_other_modules
from decimal import Decimal as D
from fractions import Fraction
import statistics, copy
print(Fraction.from_decimal(D("1.5")), Fraction(D("0.25")), Fraction(D("-3E+2")))
print(statistics.mean([D("1.5"), D("2.5"), D("4")]), statistics.median([D("1.5"), D("2.5")]), sum([D("0.1")] * 10), sum([D("0.1")] * 10, D(0)))
print(copy.deepcopy([D("1.10")]), sorted({D(1): "a", D("1.0"): "b", 2: "c"}.items()), max([D("1"), D("1.0")]), D("1.10") in {D("1.1")})
print(round(D("2.675"), 2), round(D("-2.5")), int(D("-0.5")), D("12.345").__round__(1), abs(D("-0")), -D("0.00"), +D("-1.50"))
print(format(D("1234.5678"), ".2f"), format(D("-0.5"), ".0f"), format(D("1.5"), "10.3f"), "%s %r" % (D("1e3"), D("-0.0")))

#### decimal_random_operands
# Pseudo-random operands, precisions and roundings through the arithmetic, quantize and comparisons,
# each result with the flags it raised.
from decimal import Decimal, Context, localcontext, Inexact, Rounded, InvalidOperation, DivisionByZero
import decimal
R = [decimal.ROUND_HALF_EVEN, decimal.ROUND_HALF_UP, decimal.ROUND_HALF_DOWN, decimal.ROUND_DOWN, decimal.ROUND_UP, decimal.ROUND_CEILING, decimal.ROUND_FLOOR, decimal.ROUND_05UP]
state = [12345]
def rnd(n):
    state[0] = (state[0] * 6364136223846793005 + 1442695040888963407) % (1 << 64)
    return (state[0] >> 33) % n
def num():
    k = [1, 2, 3, 5, 9, 12, 18, 19, 20, 25][rnd(10)]
    coef = rnd(10 ** min(k, 9)) * 10 ** max(0, k - 9) + rnd(10 ** max(0, min(k - 9, 9)))
    exp = rnd(30) - 25
    sign = "-" if rnd(4) == 0 else ""
    return "%s%dE%d" % (sign, coef, exp)
out = []
for i in range(600):
    prec = [1, 2, 3, 5, 9, 18, 19, 28][rnd(8)]
    rounding = R[rnd(8)]
    a, b = Decimal(num()), Decimal(num())
    iv = [0, 3, -4, 8, 32, 10 ** 20, True][rnd(7)]
    q = Decimal(["0.01", "1", "0.1", "1E-5", "1E+2", "1E-20"][rnd(6)])
    with localcontext(Context(prec=prec, rounding=rounding)) as c:
        row = []
        for op in (lambda: a + b, lambda: a - b, lambda: a + iv, lambda: a * b, lambda: a * iv, lambda: a / b,
                   lambda: a / iv, lambda: a.quantize(q), lambda: c.quantize(a, q), lambda: a.quantize(q, rounding=R[i % 8]),
                   lambda: (a + b) + a, lambda: a != b, lambda: a < b):
            c.clear_flags()
            try:
                r = op()
                row.append("%s%s%s" % (r, "I" if c.flags[Inexact] else "", "R" if c.flags[Rounded] else ""))
            except (InvalidOperation, DivisionByZero) as e:
                row.append(type(e).__name__)
        out.append(" ".join(row))
print("\n".join(out))

#### decimal_rounding_texts_made_at_run_time
# A rounding named by a text equal to the module's constant but made at run time rounds alike.
from decimal import Decimal as D, Context, localcontext, Inexact, Rounded
import decimal
for name in ("ROUND_DOWN", "ROUND_HALF_UP", "ROUND_HALF_EVEN", "ROUND_CEILING", "ROUND_FLOOR", "ROUND_UP",
             "ROUND_HALF_DOWN", "ROUND_05UP"):
    made = "".join(["ROUND_", name[6:]])
    with localcontext(Context(prec=3, rounding=made)) as c:
        row = [c.rounding == getattr(decimal, name), D("1.235") * 1, D("-2.345") + D("0.0001"), D(2) / D(3),
               D("-2.345").quantize(D("0.01"), rounding=made), D("12345678901234567890") * 7]
        print(name, " ".join(str(x) for x in row), c.flags[Inexact], c.flags[Rounded])

#### decimal_full_coefficient_and_short_operand
# A coefficient of exactly prec digits against a short operand, near a machine word's length:
# sums with an addend at a lower exponent (carries, borrows, halves), products and quotients by
# short numbers, exact and not, under every rounding, each with the flags it raised.
from decimal import Decimal as D, Context, localcontext, Inexact, Rounded
import decimal
R = [decimal.ROUND_HALF_EVEN, decimal.ROUND_HALF_UP, decimal.ROUND_HALF_DOWN, decimal.ROUND_DOWN, decimal.ROUND_UP, decimal.ROUND_CEILING, decimal.ROUND_FLOOR, decimal.ROUND_05UP]
fulls = ["9" * 19, "1" + "0" * 18, "9223372036854775808", "4999999999999999995", "1234567890123456789"]
shorts = ["1", "5", "-5", "9", "361", "-9999", "25E-2", "-4999E-4", "2147483647"]
for prec in (9, 12, 18, 19, 20):
    for rounding in R:
        with localcontext(Context(prec=prec, rounding=rounding)) as c:
            row = []
            for f in fulls:
                x = D(f[:prec] + "E-" + str(prec))
                for s in shorts:
                    y = D(s) * D("1E-" + str(prec + 3))
                    for op in (lambda: x + y, lambda: y + x, lambda: x - y, lambda: -x + y, lambda: x * D(s), lambda: x * int(D(s)),
                               lambda: D(s) * x, lambda: x / D(s), lambda: -x / int(D(s)) if int(D(s)) else x / 3, lambda: x / 8):
                        c.clear_flags()
                        r = op()
                        row.append("%s%s%s" % (r, "I" if c.flags[Inexact] else "", "R" if c.flags[Rounded] else ""))
            print(prec, rounding, " ".join(row))

#### decimal_zero_signs_square_roots_and_divmod_by_zero
# Unary signs of zeros follow the rounding (ROUND_FLOOR keeps or flips them), square roots round
# half to even whatever the context's rounding, and divmod by zero raises what is trapped.
from decimal import Decimal as D, Context, localcontext, Inexact, Rounded, InvalidOperation, DivisionByZero
import decimal
R = [decimal.ROUND_HALF_EVEN, decimal.ROUND_HALF_UP, decimal.ROUND_DOWN, decimal.ROUND_UP, decimal.ROUND_CEILING, decimal.ROUND_FLOOR, decimal.ROUND_05UP]
for rounding in R:
    with localcontext(Context(prec=6, rounding=rounding)) as c:
        zeros = [D("0"), D("-0"), D("0E-3"), D("-0E+2")]
        print(rounding, [(-z, +z, abs(z), c.plus(z)) for z in zeros])
        print([str(D(v).sqrt()) for v in ("2", "0.0002", "123456789", "15241578750190521", "1E-7", "0.25")], c.flags[Inexact], c.flags[Rounded])
for traps in ([InvalidOperation, DivisionByZero], [DivisionByZero], [InvalidOperation]):
    c = Context(traps=traps)
    for a in ("5", "-1.5") + (("0",) if InvalidOperation in traps else ()):
        c.clear_flags()
        with localcontext(c) as l:
            try:
                print(divmod(D(a), D(0)))
            except (InvalidOperation, DivisionByZero) as e:
                print(type(e).__name__, e, sorted(s.__name__ for s, v in l.flags.items() if v))

#### decimal_floor_division_leaves_the_remainder_unrounded
# a // b makes the integer quotient only: a remainder longer than the precision is not rounded,
# so no Rounded or Inexact flag appears, while divmod and % round it and flag it.
from decimal import Decimal as D, Context, localcontext
for a, b, prec in (("1234567", "10000", 3), ("-98765.4321", "7", 5), ("7.123456789", "-2", 2), ("5", "3", 1)):
    for op in (lambda: D(a) // D(b), lambda: D(a) % D(b), lambda: divmod(D(a), D(b))):
        with localcontext(Context(prec=prec)) as c:
            try:
                r = op()
            except Exception as e:
                r = type(e).__name__
            print(r, sorted(s.__name__ for s, v in c.flags.items() if v))

#### decimal_rounding_after_flag_and_rounding_changes
# One context reused while its rounding, flags and traps change between operations: once Rounded
# and Inexact are both set nothing more is recorded, and the next change must be seen at once.
import decimal as M
M.setcontext(M.Context())
s = 12345
def nxt(n):
    global s
    s = (s * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
    return (s >> 20) % n
R = ['ROUND_HALF_EVEN', 'ROUND_HALF_UP', 'ROUND_DOWN', 'ROUND_FLOOR', 'ROUND_05UP']
for prec in (9, 19, 28):
    c = M.getcontext(); c.prec = prec
    b = M.Context(prec=prec, rounding=M.ROUND_HALF_EVEN)
    acc = M.Decimal(3); t = M.Decimal('3.14159265358979323846264338327950288')
    for i in range(250):
        k = nxt(12)
        try:
            if k == 0: c.rounding = getattr(M, R[nxt(5)])
            elif k == 1: c.clear_flags()
            elif k == 2: c.traps[M.Inexact] = nxt(7) == 0
            elif k == 3: c.flags[M.Rounded] = False
            elif k == 4: t = (t * (nxt(5000) + 1)) / (nxt(3000) + 7)
            elif k == 5: acc += t
            elif k == 6: acc = b.quantize(acc * (nxt(900) + 1), M.Decimal('0.01'))
            elif k == 7: acc = acc.quantize(M.Decimal('0.001'))
            elif k == 8: c.traps[M.Inexact] = False
            elif k == 9: b.rounding = getattr(M, R[nxt(5)])
            elif k == 10: b.clear_flags()
            else: acc = acc + M.Decimal((0, (1, 2, 3, nxt(10)), -nxt(30)))
        except M.DecimalException as e:
            print('EXC', type(e).__name__)
        print(acc, t, sorted(x.__name__ for x, v in c.flags.items() if v), sorted(x.__name__ for x, v in b.flags.items() if v))
    c.traps[M.Inexact] = False; c.clear_flags(); c.rounding = M.ROUND_HALF_EVEN

#### decimal_format_codes
# format() over every field of a format code: types, precision as places or significant digits,
# the context's rounding and capitals, 'z', signs, fills and alignments, zero padding with
# grouping, and the texts of the codes that are refused. Formatting records no flags and raises no traps.
import decimal as M
from decimal import Decimal as D
M.setcontext(M.Context())
values = ["0", "-0", "0.000", "-0E+5", "0E-9", "1.2300", "-1E+3", "123456", "9.995", "-0.00049",
          "0.0000001234", "1234567.891", "9.5E+5", "-2.5", "123456789012345678901234567890.5E-3"]
specs = ["", "e", "E", "f", "F", "g", "G", "n", "N", "%", ".0", ".3", ".0e", ".2e", ".10e", ".0f", ".2f",
         ".1g", ".3G", ".1%", ".20", "z.1f", "z.1F", "ze", "+", " ", "z+.2", "-12.3g", "*^13,.2f",
         "é<12", "=+14,", "015,.1f", "016,", "+013,e", "010n", "0=12,", "x>9.2%", "z=9", "^z^9"]
for rounding, capitals in [(M.ROUND_HALF_EVEN, 1), (M.ROUND_UP, 0), (M.ROUND_FLOOR, 1), (M.ROUND_05UP, 1)]:
    c = M.getcontext(); c.rounding = rounding; c.capitals = capitals
    c.traps[M.Inexact] = True; c.clear_flags()
    for v in values:
        print(rounding, capitals, v, '|'.join(format(D(v), s) for s in specs))
    print(sorted(s.__name__ for s, on in c.flags.items() if on))
M.setcontext(M.Context())
for s in ["#", "#.1f", "_", ",_", ",n", "00", "*<013", "<0", "zz", "z+z", "+z+", "10z", "5.f", ".f",
          "x", "d", "f ", "zé<5", ".9223372036854775808", ".1000000000000000000", "1000000000000000000"]:
    try:
        print(repr(s), D("-1.5").__format__(s))
    except ValueError as e:
        print(repr(s), type(e).__name__, e)
x = D("-1234.5")
print(f"{x:,.1f}|{x:>+12.3e}|{x!s:>10}|{D('0.5'):.0%}", "{:_^14.2f}|{:.0f}".format(D("2.5"), D("3.5")))
try:
    x.__format__(5)
except TypeError as e:
    print(type(e).__name__, e)

#### decimal_exp_ln_log10_and_fractional_powers
# Correctly rounded at the context's precision: exp, ln and log10 round half-even whatever the
# context's rounding, powers with a fractional exponent by the context's rounding.
from decimal import Decimal as D, Context, localcontext, Inexact, InvalidOperation, DivisionByZero
import decimal
print(D(7).exp(), D(10).ln(), D(1000).log10(), D("2.5").exp(), D(2) ** D("0.5"), D(4) ** D("0.5"), D(8) ** D("1.5"))
print(D(0).exp(), D(1).ln(), D("1.00").ln(), D("1.00").log10(), D("0.01").log10(), D("1E+2").log10(), D(1) ** D("0.5"), D(0) ** D("0.5"))
print(D("1E-30").exp(), D("1.000000000000000000000000000001").ln(), D("0.999999999999").ln(), D("1E-100").ln(), D(2) ** D("-0.5"))
for f in (lambda: D(-1).ln(), lambda: D(-2).log10(), lambda: D(-1) ** D("0.5"), lambda: D("-0.5") ** D("-1.5")):
    try:
        print(f())
    except InvalidOperation as e:
        print(type(e).__name__)
with localcontext(Context(prec=5)) as c:
    print(D("1.00000000012345").ln(), D("0.99999999987655").log10(), c.flags[Inexact], c.flags[decimal.Rounded])
    c.clear_flags(); c.traps[Inexact] = True
    print(D(1000).log10(), D("1.0000").ln(), D(0).exp(), c.flags[Inexact])
    try:
        D(2).ln()
    except Inexact:
        print("Inexact")
state = [2024]
def rnd(n):
    state[0] = (state[0] * 6364136223846793005 + 1442695040888963407) % (1 << 64)
    return (state[0] >> 33) % n
R = [decimal.ROUND_HALF_EVEN, decimal.ROUND_DOWN, decimal.ROUND_UP, decimal.ROUND_CEILING, decimal.ROUND_FLOOR, decimal.ROUND_HALF_UP]
for i in range(120):
    x = D("%dE%d" % (rnd(10 ** 8) + 1, rnd(16) - 12))
    y = D("%dE%d" % (rnd(20001) - 10000, -(rnd(4) + 1)))
    with localcontext(Context(prec=[5, 16, 28, 40][rnd(4)], rounding=R[rnd(6)])) as c:
        row = [str(x.ln()), str(x.log10()), str(x.exp()) if x < 1000 else "-"]
        c.clear_flags()
        row.append(str(x ** y) if y != y.to_integral_value() else "-")
        print(x, y, c.prec, c.rounding, " ".join(row), c.flags[Inexact])

#### decimal_max_min_order_equal_values_and_round
import decimal
from decimal import Decimal as D, localcontext
pairs = [("5", "5.0"), ("5.00", "5"), ("-5", "-5.0"), ("0", "-0"), ("-0", "0"), ("0E+2", "0.0"), ("-0E+2", "-0.0"), ("1", "2"), ("-7.50", "-7.5")]
for a, b in pairs:
    print(a, b, D(a).max(D(b)), D(a).min(D(b)), D(b).max(D(a)), D(b).min(D(a)))
with localcontext() as c:
    c.prec = 5
    print(D("123456789").max(D(1)), D("-123456789").min(D(1)), D("1.234567").max(D("1.234567")), D(2).max(5), D(3).min(-1))
    c.prec = 1
    print(D("1E+25").log10(), D("1E-35").log10(), D(1000).log10(), D(1).log10())
