// The NativeContainer class: one HarnessContainer per Python object. Methods convert their
// arguments with the interpreter lock held, then release it, take the container's lock and run
// their body on the worker thread; the request methods hand one request to the dispatcher and
// return its reply as compact JSON text.
#include "module/py_container.h"

#include "harness/container.h"
#include "kernel/tool_endpoint.h"
#include "module/transfer.h"
#include "module/py_cell.h"

namespace tw::py {

// Exposes a container and its actions to Python. Control takes one of two routes: file, display
// and key methods call a container function directly inside call_cell, while action methods build
// a request value and send it through run_request, which flattens the reply to text. Either way a
// Result comes back, and a helper such as none_or_error or text_or_error turns it into a Python
// object or an exception. Action ids are checked here only for their integer range, so whether one
// names an action is settled further in. container_type ties the constructor and the method table
// together.
template <>
struct CellTraits<HarnessContainer> {
    static constexpr std::string_view poisoned = "tarnwick container lock is poisoned";
};

namespace {

// One request through the dispatcher; the reply's JSON text or the failure's.
Result<std::string, std::string> run_request(PyObject* self, HarnessRequest request) {
    // The body refers to `request` in this stack frame and moves from it, so it relies on
    // call_cell running it at most once and not returning before it has finished.
    return call_cell<std::string, HarnessContainer>(
        self, [&](HarnessContainer& container) -> Result<std::string, std::string> {
            auto result = harness_dispatch(container, std::move(request));
            if (!result) {
                // Without a substitute, an empty error text would reach Python as an exception
                // with no message.
                if (result.error().empty()) return std::unexpected(std::string("container operation failed"));
                return std::unexpected(std::move(result.error()));
            }
            // The reply is turned into JSON while still inside the body, so only plain text leaves
            // it.
            return harness_result_json(*result);
        });
}

// ---- constructor ----

PyObject* container_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The last number counts the leading parameters that are required. Here it is 5 of 5, so
    // leaving out real_time is an error, whereas NativeEnvironment's constructor requires only 4.
    static const Signature signature{"NativeContainer.__new__", {"cpu", "memory", "disk", "output", "real_time"}, 5};
    return new_machine_object(type, signature, args, kwargs, &HarnessContainer::create);
}

// ---- files ----

PyObject* container_write_file_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Signature signature{"NativeContainer.write_file", {"path", "data", "mode"}, 3};
    return with_arguments<to_text, to_bytes, to_u32>(
        signature, args, kwargs, [&](const std::string& path, Bytes& data, std::uint32_t mode) -> PyObject* {
            // The path is resolved before call_cell, so a bad one raises without waiting for the
            // container's lock.
            auto absolute = resolve_container_path(path);
            if (!absolute) return raise_simulation_error(absolute.error());
            // Octal 07777 covers twelve bits: the nine permission bits plus setuid, setgid and
            // sticky. 4095 passes and 4096 is refused; negative values were already refused by
            // to_u32.
            if (mode > 07777) return raise_simulation_error("invalid file mode");
            return none_or_error(call_cell<void, HarnessContainer>(self, [&](HarnessContainer& c) {
                return container_write_file(c.machine, *absolute, std::move(data), mode);
            }));
        });
}

PyObject* container_read_file_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Signature signature{"NativeContainer.read_file", {"path"}, 1};
    return with_arguments<to_text>(signature, args, kwargs, [&](const std::string& path) -> PyObject* {
        auto absolute = resolve_container_path(path);
        if (!absolute) return raise_simulation_error(absolute.error());
        return bytes_or_error(call_cell<Bytes, HarnessContainer>(
            self, [&](HarnessContainer& c) { return with_error_text(container_read_file(c.machine, *absolute)); }));
    });
}

