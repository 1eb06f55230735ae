"""Logging: loggers in a dotted hierarchy, handlers that write formatted records to streams or files."""

import sys

__all__ = [
    "CRITICAL", "ERROR", "WARNING", "WARN", "INFO", "DEBUG", "NOTSET", "Logger", "Formatter", "StreamHandler",
    "FileHandler", "Handler", "NullHandler", "LogRecord", "Filter", "LoggerAdapter", "basicConfig", "getLogger",
    "getLevelName", "debug", "info", "warning", "warn", "error", "critical", "exception", "log", "disable",
    "root", "lastResort", "BASIC_FORMAT", "shutdown", "addLevelName", "captureWarnings", "getLevelNamesMapping",
]

CRITICAL = 50
FATAL = CRITICAL
ERROR = 40
WARNING = 30
WARN = WARNING
INFO = 20
DEBUG = 10
NOTSET = 0

_levelToName = {CRITICAL: "CRITICAL", ERROR: "ERROR", WARNING: "WARNING", INFO: "INFO", DEBUG: "DEBUG",
                NOTSET: "NOTSET"}
_nameToLevel = {"CRITICAL": CRITICAL, "FATAL": FATAL, "ERROR": ERROR, "WARN": WARNING, "WARNING": WARNING,
                "INFO": INFO, "DEBUG": DEBUG, "NOTSET": NOTSET}

BASIC_FORMAT = "%(levelname)s:%(name)s:%(message)s"

raiseExceptions = True
_disable = 0


def getLevelName(level):
    result = _levelToName.get(level)
    if result is not None:
        return result
    result = _nameToLevel.get(level)
    if result is not None:
        return result
    return "Level %s" % level


def getLevelNamesMapping():
    return dict(_nameToLevel)


def addLevelName(level, levelName):
    _levelToName[level] = levelName
    _nameToLevel[levelName] = level


def _checkLevel(level):
    if isinstance(level, int):
        return level
    if isinstance(level, str):
        if level not in _nameToLevel:
            raise ValueError("Unknown level: %r" % level)
        return _nameToLevel[level]
    raise TypeError("Level not an integer or a valid string: %r" % (level,))


def _now():
    try:
        import _time as clock
    except ImportError:
        try:
            import time as clock
        except ImportError:
            return 0.0
    return clock.time()


_start_time = None

try:
    from _tarnwick_warnings import caller as _caller
except ImportError:
    _caller = None


# The file name and module name of recent record paths.
_path_parts = {}


class LogRecord:
    """One logged event."""

    def __init__(self, name, level, pathname, lineno, msg, args, exc_info, func=None, sinfo=None, **kwargs):
        self.name = name
        self.msg = msg
        if args and len(args) == 1 and isinstance(args[0], dict) and args[0]:
            args = args[0]
        self.args = args
        levelname = _levelToName.get(level)
        self.levelname = getLevelName(level) if levelname is None else levelname
        self.levelno = level
        self.pathname = pathname
        parts = _path_parts.get(pathname)
        if parts is None:
            base = pathname.rsplit("/", 1)[-1]
            # The module is the file name without its extension (leading dots are no extension).
            dot = base.rfind(".")
            parts = (base, base[:dot] if dot > 0 and base[:dot].lstrip(".") else base)
            if len(_path_parts) >= 256:
                _path_parts.clear()
            _path_parts[pathname] = parts
        self.filename, self.module = parts
        self.exc_info = exc_info
        self.exc_text = None
        self.stack_info = sinfo
        self.lineno = lineno
        self.funcName = func
        self._created = None
        self.thread = None
        self.threadName = "MainThread"
        self.processName = "MainProcess"
        self.process = None
        self.taskName = None

    # The clock is read when a format first asks for the time.
    @property
    def created(self):
        global _start_time
        if self._created is None:
            self._created = _now()
            if _start_time is None:
                _start_time = self._created
        return self._created

    @created.setter
    def created(self, value):
        self._created = value

    @property
    def msecs(self):
        ct = self.created
        return int((ct - int(ct)) * 1000) + 0.0

    @property
    def relativeCreated(self):
        return (self.created - _start_time) * 1000 if _start_time is not None else 0.0

    def __repr__(self):
        return '<LogRecord: %s, %s, %s, %s, "%s">' % (self.name, self.levelno, self.pathname, self.lineno, self.msg)

    def getMessage(self):
        msg = str(self.msg)
        if self.args:
            msg = msg % self.args
        return msg


