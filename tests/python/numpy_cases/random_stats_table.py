# numpy.random, scipy.special and scipy.stats, one case per line. A "draw:" case prints only the
# type, dtype and shape of its value (the machine's streams are its own) or the error it raises;
# every other case prints its value. Runs unchanged under the machine's numpy/scipy and on the
# host; the test compares draws and errors exactly and values within a relative tolerance.
import math
import warnings

import numpy as np
import scipy.special as sp
from scipy import stats

warnings.simplefilter("ignore")
g = np.random.default_rng(7)
rs = np.random.RandomState(7)
ro = np.broadcast_to(np.arange(4), (4,))
m2 = np.array([[1.0, 4.0, 2.0, 8.0], [3.0, 1.0, 7.0, 2.0], [5.0, 9.0, 6.0, 0.5]])


def show(v):
    if isinstance(v, tuple) and hasattr(v, "_fields"):
        # Result classes by their fields: the class names differ between versions.
        return "(" + ", ".join("%s=%s" % (k, show(x)) for k, x in zip(v._fields, v)) + ")"
    if isinstance(v, tuple):
        return type(v).__name__ + "(" + ", ".join(show(x) for x in v) + ")"
    if isinstance(v, list):
        return "[" + ", ".join(show(x) for x in v) + "]"
    if isinstance(v, np.ndarray):
        items = v.ravel().tolist()
        return "array(%s, %s, %s)" % (v.dtype.name, v.shape, show(items))
    if isinstance(v, np.generic):
        return "%s(%s)" % (type(v).__name__, show(v.item()))
    if isinstance(v, float):
        return "float " + repr(v)
    return "%s %r" % (type(v).__name__, v)


def sig(v):
    if isinstance(v, np.ndarray):
        return "ndarray %s %s" % (v.dtype.name, v.shape)
    return type(v).__name__


