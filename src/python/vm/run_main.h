// Running a compiled program as the module __main__: setting the module up on the first call,
// one slice of the dispatch driver per call, and the exit status, traceback text or failure
// message when the program ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "python/compiler/code.h"
#include "python/vm/exec_state.h"

namespace tw {
struct Machine;
class WaitReason;
}  // namespace tw

namespace tw::py {

struct RuntimeContext;

struct MainModuleExit {
    enum class Kind : std::uint8_t { Success, Status, Message } kind = Kind::Success;
    std::int32_t status = 0;  // Status
    std::string message;      // Message
    bool requested = false;   // Status: the program asked to end (exit(), quit(), SystemExit)
    friend bool operator==(const MainModuleExit&, const MainModuleExit&) = default;
};

struct MainModuleStep {
    enum class Kind : std::uint8_t { NotFinished, Blocked, Finished } kind = Kind::NotFinished;
    std::shared_ptr<const WaitReason> wait;  // Blocked
    MainModuleExit exit;                     // Finished
};

struct MainModuleMode {
    bool echo = false;        // expression statements print their value
    bool dispatched = false;  // a scheduled process: native calls may suspend
};

// One call of the runner: sets `__main__` up and pushes the root frame over `main_code` on the
// first call (`in.started`), then runs one slice.
MainModuleStep run_main_module(Interpreter& in, const CodeObjectPtr& main_code, Machine& machine,
                               std::span<const std::string> argv, std::string_view stdin_bytes, MainModuleMode mode,
                               std::string& stdout_buffer, std::string& stderr_buffer);
// run_main_module without the answer of a call that leaves the program running (most calls):
// null then, else what run_main_module answers.
std::optional<MainModuleStep> run_main_step(Interpreter& in, const CodeObjectPtr& main_code, Machine& machine,
                                            std::span<const std::string> argv, std::string_view stdin_bytes,
                                            MainModuleMode mode, std::string& stdout_buffer,
                                            std::string& stderr_buffer);

// The context run_main_step builds on each call, for a caller that steps the same program again
// and again: it refers to the interpreter, the machine, argv, the input and both buffers, which
// must outlive it and stay where they are.
RuntimeContext main_module_context(Interpreter& in, Machine& machine, std::span<const std::string> argv,
                                   std::string_view stdin_bytes, MainModuleMode mode, std::string& stdout_buffer,
                                   std::string& stderr_buffer);
// run_main_step over a context from main_module_context.
std::optional<MainModuleStep> run_main_step(RuntimeContext& ctx, const CodeObjectPtr& main_code);

// "<string>" for "-c", "<stdin>" for none, "-" or "", else the path.
std::string program_display_name(std::span<const std::string> argv);

// How a syntax error is shown: "  File \"{file}\", line {line}", the source line's text (when
// there is one) with a caret under `column`, then "{class_name}: {message}".
std::string syntax_error_report(std::string_view file, std::uint64_t line, std::uint64_t column,
                                std::optional<std::string_view> text, std::string_view message,
                                std::string_view class_name = "SyntaxError");
// The source line `line` (from 1) of `source` without its line break; none past the end.
std::optional<std::string_view> source_line(std::string_view source, std::uint64_t line);

}  // namespace tw::py
