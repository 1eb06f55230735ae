"""The random and special-function natives end to end: `_numpy_random` (the generator's fixed
streams, NaN parameters, errors) and `_scipy_special` (the ufuncs' dtypes and refusals), a
differential table of every special function against scipy on the host, and the moments of
every sampler against numpy's own generator on the host (the streams differ by design; the
distributions must not). The host comparisons skip when the test-only virtual environment made
by scripts/install-deps lacks numpy or scipy."""
import json
import math
import os
import pathlib
import subprocess

import pytest

from tarnwick import _native
from conftest import ROOMY, as_dict

CASES = pathlib.Path(__file__).parent / "numpy_cases"
BUILD = pathlib.Path(_native.__file__).resolve().parents[2]
ORACLE = pathlib.Path(os.environ.get("TW_NUMPY_VENV", BUILD / "numpy-venv")) / "bin" / "python"


def machine(source, limits=ROOMY):
    env = _native.NativeEnvironment(*limits)
    text, out, err = env.run_python(source, [], b"")
    md = as_dict(json.loads(text, object_pairs_hook=lambda pairs: pairs))
    return md["outcome"]["exit_status"], out.decode(), err.decode()


def lines(source, limits=ROOMY):
    status, out, err = machine(source, limits)
    assert status == 0, err
    return out.splitlines()


def oracle_has(module):
    if not ORACLE.exists():
        return False
    return subprocess.run([str(ORACLE), "-c", f"import {module}"], capture_output=True).returncode == 0


def host(source):
    return subprocess.run([str(ORACLE), "-c", source], capture_output=True, text=True, timeout=600,
                          check=True).stdout.splitlines()


def test_generator_streams_and_nan_parameters():
    out = lines(
        "import numpy as np\n"
        "import _numpy_random as nr\n"
        "s = nr._pcg_seed([0])\n"
        "a, s2 = nr._uniform01_fill(s, 3, 'float64')\n"
        "print(a.tolist())\n"
        "print(s2 != s, nr._pcg_seed([0]) == s)\n"
        "g, _ = nr._standard_gamma_fill(s, np.array([float('nan')]), 'float64')\n"
        "c, _ = nr._chisquare_fill(s, np.array([float('nan'), 2.0]))\n"
        "print(g.tolist(), c.tolist()[0], c.tolist()[1] > 0)\n"
        "try:\n"
        "    nr._uniform01_fill((1, 2), 3, 'float64')\n"
        "except TypeError as e:\n"
        "    print(e)\n"
        "print([f.__name__ for f in (nr._pcg_seed, nr._poisson_fill)])\n")
    assert out == [
        "[0.7915457427589601, 0.2413248874673074, 0.3227813318643684]",
        "True True",
        "[nan] nan True",
        "expected list, got tuple",
        "['_pcg_seed', '_poisson_fill']",
    ]


def test_special_ufuncs_in_the_machine():
    out = lines(
        "import numpy as np\n"
        "import _scipy_special as sp\n"
        "print(sp.gamma(5) == 24.0, type(sp.gamma(5)).__name__, sp.gamma.nin, sp.betainc.nin)\n"
        "print(sp.gamma(np.array([1, 2, 3], dtype=np.int8)).dtype, sp.gamma(np.array([3])).dtype)\n"
        "print(sp.gamma(np.array([4.0]), dtype='float32').dtype)\n"
        "print(sp.zeta(2.0, np.array([[1.0], [2.0]])).shape)\n"
        "for f, arg in ((sp.gamma, 1 + 1j), (sp.gammaln, 1 + 1j), (sp.erf, 'x'), (sp.gamma, np.array([1]))):\n"
        "    try:\n"
        "        f(arg, dtype='int64') if f is sp.gamma and not isinstance(arg, (complex, str)) else f(arg)\n"
        "    except (TypeError, NotImplementedError) as e:\n"
        "        print(type(e).__name__, e)\n")
    assert out == [
        "True float64 1 3",
        "float32 float64",
        "float32",
        "(2, 1)",
        "NotImplementedError complex input to scipy.special.gamma is not supported by tarnwick's SciPy",
        "TypeError ufunc 'gammaln' not supported for the input types, and the inputs could not be safely coerced to any "
        "supported types according to the casting rule ''safe''",
        "TypeError ufunc 'erf' not supported for the input types, and the inputs could not be safely coerced to any "
        "supported types according to the casting rule ''safe''",
        "TypeError No loop matching the specified signature and casting was found for ufunc gamma",
    ]


