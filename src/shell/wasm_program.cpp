#include "shell/wasm_program.h"

#include <atomic>

#include "command_registry/registry.h"

namespace tw {
namespace {

std::atomic<WasmProgramFactory> g_factory{nullptr};

}  // namespace

void install_wasm_program_factory(WasmProgramFactory factory) { g_factory.store(factory); }

ProcessContinuation wasm_program(std::string path, std::vector<std::string> argv) {
    // Building the command registry installs the engines of the build (once per process).
    if (g_factory.load() == nullptr) (void)CommandRegistry::instance();
    if (WasmProgramFactory factory = g_factory.load()) return factory(std::move(path), std::move(argv));
    return WasmImage{};
}

}  // namespace tw
