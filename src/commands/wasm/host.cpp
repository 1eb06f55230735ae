// The guest host-function registry, guest memory access and the trampoline between the runtime
// and the host functions.
#include "commands/wasm/host.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "base/panic.h"
#include "base/utf8.h"
#include "commands/wasm/posix.h"
#include "commands/wasm/dynamic.h"
#include "commands/wasm/wasi.h"

namespace tw::wasm {
namespace {

// Connects a guest's imports to C++ host functions and gives those functions checked access to
// guest memory. A table of rows names the module, signature and function of the base imports, and
// registration passes the function pointer to the runtime as the environment of one of two
// trampolines. On a call, the trampoline casts that pointer back, builds a HostCall around the
// arguments and the store data, runs the function and turns a thrown std::exception into a trap. A
// function reads its arguments through HostCall, fetches a GuestMemory view for strings and
// buffers, and either answers or records a wait in the store's signal state. The base set must be
// registered before the main store's additions, one of which redefines a base name.
std::int32_t trampoline(void* env, tw_hostcall* hc, const tw_val* args, std::size_t nargs, tw_val* results,
                        std::size_t nresults) {
    auto function = reinterpret_cast<HostFunction>(env);
    auto* data = static_cast<GuestStoreData*>(tw_hostcall_user(hc));
    try {
        HostCall call(hc, *data, args, results);
        // A thread store first catches up with what other threads published, as far as it can
        // without suspending.
        if (data->thread_host && call.runs() == 1)
            if (auto answer = catch_up_thread_store(call)) return *answer;
        return function(call);
    } catch (const std::exception& e) {
        // The first fault recorded in the poll cell is kept; a later exception in the same store
        // still traps but does not replace it.
        if (data->poll_cell && !data->poll_cell->fault) data->poll_cell->fault = e.what();
        return tw_hostcall_trap(hc, e.what());
    }
}

// The same for a function that may suspend: in a thread store the whole catch-up, library
// replays included, runs before its body and again after it.
std::int32_t suspending_trampoline(void* env, tw_hostcall* hc, const tw_val* args, std::size_t, tw_val* results,
                                   std::size_t) {
    auto function = reinterpret_cast<HostFunction>(env);
    auto* data = static_cast<GuestStoreData*>(tw_hostcall_user(hc));
    try {
        // This object is rebuilt on every run of a suspended call. What a function needs after a
        // wait must therefore sit in its HostCallState or in the store data, not in the HostCall.
        HostCall call(hc, *data, args, results);
        // The catch-up may itself suspend, so the thread path hands over both the call and the
        // function and lets run_thread_host_call decide when the body runs.
        if (data->thread_host) return run_thread_host_call(call, function);
        return function(call);
    } catch (const std::exception& e) {
        if (data->poll_cell && !data->poll_cell->fault) data->poll_cell->fault = e.what();
        return tw_hostcall_trap(hc, e.what());
    }
}

// Handed to the linker with every definition. Deletion goes through the virtual destructor of
// HostCallState, so a derived state such as the loader's OpenTask is destroyed in full, its fiber
// included.
void drop_state(void*, void* state) { delete static_cast<HostCallState*>(state); }

// Turns a signature string into type bytes, one per letter: 'I' becomes i64 and every other letter
// becomes i32. For example "iiiIi" gives i32, i32, i32, i64, i32. Letters are not checked, so a
// typing slip in a table row silently yields i32.
std::vector<std::uint8_t> value_types(std::string_view letters) {
    std::vector<std::uint8_t> out;
    for (char c : letters) out.push_back(c == 'I' ? TW_I64 : TW_I32);
    return out;
}

// A function of the host interface that this build does not provide yet: it answers "function
// not supported" (52) without touching the machine; -52 where failures are negated.
std::int32_t not_supported(HostCall& call) { return call.ret(errno_value::kNosys); }
[[maybe_unused]] std::int32_t not_supported_negated(HostCall& call) { return call.ret(-errno_value::kNosys); }

}  // namespace

// ---- guest memory ----

bool GuestMemory::read_into(std::uint64_t offset, std::uint64_t length, std::uint8_t* out) const {
    // The check covers the whole range, with overflow of offset + length, before a byte is copied.
    // That is what allows the pointer arithmetic below without further tests.
    if (!check_range(offset, length)) return false;
    // An empty range is valid even at offset == len(). Returning here keeps memcpy from being
    // called with a base or output pointer that may be null.
    if (length == 0) return true;
    if (!shared_) {
        std::memcpy(out, base_ + offset, length);
        return true;
    }
    // Other guest threads may write shared memory at the same time, so each byte is loaded
    // atomically to avoid a data race. The range as a whole is still no snapshot: bytes from
    // before and after another thread's write can be mixed.
    for (std::uint64_t i = 0; i < length; ++i) out[i] = std::atomic_ref<std::uint8_t>(base_[offset + i]).load();
    return true;
}

bool GuestMemory::read(std::uint64_t offset, std::uint64_t length, Bytes& out) const {
    if (!check_range(offset, length)) return false;
    if (!shared_) {
        out.append(reinterpret_cast<const char*>(base_ + offset), length);
        return true;
    }
    // Appending must leave the bytes already in `out` alone. With 3 bytes present and a read of 4,
    // the string grows to 7 and indices 3 to 6 are filled.
    const std::size_t start = out.size();
    out.resize(start + length);
    for (std::uint64_t i = 0; i < length; ++i)
        out[start + i] = static_cast<char>(std::atomic_ref<std::uint8_t>(base_[offset + i]).load());
    return true;
}

bool GuestMemory::write(std::uint64_t offset, BytesView bytes) {
    // The whole range is checked before the first store, so a refused write leaves guest memory
    // unchanged.
    if (!check_range(offset, bytes.size())) return false;
    if (!shared_) {
        // An empty view may carry a null data pointer, which memcpy must not be given even for a
        // size of zero.
        if (!bytes.empty()) std::memcpy(base_ + offset, bytes.data(), bytes.size());
        return true;
    }
    // Byte-wise atomic stores, the counterpart of the shared read. Another thread may observe a
    // part of the bytes written and the rest still old.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        std::atomic_ref<std::uint8_t>(base_[offset + i]).store(static_cast<std::uint8_t>(bytes[i]));
    return true;
}

std::optional<std::uint32_t> GuestMemory::read_u32(std::uint64_t offset) const {
    Bytes b;
    if (!read(offset, 4, b)) return std::nullopt;
    std::uint32_t v = 0;
    // Assembles the value in little-endian order, as WebAssembly memory requires, whatever the
    // byte order of the host. The bytes 78 56 34 12 give 0x12345678. The cast to an unsigned byte
    // stops a char of 0x80 or more from being sign-extended into the upper bits.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[static_cast<std::size_t>(i)]);
    return v;
}

bool GuestMemory::write_u32(std::uint64_t offset, std::uint32_t value) {
    char b[4];
    // Splits the value with its lowest byte first: 0x12345678 is stored as 78 56 34 12. Going
    // through write() gives the range check and the shared-memory handling, but in shared memory
    // the four bytes are separate stores, not one atomic word.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return write(offset, BytesView(b, 4));
}

bool GuestMemory::write_u64(std::uint64_t offset, std::uint64_t value) {
    char b[8];
    // The eight-byte form of the same split; the range check covers all eight bytes, so no half of
    // the value is written at the end of memory.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return write(offset, BytesView(b, 8));
}

Result<std::string, std::string> GuestMemory::read_c_string(std::uint64_t offset, std::uint64_t maximum) const {
    // Also guards the subtraction below from wrapping. An offset equal to the length passes,
    // leaves nothing to scan and ends as an unterminated string.
    if (length_ < offset) return std::unexpected(std::string("guest string out of bounds"));
    // The limit counts the NUL: with a maximum of 5, a string of 4 bytes is the longest that can
    // be accepted.
    const std::uint64_t scan = std::min(maximum, length_ - offset);
    for (std::uint64_t j = 0; j < scan; ++j) {
        const std::uint8_t byte =
            shared_ ? std::atomic_ref<std::uint8_t>(base_[offset + j]).load() : base_[offset + j];
        if (byte == 0) {
            Bytes out;
            // The result needs no test, because offset + j is below length_ once the scan has
            // reached byte j.
            read(offset, j, out);
            return out;
        }
    }
    return std::unexpected(std::string("unterminated guest string"));
}

Result<std::string, std::int32_t> read_guest_string_budgeted(const GuestMemory& memory, std::uint32_t pointer,
                                                             std::uint64_t& budget) {
    // Address 0 exists in linear memory, but C code in the guest uses it as the null pointer, so
    // it is refused like an address past the end.
    if (pointer == 0 || pointer >= memory.len()) return std::unexpected(errno_value::kFault);
    // The remaining budget serves as the scan limit, so a long unterminated string costs no more
    // than the budget allows. Since the pointer was checked above, a failure here means that no
    // NUL was found within that limit.
    auto text = memory.read_c_string(pointer, budget);
    if (!text) return std::unexpected(errno_value::kInval);
    // Holds the condition that keeps the subtraction below from wrapping: the text and its NUL
    // must fit in what is left.
    if (budget < text->size() + 1) return std::unexpected(errno_value::kInval);
    if (!utf8_valid(*text)) return std::unexpected(errno_value::kInval);
    // The charge comes after the last check, so a refused string leaves the budget as it was. A
    // budget of 10 and the text "abc" leave 6.
    budget -= text->size() + 1;
    return std::move(*text);
}

Result<std::vector<std::string>, std::int32_t> read_guest_pointer_array(const GuestMemory& memory, std::uint32_t array,
                                                                        std::uint32_t count, std::uint32_t maximum,
                                                                        std::uint64_t& budget) {
    // A null array stands for an empty list when the count is zero, and then no terminator is
    // looked for. A non-null array needs its terminator even with a count of zero.
    if (array == 0) {
        if (count == 0) return std::vector<std::string>{};
        return std::unexpected(errno_value::kInval);
    }
    // Bounds the count before it sizes the read and the reserve below.
    if (count > maximum) return std::unexpected(errno_value::kInval);
    Bytes words;
    // Takes the pointers and the terminator in one read, so the words tested are the words used. A
    // count of 3 reads 16 bytes. The ULL factor makes the arithmetic 64-bit, so that a large count
    // cannot wrap.
    if (!memory.read(array, 4ULL * count + 4, words)) return std::unexpected(errno_value::kFault);
    const auto word = [&](std::uint64_t i) {
        std::uint32_t v = 0;
        for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<std::uint8_t>(words[4 * i + static_cast<std::uint64_t>(k)]);
        return v;
    };
    // The word just after the last pointer must be null, as at the end of a C argv array;
    // otherwise the count and the array disagree.
    if (word(count) != 0) return std::unexpected(errno_value::kInval);
    std::vector<std::string> out;
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // The budget is passed by reference and shrinks from string to string, so it limits the
        // list as a whole: "ab" and "c" together use 5. When a later string fails, the charges of
        // the earlier ones remain.
        auto text = read_guest_string_budgeted(memory, word(i), budget);
        if (!text) return std::unexpected(text.error());
        out.push_back(std::move(*text));
    }
    return out;
}

