// The items of a tuple: up to two held in place (most tuples made and dropped in a loop are pairs,
// and a lookup of one then reads its slot alone), more in a vector. Read-only once made, but for
// the one fill of a tuple allocated unfilled. Copies are deep, as the heap's payloads need.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/heap/value.h"

namespace tw::py {

class TupleItems {
public:
    static constexpr std::size_t kInPlace = 2;

    TupleItems() noexcept {}
    TupleItems(std::span<const Value> items) { construct(items); }
    TupleItems(std::initializer_list<Value> items) : TupleItems(std::span<const Value>(items.begin(), items.size())) {}
    // Implicit, so that payloads are built from vectors as they were; a vector of more than
    // kInPlace values is taken over whole.
    TupleItems(std::vector<Value>&& items) {
        if (items.size() <= kInPlace) construct(items);
        else construct_spilled(std::move(items));
    }
    TupleItems(const std::vector<Value>& items) { construct(items); }
    TupleItems(const TupleItems& o) {
        if (o.spilled()) construct_spilled(std::vector<Value>(o.spilled_.items));
        else in_place_ = o.in_place_;
    }
    TupleItems(TupleItems&& o) noexcept {
        if (o.spilled()) construct_spilled(std::move(o.spilled_.items));
        else in_place_ = o.in_place_;
    }
    TupleItems& operator=(const TupleItems& o) {
        if (this != &o) assign(o);
        return *this;
    }
    TupleItems& operator=(TupleItems&& o) noexcept {
        if (this != &o) {
            destroy();
            if (o.spilled()) construct_spilled(std::move(o.spilled_.items));
            else in_place_ = o.in_place_;
        }
        return *this;
    }
    ~TupleItems() { destroy(); }

    std::size_t size() const {
        if (spilled()) return spilled_.items.size();
        return std::size_t(in_place_[0].is_present()) + std::size_t(in_place_[1].is_present());
    }
    bool empty() const { return size() == 0; }
    const Value* data() const { return spilled() ? spilled_.items.data() : in_place_.data(); }
    const Value& operator[](std::size_t i) const { return data()[i]; }
    const Value* begin() const { return data(); }
    const Value* end() const { return data() + size(); }
    operator std::span<const Value>() const { return {data(), size()}; }
    std::vector<Value> to_vector() const { return {begin(), end()}; }

    // Sets the items of a tuple allocated unfilled.
    void assign(std::span<const Value> items) {
        destroy();
        construct(items);
    }
    // The vector of a tuple of more than kInPlace items (nullptr for one held in place), for the
    // collector to keep its storage when the tuple is freed.
    std::vector<Value>* spilled_vector() { return spilled() ? &spilled_.items : nullptr; }

private:
    static_assert(std::is_trivially_copyable_v<Value> && sizeof(Value) == 16);
    // The last word in place is the second value's tag word; in a spilled list it holds this
    // mark, whose tag byte no value has.
    static constexpr std::uint64_t kSpilledMark = std::uint64_t(0xFD) << 56;
    struct Spilled {
        std::vector<Value> items;
        std::uint64_t mark = kSpilledMark;
    };
    static_assert(sizeof(std::vector<Value>) == 24 && sizeof(Spilled) == sizeof(std::array<Value, kInPlace>));

    bool spilled() const {
        std::uint64_t last;
        std::memcpy(&last, reinterpret_cast<const unsigned char*>(this) + sizeof(Spilled) - sizeof(last), sizeof(last));
        return last == kSpilledMark;
    }
    // Over items in place.
    void construct(std::span<const Value> items) {
        if (items.size() > kInPlace) {
            construct_spilled(std::vector<Value>(items.begin(), items.end()));
            return;
        }
        in_place_[0] = items.size() > 0 ? items[0] : Value::absent();
        in_place_[1] = items.size() > 1 ? items[1] : Value::absent();
    }
    void construct_spilled(std::vector<Value>&& items) { std::construct_at(&spilled_, Spilled{std::move(items)}); }
    void assign(const TupleItems& o) {
        if (spilled() && o.spilled()) {
            spilled_.items = o.spilled_.items;
            return;
        }
        destroy();
        if (o.spilled()) construct_spilled(std::vector<Value>(o.spilled_.items));
        else in_place_ = o.in_place_;
    }
    // Leaves no items, in place.
    void destroy() {
        if (spilled()) {
            std::destroy_at(&spilled_);
            std::construct_at(&in_place_);
        }
    }

    // Unused values in place are absent markers.
    union {
        std::array<Value, kInPlace> in_place_{};
        Spilled spilled_;
    };
};

static_assert(sizeof(TupleItems) == 32);

}  // namespace tw::py
