// The numeric and digest modules run as `python3 -c PROGRAM` inside the machine, each beside the
// same program run by the host's python3: `math` functions in a loop, itertools.product over
// 10^6 tuples, SHA-256 over 64 MiB, a deque worked as a FIFO queue and a sliding window, and many
// small re operations (searches of short lines that build match objects, template substitutions,
// module-level calls with pattern strings, groups of many matches, a substitution with a
// function). The counter "ratio" is the machine's CPU time over the
// host's (below 1: faster).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "harness/action.h"
#include "host_cpu.h"
#include "kernel/machine.h"

namespace {

constexpr tw::MachineLimits kLimits{
    .cpu = 1'000'000'000'000'000ULL, .memory = 8ULL << 30, .disk = 1ULL << 30, .output = 1ULL << 30};
constexpr const char* kHostPython3 = "/usr/bin/python3";

std::string quoted(std::string_view text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

void run_program(benchmark::State& state, const char* program) {
    const std::string command = fmt::format("python3 -c {} > /dev/null", quoted(program));
    double total = 0;
    for (auto _ : state) {
        tw::Machine machine = tw::Machine::build(kLimits);
        const double start = tw::bench::process_cpu_seconds();
        tw::ActionResult result = machine.run_action(command, "");
        total += tw::bench::process_cpu_seconds() - start;
        if (result.outcome.exit_status != 0) {
            state.SkipWithError(fmt::format("the program failed with {}: {}", result.outcome.exit_status, result.err).c_str());
            return;
        }
    }
    if (access(kHostPython3, X_OK) != 0 || state.iterations() == 0) return;
    const double host =
        tw::bench::best_host_cpu_seconds(fmt::format("{} -c {} > /dev/null", kHostPython3, quoted(program)));
    if (host <= 0) return;
    state.counters["host_cpu_ms"] = host * 1000;
    state.counters["ratio"] = total / static_cast<double>(state.iterations()) / host;
}

constexpr const char* kMathLoop =
    "import math\n"
    "s = 0.0\n"
    "for i in range(1, 200001):\n"
    "    s += math.sqrt(i) + math.sin(i) + math.log(i) + math.floor(i / 3)\n"
    "print(s, math.gcd(2 ** 200, 6 ** 90), math.factorial(2000) % 1000003, math.fsum([0.1] * 100000))\n";

constexpr const char* kProduct =
    "import itertools\n"
    "n = 0\n"
    "for t in itertools.product(range(100), repeat=3):\n"
    "    n += 1\n"
    "print(n)\n";

constexpr const char* kSha256 =
    "import hashlib\n"
    "data = bytes(64 << 20)\n"
    "print(hashlib.sha256(data).hexdigest())\n";

constexpr const char* kDequeFifo =
    "from collections import deque\n"
    "n = 200000\n"
    "seen = [False] * n\n"
    "seen[0] = True\n"
    "q = deque([0])\n"
    "total = 0\n"
    "while q:\n"
    "    v = q.popleft()\n"
    "    total += v\n"
    "    for w in (2 * v + 1, 2 * v + 2):\n"
    "        if w < n and not seen[w]:\n"
    "            seen[w] = True\n"
    "            q.append(w)\n"
    "work = deque(range(n))\n"
    "while work:\n"
    "    x = work.pop()\n"
    "    if x % 3 == 0 and x:\n"
    "        work.appendleft(x // 3)\n"
    "    total += x\n"
    "window = deque(maxlen=100)\n"
    "for i in range(n):\n"
    "    window.append(i)\n"
    "    total += window[0]\n"
    "print(total)\n";

constexpr const char* kRegexSmallOps =
    "import re\n"
    "pats = [re.compile(p) for p in (r'(\\w+)@(\\w+)\\.com', r'\\bvisited\\b', r'^\\s+|\\s+$',\n"
    "                                r'(\\d+)-(\\d+)', r'[aeiou]{2}', r'(?P<k>id)=(?P<v>[^&]*)')]\n"
    "lines = ['  user%d@example.com visited /foo/bar?id=%d-%d&x=%s  ' % (i, i, i * 7, 'ab' * (i % 9)) for i in range(200)]\n"
    "n = 0\n"
    "for r in range(40):\n"
    "    for s in lines:\n"
    "        for p in pats:\n"
    "            m = p.search(s)\n"
    "            if m:\n"
    "                n += m.end() + len(m.group(0))\n"
    "        n += len(pats[2].sub('', s)) + len(pats[3].sub(r'\\2-\\1', s)) + len(pats[4].sub('', s))\n"
    "        n += len(re.sub(r'o', '0', s)) + (re.search(r'x=(a*)', s) is not None)\n"
    "print(n)\n";

// Match objects read group by group: a compiled pattern matched against many short lines, each
// match's groups taken as a tuple.
constexpr const char* kRegexMatchGroups =
    "import re\n"
    "p = re.compile(r'^(\\w+)=(\\d+)$')\n"
    "lines = ['key%d=%d' % (i, i) for i in range(1000)]\n"
    "n = 0\n"
    "for r in range(100):\n"
    "    for k, v in [p.match(x).groups() for x in lines]:\n"
    "        n += len(k) + len(v)\n"
    "print(n)\n";

// A substitution whose replacement is a function reading two groups of every match.
constexpr const char* kRegexSubCallable =
    "import re\n"
    "s = ' '.join(('alpha beta gamma delta epsilon zeta eta theta iota kappa ' * 100).split())\n"
    "n = 0\n"
    "for r in range(50):\n"
    "    n += len(re.sub(r'\\b(\\w)(\\w*)', lambda m: m.group(1).upper() + m.group(2), s))\n"
    "print(n)\n";

void BM_PythonMathLoop(benchmark::State& state) { run_program(state, kMathLoop); }
BENCHMARK(BM_PythonMathLoop)->Unit(benchmark::kMillisecond);

void BM_PythonItertoolsProduct1M(benchmark::State& state) { run_program(state, kProduct); }
BENCHMARK(BM_PythonItertoolsProduct1M)->Unit(benchmark::kMillisecond);

void BM_PythonSha256_64MiB(benchmark::State& state) { run_program(state, kSha256); }
BENCHMARK(BM_PythonSha256_64MiB)->Unit(benchmark::kMillisecond);

void BM_PythonDequeFifo200k(benchmark::State& state) { run_program(state, kDequeFifo); }
BENCHMARK(BM_PythonDequeFifo200k)->Unit(benchmark::kMillisecond);

void BM_PythonRegexSmallOps(benchmark::State& state) { run_program(state, kRegexSmallOps); }
BENCHMARK(BM_PythonRegexSmallOps)->Unit(benchmark::kMillisecond);

void BM_PythonRegexMatchGroups(benchmark::State& state) { run_program(state, kRegexMatchGroups); }
BENCHMARK(BM_PythonRegexMatchGroups)->Unit(benchmark::kMillisecond);

void BM_PythonRegexSubCallable(benchmark::State& state) { run_program(state, kRegexSubCallable); }
BENCHMARK(BM_PythonRegexSubCallable)->Unit(benchmark::kMillisecond);

}  // namespace
