// The native methods and properties of the root types: object (the defaults every class
// inherits), type (class metadata), BaseException (arguments), module and iterator.
#include "python/vm/root_methods.h"

#include <fmt/format.h>

#include "kernel/machine.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/number/values.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"
#include "python/types/native_args.h"
#include "python/vm/attributes.h"
#include "python/vm/builtin_functions.h"
#include "python/vm/call.h"
#include "python/vm/classes.h"
#include "python/vm/native_runtime.h"
#include "python/vm/engine.h"
#include "python/vm/native_runtime.h"
#include "python/vm/exceptions.h"
#include "python/vm/protocols.h"
#include "python/vm/repr.h"
#include "python/vm/try.h"

namespace tw::py::vm {

namespace {

// Positional count is tested before keywords, so a call wrong in both ways reports the count. The
// instance is not part of c.positional: a method that takes only self passes 0, 0. A method that
// uses this helper accepts no keyword at all.
PyStatus check(const NativeCall& c, std::string_view name, std::size_t min, std::size_t max) {
    TRY_DO(native_check_positional_arity(c.positional.size(), name, min, max));
    return native_reject_keywords(!c.keywords.empty(), name);
}

// Null means the value is not a heap class with a record. object_new treats that as a refusal,
// while the type getters go on to the type registry. The pointer is borrowed from the class
// payload, so it must not outlive the class.
const ClassRecord* record_of(const Heap& heap, Value v) {
    const HeapSlot* s = heap.get_if_object(v);
    const auto* c = s ? std::get_if<ClassPayload>(&s->object) : nullptr;
    return c ? c->record.get() : nullptr;
}

// ---- object -------------------------------------------------------------------------------

PyResult<Value> object_new(NativeRuntime& rt, Value cls, NativeCall c) {
    RuntimeContext& ctx = rt.context();
    const ClassRecord* rec = record_of(ctx.heap, cls);
    // The record supplies both the type id and the name of the new instance, so nothing can be
    // built without it.
    if (!rec) {
        TRY_ASSIGN(tn, repr_text(ctx, cls));
        return fail(PyError::type_error(fmt::format("object.__new__({}) is not safe", tn)));
    }
    const bool arguments = !c.positional.empty() || !c.keywords.empty();
    // Arguments pass when the class lookup finds an `__init__`, which is the method meant to
    // consume them. Without one, the call fails here with the class's name, before an object is
    // allocated.
    if (arguments) {
        TRY_ASSIGN(init, class_lookup(ctx, cls, ctx.heap.symbols.intern_static("__init__")));
        if (!init) return fail(PyError::type_error(fmt::format("{}() takes no arguments", rec->name)));
    }
    // The payload kind is fixed at creation. Exception classes need an ExceptionPayload because
    // the `args` and `value` getters read from it and reject anything else. Seeding it with the
    // positional arguments keeps `args` filled even when a program's `__init__` never calls the
    // base one. Keywords are not stored.
    TRY_ASSIGN(is_exc, ctx.interpreter->types.is_subtype(rec->type_id, type_id(BuiltinType::Exception)));
    if (is_exc) return ctx.heap.insert_object(rec->type_id, ExceptionPayload{c.positional}, ctx.roots, ctx.machine.meter);
    return ctx.heap.insert_object(rec->type_id, ObjectPayload{}, ctx.roots, ctx.machine.meter);
}

// The message counts the instance as the one argument, whereas c.positional excludes it, so the
// valid call is the one with both lists empty.
PyResult<Value> object_init(NativeRuntime&, Value, NativeCall c) {
    if (!c.positional.empty() || !c.keywords.empty())
        return fail(PyError::type_error("object.__init__() takes exactly one argument (the instance to initialize)"));
    return Value::none();
}

// End of a chain of super().__init_subclass__(...) calls: a class keyword that no override has
// consumed arrives here and is an error.
PyResult<Value> object_init_subclass(NativeRuntime&, Value, NativeCall c) {
    TRY_DO(check(c, "object.__init_subclass__", 0, 0));
    return Value::none();
}

PyResult<Value> object_repr(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "object.__repr__", 0, 0));
    // Builds the default form directly instead of going through the repr dispatch. An override
    // that calls super().__repr__() would otherwise be entered again without end.
    TRY_ASSIGN(text, py_default_object_repr(rt.context(), self));
    return make_str(rt.context(), std::move(text));
}

