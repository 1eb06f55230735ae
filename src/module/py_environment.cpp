// The NativeEnvironment class: one machine per Python object. Every method converts its
// arguments with the interpreter lock held, then releases it, takes the object's lock, runs its
// body on the worker thread, and converts the result once the interpreter lock is back.
#include "harness/action.h"
#include "harness/container.h"
#include "kernel/machine.h"
#include "module/environment.h"
#include "module/host_cpython.h"
#include "module/host_import.h"
#include "module/py_cell.h"
#include "module/py_container.h"
#include "module/transfer.h"

namespace tw::py {

// Lets Python drive a simulated machine: run shell or Python code, work on its files, import host
// trees and register HTTP replies. Most methods have one shape, in which with_arguments converts,
// call_cell runs a body on the Machine, and run_tuple or a similar helper builds the result.
// to_container and terminated instead work on the calling thread, and mount_package_tree binds its
// arguments by hand. The Machine lives on between calls, so a pid from create_shell can be given
// to a later run_shell. environment_type gathers the methods and the one property into the type.
template <>
struct CellTraits<Machine> {
    static constexpr std::string_view poisoned = "tarnwick environment lock is poisoned";
};

namespace {

// Builds (metadata, stdout, stderr). The metadata becomes a str, while both streams stay bytes so
// that output which is not valid UTF-8 survives unchanged.
PyObject* run_tuple(const Result<HostRunResult, std::string>& result) {
    if (!result) return raise_simulation_error(result.error());
    PyObject* metadata = new_str(result->metadata);
    // Each object is made only if the one before it succeeded, so no further call runs with an
    // error pending, and the first failure is the one Python sees.
    PyObject* out = metadata != nullptr ? new_bytes(result->out) : nullptr;
    PyObject* err = out != nullptr ? new_bytes(result->err) : nullptr;
    // The tuple takes its own references, so the three local ones are released below on success as
    // well as on failure; Py_XDECREF skips those never created.
    PyObject* tuple = err != nullptr ? PyTuple_Pack(3, metadata, out, err) : nullptr;
    Py_XDECREF(metadata);
    Py_XDECREF(out);
    Py_XDECREF(err);
    return tuple;
}

// The words of one command line: as many as a command may have. A longer argv is refused before
// stdin is read.
constexpr std::size_t kMaxPythonArgs = 65536;

// Has the same shape as the to_* converters, so with_arguments can use it like any other.
std::optional<std::vector<std::string>> to_argv(PyObject* object, const char* name) {
    // Asks for one entry more than the limit: 65536 words come back as they are and pass, while
    // 100000 come back as 65537 and are refused without reading the rest.
    std::optional<std::vector<std::string>> argv = to_text_list(object, name, kMaxPythonArgs + 1);
    if (argv && argv->size() > kMaxPythonArgs) {
        raise_simulation_error("argv has too many entries");
        return std::nullopt;
    }
    return argv;
}

// ---- constructor ----

PyObject* environment_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Requires 4 of 5, so real_time may be left out and its slot then stays null after binding.
    static const Signature signature{"NativeEnvironment.__new__", {"cpu", "memory", "disk", "output", "real_time"}, 4};
    return new_machine_object(type, signature, args, kwargs, &Machine::create);
}

// ---- methods ----

// A new container holding a copy of the machine as it is now. The copy is made on the calling
// thread while the environment's lock is held; the environment itself is only read.
PyObject* environment_to_container(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // The body gets a const Machine, so taking the snapshot cannot change the environment
        // through that reference.
        Result<HarnessContainer, std::string> copy = read_cell_here<HarnessContainer, Machine>(
            self, [](const Machine& machine) { return HarnessContainer::snapshot_of(machine); });
        // The copy is checked before the type is fetched, so a failed snapshot creates no Python
        // object.
        if (!copy) return raise_simulation_error(copy.error());
        PyObject* type = container_type();
        if (type == nullptr) return nullptr;
        // Wraps the finished container directly instead of going through the type's constructor,
        // which would build a new machine from limits.
        return new_cell_object(reinterpret_cast<PyTypeObject*>(type), std::move(*copy));
    });
}

PyObject* environment_run(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Signature signature{"NativeEnvironment.run", {"source", "stdin"}, 2};
    return with_arguments<to_text, to_bytes>(
        signature, args, kwargs, [&](const std::string& source, const Bytes& input) {
            return run_tuple(call_cell<HostRunResult, Machine>(
                self, [&](Machine& machine) -> Result<HostRunResult, std::string> {
                    // `source` and `input` are references to the converted arguments. They stay
                    // valid because with_arguments is still waiting for this call to return.
                    return host_run(machine, source, input);
                }));
        });
}

PyObject* environment_create_shell(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Result<Pid, std::string> pid =
            call_cell<Pid, Machine>(self, [](Machine& machine) { return create_shell_session(machine); });
        if (!pid) return raise_simulation_error(pid.error());
        // Python receives a plain int and no handle object, so the session's state stays with the
        // machine and not with this value.
        return PyLong_FromUnsignedLong(*pid);
    });
}

