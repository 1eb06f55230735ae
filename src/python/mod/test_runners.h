// The machine's test commands: `pytest` (also `python -m pytest` and `uv run pytest`) and
// `python -m unittest FILE`. Neither imports the test files to find their tests: each reads and
// parses the files, generates one Python program that defines and calls every test, and runs it
// through the python command.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kernel/vfs.h"

namespace tw {
struct Machine;
}

namespace tw::py {

// The whole pytest command over its arguments (without the command name); the exit status.
std::int32_t pytest_command(Machine& machine, std::span<const std::string> args, std::string& out, std::string& err);

// `python -m unittest` over the arguments after "unittest"; the exit status.
std::int32_t unittest_command(Machine& machine, std::span<const std::string> args, std::string& out,
                              std::string& err);

// A test file's text (at most 262144 bytes, links followed, invalid UTF-8 replaced).
Result<std::string, VfsError> read_test_source(Vfs& vfs, std::string_view cwd, std::string_view path);

}  // namespace tw::py
