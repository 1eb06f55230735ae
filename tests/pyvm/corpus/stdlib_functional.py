# The functional and binary-data modules: operator, functools, itertools, bisect, struct, zlib
# and hashlib. Each block from a "#### name" line to the next is one program, run in the machine
# and in the host's python3; standard output and status must agree. Deliberate differences (own
# messages, limits, the eager natives) are tested in numeric_modules_test.cpp.

#### operator_functions
import operator as op
print(op.add(2, 3), op.sub(2, 3), op.mul("ab", 2), op.truediv(7, 2), op.floordiv(7, 2), op.mod(7, 3), op.pow(2, 10), op.neg(3), op.pos(-3), op.abs(-4), op.inv(5), op.invert(5))
print(op.lshift(1, 4), op.rshift(16, 2), op.and_(6, 3), op.or_(6, 3), op.xor(6, 3), op.not_(0), op.truth([]), op.is_(None, None), op.is_not(1, None), op.lt(1, 2), op.ge(1, 2), op.eq("a", "a"), op.ne(1, 1))
print(op.concat([1], [2]), op.contains([1, 2], 2), op.countOf([1, 2, 1, 1], 1), op.indexOf("abc", "c"), op.getitem({"k": 5}, "k"), op.length_hint([1, 2, 3]), op.length_hint(5, 7))
d = {}; op.setitem(d, "a", 1); op.setitem(d, "b", 2); op.delitem(d, "a"); print(d, op.index(5), op.index(2 ** 100), op.index(True), type(op.index(True)).__name__)
l = [1]; print(op.iadd(l, [2]) is l, l, op.iadd(1, 2), op.imul([0], 3), op.ior({1}, {2}), op.isub(5, 2), op.ipow(2, 3), op.iconcat([1], (2,)))
print(op.itemgetter(1, 0)("ab"), op.itemgetter(2)([1, 2, 3]), op.itemgetter("x")({"x": 9}), repr(op.itemgetter(1, "a")))
class O: pass
o = O(); o.a = O(); o.a.b = 5; o.c = 1
print(op.attrgetter("a.b")(o), op.attrgetter("c", "a.b")(o), repr(op.attrgetter("a.b", "c")))
print(op.methodcaller("upper")("ab"), op.methodcaller("split", ",", maxsplit=1)("a,b,c"), repr(op.methodcaller("f", 1, k=2)), op.call(max, 1, 5))
print(sorted([(1, "b"), (0, "c"), (1, "a")], key=op.itemgetter(1)), op.__add__(1, 2), op.__index__(3))
class I:
    def __index__(self): return 7
print(op.index(I()))
for call in (lambda: op.index(1.5), lambda: op.index("3"), lambda: op.concat(1, 2), lambda: op.indexOf([1, 2], 3), lambda: op.attrgetter(1), lambda: op.methodcaller(1)):
    try:
        call()
    except (TypeError, ValueError) as e:
        print(type(e).__name__, e)

#### functools_tools
import functools, operator
print(functools.reduce(operator.add, [1, 2, 3]), functools.reduce(operator.add, [], 10), functools.reduce(lambda a, b: a * b, range(1, 6), 1), functools.reduce(max, "hello"))
p = functools.partial(int, base=2)
print(p("101"), p.func is int, p.args, p.keywords, repr(functools.partial(max, 1)), functools.partial(p, "11")())
add3 = functools.partial(lambda a, b, c: (a, b, c), 1)
print(add3(2, 3), functools.partial(add3, 2)(3), functools.partial(add3, c=9)(2))
@functools.lru_cache(maxsize=2)
def f(x):
    return x * 2
print(f(1), f(1), f(2), f(3), f(1), f.cache_info(), f.cache_parameters())
f.cache_clear(); print(f.cache_info())
@functools.cache
def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)
print(fib(90), fib.cache_info().currsize)
@functools.lru_cache
def g(a, b=1):
    return a + b
print(g(1), g(1, b=1), g(1, 1), g.cache_info())
def deco(fn):
    @functools.wraps(fn)
    def w(*a, **k):
        return fn(*a, **k)
    return w
@deco
def hello(x):
    return x
print(hello.__name__, hello.__wrapped__.__name__, hello(3), functools.WRAPPER_UPDATES)
class C:
    def __init__(self):
        self.n = 0
    @functools.cached_property
    def v(self):
        self.n += 1
        return 42
c = C(); print(c.v, c.v, c.n, "v" in c.__dict__)
@functools.total_ordering
class V:
    def __init__(self, x): self.x = x
    def __eq__(self, o): return self.x == o.x
    def __lt__(self, o): return self.x < o.x
