// The static half of the test commands: which functions of a parsed test file are tests and
// fixtures, the `-W` filter lines, the rewriting of a test file's source before it runs, and the
// generated driver program that runs every test and prints one result line per call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "python/front/ast.h"

namespace tw {
struct Machine;
enum class BoundedAppend : std::uint8_t;
}  // namespace tw

namespace tw::py {

struct CollectedTest {
    std::string name;
    std::vector<std::string> params;
    std::vector<std::string> parametrize_names;
    bool skip = false;
    // A method of a test class: the class, and which per-test hooks it defines.
    std::string class_name;
    bool setup_method = false, teardown_method = false;
};

// A `Test*` class pytest does not collect (it has an __init__), with the line it starts on.
struct UncollectedClass {
    std::string name;
    std::uint64_t line = 0;
};

struct FixtureDef {
    std::string name;
    std::vector<std::string> params;
    bool generator = false;
};

// The tests of one file in statement order and its fixtures (a later definition of a name
// replaces the earlier one).
struct CollectedModule {
    std::vector<CollectedTest> tests;
    std::vector<FixtureDef> fixtures;
    std::vector<UncollectedClass> uncollected;
};

// pytest's warning for a class it cannot collect, as one line.
std::string uncollected_class_warning(std::string_view path, const UncollectedClass& c);

Result<CollectedModule, std::string> collect_module_tests(const PyModuleTree& tree);

// One line of Python for a `-W` value (action:message:category:module:lineno).
Result<std::string, std::string> warning_filter_line(std::string_view value);

// Which rewrites a runner applies to a file's source before it runs.
struct SourceRewrites {
    // The top-level `if __name__ == "__main__":` test becomes False: a collected file is not the
    // main program, so its guard does nothing.
    bool main_guard = true;
    // A failing `assert` without a message reports the compared values ("assert 1 == 2").
    bool assert_values = false;
};

// The source with the rewrites applied; line numbers stay as they were.
std::string rewrite_test_source(const PyModuleTree& tree, std::string_view source, SourceRewrites rewrites);

// A double-quoted Python literal with backslash escapes for quotes, backslashes and control
// characters.
std::string python_string_literal(std::string_view text);

struct AnalysedFile {
    std::string path;    // as collected
    std::string source;  // as it runs (rewritten)
    CollectedModule module;
};

struct DriverOptions {
    std::vector<std::string> warning_filters;
    std::string timeout_text = "0";
    bool continue_on_collection_errors = false;
};

// Why the driver could not be built: a fixture resolution error (its text), or a refused append.
using DriverError = std::variant<std::string, BoundedAppend>;

Result<void, DriverError> build_driver(Machine& machine, Bytes& buffer, const std::vector<AnalysedFile>& files,
                                       const DriverOptions& options, std::uint64_t collection_errors);

}  // namespace tw::py
