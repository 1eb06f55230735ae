"""Deterministic cooperative subset of asyncio (event loop, tasks, futures, queues, locks,
subprocess support) over the _asyncio native module.

One loop runs at a time on the program's single thread. Callbacks run first in, first out; time
is the machine's virtual monotonic clock, so a program behaves the same on every run. When nothing
is ready the loop blocks the whole program on its timers and on the pipes and children its tasks
wait for, and the machine runs other processes meanwhile.
"""

import _asyncio as _native
import heapq as _heapq
from collections import deque as _deque

__all__ = ["ALL_COMPLETED", "FIRST_COMPLETED", "FIRST_EXCEPTION", "TimeoutError", "CancelledError", "QueueEmpty",
           "QueueFull", "QueueShutDown", "InvalidStateError", "Handle", "TimerHandle", "AbstractEventLoop", "Future",
           "Task", "run", "get_running_loop", "get_event_loop", "new_event_loop", "set_event_loop",
           "current_task", "all_tasks", "create_task", "ensure_future", "iscoroutine", "iscoroutinefunction",
           "isfuture", "sleep", "gather", "wait_for", "wait", "as_completed", "shield", "timeout", "timeout_at",
           "Timeout", "Event", "Queue", "PriorityQueue", "LifoQueue", "Lock", "Semaphore", "BoundedSemaphore",
           "Condition", "TaskGroup", "create_subprocess_exec", "create_subprocess_shell", "StreamReader",
           "StreamWriter", "Runner", "to_thread", "subprocess"]

ALL_COMPLETED = "ALL_COMPLETED"
FIRST_COMPLETED = "FIRST_COMPLETED"
FIRST_EXCEPTION = "FIRST_EXCEPTION"

TimeoutError = TimeoutError


class CancelledError(BaseException):
    pass


class InvalidStateError(Exception):
    pass


class QueueEmpty(Exception):
    pass


class QueueFull(Exception):
    pass


class QueueShutDown(Exception):
    pass


_PENDING = "PENDING"
_CANCELLED = "CANCELLED"
_FINISHED = "FINISHED"

_running_loop = None


# ---- callbacks ------------------------------------------------------------------------------------

class Handle:
    def __init__(self, callback, args, loop):
        self._callback = callback
        self._args = args
        self._loop = loop
        self._cancelled = False

    def cancel(self):
        self._cancelled = True

    def cancelled(self):
        return self._cancelled

    def get_context(self):
        return None

    def _run(self):
        try:
            self._callback(*self._args)
        except (SystemExit, KeyboardInterrupt):
            raise
        except BaseException as error:
            self._loop._report(error)

    def __repr__(self):
        return "<Handle %s>" % (getattr(self._callback, "__qualname__", repr(self._callback)),)


class TimerHandle(Handle):
    def __init__(self, when_ns, sequence, callback, args, loop):
        Handle.__init__(self, callback, args, loop)
        self._when_ns = when_ns
        self._sequence = sequence

    def when(self):
        return self._when_ns / 1e9

    def __lt__(self, other):
        return (self._when_ns, self._sequence) < (other._when_ns, other._sequence)

    def __repr__(self):
        return "<TimerHandle when=%r %s>" % (self.when(), getattr(self._callback, "__qualname__", ""))


# ---- the loop -------------------------------------------------------------------------------------

class AbstractEventLoop:
    pass


