// The dynamic-linking metadata of libraries and executables: the custom-section walk that finds
// it, the two byte readers, and the profiles that say which subsections each reader accepts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace tw::wasm {

inline constexpr std::uint64_t kMaxDylinkSection = 1'048'576;

struct DylinkSymbol {
    std::string module;  // empty for an export
    std::string name;
    std::uint32_t flags = 0;
};

struct DylinkMetadata {
    std::uint32_t memory_size = 0;
    std::uint32_t memory_align = 0;
    std::uint32_t table_size = 0;
    std::uint32_t table_align = 0;
    std::vector<std::string> needed;
    std::vector<std::string> runtime_paths;
    std::vector<DylinkSymbol> exports;
    std::vector<DylinkSymbol> imports;
    bool deferred_init = false;
    bool main_tls = false;
};

// A kept custom section ("dylink.0" or "tarnwick.abi") and its content.
struct DylinkSection {
    std::string name;
    BytesView content;
};

// What the walk of a module's sections found.
struct SideModuleSections {
    std::vector<DylinkSection> sections;  // in module order; views into the module bytes
    bool start = false;                   // a start section exists (allowed ones only)
    std::uint64_t tags = 0;               // entries of the tag section
    std::uint64_t memories = 0;           // memories the module defines
    std::uint64_t tables = 0;             // tables the module defines
};

// Walks the module's sections with the library reader: the wasm32 core header, no start section
// unless allowed, and at most one "dylink.0" and one "tarnwick.abi" of at most 1 MiB each.
Result<SideModuleSections, std::string> parse_side_module_metadata(BytesView module, bool allow_start);

// "dylink.0" read with the library profile of the non-threaded loader (`v2`: its ABI version).
Result<DylinkMetadata, std::string> read_library_dylink(BytesView content, bool v2, bool has_start);

// "dylink.0" of a threaded side library: the layout, needed names, runtime paths, symbol flags and
// the deferred-initialization revision (DylinkMetadata::deferred_init), under its own limits.
Result<DylinkMetadata, std::string> read_threaded_library_dylink(BytesView content);

// "dylink.0" read with the executable profile of threaded executables.
Result<DylinkMetadata, std::string> read_executable_dylink(BytesView content);

}  // namespace tw::wasm
