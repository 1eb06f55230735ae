"""Process, environment and filesystem functions over the machine's environment and virtual
filesystem (_os, _tarnwick_vfs).

Everything is modeled: the files are the machine's, the process runs as uid 1000 in UTC, and
creating processes through os (fork, exec, spawn) is refused.
"""

import _os
import _tarnwick_vfs as _vfs
import posixpath as path
import stat as _stat
import sys

from _os import getcwd, chdir, getpid, getppid, kill

name = "posix"
linesep = "\n"
sep = path.sep
pathsep = path.pathsep
curdir = path.curdir
pardir = path.pardir
extsep = path.extsep
altsep = path.altsep
defpath = path.defpath
devnull = path.devnull

error = OSError

F_OK = 0
X_OK = 1
W_OK = 2
R_OK = 4

SEEK_SET = 0
SEEK_CUR = 1
SEEK_END = 2
SEEK_DATA = 3
SEEK_HOLE = 4

O_RDONLY = 0
O_WRONLY = 1
O_RDWR = 2
O_ACCMODE = 3
O_CREAT = 0o100
O_EXCL = 0o200
O_NOCTTY = 0o400
O_TRUNC = 0o1000
O_APPEND = 0o2000
O_NONBLOCK = 0o4000
O_NDELAY = O_NONBLOCK
O_DSYNC = 0o10000
O_ASYNC = 0o20000
O_DIRECT = 0o40000
O_LARGEFILE = 0
O_DIRECTORY = 0o200000
O_NOFOLLOW = 0o400000
O_NOATIME = 0o1000000
O_CLOEXEC = 0o2000000
O_SYNC = 0o4010000
O_RSYNC = O_SYNC
O_PATH = 0o10000000
O_TMPFILE = 0o20200000

EX_OK = 0
EX_USAGE = 64
EX_DATAERR = 65
EX_NOINPUT = 66
EX_NOUSER = 67
EX_NOHOST = 68
EX_UNAVAILABLE = 69
EX_SOFTWARE = 70
EX_OSERR = 71
EX_OSFILE = 72
EX_CANTCREAT = 73
EX_IOERR = 74
EX_TEMPFAIL = 75
EX_PROTOCOL = 76
EX_NOPERM = 77
EX_CONFIG = 78

P_WAIT = 0
P_NOWAIT = 1
P_NOWAITO = 1
P_PID = 1
P_PGID = 2
P_ALL = 0
P_PIDFD = 3

WNOHANG = 1
WUNTRACED = 2
WSTOPPED = 2
WEXITED = 4
WCONTINUED = 8
WNOWAIT = 0x01000000
CLD_EXITED = 1
CLD_KILLED = 2
CLD_DUMPED = 3
CLD_TRAPPED = 4
CLD_STOPPED = 5
CLD_CONTINUED = 6

PRIO_PROCESS = 0
PRIO_PGRP = 1
PRIO_USER = 2

SCHED_OTHER = 0
SCHED_FIFO = 1
SCHED_RR = 2
SCHED_BATCH = 3
SCHED_IDLE = 5
SCHED_RESET_ON_FORK = 0x40000000

RTLD_LAZY = 1
RTLD_NOW = 2
RTLD_GLOBAL = 0x100
RTLD_LOCAL = 0
RTLD_NODELETE = 0x1000
RTLD_NOLOAD = 4
RTLD_DEEPBIND = 8

GRND_NONBLOCK = 1
GRND_RANDOM = 2

F_LOCK = 1
F_TLOCK = 2
F_ULOCK = 0
F_TEST = 3

ST_RDONLY = 1
ST_NOSUID = 2

supports_bytes_environ = False
supports_dir_fd = set()
supports_effective_ids = set()
supports_fd = set()
supports_follow_symlinks = set()

_KIND_BITS = (_stat.S_IFREG, _stat.S_IFDIR, _stat.S_IFLNK, _stat.S_IFREG)


# ---- structured results ----------------------------------------------------------------------------

