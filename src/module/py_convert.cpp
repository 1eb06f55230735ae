// Exception types, result objects and argument conversion of the extension module.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "kernel/meter.h"
#include "module/py_cell.h"

namespace tw::py {
namespace {

// Carries values across the border between Python and C++. Arguments pass two stages:
// bind_arguments matches positional and keyword arguments to a Signature's names, then a converter
// for each slot checks the object and copies it into a C++ value. A converter that fails returns
// an empty optional with a Python exception already set, its message usually led by the
// parameter's name, so the caller only has to stop and return null. Exception types are created on
// first use and cached in the pointers below. The work goes through the C API, so callers must
// hold the interpreter lock.
constexpr const char* kStrForSequence = "a str is not accepted where a sequence is expected";

// These three stay null until first use and are then kept for the life of the process. They have
// no lock of their own and depend on the interpreter lock.
PyObject* g_simulation_error = nullptr;
PyObject* g_package_conflict_error = nullptr;
PyObject* g_fault = nullptr;

// Callers use this while composing their own error, so it must not leave another one pending. Each
// failure is cleared and the name falls back to "object".
std::string type_name(PyObject* object) {
    PyObject* name = PyType_GetName(Py_TYPE(object));
    if (name == nullptr) {
        PyErr_Clear();
        return "object";
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    std::string result = text != nullptr ? std::string(text, static_cast<std::size_t>(size)) : "object";
    if (text == nullptr) PyErr_Clear();
    // The UTF-8 buffer belongs to `name`, so it has to be copied into `result` before this
    // release.
    Py_DECREF(name);
    return result;
}

// Gives messages such as "argument 'mode': int too big to convert" and replaces any error already
// pending.
void raise_argument_error(PyObject* type, const char* name, std::string_view message) {
    const std::string text = fmt::format("argument '{}': {}", name, message);
    PyErr_SetString(type, text.c_str());
}

// Puts the parameter's name in front of the pending error's message. Type and overflow errors keep
// their type, other value errors (a str that cannot be encoded) become ValueError; anything else
// (an interrupt raised by a conversion hook) stays as it is.
void prefix_pending_error(const char* name) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Fetching clears the pending error and makes this function the owner of all three references,
    // so each path below must either restore or release them.
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* target = nullptr;
    if (type != nullptr) {
        // These tests also match subclasses. UnicodeEncodeError, for example, is a ValueError but
        // cannot be built from one message string, so it is raised again as a plain ValueError.
        if (PyErr_GivenExceptionMatches(type, PyExc_OverflowError)) target = PyExc_OverflowError;
        else if (PyErr_GivenExceptionMatches(type, PyExc_TypeError)) target = PyExc_TypeError;
        else if (PyErr_GivenExceptionMatches(type, PyExc_ValueError)) target = PyExc_ValueError;
    }
    if (target == nullptr) {
        // Restoring gives the three references back to the interpreter, so they are not released
        // here.
        PyErr_Restore(type, value, traceback);
        return;
    }
    std::string message;
    if (value != nullptr) {
        // str() may run Python code and fail. The message then stays empty, but the error is still
        // raised under the parameter's name.
        if (PyObject* text = PyObject_Str(value)) {
            Py_ssize_t size = 0;
            if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) message.assign(utf8, static_cast<std::size_t>(size));
            Py_DECREF(text);
        }
        // Drops any failure from producing the text, so that only the new error is left pending.
        PyErr_Clear();
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    raise_argument_error(target, name, message);
}

const char* was_were(std::size_t n) { return n == 1 ? "was" : "were"; }

}  // namespace

// ---- exception types ----

PyObject* simulation_error_type() {
    // If creation fails the pointer stays null, so the next call tries again.
    if (g_simulation_error == nullptr) {
        g_simulation_error = PyErr_NewExceptionWithDoc(
            "tarnwick._native.SimulationError", "An adapter or simulator operation could not be completed.",
            PyExc_Exception, nullptr);
        if (g_simulation_error == nullptr) PyErr_SetString(PyExc_SystemError, "Failed to initialize new exception type.");
    }
    return g_simulation_error;
}

PyObject* package_conflict_error_type() {
    if (g_package_conflict_error == nullptr) {
        // The base must exist first. Deriving from SimulationError means that a handler for it
        // also catches package conflicts.
        PyObject* base = simulation_error_type();
        if (base == nullptr) return nullptr;
        g_package_conflict_error = PyErr_NewExceptionWithDoc(
            "tarnwick._native.PackageConflictError", "A package destination conflicts with existing virtual content.",
            base, nullptr);
        if (g_package_conflict_error == nullptr)
            PyErr_SetString(PyExc_SystemError, "Failed to initialize new exception type.");
    }
    return g_package_conflict_error;
}

PyObject* fault_type() {
    if (g_fault == nullptr) {
        // Derives from BaseException, so an ordinary `except Exception` in Python does not swallow
        // it.
        g_fault = PyErr_NewExceptionWithDoc("tarnwick._native.OperationFault",
                                            "A tarnwick operation failed outside the simulated machine.",
                                            PyExc_BaseException, nullptr);
    }
    return g_fault;
}

// Raises `type` (null when it could not be made: its error is set) with the message `text`.
static PyObject* raise_with_text(PyObject* type, std::string_view text) {
    if (type == nullptr) return nullptr;
    // A str object is built because `text` is a view and need not end in a null byte, which
    // PyErr_SetString would require.
    PyObject* message = new_str(text);
    if (message == nullptr) return nullptr;
    PyErr_SetObject(type, message);
    // The pending error holds its own reference, so this one is released. The function returns
    // null on all paths, which lets callers write `return raise_...` directly.
    Py_DECREF(message);
    return nullptr;
}

PyObject* raise_simulation_error(std::string_view text) { return raise_with_text(simulation_error_type(), text); }

// Leaves the exception pending and returns nothing, so the caller must still return its own
// failure value. No C++ exception may leave here, as the callers' frames above belong to the
// interpreter.
void raise_fault(const std::exception_ptr& fault) {
    // Building the exception may itself fail for lack of memory; the interpreter's own error
    // stays set then.
    try {
        const std::string text = fault_text(fault);
        PyObject* type = fault_type();
        if (type == nullptr) return;
        PyErr_SetString(type, text.c_str());
    } catch (...) {
        PyErr_NoMemory();
    }
}

// ---- results ----

PyObject* new_str(std::string_view text) {
    // "replace" turns malformed UTF-8 into U+FFFD, so text with stray bytes still becomes a str
    // instead of raising.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* new_bytes(BytesView bytes) {
    // Copies the bytes by length, so embedded null bytes are kept.
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

// ---- binding ----

bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, std::vector<PyObject*>& out) {
    const std::vector<const char*>& names = signature.names;
    const std::size_t total = names.size();
    out.assign(total, nullptr);
    const std::size_t given = args != nullptr ? static_cast<std::size_t>(PyTuple_Size(args)) : 0;
    if (given > total) {
        std::string message;
        // The wording depends on whether optional parameters exist. With three names of which one
        // is required, four arguments give "takes from 1 to 3 positional arguments but 4 were
        // given".
        if (signature.required == total)
            message = fmt::format("{}() takes {} positional arguments but {} {} given", signature.qualified_name, total,
                                  given, was_were(given));
        else
            message = fmt::format("{}() takes from {} to {} positional arguments but {} {} given",
                                  signature.qualified_name, signature.required, total, given, was_were(given));
        PyErr_SetString(PyExc_TypeError, message.c_str());
        return false;
    }
    for (std::size_t i = 0; i < given; ++i) out[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));

    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            Py_ssize_t size = 0;
            // A str key that cannot be encoded, such as a lone surrogate, also yields null here
            // and gets the same message as a key that is not a str.
            const char* utf8 = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
            if (utf8 == nullptr) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", signature.qualified_name);
                return false;
            }
            const std::string_view keyword(utf8, static_cast<std::size_t>(size));
            std::size_t index = 0;
            while (index < total && keyword != names[index]) ++index;
            if (index == total) {
                const std::string message = fmt::format("{}() got an unexpected keyword argument '{}'",
                                                        signature.qualified_name, keyword);
                PyErr_SetString(PyExc_TypeError, message.c_str());
                return false;
            }
            // A dict holds each key once, so a filled slot means the parameter was also given by
            // position, as in f("a", path="b").
            if (out[index] != nullptr) {
                const std::string message = fmt::format("{}() got multiple values for argument '{}'",
                                                        signature.qualified_name, keyword);
                PyErr_SetString(PyExc_TypeError, message.c_str());
                return false;
            }
            out[index] = value;
        }
    }

    std::vector<const char*> missing;
    // Only the leading `required` slots are checked, so optional parameters must come last in a
    // Signature.
    for (std::size_t i = 0; i < signature.required; ++i)
        if (out[i] == nullptr) missing.push_back(names[i]);
    if (!missing.empty()) {
        std::string message = fmt::format("{}() missing {} required positional {}: ", signature.qualified_name,
                                          missing.size(), missing.size() == 1 ? "argument" : "arguments");
        // Separators follow Python's own style: 'a' and 'b' for two names; 'a', 'b', and 'c' for
        // three.
        for (std::size_t i = 0; i < missing.size(); ++i) {
            if (i != 0) {
                if (missing.size() > 2) message += ',';
                message += i + 1 == missing.size() ? " and " : " ";
            }
            message += fmt::format("'{}'", missing[i]);
        }
        PyErr_SetString(PyExc_TypeError, message.c_str());
        return false;
    }
    return true;
}

