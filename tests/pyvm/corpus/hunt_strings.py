#### ellipsis_name
print(Ellipsis, Ellipsis is ..., repr(Ellipsis), type(Ellipsis).__name__, [1, 2][...] if False else "", Ellipsis == ...)
import builtins
print(builtins.Ellipsis is Ellipsis)
def f(): ...
print(f())
