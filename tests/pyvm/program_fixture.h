// Runs a Python program as __main__ in a fresh machine and collects what it printed and its
// status, as the `python` command would.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host_python.h"
#include "kernel/machine.h"
#include "python/vm/compile.h"
#include "python/vm/run_main.h"

namespace tw::py {

struct ProgramRun {
    std::string out, err;
    int status = 0;
    std::string message;  // a failure that is no Python exception
    std::uint64_t cpu = 0;
};

// Runs the program on a machine and interpreter the caller prepared (files, sys.modules).
inline ProgramRun run_program_on(Machine& machine, Interpreter& in, std::string_view source,
                                 std::vector<std::string> argv = {"-c"}, std::string_view stdin_bytes = {}) {
    ProgramRun run;
    auto compiled = compile_module_source(in.heap, machine.meter, source);
    if (!compiled || !*compiled) {
        run.status = -1;
        run.message = "compile failed";
        return run;
    }
    std::uint64_t before = machine.meter.cpu_used();
    for (;;) {
        MainModuleStep step =
            run_main_module(in, **compiled, machine, argv, stdin_bytes, {}, run.out, run.err);
        if (step.kind == MainModuleStep::Kind::NotFinished) continue;
        if (step.kind == MainModuleStep::Kind::Blocked) {
            run.status = -2;
            break;
        }
        switch (step.exit.kind) {
            case MainModuleExit::Kind::Success: run.status = 0; break;
            case MainModuleExit::Kind::Status: run.status = step.exit.status; break;
            case MainModuleExit::Kind::Message:
                run.status = 2;
                run.message = step.exit.message;
                break;
        }
        break;
    }
    run.cpu = machine.meter.cpu_used() - before;
    return run;
}

inline ProgramRun run_program(std::string_view source, std::uint64_t cpu = 50'000'000,
                              std::vector<std::string> argv = {"-c"}, std::string_view stdin_bytes = {}) {
    Machine machine = Machine::build({.cpu = cpu, .memory = 256 << 20, .disk = 1 << 20, .output = 1 << 20});
    Interpreter in;
    return run_program_on(machine, in, source, std::move(argv), stdin_bytes);
}

// What a run under a CPU and a memory limit ended with: its status, charges and collections.
struct RecordedCharges {
    std::uint64_t cpu_limit, memory_limit;
    int status;
    std::uint64_t cpu, peak, young_collections, full_collections;
};

// Runs `program` in a fresh machine under each case's limits and checks what it ended with, and
// that it printed `out` when it finished (nothing after a stop).
inline void expect_recorded_charges(std::string_view program, std::string_view out,
                                    std::span<const RecordedCharges> cases) {
    for (const RecordedCharges& c : cases) {
        Machine machine =
            Machine::build({.cpu = c.cpu_limit, .memory = c.memory_limit, .disk = 1 << 20, .output = 1 << 20});
        Interpreter in;
        ProgramRun r = run_program_on(machine, in, program);
        SCOPED_TRACE(c.cpu_limit);
        SCOPED_TRACE(c.memory_limit);
        EXPECT_EQ(r.status, c.status) << r.err << r.message;
        EXPECT_EQ(r.out, c.status == 0 ? out : "");
        EXPECT_EQ(r.cpu, c.cpu);
        EXPECT_EQ(machine.meter.memory_peak(), c.peak);
        EXPECT_EQ(in.heap.young_collections(), c.young_collections);
        EXPECT_EQ(in.heap.full_collections(), c.full_collections);
    }
}

// Runs `source` and compares its output and status with the host's python3, or with `deliberate`
// (status 0) where this interpreter differs on purpose. Skips when the host has no python3.
inline void expect_matches_host(const std::string& source, const char* deliberate = nullptr) {
    std::string expected;
    int status = 0;
    if (deliberate) {
        expected = deliberate;
    } else {
        if (!host_python_available()) GTEST_SKIP() << "no host python3";
        HostRun host = run_host(source);
        expected = host.out;
        status = host.status;
    }
    ProgramRun run = run_program(source);
    EXPECT_EQ(run.out, expected) << source << "\n" << run.err << run.message;
    EXPECT_EQ(run.status, status) << run.err << run.message;
}

}  // namespace tw::py
