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

#### slice_stores
class J(int):
    pass
row = 0
for start in (None, 0, 2, -2, 9, -9, True, False, J(1)):
    for stop in (None, 1, 4, -1, 9, True, J(3)):
        for step in (None, 1, -1, 2, -3, True, J(-2)):
            k = slice(start, stop, step)
            a = list(range(6))
            n = len(a[k])
            a[k] = ["p", "q"] if step in (None, 1) else list("abcdef"[:n])
            b = list(range(6))
            del b[k]
            c = list(range(6))
            c[k] = c if step in (None, 1) else c[:n]
            print(row, a, b, c)
            row += 1
a = list(range(6))
for k, v in ((slice(None, None, 2), [1]), (slice(1, 2, 0), []), (slice(2**70, None), [7])):
    try:
        a[k] = v
        print(a)
    except (ValueError, TypeError) as e:
        print(type(e).__name__, e)

#### range_items_and_slices
class I:
    def __index__(self):
        return 2
bounds = (None, -100, -7, -1, 0, 1, 3, 8, 100, True)
for r in (range(10), range(3, 50, 4), range(20, -7, -3), range(5, 5)):
    items = [r[i] for i in range(-len(r), len(r))]
    print(r, len(r), items == list(r), r[-1] if r else None)
    for a in bounds:
        for b in bounds:
            row = [r[a:b], r[a:b:2], r[a:b:-1], r[b:a:-3], r[a:b:2**40], r[a:b:-2**40]]
            print(a, b, [list(x) for x in row], [len(x) for x in row], list(row[3]) == list(r)[b:a:-3])
    print(list(r[I():]), list(r[:I():I()]), list(r[False:True]), r[I()] if len(r) > 2 else None, r[True] if r else None)
big = range(-2**63, 2**63 - 1, 2**61)
print(len(big), big[5], big[-1], list(big[1:3]), list(big[1:5:2]), list(big[-2:1:-2]), list(big[:-2**70]), list(big[5:7]))
for bad in (lambda: range(3)[3], lambda: range(3)[-4], lambda: range(3)[1.5], lambda: range(3)[::0],
            lambda: range(3)["a":], lambda: range(3)[:[]], lambda: len(range(-2**63, 2**63 - 1))):
    try:
        print(bad())
    except (IndexError, TypeError, ValueError, OverflowError) as e:
        print(type(e).__name__, e)
