#### gather_and_sleep_interleave
import asyncio
async def worker(name, delays):
    for d in delays:
        print(name, "before", d)
        await asyncio.sleep(d)
        print(name, "after", d)
    return name.upper()
async def main():
    results = await asyncio.gather(worker("a", [0.2, 0.1]), worker("b", [0.1, 0.3]), worker("c", [0, 0]))
    print(results)
print(asyncio.run(main()))
#### sleep_zero_round_robin
import asyncio
async def spin(tag, n):
    for i in range(n):
        print(tag, i)
        await asyncio.sleep(0)
async def main():
    t1 = asyncio.create_task(spin("x", 3))
    t2 = asyncio.create_task(spin("y", 2))
    print("created")
    await t1
    print("t1 done", t2.done())
    await t2
asyncio.run(main())
#### tasks_results_and_exceptions
import asyncio
async def ok(v):
    await asyncio.sleep(0.01)
    return v * 2
async def bad():
    await asyncio.sleep(0.02)
    raise ValueError("boom")
async def main():
    print(await asyncio.gather(ok(1), ok(2), bad(), return_exceptions=True))
    try:
        await asyncio.gather(ok(3), bad())
    except ValueError as e:
        print("caught", e)
    t = asyncio.create_task(ok(5))
    print(t.done())
    print(await t, t.done(), t.result())
    print(await asyncio.gather(t, t))
asyncio.run(main())
#### queue_producer_consumer
import asyncio
async def producer(q, n):
    for i in range(n):
        await q.put(i)
        print("put", i, q.qsize())
    await q.put(None)
async def consumer(q):
    total = 0
    while True:
        item = await q.get()
        q.task_done()
        if item is None:
            break
        print("got", item)
        total += item
    return total
async def main():
    q = asyncio.Queue(maxsize=2)
    prod = asyncio.create_task(producer(q, 5))
    total = await consumer(q)
    await prod
    await q.join()
    print("total", total, q.empty(), q.full(), q.maxsize)
    try:
        q.get_nowait()
    except asyncio.QueueEmpty:
        print("empty")
    small = asyncio.Queue(1)
    small.put_nowait(1)
    try:
        small.put_nowait(2)
    except asyncio.QueueFull:
        print("full")
    try:
        small.get_nowait(); small.task_done(); small.task_done()
    except ValueError as e:
        print(e)
    pq = asyncio.PriorityQueue()
    for x in [5, 1, 4, 2]:
        pq.put_nowait(x)
    lq = asyncio.LifoQueue()
    for x in "abc":
        lq.put_nowait(x)
    print([pq.get_nowait() for _ in range(4)], [lq.get_nowait() for _ in range(3)])
asyncio.run(main())
#### lock_event_semaphore
import asyncio
async def guarded(lock, name, log):
    async with lock:
        log.append(name + "+")
        await asyncio.sleep(0.01)
        log.append(name + "-")
async def limited(sem, name, log):
    async with sem:
        log.append(name)
        await asyncio.sleep(0.05)
async def waiter(ev, name):
    print(name, "waiting")
    await ev.wait()
    print(name, "released")
async def main():
    lock = asyncio.Lock()
    log = []
    await asyncio.gather(*(guarded(lock, n, log) for n in "abc"))
    print(log, lock.locked())
    try:
        lock.release()
    except RuntimeError:
        print("release refused")
    sem = asyncio.Semaphore(2)
    slog = []
    await asyncio.gather(*(limited(sem, n, slog) for n in "wxyz"))
    print(slog)
    ev = asyncio.Event()
    tasks = [asyncio.create_task(waiter(ev, n)) for n in ("p", "q")]
    await asyncio.sleep(0)
    print("setting", ev.is_set())
    ev.set()
    await asyncio.gather(*tasks)
    b = asyncio.BoundedSemaphore(1)
    await b.acquire()
    b.release()
    try:
        b.release()
    except ValueError:
        print("bounded")
asyncio.run(main())
#### wait_for_timeouts
import asyncio
async def slow(n):
    try:
        await asyncio.sleep(n)
        return "finished"
    except asyncio.CancelledError:
        print("slow cancelled")
        raise
async def main():
    loop = asyncio.get_running_loop()
    start = loop.time()
    try:
        await asyncio.wait_for(slow(10), timeout=0.5)
    except TimeoutError:
        print("timed out", 0.5 <= loop.time() - start < 1)
    print(await asyncio.wait_for(slow(0.1), timeout=1))
    print(await asyncio.wait_for(slow(0.1), None))
    t = asyncio.create_task(slow(5))
    await asyncio.sleep(0)
    t.cancel()
    try:
        await t
    except asyncio.CancelledError:
        print("task cancelled", t.cancelled())
    async with asyncio.timeout(0.2) as cm:
        await asyncio.sleep(0.1)
    print("inside", cm.expired())
    try:
        async with asyncio.timeout(0.2) as cm:
            await asyncio.sleep(1)
    except TimeoutError:
        print("expired", cm.expired())
