#include "shell/wasm_program.h"

#include <atomic>

namespace tw {
namespace {

std::atomic<WasmProgramFactory> g_factory{nullptr};

}  // namespace

void install_wasm_program_factory(WasmProgramFactory factory) { g_factory.store(factory); }

ProcessContinuation wasm_program(std::string path, std::vector<std::string> argv) {
    if (WasmProgramFactory factory = g_factory.load()) return factory(std::move(path), std::move(argv));
    return WasmImage{};
}

}  // namespace tw
