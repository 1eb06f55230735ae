// What the host classes share: each Python object owns one heap cell holding its lock and its
// state, and every method runs its body on the worker thread under that lock with the
// interpreter lock released. Also the one path of both classes for binding and converting
// arguments, turning failures into exceptions, and building method tables and type objects.
// Included by the class files only (it needs Python.h).
#pragma once

#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernel/meter.h"
#include "module/py_glue.h"
#include "module/worker.h"

namespace tw::py {

// The heap cell of one Python object: its lock and the state its methods run on.
template <typename State>
struct Cell {
    PoisonableMutex lock;
    State state;
};

template <typename State>
struct CellObject {
    PyObject_HEAD
    Cell<State>* cell;
};

template <typename State>
Cell<State>& cell_of(PyObject* self) {
    return *reinterpret_cast<CellObject<State>*>(self)->cell;
}

// The call path: the interpreter lock is released for the whole operation, `lock` waited for
// and held while the worker runs `body`. A C++ exception on this thread is carried past the
// re-acquisition of the interpreter lock and thrown again there.
template <typename T, typename Body>
Result<T, std::string> call_locked(PyObject* self, PoisonableMutex& lock, std::string_view poisoned, Body&& body) {
    Py_INCREF(self);
    std::optional<Result<T, std::string>> result;
    std::exception_ptr escaped;
    Py_BEGIN_ALLOW_THREADS
    try {
        result.emplace(run_locked_on_worker<T>(lock, poisoned, body));
    } catch (...) {
        escaped = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    Py_DECREF(self);
    if (escaped) std::rethrow_exception(escaped);
    return std::move(*result);
}

// What a class whose objects hold a Cell<State> says of itself: each class file defines
// `poisoned`, the text its methods raise when the object's lock is poisoned.
template <typename State>
struct CellTraits;

// The call path of a class whose objects hold a Cell<State>: the worker runs `body` on the state
// under the object's lock.
template <typename T, typename State, typename Body>
Result<T, std::string> call_cell(PyObject* self, Body&& body) {
    Cell<State>& cell = cell_of<State>(self);
    return call_locked<T>(self, cell.lock, CellTraits<State>::poisoned, [&] { return body(cell.state); });
}

// For an operation that only reads the state: runs `body` on the calling thread with the
// interpreter lock released and the object's lock held. A fault inside `body` comes back as its
// text and leaves the lock unpoisoned, since the state was not changed.
template <typename T, typename State, typename Body>
Result<T, std::string> read_cell_here(PyObject* self, Body&& body) {
    Cell<State>& cell = cell_of<State>(self);
    Py_INCREF(self);
    std::optional<Result<T, std::string>> result;
    Py_BEGIN_ALLOW_THREADS
    if (std::optional<PoisonableMutex::Guard> guard = cell.lock.lock(); !guard) {
        result.emplace(std::unexpected(std::string(CellTraits<State>::poisoned)));
    } else {
        try {
            result.emplace(body(std::as_const(cell.state)));
        } catch (...) {
            result.emplace(std::unexpected(fault_text(std::current_exception())));
        }
    }
    Py_END_ALLOW_THREADS
    Py_DECREF(self);
    return std::move(*result);
}

// For a property: runs `body` on the object's state on the calling thread with the interpreter
// lock held. It only waits for the object's lock, which no holder keeps while it needs the
// interpreter lock.
template <typename State, typename Body>
PyObject* with_cell_locked(PyObject* self, Body&& body) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Cell<State>& cell = cell_of<State>(self);
        std::optional<PoisonableMutex::Guard> guard = cell.lock.lock();
        if (!guard) return raise_simulation_error(CellTraits<State>::poisoned);
        return body(cell.state);
    });
}

// Frees the object's cell, then the object, and drops the reference the heap type holds.
template <typename Object>
void dealloc_cell(PyObject* self) {
    auto* object = reinterpret_cast<Object*>(self);
    delete object->cell;
    object->cell = nullptr;
    PyTypeObject* type = Py_TYPE(self);
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(type);
}

