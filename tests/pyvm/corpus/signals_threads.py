#### signal_numbers
import signal
print(signal.SIGHUP, signal.SIGINT, signal.SIGKILL, signal.SIGUSR1, signal.SIGUSR2, signal.SIGPIPE, signal.SIGTERM)
print(signal.SIGCHLD, signal.SIGCONT, signal.SIGSTOP)
print(signal.getsignal(signal.SIGTERM) == signal.SIG_DFL, signal.SIG_DFL, signal.SIG_IGN)
previous = signal.signal(signal.SIGUSR1, signal.SIG_IGN)
print(previous == signal.SIG_DFL, signal.getsignal(signal.SIGUSR1) == signal.SIG_IGN)
signal.signal(signal.SIGUSR1, previous)
print(signal.strsignal(signal.SIGTERM), signal.Signals(15).name, int(signal.Signals(9)))
try:
    signal.signal(signal.SIGKILL, signal.SIG_IGN)
except OSError as e:
    print("OSError", e.errno)
try:
    signal.signal(signal.SIGUSR2, 42)
except TypeError:
    print("TypeError")
#### threading_locks
import threading
lock = threading.Lock()
print(lock.acquire(), lock.locked(), lock.acquire(blocking=False), lock.acquire(timeout=0))
lock.release()
print(lock.locked())
try:
    lock.release()
except RuntimeError:
    print("RuntimeError")
r = threading.RLock()
with r:
    with r:
        print("reentrant")
try:
    r.release()
except RuntimeError:
    print("RuntimeError")
with lock:
    print("held", lock.locked())
print(lock.locked())
#### threading_threads
import threading
results = []
def work(n, scale=1):
    results.append(n * scale)
threads = [threading.Thread(target=work, args=(i,), kwargs={"scale": 10}) for i in range(3)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(results, [t.is_alive() for t in threads])
print(threading.current_thread().name, threading.main_thread() is threading.current_thread(), threading.active_count())
ev = threading.Event()
print(ev.is_set(), ev.wait(0))
ev.set()
print(ev.is_set(), ev.wait(), ev.wait(1))
sem = threading.BoundedSemaphore(2)
print(sem.acquire(), sem.acquire(), sem.acquire(blocking=False))
sem.release()
sem.release()
try:
    sem.release()
except ValueError:
    print("ValueError")
local = threading.local()
local.x = 5
print(local.x, isinstance(threading.get_ident(), int))
