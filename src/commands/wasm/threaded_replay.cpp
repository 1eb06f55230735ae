// Replay of published libraries into a thread store, threaded symbol resolution and the stubs
// that stand in for imports without a target yet.
#include "commands/wasm/threaded_replay.h"

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <set>

#include "base/panic.h"
#include "base/sat.h"

#include "commands/wasm/dynamic.h"
#include "commands/wasm/threaded_dynamic.h"
#include "commands/wasm/threads.h"
#include "kernel/machine.h"

namespace tw::wasm {
namespace {
namespace ctx = boost::context;
// Each task runs its work on a separate stack of 262144 bytes. The protected allocator places a
// guard page at its end, so work that recurses too deeply faults there instead of overwriting
// neighbouring memory.
constexpr std::size_t kTaskStack = 256 * 1024;
}  // namespace

// ---- host calls with nested guest calls ----

struct ThreadedHostTask::Fiber {
    // The suspended work. It is empty before the first resume and again once the work has
    // returned.
    ctx::fiber fiber;
    // The context that called resume(). It is filled on entry to the work and refreshed after each
    // switch back, and it is empty while the work is suspended.
    ctx::fiber back;
    // An exception that left the work, held here until resume() can rethrow it on its own stack.
    std::exception_ptr fault;
};

// Only stores the work. The fiber and its stack are created by the first resume(), so a task that
// is never resumed costs no stack.
ThreadedHostTask::ThreadedHostTask(GuestStoreData& data, Work work)
    : data_(data), work_(std::move(work)), fiber_(std::make_unique<Fiber>()) {}

// Defined here because the header knows Fiber only as an incomplete type, and the unique_ptr needs
// the full type to delete it. Destroying a task whose work is still suspended unwinds that stack,
// which releases the guards held in call() or instantiate().
ThreadedHostTask::~ThreadedHostTask() = default;

// Runs the work until it asks for a nested guest call or ends. TW_HOST_CALL means a request is
// pending and the task must be resumed once the guest call has ended. After TW_HOST_READY or
// TW_HOST_TRAP the fiber is gone, so the caller must not resume again. The hostcall pointer is
// stored anew each time, because the code after a switch must use the current one.
std::int32_t ThreadedHostTask::resume(tw_hostcall* hc) {
    hc_ = hc;
    // The finished_ test keeps an ended task, whose fiber is empty again, from starting its work a
    // second time.
    if (!fiber_->fiber && !finished_) {
        fiber_->fiber = ctx::fiber(std::allocator_arg, ctx::protected_fixedsize_stack(kTaskStack),
                                   [this](ctx::fiber&& back) {
                                       fiber_->back = std::move(back);
                                       try {
                                           auto r = work_(*this);
                                           if (!r) error_ = std::move(r.error());
                                       } catch (const ctx::detail::forced_unwind&) {
                                           // Boost unwinds a suspended fiber by throwing
                                           // forced_unwind through it. Swallowing it in the
                                           // catch-all below would break the destruction of the
                                           // stack, so it has to pass through.
                                           throw;
                                       } catch (...) {
                                           fiber_->fault = std::current_exception();
                                       }
                                       // Must be set before the final switch, since resume() reads
                                       // it right afterwards to tell an ended work from a
                                       // suspended one.
                                       finished_ = true;
                                       return std::move(fiber_->back);
                                   });
    }
    // The switch returns the context that was just left: the work at its next suspension point, or
    // an empty fiber when the work has ended.
    fiber_->fiber = std::move(fiber_->fiber).resume();
    // An exception cannot cross from one fiber's stack to another, so it is carried over by
    // pointer. The exchange clears the field, so one fault is thrown once.
    if (fiber_->fault) std::rethrow_exception(std::exchange(fiber_->fault, nullptr));
    if (!finished_) return TW_HOST_CALL;
    // An error alone still answers TW_HOST_READY and stays in error_ for the owner of the task.
    // The frame traps only if a nested call also failed fatally, as decided by nested_error().
    return error_ && frame_trap_ ? TW_HOST_TRAP : TW_HOST_READY;
}

// Takes the message of a failed nested call and decides whether the guest may go on. A failure is
// fatal when the trap info says so, when no fuel is left, or when the meter has a stop reason. A
// fatal one leaves the trap pending and marks the frame; otherwise the trap is cleared, so the
// work can handle the message as an ordinary error and make further calls.
std::string ThreadedHostTask::nested_error() {
    tw_error* text = nullptr;
    std::int32_t status = 0;
    bool fatal = tw_hostcall_trap_info(hc_, &text, &status) == 1;
    std::string message = take_error(text);
    if (!fatal) fatal = tw_hostcall_fuel(hc_) == 0;
    if (!fatal) {
        // The borrow lasts for this block only, so the machine is released again before the work
        // continues.
        MachineBorrow borrow(*data_.poll_cell);
        fatal = borrow.machine().meter.stop_reason().has_value();
    }
    if (fatal)
        frame_trap_ = true;
    else
        tw_hostcall_clear_trap(hc_);
    return message;
}

// Calls a guest function from inside the work. The call is only requested here: the switch to the
// resumer makes resume() answer TW_HOST_CALL, the runtime runs the function, and the next resume()
// continues after the switch, where the results are read. This must run on the task's fiber,
// because it needs a valid back context.
Result<std::vector<tw_val>, std::string> ThreadedHostTask::call(std::int64_t func, std::span<const tw_val> args,
                                                                std::size_t nresults) {
    // Held across the switch, so the nesting counts for the whole duration of the guest call and
    // ends on each return path.
    auto guard = enter_nested(data_);
    if (!guard) return std::unexpected(guard.error());
    if (tw_hostcall_request_extern_call(hc_, func, args.data(), args.size()) != TW_HOST_CALL)
        return std::unexpected(nested_error());
    fiber_->back = std::move(fiber_->back).resume();
    // At least one element is allocated so that data() points at real storage even for a function
    // without results. With nresults 0 the vector has one element here and is cut to zero below.
    std::vector<tw_val> out(std::max<std::size_t>(nresults, 1));
    if (tw_hostcall_nested_result(hc_, out.data(), nresults) != 1) return std::unexpected(nested_error());
    out.resize(nresults);
    return out;
}

// Instantiates a module with the same request, switch and resume steps as call(). No values come
// back, so zero results are read just to learn whether it succeeded, and the instance handle is
// fetched afterwards.
Result<std::int64_t, std::string> ThreadedHostTask::instantiate(const tw_module* module,
                                                                std::span<const std::int64_t> imports) {
    auto guard = enter_nested(data_);
    if (!guard) return std::unexpected(guard.error());
    if (tw_hostcall_request_instantiate(hc_, module, imports.data(), imports.size()) != TW_HOST_CALL)
        return std::unexpected(nested_error());
    fiber_->back = std::move(fiber_->back).resume();
    tw_val none[1];
    if (tw_hostcall_nested_result(hc_, none, 0) != 1) return std::unexpected(nested_error());
    return tw_hostcall_nested_instance(hc_);
}

// Creates the state on first use. Later calls return the same object, so callers may keep the
// reference while they add libraries or bindings through other helpers.
ThreadedStoreState& threaded_store_state(GuestStoreData& data) {
    if (!data.threaded_store) data.threaded_store = std::make_shared<ThreadedStoreState>();
    return *data.threaded_store;
}

// Names of the exception and longjmp support. They may resolve to an export of the main instance
// but are not searched for in replayed libraries, and a library may not satisfy them with its own
// export.
bool is_runtime_symbol_name(std::string_view name) {
    return name.starts_with("__cxa_") || name.starts_with("_Unwind_") || name == "__cpp_exception" ||
           name == "__c_longjmp" || name == "__wasm_lpad_context";
}

// ---- helpers ----

ThreadHost& host_of(GuestStoreData& data) {
    if (!data.thread_host) panic("thread host");
    return *data.thread_host;
}

std::size_t thread_slot(GuestStoreData& data) {
    const std::uint64_t slot = host_of(data).slot;
    // The slot indexes tls_bases of the libraries, so a value from 16 up is a broken host state
    // and stops the process instead of reading past the sixteen slots.
    if (slot >= 16) panic("thread slot out of range");
    return static_cast<std::size_t>(slot);
}

// Returns false when the meter refuses the units. Callers charge before they do the work and turn
// false into the budget error.
bool charge_cpu(GuestStoreData& data, std::uint64_t units) {
    MachineBorrow borrow(*data.poll_cell);
    return borrow.machine().meter.charge_cpu(units);
}

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// A failed query reads as TW_EXTERN_OTHER, so callers can compare the kind without handling
// failure separately. The kind is set again after a failure in case the call changed it.
tw_extern_info extern_info(tw_hostcall* hc, std::int64_t item) {
    tw_extern_info info{};
    info.kind = TW_EXTERN_OTHER;
    if (!tw_hostcall_extern_info(hc, item, &info)) info.kind = TW_EXTERN_OTHER;
    return info;
}

// Borrows the bytes without copying them, so the view must not outlive the module that holds the
// name.
std::string_view view(const std::uint8_t* bytes, std::size_t len) {
    return {reinterpret_cast<const char*>(bytes), len};
}

// The main executable's function-table slot of an export name, from the layout its first thread
// built.
std::optional<std::uint32_t> main_slot(GuestStoreData& data, std::string_view name) {
    // The map is filled from the registry's layout once and then kept. If the layout does not
    // exist yet, the map stays empty and the next lookup tries again.
    ThreadedStoreState& state = threaded_store_state(data);
    if (state.main_function_slots.empty())
        if (ThreadedRegistry* registry = threaded_registry(data); registry && registry->main_layout)
            for (const auto& [n, index] : *registry->main_layout)
                state.main_function_slots.emplace(n, static_cast<std::uint32_t>(index));
    auto it = state.main_function_slots.find(std::string(name));
    if (it == state.main_function_slots.end()) return std::nullopt;
    return it->second;
}

// A function of type () -> (), or of (i32) -> () when `i32_param`.
bool has_init_type(tw_hostcall* hc, std::int64_t func, bool i32_param) {
    std::uint8_t params[2], results[1];
    std::size_t np = 0, nr = 0;
    // The buffers have room for one parameter or result more than an accepted type may have, so a
    // function that is slightly too large is still described and then rejected by the counts.
    if (!tw_hostcall_func_type(hc, func, params, 2, &np, results, 1, &nr)) return false;
    return nr == 0 && (i32_param ? np == 1 && params[0] == TW_I32 : np == 0);
}

// ---- the stubs ----

struct StubEnv {
    // How the stub finds its target. UnresolvedWeak has none and traps; SelfImport reads a slot of
    // the process function table; StartupSide looks in the bindings of one replayed library;
    // Executable looks in the bindings of the store's executable.
    enum class Kind : std::uint8_t { UnresolvedWeak, SelfImport, StartupSide, Executable };
    Kind kind;
    std::string name;
    std::uint32_t slot = 0;   // SelfImport
    // Zero-based index into replayed_libraries, unlike the library handles, which start at one.
    std::size_t library = 0;  // StartupSide
    std::size_t nresults = 0;
};

void drop_stub_env(void* env) { delete static_cast<StubEnv*>(env); }

// A stub's forwarded call in flight, with its nested fiber.
struct ForwardedCall final : HostCallState {
    // Takes over the guard, so the nesting lasts from the request in run_stub until the stub is
    // entered again with the result, or until the state is dropped with an abandoned call.
    explicit ForwardedCall(NestedFiberGuard g) : guard(std::move(g)) {}
    NestedFiberGuard guard;
};

// Releases the state of a call that ended before run_stub could collect its result. The first
// argument is the stub's env, which drop_stub_env frees separately.
void drop_stub_state(void*, void* state) { delete static_cast<HostCallState*>(state); }

// The function a forwarding stub calls now, or the failure text.
Result<std::int64_t, std::string> stub_target(tw_hostcall* hc, GuestStoreData& data, const StubEnv& env) {
    // The target is looked up at each call, not when the stub is made. That lets a stub be
    // imported before its target exists: it works as soon as the table slot or the binding has
    // been filled.
    if (env.kind == StubEnv::Kind::SelfImport) {
        const std::int64_t table = tw_hostcall_instance_export(hc, -1, "__indirect_function_table");
        // A missing table is folded into the same negative answer as a failed slot read, so both
        // end in the unbound message.
        const std::int64_t func = table < 0 ? -2 : tw_hostcall_table_get(hc, table, env.slot);
        if (func < 0) return fail(fmt::format("unbound self import: {}", env.name));
        return func;
    }
    const ThreadedStoreState& state = threaded_store_state(data);
    if (env.kind == StubEnv::Kind::Executable) {
        // Threads other than thread 0 may not enter executable functions until their loader is
        // ready. Thread 0 is exempt from this check.
        if (!data.loader_ready && host_of(data).thread_id != 0)
            return fail("executable dependency called before worker TLS readiness");
        if (auto it = state.executable_bindings.find(env.name); it != state.executable_bindings.end()) return it->second;
        return fail(fmt::format("unbound executable function: {}", env.name));
    }
    // A library is listed only after its instantiation, so a stub called earlier finds an index
    // past the end and falls through to the unbound message.
    if (env.library < state.replayed_libraries.size()) {
        const auto& bindings = state.replayed_libraries[env.library].bindings;
        if (auto it = bindings.find(env.name); it != bindings.end()) return it->second;
    }
    return fail(fmt::format("unbound startup side function: {}", env.name));
}

// Entered twice for a forwarded call. The first entry has no state: it finds the target, requests
// the call and returns TW_HOST_CALL. The second entry finds the state left by the first, copies
// the results and finishes. The arguments are passed on unchanged, so the stub's type has to match
// that of its target.
std::int32_t run_stub(void* raw_env, tw_hostcall* hc, const tw_val* args, std::size_t nargs, tw_val* results,
                      std::size_t nresults) {
    const auto& env = *static_cast<const StubEnv*>(raw_env);
    auto& data = *static_cast<GuestStoreData*>(tw_hostcall_user(hc));
    try {
        if (env.kind == StubEnv::Kind::UnresolvedWeak)
            return tw_hostcall_trap(hc, fmt::format("unresolved weak function called: {}", env.name).c_str());
        // A forwarded call has ended: its results are the stub's.
        if (tw_hostcall_state(hc) != nullptr) {
            const std::int32_t done = tw_hostcall_nested_result(hc, results, nresults);
            // Deleting the state ends the nesting. The pointer is then cleared, since otherwise
            // drop_stub_state could free the same object again.
            delete static_cast<HostCallState*>(tw_hostcall_state(hc));
            tw_hostcall_set_state(hc, nullptr);
            return done == 1 ? TW_HOST_READY : TW_HOST_TRAP;
        }
        // The cost grows with the name that may have to be looked up: a name of 6 characters costs
        // 70 units.
        if (!charge_cpu(data, sat_add(64, env.name.size()))) return tw_hostcall_trap(hc, std::string(kBudgetExhausted).c_str());
        // Finding the target can create handles. The mark lets each path below drop them, so a
        // stub called in a loop does not pile them up; the truncation after the request comes late
        // because the request still needs the target's handle.
        const std::size_t mark = tw_hostcall_handle_mark(hc);
        auto target = stub_target(hc, data, env);
        if (!target) {
            tw_hostcall_handle_truncate(hc, mark);
            return tw_hostcall_trap(hc, target.error().c_str());
        }
        auto guard = enter_nested(data);
        if (!guard) {
            tw_hostcall_handle_truncate(hc, mark);
            return tw_hostcall_trap(hc, guard.error().c_str());
        }
        const std::int32_t answer = tw_hostcall_request_extern_call(hc, *target, args, nargs);
        tw_hostcall_handle_truncate(hc, mark);
        // Only an accepted request keeps the guard alive. With another answer the guard ends with
        // this scope and no state is left, so the stub will not be taken for a resumed one.
        if (answer == TW_HOST_CALL) tw_hostcall_set_state(hc, new ForwardedCall(std::move(*guard)));
        return answer;
    } catch (const std::exception& e) {
        // The runtime calls this through a plain function pointer, so an exception must not leave
        // it. It is recorded and becomes a guest trap.
        record_fault(data, e);
        return tw_hostcall_trap(hc, e.what());
    }
}

// Creates a function handle in the store whose calls go to run_stub. The new function owns the env
// and frees it through drop_stub_env.
std::int64_t new_stub(tw_hostcall* hc, StubEnv env, std::span<const std::uint8_t> params,
                      std::span<const std::uint8_t> results) {
    env.nresults = results.size();
    auto* owned = new StubEnv(std::move(env));
    const std::int64_t func = tw_hostcall_func_new(hc, params.data(), params.size(), results.data(), results.size(),
                                                   run_stub, owned, drop_stub_state, drop_stub_env);
    if (func < 0) panic("stub function creation");
    return func;
}

}  // namespace

