// The ZIP format (stored members written; stored and deflate members read) and the zip and
// unzip commands. Extraction is one batch install, so a refused member changes nothing.
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "commands/archives/archive_bytes.h"
#include "commands/archives/archive_commands.h"
#include "commands/archives/gzip_codec.h"
#include "commands/util/io.h"
#include "kernel/syscall_error.h"
#include "kernel/syscalls.h"
#include "kernel/vfs_path.h"

namespace tw {
namespace {

// One archive member, as the writer takes it and the reader gives it. Writing and extracting go by
// whether `data` is present, so an empty file needs a present but empty `data`, and the "/" at the
// end of the name must agree with it.
struct ZipEntry {
    std::string name;           // directories end with "/"
    std::optional<Bytes> data;  // absent for a directory
    std::uint32_t mode = 0;
};

// Both zip's collecting step and the reader enforce this count, which also fits easily into the
// 16-bit counts of the end record.
constexpr std::size_t kZipEntryLimit = 4096;
// Counted in bytes, not characters, and well below the 65535 a 16-bit length field can hold.
constexpr std::size_t kZipNameMax = 4096;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// ZIP numbers are little-endian, so 0x031E is written as 1E 03. Higher bits are dropped without
// notice, so callers must pass values that fit.
void put16(Bytes& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first: the signature 0x04034B50 comes out as the bytes 50 4B 03 04.
void put32(Bytes& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Accepts relative paths whose parts are all real names, such as "a/b" or "a/b/". Names pass
// through here both when an archive is built and when one is read, before unzip joins them to a
// destination.
Result<void, std::string> zip_check_member_name(std::string_view name) {
    // Slashes at the end only mark a directory, so they are dropped before the parts are tested. A
    // name made of slashes alone becomes empty and is refused at its first part.
    std::string_view n = name;
    while (n.ends_with('/')) n.remove_suffix(1);
    auto refuse = [&] { return fail(fmt::format("unsafe archive path: {}", name)); };
    if (n.size() > kZipNameMax || n.starts_with('/') || n.find('\\') != std::string_view::npos) return refuse();
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = n.find('/', start);
        // For "a//b" the parts are "a" and then an empty one, since the next search starts at
        // index 2, right on the second slash. A doubled slash is therefore refused.
        const std::string_view part = n.substr(start, slash == std::string_view::npos ? n.npos : slash - start);
        if (part.empty() || part == "." || part == "..") return refuse();
        if (slash == std::string_view::npos) return {};
        start = slash + 1;
    }
}

// Lays out all local headers with their data, then the central directory, then the end record.
// Counts and name lengths must fit 16 bits; zip_collect_and_write and zip_build_entry check both
// beforehand.
Result<Bytes, std::string> zip_write_archive(Syscalls& sys, const std::vector<ZipEntry>& entries) {
    std::uint64_t size = 22;
    // The exact output size: a 30-byte local header, a 46-byte central record, the name in both
    // and the data once. A 5-byte file named "a.txt" gives 22 + 76 + 10 + 5 = 113.
    for (const ZipEntry& e : entries) size += 30 + 46 + 2 * e.name.size() + (e.data ? e.data->size() : 0);
    // This bound on the whole archive is also what lets the offsets and lengths below be cast to
    // 32 bits without loss.
    if (size > kArchiveByteLimit) return fail("archive exceeds the supported ZIP32 limits");
    if (!sys.charge_memory(size)) return fail("memory limit exceeded");
    // Memory is charged first, so a refused CPU charge has to give it back.
    if (!sys.charge_cpu(size)) {
        sys.release_memory(size);
        return fail("resource limit exceeded");
    }
    Bytes out;
    out.reserve(size);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> placed;  // offset, CRC
    for (const ZipEntry& e : entries) {
        const BytesView data = e.data ? BytesView(*e.data) : BytesView();
        // The offset is taken before the header is appended, so it points at the signature. The
        // second loop finds these pairs by index and must walk `entries` in the same order.
        placed.emplace_back(static_cast<std::uint32_t>(out.size()), crc32_of(data));
        put32(out, 0x04034B50);
        put16(out, 20);
        // No flags, then method 0: the data is stored as it is, which is why both size fields
        // below get the same length.
        put16(out, 0);
        put16(out, 0);
        put32(out, 0);  // time and date
        put32(out, placed.back().second);
        put32(out, static_cast<std::uint32_t>(data.size()));
        put32(out, static_cast<std::uint32_t>(data.size()));
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += data;
    }
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry& e = entries[i];
        const auto length = static_cast<std::uint32_t>(e.data ? e.data->size() : 0);
        put32(out, 0x02014B50);
        // The high byte 3 names Unix as the host system, which gives the mode in the external
        // attributes its meaning.
        put16(out, 0x031E);
        put16(out, 20);
        put16(out, 0);
        put16(out, 0);
        put32(out, 0);
        put32(out, placed[i].second);
        put32(out, length);
        put32(out, length);
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put32(out, 0);  // extra and comment lengths
        put32(out, 0);  // disk number and internal attributes
        // The upper half carries the Unix mode with its type bits: a file with 0644 gives 0100644,
        // which is 0x81A4, and so 0x81A40000. zip_read_archive takes the mode from the same half.
        put32(out, ((e.mode & 07777) | (e.data ? 0100000u : 0040000u)) << 16);
        put32(out, placed[i].first);
        out += e.name;
    }
    const auto central_size = static_cast<std::uint32_t>(out.size() - central_offset);
    put32(out, 0x06054B50);
    put32(out, 0);
    // The count for this disk, then for the whole archive; the reader refuses an archive where the
    // two differ.
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, central_size);
    put32(out, central_offset);
    put16(out, 0);
    sys.release_memory(size);
    return out;
}

// Raw deflate data decoded up to `limit` bytes (the decoder stops there).
Result<Bytes, std::string> inflate_raw(BytesView in, std::size_t limit) {
    // zlib writes through a raw pointer, so the buffer has its full size from the start and is cut
    // to the produced length at the end. Its memory depends on `limit`, not on the input.
    Bytes out(limit, '\0');
    z_stream zs{};
    // Negative window bits select raw deflate without a zlib or gzip wrapper, the form ZIP members
    // use.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return fail("corrupt deflate stream");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(limit);
    int rc = Z_OK;
    while (rc == Z_OK && zs.avail_out > 0) rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = limit - zs.avail_out;
    inflateEnd(&zs);
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) return fail("corrupt deflate stream");
    // Z_BUF_ERROR means no progress was possible; with output space left, the input ended too
    // early. Stopping on a full buffer is no fault here, because the caller compares the size.
    if (rc == Z_BUF_ERROR && zs.avail_out > 0) return fail("incomplete deflate stream");
    out.resize(produced);
    return out;
}

