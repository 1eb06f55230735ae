// The module functions of tarnwick._native that need no machine: precompiling WebAssembly and
// registering the companions, the build identity of companions, and the query of the bundled
// Python modules.
#include <exception>
#include <optional>

#include "commands/wasm/precompiled.h"
#include "module/py_glue.h"
#include "module/worker.h"
#include "python/vm/module_registry.h"

namespace tw::py {
namespace {

// Runs `body` on the worker thread with the interpreter lock released; a C++ exception on this
// thread is thrown again once the lock is back.
template <typename T, typename Body>
Result<T, std::string> on_worker(Body&& body) {
    // Starts empty because the value exists only once the job has answered; the catch below is the
    // one way to leave it empty.
    std::optional<Result<T, std::string>> result;
    // The exception is parked here instead of passing through the macro pair: unwinding past
    // Py_END_ALLOW_THREADS would skip retaking the lock, and guarded() would then raise a Python
    // error without holding it.
    std::exception_ptr escaped;
    Py_BEGIN_ALLOW_THREADS
    try {
        result.emplace(run_on_worker<T>(body));
    } catch (...) {
        escaped = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (escaped) std::rethrow_exception(escaped);
    // Reached only with `result` filled, since a throw during emplace has set `escaped` and left
    // on the line above.
    return std::move(*result);
}

// The source and the optional executable flag of the two companion functions.
std::optional<bool> executable_flag(PyObject* object) {
    // An omitted argument arrives as null and counts as false. The outer optional is empty only
    // when a Python error is set, so callers test the optional before reading the flag:
    // executable=False gives an optional holding false, and the call goes on.
    if (object == nullptr) return false;
    return to_bool(object, "executable");
}

// Answers from lookups alone, on the calling thread with the interpreter lock held; an unknown
// name gives False, not an error.
PyObject* py_is_bundled_python_module(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // Built once, on the first call. The final 1 makes `name` required, so a[0] is never null
        // after a successful bind.
        static const Signature signature{"is_bundled_python_module", {"name"}, 1};
        std::vector<PyObject*> a;
        if (!bind_arguments(signature, args, kwargs, a)) return nullptr;
        std::optional<std::string> name = to_text(a[0], "name");
        if (!name) return nullptr;
        // The test stops at the first match: "builtins" is settled by the comparison, and neither
        // lookup is asked.
        const bool bundled = *name == "builtins" || native_module_by_name(*name) != nullptr ||
                             frozen_module_source(*name).has_value();
        return PyBool_FromLong(bundled ? 1 : 0);
    });
}

// Converts its arguments under the interpreter lock, then compiles through on_worker with the lock
// released, so other Python threads can run meanwhile.
PyObject* py_precompile_wasm(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static const Signature signature{"precompile_wasm", {"source", "executable"}, 1};
        std::vector<PyObject*> a;
        if (!bind_arguments(signature, args, kwargs, a)) return nullptr;
        std::optional<Bytes> source = to_bytes(a[0], "source");
        if (!source) return nullptr;
        std::optional<bool> executable = executable_flag(a[1]);
        if (!executable) return nullptr;
        // The job must touch no Python object, as the lock is released; it uses the converted
        // values only. Capturing by reference works because on_worker returns only after the
        // answer is in.
        auto companion = on_worker<Bytes>([&] { return wasm::precompile_wasm(*source, *executable); });
        // A refused compilation becomes SimulationError, while an escaped C++ exception reaches
        // guarded() and becomes the fault type.
        if (!companion) return raise_simulation_error(companion.error());
        return new_bytes(*companion);
    });
}

PyObject* py_precompiled_wasm_build_id(PyObject*, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return new_str(wasm::precompiled_wasm_build_id()); });
}

// Follows the same path as py_precompile_wasm, with two required arguments. Conversion runs in
// parameter order, so with several bad arguments the error names the first one.
PyObject* py_register_trusted_precompiled_wasm(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static const Signature signature{"register_trusted_precompiled_wasm", {"source", "companion", "executable"}, 2};
        std::vector<PyObject*> a;
        if (!bind_arguments(signature, args, kwargs, a)) return nullptr;
        std::optional<Bytes> source = to_bytes(a[0], "source");
        if (!source) return nullptr;
        std::optional<Bytes> companion = to_bytes(a[1], "companion");
        if (!companion) return nullptr;
        std::optional<bool> executable = executable_flag(a[2]);
        if (!executable) return nullptr;
        auto answer = on_worker<std::string>(
            [&] { return wasm::register_trusted_precompiled_wasm(*source, *companion, *executable); });
        if (!answer) return raise_simulation_error(answer.error());
        return new_str(*answer);
    });
}

// For functions that take a third kwargs parameter, which PyCFunction lacks. The interpreter picks
// the real signature from METH_KEYWORDS, so an entry using this cast must carry that flag. The
// step through void (*)() avoids the compiler's warning about mismatched function types.
#define TW_KEYWORDS(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// Has no null entry at the end, so it suits only a loop that knows its size, as in
// add_module_functions. Function objects keep pointing at their entry, so the table must have
// static storage. The "--" line in each text lets Python split the signature from the description.
PyMethodDef module_functions[] = {
    {"is_bundled_python_module", TW_KEYWORDS(py_is_bundled_python_module), METH_STATIC | METH_VARARGS | METH_KEYWORDS,
     "is_bundled_python_module(name)\n--\n\nQuery the fixed Python module registry without running guest code."},
    {"precompile_wasm", TW_KEYWORDS(py_precompile_wasm), METH_STATIC | METH_VARARGS | METH_KEYWORDS,
     "precompile_wasm(source, executable=False)\n--\n\n"
     "Compile host-provided binary Wasm without running it. Retain the result as trusted native code."},
    {"precompiled_wasm_build_id", py_precompiled_wasm_build_id, METH_STATIC | METH_NOARGS,
     "precompiled_wasm_build_id()\n--\n\n"
     "Identify the (patched) producer of precompiled code for immutable delivery records."},
    {"register_trusted_precompiled_wasm", TW_KEYWORDS(py_register_trusted_precompiled_wasm),
     METH_STATIC | METH_VARARGS | METH_KEYWORDS,
     "register_trusted_precompiled_wasm(source, companion, executable=False)\n--\n\n"
     "Load only trusted, untouched compiler output for this exact source and executable kind.\n"
     "Never pass guest files or untrusted code: compatibility checks do not authenticate a companion."},
};

}  // namespace

int add_module_functions(PyObject* module) {
    // Created one by one: the module helper refuses the static flag these functions carry.
    PyObject* module_name = PyModule_GetNameObject(module);
    if (module_name == nullptr) return -1;
    for (PyMethodDef& def : module_functions) {
        // The module becomes the function's self and its name becomes __module__; the function
        // object takes its own references to both.
        PyObject* function = PyCFunction_NewEx(&def, module, module_name);
        const int added = function != nullptr ? PyModule_AddObjectRef(module, def.ml_name, function) : -1;
        // PyModule_AddObjectRef takes its own reference, so this one is dropped whether adding
        // worked or not; the X form covers a function that was never created.
        Py_XDECREF(function);
        if (added < 0) {
            // Functions added in earlier rounds stay in the module; the caller learns of the
            // failure from -1.
            Py_DECREF(module_name);
            return -1;
        }
    }
    Py_DECREF(module_name);
    return 0;
}

}  // namespace tw::py
