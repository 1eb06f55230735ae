"""Linear-algebra programs whose results and CPU charge are pinned: each program prints digests of
the exact bytes of its results, and both the digests and the machine's `cpu_used` must stay what
they were when the values were recorded. Host-side speed work on the kernels and the stored
numpy.linalg and scipy.linalg modules must change neither."""

import pytest

from conftest import run_roomy

PRELUDE = """\
import hashlib
import numpy as np
def h(*arrays):
    d = hashlib.sha256()
    for x in arrays:
        x = np.asarray(x)
        d.update(str(x.dtype).encode() + str(x.shape).encode() + x.tobytes())
    print(d.hexdigest()[:16])
def m(rows, cols, seed):
    x = seed
    out = []
    for _ in range(rows * cols):
        x = (x * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        out.append((x >> 11) / float(1 << 53) * 2.0 - 1.0)
    return np.array(out).reshape(rows, cols)
"""

PROGRAMS = {
    "solve": (
        "a = m(40, 40, 1); b = m(40, 3, 2)\n"
        "h(np.linalg.solve(a, b)); h(np.linalg.solve(a, b[:, 0]))\n"
        "h(np.linalg.solve(np.stack([a, a.T]), b))\n"
        "h(np.linalg.solve(a.astype(np.float32), b[:, 1].astype(np.float32)))\n"),
    "solve_complex": (
        "a = m(12, 12, 3) + 1j * m(12, 12, 4); b = m(12, 1, 5)[:, 0] - 2j\n"
        "h(np.linalg.solve(a, b)); h(np.linalg.inv(a)); h(*np.linalg.slogdet(a))\n"),
    "dense": (
        "a = m(30, 30, 6)\n"
        "h(np.linalg.inv(a)); h(np.linalg.det(a)); h(*np.linalg.slogdet(a))\n"
        "h(*np.linalg.qr(m(30, 20, 7))); h(np.linalg.cholesky(a @ a.T + np.eye(30)))\n"
        "h(*np.linalg.lstsq(m(30, 10, 8), m(30, 2, 9), rcond=None)); h(np.linalg.pinv(m(20, 12, 10)))\n"),
    "eigh": (
        "s = m(40, 40, 11); s = s + s.T\n"
        "h(*np.linalg.eigh(s)); h(np.linalg.eigvalsh(s)); h(*np.linalg.eigh(s, UPLO='U'))\n"
        "c = m(8, 8, 12) + 1j * m(8, 8, 13); c = c + c.conj().T\n"
        "h(*np.linalg.eigh(c))\n"
        "t = np.diag(m(1, 37, 14)[0]) + np.diag(m(1, 36, 15)[0], 1) + np.diag(m(1, 36, 15)[0], -1)\n"
        "h(*np.linalg.eigh(t)); h(*np.linalg.eigh(np.kron(np.eye(3), s[:9, :9]) + np.diag(np.arange(27.0))))\n"
        "h(*np.linalg.eigh(s[:13, :13].astype(np.float32))); h(*np.linalg.eigh(np.diag([3.0, 1.0, 2.0])))\n"),
    "svd": (
        "h(*np.linalg.svd(m(30, 20, 14))); h(*np.linalg.svd(m(20, 30, 15), full_matrices=False))\n"
        "h(np.linalg.svd(m(25, 25, 16), compute_uv=False)); h(np.linalg.norm(m(25, 25, 16), 2))\n"
        "h(*np.linalg.svd(m(6, 5, 17) + 1j * m(6, 5, 18)))\n"),
    "eig": (
        "h(*np.linalg.eig(m(16, 16, 19))); h(np.linalg.eigvals(m(10, 10, 20)))\n"),
    # A zero column and a repeated one (skipped pairs, basis completion), exactly orthogonal
    # columns (no rotation at all), a NaN (every sweep runs) and a last band of one column.
    "svd_edges": (
        "a = m(37, 29, 40); a[:, 5] = 0.0; a[:, 9] = a[:, 2] * 3.0\n"
        "b = np.zeros((33, 33)); b[np.arange(33), (np.arange(33) * 7) % 33] = np.arange(1.0, 34.0)\n"
        "c = m(23, 27, 41); c[4, 6] = np.nan\n"
        "h(*np.linalg.svd(a)); h(*np.linalg.svd(a, full_matrices=False)); h(np.linalg.svd(a.T, compute_uv=False))\n"
        "h(*np.linalg.svd(b)); h(*np.linalg.svd(c)); h(*np.linalg.svd(np.vstack([a, a])[:, :17]))\n"),
    # Column 0 orthogonal to the columns after it (zero, or apart from columns 1 to 8) while other
    # pairs are not: the sweeps must still run until the whole test is met.
    "svd_first_column": (
        "z = m(40, 30, 42); z[:, 0] = 0.0\n"
        "w = m(40, 30, 43); w[:20, 1:9] = 0.0; w[20:, 0] = 0.0\n"
        "h(*np.linalg.svd(z)); h(*np.linalg.svd(w)); h(np.linalg.svd(w.T, compute_uv=False))\n"),
    "scipy": (
        "import scipy.linalg as sl\n"
        "a = m(25, 25, 21); b = m(25, 2, 22)\n"
        "h(sl.solve(a, b)); h(sl.solve(a @ a.T + np.eye(25), b, assume_a='pos')); h(sl.inv(a))\n"
        "h(*sl.lu_factor(a)); h(sl.lu_solve(sl.lu_factor(a), b)); h(*sl.lu(a)); h(*sl.qr(a))\n"
        "h(sl.expm(a / 4)); h(*sl.eigh(a + a.T)); h(*sl.svd(a))\n"
        "n = 300; ab = np.vstack([m(1, n, 23) , 4 + m(1, n, 24), m(1, n, 25)])\n"
        "h(sl.solve_banded((1, 1), ab, m(n, 1, 26)[:, 0]))\n"
        "h(sl.solve_banded((2, 1), np.vstack([ab, m(1, n, 27)]), m(n, 2, 28)))\n"),
    "matmul": (
        "a = np.tile(m(13, 29, 29), (3, 11)); b = np.tile(m(29, 53, 30), (11, 11))\n"
        "a[2, 5] = -0.0; a[4, 7] = np.inf; b[3, 3] = -0.0; b[9, 1] = -np.inf\n"
        "with np.errstate(all='ignore'):\n"
        "    h(a @ b); h(np.dot(a[:, :300], b[:300, :527]))\n"
        "h(b[:319, :40].T @ a[:, :319].T); h(a[::2, 1::3] @ b[:106, ::5]); h(m(5, 9, 31) @ m(9, 1, 32))\n"
        "h(np.stack([a[:8, :9], a[8:16, :9]]) @ b[:9, :17]); h(b[:, 4] @ b[:, 5]); h(a[0] @ b[:319])\n"),
    # operands read where they lie and gathered ones (misaligned, strided), every compute dtype,
    # an empty k, k at and across the depth of one block, NaN and signed zeros, raised flags
    "matmul_edges": (
        "a = m(37, 300, 33); b = m(300, 45, 34)\n"
        "a[1, 2] = np.nan; a[3] = -0.0; b[:, 7] = -0.0; b[5, 44] = np.inf\n"
        "with np.errstate(all='ignore'):\n"
        "    h(a @ b, a[:, :256] @ b[:256], a[:, :257] @ b[:257], a[3] @ b, a[:, 0] @ b[:37])\n"
        "h(np.ones((4, 0)) @ np.ones((0, 3)), np.dot(np.ones((2, 0)), np.ones((0, 9))))\n"
        "c = m(13, 300, 35); d = m(300, 40, 36); c[:, 0] = -np.nan; c[:, 1] = np.nan; d[0] = np.nan; d[1] = -np.nan\n"
        "with np.errstate(all='ignore'):\n"
        "    h(c @ d, c[:7, :5] @ d[:5, :19], c[:, 1:3] @ d[1:3])\n"
        "raw = np.frombuffer(b'\\0' * 4 + a[:6, :6].tobytes(), dtype=np.float64, count=35, offset=4).reshape(5, 7)\n"
        "h(raw @ b[:7], a[:5, :5] @ raw[:, :3])\n"
        "i = (a[:9, :11] * 100).astype(np.int64); f = a[10:19, 20:31].astype(np.float32)\n"
        "h(i @ i.T, f @ f.T, (i + 1j * f) @ (f.T - 2j), f.astype(np.complex64) @ f.T.astype(np.complex64), i @ f.T)\n"
        "for x, y in ((np.full((3, 300), 1e300), np.full((300, 2), 1e300)), (np.full((3, 3), np.inf), np.zeros((3, 3)))):\n"
        "    try:\n"
        "        with np.errstate(over='raise', invalid='raise'):\n"
        "            h(x @ y)\n"
        "    except FloatingPointError as e:\n"
        "        print(str(e).replace(' ', '_'))\n"),
    "spline": (
        "from scipy.interpolate import CubicSpline\n"
        "x = np.linspace(0.0, 10.0, 400); s = CubicSpline(x, np.sin(x))\n"
        "h(s(np.linspace(0.0, 10.0, 77)), s.c)\n"),
}

