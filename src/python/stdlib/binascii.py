"""Bounded ASCII and base64 functions used by pure Python packages."""

import _base64

__all__ = [
    "Error", "Incomplete", "a2b_base64", "b2a_base64", "hexlify", "unhexlify", "b2a_hex", "a2b_hex", "crc32",
]


class Error(ValueError):
    """Malformed binary-to-ASCII data."""


class Incomplete(Exception):
    pass


_ALPHABET = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")


def a2b_base64(data, *, strict_mode=False):
    if isinstance(data, str):
        try:
            data = data.encode("ascii")
        except UnicodeError:
            raise ValueError("string argument should contain only ASCII characters") from None
    if not isinstance(data, (bytes, bytearray)):
        raise TypeError("a2b_base64 requires a bytes-like object or ASCII string")
    if not strict_mode:
        data = bytes(b for b in data if b in _ALPHABET)
    try:
        return _base64.b64decode(bytes(data))
    except ValueError as exc:
        raise Error(str(exc)) from None


def b2a_base64(data, *, newline=True):
    out = _base64.b64encode(data)
    if newline:
        out += b"\n"
    return out


_HEXDIGITS = "0123456789abcdef"


def _buffer_bytes(data):
    # The bytes of an object with a byte buffer (bytearray, arrays); anything else is refused,
    # where bytes() would have made an int into that many zero bytes.
    if isinstance(data, (bytes, bytearray)):
        return bytes(data)
    tobytes = getattr(type(data), "tobytes", None)
    if tobytes is None:
        raise TypeError("a bytes-like object is required, not '%s'" % type(data).__name__)
    return tobytes(data)


def hexlify(data, sep=None, bytes_per_sep=1):
    text = _buffer_bytes(data).hex()
    if sep is not None and text:
        if isinstance(sep, bytes):
            sep = sep.decode("ascii")
        step = 2 * abs(bytes_per_sep)
        if bytes_per_sep >= 0:
            parts = []
            end = len(text)
            while end > 0:
                parts.append(text[max(0, end - step):end])
                end -= step
            text = sep.join(reversed(parts))
        else:
            text = sep.join(text[i:i + step] for i in range(0, len(text), step))
    return text.encode("ascii")


b2a_hex = hexlify


def unhexlify(hexstr):
    if isinstance(hexstr, str):
        hexstr = hexstr.encode("ascii")
    hexstr = _buffer_bytes(hexstr)
    if len(hexstr) % 2:
        raise Error("Odd-length string")
    try:
        return bytes.fromhex(hexstr.decode("ascii"))
    except ValueError:
        raise Error("Non-hexadecimal digit found") from None


a2b_hex = unhexlify


def _make_crc_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            if c & 1:
                c = 0xEDB88320 ^ (c >> 1)
            else:
                c >>= 1
        table.append(c)
    return table


_CRC_TABLE = None


def crc32(data, crc=0):
    global _CRC_TABLE
    if _CRC_TABLE is None:
        _CRC_TABLE = _make_crc_table()
    table = _CRC_TABLE
    crc = (~crc) & 0xFFFFFFFF
    for b in _buffer_bytes(data):
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return (~crc) & 0xFFFFFFFF
