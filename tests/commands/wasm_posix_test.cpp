// WebAssembly guests using the machine's own functions: spawning and waiting for processes,
// replacing their image, opening files with POSIX flags, duplicating descriptors, locks and the
// current directory; the WASI path functions; the display and key input; and precompiled
// companions loaded instead of compiling.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "commands/wasm/engine.h"
#include "commands/wasm/module_cache.h"
#include "commands/wasm/precompiled.h"
#include "kernel/machine.h"
#include "run_fixture.h"
#include "wasm_guest_fixture.h"

namespace tw {
namespace {

using command_test::fresh_machine;
using command_test::guest_bytes;
using command_test::run_in;

// Runs guest programs inside a simulated machine and checks what the guest printed against what
// the host can see afterwards. Tests build a fresh Machine, copy guests into its /tmp with
// install, run shell lines through run_in, and compare exact text, so the order of the guest's
// steps is part of the expectation. Files, process records, metered memory and the display are
// then read from the Machine itself. The numbers printed for failures are WASI error codes, for
// example 28 invalid argument, 44 no such entry and 8 bad descriptor. The last test also depends
// on the module cache and compilation counter, which outlive a single Machine.
class WasmPosixTest : public command_test::WasmGuestTest {
protected:
    // A failed read yields the text "<missing>" instead of an empty string, so a check that
    // expects an empty file still fails when the file was never created.
    std::string file(Machine& m, std::string_view path) {
        auto bytes = m.vfs.read_file("/", path, 1 << 20);
        return bytes ? *bytes : std::string("<missing>");
    }
};

// Each scenario of the POSIX guest, with what it prints.
TEST_F(WasmPosixTest, ProcessesFromAGuest) {
    struct Case {
        const char* scenario;
        const char* out;
    };
    // Status numbers in the spawn scenario are in wait encoding where an exit code sits above the
    // low eight bits: 768 is 3 * 256, exit code 3, while 15 after the kill is death by signal 15.
    const Case cases[] = {
        {"spawn",
         "child is not me: 1\nstatus 768\nnohang 0 child 0 status 7\nkill 0\nstatus 15\nno children 12\n"},
        {"pipes",
         "pipe 0\nHELLO GUEST\ntr status 0\nfrom the shell\n1\n2\n3\nsh status 0\necho status 0\n"},
        {"errors",
         "identity 2: -28\nkill all: 58\nkill 99: 28\nprobe missing: 71\nprobe self: 0\nprobe group: 0\n"
         "ignore KILL: 28\nbad disposition: 28\nunknown signal: 58\nwait pgroup: 58\nwait without children: 12\n"
         "pipe close slots: 21\npipe bad flags: 28\nargc 0: 28\n65 actions: 28\nset without flag: 28\n"
         "signal 0: 58\nreset KILL: 28\nopen without access: 28\ndup onto 4: 28\nkind 6: 28\nempty name: 28\n"
         "missing program: 44\nempty path: 44\ntoo many bytes: 28\nignore PIPE: 0\ncloexec 1 1 nonblocking 1\n"
         "empty -1 errno 6\nbroken pipe -1 errno 64\nA=2\n"},
    };
    for (const Case& c : cases) {
        // Scenarios get their own machine because the record count below must be exactly 1. A
        // child left unreaped, by this scenario or an earlier one on a shared machine, would raise
        // it.
        Machine m = fresh_machine();
        install(m, {"posix.wasm"});
        auto r = run_in(m, fmt::format("./posix.wasm {}", c.scenario));
        EXPECT_EQ(r.status, 0) << c.scenario << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.scenario;
        EXPECT_EQ(r.err, "") << c.scenario;
        // The string_view makes this a comparison of characters; comparing the two const char
        // pointers would compare addresses.
        if (std::string_view(c.scenario) == "pipes") {
            EXPECT_EQ(file(m, "/tmp/spawned.txt"), "into a file\n");
        }
        // Every child was reaped by the guest.
        EXPECT_EQ(m.processes.records().size(), 1u) << c.scenario;
    }
}

TEST_F(WasmPosixTest, OpeningWithPosixFlags) {
    Machine m = fresh_machine();
    install(m, {"posix.wasm"});
    // The link exists before its target does, so the guest finds it in place when it tries the
    // open that must not follow links (error 32, a link loop).
    run_in(m, "ln -s made.txt /tmp/link.txt");
    // The umask is set in the same command line so that the guest inherits it and can report 77 as
    // its starting value.
    auto r = run_in(m, "umask 077; ./posix.wasm open");
    EXPECT_EQ(r.status, 0) << r.err;
    // Opens that fail print the error code negated: -20 already exists, -54 not a directory, -44
    // missing.
    EXPECT_EQ(r.out,
              "umask was 77\ncreated 1\nagain exclusive -20\none\ntwo\ndev null 1\nno access -28\n"
              "unknown flag -58\nmode too large -28\nnot a directory -54\nmissing -44\nlink no follow -32\n"
              "umask now 22\numask bounded 777\n");
    EXPECT_EQ(file(m, "/tmp/made.txt"), "three\n");
    // 0666 with 022 masked out is 0644. Under the inherited 077 it would have been 0600, so the
    // result also shows that the guest's own change of umask took effect.
    EXPECT_EQ(run_in(m, "stat -c %a made.txt").out, "644\n") << "0666 without the umask 022";
}

TEST_F(WasmPosixTest, DuplicatingDescriptors) {
    Machine m = fresh_machine();
    install(m, {"posix.wasm"});
    auto r = run_in(m, "./posix.wasm dup");
    EXPECT_EQ(r.status, 0) << r.err;
    // Where two numbers follow a label, the first is the error code and the second the value
    // obtained: "0 6" is success with descriptor 6.
    EXPECT_EQ(r.out,
              "lowest from 3: 0 6\ncloexec of it: 0 0\nonto 4: 28\nsame with cloexec: 28\npast 260: 28\n"
              "bad command: 28\nbad fd: 8\nset cloexec: 0 1\nonto 100 with cloexec: 0 100\n");
    // This line is absent from the captured output above because descriptor 1 referred to the file
    // when the guest printed it.
    EXPECT_EQ(file(m, "/tmp/dup.txt"), "onto 1: 0\n") << "descriptor 1 is usable again after the duplicate";
}

TEST_F(WasmPosixTest, TheCurrentDirectory) {
    Machine m = fresh_machine();
    install(m, {"posix.wasm"});
    run_in(m, "mkdir -p /tmp/sub");
    auto r = run_in(m, "./posix.wasm cwd");
    EXPECT_EQ(r.status, 0) << r.err;
    // Code 68 is the range error for a buffer that cannot hold the result. The directory is
    // printed again after the failure to show that it did not change.
    EXPECT_EQ(r.out,
              "get 0 /tmp\nexact size 68\nset 0 /tmp/sub\nget /tmp/sub\ntoo small 68\nunchanged /tmp/sub\n"
              "missing 44\nempty 28\nopened relative 1\n");
    // The guest started in /tmp, so an empty file here, not "<missing>", shows that a relative
    // open follows the directory the guest set.
    EXPECT_EQ(file(m, "/tmp/sub/here.txt"), "");
}

TEST_F(WasmPosixTest, ALockHeldByAnotherGuestIsWaitedFor) {
    Machine m = fresh_machine();
    install(m, {"posix.wasm"});
    auto r = run_in(m, "./posix.wasm flock");
    EXPECT_EQ(r.status, 0) << r.err;
    // The order carries the proof: the attempt without waiting fails with 6 (try again) while the
    // lock is held, and the waiting child reports 0 only after the parent's unlock line.
    EXPECT_EQ(r.out,
              "bad operation 28\nexclusive 0\nchild without waiting 6\nparent unlocks 0\nchild waited 0\n"
              "child status 4\n");
}

TEST_F(WasmPosixTest, ExecKeepsTheProcessAndItsDescriptors) {
    Machine m = fresh_machine();
    install(m, {"posix.wasm"});
    // The explicit length of 15 (8 header bytes and 7 of garbage) is needed because the literal
    // starts with a NUL, which would otherwise end the string at once. The valid header means the
    // exec fails on the module's contents, with 45.
    ASSERT_TRUE(m.vfs.write_file("/tmp/broken.wasm", std::string("\0asm\x01\0\0\0garbage", 15), 0755).has_value());
    // An executable that does exist, outside the default search path, so the 44 expected for it
    // comes from the search and not from a missing file.
    ASSERT_TRUE(m.vfs.write_file("/usr/local/bin/localtool", "#!/bin/sh\necho local\n", 0755).has_value());
    run_in(m, "true");
    // Read after one command has run, so anything a first command leaves charged is already in the
    // baseline.
    const std::uint64_t memory = m.meter.memory_current();
    auto r = run_in(m, "./posix.wasm exec; echo status $?");
    EXPECT_EQ(r.err, "");
    const std::string out = r.out;
    // The pid on the first line varies, so only its prefix is compared and the remaining lines are
    // searched for as one block.
    ASSERT_TRUE(out.starts_with("before exec pid ")) << out;
    EXPECT_NE(out.find("\nmode 2: 28\nargc 0: 28\nmissing: 44\nbad module: 45\nentry without '=': 28\n"
                       "not on the default path: 44\nafter exec same pid 1\nFOO=bar PATH=/bin\n"
                       "kept descriptor 0\nclose-on-exec one 8\nstatus 5\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(file(m, "/tmp/kept.txt"), "written after exec\n");
    EXPECT_LT(m.meter.memory_current(), memory + 256) << "every reservation of the exec is given back";

    // A script found along the new PATH runs through its interpreter in the same process.
    ASSERT_TRUE(m.vfs.write_file("/tmp/script.sh", "#!/bin/sh\necho script \"$@\" $$\n", 0755).has_value());
    // Running in the background makes the shell report the pid it started through $!, while the
    // script prints its own $$. They agree only if exec kept the process.
    r = run_in(m, "./posix.wasm exec-script & wait $!; echo pid $!");
    EXPECT_EQ(r.err, "");
    const std::size_t space = r.out.rfind(' ');
    ASSERT_NE(space, std::string::npos) << r.out;
    // For "script one two 12\npid 12\n" the last space precedes "12\n", so the expected text
    // becomes "script one two 12\n", newline included, and is compared with the whole first line.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), fmt::format("script one two {}", r.out.substr(space + 1)))
        << r.out;
}

TEST_F(WasmPosixTest, PathFunctions) {
    Machine m = fresh_machine();
    install(m, {"paths.wasm"});
    run_in(m, "mkdir -p /tmp/work && cd /tmp/work && ln -s dir/moved.txt link && touch kept.txt");
    auto r = run_in(m, "cd /tmp/work && ../paths.wasm");
    EXPECT_EQ(r.status, 0) << r.err;
    // Calls that print "-1 errno N" fail in the libc manner; a lone number is the code itself. The
    // link's target is dir/moved.txt, so "readlink 3 dir" is a result cut to three bytes, which
    // counts as success.
    EXPECT_EQ(r.out,
              "create 0 errno 0\ncreate again -1 errno 20\nmkdir 0 errno 0\nmkdir again -1 errno 20\n"
              "rename 0 errno 0\nrename missing -1 errno 44\nopen missing -1 errno 44\n"
              "open file as directory -1 errno 54\nopen missing as directory -1 errno 44\n"
              "rmdir not empty -1 errno 55\n/tmp/work/dir: moved.txt\n"
              "rename onto a directory -1 errno 31\nrename onto its own directory -1 errno 31\n"
              "rename onto a full directory -1 errno 55\nrename onto an empty directory 0 errno 0\n"
              "/tmp/work/spare:\n/tmp/work/dir: moved.txt\nopen below / 0 0\nstat 0 errno 0\n"
              "size 5 regular 1\nreadlink 3 dir errno 0\nlstat 0 errno 0\nlink 1\n"
              "utimensat 0 errno 0\nmtime 1.500000000\naccess time in another millisecond -1 errno 58\n"
              "access time alone 58\ntimes below /dev -1 errno 63\nchmod 0\nchmod empty 28\n"
              "unlink 0 errno 0\nunlink again -1 errno 44\nunlink a directory -1 errno 31\nrmdir 0 errno 0\n"
              "rmdir missing -1 errno 44\ntrunc on a directory 28\noflags 16 28\ndsync 28\nno rights 28\n"
              "not a descriptor 8\nempty path 28\ndirectories 64 then 51\n");
    EXPECT_EQ(run_in(m, "stat -c %a /tmp/work/kept.txt").out, "600\n");
}

TEST_F(WasmPosixTest, DisplayFramesAndKeys) {
    Machine m = fresh_machine();
    install(m, {"display.wasm"});
    // Keys are injected before the guest opens the display, so they have to be kept until it asks.
    // It reads them in order and then gets 6, which also shows that the two refused codes below
    // were not queued.
    ASSERT_TRUE(m.inject_key(65, true).has_value());
    ASSERT_TRUE(m.inject_key(66, false).has_value());
    EXPECT_EQ(m.inject_key(0, true).error(), DisplayError::InvalidArgument);
    EXPECT_EQ(m.inject_key(65536, true).error(), DisplayError::InvalidArgument);
    const std::uint64_t generation = m.display.generation;
    auto r = run_in(m, "./display.wasm");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "zero width -28\ntoo wide -28\nformat 2 -28\nopen 1\nopen again -10\nshort 28\nstride 28\n"
              "handle 2 8\npresent 0\npresent 0\nkey 65 pressed 1\nkey 66 pressed 0\nno key 6\n"
              "poll handle 2 8\nclose 2 8\nclose 0\npresent closed 8\nclose again 8\n");
    // The host reads the last frame presented.
    EXPECT_EQ(m.display.generation, generation + 2);
    // The frame stays readable after the guest has closed the display, as is_open is already false
    // here.
    ASSERT_TRUE(m.display.frame.has_value());
    std::string expected(32, '\0');
    for (int i = 0; i < 32; ++i) expected[static_cast<std::size_t>(i)] = static_cast<char>(i);
    expected[0] = static_cast<char>(0xAB);
    EXPECT_EQ(*m.display.frame, expected);
    EXPECT_FALSE(m.display.is_open);

    // A display another process holds.
    ASSERT_TRUE(m.display.open(m.meter, 1, 4, 2, 1).has_value());
    r = run_in(m, "./display.wasm other");
    EXPECT_EQ(r.out, "other open -10\nother present 8\n");
}

// The host precompiles a module; the machine then loads the companion instead of compiling. A
// companion from another engine configuration is refused and the module compiled from source.
TEST_F(WasmPosixTest, PrecompiledCompanions) {
    if (wasm::cache_directory().empty()) GTEST_SKIP() << "no persistent cache directory";
    const std::string source = guest_bytes("exit3.wasm");
    // The cache is shared by the whole test process, so a copy left by an earlier test would spoil
    // the size and compilation checks below.
    wasm::ModuleCache::instance().clear();
    EXPECT_EQ(wasm::precompile_wasm("\0as", false).error(), "not a binary");
    EXPECT_EQ(wasm::register_trusted_precompiled_wasm("text", "x", false).error(), "not a binary");
    // One byte over 128 MiB (134,217,728). The module magic is written at the front so that the
    // size check is reached instead of the "not a binary" refusal.
    std::string huge(134'217'729, '\0');
    huge.replace(0, 4, std::string_view("\0asm", 4));
    EXPECT_EQ(wasm::precompile_wasm(huge, false).error(), "wasm module exceeds size limit");
    huge.clear();
    huge.shrink_to_fit();
    auto companion = wasm::precompile_wasm(source, true);
    ASSERT_TRUE(companion.has_value()) << companion.error();
    EXPECT_EQ(wasm::ModuleCache::instance().size(), 0u) << "precompiling leaves the cache alone";
    // An unusable companion is reported as a value, not as an error; the error side is what a
    // source that is not a module gets. Registering the same good companion twice gives the same
    // answer.
    EXPECT_EQ(wasm::register_trusted_precompiled_wasm(source, "not a companion", true).value(), "incompatible");
    EXPECT_EQ(wasm::register_trusted_precompiled_wasm(source, *companion, true).value(), "registered");
    EXPECT_EQ(wasm::register_trusted_precompiled_wasm(source, *companion, true).value(), "registered");
    EXPECT_TRUE(wasm::ModuleCache::instance().executable_abi(source).has_value());
    // The counter is compared by difference, and read after registration so that the compile done
    // for the companion is not counted.
    std::uint64_t compilations = wasm::compilations_from_source();
    {
        Machine m = fresh_machine();
        install(m, {"exit3.wasm"});
        EXPECT_EQ(run_in(m, "./exit3.wasm").status, 3);
    }
    EXPECT_EQ(wasm::compilations_from_source(), compilations) << "loaded from the companion";

    // The same source compiled by an engine of another version string: the machine wrote the file,
    // but the runtime refuses the image, and the source is compiled.
    const std::string other_version = "tarnwick-wasmtime-other-build";
    tw_engine_config config{};
    config.fuel = true;
    config.async_stack_size = wasm::kFiberStackBytes;
    config.shared_memory = true;
    config.threads = true;
    config.exceptions = true;
    // The config holds only a pointer into other_version, so that string has to stay alive while
    // the engine is created.
    config.module_version = other_version.c_str();
    tw_error* error = nullptr;
    tw_engine* other = tw_engine_new(&config, nullptr, &error);
    ASSERT_NE(other, nullptr);
    tw_module* compiled = tw_module_compile(other, reinterpret_cast<const std::uint8_t*>(source.data()), source.size(), &error);
    ASSERT_NE(compiled, nullptr);
    // Drops the companion registered above; otherwise the run below could be served from it and
    // the counter would not move.
    wasm::ModuleCache::instance().clear();
    auto foreign = wasm::write_companion(source, compiled);
    tw_module_free(compiled);
    tw_engine_free(other);
    ASSERT_TRUE(foreign.has_value()) << foreign.error();
    // Registration accepts this image although another engine version made it. The mismatch shows
    // only on loading, where the guest still exits with 3 and the counter rises by exactly one.
    EXPECT_EQ(wasm::register_trusted_precompiled_wasm(source, *foreign, false).value(), "registered");
    compilations = wasm::compilations_from_source();
    {
        Machine m = fresh_machine();
        install(m, {"exit3.wasm"});
        EXPECT_EQ(run_in(m, "./exit3.wasm").status, 3);
    }
    EXPECT_EQ(wasm::compilations_from_source(), compilations + 1) << "compiled from source";
    EXPECT_EQ(wasm::precompiled_wasm_build_id(), wasm::kBuildId);
    // Removes the foreign companion from the shared cache before later tests use the same source.
    wasm::ModuleCache::instance().clear();
    (void)wasm::precompile_companion(source);  // the machine's own companion back in its place
}

}  // namespace
}  // namespace tw
