// The pytest command: options, discovery of the test files, their static analysis, the run of
// the generated driver and the CTRF report.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>

#include "base/utf8.h"
#include "kernel/machine.h"
#include "kernel/vfs_path.h"
#include "python/front/lexer.h"
#include "python/front/parser.h"
#include "python/mod/python_command.h"
#include "python/mod/pytest_driver.h"
#include "python/mod/test_runners.h"

namespace tw::py {

namespace {

// The cap is handed to each file read, and the combined cap below is twice it: two files of 262144
// bytes make exactly 524288 and still pass, since only a larger sum is refused.
constexpr std::uint64_t kMaxTestFileBytes = 262144;
constexpr std::uint64_t kMaxCombinedSource = 524288;
constexpr std::size_t kMaxCollectedFiles = 128;
constexpr std::uint64_t kMaxDiscoveryEntries = 10000;
// Must match what the driver's last print writes: print puts one space between its arguments,
// hence the space at the end here. The words after it are the failed, total and skipped counts.
constexpr std::string_view kSummaryMarker = "__TARNWICK_PYTEST_SUMMARY__ ";

struct PytestOptions {
    std::vector<std::string> paths;
    std::vector<std::string> warning_filters;
    std::optional<std::string> ctrf;
    double timeout = 0;
    bool continue_on_collection_errors = false;
};

using Err = std::unexpected<std::string>;

// The memory a test command holds on the budget while it runs, given back when it ends.
class HeldMemory {
public:
    // The machine must outlive this object, as the destructor gives the held bytes back to its
    // meter. Copying is deleted because two owners of one total would release it twice.
    explicit HeldMemory(Machine& machine) : machine_(machine) {}
    HeldMemory(const HeldMemory&) = delete;
    HeldMemory& operator=(const HeldMemory&) = delete;
    ~HeldMemory() { machine_.meter.release_memory(held_); }
    bool charge(std::uint64_t n) {
        if (!machine_.meter.charge_memory(n)) return false;
        held_ += n;
        return true;
    }
    // Memory charged elsewhere on the command's behalf.
    void adopt(std::uint64_t n) { held_ += n; }

private:
    Machine& machine_;
    std::uint64_t held_ = 0;
};

Result<PytestOptions, std::string> parse_options(std::span<const std::string> args) {
    PytestOptions o;
    bool only_paths = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (only_paths) {
            o.paths.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_paths = true;
            continue;
        }
        // Only the first '=' splits, so `--override-ini=addopts=` gives the name `--override-ini`
        // and the value `addopts=`. Without '=', find returns npos and the name is the whole
        // argument. A path such as `a=b.py` is split too, but matches no option and is kept whole
        // at the end of the loop.
        const std::size_t eq = arg.find('=');
        const std::string_view name = std::string_view(arg).substr(0, eq);
        const std::optional<std::string_view> inline_value =
            eq == std::string::npos ? std::nullopt : std::optional(std::string_view(arg).substr(eq + 1));
        if (!inline_value) {
            if (name == "-q" || name == "-v" || name == "-rA" || name == "--disable-warnings" || name == "--no-header")
                continue;
            if (name == "--continue-on-collection-errors") {
                o.continue_on_collection_errors = true;
                continue;
            }
        }
        if (name == "--tb" && inline_value && (*inline_value == "short" || *inline_value == "line")) continue;
        if (name == "--color" && inline_value && *inline_value == "no") continue;
        if (name == "--ctrf" || name == "--timeout" || name == "-W" || name == "-p" || name == "--override-ini" ||
            name == "-o") {
            std::string value;
            if (inline_value) {
                value = *inline_value;
            } else if (i + 1 < args.size()) {
                // The next argument is consumed whatever it looks like, even one starting with a
                // dash, and the extra step of `i` keeps it from being read again as an option or
                // path.
                value = args[++i];
            } else {
                return Err(fmt::format("{} requires a value", name));
            }
            if (name == "--ctrf") {
                o.ctrf = std::move(value);
            } else if (name == "--timeout") {
                double seconds = 0;
                auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
                // The timeout has to stay below 2^64 nanoseconds, about 18446744073.7 seconds.
                // Parsing must use up the whole text, so `5s` is refused, and so are `inf`, `nan`
                // and 1e300, whose product with 1e9 is not finite.
                const double ns = seconds * 1e9;
                if (value.empty() || ec != std::errc() || end != value.data() + value.size() || !std::isfinite(ns) ||
                    ns < 0 || ns >= 18446744073709551616.0)
                    return Err("invalid timeout");
                // Turns -0.0, which passes the `ns < 0` test, into plain 0, so that the driver's
                // text holds `0` and not `-0`.
                o.timeout = seconds == 0 ? 0 : seconds;
            } else if (name == "-W") {
                auto line = warning_filter_line(value);
                if (!line) return Err(std::move(line.error()));
                o.warning_filters.push_back(std::move(*line));
            } else if (name == "-p") {
                if (value != "no:cacheprovider") return Err(fmt::format("unsupported pytest option {} {}", name, value));
            } else if (value != "addopts=") {
                return Err(fmt::format("unsupported pytest option {} {}", name, value));
            }
            continue;
        }
        // The attached form, `-Wignore::UserWarning`. The filter is cut from the whole argument,
        // not from `name`, so an '=' inside the filter is kept.
        if (arg.starts_with("-W")) {
            auto line = warning_filter_line(std::string_view(arg).substr(2));
            if (!line) return Err(std::move(line.error()));
            o.warning_filters.push_back(std::move(*line));
            continue;
        }
        if (arg.starts_with('-')) return Err(fmt::format("unsupported pytest option {}", arg));
        o.paths.push_back(arg);
    }
    return o;
}

// `test_a.py` and `a_test.py` match; `test.py` and `conftest.py` do not.
bool is_test_file_name(std::string_view name) {
    return name.ends_with(".py") && (name.starts_with("test_") || name.ends_with("_test.py"));
}

// The collected files in walk order, or the message that stopped discovery.
Result<std::vector<std::string>, std::string> discover(Machine& machine, const std::vector<std::string>& operands,
                                                      HeldMemory& memory) {
    const std::string cwd = machine.states.active().cwd;
    // Depth-first walk with an explicit stack. The operands go in reversed, so the first one given
    // is popped first; the children of a directory are pushed reversed for the same reason, which
    // keeps files in listing order.
    std::vector<std::string> stack(operands.rbegin(), operands.rend());
    std::vector<std::string> files;
    std::uint64_t visited = 0;
    constexpr std::string_view kTooMany = "pytest discovery exceeds the 10000-entry limit";
    while (!stack.empty()) {
        if (visited >= kMaxDiscoveryEntries || stack.size() > kMaxDiscoveryEntries + 1) return Err(std::string(kTooMany));
        std::string entry = std::move(stack.back());
        stack.pop_back();
        if (!machine.meter.charge_cpu(1)) return Err("resource limit exceeded");
        // A symbolic link named as an operand is an error, whereas a link found inside a directory
        // is passed over below without a message.
        if (machine.vfs.read_link(cwd, entry)) return Err("pytest discovery does not follow symbolic links");
        ++visited;
        if (!machine.vfs.is_dir_at(cwd, entry)) {
            if (!machine.vfs.is_file_at(cwd, entry)) return Err(fmt::format("cannot read pytest input {}", entry));
            // Reached by operands as well as by walked files: the name pattern is applied only to
            // directory entries, so a file named on the command line is collected whatever it is
            // called.
            if (files.size() >= kMaxCollectedFiles) return Err("pytest file count limit exceeded");
            files.push_back(std::move(entry));
            continue;
        }
        auto names = machine.list_dir_names(cwd, entry);
        if (!names) return Err(names.error().to_message());
        // Names are counted before any is filtered out, so hidden entries use up the limit too: 10
        // waiting, 100 visited and a directory of 9891 names make 10001 and stop discovery.
        if (stack.size() + visited + names->size() > kMaxDiscoveryEntries) return Err(std::string(kTooMany));
        // `tests/` and `tests` both give children as `tests/test_a.py`. The root becomes the empty
        // string, as the join adds its own slash and would otherwise write `//name`.
        std::string_view dir = entry;
        while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
        if (dir == "/") dir = "";
        for (auto it = names->rbegin(); it != names->rend(); ++it) {
            const std::string& name = *it;
            if (name.starts_with('.') || name == "__pycache__" || name == "venv" || name == "node_modules") continue;
            std::string child = fmt::format("{}/{}", dir, name);
            if (!memory.charge(child.size() + 32)) return Err("resource limit exceeded");
            if (machine.vfs.read_link(cwd, child)) continue;
            if (machine.vfs.is_dir_at(cwd, child)) stack.push_back(std::move(child));
            else if (machine.vfs.is_file_at(cwd, child) && is_test_file_name(name)) stack.push_back(std::move(child));
        }
    }
    return files;
}

Result<void, VfsError> write_ctrf_report(Machine& machine, std::string_view path, std::uint64_t tests,
                                         std::uint64_t failed, std::uint64_t skipped) {
    const std::string full = path_join_normalize(machine.states.active().cwd, path);
    const std::size_t slash = full.rfind('/');
    if (slash != std::string::npos) {
        const std::string parent = slash == 0 ? std::string("/") : full.substr(0, slash);
        if (auto made = machine.vfs.create_dir_all("/", parent); !made) return made;
    }
    // The sum is unsigned: if it wraps, it comes out smaller than `failed`, and all tests are
    // taken as counted. Failures can also exceed the tests, because collection errors and errors
    // in ending fixtures add a failure without adding a test; 1 test with 2 failures reports 0
    // passed instead of a wrapped number.
    const std::uint64_t counted = failed + skipped < failed ? tests : failed + skipped;
    const std::uint64_t passed = tests > counted ? tests - counted : 0;
    std::string report = fmt::format(
        "{{\"results\":{{\"tool\":{{\"name\":\"pytest\"}},\"summary\":{{\"tests\":{},\"passed\":{},\"failed\":{},"
        "\"skipped\":{},\"pending\":0,\"other\":0}},\"tests\":[]}}}}\n",
        tests, passed, failed, skipped);
    machine.sync_vfs_clock();
    return machine.vfs.write_file(full, std::move(report), 0644);
}

// The whole word must be a decimal number that fits 64 bits: `12x`, `-1`, an empty word and an
// overflow all give nothing.
std::optional<std::uint64_t> parse_count(std::string_view word) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
    if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return n;
}

