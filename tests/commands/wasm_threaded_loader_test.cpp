// The threaded loader as guests see it: open, symbol and error of tarnwick_dylink_v3 in every
// thread of a threaded program, the pending error texts, and libraries and closures published by
// one thread and used from another.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "kernel/machine.h"
#include "run_fixture.h"
#include "wasm_guest_fixture.h"

namespace tw {
namespace {

using command_test::fresh_machine;
using command_test::run_in;
using namespace std::string_literals;

using command_test::leb;

std::string custom(std::string_view name, std::string_view content) {
    const std::string body = leb(name.size()) + std::string(name) + std::string(content);
    return std::string(1, '\0') + leb(body.size()) + body;
}

constexpr std::string_view kThreadedMarker = "tarnwick-wasi-sdk34-cpython3137-threads-v3";

// The executable: the threaded marker and a dylink.0 with only the main-TLS classification.
std::string threaded_executable(const std::string& module) {
    const std::string name = "tarnwick.main-tls";
    const std::string tls = leb(name.size()) + name + leb(1);
    return module + custom("tarnwick.abi", kThreadedMarker) +
           custom("dylink.0", std::string(1, '\x81') + leb(tls.size()) + tls);
}

// A side library: the marker and a dylink.0 with its layout and the deferred initialization.
std::string threaded_library(const std::string& module, std::uint32_t memory_size, std::uint32_t memory_align,
                             std::uint32_t table_size, std::string_view needed = {}) {
    const std::string deferred = leb(22) + "tarnwick.deferred-init" + leb(1);
    const std::string layout = leb(memory_size) + leb(memory_align) + leb(table_size) + leb(0);
    std::string dylink = std::string(1, '\x01') + leb(layout.size()) + layout + std::string(1, '\x80') +
                         leb(deferred.size()) + deferred;
    if (!needed.empty()) {
        const std::string names = leb(1) + leb(needed.size()) + std::string(needed);
        dylink += std::string(1, '\x02') + leb(names.size()) + names;
    }
    return module + custom("tarnwick.abi", kThreadedMarker) + custom("dylink.0", dylink);
}

class ThreadedLoaderTest : public command_test::WasmGuestTest {
protected:
    void SetUp() override {
        command_test::WasmGuestTest::SetUp();
        if (IsSkipped()) return;
        put("/tmp/loader.wasm", threaded_executable(command_test::guest_bytes("threads_loader.wasm")), 0755);
        put("/lib/side.so", threaded_library(command_test::guest_bytes("side_loader.wasm"), 4, 2, 2));
        put("/lib/unaligned.so", threaded_library(command_test::guest_bytes("side_loader_unaligned.wasm"), 0, 0, 1));
        put("/lib/user.so", threaded_library(command_test::guest_bytes("side_loader_user.wasm"), 0, 0, 1, "side.so"));
        put("/lib/nested.so", threaded_library(command_test::guest_bytes("side_loader_nested.wasm"), 0, 0, 0));
    }
    void put(const std::string& path, const std::string& bytes, std::uint32_t mode = 0644) {
        ASSERT_TRUE(m.vfs.write_file(path, bytes, mode).has_value()) << path;
    }
    // The loader program run with `commands`.
    command_test::Ran loader(std::string_view commands) { return run_in(m, fmt::format("./loader.wasm {}", commands)); }

