// Program admission: whether a WebAssembly file may run as the program of a process, and with how
// much memory; the main task it then runs as.
#include "commands/wasm/admission.h"

#include <fmt/format.h>

#include "base/sat.h"
#include "commands/wasm/abi.h"
#include "commands/wasm/guest.h"
#include "commands/wasm/host.h"
#include "commands/wasm/module_cache.h"
#include "commands/wasm/threads.h"
#include "kernel/machine.h"

namespace tw::wasm {
namespace {

constexpr std::uint64_t kModuleSizeLimit = 134'217'728;  // 128 MiB
constexpr std::uint64_t kProcessOverhead = 270'336;
constexpr std::uint64_t kPlainReserve = 2'097'152;
constexpr std::uint64_t kLargeImportSurcharge = 4'194'304;
constexpr std::uint64_t kV1LoaderReserve = 33'554'432;
constexpr std::uint64_t kSafetyMargin = 1'048'576;
// One byte above 16 MiB. Imports are measured in 64 KiB pages, so 256 pages (16777216 bytes) are
// not large and 257 are.
constexpr std::uint64_t kLargeImport = 16'777'217;
constexpr std::uint64_t kDynamicThreadAllowance = 52'428'800;
constexpr std::uint64_t kLegacyThreadAllowance = 36'700'160;

// Builds every refusal of load_wasm_program, with the path before the reason. Status 126 means the
// file cannot be run as a program, 137 that a CPU or memory budget does not suffice.
Result<WasmAdmission, WasmAdmissionFailure> refuse(std::string_view path, std::int32_t status, std::string_view reason) {
    return std::unexpected(WasmAdmissionFailure{status, fmt::format("{}: {}", path, reason)});
}

}  // namespace

// Takes a file through checks of rising cost: size and magic, CPU charge, thread ABI, imports,
// compilation, dynamic-loading ABI and finally memory. The first failure ends admission. CPU
// charges are not given back on a refusal, but memory charges are, so a new early return after a
// successful charge_memory has to release it first. On success the memory charge stays in force
// and its size is handed over in `admitted_bytes`.
Result<WasmAdmission, WasmAdmissionFailure> load_wasm_program(Machine& machine, std::vector<std::string> argv,
                                                             std::string_view path) {
    ResourceMeter& meter = machine.meter;
    // 1-2. The file and its magic.
    auto view = machine.vfs.file_view("/", path, kModuleSizeLimit);
    if (!view) {
        if (view.error().kind == VfsError::Kind::TooLarge) return refuse(path, 126, "wasm module exceeds size limit");
        return refuse(path, 126, error_text(view.error()));
    }
    const Bytes bytes(*view);
    // The length 4 is needed because the literal begins with a NUL byte: without it the view would
    // be empty and every file would pass.
    if (!BytesView(bytes).starts_with(std::string_view("\0asm", 4))) return refuse(path, 126, "not a Wasm executable");
    // 3. The compile charge in work units, paid before any compiling starts: ten a byte for reading
    // and checking the module, and what compiling its function bodies costs the host.
    std::uint64_t code_units = 0;
    {
        tw_error* error = nullptr;
        if (!tw_code_compile_units(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &code_units, &error))
            return refuse(path, 126, take_error(error));
    }
    // A module of 1000000 bytes costs 10000000 units plus `code_units`. The charge precedes
    // inspection and compilation, so a process without budget cannot trigger that work.
    if (!meter.charge_cpu(sat_add(sat_mul(bytes.size(), 10), code_units)))
        return refuse(path, 137, "wasm compilation budget exhausted");
    // 4. The thread ABI.
    auto abi = inspect_executable_abi(bytes);
    if (!abi) return refuse(path, 126, abi.error());
    const bool threaded = abi->kind != ThreadAbiKind::NoThreads;
    // Narrower than `threaded`: a ThreadedDynamic executable with an empty `needed` list gets no
    // open "env" or GOT imports.
    const bool needs_libraries = abi->kind == ThreadAbiKind::ThreadedDynamic && !abi->dylink->needed.empty();
    // The imports, read from the bytes, are checked before anything is compiled: a module that
    // admission refuses for its imports costs no compilation.
    {
        auto imports = module_bytes_imports(bytes);
        if (!imports) return refuse(path, 126, imports.error());
        if (auto r = check_import_list(*imports, threaded, abi->kind == ThreadAbiKind::ThreadedDynamic, needs_libraries);
            !r)
            return refuse(path, 126, r.error());
        // Finds, before compilation, an import name that the main store does not define. Threaded
        // programs skip this because their stores use other tables.
        if (!threaded)
            for (const tw_import_info& info : *imports) {
                const std::string_view m(reinterpret_cast<const char*>(info.module), info.module_len);
                const std::string_view n(reinterpret_cast<const char*>(info.name), info.name_len);
                if (!main_store_function_defined(m, n))
                    return refuse(path, 126,
                                  fmt::format("invalid wasm imports: unknown import: `{}::{}` has not been defined", m, n));
            }
    }
    // 5-6. The temporary compile charge in memory, then the compilation.
    const std::uint64_t compile_charge = sat_add(sat_mul(bytes.size(), 66), 4096);
    if (!meter.charge_memory(compile_charge)) return refuse(path, 137, "wasm compilation memory budget exhausted");
    auto source = rewrite_executable_start_export(bytes, abi->kind != ThreadAbiKind::NoThreads ? &*abi : nullptr);
    // Without a rewritten version the file's own bytes are compiled. A failed rewrite takes the
    // same way as a failed compilation, so both pass the release below.
    auto module = source ? compile_module_cached(*source ? BytesView(**source) : BytesView(bytes))
                         : Result<ModuleHandle, std::string>(std::unexpected(source.error()));
    // Released before the result is looked at, so that the refusal on the next line leaves no
    // charge behind.
    meter.release_memory(compile_charge);
    if (!module) return refuse(path, 126, fmt::format("invalid wasm module: {}", module.error()));
    // 7-8.
    if (auto r = check_module_imports(module->get(), threaded, abi->kind == ThreadAbiKind::ThreadedDynamic,
                                      needs_libraries);
        !r)
        return refuse(path, 126, r.error());
    // Registered under the file's original bytes, not the rewritten ones, because
    // inspect_executable_abi looks the facts up by the original.
    ModuleCache::instance().register_executable(bytes, *abi);
    // 10-12. The dynamic-loading ABI from the imports.
    std::optional<WasmAbiVersion> version;
    bool ffi = false;
    std::uint64_t largest_memory_import = 0;
    const std::size_t imports = tw_module_import_count(module->get());
    for (std::size_t i = 0; i < imports; ++i) {
        tw_import_info info{};
        if (!tw_module_import_get(module->get(), i, &info)) break;
        const std::string_view m(reinterpret_cast<const char*>(info.module), info.module_len);
        ffi = ffi || m == "tarnwick_ffi_v1";
        if (info.kind == TW_EXTERN_MEMORY)
            largest_memory_import = std::max(largest_memory_import, sat_mul(info.min_pages, 65536));
        // All versioned loader imports must agree: one from "tarnwick_dylink_v1" and one from
        // "tarnwick_dylink_v2" refuse the module, while repeats of the same version are fine.
        if (auto v = dylink_import_module_abi(m)) {
            if (version && *version != *v) return refuse(path, 126, "mixed dynamic loading ABIs are unsupported");
            version = v;
        }
    }
    if (ffi && abi->kind == ThreadAbiKind::LegacySharedMemory)
        return refuse(path, 126, "FFI requires dynamic loading ABI v2 or threaded v3");
    // FFI without threads implies V2 even when no loader import names a version, so such a module
    // must also carry the V2 marker below.
    if (ffi && !threaded) {
        if (version == WasmAbiVersion::V1) return refuse(path, 126, "FFI requires dynamic loading ABI v2 or threaded v3");
        version = WasmAbiVersion::V2;
    }
    if (version)
        if (auto r = check_abi_marker(bytes, *version == WasmAbiVersion::V2); !r) return refuse(path, 126, r.error());
    const bool v1 = version == WasmAbiVersion::V1, v2 = version == WasmAbiVersion::V2;
    // 9, 13-14. The host-function table of the main store.
    // Every main store gets the same definitions: the table is built once and shared.
    static const HostImportTable main_table = [] {
        HostImportTable t = register_host_functions();
        register_main_store_functions(t.get());
        return t;
    }();
    // The program takes `table` by move, so a separate handle is used and `main_table` stays
    // filled for the next admission.
    HostImportTable table = main_table;
    // 15. Every import resolvable (thread stores build their own table).
    if (!threaded) {
        tw_error* error = nullptr;
        if (!tw_linker_check(table.get(), module->get(), &error))
            return refuse(path, 126, fmt::format("invalid wasm imports: {}", take_error(error)));
    }
    // 16-18. Memory admission.
    const bool large = largest_memory_import >= kLargeImport;
    const std::uint64_t shared_bytes = sat_mul(abi->memory_maximum_pages, 65536);
    // The first case that applies wins: a threaded program gets its whole declared maximum, V2 256
    // MiB, a large import 64 MiB and any other module 16 MiB.
    const std::uint64_t cap = threaded ? shared_bytes : v2 ? 268'435'456 : large ? 67'108'864 : 16'777'216;
    const std::uint64_t surcharge = large && !v2 ? kLargeImportSurcharge : 0;
    const std::uint64_t loader_reserve = v1 ? kV1LoaderReserve : 0;
    const std::uint64_t plain_reserve = threaded ? 0 : kPlainReserve;
    std::uint64_t available = sat_sub(meter.limits().memory, meter.memory_current());
    available = sat_sub(available, kProcessOverhead);
    available = sat_sub(available, surcharge);
    available = sat_sub(available, loader_reserve);
    available = sat_sub(available, plain_reserve);
    if (!v2) available = sat_sub(available, kSafetyMargin);
    // The cap is lowered to what is left after the reserves. With 8388608 bytes free, a plain
    // module gets 8388608 - 270336 - 2097152 - 1048576 = 4972544.
    const std::uint64_t ceiling = std::min(cap, available);
    // A V2 module's own memory is left out here, and its limiter is marked `accounted` below. In
    // the plain example the final total is 4972544 + 270336 + 2097152 = 7340032, which leaves
    // exactly the safety margin uncharged.
    const std::uint64_t base_charge =
        sat_add(sat_add(threaded ? shared_bytes : v2 ? 0 : ceiling, kProcessOverhead), surcharge);
    const ProcessState& process = machine.states.active();
    const auto environment = process.environment_snapshot();
    std::uint64_t thread_allowance = 0;
    if (threaded) {
        if (!meter.charge_cpu(shared_bytes))
            return refuse(path, 137, "thread shared memory initialization budget exhausted");
        // Shared memory is not trimmed to the ceiling as plain memory is: the declared maximum
        // fits whole or the program is refused.
        if (shared_bytes > ceiling) return refuse(path, 137, "thread shared memory budget exhausted");
        // Each string counts as its length plus 96. A cwd of 5 bytes, one argument of 4 and a
        // variable with one-byte name and value give 101 + 100 + 98 = 299, and 299 * 18 = 5382 for
        // `metadata`. This must run before `argv` is moved away below.
        std::uint64_t estimate = sat_add(process.cwd.size(), 96);
        for (const std::string& arg : argv) estimate = sat_add(estimate, sat_add(arg.size(), 96));
        for (const auto& [name, value] : environment)
            estimate = sat_add(estimate, sat_add(sat_add(name.size(), value.size()), 96));
        const std::uint64_t metadata = sat_mul(estimate, 18);
        if (!meter.charge_cpu(metadata)) return refuse(path, 137, "thread metadata budget exhausted");
        // The same `metadata` figure, already paid as CPU units, counts again here as bytes of
        // memory.
        thread_allowance = sat_add(sat_add(metadata, tw_module_code_size(module->get())),
                                   abi->kind == ThreadAbiKind::ThreadedDynamic ? kDynamicThreadAllowance
                                                                               : kLegacyThreadAllowance);
        thread_allowance = sat_add(sat_add(thread_allowance, sat_mul(bytes.size(), 2)), 4096);
    }
    const std::uint64_t total = sat_add(sat_add(sat_add(base_charge, loader_reserve), thread_allowance), plain_reserve);
    // From here on the memory is charged, so a later refusal has to give `total` back.
    if (!meter.charge_memory(total)) return refuse(path, 137, "wasm memory budget exhausted");
    // 19. The process records and the store data of the main store.
    WasmAdmission admission;
    // One counter shared by the admission, the store data and, for threaded programs, the launch
    // record.
    admission.charge = std::make_shared<std::atomic<std::uint64_t>>(0);
    admission.admitted_bytes = total;
    auto data = std::make_unique<GuestStoreData>();
    data->limiter.memory_limit = ceiling;
    data->limiter.retained_cap = ceiling;
    data->limiter.table_limit = large ? 16'384 : 10'000;
    data->limiter.accounted = v2;
    data->limiter.charge_tables = v2;
    // Unavailable stands for a module whose imports set no version, which includes threaded ones
    // using "tarnwick_dylink_v3".
    data->dylink_abi = static_cast<std::uint8_t>(version.value_or(WasmAbiVersion::Unavailable));
    data->start_directory = process.cwd;
    data->guest_args = std::move(argv);
    for (const auto& [name, value] : environment) data->guest_environment.push_back(name + "=" + value);
    data->poll_cell = std::make_shared<GuestPollContext>();
    data->signal_state = std::make_shared<WasmSignalState>();
    data->charge_counter = admission.charge;
    const MachineLimits limits = meter.limits();
    // Computed after the CPU charges above, so the price of admission shortens the program's own
    // run.
    data->fuel_budget = sat_mul(sat_sub(limits.cpu, meter.cpu_used()), kFuelPerWorkUnit);
    for (const auto& [fd, number] : process.descriptors.fds())
        if (fd > 4) data->guest_fds.insert(fd);
    if (!threaded) {
        admission.program =
            std::make_unique<MainGuestProcess>(std::string(path), std::move(*module), std::move(table), std::move(data));
        return admission;
    }
    tw_error* error = nullptr;
    tw_shared_memory* shared =
        tw_shared_memory_new(main_engine(), abi->memory_minimum_pages, abi->memory_maximum_pages, &error);
    if (shared == nullptr) {
        // The only refusal after the final charge, and therefore the only one that returns
        // `total`.
        meter.release_memory(total);
        return refuse(path, 126, take_error(error));
    }
    WasmThreads::Launch launch;
    launch.path = std::string(path);
    launch.module = std::move(*module);
    // The handle takes ownership of the raw pointer and frees it through SharedMemoryFree.
    launch.shared_memory = SharedMemoryHandle(shared, SharedMemoryFree{});
    launch.thread_abi = abi->kind;
    launch.dylink = abi->dylink;
    // These fields are read from `data`, since `argv` was moved into it, and must be filled before
    // `data` itself is moved into WasmThreads below.
    launch.cwd = data->start_directory;
    launch.argv = data->guest_args;
    launch.env = data->guest_environment;
    launch.poll_cell = data->poll_cell;
    launch.charge_counter = admission.charge;
    launch.fuel_budget = data->fuel_budget;
    admission.program = std::make_unique<WasmThreads>(std::move(launch), std::move(data));
    return admission;
}

}  // namespace tw::wasm
