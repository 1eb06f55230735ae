// The `_tarnwick_subprocess` native module: eight functions that turn Python values into requests
// of the process host (PyProcesses) and its answers back into Python values. The stored module
// `subprocess` builds run, Popen and their relatives on them.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

#include "kernel/process.h"
#include "python/number/number.h"
#include "python/stdlib/native_checks.h"
#include "python/stdlib/native_rows.h"
#include "python/stdlib/subprocess_args.h"
#include "python/types/native_args.h"
#include "python/vm/call.h"
#include "python/vm/services.h"
#include "python/vm/try.h"

namespace tw::py {

// Converts between Python values and the process host in both directions. The argument helpers
// turn loosely typed values into handles, stream numbers, stdio modes, byte strings and timeouts,
// and each refuses bad input with a Python error. The native functions check the argument count
// first, then convert, and only then call rt.processes(), so a refused argument never reaches the
// host. Processes are known here only by the integer handle that start returns and the other
// functions take back. Finished runs come back through result_namespace, while the tables at the
// end publish the functions.
PyResult<std::uint32_t> subprocess_handle_arg(NativeRuntime& rt, Value v) {
    TRY_ASSIGN(category, rt.value_category(v));
    if (category == ValueCategory::Int || category == ValueCategory::Bool) {
        const std::optional<std::int64_t> n = v.is_bool() ? std::optional<std::int64_t>(v.as_bool()) : rt.to_i64(v);
        if (n && *n >= 0 && *n <= std::int64_t(std::numeric_limits<std::uint32_t>::max())) return std::uint32_t(*n);
    }
    return fail(PyError::value_error("invalid subprocess handle"));
}

namespace {

// An empty result means the value is no integer at all, which lets each caller choose its own
// error. Bools count as integers, so True reads as 1.
PyResult<std::optional<std::int64_t>> int_value(NativeRuntime& rt, Value v) {
    TRY_ASSIGN(category, rt.value_category(v));
    if (category != ValueCategory::Int && category != ValueCategory::Bool) return std::optional<std::int64_t>();
    if (v.is_bool()) return std::optional<std::int64_t>(v.as_bool());
    const std::optional<std::int64_t> n = rt.to_i64(v);
    // An int beyond 64 bits is never a valid code: any value outside the accepted set does.
    return std::optional<std::int64_t>(n.value_or(std::numeric_limits<std::int64_t>::min()));
}

// Streams 0 to 2 pass. A non-integer gets the same ValueError as a number out of range, and the
// check makes the cast to unsigned lossless.
PyResult<std::uint32_t> stream_arg(NativeRuntime& rt, Value v) {
    TRY_ASSIGN(n, int_value(rt, v));
    if (!n || *n < 0 || *n > 2) return fail(PyError::value_error("invalid subprocess stream"));
    return std::uint32_t(*n);
}

// None inherits, -1 pipes, -3 discards, and -2 merges into stdout. The merge is accepted only
// where allow_merge is set, which start does for stderr alone; -2 for stdin or stdout falls
// through to the error.
PyResult<StdioMode> stdio_arg(NativeRuntime& rt, Value v, bool allow_merge) {
    if (v.is_none()) return StdioMode::Inherit;
    TRY_ASSIGN(n, int_value(rt, v));
    if (n && *n == -1) return StdioMode::Piped;
    if (n && *n == -3) return StdioMode::DevNull;
    if (n && *n == -2 && allow_merge) return StdioMode::MergeStdout;
    return fail(PyError::value_error("subprocess stdio must be PIPE, STDOUT, DEVNULL, or None"));
}

// None and empty bytes both give an empty string, so the host cannot tell them apart. A str is
// refused rather than encoded.
PyResult<std::string> input_arg(NativeRuntime& rt, Value v) {
    if (v.is_none()) return std::string();
    TRY_ASSIGN(category, rt.value_category(v));
    if (category != ValueCategory::Bytes && category != ValueCategory::ByteArray)
        return fail(PyError::type_error("subprocess input must be bytes"));
    TRY_ASSIGN(bytes, rt.to_bytes(v));
    if (!bytes) return fail(PyError::type_error("subprocess input must be bytes"));
    return std::move(*bytes);
}

// The items are copied out of the list or tuple before any is converted. Other iterables are
// refused, so a plain string is not split into characters.
PyResult<std::vector<std::string>> args_arg(NativeRuntime& rt, Value v) {
    TRY_ASSIGN(category, rt.value_category(v));
    std::vector<Value> items;
    if (category == ValueCategory::List) {
        TRY_ASSIGN(copy, rt.list_to_vec(v));
        items = std::move(copy);
    } else if (category == ValueCategory::Tuple) {
        TRY_ASSIGN(copy, rt.tuple_to_vec(v));
        items = std::move(copy);
    } else {
        return fail(PyError::type_error("subprocess args must be a list or tuple"));
    }
    std::vector<std::string> argv;
    argv.reserve(items.size());
    for (Value item : items) {
        TRY_ASSIGN(text, native_expect_str(rt, item));
        argv.push_back(std::move(text));
    }
    // Element 0 names the program, so an empty list has nothing to run.
    if (argv.empty()) return fail(PyError::value_error("subprocess args must not be empty"));
    // A NUL would cut an argument short wherever it is handled as a C string: "a\0b" would arrive
    // as "a". The search sees it because std::string keeps its own length.
    for (const std::string& a : argv)
        if (a.find('\0') != std::string::npos) return fail(PyError::value_error("subprocess arguments may not contain NUL"));
    return argv;
}

// None gives an empty optional and an empty dict gives an empty map, so the request keeps "no
// environment given" apart from "an environment with no entries".
PyResult<std::optional<std::map<std::string, std::string>>> env_arg(NativeRuntime& rt, Value v) {
    if (v.is_none()) return std::optional<std::map<std::string, std::string>>();
    TRY_ASSIGN(dict, py_expect_dict(rt, v));
    TRY_ASSIGN(items, rt.dict_items(dict));
    std::map<std::string, std::string> env;
    for (const auto& [key, value] : items) {
        TRY_ASSIGN(k, native_expect_str(rt, key));
        TRY_ASSIGN(val, native_expect_str(rt, value));
        // The first '=' of an entry ends its name, so a name such as "A=B" would be read back as
        // "A". Values may contain '='.
        if (k.empty() || k.find('=') != std::string::npos || val.find('\0') != std::string::npos)
            return fail(PyError::value_error("invalid subprocess environment entry"));
        env[std::move(k)] = std::move(val);
    }
    return std::optional(std::move(env));
}

// The seven positions are args, cwd, env, stdin, stdout, stderr and start_new_session. They are
// converted in that order, so with several bad arguments the leftmost one decides the error.
PyResult<Value> start(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "_tarnwick_subprocess.start", 7, 7));
    const auto& a = call.positional;
    SpawnRequest request;
    TRY_ASSIGN(argv, args_arg(rt, a[0]));
    request.argv = std::move(argv);
    if (!a[1].is_none()) {
        // The result is not unwrapped with TRY_ASSIGN, because a failed conversion is reported
        // with a text that names cwd.
        auto cwd = native_expect_str(rt, a[1]);
        if (!cwd) return fail(PyError::type_error("subprocess cwd must be a string"));
        request.cwd = std::move(*cwd);
    }
    TRY_ASSIGN(env, env_arg(rt, a[2]));
    request.env = std::move(env);
    TRY_ASSIGN(in, stdio_arg(rt, a[3], false));
    TRY_ASSIGN(out, stdio_arg(rt, a[4], false));
    TRY_ASSIGN(err, stdio_arg(rt, a[5], true));
    request.stdin_mode = in;
    request.stdout_mode = out;
    request.stderr_mode = err;
    // Only a real bool passes here; unlike the other integer arguments, 0 and 1 are refused.
    if (!a[6].is_bool()) return fail(PyError::type_error("start_new_session must be a bool"));
    request.start_new_session = a[6].as_bool();
    // The request is moved away and must not be read after this call. The number returned is the
    // handle for all later calls.
    TRY_ASSIGN(pid, rt.processes().start(std::move(request)));
    return Value::from_int(std::int64_t(pid));
}

