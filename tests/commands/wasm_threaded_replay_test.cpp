// Threaded programs that need libraries: every thread store holds its own instance of each library
// over the one shared memory, bound to the executable and to the other libraries, with the
// library's data shared and its TLS block per thread.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/machine.h"
#include "run_fixture.h"
#include "wasm_guest_fixture.h"

namespace tw {
namespace {

using command_test::fresh_machine;
using command_test::guest_bytes;
using command_test::run_in;

using command_test::leb;

std::string name(std::string_view s) { return leb(s.size()) + std::string(s); }

std::string subsection(std::uint8_t id, const std::string& payload) {
    return std::string(1, static_cast<char>(id)) + leb(payload.size()) + payload;
}

std::string custom(std::string_view section, std::string_view content) {
    const std::string body = name(section) + std::string(content);
    return std::string(1, '\0') + leb(body.size()) + body;
}

std::string names(std::initializer_list<std::string_view> list) {
    std::string out = leb(list.size());
    for (std::string_view n : list) out += name(n);
    return out;
}

const std::string kMarker = "tarnwick-wasi-sdk34-cpython3137-threads-v3";

// An executable of the threaded loading ABI that needs `needed`, with thread-local exports `tls`.
std::string executable(const std::string& module, std::initializer_list<std::string_view> needed,
                       std::initializer_list<std::string_view> tls) {
    const std::string main_tls = name("tarnwick.main-tls") + leb(1);
    std::string exports = leb(tls.size());
    for (std::string_view n : tls) exports += name(n) + leb(0x100);
    return module + custom("tarnwick.abi", kMarker) +
           custom("dylink.0", subsection(2, names(needed)) + subsection(3, exports) + subsection(0x81, main_tls));
}

struct Flag {
    std::string module;  // empty: an export
    std::string symbol;
    std::uint32_t flags;
};

// A side library with its data and table sizes, needed libraries and symbol flags.
std::string library(const std::string& module, std::uint32_t memory_size, std::initializer_list<std::string_view> needed,
                    const std::vector<Flag>& flags = {}) {
    std::string dylink = subsection(1, leb(memory_size) + leb(2) + leb(0) + leb(0));
    if (needed.size() != 0) dylink += subsection(2, names(needed));
    std::string exports, imports;
    std::size_t nexports = 0, nimports = 0;
    for (const Flag& f : flags) {
        if (f.module.empty()) {
            exports += name(f.symbol) + leb(f.flags);
            ++nexports;
        } else {
            imports += name(f.module) + name(f.symbol) + leb(f.flags);
            ++nimports;
        }
    }
    if (nexports != 0) dylink += subsection(3, leb(nexports) + exports);
    if (nimports != 0) dylink += subsection(4, leb(nimports) + imports);
    dylink += subsection(0x80, name("tarnwick.deferred-init") + leb(1));
    return module + custom("tarnwick.abi", kMarker) + custom("dylink.0", dylink);
}

class WasmThreadedReplayTest : public command_test::WasmGuestTest {
protected:
    // A fresh machine with the program and its two libraries.
    void prepare() {
        m = fresh_machine();
        write("/tmp/needed.wasm", executable(guest_bytes("threads_needed.wasm"), {"libneeda.so"}, {"exe_tls"}));
        write("/lib/libneeda.so", library_a({{"", "tls_var", 0x100}, {"env", "maybe", 1}}));
        write("/lib/libneedb.so", library(guest_bytes("side_needed_b.wasm"), 4, {}));
    }
    void write(const std::string& path, const std::string& bytes) {
        ASSERT_TRUE(m.vfs.write_file(path, bytes, 0755).has_value()) << path;
    }
    std::string library_a(const std::vector<Flag>& flags) {
        return library(guest_bytes("side_needed_a.wasm"), 8, {"libneedb.so"}, flags);
    }
    Machine m = fresh_machine();
};

// The main thread loads and initializes the libraries once; the worker replays them into its own
// store: both see A's counter after one memory initialization and one constructor (5 + 100), the
// executable's GOT entry of the counter points at the same word, A's sum reaches the executable
// (not B's export of the same name) and B (1000 + 2 + 40) directly and through the table slot its
// GOT.func entry holds, and the GOT entry of A's unresolved weak function is 0. The worker's TLS
// block, and its GOT entry of A's TLS variable, lie one 8-byte block past the main thread's; its
// GOT entry of the executable's TLS variable follows its own __tls_base (2048 + 12 in the main
// thread, 1024 more in the worker). The executable's start function runs in each thread.
TEST_F(WasmThreadedReplayTest, EveryThreadSeesTheSameLibraryDataAndItsOwnTlsBlock) {
    prepare();
    const std::uint64_t memory = m.meter.memory_current();
    for (int run = 0; run < 2; ++run) {
        auto r = run_in(m, "/tmp/needed.wasm");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "105 105 1042 1042 0 2060 1\n105 1042 8 8 1024 2\n");
    }
    EXPECT_EQ(m.meter.memory_current(), memory);
}

TEST_F(WasmThreadedReplayTest, FaultsOfTheStartAndOfTheCallsItBinds) {
    struct Case {
        const char* what;
        const char* args;
        std::vector<std::pair<std::string, std::string>> files;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"a weak import that stays unresolved lets the start succeed; calling it traps", " x", {},
         "unresolved weak function called: maybe"},
        {"a worker calls the executable's dependencies only after thread_ready", " x y", {},
         "executable dependency called before worker TLS readiness"},
        {"without its weak flag the import must be found",
         "",
         {{"/lib/libneeda.so", library_a({{"", "tls_var", 0x100}})}},
         "missing startup side function: maybe"},
        {"every function import of the executable must be served",
         "",
         {{"/lib/libneeda.so", library(guest_bytes("side_needed_b.wasm"), 4, {})}},
         "missing executable function: a_counter"},
        {"the executable's GOT entries are mutable i32 globals",
         "",
         {{"/tmp/needed.wasm", executable(guest_bytes("threads_needed_got.wasm"), {"libneeda.so"}, {})}},
         "executable GOT requires mutable i32 globals"},
        {"a library's constructor may not block",
         "",
         {{"/lib/libneedb.so", library(guest_bytes("side_needed_blocking.wasm"), 4, {})}},
         "blocking during threaded dynamic initialization is unsupported"},
        {"a library may not import the display functions",
         "",
         {{"/lib/libneedb.so", library(guest_bytes("side_needed_display.wasm"), 0, {})}},
         "unsupported threaded side import: tarnwick.display_close"},
    };
    for (const Case& c : cases) {
        prepare();
        for (const auto& [path, bytes] : c.files) write(path, bytes);
        auto r = run_in(m, std::string("/tmp/needed.wasm") + c.args);
        EXPECT_EQ(r.status, 126) << c.what;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << ": " << r.err;
    }
}

