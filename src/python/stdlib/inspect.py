"""Introspection of live objects: predicates, members, documentation and signatures.

Signatures come from the parameter lists the compiler records (_tarnwick_introspect); the
interpreter keeps no source text and no frames for inspection.
"""

import _tarnwick_introspect as _introspect

__all__ = ["Parameter", "Signature", "BoundArguments", "signature", "isclass", "isfunction", "ismethod", "ismodule",
           "isbuiltin", "isroutine", "isgeneratorfunction", "iscoroutinefunction", "isasyncgenfunction",
           "isgenerator", "iscoroutine", "isasyncgen", "isawaitable", "isabstract", "ismethoddescriptor",
           "isdatadescriptor", "isframe", "iscode", "istraceback", "getmembers", "getmembers_static", "getdoc",
           "cleandoc", "getmodule", "getmodulename", "getfile", "getsourcefile", "getsource", "getsourcelines",
           "getcomments", "currentframe", "stack", "trace", "unwrap", "markcoroutinefunction", "get_annotations",
           "getattr_static", "getmro", "getfullargspec", "FullArgSpec", "getcallargs", "iscoroutinefunction",
           "CO_GENERATOR", "CO_COROUTINE", "CO_ASYNC_GENERATOR", "BufferFlags"]

CO_GENERATOR = 32
CO_COROUTINE = 128
CO_ASYNC_GENERATOR = 512


class BufferFlags:
    pass


def _flags(obj):
    return _introspect.flags(obj)


# ---- predicates -----------------------------------------------------------------------------------

def isclass(obj):
    return isinstance(obj, type)


def ismodule(obj):
    return type(obj).__name__ == "module"


def _is_function_type(obj):
    return type(obj).__name__ in ("function", "builtin_function_or_method", "method")


def isfunction(obj):
    return type(obj).__name__ == "function" and not hasattr(obj, "__self__") and _flags(obj) is not None


def ismethod(obj):
    if type(obj).__name__ == "method":
        return True
    func = getattr(obj, "__func__", None)
    return hasattr(obj, "__self__") and func is not None and _flags(func) is not None


def isbuiltin(obj):
    return _is_function_type(obj) and _flags(obj) is None


def ismethoddescriptor(obj):
    if isclass(obj) or ismethod(obj) or isfunction(obj):
        return False
    tp = type(obj)
    return hasattr(tp, "__get__") and not hasattr(tp, "__set__") and not hasattr(tp, "__delete__")


def isdatadescriptor(obj):
    if isclass(obj) or ismethod(obj) or isfunction(obj):
        return False
    tp = type(obj)
    return hasattr(tp, "__set__") or hasattr(tp, "__delete__")


def isroutine(obj):
    return isbuiltin(obj) or isfunction(obj) or ismethod(obj) or ismethoddescriptor(obj)


def isframe(obj):
    return False


def iscode(obj):
    return False


def istraceback(obj):
    return False


def unwrap(func, *, stop=None):
    seen = set()
    f = func
    while hasattr(f, "__wrapped__"):
        if stop is not None and stop(f):
            break
        if id(f) in seen:
            raise ValueError("wrapper loop when unwrapping %r" % (func,))
        seen.add(id(f))
        f = f.__wrapped__
    return f


def _function_flags(obj):
    obj = unwrap(obj)
    flags = _flags(obj)
    if flags is None and hasattr(obj, "__func__"):
        flags = _flags(obj.__func__)
    return flags


def isgeneratorfunction(obj):
    return _is_function_type(obj) and _function_flags(obj) == (True, False)


_marked_coroutines = []


def markcoroutinefunction(func):
    if hasattr(func, "__func__"):
        func = func.__func__
    _marked_coroutines.append(func)
    return func


def iscoroutinefunction(obj):
    if _is_function_type(obj) and _function_flags(obj) == (False, True):
        return True
    target = unwrap(obj)
    target = getattr(target, "__func__", target)
    return any(target is m for m in _marked_coroutines)


