#### values_in_a_loop
class I(int): pass
class S(str): pass
class F(float): pass
class Idx:
    def __index__(self): return 7
class Fl:
    def __float__(self): return 2.5
def conv(vals):
    out = []
    for v in vals:
        for f in (int, float, str, bool, repr):
            try:
                r = f(v)
                out.append(f"{f.__name__}:{type(r).__name__}:{r!r}")
            except Exception as e:
                out.append(f"{f.__name__}:{type(e).__name__}:{e}")
    return out
vals = ["42", "x", "1e3", "-0", "+7", "  -123  ", "1__0", "_1", "1_", "", " ", "nan", "-inf", "Infinity",
        "0x10", "1.5", ".5", "5.", "1e400", "-1e-400", "9223372036854775807", "9223372036854775808",
        "-9223372036854775808", "-9223372036854775809", "123456789012345678901234567890", "0" * 30 + "5",
        "\t12\n", "12345678901234", "1234567890123456", 0, -1, 2**62, 2**63, -2**63, 2**100, 0.0, -0.0, 3.9, -3.9,
        1e18, 9.3e18, -9.3e18, 1e300, 0.1 + 0.2, 1/3, True, False, None, I(5), S("17"), S(" 8 "), F(2.75),
        [], [0], (), {}, {1: 2}, "", "a" * 20]
for line in conv(vals):
    print(line)
#### int_with_a_base
for text, base in [("ff", 16), ("FF", 16), ("0xff", 16), ("0xff", 0), ("0b101", 0), ("0o17", 0),
                   ("0", 0), ("00", 0), ("z", 36), ("Z", 36), ("0b1", 16), ("1", 37), ("1", 1), ("x", 0), ("12", 2),
                   (" -0x1F ", 0), ("0x_ff", 0), ("0x", 16), ("7fffffffffffffff", 16), ("8000000000000000", 16),
                   ("-8000000000000000", 16), ("1" * 70, 2), ("zzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", 36), ("1_0", 8), (" 1_0 ", 10), ("1" * 40, 10), ("-" + "9" * 38, 10)]:
    try:
        print(text, base, int(text, base), int(text, base=base))
    except (ValueError, TypeError) as e:
        print(text, base, type(e).__name__, e)
#### strs_in_a_function
def f(strs):
    total = 0
    fs = []
    for s in strs:
        total += int(s)
        fs.append(float(s))
        fs.append(str(int(s) * 3))
    return total, fs
total, fs = f([str(i * 7919 - 5000) for i in range(300)])
print(total, len(fs), fs[:6], fs[-6:], sum(x for x in fs if isinstance(x, float)))
print([float(str(i * 0.37)) for i in range(50)])
print([int(i * 0.37) for i in range(50)], [int(-i * 1e15) for i in range(20)])
print([repr(i * 0.1) for i in range(30)], [str(i * 1e-7) for i in range(10)], [str(2.0 ** i) for i in range(0, 80, 7)])
print([chr(i) for i in range(0, 0x300, 17)], [chr(c) for c in (0x1F600, 0xE9, 0x7FF, 0x800)])
for bad in (-1, 0x110000, 2**70, 1.5, "a", True):
    try:
        print(repr(chr(bad)))
    except Exception as e:
        print(type(e).__name__, e)
print([hex(i) for i in (0, 1, -1, 255, -256, 2**63 - 1, -2**63, 2**64, -2**100)],
      [bin(i) for i in (0, 5, -5, 2**63 - 1)], [oct(i) for i in (0, 8, -8, -2**63)], hex(True), hex(Idx()) if False else 0)
print([bool(x) for x in (0, 1, 0.0, -0.0, float('nan'), "", "a", None, [], [0], (), (1,), {}, {0: 0}, set(), range(0), range(3), b"", b"\0")])
print([str(x) for x in (True, False, None, 12345678901234567, -1234567890123456, 1e16, 1e15, -0.0, float('inf'))])
#### through_map_and_keys
class S(str): pass
L = [str(i * 7919 - 5000) for i in range(500)] + [' 12 ', 'x', '9' * 25, S('5'), '1e3', '0.5']
def safe(f, v):
    try:
        return f(v)
    except ValueError as e:
        return str(e)