PyObject* container_mkdir_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Signature signature{"NativeContainer.mkdir", {"path", "mode"}, 2};
    // to_mode rather than to_u32, so that a bool passed by mistake raises TypeError instead of
    // being taken as mode 1.
    return with_arguments<to_text, to_mode>(
        signature, args, kwargs, [&](const std::string& path, std::uint32_t mode) -> PyObject* {
            auto absolute = resolve_container_path(path);
            if (!absolute) return raise_simulation_error(absolute.error());
            if (mode > 07777) return raise_simulation_error("invalid directory mode");
            return none_or_error(call_cell<void, HarnessContainer>(
                self, [&](HarnessContainer& c) { return container_mkdir(c.machine, *absolute, mode); }));
        });
}

PyObject* container_snapshot_workspace(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        return text_or_error(
            call_cell<std::string, HarnessContainer>(self, [](HarnessContainer& c) { return snapshot_workspace(c); }));
    });
}

// ---- actions ----

PyObject* container_start_execute(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Signature signature{"NativeContainer.start_execute", {"source", "stdin"}, 2};
    return with_arguments<to_text, to_bytes>(signature, args, kwargs, [&](std::string& source, const Bytes& input) {
        // The request holds stdin as base64 text, which lets arbitrary bytes travel in a string
        // field: the bytes "Hi" become "SGk=".
        return text_or_error(run_request(self, request::StartAction{std::move(source), base64_encode(input), true}));
    });
}

PyObject* container_poll_action(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Signature signature{"NativeContainer.poll_action", {"action_id"}, 1};
    return with_arguments<to_u64>(signature, args, kwargs, [&](std::uint64_t id) {
        // The amount of work is fixed at kMaxWorkQuanta and is not a Python parameter, so a caller
        // drives a long action by polling it again.
        return text_or_error(run_request(self, request::PollAction{id, kMaxWorkQuanta, true}));
    });
}

PyObject* container_respond_tool_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Signature signature{
        "NativeContainer.respond_tool_call", {"request_id", "result_json", "error"}, 3};
    // All three arguments must be given, but None is accepted for either text and arrives as an
    // empty optional. Which combinations make sense is not decided here.
    return with_arguments<to_u64, to_optional_text, to_optional_text>(
        signature, args, kwargs,
        [&](std::uint64_t id, std::optional<std::string>& result, std::optional<std::string>& error) -> PyObject* {
            // The result is read as JSON here, before anything is sent.
            if (result) {
                auto compact = compact_json(*result);
                if (!compact) return raise_simulation_error(compact.error());
                // From here on the request carries the compacted text, not the caller's own
                // spacing.
                result = std::move(*compact);
            }
            // The fields go in as error, result, id, which is not the order of the Python
            // arguments. Both texts have the same type, so swapping them would still compile and
            // would report a result as an error. On success the dispatcher's reply text is dropped
            // and Python gets None.
            return none_or_error(run_request(self, request::RespondToolCall{std::move(error), std::move(result), id}));
        });
}

PyObject* container_read_action_output(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Signature signature{"NativeContainer.read_action_output", {"action_id"}, 1};
    return with_arguments<to_u64>(signature, args, kwargs, [&](std::uint64_t id) {
        return text_or_error(run_request(self, request::ReadActionOutput{id}));
    });
}

PyObject* container_cancel_action(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Signature signature{"NativeContainer.cancel_action", {"action_id"}, 1};
    return with_arguments<to_u64>(signature, args, kwargs, [&](std::uint64_t id) {
        // Only failure matters to the caller, so the reply text is discarded.
        return none_or_error(run_request(self, request::CancelAction{id}));
    });
}

PyObject* container_drop_action(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Signature signature{"NativeContainer.drop_action", {"action_id"}, 1};
    return with_arguments<to_u64>(signature, args, kwargs, [&](std::uint64_t id) {
        return none_or_error(run_request(self, request::DropAction{id}));
    });
}

// ---- display ----

