// Huge-page advice for large buffers about to be filled: the host then maps them with a few page
// faults instead of one per 4 KiB page. Advice only: nothing changes in what the buffer holds.
#pragma once

#include <cstddef>

namespace tw {

// Asks for huge pages over the whole 2 MiB pages that [data, data + size) covers (none when it
// covers none, or where the host has no such advice).
void prefer_huge_pages(void* data, std::size_t size);

}  // namespace tw
