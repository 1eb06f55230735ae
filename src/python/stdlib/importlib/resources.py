"""Package data paths confined to the virtual filesystem."""

__all__ = ["files", "as_file", "read_text", "read_binary"]


def files(anchor):
    if isinstance(anchor, str):
        import importlib
        anchor = importlib.import_module(anchor)
    path = getattr(anchor, "__file__", None)
    if not path or path.startswith("<frozen "):
        raise TypeError("resources require a filesystem-backed module")
    import pathlib
    return pathlib.Path(path).parent


class _AsFile:
    def __init__(self, path):
        self._path = path

    def __enter__(self):
        return self._path

    def __exit__(self, *exc):
        return None


def as_file(path):
    return _AsFile(path)


def read_text(anchor, resource, encoding="utf-8", errors="strict"):
    return (files(anchor) / resource).read_text(encoding=encoding, errors=errors)


def read_binary(anchor, resource):
    return (files(anchor) / resource).read_bytes()
