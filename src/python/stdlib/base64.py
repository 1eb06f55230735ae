"""RFC 4648 functions over the bounded native byte codec (`_base64`)."""

import _base64
import binascii

__all__ = [
    "b64encode", "b64decode", "urlsafe_b64encode", "urlsafe_b64decode", "standard_b64encode",
    "standard_b64decode", "encodebytes", "decodebytes", "b16encode", "b16decode",
]


def _as_bytes(s):
    if isinstance(s, str):
        return s.encode("utf-8")
    return s


b64encode = _base64.b64encode
urlsafe_b64encode = _base64.urlsafe_b64encode


def b64decode(s, altchars=None, validate=False):
    s = _as_bytes(s)
    if altchars is not None:
        altchars = _as_bytes(altchars)
        if len(altchars) != 2:
            raise ValueError("altchars must be a bytes-like object of length 2")
        plus, slash = altchars[0], altchars[1]
        s = bytes(43 if c == plus else 47 if c == slash else c for c in s)
    try:
        return _base64.b64decode(s)
    except ValueError as exc:
        if validate:
            raise binascii.Error(str(exc)) from None
    # Without validate, bytes outside the alphabet (line breaks, spaces) are dropped first.
    return binascii.a2b_base64(s)


def urlsafe_b64decode(s):
    s = _as_bytes(s)
    try:
        return _base64.urlsafe_b64decode(s)
    except ValueError:
        pass
    return binascii.a2b_base64(bytes(s).replace(b"-", b"+").replace(b"_", b"/"))


standard_b64encode = b64encode
standard_b64decode = b64decode


def encodebytes(s):
    if not isinstance(s, (bytes, bytearray)):
        raise TypeError("expected bytes-like object, not %s" % type(s).__name__)
    pieces = []
    for i in range(0, len(s), 57):
        pieces.append(binascii.b2a_base64(s[i:i + 57]))
    return b"".join(pieces)


def decodebytes(s):
    if not isinstance(s, (bytes, bytearray)):
        raise TypeError("decodebytes requires a bytes-like object")
    return binascii.a2b_base64(s)


def b16encode(s):
    return binascii.hexlify(s).upper()


def b16decode(s, casefold=False):
    s = _as_bytes(s)
    if casefold:
        s = s.upper()
    for b in s:
        if b not in b"0123456789ABCDEF":
            raise binascii.Error("Non-base16 digit found")
    return binascii.unhexlify(s)
