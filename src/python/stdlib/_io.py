"""Text and binary file objects backed only by the virtual filesystem (_tarnwick_vfs, _sys).

open() builds the usual layers: a raw FileIO that reads and writes ranges of the file in the
machine's filesystem, a buffered layer that reads whole blocks ahead, and a TextIOWrapper that
encodes, decodes and translates newlines. Each write reaches the file at once as a range of it, so
a file's cost follows the bytes written and nothing waits in memory for a close.
"""

SEEK_SET = 0
SEEK_CUR = 1
SEEK_END = 2
DEFAULT_BUFFER_SIZE = 131072

_READ_ALL = 1 << 62
_UNSET = object()


_modules = []


def _load():
    # The native modules, imported when the first file is opened.
    import _tarnwick_vfs, _tarnwick_fileio, _os
    _modules[:] = [_tarnwick_vfs, _tarnwick_fileio, _os]
    return _modules


def _vfs():
    return (_modules or _load())[0]


def _ranges():
    return (_modules or _load())[1]


class UnsupportedOperation(OSError, ValueError):
    pass


BlockingIOError = BlockingIOError


def _buffer_bytes(data):
    # bytes() would make an int that many zero bytes: only buffers are taken.
    if isinstance(data, (bytes, bytearray)):
        return bytes(data)
    tobytes = getattr(type(data), "tobytes", None)
    if tobytes is None:
        raise TypeError("a bytes-like object is required, not '%s'" % type(data).__name__)
    return tobytes(data)


def _closed_error():
    return ValueError("I/O operation on closed file.")


class IOBase:
    def __enter__(self):
        self._check_closed()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __iter__(self):
        self._check_closed()
        return self

    def __next__(self):
        line = self.readline()
        if not line:
            raise StopIteration
        return line

    _closed = False

    @property
    def closed(self):
        return self._closed

    def _check_closed(self):
        if self.closed:
            raise _closed_error()

    def _check_readable(self):
        if not self.readable():
            raise UnsupportedOperation("not readable")

    def _check_writable(self):
        if not self.writable():
            raise UnsupportedOperation("not writable")

    def _check_seekable(self):
        if not self.seekable():
            raise UnsupportedOperation("underlying stream is not seekable")

    def readable(self):
        return False

    def writable(self):
        return False

    def seekable(self):
        return False

    def isatty(self):
        self._check_closed()
        return False

    def fileno(self):
        raise UnsupportedOperation("file descriptors are not supported")

    def flush(self):
        self._check_closed()

    def close(self):
        if not self.closed:
            try:
                self.flush()
            finally:
                self._closed = True

    def seek(self, pos, whence=SEEK_SET):
        raise UnsupportedOperation("seek")

    def tell(self):
        return self.seek(0, SEEK_CUR)

    def truncate(self, pos=None):
        raise UnsupportedOperation("truncate")

    def readline(self, size=-1):
        raise UnsupportedOperation("readline")

    def readlines(self, hint=None):
        if hint is None or hint <= 0:
            return list(self)
        lines = []
        total = 0
        for line in self:
            lines.append(line)
            total += len(line)
            if total >= hint:
                break
        return lines

    def writelines(self, lines):
        self._check_closed()
        for line in lines:
            self.write(line)


class RawIOBase(IOBase):
    def read(self, size=-1):
        if size is None or size < 0:
            return self.readall()
        buffer = bytearray(size)
        n = self.readinto(buffer)
        if n is None:
            return None
        return bytes(buffer[:n])

    def readall(self):
        chunks = []
        while True:
            data = self.read(DEFAULT_BUFFER_SIZE)
            if not data:
                break
            chunks.append(data)
        return b"".join(chunks)


class BufferedIOBase(IOBase):
    def read1(self, size=-1):
        return self.read(size)

    def readinto(self, buffer):
        data = self.read(len(buffer))
        buffer[:len(data)] = data
        return len(data)

    def detach(self):
        raise UnsupportedOperation("detach")


class _TextIOMeta(type):
    # The standard streams are native objects; they count as text streams.
    def __instancecheck__(cls, instance):
        kind = type(instance)
        if cls is TextIOBase and kind is _stream_type():
            return True
        return any(base is cls for base in kind.__mro__)


def _stream_type():
    import _sys
    return type(_sys.stdout)


class TextIOBase(IOBase, metaclass=_TextIOMeta):
    encoding = None
    errors = None
    newlines = None

    def detach(self):
        raise UnsupportedOperation("detach")


# ---- files in the machine ------------------------------------------------------------------------

_RAW_MODE_NAMES = {"r": "rb", "r+": "rb+", "w": "wb", "w+": "rb+", "x": "xb", "x+": "xb+", "a": "ab", "a+": "ab+"}


