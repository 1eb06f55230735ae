"""Array files: the .npy format, .npz archives and the line-oriented text readers and writers."""
import io
import struct
import zipfile

import numpy as np

__all__ = ["genfromtxt", "load", "loadtxt", "save", "savetxt", "savez", "savez_compressed"]

MAGIC_PREFIX = b"\x93NUMPY"
MAGIC_LEN = len(MAGIC_PREFIX) + 2
ARRAY_ALIGN = 64


# ---- the magic string and the header ----

def magic(major, minor):
    if major < 0 or major > 255 or minor < 0 or minor > 255:
        raise ValueError("major and minor version must be in the range [0, 255]")
    return MAGIC_PREFIX + bytes([major, minor])


def read_magic(fp):
    data = fp.read(MAGIC_LEN)
    if len(data) < MAGIC_LEN or data[:len(MAGIC_PREFIX)] != MAGIC_PREFIX:
        raise ValueError("the file is not a valid .npy file")
    return data[6], data[7]


def write_magic(fp, major=1, minor=0):
    fp.write(magic(major, minor))


def dtype_to_descr(dtype):
    return np.dtype(dtype).str


def descr_to_dtype(descr):
    if not isinstance(descr, str):
        raise NotImplementedError("structured dtypes are not supported by tarnwick's NumPy")
    return np.dtype(descr)


def _fortran_flag(array):
    flags = array.flags
    return bool(flags.f_contiguous and not flags.c_contiguous)


def header_data_from_array_1_0(array):
    return {"descr": dtype_to_descr(array.dtype), "fortran_order": _fortran_flag(array), "shape": tuple(array.shape)}


