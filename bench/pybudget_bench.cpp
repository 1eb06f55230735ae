// Hostile Python programs against the machine's budgets: each runs as `python3 -c PROGRAM` in a
// fresh machine, in a forked child so that its peak resident size is its own, until a budget
// stops it (or it ends). Counters: `host_s_per_Munits`, the host seconds spent per million CPU
// units charged (whatever a program does, it must stay well below 0.1), `peak_MiB`, the growth
// of the child's peak resident size over the fresh machine (it must stay within 1.5 times the
// memory budget plus a fixed base), `Munits`, the units charged, and `stop`, the stop reason
// (0 none, 1 CPU, 2 memory, 3 output).
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "harness/action.h"
#include "host_cpu.h"
#include "kernel/machine.h"

namespace {

constexpr tw::MachineLimits kPyBombLimits{
    .cpu = 20'000'000, .memory = 64ULL << 20, .disk = 64ULL << 20, .output = 1ULL << 20};

struct Report {
    double seconds = 0;
    double units = 0;
    double peak_growth_bytes = 0;
    int stop = 0;
};

// The process's peak resident size in bytes.
double peak_rss_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) * 1024;
    return 0;
}

using tw::bench::shell_quoted;

// Runs the program in a forked child; false when the child failed.
bool run_in_child(const std::string& command, Report& report) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::close(fds[0]);
        tw::Machine machine = tw::Machine::build(kPyBombLimits);
        Report r;
        const double base = peak_rss_bytes();
        const auto start = std::chrono::steady_clock::now();
        tw::ActionResult result = machine.run_action(command, "");
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        r.units = static_cast<double>(machine.meter.cpu_used());
        r.peak_growth_bytes = peak_rss_bytes() - base;
        const auto reason = machine.meter.stop_reason();
        r.stop = reason ? 1 + static_cast<int>(*reason) : 0;
        benchmark::DoNotOptimize(result);
        const bool written = ::write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    const bool read_all = ::read(fds[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return read_all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_PythonBomb(benchmark::State& state, const char* program) {
    const std::string command = fmt::format("python3 -c {} > /dev/null 2>&1", shell_quoted(program));
    Report total;
    for (auto _ : state) {
        Report r;
        if (!run_in_child(command, r)) {
            state.SkipWithError("the child running the program failed");
            return;
        }
        total.seconds += r.seconds;
        total.units += r.units;
        total.peak_growth_bytes = std::max(total.peak_growth_bytes, r.peak_growth_bytes);
        total.stop = r.stop;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["host_s_per_Munits"] = total.units > 0 ? total.seconds / (total.units / 1e6) : 0;
    state.counters["Munits"] = total.units / 1e6 / n;
    state.counters["peak_MiB"] = total.peak_growth_bytes / (1 << 20);
    state.counters["stop"] = total.stop;
}

#define PY_BOMB(name, program) BENCHMARK_CAPTURE(BM_PythonBomb, name, program)->Iterations(1)->Unit(benchmark::kMillisecond)

PY_BOMB(list_equality, "a = list(range(10**6)); b = list(range(10**6))\nwhile True: a == b");
PY_BOMB(tuple_ordering, "a = tuple(range(10**6)); b = tuple(range(10**6))\nwhile True: a < b");
PY_BOMB(list_reverse, "a = list(range(10**6))\nwhile True: a.reverse()");
PY_BOMB(containment, "a = list(range(10**6))\nwhile True: -1 in a");
PY_BOMB(list_index, "a = list(range(10**6))\nwhile True:\n    try: a.index(-1)\n    except ValueError: pass");
PY_BOMB(dict_equality, "d = {i: i for i in range(10**5)}; e = dict(d)\nwhile True: d == e");
PY_BOMB(tuple_hash, "t = tuple(range(10**6))\nwhile True: hash(t)");
PY_BOMB(big_int_text, "x = 7**4000\nwhile True: s = str(x)");
PY_BOMB(str_repeat, "while True: s = 'x' * 10**6");
PY_BOMB(str_count, "s = 'x' * 10**6\nwhile True: s.count('x')");
PY_BOMB(str_split, "s = 'a b ' * 10**5\nwhile True: p = s.split()");
PY_BOMB(str_replace_growth, "s = 'a' * 10**5\nwhile True: s = s.replace('a', 'aa')");
PY_BOMB(list_repr, "a = list(range(10**5))\nwhile True: r = repr(a)");
PY_BOMB(nested_dict_repr, "d = {}\nfor i in range(200): d = {i: d, 'k': list(range(50))}\nwhile True: r = repr(d)");
PY_BOMB(callable_iterator, "for _ in iter(int, 1): pass");
PY_BOMB(exception_storm, "while True:\n    try: raise ValueError('x')\n    except ValueError: pass");
PY_BOMB(class_statement, "while True:\n    class A: pass");
PY_BOMB(deep_hierarchy,
        "C = object\nfor _ in range(400):\n    C = type('C', (C,), {})\nwhile True:\n    class D(C): pass");
PY_BOMB(list_of_huge_range, "x = list(range(10**10))");
PY_BOMB(print_huge_range, "print(*range(10**8))");
PY_BOMB(sort_temporaries, "a = list(range(10**6, 0, -1)); a.sort()");
PY_BOMB(doubling_str, "s = 'ab'\nwhile True: s += s");
PY_BOMB(context_chain,
        "while True:\n    e = None\n    for i in range(100000):\n        try: raise ValueError(i)\n"
        "        except ValueError as x:\n            x.__context__ = e\n            e = x\n    e = None");
PY_BOMB(deep_eval, "eval('-' * 10**6 + '1')");
PY_BOMB(instances_with_attributes, "class A: pass\na = []\nwhile True:\n    x = A(); x.v = 1; a.append(x)");
PY_BOMB(empty_dicts, "a = []\nwhile True: a.append({})");
PY_BOMB(map_over_count, "import itertools\nfor x in map(lambda k: k * 2, itertools.count(1)): pass");
PY_BOMB(filter_over_count, "import itertools\nfor x in filter(None, itertools.count(1)): pass");
PY_BOMB(list_of_huge_map, "x = list(map(abs, range(10**9)))");
PY_BOMB(join_of_huge_map, "s = ''.join(map(str, range(10**8)))");
PY_BOMB(fromkeys_of_huge_range, "d = dict.fromkeys(range(10**9))");
PY_BOMB(sum_of_huge_map, "x = sum(map(abs, range(10**9)))");
PY_BOMB(empty_lists, "l = []\nwhile True: l.append([])");
PY_BOMB(plain_objects, "l = []\nwhile True: l.append(object())");

}  // namespace