// What the second pass of zip_read_archive needs from a central record. The fields are filled by
// position in a braced list, so their order here must match the order of the reads there.
struct CentralRecord {
    std::string name;
    std::uint32_t method, crc, compressed, uncompressed, attributes, local;
};

// Works in two passes. The first checks every central record and adds up the claimed sizes, so the
// budgets are charged before anything is decoded; the second checks each local header against its
// record and decodes the data.
Result<std::vector<ZipEntry>, std::string> zip_read_archive(Syscalls& sys, BytesView a) {
    std::optional<std::size_t> eocd;
    if (a.size() >= 22) {
        // The end record has 22 bytes and a comment of at most 65535 after it, so it cannot start
        // more than 65557 bytes before the end.
        const std::size_t low = a.size() > 65557 ? a.size() - 65557 : 0;
        // The condition decrements before the body runs, hence the start one past the last
        // position: for 22 bytes `pos` starts at 1 and the body sees 0.
        for (std::size_t pos = a.size() - 22 + 1; pos-- > low;) {
            // The comment length must reach exactly to the end of the input, so a chance signature
            // inside the comment is not enough by itself.
            if (read_le32(a, pos) == 0x06054B50 && pos + 22 + read_le16(a, pos + 20) == a.size()) {
                eocd = pos;
                break;
            }
        }
    }
    if (!eocd) return fail("missing end-of-central-directory record");
    const std::size_t e = *eocd;
    const std::uint32_t total = read_le16(a, e + 10);
    if (read_le16(a, e + 4) != 0 || read_le16(a, e + 6) != 0 || read_le16(a, e + 8) != total)
        return fail("multi-disk archives are not supported");
    if (total > kZipEntryLimit) return fail(fmt::format("archive exceeds the {}-entry limit", kZipEntryLimit));
    // Held in 64 bits so that adding two 32-bit fields cannot wrap past the bounds test.
    const std::uint64_t cd_size = read_le32(a, e + 12), cd_offset = read_le32(a, e + 16);
    if (cd_offset + cd_size > e) return fail("invalid central directory bounds");
    const std::uint64_t cd_end = cd_offset + cd_size;
    std::vector<CentralRecord> records;
    std::uint64_t sum = 0;
    std::uint64_t pos = cd_offset;
    for (std::uint32_t i = 0; i < total; ++i) {
        // The fixed 46 bytes are tested against the input before a field is read; the name, extra
        // field and comment are then held to the end of the directory.
        if (pos + 46 > a.size()) return fail("truncated ZIP structure");
        if (read_le32(a, pos) != 0x02014B50) return fail("invalid central directory entry");
        if (read_le16(a, pos + 8) & 1) return fail("encrypted entries are not supported");
        CentralRecord r{{}, read_le16(a, pos + 10), read_le32(a, pos + 16), read_le32(a, pos + 20), read_le32(a, pos + 24),
                        read_le32(a, pos + 38), read_le32(a, pos + 42)};
        sum += r.uncompressed;
        // These are claims only, but the second pass requires each decoded size to equal its
        // claim, so the sum bounds the real contents too.
        if (sum > kArchiveByteLimit) return fail("uncompressed contents exceed the 16 MiB limit");
        const std::uint32_t name_len = read_le16(a, pos + 28);
        if (name_len == 0 || name_len > kZipNameMax) return fail("invalid member name length");
        if (pos + 46 + name_len > cd_end) return fail("truncated member name");
        r.name = std::string(a.substr(pos + 46, name_len));
        if (!utf8_valid(r.name)) return fail("member name is not UTF-8");
        if (auto ok = zip_check_member_name(r.name); !ok) return std::unexpected(ok.error());
        pos += 46 + name_len + read_le16(a, pos + 30) + read_le16(a, pos + 32);
        if (pos > cd_end) return fail("truncated central directory");
        records.push_back(std::move(r));
    }
    if (!sys.charge_memory(sum)) return fail("memory limit exceeded");
    if (!sys.charge_cpu(sum + a.size())) {
        sys.release_memory(sum);
        return fail("resource limit exceeded");
    }
    std::vector<ZipEntry> entries;
    entries.reserve(records.size());
    for (const CentralRecord& r : records) {
        auto bad = [&](std::string_view what) { return fail(fmt::format("{}: {}", r.name, what)); };
        // The offset is widened first, so a value near the 32-bit maximum fails the test instead
        // of wrapping to a small one.
        if (std::uint64_t(r.local) + 30 > a.size() || read_le32(a, r.local) != 0x04034B50) return bad("invalid local header");
        if (read_le16(a, r.local + 8) != r.method) return bad("local compression method mismatch");
        const std::uint64_t name_at = std::uint64_t(r.local) + 30, local_name_len = read_le16(a, r.local + 26);
        if (name_at + local_name_len > a.size()) return bad("truncated local name");
        if (a.substr(name_at, local_name_len) != r.name) return bad("local name mismatch");
        // The local extra field has a length of its own, which may differ from the central one, so
        // the start of the data must come from the local header.
        const std::uint64_t data_at = name_at + local_name_len + read_le16(a, r.local + 28);
        if (data_at + r.compressed > a.size()) return bad("truncated contents");
        const BytesView stored = a.substr(data_at, r.compressed);
        ZipEntry entry{r.name, std::nullopt, 0};
        const bool dir = r.name.ends_with('/');
        if (dir) {
            if (r.compressed != 0 || r.uncompressed != 0 || r.crc != 0) return bad("directory has contents");
        } else {
            Bytes data;
            if (r.method == 0) {
                data = Bytes(stored);
            } else if (r.method == 8) {
                // One byte of extra room exposes an overlong stream: with a claim of 10, a longer
                // stream fills 11 bytes and fails the size test, while a limit of 10 would cut it
                // to a seeming match.
                auto decoded = inflate_raw(stored, std::size_t(r.uncompressed) + 1);
                if (!decoded) return bad(decoded.error());
                data = std::move(*decoded);
            } else {
                return bad(fmt::format("unsupported compression method {}", r.method));
            }
            if (data.size() != r.uncompressed || crc32_of(data) != r.crc) return bad("size or CRC mismatch");
            entry.data = std::move(data);
        }
        const std::uint32_t high = r.attributes >> 16;
        const std::uint32_t type = high & 0170000;
        // Type 0 is accepted as an archive without Unix type bits. Links and devices are refused,
        // so unzip_command gets no link to create.
        if (type != 0 && type != 0040000 && type != 0100000) return bad("special entries are not supported");
        // Permission bits of zero count as not given and get the default; a recorded 0600 stays
        // 0600.
        entry.mode = (high & 07777) != 0 ? (high & 07777) : dir ? 0755u : 0644u;
        entries.push_back(std::move(entry));
    }
    return entries;
}

