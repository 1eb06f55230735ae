// Admission of a WebAssembly program as the program of the active process, and the process
// program that runs it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/wasm/guest.h"

namespace tw::wasm {

// What admission hands to a running process.
struct WasmAdmission {
    std::unique_ptr<GuestProcess> program;
    WasmChargeCounter charge;
    std::uint64_t admitted_bytes = 0;
};

// A refused admission: the exit status and "{path}: {reason}" (without a line break).
struct WasmAdmissionFailure {
    std::int32_t status = 126;
    std::string message;
};

// Reads, checks and compiles the module at `path`, charges what the process will hold and builds
// its main task.
Result<WasmAdmission, WasmAdmissionFailure> load_wasm_program(Machine& machine, std::vector<std::string> argv,
                                                             std::string_view path);

// Makes command launch run WebAssembly files through this engine.
void install_wasm_engine();

}  // namespace tw::wasm
