// Threaded dynamic loading: library admission, the process-wide registry of published libraries
// with its loader and initializer ownership, dependency search and the dependency walk.
#include "commands/wasm/threaded_dynamic.h"

#include <algorithm>
#include <deque>

#include "base/panic.h"
#include "base/sat.h"
#include "base/utf8.h"
#include "commands/wasm/dylink.h"
#include "commands/wasm/module_cache.h"
#include "commands/wasm/threads.h"
#include "kernel/machine.h"
#include "kernel/vfs_path.h"

namespace tw::wasm {
namespace {

// Turns a message into the error side of a Result; the text is copied, so the view passed in need
// not outlive the call.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The working memory of an admission, given back however it ends.
class WorkingCharge {
public:
    // Takes over a charge that has already succeeded, so build it only after charge_memory
    // returned true. Otherwise the destructor would release memory that was never charged.
    WorkingCharge(Machine& machine, std::uint64_t bytes) : machine_(machine), bytes_(bytes) {}
    ~WorkingCharge() { machine_.meter.release_memory(bytes_); }
    // A copy would release the same bytes a second time.
    WorkingCharge(const WorkingCharge&) = delete;
    WorkingCharge& operator=(const WorkingCharge&) = delete;

private:
    Machine& machine_;
    std::uint64_t bytes_;
};

// Matches two prefixes and three exact names belonging to the C++ exception and longjmp support.
// admit_threaded_library refuses a library that exports one of them, because the main executable
// supplies these for the whole process.
bool is_runtime_symbol(std::string_view name) {
    return name.starts_with("__cxa_") || name.starts_with("_Unwind_") || name == "__cpp_exception" ||
           name == "__c_longjmp" || name == "__wasm_lpad_context";
}

// The four callbacks below are run by tw_threaded_library_scan, with the AdmittedLibrary being
// filled as `user`. Names arrive as pointer and length, so each is copied by length. Function
// exports go into a vector, which keeps their order and lets one function index appear under
// several names.
void on_function_export(void* user, const std::uint8_t* name, std::size_t len, std::uint32_t index) {
    static_cast<AdmittedLibrary*>(user)->function_exports.emplace_back(
        std::string(reinterpret_cast<const char*>(name), len), index);
}
void on_reexport(void* user, const std::uint8_t* name, std::size_t len) {
    static_cast<AdmittedLibrary*>(user)->reexports.emplace(reinterpret_cast<const char*>(name), len);
}
// The map keeps the first offset for a name; emplace ignores a later duplicate.
void on_data_export(void* user, const std::uint8_t* name, std::size_t len, std::uint32_t offset) {
    static_cast<AdmittedLibrary*>(user)->data_exports.emplace(std::string(reinterpret_cast<const char*>(name), len),
                                                              offset);
}
// The order of calls matters: place_threaded_library uses a function's position in this vector as
// its offset from the table base.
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
    // The lookup comes before any charge, so a missing path, a directory or an oversized file
    // costs an admission but no memory or CPU budget.
    if (!node) return fail(error_text(node.error()));
    if (!(*node)->is_file()) return fail("threaded library must be a regular VFS file");
    const std::uint64_t size = std::get<VfsFile>((*node)->payload).data.size();
    if (size > kMaxThreadedLibraryBytes) return fail("threaded library exceeds source limit");
    // 3. Working memory for the admission, the work of reading it, and the bytes.
    const std::uint64_t working = sat_add(sat_mul(size, 65), 4096);
    // The working memory covers 65 bytes per source byte plus 4096, so a 1 MiB file needs
    // 68,161,536 bytes. It is charged before the file is copied, and give_back returns it on every
    // later exit, success included.
    if (!machine.meter.charge_memory(working)) return fail(kBudgetExhausted);
    WorkingCharge give_back(machine, working);
    if (!machine.meter.charge_cpu(sat_mul(size, 10))) return fail(kBudgetExhausted);
    // The limit is passed again so that the copy itself is bounded, not just the size seen in the
    // lookup.
    auto file = machine.vfs.read_file("/", path, kMaxThreadedLibraryBytes);
    if (!file) return fail(error_text(file.error()));
    const Bytes bytes = std::move(*file);
    // 4-6. The sections, with the raw wait/notify scan first.
    AdmittedLibrary library;
    library.path = path;
    tw_library_scan scan{};
    const tw_library_visitor visitor{on_function_export, on_reexport, on_data_export, on_element};
    tw_error* error = nullptr;
    // The scan fills `scan` with offsets and counts and calls the visitor for each item it
    // reports. If it fails, the partly filled library is dropped with this frame and the scanner's
    // message becomes the result.
    if (!tw_threaded_library_scan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &scan, &visitor,
                                  &library, &error))
        return std::unexpected(take_error(error));
    // 7. dylink.0, the layout limits and the TLS dimensions.
    auto metadata = read_threaded_library_dylink(BytesView(bytes).substr(scan.dylink_offset, scan.dylink_len));
    if (!metadata) return std::unexpected(metadata.error());
    // The alignments are powers of two given as exponents, so 16 means 65,536 bytes or slots. The
    // table area must have at least as many slots as there are element entries, since placement
    // addresses those entries by their position inside the area.
    if (metadata->memory_size > 268'435'456 || metadata->table_size > 65'536 ||
        metadata->table_size < scan.element_count || metadata->memory_align > 16 || metadata->table_align > 16)
        return fail("dylink allocation exceeds cohort limits");
    library.memory_size = metadata->memory_size;
    library.memory_align = metadata->memory_align;
    library.table_size = metadata->table_size;
    library.table_align = metadata->table_align;
    // The scan reports an absent TLS size or alignment as a negative number, which becomes 0 here.
    library.tls_size = scan.tls_size < 0 ? 0 : static_cast<std::uint32_t>(scan.tls_size);
    library.tls_align = scan.tls_align < 0 ? 0 : static_cast<std::uint32_t>(scan.tls_align);
    // Unlike memory_align, this is a count of bytes and not an exponent. For a library with TLS it
    // must be a nonzero power of two up to 65,536: 8 & 7 is 0 and passes, 12 & 11 is 8 and fails.
    const std::uint32_t align = library.tls_align;
    if (library.tls_size > 268'435'456 ||
        (library.tls_size != 0 && (align == 0 || align > 65'536 || (align & (align - 1)) != 0)))
        return fail("invalid TLS dimensions");
    library.needed = std::move(metadata->needed);
    library.runtime_paths = std::move(metadata->runtime_paths);
    // An export is recorded as a TLS symbol when bit 0x100 of its flags is set, whatever the other
    // bits are.
    for (const DylinkSymbol& s : metadata->exports)
        if (s.flags & 0x100) library.tls_symbols.insert(s.name);
    // The low two bits are compared as one value, so 1 is taken as weak while 3 is not. The module
    // name is part of the key, because the same symbol name can be imported from two modules.
    for (const DylinkSymbol& s : metadata->imports)
        if ((s.flags & 3) == 1) library.weak_imports.emplace(s.module, s.name);
    if (scan.table_base_import >= 0) library.table_base_import = static_cast<std::uint32_t>(scan.table_base_import);
    // 9-10. The compiled module, without the main executable's runtime symbols.
    auto module = compile_module_cached(bytes);
    if (!module) return std::unexpected(module.error());
    library.module = std::move(*module);
    // The check runs on the exports of the compiled module, so it covers exports of every kind and
    // not just those the scan reported.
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
    // The process counter is shared, so the sum is redone until no other thread has changed it in
    // between. A failed exchange loads the current value into `counted`. On overflow the machine's
    // charge is returned, so that the meter and the counter stay in step. No error return follows
    // the loop, so a completed charge is never stranded by a later failure.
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
    // Only computed here, not charged. With 10 imports, 20 exports and a 100,000-byte file it is
    // 7,680 + 400,000 + 4,096 = 411,776.
    library.instance_charge =
        sat_add(sat_add(sat_mul(256, sat_add(scan.imports, scan.exports)), sat_mul(size, 4)), 4096);
    return library;
}

// ---- the registry ----

namespace {

// Used when the registry has failed without a recorded message, as happens when a dirty
// InitializationGuard is dropped.
constexpr std::string_view kPriorFailure = "prior threaded dynamic initialization failed";
constexpr std::string_view kInvalidPublication = "invalid threaded dynamic publication";

// The first `n` characters of UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t n) {
    // Each round takes one byte and then the continuation bytes (10xxxxxx) behind it, so the cut
    // never falls inside a valid character. For "aéb" and n = 2 the result is 3 bytes long. Text
    // with fewer than n characters comes back whole.
    std::size_t end = 0;
    for (std::size_t count = 0; end < text.size() && count < n; ++count) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return text.substr(0, end);
}

std::string failure_text(const ThreadedRegistry& registry) {
    return registry.failure_message ? *registry.failure_message : std::string(kPriorFailure);
}

// Moves every waiting thread to `woken`; merge leaves behind ids that are already there, and clear
// drops those. A woken thread owns nothing yet: it has to ask again and may find the loader or
// initializer taken. Callers change the registry state first, so that a retry sees the new state.
void wake_waiters(ThreadedRegistry& registry) {
    registry.woken.merge(registry.waiting);
    registry.waiting.clear();
}

}  // namespace

bool threaded_dlopen_flags_valid(std::uint32_t flags) {
    // The mask holds all accepted bits: 0x1000, 0x100, 0x8 and the two mode bits. An unknown bit
    // is refused rather than ignored.
    if ((flags & ~0x110Bu) != 0) return false;
    const std::uint32_t mode = flags & 3u;
    if (mode != 1 && mode != 2) return false;
    // Local and global may each be absent but not both present: 0x102 and 0x2 pass, 0x10A does
    // not.
    return (flags & 0x108u) != 0x108u;
}

// A moved-from lease has a null registry and does nothing, so ownership is released once even
// though the lease travels through a Result and an optional.
LoaderLease::~LoaderLease() {
    if (!registry_) return;
    // Only a lease sets the owner, and only its own release clears it.
    if (registry_->loader_owner == thread_) registry_->loader_owner.reset();
    wake_waiters(*registry_);
}

// Does nothing for a moved-from guard or after publication. In the second case the initializer was
// already cleared and may belong to another thread by now. A clean guard just frees the
// initializer; a dirty one also fails the registry, since initialization that has begun cannot be
// taken back. The flag is set before the waiters are woken so that their retry sees the failure.
InitializationGuard::~InitializationGuard() {
    if (!registry_ || published_) return;
    if (registry_->initializer == thread_) registry_->initializer.reset();
    if (dirty_) registry_->failed = true;
    wake_waiters(*registry_);
}

Result<std::optional<LoaderLease>, std::string> acquire_threaded_loader(const std::shared_ptr<ThreadedRegistry>& registry,
                                                                        std::uint32_t thread) {
    ThreadedRegistry& r = *registry;
    if (r.failed) return std::unexpected(failure_text(r));
    // Tested before the general busy case: a thread put in `waiting` for its own lease could not
    // be woken by releasing it.
    if (r.loader_owner == thread) return fail("nested threaded loading is unsupported");
    if (r.loader_owner) {
        r.waiting.insert(thread);
        // An empty optional is not an error; it tells the caller to suspend and call again once
        // its id appears in `woken`.
        return std::optional<LoaderLease>();
    }
    r.loader_owner = thread;
    return std::optional<LoaderLease>(std::in_place, registry, thread);
}

// Never waits. A held initializer is an error here even if `thread` itself holds it, so a caller
// that is willing to wait asks await_initializer first.
Result<InitializationGuard, std::string> begin_initialization(const std::shared_ptr<ThreadedRegistry>& registry,
                                                              std::uint32_t thread, std::uint64_t modules) {
    ThreadedRegistry& r = *registry;
    if (r.failed) return std::unexpected(failure_text(r));
    if (r.initializer) return fail("nested threaded dynamic initialization is unsupported");
    // The guard remembers this count as the upper bound for the later publication. Zero is refused
    // because it marks a guard made by begin_publication_gate. Room left in the registry is
    // checked at publication, not here.
    if (modules < 1 || modules > kMaxThreadedLibraries) return fail("threaded dynamic module limit exceeded");
    r.initializer = thread;
    return InitializationGuard(registry, thread, static_cast<std::uint32_t>(modules));
}

Result<bool, std::string> await_initializer(ThreadedRegistry& registry, std::uint32_t thread) {
    if (registry.failed) return std::unexpected(failure_text(registry));
    // The thread that holds the initializer is let through, so it does not wait for itself during
    // its own initialization.
    if (!registry.initializer || *registry.initializer == thread) return true;
    registry.waiting.insert(thread);
    return false;
}

Result<InitializationGuard, std::string> begin_publication_gate(const std::shared_ptr<ThreadedRegistry>& registry,
                                                                std::uint32_t thread) {
    ThreadedRegistry& r = *registry;
    if (r.failed || r.initializer) return fail("threaded replay initialization gate unavailable");
    r.initializer = thread;
    // A module count of 0 sets a gate apart from a loading guard: publish_threaded_libraries
    // rejects any batch under it, and end_publication_gate insists on it.
    return InitializationGuard(registry, thread, 0);
}

void end_publication_gate(InitializationGuard& guard) {
    ThreadedRegistry& r = guard.registry();
    expect(r.initializer == guard.thread() && guard.modules() == 0, "threaded dynamic registry");
    // The initializer is cleared before the wake, so that retrying threads find it free. Marking
    // the guard published then turns its destructor into a no-op, even if it was dirty.
    r.initializer.reset();
    wake_waiters(r);
    guard.mark_published();
}

// Every check comes before the first change, so a refused batch leaves the registry as it was and
// the guard unpublished. The guard's destructor then frees the initializer and, if the guard is
// dirty, fails the registry.
Result<std::vector<std::uint32_t>, std::string> publish_threaded_libraries(
    InitializationGuard& guard, std::vector<std::shared_ptr<ThreadedLibrary>> libraries) {
    ThreadedRegistry& r = guard.registry();
    expect(r.initializer == guard.thread(), "threaded dynamic registry");
    const std::size_t n = libraries.size();
    // The subtraction cannot wrap, because this same test keeps the registry at 256 libraries or
    // fewer. With 250 published, a batch of 7 is refused.
    if (n < 1 || n > guard.modules() || n > kMaxThreadedLibraries - r.libraries.size())
        return fail(kInvalidPublication);
    // Catches a path that appears twice inside the batch, which handles_by_path cannot show yet.
    // The views point into the libraries' own strings, which stay alive through the checks.
    std::set<std::string_view> paths;
    for (const auto& library : libraries)
        if (r.handles_by_path.contains(library->path) || !paths.insert(library->path).second)
            return fail(kInvalidPublication);
    if (r.generation == UINT64_MAX) return fail("threaded dynamic generation overflow");
    std::vector<std::uint32_t> handles;
    handles.reserve(n);
    for (auto& library : libraries) {
        // Handles start at 1 and are positions plus one, so 0 is never valid. With 3 libraries
        // published, a batch of 2 gets 4 and 5. Libraries must therefore stay at their positions
        // in the vector.
        const auto handle = static_cast<std::uint32_t>(r.libraries.size() + 1);
        // The path is copied before the pointer is moved on the next line; afterwards `library` is
        // null.
        r.handles_by_path.emplace(library->path, handle);
        r.libraries.push_back(std::move(library));
        handles.push_back(handle);
    }
    // The generation rises by one per batch, not per library, so a batch counts as a single
    // change.
    ++r.generation;
    r.initializer.reset();
    wake_waiters(r);
    guard.mark_published();
    return handles;
}

void mark_threaded_failed(ThreadedRegistry& registry, std::string_view message) {
    registry.failed = true;
    // Later failures keep the first message, as that is the one explaining why the registry
    // failed. Waiters are woken because their retry now returns this text instead of suspending
    // again.
    if (!registry.failure_message) registry.failure_message = std::string(first_characters(message, 1024));
    wake_waiters(registry);
}

Result<std::uint32_t, std::string> reserve_threaded_table(ThreadedRegistry& registry, std::uint32_t size,
                                                          std::uint32_t align_log2) {
    if (align_log2 > 31) return fail("invalid table alignment");
    // The arithmetic is 64-bit so that rounding up cannot wrap before the range checks. With
    // table_next 5, align_log2 3 and size 3, alignment is 8, base 8 and end 11.
    const std::uint64_t alignment = std::uint64_t{1} << align_log2;
    const std::uint64_t base = (registry.table_next + alignment - 1) & ~(alignment - 1);
    const std::uint64_t end = base + size;
    if (base > UINT32_MAX || end > UINT32_MAX) return fail("threaded table overflow");
    if (end > kThreadedTableLimit) return fail("threaded dynamic table limit exceeded");
    // Moved only once all checks have passed, so a refused request consumes nothing. Slots skipped
    // for alignment are not handed out later, because table_next never goes back.
    registry.table_next = end;
    return static_cast<std::uint32_t>(base);
}

// Walks breadth-first over the `needed` handles. `seen` makes a library reached by several routes
// count once and also ends the walk if handles form a loop.
Result<void, std::string> mark_threaded_global(ThreadedRegistry& registry, std::uint32_t handle) {
    std::set<std::uint32_t> seen;
    std::deque<std::uint32_t> next{handle};
    while (!next.empty()) {
        const std::uint32_t h = next.front();
        next.pop_front();
        if (!seen.insert(h).second) continue;
        // Checked before indexing, since handles are one-based and 0 would wrap to a huge index.
        if (h == 0 || h > registry.libraries.size()) return fail("invalid threaded dynamic handle");
        ThreadedLibrary& library = *registry.libraries[h - 1];
        library.global = true;
        next.insert(next.end(), library.needed.begin(), library.needed.end());
    }
    return {};
}

std::string threaded_loader_error_text(const std::vector<std::string>& messages) {
    std::string text;
    for (const std::string& message : messages) {
        if (!text.empty()) text += ": ";
        text += message;
        // A character takes at most 4 bytes, so more than 8,188 bytes must already contain the
        // 2047 characters kept below.
        if (text.size() > 4 * 2047) break;  // nothing past this can be kept
    }
    return std::string(first_characters(text, 2047));
}

std::size_t loader_error_fit(std::string_view message, std::uint32_t capacity) {
    // Avoids capacity - 1 wrapping around. For the 3-byte text "aé" and capacity 3, two bytes are
    // free besides the NUL, but that would split the é, so the answer is 1.
    if (capacity == 0) return 0;
    return utf8_floor_boundary(message, std::min<std::size_t>(capacity - 1, message.size()));
}

// ---- accounting and guest strings ----

Result<void, std::string> charge_threaded_accounting(GuestStoreData& data, Machine& machine, std::uint64_t bytes) {
    // The store's new total is computed first, so that an overflow is found before anything is
    // charged. It is stored at the very end, once both the meter and the process counter hold the
    // bytes, so settle_threaded_charge gives back exactly what was taken.
    std::uint64_t total;
    if (__builtin_add_overflow(data.threaded_charge, bytes, &total)) return fail("threaded Store accounting overflow");
    if (!machine.meter.charge_memory(bytes)) return fail(kBudgetExhausted);
    std::uint64_t counted = data.charge_counter->load();
    std::uint64_t next;
    do {
        if (__builtin_add_overflow(counted, bytes, &next)) {
            // The meter was charged before the counter, so it must be undone when the counter
            // would overflow.
            machine.meter.release_memory(bytes);
            return fail("threaded process accounting overflow");
        }
    } while (!data.charge_counter->compare_exchange_weak(counted, next));
    data.threaded_charge = total;
    return {};
}

Result<void, std::string> charge_threaded_loader_base(GuestStoreData& data, Machine& machine) {
    if (data.loader_base_charged) return {};
    if (auto charged = charge_threaded_accounting(data, machine, kThreadedLoaderBaseBytes); !charged) return charged;
    // Set only after the charge succeeded, so a refused charge is tried again on the next loader
    // call.
    data.loader_base_charged = true;
    return {};
}

void settle_threaded_charge(GuestStoreData& data, Machine& machine) {
    // Taking the amount out and leaving 0 makes a second call harmless.
    const std::uint64_t amount = std::exchange(data.threaded_charge, 0);
    if (amount == 0) return;
    machine.meter.release_memory(amount);
    std::uint64_t counted = data.charge_counter->load();
    // The subtraction stops at zero instead of wrapping: a counter of 100 and an amount of 150
    // give 0. A failed exchange refreshes `counted`, and the new value is recomputed from it.
    while (!data.charge_counter->compare_exchange_weak(counted, counted - std::min(counted, amount))) {
    }
}

Result<std::string, std::string> read_loader_string(GuestStoreData& data, Machine& machine, GuestMemory* memory,
                                                    std::uint32_t pointer, std::uint32_t length) {
    // The length is bounded before any charge or copy, so the guest cannot ask for a large one.
    // The charges that follow are kept even if the string is rejected later.
    if (length < 1 || length > 4096) return fail("invalid threaded loader string length");
    if (auto charged = charge_threaded_loader_base(data, machine); !charged) return std::unexpected(charged.error());
    if (!machine.meter.charge_cpu(length)) return fail(kBudgetExhausted);
    if (memory == nullptr) return fail("threaded memory unavailable");
    Bytes text;
    if (!memory->read(pointer, length, text)) return fail(kOutOfBounds);
    // NUL is valid UTF-8, so utf8_valid would let it through; it needs its own test.
    if (text.find('\0') != Bytes::npos) return fail("threaded loader string contains NUL");
    if (!utf8_valid(text)) return fail("invalid UTF-8 in threaded loader string");
    return text;
}

Result<std::uint32_t, std::string> take_threaded_loader_error(GuestStoreData& data, Machine& machine,
                                                              GuestMemory* memory, std::uint32_t pointer,
                                                              std::uint32_t length) {
    if (length < 1 || length > 4096) return fail("invalid threaded loader error buffer");
    // The error is taken out before it is delivered, so it is reported at most once and is gone
    // even if the charge or the write below fails. A bad buffer length is refused above and leaves
    // it pending.
    const std::optional<std::string> pending = std::exchange(data.pending_loader_error, std::nullopt);
    // With nothing pending, the guest's buffer is left untouched, without even a NUL.
    if (!pending) return 0u;
    // Cut where a character ends, so that the guest never receives a split character.
    const std::size_t n = loader_error_fit(*pending, length);
    if (!machine.meter.charge_cpu(n + 1)) return fail(kBudgetExhausted);
    if (memory == nullptr) return fail("threaded memory unavailable");
    // n is at most length - 1, so text and NUL together fit the buffer.
    std::string out = pending->substr(0, n);
    out.push_back('\0');
    if (!memory->write(pointer, out)) return fail(kOutOfBounds);
    return static_cast<std::uint32_t>(n);
}

// ---- dependency search ----

namespace {

constexpr std::string_view kUnsupportedRunPath = "unsupported dylink runtime path";

// A runtime path with its origin variables replaced.
Result<std::string, std::string> expand_runtime_path(std::string_view text, std::string_view origin) {
    std::string dir;
    // Keeps the expanded path to at most 4095 bytes, testing before each piece so that repeated
    // origin variables cannot grow it beyond that.
    auto append = [&](std::string_view piece) -> bool {
        if (dir.size() + piece.size() >= 4096) return false;
        dir += piece;
        return true;
    };
    for (std::size_t i = 0; i < text.size();) {
        std::string_view piece;
        if (text[i] != '$') {
            // Copies the plain text up to the next '$'; without one, find gives npos and min turns
            // it into the end of the text.
            const std::size_t stop = std::min(text.find('$', i), text.size());
            piece = text.substr(i, stop - i);
            i = stop;
        } else if (text.substr(i).starts_with("${ORIGIN}")) {
            piece = origin;
            i += 9;
        } else if (text.substr(i).starts_with("$ORIGIN") && (i + 7 == text.size() || text[i + 7] == '/')) {
            piece = origin;
            i += 7;
        } else {
            return fail(kUnsupportedRunPath);
        }
        if (!append(piece)) return fail("dylink runtime path exceeds VFS limit");
    }
    return dir;
}

}  // namespace

Result<std::string, std::string> resolve_dylink_path(const Vfs& vfs, std::string_view library_path,
                                                     const std::vector<std::string>& runtime_paths,
                                                     std::string_view name) {
    const std::size_t slash = library_path.rfind('/');
    // The directory of the library: "/opt/app/a.so" gives "/opt/app", while "/a.so" gives "/"
    // rather than an empty string.
    const std::string origin =
        slash == std::string_view::npos || slash == 0 ? std::string("/") : std::string(library_path.substr(0, slash));
    std::vector<std::string_view> candidates(runtime_paths.begin(), runtime_paths.end());
    candidates.push_back("/lib");
    candidates.push_back("/usr/local/lib");
    for (std::string_view candidate : candidates) {
        auto dir = expand_runtime_path(candidate, origin);
        // A runtime path that cannot be expanded, or is not absolute, ends the search instead of
        // being skipped. Entries after the first match are never expanded.
        if (!dir) return std::unexpected(dir.error());
        if (!dir->starts_with('/')) return fail(kUnsupportedRunPath);
        // The slash added below brings the longest joined path to 4095 bytes.
        if (dir->size() + name.size() > 4094) return fail("dylink dependency path exceeds VFS limit");
        const std::string path = path_normalize(*dir + "/" + std::string(name));
        auto node = vfs.lookup("/", path, true);
        if (node) {
            // A match that is not a file stops the search, even if a later directory holds a
            // regular file of that name.
            if (!(*node)->is_file()) return fail("threaded dependency must be a regular VFS file");
            return path;
        }
        // Only a missing name or a non-directory in the path moves on to the next candidate; other
        // lookup errors are reported, so that they do not silently select a different library.
        if (node.error().kind != VfsError::Kind::NotFound && node.error().kind != VfsError::Kind::NotADir)
            return std::unexpected(error_text(node.error()));
    }
    // Finding nothing is not an error here. The walk looks this path up again and reports the
    // failure from there.
    return "/lib/" + std::string(name);
}

// ---- the dependency walk ----

namespace {

// The SHA-256 of a published library's file as it is now, with its working memory given back.
Result<std::array<std::uint8_t, 32>, std::string> reread_digest(Machine& machine, const std::string& path) {
    auto node = machine.vfs.lookup("/", path, true);
    if (!node) return std::unexpected(error_text(node.error()));
    if (!(*node)->is_file()) return fail("threaded library must be a file");
    const std::uint64_t size = std::get<VfsFile>((*node)->payload).data.size();
    if (size > kMaxThreadedLibraryBytes) return fail("threaded library exceeds source limit");
    // Hashing needs just one copy of the file, hence one byte per source byte instead of the 65 of
    // a full admission. This reread does not use up an admission either.
    const std::uint64_t working = sat_add(size, 4096);
    if (!machine.meter.charge_memory(working)) return fail(kBudgetExhausted);
    WorkingCharge give_back(machine, working);
    if (!machine.meter.charge_cpu(size)) return fail(kBudgetExhausted);
    auto file = machine.vfs.read_file("/", path, kMaxThreadedLibraryBytes);
    if (!file) return std::unexpected(error_text(file.error()));
    std::array<std::uint8_t, 32> digest{};
    tw_sha256(reinterpret_cast<const std::uint8_t*>(file->data()), file->size(), digest.data());
    return digest;
}

// Reported when a path is already published but its file now hashes differently, so that one path
// never stands for two different contents in a process.
constexpr std::string_view kIdentityChanged = "threaded dynamic source identity changed";

}  // namespace

// Works depth-first. `entries` holds finished paths and `visiting` those still open on the current
// branch, so a path is answered from `entries`, then from the registry, and admitted only if
// neither knows it. An error leaves open paths in `visiting`, so a failed walk cannot be
// continued: the same path would be taken for a cycle.
Result<WalkEntry, std::string> load_threaded_dependencies(DependencyWalk& walk, Machine& machine,
                                                          const WasmChargeCounter& charge_counter, std::string_view cwd,
                                                          std::string_view path, ThreadedRegistry& registry) {
    // Bounds both the batch, at 256 new libraries, and the recursion depth, before another one is
    // added.
    if (walk.libraries.size() > 255 || walk.visiting.size() > 255) return fail("threaded dependency graph exceeds limit");
    auto resolved = machine.vfs.canonical_path(cwd, path, true);
    if (!resolved) return std::unexpected(error_text(resolved.error()));
    // Everything is keyed by the canonical path, so a link and its target, or two spellings of one
    // path, count as one library.
    const std::string canonical = std::move(*resolved);
    if (auto seen = walk.entries.find(canonical); seen != walk.entries.end()) return seen->second;
    if (auto published = registry.handles_by_path.find(canonical); published != registry.handles_by_path.end()) {
        const std::uint32_t handle = published->second;
        auto digest = reread_digest(machine, canonical);
        if (!digest) return std::unexpected(digest.error());
        if (*digest != registry.libraries[handle - 1]->source_identity) return fail(kIdentityChanged);
        const WalkEntry entry{true, handle};
        walk.entries.emplace(canonical, entry);
        return entry;
    }
    // A finished path was already answered from `entries`, so one found here is still waiting for
    // its own dependencies: a needs b and b needs a.
    if (!walk.visiting.insert(canonical).second) return fail("cyclic threaded dependency graph");
    auto admitted = admit_threaded_library(machine, charge_counter, canonical, registry);
    if (!admitted) return std::unexpected(admitted.error());
    // Another thread may have published the library meanwhile.
    if (auto published = registry.handles_by_path.find(canonical); published != registry.handles_by_path.end()) {
        const std::uint32_t handle = published->second;
        // The admission has just hashed the file, so its digest serves for the comparison and no
        // reread is needed.
        if (admitted->digest != registry.libraries[handle - 1]->source_identity) return fail(kIdentityChanged);
        walk.visiting.erase(canonical);
        const WalkEntry entry{true, handle};
        walk.entries.emplace(canonical, entry);
        return entry;
    }
    std::vector<WalkEntry> dependencies;
    // Charged once per needed name for the worst case of trying every directory; the 2 stands for
    // /lib and /usr/local/lib. With one runtime path it is 65,536 * 3 = 196,608.
    const std::uint64_t search_charge = sat_mul(65'536, sat_add(admitted->runtime_paths.size(), 2));
    for (const std::string& name : admitted->needed) {
        if (!machine.meter.charge_cpu(search_charge)) return fail(kBudgetExhausted);
        auto file = resolve_dylink_path(machine.vfs, canonical, admitted->runtime_paths, name);
        if (!file) return std::unexpected(file.error());
        // The resolved path is absolute, so "/" serves as the working directory for the nested
        // call.
        auto entry = load_threaded_dependencies(walk, machine, charge_counter, "/", *file, registry);
        if (!entry) return std::unexpected(entry.error());
        dependencies.push_back(*entry);
    }
    walk.visiting.erase(canonical);
    // The index is taken after all dependencies have been appended, so a library always has a
    // higher index than the new libraries it needs. If a needs b and c, and those need nothing, b
    // gets 0, c gets 1 and a gets 2.
    const WalkEntry entry{false, static_cast<std::uint32_t>(walk.libraries.size())};
    walk.libraries.push_back(WalkLibrary{std::move(*admitted), std::move(dependencies)});
    walk.entries.emplace(canonical, entry);
    return entry;
}

// ---- placement ----

Result<std::uint32_t, std::string> align_loader_offset(std::uint32_t value, std::uint32_t alignment) {
    if (alignment == 0) return fail("invalid loader alignment");
    const std::uint64_t sum = std::uint64_t{value} + alignment - 1;
    if (sum > UINT32_MAX) return fail("threaded allocation overflow");
    // The mask clears the low bits and works only for powers of two. For value 13 and alignment 8
    // the sum is 20 and the result 16.
    return static_cast<std::uint32_t>(sum) & (0u - alignment);
}

Result<PlacementRequest, std::string> threaded_placement_request(const AdmittedLibrary& library) {
    // Shifting a 32-bit 1 by 32 or more would be undefined.
    if (library.memory_align >= 32) return fail("invalid data alignment");
    PlacementRequest request;
    request.data_align = 1u << library.memory_align;
    auto block = align_loader_offset(library.tls_size, library.tls_align);
    if (!block) return std::unexpected(block.error());
    request.tls_block = *block;
    constexpr std::string_view kOverflow = "threaded TLS allocation overflow";
    // Below this bound, 16 * tls_block still fits 32 bits; at 268,435,456 the product would be
    // exactly 2^32 and wrap to 0 unnoticed.
    if (request.tls_block >= 268'435'456) return fail(kOverflow);
    std::uint32_t size = library.memory_size;
    // Each alignment adds its largest possible gap, as the address is not yet known. For 100 data
    // bytes aligned to 16 and 20 TLS bytes aligned to 8, the block is 24 and the size 100 + 15 + 7
    // + 384 = 506.
    if (__builtin_add_overflow(size, request.data_align - 1, &size) ||
        __builtin_add_overflow(size, library.tls_align - 1, &size) ||
        __builtin_add_overflow(size, 16 * request.tls_block, &size))
        return fail(kOverflow);
    // malloc may answer a request for 0 bytes with null, which placement would take for a failed
    // allocation.
    request.size = size == 0 ? 1 : size;
    return request;
}

Result<std::shared_ptr<ThreadedLibrary>, std::string> place_threaded_library(
    Machine& machine, GuestMemory& shared, ThreadedRegistry& registry, const WalkLibrary& walked,
    const PlacementRequest& request, std::uint32_t address, std::uint32_t first_new_handle, bool global) {
    const AdmittedLibrary& admitted = walked.library;
    if (address == 0) return fail("threaded guest allocation failed");
    // The whole block is checked before the charge and the first write, so a bad address does not
    // leave it partly cleared.
    if (!shared.check_range(address, request.size)) return fail(kOutOfBounds);
    if (!machine.meter.charge_cpu(request.size)) return fail(kBudgetExhausted);
    // Other threads share this memory: the block is cleared with atomic byte stores.
    static const std::string kZeros(4096, '\0');
    // Positions are 64-bit, so a block ending at the very top of the 32-bit range does not wrap. A
    // block of 10,000 bytes is cleared in pieces of 4096, 4096 and 1808.
    for (std::uint64_t at = address, end = std::uint64_t{address} + request.size; at < end;) {
        const std::uint64_t piece = std::min<std::uint64_t>(kZeros.size(), end - at);
        if (!shared.write(at, BytesView(kZeros).substr(0, piece))) return fail(kOutOfBounds);
        at += piece;
    }
    auto library = std::make_shared<ThreadedLibrary>();
    // These steps must use the same alignments and block size as threaded_placement_request, or
    // the layout may run past the block. With its example of 506 bytes placed at 1000, memory_base
    // is 1008, the data ends at 1108, the first TLS block starts at 1112 and the last one ends at
    // 1496, within the block's end at 1506.
    auto memory_base = align_loader_offset(address, request.data_align);
    if (!memory_base) return std::unexpected(memory_base.error());
    library->memory_base = *memory_base;
    std::uint32_t data_end;
    if (__builtin_add_overflow(*memory_base, admitted.memory_size, &data_end)) return fail("threaded data overflow");
    auto first_tls = align_loader_offset(data_end, admitted.tls_align);
    if (!first_tls) return std::unexpected(first_tls.error());
    for (std::uint32_t i = 0; i < 16; ++i) {
        const std::uint64_t base = std::uint64_t{*first_tls} + std::uint64_t{i} * request.tls_block;
        if (base > UINT32_MAX) return fail("threaded TLS overflow");
        library->tls_bases[i] = static_cast<std::uint32_t>(base);
    }
    // The library's own area is reserved first, so slots added below for other exported functions
    // lie outside it.
    auto table_base = reserve_threaded_table(registry, admitted.table_size, admitted.table_align);
    if (!table_base) return std::unexpected(table_base.error());
    library->table_base = *table_base;
    // Remembers the slot by function index, so that a function exported under several names has
    // one table index and its pointers compare equal.
    std::map<std::uint32_t, std::uint32_t> slot_of_function;
    for (const auto& [name, function] : admitted.function_exports) {
        std::uint32_t slot;
        if (auto known = slot_of_function.find(function); known != slot_of_function.end()) {
            slot = known->second;
        } else if (auto at = std::ranges::find(admitted.element_functions, function);
                   at != admitted.element_functions.end()) {
            // The function already has a place in the library's own table area, so its first
            // position there is used. With table_base 32 and element functions 7 and 9, an export
            // of function 9 gets slot 33.
            const auto position = static_cast<std::uint32_t>(at - admitted.element_functions.begin());
            if (__builtin_add_overflow(*table_base, position, &slot)) return fail("table address overflow");
        } else {
            // A function that no element entry mentions gets one extra slot of its own.
            auto reserved = reserve_threaded_table(registry, 1, 0);
            if (!reserved) return std::unexpected(reserved.error());
            slot = *reserved;
        }
        if (slot >= kThreadedTableLimit) return fail("threaded table limit exceeded");
        slot_of_function.emplace(function, slot);
        library->function_slots.emplace(name, slot);
    }
    for (const WalkEntry& dependency : walked.dependencies)
        library->needed.push_back(dependency.published ? dependency.value : first_new_handle + dependency.value);
    library->path = admitted.path;
    library->module = admitted.module;
    library->memory_size = admitted.memory_size;
    library->table_size = admitted.table_size;
    library->tls_size = admitted.tls_size;
    library->data_exports = admitted.data_exports;
    library->tls_symbols = admitted.tls_symbols;
    library->weak_imports = admitted.weak_imports;
    library->reexports = admitted.reexports;
    library->instance_charge = admitted.instance_charge;
    library->source_identity = admitted.digest;
    // Applies to this library alone; mark_threaded_global is what spreads the flag to
    // dependencies.
    library->global = global;
    return library;
}

}  // namespace tw::wasm
