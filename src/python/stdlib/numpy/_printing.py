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
    if target != natural:
        # Fewer digits are rounded; more are the value's own further digits, which for a float32 or
        # float16 element are not the zeros that would pad its shortest text.
        return _split_fixed(format(float(value), ".%df" % target))
    if exponent >= 0:
        integer = digits[:exponent + 1].ljust(exponent + 1, "0")
        fraction = digits[exponent + 1:]
    else:
        integer = "0"
        fraction = "0" * (-exponent - 1) + digits
    return integer, fraction


def _split_scientific(text):
    mantissa, _, exponent = text.lstrip("-").partition("e")
    first, _, fraction = mantissa.partition(".")
    return first, fraction, int(exponent)


def _scientific_digits(value, digits, exponent, precision, min_digits, unique):
    if not unique:
        return _split_scientific(format(float(value), ".%de" % precision))
    natural = len(digits) - 1
    target = _target(natural, precision, min_digits)
    if target != natural:
        return _split_scientific(format(float(value), ".%de" % target))
    return digits[0], digits[1:], exponent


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


def _column_special_text(value, sign):
    """The special text of a value inside a printed column: as `_special_text`, except that NaN
    carries the "+" of the sign option, so that the imaginary part of a complex element reads
    "+nanj" after its real part."""
    if sign == "+" and value != value:
        return "+nan"
    return _special_text(value, sign)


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


def _exponential_of(floats, suppress, finite=False):
    """Whether a column of these values (read as Python floats) is written in scientific notation;
    `finite` tells that none is a NaN or an infinity."""
    if finite:
        magnitudes = list(map(abs, floats))
        largest = max(magnitudes)
        if largest == 0:
            return False
        smallest = min(filter(None, magnitudes))
    else:
        magnitudes = [abs(x) for x in floats if x and x - x == 0]
        if not magnitudes:
            return False
        largest = max(magnitudes)
        smallest = min(magnitudes)
    if largest >= 1.0e8:
        return True
    if suppress:
        return False
    return smallest < 1.0e-4 or largest / smallest > 1000.0


def _exponential_of_array(a, suppress):
    """_exponential_of for every element of a float array that holds no NaN or infinity."""
    import numpy as np
    magnitudes = np.abs(a)
    largest = float(magnitudes.max())
    if largest == 0:
        return False
    if largest >= 1.0e8:
        return True
    if suppress:
        return False
    smallest = float(magnitudes[magnitudes > 0].min())
    return smallest < 1.0e-4 or largest / smallest > 1000.0


