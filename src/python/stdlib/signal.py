"""Signal numbers accepted by os.kill, matching the machine's signal set.

Handlers cannot be installed: a signal sent to a Python program ends it as the machine decides.
"""

__all__ = ["SIGHUP", "SIGINT", "SIGKILL", "SIGUSR1", "SIGUSR2", "SIGPIPE", "SIGTERM", "SIGCHLD", "SIGCONT",
           "SIGSTOP", "SIGXFSZ", "SIG_DFL", "SIG_IGN", "NSIG", "Signals", "Handlers", "signal", "getsignal",
           "strsignal", "valid_signals", "default_int_handler"]

SIGHUP = 1
SIGINT = 2
SIGKILL = 9
SIGUSR1 = 10
SIGUSR2 = 12
SIGPIPE = 13
SIGTERM = 15
SIGCHLD = 17
SIGCONT = 18
SIGSTOP = 19
SIGXFSZ = 25
NSIG = 65

SIG_DFL = 0
SIG_IGN = 1

_NAMES = {1: "SIGHUP", 2: "SIGINT", 9: "SIGKILL", 10: "SIGUSR1", 12: "SIGUSR2", 13: "SIGPIPE", 15: "SIGTERM",
          17: "SIGCHLD", 18: "SIGCONT", 19: "SIGSTOP", 25: "SIGXFSZ"}
_DESCRIPTIONS = {1: "Hangup", 2: "Interrupt", 9: "Killed", 10: "User defined signal 1",
                 12: "User defined signal 2", 13: "Broken pipe", 15: "Terminated", 17: "Child exited",
                 18: "Continued", 19: "Stopped (signal)", 25: "File size limit exceeded"}


class Signals(int):
    def __new__(cls, value):
        value = int(value)
        if value not in _NAMES:
            raise ValueError("%r is not a valid Signals" % (value,))
        return int.__new__(cls, value)

    @property
    def name(self):
        return _NAMES[int(self)]

    @property
    def value(self):
        return int(self)

    def __repr__(self):
        return "<Signals.%s: %d>" % (self.name, int(self))

    def __str__(self):
        return "Signals." + self.name


class Handlers(int):
    pass


def default_int_handler(signalnum, frame):
    raise KeyboardInterrupt


_handlers = {}


def _check(signalnum):
    signalnum = int(signalnum)
    if signalnum < 1 or signalnum >= NSIG:
        raise ValueError("signal number out of range")
    return signalnum


def getsignal(signalnum):
    signalnum = _check(signalnum)
    if signalnum == SIGINT:
        return _handlers.get(signalnum, default_int_handler)
    return _handlers.get(signalnum, SIG_DFL)


def signal(signalnum, handler):
    signalnum = _check(signalnum)
    if signalnum in (SIGKILL, SIGSTOP):
        raise OSError(22, "Invalid argument")
    if handler not in (SIG_DFL, SIG_IGN) and not callable(handler):
        raise TypeError("signal handler must be signal.SIG_IGN, signal.SIG_DFL, or a callable object")
    previous = getsignal(signalnum)
    _handlers[signalnum] = handler
    return previous


def strsignal(signalnum):
    signalnum = _check(signalnum)
    return _DESCRIPTIONS.get(signalnum)


def valid_signals():
    return set(Signals(n) for n in _NAMES)


def alarm(seconds):
    return 0


def pause():
    raise OSError(4, "Interrupted system call")
