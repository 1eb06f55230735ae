// The start of a threaded program that needs libraries: binding the libraries replayed at start,
// the executable's GOT and function imports, and the start-up code of each thread store.
#include "commands/wasm/threaded_startup.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "base/panic.h"
#include "base/sat.h"
#include "commands/wasm/threaded_dynamic.h"
#include "commands/wasm/threads.h"
#include "kernel/machine.h"

namespace tw::wasm {
namespace {

// Brings up one thread store of an executable that needs libraries. The start-up host function
// wraps run_startup in a resumable task, because the work keeps calling back into the guest. The
// main thread loads, places and replays the libraries, while a worker replays the ones the
// registry already holds; both then resolve deferred imports, executable functions and GOT globals
// through the lookup state in ThreadedStoreState. The main thread goes on to initialize, relocate,
// run constructors and publish. A worker stops after the executable's start export, and
// ready_worker_libraries does its per-thread initialization later.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// A failed query gives TW_EXTERN_OTHER, so callers that compare with TW_EXTERN_FUNC treat an
// unreadable item as not a function.
std::uint32_t item_kind(tw_hostcall* hc, std::int64_t item) {
    tw_extern_info info{};
    if (!tw_hostcall_extern_info(hc, item, &info)) return TW_EXTERN_OTHER;
    return info.kind;
}

std::string_view view(const std::uint8_t* bytes, std::size_t len) {
    return {reinterpret_cast<const char*>(bytes), len};
}

// Parameters and results must both match in count and order; a failed type query counts as a
// mismatch.
bool same_function_type(tw_hostcall* hc, std::int64_t func, std::span<const std::uint8_t> params,
                        std::span<const std::uint8_t> results) {
    std::uint8_t p[64], r[64];
    std::size_t np = 0, nr = 0;
    if (!tw_hostcall_func_type(hc, func, p, 64, &np, r, 64, &nr)) return false;
    return std::ranges::equal(std::span(p, np), params) && std::ranges::equal(std::span(r, nr), results);
}

// A GOT entry's value for `name`: the found symbol's, 0 for a weak one, or nothing when it is
// missing. `kind_mismatch` is the text of a symbol of the wrong kind.
Result<std::optional<std::uint32_t>, std::string> got_value(tw_hostcall* hc, GuestStoreData& data,
                                                           const std::string& module, const std::string& name,
                                                           std::span<const std::uint32_t> requester,
                                                           const std::set<std::pair<std::string, std::string>>& weak,
                                                           std::string_view kind_mismatch) {
    // The result has two layers: the outer error ends the start-up with its own text, while an
    // empty optional means a strong symbol was not found, so that each caller can word that error
    // itself.
    auto found = resolve_threaded_symbol(hc, data, name, requester);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
        // A weak function may be listed under `env` instead of its GOT module. A missing
        // `GOT.func` entry `f` therefore gets 0 when either {"GOT.func", "f"} or {"env", "f"} is
        // weak; a missing `GOT.mem` entry needs {"GOT.mem", "f"} itself.
        if (weak.contains({module, name}) || (module == "GOT.func" && weak.contains({"env", name})))
            return std::optional<std::uint32_t>(0);
        return std::optional<std::uint32_t>{};
    }
    const bool mem = module == "GOT.mem";
    if ((*found)->kind != (mem ? TW_EXTERN_GLOBAL : TW_EXTERN_FUNC)) return fail(fmt::format("{}: {}", kind_mismatch, name));
    auto value = symbol_got_value(hc, **found);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional(*value);
}

void set_i32(tw_hostcall* hc, std::int64_t global, std::uint32_t value) {
    // The handle refers to a global made for a GOT import, so a refused write is a broken
    // invariant of the host and panics instead of becoming a guest error.
    if (!tw_hostcall_global_set(hc, global, tw_val{TW_I32, value})) panic("GOT global update");
}

}  // namespace

