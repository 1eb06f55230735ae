// WebAssembly guest threads: one process, one shared memory, threads taking turns on the
// machine's scheduler; spawn limits, wait and notify, and how a thread ends its process.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "commands/wasm/abi.h"
#include "commands/wasm/engine.h"
#include "commands/wasm/threaded_dynamic.h"
#include "commands/wasm/threads.h"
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

// While a worker waits for input, the main thread's timed waits run out on the virtual clock, one
// a second: the process waits for the pipe and the earliest deadline together.
TEST_F(WasmThreadsTest, AThreadBlockedOnInputAndOneInTimedWaits) {
    Machine m = fresh_machine();
    install(m, {"threads_read.wasm"});
    auto r = run_in(m, "(sleep 3.5; echo hi) | ./threads_read.wasm");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hi\n3\n");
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

// A threaded dynamic-loading executable with needed libraries compiles with its start function
// exported as "__tarnwick_executable_start" in place of its start section.
TEST(ExecutableStartExport, TheStartSectionBecomesAnExport) {
    using namespace std::string_literals;
    const std::string head = "\0asm\x01\0\0\0"s + "\x01\x04\x01\x60\x00\x00"s + "\x03\x02\x01\x00"s;
    const std::string exports = "\x07\x05\x01\x01\x66\x00\x00"s, start = "\x08\x01\x00"s;
    const std::string code = "\x0a\x04\x01\x02\x00\x0b"s;
    wasm::ExecutableAbi abi;
    abi.kind = wasm::ThreadAbiKind::ThreadedDynamic;
    auto dylink = std::make_shared<wasm::ExecutableDylink>();
    dylink->needed = {"liba.so"};
    dylink->start_function = 0;
    abi.dylink = dylink;
    auto rewritten = wasm::rewrite_executable_start_export(head + exports + start + code, &abi);
    ASSERT_TRUE(rewritten.has_value() && rewritten->has_value()) << (rewritten ? "" : rewritten.error());
    const std::string name = "__tarnwick_executable_start";
    EXPECT_EQ(**rewritten, head + "\x07\x23\x02\x01\x66\x00\x00\x1b"s + name + "\x00\x00"s + code);
    auto module = wasm::compile_module(**rewritten);
    ASSERT_TRUE(module.has_value()) << module.error();
    EXPECT_EQ(tw_module_export_count(module->get()), 2u);
    EXPECT_EQ(wasm::rewrite_executable_start_export(head + start + code, &abi).error(),
              "dynamic executable startup requires an export section");
    // Without needed libraries the bytes are compiled as they are.
    dylink->needed.clear();
    EXPECT_FALSE(wasm::rewrite_executable_start_export(head + exports + start + code, &abi)->has_value());
}

// dylink.0 of a threaded side library: its layout, the deferred-initialization revision, and more.
std::string library_dylink(const std::string& more = {}) {
    const std::string deferred = leb(22) + "tarnwick.deferred-init" + leb(1);
    const std::string layout = leb(64) + leb(2) + leb(2) + leb(0);
    return std::string(1, '\x01') + leb(layout.size()) + layout + std::string(1, '\x80') + leb(deferred.size()) +
           deferred + more;
}

std::string threaded_library(std::string module, const std::string& dylink) {
    return module + custom("tarnwick.abi", "tarnwick-wasi-sdk34-cpython3137-threads-v3") + custom("dylink.0", dylink);
}

class ThreadedAdmissionTest : public command_test::WasmGuestTest {
protected:
    Result<wasm::AdmittedLibrary, std::string> admit(const std::string& bytes) {
        EXPECT_TRUE(m.vfs.write_file("/lib/side.so", bytes, 0755).has_value());
        return wasm::admit_threaded_library(m, counter, "/lib/side.so", registry);
    }
    Machine m = fresh_machine();
    wasm::WasmChargeCounter counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    wasm::ThreadedRegistry registry;
};

TEST_F(ThreadedAdmissionTest, AnAdmittedLibraryCarriesItsLayoutSymbolsAndCharges) {
    const std::string module = command_test::guest_bytes("side_threaded.wasm");
    const std::uint64_t memory = m.meter.memory_current();
    auto lib = admit(threaded_library(module, library_dylink()));
    ASSERT_TRUE(lib.has_value()) << lib.error();
    EXPECT_EQ(lib->memory_size, 64u);
    EXPECT_EQ(lib->table_size, 2u);
    EXPECT_EQ(lib->tls_size, 16u);
    EXPECT_EQ(lib->tls_align, 4u);
    ASSERT_EQ(lib->function_exports.size(), 2u);
    EXPECT_EQ(lib->function_exports[0].first, "seven");
    EXPECT_EQ(lib->reexports, (std::set<std::string>{"ext_again"}));
    EXPECT_EQ(lib->data_exports.at("value"), 16u);
    EXPECT_EQ(lib->element_functions.size(), 2u);
    EXPECT_EQ(lib->table_base_import, 0u);
    // Only the image stays charged, and it is counted for the process.
    EXPECT_EQ(m.meter.memory_current() - memory, counter->load());
    EXPECT_GT(counter->load(), 65'536u);
}

TEST_F(ThreadedAdmissionTest, LibrariesOutsideTheThreadedRulesAreRefused) {
    const std::string module = command_test::guest_bytes("side_threaded.wasm");
    const std::string deferred = leb(22) + "tarnwick.deferred-init" + leb(1);
    const std::string slash = leb(1) + leb(5) + "a/b.so";
    const struct {
        std::string bytes;
        std::string error;
    } cases[] = {
        {threaded_library(command_test::guest_bytes("side_threaded_active.wasm"), library_dylink()),
         "threaded side data requires guarded passive initialization"},
        {threaded_library(command_test::guest_bytes("side_threaded_elem.wasm"), library_dylink()),
         "threaded side element segment exceeds assigned table placement"},
        {module + custom("dylink.0", library_dylink()), "threaded dynamic ABI mismatch"},
        {threaded_library(module, library_dylink(std::string(1, '\x02') + leb(slash.size()) + slash)),
         "invalid dylink dependency"},
        {threaded_library(module, library_dylink(std::string(1, '\x81') + leb(deferred.size()) + deferred)),
         "unsupported dylink metadata subsection"},
        {threaded_library(module, std::string(1, '\x01') + leb(4) + leb(64) + leb(2) + leb(2) + leb(0)),
         "threaded side lacks tarnwick.deferred-init revision 1"},
    };
    for (const auto& c : cases) {
        auto lib = admit(c.bytes);
        ASSERT_FALSE(lib.has_value()) << c.error;
        EXPECT_EQ(lib.error(), c.error);
    }
    // Every attempt counts: the 257th of the process is refused whatever it holds.
    while (registry.admissions < wasm::kMaxThreadedAdmissions) (void)admit(module);
    EXPECT_EQ(admit(threaded_library(module, library_dylink())).error(), "threaded dynamic admission exhausted or failed");
}

}  // namespace
}  // namespace tw