DRAWS = [
    # Generator: results and their types
    "g.random()", "g.random(())", "g.random(0)", "g.random((2, 3))", "g.random(3, dtype=np.float32)",
    "g.random(np.int64(2))", "g.random(out=np.zeros(2))", "g.random(dtype='float16')", "g.random(dtype=int)",
    "g.integers(5)", "g.integers(5, size=3)", "g.integers(-3, 4, size=(2, 2))", "g.integers(0, 256, dtype='uint8')",
    "g.integers(0, 2, 3, dtype=bool)", "g.integers(3, 3, endpoint=True)", "g.integers([1, 5], 10)",
    "g.integers(0, [[3], [4]], size=None)", "g.integers(0)", "g.integers(-1)", "g.integers(3, 3)",
    "g.integers(4, 3, endpoint=True)", "g.integers(0, 257, dtype='uint8')", "g.integers(-1, 5, dtype='uint8')",
    "g.integers(0, 2**31 + 1, dtype=np.int32)", "g.integers(5, dtype=float)", "g.integers(0, [1, 2], size=3)",
    "g.choice(5)", "g.choice(5, 3)", "g.choice([1.5, 2.5], (2, 2))", "g.choice(m2, 2)", "g.choice(m2)",
    "g.choice(5, 5, replace=False)", "g.choice(5, 3, replace=False, p=[0.1, 0.2, 0.3, 0.4, 0.0])",
    "g.choice(4, 6, p=[0.1, 0.2, 0.3, 0.4])", "g.choice(np.int64(3), 2)", "g.choice(5, 6, replace=False)",
    "g.choice(3, p=[0.5, 0.5])", "g.choice([], 1)", "g.choice(0, 1)", "g.choice(-2)", "g.choice(3, p=[0.5, 0.6, -0.1])",
    "g.choice(3, p=[0.5, 0.6, 0.1])", "g.choice(3, 3, replace=False, p=[0.5, 0.5, 0.0])",
    "g.choice(3, p=[0.5, float('nan'), 0.5])", "g.choice(2.5)",
    "g.shuffle([3, 1, 2])", "g.shuffle(np.arange(6).reshape(3, 2))", "g.shuffle(np.arange(6).reshape(3, 2), axis=1)",
    "g.shuffle(ro)", "g.shuffle(np.arange(3), axis=1)",
    "g.permutation(5)", "g.permutation(np.int32(4))", "g.permutation([1.5, 2.5, 3.5])",
    "g.permutation(np.arange(6).reshape(2, 3), axis=1)",
    "g.uniform()", "g.uniform(1, 2, 3)", "g.uniform([0, 1], 5)", "g.uniform(0, float('inf'))", "g.uniform(2, 1)",
    "g.uniform([0, 1, 2], [5, 6], None)", "g.uniform(0, 1, size=(2,) )",
    "g.normal()", "g.normal(1, 2, (2, 2))", "g.normal([0, 1], 1)", "g.normal(0, -1)", "g.normal(size=0)",
    "g.standard_normal()", "g.standard_normal(3, dtype=np.float32)", "g.standard_normal(dtype=np.int64)",
    "g.standard_normal(out=np.zeros((2, 2)))",
    "g.standard_exponential(2)", "g.standard_exponential(2, method='inv')", "g.standard_exponential(method='x')",
    "g.standard_exponential(dtype='float32')", "g.exponential(2.0)", "g.exponential([1, 2])", "g.exponential(-1)",
    "g.standard_gamma(2.0)", "g.standard_gamma([1, 2], dtype=np.float32)", "g.standard_gamma(-1)",
    "g.standard_gamma(0.5, size=(2, 2))", "g.standard_gamma(3.0, dtype='int64')",
    "g.gamma(2.0, 3.0)", "g.gamma(-1.0)", "g.gamma(1.0, -1.0)", "g.gamma([1, 2], 2)",
    "g.beta(2, 3)", "g.beta(2, 3, 4)", "g.beta(0, 1)", "g.beta(1, -1)",
    "g.chisquare(3)", "g.chisquare([2, 3])", "g.chisquare(0)", "g.f(3, 4)", "g.f(3, 4, 2)", "g.f(0, 4)", "g.f(3, 0)",
    "g.standard_t(3)", "g.standard_t(3, (2, 3))", "g.standard_t(0)", "g.lognormal()", "g.lognormal(1, 2, 3)",
    "g.lognormal(0, -1)", "g.binomial(10, 0.5)", "g.binomial([10, 20], 0.5)", "g.binomial(10, [0.1, 0.9], (3, 2))",
    "g.binomial(10.5, 0.5)", "g.binomial(-1, 0.5)", "g.binomial(10, 1.5)", "g.binomial(10, float('nan'))",
    "g.binomial(10, [0.5, float('nan')])", "g.binomial(np.uint8(10), 0.5)", "g.binomial(True, 0.5)",
    "g.poisson()", "g.poisson(3.0, 4)", "g.poisson([1, 2])", "g.poisson(-1)", "g.poisson(float('nan'))",
    "g.poisson(1e19)", "g.poisson([1, 2], size=3)",
    # seeding
    "np.random.default_rng(None)", "np.random.default_rng(-1)", "np.random.default_rng(1.5)",
    "np.random.default_rng(True)", "np.random.default_rng(np.int64(3))", "np.random.default_rng([1, 2])",
    "np.random.default_rng(2**70)", "np.random.default_rng(g) is g", "np.random.default_rng([1, -1])",
    "np.random.default_rng('abc')",
    # RandomState and the module functions
    "rs.rand()", "rs.rand(2, 3)", "rs.randn()", "rs.randn(3)", "rs.randint(5)", "rs.randint(2, 9, size=3)",
    "rs.randint(0)", "rs.random_sample()", "rs.random((2, 2))", "rs.choice(4)", "rs.choice([1, 2, 3], 2)",
    "rs.permutation(4)", "rs.uniform(0, 1, 2)", "rs.normal(size=2)", "rs.standard_normal()",
    "rs.standard_exponential(2)", "rs.exponential()", "rs.standard_gamma(2.0)", "rs.gamma(2.0, size=2)",
    "rs.chisquare(2)", "rs.f(2, 3)", "rs.standard_t(2)", "rs.binomial(5, 0.5)", "rs.poisson(size=2)",
    "np.random.seed(3)", "np.random.rand()", "np.random.randn(2)", "np.random.randint(3, size=2)",
    "np.random.random_sample()", "np.random.random(2)", "np.random.choice(3)", "np.random.shuffle([1, 2])",
    "np.random.permutation(3)", "np.random.uniform()", "np.random.normal(size=2)", "np.random.standard_normal()",
    "np.random.standard_exponential()", "np.random.exponential(size=1)", "np.random.standard_gamma(1.0)",
    "np.random.gamma(1.0)", "np.random.chisquare(1.0)", "np.random.f(1.0, 2.0)", "np.random.standard_t(1.0)",
    "np.random.binomial(3, 0.5)", "np.random.poisson()",
    "stats.norm.rvs()", "stats.norm.rvs(size=3, random_state=1)", "stats.t.rvs(3, size=(2, 2), random_state=1)",
    "stats.chi2.rvs(2, size=2)", "stats.f.rvs(2, 3, size=2)", "stats.uniform.rvs(size=2)", "stats.expon.rvs(size=2)",
    "stats.binom.rvs(5, 0.5, size=3)", "stats.binom.rvs(5, 0.5)", "stats.poisson.rvs(3, size=5, random_state=0)",
    "stats.poisson.rvs(3, loc=0.5, size=2, random_state=0)",
]