// The lines of `out` that start with `prefix`.
std::string lines_with(const std::string& out, std::string_view prefix) {
    std::istringstream in(out);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.starts_with(prefix)) kept += line + "\n";
    return kept;
}

// A library opened at run time is initialized once, in the loading thread's store; a worker that
// catches up replays it with only the global relocations and its own TLS block. In both stores the
// library reaches its own symbols through its GOT entries (filled once it exists) and through its
// import of its own function; its unresolved weak import holds GOT entry 0 and traps when called.
TEST_F(WasmThreadedReplayTest, ALibraryOpenedAtRunTimeIsReplayedIntoEveryThread) {
    write("/tmp/loader.wasm", executable(guest_bytes("threads_loader.wasm"), {}, {}));
    write("/lib/tls.so", library(guest_bytes("side_replay_tls.wasm"), 16, {}, {{"env", "gone", 1}}));
    const std::string checks = "sanswer c svia_self c sgot_func c sgot_data c sgone_slot c stls_ok c";
    const std::string counts = "smemory_inits c sdata_relocs c sglobal_relocs c";
    auto r = run_in(m, fmt::format("/tmp/loader.wasm o/lib/tls.so {} t {} {} m", checks, checks, counts));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string each = "c=42\nc=42\nc=42\nc=1\nc=0\nc=1\n";
    EXPECT_EQ(lines_with(r.out, "c="), each + each + "c=1\nc=1\nc=2\n");
    r = run_in(m, "/tmp/loader.wasm o/lib/tls.so scall_gone c");
    EXPECT_EQ(r.status, 126);
    EXPECT_NE(r.err.find("unresolved weak function called: gone"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tw
