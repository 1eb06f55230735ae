// The non-threaded loader of side libraries: open, symbol and error, the guest's dlopen, dlsym
// and dlerror. A load runs on a fiber of its own inside the host call `open`, so that the guest
// code it runs (the main executable's malloc, the library's instantiation and initializers) can be
// requested as nested guest calls, each on a nested fiber of the store, while the loading code
// stays straight-line.
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <exception>
#include <set>

#include "base/sat.h"
#include "base/utf8.h"
#include "commands/wasm/abi.h"
#include "commands/wasm/dylink.h"
#include "commands/wasm/dynamic.h"
#include "commands/wasm/module_cache.h"
#include "kernel/machine.h"
#include "kernel/vfs_path.h"

namespace tw::wasm {
namespace {

namespace ctx = boost::context;

// Loads WebAssembly side libraries into a running guest, turns symbol names into addresses and
// reports failures to the guest as text. dylink_open keeps an OpenTask as the state of its host
// call; the task runs the load on its own fiber, which hands control back whenever guest code must
// run and continues when dylink_open is entered again. A load checks and compiles the file, loads
// its dependencies by recursion, takes memory from the guest's malloc and slots in the function
// table, links, fills the GOT globals and runs the initializers. The three entry points share
// DynamicState, which holds the libraries, their paths, the loading flags and the pending error. A
// library becomes visible there after its initializers have succeeded.
constexpr std::size_t kLoaderStack = 256 * 1024;
// Answer to an open with a null path. dylink_symbol treats it like handle 0 and searches the main
// executable and the global libraries.
constexpr std::uint32_t kNullPathHandle = 0xFFFFFFFFu;
constexpr std::string_view kNestedLoading = "nested loading or loading after failure is unsupported";

// Accepts the bits 0x1000, 0x100, 0x8, 0x2 and 0x1 alone. Exactly one of the two lowest must be
// set, and 0x100 and 0x8 exclude each other. So 0x102 passes, 0x103 fails on the low bits, 0x10A
// has both exclusive bits, and 4 is outside the mask.
bool check_dlopen_flags(std::uint32_t flags) {
    if ((flags & ~0x110Bu) != 0) return false;
    const std::uint32_t mode = flags & 3u;
    if (mode != 1 && mode != 2) return false;
    return (flags & 0x108u) != 0x108u;
}

// Names of the C++ exception and unwinding runtime. Under V2 they resolve to the main executable
// alone, and a library that exports one as anything but a tag is refused, so the guest keeps a
// single copy of that runtime.
bool is_runtime_symbol_name(std::string_view name) {
    return name.starts_with("__cxa_") || name.starts_with("_Unwind_") || name == "__cpp_exception" ||
           name == "__c_longjmp" || name == "__wasm_lpad_context";
}

// The six names that the base host table defines under tarnwick_ffi_v1. Under V2 a library may
// import them directly; the list has to follow that table.
bool is_ffi_function_name(std::string_view name) {
    return name == "invoke" || name == "closure_alloc" || name == "closure_alloc_typed" || name == "closure_reserve" ||
           name == "closure_define_typed" || name == "closure_release";
}

// A guest string of 1 to 4096 bytes without NUL, in UTF-8.
Result<std::string, std::string> read_guest_loader_string(HostCall& call, std::uint32_t pointer, std::uint32_t length) {
    if (length < 1 || length > 4096) return std::unexpected(std::string("invalid dynamic loading string length"));
    auto mem = call.memory();
    if (!mem) return std::unexpected(std::string("dynamic loading requires shared memory"));
    Bytes out;
    if (!mem->read(pointer, length, out)) return std::unexpected(std::string(kOutOfBounds));
    // Names go on to the runtime through c_str(), where an embedded NUL would cut them short and
    // make a different name match.
    if (out.find('\0') != Bytes::npos) return std::unexpected(std::string("dynamic loading string contains NUL"));
    if (!utf8_valid(out)) return std::unexpected(std::string("invalid UTF-8 in dynamic loading string"));
    return out;
}

// A definition found for a name: an item handle, its base, and which instance exports it.
struct Definition {
    // A runtime handle, with -1 for none. It is valid until dylink_open or dylink_symbol truncates
    // the handles back to its mark.
    std::int64_t item = -1;
    // Where the exporting instance's data begins, 0 for the main executable. symbol_address adds
    // it to data symbols and ignores it for functions.
    std::uint32_t base = 0;
    std::int64_t instance = -1;  // -1: the main executable
    std::string name;
};

// The caller has already shown that the value fits in 32 bits, so the cast loses nothing.
std::uint32_t align_fail_free(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

// Rounds `value` up to a multiple of 2^k. With value 10 and k 3, the sum is 17 and clearing the
// low three bits gives 16. The sum is formed in 64 bits, so a value near the top of the address
// space is reported as overflow rather than wrapping to a small address.
Result<std::uint32_t, std::string> align_dylink_region(std::uint32_t value, std::uint32_t k) {
    if (k >= 32) return std::unexpected(std::string("invalid dylink alignment"));
    const std::uint64_t sum = std::uint64_t{value} + ((std::uint64_t{1} << k) - 1);
    if (sum > UINT32_MAX) return std::unexpected(std::string("dylink address overflow"));
    return align_fail_free(sum & ~((std::uint64_t{1} << k) - 1));
}

// The failure of a load: its text, and whether it ends the guest instead of becoming dlerror's.
struct LoadError {
    std::string text;
    // A fatal failure traps the guest. The other kind makes `open` return 0 and leaves the text
    // for dylink_error.
    bool fatal = false;
};
using Load = Result<std::uint32_t, LoadError>;
// Builds the nonfatal kind; places that need a fatal failure construct LoadError themselves.
std::unexpected<LoadError> fail(std::string text) { return std::unexpected(LoadError{std::move(text), false}); }

// One `open` call in progress: the loader's fiber and what it reports.
class OpenTask : public HostCallState {
public:
    OpenTask(GuestStoreData& data, std::string path, std::uint32_t flags)
        : data_(data), path_(std::move(path)), flags_(flags) {}

    // The runtime's handle level before the load began; dylink_open truncates to it when the load
    // has finished.
    std::size_t handle_mark = 0;

    // Runs the loader until it asks for a nested call or finishes.
    void resume(tw_hostcall* hc) {
        // Stored anew at every resume, so that code continuing on the fiber works with the host
        // call of the current run.
        hc_ = hc;
        if (!started_) {
            started_ = true;
            // The stack has a guard page, so running over its end faults instead of overwriting
            // other memory. Dependencies are loaded by recursion on this one stack, which means
            // larger locals in the load functions cost space once per level.
            fiber_ = ctx::fiber(std::allocator_arg, ctx::protected_fixedsize_stack(kLoaderStack),
                                [this](ctx::fiber&& back) {
                                    // The way back to the code that called resume(). suspend_for
                                    // leaves through it and refreshes it each time control
                                    // returns.
                                    back_ = std::move(back);
                                    try {
                                        result_ = order_dylink_dependencies(path_, flags_);
                                    } catch (const ctx::detail::forced_unwind&) {
                                        // Boost.Context throws forced_unwind to unwind the stack
                                        // of a fiber destroyed before its end. It has to pass
                                        // through; swallowing it in the handler below would break
                                        // that unwinding.
                                        throw;
                                    } catch (...) {
                                        // An exception must not leave the fiber's entry function.
                                        // It is kept here and thrown again on the stack of the
                                        // host call, where the trampoline can turn it into a trap.
                                        fault_ = std::current_exception();
                                    }
                                    finished_ = true;
                                    return std::move(back_);
                                });
        }
        // Returns when the loader suspends or ends. In the first case the assigned fiber is the
        // suspended loader, in the second it is empty, and finished_ tells the two apart.
        fiber_ = std::move(fiber_).resume();
        if (fault_) std::rethrow_exception(std::exchange(fault_, nullptr));
    }
    bool finished() const { return finished_; }
    // The load failed after changing the loader's state (charges, allocations, dependencies).
    bool half_loaded() const { return half_loaded_; }
    // The failure is a nested call's error still pending in the host call.
    bool frame_trap() const { return frame_trap_; }
    // Meaningful while the load is unfinished: the code that dylink_open returns to have the
    // requested guest call run.
    std::int32_t answer() const { return answer_; }
    const Load& result() const { return result_; }

private:
    // ---- nested guest calls: the request goes back to the host function, which answers
    // TW_HOST_CALL; the runtime runs the call and calls the host function again ----

    Result<void, LoadError> suspend_for(std::int32_t request) {
        // Any other value means that the runtime refused the request, and the reason is then read
        // from the host call's pending trap.
        if (request != TW_HOST_CALL) return nested_failure();
        answer_ = TW_HOST_CALL;
        // Control leaves the fiber here and dylink_open returns TW_HOST_CALL. Execution continues
        // after this statement once the nested call has ended and `open` runs again. Memory size,
        // table size and base pointers read earlier may be out of date by then.
        back_ = std::move(back_).resume();
        return {};
    }
    // Turns the pending trap into a LoadError. An exit requested by the guest and an exhausted
    // budget are fatal, and their trap stays in the host call so that dylink_open can pass it on
    // unchanged. For other errors the trap is cleared, which lets the guest continue and read the
    // text through dylink_error.
    LoadError nested_error_value() {
        tw_error* text = nullptr;
        std::int32_t status = 0;
        const bool exit = tw_hostcall_trap_info(hc_, &text, &status) == 1;
        LoadError e{take_error(text), exit};
        if (!e.fatal) e.fatal = out_of_budget();
        if (e.fatal)
            frame_trap_ = true;
        else
            tw_hostcall_clear_trap(hc_);
        return e;
    }
    std::unexpected<LoadError> nested_failure() { return std::unexpected(nested_error_value()); }

    // True when the fuel is used up or the meter has a reason to stop. The borrow ends with this
    // function; in this class no borrow is held across a suspension, because host functions called
    // by the nested guest code may borrow the machine too.
    bool out_of_budget() {
        if (tw_hostcall_fuel(hc_) == 0) return true;
        MachineBorrow borrow(*data_.poll_cell);
        return borrow.machine().meter.stop_reason().has_value();
    }

    // Runs one guest function and returns four result slots. Slots without a result stay zero, so
    // a caller must know how many the function's type provides. Both `args` and the nesting guard
    // live in this frame and so last through the suspension.
    Result<std::vector<tw_val>, LoadError> call_guest(std::int64_t func, std::vector<tw_val> args) {
        auto guard = enter_nested(data_);
        // Failing to enter a nested level is fatal if the budget is exhausted. Otherwise it
        // becomes an ordinary load error.
        if (!guard) return std::unexpected(LoadError{guard.error(), guard.error() == kBudgetExhausted});
        if (auto r = suspend_for(tw_hostcall_request_extern_call(hc_, func, args.data(), args.size())); !r)
            return std::unexpected(r.error());
        tw_val out[4]{};
        if (tw_hostcall_nested_result(hc_, out, 4) != 1) return nested_failure();
        return std::vector<tw_val>(out, out + 4);
    }

    // Instantiation is a nested call as well, because a module's start function runs during it.
    // The imports must be in the order of the module's import list.
    Result<std::int64_t, LoadError> instantiate(const tw_module* module, const std::vector<std::int64_t>& imports) {
        auto guard = enter_nested(data_);
        if (!guard) return std::unexpected(LoadError{guard.error(), guard.error() == kBudgetExhausted});
        if (auto r = suspend_for(tw_hostcall_request_instantiate(hc_, module, imports.data(), imports.size())); !r)
            return std::unexpected(r.error());
        tw_val none[1];
        // No values are wanted here; the call is made to learn whether the instantiation
        // succeeded.
        if (tw_hostcall_nested_result(hc_, none, 0) != 1) return nested_failure();
        return tw_hostcall_nested_instance(hc_);
    }

    // ---- symbols ----

    std::optional<Definition> export_of(std::int64_t instance, const std::string& name, std::uint32_t base) {
        // A negative handle means that the instance has no such export. The base is carried along
        // because the item alone does not tell where its library's data was placed.
        const std::int64_t h = tw_hostcall_instance_export(hc_, instance, name.c_str());
        if (h < 0) return std::nullopt;
        return Definition{h, base, instance, name};
    }

    // Searches the main executable first and then the global libraries in load order, and the
    // first match wins. A library loaded later therefore cannot replace a symbol that is already
    // visible.
    std::optional<Definition> lookup_global_symbol(const std::string& name) {
        if (!tw_hostcall_has_main_instance(hc_)) return std::nullopt;
        if (auto d = export_of(-1, name, 0)) return d;
        for (const SideLibrary& lib : state().libraries)
            if (lib.global)
                if (auto d = export_of(lib.instance, name, lib.memory_base)) return d;
        return std::nullopt;
    }

    std::optional<Definition> resolve_side_import(const std::string& name, bool main_only,
                                                  const std::vector<std::uint32_t>& deps) {
        // Under V2, runtime names and imports marked main_only must come from the main executable.
        // A miss is final here, with no fallback to libraries.
        if (v2() && (main_only || is_runtime_symbol_name(name))) {
            if (!tw_hostcall_has_main_instance(hc_)) return std::nullopt;
            return export_of(-1, name, 0);
        }
        if (auto d = lookup_global_symbol(name)) return d;
        // Dependencies loaded without the global bit are invisible to the global search, so the
        // library's own handles are followed as a second step.
        return lookup_dependency_symbol(hc_, state(), name, deps);
    }

public:
    static std::optional<Definition> lookup_dependency_symbol(tw_hostcall* hc, DynamicState& d, const std::string& name,
                                                              const std::vector<std::uint32_t>& handles) {
        // Breadth-first search, so nearer dependencies win over farther ones. With handles {2, 3}
        // and library 2 depending on 1, the order is 2, 3, 1. At most 32 queue positions are
        // examined, repeated ones included.
        std::vector<std::uint32_t> queue(handles);
        std::set<std::uint32_t> visited;
        for (std::size_t pos = 0; pos < queue.size() && pos < 32; ++pos) {
            const std::uint32_t h = queue[pos];
            if (!visited.insert(h).second) continue;
            // Handles start at 1 and index the library list at h - 1. One outside the list ends
            // the search as not found.
            if (h == 0 || h > d.libraries.size()) return std::nullopt;
            const SideLibrary& lib = d.libraries[h - 1];
            const std::int64_t item = tw_hostcall_instance_export(hc, lib.instance, name.c_str());
            if (item >= 0) return Definition{item, lib.memory_base, lib.instance, name};
            for (std::uint32_t dep : lib.dependencies)
                if (std::ranges::find(queue, dep) == queue.end()) queue.push_back(dep);
        }
        return std::nullopt;
    }

    // With dylink_abi 0, each new table slot costs 16 bytes of loading memory, so 3 slots cost 48.
    // Other ABI values add no charge here.
    static Result<void, std::string> charge_symbol_slot(GuestStoreData& data, std::uint64_t n) {
        if (data.dylink_abi != 0) return {};
        return charge_dynamic_loading_memory(data, sat_mul(16, n));
    }

    // Gives the wasm32 address of a definition: for a function its index in the shared function
    // table, for a global an address in linear memory. The function case may grow the table, so
    // asking for an address can change guest state.
    static Result<std::uint32_t, std::string> symbol_address(tw_hostcall* hc, GuestStoreData& data, const Definition& def) {
        const bool v2 = data.dylink_abi == 1;
        const tw_extern_info info = items::info(hc, def.item);
        const auto fail_text = [](const char* t) { return std::unexpected(std::string(t)); };
        if (info.kind == TW_EXTERN_FUNC) {
            if (!tw_hostcall_has_main_instance(hc)) return fail_text("dynamic main unavailable");
            const std::int64_t table = items::main_export(hc, "__indirect_function_table", TW_EXTERN_TABLE);
            if (table < 0) return fail_text("dynamic loading requires exported function table");
            const std::uint64_t size = items::info(hc, table).size;
            {
                // The search below may look at every slot, so the table's size is charged as CPU
                // before it starts: 1000 slots cost 1000 units.
                MachineBorrow borrow(*data.poll_cell);
                if (!borrow.machine().meter.charge_cpu(size)) return fail_text("dynamic symbol budget exhausted");
            }
            // An existing slot is reused, so a function already in the table keeps the same
            // address and C function pointers to it compare equal.
            const std::int64_t found = tw_hostcall_table_find(hc, table, def.item, size);
            if (found >= 0) return static_cast<std::uint32_t>(found);
            if (auto r = charge_symbol_slot(data, 1); !r) return std::unexpected(r.error());
            // Growing returns the old size, which is the index of the new slot: a table of 40
            // grows to 41 and the address is 40.
            const std::int64_t old = tw_hostcall_table_grow(hc, table, 1, def.item);
            if (old < 0 || old > UINT32_MAX) return fail_text("dylink table overflow");
            return static_cast<std::uint32_t>(old);
        }
        if (info.kind == TW_EXTERN_GLOBAL) {
            tw_val v{};
            if (info.value_kind != TW_I32 || !tw_hostcall_global_get(hc, def.item, &v))
                return fail_text("dynamic symbol is not wasm32 data");
            // Under V2 a mutable global's current value is returned as it is, without adding the
            // library's base.
            if (v2 && info.mutable_) return static_cast<std::uint32_t>(v.bits);
            // The exported value is an offset from the library's data base: 0x40 in a library
            // placed at 0x10000 gives 0x10040. The main executable has base 0, so its values are
            // already addresses.
            const std::uint64_t sum = (v.bits & 0xFFFFFFFFULL) + def.base;
            if (sum > UINT32_MAX) return fail_text("dynamic symbol address overflow");
            return static_cast<std::uint32_t>(sum);
        }
        return fail_text("unsupported dynamic symbol kind");
    }

private:
    DynamicState& state() { return dynamic_state(data_); }
    bool v2() const { return data_.dylink_abi == 1; }

    // Returns a copy, so the text outlives the borrow.
    std::string cwd() {
        MachineBorrow borrow(*data_.poll_cell);
        return borrow.machine().states.active().cwd;
    }

    // Wraps a load with cycle detection. The paths now being loaded form a chain: if A needs B and
    // B needs A, the second A is found in the chain and refused instead of recursing without end.
    Load order_dylink_dependencies(const std::string& given, std::uint32_t flags) {
        std::string path = path_join_normalize(cwd(), given);
        if (v2()) {
            MachineBorrow borrow(*data_.poll_cell);
            // Under V2 the path is resolved first, so that two symbolic links to one file count as
            // one library in both the chain and the path map.
            auto resolved = borrow.machine().vfs.resolve_symlinks(path, true);
            if (!resolved) return fail(resolved.error().to_message());
            path = std::move(*resolved);
        }
        auto& set = state().loading_set;
        if (std::ranges::find(set, path) != set.end()) return fail("cyclic dylink dependency graph");
        set.push_back(path);
        Load r = load_side_modules(path, flags);
        // Runs after success and failure alike. A path left behind would make a later load of the
        // same library look like a cycle.
        std::erase(state().loading_set, path);
        return r;
    }

    Load load_side_modules(const std::string& given, std::uint32_t flags) {
        DynamicState& d = state();
        if (data_.dylink_abi == 2) return fail("dynamic loading ABI is unavailable");
        if (!check_dlopen_flags(flags)) return fail("unsupported dlopen flags");
        const std::string path = path_join_normalize(cwd(), given);
        // A library that is already loaded keeps its handle and is not initialized again. Opening
        // it with 0x100 makes it global; opening it later without that bit does not take this
        // back.
        if (auto it = d.library_paths.find(path); it != d.library_paths.end()) {
            if (flags & 0x100u) d.libraries[it->second - 1].global = true;
            return it->second;
        }
        if (d.library_count >= kMaxSideLibraries) return fail("dynamic library count exceeds limit");
        // Counted before the work starts, so attempts that fail also use up the limit.
        ++d.library_count;
        const std::uint64_t limit = v2() ? 16'777'216 : 4'194'304;
        Bytes bytes;
        std::uint64_t estimate = 0;
        {
            MachineBorrow borrow(*data_.poll_cell);
            Machine& m = borrow.machine();
            auto node = m.vfs.lookup("/", path, true);
            if (!node) return fail(node.error().to_message());
            if (!(*node)->is_file()) return fail("dynamic library must be a regular VFS file");
            const std::uint64_t size = (*node)->data()->size();
            if (size > limit) return fail("dynamic library exceeds size limit");
            // Failures before this point in the outermost load leave the loader usable. After it,
            // charges and allocations may remain, so dylink_open marks the loader as failed and
            // later opens are refused.
            half_loaded_ = true;
            // Compilation memory is estimated from the file size: 1,000 bytes give 1,000 * 65 +
            // 4096 = 69,096.
            estimate = sat_add(sat_mul(size, 65), 4096);
            if (v2() && !m.meter.charge_memory(estimate)) return fail("dynamic compilation memory budget exhausted");
        }
        // Under V2 the compilation estimate is given back once the module is compiled (or refused).
        struct EstimateRelease {
            OpenTask* task;
            std::uint64_t bytes;
            ~EstimateRelease() {
                // Covers the returns taken before compilation. The count is set to 0 when the
                // estimate is released early, so it is not given back twice. The destructor goes
                // through the pointer with a null test instead of taking a borrow.
                if (bytes != 0 && task->data_.poll_cell->machine != nullptr)
                    task->data_.poll_cell->machine->meter.release_memory(bytes);
            }
        } release{this, v2() ? estimate : 0};
        // Without V2 the estimate is charged as loading memory and is not given back at the end of
        // compilation.
        if (!v2())
            if (auto r = charge_dynamic_loading_memory(data_, estimate); !r) return fail(r.error());
        {
            MachineBorrow borrow(*data_.poll_cell);
            Machine& m = borrow.machine();
            auto node = m.vfs.lookup("/", path, true);
            // CPU is charged at ten units per byte before the file is read, so an unaffordable
            // library is refused ahead of the costly work.
            if (!m.meter.charge_cpu(sat_mul((*node)->data()->size(), 10))) return fail("dynamic compilation budget exhausted");
            auto read = m.vfs.read_file("/", path, limit);
            if (!read) return fail(read.error().to_message());
            bytes = std::move(*read);
        }
        // Works on the raw bytes, so a file of the wrong kind is turned away before it is
        // compiled.
        auto sections = parse_side_module_metadata(bytes, v2());
        if (!sections) return fail(sections.error());
        const std::string_view marker = v2() ? kAbiMarkerV2 : kAbiMarkerV1;
        // The library must carry a custom section with exactly the marker text for the store's
        // ABI; a V1 library does not load into a V2 guest, nor the reverse.
        const bool marked = std::ranges::any_of(sections->sections, [&](const DylinkSection& s) {
            return s.name == "tarnwick.abi" && s.content == marker;
        });
        if (!marked) return fail(fmt::format("dynamic loading ABI mismatch: expected {}", marker));
        if (v2() && sections->tags != 0)
            return fail("dynamic ABI v2 requires side-library exception tags to be imported");
        const auto dylink = std::ranges::find(sections->sections, std::string("dylink.0"), &DylinkSection::name);
        if (dylink == sections->sections.end()) return fail("library is missing dylink.0");
        auto meta = read_library_dylink(dylink->content, v2(), sections->start);
        if (!meta) return fail(meta.error());
        auto compiled = compile_module_cached(bytes);
        if (release.bytes != 0) {
            MachineBorrow borrow(*data_.poll_cell);
            // The exchange leaves 0 in the guard as the estimate is released. This also happens
            // before the first suspension, so the temporary charge is not held while guest code
            // runs.
            borrow.machine().meter.release_memory(std::exchange(release.bytes, 0));
        }
        if (!compiled) return fail(compiled.error());
        const tw_module* module = compiled->get();
        if (v2()) {
            // What stays charged under V2 for the loaded library: its code size, twice the file
            // size and 4096. With 10,000 bytes of code and a 3,000-byte file that is 20,096.
            const std::uint64_t persistent =
                sat_add(sat_add(tw_module_code_size(module), sat_mul(bytes.size(), 2)), 4096);
            if (auto r = charge_dynamic_loading_memory(data_, persistent); !r) return fail(r.error());
        }
        // Exports of the library.
        std::map<std::string, tw_export_info> exports;
        for (std::size_t i = 0, n = tw_module_export_count(module); i < n; ++i) {
            tw_export_info e{};
            if (!tw_module_export_get(module, i, &e)) break;
            // The runtime's names come with a length, so the string is built from both and used as
            // the key for later lookups.
            exports.emplace(std::string(reinterpret_cast<const char*>(e.name), e.name_len), e);
        }
        if (v2())
            for (const auto& [name, e] : exports)
                if (is_runtime_symbol_name(name) && e.kind != TW_EXTERN_TAG)
                    return fail("dynamic ABI v2 runtime symbols must be owned by the main executable");
        // Checked before guest memory is taken or guest code runs. An initializer that is absent
        // is acceptable; one with the wrong shape stops the load early.
        if (meta->deferred_init)
            for (const char* name : {"__wasm_apply_global_relocs", "__wasm_init_memory", "__wasm_apply_data_relocs",
                                     "__wasm_call_ctors"})
                if (auto it = exports.find(name);
                    it != exports.end() && (it->second.kind != TW_EXTERN_FUNC || !it->second.nullary_void))
                    return fail("deferred initializer must be a zero-argument void function");
        // Dependencies, in needed order.
        std::vector<std::uint32_t> dependencies;
        for (const std::string& name : meta->needed) {
            std::optional<std::string> found;
            {
                MachineBorrow borrow(*data_.poll_cell);
                Machine& m = borrow.machine();
                // A fixed charge for each needed name, paid before the directories are searched.
                // Running out here is fatal, not a dlopen error.
                if (!m.meter.charge_cpu(131'072)) return std::unexpected(LoadError{std::string(kBudgetExhausted), true});
                for (std::string_view dir : {"/lib", "/usr/local/lib"}) {
                    // The slash comes on top of the two sizes: with "/lib", a name of 4090 bytes
                    // passes and one of 4091 reaches 4095 and is refused.
                    if (dir.size() + name.size() >= 4095) return fail("dylink dependency path exceeds VFS limit");
                    const std::string candidate = fmt::format("{}/{}", dir, name);
                    auto node = m.vfs.lookup("/", candidate, true);
                    if (node) {
                        found = candidate;
                        break;
                    }
                    // A missing file or directory moves the search on to the next one; any other
                    // error ends the load, so that it is not hidden by a later hit.
                    if (node.error().kind != VfsError::Kind::NotFound && node.error().kind != VfsError::Kind::NotADir)
                        return fail(node.error().to_message());
                }
            }
            // If no directory has the file, the /lib path is passed on anyway and the recursive
            // load reports the missing file. The flag 2 lacks the global bit, so a newly loaded
            // dependency is reached through its handle and not by the global search.
            auto handle = order_dylink_dependencies(found.value_or(fmt::format("/lib/{}", name)), 2);
            if (!handle) return handle;
            dependencies.push_back(*handle);
        }
        if (sections->memories != 0 || sections->tables != 0)
            return fail("dynamic libraries must import their memory and tables");
        // What the main executable must provide.
        if (!tw_hostcall_has_main_instance(hc_)) return fail("dynamic main unavailable");
        const std::int64_t memory = items::main_export(hc_, "memory", TW_EXTERN_MEMORY);
        if (memory < 0) return fail("dynamic loading requires exported memory");
        if (const tw_extern_info mi = items::info(hc_, memory); mi.shared || mi.is64)
            return fail("dynamic ABI requires unshared wasm32 memory");
        const std::int64_t table = items::main_export(hc_, "__indirect_function_table", TW_EXTERN_TABLE);
        if (table < 0) return fail("dynamic loading requires exported function table");
        // The library shares the main executable's stack pointer global, so both work on one C
        // stack. It must be mutable because functions move it on entry and exit.
        const std::int64_t stack_pointer = tw_hostcall_instance_export(hc_, -1, "__stack_pointer");
        if (stack_pointer < 0) return fail("dynamic loading requires exported C stack pointer");
        if (const tw_extern_info si = items::info(hc_, stack_pointer);
            si.kind != TW_EXTERN_GLOBAL || !si.mutable_ || si.value_kind != TW_I32)
            return fail("dynamic ABI requires a mutable wasm32 stack pointer");
        // Index 0 is the null function pointer in C, so an empty table first gets a null slot.
        // Without it, the first function placed there would have an address that compares equal to
        // null.
        if (items::info(hc_, table).size == 0) {
            if (auto r = charge_symbol_slot(data_, 1); !r) return fail(r.error());
            if (tw_hostcall_table_grow(hc_, table, 1, -1) < 0) return fail("dylink table overflow");
        }
        if (tw_hostcall_table_get(hc_, table, 0) != -1)
            return fail("dynamic ABI requires a null function pointer at table index zero");
        // The data region, from the main executable's allocator.
        const std::uint64_t request64 = std::uint64_t{meta->memory_size} + (std::uint64_t{1} << meta->memory_align) - 1;
        if (request64 > UINT32_MAX) return fail("dylink allocation overflow");
        // A request of 0 becomes 1, because malloc(0) may return null, which is taken below as a
        // failed allocation.
        const std::uint32_t request = request64 == 0 ? 1 : static_cast<std::uint32_t>(request64);
        const std::int64_t malloc_fn = tw_hostcall_instance_export(hc_, -1, "malloc");
        if (malloc_fn < 0 || items::info(hc_, malloc_fn).kind != TW_EXTERN_FUNC)
            return fail("failed to find function export `malloc`");
        // The export must take one i32 and return one i32, which also guarantees that slot 0 of
        // the result holds the address.
        if (!items::func_has_type(hc_, malloc_fn, std::string(1, char(TW_I32)), std::string(1, char(TW_I32))))
            return fail("type mismatch with parameters of function export `malloc`");
        // Suspends while the guest's allocator runs. Memory may have grown when it returns, so
        // sizes and the base pointer are read after this point.
        auto allocated = call_guest(malloc_fn, {tw_val{TW_I32, request}});
        if (!allocated) return std::unexpected(allocated.error());
        const auto address = static_cast<std::uint32_t>((*allocated)[0].bits);
        if (address == 0) return fail("dynamic library data allocation failed");
        auto memory_base = align_dylink_region(address, meta->memory_align);
        if (!memory_base) return fail(memory_base.error());
        const std::uint64_t data_end = std::uint64_t{*memory_base} + meta->memory_size;
        if (data_end > UINT32_MAX) return fail("dylink memory overflow");
        if (data_end > items::info(hc_, memory).size) return fail("dynamic library data exceeds shared memory");
        {
            // Clearing the region is charged at one unit per byte before it is done.
            MachineBorrow borrow(*data_.poll_cell);
            if (!borrow.machine().meter.charge_cpu(meta->memory_size)) return fail("dynamic initialization budget exhausted");
        }
        {
            std::size_t len = 0;
            bool shared = false;
            std::uint8_t* base = tw_hostcall_memory(hc_, &len, &shared);
            if (base == nullptr || data_end > len) return fail("dynamic library data exceeds shared memory");
            // Memory from malloc can hold old data, while the library expects its zero-initialized
            // variables to start at zero. The clearing must come before instantiation, which may
            // write the initial data.
            std::fill(base + *memory_base, base + data_end, std::uint8_t{0});
        }
        // The table region.
        const std::uint64_t table_size = items::info(hc_, table).size;
        if (table_size > UINT32_MAX) return fail("dylink table overflow");
        // The library's table region starts at the next aligned index past the present end. With a
        // size of 41, alignment 2^3 and 5 slots, the base is 48, the end is 53 and the table grows
        // by 12. The new slots are null until the library fills them.
        auto table_base = align_dylink_region(static_cast<std::uint32_t>(table_size), meta->table_align);
        if (!table_base) return fail(table_base.error());
        const std::uint64_t table_end = std::uint64_t{*table_base} + meta->table_size;
        if (table_end > UINT32_MAX) return fail("dylink table overflow");
        if (table_end > table_size) {
            if (auto r = charge_symbol_slot(data_, table_end - table_size); !r) return fail(r.error());
            if (tw_hostcall_table_grow(hc_, table, table_end - table_size, -1) < 0) return fail("dylink table overflow");
        }
        // Linking, import by import.
        struct GotEntry {
            // A GOT global created before instantiation. The entry remembers which name's address
            // belongs in it, and whether that must be data or a function.
            bool mem;
            std::string name;
            std::int64_t global;
        };
        std::vector<GotEntry> got;
        // Filled in the module's import order, one entry per import; -1 marks a host function, for
        // which the loader has no handle.
        std::vector<std::int64_t> imports;
        bool imported_memory = false;
        const auto new_i32 = [&](bool mut, std::uint32_t v) { return tw_hostcall_global_new(hc_, mut, tw_val{TW_I32, v}); };
        for (std::size_t i = 0, n = tw_module_import_count(module); i < n; ++i) {
            tw_import_info imp{};
            if (!tw_module_import_get(module, i, &imp)) break;
            const std::string mod(reinterpret_cast<const char*>(imp.module), imp.module_len);
            const std::string name(reinterpret_cast<const char*>(imp.name), imp.name_len);
            if (mod == "wasi_snapshot_preview1" || (v2() && mod == "tarnwick_ffi_v1" && is_ffi_function_name(name))) {
                imports.push_back(-1);
            } else if (mod == "env" && name == "memory") {
                imports.push_back(memory);
                imported_memory = true;
            } else if (mod == "env" && name == "__indirect_function_table") {
                imports.push_back(table);
            } else if (mod == "env" && name == "__stack_pointer") {
                imports.push_back(stack_pointer);
            } else if (mod == "env" && name == "__memory_base") {
                // Immutable globals tell position-independent code where its data and its table
                // slots were placed.
                imports.push_back(new_i32(false, *memory_base));
            } else if (mod == "env" && name == "__table_base") {
                imports.push_back(new_i32(false, *table_base));
            } else if (mod == "env") {
                // The names handled above are settled by the loader itself. This branch comes
                // after them so that they are not looked up as ordinary symbols.
                auto def = resolve_side_import(name, imp.kind == TW_EXTERN_OTHER, dependencies);
                if (!def) return fail(fmt::format("missing dynamic symbol: {}", name));
                imports.push_back(def->item);
            } else if (mod == "GOT.mem" || mod == "GOT.func") {
                const bool is_mem = mod == "GOT.mem";
                std::uint32_t value = 0;
                // Under V2 the address is resolved before instantiation, so a start function
                // already sees the right value. Without V2 the global starts at 0 and is filled in
                // afterwards.
                if (v2()) {
                    if (auto def = resolve_side_import(name, false, dependencies)) {
                        const std::uint32_t kind = items::info(hc_, def->item).kind;
                        if (kind != (is_mem ? TW_EXTERN_GLOBAL : TW_EXTERN_FUNC))
                            return fail(fmt::format("dynamic symbol kind mismatch: {}", name));
                        auto address = symbol_address(hc_, data_, *def);
                        if (!address) return fail(address.error());
                        value = *address;
                    } else {
                        // The symbol may be the library's own, whose address does not exist before
                        // the instance does. The global then keeps 0 for now, and the cases where
                        // code could read it too early are refused.
                        auto own = exports.find(name);
                        if (own == exports.end()) return fail(fmt::format("unresolved pre-start dynamic symbol: {}", name));
                        if (own->second.kind != (is_mem ? TW_EXTERN_GLOBAL : TW_EXTERN_FUNC))
                            return fail(fmt::format("dynamic symbol kind mismatch: {}", name));
                        if (is_mem && meta->deferred_init) return fail("deferred initializer own data GOT symbols are unsupported");
                        if (sections->start) return fail("dynamic module start cannot use a self-referential GOT symbol");
                    }
                }
                // Mutable, because the final address is written into it after instantiation.
                const std::int64_t g = new_i32(true, value);
                got.push_back(GotEntry{is_mem, name, g});
                imports.push_back(g);
            } else {
                return fail(fmt::format("unsupported dynamic import: {}.{}", mod, name));
            }
        }
        if (!imported_memory) return fail("dynamic library must import shared memory");
        auto instance = instantiate(module, imports);
        if (!instance) return std::unexpected(instance.error());
        // GOT entries, now that the library's own exports exist.
        for (const GotEntry& e : got) {
            // Globals and dependencies are asked before the library's own exports, so a definition
            // that is already visible takes precedence over the library's copy. Under V2 a runtime
            // name has no such fallback to the library.
            auto def = resolve_side_import(e.name, false, dependencies);
            if (!def && !(v2() && is_runtime_symbol_name(e.name))) def = export_of(*instance, e.name, *memory_base);
            if (!def) return fail(fmt::format("missing dynamic symbol: {}", e.name));
            if (items::info(hc_, def->item).kind != (e.mem ? TW_EXTERN_GLOBAL : TW_EXTERN_FUNC))
                return fail(fmt::format("dynamic symbol kind mismatch: {}", e.name));
            // For a function this may add a table slot. A function met earlier gets the same index
            // again, so entries for one function agree.
            auto address = symbol_address(hc_, data_, *def);
            if (!address) return fail(address.error());
            if (!tw_hostcall_global_set(hc_, e.global, tw_val{TW_I32, *address}))
                return fail(fmt::format("dynamic symbol kind mismatch: {}", e.name));
        }
        // Initialization.
        static constexpr std::array<const char*, 2> kPlain{"__wasm_apply_data_relocs", "__wasm_call_ctors"};
        static constexpr std::array<const char*, 4> kDeferred{"__wasm_apply_global_relocs", "__wasm_init_memory",
                                                              "__wasm_apply_data_relocs", "__wasm_call_ctors"};
        const std::span<const char* const> init = meta->deferred_init ? std::span<const char* const>(kDeferred)
                                                                      : std::span<const char* const>(kPlain);
        // The order matters: relocations put correct addresses into the data that constructors
        // then read. Exports that are absent are skipped, since a library need not have every
        // step.
        for (const char* name : init) {
            const std::int64_t f = tw_hostcall_instance_export(hc_, *instance, name);
            if (f < 0 || items::info(hc_, f).kind != TW_EXTERN_FUNC) continue;
            if (!items::func_has_type(hc_, f, "", "")) return fail(fmt::format("type mismatch with function export `{}`", name));
            if (auto r = call_guest(f, {}); !r) return std::unexpected(r.error());
        }
        // Published last, so a symbol lookup made by an initializer does not find a
        // half-initialized library. Dependencies have been added already and thus have smaller
        // handles.
        d.libraries.push_back(SideLibrary{std::move(dependencies), *instance, *memory_base, (flags & 0x100u) != 0});
        // The size after the push, so the first library has handle 1. Zero stays free as the
        // failure answer of `open`.
        const auto handle = static_cast<std::uint32_t>(d.libraries.size());
        d.library_paths[path] = handle;
        return handle;
    }

    GuestStoreData& data_;
    std::string path_;
    std::uint32_t flags_;
    tw_hostcall* hc_ = nullptr;
    ctx::fiber fiber_;
    ctx::fiber back_;
    bool started_ = false;
    bool finished_ = false;
    bool half_loaded_ = false;
    bool frame_trap_ = false;
    std::int32_t answer_ = TW_HOST_READY;
    std::exception_ptr fault_;
    // Holds a failure until the fiber stores the real outcome, and is read by dylink_open once
    // finished() is true.
    Load result_ = fail("load did not run");
};

}  // namespace

std::int32_t dylink_open(HostCall& call) {
    DynamicState& d = dynamic_state(call.data());
    // `open` is entered again after every nested guest call. An existing task means that a load is
    // in progress, and then the arguments are not read again.
    auto* task = dynamic_cast<OpenTask*>(call.state());
    if (task == nullptr) {
        const std::uint32_t pointer = call.u32(0), length = call.u32(1), flags = call.u32(2);
        if (pointer == 0 && length == 0) {
            if (check_dlopen_flags(flags)) return call.ret(static_cast<std::int32_t>(kNullPathHandle));
            d.pending_error = "unsupported dlopen flags";
            return call.ret(0);
        }
        auto path = read_guest_loader_string(call, pointer, length);
        // A malformed path argument traps, whereas a library that cannot be loaded is reported
        // through dylink_error.
        if (!path) return call.trap(path.error());
        // `loading` is set while guest code run by a load, such as a constructor, may itself call
        // open. `failed` stays set after a half-finished load, so later opens with a path are
        // refused as well.
        if (d.loading || d.failed) {
            d.pending_error = std::string(kNestedLoading);
            return call.ret(0);
        }
        task = new OpenTask(call.data(), std::move(*path), flags);
        // Taken before the loader creates its first handle, so the later truncation covers
        // everything the load obtained.
        task->handle_mark = tw_hostcall_handle_mark(call.raw());
        // The call now holds the task across its runs, and drop_state deletes it; this function
        // must not.
        call.set_state(task);
        d.loading = true;
    }
    task->resume(call.raw());
    // Unfinished means that a nested call was requested. The answer tells the runtime to run it
    // and then enter this function again.
    if (!task->finished()) return task->answer();
    tw_hostcall_handle_truncate(call.raw(), task->handle_mark);
    d.loading = false;
    const Load result = task->result();
    if (result) return call.ret(static_cast<std::int32_t>(*result));
    const LoadError& e = result.error();
    if (task->half_loaded()) d.failed = true;
    // The nested call's trap or exit is still pending in the host call. Returning the bare code
    // keeps it, where call.trap would put a new error in its place.
    if (task->frame_trap()) return TW_HOST_TRAP;
    // An ordinary failure also ends the guest if the fuel or the meter has run out in the
    // meantime, so that exhaustion is not handed over as a dlopen error.
    bool fatal = e.fatal || tw_hostcall_fuel(call.raw()) == 0;
    if (!fatal) fatal = call.borrow().machine().meter.stop_reason().has_value();
    if (fatal) return call.trap(e.text);
    // At most 2047 bytes, cut where a character begins: the guest always receives valid UTF-8.
    d.pending_error = e.text.substr(0, utf8_floor_boundary(e.text, 2047));
    return call.ret(0);
}

std::int32_t dylink_symbol(HostCall& call) {
    const std::uint32_t handle = call.u32(0), pointer = call.u32(1), length = call.u32(2);
    auto name = read_guest_loader_string(call, pointer, length);
    if (!name) return call.trap(name.error());
    DynamicState& d = dynamic_state(call.data());
    tw_hostcall* hc = call.raw();
    // Handles taken during the lookup are dropped before the function answers, on the
    // missing-symbol path and after the address has been computed.
    const std::size_t mark = tw_hostcall_handle_mark(hc);
    std::optional<Definition> def;
    // Without a particular library, the order matches that of lookup_global_symbol: the main
    // executable, then the global libraries as loaded.
    if (handle == 0 || handle == kNullPathHandle) {
        if (tw_hostcall_has_main_instance(hc)) {
            if (const std::int64_t h = tw_hostcall_instance_export(hc, -1, name->c_str()); h >= 0)
                def = Definition{h, 0, -1, *name};
            for (std::size_t i = 0; !def && i < d.libraries.size(); ++i)
                if (d.libraries[i].global)
                    if (const std::int64_t h = tw_hostcall_instance_export(hc, d.libraries[i].instance, name->c_str()); h >= 0)
                        def = Definition{h, d.libraries[i].memory_base, d.libraries[i].instance, *name};
        }
    } else if (handle <= d.libraries.size()) {
        // The library's own export comes first, then its dependencies breadth-first.
        const SideLibrary& lib = d.libraries[handle - 1];
        if (const std::int64_t h = tw_hostcall_instance_export(hc, lib.instance, name->c_str()); h >= 0)
            def = Definition{h, lib.memory_base, lib.instance, *name};
        else
            def = OpenTask::lookup_dependency_symbol(hc, d, *name, lib.dependencies);
    }
    // An unknown handle ends here too, since it leaves `def` empty, and is reported as a missing
    // symbol.
    if (!def) {
        tw_hostcall_handle_truncate(hc, mark);
        d.pending_error = fmt::format("missing dynamic symbol: {}", *name);
        return call.ret(0);
    }
    auto address = OpenTask::symbol_address(hc, call.data(), *def);
    // Must follow symbol_address, because the definition's item is itself a handle above the mark.
    tw_hostcall_handle_truncate(hc, mark);
    // A symbol that exists but cannot be given an address traps; the 0 answer with a pending error
    // is kept for a missing one.
    if (!address) return call.trap(address.error());
    return call.ret(static_cast<std::int32_t>(*address));
}

std::int32_t dylink_error(HostCall& call) {
    const std::uint32_t buffer = call.u32(0), length = call.u32(1);
    if (length < 1 || length > 4096) return call.trap("invalid dlerror buffer");
    DynamicState& d = dynamic_state(call.data());
    // Taking the message clears it, as with dlerror: a second call without a new failure answers
    // 0.
    const std::optional<std::string> message = std::exchange(d.pending_error, std::nullopt);
    if (!message) return call.ret(0);
    // Leaves one byte for the NUL. With a buffer of 8 and a message of 20 bytes, 7 are copied and
    // the answer is 7, which does not count the NUL.
    const std::size_t n = std::min<std::size_t>(length - 1, message->size());
    auto mem = call.memory();
    if (!mem) return call.trap("dynamic loading requires memory");
    Bytes out = message->substr(0, n);
    out.push_back('\0');
    if (!mem->write(buffer, out)) return call.trap(kOutOfBounds);
    return call.ret(static_cast<std::int32_t>(n));
}

}  // namespace tw::wasm
