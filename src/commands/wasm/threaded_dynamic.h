// Threaded dynamic loading: the admission of a side library that is to join a threaded process.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "commands/wasm/engine.h"
#include "commands/wasm/guest.h"
#include "commands/wasm/host.h"

namespace tw {
struct Machine;
class Vfs;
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

// A library placed for a threaded process and published to every thread of it.
struct ThreadedLibrary {
    std::string path;
    std::vector<std::uint32_t> needed;  // handles of its dependencies, in needed order
    ModuleHandle module;
    std::uint32_t memory_size = 0, table_size = 0, tls_size = 0;
    std::map<std::string, std::uint32_t> data_exports;
    std::set<std::string> tls_symbols;
    std::set<std::pair<std::string, std::string>> weak_imports;
    std::set<std::string> reexports;
    std::uint64_t instance_charge = 0;
    std::array<std::uint8_t, 32> source_identity{};
    std::uint32_t memory_base = 0, table_base = 0;
    std::array<std::uint32_t, 16> tls_bases{};
    std::map<std::string, std::uint32_t> function_slots;
    bool global = false;
};

inline constexpr std::uint32_t kMaxThreadedLibraries = 256;
inline constexpr std::uint64_t kThreadedTableLimit = 65'536;

// Whether `flags` are dlopen modes the threaded loader accepts: exactly one of lazy (0x1) and now
// (0x2), at most one of local (0x8) and global (0x100), no-delete (0x1000), nothing else.
bool threaded_dlopen_flags_valid(std::uint32_t flags);

// Proof that a thread is the registry's loader owner; released when dropped.
class LoaderLease {
public:
    LoaderLease(std::shared_ptr<ThreadedRegistry> registry, std::uint32_t thread)
        : registry_(std::move(registry)), thread_(thread) {}
    LoaderLease(LoaderLease&& other) noexcept
        : registry_(std::move(other.registry_)), thread_(other.thread_) {}
    LoaderLease& operator=(LoaderLease&&) = delete;
    ~LoaderLease();

private:
    std::shared_ptr<ThreadedRegistry> registry_;
    std::uint32_t thread_;
};

// Proof that a thread holds the registry's initializer for a batch of `modules` libraries. Dropped
// unpublished, it frees the initializer and, once initialization has begun (dirty), leaves the
// registry failed.
class InitializationGuard {
public:
    InitializationGuard(std::shared_ptr<ThreadedRegistry> registry, std::uint32_t thread, std::uint32_t modules)
        : registry_(std::move(registry)), thread_(thread), modules_(modules) {}
    InitializationGuard(InitializationGuard&& other) noexcept
        : registry_(std::move(other.registry_)), thread_(other.thread_), modules_(other.modules_),
          dirty_(other.dirty_), published_(other.published_) {}
    InitializationGuard& operator=(InitializationGuard&&) = delete;
    ~InitializationGuard();

