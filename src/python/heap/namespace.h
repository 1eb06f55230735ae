// Interned identifiers and the name tables of modules, classes and scopes.
//
// `Symbols` numbers each identifier text once per heap (32-bit symbol numbers, in order of
// interning) and charges text length + 24 bytes of memory per new text. A `Namespace` (payload
// of heap kind Namespace) holds local slots addressed by slot number, an entry table of
// (symbol, Value) in order of first binding with a hashed index from the 9th entry on, and an
// optional parent scope.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "python/heap/box.h"
#include "python/heap/error.h"
#include "python/heap/flat_map.h"
#include "python/heap/slot_vector.h"
#include "python/heap/value.h"

namespace tw {
class ResourceMeter;
}

namespace tw::py {

using Symbol = std::uint32_t;

class Symbols {
public:
    // The number of `text`, interning it when new. Errors: "too many Python identifiers",
    // "identifier storage size overflow", "modeled symbol table size overflow" (Unsupported),
    // "memory limit exceeded" (Resource; nothing recorded).
    PyResult<Symbol> intern(std::string_view text, ResourceMeter& meter);
    // Interning without a budget, for the fixed names of the runtime's own tables; charged to
    // the modeled size only. Panics past 2^32 names.
    Symbol intern_static(std::string_view text);
    // The number of an interned text, without interning.
    std::optional<Symbol> lookup(std::string_view text) const;
    // The text of a symbol; an unknown number is a broken invariant.
    std::string_view name_of(Symbol s) const;
    std::size_t size() const { return shared_count_ + texts_.size(); }
    // Makes every name interned so far part of a read-only block that copies of the table hold
    // instead of copying (the names of the runtime's own tables, interned once per process).
    void share();
    std::uint64_t modeled_size() const { return modeled_size_; }
    // The part of the modeled size that `intern` charged to a meter (names interned with
    // `intern_static` are charged to the modeled size only).
    std::uint64_t metered_size() const { return metered_size_; }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    Symbol insert(std::string_view text, std::uint64_t new_size);
    // An interned text as the table keeps it, and its symbol.
    struct Found {
        std::string_view text;
        Symbol symbol = 0;
    };
    std::optional<Found> find(std::string_view text) const;
    // The symbols of the last texts asked for, by where the text asked with lies (the runtime asks
    // for the same literals again and again) or, for a short text, by its bytes (see `recent`): a
    // comparison of the texts confirms a hit without hashing. Each entry views the interned text,
    // which every copy of the table shares.
    struct RecentText {
        std::string_view text;
        Symbol symbol = 0;
    };
    // The entry for `text`. A short text (a keyword's name, an attribute's) is placed by its
    // bytes, wherever it lies: a name read from the key of a dict made anew each call finds the
    // entry its earlier copies left.
    RecentText& recent(std::string_view text) const {
        std::uint64_t key = std::uint64_t(reinterpret_cast<std::uintptr_t>(text.data())) ^ text.size();
        if (const std::size_t n = text.size(); n != 0 && n <= 16) {
            std::uint64_t lo = 0, hi = 0;
            std::memcpy(&lo, text.data(), n < 8 ? n : 8);
            if (n > 8) std::memcpy(&hi, text.data() + 8, n - 8);
            key = lo ^ (hi * 0xC2B2AE3D27D4EB4Full) ^ (std::uint64_t(n) << 59);
        }
        return recent_[(key * 0x9E3779B97F4A7C15ull) >> 56];
    }
    static constexpr std::size_t kRecentTexts = 256;

    // Texts are shared immutable strings: the array and the map's keys point at the same text,
    // so a copied table keeps valid keys.
    using Texts = std::vector<std::shared_ptr<const std::string>>;
    using Index = std::unordered_map<std::string_view, Symbol, TextHash, std::equal_to<>>;
    // The names made read-only by `share`: symbols 0 to shared_count_ - 1.
    struct SharedNames {
        Texts texts;
        Index index;
    };
    std::shared_ptr<const SharedNames> shared_;
    std::size_t shared_count_ = 0;