PyObject* container_display_frame(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Signature signature{"NativeContainer.display_frame", {"action_id"}, 1};
    return with_arguments<to_u64>(signature, args, kwargs, [&](std::uint64_t id) -> PyObject* {
        // Two layers come back: the outer one says whether the call worked, the inner optional
        // whether there is a frame. They are tested in that order, because reading the optional of
        // a failed result is not allowed.
        auto frame = call_cell<std::optional<DisplayFrame>, HarnessContainer>(
            self, [&](HarnessContainer& c) { return harness_display_frame(c, id); });
        if (!frame) return raise_simulation_error(frame.error());
        if (!*frame) Py_RETURN_NONE;
        const DisplayFrame& f = **frame;
        // The pixels are copied into a Python object only after call_cell has returned, since
        // creating one needs the interpreter lock.
        PyObject* pixels = new_bytes(f.pixels);
        if (pixels == nullptr) return nullptr;
        // The tuple is (generation, width, height, pixels). "N" hands over the reference to
        // `pixels`, so it must not be released afterwards. The casts matter because a variadic
        // call does not convert arguments to the widths that "K" and "I" read.
        PyObject* tuple = Py_BuildValue("(KIIN)", static_cast<unsigned long long>(f.generation),
                                        static_cast<unsigned int>(f.width), static_cast<unsigned int>(f.height), pixels);
        return tuple;
    });
}

PyObject* container_inject_key(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Signature signature{"NativeContainer.inject_key", {"action_id", "code", "pressed"}, 3};
    // to_bool also takes values whose type defines __bool__, so 1 and 0 work for `pressed`.
    return with_arguments<to_u64, to_u32, to_bool>(
        signature, args, kwargs, [&](std::uint64_t id, std::uint32_t code, bool pressed) {
            return none_or_error(call_cell<void, HarnessContainer>(
                self, [&](HarnessContainer& c) { return harness_inject_key(c, id, code, pressed); }));
        });
}

// On the calling thread with the interpreter lock held: it only waits for the container's lock.
PyObject* container_clock_mode(PyObject* self, PyObject*) {
    // This body may create a Python object because the interpreter lock stays held; bodies given
    // to call_cell must not.
    return with_cell_locked<HarnessContainer>(self, [](HarnessContainer& container) {
        return new_str(container.machine.pacing ? "real_time" : "virtual");
    });
}

}  // namespace

PyObject* container_type() {
    // Allocated once and never freed, because the type keeps pointing at its method definitions.
    // The parameter names here repeat those in each method's Signature, which is what binding
    // uses, so change both together.
    static MethodTable* methods = new MethodTable{
        {"write_file", {"path", "data", "mode"}, container_write_file_method,
         "Write one file in the container; relative paths start at /work."},
        {"read_file", {"path"}, container_read_file_method, "Read one file of the container as exact bytes."},
        {"mkdir", {"path", "mode"}, container_mkdir_method,
         "Create a directory and its missing parents in the container."},
        {"snapshot_workspace", container_snapshot_workspace, ""},
        {"start_execute", {"source", "stdin"}, container_start_execute,
         "Start one shell action; it runs when polled."},
        {"poll_action", {"action_id"}, container_poll_action,
         "Run an action for a bounded slice of work and return its view."},
        {"respond_tool_call", {"request_id", "result_json", "error"}, container_respond_tool_call,
         "Answer one reported tool call with an object result or an error text."},
        {"read_action_output", {"action_id"}, container_read_action_output,
         "Return the output an action produced since the last read."},
        {"cancel_action", {"action_id"}, container_cancel_action, "Interrupt a running action and let it finish."},
        {"drop_action", {"action_id"}, container_drop_action, "Forget a completed action."},
        {"display_frame", {"action_id"}, container_display_frame, "The last frame a guest presented, or None."},
        {"inject_key", {"action_id", "code", "pressed"}, container_inject_key,
         "Queue one key event for the foreground action."},
        {"clock_mode", container_clock_mode, "The container's clock: \"virtual\" or \"real_time\"."},
    };
    // CPython reads the first line, up to the "--" marker, as the type's text signature and shows
    // only the rest as its documentation. The final null means there are no properties.
    return cell_type<HarnessContainer>("tarnwick._native.NativeContainer",
                                       "NativeContainer(cpu, memory, disk, output, real_time)\n--\n\n"
                                       "In-process host control for a machine granted the virtual tool endpoint.",
                                       container_new, methods->methods(), nullptr);
}

}  // namespace tw::py