def _float_words(values, options, pad_fraction=True, whole=None):
    """The padded texts of a float column, one per value, and whether they are all equally wide;
    `whole` is the array when the values are all its elements."""
    if not values:
        return [], True
    precision, unique, forced = _float_digit_plan(options)
    count = len(values)
    # str() of every value, one per line.
    joined = ("%s\n" * count) % tuple(values)
    # A finite value's text has no "n"; NaN and infinities have one.
    plain = "n" not in joined
    if not plain and pad_fraction:
        # The finite values alone decide the column; when their texts come out equally wide (as
        # wide as the column's natural width), the special texts only widen it.
        texts = joined.split("\n")
        finite = [v for v, t in zip(values, texts) if "n" not in t]
        words, uniform = _float_words(finite, options, pad_fraction) if finite else ([], True)
        if uniform:
            sign = options["sign"]
            specials = {t: _column_special_text(float(t), sign) for t in set(texts[:count]) if "n" in t}
            width = max(max(map(len, specials.values())), len(words[0]) if words else 0)
            padded = iter([w.rjust(width) for w in words])
            return [next(padded) if "n" not in t else specials[t].rjust(width) for t in texts[:count]], True
    floats = None
    if plain and whole is not None and count > 32:
        exponential = _exponential_of_array(whole, options["suppress"])
    else:
        floats = list(map(float, values))
        exponential = _exponential_of(floats, options["suppress"], plain)
    if exponential or forced or not unique:
        if floats is None:
            floats = list(map(float, values))
        if exponential and unique and plain and type(precision) is int and 1 <= precision <= 14 \
                and _is_float64(values[0]):
            words = _rounded_scientific_words(floats, precision, options["sign"])
            if words is not None:
                return words, True
        return _float_words_fixed(values, floats, options, exponential, precision, unique, forced, pad_fraction), False
    # Positional with unique digits and no forced count: the text of each value is the one the
    # discovery pass finds (trim "."), so each value is taken apart once and only padded later.
    sign = options["sign"]
    if plain and "e" not in joined:
        # Split every "integer.fraction" line at once; a shortest text's fraction ends in a zero
        # only when it is "0", which trimming empties.
        lines = joined.replace(".0\n", ".\n")
        if "0\n" not in lines and lines.count(".") == count:
            pieces = lines.replace(".", "\n").split("\n")
        else:
            pieces = []
            for text in joined.split("\n")[:count]:
                integer, _, fraction = text.partition(".")
                pieces.append(integer)
                pieces.append(fraction.rstrip("0"))
        lefts = pieces[0:2 * count:2]
        fractions = pieces[1:2 * count:2]
        widest_fraction = len(max(fractions, key=len))
        if type(precision) is int and precision >= 1 and widest_fraction > precision and (
                len(min(fractions, key=len)) > precision
                or (len(max(lefts, key=len)) + precision <= 15 and _is_float64(values[0]))):
            # Some value has more digits than the precision, and format() gives every value's text:
            # rounded where it has more, and where a float64 has fewer its own digits, because its
            # distance to them is below half a unit of the last place kept (the value is below
            # 10 ** (15 - precision), where a double's spacing is finer than 10 ** -precision).
            fixed = (("{:.%df}\n" % precision) * count).format(*map(float, values))
            while "0\n" in fixed:
                fixed = fixed.replace("0\n", "\n")
            pieces = fixed.replace(".", "\n").split("\n")
            lefts = pieces[0:2 * count:2]
            fractions = pieces[1:2 * count:2]
            widest_fraction = len(max(fractions, key=len))
        elif type(precision) is int and precision >= 1 and widest_fraction > precision:
            # Only the values with more digits than the precision take format()'s rounding.
            fixed = (("{:.%df}\n" % precision) * count).format(*map(float, values))
            while "0\n" in fixed:
                fixed = fixed.replace("0\n", "\n")
            rounded = fixed.replace(".", "\n").split("\n")
            own = [len(f) <= precision for f in fractions]
            lefts = [a if k else b for a, b, k in zip(lefts, rounded[0:2 * count:2], own)]
            fractions = [a if k else b for a, b, k in zip(fractions, rounded[1:2 * count:2], own)]
            pieces[0:2 * count:2] = lefts
            pieces[1:2 * count:2] = fractions
            widest_fraction = len(max(fractions, key=len))
        elif precision is not None and widest_fraction > precision:
            for k, fraction in enumerate(fractions):
                if len(fraction) > precision:
                    fixed = format(float(values[k]), ".%df" % precision).lstrip("-").partition(".")
                    lefts[k] = pieces[2 * k] = "-" + fixed[0] if lefts[k].startswith("-") else fixed[0]
                    fractions[k] = pieces[2 * k + 1] = fixed[2].rstrip("0")
            widest_fraction = len(max(fractions, key=len))
        if sign == "+" or sign == " ":
            signed = [t if t.startswith("-") else "+" + t for t in lefts]
            integer_width = len(max(signed, key=len))
            if sign == "+":
                pieces[0:2 * count:2] = signed
        else:
            integer_width = max(len(max(lefts, key=len)), 1)
        if pad_fraction and widest_fraction:
            layout = "%%%ds.%%-%ds\n" % (integer_width, widest_fraction)
        else:
            layout = "%%%ds.%%s\n" % integer_width
        words = ((layout * count) % tuple(pieces[0:2 * count])).split("\n")
        words.pop()
        return words, pad_fraction
    texts = joined.split("\n")
    if floats is None:
        floats = list(map(float, values))
    lefts = []
    fractions = []
    widest_negative = 0
    widest_other = 0
    for v, x, text in zip(values, floats, texts):
        if x - x != 0:
            lefts.append(None)
            fractions.append("")
            continue
        if "e" in text:
            integer, _, fraction = _format_positional(v, precision, True, "-", ".").partition(".")
        else:
            integer, _, fraction = text.partition(".")
            fraction = fraction.rstrip("0")
            if precision is not None and len(fraction) > precision:
                fixed = format(x, ".%df" % precision).lstrip("-").partition(".")
                integer = "-" + fixed[0] if integer.startswith("-") else fixed[0]
                fraction = fixed[2].rstrip("0")
        if integer.startswith("-"):
            if len(integer) > widest_negative:
                widest_negative = len(integer)
        else:
            if len(integer) > widest_other:
                widest_other = len(integer)
            if sign == "+":
                integer = "+" + integer
        lefts.append(integer)
        fractions.append(fraction)
    widest_fraction = max(map(len, fractions))
    if sign == "+" or sign == " ":
        integer_width = max(widest_negative, widest_other + 1)
    else:
        integer_width = max(widest_negative, widest_other, 1)
    width = integer_width + 1
    if pad_fraction:
        width += widest_fraction
        right_width = widest_fraction + 1
    else:
        right_width = 0
    special_texts = [None if x - x == 0 else _column_special_text(x, sign) for x in floats]
    for special in special_texts:
        if special is not None and len(special) > width:
            width = len(special)
    words = []
    for left, fraction, special in zip(lefts, fractions, special_texts):
        if left is None:
            words.append(special.rjust(width))
        else:
            words.append((left.rjust(integer_width) + ("." + fraction).ljust(right_width)).rjust(width))
    return words, False


