#include "module/worker.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/buffer_pool.h"
#include "base/panic.h"
#include "base/stack.h"

namespace tw {
namespace {

// One worker thread and the job it is handed. The thread waits for a job, runs it, reports it done
// and waits again, until it is told to quit; then it frees its own record.
struct Worker {
    std::mutex mutex;
    std::condition_variable signal;  // a job handed in, a job done, or quit
    const std::function<void()>* body = nullptr;  // the job, while one is running
    std::exception_ptr fault;
    bool done = false;
    bool quit = false;
};

// The part of a kept worker's stack that stays resident between operations; what a deep operation
// touched below it goes back to the kernel when the operation ends.
constexpr std::size_t kKeptStackBytes = 64 * 1024;

// The lowest address of the calling thread's stack, or 0 when it cannot be learned.
std::uintptr_t stack_low_end() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    void* low = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    return rc == 0 ? reinterpret_cast<std::uintptr_t>(low) : 0;
}

void release_deep_stack(std::uintptr_t low_end) {
    const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::uintptr_t page = 4096;
    if (low_end == 0 || here < low_end + kKeptStackBytes + page) return;
    const std::uintptr_t high = (here - kKeptStackBytes) & ~(page - 1);
    (void)madvise(reinterpret_cast<void*>(low_end), high - low_end, MADV_DONTNEED);
}

void* worker_main(void* argument) {
    auto* worker = static_cast<Worker*>(argument);
    (void)pthread_setname_np(pthread_self(), std::string(kWorkerThreadName).c_str());
    const std::uintptr_t low_end = stack_low_end();
    std::unique_lock lock(worker->mutex);
    for (;;) {
        worker->signal.wait(lock, [&] { return worker->body != nullptr || worker->quit; });
        if (worker->body == nullptr) break;
        const std::function<void()>* body = worker->body;
        lock.unlock();
        std::exception_ptr fault;
        try {
            (*body)();
        } catch (...) {
            fault = std::current_exception();
        }
        release_deep_stack(low_end);
        release_kept_stack_segments();
        // Array buffers kept for reuse serve one operation; an idle worker holds none of them.
        release_pooled_buffers();
        lock.lock();
        worker->body = nullptr;
        worker->fault = std::move(fault);
        worker->done = true;
        worker->signal.notify_all();
    }
    lock.unlock();
    delete worker;
    return nullptr;
}

// Idle workers kept for the next operations: starting a thread with a fresh 8 MiB stack costs far
// more than the shortest operations, and glibc hands a finished thread's stack pages back to the
// kernel. A process keeps at most kIdleWorkers; more concurrent callers start more threads, which
// quit when they find the pool full.
constexpr std::size_t kIdleWorkers = 4;

struct WorkerPool {
    std::mutex mutex;
    std::vector<Worker*> idle;
};

std::atomic<WorkerPool*> g_pool{nullptr};

// The pool of this process. A forked child has none of its parent's threads: its pool starts empty
// (the parent's records are left as they are; nothing in the child may wait on them).
WorkerPool& worker_pool() {
    WorkerPool* pool = g_pool.load(std::memory_order_acquire);
    if (pool != nullptr) return *pool;
    auto* fresh = new WorkerPool;
    if (g_pool.compare_exchange_strong(pool, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
    return *pool;
}

Result<Worker*, std::string> start_worker() {
    auto* worker = new Worker;
    pthread_attr_t attributes;
    if (int rc = pthread_attr_init(&attributes); rc != 0) {
        delete worker;
        return std::unexpected(fmt::format("could not start tarnwick worker: {}", std::strerror(rc)));
    }
    int rc = pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
    if (rc == 0) rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attributes, worker_main, worker);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        delete worker;
        return std::unexpected(fmt::format("could not start tarnwick worker: {}", std::strerror(rc)));
    }
    return worker;
}

Result<Worker*, std::string> take_worker() {
    WorkerPool& pool = worker_pool();
    {
        std::lock_guard lock(pool.mutex);
        if (!pool.idle.empty()) {
            Worker* worker = pool.idle.back();
            pool.idle.pop_back();
            return worker;
        }
    }
    return start_worker();
}

void give_back_worker(Worker* worker) {
    WorkerPool& pool = worker_pool();
    {
        std::lock_guard lock(pool.mutex);
        if (pool.idle.size() < kIdleWorkers) {
            pool.idle.push_back(worker);
            return;
        }
    }
    std::lock_guard lock(worker->mutex);
    worker->quit = true;
    worker->signal.notify_all();
}

std::atomic<std::uint64_t> g_fork_generation{0};

void count_fork_in_child() {
    g_fork_generation.fetch_add(1);
    g_pool.store(nullptr, std::memory_order_release);
}

}  // namespace

std::uint64_t fork_generation() {
    static const bool installed = pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
    (void)installed;
    return g_fork_generation.load();
}

std::string fault_text(const std::exception_ptr& fault) {
    std::string message;
    try {
        std::rethrow_exception(fault);
    } catch (const Panic& panic) {
        message = panic.message();
    } catch (const std::exception& error) {
        message = error.what();
    } catch (...) {
    }
    if (message.empty()) return "tarnwick operation panicked";
    return fmt::format("tarnwick operation panicked: {}", message);
}

Result<void, std::string> run_on_worker_thread(const std::function<void()>& body) {
    (void)fork_generation();  // installs the fork handler that empties a child's pool
    Result<Worker*, std::string> taken = take_worker();
    if (!taken) return std::unexpected(std::move(taken.error()));
    Worker* worker = *taken;
    std::exception_ptr fault;
    {
        std::unique_lock lock(worker->mutex);
        worker->body = &body;
        worker->done = false;
        worker->signal.notify_all();
        worker->signal.wait(lock, [&] { return worker->done; });
        fault = std::exchange(worker->fault, nullptr);
    }
    give_back_worker(worker);
    if (fault) return std::unexpected(fault_text(fault));
    return {};
}

}  // namespace tw
