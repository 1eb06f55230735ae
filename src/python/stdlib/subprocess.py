"""Cooperative subprocess support over the machine's processes (_tarnwick_subprocess).

Children are processes of the machine; commands are looked up as the shell looks them up.
"""

import _tarnwick_subprocess as _native

__all__ = ["PIPE", "STDOUT", "DEVNULL", "CompletedProcess", "run", "call", "check_call", "check_output", "Popen",
           "CalledProcessError", "TimeoutExpired", "SubprocessError"]

PIPE = -1
STDOUT = -2
DEVNULL = -3

CalledProcessError = _native.CalledProcessError
TimeoutExpired = _native.TimeoutExpired
try:
    SubprocessError = CalledProcessError.__bases__[0]
except (AttributeError, IndexError):
    SubprocessError = Exception


def _called_process_error(returncode, cmd, output=None, stderr=None):
    error = CalledProcessError("Command " + repr(cmd) + " returned non-zero exit status " + str(returncode))
    error.returncode = returncode
    error.cmd = cmd
    error.output = output
    error.stdout = output
    error.stderr = stderr
    return error


def _timeout_expired(cmd, timeout, output=None, stderr=None):
    error = TimeoutExpired("Command " + repr(cmd) + " timed out")
    error.cmd = cmd
    error.timeout = timeout
    error.output = output
    error.stdout = output
    error.stderr = stderr
    return error


class CompletedProcess:
    def __init__(self, args, returncode, stdout=None, stderr=None):
        self.args = args
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr

    def __repr__(self):
        parts = ["args=" + repr(self.args), "returncode=" + repr(self.returncode)]
        if self.stdout is not None:
            parts.append("stdout=" + repr(self.stdout))
        if self.stderr is not None:
            parts.append("stderr=" + repr(self.stderr))
        return "CompletedProcess(" + ", ".join(parts) + ")"

    def check_returncode(self):
        if self.returncode:
            raise _called_process_error(self.returncode, self.args, self.stdout, self.stderr)


def _argv(args, shell):
    if shell:
        if not isinstance(args, str):
            raise TypeError("shell=True requires a command string in tarnwick")
        return ["sh", "-c", args]
    if isinstance(args, (str, bytes)):
        args = [args]
    argv = []
    for item in args:
        if isinstance(item, bytes):
            item = item.decode("utf-8")
        elif not isinstance(item, str):
            import os
            item = os.fspath(item)
            if isinstance(item, bytes):
                item = item.decode("utf-8")
        argv.append(item)
    return argv