// Runs twice in a thread's start: from run_startup once all libraries are replayed, and again from
// initialize_pending_side_modules. It must therefore stay repeatable: the deferred lists are left
// intact and each pass overwrites the earlier values.
Result<void, std::string> start_startup_side_modules(tw_hostcall* hc, GuestStoreData& data) {
    ThreadedStoreState& state = threaded_store_state(data);
    for (std::size_t i = 0; i < state.replayed_libraries.size(); ++i) {
        // The library pointer and its deferred list are copied, so the loop keeps no reference
        // into the store's state while lookups run and bindings are written.
        const std::shared_ptr<ThreadedLibrary> library = state.replayed_libraries[i].library;
        // Charged before the library's imports are resolved, and again on the second pass.
        if (!charge_cpu(data, library->instance_charge)) return fail(std::string(kBudgetExhausted));
        const std::vector<DeferredBinding> deferred = state.replayed_libraries[i].deferred;
        for (const DeferredBinding& binding : deferred) {
            if (binding.kind == DeferredBinding::Kind::Got) {
                auto value = got_value(hc, data, binding.module, binding.name, library->needed, library->weak_imports,
                                       "startup side GOT symbol kind mismatch");
                if (!value) return std::unexpected(std::move(value.error()));
                // This tests the optional, not the number: a weak symbol's value 0 passes and is
                // stored, and only an absent strong symbol fails.
                if (!*value) return fail(fmt::format("missing startup side GOT symbol: {}", binding.name));
                set_i32(hc, binding.global, **value);
                continue;
            }
            auto found = resolve_threaded_symbol(hc, data, binding.name, library->needed);
            if (!found) return std::unexpected(std::move(found.error()));
            std::int64_t target;
            // Three outcomes: a function of the exact type is bound, an absent weak name gets a
            // stub that traps when called, and the rest fails. A name found as a global lands in
            // the last case, even when the import is weak.
            if (*found && (*found)->kind == TW_EXTERN_FUNC) {
                if (!same_function_type(hc, (*found)->item, binding.params, binding.results))
                    return fail(fmt::format("startup side function type mismatch: {}", binding.name));
                target = (*found)->item;
            } else if (!*found && library->weak_imports.contains({"env", binding.name})) {
                target = new_unresolved_weak_stub(hc, binding.name, binding.params, binding.results);
            } else {
                return fail(fmt::format("missing startup side function: {}", binding.name));
            }
            // Assigning instead of inserting lets the second pass replace the target of the first.
            state.replayed_libraries[i].bindings.insert_or_assign(binding.name, target);
        }
    }
    return {};
}

Result<void, std::string> patch_executable_got(tw_hostcall* hc, GuestStoreData& data) {
    ThreadedStoreState& state = threaded_store_state(data);
    std::uint64_t charge = 0;
    // For example, module "GOT.mem" (7) with a name of 5 characters costs 7 + 5 + 64 = 76 units.
    // The sum saturates, so it cannot wrap to a small charge.
    for (const ExecutableGotEntry& entry : state.executable_got)
        charge = sat_add(charge, sat_add(entry.module.size() + entry.name.size(), 64));
    // The whole sum is charged before the first global is written, so a refusal leaves the
    // executable's GOT as it was.
    if (!charge_cpu(data, charge)) return fail(std::string(kBudgetExhausted));
    const ThreadHost& host = host_of(data);
    static const std::set<std::pair<std::string, std::string>> kNone;
    // Without dylink data no import counts as weak, and each missing symbol is an error.
    const auto& weak = host.dylink ? host.dylink->weak_imports : kNone;
    for (const ExecutableGotEntry& entry : state.executable_got) {
        auto value = got_value(hc, data, entry.module, entry.name, {}, weak, "executable GOT symbol kind mismatch");
        if (!value) return std::unexpected(std::move(value.error()));
        if (!*value) return fail(fmt::format("missing executable GOT symbol: {}", entry.name));
        set_i32(hc, entry.global, **value);
    }
    return {};
}

// The GOT is written first so that the relocation export runs with current values. Instance handle
// -1 stands for the main instance, and an executable without the export passes unchanged.
Result<void, std::string> relocate_main_instance(NestedCaller& caller) {
    if (auto patched = patch_executable_got(caller.hostcall(), caller.data()); !patched) return patched;
    if (!tw_hostcall_has_main_instance(caller.hostcall())) panic("main instance");
    return call_if_exported(caller, -1, "__wasm_apply_global_relocs");
}

