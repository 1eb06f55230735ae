# Linear algebra over a fixed set of matrices, printed one line per case as "case|v1 v2 ...":
# inverses, solutions, determinants, Cholesky factors, QR factors, symmetric eigenvalues,
# general eigenvalues (sorted), singular values, and the complex eigen, SVD and Cholesky paths.
# Runs in the machine against the native module and on the host against numpy.linalg; the test
# compares the numbers within a tolerance. Eigenvectors and singular vectors are compared through
# the magnitudes of their entries, since any unit multiple of an eigenvector is an equally valid
# answer (the matrices have distinct eigenvalues and singular values). Deliberate differences:
# eig of real input is always complex here (numpy gives a real array when every eigenvalue is
# real), so both sides print eigenvalues as complex numbers, sorted.
try:
    import _numpy_linalg as L
    MACHINE = True
except ImportError:
    import numpy.linalg as L
    MACHINE = False
import numpy as np


def rnd(seed, rows, cols):
    # A small linear congruential generator, so that both sides see the same matrices.
    out = []
    x = seed
    for i in range(rows):
        row = []
        for j in range(cols):
            x = (x * 1103515245 + 12345) % 2147483648
            row.append((x / 2147483648.0) * 4.0 - 2.0)
        out.append(row)
    return out


def flat(v):
    if isinstance(v, (list, tuple)):
        r = []
        for x in v:
            r.extend(flat(x))
        return r
    if isinstance(v, complex):
        return [v.real, v.imag]
    return [float(v)]


def show(name, v):
    if hasattr(v, "tolist"):
        v = v.tolist()
    print(name + "|" + " ".join(repr(x) for x in flat(v)))


def matmul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(len(b))) for j in range(len(b[0]))] for i in range(len(a))]


def ctrans(a):
    return [[complex(a[j][i]).conjugate() for j in range(len(a))] for i in range(len(a[0]))]


def symmetric(m):
    n = len(m)
    return [[m[i][j] + m[j][i] for j in range(n)] for i in range(n)]


def spd(m):
    n = len(m)
    p = matmul(m, [list(r) for r in zip(*m)])
    return [[p[i][j] + (n if i == j else 0) for j in range(n)] for i in range(n)]


def hermitian_pd(re, im):
    n = len(re)
    a = [[complex(re[i][j], im[i][j]) for j in range(n)] for i in range(n)]
    p = matmul(a, ctrans(a))
    return [[p[i][j] + (n if i == j else 0) for j in range(n)] for i in range(n)]


for n in (1, 2, 3, 5, 8):
    a = rnd(n * 7 + 1, n, n)
    b = rnd(n * 11 + 3, n, 2)
    show("inv %d" % n, L.inv(a))
    show("solve %d" % n, L.solve(a, b))
    show("det %d" % n, L.det(a))
    show("slogdet %d" % n, L.slogdet(a))
    show("cholesky %d" % n, L.cholesky(spd(a)))
    q, r = L.qr(a)
    show("qr q %d" % n, q)
    show("qr r %d" % n, r)
    w, v = L.eigh(symmetric(a))
    show("eigh w %d" % n, w)
    show("eigh absv %d" % n, [[abs(x) for x in row] for row in v.tolist()])
    w = [complex(z) for z in L.eig(a)[0].tolist()]
    show("eig w %d" % n, sorted(w, key=lambda z: (round(z.real, 9), round(z.imag, 9))))
    u, s, vh = L.svd(a)
    show("svd s %d" % n, s)
    show("svd absu %d" % n, [[abs(x) for x in row] for row in u.tolist()])
    show("svd absvh %d" % n, [[abs(x) for x in row] for row in vh.tolist()])

for rows, cols in ((3, 2), (2, 3), (5, 3)):
    a = rnd(rows * 13 + cols, rows, cols)
    q, r = L.qr(a, "complete")
    show("qr complete r %dx%d" % (rows, cols), r)
    show("svd s %dx%d" % (rows, cols), L.svd(a, compute_uv=False))

for n in (1, 2, 4):
    re, im = rnd(n * 5 + 2, n, n), rnd(n * 3 + 9, n, n)
    h = hermitian_pd(re, im)
    c = [[complex(re[i][j], im[i][j]) for j in range(n)] for i in range(n)]
    if MACHINE:
        ew, ev = L._complex_eigh(h, "L", True)
        w = [complex(z) for z in L._complex_eig(c)[0].tolist()]
        s = L._complex_svd(c, True, False)
        chol = L._complex_cholesky(h)
    else:
        ew, ev = L.eigh(h)
        w = [complex(z) for z in L.eigvals(c).tolist()]
        s = L.svd(c, compute_uv=False)
        chol = L.cholesky(h)
    show("complex eigh w %d" % n, ew)
    show("complex eigh absv %d" % n, [[abs(x) for x in row] for row in ev.tolist()])
    show("complex eig w %d" % n, sorted(w, key=lambda z: (round(z.real, 9), round(z.imag, 9))))
    show("complex svd s %d" % n, s)
    show("complex cholesky %d" % n, chol)