def isasyncgenfunction(obj):
    return _is_function_type(obj) and _function_flags(obj) == (True, True)


def _is_generator_object(obj):
    return type(obj).__name__ in ("generator", "coroutine", "async_generator")


def isgenerator(obj):
    return _is_generator_object(obj) and _flags(obj) == (True, False)


def iscoroutine(obj):
    return _is_generator_object(obj) and _flags(obj) == (False, True)


def isasyncgen(obj):
    return _is_generator_object(obj) and _flags(obj) == (True, True)


def isawaitable(obj):
    return iscoroutine(obj) or hasattr(type(obj), "__await__")


def isabstract(obj):
    return isinstance(obj, type) and bool(getattr(obj, "__abstractmethods__", None))


# ---- members and documentation --------------------------------------------------------------------

def getmro(cls):
    return cls.__mro__


def getmembers(obj, predicate=None):
    results = []
    names = dir(obj)
    for name in names:
        try:
            value = getattr(obj, name)
        except AttributeError:
            continue
        if predicate is None or predicate(value):
            results.append((name, value))
    results.sort(key=lambda pair: pair[0])
    return results


def getmembers_static(obj, predicate=None):
    return getmembers(obj, predicate)


def getattr_static(obj, attr, default=None):
    sentinel = object()
    if not isinstance(obj, type):
        namespace = getattr(obj, "__dict__", None)
        if isinstance(namespace, dict) and attr in namespace:
            return namespace[attr]
        klass = type(obj)
    else:
        klass = obj
    for base in klass.__mro__:
        value = base.__dict__.get(attr, sentinel)
        if value is not sentinel:
            return value
    if default is not None:
        return default
    raise AttributeError(attr)


def cleandoc(doc):
    lines = doc.expandtabs().split("\n")
    margin = None
    for line in lines[1:]:
        content = len(line.lstrip())
        if content:
            indent = len(line) - content
            margin = indent if margin is None else min(margin, indent)
    lines[0] = lines[0].lstrip()
    if margin is not None:
        for i in range(1, len(lines)):
            lines[i] = lines[i][margin:]
    while lines and not lines[-1]:
        lines.pop()
    while lines and not lines[0]:
        lines.pop(0)
    return "\n".join(lines)


def getdoc(obj):
    try:
        doc = obj.__doc__
    except AttributeError:
        return None
    if doc is None and isinstance(obj, type):
        for base in obj.__mro__[1:]:
            if base is object:
                break
            doc = base.__doc__
            if doc is not None:
                break
    if not isinstance(doc, str):
        return None
    return cleandoc(doc)


def getmodule(obj, _filename=None):
    if ismodule(obj):
        return obj
    import sys
    name = getattr(obj, "__module__", None)
    if name is not None:
        return sys.modules.get(name)
    return None


def getmodulename(path):
    base = path.rpartition("/")[2]
    if base.endswith(".py"):
        return base[:-3]
    return None


def getfile(obj):
    if ismodule(obj):
        path = getattr(obj, "__file__", None)
        if path:
            return path
        raise TypeError("{!r} is a built-in module".format(obj))
    module = getmodule(obj)
    if module is not None and getattr(module, "__file__", None):
        return module.__file__
    raise TypeError("module, class, method, function, traceback, frame, or code object was expected, got {}".format(
        type(obj).__name__))


def getsourcefile(obj):
    path = getfile(obj)
    if path.endswith(".py"):
        return path
    return None


def getsource(obj):
    raise OSError("source code is not retained by the interpreter")


def getsourcelines(obj):
    raise OSError("source code is not retained by the interpreter")


def getcomments(obj):
    return None


def currentframe():
    return None


def stack(context=1):
    return []


def trace(context=1):
    return []


def get_annotations(obj, *, globals=None, locals=None, eval_str=False):
    annotations = getattr(obj, "__annotations__", None)
    if annotations is None:
        return {}
    return dict(annotations)


# ---- signatures -----------------------------------------------------------------------------------

class _empty:
    """Marker for a missing default or annotation."""


