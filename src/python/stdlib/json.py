"""JSON encoding and decoding."""

import _json

__all__ = ["dump", "dumps", "load", "loads", "JSONDecoder", "JSONDecodeError", "JSONEncoder"]


class JSONDecodeError(ValueError):
    """A JSON document that cannot be decoded: the message, the document and the position."""

    def __init__(self, msg, doc, pos):
        lineno = doc.count("\n", 0, pos) + 1
        colno = pos - doc.rfind("\n", 0, pos)
        errmsg = "%s: line %d column %d (char %d)" % (msg, lineno, colno, pos)
        ValueError.__init__(self, errmsg)
        self.msg = msg
        self.doc = doc
        self.pos = pos
        self.lineno = lineno
        self.colno = colno

    def __reduce__(self):
        return self.__class__, (self.msg, self.doc, self.pos)


# ---- encoding ------------------------------------------------------------------------------------

_ESCAPES = {
    "\\": "\\\\", '"': '\\"', "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t",
}
_ESCAPE_TABLE = {}
for _i in range(0x20):
    _ESCAPE_TABLE[_i] = _ESCAPES.get(chr(_i), "\\u%04x" % _i)
_ESCAPE_TABLE[ord("\\")] = "\\\\"
_ESCAPE_TABLE[ord('"')] = '\\"'
del _i
_ESCAPE_ASCII_TABLE = dict(_ESCAPE_TABLE)
_ESCAPE_ASCII_TABLE[0x7F] = "\\u007f"


def _escape_ascii(s):
    out = []
    for ch in s:
        n = ord(ch)
        if n < 0x20:
            out.append(_ESCAPE_TABLE[n])
        elif n < 0x7F:
            if ch == "\\" or ch == '"':
                out.append(_ESCAPE_TABLE[n])
            else:
                out.append(ch)
        elif n < 0x10000:
            out.append("\\u%04x" % n)
        else:
            n -= 0x10000
            out.append("\\u%04x\\u%04x" % (0xD800 | (n >> 10), 0xDC00 | (n & 0x3FF)))
    return '"' + "".join(out) + '"'


def py_encode_basestring(s):
    return '"' + s.translate(_ESCAPE_TABLE) + '"'


def py_encode_basestring_ascii(s):
    if s.isascii():
        return '"' + s.translate(_ESCAPE_ASCII_TABLE) + '"'
    return _escape_ascii(s)


encode_basestring = py_encode_basestring
encode_basestring_ascii = py_encode_basestring_ascii

_INFINITY = float("inf")


class JSONEncoder:
    """Encodes Python values as JSON text."""

    item_separator = ", "
    key_separator = ": "

    def __init__(self, *, skipkeys=False, ensure_ascii=True, check_circular=True, allow_nan=True,
                 sort_keys=False, indent=None, separators=None, default=None):
        self.skipkeys = skipkeys
        self.ensure_ascii = ensure_ascii
        self.check_circular = check_circular
        self.allow_nan = allow_nan
        self.sort_keys = sort_keys
        self.indent = indent
        if separators is not None:
            self.item_separator, self.key_separator = separators
        elif indent is not None:
            self.item_separator = ","
        if default is not None:
            self.default = default

    def default(self, o):
        raise TypeError(f"Object of type {o.__class__.__name__} is not JSON serializable")

    def encode(self, o):
        if isinstance(o, str):
            if self.ensure_ascii:
                return encode_basestring_ascii(o)
            return encode_basestring(o)
        return "".join(self.iterencode(o, _one_shot=True))

    def iterencode(self, o, _one_shot=False):
        markers = {} if self.check_circular else None
        _encoder = encode_basestring_ascii if self.ensure_ascii else encode_basestring
        allow_nan = self.allow_nan

        def floatstr(o):
            if o != o:
                text = "NaN"
            elif o == _INFINITY:
                text = "Infinity"
            elif o == -_INFINITY:
                text = "-Infinity"
            else:
                return float.__repr__(o)
            if not allow_nan:
                raise ValueError("Out of range float values are not JSON compliant: " + repr(o))
            return text

        indent = self.indent
        if indent is not None and not isinstance(indent, str):
            indent = " " * indent
        chunks = []
        _make_encoder(markers, self.default, _encoder, indent, floatstr, self.key_separator,
                      self.item_separator, self.sort_keys, self.skipkeys, chunks.append)(o, 0)
        return chunks


