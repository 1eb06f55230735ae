"""numpy.random, scipy.special and scipy.stats as stored modules end to end: the Generator's
streams are the natives' own (checked against the natives, not against numpy, whose streams
differ by design), seeding, the NaN parameters that must end, warnings and result classes, the
moments of the Python-level samplers against numpy's, and a differential table against numpy and
scipy on the host (skipped when the test-only virtual environment of scripts/install-deps is
absent)."""
import math
import os
import pathlib
import re
import subprocess

import pytest

from tarnwick import _native
from test_numpy_random_special import lines, machine

CASES = pathlib.Path(__file__).parent / "numpy_cases"
BUILD = pathlib.Path(_native.__file__).resolve().parents[2]
ORACLE = pathlib.Path(os.environ.get("TW_NUMPY_VENV", BUILD / "numpy-venv")) / "bin" / "python"
BIG = (4 * 10**10, 1 << 30, 1 << 26, 1 << 20)


def oracle_has(module):
    if not ORACLE.exists():
        return False
    return subprocess.run([str(ORACLE), "-c", f"import {module}"], capture_output=True).returncode == 0


def host(source):
    return subprocess.run([str(ORACLE), "-W", "ignore", "-c", source], capture_output=True, text=True, timeout=600,
                          check=True).stdout.splitlines()


def test_what_must_work():
    out = lines(
        "import numpy as np\n"
        "import scipy.special as sp\n"
        "from scipy import stats\n"
        "print(np.random.default_rng(0).random(3).tolist())\n"
        "print(sp.gamma(5) == 24.0, [round(float(v), 12) for v in (sp.erf(0.5), sp.erfinv(0.5), sp.gammaln(10), sp.beta(2, 3))])\n"
        "print(type(sp.zeta(2)).__name__, round(sp.zeta(2), 12), round(stats.norm.ppf(0.975), 12))\n"
        "d = stats.describe([1, 2, 3, 4])\n"
        "print(d.nobs, d.minmax, d.mean, round(d.variance, 4), d.skewness, round(d.kurtosis, 2))\n"
        "print(tuple(stats.pearsonr([1, 2, 3], [2, 4, 6])), tuple(stats.ttest_1samp([1, 2, 3, 4, 5], 3)))\n"
        "r = stats.ttest_ind([1, 2, 3, 4], [3, 4, 5, 6])\n"
        "print(round(float(r.statistic), 6), round(float(r.pvalue), 6), r.df)\n")
    assert out == [
        "[0.7915457427589601, 0.2413248874673074, 0.3227813318643684]",
        "True [0.520499877813, 0.476936276204, 12.801827480081, 0.083333333333]",
        "float64 1.644934066848 1.95996398454",
        "4 (np.float64(1.0), np.float64(4.0)) 2.5 1.6667 0.0 -1.36",
        "(np.float64(1.0), np.float64(0.0)) (np.float64(0.0), np.float64(1.0))",
        "-2.19089 0.070988 6.0",
    ]


