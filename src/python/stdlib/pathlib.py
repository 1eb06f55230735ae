"""Object-oriented filesystem paths over the virtual filesystem.

Path objects reach the machine's files only through os and os.path.
"""

import os
import posixpath
import fnmatch as _fnmatch
from _io import UnsupportedOperation

__all__ = ["UnsupportedOperation", "PurePath", "PurePosixPath", "PureWindowsPath", "Path", "PosixPath",
           "WindowsPath"]


def _parse(parts):
    # The normalised text of a path made of parts (str or path objects).
    path = ""
    for part in parts:
        if isinstance(part, PurePath):
            part = part._text
        else:
            part = os.fspath(part)
            if not isinstance(part, str):
                raise TypeError("argument should be a str or an os.PathLike object where __fspath__ returns a str, "
                                "not %r" % type(part).__name__)
        if part.startswith("/"):
            path = part
        elif part:
            path = part if not path else (path + part if path.endswith("/") else path + "/" + part)
    if not path:
        return "."
    root = ""
    if path.startswith("/"):
        root = "//" if path.startswith("//") and not path.startswith("///") else "/"
    names = [n for n in path.split("/") if n and n != "."]
    text = root + "/".join(names)
    return text or "."


class PurePath:
    parser = posixpath

    def __new__(cls, *args):
        if cls is PurePath:
            cls = PurePosixPath
        self = object.__new__(cls)
        self._text = _parse(args)
        return self

    def __init__(self, *args):
        pass

    def with_segments(self, *args):
        return type(self)(*args)

    def _new(self, text):
        return self.with_segments(text)

    def __reduce__(self):
        return (type(self), (self._text,))

    def __fspath__(self):
        return self._text

    def __str__(self):
        return self._text

    def __repr__(self):
        return "%s(%r)" % (type(self).__name__, self.as_posix())

    def as_posix(self):
        return self._text

    def __bytes__(self):
        return self._text.encode("utf-8")

    def as_uri(self):
        if not self.is_absolute():
            raise ValueError("relative path can't be expressed as a file URI")
        # Characters outside the URI path syntax are percent-encoded from the UTF-8 bytes.
        from urllib.parse import quote_from_bytes
        return "file://" + quote_from_bytes(self._text.encode("utf-8"))

    def __hash__(self):
        return hash(self._text)

    def __eq__(self, other):
        if not isinstance(other, PurePath):
            return NotImplemented
        return self._text == other._text

    def __lt__(self, other):
        if not isinstance(other, PurePath):
            return NotImplemented
        return self.parts < other.parts

    def __le__(self, other):
        if not isinstance(other, PurePath):
            return NotImplemented
        return self.parts <= other.parts

    def __gt__(self, other):
        if not isinstance(other, PurePath):
            return NotImplemented
        return self.parts > other.parts

    def __ge__(self, other):
        if not isinstance(other, PurePath):
            return NotImplemented
        return self.parts >= other.parts

    def __truediv__(self, key):
        try:
            return self.with_segments(self, key)
        except TypeError:
            return NotImplemented

    def __rtruediv__(self, key):
        try:
            return self.with_segments(key, self)
        except TypeError:
            return NotImplemented

    def joinpath(self, *segments):
        return self.with_segments(self, *segments)

    @property
    def drive(self):
        return ""

    @property
    def root(self):
        if self._text.startswith("//") and not self._text.startswith("///"):
            return "//"
        return "/" if self._text.startswith("/") else ""

    @property
    def anchor(self):
        return self.root

    @property
    def parts(self):
        root = self.root
        names = [n for n in self._text.split("/") if n and n != "."]
        return tuple(([root] if root else []) + names)

    @property
    def name(self):
        if self._text == "." or self._text == self.root:
            return ""
        return self._text.rsplit("/", 1)[-1]

    @property
    def suffix(self):
        name = self.name
        i = name.rfind(".")
        if 0 < i < len(name) - 1:
            return name[i:]
        return ""

    @property
    def suffixes(self):
        name = self.name
        if name.endswith("."):
            return []
        name = name.lstrip(".")
        return ["." + s for s in name.split(".")[1:]]

    @property
    def stem(self):
        name = self.name
        i = name.rfind(".")
        if 0 < i < len(name) - 1:
            return name[:i]
        return name

    @property
    def parent(self):
        text = self._text
        if text == "." or text == self.root:
            return self
        head = text.rsplit("/", 1)[0] if "/" in text.lstrip("/") else self.root
        return self._new(head or ".")

    @property
    def parents(self):
        result = []
        current = self
        while True:
            parent = current.parent
            if parent._text == current._text:
                break
            result.append(parent)
            current = parent
        return tuple(result)

    def with_name(self, name):
        if not self.name:
            raise ValueError("%r has an empty name" % (self,))
        if not name or "/" in name or name == ".":
            raise ValueError("Invalid name %r" % (name,))
        return self._new(posixpath.join(self.parent._text, name) if self.parent._text != "." or
                         self._text.startswith("./") else name)

    def with_stem(self, stem):
        return self.with_name(stem + self.suffix)

    def with_suffix(self, suffix):
        if suffix and (not suffix.startswith(".") or suffix == "." or "/" in suffix):
            raise ValueError("Invalid suffix %r" % (suffix,))
        if not self.name:
            raise ValueError("%r has an empty name" % (self,))
        return self.with_name(self.stem + suffix)

    def relative_to(self, other, *, walk_up=False):
        other = self.with_segments(other)
        if self._text == other._text:
            return self._new(".")
        ours = self.parts
        theirs = other.parts
        if ours[:len(theirs)] == theirs and (other._text != "." or not self.is_absolute()):
            return self._new("/".join(ours[len(theirs):]) or ".")
        if other._text == "." and not self.is_absolute():
            return self
        if walk_up and self.is_absolute() == other.is_absolute():
            common = 0
            while common < min(len(ours), len(theirs)) and ours[common] == theirs[common]:
                common += 1
            if ".." in theirs[common:]:
                raise ValueError("'..' segment in %r cannot be walked" % (str(other),))
            return self._new("/".join([".."] * (len(theirs) - common) + list(ours[common:])) or ".")
        raise ValueError("%r is not in the subpath of %r" % (str(self), str(other)))

    def is_relative_to(self, other):
        other = self.with_segments(other)
        return other == self or other in self.parents

    def is_absolute(self):
        return self._text.startswith("/")

    def is_reserved(self):
        return False

    def match(self, path_pattern, *, case_sensitive=None):
        pattern = self.with_segments(path_pattern)
        pat_parts = pattern.parts
        if not pat_parts:
            raise ValueError("empty pattern")
        parts = self.parts
        if pattern.is_absolute():
            if len(parts) != len(pat_parts):
                return False
        elif len(pat_parts) > len(parts):
            return False
        for part, pat in zip(reversed(parts), reversed(pat_parts)):
            if not _fnmatch.fnmatchcase(part, pat):
                return False
        return True

    def full_match(self, pattern, *, case_sensitive=None):
        pattern = self.with_segments(pattern)
        return _match_parts(list(self.parts), list(pattern.parts))