def _make_encoder(markers, _default, _encoder, _indent, _floatstr, _key_separator, _item_separator,
                  _sort_keys, _skipkeys, emit):

    def mark(o):
        if markers is not None:
            marker = id(o)
            if marker in markers:
                raise ValueError("Circular reference detected")
            markers[marker] = o
            return marker
        return None

    def unmark(marker):
        if marker is not None:
            del markers[marker]

    key_texts = {}  # the encoded text of keys met before, with the key separator

    def scalar(o):
        # The text of a str, number, bool or None; None for anything else.
        t = type(o)
        if t is str:
            return _encoder(o)
        if t is int:
            return int.__repr__(o)
        if t is float:
            return _floatstr(o)
        if o is None:
            return "null"
        if o is True:
            return "true"
        if o is False:
            return "false"
        return None

    def encode_list(lst, level):
        if not lst:
            emit("[]")
            return
        marker = mark(lst)
        if _indent is not None:
            level += 1
            newline_indent = "\n" + _indent * level
            separator = _item_separator + newline_indent
            emit("[" + newline_indent)
        else:
            newline_indent = None
            separator = _item_separator
            emit("[")
        first = True
        for value in lst:
            text = scalar(value)
            if first:
                first = False
                if text is not None:
                    emit(text)
                    continue
            elif text is not None:
                emit(separator + text)
                continue
            else:
                emit(separator)
            encode(value, level)
        if newline_indent is not None:
            level -= 1
            emit("\n" + _indent * level)
        emit("]")
        unmark(marker)

    def encode_dict(dct, level):
        if not dct:
            emit("{}")
            return
        marker = mark(dct)
        if _indent is not None:
            level += 1
            newline_indent = "\n" + _indent * level
            item_separator = _item_separator + newline_indent
            emit("{" + newline_indent)
        else:
            newline_indent = None
            item_separator = _item_separator
            emit("{")
        items = sorted(dct.items()) if _sort_keys else dct.items()
        first = True
        for key, value in items:
            if type(key) is str:
                pass
            elif isinstance(key, str):
                pass
            elif isinstance(key, float):
                key = _floatstr(key)
            elif key is True:
                key = "true"
            elif key is False:
                key = "false"
            elif key is None:
                key = "null"
            elif isinstance(key, int):
                key = int.__repr__(key)
            elif _skipkeys:
                continue
            else:
                raise TypeError(f"keys must be str, int, float, bool or None, not {key.__class__.__name__}")
            head = key_texts.get(key)
            if head is None:
                head = _encoder(key) + _key_separator
                if len(key_texts) < 4096:
                    key_texts[key] = head
            if first:
                first = False
            else:
                head = item_separator + head
            text = scalar(value)
            if text is not None:
                emit(head + text)
            else:
                emit(head)
                encode(value, level)
        if newline_indent is not None:
            level -= 1
            emit("\n" + _indent * level)
        emit("}")
        unmark(marker)

    def encode(o, level):
        if isinstance(o, str):
            emit(_encoder(o))
        elif o is None:
            emit("null")
        elif o is True:
            emit("true")
        elif o is False:
            emit("false")
        elif isinstance(o, int):
            emit(int.__repr__(o))
        elif isinstance(o, float):
            emit(_floatstr(o))
        elif isinstance(o, (list, tuple)):
            encode_list(o, level)
        elif isinstance(o, dict):
            encode_dict(o, level)
        else:
            marker = mark(o)
            encode(_default(o), level)
            unmark(marker)

    return encode


_default_encoder = JSONEncoder()


def _differs_from_repr(text):
    # Whether the native writer's text may hold a float that Python's repr writes otherwise:
    # the native writer is positional at exponent -5 ("0.00001") and writes exponents -6 to -9
    # with one digit ("1e-6"). Any such text, also inside a string, sends the value to the Python
    # encoder.
    i = text.find("0.0000")
    while i != -1:
        c = text[i + 6:i + 7]
        if c and c in "123456789":
            return True
        i = text.find("0.0000", i + 1)
    i = text.find("e-")
    while i != -1:
        if i > 0 and text[i - 1] in "0123456789":
            c = text[i + 2:i + 3]
            d = text[i + 3:i + 4]
            if c and c in "6789" and not (d and d in "0123456789"):
                return True
        i = text.find("e-", i + 2)
    return False


