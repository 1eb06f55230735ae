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