// Allocates an object of the heap type and hands it the cell.
template <typename Object, typename Cell>
PyObject* alloc_with_cell(PyTypeObject* type, std::unique_ptr<Cell> cell) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<Object*>(self)->cell = cell.release();
    return self;
}

// A new object of the heap type holding a fresh cell with `state`.
template <typename State>
PyObject* new_cell_object(PyTypeObject* type, State state) {
    auto cell = std::make_unique<Cell<State>>();
    cell->state = std::move(state);
    return alloc_with_cell<CellObject<State>>(type, std::move(cell));
}

// The heap type made from `spec`, created on first use and kept in `cache`. On failure nothing is
// kept and, unless the interpreter set one, a SystemError names the class `name`.
inline PyObject* cached_type(PyObject*& cache, PyType_Spec& spec, const char* name) {
    if (cache == nullptr) {
        cache = PyType_FromSpec(&spec);
        if (cache == nullptr && !PyErr_Occurred())
            PyErr_Format(PyExc_SystemError, "failed to create type object for `%s`", name);
    }
    return cache;
}

// The heap type of a class whose objects hold a Cell<State>, created on first use and kept:
// `qualified` names it ("tarnwick._native.NAME"); its documentation, constructor, methods and
// (when not null) properties.
template <typename State>
PyObject* cell_type(const char* qualified, const char* doc, newfunc constructor, PyMethodDef* methods,
                    PyGetSetDef* properties) {
    static PyObject* cache = nullptr;
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_new, reinterpret_cast<void*>(constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_cell<CellObject<State>>)},
        {Py_tp_methods, methods},
        {properties != nullptr ? Py_tp_getset : 0, properties},
        {0, nullptr},
    };
    PyType_Spec spec = {
        qualified,
        static_cast<int>(sizeof(CellObject<State>)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    const std::string_view name(qualified);
    return cached_type(cache, spec, std::string(name.substr(name.rfind('.') + 1)).c_str());
}

// The four limits "cpu", "memory", "disk", "output" from the first four bound arguments.
// False with the argument's error set when one does not convert.
bool to_limits(const std::vector<PyObject*>& a, MachineLimits& limits);

// The arguments of a class that creates a machine: its four limits and whether its clock follows
// real time (false when the optional fifth parameter is not given). Nothing with a Python error
// set when they do not bind or convert.
inline std::optional<std::pair<MachineLimits, bool>> machine_arguments(const Signature& signature, PyObject* args,
                                                                       PyObject* kwargs) {
    std::vector<PyObject*> a;
    if (!bind_arguments(signature, args, kwargs, a)) return std::nullopt;
    MachineLimits limits;
    if (!to_limits(a, limits)) return std::nullopt;
    bool real_time = false;
    if (a[4] != nullptr) {
        std::optional<bool> flag = to_bool(a[4], "real_time");
        if (!flag) return std::nullopt;
        real_time = *flag;
    }
    return std::pair(limits, real_time);
}

// The constructor of a class whose objects hold a Cell<State>: the state `create` makes from the
// machine arguments (machine_arguments), under the boundary guard.
template <typename State>
PyObject* new_machine_object(PyTypeObject* type, const Signature& signature, PyObject* args, PyObject* kwargs,
                             State (*create)(const MachineLimits&, bool)) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        auto a = machine_arguments(signature, args, kwargs);
        if (!a) return nullptr;
        return new_cell_object(type, create(a->first, a->second));
    });
}

// What a converter (to_text, to_bytes, ...) gives when it succeeds.
template <typename Converter>
using converted_t = typename std::invoke_result_t<Converter&, PyObject*, const char*>::value_type;

template <std::size_t... I, typename... Converters>
std::optional<std::tuple<converted_t<Converters>...>> convert_bound(const Signature& signature,
                                                                    const std::vector<PyObject*>& a,
                                                                    std::index_sequence<I...>,
                                                                    Converters&... converters) {
    std::tuple<std::optional<converted_t<Converters>>...> values;
    // In order, stopping at the first failure.
    const bool converted =
        ((std::get<I>(values) = converters(a[I], signature.names[I]), std::get<I>(values).has_value()) && ...);
    if (!converted) return std::nullopt;
    return std::tuple<converted_t<Converters>...>(std::move(*std::get<I>(values))...);
}

