#### number_fields
values = [0, 7, -42, 255, 2**31, -2**63, 2**63 - 1, 2**64, -2**70, True, False, 3.5, -0.0, 1e20, float('nan'), 1 / 3]
specs = ['', 'd', '05d', '+d', ' d', 'x', 'X', '#x', '#X', '#o', 'b', '#b', ',', '_', '_x', '>10', '<10', '^10',
         '=10', '*^12', '010', '+010', '#010x', '30', '>30', 'n', 'e', '.2f', '%', 'g', 's', 'z', 'zd', '.2d',
         ',x', '€^9', '€=9d', '020,', '-#20X', '=+30d']
for v in values:
    row = []
    for s in specs:
        try:
            row.append(format(v, s))
        except (ValueError, TypeError, OverflowError) as e:
            row.append(type(e).__name__ + ': ' + str(e))
    print(repr(v), row)
print(format(65, 'c'), format(0x1F600, '^5c'), format(True, 'c'))
for i in (0, 5, -5, 99999, 2**40):
    print(f'{i}:{i * 2:05d};{i:>20}|{i:#x}|{i / 7:.3f}|{i:,}|{-i:+018_d}')

#### number_field_errors
for v, spec in [(5, 'q'), (5, ',b'), (2**64, ',b'), (5, '.3d'), (5.5, 'd'), ('s', 'd')]:
    try:
        print(format(v, spec))
    except (ValueError, TypeError, OverflowError) as e:
        print(type(e).__name__, e)

#### concatenation
class Tagged(str):
    def __add__(self, other):
        return 'tagged+' + str(other)
    def __radd__(self, other):
        return str(other) + '+tagged'
a = 'x' * 10
b = a + 'y' * 5
c = b + 'é'
d = c + 'z' * 20
print(b, len(b), c, len(c), d, len(d), ('' + '') == '', 'ab' + 'cd')
print(Tagged('t') + 'u', 'u' + Tagged('t'), a + Tagged('t'))
t = ''
for i in range(40):
    t += chr(97 + i % 26)
print(t, len(t))
try:
    'a' + 1
except TypeError as e:
    print(e)

#### case_and_search
words = ['', 'a', 'Hello World', 'hELLO wORLD', "they're bill's friends", 'ǅungla', 'ΣΑΣ ΟΔΟΣ', 'straße',
         'x1y2 z3', 'a' * 40, 'Ab' * 30 + 'é', 'İstanbul', 'ﬁre', '\tTab\nLine  ', 'MiXeD_cAsE-wOrDs']
for w in words:
    print(repr((w.upper(), w.lower(), w.title(), w.capitalize(), w.swapcase())))
    for affix in ['', 'a', 'lo', 'World', 'é', ('x', 'a'), ('H',), ()]:
        print([(w.startswith(affix, *args), w.endswith(affix, *args))
               for args in [(), (1,), (1, -1), (-3,), (2, 100), (None, 3)]])
    for sub in ['', 'l', 'o W', 'é', 'Σ']:
        print(w.find(sub), w.rfind(sub), w.count(sub), w.find(sub, 2), w.count(sub, 1, -1),
              w.replace(sub, '<>'), w.replace(sub, '', 1), sub and w.partition(sub), sub and w.rpartition(sub))
    print(repr((w.strip(), w.lstrip('Hh'), w.rstrip('sd\n '), w.center(20, '*'), w.zfill(18),
                w.removeprefix('He'), w.removesuffix('ds'))))
for bad in [lambda: 'abc'.startswith(1), lambda: 'abc'.endswith(('a', 2)), lambda: 'abc'.endswith(('zz', 3.0, 'c')),
            lambda: 'a'.partition('')]:
    try:
        print(bad())
    except (TypeError, ValueError) as e:
        print(type(e).__name__)

#### appends_keep_other_references
def grab():
    global seen
    seen = t
    return 'b'
t = ''
for i in range(3000):
    t += chr(97 + i % 26)
u = t
t += chr(98)
t += grab()
print(len(u), len(seen), len(t), u[-3:], seen[-3:], t[-3:])
keep = []
t = 'x' * 3000
for i in range(100):
    t += str(len(t))
    t += chr(65 + i % 26)
    if i % 30 == 0:
        keep.append(t)
    t += hex(i) + repr(i) + format(i, '03d')
print([len(k) for k in keep], len(t), t[-20:])
def build(n):
    s = 'y' * 2500
    snapshots = []
    for i in range(n):
        s += chr(97 + i % 26) + str(i)
        if i == 5:
            snapshots.append(s)
        try:
            s += chr(-1 if i == 7 else 66)
        except ValueError:
            snapshots.append(s)
    return s, snapshots
s, snaps = build(20)
print(len(s), [len(x) for x in snaps], s[-12:], snaps[0][-6:], snaps[1][-6:])
def nested():
    w = 'z' * 2100
    def peek():
        return len(w)
    for i in range(5):
        w += chr(67) + str(peek())
    return w
print(nested()[-30:])
g = 'q' * 2050
d = {'g': g}
for i in range(3):
    g += chr(68 + i)
print(len(d['g']), len(g), g[-4:])
