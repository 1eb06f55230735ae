"""Fixed-width binary records over the native `_struct` core: standard sizes, no alignment, and
little-endian unless the format says otherwise."""

import _struct

__all__ = ['calcsize', 'pack', 'pack_into', 'unpack', 'unpack_from', 'iter_unpack', 'Struct', 'error']


class error(Exception):
    pass


_unpack = _struct.unpack


def _text(fmt):
    if isinstance(fmt, (bytes, bytearray)):
        return bytes(fmt).decode('ascii')
    return fmt


def _bytes(data):
    if isinstance(data, (bytes, bytearray, str)):
        return data
    # Only objects with a byte buffer convert: bytes() would make an int that many zero bytes.
    tobytes = getattr(type(data), "tobytes", None)
    if tobytes is None:
        raise TypeError("a bytes-like object is required, not '%s'" % type(data).__name__)
    return tobytes(data)


def calcsize(format):
    try:
        return _struct.calcsize(_text(format))
    except (ValueError, OverflowError) as e:
        raise error(str(e)) from None


def pack(*args):
    if args:
        args = (_text(args[0]),) + args[1:]
    try:
        return _struct.pack(*args)
    except (ValueError, OverflowError) as e:
        raise error(str(e)) from None


def unpack(format, buffer):
    try:
        if type(format) is str and type(buffer) is bytes:
            return _unpack(format, buffer)
        return _struct.unpack(_text(format), _bytes(buffer))
    except (ValueError, OverflowError) as e:
        raise error(str(e)) from None


def unpack_from(format, /, buffer, offset=0):
    size = calcsize(format)
    data = bytes(buffer if type(buffer) is bytes else _bytes(buffer))
    if offset < 0:
        offset += len(data)
        if offset < 0:
            raise error('offset %d out of range for %d-byte buffer' % (offset - len(data), len(data)))
    if len(data) - offset < size:
        raise error('unpack_from requires a buffer of at least %d bytes' % (size + offset))
    return unpack(format, data[offset:offset + size])


def pack_into(format, buffer, offset, *values):
    data = pack(format, *values)
    if offset < 0:
        if offset + len(buffer) < 0:
            raise error('offset %d out of range for %d-byte buffer' % (offset, len(buffer)))
        offset += len(buffer)
    if len(buffer) - offset < len(data):
        raise error('pack_into requires a buffer of at least %d bytes' % (offset + len(data)))
    buffer[offset:offset + len(data)] = data


def iter_unpack(format, buffer):
    size = calcsize(format)
    if size == 0:
        raise error('cannot iteratively unpack with a struct of length 0')
    data = bytes(buffer if type(buffer) is bytes else _bytes(buffer))
    if len(data) % size:
        raise error('iterative unpacking requires a buffer of a multiple of %d bytes' % size)
    return _iter_records(format, data, size)


def _iter_records(format, data, size):
    for at in range(0, len(data), size):
        yield unpack(format, data[at:at + size])


class Struct:
    """A compiled record format: `format`, `size`, and the module's functions as methods."""

    def __init__(self, format):
        self.format = _text(format)
        self.size = calcsize(self.format)

    def pack(self, *values):
        return pack(self.format, *values)

    def pack_into(self, buffer, offset, *values):
        return pack_into(self.format, buffer, offset, *values)

    def unpack(self, buffer):
        return unpack(self.format, buffer)

    def unpack_from(self, buffer, offset=0):
        return unpack_from(self.format, buffer, offset)

    def iter_unpack(self, buffer):
        return iter_unpack(self.format, buffer)

    def __repr__(self):
        return 'Struct(%r)' % (self.format,)