def _record(qualified, fields, extra=()):
    count = len(fields)

    class Record(tuple):
        n_sequence_fields = count
        n_fields = count + len(extra)
        n_unnamed_fields = 0
        _fields = fields

        def __new__(cls, values, _extra=None):
            values = tuple(values)
            if len(values) < count:
                raise TypeError("%s() takes an at least %d-sequence (%d-sequence given)" % (qualified, count, len(values)))
            self = tuple.__new__(cls, values[:count])
            self._extra = values[count:]
            return self

        def __repr__(self):
            return "%s(%s)" % (qualified, ", ".join("%s=%r" % (f, v) for f, v in zip(fields, self)))

        def __reduce__(self):
            return (type(self), (tuple(self),))

    for index, field in enumerate(fields):
        setattr(Record, field, property(lambda self, i=index: self[i]))
    for index, field in enumerate(extra):
        setattr(Record, field, property(lambda self, i=index: self._extra[i] if i < len(self._extra) else None))
    return Record


stat_result = _record("os.stat_result",
                      ("st_mode", "st_ino", "st_dev", "st_nlink", "st_uid", "st_gid", "st_size", "_st_atime_i",
                       "_st_mtime_i", "_st_ctime_i"),
                      ("st_atime", "st_mtime", "st_ctime", "st_atime_ns", "st_mtime_ns", "st_ctime_ns",
                       "st_blksize", "st_blocks", "st_rdev"))


def _stat_repr(self):
    names = ("st_mode", "st_ino", "st_dev", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime", "st_mtime",
             "st_ctime")
    return "os.stat_result(%s)" % ", ".join("%s=%r" % (n, v) for n, v in zip(names, self))


stat_result.__repr__ = _stat_repr

statvfs_result = _record("os.statvfs_result",
                         ("f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail", "f_files", "f_ffree", "f_favail",
                          "f_flag", "f_namemax"), ("f_fsid",))
uname_result = _record("posix.uname_result", ("sysname", "nodename", "release", "version", "machine"))
times_result = _record("posix.times_result", ("user", "system", "children_user", "children_system", "elapsed"))
terminal_size = _record("os.terminal_size", ("columns", "lines"))


def _terminal_repr(self):
    return "os.terminal_size(columns=%d, lines=%d)" % (self[0], self[1])


terminal_size.__repr__ = _terminal_repr


# ---- paths ----------------------------------------------------------------------------------------

class _PathLikeMeta(type):
    def __instancecheck__(cls, instance):
        return cls.__subclasscheck__(type(instance))

    def __subclasscheck__(cls, sub):
        if cls is not PathLike:
            return any(base is cls for base in getattr(sub, "__mro__", ()))
        return any("__fspath__" in getattr(base, "__dict__", {}) for base in getattr(sub, "__mro__", ()))


class PathLike(metaclass=_PathLikeMeta):
    def __fspath__(self):
        raise NotImplementedError

    @classmethod
    def __class_getitem__(cls, item):
        return cls


def fspath(p):
    if isinstance(p, (str, bytes)):
        return p
    method = getattr(type(p), "__fspath__", None)
    if method is None:
        raise TypeError("expected str, bytes or os.PathLike object, not " + type(p).__name__)
    result = method(p)
    if not isinstance(result, (str, bytes)):
        raise TypeError("expected %s.__fspath__() to return str or bytes, not %s"
                        % (type(p).__name__, type(result).__name__))
    return result


def _p(p):
    return path._path(p)


def fsencode(filename):
    filename = fspath(filename)
    return filename.encode("utf-8") if isinstance(filename, str) else filename


def fsdecode(filename):
    filename = fspath(filename)
    return filename.decode("utf-8") if isinstance(filename, bytes) else filename


# ---- system ---------------------------------------------------------------------------------------

def uname():
    return uname_result(("Linux", "tarnwick", "6.1.0-tarnwick", "#1 SMP tarnwick", "x86_64"))


def times():
    import time
    return times_result((time.process_time(), 0.0, 0.0, 0.0, time.monotonic()))


def getloadavg():
    return (0.0, 0.0, 0.0)


