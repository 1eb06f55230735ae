/*
 * Turns wasm source bytes into compiled modules and keeps results in a bounded in-process list,
 * with precompiled images on disk as a second way to get one. A request goes from the cache to a
 * lock shared by requests for the same source, then to a registered companion, and last to a full
 * compile, whose result goes back into the cache. A companion is first written to a private
 * directory, then registered, and its bytes are compared with that file both at registration and
 * again before they are deserialized. The list, its byte total and the entries' ABI facts share
 * one mutex, while the in-flight locks have their own.
 */
#include "commands/wasm/module_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/panic.h"
#include "base/sat.h"

namespace tw::wasm {
namespace {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(BytesView bytes) {
    Digest d{};
    tw_sha256(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), d.data());
    return d;
}

std::string hex(const Digest& d) {
    std::string out;
    out.reserve(64);
    // Two digits per byte keep the zero padding, so 0x0a gives "0a" and 32 bytes always give 64
    // characters.
    for (std::uint8_t b : d) out += fmt::format("{:02x}", b);
    return out;
}

// Held while one source is being compiled, so that requests for the same digest run one after
// another and other sources are not blocked.
struct CompilationFlight {
    std::mutex source_lock;
};

struct Flights {
    std::mutex lock;
    // Weak pointers let a flight die with its last request; the map itself keeps none alive.
    std::map<Digest, std::weak_ptr<CompilationFlight>> map;
};

Flights& flights() {
    static Flights f;
    return f;
}

std::atomic<std::uint64_t> g_compilations{0};

// ---- companions the machine wrote ----

// Beside the engine's cache directory, not inside it: the engine's cleanup removes files of its
// directory it did not write, and a companion must stay while the machine trusts it.
std::string companion_directory() {
    // An empty result means there is no persistent cache directory, and callers take that as
    // companions being unavailable. A directory "/x/cache" gives "/x/cache.precompiled".
    const std::string& dir = cache_directory();
    return dir.empty() ? std::string() : dir + ".precompiled";
}

// Whether `dir` is a directory of the machine's own that no one else may write (not a link).
bool private_directory(const std::string& dir) {
    struct stat st {};
    // lstat reports a link itself, so a link to a good directory fails S_ISDIR. The mask 077
    // rejects any group or other permission: 0700 leaves 0 and passes, 0750 leaves 050 and fails.
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// Named by the source and by the image itself: machines of other builds sharing the directory
// write other images for the same source, and none may replace the file another one trusts.
std::string companion_path(BytesView source, BytesView image) {
    const std::string dir = companion_directory();
    return dir.empty() ? std::string() : fmt::format("{}/{}-{}.cwasm", dir, hex(sha256(source)), hex(sha256(image)));
}

// The whole file, or none (missing, unreadable, a link, or not the machine's own private file).
std::optional<Bytes> read_private_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<Bytes> out;
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read even if the name is replaced meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
        Bytes data(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t got = 0;
        // read may return fewer bytes than asked for, hence the loop. A file that shrinks after
        // fstat ends it early and gives none, while an empty file gives an empty value, not none.
        while (got < data.size()) {
            const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == data.size()) out = std::move(data);
    }
    ::close(fd);
    return out;
}

// A companion is trusted only when it is, byte for byte, the file the machine wrote for the same
// source under its own cache directory.
bool companion_is_trusted(BytesView source, BytesView companion) {
    const std::string path = companion_path(source, companion);
    if (path.empty() || !private_directory(companion_directory())) return false;
    const std::optional<Bytes> written = read_private_file(path);
    return written && BytesView(*written) == companion;
}

}  // namespace

ModuleCache& ModuleCache::instance() {
    static ModuleCache cache;
    return cache;
}

// Entries are ordered from least to most recently used, and a hit moves to the back, away from
// eviction. An entry that holds a companion is moved too, but null is returned because there is no
// module yet.
ModuleHandle ModuleCache::lookup(BytesView source) {
    std::lock_guard guard(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (BytesView(it->source) != source) continue;
        ModuleCacheEntry entry = std::move(*it);
        entries_.erase(it);
        entries_.push_back(std::move(entry));
        if (auto* module = std::get_if<ModuleHandle>(&entries_.back().artifact)) return *module;
        return nullptr;
    }
    return nullptr;
}

