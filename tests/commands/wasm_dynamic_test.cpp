// WebAssembly side libraries and the FFI: dlopen, dlsym and dlerror of the second loader ABI,
// dependencies loaded in order, the limits of dylink.0, FFI invoke and closures, and the nested
// guest calls they make with their budget.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "commands/wasm/dylink.h"
#include "kernel/machine.h"
#include "run_fixture.h"
#include "wasm_guest_fixture.h"

namespace tw {
namespace {

using command_test::fresh_machine;
using command_test::guest_bytes;
using command_test::run_in;

using command_test::leb;

std::string str(std::string_view s) { return leb(s.size()) + std::string(s); }
std::string sub(std::uint8_t id, const std::string& payload) { return std::string(1, char(id)) + leb(payload.size()) + payload; }
std::string custom(std::string_view name, const std::string& content) {
    const std::string payload = str(name) + content;
    return std::string(1, '\0') + leb(payload.size()) + payload;
}
std::string memory_info(std::uint32_t size, std::uint32_t align, std::uint32_t table = 0, std::uint32_t table_align = 0) {
    return sub(1, leb(size) + leb(align) + leb(table) + leb(table_align));
}
std::string needed(std::initializer_list<std::string_view> names) {
    std::string p = leb(names.size());
    for (auto n : names) p += str(n);
    return sub(2, p);
}
const std::string kV2Marker = custom("tarnwick.abi", "tarnwick-wasi-sdk34-cpython3137-v2");

class WasmDynamicTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef TW_WASM_GUESTS
        GTEST_SKIP() << "the guest toolchain (clang-16 for wasm32-wasi, wasi-libc, wabt) is not installed";
#endif
        m = fresh_machine();
        put("/tmp/dlmain.wasm", guest_bytes("dlmain.wasm") + kV2Marker);
        put("/tmp/ffimain.wasm", guest_bytes("ffimain.wasm") + kV2Marker);
    }
    void put(const std::string& path, const std::string& bytes) {
        ASSERT_FALSE(bytes.empty()) << path;
        ASSERT_TRUE(m.vfs.write_file(path, bytes, 0755).has_value()) << path;
    }
    // A side library: the guest's bytes with the given dylink.0 content and the marker.
    void library(const std::string& path, std::string_view guest, const std::string& dylink) {
        put(path, guest_bytes(guest) + custom("dylink.0", dylink) + kV2Marker);
    }
    Machine m;
};

TEST_F(WasmDynamicTest, OpenLooksUpAndCallsASymbolAndReportsMissingOnes) {
    library("/lib/liba.so", "sidea.wasm", memory_info(32, 2));
    auto r = run_in(m, "./dlmain.wasm /lib/liba.so add_seven");
    EXPECT_EQ(r.out, "ctor a\n") << r.err;
    EXPECT_EQ(r.status, 42);
    // A missing library and a missing symbol, with the loader's texts.
    r = run_in(m, "./dlmain.wasm /lib/nothere.so /lib/liba.so nosuch add_seven");
    EXPECT_EQ(r.out, "dlopen: No such file or directory: /lib/nothere.so\nctor a\n"
                     "dlsym: missing dynamic symbol: nosuch\n") << r.err;
    EXPECT_EQ(r.status, 42);
    // A second open of the same path gives the same handle without loading again.
    r = run_in(m, "./dlmain.wasm /lib/liba.so add_seven /lib/../lib/liba.so add_seven");
    EXPECT_EQ(r.out, "ctor a\n") << r.err;
    EXPECT_EQ(r.status, 84);
}

// The null path, the whole program's scope, and the error buffer: a message cut to the buffer
// and gone once read.
TEST_F(WasmDynamicTest, NullPathFlagsAndTheErrorBuffer) {
    library("/lib/liba.so", "sidea.wasm", memory_info(32, 2));
    auto r = run_in(m, "./dlmain.wasm ? /lib/liba.so '*' add_seven %nosuchsymbolname '#' '#'");
    EXPECT_EQ(r.out, "dlopen: unsupported dlopen flags\nctor a\ndlsym: missing dynamic symbol: add_seven\nmissing d\n\n")
        << r.err;
    EXPECT_EQ(r.status, 0);
}

