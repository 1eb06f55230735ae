# The numeric modules: math, cmath, fractions, decimal, statistics and random. Each block from a
# "#### name" line to the next is one program, run in the machine and in the host's python3;
# standard output and status must agree. Deliberate differences (own messages, limits, the
# random generator's own sequence, ceil of large floats) are tested in numeric_modules_test.cpp.

#### math_float_functions
import math
vals = [0.5, 1.0, 2.0, 10.0, -3.25, 1e-300, 123456.789]
for f in (math.exp, math.expm1, math.log1p, math.fabs, math.atan, math.asinh, math.tanh, math.cbrt, math.exp2, math.sinh, math.cosh, math.sin, math.cos, math.tan, math.degrees, math.radians, math.erf, math.erfc):
    print(f.__name__, [round(f(v), 12) if abs(v) < 700 else 0 for v in vals])
print(math.sqrt(2), math.log(8, 2), math.log10(1000), math.log2(1024), math.pow(2, 0.5), math.hypot(3, 4, 12), math.hypot())
print(math.atan2(1, -1), math.copysign(3.0, -0.0), math.fmod(-7, 3), math.fmod(5.0, math.inf), math.acosh(2), math.atanh(0.5), math.asin(1), math.acos(-1))
print(math.gamma(5), math.gamma(0.5), math.lgamma(10), math.lgamma(-math.inf), math.isfinite(1e308), math.isinf(-math.inf), math.isnan(math.nan))
print(math.pi, math.e, math.tau, math.inf, -math.inf, math.nan)
print(math.log(math.nan), math.sqrt(math.nan), math.exp2(math.inf), math.expm1(math.inf), math.hypot(1e308, 1e308), math.pow(2.0, math.inf), math.sqrt(-0.0), math.sqrt(True))

class F:
    def __float__(self):
        return 2.25
print(math.sqrt(F()), math.floor(F()), math.isclose(F(), 2.25))

#### math_domain_and_range_errors
import math
calls = [lambda: math.sqrt(-1), lambda: math.log(0), lambda: math.log(-1, 1), lambda: math.log(8, 1), lambda: math.log10(0), lambda: math.log2(0),
         lambda: math.acos(2), lambda: math.exp(1000), lambda: math.pow(0.0, -1.0),
         lambda: math.pow(-8.0, 1 / 3), lambda: math.pow(10.0, 400.0), lambda: math.atanh(1.0), lambda: math.gamma(0.0), lambda: math.gamma(-2.0),
         lambda: math.gamma(200.0), lambda: math.fmod(math.inf, 2.0), lambda: math.cosh(1000), lambda: math.sqrt(2 ** 2000),
         lambda: math.sqrt(None), lambda: math.sqrt("a", 2), lambda: math.lgamma(-1), lambda: math.log1p(-1), lambda: math.acosh(0.5)]
for call in calls:
    try:
        print(call())
    except Exception as e:
        print(type(e).__name__)

#### math_integer_functions
import math
print(math.isqrt(10 ** 40), math.isqrt(0), math.isqrt(15), math.isqrt(16), math.isqrt(10 ** 100) == 10 ** 50, math.isqrt(2 ** 127 - 1))
print(math.comb(50, 25), math.comb(5, 7), math.comb(5, 0), math.comb(10 ** 6, 3), math.comb(10 ** 30, 2))
print(math.perm(5), math.perm(5, 2), math.perm(5, 7), math.perm(10, None), math.factorial(0), math.factorial(30), math.factorial(True))
print(math.gcd(), math.gcd(-12, 18), math.gcd(2 ** 100, 6 ** 50), math.gcd(0, 5, 10), math.lcm(), math.lcm(-4, 6), math.lcm(4, 0, 6), math.lcm(2 ** 70, 3))
print(len(str(math.factorial(1000))), math.factorial(1000) % (10 ** 9 + 7))
print(math.floor(-0.5), math.trunc(-0.5), math.ceil(-0.5), math.floor(2 ** 100), math.trunc(-(2 ** 80)), math.floor(1e20), math.floor(1e300) == int(1e300), math.floor(True),
      math.ceil(1e20), math.ceil(-1e300) == int(-1e300), math.ceil(2.5e18), math.ceil(-2.0 ** 63), math.ceil(2.0 ** 63))