print(V(1) <= V(2), V(3) >= V(2), V(1) > V(2), V(2) <= V(2), sorted([V(3), V(1)])[0].x)
@functools.singledispatch
def kind(x):
    return "object"
@kind.register(int)
def _(x):
    return "int"
@kind.register(list)
def _(x):
    return "list"
print(kind(1), kind(True), kind([]), kind(1.5), kind("s"), kind.dispatch(bool) is kind.dispatch(int))
print(sorted([3, 1, 2], key=functools.cmp_to_key(lambda a, b: b - a)))
class M:
    def act(self, x, y): return (x, y)
    act1 = functools.partialmethod(act, 1)
print(M().act1(2))
try:
    functools.total_ordering(type("E", (), {}))
except ValueError as e:
    print(e)
try:
    functools.reduce(1, [1, 2])
except TypeError:
    print("TypeError")

#### itertools_combinatorics
import itertools as it
print(list(it.combinations("abcd", 2)), list(it.combinations("ab", 3)), list(it.combinations("", 0)))
print(list(it.permutations("abc", 2)), list(it.permutations("ab", 3)), list(it.permutations(range(3))))
# Every order of every length, and the edges of a 64-item pool.
print([(n, r, list(it.permutations(range(n), r)) == sorted(it.permutations(range(n), r)), len(list(it.permutations("abcdef"[:n], r))),
        list(it.combinations(range(n), r))[-1:]) for n in range(6) for r in range(n + 2)])
print(list(it.permutations(range(64), 2))[-2:], list(it.combinations(range(64), 63))[-1][:3])
print(list(it.product("ab", repeat=2)), list(it.product()), list(it.product("ab", repeat=0)), list(it.product("ab", [])), list(it.product([1, 2], "xy")))
print(len(list(it.product(range(10), repeat=4))), list(it.combinations_with_replacement("abc", 2)), list(it.combinations_with_replacement("", 2)))
print(list(it.islice("abcdefg", 2)), list(it.islice("abcdefg", 1, 6, 2)), list(it.islice(it.count(), 5)), list(it.islice(it.count(5, 3), 4)), list(it.islice(it.count(10, -2), 3)))
src = iter(range(10)); print(list(it.islice(src, 3)), next(src))
print(list(it.chain("ab", [1, 2], ())), list(it.chain.from_iterable(["ab", "cd"])), list(it.chain()))
print(list(it.accumulate([1, 2, 3, 4])), list(it.accumulate([1, 2, 3], lambda a, b: a * b)), list(it.accumulate([1, 2], initial=10)), list(it.accumulate([])))
print([(k, list(g)) for k, g in it.groupby("aabbbcdd")], [(k, len(list(g))) for k, g in it.groupby([1, 3, 2, 4, 5], key=lambda x: x % 2)])
groups = it.groupby("aabb"); k1, g1 = next(groups); k2, g2 = next(groups); print(k1, list(g1), k2, list(g2))
print(list(it.compress("abcdef", [1, 0, 1, 0, 1, 1])), list(it.dropwhile(lambda x: x < 3, [1, 2, 3, 1])), list(it.takewhile(lambda x: x < 3, [1, 2, 3, 1])))
print(list(it.filterfalse(None, [0, 1, "", "a"])), list(it.filterfalse(lambda x: x % 2, range(6))), list(it.starmap(pow, [(2, 3), (3, 2)])), list(it.pairwise("abcd")))
print(list(it.islice(it.cycle("ab"), 5)), list(it.repeat("x", 3)), list(it.repeat(1, -2)), repr(it.repeat("a", 2)), list(it.zip_longest("abc", "d", fillvalue="-")), list(it.zip_longest()))
a, b = it.tee([1, 2, 3]); print(next(a), list(b), list(a), it.tee([], 0))
c = it.count(2 ** 63 - 2)
print(next(c), next(c))

#### bisect_functions
import bisect
l = [1, 3, 3, 5]
print(bisect.bisect_left(l, 3), bisect.bisect_right(l, 3), bisect.bisect(l, 0), bisect.bisect(l, 9), bisect.bisect_left(l, 3, 2), bisect.bisect_right(l, 3, 0, 2))
bisect.insort(l, 4); bisect.insort_left(l, 0); bisect.insort_right(l, 3); print(l)
recs = [("a", 1), ("b", 5), ("c", 9)]
print(bisect.bisect_left(recs, 5, key=lambda r: r[1]), bisect.bisect_right(recs, 5, key=lambda r: r[1]))
bisect.insort(recs, ("x", 6), key=lambda r: r[1]); print(recs)
try:
    bisect.bisect([1], 1, -1)
except ValueError as e:
    print(e)

