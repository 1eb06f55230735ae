// WebAssembly programs run as machine processes: launch, pipelines, blocking reads, virtual
// clock waits, budgets, refused modules and traps; the module cache and precompiled companions.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "commands/wasm/engine.h"
#include "commands/wasm/guest.h"
#include "commands/wasm/host.h"
#include "commands/wasm/module_cache.h"
#include "base/panic.h"
#include "kernel/machine.h"
#include "run_fixture.h"
#include "wasm_guest_fixture.h"

namespace tw {
namespace {

using command_test::fresh_machine;
using command_test::guest_bytes;
using command_test::run_in;

class WasmTest : public command_test::WasmGuestTest {};

TEST_F(WasmTest, HelloPrintsItsArgumentsAndEnvironment) {
    Machine m = fresh_machine();
    install(m, {"hello.wasm"});
    auto r = run_in(m, "export GREETING=hi; ./hello.wasm a 'b c'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("arg 0: ./hello.wasm\narg 1: a\narg 2: b c\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("env GREETING=hi\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(WasmTest, GuestsRunInPipelines) {
    Machine m = fresh_machine();
    install(m, {"cat.wasm"});
    auto r = run_in(m, "echo hi | ./cat.wasm | tr a-z A-Z");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "HI\n");
    // Larger than a pipe's buffer and a guest read.
    r = run_in(m, "seq 1 30000 | ./cat.wasm | wc -l");
    EXPECT_EQ(r.out, "30000\n") << r.err;
    // Writes into a full pipe wait for the slow reader.
    r = run_in(m, "seq 1 100000 | ./cat.wasm | (sleep 3; wc -c)");
    EXPECT_EQ(r.out, "588895\n") << r.err;
}

// The reader blocks on the empty pipe without holding up the machine: the writer's sleep runs
// on the virtual clock, and the read resumes with the data.
TEST_F(WasmTest, ReadingAnEmptyPipeBlocksOnlyTheGuest) {
    Machine m = fresh_machine();
    install(m, {"cat.wasm"});
    const std::uint64_t before = m.clock.now_ns();
    auto r = run_in(m, "(sleep 2; echo late) | ./cat.wasm; echo done");
    EXPECT_EQ(r.out, "late\ndone\n") << r.err;
    EXPECT_GE(m.clock.now_ns() - before, 2'000'000'000u);
}

TEST_F(WasmTest, SleepingWaitsOnTheVirtualClockOnly) {
    Machine m = fresh_machine();
    install(m, {"sleep.wasm"});
    const std::uint64_t before = m.clock.now_ns();
    auto r = run_in(m, "./sleep.wasm 30000000000");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(std::stoull(r.out), 30'000'000'000ull) << r.out;
    EXPECT_GE(m.clock.now_ns() - before, 30'000'000'000u);
    // No timer of the finished wait is left in the clock.
    for (const auto& [key, event] : m.clock.pending()) EXPECT_LT(key.time_ns, before) << key.time_ns;
}

// A guest killed while it waits in poll_oneoff leaves no timer behind.
TEST_F(WasmTest, AKilledWaiterLeavesNoTimer) {
    Machine m = fresh_machine();
    install(m, {"sleep.wasm"});
    run_in(m, "true");
    const std::uint64_t memory = m.meter.memory_current();
    auto r = run_in(m, "./sleep.wasm 900000000000 & sleep 1; kill -9 $!; wait $!; echo $?");
    EXPECT_EQ(r.out, "137\n") << r.err;
    EXPECT_TRUE(m.clock.pending().empty());
    // Its admission charge (megabytes) is given back; only the shell's few bytes for $! remain.
    EXPECT_LT(m.meter.memory_current(), memory + 64);
}

TEST_F(WasmTest, ExitStatusesAndYields) {
    Machine m = fresh_machine();
    install(m, {"exit3.wasm", "yield.wasm", "sleep.wasm"});
    EXPECT_EQ(run_in(m, "./exit3.wasm").status, 3);
    auto r = run_in(m, "./yield.wasm");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(run_in(m, "./sleep.wasm 1 7").status, 7);
}

TEST_F(WasmTest, ASpinningGuestYieldsEverySliceAndEndsWithTheCpuBudget) {
    MachineLimits limits = command_test::kRoomyLimits;
    limits.cpu = 3'000'000;
    Machine m = fresh_machine(limits);
    install(m, {"spin.wasm"});
    auto r = run_in(m, "./spin.wasm");
    EXPECT_EQ(r.status, 137);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(m.meter.stop_reason(), StopReason::cpu_exhausted);
    EXPECT_EQ(m.meter.cpu_used(), limits.cpu);
}

TEST_F(WasmTest, GrowingPastTheMemoryCeilingIsRefused) {
    Machine m = fresh_machine();
    install(m, {"grow.wasm"});
    const std::uint64_t memory = m.meter.memory_current();
    auto r = run_in(m, "./grow.wasm");
    EXPECT_EQ(r.status, 0) << "the grow was granted";
    // Everything admission charged is given back.
    EXPECT_EQ(m.meter.memory_current(), memory);
}

TEST_F(WasmTest, RefusedModulesAndTraps) {
    Machine m = fresh_machine();
    install(m, {"trap.wasm", "noimport.wasm"});
    // Well formed, but its function does not leave the i32 its type promises.
    const std::string invalid("\0asm\x01\0\0\0"
                              "\x01\x05\x01\x60\x00\x01\x7f"
                              "\x03\x02\x01\x00"
                              "\x0a\x04\x01\x02\x00\x0b",
                              25);
    ASSERT_TRUE(m.vfs.write_file("/tmp/bad.wasm", invalid, 0755).has_value());
    auto r = run_in(m, "./bad.wasm");
    EXPECT_EQ(r.status, 126);
    EXPECT_TRUE(r.err.starts_with("/tmp/bad.wasm: invalid wasm module: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n"));
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
    // Malformed: the section walk refuses it first, as an invalid module with the parser's text;
    // so is a module cut short.
    ASSERT_TRUE(m.vfs.write_file("/tmp/torn.wasm", std::string("\0asm\x01\0\0\0\xff\xff", 10), 0755).has_value());
    r = run_in(m, "./torn.wasm");
    EXPECT_EQ(r.status, 126);
    EXPECT_TRUE(r.err.starts_with("/tmp/torn.wasm: invalid wasm module: malformed section id")) << r.err;
    ASSERT_TRUE(m.vfs.write_file("/tmp/short.wasm", invalid.substr(0, 10), 0755).has_value());
    r = run_in(m, "./short.wasm");
    EXPECT_EQ(r.status, 126);
    EXPECT_TRUE(r.err.starts_with("/tmp/short.wasm: invalid wasm module: ")) << r.err;
    r = run_in(m, "./trap.wasm");
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.err, "/tmp/trap.wasm: wasm execution failed: wasm trap: integer divide by zero\n");
    r = run_in(m, "./noimport.wasm");
    EXPECT_EQ(r.status, 126);
    EXPECT_TRUE(r.err.starts_with("/tmp/noimport.wasm: invalid wasm imports: ")) << r.err;
}

// The exit status a parent sees is the low eight bits of what the guest passed to proc_exit.
TEST_F(WasmTest, ExitStatusIsItsLowEightBits) {
    Machine m = fresh_machine();
    install(m, {"exitcode.wasm"});
    const std::pair<const char*, int> cases[] = {{"7", 7}, {"255", 255}, {"256", 0}, {"300", 44}, {"-1", 255}};
    for (const auto& [arg, status] : cases) {
        auto r = run_in(m, fmt::format("./exitcode.wasm {}; echo $?", arg));
        EXPECT_EQ(r.out, fmt::format("{}\n", status)) << arg << r.err;
    }
}

// A module whose imports admission refuses is refused before anything is compiled.
TEST_F(WasmTest, ImportsAreCheckedBeforeCompiling) {
    Machine m = fresh_machine();
    // (import "wasi_snapshot_preview1" "bogus" (func)) and an exported _start.
    const std::string unknown("\0asm\x01\0\0\0"
                              "\x01\x04\x01\x60\x00\x00"
                              "\x02\x20\x01\x16wasi_snapshot_preview1\x05" "bogus\x00\x00"
                              "\x03\x02\x01\x00"
                              "\x07\x0a\x01\x06_start\x00\x01"
                              "\x0a\x04\x01\x02\x00\x0b",
                              70);
    // The same shape importing a module no program may import.
    std::string foreign = unknown;
    foreign.replace(foreign.find("wasi_snapshot_preview1"), 22, "wasi_snapshot_preview9");
    ASSERT_TRUE(m.vfs.write_file("/tmp/unknown.wasm", unknown, 0755).has_value());
    ASSERT_TRUE(m.vfs.write_file("/tmp/foreign.wasm", foreign, 0755).has_value());
    const std::uint64_t before = wasm::compilations_from_source();
    auto r = run_in(m, "./unknown.wasm");
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.err,
              "/tmp/unknown.wasm: invalid wasm imports: unknown import: `wasi_snapshot_preview1::bogus` has not been "
              "defined\n");
    r = run_in(m, "./foreign.wasm");
    EXPECT_EQ(r.status, 126);
    EXPECT_EQ(r.err, "/tmp/foreign.wasm: unsupported wasm import: wasi_snapshot_preview9.bogus\n");
    EXPECT_EQ(wasm::compilations_from_source(), before);
}

TEST_F(WasmTest, WasiFunctionsAtTheEdgesOfTheirArguments) {
    Machine m = fresh_machine();
    install(m, {"wasi_edges.wasm"});
    auto r = run_in(m, "./wasi_edges.wasm");
    EXPECT_EQ(r.status, 0);
    const std::string expected{28, 28, 28, 0, 1, 0, 77, 28, 0, 1, 0, 28, 28, 28, 8, 0, 1, 0, '/', 8, 0, 3, 0, 8, 8};
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, "");
}

// Data that arrives before the deadline ends the wait with the descriptor's event alone, and the
// call's timer is taken out of the clock at once.
TEST_F(WasmTest, PollingADescriptorAndAClockTogether) {
    Machine m = fresh_machine();
    install(m, {"pollpipe.wasm"});
    auto r = run_in(m, "(sleep 1; echo x) | ./pollpipe.wasm");
    EXPECT_EQ(r.out, "11\n") << r.err;
    EXPECT_TRUE(m.clock.pending().empty());
    // Nothing arrives: the clock event, after the virtual minute.
    const std::uint64_t before = m.clock.now_ns();
    r = run_in(m, "sleep 100 | ./pollpipe.wasm");
    EXPECT_EQ(r.out, "10\n") << r.err;
    EXPECT_GE(m.clock.now_ns() - before, 60'000'000'000u);
}

TEST_F(WasmTest, OutputPastTheOutputBudgetEndsTheGuest) {
    MachineLimits limits = command_test::kRoomyLimits;
    limits.output = 10;
    Machine m = fresh_machine(limits);
    install(m, {"hello.wasm"});
    auto r = run_in(m, "./hello.wasm");
    EXPECT_EQ(r.status, 137);
    EXPECT_EQ(r.out, "arg 0: ./h");
    EXPECT_EQ(m.meter.stop_reason(), StopReason::output_limit_exceeded);
}

TEST_F(WasmTest, SignalsEndAGuestAtItsNextHostCall) {
    Machine m = fresh_machine();
    install(m, {"sleep.wasm", "cat.wasm"});
    auto r = run_in(m, "./sleep.wasm 900000000000 & sleep 1; kill -TERM $!; wait $!; echo $?");
    EXPECT_EQ(r.out, "143\n") << r.err;
    // A reader whose writer goes away sees the end of its input.
    r = run_in(m, "true | ./cat.wasm; echo $?");
    EXPECT_EQ(r.out, "0\n") << r.err;
}

// A snapshot cannot carry a running guest along: in the copy it ends with 126 and a line saying
// so, while the original goes on.
TEST_F(WasmTest, ASnapshotEndsTheCopyOfARunningGuest) {
    Machine m = fresh_machine();
    install(m, {"cat.wasm"});
    ASSERT_EQ(run_in(m, "(sleep 5; echo later) | ./cat.wasm > /tmp/out 2> /tmp/err & sleep 1").status, 0);
    Machine copy = m;
    auto r = run_in(copy, "wait %1; echo $?; cat /tmp/out /tmp/err");
    EXPECT_EQ(r.out, "126\n/tmp/cat.wasm: cannot snapshot a running wasm process\n");
    r = run_in(m, "wait %1; echo $?; cat /tmp/out /tmp/err");
    EXPECT_EQ(r.out, "0\nlater\n") << r.err;
}

TEST_F(WasmTest, ImportsOutsideTheHostInterfaceAreRefused) {
    Machine m = fresh_machine();
    install(m, {"envimport.wasm", "mixedabi.wasm", "ffi.wasm", "v1start.wasm", "v1marked.wasm"});
    // Without its marker a program of the first loader ABI is refused; with it, it runs.
    auto r = run_in(m, "./v1marked.wasm");
    EXPECT_EQ(r.err, "/tmp/v1marked.wasm: dynamic loading ABI mismatch: expected tarnwick-wasi-sdk24-cpython3137-v1\n");
    const std::string marker = "tarnwick-wasi-sdk24-cpython3137-v1";
    std::string marked = guest_bytes("v1marked.wasm");
    marked += std::string{'\0', static_cast<char>(1 + 12 + marker.size()), 12} + "tarnwick.abi" + marker;
    ASSERT_TRUE(m.vfs.write_file("/tmp/v1marked.wasm", marked, 0755).has_value());
    r = run_in(m, "./v1marked.wasm");
    EXPECT_EQ(r.status, 0) << r.err;
    struct Case {
        const char* command;
        const char* err;
    };
    for (const Case& c : {
             Case{"./envimport.wasm", "/tmp/envimport.wasm: unsupported wasm import: env.foo\n"},
             Case{"./mixedabi.wasm", "/tmp/mixedabi.wasm: mixed dynamic loading ABIs are unsupported\n"},
             Case{"./ffi.wasm",
                  "/tmp/ffi.wasm: dynamic loading ABI mismatch: expected tarnwick-wasi-sdk34-cpython3137-v2\n"},
             Case{"./v1start.wasm", "/tmp/v1start.wasm: module start sections are unsupported by the dynamic ABI\n"},
         }) {
        r = run_in(m, c.command);
        EXPECT_EQ(r.status, 126) << c.command;
        EXPECT_EQ(r.err, c.err);
    }
}

// A host call holds the lent machine at most once at a time.
TEST(WasmPoll, ASecondBorrowOfTheMachineIsAnInternalFault) {
    Machine m = Machine::build(command_test::kRoomyLimits);
    wasm::GuestPollContext cell;
    EXPECT_THROW(wasm::MachineBorrow{cell}, Panic);
    cell.machine = &m;
    {
        wasm::MachineBorrow first(cell);
        try {
            wasm::MachineBorrow second(cell);
            ADD_FAILURE() << "a second borrow was granted";
        } catch (const Panic& p) {
            EXPECT_EQ(p.message(), "the wasm machine is already borrowed by this host call");
        }
    }
    wasm::MachineBorrow again(cell);
    EXPECT_EQ(&again.machine(), &m);
}

// The guest-memory readers over a 64-byte memory.
TEST(WasmGuestMemory, BoundsStringsAndPointerArrays) {
    std::array<std::uint8_t, 64> bytes{};
    wasm::GuestMemory mem(bytes.data(), bytes.size(), false);
    EXPECT_TRUE(mem.check_range(64, 0));
    EXPECT_FALSE(mem.check_range(64, 1));
    EXPECT_FALSE(mem.check_range(1, ~0ULL));
    ASSERT_TRUE(mem.write(8, std::string_view("ab\0cde\0", 7)));
    EXPECT_EQ(mem.read_c_string(8, 10).value(), "ab");
    EXPECT_EQ(mem.read_c_string(64, 10).error(), "unterminated guest string");
    EXPECT_EQ(mem.read_c_string(65, 10).error(), "guest string out of bounds");
    std::uint64_t budget = 7;
    EXPECT_EQ(wasm::read_guest_string_budgeted(mem, 8, budget).value(), "ab");
    EXPECT_EQ(budget, 4u);
    EXPECT_EQ(wasm::read_guest_string_budgeted(mem, 0, budget).error(), 21);
    EXPECT_EQ(wasm::read_guest_string_budgeted(mem, 64, budget).error(), 21);
    budget = 3;
    EXPECT_EQ(wasm::read_guest_string_budgeted(mem, 11, budget).error(), 28) << "\"cde\" and its NUL need 4";
    // Pointers 8 and 11, then the null terminator, at 32.
    ASSERT_TRUE(mem.write_u32(32, 8) && mem.write_u32(36, 11) && mem.write_u32(40, 0));
    budget = 100;
    auto list = wasm::read_guest_pointer_array(mem, 32, 2, 4, budget);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(*list, (std::vector<std::string>{"ab", "cde"}));
    EXPECT_EQ(budget, 93u);
    EXPECT_EQ(wasm::read_guest_pointer_array(mem, 32, 1, 4, budget).error(), 28) << "no terminator after one";
    EXPECT_EQ(wasm::read_guest_pointer_array(mem, 32, 5, 4, budget).error(), 28);
    EXPECT_EQ(wasm::read_guest_pointer_array(mem, 60, 2, 4, budget).error(), 21);
    EXPECT_TRUE(wasm::read_guest_pointer_array(mem, 0, 0, 4, budget).value().empty());
}

TEST(WasmFuel, TenUnitsOfFuelAreOneWorkUnitChargedWhenEntered) {
    wasm::WasmSignalState state;
    EXPECT_EQ(state.advance_fuel(9), 1u);
    EXPECT_EQ(state.advance_fuel(10), 0u);
    EXPECT_EQ(state.advance_fuel(11), 1u);
    EXPECT_EQ(state.advance_fuel(20), 0u);
    EXPECT_EQ(state.advance_fuel(15), 0u) << "a lower total charges nothing";
    EXPECT_EQ(state.fuel_total, 20u);
}

// The persistent cache's directory checks; a refused directory leaves the engine without a cache
// and names the reason.
TEST(WasmEngine, CacheDirectoryChecks) {
    const std::string version = wasm::module_version();
    const std::string root = ::testing::TempDir() + "tw-wasm-cache-" + std::to_string(::getpid());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "/open");
    std::filesystem::permissions(root + "/open", std::filesystem::perms(0755));
    std::filesystem::create_directories(root + "/private");
    std::filesystem::permissions(root + "/private", std::filesystem::perms(0700));
    std::filesystem::create_directory_symlink(root + "/private", root + "/link");
    const auto warning_for = [&](const char* dir, const char* config_file) {
        tw_engine_config config{};
        config.fuel = true;
        config.module_version = version.c_str();
        config.use_cache = true;
        config.cache_dir = dir;
        config.cache_config_file = config_file;
        tw_error* warning = nullptr;
        tw_error* error = nullptr;
        tw_engine* engine = tw_engine_new(&config, &warning, &error);
        EXPECT_NE(engine, nullptr);
        tw_engine_free(engine);
        return warning == nullptr ? std::string() : wasm::take_error(warning);
    };
    EXPECT_EQ(warning_for("Off", nullptr), "wasmtime cache directory must be absolute");
    EXPECT_EQ(warning_for((root + "/open").c_str(), nullptr), "wasmtime cache directory must be private (mode 0700)");
    EXPECT_EQ(warning_for((root + "/link").c_str(), nullptr), "wasmtime cache directory must not be a symlink");
    EXPECT_EQ(warning_for((root + "/missing.toml").c_str(), (root + "/missing.toml").c_str()),
              fmt::format("failed to read config file: {}/missing.toml", root));
    EXPECT_EQ(warning_for((root + "/new/deeper").c_str(), nullptr), "");
    EXPECT_EQ(std::filesystem::status(root + "/new/deeper").permissions(), std::filesystem::perms(0700));
    std::filesystem::remove_all(root);
}

TEST_F(WasmTest, ListingTheStartDirectory) {
    Machine m = fresh_machine();
    install(m, {"ls.wasm"});
    auto r = run_in(m, "mkdir -p /tmp/d/sub && touch /tmp/d/a /tmp/d/b && cd /tmp/d && /tmp/ls.wasm");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a\nb\nsub\n");
    // Every byte reserved for a listing is given back.
    const std::uint64_t memory = m.meter.memory_current();
    EXPECT_EQ(run_in(m, "/tmp/ls.wasm > /dev/null").status, 0);
    EXPECT_EQ(m.meter.memory_current(), memory);
}

// The cache's bounds with stand-in artifacts: 256 entries, 8 GiB, the oldest evicted first and a
// hit moved to the back.
TEST(WasmModuleCache, EvictsTheLeastRecentlyUsedWithinItsBounds) {
    wasm::ModuleCache& cache = wasm::ModuleCache::instance();
    cache.clear();
    const auto artifact = std::make_shared<const Bytes>("image");
    const auto key = [](int i) { return fmt::format("source {}", i); };
    for (int i = 0; i < 256; ++i) cache.insert(key(i), artifact, 1);
    EXPECT_EQ(cache.size(), 256u);
    EXPECT_NE(cache.companion(key(0)), nullptr);
    (void)cache.lookup(key(0));  // a hit: source 0 is now the newest
    cache.insert(key(256), artifact, 1);
    EXPECT_EQ(cache.size(), 256u);
    EXPECT_NE(cache.companion(key(0)), nullptr);
    EXPECT_EQ(cache.companion(key(1)), nullptr) << "the oldest went";
    cache.insert("too large", artifact, wasm::kModuleCacheBytes + 1);
    EXPECT_EQ(cache.companion("too large"), nullptr);
    cache.insert("all of it", artifact, wasm::kModuleCacheBytes);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.total(), wasm::kModuleCacheBytes);
    cache.clear();
}

// Two threads asking for the same new source at once share one compilation.
TEST_F(WasmTest, OneCompilationPerSourceAtATime) {
    std::string source = guest_bytes("exit3.wasm");
    const std::string tag = fmt::format("flight {}", ::getpid());
    source += std::string{'\0', static_cast<char>(1 + 3 + tag.size()), 3} + "tag" + tag;
    const std::uint64_t before = wasm::compilations_from_source();
    wasm::ModuleHandle a, b;
    std::thread first([&] { a = wasm::compile_module_cached(source).value_or(nullptr); });
    std::thread second([&] { b = wasm::compile_module_cached(source).value_or(nullptr); });
    first.join();
    second.join();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(wasm::compilations_from_source(), before + 1);
}

// A copied guest that was waiting on the clock leaves no timer and no charge behind in the copy.
TEST_F(WasmTest, ASnapshotOfAWaitingGuestLeavesNoTimerInTheCopy) {
    Machine m = fresh_machine();
    install(m, {"sleep.wasm"});
    run_in(m, "true");
    const std::uint64_t memory = m.meter.memory_current();
    ASSERT_EQ(run_in(m, "./sleep.wasm 900000000000 & sleep 1").status, 0);
    Machine copy = m;
    auto r = run_in(copy, "wait $!; echo $?");
    EXPECT_EQ(r.out, "126\n") << r.err;
    EXPECT_TRUE(copy.clock.pending().empty());
    EXPECT_LT(copy.meter.memory_current(), memory + 1024);
    EXPECT_FALSE(m.clock.pending().empty());
}

TEST_F(WasmTest, CompiledModulesAreSharedBetweenMachines) {
    Machine a = fresh_machine();
    install(a, {"hello.wasm"});
    EXPECT_EQ(run_in(a, "./hello.wasm").status, 0);
    const std::uint64_t compilations = wasm::compilations_from_source();
    Machine b = fresh_machine();
    install(b, {"hello.wasm"});
    EXPECT_EQ(run_in(b, "./hello.wasm x").status, 0);
    EXPECT_EQ(run_in(a, "./hello.wasm y").status, 0);
    EXPECT_EQ(wasm::compilations_from_source(), compilations);
}

TEST_F(WasmTest, OnlyCompanionsTheMachineWroteAreTrusted) {
    if (wasm::cache_directory().empty()) GTEST_SKIP() << "no persistent cache directory";
    const std::string source = guest_bytes("exit3.wasm");
    wasm::ModuleCache::instance().clear();
    auto companion = wasm::precompile_companion(source);
    ASSERT_TRUE(companion.has_value()) << companion.error();
    Bytes flipped = *companion;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
    EXPECT_FALSE(wasm::register_trusted_companion(source, flipped));
    EXPECT_FALSE(wasm::register_trusted_companion(source, "not a companion"));
    EXPECT_TRUE(wasm::register_trusted_companion(source, *companion));
    const std::uint64_t compilations = wasm::compilations_from_source();
    auto module = wasm::compile_module_cached(source);
    ASSERT_TRUE(module.has_value());
    EXPECT_EQ(wasm::compilations_from_source(), compilations) << "loaded from the companion";
    Machine m = fresh_machine();
    install(m, {"exit3.wasm"});
    EXPECT_EQ(run_in(m, "./exit3.wasm").status, 3);
}

// Machines of other builds share the cache directory and write other images for the same source:
// the image this machine wrote stays trusted.
TEST_F(WasmTest, AnotherImageForTheSameSourceLeavesTheTrustedOne) {
    if (wasm::cache_directory().empty()) GTEST_SKIP() << "no persistent cache directory";
    const std::string source = guest_bytes("exit3.wasm");
    wasm::ModuleCache::instance().clear();
    auto mine = wasm::precompile_companion(source);
    ASSERT_TRUE(mine.has_value()) << mine.error();
    auto other_module = wasm::compile_module_cached(guest_bytes("v1marked.wasm"));
    ASSERT_TRUE(other_module.has_value()) << other_module.error();
    auto theirs = wasm::write_companion(source, other_module->get());
    ASSERT_TRUE(theirs.has_value()) << theirs.error();
    ASSERT_NE(*theirs, *mine);
    EXPECT_TRUE(wasm::register_trusted_companion(source, *mine));
}

}  // namespace
}  // namespace tw
