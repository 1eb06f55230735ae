// The `_asyncio` native module: what the stored deterministic event loop cannot do in Python.
// It steps a coroutine once, tells coroutine objects from other values, reads the virtual
// monotonic clock, blocks the program until one of a set of machine resources is ready, and
// gives non-blocking access to the pipes and exit of children started through `subprocess`.
// Resources are named by tokens (kind, identifier), each one of the machine's wait reasons.
#include <fmt/format.h>

#include <array>
#include <limits>

#include "kernel/scheduler.h"
#include "python/stdlib/native_checks.h"
#include "python/stdlib/native_rows.h"
#include "python/stdlib/subprocess_args.h"
#include "python/types/native_args.h"
#include "python/vm/call.h"
#include "python/vm/services.h"
#include "python/vm/try.h"

namespace tw::py {

namespace {

// Bridges an event loop written in Python to the machine's waits and child processes. Wait reasons
// cross the boundary as (kind, identifier) tuples: token_of builds them, reason_of parses them
// back, and wait_resources turns a list of them into one blocking call. process_read and
// process_write answer with either a result or the token of what they are waiting for, so a caller
// can hand that token to wait_resources and then try again. No state is kept here between calls; a
// child is found through the handle passed as the first argument.
constexpr std::size_t kMaxResourceWaits = 1024;
// Signed and 64 bits wide, so comparing it with an int64 identifier needs no sign conversion:
// 4294967295 passes the range check, 4294967296 and -1 do not.
constexpr std::int64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// An integer argument; TypeError "{role} must be an integer" for anything else.
PyResult<std::int64_t> integer_arg(NativeRuntime& rt, Value v, std::string_view role) {
    TRY_ASSIGN(category, rt.value_category(v));
    const std::string message = fmt::format("{} must be an integer", role);
    if (category != ValueCategory::Int && category != ValueCategory::Bool) return fail(PyError::type_error(message));
    // Bool is a category of its own here, so it is let through by name and True counts as 1, as
    // Python treats it in arithmetic.
    if (v.is_bool()) return std::int64_t(v.as_bool());
    // The lowest int64 takes the place of a number that does not fit. Callers with a range check
    // refuse it, but process_read takes a negative size to mean no limit, so an oversized read
    // size also reads without one.
    const std::optional<std::int64_t> n = rt.to_i64(v);
    // Beyond 64 bits: no identifier range holds it.
    return n.value_or(std::numeric_limits<std::int64_t>::min());
}

// Pipe 7 with data to read becomes ("pipe_readable", 7). The kind strings given by token_of must
// match those compared in reason_of letter for letter, or a token handed out could not be waited
// on.
PyResult<Value> token(NativeRuntime& rt, std::string_view kind, std::int64_t id) {
    TRY_ASSIGN(k, rt.new_str(std::string(kind)));
    return rt.new_tuple({k, Value::from_int(id)});
}

// The token of a wait reason: the inverse of the kind table.
PyResult<Value> token_of(NativeRuntime& rt, const WaitReason& reason) {
    switch (reason.kind()) {
        case WaitKind::Timer:
            // The deadline is unsigned; above the int64 maximum the cast below would make it
            // negative, and reason_of refuses negative deadlines.
            if (reason.deadline_ns() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                return fail(PyError::overflow_error("timer deadline is too large"));
            return token(rt, "timer", std::int64_t(reason.deadline_ns()));
        case WaitKind::InputReadable: return token(rt, "input_readable", reason.description());
        case WaitKind::PipeReadable: return token(rt, "pipe_readable", reason.pipe());
        case WaitKind::PipeWritable: return token(rt, "pipe_writable", reason.pipe());
        case WaitKind::Child: return token(rt, "child", reason.pid());
        case WaitKind::ChildActivity: return token(rt, "child_activity", reason.pid());
        // These waits have no token kind, so an operation pending on one ends in an error instead
        // of a tuple that reason_of would reject.
        case WaitKind::ShellSession:
        case WaitKind::HostHttp:
            return fail(PyError::runtime_error("host HTTP and shell session waits cannot be used by asyncio"));
        default: return fail(PyError::runtime_error("unsupported nested asyncio resource wait"));
    }
}

// Checks go from the outside in: tuple, length, string kind, integer identifier, then the range
// for that kind. The identifier's type is checked before the kind is looked up, so ("bogus", "x")
// gives the TypeError about the identifier, not the ValueError about the kind.
PyResult<WaitReason> reason_of(NativeRuntime& rt, Value v) {
    TRY_ASSIGN(category, rt.value_category(v));
    if (category != ValueCategory::Tuple)
        return fail(PyError::type_error(fmt::format("expected tuple, got {}", value_category_name(category))));
    TRY_ASSIGN(items, rt.tuple_to_vec(v));
    if (items.size() != 2) return fail(PyError::value_error("invalid asyncio resource token"));
    TRY_ASSIGN(kind_category, rt.value_category(items[0]));
    if (kind_category != ValueCategory::Str) return fail(PyError::type_error("asyncio resource kind must be a string"));
    TRY_ASSIGN(id, integer_arg(rt, items[1], "asyncio resource identifier"));
    TRY_ASSIGN(kind, native_expect_str(rt, items[0]));
    // Has to run before the casts to 32 bits below: without it 4294967303 would wrap to 7 and name
    // a different pipe or child.
    auto in_u32 = [&](std::string_view message) -> PyStatus {
        if (id < 0 || id > kMaxU32) return fail(PyError::value_error(std::string(message)));
        return {};
    };
    if (kind == "timer") {
        // Only the sign matters, since every non-negative int64 fits the unsigned deadline; 0 is
        // accepted.
        if (id < 0) return fail(PyError::value_error("invalid timer deadline"));
        return WaitReason::timer(std::uint64_t(id));
    }
    if (kind == "input_readable") {
        TRY_DO(in_u32("invalid input descriptor"));
        return WaitReason::input_readable(std::uint32_t(id));
    }
    if (kind == "pipe_readable" || kind == "pipe_writable") {
        TRY_DO(in_u32("invalid pipe identifier"));
        return kind == "pipe_readable" ? WaitReason::pipe_readable(std::uint32_t(id))
                                       : WaitReason::pipe_writable(std::uint32_t(id));
    }
    if (kind == "child" || kind == "child_activity") {
        TRY_DO(in_u32("invalid child identifier"));
        return kind == "child" ? WaitReason::child(Pid(id)) : WaitReason::child_activity(Pid(id));
    }
    return fail(PyError::value_error("unsupported asyncio resource kind"));
}

// Answers with the pair (kind, value), where kind is the plain number behind the step result's
// kind. Python code sees that number, so renumbering the kinds changes what it receives.
PyResult<Value> step(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "_asyncio._step", 2, 2));
    const Value coroutine = call.positional[0];
    TRY_ASSIGN(category, rt.value_category(coroutine));
    if (category != ValueCategory::Generator) return fail(PyError::type_error("expected a coroutine"));
    if (!rt.iterator_kind(coroutine)) return fail(PyError::type_error("expected an iterator"));
    TRY_ASSIGN(result, rt.coroutine_step(coroutine, call.positional[1]));
    return rt.new_tuple({Value::from_int(std::int64_t(result.kind)), result.value});
}

// Looks at the category alone and does not raise for other values. _step also requires an iterator
// kind, so True here is not the whole of what _step checks.
PyResult<Value> is_coroutine(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "_asyncio._is_coroutine", 1, 1));
    TRY_ASSIGN(category, rt.value_category(call.positional[0]));
    return Value::from_bool(category == ValueCategory::Generator);
}