// zip's member name for an absolute path under the working directory `cwd`.
std::string zip_member_name(std::string_view cwd, std::string_view path) {
    // The slash after the prefix is required: from "/work", "/work/a" becomes "a", but
    // "/workshop/a" becomes "workshop/a".
    if (cwd != "/" && path.starts_with(cwd) && path.size() > cwd.size() && path[cwd.size()] == '/')
        return std::string(path.substr(cwd.size() + 1));
    while (path.starts_with('/')) path.remove_prefix(1);
    return std::string(path);
}

// Expects an absolute, normalized path. The type is tested here as well because a walked tree can
// contain links and native executables that the operand checks did not see.
Result<ZipEntry, std::string> zip_build_entry(Syscalls& sys, std::string_view cwd, const std::string& path) {
    auto st = sys.stat("/", path, false);
    if (!st) return fail(error_text(st.error()));
    ZipEntry e{zip_member_name(cwd, path), std::nullopt, st->mode};
    if (st->file_type == 1) {
        e.name += '/';
    } else if (st->file_type == 2) {
        return fail(fmt::format("{}: unsupported symbolic link", path));
    } else if (st->is_native) {
        return fail(fmt::format("{}: native executables cannot be archived", path));
    } else {
        auto content = sys.read_file("/", path, kArchiveByteLimit);
        if (!content) return fail(error_text(content.error()));
        e.data = std::move(*content);
    }
    // Tested after the "/" is added: the root directory ends up with the name "/" and is refused.
    if (auto ok = zip_check_member_name(e.name); !ok) return std::unexpected(ok.error());
    return e;
}