def get_terminal_size(fd=1):
    def dimension(name, default):
        value = _os.getenv(name)
        if not value:
            return default
        try:
            return int(value)
        except ValueError:
            return default
    return terminal_size((dimension("COLUMNS", 80), dimension("LINES", 24)))


def isatty(fd):
    return False


def ttyname(fd):
    raise OSError(25, "Inappropriate ioctl for device")


def ctermid():
    return "/dev/tty"


_ERRORS = {
    1: "Operation not permitted", 2: "No such file or directory", 3: "No such process",
    4: "Interrupted system call", 5: "Input/output error", 9: "Bad file descriptor", 10: "No child processes",
    11: "Resource temporarily unavailable", 12: "Cannot allocate memory", 13: "Permission denied",
    17: "File exists", 20: "Not a directory", 21: "Is a directory", 22: "Invalid argument",
    25: "Inappropriate ioctl for device", 28: "No space left on device", 32: "Broken pipe",
    34: "Numerical result out of range", 36: "File name too long", 38: "Function not implemented",
    39: "Directory not empty", 40: "Too many levels of symbolic links", 95: "Operation not supported",
    110: "Connection timed out", 111: "Connection refused",
}


def strerror(code):
    if not isinstance(code, int):
        raise TypeError("'%s' object cannot be interpreted as an integer" % type(code).__name__)
    return _ERRORS.get(code, "Unknown error %d" % code)


def major(device):
    return (device >> 8) & 0xFFF


def minor(device):
    return (device & 0xFF) | ((device >> 12) & 0xFFF00)


def makedev(major, minor):
    return ((major & 0xFFF) << 8) | (minor & 0xFF) | ((minor & 0xFFF00) << 12)


def register_at_fork(*, before=None, after_in_child=None, after_in_parent=None):
    return None


# ---- environment ----------------------------------------------------------------------------------

def _environment_names():
    try:
        data = _vfs.read_bytes("/proc/%d/environ" % getpid())
    except (OSError, RuntimeError):
        return []
    names = []
    for entry in data.split(b"\0"):
        if entry and b"=" in entry:
            names.append(entry[:entry.index(b"=")].decode("utf-8", "replace"))
    return names


class _Environ:
    """The process's exported variables: reads go to the process itself; assignments and
    deletions are kept by this mapping and reach the child processes that subprocess starts."""

    def __init__(self):
        self._set = {}
        self._deleted = set()

    def _names(self):
        names = [n for n in _environment_names() if n not in self._deleted]
        for n in self._set:
            if n not in names:
                names.append(n)
        return names

    def __getitem__(self, key):
        if not isinstance(key, str):
            raise TypeError("str expected, not " + type(key).__name__)
        if key in self._set:
            return self._set[key]
        if key not in self._deleted:
            value = _os.getenv(key)
            if value is not None:
                return value
        raise KeyError(key)

    def __setitem__(self, key, value):
        if not isinstance(key, str):
            raise TypeError("str expected, not " + type(key).__name__)
        if not isinstance(value, str):
            raise TypeError("str expected, not " + type(value).__name__)
        self._set[key] = value
        self._deleted.discard(key)

    def __delitem__(self, key):
        present = key in self
        self._set.pop(key, None)
        self._deleted.add(key)
        if not present:
            raise KeyError(key)

    def __contains__(self, key):
        try:
            self[key]
            return True
        except (KeyError, TypeError):
            return False

    def __iter__(self):
        return iter(self._names())

    def __len__(self):
        return len(self._names())

    def keys(self):
        return self._names()

    def values(self):
        return [self[k] for k in self._names()]

    def items(self):
        return [(k, self[k]) for k in self._names()]

    def get(self, key, default=None):
        try:
            return self[key]
        except KeyError:
            return default

    def setdefault(self, key, value=None):
        if key not in self:
            self[key] = value
        return self[key]

    def pop(self, key, *default):
        try:
            value = self[key]
        except KeyError:
            if default:
                return default[0]
            raise
        del self[key]
        return value

    def update(self, other=(), **kwargs):
        items = other.items() if hasattr(other, "items") else other
        for k, v in items:
            self[k] = v
        for k, v in kwargs.items():
            self[k] = v

    def copy(self):
        return dict(self.items())

    def clear(self):
        for k in self._names():
            del self[k]

    def __eq__(self, other):
        return dict(self.items()) == (dict(other.items()) if hasattr(other, "items") else other)

    def __repr__(self):
        return "environ({%s})" % ", ".join("%r: %r" % kv for kv in self.items())

    def __or__(self, other):
        merged = self.copy()
        merged.update(other)
        return merged

    def __ior__(self, other):
        self.update(other)
        return self