def test_generator_methods_follow_the_native_streams():
    # Every method draws through the natives from the stored state, in the documented order.
    out = lines(
        "import numpy as np\n"
        "import _numpy_random as nr\n"
        "s0 = nr._pcg_seed([0])\n"
        "def native(name, *args):\n"
        "    return getattr(nr, name)(s0, *args)[0]\n"
        "def fresh():\n"
        "    return np.random.default_rng(0)\n"
        "i64 = lambda *v: np.array(v, dtype=np.int64)\n"
        "f64 = lambda *v: np.array(v, dtype=np.float64)\n"
        "checks = [\n"
        "    (fresh().integers(2, 9, size=4), native('_bounded_int_fill', i64(2, 2, 2, 2), i64(8, 8, 8, 8))),\n"
        "    (fresh().normal(1.0, 2.0, 3), 1.0 + 2.0 * native('_standard_normal_fill', (3,), 'float64')),\n"
        "    (fresh().choice(10, 3), native('_bounded_int_fill', i64(0, 0, 0), i64(9, 9, 9))),\n"
        "    (fresh().choice(6, 3, replace=False), native('_choice_without_replacement', 6, 3, True)),\n"
        "    (fresh().permutation(5), native('_shuffle_indices', 5)),\n"
        "    (fresh().exponential(2.0, 2), 2.0 * native('_standard_exponential_fill', (2,), 'float64')),\n"
        "    (fresh().gamma(2.5, 3.0, 2), native('_standard_gamma_fill', f64(2.5, 2.5), 'float64') * 3.0),\n"
        "    (fresh().binomial(10, 0.3, 3), native('_binomial_fill', i64(10, 10, 10), f64(0.3, 0.3, 0.3))),\n"
        "    (fresh().poisson(4.0, 3), native('_poisson_fill', f64(4.0, 4.0, 4.0))),\n"
        "    (fresh().standard_t(5, 2), native('_standard_t_fill', f64(5, 5))),\n"
        "]\n"
        "print([a.tolist() == b.tolist() for a, b in checks])\n"
        "x = list(range(5)); fresh().shuffle(x)\n"
        "print(x == native('_shuffle_indices', 5).tolist())\n"
        "gx, s1 = nr._standard_gamma_fill(s0, f64(2.0, 2.0), 'float64')\n"
        "gy, _ = nr._standard_gamma_fill(s1, f64(3.0, 3.0), 'float64')\n"
        "print(fresh().beta(2.0, 3.0, 2).tolist() == (gx / (gx + gy)).tolist())\n"
        "a = np.arange(10).reshape(5, 2); fresh().shuffle(a)\n"
        "print(a[:, 0].tolist() == (native('_shuffle_indices', 5) * 2).tolist())\n"
        "g = fresh(); u = g.random(4)\n"
        "print(g.choice(4, p=[0.25, 0.25, 0.5, 0.0]) in (0, 1, 2), type(g.choice(4)).__name__, type(g.integers(3)).__name__)\n"
        "print(type(g.binomial(3, 0.5)).__name__, type(g.poisson()).__name__, type(g.normal()).__name__)\n"
        "print(np.random.RandomState(0).randint(9) == fresh().integers(9), type(np.random.RandomState(0).randint(9)).__name__)\n")
    assert out == ["[True, True, True, True, True, True, True, True, True, True]", "True", "True", "True",
                   "True int64 int64", "int int float", "True int"]


def test_seeding_and_shared_streams():
    out = lines(
        "import numpy as np\n"
        "import _numpy_random as nr\n"
        "first = lambda seed: np.random.default_rng(seed).random()\n"
        "print(len({first(0), first(None), first([0]), first([])}), first(2**64) == first([0, 1]), first(5) != first(6))\n"
        "print(np.random.default_rng(2**64).bit_generator._state == nr._pcg_seed([0, 1]))\n"
        "a, b = np.random.RandomState(5), np.random.default_rng(5)\n"
        "print(all(a.rand() == b.random() for _ in range(5)), a.randn(2).tolist() == b.standard_normal(2).tolist())\n"
        "bits = np.random.PCG64(3)\n"
        "g1, g2 = np.random.Generator(bits), np.random.default_rng(bits)\n"
        "x = g1.random(); y = g2.random()\n"
        "print(np.random.default_rng(3).random(2).tolist() == [x, y], np.random.default_rng(g1) is g1)\n"
        "np.random.seed(3)\n"
        "print(np.random.rand() == np.random.RandomState(3).rand())\n"
        "g = np.random.default_rng(1); before = list(g.bit_generator._state)\n"
        "for call in (lambda: g.integers(0), lambda: g.normal(0, -1), lambda: g.choice(3, 4, replace=False)):\n"
        "    try:\n"
        "        call()\n"
        "    except ValueError:\n"
        "        pass\n"
        "print(g.bit_generator._state == before)\n")
    assert out == ["1 True True", "True", "True True", "True True", "True", "True"]


def test_state_values_the_natives_read():
    # The state's two ints may be ints of any kind the runtime holds (inline, heap, an int
    # subclass's, a bool); numpy integers and other values are refused, and so is a state that is
    # not a list (a list subclass is one).
    out = lines(
        "import numpy as np\n"
        "import _numpy_random as nr\n"
        "class I(int): pass\n"
        "class L(list): pass\n"
        "def draw(state):\n"
        "    try:\n"
        "        return nr._uniform01_fill(state, (), 'float64')[1]\n"
        "    except Exception as e:\n"
        "        return type(e).__name__ + ': ' + str(e)\n"
        "print(draw([I(5), I(2**100 + 1)]) == draw([5, 2**100 + 1]), draw([True, 3]) == draw([1, 3]))\n"
        "print(draw(L([2**127, 2**128 - 1])) == draw([2**127, 2**128 - 1]), draw([2**128 - 1, 1])[1])\n"
        "for bad in ([np.int64(3), 1], [np.uint64(2**64 - 1), 1], [1.0, 1], [I(-3), 1], [-(2**70), 1], [2**128, 1], (1, 2)):\n"
        "    print(draw(bad))\n")
    assert out == [
        "True True",
        "True 1",
        "TypeError: expected an integer",
        "TypeError: expected an integer",
        "TypeError: expected an integer",
        "ValueError: integer out of range for a bit generator state",
        "ValueError: integer out of range for a bit generator state",
        "ValueError: integer out of range for a bit generator state",
        "TypeError: expected list, got tuple",
    ]