class _ParameterKind(int):
    def __new__(cls, value, name, description):
        self = int.__new__(cls, value)
        self._name = name
        self.description = description
        return self

    @property
    def name(self):
        return self._name

    def __repr__(self):
        return "<_ParameterKind.%s: %d>" % (self._name, int(self))

    def __str__(self):
        return self._name


_POSITIONAL_ONLY = _ParameterKind(0, "POSITIONAL_ONLY", "positional-only")
_POSITIONAL_OR_KEYWORD = _ParameterKind(1, "POSITIONAL_OR_KEYWORD", "positional or keyword")
_VAR_POSITIONAL = _ParameterKind(2, "VAR_POSITIONAL", "variadic positional")
_KEYWORD_ONLY = _ParameterKind(3, "KEYWORD_ONLY", "keyword-only")
_VAR_KEYWORD = _ParameterKind(4, "VAR_KEYWORD", "variadic keyword")
_KINDS = {k.name: k for k in (_POSITIONAL_ONLY, _POSITIONAL_OR_KEYWORD, _VAR_POSITIONAL, _KEYWORD_ONLY, _VAR_KEYWORD)}


class Parameter:
    empty = _empty
    POSITIONAL_ONLY = _POSITIONAL_ONLY
    POSITIONAL_OR_KEYWORD = _POSITIONAL_OR_KEYWORD
    VAR_POSITIONAL = _VAR_POSITIONAL
    KEYWORD_ONLY = _KEYWORD_ONLY
    VAR_KEYWORD = _VAR_KEYWORD

    def __init__(self, name, kind, *, default=_empty, annotation=_empty):
        if isinstance(kind, int) and not isinstance(kind, _ParameterKind):
            kind = [_POSITIONAL_ONLY, _POSITIONAL_OR_KEYWORD, _VAR_POSITIONAL, _KEYWORD_ONLY, _VAR_KEYWORD][kind]
        if not isinstance(kind, _ParameterKind):
            raise ValueError("value %r is not a valid Parameter.kind" % (kind,))
        if default is not _empty and kind in (_VAR_POSITIONAL, _VAR_KEYWORD):
            raise ValueError("%s parameters cannot have default values" % (kind.description,))
        if not isinstance(name, str):
            raise TypeError("name must be a str, not a %s" % (type(name).__name__,))
        if not name.isidentifier():
            raise ValueError("%r is not a valid parameter name" % (name,))
        self._name = name
        self._kind = kind
        self._default = default
        self._annotation = annotation

    @property
    def name(self):
        return self._name

    @property
    def kind(self):
        return self._kind

    @property
    def default(self):
        return self._default

    @property
    def annotation(self):
        return self._annotation

    def replace(self, *, name=None, kind=None, default=None, annotation=None):
        return Parameter(self._name if name is None else name, self._kind if kind is None else kind,
                         default=self._default if default is None else default,
                         annotation=self._annotation if annotation is None else annotation)

    def __str__(self):
        text = self._name
        if self._annotation is not _empty:
            text += ": " + _annotation_text(self._annotation)
        if self._default is not _empty:
            text += (" = " if self._annotation is not _empty else "=") + repr(self._default)
        if self._kind == _VAR_POSITIONAL:
            text = "*" + text
        elif self._kind == _VAR_KEYWORD:
            text = "**" + text
        return text

    def __repr__(self):
        return '<Parameter "%s">' % (self,)

    def __eq__(self, other):
        if not isinstance(other, Parameter):
            return NotImplemented
        return (self._name == other._name and self._kind == other._kind and self._default == other._default
                and self._annotation == other._annotation)

    def __hash__(self):
        return hash((self._name, int(self._kind)))


def _annotation_text(annotation):
    if isinstance(annotation, type):
        if annotation.__module__ == "builtins":
            return annotation.__qualname__
        return annotation.__module__ + "." + annotation.__qualname__
    return repr(annotation)


