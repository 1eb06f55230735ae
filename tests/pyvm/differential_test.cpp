// Small programs run in the machine and in the host's python3: standard output and status must
// agree, apart from the differences noted in the table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host_python.h"
#include "program_fixture.h"

namespace tw::py {
namespace {

// Turns a table of Python sources into one parameterized test per row. Each row carries a name, a
// program and two optional pointers that change how it is judged. The test body takes a row,
// leaves early if there is no host python3 or the row is marked pending, then runs the program on
// both sides and compares the two results. The host supplies the expected output unless the row
// brings its own, while the expected exit status comes from the host in either case. Rows share no
// state, so they may run in any order or alone.
struct Program {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // ASCII letters, digits and underscores. GoogleTest checks this while registering the tests
    // and aborts the whole binary on a duplicate or a bad character, which stops the other rows
    // from running too.
    const char* name;
    // Both sides get this same text. In ordinary literals C++ decodes the escapes first: `\n` is a
    // line break between statements, while `\\n`, as in `end='!\\n'`, reaches Python as backslash
    // and n inside its own string. Raw `R"PY(` literals pass backslashes through unchanged and
    // must start their code right after the parenthesis. What a program prints has to be the same
    // in every run: string hashes vary between python3 processes, so rows print `hash('abc') ==
    // hash('ab' + 'c')`, not the hash itself.
    const char* source;
    // Set where the machine deliberately differs from CPython: its own expected output.
    const char* deliberate = nullptr;
    // Set while the engine still lacks what the program needs: the test is skipped with this reason.
    const char* pending = nullptr;
};

// Fields are filled by position: a third string is `deliberate`, and a row that needs only
// `pending` must give nullptr third. Adjacent literals join into one string, so the comma after a
// program's last piece is what keeps the expected output from becoming part of the source. In
// `repr_depth`, `[]` wrapped 255 times makes 256 nested lists, whose text is 256 opening and 256
// closing brackets, hence the `512`; one more wrap makes 257 levels and gives the `deep` line.
// When the nesting limit changes, that row and `repr_recursion_paths` must change with it.
const Program kPrograms[] = {
    {"loop_int_operators_and_branches", R"PY(def ops():
    out = []
    m = -2**63
    for a in (7, -7, 2**62, m, 0):
        for b in (2, -2, 3, -1):
            out.append((a + b, a - b, a * b, a // b, a % b, a & b, a | b, a ^ b))
    for b in (0, 0.0):
        try:
            out.append(1 // b)
        except ZeroDivisionError:
            out.append('zde')
    return out, m // -1, m % -1, m * -1, 2**62 + 2**62, 1.5 // 1, 3 % 1.5, True + True
def branches(xs):
    r = []
    for x in xs:
        if x is None:
            r.append('none')
            continue
        if x < 3:
            r.append('lt')
        if x == 3:
            r.append('eq')
        if x is not True:
            r.append('nt')
        if str(x) < 'T':
            r.append('s')
    return r
def unbound(k):
    if k:
        v = 1
    return v
print(ops())
print(branches([1, 3, 5, 2.5, 3.0, True]), branches([None]))
try:
    unbound(0)
except UnboundLocalError as e:
    print(e)
print(unbound(1))
class L(list):
    pass
print([(isinstance(v, int), isinstance(v, list), isinstance(v, dict), isinstance(v, object),
        isinstance(v, (str, tuple))) for v in [True, 'a', 'a' * 40, 2.0, 2**80, L(), {1: 2}, (1,), None]])
)PY"},
    {"print_sep_end", "print(1, 2, sep='-', end='!\\n')\nprint()\nprint('a', 'b', sep=None, end=None)\n"},
    {"float_text", "print(0.1 + 0.2, 1e16, 1e15, 0.0001, 0.00001, -0.0, 2.5, 1e100, 1.5e-7)\n"},
    {"repr_cycle", "a = [1]\na.append(a)\nprint(a)\nprint(repr(\"it's\"), repr('x\"y'), repr('\\x0b'))\n"},
    {"repr_depth",
     "x = []\nfor i in range(255):\n    x = [x]\nprint(len(repr(x)))\nx = [x]\ntry:\n    repr(x)\n"
     "except RecursionError as e:\n    print('deep', e)\n",
     // Representations stop at 256 nested containers (CPython's limit is its recursion limit).
     "512\ndeep maximum recursion depth exceeded while getting the repr of an object\n"},
    {"property_beats_instance",
     "class C:\n    @property\n    def x(self):\n        return 'prop'\nc = C()\nc.__dict__['x'] = 5\nprint(c.x)\n"
     "class D:\n    pass\nd = D()\nv = vars(d)\nv['b'] = 2\nd.__dict__['c'] = 3\nprint(d.b, d.c, sorted(v))\n"},
    {"instance_beats_class_attr", "class C:\n    x = 1\nc = C()\nc.x = 2\nprint(c.x, C.x)\n"},
    {"getattr_fallback",
     "class C:\n    def __getattr__(self, name):\n        return name.upper()\nc = C()\nc.y = 1\nprint(c.y, c.abc)\n"},
    {"many_attributes",
     "class C:\n    pass\nc = C()\nfor i in range(40):\n    setattr(c, 'a' + str(i), i)\nprint(c.a0, c.a32, c.a39)\n"
     "del c.a5\ntry:\n    c.a5\nexcept AttributeError as e:\n    print(e)\nprint(c.a6)\n"},
    {"methods_bind",
     "class C:\n    def f(self):\n        return 'f'\n    @classmethod\n    def g(cls):\n        return cls.__name__\n"
     "    @staticmethod\n    def h():\n        return 'h'\nc = C()\nprint(c.f(), C.g(), c.g(), C.h(), c.h())\n"
     "print(c.f.__self__ is c, c.f.__func__ is C.f)\n"},
    {"setter_missing",
     "class C:\n    @property\n    def x(self):\n        return 1\ntry:\n    C().x = 2\nexcept AttributeError as e:\n    print(e)\n"},
    {"exit_status", "print('before')\nexit(3)\nprint('after')\n"},
    {"exit_text", "exit('fatal error')\n"},
    {"eval_exec", "print(eval('  1+1'))\nx = 5\nexec('y = x * 2')\nprint(y)\n"},
    {"compare_errors",
     "try:\n    1 < 'a'\nexcept TypeError as e:\n    print(e)\nprint([1, 2] < [1, 3], (1, 2) == (1, 2), 1 == 1.0)\n"},
    {"operand_errors",
     "for f in (lambda: None - None, lambda: [] - []):\n    try:\n        f()\n"
     "    except TypeError as e:\n        print(e)\n"},
    {"dunder_slots",
     "class V:\n    def __init__(self, n):\n        self.n = n\n    def __len__(self):\n        return self.n\n"
     "    def __repr__(self):\n        return 'V(' + str(self.n) + ')'\n    def __eq__(self, o):\n        return self.n == o.n\n"
     "print(len(V(3)), V(2), [V(1)], V(1) == V(1), V(1) != V(2))\n"},
    {"string_methods",
     "print('a,b'.split(','), '{:>5}|'.format('a'), '%05d' % -42, '\u00df'.upper(), b'\\xff'.decode('utf-8', 'replace'))\n"
     "print('x'.join([str(i) for i in range(3)]), '  a b  '.split(), 'abcabc'.rfind('c'), 'ab'.startswith(('x', 'a')))\n"
     "print('a=b'.partition('='), '42'.zfill(5), 'a\\tb'.expandtabs(4), 'caf\u00e9'.encode('latin-1'), b'ab'.hex())\n"
     "print(len(b'xyz'), b'ab' + b'c', b'a' * 3)\n"
     "print(hash('abc') == hash('ab' + 'c'), hash(b'abc') == hash(b'ab' + b'c'), hash(None) == hash(None))\n"
     "print('%s-%r' % ('a', 'b'), '%(k)s|%(j)03d' % {'k': 'v', 'j': 7}, str.format('{}', 1))\n"},
    {"number_methods",
     "print(format(1234.5678, ',.2f'), (-7)//2, 0.1+0.2, 1e16, (255).to_bytes(2, 'big'))\n"
     "print((10).bit_length(), (2.5).is_integer(), (1.5).as_integer_ratio(), int.from_bytes(b'\\x01\\x00', 'big'))\n"
     "print((1+2j).conjugate(), 2 * (1+2j), 1.5 - 1j, (1+2j)*(3-4j), (3.75).hex(), (7).conjugate(), True & True, True ^ True, True | False, True & 1)\n"},
    // Exceptions caught in the function that raised them or called what raised them: clause
    // matching by class and base, the clause name unbound at the clause's end (also where the
    // handler deleted it), a class raised without arguments, errors of native operations, a
    // re-raise caught again in the same frame, a raise from a handler, and a loop of each.
    {"exceptions_caught_in_their_frame", R"PY(class MyErr(ValueError):
    pass
class Other(Exception):
    pass
def matches():
    out = []
    for exc in (KeyError('k'), IndexError(3), MyErr('m'), Other('o'), ZeroDivisionError(), StopIteration(5),
                OSError(2, 'no', 'f'), KeyError, TypeError):
        try:
            raise exc
        except LookupError as e:
            out.append(('lookup', type(e).__name__, e.args))
        except ValueError as e:
            out.append(('value', type(e).__name__, str(e)))
        except (ArithmeticError, StopIteration) as e:
            out.append(('arith or stop', repr(e)))
        except OSError as e:
            out.append(('os', type(e).__name__, e.args, e.errno, e.filename))
        except Exception as e:
            out.append(('other', type(e).__name__, e.args, str(e)))
    try:
        e
    except NameError:
        out.append('unbound')
    try:
        raise KeyError(1)
    except KeyError as k:
        del k
    return out
def natives():
    out = []
    for f in (lambda: int('x'), lambda: {}[5], lambda: [][1], lambda: object().nope, lambda: 1 / 0,
              lambda: next(iter(()))):
        try:
            f()
        except Exception as e:
            out.append((type(e).__name__, str(e)))
    return out
class It:
    def __init__(self):
        self.i = 0
    def __next__(self):
        if self.i == 2:
            raise StopIteration
        self.i += 1
        return self.i
def again():
    out = []
    try:
        try:
            raise ValueError('r')
        except ValueError:
            raise
    except ValueError as e:
        out.append(e.args)
    try:
        try:
            {}['x']
        except KeyError as e:
            raise ValueError('y') from e
    except ValueError as v:
        out.append((repr(v.__cause__), v.__suppress_context__, repr(v.__context__)))
    it, n = It(), 0
    while True:
        try:
            n += next(it)
        except StopIteration:
            break
    out.append(n)
    return out
def loop(n):
    t = 0
    for i in range(n):
        try:
            if i % 3 == 0:
                raise MyErr(i)
            if i % 3 == 1:
                raise KeyError
            {}[i]
        except KeyError as k:
            t += 10 + len(k.args)
        except ValueError as v:
            t += 100 + v.args[0]
    return t
def args_reads():
    out = []
    for e in (OSError(2, 'no', 'f'), OSError(1, 2, 3, 4, 5, 6), ValueError(1, 2), KeyError(), MyErr('m', 1)):
        out.append(e.args)
    e = ValueError(1)
    e.note = 'n'
    out.append(e.args)
    e.args = ('z',)
    out.append((e.args, str(e)))
    try:
        raise StopIteration(7)
    except StopIteration as s:
        out.append((s.args, s.value))
    return out
print(matches())
print(natives())
print(again())
print(loop(3000))
print(args_reads())
)PY"},
    // Keys missing from plain dicts (ints, strs, floats, None and bools, and keys that hash by a
    // call) and from dict subclasses with and without __missing__, caught where they were read.
    {"dict_missing_keys_caught", R"PY(class D(dict):
    def __missing__(self, k):
        return ('missing', k)
class E(dict):
    pass
def probe():
    out = []
    d = {1: 'a', 'x': 'b', 2.5: 'c', None: 'n', True: 't'}
    for k in (1, 2, 'x', 'y', 2.5, 3.5, None, False, True, 0, (1, 2), 'a-much-longer-string-key-than-inline'):
        try:
            out.append(d[k])
        except KeyError as e:
            out.append(('KeyError', e.args, str(e)))
    out.append(D()[5])
    try:
        E()[5]
    except KeyError as e:
        out.append(('E', e.args))
    n = 0
    for i in range(3000):
        try:
            n += d[i % 5]
        except KeyError:
            n += 1
        except TypeError:
            n += 2
    out.append(n)
    return out
print(probe())
)PY"},
    {"percent_mapping_missing", "try:\n    '%(x)s' % {}\nexcept KeyError as e:\n    print('missing', e)\n"},
    {"print_builtin", "print(1, 2, sep='-', end='!\\n')\nprint(eval('  1+1'))\nexit(3)\n"},
    {"repr_recursion_paths",
     "x = []\nfor i in range(300):\n    x = [x]\n"
     "for f in (lambda: print(x), lambda: str(x), lambda: f'{x!r}', lambda: '%s' % (x,), lambda: '{}'.format(x)):\n"
     "    try:\n        f()\n    except RecursionError as e:\n        print('deep')\n"
     "class C:\n    def __repr__(self):\n        return repr(self)\n"
     "try:\n    repr(C())\nexcept RecursionError as e:\n    print('self')\nd = {}\nd['a'] = d\nprint(d, repr(d))\n",
     // 300 nested lists pass CPython's recursion limit but not the 256 levels of representations.
     "deep\ndeep\ndeep\ndeep\ndeep\nself\n{'a': {...}} {'a': {...}}\n"},
    {"join_translate_format_map",
     "print('-'.join('abc'), repr(''.join([])), ', '.join(x for x in ['a', 'b']), b'-'.join([b'a', bytearray(b'b')]))\n"
     "print(bytearray(b',').join([b'x', b'y']), b''.join(iter([])), 'x'.join(str(i) for i in range(3)))\n"
     "try:\n    b''.join([b'a', 'x'])\nexcept TypeError as e:\n    print(e)\n"
     "print('abc'.translate({97: None, 98: 'XY', 99: 100}), 'ab'.translate(['x']), 'ab'.translate(('p', None)))\n"
     "for t in ({97: 1.5}, 5, {97: -1}):\n    try:\n        'a'.translate(t)\n"
     "    except (TypeError, ValueError) as e:\n        print(type(e).__name__, e)\n"
     "print('{x}-{y!r}|{x:>3}'.format_map({'x': 1, 'y': 'z'}))\n"
     "try:\n    '{z}'.format_map({})\nexcept KeyError as e:\n    print('missing', e)\n"},
    {"bytes_constructors",
     "print(bytes(), bytearray(), bytes(3), bytearray(2), bytes(b'ab'), bytearray(b'ab'), bytes(bytearray(b'x')))\n"
     "print(bytes([1, 2]), bytearray((65, 66)), bytes(range(3)), bytes(x for x in [104, 105]), bytearray(iter([65])))\n"
     "print(bytes('\u00e9', 'utf-8'), bytearray('\u00e9', 'utf8'), bytes(True), bytes({7}))\n"
     "class B:\n    def __bytes__(self):\n        return b'custom'\nprint(bytes(B()))\n"
     "for f in (lambda: bytes([256]), lambda: bytes(['a']), lambda: bytearray(-1), lambda: bytes([-1])):\n"
     "    try:\n        f()\n    except (TypeError, ValueError) as e:\n        print(type(e).__name__, e)\n"
     "b = bytearray(b'ab')\nb.extend(x for x in b'cd')\nb.extend(range(101, 103))\nprint(b, bytearray(x for x in b'q'))\n"},
    {"percent_conversions",
     "class I:\n    def __index__(self):\n        return 7\nclass F:\n    def __float__(self):\n        return 2.5\n"
     "print('%d|%i|%f|%.1f|%e|%5.2f' % (I(), 3.9, F(), I(), True, F()))\n"
     "print('%(a)s %(b)d' % {'a': 1, 'b': I()})\n"
     "for f in (lambda: '%(a)s' % ('x',), lambda: '%(a)s' % 'x', lambda: '%d' % 'x', lambda: '%x' % 3.0,\n"
     "          lambda: '%f' % 'x'):\n"
     "    try:\n        f()\n    except TypeError as e:\n        print(e)\n"},
    {"slot_wrappers",
     "print(str.__add__('a', 'b'), str.__mul__('ab', 2), str.__rmul__('ab', 2), str.__lt__('a', 'b'), str.__eq__('a', 1))\n"
     "print(str.__ge__('b', 'a'), str.__ne__('a', 'a'), str.__le__('\u00e9', 'z'), str.__gt__('\u00e9', 'z'))\n"
     "print(int.__lt__(1, 2), int.__add__(1, 2), float.__mul__(2.0, 3), int.__eq__(1, 'a'), bytes.__add__(b'a', b'b'))\n"
     "print(str.__mul__('ab', -3) == '', str.__rmul__('x', True), [c for c in b'hi'], list(bytearray(b'\\x00\\xff')))\n"},
    {"bytes_subscripts_and_aliases",
     "b = b'abc'\na = bytearray(b'xyz')\nprint(b[1], b[-1], a[0], b[1:], a[::-1], b[::2], type(a[1:]).__name__)\n"
     "for f in (lambda: b[5], lambda: a[5], lambda: b[-4]):\n"
     "    try:\n        f()\n    except (IndexError, TypeError) as e:\n        print(type(e).__name__, e)\n"
     "print(slice(1, 2) == slice(1, 2), slice(1, 2) != slice(1, 3), slice((1, 2)) == slice((1, 2)), slice(1.0) == slice(1))\n"
     "print(slice(1) == (None, 1, None), list[int] == list[int], dict[str, int] == dict[str, int], list[int] == list[str])\n"
     "print(range(0) == range(2, 2), range(1, 5, 2) == range(1, 4, 2), range(3) != range(4), list[list[int]] == list[list[int]])\n"},
    {"deliberate_text_messages",
     "class F:\n    def __float__(self):\n        return 2.5\n"
     "for f in (lambda: ','.join(['a', 1]), lambda: '%d' % F(), lambda: 'a'.translate({97: 0xD800}),\n"
     "          lambda: '{}'.format_map({})):\n"
     "    try:\n        print(f())\n    except (TypeError, ValueError) as e:\n        print(type(e).__name__, e)\n",
     // A join item names only its type; %d truncates any real number; str values hold no
     // surrogates; format_map has no positional values to index.
     "TypeError expected a string, got int\n2\nValueError character mapping must be in range(0x110000)\n"
     "ValueError replacement index out of range\n"},
    {"number_operators_general_path",
     "print(2**70 + 1, 2**70 - 2**71, (2**64) * 3, 2**100 // 7, -(2**100) % 7, 2**10000 % 7, 7 // 2.0, 7.5 % 2, -7 // 2)\n"
     "print(divmod(7.5, 2), divmod(-7, 2), 2 ** -1, 10**400 / 10**399, (-8) ** (1/3), 3 << 70, -(2**70) >> 3, True + True)\n"
     "print(-(2**70), ~(2**70), +True, -True, ~True, True & 1, True | False, 2**53 + 1 == float(2**53), 2**53 == float(2**53))\n"
     "print(10**20 < 1e20 + 1, float('nan') == float('nan'), float('nan') != 1, 1 < 1.5, 2**64 > 1.8e19, (-1) ** 0.5)\n"
     "print(float('1e309'), float('-1e309'), float('1e-400'), float(' 2.5e-320 '), int(' -0x1F ', 0), (2**60 + 1) / 3)\n"
     "for f in (lambda: 1 // 0, lambda: 1.0 / 0, lambda: 2**70 % 0, lambda: 0 ** -1, lambda: 1 >> -1, lambda: 10**400 / 0.5):\n"
     "    try:\n        f()\n    except (ZeroDivisionError, ValueError, OverflowError) as e:\n        print(type(e).__name__)\n"},
    {"int_bytes_corners",
     "class I:\n    def __index__(self):\n        return 3\nclass T:\n    def __bool__(self):\n        return True\n"
     "print((1).to_bytes(I(), 'big'), (-1).to_bytes(2, 'big', signed=T()), (255).to_bytes(True, 'little'), (1).to_bytes())\n"
     "print(int.from_bytes(bytearray(b'\\x01\\x00'), 'big'), int.from_bytes([1, 0], 'big'), int.from_bytes(iter([1, 0]), 'little'))\n"
     "print(int.from_bytes(b'\\xff', 'big', signed=[1]), int.from_bytes(b'', 'big'), int.from_bytes(x for x in b'\\x02'))\n"
     "for f in (lambda: (1).to_bytes(-1, 'big'), lambda: (256).to_bytes(1, 'big'), lambda: int.from_bytes(5, 'big'),\n"
     "          lambda: (1).to_bytes(2, 'middle'), lambda: (1).to_bytes(1.5)):\n"
     "    try:\n        f()\n    except (TypeError, ValueError, OverflowError) as e:\n        print(type(e).__name__, e)\n"},
    {"format_paths",
     "print(format(True, 'd'), format(True, ''), format(True, '>5'), f'{True:x}', format(2**70, ','), format(1.5, '08.3f'))\n"
     "print(f'{\"ab\":>5}', format(1+2j, '.1f'), '{:,}'.format(10**6), '%5.1f' % 2.25, format(-0.0, '+'), format(10**20, 'x'))\n"
     "print(format(255, '#b'), format(12345.678, '_.2f'), (5).__format__('03d'), format(None, ''), format([1], ''))\n"
     "for f in (lambda: format(object(), 'x'), lambda: format('a', 'd'), lambda: (5).__format__(5)):\n"
     "    try:\n        f()\n    except (TypeError, ValueError) as e:\n        print(type(e).__name__)\n"},
    {"bytes_operations",
     "b = bytearray(b'abc')\nb[0:1] = (x for x in b'zz')\nb[-1] = 33\ndel b[1]\nprint(b, b[1:3], len(b), len(b'xy'))\n"
     "b += b'!'\nprint(b, b * 2, 2 * b'ab', b'ab' in b'xaby', 97 in b'abc', 256 in b'' if False else 0 in b'\\x00')\n"
     "print(b'a' < b'b', bytearray(b'a') == b'a', b'ab' <= b'ab', b'abc' > bytearray(b'abd'), b'x' != 'x')\n"
     "for f in (lambda: 'a' in b'abc', lambda: 256 in b'abc', lambda: b.__setitem__(0, 300), lambda: b['k']):\n"
     "    try:\n        f()\n    except (TypeError, ValueError) as e:\n        print(type(e).__name__)\n"
     "x = 'abc' * 1000\nprint(sum(1 for i in range(len(x)) if x[i] == 'b'), x[-1], 'h\\u00e9llo'[1], 'h\\u00e9llo'[-1])\n"},
    {"joined_and_converted_text",
     "for sep, items in (('\u00e9', ['\u00fc', 'abc', '\u65e5\u672c\u8a9e', '']), ('--', ['x' * 20, 'y']), ('', ['\u03b1\u03b2'] * 9)):\n"
     "    r = sep.join(items)\n    print(len(r), r[-2:], r[::-1][:4], r.upper())\n"
     "print([str(v) for v in (0, -1, 99, -100, 10**14, 10**15 - 1, 10**15, -10**15, 2**63 - 1, -2**63, 2**64, True)])\n"
     "print(len(','.join([str(i) for i in range(-500, 500)])), '%d:%s|%5d|%-3s|%x|%%' % (-5, 'x', 42, 'a', 255))\n"},
    {"big_int_with_word",
     "for B in (2**64, -(2**64), 2**63, -(2**63) - 1, 2**64 - 1, -(2**100) + 7):\n"
     "    for w in (1, -1, 7, -7, 2**62, -(2**63), 2**63 - 1, 1000000007):\n"
     "        print(B + w, w + B, B - w, w - B, B * w, w * B, B % w, w % B, type(B - w).__name__)\n"},
    {"str_and_isinstance",
     "print(str(ValueError('bad')), isinstance(1, (str, (int,))), isinstance(True, int), abs(-3))\n"},
    // Handlers in loops, so that the loop's fast paths take them: matching by class and tuple,
    // bare clauses, names bound and unbound at module level, in functions, class bodies and
    // generators, and contexts.
    {"except_clauses", R"PY(class A(Exception): pass
class B(A): pass
class C(B):
    def __init__(self, v):
        super().__init__(v)
def gen(n):
    for i in range(n):
        try:
            if i % 2:
                raise B(i)
            yield i
        except A as e:
            yield -e.args[0]
def work(i):
    try:
        if i % 4 == 0:
            raise C(i)
        if i % 4 == 1:
            {}[i]
        if i % 4 == 2:
            raise B
        return i
    except (ValueError, A) as e:
        return type(e).__name__
    except LookupError as e:
        del e
        return 'lookup'
log = []
for i in range(40):
    log.append(work(i))
    try:
        try:
            raise A(i)
        except A:
            raise B(i)
    except B as outer:
        log.append(type(outer.__context__).__name__)
    try:
        1 / 0
    except:
        log.append('bare')
    try:
        raise ValueError(i)
    except (KeyError, TypeError, ValueError) as v:
        log.append(v.args)
class K:
    try:
        raise B('in class')
    except A as err:
        caught = str(err)
print(len(log), log[:10], log[-5:], K.caught, list(gen(7)))
print('outer' in globals(), 'v' in globals(), 'err' in dir(K))
)PY"},
    // A plain exception class whose class or base gains or loses __init__ between calls.
    {"exception_class_init_changes", R"PY(class Base(Exception): pass
class E(Base): pass
out = [E(i).args for i in range(3)]
def init(self, *a):
    Exception.__init__(self, 'via init', *a)
Base.__init__ = init
out += [E(i).args for i in range(2)]
del Base.__init__
out.append(E(7).args)
E.__init__ = lambda self, v: Exception.__init__(self, v * 2)
out.append(E(4).args)
del E.__init__
out.append(E(5).args)
print(out)
)PY"},
    {"equality_of_instances_with_and_without_methods", R"PY(class Plain:
    pass
class Child(Plain):
    pass
class WithEq:
    def __init__(self, v):
        self.v = v
    def __eq__(self, other):
        return isinstance(other, WithEq) and self.v == other.v
    __hash__ = None
class Inherits(WithEq):
    pass
class OnlyNe:
    def __ne__(self, other):
        return "ne called"
class Refuses:
    def __eq__(self, other):
        return NotImplemented
p, q, c = Plain(), Plain(), Child()
out = [p == p, p == q, p != q, p != p, c == p, p == c, p == None, None != p, p == 1, Plain == Plain, Plain != Child]
out += [WithEq(1) == Inherits(1), Inherits(2) != WithEq(3), p == WithEq(1), WithEq(1) != p, p != Inherits(4)]
out += [OnlyNe() != p, p != OnlyNe(), OnlyNe() == OnlyNe(), Refuses() == p, p != Refuses(), Refuses() == Refuses()]
def later(self, other):
    return "late eq"
rows = []
for i in range(3):
    rows.append((p == q, p != q, c == p))
    if i == 0:
        Plain.__eq__ = later
    elif i == 1:
        del Plain.__eq__
print(out, rows)
)PY"},
    // Pairs counted by bytes keys made anew, bytes hashed again by every route, and short lists
    // and tuples made, cut and joined across many collections.
    {"bytes_pairs_and_remade_sequences", R"PY(class B(bytes): pass
def run():
    words = [[bytes([97 + (i * 7 + j) % 5]) for j in range(2 + i % 7)] for i in range(3000)]
    stats = {}
    for piece in words:
        for pair in zip(piece[:-1], piece[1:]):
            stats[pair] = stats.get(pair, 0) + 1
    keys = sorted(stats)
    x = b'ab' * 20
    h = [hash(x), hash(x), hash(b'ab' * 20), hash((x, b'c')), hash(B(x)), hash(b'')]
    seen = {x, B(x), b'ab' * 20, (x, b'c')}
    out = []
    parts = list(range(12))
    for k in range(3000):
        parts = parts[:k % 9] + [parts[k % 9] + k] + parts[k % 9 + 2:] + [k % 5]
        grown = []
        for item in parts[:k % 20]:
            grown.append(item)
        out.append((tuple(parts[:3]), len(grown), grown[-1:]))
    return (keys[:5], [stats[k] for k in keys[:5]], h[0] == h[1] == h[2], h[3] == hash((b'ab' * 20, b'c')),
            h[4] == h[0], h[5], len(seen), (b'ab' * 20, b'c') in seen, parts[:20], out[-3:])
print(run())
)PY"},
    // == and != of tuples of identical items, ints, strs and bytes, and of those that need the
    // item comparison itself (mixed kinds, floats, bools).
    {"tuple_equality_of_items", R"PY(words = [[bytes([97 + (i * 7 + j) % 5]) for j in range(2 + i % 6)] for i in range(200)]
best = (b"a", b"b")
n = 0
for w in words:
    i = 0
    while i < len(w) - 1:
        if (w[i], w[i + 1]) == best:
            n += 3
            i += 2
        else:
            n += (w[i], w[i + 1]) != (b"c", b"d")
            i += 1
    t = tuple(range(len(w)))
    n += (t == tuple(range(len(w)))) + (t != (0, 1)) + ((1, "x" * 40, t) == (1, "x" * 40, t)) + ((1, 2.0) == (1, 2)) + ((True, 1) == (1, True))
    n += ((1, "ab") == (1, "abc")) + (("é" * 20, 2) == ("é" * 20, 2)) + ((b"x", "x") == ("x", b"x")) + ((0.0,) == (-0.0,))
print(n)
)PY"},
    // Items of dict subclasses read and stored as a dict's, until a class of theirs defines
    // __getitem__ or __setitem__ (at creation or later), and __missing__ on the misses.
    {"dict_subclass_items", R"PY(import collections
class Sub(dict): pass
class Logged(dict):
    def __setitem__(self, k, v):
        dict.__setitem__(self, k, v * 2)
class Mix:
    def __getitem__(self, k):
        return 100
class Both(Mix, dict): pass
class Miss(dict):
    def __missing__(self, k):
        return len(str(k))
stats = collections.Counter()
s, g, b, m = Sub(), Logged(), Both(), Miss()
words = [[bytes([97 + (i * 7 + j) % 5]) for j in range(2 + i % 6)] for i in range(150)]
total = 0
for r, w in enumerate(words):
    for pair in zip(w[:-1], w[1:]):
        stats[pair] += 1
        s[pair] = s.get(pair, 0) + 1
        g[pair] = 1
        b[pair] = r
        total += b[pair] + m[pair] + s[pair] + g[pair]
        m[pair] = m[pair] + 1
    if r == 70:
        Sub.__getitem__ = lambda self, k: 5
    if r == 100:
        del Sub.__getitem__
    if r == 120:
        Sub.__setitem__ = lambda self, k, v: dict.__setitem__(self, k, v + 3)
    s["k%d" % (r % 9)] = r
    s[r % 11] = total % 97
    total += s[r % 11] + s["k%d" % (r % 9)]
print(total, sorted(stats.items())[:3], len(s), sum(g.values()), sorted(m.values())[:5])
)PY"},
    // Tuple keys made anew for each lookup, of every way their hash is read (ints, bytes, other
    // items, nested tuples, a subclass, -1 and -2 that hash alike), through get, `in`, the
    // subscripts, del and the caches that move a key to the end.
    {"tuple_keys_of_every_hash_path", R"PY(import functools
class T(tuple): pass
def keys(i):
    return [(i % 5,), (i % 3, -1), (i % 3, -2), (b'k' * (i % 4), i % 2), ('s', i % 3, 2.5),
            ((i % 2, (i % 3,)), 'n'), T((i % 4, 1)), (), (i % 2 == 0, None)]
d = {}
log = []
for i in range(60):
    for k in keys(i):
        k = tuple(list(k)) if type(k) is tuple else T(list(k))
        got = d.get(k, 'miss')
        if got != 'miss' and i % 3 == 0:
            del d[k]
            d[k] = got + 1
        elif k in d:
            d[k] += 2
        else:
            d[k] = i
        log.append(got if got == 'miss' else got % 7)
print(len(d), sum(v for v in d.values()), log[-20:], list(d)[:4])
@functools.lru_cache(maxsize=16)
def f(*a):
    return len(a) + sum(x if isinstance(x, int) else 1 for x in a)
@functools.lru_cache(maxsize=None)
def g(a, b=0):
    return (a, b)
t = 0
for i in range(200):
    t += f(i % 11, -1) + f(i % 5, -2) + f((i % 3,)) + len(g(i % 7, b=i % 2))
print(t, f.cache_info(), g.cache_info())
)PY"},
    // dict.get's default read from a closure's variable: before it is bound, rebound through
    // nonlocal, deleted, in closures over different scopes called in turn, and in a class body.
    {"dict_get_default_of_a_closure_variable", R"PY(def outer():
    d = {1: 'one'}
    def inner(k):
        return d.get(k, dflt)
    r = []
    try:
        r.append(inner(2))
    except NameError as e:
        r.append(str(e))
    dflt = 'none'
    r.append(inner(2)); r.append(inner(1))
    def rebind():
        nonlocal dflt
        dflt = 'other'
    rebind()
    r.append(inner(3))
    def drop():
        nonlocal dflt
        del dflt
    drop()
    try:
        r.append(inner(4))
    except NameError as e:
        r.append(str(e))
    return r
print(outer())
def maker(x):
    cache = {}
    def g(k):
        v = cache.get(k, x)
        cache[k] = v + 1 if isinstance(v, int) else v
        return v
    return g
g1, g2 = maker(10), maker('s')
print([g1(i % 3) for i in range(7)], [g2(i % 2) for i in range(5)])
class C:
    d = {'a': 1}
    z = 5
    got = d.get('b', z)
print(C.got)
)PY"},
    // next() of an iterator of the program: the StopIteration its __next__ raises is the one
    // next() raises, value and class kept; a default answers it.
    {"next_keeps_the_raised_stop_iteration", R"PY(class MyStop(StopIteration): pass
class It:
    def __init__(self, exc): self.n = 0; self.exc = exc
    def __iter__(self): return self
    def __next__(self):
        self.n += 1
        if self.n > 2:
            raise self.exc
        return self.n
for exc in (StopIteration, StopIteration(5), MyStop('m'), StopIteration(1, 2)):
    it = It(exc)
    out = []
    while True:
        try:
            out.append(next(it))
        except StopIteration as e:
            out.append((type(e).__name__, e.value, e.args))
            break
    print(out, next(It(exc), 'default'), list(It(exc)), next(it, 'again'))
c = iter(lambda: 1, 1)
try:
    next(c)
except StopIteration as e:
    print('callable', e.args, next(c, 'd'))
)PY"},
    // del of a name declared nonlocal unbinds the enclosing function's variable, and only it: a
    // global of the same name stays.
    {"del_of_a_nonlocal_name", R"PY(b = 'global'
def outer():
    b = 1
    def reader():
        return b
    def killer():
        nonlocal b
        del b
    def setter():
        nonlocal b
        b = 5
    killer()
    for f in (lambda: b, reader):
        try:
            print(f())
        except NameError as e:
            print(type(e).__name__, e)
    setter()
    print(reader(), b)
outer()
print(b)
)PY"},
    // next() of instances whose __next__ is a plain function or some other callable, one set
    // after the class was made, one that raises another error (a default does not answer it),
    // one that allocates enough for collections to run between its steps, and next() called
    // from deep in a recursion.
    {"next_of_program_iterators", R"PY(class Count:
    def __init__(self, n): self.i = 0; self.n = n
    def __iter__(self): return self
    def __next__(self):
        if self.i >= self.n:
            raise StopIteration(self.i)
        self.i += 1
        return [self.i] * 3
class Bad:
    def __next__(self): raise ValueError('bad step')
class Defaulted:
    def __next__(self, extra=1): return extra
class Star:
    def __next__(*args): return len(args)
class Later: pass
c = Count(2)
print(next(c), next(c, None), next(c, 'done'), [x for x in Count(3)])
for args in ((Bad(),), (Bad(), 0), (Later(),), (Count(1), 1, 2), ()):
    try:
        next(*args)
    except (ValueError, TypeError) as e:
        print(type(e).__name__, e)
Later.__next__ = lambda self: 'late'
print(next(Defaulted()), next(Star()), next(Later()), next(Later(), 0))
keep = []
class Alloc:
    def __next__(self):
        keep.append([len(keep)] * 40)
        return keep[-1]
a = Alloc()
print(sum(next(a)[0] for _ in range(3000)), sum(map(len, keep)))
def deep(it, k): return next(it) if k == 0 else deep(it, k - 1)
print(deep(Count(5), 60))
)PY"},
    // for loops over instances whose __next__ is a plain function: the StopIteration it raises
    // (with a value, of a subclass) ends the loop, another error leaves it, a loop left by break
    // goes on where it stopped, a __next__ replaced in the middle of a loop is the one called
    // next, steps that allocate enough for collections, and loops deep in a recursion.
    {"for_over_program_iterators", R"PY(class MyStop(StopIteration): pass
class It:
    def __init__(self, n, exc=StopIteration): self.i = 0; self.n = n; self.exc = exc
    def __iter__(self): return self
    def __next__(self):
        i = self.i
        if i >= self.n:
            raise self.exc
        self.i = i + 1
        return [i] * 30
for exc in (StopIteration, StopIteration(7), MyStop('m'), ValueError('bad step')):
    try:
        print([v[0] for v in It(3, exc)], sum(v[0] for v in It(2000, exc)))
    except ValueError as e:
        print(type(e).__name__, e)
it = It(6)
for v in it:
    if v[0] == 2:
        break
print([v[0] for v in it], it.i)
def stop(self): raise MyStop
it = It(9)
seen = []
for v in it:
    seen.append(v[0])
    if v[0] == 3:
        It.__next__ = stop
print(seen, it.i)
class R:
    def __init__(self, n): self.n = n; self.k = 0
    def __iter__(self): return self
    def __next__(self):
        if self.k >= 2: raise StopIteration
        self.k += 1
        return self.k
def rec(n):
    s = 0
    for v in R(n):
        s += v + (rec(n - 1) if n else 0)
    return s
print(rec(9))
)PY"},
    // Data class instances made from positional values: defaults and factories (a new list for
    // each instance), missing and extra arguments, a keyword-only class, a subclass, and
    // instances made deep in a recursion.
    {"dataclass_instances_made", R"PY(from dataclasses import dataclass, field
@dataclass
class P:
    x: int
    y: int = 0
    z: list = field(default_factory=list)
@dataclass(kw_only=True)
class K:
    a: int
    b: str = 'b'
@dataclass
class R(P):
    w: int = 5
ps = [P(i, i * 2) for i in range(2000)]
print(sum(p.x + p.y + len(p.z) for p in ps), ps[3], P(4), ps[4] == P(4, 8), ps[4] == P(4, 9), ps[5].z is ps[6].z)
for args in ((), (1, 2, [], 4)):
    try:
        P(*args)
    except TypeError as e:
        print(e)
print(K(a=1), K(a=2, b='q') == K(a=2, b='q'), R(1, 2, [], 3), R(1) == R(1, 0, [], 5))
def deep(n): return P(n) if n == 0 else deep(n - 1)
print(deep(80))
)PY"},
    // Calls of instances whose class's __call__ keeps its locals in a scope of its own (it
    // holds a comprehension): operator's getters, one of the program's own, their errors, and
    // calls deep enough to reach the recursion limit.
    {"calls_of_instances_with_scoped_call", R"PY(import operator
class P:
    def __init__(self, n): self.n = n; self.p = self
g1, g2, a1, a2 = operator.itemgetter(1), operator.itemgetter(0, 2), operator.attrgetter('n'), operator.attrgetter('n', 'p.n')
ps = [P(i) for i in range(500)]
print(sum(g1((i, i * 2)) for i in range(500)), g2('abc'), sum(map(a1, ps)), a2(ps[7]))
tot = 0
for p in ps:
    tot += a1(p) + g1([p, 3])
print(tot)
for f, x in ((g1, ()), (a1, 5), (g2, [1])):
    try:
        f(x)
    except (IndexError, AttributeError) as e:
        print(type(e).__name__)
class Scaled:
    def __init__(self, k): self.k = k
    def __call__(self, x):
        return [y * self.k for y in range(x)]
s = Scaled(3)
print([s(i) for i in range(5)], sum(len(s(i % 7)) for i in range(3000)))
def deep(n): return s(2) if n == 0 else deep(n - 1)
print(deep(50))
try:
    deep(100000)
except RecursionError:
    print('RecursionError')
)PY"},
    // Cache wrappers whose calls the loop takes at once where it can: hits, misses and evictions
    // with slices ending at every point of the wrapper, typed keys, keywords, an unhashable key,
    // keys of several ints;
    // and the wrapper's body written out in a program whose closure changes under it (a count
    // past the small ints, a true `typed`, a dict subclass as the cache).
    {"cache_wrappers_taken_at_once", R"PY(import functools
@functools.lru_cache(maxsize=None)
def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)
@functools.lru_cache(maxsize=6)
def sq(x):
    return x * x if not isinstance(x, str) else x * 2
@functools.lru_cache(maxsize=None, typed=True)
def kind(x):
    return type(x).__name__
def make(maxsize):
    # The stored wrapper's body word for word, its closure's names reachable from outside.
    sentinel = object()
    cache = {}
    stats = [0, 0]
    typed = False
    def user_function(*a, **k):
        return (a, sorted(k.items()))
    if maxsize is None:
        def wrapper(*args, **kwds):
            key = args if not kwds and not typed else _make_key(args, kwds, typed)
            result = cache.get(key, sentinel)
            if result is not sentinel:
                stats[0] += 1
                return result
            stats[1] += 1
            result = user_function(*args, **kwds)
            cache[key] = result
            return result
    else:
        def wrapper(*args, **kwds):
            key = args if not kwds and not typed else _make_key(args, kwds, typed)
            result = cache.get(key, sentinel)
            if result is not sentinel:
                # Most recently used: move to the end of the dict's order.
                del cache[key]
                cache[key] = result
                stats[0] += 1
                return result
            stats[1] += 1
            result = user_function(*args, **kwds)
            if key in cache:
                return result
            if len(cache) >= maxsize:
                del cache[next(iter(cache))]
            cache[key] = result
            return result
    def set_(name, v):
        nonlocal cache, stats, typed
        if name == 'cache': cache = v
        elif name == 'stats': stats = v
        else: typed = v
    return wrapper, set_, lambda: (stats, list(cache))
def _make_key(args, kwds, typed):
    return args + tuple(sorted(kwds.items())) + ((len(args),) if typed else ())
class D(dict):
    gets = 0
    def get(self, k, d=None):
        D.gets += 1
        return dict.get(self, k, d)
def run():
    t, out = 0, []
    for i in range(300):
        fib.cache_clear()
        t += fib(15 + i % 9)
        for j in range(i % 7):
            t += j
        t += sq(i % 9) + sq((i * 5) % 8) + len(sq('ab'))
        out.append(kind(i % 2) + kind(float(i % 2)) + kind(True))
    print(t, out[-3:], fib.cache_info(), sq.cache_info(), kind.cache_info())
    for maxsize in (None, 3):
        w, set_, state = make(maxsize)
        r = []
        for i in range(40):
            r.append(w(i % 5))
            if i == 10: set_('stats', [2**63 - 1, 0])
            if i == 15: set_('stats', [-2**63 + 5, 1.5])
            if i == 20: set_('typed', 1)
            if i == 24: set_('typed', False)
            if i == 28: set_('cache', D(((k,), 'kept') for k in range(3)))
            if i == 33: set_('cache', {(4,): 'four'})
            r.append(w(i % 3, x=i % 2))
            # Keys of several ints, negative and past the small ints among them.
            r.append(w(i % 4, -1, 2**40) == w(i % 4, -1, 2**40))
        print(maxsize, r[-6:], state(), D.gets)
    try:
        sq([1])
    except TypeError as e:
        print('TypeError', e)
    sq.cache_clear()
    print(sq.cache_info(), sq(3), sq(3), sq.cache_info())
def make_swappable():
    # A maxsize None wrapper word for word whose user function, and whose cache from inside a
    # call of the user function, are rebound between its calls.
    sentinel = object()
    cache = {}
    stats = [0, 0]
    typed = False
    def user_function(*a, **k):
        return a[0] * 2
    def wrapper(*args, **kwds):
        key = args if not kwds and not typed else _make_key(args, kwds, typed)
        result = cache.get(key, sentinel)
        if result is not sentinel:
            stats[0] += 1
            return result
        stats[1] += 1
        result = user_function(*args, **kwds)
        cache[key] = result
        return result
    def swap(f=None, c=None):
        nonlocal user_function, cache
        if f is not None: user_function = f
        if c is not None: cache = c
    return wrapper, swap, lambda: (stats, sorted(cache.items()))
def run_swapped():
    w, swap, state = make_swappable()
    out = []
    for i in range(40):
        out.append(w(i % 6))
        if i == 9: swap(f=lambda *a: a[0] * 3)
        if i == 19: swap(c={})
        if i == 29: swap(f=lambda *a: (swap(c={(99,): 0}), a[0] - 1)[1], c={})
    print(out, state())
run()
run_swapped()
)PY"},
};

// Empty because a test needs nothing beyond its row: GoogleTest builds a new fixture object for
// each one, and the results live in locals of the test body. The template argument has to fit the
// element type of the table passed to `ValuesIn`. `Program` has no printer of its own, so
// GoogleTest shows a parameter as raw bytes; a failure is made readable by the row's name in the
// test name and by the source that the output check appends.
class Differential : public ::testing::TestWithParam<Program> {};

// Builds the expected result first, then the machine's, and compares them last. Both skips come
// before either run, and the expected output is replaced before the comparison. For
// `print_sep_end`, the first call gives `1-2!` and a line break, the empty `print()` another line
// break, and the call with `sep=None, end=None` falls back to the defaults and gives `a b` and a
// line break. The machine has to produce exactly those three lines and the same status to pass.
TEST_P(Differential, MatchesHostPython) {
    // `GTEST_SKIP` returns from the test body, so nothing below it runs and the test is reported
    // as skipped, not failed. Rows with their own expected output are skipped as well, because
    // their expected status still has to come from the host. On a computer without python3 the
    // suite therefore ends without a failure although it has compared nothing, so look at the
    // skipped count before relying on a green result.
    if (!host_python_available()) GTEST_SKIP() << "no host python3";
    // A reference to the row held by GoogleTest, valid for the whole test. It is const, so a test
    // cannot alter its row, for instance when the expected output is replaced; that change is made
    // to the local host result.
    const Program& p = GetParam();
    // Tested before the two runs, so a pending program is not started on either side, and before
    // `deliberate`, so a row with both set is skipped. Only the pointer is tested: an empty reason
    // would still skip the row, with nothing to explain why. To turn the test on again the field
    // must go back to nullptr, by dropping the initializer.
    if (p.pending) GTEST_SKIP() << p.pending;
    // Not const, because the next line may replace the output and keep the status. The expected
    // text is whatever the installed python3 prints, so rows that print an exception's message,
    // such as `operand_errors` with `None - None`, depend on that interpreter's wording, which can
    // change from one Python release to another. When such a row starts to fail after a change of
    // host, compare the messages before changing the machine.
    HostRun host = run_host(p.source);
    // Only the output is replaced. The status stays the host's, so a row with its own output must
    // still end with the same status on both sides; in `repr_depth` the program catches the
    // RecursionError itself and both can finish normally. The text has to be the entire standard
    // output, final line break included, not only the part that differs. Since the pointer is what
    // counts, an empty string here would mean that no output is expected, whereas nullptr means
    // that the host's output is used.
    if (p.deliberate) host.out = p.deliberate;
    // Receives the unmodified source even when the row has its own expected output, since that
    // field changes only what the result is compared with. The run gives four things used below:
    // `out` and `status` are compared, while `err` and `message` only serve to explain a failure.
    // A difference in error text alone therefore does not fail a test, unless the program itself
    // prints that text to standard output.
    ProgramRun run = run_program(p.source);
    // The whole text is compared, so spacing, the final line break and the form of each number
    // count, not just its value: in `float_text`, 1e15 has to appear as `1000000000000000.0` but
    // 1e16 as `1e+16`, and `-0.0` has to keep its sign. `EXPECT_EQ` lets the test go on after a
    // mismatch, so the status is checked too and one run shows both differences. The streamed
    // source and machine diagnostics appear only on failure; they help most when the output stops
    // early, because the error that ended the program is not part of `out`.
    EXPECT_EQ(run.out, host.out) << p.source << "\n" << run.err << run.message;
    // Catches programs that print the right text but end the wrong way. In `exit_status` the
    // output is only `before` and the status 3. In `exit_text`, python3 writes the text given to
    // `exit` to standard error and ends with status 1, so standard output is empty and this line
    // is the one that tells the case from a program that does nothing. The text itself is not
    // compared; it can only show up in the diagnostics. The source is left out here, so a failure
    // of this check alone has to be looked up by the test's name.
    EXPECT_EQ(run.status, host.status) << run.err << run.message;
}

INSTANTIATE_TEST_SUITE_P(Programs, Differential, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw::py