class _Loop(AbstractEventLoop):
    def __init__(self):
        self._ready = []
        self._timers = []
        self._timer_sequence = 0
        self._resource_waiters = []
        self._running = False
        self._closed = False
        self._stopping = False
        self._task_count = 0
        # The tasks not yet done, by identity, in the order they were made.
        self._tasks = {}
        self._current_task = None
        self._exception_handler = None
        self._errors = []

    def __repr__(self):
        return "<_Loop running=%s closed=%s>" % (self._running, self._closed)

    def _check_closed(self):
        if self._closed:
            raise RuntimeError("Event loop is closed")

    def time(self):
        return _native._monotonic_ns() / 1e9

    def call_soon(self, callback, *args, context=None):
        if self._closed:
            raise RuntimeError("Event loop is closed")
        handle = Handle(callback, args, self)
        self._ready.append(handle)
        return handle

    call_soon_threadsafe = call_soon

    def call_at(self, when, callback, *args, context=None):
        self._check_closed()
        return self._timer_at(int(when * 1e9), callback, args)

    def call_later(self, delay, callback, *args, context=None):
        self._check_closed()
        return self._timer_at(_native._monotonic_ns() + max(int(delay * 1e9), 0), callback, args)

    def _timer_at(self, when_ns, callback, args):
        self._timer_sequence += 1
        handle = TimerHandle(when_ns, self._timer_sequence, callback, args, self)
        _heapq.heappush(self._timers, handle)
        return handle

    def create_future(self):
        return Future(loop=self)

    def run_in_executor(self, executor, func, *args):
        # One thread: the function runs now, and the future holds its outcome.
        future = self.create_future()
        try:
            future.set_result(func(*args))
        except (SystemExit, KeyboardInterrupt):
            raise
        except BaseException as error:
            future.set_exception(error)
        return future

    def create_task(self, coro, *, name=None, context=None):
        if self._closed:
            raise RuntimeError("Event loop is closed")
        return Task(coro, loop=self, name=name)

    def is_running(self):
        return self._running

    def is_closed(self):
        return self._closed

    def stop(self):
        self._stopping = True

    def close(self):
        if self._running:
            raise RuntimeError("Cannot close a running event loop")
        self._closed = True
        self._ready.clear()
        self._timers = []
        self._resource_waiters = []

    def get_debug(self):
        return False

    def set_debug(self, enabled):
        pass

    def set_exception_handler(self, handler):
        self._exception_handler = handler

    def get_exception_handler(self):
        return self._exception_handler

    def default_exception_handler(self, context):
        pass

    def call_exception_handler(self, context):
        if self._exception_handler is not None:
            self._exception_handler(self, context)

    def _report(self, error):
        if self._exception_handler is not None:
            self._exception_handler(self, {"message": "Exception in callback", "exception": error})

    async def shutdown_asyncgens(self):
        pass

    async def shutdown_default_executor(self, timeout=None):
        pass

    def _move_due_timers(self):
        now = _native._monotonic_ns()
        while self._timers:
            first = self._timers[0]
            if first._cancelled:
                _heapq.heappop(self._timers)
                continue
            if first._when_ns > now:
                break
            _heapq.heappop(self._timers)
            self._ready.append(first)

    def _resource_wait(self, token):
        future = self.create_future()
        self._resource_waiters.append((future, token))
        return future

    def _block(self):
        """Nothing is ready: wait for the earliest timer or a resource some task waits on."""
        waiters = [(f, t) for f, t in self._resource_waiters if not f.done()]
        self._resource_waiters = []
        tokens = [t for _, t in waiters]
        while self._timers and self._timers[0]._cancelled:
            _heapq.heappop(self._timers)
        if self._timers:
            tokens.append(("timer", self._timers[0]._when_ns))
        if not tokens:
            raise RuntimeError("asyncio deadlock: no runnable tasks")
        _native._wait_resources(tokens)
        for future, _ in waiters:
            if not future.done():
                future.set_result(None)

    def _run_once(self):
        if not self._ready:
            self._move_due_timers()
            if not self._ready and not self._stopping:
                self._block()
        self._move_due_timers()
        # The handles ready now run; those they make ready wait for the next pass.
        ready = self._ready
        self._ready = []
        done = 0
        try:
            for handle in ready:
                done += 1
                # The loop's own callbacks are queued as (callback, arguments); handles can be cancelled.
                if type(handle) is tuple:
                    callback, args = handle
                elif handle._cancelled:
                    continue
                else:
                    callback = handle._callback
                    args = handle._args
                try:
                    callback(*args)
                except (SystemExit, KeyboardInterrupt):
                    raise
                except BaseException as error:
                    self._report(error)
        except BaseException:
            ready[:done] = []
            ready.extend(self._ready)
            self._ready = ready
            raise

    def run_forever(self):
        global _running_loop
        self._check_closed()
        if self._running:
            raise RuntimeError("This event loop is already running")
        if _running_loop is not None:
            raise RuntimeError("Cannot run the event loop while another loop is running")
        self._running = True
        _running_loop = self
        try:
            while True:
                self._run_once()
                if self._stopping:
                    break
        finally:
            self._stopping = False
            self._running = False
            _running_loop = None

    def run_until_complete(self, future):
        self._check_closed()
        if self._running:
            raise RuntimeError("This event loop is already running")
        future = ensure_future(future, loop=self)

        def done(_):
            self.stop()

        future.add_done_callback(done)
        try:
            self.run_forever()
        finally:
            future.remove_done_callback(done)
        if not future.done():
            raise RuntimeError("Event loop stopped before Future completed.")
        return future.result()

    async def subprocess_exec(self, *args, **kwargs):
        raise NotImplementedError

    def _all_tasks(self):
        return [t for t in self._tasks.values() if not t.done()]


# ---- futures and tasks ----------------------------------------------------------------------------

def _get_loop_for(loop):
    if loop is not None:
        return loop
    return get_event_loop()


class Future:
    _asyncio_future_blocking = False

    def __init__(self, *, loop=None):
        self._loop = _get_loop_for(loop)
        self._state = _PENDING
        self._result = None
        self._exception = None
        self._callbacks = []
        self._cancel_message = None

    def __repr__(self):
        state = self._state.lower()
        if self._state == _FINISHED:
            if self._exception is not None:
                return "<Future finished exception=%r>" % (self._exception,)
            return "<Future finished result=%r>" % (self._result,)
        return "<Future %s>" % (state,)

    def get_loop(self):
        return self._loop

    def _schedule_callbacks(self):
        callbacks = self._callbacks
        if not callbacks:
            return
        self._callbacks = []
        loop = self._loop
        if loop._closed:
            raise RuntimeError("Event loop is closed")
        ready = loop._ready
        for callback in callbacks:
            ready.append((callback, (self,)))

    def cancel(self, msg=None):
        if self._state != _PENDING:
            return False
        self._state = _CANCELLED
        self._cancel_message = msg
        self._schedule_callbacks()
        return True

    def cancelled(self):
        return self._state == _CANCELLED

    def done(self):
        return self._state != _PENDING

    def _make_cancelled_error(self):
        if self._cancel_message is None:
            return CancelledError()
        return CancelledError(self._cancel_message)

    def result(self):
        if self._state == _CANCELLED:
            raise self._make_cancelled_error()
        if self._state != _FINISHED:
            raise InvalidStateError("Result is not ready")
        if self._exception is not None:
            raise self._exception
        return self._result

    def exception(self):
        if self._state == _CANCELLED:
            raise self._make_cancelled_error()
        if self._state != _FINISHED:
            raise InvalidStateError("Exception is not set")
        return self._exception

    def add_done_callback(self, fn, *, context=None):
        if self._state != _PENDING:
            self._loop.call_soon(fn, self)
        else:
            self._callbacks.append(fn)

    def remove_done_callback(self, fn):
        kept = [cb for cb in self._callbacks if cb != fn]
        removed = len(self._callbacks) - len(kept)
        self._callbacks = kept
        return removed

    def set_result(self, result):
        if self._state != _PENDING:
            raise InvalidStateError("invalid state")
        self._result = result
        self._state = _FINISHED
        self._schedule_callbacks()

    def set_exception(self, exception):
        if self._state != _PENDING:
            raise InvalidStateError("invalid state")
        if isinstance(exception, type):
            exception = exception()
        if not isinstance(exception, BaseException):
            raise TypeError("invalid exception object")
        if isinstance(exception, StopIteration):
            raise TypeError("StopIteration interacts badly with generators and cannot be raised into a Future")
        self._exception = exception
        self._state = _FINISHED
        self._schedule_callbacks()

    def __await__(self):
        if self._state == _PENDING:
            self._asyncio_future_blocking = True
            yield self
        if self._state == _PENDING:
            raise RuntimeError("await wasn't used with future")
        return self.result()

    __iter__ = __await__