environ = _Environ()


def _child_environment():
    """The environment a child process gets when none is given: None (the process's own) until
    the program assigns or deletes a variable of os.environ, then the mapping as it now reads."""
    if environ._set or environ._deleted:
        return environ.copy()
    return None


def getenv(key, default=None):
    if not isinstance(key, str):
        raise TypeError("expected a string, got " + type(key).__name__)
    return environ.get(key, default)


def getenvb(key, default=None):
    if isinstance(key, bytes):
        key = key.decode("utf-8")
    value = getenv(key)
    return default if value is None else value.encode("utf-8")


def putenv(key, value):
    raise OSError(95, "os.putenv is not supported by tarnwick")


def unsetenv(key):
    raise OSError(95, "os.unsetenv is not supported by tarnwick")


def get_exec_path(env=None):
    value = (env if env is not None else environ).get("PATH")
    if value is None:
        value = defpath
    return value.split(pathsep)


def getcwdb():
    return getcwd().encode("utf-8")


# ---- process identity -----------------------------------------------------------------------------

def getuid():
    return 1000


geteuid = getuid
getgid = getuid
getegid = getuid


def getgroups():
    return [1000]


def getgrouplist(user, group):
    return [group]


def getresuid():
    return (1000, 1000, 1000)


getresgid = getresuid


def getlogin():
    user = _os.getenv("USER")
    if not user:
        raise OSError(25, "Inappropriate ioctl for device")
    return user


def getpgid(pid):
    return pid


def getsid(pid):
    return pid


def getpgrp():
    return getpid()


_umask = [0o022]


def umask(mask):
    previous = _umask[0]
    _umask[0] = mask & 0o777
    return previous


def nice(increment):
    return 0


def getpriority(which, who):
    return 0


def setpriority(which, who, priority):
    return None


def cpu_count():
    return 1


process_cpu_count = cpu_count


def sched_getaffinity(pid):
    return {0}


def sched_setaffinity(pid, mask):
    return None


def sched_yield():
    return None


def sched_get_priority_min(policy):
    return 0


def sched_get_priority_max(policy):
    return 0 if policy in (SCHED_OTHER, SCHED_BATCH, SCHED_IDLE) else 99


# ---- processes ------------------------------------------------------------------------------------

def killpg(pgid, signal):
    kill(pgid, signal)


def abort():
    kill(getpid(), 6)


def system(command):
    import subprocess
    code = subprocess.call(command, shell=True)
    # A wait status: the exit code in the second byte, or the number of the ending signal.
    return -code if code < 0 else (code & 0xFF) << 8


class _Popen:
    def __init__(self, process, stream):
        self._process = process
        self._stream = stream

    def read(self, *args):
        return self._stream.read(*args)

    def readline(self, *args):
        return self._stream.readline(*args)

    def readlines(self, *args):
        return self._stream.readlines(*args)

    def write(self, data):
        return self._stream.write(data)

    def flush(self):
        return self._stream.flush()

    def __iter__(self):
        return iter(self._stream)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._stream.close()
        status = self._process.wait()
        return None if status == 0 else status << 8


def popen(cmd, mode="r", buffering=-1):
    if not isinstance(cmd, str):
        raise TypeError("invalid cmd type (%s, expected string)" % type(cmd).__name__)
    if mode not in ("r", "w"):
        raise ValueError("invalid mode %r" % (mode,))
    import subprocess
    if mode == "r":
        process = subprocess.Popen(cmd, shell=True, text=True, stdout=subprocess.PIPE)
        return _Popen(process, process.stdout)
    process = subprocess.Popen(cmd, shell=True, text=True, stdin=subprocess.PIPE)
    return _Popen(process, process.stdin)