def _native_dumps(obj, ensure_ascii, indent, separators, sort_keys):
    # The native writer, when its text is exactly the Python encoder's; None otherwise.
    if indent is not None:
        if type(indent) is not int or indent > 16:
            return None
        if separators is not None and separators[0] != ",":
            return None
    if separators is not None:
        if type(separators) not in (tuple, list) or len(separators) != 2:
            return None
        if type(separators[0]) is not str or type(separators[1]) is not str:
            return None
    else:
        separators = ("," if indent is not None else ", ", ": ")
    try:
        text = _json.dumps(obj, separators=separators, sort_keys=bool(sort_keys), ensure_ascii=bool(ensure_ascii),
                           indent=indent)
    except (TypeError, ValueError):
        return None
    if _differs_from_repr(text) or (ensure_ascii and "\x7f" in text):
        return None
    return text


def dumps(obj, *, skipkeys=False, ensure_ascii=True, check_circular=True, allow_nan=True, cls=None,
          indent=None, separators=None, default=None, sort_keys=False, **kw):
    if cls is None and not kw:
        text = _native_dumps(obj, ensure_ascii, indent, separators, sort_keys)
        if text is not None:
            return text
    if (not skipkeys and ensure_ascii and check_circular and allow_nan and cls is None and indent is None
            and separators is None and default is None and not sort_keys and not kw):
        return _default_encoder.encode(obj)
    if cls is None:
        cls = JSONEncoder
    return cls(skipkeys=skipkeys, ensure_ascii=ensure_ascii, check_circular=check_circular,
               allow_nan=allow_nan, indent=indent, separators=separators, default=default,
               sort_keys=sort_keys, **kw).encode(obj)


def dump(obj, fp, *, skipkeys=False, ensure_ascii=True, check_circular=True, allow_nan=True, cls=None,
         indent=None, separators=None, default=None, sort_keys=False, **kw):
    if cls is None and not kw:
        text = _native_dumps(obj, ensure_ascii, indent, separators, sort_keys)
        if text is not None:
            fp.write(text)
            return
    if cls is None:
        cls = JSONEncoder
    encoder = cls(skipkeys=skipkeys, ensure_ascii=ensure_ascii, check_circular=check_circular,
                  allow_nan=allow_nan, indent=indent, separators=separators, default=default,
                  sort_keys=sort_keys, **kw)
    for chunk in encoder.iterencode(obj):
        fp.write(chunk)


# ---- decoding ------------------------------------------------------------------------------------

_WS = " \t\n\r"
_BACKSLASH = {'"': '"', "\\": "\\", "/": "/", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}
_CONSTANTS = {"-Infinity": float("-inf"), "Infinity": float("inf"), "NaN": float("nan")}
_HEX = "0123456789abcdefABCDEF"


def _skip(s, end):
    n = len(s)
    while end < n and s[end] in _WS:
        end += 1
    return end


def _decode_uXXXX(s, pos):
    esc = s[pos + 1:pos + 5]
    if len(esc) == 4 and esc[1] not in "xX":
        ok = True
        for ch in esc:
            if ch not in _HEX:
                ok = False
                break
        if ok:
            return int(esc, 16)
    raise JSONDecodeError("Invalid \\uXXXX escape", s, pos)


def _scanstring(s, end, strict=True):
    chunks = []
    begin = end - 1
    n = len(s)
    while True:
        start = end
        while end < n:
            ch = s[end]
            if ch == '"' or ch == "\\" or ch < " ":
                break
            end += 1
        else:
            raise JSONDecodeError("Unterminated string starting at", s, begin)
        if end > start:
            chunks.append(s[start:end])
        terminator = s[end]
        end += 1
        if terminator == '"':
            break
        if terminator != "\\":
            if strict:
                raise JSONDecodeError("Invalid control character at", s, end - 1)
            chunks.append(terminator)
            continue
        if end >= n:
            raise JSONDecodeError("Unterminated string starting at", s, begin)
        esc = s[end]
        if esc != "u":
            if esc not in _BACKSLASH:
                raise JSONDecodeError("Invalid \\escape", s, end - 1)
            chunks.append(_BACKSLASH[esc])
            end += 1
            continue
        uni = _decode_uXXXX(s, end)
        end += 5
        if 0xD800 <= uni <= 0xDBFF and s[end:end + 2] == "\\u":
            uni2 = _decode_uXXXX(s, end + 1)
            if 0xDC00 <= uni2 <= 0xDFFF:
                uni = 0x10000 + (((uni - 0xD800) << 10) | (uni2 - 0xDC00))
                end += 6
        if 0xD800 <= uni <= 0xDFFF:
            uni = 0xFFFD
        chunks.append(chr(uni))
    return "".join(chunks), end


