"""ZIP32 files over the virtual filesystem.

Archives are written whole when a writable ZipFile is closed, in the layout the machine's zip and
unzip commands read; archives are read from their central directory, with stored and deflated
members decoded here (the decoding runs on the interpreter's metered budget).
"""

import os
import posixpath
import _tarnwick_vfs

__all__ = ["ZIP_STORED", "ZIP_DEFLATED", "BadZipFile", "LargeZipFile", "ZipInfo", "ZipFile", "is_zipfile",
           "BadZipfile", "error"]

ZIP_STORED = 0
ZIP_DEFLATED = 8
ZIP_BZIP2 = 12
ZIP_LZMA = 14


class BadZipFile(ValueError):
    pass


class LargeZipFile(ValueError):
    pass


error = BadZipfile = BadZipFile

_LIMIT = 0xFFFFFFFF


def _u16(v):
    return (v & 0xFFFF).to_bytes(2, "little")


def _u32(v):
    return (v & 0xFFFFFFFF).to_bytes(4, "little")


def _get16(data, i):
    return data[i] | (data[i + 1] << 8)


def _get32(data, i):
    return data[i] | (data[i + 1] << 8) | (data[i + 2] << 16) | (data[i + 3] << 24)


_crc_table = []


def _crc32(data, value=0):
    try:
        import _zlib
        return _zlib.crc32(data, value)
    except ImportError:
        pass
    if not _crc_table:
        for n in range(256):
            c = n
            for _ in range(8):
                c = (0xEDB88320 ^ (c >> 1)) if c & 1 else c >> 1
            _crc_table.append(c)
    table = _crc_table
    crc = value ^ 0xFFFFFFFF
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


# ---- inflate (RFC 1951) ----------------------------------------------------------------------------

_LENGTH_BASE = (3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131,
                163, 195, 227, 258)
_LENGTH_EXTRA = (0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0)
_DIST_BASE = (1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049,
              3073, 4097, 6145, 8193, 12289, 16385, 24577)
_DIST_EXTRA = (0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13)
_ORDER = (16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15)


def _table(lengths):
    # A lookup by the next `bits` input bits (first bit lowest): symbol << 4 | code length.
    bits = max(lengths) if lengths else 0
    if bits == 0:
        return [], 0
    counts = [0] * 16
    for length in lengths:
        counts[length] += 1
    counts[0] = 0
    code = 0
    next_code = [0] * 16
    for length in range(1, 16):
        code = (code + counts[length - 1]) << 1
        next_code[length] = code
    table = [0] * (1 << bits)
    for symbol, length in enumerate(lengths):
        if not length:
            continue
        c = next_code[length]
        next_code[length] += 1
        r = 0
        for _ in range(length):
            r = (r << 1) | (c & 1)
            c >>= 1
        entry = (symbol << 4) | length
        for fill in range(r, 1 << bits, 1 << length):
            table[fill] = entry
    return table, bits


_FIXED = []