// ---- the host call ----

std::optional<GuestMemory> HostCall::memory() {
    // The base and length are asked for anew on each call, because linear memory can grow and move
    // when guest code runs. Fetch the view again after a wait or a nested guest call instead of
    // keeping it.
    std::size_t len = 0;
    bool shared = false;
    std::uint8_t* base = tw_hostcall_memory(call_, &len, &shared);
    if (base == nullptr) return std::nullopt;
    return GuestMemory(base, len, shared);
}

// Leaves the reason in the store's signal state and returns the pending code, which the host
// function must pass on as its own answer. The function is later entered again from its beginning,
// not after this call, and can tell by runs() or its saved state.
std::int32_t HostCall::wait(WaitReason reason) {
    WasmSignalState& state = *data_.signal_state;
    state.pending = WasmSignalState::Pending::Wait;
    state.reason = std::move(reason);
    return TW_HOST_PENDING;
}

std::int32_t HostCall::yield_now() {
    WasmSignalState& state = *data_.signal_state;
    state.pending = WasmSignalState::Pending::YieldNow;
    // Clears the reason left by an earlier wait, so that a plain yield does not carry a stale one.
    state.reason.reset();
    return TW_HOST_PENDING;
}

// ---- the registry ----

void define_host_function(tw_linker* table, const char* module, const char* name, std::string_view params,
                          std::string_view results, bool suspends, HostFunction function, std::string_view fault_text) {
    // The letter strings must match the types with which guests import the function, and also the
    // argument indices that the function reads through HostCall.
    const std::vector<std::uint8_t> p = value_types(params);
    const std::vector<std::uint8_t> r = value_types(results);
    tw_error* error = nullptr;
    // `suspends` sets the linker's flag and the choice of trampoline together, so the two cannot
    // disagree. The function pointer travels as the environment pointer; both trampolines cast it
    // back to HostFunction, so its type must stay the same at both ends.
    if (!tw_linker_define(table, module, name, p.data(), p.size(), r.data(), r.size(), suspends,
                          suspends ? suspending_trampoline : trampoline,
                          reinterpret_cast<void*>(function), drop_state, nullptr, &error)) {
        // The linker's own message is freed unread; the panic carries the fixed text that the
        // caller supplied for this definition.
        tw_error_free(error);
        panic(std::string(fault_text));
    }
}