Result<Bytes, std::string> zip_collect_and_write(Syscalls& sys, std::span<const std::string> inputs, bool recurse) {
    const std::string cwd = sys.getcwd();
    // The set drops duplicates, such as "a" and "./a" after normalizing, and its order puts a
    // directory before its contents.
    std::set<std::string> paths;
    // Reported after the loop, so a fault in a later operand is reported ahead of the count.
    bool too_many = false;
    for (const std::string& input : inputs) {
        const std::string path = path_join_normalize(cwd, input);
        auto st = sys.stat("/", path, false);
        if (!st) return fail(fmt::format("{}: {}", input, error_text(st.error())));
        if (st->file_type == 1) {
            if (!recurse) return fail(fmt::format("{}: is a directory (use -r)", input));
            auto walk = sys.walk_tree("/", path);
            if (!walk) return fail(error_text(walk.error()));
            // A walk's paths are distinct: one longer than the limit is not gathered.
            if (walk->size() > kZipEntryLimit) too_many = true;
            else paths.insert(walk->begin(), walk->end());
        } else if (st->file_type == 2) {
            return fail(fmt::format("{}: symbolic links are not supported", input));
        } else if (st->is_native) {
            return fail(fmt::format("{}: native executables cannot be archived", input));
        } else {
            paths.insert(path);
        }
    }
    if (too_many || paths.size() > kZipEntryLimit)
        return fail(fmt::format("archive exceeds the {}-entry limit", kZipEntryLimit));
    std::vector<ZipEntry> entries;
    entries.reserve(paths.size());
    for (const std::string& path : paths) {
        auto e = zip_build_entry(sys, cwd, path);
        if (!e) return std::unexpected(e.error());
        entries.push_back(std::move(*e));
    }
    return zip_write_archive(sys, entries);
}

}  // namespace