PyObject* environment_run_shell(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Signature signature{"NativeEnvironment.run_shell", {"pid", "source", "stdin"}, 3};
    // The pid is checked here only for fitting 32 bits. The session itself is looked up inside the
    // body, while the machine is locked.
    return with_arguments<to_u32, to_text, to_bytes>(
        signature, args, kwargs, [&](std::uint32_t pid, const std::string& source, const Bytes& input) {
            return run_tuple(call_cell<HostRunResult, Machine>(
                self, [&](Machine& machine) { return run_shell_session(machine, pid, source, input); }));
        });
}

PyObject* environment_run_python(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Signature signature{"NativeEnvironment.run_python", {"source", "argv", "stdin"}, 3};
    // The converters must follow the order of the Signature's names. to_argv standing before
    // to_bytes is what refuses a long argv before stdin is copied.
    return with_arguments<to_text, to_argv, to_bytes>(
        signature, args, kwargs,
        [&](const std::string& source, const std::vector<std::string>& argv, const Bytes& input) {
            return run_tuple(call_cell<HostRunResult, Machine>(
                self, [&](Machine& machine) -> Result<HostRunResult, std::string> {
                    return host_run_python(machine, source, argv, input);
                }));
        });
}

PyObject* environment_write_file(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Signature signature{"NativeEnvironment.write_file", {"path", "data", "mode"}, 3};
    return with_arguments<to_text, to_bytes, to_u32>(
        signature, args, kwargs, [&](const std::string& path, Bytes& data, std::uint32_t mode) {
            return none_or_error(call_cell<void, Machine>(self, [&](Machine& machine) {
                // `data` is a non-const reference so that its buffer can be moved out, which is
                // valid once because the body runs once. Path and mode go on as given, whereas
                // NativeContainer.write_file resolves the path and limits the mode first.
                return with_error_text(environment_write_file(machine, path, std::move(data), mode));
            }));
        });
}

PyObject* environment_read_file(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Signature signature{"NativeEnvironment.read_file", {"path"}, 1};
    return with_arguments<to_text>(signature, args, kwargs, [&](const std::string& path) {
        return bytes_or_error(call_cell<Bytes, Machine>(
            self, [&](Machine& machine) { return with_error_text(environment_read_file(machine, path)); }));
    });
}

PyObject* environment_mkdir(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Signature signature{"NativeEnvironment.mkdir", {"path", "parents"}, 2};
    // The second argument is a flag here, while NativeContainer.mkdir takes a mode. A number such
    // as 0o755 is therefore accepted and simply counts as true.
    return with_arguments<to_text, to_bool>(signature, args, kwargs, [&](const std::string& path, bool parents) {
        return none_or_error(call_cell<void, Machine>(
            self, [&](Machine& machine) { return with_error_text(environment_mkdir(machine, path, parents)); }));
    });
}

PyObject* environment_route_http(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Signature signature{
        "NativeEnvironment.route_http", {"pattern", "method", "status", "headers", "body"}, 5};
    // None for `method` leaves the route's method empty. The status needs only to fit 16 bits at
    // this point, so 65535 passes and 65536 raises OverflowError.
    return with_arguments<to_text, to_optional_text, to_u16, to_headers, to_bytes>(
        signature, args, kwargs,
        [&](std::string& pattern, std::optional<std::string>& method, std::uint16_t status, HttpHeaders& headers,
            Bytes& body) {
            // The route is assembled on the calling thread from moved arguments, which leaves only
            // the registration itself to run under the machine's lock.
            HttpRoute route;
            route.pattern = std::move(pattern);
            route.method = std::move(method);
            route.status = status;
            route.headers = std::move(headers);
            route.body = std::move(body);
            return none_or_error(call_cell<void, Machine>(
                self, [&](Machine& machine) { return register_http_route(machine, std::move(route)); }));
        });
}

PyObject* environment_mount(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Signature signature{"NativeEnvironment.mount", {"host_root", "destination_root"}, 2};
    return with_arguments<to_text, to_text>(
        signature, args, kwargs, [&](const std::string& host_root, const std::string& destination) {
            // On success the text returned by mount_host_tree becomes the method's result, unlike
            // the other two mount methods, which return None.
            return text_or_error(call_cell<std::string, Machine>(
                self, [&](Machine& machine) { return mount_host_tree(machine, host_root, destination); }));
        });
}

