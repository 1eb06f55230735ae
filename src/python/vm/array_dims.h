// The shape or strides of an array view: a sequence of 64-bit integers held in place up to four
// axes (nearly every array), on the host heap beyond. Array records, their copies and the numeric
// library's shape temporaries then cost no allocation for the common ranks. The in-place room and
// the heap block's pointer and room share their bytes, so a sequence takes 40 bytes (36 of them
// used): an array record holds two. The interface is the part of std::vector's the library uses;
// iterators are plain pointers.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "base/panic.h"

namespace tw::py {

template <class T>
class ArrayDims {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    static constexpr std::size_t kInPlace = 4;
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;
    using reverse_iterator = std::reverse_iterator<T*>;
    using const_reverse_iterator = std::reverse_iterator<const T*>;

    ArrayDims() = default;
    explicit ArrayDims(std::size_t n) { resize(n); }
    ArrayDims(std::size_t n, const T& v) { assign(n, v); }
    ArrayDims(std::initializer_list<T> items) { assign(items.begin(), items.end()); }
    template <std::input_iterator It>
    ArrayDims(It first, It last) { assign(first, last); }
    ArrayDims(std::span<const T> items) { assign(items.begin(), items.end()); }
    ArrayDims(const std::vector<T>& items) { assign(items.begin(), items.end()); }
    ArrayDims(const ArrayDims& o) { assign(o.begin(), o.end()); }
    ArrayDims(ArrayDims&& o) noexcept { take(o); }
    ArrayDims& operator=(const ArrayDims& o) {
        if (this != &o) assign(o.begin(), o.end());
        return *this;
    }
    ArrayDims& operator=(ArrayDims&& o) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }
    ArrayDims& operator=(std::initializer_list<T> items) {
        assign(items.begin(), items.end());
        return *this;
    }
    ~ArrayDims() {
        if (on_heap()) delete[] big_.items;
    }

    // A copy as a vector, for the interfaces that take one.
    operator std::vector<T>() const { return std::vector<T>(begin(), end()); }
    std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

    std::size_t size() const { return count_ & kCountMask; }
    bool empty() const { return size() == 0; }
    std::size_t capacity() const { return on_heap() ? big_.capacity : kInPlace; }
    T* data() { return on_heap() ? big_.items : few_; }
    const T* data() const { return on_heap() ? big_.items : few_; }
    T* begin() { return data(); }
    T* end() { return data() + size(); }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size(); }
    const T* cbegin() const { return begin(); }
    const T* cend() const { return end(); }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    T& front() { return data()[0]; }
    const T& front() const { return data()[0]; }
    T& back() { return data()[size() - 1]; }
    const T& back() const { return data()[size() - 1]; }

    void reserve(std::size_t n) {
        if (n > capacity()) grow_to(n);
    }
    void clear() { set_size(0); }
    void resize(std::size_t n) { resize(n, T{}); }
    void resize(std::size_t n, const T& v) {
        reserve(n);
        if (n > size()) std::fill(data() + size(), data() + n, v);
        set_size(n);
    }
    void assign(std::size_t n, const T& v) {
        set_size(0);
        resize(n, v);
    }
    template <std::input_iterator It>
    void assign(It first, It last) {
        set_size(0);
        if constexpr (std::forward_iterator<It>) {
            const auto n = std::size_t(std::distance(first, last));
            reserve(n);
            std::copy(first, last, data());
            set_size(n);
        } else {
            for (; first != last; ++first) push_back(T(*first));
        }
    }
    void push_back(const T& v) {
        const T copy = v;  // v may lie in this sequence
        if (size() == capacity()) grow_to(2 * size());
        data()[size()] = copy;
        ++count_;
    }
    template <class... A>
    T& emplace_back(A&&... a) {
        push_back(T(std::forward<A>(a)...));
        return back();
    }
    void pop_back() { --count_; }
    T* insert(const T* pos, const T& v) { return insert(pos, std::size_t(1), v); }
    T* insert(const T* pos, std::size_t n, const T& v) {
        const T copy = v;
        T* at = open_gap(pos, n);
        std::fill(at, at + n, copy);
        return at;
    }
    template <std::forward_iterator It>
    T* insert(const T* pos, It first, It last) {
        // A copy first: the range may lie in this sequence.
        const ArrayDims items(first, last);
        T* at = open_gap(pos, items.size());
        std::copy(items.begin(), items.end(), at);
        return at;
    }
    T* insert(const T* pos, std::initializer_list<T> items) { return insert(pos, items.begin(), items.end()); }
    T* erase(const T* pos) { return erase(pos, pos + 1); }
    T* erase(const T* first, const T* last) {
        T* f = begin() + (first - begin());
        const std::size_t n = std::size_t(last - first);
        std::copy(f + n, end(), f);
        count_ -= std::uint32_t(n);
        return f;
    }
    void swap(ArrayDims& o) noexcept {
        ArrayDims t(std::move(o));
        o = std::move(*this);
        *this = std::move(t);
    }

    friend bool operator==(const ArrayDims& a, const ArrayDims& b) { return std::ranges::equal(a, b); }
    friend auto operator<=>(const ArrayDims& a, const ArrayDims& b) {
        return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const ArrayDims& a, const std::vector<T>& b) { return std::ranges::equal(a, b); }

private:
    static constexpr std::uint32_t kOnHeap = 1u << 31, kCountMask = kOnHeap - 1;
    bool on_heap() const { return count_ & kOnHeap; }
    void set_size(std::size_t n) { count_ = (count_ & kOnHeap) | std::uint32_t(n); }
    void release() {
        if (on_heap()) delete[] big_.items;
        count_ &= kCountMask;
    }
    // The in-place items or the heap block, whichever `o` holds: the union's bytes hold either.
    void take(ArrayDims& o) {
        count_ = o.count_;
        std::memcpy(few_, o.few_, sizeof few_);
        o.count_ = 0;
    }
    void grow_to(std::size_t n) {
        n = std::max(n, 2 * kInPlace);
        if (n > kMaxSize) panic("array dimensions beyond 2**31 items");
        T* bigger = new T[n];
        std::copy(begin(), end(), bigger);
        release();
        big_ = {bigger, std::uint32_t(n)};
        count_ |= kOnHeap;
    }
    T* open_gap(const T* pos, std::size_t n) {
        const std::size_t at = std::size_t(pos - begin());
        reserve(size() + n);
        T* p = data();
        std::copy_backward(p + at, p + size(), p + size() + n);
        count_ += std::uint32_t(n);
        return p + at;
    }

    static constexpr std::size_t kMaxSize = INT32_MAX;
    struct Block {
        T* items;
        std::uint32_t capacity;
    };
    union {
        T few_[kInPlace] = {};
        Block big_;
    };
    // The count, and kOnHeap when the items lie in a heap block: 32 bits, so that a member after
    // the sequence may lie in its last four bytes (see PyArrayView).
    std::uint32_t count_ = 0;
};
static_assert(sizeof(ArrayDims<std::uint64_t>) == 40);

}  // namespace tw::py
