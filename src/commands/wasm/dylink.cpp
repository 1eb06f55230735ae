// The dynamic-linking metadata: section walk, byte readers and profiles.
#include "commands/wasm/dylink.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/utf8.h"

namespace tw::wasm {
namespace {

// A cursor over bytes. The library reader and the layout reader differ in their integer-overflow
// message and their string rules.
class DylinkReader {
public:
    // Keeps a view rather than a copy, so the bytes must outlive the reader. The layout flag is
    // fixed for its lifetime, and the profile functions pass the same flag on to the reader of
    // each subsection.
    DylinkReader(BytesView bytes, bool layout) : bytes_(bytes), layout_(layout) {}

    bool done() const { return pos_ == bytes_.size(); }
    // Cannot wrap below zero, because byte() and take() move the position only after checking that
    // enough bytes remain.
    std::size_t left() const { return bytes_.size() - pos_; }

    Result<std::uint8_t, std::string> byte() {
        if (pos_ >= bytes_.size()) return truncated();
        return static_cast<std::uint8_t>(bytes_[pos_++]);
    }
    Result<BytesView, std::string> take(std::uint64_t n) {
        // Comparing with what is left, instead of adding n to the position, keeps a huge declared
        // length from overflowing the sum. On failure the position stays where it was.
        if (n > left()) return truncated();
        BytesView out = bytes_.substr(pos_, n);
        pos_ += n;
        return out;
    }
    // Decodes an unsigned LEB128 number: each byte gives seven bits, lowest group first, and a
    // clear top bit ends it. For example AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300. Padded
    // forms are accepted too, so 80 00 reads as 0.
    Result<std::uint32_t, std::string> u32() {
        std::uint32_t value = 0;
        for (int i = 0; i < 5; ++i) {
            auto b = byte();
            if (!b) return std::unexpected(b.error());
            // The fifth byte lands at bit 28, so only its low four bits fit in 32. A value above
            // 15 means either excess bits or a further continuation byte, and both are refused.
            if (i == 4 && *b > 15) return overflow();
            value |= static_cast<std::uint32_t>(*b & 0x7F) << (7 * i);
            if ((*b & 0x80) == 0) return value;
        }
        return overflow();
    }
    Result<std::string, std::string> string() {
        auto n = u32();
        if (!n) return std::unexpected(n.error());
        // The limit is tested before the bytes are taken, so an overlong length reports the limit
        // even when the input is also cut short. The library rules accept an empty string here;
        // the layout rules do not.
        if (layout_ ? (*n == 0 || *n > 4096) : *n > 4096)
            return std::unexpected(std::string(layout_ ? "invalid dylink symbol length" : "dylink string exceeds limit"));
        auto raw = take(*n);
        if (!raw) return std::unexpected(raw.error());
        std::string s(*raw);
        if (layout_) {
            // NUL is valid UTF-8, so the layout rules need a separate search for it. The library
            // rules let it through, and bad_dependency_name refuses it for dependency names.
            if (!utf8_valid(s) || s.find('\0') != std::string::npos)
                return std::unexpected(std::string("invalid dylink symbol"));
        } else if (!utf8_valid(s)) {
            return std::unexpected(std::string("invalid UTF-8 in dylink metadata"));
        }
        return s;
    }

private:
    static std::unexpected<std::string> truncated() { return std::unexpected(std::string("truncated dylink metadata")); }
    std::unexpected<std::string> overflow() const {
        return std::unexpected(std::string(layout_ ? "dylink integer overflow" : "overflow in dylink metadata"));
    }

