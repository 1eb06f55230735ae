// Threaded dynamic loading: the admission of a side library that is to join a threaded process.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "commands/wasm/engine.h"
#include "commands/wasm/guest.h"

namespace tw {
struct Machine;
}

namespace tw::wasm {

struct ThreadedRegistry;

inline constexpr std::uint64_t kMaxThreadedAdmissions = 256;
inline constexpr std::uint64_t kMaxThreadedLibraryBytes = 16'777'216;

// A side library admitted for a threaded process, before it is placed.
struct AdmittedLibrary {
    std::string path;
    ModuleHandle module;
    std::array<std::uint8_t, 32> digest{};
    std::uint32_t memory_size = 0, memory_align = 0, table_size = 0, table_align = 0;
    std::vector<std::string> needed;
    std::vector<std::string> runtime_paths;
    std::set<std::string> tls_symbols;
    std::set<std::pair<std::string, std::string>> weak_imports;
    std::uint32_t tls_size = 0, tls_align = 0;
    std::vector<std::pair<std::string, std::uint32_t>> function_exports;
    std::map<std::string, std::uint32_t> data_exports;
    std::set<std::string> reexports;
    std::optional<std::uint32_t> table_base_import;
    std::vector<std::uint32_t> element_functions;  // in segment order
    std::uint64_t instance_charge = 0;
};

// Reads, checks, compiles and charges the library at `path` (already resolved) for a threaded
// process whose charged-memory counter is `charge_counter`. Fails with the reason's text, or with
// the budget text when a charge is refused.
Result<AdmittedLibrary, std::string> admit_threaded_library(Machine& machine, const WasmChargeCounter& charge_counter,
                                                            const std::string& path, ThreadedRegistry& registry);

}  // namespace tw::wasm
