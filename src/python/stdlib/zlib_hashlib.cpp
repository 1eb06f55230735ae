// The `_zlib` and `_hashlib` native modules: one-shot CRC-32, zlib-format compression and
// decompression (bounded to 4 MiB of output), and the MD5, SHA-1, SHA-256 and SHA-512 digests as
// lower-case hexadecimal. The streaming objects are the stored companions' own.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <string>

#include "python/heap/heap.h"
#include "python/objects/descriptors.h"
#include "python/stdlib/native_checks.h"
#include "python/stdlib/native_rows.h"
#include "python/types/native_args.h"
#include "python/vm/call.h"

namespace tw::py {

namespace {

// Expands to several statements and returns from the enclosing function on error, so it cannot be
// the body of an if without braces. The helper variable takes its name from var, which allows
// several uses in one scope.
#define ZL_TRY(var, expr)                                  \
    auto var##_r = (expr);                                 \
    if (!var##_r) return fail(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)
#define ZL_DO(expr) \
    if (auto s_ = (expr); !s_) return fail(std::move(s_.error()))

// Serves both as the limit on decompressed output and as the memory decompress charges in advance:
// 4194304 bytes.
constexpr std::uint64_t kMaxOutput = 4 * 1024 * 1024;

// The bytes of a bytes or bytearray argument, read in place (valid until Python code runs or
// the heap changes); TypeError "expected a bytes-like object, got {}" for anything else.
PyResult<std::string_view> bytes_view(NativeRuntime& rt, Value v) {
    if (const HeapSlot* s = rt.heap().get_if_object(v)) {
        if (const auto* b = std::get_if<BytesPayload>(&s->object)) return std::string_view(b->bytes);
        if (const auto* b = std::get_if<ByteArrayPayload>(&s->object)) return std::string_view(b->bytes);
    }
    return fail(PyError::type_error(fmt::format("expected a bytes-like object, got {}", rt.type_name(v))));
}

std::optional<std::int64_t> int_of(NativeRuntime& rt, Value v) {
    if (v.is_int() || v.is_bool()) return v.as_int();
    // Floats are turned away before to_i64 sees them, so 1.0 is not taken for 1. Callers report an
    // empty result as a wrong type.
    if (v.is_float()) return std::nullopt;
    return rt.to_i64(v);
}

PyResult<Value> crc32(NativeRuntime& rt, NativeCall call) {
    ZL_DO(expect_positional(call, "zlib.crc32", 1, 2));
    ZL_TRY(data, bytes_view(rt, call.positional[0]));
    // A start value continues an earlier checksum: the CRC of b started from the CRC of a equals
    // the CRC of a followed by b. Empty data returns the start value unchanged.
    std::int64_t start = 0;
    if (call.positional.size() == 2) {
        auto v = int_of(rt, call.positional[1]);
        if (!v) return fail(PyError::type_error("zlib.crc32 initial value must be an integer"));
        if (*v < 0 || *v > 4294967295LL) return fail(PyError::value_error("zlib.crc32 initial value is out of range"));
        start = *v;
    }
    ZL_DO(rt.charge_work(data.size()));  // a work charge changes nothing in the heap
    uLong crc = uLong(start);
    std::size_t at = 0;
    while (at < data.size()) {
        // zlib takes the length as a 32-bit unsigned int, so longer data is fed in pieces of at
        // most 2^30 bytes: 3 GiB takes three rounds.
        const std::size_t n = std::min<std::size_t>(data.size() - at, 1u << 30);
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(data.data() + at), uInt(n));
        at += n;
    }
    return Value::from_int(std::int64_t(crc & 0xFFFFFFFFu));
}

PyResult<Value> compress(NativeRuntime& rt, NativeCall call) {
    ZL_DO(expect_positional(call, "zlib.compress", 1, 2));
    ZL_TRY(data, py_expect_bytes_like(rt, call.positional[0]));
    // In zlib, -1 selects the default level, 0 stores without compressing and 9 compresses
    // hardest.
    std::int64_t level = -1;
    if (call.positional.size() == 2) {
        auto v = int_of(rt, call.positional[1]);
        if (!v) return fail(PyError::type_error("compression level must be an integer"));
        if (*v < -1 || *v > 9) return fail(PyError::value_error("compression level must be between -1 and 9"));
        level = *v;
    }
    // The charge is an estimate made before the buffer exists: 800 bytes of input cost 800 + 128 +
    // 100 = 1028. The buffer itself is sized by compressBound.
    const std::uint64_t capacity = data.size() + 128 + data.size() / 8;
    ZL_DO(rt.charge_memory(capacity));
    ZL_DO(rt.charge_work(data.size()));
    // out_len goes in as the room available and comes back as the bytes written, which is why the
    // string is cut to it afterwards.
    uLongf out_len = compressBound(uLong(data.size()));
    std::string out(out_len, '\0');
    const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &out_len,
                             reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()), int(level));
    if (rc != Z_OK) return fail(PyError::value_error(zError(rc)));
    out.resize(out_len);
    return rt.new_bytes(std::move(out));
}

