# A local's attribute read right after the local (`o.x`), and kept in a local at once
# (`y = o.x`), while the objects a site meets change: shapes, slots, properties, attributes
# removed, other classes at the same site and attributes of the class. Each "#### name" block is
# run in the machine and in the host's python3; standard output and status must agree.

#### shapes_and_kinds
class P:
    __slots__ = ('a', 'b', 'c')
    def __init__(self, a, b):
        self.a = a
        self.b = b

class Q:
    def __init__(self, a):
        self.a = a
    @property
    def b(self):
        return self.a * 2

def reads(objs):
    total = 0
    for o in objs:
        a = o.a
        total += a
        total += o.a + o.b
        try:
            c = o.c
            total += c
        except AttributeError:
            total += 1000
    return total

objs = [P(i, i + 1) for i in range(20)] + [Q(i) for i in range(20)]
for i in range(0, 20, 7):
    objs[i].c = i
print(reads(objs))
for o in objs[20:26]:
    o.extra = 1
print(reads(objs))
Q.b = property(lambda self: -self.a)
print(reads(objs))
del objs[0].c
del objs[21].a
try:
    print(reads(objs))
except AttributeError as e:
    print('missing', e)

#### class_changes_under_a_site
class A:
    def __init__(self):
        self.v = 1
class B:
    v = 'class'
    def __init__(self):
        self.w = 2

def read(o):
    x = o.v
    return x

a = A()
print([read(a) for _ in range(3)])
b = B()
print(read(b), read(a))
b.v = 'own'
print(read(b))
del b.v
print(read(b))
B.v = 'changed'
print(read(b), read(a))
A.v = 'shadowed'
print(read(A()))
del a.v
print(read(a))

#### kept_in_locals
class Node:
    def __init__(self, value, next):
        self.value = value
        self.next = next

head = None
for i in range(10):
    head = Node(i, head)

def walk(o):
    out = []
    while o is not None:
        v = o.value
        out.append(v)
        o = o.next
    return out
print(walk(head))

def swap(o):
    a = o.value
    o = o.next
    b = o.value
    return a, b
print(swap(head))

def unbound(flag):
    if flag:
        o = Node(1, None)
    v = o.value
    return v
print(unbound(True))
try:
    unbound(False)
except UnboundLocalError as e:
    print(type(e).__name__)

def attribute_of_a_number(n):
    x = n.real
    return x + n.imag
print(attribute_of_a_number(7), attribute_of_a_number(2.5))
