// Large byte buffers kept by a thread after their owners let them go: the next buffer of about the
// same size takes one of them and reuses pages the host has already mapped for this process,
// instead of faulting (and clearing) fresh ones. Host memory only: a kept buffer is charged to
// nobody, and what a buffer holds when it is taken is unspecified. The pool keeps at most
// kMaxPooledBuffers buffers and kMaxPooledBytes bytes of capacity per thread.
#pragma once

#include <cstddef>
#include <string>

namespace tw {

inline constexpr std::size_t kMinPooledBytes = std::size_t{256} << 10;
inline constexpr std::size_t kMaxPooledBuffers = 64;
inline constexpr std::size_t kMaxPooledBytes = std::size_t{96} << 20;

// An empty string whose capacity holds `size` bytes (at most a quarter more) from the pool, or an
// empty string without capacity when the pool has none of that size. A buffer taken `unread`
// (one whose bytes nobody reads or writes) is the one of its size used longest ago, and taking it
// is not a use: the buffers the host's caches hold stay for the buffers that are written.
std::string take_pooled_buffer(std::size_t size, bool unread = false);

// Keeps `buffer`'s capacity for a later take when it is large and the pool has room; otherwise
// lets it go. `buffer` is left empty either way.
void give_pooled_buffer(std::string& buffer);

// Notes that the large buffer at `data` was just read or written. Of kept buffers of one size a
// take hands out the one used last (the one given last when none was noted), whose lines the
// host's caches are likeliest to hold. Only the last kRecentBufferUses buffers noted are
// remembered.
inline constexpr std::size_t kRecentBufferUses = 32;
void note_buffer_use(const void* data);

// Lets every kept buffer go and forgets the noted uses (tests, and hosts that want the memory back).
void release_pooled_buffers();

// The number of buffers kept and their capacity in bytes.
std::size_t pooled_buffer_count();
std::size_t pooled_buffer_bytes();

}  // namespace tw