class BoundArguments:
    def __init__(self, signature, arguments):
        self.arguments = arguments
        self._signature = signature

    @property
    def signature(self):
        return self._signature

    @property
    def args(self):
        args = []
        for name, param in self._signature.parameters.items():
            if param.kind in (_VAR_KEYWORD, _KEYWORD_ONLY):
                break
            if name not in self.arguments:
                break
            if param.kind == _VAR_POSITIONAL:
                args.extend(self.arguments[name])
            else:
                args.append(self.arguments[name])
        return tuple(args)

    @property
    def kwargs(self):
        kwargs = {}
        started = False
        for name, param in self._signature.parameters.items():
            if not started:
                if param.kind in (_VAR_KEYWORD, _KEYWORD_ONLY):
                    started = True
                elif name not in self.arguments:
                    started = True
                    continue
            if not started or name not in self.arguments:
                continue
            if param.kind == _VAR_KEYWORD:
                kwargs.update(self.arguments[name])
            else:
                kwargs[name] = self.arguments[name]
        return kwargs

    def apply_defaults(self):
        arguments = self.arguments
        new_arguments = {}
        for name, param in self._signature.parameters.items():
            if name in arguments:
                new_arguments[name] = arguments[name]
            elif param.default is not _empty:
                new_arguments[name] = param.default
            elif param.kind == _VAR_POSITIONAL:
                new_arguments[name] = ()
            elif param.kind == _VAR_KEYWORD:
                new_arguments[name] = {}
        self.arguments = new_arguments

    def __eq__(self, other):
        if not isinstance(other, BoundArguments):
            return NotImplemented
        return self.signature == other.signature and self.arguments == other.arguments

    def __repr__(self):
        return "<BoundArguments (%s)>" % (", ".join("%s=%r" % pair for pair in self.arguments.items()),)


class Signature:
    empty = _empty
    _parameter_cls = Parameter
    _bound_arguments_cls = BoundArguments

    def __init__(self, parameters=None, *, return_annotation=_empty, __validate_parameters__=True):
        ordered = {}
        if parameters is not None:
            top_kind = _POSITIONAL_ONLY
            seen_default = False
            for param in parameters:
                kind = param.kind
                if kind < top_kind:
                    raise ValueError("wrong parameter order: %s parameter before %s parameter" % (
                        top_kind.description, kind.description))
                top_kind = kind
                if kind in (_POSITIONAL_ONLY, _POSITIONAL_OR_KEYWORD):
                    if param.default is _empty:
                        if seen_default:
                            raise ValueError("non-default argument follows default argument")
                    else:
                        seen_default = True
                if param.name in ordered:
                    raise ValueError("duplicate parameter name: %r" % (param.name,))
                ordered[param.name] = param
        self._parameters = ordered
        self._return_annotation = return_annotation

    @property
    def parameters(self):
        return dict(self._parameters)

    @property
    def return_annotation(self):
        return self._return_annotation

    @classmethod
    def from_callable(cls, obj, *, follow_wrapped=True, globals=None, locals=None, eval_str=False):
        return _signature_of(obj, follow_wrapped)

    def replace(self, *, parameters=None, return_annotation=None):
        if parameters is None:
            parameters = self._parameters.values()
        if return_annotation is None:
            return_annotation = self._return_annotation
        return Signature(list(parameters), return_annotation=return_annotation)

    def __eq__(self, other):
        if not isinstance(other, Signature):
            return NotImplemented
        return (self._return_annotation == other._return_annotation
                and list(self._parameters.values()) == list(other._parameters.values()))

    def __hash__(self):
        return hash(tuple(self._parameters.values()))

    def __str__(self):
        parts = []
        render_pos_only = False
        render_kw_only = True
        for param in self._parameters.values():
            kind = param.kind
            if kind == _POSITIONAL_ONLY:
                render_pos_only = True
            elif render_pos_only:
                parts.append("/")
                render_pos_only = False
            if kind == _VAR_POSITIONAL:
                render_kw_only = False
            elif kind == _KEYWORD_ONLY and render_kw_only:
                parts.append("*")
                render_kw_only = False
            parts.append(str(param))
        if render_pos_only:
            parts.append("/")
        text = "(" + ", ".join(parts) + ")"
        if self._return_annotation is not _empty:
            text += " -> " + _annotation_text(self._return_annotation)
        return text

    def __repr__(self):
        return "<Signature %s>" % (self,)

    def _bind(self, args, kwargs, partial):
        arguments = {}
        params = list(self._parameters.values())
        kwargs = dict(kwargs)
        index = 0
        args = list(args)
        for position, value in enumerate(args):
            if index >= len(params) or params[index].kind in (_KEYWORD_ONLY, _VAR_KEYWORD):
                raise TypeError("too many positional arguments")
            param = params[index]
            if param.kind == _VAR_POSITIONAL:
                arguments[param.name] = tuple(args[position:])
                index += 1
                break
            if param.name in kwargs and param.kind != _POSITIONAL_ONLY:
                raise TypeError("multiple values for argument %r" % (param.name,))
            arguments[param.name] = value
            index += 1
        var_keyword = None
        for param in params[index:]:
            if param.kind == _VAR_KEYWORD:
                var_keyword = param
                continue
            if param.kind == _VAR_POSITIONAL:
                continue
            if param.name in kwargs and param.kind != _POSITIONAL_ONLY:
                arguments[param.name] = kwargs.pop(param.name)
            elif not partial and param.default is _empty:
                if param.kind == _KEYWORD_ONLY:
                    raise TypeError("missing a required keyword-only argument: %r" % (param.name,))
                raise TypeError("missing a required argument: %r" % (param.name,))
        if var_keyword is None:
            for param in params:
                if param.kind == _VAR_KEYWORD:
                    var_keyword = param
        if kwargs:
            if var_keyword is None:
                name = next(iter(kwargs))
                for param in params:
                    if param.name == name and param.kind == _POSITIONAL_ONLY:
                        raise TypeError("%r parameter is positional only, but was passed as a keyword" % (name,))
                raise TypeError("got an unexpected keyword argument %r" % (name,))
            arguments[var_keyword.name] = kwargs
        return BoundArguments(self, arguments)

    def bind(self, *args, **kwargs):
        return self._bind(args, kwargs, False)

    def bind_partial(self, *args, **kwargs):
        return self._bind(args, kwargs, True)