// ---- converters ----

std::optional<std::uint64_t> to_u64(PyObject* object, const char* name) {
    // Accepts ints and objects with __index__, and refuses floats and strings instead of rounding
    // or parsing them. The result is a new reference, released as soon as it has been read.
    PyObject* index = PyNumber_Index(object);
    if (index == nullptr) {
        prefix_pending_error(name);
        return std::nullopt;
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    // All bits set is both the failure value and the valid number 2^64 - 1, so only a pending
    // error tells them apart. Negative numbers fail here with OverflowError.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        prefix_pending_error(name);
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

namespace {

// Only the upper bound needs a test, as to_u64 has already refused negatives. For 16 bits, 65535
// passes and 65536 raises OverflowError.
template <typename T>
std::optional<T> to_narrow(PyObject* object, const char* name) {
    std::optional<std::uint64_t> value = to_u64(object, name);
    if (!value) return std::nullopt;
    if (*value > std::numeric_limits<T>::max()) {
        raise_argument_error(PyExc_OverflowError, name, "int too big to convert");
        return std::nullopt;
    }
    return static_cast<T>(*value);
}

}  // namespace

std::optional<std::uint32_t> to_u32(PyObject* object, const char* name) { return to_narrow<std::uint32_t>(object, name); }
std::optional<std::uint16_t> to_u16(PyObject* object, const char* name) { return to_narrow<std::uint16_t>(object, name); }

std::optional<std::uint32_t> to_mode(PyObject* object, const char* name) {
    // bool is a subclass of int, so True would otherwise convert to mode 1. It has to be caught
    // before to_u32.
    if (PyBool_Check(object)) {
        raise_argument_error(PyExc_TypeError, name, "'bool' object cannot be interpreted as a mode");
        return std::nullopt;
    }
    return to_u32(object, name);
}

std::optional<bool> to_bool(PyObject* object, const char* name) {
    if (PyBool_Check(object)) return object == Py_True;
    // PyObject_IsTrue accepts any object and judges strings and lists by length, so "no" would
    // count as true. Requiring __bool__ refuses those, while ints and None still pass. The type is
    // asked because Python looks up special methods there, not on the instance.
    const int has_hook = PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__bool__");
    if (!has_hook) {
        raise_argument_error(PyExc_TypeError, name,
                             fmt::format("'{}' object cannot be interpreted as a bool", type_name(object)));
        return std::nullopt;
    }
    const int truth = PyObject_IsTrue(object);
    // A __bool__ that raises gives -1, which must not be read as true.
    if (truth < 0) {
        prefix_pending_error(name);
        return std::nullopt;
    }
    return truth == 1;
}

std::optional<std::string> to_text(PyObject* object, const char* name) {
    if (!PyUnicode_Check(object)) {
        raise_argument_error(PyExc_TypeError, name, fmt::format("expected str, got {}", type_name(object)));
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) {
        prefix_pending_error(name);
        return std::nullopt;
    }
    // The buffer belongs to the str object. An owned copy stays valid once the interpreter lock is
    // released.
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<std::optional<std::string>> to_optional_text(PyObject* object, const char* name) {
    // The outer optional tells success from failure, the inner one text from None. Returning
    // std::nullopt here would mean failure with no exception set.
    if (object == Py_None) return std::optional<std::string>();
    std::optional<std::string> text = to_text(object, name);
    if (!text) return std::nullopt;
    return std::optional<std::string>(std::move(*text));
}

// The length of a sequence argument; a str is refused. Nothing, with the argument's error set,
// when the object is not a sequence or its length cannot be read.
static std::optional<Py_ssize_t> sequence_size(PyObject* object, const char* name) {
    if (PyUnicode_Check(object)) {
        raise_argument_error(PyExc_TypeError, name, kStrForSequence);
        return std::nullopt;
    }
    // Refuses sets, dicts and generators, which have no positions to index.
    if (!PySequence_Check(object)) {
        raise_argument_error(PyExc_TypeError, name, fmt::format("'{}' object is not a sequence", type_name(object)));
        return std::nullopt;
    }
    const Py_ssize_t size = PySequence_Size(object);
    if (size < 0) {
        prefix_pending_error(name);
        return std::nullopt;
    }
    return size;
}

// bytes and bytearray are copied whole; any other sequence is read item by item as numbers from 0
// to 255, so [72, 105] gives "Hi" and 256 raises OverflowError.
std::optional<Bytes> to_bytes(PyObject* object, const char* name) {
    if (PyBytes_Check(object)) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        // Asking for the size as well allows embedded null bytes, which the call would otherwise
        // reject.
        if (PyBytes_AsStringAndSize(object, &data, &size) < 0) {
            prefix_pending_error(name);
            return std::nullopt;
        }
        return Bytes(data, static_cast<std::size_t>(size));
    }
    if (PyByteArray_Check(object)) {
        return Bytes(PyByteArray_AsString(object), static_cast<std::size_t>(PyByteArray_Size(object)));
    }
    const std::optional<Py_ssize_t> size = sequence_size(object, name);
    if (!size) return std::nullopt;
    // The length is the object's own claim: reserve no more than a modest amount up front, so a
    // sequence that reports an absurd length fails on its items, not on the allocation.
    constexpr Py_ssize_t kReserveCap = Py_ssize_t{1} << 20;
    Bytes bytes;
    bytes.reserve(static_cast<std::size_t>(std::min(*size, kReserveCap)));
    for (Py_ssize_t i = 0; i < *size; ++i) {
        PyObject* item = PySequence_GetItem(object, i);
        // Happens when the sequence shrinks during the loop or its claimed length was wrong. An
        // IndexError passes through without the parameter's name.
        if (item == nullptr) {
            prefix_pending_error(name);
            return std::nullopt;
        }
        std::optional<std::uint8_t> value = to_narrow<std::uint8_t>(item, name);
        // Released before the value is tested, so both outcomes free the item.
        Py_DECREF(item);
        if (!value) return std::nullopt;
        bytes.push_back(static_cast<char>(*value));
    }
    return bytes;
}

// Expects the first four bound slots to be cpu, memory, disk and output, in that order and not
// null. If a later one fails, the earlier fields have already been written, so the caller must
// discard `limits`.
bool to_limits(const std::vector<PyObject*>& a, MachineLimits& limits) {
    const char* names[] = {"cpu", "memory", "disk", "output"};
    std::uint64_t* fields[] = {&limits.cpu, &limits.memory, &limits.disk, &limits.output};
    for (int i = 0; i < 4; ++i) {
        std::optional<std::uint64_t> value = to_u64(a[i], names[i]);
        if (!value) return false;
        *fields[i] = *value;
    }
    return true;
}

// Builds the list in the order given and keeps repeated names, which HTTP allows.
std::optional<HttpHeaders> to_headers(PyObject* object, const char* name) {
    const std::optional<Py_ssize_t> size = sequence_size(object, name);
    if (!size) return std::nullopt;
    HttpHeaders headers;
    for (Py_ssize_t i = 0; i < *size; ++i) {
        PyObject* item = PySequence_GetItem(object, i);
        if (item == nullptr) {
            prefix_pending_error(name);
            return std::nullopt;
        }
        std::optional<std::string> header_name;
        std::optional<std::string> header_value;
        // At most one branch sets an error, and the value is converted only once the name has
        // succeeded, so a second failure cannot overwrite the first.
        if (!PyTuple_Check(item)) {
            raise_argument_error(PyExc_TypeError, name, fmt::format("expected tuple, got {}", type_name(item)));
        } else if (PyTuple_Size(item) != 2) {
            raise_argument_error(PyExc_TypeError, name,
                                 fmt::format("expected tuple of length 2, but got tuple of length {}", PyTuple_Size(item)));
        } else if ((header_name = to_text(PyTuple_GetItem(item, 0), name))) {
            header_value = to_text(PyTuple_GetItem(item, 1), name);
        }
        // The tuple's members were borrowed through `item`, so it is released only after both have
        // been copied.
        Py_DECREF(item);
        if (!header_name || !header_value) return std::nullopt;
        headers.emplace_back(std::move(*header_name), std::move(*header_value));
    }
    return headers;
}

}  // namespace tw::py

namespace tw::py {

// Reads at most `keep` items. Passing a limit plus one lets a caller detect an overlong list by
// its size without reading the rest. A plain str is refused, so "abc" does not become three
// entries.
std::optional<std::vector<std::string>> to_text_list(PyObject* object, const char* name, std::size_t keep) {
    const std::optional<Py_ssize_t> size = sequence_size(object, name);
    if (!size) return std::nullopt;
    const std::size_t count = std::min(static_cast<std::size_t>(*size), keep);
    std::vector<std::string> texts;
    // The length is the object's own claim, so no more than 65536 entries are reserved up front.
    texts.reserve(std::min<std::size_t>(count, 1 << 16));
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_GetItem(object, static_cast<Py_ssize_t>(i));
        if (item == nullptr) {
            prefix_pending_error(name);
            return std::nullopt;
        }
        std::optional<std::string> text = to_text(item, name);
        Py_DECREF(item);
        if (!text) return std::nullopt;
        texts.push_back(std::move(*text));
    }
    return texts;
}

PyObject* raise_package_conflict(std::string_view text) { return raise_with_text(package_conflict_error_type(), text); }

}  // namespace tw::py
