/*
 * Numbers identifier texts and binds those numbers to values in scopes. A search for a text goes
 * through a read-only shared block, then an open-addressed index of the names added since; a miss
 * on interning copies the bytes into blocks that never move and takes the next number. A scope
 * keeps its bindings in an array in order of binding, scanned while short and hashed once it
 * reaches nine entries, and a search by name tries the local slots before that array. Binding a
 * new name or removing one takes a fresh tag from a process-wide counter.
 */
#include "python/heap/namespace.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/panic.h"
#include "kernel/meter.h"

namespace tw::py {

namespace {
constexpr std::uint64_t kSymbolOverhead = 24;
// Symbols are 32-bit numbers, and the index of the names interned since sharing counts them + 1.
constexpr std::uint64_t kMaxSymbols = (std::uint64_t(1) << 32) - 1;
}  // namespace

// The first tag handed out is 1, which leaves 0 for a namespace whose names have not changed yet.
// Relaxed order is enough, because the atomic addition alone keeps two threads from getting the
// same number.
std::uint64_t next_names_tag() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string_view Symbols::TextBlocks::keep(std::string_view text) {
    if (text.empty()) return {};
    // With 100 bytes left, a text of 20000 bytes (over 65536 / 4 = 16384) gets its own block and
    // the 100 bytes stay usable, while one of 200 bytes starts a new block and the 100 are given
    // up.
    if (text.size() > room_left_) {
        // A long text has a block of its own; the room of the current block stays.
        if (text.size() > kBlockBytes / 4) {
            std::shared_ptr<char[]> block(new char[text.size()]);
            std::memcpy(block.get(), text.data(), text.size());
            blocks_.push_back(block);
            return {block.get(), text.size()};
        }
        std::shared_ptr<char[]> block(new char[kBlockBytes]);
        room_ = block.get();
        room_left_ = kBlockBytes;
        blocks_.push_back(std::move(block));
    }
    std::memcpy(room_, text.data(), text.size());
    const std::string_view kept(room_, text.size());
    room_ += text.size();
    room_left_ -= text.size();
    return kept;
}

// Probes linearly from the low bits of the hash and wraps by the mask, so the index size must be a
// power of two. No duplicate is looked for: the caller must know the text is absent. The loop ends
// because the index is kept at least half empty.
void Symbols::place(std::uint64_t hash, std::uint32_t position) {
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        if (index_[i].position_plus_one == 0) {
            index_[i] = IndexSlot{position + 1, std::uint32_t(hash >> 32)};
            return;
        }
    }
}

void Symbols::grow_index() {
    index_.assign(std::max<std::size_t>(64, index_.size() * 2), IndexSlot{});
    for (std::size_t i = 0; i < texts_.size(); ++i) place(TextHash{}(texts_[i]), std::uint32_t(i));
}

Symbol Symbols::insert(std::string_view text, std::uint64_t new_size) {
    const Symbol id = Symbol(size());
    // The first name makes 64 slots, and the 33rd (2 * 33 > 64) doubles them to 128. Growing comes
    // before the push, so grow_index places only the earlier names and the new one is placed once,
    // below.
    if (2 * (texts_.size() + 1) > index_.size()) grow_index();
    const std::string_view kept = blocks_.keep(text);
    texts_.push_back(kept);
    place(TextHash{}(kept), std::uint32_t(texts_.size() - 1));
    modeled_size_ = new_size;
    return id;
}

std::optional<Symbols::Found> Symbols::find(std::string_view text) const {
    if (shared_)
        if (auto it = shared_->index.find(text); it != shared_->index.end()) return Found{it->first, it->second};
    if (index_.empty()) return std::nullopt;
    const std::uint64_t hash = TextHash{}(text);
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const IndexSlot& slot = index_[i];
        if (slot.position_plus_one == 0) return std::nullopt;
        // A different high half proves the texts differ without reading the kept one; an equal
        // half still needs the comparison below.
        if (slot.hash_high != std::uint32_t(hash >> 32)) continue;
        const std::string_view kept = texts_[slot.position_plus_one - 1];
        if (kept == text) return Found{kept, Symbol(shared_count_ + slot.position_plus_one - 1)};
    }
}