// Calls the instance's export `name` with `args` when it is a function: nothing when there is no
// such export or it is no function.
Result<void, std::string> call_if_exported(NestedCaller& caller, std::int64_t instance, const char* name,
                                           std::span<const tw_val> args) {
    tw_hostcall* hc = caller.hostcall();
    const std::int64_t item = tw_hostcall_instance_export(hc, instance, name);
    if (item < 0 || extern_info(hc, item).kind != TW_EXTERN_FUNC) return {};
    // The expected type follows from the arguments: none means () -> (), otherwise (i32) -> ().
    // Callers can therefore pass at most one i32.
    if (!has_init_type(hc, item, !args.empty())) return fail(fmt::format("type mismatch of exported function {}", name));
    auto r = caller.call(item, args, 0);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// __wasm_init_tls of an instance with the thread's TLS block: it must exist with type (i32) -> ().
Result<void, std::string> call_init_tls(NestedCaller& caller, std::int64_t instance, std::uint32_t block) {
    tw_hostcall* hc = caller.hostcall();
    const std::int64_t item = tw_hostcall_instance_export(hc, instance, "__wasm_init_tls");
    // Unlike call_if_exported, a missing export is an error here: skipping it would leave the
    // thread's TLS block uninitialised.
    if (item < 0 || extern_info(hc, item).kind != TW_EXTERN_FUNC)
        return fail("failed to find function export `__wasm_init_tls`");
    if (!has_init_type(hc, item, true)) return fail("type mismatch of exported function __wasm_init_tls");
    const tw_val arg{TW_I32, block};
    auto r = caller.call(item, std::span(&arg, 1), 0);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// Defines an env function in a linker table before its target is known. The stub carries just the
// name and finds the function in the executable bindings of whichever store calls it.
void define_executable_function_stub(tw_linker* table, const std::string& name, std::span<const std::uint8_t> params,
                                     std::span<const std::uint8_t> results) {
    auto* env = new StubEnv{StubEnv::Kind::Executable, name, 0, 0, results.size()};
    tw_error* error = nullptr;
    if (!tw_linker_define(table, "env", name.c_str(), params.data(), params.size(), results.data(), results.size(), true,
                          run_stub, env, drop_stub_state, drop_stub_env, &error))
        panic(take_error(error));  // the table has let the definition and its env go
}

// Satisfies a weak function import that nothing defines, so that instantiation can succeed.
// Calling the function traps with its name.
std::int64_t new_unresolved_weak_stub(tw_hostcall* hc, std::string name, std::span<const std::uint8_t> params,
                                      std::span<const std::uint8_t> results) {
    return new_stub(hc, StubEnv{StubEnv::Kind::UnresolvedWeak, std::move(name)}, params, results);
}

// ---- symbol resolution ----

std::optional<ResolvedSymbol> lookup_replayed_symbol(tw_hostcall* hc, GuestStoreData& data, std::uint32_t handle,
                                                     std::string_view name) {
    const ThreadedStoreState& state = threaded_store_state(data);
    // Handles are one-based: handle 3 is replayed_libraries[2]. Zero is tested first because
    // subtracting one from it would wrap around.
    if (handle == 0 || handle - 1 >= state.replayed_libraries.size()) return std::nullopt;
    const ReplayedLibrary& entry = state.replayed_libraries[handle - 1];
    const ThreadedLibrary& library = *entry.library;
    const std::string key(name);
    // A name the library merely re-exports is not its own definition, so the search goes on to
    // other libraries.
    if (library.reexports.contains(key)) return std::nullopt;
    const std::int64_t item = tw_hostcall_instance_export(hc, entry.instance, key.c_str());
    if (item < 0) return std::nullopt;
    ResolvedSymbol symbol;
    symbol.item = item;
    symbol.kind = extern_info(hc, item).kind;
    // The base that symbol_got_value adds to an immutable global's offset. A TLS symbol uses the
    // block of the current thread, so the result is valid for this thread only.
    symbol.base = library.tls_symbols.contains(key) ? library.tls_bases[thread_slot(data)] : library.memory_base;
    if (auto it = library.function_slots.find(key); it != library.function_slots.end()) symbol.slot = it->second;
    return symbol;
}

// Breadth-first search from the roots through the needed lists. With roots 1 and 2, where 1 needs
// 3, the order is 1, 2, 3, and the first definition wins. Finding nothing is an empty optional; an
// invalid handle, a library not replayed yet or an exhausted budget is an error.
Result<std::optional<ResolvedSymbol>, std::string> search_dependency_scope(tw_hostcall* hc, GuestStoreData& data,
                                                                          std::string_view name,
                                                                          std::span<const std::uint32_t> roots) {
    const ThreadedStoreState& state = threaded_store_state(data);
    std::vector<std::uint32_t> queue;
    std::set<std::uint32_t> queued;
    auto enqueue = [&](std::uint32_t handle) -> Result<void, std::string> {
        if (handle == 0 || handle > kMaxThreadedLibraries) return fail("invalid threaded dependency handle");
        // A handle enters the queue once, so shared dependencies are visited once and cycles come
        // to an end.
        if (queued.insert(handle).second) queue.push_back(handle);
        return {};
    };
    for (std::uint32_t root : roots)
        if (auto r = enqueue(root); !r) return std::unexpected(std::move(r.error()));
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const std::uint32_t handle = queue[i];
        if (handle - 1 >= state.replayed_libraries.size()) return fail("threaded dependency not reconstructed");
        const ThreadedLibrary& library = *state.replayed_libraries[handle - 1].library;
        // Charged per visited library before its lookup. Two dependencies and a name of 10
        // characters cost 32 + 42 = 74 units.
        if (!charge_cpu(data, sat_add(sat_mul(16, library.needed.size()), sat_add(name.size(), 32))))
            return fail(std::string(kBudgetExhausted));
        // Dependencies are queued before the lookup, so an invalid handle among them is reported
        // even if this library defines the name.
        for (std::uint32_t needed : library.needed)
            if (auto r = enqueue(needed); !r) return std::unexpected(std::move(r.error()));
        if (auto symbol = lookup_replayed_symbol(hc, data, handle, name)) return symbol;
    }
    return std::optional<ResolvedSymbol>{};
}

Result<std::optional<ResolvedSymbol>, std::string> resolve_threaded_symbol(tw_hostcall* hc, GuestStoreData& data,
                                                                          std::string_view name,
                                                                          std::span<const std::uint32_t> requester) {
    // Searches in a fixed order: the main instance, the scope of the global roots, the libraries
    // marked global in replay order, and last the requester's own dependencies. The first match
    // wins, so a main export overrides the same name in a library.
    if (!tw_hostcall_has_main_instance(hc)) return fail("threaded main unavailable");
    const ThreadHost& host = host_of(data);
    const std::string key(name);
    // Main exports that only pass on an import are skipped, so the name resolves to the library
    // that defines it.
    const bool reexported = host.dylink && host.dylink->reexported_imports.contains(key);
    if (key != "__tarnwick_executable_start" && !reexported) {
        if (const std::int64_t item = tw_hostcall_instance_export(hc, -1, key.c_str()); item >= 0) {
            ResolvedSymbol symbol;
            symbol.item = item;
            symbol.kind = extern_info(hc, item).kind;
            symbol.slot = main_slot(data, key);
            // The address of a main TLS variable is relative to this thread's block, whose start
            // is read from __tls_base of the main instance in this store.
            if (host.dylink && host.dylink->tls_exports.contains(key)) {
                const std::int64_t tls_base = tw_hostcall_instance_export(hc, -1, "__tls_base");
                if (tls_base < 0 || extern_info(hc, tls_base).kind != TW_EXTERN_GLOBAL)
                    return fail("main TLS classification requires TLS base");
                tw_val value{};
                if (!tw_hostcall_global_get(hc, tls_base, &value) || value.kind != TW_I32)
                    return fail("main TLS base requires i32");
                symbol.base = static_cast<std::uint32_t>(value.bits);
            }
            return std::optional(symbol);
        }
    }
    if (is_runtime_symbol_name(name)) return std::optional<ResolvedSymbol>{};
    ThreadedStoreState& state = threaded_store_state(data);
    auto scoped = search_dependency_scope(hc, data, name, state.global_scope_roots);
    // Returns both an error and a found symbol; only a clean miss continues.
    if (!scoped || *scoped) return scoped;
    // The whole scan is paid for in advance: 3 libraries and a name of 8 characters cost 3 * 40 =
    // 120 units.
    if (!charge_cpu(data, sat_mul(state.replayed_libraries.size(), sat_add(name.size(), 32))))
        return fail(std::string(kBudgetExhausted));
    for (std::size_t i = 0; i < state.replayed_libraries.size(); ++i)
        if (state.replayed_libraries[i].library->global)
            if (auto symbol = lookup_replayed_symbol(hc, data, static_cast<std::uint32_t>(i + 1), name))
                return symbol;
    return search_dependency_scope(hc, data, name, requester);
}

// The 32-bit value a GOT global must hold for the symbol: the table slot for a function, an
// address for data. A mutable global's value is returned as it is. An immutable one holds an
// offset, so base 65536 and value 16 give 65552; a sum beyond 32 bits is refused.
Result<std::uint32_t, std::string> symbol_got_value(tw_hostcall* hc, const ResolvedSymbol& symbol) {
    const tw_extern_info info = extern_info(hc, symbol.item);
    if (info.kind == TW_EXTERN_FUNC) {
        if (!symbol.slot) return fail("dynamic function has no process table slot");
        return *symbol.slot;
    }
    if (info.kind != TW_EXTERN_GLOBAL) return fail("unsupported dynamic symbol kind");
    tw_val value{};
    if (!tw_hostcall_global_get(hc, symbol.item, &value) || value.kind != TW_I32)
        return fail("dynamic data requires an i32 address");
    const auto v = static_cast<std::uint32_t>(value.bits);
    if (info.mutable_) return v;
    std::uint32_t address;
    if (__builtin_add_overflow(symbol.base, v, &address)) return fail("dynamic data address overflow");
    return address;
}

// ---- replay ----

namespace {

// Imports from these modules are left for the store's host-function table. A module outside this
// list, env and the two GOT modules makes the replay fail.
constexpr std::array<std::string_view, 5> kHostModules = {"wasi_snapshot_preview1", "tarnwick_posix_v1",
                                                          "tarnwick_threads_v2", "tarnwick_dylink_v3",
                                                          "tarnwick_ffi_v1"};

// A GOT import that the library itself must satisfy. Its address is unknown before instantiation,
// so the global starts at 0 and is set afterwards.
struct SelfGot {
    std::string name;
    std::int64_t global = -1;
};

std::int64_t new_i32_global(tw_hostcall* hc, bool mutable_, std::uint32_t value) {
    const std::int64_t global = tw_hostcall_global_new(hc, mutable_, tw_val{TW_I32, value});
    if (global < 0) panic("global creation");
    return global;
}

void set_i32(tw_hostcall* hc, std::int64_t global, std::uint32_t value) {
    if (!tw_hostcall_global_set(hc, global, tw_val{TW_I32, value})) panic("global update");
}

// The external value of one `env` import of `library` when it is resolved now.
Result<std::int64_t, std::string> resolve_env_import(tw_hostcall* hc, GuestStoreData& data, const ThreadedLibrary& library,
                                                     const std::string& name, const tw_item_type& type) {
    // Definitions found elsewhere come first, so another library or the main instance can override
    // the library's own function. After that come the library's own export, the weak stub and
    // finally an error.
    auto found = resolve_threaded_symbol(hc, data, name, library.needed);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return (*found)->item;
    const auto params = std::span(type.params, type.nparams);
    const auto results = std::span(type.results, type.nresults);
    // The library's own function does not exist until the instance does, yet the import is needed
    // to create that instance. The stub breaks the circle by calling through the table slot, which
    // is filled right after instantiation.
    if (auto it = library.function_slots.find(name); it != library.function_slots.end() && !is_runtime_symbol_name(name)) {
        if (type.kind != TW_EXTERN_FUNC) return fail("self import must be a function");
        tw_item_type own{};
        if (!tw_module_item_type(library.module.get(), 0, name.c_str(), &own)) return fail("missing own function export");
        if (own.kind != TW_EXTERN_FUNC) return fail("self import export must be a function");
        // The stub is created with the import's type and forwards its arguments unchanged, so the
        // export must have exactly the same parameters and results.
        if (own.nparams != type.nparams || own.nresults != type.nresults ||
            !std::equal(own.params, own.params + own.nparams, type.params) ||
            !std::equal(own.results, own.results + own.nresults, type.results))
            return fail(fmt::format("self import type mismatch: {}", name));
        return new_stub(hc, StubEnv{StubEnv::Kind::SelfImport, name, it->second}, params, results);
    }
    if (library.weak_imports.contains({"env", name})) {
        if (type.kind != TW_EXTERN_FUNC) return fail("unsupported unresolved weak import kind");
        return new_unresolved_weak_stub(hc, name, params, results);
    }
    return fail(fmt::format("missing dynamic symbol: {}", name));
}

}  // namespace

// Instantiates one library in this thread's store at the addresses and slots already assigned to
// it. With defer, env functions and GOT entries are left as bindings to fill later and no
// initialisers run. Otherwise they are resolved now and the start sequence runs. The library is
// listed last, so a failure adds no handle; the order of the calls decides the handles, and
// dependencies have to be replayed first.
Result<void, std::string> replay_libraries_into_store(NestedCaller& caller, const std::shared_ptr<ThreadedLibrary>& shared,
                                                      bool initialize_data, bool defer) {
    tw_hostcall* hc = caller.hostcall();
    GuestStoreData& data = caller.data();
    const ThreadedLibrary& library = *shared;
    if (!tw_hostcall_has_main_instance(hc)) return fail("threaded main instance unavailable");
    const std::size_t slot = thread_slot(data);
    ThreadedStoreState& state = threaded_store_state(data);

    const std::int64_t table = tw_hostcall_instance_export(hc, -1, "__indirect_function_table");
    if (table < 0 || extern_info(hc, table).kind != TW_EXTERN_TABLE) return fail("threaded table unavailable");
    std::uint64_t required = std::uint64_t{library.table_base} + library.table_size;
    // With recorded slots the table must reach the highest of them: slots 40 and 57 require 58
    // entries. The sums use 64 bits so that a slot at the 32-bit limit does not wrap.
    if (!library.function_slots.empty()) {
        required = 0;
        for (const auto& [name, s] : library.function_slots) required = std::max<std::uint64_t>(required, std::uint64_t{s} + 1);
    }
    const std::uint64_t current = extern_info(hc, table).size;
    // Zero when the table is already long enough; a plain unsigned subtraction would wrap to a
    // huge number.
    const std::uint64_t growth = required > current ? required - current : 0;
    // Both charges come before the table grows, so a refusal leaves it unchanged. For example, 100
    // bytes of TLS, 8 new slots and an instance charge of 1000 cost 100 + 128 + 1000 = 1228 units.
    if (!charge_cpu(data, sat_add(sat_add(library.tls_size, sat_mul(16, growth)), library.instance_charge)))
        return fail(std::string(kBudgetExhausted));
    {
        MachineBorrow borrow(*data.poll_cell);
        if (auto charged = charge_threaded_accounting(data, borrow.machine(), library.instance_charge); !charged)
            return charged;
    }
    if (growth > 0 && tw_hostcall_table_grow(hc, table, growth, -1) < 0)
        return fail("failed to grow the function table");

    // Imports of the host modules come from the store's host-function table, which holds the same
    // groups for every thread store; so does the shared memory under env.memory.
    std::set<std::string> weak_functions;
    const tw_module* module = library.module.get();
    const std::size_t nimports = tw_module_import_count(module);
    // A separate pass collects the weak env functions first, because a GOT.func import can come
    // before the env import that marks its name as weak.
    for (std::size_t i = 0; i < nimports; ++i) {
        tw_import_info info{};
        if (!tw_module_import_get(module, i, &info)) panic("module import");
        std::string name(view(info.name, info.name_len));
        if (view(info.module, info.module_len) == "env" && info.kind == TW_EXTERN_FUNC &&
            library.weak_imports.contains({"env", name}))
            weak_functions.insert(std::move(name));
    }
    // Parallel to the module's import list. An entry left at -1 is one the store's table supplies.
    std::vector<std::int64_t> imports(nimports, -1);
    std::vector<DeferredBinding> deferred;
    std::vector<SelfGot> self_got;
    bool memory_seen = false;
    for (std::size_t i = 0; i < nimports; ++i) {
        tw_import_info info{};
        tw_item_type type{};
        if (!tw_module_import_get(module, i, &info) || !tw_module_item_type(module, i, nullptr, &type))
            panic("module import");
        const std::string module_name(view(info.module, info.module_len));
        const std::string name(view(info.name, info.name_len));
        if (std::ranges::find(kHostModules, module_name) != kHostModules.end()) continue;
        if (module_name == "env") {
            if (name == "memory") {
                memory_seen = true;  // the store's table defines it as the shared memory
            } else if (name == "__indirect_function_table") {
                imports[i] = table;
            } else if (name == "__stack_pointer") {
                // The side module shares the main instance's stack pointer global, so both work on
                // the same thread stack.
                const std::int64_t sp = tw_hostcall_instance_export(hc, -1, "__stack_pointer");
                if (sp < 0 || extern_info(hc, sp).kind != TW_EXTERN_GLOBAL) return fail("threaded stack unavailable");
                imports[i] = sp;
            } else if (name == "__memory_base" || name == "__table_base") {
                if (type.kind != TW_EXTERN_GLOBAL || type.value_kind != TW_I32) return fail("invalid side base import");
                imports[i] = new_i32_global(hc, type.mutable_, name == "__memory_base" ? library.memory_base : library.table_base);
            } else if (defer && type.kind == TW_EXTERN_FUNC) {
                DeferredBinding binding;
                binding.kind = DeferredBinding::Kind::Function;
                binding.name = name;
                binding.params.assign(type.params, type.params + type.nparams);
                binding.results.assign(type.results, type.results + type.nresults);
                // The current size is the index this library will get when it is listed below:
                // with two libraries present it is 2. No other library may be listed in between,
                // or the stub would look in the wrong bindings.
                imports[i] = new_stub(hc, StubEnv{StubEnv::Kind::StartupSide, name, 0, state.replayed_libraries.size()},
                                      binding.params, binding.results);
                deferred.push_back(std::move(binding));
            } else {
                auto item = resolve_env_import(hc, data, library, name, type);
                if (!item) return std::unexpected(std::move(item.error()));
                imports[i] = *item;
            }
            continue;
        }
        if (module_name == "GOT.mem" || module_name == "GOT.func") {
            const bool mem = module_name == "GOT.mem";
            if (type.kind != TW_EXTERN_GLOBAL) return fail("invalid GOT import");
            if (type.value_kind != TW_I32 || !type.mutable_) return fail("GOT imports require mutable i32 globals");
            if (defer) {
                DeferredBinding binding;
                binding.kind = DeferredBinding::Kind::Got;
                binding.module = module_name;
                binding.name = name;
                // Holds 0 until the binding is filled. The binding keeps the handle so the value
                // can be set in the instance's own import.
                binding.global = new_i32_global(hc, true, 0);
                imports[i] = binding.global;
                deferred.push_back(std::move(binding));
                continue;
            }
            auto found = resolve_threaded_symbol(hc, data, name, library.needed);
            if (!found) return std::unexpected(std::move(found.error()));
            if (*found) {
                const ResolvedSymbol& symbol = **found;
                if (symbol.kind != (mem ? TW_EXTERN_GLOBAL : TW_EXTERN_FUNC)) return fail("dynamic GOT symbol kind mismatch");
                // A mutable global is imported itself rather than copied, so later changes to it
                // are seen by both sides.
                if (symbol.kind == TW_EXTERN_GLOBAL && extern_info(hc, symbol.item).mutable_) {
                    imports[i] = symbol.item;
                    continue;
                }
                auto value = symbol_got_value(hc, symbol);
                if (!value) return std::unexpected(std::move(value.error()));
                imports[i] = new_i32_global(hc, true, *value);
            } else if (library.weak_imports.contains({module_name, name}) || (!mem && weak_functions.contains(name))) {
                // An unresolved weak symbol has address 0, which lets guest code test for its
                // presence.
                imports[i] = new_i32_global(hc, true, 0);
            } else {
                tw_item_type own{};
                if (!tw_module_item_type(module, 0, name.c_str(), &own))
                    return fail(fmt::format("missing dynamic GOT symbol: {}", name));
                // The last resort is the library's own export, which must have the kind the GOT
                // module implies and must not be a runtime name.
                if (is_runtime_symbol_name(name) || own.kind != (mem ? TW_EXTERN_GLOBAL : TW_EXTERN_FUNC))
                    return fail("unsupported self GOT before side start");
                imports[i] = new_i32_global(hc, true, 0);
                self_got.push_back(SelfGot{name, imports[i]});
            }
            continue;
        }
        return fail(fmt::format("unsupported threaded side import: {}.{}", module_name, name));
    }
    if (!memory_seen) return fail("threaded side must import process memory");

    // Lives until the function returns, so it covers the instantiation and also the relocation,
    // TLS and constructor calls below.
    DynamicInitScope init_scope(data);
    auto instantiated = caller.instantiate(module, imports);
    if (!instantiated) return std::unexpected(std::move(instantiated.error()));
    const std::int64_t instance = *instantiated;
    // Fills the assigned slots before any initialiser below runs, because those may already call
    // through function pointers or self-import stubs.
    for (const auto& [name, s] : library.function_slots) {
        const std::int64_t func = tw_hostcall_instance_export(hc, instance, name.c_str());
        if (func < 0 || extern_info(hc, func).kind != TW_EXTERN_FUNC) return fail("missing side function export");
        tw_error* error = nullptr;
        if (!tw_hostcall_table_set(hc, table, s, func, &error)) return fail(take_error(error));
    }
    if (defer) {
        // The bindings move into the list, where StartupSide stubs look for their targets. The
        // final flag marks the entry as deferred.
        state.replayed_libraries.push_back(ReplayedLibrary{std::move(deferred), instance, shared, {}, true});
        return {};
    }

    const std::uint32_t tls_block = library.tls_bases[slot];
    // First pass over the self GOT entries, from the recorded layout, so the relocation functions
    // below already read usable addresses. With memory base 65536 and offset 32 the value is
    // 65568.
    for (const SelfGot& entry : self_got) {
        std::uint32_t value;
        if (auto it = library.function_slots.find(entry.name); it != library.function_slots.end()) {
            value = it->second;
        } else {
            auto offset = library.data_exports.find(entry.name);
            if (offset == library.data_exports.end()) return fail("self GOT data requires a constant relative export");
            const bool tls = library.tls_symbols.contains(entry.name);
            const std::uint32_t base = tls ? tls_block : library.memory_base;
            const std::uint32_t limit = tls ? library.tls_size : library.memory_size;
            // The offset must lie inside the segment: in a segment of 64 bytes, 63 is accepted and
            // 64 is not.
            if (offset->second >= limit) return fail("self GOT data offset exceeds assigned segment");
            if (__builtin_add_overflow(base, offset->second, &value)) return fail("self GOT address overflow");
        }
        set_i32(hc, entry.global, value);
    }
    if (auto r = call_if_exported(caller, instance, "__wasm_apply_global_relocs"); !r) return r;
    // The memory is shared by the thread stores, so its data is written only when the caller asks
    // for it. Repeating this for a further thread would reset variables already in use.
    if (initialize_data)
        if (auto r = call_if_exported(caller, instance, "__wasm_init_memory"); !r) return r;
    // Runs whatever initialize_data says, because the block belongs to this thread's slot. A
    // library without TLS need not export the function.
    if (library.tls_size != 0)
        if (auto r = call_init_tls(caller, instance, tls_block); !r) return r;
    // Second pass, now reading the instance's real exports, whose values may have changed during
    // the calls above. It must finish before data relocations and constructors use the GOT.
    for (const SelfGot& entry : self_got) {
        const std::int64_t item = tw_hostcall_instance_export(hc, instance, entry.name.c_str());
        if (item < 0) return fail("missing own GOT export");
        ResolvedSymbol symbol;
        symbol.item = item;
        symbol.kind = extern_info(hc, item).kind;
        symbol.base = library.tls_symbols.contains(entry.name) ? tls_block : library.memory_base;
        if (auto it = library.function_slots.find(entry.name); it != library.function_slots.end()) symbol.slot = it->second;
        auto value = symbol_got_value(hc, symbol);
        if (!value) return std::unexpected(std::move(value.error()));
        set_i32(hc, entry.global, *value);
    }
    // Constructors run last, since they rely on relocated data, TLS and the final GOT values. Like
    // the memory data, they run only for the caller that initialises the process.
    if (initialize_data) {
        if (auto r = call_if_exported(caller, instance, "__wasm_apply_data_relocs"); !r) return r;
        if (auto r = call_if_exported(caller, instance, "__wasm_call_ctors"); !r) return r;
    }
    // Listed only after the constructors, so symbol lookups made while they run do not find this
    // library by handle yet.
    state.replayed_libraries.push_back(ReplayedLibrary{{}, instance, shared, {}, false});
    return {};
}

}  // namespace tw::wasm