    Machine m = fresh_machine();
};

// Failures of open and symbol become the pending error that error hands over once,
// NUL-terminated; the guest goes on.
TEST_F(ThreadedLoaderTest, FailuresBecomeThePendingErrorText) {
    const struct {
        const char* commands;
        std::string out;
    } cases[] = {
        // The whole program, with valid and invalid flags.
        {"n2 n3 e64 e64", "n=-1\nn=0\ne=24:unsupported dlopen flags\0\ne=0:x\n"s},
        {"O/lib/side.so e64", "o=0\ne=24:unsupported dlopen flags\0\n"s},
        // A buffer of one byte takes only the NUL, and the message is gone.
        {"n3 e1 e64", "n=0\ne=0:\0\ne=0:x\n"s},
        {"h300 sseven e64", "s=0\ne=34:invalid threaded dependency handle\0\n"s},
        {"h2 sseven e64", "s=0\ne=37:threaded dependency not reconstructed\0\n"s},
        // Placement: malloc has no block for the library, or the library has no TLS alignment.
        {"z o/lib/side.so e64", "o=0\ne=32:threaded guest allocation failed\0\n"s},
        {"o/lib/unaligned.so e64", "o=0\ne=24:invalid loader alignment\0\n"s},
        // A worker that has not reported ready may not load.
        {"T o/lib/side.so e100 m", "o=0\ne=55:threaded loader reentry before readiness is unsupported\0\n"s},
    };
    for (const auto& c : cases) {
        auto r = loader(c.commands);
        EXPECT_EQ(r.status, 0) << c.commands << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.commands;
    }
}

// A file that is not there: the text names it. Cut to a small buffer, the text ends before a
// character that does not fit whole.
TEST_F(ThreadedLoaderTest, ErrorTextsAreCutWhereACharacterEnds) {
    auto r = loader("o/lib/\xc3\xa9t\xc3\xa9.so e4096");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.rfind("o=0\ne=", 0), 0u) << r.out;
    const std::size_t colon = r.out.find(':');
    const std::string text = r.out.substr(colon + 1, r.out.size() - colon - 3);
    const std::size_t at = text.find("\xc3\xa9");
    ASSERT_NE(at, std::string::npos) << text;
    // A buffer that would end inside the first "é": the text stops before it.
    r = loader(fmt::format("o/lib/\xc3\xa9t\xc3\xa9.so e{}", at + 2));
    EXPECT_EQ(r.out, fmt::format("o=0\ne={}:{}", at, text.substr(0, at)) + "\0\n"s);
}

TEST_F(ThreadedLoaderTest, MalformedLoaderArgumentsEndTheGuest) {
    auto r = loader("L");
    EXPECT_EQ(r.status, 126);
    EXPECT_NE(r.err.find("invalid threaded loader string length"), std::string::npos) << r.err;
    r = loader("e0");
    EXPECT_EQ(r.status, 126);
    EXPECT_NE(r.err.find("invalid threaded loader error buffer"), std::string::npos) << r.err;
}


// The executable's table holds its own functions first; the library's two functions get the next
// slots, its data the block malloc gave. Its constructor runs once, in the loading thread.
TEST_F(ThreadedLoaderTest, AnOpenedLibraryIsUsableAndLoadedOnce) {
    const std::uint64_t memory = m.meter.memory_current();
    auto r = loader("o/lib/side.so sseven c stwelve c sruns r o/lib/side.so");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "o=1\ns=6\nc=7\ns=7\nc=12\ns=65536\nr=1\no=1\n");
    EXPECT_EQ(m.meter.memory_current(), memory) << "the process gave back what loading charged";
    // The global lookup finds only libraries opened global.
    r = loader("g/lib/side.so h0 sseven c");
    EXPECT_EQ(r.out, "o=1\ns=6\nc=7\n") << r.err;
    r = loader("o/lib/side.so h4294967295 sseven e64");
    EXPECT_EQ(r.out, "o=1\ns=0\ne=29:missing dynamic symbol: seven\0\n"s) << r.err;
}

// A library and the library it needs are loaded as one batch, the dependency first; the
// dependency's symbols are found through the library's handle. (The side library's constructor,
// outside its element segment, took the slot after its table area.)
TEST_F(ThreadedLoaderTest, ALibraryBringsItsDependencies) {
    auto r = loader("o/lib/user.so sfourteen c sseven c h1 sruns r o/lib/side.so");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "o=2\ns=9\nc=14\ns=6\nc=7\ns=65536\nr=1\no=1\n");
}

