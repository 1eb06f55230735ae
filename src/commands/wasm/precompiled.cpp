/*
 * Turns module bytes into a companion image, and takes such an image back into the module cache.
 * Both paths first check size and magic, then run the same source scan, which yields a main
 * program's facts or vets any other module. Precompiling goes on to compile, check imports and
 * serialize; registering compiles nothing and tells a refused pair (a normal answer) from a bad
 * source (an error).
 */
#include "commands/wasm/precompiled.h"

#include "base/sat.h"
#include "commands/wasm/abi.h"
#include "commands/wasm/engine.h"
#include "commands/wasm/module_cache.h"

namespace tw::wasm {
namespace {

constexpr std::uint64_t kModuleSizeLimit = 134'217'728;  // 128 MiB

// The facts of a main program, or the refusal of raw atomic wait and notify for any other module.
Result<std::optional<ExecutableAbi>, std::string> derive_key(BytesView source, bool executable) {
    if (!executable) {
        if (auto r = check_no_raw_atomic_wait_notify(source); !r) return std::unexpected(r.error());
        // Success with an empty optional means the module passed but has no executable facts;
        // callers must test the Result and the optional separately.
        return std::optional<ExecutableAbi>();
    }
    auto abi = inspect_executable_abi(source);
    if (!abi) return std::unexpected(abi.error());
    return std::optional<ExecutableAbi>(*abi);
}

}  // namespace

Result<void, std::string> check_wasm_module_bytes(BytesView source) {
    if (source.size() > kModuleSizeLimit) return std::unexpected(std::string("wasm module exceeds size limit"));
    // The explicit length 4 matters: the literal starts with a NUL, so without it the view would
    // be empty and match every input.
    if (!source.starts_with(std::string_view("\0asm", 4))) return std::unexpected(std::string("not a binary"));
    return {};
}

Result<Bytes, std::string> precompile_wasm(BytesView source, bool executable) {
    if (auto r = check_wasm_module_bytes(source); !r) return std::unexpected(r.error());
    auto abi = derive_key(source, executable);
    if (!abi) return std::unexpected(abi.error());
    // Tested before compiling, so a missing directory costs no compile.
    if (cache_directory().empty())
        return std::unexpected(std::string("precompiled companions need the persistent cache directory"));
    tw_error* error = nullptr;
    tw_module* raw = tw_module_compile(precompile_engine(), reinterpret_cast<const std::uint8_t*>(source.data()),
                                       source.size(), &error);
    if (raw == nullptr) return std::unexpected(take_error(error));
    ModuleHandle module = adopt_module(raw);
    if (*abi) {
        // A main program's imports must be within the host interface for its thread ABI.
        const ThreadAbiKind kind = (*abi)->kind;
        // ThreadedDynamic with one needed library passes true, true, true; NoThreads passes three
        // falses. The kind test must stay ahead of the dylink dereference.
        if (auto r = check_module_imports(module.get(), kind != ThreadAbiKind::NoThreads,
                                          kind == ThreadAbiKind::ThreadedDynamic,
                                          kind == ThreadAbiKind::ThreadedDynamic && !(*abi)->dylink->needed.empty());
            !r)
            return std::unexpected(r.error());
    }
    return write_companion(source, module.get());
}

Result<std::string, std::string> register_trusted_precompiled_wasm(BytesView source, BytesView companion,
                                                                   bool executable) {
    if (auto r = check_wasm_module_bytes(source); !r) return std::unexpected(r.error());
    if (companion.size() > kModuleCacheBytes) return std::string("incompatible");
    auto abi = derive_key(source, executable);
    if (!abi) return std::unexpected(abi.error());
    // The pair must fit together; the saturating sum cannot wrap to a small value and slip under
    // the limit.
    if (sat_add(source.size(), companion.size()) > kModuleCacheBytes) return std::string("incompatible");
    if (!register_trusted_companion(source, companion)) return std::string("incompatible");
    // Runs only once the companion is accepted, so a refused pair leaves no executable facts
    // registered here.
    if (*abi) ModuleCache::instance().register_executable(source, **abi);
    return std::string("registered");
}

std::string_view precompiled_wasm_build_id() { return kBuildId; }

}  // namespace tw::wasm