print(math.ceil(2 ** 53 + 1), math.ceil(2 ** 100), math.ceil(-(3 ** 90)), math.ceil(1.5), math.ceil(-2.0), type(math.ceil(7)).__name__)
class R:
    def __floor__(self): return "floor"
    def __ceil__(self): return "ceil"
    def __trunc__(self): return "trunc"
print(math.floor(R()), math.ceil(R()), math.trunc(R()))
for call in (lambda: math.comb(-1, 2), lambda: math.comb(3, 2.0), lambda: math.factorial(-1), lambda: math.isqrt(-1), lambda: math.floor(math.nan),
             lambda: math.ceil(math.inf), lambda: math.trunc(object()), lambda: math.lcm(4, 0, "x"), lambda: math.gcd(1.0), lambda: math.perm(3, -1)):
    try:
        print(call())
    except (TypeError, ValueError, OverflowError) as e:
        print(type(e).__name__)

#### math_float_methods
import math
print(math.fsum([0.1] * 10), math.fsum([]), math.fsum([1e100, 1.0, -1e100, 1e-100, 1e50, -1.0, -1e50]))
print(math.fsum([math.inf, math.nan]), math.fsum([1, 2, 3]), math.fsum(x / 10 for x in range(1, 11)), math.fsum([2 ** 53, 1, 1]))
for call in (lambda: math.fsum([1e308, 1e308]), lambda: math.fsum([math.inf, -math.inf])):
    try:
        print(call())
    except (OverflowError, ValueError) as e:
        print(type(e).__name__)
print(math.isclose(1.0, 1.0 + 1e-10), math.isclose(0.0, 1e-10), math.isclose(0.0, 1e-10, abs_tol=1e-9), math.isclose(math.inf, math.inf), math.isclose(math.nan, math.nan), math.isclose(1, 1.1, rel_tol=0.2))
print(math.dist((0, 0), (3, 4)), math.dist([], []), math.dist((1, 2, 3), (4, 6, 15)))
print(math.frexp(8.0), math.frexp(0.0), math.frexp(5e-324), math.frexp(-3.5), math.frexp(math.inf))
print(math.modf(-3.5), math.modf(math.inf), math.modf(-math.inf), math.modf(2.0))
print(math.ldexp(1.0, -2000), math.ldexp(0.0, 10 ** 30), math.ldexp(3.0, 4), math.ldexp(1.0, -1074), math.ldexp(0.75, 1024))
print(math.nextafter(1.0, 2.0), math.nextafter(0.0, -1.0), math.nextafter(0.0, -0.0), math.nextafter(math.inf, 0.0), math.nextafter(1.0, 1.0))
print(math.erf(0.0), math.erf(-0.5) == -math.erf(0.5), math.erfc(0.0), math.erf(10.0), math.erfc(-10.0), round(math.erf(1.0), 15), round(math.erfc(2.5), 17))
print(math.remainder(5.0, 2.0), math.remainder(7.0, 2.0), math.remainder(-4.0, 2.0), math.remainder(5.0, math.inf), math.remainder(10.0, 3.0))
print(math.ulp(1.0), math.ulp(0.0), math.ulp(-1.0) == math.ulp(1.0), math.ulp(math.inf), math.ulp(1e300))
print(math.prod([]), math.prod([2, 3], start=0.5), math.prod(["ab"], start=3), math.prod(range(1, 21)), math.prod([1.5, 2]))
for call in (lambda: math.ldexp(1.0, 1024), lambda: math.ldexp(1.0, 10 ** 30), lambda: math.ldexp(1.0, 1.5), lambda: math.isclose(1, 2, rel_tol=-1), lambda: math.dist((1,), (1, 2))):
    try:
        print(call())
    except (OverflowError, ValueError, TypeError) as e:
        print(type(e).__name__)

#### cmath_functions
import cmath, math
print(cmath.sqrt(-1), cmath.sqrt(4), cmath.exp(0), cmath.phase(-1), cmath.phase(complex(-1.0, -0.0)), cmath.polar(1j), cmath.rect(2, 0))
print(cmath.log(1j), cmath.log(8, 2), cmath.log10(100), cmath.isclose(1 + 1j, 1 + 1j), cmath.isfinite(1 + 2j), cmath.isinf(complex(math.inf, 0)), cmath.isnan(complex(0, math.nan)))
print(cmath.pi, cmath.e, cmath.tau, cmath.inf, cmath.infj, cmath.nanj)
for f in (cmath.sin, cmath.cos, cmath.tan, cmath.sinh, cmath.cosh, cmath.tanh, cmath.asin, cmath.acos, cmath.atan, cmath.asinh, cmath.acosh, cmath.atanh, cmath.exp, cmath.log, cmath.sqrt):
    r = f(0.5 + 0.75j)
    print(f.__name__, round(r.real, 12), round(r.imag, 12))