PrecompiledCompanion ModuleCache::companion(BytesView source) {
    std::lock_guard guard(mutex_);
    for (const ModuleCacheEntry& entry : entries_)
        if (BytesView(entry.source) == source)
            if (auto* c = std::get_if<PrecompiledCompanion>(&entry.artifact)) return *c;
    return nullptr;
}

void ModuleCache::insert(BytesView source, std::variant<ModuleHandle, PrecompiledCompanion> artifact,
                         std::uint64_t size) {
    // An artifact above the whole limit is not stored. Letting it through would make insert_locked
    // evict everything and then fail its expect.
    if (size > kModuleCacheBytes) return;
    std::lock_guard guard(mutex_);
    insert_locked(source, std::move(artifact), size);
}

// The search and the insertion happen under one lock, so an entry that is already present, perhaps
// a compiled module, is never replaced by this call.
bool ModuleCache::insert_new(BytesView source, std::variant<ModuleHandle, PrecompiledCompanion> artifact,
                             std::uint64_t size) {
    if (size > kModuleCacheBytes) return false;
    std::lock_guard guard(mutex_);
    for (const ModuleCacheEntry& entry : entries_)
        if (BytesView(entry.source) == source) return false;
    insert_locked(source, std::move(artifact), size);
    return true;
}

// The caller must hold mutex_ and have checked that size is within kModuleCacheBytes. An entry for
// the same source is removed first, so a source appears once and its old size is not counted
// twice; the new entry starts without ABI facts.
void ModuleCache::insert_locked(BytesView source, std::variant<ModuleHandle, PrecompiledCompanion> artifact,
                                std::uint64_t size) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (BytesView(it->source) != source) continue;
        total_ -= std::min(total_, it->size);
        entries_.erase(it);
        break;
    }
    // Evicts from the front until both the count and the bytes fit. With a limit of 100, a total
    // of 90 and a new size of 30, a front entry of 25 goes and leaves 65, which fits. The
    // saturating sum cannot wrap to a small number and pass the test.
    while (entries_.size() >= kModuleCacheEntries || sat_add(total_, size) > kModuleCacheBytes) {
        expect(!entries_.empty(), "cache has an entry to evict");
        total_ -= std::min(total_, entries_.front().size);
        entries_.pop_front();
    }
    entries_.push_back(ModuleCacheEntry{Bytes(source), std::nullopt, std::move(artifact), size});
    total_ = sat_add(total_, size);
}

void ModuleCache::register_executable(BytesView source, const ExecutableAbi& abi) {
    constexpr std::uint64_t estimate = 40;  // the facts of a program without threads and dylink lists
    std::lock_guard guard(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return BytesView(e.source) == source; });
    // Facts are attached only to a source already cached, and the first registration stays. The
    // size test also ensures that the loop below ends once the other entries are gone.
    if (it == entries_.end() || it->abi || sat_add(it->size, estimate) > kModuleCacheBytes) return;
    ModuleCacheEntry entry = std::move(*it);
    // The entry is taken out of the list before evicting, so that making room for its own extra
    // bytes cannot evict it.
    entries_.erase(it);
    total_ -= std::min(total_, entry.size);
    while (sat_add(sat_add(total_, entry.size), estimate) > kModuleCacheBytes) {
        expect(!entries_.empty(), "other entry to evict");
        total_ -= std::min(total_, entries_.front().size);
        entries_.pop_front();
    }
    entry.size += estimate;
    entry.abi = abi;
    total_ = sat_add(total_, entry.size);
    entries_.push_back(std::move(entry));
}

std::optional<ExecutableAbi> ModuleCache::executable_abi(BytesView source) {
    std::lock_guard guard(mutex_);
    for (const ModuleCacheEntry& entry : entries_)
        if (BytesView(entry.source) == source) return entry.abi;
    return std::nullopt;
}

std::size_t ModuleCache::size() const {
    std::lock_guard guard(mutex_);
    return entries_.size();
}

std::uint64_t ModuleCache::total() const {
    std::lock_guard guard(mutex_);
    return total_;
}

void ModuleCache::clear() {
    std::lock_guard guard(mutex_);
    entries_.clear();
    total_ = 0;
}

std::uint64_t compilations_from_source() { return g_compilations.load(); }