// Works in two passes with a rebinding between them. The first initializes libraries still marked
// pending; the second relocates every library again, since the rebinding may have changed GOT
// values that the first relocation used. A repeated call skips the first pass but still does the
// rest.
Result<void, std::string> initialize_pending_side_modules(NestedCaller& caller, bool first_thread) {
    GuestStoreData& data = caller.data();
    ThreadedStoreState& state = threaded_store_state(data);
    const std::size_t slot = thread_slot(data);
    const std::size_t n = state.replayed_libraries.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!state.replayed_libraries[i].pending) continue;
        const std::int64_t instance = state.replayed_libraries[i].instance;
        const std::shared_ptr<ThreadedLibrary> library = state.replayed_libraries[i].library;
        if (auto r = call_if_exported(caller, instance, "__wasm_apply_global_relocs"); !r) return r;
        // Linear memory is shared by the thread stores, so its initialization belongs to the first
        // thread; a worker finds it done.
        if (first_thread)
            if (auto r = call_if_exported(caller, instance, "__wasm_init_memory"); !r) return r;
        // Each thread slot has its own TLS block in the library. This must come before the TLS
        // relocations of the second pass, which depend on the thread's TLS base.
        if (library->tls_size != 0)
            if (auto r = call_init_tls(caller, instance, library->tls_bases[slot]); !r) return r;
        // Cleared after all the steps above have succeeded, so a library that failed midway stays
        // pending.
        state.replayed_libraries[i].pending = false;
    }
    // Bound again because symbols resolved earlier were looked up before these libraries had run
    // their relocation exports.
    if (auto bound = start_startup_side_modules(caller.hostcall(), data); !bound) return bound;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t instance = state.replayed_libraries[i].instance;
        if (auto r = call_if_exported(caller, instance, "__wasm_apply_global_relocs"); !r) return r;
        if (auto r = call_if_exported(caller, instance, "__wasm_apply_global_tls_relocs"); !r) return r;
    }
    return {};
}

HostImportTable executable_import_table(const HostImportTable& table, const tw_module* module) {
    // The stubs go into a clone, so the caller's table keeps its own definitions.
    HostImportTable copy(tw_linker_clone(table.get()), LinkerFree{});
    if (!copy) panic("host-function table copy");
    // Shadowing must be allowed before the loop: a stub may take a name the cloned table already
    // defines, and a module may import the same name more than once.
    tw_linker_allow_shadowing(copy.get(), true);
    const std::size_t n = tw_module_import_count(module);
    for (std::size_t i = 0; i < n; ++i) {
        tw_import_info info{};
        tw_item_type type{};
        if (!tw_module_import_get(module, i, &info) || !tw_module_item_type(module, i, nullptr, &type))
            panic("module import");
        // Other modules' imports, and `env` imports that are not functions, keep what the cloned
        // table offers.
        if (view(info.module, info.module_len) != "env" || type.kind != TW_EXTERN_FUNC) continue;
        define_executable_function_stub(copy.get(), std::string(view(info.name, info.name_len)),
                                        std::span(type.params, type.nparams), std::span(type.results, type.nresults));
    }
    return copy;
}