void Symbols::share() {
    if (texts_.empty()) return;
    // The old block is copied, not extended, since copies of this table may hold it too.
    auto block = shared_ ? std::make_shared<SharedNames>(*shared_) : std::make_shared<SharedNames>();
    for (const std::string_view text : texts_) {
        auto kept = std::make_shared<const std::string>(text);
        // The count before the push is the number, and names go in by position, so symbols do not
        // change: with 3 names shared before, position 0 of texts_ was symbol 3 and stays 3.
        block->index.emplace(std::string_view(*kept), Symbol(block->texts.size()));
        block->texts.push_back(std::move(kept));
    }
    // The blocks stay: views of the names taken before (the recent texts among them) still read them.
    texts_.clear();
    index_.clear();
    shared_count_ = block->texts.size();
    shared_ = std::move(block);
}

PyResult<Symbol> Symbols::intern(std::string_view text, ResourceMeter& meter) {
    if (auto hit = find(text)) return hit->symbol;
    if (size() >= kMaxSymbols) return fail(PyError::unsupported("too many Python identifiers"));
    if (text.size() >= ~std::uint64_t(0) - kSymbolOverhead + 1)
        return fail(PyError::unsupported("identifier storage size overflow"));
    std::uint64_t cost = text.size() + kSymbolOverhead;
    std::uint64_t new_size;
    if (__builtin_add_overflow(modeled_size_, cost, &new_size))
        return fail(PyError::unsupported("modeled symbol table size overflow"));
    // Charged after the size checks and before the table changes, so a refused charge leaves no
    // trace of the name. A text of 5 bytes costs 5 + 24 = 29.
    if (!meter.charge_memory(cost)) return fail(PyError::resource(std::string(kMemoryLimitText)));
    metered_size_ += cost;  // no overflow: below the modeled size
    return insert(text, new_size);
}

Symbol Symbols::intern_static(std::string_view text) {
    RecentText& r = recent(text);
    // An unused entry has an empty text and symbol 0; without the empty check, an empty text would
    // match it and get symbol 0.
    if (!r.text.empty() && r.text == text) return r.symbol;
    if (auto hit = find(text)) {
        // Remembers the table's own view, because the bytes the caller passed may not outlive the
        // call.
        r = RecentText{hit->text, hit->symbol};
        return hit->symbol;
    }
    expect(size() < kMaxSymbols, "builtin names are far fewer than 2^32");
    return insert(text, modeled_size_ + text.size() + kSymbolOverhead);
}

// Although const, this may write the mutable recent_, so threads sharing one table must not call
// it at the same time. A text that is not found is not remembered.
std::optional<Symbol> Symbols::lookup(std::string_view text) const {
    RecentText& r = recent(text);
    if (!r.text.empty() && r.text == text) return r.symbol;
    if (auto hit = find(text)) {
        r = RecentText{hit->text, hit->symbol};
        return hit->symbol;
    }
    return std::nullopt;
}

std::string_view Symbols::name_of(Symbol s) const {
    if (s < shared_count_) return *shared_->texts[s];
    expect(s - shared_count_ < texts_.size(), "symbol is interned");
    return texts_[s - shared_count_];
}

std::optional<std::size_t> Namespace::index_of(Symbol s) const {
    if (has_index_) {
        if (const std::uint32_t* pos = index_.find(s)) return *pos;
        return std::nullopt;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].symbol == s) return i;
    return std::nullopt;
}

// The pointer is into entries_, so it lasts only until a new name is bound or one is removed.
const Value* Namespace::get(Symbol s) const {
    auto pos = index_of(s);
    return pos ? &entries_[*pos].value : nullptr;
}