Result<ModuleHandle, std::string> compile_module_cached(BytesView source) {
    ModuleCache& cache = ModuleCache::instance();
    // A hit returns before the source is scanned, hashed or locked.
    if (ModuleHandle module = cache.lookup(source)) return module;
    if (auto r = check_no_raw_atomic_wait_notify(source); !r) return std::unexpected(r.error());
    const Digest digest = sha256(source);
    std::shared_ptr<CompilationFlight> flight;
    {
        Flights& f = flights();
        std::lock_guard guard(f.lock);
        std::erase_if(f.map, [](const auto& item) { return item.second.expired(); });
        // Indexing a new digest creates an empty weak pointer, whose lock() gives null, so a
        // missing and an expired flight take the same branch.
        flight = f.map[digest].lock();
        if (!flight) {
            flight = std::make_shared<CompilationFlight>();
            f.map[digest] = flight;
        }
    }
    std::lock_guard source_guard(flight->source_lock);
    // Another request may have finished this source while this one waited for the lock. If that
    // one failed, nothing was cached and this request tries for itself.
    if (ModuleHandle module = cache.lookup(source)) return module;
    ModuleHandle module;
    if (PrecompiledCompanion companion = cache.companion(source); companion && companion_is_trusted(source, *companion)) {
        tw_error* error = nullptr;
        tw_module* loaded = tw_module_deserialize(
            main_engine(), reinterpret_cast<const std::uint8_t*>(companion->data()), companion->size(), &error);
        // A companion that fails to deserialize is not an error for the caller: module stays null
        // and the source is compiled below.
        if (loaded != nullptr) module = adopt_module(loaded);
        else tw_error_free(error);
    }
    if (!module) {
        auto compiled = compile_module(source);
        if (!compiled) return std::unexpected(compiled.error());
        g_compilations.fetch_add(1);
        module = std::move(*compiled);
    }
    // Replaces a companion entry for this source, so later lookups find the module directly. A
    // module too large for the cache is still returned.
    cache.insert(source, module, sat_add(tw_module_code_size(module.get()), source.size()));
    return module;
}

Result<Bytes, std::string> precompile_companion(BytesView source) {
    if (companion_directory().empty())
        return std::unexpected(std::string("precompiled companions need the persistent cache directory"));
    tw_error* error = nullptr;
    tw_module* raw = tw_module_compile(precompile_engine(), reinterpret_cast<const std::uint8_t*>(source.data()),
                                       source.size(), &error);
    if (raw == nullptr) return std::unexpected(take_error(error));
    ModuleHandle module = adopt_module(raw);
    return write_companion(source, module.get());
}

Result<Bytes, std::string> write_companion(BytesView source, const tw_module* module) {
    const std::string dir = companion_directory();
    if (dir.empty()) return std::unexpected(std::string("precompiled companions need the persistent cache directory"));
    tw_error* error = nullptr;
    std::uint8_t* out = nullptr;
    std::size_t out_len = 0;
    if (!tw_module_serialize(module, &out, &out_len, &error)) return std::unexpected(take_error(error));
    // The image is copied so that the engine's buffer can be released at once with its own
    // function.
    Bytes image(reinterpret_cast<const char*>(out), out_len);
    tw_bytes_free(out, out_len);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("{}: {}", dir, std::strerror(errno)));
    // mkdir accepts a directory that already exists, whose owner and mode may differ, so it is
    // checked before anything is written.
    if (!private_directory(dir)) return std::unexpected(fmt::format("{}: not a private directory", dir));
    const std::string path = companion_path(source, image);
    // The image is written under a temporary name in the same directory and then renamed, so a
    // reader of the final path never sees a half-written file.
    const std::string temp = fmt::format("{}.{}.tmp", path, ::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", temp, std::strerror(errno)));
    std::size_t done = 0;
    while (done < image.size()) {
        const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != image.size() || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return std::unexpected(fmt::format("{}: cannot write the companion", path));
    }
    return image;
}

// True means the companion matched its file, not that it was stored: insert_new may decline
// because the source is already cached or the size is over the limit.
bool register_trusted_companion(BytesView source, BytesView companion) {
    if (!companion_is_trusted(source, companion)) return false;
    const std::uint64_t size = sat_add(companion.size(), source.size());
    ModuleCache::instance().insert_new(source, std::make_shared<const Bytes>(companion), size);
    return true;
}

}  // namespace tw::wasm
