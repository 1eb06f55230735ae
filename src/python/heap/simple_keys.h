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

struct SimpleFind {
    std::optional<std::uint64_t> slot;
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

}  // namespace tw::py