PyResult<Value> object_str(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "object.__str__", 0, 0));
    // Unlike object_repr this asks for the value's general repr text, so str() of an object
    // without its own `__str__` follows its repr.
    TRY_ASSIGN(text, repr_text(rt.context(), self));
    return make_str(rt.context(), std::move(text));
}

PyResult<Value> object_hash(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "object.__hash__", 0, 0));
    // Two sources are tried in order: the heap's identity for the object, then py_identity for a
    // value the heap has none for. A value with neither gives an error instead of an invented
    // hash.
    TRY_ASSIGN(n, rt.heap().object_identity(self));
    if (n) return Value::from_int(std::int64_t(*n));
    if (auto h = py_identity(self)) return Value::from_int(*h);
    return fail(PyError::unsupported("value has no identity"));
}

PyResult<Value> object_getattribute(NativeRuntime& rt, Value self, NativeCall c) {
    RuntimeContext& ctx = rt.context();
    TRY_DO(check(c, "object.__getattribute__", 1, 1));
    const Value key = c.positional[0];
    std::optional<std::string> name;
    // A string has two forms: short text held in the Value itself, or a HeapStr in a slot. Both
    // are copied into `name`, because the text is still needed for the error message after the
    // lookup has run.
    if (key.is_inline_str()) name = std::string(key.inline_str());
    else if (const HeapSlot* s = ctx.heap.get_if_object(key); s && std::holds_alternative<HeapStr>(s->object))
        name = std::get<HeapStr>(s->object).text;
    if (!name) return fail(PyError::type_error("attribute name must be a string"));
    TRY_ASSIGN(symbol, ctx.heap.symbols.intern(*name, ctx.machine.meter));
    // The default lookup itself: an override of __getattribute__ that calls this one must not be
    // called again, and __getattr__ is its caller's to try.
    auto found = py_generic_getattr(ctx, self, symbol, *name);
    // The lookup has three outcomes: an error, success with a value, and success with an empty
    // optional meaning not found. The first star opens the result and the second the optional.
    if (found && *found) return **found;
    if (!found) {
        const PyError& e = found.error();
        // An AttributeError arrives in one of two shapes: a raised marker whose exception object
        // waits in ctx.exec.pending_exception, or a PyError that carries the class name in its
        // detail. Both must be recognised, and any other error is passed on unchanged.
        const bool attribute_error =
            (e.is_raised_marker() && pending_exception_is_instance(*ctx.interpreter, "AttributeError")) ||
            (e.kind() == ErrorKindTag::Exception && e.detail() && e.detail()->class_name == "AttributeError");
        if (!attribute_error) return fail(std::move(found.error()));
        // The error returned below replaces the raised one, so the pending object is dropped. Left
        // in place, it would outlast the failure it belongs to.
        if (e.is_raised_marker()) ctx.exec.pending_exception.reset();
    }
    return fail(PyError::exception("AttributeError", fmt::format("attribute {} not found", double_quoted(*name))));
}

// Only identity is decided here. Two different objects give NotImplemented, not False, which
// leaves the caller free to ask the other operand.
PyResult<Value> object_eq(NativeRuntime&, Value self, NativeCall c) {
    TRY_DO(check(c, "object.__eq__", 1, 1));
    if (self == c.positional[0]) return Value::from_bool(true);
    return not_implemented_value();
}

PyResult<Value> object_ne(NativeRuntime& rt, Value self, NativeCall c) {
    RuntimeContext& ctx = rt.context();
    TRY_DO(check(c, "object.__ne__", 1, 1));
    const Value other = c.positional[0];
    // `!=` is derived from whatever `__eq__` the instance has, so a class that defines only
    // `__eq__` gets a matching `!=`. The loaded attribute is already bound, hence the call below
    // passes just the other operand.
    auto eq = load_attribute_optional(ctx, self, ctx.heap.symbols.intern_static("__eq__"));
    Value r;
    if (eq && *eq) {
        TRY_ASSIGN(called, call_value(ctx, **eq, std::span<const Value>(&other, 1)));
        r = called;
    } else {
        // An AttributeError during the lookup counts as having no `__eq__`; any other error is the
        // program's and propagates.
        if (!eq && !(eq.error().kind() == ErrorKindTag::Exception && eq.error().detail()->class_name == "AttributeError"))
            return fail(std::move(eq.error()));
        // This is still the answer to "equal?", not to "not equal?": the same object gives True
        // here and the negation below turns it into False.
        r = self == other ? Value::from_bool(true) : not_implemented_value();
    }
    // NotImplemented has to leave before the truth test. Reduced to a bool it would become a
    // definite answer, and the other operand would not be asked.
    if (is_not_implemented(r)) return r;
    // `__eq__` may return any object, so its truth is negated, not its value: a result of 0 is
    // false and makes `!=` True.
    TRY_ASSIGN(t, truth(ctx, r));
    return Value::from_bool(!t);
}