# Recorded before the speed work: the digests each program prints and the machine's cpu_used
# (re-recorded when StringIO came to keep its writes as pieces, which moves collections a little,
# when the printing module came to elide the middle of an axis of 2 * edgeitems + 1, and when
# os, os.path, io and struct came to take shorter paths, and when the printing module came to
# format a column's texts in whole-column steps, and when collections.deque came to keep its items
# in two lists and list.insert and list.pop came to pay for the items they move, which moves
# collections a little, and when call sites came to free the functions they called once the
# program dropped them, and when the cubic spline came to set up its system with whole-array
# operations, and when the printing module came to write a forced-digit column with its common digit
# count, which moves collections a little, and when collections.Counter came to change itself under
# +=, -=, |= and &= and namedtuple came to check and rename keywords, a longer collections source
# that the numpy import compiles, and when the statistics module came to warn at the line that
# called it, a longer source that moves collections a little, and when float32 and float16 columns
# came to print their own further digits, a longer printing source).
# Re-recorded when complex columns came to sign a NaN part and wrapped lines to end at their word,
# a longer printing source, and when the stored os and _io sources grew, and when a 0-d array's
# record came to be charged at least 96 bytes, which moves peaks and collections a little.
PINNED = {
    'dense': (
        [
            '7c060080e8a3b15a', '187a244b35482a74', '12799470ad2d2824', 'edf8b0beb533a6c3', 'f0d958fb06769086',
            'ef8c96a51e82ac11', 'dd59a18c4caecfa5',
        ], 509893),
    'eig': (
        [
            '33e85801c7d19ccd', 'd11395f28dac62ca',
        ], 1861097),
    'eigh': (
        [
            'a7ea3b3770984285', 'de147aec7d8b9719', 'a7ea3b3770984285', '18285a4b52303a28', '2fa0fe6ccdb482c9',
            '3dee5fb58be025ed', 'bbc2febdfd52892b', '657b018127ec7eed',
        ], 2329176),
    'matmul': (
        [
            '56f0a5c697db4c16', '7e7d985ca0170730', '9d2f8ac3f96e4493', 'ceff06f657839a57', '4a967449eeae4edc',
            '5ea549e57746d317', '3faabf55c6cd606f', 'da72cf88aa691539',
        ], 16829895),
    'matmul_edges': (
        [
            'fa94600ccdce01eb', '1598c839a4b7d68b', '3d205017da55cc6b', '4e82ad128de354b8', 'e71134404c75c56b',
            'overflow_encountered_in_matmul', 'invalid_value_encountered_in_matmul',
        ], 4198559),
    'scipy': (
        [
            '45ba62fda72bfc81', '4a39d1bbde6a20cd', 'befb9b82e8d16113', '3e869ea746c74230', '5569703e9a7d50bc',
            '30a71e60d6aac753', 'ad3f423d8ff9c1f1', '0fe35af8231618b9', 'e2d5159e1134ee20', '9bd293d2b604d390',
            '442022e11e5377fe', '222a11684c58dc56',
        ], 1754477),
    'solve': (
        [
            'ff4c2ac9dbb64d35', 'ce58c29b66a46749', '1c1b2350f6a13c87', 'b9c5a3e91a309c55',
        ], 2219313),
    'solve_complex': (
        [
            'f34897142ef61b1f', '6bf2dcdab346a04b', '7b2ba1d97067389c',
        ], 166051),
    'spline': (
        [
            'ffac52b98349c081',
        ], 401651),
    'svd': (
        [
            'd928494dd1c97cf2', '23e2a12e3940ad62', 'e58427fe9d2c8bc6', 'e46316775f3e178b', '4832d6eed0b62750',
        ], 605382),
    'svd_edges': (
        [
            '9a142b861df3b392', '1f00f16d758811b5', '10fd89b51430363b', '8070501e24428e05', 'cd5a6ae912758749',
            '7b2488835f6d9bb6',
        ], 2770142),
    'svd_first_column': (
        [
            '8fdfe362911f2089', 'de1e840b497029bc', 'fd8a4eaa7b0e1f7c',
        ], 1137516),
}