PyResult<Value> poll(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "_tarnwick_subprocess.poll", 1, 1));
    TRY_ASSIGN(handle, subprocess_handle_arg(rt, call.positional[0]));
    TRY_ASSIGN(code, rt.processes().poll(handle));
    // Tested for presence, not for zero: exit code 0 is returned as 0, and None means the host
    // gave no code.
    if (!code) return Value::none();
    return Value::from_int(*code);
}

// Moves the bytes out, so the caller's string is spent afterwards. Missing data becomes None,
// while an empty string becomes empty bytes.
PyResult<Value> optional_bytes(NativeRuntime& rt, std::optional<std::string>& data) {
    if (!data) return Value::none();
    return rt.new_bytes(std::move(*data));
}

// Shared by wait and communicate, so both answer with the same four attributes. Taking r by value
// lets its output be moved into the Python objects without a copy.
PyResult<Value> result_namespace(NativeRuntime& rt, SubprocessResult r) {
    TRY_ASSIGN(out, optional_bytes(rt, r.stdout_data));
    TRY_ASSIGN(err, optional_bytes(rt, r.stderr_data));
    return rt.new_namespace({{"returncode", Value::from_int(r.returncode)},
                             {"stdout", out},
                             {"stderr", err},
                             {"timed_out", Value::from_bool(r.timed_out)}});
}