PyResult<Value> decompress(NativeRuntime& rt, NativeCall call) {
    ZL_DO(expect_positional(call, "zlib.decompress", 1, 1));
    ZL_TRY(data, py_expect_bytes_like(rt, call.positional[0]));
    // The output size is unknown before inflating, so the whole limit is charged, even for a tiny
    // stream.
    ZL_DO(rt.charge_memory(kMaxOutput));
    ZL_DO(rt.charge_work(data.size()));
    // Zeroing leaves the allocator fields null, which tells zlib to use its own defaults.
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return fail(PyError::value_error("out of memory"));
    // The output grows in pieces up to one byte past the limit.
    std::string out;
    zs.next_in = reinterpret_cast<Bytef*>(data.data());
    zs.avail_in = uInt(data.size());
    int rc = Z_OK;
    while (rc == Z_OK && out.size() <= kMaxOutput) {
        const std::size_t before = out.size();
        // The first two pieces are 64 KiB, then the output doubles: 64, 128, 256 KiB and so on. At
        // exactly 4 MiB the cap leaves a piece of one byte, enough to tell a stream that ends
        // there from one that goes on.
        const std::size_t piece = std::min<std::size_t>(std::max<std::size_t>(before, 1 << 16), kMaxOutput + 1 - before);
        out.resize(before + piece);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
        zs.avail_out = uInt(piece);
        rc = inflate(&zs, Z_NO_FLUSH);
        // Cuts off the part inflate did not fill, so the size equals the bytes produced and the
        // next round appends right behind them.
        out.resize(before + piece - zs.avail_out);
        if (rc == Z_OK && zs.avail_out != 0 && zs.avail_in == 0) {
            rc = Z_BUF_ERROR;  // the input ended before the stream did
        }
        // With the output full, a buffer error just asks for more room, so the loop continues with
        // another piece.
        if (rc == Z_BUF_ERROR && zs.avail_out == 0 && out.size() <= kMaxOutput) rc = Z_OK;
    }
    const std::uint64_t produced = out.size();
    std::string message = zs.msg ? zs.msg : "";
    inflateEnd(&zs);
    // The limit is tested before success, so a stream that ends on the one extra byte is refused
    // too.
    if (produced > kMaxOutput) return fail(PyError::resource("decompressed data exceeds the 4 MiB limit"));
    if (rc == Z_STREAM_END) return rt.new_bytes(std::move(out));
    // zlib's own message wins where there is one. A buffer error gets a wording that names the
    // cut-off input.
    if (message.empty()) message = rc == Z_BUF_ERROR ? "incomplete or truncated stream" : zError(rc);
    return fail(PyError::value_error(std::move(message)));
}

// Names match exactly and in lower case. Null stands for an unknown name, and hexdigest turns it
// into a ValueError.
const EVP_MD* digest_of(std::string_view algorithm) {
    if (algorithm == "md5") return EVP_md5();
    if (algorithm == "sha1") return EVP_sha1();
    if (algorithm == "sha256") return EVP_sha256();
    if (algorithm == "sha512") return EVP_sha512();
    return nullptr;
}

PyResult<Value> hexdigest(NativeRuntime& rt, NativeCall call) {
    ZL_DO(expect_positional(call, "_hashlib.hexdigest", 2, 2));
    ZL_TRY(algorithm, native_expect_str(rt, call.positional[0]));
    // The view is taken after the algorithm name has been converted, so just the work charge lies
    // between it and the digest.
    ZL_TRY(data, bytes_view(rt, call.positional[1]));
    ZL_DO(rt.charge_work(data.size()));  // a work charge changes nothing in the heap
    const EVP_MD* md = digest_of(algorithm);
    if (md == nullptr) return fail(PyError::value_error("unsupported hash algorithm"));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &n, md, nullptr) != 1)
        return fail(PyError::runtime_error("digest computation failed"));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    // n is the digest length EVP_Digest reported, not the array's size: SHA-256 gives 32 bytes and
    // so 64 digits.
    hex.reserve(2 * n);
    for (unsigned int i = 0; i < n; ++i) {
        // The high half comes first, so the byte 0xAF is written as "af".
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 15]);
    }
    return rt.new_str(std::move(hex));
}

constexpr std::array kZlibFunctions{
    NativeFunction{"_zlib", "crc32", &crc32, nullptr},
    NativeFunction{"_zlib", "compress", &compress, nullptr},
    NativeFunction{"_zlib", "decompress", &decompress, nullptr},
};

constexpr std::array kHashlibFunctions{
    NativeFunction{"_hashlib", "hexdigest", &hexdigest, nullptr},
};

}  // namespace

// One file provides two modules; extern gives these const objects external linkage.
extern const NativeModule kZlibNativeModule{"_zlib", kZlibFunctions, {}};
extern const NativeModule kHashlibNativeModule{"_hashlib", kHashlibFunctions, {}};

}  // namespace tw::py
