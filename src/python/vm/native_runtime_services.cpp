// The engine's native runtime: the standard streams, the iteration and coroutine operations for
// native event loops, and the machine services (clock, environment, HTTP, child processes).
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/utf8.h"
#include "kernel/machine.h"
#include "kernel/net.h"
#include "kernel/scheduler.h"
#include "kernel/subprocess_table.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/vm/engine.h"
#include "python/vm/iteration_runtime.h"
#include "python/vm/native_runtime.h"
#include "python/vm/protocols.h"
#include "python/vm/py_processes.h"
#include "python/vm/try.h"

namespace tw::py {

namespace {

// Supplies native services for the Python engine, most of them resting on the machine's virtual
// clock, CPU meter, process states and network broker. The clock, environment and HTTP services
// are built together on first use and share one runtime context, while the file system and process
// services are created separately on demand. Sleeps and HTTP requests that must wait return a
// suspension through the error path, so callers have to pass failures upward unchanged. Stream
// calls first turn a handle into a small index, and the iteration and coroutine calls forward to
// the vm functions with the same context.
constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

// Yields nothing for a value that is not a stream handle. The number is clamped before it is
// narrowed to eight bits, so 256 becomes 3 instead of wrapping to 0, which is text standard input.
std::optional<std::uint8_t> stream_index(const Value& v) {
    auto d = decode_native_handle(v);
    if (!d || d->tag != DefinitionTag::Stream) return std::nullopt;
    return std::uint8_t(std::min<std::uint64_t>(d->number, 3));
}

// ---- the clock ------------------------------------------------------------------------------------

class EngineClock final : public PyClock {
public:
    explicit EngineClock(RuntimeContext& ctx) : ctx_(ctx) {}

