// split, rsplit, splitlines, join and replace of str. Pieces are views into the receiver's text
// (the caller makes them into str values).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/string/text.h"

namespace tw::py {

// Asked as the pieces of a split grow: whether `pieces` pieces, and what the caller makes of
// them, fit the memory left (it may charge for them).
class PieceRoom {
public:
    virtual bool grow(std::uint64_t pieces) = 0;

protected:
    ~PieceRoom() = default;
};

struct StrPieces {
    static constexpr std::size_t kFirstCheck = 1 << 16;
    std::vector<std::string_view> views;
    // Asked, from kFirstCheck pieces on, before the vector of views grows: when it says no, the
    // split ends there with `cut` set (the pieces found are then not all of them).
    PieceRoom* room = nullptr;
    bool cut = false;

    // false (with `cut` set) when the room asked says no (asked only when `Checked`).
    template <bool Checked>
    [[gnu::always_inline]] bool push(std::string_view v) {
        if (Checked && views.size() == views.capacity() && views.size() >= kFirstCheck) [[unlikely]] {
            if (!room->grow(views.size())) {
                cut = true;
                return false;
            }
        }
        views.push_back(v);
        return true;
    }
};

// `sep` absent: whitespace splitting. A negative maxsplit means no limit. ValueError "empty separator".
PyResult<StrPieces> str_split(std::string_view text, std::optional<std::string_view> sep, std::int64_t maxsplit,
                              PieceRoom* room = nullptr);
PyResult<StrPieces> str_rsplit(std::string_view text, std::optional<std::string_view> sep, std::int64_t maxsplit,
                               PieceRoom* room = nullptr);
PyResult<StrPieces> str_splitlines(Charges& charges, std::string_view text, bool keepends,
                                   PieceRoom* room = nullptr);

// join of str and bytes: items are added one at a time (one work unit and their length + 32 bytes
// of memory each), then the result's size is charged as memory and work. A total beyond 64 bits
// is the resource error `too_large`. A result that grows past kPiece bytes has its size charged
// ahead, a whole piece at a time, before the bytes are written (what `finish` charges is the
// rest), so that no more than a piece of it is ever held uncharged.
class Joiner {
public:
    static constexpr std::uint64_t kPiece = 1 << 20;
    Joiner(std::string_view sep, std::string_view too_large) : sep_(sep), too_large_(too_large) {}
    PyStatus add(Charges& charges, std::string_view item);
    // What `add` charges for an item: work units and memory bytes.
    static std::uint64_t item_work(std::string_view item) { return 1 + (item.size() + 32) / 64; }
    static std::uint64_t item_memory(std::string_view item) { return item.size() + 32; }
    // Room for `bytes` more of output.
    void reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }
    // `add` of an item whose charges the caller has made.
    PyStatus add_charged(Charges& charges, std::string_view item) {
        if (__builtin_add_overflow(total_, std::uint64_t(item.size()), &total_)) [[unlikely]]
            return fail_resource(too_large_);
        if (auto c = charge_growth(charges, item); !c) [[unlikely]]
            return c;
        if (count_++) {
            if (sep_.size() == 1) out_.push_back(sep_[0]);
            else out_.append(sep_);
        }
        out_.append(item);
        return {};
    }
    // Into a fresh joiner, `n` items whose charges the caller has made and whose sizes sum to
    // `bytes`: `write(i, p)` writes item i at `p` and returns the end of its bytes (it may write
    // up to 16 bytes past that end, which the next item or the slack after the result covers).
    // The result's size is charged, as `finish` would, before it is sized once and written in
    // one pass; when that charge fails, nothing is written.
    template <class Write>
    PyStatus add_all_charged(Charges& charges, std::size_t n, std::uint64_t bytes, Write&& write) {
        count_ = n;
        total_ = bytes;
        std::uint64_t size;
        if (n == 0 || __builtin_mul_overflow(std::uint64_t(sep_.size()), n - 1, &size) ||
            __builtin_add_overflow(size, bytes, &size))
            return {};  // `finish` fails
        if (auto c = charges.charge_memory(size); !c) [[unlikely]]
            return c;
        if (auto c = charges.charge_work(size); !c) [[unlikely]]
            return c;
        charged_ = size;
        const std::string_view sep = sep_;
        out_.resize_and_overwrite(size + 16, [&](char* p, std::size_t) {
            char* const start = p;
            for (std::size_t i = 0; i < n; ++i) {
                if (i) {
                    if (sep.size() == 1) *p++ = sep[0];
                    else p = std::copy(sep.begin(), sep.end(), p);
                }
                p = write(i, p);
            }
            return std::size_t(p - start);
        });
        return {};
    }
    PyResult<std::string> finish(Charges& charges);
    std::uint64_t count() const { return count_; }
    std::size_t separator_size() const { return sep_.size(); }

private:
    // The result's memory and work.
    [[gnu::always_inline]] static PyStatus charge_result(Charges& charges, std::uint64_t bytes) {
        if (auto c = charges.charge_memory(bytes); !c) return c;
        return charges.charge_work(bytes);
    }
    // Before `item` (and the separator ahead of it) is written: the whole pieces of the result
    // it takes past those charged.
    PyStatus charge_growth(Charges& charges, std::string_view item) {
        const std::uint64_t next = out_.size() + (count_ ? sep_.size() : 0) + item.size();
        if (next - charged_ <= kPiece) [[likely]]
            return {};
        const std::uint64_t pieces = (next - charged_) / kPiece * kPiece;
        if (auto c = charge_result(charges, pieces); !c) return c;
        charged_ += pieces;
        return {};
    }

    std::string sep_;
    std::string_view too_large_;
    std::string out_;
    std::uint64_t count_ = 0, total_ = 0;  // items and their bytes
    std::uint64_t charged_ = 0;            // bytes of the result charged ahead of `finish`
};
inline Joiner str_joiner(std::string_view sep) { return Joiner(sep, "joined string is too large"); }

// A negative count means no limit; an empty `old` inserts `with` before every code point and at the end.
PyResult<std::string> str_replace(Charges& charges, std::string_view text, std::string_view old,
                                  std::string_view with, std::int64_t count);

}  // namespace tw::py