namespace {

// One import of the base set. The signature uses the letters understood by value_types, and
// `fault` is the panic text if the definition is refused.
struct HostFunctionRow {
    const char* module;
    const char* name;
    std::string_view params, results;
    bool suspends;
    HostFunction function;
    std::string_view fault;
};

// These module names are part of the interface: a guest import resolves by exact text, so changing
// one cuts off guests already built against it.
constexpr const char* kFfi = "tarnwick_ffi_v1";
constexpr const char* kPosix = "tarnwick_posix_v1";
constexpr const char* kWasi = "wasi_snapshot_preview1";
constexpr const char* kOwn = "tarnwick";

// The base set every store receives.
constexpr HostFunctionRow kBaseFunctions[] = {
    // Rows 1-6.
    {kFfi, "invoke", "iiiiii", "i", true, ffi_invoke, "unique FFI import"},
    {kFfi, "closure_alloc", "iii", "i", true, ffi_closure_alloc, "unique FFI import"},
    {kFfi, "closure_alloc_typed", "iiiiii", "i", true, ffi_closure_alloc_typed, "unique FFI import"},
    {kFfi, "closure_reserve", "i", "i", true, ffi_closure_reserve, "unique FFI import"},
    {kFfi, "closure_define_typed", "iiiiii", "i", true, ffi_closure_define_typed, "unique FFI import"},
    {kFfi, "closure_release", "i", "i", true, ffi_closure_release, "unique FFI import"},
    // Rows 7-17.
    {kPosix, "descriptor_flock", "ii", "i", true, posix_descriptor_flock, "unique descriptor lock import"},
    {kPosix, "process_identity", "i", "i", false, posix_process_identity, "unique process import"},
    {kPosix, "process_pipe", "iii", "i", false, posix_process_pipe, "unique process import"},
    {kPosix, "process_spawn", "iiiiiiiiii", "i", false, posix_process_spawn, "unique process import"},
    {kPosix, "process_wait", "iiii", "i", true, posix_process_wait, "unique process import"},
    {kPosix, "process_kill", "ii", "i", false, posix_process_kill, "unique process import"},
    {kPosix, "process_signal_disposition", "ii", "i", false, posix_process_signal_disposition, "unique process import"},
    {kPosix, "cwd_get", "ii", "i", false, posix_cwd_get, "unique POSIX import"},
    {kPosix, "cwd_set", "iiii", "i", false, posix_cwd_set, "unique POSIX import"},
    {kPosix, "umask", "i", "i", false, posix_umask, "unique POSIX import"},
    {kPosix, "descriptor_control", "iiii", "i", false, posix_descriptor_control, "unique POSIX import"},
    // Rows 18-40.
    {kWasi, "proc_exit", "i", "", false, wasi_proc_exit, "unique WASI import"},
    {kWasi, "args_sizes_get", "ii", "i", false, wasi_args_sizes_get, "unique WASI import"},
    {kWasi, "args_get", "ii", "i", false, wasi_args_get, "unique WASI import"},
    {kWasi, "environ_sizes_get", "ii", "i", false, wasi_environ_sizes_get, "unique WASI import"},
    {kWasi, "environ_get", "ii", "i", false, wasi_environ_get, "unique WASI import"},
    {kWasi, "fd_write", "iiii", "i", true, wasi_fd_write, "unique WASI import"},
    {kWasi, "fd_read", "iiii", "i", true, wasi_fd_read, "unique WASI import"},
    {kWasi, "fd_pread", "iiiIi", "i", false, wasi_fd_pread, "unique WASI import"},
    {kWasi, "fd_close", "i", "i", false, wasi_fd_close, "unique WASI import"},
    {kWasi, "fd_seek", "iIii", "i", false, wasi_fd_seek, "unique WASI import"},
    {kWasi, "fd_tell", "ii", "i", false, wasi_fd_tell, "unique WASI import"},
    {kWasi, "fd_fdstat_get", "ii", "i", false, wasi_fd_fdstat_get, "unique WASI import"},
    {kWasi, "fd_fdstat_set_flags", "ii", "i", false, wasi_fd_fdstat_set_flags, "unique WASI import"},
    {kWasi, "fd_filestat_set_size", "iI", "i", false, wasi_fd_filestat_set_size, "unique WASI import"},
    {kWasi, "fd_readdir", "iiiIi", "i", false, wasi_fd_readdir, "unique WASI import"},
    {kWasi, "fd_filestat_get", "ii", "i", false, wasi_fd_filestat_get, "unique WASI import"},
    {kWasi, "path_filestat_get", "iiiii", "i", false, wasi_path_filestat_get, "unique WASI import"},
    {kWasi, "path_filestat_set_times", "iiiiIIi", "i", false, wasi_path_filestat_set_times, "unique WASI import"},
    {kWasi, "path_unlink_file", "iii", "i", false, wasi_path_unlink_file, "unique WASI import"},
    {kWasi, "path_create_directory", "iii", "i", false, wasi_path_create_directory, "unique WASI import"},
    {kWasi, "path_remove_directory", "iii", "i", false, wasi_path_remove_directory, "unique WASI import"},
    {kWasi, "path_readlink", "iiiiii", "i", false, wasi_path_readlink, "unique WASI import"},
    {kWasi, "path_rename", "iiiiii", "i", false, wasi_path_rename, "unique WASI import"},
    // Rows 41-45.
    {kOwn, "path_chmod", "iii", "i", false, own_path_chmod, "unique tarnwick import"},
    {kOwn, "display_open", "iii", "i", false, own_display_open, "unique tarnwick import"},
    {kOwn, "display_present", "iiii", "i", false, own_display_present, "unique tarnwick import"},
    {kOwn, "input_poll_key", "ii", "i", false, own_input_poll_key, "unique tarnwick import"},
    {kOwn, "display_close", "i", "i", false, own_display_close, "unique tarnwick import"},
    // Rows 46-55.
    {kWasi, "fd_prestat_get", "ii", "i", false, wasi_fd_prestat_get, "unique WASI import"},
    {kWasi, "fd_prestat_dir_name", "iii", "i", false, wasi_fd_prestat_dir_name, "unique WASI import"},
    {kWasi, "path_open", "iiiiiIIii", "i", false, wasi_path_open, "unique WASI import"},
    {kWasi, "random_get", "ii", "i", false, wasi_random_get, "unique WASI import"},
    {kWasi, "fd_sync", "i", "i", false, wasi_fd_sync, "unique WASI import"},
    {kWasi, "fd_datasync", "i", "i", false, wasi_fd_sync, "unique WASI import"},
    {kWasi, "clock_res_get", "ii", "i", false, wasi_clock_res_get, "unique WASI import"},
    {kWasi, "clock_time_get", "iIi", "i", false, wasi_clock_time_get, "unique WASI import"},
    {kWasi, "sched_yield", "", "i", true, wasi_sched_yield, "unique WASI import"},
    {kWasi, "poll_oneoff", "iiii", "i", true, wasi_poll_oneoff, "unique WASI import"},
    // Not provided, but admitted: common interpreter builds import them, and a call answers ENOSYS.
    {kWasi, "fd_advise", "iIIi", "i", false, not_supported, "unique WASI import"},
    {kWasi, "fd_allocate", "iII", "i", false, not_supported, "unique WASI import"},
    {kWasi, "fd_filestat_set_times", "iIIi", "i", false, not_supported, "unique WASI import"},
    {kWasi, "fd_pwrite", "iiiIi", "i", false, not_supported, "unique WASI import"},
    {kWasi, "path_link", "iiiiiii", "i", false, not_supported, "unique WASI import"},
    {kWasi, "path_symlink", "iiiii", "i", false, not_supported, "unique WASI import"},
    {kWasi, "sock_accept", "iii", "i", false, not_supported, "unique WASI import"},
    {kWasi, "sock_recv", "iiiiii", "i", false, not_supported, "unique WASI import"},
    {kWasi, "sock_send", "iiiii", "i", false, not_supported, "unique WASI import"},
    {kWasi, "sock_shutdown", "ii", "i", false, not_supported, "unique WASI import"},
};

}  // namespace