std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < line.size()) {
        while (i < line.size() && space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !space(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::int32_t stop_status(Machine& machine) { return machine.meter.stop_reason() ? 137 : 2; }

}  // namespace

Result<std::string, VfsError> read_test_source(Vfs& vfs, std::string_view cwd, std::string_view path) {
    auto bytes = vfs.read_file(cwd, path, kMaxTestFileBytes);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return utf8_lossy(*bytes);
}

// The exit status is 0 when nothing failed, 1 for failures or collection errors, 2 for bad
// options, unreadable input or a broken summary, 5 when there is nothing to run, and 137 when a
// resource limit stopped the work. A driver that ends with a status other than 0 has that status
// passed on.
std::int32_t pytest_command(Machine& machine, std::span<const std::string> args, std::string& out, std::string& err) {
    auto options = parse_options(args);
    if (!options) {
        err += fmt::format("pytest: {}\n", options.error());
        return 2;
    }
    std::vector<std::string> operands = options->paths;
    if (operands.empty()) operands.emplace_back(".");
    HeldMemory memory(machine);
    auto files = discover(machine, operands, memory);
    if (!files) {
        err += fmt::format("pytest: {}\n", files.error());
        return stop_status(machine);
    }
    if (files->empty()) {
        err += "pytest: no tests collected\n";
        return 5;
    }
    const std::string cwd = machine.states.active().cwd;
    std::vector<AnalysedFile> analysed;
    std::uint64_t combined = 0;
    std::uint64_t collection_errors = 0;
    std::uint64_t test_count = 0;
    std::string warnings;  // shown after the results, as pytest's summary of warnings
    for (const std::string& path : *files) {
        auto text = read_test_source(machine.vfs, cwd, path);
        // An unreadable file ends the command even under --continue-on-collection-errors, which at
        // this stage covers only sources that were read but failed to parse or collect.
        if (!text) {
            err += fmt::format("pytest: {}: {}\n", python_string_literal(path), error_text(text.error()));
            return 2;
        }
        combined += text->size();
        if (combined > kMaxCombinedSource) {
            format_safety_limit_error(err, "pytest", "combined source", kMaxCombinedSource);
            return 2;
        }
        // A file of 1000 bytes costs 1100 CPU units and 6096 bytes of memory, charged before
        // parsing so that a refused file is never parsed.
        if (!machine.meter.charge_cpu(text->size() + 100) || !memory.charge(2 * text->size() + 4096)) return 137;
        std::string failure;
        auto tree = py_parse_source(*text);
        if (!tree) {
            const SyntaxError& e = tree.error();
            failure = fmt::format("{} at line {}, column {}", e.message, e.span.line, e.span.column);
        } else {
            auto module = collect_module_tests(*tree);
            if (!module) {
                failure = std::move(module.error());
            } else {
                // A class pytest cannot collect is reported, never dropped in silence.
                for (const UncollectedClass& c : module->uncollected) warnings += uncollected_class_warning(path, c);
                test_count += module->tests.size();
                analysed.push_back(
                    {path, rewrite_test_source(*tree, *text, {.main_guard = true, .assert_values = true}), std::move(*module)});
            }
        }
        if (!failure.empty()) {
            err += fmt::format("pytest: {}: {}\n", path, failure);
            if (!options->continue_on_collection_errors) return 2;
            // The count is handed to the driver as its starting number of failures, so a broken
            // file makes the final status 1 even if the remaining tests pass.
            ++collection_errors;
        }
    }
    if (test_count == 0) {
        out += warnings;
        err += "pytest: no tests collected\n";
        return collection_errors == 0 ? 5 : 1;
    }

    DriverOptions driver_options;
    driver_options.warning_filters = options->warning_filters;
    driver_options.timeout_text = fmt::format("{}", options->timeout);
    driver_options.continue_on_collection_errors = options->continue_on_collection_errors;
    std::string program;
    auto built = build_driver(machine, program, analysed, driver_options, collection_errors);
    // Read here because `program` is moved into `argv` later, and before the error check because a
    // build that stopped halfway has charged for its partial text too.
    memory.adopt(2 * program.size());  // what the bounded appends charged
    if (!built) {
        if (const auto* text = std::get_if<std::string>(&built.error())) {
            err += fmt::format("pytest: {}\n", *text);
            return 2;
        }
        const BoundedAppend outcome = std::get<BoundedAppend>(built.error());
        if (outcome == BoundedAppend::LimitExceeded) {
            format_safety_limit_error(err, "pytest", "generated wrapper", kCaptureLimit);
            return 2;
        }
        return 137;
    }

    const std::vector<std::string> argv{"python3.14", "-c", std::move(program)};
    std::string captured;
    const std::int32_t status = run_python_sync(machine, argv, captured, err);
    // Failing tests do not come this way: the driver catches them, counts them and ends normally.
    // A status other than 0 means it was cut short, for example by an exception while a test
    // file's top level ran, so the output is passed on unparsed.
    if (status != 0) {
        out += captured;
        return status;
    }
    // The last occurrence counts, since a test may print the same text earlier. What comes before
    // it is the tests' output; the summary's own line and anything after it are not shown.
    const std::size_t marker = captured.rfind(kSummaryMarker);
    if (marker == std::string::npos) {
        out += captured;
        err += "pytest: runner did not produce a summary\n";
        return 2;
    }
    out.append(captured, 0, marker);
    out += warnings;
    std::size_t line_end = captured.find('\n', marker);
    if (line_end == std::string::npos) line_end = captured.size();
    const std::string_view line = std::string_view(captured).substr(marker, line_end - marker);
    const std::vector<std::string_view> words = split_words(line);
    // Word 0 is the marker. `__TARNWICK_PYTEST_SUMMARY__ 1 12 2` reads as 1 failed, 12 in total
    // and 2 skipped; a missing third count is taken as 0, but one that is present and malformed is
    // an error.
    std::optional<std::uint64_t> failed = words.size() > 1 ? parse_count(words[1]) : std::nullopt;
    std::optional<std::uint64_t> total = words.size() > 2 ? parse_count(words[2]) : std::nullopt;
    std::optional<std::uint64_t> skipped = words.size() > 3 ? parse_count(words[3]) : std::optional<std::uint64_t>(0);
    if (!failed || !total || !skipped) {
        err += "pytest: runner produced an invalid summary\n";
        return 2;
    }
    if (options->ctrf) {
        if (auto written = write_ctrf_report(machine, *options->ctrf, *total, *failed, *skipped); !written) {
            err += fmt::format("pytest: cannot write CTRF report: {}\n", error_text(written.error()));
            return 2;
        }
    }
    return *failed == 0 ? 0 : 1;
}

}  // namespace tw::py