def _from_records(records):
    params = []
    for name, kind, has_default, default in records:
        params.append(Parameter(name, _KINDS[kind], default=default if has_default else _empty))
    return Signature(params)


def _drop_first(sig):
    params = list(sig.parameters.values())
    if params and params[0].kind in (_POSITIONAL_ONLY, _POSITIONAL_OR_KEYWORD):
        params = params[1:]
    elif not params or params[0].kind != _VAR_POSITIONAL:
        raise ValueError("invalid method signature")
    return sig.replace(parameters=params)


def _signature_of(obj, follow_wrapped=True):
    if not callable(obj):
        raise TypeError("{!r} is not a callable object".format(obj))
    if follow_wrapped:
        obj = unwrap(obj, stop=lambda f: "__signature__" in getattr(f, "__dict__", {}))
    explicit = getattr(obj, "__signature__", None) if not isinstance(obj, type) else obj.__dict__.get(
        "__signature__")
    if explicit is not None:
        if not isinstance(explicit, Signature):
            raise TypeError("unexpected object {!r} in __signature__ attribute".format(explicit))
        return explicit
    records = _introspect.parameters(obj)
    if records is not None:
        return _from_records(records)
    func = getattr(obj, "func", None)
    args = getattr(obj, "args", None)
    keywords = getattr(obj, "keywords", None)
    if func is not None and isinstance(args, tuple) and isinstance(keywords, dict) and not isinstance(obj, type):
        wrapped = _signature_of(func, follow_wrapped)
        return _partial_signature(wrapped, args, keywords)
    if isinstance(obj, type):
        if obj is object:
            return Signature()
        for name in ("__init__", "__new__"):
            for base in obj.__mro__:
                if base is object:
                    break
                method = base.__dict__.get(name)
                if method is None:
                    continue
                if name == "__new__" and hasattr(method, "__func__"):
                    method = method.__func__
                records = _introspect.parameters(method)
                if records is None:
                    break
                return _drop_first(_from_records(records))
        metaclass_call = type(obj).__dict__.get("__call__") if type(obj) is not type else None
        if metaclass_call is not None:
            records = _introspect.parameters(metaclass_call)
            if records is not None:
                return _drop_first(_drop_first(_from_records(records)))
        return Signature()
    call = None
    for base in type(obj).__mro__:
        if "__call__" in base.__dict__:
            call = base.__dict__["__call__"]
            break
    if call is not None:
        records = _introspect.parameters(call)
        if records is not None:
            return _drop_first(_from_records(records))
    raise ValueError("no signature found for {!r}".format(obj))


