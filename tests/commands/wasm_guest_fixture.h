// WebAssembly guests for the command tests: the programs built from tests/wasm_guests in the build
// tree, and a fixture that skips when the guest toolchain is not installed.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <cstdint>
#include <string_view>

#include "kernel/machine.h"

namespace tw::command_test {

// A guest built in the build tree; empty without the guest toolchain.
inline std::string guest_bytes(std::string_view name) {
#ifdef TW_WASM_GUESTS
    std::ifstream in(std::string(TW_WASM_GUESTS) + "/" + std::string(name), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
#else
    return {};
#endif
}

class WasmGuestTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef TW_WASM_GUESTS
        GTEST_SKIP() << "the guest toolchain (clang-16 for wasm32-wasi, wasi-libc, wabt) is not installed";
#endif
    }
    // Copies guests from the build tree into the machine's /tmp.
    void install(Machine& m, std::initializer_list<std::string_view> names) {
        for (std::string_view name : names) {
            const std::string bytes = guest_bytes(name);
            ASSERT_FALSE(bytes.empty()) << name;
            ASSERT_TRUE(m.vfs.write_file(fmt::format("/tmp/{}", name), bytes, 0755).has_value());
        }
    }
};

// The unsigned LEB128 encoding of `v`, as module sections write sizes and indexes.
inline std::string leb(std::uint64_t v) {
    std::string out;
    do {
        const auto byte = static_cast<char>(v & 0x7F);
        v >>= 7;
        out.push_back(static_cast<char>(v != 0 ? (byte | 0x80) : byte));
    } while (v != 0);
    return out;
}

}  // namespace tw::command_test