def _is_float64(value):
    import numpy as np
    return type(value) is np.float64


def _rounded_scientific_words(floats, precision, sign):
    """The texts of a scientific column of float64 values with unique digits when
    format(x, ".{precision}e") of some value ends in a digit other than 0 and every exponent has
    two digits. Then all discovered fractions are at most precision digits long, the longest
    exactly, so every value is written with precision digits, and format() gives them: rounded
    where the value has more, and its own digits padded with zeros where it has fewer (a double
    is closer to its shortest text than half a unit in the 15th digit). None otherwise."""
    magnitudes = list(map(abs, floats))
    if max(magnitudes) >= 1.0e100 or min(filter(None, magnitudes)) < 1.0e-99:
        return None
    lines = "\n" + (("{:.%de}\n" % precision) * len(floats)).format(*floats)
    if lines.count("0e") == len(floats):
        return None
    if sign == "+":
        lines = lines.replace("\n", "\n+").replace("\n+-", "\n-")
    elif sign == " " or "\n-" in lines:
        lines = lines.replace("\n", "\n ").replace("\n -", "\n-")
    words = lines.split("\n")
    return words[1:len(floats) + 1]


def _float_words_fixed(values, floats, options, exponential, precision, unique, forced, pad_fraction):
    """The padded texts of a float column whose digits are fixed, forced equal or scientific."""
    sign = options["sign"]
    formatter = _format_scientific if exponential else _format_positional
    widest_exponent = 0
    widest_fraction = 0
    fraction_lengths = []
    widest_negative = 0
    widest_other = 0
    for value, x in zip(values, floats):
        if x - x != 0:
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
    # With unique digits forced to a common count, every value is written with that count: the
    # widest fraction the discovery pass found, never more (a value whose digits round to fewer,
    # such as 0.30000000000000004, must not come back with the zeros of its rounding).
    if unique and min_digits is not None:
        precision = min_digits
    if sign in ("+", " "):
        integer_width = max(widest_negative, widest_other + 1)
    else:
        integer_width = max(widest_negative, widest_other, 1)
    width = integer_width + 1
    if pad_fraction:
        width += widest_fraction
    if exponential:
        width += 1 + widest_exponent
    specials = [None if x - x == 0 else _column_special_text(x, sign) for x in floats]
    for special in specials:
        if special is not None:
            width = max(width, len(special))
    pad_right = widest_fraction if pad_fraction else None
    words = []
    for value, special in zip(values, specials):
        if special is not None:
            words.append(special.rjust(width))
        elif exponential:
            words.append(_format_scientific(value, precision, unique, sign, trim, integer_width, min_digits).rjust(width))
        else:
            words.append(_format_positional(value, precision, unique, sign, trim, integer_width, pad_right,
                                            min_digits).rjust(width))
    return words


def _words(kind, values, options, zero_dim, whole=None):
    """The final, padded text of each value, all formatted as one column, and whether they are all
    equally wide; `whole` is the array when the values are all its elements."""
    if kind == "b":
        if zero_dim:
            return ["True" if x else "False" for x in values], False
        return [" True" if x else "False" for x in values], True
    if kind in ("i", "u"):
        texts = [str(v) for v in values]
        sign = options["sign"]
        if sign in ("+", " "):
            texts = [t if t.startswith("-") else sign + t for t in texts]
        width = max(map(len, texts)) if texts else 0
        return [t.rjust(width) for t in texts], True
    if kind == "f":
        return _float_words(values, options, True, whole)
    if kind == "c":
        imag_options = dict(options)
        imag_options["sign"] = "+"
        reals = _float_words([v.real for v in values], options)[0]
        imags = _float_words([v.imag for v in values], imag_options, pad_fraction=False)[0]
        texts = [r + i + "j" for r, i in zip(reals, imags)]
        width = max(map(len, texts)) if texts else 0
        return [t.ljust(width) for t in texts], True
    return [repr(v) for v in values], False