std::int32_t zip_command(NativeInvocation& invocation, CommandIo& io) {
    bool recurse = false;
    bool options = true;
    std::vector<std::string> operands;
    for (const std::string& arg : invocation.args) {
        if (options && arg == "--") {
            options = false;
        } else if (options && (arg == "--recurse-paths" || arg == "--quiet")) {
            recurse = recurse || arg == "--recurse-paths";
        } else if (options && arg.size() > 1 && arg[0] == '-' && arg.find_first_not_of("qr", 1) == std::string::npos) {
            // Takes clusters such as "-rq". A lone "-" is too short for this branch and is refused
            // by the next one, unless it follows "--".
            recurse = recurse || arg.find('r') != std::string::npos;
        } else if (options && arg.starts_with('-')) {
            push_message(io.err, "zip", fmt::format("unsupported option: {}", arg));
            return 2;
        } else {
            operands.push_back(arg);
        }
    }
    if (operands.empty()) {
        push_message(io.err, "zip", "missing archive path");
        return 2;
    }
    if (operands.size() == 1) {
        push_message(io.err, "zip", "nothing to do");
        return 12;
    }
    Syscalls& sys = invocation.sys;
    MemoryMark mark(sys);
    // The archive is complete in memory before the destination is written, so a fault while
    // collecting leaves an existing file there as it was.
    auto archive = zip_collect_and_write(sys, std::span(operands).subspan(1), recurse);
    if (!archive) {
        push_message(io.err, "zip", archive.error());
        return 2;
    }
    if (auto w = sys.write_file_mode(sys.getcwd(), operands[0], std::move(*archive), 0644); !w) {
        push_message(io.err, "zip", fmt::format("{}: {}", operands[0], error_text(w.error())));
        return 2;
    }
    return 0;
}

