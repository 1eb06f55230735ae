"""Package resource reads through the virtual filesystem."""

__all__ = ["get_data"]


def get_data(package, resource):
    import importlib
    module = importlib.import_module(package)
    path = getattr(module, "__file__", None)
    if not path or path.startswith("<"):
        return None
    parts = resource.split("/")
    if resource.startswith("/") or ".." in parts:
        raise ValueError("resource must be a relative path inside the package")
    base = path.rpartition("/")[0]
    with open(base + "/" + resource, "rb") as f:
        return f.read()
