/*
 * Builds two engines from one shared set of settings and compiles modules with the first. The main
 * engine and the directory of its cache are made together in one function-local static, so asking
 * for either triggers the build and later calls return the same values. The precompile engine is
 * made the same way but sets no cache fields. Settings the runtime rejects end in a panic, while a
 * cache that cannot be used costs only a warning on stderr.
 */
#include "commands/wasm/engine.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/panic.h"

namespace tw::wasm {
namespace {

std::string runtime_name() { return tw_runtime_name(); }

// The variable names: product word, runtime name and the suffix, in capitals.
std::string variable_name(std::string_view suffix) {
    // With a runtime name of "wasmtime", the suffix "CACHE_DIR" gives
    // "TARNWICK_WASMTIME_CACHE_DIR".
    std::string name = "TARNWICK_" + runtime_name() + "_" + std::string(suffix);
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
}

// The host user's cache home: $XDG_CACHE_HOME, else the home directory's ".cache".
std::string default_cache_directory() {
    // A relative value is passed over like an unset one, and the search goes on to the home
    // directory.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
        return fmt::format("{}/tarnwick/{}", xdg, runtime_name());
    std::string home;
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') {
        home = h;
    } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        home = pw->pw_dir;
    }
    // Empty means no default directory, which build_main_engine hands to the runtime as null.
    if (home.empty()) return {};
    return fmt::format("{}/.cache/tarnwick/{}", home, runtime_name());
}

tw_engine_config base_config(const std::string& version) {
    tw_engine_config config{};
    config.fuel = true;
    config.async_stack_size = kFiberStackBytes;
    config.shared_memory = true;
    config.threads = true;
    config.exceptions = true;
    config.parallel_compilation = true;
    // The config holds a bare pointer into `version`, so that string has to outlive the
    // tw_engine_new call; both callers keep it in a local.
    config.module_version = version.c_str();
    return config;
}

struct MainEngine {
    tw_engine* engine = nullptr;
    std::string directory;
};

MainEngine build_main_engine() {
    const std::string version = module_version();
    expect(version.size() <= 255, "module version fits the runtime");
    tw_engine_config config = base_config(version);
    const char* dir_var = std::getenv(variable_name("CACHE_DIR").c_str());
    const char* config_var = std::getenv(variable_name("CACHE_CONFIG").c_str());
    const std::string fallback = default_cache_directory();
    MainEngine result;
    // Only the exact value "off" disables the cache; an unset variable leaves cache_dir null with
    // the default beside it.
    if (dir_var == nullptr || std::string_view(dir_var) != "off") {
        config.use_cache = true;
        config.cache_dir = dir_var;
        config.cache_config_file = config_var;
        config.default_cache_dir = fallback.empty() ? nullptr : fallback.c_str();
    }
    tw_error* warning = nullptr;
    tw_error* error = nullptr;
    result.engine = tw_engine_new(&config, &warning, &error);
    if (result.engine == nullptr) panic(fmt::format("valid engine configuration: {}", take_error(error)));
    // A warning here comes with a usable engine, so the process goes on and `directory` stays
    // empty.
    if (warning != nullptr) {
        const std::string line =
            fmt::format("tarnwick: persistent {} cache unavailable: {}\n", runtime_name(), take_error(warning));
        std::fwrite(line.data(), 1, line.size(), stderr);
    } else if (config.use_cache) {
        result.directory = dir_var != nullptr ? dir_var : fallback;
    }
    return result;
}

const MainEngine& main() {
    // Initialization of a local static is thread-safe, so concurrent first calls share one build.
    static const MainEngine engine = build_main_engine();
    return engine;
}

}  // namespace

std::string module_version() { return fmt::format("tarnwick-{}-{}-{}", runtime_name(), tw_runtime_major_version(), kBuildId); }

std::string take_error(tw_error* error) {
    if (error == nullptr) return "unknown error";
    // The text is copied before the error is freed; the caller must not use the pointer
    // afterwards.
    std::string text = tw_error_message(error);
    tw_error_free(error);
    return text;
}

const tw_engine* main_engine() { return main().engine; }

const std::string& cache_directory() { return main().directory; }

const tw_engine* precompile_engine() {
    static const tw_engine* const engine = [] {
        const std::string version = module_version();
        // The host's own target: a companion made for another one would never load here.
        tw_engine_config config = base_config(version);
        tw_error* error = nullptr;
        tw_engine* e = tw_engine_new(&config, nullptr, &error);
        if (e == nullptr) panic(fmt::format("valid precompile configuration: {}", take_error(error)));
        return e;
    }();
    return engine;
}

Result<ModuleHandle, std::string> compile_module(std::string_view bytes) {
    tw_error* error = nullptr;
    tw_module* module =
        tw_module_compile(main_engine(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &error);
    if (module == nullptr) return std::unexpected(take_error(error));
    return adopt_module(module);
}

}  // namespace tw::wasm
