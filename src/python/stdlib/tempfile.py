"""Deterministic temporary paths confined to the virtual filesystem.

Names are the directory, a prefix, the 32 hexadecimal digits of a random UUID and a suffix.
"""

import os
import _io

__all__ = ["mkdtemp", "mkstemp", "TemporaryDirectory", "NamedTemporaryFile", "TemporaryFile", "gettempdir",
           "gettempprefix", "gettempdirb", "gettempprefixb", "mktemp", "SpooledTemporaryFile", "TMP_MAX", "template",
           "tempdir"]

TMP_MAX = 10000
template = "tmp"
tempdir = None


def gettempdir():
    return tempdir if tempdir is not None else "/tmp"


def gettempdirb():
    return gettempdir().encode("utf-8")


def gettempprefix():
    return template


def gettempprefixb():
    return template.encode("utf-8")


def _name(dir, prefix, suffix):
    directory = gettempdir() if dir is None else os.fspath(dir)
    prefix = template if prefix is None else prefix
    suffix = "" if suffix is None else suffix
    import uuid
    return directory + "/" + prefix + uuid.uuid4().hex + suffix


def mktemp(suffix="", prefix=template, dir=None):
    return _name(dir, prefix, suffix)


def mkdtemp(suffix=None, prefix=None, dir=None):
    path = _name(dir, prefix, suffix)
    import _tarnwick_vfs
    _tarnwick_vfs.mkdir(path, True, False)
    return path


def mkstemp(suffix=None, prefix=None, dir=None, text=False):
    raise OSError(9, "file descriptor functions is not supported by tarnwick")


class TemporaryDirectory:
    def __init__(self, suffix=None, prefix=None, dir=None, ignore_cleanup_errors=False, *, delete=True):
        self.name = mkdtemp(suffix, prefix, dir)
        self._ignore_cleanup_errors = ignore_cleanup_errors
        self._delete = delete

    def __repr__(self):
        return "<%s %r>" % (type(self).__name__, self.name)

    def __enter__(self):
        return self.name

    def __exit__(self, *exc):
        if self._delete:
            self.cleanup()

    def cleanup(self):
        import _tarnwick_vfs
        if _tarnwick_vfs.exists(self.name) or _tarnwick_vfs.is_symlink(self.name):
            try:
                _tarnwick_vfs.remove_tree(self.name)
            except OSError:
                if not self._ignore_cleanup_errors:
                    raise


class _TemporaryFileWrapper:
    def __init__(self, file, name, delete):
        self.file = file
        self.name = name
        self.delete = delete
        self._closed = False

    def __getattr__(self, name):
        return getattr(self.__dict__["file"], name)

    def __enter__(self):
        self.file.__enter__()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __iter__(self):
        return iter(self.file)

    def close(self):
        if self._closed:
            return
        self._closed = True
        try:
            self.file.close()
        finally:
            if self.delete:
                import _tarnwick_vfs
                if _tarnwick_vfs.exists(self.name):
                    _tarnwick_vfs.remove_file(self.name)

    @property
    def closed(self):
        return self.file.closed


def NamedTemporaryFile(mode="w+b", buffering=-1, encoding=None, newline=None, suffix=None, prefix=None, dir=None,
                       delete=True, *, errors=None, delete_on_close=True):
    name = _name(dir, prefix, suffix)
    file = _io.open(name, "xb+" if "b" in mode else "x+", buffering, encoding, errors, newline) \
        if "+" in mode else _io.open(name, mode.replace("w", "x"), buffering, encoding, errors, newline)
    return _TemporaryFileWrapper(file, name, delete)


def TemporaryFile(mode="w+b", buffering=-1, encoding=None, newline=None, suffix=None, prefix=None, dir=None, *,
                  errors=None):
    return NamedTemporaryFile(mode, buffering, encoding, newline, suffix, prefix, dir, True, errors=errors)


SpooledTemporaryFile = TemporaryFile