def test_nan_parameters_give_nan_draws_and_end():
    out = lines(
        "import numpy as np\n"
        "from scipy import stats\n"
        "nan = float('nan')\n"
        "g = np.random.default_rng(0)\n"
        "print(g.standard_gamma(nan), g.gamma(nan, 1.0), g.beta(nan, 1.0), g.chisquare(nan), g.f(nan, 3.0), g.standard_t(nan))\n"
        "print(g.standard_gamma([nan, 2.0]).tolist()[0], g.gamma(2.0, nan), g.f(3.0, nan), stats.chi2.rvs(nan, random_state=1))\n")
    assert out == ["nan nan nan nan nan nan", "nan nan nan nan"]


def test_warnings_and_result_classes():
    status, out, err = machine(
        "import warnings\n"
        "import numpy as np\n"
        "from scipy import stats\n"
        "from scipy.stats import _describe, _tests\n"
        "with warnings.catch_warnings(record=True) as w:\n"
        "    warnings.simplefilter('always')\n"
        "    print(stats.skew([1, 1, 1]), stats.pearsonr([1, 1, 1], [1, 2, 3]), stats.sem([5]))\n"
        "    print([(c.category.__name__, str(c.message)[:40]) for c in w])\n"
        "r = stats.linregress([0, 1, 2], [0, 2, 1])\n"
        "print(len(r), r.slope, r.intercept, r.rvalue, repr(r).split('(')[0], list(r._asdict())[-1])\n"
        "t = _tests.TtestResult(1.0, 0.5, df=3.0)\n"
        "print(t, t.df, tuple(t))\n"
        "try:\n"
        "    _tests.TtestResult(1.0, 0.5)\n"
        "except TypeError as e:\n"
        "    print(e)\n"
        "print(issubclass(stats.ConstantInputWarning, stats.DegenerateDataWarning), issubclass(_describe.SmallSampleWarning, RuntimeWarning))\n"
        "print(repr(stats.norm), stats.t.name, stats.binom.numargs)\n")
    assert status == 0, err
    assert out.splitlines() == [
        "nan SignificanceResult(statistic=np.float64(nan), pvalue=np.float64(nan)) nan",
        "[('RuntimeWarning', 'Precision loss occurred in moment calcul'), "
        "('RuntimeWarning', 'Precision loss occurred in moment calcul'), "
        "('ConstantInputWarning', 'An input array is constant; the correlat'), "
        "('SmallSampleWarning', 'One or more sample arguments is too smal')]",
        "5 0.5 0.5 0.5 LinregressResult intercept_stderr",
        "TtestResult(statistic=1.0, pvalue=0.5, df=3.0) 3.0 (1.0, 0.5)",
        "missing keyword argument 'df'",
        "True True",
        "<scipy.stats._distributions._Norm object> t 2",
    ]


def test_statistics_warnings_name_the_call():
    # Each warning names the program's line. The constant-input warning at the top level used to
    # point above the outermost frame (and the second one was then dropped as a repeat); those of
    # the per-slice statistics pointed at lines inside the stored modules.
    status, out, err = machine(
        "from scipy import stats\n"
        "r = stats.pearsonr([1, 1, 1], [1, 2, 3])\n"
        "s = stats.spearmanr([1, 1, 1], [1, 2, 3])\n"
        "k = stats.skew([2, 2, 2])\n"
        "e = stats.sem([5])\n"
        "d = stats.describe([1, 1, 1])\n")
    assert status == 0, err
    assert sorted(set(re.findall(r":(\d+): (\w+): ", err))) == [
        ("2", "ConstantInputWarning"), ("3", "ConstantInputWarning"), ("4", "RuntimeWarning"),
        ("5", "SmallSampleWarning"), ("6", "RuntimeWarning")]