// The name argument of __setattr__ / __delattr__.
PyResult<std::string> attribute_name(RuntimeContext& ctx, Value v) {
    // Accepts the inline and the heap form of a string and returns a copy, so the caller holds no
    // view into a heap slot. Anything else is a TypeError naming the type: for 5, "attribute name
    // must be string, not 'int'".
    if (v.is_inline_str()) return std::string(v.inline_str());
    if (const HeapSlot* s = ctx.heap.get_if_object(v); s && std::holds_alternative<HeapStr>(s->object))
        return std::get<HeapStr>(s->object).text;
    TRY_ASSIGN(tn, type_name(ctx, v));
    return fail(PyError::type_error(fmt::format("attribute name must be string, not '{}'", tn)));
}

PyResult<Value> object_setattr(NativeRuntime& rt, Value self, NativeCall c) {
    RuntimeContext& ctx = rt.context();
    TRY_DO(native_reject_keywords(!c.keywords.empty(), "object.__setattr__"));
    // The count excludes the instance: object.__setattr__(x, "a") has one positional argument and
    // reports "expected 2 arguments, got 1".
    if (c.positional.size() != 2)
        return fail(PyError::type_error(fmt::format("expected 2 arguments, got {}", c.positional.size())));
    TRY_ASSIGN(name, attribute_name(ctx, c.positional[0]));
    // Names chosen by the program are interned against the meter; the fixed names in this file use
    // intern_static, which takes none.
    TRY_ASSIGN(symbol, ctx.heap.symbols.intern(name, ctx.machine.meter));
    TRY_DO(py_setattr(ctx, self, symbol, name, c.positional[1]));
    return Value::none();
}

// Follows the same order as object_setattr: keywords, count, name type, then the deletion. A
// malformed call therefore fails before the object is touched.
PyResult<Value> object_delattr(NativeRuntime& rt, Value self, NativeCall c) {
    RuntimeContext& ctx = rt.context();
    TRY_DO(native_reject_keywords(!c.keywords.empty(), "object.__delattr__"));
    if (c.positional.size() != 1)
        return fail(PyError::type_error(fmt::format("expected 1 argument, got {}", c.positional.size())));
    TRY_ASSIGN(name, attribute_name(ctx, c.positional[0]));
    TRY_ASSIGN(symbol, ctx.heap.symbols.intern(name, ctx.machine.meter));
    TRY_DO(py_delattr(ctx, self, symbol, name));
    return Value::none();
}

PyResult<Value> object_class(NativeRuntime& rt, Value self) { return type_of(rt.context(), self); }

// ---- type ---------------------------------------------------------------------------------

PyResult<Value> type_new(NativeRuntime& rt, Value, NativeCall c) {
    RuntimeContext& ctx = rt.context();
    TRY_DO(check(c, "type.__new__", 3, 3));
    TRY_ASSIGN(name, native_expect_str(rt, c.positional[0]));
    (void)ctx;
    return fail(PyError::unsupported(fmt::format("type() with three arguments is not supported by the interpreter yet ({})", name)));
}

// Sends the class back through the runtime's ordinary call as the callee, so construction has no
// second implementation here.
PyResult<Value> type_call(NativeRuntime& rt, Value self, NativeCall c) {
    std::vector<KeywordArgument> keywords(c.keywords.begin(), c.keywords.end());
    return rt.call(self, c.positional, keywords);
}

// The class itself and its MRO as class values.
PyResult<std::vector<Value>> mro_values(RuntimeContext& ctx, Value cls) {
    auto id = py_as_class(ctx, cls);
    if (!id) return fail(PyError::type_error("descriptor 'mro' requires a type"));
    TRY_ASSIGN(rec, ctx.interpreter->types.get(*id));
    // The class is put in front by hand and the record's mro is appended, so that list must not
    // contain the class itself or it would appear twice. For B with a record mro of A and object,
    // the result is B, A, object.
    std::vector<Value> out{cls};
    for (TypeId t : rec->mro) {
        TRY_ASSIGN(v, py_type_value(ctx, t));
        out.push_back(v);
    }
    return out;
}