def _inflate(data, expected):
    out = bytearray()
    pos = 0
    buf = 0
    count = 0
    n = len(data)
    final = 0
    while not final:
        while count < 3:
            buf |= (data[pos] if pos < n else 0) << count
            pos += 1
            count += 8
        final = buf & 1
        kind = (buf >> 1) & 3
        buf >>= 3
        count -= 3
        if kind == 0:
            buf >>= count & 7
            count -= count & 7
            while count >= 8:
                pos -= 1
                count -= 8
            buf = 0
            count = 0
            if pos + 4 > n:
                raise BadZipFile("Bad deflate data")
            size = _get16(data, pos)
            pos += 4
            out += data[pos:pos + size]
            pos += size
            continue
        if kind == 1:
            if not _FIXED:
                _FIXED.append(_table([8] * 144 + [9] * 112 + [7] * 24 + [8] * 8))
                _FIXED.append(_table([5] * 30))
            lit, lit_bits = _FIXED[0]
            dist, dist_bits = _FIXED[1]
        elif kind == 2:
            while count < 14:
                buf |= (data[pos] if pos < n else 0) << count
                pos += 1
                count += 8
            hlit = (buf & 31) + 257
            hdist = ((buf >> 5) & 31) + 1
            hclen = ((buf >> 10) & 15) + 4
            buf >>= 14
            count -= 14
            code_lengths = [0] * 19
            for i in range(hclen):
                while count < 3:
                    buf |= (data[pos] if pos < n else 0) << count
                    pos += 1
                    count += 8
                code_lengths[_ORDER[i]] = buf & 7
                buf >>= 3
                count -= 3
            cl, cl_bits = _table(code_lengths)
            lengths = []
            while len(lengths) < hlit + hdist:
                while count < cl_bits:
                    buf |= (data[pos] if pos < n else 0) << count
                    pos += 1
                    count += 8
                entry = cl[buf & ((1 << cl_bits) - 1)]
                if not entry:
                    raise BadZipFile("Bad deflate data")
                buf >>= entry & 15
                count -= entry & 15
                symbol = entry >> 4
                if symbol < 16:
                    lengths.append(symbol)
                    continue
                extra, base = (2, 3) if symbol == 16 else (3, 3) if symbol == 17 else (7, 11)
                while count < extra:
                    buf |= (data[pos] if pos < n else 0) << count
                    pos += 1
                    count += 8
                repeat = base + (buf & ((1 << extra) - 1))
                buf >>= extra
                count -= extra
                if symbol == 16:
                    if not lengths:
                        raise BadZipFile("Bad deflate data")
                    lengths.extend([lengths[-1]] * repeat)
                else:
                    lengths.extend([0] * repeat)
            lit, lit_bits = _table(lengths[:hlit])
            dist, dist_bits = _table(lengths[hlit:hlit + hdist])
        else:
            raise BadZipFile("Bad deflate data")
        lit_mask = (1 << lit_bits) - 1
        dist_mask = (1 << dist_bits) - 1
        while True:
            while count < lit_bits:
                buf |= (data[pos] if pos < n else 0) << count
                pos += 1
                count += 8
            entry = lit[buf & lit_mask]
            if not entry:
                raise BadZipFile("Bad deflate data")
            buf >>= entry & 15
            count -= entry & 15
            symbol = entry >> 4
            if symbol < 256:
                out.append(symbol)
                continue
            if symbol == 256:
                break
            symbol -= 257
            if symbol >= 29:
                raise BadZipFile("Bad deflate data")
            extra = _LENGTH_EXTRA[symbol]
            while count < extra + dist_bits:
                buf |= (data[pos] if pos < n else 0) << count
                pos += 1
                count += 8
            length = _LENGTH_BASE[symbol] + (buf & ((1 << extra) - 1))
            buf >>= extra
            count -= extra
            entry = dist[buf & dist_mask] if dist_bits else 0
            if not entry:
                raise BadZipFile("Bad deflate data")
            buf >>= entry & 15
            count -= entry & 15
            symbol = entry >> 4
            if symbol >= 30:
                raise BadZipFile("Bad deflate data")
            extra = _DIST_EXTRA[symbol]
            while count < extra:
                buf |= (data[pos] if pos < n else 0) << count
                pos += 1
                count += 8
            distance = _DIST_BASE[symbol] + (buf & ((1 << extra) - 1))
            buf >>= extra
            count -= extra
            start = len(out) - distance
            if start < 0:
                raise BadZipFile("Bad deflate data")
            if distance >= length:
                out += out[start:start + length]
            else:
                for i in range(length):
                    out.append(out[start + i])
            if len(out) > expected:
                raise BadZipFile("Bad deflate data")
        if pos > n + 8:
            raise BadZipFile("Bad deflate data")
    return bytes(out)


# ---- archive records -------------------------------------------------------------------------------

class ZipInfo:
    def __init__(self, filename="NoName", date_time=(1980, 1, 1, 0, 0, 0)):
        self.filename = filename
        self.orig_filename = filename
        self.date_time = date_time
        self.compress_type = ZIP_STORED
        self.compress_level = None
        self.comment = b""
        self.extra = b""
        self.create_system = 3
        self.create_version = 30
        self.extract_version = 20
        self.reserved = 0
        self.flag_bits = 0
        self.volume = 0
        self.internal_attr = 0
        self.external_attr = (0o40755 << 16) if filename.endswith("/") else (0o100644 << 16)
        self.header_offset = 0
        self.CRC = 0
        self.compress_size = 0
        self.file_size = 0

    def is_dir(self):
        return self.filename.endswith("/")

    def __repr__(self):
        parts = ["<ZipInfo filename=%r" % self.filename]
        if self.compress_type != ZIP_STORED:
            parts.append(" compress_type=deflate" if self.compress_type == ZIP_DEFLATED else
                         " compress_type=%r" % self.compress_type)
        mode = self.external_attr >> 16
        if mode:
            import stat
            parts.append(" filemode=%r" % stat.filemode(mode))
        if self.is_dir():
            parts.append(">")
            return "".join(parts)
        parts.append(" file_size=%r" % self.file_size)
        if self.compress_type != ZIP_STORED or self.file_size != self.compress_size:
            parts.append(" compress_size=%r" % self.compress_size)
        parts.append(">")
        return "".join(parts)


