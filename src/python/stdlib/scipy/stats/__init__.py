"""Statistics: distributions, descriptive statistics, correlation and hypothesis tests."""

from scipy.stats._describe import (ConstantInputWarning, DegenerateDataWarning, describe, kurtosis, mode, moment,
                                   rankdata, sem, skew, trim_mean, zmap, zscore)
from scipy.stats._distributions import binom, chi2, expon, f, norm, poisson, t, uniform
from scipy.stats._tests import (chi2_contingency, chisquare, linregress, pearsonr, spearmanr, ttest_1samp,
                                ttest_ind, ttest_rel)

__all__ = [
    "norm", "t", "chi2", "f", "uniform", "expon", "binom", "poisson", "describe", "moment", "skew", "kurtosis",
    "mode", "sem", "zscore", "zmap", "trim_mean", "rankdata", "pearsonr", "spearmanr", "linregress",
    "ttest_1samp", "ttest_ind", "ttest_rel", "chisquare", "chi2_contingency", "ConstantInputWarning",
    "DegenerateDataWarning",
]
