// git inside one machine beside the host's git: `git log --oneline` over 5,000 commits, `git diff`
// of a 10,000-line file with 100 edited lines, and `git status` and `git add -A` in a work tree of
// 2,000 files after 200 of them were edited. The counter "ratio" is the machine's CPU time divided
// by the host's (below 1: faster).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "commands/git/store.h"
#include "host_cpu.h"

#include "harness/action.h"
#include "kernel/machine.h"

namespace {

// Times git commands in a simulated machine and relates their CPU time to the host's git on
// matching repositories. Two fixtures are built on first use and then shared: repos() holds a long
// history and a large edited file, edited_tree() a work tree of many small files. run_git and
// run_git_on_tree time the machine in the benchmark loop, then time the host and set the counters.
// If the host side cannot be built or run, the machine's timing is still reported, without a
// ratio.
constexpr tw::MachineLimits kBenchLimits{
    .cpu = 1'000'000'000'000'000ULL, .memory = 8ULL << 30, .disk = 1ULL << 30, .output = 1ULL << 30};
constexpr int kCommits = 5000;
constexpr int kDiffLines = 10000;

std::string numbered_lines(bool edited) {
    std::string text;
    for (int i = 0; i < kDiffLines; ++i)
        text += edited && i % 100 == 50 ? fmt::format("edited line {}\n", i) : fmt::format("line {}\n", i);
    return text;
}

// Creates the parent directories first, since ofstream does not. Writing a path again replaces its
// contents, which build_host_repos uses to edit big.txt after the commit.
void write_host(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Repos {
    tw::Machine machine;
    std::string host_log;
    std::string host_diff;
    bool host_ok = false;
};

// The machine's history is written straight into its store: one commit per step, each with its
// own tree, a chain of first parents.
void build_machine_history(tw::Machine& m) {
    // A write that fails aborts the program, so no benchmark runs on a partial history.
    auto put = [&](const std::string& path, std::string bytes) {
        if (!m.vfs.write_file(path, std::move(bytes), 0644)) std::abort();
    };
    (void)m.run_action("mkdir -p /log/.git/refs/heads /log/.git/objects /log/.git/commits /diff/.git/refs/heads "
                       "/diff/.git/objects /diff/.git/commits", "");
    for (const char* repo : {"/log", "/diff"}) {
        put(fmt::format("{}/.git/HEAD", repo), "ref: refs/heads/main\n");
        put(fmt::format("{}/.git/config", repo), "");
    }
    std::string parent;
    for (int i = 0; i < kCommits; ++i) {
        const std::string content = fmt::format("{}\n", i);
        const std::string blob = tw::git_blob_id(content);
        put(fmt::format("/log/.git/objects/{}", blob), content);
        // The id is just the step number in hexadecimal, padded to 40 digits, not a hash of the
        // commit: step 4999 gets 5000, which ends in 1388. It only has to be unique and match the
        // parent line of the next commit.
        const std::string id = fmt::format("{:040x}", i + 1);
        std::string text = parent.empty() ? std::string() : fmt::format("parent {}\n", parent);
        // Commit times rise by one second per step and equal those in the host's stream, so both
        // histories have the same dates and order.
        text += fmt::format("author A <a@x> {} +0000\n\ncommit {}\n", 1700000000 + i, i);
        put(fmt::format("/log/.git/commits/{}.commit", id), text);
        put(fmt::format("/log/.git/commits/{}.tree", id), tw::git_format_tree({{"f", {blob, false, false}}}));
        parent = id;
    }
    // After the loop parent holds the id of the last commit, which becomes the tip of main.
    put("/log/.git/refs/heads/main", parent + "\n");
    const std::string old_text = numbered_lines(false);
    const std::string blob = tw::git_blob_id(old_text);
    const std::string tree = tw::git_format_tree({{"big.txt", {blob, false, false}}});
    put(fmt::format("/diff/.git/objects/{}", blob), old_text);
    // The index and the commit below share one tree with the unedited text, so the only difference
    // git diff can find is in the work tree's big.txt.
    put("/diff/.git/index", tree);
    put("/diff/.git/commits/" + std::string(40, 'a') + ".commit", "author A <a@x> 1 +0000\n\nm\n");
    put("/diff/.git/commits/" + std::string(40, 'a') + ".tree", tree);
    put("/diff/.git/refs/heads/main", std::string(40, 'a') + "\n");
    put("/diff/big.txt", numbered_lines(true));
}

// Returns false as soon as a git step fails; run_git then leaves the host's counters out.
bool build_host_repos(Repos& r) {
    if (std::system("git --version > /dev/null 2>&1") != 0) return false;
    const auto base = std::filesystem::temp_directory_path() / fmt::format("tw-git-bench-{}", getpid());
    r.host_log = (base / "log").string();
    r.host_diff = (base / "diff").string();
    std::string stream;
    for (int i = 0; i < kCommits; ++i) {
        const std::string content = fmt::format("{}\n", i);
        const std::string message = fmt::format("commit {}\n", i);
        // Each data header gives the exact byte count of what follows, newline included: for step
        // 0 the message is 9 bytes and the content 2. No parent is named, as fast-import continues
        // from the current tip of the branch.
        stream += fmt::format("commit refs/heads/main\ncommitter A <a@x> {} +0000\ndata {}\n{}", 1700000000 + i,
                              message.size(), message);
        stream += fmt::format("M 100644 inline f\ndata {}\n{}\n", content.size(), content);
    }
    write_host(base / "stream", stream);
    // Keeps system and user configuration out of the setup; with no user configuration to supply a
    // name, the commits take their identity from these variables.
    const std::string env = "GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent GIT_AUTHOR_NAME=A GIT_AUTHOR_EMAIL=a@x "
                            "GIT_COMMITTER_NAME=A GIT_COMMITTER_EMAIL=a@x";
    // fast-import fills the object store and moves the branch but leaves the index and work tree
    // alone, hence the checkout at the end.
    if (std::system(fmt::format("{0} git init -q -b main {1} && cd {1} && {0} git fast-import --quiet < {2}/stream && "
                                "{0} git checkout -q main",
                                env, r.host_log, base.string())
                        .c_str()) != 0)
        return false;
    write_host(base / "diff" / "big.txt", numbered_lines(false));
    if (std::system(fmt::format("cd {1} && {0} git init -q -b main && {0} git add big.txt && {0} git commit -qm m",
                                env, r.host_diff)
                        .c_str()) != 0)
        return false;
    write_host(base / "diff" / "big.txt", numbered_lines(true));
    // atexit takes a plain function, so the lambda cannot capture base and works the path out
    // again from the process id.
    std::atexit([] {
        std::filesystem::remove_all(std::filesystem::temp_directory_path() / fmt::format("tw-git-bench-{}", getpid()));
    });
    return true;
}

// Built once, on the first call. The benchmarks call it while preparing the arguments of run_git,
// so the building falls before the timed loop.
Repos& repos() {
    static std::unique_ptr<Repos> r = [] {
        auto made = std::make_unique<Repos>(Repos{tw::Machine::build(kBenchLimits), {}, {}, false});
        build_machine_history(made->machine);
        made->host_ok = build_host_repos(*made);
        return made;
    }();
    return *r;
}

// The best of three runs of the host's git, in CPU seconds (0 when it fails).
double host_seconds(const std::string& dir, const std::string& args) {
    const std::string command = fmt::format("cd {} && git {} > /dev/null", dir, args);
    return tw::bench::best_host_cpu_seconds(command);
}

void run_git(benchmark::State& state, const std::string& dir, const std::string& host_dir, const std::string& args) {
    tw::Machine& machine = repos().machine;
    const std::string source = fmt::format("cd {} && git {} > /dev/null", dir, args);
    double total = 0;
    for (auto _ : state) {
        const double start = tw::bench::process_cpu_seconds();
        tw::ActionResult result = machine.run_action(source, "");
        total += tw::bench::process_cpu_seconds() - start;
        if (result.outcome.exit_status != 0 || !result.err.empty()) {
            state.SkipWithError(fmt::format("status {}, errors {:?}", result.outcome.exit_status, result.err).c_str());
            return;
        }
    }
    // Measured after the loop, with the same git arguments in the matching host repository.
    const double host = repos().host_ok ? host_seconds(host_dir, args) : 0;
    if (host > 0 && state.iterations() > 0) {
        state.counters["host_cpu_ms"] = host * 1000;
        // Mean machine time over host time: 3 seconds over 100 iterations against a host's 0.02
        // gives 0.03 / 0.02 = 1.5.
        state.counters["ratio"] = total / static_cast<double>(state.iterations()) / host;
    }
}

void BM_GitLogOneline5000(benchmark::State& state) { run_git(state, "/log", repos().host_log, "log --oneline"); }
BENCHMARK(BM_GitLogOneline5000)->Unit(benchmark::kMillisecond);

void BM_GitLogFormat5000(benchmark::State& state) {
    run_git(state, "/log", repos().host_log, "log --decorate --format='%h %d %s'");
}
BENCHMARK(BM_GitLogFormat5000)->Unit(benchmark::kMillisecond);

void BM_GitDiff10000Lines(benchmark::State& state) { run_git(state, "/diff", repos().host_diff, "diff"); }
BENCHMARK(BM_GitDiff10000Lines)->Unit(benchmark::kMillisecond);

// A work tree of 2,000 committed files, made through the shell on both sides; `edit` appends a
// line to the first 200.
constexpr const char* kTreeSetup =
    "git init -q && git config user.email a@x && git config user.name A && "
    "for i in $(seq 1 2000); do echo line $i > f$i; done && git add . && git commit -qm one";
// Appends, so each further run changes the same 200 files again and gives git add something new to
// stage.
constexpr const char* kEdit = "for i in $(seq 1 200); do echo more >> f$i; done";

struct EditedTree {
    tw::Machine machine = tw::Machine::build(kBenchLimits);
    std::string host_dir;
    bool host_ok = false;
};

// A failed setup in the machine aborts the program, while one on the host only clears host_ok.
EditedTree& edited_tree() {
    static std::unique_ptr<EditedTree> t = [] {
        auto made = std::make_unique<EditedTree>();
        if (made->machine.run_action(fmt::format("mkdir -p /st && cd /st && {} && {}", kTreeSetup, kEdit), "")
                .outcome.exit_status != 0)
            std::abort();
        const auto dir = std::filesystem::temp_directory_path() / fmt::format("tw-git-bench-tree-{}", getpid());
        made->host_dir = dir.string();
        std::filesystem::create_directories(dir);
        // The script is quoted as a single argument for bash, so the outer shell does not expand
        // its $i. Variables set in front of bash reach every git in the chain; in front of the
        // bare chain they would reach only its first command.
        made->host_ok = std::system(fmt::format("cd {} && GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent bash -c {} > /dev/null",
                                                made->host_dir, tw::bench::shell_quoted(fmt::format("{} && {}", kTreeSetup, kEdit)))
                                        .c_str()) == 0;
        std::atexit([] {
            std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                        fmt::format("tw-git-bench-tree-{}", getpid()));
        });
        return made;
    }();
    return *t;
}

// Each iteration first runs `prepare` (not measured), then `git ARGS`; the host's figure is the
// best of three runs done the same way.
void run_git_on_tree(benchmark::State& state, const std::string& args, const std::string& prepare) {
    EditedTree& t = edited_tree();
    const std::string source = fmt::format("cd /st && git {} > /dev/null", args);
    double total = 0;
    for (auto _ : state) {
        // Runs before the clock is read, so its cost stays out of the ratio, though it still
        // counts in the time the benchmark library reports.
        if (!prepare.empty()) (void)t.machine.run_action(fmt::format("cd /st && {}", prepare), "");
        const double start = tw::bench::process_cpu_seconds();
        tw::ActionResult result = t.machine.run_action(source, "");
        total += tw::bench::process_cpu_seconds() - start;
        if (result.outcome.exit_status != 0 || !result.err.empty()) {
            state.SkipWithError(fmt::format("status {}, errors {:?}", result.outcome.exit_status, result.err).c_str());
            return;
        }
    }
    if (!t.host_ok || state.iterations() == 0) return;
    const std::string env = "GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent";
    double host = 0;
    for (int i = 0; i < 3; ++i) {
        // Repeated for each of the three runs, because git add stages the edits and would leave
        // the next run nothing to do.
        if (!prepare.empty() && std::system(fmt::format("cd {} && {}", t.host_dir, prepare).c_str()) != 0) return;
        const double start = tw::bench::children_cpu_seconds();
        if (std::system(fmt::format("cd {} && {} git {} > /dev/null", t.host_dir, env, args).c_str()) != 0) return;
        const double seconds = tw::bench::children_cpu_seconds() - start;
        // The first run sets the minimum, as host starts at 0 and no time would be below it.
        if (i == 0 || seconds < host) host = seconds;
    }
    if (host > 0) {
        state.counters["host_cpu_ms"] = host * 1000;
        state.counters["ratio"] = total / static_cast<double>(state.iterations()) / host;
    }
}

// Needs no preparation: status leaves the edits unstaged, so each iteration finds the same 200
// changed files. The add benchmark below shares this tree and stages them, so the order of the two
// matters.
void BM_GitStatus2000Files200Edited(benchmark::State& state) { run_git_on_tree(state, "status", ""); }
BENCHMARK(BM_GitStatus2000Files200Edited)->Unit(benchmark::kMillisecond);

void BM_GitAddAll2000Files200Edited(benchmark::State& state) { run_git_on_tree(state, "add -A", kEdit); }
BENCHMARK(BM_GitAddAll2000Files200Edited)->Unit(benchmark::kMillisecond);

}  // namespace