HostImportTable register_host_functions() {
    // The table owns the linker and frees it through LinkerFree. It is built on the main engine
    // and holds the base set alone; register_main_store_functions adds the rest where it applies.
    HostImportTable table(tw_linker_new(main_engine()), LinkerFree{});
    for (const HostFunctionRow& row : kBaseFunctions)
        define_host_function(table.get(), row.module, row.name, row.params, row.results, row.suspends, row.function,
                             row.fault);
    return table;
}

bool base_host_function_defined(std::string_view module, std::string_view name) {
    // Reads the same rows that registration uses, so the answer cannot drift from the table. Rows
    // bound to not_supported count as defined too: fd_pwrite is reported as present although a
    // call to it answers ENOSYS.
    return std::ranges::any_of(kBaseFunctions, [&](const HostFunctionRow& row) {
        return row.module == module && row.name == name;
    });
}

// Repeats by hand the names added by register_main_store_functions, so a change there needs the
// same change here. The overriding display_present needs no mention, since the base set already
// answers for it.
bool main_store_function_defined(std::string_view module, std::string_view name) {
    if (base_host_function_defined(module, name)) return true;
    if (module == "tarnwick_dylink_v1" || module == "tarnwick_dylink_v2")
        return name == "open" || name == "symbol" || name == "error";
    return module == "tarnwick_posix_v1" && (name == "process_exec" || name == "descriptor_open");
}