PyResult<Value> wait(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "_tarnwick_subprocess.wait", 2, 2));
    TRY_ASSIGN(handle, subprocess_handle_arg(rt, call.positional[0]));
    TRY_ASSIGN(timeout, subprocess_timeout_arg(rt, call.positional[1]));
    // An empty timeout sets no limit. The timed_out field of the result is passed on as data; no
    // TimeoutExpired is raised here.
    TRY_ASSIGN(result, rt.processes().wait(handle, timeout));
    return result_namespace(rt, std::move(result));
}

PyResult<Value> communicate(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "_tarnwick_subprocess.communicate", 3, 3));
    TRY_ASSIGN(handle, subprocess_handle_arg(rt, call.positional[0]));
    TRY_ASSIGN(input, input_arg(rt, call.positional[1]));
    TRY_ASSIGN(timeout, subprocess_timeout_arg(rt, call.positional[2]));
    TRY_ASSIGN(result, rt.processes().communicate(handle, std::move(input), timeout));
    return result_namespace(rt, std::move(result));
}

PyResult<Value> read_pipe(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "_tarnwick_subprocess.read_pipe", 3, 3));
    TRY_ASSIGN(handle, subprocess_handle_arg(rt, call.positional[0]));
    TRY_ASSIGN(stream, stream_arg(rt, call.positional[1]));
    TRY_ASSIGN(size_value, int_value(rt, call.positional[2]));
    if (!size_value) return fail(PyError::type_error("read size must be an integer"));
    // An empty size stands for a negative argument, so -1 asks for no particular limit, while 0 is
    // passed on as a real size of zero.
    std::optional<std::uint64_t> size;
    if (*size_value >= 0) size = std::uint64_t(*size_value);
    TRY_ASSIGN(data, rt.processes().read_pipe(handle, stream, size));
    return rt.new_bytes(std::move(data));
}

PyResult<Value> write_pipe(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "_tarnwick_subprocess.write_pipe", 2, 2));
    TRY_ASSIGN(handle, subprocess_handle_arg(rt, call.positional[0]));
    TRY_ASSIGN(data, input_arg(rt, call.positional[1]));
    TRY_ASSIGN(count, rt.processes().write_pipe(handle, std::move(data)));
    // Python integers are built here from signed 64-bit values; a larger count would turn negative
    // in the cast.
    if (count > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return fail(PyError::overflow_error("write result is too large"));
    return Value::from_int(std::int64_t(count));
}

PyResult<Value> close_pipe(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "_tarnwick_subprocess.close_pipe", 2, 2));
    TRY_ASSIGN(handle, subprocess_handle_arg(rt, call.positional[0]));
    TRY_ASSIGN(n, int_value(rt, call.positional[1]));
    // Stream 3 and beyond reach the host, which refuses them with the same text.
    if (!n || *n < 0 || *n > 0xFFFF) return fail(PyError::value_error("invalid subprocess stream"));
    TRY_DO(rt.processes().close_pipe(handle, std::uint32_t(*n)));
    return Value::none();
}

