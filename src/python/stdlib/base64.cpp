// The `_base64` native module: RFC 4648 Base64 in the standard and the URL-safe alphabet, with
// canonical padding required when decoding and every byte outside the alphabet refused.
#include <fmt/format.h>

#include <array>
#include <string>

#include "python/objects/descriptors.h"
#include "python/stdlib/native_checks.h"
#include "python/stdlib/native_rows.h"
#include "python/vm/call.h"
#include "python/vm/try.h"

namespace tw::py {

namespace {

// Turns bytes into Base64 text and back, with the alphabet passed in as a parameter so that one
// encoder and one decoder serve both variants. The four entry points choose an alphabet and call
// encode_body or decode_body, which check the arguments and charge memory and work before encode
// or decode runs. Faults in the text travel up from decode as a message, and decode_body turns
// them into a ValueError.
constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the standard alphabet only at positions 62 and 63: the bytes FB FF give "+/8="
// there and "-_8=" here.
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, std::string_view alphabet) {
    std::string out;
    // Exact output size, rounded up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Each byte passes through uint8_t first, since a plain char may be signed and would smear
        // ones over the higher bits. "Hi!" splits into 18, 6, 36, 33 and becomes "SGkh".
        const std::uint32_t v = (std::uint32_t(std::uint8_t(data[i])) << 16) | (std::uint32_t(std::uint8_t(data[i + 1])) << 8) |
                                std::uint8_t(data[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = data.size() - i;
    // One byte left is 8 bits, spread over two symbols with four zero bits at the end: "H" becomes
    // "SA==". Two bytes left take three symbols: "Hi" becomes "SGk=".
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t(std::uint8_t(data[i])) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t(std::uint8_t(data[i])) << 16) | (std::uint32_t(std::uint8_t(data[i + 1])) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The decoded bytes, or the codec's description of the fault.
std::expected<std::string, std::string> decode(std::string_view in, std::string_view alphabet) {
    std::array<int, 256> table;
    // Minus one marks a byte outside the alphabet. "=" is such a byte, so one standing before the
    // last symbol is refused: "SG=h" reports symbol 61 at offset 2.
    table.fill(-1);
    for (std::size_t k = 0; k < alphabet.size(); ++k) table[std::uint8_t(alphabet[k])] = int(k);
    // Symbols before the padding.
    std::size_t symbols = in.size();
    while (symbols > 0 && in[symbols - 1] == '=') --symbols;
    const std::size_t pad = in.size() - symbols;
    for (std::size_t k = 0; k < symbols; ++k)
        if (table[std::uint8_t(in[k])] < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", std::uint8_t(in[k]), k));
    // A lone symbol in the last group holds 6 bits, too few for a byte, whatever padding follows.
    if (symbols % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", symbols));
    // Two symbols in the last group need two "=", three need one, and a full group needs none.
    const std::size_t need = symbols % 4 == 0 ? 0 : 4 - symbols % 4;
    if (pad > 2 && need == 0 && pad % 4 != 0) {
        // "=" where no padding may stand.
        return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", int('='), symbols));
    }
    if (pad != need) return std::unexpected(std::string("Invalid padding"));
    std::string out;
    out.reserve(symbols / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t k = 0; k < symbols; ++k) {
        // Old bits fall off the top of acc, which does no harm: at most 12 low bits are still in
        // use. For "SGk", 18 and 6 give 1158, and 1158 >> 4 is 72, "H"; four bits wait for the
        // next symbol.
        acc = (acc << 6) | std::uint32_t(table[std::uint8_t(in[k])]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    // Leftover bits must be zero so that each byte string has one spelling. "SB==" would decode to
    // "H" just like "SA==", but its leftover bits are 0001, so it is refused. Bits remain only
    // after two or more symbols, so symbols - 1 cannot wrap.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", std::uint8_t(in[symbols - 1]), symbols - 1));
    return out;
}

PyResult<Value> encode_body(NativeRuntime& rt, const NativeCall& call, std::string_view alphabet, std::string_view name) {
    TRY_DO(expect_positional(call, name, 1, 1));
    TRY_ASSIGN(data, py_expect_bytes_like(rt, call.positional[0]));
    // Charged before the result is built, so a refused charge stops the call before that memory is
    // taken.
    TRY_DO(rt.charge_memory((data.size() + 2) / 3 * 4));
    TRY_DO(rt.charge_work(data.size()));
    return rt.new_bytes(encode(data, alphabet));
}

PyResult<Value> decode_body(NativeRuntime& rt, const NativeCall& call, std::string_view alphabet, std::string_view name) {
    TRY_DO(expect_positional(call, name, 1, 1));
    TRY_ASSIGN(data, py_expect_bytes_like(rt, call.positional[0]));
    // The input length is an upper bound, as four characters give at most three bytes.
    TRY_DO(rt.charge_memory(data.size()));
    TRY_DO(rt.charge_work(data.size()));
    auto out = decode(data, alphabet);
    if (!out) return fail(PyError::value_error(fmt::format("invalid base64 data: {}", out.error())));
    return rt.new_bytes(std::move(*out));
}

// The table below holds plain function pointers, which cannot carry an alphabet, hence one small
// function per name.
PyResult<Value> b64encode(NativeRuntime& rt, NativeCall call) { return encode_body(rt, call, kStandard, "b64encode"); }
PyResult<Value> b64decode(NativeRuntime& rt, NativeCall call) { return decode_body(rt, call, kStandard, "b64decode"); }
PyResult<Value> urlsafe_b64encode(NativeRuntime& rt, NativeCall call) {
    return encode_body(rt, call, kUrlSafe, "urlsafe_b64encode");
}
PyResult<Value> urlsafe_b64decode(NativeRuntime& rt, NativeCall call) {
    return decode_body(rt, call, kUrlSafe, "urlsafe_b64decode");
}

constexpr std::array kFunctions{
    NativeFunction{"_base64", "b64encode", &b64encode, nullptr},
    NativeFunction{"_base64", "b64decode", &b64decode, nullptr},
    NativeFunction{"_base64", "urlsafe_b64encode", &urlsafe_b64encode, nullptr},
    NativeFunction{"_base64", "urlsafe_b64decode", &urlsafe_b64decode, nullptr},
};

}  // namespace

extern const NativeModule kBase64NativeModule{"_base64", kFunctions, {}};

}  // namespace tw::py