    void mark_dirty() { dirty_ = true; }
    std::uint32_t thread() const { return thread_; }
    std::uint32_t modules() const { return modules_; }
    ThreadedRegistry& registry() const { return *registry_; }
    void mark_published() { published_ = true; }

private:
    std::shared_ptr<ThreadedRegistry> registry_;
    std::uint32_t thread_;
    std::uint32_t modules_;
    bool dirty_ = false;
    bool published_ = false;
};

// The loader for `thread`: a lease, or nothing when another thread holds it (the caller is then
// listed in `waiting` and retries once it is woken). Refused when the registry has failed or the
// caller already holds the loader.
Result<std::optional<LoaderLease>, std::string> acquire_threaded_loader(const std::shared_ptr<ThreadedRegistry>& registry,
                                                                        std::uint32_t thread);
Result<InitializationGuard, std::string> begin_initialization(const std::shared_ptr<ThreadedRegistry>& registry,
                                                              std::uint32_t thread, std::uint64_t modules);
// Whether `thread` may initialize now; otherwise it joins `waiting`.
Result<bool, std::string> await_initializer(ThreadedRegistry& registry, std::uint32_t thread);
// Appends the batch to the registry as one publication: their handles, in batch order.
Result<std::vector<std::uint32_t>, std::string> publish_threaded_libraries(
    InitializationGuard& guard, std::vector<std::shared_ptr<ThreadedLibrary>> libraries);
// The publication gate: the initializer held for a change that every thread store applies (a
// closure record, or a catch-up). Refused while another thread holds the initializer or after a
// failure; it never waits. Dropped without being ended after it became dirty, it leaves the
// registry failed.
Result<InitializationGuard, std::string> begin_publication_gate(const std::shared_ptr<ThreadedRegistry>& registry,
                                                                std::uint32_t thread);
void end_publication_gate(InitializationGuard& guard);
// Records the first failure (cut to 1024 characters) and leaves the registry failed.
void mark_threaded_failed(ThreadedRegistry& registry, std::string_view message);
// The base of `size` new function-table indexes aligned to 2^align_log2.
Result<std::uint32_t, std::string> reserve_threaded_table(ThreadedRegistry& registry, std::uint32_t size,
                                                          std::uint32_t align_log2);
// Makes library `handle` and every library it needs, directly or not, global.
Result<void, std::string> mark_threaded_global(ThreadedRegistry& registry, std::uint32_t handle);

// The file a needed name of the library at `library_path` resolves to: the first regular file in
// the library's runtime paths ("$ORIGIN" and "${ORIGIN}" standing for the library's directory),
// then /lib, then /usr/local/lib; "/lib/<name>" when none has it.
Result<std::string, std::string> resolve_dylink_path(const Vfs& vfs, std::string_view library_path,
                                                     const std::vector<std::string>& runtime_paths,
                                                     std::string_view name);

// One open's resolution of a library and its dependencies: the new libraries in load order (each
// after its new dependencies), and for every path seen, its published handle or new index.
struct WalkEntry {
    bool published = false;
    std::uint32_t value = 0;  // the handle, or the index among the new libraries
    bool operator==(const WalkEntry&) const = default;
};
struct WalkLibrary {
    AdmittedLibrary library;
    std::vector<WalkEntry> dependencies;
};
struct DependencyWalk {
    std::vector<WalkLibrary> libraries;
    std::map<std::string, WalkEntry> entries;
    std::set<std::string> visiting;
};

// Resolves `path` (relative to `cwd`), admits it and its dependencies unless published, and gives
// its entry.
Result<WalkEntry, std::string> load_threaded_dependencies(DependencyWalk& walk, Machine& machine,
                                                          const WasmChargeCounter& charge_counter, std::string_view cwd,
                                                          std::string_view path, ThreadedRegistry& registry);

// The pending loader error of a failure: its message and its causes' joined by ": ", cut to its
// first 2047 characters.
std::string threaded_loader_error_text(const std::vector<std::string>& messages);
// How many bytes of a pending loader error a guest buffer of `capacity` bytes takes besides its
// NUL: at most capacity - 1, never ending inside a character.
std::size_t loader_error_fit(std::string_view message, std::uint32_t capacity);

// ---- the threaded loader's accounting and guest strings ----

inline constexpr std::uint64_t kThreadedLoaderBaseBytes = 32'768;

// Charges `bytes` of threaded loading to the machine's memory and the process's counter, kept by
// the store until it finishes.
Result<void, std::string> charge_threaded_accounting(GuestStoreData& data, Machine& machine, std::uint64_t bytes);
// The one-time charge of a store's first loader call.
Result<void, std::string> charge_threaded_loader_base(GuestStoreData& data, Machine& machine);
// At the end of a store's run: its threaded loading charges go back.
void settle_threaded_charge(GuestStoreData& data, Machine& machine);

// A loader string of 1 to 4096 bytes of UTF-8 without NUL from guest memory (`memory` null: none).
Result<std::string, std::string> read_loader_string(GuestStoreData& data, Machine& machine, GuestMemory* memory,
                                                    std::uint32_t pointer, std::uint32_t length);
// The loader's `error`: moves the pending error into the guest's buffer, NUL-terminated, and gives
// the bytes written before the NUL (0 when none is pending). A failure ends the guest.
Result<std::uint32_t, std::string> take_threaded_loader_error(GuestStoreData& data, Machine& machine,
                                                              GuestMemory* memory, std::uint32_t pointer,
                                                              std::uint32_t length);

// ---- the guest functions ----

// Enters open, symbol and error of tarnwick_dylink_v3.
void register_threaded_loader_functions(tw_linker* table);

// ---- placement of a new library in the process ----

// `value` raised to the next multiple of a power-of-two `alignment`: "invalid loader alignment" for
// 0, "threaded allocation overflow" past 32 bits.
Result<std::uint32_t, std::string> align_loader_offset(std::uint32_t value, std::uint32_t alignment);

// What a library's placement asks the executable's malloc for: room for its data and for one TLS
// block per thread slot, with the gaps their alignments may need.
struct PlacementRequest {
    std::uint32_t size = 0;
    std::uint32_t data_align = 0;
    std::uint32_t tls_block = 0;
};
Result<PlacementRequest, std::string> threaded_placement_request(const AdmittedLibrary& library);

// Places `library` in the block of `request.size` bytes that malloc gave at `address` in the
// shared memory: clears the block, lays out its data and the 16 TLS blocks, reserves its function
// table area and a slot for every exported function. Dependencies new in this batch get
// `first_new_handle` plus their index in it.
Result<std::shared_ptr<ThreadedLibrary>, std::string> place_threaded_library(
    Machine& machine, GuestMemory& shared, ThreadedRegistry& registry, const WalkLibrary& library,
    const PlacementRequest& request, std::uint32_t address, std::uint32_t first_new_handle, bool global);

}  // namespace tw::wasm