class FileIO(RawIOBase):
    def __init__(self, file, mode="r", closefd=True, opener=None):
        if isinstance(file, int) and not isinstance(file, bool):
            raise UnsupportedOperation("file descriptors are not supported")
        if opener is not None:
            raise UnsupportedOperation("custom openers are not supported")
        if not isinstance(mode, str):
            raise TypeError("FileIO() argument 'mode' must be str, not " + type(mode).__name__)
        for c in mode:
            if c not in "rwxab+" or mode.count(c) > 1:
                raise ValueError("invalid mode: " + mode)
        if sum(c in mode for c in "rwxa") != 1:
            raise ValueError("Must have exactly one of create/read/write/append mode and at most one plus")
        self._setup(file, mode.replace("b", ""))

    _closed = False
    _pos = 0
    _appending = False
    _null = False

    def _setup(self, file, mode):
        # mode: one of "r", "w", "x", "a", optionally followed by "+".
        self.name = file
        kind = mode[0]
        plus = len(mode) > 1
        self._reading = kind == "r" or plus
        self._writing = kind != "r" or plus
        if kind == "a":
            self._appending = True
        self.mode = _RAW_MODE_NAMES[mode]
        # One call opens it: links followed, errors naming the path as given.
        path, size = (_modules or _load())[1].open_file(file, kind)
        self._path = path
        if path == "/dev/null":
            # The null device: writes vanish, reads find nothing.
            self._null = True
        elif kind == "a":
            self._pos = size

    def __repr__(self):
        if self.closed:
            return "<_io.FileIO [closed]>"
        return "<_io.FileIO name=%r mode=%r closefd=True>" % (self.name, self.mode)

    @property
    def closefd(self):
        return True

    def readable(self):
        self._check_closed()
        return self._reading

    def writable(self):
        self._check_closed()
        return self._writing

    def seekable(self):
        self._check_closed()
        return True

    def _size(self):
        if self._null:
            return 0
        return _vfs().stat(self._path, True)[1]

    def _check_read(self):
        if self._closed:
            raise _closed_error()
        if not self._reading:
            raise UnsupportedOperation("not readable")

    def read(self, size=-1):
        self._check_read()
        if size is None or size < 0:
            return self.readall()
        if self._null:
            return b""
        data = (_modules or _load())[1].read_range(self._path, self._pos, size)
        self._pos += len(data)
        return data

    def readall(self):
        self._check_read()
        if self._null:
            return b""
        data = (_modules or _load())[1].read_range(self._path, self._pos, _READ_ALL)
        self._pos += len(data)
        return data

    def readinto(self, buffer):
        data = self.read(len(buffer))
        buffer[:len(data)] = data
        return len(data)

    def write(self, data):
        if self._closed:
            raise _closed_error()
        if not self._writing:
            raise UnsupportedOperation("not writable")
        if type(data) is not bytes:
            if isinstance(data, str):
                raise TypeError("a bytes-like object is required, not 'str'")
            data = _buffer_bytes(data)
        if not data or self._null:
            return len(data)
        if self._appending:
            # Appends go through the filesystem's append, so that appenders interleave.
            self._pos = (_modules or _load())[0].append_bytes(self._path, data)
        else:
            (_modules or _load())[1].write_range(self._path, self._pos, data)
            self._pos += len(data)
        return len(data)

    def seek(self, pos, whence=SEEK_SET):
        self._check_closed()
        if not isinstance(pos, int):
            raise TypeError("'%s' object cannot be interpreted as an integer" % type(pos).__name__)
        if whence == SEEK_SET:
            if pos < 0:
                raise ValueError("negative seek position %d" % pos)
            target = pos
        elif whence == SEEK_CUR:
            target = self._pos + pos
        elif whence == SEEK_END:
            target = self._size() + pos
        else:
            raise ValueError("invalid whence (%r, should be 0, 1 or 2)" % (whence,))
        if target < 0:
            raise OSError(22, "Invalid argument")
        self._pos = target
        return target

    def tell(self):
        self._check_closed()
        return self._pos

    def truncate(self, size=None):
        self._check_closed()
        self._check_writable()
        if size is None:
            size = self._pos
        if size < 0:
            raise OSError(22, "Invalid argument")
        current = self._size()
        if size < current:
            kept = _ranges().read_range(self._path, 0, size)
            _vfs().write_bytes(self._path, kept)
        elif size > current:
            _ranges().write_range(self._path, size, b"")
        return size

    def close(self):
        self._closed = True


