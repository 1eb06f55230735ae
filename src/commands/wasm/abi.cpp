/*
 * Reads facts out of a module's bytes through the C runtime interface and decides whether the
 * module fits the host interface. When a parsing call fails it leaves a tw_error, which take_error
 * turns into the returned message. The thread classification comes first: its ExecutableAbi steers
 * the start rewrite and gives load_wasm_program the flags for the import check. Imports read from
 * raw bytes and imports read from a compiled module are judged by the same check_import_list, so
 * the two checks cannot drift apart.
 */
#include "commands/wasm/abi.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "commands/wasm/dylink.h"
#include "commands/wasm/engine.h"
#include "commands/wasm/module_cache.h"

namespace tw::wasm {
namespace {

const std::uint8_t* data_of(BytesView bytes) { return reinterpret_cast<const std::uint8_t*>(bytes.data()); }

constexpr std::uint64_t kMaxMarkerSection = 1'048'576;

// State that check_abi_marker shares with visit_marker through the `user` pointer. The caller sets
// `expected`; the visitor fills in the rest.
struct MarkerScan {
    std::string_view expected;
    std::uint32_t seen = 0;
    bool matched = false;
    std::optional<std::string> error;
};

// Called for each custom section; returning false stops the walk, with the reason left in
// scan.error. Sections of other names are passed over.
bool visit_marker(void* user, const std::uint8_t* name, std::size_t name_len, const std::uint8_t* data,
                  std::size_t data_len) {
    auto& scan = *static_cast<MarkerScan*>(user);
    const std::string_view section(reinterpret_cast<const char*>(name), name_len);
    if (section != "tarnwick.abi" && section != "dylink.0") return true;
    // The limit covers dylink.0 too, although its content is not looked at here.
    if (data_len > kMaxMarkerSection) {
        scan.error = fmt::format("oversized {} section", section);
        return false;
    }
    if (section == "tarnwick.abi") {
        // A second marker is refused even when the first one matched, so `matched` never depends
        // on which of two sections came last.
        if (++scan.seen > 1) {
            scan.error = "duplicate tarnwick.abi section";
            return false;
        }
        // The whole section content must equal the marker; a longer text that merely begins with
        // it does not match.
        scan.matched = std::string_view(reinterpret_cast<const char*>(data), data_len) == scan.expected;
    }
    return true;
}

}  // namespace

Result<void, std::string> check_no_raw_atomic_wait_notify(BytesView bytes) {
    tw_error* error = nullptr;
    if (!tw_check_no_raw_atomic_wait_notify(data_of(bytes), bytes.size(), &error))
        return std::unexpected(take_error(error));
    return {};
}

Result<ExecutableAbi, std::string> inspect_executable_abi(BytesView bytes) {
    if (auto cached = ModuleCache::instance().executable_abi(bytes)) return *cached;
    tw_thread_abi raw{};
    tw_error* error = nullptr;
    if (!tw_classify_thread_abi(data_of(bytes), bytes.size(), &raw, &error)) return std::unexpected(take_error(error));
    ExecutableAbi abi;
    abi.kind = static_cast<ThreadAbiKind>(raw.kind);
    abi.memory_minimum_pages = raw.memory_minimum_pages;
    abi.memory_maximum_pages = raw.memory_maximum_pages;
    // The other kinds keep the default, empty but non-null `dylink`, which operator== and
    // rewrite_executable_start_export dereference without a check.
    if (abi.kind != ThreadAbiKind::ThreadedDynamic) return abi;
    // The second pass: re-exported imports, the start function and the executable's dylink.0.
    auto dylink = std::make_shared<ExecutableDylink>();
    tw_executable_facts facts{};
    // The lambda captures nothing so that it can serve as a C callback; the set it fills arrives
    // through `user`.
    const auto reexported = [](void* user, const std::uint8_t* name, std::size_t len) {
        static_cast<ExecutableDylink*>(user)->reexported_imports.emplace(reinterpret_cast<const char*>(name), len);
    };
    if (!tw_threaded_executable_facts(data_of(bytes), bytes.size(), &facts, reexported, dylink.get(), &error))
        return std::unexpected(take_error(error));
    if (!facts.has_dylink) return std::unexpected(std::string("missing executable dylink.0"));
    if (facts.has_start) dylink->start_function = facts.start_function;
    // The offset and length from the facts cut the dylink.0 part out of the module, so the reader
    // sees that part alone.
    auto metadata = read_executable_dylink(bytes.substr(facts.dylink_offset, facts.dylink_len));
    if (!metadata) return std::unexpected(metadata.error());
    dylink->needed = std::move(metadata->needed);
    dylink->runtime_paths = std::move(metadata->runtime_paths);
    for (const DylinkSymbol& s : metadata->exports)
        if (s.flags & 0x100) dylink->tls_exports.insert(s.name);
    // The low two bits are compared as one field, not tested bit by bit: flags 0x11 give 1 and
    // count as weak, while 0x13 give 3 and do not.
    for (const DylinkSymbol& s : metadata->imports)
        if ((s.flags & 3) == 1) dylink->weak_imports.emplace(s.module, s.name);
    abi.dylink = std::move(dylink);
    return abi;
}

// Has three outcomes: no value for a null `abi` or one without needed libraries, an unchanged copy
// of the bytes when there is no start function, and otherwise the rewritten module.
Result<std::optional<Bytes>, std::string> rewrite_executable_start_export(BytesView bytes, const ExecutableAbi* abi) {
    if (abi == nullptr || abi->dylink->needed.empty()) return std::optional<Bytes>();
    if (!abi->dylink->start_function) return std::optional<Bytes>(Bytes(bytes));
    std::uint8_t* out = nullptr;
    std::size_t len = 0;
    tw_error* error = nullptr;
    if (!tw_rewrite_executable_start(data_of(bytes), bytes.size(), *abi->dylink->start_function, &out, &len, &error))
        return std::unexpected(take_error(error));
    // The runtime allocated `out`, so its content is copied first and the buffer then goes back
    // through tw_bytes_free.
    Bytes rewritten(reinterpret_cast<const char*>(out), len);
    tw_bytes_free(out, len);
    return std::optional<Bytes>(std::move(rewritten));
}

// "tarnwick_dylink_v3" gives no version here although check_import_list accepts it for thread
// ABIs, so such a module reaches no marker check in load_wasm_program.
std::optional<WasmAbiVersion> dylink_import_module_abi(std::string_view module) {
    if (module == "tarnwick_dylink_v1") return WasmAbiVersion::V1;
    if (module == "tarnwick_dylink_v2") return WasmAbiVersion::V2;
    return std::nullopt;
}

Result<void, std::string> check_abi_marker(BytesView bytes, bool v2) {
    // Only V1 refuses a start section; a V2 module may have one.
    if (!v2) {
        bool start = false;
        tw_error* error = nullptr;
        if (!tw_module_has_start_section(data_of(bytes), bytes.size(), &start, &error))
            return std::unexpected(take_error(error));
        if (start) return std::unexpected(std::string("module start sections are unsupported by the dynamic ABI"));
    }
    MarkerScan scan;
    scan.expected = v2 ? kAbiMarkerV2 : kAbiMarkerV1;
    tw_error* error = nullptr;
    if (!tw_visit_custom_sections(data_of(bytes), bytes.size(), visit_marker, &scan, &error)) {
        // The visitor's own refusal is answered first, because it names the section at fault.
        if (scan.error) return std::unexpected(*scan.error);
        return std::unexpected(take_error(error));
    }
    // A module without any marker section also ends here, since `matched` starts out false.
    if (!scan.matched) return std::unexpected(fmt::format("dynamic loading ABI mismatch: expected {}", scan.expected));
    return {};
}

// An import passes as soon as one rule accepts it, so the order of the rules does not matter.
// `thread_abi` means any kind with threads, `threaded` only ThreadedDynamic, and `dynamic` that
// the executable also needs libraries.
Result<void, std::string> check_import_list(std::span<const tw_import_info> imports, bool thread_abi, bool threaded,
                                            bool dynamic) {
    static constexpr std::array<std::string_view, 13> kPosix{
        "descriptor_control", "descriptor_flock", "descriptor_open", "umask",        "cwd_get",
        "cwd_set",            "process_pipe",     "process_spawn",   "process_wait", "process_kill",
        "process_signal_disposition", "process_identity", "process_exec"};
    static constexpr std::array<std::string_view, 6> kFfi{"invoke", "closure_alloc", "closure_alloc_typed",
                                                          "closure_reserve", "closure_define_typed", "closure_release"};
    static constexpr std::array<std::string_view, 5> kTarnwick{"path_chmod", "display_open", "display_present",
                                                               "input_poll_key", "display_close"};
    const auto in = [](auto& list, std::string_view name) { return std::ranges::find(list, name) != list.end(); };
    const auto loader = [](std::string_view n) { return n == "open" || n == "symbol" || n == "error"; };
    for (const tw_import_info& info : imports) {
        const std::string_view m(reinterpret_cast<const char*>(info.module), info.module_len);
        const std::string_view n(reinterpret_cast<const char*>(info.name), info.name_len);
        bool ok = m == "wasi_snapshot_preview1";
        ok = ok || (thread_abi && m == "env" && n == "memory");
        ok = ok || (thread_abi && m == "wasi" && n == "thread-spawn");
        ok = ok || (thread_abi && m == "tarnwick_threads_v1" && (n == "wait32" || n == "notify"));
        ok = ok || (thread_abi && m == "tarnwick_threads_v2" && (n == "wait32" || n == "notify" || n == "thread_ready"));
        // With libraries any function name in "env" passes, but other kinds do not: an "env" table
        // is refused, and "env.memory" passes only through the thread rule above.
        ok = ok || (dynamic && m == "env" && info.kind == TW_EXTERN_FUNC);
        ok = ok || (dynamic && (m == "GOT.mem" || m == "GOT.func") && info.kind == TW_EXTERN_GLOBAL);
        ok = ok || (m == "tarnwick_posix_v1" && in(kPosix, n));
        ok = ok || (thread_abi && m == "tarnwick_dylink_v3" && loader(n));
        ok = ok || ((m == "tarnwick_dylink_v1" || m == "tarnwick_dylink_v2") && loader(n));
        // This shuts out just one kind, LegacySharedMemory, where `thread_abi` is true and
        // `threaded` false.
        ok = ok || ((!thread_abi || threaded) && m == "tarnwick_ffi_v1" && in(kFfi, n));
        ok = ok || (m == "tarnwick" && in(kTarnwick, n));
        if (!ok) return std::unexpected(fmt::format("unsupported wasm import: {}.{}", m, n));
    }
    return {};
}

Result<void, std::string> check_module_imports(const tw_module* module, bool thread_abi, bool threaded, bool dynamic) {
    std::vector<tw_import_info> imports;
    const std::size_t count = tw_module_import_count(module);
    for (std::size_t i = 0; i < count; ++i) {
        tw_import_info info{};
        if (!tw_module_import_get(module, i, &info)) break;
        imports.push_back(info);
    }
    return check_import_list(imports, thread_abi, threaded, dynamic);
}

Result<std::vector<tw_import_info>, std::string> module_bytes_imports(BytesView bytes) {
    std::vector<tw_import_info> imports;
    const auto visit = [](void* user, const tw_import_info* info) {
        // The record is copied but its name pointers are not followed, so the result is usable
        // only while `bytes` lives.
        static_cast<std::vector<tw_import_info>*>(user)->push_back(*info);
    };
    tw_error* error = nullptr;
    if (!tw_bytes_imports(data_of(bytes), bytes.size(), visit, &imports, &error)) return std::unexpected(take_error(error));
    return imports;
}

}  // namespace tw::wasm
