"""numpy values where Python's own operations take them: a float64 is a float for float's methods
and json, arrays are sequences for reversed(), integer scalars are bytes' items. Compared with
numpy 2 on the host (skipped when the test-only virtual environment is absent)."""
import subprocess

import pytest

from test_numpy_core import machine
from test_numpy_methods import ORACLE

PROGRAM = """
import json, math
import numpy as np
x = np.float64(1.5)
print(json.dumps({'x': x, 'l': [np.float64(0.1), np.float64(2.0)]}), json.dumps(np.float64(-0.0)))
print(float.__repr__(x), float.__str__(x), float.__add__(x, 1.0), float.__add__(1.0, x), float.__mul__(x, 2))
print(float.__eq__(1.5, x), float.__lt__(x, 2.0), float.__truediv__(x, 2), float.__pow__(x, 2), float.__neg__(x))
print(float.hex(x), float.is_integer(x), float.as_integer_ratio(x), float.__format__(x, '.3f'), float.__hash__(x) == hash(1.5))
print(isinstance(x, float), '%.2f' % x, f'{x:.3f}', float(x), math.floor(x), round(x))
print(list(reversed(np.arange(3))), [r.tolist() for r in reversed(np.array([[1, 2], [3, 4]]))])
print(bytes([np.uint8(65), np.int64(66)]), bytes(np.array([65, 66], dtype=np.uint8)), bytearray([np.int32(67)]))
"""


@pytest.mark.skipif(not ORACLE.exists(), reason="numpy 2 oracle (scripts/install-deps) is not installed")
def test_numpy_values_in_python_operations():
    status, out, err = machine(PROGRAM)
    assert status == 0, err
    host = subprocess.run([str(ORACLE), "-c", PROGRAM], capture_output=True, text=True, timeout=300, check=True).stdout
    assert out.splitlines() == host.splitlines()


# Complex scalars and uint64 scalars beyond the int64 range are the Python numbers they hold when
# Python reads them: hashing and dict keys, format options, %-formatting and math; a complex
# on the right of a Python complex still answers through numpy's own operators. Formatted with no
# format options, a float32, float16 or complex64 writes the float or complex it holds, while its
# str() keeps its own shortest digits.
WIDE_PROGRAM = """
import math
import numpy as np
z, c, u = np.complex128(1+2j), np.complex64(0.5-1j), np.uint64(2**64 - 1)
print(hash(z) == hash(1+2j), hash(c) == hash(0.5-1j), hash(u) == hash(2**64 - 1))
print({1+2j: 'z'}[z], {2**64 - 1: 'u'}[u], z in {1+2j}, u in {2**64 - 1})
for spec in ['.2f', '>14', 'e', 'g', '+.1f', '']:
    print(repr(spec), format(z, spec), format(c, spec), format(u, spec))
print(f'{z:.1f} {c:^16} {u:,} {u:x} {u:_b}'[:80])
print('%d %x %o %.3e' % (u, u, u, u), math.log(u), math.isclose(u, 2.0 ** 64))
print(repr(1j * z), repr((1+0j) + c), repr((2+0j) ** z), repr(z * 1j))
x, h = np.float32(0.1), np.float16(0.1)
print(f'{x} {h} {c} {np.float64(0.1)} {z}', format(x), '{} {!s}'.format(h, x), str(x), '%s' % c)
"""


@pytest.mark.skipif(not ORACLE.exists(), reason="numpy 2 oracle (scripts/install-deps) is not installed")
def test_complex_and_wide_unsigned_scalars_as_python_numbers():
    status, out, err = machine(WIDE_PROGRAM)
    assert status == 0, err
    host = subprocess.run([str(ORACLE), "-c", WIDE_PROGRAM], capture_output=True, text=True, timeout=300,
                          check=True).stdout
    assert out.splitlines() == host.splitlines()