std::optional<Value> Namespace::insert(Symbol s, Value v) {
    if (auto pos = index_of(s)) {
        Value old = entries_[*pos].value;
        entries_[*pos].value = v;
        return old;
    }
    std::size_t before = entries_.size();
    expect(before < (std::uint64_t(1) << 32), "namespace position fits 32 bits");
    entries_.push_back({s, v});
    names_tag_ = next_names_tag();
    if (has_index_) {
        bool inserted;
        index_.entry(s, inserted) = std::uint32_t(before);
    } else if (before + 1 >= kIndexThreshold) {
        // Reached with the ninth entry (8 + 1 >= 9), which is already in entries_ and so is
        // indexed with the rest.
        rebuild_index();
    }
    return std::nullopt;
}

std::optional<Value> Namespace::remove(Symbol s) {
    auto pos = index_of(s);
    if (!pos) return std::nullopt;
    Value old = entries_[*pos].value;
    entries_.erase(entries_.begin() + std::ptrdiff_t(*pos));
    names_tag_ = next_names_tag();
    if (has_index_) {
        // The index stays once built (a name bound and deleted over and over near the threshold
        // would rebuild it each time): the name leaves it and each later entry moves down one.
        index_.erase(s);
        // Removing position 1 of four entries turns the indexed positions 2 and 3 into 1 and 2,
        // matching the array after the erase.
        for (std::size_t i = *pos; i < entries_.size(); ++i) --*index_.find(entries_[i].symbol);
    }
    return old;
}

// Changes made through entries_mut do not reach the index until this runs. Unlike remove, it drops
// the index when fewer than nine entries are left.
void Namespace::rebuild_index() {
    index_.clear();
    has_index_ = false;
    if (entries_.size() < kIndexThreshold) return;
    has_index_ = true;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        bool inserted;
        index_.entry(entries_[i].symbol, inserted) = std::uint32_t(i);
    }
}

std::optional<std::size_t> Namespace::slot_index(const std::vector<Symbol>* names, Symbol s) {
    if (!names) return std::nullopt;
    auto it = std::find(names->begin(), names->end(), s);
    if (it == names->end()) return std::nullopt;
    return std::size_t(it - names->begin());
}

const Value* Namespace::find(Symbol s) const {
    if (auto slot = slot_index(slot_names.get(), s)) {
        expect(*slot < slots.size(), "local slot number is within the slots");
        const Value& v = slots[*slot];
        // An unbound slot ends the search, so it hides an entry of the same name in the table.
        return v.is_absent() ? nullptr : &v;
    }
    return get(s);
}

// Writes unbound_slot only when the symbol names a slot; otherwise the flag keeps the caller's
// value.
const Value* Namespace::find(Symbol s, bool& unbound_slot) const {
    if (auto slot = slot_index(slot_names.get(), s)) {
        expect(*slot < slots.size(), "local slot number is within the slots");
        const Value& v = slots[*slot];
        unbound_slot = v.is_absent();
        return unbound_slot ? nullptr : &v;
    }
    return get(s);
}

void Namespace::operator delete(Namespace* p, std::destroying_delete_t) {
    // Read first, since the destructor ends the life of made_in_. A destroying delete must run the
    // destructor itself, and give comes last because it may hand the memory out again or free the
    // blocks.
    NamespaceBlocks* blocks = p->made_in_.blocks;
    p->~Namespace();
    if (blocks) blocks->give(p);
    else ::operator delete(p);
}

PyResult<std::uint64_t> Namespace::modeled_size() const {
    std::uint64_t a, b, total;
    // Three slots and two entries give 3 * 16 + 2 * 48 + 80 = 224. Unbound slots count too; the
    // index does not.
    if (__builtin_mul_overflow(std::uint64_t(slots.size()), kSlotBytes, &a) ||
        __builtin_mul_overflow(std::uint64_t(entries_.size()), kEntryBytes, &b) || __builtin_add_overflow(a, b, &total) ||
        __builtin_add_overflow(total, kBaseBytes, &total))
        return fail(PyError::unsupported("modeled scope size overflow"));
    return total;
}

}  // namespace tw::py
