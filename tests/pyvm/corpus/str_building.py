# Short strs built in loops: f-string fields of ints and floats, joins of short texts around the
# inline size (15 bytes, multi-byte characters included) and ints whose decimal text is just
# short enough or too long to stay inline. Each "#### name" block is run in the machine and in
# the host's python3; standard output and status must agree.

#### fstring_int_fields
vals = [0, 7, -7, 99999999999999, -99999999999999, 999999999999999, -999999999999999,
        1000000000000000, -1000000000000000, 2**63 - 1, -2**63, 2**64, True, False]
for v in vals:
    print(f'{v}', f'[{v}]', f'{v:05d}' if not isinstance(v, bool) else f'{v:5}', f'{v!r}', f'{v:>20}')
    print(len(f'{v}'), f'{v}' == str(v), f'{v}{v}' == str(v) * 2)
for v in [1.5, -0.0, 1e16, float('inf'), 2.5e-7]:
    print(f'{v}', f'{v:.3f}', f'{v:10.2e}', f'{v!s:>12}|')
for bad in ['{x:q}', '{x:,c}']:
    try:
        print(eval("f'" + bad + "'", {'x': 3}))
    except ValueError as e:
        print('ValueError', e)

#### short_str_joins
pieces = ['', 'a', 'é', '€', '𝄞', 'abcdefg', 'abcdefgh', 'abcdefghijklmno', 'ééééééé', '€€€€€']
for x in pieces:
    for y in pieces:
        s = x + y
        print(len(s), len(s.encode()), s == ''.join([x, y]), s[::-1] == y[::-1] + x[::-1], hash(s) == hash(x + y))
acc = []
for i in range(40):
    acc.append(f'{i}:{i * 2:03d};' + chr(0x3b1 + i % 5) + str(-i))
print(''.join(acc))
t = ''
for i in range(20):
    t = t + chr(97 + i) + 'é'
    print(t, len(t))
print({('a' + 'b'): 1, 'ab': 2}, 'ab' in {'a' + 'b'}, ('x' + 'y') == 'xy')

#### int_format_specs
vals = [0, 1, -1, 7, -7, 42, -42, 123456789, -123456789, 2**63-1, -2**63, 10**15, -10**15]
specs = ['', 'd', 'n', '5', '05', '05d', '-05d', '+05d', ' 05d', '+d', ' d', '-d', '<6', '>6', '^6', '^7', '=6', '=+8', 'x<6', '*>7', '0<6', '0>6', '0^7', '0=6',
         '010', '+010', ' 010', '48', '048', '49', '-049', '*^49', '#d', '#05d', 'é>6', '0', '00', '1', '02', '_d', ',d', '08,d', '10_', 'x', '#x', '08b', 'c']
out = []
for v in vals:
    for s in specs:
        try:
            out.append(format(v, s))
        except Exception as e:
            out.append(type(e).__name__ + str(e))
        out.append('|')
    out.append('\n')
print(''.join(out))
