#### ellipsis_name
print(Ellipsis, Ellipsis is ..., repr(Ellipsis), type(Ellipsis).__name__, [1, 2][...] if False else "", Ellipsis == ...)
import builtins
print(builtins.Ellipsis is Ellipsis)
def f(): ...
print(f())
#### case_maps_and_affixes_of_short_texts
xs = ['', 'a', 'abc7', 'Hello World', '\u00ffa\u00e9', 'x' * 15, 'y' * 16, 'z' * 40 + '7', 'mIxEd CaSe 12', '\u01c5x', '\u00df', 'o\'neil-2nd x_y']
for x in xs:
    print(repr(x.upper()), repr(x.lower()), repr(x.title()), repr(x.capitalize()), repr(x.swapcase()))
    print([(x.endswith(a), x.startswith(a)) for a in ['', '7', 'a', 'abc', x, x + 'q', '\u00e9']])
for bad in (3, None, ['a']):
    try:
        'abc'.endswith(bad)
    except TypeError as e:
        print(e)
#### replace_and_split_pieces
cases = [('aaaa', 'aa', 'b'), ('aaa', 'aa', ''), ('abcabc', 'abc', 'xyzxyz'), ('', 'a', 'b'), ('abc', 'abc', ''),
         ('h\u00e9h\u00e9h', '\u00e9', 'e'), ('x.y.z', '.', '\u2192'), ('ab' * 20, 'b', 'BB')]
for text, old, new in cases:
    print(repr(text.replace(old, new)), repr(text.replace(old, new, 1)), repr(text.replace(old, new, 0)), repr(text.replace(old, new, -1)))
print('a b  c'.replace('', '|'), 'abc'.replace('', '-', 2))
line = ' '.join(['x' * 15, 'y' * 16, '\u00e9' * 7, '\u00e9' * 8, '', 'z'])
print(line.split(), line.split(' '), line.split(' ', 2), line.rsplit(None, 2))
print('a\u3000b\x85c\u00a0d\u2003e\u00e9f g\tb\u200bh'.split(), 'x  y\n'.split(None, 1), 'ww1 w1w1 w'.count('w1'), 'abab'.find('ba'))
#### search_with_one_argument
for w in ['', 'a', 'abcabc', 'h\u00e9h\u00e9h\u00e9 x', 'y' * 16 + 'z', 'aaaa']:
    print([(w.find(x), w.rfind(x), w.count(x)) for x in ['', 'a', 'bc', '\u00e9', 'h\u00e9', 'z', 'aa', w]])
    for x in ['c', '\u00e9', 'q']:
        try:
            print(w.index(x), w.rindex(x))
        except ValueError as e:
            print(e)

#### bytes_constructors_with_encoding_and_errors
class S(str):
    def encode(self, *a, **k):
        return b'own'
cases = [
    lambda: bytearray("abc", "utf-8"), lambda: bytearray("abc", encoding="utf-8"),
    lambda: bytes("abc", encoding="UTF8"), lambda: bytes("h\u00e9", "utf-8", "ignore"),
    lambda: bytearray("h\u00e9", "utf8", errors="replace"), lambda: bytes(source="x", encoding="utf-8"),
    lambda: bytearray(source="\u20ac", encoding="utf-8", errors="strict"), lambda: bytes(S("s"), "utf-8"),
    lambda: bytes("abc"), lambda: bytearray("abc"), lambda: bytes(b"x", "utf-8"), lambda: bytearray(3, "utf-8"),
    lambda: bytes("x", errors="strict"), lambda: bytes(errors="strict"), lambda: bytes(encoding="utf-8"),
    lambda: bytearray(encoding="utf-8"), lambda: bytes("x", "utf-8", "strict", "x"), lambda: bytearray("x", "a", "b", "c"),
    lambda: bytes("x", foo=1), lambda: bytearray("x", foo=1), lambda: bytes("x", encoding=1),
    lambda: bytearray("x", "utf-8", errors=3), lambda: bytes("x", source="y"), lambda: bytes("x", "utf-8", encoding="utf-8"),
    lambda: bytes(source=b"ab"), lambda: bytearray(source=[1, 2]), lambda: bytes(3, errors="strict", encoding="utf-8"),
]
for i, f in enumerate(cases):
    try:
        print(i, repr(f()))
    except TypeError as e:
        print(i, type(e).__name__, e)
#### strip_split_and_codecs_of_texts_read_in_place
class S(str):
    pass
texts = ['', ' ', '  ab  ', '\t\nx y\r\n', '\u00a0pad\u00a0', ' \u3000wide\u3000 ', '\u00e9 ', ' \u00e9', 'q' * 15 + '  ',
         '   ' + 'long enough to live on the heap ' * 3, S('  sub  '), ' \x85mid\x85 ']
for t in texts:
    print(repr(t.strip()), repr(t.lstrip()), repr(t.rstrip()), type(t.strip()).__name__)
long = ','.join(['piece %d of a text long enough for the heap' % i for i in range(80)] + ['', '\u00e9' * 9])
for lim in (-1, 0, 1, 63, 64, 65, 200):
    parts, rparts = long.split(',', lim), long.rsplit(',', lim)
    print(lim, len(parts), parts[0], parts[-1][:30], len(rparts), rparts[0][:30])
print(S(long).split(',')[78:], (long + '\n' + long).splitlines(True)[1][-12:], long.splitlines(keepends=1) == [long])
data = b','.join(('part-%03d' % i).encode() for i in range(150)) + b',,'
for lim in (-1, 0, 63, 64, 65, 128, 129, 500):
    pieces = data.split(b',', lim)
    print(lim, len(pieces), pieces[:2], pieces[-3:][:1], len(data.split(b'-0', lim)), bytearray(data).split(b'rt', lim)[-1][:12])
print(b'a::b::::c::'.split(b'::'), b'aaaa'.split(b'aa'), b''.split(b','), data.split(maxsplit=2)[:1] == [data])
for enc, err in (('utf-8', 'strict'), ('ascii', 'replace'), ('latin-1', 'strict'), ('UTF8', 'ignore')):
    t = 'caf\u00e9 ' * 5
    b = t.encode(encoding=enc, errors=err)
    print(b, t.encode(enc, err), b.decode(enc, errors=err), b.decode(encoding=enc, errors='replace'))
for call in (lambda: 'x'.split(''), lambda: b'x'.split(b''), lambda: 'x'.encode(errors=3), lambda: b'\xff'.decode()):
    try:
        call()
    except (ValueError, TypeError, UnicodeDecodeError) as e:
        print(type(e).__name__)
