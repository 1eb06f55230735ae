#include "base/buffer_pool.h"

#include <array>
#include <utility>

namespace tw {

namespace {

struct Pool {
    std::array<std::string, kMaxPooledBuffers> buffers;
    std::size_t count = 0;
    std::size_t bytes = 0;
};

Pool& pool() {
    thread_local Pool p;
    return p;
}

}  // namespace

std::string take_pooled_buffer(std::size_t size) {
    Pool& p = pool();
    if (size < kMinPooledBytes || p.count == 0) return {};
    // The smallest buffer that holds the size without wasting more than a quarter of it; of
    // equal ones the one given last, whose lines the host's caches are likeliest to hold.
    const std::size_t most = size + size / 4;
    std::size_t best = p.count;
    for (std::size_t i = p.count; i-- > 0;) {
        const std::size_t c = p.buffers[i].capacity();
        if (c >= size && c <= most && (best == p.count || c < p.buffers[best].capacity())) best = i;
    }
    if (best == p.count) return {};
    std::string out = std::move(p.buffers[best]);
    p.bytes -= out.capacity();
    // The rest keep their order (oldest first).
    for (std::size_t i = best + 1; i < p.count; ++i) p.buffers[i - 1] = std::move(p.buffers[i]);
    p.buffers[--p.count] = std::string();
    out.clear();
    return out;
}

void give_pooled_buffer(std::string& buffer) {
    Pool& p = pool();
    const std::size_t c = buffer.capacity();
    if (c < kMinPooledBytes || c > kMaxPooledBytes) {
        std::string().swap(buffer);
        return;
    }
    // A full pool makes room by letting its oldest buffers go.
    while (p.count > 0 && (p.count == kMaxPooledBuffers || p.bytes + c > kMaxPooledBytes)) {
        p.bytes -= p.buffers[0].capacity();
        for (std::size_t i = 1; i < p.count; ++i) p.buffers[i - 1] = std::move(p.buffers[i]);
        p.buffers[--p.count] = std::string();
    }
    p.buffers[p.count++] = std::move(buffer);
    p.bytes += c;
    buffer = std::string();
}

void release_pooled_buffers() {
    Pool& p = pool();
    for (std::size_t i = 0; i < p.count; ++i) p.buffers[i] = std::string();
    p.count = 0;
    p.bytes = 0;
}

std::size_t pooled_buffer_count() { return pool().count; }
std::size_t pooled_buffer_bytes() { return pool().bytes; }

}  // namespace tw