#### fractions_arithmetic
from fractions import Fraction
import math
a, b = Fraction(1, 3), Fraction(1, 6)
print(a + b, a - b, a * b, a / b, a // b, a % b, divmod(Fraction(7, 2), Fraction(1, 3)), -a, abs(-a), a ** 2, a ** -2, Fraction(-2, 3) ** -3)
print(Fraction("3/7"), Fraction(" -1.25e1 "), Fraction("1_000"), Fraction(0.5), Fraction(2, 4), Fraction(-6, -4), repr(Fraction(3)), Fraction(Fraction(1, 2), Fraction(3, 4)))
print(a == Fraction(2, 6), a < 0.34, a > 0, Fraction(1, 2) == 0.5, Fraction(3) == 3, hash(Fraction(1, 2)) == hash(0.5), hash(Fraction(3)) == hash(3))
print(a + 1, 1 + a, a + 0.5, 2 / a, a * 1.5, round(Fraction(5, 2)), round(Fraction(7, 2)), round(Fraction(1, 3), 2), math.floor(Fraction(-7, 2)), math.ceil(Fraction(-7, 2)), int(Fraction(-7, 2)))
print(float(a), Fraction(3.14159).limit_denominator(100), Fraction(math.pi).limit_denominator(1000), a.numerator, a.denominator, a.as_integer_ratio())
print(sorted([Fraction(1, 2), Fraction(1, 3), 0.4, 1]), sum([Fraction(1, n) for n in range(1, 11)]), Fraction(1, 3).__format__(''))
for call in (lambda: Fraction(1, 0), lambda: Fraction("x"), lambda: Fraction(1) / 0, lambda: Fraction([1])):
    try:
        call()
    except (ZeroDivisionError, ValueError, TypeError) as e:
        print(type(e).__name__)

#### fractions_operand_table
from fractions import Fraction
class Count(int):
    pass
M = 2 ** 61 - 1
values = [Fraction(0), Fraction(-1), Fraction(7, 12), Fraction(-9, 4), Fraction(10 ** 20 + 1, 3 * 10 ** 19), Fraction(M), Fraction(1, M), Fraction(-3, 2 * M)]
operands = values + [0, 5, -3, 2 ** 70, True, 0.5, -2.25, 1.5 + 2j]
for a in values:
    print(a, hash(a), float(a), bool(a), -a, abs(a))
    for b in operands:
        row = [a + b, b + a, a - b, b - a, a * b, b * a]
        for f in (lambda: a / b, lambda: b / a):
            try:
                row.append(f())
            except ZeroDivisionError:
                row.append("ZeroDivisionError")
        if not isinstance(b, complex):
            row += [a < b, a <= b, a > b, a >= b, b < a, b > a]
        row.append(a == b)
        print(" ".join("%s:%s" % (type(x).__name__, x) for x in row))
print(Fraction(6, -4), Fraction(-6, 4), Fraction(True, 2), Fraction(Count(6), Count(4)), Fraction(Count(5)), type(Fraction(Count(5)).numerator).__name__)
print({Fraction(1, 2): "a", Fraction(2): "b"}[0.5], {Fraction(1, 2): "a", Fraction(2): "b"}[2], hash(Fraction(-1)), hash(Fraction(-1, 1)) == hash(-1))

#### decimal_arithmetic
from decimal import Decimal, getcontext, localcontext, ROUND_HALF_UP, ROUND_DOWN, ROUND_CEILING, InvalidOperation, DivisionByZero
D = Decimal
print(D("0.1") + D("0.2"), D(1) / D(3), D("1.30") + D("1.20"), D("1.1") * D("3"), D(10) - D("0.001"), D("-0"), D("1e10"), D("1E-7"), D("0.000001"))
print(D(0.1), D(2) ** 10, D(2) ** -2, D(100) / D(4), D(1) / D(8), D(7) // D(2), D(-7) // D(2), D(7) % D(-2), D(-7) % D(2), divmod(D(7), D(2)))
print(repr(D("12.50")), str(D("1.2345e3")), D("123E+5"), D("-5.0E-12"), D(12345678901234567890), D((1, (3, 1, 4), -2)), D("1.000").normalize())
print(D("1.1") == D("1.10"), D(3) < 3.5, D(3) == 3, hash(D("0.5")) == hash(0.5), hash(D(7)) == hash(7), sorted([D("2"), D("1.5"), D("-1")]), max(D(1), D("1.5")))
print(int(D("-3.7")), float(D("0.1")), round(D("2.5")), round(D("3.5")), round(D("3.14159"), 2), D("3.7").__floor__(), D("-3.2").__ceil__(), bool(D(0)))
print(D("1.005").quantize(D("0.01"), rounding=ROUND_HALF_UP), D("1.005").quantize(D("0.01")), D("7.6").to_integral_value(), D("-7.5").to_integral_value(rounding=ROUND_DOWN), D("2").sqrt(), D("16").sqrt(), D("0.25").sqrt())
print(D("1.23456").adjusted(), D("0.00123").adjusted(), D("-1.5").as_tuple(), D("1.5").as_integer_ratio(), D(-2).copy_abs(), D("3.14159").__format__(".2f"))
getcontext().prec = 6
print(D(1) / D(7), D(2).sqrt(), D("123.456789") + 0, D("999999.5") + 0, D(1) / D(3) * 3)
getcontext().rounding = ROUND_CEILING
print(D(1) / D(7), D(-1) / D(7))
getcontext().prec = 28
getcontext().rounding = "ROUND_HALF_EVEN"
with localcontext() as ctx:
    ctx.prec = 3
    print(D(2) / 3, D("1.2345") + 0)
print(D(2) / 3)
for call in (lambda: D(1) / D(0), lambda: D(0) / D(0), lambda: D("abc"), lambda: D(1) + 1.5, lambda: D(-1).sqrt()):
    try:
        print(call())
    except (InvalidOperation, DivisionByZero, TypeError) as e:
        print(type(e).__name__)
print(issubclass(DivisionByZero, ZeroDivisionError))

#### statistics_functions
import statistics
from fractions import Fraction
print(statistics.mean([1, 2, 3, 4]), statistics.mean([1, 2, 3]), statistics.mean([0.5, 0.25]), statistics.mean([Fraction(1, 2), Fraction(1, 3)]), statistics.mean(range(1, 101)))
print(statistics.median([3, 1, 2, 4]), statistics.median([3, 1, 2]), statistics.median_low([1, 2, 3, 4]), statistics.median_high([1, 2, 3, 4]), statistics.median([1.5, 2.5]))
print(statistics.stdev([1, 2, 3, 4, 5]), statistics.variance([1, 2, 3, 4]), statistics.pstdev([2, 4, 4, 4, 5, 5, 7, 9]), statistics.pvariance([1.5, 2.5]), statistics.variance([Fraction(1, 2), Fraction(3, 4), 1]))
print(statistics.stdev([1.5, 2.5, 2.5, 2.75, 3.25, 4.75]), statistics.pstdev([0.1] * 5), statistics.variance([1e10, 1e10 + 1, 1e10 + 2]), statistics.stdev([10 ** 20, 10 ** 20 + 2]))
print(statistics.mode([1, 1, 2]), statistics.mode("abracadabra"), statistics.multimode("aabbc"), statistics.multimode([]), statistics.fmean([1, 2]), statistics.fmean([1, 2], weights=[3, 1]))
print(statistics.quantiles([1, 2, 3, 4, 5, 6, 7, 8]), statistics.quantiles(range(1, 11), n=10, method='inclusive'), statistics.geometric_mean([54, 24, 36]) > 35.99, statistics.harmonic_mean([40, 60]))
print(statistics.covariance([1, 2, 3], [1, 2, 4]), statistics.correlation([1, 2, 3], [2, 4, 7]) > 0.99, statistics.linear_regression([1, 2, 3], [2, 4, 6]))
for call in (lambda: statistics.mean([]), lambda: statistics.stdev([1]), lambda: statistics.median([]), lambda: statistics.mode([])):
    try:
        call()
    except statistics.StatisticsError as e:
        print("StatisticsError", isinstance(e, ValueError))

#### random_properties
import random
random.seed(1)
a = [random.random() for _ in range(5)]
random.seed(1)
print(a == [random.random() for _ in range(5)], all(0 <= x < 1 for x in a), len(set(a)))
r1, r2 = random.Random(42), random.Random(42)
print([r1.randint(1, 6) for _ in range(20)] == [r2.randint(1, 6) for _ in range(20)])
rolls = [r1.randint(1, 6) for _ in range(600)]
print(min(rolls), max(rolls), sorted(set(rolls)))
l = list(range(20)); random.shuffle(l); print(sorted(l) == list(range(20)))
s = random.sample(range(100), 10); print(len(s), len(set(s)), all(0 <= x < 100 for x in s))
print(random.getrandbits(0), random.getrandbits(70) < 2 ** 70, len(random.randbytes(9)), 1 <= random.uniform(1, 2) <= 2, random.choice("z"))
print(all(random.randrange(0, 100, 5) % 5 == 0 for _ in range(50)), all(x in "ab" for x in random.choices("ab", weights=[1, 3], k=20)))
state = random.getstate(); v = [random.random() for _ in range(3)]; random.setstate(state); print(v == [random.random() for _ in range(3)])
for call in (lambda: random.choice([]), lambda: random.randrange(0), lambda: random.sample([1], 2), lambda: random.getrandbits(-1)):
    try:
        call()
    except (IndexError, ValueError) as e:
        print(type(e).__name__)

#### cmath_special_values
import cmath, math
inf, nan = math.inf, math.nan
vals = [0.0, -0.0, 1.0, -1.0, 0.5, -2.5, 3.0, 1e300, -1e300, 1e-300, inf, -inf, nan]
names = ["sqrt", "exp", "log", "log10", "sin", "cos", "tan", "sinh", "cosh", "tanh", "asin", "acos", "atan", "asinh", "acosh", "atanh"]
def fmt(z):
    return "(%r,%r)" % (z.real, z.imag)
for n in names:
    f = getattr(cmath, n)
    row = []
    for a in vals:
        for b in vals:
            try:
                r = f(complex(a, b))
                row.append(fmt(complex(round(r.real, 9) if math.isfinite(r.real) else r.real, round(r.imag, 9) if math.isfinite(r.imag) else r.imag)))
            except (ValueError, OverflowError) as e:
                row.append(type(e).__name__[0])
    print(n, " ".join(row))

#### statistics_in_the_type_of_the_data
import statistics
from decimal import Decimal as D, localcontext
from fractions import Fraction
data = [D("2.5"), D("3.25"), D("5.5"), D("11.25"), D("11.75")]
print(repr(statistics.stdev(data)), repr(statistics.pstdev(data)), repr(statistics.pstdev([D("4.0")])), repr(statistics.stdev([D(1), D(3)])))
with localcontext() as c:
    c.prec = 5
    print(repr(statistics.pstdev([D("-42.62"), D("22.207")])), repr(statistics.pstdev([D("-4.4"), D("-25.0"), D("10.822"), D("-40.097"), D("33.183"), D("-43.0")])))
print(statistics.harmonic_mean([96, 94, 68, 24, 28, 36, 81, 14, 57, 25, 87, 35, 94, 18, 11]), statistics.harmonic_mean([1, 2, 4], weights=[3, 1, 2]), repr(statistics.harmonic_mean([D("0.3"), D("7")])), repr(statistics.harmonic_mean([D("48.2")])), statistics.harmonic_mean([7]))
print(repr(statistics.harmonic_mean([1, Fraction(1, 3)])), repr(statistics.harmonic_mean([Fraction(1, 2), Fraction(1, 3)])), repr(statistics.harmonic_mean([2, Fraction(1, 3)], weights=[Fraction(1, 2), 1])), repr(statistics.harmonic_mean([0, 5])))
xs = [0.1, 0.25, 1 / 3, 7.7, 1e-3]
m = statistics.mean(xs)
print(statistics.variance(xs, m), statistics.pvariance(xs, m), statistics.stdev(xs, m), repr(statistics.variance(data, statistics.mean(data))))
print(statistics.median_grouped([D("1.5"), D("2.5"), D("2.5"), D("4")]), statistics.median_grouped([D(1), D(3), D(3), D(5)], 2), statistics.median_grouped([Fraction(1, 2), Fraction(3, 2)]))

#### fractions_text_forms
from fractions import Fraction
for text in ["1/3", " -2/4\n", "1_000/3", "1.5e-3", "+.5", "5.", "3.14_15", "1e1_0", "1 /3", "1/ 3", "- 1/2", "1__0", "_1", "1_", "1._5", "1e", "1e_5", "1.5/2", "/2", "1/", ".", "+", ""]:
    try:
        print(repr(text), Fraction(text))
    except ValueError as e:
        print(repr(text), "ValueError", e)