asyncio.run(main())
#### wait_and_as_completed
import asyncio
async def job(n):
    await asyncio.sleep(n / 10)
    return n
async def main():
    tasks = [asyncio.create_task(job(n)) for n in (3, 1, 2)]
    done, pending = await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
    print(sorted(t.result() for t in done), len(pending))
    done, pending = await asyncio.wait(tasks)
    print(sorted(t.result() for t in done), len(pending))
    order = []
    for fut in asyncio.as_completed([job(n) for n in (4, 2, 3)]):
        order.append(await fut)
    print(order)
    try:
        await asyncio.wait([])
    except ValueError:
        print("empty wait refused")
asyncio.run(main())
#### futures_and_callbacks
import asyncio
async def main():
    loop = asyncio.get_running_loop()
    fut = loop.create_future()
    fut.add_done_callback(lambda f: print("callback", f.result()))
    try:
        fut.result()
    except asyncio.InvalidStateError:
        print("not ready")
    loop.call_later(0.1, fut.set_result, 42)
    loop.call_soon(print, "soon")
    print("awaited", await fut)
    try:
        fut.set_result(1)
    except asyncio.InvalidStateError:
        print("already set")
    f2 = loop.create_future()
    f2.set_exception(KeyError("k"))
    try:
        await f2
    except KeyError as e:
        print("raised", e)
    print(f2.done(), f2.cancelled(), type(f2.exception()).__name__)
    f3 = loop.create_future()
    print(f3.cancel(), f3.cancelled(), f3.cancel())
    await asyncio.sleep(0)
asyncio.run(main())
#### taskgroup_and_shield
import asyncio
async def child(n, fail=False):
    await asyncio.sleep(n / 100)
    if fail:
        raise RuntimeError("child %d" % n)
    print("child", n)
    return n
async def main():
    async with asyncio.TaskGroup() as tg:
        a = tg.create_task(child(2))
        b = tg.create_task(child(1))
    print(a.result(), b.result())
    try:
        async with asyncio.TaskGroup() as tg:
            tg.create_task(child(1, fail=True))
            slow = tg.create_task(child(50))
    except BaseExceptionGroup as eg:
        print("group", [str(e) for e in eg.exceptions], slow.cancelled())
    inner = asyncio.create_task(child(3))
    print(await asyncio.shield(inner))
asyncio.run(main())
#### taskgroup_failures_are_an_exception_group
import asyncio
async def bad(n):
    await asyncio.sleep(0)
    raise ValueError("bad %d" % n)
async def ok():
    await asyncio.sleep(0.01)
async def main():
    try:
        async with asyncio.TaskGroup() as tg:
            tg.create_task(ok())
            tg.create_task(bad(1))
            tg.create_task(bad(2))
    except ExceptionGroup as eg:
        print(type(eg).__name__, eg, sorted(str(e) for e in eg.exceptions))
    except BaseException as e:
        print("missed", type(e).__name__)
    try:
        async with asyncio.TaskGroup() as tg:
            tg.create_task(bad(3))
    except Exception as e:
        print("as Exception", type(e).__name__, isinstance(e, BaseExceptionGroup))
asyncio.run(main())
#### await_of_a_plain_value
import asyncio
def forgot_async(n):
    return n
async def main():
    class Plain:
        pass
    for value in (None, 5, "text", [1], "a longer text than fifteen bytes", Plain(), forgot_async):
        try:
            await forgot_async(value)
        except TypeError as e:
            print(e)
    print(await asyncio.sleep(0, "still running"))
asyncio.run(main())
#### run_errors
import asyncio
async def noop():
    pass
inner = noop()
async def nested():
    try:
        asyncio.run(inner)
    except RuntimeError as e:
        inner.close()
        print(e)
c = nested()
asyncio.run(c)
try:
    asyncio.get_running_loop()
except RuntimeError as e:
    print(e)
try:
    asyncio.run(42)
except ValueError:
    print("not a coroutine")
async def f():
    return 1
