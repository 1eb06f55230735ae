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

// The fixture adds no state. The tests in this group build their own machine, so clock readings,
// timers and memory charges do not carry over from one test to the next.
class WasmThreadsTest : public command_test::WasmGuestTest {};

TEST_F(WasmThreadsTest, WorkersTakingTurnsPrintTheSameLinesEveryRun) {
    Machine m = fresh_machine();
    install(m, {"threads_turns.wasm"});
    // Taken after the install, so the comparison at the end covers only the three runs.
    const std::uint64_t memory = m.meter.memory_current();
    const std::string expected = "worker 0 runs\nworker 1 runs\nworker 2 runs\nworker 3 runs\ndone\n";
    // The same machine is used for all three runs: the order of the lines may not depend on
    // anything an earlier run left in the scheduler or on the clock.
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
    // The input comes at 3.5 s, so the waits ending at 1, 2 and 3 s have run out and the fourth,
    // due at 4 s, has not: the count is 3. The half second on either side keeps input and deadline
    // from falling on the same instant.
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
    // The letters a to o are the fifteen workers that fit beside the main thread, the exclamation
    // mark is the refused spawn, and p is the worker started once a place was free.
    EXPECT_EQ(r.out, "abcdefghijklmno!p\n");
}

// The three runs differ only in the number of arguments, which selects how the worker ends: a
// trap, an exit, or a plain return.
TEST_F(WasmThreadsTest, AThreadEndsItsProcess) {
    Machine m = fresh_machine();
    install(m, {"threads_end.wasm"});
    // A trap in a worker ends the whole process, the sleeping main thread included.
    auto r = run_in(m, "./threads_end.wasm x");
    EXPECT_EQ(r.status, 126);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The message carries the absolute path although the command was given as a relative one.
    EXPECT_EQ(r.err.rfind("/tmp/threads_end.wasm: wasm execution failed: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("unreachable"), std::string::npos) << r.err;
    // So does a worker's exit, with its status.
    r = run_in(m, "./threads_end.wasm x y");
    EXPECT_EQ(r.status, 7) << r.err;
    // An empty error output tells a requested exit apart from a trap, which would have printed the
    // failure line checked above.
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
    // The guest prints its answers as single characters, the digit 0 plus the value. In
    // WebAssembly a wait answers 1 when the value did not match and 2 when it timed out. The line
    // is expected although the run ends in a trap, since it was written before the unaligned wait.
    EXPECT_EQ(r.out, "1220\n");
    // The bound is 5 ms in nanoseconds. It is a lower bound because the rest of the run may move
    // the clock as well.
    EXPECT_GE(m.clock.now_ns() - before, 5'000'000u) << "the timed wait passed on the virtual clock";
    EXPECT_EQ(r.status, 126);
    EXPECT_NE(r.err.find("unaligned or out-of-range thread wait address"), std::string::npos) << r.err;
}

// A clock whose timeline is full cannot hold a wait's deadline: that wait fails with errno 28
// (like poll_oneoff's), and nothing claims that a budget ran out.
TEST_F(WasmThreadsTest, AWaitTheClockCannotHoldFailsWithAnErrno) {
    Machine m = fresh_machine();
    install(m, {"threads_wait.wasm"});
    // The loop has no body: it adds timers one hour long (3.6e12 ns) until the clock refuses one.
    // It ends only because the clock holds a limited number of timers, and afterwards there is no
    // room for the deadline of the guest's wait.
    while (m.clock.add_timer(999'999, 3'600'000'000'000).has_value()) {
    }
    auto r = run_in(m, "./threads_wait.wasm");
    // Compared with the 1220 of the test before, only the third answer changes, because that wait
    // needs a timer. The guest adds 28 to the character 0 without turning it into two digits, so
    // the expected text is built the same way: 48 + 28 = 76, the letter L.
    EXPECT_EQ(r.out, std::string("12") + static_cast<char>('0' + 28) + "0\n");
    EXPECT_EQ(r.status, 126) << "the unaligned wait still traps";
    EXPECT_FALSE(m.meter.stop_reason().has_value());
}

using command_test::leb;

// Builds a custom section: id 0, the length of the body, then the body, which is the name with its
// length followed by the content. For the name "ab" and the content "xyz" the body has 1 + 2 + 3 =
// 6 bytes, so the section starts 00 06 02. The id is made with the count constructor because a
// plain "\0" literal would convert to an empty string.
std::string custom(std::string_view name, std::string_view content) {
    const std::string body = leb(name.size()) + std::string(name) + std::string(content);
    return std::string(1, '\0') + leb(body.size()) + body;
}

// The threaded marker and a dylink.0 with only the main-TLS classification.
std::string threaded_dynamic(std::string module) {
    const std::string name = "tarnwick.main-tls";
    // The payload of the subsection: the 17-character name with its length byte, then the revision
    // 1, 19 bytes in all. The lengths must match the bytes exactly, or a parser would read the
    // next field from the wrong place.
    const std::string tls = leb(name.size()) + name + leb(1);
    // Custom sections may follow the other sections of a module, so appending them to the finished
    // bytes keeps the module valid and leaves its code as it was.
    return module + custom("tarnwick.abi", "tarnwick-wasi-sdk34-cpython3137-threads-v3") +
           custom("dylink.0", std::string(1, '\x81') + leb(tls.size()) + tls);
}

TEST_F(WasmThreadsTest, AThreadedDynamicProgramReadiesItsWorkers) {
    Machine m = fresh_machine();
    const std::string module = command_test::guest_bytes("threads_dynamic.wasm");
    ASSERT_TRUE(m.vfs.write_file("/tmp/td.wasm", threaded_dynamic(module), 0755).has_value());
    const std::uint64_t memory = m.meter.memory_current();
    auto r = run_in(m, "./td.wasm");
    // Compared before the fault cases run, so this covers a run that ended normally: the stores of
    // the main thread and of the workers have given back what they charged.
    EXPECT_EQ(m.meter.memory_current(), memory);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ready\nmain\n");
    // The arguments select which stack bounds or stack pointer the guest gets wrong. In the first
    // case low and high are both 1024, a stack of no bytes. The last case shows that a thread with
    // a plausible range, 1024 to 8192, is refused as well when it is the main thread that reports
    // it.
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
    // The whole error output is compared. It lacks the "wasm execution failed" text that traps
    // carry, because the program is refused while it is being loaded.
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
    // The status 42 is the guest's own result and the error output is empty, so the run ended by
    // an ordinary exit and not by a trap in a call through the table.
    EXPECT_EQ(r.status, 42) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(m.meter.memory_current(), memory);
    r = run_in(m, "./ffi.wasm released");
    EXPECT_EQ(r.status, 126);
    // This is the trap of an indirect call through a table slot that holds no function, which is
    // how a released closure shows itself to a thread that still has its slot number.
    EXPECT_NE(r.err.find("uninitialized element"), std::string::npos) << r.err;
}

// A threaded dynamic-loading executable with needed libraries compiles with its start function
// exported as "__tarnwick_executable_start" in place of its start section.
TEST(ExecutableStartExport, TheStartSectionBecomesAnExport) {
    using namespace std::string_literals;
    // The smallest module that serves here: the header, one type without parameters or results,
    // and one function of that type. The s suffix keeps the NUL bytes; without it the first
    // literal would end before its first character.
    const std::string head = "\0asm\x01\0\0\0"s + "\x01\x04\x01\x60\x00\x00"s + "\x03\x02\x01\x00"s;
    // The export section holds one entry, the name f for function 0, in 5 bytes of content. The
    // start section names the same function. They are kept apart from the head so that the cases
    // below can leave one out.
    const std::string exports = "\x07\x05\x01\x01\x66\x00\x00"s, start = "\x08\x01\x00"s;
    const std::string code = "\x0a\x04\x01\x02\x00\x0b"s;
    wasm::ExecutableAbi abi;
    abi.kind = wasm::ThreadAbiKind::ThreadedDynamic;
    // The test keeps its own pointer to the metadata that the ABI value refers to, so clearing the
    // needed list further down also changes what the last call sees.
    auto dylink = std::make_shared<wasm::ExecutableDylink>();
    dylink->needed = {"liba.so"};
    dylink->start_function = 0;
    abi.dylink = dylink;
    // The result has two layers: an error if the rewrite is impossible, otherwise an optional that
    // is empty when the module needs no rewriting. Both must be checked before the bytes are read.
    auto rewritten = wasm::rewrite_executable_start_export(head + exports + start + code, &abi);
    ASSERT_TRUE(rewritten.has_value() && rewritten->has_value()) << (rewritten ? "" : rewritten.error());
    const std::string name = "__tarnwick_executable_start";
    // The export count goes from 1 to 2 and the section's size from 5 to 0x23 = 35. The new entry
    // takes 30 bytes: one for the length 0x1b, 27 for the name, one for the kind and one for the
    // function index. The start section is gone, so creating an instance no longer runs the
    // function by itself.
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
    // The order is memory size, memory alignment, table size, table alignment. Alignments are
    // powers of two, so 64, 2, 2, 0 asks for 64 bytes aligned to 4 and two table slots without
    // alignment. Subsections passed in by the caller go after the two required ones.
    const std::string layout = leb(64) + leb(2) + leb(2) + leb(0);
    return std::string(1, '\x01') + leb(layout.size()) + layout + std::string(1, '\x80') + leb(deferred.size()) +
           deferred + more;
}

std::string threaded_library(std::string module, const std::string& dylink) {
    return module + custom("tarnwick.abi", "tarnwick-wasi-sdk34-cpython3137-threads-v3") + custom("dylink.0", dylink);
}

// Admits libraries directly, without running a guest. The counter and the registry live as long as
// the test, so charges and the number of admissions add up over several calls.
class ThreadedAdmissionTest : public command_test::WasmGuestTest {
protected:
    Result<wasm::AdmittedLibrary, std::string> admit(const std::string& bytes) {
        // An ASSERT cannot stand here: it returns without a value, which a function with a result
        // type does not allow. The path is the same on each call, so a new library replaces the
        // file of the one before.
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
    // The memory and table sizes come from the dylink.0 built above. The TLS size and alignment
    // checked next are not in that metadata and have to come from the module itself.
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
    // A lower bound only, since the size of a compiled image is not fixed by anything in this
    // test.
    EXPECT_GT(counter->load(), 65'536u);
}

TEST_F(ThreadedAdmissionTest, LibrariesOutsideTheThreadedRulesAreRefused) {
    const std::string module = command_test::guest_bytes("side_threaded.wasm");
    // The payload is the valid deferred-initialization entry. One case below puts it under id
    // 0x81, the id that an executable uses for its main-TLS entry, to show that a library may not
    // carry that subsection.
    const std::string deferred = leb(22) + "tarnwick.deferred-init" + leb(1);
    const std::string slash = leb(1) + leb(5) + "a/b.so";
    // The cases with the shared module change one thing about the library that the test above gets
    // admitted, so the expected error belongs to that change. The last one leaves out the
    // deferred-initialization entry; its layout length can be written as 4 because the four values
    // take one byte each.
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
    // These are the bytes that the first admission test gets through, so only the number of
    // attempts can be the reason for the refusal.
    EXPECT_EQ(admit(threaded_library(module, library_dylink())).error(), "threaded dynamic admission exhausted or failed");
}

// ---- the threaded loader's registry, dependency search and walk ----

TEST(ThreadedLoaderFlags, OneOfLazyAndNowAtMostOneOfLocalAndGlobal) {
    // Exactly one of the bits 1 and 2 must be set: 0x0 and 0x3 fail. The bits 8 and 0x100 exclude
    // each other, so 0x109 fails although its low bits are valid. The bit 0x1000 may be added, as
    // in 0x100A = 0x1000 + 8 + 2. The bits 4 and 0x20000 are refused even beside a valid choice.
    const struct {
        std::uint32_t flags;
        bool valid;
    } cases[] = {{0x1, true},    {0x2, true},     {0x102, true}, {0x1001, true}, {0x109, false},
                 {0x5, false},   {0x3, false},    {0x0, false},  {0x108, false}, {0x10A, false},
                 {0x20002, false}, {0x100A, true}};
    for (const auto& c : cases) EXPECT_EQ(wasm::threaded_dlopen_flags_valid(c.flags), c.valid) << c.flags;
}

// Makes a library with just the fields that publication looks at here. The needed list holds
// handles, which start at 1, and not positions in the registry.
std::shared_ptr<wasm::ThreadedLibrary> placed(std::string path, std::vector<std::uint32_t> needed = {}) {
    auto library = std::make_shared<wasm::ThreadedLibrary>();
    library->path = std::move(path);
    library->needed = std::move(needed);
    return library;
}

TEST(ThreadedRegistry, OneLoaderAtATimeAndItsWaitersAreWokenOnRelease) {
    auto registry = std::make_shared<wasm::ThreadedRegistry>();
    // Asking for the loader has three outcomes: an error, a lease, or an empty optional. Empty
    // means that another thread holds the loader and that the caller has been entered among the
    // waiting threads.
    auto lease = wasm::acquire_threaded_loader(registry, 1);
    ASSERT_TRUE(lease.has_value() && lease->has_value());
    EXPECT_EQ(registry->loader_owner, 1u);
    EXPECT_EQ(wasm::acquire_threaded_loader(registry, 1).error(), "nested threaded loading is unsupported");
    auto waiting = wasm::acquire_threaded_loader(registry, 2);
    ASSERT_TRUE(waiting.has_value());
    EXPECT_FALSE(waiting->has_value());
    EXPECT_EQ(registry->waiting, (std::set<std::uint32_t>{2}));
    // Destroying the lease is what releases the loader. It clears the owner and moves the waiting
    // threads to the woken set.
    lease->reset();
    EXPECT_FALSE(registry->loader_owner.has_value());
    EXPECT_TRUE(registry->waiting.empty());
    EXPECT_EQ(registry->woken, (std::set<std::uint32_t>{2}));
    // Being woken does not hand over the loader. The thread has to ask again, and until then the
    // loader is free.
    auto second = wasm::acquire_threaded_loader(registry, 2);
    ASSERT_TRUE(second.has_value() && second->has_value());
    EXPECT_EQ(registry->loader_owner, 2u);
}

TEST(ThreadedRegistry, PublicationAppendsABatchUnderOneGeneration) {
    auto registry = std::make_shared<wasm::ThreadedRegistry>();
    // A batch holds 1 to 256 libraries here, so the values just outside, 0 and 257, are refused.
    // Neither attempt leaves an initializer behind, as the next call shows by succeeding.
    EXPECT_EQ(wasm::begin_initialization(registry, 1, 0).error(), "threaded dynamic module limit exceeded");
    EXPECT_EQ(wasm::begin_initialization(registry, 1, 257).error(), "threaded dynamic module limit exceeded");
    auto guard = wasm::begin_initialization(registry, 1, 2);
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(wasm::begin_initialization(registry, 2, 1).error(),
              "nested threaded dynamic initialization is unsupported");
    // True means that the caller may go on, which holds for the initializing thread itself. False
    // means that thread 2 has to wait; it is recorded, and the publication below moves it to the
    // woken set.
    EXPECT_EQ(wasm::await_initializer(*registry, 1), true);
    EXPECT_EQ(wasm::await_initializer(*registry, 2), false);
    // Too many libraries for the batch, or one path twice.
    EXPECT_EQ(wasm::publish_threaded_libraries(*guard, {placed("/a"), placed("/b"), placed("/c")}).error(),
              "invalid threaded dynamic publication");
    EXPECT_EQ(wasm::publish_threaded_libraries(*guard, {placed("/a"), placed("/a")}).error(),
              "invalid threaded dynamic publication");
    // The two refused publications did not use up the guard, so the same one still publishes. The
    // second library needs handle 1, which is given to the first library of this very batch:
    // dependencies have to come first.
    auto handles = wasm::publish_threaded_libraries(*guard, {placed("/a"), placed("/b", {1})});
    ASSERT_TRUE(handles.has_value()) << handles.error();
    EXPECT_EQ(*handles, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(registry->generation, 1u);
    EXPECT_EQ(registry->handles_by_path.at("/b"), 2u);
    EXPECT_FALSE(registry->initializer.has_value());
    EXPECT_EQ(registry->woken, (std::set<std::uint32_t>{2}));
    // A published path is not published again.
    auto next = wasm::begin_initialization(registry, 2, 1);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(wasm::publish_threaded_libraries(*next, {placed("/b")}).error(), "invalid threaded dynamic publication");
    // Making a library global makes its whole closure global.
    EXPECT_TRUE(wasm::mark_threaded_global(*registry, 2).has_value());
    // Handle 2 was marked, and it needs handle 1. A handle is the position in the list plus one,
    // so positions 0 and 1 are the two libraries.
    EXPECT_TRUE(registry->libraries[0]->global && registry->libraries[1]->global);
    EXPECT_EQ(wasm::mark_threaded_global(*registry, 3).error(), "invalid threaded dynamic handle");
}

TEST(ThreadedRegistry, AnInitializationAbandonedAfterItBeganFailsTheProcessLoader) {
    auto registry = std::make_shared<wasm::ThreadedRegistry>();
    {
        // The inner block ends the guard's life without a publication. What the guard does then
        // depends on whether it was marked dirty, which is the only difference between the two
        // blocks.
        auto clean = wasm::begin_initialization(registry, 1, 1);
        ASSERT_TRUE(clean.has_value());
    }
    EXPECT_FALSE(registry->failed) << "nothing had run yet";
    EXPECT_FALSE(registry->initializer.has_value());
    {
        auto guard = wasm::begin_initialization(registry, 1, 1);
        ASSERT_TRUE(guard.has_value());
        guard->mark_dirty();
    }
    EXPECT_TRUE(registry->failed);
    EXPECT_EQ(wasm::acquire_threaded_loader(registry, 3).error(), "prior threaded dynamic initialization failed");
    EXPECT_EQ(wasm::begin_initialization(registry, 3, 1).error(), "prior threaded dynamic initialization failed");
    // The first recorded failure is kept, cut to 1024 characters (not bytes).
    std::string long_text;
    // Each character takes two bytes, so the text has 1100 characters in 2200 bytes. Cut to 1024
    // characters it keeps 2048 bytes, while a cut by bytes would keep half of that.
    for (int i = 0; i < 1100; ++i) long_text += "\xc3\xa9";
    wasm::mark_threaded_failed(*registry, long_text);
    wasm::mark_threaded_failed(*registry, "later");
    // The abandoned guard had already set the failed flag but recorded no text, so the long
    // message still counts as the first one. The later message does not replace it.
    EXPECT_EQ(registry->failure_message, long_text.substr(0, 2048));
    EXPECT_EQ(wasm::await_initializer(*registry, 3).error(), long_text.substr(0, 2048));
}

// A pending loader error is whole characters: joined with its causes and cut to 2047 characters,
// and cut again where a character ends when a guest's buffer is smaller.
TEST(ThreadedLoaderErrors, TextsAreCutWhereACharacterEnds) {
    EXPECT_EQ(wasm::threaded_loader_error_text({"missing dynamic symbol: f", "cause"}), "missing dynamic symbol: f: cause");
    std::string wide;
    for (int i = 0; i < 3000; ++i) wide += "\xe2\x82\xac";  // three bytes each
    EXPECT_EQ(wasm::threaded_loader_error_text({wide}), wide.substr(0, 3 * 2047));
    // The limit applies to the joined text: "x: " uses three of the 2047 characters and leaves
    // 2044 for the cause.
    EXPECT_EQ(wasm::threaded_loader_error_text({"x", wide}), "x: " + wide.substr(0, 3 * 2044));
    const std::string text = "ab\xe2\x82\xac";
    // The capacity includes the closing NUL. The text has 5 bytes, of which the last three form
    // one character. A capacity of 6 leaves room for all 5; a capacity of 5 leaves 4, which would
    // split that character, so the fit drops back to 2.
    const struct {
        std::uint32_t capacity;
        std::size_t fit;
    } cases[] = {{1, 0}, {3, 2}, {4, 2}, {5, 2}, {6, 5}, {4096, 5}};
    for (const auto& c : cases) EXPECT_EQ(wasm::loader_error_fit(text, c.capacity), c.fit) << c.capacity;
}

// The loader's strings and error buffer, and its charges kept by the store until it finishes.
TEST(ThreadedLoaderStore, StringsErrorsAndCharges) {
    Machine m = fresh_machine();
    std::vector<std::uint8_t> bytes(8192, 0);
    wasm::GuestMemory memory(bytes.data(), bytes.size(), true);
    wasm::GuestStoreData data;
    data.charge_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    const std::uint64_t before = m.meter.memory_current();
    auto put = [&](std::uint32_t at, std::string_view text) { std::copy(text.begin(), text.end(), bytes.begin() + at); };
    put(16, "/lib/a.so");
    put(64, "a\0b");
    put(80, "\xff\xfe");
    // Lengths run from 1 to 4096, so 0 and 4097 are refused before the bytes matter. The last case
    // starts inside the 8192 bytes but would end at 8194.
    const struct {
        std::uint32_t pointer, length;
        std::string answer;
    } cases[] = {
        {16, 9, "/lib/a.so"},
        {16, 0, "invalid threaded loader string length"},
        {16, 4097, "invalid threaded loader string length"},
        {64, 3, "threaded loader string contains NUL"},
        {80, 2, "invalid UTF-8 in threaded loader string"},
        {8190, 4, "guest memory access out of bounds"},
    };
    for (const auto& c : cases) {
        auto text = wasm::read_loader_string(data, m, &memory, c.pointer, c.length);
        EXPECT_EQ(text ? *text : text.error(), c.answer) << c.pointer << " " << c.length;
    }
    EXPECT_EQ(wasm::read_loader_string(data, m, nullptr, 16, 9).error(), "threaded memory unavailable");
    // The base charge is made once.
    EXPECT_EQ(m.meter.memory_current() - before, wasm::kThreadedLoaderBaseBytes);
    // The calls above, failed ones included, share one base charge. It is entered both on the
    // machine's meter and in the counter of the process.
    EXPECT_EQ(data.charge_counter->load(), wasm::kThreadedLoaderBaseBytes);
    ASSERT_TRUE(wasm::charge_threaded_accounting(data, m, 131'072).has_value());
    EXPECT_EQ(data.threaded_charge, wasm::kThreadedLoaderBaseBytes + 131'072);
    // With 10 left below the largest value, a charge of 11 is the smallest that overflows.
    data.charge_counter->store(UINT64_MAX - 10);
    EXPECT_EQ(wasm::charge_threaded_accounting(data, m, 11).error(), "threaded process accounting overflow");
    EXPECT_EQ(data.threaded_charge, wasm::kThreadedLoaderBaseBytes + 131'072) << "a refused charge is not kept";
    // Puts back the amount that the store really holds. Settling takes that amount off the counter
    // again, so without this line the counter could not end at 0.
    data.charge_counter->store(wasm::kThreadedLoaderBaseBytes + 131'072);
    wasm::settle_threaded_charge(data, m);
    EXPECT_EQ(m.meter.memory_current(), before);
    EXPECT_EQ(data.charge_counter->load(), 0u);

    // error: none pending gives 0 and writes nothing; a message is taken once, cut where a
    // character ends, NUL-terminated.
    EXPECT_EQ(wasm::take_threaded_loader_error(data, m, &memory, 200, 16), 0u);
    // There is no pending message at this point, so the size of the buffer is checked whether or
    // not there is something to write. Sizes from 1 to 4096 are accepted.
    EXPECT_EQ(wasm::take_threaded_loader_error(data, m, &memory, 200, 0).error(), "invalid threaded loader error buffer");
    EXPECT_EQ(wasm::take_threaded_loader_error(data, m, &memory, 200, 4097).error(), "invalid threaded loader error buffer");
    data.pending_loader_error = "unsupported dlopen flags";
    EXPECT_EQ(wasm::take_threaded_loader_error(data, m, &memory, 200, 4096), 24u);
    // The explicit length 25 makes the comparison include the closing NUL, which the returned
    // count of 24 leaves out.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 200, 25), std::string("unsupported dlopen flags\0", 25));
    EXPECT_FALSE(data.pending_loader_error.has_value());
    data.pending_loader_error = "ab\xe2\x82\xac";
    bytes[300] = 'x';
    EXPECT_EQ(wasm::take_threaded_loader_error(data, m, &memory, 300, 5), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 300, 3), std::string("ab\0", 3));
    data.pending_loader_error = "message";
    EXPECT_EQ(wasm::take_threaded_loader_error(data, m, &memory, 400, 1), 0u);
    EXPECT_EQ(bytes[400], 0);
    EXPECT_FALSE(data.pending_loader_error.has_value()) << "the message is gone";
    data.pending_loader_error = "message";
    EXPECT_EQ(wasm::take_threaded_loader_error(data, m, &memory, 8190, 16).error(), "guest memory access out of bounds");
}

TEST(ThreadedRegistry, TableReservations) {
    wasm::ThreadedRegistry registry;
    registry.table_next = 5;
    // The second number is a power of two: from 5 the base rounds up to a multiple of 8, which is
    // 8, and the four slots end at 12.
    EXPECT_EQ(wasm::reserve_threaded_table(registry, 4, 3), 8u);
    EXPECT_EQ(registry.table_next, 12u);
    EXPECT_EQ(wasm::reserve_threaded_table(registry, 0, 2), 12u) << "an aligned base stays";
    EXPECT_EQ(wasm::reserve_threaded_table(registry, 1, 32).error(), "invalid table alignment");
    // An alignment of 2 to the power 31 is a valid value, but it moves the base from 12 far past
    // the limit of 65536 slots.
    EXPECT_EQ(wasm::reserve_threaded_table(registry, 1, 31).error(), "threaded dynamic table limit exceeded");
    // The sum 12 + 0xFFFFFFF8 is 4 more than 32 bits can hold, so it must be caught before a
    // wrapped value could pass the limit check.
    EXPECT_EQ(wasm::reserve_threaded_table(registry, 0xFFFFFFF8u, 0).error(), "threaded table overflow");
    EXPECT_EQ(wasm::reserve_threaded_table(registry, 65'536 - 11, 0).error(), "threaded dynamic table limit exceeded");
    EXPECT_EQ(registry.table_next, 12u) << "failures reserve nothing";
    // Reserving 65536 - 12 slots ends exactly at the limit and is allowed; the refused request
    // above asked for one slot more.
    EXPECT_EQ(wasm::reserve_threaded_table(registry, 65'536 - 12, 0), 12u);
    EXPECT_EQ(registry.table_next, 65'536u);
}

TEST(ThreadedDependencySearch, RuntimePathsThenTheDefaultDirectories) {
    Machine m = fresh_machine();
    for (const char* file : {"/opt/app/lib/x.so", "/opt/app/libz/y.so", "/usr/local/lib/z.so", "/lib/w.so"})
        ASSERT_TRUE(m.vfs.write_file(file, "x", 0644).has_value());
    ASSERT_TRUE(m.vfs.create_dir_all("/", "/opt/app/lib/dir.so").has_value());
    const std::string lib = "/opt/app/main.so";
    // A name found nowhere is no error here: the answer is the last default candidate, and reading
    // it fails later. An unbraced $ORIGIN must be followed by a slash or the end. The 4094 slashes
    // pass as a runtime path, and only the added file name makes them too long, whereas $ORIGIN/
    // with 4090 letters already expands to 4099 bytes.
    const struct {
        std::vector<std::string> runpath;
        std::string name;
        std::string answer;
    } cases[] = {
        {{"$ORIGIN/lib"}, "x.so", "/opt/app/lib/x.so"},
        {{"/nowhere", "${ORIGIN}/lib/../libz"}, "y.so", "/opt/app/libz/y.so"},
        {{"$ORIGIN"}, "z.so", "/usr/local/lib/z.so"},
        {{}, "w.so", "/lib/w.so"},
        {{}, "missing.so", "/lib/missing.so"},
        {{"${ORIGIN}lib"}, "x.so", "/lib/x.so"},  // accepted: "/opt/applib" holds nothing
        {{"$ORIGINlib"}, "x.so", "unsupported dylink runtime path"},
        {{"$LIB/x"}, "x.so", "unsupported dylink runtime path"},
        {{"lib"}, "x.so", "unsupported dylink runtime path"},
        {{"$ORIGIN/lib"}, "dir.so", "threaded dependency must be a regular VFS file"},
        {{std::string(4094, '/')}, "x.so", "dylink dependency path exceeds VFS limit"},
        {{"$ORIGIN" + std::string(4090, 'a')}, "x.so", "unsupported dylink runtime path"},
        {{"$ORIGIN/" + std::string(4090, 'a')}, "x.so", "dylink runtime path exceeds VFS limit"},
    };
    for (const auto& c : cases) {
        auto found = wasm::resolve_dylink_path(m.vfs, lib, c.runpath, c.name);
        const std::string answer = found ? *found : found.error();
        EXPECT_EQ(answer, c.answer) << (c.runpath.empty() ? std::string() : c.runpath[0].substr(0, 20)) << " " << c.name;
    }
    // The origin of a library at the root is "/".
    EXPECT_EQ(wasm::resolve_dylink_path(m.vfs, "/top.so", {"$ORIGIN/lib"}, "w.so"), "/lib/w.so");
}

// Adds the list of needed names under id 2 and, if given, one runtime path under id 5. For "b.so"
// and "c.so" the list has 1 + 5 + 5 = 11 bytes: the count, then each name with its length.
std::string dependencies_dylink(std::initializer_list<std::string_view> names, std::string_view runpath = {}) {
    std::string needed = leb(names.size());
    for (std::string_view name : names) needed += leb(name.size()) + std::string(name);
    std::string more = std::string(1, '\x02') + leb(needed.size()) + needed;
    if (!runpath.empty()) {
        const std::string paths = leb(1) + leb(runpath.size()) + std::string(runpath);
        more += std::string(1, '\x05') + leb(paths.size()) + paths;
    }
    return library_dylink(more);
}

// The libraries share one wasm module and differ only in their dylink.0, so the results of a walk
// depend on the metadata and the files alone.
class ThreadedWalkTest : public ThreadedAdmissionTest {
protected:
    void library(const std::string& path, std::initializer_list<std::string_view> needed, std::string_view runpath = {}) {
        const std::string bytes =
            threaded_library(command_test::guest_bytes("side_threaded.wasm"), dependencies_dylink(needed, runpath));
        ASSERT_TRUE(m.vfs.write_file(path, bytes, 0755).has_value());
    }
    Result<wasm::WalkEntry, std::string> walk_from(std::string_view path, std::string_view cwd = "/") {
        // Each walk starts empty, but the registry and the counter stay, so published libraries
        // and earlier admissions are still seen.
        walk = wasm::DependencyWalk{};
        return wasm::load_threaded_dependencies(walk, m, counter, cwd, path, registry);
    }
    std::vector<std::string> order() const {
        std::vector<std::string> out;
        for (const auto& l : walk.libraries) out.push_back(l.library.path);
        return out;
    }
    wasm::DependencyWalk walk;
};

TEST_F(ThreadedWalkTest, NewLibrariesComeAfterTheirDependenciesTheRootLast) {
    library("/app/root.so", {"b.so", "c.so"}, "$ORIGIN/deps");
    library("/app/deps/b.so", {"c.so"}, "$ORIGIN");
    library("/app/deps/c.so", {});
    ASSERT_TRUE(m.vfs.symlink("/", "/app/root.so", "/app/link.so").has_value());
    auto root = walk_from("link.so", "/app");
    ASSERT_TRUE(root.has_value()) << root.error();
    // An entry with false holds a position in this walk's list; with true it holds the handle of a
    // published library. Position 2 is the root. It is listed under its real path although it was
    // opened through a link relative to the working directory.
    EXPECT_EQ(*root, (wasm::WalkEntry{false, 2}));
    EXPECT_EQ(order(), (std::vector<std::string>{"/app/deps/c.so", "/app/deps/b.so", "/app/root.so"}));
    EXPECT_EQ(walk.libraries[1].dependencies, (std::vector<wasm::WalkEntry>{{false, 0}}));
    // The dependencies keep the order in which the library names them, b.so before c.so, while the
    // list itself is ordered by what must be loaded first.
    EXPECT_EQ(walk.libraries[2].dependencies, (std::vector<wasm::WalkEntry>{{false, 1}, {false, 0}}));
    EXPECT_EQ(registry.admissions, 3u) << "c.so is admitted once";
}

TEST_F(ThreadedWalkTest, PublishedLibrariesAreReusedWhileTheirBytesAreUnchanged) {
    library("/lib/c.so", {});
    library("/lib/root.so", {"c.so"});
    auto first = walk_from("/lib/c.so");
    ASSERT_TRUE(first.has_value()) << first.error();
    auto published = std::make_shared<wasm::ThreadedLibrary>();
    published->path = "/lib/c.so";
    // The first walk was needed only for this digest. A later walk reads the file again and
    // compares, so a published entry with another digest would be refused.
    published->source_identity = walk.libraries[0].library.digest;
    registry.libraries.push_back(published);
    registry.handles_by_path.emplace("/lib/c.so", 1);
    const std::uint64_t memory = m.meter.memory_current(), counted = counter->load();
    auto root = walk_from("/lib/root.so");
    ASSERT_TRUE(root.has_value()) << root.error();
    EXPECT_EQ(order(), (std::vector<std::string>{"/lib/root.so"}));
    EXPECT_EQ(walk.libraries[0].dependencies, (std::vector<wasm::WalkEntry>{{true, 1}}));
    EXPECT_EQ(walk_from("/lib/c.so"), (wasm::WalkEntry{true, 1}));
    // Only the admitted root's image stays charged: re-reading c.so gives its memory back.
    EXPECT_EQ(m.meter.memory_current() - memory, counter->load() - counted);
    // The file changed after publication.
    library("/lib/c.so", {"other.so"});
    // The new content also names other.so, which does not exist. The error is still the changed
    // identity, so the comparison comes before the dependencies are followed.
    EXPECT_EQ(walk_from("/lib/c.so").error(), "threaded dynamic source identity changed");
    EXPECT_EQ(walk_from("/lib/root.so").error(), "threaded dynamic source identity changed");
}

TEST_F(ThreadedWalkTest, CyclesAndMissingFilesFailTheWalk) {
    library("/lib/self.so", {"self.so"});
    library("/lib/a.so", {"b.so"});
    library("/lib/b.so", {"a.so"});
    library("/lib/lost.so", {"nothere.so"});
    EXPECT_EQ(walk_from("/lib/self.so").error(), "cyclic threaded dependency graph");
    EXPECT_EQ(walk_from("/lib/a.so").error(), "cyclic threaded dependency graph");
    auto lost = walk_from("/lib/lost.so");
    ASSERT_FALSE(lost.has_value());
    // The search answers with the last default directory for a name it cannot find, which is why
    // the error names a path in /lib.
    EXPECT_NE(lost.error().find("/lib/nothere.so"), std::string::npos) << lost.error();
}

TEST(ThreadedPlacement, TheRequestCoversTheDataAndSixteenTlsBlocks) {
    // The size is the data, the slack for both alignments and 16 TLS blocks, and at least 1. The
    // data alignment is a power of two and the TLS alignment a number of bytes, so 0 is valid for
    // the first and not for the second. For 24 bytes aligned to 8 the sum is 7 + 16 * 24 = 391. A
    // TLS size of 268435456 times 16 is exactly 2 to the power 32 and overflows.
    const struct {
        std::uint32_t memory_size, memory_align, tls_size, tls_align;
        std::string answer;  // size/tls_block, or the error
    } cases[] = {
        {0, 0, 0, 1, "1/0"},
        {64, 2, 16, 4, "326/16"},  // 64 + 3 + 3 + 16 * 16
        {0, 0, 24, 8, "391/24"},
        {0, 0, 0, 0, "invalid loader alignment"},
        {0, 32, 0, 1, "invalid data alignment"},
        {0, 0, 268'435'456, 1, "threaded TLS allocation overflow"},
        {0xFFFFFF00u, 9, 0, 1, "threaded TLS allocation overflow"},
        {0, 0, 0xFFFFFFF0u, 64, "threaded allocation overflow"},
    };
    for (const auto& c : cases) {
        wasm::AdmittedLibrary library;
        library.memory_size = c.memory_size;
        library.memory_align = c.memory_align;
        library.tls_size = c.tls_size;
        library.tls_align = c.tls_align;
        auto request = wasm::threaded_placement_request(library);
        EXPECT_EQ(request ? fmt::format("{}/{}", request->size, request->tls_block) : request.error(), c.answer)
            << c.memory_size << " " << c.tls_size;
    }
}

TEST(ThreadedPlacement, ALibraryGetsItsDataTlsBlocksAndTableSlots) {
    Machine m = fresh_machine();
    // Filled with a value other than 0, so that the cleared range and its two borders can be seen
    // afterwards.
    std::vector<std::uint8_t> bytes(4096, 0xAA);
    wasm::GuestMemory shared(bytes.data(), bytes.size(), true);
    wasm::ThreadedRegistry registry;
    registry.table_next = 10;
    wasm::WalkLibrary walked;
    wasm::AdmittedLibrary& library = walked.library;
    library.path = "/lib/p.so";
    library.memory_size = 40;
    library.memory_align = 3;
    library.tls_size = 24;
    library.tls_align = 8;
    library.table_size = 2;
    library.function_exports = {{"a", 0}, {"b", 1}, {"alias", 0}, {"c", 5}};
    library.element_functions = {1, 0};
    library.digest[0] = 9;
    walked.dependencies = {{true, 3}, {false, 1}};
    auto request = wasm::threaded_placement_request(library);
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ(request->size, 40u + 7 + 7 + 16 * 24);
    const std::uint64_t work = m.meter.cpu_used();
    // The block starts at 100 and the data needs a multiple of 8, which gives 104. Its 40 bytes
    // end at 144, already aligned for TLS, so the first thread's block starts there. The 5 is the
    // handle for the first library of the walk: position 1 becomes 5 + 1 = 6, while the published
    // handle 3 stays as it is.
    auto placed = wasm::place_threaded_library(m, shared, registry, walked, *request, 100, 5, true);
    ASSERT_TRUE(placed.has_value()) << placed.error();
    const wasm::ThreadedLibrary& p = **placed;
    EXPECT_EQ(p.memory_base, 104u);
    EXPECT_EQ(p.tls_bases[0], 144u);
    EXPECT_EQ(p.tls_bases[15], 144u + 15 * 24);
    EXPECT_EQ(p.table_base, 10u);
    // The element list puts function 1 in slot 10 and function 0 in slot 11. Two names for the
    // same function share its slot. Function 5 is exported but not in the list, so it gets an
    // extra slot after the library's own two, which moves the next free slot to 13.
    EXPECT_EQ(p.function_slots, (std::map<std::string, std::uint32_t>{{"a", 11}, {"alias", 11}, {"b", 10}, {"c", 12}}));
    EXPECT_EQ(registry.table_next, 13u);
    EXPECT_EQ(p.needed, (std::vector<std::uint32_t>{3, 6}));
    EXPECT_TRUE(p.global);
    EXPECT_EQ(p.source_identity[0], 9);
    // Clearing the block is charged as work, one unit for each of its 438 bytes.
    EXPECT_EQ(m.meter.cpu_used() - work, request->size);
    // Exactly the block is cleared.
    EXPECT_EQ(bytes[99], 0xAA);
    EXPECT_TRUE(std::all_of(bytes.begin() + 100, bytes.begin() + 100 + request->size, [](auto b) { return b == 0; }));
    EXPECT_EQ(bytes[100 + request->size], 0xAA);
    // A pointer of 0 is how the guest's malloc reports failure, so it may not be taken as a place
    // in memory.
    EXPECT_EQ(wasm::place_threaded_library(m, shared, registry, walked, *request, 0, 5, false).error(),
              "threaded guest allocation failed");
    // The block would end at 4000 + 438 = 4438, past the 4096 bytes of this memory.
    EXPECT_EQ(wasm::place_threaded_library(m, shared, registry, walked, *request, 4000, 5, false).error(),
              "guest memory access out of bounds");
}

}  // namespace
}  // namespace tw