def isfuture(obj):
    return getattr(type(obj), "_asyncio_future_blocking", None) is not None and not isinstance(obj, type)


class Task(Future):
    def __init__(self, coro, *, loop=None, name=None, context=None, eager_start=False):
        if loop is None:
            loop = get_event_loop()
        self._loop = loop
        self._state = _PENDING
        self._result = None
        self._exception = None
        self._callbacks = []
        self._cancel_message = None
        if not _native._is_coroutine(coro):
            raise TypeError("a coroutine was expected")
        self._coro = coro
        loop._task_count += 1
        # Without a name of its own a task is called after its number, when the name is asked for.
        self._name = str(name) if name is not None else None
        self._number = loop._task_count
        self._must_cancel = False
        self._fut_waiter = None
        self._num_cancels_requested = 0
        self._send_value = None
        loop._tasks[id(self)] = self
        if loop._closed:
            raise RuntimeError("Event loop is closed")
        loop._ready.append((self._step_task, ()))

    def __repr__(self):
        if self.done():
            if self.cancelled():
                return "<Task cancelled name=%r>" % (self.get_name(),)
            if self._exception is not None:
                return "<Task finished name=%r exception=%r>" % (self.get_name(), self._exception)
            return "<Task finished name=%r result=%r>" % (self.get_name(), self._result)
        return "<Task pending name=%r>" % (self.get_name(),)

    def get_coro(self):
        return self._coro

    def get_name(self):
        if self._name is None:
            return "Task-%d" % self._number
        return self._name

    def set_name(self, value):
        self._name = str(value)

    def get_context(self):
        return None

    def get_stack(self, *, limit=None):
        return []

    def set_result(self, result):
        raise RuntimeError("Task does not support set_result operation")

    def set_exception(self, exception):
        raise RuntimeError("Task does not support set_exception operation")

    def cancel(self, msg=None):
        if self.done():
            return False
        self._num_cancels_requested += 1
        if self._fut_waiter is not None and self._fut_waiter.cancel(msg=msg):
            return True
        self._must_cancel = True
        self._cancel_message = msg
        return True

    def cancelling(self):
        return self._num_cancels_requested

    def uncancel(self):
        if self._num_cancels_requested > 0:
            self._num_cancels_requested -= 1
            if self._num_cancels_requested == 0:
                self._must_cancel = False
        return self._num_cancels_requested

    def _fail(self, error):
        Future.set_exception(self, error)

    # `await` delegates as `yield from` does: what reaches the task is what the innermost awaitable
    # yields, a future to wait for or a bare yield (one pass through the loop). The answer goes
    # back in as the value sent or the exception thrown.
    def _advance(self, send):
        coro = self._coro
        if send is None or send[0]:
            return _native._step(coro, None if send is None else send[1])
        try:
            return 0, coro.throw(send[1])
        except StopIteration as stop:
            return 1, stop.value
        except BaseException as error:
            return 2, error

    def _step_task(self, exc=None):
        if self._state != _PENDING:
            return
        if self._must_cancel:
            if not isinstance(exc, CancelledError):
                exc = self._make_cancelled_error()
            self._must_cancel = False
        self._fut_waiter = None
        send = (False, exc) if exc is not None else self._send_value
        self._send_value = None
        loop = self._loop
        previous = loop._current_task
        loop._current_task = self
        # The coroutine runs until it waits for a future it cannot have at once, or ends.
        try:
            coro = self._coro
            while True:
                if send is None:
                    status, value = _native._step(coro, None)
                elif send[0]:
                    status, value = _native._step(coro, send[1])
                else:
                    status, value = self._advance(send)
                if status != 0:
                    loop._tasks.pop(id(self), None)
                    if status == 1:
                        if self._must_cancel:
                            self._must_cancel = False
                            Future.cancel(self, msg=self._cancel_message)
                        elif self._state != _PENDING:
                            raise InvalidStateError("invalid state")
                        else:
                            self._result = value
                            self._state = _FINISHED
                            callbacks = self._callbacks
                            if callbacks:
                                self._callbacks = []
                                if loop._closed:
                                    raise RuntimeError("Event loop is closed")
                                ready = loop._ready
                                for callback in callbacks:
                                    ready.append((callback, (self,)))
                    elif isinstance(value, CancelledError):
                        self._cancel_message = value.args[0] if value.args else None
                        Future.cancel(self, msg=self._cancel_message)
                    else:
                        self._fail(value)
                        if isinstance(value, (KeyboardInterrupt, SystemExit)):
                            raise value
                    return
                if value is _BARE_YIELD or value is None:
                    self._send_value = (True, None)
                    if loop._closed:
                        raise RuntimeError("Event loop is closed")
                    loop._ready.append((self._step_task, ()))
                    return
                if isinstance(value, Future):
                    if value._loop is not loop:
                        send = (False, RuntimeError("Task %r got Future %r attached to a different loop" % (self, value)))
                        continue
                    if value is self:
                        send = (False, RuntimeError("Task cannot await on itself: %r" % (self,)))
                        continue
                    if value._state != _PENDING:
                        send = _outcome(value)
                        continue
                    value.add_done_callback(self._wakeup)
                    self._fut_waiter = value
                    if self._must_cancel:
                        if value.cancel(msg=self._cancel_message):
                            self._must_cancel = False
                    return
                send = (False, RuntimeError("Task got bad yield: %r" % (value,)))
        finally:
            loop._current_task = previous

    def _wakeup(self, future):
        try:
            result = future.result()
        except BaseException as error:
            self._send_value = None
            self._step_task(error)
            return
        self._send_value = (True, result)
        self._step_task()


