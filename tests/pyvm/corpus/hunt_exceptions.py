#### exception_str_and_system_exit
import sys
e = ValueError([1, "a"]); print(repr(str(e)), repr(e), str(KeyError([1])))
print(str(ValueError({1: 2})), str(ValueError(1.5)), str(ValueError(None)), str(ValueError((1, 2))), str(ValueError([1], {2: 3})))
class Obj:
    def __repr__(self): return 'Obj!'
print(str(RuntimeError(Obj())), f'{TypeError([Obj()])}', '%s' % IndexError([]))
try:
    sys.exit(2)
except SystemExit as e:
    print('caught', e.code, type(e).__name__)
try:
    sys.exit('message')
except SystemExit as e:
    print('caught', e.code)
def work():
    try:
        sys.exit(5)
    finally:
        print('cleanup ran')
try:
    work()
except SystemExit as e:
    print('exit code', e.code, e.args)
try:
    raise SystemExit(1, 2)
except SystemExit as e:
    print(e.code)
print(SystemExit().code, SystemExit(None).code)
try:
    sys.exit()
except BaseException as e:
    print(type(e).__name__, e.code)
try:
    sys.exit(None)
except SystemExit as e:
    print(repr(e), e.code, e.args)
try:
    sys.exit(1)
except Exception:
    print('not here')
except SystemExit:
    print('SystemExit is not an Exception')
sys.exit(7)
#### handler_corners
class MyErr(Exception):
    def __init__(self, a, b): super().__init__(a, b); self.a = a
try: raise MyErr(1, 2)
except MyErr as e: print(e, e.args, e.a, repr(e))
try:
    try: raise ValueError('inner')
    finally: print('finally runs')
except ValueError as e: print('outer caught', e)
def r():
    for i in range(3):
        try:
            if i == 1: return i
        finally:
            print('fin', i)
print(r())
try:
    raise TypeError('t')
except (ValueError, TypeError) as e:
    print('tuple catch', type(e).__name__)
else:
    print('no')
err = None
try: 1 / 0
except ZeroDivisionError as e: err = e
print(type(err).__name__, err.args)
try: e
except NameError: print('e unbound after except')
#### exception_super_str
class E(Exception):
    def __init__(self, msg): super().__init__(f'E: {msg}')
    def __str__(self): return super().__str__().upper()
print(str(E('x')), E('y').args, f'{E("z")}', '%s' % E('w'), [str(E('v'))])
class K(KeyError):
    def __str__(self): return 'K:' + super().__str__()
print(str(K('a')), BaseException.__str__(ValueError('plain')), ValueError.__str__(ValueError(1, 2)))
class OE(OSError):
    def __str__(self): return '<' + super().__str__() + '>'
print(str(OE(2, 'No such file', 'x.txt')))
try:
    raise E('boom')
except Exception as e:
    print('caught', e)