// Each thread store holds its own instance of the library: a worker replays what the main thread
// loaded before it, and the main thread replays what a worker loaded once it returns from its
// wait. The constructor still ran once.
TEST_F(ThreadedLoaderTest, ALibraryLoadedByOneThreadIsUsableFromAnother) {
    const struct {
        const char* commands;
        const char* out;
    } cases[] = {
        {"o/lib/side.so t sseven c sruns r m stwelve c", "o=1\ns=6\nc=7\ns=65536\nr=1\ns=7\nc=12\n"},
        {"t o/lib/side.so m sseven c sruns r", "o=1\ns=6\nc=7\ns=65536\nr=1\n"},
        // Opened again in the other thread: the same handle, nothing loaded twice.
        {"o/lib/side.so t o/lib/side.so sruns r m", "o=1\no=1\ns=65536\nr=1\n"},
    };
    for (const auto& c : cases) {
        auto r = loader(c.commands);
        EXPECT_EQ(r.status, 0) << c.commands << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.commands;
    }
}


// While the main thread is inside open (its malloc runs through several fuel slices), the worker's
// open waits for the loader and then finds the library published: one load, one constructor run.
TEST_F(ThreadedLoaderTest, ASecondOpenWaitsForTheLoader) {
    auto r = loader("y p o/lib/side.so sruns r m o/lib/side.so w sruns r");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "o=1\no=1\ns=65536\nr=1\ns=65536\nr=1\n");
}

// While the main thread initializes a library (its constructor runs through several fuel slices)
// the worker, woken from its wait, waits for the initializer before it catches up; then it makes
// a closure and finds the library.
TEST_F(ThreadedLoaderTest, ACatchUpWaitsForTheInitializer) {
    auto r = loader("Y p q h0 sdispatch a1 k1 h1 sseven c m Q o/lib/side.so w");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "o=1\ns=3\na=0\nk=2\ns=6\nc=7\n");
}

// A constructor that fails, or that loads a library itself, leaves the process's loader failed:
// the open ends the guest with the failure instead of returning 0.
TEST_F(ThreadedLoaderTest, AFailedInitializationEndsTheGuest) {
    const struct {
        const char* commands;
        const char* error;
    } cases[] = {
        {"x o/lib/side.so e64", "unreachable"},
        {"o/lib/nested.so e64", "nested threaded loading is unsupported"},
    };
    for (const auto& c : cases) {
        auto r = loader(c.commands);
        EXPECT_EQ(r.status, 126) << c.commands;
        EXPECT_EQ(r.out, "") << c.commands;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
}


// A closure made by one thread reaches a worker started later at its start, and a worker already
// running when its wait returns; a release reaches it the same way.
TEST_F(ThreadedLoaderTest, ClosuresReachTheOtherThreadsAtTheirNextHostCall) {
    const struct {
        const char* commands;
        const char* out;
        int status;
    } cases[] = {
        {"h0 sdispatch a1 k41 t k9 m", "s=3\na=0\nk=42\nk=10\n", 0},
        {"h0 sdispatch p q k41 m a1 Q w", "s=3\na=0\nk=42\n", 0},
        {"h0 sdispatch a1 p q k41 m R Q w", "s=3\na=0\nR=0\n", 126},
    };
    for (const auto& c : cases) {
        auto r = loader(c.commands);
        EXPECT_EQ(r.status, c.status) << c.commands << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.commands;
        if (c.status != 0) EXPECT_NE(r.err.find("uninitialized element"), std::string::npos) << r.err;
    }
}

// A process holds at most 64 threaded closures, released ones included: the 65th gets ENOSPC.
TEST_F(ThreadedLoaderTest, TheSixtyFifthClosureIsRefused) {
    std::string commands, out;
    for (int i = 0; i < 64; ++i) {
        commands += "h0 sdispatch a1 ";
        out += "s=3\na=0\n";
    }
    auto r = loader(commands + "R h0 sdispatch a1");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out + "R=0\ns=3\na=51\n");
}


}  // namespace
}  // namespace tw