// Each call builds a new list, so a program that edits the result does not change the class's own
// order. `__mro__` returns the same items as a tuple.
PyResult<Value> type_mro(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(check(c, "type.mro", 0, 0));
    TRY_ASSIGN(items, mro_values(rt.context(), self));
    return new_list(rt.context(), std::move(items));
}

PyResult<Value> type_name_getter(NativeRuntime& rt, Value self) {
    RuntimeContext& ctx = rt.context();
    // A class record's name is returned whole; only names that come from the registry are cut at
    // the dot.
    if (const ClassRecord* rec = record_of(ctx.heap, self)) return make_str(ctx, rec->name);
    auto id = py_as_class(ctx, self);
    if (!id) return fail(PyError::exception("AttributeError", "type has no __name__"));
    TRY_ASSIGN(rec, ctx.interpreter->types.get(*id));
    // Native types named with their module ("numpy.float32", "re.Pattern"): the last part.
    const auto dot = rec->name.rfind('.');
    // With "numpy.float32" the last dot is at index 5, so the text from index 6, "float32", is
    // returned. A name without a dot is used as it is.
    return make_str(ctx, dot == std::string::npos ? rec->name : rec->name.substr(dot + 1));
}

PyResult<Value> type_qualname_getter(NativeRuntime& rt, Value self) {
    RuntimeContext& ctx = rt.context();
    if (auto q = qualname_of(ctx.heap, self)) return make_str(ctx, std::move(*q));
    return type_name_getter(rt, self);
}

PyResult<Value> type_module_getter(NativeRuntime& rt, Value self) {
    RuntimeContext& ctx = rt.context();
    if (const ClassRecord* rec = record_of(ctx.heap, self)) {
        // A `__module__` in the class namespace wins and is returned as stored, without a check
        // that it is a string. Only when it is absent does the class count as belonging to
        // "__main__".
        if (const Value* v = rec->namespace_.get(ctx.heap.symbols.intern_static("__module__"))) return *v;
        return make_str(ctx, "__main__");
    }
    if (!py_as_class(ctx, self)) return fail(PyError::exception("AttributeError", "type has no __module__"));
    return make_str(ctx, "builtins");
}

PyResult<Value> type_bases_getter(NativeRuntime& rt, Value self) {
    RuntimeContext& ctx = rt.context();
    if (const ClassRecord* rec = record_of(ctx.heap, self)) {
        // An empty list in the record is not the final answer: it falls through to the registry,
        // which is asked for the bases by type id.
        if (!rec->bases.empty()) return new_tuple(ctx, rec->bases);
    }
    auto id = py_as_class(ctx, self);
    if (!id) return fail(PyError::exception("AttributeError", "type has no __bases__"));
    TRY_ASSIGN(rec, ctx.interpreter->types.get(*id));
    std::vector<Value> bases;
    for (TypeId t : rec->bases) {
        TRY_ASSIGN(v, py_type_value(ctx, t));
        bases.push_back(v);
    }
    return new_tuple(ctx, std::move(bases));
}

PyResult<Value> type_mro_getter(NativeRuntime& rt, Value self) {
    // Tested here although mro_values tests it too, because a missing attribute must be an
    // AttributeError while the helper reports a TypeError.
    if (!py_as_class(rt.context(), self)) return fail(PyError::exception("AttributeError", "type has no __mro__"));
    TRY_ASSIGN(items, mro_values(rt.context(), self));
    return new_tuple(rt.context(), std::move(items));
}

// ---- BaseException, module, iterator --------------------------------------------------------

const std::vector<Value>* exception_args(const Heap& heap, Value v) {
    // The result points into the heap slot and is null for a value that is not an exception. Treat
    // it as short-lived, and copy before changing anything.
    const HeapSlot* s = heap.get_if_object(v);
    const auto* e = s ? std::get_if<ExceptionPayload>(&s->object) : nullptr;
    return e ? &e->args : nullptr;
}

// Assigns `args` afresh over what object_new stored at creation. For E(1, 2) whose `__init__`
// calls super().__init__("m"), `args` is set to ("m",).
PyResult<Value> exception_init(NativeRuntime& rt, Value self, NativeCall c) {
    RuntimeContext& ctx = rt.context();
    if (!c.keywords.empty()) {
        TRY_ASSIGN(tn, type_name(ctx, self));
        return fail(PyError::type_error(fmt::format("{}() takes no keyword arguments", tn)));
    }
    TRY_ASSIGN(args, new_tuple(ctx, std::move(c.positional)));
    const Symbol symbol = ctx.heap.symbols.intern_static("args");
    TRY_DO(py_setattr(ctx, self, symbol, "args", args));
    return Value::none();
}