def _partial_signature(sig, args, keywords):
    params = list(sig.parameters.values())
    bound = sig.bind_partial(*args, **keywords)
    result = []
    transform_to_kwonly = False
    for param in params:
        name = param.name
        if param.kind == _VAR_POSITIONAL:
            result.append(param)
            continue
        if name in bound.arguments and param.kind in (_POSITIONAL_ONLY, _POSITIONAL_OR_KEYWORD) \
                and name not in keywords:
            continue
        if name in keywords:
            if param.kind == _POSITIONAL_ONLY:
                continue
            transform_to_kwonly = True
            result.append(param.replace(default=keywords[name], kind=_KEYWORD_ONLY))
            continue
        if transform_to_kwonly and param.kind == _POSITIONAL_OR_KEYWORD:
            result.append(param.replace(kind=_KEYWORD_ONLY))
        else:
            result.append(param)
    ordered = [p for p in result if p.kind != _VAR_KEYWORD and p.kind != _KEYWORD_ONLY] + \
              [p for p in result if p.kind == _KEYWORD_ONLY] + [p for p in result if p.kind == _VAR_KEYWORD]
    return Signature(ordered)


def signature(obj, *, follow_wrapped=True, globals=None, locals=None, eval_str=False):
    return _signature_of(obj, follow_wrapped)


class FullArgSpec(tuple):
    _fields = ("args", "varargs", "varkw", "defaults", "kwonlyargs", "kwonlydefaults", "annotations")

    def __new__(cls, args, varargs, varkw, defaults, kwonlyargs, kwonlydefaults, annotations):
        self = tuple.__new__(cls, (args, varargs, varkw, defaults, kwonlyargs, kwonlydefaults, annotations))
        return self

    args = property(lambda self: self[0])
    varargs = property(lambda self: self[1])
    varkw = property(lambda self: self[2])
    defaults = property(lambda self: self[3])
    kwonlyargs = property(lambda self: self[4])
    kwonlydefaults = property(lambda self: self[5])
    annotations = property(lambda self: self[6])

    def __repr__(self):
        return "FullArgSpec(" + ", ".join("%s=%r" % (n, v) for n, v in zip(self._fields, self)) + ")"


def getfullargspec(func):
    try:
        sig = _signature_of(func, False)
    except Exception:
        raise TypeError("unsupported callable")
    args = []
    varargs = varkw = None
    defaults = []
    kwonly = []
    kwdefaults = {}
    for param in sig.parameters.values():
        if param.kind in (_POSITIONAL_ONLY, _POSITIONAL_OR_KEYWORD):
            args.append(param.name)
            if param.default is not _empty:
                defaults.append(param.default)
        elif param.kind == _VAR_POSITIONAL:
            varargs = param.name
        elif param.kind == _KEYWORD_ONLY:
            kwonly.append(param.name)
            if param.default is not _empty:
                kwdefaults[param.name] = param.default
        else:
            varkw = param.name
    return FullArgSpec(args, varargs, varkw, tuple(defaults) or None, kwonly, kwdefaults or None, {})


def getcallargs(func, *positional, **named):
    bound = signature(func).bind(*positional, **named)
    bound.apply_defaults()
    return dict(bound.arguments)