PyResult<Value> send_signal(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "_tarnwick_subprocess.send_signal", 2, 2));
    TRY_ASSIGN(handle, subprocess_handle_arg(rt, call.positional[0]));
    TRY_ASSIGN(n, int_value(rt, call.positional[1]));
    if (!n) return fail(PyError::type_error("signal must be an integer"));
    // signal_parse takes text, so 15 is handed over as "15". Negative numbers skip the parser, and
    // so do integers beyond 64 bits, which int_value maps to the smallest int64; both end as
    // "unsupported signal".
    const std::optional<Signal> signal = *n >= 0 ? signal_parse(fmt::format("{}", *n)) : std::nullopt;
    if (!signal) return fail(PyError::value_error("unsupported signal"));
    TRY_DO(rt.processes().send_signal(handle, *signal));
    return Value::none();
}

PyResult<Value> called_process_error(NativeRuntime& rt) { return rt.exception_type_value("CalledProcessError"); }
PyResult<Value> timeout_expired(NativeRuntime& rt) { return rt.exception_type_value("TimeoutExpired"); }

// Each name also appears in the text its function gives to expect_positional, so a rename has to
// change both places.
constexpr std::array kFunctions{
    NativeFunction{"_tarnwick_subprocess", "start", &start, nullptr},
    NativeFunction{"_tarnwick_subprocess", "poll", &poll, nullptr},
    NativeFunction{"_tarnwick_subprocess", "wait", &wait, nullptr},
    NativeFunction{"_tarnwick_subprocess", "communicate", &communicate, nullptr},
    NativeFunction{"_tarnwick_subprocess", "read_pipe", &read_pipe, nullptr},
    NativeFunction{"_tarnwick_subprocess", "write_pipe", &write_pipe, nullptr},
    NativeFunction{"_tarnwick_subprocess", "close_pipe", &close_pipe, nullptr},
    NativeFunction{"_tarnwick_subprocess", "send_signal", &send_signal, nullptr},
};
// The exception types come from a running runtime, so the table holds getters instead of values.
constexpr std::array kConstants{lazy_constant("CalledProcessError", &called_process_error),
                                lazy_constant("TimeoutExpired", &timeout_expired)};

}  // namespace

// None, or a finite non-negative number of seconds as nanoseconds, rounded up.
PyResult<std::optional<std::uint64_t>> subprocess_timeout_arg(NativeRuntime& rt, Value v) {
    if (v.is_none()) return std::optional<std::uint64_t>();
    double seconds = 0;
    // Bools are settled before the general number conversion: True is one second.
    if (v.is_bool()) {
        seconds = v.as_bool() ? 1.0 : 0.0;
    } else {
        TRY_ASSIGN(real, native_expect_real(rt, v));
        if (const auto* i = std::get_if<std::int64_t>(&real)) {
            seconds = double(*i);
        } else if (const auto* big = std::get_if<tw::BigInt>(&real)) {
            const std::optional<double> d = bigint_to_double(big->raw());
            // Only an integer too large for a double ends here. One that converts but exceeds the
            // limit below gets the ValueError instead.
            if (!d) return fail(PyError::overflow_error("int too large to convert to float"));
            seconds = *d;
        } else {
            seconds = std::get<double>(real);
        }
    }
    if (seconds == 0) seconds = 0;  // -0.0 counts as 0
    // The upper limit is about 2**64 nanoseconds in seconds, the most the result can hold. NaN and
    // infinity fail the isfinite test.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 18446744073.709553)
        return fail(PyError::value_error("subprocess timeout must be a finite non-negative number"));
    // Rounding up keeps a tiny positive timeout from becoming 0: 1e-10 seconds is 0.1 ns and gives
    // 1.
    const double ns = std::ceil(seconds * 1e9);
    // As a double this literal is 2**64, and casting a value that large to uint64 is undefined, so
    // it is capped first.
    if (ns >= 18446744073709551615.0) return std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max());
    return std::optional<std::uint64_t>(std::uint64_t(ns));
}

// A const at namespace scope is local to its source file unless declared extern, and other files
// need this name to register the module.
extern const NativeModule kSubprocessNativeModule{"_tarnwick_subprocess", kFunctions, kConstants};

}  // namespace tw::py