// A load error longer than the 2047 bytes kept is cut where a character begins, never inside one.
TEST_F(WasmDynamicTest, ALongLoadErrorIsCutAtACharacterBoundary) {
    std::string path = "/lib";
    for (int i = 0; i < 11; ++i) {
        path += "/";
        for (int j = 0; j < 100; ++j) path += "\xc3\xa9";  // é
    }
    auto r = run_in(m, fmt::format("./dlmain.wasm '{}'", path));
    const std::string message = "No such file or directory: " + path;
    ASSERT_GT(message.size(), 2047u);
    // Byte 2047 falls inside an é: the text keeps the 2046 bytes before it.
    ASSERT_EQ(static_cast<unsigned char>(message[2046]) & 0xC0, 0xC0);
    EXPECT_EQ(r.out, "dlopen: " + message.substr(0, 2046) + "\n") << r.err;
}

// A refused or missing open fails alone; a load that failed half-way stops later ones.
TEST_F(WasmDynamicTest, OnlyAHalfFinishedLoadStopsLaterOnes) {
    library("/lib/liba.so", "sidea.wasm", memory_info(32, 2));
    library("/lib/libd.so", "sideb.wasm", memory_info(32, 2) + needed({"missing.so"}));
    auto r = run_in(m, "./dlmain.wasm !/lib/liba.so /lib/nothere.so /lib/liba.so add_seven");
    EXPECT_EQ(r.out, "dlopen: unsupported dlopen flags\ndlopen: No such file or directory: /lib/nothere.so\nctor a\n");
    EXPECT_EQ(r.status, 42);
    r = run_in(m, "./dlmain.wasm /lib/libd.so /lib/liba.so");
    EXPECT_EQ(r.out, "dlopen: No such file or directory: /lib/missing.so\n"
                     "dlopen: nested loading or loading after failure is unsupported\n");
}

// The first loader ABI: its own marker, no needed libraries, and libraries of at most 4 MiB.
TEST_F(WasmDynamicTest, TheFirstLoaderAbi) {
    const std::string v1 = custom("tarnwick.abi", "tarnwick-wasi-sdk24-cpython3137-v1");
    std::string main = guest_bytes("dlmain.wasm");
    for (std::size_t at = main.find("tarnwick_dylink_v2"); at != std::string::npos; at = main.find("tarnwick_dylink_v2"))
        main[at + 17] = '1';
    put("/tmp/dlmain1.wasm", main + v1);
    const std::string a = guest_bytes("sidea.wasm");
    put("/lib/liba.so", a + custom("dylink.0", memory_info(32, 2)) + v1);
    put("/lib/libn.so", a + custom("dylink.0", memory_info(32, 2) + needed({"liba.so"})) + v1);
    put("/lib/big.so", a + custom("dylink.0", memory_info(32, 2)) + custom("pad", std::string(4'194'304, '\0')) + v1);
    put("/lib/liba2.so", a + custom("dylink.0", memory_info(32, 2)) + kV2Marker);
    auto r = run_in(m, "./dlmain1.wasm /lib/liba.so add_seven");
    EXPECT_EQ(r.out, "ctor a\n") << r.err;
    EXPECT_EQ(r.status, 42);
    for (const auto& [path, error] : std::initializer_list<std::pair<const char*, const char*>>{
             {"/lib/libn.so", "dylink needed libraries are unsupported or exceed limit"},
             {"/lib/big.so", "dynamic library exceeds size limit"},
             {"/lib/liba2.so", "dynamic loading ABI mismatch: expected tarnwick-wasi-sdk24-cpython3137-v1"},
         })
        EXPECT_EQ(run_in(m, fmt::format("./dlmain1.wasm {}", path)).out, fmt::format("dlopen: {}\n", error));
}

