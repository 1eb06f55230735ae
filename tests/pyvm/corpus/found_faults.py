#### complex_equality
z = 1+2j
print((1+2j) == (1+2j), 2j == 2j, complex(1, 2) == complex(1, 2), (1+2j) != (1+2j), 2j != 3j)
print(1+2j in [1+2j], [1+2j].index(1+2j), {1+2j: 'a'}[1+2j], (1, 2j) == (1, 2j))
print(2 == 2+0j, 2.5 == 2.5+0j, 2+0j == 2, 2**53 + 1 == complex(2**53 + 1), True == 1+0j, 1+1j == 1)
print(float('nan') + 0j == float('nan') + 0j, complex(0, -0.0) == 0j)
for f in [lambda: 1j < 2j, lambda: 1j <= 1, lambda: 2 > 1j, lambda: 1j >= 1.5]:
    try:
        f()
    except TypeError as e:
        print(e)
class C(complex):
    def __eq__(self, other):
        return 'custom'
print(C(1) == 1, 1 == C(1))

#### char_format_of_huge_ints
for v in (10**30, -10**30, 2**63, 2**63 - 1, -2**63, 0x110000, -1, 0x41):
    for f in (lambda: format(v, 'c'), lambda: '{:>3c}'.format(v), lambda: '%c' % v):
        try:
            print(repr(f()))
        except (OverflowError, ValueError) as e:
            print(type(e).__name__, e)
