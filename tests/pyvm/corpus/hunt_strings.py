#### str_casefold_isprintable_maketrans
print("Straße".casefold(), "ΣΑΣ".casefold(), "ﬁ".casefold(), "MiXeD 123".casefold(), "ǅ".casefold(), "µ".casefold(), "".casefold())
print("Straße".casefold() == "STRASSE".casefold(), [w for w in ['b', 'A', 'a', 'B'] if w.casefold() == 'a'])
print("abc".isprintable(), "a\nb".isprintable(), "".isprintable(), "\t".isprintable(), "é€😀".isprintable(), "\x7f".isprintable(), "\u200b".isprintable(), " ".isprintable(), "\xa0".isprintable())
t = str.maketrans('abc', 'xyz'); print(t, 'aabbcc'.translate(t))
print(str.maketrans('ab', 'xy', 'c'), 'abcabc'.translate(str.maketrans('ab', 'xy', 'c')))
print(str.maketrans({'a': 'A', 98: None, 'c': 'cc'}), 'abc'.translate(str.maketrans({'a': 'A', 98: None, 'c': 'cc'})))
print('hello world'.translate(str.maketrans('', '', 'lo')), str.maketrans('é', 'e'))
import string
print('Hello, World!'.translate(str.maketrans('', '', string.punctuation)))
for args in [('ab', 'x'), ([1],), ({'ab': 1},), ({1.5: 1},), (1, 2)]:
    try: str.maketrans(*args)
    except (TypeError, ValueError) as e: print(type(e).__name__, e)
#### ellipsis_name
print(Ellipsis, Ellipsis is ..., repr(Ellipsis), type(Ellipsis).__name__, [1, 2][...] if False else "", Ellipsis == ...)
import builtins
print(builtins.Ellipsis is Ellipsis)
def f(): ...
print(f())