c = f()
print(asyncio.iscoroutinefunction(f), asyncio.iscoroutine(c), asyncio.iscoroutine(f))
print(asyncio.run(c))
#### cancel_and_exception_flow
import asyncio
async def sleeper(name, n):
    try:
        await asyncio.sleep(n)
        print(name, "woke")
    except asyncio.CancelledError:
        print(name, "cancelled")
        raise
    finally:
        print(name, "finally")
async def main():
    tasks = [asyncio.create_task(sleeper(n, i)) for i, n in enumerate("abc", 1)]
    await asyncio.sleep(1.5)
    for t in tasks:
        t.cancel()
    res = await asyncio.gather(*tasks, return_exceptions=True)
    print([type(r).__name__ for r in res])
    t = asyncio.create_task(sleeper("d", 1))
    await asyncio.sleep(0)
    t.cancel("why")
    try:
        await t
    except asyncio.CancelledError as e:
        print("reason", e.args)
    async def raiser():
        raise KeyError("inner")
    t = asyncio.create_task(raiser())
    await asyncio.sleep(0)
    print(t.done(), repr(t.exception()))
asyncio.run(main())
#### condition_notify
import asyncio
async def consumer(cond, items, name):
    async with cond:
        await cond.wait_for(lambda: items)
        print(name, "took", items.pop(0))
async def main():
    cond = asyncio.Condition()
    items = []
    tasks = [asyncio.create_task(consumer(cond, items, n)) for n in ("c1", "c2")]
    await asyncio.sleep(0)
    for i in range(2):
        async with cond:
            items.append(i)
            cond.notify()
        await asyncio.sleep(0)
    await asyncio.gather(*tasks)
    try:
        cond.notify()
    except RuntimeError:
        print("not acquired")
asyncio.run(main())
#### callbacks_and_call_later_order
import asyncio
async def main():
    loop = asyncio.get_running_loop()
    for delay, tag in ((0.3, "c"), (0.1, "a"), (0.2, "b"), (0.1, "a2")):
        loop.call_later(delay, print, "timer", tag)
    h = loop.call_later(0.15, print, "never")
    h.cancel()
    loop.call_soon(print, "soon1")
    loop.call_soon(print, "soon2")
    print("scheduled")
    await asyncio.sleep(0.5)
    fut = loop.create_future()
    fut.add_done_callback(lambda f: print("cb1"))
    fut.add_done_callback(lambda f: print("cb2"))
    fut.set_result(None)
    print("set")
    await asyncio.sleep(0)
    print("end")
asyncio.run(main())
#### async_generators_and_comprehensions
import asyncio
class Ticker:
    # Asynchronous generators and comprehensions are not provided by this interpreter: an
    # asynchronous iterator class instead.
    def __init__(self, n):
        self.i, self.n = 0, n
    def __aiter__(self):
        return self
    async def __anext__(self):
        if self.i >= self.n:
            raise StopAsyncIteration
        await asyncio.sleep(0.01)
        self.i += 1
        return self.i - 1
async def main():
    seen = []
    async for x in Ticker(3):
        seen.append(x)
    print(seen)
    async for x in Ticker(2):
        print("tick", x)
    results = await asyncio.gather(*[asyncio.sleep(0.01 * i, result=i) for i in range(4)])
    print(results)
asyncio.run(main())
#### ready_batches_names_and_gather_duplicates
import asyncio
loop = asyncio.new_event_loop()
def stop():
    raise SystemExit(3)
loop.call_soon(print, "first")
loop.call_soon(stop)
loop.call_soon(print, "after the exit")
try:
    loop.run_until_complete(asyncio.sleep(0))
except SystemExit as e:
    print("exit", e.code)
loop.run_until_complete(asyncio.sleep(0))
async def leaf(i):
    await asyncio.sleep(0)
    return i
async def main():
    c = leaf(1)
    f = asyncio.get_running_loop().create_future()
    f.set_result("f")
    print(await asyncio.gather(c, leaf(2), c, f, f))
    tasks = [asyncio.create_task(leaf(i)) for i in range(3)]
    names = [t.get_name() for t in tasks]
    print(all(n.startswith("Task-") for n in names), [int(n[5:]) - int(names[0][5:]) for n in names],
          repr(tasks[0]).startswith("<Task pending name=%r" % names[0]))
    print(len(asyncio.all_tasks()), asyncio.current_task().get_name().startswith("Task-"))
    await asyncio.gather(*tasks)
    print(len(asyncio.all_tasks()), repr(tasks[0]).startswith("<Task finished name=%r" % names[0]))
    named = asyncio.create_task(leaf(9), name=42)
    print(named.get_name(), await named)
print(loop.run_until_complete(main()))
loop.close()
try:
    loop.call_soon(print)
except RuntimeError as e:
    print(e)
