// A list of Values held through one pointer, for payloads whose lists are made once and seldom
// grown: the payload, and with it every heap slot, stays a few words smaller than a vector would
// leave it. Copies are deep, as the heap's payloads need.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/heap/value.h"

namespace tw::py {

class ValueList {
public:
    ValueList() = default;
    ValueList(std::initializer_list<Value> items) { assign(items.begin(), items.size()); }
    // Implicit, so that payloads are built from vectors as they were.
    ValueList(const std::vector<Value>& items) { assign(items.data(), items.size()); }
    ValueList(const Value* from, std::size_t n) { assign(from, n); }
    ValueList(const ValueList& o) { assign(o.data(), o.size()); }
    ValueList(ValueList&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
    ValueList& operator=(const ValueList& o) {
        if (this != &o) {
            clear();
            assign(o.data(), o.size());
        }
        return *this;
    }
    ValueList& operator=(ValueList&& o) noexcept {
        if (this != &o) {
            std::free(block_);
            block_ = std::exchange(o.block_, nullptr);
        }
        return *this;
    }
    ~ValueList() {
        if (block_) std::free(block_);
    }

    std::size_t size() const { return block_ ? block_->size : 0; }
    bool empty() const { return size() == 0; }
    const Value* data() const { return block_ ? items(block_) : nullptr; }
    Value* data() { return block_ ? items(block_) : nullptr; }
    const Value& operator[](std::size_t i) const { return data()[i]; }
    Value& operator[](std::size_t i) { return data()[i]; }
    const Value* begin() const { return data(); }
    const Value* end() const { return data() + size(); }
    Value* begin() { return data(); }
    Value* end() { return data() + size(); }

    void push_back(const Value& v) {
        if (!block_ || block_->size == block_->capacity) grow(size() + 1);
        items(block_)[block_->size++] = v;
    }
    // Keeps the storage.
    void clear() {
        if (block_) block_->size = 0;
    }
    std::size_t capacity() const { return block_ ? block_->capacity : 0; }
    // The storage, handed over for `adopt` or `free_storage`: the list is left empty without any.
    void* release_storage() { return std::exchange(block_, nullptr); }
    static void free_storage(void* storage) { std::free(storage); }
    // A list of the `n` values at `from` held in `storage`, which release_storage gave with
    // room for at least `n`.
    static ValueList adopt(void* storage, const Value* from, std::size_t n) {
        ValueList l;
        l.block_ = static_cast<Header*>(storage);
        std::memcpy(static_cast<void*>(items(l.block_)), from, n * sizeof(Value));
        l.block_->size = std::uint32_t(n);
        return l;
    }

private:
    static_assert(std::is_trivially_copyable_v<Value> && alignof(Value) <= 16);
    struct alignas(16) Header {
        std::uint32_t size;
        std::uint32_t capacity;
    };
    static Value* items(Header* h) { return reinterpret_cast<Value*>(h + 1); }
    static const Value* items(const Header* h) { return reinterpret_cast<const Value*>(h + 1); }

    void assign(const Value* from, std::size_t n) {
        if (n == 0) return;
        grow(n);
        std::memcpy(static_cast<void*>(items(block_)), from, n * sizeof(Value));
        block_->size = std::uint32_t(n);
    }
    // Room for at least `n` values, keeping those held.
    void grow(std::size_t n) {
        const std::size_t held = size();
        if (n > 0xFFFFFFFFu) throw std::bad_alloc();
        std::size_t capacity = block_ ? block_->capacity : 0;
        if (n <= capacity) return;
        capacity = std::max<std::size_t>({n, 2 * capacity, 2});
        if (capacity > 0xFFFFFFFFu) capacity = 0xFFFFFFFFu;
        void* p = std::realloc(block_, sizeof(Header) + capacity * sizeof(Value));
        if (!p) throw std::bad_alloc();
        block_ = static_cast<Header*>(p);
        block_->size = std::uint32_t(held);
        block_->capacity = std::uint32_t(capacity);
    }

    Header* block_ = nullptr;
};

}  // namespace tw::py