// BaseException.__str__, for super().__str__() and BaseException.__str__(e) in programs.
PyResult<Value> exception_str_method(NativeRuntime& rt, Value self, NativeCall c) {
    TRY_DO(native_check_positional_arity(c.positional.size(), "__str__", 0, 0));
    TRY_DO(native_reject_keywords(!c.keywords.empty(), "__str__"));
    TRY_ASSIGN(text, exception_str_text(rt.context(), self));
    return make_str(rt.context(), std::move(text));
}

PyResult<Value> exception_args_getter(NativeRuntime& rt, Value self) {
    RuntimeContext& ctx = rt.context();
    const std::vector<Value>* args = exception_args(ctx.heap, self);
    if (!args) return fail(PyError::type_error("descriptor 'args' requires an exception"));
    // Works on a copy because the list is shortened next; the stored arguments keep their full
    // length. The shown count never exceeds the stored one, so resize only cuts.
    std::vector<Value> items = *args;
    TRY_ASSIGN(shown, exception_shown_arg_count(ctx, self, items.size()));
    items.resize(shown);
    return new_tuple(ctx, std::move(items));
}

PyResult<Value> exception_value_getter(NativeRuntime& rt, Value self) {
    RuntimeContext& ctx = rt.context();
    const std::vector<Value>* args = exception_args(ctx.heap, self);
    if (!args) return fail(PyError::type_error("descriptor 'value' requires an exception"));
    TRY_ASSIGN(id, ctx.heap.type_id_of(self));
    // If the registry has no StopIteration, is_stop stays false and the attribute is reported as
    // absent.
    auto stop = ctx.interpreter->types.exception_id_by_name("StopIteration");
    bool is_stop = false;
    if (stop) {
        TRY_ASSIGN(sub, ctx.interpreter->types.is_subtype(id, *stop));
        is_stop = sub;
    }
    // `value` is registered for the whole exception family, so this test is what hides it from the
    // others. The error has the wording of an ordinary missing attribute.
    if (!is_stop) {
        TRY_ASSIGN(tn, type_name(ctx, self));
        return fail(PyError::exception("AttributeError", fmt::format("'{}' object has no attribute 'value'", tn)));
    }
    // StopIteration() gives None and StopIteration(7, 8) gives 7; further arguments are ignored.
    return args->empty() ? Value::none() : (*args)[0];
}

PyResult<Value> module_init(NativeRuntime& rt, Value self, NativeCall c) {
    RuntimeContext& ctx = rt.context();
    TRY_DO(check(c, "module.__init__", 1, 2));
    const HeapSlot* s = ctx.heap.get_if_object(self);
    const auto* m = s ? std::get_if<ModulePayload>(&s->object) : nullptr;
    // The module object must exist already: this method only fills in names in its namespace and
    // does not create one.
    if (!m) return fail(PyError::type_error("expected module"));
    // Called for its type check alone. The original Value is what gets stored, not the extracted
    // text.
    TRY_ASSIGN(name, native_expect_str(rt, c.positional[0]));
    (void)name;
    const Value scope = m->namespace_;
    TRY_DO(store_scope_name(ctx, scope, ctx.heap.symbols.intern_static("__name__"), c.positional[0]));
    // `__doc__` is written even when no text is given, so it exists as None and replaces an
    // earlier value if the method is called again.
    TRY_DO(store_scope_name(ctx, scope, ctx.heap.symbols.intern_static("__doc__"),
                            c.positional.size() > 1 ? c.positional[1] : Value::none()));
    return Value::none();
}

PyResult<Value> iterator_next_method(NativeRuntime& rt, Value self, NativeCall c) {
    RuntimeContext& ctx = rt.context();
    TRY_DO(check(c, "__next__", 0, 0));
    TRY_ASSIGN(it, get_iterator(ctx, self));
    TRY_ASSIGN(step, iterator_next(ctx, it));
    if (step.item) return *step.item;
    // Exhaustion has to become a real exception object that a program can catch. The object is
    // created first and placed in pending_exception, and only then is the raised marker returned,
    // since readers of that marker look for the object there. If the creation fails, that error is
    // returned and nothing is left pending.
    TRY_ASSIGN(e, new_exception(*ctx.interpreter, ctx.machine.meter, "StopIteration", {}));
    ctx.exec.pending_exception = e;
    return fail(PyError::raised());
}

