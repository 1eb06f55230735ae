// Threaded dynamic loading: library admission.
#include "commands/wasm/threaded_dynamic.h"

#include <algorithm>

#include "base/sat.h"
#include "commands/wasm/dylink.h"
#include "commands/wasm/module_cache.h"
#include "commands/wasm/threads.h"
#include "kernel/machine.h"

namespace tw::wasm {
namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The working memory of an admission, given back however it ends.
class WorkingCharge {
public:
    WorkingCharge(Machine& machine, std::uint64_t bytes) : machine_(machine), bytes_(bytes) {}
    ~WorkingCharge() { machine_.meter.release_memory(bytes_); }
    WorkingCharge(const WorkingCharge&) = delete;
    WorkingCharge& operator=(const WorkingCharge&) = delete;

private:
    Machine& machine_;
    std::uint64_t bytes_;
};

bool is_runtime_symbol(std::string_view name) {
    return name.starts_with("__cxa_") || name.starts_with("_Unwind_") || name == "__cpp_exception" ||
           name == "__c_longjmp" || name == "__wasm_lpad_context";
}

void on_function_export(void* user, const std::uint8_t* name, std::size_t len, std::uint32_t index) {
    static_cast<AdmittedLibrary*>(user)->function_exports.emplace_back(
        std::string(reinterpret_cast<const char*>(name), len), index);
}
void on_reexport(void* user, const std::uint8_t* name, std::size_t len) {
    static_cast<AdmittedLibrary*>(user)->reexports.emplace(reinterpret_cast<const char*>(name), len);
}
void on_data_export(void* user, const std::uint8_t* name, std::size_t len, std::uint32_t offset) {
    static_cast<AdmittedLibrary*>(user)->data_exports.emplace(std::string(reinterpret_cast<const char*>(name), len),
                                                              offset);
}
void on_element(void* user, std::uint32_t function) {
    static_cast<AdmittedLibrary*>(user)->element_functions.push_back(function);
}

}  // namespace

Result<AdmittedLibrary, std::string> admit_threaded_library(Machine& machine, const WasmChargeCounter& charge_counter,
                                                            const std::string& path, ThreadedRegistry& registry) {
    // 1. Every attempt counts, failed ones too.
    if (registry.failed || registry.admissions >= kMaxThreadedAdmissions)
        return fail("threaded dynamic admission exhausted or failed");
    ++registry.admissions;
    // 2. The file.
    auto node = machine.vfs.lookup("/", path, true);
    if (!node) return fail(error_text(node.error()));
    if (!(*node)->is_file()) return fail("threaded library must be a regular VFS file");
    const std::uint64_t size = std::get<VfsFile>((*node)->payload).data.size();
    if (size > kMaxThreadedLibraryBytes) return fail("threaded library exceeds source limit");
    // 3. Working memory for the admission, the work of reading it, and the bytes.
    const std::uint64_t working = sat_add(sat_mul(size, 65), 4096);
    if (!machine.meter.charge_memory(working)) return fail(kBudgetExhausted);
    WorkingCharge give_back(machine, working);
    if (!machine.meter.charge_cpu(sat_mul(size, 10))) return fail(kBudgetExhausted);
    auto file = machine.vfs.read_file("/", path, kMaxThreadedLibraryBytes);
    if (!file) return fail(error_text(file.error()));
    const Bytes bytes = std::move(*file);
    // 4-6. The sections, with the raw wait/notify scan first.
    AdmittedLibrary library;
    library.path = path;
    tw_library_scan scan{};
    const tw_library_visitor visitor{on_function_export, on_reexport, on_data_export, on_element};
    tw_error* error = nullptr;
    if (!tw_threaded_library_scan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &scan, &visitor,
                                  &library, &error))
        return std::unexpected(take_error(error));
    // 7. dylink.0, the layout limits and the TLS dimensions.
    auto metadata = read_threaded_library_dylink(BytesView(bytes).substr(scan.dylink_offset, scan.dylink_len));
    if (!metadata) return std::unexpected(metadata.error());
    if (metadata->memory_size > 268'435'456 || metadata->table_size > 65'536 ||
        metadata->table_size < scan.element_count || metadata->memory_align > 16 || metadata->table_align > 16)
        return fail("dylink allocation exceeds cohort limits");
    library.memory_size = metadata->memory_size;
    library.memory_align = metadata->memory_align;
    library.table_size = metadata->table_size;
    library.table_align = metadata->table_align;
    library.tls_size = scan.tls_size < 0 ? 0 : static_cast<std::uint32_t>(scan.tls_size);
    library.tls_align = scan.tls_align < 0 ? 0 : static_cast<std::uint32_t>(scan.tls_align);
    const std::uint32_t align = library.tls_align;
    if (library.tls_size > 268'435'456 ||
        (library.tls_size != 0 && (align == 0 || align > 65'536 || (align & (align - 1)) != 0)))
        return fail("invalid TLS dimensions");
    library.needed = std::move(metadata->needed);
    library.runtime_paths = std::move(metadata->runtime_paths);
    for (const DylinkSymbol& s : metadata->exports)
        if (s.flags & 0x100) library.tls_symbols.insert(s.name);
    for (const DylinkSymbol& s : metadata->imports)
        if ((s.flags & 3) == 1) library.weak_imports.emplace(s.module, s.name);
    if (scan.table_base_import >= 0) library.table_base_import = static_cast<std::uint32_t>(scan.table_base_import);
    // 9-10. The compiled module, without the main executable's runtime symbols.
    auto module = compile_module_cached(bytes);
    if (!module) return std::unexpected(module.error());
    library.module = std::move(*module);
    const std::size_t exports = tw_module_export_count(library.module.get());
    for (std::size_t i = 0; i < exports; ++i) {
        tw_export_info info{};
        if (!tw_module_export_get(library.module.get(), i, &info)) break;
        if (is_runtime_symbol(std::string_view(reinterpret_cast<const char*>(info.name), info.name_len)))
            return fail("threaded side runtime symbols belong to the main executable");
    }
    // 11. The image stays charged to the process.
    const std::uint64_t image = sat_add(sat_add(sat_mul(size, 8), tw_module_code_size(library.module.get())), 65'536);
    if (!machine.meter.charge_memory(image)) return fail(kBudgetExhausted);
    std::uint64_t counted = charge_counter->load();
    std::uint64_t next;
    do {
        if (__builtin_add_overflow(counted, image, &next)) {
            machine.meter.release_memory(image);
            return fail("threaded process image accounting overflow");
        }
    } while (!charge_counter->compare_exchange_weak(counted, next));
    // 12.
    tw_sha256(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), library.digest.data());
    library.instance_charge =
        sat_add(sat_add(sat_mul(256, sat_add(scan.imports, scan.exports)), sat_mul(size, 4)), 4096);
    return library;
}

}  // namespace tw::wasm
