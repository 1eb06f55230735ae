# The arguments of the special-function differential table: every scipy.special ufunc over its
# domain, its edges and its tails, one line of repr(float(value)) per case. Runs unchanged under
# the machine's `_scipy_special` and under scipy on the host (SP names the module).
xs = [-40.0, -25.0, -7.3, -3.5, -2.5, -1.5, -1.0, -0.5, -1e-10, 0.0, 1e-300, 1e-10, 0.1, 0.5, 1.0, 1.5, 2.0, 2.5,
      3.7, 7.0, 10.0, 25.5, 100.0, 170.5, 171.0, 171.7, 1e5]
ps = [0.0, 1e-300, 1e-20, 1e-8, 0.001, 0.02425, 0.1, 0.3, 0.5, 0.7, 0.9, 0.97575, 0.999, 1.0 - 1e-12, 1.0]
ys = [-1.0, -(1.0 - 1e-15), -0.999999, -0.9, -0.5, -1e-9, 0.0, 1e-9, 0.3, 0.5, 0.9, 0.99, 0.999999, 1.0 - 1e-12,
      1.0 - 1e-15, 1.0]
cs = [0.0, 1e-20, 1e-5, 0.1, 0.5, 1.0, 1.5, 1.9, 2.0 - 1e-9, 2.0]
avals = [0.1, 0.5, 1.0, 2.0, 3.5, 10.0, 57.3, 500.0]
xg = [0.0, 1e-5, 0.1, 0.5, 1.0, 2.0, 4.5, 10.0, 60.0, 520.0, 1e4]
bvals = [(0.5, 0.5), (1.0, 1.0), (2.0, 3.0), (2.5, 3.0), (0.2, 7.0), (10.0, 40.0), (30.0, 3.0), (200.0, 150.0)]
bx = [0.0, 1e-6, 0.05, 0.3, 0.5, 0.77, 0.99, 1.0]
zs = [(2.0, 1.0), (3.0, 2.0), (1.5, 1.0), (4.0, 0.5), (2.0, 20.0), (10.0, 1.0), (1.1, 3.3), (50.0, 1.0)]


def cases():
    out = []
    for name in ["erf", "erfc", "ndtr", "log_ndtr", "gamma", "gammaln", "loggamma", "psi"]:
        out += [(name, (x,)) for x in xs]
    out += [("ndtri", (p,)) for p in ps]
    out += [("erfinv", (y,)) for y in ys]
    out += [("erfcinv", (c,)) for c in cs]
    for name in ["gammainc", "gammaincc"]:
        out += [(name, (a, x)) for a in avals for x in xg]
    for name in ["gammaincinv", "gammainccinv"]:
        out += [(name, (a, p)) for a in avals for p in ps]
    for name in ["betainc", "betaincc"]:
        out += [(name, (a, b, x)) for a, b in bvals for x in bx]
    out += [("betaincinv", (a, b, p)) for a, b in bvals for p in ps]
    out += [("zeta", z) for z in zs]
    return out


for _name, _args in cases():
    print(repr(float(getattr(SP, _name)(*_args))))
