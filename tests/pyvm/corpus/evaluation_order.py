#### dict_comprehension_evaluates_the_key_first
log = []
def k(i):
    log.append(('k', i))
    return i
def v(i):
    log.append(('v', i))
    return i * 10
d = {k(i): v(i) for i in range(3)}
print(d, log)
it = iter(range(6))
print({next(it): next(it) for _ in range(3)})
#### ascii_conversions
print(f"{'é'!a}", f"{'x€'!a:>12}", "%a" % "é", "%a|%5a" % ("ü\U0001F600", 1), "{!a}".format('ñ'), ascii('é'))
#### bare_yield_before_a_semicolon
def g():
    x = yield; yield x
    yield;
gen = g()
print(next(gen), gen.send(5), next(gen))
#### reversed_falls_back_to_len_and_getitem
class Seq:
    def __len__(self):
        return 3
    def __getitem__(self, i):
        return 'abc'[i]
print(list(reversed(Seq())), list(reversed(range(4))), list(reversed('xyz')))
