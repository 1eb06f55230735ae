// Lookups of keys whose equality is their bits (inline ints and inline strs), decided without
// running Python code.
#pragma once

#include <cstdint>
#include <optional>

#include "python/heap/mapping.h"

namespace tw::py {

// Keys whose equality is their bits: inline ints and inline strs (an inline str never equals
// another inline str with other bytes, nor an int).
inline bool is_simple_key(const Value& v) { return v.is_int() || v.is_inline_str(); }
inline bool same_simple_kind(const Value& a, const Value& b) {
    return (a.is_int() && b.is_int()) || (a.is_inline_str() && b.is_inline_str());
}

// The slot a lookup found, or none: one word (none is all ones), so that a lookup's result stays
// in registers through the inlined paths that pass it on, where an optional's flag byte beside its
// value sent each copy through memory.
class FoundSlot {
public:
    static constexpr std::uint64_t kNone = ~std::uint64_t(0);
    constexpr FoundSlot() = default;
    constexpr FoundSlot(std::nullopt_t) {}
    constexpr FoundSlot(std::uint64_t slot) : slot_(slot) {}
    constexpr FoundSlot& operator=(std::uint64_t slot) {
        slot_ = slot;
        return *this;
    }
    constexpr explicit operator bool() const { return slot_ != kNone; }
    constexpr bool has_value() const { return slot_ != kNone; }
    constexpr std::uint64_t operator*() const { return slot_; }
    constexpr std::optional<std::uint64_t> as_optional() const {
        return slot_ != kNone ? std::optional(slot_) : std::nullopt;
    }
    constexpr void reset() { slot_ = kNone; }

private:
    std::uint64_t slot_ = kNone;
};

struct SimpleFind {
    FoundSlot slot;
    std::uint64_t compared = 0;  // candidates looked at, each paid like a comparison
};

// The lookup of a simple key decided without running Python code: every candidate of its hash
// is the key itself or a simple key of its kind. None when some candidate needs a real ==.
template <class Table>
[[gnu::always_inline]] inline std::optional<SimpleFind> find_simple(const Table& t, std::uint64_t hash,
                                                                    const Value& key) {
    if (!is_simple_key(key)) return std::nullopt;
    SimpleFind r;
    bool simple = true;
    t.find_candidate(hash, [&](std::uint64_t i) {
        ++r.compared;
        const Value& stored = t.slots[i].key;
        if (stored == key) {
            r.slot = i;
            return true;
        }
        simple = same_simple_kind(stored, key);
        return !simple;
    });
    if (!simple) return std::nullopt;
    return r;
}

// find_simple written into `r`: false where find_simple gives none. The hot lookups (dict.get, a
// subscript, a store) take this form, which leaves no optional to copy out.
template <class Table>
[[gnu::always_inline]] inline bool find_simple_into(const Table& t, std::uint64_t hash, const Value& key,
                                                    SimpleFind& r) {
    if (!is_simple_key(key)) return false;
    std::uint64_t compared = 0, found = FoundSlot::kNone;
    bool simple = true;
    t.find_candidate(hash, [&](std::uint64_t i) {
        ++compared;
        const Value& stored = t.slots[i].key;
        if (stored == key) {
            found = i;
            return true;
        }
        simple = same_simple_kind(stored, key);
        return !simple;
    });
    if (!simple) return false;
    r.compared = compared;
    r.slot = found;
    return true;
}

}  // namespace tw::py
