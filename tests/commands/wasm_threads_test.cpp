// WebAssembly guest threads: one process, one shared memory, threads taking turns on the
// machine's scheduler; spawn limits, wait and notify, and how a thread ends its process.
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

class WasmThreadsTest : public command_test::WasmGuestTest {};

TEST_F(WasmThreadsTest, WorkersTakingTurnsPrintTheSameLinesEveryRun) {
    Machine m = fresh_machine();
    install(m, {"threads_turns.wasm"});
    const std::uint64_t memory = m.meter.memory_current();
    const std::string expected = "worker 0 runs\nworker 1 runs\nworker 2 runs\nworker 3 runs\ndone\n";
    for (int run = 0; run < 3; ++run) {
        auto r = run_in(m, "./threads_turns.wasm");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
    }
    // Every thread store's charges went back with the process.
    EXPECT_EQ(m.meter.memory_current(), memory);
}

// Neither thread calls the host: each loses its turn only when its fuel slice ends, and the
// other one runs next.
TEST_F(WasmThreadsTest, SpinningThreadsAlternateOneSliceEach) {
    Machine m = fresh_machine();
    install(m, {"threads_spin.wasm"});
    auto r = run_in(m, "./threads_spin.wasm");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "01010101\n");
}

// Fifteen workers and the main thread are sixteen live threads: the next spawn answers -6. Once a
// worker has returned, a spawn succeeds again with a new id.
TEST_F(WasmThreadsTest, TheSeventeenthLiveThreadIsRefused) {
    Machine m = fresh_machine();
    install(m, {"threads_limit.wasm"});
    auto r = run_in(m, "./threads_limit.wasm");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "abcdefghijklmno!p\n");
}

TEST_F(WasmThreadsTest, AThreadEndsItsProcess) {
    Machine m = fresh_machine();
    install(m, {"threads_end.wasm"});
    // A trap in a worker ends the whole process, the sleeping main thread included.
    auto r = run_in(m, "./threads_end.wasm x");
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.err.rfind("/tmp/threads_end.wasm: wasm execution failed: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("unreachable"), std::string::npos) << r.err;
    // So does a worker's exit, with its status.
    r = run_in(m, "./threads_end.wasm x y");
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(r.err, "");
    // A worker that returns leaves the process running.
    r = run_in(m, "./threads_end.wasm x y z");
    EXPECT_EQ(r.status, 3) << r.err;
}

TEST_F(WasmThreadsTest, WaitAndNotifyAnswers) {
    Machine m = fresh_machine();
    install(m, {"threads_wait.wasm"});
    const std::uint64_t before = m.clock.now_ns();
    auto r = run_in(m, "./threads_wait.wasm");
    EXPECT_EQ(r.out, "1220\n");
    EXPECT_GE(m.clock.now_ns() - before, 5'000'000u) << "the timed wait passed on the virtual clock";
    EXPECT_EQ(r.status, 126);
    EXPECT_NE(r.err.find("unaligned or out-of-range thread wait address"), std::string::npos) << r.err;
}

// A clock whose timeline is full cannot hold a wait's deadline: that wait fails with errno 28
// (like poll_oneoff's), and nothing claims that a budget ran out.
TEST_F(WasmThreadsTest, AWaitTheClockCannotHoldFailsWithAnErrno) {
    Machine m = fresh_machine();
    install(m, {"threads_wait.wasm"});
    while (m.clock.add_timer(999'999, 3'600'000'000'000).has_value()) {
    }
    auto r = run_in(m, "./threads_wait.wasm");
    EXPECT_EQ(r.out, std::string("12") + static_cast<char>('0' + 28) + "0\n");
    EXPECT_EQ(r.status, 126) << "the unaligned wait still traps";
    EXPECT_FALSE(m.meter.stop_reason().has_value());
}

std::string leb(std::uint64_t v) {
    std::string out;
    do {
        const auto byte = static_cast<char>(v & 0x7F);
        v >>= 7;
        out.push_back(static_cast<char>(v != 0 ? (byte | 0x80) : byte));
    } while (v != 0);
    return out;
}

std::string custom(std::string_view name, std::string_view content) {
    const std::string body = leb(name.size()) + std::string(name) + std::string(content);
    return std::string(1, '\0') + leb(body.size()) + body;
}

// The threaded marker and a dylink.0 with only the main-TLS classification.
std::string threaded_dynamic(std::string module) {
    const std::string name = "tarnwick.main-tls";
    const std::string tls = leb(name.size()) + name + leb(1);
    return module + custom("tarnwick.abi", "tarnwick-wasi-sdk34-cpython3137-threads-v3") +
           custom("dylink.0", std::string(1, '\x81') + leb(tls.size()) + tls);
}

TEST_F(WasmThreadsTest, AThreadedDynamicProgramReadiesItsWorkers) {
    Machine m = fresh_machine();
    const std::string module = command_test::guest_bytes("threads_dynamic.wasm");
    ASSERT_TRUE(m.vfs.write_file("/tmp/td.wasm", threaded_dynamic(module), 0755).has_value());
    const std::uint64_t memory = m.meter.memory_current();
    auto r = run_in(m, "./td.wasm");
    EXPECT_EQ(m.meter.memory_current(), memory);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ready\nmain\n");
    const struct {
        const char* args;
        const char* error;
    } faults[] = {
        {"x", "invalid worker stack readiness: low=1024 high=1024"},
        {"x y", "worker stack pointer exceeds bounds"},
        {"x y z", "invalid worker stack readiness: low=1024 high=8192"},  // the main thread
    };
    for (const auto& f : faults) {
        r = run_in(m, fmt::format("./td.wasm {}", f.args));
        EXPECT_EQ(r.status, 126) << f.args;
        EXPECT_NE(r.err.find(f.error), std::string::npos) << r.err;
    }
    // The threaded marker without the executable's dylink.0.
    ASSERT_TRUE(m.vfs.write_file("/tmp/nodylink.wasm",
                                 module + custom("tarnwick.abi", "tarnwick-wasi-sdk34-cpython3137-threads-v3"), 0755)
                    .has_value());
    r = run_in(m, "./nodylink.wasm");
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.err, "/tmp/nodylink.wasm: missing executable dylink.0\n");
}

// A closure made by one thread is published to the others: a worker started later finds it in its
// own table, and a release published before its start leaves the slot empty there too.
TEST_F(WasmThreadsTest, ClosuresPublishedByOneThreadAreCallableFromOthers) {
    Machine m = fresh_machine();
    const std::string module = command_test::guest_bytes("threads_ffi.wasm");
    ASSERT_TRUE(m.vfs.write_file("/tmp/ffi.wasm", threaded_dynamic(module), 0755).has_value());
    const std::uint64_t memory = m.meter.memory_current();
    auto r = run_in(m, "./ffi.wasm");
    EXPECT_EQ(r.status, 42) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(m.meter.memory_current(), memory);
    r = run_in(m, "./ffi.wasm released");
    EXPECT_EQ(r.status, 126);
    EXPECT_NE(r.err.find("uninitialized element"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tw