def run_once(source):
    out, usage = run_roomy(PRELUDE + source)
    return out.split(), usage["cpu_used"]


def run(source):
    """The digests, and the CPU charge of the program beyond the prelude's (importing numpy and
    the helpers), so that the pin holds the linear algebra alone."""
    digests, cpu = run_once(source)
    return digests, cpu - run_once("")[1]


@pytest.mark.parametrize("name", sorted(PROGRAMS))
def test_results_and_cpu_charge_are_pinned(name):
    digests, cpu = run(PROGRAMS[name])
    assert (digests, cpu) == PINNED[name]


def test_solve_reuses_a_factorisation_only_for_the_same_matrix():
    # Each line's digest must be what a fresh machine gives for that solve alone: a matrix one
    # ulp away, a signed zero, another stack or a singular stack must not meet the factors kept
    # from an earlier call.
    calls = [
        "a = m(30, 30, 40)", "b = m(30, 2, 41)",
        "a2 = a.copy(); a2[7, 3] = a2[7, 3] * (1 + 2.0 ** -52)",
        "z = a.copy(); z[0, 0] = 0.0", "zn = z.copy(); zn[0, 0] = -0.0",
        "s = np.stack([a, a2])", "bad = np.stack([a, np.zeros((30, 30))])",
    ]
    solves = ["h(np.linalg.solve(a, b))", "h(np.linalg.solve(a2, b))", "h(np.linalg.solve(a, b))",
              "h(np.linalg.solve(z, b))", "h(np.linalg.solve(zn, b))", "h(np.linalg.solve(s, b))",
              "h(np.linalg.solve(a[:29, :29], b[:29]))", "h(np.linalg.solve(a, b))"]
    setup = "\n".join(calls) + "\n"
    together, _ = run(setup + "\n".join(solves) + "\n"
                      "try:\n    np.linalg.solve(bad, b)\nexcept np.linalg.LinAlgError as e:\n    print(e)\n"
                      "h(np.linalg.solve(a, b))\n")
    alone = [run(setup + line + "\n")[0][0] for line in solves]
    assert together == alone + ["Singular", "matrix", alone[0]]
