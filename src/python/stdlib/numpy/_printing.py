"""Text of arrays: the print options, the two float formatters and array2string, array_repr and
array_str, which repr() and str() of an ndarray call. Digits always come from the interpreter's own
float text (str() of an element, format() with a fixed number of digits); this module only takes
that text apart, puts it together again, pads it and wraps it."""

_options = {
    "precision": 8,
    "threshold": 1000,
    "edgeitems": 3,
    "linewidth": 75,
    "suppress": False,
    "sign": "-",
    "floatmode": "maxprec",
}

_ELIDED = object()


def get_printoptions():
    return dict(_options)


def set_printoptions(precision=None, threshold=None, edgeitems=None, linewidth=None, suppress=None, sign=None,
                     floatmode=None):
    given = (("precision", precision), ("threshold", threshold), ("edgeitems", edgeitems),
             ("linewidth", linewidth), ("sign", sign), ("floatmode", floatmode))
    for name, value in given:
        if value is not None:
            _options[name] = value
    if suppress is not None:
        _options["suppress"] = bool(suppress)


class printoptions:
    """Context manager: the options of set_printoptions for the body of a with block."""

    def __init__(self, *args, **kwargs):
        self._args = args
        self._kwargs = kwargs
        self._saved = None

    def __enter__(self):
        self._saved = dict(_options)
        set_printoptions(*self._args, **self._kwargs)
        return get_printoptions()

    def __exit__(self, *exc):
        _options.clear()
        _options.update(self._saved)
        return False


def _resolve(max_line_width=None, precision=None, suppress_small=None, threshold=None, edgeitems=None, sign=None,
             floatmode=None):
    options = dict(_options)
    for name, value in (("linewidth", max_line_width), ("precision", precision), ("suppress", suppress_small),
                        ("threshold", threshold), ("edgeitems", edgeitems), ("sign", sign),
                        ("floatmode", floatmode)):
        if value is not None:
            options[name] = value
    return options


# ---- floats ----

def _decompose(value):
    text = str(value)
    negative = text.startswith("-")
    if negative:
        text = text[1:]
    if float(value) == 0:
        return negative, "0", 0
    mantissa, _, exponent_text = text.partition("e")
    integer, _, fraction = mantissa.partition(".")
    if exponent_text:
        return negative, (integer + fraction).rstrip("0") or "0", int(exponent_text)
    if integer != "0":
        return negative, (integer + fraction).rstrip("0") or "0", len(integer) - 1
    stripped = fraction.lstrip("0")
    zeros = len(fraction) - len(stripped)
    return negative, stripped.rstrip("0") or "0", -zeros - 1


def _split_fixed(text):
    integer, _, fraction = text.lstrip("-").partition(".")
    return integer, fraction


def _target(natural, precision, min_digits):
    target = natural if precision is None else min(natural, precision)
    if min_digits is not None:
        target = max(target, min_digits)
    return target


def _positional_digits(value, digits, exponent, precision, min_digits, unique):
    if not unique:
        return _split_fixed(format(float(value), ".%df" % precision))
    natural = max(len(digits) - exponent - 1, 0)
    target = _target(natural, precision, min_digits)
    if target < natural:
        return _split_fixed(format(float(value), ".%df" % target))
    if exponent >= 0:
        integer = digits[:exponent + 1].ljust(exponent + 1, "0")
        fraction = digits[exponent + 1:]
    else:
        integer = "0"
        fraction = "0" * (-exponent - 1) + digits
    return integer, fraction.ljust(target, "0")


def _split_scientific(text):
    mantissa, _, exponent = text.lstrip("-").partition("e")
    first, _, fraction = mantissa.partition(".")
    return first, fraction, int(exponent)


def _scientific_digits(value, digits, exponent, precision, min_digits, unique):
    if not unique:
        return _split_scientific(format(float(value), ".%de" % precision))
    natural = len(digits) - 1
    target = _target(natural, precision, min_digits)
    if target < natural:
        return _split_scientific(format(float(value), ".%de" % target))
    return digits[0], digits[1:].ljust(target, "0"), exponent


def _trim_fraction(fraction, mode):
    """The fraction after trimming and whether the point stays."""
    if mode == "k":
        return fraction, True
    if mode == ".":
        return fraction.rstrip("0"), True
    if mode == "0":
        return fraction.rstrip("0") or "0", True
    if mode == "-":
        fraction = fraction.rstrip("0")
        return fraction, fraction != ""
    raise ValueError("trim must be 'k', '.', '0' or '-'")


def _assemble(negative, show_plus, integer, fraction, keep_point, pad_left, pad_right):
    sign = "-" if negative else ("+" if show_plus else "")
    left = sign + integer
    if pad_left:
        left = left.rjust(pad_left)
    right = "." + fraction if keep_point else ""
    if pad_right:
        right = right.ljust(pad_right + 1)
    return left + right


def _exponent_suffix(exponent):
    return "e" + ("-" if exponent < 0 else "+") + str(abs(exponent)).rjust(2, "0")


_INF = float("inf")


def _is_nan(value):
    x = float(value)
    return x != x