def _outcome(future):
    try:
        return (True, future.result())
    except BaseException as error:
        return (False, error)


class _BareYield:
    """One pass through the loop (`sleep(0)`)."""

    def __await__(self):
        yield self


_BARE_YIELD = _BareYield()


def iscoroutine(obj):
    if not _native._is_coroutine(obj):
        return False
    import _tarnwick_introspect
    return _tarnwick_introspect.flags(obj) == (False, True)


def iscoroutinefunction(func):
    import inspect
    return inspect.iscoroutinefunction(func)


def get_running_loop():
    if _running_loop is None:
        raise RuntimeError("no running event loop")
    return _running_loop


def _get_running_loop():
    return _running_loop


def get_event_loop():
    if _running_loop is None:
        raise RuntimeError("no running event loop")
    return _running_loop


def new_event_loop():
    return _Loop()


def set_event_loop(loop):
    pass


def current_task(loop=None):
    if loop is None:
        loop = get_running_loop()
    return getattr(loop, "_current_task", None)


def all_tasks(loop=None):
    if loop is None:
        loop = get_running_loop()
    return set(loop._all_tasks())


def create_task(coro, *, name=None, context=None):
    return get_running_loop().create_task(coro, name=name)


def ensure_future(coro_or_future, *, loop=None):
    if isfuture(coro_or_future):
        if loop is not None and loop is not coro_or_future.get_loop():
            raise ValueError("The future belongs to a different loop than the one specified as the loop argument")
        return coro_or_future
    if _native._is_coroutine(coro_or_future):
        if loop is None:
            loop = get_event_loop()
        return loop.create_task(coro_or_future)
    if hasattr(coro_or_future, "__await__"):
        return ensure_future(_wrap_awaitable(coro_or_future), loop=loop)
    raise TypeError("An asyncio.Future, a coroutine or an awaitable is required")


async def _wrap_awaitable(awaitable):
    return await awaitable


def run(main, *, debug=None, loop_factory=None):
    if _running_loop is not None:
        raise RuntimeError("asyncio.run() cannot be called from a running event loop")
    if not _native._is_coroutine(main):
        raise ValueError("a coroutine was expected, got %r" % (main,))
    loop = new_event_loop() if loop_factory is None else loop_factory()
    try:
        return loop.run_until_complete(main)
    finally:
        try:
            _cancel_all_tasks(loop)
        finally:
            loop.close()


def _cancel_all_tasks(loop):
    remaining = loop._all_tasks()
    if not remaining:
        return
    for task in remaining:
        task.cancel()
    loop.run_until_complete(gather(*remaining, return_exceptions=True))


class Runner:
    def __init__(self, *, debug=None, loop_factory=None):
        self._loop = None
        self._loop_factory = loop_factory

    def __enter__(self):
        self.get_loop()
        return self

    def __exit__(self, *exc):
        self.close()

    def get_loop(self):
        if self._loop is None:
            self._loop = new_event_loop() if self._loop_factory is None else self._loop_factory()
        return self._loop

    def run(self, coro, *, context=None):
        if _running_loop is not None:
            raise RuntimeError("Runner.run() cannot be called from a running event loop")
        return self.get_loop().run_until_complete(coro)

    def close(self):
        if self._loop is not None:
            try:
                _cancel_all_tasks(self._loop)
            finally:
                self._loop.close()


# ---- sleeping, gathering and waiting --------------------------------------------------------------

def _set_result_unless_cancelled(future, result):
    if not future.cancelled():
        future.set_result(result)


async def sleep(delay, result=None):
    if delay <= 0:
        await _BARE_YIELD
        return result
    loop = get_running_loop()
    future = loop.create_future()
    handle = loop.call_later(delay, _set_result_unless_cancelled, future, result)
    try:
        return await future
    finally:
        handle.cancel()


class _GatheringFuture(Future):
    def __init__(self, children, *, loop):
        Future.__init__(self, loop=loop)
        self._children = children
        self._cancel_requested = False

    def cancel(self, msg=None):
        if self.done():
            return False
        cancelled = False
        for child in self._children:
            if child.cancel(msg=msg):
                cancelled = True
        if cancelled:
            self._cancel_requested = True
        return cancelled


def gather(*aws, return_exceptions=False):
    if not aws:
        loop = get_event_loop()
        outer = loop.create_future()
        outer.set_result([])
        return outer
    loop = None
    children = []
    # Each distinct argument once (the futures of distinct arguments are distinct).
    unique = []
    by_argument = {}
    for arg in aws:
        key = id(arg)
        if key in by_argument:
            children.append(by_argument[key])
            continue
        if _native._is_coroutine(arg):
            # A coroutine is never a future: a task of the running loop at once.
            if loop is None:
                loop = get_event_loop()
            future = loop.create_task(arg)
        else:
            future = ensure_future(arg, loop=loop)
            if loop is None:
                loop = future.get_loop()
        by_argument[key] = future
        children.append(future)
        unique.append(future)
    outer = _GatheringFuture(children, loop=loop)
    finished = 0

    # A task's outcome is read from its fields (a finished task's methods answer just these).
    def on_done(child):
        nonlocal finished
        finished += 1
        if outer._state != _PENDING:
            if not child.cancelled():
                child.exception()
            return
        if not return_exceptions:
            plain = type(child) is Task
            if child._state == _CANCELLED if plain else child.cancelled():
                outer.set_exception(child._make_cancelled_error())
                return
            error = child._exception if plain else child.exception()
            if error is not None:
                outer.set_exception(error)
                return
        if finished == len(unique):
            results = []
            for fut in children:
                if type(fut) is Task:
                    if fut._state == _CANCELLED:
                        results.append(fut._make_cancelled_error())
                    else:
                        error = fut._exception
                        results.append(error if error is not None else fut._result)
                elif fut.cancelled():
                    results.append(fut._make_cancelled_error())
                else:
                    error = fut.exception()
                    results.append(error if error is not None else fut.result())
            if outer._cancel_requested:
                outer.set_exception(CancelledError())
            else:
                outer.set_result(results)

    for child in unique:
        if type(child) is Task and child._state == _PENDING:
            child._callbacks.append(on_done)
        else:
            child.add_done_callback(on_done)
    return outer


