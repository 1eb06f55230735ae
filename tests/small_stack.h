// Runs a piece of a test on a thread of its own whose stack has a given size, for code that must
// keep working whatever stack the thread it runs on has.
#pragma once

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace tw::test {

// Runs `body` to its end on a new thread with a stack of `bytes` (the thread's static
// thread-local storage is taken from it too).
inline void run_on_stack_of(std::size_t bytes, const std::function<void()>& body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread;
    auto entry = [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
    };
    const int created = pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&body));
    pthread_attr_destroy(&attr);
    ASSERT_EQ(created, 0);
    pthread_join(thread, nullptr);
}

}  // namespace tw::test