scanstring = _scanstring


class JSONDecoder:
    """Decodes JSON text into Python values."""

    def __init__(self, *, object_hook=None, parse_float=None, parse_int=None, parse_constant=None,
                 strict=True, object_pairs_hook=None):
        self.object_hook = object_hook
        self.parse_float = parse_float or float
        self.parse_int = parse_int or int
        self.parse_constant = parse_constant or _CONSTANTS.__getitem__
        self.strict = strict
        self.object_pairs_hook = object_pairs_hook

    def decode(self, s):
        obj, end = self.raw_decode(s, _skip(s, 0))
        end = _skip(s, end)
        if end != len(s):
            raise JSONDecodeError("Extra data", s, end)
        return obj

    def raw_decode(self, s, idx=0):
        try:
            return self._value(s, idx)
        except StopIteration as err:
            raise JSONDecodeError("Expecting value", s, err.value) from None

    def _number(self, s, idx):
        n = len(s)
        end = idx
        if end < n and s[end] == "-":
            end += 1
        if end < n and s[end] == "0":
            end += 1
        elif end < n and "1" <= s[end] <= "9":
            while end < n and "0" <= s[end] <= "9":
                end += 1
        else:
            return None
        int_end = end
        frac = ""
        if end + 1 < n and s[end] == "." and "0" <= s[end + 1] <= "9":
            end += 2
            while end < n and "0" <= s[end] <= "9":
                end += 1
            frac = s[int_end:end]
        exp = ""
        if end < n and s[end] in "eE":
            k = end + 1
            if k < n and s[k] in "+-":
                k += 1
            if k < n and "0" <= s[k] <= "9":
                while k < n and "0" <= s[k] <= "9":
                    k += 1
                exp = s[end:k]
                end = k
        if frac or exp:
            return self.parse_float(s[idx:end]), end
        return self.parse_int(s[idx:int_end]), end

    def _value(self, s, idx):
        if idx >= len(s):
            raise StopIteration(idx)
        ch = s[idx]
        if ch == '"':
            return _scanstring(s, idx + 1, self.strict)
        if ch == "{":
            return self._object(s, idx + 1)
        if ch == "[":
            return self._array(s, idx + 1)
        if ch == "n" and s[idx:idx + 4] == "null":
            return None, idx + 4
        if ch == "t" and s[idx:idx + 4] == "true":
            return True, idx + 4
        if ch == "f" and s[idx:idx + 5] == "false":
            return False, idx + 5
        num = self._number(s, idx)
        if num is not None:
            return num
        if ch == "N" and s[idx:idx + 3] == "NaN":
            return self.parse_constant("NaN"), idx + 3
        if ch == "I" and s[idx:idx + 8] == "Infinity":
            return self.parse_constant("Infinity"), idx + 8
        if ch == "-" and s[idx:idx + 9] == "-Infinity":
            return self.parse_constant("-Infinity"), idx + 9
        raise StopIteration(idx)

    def _array(self, s, end):
        values = []
        end = _skip(s, end)
        if s[end:end + 1] == "]":
            return values, end + 1
        while True:
            try:
                value, end = self._value(s, end)
            except StopIteration as err:
                raise JSONDecodeError("Expecting value", s, err.value) from None
            values.append(value)
            end = _skip(s, end)
            ch = s[end:end + 1]
            end += 1
            if ch == "]":
                break
            if ch != ",":
                raise JSONDecodeError("Expecting ',' delimiter", s, end - 1)
            comma = end - 1
            end = _skip(s, end)
            if s[end:end + 1] == "]":
                raise JSONDecodeError("Illegal trailing comma before end of array", s, comma)
        return values, end

    def _object(self, s, end):
        pairs = []
        end = _skip(s, end)
        nextchar = s[end:end + 1]
        if nextchar != '"':
            if nextchar == "}":
                if self.object_pairs_hook is not None:
                    return self.object_pairs_hook(pairs), end + 1
                pairs = {}
                if self.object_hook is not None:
                    pairs = self.object_hook(pairs)
                return pairs, end + 1
            raise JSONDecodeError("Expecting property name enclosed in double quotes", s, end)
        end += 1
        while True:
            key, end = _scanstring(s, end, self.strict)
            if s[end:end + 1] != ":":
                end = _skip(s, end)
                if s[end:end + 1] != ":":
                    raise JSONDecodeError("Expecting ':' delimiter", s, end)
            end = _skip(s, end + 1)
            try:
                value, end = self._value(s, end)
            except StopIteration as err:
                raise JSONDecodeError("Expecting value", s, err.value) from None
            pairs.append((key, value))
            end = _skip(s, end)
            nextchar = s[end:end + 1]
            end += 1
            if nextchar == "}":
                break
            if nextchar != ",":
                raise JSONDecodeError("Expecting ',' delimiter", s, end - 1)
            comma = end - 1
            end = _skip(s, end)
            nextchar = s[end:end + 1]
            end += 1
            if nextchar != '"':
                if nextchar == "}":
                    raise JSONDecodeError("Illegal trailing comma before end of object", s, comma)
                raise JSONDecodeError("Expecting property name enclosed in double quotes", s, end - 1)
        if self.object_pairs_hook is not None:
            return self.object_pairs_hook(pairs), end
        result = dict(pairs)
        if self.object_hook is not None:
            result = self.object_hook(result)
        return result, end


