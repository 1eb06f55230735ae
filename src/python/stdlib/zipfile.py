"""ZIP32 files over the virtual filesystem.

Archives are written whole when a writable ZipFile is closed, in the layout the machine's zip and
unzip commands read. Archives are read through the machine's unzip: the member names come from
`unzip -Z1`, and on the first member read the archive is extracted once into a temporary directory
from which the members are read. The central directory is consulted only for the details a ZipInfo
shows (method, sizes, CRC, date); the member contents are never decoded here.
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


def _unzip(args):
    # Runs the machine's unzip; (return code, standard output, the error text).
    import subprocess
    result = subprocess.run(["unzip"] + args, capture_output=True)
    error = result.stderr.decode("utf-8", "replace").strip()
    prefix = "unzip: "
    if error.startswith(prefix):
        error = error[len(prefix):]
    return result.returncode, result.stdout, error


def _path_argument(path):
    return "./" + path if path.startswith("-") else path


def _member_names(path):
    code, out, error = _unzip(["-Z1", _path_argument(path)])
    if code != 0:
        raise BadZipFile("invalid ZIP archive: " + error)
    return [line for line in out.decode("utf-8", "replace").split("\n") if line]


def _details(data):
    # The ZipInfo details of each member, by name, from the central directory; {} when it cannot be read.
    try:
        return {info.filename: info for info in _parse(data)}
    except (IndexError, ValueError):
        return {}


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
        self._source = None
        self._temporary = None
        self._extracted = None
        if mode == "x" and self._file_object is None and _tarnwick_vfs.exists(self.filename):
            raise FileExistsError(17, "File exists", self.filename)
        if mode == "r" or (mode == "a" and (self._file_object is not None or _tarnwick_vfs.exists(self.filename))):
            self._open_for_reading()

    def _open_for_reading(self):
        import tempfile
        if self._file_object is not None:
            self._file_object.seek(0)
            data = bytes(self._file_object.read())
            self._temporary = tempfile.mktemp(suffix=".zip")
            _tarnwick_vfs.write_bytes(self._temporary, data)
            self._source = self._temporary
        else:
            if not _tarnwick_vfs.exists(self.filename):
                raise FileNotFoundError(2, "No such file or directory", self.filename)
            if _tarnwick_vfs.is_dir(self.filename):
                raise IsADirectoryError(21, "Is a directory", self.filename)
            self._source = self.filename
        try:
            names = _member_names(self._source)
            details = _details(_tarnwick_vfs.read_bytes(self._source))
            self._entries = [details.get(name) or ZipInfo(name) for name in names]
            if self.mode == "a":
                for info in self._entries:
                    data = self._member(info)
                    info.file_size = len(data)
                    info.CRC = _crc32(data)
                    self._data[info.filename] = data
        except BaseException:
            self._cleanup()
            raise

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
        if info.flag_bits & 1:
            raise ValueError("encrypted ZIP members are not supported")
        if self._extracted is None:
            import tempfile
            directory = tempfile.mkdtemp(prefix="zipfile-")
            code, _, error = _unzip(["-qo", _path_argument(self._source), "-d", directory])
            if code != 0:
                _tarnwick_vfs.remove_tree(directory)
                raise BadZipFile("cannot extract ZIP archive: " + error)
            self._extracted = directory
        if info.is_dir():
            return b""
        _check_name(info.filename)
        return _tarnwick_vfs.read_bytes(posixpath.join(self._extracted, info.filename))

    def _cleanup(self):
        for path, remove in ((self._temporary, _tarnwick_vfs.remove_file),
                             (self._extracted, _tarnwick_vfs.remove_tree)):
            if path is not None and _tarnwick_vfs.exists(path):
                remove(path)
        self._temporary = None
        self._extracted = None

    def read(self, name, pwd=None):
        self._check_open()
        if pwd is not None:
            raise ValueError("encrypted ZIP members are not supported")
        info = self._info(name)
        if info.filename in self._data:
            return self._data[info.filename]
        if self.mode not in ("r", "a"):
            raise ValueError("read() requires mode 'r' or 'a'")
        if info not in self._entries:
            info = self.getinfo(info.filename)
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
        try:
            self._write_archive()
        finally:
            self._cleanup()

    def _write_archive(self):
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
        ZipFile(filename).close()
        return True
    except (OSError, ValueError):
        return False


def main(args=None):
    raise SystemExit("python -m zipfile is not available in tarnwick")