def _index_plan(length, edgeitems, summarize):
    if summarize and length > 2 * edgeitems:
        return list(range(edgeitems)) + [_ELIDED] + list(range(length - edgeitems, length))
    return list(range(length))


def _visible(a, edgeitems, summarize):
    if a.ndim == 0:
        return [a[()]]
    length = a.shape[0]
    if summarize and length > 2 * edgeitems:
        indices = [i for i in _index_plan(length, edgeitems, summarize) if i is not _ELIDED]
    elif a.ndim == 1:
        return list(a)
    else:
        indices = range(length)
    if a.ndim == 1:
        return [a[i] for i in indices]
    out = []
    for i in indices:
        out.extend(_visible(a[i], edgeitems, summarize))
    return out


def _wrap_row(words, separator, indent, linewidth, reserve, uniform=False):
    """The bracketed row, wrapped before linewidth; `uniform` tells that the words are all equally
    wide."""
    if not words:
        return "[]"
    closing = separator.rstrip()
    size = len(words[0])
    step = len(separator) + size
    if len(words) > 2 and step > 0 and isinstance(linewidth, int) and (uniform or (
            min(map(len, words)) == size and max(map(len, words)) == size)):
        # Equally wide words: every line holds as many as the first.
        room = linewidth - reserve - indent - size
        per_line = 1 + (room - 1) // step if room > 0 else 1
        lines = [separator.join(words[i:i + per_line]) for i in range(0, len(words), per_line)]
        if len(lines) > 1 and not closing:
            # A line that goes on below ends without the padding of its last word ("1. ").
            lines[:-1] = [text.rstrip() for text in lines[:-1]]
        return "[" + (closing + "\n" + " " * indent).join(lines) + "]"
    lines = []
    line = "[" + words[0]
    length = indent + size
    for word in words[1:]:
        piece = separator + word
        if length + len(piece) + reserve >= linewidth:
            lines.append(line + closing if closing else line.rstrip())
            line = " " * indent + word
            length = indent + len(word)
        else:
            line += piece
            length += len(piece)
    lines.append(line + "]")
    return "\n".join(lines)


def _render(shape, axis, words, at, edgeitems, summarize, separator, indent, linewidth, root_ndim, uniform):
    """The text of the axes from `axis` on of an array of this shape, whose visible elements have
    the texts words[at:] in C order (all equally wide when `uniform`): the text and the position
    of the next unused word."""
    length = shape[axis]
    elided = summarize and length > 2 * edgeitems
    if axis == len(shape) - 1:
        if elided:
            plan = _index_plan(length, edgeitems, summarize)
            head = plan.index(_ELIDED)
            count = len(plan) - 1
            row = words[at:at + head] + ["..."] + words[at + head:at + count]
            uniform = False
        else:
            count = length
            row = words[at:at + count]
        return _wrap_row(row, separator, indent + 1, linewidth, root_ndim, uniform), at + count
    blocks = []
    for i in (_index_plan(length, edgeitems, summarize) if elided else range(length)):
        if i is _ELIDED:
            blocks.append("...")
        else:
            text, at = _render(shape, axis + 1, words, at, edgeitems, summarize, separator, indent + 1, linewidth,
                               root_ndim, uniform)
            blocks.append(text)
    joiner = separator.rstrip() + "\n" * (len(shape) - axis - 1) + " " * (indent + 1)
    return "[" + joiner.join(blocks) + "]", at


def _body(a, options, separator, indent):
    summarize = a.size > options["threshold"]
    edgeitems = options["edgeitems"]
    values = _visible(a, edgeitems, summarize)
    words, uniform = _words(a.dtype.kind, values, options, a.ndim == 0, None if summarize else a)
    if a.ndim == 0:
        return words[0], summarize
    text = _render(a.shape, 0, words, 0, edgeitems, summarize, separator, indent, options["linewidth"], a.ndim,
                   uniform)[0]
    return text, summarize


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