def _special_text(value, sign):
    # Compared as a Python float: one conversion instead of a ufunc call per test.
    x = float(value)
    if x != x:
        return "nan"
    if x == _INF:
        return "+inf" if sign == "+" else (" inf" if sign == " " else "inf")
    if x == -_INF:
        return "-inf"
    return None


def _format_positional(value, precision=None, unique=True, sign="-", trim="k", pad_left=None, pad_right=None,
                       min_digits=None):
    special = _special_text(value, sign)
    if special is not None:
        return special
    negative, digits, exponent = _decompose(value)
    integer, fraction = _positional_digits(value, digits, exponent, precision, min_digits, unique)
    fraction, keep_point = _trim_fraction(fraction, trim)
    return _assemble(negative, sign == "+", integer, fraction, keep_point, pad_left, pad_right)


def _format_scientific(value, precision=None, unique=True, sign="-", trim="k", pad_left=None, min_digits=None):
    special = _special_text(value, sign)
    if special is not None:
        return special
    negative, digits, exponent = _decompose(value)
    first, fraction, exponent = _scientific_digits(value, digits, exponent, precision, min_digits, unique)
    fraction, keep_point = _trim_fraction(fraction, trim)
    return _assemble(negative, sign == "+", first, fraction, keep_point, pad_left, None) + _exponent_suffix(exponent)


def _validate(precision, unique, pad_left, pad_right=None):
    if precision is not None and precision < 0:
        raise ValueError("precision must be >= 0")
    if pad_left is not None and pad_left < 0:
        raise ValueError("pad_left must be >= 0")
    if pad_right is not None and pad_right < 0:
        raise ValueError("pad_right must be >= 0")
    if not unique and precision is None:
        raise TypeError("precision is required when unique=False")


def format_float_positional(x, precision=None, unique=True, trim="k", pad_left=None, pad_right=None):
    _validate(precision, unique, pad_left, pad_right)
    return _format_positional(x, precision, unique, "-", trim, pad_left, pad_right)


def format_float_scientific(x, precision=None, unique=True, trim="k", pad_left=None):
    _validate(precision, unique, pad_left)
    return _format_scientific(x, precision, unique, "-", trim, pad_left)


def _float_digit_plan(options):
    mode = options["floatmode"]
    precision = options["precision"]
    if mode == "fixed":
        return (8 if precision is None else precision), False, False
    if mode == "unique":
        return None, True, False
    if mode == "maxprec_equal":
        return precision, True, True
    return precision, True, False


def _is_finite(value):
    x = float(value)
    return x == x and x != _INF and x != -_INF


def _float_exponential(values, suppress):
    magnitudes = [abs(x) for x in (float(v) for v in values) if x == x and x != _INF and x != -_INF and x != 0]
    if not magnitudes:
        return False
    largest = max(magnitudes)
    smallest = min(magnitudes)
    if largest >= 1.0e8:
        return True
    if suppress:
        return False
    return smallest < 1.0e-4 or largest / smallest > 1000.0


def _float_column(values, options, pad_fraction=True):
    precision, unique, forced = _float_digit_plan(options)
    sign = options["sign"]
    exponential = _float_exponential(values, options["suppress"])
    formatter = _format_scientific if exponential else _format_positional
    widest_exponent = 0
    widest_fraction = 0
    fraction_lengths = []
    widest_negative = 0
    widest_other = 0
    for value in values:
        if not _is_finite(value):
            continue
        text = formatter(value, precision=precision, unique=unique, trim=".")
        if exponential:
            text, _, exponent = text.partition("e")
            widest_exponent = max(widest_exponent, len(exponent))
        integer, _, fraction = text.partition(".")
        widest_fraction = max(widest_fraction, len(fraction))
        fraction_lengths.append(len(fraction))
        if integer.startswith("-"):
            widest_negative = max(widest_negative, len(integer))
        else:
            widest_other = max(widest_other, len(integer))
    min_digits = None
    if (forced or exponential) and fraction_lengths:
        min_digits = max(fraction_lengths)
    trim = "k" if (not unique or min_digits is not None) else "."
    if sign in ("+", " "):
        integer_width = max(widest_negative, widest_other + 1)
    else:
        integer_width = max(widest_negative, widest_other, 1)
    width = integer_width + 1
    if pad_fraction:
        width += widest_fraction
    if exponential:
        width += 1 + widest_exponent
    for value in values:
        special = _special_text(value, sign)
        if special is not None:
            width = max(width, len(special))

    def format_one(value):
        special = _special_text(value, sign)
        if special is not None:
            return special.rjust(width)
        if exponential:
            text = _format_scientific(value, precision, unique, sign, trim, integer_width, min_digits)
        else:
            pad_right = widest_fraction if pad_fraction else None
            text = _format_positional(value, precision, unique, sign, trim, integer_width, pad_right, min_digits)
        return text.rjust(width)

    return format_one


def _signed_int_text(value, sign):
    text = str(value)
    if text.startswith("-") or sign not in ("+", " "):
        return text
    return sign + text


