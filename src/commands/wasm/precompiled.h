// What the host asks of the WebAssembly layer without a machine: precompiling a module into a
// companion, registering a companion with the module cache, and the build identity companions
// carry.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace tw::wasm {

// At most 128 MiB and beginning with the WebAssembly magic: "wasm module exceeds size limit",
// "not a binary".
Result<void, std::string> check_wasm_module_bytes(BytesView source);

// The companion of `source` compiled by the precompile engine: for a main program (`executable`)
// its executable facts are read and its imports checked against the host interface; any other
// module is refused when it holds raw atomic wait or notify instructions. The module cache is not
// touched. Every failure is the failing step's text.
Result<Bytes, std::string> precompile_wasm(BytesView source, bool executable);

// Hands a companion of `source` to the process-wide module cache: "registered", or "incompatible"
// for a pair the cache could never hold (too large, or not a companion the machine wrote); an
// entry the cache already holds for the source stays as it is. A source that fails its checks is
// an error.
Result<std::string, std::string> register_trusted_precompiled_wasm(BytesView source, BytesView companion,
                                                                   bool executable);

// The 64 hexadecimal digits that name the compiler build companions belong to.
std::string_view precompiled_wasm_build_id();

}  // namespace tw::wasm
