# The utilities test code calls: pytest's approx, raises, warns, fail and skip, and the assertion
# methods of unittest.TestCase. Each block from a "#### name" line to the next is one program, run
# in the machine and in the host's python3 (with its pytest); standard output and status must
# agree. Left out where the machine's texts are its own: tolerances given as abs= in
# representations (always in exponent notation here), the messages of raises (pytest 7 and 9
# differ), the wrapper the host's fixture makes, an exception inside warns (it propagates here),
# a list or tuple inside an approx tuple or list of the other kind (refused here), booleans in
# approx representations, and the long messages of the host's unittest ("1 != 2 : given").

#### approx_representations
import pytest
print(repr(pytest.approx(0.3)), repr(pytest.approx(1)), repr(pytest.approx([1, 2.5])))
print(repr(pytest.approx({'a': 0.5})), repr(pytest.approx((1,))))
print(repr(pytest.approx(float('nan'))), repr(pytest.approx(float('inf'))))
print(repr(pytest.approx(1 + 2j)), repr(pytest.approx(1e-20)))

#### approx_comparisons
import pytest
print(0.1 + 0.2 == pytest.approx(0.3), pytest.approx(0.3) == 0.30001, 0.30000001 == pytest.approx(0.3))
print(pytest.approx(5, abs=0.5) == 5.4, pytest.approx(5, abs=0.5) == 5.6, pytest.approx(5, rel=0.1) != 5.6)
print(pytest.approx(100, rel=0.1, abs=20) == 119, pytest.approx(0, abs=1e-3) == 1e-4, 1e-13 == pytest.approx(0))
print(float('nan') == pytest.approx(float('nan')), float('nan') == pytest.approx(float('nan'), nan_ok=True))
print(float('inf') == pytest.approx(float('inf')), 1e308 == pytest.approx(float('inf')), -float('inf') == pytest.approx(float('inf')))
print([1, 2] == pytest.approx([1, 2.0000001]), [1, 2] == pytest.approx([1]), (1, 2) == pytest.approx((1, 2)))
print({'a': 1.0} == pytest.approx({'a': 1.0000001}), {'a': 1} == pytest.approx({'b': 1}))
print(1 + 2j == pytest.approx(1 + 2.000001j), 'x' == pytest.approx('x'), True == pytest.approx(True))
print(3 != pytest.approx(3.1), [pytest.approx(1.0)] == [1.0000000001])
for bad in ([1, [2]], ((1,), 2)):
    try:
        pytest.approx(bad)
    except TypeError as e:
        print(e)
try:
    hash(pytest.approx(1))
except TypeError:
    print("unhashable")

#### raises_contexts
import pytest
with pytest.raises(ZeroDivisionError) as info:
    1 / 0
print(info.type.__name__, info.value)
with pytest.raises((KeyError, IndexError)):
    [][1]
with pytest.raises(ValueError, match=r"base \d+"):
    int("x")
with pytest.raises(LookupError):
    {}["k"]
try:
    with pytest.raises(ValueError):
        pass
except BaseException as e:
    print(type(e).__name__, str(e).startswith("DID NOT RAISE"))
try:
    with pytest.raises(ValueError):
        raise KeyError("other")
except KeyError as e:
    print("propagated", e)
try:
    with pytest.raises((KeyError, IndexError)):
        pass
except BaseException as e:
    print(type(e).__name__, str(e).startswith("DID NOT RAISE"))

#### warns_contexts
import warnings
import pytest
with pytest.warns(UserWarning) as record:
    warnings.warn("careful")
print(len(record.list), record.list[0].category.__name__, record.list[0].message)
with pytest.warns(DeprecationWarning, match="old"):
    warnings.warn("old thing", DeprecationWarning)
    warnings.warn("unrelated")
try:
    with pytest.warns(UserWarning):
        pass
except BaseException as e:
    print(type(e).__name__, str(e).splitlines()[0])

#### fail_and_skip_outcomes
import pytest
for call in (lambda: pytest.fail("broken"), lambda: pytest.fail(), lambda: pytest.skip("later")):
    try:
        call()
    except BaseException as e:
        print(type(e).__name__, repr(str(e)))

#### marks_return_the_function
import pytest
def f():
    return 1
print(pytest.mark.skip(f) is f, pytest.mark.skip(reason="x")(f) is f, pytest.mark.skipif(True, reason="x")(f) is f)
print(pytest.mark.parametrize("a", [1, 2])(f) is f, pytest.mark.slow(f) is f)

#### testcase_assertions
import unittest
class T(unittest.TestCase):
    pass
t = T()
t.assertEqual([1, 2], [1, 2])
t.assertTrue(1)
t.assertFalse("")
t.assertIsNone(None)
for call in (lambda: t.assertEqual(1, 2), lambda: t.assertEqual([1], (1,)), lambda: t.assertEqual(None, 0)):
    try:
        call()
    except AssertionError as e:
        print(e)
with t.assertRaises(ValueError):
    int("x")
with t.assertRaises(LookupError):
    {}["k"]
try:
    with t.assertRaises(ValueError):
        raise KeyError("k")
except KeyError as e:
    print("propagated", e)
