#include "base/buffer_pool.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string buffer_of(std::size_t capacity) {
    std::string s;
    s.reserve(capacity);
    return s;
}

TEST(BufferPool, TakesTheLastGivenFittingBufferAndSkipsTheRest) {
    tw::release_pooled_buffers();
    const std::size_t mib = std::size_t{1} << 20;
    std::string a = buffer_of(mib), b = buffer_of(mib), big = buffer_of(4 * mib), small = buffer_of(1024);
    const char* b_data = b.data();
    tw::give_pooled_buffer(a);
    tw::give_pooled_buffer(b);
    tw::give_pooled_buffer(big);
    tw::give_pooled_buffer(small);  // below the pooled size: let go
    EXPECT_TRUE(a.empty() && b.empty() && big.empty() && small.empty());
    EXPECT_EQ(tw::pooled_buffer_count(), 3u);

    // Too small a request, and a size no kept buffer fits within a quarter: nothing taken.
    EXPECT_LT(tw::take_pooled_buffer(1000).capacity(), 1000u);
    EXPECT_LT(tw::take_pooled_buffer(2 * mib).capacity(), 2 * mib);
    EXPECT_EQ(tw::pooled_buffer_count(), 3u);

    std::string t = tw::take_pooled_buffer(mib - 100);
    EXPECT_EQ(t.data(), b_data);
    EXPECT_TRUE(t.empty());
    EXPECT_GE(t.capacity(), mib - 100);
    EXPECT_GE(tw::take_pooled_buffer(3 * mib + mib / 2).capacity(), 4 * mib);
    EXPECT_EQ(tw::pooled_buffer_count(), 1u);
    tw::release_pooled_buffers();
    EXPECT_EQ(tw::pooled_buffer_bytes(), 0u);
}

TEST(BufferPool, OfEqualBuffersTakesTheOneUsedLast) {
    tw::release_pooled_buffers();
    const std::size_t mib = std::size_t{1} << 20;
    std::string a = buffer_of(mib), b = buffer_of(mib), c = buffer_of(mib), d = buffer_of(2 * mib);
    const char* a_data = a.data();
    const char* b_data = b.data();
    const char* c_data = c.data();
    tw::note_buffer_use(b_data);
    tw::note_buffer_use(a_data);
    tw::note_buffer_use(d.data());  // a larger buffer used later still loses to a fitting smaller one
    tw::give_pooled_buffer(a);
    tw::give_pooled_buffer(b);
    tw::give_pooled_buffer(c);  // never noted
    tw::give_pooled_buffer(d);
    EXPECT_EQ(tw::take_pooled_buffer(mib).data(), a_data);
    EXPECT_EQ(tw::take_pooled_buffer(mib).data(), b_data);
    EXPECT_EQ(tw::take_pooled_buffer(mib).data(), c_data);
    tw::release_pooled_buffers();
}

// A buffer nobody writes (an array made only for its charges) takes the fitting buffer used longest
// ago and leaves no use behind: the next written buffer is still the one used last.
TEST(BufferPool, AnUnreadTakeGetsTheBufferUsedLongestAgoAndIsNoUse) {
    tw::release_pooled_buffers();
    const std::size_t mib = std::size_t{1} << 20;
    std::string a = buffer_of(mib), b = buffer_of(mib), c = buffer_of(mib);
    const char* a_data = a.data();
    const char* b_data = b.data();
    const char* c_data = c.data();
    tw::note_buffer_use(c_data);
    tw::note_buffer_use(b_data);
    tw::note_buffer_use(a_data);
    tw::give_pooled_buffer(a);
    tw::give_pooled_buffer(b);
    tw::give_pooled_buffer(c);
    std::string unread = tw::take_pooled_buffer(mib, true);
    EXPECT_EQ(unread.data(), c_data);
    tw::give_pooled_buffer(unread);
    EXPECT_EQ(tw::take_pooled_buffer(mib).data(), a_data);
    EXPECT_EQ(tw::take_pooled_buffer(mib).data(), b_data);
    EXPECT_EQ(tw::take_pooled_buffer(mib).data(), c_data);
    tw::release_pooled_buffers();
}

TEST(BufferPool, StaysWithinItsCountAndBytes) {
    tw::release_pooled_buffers();
    for (int i = 0; i < 40; ++i) {
        std::string s = buffer_of(std::size_t{8} << 20);
        tw::give_pooled_buffer(s);
        EXPECT_LE(tw::pooled_buffer_count(), tw::kMaxPooledBuffers);
        EXPECT_LE(tw::pooled_buffer_bytes(), tw::kMaxPooledBytes);
    }
    EXPECT_GT(tw::pooled_buffer_count(), 0u);
    std::string huge = buffer_of(tw::kMaxPooledBytes + 1);
    tw::give_pooled_buffer(huge);
    EXPECT_LE(tw::pooled_buffer_bytes(), tw::kMaxPooledBytes);
    tw::release_pooled_buffers();
}

}  // namespace
