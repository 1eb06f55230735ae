// process_exec, the guest's execve: the request is checked and its memory reserved here, then the
// guest ends with the request in its store data, and the process step starts the new program in
// the same process with the descriptors the guest had open.
#include <string>

#include "base/sat.h"
#include "commands/wasm/abi.h"
#include "commands/wasm/module_cache.h"
#include "commands/wasm/posix.h"
#include "kernel/machine.h"
#include "kernel/syscalls.h"
#include "shell/launch.h"

namespace tw::wasm {

using namespace errno_value;

namespace {

constexpr std::uint64_t kMaxExecPath = 4096;
constexpr std::uint64_t kMaxWasmTarget = 134'217'728;  // 128 MiB
constexpr std::uint64_t kReserveFloor = 65'536;

// The counter follows what the meter has been charged for this guest, so the two are changed
// together throughout posix_process_exec.
void count_add(WasmChargeCounter& counter, std::uint64_t bytes) { counter->fetch_add(bytes); }

void count_sub(WasmChargeCounter& counter, std::uint64_t bytes) {
    // The subtraction stops at zero instead of wrapping: taking 300 from 100 leaves 0. A failed
    // exchange reloads counted, so the limit is worked out again from the current value.
    std::uint64_t counted = counter->load();
    while (!counter->compare_exchange_weak(counted, counted - std::min(counted, bytes))) {
    }
}

std::int32_t vfs_errno(VfsError e) { return syscall_error_errno(SyscallError::file(std::move(e))); }

// A failure that ends the guest with the budget trap rather than an errno.
constexpr std::int32_t kBudget = -1;

}  // namespace

// Charges for the request, builds and checks it in body, then raises the charge to the full
// reservation. A failure before the final trap gives the request's memory back; success leaves the
// reservation charged.
std::int32_t posix_process_exec(HostCall& call) {
    const std::uint32_t path_pointer = call.u32(0), argv_pointer = call.u32(1), argc = call.u32(2),
                        envp_pointer = call.u32(3), envc = call.u32(4), mode = call.u32(5);
    if (mode > 1) return call.ret(kInval);
    auto mem = call.memory();
    if (!mem) return call.ret(kFault);
    GuestStoreData& data = call.data();
    const RequestCharge charge = request_charge(argc, envc);
    {
        auto borrow = call.borrow();
        Machine& m = borrow.machine();
        if (!m.meter.charge_cpu(charge.work) || !m.meter.charge_memory(charge.memory)) return call.budget_trap();
    }
    count_add(data.charge_counter, charge.memory);

    // A lambda, so that its many early returns all meet in the one cleanup below. It returns an
    // errno, or kBudget when the guest has to end.
    const auto body = [&]() -> Result<ExecSpec, std::int32_t> {
        // One budget shrinks through all three reads, so long arguments leave less room for the
        // environment.
        std::uint64_t budget = kSpawnByteBudget;
        auto path = read_guest_string_budgeted(*mem, path_pointer, budget);
        if (!path) return std::unexpected(path.error());
        auto argv = read_guest_pointer_array(*mem, argv_pointer, argc, kMaxArguments, budget);
        if (!argv) return std::unexpected(argv.error());
        auto entries = read_guest_pointer_array(*mem, envp_pointer, envc, kMaxEnvironment, budget);
        if (!entries) return std::unexpected(entries.error());
        auto environment = split_environment(*entries);
        if (!environment) return std::unexpected(environment.error());
        if (path->empty() || path->size() > kMaxExecPath || argc == 0) return std::unexpected(kInval);
        // In mode 0 a name without a slash is tied to the current directory: "tool" becomes
        // "./tool". In mode 1 it stays bare for the path search.
        const std::string name = mode == 0 && path->find('/') == std::string::npos ? "./" + *path : *path;
        // The search uses PATH from the environment passed for the new program, not from the
        // caller's.
        const auto found_path = environment->find("PATH");
        const std::string search =
            found_path != environment->end() ? found_path->second : std::string(kDefaultSearchPath);

        auto borrow = call.borrow();
        Machine& m = borrow.machine();
        const std::string cwd = m.states.active().cwd;
        // Starts at 1 because n colons separate n + 1 entries: "/bin:/usr/bin" has two.
        std::uint64_t entries_count = 1;
        for (char c : search) entries_count += c == ':' ? 1 : 0;
        // Each entry may be joined with the name and the current directory. With that two-entry
        // PATH, a name of 4 bytes and a directory of 5, the charge is 2 * (4 + 5 + 16) + 13 = 63.
        const std::uint64_t search_work =
            sat_add(sat_mul(entries_count, sat_add(sat_add(name.size(), cwd.size()), 16)), search.size());
        if (!m.meter.charge_cpu(search_work)) return std::unexpected(kBudget);
        SearchResult found = search_path(m.vfs, cwd, search, name);
        if (found.kind == SearchResult::Kind::Denied) return std::unexpected(kPerm);
        if (found.kind == SearchResult::Kind::NotFound) return std::unexpected(kNoent);
        ExecSpec spec;
        spec.executable = std::move(found.path);
        spec.argv = std::move(*argv);
        if (auto r = m.resolve_shebang(spec.executable, spec.argv); !r) {
            // Exhausted resources end the guest only if the meter has really stopped; otherwise
            // the guest gets an errno.
            if (r.error().kind == SyscallError::Kind::ResourceExhausted && m.meter.stop_reason())
                return std::unexpected(kBudget);
            return std::unexpected(syscall_error_errno(r.error()));
        }
        spec.environment = std::move(*environment);

        // A module is checked now because the guest can still receive an errno; after the trap
        // there is no caller to return one to.
        if (file_has_wasm_magic(m.vfs, spec.executable)) {
            auto size = m.vfs.file_size_at("/", spec.executable);
            if (!size) return std::unexpected(vfs_errno(std::move(size.error())));
            if (*size > kMaxWasmTarget) return std::unexpected(kNoexec);
            // Scaled to the file: 1000 bytes need 70'096 bytes of memory and 10'000 units of work.
            const std::uint64_t compile_memory = sat_add(sat_mul(*size, 66), 4096);
            if (!m.meter.charge_cpu(sat_mul(*size, 10)) || !m.meter.charge_memory(compile_memory))
                return std::unexpected(kBudget);
            // All outcomes of the check come back through one value, so the compile memory is
            // released in a single place.
            const auto check = [&]() -> std::int32_t {
                auto bytes = m.vfs.read_file("/", spec.executable, kMaxWasmTarget);
                if (!bytes) return vfs_errno(std::move(bytes.error()));
                auto abi = inspect_executable_abi(*bytes);
                // Programs with guest threads are not admitted by this build: they cannot run.
                if (!abi || abi->kind != ThreadAbiKind::NoThreads) return kNoexec;
                auto module = compile_module_cached(*bytes);
                if (!module || !check_module_imports(module->get(), false, false, false)) return kNoexec;
                // The ABI is registered only for a source that has passed every check above.
                ModuleCache::instance().register_executable(*bytes, *abi);
                return kSuccess;
            };
            const std::int32_t checked = check();
            m.meter.release_memory(compile_memory);
            if (checked != kSuccess) return std::unexpected(checked);
        }

        std::uint64_t size = spec.executable.size();
        for (const std::string& arg : spec.argv) size = sat_add(size, sat_add(arg.size(), 32));
        for (const auto& [key, value] : spec.environment)
            size = sat_add(size, sat_add(sat_add(key.size(), value.size()), 128));
        // The maximum keeps the reservation at or above what is already charged, so the
        // subtraction that gives more can't wrap. An 8-byte path and one 4-byte argument make 44,
        // and 3 * 44 + 65'536 = 65'668.
        spec.reserved_bytes = std::max(sat_add(sat_mul(3, size), kReserveFloor), charge.memory);
        return spec;
    };

    auto spec = body();
    auto borrow = call.borrow();
    Machine& m = borrow.machine();
    if (!spec) {
        count_sub(data.charge_counter, charge.memory);
        m.meter.release_memory(charge.memory);
        // A stopped meter takes precedence over whatever errno body found.
        if (spec.error() == kBudget || m.meter.stop_reason()) return call.budget_trap();
        return call.ret(spec.error());
    }
    const std::uint64_t more = spec->reserved_bytes - charge.memory;
    if (!m.meter.charge_memory(more)) {
        count_sub(data.charge_counter, charge.memory);
        m.meter.release_memory(charge.memory);
        return call.budget_trap();
    }
    count_add(data.charge_counter, more);
    // Stored only once the whole reservation is charged, so a request in the store data is always
    // paid for.
    data.exec_request = std::move(*spec);
    return call.trap(kGuestExecText);
}

}  // namespace tw::wasm