TEST_F(WasmDynamicTest, NeededLibrariesLoadFirstInTheirOrder) {
    library("/lib/liba.so", "sidea.wasm", memory_info(32, 2));
    library("/usr/local/lib/libb.so", "sideb.wasm", memory_info(32, 2));
    library("/lib/libc.so", "sidec.wasm", memory_info(32, 2) + needed({"libb.so", "liba.so"}));
    // add_fourteen calls add_seven through its import and through its GOT slot; a handle's
    // lookup reaches the symbols of its dependencies.
    auto r = run_in(m, "./dlmain.wasm /lib/libc.so add_fourteen add_seven twice");
    EXPECT_EQ(r.out, "ctor b\nctor a\nctor c\n") << r.err;
    EXPECT_EQ(r.status, (49 + 42 + 70) & 0xFF);
    // Dependencies that name each other.
    library("/lib/libx.so", "sideb.wasm", memory_info(32, 2) + needed({"liby.so"}));
    library("/lib/liby.so", "sideb.wasm", memory_info(32, 2) + needed({"libx.so"}));
    r = run_in(m, "./dlmain.wasm /lib/libx.so");
    EXPECT_EQ(r.out, "dlopen: cyclic dylink dependency graph\n");
}

TEST_F(WasmDynamicTest, OversizedOrMalformedMetadataIsRefused) {
    std::string many;
    for (int i = 0; i < 33; ++i) many += str(fmt::format("l{}.so", i));
    struct Case {
        std::string library;
        std::string error;
    };
    const std::string a = guest_bytes("sidea.wasm");
    const auto with = [&](const std::string& dylink) { return a + custom("dylink.0", dylink) + kV2Marker; };
    const std::vector<Case> cases{
        {with(memory_info(32, 2, 0, 15)), "dylink memory or table layout exceeds limit"},
        {with(memory_info(67'108'865, 0)), "dylink memory or table layout exceeds limit"},
        {with(memory_info(32, 2) + sub(2, leb(33) + many)), "dylink needed libraries are unsupported or exceed limit"},
        {with(memory_info(32, 2) + needed({"sub/x.so"})), "invalid or duplicate dylink dependency filename"},
        {with(memory_info(32, 2) + needed({"x.so", "x.so"})), "invalid or duplicate dylink dependency filename"},
        {with(memory_info(32, 2) + sub(3, leb(1) + str("f") + leb(0))), "dylink symbol flags and TLS are unsupported"},
        {with(sub(1, leb(32) + leb(2) + leb(0) + leb(0) + "x")), "invalid dylink metadata length"},
        {with(needed({})), "library is missing dylink memory layout"},
        {with(memory_info(32, 2) + sub(5, leb(0))), "unsupported dylink metadata subsection"},
        {with(sub(1, std::string("\x80\x80\x80\x80\x10", 5) + leb(0) + leb(0) + leb(0))), "overflow in dylink metadata"},
        {with(memory_info(32, 2) + memory_info(32, 2)), "duplicate dylink memory layout"},
        {with(memory_info(32, 2)) + custom("dylink.0", memory_info(32, 2)), "duplicate or oversized dylink metadata"},
        {a + custom("dylink.0", memory_info(32, 2) + std::string(1'048'577 - memory_info(32, 2).size(), '\0')) + kV2Marker,
         "duplicate or oversized dylink metadata"},
        {a + kV2Marker, "library is missing dylink.0"},
        {a + custom("dylink.0", memory_info(32, 2)),
         "dynamic loading ABI mismatch: expected tarnwick-wasi-sdk34-cpython3137-v2"},
        {std::string("\0asm\2\0\0\0", 8), "expected wasm32 core module"},
    };
    for (const Case& c : cases) {
        put("/lib/bad.so", c.library);
        auto r = run_in(m, "./dlmain.wasm /lib/bad.so");
        EXPECT_EQ(r.out, "dlopen: " + c.error + "\n") << r.err;
    }
    // Exactly 1 MiB of metadata passes the walk.
    put("/lib/big.so",
        a + custom("dylink.0", memory_info(32, 2) + sub(0x7F, std::string(1'048'576 - memory_info(32, 2).size() - 4, '\0'))) +
            kV2Marker);
    EXPECT_EQ(run_in(m, "./dlmain.wasm /lib/big.so").out, "dlopen: unsupported dylink metadata subsection\n");
}