    BytesView bytes_;
    std::size_t pos_ = 0;
    bool layout_;
};

// Evaluates the expression once, returns its error from the enclosing function, or else moves the
// value into a new variable. It expands to several statements and declares two names, so it cannot
// be the unbraced body of an if or loop, and a switch case using it needs its own braces.
#define TW_TRY(var, expr)                                         \
    auto var##_r = (expr);                                        \
    if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Accepts bare file names only: a separator of either style, NUL, "." and ".." are refused.
// "libm.so" and "..x" pass, while "lib/m.so" does not.
bool bad_dependency_name(std::string_view name, bool allow_empty) {
    if (name.empty()) return !allow_empty;
    return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
           name.find('\0') != std::string_view::npos || name == "." || name == "..";
}

}  // namespace

// Steps over the sections by their declared sizes, looking inside only those that matter to the
// loader. Any section whose size runs past the end fails the whole walk.
Result<SideModuleSections, std::string> parse_side_module_metadata(BytesView module, bool allow_start) {
    static constexpr std::string_view kHeader("\0asm\1\0\0\0", 8);
    if (module.size() < 8 || module.substr(0, 8) != kHeader) return fail("expected wasm32 core module");
    DylinkReader r(module.substr(8), false);
    SideModuleSections out;
    bool seen_dylink = false, seen_abi = false;
    while (!r.done()) {
        TW_TRY(id, r.byte());
        TW_TRY(size, r.u32());
        // Taking the whole payload first puts the outer cursor on the next section, so the
        // branches below may read as little of it as they like.
        TW_TRY(payload, r.take(size));
        if (id == 8) {
            if (!allow_start) return fail("module start sections are unsupported by the dynamic ABI");
            out.start = true;
        } else if (id == 13 || id == 5 || id == 4) {
            // These sections begin with their entry count, which is all that is recorded; the
            // entries themselves are not decoded here.
            DylinkReader t(payload, false);
            TW_TRY(count, t.u32());
            (id == 13 ? out.tags : id == 5 ? out.memories : out.tables) = count;
        } else if (id == 0) {
            DylinkReader c(payload, false);
            // The name is read for every custom section, even those skipped next, so an invalid or
            // overlong name in an unrelated one also fails the module.
            TW_TRY(name, c.string());
            if (name != "dylink.0" && name != "tarnwick.abi") continue;
            // Measured after the name is read, so the size limit covers the content alone. With a
            // 20-byte payload named "dylink.0", the length byte and name use 9 bytes, rest is 11,
            // and the stored content starts at offset 9.
            const std::size_t rest = c.left();
            bool& seen = name == "dylink.0" ? seen_dylink : seen_abi;
            if (rest > kMaxDylinkSection || seen) return fail("duplicate or oversized dylink metadata");
            seen = true;
            out.sections.push_back(DylinkSection{name, payload.substr(payload.size() - rest)});
        }
    }
    return out;
}

// Decodes each subsection through its own reader, so a malformed one cannot read into its
// neighbour. The checks that depend on several subsections, or on has_start, wait until the loop
// has ended, since subsections may come in any order.
Result<DylinkMetadata, std::string> read_library_dylink(BytesView content, bool v2, bool has_start) {
    DylinkReader r(content, false);
    DylinkMetadata m;
    bool memory_info = false;
    while (!r.done()) {
        TW_TRY(id, r.byte());
        TW_TRY(size, r.u32());
        TW_TRY(payload, r.take(size));
        DylinkReader p(payload, false);
        switch (id) {
        case 1: {
            if (memory_info) return fail("duplicate dylink memory layout");
            memory_info = true;
            TW_TRY(a, p.u32());
            TW_TRY(b, p.u32());
            TW_TRY(c, p.u32());
            TW_TRY(d, p.u32());
            m.memory_size = a, m.memory_align = b, m.table_size = c, m.table_align = d;
            break;
        }
        case 2: {
            TW_TRY(count, p.u32());
            // Before v2 a dependency subsection is tolerated only if it is empty.
            if (count > 32 || (!v2 && count != 0)) return fail("dylink needed libraries are unsupported or exceed limit");
            for (std::uint32_t i = 0; i < count; ++i) {
                TW_TRY(name, p.string());
                if (bad_dependency_name(name, false) || std::ranges::find(m.needed, name) != m.needed.end())
                    return fail("invalid or duplicate dylink dependency filename");
                m.needed.push_back(std::move(name));
            }
            break;
        }
        case 3:
        case 4: {
            TW_TRY(count, p.u32());
            // Symbol flag lists may be present but must be empty, so this profile leaves the
            // exports and imports vectors empty.
            if (count != 0) return fail("dylink symbol flags and TLS are unsupported");
            break;
        }
        case 0x80: {
            if (!v2 || m.deferred_init) return fail("unsupported or duplicate deferred initializer protocol");
            TW_TRY(name, p.string());
            TW_TRY(revision, p.u32());
            // The protocol is matched by name and exact revision; a different revision fails
            // instead of being ignored.
            if (name != "tarnwick.deferred-init" || revision != 1)
                return fail("unsupported or duplicate deferred initializer protocol");
            m.deferred_init = true;
            break;
        }
        default: return fail("unsupported dylink metadata subsection");
        }
        // A subsection must be used up exactly. If a layout declares 5 bytes but its four numbers
        // take one byte each, the byte left over is refused.
        if (!p.done()) return fail("invalid dylink metadata length");
    }
    if (!memory_info) return fail("library is missing dylink memory layout");
    if (m.deferred_init && has_start) return fail("deferred initializer protocol requires an absent module start");
    // Judged last, so an error in any other subsection is reported ahead of an oversized layout.
    // The memory size may be at most 64 MiB, and the limits themselves are allowed values.
    if (m.memory_align > 16 || m.table_align > 14 || m.memory_size > 67'108'864 || m.table_size > 16384)
        return fail("dylink memory or table layout exceeds limit");
    return m;
}

// Uses the layout reader, so names must be non-empty and free of NUL. Unlike the library profile
// it accepts symbol flags and runtime paths, and it demands the deferred initializer as well as a
// layout.
Result<DylinkMetadata, std::string> read_threaded_library_dylink(BytesView content) {
    DylinkReader r(content, true);
    DylinkMetadata m;
    bool layout = false;
    // Tracks subsections 2 to 5 only; the layout and the deferred initializer have their own
    // flags, which the final checks need anyway.
    std::set<std::uint8_t> seen;
    while (!r.done()) {
        TW_TRY(id, r.byte());
        TW_TRY(size, r.u32());
        TW_TRY(payload, r.take(size));
        DylinkReader p(payload, true);
        switch (id) {
        case 1: {
            if (layout) return fail("duplicate dylink layout");
            layout = true;
            TW_TRY(a, p.u32());
            TW_TRY(b, p.u32());
            TW_TRY(c, p.u32());
            TW_TRY(d, p.u32());
            m.memory_size = a;
            m.memory_align = b;
            m.table_size = c;
            m.table_align = d;
            break;
        }
        case 2: {
            if (!seen.insert(id).second) return fail("duplicate dylink dependencies");
            TW_TRY(count, p.u32());
            if (count > 256) return fail("dylink dependency limit exceeded");
            for (std::uint32_t i = 0; i < count; ++i) {
                TW_TRY(name, p.string());
                if (bad_dependency_name(name, false) || std::ranges::find(m.needed, name) != m.needed.end())
                    return fail("invalid dylink dependency");
                m.needed.push_back(std::move(name));
            }
            break;
        }
        case 3:
        case 4: {
            if (!seen.insert(id).second) return fail("duplicate dylink symbol flags");
            TW_TRY(count, p.u32());
            if (count > 65536) return fail("dylink symbol limit exceeded");
            // Catches duplicates within this one subsection. Exports all share an empty module, so
            // their names alone must differ; two imports may share a name if their modules differ.
            std::set<std::pair<std::string, std::string>> names;
            for (std::uint32_t i = 0; i < count; ++i) {
                DylinkSymbol sym;
                // An import entry carries its module string ahead of the name. The reader refuses
                // empty strings, so an empty module in the result marks an export.
                if (id == 4) {
                    TW_TRY(module, p.string());
                    sym.module = std::move(module);
                }
                TW_TRY(name, p.string());
                TW_TRY(flags, p.u32());
                sym.name = std::move(name);
                sym.flags = flags;
                if (flags > 1023 || !names.emplace(sym.module, sym.name).second) return fail("invalid dylink symbol flags");
                (id == 3 ? m.exports : m.imports).push_back(std::move(sym));
            }
            break;
        }
        case 5: {
            if (!seen.insert(id).second) return fail("duplicate dylink runtime paths");
            TW_TRY(count, p.u32());
            if (count > 256) return fail("dylink runtime path limit exceeded");
            for (std::uint32_t i = 0; i < count; ++i) {
                TW_TRY(path, p.string());
                // Runtime paths are not held to the file name rule, so they may contain slashes,
                // and repeats are kept in order.
                m.runtime_paths.push_back(std::move(path));
            }
            break;
        }
        case 0x80: {
            if (m.deferred_init) return fail("unsupported deferred initialization protocol");
            TW_TRY(name, p.string());
            TW_TRY(revision, p.u32());
            if (name != "tarnwick.deferred-init" || revision != 1) return fail("unsupported deferred initialization protocol");
            m.deferred_init = true;
            break;
        }
        default: return fail("unsupported dylink metadata subsection");
        }
        if (!p.done()) return fail("invalid dylink metadata length");
    }
    // Tested before the layout, so a section lacking both reports the missing initializer.
    if (!m.deferred_init) return fail("threaded side lacks tarnwick.deferred-init revision 1");
    if (!layout) return fail("missing dylink layout");
    return m;
}

// Requires the main TLS protocol, while every other subsection is optional, the layout included.
Result<DylinkMetadata, std::string> read_executable_dylink(BytesView content) {
    DylinkReader r(content, true);
    DylinkMetadata m;
    std::set<std::uint8_t> seen;
    while (!r.done()) {
        TW_TRY(id, r.byte());
        TW_TRY(size, r.u32());
        TW_TRY(payload, r.take(size));
        // One set covers every id, so the cases below need no duplicate checks of their own. A
        // repeat is refused before its content is decoded.
        if (!seen.insert(id).second) return fail("duplicate executable dylink subsection");
        DylinkReader p(payload, true);
        switch (id) {
        case 1: {
            TW_TRY(a, p.u32());
            TW_TRY(b, p.u32());
            TW_TRY(c, p.u32());
            TW_TRY(d, p.u32());
            // The layout is only checked, not stored: the size and alignment fields of the result
            // stay zero for an executable.
            if (a > 268'435'456 || c > 65536 || b > 16 || d > 16) return fail("executable dylink layout exceeds limits");
            break;
        }
        case 2:
        // Dependencies and runtime paths have the same encoding and count limit, so they share the
        // loop; only dependencies are checked as file names and for duplicates.
        case 5: {
            TW_TRY(count, p.u32());
            if (count > 256) return fail("executable dependency/path limit exceeded");
            for (std::uint32_t i = 0; i < count; ++i) {
                TW_TRY(name, p.string());
                if (id == 2) {
                    if (bad_dependency_name(name, true) || std::ranges::find(m.needed, name) != m.needed.end())
                        return fail("invalid executable dependency");
                    m.needed.push_back(std::move(name));
                } else {
                    m.runtime_paths.push_back(std::move(name));
                }
            }
            break;
        }
        case 3:
        case 4: {
            TW_TRY(count, p.u32());
            if (count > 65536) return fail("executable symbol limit exceeded");
            std::set<std::pair<std::string, std::string>> names;
            for (std::uint32_t i = 0; i < count; ++i) {
                DylinkSymbol s;
                if (id == 4) {
                    TW_TRY(module, p.string());
                    s.module = std::move(module);
                }
                TW_TRY(name, p.string());
                TW_TRY(flags, p.u32());
                s.name = std::move(name);
                s.flags = flags;
                if (flags > 0x3ff || !names.emplace(s.module, s.name).second) return fail("invalid executable symbol flags");
                (id == 3 ? m.exports : m.imports).push_back(std::move(s));
            }
            break;
        }
        case 0x81: {
            TW_TRY(name, p.string());
            TW_TRY(version, p.u32());
            if (name != "tarnwick.main-tls" || version != 1) return fail("invalid main TLS classification protocol");
            m.main_tls = true;
            break;
        }
        default: return fail("unsupported executable dylink subsection");
        }
        if (!p.done()) return fail("invalid executable dylink metadata length");
    }
    // Reached after all subsections, because the protocol entry may stand anywhere among them.
    if (!m.main_tls) return fail("main TLS exports require a versioned protocol");
    return m;
}

}  // namespace tw::wasm