def makeLogRecord(dict):
    rv = LogRecord(None, None, "", 0, "", (), None, None)
    rv.__dict__.update(dict)
    return rv


def _format_time(created, datefmt):
    import datetime as _dt
    t = _dt.datetime.fromtimestamp(created, _dt.timezone.utc).replace(tzinfo=None)
    if datefmt:
        return t.strftime(datefmt)
    return t.strftime("%Y-%m-%d %H:%M:%S")


class PercentStyle:
    default_format = "%(message)s"
    asctime_search = "%(asctime)"

    def __init__(self, fmt, *, defaults=None):
        self._fmt = fmt or self.default_format
        self._defaults = defaults

    def usesTime(self):
        return self._fmt.find(self.asctime_search) >= 0

    def format(self, record):
        try:
            if not self._defaults:
                if self._fmt == "%(message)s":
                    # The default format is the message itself once it is a str.
                    try:
                        message = record.message
                    except AttributeError:
                        message = None
                    if type(message) is str:
                        return message
                return self._fmt % _RecordFields(record)
            values = dict(self._defaults)
            values.update(record.__dict__)
            return self._fmt % values
        except KeyError as e:
            raise ValueError("Formatting field not found in record: %s" % e)


class _RecordFields:
    """The fields of a record as a mapping, read from the record when a format asks for them."""

    __slots__ = ("_record",)

    def __init__(self, record):
        self._record = record

    def __getitem__(self, key):
        try:
            return getattr(self._record, key)
        except AttributeError:
            raise KeyError(key) from None

    def __repr__(self):
        return repr(self._record.__dict__)


class StrFormatStyle(PercentStyle):
    default_format = "{message}"
    asctime_search = "{asctime"

    def format(self, record):
        values = dict(self._defaults) if self._defaults else {}
        values.update(record.__dict__)
        return self._fmt.format(**values)


class StringTemplateStyle(PercentStyle):
    default_format = "${message}"
    asctime_search = "${asctime}"

    def usesTime(self):
        return "$asctime" in self._fmt or "${asctime}" in self._fmt

    def format(self, record):
        from string import Template
        values = dict(self._defaults) if self._defaults else {}
        values.update(record.__dict__)
        return Template(self._fmt).substitute(**values)


_STYLES = {"%": PercentStyle, "{": StrFormatStyle, "$": StringTemplateStyle}


