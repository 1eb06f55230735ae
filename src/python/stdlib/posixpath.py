"""POSIX path operations over the virtual filesystem (os.path).

The text operations work on "/"-separated str paths; the questions about files go to the
machine's filesystem through _tarnwick_vfs.
"""

import _tarnwick_vfs as _vfs

curdir = "."
pardir = ".."
extsep = "."
sep = "/"
pathsep = ":"
defpath = "/bin:/usr/bin"
altsep = None
devnull = "/dev/null"
supports_unicode_filenames = False

__all__ = ["normcase", "isabs", "join", "splitdrive", "splitroot", "split", "splitext", "basename", "dirname",
           "commonprefix", "getsize", "getmtime", "getatime", "getctime", "islink", "exists", "lexists", "isdir",
           "isfile", "ismount", "expanduser", "expandvars", "normpath", "abspath", "samefile", "sameopenfile",
           "samestat", "curdir", "pardir", "sep", "pathsep", "defpath", "altsep", "extsep", "devnull", "realpath",
           "supports_unicode_filenames", "relpath", "commonpath", "isjunction", "isdevdrive", "ALLOW_MISSING"]


def _path(p):
    # The one conversion of a path argument.
    if isinstance(p, str):
        return p
    if isinstance(p, (bytes, bytearray)):
        raise TypeError("tarnwick paths must be str, not bytes")
    fspath = getattr(type(p), "__fspath__", None)
    if fspath is None:
        raise TypeError("expected str, bytes or os.PathLike object, not " + type(p).__name__)
    result = fspath(p)
    if not isinstance(result, str):
        raise TypeError("__fspath__() must return str")
    return result


def normcase(s):
    return _path(s)


def isabs(s):
    return _path(s).startswith("/")


def join(a, *p):
    path = _path(a)
    for piece in p:
        piece = _path(piece)
        if piece.startswith("/"):
            path = piece
        elif not path or path.endswith("/"):
            path += piece
        else:
            path += "/" + piece
    return path


def split(p):
    p = _path(p)
    i = p.rfind("/") + 1
    head, tail = p[:i], p[i:]
    if head and head != "/" * len(head):
        head = head.rstrip("/")
    return head, tail


def splitext(p):
    p = _path(p)
    slash = p.rfind("/")
    dot = p.rfind(".")
    if dot > slash:
        start = slash + 1
        while start < dot:
            if p[start] != ".":
                return p[:dot], p[dot:]
            start += 1
    return p, ""


def splitdrive(p):
    return "", _path(p)


def splitroot(p):
    p = _path(p)
    if not p.startswith("/"):
        return "", "", p
    if p.startswith("//") and not p.startswith("///"):
        return "", "//", p[2:]
    return "", "/", p[1:]


def basename(p):
    p = _path(p)
    return p[p.rfind("/") + 1:]


def dirname(p):
    p = _path(p)
    head = p[:p.rfind("/") + 1]
    if head and head != "/" * len(head):
        head = head.rstrip("/")
    return head


def commonprefix(m):
    if not m:
        return ""
    items = [_path(x) if not isinstance(x, (list, tuple)) else x for x in m]
    s1 = min(items)
    s2 = max(items)
    for i, c in enumerate(s1):
        if c != s2[i]:
            return s1[:i]
    return s1


def normpath(path):
    path = _path(path)
    if not path:
        return "."
    initial = 0
    if path.startswith("/"):
        initial = 2 if path.startswith("//") and not path.startswith("///") else 1
    comps = path.split("/")
    if ".." not in comps and "." not in comps:
        result = "/" * initial + "/".join(filter(None, comps))
        return result or "."
    parts = []
    for comp in comps:
        if comp in ("", "."):
            continue
        if comp != ".." or (not initial and not parts) or (parts and parts[-1] == ".."):
            parts.append(comp)
        elif parts:
            parts.pop()
    result = "/" * initial + "/".join(parts)
    return result or "."


def abspath(path):
    path = _path(path)
    if not path.startswith("/"):
        import _os
        path = join(_os.getcwd(), path)
    return normpath(path)


def expanduser(path):
    path = _path(path)
    if not path.startswith("~"):
        return path
    i = path.find("/", 1)
    if i < 0:
        i = len(path)
    if i != 1:
        return path
    import os
    home = os.environ.get("HOME")
    if home is None:
        home = "/root"
    home = home.rstrip("/")
    return (home + path[i:]) or "/"


def _is_name_char(c):
    return c == "_" or c.isalnum() and c.isascii()