def shield(arg):
    inner = ensure_future(arg)
    if inner.done():
        return inner
    loop = inner.get_loop()
    outer = loop.create_future()

    def inner_done(inner):
        if outer.cancelled():
            if not inner.cancelled():
                inner.exception()
            return
        if inner.cancelled():
            outer.cancel()
        else:
            error = inner.exception()
            if error is not None:
                outer.set_exception(error)
            else:
                outer.set_result(inner.result())

    def outer_done(outer):
        if not inner.done():
            inner.remove_done_callback(inner_done)

    inner.add_done_callback(inner_done)
    outer.add_done_callback(outer_done)
    return outer


_CREATED = "created"
_ENTERED = "active"
_EXPIRING = "expiring"
_EXPIRED = "expired"
_EXITED = "finished"


class Timeout:
    def __init__(self, when):
        self._state = _CREATED
        self._timeout_handler = None
        self._task = None
        self._when = when

    def when(self):
        return self._when

    def reschedule(self, when):
        if self._state == _CREATED:
            raise RuntimeError("Timeout has not been entered")
        if self._state != _ENTERED:
            raise RuntimeError("Cannot change state of %s Timeout" % (self._state,)
                               if self._state != _EXPIRED and self._state != _EXPIRING
                               else "Cannot change state of expired Timeout")
        self._when = when
        if self._timeout_handler is not None:
            self._timeout_handler.cancel()
            self._timeout_handler = None
        if when is None:
            return
        loop = get_running_loop()
        if when <= loop.time():
            self._timeout_handler = loop.call_soon(self._on_timeout)
        else:
            self._timeout_handler = loop.call_at(when, self._on_timeout)

    def expired(self):
        return self._state in (_EXPIRING, _EXPIRED)

    def __repr__(self):
        return "<Timeout [%s] when=%r>" % (self._state, self._when)

    async def __aenter__(self):
        if self._state != _CREATED:
            raise RuntimeError("Timeout has already been entered")
        task = current_task()
        if task is None:
            raise RuntimeError("Timeout should be used inside a task")
        self._state = _ENTERED
        self._task = task
        self._cancelling = task.cancelling()
        self.reschedule(self._when)
        return self

    async def __aexit__(self, exc_type, exc_val, exc_tb):
        if self._timeout_handler is not None:
            self._timeout_handler.cancel()
            self._timeout_handler = None
        if self._state == _EXPIRING:
            self._state = _EXPIRED
            if self._task.uncancel() <= self._cancelling and exc_type is not None \
                    and issubclass(exc_type, CancelledError):
                raise TimeoutError from exc_val
        elif self._state == _ENTERED:
            self._state = _EXITED
        return None

    def _on_timeout(self):
        self._task.cancel()
        self._state = _EXPIRING
        self._timeout_handler = None


def timeout(delay):
    loop = get_running_loop()
    return Timeout(loop.time() + delay if delay is not None else None)


def timeout_at(when):
    return Timeout(when)


async def wait_for(fut, timeout):
    if timeout is None:
        return await fut
    if timeout <= 0:
        fut = ensure_future(fut)
        if fut.done():
            return fut.result()
        fut.cancel()
        try:
            await fut
        except CancelledError as error:
            raise TimeoutError from error
        raise TimeoutError
    async with Timeout(get_running_loop().time() + timeout):
        return await fut


async def wait(fs, *, timeout=None, return_when=ALL_COMPLETED):
    if isfuture(fs) or _native._is_coroutine(fs):
        raise TypeError("expect a list of futures, not %s" % (type(fs).__name__,))
    fs = list(fs)
    if not fs:
        raise ValueError("Set of Tasks/Futures is empty")
    if return_when not in (FIRST_COMPLETED, FIRST_EXCEPTION, ALL_COMPLETED):
        raise ValueError("invalid return_when value")
    if any(_native._is_coroutine(f) for f in fs):
        raise TypeError("Passing coroutines is forbidden, use tasks explicitly")
    loop = get_running_loop()
    unique = []
    for f in fs:
        f = ensure_future(f, loop=loop)
        if not any(f is u for u in unique):
            unique.append(f)
    pending_count = [sum(1 for f in unique if not f.done())]
    waiter = loop.create_future()
    handle = None
    if timeout is not None:
        handle = loop.call_later(timeout, _set_result_unless_cancelled, waiter, None)

    def on_completion(f):
        pending_count[0] -= 1
        if (pending_count[0] <= 0 or return_when == FIRST_COMPLETED
                or (return_when == FIRST_EXCEPTION and not f.cancelled() and f.exception() is not None)):
            if handle is not None:
                handle.cancel()
            if not waiter.done():
                waiter.set_result(None)

    already = [f for f in unique if f.done()]
    if not (return_when == FIRST_COMPLETED and already) and not (return_when == FIRST_EXCEPTION and any(
            not f.cancelled() and f.exception() is not None for f in already)) and pending_count[0] > 0:
        for f in unique:
            if not f.done():
                f.add_done_callback(on_completion)
        try:
            await waiter
        finally:
            if handle is not None:
                handle.cancel()
            for f in unique:
                f.remove_done_callback(on_completion)
    elif handle is not None:
        handle.cancel()
    done = set()
    pending = set()
    for f in unique:
        (done if f.done() else pending).add(f)
    return done, pending


def as_completed(fs, *, timeout=None):
    if isfuture(fs) or _native._is_coroutine(fs):
        raise TypeError("expect an iterable of futures, not %s" % (type(fs).__name__,))
    return _AsCompleted(fs, timeout)