class Formatter:
    """Turns a record into text."""

    default_time_format = "%Y-%m-%d %H:%M:%S"
    default_msec_format = "%s,%03d"

    def __init__(self, fmt=None, datefmt=None, style="%", validate=True, *, defaults=None):
        if style not in _STYLES:
            raise ValueError("Style must be one of: %s" % ",".join(_STYLES.keys()))
        self._style = _STYLES[style](fmt, defaults=defaults)
        self._fmt = self._style._fmt
        self.datefmt = datefmt

    def formatTime(self, record, datefmt=None):
        if datefmt:
            return _format_time(record.created, datefmt)
        s = _format_time(record.created, None)
        if self.default_msec_format:
            s = self.default_msec_format % (s, record.msecs)
        return s

    def formatException(self, ei):
        etype, value, tb = ei
        lines = ["Traceback (most recent call last):"]
        try:
            while tb is not None:
                code = tb.tb_frame.f_code
                lines.append('  File "%s", line %d, in %s' % (code.co_filename, tb.tb_lineno, code.co_name))
                tb = tb.tb_next
        except AttributeError:
            pass
        text = str(value)
        name = getattr(etype, "__qualname__", None) or etype.__name__
        module = getattr(etype, "__module__", "builtins")
        if module not in ("builtins", "__main__", None):
            name = module + "." + name
        lines.append("%s: %s" % (name, text) if text else name)
        return "\n".join(lines)

    def usesTime(self):
        return self._style.usesTime()

    def formatMessage(self, record):
        return self._style.format(record)

    def formatStack(self, stack_info):
        return stack_info

    def format(self, record):
        record.message = record.getMessage()
        if self.usesTime():
            record.asctime = self.formatTime(record, self.datefmt)
        s = self.formatMessage(record)
        if record.exc_info:
            if not record.exc_text:
                record.exc_text = self.formatException(record.exc_info)
        if record.exc_text:
            if s[-1:] != "\n":
                s = s + "\n"
            s = s + record.exc_text
        if record.stack_info:
            if s[-1:] != "\n":
                s = s + "\n"
            s = s + self.formatStack(record.stack_info)
        return s


_defaultFormatter = Formatter()


class Filter:
    def __init__(self, name=""):
        self.name = name
        self.nlen = len(name)

    def filter(self, record):
        if self.nlen == 0 or self.name == record.name:
            return True
        if record.name.find(self.name, 0, self.nlen) != 0:
            return False
        return record.name[self.nlen] == "."


class Filterer:
    def __init__(self):
        self.filters = []

    def addFilter(self, filter):
        if filter not in self.filters:
            self.filters.append(filter)

    def removeFilter(self, filter):
        if filter in self.filters:
            self.filters.remove(filter)

    def filter(self, record):
        for f in self.filters:
            result = f.filter(record) if hasattr(f, "filter") else f(record)
            if not result:
                return False
            if isinstance(result, LogRecord):
                record = result
        return record


class Handler(Filterer):
    """Where records go."""

    def __init__(self, level=NOTSET):
        Filterer.__init__(self)
        self._name = None
        self.level = _checkLevel(level)
        self.formatter = None

    def get_name(self):
        return self._name

    def set_name(self, name):
        self._name = name

    name = property(get_name, set_name)

    def setLevel(self, level):
        self.level = _checkLevel(level)

    def format(self, record):
        fmt = self.formatter or _defaultFormatter
        return fmt.format(record)

    def emit(self, record):
        raise NotImplementedError("emit must be implemented by Handler subclasses")

    def handle(self, record):
        rv = self.filter(record)
        if isinstance(rv, LogRecord):
            record = rv
        if rv:
            self.emit(record)
        return rv

    def setFormatter(self, fmt):
        self.formatter = fmt

    def flush(self):
        pass

    def close(self):
        pass

    def handleError(self, record):
        if raiseExceptions:
            sys.stderr.write("--- Logging error ---\n")

    def __repr__(self):
        return "<%s (%s)>" % (self.__class__.__name__, getLevelName(self.level))


class StreamHandler(Handler):
    terminator = "\n"

    def __init__(self, stream=None):
        Handler.__init__(self)
        if stream is None:
            stream = sys.stderr
        self.stream = stream

    def flush(self):
        if self.stream and hasattr(self.stream, "flush"):
            self.stream.flush()

    def emit(self, record):
        msg = self.format(record)
        self.stream.write(msg + self.terminator)
        self.flush()

    def setStream(self, stream):
        if stream is self.stream:
            return None
        result = self.stream
        self.flush()
        self.stream = stream
        return result

    def __repr__(self):
        name = getattr(self.stream, "name", "")
        if name:
            name = str(name) + " "
        return "<%s %s(%s)>" % (self.__class__.__name__, name, getLevelName(self.level))


