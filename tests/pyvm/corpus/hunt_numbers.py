#### round_float_to_negative_digits
vals = [1e300, -1e300, 1.5e300, 1250.4, 1249.5, 1250.0, 1350.0, -1250.0, 15.0, 25.0, 0.5, -0.5, 5e-324, 1234.5678, 123456789.123, 1.7976931348623157e308, 2.5e15, 12345678901234567890.0, -7.0, 0.0, -0.0, 1e22, 9.5, 95.0]
for d in [-1, -2, -3, -5, -15, -300, -308]:
    print(d, [round(v, d) for v in vals])
print(round(1e300, -298), round(123.456, -1), round(-123.456, -2), round(1.7976931348623157e308, -308))

#### round_of_int_and_float_subclasses
class Celsius(float):
    def __str__(self):
        return "%.1f C" % self
class Count(int):
    pass
class Rounded(float):
    def __round__(self, ndigits=None):
        return "own round %r" % (ndigits,)
for v in [Celsius(21.345), Celsius(-2.5), Count(1250), Count(-15), Celsius(float("inf"))]:
    for args in [(), (None,), (1,), (-1,)]:
        try:
            r = round(v, *args)
            print(repr(v), args, repr(r), type(r).__name__)
        except (OverflowError, ValueError) as e:
            print(repr(v), args, type(e).__name__, e)
print(round(Rounded(1.5)), round(Rounded(1.5), 2), round(Celsius(float("nan")), 1))
class Z(complex):
    pass
try:
    round(Z(1, 2))
except TypeError as e:
    print("TypeError", e)

#### int_from_bytes_of_item_sequences
for source in ([1, 2], (255, 0), [256], (1, -1), [2 ** 70], iter([3, 4]), [1.0]):
    try:
        print(int.from_bytes(source, "big"), int.from_bytes(source, "little", signed=True))
    except (ValueError, TypeError) as e:
        print(type(e).__name__, e)
