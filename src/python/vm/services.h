// The machine services native Python code reaches through the runtime: the clock, the calling
// process's environment, the machine's virtual HTTP broker and the child processes a program
// starts. Each acts for the process whose program is running.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/scheduler.h"
#include "python/heap/error.h"

namespace tw {
enum class Signal : std::uint8_t;
}

namespace tw::py {

// Time on the machine's virtual clock.
class PyClock {
public:
    virtual ~PyClock() = default;
    // Wall clock (seconds since the epoch): RuntimeError "virtual time overflow"; time_ns beyond
    // the int64 range is OverflowError "wall clock is outside Python int range".
    virtual PyResult<double> time() = 0;
    virtual PyResult<std::int64_t> time_ns() = 0;
    virtual PyResult<double> monotonic() = 0;
    // OverflowError "monotonic clock is outside Python int range".
    virtual PyResult<std::int64_t> monotonic_ns() = 0;
    // The process clock: one unit of CPU work counts one microsecond.
    virtual PyResult<double> process_time() = 0;
    // OverflowError "process clock is outside Python int range".
    virtual PyResult<std::int64_t> process_time_ns() = 0;
    // Seconds, finite and not negative (checked by the caller); OverflowError "time.sleep()
    // length is too large" beyond 2**64 ns. A dispatched program is parked on a timer; any other
    // moves the virtual clock forward.
    virtual PyStatus sleep(double seconds) = 0;
};

// The variables of the calling process.
class PyEnvironment {
public:
    virtual ~PyEnvironment() = default;
    virtual std::optional<std::string> get(std::string_view name) = 0;
};

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct PyHttpRequest {
    std::string method;
    std::string url;
    HttpHeaderList headers;
    std::string body;
};

// A response, or the broker's answer that no route matched.
struct PyHttpAnswer {
    bool matched = false;
    std::uint16_t status = 0;
    HttpHeaderList headers;
    std::string body;
};

// One request to the machine's virtual HTTP broker or to the virtual tool endpoint, after the
// checks of the request's method, URL, headers and sizes.
class PyHttp {
public:
    virtual ~PyHttp() = default;
    virtual PyResult<PyHttpAnswer> request(PyHttpRequest request) = 0;
};

// ---- child processes ----

// What a child's standard stream is connected to.
enum class StdioMode : std::uint8_t {
    Inherit = 0,      // stdin: the parent's descriptor 0; stdout/stderr: forwarded to the program's own
    Piped = 1,        // a pipe whose other end the program reads or writes
    DevNull = 2,      // the null device
    MergeStdout = 3,  // stderr only: the same description as stdout
};

struct SpawnRequest {
    std::optional<std::map<std::string, std::string>> env;  // absent: the parent's environment
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    bool start_new_session = false;
    StdioMode stdin_mode = StdioMode::Inherit;
    StdioMode stdout_mode = StdioMode::Inherit;
    StdioMode stderr_mode = StdioMode::Inherit;
};

// The answer of wait and communicate. The runtime appends the forwarded output to the program's
// own streams before handing the result out, so callers see both forward fields empty.
struct SubprocessResult {
    std::string forward_stdout;
    std::string forward_stderr;
    std::optional<std::string> stdout_data;  // present when stdout was Piped
    std::optional<std::string> stderr_data;
    std::int32_t returncode = 0;  // 0 while unknown
    bool timed_out = false;
};

// The answer of an operation that does not wait: its value, or what it would wait on.
template <class T>
struct PipeProgress {
    std::optional<T> ready;
    std::optional<WaitReason> pending;
};

// Children of the calling program, named by their pids. Every operation but start checks that
// the handle exists ("unknown subprocess handle") and belongs to the caller ("subprocess handle
// belongs to another logical process"). An operation that must wait suspends a dispatched
// program, or else runs the machine's other processes until the child makes progress.
class PyProcesses {
public:
    virtual ~PyProcesses() = default;
    virtual PyResult<std::uint32_t> start(SpawnRequest request) = 0;
    virtual PyResult<std::optional<std::int32_t>> poll(std::uint32_t handle) = 0;
    virtual PyResult<SubprocessResult> wait(std::uint32_t handle, std::optional<std::uint64_t> timeout_ns) = 0;
    // Empty input means none.
    virtual PyResult<SubprocessResult> communicate(std::uint32_t handle, std::string input,
                                                   std::optional<std::uint64_t> timeout_ns) = 0;
    // Stream 1 or 2; without a size, everything up to end of file.
    virtual PyResult<std::string> read_pipe(std::uint32_t handle, std::uint32_t stream,
                                            std::optional<std::uint64_t> size) = 0;
    virtual PyResult<PipeProgress<std::string>> read_pipe_async(std::uint32_t handle, std::uint32_t stream,
                                                                std::optional<std::uint64_t> size) = 0;
    // Writes all of data to the child's stdin and answers its length.
    virtual PyResult<std::uint64_t> write_pipe(std::uint32_t handle, std::string data) = 0;
    virtual PyResult<PipeProgress<std::uint64_t>> write_pipe_async(std::uint32_t handle, std::string data) = 0;
    virtual PyStatus close_pipe(std::uint32_t handle, std::uint32_t stream) = 0;
    virtual PyStatus send_signal(std::uint32_t handle, Signal signal) = 0;
};

}  // namespace tw::py