def _check_name(name):
    parts = name.rstrip("/").split("/") if name != "/" else [""]
    if name.startswith("/") or any(p in ("", ".", "..") for p in parts):
        raise ValueError("unsafe ZIP member name: {}".format(name))


def _archive_name(name):
    name = name.replace("\\", "/")
    directory = name.endswith("/")
    name = posixpath.normpath(name).lstrip("/")
    if directory and not name.endswith("/"):
        name += "/"
    return name


def _parse(data):
    # The members of an archive, from its end record and central directory.
    end = -1
    at = data.find(b"PK\x05\x06", max(0, len(data) - 65557))
    while at >= 0:
        end = at
        at = data.find(b"PK\x05\x06", at + 1)
    if end < 0 or end + 22 > len(data):
        raise BadZipFile("File is not a zip file")
    count = _get16(data, end + 10)
    size = _get32(data, end + 12)
    offset = _get32(data, end + 16)
    if offset + size > end:
        raise BadZipFile("Bad magic number for central directory")
    members = []
    pos = offset
    for _ in range(count):
        if data[pos:pos + 4] != b"PK\x01\x02":
            raise BadZipFile("Bad magic number for central directory")
        info = ZipInfo.__new__(ZipInfo)
        info.create_version = data[pos + 4]
        info.create_system = data[pos + 5]
        info.extract_version = _get16(data, pos + 6)
        info.reserved = 0
        info.flag_bits = _get16(data, pos + 8)
        info.compress_type = _get16(data, pos + 10)
        info.compress_level = None
        t = _get16(data, pos + 12)
        d = _get16(data, pos + 14)
        info.date_time = ((d >> 9) + 1980, (d >> 5) & 15, d & 31, t >> 11, (t >> 5) & 63, (t & 31) * 2)
        info.CRC = _get32(data, pos + 16)
        info.compress_size = _get32(data, pos + 20)
        info.file_size = _get32(data, pos + 24)
        name_len = _get16(data, pos + 28)
        extra_len = _get16(data, pos + 30)
        comment_len = _get16(data, pos + 32)
        info.volume = _get16(data, pos + 34)
        info.internal_attr = _get16(data, pos + 36)
        info.external_attr = _get32(data, pos + 38)
        info.header_offset = _get32(data, pos + 42)
        raw_name = data[pos + 46:pos + 46 + name_len]
        info.filename = raw_name.decode("utf-8", "replace")
        info.orig_filename = info.filename
        info.extra = data[pos + 46 + name_len:pos + 46 + name_len + extra_len]
        info.comment = data[pos + 46 + name_len + extra_len:pos + 46 + name_len + extra_len + comment_len]
        pos += 46 + name_len + extra_len + comment_len
        members.append(info)
    return members