TEST(WasmDylinkReaders, ExecutableProfile) {
    using wasm::read_executable_dylink;
    const std::string tls = sub(0x81, str("tarnwick.main-tls") + leb(1));
    auto ok = read_executable_dylink(memory_info(0, 0, 0, 16) + needed({"a.so", "b.so"}) + tls);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->needed, (std::vector<std::string>{"a.so", "b.so"}));
    EXPECT_EQ(read_executable_dylink(needed({"a.so"}) + needed({"b.so"}) + tls).error(), "duplicate executable dylink subsection");
    EXPECT_EQ(read_executable_dylink(needed({"a.so"})).error(), "main TLS exports require a versioned protocol");
    EXPECT_EQ(read_executable_dylink(sub(2, leb(1) + leb(0)) + tls).error(), "invalid dylink symbol length");
    EXPECT_EQ(read_executable_dylink(sub(1, std::string("\x80\x80\x80\x80\x10", 5))).error(), "dylink integer overflow");
    EXPECT_EQ(read_executable_dylink(sub(3, leb(1) + str("x") + leb(0x400)) + tls).error(), "invalid executable symbol flags");
    EXPECT_EQ(read_executable_dylink(sub(0x80, str("tarnwick.deferred-init") + leb(1)) + tls).error(),
              "unsupported executable dylink subsection");
    auto big = wasm::read_library_dylink(sub(1, std::string("\x80\x80\x80\x80\x0F", 5) + leb(0) + leb(0) + leb(0)), true, false);
    EXPECT_EQ(big.error(), "dylink memory or table layout exceeds limit");  // 4,026,531,840 bytes
}

TEST_F(WasmDynamicTest, InvokeAndClosuresCallAcrossWithTheirArguments) {
    const std::uint64_t memory = (run_in(m, "true"), m.meter.memory_current());
    for (const char* mode : {"invoke", "closure", "slots"}) {
        auto r = run_in(m, fmt::format("./ffimain.wasm {}", mode));
        EXPECT_EQ(r.status, 0) << mode << ": " << r.err;
    }
    // A dispatcher that reports a failure ends the guest's call of the closure.
    auto failed = run_in(m, "./ffimain.wasm fail");
    EXPECT_EQ(failed.status, 126);
    EXPECT_NE(failed.err.find("FFI callback dispatcher failed"), std::string::npos) << failed.err;
    // Eight nested calls at once succeed; the ninth fails and ends the guest.
    auto r = run_in(m, "./ffimain.wasm nest 1 2 3 4 5 6 7 8");
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_in(m, "./ffimain.wasm nest 1 2 3 4 5 6 7 8 9");
    EXPECT_EQ(r.status, 126);
    EXPECT_NE(r.err.find("nested Wasm fiber limit exceeded"), std::string::npos) << r.err;
    // Every fiber's charge and every closure's slot went back with its process.
    EXPECT_LT(m.meter.memory_current(), memory + 64);
}

// With less than a fiber's stack of memory left, the first nested call ends the guest with the
// memory budget's exhaustion.
TEST_F(WasmDynamicTest, ANestedCallBeyondTheMemoryBudgetIsRefused) {
    run_in(m, "true");
    MachineLimits limits = command_test::kRoomyLimits;
    limits.memory = m.meter.memory_current() + 270'336 + 2'097'152 + 131'072 + 1'000'000;
    m = fresh_machine(limits);
    put("/tmp/ffimain.wasm", guest_bytes("ffimain.wasm") + kV2Marker);
    EXPECT_EQ(run_in(m, "./ffimain.wasm nest").status, 0);
    auto r = run_in(m, "./ffimain.wasm nest 1");
    EXPECT_EQ(r.status, 137) << r.err;
    EXPECT_EQ(m.meter.stop_reason(), StopReason::memory_exhausted);
}

// A process killed while suspended several nested calls deep releases all of them.
TEST_F(WasmDynamicTest, KillingAGuestSuspendedInNestedCallsReleasesThem) {
    run_in(m, "true");
    const std::uint64_t memory = m.meter.memory_current();
    auto r = run_in(m, "./ffimain.wasm block 1 2 3 & sleep 1; kill -9 $!; wait $!; echo $?");
    EXPECT_EQ(r.out, "137\n") << r.err;
    EXPECT_TRUE(m.clock.pending().empty());
    EXPECT_LT(m.meter.memory_current(), memory + 64);
}

}  // namespace
}  // namespace tw