def _no_child(*args, **kwargs):
    raise ChildProcessError(10, "No child processes")


wait = waitpid = wait3 = wait4 = waitid = _no_child


def WIFEXITED(status):
    return status & 0x7F == 0


def WEXITSTATUS(status):
    return (status >> 8) & 0xFF


def WIFSIGNALED(status):
    return status & 0x7F not in (0, 0x7F)


def WTERMSIG(status):
    return status & 0x7F


def WIFSTOPPED(status):
    return status & 0xFF == 0x7F


def WSTOPSIG(status):
    return (status >> 8) & 0xFF


def WIFCONTINUED(status):
    return status == 0xFFFF


def WCOREDUMP(status):
    return bool(status & 0x80)


def waitstatus_to_exitcode(status):
    if WIFEXITED(status):
        return WEXITSTATUS(status)
    if WIFSIGNALED(status):
        return -WTERMSIG(status)
    raise ValueError("invalid wait status: %r" % (status,))


# ---- randomness -----------------------------------------------------------------------------------

_random_state = []


def urandom(size):
    if not isinstance(size, int):
        raise TypeError("'%s' object cannot be interpreted as an integer" % type(size).__name__)
    if size < 0:
        raise ValueError("negative argument not allowed")
    if not _random_state:
        import _time
        _random_state.append((_time.time_ns() ^ (getpid() << 32) ^ 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF)
    out = bytearray()
    state = _random_state[0]
    while len(out) < size:
        # splitmix64
        state = (state + 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
        z ^= z >> 31
        out += z.to_bytes(8, "little")
    _random_state[0] = state
    return bytes(out[:size])


def getrandom(size, flags=0):
    return urandom(size)


# ---- files ----------------------------------------------------------------------------------------

def _make_stat(p, answer, follow):
    mode, size, mtime_ms, kind = answer
    if follow:
        try:
            real = path.realpath(p)
        except OSError:
            real = p
    else:
        real = p
    seconds = mtime_ms / 1000.0
    ns = mtime_ms * 1000000
    ino = abs(hash(real)) % (1 << 32)
    whole = mtime_ms // 1000
    # What stat_result(...) makes, without the class call.
    result = _tuple_new(stat_result, (_KIND_BITS[kind] | (mode & 0o7777), ino, 1, 1, 1000, 1000, size, whole,
                                      whole, whole))
    result._extra = (seconds, seconds, seconds, ns, ns, ns, 4096, (size + 511) // 512, 0)
    return result


_tuple_new = tuple.__new__


def stat(path, *, dir_fd=None, follow_symlinks=True):
    p = path if type(path) is str else _p(path)
    return _make_stat(p, _vfs.stat(p, follow_symlinks), follow_symlinks)


def lstat(path, *, dir_fd=None):
    return stat(path, follow_symlinks=False)


def access(path, mode, *, dir_fd=None, effective_ids=False, follow_symlinks=True):
    p = _p(path)
    if not _vfs.exists(p):
        return False
    if mode == F_OK:
        return True
    bits = _vfs.stat(p, True)[0]
    if mode & R_OK and not bits & 0o444:
        return False
    if mode & W_OK and not bits & 0o222:
        return False
    if mode & X_OK and not bits & 0o111:
        return False
    return True


def mkdir(path, mode=0o777, *, dir_fd=None):
    _vfs.mkdir(_p(path), False, False)


def makedirs(name, mode=0o777, exist_ok=False):
    _vfs.mkdir(_p(name), True, exist_ok)


def rmdir(path, *, dir_fd=None):
    _vfs.rmdir(_p(path))


def removedirs(name):
    name = _p(name)
    rmdir(name)
    head, tail = path.split(name)
    if not tail:
        head, tail = path.split(head)
    while head and tail:
        try:
            rmdir(head)
        except OSError:
            break
        head, tail = path.split(head)


def listdir(path="."):
    if path is None:
        path = "."
    return _vfs.list_dir(_p(path))


class DirEntry:
    def __init__(self, directory, name):
        self.name = name
        self.path = path.join(directory, name)

    def __repr__(self):
        return "<DirEntry %r>" % (self.name,)

    def __fspath__(self):
        return self.path

    def is_dir(self, *, follow_symlinks=True):
        if not follow_symlinks and _vfs.is_symlink(self.path):
            return False
        return _vfs.is_dir(self.path)

    def is_file(self, *, follow_symlinks=True):
        if not follow_symlinks and _vfs.is_symlink(self.path):
            return False
        return _vfs.is_file(self.path)

    def is_symlink(self):
        return _vfs.is_symlink(self.path)

    def is_junction(self):
        return False

    def stat(self, *, follow_symlinks=True):
        return stat(self.path, follow_symlinks=follow_symlinks)

    def inode(self):
        return self.stat(follow_symlinks=False).st_ino


class _ScandirIterator:
    def __init__(self, directory):
        self._directory = directory
        self._names = iter(_vfs.list_dir(directory))

    def __iter__(self):
        return self

    def __next__(self):
        return DirEntry(self._directory, next(self._names))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        self._names = iter(())


def scandir(path="."):
    if path is None:
        path = "."
    return _ScandirIterator(_p(path))


def walk(top, topdown=True, onerror=None, followlinks=False):
    top = fspath(top)
    if isinstance(top, bytes):
        raise TypeError("tarnwick paths must be str, not bytes")
    stack = [top]
    while stack:
        current = stack.pop()
        if isinstance(current, tuple):
            yield current
            continue
        try:
            names = _vfs.list_dir(current)
        except OSError as error:
            if onerror is not None:
                onerror(error)
            continue
        dirs = []
        nondirs = []
        for name in names:
            full = path.join(current, name)
            if _vfs.is_dir(full):
                dirs.append(name)
            else:
                nondirs.append(name)
        if topdown:
            yield current, dirs, nondirs
            for name in reversed(dirs):
                full = path.join(current, name)
                if followlinks or not _vfs.is_symlink(full):
                    stack.append(full)
        else:
            stack.append((current, dirs, nondirs))
            for name in reversed(dirs):
                full = path.join(current, name)
                if followlinks or not _vfs.is_symlink(full):
                    stack.append(full)


def fwalk(top=".", topdown=True, onerror=None, *, follow_symlinks=False, dir_fd=None):
    for root, dirs, files in walk(top, topdown, onerror, follow_symlinks):
        yield root, dirs, files, None


def remove(path, *, dir_fd=None):
    _vfs.remove_file(_p(path))


unlink = remove


def _two_paths(exc, src, dst):
    # A failure of a call on two paths names both, as "src -> dst".
    return type(exc)(exc.errno, exc.strerror, src, None, dst)


def rename(src, dst, *, src_dir_fd=None, dst_dir_fd=None):
    src, dst = _p(src), _p(dst)
    try:
        _vfs.rename(src, dst)
    except OSError as exc:
        raise _two_paths(exc, src, dst) from None


replace = rename


def renames(old, new):
    old = _p(old)
    new = _p(new)
    head, tail = path.split(new)
    if head and tail and not path.exists(head):
        makedirs(head)
    rename(old, new)
    head, tail = path.split(old)
    if head and tail:
        try:
            removedirs(head)
        except OSError:
            pass


def chmod(path, mode, *, dir_fd=None, follow_symlinks=True):
    _vfs.chmod(_p(path), mode)


def lchmod(path, mode):
    _vfs.chmod(_p(path), mode)


def chown(path, uid, gid, *, dir_fd=None, follow_symlinks=True):
    _p(path)
    if uid not in (-1, 1000) or gid not in (-1, 1000):
        raise PermissionError(1, "Operation not permitted")


def lchown(path, uid, gid):
    chown(path, uid, gid)


def symlink(src, dst, target_is_directory=False, *, dir_fd=None):
    src, dst = _p(src), _p(dst)
    try:
        _vfs.symlink(src, dst)
    except OSError as exc:
        raise _two_paths(exc, src, dst) from None


def readlink(path, *, dir_fd=None):
    return _vfs.readlink(_p(path))


def utime(path, times=None, *, ns=None, dir_fd=None, follow_symlinks=True):
    _vfs.utime(_p(path))


def truncate(path, length):
    p = _p(path)
    if length < 0:
        raise OSError(22, "Invalid argument")
    data = _vfs.read_bytes(p)
    if length <= len(data):
        data = data[:length]
    else:
        data = data + b"\0" * (length - len(data))
    _vfs.write_bytes(p, data)


def statvfs(path):
    p = _p(path)
    if not _vfs.exists(p):
        raise FileNotFoundError(2, "No such file or directory", p)
    used, limit = _vfs.disk_usage()
    free = max(limit - used, 0) // 4096
    return statvfs_result((4096, 4096, limit // 4096, free, free, 1 << 20, 1 << 20, 1 << 20, 0, 255))


def sync():
    return None


def fsync(fd):
    return None


fdatasync = fsync


def pathconf(path, name):
    if name in ("PC_NAME_MAX", 3):
        return 255
    if name in ("PC_PATH_MAX", 4):
        return 4096
    raise ValueError("unrecognized configuration name")


def sysconf(name):
    if name in ("SC_PAGE_SIZE", "SC_PAGESIZE", 30):
        return 4096
    if name in ("SC_NPROCESSORS_ONLN", "SC_NPROCESSORS_CONF", 84, 83):
        return cpu_count()
    if name in ("SC_CLK_TCK", 2):
        return 100
    raise ValueError("unrecognized configuration name")


def confstr(name):
    if name in ("CS_PATH", 0):
        return defpath
    raise ValueError("unrecognized configuration name")


pathconf_names = {"PC_NAME_MAX": 3, "PC_PATH_MAX": 4}
sysconf_names = {"SC_CLK_TCK": 2, "SC_PAGE_SIZE": 30, "SC_PAGESIZE": 30, "SC_NPROCESSORS_CONF": 83,
                 "SC_NPROCESSORS_ONLN": 84}
confstr_names = {"CS_PATH": 0}


def chroot(path):
    raise PermissionError(1, "Operation not permitted")


# ---- refused --------------------------------------------------------------------------------------

def _refuser(what, code):
    def refuse(*args, **kwargs):
        raise OSError(code, what + " is not supported by tarnwick")
    refuse.__name__ = what.rsplit(".", 1)[-1]
    return refuse


setsid = _refuser("os.setsid", 1)
for _name in ("setuid", "seteuid", "setgid", "setegid", "setreuid", "setregid", "setresuid", "setresgid",
              "setgroups", "initgroups", "setpgid", "setpgrp"):
    globals()[_name] = _refuser("changing process ids", 1)
link = _refuser("os.link (hard links)", 1)
fork = _refuser("os.fork", 38)
forkpty = _refuser("os.forkpty", 38)
for _name in ("execl", "execle", "execlp", "execlpe", "execv", "execve", "execvp", "execvpe"):
    globals()[_name] = _refuser("os.exec*", 38)
for _name in ("spawnl", "spawnle", "spawnlp", "spawnlpe", "spawnv", "spawnve", "spawnvp", "spawnvpe",
              "posix_spawn", "posix_spawnp"):
    globals()[_name] = _refuser("os.spawn*", 38)
mkfifo = _refuser("os.mkfifo", 38)
mknod = _refuser("os.mknod", 38)
fstat = _refuser("os.fstat", 9)
fchmod = _refuser("os.fchmod", 9)
fchown = _refuser("os.fchown", 9)
ftruncate = _refuser("os.ftruncate", 9)
for _name in ("open", "close", "closerange", "read", "write", "lseek", "dup", "dup2", "pipe", "pipe2", "fdopen",
              "pread", "pwrite", "readv", "writev", "sendfile", "get_inheritable", "set_inheritable",
              "get_blocking", "set_blocking", "device_encoding", "fchdir", "fpathconf"):
    globals()[_name] = _refuser("file descriptor functions", 9)
del _name

sys.modules.setdefault("os.path", path)
