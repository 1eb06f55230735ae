"""Pattern matching over the virtual filesystem (_tarnwick_vfs)."""

import _tarnwick_vfs

__all__ = ["glob", "iglob", "escape", "has_magic"]


def glob(pathname, *, root_dir=None, dir_fd=None, recursive=False, include_hidden=False):
    import os
    pathname = os.fspath(pathname)
    if root_dir is not None:
        root_dir = os.fspath(root_dir)
        if not pathname.startswith("/"):
            prefix = root_dir.rstrip("/") + "/"
            return [p[len(prefix):] for p in _tarnwick_vfs.glob(prefix + pathname) if p.startswith(prefix)]
    return _tarnwick_vfs.glob(pathname)


def iglob(pathname, *, root_dir=None, dir_fd=None, recursive=False, include_hidden=False):
    return iter(glob(pathname, root_dir=root_dir, recursive=recursive, include_hidden=include_hidden))


def has_magic(s):
    return any(c in s for c in "*?[")


def escape(pathname):
    return "".join("[" + c + "]" if c in "*?[" else c for c in pathname)