#### struct_records
import struct
print(struct.calcsize(">iHq"), struct.calcsize("<3s2x?"), struct.calcsize("!10p"), struct.calcsize(""), struct.calcsize("<dfQ"))
b = struct.pack(">iHq", -1, 65535, -2 ** 63); print(b, struct.unpack(">iHq", b))
print(struct.pack("<hHbB", -2, 2, -3, 250), struct.unpack("<Q", b"\xff" * 8), struct.unpack("<q", b"\xff" * 8), struct.pack("<?", 5), struct.unpack("??", b"\x00\x07"))
print(struct.pack("5p", b"abcdefgh"), struct.unpack("5p", struct.pack("5p", b"abcdefgh")), struct.pack("3s", b"a"), struct.unpack("3s", b"abc"), struct.pack("c", b"z"))
print(struct.pack("<d", 1.5), struct.unpack("<f", struct.pack("<f", 0.1)), struct.pack(">f", 2), struct.unpack(">d", struct.pack(">d", -0.0)), struct.pack("<I", 2 ** 32 - 1))
s = struct.Struct("<hh"); print(s.size, s.format, s.unpack(b"\x01\x00\x02\x00"), s.pack(3, 4), list(s.iter_unpack(b"\x01\x00\x02\x00\x03\x00\x04\x00")))
buf = bytearray(8); struct.pack_into("<hh", buf, 2, 7, 8); print(buf, struct.unpack_from("<h", buf, 4), struct.unpack_from("<h", bytes(buf), offset=2))
print(list(struct.iter_unpack("<B", b"\x01\x02\x03")), struct.unpack("<i", bytearray(b"\x01\x00\x00\x00")), struct.pack("<4x"), struct.pack("=i", 1), struct.pack("!h", 1))
for call in (lambda: struct.pack("<h", 32768), lambda: struct.pack("B", 1.0), lambda: struct.pack("<I", -1), lambda: struct.unpack("<I", b"abc"),
             lambda: struct.pack("i", 1, 2), lambda: struct.calcsize("y"), lambda: struct.pack("c", b"ab"), lambda: struct.unpack_from("<i", b"ab"), lambda: struct.iter_unpack("", b"")):
    try:
        call()
    except struct.error:
        print("struct.error")
print(issubclass(struct.error, Exception))

#### zlib_round_trips
import zlib
data = b"hello world " * 1000 + bytes(range(256))
z = zlib.compress(data)
print(len(data), zlib.decompress(z) == data, zlib.decompress(zlib.compress(data, 9)) == data, zlib.decompress(zlib.compress(b"")), zlib.compress(b"abc", 0)[:2])
print(zlib.crc32(b"abc"), zlib.crc32(b"c", zlib.crc32(b"ab")), zlib.crc32(b""), zlib.crc32(data), zlib.adler32(b"abc"), zlib.adler32(b""), zlib.adler32(b"c", zlib.adler32(b"ab")))
co = zlib.compressobj(6)
parts = [co.compress(data[:100]), co.compress(data[100:]), co.flush()]
whole = b"".join(parts)
do = zlib.decompressobj()
print(zlib.decompress(whole) == data, do.decompress(whole) == data, do.eof, zlib.decompress(zlib.compress(data), 15) == data)
do2 = zlib.decompressobj(); half = len(z) // 2
print(do2.decompress(z[:half]) + do2.decompress(z[half:]) == data, do2.eof)
print(zlib.MAX_WBITS, zlib.DEFLATED, zlib.Z_BEST_COMPRESSION, zlib.Z_FINISH, zlib.Z_DEFAULT_COMPRESSION)
for call in (lambda: zlib.decompress(b"garbage"), lambda: zlib.decompress(z[:10]), lambda: zlib.decompress(z[:-1] + bytes([z[-1] ^ 1]))):
    try:
        call()
    except zlib.error:
        print("zlib.error")
try:
    zlib.compress(b"x", 10)
except (ValueError, zlib.error):
    print("bad level")

#### hashlib_digests
import hashlib
print(hashlib.sha256(b"abc").hexdigest(), hashlib.md5(b"").hexdigest(), hashlib.sha1(b"abc").hexdigest())
print(hashlib.sha512(b"abc").hexdigest())
h = hashlib.new("SHA256"); h.update(b"a"); h.update(bytearray(b"bc")); print(h.hexdigest() == hashlib.sha256(b"abc").hexdigest(), h.name, h.digest_size, h.block_size)
c = h.copy(); c.update(b"d"); print(h.hexdigest() != c.hexdigest(), c.hexdigest() == hashlib.sha256(b"abcd").hexdigest(), h.digest()[:4], len(hashlib.sha512().digest()))
print(hashlib.md5(b"x" * 100000).hexdigest(), hashlib.sha1().block_size, hashlib.sha512().block_size, sorted(hashlib.algorithms_guaranteed & {"md5", "sha1", "sha256", "sha512"}))
try:
    hashlib.new("nope")
