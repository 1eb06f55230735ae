# Products and quotients of float64 and float32 runs holding one odd pair of operands among
# ordinary ones (and squares and reciprocals of runs holding one odd element), and the
# floating-point errors they report: the message raised under errstate(all='raise') and the
# warnings under 'warn', one line per case (with the run shapes that gave it, when not all of
# them did), and any result that differs from the elements' own scalar products. Runs unchanged
# under the machine's numpy and under numpy on the host.
import numpy as np, warnings

def cases(dt):
    # name, x, y for multiply, y for divide: the odd pair, set into runs of 1.5 and 0.75
    t, big = float(np.finfo(dt).tiny), float(np.finfo(dt).max)
    return [
        ("underflow to subnormal", t * 1.5, 0.1, 10.0),
        ("underflow to zero", t, t, big),
        ("exact subnormal", t, 0.5, 2.0),
        ("overflow", big, 2.0, 0.5),
        ("invalid", np.inf, 0.0, np.inf),
        ("nan operand", np.nan, 2.0, 2.0),
        ("infinite operand", np.inf, 2.0, 2.0),
        ("zero and subnormal", 0.0, t / 4, t / 4),
        ("by zero", 3.0, 0.0, 0.0),
        ("zero by zero", 0.0, 0.0, 0.0),
    ]

def runs(dt, x, y):
    # contiguous runs of every length with the pair first, in the middle, in the last vector and in
    # the tail; the same with the pair's second operand as a scalar, and as a strided run; long
    # runs hold zeros before the pair and have it in the last block or past the first
    for n in (1, 7, 8, 9, 33, 2051):
        pos = {0, n // 2, max(n - 5, 0), max(n - 2, 0), n - 1} | ({1023, 1024, 1536} if n > 2000 else set())
        for at in sorted(pos):
            a = np.full(n, 1.5, dt)
            b = np.full(n, 0.75, dt)
            a[at] = x
            yield "scalar", a.copy(), dt(y)
            if n > 2000:
                a[:at:3] = 0
                a[at] = x
            b[at] = y
            yield "runs", a, b
            s = np.full((2 * n, 2), 1.5, dt)
            s[::2, 1] = a
            yield "strided", s[::2, 1], b

def outcome(op, a, b):
    with np.errstate(all='raise'):
        try:
            op(a, b)
            raised = "-"
        except FloatingPointError as e:
            raised = str(e)
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        with np.errstate(all='warn'):
            z = op(a, b)
    return raised + " | " + "; ".join(str(m.message) for m in w), z

for opname, op in (("multiply", np.multiply), ("divide", np.divide)):
    for dt in (np.float64, np.float32):
        for name, x, ym, yd in cases(dt):
            seen = {}
            for mode, a, b in runs(dt, dt(x), dt(ym if op is np.multiply else yd)):
                got, z = outcome(op, a, b)
                with np.errstate(all='ignore'):
                    want = np.array([op(dt(p), dt(q)) for p, q in zip(a.tolist(), np.broadcast_to(b, a.shape).tolist())], dt)
                if z.tobytes() != want.tobytes():
                    print("result differs:", opname, dt.__name__, name, mode, a.size)
                seen.setdefault(mode, set()).add(got)
            outs = set().union(*seen.values())
            for got in sorted(outs):
                modes = [m for m in seen if got in seen[m]]
                print(f"{opname} {dt.__name__} {name}: {got}" + ("" if len(modes) == len(seen) else f" ({', '.join(modes)})"))

def unary_cases(dt):
    # name, x for square, x for reciprocal: the odd element, set into runs of 1.5
    t, big = float(np.finfo(dt).tiny), float(np.finfo(dt).max)
    return [
        ("tiny result", t ** 0.5 * 0.3, big),
        ("zero result", t, np.inf),
        ("exact subnormal", 2.0 ** -520 if dt is np.float64 else 2.0 ** -70, 2.0 ** 1023 if dt is np.float64 else 2.0 ** 127),
        ("overflow", big, t / 4),
        ("nan", np.nan, np.nan),
        ("zero", 0.0, 0.0),
    ]

for opname, op in (("square", np.square), ("reciprocal", np.reciprocal)):
    for dt in (np.float64, np.float32):
        for name, xs, xr in unary_cases(dt):
            seen = set()
            for mode, a, b in runs(dt, dt(xs if op is np.square else xr), dt(0.75)):
                # the runs whose second operand is a scalar are the ones without zeros, which a
                # reciprocal would take as divisions by zero
                if (mode == "scalar") == (op is np.square) or (op is np.reciprocal and mode == "strided" and a.size > 2000):
                    continue
                got, z = outcome(lambda p, q: op(p), a, b)
                with np.errstate(all='ignore'):
                    want = a * a if op is np.square else np.array([dt(1) / dt(p) for p in a.tolist()], dt)
                if z.tobytes() != want.tobytes():
                    print("result differs:", opname, dt.__name__, name, mode, a.size)
                seen.add(got)
            for got in sorted(seen):
                print(f"{opname} {dt.__name__} {name}: {got}")