PyObject* environment_mount_package_tree(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // Only host_root is required, so the other two slots can be null. A null must not reach a
        // converter, hence the binding by hand with a test before each conversion.
        static const Signature signature{
            "NativeEnvironment.mount_package_tree", {"host_root", "destination_root", "replace_builtin_tools"}, 1};
        std::vector<PyObject*> a;
        if (!bind_arguments(signature, args, kwargs, a)) return nullptr;
        std::optional<std::string> host_root = to_text(a[0], "host_root");
        if (!host_root) return nullptr;
        // The default applies only when the argument is absent. An explicit None goes to to_text
        // and raises TypeError.
        std::optional<std::string> destination = std::string("/");
        if (a[1] != nullptr) destination = to_text(a[1], "destination_root");
        if (!destination) return nullptr;
        std::optional<std::vector<std::string>> tools = std::vector<std::string>();
        // One more than the bound is read, so an overlong list is still recognisable by its size
        // without copying all of it.
        if (a[2] != nullptr) tools = to_text_list(a[2], "replace_builtin_tools", kReplaceableToolsBound + 1);
        if (!tools) return nullptr;
        using Outcome = std::optional<HostImportError>;
        // The import error travels as a successful value because call_cell's own error is only
        // text, and its kind is needed below to choose the exception type. The outer failure
        // therefore means that the call itself did not work.
        Result<Outcome, std::string> outcome =
            call_cell<Outcome, Machine>(self, [&](Machine& machine) -> Result<Outcome, std::string> {
                auto r = mount_package_tree(machine, *host_root, *destination, *tools);
                // The sense is reversed here: an empty Outcome means the mount succeeded, and a
                // filled one holds its error.
                return r ? Outcome() : Outcome(std::move(r.error()));
            });
        if (!outcome) return raise_simulation_error(outcome.error());
        if (!*outcome) Py_RETURN_NONE;
        const HostImportError& error = **outcome;
        // PackageConflictError derives from SimulationError, so Python code that handles only the
        // latter still catches a conflict.
        if (error.kind == HostImportError::Kind::Conflict) return raise_package_conflict(error.message);
        return raise_simulation_error(error.message);
    });
}

PyObject* environment_mount_cpython(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const Signature signature{"NativeEnvironment.mount_cpython", {"host_root", "venv"}, 2};
    return with_arguments<to_text, to_optional_text>(
        signature, args, kwargs, [&](const std::string& host_root, const std::optional<std::string>& venv) {
            // A `venv` of None arrives as an empty optional, which is distinct from an empty
            // string.
            return none_or_error(call_cell<void, Machine>(
                self, [&](Machine& machine) { return mount_cpython(machine, host_root, venv); }));
        });
}

// The property runs on the calling thread with the interpreter lock held: it only waits for the
// object's lock, which no holder keeps while it needs the interpreter lock.
PyObject* environment_terminated(PyObject* self, void*) {
    // The body makes its Python bool while the lock is held, which is allowed because the
    // interpreter lock is never given up on this path.
    return with_cell_locked<Machine>(
        self, [](Machine& machine) { return PyBool_FromLong(machine_terminated(machine) ? 1 : 0); });
}

// The null setter makes the property read-only, and the all-null entry marks the end of the table.
// The table must outlive the type, which refers to it.
PyGetSetDef environment_getset[] = {
    {"terminated", environment_terminated, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* environment_type() {
    // Built on the first call and never freed, because the type keeps pointers into it. When a
    // method's parameters change, its names here and in its Signature must change together.
    static MethodTable* methods = new MethodTable{
        {"to_container", environment_to_container, ""},
        {"run", {"source", "stdin"}, environment_run,
         "Execute one shell action and return JSON metadata plus byte-preserving output streams."},
        {"create_shell", environment_create_shell,
         "Create an idle shell with its own process state over the shared virtual machine."},
        {"run_shell", {"pid", "source", "stdin"}, environment_run_shell,
         "Execute one action in a selected persistent shell session."},
        {"run_python", {"source", "argv", "stdin"}, environment_run_python,
         "Execute Python source directly without passing it through the shell parser."},
        {"write_file", {"path", "data", "mode"}, environment_write_file,
         "Write one byte string into the simulated filesystem."},
        {"read_file", {"path"}, environment_read_file, "Read one simulated file as exact bytes."},
        {"mkdir", {"path", "parents"}, environment_mkdir, "Create a directory in the simulated filesystem."},
        {"mount", {"host_root", "destination_root"}, environment_mount,
         "Import one explicitly selected trusted host tree into the simulated filesystem."},
        {"mount_package_tree", {"host_root", "destination_root", "replace_builtin_tools"},
         environment_mount_package_tree,
         "Import a verified package staging tree exactly, including its `.venv` directory.", 2},
        {"mount_cpython", {"host_root", "venv"}, environment_mount_cpython,
         "Import one verified WASI bundle and configure its launchers in a single VFS transaction.\n"
         "A venv receives ordinary CPython prefix metadata and its own site-packages directory."},
        {"route_http", {"pattern", "method", "status", "headers", "body"}, environment_route_http,
         "Register one static response in the simulated HTTP broker."},
    };
    // The signature line shows real_time=False, in step with the constructor's four required
    // parameters. Unlike the container's type, this one also passes a property table.
    return cell_type<Machine>("tarnwick._native.NativeEnvironment",
                              "NativeEnvironment(cpu, memory, disk, output, real_time=False)\n--\n\n"
                              "One persistent simulated machine owned by Python.",
                              environment_new, methods->methods(), environment_getset);
}

}  // namespace tw::py