class _AsCompleted:
    def __init__(self, fs, timeout):
        loop = get_event_loop()
        self._todo = []
        for f in fs:
            f = ensure_future(f, loop=loop)
            if not any(f is t for t in self._todo):
                self._todo.append(f)
        self._done = _deque()
        self._waiter = None
        self._handle = None
        self._left = len(self._todo)
        for f in self._todo:
            f.add_done_callback(self._on_completion)
        if self._todo and timeout is not None:
            self._handle = loop.call_later(timeout, self._on_timeout)

    def _on_completion(self, f):
        if not any(f is t for t in self._todo):
            return
        self._todo = [t for t in self._todo if t is not f]
        self._done.append(f)
        if self._waiter is not None and not self._waiter.done():
            self._waiter.set_result(None)
        if not self._todo and self._handle is not None:
            self._handle.cancel()

    def _on_timeout(self):
        for f in self._todo:
            f.remove_done_callback(self._on_completion)
        self._done.append(None)
        self._todo = []
        if self._waiter is not None and not self._waiter.done():
            self._waiter.set_result(None)

    async def _wait_for_one(self):
        if not self._done:
            self._waiter = get_running_loop().create_future()
            await self._waiter
            self._waiter = None
        f = self._done.popleft()
        if f is None:
            raise TimeoutError
        return f.result()

    def __iter__(self):
        return self

    def __next__(self):
        if self._left <= 0:
            raise StopIteration
        self._left -= 1
        return self._wait_for_one()

    def __aiter__(self):
        return self

    async def __anext__(self):
        if self._left <= 0:
            raise StopAsyncIteration
        self._left -= 1
        return await self._wait_for_one()


async def to_thread(func, *args, **kwargs):
    return func(*args, **kwargs)


# ---- synchronisation ------------------------------------------------------------------------------

class _LoopBound:
    _loop = None

    def _get_loop(self):
        loop = get_running_loop()
        if self._loop is None:
            self._loop = loop
        if loop is not self._loop:
            raise RuntimeError("%r is bound to a different event loop" % (self,))
        return loop


class Event(_LoopBound):
    def __init__(self):
        self._waiters = _deque()
        self._value = False

    def is_set(self):
        return self._value

    def set(self):
        if not self._value:
            self._value = True
            for future in self._waiters:
                if not future.done():
                    future.set_result(True)

    def clear(self):
        self._value = False

    async def wait(self):
        if self._value:
            return True
        future = self._get_loop().create_future()
        self._waiters.append(future)
        try:
            await future
            return True
        finally:
            self._waiters.remove(future)


class Lock(_LoopBound):
    def __init__(self):
        self._waiters = _deque()
        self._locked = False

    def locked(self):
        return self._locked

    async def acquire(self):
        if not self._locked and all(w.cancelled() for w in self._waiters):
            self._locked = True
            return True
        future = self._get_loop().create_future()
        self._waiters.append(future)
        try:
            try:
                await future
            finally:
                self._waiters.remove(future)
        except CancelledError:
            if not self._locked:
                self._wake_up_first()
            raise
        self._locked = True
        return True

    def release(self):
        if not self._locked:
            raise RuntimeError("Lock is not acquired")
        self._locked = False
        self._wake_up_first()

    def _wake_up_first(self):
        for future in self._waiters:
            if not future.done():
                future.set_result(True)
            return

    async def __aenter__(self):
        await self.acquire()
        return None

    async def __aexit__(self, *exc):
        self.release()


class Semaphore(_LoopBound):
    def __init__(self, value=1):
        if value < 0:
            raise ValueError("Semaphore initial value must be >= 0")
        self._value = value
        self._waiters = _deque()

    def locked(self):
        return self._value == 0 or any(not w.cancelled() for w in self._waiters)

    async def acquire(self):
        if not self.locked():
            self._value -= 1
            return True
        future = self._get_loop().create_future()
        self._waiters.append(future)
        try:
            try:
                await future
            finally:
                self._waiters.remove(future)
        except CancelledError:
            if future.done() and not future.cancelled():
                self._value += 1
            raise
        finally:
            while self._value > 0 and self._wake_up_next():
                pass
        return True

    def release(self):
        self._value += 1
        self._wake_up_next()

    def _wake_up_next(self):
        for future in self._waiters:
            if not future.done():
                self._value -= 1
                future.set_result(True)
                return True
        return False

    async def __aenter__(self):
        await self.acquire()
        return None

    async def __aexit__(self, *exc):
        self.release()


class BoundedSemaphore(Semaphore):
    def __init__(self, value=1):
        self._bound_value = value
        Semaphore.__init__(self, value)

    def release(self):
        if self._value >= self._bound_value:
            raise ValueError("BoundedSemaphore released too many times")
        Semaphore.release(self)


class Condition(_LoopBound):
    def __init__(self, lock=None):
        if lock is None:
            lock = Lock()
        self._lock = lock
        self.locked = lock.locked
        self.acquire = lock.acquire
        self.release = lock.release
        self._waiters = _deque()

    async def __aenter__(self):
        await self._lock.acquire()
        return None

    async def __aexit__(self, *exc):
        self._lock.release()

    async def wait(self):
        if not self.locked():
            raise RuntimeError("cannot wait on un-acquired lock")
        self.release()
        try:
            future = self._get_loop().create_future()
            self._waiters.append(future)
            try:
                await future
                return True
            finally:
                self._waiters.remove(future)
        finally:
            cancelled = None
            while True:
                try:
                    await self.acquire()
                    break
                except CancelledError as error:
                    cancelled = error
            if cancelled is not None:
                raise cancelled

    async def wait_for(self, predicate):
        result = predicate()
        while not result:
            await self.wait()
            result = predicate()
        return result

    def notify(self, n=1):
        if not self.locked():
            raise RuntimeError("cannot notify on un-acquired lock")
        woken = 0
        for future in self._waiters:
            if woken >= n:
                break
            if not future.done():
                woken += 1
                future.set_result(False)

    def notify_all(self):
        self.notify(len(self._waiters))