// Every fault goes through `usage` and gives status 2, whether or not the command line is to
// blame. Members are first checked and gathered as operations; the file system changes only in the
// last step.
std::int32_t unzip_command(NativeInvocation& invocation, CommandIo& io) {
    bool list = false, names_only = false;
    std::optional<std::string> directory, archive_path;
    const auto& args = invocation.args;
    auto usage = [&](std::string message) {
        push_message(io.err, "unzip", message);
        return 2;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-l") list = true;
        else if (arg == "-Z1") names_only = true;
        else if (arg == "-o" || arg == "-q") continue;
        else if (arg == "-d") {
            if (i + 1 >= args.size()) return usage("-d requires a directory");
            directory = args[++i];
        } else if (arg.size() >= 3 && arg[0] == '-' && arg.find_first_not_of("loq", 1) == std::string::npos) {
            list = list || arg.find('l') != std::string::npos;
        } else if (arg.starts_with('-')) {
            return usage(fmt::format("unsupported option: {}", arg));
        } else if (archive_path) {
            return usage(fmt::format("member selection is not supported: {}", arg));
        } else {
            archive_path = arg;
        }
    }
    if (!archive_path) return usage("missing archive path");
    Syscalls& sys = invocation.sys;
    MemoryMark mark(sys);
    const std::string cwd = sys.getcwd();
    auto bytes = sys.read_file(cwd, *archive_path, kArchiveByteLimit);
    if (!bytes) return usage(fmt::format("{}: {}", *archive_path, error_text(bytes.error())));
    // Listing needs the same full reading, so one damaged member gives a message and no names at
    // all.
    auto entries = zip_read_archive(sys, *bytes);
    if (!entries) return usage(fmt::format("{}: {}", *archive_path, entries.error()));
    if (list || names_only) {
        for (const ZipEntry& e : *entries) {
            if (names_only) push_line(io.out, e.name);
            else push_line(io.out, fmt::format("{:>9}  {}", e.data ? e.data->size() : 0, e.name));
        }
        return 0;
    }
    std::string base = directory ? path_join_normalize(cwd, *directory) : cwd;
    std::string_view base_trimmed = base;
    while (base_trimmed.size() > 1 && base_trimmed.ends_with('/')) base_trimmed.remove_suffix(1);
    std::vector<InstallOp> ops;
    ops.push_back(InstallOp::create_dir_all(base));
    // A failed stat, as for a destination that does not exist yet, counts as no link.
    auto is_link = [&](std::string_view path) {
        auto st = sys.stat("/", path, false);
        return st && st->file_type == 2;
    };
    for (ZipEntry& e : *entries) {
        std::string_view name = e.name;
        while (name.ends_with('/')) name.remove_suffix(1);
        const std::string dest = path_join_normalize(base, name);
        // A prefix alone is not enough: with base "/out", "/outer/x" begins with it but has "e"
        // where "/" must stand. The root is excepted because its own slash is the separator.
        const bool inside = dest == base || (dest.starts_with(base_trimmed) && dest.size() > base_trimmed.size() &&
                                             (base_trimmed == "/" || dest[base_trimmed.size()] == '/'));
        if (!inside) return usage(fmt::format("unsafe archive destination: {}", dest));
        if (is_link(dest)) return usage(fmt::format("symbolic-link destination is not allowed: {}", dest));
        // Climbs from the parent up to and including the base: for "/out/a/b" under "/out" it
        // tests "/out/a" and "/out", then stops because "/" is shorter. A base that is itself a
        // link is thus refused as well.
        for (auto dir = vfs_parent_path(dest); dir && dir->size() >= base_trimmed.size(); dir = vfs_parent_path(*dir)) {
            if (is_link(*dir)) return usage(fmt::format("symbolic-link parent is not allowed: {}", *dir));
            if (*dir == "/") break;
        }
        if (!e.data) {
            ops.push_back(InstallOp::create_dir_all(dest));
        } else {
            // An archive may hold a file without listing its directories, so the parent is
            // requested ahead of the file.
            if (auto parent = vfs_parent_path(dest)) ops.push_back(InstallOp::create_dir_all(std::string(*parent)));
            ops.push_back(InstallOp::write_file(dest, std::move(*e.data), e.mode & 07777));
        }
    }
    if (auto ok = sys.install_files("/", std::move(ops)); !ok) return usage(error_text(ok.error()));
    return 0;
}

}  // namespace tw
