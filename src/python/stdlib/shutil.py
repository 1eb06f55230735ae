"""High-level file operations confined to the virtual filesystem.

Every operation reaches the machine's files through os and os.path.
"""

import os
import fnmatch
import stat as _stat

__all__ = ["copyfileobj", "copyfile", "copymode", "copystat", "copy", "copy2", "copytree", "move", "rmtree", "Error",
           "SpecialFileError", "ExecError", "ReadError", "RegistryError", "SameFileError", "disk_usage", "chown",
           "which", "get_terminal_size", "ignore_patterns", "make_archive", "unpack_archive", "get_archive_formats",
           "get_unpack_formats", "register_archive_format", "unregister_archive_format",
           "register_unpack_format", "unregister_unpack_format"]

COPY_BUFSIZE = 1024 * 1024


class Error(OSError):
    pass


class SameFileError(Error):
    pass


class SpecialFileError(OSError):
    pass


class ExecError(OSError):
    pass


class ReadError(OSError):
    pass


class RegistryError(Exception):
    pass


def copyfileobj(fsrc, fdst, length=0):
    if not length or length < 0:
        length = COPY_BUFSIZE
    while True:
        buf = fsrc.read(length)
        if not buf:
            break
        fdst.write(buf)


def _samefile(src, dst):
    try:
        return os.path.samefile(src, dst)
    except OSError:
        return False


def copyfile(src, dst, *, follow_symlinks=True):
    src = os.fspath(src)
    dst = os.fspath(dst)
    if _samefile(src, dst):
        raise SameFileError("{!r} and {!r} are the same file".format(src, dst))
    if not follow_symlinks and os.path.islink(src):
        os.symlink(os.readlink(src), dst)
        return dst
    with open(src, "rb") as fsrc:
        try:
            with open(dst, "wb") as fdst:
                copyfileobj(fsrc, fdst)
        except IsADirectoryError as e:
            if not os.path.exists(dst):
                raise FileNotFoundError(2, "Directory does not exist", dst)
            raise e
    return dst


def copymode(src, dst, *, follow_symlinks=True):
    st = os.stat(src, follow_symlinks=follow_symlinks)
    os.chmod(dst, _stat.S_IMODE(st.st_mode))


def copystat(src, dst, *, follow_symlinks=True):
    st = os.stat(src, follow_symlinks=follow_symlinks)
    os.chmod(dst, _stat.S_IMODE(st.st_mode))


def copy(src, dst, *, follow_symlinks=True):
    if os.path.isdir(dst):
        dst = os.path.join(dst, os.path.basename(os.fspath(src)))
    copyfile(src, dst, follow_symlinks=follow_symlinks)
    copymode(src, dst, follow_symlinks=follow_symlinks)
    return dst


def copy2(src, dst, *, follow_symlinks=True):
    if os.path.isdir(dst):
        dst = os.path.join(dst, os.path.basename(os.fspath(src)))
    copyfile(src, dst, follow_symlinks=follow_symlinks)
    copystat(src, dst, follow_symlinks=follow_symlinks)
    return dst


def ignore_patterns(*patterns):
    def _ignore_patterns(path, names):
        ignored = []
        for pattern in patterns:
            ignored.extend(fnmatch.filter(names, pattern))
        return set(ignored)
    return _ignore_patterns


def copytree(src, dst, symlinks=False, ignore=None, copy_function=copy2, ignore_dangling_symlinks=False,
             dirs_exist_ok=False):
    src = os.fspath(src)
    dst = os.fspath(dst)
    names = os.listdir(src)
    ignored = ignore(src, names) if ignore is not None else set()
    os.makedirs(dst, exist_ok=dirs_exist_ok)
    errors = []
    for name in names:
        if name in ignored:
            continue
        srcname = os.path.join(src, name)
        dstname = os.path.join(dst, name)
        try:
            if os.path.islink(srcname):
                target = os.readlink(srcname)
                if symlinks:
                    os.symlink(target, dstname)
                else:
                    if not os.path.exists(srcname):
                        if ignore_dangling_symlinks:
                            continue
                    if os.path.isdir(srcname):
                        copytree(srcname, dstname, symlinks, ignore, copy_function, ignore_dangling_symlinks,
                                 dirs_exist_ok)
                    else:
                        copy_function(srcname, dstname)
            elif os.path.isdir(srcname):
                copytree(srcname, dstname, symlinks, ignore, copy_function, ignore_dangling_symlinks, dirs_exist_ok)
            else:
                copy_function(srcname, dstname)
        except Error as err:
            errors.extend(err.args[0])
        except OSError as why:
            errors.append((srcname, dstname, str(why)))
    try:
        copystat(src, dst)
    except OSError as why:
        errors.append((src, dst, str(why)))
    if errors:
        raise Error(errors)
    return dst


def rmtree(path, ignore_errors=False, onerror=None, *, onexc=None, dir_fd=None):
    path = os.fspath(path)
    try:
        if os.path.islink(path):
            raise OSError("Cannot call rmtree on a symbolic link")
        if not os.path.isdir(path):
            os.stat(path)
            raise NotADirectoryError(20, "Not a directory", path)
        import _tarnwick_vfs
        _tarnwick_vfs.remove_tree(path)
    except OSError as err:
        if ignore_errors:
            return
        if onexc is not None:
            onexc(os.rmdir, path, err)
        elif onerror is not None:
            onerror(os.rmdir, path, (type(err), err, None))
        else:
            raise