    // The names interned since, symbols from shared_count_ on, are written one after another into
    // blocks that never move, so that a view of a name stays valid while the table lives; a
    // program that makes millions of names then holds little more than their bytes. A copy of
    // the table shares the blocks it has and writes its next names into blocks of its own (the
    // room left in the last one is the original's).
    class TextBlocks {
    public:
        TextBlocks() = default;
        TextBlocks(const TextBlocks& o) : blocks_(o.blocks_) {}
        TextBlocks& operator=(const TextBlocks& o) {
            blocks_ = o.blocks_;
            room_ = nullptr;
            room_left_ = 0;
            return *this;
        }
        TextBlocks(TextBlocks&& o) noexcept
            : blocks_(std::move(o.blocks_)), room_(std::exchange(o.room_, nullptr)),
              room_left_(std::exchange(o.room_left_, 0)) {}
        TextBlocks& operator=(TextBlocks&& o) noexcept {
            blocks_ = std::move(o.blocks_);
            room_ = std::exchange(o.room_, nullptr);
            room_left_ = std::exchange(o.room_left_, 0);
            return *this;
        }
        // A lasting copy of `text`.
        std::string_view keep(std::string_view text);

    private:
        static constexpr std::size_t kBlockBytes = 64 * 1024;
        std::vector<std::shared_ptr<char[]>> blocks_;
        char* room_ = nullptr;
        std::size_t room_left_ = 0;
    };
    // Open addressing over the names interned since: a slot holds the name's position among them
    // + 1 (0: empty) and the high half of its text's hash. At most half full.
    struct IndexSlot {
        std::uint32_t position_plus_one = 0;
        std::uint32_t hash_high = 0;
    };
    void place(std::uint64_t hash, std::uint32_t position);
    void grow_index();
    TextBlocks blocks_;
    std::vector<std::string_view> texts_;
    std::vector<IndexSlot> index_;
    mutable std::array<RecentText, kRecentTexts> recent_{};
    std::uint64_t modeled_size_ = 0;
    std::uint64_t metered_size_ = 0;
};

inline std::string_view symbol_text(const Symbols& symbols, Symbol s) { return symbols.name_of(s); }

// A names tag no namespace of the process has had yet; tags only grow.
std::uint64_t next_names_tag();

struct NamespaceEntry {
    Symbol symbol = 0;
    Value value;
};

class NamespaceBlocks;

// What every scope reads and writes comes first, the hashed index, which only namespaces of many
// names have, last: a scope made in a record that a freed one left touches fewer of its lines.
class Namespace {
public:
    // A record made in the blocks of a heap goes back to them, any other to the allocator. Out
    // of line: the owners' destructors, mostly of moved-from pointers, stay a test in line.
    [[gnu::noinline]] static void operator delete(Namespace* p, std::destroying_delete_t);

    // Names bound in order; from the 9th entry on an index maps symbols to positions, and stays
    // when names are removed.
    static constexpr std::size_t kIndexThreshold = 9;

    // Absent Value = unbound slot; a scope of a few slots keeps them in the record.
    static constexpr std::size_t kInlineSlots = 4;
    SlotVector<Value, kInlineSlots> slots;
    std::optional<Value> parent;
    std::shared_ptr<const std::vector<Symbol>> slot_names;
    // Whether the namespace stands for the dict held as its `parent`: the globals of code that
    // exec or eval ran over a dict, whose names live in the dict (the namespace binds none).
    bool linked() const { return linked_; }
    Value linked_dict() const { return linked_ ? *parent : Value::absent(); }
    // Makes this (empty) namespace stand for `dict`, under a names tag of its own so that no
    // name site remembered for another namespace matches it.
    void link_dict(Value dict) {
        parent = dict;
        linked_ = true;
        names_tag_ = next_names_tag();
    }

    // The bound value of a symbol in the entry table.
    const Value* get(Symbol s) const;
    Value* get(Symbol s) { return const_cast<Value*>(std::as_const(*this).get(s)); }
    std::optional<std::size_t> index_of(Symbol s) const;
    // Binds; the previous value when rebinding (its position is kept).
    std::optional<Value> insert(Symbol s, Value v);
    // Removes an entry, later entries keep their order; the removed value.
    std::optional<Value> remove(Symbol s);
    void rebuild_index();
    // A slot name first, then the entry table; none for an unbound slot.
    const Value* find(Symbol s) const;
    // `find`, telling also whether a slot of that name is unbound.
    const Value* find(Symbol s, bool& unbound_slot) const;
    static std::optional<std::size_t> slot_index(const std::vector<Symbol>* slot_names, Symbol s);

    // Changes whenever a name is bound anew or removed (not when one is rebound), to a number no
    // other namespace of the process has had; 0 until the first change. Equal tags: the same
    // names are bound.
    std::uint64_t names_tag() const { return names_tag_; }

    const std::vector<NamespaceEntry>& entries() const { return entries_; }
    std::vector<NamespaceEntry>& entries_mut() { return entries_; }
    bool has_index() const { return has_index_; }
    std::size_t index_size() const { return has_index_ ? entries_.size() : 0; }