MOMENTS = """
import numpy as np
g = np.random.default_rng(99)
N = 100000
draws = [
    ("beta", g.beta(2.0, 5.0, N)), ("beta_tiny", g.beta(1e-3, 2e-3, N)), ("lognormal", g.lognormal(0.5, 0.4, N)), ("uniform", g.uniform(-2, 3, N)),
    ("gamma", g.gamma(3.0, 2.0, N)), ("normal", g.normal(5.0, 3.0, N)), ("exponential", g.exponential(4.0, N)),
    ("choice_p", g.choice(4, N, p=[0.1, 0.2, 0.3, 0.4])), ("choice_np", g.choice(20000, 10000, replace=False, p=np.arange(1, 20001) / 200010000)),
    ("integers_u8", g.integers(0, 256, N, dtype=np.uint8)), ("binomial", g.binomial([5, 40], 0.3, (N // 2, 2))),
    ("poisson", g.poisson(6.5, N)), ("f", g.f(4.0, 9.0, N)), ("chisquare", g.chisquare(3.0, N)),
    ("permutation", g.permutation(N)),
]
for name, xs in draws:
    xs = np.asarray(xs, dtype=np.float64).ravel()
    n = xs.shape[0]
    m = np.sum(xs) / n
    print(name, n, repr(float(m)), repr(float(np.sum((xs - m) * (xs - m)) / n)))
"""


@pytest.mark.skipif(not oracle_has("numpy"), reason="numpy 2 oracle (scripts/install-deps) is not installed")
def test_python_level_sampler_moments_match_numpy():
    ours = {l.split()[0]: [float(x) for x in l.split()[1:]] for l in lines(MOMENTS, BIG)}
    theirs = {l.split()[0]: [float(x) for x in l.split()[1:]] for l in host(MOMENTS)}
    assert ours.keys() == theirs.keys()
    for name, (n, m1, v1) in ours.items():
        n2, m2, v2 = theirs[name]
        assert n == n2, name
        # Two independent samples: means within 6 standard errors, variances within 6% (the
        # permutation is exact).
        assert abs(m1 - m2) <= 6 * math.sqrt(2 * v2 / n) + 1e-12, (name, m1, m2)
        assert abs(v1 - v2) <= 0.06 * v2 + 1e-12, (name, v1, v2)


