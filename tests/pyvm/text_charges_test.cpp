// Text building (f-string fields of ints, floats and strs, % formatting, str concatenation, appends that
// take over the text of a str only their variable holds, and str methods reading their receiver
// and arguments in place): the output, CPU, memory peak and collections are those
// recorded from the general formatting and concatenation paths, with no limit, with memory limits
// that stop the program mid-loop and with CPU limits that stop it inside the loops.
#include <gtest/gtest.h>

#include "kernel/machine.h"
#include "pyvm/program_fixture.h"

namespace tw::py {
namespace {

// Fields whose texts are inline strs and fields whose texts need a heap str (past 15 bytes).
constexpr const char* kProgram = R"PY(out = []
for i in range(3000):
    out.append(f'{i}:{i * 2:05d};{i / 7:.3f}|{i:>20}|{-i:+018_d}')
s = ''.join(out)
t = ''
for i in range(2000):
    t += chr(97 + i % 26)
u = [w.upper() for w in s.split(';') if w.endswith(('7', '9'))]
print(len(s), len(t), len(u), s.count(':1'), s.replace('|', '').find('2999'), t[-5:], u[-1])
)PY";

TEST(TextCharges, FormattingConcatenationAndMethodsKeepCharges) {
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 1097042, 1745744, 13, 1},
        {50'000'000, 2 << 20, 0, 1098308, 1481704, 26, 1},
        {50'000'000, 600 << 10, 137, 409853, 614374, 8, 0},
        {50'000'000, 300 << 10, 137, 238946, 307189, 6, 5},
        {100'000, 2 << 20, 137, 99673, 315490, 2, 0},
        {400'000, 2 << 20, 137, 399673, 578526, 8, 0},
        {900'000, 2 << 20, 137, 899673, 1404325, 26, 1},
    };
    expect_recorded_charges(kProgram, "172120 2000 1 0 166064 tuvwx 428.429|                2999|-0_000_000_002_999\n", cases);
}

// Appends to a long str that only its variable holds, with operands of calls, operators and other
// variables, beside appends whose operands read it.
constexpr const char* kAppends = R"PY(t = ''
for i in range(12000):
    t += chr(97 + i % 26)
    if i % 1000 == 0:
        t += str(len(t)) + hex(i)
def grow(n):
    s = 'y' * 3000
    for i in range(n):
        s += repr(i) + format(i, '04d')
    return s
g = grow(3000)
print(len(t), t[-6:], len(g), g[-8:])
)PY";

TEST(TextCharges, AppendsToAnUnsharedStrKeepCharges) {
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 3973385, 1562898, 225, 2},
        {50'000'000, 600 << 10, 0, 3980666, 614029, 453, 14},
        {50'000'000, 200 << 10, 0, 4328075, 204778, 644, 644},
        {30'000, 2 << 20, 137, 29727, 262083, 1, 0},
        {120'000, 2 << 20, 137, 119727, 273516, 9, 0},
        {200'000, 2 << 20, 137, 199727, 295527, 17, 0},
    };
    expect_recorded_charges(kAppends, "12112 ijklmn 25890 29992999\n", cases);
}

// % formatting of single values and tuples, joins with short and long str constants, tuples and
// f-string fields, with the failures a loop's handlers catch, in a function's loop and fed to
// join by a generator.
constexpr const char* kPercent = R"PY(def fields(n):
    out = []
    for i in range(n):
        k = 'key' + str(i)
        out.append('%s=%d' % (k, i) + '|' + 'w%d' % (i % 97) + '; a constant longer than fifteen')
        pair = (k, i, 'x')
        out.append(f'{i:x}' + pair[0] + '%5.1f%%' % (i / 3) + '%r' % (k,))
        if i % 250 == 0:
            try:
                out.append('%d' % 'x')
            except TypeError as e:
                out.append(str(e))
            try:
                out.append('a' + i)
            except TypeError as e:
                out.append(str(e))
            try:
                out.append(f'{i:q}')
            except ValueError as e:
                out.append(str(e))
    return out
r = fields(2500)
t = ''.join('%s:%s' % (a, b) for a, b in zip(r, r[1:]))
print(len(r), len(t), r[0], r[-1], t[-30:])
)PY";

TEST(TextCharges, PercentFormattingAndJoinsKeepCharges) {
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 843591, 3052745, 9, 1},
        {50'000'000, 2 << 20, 137, 463875, 2097052, 17, 1},
        {50'000'000, 900 << 10, 137, 364769, 921597, 14, 6},
        {100'000, 8 << 20, 137, 99190, 525338, 1, 0},
        {400'000, 8 << 20, 137, 399190, 1554512, 7, 1},
        {800'000, 8 << 20, 137, 799190, 2689926, 9, 1},
    };
    expect_recorded_charges(kPercent,
                            "5030 362739 key0=0|w0; a constant longer than fifteen 9c3key2499833.0%'key2499' "
                            "teen:9c3key2499833.0%'key2499'\n",
                            cases);
}

// Hexadecimal, octal and float conversions of ints and floats, beside flags and widths that the
// general formatting takes, in a comprehension's loop.
constexpr const char* kConversions = R"PY(floats = [0.0, -2.25, 1e300, float('nan'), 123456.789]
out = ['%x|%X|%o:%f' % (i * 977 - 5000, i, -i, i / 7) + '%.2f' % floats[i % 5] + '%#x %5.1f' % (i, i / 3)
       for i in range(4000)]
print(len(out), sum(map(len, out)), out[-1])
)PY";

TEST(TextCharges, HexOctalAndFloatConversionsKeepCharges) {
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 614014, 1190868, 7, 0},
        {50'000'000, 700 << 10, 137, 420559, 716792, 10, 1},
        {50'000'000, 400 << 10, 137, 211557, 409570, 5, 2},
        {100'000, 8 << 20, 137, 99765, 524754, 1, 0},
        {300'000, 8 << 20, 137, 299765, 765458, 3, 0},
        {500'000, 8 << 20, 137, 499765, 1081704, 6, 0},
    };
    expect_recorded_charges(kConversions, "4000 409945 3b8a47|F9F|-7637:571.285714123456.790xf9f 1333.0\n", cases);
}

// Flags, widths and precisions of %d, %x, %o, %f, %e, %g and %s over ints, floats and strs
// (ASCII and not), written in place beside the general formatting's answers for the rest.
constexpr const char* kPercentSpecs = R"PY(def table(rounds):
    vals = [0, 7, -7, 12345, -99999, 2**40, -2**62, True]
    floats = [0.0, -2.25, 1e300, float('nan'), 123456.789, -0.0, float('inf'), 1.5e-7]
    strs = ['', 'ab', 'x' * 40, '\u00e9t\u00e9', 'longer than fifteen bytes']
    out = []
    for r in range(rounds):
        for v in vals:
            out.append('%5d|%-6d|%05d|%+d|% d|%.3d|%8.4d|%#x|%#o|%-#8X|%08x|%+5o' % (v, v, v, v, v, v, v, v, v, v, v, v))
            out.append('[%u] [%-+6i] [%0-4d] [%#5d] [%3x] [%5s]' % (v, v, v, v, v, v))
        for f in floats:
            out.append('%5.2f|%-9.3e|%+.4g|%010.1f|% F|%#.0f|%E|%G|%12.5G|%-+10.2f' % (f, f, f, f, f, f, f, f, f, f))
            out.append('%5.1f %d' % (r, r))
        for s in strs:
            out.append('<%10s|%-10s|%.3s|%5.2s|%-3.1s>' % (s, s, s, s, s))
        out.append('%3d%%' % r + '%05.1f%%' % (r / 3))
    return out
out = table(40)
print(len(out), sum(map(len, out)), out[0], out[-2])
)PY";

TEST(TextCharges, PercentFlagsWidthsAndPrecisionsKeepCharges) {
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 207502, 525217, 1, 0},
        {50'000'000, 300 << 10, 137, 116181, 307192, 1, 0},
        {60'000, 8 << 20, 137, 59061, 248490, 0, 0},
        {120'000, 8 << 20, 137, 119061, 494118, 0, 0},
        {180'000, 8 << 20, 137, 179061, 525217, 1, 0},
    };
    expect_recorded_charges(kPercentSpecs,
                            "1520 156120     0|0     |00000|+0| 0|000|    0000|0x0|0o0|0X0     |00000000|   +0 "
                            "<longer than fifteen bytes|longer than fifteen bytes|lon|   lo|l  >\n",
                            cases);
}

// str.format with automatic, numbered and keyword fields, specs of ints, floats and strs,
// conversions, doubled braces and texts past an inline str's size, and a failing field.
constexpr const char* kStrFormat = R"PY(class S(str):
    pass
def table(rounds):
    vals = [0, 7, -7, 12345, -99999, 2**40, -2**62, True, 10**20]
    floats = [0.0, -2.25, 1e300, float('nan'), 123456.789, -0.0, float('inf'), 1.5e-7, 0.1]
    strs = ['', 'ab', 'x' * 40, '\u00e9t\u00e9', 'longer than fifteen bytes', S('sub')]
    out = []
    for r in range(rounds):
        for v in vals:
            out.append('{}|{:5d}|{:<6}|{:05}|{:+d}|{: x}|{:#o}|{:,}|{:_b}|{:^9}'.format(v, v, v, v, v, v, v, v, v, v))
            out.append('[{0}] [{0:>4}] [{1}] {{lit}} }}'.format(v, r))
            out.append('{a}:{b:>3}:{a:x}'.format(a=v, b=r))
        for f in floats:
            out.append('{}|{:.2f}|{:10.3e}|{:+g}|{:%}|{:,.1f}|{:<12}|{:012.4f}'.format(f, f, f, f, f, f, f, f))
            out.append('{0!r} {0!s}'.format(f))
        for s in strs:
            out.append('<{}|{:>10}|{:.3}|{:^7}|{:*<5}>'.format(s, s, s, s, s))
        out.append('{:d}{}'.format(r, 'x' * r))
        try:
            out.append('{:d}'.format('x'))
        except ValueError as e:
            out.append(str(e))
        out.append(('\u00e9{}'.format(r)) + S('{}-{}').format(r, 'q'))
    return out
out = table(12)
print(len(out), sum(map(len, out)), out[0], out[-1])
)PY";

TEST(TextCharges, StrFormatFieldsKeepCharges) {
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 62773, 349746, 0, 0},
        {50'000'000, 200 << 10, 137, 33894, 203703, 0, 0},
        {15'000, 8 << 20, 137, 13789, 94509, 0, 0},
        {30'000, 8 << 20, 137, 28789, 174005, 0, 0},
        {50'000, 8 << 20, 137, 48789, 284495, 0, 0},
    };
    expect_recorded_charges(kStrFormat, "648 48810 0|    0|0     |00000|+0| 0|0o0|0|0|    0     \u00e91111-q\n", cases);
}

// f-string fields of strs with format options: aligned, truncated, padded past an inline str,
// with a conversion, a failing one and a subclass with its own __format__.
constexpr const char* kStrFields = R"PY(class S(str):
    def __format__(self, spec):
        return 'S' + spec
def table(rounds):
    strs = ['', 'ab', 'x' * 40, '\u00e9t\u00e9', 'longer than fifteen bytes', S('sub')]
    out = []
    for r in range(rounds):
        for s in strs:
            out.append(f'<{s:>10}|{s:.3}|{s:^7}|{s:*<5}|{s:>30}|{s!r:>12}>')
            try:
                out.append(f'{s:d}')
            except ValueError as e:
                out.append(str(e))
        out.append(f'{"ab":>20}{r:>3}')
    return out
out = table(30)
print(len(out), sum(map(len, out)), out[2], out[-1])
)PY";

TEST(TextCharges, StrFieldsWithSpecsKeepCharges) {
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 51314, 432487, 0, 0},
        {50'000'000, 100 << 10, 137, 20855, 102400, 1, 1},
        {10'000, 8 << 20, 137, 9431, 92165, 0, 0},
        {25'000, 8 << 20, 137, 24431, 218020, 0, 0},
        {45'000, 8 << 20, 137, 44431, 384892, 0, 0},
    };
    expect_recorded_charges(
        kStrFields, "390 26220 <        ab|ab|  ab   |ab***|                            ab|        'ab'>                   ab 29\n",
        cases);
}

// %s and %r of ints, floats, strs (quotes, escapes, text beyond ASCII) and other values, with
// widths and precisions.
constexpr const char* kPercentStrRepr = R"PY(def table(rounds):
    vals = [0, 7, -7, 12345, -2**62, 2**70, True, None, 1.5, -0.0, 1e300, float('nan'), 0.1, 1e-7]
    strs = ['', 'ab', "it's", 'say "hi"', 'x' * 40, '\u00e9t\u00e9', 'tab\there', 'long text with \\ backslash']
    out = []
    for r in range(rounds):
        for v in vals:
            out.append('%s|%r|%8s|%-8r|%.3s|%5.2r' % (v, v, v, v, v, v))
            out.append('%s=%s' % ('k', v))
        for s in strs:
            out.append('%s|%r|%12s|%-12r|%.4r' % (s, s, s, s, s))
            out.append('%r' % s)
            out.append('%s' % s)
        out.append('%s' % r + '%r' % (r * 0.5))
    return out
out = table(10)
print(len(out), sum(map(len, out)), out[0], out[-3])
)PY";

TEST(TextCharges, PercentStrAndReprKeepCharges) {
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 20204, 145061, 0, 0},
        {50'000'000, 100 << 10, 0, 21655, 102285, 1, 1},
        {50'000'000, 60 << 10, 137, 19660, 61440, 3, 3},
        {5'000, 8 << 20, 137, 4302, 37187, 0, 0},
        {12'000, 8 << 20, 137, 11302, 90171, 0, 0},
        {19'500, 8 << 20, 137, 18802, 145061, 0, 0},
    };
    expect_recorded_charges(kPercentStrRepr, "530 14770 0|0|       0|0       |0|    0 'long text with \\\\ backslash'\n",
                            cases);
}

// str.format fields with !r and !s conversions of ints, floats, strs and other values, with and
// without format options.
constexpr const char* kStrFormatConversions = R"PY(def table(rounds):
    vals = [0, -7, 12345, 2**70, True, None, 1.5, -0.0, 1e300, float('nan'), 0.1,
            '', 'ab', "it's", 'say "hi"', 'x' * 40, '\u00e9t\u00e9', 'tab\there', 'back \\ slash']
    out = []
    for r in range(rounds):
        for v in vals:
            out.append('{0!r}|{0!s}|{0!r:>12}|{0!s:<8}|{0!r:.3}|{0!r:*^20}'.format(v))
            out.append('{k!r}={v!s:>6}'.format(k='key', v=v))
    return out
out = table(10)
print(len(out), sum(map(len, out)), out[0], out[-3])
)PY";

TEST(TextCharges, StrFormatConversionsKeepCharges) {
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 12440, 128717, 0, 0},
        {50'000'000, 60 << 10, 137, 9655, 61413, 1, 1},
        {5'000, 8 << 20, 137, 4503, 52925, 0, 0},
        {12'000, 8 << 20, 137, 11503, 128717, 0, 0},
    };
    expect_recorded_charges(kStrFormatConversions,
                            "380 15990 0|0|           0|0       |0|*********0********** 'key'=tab\there\n", cases);
}

// % formatting whose templates and results pass 128 bytes (a literal run up to a field, a long
// literal field), beside short ones: the charges of the text made in one piece.
constexpr const char* kLongPercent = R"PY(tail = 'z' * 100
out = []
for i in range(200):
    t = ('<' * (i % 140)) + '%d:%s|%x' + ('>' * (i % 3))
    out.append(t % (i, tail[:i % 101], i))
    out.append(('a long literal before the field, ' * 5 + '%s') % (tail * (i % 3)))
print(len(out), sum(map(len, out)), out[139][-20:], out[-1][:40])
)PY";