def expandvars(path):
    path = _path(path)
    if "$" not in path:
        return path
    import os
    out = []
    i = 0
    n = len(path)
    while i < n:
        c = path[i]
        if c != "$":
            out.append(c)
            i += 1
            continue
        if i + 1 < n and path[i + 1] == "{":
            end = path.find("}", i + 2)
            if end < 0:
                out.append(path[i:])
                break
            name = path[i + 2:end]
            value = os.environ.get(name) if name else None
            out.append(value if value is not None else path[i:end + 1])
            i = end + 1
            continue
        j = i + 1
        while j < n and _is_name_char(path[j]):
            j += 1
        if j == i + 1:
            out.append("$")
            i += 1
            continue
        name = path[i + 1:j]
        value = os.environ.get(name)
        out.append(value if value is not None else path[i:j])
        i = j
    return "".join(out)


def exists(path):
    try:
        return _vfs.exists(_path(path))
    except (OSError, ValueError):
        return False


def lexists(path):
    path = _path(path)
    return _vfs.exists(path) or _vfs.is_symlink(path)


def isdir(s):
    try:
        return _vfs.is_dir(_path(s))
    except (OSError, ValueError):
        return False


def isfile(path):
    try:
        return _vfs.is_file(_path(path))
    except (OSError, ValueError):
        return False


def islink(path):
    try:
        return _vfs.is_symlink(_path(path))
    except (OSError, ValueError):
        return False


def isjunction(path):
    _path(path)
    return False


def isdevdrive(path):
    _path(path)
    return False


def ismount(path):
    return normpath(abspath(path)) == "/"


def getsize(filename):
    return _vfs.stat(_path(filename), True)[1]


def getmtime(filename):
    return _vfs.stat(_path(filename), True)[2] / 1000.0


getatime = getmtime
getctime = getmtime


class _AllowMissing:
    def __repr__(self):
        return "os.path.ALLOW_MISSING"


ALLOW_MISSING = _AllowMissing()


def realpath(filename, *, strict=False):
    path = filename if type(filename) is str else _path(filename)
    if not path.startswith("/"):
        import _os
        path = join(_os.getcwd(), path)
    strict = strict and strict is not ALLOW_MISSING
    is_symlink = _vfs.is_symlink
    if not strict and "//" not in path and "/." not in path and path[-1] != "/":
        # A normal path none of whose prefixes is a link is its own answer; a link sends it
        # the long way.
        i = path.find("/", 1)
        while i > 0:
            if is_symlink(path[:i]):
                break
            i = path.find("/", i + 1)
        else:
            if not is_symlink(path):
                return path
    names = path.split("/")
    if ".." in names:
        names = normpath(path).split("/")
    resolved = "/"
    for name in names:
        if not name or name == ".":
            continue
        if name == "..":
            resolved = dirname(resolved) or "/"
            continue
        candidate = resolved + name if resolved == "/" or resolved == "//" else resolved + "/" + name
        if is_symlink(candidate):
            candidate = _follow(candidate, strict)
        if strict and not _vfs.exists(candidate):
            raise FileNotFoundError(2, "No such file or directory", candidate)
        resolved = candidate
    return resolved


def _follow(candidate, strict):
    # The target of the symbolic link candidate, followed through further links.
    hops = 0
    while True:
        hops += 1
        if hops > 40:
            if strict:
                raise OSError(40, "Too many levels of symbolic links", candidate)
            return candidate
        target = _vfs.readlink(candidate)
        if target.startswith("/"):
            candidate = normpath(target)
        else:
            candidate = normpath(join(dirname(candidate), target))
        if not _vfs.is_symlink(candidate):
            return candidate


def relpath(path, start=None):
    path = _path(path)
    if not path:
        raise ValueError("no path specified")
    start = curdir if start is None else _path(start)
    start_list = [x for x in abspath(start).split("/") if x]
    path_list = [x for x in abspath(path).split("/") if x]
    i = 0
    while i < min(len(start_list), len(path_list)) and start_list[i] == path_list[i]:
        i += 1
    rel = [pardir] * (len(start_list) - i) + path_list[i:]
    if not rel:
        return curdir
    return join(*rel)


def commonpath(paths):
    paths = [_path(p) for p in paths]
    if not paths:
        raise ValueError("commonpath() arg is an empty sequence")
    absolute = {p.startswith("/") for p in paths}
    if len(absolute) > 1:
        raise ValueError("Can't mix absolute and relative paths")
    split_paths = [[c for c in p.split("/") if c and c != "."] for p in paths]
    s1 = min(split_paths)
    s2 = max(split_paths)
    common = s1
    for i, c in enumerate(s1):
        if c != s2[i]:
            common = s1[:i]
            break
    prefix = "/" if paths[0].startswith("/") else ""
    return prefix + "/".join(common)


def samestat(s1, s2):
    return tuple(s1) == tuple(s2)


def samefile(f1, f2):
    return realpath(f1) == realpath(f2)


def sameopenfile(fp1, fp2):
    raise OSError(9, "os.fstat is not supported by tarnwick")
