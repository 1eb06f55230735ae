// A test file of 200 tests (plain asserts, fixtures, parametrized cases, raises and approx) run by
// the machine's pytest, and a file of 200 TestCase methods run by its python -m unittest, each
// beside the host's pytest / unittest on the same file. Both sides include starting the runner,
// collecting and running the tests and writing the result lines (the machine's side leaves out
// booting the machine and writing the file into it). The counter "ratio" is the machine's CPU
// time over the host's (below 1: faster).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "harness/action.h"
#include "host_cpu.h"
#include "kernel/machine.h"

namespace {

constexpr tw::MachineLimits kPytestBenchLimits{
    .cpu = 1'000'000'000'000'000ULL, .memory = 8ULL << 30, .disk = 1ULL << 30, .output = 1ULL << 30};
constexpr const char* kHostPython3 = "/usr/bin/python3";

// 200 test invocations: 80 plain functions, 40 using fixtures, 16 parametrized functions of 5
// cases each.
std::string pytest_file() {
    std::string s = "import pytest\n\n@pytest.fixture\ndef base():\n    return 10\n\n"
                    "@pytest.fixture\ndef data(base):\n    yield [base, base * 2]\n\n";
    for (int i = 0; i < 80; ++i)
        s += fmt::format("def test_plain_{}():\n    values = [x * x for x in range(20)]\n"
                         "    assert sum(values) == 2470\n    assert 0.1 * {} == pytest.approx({} / 10)\n\n",
                         i, i, i);
    for (int i = 0; i < 40; ++i)
        s += fmt::format("def test_fixture_{}(data, base):\n    assert data[1] == base * 2\n"
                         "    with pytest.raises(KeyError):\n        {{}}['k{}']\n\n",
                         i, i);
    for (int i = 0; i < 16; ++i)
        s += fmt::format("@pytest.mark.parametrize('a, b', [(1, 2), (2, 3), (3, 4), (4, 5), (5, 6)])\n"
                         "def test_cases_{}(a, b):\n    assert a + 1 == b\n\n",
                         i);
    return s;
}

std::string unittest_file() {
    std::string s = "import unittest\n\n";
    for (int c = 0; c < 10; ++c) {
        s += fmt::format("class Case{}(unittest.TestCase):\n    def setUp(self):\n        self.items = list(range(20))\n\n", c);
        for (int i = 0; i < 20; ++i)
            s += fmt::format("    def test_{}(self):\n        self.assertEqual(sum(self.items), 190)\n"
                             "        self.assertTrue(self.items)\n        with self.assertRaises(IndexError):\n"
                             "            self.items[99]\n\n",
                             i);
    }
    return s;
}

void run_tests(benchmark::State& state, const std::string& source, const std::string& machine_command,
               const std::string& host_args) {
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tw::Machine machine = tw::Machine::build(kPytestBenchLimits);
        if (!machine.vfs.write_file("/tmp/bench/test_many.py", source, 0644)) {
            state.SkipWithError("cannot write the test file");
            return;
        }
        state.ResumeTiming();
        const double start = tw::bench::process_cpu_seconds();
        tw::ActionResult result = machine.run_action("cd /tmp/bench && " + machine_command + " > /dev/null", "");
        total += tw::bench::process_cpu_seconds() - start;
        if (result.outcome.exit_status != 0) {
            state.SkipWithError(fmt::format("the run failed with {}: {}", result.outcome.exit_status, result.err).c_str());
            return;
        }
    }
    if (access(kHostPython3, X_OK) != 0 || state.iterations() == 0) return;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / fmt::format("tw-pytest-bench-{}", getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "test_many.py") << source;
    const double host = tw::bench::best_host_cpu_seconds(
        fmt::format("cd {} && PYTHONDONTWRITEBYTECODE=1 {} {} > /dev/null 2>&1", dir.string(), kHostPython3, host_args));
    std::filesystem::remove_all(dir);
    if (host <= 0) return;
    state.counters["host_cpu_ms"] = host * 1000;
    state.counters["ratio"] = total / static_cast<double>(state.iterations()) / host;
}

void BM_Pytest200Tests(benchmark::State& state) {
    run_tests(state, pytest_file(), "pytest -q test_many.py", "-m pytest -q -p no:cacheprovider test_many.py");
}
BENCHMARK(BM_Pytest200Tests)->Unit(benchmark::kMillisecond);

void BM_Unittest200Tests(benchmark::State& state) {
    run_tests(state, unittest_file(), "python3 -m unittest test_many.py", "-m unittest test_many.py");
}
BENCHMARK(BM_Unittest200Tests)->Unit(benchmark::kMillisecond);

}  // namespace