class FileHandler(StreamHandler):
    def __init__(self, filename, mode="a", encoding=None, delay=False, errors=None):
        self.baseFilename = filename
        self.mode = mode
        self.encoding = encoding
        self.errors = errors
        self.delay = delay
        Handler.__init__(self)
        self.stream = None if delay else self._open()

    def _open(self):
        return open(self.baseFilename, self.mode, encoding=self.encoding, errors=self.errors)

    def close(self):
        if self.stream is not None:
            self.flush()
            if hasattr(self.stream, "close"):
                self.stream.close()
            self.stream = None

    def emit(self, record):
        if self.stream is None:
            self.stream = self._open()
        StreamHandler.emit(self, record)


class NullHandler(Handler):
    def handle(self, record):
        pass

    def emit(self, record):
        pass


class _StderrHandler(StreamHandler):
    def __init__(self, level=NOTSET):
        Handler.__init__(self, level)

    @property
    def stream(self):
        return sys.stderr


lastResort = _StderrHandler(WARNING)


class Logger(Filterer):
    """A named channel of records."""

    def __init__(self, name, level=NOTSET):
        Filterer.__init__(self)
        self.name = name
        self.level = _checkLevel(level)
        self.parent = None
        self.propagate = True
        self.handlers = []
        self.disabled = False
        self._cache = {}

    def setLevel(self, level):
        self.level = _checkLevel(level)
        _clear_caches()

    def getEffectiveLevel(self):
        logger = self
        while logger:
            if logger.level:
                return logger.level
            logger = logger.parent
        return NOTSET

    def isEnabledFor(self, level):
        if self.disabled:
            return False
        # Answers are kept per level until a level is set or logging is disabled anew.
        try:
            return self._cache[level]
        except KeyError:
            if _disable >= level:
                enabled = self._cache[level] = False
            else:
                enabled = self._cache[level] = level >= self.getEffectiveLevel()
            return enabled

    def debug(self, msg, *args, **kwargs):
        if self.isEnabledFor(DEBUG):
            self._log(DEBUG, msg, args, **kwargs)

    def info(self, msg, *args, **kwargs):
        if self.isEnabledFor(INFO):
            self._log(INFO, msg, args, **kwargs)

    def warning(self, msg, *args, **kwargs):
        if self.isEnabledFor(WARNING):
            self._log(WARNING, msg, args, **kwargs)

    warn = warning

    def error(self, msg, *args, **kwargs):
        if self.isEnabledFor(ERROR):
            self._log(ERROR, msg, args, **kwargs)

    def exception(self, msg, *args, exc_info=True, **kwargs):
        if self.isEnabledFor(ERROR):
            self._log(ERROR, msg, args, exc_info=exc_info, **kwargs)

    def critical(self, msg, *args, **kwargs):
        if self.isEnabledFor(CRITICAL):
            self._log(CRITICAL, msg, args, **kwargs)

    fatal = critical

    def log(self, level, msg, *args, **kwargs):
        if not isinstance(level, int):
            raise TypeError("level must be an integer")
        if self.isEnabledFor(level):
            self._log(level, msg, args, **kwargs)

    # Every public logging call reaches findCaller through _log and one method or function of
    # its own (Logger.info, logging.info, LoggerAdapter.info adding a level of its own), so the
    # caller's frame is stacklevel + 2 above this one.
    def findCaller(self, stack_info=False, stacklevel=1):
        try:
            where = _caller(stacklevel + 2)
        except Exception:
            where = None
        if where is None:
            return "(unknown file)", 0, "(unknown function)", None
        return where[0], where[1], "<module>", None

    def makeRecord(self, name, level, fn, lno, msg, args, exc_info, func=None, extra=None, sinfo=None):
        rv = LogRecord(name, level, fn, lno, msg, args, exc_info, func, sinfo)
        if extra is not None:
            for key in extra:
                if key in ("message", "asctime") or key in rv.__dict__:
                    raise KeyError("Attempt to overwrite %r in LogRecord" % key)
                rv.__dict__[key] = extra[key]
        return rv

    def _log(self, level, msg, args, exc_info=None, extra=None, stack_info=False, stacklevel=1):
        fn, lno, func, sinfo = self.findCaller(stack_info, stacklevel)
        if exc_info:
            if isinstance(exc_info, BaseException):
                exc_info = (type(exc_info), exc_info, exc_info.__traceback__)
            elif not isinstance(exc_info, tuple):
                exc_info = sys.exc_info()
        record = self.makeRecord(self.name, level, fn, lno, msg, args, exc_info, func, extra, sinfo)
        self.handle(record)

    def handle(self, record):
        if self.disabled:
            return
        rv = self.filter(record)
        if not rv:
            return
        if isinstance(rv, LogRecord):
            record = rv
        self.callHandlers(record)

    def addHandler(self, hdlr):
        if hdlr not in self.handlers:
            self.handlers.append(hdlr)

    def removeHandler(self, hdlr):
        if hdlr in self.handlers:
            self.handlers.remove(hdlr)

    def hasHandlers(self):
        c = self
        while c:
            if c.handlers:
                return True
            if not c.propagate:
                break
            c = c.parent
        return False

    def callHandlers(self, record):
        c = self
        found = 0
        while c:
            for hdlr in c.handlers:
                found += 1
                if record.levelno >= hdlr.level:
                    hdlr.handle(record)
            if not c.propagate:
                c = None
            else:
                c = c.parent
        if found == 0 and lastResort and record.levelno >= lastResort.level:
            lastResort.handle(record)

    def getChild(self, suffix):
        if self.root is not self:
            suffix = ".".join((self.name, suffix))
        return getLogger(suffix)

    def __repr__(self):
        return "<%s %s (%s)>" % (self.__class__.__name__, self.name, getLevelName(self.getEffectiveLevel()))