void register_main_store_functions(tw_linker* t) {
    // Rows 67-72: the non-threaded loader under both module names.
    for (const char* module : {"tarnwick_dylink_v1", "tarnwick_dylink_v2"}) {
        // `open` is registered as suspending because a load runs guest code in nested calls, while
        // `symbol` and `error` answer in one run.
        define_host_function(t, module, "open", "iii", "i", true, dylink_open, "valid dynamic loader signature");
        define_host_function(t, module, "symbol", "iii", "i", false, dylink_symbol, "valid dynamic symbol signature");
        define_host_function(t, module, "error", "ii", "i", false, dylink_error, "valid dynamic error signature");
    }
    // Rows 62, 63 and the suspending display_present of row 73.
    define_host_function(t, "tarnwick_posix_v1", "process_exec", "iiiiii", "i", false, posix_process_exec,
                         "unique exec import");
    define_host_function(t, "tarnwick_posix_v1", "descriptor_open", "iiii", "i", false, posix_descriptor_open,
                         "unique descriptor open import");
    // The base set already holds a display_present that does not suspend, so shadowing must be
    // allowed before the name is defined again. Doing it after the other definitions means those
    // are still added with shadowing not yet switched on here.
    tw_linker_allow_shadowing(t, true);
    define_host_function(t, "tarnwick", "display_present", "iiii", "i", true, own_display_present_yielding,
                         "display_present override");
}

}  // namespace tw::wasm
