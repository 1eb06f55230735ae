// The `_os` and `_time` native modules: the calling process's identity, environment and working
// directory, signals, and the virtual clocks with sleep. The stored modules `os` and `time`
// build the familiar APIs on them.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

#include "kernel/process.h"
#include "python/number/number.h"
#include "python/objects/types.h"
#include "python/stdlib/native_checks.h"
#include "python/stdlib/os_time.h"
#include "python/vm/host_bridges.h"
#include "python/stdlib/native_rows.h"
#include "python/types/native_args.h"
#include "python/vm/call.h"
#include "python/vm/host_bridges.h"
#include "python/vm/py_vfs.h"
#include "python/vm/services.h"
#include "python/vm/try.h"

namespace tw::py {

namespace {

// ---- _os ------------------------------------------------------------------------------------------

PyResult<Value> os_getenv(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "os.getenv", 1, 2));
    TRY_ASSIGN(key, native_expect_str(rt, call.positional[0]));
    // Any value may serve as the fallback; it is handed back as it is, with no conversion to str.
    const Value fallback = call.positional.size() > 1 ? call.positional[1] : Value::none();
    std::optional<std::string> value = rt.environment().get(key);
    // The optional is tested rather than its text, so a variable set to the empty string gives
    // that string, not the fallback.
    if (!value) return fallback;
    return rt.new_str(std::move(*value));
}

PyResult<Value> os_getcwd(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "os.getcwd", 0, 0));
    return rt.new_str(rt.vfs().getcwd());
}

PyResult<Value> os_chdir(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "os.chdir", 1, 1));
    TRY_ASSIGN(path, native_expect_str(rt, call.positional[0]));
    TRY_DO(reject_empty_path(path));
    TRY_DO(naming_path(rt.vfs().chdir(path), path));
    return Value::none();
}

PyResult<Value> os_getpid(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "os.getpid", 0, 0));
    return Value::from_int(std::int64_t(rt.getpid()));
}

PyResult<Value> os_getppid(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "os.getppid", 0, 0));
    return Value::from_int(std::int64_t(rt.getppid()));
}

// Asks the runtime's category, so a bool counts as an integer here and os_kill accepts True as 1.
PyResult<bool> is_int(NativeRuntime& rt, Value v) {
    TRY_ASSIGN(category, rt.value_category(v));
    return category == ValueCategory::Int || category == ValueCategory::Bool;
}

// Gives nothing when the value has no 64-bit form. os_kill calls it only after is_int, so it can
// report that case as a bad value instead of a bad type.
std::optional<std::int64_t> int_of(NativeRuntime& rt, Value v) {
    if (v.is_bool()) return std::int64_t(v.as_bool());
    return rt.to_i64(v);
}

// Checks the pid's type and range, then the signal's type and number, and asks the runtime only
// when both are good; with two bad arguments the error is about the pid.
PyResult<Value> os_kill(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "os.kill", 2, 2));
    TRY_ASSIGN(pid_is_int, is_int(rt, call.positional[0]));
    if (!pid_is_int) return fail(PyError::type_error("os.kill pid must be an integer"));
    const std::optional<std::int64_t> pid = int_of(rt, call.positional[0]);
    // Accepts 0 to 4294967295, so the cast to 32 bits below keeps the number: -1 and 4294967296
    // are refused rather than wrapped.
    if (!pid || *pid < 0 || *pid > std::int64_t(std::numeric_limits<std::uint32_t>::max()))
        return fail(PyError::value_error("os.kill pid is out of range"));
    TRY_ASSIGN(signal_is_int, is_int(rt, call.positional[1]));
    if (!signal_is_int) return fail(PyError::type_error("os.kill signal must be an integer"));
    const std::optional<std::int64_t> number = int_of(rt, call.positional[1]);
    // The number goes to signal_parse as decimal text, 9 as "9". A negative or oversized number
    // skips the parse and ends in the same ValueError as an unknown one.
    const std::optional<Signal> signal = number && *number >= 0 ? signal_parse(fmt::format("{}", *number)) : std::nullopt;
    if (!signal) return fail(PyError::value_error("unsupported signal"));
    TRY_DO(rt.kill(std::uint32_t(*pid), std::uint32_t(signal_number(*signal))));
    return Value::none();
}

// Returns one of the runtime's static values instead of building an object; kOsConstants reaches
// it through a lazy row.
PyResult<Value> os_environ(NativeRuntime& rt) { return rt.static_value(3); }

constexpr std::array kOsFunctions{
    NativeFunction{"_os", "getenv", &os_getenv, nullptr},   NativeFunction{"_os", "getcwd", &os_getcwd, nullptr},
    NativeFunction{"_os", "chdir", &os_chdir, nullptr},     NativeFunction{"_os", "getpid", &os_getpid, nullptr},
    NativeFunction{"_os", "getppid", &os_getppid, nullptr}, NativeFunction{"_os", "kill", &os_kill, nullptr},
};
constexpr std::array kOsConstants{lazy_constant("environ", &os_environ)};