class RootLogger(Logger):
    def __init__(self, level):
        Logger.__init__(self, "root", level)


root = RootLogger(WARNING)
Logger.root = root
_loggers = {}
_loggerClass = Logger


def setLoggerClass(klass):
    global _loggerClass
    _loggerClass = klass


def getLoggerClass():
    return _loggerClass


def getLogger(name=None):
    if not name or (isinstance(name, str) and name == root.name):
        return root
    if not isinstance(name, str):
        raise TypeError("A logger name must be a string")
    logger = _loggers.get(name)
    if logger is None:
        logger = _loggerClass(name)
        _loggers[name] = logger
        _fix_parents(logger)
    return logger


def _fix_parents(logger):
    name = logger.name
    parent = None
    i = name.rfind(".")
    while i > 0 and parent is None:
        parent = _loggers.get(name[:i])
        i = name.rfind(".", 0, i)
    logger.parent = parent or root
    # Loggers made earlier below this one now have it as their parent.
    prefix = name + "."
    for other in _loggers.values():
        if other.name.startswith(prefix) and other.parent is not None:
            if other.parent is root or len(other.parent.name) < len(name):
                other.parent = logger


class LoggerAdapter:
    def __init__(self, logger, extra=None, merge_extra=False):
        self.logger = logger
        self.extra = extra
        self.merge_extra = merge_extra

    def process(self, msg, kwargs):
        if self.merge_extra and "extra" in kwargs:
            kwargs["extra"] = {**self.extra, **kwargs["extra"]}
        else:
            kwargs["extra"] = self.extra
        return msg, kwargs

    def _adapted(self, level, msg, args, kwargs):
        if self.logger.isEnabledFor(level):
            msg, kwargs = self.process(msg, kwargs)
            kwargs["stacklevel"] = kwargs.get("stacklevel", 1) + 1   # this method's frame
            self.logger._log(level, msg, args, **kwargs)

    def log(self, level, msg, *args, **kwargs):
        if not isinstance(level, int):
            raise TypeError("level must be an integer")
        self._adapted(level, msg, args, kwargs)

    def debug(self, msg, *args, **kwargs):
        self._adapted(DEBUG, msg, args, kwargs)

    def info(self, msg, *args, **kwargs):
        self._adapted(INFO, msg, args, kwargs)

    def warning(self, msg, *args, **kwargs):
        self._adapted(WARNING, msg, args, kwargs)

    def error(self, msg, *args, **kwargs):
        self._adapted(ERROR, msg, args, kwargs)

    def critical(self, msg, *args, **kwargs):
        self._adapted(CRITICAL, msg, args, kwargs)

    def isEnabledFor(self, level):
        return self.logger.isEnabledFor(level)


