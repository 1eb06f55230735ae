// What the machine reads from a main executable before it runs: its thread ABI, its
// dynamic-loading ABI version and marker, and whether its imports are within the host interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "commands/wasm/runtime/include/tw_wasm_runtime.h"

namespace tw::wasm {

enum class ThreadAbiKind : std::uint8_t { LegacySharedMemory = 0, ThreadedDynamic = 1, NoThreads = 2 };
enum class WasmAbiVersion : std::uint8_t { V1 = 0, V2 = 1, Unavailable = 2 };

inline constexpr std::string_view kAbiMarkerV1 = "tarnwick-wasi-sdk24-cpython3137-v1";
inline constexpr std::string_view kAbiMarkerV2 = "tarnwick-wasi-sdk34-cpython3137-v2";

// The dylink facts of a threaded dynamic-loading executable.
struct ExecutableDylink {
    std::vector<std::string> needed;
    std::vector<std::string> runtime_paths;
    std::optional<std::uint32_t> start_function;
    std::set<std::string> tls_exports;
    std::set<std::pair<std::string, std::string>> weak_imports;
    std::set<std::string> reexported_imports;
    friend bool operator==(const ExecutableDylink&, const ExecutableDylink&) = default;
};

struct ExecutableAbi {
    std::uint64_t memory_minimum_pages = 0;
    std::uint64_t memory_maximum_pages = 0;
    ThreadAbiKind kind = ThreadAbiKind::NoThreads;
    // Shared, never changed once built; empty unless ThreadedDynamic.
    std::shared_ptr<const ExecutableDylink> dylink = std::make_shared<const ExecutableDylink>();
    friend bool operator==(const ExecutableAbi& a, const ExecutableAbi& b) {
        return a.memory_minimum_pages == b.memory_minimum_pages && a.memory_maximum_pages == b.memory_maximum_pages &&
               a.kind == b.kind && *a.dylink == *b.dylink;
    }
};

// The executable's thread classification (facts cached with the module are reused).
Result<ExecutableAbi, std::string> inspect_executable_abi(BytesView bytes);

// The bytes to compile for an executable: none (compile `bytes` as they are) unless it is a
// threaded dynamic-loading executable with needed libraries and a start function, which becomes
// the export "__tarnwick_executable_start" in place of the start section.
Result<std::optional<Bytes>, std::string> rewrite_executable_start_export(BytesView bytes, const ExecutableAbi* abi);

// Raw atomic wait/notify instructions are refused in every module.
Result<void, std::string> check_no_raw_atomic_wait_notify(BytesView bytes);

// "tarnwick_dylink_v1" gives V1, "tarnwick_dylink_v2" V2, anything else none.
std::optional<WasmAbiVersion> dylink_import_module_abi(std::string_view module);

// The module's "tarnwick.abi" section must hold the marker of the version.
Result<void, std::string> check_abi_marker(BytesView bytes, bool v2);

// Every import within what the host interface offers for the program's thread ABI; the first
// one outside fails with "unsupported wasm import: {}.{}".
Result<void, std::string> check_module_imports(const tw_module* module, bool thread_abi, bool threaded, bool dynamic);
// The same check over imports read from a module's bytes, before it is compiled.
Result<void, std::string> check_import_list(std::span<const tw_import_info> imports, bool thread_abi, bool threaded,
                                            bool dynamic);
// The imports of a module read from its bytes without compiling it (names borrow from `bytes`).
Result<std::vector<tw_import_info>, std::string> module_bytes_imports(BytesView bytes);

}  // namespace tw::wasm
