"""Hash objects over one-shot native digests (`_hashlib`): an object keeps all data given so
far and digests the whole of it when asked."""

import _hashlib

__all__ = ['md5', 'sha1', 'sha256', 'sha512', 'new', 'algorithms_guaranteed', 'algorithms_available',
           'file_digest']

_SIZES = {'md5': (16, 64), 'sha1': (20, 64), 'sha256': (32, 64), 'sha512': (64, 128)}

algorithms_guaranteed = frozenset(_SIZES)
algorithms_available = frozenset(_SIZES)


def _buffer_bytes(data):
    # The objects with a byte buffer: bytes, bytearray and arrays (their bytes in memory order).
    # Anything else is refused; bytes() would make an int into that many zero bytes.
    if isinstance(data, (bytes, bytearray)):
        return bytes(data)
    tobytes = getattr(type(data), 'tobytes', None)
    if tobytes is None:
        raise TypeError('object supporting the buffer API required')
    return tobytes(data)


class HASH:
    """A hash object: `update` appends, `digest`/`hexdigest` digest everything so far."""

    def __init__(self, name, data=b''):
        self.name = name
        sizes = _SIZES[name]
        self.digest_size = sizes[0]
        self.block_size = sizes[1]
        self._parts = []
        if data:
            self.update(data)

    def update(self, data):
        if isinstance(data, str):
            raise TypeError('Strings must be encoded before hashing')
        self._parts.append(data if type(data) is bytes else _buffer_bytes(data))

    def _data(self):
        if len(self._parts) > 1:
            self._parts = [b''.join(self._parts)]
        return self._parts[0] if self._parts else b''

    def hexdigest(self):
        return _hashlib.hexdigest(self.name, self._data())

    def digest(self):
        return bytes.fromhex(self.hexdigest())

    def copy(self):
        other = HASH(self.name)
        other._parts = [self._data()]
        return other

    def __repr__(self):
        return '<%s _hashlib.HASH object @ %s>' % (self.name, hex(id(self)))


def new(name, data=b'', *, usedforsecurity=True):
    key = name.lower() if isinstance(name, str) else name
    if key not in _SIZES:
        raise ValueError('unsupported hash type ' + str(name))
    return HASH(key, data)


def md5(data=b'', *, usedforsecurity=True):
    return HASH('md5', data)


def sha1(data=b'', *, usedforsecurity=True):
    return HASH('sha1', data)


def sha256(data=b'', *, usedforsecurity=True):
    return HASH('sha256', data)


def sha512(data=b'', *, usedforsecurity=True):
    return HASH('sha512', data)


def file_digest(fileobj, digest, /, *, _bufsize=2 ** 18):
    h = new(digest) if isinstance(digest, str) else digest()
    while True:
        chunk = fileobj.read(_bufsize)
        if not chunk:
            break
        h.update(chunk)
    return h