# Where the machine deliberately differs from numpy and scipy, by case (the text before " => "):
DELIBERATE = {
    # Refusal texts of the machine's own numpy.random (its dtype names, its wording).
    "draw: g.random(dtype='float16')", "draw: g.random(dtype=int)", "draw: g.integers(5, dtype=float)",
    "draw: g.standard_normal(dtype=np.int64)", "draw: g.standard_gamma(3.0, dtype='int64')",
    "draw: g.choice(5, 6, replace=False)", "draw: g.choice([], 1)", "draw: g.choice(3, p=[0.5, 0.6, -0.1])",
    "draw: g.choice(3, p=[0.5, 0.6, 0.1])", "draw: g.choice(3, 3, replace=False, p=[0.5, 0.5, 0.0])",
    "draw: g.uniform(0, float('inf'))",
    "draw: g.uniform([0, 1, 2], [5, 6], None)", "draw: g.integers(0, [1, 2], size=3)", "draw: g.poisson([1, 2], size=3)",
    # The NaN lam is refused as too large (the first check), not as NaN.
    "draw: g.poisson(float('nan'))",
    # The scalar rule: an empty size tuple gives a Python float; choice gives a numpy scalar; the
    # method name is checked; n must cast safely to int64.
    "draw: g.random(())", "draw: g.choice(5)", "draw: rs.choice(4)", "draw: np.random.choice(3)",
    "draw: g.standard_exponential(method='x')", "draw: g.binomial(10.5, 0.5)",
    # Seeds are plain ints or sequences of them (no bools, no SeedSequence).
    "draw: np.random.default_rng(True)", "draw: np.random.default_rng(-1)", "draw: np.random.default_rng(1.5)",
    "draw: np.random.default_rng(np.int64(3))", "draw: np.random.default_rng([1, -1])",
    "draw: np.random.default_rng('abc')",
    # rvs: a continuous draw without size is a Python float; a discrete one is a numpy scalar; a
    # fractional loc makes the counts floats.
    "draw: stats.norm.rvs()", "draw: stats.binom.rvs(5, 0.5)", "draw: stats.poisson.rvs(3, loc=0.5, size=2, random_state=0)",
    # binom(n, 0) is 1 for every n, NaN included.
    "sp.binom(float('nan'), 0)",
    # Exact comb over arrays gives an array; linregress takes one (N, 2) array.
    "sp.comb([5, 70], 2, exact=True)", "stats.linregress(np.array([X, Y]).T)",
    # The machine's refusal texts for factorial and comb and the distributions' argument binding.
    "sp.factorial(3, extend='x')", "sp.factorial(2.5, exact=True)", "stats.norm.pdf(0, 1, 2, 3)",
    "stats.norm.pdf(0, 1, loc=1)", "stats.norm.pdf(0, 1, 2, scale=1)", "stats.norm.pdf(0, foo=1)", "stats.t.pdf(0)",
    "stats.binom.pmf(2, 4, 0.5, 1, 2)", "stats.skew(X, nan_policy='other')", "stats.pearsonr(X, Y, alternative='x')",
    "stats.chisquare([10, 20], [10, 10])", "stats.chi2_contingency([[0, 0], [20, 10]])",
    # A frozen distribution's call may override a stored keyword.
    "stats.norm(loc=2).cdf(2, scale=4)",
    # Moments that do not exist are NaN (not inf); binom needs p > 0.
    "stats.t.mean(1)", "stats.f.mean(3, 2)", "stats.f.var(3, 4)", "stats.binom.pmf(0, 4, 0)",
    # Data are converted to float first (minmax too); ranks are floats; the unbiased skewness and
    # kurtosis need n > 2 and n > 3.
    "stats.describe([1, 2, 3, 4])", "stats.describe(Z)", "stats.describe(Z, axis=1, ddof=0)",
    "stats.describe(Z, axis=None, bias=False)", "stats.skew([2.0, 5.0], bias=False)",
    "stats.kurtosis([1.0, 2.0, 4.0], bias=False)", "stats.rankdata(Z, method='min', axis=1)",
    "stats.rankdata([10, 20, 10], method='max')", "stats.rankdata([10, 20, 10], method='dense')",
    "stats.rankdata([10, 20, 10], method='ordinal')",
    # A perfect correlation is exactly 1 with p-value 0 (the clipped r gives an infinite t).
    "stats.pearsonr([1, 2, 3], [2, 4, 6])",
    # Python floats: linregress's p-value and chi2_contingency's statistic and p-value; the
    # t-tests' df is a float.
    "stats.linregress([0, 1, 2], [0, 2, 1])", "stats.linregress(X, Y)", "tuple(stats.linregress(X, Y))",
    "stats.linregress(X, Y, alternative='greater').pvalue",
    "stats.chi2_contingency([[10, 20], [20, 10]])", "stats.chi2_contingency([[10, 20], [20, 10]], correction=False)",
    "stats.chi2_contingency([[10, 20, 30], [6, 9, 17]])", "stats.chi2_contingency([[[1, 2], [3, 4]], [[5, 6], [7, 9]]])",
    "stats.ttest_1samp(X, 2.0).df", "stats.ttest_rel(X, Y).df",
}


def numbers(text):
    return [float(x) for x in re.findall(r"-?(?:\d+\.?\d*(?:e[-+]?\d+)?|inf)|nan", text)]


def close(a, b, rel=1e-9):
    """The same text, or the same text with every number within rel of the other's."""
    if a == b:
        return True
    skeleton = r"-?(?:\d+\.?\d*(?:e[-+]?\d+)?|inf)|nan"
    if re.sub(skeleton, "#", a) != re.sub(skeleton, "#", b):
        return False
    for x, y in zip(numbers(a), numbers(b)):
        if x == y or (math.isnan(x) and math.isnan(y)):
            continue
        if not (math.isfinite(x) and math.isfinite(y)) or abs(x - y) > rel * max(abs(y), 1e-300):
            return False
    return True


@pytest.mark.skipif(not oracle_has("scipy"), reason="scipy oracle (scripts/install-deps) is not installed")
def test_random_special_and_stats_against_numpy_and_scipy():
    source = (CASES / "random_stats_table.py").read_text()
    status, out, err = machine(source, BIG)
    assert status == 0, err
    mine, theirs = out.splitlines(), host(source)
    assert len(mine) == len(theirs) > 400
    unexpected = [(a, b) for a, b in zip(mine, theirs) if not close(a, b) and a.split(" => ")[0] not in DELIBERATE]
    assert unexpected == []
    # Every named difference is still a difference.
    named = {a.split(" => ")[0] for a, b in zip(mine, theirs) if not close(a, b)}
    assert DELIBERATE <= named