def _header_text(d, length_size):
    text = "{'descr': %r, 'fortran_order': %r, 'shape': %r, }" % (d["descr"], d["fortran_order"], tuple(d["shape"]))
    total = len(MAGIC_PREFIX) + 2 + length_size + len(text) + 1
    padded = -(-total // ARRAY_ALIGN) * ARRAY_ALIGN
    return (text + " " * (padded - total) + "\n").encode("latin1")


def _write_array_header(fp, d, version):
    major, minor = version
    if major == 1:
        header = _header_text(d, 2)
        if len(header) > 65535:
            major, minor = 2, 0
    if major != 1:
        header = _header_text(d, 4)
    fp.write(magic(major, minor))
    fp.write(struct.pack("<H" if major == 1 else "<I", len(header)))
    fp.write(header)


def write_array_header_1_0(fp, d):
    _write_array_header(fp, d, (1, 0))


def write_array_header_2_0(fp, d):
    _write_array_header(fp, d, (2, 0))


def _split_top(text):
    """Splits at commas outside quotes, parentheses and brackets."""
    parts = []
    depth = 0
    quote = None
    start = 0
    for i, ch in enumerate(text):
        if quote is not None:
            if ch == quote:
                quote = None
        elif ch in "'\"":
            quote = ch
        elif ch in "([":
            depth += 1
        elif ch in ")]":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return parts


def _parse_quoted(text, header):
    if len(text) < 2 or text[0] not in "'\"" or text[-1] != text[0]:
        raise ValueError("invalid array header: " + header)
    return text[1:-1]


def _parse_value(text, header):
    if text[:1] in ("'", '"'):
        return _parse_quoted(text, header)
    if text.startswith("("):
        inside = text[1:-1] if text.endswith(")") else text[1:]
        return tuple(int(item) for item in (p.strip() for p in inside.split(",")) if item)
    if text.startswith("["):
        return [text]
    if text == "True":
        return True
    if text == "False":
        return False
    raise ValueError("cannot parse array header value: " + text)


def _parse_header(header):
    text = header.strip()
    if not (text.startswith("{") and text.endswith("}")):
        raise ValueError("invalid array header: " + header)
    d = {}
    for part in _split_top(text[1:-1]):
        part = part.strip()
        if not part:
            continue
        if part[0] not in "'\"":
            raise ValueError("invalid array header: " + header)
        close = part.find(part[0], 1)
        if close < 0:
            raise ValueError("invalid array header: " + header)
        key = part[1:close]
        rest = part[close + 1:].strip()
        if not rest.startswith(":"):
            raise ValueError("invalid array header: " + header)
        d[key] = _parse_value(rest[1:].strip(), header)
    for key in ("descr", "fortran_order", "shape"):
        if key not in d:
            raise ValueError("array header missing " + repr(key))
    # A shape that is not a tuple of lengths, or a flag that is not a bool, would size the data
    # read from the file wrongly.
    shape = d["shape"]
    if not isinstance(shape, tuple) or any(n < 0 for n in shape) or not isinstance(d["fortran_order"], bool):
        raise ValueError("invalid array header: " + header)
    return d


def _read_array_header(fp, version, max_header_size=10000):
    major = version[0]
    size = 2 if major == 1 else 4
    raw = fp.read(size)
    if len(raw) < size:
        raise ValueError("EOF reading the .npy header length")
    length = struct.unpack("<H" if size == 2 else "<I", raw)[0]
    if length > max_header_size:
        raise ValueError("array header is too large")
    data = fp.read(length)
    if len(data) < length:
        raise ValueError("EOF reading the .npy header")
    d = _parse_header(data.decode("utf8" if major == 3 else "latin1"))
    descr = d["descr"]
    if not isinstance(descr, str):
        raise NotImplementedError("structured dtypes are not supported by tarnwick's NumPy")
    dtype = descr_to_dtype(descr)
    if dtype.kind == "O":
        raise ValueError("dtype=object arrays cannot be loaded by tarnwick's NumPy")
    return tuple(d["shape"]), bool(d["fortran_order"]), dtype


def read_array_header_1_0(fp, max_header_size=10000):
    return _read_array_header(fp, (1, 0), max_header_size)


def read_array_header_2_0(fp, max_header_size=10000):
    return _read_array_header(fp, (2, 0), max_header_size)


# ---- element bytes ----

def _array_bytes(array, fortran):
    a = np.transpose(array) if fortran else array
    tobytes = getattr(a, "tobytes", None)
    if tobytes is not None:
        return tobytes()
    return _packed_bytes(a)


_STRUCT_CODES = {"b1": "?", "i1": "b", "u1": "B", "i2": "h", "u2": "H", "i4": "i", "u4": "I", "i8": "q",
                 "u8": "Q", "f2": "e", "f4": "f", "f8": "d", "c8": "f", "c16": "d"}


def _packed_bytes(a):
    """The C-order element bytes built from the values (for arrays without a tobytes method)."""
    d = a.dtype
    values = np.ravel(a).tolist()
    if not values:
        return b""
    order = ">" if d.str[0] == ">" else "<"
    if d.kind == "U":
        width = d.itemsize // 4
        codes = [ord(c) for v in values for c in v.ljust(width, "\0")]
        return struct.pack(order + str(len(codes)) + "I", *codes)
    code = _STRUCT_CODES[d.str[1:]]
    if d.kind == "c":
        flat = []
        for v in values:
            flat.append(v.real)
            flat.append(v.imag)
        values = flat
    return struct.pack(order + str(len(values)) + code, *values)


def write_array(fp, array, version=None, allow_pickle=True, pickle_kwargs=None):
    array = np.asanyarray(array)
    if array.dtype.kind == "O":
        raise ValueError("dtype=object arrays cannot be saved by tarnwick's NumPy")
    d = header_data_from_array_1_0(array)
    _write_array_header(fp, d, (1, 0) if version is None else tuple(version))
    fp.write(_array_bytes(array, d["fortran_order"]))


def read_array(fp, allow_pickle=False, pickle_kwargs=None, max_header_size=10000):
    version = read_magic(fp)
    if version[0] not in (1, 2, 3):
        raise ValueError("unsupported .npy version %d.%d" % version)
    shape, fortran, dtype = _read_array_header(fp, version, max_header_size)
    count = 1
    for n in shape:
        count *= n
    expected = count * dtype.itemsize
    data = fp.read(expected)
    if len(data) < expected:
        raise ValueError("EOF: reading array data, expected %d bytes, got %d" % (expected, len(data)))
    flat = np.array(np.frombuffer(data, dtype=dtype, count=count), copy=True)
    if fortran:
        return np.transpose(flat.reshape(tuple(reversed(shape))))
    return flat.reshape(shape)


# ---- files ----

def _open(file, mode, suffix=None):
    """The file object and whether this module opened it (and so must close it)."""
    attribute = "write" if "w" in mode else "read"
    if hasattr(file, attribute):
        return file, False
    path = file
    if hasattr(path, "__fspath__"):
        path = path.__fspath__()
    if suffix is not None and not str(path).endswith(suffix):
        path = str(path) + suffix
    return open(path, mode), True


def save(file, arr, allow_pickle=True, fix_imports=True):
    fp, own = _open(file, "wb", ".npy")
    try:
        write_array(fp, np.asanyarray(arr))
    finally:
        if own:
            fp.close()


class NpzFile:
    """The arrays of an .npz archive, read on first access."""

    def __init__(self, fp, own_file=False, allow_pickle=False):
        self.fid = fp
        self._own = own_file
        self.allow_pickle = allow_pickle
        self.zip = zipfile.ZipFile(fp)
        self._names = self.zip.namelist()
        self.files = [n[:-4] if n.endswith(".npy") else n for n in self._names]
        self._cache = {}

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        self.close()
        return False

    def close(self):
        if self.zip is not None:
            self.zip.close()
            self.zip = None
        if self._own and self.fid is not None:
            self.fid.close()
        self.fid = None

    def __len__(self):
        return len(self.files)

    def __iter__(self):
        return iter(self.files)

    def __contains__(self, key):
        return key in self.files

    def keys(self):
        return list(self.files)

    def values(self):
        return [self[k] for k in self.files]

    def items(self):
        return [(k, self[k]) for k in self.files]

    def __getitem__(self, key):
        if key not in self.files:
            raise KeyError(key)
        if key in self._cache:
            return self._cache[key]
        member = key + ".npy" if (key + ".npy") in self._names else key
        array = read_array(io.BytesIO(self.zip.read(member)))
        self._cache[key] = array
        return array

    def __repr__(self):
        return "NpzFile %r with keys: %s" % (getattr(self.fid, "name", "object"), ", ".join(self.files[:5]))


def load(file, mmap_mode=None, allow_pickle=False, fix_imports=True, encoding="ASCII"):
    if mmap_mode is not None:
        raise NotImplementedError("memory-mapped arrays are not supported by tarnwick's NumPy")
    fp, own = _open(file, "rb")
    try:
        head = fp.read(2)
        fp.seek(-len(head), 1)
        if head == b"PK":
            result = NpzFile(fp, own, allow_pickle)
            own = False
            return result
        return read_array(fp, allow_pickle)
    finally:
        if own:
            fp.close()


def _savez(file, args, kwds, compress):
    arrays = dict(kwds)
    for i, a in enumerate(args):
        arrays["arr_%d" % i] = a
    fp, own = _open(file, "wb", ".npz")
    try:
        method = zipfile.ZIP_DEFLATED if compress else zipfile.ZIP_STORED
        with zipfile.ZipFile(fp, "w", compression=method) as archive:
            for name, a in arrays.items():
                stream = io.BytesIO()
                write_array(stream, np.asanyarray(a))
                archive.writestr(name + ".npy", stream.getvalue())
    finally:
        if own:
            fp.close()


def savez(file, *args, **kwds):
    _savez(file, args, kwds, False)


def savez_compressed(file, *args, **kwds):
    _savez(file, args, kwds, True)


# ---- text ----

def _text_lines(fp):
    for line in fp:
        if isinstance(line, bytes):
            line = line.decode("latin1")
        yield line


def _comment_list(comments):
    if comments is None:
        return []
    if isinstance(comments, (list, tuple)):
        return [c for c in comments if c]
    return [comments] if comments else []


def _cut_comment(line, comments):
    for c in comments:
        cut = line.find(c)
        if cut >= 0:
            line = line[:cut]
    return line


def _control_character(value):
    if value is not None and (not isinstance(value, str) or len(value) != 1):
        raise TypeError("Text reading control character must be a single unicode character or None; but got: %r"
                        % (value,))
    return value


def _split_quoted(line, delimiter, quote, comments):
    """The fields of a line with quoted items, and whether a quoted item is still open at its end.
    Inside quotes the delimiter and comments are plain text and a doubled quote stands for one;
    a quote that does not open a field is plain text."""
    fields = []
    i, n = 0, len(line)
    while True:
        if delimiter is None:
            while i < n and line[i].isspace():
                i += 1
            if i >= n or any(line.startswith(c, i) for c in comments):
                return fields, False
        field = []
        if i < n and line[i] == quote:
            i += 1
            while True:
                if i >= n:
                    fields.append("".join(field))
                    return fields, True
                if line[i] == quote:
                    if i + 1 < n and line[i + 1] == quote:
                        field.append(quote)
                        i += 2
                        continue
                    i += 1
                    break
                field.append(line[i])
                i += 1
        while i < n:
            ch = line[i]
            if (ch.isspace() if delimiter is None else line.startswith(delimiter, i)) or \
                    any(line.startswith(c, i) for c in comments):
                break
            field.append(ch)
            i += 1
        fields.append("".join(field))
        if i >= n or any(line.startswith(c, i) for c in comments):
            return fields, False
        i += 1 if delimiter is None else len(delimiter)
        if delimiter is None:
            continue


def _normalise_usecols(usecols):
    if usecols is None:
        return None
    if isinstance(usecols, int):
        return [usecols]
    return [int(c) for c in usecols]


def _is_path(fname):
    # A text reader's fname that names a file (or a descriptor) rather than holding the lines:
    # anything else is read as it is, a file object or an iterable of lines.
    return isinstance(fname, (str, bytes, int)) or hasattr(fname, "__fspath__")


def _select_rows(fname, comments, delimiter, skiprows, usecols, max_rows, quotechar=None):
    """The kept rows of a text file (or of a list or generator of lines), as lists of field
    texts, and the field count of the first row before usecols picked from it."""
    fp, own = _open(fname, "r") if _is_path(fname) else (fname, False)
    rows = []
    usecols = _normalise_usecols(usecols)
    comments = _comment_list(comments)
    width = None
    try:
        pending = None
        for index, line in enumerate(_text_lines(fp)):
            if index < skiprows:
                continue
            if pending is not None:
                line = pending + line
                pending = None
            if quotechar is not None:
                fields, open_quote = _split_quoted(line[:-1] if line.endswith("\n") else line, delimiter, quotechar,
                                                   comments)
                if open_quote:
                    pending = line
                    continue
                if not fields or (len(fields) == 1 and not fields[0].strip() and delimiter is not None):
                    continue
            else:
                if line.endswith("\n"):
                    line = line[:-1]
                line = _cut_comment(line, comments)
                if not line.strip():
                    continue
                fields = line.split() if delimiter is None else line.split(delimiter)
            if width is None:
                width = len(fields)
            if usecols is not None:
                fields = [fields[c] for c in usecols]
            rows.append(fields)
            if max_rows is not None and len(rows) >= max_rows:
                break
        if pending is not None:
            fields, _ = _split_quoted(pending, delimiter, quotechar, comments)
            width = len(fields) if width is None else width
            rows.append(fields if usecols is None else [fields[c] for c in usecols])
    finally:
        if own:
            fp.close()
    return rows, width


def _check_ndmin(ndmin):
    if ndmin not in (0, 1, 2):
        raise ValueError("Illegal value of ndmin keyword: %s" % (ndmin,))


def _finish(a, ndmin, unpack):
    """Squeezes the table to the fewest dimensions ndmin allows (a single row or column becomes
    one-dimensional, a single value a 0-d array); unpack transposes, so that the columns unpack."""
    if a.ndim > ndmin:
        a = np.squeeze(a)
    if a.ndim < ndmin:
        a = np.atleast_1d(a) if ndmin == 1 else np.atleast_2d(a).T
    return a.T if unpack else a


def _check_widths(rows):
    width = len(rows[0])
    for i, row in enumerate(rows):
        if len(row) != width:
            raise ValueError("the number of columns changed from %d to %d at row %d" % (width, len(row), i))


def _table(rows, dtype):
    """The rows (all of one length) as a two-dimensional array of the dtype (one-dimensional and
    empty without rows)."""
    if not rows:
        return np.array([], dtype=dtype)
    return np.array(rows, dtype=dtype).reshape((len(rows), len(rows[0])))


def _converter_table(converters, width, usecols):
    """The converter of each kept column (None: the dtype's own conversion)."""
    count = width if usecols is None else len(usecols)
    if converters is None:
        return [None] * count
    if not isinstance(converters, dict):
        if not callable(converters):
            raise TypeError("converters must be a dictionary mapping columns to converter functions or a single "
                            "callable.")
        return [converters] * count
    table = [None] * count
    for key, f in converters.items():
        if isinstance(key, bool) or not isinstance(key, int):
            raise TypeError("keys of the converters dictionary must be integers; got %r" % (key,))
        if not callable(f):
            raise TypeError("values of the converters dictionary must be callable, but the value associated with "
                            "key %r is not" % (key,))
        if usecols is None:
            column = key + width if key < 0 else key
            if not 0 <= column < width:
                raise ValueError("converter specified for column %d, which is invalid for the number of fields %d."
                                 % (key, width))
            table[column] = f
        else:
            for k, c in enumerate(usecols):
                if c == key or (c < 0 and c + width == key) or (key < 0 and key + width == c):
                    table[k] = f
    return table


def _to_float(field):
    try:
        return float(field)
    except ValueError:
        raise ValueError("could not convert string %r to float64" % (field,)) from None


def _field_value(text, dtype):
    if dtype.kind in "US":
        return text
    try:
        return float(text)
    except ValueError:
        return _to_float(text)


def _converted(rows, table, dtype, usecols=None, width=0):
    if dtype.kind in "iu":
        return _whole_numbers(rows, table, dtype, usecols, width)
    out = []
    for row in rows:
        values = []
        for f, text in zip(table, row):
            if f is None:
                values.append(_field_value(text, dtype))
                continue
            v = f(text)
            values.append(_field_value(v, dtype) if isinstance(v, str) else v)
        out.append(values)
    return out


def _whole_numbers(rows, table, dtype, usecols, width):
    """_converted for an integer dtype: a field read by the dtype must be a whole number that the
    dtype holds; what a converter gives is kept as it is."""
    info = np.iinfo(dtype)
    out = []
    for r, row in enumerate(rows):
        values = []
        for k, (f, text) in enumerate(zip(table, row)):
            if f is None:
                v = _to_float(text)
                if not (info.min <= v <= info.max) or v != int(v):
                    column = k if usecols is None else usecols[k] + width if usecols[k] < 0 else usecols[k]
                    raise ValueError("could not convert string %r to %s at row %d, column %d."
                                     % (text, dtype.name, r, column + 1))
                values.append(v)
                continue
            v = f(text)
            values.append(_field_value(v, dtype) if isinstance(v, str) else v)
        out.append(values)
    return out


def _loadtxt_whole(fname, comments, delimiter, skiprows, usecols, max_rows, finite):
    """loadtxt of plain numbers read in one piece by the native reader: the float64 values and
    their row and column counts, or None when the text needs the line-by-line reader (ragged
    rows, a field it does not take, a value that is not finite when `finite`)."""
    fp, own = _open(fname, "r")
    try:
        text = fp.read()
    finally:
        if own:
            fp.close()
    if isinstance(text, bytes):
        text = text.decode("latin1")
    comments = _comment_list(comments)
    for c in comments:
        if not isinstance(c, str):
            return None
    # A line never holds a newline, so such a comment never cuts one.
    comments = tuple(c for c in comments if "\n" not in c)
    usecols = _normalise_usecols(usecols)
    from _numpy_io import _loadtxt_floats
    return _loadtxt_floats(text, skiprows, delimiter, comments, None if usecols is None else tuple(usecols),
                           max_rows, finite)


def loadtxt(fname, dtype=float, comments="#", delimiter=None, converters=None, skiprows=0, usecols=None,
            unpack=False, ndmin=0, encoding="bytes", max_rows=None, quotechar=None, like=None):
    dtype = np.dtype(np.float64 if dtype is None else dtype)
    _check_ndmin(ndmin)
    quotechar = _control_character(quotechar)
    if quotechar is not None:
        if quotechar == delimiter:
            raise TypeError("The values for control characters 'quotechar' and 'delimiter' are incompatible")
        if quotechar in _comment_list(comments):
            raise TypeError("The values for control characters 'comment' and 'quotechar' are incompatible")
    if converters is None and quotechar is None and dtype.kind in "fcbiu" and _is_path(fname) \
            and (delimiter is None or isinstance(delimiter, str)) and isinstance(skiprows, int) \
            and (max_rows is None or isinstance(max_rows, int)):
        whole = _loadtxt_whole(fname, comments, delimiter, skiprows, usecols, max_rows, dtype.kind in "iu")
        if whole is not None:
            values, count, width = whole
            values = values.reshape((count, width))
            if dtype == np.float64:
                return _finish(values, ndmin, unpack)
            table = np.array(values, dtype=dtype)
            # A field of an integer table that is no whole number the dtype holds is refused below,
            # where the line reader names it.
            if dtype.kind not in "iu" or bool((table == values).all()):
                return _finish(table, ndmin, unpack)
    rows, width = _select_rows(fname, comments, delimiter, skiprows, usecols, max_rows, quotechar)
    if rows:
        _check_widths(rows)
        usecols = _normalise_usecols(usecols)
        rows = _converted(rows, _converter_table(converters, width, usecols), dtype, usecols, width)
    return _finish(_table(rows, dtype), ndmin, unpack)


def _is_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


_DELETECHARS = " !#$%&'()*+,-./:;<=>?@[\\]^{|}~"


def _missing_texts(missing_values):
    if missing_values is None:
        return set()
    if isinstance(missing_values, str):
        return set(missing_values.split(","))
    if isinstance(missing_values, dict):
        texts = set()
        for v in missing_values.values():
            texts |= _missing_texts(v)
        return texts
    return {str(v) for v in missing_values}


def _fill_table(filling_values, width, dtype):
    """The value standing for a missing or unreadable field, per column."""
    default = False if dtype.kind == "b" else -1 if dtype.kind in "iu" else float("nan")
    if filling_values is None:
        return [default] * width
    if isinstance(filling_values, dict):
        table = [default] * width
        for key, v in filling_values.items():
            if isinstance(key, int) and -width <= key < width:
                table[key] = v
        return table
    if isinstance(filling_values, (list, tuple)):
        return [filling_values[k] if k < len(filling_values) else default for k in range(width)]
    return [filling_values] * width


def genfromtxt(fname, dtype=float, comments="#", delimiter=None, skip_header=0, skip_footer=0, converters=None,
               missing_values=None, filling_values=None, usecols=None, names=None, excludelist=None,
               deletechars=_DELETECHARS, replace_space="_", autostrip=False, case_sensitive=True, defaultfmt="f%i",
               unpack=None, usemask=False, loose=True, invalid_raise=True, max_rows=None, encoding=None, *, ndmin=0,
               like=None):
    if names:
        raise NotImplementedError("genfromtxt with names= builds structured arrays")
    if usemask:
        raise NotImplementedError("masked arrays are not supported by tarnwick's NumPy")
    _check_ndmin(ndmin)
    if converters is not None and not isinstance(converters, dict):
        raise TypeError("The input argument 'converter' should be a valid dictionary (got '%s' instead)"
                        % (type(converters),))
    if max_rows is not None:
        if skip_footer:
            raise ValueError("The keywords 'skip_footer' and 'max_rows' can not be specified at the same time.")
        if max_rows < 1:
            raise ValueError("'max_rows' must be at least 1.")
    rows, width = _select_rows(fname, comments, delimiter, skip_header, usecols, max_rows)
    if skip_footer > 0:
        rows = rows[:len(rows) - skip_footer] if skip_footer < len(rows) else []
    if not rows:
        return _finish(np.array([], dtype=np.float64 if dtype is None else dtype), ndmin, bool(unpack))
    _check_widths(rows)
    count = len(rows[0])
    if dtype is None:
        numeric = [all(_is_number(row[c].strip()) for row in rows if row[c].strip()) for c in range(count)]
        if any(numeric) and not all(numeric):
            raise NotImplementedError("genfromtxt columns of different types need a structured array")
        dtype = np.float64
    dtype = np.dtype(dtype)
    table = _converter_table(converters, width, _normalise_usecols(usecols)) if converters else [None] * count
    missing = _missing_texts(missing_values)
    fills = _fill_table(filling_values, count, dtype)
    values = []
    text_kind = dtype.kind in "US"
    bool_kind = dtype.kind == "b"
    for row in rows:
        out = []
        for k, text in enumerate(row):
            text = text.strip()
            if table[k] is not None:
                out.append(table[k](text))
            elif text_kind:
                # A text table keeps each field's text; the fills stand in for numbers only.
                out.append(text)
            elif not text or text in missing:
                out.append(fills[k])
            elif bool_kind and text.lower() in ("true", "false"):
                out.append(text.lower() == "true")
            else:
                try:
                    out.append(float(text))
                except ValueError:
                    out.append(fills[k])
        values.append(out)
    return _finish(_table(values, dtype), ndmin, bool(unpack))


_INT_LETTERS = "diouxX"
_FLOAT_LETTERS = "eEfFgG"


def _letter(fmt):
    for ch in reversed(fmt):
        if ch.isalpha():
            return ch
    return "s"


def _coerce(value, letter):
    if letter in _INT_LETTERS:
        return int(value)
    if letter in _FLOAT_LETTERS:
        return float(value)
    return value


def savetxt(fname, X, fmt="%.18e", delimiter=" ", newline="\n", header="", footer="", comments="# ", encoding=None):
    X = np.asarray(X)
    if X.ndim == 0:
        X = X.reshape((1,))
    if X.ndim == 1:
        rows = [[v] for v in X.tolist()]
    else:
        rows = X.tolist()
    if rows:
        ncol = len(rows[0])
    else:
        ncol = X.shape[-1] if X.ndim == 2 else 1
    whole_row = None
    if isinstance(fmt, (list, tuple)):
        if len(fmt) != ncol:
            raise ValueError("fmt has wrong shape: expected %d formats, got %d" % (ncol, len(fmt)))
        formats = list(fmt)
    elif fmt.count("%") > 1:
        whole_row = fmt
        formats = None
    else:
        formats = [fmt] * ncol
    out = []
    if header:
        # Every line of a header or footer is marked, so that the readers skip all of them.
        out.append(comments + header.replace("\n", "\n" + comments) + newline)
    if X.dtype.kind == "c":
        # Complex values: each format takes the real and the imaginary part; a single format
        # writes every value as " (re+imj)" with both parts in it.
        if whole_row is None and not isinstance(fmt, (list, tuple)):
            formats = [" (%s+%sj)" % (fmt, fmt)] * ncol
        for row in rows:
            if whole_row is not None:
                parts = []
                for v in row:
                    parts.extend((v.real, v.imag))
                line = whole_row % tuple(parts)
            else:
                line = delimiter.join(f % (v.real, v.imag) for f, v in zip(formats, row))
            out.append(line.replace("+-", "-") + newline)
    elif whole_row is not None:
        letters = []
        i = 0
        while True:
            i = whole_row.find("%", i)
            if i < 0:
                break
            if whole_row[i + 1:i + 2] == "%":
                i += 2
                continue
            j = i + 1
            while j < len(whole_row) and not whole_row[j].isalpha():
                j += 1
            letters.append(whole_row[j] if j < len(whole_row) else "s")
            i = j + 1
        for row in rows:
            if len(row) > 1:
                coerced = tuple(_coerce(v, letters[k] if k < len(letters) else "s") for k, v in enumerate(row))
                out.append(whole_row % coerced + newline)
            else:
                out.append(whole_row % _coerce(row[0], letters[0] if letters else "s") + newline)
    else:
        letters = [_letter(f) for f in formats]
        for row in rows:
            out.append(delimiter.join(f % _coerce(v, c) for f, c, v in zip(formats, letters, row)) + newline)
    if footer:
        out.append(comments + footer.replace("\n", "\n" + comments) + newline)
    text = "".join(out)
    if hasattr(fname, "write"):
        try:
            fname.write(text)
        except TypeError:
            fname.write(text.encode("latin1"))
        return
    fp = open(fname, "w")
    try:
        fp.write(text)
    finally:
        fp.close()