// attach_root_classes hands over whole tables, so a row added here needs no further registration.
// The tables are constexpr at namespace scope and live as long as the program.
constexpr NativeFunction kObjectMethods[] = {
    {"object", "__new__", nullptr, object_new},
    {"object", "__init__", nullptr, object_init},
    {"object", "__init_subclass__", nullptr, object_init_subclass},
    {"object", "__repr__", nullptr, object_repr},
    {"object", "__str__", nullptr, object_str},
    {"object", "__hash__", nullptr, object_hash},
    {"object", "__getattribute__", nullptr, object_getattribute},
    {"object", "__eq__", nullptr, object_eq},
    {"object", "__ne__", nullptr, object_ne},
    {"object", "__setattr__", nullptr, object_setattr},
    {"object", "__delattr__", nullptr, object_delattr},
};
constexpr NativeProperty kObjectProperties[] = {{"object", "__class__", object_class}};
constexpr NativeFunction kTypeMethods[] = {
    {"type", "__new__", nullptr, type_new},
    {"type", "__call__", nullptr, type_call},
    {"type", "mro", nullptr, type_mro},
};
constexpr NativeProperty kTypeProperties[] = {
    {"type", "__name__", type_name_getter},   {"type", "__qualname__", type_qualname_getter},
    {"type", "__module__", type_module_getter}, {"type", "__bases__", type_bases_getter},
    {"type", "__mro__", type_mro_getter},
};
constexpr NativeFunction kExceptionMethods[] = {{"BaseException", "__init__", nullptr, exception_init},
                                                {"BaseException", "__str__", nullptr, exception_str_method}};
// Both getters check the payload themselves, and `value` also checks the type, because the row
// makes them reachable from every class below this one.
constexpr NativeProperty kExceptionProperties[] = {
    {"BaseException", "args", exception_args_getter},
    {"BaseException", "value", exception_value_getter},
};
constexpr NativeFunction kModuleMethods[] = {{"module", "__init__", nullptr, module_init}};
constexpr NativeFunction kIteratorMethods[] = {{"iterator", "__next__", nullptr, iterator_next_method}};

}  // namespace

PyResult<bool> is_os_error_family(RuntimeContext& ctx, Value v) {
    const HeapSlot* s = ctx.heap.get_if_object(v);
    // A value that is not an exception is simply outside the family: the answer is false, not an
    // error.
    if (!s || !std::holds_alternative<ExceptionPayload>(s->object)) return false;
    // OSError's type found by its row of the exception table, not by its name.
    static const std::optional<std::uint32_t> row = exception_class_row("OSError");
    const TypeRegistry& types = ctx.interpreter->types;
    // The row is looked up once per process and kept in a static, while the type id is asked of
    // the current interpreter's registry on each call and so is never carried from one registry to
    // another.
    const std::optional<TypeId> os = row ? types.exception_id_by_row(*row) : std::nullopt;
    if (!os) return false;
    // An exact match is settled without the subtype query, which can itself fail.
    if (s->type_id == *os) return true;
    return types.is_subtype(s->type_id, *os);
}

PyResult<std::size_t> exception_shown_arg_count(RuntimeContext& ctx, Value v, std::size_t stored) {
    // Only 3, 4 or 5 stored arguments can be shortened, so the type query is skipped for other
    // counts. An OSError built with 3 arguments shows 2, one built with 6 shows all 6, and a
    // ValueError with 3 shows 3.
    if (stored <= 2 || stored > 5) return stored;
    TRY_ASSIGN(os, is_os_error_family(ctx, v));
    return os ? std::size_t{2} : stored;
}

void attach_root_classes(TypeRegistry& registry, Symbols& symbols) {
    registry.attach_native_class(symbols, type_id(BuiltinType::Object), NativeClass{"object", kObjectMethods, kObjectProperties});
    registry.attach_native_class(symbols, type_id(BuiltinType::Type), NativeClass{"type", kTypeMethods, kTypeProperties});
    // The rows say BaseException but are attached to the Exception type id, the same one
    // object_new tests. Classes that receive an ExceptionPayload therefore also inherit the
    // getters that depend on it.
    registry.attach_native_class(symbols, type_id(BuiltinType::Exception),
                                 NativeClass{"BaseException", kExceptionMethods, kExceptionProperties});
    registry.attach_native_class(symbols, type_id(BuiltinType::Module), NativeClass{"module", kModuleMethods, {}});
    registry.attach_native_class(symbols, type_id(BuiltinType::Iterator), NativeClass{"iterator", kIteratorMethods, {}});
}

}  // namespace tw::py::vm