PyResult<Value> monotonic_ns(NativeRuntime& rt, NativeCall call) {
    TRY_DO(native_expect_no_args(call, "_asyncio._monotonic_ns"));
    // The reading comes from the runtime's own clock and not the host's, which keeps it in step
    // with the program's virtual time.
    TRY_ASSIGN(ns, rt.clock().monotonic_ns());
    return Value::from_int(ns);
}

PyResult<Value> wait_resources(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "_asyncio._wait_resources", 1, 1));
    TRY_ASSIGN(category, rt.value_category(call.positional[0]));
    if (category != ValueCategory::List)
        return fail(PyError::type_error(fmt::format("expected list, got {}", value_category_name(category))));
    TRY_ASSIGN(tokens, rt.list_to_vec(call.positional[0]));
    // Checked before the reserve and the loop, so an overlong list costs no per-token work: 1024
    // tokens pass, 1025 are refused.
    if (tokens.size() > kMaxResourceWaits) return fail(PyError::resource("too many asyncio resource waits"));
    std::vector<WaitReason> reasons;
    reasons.reserve(tokens.size());
    // Every token is parsed before the wait starts, so a bad one at the end of the list raises
    // without the program having blocked. Duplicates are passed on as they are.
    for (Value t : tokens) {
        TRY_DO(rt.charge_work(1));
        TRY_ASSIGN(reason, reason_of(rt, t));
        reasons.push_back(std::move(reason));
    }
    // An empty list is not special here and reaches the runtime as an empty set of reasons. The
    // answer is None, so the caller does not learn from it which resource became ready.
    TRY_DO(rt.wait_resources(std::move(reasons)));
    return Value::none();
}

PyResult<Value> process_poll(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "_asyncio._process_poll", 1, 1));
    // Run only for its TypeError, which names the argument; the number is dropped and
    // subprocess_handle_arg does the real conversion.
    TRY_ASSIGN(raw, integer_arg(rt, call.positional[0], "subprocess handle"));
    (void)raw;
    TRY_ASSIGN(handle, subprocess_handle_arg(rt, call.positional[0]));
    TRY_ASSIGN(code, rt.processes().poll(handle));
    // Tests whether there is a code, not its value: an exit code of 0 comes back as 0, and None
    // means there is none yet.
    if (!code) return Value::none();
    return Value::from_int(*code);
}