    PyResult<double> time() override {
        TRY_ASSIGN(ns, wall());
        return double(ns) / double(kNsPerSecond);
    }
    PyResult<std::int64_t> time_ns() override {
        TRY_ASSIGN(ns, wall());
        // The sum is 128 bits wide, so it is compared with both ends of the int64 range before the
        // narrowing cast; time() skips this because it converts to double.
        if (ns < std::numeric_limits<std::int64_t>::min() || ns > std::numeric_limits<std::int64_t>::max())
            return fail(PyError::exception("OverflowError", "wall clock is outside Python int range"));
        return std::int64_t(ns);
    }
    PyResult<double> monotonic() override { return double(now()) / double(kNsPerSecond); }
    PyResult<std::int64_t> monotonic_ns() override {
        // The clock is unsigned 64-bit, so its upper half has no int64 form and raises
        // OverflowError instead of turning negative.
        if (now() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return fail(PyError::exception("OverflowError", "monotonic clock is outside Python int range"));
        return std::int64_t(now());
    }
    PyResult<double> process_time() override { return double(process()) / double(kNsPerSecond); }
    PyResult<std::int64_t> process_time_ns() override {
        if (process() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return fail(PyError::exception("OverflowError", "process clock is outside Python int range"));
        return std::int64_t(process());
    }

    PyStatus sleep(double seconds) override {
        const double ns = seconds * double(kNsPerSecond);
        // Written as a negated comparison so that NaN, which fails every ordering test, is
        // rejected here too. Exactly 2^64 still passes and is saturated on the next line.
        if (!(ns <= 18446744073709551616.0))
            return fail(PyError::exception("OverflowError", "time.sleep() length is too large"));
        // The literal rounds to 2^64 as a double, and casting that to uint64 would be undefined,
        // so it becomes the maximum instead. Negative lengths become 0, and 1.5 seconds becomes
        // 1,500,000,000 ns.
        std::uint64_t length = ns >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                            : std::uint64_t(std::max(ns, 0.0));
        Machine& m = ctx_.machine;
        ExecState& st = ctx_.exec;
        // A sleep that parked the program runs again once woken: it is over when its end passed.
        if (st.sleep_deadline) {
            if (*st.sleep_deadline <= m.clock.now_ns()) {
                // Cleared so that the next sleep call starts a new wait instead of being taken for
                // the end of this one.
                st.sleep_deadline.reset();
                return {};
            }
            // Woken before the end: it parks again on the stored end time, so the seconds argument
            // does not start a second full wait.
            return fail(PyError::suspended(WaitReason::timer(*st.sleep_deadline)));
        }
        // An armed deadline shortens the sleep to what is left of it.
        if (st.deadline.armed) {
            // The inner min keeps the unsigned subtraction from wrapping if the recorded start is
            // later than now; the time spent is then 0.
            const std::uint64_t spent_time = m.clock.now_ns() - std::min(m.clock.now_ns(), st.deadline.start_clock_ns);
            std::uint64_t work = 0;
            // CPU use is scaled by 1000 to be comparable with nanoseconds, and saturates on
            // overflow so that a huge amount of work still counts as huge.
            if (__builtin_mul_overflow(m.meter.cpu_used(), std::uint64_t(1000), &work)) work = std::numeric_limits<std::uint64_t>::max();
            const std::uint64_t spent_work = work - std::min(work, st.deadline.start_work);
            // The larger of elapsed time and work counts against the deadline, not their sum.
            const std::uint64_t spent = std::max(spent_time, spent_work);
            // With a 5 s timeout and 3 s spent, a 10 s sleep is cut to 2 s. Once the timeout is
            // used up, the inner min makes the remainder 0 instead of wrapping.
            length = std::min(length, st.deadline.timeout_ns - std::min(st.deadline.timeout_ns, spent));
        }
        std::uint64_t end = 0;
        if (__builtin_add_overflow(m.clock.now_ns(), length, &end)) return fail(PyError::runtime_error("virtual time overflow"));
        // Parking needs a dispatched program, permission to suspend and no synchronous call in
        // progress. Otherwise the sleep completes within this call by moving the virtual clock
        // forward.
        if (ctx_.dispatched && st.suspension_allowed && st.synchronous_depth == 0) {
            auto key = m.clock.add_timer(m.states.active().pid, length);
            if (!key) return fail(PyError::runtime_error(error_text(key.error())));
            // Stored only after the timer is registered and before suspending, because the rerun
            // recognises its own sleep by this field.
            st.sleep_deadline = end;
            return fail(PyError::suspended(WaitReason::timer(end)));
        }
        if (auto moved = m.advance_time_to(end); !moved) return fail(PyError::runtime_error(moved.error()));
        return {};
    }

private:
    std::uint64_t now() const { return ctx_.machine.clock.now_ns(); }
    std::uint64_t process() const {
        std::uint64_t ns = 0;
        // Saturates on overflow, which process_time_ns() then reports as OverflowError because the
        // maximum lies above the int64 range.
        if (__builtin_mul_overflow(ctx_.machine.meter.cpu_used(), std::uint64_t(1000), &ns))
            return std::numeric_limits<std::uint64_t>::max();
        return ns;
    }
    // Adds the base, the time elapsed on the virtual clock and the offset in 128 bits, checking
    // both additions, so the callers decide how to narrow the result.
    PyResult<__int128> wall() const {
        const Clock& c = ctx_.machine.clock;
        __int128 sum = 0;
        if (__builtin_add_overflow(c.wall_base_ns(), static_cast<__int128>(c.now_ns()), &sum) ||
            __builtin_add_overflow(sum, c.wall_offset_ns(), &sum))
            return fail(PyError::runtime_error("virtual time overflow"));
        return sum;
    }

    RuntimeContext& ctx_;
};

// ---- the environment ----------------------------------------------------------------------------

class EngineEnvironment final : public PyEnvironment {
public:
    explicit EngineEnvironment(RuntimeContext& ctx) : ctx_(ctx) {}

    // As the shell's parameter expansion answers (so RANDOM advances the process's generator);
    // without the shell linked in, the process's variables.
    std::optional<std::string> get(std::string_view name) override {
        // When a hook is present its answer is final, even if it finds nothing. It receives the
        // mutable process state because a lookup may change it.
        if (const ParameterLookupHook lookup = parameter_lookup_hook()) return lookup(ctx_.machine.states.active_mut(), name);
        const ProcessState& p = ctx_.machine.states.active();
        // Taken from the working directory itself, so an entry of that name in the variables map
        // is not consulted.
        if (name == "PWD") return p.cwd;
        if (auto it = p.variables.find(std::string(name)); it != p.variables.end()) return it->second;
        return std::nullopt;
    }

private:
    RuntimeContext& ctx_;
};

// ---- HTTP -----------------------------------------------------------------------------------------

constexpr std::uint64_t kMaxUrlBytes = 8192;
constexpr std::size_t kMaxHeaders = 128;
constexpr std::uint64_t kMaxHeaderBytes = 65536;
// 8,388,608 bytes, applied separately to the request body and the response body.
constexpr std::uint64_t kMaxBodyBytes = 8u << 20;

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// can hold for non-ASCII bytes.
bool is_token_char(unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_|~`").find(char(c)) != std::string_view::npos;
}

class EngineHttp final : public PyHttp {
public:
    explicit EngineHttp(RuntimeContext& ctx) : ctx_(ctx) {}

    // Validates the whole request, charges CPU for its size, and only then hands it to the broker.
    // The outcome is a full answer, a default answer when no route matches, a suspension while the
    // reply is pending, or an error.
    PyResult<PyHttpAnswer> request(PyHttpRequest r) override {
        const bool method_ok = !r.method.empty() && std::all_of(r.method.begin(), r.method.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || c == '-';
        });
        if (!method_ok) return fail(PyError::value_error("HTTP method must be a non-empty uppercase ASCII token"));
        if (r.url.size() > kMaxUrlBytes) return fail(PyError::value_error("HTTP URL exceeds 8192 bytes"));
        if (!r.url.starts_with("http://") && !r.url.starts_with("https://"))
            return fail(PyError::value_error("only http:// and https:// URLs are supported"));
        if (r.headers.size() > kMaxHeaders) return fail(PyError::value_error("HTTP request has more than 128 headers"));
        if (r.body.size() > kMaxBodyBytes)
            return fail(PyError::resource("virtual HTTP request body exceeds the 8 MiB Python limit"));
        std::uint64_t header_bytes = 0;
        for (const auto& [name, value] : r.headers) {
            const bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
                return is_token_char(static_cast<unsigned char>(c));
            });
            // Carriage returns and line feeds are refused because they end a header line in
            // HTTP/1.1 text. An empty value is accepted, an empty name is not.
            if (!name_ok || value.find_first_of("\r\n") != std::string::npos)
                return fail(PyError::value_error("invalid HTTP request header"));
            if (__builtin_add_overflow(header_bytes, name.size() + value.size(), &header_bytes))
                return fail(PyError::resource("HTTP request headers are too large"));
            if (header_bytes > kMaxHeaderBytes) return fail(PyError::value_error("HTTP request headers exceed 65536 bytes"));
        }
        Machine& m = ctx_.machine;
        if (!m.meter.charge_cpu(r.method.size() + r.url.size() + r.body.size() + header_bytes))
            return fail(PyError::resource("Python CPU limit exceeded"));
        // Checked before the broker is called, so an undispatched run fails without issuing the
        // request.
        if (r.url == kToolEndpointUrl && m.broker.host_tools_enabled() && !ctx_.dispatched)
            return fail(PyError::runtime_error("host tools require scheduler-dispatched Python"));
        // Moves the fields out of r, so their sizes have to be read before this point, as the CPU
        // charge does.
        HttpRequest request{std::move(r.method), std::move(r.url), std::move(r.headers), Bytes(std::move(r.body))};
        auto reply = m.broker.answer(request, m.states.active_pid(), m.vfs);
        if (!reply) {
            // A missing route is not an exception: the caller gets a default-constructed answer,
            // while other broker errors become OSError.
            if (reply.error().kind == HttpFetchError::Kind::NoMatchingRoute) return PyHttpAnswer{};
            return fail(PyError::exception("OSError", error_text(reply.error())));
        }
        // No response exists yet, so the program is suspended on the broker's request id.
        if (const auto* pending = std::get_if<HttpPending>(&*reply))
            return fail(PyError::suspended(WaitReason::host_http(pending->request_id)));
        HttpResponse& response = std::get<HttpResponse>(*reply);
        if (response.body.size() > kMaxBodyBytes)
            return fail(PyError::resource("virtual HTTP response body exceeds the 8 MiB Python limit"));
        // Starts from the body size and adds header names and values; response headers have no
        // limit of their own here but are paid for in CPU.
        std::uint64_t total = response.body.size();
        for (const auto& [name, value] : response.headers)
            if (__builtin_add_overflow(total, name.size() + value.size(), &total))
                return fail(PyError::resource("virtual HTTP response is too large"));
        if (!m.meter.charge_cpu(total)) return fail(PyError::resource("Python CPU limit exceeded"));
        return PyHttpAnswer{true, response.status, std::move(response.headers), std::string(std::move(response.body))};
    }

private:
    RuntimeContext& ctx_;
};

}  // namespace

// Groups the three services so that one allocation holds them. Each keeps a reference to the
// context, which must therefore outlive this object.
struct EngineRuntime::Services {
    explicit Services(RuntimeContext& ctx) : clock(ctx), environment(ctx), http(ctx) {}
    EngineClock clock;
    EngineEnvironment environment;
    EngineHttp http;
};

EngineRuntime::Services& EngineRuntime::services() {
    // Built on the first request for any of the three, so ctx_ must already be set by then. Later
    // calls return the same objects.
    if (!services_) services_ = std::make_shared<Services>(*ctx_);
    return *services_;
}

PyClock& EngineRuntime::clock() { return services().clock; }
PyEnvironment& EngineRuntime::environment() { return services().environment; }
PyHttp& EngineRuntime::http() { return services().http; }
PyVfs& EngineRuntime::vfs() {
    // Created once and kept, so references handed out earlier stay on the same object as later
    // ones.
    if (!vfs_) vfs_ = make_engine_vfs_at(*ctx_, vfs_storage_);
    return *vfs_;
}

PyProcesses& EngineRuntime::processes() {
    if (!processes_) processes_ = make_engine_processes(*ctx_);
    return *processes_;
}

// ---- standard streams -------------------------------------------------------------------------------

PyResult<std::uint64_t> EngineRuntime::stream_write(Value stream, std::string_view text) {
    auto index = stream_index(stream);
    if (!index) return fail(PyError::type_error("expected a simulated stream"));
    // Both 0 and 3 stand for standard input, as text and as raw bytes, which leaves 1 and 2
    // writable.
    if (*index == 0 || *index == 3) return fail(PyError::value_error("standard input is not writable"));
    TRY_DO(python_write_stdio(*ctx_, *index, text));
    std::uint64_t chars = 0;
    // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx): "é" takes two
    // bytes but adds 1.
    for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return chars;
}

PyResult<StreamRead> EngineRuntime::stream_read(Value stream, bool has_limit, std::uint64_t limit, bool line) {
    auto index = stream_index(stream);
    if (!index || (*index != 0 && *index != 3)) return fail(PyError::value_error("only standard input is readable"));
    const bool bytes = *index == 3;
    // A zero limit returns an empty result without touching standard input, still marked as bytes
    // or text.
    if (has_limit && limit == 0) return StreamRead{bytes, {}};
    vm::StdinRead how{.raw = bytes, .line = line};
    // Without a limit the field keeps its default, so the limit argument is ignored when has_limit
    // is false.
    if (has_limit) how.limit = limit;
    TRY_ASSIGN(data, vm::read_stdin(*ctx_, how));
    // Charged after the read because the size is not known until the data has arrived.
    TRY_DO(charge_memory(data.size()));
    return StreamRead{bytes, std::move(data)};
}

// ---- iteration and coroutines ---------------------------------------------------------------------------

PyResult<std::optional<Value>> EngineRuntime::collect(Value v) { return vm::runtime_collect(*ctx_, v); }
// This and the neighbouring wrappers add no checks of their own; results and failures from the vm
// functions go back to the caller unchanged.
PyResult<Value> EngineRuntime::coroutine_result(Value coroutine) { return vm::runtime_coroutine_result(*ctx_, coroutine); }
PyResult<CoroutineStep> EngineRuntime::coroutine_step(Value coroutine, Value sent) {
    return vm::runtime_coroutine_step(*ctx_, coroutine, sent);
}
PyStatus EngineRuntime::generator_close(Value generator) { return vm::runtime_generator_close(*ctx_, generator); }
PyResult<Value> EngineRuntime::generator_throw(Value generator, Value exception) {
    return vm::runtime_generator_throw(*ctx_, generator, exception);
}

}  // namespace tw::py
