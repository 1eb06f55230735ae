// The program that runs a WebAssembly file as the program of a process. The engine lives above
// the shell and installs the factory that builds it; without one, launch installs the kernel's
// plain image, which ends its process with status 126.
#pragma once

#include <string>
#include <vector>

#include "kernel/step.h"

namespace tw {

using WasmProgramFactory = ProcessContinuation (*)(std::string path, std::vector<std::string> argv);

void install_wasm_program_factory(WasmProgramFactory factory);

// The program for the module at `path` (as launch resolved it) with `argv` (the command word first).
ProcessContinuation wasm_program(std::string path, std::vector<std::string> argv);

}  // namespace tw