// Both outcomes have the same shape, so Python can unpack three items every time: (True, value,
// None) when ready, (False, None, token) when not. Precondition: a progress that is not ready
// carries a pending reason, which is dereferenced unchecked.
template <class T>
PyResult<Value> progress_answer(NativeRuntime& rt, PipeProgress<T> progress, Value ready_value) {
    if (progress.ready) return rt.new_tuple({Value::from_bool(true), ready_value, Value::none()});
    TRY_ASSIGN(t, token_of(rt, *progress.pending));
    return rt.new_tuple({Value::from_bool(false), Value::none(), t});
}

PyResult<Value> process_read(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "_asyncio._process_read", 3, 3));
    TRY_ASSIGN(raw, integer_arg(rt, call.positional[0], "subprocess handle"));
    (void)raw;
    TRY_ASSIGN(handle, subprocess_handle_arg(rt, call.positional[0]));
    TRY_ASSIGN(fd, integer_arg(rt, call.positional[1], "stream descriptor"));
    // Rules out numbers that would be cut by the cast to 32 bits below; 4294967297 would otherwise
    // become 1 and read a real stream.
    if (fd < std::numeric_limits<std::int32_t>::min() || fd > std::numeric_limits<std::int32_t>::max())
        return fail(PyError::value_error("invalid stream descriptor"));
    TRY_ASSIGN(size, integer_arg(rt, call.positional[2], "read size"));
    // Absent means no limit. A size of 0 is a real limit of 0 and is kept apart from a negative
    // size, which leaves this unset.
    std::optional<std::uint64_t> limit;
    if (size >= 0) limit = std::uint64_t(size);
    // A negative descriptor is never readable: the host refuses it as it refuses 0 and 3.
    const std::uint32_t stream = fd < 0 ? 3u : std::uint32_t(fd);
    TRY_ASSIGN(progress, rt.processes().read_pipe_async(handle, stream, limit));
    Value data = Value::none();
    // Moving the bytes out leaves progress.ready engaged, only with its content gone, so
    // progress_answer below still sees a ready result. An empty read is ready too and gives (True,
    // b"", None).
    if (progress.ready) {
        TRY_ASSIGN(bytes, rt.new_bytes(std::move(*progress.ready)));
        data = bytes;
    }
    return progress_answer(rt, std::move(progress), data);
}

PyResult<Value> process_write(NativeRuntime& rt, NativeCall call) {
    TRY_DO(expect_positional(call, "_asyncio._process_write", 2, 2));
    TRY_ASSIGN(raw, integer_arg(rt, call.positional[0], "subprocess handle"));
    (void)raw;
    TRY_ASSIGN(handle, subprocess_handle_arg(rt, call.positional[0]));
    TRY_ASSIGN(category, rt.value_category(call.positional[1]));
    if (category != ValueCategory::Bytes && category != ValueCategory::ByteArray)
        return fail(PyError::type_error("process input must be bytes"));
    TRY_ASSIGN(data, rt.to_bytes(call.positional[1]));
    // The conversion can still yield nothing after the category check, and data is dereferenced
    // below, so this test must stay.
    if (!data) return fail(PyError::type_error("process input must be bytes"));
    TRY_ASSIGN(progress, rt.processes().write_pipe_async(handle, std::move(*data)));
    Value count = Value::none();
    // Ready is about presence, so a count of 0 still answers (True, 0, None). The bound keeps a
    // huge unsigned count from turning negative in the cast.
    if (progress.ready) {
        if (*progress.ready > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return fail(PyError::overflow_error("write result is too large"));
        count = Value::from_int(std::int64_t(*progress.ready));
    }
    return progress_answer(rt, std::move(progress), count);
}

// Each row ties a Python name to its function. The same names are spelled out again in the
// argument checks above, so a rename has to touch both places.
constexpr std::array kFunctions{
    NativeFunction{"_asyncio", "_step", &step, nullptr},
    NativeFunction{"_asyncio", "_is_coroutine", &is_coroutine, nullptr},
    NativeFunction{"_asyncio", "_monotonic_ns", &monotonic_ns, nullptr},
    NativeFunction{"_asyncio", "_wait_resources", &wait_resources, nullptr},
    NativeFunction{"_asyncio", "_process_poll", &process_poll, nullptr},
    NativeFunction{"_asyncio", "_process_read", &process_read, nullptr},
    NativeFunction{"_asyncio", "_process_write", &process_write, nullptr},
};

}  // namespace

// A const at namespace scope has internal linkage by default; extern lets other source files refer
// to this definition while the table stays private.
extern const NativeModule kAsyncioNativeModule{"_asyncio", kFunctions, {}};

}  // namespace tw::py
