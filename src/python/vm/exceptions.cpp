/*
 * Builds Python exception objects on the interpreter heap, moves them through the single slot
 * `in.state.pending_exception`, and renders them as text. Native errors enter as PyError values:
 * error_to_pending_exception turns those that stand for Python exceptions into heap objects in the
 * slot, and propagate_pending_exception then empties it and hands the object to its caller. The
 * text side is mutually recursive: str of an exception may need the repr of its arguments, which
 * may be exceptions again, so one StrRecursionGuard is passed through the whole walk. Class
 * questions are answered either by name from the static class table or by type id from the
 * registry.
 */
#include "python/vm/exceptions.h"

#include <fmt/format.h>

#include "python/front/definitions.h"
#include "python/front/text_forms.h"
#include "python/heap/heap.h"
#include "python/objects/truth.h"
#include "python/objects/value_access.h"
#include "python/vm/exec_state.h"

namespace tw::py {

namespace {

// Limit on exceptions being rendered at once within one guard, shared by str and repr. The test
// runs after the insert, so 255 nested exceptions pass and the 256th fails.
constexpr std::size_t kMaxStrDepth = 256;

PyError not_registered(std::string_view name) {
    return PyError::unsupported(fmt::format("exception type {} is not registered", name));
}

PyResult<Value> str_value(Interpreter& in, ResourceMeter& meter, std::string text) {
    return new_str(in.heap, std::move(text), &in, meter);
}

}  // namespace

// The numbers are Linux errno values written as literals, so the mapping does not depend on the
// host's errno header. The views point to string literals and stay valid for the whole run. A code
// without its own class falls back to the base, so the caller always has a class to build.
std::string_view errno_exception_class(std::int32_t e) {
    switch (e) {
        case 1:
        case 13: return "PermissionError";
        case 2: return "FileNotFoundError";
        case 3: return "ProcessLookupError";
        case 4: return "InterruptedError";
        case 10: return "ChildProcessError";
        case 11:
        case 114:
        case 115: return "BlockingIOError";
        case 17: return "FileExistsError";
        case 20: return "NotADirectoryError";
        case 21: return "IsADirectoryError";
        case 32:
        case 108: return "BrokenPipeError";
        case 103: return "ConnectionAbortedError";
        case 104: return "ConnectionResetError";
        case 110: return "TimeoutError";
        case 111: return "ConnectionRefusedError";
        default: return "OSError";
    }
}

// The class must already be in the type registry. An unknown name gives an unsupported error
// instead of a Python exception, and nothing is allocated.
PyResult<Value> new_exception(Interpreter& in, ResourceMeter& meter, std::string_view class_name,
                              std::vector<Value> args) {
    auto id = in.types.exception_id_by_name(class_name);
    if (!id) return fail(not_registered(class_name));
    args.shrink_to_fit();
    return in.heap.allocate_exception(*id, std::move(args), &in, meter);
}

PyResult<Value> new_exception_with_message(Interpreter& in, ResourceMeter& meter, std::string_view class_name,
                                           std::string message) {
    std::vector<Value> args;
    // An empty message means no argument at all: the exception then has empty args and its repr is
    // "ValueError()", not "ValueError('')".
    if (!message.empty()) {
        auto s = str_value(in, meter, std::move(message));
        if (!s) return fail(std::move(s.error()));
        args.push_back(*s);
    }
    return new_exception(in, meter, class_name, std::move(args));
}

// Replaces whatever was pending. When building the exception fails, the slot keeps its old content
// and the failure is returned.
PyStatus set_pending_exception_by_name(Interpreter& in, ResourceMeter& meter, std::string_view class_name,
                                       std::vector<Value> args) {
    auto e = new_exception(in, meter, class_name, std::move(args));
    if (!e) return fail(std::move(e.error()));
    in.state.pending_exception = *e;
    return {};
}

// The result is the error still to be passed on: none means it was absorbed, a value means it was
// not converted or that building the exception failed. Callers therefore treat a returned value as
// the failure and otherwise look in the pending slot.
std::optional<PyError> error_to_pending_exception(Interpreter& in, ResourceMeter& meter, PyError error) {
    const ErrorDetail* d = error.detail();
    // An error without detail carries nothing to build from, so the slot is left as it is;
    // propagate_pending_exception checks that it really holds something.
    if (!d) return std::nullopt;
    if (d->kind == ErrorKindTag::Exception) {
        auto e = new_exception_with_message(in, meter, d->class_name, d->message);
        if (!e) return std::move(e.error());
        in.state.pending_exception = *e;
        return std::nullopt;
    }
    if (d->kind == ErrorKindTag::OsError) {
        // The arguments take the order exception_text expects: code, message, then the file name
        // if there is one. Code 2 with "m" and "f" becomes a FileNotFoundError whose str is
        // "[Errno 2] m: 'f'".
        std::vector<Value> args{Value::from_int(d->code)};
        auto msg = str_value(in, meter, d->message);
        if (!msg) return std::move(msg.error());
        args.push_back(*msg);
        if (d->filename) {
            auto file = str_value(in, meter, *d->filename);
            if (!file) return std::move(file.error());
            args.push_back(*file);
        }
        if (auto r = set_pending_exception_by_name(in, meter, errno_exception_class(d->code), std::move(args)); !r)
            return std::move(r.error());
        return std::nullopt;
    }
    // Other kinds are not exceptions a Python program could catch, so they go back unchanged and
    // the pending slot is not touched.
    return error;
}

PyError raise_syntax_error(Interpreter& in, ResourceMeter& meter, std::string_view message, std::string_view filename,
                           std::uint64_t line, std::uint64_t column, std::string_view source) {
    std::optional<std::string_view> text;
    std::size_t start = 0;
    for (std::uint64_t n = 1; n < line && start != std::string_view::npos; ++n) {
        start = source.find('\n', start);
        if (start != std::string_view::npos) ++start;
    }
    if (line >= 1 && start != std::string_view::npos && start < source.size()) {
        const std::size_t end = source.find('\n', start);
        text = source.substr(start, end == std::string_view::npos ? std::string_view::npos : end + 1 - start);
    }
    // Each new object is rooted before the next allocation, because until the exception holds them
    // nothing else on the heap refers to these values and a collection could free them. Keep that
    // order when adding an item.
    auto build = [&]() -> PyResult<Value> {
        auto msg = str_value(in, meter, std::string(message));
        if (!msg) return msg;
        in.heap.push_root(*msg);
        auto file = str_value(in, meter, std::string(filename));
        if (!file) return file;
        in.heap.push_root(*file);
        Value text_value = Value::none();
        if (text) {
            auto t = str_value(in, meter, std::string(*text));
            if (!t) return t;
            text_value = *t;
            in.heap.push_root(text_value);
        }
        const Value at_line = Value::from_int(std::int64_t(line)), at_column = Value::from_int(std::int64_t(column));
        // The last two items are the end position. Only one position is known here, so they repeat
        // the start.
        auto where = in.heap.insert_object(type_id(BuiltinType::Tuple),
                                           TuplePayload{{*file, at_line, at_column, text_value, at_line, at_column}},
                                           &in, meter);
        if (!where) return where;
        in.heap.push_root(*where);
        return new_exception(in, meter, "SyntaxError", {*msg, *where});
    };
    auto e = build();
    if (!e) return std::move(e.error());
    in.state.pending_exception = *e;
    return PyError::raised();
}

// Recognizes the (message, location tuple) form that raise_syntax_error builds. The end position
// is optional, so 4 to 6 items are accepted and only the first four are read. Item types are not
// checked; exception_text tests the file name and line before using them.
std::optional<SyntaxErrorParts> syntax_error_parts(const Heap& heap, std::span<const Value> args) {
    if (args.size() != 2) return std::nullopt;
    const HeapSlot* slot = heap.get_if_object(args[1]);
    const auto* t = slot ? std::get_if<TuplePayload>(&slot->object) : nullptr;
    if (!t || t->items.size() < 4 || t->items.size() > 6) return std::nullopt;
    return SyntaxErrorParts{args[0], t->items[0], t->items[1], t->items[2], t->items[3]};
}

// Turns a failed result back into the exception value, for code that is about to handle it. An
// error that is no Python exception comes back as the failure, and so does a missing pending
// exception.
PyResult<Value> propagate_pending_exception(Interpreter& in, ResourceMeter& meter, PyError error) {
    if (auto passed = error_to_pending_exception(in, meter, std::move(error))) return fail(std::move(*passed));
    if (!in.state.pending_exception)
        return fail(PyError::unsupported("exception unwound without a pending exception"));
    // The slot is emptied before the clone, so the exception is no longer pending even when
    // cloning fails.
    Value v = *in.state.pending_exception;
    in.state.pending_exception.reset();
    return in.heap.clone_value(v);
}

// Gives the name of the nearest registered exception class: the value's own type if it is one,
// otherwise the first match in mro order. An instance of a program class derived from ValueError
// yields "ValueError", which is what the formatting rules in exception_text are chosen by. None
// means the value is not an exception.
std::optional<std::string_view> instance_type_record(const Heap& heap, const TypeRegistry& registry, const Value& v) {
    const HeapSlot* slot = heap.get_if_object(v);
    if (!slot) return std::nullopt;
    if (auto name = registry.exception_name_by_id(slot->type_id)) return name;
    auto rec = registry.get(slot->type_id);
    if (!rec) return std::nullopt;
    for (TypeId t : (*rec)->mro)
        if (auto name = registry.exception_name_by_id(t)) return name;
    return std::nullopt;
}

// An empty optional means "not an exception" and is no failure. The arguments are copied out and
// rooted, so they stay usable while the caller goes on working with the heap.
PyResult<std::optional<ExceptionParts>> exception_instance_parts(Interpreter& in, const Value& v) {
    auto name = instance_type_record(in.heap, in.types, v);
    if (!name) return std::optional<ExceptionParts>();
    const HeapSlot* slot = in.heap.get_if_object(v);
    auto* e = std::get_if<ExceptionPayload>(&slot->object);
    if (!e) return fail(PyError::unsupported("exception instance has a non-exception layout"));
    ExceptionParts parts{*name, e->args};
    for (const Value& a : parts.args) in.heap.push_root(a);
    return std::optional(std::move(parts));
}

PyResult<std::string> exception_str(Interpreter& in, const Value& v) {
    StrRecursionGuard guard;
    return exception_str_guarded(in, v, guard);
}

// A str is returned as its bare text, without quotes; any other value that is not an exception is
// shown by its repr.
PyResult<std::string> exception_str_guarded(Interpreter& in, const Value& v, StrRecursionGuard& guard) {
    auto text = str_view(in.heap, v);
    if (!text) return fail(std::move(text.error()));
    if (*text) return std::string(**text);
    auto parts = exception_instance_parts(in, v);
    if (!parts) return fail(std::move(parts.error()));
    if (!*parts) return basic_repr(in, v, guard);
    // The exception counts as active only while its own text is being built, and is removed on
    // success and failure alike. The same exception may thus occur twice side by side, but one
    // that contains itself gives a RecursionError instead of endless recursion.
    std::uint32_t identity = v.handle().index + 1;
    if (!guard.active.insert(identity).second || guard.active.size() >= kMaxStrDepth)
        return fail(PyError::exception("RecursionError",
                                       "maximum recursion depth exceeded while getting the str of an object"));
    auto out = exception_text(in, (*parts)->class_name, (*parts)->args, guard);
    guard.active.erase(identity);
    return out;
}

// The layout depends on the argument count and the class. No arguments give an empty text, one
// argument gives its own str, and several fall through to the tuple form unless the SyntaxError or
// OSError layout applies.
PyResult<std::string> exception_text(Interpreter& in, std::string_view class_name, std::span<const Value> args,
                                     StrRecursionGuard& guard) {
    if (args.empty()) return std::string(exception_name_is_subclass(class_name, "SyntaxError") ? "None" : "");
    if (args.size() == 1) {
        // A missing key is shown by its repr, so KeyError('a') reads "'a'" with the quotes and an
        // empty string key remains visible.
        if (exception_name_is_subclass(class_name, "KeyError")) return basic_repr(in, args[0], guard);
        return exception_str_guarded(in, args[0], guard);
    }
    if (exception_name_is_subclass(class_name, "SyntaxError")) {
        if (auto parts = syntax_error_parts(in.heap, args)) {
            // "msg (file, line N)": the file's last path component, either part only when present.
            auto msg = exception_str_guarded(in, parts->message, guard);
            if (!msg) return msg;
            auto file = str_view(in.heap, parts->filename);
            if (!file) return fail(std::move(file.error()));
            std::optional<std::string_view> base;
            // Keeps what follows the last slash: in "src/a.py" rfind gives 3, so the text from 4
            // on, "a.py", is used. A name without a slash is kept whole.
            if (*file) base = (*file)->substr((*file)->rfind('/') == std::string_view::npos ? 0 : (*file)->rfind('/') + 1);
            const bool has_line = parts->line.is_int();
            if (base && has_line) return fmt::format("{} ({}, line {})", *msg, *base, parts->line.as_int());
            if (base) return fmt::format("{} ({})", *msg, *base);
            if (has_line) return fmt::format("{} (line {})", *msg, parts->line.as_int());
            return msg;
        }
    }
    // Zero and one argument were handled above, so this takes 2 to 5. The fourth argument is never
    // shown, and six or more use the tuple form.
    if (args.size() <= 5 && exception_name_is_subclass(class_name, "OSError")) {
        auto code = exception_str_guarded(in, args[0], guard);
        if (!code) return code;
        auto msg = exception_str_guarded(in, args[1], guard);
        if (!msg) return msg;
        std::string out = fmt::format("[Errno {}] {}", *code, *msg);
        const bool has_file = args.size() >= 3 && !args[2].is_none();
        if (has_file) {
            auto file = basic_repr(in, args[2], guard);
            if (!file) return file;
            out += ": " + *file;
        }
        // The second file name only follows a first one: "[Errno 2] m -> 'g'" would read as if
        // the message were a path.
        if (has_file && args.size() == 5 && !args[4].is_none()) {
            auto file2 = basic_repr(in, args[4], guard);
            if (!file2) return file2;
            out += " -> " + *file2;
        }
        return out;
    }
    // At least two arguments reach this point, so the one-item form with a trailing comma, which
    // basic_repr needs for tuples, cannot occur.
    std::string out = "(";
    for (std::size_t i = 0; i < args.size(); ++i) {
        auto r = basic_repr(in, args[i], guard);
        if (!r) return r;
        if (i) out += ", ";
        out += *r;
    }
    return out + ")";
}

// Repr without running program code: inline scalars first, then strings, then heap numbers, tuples
// and exceptions. Other kinds, lists among them, end in an unsupported error that names the type,
// because a `__repr__` is never called from here.
PyResult<std::string> basic_repr(Interpreter& in, const Value& v, StrRecursionGuard& guard) {
    switch (Tag(v.tag())) {
        case Tag::Int: return std::to_string(v.as_int());
        case Tag::Bool: return std::string(v.as_bool() ? "True" : "False");
        case Tag::None: return std::string("None");
        case Tag::Float: return py_float_repr(v.as_float());
        default: break;
    }
    auto text = str_view(in.heap, v);
    if (!text) return fail(std::move(text.error()));
    if (*text) return py_str_repr(**text);
    if (const HeapSlot* slot = in.heap.get_if_object(v)) {
        if (auto* b = std::get_if<BigIntPayload>(&slot->object)) return b->value->to_decimal();
        if (auto* f = std::get_if<FloatPayload>(&slot->object)) return py_float_repr(f->value);
        if (auto* t = std::get_if<TuplePayload>(&slot->object)) {
            std::vector<Value> items = t->items.to_vector();
            std::string out = "(";
            for (std::size_t i = 0; i < items.size(); ++i) {
                auto r = basic_repr(in, items[i], guard);
                if (!r) return r;
                out += (i ? ", " : "") + *r;
            }
            return out + (items.size() == 1 ? ",)" : ")");
        }
        auto parts = exception_instance_parts(in, v);
        if (!parts) return fail(std::move(parts.error()));
        if (*parts) {
            std::uint32_t identity = v.handle().index + 1;
            if (!guard.active.insert(identity).second || guard.active.size() >= kMaxStrDepth)
                return fail(PyError::exception("RecursionError",
                                               "maximum recursion depth exceeded while getting the repr of an object"));
            // Uses the name of the value's own type, not the registered ancestor in `class_name`,
            // so an instance of a program class shows that class. A single argument takes no
            // trailing comma: "MyError('x')".
            std::string out = std::string(in.types.get(slot->type_id).value()->name) + "(";
            for (std::size_t i = 0; i < (*parts)->args.size(); ++i) {
                auto r = basic_repr(in, (*parts)->args[i], guard);
                if (!r) {
                    guard.active.erase(identity);
                    return r;
                }
                out += (i ? ", " : "") + *r;
            }
            guard.active.erase(identity);
            return out + ")";
        }
    }
    auto type = py_type_name(in.heap, in.types, v);
    if (!type) return fail(std::move(type.error()));
    return fail(PyError::unsupported(fmt::format("repr of '{}' objects is not implemented", *type)));
}

// Walks the static class table by name, following the parent first and then the second base. A
// name without a row is taken to derive directly from Exception: "MyError" against "Exception"
// fails the first comparison, is renamed, and matches on the second pass. The bound ends the loop
// if "Exception" has no row either.
bool exception_name_is_subclass(std::string_view name, std::string_view base) {
    for (int depth = 0; depth < 64; ++depth) {
        if (name == base) return true;
        const ExceptionClassRow* row = exception_class_by_name(name);
        if (!row) {
            name = "Exception";
            continue;
        }
        if (!row->parent.empty() && exception_name_is_subclass(row->parent, base)) return true;
        return !row->second_base.empty() && exception_name_is_subclass(row->second_base, base);
    }
    return false;
}

std::optional<TypeId> exception_type_id_by_name(const TypeRegistry& registry, std::string_view class_name) {
    return registry.exception_id_by_name(class_name);
}

// Works on registry type ids, so program subclasses count through their real ancestry, unlike the
// name walk above. An unregistered `class_name` is an error, not false.
PyResult<bool> value_is_exception_type(Interpreter& in, const Value& v, std::string_view class_name) {
    auto base = in.types.exception_id_by_name(class_name);
    if (!base) return fail(not_registered(class_name));
    auto id = py_type_id_of(in.heap, in.types, v);
    if (!id) return fail(std::move(id.error()));
    return in.types.is_subtype(*id, *base);
}

// A failed lookup counts as no match, so a false result does not prove that the class is
// registered.
bool pending_exception_is_instance(Interpreter& in, std::string_view class_name) {
    if (!in.state.pending_exception) return false;
    auto r = value_is_exception_type(in, *in.state.pending_exception, class_name);
    return r && *r;
}

// Gives the value's own class name, also for program subclasses, where instance_type_record would
// give the nearest registered ancestor. Values that are not exceptions, and failed type lookups,
// give none.
std::optional<std::string> exception_type_name(Interpreter& in, const Value& v) {
    const HeapSlot* slot = in.heap.get_if_object(v);
    if (!slot) return std::nullopt;
    auto is = in.types.is_subtype(slot->type_id, type_id(BuiltinType::Exception));
    if (!is || !*is) return std::nullopt;
    return in.types.get(slot->type_id).value()->name;
}

// Without a recorded `def` name the function's current name is used, and a value that is not a
// function object gives the placeholder "<function>", so a caller always has something to print.
std::string frame_function_name(const Heap& heap, const Value& v) {
    const HeapSlot* slot = heap.get_if_object(v);
    if (slot)
        if (auto* f = std::get_if<FunctionPayload>(&slot->object)) {
            // The frame runs the code of the `def`: a decorator's `__name__` (functools.wraps)
            // does not rename it.
            const FunctionRecord& r = *f->record;
            if (r.defined_name != FunctionRecord::kNoDefinedName) return std::string(heap.symbols.name_of(r.defined_name));
            return r.name;
        }
    return "<function>";
}

}  // namespace tw::py
