"""zlib-format compression over the one-shot `_zlib` native: the streaming objects buffer their
input and call the native on all of it when a result is needed."""

import _zlib

ZLIB_VERSION = '1.3.1'
ZLIB_RUNTIME_VERSION = '1.3.1'
MAX_WBITS = 15
DEFLATED = 8
DEF_MEM_LEVEL = 8
DEF_BUF_SIZE = 16384
Z_NO_COMPRESSION = 0
Z_BEST_SPEED = 1
Z_BEST_COMPRESSION = 9
Z_DEFAULT_COMPRESSION = -1
Z_DEFAULT_STRATEGY = 0
Z_FILTERED = 1
Z_HUFFMAN_ONLY = 2
Z_RLE = 3
Z_FIXED = 4
Z_NO_FLUSH = 0
Z_PARTIAL_FLUSH = 1
Z_SYNC_FLUSH = 2
Z_FULL_FLUSH = 3
Z_FINISH = 4
Z_BLOCK = 5
Z_TREES = 6


class error(Exception):
    pass


crc32 = _zlib.crc32


def adler32(data, value=1):
    a = value & 0xFFFF
    b = (value >> 16) & 0xFFFF
    for byte in bytes(_bytes(data)):
        a = (a + byte) % 65521
        b = (b + a) % 65521
    return (b << 16) | a


def _bytes(data):
    if isinstance(data, (bytes, bytearray, str)):
        return data
    # Only objects with a byte buffer convert: bytes() would make an int that many zero bytes.
    tobytes = getattr(type(data), "tobytes", None)
    if tobytes is None:
        raise TypeError("a bytes-like object is required, not '%s'" % type(data).__name__)
    return tobytes(data)


def _check_wbits(wbits):
    if not 9 <= wbits <= 15:
        raise ValueError('Invalid initialization option: only zlib-format streams are supported')


def compress(data, /, level=Z_DEFAULT_COMPRESSION, wbits=MAX_WBITS):
    _check_wbits(wbits)
    try:
        return _zlib.compress(_bytes(data), level)
    except ValueError as e:
        raise error(str(e)) from None


def decompress(data, /, wbits=MAX_WBITS, bufsize=DEF_BUF_SIZE):
    if bufsize < 0:
        raise ValueError('bufsize must be non-negative')
    _check_wbits(wbits)
    try:
        return _zlib.decompress(_bytes(data))
    except ValueError as e:
        raise error('Error -3 while decompressing data: ' + str(e)) from None


class _Compress:
    def __init__(self, level):
        self._level = level
        self._parts = []
        self._finished = False

    def compress(self, data):
        if self._finished:
            raise error('Error -2 while compressing data: inconsistent stream state')
        self._parts.append(bytes(_bytes(data)))
        return b''

    def flush(self, mode=Z_FINISH):
        if mode != Z_FINISH:
            return b''
        if self._finished:
            raise error('Error -2 while compressing data: inconsistent stream state')
        self._finished = True
        data = b''.join(self._parts)
        self._parts = []
        try:
            return _zlib.compress(data, self._level)
        except ValueError as e:
            raise error(str(e)) from None

    def copy(self):
        if self._finished:
            raise ValueError('Inconsistent stream state')
        other = _Compress(self._level)
        other._parts = list(self._parts)
        return other


def compressobj(level=Z_DEFAULT_COMPRESSION, method=DEFLATED, wbits=MAX_WBITS, memLevel=DEF_MEM_LEVEL,
                strategy=Z_DEFAULT_STRATEGY, zdict=None):
    if method != DEFLATED:
        raise ValueError('Invalid initialization option')
    if not -1 <= level <= 9:
        raise error('Bad compression level')
    if zdict is not None:
        raise ValueError('preset dictionaries are not supported')
    _check_wbits(wbits)
    return _Compress(level)


class _Decompress:
    def __init__(self):
        self._buffer = b''
        self.eof = False
        self.unused_data = b''
        self.unconsumed_tail = b''

    def decompress(self, data, max_length=0):
        if max_length < 0:
            raise ValueError('max_length must be non-negative')
        data = bytes(_bytes(data))
        if self.eof:
            self.unused_data += data
            return b''
        self._buffer += data
        return self._attempt(False)

    def _attempt(self, final):
        try:
            out = _zlib.decompress(self._buffer)
        except ValueError as e:
            text = str(e)
            if not final and ('incomplete' in text or 'truncated' in text):
                return b''
            raise error('Error -3 while decompressing data: ' + text) from None
        self.eof = True
        self._buffer = b''
        return out

    def flush(self, length=DEF_BUF_SIZE):
        if length <= 0:
            raise ValueError('length must be greater than zero')
        if self.eof or not self._buffer:
            return b''
        return self._attempt(True)

    def copy(self):
        other = _Decompress()
        other._buffer = self._buffer
        other.eof = self.eof
        other.unused_data = self.unused_data
        return other


def decompressobj(wbits=MAX_WBITS, zdict=b''):
    if zdict:
        raise ValueError('preset dictionaries are not supported')
    _check_wbits(wbits)
    return _Decompress()
