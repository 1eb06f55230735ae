#include "base/buffer_pool.h"

#include <array>
#include <cstdint>
#include <utility>

namespace tw {

namespace {

struct Pool {
    std::array<std::string, kMaxPooledBuffers> buffers;
    std::array<std::uint64_t, kMaxPooledBuffers> used;  // each buffer's last noted use, 0 for none
    std::size_t count = 0;
    std::size_t bytes = 0;
};

Pool& pool() {
    thread_local Pool p;
    return p;
}

// The buffers noted last and when (a count of notes); an unused entry has stamp 0.
struct RecentUses {
    std::array<const void*, kRecentBufferUses> data{};
    std::array<std::uint64_t, kRecentBufferUses> stamp{};
    std::uint64_t clock = 0;
};

RecentUses& recent() {
    thread_local RecentUses r;
    return r;
}

std::uint64_t last_use(const void* data) {
    const RecentUses& r = recent();
    for (std::size_t i = 0; i < kRecentBufferUses; ++i)
        if (r.data[i] == data && r.stamp[i]) return r.stamp[i];
    return 0;
}

void remove_kept(Pool& p, std::size_t at) {
    // The rest keep their order (oldest first).
    for (std::size_t i = at + 1; i < p.count; ++i) {
        p.buffers[i - 1] = std::move(p.buffers[i]);
        p.used[i - 1] = p.used[i];
    }
    p.buffers[--p.count] = std::string();
}

}  // namespace

std::string take_pooled_buffer(std::size_t size, bool unread) {
    Pool& p = pool();
    if (size < kMinPooledBytes || p.count == 0) return {};
    // The smallest buffer that holds the size without wasting more than a quarter of it; of
    // equal ones the one used last, else the one given last.
    const std::size_t most = size + size / 4;
    std::size_t best = p.count;
    for (std::size_t i = p.count; i-- > 0;) {
        const std::size_t c = p.buffers[i].capacity();
        if (c < size || c > most) continue;
        if (best == p.count || c < p.buffers[best].capacity() ||
            (c == p.buffers[best].capacity() && (unread ? p.used[i] < p.used[best] : p.used[i] > p.used[best])))
            best = i;
    }
    if (best == p.count) return {};
    std::string out = std::move(p.buffers[best]);
    p.bytes -= out.capacity();
    remove_kept(p, best);
    out.clear();
    if (!unread) note_buffer_use(out.data());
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
        remove_kept(p, 0);
    }
    p.used[p.count] = last_use(buffer.data());
    p.buffers[p.count++] = std::move(buffer);
    p.bytes += c;
    buffer = std::string();
}

void note_buffer_use(const void* data) {
    RecentUses& r = recent();
    const std::uint64_t now = ++r.clock;
    std::size_t slot = 0;
    for (std::size_t i = 0; i < kRecentBufferUses; ++i) {
        if (r.data[i] == data) {
            slot = i;
            break;
        }
        if (r.stamp[i] < r.stamp[slot]) slot = i;
    }
    r.data[slot] = data;
    r.stamp[slot] = now;
}

void release_pooled_buffers() {
    Pool& p = pool();
    for (std::size_t i = 0; i < p.count; ++i) p.buffers[i] = std::string();
    p.count = 0;
    p.bytes = 0;
    recent() = RecentUses();
}

std::size_t pooled_buffer_count() { return pool().count; }
std::size_t pooled_buffer_bytes() { return pool().bytes; }

}  // namespace tw