_default_decoder = JSONDecoder()


def detect_encoding(b):
    bstartswith = b.startswith
    if bstartswith((b"\xff\xfe\x00\x00", b"\x00\x00\xfe\xff")):
        return "utf-32"
    if bstartswith((b"\xff\xfe", b"\xfe\xff")):
        return "utf-16"
    if bstartswith(b"\xef\xbb\xbf"):
        return "utf-8-sig"
    if len(b) >= 4:
        if not b[0]:
            return "utf-16-be" if b[1] else "utf-32-be"
        if not b[1]:
            return "utf-16-le" if b[2] or b[3] else "utf-32-le"
    elif len(b) == 2:
        if not b[0]:
            return "utf-16-be"
        if not b[1]:
            return "utf-16-le"
    return "utf-8"


def loads(s, *, cls=None, object_hook=None, parse_float=None, parse_int=None, parse_constant=None,
          object_pairs_hook=None, **kw):
    if isinstance(s, str):
        if s.startswith("\ufeff"):
            raise JSONDecodeError("Unexpected UTF-8 BOM (decode using utf-8-sig)", s, 0)
    else:
        if not isinstance(s, (bytes, bytearray)):
            raise TypeError(f"the JSON object must be str, bytes or bytearray, not {s.__class__.__name__}")
        encoding = detect_encoding(s)
        if encoding == "utf-8-sig":
            s = bytes(s)[3:].decode("utf-8")
        elif encoding != "utf-8":
            raise ValueError("only UTF-8 encoded JSON bytes are supported")
        else:
            s = bytes(s).decode("utf-8")
    if (cls is None and object_hook is None and parse_int is None and parse_float is None
            and parse_constant is None and object_pairs_hook is None and not kw):
        try:
            return _json.loads(s)
        except ValueError:
            return _default_decoder.decode(s)
    if cls is None:
        cls = JSONDecoder
    if object_hook is not None:
        kw["object_hook"] = object_hook
    if object_pairs_hook is not None:
        kw["object_pairs_hook"] = object_pairs_hook
    if parse_float is not None:
        kw["parse_float"] = parse_float
    if parse_int is not None:
        kw["parse_int"] = parse_int
    if parse_constant is not None:
        kw["parse_constant"] = parse_constant
    return cls(**kw).decode(s)


def load(fp, *, cls=None, object_hook=None, parse_float=None, parse_int=None, parse_constant=None,
         object_pairs_hook=None, **kw):
    return loads(fp.read(), cls=cls, object_hook=object_hook, parse_float=parse_float, parse_int=parse_int,
                 parse_constant=parse_constant, object_pairs_hook=object_pairs_hook, **kw)