class ZipFile:
    fp = None

    def __init__(self, file, mode="r", compression=ZIP_STORED, allowZip64=True, compresslevel=None, *,
                 strict_timestamps=True, metadata_encoding=None):
        if mode not in ("r", "w", "x", "a"):
            raise ValueError("ZipFile mode must be 'r', 'w', 'x', or 'a'")
        if compression not in (ZIP_STORED, ZIP_DEFLATED):
            if compression in (ZIP_BZIP2, ZIP_LZMA):
                raise ValueError("tarnwick ZipFile writing supports ZIP_STORED and ZIP_DEFLATED only")
            raise NotImplementedError("That compression method is not supported")
        self.mode = mode
        self.compression = compression
        self.compresslevel = compresslevel
        self.comment = b""
        self.debug = 0
        self._closed = False
        self._entries = []
        self._data = {}
        self._file_object = None
        if isinstance(file, str) or hasattr(type(file), "__fspath__"):
            self.filename = os.fspath(file)
        else:
            self.filename = getattr(file, "name", None)
            self._file_object = file
        self._archive = b""
        if mode == "x" and self._file_object is None and _tarnwick_vfs.exists(self.filename):
            raise FileExistsError(17, "File exists", self.filename)
        if mode == "r" or (mode == "a" and (self._file_object is not None or _tarnwick_vfs.exists(self.filename))):
            if self._file_object is not None:
                self._file_object.seek(0)
                self._archive = bytes(self._file_object.read())
            else:
                try:
                    self._archive = _tarnwick_vfs.read_bytes(self.filename)
                except OSError:
                    raise
            try:
                self._entries = _parse(self._archive)
            except (IndexError, ValueError) as e:
                if isinstance(e, BadZipFile):
                    raise
                raise BadZipFile("File is not a zip file")
            if mode == "a":
                for info in self._entries:
                    self._data[info.filename] = self._member(info)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return "<zipfile.ZipFile filename=%r mode=%r>" % (self.filename, self.mode)

    def _check_open(self):
        if self._closed:
            raise ValueError("Attempt to use ZIP archive that was already closed")

    def namelist(self):
        return [info.filename for info in self._entries]

    def infolist(self):
        return list(self._entries)

    def getinfo(self, name):
        for info in reversed(self._entries):
            if info.filename == name:
                return info
        raise KeyError("There is no item named %r in the archive" % (name,))

    def _info(self, name):
        return name if isinstance(name, ZipInfo) else self.getinfo(name)

    def _member(self, info):
        data = self._archive
        pos = info.header_offset
        if data[pos:pos + 4] != b"PK\x03\x04":
            raise BadZipFile("Bad magic number for file header")
        start = pos + 30 + _get16(data, pos + 26) + _get16(data, pos + 28)
        stored = data[start:start + info.compress_size]
        if info.flag_bits & 1:
            raise ValueError("encrypted ZIP members are not supported")
        if info.compress_type == ZIP_STORED:
            content = stored
        elif info.compress_type == ZIP_DEFLATED:
            content = _inflate(stored, info.file_size)
        else:
            raise NotImplementedError("That compression method is not supported")
        if len(content) != info.file_size or _crc32(content) != info.CRC:
            raise BadZipFile("Bad CRC-32 for file %r" % info.filename)
        return content

    def read(self, name, pwd=None):
        self._check_open()
        if pwd is not None:
            raise ValueError("encrypted ZIP members are not supported")
        info = self._info(name)
        if info.filename in self._data:
            return self._data[info.filename]
        if self.mode not in ("r", "a"):
            raise ValueError("read() requires mode 'r' or 'a'")
        return self._member(info)

    def open(self, name, mode="r", pwd=None, *, force_zip64=False):
        import _io
        if mode == "r":
            return _io.BytesIO(self.read(name, pwd))
        if mode != "w":
            raise ValueError('open() requires mode "r" or "w"')
        archive = self
        name = name.filename if isinstance(name, ZipInfo) else name

        class _Writer(_io.BytesIO):
            def close(self):
                if not self.closed:
                    archive.writestr(name, self.getvalue())
                super().close()

        return _Writer()

    def testzip(self):
        for info in self._entries:
            try:
                self.read(info)
            except BadZipFile:
                return info.filename
        return None

    def extract(self, member, path=None, pwd=None):
        info = self._info(member)
        return self._extract(info, os.getcwd() if path is None else os.fspath(path), pwd)

    def extractall(self, path=None, members=None, pwd=None):
        target = os.getcwd() if path is None else os.fspath(path)
        for member in (self._entries if members is None else members):
            self._extract(self._info(member), target, pwd)

    def _extract(self, info, target, pwd):
        name = info.filename
        _check_name(name)
        full = posixpath.join(target, name)
        if info.is_dir():
            _tarnwick_vfs.mkdir(full, True, True)
            return full
        parent = posixpath.dirname(full)
        if parent:
            _tarnwick_vfs.mkdir(parent, True, True)
        _tarnwick_vfs.write_bytes(full, self.read(info, pwd))
        return full

    def printdir(self, file=None):
        print("%-46s %19s %12s" % ("File Name", "Modified    ", "Size"), file=file)
        for info in self._entries:
            date = "%d-%02d-%02d %02d:%02d:%02d" % info.date_time[:6]
            print("%-46s %s %12d" % (info.filename, date, info.file_size), file=file)

    def _writable(self):
        self._check_open()
        if self.mode == "r":
            raise ValueError("write() requires mode 'w', 'x', or 'a'")

    def _add(self, info, data, compress_type):
        _check_name(info.filename)
        info.compress_type = ZIP_STORED if info.is_dir() else compress_type
        info.file_size = len(data)
        info.CRC = _crc32(data)
        self._entries = [e for e in self._entries if e.filename != info.filename] + [info]
        self._data[info.filename] = data

    def write(self, filename, arcname=None, compress_type=None, compresslevel=None):
        self._writable()
        filename = os.fspath(filename)
        name = _archive_name(arcname if arcname is not None else filename)
        if _tarnwick_vfs.is_dir(filename):
            if not name.endswith("/"):
                name += "/"
            self._add(ZipInfo(name), b"", ZIP_STORED)
            return
        data = _tarnwick_vfs.read_bytes(filename)
        self._add(ZipInfo(name), data, self.compression if compress_type is None else compress_type)

    def writestr(self, zinfo_or_arcname, data, compress_type=None, compresslevel=None):
        self._writable()
        if isinstance(data, str):
            data = data.encode("utf-8")
        data = bytes(data)
        if isinstance(zinfo_or_arcname, ZipInfo):
            info = zinfo_or_arcname
            kind = info.compress_type if compress_type is None else compress_type
        else:
            info = ZipInfo(zinfo_or_arcname)
            kind = self.compression if compress_type is None else compress_type
        self._add(info, data, kind)

    def mkdir(self, zinfo_or_directory, mode=511):
        name = zinfo_or_directory.filename if isinstance(zinfo_or_directory, ZipInfo) else zinfo_or_directory
        if not name.endswith("/"):
            name += "/"
        self.writestr(name, b"")

    def _encode(self):
        local = []
        central = []
        offset = 0
        for info in self._entries:
            data = self._data[info.filename]
            method = info.compress_type
            if method == ZIP_DEFLATED:
                try:
                    import _zlib
                except ImportError:
                    raise RuntimeError("Compression requires the (missing) zlib module")
                level = self.compresslevel if self.compresslevel is not None else -1
                stored = _zlib.compress(data, level)[2:-4]
            else:
                stored = data
            if len(stored) > _LIMIT or len(data) > _LIMIT or offset > _LIMIT:
                raise LargeZipFile("Filesize would require ZIP64 extensions")
            name = info.filename.encode("utf-8")
            crc = info.CRC
            header = (_u32(0x04034B50) + _u16(20) + _u16(0) + _u16(method) + _u16(0) + _u16(0) + _u32(crc)
                      + _u32(len(stored)) + _u32(len(data)) + _u16(len(name)) + _u16(0))
            local.append(header + name + stored)
            external = (0o40755 << 16) if info.filename.endswith("/") else (0o100644 << 16)
            central.append(_u32(0x02014B50) + _u16(0x031E) + _u16(20) + _u16(0) + _u16(method) + _u16(0) + _u16(0)
                           + _u32(crc) + _u32(len(stored)) + _u32(len(data)) + _u16(len(name)) + _u16(0) + _u16(0)
                           + _u16(0) + _u16(0) + _u32(external) + _u32(offset) + name)
            offset += len(header) + len(name) + len(stored)
        directory = b"".join(central)
        count = len(self._entries)
        end = (_u32(0x06054B50) + _u16(0) + _u16(0) + _u16(count) + _u16(count) + _u32(len(directory))
               + _u32(offset) + _u16(0))
        return b"".join(local) + directory + end

    def close(self):
        if self._closed:
            return
        self._closed = True
        if self.mode in ("w", "x", "a"):
            archive = self._encode()
            if self._file_object is not None:
                self._file_object.seek(0)
                self._file_object.write(archive)
                if hasattr(self._file_object, "truncate"):
                    self._file_object.truncate()
            else:
                parent = posixpath.dirname(self.filename)
                if parent:
                    _tarnwick_vfs.mkdir(parent, True, True)
                _tarnwick_vfs.write_bytes(self.filename, archive)


def is_zipfile(filename):
    try:
        if isinstance(filename, str) or hasattr(type(filename), "__fspath__"):
            data = _tarnwick_vfs.read_bytes(os.fspath(filename))
        else:
            filename.seek(0)
            data = filename.read()
        _parse(data)
        return True
    except (OSError, ValueError, IndexError):
        return False


def main(args=None):
    raise SystemExit("python -m zipfile is not available in tarnwick")