except ValueError:
    print("ValueError")
try:
    hashlib.sha256("text")
except TypeError:
    print("TypeError")
# Only objects with a byte buffer are hashed: an int is not a count of zero bytes.
for data in (5, [1, 2], (3,), 1.5, True):
    for call in (lambda: hashlib.sha1(data).hexdigest(), lambda: hashlib.md5().update(data)):
        try:
            print(call())
        except TypeError as e:
            print("TypeError", e)

#### byte_functions_refuse_numbers
# An int is no buffer: it never stands for that many zero bytes.
import binascii, io, struct, zlib
calls = [lambda: zlib.compress(5), lambda: zlib.adler32(4), lambda: zlib.compressobj().compress(3),
         lambda: binascii.hexlify(3), lambda: binascii.unhexlify(2), lambda: binascii.crc32(3),
         lambda: struct.unpack("<I", 4), lambda: struct.unpack_from("<B", 3), lambda: list(struct.iter_unpack("<B", 2)),
         lambda: io.BytesIO(3), lambda: io.BytesIO().write(3), lambda: open("n.bin", "wb").write(4)]
for call in calls:
    try:
        print(call())
    except TypeError:
        print("TypeError")
print(zlib.adler32(bytearray(b"ab")), binascii.hexlify(bytearray(b"\x01")), struct.unpack_from("<H", bytearray(b"\x01\x02"), 0),
      io.BytesIO(bytearray(b"xy")).read(), io.BytesIO(None).read(), open("n.bin", "rb").read())

#### functools_itertools_together
import functools, operator, itertools, collections.abc, copy, contextlib, abc, types
@functools.lru_cache(maxsize=None, typed=True)
def t(x): return type(x).__name__
print(t(1), t(1.0), t.cache_info())
@functools.total_ordering
class G:
    def __init__(self, v): self.v = v
    def __eq__(self, o): return self.v == o.v
    def __ge__(self, o): return self.v >= o.v
print(G(1) < G(2), G(2) <= G(2), G(3) > G(2))
p = functools.partial(sorted, key=len)
print(p(["ccc", "a", "bb"]), repr(functools.partial(sorted, key=len))[:25])
print(list(itertools.starmap(operator.mul, zip([1, 2, 3], [4, 5, 6]))), sum(itertools.accumulate(range(5), operator.mul)))
data = sorted([("a", 1), ("b", 2), ("a", 3)], key=operator.itemgetter(0))
print({k: [v for _, v in g] for k, g in itertools.groupby(data, key=operator.itemgetter(0))})
class Node:
    def __init__(self, v): self.v = v; self.children = []
root = Node(1); child = Node(2); root.children.append(child); child.parent = root
clone = copy.deepcopy(root)
print(clone.children[0].parent is clone, clone is not root)
class Stack(contextlib.ExitStack): pass
with Stack() as s:
    s.callback(lambda: print("cb"))
print(functools.reduce(operator.mul, range(1, 10)))
@functools.singledispatch
def show(x): return "base"
@show.register(collections.abc.Sequence)
def _(x): return "seq"
print(show([1]), show("s"), show(3))
class Cm:
    @functools.cached_property
    def val(self): return [1]
c = Cm(); print(c.val is c.val)
print(list(itertools.islice(itertools.cycle([1, 2]), 5)))
print(sorted(itertools.chain.from_iterable([[3], [1, 2]])), list(itertools.compress(range(5), [1, 0, 1])))

#### lru_cache_errors_counts_and_orders
import functools
calls = []
@functools.lru_cache(maxsize=2)
def f(a, b=1, *, c=0):
    calls.append((a, b, c))
    if a < 0:
        raise ValueError("neg %d" % a)
    return a + b + c
print(f(1), f(1), f(2), f(1, b=3), f(1, c=2), f(3), f(1), f.cache_info())
try:
    f(-1)
except ValueError as e:
    print("raised", e, f.cache_info())
try:
    f([1])
except TypeError as e:
    print("unhashable", e, f.cache_info())
f.cache_clear()
print(f.cache_info(), calls)
@functools.lru_cache(maxsize=0)
def h(x):
    return x * 3
print(h(2), h(2), h(x=[1]), h.cache_info())
class Untruthful:
    def __bool__(self):
        raise RuntimeError("no truth")
try:
    functools.lru_cache(maxsize=4, typed=Untruthful())(lambda x: x)(1)
except RuntimeError as e:
    print("typed", e)
@functools.lru_cache
def k(*a, **kw):
    return len(a), sorted(kw)
print(k(1, 2, x=1), k(1, 2, x=1), k(x=1, y=2), k(y=2, x=1), k.cache_info(), k.__wrapped__(3))
