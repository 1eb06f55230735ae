// The process-wide cache of compiled modules, keyed by their exact source bytes; compilation
// flights (one compilation of a source at a time); and precompiled companions, which are loaded
// only when the machine itself wrote them.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/result.h"
#include "commands/wasm/abi.h"
#include "commands/wasm/engine.h"

namespace tw::wasm {

inline constexpr std::size_t kModuleCacheEntries = 256;
inline constexpr std::uint64_t kModuleCacheBytes = 8'589'934'592;  // 8 GiB

// A serialized compiled image made by the precompile engine.
using PrecompiledCompanion = std::shared_ptr<const Bytes>;

struct ModuleCacheEntry {
    Bytes source;
    std::optional<ExecutableAbi> abi;
    std::variant<ModuleHandle, PrecompiledCompanion> artifact;
    std::uint64_t size = 0;
};

class ModuleCache {
public:
    static ModuleCache& instance();

    // The compiled module of `source` (a hit moves the entry to the back), or none.
    ModuleHandle lookup(BytesView source);
    // The companion registered for `source`, if its entry holds one (the entry moves to the back).
    PrecompiledCompanion companion(BytesView source);
    void insert(BytesView source, std::variant<ModuleHandle, PrecompiledCompanion> artifact, std::uint64_t size);
    // insert, under the same lock as the check, only when no entry holds `source`: an entry
    // already there stays as it is (true: inserted).
    bool insert_new(BytesView source, std::variant<ModuleHandle, PrecompiledCompanion> artifact, std::uint64_t size);
    void register_executable(BytesView source, const ExecutableAbi& abi);
    std::optional<ExecutableAbi> executable_abi(BytesView source);

    std::size_t size() const;
    std::uint64_t total() const;
    // Empties the cache (tests).
    void clear();

private:
    void insert_locked(BytesView source, std::variant<ModuleHandle, PrecompiledCompanion> artifact, std::uint64_t size);

    mutable std::mutex mutex_;
    std::deque<ModuleCacheEntry> entries_;
    std::uint64_t total_ = 0;
};

// The compiled module of `source`: from the cache, from a trusted companion, or compiled (once
// at a time per source) and cached.
Result<ModuleHandle, std::string> compile_module_cached(BytesView source);

// How many compilations from source this process has made (benchmarks and tests).
std::uint64_t compilations_from_source();

// Compiles `source` with the precompile engine, serializes it, and writes the companion under
// the machine's own cache directory, named by the content hash of the source. Fails when the
// machine has no cache directory.
Result<Bytes, std::string> precompile_companion(BytesView source);
// The same for a module the precompile engine has already compiled from `source`.
Result<Bytes, std::string> write_companion(BytesView source, const tw_module* module);

// Registers a companion for `source`. It is kept only when it is byte for byte the companion the
// machine wrote for that source; any other bytes are refused (false) and the source is compiled
// when it is first used. An entry the cache already holds for `source` is left as it is.
bool register_trusted_companion(BytesView source, BytesView companion);

}  // namespace tw::wasm