rmtree.avoids_symlink_attacks = False


def _destinsrc(src, dst):
    src = os.path.abspath(src)
    dst = os.path.abspath(dst)
    if not src.endswith("/"):
        src += "/"
    if not dst.endswith("/"):
        dst += "/"
    return dst.startswith(src)


def move(src, dst, copy_function=copy2):
    src = os.fspath(src)
    dst = os.fspath(dst)
    real_dst = dst
    if os.path.isdir(dst):
        if _samefile(src, dst) and not os.path.islink(src):
            os.rename(src, dst)
            return dst
        real_dst = os.path.join(dst, os.path.basename(src.rstrip("/")))
        if os.path.exists(real_dst):
            raise Error("Destination path '%s' already exists" % real_dst)
    if os.path.isdir(src) and _destinsrc(src, dst):
        raise Error("Cannot move a directory '%s' into itself '%s'." % (src, dst))
    os.rename(src, real_dst)
    return real_dst




def disk_usage(path):
    st = os.statvfs(path)
    total = st.f_blocks * st.f_frsize
    free = st.f_bavail * st.f_frsize
    used = (st.f_blocks - st.f_bfree) * st.f_frsize
    return _DiskUsage((total, used, free))


class _DiskUsage(tuple):
    def __new__(cls, values):
        return tuple.__new__(cls, values)

    @property
    def total(self):
        return self[0]

    @property
    def used(self):
        return self[1]

    @property
    def free(self):
        return self[2]

    def __repr__(self):
        return "usage(total=%r, used=%r, free=%r)" % tuple(self)


def chown(path, user=None, group=None, *, dir_fd=None, follow_symlinks=True):
    if user is None and group is None:
        raise ValueError("user and/or group must be set")
    uid = -1 if user is None else (user if isinstance(user, int) else 1000)
    gid = -1 if group is None else (group if isinstance(group, int) else 1000)
    os.chown(path, uid, gid)


def which(cmd, mode=os.F_OK | os.X_OK, path=None):
    cmd = os.fspath(cmd)
    if os.path.dirname(cmd):
        if os.path.exists(cmd) and not os.path.isdir(cmd) and os.access(cmd, mode):
            return cmd
        return None
    if path is None:
        path = os.environ.get("PATH", None)
        if path is None:
            path = os.defpath
    if not path:
        return None
    seen = set()
    for directory in path.split(os.pathsep):
        if directory in seen:
            continue
        seen.add(directory)
        name = os.path.join(directory, cmd)
        if os.path.exists(name) and not os.path.isdir(name) and os.access(name, mode):
            return name
    return None


def get_terminal_size(fallback=(80, 24)):
    try:
        columns = int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        columns = 0
    try:
        lines = int(os.environ["LINES"])
    except (KeyError, ValueError):
        lines = 0
    if columns <= 0:
        columns = fallback[0]
    if lines <= 0:
        lines = fallback[1]
    return os.terminal_size((columns, lines))


_ARCHIVE_FORMATS = {"zip": "ZIP file"}


def get_archive_formats():
    return sorted(_ARCHIVE_FORMATS.items())


def get_unpack_formats():
    return [("zip", [".zip"], "ZIP file")]


def register_archive_format(name, function, extra_args=None, description=""):
    raise RegistryError("archive formats cannot be registered in tarnwick")


def unregister_archive_format(name):
    raise RegistryError("archive formats cannot be unregistered in tarnwick")


def register_unpack_format(name, extensions, function, extra_args=None, description=""):
    raise RegistryError("unpack formats cannot be registered in tarnwick")


def unregister_unpack_format(name):
    raise RegistryError("unpack formats cannot be unregistered in tarnwick")


def make_archive(base_name, format, root_dir=None, base_dir=None, verbose=0, dry_run=0, owner=None, group=None,
                 logger=None):
    if format != "zip":
        raise ValueError("unknown archive format '%s'" % format)
    import zipfile
    base_name = os.fspath(base_name)
    root_dir = os.fspath(root_dir) if root_dir is not None else os.curdir
    base_dir = os.fspath(base_dir) if base_dir is not None else os.curdir
    archive = os.path.abspath(base_name + ".zip")
    start = os.path.join(root_dir, base_dir)
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as zf:
        for dirpath, dirnames, filenames in os.walk(start):
            rel = os.path.normpath(os.path.relpath(dirpath, root_dir))
            if rel != os.curdir:
                zf.write(dirpath, rel)
            for name in filenames:
                full = os.path.join(dirpath, name)
                zf.write(full, os.path.normpath(os.path.relpath(full, root_dir)))
    return archive


def unpack_archive(filename, extract_dir=None, format=None, *, filter=None):
    filename = os.fspath(filename)
    if format not in (None, "zip") or (format is None and not filename.endswith(".zip")):
        raise ReadError("Unknown archive format '%s'" % filename)
    import zipfile
    with zipfile.ZipFile(filename) as zf:
        zf.extractall(extract_dir if extract_dir is not None else os.getcwd())