def _match_parts(parts, pats):
    if not pats:
        return not parts
    if pats[0] == "**":
        for i in range(len(parts) + 1):
            if _match_parts(parts[i:], pats[1:]):
                return True
        return False
    if not parts:
        return False
    return _fnmatch.fnmatchcase(parts[0], pats[0]) and _match_parts(parts[1:], pats[1:])


class PurePosixPath(PurePath):
    pass


class PureWindowsPath(PurePath):

    def __new__(cls, *args):
        raise UnsupportedOperation("cannot instantiate %r on your system" % (cls.__name__,))


class Path(PurePath):

    def __new__(cls, *args, **kwargs):
        if cls is Path:
            cls = PosixPath
        self = object.__new__(cls)
        self._text = _parse(args)
        return self

    @classmethod
    def cwd(cls):
        return cls(os.getcwd())

    @classmethod
    def home(cls):
        return cls(os.path.expanduser("~"))

    def absolute(self):
        if self.is_absolute():
            return self
        return self._new(os.path.join(os.getcwd(), self._text) if self._text != "." else os.getcwd())

    def resolve(self, strict=False):
        return self._new(os.path.realpath(self._text, strict=strict))

    def expanduser(self):
        return self._new(os.path.expanduser(self._text))

    def stat(self, *, follow_symlinks=True):
        return os.stat(self._text, follow_symlinks=follow_symlinks)

    def lstat(self):
        return os.lstat(self._text)

    def exists(self, *, follow_symlinks=True):
        if not follow_symlinks:
            return os.path.lexists(self._text)
        return os.path.exists(self._text)

    def is_dir(self, *, follow_symlinks=True):
        if not follow_symlinks and os.path.islink(self._text):
            return False
        return os.path.isdir(self._text)

    def is_file(self, *, follow_symlinks=True):
        if not follow_symlinks and os.path.islink(self._text):
            return False
        return os.path.isfile(self._text)

    def is_symlink(self):
        return os.path.islink(self._text)

    def is_mount(self):
        return os.path.ismount(self._text)

    def is_junction(self):
        return False

    def is_block_device(self):
        return False

    def is_char_device(self):
        return False

    def is_fifo(self):
        return False

    def is_socket(self):
        return False

    def samefile(self, other_path):
        return os.path.samefile(self._text, os.fspath(other_path))

    def open(self, mode="r", buffering=-1, encoding=None, errors=None, newline=None):
        import _io
        return _io.open(self._text, mode, buffering, encoding, errors, newline)

    def read_bytes(self):
        with self.open("rb") as f:
            return f.read()

    def read_text(self, encoding=None, errors=None, newline=None):
        with self.open("r", encoding=encoding, errors=errors, newline=newline) as f:
            return f.read()

    def write_bytes(self, data):
        view = bytes(data)
        with self.open("wb") as f:
            return f.write(view)

    def write_text(self, data, encoding=None, errors=None, newline=None):
        if not isinstance(data, str):
            raise TypeError("data must be str, not %s" % type(data).__name__)
        with self.open("w", encoding=encoding, errors=errors, newline=newline) as f:
            return f.write(data)

    def iterdir(self):
        names = os.listdir(self._text)
        cls = type(self)
        if cls not in _PLAIN:
            for name in names:
                yield self._child(name)
            return
        text = self._text
        prefix = "" if text == "." else text if text.endswith("/") else text + "/"
        new = object.__new__
        for name in names:
            path = new(cls)
            path._text = prefix + name
            yield path

    def _child(self, name):
        text = self._text
        if text == ".":
            text = name
        elif text.endswith("/"):
            text = text + name
        else:
            text = text + "/" + name
        return self._from_text(text)

    def _from_text(self, text):
        # A path of this class from normalised text: made at once for the module's own classes,
        # through with_segments for a subclass that may change how paths are made.
        cls = type(self)
        if cls in _PLAIN:
            path = object.__new__(cls)
            path._text = text
            return path
        return self.with_segments(text)

    def glob(self, pattern, *, case_sensitive=None, recurse_symlinks=False):
        pattern = os.fspath(pattern)
        if not pattern:
            raise ValueError("Unacceptable pattern: %r" % (pattern,))
        if pattern.startswith("/"):
            raise NotImplementedError("Non-relative patterns are unsupported")
        if pattern.endswith("**"):
            pattern = pattern + "/*"
        base = self._text
        import glob as _glob
        if base == ".":
            found = _glob.glob(pattern)
        else:
            prefix = base.rstrip("/") + "/"
            found = _glob.glob(_glob.escape(prefix) + pattern)
        cls = type(self)
        if cls not in _PLAIN:
            return iter([self._new(p) for p in found])
        made = []
        new = object.__new__
        # A pattern of one name matches directory entries: the base's text, "/" and the name.
        whole = "/" not in pattern
        for text in found:
            if whole or _is_normal(text):
                path = new(cls)
                path._text = text
            else:
                path = self._new(text)
            made.append(path)
        return iter(made)

    def rglob(self, pattern, *, case_sensitive=None, recurse_symlinks=False):
        return self.glob("**/" + os.fspath(pattern))

    def walk(self, top_down=True, on_error=None, follow_symlinks=False):
        for root, dirs, files in os.walk(self._text, top_down, on_error, follow_symlinks):
            yield self._new(root), dirs, files

    def touch(self, mode=0o666, exist_ok=True):
        if self.exists():
            if not exist_ok:
                raise FileExistsError(17, "File exists", self._text)
            os.utime(self._text)
            return
        with self.open("ab"):
            pass

    def mkdir(self, mode=0o777, parents=False, exist_ok=False):
        if parents:
            if exist_ok and self.is_dir():
                return
            parent = self.parent
            if parent._text != self._text and not parent.is_dir():
                parent.mkdir(mode, True, True)
        try:
            os.mkdir(self._text, mode)
        except FileExistsError:
            if not exist_ok or not self.is_dir():
                raise

    def chmod(self, mode, *, follow_symlinks=True):
        os.chmod(self._text, mode)

    def lchmod(self, mode):
        os.lchmod(self._text, mode)

    def unlink(self, missing_ok=False):
        try:
            os.unlink(self._text)
        except FileNotFoundError:
            if not missing_ok:
                raise

    def rmdir(self):
        os.rmdir(self._text)

    def rename(self, target):
        os.rename(self._text, os.fspath(target))
        return self.with_segments(target)

    def replace(self, target):
        os.replace(self._text, os.fspath(target))
        return self.with_segments(target)

    def symlink_to(self, target, target_is_directory=False):
        os.symlink(os.fspath(target), self._text)

    def hardlink_to(self, target):
        os.link(os.fspath(target), self._text)

    def readlink(self):
        return self._new(os.readlink(self._text))

    def owner(self, *, follow_symlinks=True):
        self.stat(follow_symlinks=follow_symlinks)
        return os.environ.get("USER", "user")

    def group(self, *, follow_symlinks=True):
        self.stat(follow_symlinks=follow_symlinks)
        return os.environ.get("USER", "user")

    def copy(self, target, *, follow_symlinks=True, preserve_metadata=False):
        import shutil
        target = self.with_segments(target)
        if self.is_dir():
            shutil.copytree(self._text, target._text, symlinks=not follow_symlinks)
        else:
            shutil.copyfile(self._text, target._text, follow_symlinks=follow_symlinks)
        return target

    def move(self, target):
        import shutil
        target = self.with_segments(target)
        shutil.move(self._text, target._text)
        return target


class PosixPath(Path, PurePosixPath):
    pass


class WindowsPath(Path, PureWindowsPath):

    def __new__(cls, *args, **kwargs):
        raise UnsupportedOperation("cannot instantiate %r on your system" % (cls.__name__,))


# The classes whose paths need nothing beyond their text.
_PLAIN = frozenset((PurePath, PurePosixPath, Path, PosixPath))


def _is_normal(text):
    # Whether _parse would give text back unchanged.
    return (text != "" and "//" not in text and "/./" not in text and not text.startswith("./")
            and not text.endswith(("/", "/.")) and text != ".") or text == "/"
