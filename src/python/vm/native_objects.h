// The records of the native objects the runtime keeps in the heap for native modules: argument
// parsers (`argparse.ArgumentParser`), raises contexts, argparse namespaces, compiled patterns
// (`re.Pattern`) and match snapshots (`re.Match`). Each is held by a `NativeObject` of its own
// type identity and reached only through the native runtime's operations.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "python/heap/value.h"
#include "python/vm/array_dims.h"

namespace tw::py {

struct ArgumentSpec {
    std::vector<std::string> names;  // the option strings, or the positional name
    std::string dest;
    bool required = false;
    Value default_value;  // absent when none
    bool store_true = false;
    bool store_false = false;
    bool integer = false;  // values are converted to int
    std::optional<std::vector<Value>> choices;  // compared by Python equality
    std::optional<std::string> help;
};

struct SubcommandSpec {
    std::string name;
    std::optional<std::string> help;
    Value parser;  // the subcommand's own parser
};

struct SubparsersSpec {
    std::optional<std::string> dest;
    std::vector<SubcommandSpec> commands;
    std::optional<std::string> help;
    bool required = false;
};

struct ArgumentParserRecord {
    std::string prog;
    std::optional<std::string> description;
    bool add_help = true;
    bool is_subcommand = false;
    std::vector<ArgumentSpec> arguments;
    std::optional<SubparsersSpec> subparsers;
};

struct RaisesContextRecord {
    std::string expected;  // the name of the expected builtin exception class
};

struct NamespaceRecord {
    std::vector<std::pair<std::string, Value>> entries;
};

struct RegexRecord {
    std::string pattern;
    std::uint32_t flags = 0;
    // The compiled forms (search, match, fullmatch) this pattern last used, as the regex module's
    // compile cache holds them: each expires when the cache lets its entry go. A host-side
    // memo only, no part of the machine's state (no Value, never charged).
    mutable std::array<std::weak_ptr<const void>, 3> compiled;
};

inline constexpr std::uint64_t kMatchUnset = ~std::uint64_t{0};

// One group of a match: its span as character indices into the subject (both kMatchUnset for a
// group that did not take part) and where its text lies in the record's `texts`.
struct MatchGroup {
    std::uint64_t start = kMatchUnset;
    std::uint64_t end = kMatchUnset;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    bool took_part() const { return start != kMatchUnset; }
};

// The groups of a match, group 0 first: up to kInPlace held in place (a pattern of up to three
// capture groups allocates nothing for them), more in a vector.
class MatchGroups {
public:
    static constexpr std::size_t kInPlace = 4;

    // n groups that did not take part.
    void assign(std::size_t n) {
        size_ = n;
        if (n > kInPlace) more_.assign(n, MatchGroup{});
        else few_.fill(MatchGroup{});
    }
    std::size_t size() const { return size_; }
    MatchGroup* begin() { return size_ > kInPlace ? more_.data() : few_.data(); }
    const MatchGroup* begin() const { return size_ > kInPlace ? more_.data() : few_.data(); }
    MatchGroup* end() { return begin() + size_; }
    const MatchGroup* end() const { return begin() + size_; }
    MatchGroup& operator[](std::size_t g) { return begin()[g]; }
    const MatchGroup& operator[](std::size_t g) const { return begin()[g]; }

private:
    std::array<MatchGroup, kInPlace> few_{};
    std::vector<MatchGroup> more_;
    std::size_t size_ = 0;
};

struct MatchRecord {
    Value subject;
    Value regex;
    // The subject's bytes from the first group start to the last group end: the whole match's
    // text, widened only by groups inside look-arounds. Every group's text is a part of it.
    std::string texts;
    MatchGroups groups;
    // Per group, group 0 first: shared with the compiled pattern and every match of it.
    std::shared_ptr<const std::vector<std::optional<std::string>>> group_names;
    std::uint64_t pos = 0;
    std::uint64_t endpos = 0;

    // What group g matched (empty for a group that did not take part).
    std::string_view group_text(std::size_t g) const {
        return std::string_view(texts).substr(groups[g].offset, groups[g].size);
    }
    std::string_view text() const { return group_text(0); }
};

// Arrays of the numeric library: a view (shape, strides, offset, dtype, writeable) over a storage
// object that views of one array share. Strides count bytes for byte storage and elements for
// value storage.
struct PyArrayDtype {
    std::uint32_t tag = 0;  // element code, byte-order flag and string width
    std::uint32_t itemsize = 0;
    bool values = false;    // the storage holds Values
    bool operator==(const PyArrayDtype&) const = default;
};

// The members lie in the order that packs them in 96 bytes: `writeable` in the shape's last four
// bytes and the dtype in the strides', which the sequences leave free. Views are made with
// designated initializers.
struct PyArrayView {
    [[no_unique_address]] ArrayDims<std::uint64_t> shape;
    bool writeable = true;
    [[no_unique_address]] ArrayDims<std::int64_t> strides;
    PyArrayDtype dtype;
    std::uint64_t offset = 0;
    bool operator==(const PyArrayView&) const = default;
};
static_assert(sizeof(PyArrayView) == 96);

struct ArrayStorage {
    std::variant<std::string, std::vector<Value>> data;  // packed little-endian bytes, or Values
    bool holds_values() const { return data.index() == 1; }
    // Bytes for byte storage, elements for value storage.
    std::uint64_t size() const {
        return holds_values() ? std::get<1>(data).size() : std::get<0>(data).size();
    }
};

struct ArrayRecord {
    PyArrayView view;
    Value storage;  // the native object holding the ArrayStorage
    Value base;     // the array whose storage a view shares; absent for none
};
// With its native object's table pointer the record takes 136 bytes of the host: every array holds one.
static_assert(sizeof(ArrayRecord) == 128);

// What array_data hands its callback for each array.
struct ArrayData {
    const PyArrayView* view;
    const ArrayStorage* storage;
};

}  // namespace tw::py