TEST(TextCharges, LongPercentFormattingKeepsCharges) {
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 80639, 435010, 0, 0},
        {50'000'000, 200 << 10, 137, 36766, 204564, 0, 0},
        {20'000, 8 << 20, 137, 19703, 115452, 0, 0},
        {50'003, 8 << 20, 137, 49706, 274210, 0, 0},
        {70'001, 8 << 20, 137, 69704, 384090, 0, 0},
    };
    expect_recorded_charges(kLongPercent, "400 75774 l before the field,  a long literal before the field, a long \n", cases);
}

// f-string fields of strs (inline, heap, a subclass with and without its own __format__) with no
// conversion or format options, % of a str by a small number, None, a bool, a str or a tuple
// beside operands that go the general way (a list, a subclass, a mapping), and repr of short and
// long strs, with quotes and escapes, in a function's comprehensions and with the failures caught.
constexpr const char* kStrFieldsAndPercent = R"PY(class F(str):
    def __format__(self, spec):
        return 'F' + spec
class P(str):
    pass
def rows(n):
    words = [str(i * 7) for i in range(n)] + ['a longer word than fifteen %d' % i for i in range(n // 4)]
    out = [f'{w}={w}:{i}' for i, w in enumerate(words)]
    out += [f'{F(w)}|{P(w)}|{w!s}' for w in words[::9]]
    out += ['%s:%s' % (w, i) for i, w in enumerate(words)]
    out += ['w%d' % (i % 97) for i in range(n)] + ['%s' % w for w in words[::3]]
    out += ['%s %s %s' % (None, True, 1.5) for _ in range(n // 10)]
    out += ['%s' % [i] for i in range(n // 10)] + ['%s' % P(w) for w in words[::11]]
    out += ['%(a)s' % {'a': i} for i in range(n // 10)]
    out += [repr(w) for w in words[::5]] + [repr(s) for s in ("it's", 'say "hi"', 'both \' "', 'tab\there', 'x' * 14)]
    for bad in (('x',), ('x', 'y', 'z')):
        try:
            out.append('%s %s' % bad)
        except TypeError as e:
            out.append(str(e))
    return out
out = rows(2000)
print(len(out), sum(map(len, out)), out[0], out[2600], out[-3], out[-1])
)PY";

TEST(TextCharges, StrFieldsAndPlainPercentOperandsKeepCharges) {
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 384272, 1229780, 7, 0},
        {50'000'000, 600 << 10, 137, 340194, 614400, 15, 8},
        {50'000'000, 300 << 10, 137, 234489, 307197, 44, 43},
        {60'000, 8 << 20, 137, 58946, 525597, 1, 0},
        {150'000, 8 << 20, 137, 148946, 662893, 2, 0},
        {300'000, 8 << 20, 137, 298946, 1050350, 6, 0},
    };
    expect_recorded_charges(kStrFieldsAndPercent,
                            "9447 126652 0=0:0 F|6300|6300 'xxxxxxxxxxxxxx' not all arguments converted during string "
                            "formatting\n",
                            cases);
}

// Case maps and single-affix tests of inline and heap receivers, ASCII and not, with bounds and
// with str subclasses beside the plain one-argument calls.
constexpr const char* kCaseAffix = R"PY(class S(str):
    pass
words = ['w%d' % i for i in range(4000)] + ['a longer word than fifteen %d' % i for i in range(1000)]
words += ['\u00e9t\u00e9%d' % i for i in range(500)] + [S('sub%d' % i) for i in range(200)]
n = 0
out = []
for w in words:
    n += w.endswith('7') + w.startswith('w1') + w.endswith('') + w.startswith('w', 0, 3)
    out.append(w.upper())
    out.append(w.lower().title())
    out.append(w.swapcase().capitalize())
print(n, len(out), out[-1], out[3], out[-2000], sum(map(len, out)))
)PY";

TEST(TextCharges, CaseMapsAndAffixTestsKeepCharges) {
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 1105748, 1550452, 19, 1},
        {50'000'000, 500 << 10, 137, 401065, 511986, 19, 14},
        {50'000'000, 900 << 10, 137, 838643, 921572, 30, 3},
        {100'000, 8 << 20, 137, 99493, 524834, 1, 0},
        {250'000, 8 << 20, 137, 249493, 958306, 4, 0},
        {400'001, 8 << 20, 137, 399494, 1041066, 7, 0},
    };
    expect_recorded_charges(kCaseAffix, "11381 17100 Sub199 W1 \u00c9t\u00e933 158280\n", cases);
}

// `x in s` of strs: inline and heap texts, an empty needle and an empty text, non-ASCII texts, a
// needle that is a subclass instance, a subclass whose own __contains__ answers, and needles of
// other types; with room, and under limits that stop the run inside the loop.
constexpr const char* kStrIn = R"PY(class S(str):
    def __contains__(self, x): return x == 'zz'
n = 0
hay = 'xxabcxx'
long_hay = 'the quick brown fox jumps over the lazy dog ' * 20
for i in range(500):
    if 'abc' in 'xxabcxx': n += 1
    if 'abd' not in hay: n += 1
    if '' in hay: n += 1
    if 'dog ' * (i % 5) in long_hay: n += 1
    if '\u00e9' in 'caf\u00e9ine' and '\u00fc' not in 'caf\u00e9ine': n += 1
    if str(i) in long_hay: n += 1
    if S('x') in hay: n += 1
s = ''
for i in range(300):
    s += 'ab'
    if 'ca' in s and s not in 'ab': n += 1
    s += 'c'
print(n, len(s), 'zz' in S('abc'), 'a' in S('abc'), '' in '', 'x' in '')
for bad in (1, None, b'a'):
    try:
        bad in 'abc'
    except TypeError as e:
        print(e)
)PY";

TEST(TextCharges, StrContainmentKeepsCharges) {
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 130798, 224294, 0, 0},
        {30'000, 8 << 20, 137, 29284, 27814, 0, 0},
        {60'001, 8 << 20, 137, 59285, 43345, 0, 0},
        {125'003, 8 << 20, 137, 124287, 191247, 0, 0},
    };
    expect_recorded_charges(kStrIn,
                            "2999 900 True False True False\n'in <string>' requires string as left operand, not int\n"
                            "'in <string>' requires string as left operand, not NoneType\n"
                            "'in <string>' requires string as left operand, not bytes\n",
                            cases);
}

// str.replace of short and long texts (a result that fits inline made in place, one that does
// not, empty and absent matches, a count, an empty `old`, subclass arguments) and the split of
// the results, beside calls that fail; with room, and under limits that stop the run inside the
// loop.
constexpr const char* kReplace = R"PY(class S(str):
    pass
out = []
for i in range(400):
    w = 'hello world %d' % (i % 10)
    out.append(w.replace('o', '0'))
    out.append(w.replace('o', '00', i % 4 - 1))
    out.append(w.replace('l', ''))
    out.append(w.replace('hello', 'a much longer text than fits'))
    out.append(w.replace('zz', 'y'))
    out.append('aaa'.replace('a', 'bb', 2))
    out.append('caf\u00e9'.replace('\u00e9', 'e'))
    out.append(w.replace(S('o'), S('0')))
    out.append(w.replace('', '-', 3))
    out.append(w.replace('o', '0', 0))
    out.append(w.split()[i % 3] if i % 3 < 2 else w.split('o'))
print(len(out), sum(map(len, out)), out[1:11:3])
print(out[-11:-8])
for bad in ((1, 'a'), ('a', None), ('a', 'b', 'c'), ('a',)):
    try:
        'abc'.replace(*bad)
    except TypeError as e:
        print(e)
try:
    'abc'.replace('a', 'b', count=1)
except TypeError as e:
    print(e)
)PY";

TEST(TextCharges, ShortReplacementsKeepCharges) {
    const RecordedCharges cases[] = {
        {50'000'000, 8 << 20, 0, 169242, 633764, 1, 0},
        {40'000, 8 << 20, 137, 39122, 274461, 0, 0},
        {100'001, 8 << 20, 137, 99123, 524732, 1, 0},
    };
    expect_recorded_charges(kReplace,
                            "4400 56634 ['hell00 w00rld 0', 'hello world 0', 'hell0 w0rld 0', 'hello']\n"
                            "['hell0 w0rld 9', 'hell00 w00rld 9', 'heo word 9']\n"
                            "expected a string, got int\n"
                            "expected a string, got NoneType\n"
                            "replace count must be an integer\n"
                            "str.replace() expected 2..=3 positional arguments, got 1\n"
                            "str.replace() does not accept keyword arguments\n",
                            cases);
}

}  // namespace
}  // namespace tw::py