class _Buffered(BufferedIOBase):
    # One buffer for reading and writing over a seekable raw file: pending writes are flushed
    # before a read or a seek, and read-ahead is dropped before a write.
    buffer_size = DEFAULT_BUFFER_SIZE
    _rbuf = b""
    _rpos = 0

    def __init__(self, raw, buffer_size=DEFAULT_BUFFER_SIZE):
        self.raw = raw
        if buffer_size != DEFAULT_BUFFER_SIZE:
            if buffer_size <= 0:
                raise ValueError("buffer size must be strictly positive")
            self.buffer_size = buffer_size

    def __repr__(self):
        return "<_io.%s name=%r>" % (type(self).__name__, self.name)

    @property
    def closed(self):
        return self.raw.closed

    @property
    def name(self):
        return self.raw.name

    @property
    def mode(self):
        return self.raw.mode

    def readable(self):
        return self.raw.readable()

    def writable(self):
        return self.raw.writable()

    def seekable(self):
        return self.raw.seekable()

    def fileno(self):
        return self.raw.fileno()

    def detach(self):
        self.flush()
        raw = self.raw
        self.raw = None
        return raw

    # -- writing --

    # Every write reaches the file at once, as a range of the file: a program that never closes
    # its file loses nothing, and each write costs its own bytes.
    def _flush_writes(self):
        pass

    def _drop_reads(self):
        if self._rpos < len(self._rbuf):
            self.raw.seek(self._rpos - len(self._rbuf), SEEK_CUR)
        self._rbuf = b""
        self._rpos = 0

    def write(self, data):
        if self.raw._closed:
            raise _closed_error()
        if not self.writable():
            raise UnsupportedOperation("not writable")
        if self._rbuf:
            self._drop_reads()
        return self.raw.write(data)

    def flush(self):
        self._check_closed()

    def close(self):
        if self.raw is None or self.raw.closed:
            return
        self.raw.close()

    # -- reading --

    def _fill(self):
        chunk = self.raw.read(self.buffer_size)
        if self._rpos < len(self._rbuf):
            self._rbuf = self._rbuf[self._rpos:] + chunk
        else:
            self._rbuf = chunk
        self._rpos = 0
        return len(chunk)

    def read(self, size=-1):
        self._check_closed()
        self._check_readable()
        self._flush_writes()
        if size is None or size < 0:
            rest = self._rbuf[self._rpos:]
            self._rbuf = b""
            self._rpos = 0
            return rest + self.raw.readall()
        available = len(self._rbuf) - self._rpos
        if size > available and size - available >= self.buffer_size:
            head = self._rbuf[self._rpos:]
            self._rbuf = b""
            self._rpos = 0
            return head + self.raw.read(size - available)
        while len(self._rbuf) - self._rpos < size:
            if not self._fill():
                break
        data = self._rbuf[self._rpos:self._rpos + size]
        self._rpos += len(data)
        return data

    def read1(self, size=-1):
        self._check_closed()
        self._check_readable()
        self._flush_writes()
        if self._rpos >= len(self._rbuf):
            self._fill()
        if size is None or size < 0:
            size = len(self._rbuf) - self._rpos
        data = self._rbuf[self._rpos:self._rpos + size]
        self._rpos += len(data)
        return data

    def peek(self, size=0):
        self._check_closed()
        self._check_readable()
        self._flush_writes()
        if self._rpos >= len(self._rbuf):
            self._fill()
        return self._rbuf[self._rpos:]

    def readline(self, size=-1):
        self._check_closed()
        self._check_readable()
        self._flush_writes()
        if size is None:
            size = -1
        while True:
            end = self._rbuf.find(b"\n", self._rpos)
            if end >= 0:
                end += 1
                break
            if 0 <= size <= len(self._rbuf) - self._rpos or not self._fill():
                end = len(self._rbuf)
                break
        if 0 <= size < end - self._rpos:
            end = self._rpos + size
        line = self._rbuf[self._rpos:end]
        self._rpos = end
        return line

    # -- position --

    def tell(self):
        self._check_closed()
        return self.raw.tell() - (len(self._rbuf) - self._rpos)

    def seek(self, pos, whence=SEEK_SET):
        self._check_closed()
        if whence not in (SEEK_SET, SEEK_CUR, SEEK_END):
            raise ValueError("whence value %r unsupported" % (whence,))
        self._flush_writes()
        if whence == SEEK_CUR:
            pos -= len(self._rbuf) - self._rpos
        self._rbuf = b""
        self._rpos = 0
        return self.raw.seek(pos, whence)

    def truncate(self, pos=None):
        self._check_closed()
        self._check_writable()
        self._flush_writes()
        if pos is None:
            pos = self.tell()
        self._drop_reads()
        return self.raw.truncate(pos)


class BufferedReader(_Buffered):
    def writable(self):
        return False

    def write(self, data):
        self._check_closed()
        raise UnsupportedOperation("write")


class BufferedWriter(_Buffered):
    def readable(self):
        return False

    def read(self, size=-1):
        self._check_closed()
        raise UnsupportedOperation("read")

    def read1(self, size=-1):
        self._check_closed()
        raise UnsupportedOperation("read1")

    def readline(self, size=-1):
        self._check_closed()
        raise UnsupportedOperation("readline")


class BufferedRandom(_Buffered):
    pass


class BufferedRWPair(BufferedIOBase):
    def __init__(self, reader, writer, buffer_size=DEFAULT_BUFFER_SIZE):
        self.reader = BufferedReader(reader, buffer_size)
        self.writer = BufferedWriter(writer, buffer_size)

    def read(self, size=-1):
        return self.reader.read(size)

    def readline(self, size=-1):
        return self.reader.readline(size)

    def write(self, data):
        return self.writer.write(data)

    def flush(self):
        self.writer.flush()

    def readable(self):
        return True

    def writable(self):
        return True

    @property
    def closed(self):
        return self.writer.closed

    def close(self):
        try:
            self.writer.close()
        finally:
            self.reader.close()


# ---- text ----------------------------------------------------------------------------------------

