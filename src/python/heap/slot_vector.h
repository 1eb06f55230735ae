// A vector with room for its first few records inline.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

namespace tw::py {

// A vector of plain records whose first N live in the record that holds it, all of them in an
// allocation of their own past that: the entry slots of a mapping (most dicts a program makes hold
// a handful of entries, and a small table is then one host allocation with its slots and index)
// and the slot values of a scope (a call's scope of a few locals is one allocation, its record,
// and none when a spare record is reused). Records are copied one by one (a large vector's copy
// as a loop of records, not a byte copy).
template <class Slot, std::size_t N>
class SlotVector {
    static_assert(std::is_trivially_copyable_v<Slot>);

public:
    SlotVector() = default;
    SlotVector(const SlotVector& o) { assign(o.begin(), o.end()); }
    SlotVector(SlotVector&& o) noexcept { take(o); }
    SlotVector& operator=(const SlotVector& o) {
        if (this != &o) assign(o.begin(), o.end());
        return *this;
    }
    SlotVector& operator=(SlotVector&& o) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }
    ~SlotVector() { release(); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }
    Slot* data() { return data_; }
    const Slot* data() const { return data_; }
    Slot* begin() { return data_; }
    Slot* end() { return data_ + size_; }
    const Slot* begin() const { return data_; }
    const Slot* end() const { return data_ + size_; }
    Slot& operator[](std::size_t i) { return data_[i]; }
    const Slot& operator[](std::size_t i) const { return data_[i]; }
    Slot& back() { return data_[size_ - 1]; }
    const Slot& back() const { return data_[size_ - 1]; }

    void push_back(const Slot& slot) {
        if (size_ == capacity_) [[unlikely]]
            grow(size_ + 1);
        data_[size_++] = slot;
    }
    void pop_back() { --size_; }
    void clear() { size_ = 0; }
    void reserve(std::size_t n) {
        if (n > capacity_) grow(n);
    }
    // Shrinks, or grows with empty slots.
    void resize(std::size_t n) {
        reserve(n);
        for (std::size_t i = size_; i < n; ++i) data_[i] = Slot{};
        size_ = n;
    }
    void assign(const Slot* first, const Slot* last) {
        const std::size_t n = std::size_t(last - first);
        size_ = 0;
        reserve(n);
        std::uninitialized_copy(first, last, data_);
        size_ = n;
    }
    void assign(std::size_t n, const Slot& slot) {
        size_ = 0;
        reserve(n);
        std::uninitialized_fill(data_, data_ + n, slot);
        size_ = n;
    }

private:
    Slot* local() { return reinterpret_cast<Slot*>(local_); }
    // Room for at least `n` slots, twice the present room at least.
    void grow(std::size_t n) {
        const std::size_t room = std::max(n, 2 * capacity_);
        Slot* moved = static_cast<Slot*>(::operator new(room * sizeof(Slot)));
        std::uninitialized_copy(data_, data_ + size_, moved);
        if (data_ != local()) ::operator delete(data_);
        data_ = moved;
        capacity_ = room;
    }
    void release() {
        if (data_ != local()) ::operator delete(data_);
        data_ = local();
        size_ = 0;
        capacity_ = N;
    }
    void take(SlotVector& o) {
        if (o.data_ == o.local()) {
            std::uninitialized_copy(o.data_, o.data_ + o.size_, local());
            data_ = local();
            capacity_ = N;
        } else {
            data_ = o.data_;
            capacity_ = o.capacity_;
        }
        size_ = o.size_;
        o.data_ = o.local();
        o.size_ = 0;
        o.capacity_ = N;
    }

    Slot* data_ = local();
    std::size_t size_ = 0;
    std::size_t capacity_ = N;
    alignas(Slot) unsigned char local_[N * sizeof(Slot)];
};

}  // namespace tw::py