# Relative tolerance per function against scipy (absolute below 1e-300); the kernels are the
# machine's own algorithms, so agreement is to their accuracy, not to the bit.
TOLERANCE = {
    "erf": 1e-14, "erfc": 1e-12, "ndtr": 1e-12, "log_ndtr": 1e-13, "gamma": 1e-12, "gammaln": 1e-13,
    "loggamma": 1e-13, "psi": 1e-12, "ndtri": 1e-14, "erfinv": 1e-14, "erfcinv": 1e-14, "gammainc": 1e-12,
    "gammaincc": 1e-12, "gammaincinv": 1e-12, "gammainccinv": 1e-12, "betainc": 1e-12, "betaincc": 1e-12,
    "betaincinv": 1e-12, "zeta": 1e-14,
}


def deliberate(name, args, ours, theirs):
    """The named differences from scipy, each checked for the machine's own value."""
    if name == "loggamma" and args[0] < 0 and not float(args[0]).is_integer():
        # The real log-gamma is ln Γ(x) wherever Γ(x) > 0 (scipy gives NaN for every x < 0).
        return math.isnan(theirs) and (math.isnan(ours) or math.isfinite(ours))
    if name == "loggamma" and args == (1.0,):
        return abs(ours) < 1e-15  # the Lanczos value, within rounding of 0
    if name == "betaincinv" and (args[2] <= 1e-3 or args[2] >= 0.999):
        # The search stops at an absolute bracket of 1e-16: tails agree absolutely, not relatively.
        return abs(ours - theirs) < 1e-6 if args[2] >= 0.999 else abs(ours - theirs) < 1e-15 or math.isnan(theirs)
    return False


@pytest.mark.skipif(not oracle_has("scipy"), reason="scipy oracle (scripts/install-deps) is not installed")
def test_special_functions_against_scipy():
    table = (CASES / "special_grid.py").read_text()
    ours = lines("import _scipy_special as SP\n" + table)
    theirs = host("import scipy.special as SP\n" + table)
    namespace = {"SP": None, "print": lambda *a: None}
    exec(compile(table.split("\nfor _name")[0], "special_grid", "exec"), namespace)
    cases = namespace["cases"]()
    assert len(ours) == len(theirs) == len(cases)
    bad = []
    for (name, args), a, b in zip(cases, map(float, ours), map(float, theirs)):
        if a == b or (math.isnan(a) and math.isnan(b)) or deliberate(name, args, a, b):
            continue
        if math.isfinite(a) and math.isfinite(b) and abs(a - b) <= TOLERANCE[name] * max(abs(b), 1e-300):
            continue
        bad.append((name, args, a, b))
    assert bad == []
    # Named differences at infinity: the Lanczos formula gives inf - inf.
    assert lines("import _scipy_special as sp\nprint(sp.gamma(float('inf')), sp.gammaln(float('inf')))\n") == ["nan nan"]