# ---- queues ---------------------------------------------------------------------------------------

class Queue(_LoopBound):
    def __init__(self, maxsize=0):
        self._maxsize = maxsize
        self._getters = _deque()
        self._putters = _deque()
        self._unfinished_tasks = 0
        self._finished = Event()
        self._finished.set()
        self._init(maxsize)

    def _init(self, maxsize):
        self._queue = _deque()

    def _get(self):
        return self._queue.popleft()

    def _put(self, item):
        self._queue.append(item)

    def _wakeup_next(self, waiters):
        while waiters:
            waiter = waiters.popleft()
            if not waiter.done():
                waiter.set_result(None)
                break

    def __repr__(self):
        return "<%s maxsize=%r qsize=%r>" % (type(self).__name__, self._maxsize, self.qsize())

    def qsize(self):
        return len(self._queue)

    @property
    def maxsize(self):
        return self._maxsize

    def empty(self):
        return not self._queue

    def full(self):
        if self._maxsize <= 0:
            return False
        return self.qsize() >= self._maxsize

    async def put(self, item):
        while self.full():
            putter = self._get_loop().create_future()
            self._putters.append(putter)
            try:
                await putter
            except BaseException:
                putter.cancel()
                try:
                    self._putters.remove(putter)
                except ValueError:
                    pass
                if not self.full() and not putter.cancelled():
                    self._wakeup_next(self._putters)
                raise
        return self.put_nowait(item)

    def put_nowait(self, item):
        if self.full():
            raise QueueFull
        self._put(item)
        self._unfinished_tasks += 1
        self._finished.clear()
        self._wakeup_next(self._getters)

    async def get(self):
        while self.empty():
            getter = self._get_loop().create_future()
            self._getters.append(getter)
            try:
                await getter
            except BaseException:
                getter.cancel()
                try:
                    self._getters.remove(getter)
                except ValueError:
                    pass
                if not self.empty() and not getter.cancelled():
                    self._wakeup_next(self._getters)
                raise
        return self.get_nowait()

    def get_nowait(self):
        if self.empty():
            raise QueueEmpty
        item = self._get()
        self._wakeup_next(self._putters)
        return item

    def task_done(self):
        if self._unfinished_tasks <= 0:
            raise ValueError("task_done() called too many times")
        self._unfinished_tasks -= 1
        if self._unfinished_tasks == 0:
            self._finished.set()

    async def join(self):
        if self._unfinished_tasks > 0:
            await self._finished.wait()


class PriorityQueue(Queue):
    def _init(self, maxsize):
        self._queue = []

    def _put(self, item):
        _heapq.heappush(self._queue, item)

    def _get(self):
        return _heapq.heappop(self._queue)


class LifoQueue(Queue):
    def _init(self, maxsize):
        self._queue = []

    def _put(self, item):
        self._queue.append(item)

    def _get(self):
        return self._queue.pop()


# ---- task groups ----------------------------------------------------------------------------------

class TaskGroup:
    def __init__(self):
        self._entered = False
        self._exiting = False
        self._aborting = False
        self._loop = None
        self._parent_task = None
        self._parent_cancel_requested = False
        self._tasks = []
        self._errors = []
        self._base_error = None
        self._on_completed_fut = None

    def __repr__(self):
        return "<TaskGroup tasks=%d>" % (len(self._tasks),)

    async def __aenter__(self):
        if self._entered:
            raise RuntimeError("TaskGroup %r has already been entered" % (self,))
        self._loop = get_running_loop()
        self._parent_task = current_task(self._loop)
        if self._parent_task is None:
            raise RuntimeError("TaskGroup cannot determine the parent task")
        self._entered = True
        return self

    async def __aexit__(self, et, exc, tb):
        self._exiting = True
        if exc is not None and self._is_base_error(exc) and self._base_error is None:
            self._base_error = exc
        propagate_cancellation_error = exc if et is not None and issubclass(et, CancelledError) else None
        if et is not None and not self._aborting:
            self._abort()
        while self._tasks:
            if self._on_completed_fut is None:
                self._on_completed_fut = self._loop.create_future()
            try:
                await self._on_completed_fut
            except CancelledError as error:
                if not self._aborting:
                    propagate_cancellation_error = error
                    self._abort()
            self._on_completed_fut = None
        if self._parent_cancel_requested:
            if self._parent_task.uncancel() == 0:
                propagate_cancellation_error = None
        if self._base_error is not None:
            raise self._base_error
        if propagate_cancellation_error is not None and not self._errors:
            raise propagate_cancellation_error
        if et is not None and not issubclass(et, CancelledError):
            self._errors.append(exc)
        if self._errors:
            errors = self._errors
            self._errors = None
            # Failures that are all Exceptions make an ExceptionGroup, which `except Exception`
            # and `except ExceptionGroup` catch.
            group = ExceptionGroup if all(isinstance(e, Exception) for e in errors) else BaseExceptionGroup
            raise group("unhandled errors in a TaskGroup", errors)
        return None

    def create_task(self, coro, *, name=None, context=None):
        if not self._entered:
            raise RuntimeError("TaskGroup %r has not been entered" % (self,))
        if self._exiting and not self._tasks:
            raise RuntimeError("TaskGroup %r is finished" % (self,))
        if self._aborting:
            raise RuntimeError("TaskGroup %r is shutting down" % (self,))
        task = self._loop.create_task(coro, name=name)
        self._tasks.append(task)
        task.add_done_callback(self._on_task_done)
        return task

    def _is_base_error(self, error):
        return isinstance(error, (SystemExit, KeyboardInterrupt))

    def _abort(self):
        self._aborting = True
        for task in self._tasks:
            if not task.done():
                task.cancel()

    def _on_task_done(self, task):
        self._tasks = [t for t in self._tasks if t is not task]
        if self._on_completed_fut is not None and not self._tasks:
            if not self._on_completed_fut.done():
                self._on_completed_fut.set_result(True)
        if task.cancelled():
            return
        error = task.exception()
        if error is None:
            return
        self._errors.append(error)
        if self._is_base_error(error) and self._base_error is None:
            self._base_error = error
        if self._parent_task.done():
            return
        if not self._aborting and not self._parent_cancel_requested:
            self._abort()
            self._parent_cancel_requested = True
            self._parent_task.cancel()


