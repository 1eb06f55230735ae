#### missing_modules_raise_module_not_found
for name in ['no_such_module_here', 'no_such_package.sub']:
    try:
        __import__(name)
    except ModuleNotFoundError as e:
        print(type(e).__name__, isinstance(e, ImportError), e, e.name, e.path)
e = ImportError('boom')
print(e.name, e.msg, e.path)
e.name = 'set'
print(e.name)
try:
    import tkinter
except ImportError:
    tkinter = None
print('imported or not')
try:
    from sys import no_such_name
except ImportError as e:
    print(type(e).__name__, e)
try:
    from . import sibling
except ImportError as e:
    print(type(e).__name__, e)
#### syntax_errors_of_eval_exec_compile_are_catchable
for src in ['1 +', 'x = = 2', 'a b', 'x = 1\ny = = 2']:
    for run in (exec, lambda s: compile(s, 'name.py', 'exec')) + ((eval,) if '\n' not in src else ()):
        try:
            run(src)
        except SyntaxError as e:
            print(type(e).__name__, e.lineno, e.filename, type(e.msg).__name__, e.offset is not None)
for src in ['x = 1', 'import os', '']:
    try:
        eval(src)
    except SyntaxError as e:
        print('eval', repr(src), type(e).__name__, e.filename)
#### syntax_error_objects
e = SyntaxError('bad thing', ('/a/b/f.py', 3, 4, 'text\n', 3, 6))
print(str(e), e.msg, e.filename, e.lineno, e.offset, repr(e.text), e.end_lineno, e.end_offset)
print(repr(str(SyntaxError())), SyntaxError().msg, str(SyntaxError('m')), SyntaxError('m').lineno)
print(str(SyntaxError('m', (None, 3, 4, 't'))), str(SyntaxError('m', ('f', None, 4, 't'))))
print(issubclass(IndentationError, SyntaxError), str(IndentationError('i', ('g.py', 1, 1, 'x'))))
e.lineno, e.msg = 9, 'changed'
o = OSError(2, 'gone')
o.filename = 'f.txt'
print(e.lineno, e.msg, e.offset, o.filename, o.errno)
#### compile_returns_a_code_object
c = compile('x = 1 + 2\nprint("ran", x)', '<s>', 'exec')
print(type(c).__name__, c.co_filename)
exec(c)
print(eval(compile('3 * 4', '<s>', 'eval')), eval(compile(b'2 + 2', 'f', 'eval')))
ns = {}
exec(compile('y = 5', 'f', 'exec'), ns)
print(ns['y'], eval(compile('y = 6', 'f', 'exec'), ns), ns['y'])
print(eval(compile('y * 2', 'f', 'eval'), ns), exec(compile('y + 1', 'f', 'eval'), ns))
import builtins
print(builtins.compile is compile)
for args in [('1', 'f', 'bogus'), (1, 'f', 'exec'), ('1', 'f')]:
    try:
        compile(*args)
    except (ValueError, TypeError) as e:
        print(type(e).__name__, e)
#### builtins_raise_ordinary_errors
cases = [
    lambda: ord('ab'), lambda: ord(''), lambda: ord(5), lambda: ord(b'xy'),
    lambda: chr(65.0), lambda: chr('a'), lambda: chr(2**70), lambda: chr(-1),
    lambda: hex(3.0), lambda: bin('1'), lambda: oct(None),
    lambda: print('x', bogus=1), lambda: print('x', sep=1), lambda: print('x', end=2), lambda: print('x', file=3),
    lambda: sorted([1], foo=1), lambda: iter(5, None), lambda: isinstance(1, 5), lambda: issubclass(1, int),
    lambda: issubclass(int, 'x'), lambda: super(5, 1), lambda: len(1), lambda: setattr(object(), name='x', value=1),
    lambda: abs(x=1), lambda: list(x=1), lambda: tuple(iterable=()), lambda: float(x=1), lambda: int(y=1),
    lambda: bytes('x'), lambda: bytes('x', 5), lambda: bytes(x=1), lambda: type(1, (), {}), lambda: object(1),
]
class L:
    def __init__(self, n): self.n = n
    def __len__(self): return self.n
cases += [lambda: len(L(-1)), lambda: len(L('x')), lambda: len(L(2**70))]
for f in cases:
    try:
        f()
        print('no error')
    except Exception as e:
        print(type(e).__name__, e)
class I:
    def __index__(self): return 66
print(chr(I()), hex(I()), bin(I()), oct(I()), bytes([I(), 67]), bytearray([65, I()]))
try:
    bytes([256])
except ValueError as e:
    print(e)