def _formatter(kind, values, options, zero_dim):
    sign = options["sign"]
    if kind == "b":
        if zero_dim:
            return lambda x: "True" if x else "False"
        return lambda x: ("True" if x else "False").rjust(5)
    if kind in ("i", "u"):
        width = max([len(_signed_int_text(v, sign)) for v in values] or [0])
        return lambda x: _signed_int_text(x, sign).rjust(width)
    if kind == "f":
        return _float_column(values, options)
    if kind == "c":
        imag_options = dict(options)
        imag_options["sign"] = " " if sign == " " else "+"
        real = _float_column([v.real for v in values], options)
        imag = _float_column([v.imag for v in values], imag_options, pad_fraction=False)
        width = max([len(real(v.real) + imag(v.imag) + "j") for v in values] or [0])
        return lambda x: (real(x.real) + imag(x.imag) + "j").ljust(width)
    return repr


def _index_plan(length, edgeitems, summarize):
    if summarize and length > 2 * edgeitems:
        return list(range(edgeitems)) + [_ELIDED] + list(range(length - edgeitems, length))
    return list(range(length))


def _visible(a, edgeitems, summarize):
    if a.ndim == 0:
        return [a[()]]
    plan = _index_plan(a.shape[0], edgeitems, summarize)
    indices = [i for i in plan if i is not _ELIDED]
    if a.ndim == 1:
        if len(indices) == a.shape[0]:
            return list(a)
        return [a[i] for i in indices]
    out = []
    for i in indices:
        out.extend(_visible(a[i], edgeitems, summarize))
    return out


def _wrap_row(words, separator, indent, linewidth, reserve):
    if not words:
        return "[]"
    lines = []
    line = "[" + words[0]
    length = indent + len(words[0])
    closing = separator.rstrip()
    for word in words[1:]:
        piece = separator + word
        if length + len(piece) + reserve >= linewidth:
            lines.append(line + closing)
            line = " " * indent + word
            length = indent + len(word)
        else:
            line += piece
            length += len(piece)
    lines.append(line + "]")
    return "\n".join(lines)


def _render(a, edgeitems, summarize, formatter, separator, indent, linewidth, root_ndim):
    if a.ndim == 0:
        return formatter(a[()])
    plan = _index_plan(a.shape[0], edgeitems, summarize)
    if a.ndim == 1:
        if _ELIDED not in plan:
            words = [formatter(x) for x in a]
        else:
            words = ["..." if i is _ELIDED else formatter(a[i]) for i in plan]
        return _wrap_row(words, separator, indent + 1, linewidth, root_ndim)
    blocks = []
    for i in plan:
        if i is _ELIDED:
            blocks.append("...")
        else:
            blocks.append(_render(a[i], edgeitems, summarize, formatter, separator, indent + 1, linewidth, root_ndim))
    joiner = separator.rstrip() + "\n" * (a.ndim - 1) + " " * (indent + 1)
    return "[" + joiner.join(blocks) + "]"


def _body(a, options, separator, indent):
    summarize = a.size > options["threshold"]
    edgeitems = options["edgeitems"]
    values = _visible(a, edgeitems, summarize)
    formatter = _formatter(a.dtype.kind, values, options, a.ndim == 0)
    return _render(a, edgeitems, summarize, formatter, separator, indent, options["linewidth"], a.ndim), summarize


def array2string(a, max_line_width=None, precision=None, suppress_small=None, separator=" ", prefix="",
                 threshold=None, edgeitems=None, sign=None, floatmode=None):
    options = _resolve(max_line_width, precision, suppress_small, threshold, edgeitems, sign, floatmode)
    if a.size == 0:
        return "[]"
    return _body(a, options, separator, len(prefix))[0]


_PLAIN_DTYPES = ("bool", "int64", "float64", "complex128")


def _looks_like_name(text):
    if not text or text[0].isdigit():
        return False
    for ch in text:
        if not (ch.isalnum() or ch == "_"):
            return False
    return True


def _dtype_suffix(a):
    text = str(a.dtype)
    if a.size > 0 and text in _PLAIN_DTYPES:
        return None
    return "dtype=" + (text if _looks_like_name(text) else repr(text))


def array_repr(arr, max_line_width=None, precision=None, suppress_small=None):
    options = _resolve(max_line_width, precision, suppress_small)
    if arr.size == 0:
        body, summarized = "[]", False
    else:
        body, summarized = _body(arr, options, ", ", 6)
    extras = []
    if (arr.size == 0 and arr.ndim != 1) or summarized:
        extras.append("shape=" + str(arr.shape))
    suffix = _dtype_suffix(arr)
    if suffix is not None:
        extras.append(suffix)
    if not extras:
        return "array(" + body + ")"
    return "array(" + body + ", " + ", ".join(extras) + ")"


def array_str(a, max_line_width=None, precision=None, suppress_small=None):
    if a.ndim == 0:
        return str(a[()])
    if a.size == 0:
        return "[]"
    options = _resolve(max_line_width, precision, suppress_small)
    return _body(a, options, " ", 0)[0]


def _array_repr_implementation(arr):
    return array_repr(arr)


def _array_str_implementation(arr):
    return array_str(arr)