# ---- subprocesses ---------------------------------------------------------------------------------

async def _resource(token):
    await get_running_loop()._resource_wait(token)


class StreamReader:
    def __init__(self, pid, fd):
        self._pid = pid
        self._fd = fd
        self._eof = False

    def at_eof(self):
        return self._eof

    async def read(self, n=-1):
        if n == 0:
            return b""
        while True:
            ready, data, token = _native._process_read(self._pid, self._fd, n)
            if ready:
                if not data:
                    self._eof = True
                return data
            await _resource(token)

    async def readline(self):
        line = bytearray()
        while True:
            byte = await self.read(1)
            if not byte:
                break
            line += byte
            if byte == b"\n":
                break
        return bytes(line)

    async def readexactly(self, n):
        data = bytearray()
        while len(data) < n:
            piece = await self.read(n - len(data))
            if not piece:
                raise EOFError("%d bytes read on a total of %d expected bytes" % (len(data), n))
            data += piece
        return bytes(data)

    def __aiter__(self):
        return self

    async def __anext__(self):
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line


class StreamWriter:
    def __init__(self, pid):
        self._pid = pid
        self._buffer = b""
        self._closing = False
        self._closed = False

    def write(self, data):
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError("subprocess stdin data must be bytes")
        if self._closing:
            raise RuntimeError("write to closing subprocess stream")
        self._buffer += bytes(data)

    def writelines(self, data):
        for item in data:
            self.write(item)

    def can_write_eof(self):
        return True

    def is_closing(self):
        return self._closing

    async def drain(self):
        while self._buffer:
            ready, count, token = _native._process_write(self._pid, self._buffer)
            if ready:
                self._buffer = self._buffer[count:]
            else:
                await _resource(token)

    def _close_now(self):
        if not self._closed:
            self._closed = True
            _tarnwick_subprocess().close_pipe(self._pid, 0)

    def close(self):
        if self._closing:
            return
        self._closing = True
        if not self._buffer:
            self._close_now()
        else:
            get_running_loop().create_task(self.wait_closed())

    def write_eof(self):
        self.close()

    async def wait_closed(self):
        self._closing = True
        try:
            await self.drain()
        except RuntimeError:
            pass
        self._close_now()


def _tarnwick_subprocess():
    import _tarnwick_subprocess
    return _tarnwick_subprocess


class Process:
    def __init__(self, popen):
        self._popen = popen
        self.pid = popen.pid
        self.stdin = StreamWriter(self.pid) if popen.stdin is not None else None
        self.stdout = StreamReader(self.pid, 1) if popen.stdout is not None else None
        self.stderr = StreamReader(self.pid, 2) if popen.stderr is not None else None
        self._forwarding = popen._forwarding

    def __repr__(self):
        return "<Process %d>" % (self.pid,)

    @property
    def returncode(self):
        return self._popen.poll()

    async def wait(self):
        while True:
            if self._forwarding:
                # Collects what the child wrote to the program's own streams so far.
                result = _tarnwick_subprocess().wait(self.pid, 0)
                if not result.timed_out:
                    self._popen.returncode = result.returncode
                    return result.returncode
            code = _native._process_poll(self.pid)
            if code is not None:
                if self._forwarding:
                    _tarnwick_subprocess().wait(self.pid, None)
                self._popen.returncode = code
                return code
            await _resource(("child_activity" if self._forwarding else "child", self.pid))

    async def communicate(self, input=None):
        if input is not None and self.stdin is None:
            raise ValueError("stdin was not opened with PIPE")

        async def feed():
            if self.stdin is None:
                return None
            if input:
                self.stdin.write(input)
            try:
                await self.stdin.drain()
            except RuntimeError:
                pass
            self.stdin._closing = True
            self.stdin._close_now()
            return None

        async def collect(stream):
            if stream is None:
                return None
            return await stream.read()

        _, out, err = await gather(feed(), collect(self.stdout), collect(self.stderr))
        await self.wait()
        return out, err

    def send_signal(self, signal):
        self._popen.send_signal(signal)

    def terminate(self):
        self._popen.terminate()

    def kill(self):
        self._popen.kill()


def _popen(argv, shell, stdin, stdout, stderr, limit, kwds):
    if limit is not None and limit <= 0:
        raise ValueError("limit must be positive")
    import subprocess as _subprocess
    for key in ("text", "universal_newlines", "encoding", "errors"):
        if kwds.get(key):
            raise ValueError("%s must be False" % (key,) if key != "encoding" and key != "errors"
                             else "%s must be None" % (key,))
        kwds.pop(key, None)
    kwds.pop("bufsize", None)
    popen = _subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=stderr, shell=shell, **kwds)
    popen._forwarding = stdout is None or stderr is None
    return Process(popen)


_DEFAULT_LIMIT = 2 ** 16


async def create_subprocess_exec(program, *args, stdin=None, stdout=None, stderr=None, limit=_DEFAULT_LIMIT, **kwds):
    get_running_loop()
    return _popen([program] + list(args), False, stdin, stdout, stderr, limit, kwds)


async def create_subprocess_shell(cmd, stdin=None, stdout=None, stderr=None, limit=_DEFAULT_LIMIT, **kwds):
    get_running_loop()
    return _popen(cmd, True, stdin, stdout, stderr, limit, kwds)


class _SubprocessNames:
    PIPE = -1
    STDOUT = -2
    DEVNULL = -3
    Process = Process
    create_subprocess_exec = staticmethod(create_subprocess_exec)
    create_subprocess_shell = staticmethod(create_subprocess_shell)


subprocess = _SubprocessNames()