def basicConfig(**kwargs):
    force = kwargs.pop("force", False)
    if force:
        for h in root.handlers[:]:
            root.removeHandler(h)
            h.close()
    if root.handlers:
        return
    handlers = kwargs.pop("handlers", None)
    stream = kwargs.pop("stream", None)
    filename = kwargs.pop("filename", None)
    mode = kwargs.pop("filemode", "a")
    encoding = kwargs.pop("encoding", None)
    errors = kwargs.pop("errors", "backslashreplace")
    if handlers is None:
        if stream is not None and filename is not None:
            raise ValueError("'stream' and 'filename' should not be specified together")
        if filename is not None:
            handlers = [FileHandler(filename, mode, encoding=encoding, errors=errors)]
        else:
            handlers = [StreamHandler(stream)]
    elif stream is not None or filename is not None:
        raise ValueError("'stream' or 'filename' should not be specified together with 'handlers'")
    dfs = kwargs.pop("datefmt", None)
    style = kwargs.pop("style", "%")
    if style not in _STYLES:
        raise ValueError("Style must be one of: %s" % ",".join(_STYLES.keys()))
    fs = kwargs.pop("format", _STYLES[style].default_format if style != "%" else BASIC_FORMAT)
    fmt = Formatter(fs, dfs, style)
    for h in handlers:
        if h.formatter is None:
            h.setFormatter(fmt)
        root.addHandler(h)
    level = kwargs.pop("level", None)
    if level is not None:
        root.setLevel(level)
    if kwargs:
        raise ValueError("Unrecognised argument(s): %s" % ", ".join(kwargs.keys()))


def _ensure_root():
    if len(root.handlers) == 0:
        basicConfig()


def critical(msg, *args, **kwargs):
    _ensure_root()
    if root.isEnabledFor(CRITICAL):
        root._log(CRITICAL, msg, args, **kwargs)


fatal = critical


def error(msg, *args, **kwargs):
    _ensure_root()
    if root.isEnabledFor(ERROR):
        root._log(ERROR, msg, args, **kwargs)


def exception(msg, *args, exc_info=True, **kwargs):
    _ensure_root()
    if root.isEnabledFor(ERROR):
        root._log(ERROR, msg, args, exc_info=exc_info, **kwargs)


def warning(msg, *args, **kwargs):
    _ensure_root()
    if root.isEnabledFor(WARNING):
        root._log(WARNING, msg, args, **kwargs)


warn = warning


def info(msg, *args, **kwargs):
    _ensure_root()
    if root.isEnabledFor(INFO):
        root._log(INFO, msg, args, **kwargs)


def debug(msg, *args, **kwargs):
    _ensure_root()
    if root.isEnabledFor(DEBUG):
        root._log(DEBUG, msg, args, **kwargs)


def log(level, msg, *args, **kwargs):
    _ensure_root()
    if not isinstance(level, int):
        raise TypeError("level must be an integer")
    if root.isEnabledFor(level):
        root._log(level, msg, args, **kwargs)


def disable(level=CRITICAL):
    global _disable
    _disable = level
    _clear_caches()


def _clear_caches():
    root._cache.clear()
    for logger in _loggers.values():
        cache = getattr(logger, "_cache", None)
        if cache is not None:
            cache.clear()


def shutdown(handlerList=None):
    for h in list(root.handlers):
        h.flush()
        h.close()


def captureWarnings(capture):
    pass
