#### slice_bounds
a = list(range(10))
t = tuple(a)
s = "abcdefghij"
for step in (1, 2, 3, -1, -2, -3, 2**62, -2**62, 2**63 - 1, -2**63):
    for start in (None, 0, 3, -3, 9, 100, -100):
        for stop in (None, 0, 5, -5, 100, -100):
            k = slice(start, stop, step)
            print(step, start, stop, a[k], t[k], s[k])
b = list(range(10))
b[::-3] = "wxyz"
b[8:2:-(2**63)] = [None]
print(b)

#### item_index
class Items(list):
    def __getitem__(self, i):
        return ("sub", i)
    def __setitem__(self, i, v):
        print("set", i, v)
items = [10, 20, 30]
pair = (4, 5)
for i in (0, 2, -1, -3, 3, -4):
    for box in (items, pair, Items(items)):
        try:
            print(i, box[i])
        except IndexError as e:
            print(i, "IndexError", e)
for i in (1, -1, 3, -4):
    try:
        items[i] = i * 7
    except IndexError as e:
        print("IndexError", e)
Items(items)[1] = 5
try:
    pair[0] = 1
except TypeError as e:
    print("TypeError", e)
print(items, True and items[True], items[False])

#### comprehension_names
limit = 3
def maker(v, cells):
    pool = tuple(range(8))
    order = [5, 1, 4]
    picked = tuple(pool[i] for i in order)
    counted = sum((1 if v in c else 0) for c in cells)
    above = [pool[j] + v for j in order if j > limit]
    late = [x * w for x in order]
    w = 2
    return picked, counted, above, late
def unbound():
    gone = 1
    del gone
    try:
        return [gone for _ in range(2)]
    except NameError as e:
        return type(e).__name__
try:
    maker(1, [[1], [2]])
except NameError as e:
    print(type(e).__name__)
print(unbound())

#### set_order_and_iteration
class Custom(set):
    def __le__(self, other):
        return "custom"
small, big = frozenset({1, 2}), {1, 2, 3}
for x, y in ((small, big), (big, small), (small, set(small)), (Custom({1}), big), (big, Custom({1})), ({}.keys(), big)):
    print(x <= y, x < y, x >= y, x > y, x == y)
for bad in ([1], 1, "s"):
    try:
        print(big < bad)
    except TypeError as e:
        print("TypeError", e)
print(sorted(k for k in big), sorted(frozenset("ab")), [k for k in {"x": 1, 2: 3}])
