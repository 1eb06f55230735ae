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