MOMENTS_MACHINE = """
import numpy as np
import _numpy_random as nr
N = 200000
def full(v, dtype=None):
    return np.array([v] * N, dtype=dtype)
s = nr._pcg_seed([12345])
def run(name, *args):
    global s
    a, s = getattr(nr, name)(s, *args)
    return a.tolist()
draws = [
    ("uniform", run("_uniform01_fill", N, "float64")),
    ("normal", run("_standard_normal_fill", N, "float64")),
    ("exponential", run("_standard_exponential_fill", N, "float64")),
    ("gamma0.4", run("_standard_gamma_fill", full(0.4), "float64")),
    ("gamma3.5", run("_standard_gamma_fill", full(3.5), "float64")),
    ("chisquare4", run("_chisquare_fill", full(4.0))),
    ("f", run("_f_fill", full(5.0), full(12.0))),
    ("t", run("_standard_t_fill", full(10.0))),
    ("binomial_inv", run("_binomial_fill", full(20, "int64"), full(0.3))),
    ("binomial_btpe", run("_binomial_fill", full(1000, "int64"), full(0.6))),
    ("poisson_mul", run("_poisson_fill", full(3.0))),
    ("poisson_ptrs", run("_poisson_fill", full(250.0))),
    ("integers", run("_bounded_int_fill", full(-3, "int64"), full(8, "int64"))),
]
for name, xs in draws:
    m = sum(xs) / N
    v = sum((x - m) ** 2 for x in xs) / N
    print(name, repr(m), repr(v))
"""

MOMENTS_HOST = """
import numpy as np
g = np.random.Generator(np.random.PCG64(2024))
N = 200000
draws = [
    ("uniform", g.random(N)), ("normal", g.standard_normal(N)), ("exponential", g.standard_exponential(N)),
    ("gamma0.4", g.standard_gamma(0.4, N)), ("gamma3.5", g.standard_gamma(3.5, N)), ("chisquare4", g.chisquare(4.0, N)),
    ("f", g.f(5.0, 12.0, N)), ("t", g.standard_t(10.0, N)), ("binomial_inv", g.binomial(20, 0.3, N)),
    ("binomial_btpe", g.binomial(1000, 0.6, N)), ("poisson_mul", g.poisson(3.0, N)), ("poisson_ptrs", g.poisson(250.0, N)),
    ("integers", g.integers(-3, 8, N, endpoint=True)),
]
for name, xs in draws:
    xs = xs.astype(float)
    print(name, repr(float(xs.mean())), repr(float(xs.var())), repr(float(((xs - xs.mean()) ** 4).mean())))
"""


@pytest.mark.skipif(not oracle_has("numpy"), reason="numpy 2 oracle (scripts/install-deps) is not installed")
def test_sampler_moments_match_numpy():
    big = (4 * 10**10, 1 << 30, 1 << 26, 1 << 20)
    ours = {l.split()[0]: [float(x) for x in l.split()[1:]] for l in lines(MOMENTS_MACHINE, big)}
    theirs = {l.split()[0]: [float(x) for x in l.split()[1:]] for l in host(MOMENTS_HOST)}
    assert ours.keys() == theirs.keys()
    n = 200000
    for name, (m1, v1) in ours.items():
        m2, v2, mu4 = theirs[name]
        # Two independent samples: the difference of means and of variances within 6 standard errors.
        se_mean = math.sqrt(2 * v2 / n)
        se_var = math.sqrt(2 * max(mu4 - v2 * v2, 0.0) / n)
        assert abs(m1 - m2) <= 6 * se_mean, (name, m1, m2)
        assert abs(v1 - v2) <= 6 * se_var, (name, v1, v2)


def ulps_apart(a, b):
    """Distance between two floats in units in the last place of b (subnormal spacing below)."""
    if a == b:
        return 0.0
    return abs(a - b) / math.ulp(max(abs(b), 2.0 ** -1022))


# Values worked out to 90 digits (series and continued fraction in decimal arithmetic), rounded.
ERROR_FUNCTION_PINS = [
    ("erf", 1e-20, "0x1.aa4a230244ae0p-67"), ("erf", 0.3, "0x1.50838881dea0fp-2"),
    ("erf", 2.0, "0x1.fd9ae142795e3p-1"), ("erfc", 0.5, "0x1.eb02147ce245cp-2"),
    ("erfc", 2.0, "0x1.328f5ec350e67p-8"), ("erfc", 10.0, "0x1.7d8a7f2a8a2d0p-149"),
    ("erfc", 25.5, "0x1.4f0ef77c81a6fp-944"), ("erfc", 27.2, "0x0.0000000000002p-1022"),
    ("erfc", -3.0, "0x1.fffe8d6209afdp+0"), ("erfinv", 1 - 1e-15, "0x1.6b42341743884p+2"),
    ("erfinv", 0.5, "0x1.e861fbb24c00ap-2"), ("erfinv", 1e-300, "0x1.2fdf36bf69b9fp-997"),
    ("erfinv", -0.999999, "-0x1.babd964830d58p+1"), ("erfcinv", 1e-300, "0x1.a359fd2c5e942p+4"),
    ("erfcinv", 1e-15, "0x1.6b411109dfa77p+2"), ("erfcinv", 0.25, "0x1.a07890f6b2ba1p-1"),
    ("erfcinv", 1.999, "-0x1.29d311405cde5p+1"),
]