namespace {

// The main thread loads the executable's needed libraries and their dependencies, places them and
// replays them into its store; the batch it gives back is published at the end of the start-up.
struct StartupBatch {
    // Stays empty when no new library has to be loaded; run_startup then publishes nothing.
    std::optional<InitializationGuard> guard;
    // In placement order, which is also replay order: entry i is the store's replayed library
    // first_index + i in run_startup.
    std::vector<std::shared_ptr<ThreadedLibrary>> libraries;
    // One handle for each needed name, in the executable's order, whether the library was already
    // published or is new.
    std::vector<std::uint32_t> roots;
};

// Goes through three stages: find the files and walk their dependencies, open the initialization,
// then allocate, place and replay each library. Imports stay unresolved here, because a library
// may need a symbol from one later in the walk.
Result<void, std::string> load_startup_libraries(NestedCaller& caller, const ExecutableStartup& startup,
                                                 StartupBatch& batch) {
    tw_hostcall* hc = caller.hostcall();
    GuestStoreData& data = caller.data();
    ThreadHost& host = host_of(data);
    const std::shared_ptr<ThreadedRegistry>& registry = host.control->registry;
    const ExecutableDylink& dylink = *startup.dylink;
    // Handles start at 1, so with 3 published libraries the first new one gets 4, and walk entry 2
    // becomes 4 + 2 = 6. This numbering holds while no other library is published before this
    // batch.
    const auto first_new = static_cast<std::uint32_t>(registry->libraries.size() + 1);
    DependencyWalk walk;
    {
        // The borrow ends with this block, so it is not held while the guest's malloc runs below.
        MachineBorrow borrow(*data.poll_cell);
        Machine& machine = borrow.machine();
        if (auto charged = charge_threaded_accounting(data, machine, 131'072); !charged) return charged;
        // With 2 runtime paths this is 16 × (8192 + 4096 × 2) = 262144 units. It is charged for
        // each needed name before the path lookup, wherever the file is then found.
        const std::uint64_t search = sat_mul(16, sat_add(8'192, sat_mul(4'096, dylink.runtime_paths.size())));
        for (const std::string& name : dylink.needed) {
            if (!machine.meter.charge_cpu(search)) return fail(std::string(kBudgetExhausted));
            auto file = resolve_dylink_path(machine.vfs, startup.path, dylink.runtime_paths, name);
            if (!file) return std::unexpected(std::move(file.error()));
            auto entry = load_threaded_dependencies(walk, machine, data.charge_counter, data.start_directory, *file,
                                                    *registry);
            if (!entry) return std::unexpected(std::move(entry.error()));
            // A published entry already carries its handle; a new one carries its index in the
            // walk and is shifted by first_new.
            batch.roots.push_back(entry->published ? entry->value : first_new + entry->value);
        }
    }
    // With nothing new to place, the roots collected above are still valid and are all the caller
    // needs.
    if (walk.libraries.empty()) return {};
    auto guard = begin_initialization(registry, host.thread_id, walk.libraries.size());
    if (!guard) return std::unexpected(std::move(guard.error()));
    batch.guard.emplace(std::move(*guard));
    // Marked before the first allocation, since from here on guest memory and the store are being
    // changed.
    batch.guard->mark_dirty();
    for (const WalkLibrary& library : walk.libraries) {
        auto request = threaded_placement_request(library.library);
        if (!request) return std::unexpected(std::move(request.error()));
        const std::int64_t malloc = tw_hostcall_instance_export(hc, -1, "malloc");
        // The one-element span serves as both parameter and result list: malloc must be (i32) ->
        // (i32).
        const std::uint8_t i32[1] = {TW_I32};
        if (malloc < 0 || item_kind(hc, malloc) != TW_EXTERN_FUNC)
            return fail("failed to find function export `malloc`");
        if (!same_function_type(hc, malloc, i32, i32)) return fail("type mismatch of exported function malloc");
        const tw_val size{TW_I32, request->size};
        auto address = caller.call(malloc, std::span(&size, 1), 1);
        if (!address) return std::unexpected(std::move(address.error()));
        const auto block = static_cast<std::uint32_t>((*address)[0].bits);
        // The guest's malloc reports failure with address 0, so nothing may be placed there.
        if (block == 0) return fail("threaded guest allocation failed");
        std::shared_ptr<ThreadedLibrary> placed;
        {
            // Borrowed anew for the placement, after malloc has returned and before the replay
            // makes further nested calls.
            MachineBorrow borrow(*data.poll_cell);
            GuestMemory shared = host.control->memory();
            auto r = place_threaded_library(borrow.machine(), shared, *registry, library, *request, block, first_new,
                                            false);
            if (!r) return std::unexpected(std::move(r.error()));
            placed = std::move(*r);
        }
        batch.libraries.push_back(placed);
        // Replayed with its initialization deferred: cross-module imports are recorded and the
        // library is left for initialize_pending_side_modules.
        if (auto replayed = replay_libraries_into_store(caller, placed, false, true); !replayed) return replayed;
    }
    return {};
}

// The start-up of a thread store of an executable that needs libraries.
Result<void, std::string> run_startup(NestedCaller& caller, const ExecutableStartup& startup) {
    tw_hostcall* hc = caller.hostcall();
    GuestStoreData& data = caller.data();
    ThreadHost& host = host_of(data);
    const std::shared_ptr<ThreadedRegistry> registry = host.control->registry;
    ThreadedStoreState& state = threaded_store_state(data);
    const tw_module* module = startup.module.get();
    const ExecutableDylink& dylink = *startup.dylink;
    // Thread 0 does the process-wide work: loading, memory initialization, data relocations,
    // constructors and publication.
    const bool main_thread = host.thread_id == 0;

    // The executable's imports: their charge, and its GOT globals (the store's first item handles).
    std::uint64_t charge = 0;
    std::vector<std::pair<std::string, tw_item_type>> functions;
    state.executable_got.clear();
    const std::size_t nimports = tw_module_import_count(module);
    for (std::size_t i = 0; i < nimports; ++i) {
        tw_import_info info{};
        tw_item_type type{};
        if (!tw_module_import_get(module, i, &info) || !tw_module_item_type(module, i, nullptr, &type))
            panic("module import");
        // A name of 10 characters adds 256 + 2 × 10 = 276 units, for every import whatever its
        // module.
        charge = sat_add(charge, sat_add(256, sat_mul(2, info.name_len)));
        const std::string module_name(view(info.module, info.module_len));
        std::string name(view(info.name, info.name_len));
        // The handle is the entry's position among the GOT imports alone. For imports `env.f`,
        // `GOT.mem.a`, `GOT.func.b`, `a` gets 0 and `b` gets 1. This relies on the store's GOT
        // globals being created first and in import order.
        if ((module_name == "GOT.mem" || module_name == "GOT.func") && type.kind == TW_EXTERN_GLOBAL)
            state.executable_got.push_back(
                ExecutableGotEntry{module_name, name, static_cast<std::int64_t>(state.executable_got.size())});
        else if (module_name == "env" && type.kind == TW_EXTERN_FUNC)
            functions.emplace_back(std::move(name), type);
    }
    if (!charge_cpu(data, charge)) return fail(std::string(kBudgetExhausted));
    {
        MachineBorrow borrow(*data.poll_cell);
        if (auto charged = charge_threaded_accounting(data, borrow.machine(), charge); !charged) return charged;
    }

    // Covers everything below, constructors included, and is undone on each return path, errors
    // too.
    DynamicInitScope init_scope(data);
    if (dylink.reexported_imports.contains("__wasm_call_runtime_ctors"))
        return fail("executable runtime constructors must be main-owned");
    // The runtime constructors are checked before any guest code runs or any library is loaded,
    // although they are called near the end.
    const std::int64_t runtime_ctors = tw_hostcall_instance_export(hc, -1, "__wasm_call_runtime_ctors");
    if (runtime_ctors < 0) return fail("missing executable runtime constructors");
    if (item_kind(hc, runtime_ctors) != TW_EXTERN_FUNC || !same_function_type(hc, runtime_ctors, {}, {}))
        return fail("executable runtime constructors require () -> ()");
    // The executable's memory must be initialized before the libraries are loaded, because that
    // calls its malloc. Workers share the memory and skip this.
    if (main_thread)
        if (auto r = call_if_exported(caller, -1, "__wasm_init_memory"); !r) return r;

    StartupBatch batch;
    // Taken before loading, so that the later loops can find this batch's instances in the store.
    const std::size_t first_index = state.replayed_libraries.size();
    if (main_thread) {
        if (auto loaded = load_startup_libraries(caller, startup, batch); !loaded) return loaded;
        state.global_scope_roots = batch.roots;
    } else {
        state.global_scope_roots = registry->root_handles;
        // A copy, so the loop does not depend on the registry's vector while the replay runs
        // nested calls. Replay continues at the store's current count to keep index = handle - 1:
        // with 2 of 5 replayed, it adds indices 2 to 4, handles 3 to 5.
        const std::vector<std::shared_ptr<ThreadedLibrary>> published = registry->libraries;
        for (std::size_t i = state.replayed_libraries.size(); i < published.size(); ++i)
            if (auto replayed = replay_libraries_into_store(caller, published[i], false, true); !replayed) return replayed;
    }
    // By now every library is in the store and the scope roots are set, so imports can resolve in
    // any direction, including cycles.
    if (auto bound = start_startup_side_modules(hc, data); !bound) return bound;

    for (const auto& [name, type] : functions) {
        const auto params = std::span(type.params, type.nparams);
        const auto results = std::span(type.results, type.nresults);
        auto found = resolve_threaded_symbol(hc, data, name, {});
        if (!found) return std::unexpected(std::move(found.error()));
        std::int64_t target;
        // Unlike a library's import, a symbol of the wrong kind is reported here as a type
        // mismatch; the weak stub serves absent names only.
        if (*found) {
            if ((*found)->kind != TW_EXTERN_FUNC || !same_function_type(hc, (*found)->item, params, results))
                return fail(fmt::format("executable function type mismatch: {}", name));
            target = (*found)->item;
        } else if (dylink.weak_imports.contains({"env", name})) {
            target = new_unresolved_weak_stub(hc, name, params, results);
        } else {
            return fail(fmt::format("missing executable function: {}", name));
        }
        // The import stubs forward to these targets, so they must be recorded before the start
        // code below calls an imported function.
        state.executable_bindings.insert_or_assign(name, target);
    }
    if (auto patched = patch_executable_got(hc, data); !patched) return patched;

    if (main_thread) {
        if (auto r = call_if_exported(caller, -1, "__wasm_apply_global_tls_relocs"); !r) return r;
        if (auto r = relocate_main_instance(caller); !r) return r;
        if (auto r = initialize_pending_side_modules(caller, true); !r) return r;
        // Repeated because initializing and relocating the libraries may have changed symbol
        // values that the executable's GOT took from them.
        if (auto r = relocate_main_instance(caller); !r) return r;
    }
    if (auto r = call_if_exported(caller, -1, "__tarnwick_executable_start"); !r) return r;
    // The rest writes shared memory or runs process-wide constructors, so a worker must not repeat
    // it. Its libraries remain pending until ready_worker_libraries.
    if (!main_thread) return {};

    // Data relocations of the executable and of all new libraries come before any constructor,
    // since a constructor may read a relocated pointer in another library's data.
    if (auto r = call_if_exported(caller, -1, "__wasm_apply_data_relocs"); !r) return r;
    const std::size_t loaded = batch.libraries.size();
    for (std::size_t i = 0; i < loaded; ++i)
        if (auto r = call_if_exported(caller, state.replayed_libraries[first_index + i].instance, "__wasm_apply_data_relocs");
            !r)
            return r;
    // The executable's runtime constructors go first, so library constructors find the C++ runtime
    // ready; the libraries follow in load order.
    if (auto r = caller.call(runtime_ctors, {}, 0); !r) return std::unexpected(std::move(r.error()));
    for (std::size_t i = 0; i < loaded; ++i)
        if (auto r = call_if_exported(caller, state.replayed_libraries[first_index + i].instance, "__wasm_call_ctors"); !r)
            return r;
    // Workers copy these roots into their own lookup scope, so they are set after all constructors
    // have succeeded.
    registry->root_handles = state.global_scope_roots;
    if (batch.guard) {
        auto handles = publish_threaded_libraries(*batch.guard, std::move(batch.libraries));
        if (!handles) return std::unexpected(std::move(handles.error()));
    }
    return {};
}

}  // namespace

// Entered again after every nested guest call. The first entry creates the task and stores it as
// the call's state; later entries find it there and resume it where it stopped.
std::int32_t threaded_executable_startup(void* env, tw_hostcall* hc, const tw_val*, std::size_t, tw_val*, std::size_t) {
    const auto& startup = *static_cast<const ExecutableStartup*>(env);
    auto& data = *static_cast<GuestStoreData*>(tw_hostcall_user(hc));
    try {
        auto* task = dynamic_cast<ThreadedHostTask*>(static_cast<HostCallState*>(tw_hostcall_state(hc)));
        if (task == nullptr) {
            task = new ThreadedHostTask(data, [&startup](NestedCaller& caller) { return run_startup(caller, startup); });
            // Stored as a HostCallState pointer because the task has two bases: the casts from
            // void* above and in drop_startup_state must name the same type that was stored.
            tw_hostcall_set_state(hc, static_cast<HostCallState*>(task));
        }
        const std::int32_t answer = task->resume(hc);
        // An unfinished task's answer asks the runtime for the next nested call. A trap answer is
        // passed on untouched, as its cause is already pending in the host call.
        if (!task->finished() || answer == TW_HOST_TRAP) return answer;
        // resume answers TW_HOST_READY for failed work too, so the error text has to be checked
        // before reporting success.
        if (task->error()) return tw_hostcall_trap(hc, task->error()->c_str());
        return TW_HOST_READY;
    } catch (const std::exception& e) {
        // Exceptions are recorded and turned into a trap here, so they do not leave through the
        // runtime's callback.
        record_fault(data, e);
        return tw_hostcall_trap(hc, e.what());
    }
}

void drop_startup_state(void*, void* state) { delete static_cast<HostCallState*>(state); }

// Passes false because the main thread has already initialized the shared memory. The executable
// is relocated last, when the libraries' values for this thread are final.
Result<void, std::string> ready_worker_libraries(NestedCaller& caller) {
    DynamicInitScope init_scope(caller.data());
    if (auto r = initialize_pending_side_modules(caller, false); !r) return r;
    return relocate_main_instance(caller);
}

}  // namespace tw::wasm