class _PipeFile:
    """One parent-side end of a child's pipe: stdin (writable), stdout or stderr (readable)."""

    def __init__(self, process, stream):
        self._process = process
        self._stream = stream
        self.closed = False

    def _check_open(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _decode(self, data):
        if self._process.text_mode:
            return data.decode(self._process.encoding or "utf-8", self._process.errors or "strict")
        return data

    def read(self, size=-1):
        self._check_open()
        if self._stream == 0:
            raise ValueError("stream is not readable")
        if size is None:
            size = -1
        return self._decode(_native.read_pipe(self._process.pid, self._stream, size))

    def readline(self, size=-1):
        # Byte by byte up to a newline; the line is decoded as a whole, so that a character of
        # several bytes is never cut.
        self._check_open()
        if self._stream == 0:
            raise ValueError("stream is not readable")
        if size is None:
            size = -1
        line = bytearray()
        while size < 0 or len(line) < size:
            piece = _native.read_pipe(self._process.pid, self._stream, 1)
            if not piece:
                break
            line += piece
            if piece == b"\n":
                break
        return self._decode(bytes(line))

    def readlines(self, hint=-1):
        lines = []
        total = 0
        while True:
            line = self.readline()
            if not line:
                break
            lines.append(line)
            total += len(line)
            if hint is not None and 0 < hint <= total:
                break
        return lines

    def __iter__(self):
        return self

    def __next__(self):
        line = self.readline()
        if not line:
            raise StopIteration
        return line

    def write(self, value):
        self._check_open()
        if self._stream != 0:
            raise ValueError("stream is not writable")
        if self._process.text_mode and isinstance(value, str):
            value = value.encode(self._process.encoding or "utf-8", self._process.errors or "strict")
        written = _native.write_pipe(self._process.pid, value)
        if self._process.text_mode:
            return len(value.decode(self._process.encoding or "utf-8", self._process.errors or "strict"))
        return written

    def flush(self):
        self._check_open()

    def close(self):
        if not self.closed:
            self.closed = True
            _native.close_pipe(self._process.pid, self._stream)

    def fileno(self):
        self._check_open()
        return self._stream

    def readable(self):
        return not self.closed and self._stream != 0

    def writable(self):
        return not self.closed and self._stream == 0

    def seekable(self):
        return False

    def __enter__(self):
        self._check_open()
        return self

    def __exit__(self, *exc):
        self.close()


class Popen:
    def __init__(self, args, bufsize=-1, executable=None, stdin=None, stdout=None, stderr=None, preexec_fn=None,
                 close_fds=True, shell=False, cwd=None, env=None, universal_newlines=None, startupinfo=None,
                 creationflags=0, restore_signals=True, start_new_session=False, pass_fds=(), user=None, group=None,
                 extra_groups=None, encoding=None, errors=None, text=None, umask=-1, pipesize=-1,
                 process_group=None):
        self.args = args
        self.returncode = None
        self._waited = False
        if executable is not None:
            raise ValueError("executable is not supported by tarnwick subprocess")
        if preexec_fn is not None or startupinfo is not None or creationflags:
            raise ValueError("host process setup options are not supported by tarnwick")
        if pass_fds or user is not None or group is not None or extra_groups is not None or umask != -1 \
                or process_group is not None:
            raise ValueError("process identity/session options are not supported by tarnwick")
        argv = _argv(args, shell)
        self.text_mode = bool(text or universal_newlines or encoding or errors)
        self.encoding = encoding
        self.errors = errors
        self.universal_newlines = self.text_mode
        if cwd is not None and not isinstance(cwd, str):
            import os
            cwd = os.fspath(cwd)
        if env is None:
            import os
            env = os._child_environment()
        self.pid = _native.start(argv, cwd, env, stdin, stdout, stderr, bool(start_new_session))
        self.stdin = _PipeFile(self, 0) if stdin == PIPE else None
        self.stdout = _PipeFile(self, 1) if stdout == PIPE else None
        self.stderr = _PipeFile(self, 2) if stderr == PIPE else None

    def __repr__(self):
        return "<Popen: returncode: {} args: {!r}>".format(self.returncode, self.args)

    def _decode(self, data):
        if data is None or not self.text_mode:
            return data
        text = data.decode(self.encoding or "utf-8", self.errors or "strict")
        if self.encoding is None:
            text = text.replace("\r\n", "\n").replace("\r", "\n")
        return text

    def poll(self):
        # Once known, the status is the process's own: the machine may have reused the record.
        if self.returncode is not None:
            return self.returncode
        code = _native.poll(self.pid)
        if code is not None:
            self.returncode = code
        return self.returncode

    def wait(self, timeout=None):
        # A finished wait has forwarded everything: later calls answer from here.
        if self._waited:
            return self.returncode
        result = _native.wait(self.pid, timeout)
        if result.timed_out:
            raise _timeout_expired(self.args, timeout)
        self.returncode = result.returncode
        self._waited = True
        return self.returncode

    def communicate(self, input=None, timeout=None):
        if input is None:
            input = b""
        elif isinstance(input, str):
            input = input.encode(self.encoding or "utf-8", self.errors or "strict")
        if self.stdin is not None and self.stdin.closed:
            input = b""
        result = _native.communicate(self.pid, input, timeout)
        if result.timed_out:
            raise _timeout_expired(self.args, timeout, self._decode(result.stdout), self._decode(result.stderr))
        self.returncode = result.returncode
        self._waited = True
        if self.stdin is not None:
            self.stdin.closed = True
        return (self._decode(result.stdout), self._decode(result.stderr))

    def send_signal(self, sig):
        _native.send_signal(self.pid, int(sig))

    def terminate(self):
        self.send_signal(15)

    def kill(self):
        self.send_signal(9)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for pipe in (self.stdout, self.stderr, self.stdin):
            if pipe is not None:
                pipe.close()
        if self.returncode is None:
            self.wait()


def run(args, stdin=None, input=None, stdout=None, stderr=None, capture_output=False, shell=False, cwd=None,
        env=None, timeout=None, check=False, text=False, encoding=None, errors=None, executable=None,
        universal_newlines=False):
    if executable is not None:
        raise ValueError("executable is not supported by tarnwick subprocess")
    if capture_output:
        if stdout is not None or stderr is not None:
            raise ValueError("stdout and stderr may not be used with capture_output")
        stdout = PIPE
        stderr = PIPE
    if input is not None:
        if stdin is not None:
            raise ValueError("stdin and input arguments may not both be used")
        stdin = PIPE
    elif stdin is not None and stdin != PIPE and stdin != DEVNULL:
        raise ValueError("stdin must be PIPE or None")
    process = Popen(args, stdin=stdin, stdout=stdout, stderr=stderr, shell=shell, cwd=cwd, env=env, text=text,
                    encoding=encoding, errors=errors, universal_newlines=universal_newlines)
    try:
        out, err = process.communicate(input, timeout)
    except TimeoutExpired:
        process.kill()
        process.communicate()
        raise
    completed = CompletedProcess(args, process.returncode, out, err)
    if check:
        completed.check_returncode()
    return completed


def call(*popenargs, timeout=None, **kwargs):
    return run(*popenargs, timeout=timeout, **kwargs).returncode


def check_call(*popenargs, timeout=None, **kwargs):
    return run(*popenargs, timeout=timeout, check=True, **kwargs).returncode


def check_output(args, input=None, stderr=None, shell=False, cwd=None, env=None, timeout=None, text=False,
                 encoding=None, errors=None, universal_newlines=False, stdin=None):
    return run(args, input=input, stdin=stdin, stdout=PIPE, stderr=stderr, shell=shell, cwd=cwd, env=env,
               timeout=timeout, check=True, text=text, encoding=encoding, errors=errors,
               universal_newlines=universal_newlines).stdout


def getstatusoutput(cmd):
    process = run(cmd, shell=True, text=True, stdout=PIPE, stderr=STDOUT)
    output = process.stdout
    if output.endswith("\n"):
        output = output[:-1]
    return process.returncode, output


def getoutput(cmd):
    return getstatusoutput(cmd)[1]