// Binds args and kwargs to the signature, whose parameters are all required, and converts each
// in order with its converter under the parameter's name. The converted values, or nothing with
// the first failure's error set.
template <typename... Converters>
std::optional<std::tuple<converted_t<Converters>...>> convert_arguments(const Signature& signature, PyObject* args,
                                                                        PyObject* kwargs, Converters... converters) {
    std::vector<PyObject*> a;
    if (!bind_arguments(signature, args, kwargs, a)) return std::nullopt;
    return convert_bound(signature, a, std::index_sequence_for<Converters...>(), converters...);
}

// An entry point with arguments: binds and converts them with `Converters` (convert_arguments),
// then answers `body` called with the converted values, all under the boundary guard.
template <auto... Converters, typename Body>
PyObject* with_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, Body&& body) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        auto a = convert_arguments(signature, args, kwargs, Converters...);
        if (!a) return nullptr;
        return std::apply(body, *a);
    });
}

// The method table of a class, built once and kept for the life of the process (its type object
// points into it). Each row's documentation starts with the text signature
// "NAME($self, P1, P2)\n--\n\n" made from its parameters, the last `optional` of them shown as
// "P=...", and goes on with the row's summary.
class MethodTable {
public:
    using KeywordsFunction = PyObject* (*)(PyObject*, PyObject*, PyObject*);

    struct Row {
        // A method taking positional and keyword arguments.
        Row(const char* name, std::initializer_list<const char*> parameters, KeywordsFunction function,
            const char* summary, std::size_t optional = 0)
            : name(name), parameters(parameters), optional(optional), summary(summary),
              function(reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function))),
              flags(METH_VARARGS | METH_KEYWORDS) {}
        // A method taking no arguments.
        Row(const char* name, PyCFunction function, const char* summary)
            : name(name), summary(summary), function(function), flags(METH_NOARGS) {}

        const char* name;
        std::vector<const char*> parameters;
        std::size_t optional = 0;
        const char* summary;
        PyCFunction function;
        int flags;
    };

    MethodTable(std::initializer_list<Row> rows) {
        docs_.reserve(rows.size());
        for (const Row& row : rows) {
            std::string doc = std::string(row.name) + "($self";
            for (std::size_t i = 0; i < row.parameters.size(); ++i) {
                doc += ", ";
                doc += row.parameters[i];
                if (i + row.optional >= row.parameters.size()) doc += "=...";
            }
            docs_.push_back(doc + ")\n--\n\n" + row.summary);
        }
        std::size_t i = 0;
        for (const Row& row : rows) methods_.push_back({row.name, row.function, row.flags, docs_[i++].c_str()});
        methods_.push_back({nullptr, nullptr, 0, nullptr});
    }

    PyMethodDef* methods() { return methods_.data(); }

private:
    std::vector<std::string> docs_;
    std::vector<PyMethodDef> methods_;
};

// The result with its error turned into the error's display text (`error_text`).
template <typename T, typename E>
Result<T, std::string> with_error_text(Result<T, E> result) {
    if (!result) return std::unexpected(error_text(result.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
}

// A Python None, or the failure raised as a simulation error.
template <typename T>
PyObject* none_or_error(const Result<T, std::string>& result) {
    if (!result) return raise_simulation_error(result.error());
    Py_RETURN_NONE;
}

// A str from the text, or the failure raised as a simulation error.
inline PyObject* text_or_error(const Result<std::string, std::string>& result) {
    if (!result) return raise_simulation_error(result.error());
    return new_str(*result);
}

// A bytes object, or the failure raised as a simulation error.
inline PyObject* bytes_or_error(const Result<Bytes, std::string>& result) {
    if (!result) return raise_simulation_error(result.error());
    return new_bytes(*result);
}

}  // namespace tw::py