// environ.get(key, default=None): as getenv.
PyResult<Value> environ_get(NativeRuntime& rt, Value, NativeCall call) {
    // The receiver is unnamed and ignored: the lookup goes to the runtime's environment, the same
    // one os_getenv reads.
    TRY_DO(expect_positional(call, "environ.get", 1, 2));
    TRY_ASSIGN(key, native_expect_str(rt, call.positional[0]));
    const Value fallback = call.positional.size() > 1 ? call.positional[1] : Value::none();
    std::optional<std::string> value = rt.environment().get(key);
    if (!value) return fallback;
    return rt.new_str(std::move(*value));
}

// A method row leaves the third field null and fills the fourth, whose handler also takes the
// receiver; module function rows do the reverse.
constexpr NativeFunction kEnvironmentMethods[] = {{"environ", "get", nullptr, &environ_get}};
constexpr NativeClass kEnvironmentClass{"tarnwick.environment", kEnvironmentMethods, {}};

// ---- _time ----------------------------------------------------------------------------------------

template <class T>
PyResult<Value> clock_value(PyResult<T> reading) {
    if (!reading) return fail(std::move(reading.error()));
    // A double reading becomes a float and any other type an int; the choice is made at compile
    // time, so the clock handlers only pass their reading on.
    if constexpr (std::is_same_v<T, double>) {
        return Value::from_float(*reading);
    } else {
        return Value::from_int(*reading);
    }
}

PyResult<Value> time_time(NativeRuntime& rt, NativeCall call) {
    TRY_DO(native_expect_no_args(call, "time.time"));
    return clock_value(rt.clock().time());
}
PyResult<Value> time_time_ns(NativeRuntime& rt, NativeCall call) {
    TRY_DO(native_expect_no_args(call, "time.time_ns"));
    return clock_value(rt.clock().time_ns());
}
PyResult<Value> time_monotonic(NativeRuntime& rt, NativeCall call) {
    TRY_DO(native_expect_no_args(call, "time.monotonic"));
    return clock_value(rt.clock().monotonic());
}
PyResult<Value> time_monotonic_ns(NativeRuntime& rt, NativeCall call) {
    TRY_DO(native_expect_no_args(call, "time.monotonic_ns"));
    return clock_value(rt.clock().monotonic_ns());
}
PyResult<Value> time_process_time(NativeRuntime& rt, NativeCall call) {
    TRY_DO(native_expect_no_args(call, "time.process_time"));
    return clock_value(rt.clock().process_time());
}
PyResult<Value> time_process_time_ns(NativeRuntime& rt, NativeCall call) {
    TRY_DO(native_expect_no_args(call, "time.process_time_ns"));
    return clock_value(rt.clock().process_time_ns());
}

// Turns each of the three forms native_expect_real can give, a 64-bit int, a BigInt or a double,
// into seconds as a double, so one range check serves them all.
PyResult<Value> time_sleep(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "time.sleep", 1, 1));
    TRY_ASSIGN(real, native_expect_real(rt, call.positional[0]));
    double seconds = 0;
    if (const auto* i = std::get_if<std::int64_t>(&real)) {
        seconds = double(*i);
    } else if (const auto* big = std::get_if<tw::BigInt>(&real)) {
        const std::optional<double> d = bigint_to_double(big->raw());
        // This comes before the range check, so a huge int raises OverflowError, not the
        // ValueError below.
        if (!d) return fail(PyError::overflow_error("int too large to convert to float"));
        seconds = *d;
    } else {
        seconds = std::get<double>(real);
    }
    // The finite test is needed for NaN, which compares false with 0 and would pass the second
    // test alone. Zero is allowed.
    if (!std::isfinite(seconds) || seconds < 0)
        return fail(PyError::value_error("time.sleep() length must be a finite non-negative number"));
    TRY_DO(rt.clock().sleep(seconds));
    return Value::none();
}

// The perf_counter rows use the monotonic handlers, so both names read the same clock, and a wrong
// call is reported under the monotonic name.
constexpr std::array kTimeFunctions{
    NativeFunction{"_time", "time", &time_time, nullptr},
    NativeFunction{"_time", "time_ns", &time_time_ns, nullptr},
    NativeFunction{"_time", "monotonic", &time_monotonic, nullptr},
    NativeFunction{"_time", "perf_counter", &time_monotonic, nullptr},
    NativeFunction{"_time", "monotonic_ns", &time_monotonic_ns, nullptr},
    NativeFunction{"_time", "perf_counter_ns", &time_monotonic_ns, nullptr},
    NativeFunction{"_time", "process_time", &time_process_time, nullptr},
    NativeFunction{"_time", "process_time_ns", &time_process_time_ns, nullptr},
    NativeFunction{"_time", "sleep", &time_sleep, nullptr},
};

}  // namespace

// Without extern a const at namespace scope would be visible in this file alone.
extern const NativeModule kOsNativeModule{"_os", kOsFunctions, kOsConstants};

// Joins the method table to the builtin Environment type, which is how environ.get comes to be
// found on the object.
void attach_environment_class(TypeRegistry& registry, Symbols& symbols) {
    registry.attach_native_class(symbols, type_id(BuiltinType::Environment), kEnvironmentClass);
}
extern const NativeModule kTimeNativeModule{"_time", kTimeFunctions, {}};

}  // namespace tw::py