def test_error_function_family_is_accurate_to_a_few_ulp():
    # Deep in erfc's tail and in erfinv's, the value is a few ulp from the true one (the
    # incomplete gamma function of the rounded x² is hundreds off there, and scipy's own erfc too).
    source = "import scipy.special as sp\n" + "".join(
        f"print(float(sp.{name}({arg!r})).hex())\n" for name, arg, _ in ERROR_FUNCTION_PINS)
    got = [float.fromhex(v) for v in lines(source)]
    far = [(name, arg, g) for (name, arg, want), g in zip(ERROR_FUNCTION_PINS, got)
           if ulps_apart(g, float.fromhex(want)) > 3]
    assert far == []
    assert lines("import scipy.special as sp\nprint(sp.erfcinv(1.0), sp.erfinv(-0.0), sp.erf(-0.0), "
                 "sp.erfc(float('inf')), sp.erfc(float('-inf')), sp.erfinv(1.0), sp.erfcinv(2.0))\n") == [
        "-0.0 -0.0 0.0 0.0 2.0 inf -inf"]


ERROR_FUNCTION_GRID = """\
import numpy as np
xs = np.concatenate([np.linspace(-6, 6, 1201), np.logspace(-30, 0.5, 120), -np.logspace(-12, 0.2, 60)])
ys = np.concatenate([np.linspace(-0.9999, 0.9999, 801), 1 - np.logspace(-15, -0.3, 150),
                     -(1 - np.logspace(-15, -0.3, 60)), np.logspace(-300, -0.3, 60)])
cs = np.concatenate([np.logspace(-300, 0, 200), np.linspace(0.001, 1.999, 400), 2 - np.logspace(-15, -0.3, 60)])
for name, args in (("erf", xs), ("erfc", xs[xs <= 5]), ("erfinv", ys), ("erfcinv", cs)):
    print(name, " ".join(float(v).hex() for v in args))
    print(name, " ".join(float(v).hex() for v in getattr(sp, name)(args)))
"""


@pytest.mark.skipif(not oracle_has("scipy"), reason="scipy oracle (scripts/install-deps) is not installed")
def test_error_function_family_against_scipy():
    # The two agree to a few ulp; for erfc, up to x = 5, to scipy's own error (up to about 19 ulp
    # there against 90-digit values) and a few more. The grid's arguments are the machine's, read
    # back on the host.
    out = lines("import scipy.special as sp\n" + ERROR_FUNCTION_GRID)
    host_source = ("import sys\nimport numpy as np\nimport scipy.special as sp\nrows = sys.stdin.read().splitlines()\n"
                   "for i in range(0, len(rows), 2):\n"
                   "    name, *args = rows[i].split()\n"
                   "    values = getattr(sp, name)(np.array([float.fromhex(a) for a in args]))\n"
                   "    print(' '.join(float(v).hex() for v in values))\n")
    theirs = subprocess.run([str(ORACLE), "-c", host_source], input="\n".join(out), capture_output=True,
                            text=True, timeout=600, check=True).stdout.splitlines()
    far = []
    for k, row in enumerate(theirs):
        name, *ours = out[2 * k + 1].split()
        args = out[2 * k].split()[1:]
        for arg, a, b in zip(args, ours, row.split()):
            a, b = float.fromhex(a), float.fromhex(b)
            if not (math.isnan(a) and math.isnan(b)) and ulps_apart(a, b) > (24 if name == "erfc" else 6):
                far.append((name, float.fromhex(arg), a, b))
    assert far == []