def _utf8_split(data):
    # The longest prefix of whole UTF-8 sequences, and the bytes of an unfinished one after it.
    n = len(data)
    back = 1
    while back <= 3 and back <= n:
        b = data[n - back]
        if b & 0xC0 != 0x80:
            if b >= 0xC0:
                need = 2 if b < 0xE0 else 3 if b < 0xF0 else 4
                if need > back:
                    return data[:n - back], data[n - back:]
            break
        back += 1
    return data, b""


def _normal_encoding(encoding):
    return encoding.lower().replace("_", "-")


class IncrementalNewlineDecoder:
    def __init__(self, decoder, translate, errors="strict"):
        self.decoder = decoder
        self.translate = translate
        self.errors = errors
        self._pending_cr = False

    def decode(self, data, final=False):
        text = self.decoder.decode(data, final) if self.decoder is not None else data
        if self._pending_cr:
            text = "\r" + text
            self._pending_cr = False
        if text.endswith("\r") and not final:
            text = text[:-1]
            self._pending_cr = True
        if self.translate:
            text = text.replace("\r\n", "\n").replace("\r", "\n")
        return text

    def reset(self):
        self._pending_cr = False


class TextIOWrapper(TextIOBase):
    # The state of a fresh wrapper; an instance keeps only what differs.
    encoding = "UTF-8"
    errors = "strict"
    line_buffering = False
    write_through = False
    _newline = None
    _utf8 = True
    _text = ""      # decoded text not yet handed out, untranslated
    _tpos = 0
    _tstart = 0     # byte position of the start of _text
    _pending = b""  # bytes read after _text that do not yet form a character
    _eof = False
    _seen = None    # the kinds of line ends read, once any is
    _lines = None   # complete lines ahead of _tpos, for iteration
    _li = 0
    _raw = None     # the file under an open() wrapper's own buffer
    _codec = "utf-8"  # the codec of `encoding`
    _sig = False    # UTF-8 with a byte order mark
    _plain = False  # open()'s own UTF-8 file, strict, not line buffered, reading or writing only

    def __init__(self, buffer, encoding=None, errors=None, newline=None, line_buffering=False,
                 write_through=False):
        self.buffer = buffer
        if encoding is not None and encoding != "utf-8":
            if type(encoding) is not str:
                raise TypeError("TextIOWrapper() argument 'encoding' must be str or None, not " + type(encoding).__name__)
            if encoding != "locale":
                self._set_encoding(encoding)
        if errors is not None:
            if type(errors) is not str:
                raise TypeError("TextIOWrapper() argument 'errors' must be str or None, not " + type(errors).__name__)
            self.errors = errors
        if newline is not None:
            if type(newline) is not str:
                raise TypeError("TextIOWrapper() argument 'newline' must be str or None, not " + type(newline).__name__)
            if newline not in ("", "\n", "\r", "\r\n"):
                raise ValueError("illegal newline value: %r" % (newline,))
            self._newline = newline
        if line_buffering:
            self.line_buffering = True
        if write_through:
            self.write_through = True

    def _set_encoding(self, encoding):
        self.encoding = encoding
        normal = _normal_encoding(encoding)
        if normal in ("utf-8-sig", "utf8-sig"):
            # UTF-8 with a byte order mark at the start of the file.
            self._sig = True
            self._codec = "utf-8"
            self._utf8 = True
        elif normal in ("utf-8", "utf8"):
            self._codec = "utf-8"
            self._utf8 = True
        else:
            try:
                "".encode(encoding)
            except (LookupError, ValueError):
                raise LookupError("unknown encoding: " + encoding)
            self._codec = encoding
            self._utf8 = False

    def __repr__(self):
        try:
            return "<_io.TextIOWrapper name=%r mode=%r encoding=%r>" % (self.name, self.mode, self.encoding)
        except Exception:
            return "<_io.TextIOWrapper encoding=%r>" % (self.encoding,)

    @property
    def closed(self):
        return self.buffer.closed

    @property
    def name(self):
        return self.buffer.name

    @property
    def mode(self):
        return getattr(self, "_mode", None) or self.buffer.mode

    @property
    def newlines(self):
        if not self._seen:
            return None
        if len(self._seen) == 1:
            for kind in self._seen:
                return kind
        return tuple(k for k in ("\r", "\n", "\r\n") if k in self._seen)

    def readable(self):
        return self.buffer.readable()

    def writable(self):
        return self.buffer.writable()

    def seekable(self):
        return self.buffer.seekable()

    def fileno(self):
        return self.buffer.fileno()

    def isatty(self):
        return False

    def detach(self):
        self.flush()
        buffer = self.buffer
        self.buffer = None
        return buffer

    def flush(self):
        self._check_closed()
        self.buffer.flush()

    def close(self):
        self._lines = None
        raw = self._raw
        if raw is not None:
            # Nothing waits in open()'s own buffers: every write reached the file.
            raw._closed = True
        elif self.buffer is not None and not self.buffer.closed:
            try:
                self.flush()
            finally:
                self.buffer.close()

    def __enter__(self):
        raw = self._raw
        if raw is not None and not raw._closed:
            return self
        self._check_closed()
        return self

    def _check_read(self):
        self._lines = None
        raw = self._raw
        if raw is None:
            self._check_closed()
            self._check_readable()
            self.buffer.flush()
        else:
            if raw._closed:
                raise _closed_error()
            if not raw._reading:
                raise UnsupportedOperation("not readable")

    # -- writing --

    def write(self, s):
        raw = self._raw
        if self._plain and type(s) is str and raw._writing:
            # The common case: straight to the file.
            if raw._closed:
                raise _closed_error()
            if self._newline is None or self._newline == "" or self._newline == "\n" or "\n" not in s:
                data = s.encode()
                if data:
                    if raw._appending:
                        raw._pos = _modules[0].append_bytes(raw._path, data)
                    else:
                        _modules[1].write_range(raw._path, raw._pos, data)
                        raw._pos += len(data)
                return len(s)
        if raw is None:
            self._check_closed()
        elif raw._closed:
            raise _closed_error()
        if type(s) is not str and not isinstance(s, str):
            raise TypeError("write() argument must be str, not " + type(s).__name__)
        if raw is None:
            self._check_writable()
        elif not raw._writing:
            raise UnsupportedOperation("not writable")
        if self._text or self._pending:
            self._reposition()
        text = s
        if self._newline is not None and self._newline not in ("", "\n") and "\n" in text:
            text = text.replace("\n", self._newline)
        data = text.encode(self._codec, self.errors) if not self._utf8 or self.errors != "strict" else text.encode()
        if self._sig and self.tell() == 0:
            data = b"\xef\xbb\xbf" + data
        if raw is not None and not self.buffer._rbuf:
            raw.write(data)
            return len(s)
        self.buffer.write(data)
        if self.line_buffering and ("\n" in s or "\r" in s):
            self.buffer.flush()
        return len(s)

    # -- reading --

    def _decode(self, data, final):
        if self._utf8 and not final:
            data, self._pending = _utf8_split(self._pending + data)
        else:
            data = self._pending + data
            self._pending = b""
        text = data.decode(self._codec, self.errors)
        if self._sig and self._tstart == 0 and not self._text and text.startswith("\ufeff"):
            text = text[1:]
            self._tstart = 3
        return text

    def _more(self, size=2048):
        # Read and decode one more block onto the text buffer; False at the end of the file. The
        # blocks are small (slices of long strings cost their length) but grow with a long line.
        self._lines = None
        if self._eof:
            return False
        size = max(size, len(self._text) - self._tpos)
        if not self._text and not self._pending:
            self._tstart = self.buffer.tell()
        elif self._tpos > 0:
            self._tstart += len(self._text[:self._tpos].encode(self._codec, self.errors))
            self._text = self._text[self._tpos:]
            self._tpos = 0
        chunk = self.buffer.read1(size) if hasattr(self.buffer, "read1") else self.buffer.read(size)
        if not chunk:
            self._eof = True
            if self._pending:
                self._text += self._decode(b"", True)
            return False
        self._text += self._decode(chunk, False)
        return True

    def _translated(self, text):
        if self._newline is None:
            if self._seen is None:
                self._seen = set()
            if "\r" in text:
                if "\r\n" in text:
                    self._seen.add("\r\n")
                    text = text.replace("\r\n", "\n")
                if "\r" in text:
                    self._seen.add("\r")
                    text = text.replace("\r", "\n")
            if "\n" in text and len(self._seen) < 3:
                self._seen.add("\n")
            return text
        return text

    def _line_end(self, start):
        # The end (exclusive) of the line starting at `start` in the text buffer, or -1 when more
        # text is needed to know it.
        text = self._text
        newline = self._newline
        if newline == "\n" or (newline is not None and newline not in ("", "\r", "\r\n")):
            end = text.find("\n", start)
            return end + 1 if end >= 0 else -1
        if newline == "\r\n":
            end = text.find("\r\n", start)
            return end + 2 if end >= 0 else -1
        if newline == "\r":
            end = text.find("\r", start)
            return end + 1 if end >= 0 else -1
        # Universal: \n, \r\n or a lone \r.
        lf = text.find("\n", start)
        cr = text.find("\r", start, lf if lf >= 0 else len(text))
        if cr < 0:
            return lf + 1 if lf >= 0 else -1
        if cr + 1 < len(text):
            return cr + 2 if text[cr + 1] == "\n" else cr + 1
        return -1 if not self._eof else cr + 1

    def readlines(self, hint=None):
        if (hint is None or hint <= 0) and self._plain and self._newline is None and self._raw._reading:
            # The rest of the file at once, split where universal newlines end lines.
            text = self.read()
            if not text:
                return []
            for special in ("\v", "\f", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"):
                if special in text:
                    break
            else:
                return text.splitlines(True)
            lines = text.split("\n")
            last = lines.pop()
            lines = [line + "\n" for line in lines]
            if last:
                lines.append(last)
            return lines
        return TextIOBase.readlines(self, hint)

    def __next__(self):
        lines = self._lines
        if lines is not None:
            i = self._li
            if i < len(lines):
                line = lines[i]
                self._li = i + 1
                self._tpos += len(line)
                return line
            self._lines = None
        if self._plain and self._newline is None:
            raw = self._raw
            if raw._reading and not raw._closed:
                line = self._split_lines()
                if line is not None:
                    return line
        line = self.readline()
        if not line:
            raise StopIteration
        return line

    def _split_lines(self):
        # Iteration's fast path: the complete lines ahead, split once, handed out one by one while
        # _tpos follows them (any other reading drops the list). None where "\r" ends a line.
        text = self._text
        start = self._tpos
        last = text.rfind("\n", start)
        if last < 0:
            self._more(65536)
            text = self._text
            start = self._tpos
            last = text.rfind("\n", start)
            if last < 0:
                return None
        chunk = text[start:last + 1]
        if "\r" in chunk:
            return None
        parts = chunk.split("\n")
        parts.pop()
        lines = [part + "\n" for part in parts]
        seen = self._seen
        if seen is None:
            self._seen = {"\n"}
        elif "\n" not in seen:
            seen.add("\n")
        line = lines[0]
        self._lines = lines
        self._li = 1
        self._tpos = start + len(line)
        return line

    def readline(self, size=-1):
        self._check_read()
        if size is None:
            size = -1
        while True:
            end = self._line_end(self._tpos)
            if end >= 0:
                break
            if 0 <= size <= len(self._text) - self._tpos:
                end = len(self._text)
                break
            if not self._more():
                end = len(self._text)
                break
        if 0 <= size < end - self._tpos:
            end = self._tpos + size
            if self._newline is None and end > self._tpos and self._text[end - 1] == "\r" and end < len(self._text) \
                    and self._text[end] == "\n":
                end += 1
        line = self._text[self._tpos:end]
        self._tpos = end
        return self._translated(line)

    def read(self, size=-1):
        self._check_read()
        if size is None or size < 0:
            raw = self._raw
            if raw is not None and not raw._null and not self._text and not self._pending and not self.buffer._rbuf:
                # The rest of the file straight from the filesystem.
                data = (_modules or _load())[1].read_range(raw._path, raw._pos, _READ_ALL)
                raw._pos += len(data)
                self._eof = True
                self._tstart = raw._pos
                text = data.decode(self._codec, self.errors)
                if self._sig and raw._pos == len(data) and text.startswith("\ufeff"):
                    text = text[1:]
                if self._newline is None and "\r" in text:
                    return self._translated(text)
                return text
            rest = self._text[self._tpos:]
            text = rest + self._decode(self.buffer.read(), True)
            self._text = ""
            self._tpos = 0
            self._eof = True
            self._tstart = self.buffer.tell()
            return self._translated(text)
        out = []
        need = size
        while need > 0:
            if self._tpos >= len(self._text) and not self._more():
                break
            end = min(len(self._text), self._tpos + need)
            if self._newline is None and self._text[end - 1] == "\r":
                if end >= len(self._text) and not self._eof:
                    if self._more():
                        continue
                if end < len(self._text) and self._text[end] == "\n":
                    end += 1
            piece = self._translated(self._text[self._tpos:end])
            self._tpos = end
            out.append(piece)
            need -= len(piece)
        return "".join(out)

    # -- position --

    def _reposition(self):
        self._lines = None
        # Drop the read-ahead and put the buffer at the logical position.
        position = self.tell()
        self._text = ""
        self._tpos = 0
        self._pending = b""
        self._eof = False
        self.buffer.seek(position)
        self._tstart = position

    def tell(self):
        self._check_closed()
        if not self.seekable():
            raise UnsupportedOperation("underlying stream is not seekable")
        self.buffer.flush()
        if not self._text and not self._pending:
            return self.buffer.tell()
        return self._tstart + len(self._text[:self._tpos].encode(self._codec, self.errors))

    def seek(self, cookie, whence=SEEK_SET):
        self._lines = None
        self._check_closed()
        if not self.seekable():
            raise UnsupportedOperation("underlying stream is not seekable")
        if whence == SEEK_CUR:
            if cookie != 0:
                raise UnsupportedOperation("can't do nonzero cur-relative seeks")
            cookie = self.tell()
            whence = SEEK_SET
        elif whence == SEEK_END:
            if cookie != 0:
                raise UnsupportedOperation("can't do nonzero end-relative seeks")
            self.flush()
            self._text = ""
            self._tpos = 0
            self._pending = b""
            self._eof = False
            position = self.buffer.seek(0, SEEK_END)
            self._tstart = position
            return position
        elif whence != SEEK_SET:
            raise ValueError("invalid whence (%r, should be 0, 1 or 2)" % (whence,))
        if cookie < 0:
            raise ValueError("negative seek position %r" % (cookie,))
        self.flush()
        self._text = ""
        self._tpos = 0
        self._pending = b""
        self._eof = False
        self.buffer.seek(cookie)
        self._tstart = cookie
        return cookie

    def truncate(self, pos=None):
        self._lines = None
        self._check_closed()
        self.flush()
        if pos is None:
            pos = self.tell()
        self._text = ""
        self._tpos = 0
        self._pending = b""
        self._eof = False
        return self.buffer.truncate(pos)

    def reconfigure(self, *, encoding=None, errors=None, newline=_UNSET, line_buffering=None,
                    write_through=None):
        if encoding is not None:
            self._set_encoding(encoding)
            if errors is None:
                self.errors = "strict"
        if errors is not None:
            self.errors = errors
        if newline is not _UNSET:
            self._newline = newline
        if line_buffering is not None:
            self.line_buffering = bool(line_buffering)
        if write_through is not None:
            self.write_through = bool(write_through)


# ---- in memory -----------------------------------------------------------------------------------

class _MemoryFile(IOBase):
    # Writes at the end are kept as a list of pieces (the text so far first) and joined when the
    # text is next read, so a long run of small writes costs the text's length, not its square.
    def __init__(self, initial):
        self._data = initial
        self._pieces = None
        self._size = len(initial)
        self._pos = 0

    def _value(self):
        if self._pieces is not None:
            self._data = self._data[:0].join(self._pieces)
            self._pieces = None
        return self._data

    def readable(self):
        self._check_closed()
        return True

    def writable(self):
        self._check_closed()
        return True

    def seekable(self):
        self._check_closed()
        return True

    def read(self, size=-1):
        if self._closed if type(self) in _MEMORY_TYPES else self.closed:
            raise _closed_error()
        data = self._data if self._pieces is None else self._value()
        pos = self._pos
        if size is None or size < 0:
            end = len(data)
        else:
            end = pos + size
            if end > len(data):
                end = len(data)
        if end > pos:
            self._pos = end
        return data[pos:end]

    def readline(self, size=-1):
        self._check_closed()
        data = self._value()
        newline = "\n" if isinstance(data, str) else b"\n"
        end = data.find(newline, self._pos)
        end = len(data) if end < 0 else end + 1
        if size is not None and size >= 0:
            end = min(end, self._pos + size)
        chunk = data[self._pos:end]
        self._pos = max(self._pos, end)
        return chunk

    def _write(self, data):
        if self._pos >= self._size:
            if self._pieces is None:
                self._pieces = [self._data]
            pad = self._pos - self._size
            if pad > 0:
                self._pieces.append(("\0" if isinstance(self._data, str) else b"\0") * pad)
            self._pieces.append(data)
            self._size = self._pos + len(data)
        else:
            old = self._value()
            self._data = old[:self._pos] + data + old[self._pos + len(data):]
            self._size = len(self._data)
        self._pos += len(data)

    def seek(self, offset, whence=SEEK_SET):
        self._check_closed()
        if whence == SEEK_SET:
            if offset < 0:
                raise ValueError("negative seek value %d" % offset)
            position = offset
        elif whence == SEEK_CUR:
            position = max(0, self._pos + offset)
        elif whence == SEEK_END:
            position = max(0, self._size + offset)
        else:
            raise ValueError("invalid whence (%r, should be 0, 1 or 2)" % (whence,))
        self._pos = position
        return position

    def tell(self):
        self._check_closed()
        return self._pos

    def getvalue(self):
        self._check_closed()
        return self._value()

    def truncate(self, size=None):
        self._check_closed()
        size = self._pos if size is None else size
        if size < 0:
            raise ValueError("negative size value %d" % size)
        self._data = self._value()[:size]
        self._size = len(self._data)
        return size


class StringIO(_MemoryFile, TextIOBase):
    def __init__(self, initial_value="", newline="\n"):
        if initial_value is not None and not isinstance(initial_value, str):
            raise TypeError("initial_value must be str or None, not " + type(initial_value).__name__)
        if newline not in (None, "", "\n", "\r", "\r\n"):
            raise ValueError("illegal newline value: %r" % (newline,))
        self._newline = newline
        text = initial_value or ""
        if newline is None:
            text = text.replace("\r\n", "\n").replace("\r", "\n")
        elif newline not in ("", "\n"):
            text = text.replace("\n", newline)
        super().__init__(text)

    def write(self, s):
        if self._closed if type(s) is str and type(self) is StringIO else self.closed:
            raise _closed_error()
        if type(s) is not str and not isinstance(s, str):
            raise TypeError("string argument expected, got '%s'" % type(s).__name__)
        n = len(s)
        pos = self._pos
        if pos == self._size and self._newline == "\n":
            # Appended as it is: one more piece.
            pieces = self._pieces
            if pieces is None:
                self._pieces = [self._data, s]
            else:
                pieces.append(s)
            self._size = self._pos = pos + n
            return n
        if self._newline is None:
            s = s.replace("\r\n", "\n").replace("\r", "\n")
        elif self._newline not in ("", "\n"):
            s = s.replace("\n", self._newline)
        self._write(s)
        return n

    def readline(self, size=-1):
        newline = self._newline
        if newline != "" and newline != "\r":
            return _MemoryFile.readline(self, size)
        # Lines end at "\r" alone, or (newline "") at any of "\r\n", "\r" and "\n".
        self._check_closed()
        data = self._value()
        pos = self._pos
        cr = data.find("\r", pos)
        lf = -1 if newline else data.find("\n", pos)
        if cr < 0 and lf < 0:
            end = len(data)
        elif cr < 0 or 0 <= lf < cr:
            end = lf + 1
        else:
            end = cr + 2 if not newline and data.startswith("\n", cr + 1) else cr + 1
        if size is not None and size >= 0:
            end = min(end, pos + size)
        self._pos = max(pos, end)
        return data[pos:end]

    @property
    def line_buffering(self):
        return False


class BytesIO(_MemoryFile, BufferedIOBase):
    def __init__(self, initial_bytes=b""):
        if initial_bytes is None:
            initial_bytes = b""
        super().__init__(initial_bytes if type(initial_bytes) is bytes else _buffer_bytes(initial_bytes))

    def write(self, data):
        self._check_closed()
        if type(data) is not bytes:
            if isinstance(data, str):
                raise TypeError("a bytes-like object is required, not 'str'")
            data = _buffer_bytes(data)
        self._write(data)
        return len(data)

    def read1(self, size=-1):
        return self.read(size)

    def getbuffer(self):
        self._check_closed()
        return memoryview(bytearray(self._value()))


# The in-memory files whose closed property is the plain flag (a subclass may answer otherwise).
_MEMORY_TYPES = frozenset((StringIO, BytesIO))


# ---- open ----------------------------------------------------------------------------------------

def text_encoding(encoding, stacklevel=2):
    return "utf-8" if encoding is None else encoding


_parsed_modes = {}


def _parse_mode(mode):
    # (raw mode, binary, reading) of a valid open() mode; ValueError otherwise.
    for c in mode:
        if c not in "rwxabt+" or mode.count(c) > 1:
            raise ValueError("invalid mode: %r" % (mode,))
    if "t" in mode and "b" in mode:
        raise ValueError("can't have text and binary mode at once")
    kinds = [c for c in "rwxa" if c in mode]
    if len(kinds) != 1:
        raise ValueError("must have exactly one of create/read/write/append mode")
    return kinds[0] + ("+" if "+" in mode else ""), "b" in mode, kinds[0] == "r"


def open(file, mode="r", buffering=-1, encoding=None, errors=None, newline=None, closefd=True, opener=None):
    if type(file) is not str:
        if isinstance(file, int) and not isinstance(file, bool):
            raise UnsupportedOperation("file descriptors are not supported")
        if isinstance(file, (bytes, bytearray)):
            file = bytes(file).decode("utf-8")
        elif not isinstance(file, str):
            fspath = getattr(type(file), "__fspath__", None)
            if fspath is None:
                raise TypeError("invalid file: %r" % (file,))
            file = fspath(file)
            if isinstance(file, bytes):
                file = file.decode("utf-8")
            elif not isinstance(file, str):
                raise TypeError("expected __fspath__() to return str or bytes")
    parsed = _parsed_modes.get(mode) if type(mode) is str else None
    if parsed is None:
        if not isinstance(mode, str):
            raise TypeError("open() argument 'mode' must be str, not " + type(mode).__name__)
        parsed = _parse_mode(mode)
        if len(_parsed_modes) < 64:
            _parsed_modes[mode] = parsed
    raw_mode, binary, reading = parsed
    if type(buffering) is not int:
        raise TypeError("'%s' object cannot be interpreted as an integer" % type(buffering).__name__)
    if binary:
        if encoding is not None:
            raise ValueError("binary mode doesn't take an encoding argument")
        if errors is not None:
            raise ValueError("binary mode doesn't take an errors argument")
        if newline is not None:
            raise ValueError("binary mode doesn't take a newline argument")
        if buffering == 1:
            import warnings
            warnings.warn("line buffering (buffering=1) isn't supported in binary mode, the default buffer size will "
                          "be used", RuntimeWarning, 2)
    else:
        if buffering == 0:
            raise ValueError("can't have unbuffered text I/O")
        if encoding is not None and not isinstance(encoding, str):
            raise TypeError("open() argument 'encoding' must be str or None, not " + type(encoding).__name__)
        if newline is not None and newline not in ("", "\n", "\r", "\r\n"):
            if not isinstance(newline, str):
                raise TypeError("open() argument 'newline' must be str or None, not " + type(newline).__name__)
            raise ValueError("illegal newline value: " + newline)
    if not closefd:
        raise ValueError("Cannot use closefd=False with file name")
    if opener is not None:
        raise UnsupportedOperation("custom openers are not supported")
    raw = FileIO.__new__(FileIO)
    raw._setup(file, raw_mode)
    if buffering == 0:
        return raw
    size = DEFAULT_BUFFER_SIZE if buffering < 0 or buffering == 1 else buffering
    if len(raw_mode) > 1:
        buffered = BufferedRandom(raw, size)
    elif reading:
        buffered = BufferedReader(raw, size)
    else:
        buffered = BufferedWriter(raw, size)
    if binary:
        return buffered
    wrapper = TextIOWrapper(buffered, encoding, errors, newline, buffering == 1)
    wrapper._mode = mode
    wrapper._raw = raw
    if wrapper._utf8 and errors is None and buffering != 1 and len(raw_mode) == 1 and newline in (None, "", "\n") \
            and not raw._null:
        wrapper._plain = not wrapper._sig
    return wrapper


def open_code(path):
    if not isinstance(path, str):
        raise TypeError("open_code() argument 'path' must be str, not " + type(path).__name__)
    return open(path, "rb")