X = [2.0, 4.5, 1.0, 7.25, 3.5, 3.5, 9.0, 0.5]
Y = [1.0, 3.0, 2.5, 8.0, 2.0, 4.0, 10.0, 1.5]
Z = [[3, 1, 4], [1, 5, 9], [2, 6, 5], [3, 5, 8]]

VALUES = [
    # scipy.special
    "sp.gamma(5)", "sp.gamma([0.5, 1.5, -0.5, 10.0])", "sp.gammaln([0.5, 3.0, 100.0])", "sp.erf([0.1, 0.5, -2.0])",
    "sp.erfc(3.0)", "sp.erfinv([0.1, 0.5, -0.9])", "sp.erfcinv(0.3)", "sp.psi(3.0)", "sp.ndtr(1.5)", "sp.ndtri(0.975)",
    "sp.log_ndtr(-10.0)", "sp.gammainc(2.0, 1.5)", "sp.gammaincc(2.0, 1.5)", "sp.gammaincinv(2.0, 0.4)",
    "sp.betainc(2.0, 3.0, 0.4)", "sp.betaincinv(2.0, 3.0, 0.5)",
    "sp.zeta(2)", "sp.zeta([2.0, 3.0, 4.5])", "sp.zeta(3.0, 2.0)", "sp.zeta(0.5, 1)", "sp.zeta(2, [1.0, 2.0])",
    "sp.expm1(1e-10)", "sp.log1p(-1.0)", "sp.expit([-1000.0, 0.0, 2.0, 1000.0])", "sp.logit([0.0, 0.25, 1.0, 1.5])",
    "sp.xlogy(0, 0)", "sp.xlogy(0, float('nan'))", "sp.xlogy([1, 2], [3, 0])", "sp.xlog1py(2.0, 0.5)",
    "sp.entr([-1.0, 0.0, 0.5, float('nan')])", "sp.rel_entr([0.0, 1.0, 2.0, -1.0], [0.0, 0.0, 3.0, 1.0])",
    "sp.kl_div([0.0, 1.0, 2.0], [2.0, 0.0, 3.0])", "sp.boxcox([1.0, 2.0, 3.0], [0.0, 0.5, 2.0])",
    "sp.inv_boxcox([0.5, 1.0], [0.0, 0.5])", "sp.betaln(2.0, 3.0)", "sp.beta(2, 3)", "sp.beta(1e5, 3)",
    "sp.beta(-0.5, 1)", "sp.beta([0.5, 2.5], 1.5)",
    "sp.binom(5, 2)", "sp.binom(-1, 2)", "sp.binom(3, -1)", "sp.binom(2.5, 1)", "sp.binom(float('nan'), 0)",
    "sp.binom([10, 50, 1000], [3, 25, 500])", "sp.binom(-2.5, 3)", "sp.binom(4, 7)",
    "sp.comb(5, 2)", "sp.comb(-5, 2)", "sp.comb(5, 2, exact=True)", "sp.comb(100, 50, exact=True)",
    "sp.comb(5.5, 2, exact=True)", "sp.comb(3, 2, repetition=True)", "sp.comb([5, 6], [2, 3])",
    "sp.comb([5, 70], 2, exact=True)", "sp.comb(4, 5, exact=True)", "sp.comb(-5, [1, 2])",
    "sp.factorial(5)", "sp.factorial(-1)", "sp.factorial(float('nan'))", "sp.factorial(25, exact=True)",
    "sp.factorial(2.5, extend='complex')", "sp.factorial(3, extend='x')", "sp.factorial([0, 3, 4.5])",
    "sp.factorial(2.5, exact=True)", "sp.factorial([3, 21], exact=True)",
    "sp.logsumexp([-np.inf, -np.inf])", "sp.logsumexp([1000, 1000])", "sp.logsumexp([1, 1], b=[1, -1])",
    "sp.logsumexp([1, 1], b=[1, -1], return_sign=True)", "sp.logsumexp([[1, 2], [3, 4]], axis=0)",
    "sp.logsumexp([[1, 2], [3, 4]], axis=1, keepdims=True)", "sp.logsumexp([1.0, 2.0], b=[2.0, -3.0], return_sign=True)",
    "sp.softmax([1, 2, 3])", "sp.softmax([[1, 2], [3, 5]], axis=1)", "sp.softmax([[1, 2], [3, 5]])",
    "sp.psi is sp.digamma",
    # distributions
    "stats.norm.ppf(0.975)", "stats.norm.cdf([-1.0, 0.0, 2.5])", "stats.norm.pdf(0, loc=1, scale=2)",
    "stats.norm.pdf(0, 0, -1)", "stats.norm.logpdf(3.0)", "stats.norm.sf(2.0)", "stats.norm.logsf(2.0)",
    "stats.norm.logcdf(-3.0)", "stats.norm.isf(0.05)", "stats.norm.ppf([0.0, 1.0, 1.5])",
    "stats.norm.interval(0.95, 1, 2)", "stats.norm.mean(1, 2)", "stats.norm.std(scale=3)", "stats.norm.median(4)",
    "stats.norm.pdf([float('nan'), 0.0])", "stats.norm.cdf(float('nan'))", "stats.expon.pdf(float('nan'))",
    "stats.binom.pmf(float('nan'), 4, 0.5)", "stats.poisson.cdf(float('nan'), 2)", "stats.chi2.pdf(0.0, [1, 3])",
    "stats.norm.pdf(0, 1, 2, 3)", "stats.norm.pdf(0, 1, loc=1)", "stats.norm.pdf(0, 1, 2, scale=1)",
    "stats.norm.pdf(0, foo=1)", "stats.t.pdf(0)",
    "stats.t.pdf([-1.0, 0.5], 3)", "stats.t.cdf([-2.0, 0.0, 1.5], 4)", "stats.t.ppf([0.025, 0.5, 0.9], 7)",
    "stats.t.sf(2.0, 10)", "stats.t.mean(1)", "stats.t.var(1.5)", "stats.t.var(3)", "stats.t.interval(0.9, 5)",
    "stats.t.pdf(0, 0)", "stats.t.ppf(0.95, [1, 2, 30])",
    "stats.chi2.pdf([-1.0, 0.5, 3.0], 3)", "stats.chi2.cdf(3.84, 1)", "stats.chi2.ppf([0.05, 0.95], 4)",
    "stats.chi2.mean(5)", "stats.chi2.var(5)", "stats.chi2.sf(10.0, 2)", "stats.chi2.pdf(0.0, 2)",
    "stats.f.pdf([0.5, 2.0], 3, 7)", "stats.f.cdf(2.0, 3, 7)", "stats.f.ppf(0.95, 3, 7)", "stats.f.mean(3, 7)",
    "stats.f.var(3, 7)", "stats.f.mean(3, 2)", "stats.f.pdf(0.0, 2, 5)", "stats.f.pdf(0.0, 1, 5)", "stats.f.var(3, 4)",
    "stats.uniform.cdf([1.5, -1.0, 0.25])", "stats.uniform.ppf([0.0, 1.2, 0.5])", "stats.uniform.pdf(2.5, 2, 3)",
    "stats.uniform.mean(1, 4)", "stats.uniform.var()", "stats.expon.isf(0.5)", "stats.expon.pdf([-1.0, 1.0])",
    "stats.expon.cdf(2.0, scale=3)", "stats.expon.ppf(0.5)", "stats.expon.mean(scale=2)",
    "stats.binom.pmf(2, 4, 0.5)", "stats.binom.pmf(2.5, 4, 0.5)", "stats.binom.cdf(4, 4, 0.5)",
    "stats.binom.cdf([0, 1, 2, 3], 10, 0.3)", "stats.binom.ppf(0.5, 4, 0.5)", "stats.binom.ppf([0.1, 0.9], 20, 0.3)",
    "stats.binom.pmf(0, 4, 0)", "stats.binom.mean(10, 0.3)", "stats.binom.var(10, 0.3)", "stats.binom.sf(3, 10, 0.3)",
    "stats.binom.logpmf(3, 10, 0.3)", "stats.binom.pmf(3, 10, 0.3, loc=1)", "stats.binom.pmf(2, 4, 0.5, 1, 2)",
    "stats.poisson.ppf(0.5, 3)", "stats.poisson.cdf(-1, 3)", "stats.poisson.pmf([0, 1, 5], 3.5)",
    "stats.poisson.cdf([2, 2.5, 10], 3.5)", "stats.poisson.ppf([0.01, 0.99, 0.999999], 500)",
    "stats.poisson.mean(4)", "stats.poisson.std(4)", "stats.poisson.sf(3, 2)", "stats.poisson.interval(0.9, 7)",
    "stats.norm(1, 2).mean()", "stats.norm(1, 2).std()", "stats.norm(1, 2).interval(0.95)", "stats.t(5).interval(0.9)",
    "stats.norm(1, 2).pdf(1.5)", "stats.binom(10, 0.3).pmf(2)", "stats.norm(loc=2).cdf(2, scale=4)",
    # descriptive statistics
    "stats.describe([1, 2, 3, 4])", "stats.describe(X)", "stats.describe(Z)", "stats.describe(Z, axis=1, ddof=0)",
    "stats.describe(Z, axis=None, bias=False)", "stats.describe([])", "stats.describe([1, float('nan')], nan_policy='raise')",
    "stats.skew([1, 1, 1])", "stats.skew(X)", "stats.skew(X, bias=False)", "stats.skew(Z, axis=1)",
    "stats.skew([1.0, float('nan'), 3.0, 7.0], nan_policy='omit')", "stats.skew(X, nan_policy='other')",
    "stats.skew(Z, axis=0, keepdims=True)", "stats.skew([2.0, 5.0], bias=False)",
    "stats.kurtosis([1, 2, 3, 4], fisher=False)", "stats.kurtosis([1, 2, 3, 4], bias=False)", "stats.kurtosis(X)",
    "stats.kurtosis(Z, axis=None)", "stats.kurtosis([1.0, 2.0, 4.0], bias=False)",
    "stats.moment([1, 2, 3, 4], order=[0, 1, 2])", "stats.moment(X, order=3)", "stats.moment(Z, order=2, axis=1)",
    "stats.moment(X, order=2, center=0.0)", "stats.moment(Z, order=[1, 2])", "stats.moment(Z, order=[2, 3], axis=1)",
    "stats.moment(Z, order=[0, 2], axis=-1, keepdims=True)",
    "stats.mode([1, 2, 2, 3, 3])", "stats.mode(Z)", "stats.mode(Z, axis=None)", "stats.mode(Z, axis=1, keepdims=True)",
    "stats.mode([1.5, float('nan'), 1.5], nan_policy='omit')", "stats.mode([1.0, float('nan')], nan_policy='raise')",
    "stats.sem(X)", "stats.sem(Z, axis=1, ddof=0)", "stats.sem([5])", "stats.sem(Z, axis=None)",
    "stats.zscore(X)", "stats.zscore(Z, axis=1)", "stats.zscore(Z, axis=None, ddof=1)",
    "stats.zscore([1.0, float('nan'), 3.0], nan_policy='omit')", "stats.zmap([1, 2, 3], X)",
    "stats.zmap([[1, 2, 3]], Z, ddof=1)", "stats.trim_mean([1, 2, 3, 4, 100], 0.2)", "stats.trim_mean(Z, 0.25)",
    "stats.trim_mean(X, 0.1)", "stats.rankdata([10, 20, 10])", "stats.rankdata(X)", "stats.rankdata(Z, axis=0)",
    "stats.rankdata(Z, method='min', axis=1)", "stats.rankdata([10, 20, 10], method='max')",
    "stats.rankdata([10, 20, 10], method='dense')", "stats.rankdata([10, 20, 10], method='ordinal')",
    "stats.rankdata([10, 20, 10], method='x')", "stats.rankdata([3.0, float('nan'), 1.0], nan_policy='omit')",
    "stats.rankdata([])",
    # correlation and tests
    "stats.pearsonr([1, 2, 3], [2, 4, 6])", "stats.pearsonr(X, Y)", "stats.pearsonr(X, Y, alternative='less')",
    "stats.pearsonr(X, Y, alternative='greater')", "stats.pearsonr([1, 1, 1], [1, 2, 3])", "stats.pearsonr([1], [2])",
    "stats.pearsonr(X, Y, alternative='x')", "stats.pearsonr(Z, Z[::-1])",
    "stats.spearmanr([1, 2, 3, 4], [1, 3, 2, 4])", "stats.spearmanr(X, Y)", "stats.spearmanr(Z)",
    "stats.spearmanr(Z, axis=1)", "stats.spearmanr(X, Y, alternative='less')",
    "stats.linregress([0, 1, 2], [0, 2, 1])", "stats.linregress(X, Y)", "tuple(stats.linregress(X, Y))",
    "stats.linregress(X, Y).intercept_stderr", "stats.linregress(np.array([X, Y]).T)",
    "stats.linregress(X, Y, alternative='greater').pvalue",
    "stats.ttest_1samp([1, 2, 3, 4, 5], 3)", "stats.ttest_1samp(X, 2.0)", "stats.ttest_1samp(Z, 3.0)",
    "stats.ttest_1samp(X, 2.0).df", "stats.ttest_1samp(X, 5.0, alternative='less')",
    "stats.ttest_ind(X, Y)", "stats.ttest_ind(X, Y, equal_var=False)", "stats.ttest_ind(X, Y, equal_var=False).df",
    "stats.ttest_ind(X, Y, trim=0.2)", "stats.ttest_ind(X, Y, trim=0.2).df", "stats.ttest_ind(Z, Z[::-1], axis=1)",
    "stats.ttest_ind(X, Y, alternative='greater')", "stats.ttest_rel(X, Y)", "stats.ttest_rel(X, Y).df",
    "stats.chisquare([10, 20, 30])", "stats.chisquare([10, 20], [10, 10])", "stats.chisquare([10, 20, 30], [20, 25, 15])",
    "stats.chisquare([10, 20, 30], ddof=1)", "stats.chisquare(Z)", "stats.chisquare(Z, axis=None)",
    "stats.chi2_contingency([[10, 20], [20, 10]])", "stats.chi2_contingency([[10, 20], [20, 10]], correction=False)",
    "stats.chi2_contingency([[0, 0], [20, 10]])", "stats.chi2_contingency([[1, 2, 3]])",
    "stats.chi2_contingency([[10, 20, 30], [6, 9, 17]])", "stats.chi2_contingency([[[1, 2], [3, 4]], [[5, 6], [7, 9]]])",
]

for case in DRAWS:
    try:
        text = sig(eval(case))
    except Exception as e:
        text = "%s: %s" % (type(e).__name__, str(e).replace("\n", " "))
    print("draw: " + case + " => " + text)
for case in VALUES:
    try:
        text = show(eval(case))
    except Exception as e:
        text = "%s: %s" % (type(e).__name__, str(e).replace("\n", " "))
    print(case + " => " + text)
