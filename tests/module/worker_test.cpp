// The call path without Python: the worker thread, fault texts and the poisonable lock.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "module/worker.h"

namespace tw {
namespace {

// The body writes through references into this frame, so the checks below depend on run_on_worker
// returning only after the body has finished.
TEST(Worker, RunsOnANamedThreadWithAnEightMebibyteStack) {
    std::string name;
    std::size_t stack = 0;
    pthread_t caller = pthread_self();
    bool other_thread = false;
    auto r = run_on_worker<int>([&]() -> Result<int, std::string> {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        pthread_attr_t attributes;
        // Reads the attributes of the thread that is running, so the size below is that of the
        // live worker. The call may allocate inside the object, which is why it is destroyed
        // afterwards.
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        other_thread = !pthread_equal(caller, pthread_self());
        return 42;
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 42);
    // Linux holds a thread name in 16 bytes with its terminator. This one has 15 characters, so it
    // just fits and a longer one could not be set.
    EXPECT_EQ(name, "tarnwick-python");
    EXPECT_EQ(stack, kWorkerStackBytes);
    EXPECT_TRUE(other_thread);
}

TEST(Worker, ErrorValuesPassThrough) {
    // An error the body returns keeps its own text, "no", without the prefix that faults get in
    // the next test.
    auto r = run_on_worker<int>([]() -> Result<int, std::string> { return std::unexpected(std::string("no")); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "no");
}

TEST(Worker, FaultsBecomeText) {
    struct Case {
        std::function<void()> body;
        std::string text;
    };
    // The expected text is a fixed prefix, then a colon and the fault's message. A thrown int
    // carries no message, so the last case leaves the prefix alone.
    const Case cases[] = {
        {[] { panic("broken invariant"); }, "tarnwick operation panicked: broken invariant"},
        {[] { expect(false, "checked"); }, "tarnwick operation panicked: checked"},
        {[] { unreachable("state"); }, "tarnwick operation panicked: internal error: entered unreachable code: state"},
        {[] { throw std::runtime_error("escaped"); }, "tarnwick operation panicked: escaped"},
        {[] { throw 7; }, "tarnwick operation panicked"},
    };
    for (const Case& c : cases) {
        auto r = run_on_worker<void>([&]() -> Result<void, std::string> {
            c.body();
            return {};
        });
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.text);
    }
}

TEST(Worker, WorkersAreKeptAndServeConcurrentCallers) {
    // Operations one after another reuse a kept worker, a fault included.
    auto thread_of = [] {
        return run_on_worker<pthread_t>([]() -> Result<pthread_t, std::string> { return pthread_self(); });
    };
    auto first = thread_of();
    ASSERT_TRUE(first.has_value());
    auto fault = run_on_worker<void>([]() -> Result<void, std::string> { panic("x"); });
    EXPECT_EQ(fault.error(), "tarnwick operation panicked: x");
    auto again = thread_of();
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(pthread_equal(*first, *again));

    // Callers on several threads at once each get a worker of their own: all of them wait for one
    // another inside their bodies, which only works when the bodies run at the same time.
    constexpr int kCallers = 8;
    std::atomic<int> arrived{0};
    std::vector<std::thread> callers;
    std::atomic<int> finished{0};
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&] {
            auto r = run_on_worker<int>([&]() -> Result<int, std::string> {
                // Each body counts itself and then spins until the count is 8. With only seven
                // workers the count would stay at 7 and the test would hang instead of failing.
                arrived.fetch_add(1);
                while (arrived.load() < kCallers) std::this_thread::yield();
                return 1;
            });
            // Each success adds its 1, so the sum reaches kCallers only when no caller got an
            // error.
            if (r.has_value()) finished.fetch_add(*r);
        });
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(finished.load(), kCallers);
}

TEST(Worker, AForkedChildStartsWorkersOfItsOwn) {
    // Makes sure a worker has been used before the fork. fork copies only the calling thread, so
    // the child inherits the memory that describes the worker but not the running worker.
    ASSERT_TRUE((run_on_worker<int>([]() -> Result<int, std::string> { return 1; })).has_value());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto r = run_on_worker<int>([]() -> Result<int, std::string> { return 7; });
        // The child reports through its exit status alone. _exit skips the exit handlers and the
        // rest of the test run, which belong to the parent.
        _exit(r.has_value() && *r == 7 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PoisonableMutex, AFailureWhileHeldPoisonsForGood) {
    PoisonableMutex mutex;
    auto ok = run_locked_on_worker<int>(mutex, "poisoned", []() -> Result<int, std::string> { return 1; });
    EXPECT_EQ(ok, 1);
    // A fault inside the worker is an error value; the lock stays usable.
    auto fault = run_locked_on_worker<int>(mutex, "poisoned", []() -> Result<int, std::string> { panic("x"); });
    EXPECT_EQ(fault.error(), "tarnwick operation panicked: x");
    EXPECT_FALSE(mutex.poisoned());

    // An exception unwinding through the holder on the calling thread poisons it.
    try {
        // The guard lives inside the try block, so its destructor runs while the exception
        // unwinds, before the handler is entered. The mutex is poisoned by the time the catch
        // ends.
        auto guard = mutex.lock();
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(mutex.poisoned());
    EXPECT_FALSE(mutex.lock().has_value());
    // On a poisoned mutex the text given as the second argument comes back as the error.
    auto refused = run_locked_on_worker<int>(mutex, "tarnwick environment lock is poisoned",
                                             []() -> Result<int, std::string> { return 1; });
    EXPECT_EQ(refused.error(), "tarnwick environment lock is poisoned");
}

}  // namespace
}  // namespace tw