print(sum(map(int, L[:500])), list(map(float, L[:500]))[-3:], list(map(str, range(-5, 400)))[-3:])
print([safe(int, v) for v in L[500:]], [safe(float, v) for v in L[500:]], list(map(bool, [0, 1, '', 'a', [], [0], None, 0.0])))
print(sorted(L[:50], key=int)[:5], sorted(map(str, [3.5, 1e20, -0.0, 2.25]), key=float), list(map(str, [True, None, 1e16, 0.1])))
print(list(map(int, [3.9, -3.9, True, 2**70, 1e19])), list(map(float, [2**70, True, 7])))
#### round_to_digits
vals = [0.125, 0.375, 2.675, -2.675, 1.005, 0.5, 1.5, 2.5, -0.5, 1e300, -1e-300, 5e-324, 1.7976931348623157e308,
        123456.789, 0.1 + 0.2, 1/3, -0.0, 0.0, 1e16 + 1, 9.995, 99.995, float('inf'), float('nan')]
out = []
for v in vals:
    for d in (0, 1, 2, 3, 5, 10, 17, 20, 100, 308, 400):
        out.append(repr(round(v, d)))
print(out)
print([round(i * 0.37, 2) for i in range(200)], [round(i / 8, 2) for i in range(100)], [round(i / 1024 - 3, 5) for i in range(300)])
#### subclasses_as_arguments_and_as_the_type_called
class I(int): pass
class F(float): pass
class S(str): pass
class B(int):
    def __repr__(self): return 'B!'
for make in (lambda: I("12"), lambda: I(" -7 ", 16), lambda: I(3.9), lambda: I(True), lambda: F("2.5"), lambda: F(7),
             lambda: S(5), lambda: S(2.5), lambda: S(None), lambda: I("x"), lambda: F("y"), lambda: I(S("41")),
             lambda: int(I(5)), lambda: float(F(1.5)), lambda: str(S("q")), lambda: repr(B(4)), lambda: str(B(4)),
             lambda: int(B(4)), lambda: bool(I(0)), lambda: bool(S("")), lambda: I("1" * 30), lambda: I(2**70)):
    try:
        v = make()
        print(type(v).__name__, repr(v))
    except Exception as e:
        print(type(e).__name__, e)
#### list_and_tuple_of_iterables
class L(list): pass
class T(tuple): pass
def gen(n):
    for i in range(n):
        yield i * 2
def run(n):
    out = []
    for i in range(n):
        out.append(list((i, i + 1)))
        out.append(tuple([i, str(i)]))
        out.append(list(range(i % 5)))
        out.append(tuple(gen(i % 4)))
        out.append(list('ab' * (i % 3)))
        out.append(tuple({i: 1, -i: 2}))
        out.append(list(L([i])))
        out.append(tuple(T((i, i))))
        out.append(list())
        out.append(tuple())
    return out
r = run(300)
print(len(r), r[:12], r[-10:])
for bad in (lambda: list(5), lambda: tuple(None), lambda: list([1], [2]), lambda: tuple(x=1), lambda: list(iterable=[1])):
    try:
        print(bad())
    except Exception as e:
        print(type(e).__name__, e)
print(list(map(list, [(1, 2), 'xy'])), list(map(tuple, [[1], 'ab'])))
#### min_and_max_of_two
def run(n):
    t = 0
    out = []
    for i in range(n):
        a, b = i * 7919 % 1000 - 500, i * 104729 % 1000 - 500
        t += min(a, b) * 3 + max(a, b) + min(i, i) + max(-i, i)
        out.append((min(a, 2.5), max(b, -0.5), min(True, a), max(a, b, i), min(str(a), str(b)), max(2**70, a)))
    return t, out[:5], out[-3:]
print(run(2000))
print(min(3, 3), max(-2**63, 2**63 - 1), min(0, -0), max(1, True), min(False, 0))
for bad in (lambda: min(1, 'a'), lambda: max(1, None)):
    try:
        bad()
    except TypeError as e:
        print(e)