    // Back to the state of a new namespace, keeping the room of its slots, for reuse. The slot
    // names stay: the next scope made in it is often one of the same function, which then keeps
    // them without a change of their count of owners.
    void clear_for_reuse() {
        slots.clear();
        parent.reset();
        linked_ = false;
        entries_.clear();
        // Only a namespace with an index has anything in it.
        if (has_index_) {
            index_.clear();
            has_index_ = false;
        }
        names_tag_ = 0;
    }

    // kBaseBytes + kSlotBytes per slot value + kEntryBytes per name entry; "modeled scope size
    // overflow".
    PyResult<std::uint64_t> modeled_size() const;
    static constexpr std::uint64_t kBaseBytes = 80, kSlotBytes = 16, kEntryBytes = 48;

    // The bytes from the start that hold all but the index.
    static constexpr std::size_t kHotBytes = 168;

private:
    std::vector<NamespaceEntry> entries_;
    bool has_index_ = false;
    bool linked_ = false;
    std::uint64_t names_tag_ = 0;
    FlatU64Map<std::uint32_t> index_;  // symbol -> position; empty without has_index_
    // The blocks the record was made in, if any; a copy is made by the allocator.
    struct BlocksRef {
        NamespaceBlocks* blocks = nullptr;
        BlocksRef() = default;
        BlocksRef(const BlocksRef&) {}
        BlocksRef& operator=(const BlocksRef&) { return *this; }
    };
    BlocksRef made_in_;
    friend class NamespaceBlocks;
};

// Room for the scope records of one heap, kMaxChunks chunks of kChunkRecords records at most:
// the records of the scopes that calls make come from a chunk, a few instructions each, and a
// freed one's block is kept for the next (the heap keeps freed records among its spares, and
// frees the rest). Past the most chunks, records come from the allocator. Host memory only; a
// chunk is given back when the heap and every record made in it are gone.
class NamespaceBlocks {
public:
    static constexpr std::size_t kChunkRecords = 64, kMaxChunks = 128;

    // New blocks for a heap, which gives them up with `release_owner`.
    static NamespaceBlocks* make_owned() { return new NamespaceBlocks; }
    // A new empty record.
    Box<Namespace> make() {
        void* p;
        if (!free_.empty()) {
            p = free_.back();
            free_.pop_back();
        } else if (next_ < kChunkRecords) {
            p = chunks_.back() + next_++ * sizeof(Namespace);
        } else if (chunks_.size() < kMaxChunks) {
            chunks_.push_back(static_cast<std::byte*>(::operator new(kChunkRecords * sizeof(Namespace))));
            p = chunks_.back();
            next_ = 1;
        } else {
            return Box<Namespace>::make();
        }
        Namespace* ns = ::new (p) Namespace();
        ns->made_in_.blocks = this;
        ++live_;
        return Box<Namespace>(std::unique_ptr<Namespace>(ns));
    }
    // The block of a record made here, its destructor run.
    void give(void* p) {
        --live_;
        if (owned_) free_.push_back(p);
        else if (live_ == 0) delete this;
    }
    // The heap is gone: the chunks go once no record made in them is left.
    void release_owner() {
        owned_ = false;
        if (live_ == 0) delete this;
    }

private:
    NamespaceBlocks() = default;
    ~NamespaceBlocks() {
        for (std::byte* c : chunks_) ::operator delete(c);
    }

    std::vector<std::byte*> chunks_;
    std::vector<void*> free_;
    std::size_t next_ = kChunkRecords;  // the next unused record of the last chunk
    std::size_t live_ = 0;
    bool owned_ = true;
};

// A heap's NamespaceBlocks: a copied heap has blocks of its own, a moved one takes them along.
class OwnedNamespaceBlocks {
public:
    OwnedNamespaceBlocks() : p_(NamespaceBlocks::make_owned()) {}
    OwnedNamespaceBlocks(const OwnedNamespaceBlocks&) : p_(NamespaceBlocks::make_owned()) {}
    OwnedNamespaceBlocks(OwnedNamespaceBlocks&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    OwnedNamespaceBlocks& operator=(const OwnedNamespaceBlocks&) { return *this; }
    OwnedNamespaceBlocks& operator=(OwnedNamespaceBlocks&& o) noexcept {
        if (this != &o) {
            if (p_) p_->release_owner();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~OwnedNamespaceBlocks() {
        if (p_) p_->release_owner();
    }
    // A new empty record, from the blocks while the heap has them.
    Box<Namespace> make() { return p_ ? p_->make() : Box<Namespace>::make(); }

private:
    NamespaceBlocks* p_;
};

}  // namespace tw::py
