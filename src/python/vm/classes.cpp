// Class creation: the class statement, `type(name, bases, namespace)`, the class object with its
// type record, and the native rows of object and type that class creation and instantiation
// reach (`object.__new__`, `object.__init__`, `object.__init_subclass__`, `type.__new__`,
// `type.__call__`, the `__dict__` getters).
#include "python/vm/classes.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "base/panic.h"
#include "base/sat.h"
#include "kernel/machine.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/objects/instance.h"
#include "python/objects/mro.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"
#include "python/vm/attributes.h"
#include "python/vm/call.h"
#include "python/vm/engine.h"
#include "python/vm/exceptions.h"
#include "python/vm/imports.h"
#include "python/vm/namespace.h"
#include "python/vm/protocols.h"
#include "python/vm/native_runtime.h"
#include "python/vm/try.h"

namespace tw::py::vm {

// The class's own namespace wins over its bases, which are then tried in MRO order. MRO entries
// without a class record are skipped, so a null result means that no class record on the path
// binds the name. A builtin base may still have it.
const Value* class_binding(const Heap& heap, const ClassRecord& rec, Symbol name) {
    if (const Value* v = rec.namespace_.get(name)) return v;
    for (const Value& base : rec.mro)
        if (const ClassRecord* r = class_record_of(heap, base))
            if (const Value* v = r->namespace_.get(name)) return v;
    return nullptr;
}

// Step 0 is the type itself and step i is mro[i - 1], hence the loop's `<=`. With an MRO of A, B,
// a name found in A gives searched = 2, and a name found nowhere gives searched = 3 with a null
// found. An empty optional is a different answer: some type id on the path has no record.
std::optional<TypeWalk> walk_type_lookup(const Heap& heap, const TypeRegistry& types, TypeId type, Symbol symbol) {
    auto rec = types.get(type);
    if (!rec) return std::nullopt;
    const std::vector<TypeId>& mro = (*rec)->mro;
    TypeWalk w;
    for (std::size_t i = 0; i <= mro.size() && !w.found; ++i) {
        const TypeRecord* r = *rec;
        if (i > 0) {
            auto next = types.get(mro[i - 1]);
            if (!next) return std::nullopt;
            r = *next;
        }
        const Namespace* ns = &r->namespace_;
        // When a type has a class object, the bindings are read from the class record and not from
        // the type record. py_build_class puts a program class's names in the class record alone,
        // and later stores must be seen here too.
        if (const ClassRecord* c = class_record_of(heap, r->class_value)) ns = &c->namespace_;
        w.found = ns->get(symbol);
        w.searched = i + 1;
    }
    return w;
}

namespace {


Value builtin_type_value(BuiltinType t) { return intern_static_definition(StaticDefinition::of_builtin_type(type_id(t))); }

// No meter is passed and no error can come back, unlike symbols.intern(text, meter), which the
// names taken from program data go through.
Symbol intern(RuntimeContext& ctx, std::string_view text) { return ctx.heap.symbols.intern_static(text); }

// The builtin types whose instances carry a payload that a subclass keeps.
bool is_payload_type(TypeId t) {
    // An id that is none of the listed values falls to the default and is no payload type. Module
    // is listed because it counts as a payload when layouts are compared, although
    // attach_class_rows gives it no `__new__` row of its own.
    switch (BuiltinType(t)) {
        case BuiltinType::Int: case BuiltinType::Float: case BuiltinType::String: case BuiltinType::Bytes:
        case BuiltinType::ByteArray: case BuiltinType::List: case BuiltinType::Tuple: case BuiltinType::Dict:
        case BuiltinType::Set: case BuiltinType::FrozenSet: case BuiltinType::Module: case BuiltinType::Complex:
            return true;
        default: return false;
    }
}

// What a base of a class statement is.
enum class BaseKind { UserClass, Object, Type, Payload, Enum, TestCase, Exception, OtherBuiltin, NotClass };

// `name` does not own its text, so a caller that keeps it copies it into a std::string, as
// exception_base_of does. The fields that do not belong to the kind stay 0 and empty.
struct BaseInfo {
    BaseKind kind = BaseKind::NotClass;
    TypeId builtin = 0;       // Payload, OtherBuiltin
    std::string_view name;    // Exception: the class name
};

// The class record is asked for first, so a program class is UserClass even when it derives from
// an enumeration or an exception; its record has to be read for that. Both a value that is no
// native handle and a handle for something other than a type come back as NotClass, and
// resolve_mro_entries has to tell those two apart itself.
BaseInfo classify_base(const Heap& heap, Value b) {
    if (class_record_of(heap, b)) return {BaseKind::UserClass};
    auto d = decode_native_handle(b);
    if (!d) return {};
    if (d->tag == DefinitionTag::ExceptionType) return {BaseKind::Exception, 0, d->name};
    if (d->tag != DefinitionTag::BuiltinType) return {};
    switch (BuiltinType(d->number)) {
        case BuiltinType::Object: return {BaseKind::Object};
        case BuiltinType::Type: return {BaseKind::Type};
        case BuiltinType::Enum: return {BaseKind::Enum};
        case BuiltinType::TestCase: return {BaseKind::TestCase};
        case BuiltinType::Exception: return {BaseKind::Exception, 0, "BaseException"};
        default: break;
    }
    if (is_payload_type(d->number)) return {BaseKind::Payload, d->number};
    return {BaseKind::OtherBuiltin, d->number};
}

// The name of the builtin exception class a class derives from, through its bases.
std::string exception_base_of(const Heap& heap, std::span<const Value> bases) {
    // The first base with an exception ancestor decides. With bases (A, ValueError), where A's
    // record says KeyError, the answer is KeyError. An empty string means that there is no
    // exception ancestor, and the layout and instantiation checks test for exactly that.
    for (const Value& b : bases) {
        BaseInfo info = classify_base(heap, b);
        if (info.kind == BaseKind::Exception) return std::string(info.name);
        if (const ClassRecord* r = class_record_of(heap, b); r && !r->exception_base.empty()) return r->exception_base;
    }
    return {};
}

// Enum is a builtin without a class record, so an indirect enumeration shows only in the `bases`
// of its ancestors. For `class Shade(Color)` with `class Color(Enum)`, the direct test fails on
// Color, and the walk then finds Enum among Color's own bases.
bool has_enum_base(const Heap& heap, std::span<const Value> bases, const std::vector<Value>& class_mro) {
    auto direct = [&](const Value& b) { return classify_base(heap, b).kind == BaseKind::Enum; };
    if (std::any_of(bases.begin(), bases.end(), direct)) return true;
    for (const Value& c : class_mro)
        if (const ClassRecord* r = class_record_of(heap, c))
            if (std::any_of(r->bases.begin(), r->bases.end(), direct)) return true;
    return false;
}

// The instance layout of a new class from its bases (the layout rules of the class statement).
PyResult<std::uint32_t> layout_from_bases(RuntimeContext& ctx, std::span<const Value> bases) {
    // A layout below kObjectLayout is the TypeId of the builtin whose payload the instances carry;
    // kObjectLayout stands for plain instances and kClassLayout for classes whose instances are
    // classes. Payloads are collected first, and the combinations are judged once every base has
    // been seen, so the order of the bases does not change the result.
    const Heap& heap = ctx.heap;
    std::optional<std::uint32_t> payload;
    bool type_base = false, enum_base = false, testcase_base = false;
    std::size_t metaclass_bases = 0;
    for (const Value& b : bases) {
        BaseInfo info = classify_base(heap, b);
        std::optional<std::uint32_t> own;
        if (info.kind == BaseKind::Payload) own = info.builtin;
        if (info.kind == BaseKind::Type) type_base = true;
        if (info.kind == BaseKind::Enum) enum_base = true;
        if (info.kind == BaseKind::TestCase) testcase_base = true;
        if (const ClassRecord* r = class_record_of(heap, b)) {
            if (r->layout < kObjectLayout) own = r->layout;
            if (r->layout == kClassLayout) ++metaclass_bases;
        }
        if (own) {
            // Two bases may bring the same payload but not different ones. `(int, MyInt)` passes
            // because MyInt's layout is int's type id, while `(int, str)` is a conflict.
            if (payload && *payload != *own)
                return fail(PyError::type_error("multiple bases have instance lay-out conflict"));
            payload = own;
        }
    }
    if (!exception_base_of(heap, bases).empty() && (enum_base || type_base || testcase_base || payload))
        return fail(PyError::unsupported("exception classes cannot use another instance layout"));
    for (const Value& b : bases) {
        BaseKind k = classify_base(heap, b).kind;
        if (k == BaseKind::Object && bases.size() > 1)
            return fail(PyError::unsupported("object cannot be combined with another direct base in this slice"));
        if (k == BaseKind::Type && bases.size() > 1)
            return fail(PyError::unsupported("type cannot be combined with another direct base in this slice"));
    }
    // At most one base may be a metaclass, and a metaclass or `type` cannot be joined with a
    // payload type, because an instance has one storage form: either a class record or a builtin
    // payload.
    if (metaclass_bases > 1 || ((metaclass_bases || type_base) && payload))
        return fail(PyError::unsupported("multiple bases have incompatible instance layouts"));
    if (payload) return *payload;
    if (type_base || metaclass_bases) return kClassLayout;
    return kObjectLayout;
}

// The metaclass of a new class: the explicit one or `type`, made to agree with the bases'.
PyResult<Value> choose_metaclass(RuntimeContext& ctx, std::span<const Value> bases, Value explicit_meta) {
    // The loop keeps a winner that must be a subtype of the metaclass of each base that has a
    // class record; builtin bases are skipped. For bases A (metaclass type) and B (metaclass M)
    // with none given, `type` holds for A and is then replaced by the narrower M at B. An explicit
    // metaclass is never replaced, so one that does not fit is an error.
    TypeRegistry& types = interp(ctx).types;
    const bool given = explicit_meta.is_present();
    Value winner = given ? explicit_meta : builtin_type_value(BuiltinType::Type);
    for (const Value& b : bases) {
        const ClassRecord* r = class_record_of(ctx.heap, b);
        if (!r) continue;
        auto cid = py_as_class(ctx, winner);
        if (!cid) return fail(PyError::unsupported("metaclass must be a type"));
        auto bid = py_as_class(ctx, r->metaclass);
        if (!bid) return fail(PyError::unsupported("base class has an invalid metaclass"));
        TRY_ASSIGN(keeps, types.is_subtype(*cid, *bid));
        if (keeps) continue;
        TRY_ASSIGN(narrower, types.is_subtype(*bid, *cid));
        if (given || !narrower) return fail(PyError::unsupported("metaclass conflict between bases or explicit metaclass"));
        winner = r->metaclass;
    }
    auto wid = py_as_class(ctx, winner);
    if (!wid) return fail(PyError::unsupported("metaclass must be a type"));
    const ClassRecord* wr = class_record_of(ctx.heap, winner);
    // Only `type` itself or a program class whose instances are classes may make classes. Without
    // this test a plain class that happens to be registered as a type would be accepted when no
    // base objects to it.
    if (*wid != type_id(BuiltinType::Type) && !(wr && wr->layout == kClassLayout))
        return fail(PyError::unsupported("metaclass must derive from type"));
    return winner;
}

// The value bound to `__name__` in the globals of the innermost frame.
PyResult<std::optional<Value>> current_module_name(RuntimeContext& ctx) {
    // Without a running frame there are no globals to ask. The empty result is no error:
    // py_build_class then leaves `__module__` unbound.
    if (ctx.exec.frames.empty()) return std::optional<Value>();
    return scope_get_symbol(ctx.heap, ctx.exec.frames.back().globals, intern(ctx, "__name__"));
}

// Calls `callable` and gives its result; an exit request passes up as an Exit error.
PyResult<Value> call_with(RuntimeContext& ctx, Value callable, std::span<const Value> positional,
                          std::span<const KeywordArgument> keywords = {}) {
    return call_value(ctx, callable, positional, keywords);
}

PyResult<Value> tuple_of(RuntimeContext& ctx, std::vector<Value> items) {
    return ctx.heap.allocate_object(TuplePayload{std::move(items)}, ctx.roots, ctx.machine.meter);
}

// The counterpart of namespace_from_dict: symbols become str keys, in entry order. The dict is a
// new object, so what a metaclass changes in it does not reach the namespace it was made from.
PyResult<Value> dict_of_entries(RuntimeContext& ctx, const std::vector<NamespaceEntry>& entries) {
    std::vector<std::pair<Value, Value>> pairs;
    for (const NamespaceEntry& e : entries) {
        TRY_ASSIGN(key, make_str(ctx, std::string(ctx.heap.symbols.name_of(e.symbol))));
        pairs.emplace_back(key, e.value);
    }
    return new_dict(ctx, pairs);
}

// Namespace entries from a dict with str keys.
PyResult<Namespace> namespace_from_dict(RuntimeContext& ctx, Value dict, std::string_view key_error, bool type_error) {
    // The live items are copied out before anything is interned or charged, so the loop below does
    // not depend on the dict's table. A value that is not a dict would give an empty namespace
    // without an error, so both callers check for a dict first.
    const HeapSlot* s = ctx.heap.get_if_object(dict);
    std::vector<std::pair<Value, Value>> items;
    if (const DictTable* t = s ? dict_table_of(const_cast<HeapObject&>(s->object)) : nullptr)
        t->for_each_live([&](const DictSlot& e) { items.emplace_back(e.key, e.value); });
    TRY_DO(python_charge_work(ctx.machine.meter, items.size()));
    Namespace ns;
    for (const auto& [k, v] : items) {
        TRY_ASSIGN(text, value_to_owned_string(ctx.heap, k));
        // The same key error is a TypeError for `type.__new__` and an unsupported-feature error
        // for `__prepare__`; `type_error` selects which.
        if (!text) return fail(type_error ? PyError::type_error(std::string(key_error)) : PyError::unsupported(std::string(key_error)));
        TRY_ASSIGN(sym, ctx.heap.symbols.intern(*text, ctx.machine.meter));
        ns.insert(sym, v);
    }
    return ns;
}

// Runs `__init_subclass__` of the first base for a new class.
PyStatus run_init_subclass(RuntimeContext& ctx, Value cls, std::span<const Value> bases) {
    // The lookup starts at the first base and not at the new class, so a class's own
    // `__init_subclass__` does not run for itself, only for its subclasses. A class without bases,
    // or whose first base has no type id, has nothing to run.
    if (bases.empty()) return {};
    auto first = py_as_class(ctx, bases[0]);
    if (!first) return {};
    TRY_ASSIGN(hit, py_type_lookup(ctx, *first, intern(ctx, "__init_subclass__")));
    if (!hit) return {};
    auto id = py_as_class(ctx, cls);
    if (!id) return fail(PyError::unsupported("class has no registered type"));
    // The hook comes from the base but is bound to the new class, so `cls` inside it is the
    // subclass that has just been made. It is called without arguments.
    TRY_ASSIGN(bound, py_bind_special_method(ctx, hit->value, cls, *id, hit->owner));
    if (!bound) return fail(PyError::unsupported("__init_subclass__ descriptor has no value"));
    TRY_DO(call_with(ctx, *bound, {}));
    return {};
}

// Calls a user metaclass's `__init__` on a new class with (name, bases, namespace).
PyStatus run_metaclass_init(RuntimeContext& ctx, Value metaclass, Value cls, std::span<const Value> args) {
    // The lookup goes along the metaclass's MRO, and the hit is bound with the new class as its
    // instance. No hit means nothing to run. The result must be None, as for any Python
    // `__init__`.
    TRY_ASSIGN(hit, py_mro_lookup(ctx, metaclass, intern(ctx, "__init__")));
    if (!hit) return {};
    TRY_ASSIGN(bound, py_descriptor_get(ctx, hit->value, cls, metaclass, hit->owner));
    TRY_ASSIGN(r, call_with(ctx, bound, args));
    if (!r.is_none()) return fail(PyError::unsupported("metaclass __init__() should return None"));
    return {};
}

// ---- the __dict__ getter and the rows of object and type ------------------------------------

PyResult<Value> dict_getter(NativeRuntime& rt, Value self) {
    TRY_ASSIGN(view, namespace_view(rt.context(), self));
    if (!view) return fail(PyError::exception("AttributeError", "this object has no __dict__"));
    return *view;
}
// py_build_class takes this object's address for the getter it binds in new classes. At namespace
// scope it stays valid for the whole run.
const NativeProperty kDictProperty{"object", "__dict__", dict_getter};

PyResult<Value> class_getter(NativeRuntime& rt, Value self) { return type_of(rt.context(), self); }
const NativeProperty kObjectProperties[] = {{"object", "__class__", class_getter}};

// Only whether there were arguments is passed on. object_new never reads them, but whether they
// are allowed depends on what the class defines.
PyResult<Value> object_new_row(NativeRuntime& rt, Value cls, NativeCall call) {
    return object_new(rt.context(), cls, !call.positional.empty() || !call.keywords.empty());
}

PyResult<Value> object_init_row(NativeRuntime& rt, Value self, NativeCall call) {
    RuntimeContext& ctx = rt.context();
    // An exception instance keeps its arguments (BaseException.__init__ reached through super()).
    if (const HeapSlot* s = ctx.heap.get_if_object(self); s && s->kind() == HeapObjectKind::Exception) {
        if (!call.keywords.empty()) {
            TRY_ASSIGN(tn, type_name(ctx, self));
            return fail(PyError::type_error(fmt::format("{}() takes no keyword arguments", tn)));
        }
        TRY_ASSIGN(m, ctx.heap.slot_mut(self));
        // The arguments replace the earlier ones as a whole: `super().__init__("a")` leaves args
        // as ("a",), and a call without arguments leaves them empty. The slot is fetched just
        // before the write.
        std::get<ExceptionPayload>(m->object).args = std::move(call.positional);
        return Value::none();
    }
    // A class (a metaclass's __init__ reached type.__init__ through super()): the class was made
    // by type.__new__ already, so its name, bases and namespace are only counted.
    if (class_record_of(ctx.heap, self)) {
        if (call.positional.size() != 1 && call.positional.size() != 3)
            return fail(PyError::type_error("type.__init__() takes 1 or 3 arguments"));
        return Value::none();
    }
    if (!call.positional.empty() || !call.keywords.empty())
        return fail(PyError::type_error("object.__init__() takes exactly one argument (the instance to initialize)"));
    return Value::none();
}

// The default hook that run_init_subclass reaches when no ancestor defines its own, and where a
// chain of `super().__init_subclass__()` calls can end. It does nothing, but refuses arguments
// that no class on the way has used up.
PyResult<Value> object_init_subclass_row(NativeRuntime&, Value, NativeCall call) {
    if (!call.keywords.empty())
        return fail(PyError::type_error("object.__init_subclass__() does not accept keyword arguments"));
    if (!call.positional.empty())
        return fail(PyError::type_error(fmt::format("object.__init_subclass__() expected 0..=0 positional arguments, got {}",
                                                    call.positional.size())));
    return Value::none();
}

// The name is checked here with its own message, so on this path type_new_class's check of the
// name sees a str. The class itself, including the `__init_subclass__` call, is left to
// type_new_class.
PyResult<Value> type_new_row(NativeRuntime& rt, Value metaclass, NativeCall call) {
    RuntimeContext& ctx = rt.context();
    if (!call.keywords.empty()) return fail(PyError::type_error("type.__new__() does not accept keyword arguments"));
    if (call.positional.size() != 3)
        return fail(PyError::type_error(
            fmt::format("type.__new__() expected 3..=3 positional arguments, got {}", call.positional.size())));
    TRY_ASSIGN(text, value_to_owned_string(ctx.heap, call.positional[0]));
    if (!text) {
        TRY_ASSIGN(tn, type_name(ctx, call.positional[0]));
        return fail(PyError::type_error(fmt::format("expected a string, got {}", tn)));
    }
    return type_new_class(ctx, metaclass, call.positional[0], call.positional[1], call.positional[2]);
}

PyResult<Value> type_call_row(NativeRuntime& rt, Value cls, NativeCall call) { return type_call(rt.context(), cls, std::move(call)); }

// `T.__new__(cls, *args)` of a builtin type T whose instances carry a payload.
PyResult<Value> builtin_type_new(RuntimeContext& ctx, TypeId t, Value cls, NativeCall call) {
    // The builtin constructor does the conversion and the result is then wrapped for the subclass.
    // `int.__new__(MyInt, "7")` first makes the int 7 as `int("7")` would, then inserts an object
    // with MyInt's type id and that payload. When `cls` is the builtin type itself, the first step
    // is the whole work.
    Heap& heap = ctx.heap;
    const std::string_view name = builtin_type_name(t);
    auto not_subtype = [&](std::string_view other) {
        return fail(PyError::type_error(fmt::format("{0}.__new__({1}): {1} is not a subtype of {0}", name, other)));
    };
    if (auto d = decode_native_handle(cls)) {
        if (d->tag == DefinitionTag::BuiltinType) {
            if (d->number == t) return py_call_builtin_type(ctx, t, std::move(call));
            return not_subtype(builtin_type_name(d->number));
        }
        if (d->tag == DefinitionTag::ExceptionType) return not_subtype(d->name);
    }
    const ClassRecord* r = class_record_of(heap, cls);
    if (!r) {
        TRY_ASSIGN(tn, type_name(ctx, cls));
        return fail(PyError::type_error(fmt::format("{}.__new__(X): X is not a type object ({})", name, tn)));
    }
    // The class must carry exactly this builtin's payload. A subclass of str handed to
    // `int.__new__` stops here, before the constructor runs, since its instances could not hold an
    // int.
    if (type_layouts_differ(r->layout, t)) return not_subtype(r->name);
    auto id = py_as_class(ctx, cls);
    if (!id) return fail(PyError::unsupported("builtin subclass has no registered type"));
    // The first argument is saved before `call` is moved into the constructor, because the
    // comparison below needs it. A call without arguments uses None, which no tuple is identical
    // to.
    const Value argument = call.positional.empty() ? Value::none() : call.positional[0];
    TRY_ASSIGN(value, py_call_builtin_type(ctx, t, std::move(call)));
    // Nothing else may hold the fresh value, and the insertion below allocates, so it is made a
    // root first.
    heap.push_root(value);
    // `tuple(t)` of an exact tuple gives back t itself, which the program still holds, so its
    // items must not be taken. `Point((1, 2))` therefore goes on to the copying path below, while
    // `Point([1, 2])` gets a new tuple here and takes over its items.
    if (t == type_id(BuiltinType::Tuple) && !values_identical(value, argument)) {
        // tuple(...) made a new tuple that nothing else holds: the instance takes its items
        // instead of a copy. The emptied tuple keeps its recorded size until it is collected,
        // and the items stay reachable as the pending payload's.
        TRY_ASSIGN(made, heap.slot_mut(value));
        if (auto* items = std::get_if<TuplePayload>(&made->object))
            return heap.insert_object(*id, HeapObject(std::move(*items)), ctx.roots, ctx.machine.meter);
    }
    TRY_ASSIGN(payload, builtin_subclass_payload_of(heap, value));
    return heap.insert_object(*id, std::move(payload), ctx.roots, ctx.machine.meter);
}

// A row's handler gets a runtime, a receiver and the arguments, but not the type it belongs to.
// Each instantiation fixes that type at compile time, so every builtin has its own handler.
template <BuiltinType T>
PyResult<Value> builtin_new_row(NativeRuntime& rt, Value cls, NativeCall call) {
    return builtin_type_new(rt.context(), type_id(T), cls, std::move(call));
}

template <BuiltinType T>
constexpr NativeFunction kBuiltinNew[] = {{"builtin", "__new__", nullptr, builtin_new_row<T>}};

template <BuiltinType T>
void attach_builtin_new(TypeRegistry& registry, Symbols& symbols) {
    registry.attach_native_class(symbols, type_id(T), NativeClass{builtin_type_name(type_id(T)), kBuiltinNew<T>, {}});
}

// object.__setattr__(name, value) and object.__delattr__(name): the generic store and
// deletion, whatever the class defines.
PyResult<Value> generic_attribute_row(NativeRuntime& rt, Value self, NativeCall call, bool store) {
    // Serves both the store and the deletion row; `store` sets the expected argument count, 2 or
    // 1, and the operation. The attribute name comes from the program, so it may be any str but
    // nothing else.
    RuntimeContext& ctx = rt.context();
    const std::string_view row = store ? "object.__setattr__" : "object.__delattr__";
    if (!call.keywords.empty()) return fail(PyError::type_error(fmt::format("{}() does not accept keyword arguments", row)));
    const std::size_t want = store ? 2 : 1;
    if (call.positional.size() != want)
        return fail(PyError::type_error(fmt::format("expected {} argument{}, got {}", want, store ? "s" : "",
                                                    call.positional.size())));
    TRY_ASSIGN(name, value_to_owned_string(ctx.heap, call.positional[0]));
    if (!name) {
        TRY_ASSIGN(tn, type_name(ctx, call.positional[0]));
        return fail(PyError::type_error(fmt::format("attribute name must be string, not '{}'", tn)));
    }
    TRY_ASSIGN(sym, ctx.heap.symbols.intern(*name, ctx.machine.meter));
    const bool is_class = class_record_of(ctx.heap, self) != nullptr;
    if (store) {
        TRY_DO(py_setattr(ctx, self, sym, *name, call.positional[1]));
    } else {
        TRY_DO(py_delattr(ctx, self, sym, *name));
    }
    // A class attribute can be cached for lookups that go through subclasses and instances, so a
    // change to a class drops the caches. A change to a plain instance leaves them alone. A failed
    // store or deletion has already returned above.
    if (is_class) invalidate_attribute_caches(ctx);
    return Value::none();
}
PyResult<Value> object_setattr_row(NativeRuntime& rt, Value self, NativeCall call) {
    return generic_attribute_row(rt, self, std::move(call), true);
}
PyResult<Value> object_delattr_row(NativeRuntime& rt, Value self, NativeCall call) {
    return generic_attribute_row(rt, self, std::move(call), false);
}

// The last field is the row's method_handler, and is_object_new_row knows `object.__new__` by that
// pointer. Giving `__new__` another handler here means changing that test too.
const NativeFunction kObjectRows[] = {
    {"object", "__setattr__", nullptr, object_setattr_row},
    {"object", "__delattr__", nullptr, object_delattr_row},
    {"object", "__new__", nullptr, object_new_row},
    {"object", "__init__", nullptr, object_init_row},
    {"object", "__init_subclass__", nullptr, object_init_subclass_row},
};
// There is no `__init__` row for type: a class that reaches `__init__` through super() is handled
// by the class case of object_init_row.
const NativeFunction kTypeRows[] = {
    {"type", "__new__", nullptr, type_new_row},
    {"type", "__call__", nullptr, type_call_row},
};
const NativeProperty kDictProperties[] = {kDictProperty};

}  // namespace

// Every payload layout counts as one kind, -1, and the others are numbered by their distance from
// kObjectLayout. Two payload layouts are equal only when the type ids match: int against str gives
// -1 on both sides but a != b, so false. The 64-bit subtraction keeps large layout numbers from
// colliding with -1.
bool type_layouts_equal(std::uint32_t a, std::uint32_t b) {
    auto kind = [](std::uint32_t v) { return v < kObjectLayout ? -1 : std::int64_t(v) - kObjectLayout; };
    if (kind(a) != kind(b)) return false;
    return kind(a) != -1 || a == b;
}

// Each payload type of is_payload_type needs its own `__new__` row here, Module excepted. A
// payload type added there without a row would have no constructor that fills in a subclass
// instance's payload.
void attach_class_rows(TypeRegistry& registry, Symbols& symbols) {
    registry.attach_native_class(symbols, type_id(BuiltinType::Object), NativeClass{"object", kObjectRows, kObjectProperties});
    registry.attach_native_class(symbols, type_id(BuiltinType::Type), NativeClass{"type", kTypeRows, kDictProperties});
    attach_builtin_new<BuiltinType::Int>(registry, symbols);
    attach_builtin_new<BuiltinType::Float>(registry, symbols);
    attach_builtin_new<BuiltinType::String>(registry, symbols);
    attach_builtin_new<BuiltinType::Bytes>(registry, symbols);
    attach_builtin_new<BuiltinType::ByteArray>(registry, symbols);
    attach_builtin_new<BuiltinType::List>(registry, symbols);
    attach_builtin_new<BuiltinType::Tuple>(registry, symbols);
    attach_builtin_new<BuiltinType::Dict>(registry, symbols);
    attach_builtin_new<BuiltinType::Set>(registry, symbols);
    attach_builtin_new<BuiltinType::FrozenSet>(registry, symbols);
    attach_builtin_new<BuiltinType::Complex>(registry, symbols);
    // These two get the `__dict__` getter and no function rows of their own.
    for (BuiltinType t : {BuiltinType::Module, BuiltinType::Exception})
        registry.attach_native_class(symbols, type_id(t), NativeClass{"object", {}, kDictProperties});
}

PyResult<std::optional<Value>> namespace_view(RuntimeContext& ctx, Value obj) {
    EngineRuntime rt(ctx);
    return rt.attribute_dict(obj);
}

// Checks all the bases but returns just the program classes, in order, as input for
// py_compute_mro. Supported builtin bases such as object, int or Enum pass and are left out, so
// `(A, int)` gives [A]. That is why the class MRO does not show builtin ancestors, and
// has_enum_base has to look at `bases`.
PyResult<std::vector<Value>> py_check_class_bases(RuntimeContext& ctx, std::span<const Value> bases) {
    std::vector<Value> out;
    for (const Value& b : bases) {
        BaseInfo info = classify_base(ctx.heap, b);
        switch (info.kind) {
            case BaseKind::UserClass: out.push_back(b); break;
            case BaseKind::OtherBuiltin:
                return fail(PyError::type_error(
                    fmt::format("subclassing the builtin type '{}' is not supported", builtin_type_name(info.builtin))));
            case BaseKind::NotClass: return fail(PyError::type_error("class bases must be classes"));
            default: break;
        }
    }
    return out;
}

namespace {

// The names a class body's __slots__ declares: one str, or an iterable of str.
PyResult<std::vector<std::string>> declared_slot_names(RuntimeContext& ctx, Value declared) {
    // A str is tested for before iteration, because a str is itself iterable: `__slots__ = "name"`
    // must declare one slot called name and not four of one letter each.
    TRY_ASSIGN(one, value_to_owned_string(ctx.heap, declared));
    if (one) return std::vector<std::string>{std::move(*one)};
    TRY_ASSIGN(items, collect_iterable(ctx, declared));
    std::vector<std::string> names;
    for (const Value& item : items) {
        TRY_ASSIGN(text, value_to_owned_string(ctx.heap, item));
        if (!text) {
            TRY_ASSIGN(tn, type_name(ctx, item));
            return fail(PyError::type_error(fmt::format("__slots__ items must be strings, not '{}'", tn)));
        }
        names.push_back(std::move(*text));
    }
    return names;
}

bool is_object_type(Value v) {
    auto d = decode_native_handle(v);
    return d && d->tag == DefinitionTag::BuiltinType && d->number == type_id(BuiltinType::Object);
}

// What __slots__ makes of a class: the names it declares (each gets a descriptor) and, when no
// class of the hierarchy gives the instances a __dict__, every name they may hold.
struct SlotLayout {
    // In the order declared and without duplicates. `__dict__` and `__weakref__` are left out, as
    // they get no descriptor.
    std::vector<Symbol> declared;
    // Null when instances may hold other names as well. Otherwise it includes the names of the
    // ancestors, and it becomes the class record's fixed_attributes, which the slot_layout of a
    // subclass reads in turn.
    std::shared_ptr<const std::vector<Symbol>> fixed;
    bool mro_fixed = true;  // no program class among the ancestors gives the instances a __dict__
};

// Instances are limited to fixed names only if every program ancestor is limited too, the layout
// is plain and the class itself declares `__slots__`. With `__slots__ = ("x",)` in A and `("y",)`
// in its subclass B, B allows x and y but declares y alone.
PyResult<SlotLayout> slot_layout(RuntimeContext& ctx, const ClassSpec& spec) {
    Heap& heap = ctx.heap;
    SlotLayout out;
    std::vector<Symbol> allowed;
    // One ancestor without fixed attributes already gives the instances a `__dict__`, so the
    // search stops there. The names gathered until then are not used, because `fixed` stays null
    // in that case.
    for (const Value& b : spec.class_mro) {
        const ClassRecord* r = class_record_of(heap, b);
        if (!r || !r->fixed_attributes) {
            out.mro_fixed = false;
            break;
        }
        allowed.insert(allowed.end(), r->fixed_attributes->begin(), r->fixed_attributes->end());
    }
    // Instances of builtin types other than `object` keep their own storage.
    bool bases_fixed = out.mro_fixed && spec.layout == kObjectLayout && spec.exception_base.empty();
    // Besides object, only program classes leave the names fixed here. A direct builtin base such
    // as Enum or int makes `fixed` stay null, though the declared slots still get their
    // descriptors.
    for (const Value& b : spec.bases)
        if (!is_object_type(b) && !class_record_of(heap, b)) bases_fixed = false;
    // A namespace binding __slots__ has interned the name.
    const auto slots_sym = heap.symbols.lookup("__slots__");
    const Value* declared = slots_sym ? spec.ns.get(*slots_sym) : nullptr;
    // A class without `__slots__` has unlimited instances even when its ancestors are all limited.
    // `mro_fixed` remains true then, which tells py_build_class that this is the class that must
    // bring the `__dict__` getter.
    if (!declared) return out;
    TRY_ASSIGN(names, declared_slot_names(ctx, *declared));
    bool with_dict = false;
    for (const std::string& name : names) {
        // `__dict__` among the slots lifts the limit on names, while `__weakref__` is accepted and
        // has no effect.
        if (name == "__dict__" || name == "__weakref__") {
            with_dict = with_dict || name == "__dict__";
            continue;
        }
        TRY_ASSIGN(symbol, heap.symbols.intern(name, ctx.machine.meter));
        // The descriptor will be stored in the class under the slot's name, so a value the body
        // bound to the same name would be overwritten. This is an error, as in Python.
        if (spec.ns.get(symbol))
            return fail(PyError::value_error(fmt::format("'{}' in __slots__ conflicts with class variable", name)));
        if (std::find(out.declared.begin(), out.declared.end(), symbol) == out.declared.end())
            out.declared.push_back(symbol);
    }
    if (!with_dict && bases_fixed) {
        allowed.insert(allowed.end(), out.declared.begin(), out.declared.end());
        out.fixed = std::make_shared<const std::vector<Symbol>>(std::move(allowed));
    }
    return out;
}

// The fixed work of creating a class: its records, their allocations and the invalidated caches.
constexpr std::uint64_t kClassCreationUnits = 128;

// Puts a `_slots.member_descriptor` for each declared slot name into the new class's namespace.
PyStatus add_slot_descriptors(RuntimeContext& ctx, Value cls, std::span<const Symbol> declared) {
    // Runs after the class object exists, since each descriptor is made by a call with the slot's
    // name and the class. Classes that declare no slots return before the helper module is
    // imported.
    if (declared.empty()) return {};
    Heap& heap = ctx.heap;
    TRY_ASSIGN(module, import_module_value(ctx, "_slots"));
    heap.push_root(module);
    TRY_ASSIGN(kind, load_attribute(ctx, module, intern(ctx, "member_descriptor")));
    heap.push_root(kind);
    for (Symbol symbol : declared) {
        TRY_ASSIGN(name, make_str(ctx, std::string(heap.symbols.name_of(symbol))));
        Value args[2] = {name, cls};
        TRY_ASSIGN(descriptor, call_value(ctx, kind, args));
        heap.push_root(descriptor);
        // The growth is charged before the insertion, so a failed charge leaves the namespace as
        // it was. The class's slot is fetched after that and after the descriptor call, because
        // both may change the heap.
        TRY_DO(heap.update_object_size(cls, kValueSlotBytes, ctx.roots, ctx.machine.meter));
        TRY_ASSIGN(m, heap.slot_mut(cls));
        std::get<ClassPayload>(m->object).record->namespace_.insert(symbol, descriptor);
    }
    return {};
}

}  // namespace

// Builds a class from a finished spec: implied names, type MRO, class object, type record, then
// enumeration members, slot descriptors, defining classes and `__set_name__`. The class must be
// registered and linked to its type before members are made or program hooks run.
// `__init_subclass__` and the metaclass's `__init__` are left to the callers.
PyResult<Value> py_build_class(RuntimeContext& ctx, ClassSpec spec) {
    Heap& heap = ctx.heap;
    Interpreter& in = interp(ctx);
    TypeRegistry& types = in.types;
    ResourceMeter& meter = ctx.machine.meter;
    // Everything below allocates, and some steps run program code, such as iterating `__slots__`
    // or comparing enumeration values. The bases and the metaclass must survive all of it.
    for (const Value& b : spec.bases) heap.push_root(b);
    heap.push_root(spec.metaclass);
    TRY_ASSIGN(slots, slot_layout(ctx, spec));
    // __dict__ (for the first class of the hierarchy whose instances have one), __module__ and
    // __hash__.
    TRY_ASSIGN(dict_sym, heap.symbols.intern("__dict__", meter));
    // `class A: pass` gets the getter. `class B(A)` does not, because A is an ancestor without
    // fixed attributes and B inherits its getter. Metaclasses are left out, since
    // attach_class_rows gives `type` a getter, and a `__dict__` bound by the body is kept.
    if (!slots.fixed && slots.mro_fixed && spec.layout != kClassLayout && !spec.ns.get(dict_sym))
        spec.ns.insert(dict_sym, intern_static_definition(StaticDefinition::of_getter(&kDictProperty)));
    TRY_ASSIGN(module_sym, heap.symbols.intern("__module__", meter));
    // make_class has normally put the name in already. A class made by a direct call of
    // `type(name, bases, namespace)` takes the module of the innermost frame here.
    if (!spec.ns.get(module_sym)) {
        TRY_ASSIGN(m, current_module_name(ctx));
        if (m) spec.ns.insert(module_sym, *m);
    }
    TRY_ASSIGN(eq_sym, heap.symbols.intern("__eq__", meter));
    TRY_ASSIGN(hash_sym, heap.symbols.intern("__hash__", meter));
    // Python's rule that a class defining equality without a hash is unhashable: `__hash__` is
    // bound to None, which also hides the hash of its bases. A `__hash__` in the same body is left
    // alone.
    if (spec.ns.get(eq_sym) && !spec.ns.get(hash_sym)) spec.ns.insert(hash_sym, Value::none());
    // The type MRO, charged once before the merge.
    std::vector<TypeId> base_ids;
    // Unlike the class MRO, the type MRO includes builtin bases, so their ids are collected too.
    // Bases that give no type id are skipped, and if none is left the type derives from object.
    for (const Value& b : spec.bases)
        if (auto id = py_as_class(ctx, b)) base_ids.push_back(*id);
    if (base_ids.empty()) base_ids.push_back(type_id(BuiltinType::Object));
    std::uint64_t work = 0;
    for (TypeId id : base_ids) {
        TRY_ASSIGN(rec, types.get(id));
        std::uint64_t n;
        if (__builtin_add_overflow(work, 1 + rec->mro.size(), &n)) return fail(PyError::unsupported("class MRO is too large"));
        work = n;
    }
    // The merge is charged as the summed MRO lengths, plus one for each base, times the number of
    // bases. Two bases with MROs of 2 and 3 types cost (3 + 4) * 2 = 14 units.
    TRY_DO(python_charge_work(meter, sat_mul(work, std::uint64_t(base_ids.size()))));
    TRY_ASSIGN(type_mro, type_mro_from_bases(types, base_ids));
    // Building the class object, its type record and its slot tables (each slot looked for
    // along the MRO), and entering its namespace.
    TRY_DO(python_charge_work(meter, kClassCreationUnits + kDunderSlotCount * (1 + type_mro.size()) / 4 +
                                         4 * std::uint64_t(spec.ns.entries().size())));
    // Tested before the class object is allocated and the type record appended, so an invalid
    // metaclass leaves neither behind. type_new_class passes its metaclass on unchecked.
    if (!py_as_class(ctx, spec.metaclass)) return fail(PyError::unsupported("metaclass must be a type"));
    // The class object.
    auto rec = Box<ClassRecord>::make();
    rec->name = spec.name;
    rec->bases = spec.bases;
    rec->mro = spec.class_mro;
    rec->namespace_ = spec.ns;
    // The two lists run in parallel: entry i of slot_values is the default of field i. An absent
    // value stands for an annotation without a default, as in `x: int`.
    for (auto& [field, value] : spec.fields) {
        rec->field_names.push_back(field);
        rec->slot_values.push_back(value);
    }
    rec->metaclass = spec.metaclass;
    rec->layout = spec.layout;
    rec->exception_base = spec.exception_base;
    rec->fixed_attributes = slots.fixed;
    TRY_ASSIGN(cls, heap.allocate_object(ClassPayload{std::move(rec)}, ctx.roots, meter));
    // The type record and its two slot tables, with the room the registry keeps for growing,
    // are charged to the class object: they are given back when it is freed. The record's
    // modeled size is fixed: it does not follow the host layout of the record.
    constexpr std::uint64_t kTypeRecordBytes = 6008;
    // This comes to 6008 * 3 / 2 = 9012 bytes for each class, whatever it defines.
    TRY_DO(heap.update_object_size(cls, kTypeRecordBytes * 3 / 2, ctx.roots, meter));
    // The records of the classes freed since are used again.
    for (TypeId freed : heap.take_freed_types()) types.release(freed);
    if (types.size() >= 0xFFFFFFFFull) return fail(PyError::unsupported("too many Python types"));
    // The slot entries below need the id as their owner before the record is appended. Freed
    // records are released first so that their ids can be given out again, and no other type may
    // be appended before this one, which the check after append enforces.
    const TypeId id = types.next_id();
    TypeRecord type;
    type.name = spec.name;
    type.bases = base_ids;
    type.mro = type_mro;
    type.origin = TypeOrigin::Program;
    const auto& dunders = types.dunder_symbols();
    // Only the special methods bound in this class's own namespace are entered here.
    // resolve_from_mro, called with the id after the append, deals with the inherited ones.
    for (std::size_t i = 0; i < kDunderSlotCount; ++i)
        if (const Value* v = spec.ns.get(dunders[i])) {
            SlotEntry e;
            e.kind = SlotKind::Callable;
            e.owner = id;
            e.value = *v;
            // A slot wrapper of another type (enum.Enum's __repr__ on an int-based enumeration)
            // brings that type's slot function.
            if (auto d = decode_native_handle(*v); d && d->tag == DefinitionTag::SlotWrapper && d->number == i)
                if (auto owner_slot = types.slot(d->owner, DunderSlot(i)); owner_slot && *owner_slot) e = **owner_slot;
            type.declared[i] = e;
            type.resolved[i] = e;
        }
    // The id may be that of a class freed earlier, so cached lookups are dropped before the new
    // record takes it over.
    invalidate_attribute_caches(ctx);
    const TypeId appended = types.append(std::move(type));
    expect(appended == id, "class creation: the type identity is the one announced");
    types.resolve_from_mro(id);
    {
        // The class and its type are linked in three places: the id in the class record, which
        // object_new allocates with, the class in the type record, which walk_type_lookup follows
        // to the bindings, and the heap's own table. Instances may be made only once all three are
        // set.
        TRY_ASSIGN(m, heap.slot_mut(cls));
        std::get<ClassPayload>(m->object).record->type_id = id;
    }
    TypeRecord* t = types.get_mut(id);
    if (t->class_value.is_present()) return fail(PyError::unsupported("type construction finished more than once"));
    t->class_value = cls;
    heap.set_type_class(id, cls);
    // Enumeration members. A name whose value equals an earlier member's is an alias: it names
    // that member and adds none. Int and exact str values are matched by their value at once;
    // a value of another kind is compared with every earlier one, and an int or str value with
    // the earlier ones of other kinds (1.0 == 1).
    std::unordered_map<std::string, Value> member_by_key;
    // Aliases are not entered, so the values here all differ from each other.
    std::vector<std::pair<Value, Value>> made;  // (value, member), in order
    std::vector<std::size_t> made_other;        // the entries of `made` whose value has no key
    // The prefix keeps the int 1 ("i1") apart from the str "1" ("s1"), while True shares "i1" with
    // 1 because the two are equal in Python. Instances of str subclasses have another type id and
    // get no key, as they may define their own equality.
    auto value_key = [&](Value v) -> std::optional<std::string> {
        if (v.is_int() || v.is_bool()) return fmt::format("i{}", v.is_bool() ? std::int64_t(v.as_bool()) : v.as_int());
        if (v.is_inline_str()) return fmt::format("s{}", v.inline_str());
        const HeapSlot* s = heap.get_if_object(v);
        if (s && s->type_id == type_id(BuiltinType::String) && std::holds_alternative<HeapStr>(s->object))
            return "s" + std::get<HeapStr>(s->object).text;
        return std::nullopt;
    };
    for (const auto& [symbol, value] : spec.members) {
        if (value.is_absent()) break;
        const std::optional<std::string> key = value_key(value);
        std::optional<Value> earlier;
        if (key)
            if (auto it = member_by_key.find(*key); it != member_by_key.end()) earlier = it->second;
        // A value with a key has already been checked against the other keyed ones by the map, so
        // it is compared only with those that have none. With `A = 1.0` and `B = 1`, B's key is
        // not in the map, but the comparison with made_other finds A, so B becomes an alias. A
        // value without a key is compared with every earlier member.
        const std::size_t candidates = key ? made_other.size() : made.size();
        for (std::size_t i = 0; !earlier && i < candidates; ++i) {
            const auto [v, m] = made[key ? made_other[i] : i];
            TRY_ASSIGN(same, py_values_equal(ctx, v, value));
            if (same) earlier = m;
        }
        if (earlier) {
            // The namespace still holds the raw value from the body, so the alias is stored over
            // it. `values` is left unchanged: iteration sees the member once, under its first
            // name.
            TRY_ASSIGN(m, heap.slot_mut(cls));
            std::get<ClassPayload>(m->object).record->namespace_.insert(symbol, *earlier);
            continue;
        }
        HeapObject payload = ObjectPayload{};
        // With a builtin layout the member carries the value as its payload too: in `class
        // Color(int, Enum)`, RED = 1 is an instance that behaves as the int 1. In a plain
        // enumeration the value is held only in `_value_`.
        if (spec.layout < kObjectLayout) {
            TRY_ASSIGN(p, builtin_subclass_payload_of(heap, value));
            payload = std::move(p);
        }
        // The member is inserted directly, without calling a constructor. An `__init__` of a plain
        // enumeration runs at the end of this function, when all members exist.
        TRY_ASSIGN(member, heap.insert_object(id, std::move(payload), ctx.roots, meter));
        TRY_ASSIGN(name_text, make_str(ctx, std::string(heap.symbols.name_of(symbol))));
        StoreContext sc{heap, ctx.roots, meter};
        TRY_DO(instance_store_attr(sc, member, intern(ctx, "_name_"), name_text));
        TRY_DO(instance_store_attr(sc, member, intern(ctx, "_value_"), value));
        TRY_DO(heap.update_object_size(cls, kValueSlotBytes, ctx.roots, meter));
        TRY_ASSIGN(m, heap.slot_mut(cls));
        ClassRecord& r = *std::get<ClassPayload>(m->object).record;
        // Replaces the raw value that the class body bound, so that looking up the name on the
        // class gives the member. `values` keeps the members in definition order.
        r.namespace_.insert(symbol, member);
        r.values.push_back(member);
        // made.size() is read before the append below, so it is the index that the new entry is
        // about to get.
        if (key)
            member_by_key.emplace(*key, member);
        else
            made_other.push_back(made.size());
        made.emplace_back(value, member);
    }
    TRY_DO(add_slot_descriptors(ctx, cls, slots.declared));
    // The defining class of the namespace's functions, also of those a static or class method
    // wraps and of a property's getter and setter (zero-argument super() and __class__ inside
    // them need it).
    std::vector<NamespaceEntry> entries = spec.ns.entries();
    // These are the entries as the body left them: enumeration names still have their raw values,
    // and the slot descriptors added above are not among them. So neither the members nor the slot
    // descriptors take part in the `__set_name__` pass.
    for (const NamespaceEntry& e : entries) {
        Value fns[2] = {e.value, Value::absent()};
        if (const HeapSlot* w = heap.get_if_object(e.value)) {
            if (auto* sm = std::get_if<StaticMethodPayload>(&w->object)) fns[0] = sm->callable;
            if (auto* cm = std::get_if<ClassMethodPayload>(&w->object)) fns[0] = cm->callable;
            if (auto* p = std::get_if<PropertyPayload>(&w->object)) {
                fns[0] = p->first;
                fns[1] = p->second;
            }
        }
        for (const Value& fn : fns) {
            if (fn.is_absent()) continue;
            const HeapSlot* f = heap.get_if_object(fn);
            // Only functions written in the program have a defining class. Native callables, and
            // an absent getter or setter, are passed over.
            if (!f || f->kind() != HeapObjectKind::Function) continue;
            TRY_ASSIGN(m, heap.slot_mut(fn));
            std::get<FunctionPayload>(m->object).record->defining_class = cls;
        }
    }
    // Members and descriptors have entered the namespace since the caches were last dropped, and
    // comparisons or descriptor calls may have filled them again. The hooks that follow must see
    // the final class.
    invalidate_attribute_caches(ctx);
    // __set_name__ of the descriptors in the namespace.
    for (const NamespaceEntry& e : entries) {
        // The hook is looked up on the class of the value and not on the value itself, as for
        // other special methods. For `x = Field()` in class A this calls `Field.__set_name__(x, A,
        // "x")`. Entries go in namespace order, and the first hook that fails ends the class
        // creation.
        TRY_ASSIGN(owner, instance_class_value(heap, types, e.value));
        if (!owner) continue;
        TRY_ASSIGN(hit, py_mro_lookup(ctx, *owner, intern(ctx, "__set_name__")));
        if (!hit) continue;
        TRY_ASSIGN(bound, py_descriptor_get(ctx, hit->value, e.value, *owner, hit->owner));
        TRY_ASSIGN(attr_name, make_str(ctx, std::string(heap.symbols.name_of(e.symbol))));
        Value args[2] = {cls, attr_name};
        TRY_DO(call_with(ctx, bound, args));
    }
    // An enumeration's own __init__ runs on every member with the member's value as the
    // arguments (a tuple value is spread).
    if (!spec.members.empty() && spec.layout == kObjectLayout) {
        TRY_ASSIGN(init, class_lookup(ctx, cls, intern(ctx, "__init__")));
        if (init) {
            const ClassRecord* rec = class_record_of(heap, cls);
            // The list is copied because each `__init__` runs program code, which may change the
            // class or the heap while the loop goes on.
            const std::vector<Value> members = rec ? rec->values : std::vector<Value>{};
            for (const Value& member : members) {
                TRY_ASSIGN(value, instance_get_attr(heap, member, intern(ctx, "_value_")));
                if (!value) continue;
                // The function is found on the class and is not bound, so the member is passed
                // first by hand. A value of (3, 4) gives `__init__(member, 3, 4)` and a value of 5
                // gives `__init__(member, 5)`.
                std::vector<Value> args{member};
                const HeapSlot* vs = heap.get_if_object(*value);
                if (vs && vs->kind() == HeapObjectKind::Tuple) {
                    const std::vector<Value> items = std::get<TuplePayload>(vs->object).items.to_vector();
                    args.insert(args.end(), items.begin(), items.end());
                } else {
                    args.push_back(*value);
                }
                TRY_ASSIGN(r, call_with(ctx, *init, args));
                (void)r;
            }
        }
    }
    return cls;
}

// Creates a class from run-time values, as `type(name, bases, namespace)` and a metaclass's call
// of `super().__new__` do. It works out layout and MRO from the bases, builds the class and runs
// `__init_subclass__`. It does not call the metaclass's `__init__`, which make_class does for a
// class statement.
PyResult<Value> type_new_class(RuntimeContext& ctx, Value metaclass, Value name, Value bases, Value ns) {
    Heap& heap = ctx.heap;
    TRY_ASSIGN(text, value_to_owned_string(heap, name));
    if (!text) return fail(PyError::unsupported("type name must be a string"));
    const HeapSlot* bs = heap.get_if_object(bases);
    if (!bs || bs->kind() != HeapObjectKind::Tuple) return fail(PyError::type_error("type.__new__() bases must be a tuple"));
    // The bases are copied out of the tuple, so the later steps do not rely on a pointer into the
    // heap.
    std::vector<Value> base_values = std::get<TuplePayload>(bs->object).items.to_vector();
    const HeapSlot* ds = heap.get_if_object(ns);
    if (!ds || ds->kind() != HeapObjectKind::Dict) return fail(PyError::type_error("type.__new__() namespace must be a dict"));
    TRY_ASSIGN(entries, namespace_from_dict(ctx, ns, "type.__new__() keys must be strings", true));
    // The layout and exception base, base by base.
    std::uint32_t layout = kObjectLayout;
    std::string exception_base;
    for (const Value& b : base_values) {
        BaseInfo info = classify_base(heap, b);
        auto refuse = [] { return fail(PyError::type_error("type.__new__() bases must be classes")); };
        switch (info.kind) {
            case BaseKind::UserClass: {
                const ClassRecord* r = class_record_of(heap, b);
                // A program class with a special layout sets it, or must agree with the one
                // already set; a plain class changes nothing. So (MyInt, A) takes the int layout
                // from MyInt and keeps it at A, while a subclass of int together with a subclass
                // of str is refused.
                if (r->layout != kObjectLayout) {
                    if (layout != kObjectLayout && layout != r->layout)
                        return fail(PyError::type_error("multiple bases have incompatible instance layouts"));
                    layout = r->layout;
                }
                // The first exception ancestor in base order is kept, the same choice that
                // exception_base_of makes for class statements.
                if (exception_base.empty()) exception_base = r->exception_base;
                break;
            }
            case BaseKind::Object: case BaseKind::Enum: case BaseKind::TestCase: break;
            case BaseKind::Type:
                if (layout != kObjectLayout) return refuse();
                layout = kClassLayout;
                break;
            case BaseKind::Payload:
                if (layout != kObjectLayout) return refuse();
                layout = info.builtin;
                break;
            case BaseKind::Exception:
                if (layout != kObjectLayout) return refuse();
                if (exception_base.empty()) exception_base = std::string(info.name);
                break;
            default: return refuse();
        }
    }
    // The switch has already refused unsupported builtins and values that are no classes, so this
    // call serves to pick out the program classes for the MRO.
    TRY_ASSIGN(user_bases, py_check_class_bases(ctx, base_values));
    TRY_ASSIGN(mro, py_compute_mro(heap, ctx.machine.meter, user_bases));
    ClassSpec spec;
    spec.name = *text;
    spec.bases = std::move(base_values);
    spec.class_mro = std::move(mro);
    spec.ns = std::move(entries);
    spec.metaclass = metaclass;
    spec.layout = layout;
    spec.exception_base = std::move(exception_base);
    TRY_ASSIGN(cls, py_build_class(ctx, std::move(spec)));
    heap.push_root(cls);
    const ClassRecord* r = class_record_of(heap, cls);
    // base_values was moved into the spec, so the bases are read back from the record. They are
    // copied because `__init_subclass__` runs program code that may change the heap under the
    // record.
    std::vector<Value> bases_again = r->bases;
    TRY_DO(run_init_subclass(ctx, cls, bases_again));
    return cls;
}

// Compares the handler and not the row's name, so only object's own `__new__` matches, and not the
// `__new__` rows of the builtin types.
bool is_object_new_row(const NativeFunction& row) { return row.method_handler == object_new_row; }

// Makes a bare instance without running `__init__`. Besides object itself, `cls` must be a program
// class with the plain layout and no exception ancestor: an instance made here has no builtin
// payload and no exception arguments, so the other types have to use their own `__new__`.
PyResult<Value> object_new(RuntimeContext& ctx, Value cls, bool has_args) {
    Heap& heap = ctx.heap;
    auto not_safe = [](std::string_view n) {
        return fail(PyError::type_error(fmt::format("object.__new__({0}) is not safe, use {0}.__new__()", n)));
    };
    if (auto d = decode_native_handle(cls)) {
        if (d->tag == DefinitionTag::BuiltinType && d->number == type_id(BuiltinType::Object)) {
            if (has_args) return fail(PyError::type_error("object() takes no arguments"));
            return heap.allocate_instance(type_id(BuiltinType::Object), ctx.roots, ctx.machine.meter);
        }
        if (d->tag == DefinitionTag::BuiltinType) return not_safe(builtin_type_name(d->number));
        if (d->tag == DefinitionTag::ExceptionType) return not_safe(d->name);
    }
    const ClassRecord* r = class_record_of(heap, cls);
    if (!r) {
        TRY_ASSIGN(tn, type_name(ctx, cls));
        return fail(PyError::type_error(fmt::format("object.__new__(X): X is not a type object ({})", tn)));
    }
    if (!r->exception_base.empty() || type_layouts_differ(r->layout, kObjectLayout)) return not_safe(r->name);
    if (has_args) {
        // The lookups below may move the class's record: its name is kept for the messages.
        std::string name = r->name;
        // Python's rule for surplus arguments: they are allowed only when the class defines
        // `__init__` to take them and does not define `__new__`. `P(1)` works if P has
        // `__init__(self, x)`, while for `class Q: pass` the call `Q(1)` fails with "Q() takes no
        // arguments".
        TRY_ASSIGN(has_new, py_mro_lookup(ctx, cls, intern(ctx, "__new__")));
        if (has_new) return fail(PyError::type_error("object.__new__() takes exactly one argument (the type to instantiate)"));
        TRY_ASSIGN(has_init, py_mro_lookup(ctx, cls, intern(ctx, "__init__")));
        if (!has_init) return fail(PyError::type_error(fmt::format("{}() takes no arguments", name)));
    }
    // Without arguments no lookup has run, so `r` is still valid and gives the type id directly.
    // After the lookups the id is asked for again through the class value.
    if (!has_args) return heap.allocate_instance(r->type_id, ctx.roots, ctx.machine.meter);
    auto id = py_as_class(ctx, cls);
    if (!id) return fail(PyError::unsupported("class has no registered type"));
    return heap.allocate_instance(*id, ctx.roots, ctx.machine.meter);
}

// Gives the class the full field list of a data class, including inherited fields, publishes the
// names as a tuple attribute and sets the flag. The bases must have been marked before, since only
// marked ones contribute fields.
PyStatus mark_dataclass(RuntimeContext& ctx, Value cls) {
    Heap& heap = ctx.heap;
    const ClassRecord* r = class_record_of(heap, cls);
    if (!r) return fail(PyError::runtime_error("class handle changed object kind"));
    // The fields of the data-class bases come first, the farthest base first; a field named again
    // keeps its first place and takes the later default.
    std::vector<std::string> names;
    std::vector<Value> defaults;
    // If A has x and y = 1, and its subclass B has z = 2 and x = 0, then A gives [x, y]; B adds z
    // and only changes x's default. The result is [x, y, z] with defaults [0, 1, 2].
    auto merge = [&](const ClassRecord& from) {
        for (std::size_t i = 0; i < from.field_names.size(); ++i) {
            // A field with no entry in slot_values counts as one without a default, and so does an
            // absent value.
            const Value d = i < from.slot_values.size() ? heap.clone_value(from.slot_values[i]) : Value::absent();
            auto at = std::find(names.begin(), names.end(), from.field_names[i]);
            if (at != names.end()) {
                defaults[std::size_t(at - names.begin())] = d;
            } else {
                names.push_back(from.field_names[i]);
                defaults.push_back(d);
            }
        }
    };
    for (auto base = r->mro.rbegin(); base != r->mro.rend(); ++base)
        if (const ClassRecord* b = class_record_of(heap, *base); b && b->dataclass) merge(*b);
    merge(*r);
    // Only the fields gained from bases are charged, at 48 bytes each. In the example with [x, y,
    // z], where B itself had two fields, one is added and costs 48. The record is looked up again
    // afterwards because the charge goes through the heap.
    if (names.size() > r->field_names.size()) {
        const std::uint64_t added = names.size() - r->field_names.size();
        TRY_DO(heap.update_object_size(cls, sat_mul(added, std::uint64_t(48)), ctx.roots, ctx.machine.meter));
        r = class_record_of(heap, cls);
        if (!r) return fail(PyError::runtime_error("class handle changed object kind"));
    }
    {
        TRY_ASSIGN(m, heap.slot_mut(cls));
        ClassRecord& own = *std::get<ClassPayload>(m->object).record;
        own.field_names = names;
        own.slot_values = defaults;
    }
    std::vector<Value> items;
    // The strings may be moved out here because the class record received its own copy of the list
    // just above.
    for (std::string& n : names) {
        TRY_ASSIGN(s, make_str(ctx, std::move(n)));
        items.push_back(s);
    }
    TRY_ASSIGN(t, tuple_of(ctx, std::move(items)));
    TRY_ASSIGN(sym, ctx.heap.symbols.intern("__tarnwick_dataclass_field_names__", ctx.machine.meter));
    TRY_DO(store_attribute(ctx, cls, sym, t));
    TRY_ASSIGN(m, ctx.heap.slot_mut(cls));
    auto* c = std::get_if<ClassPayload>(&m->object);
    if (!c) return fail(PyError::runtime_error("class handle changed object kind"));
    // The flag is set last, once the names are stored. A subclass's field merge and other readers
    // of `dataclass` therefore do not take a class for a data class when an earlier step failed.
    c->record->dataclass = true;
    return {};
}

// ---- the class statement ------------------------------------------------------------------------

// The bases a class statement's bases stand for: a base that is no class gives what its
// __mro_entries__(bases) answers in its place; none when no base has the hook.
PyResult<std::optional<std::vector<Value>>> resolve_mro_entries(RuntimeContext& ctx, const std::vector<Value>& bases,
                                                                Value& written) {
    std::vector<Value> resolved;
    bool changed = false;
    for (const Value& b : bases) {
        // Native handles stay in place even when they are no classes: a NamedTuple base is such a
        // handle, and make_class looks for it in the list returned from here.
        if (classify_base(ctx.heap, b).kind != BaseKind::NotClass || decode_native_handle(b)) {
            resolved.push_back(b);
            continue;
        }
        auto hook = py_getattr_by_name(ctx, b, "__mro_entries__");
        if (!hook) {
            PyError e = std::move(hook.error());
            // The error has two forms: a marker for an exception that is pending in the execution
            // state, or an error that carries its class name. In both, only AttributeError means
            // that the base has no hook, and anything else is passed up.
            const bool missing = e.is_raised_marker() ? pending_exception_is_instance(interp(ctx), "AttributeError")
                                                      : e.kind() == ErrorKindTag::Exception && e.detail()->class_name == "AttributeError";
            if (!missing) return fail(std::move(e));
            // The missing attribute has been dealt with, so the pending exception must be cleared.
            // Left in place, it would still be pending when the class body runs.
            if (e.is_raised_marker()) ctx.exec.pending_exception.reset();
        }
        if (!hook || !*hook) {
            // A base that is no class and has no hook stays in the list, and py_check_class_bases
            // reports it.
            resolved.push_back(b);
            continue;
        }
        // The tuple of the bases as written is made once, at the first hook, and every hook gets
        // that same tuple. `written` stays absent when no base has a hook, and make_class then
        // binds no `__orig_bases__`.
        if (!changed) {
            TRY_ASSIGN(t, tuple_of(ctx, bases));
            written = t;
            ctx.heap.push_root(written);
        }
        changed = true;
        Value args[1] = {written};
        TRY_ASSIGN(entries, call_with(ctx, **hook, args));
        const HeapSlot* es = ctx.heap.get_if_object(entries);
        const auto* items = es ? std::get_if<TuplePayload>(&es->object) : nullptr;
        if (!items) return fail(PyError::type_error("__mro_entries__ must return a tuple"));
        // The answer takes the base's place, however many entries it has. For `(X, B)` where X's
        // hook returns (P, Q) the bases become [P, Q, B], and an empty tuple drops X. The entries
        // are made roots because the returned tuple may be freed while they are held only in this
        // list.
        for (const Value& v : items->items) {
            ctx.heap.push_root(v);
            resolved.push_back(v);
        }
    }
    if (!changed) return std::optional<std::vector<Value>>();
    return std::optional(std::move(resolved));
}

// Carries out a class statement: resolves the bases, picks layout and metaclass, runs the body in
// a new scope and collects its names. The class then comes from the NamedTuple helper, from the
// metaclass's own `__new__`, or from py_build_class. Bases and metaclass are settled before the
// body, because `__prepare__` must run first.
PyResult<Value> make_class(RuntimeContext& ctx, const ClassInfo& info, std::vector<Value> bases, Value metaclass) {
    Heap& heap = ctx.heap;
    ExecState& st = ctx.exec;
    ResourceMeter& meter = ctx.machine.meter;
    std::string name(heap.symbols.name_of(info.name));
    for (const Value& b : bases) heap.push_root(b);
    heap.push_root(metaclass);
    // Bases as written (Generic[T], List[int]) keep their tuple in __orig_bases__.
    Value written_bases = Value::absent();
    {
        TRY_ASSIGN(resolved, resolve_mro_entries(ctx, bases, written_bases));
        if (resolved) bases = std::move(*resolved);
    }
    // A NamedTuple base makes the class by the collections helper.
    std::size_t named_tuple = 0;
    for (const Value& b : bases) {
        auto d = decode_native_handle(b);
        if (!d) continue;
        if ((d->tag == DefinitionTag::ValueKind && d->value_kind &&
             (d->value_kind->name == "typing.NamedTuple" || d->value_kind->name == "NamedTuple")) ||
            (d->tag == DefinitionTag::NativeFunction && d->function && d->function->owner == "typing" &&
             d->function->name == "NamedTuple"))
            ++named_tuple;
    }
    // This tests the resolved bases, so whatever `__mro_entries__` put in the list counts as well.
    if (named_tuple && bases.size() != 1)
        return fail(PyError::type_error("can only inherit from a NamedTuple type and Generic"));
    std::vector<Value> user_bases;
    // A NamedTuple base is not a class and would be refused by py_check_class_bases. Layout,
    // metaclass and MRO are skipped for it too, as the helper decides them.
    if (!named_tuple) {
        TRY_ASSIGN(checked, py_check_class_bases(ctx, bases));
        user_bases = std::move(checked);
    }
    std::uint32_t layout = kObjectLayout;
    std::string exception_base;
    Value meta = metaclass;
    std::vector<Value> class_mro;
    if (!named_tuple) {
        TRY_ASSIGN(l, layout_from_bases(ctx, bases));
        layout = l;
        exception_base = exception_base_of(heap, bases);
        TRY_ASSIGN(m, choose_metaclass(ctx, bases, metaclass));
        meta = m;
        TRY_ASSIGN(mro, py_compute_mro(heap, meter, user_bases));
        class_mro = std::move(mro);
    }
    heap.push_root(meta);
    // The hooks `__prepare__`, `__new__` and `__init__` are looked up only on a program metaclass.
    // With plain `type` the class goes straight to py_build_class.
    const bool user_meta = class_record_of(heap, meta) != nullptr;
    // __prepare__ of a user metaclass.
    std::vector<std::pair<Symbol, Value>> initial;
    if (user_meta) {
        TRY_ASSIGN(hit, py_mro_lookup(ctx, meta, intern(ctx, "__prepare__")));
        if (hit) {
            TRY_ASSIGN(bound, py_descriptor_get(ctx, hit->value, meta, meta, hit->owner));
            TRY_ASSIGN(name_str, make_str(ctx, name));
            TRY_ASSIGN(bases_tuple, tuple_of(ctx, bases));
            Value args[2] = {name_str, bases_tuple};
            TRY_ASSIGN(prepared, call_with(ctx, bound, args));
            heap.push_root(prepared);
            const HeapSlot* ps = heap.get_if_object(prepared);
            if (!ps) return fail(PyError::unsupported("metaclass __prepare__() must return a mapping"));
            if (ps->kind() != HeapObjectKind::Dict)
                return fail(PyError::unsupported("metaclass __prepare__() must return a dict in this slice"));
            TRY_ASSIGN(ns, namespace_from_dict(ctx, prepared, "metaclass namespace keys must be strings", false));
            // The entries are copied into the body's starting names, so the body writes to its own
            // scope and the prepared dict itself stays as it was.
            for (const NamespaceEntry& e : ns.entries()) initial.emplace_back(e.symbol, e.value);
        }
    }
    // The reference into the frame stack is taken only after the `__prepare__` call, which can
    // push frames of its own. Scope and globals are copied out because running the body pushes a
    // frame as well.
    const Frame& outer = st.frames.back();
    Value outer_scope = outer.scope, globals = outer.globals;
    const Symbol module_sym = intern(ctx, "__module__");
    if (written_bases.is_present()) initial.emplace_back(intern(ctx, "__orig_bases__"), written_bases);
    // A `__module__` supplied by `__prepare__` is kept. Otherwise the class takes the `__name__`
    // of the globals the statement runs in, and if there is none it is left to py_build_class.
    if (std::none_of(initial.begin(), initial.end(), [&](const auto& e) { return e.first == module_sym; })) {
        TRY_ASSIGN(module_name, scope_get_symbol(heap, globals, intern(ctx, "__name__")));
        if (module_name) initial.emplace_back(module_sym, *module_name);
    }
    // The qualified name is in the namespace while the body runs (the functions it defines take
    // theirs from it) and becomes the class's own afterwards.
    const Symbol qualname_sym = intern(ctx, "__qualname__");
    TRY_ASSIGN(qualname, qualified_name(ctx, outer, name));
    {
        TRY_ASSIGN(q, make_str(ctx, qualname));
        initial.emplace_back(qualname_sym, q);
    }
    // The body.
    std::size_t nslots = info.code->local_names ? info.code->local_names->size() : 0;
    // Every local slot starts absent, so a name that the body never binds can be told from one
    // bound to None when the names are collected.
    TRY_ASSIGN(ns_value, bind_locals(interp(ctx), meter, outer_scope, info.code->local_names,
                                     std::vector<Value>(nslots, Value::absent()), initial));
    heap.push_root(ns_value);
    FrameDescriptor d{std::nullopt, ns_value, globals, Value::absent(), true, true};
    SliceResult r = run_code_synchronously(ctx, info.code, d);
    if (!r) {
        PyError e = std::move(r.error().error);
        auto k = e.kind();
        // Python exceptions, which the program can catch, keep their message unchanged, and so
        // does an error without a kind. Other errors get the class name and position added. With
        // nested class statements each level adds its own line, the innermost first.
        if (k && *k != ErrorKindTag::Exception && *k != ErrorKindTag::OsError) {
            const SourceSpan& at = r.error().position;
            if (auto* detail = e.detail())
                detail->message += fmt::format("\n in class {} at line {}, column {}", name, at.line, at.column);
        }
        return fail(std::move(e));
    }
    switch (r->kind) {
        case StepOutcome::Halt: break;
        case StepOutcome::Return: return fail(PyError::unsupported("'return' outside function"));
        case StepOutcome::Yield: return fail(PyError::unsupported("'yield' outside function"));
        case StepOutcome::Exit: return fail(PyError::unsupported(fmt::format("class body exited with status {}", r->status)));
        default: panic(fmt::format("a class body cannot end with {}", debug_text(*r)));
    }
    // The namespace entries, in order.
    Namespace ns;
    {
        TRY_ASSIGN(body, scope_of(heap, ns_value));
        for (const NamespaceEntry& e : body->entries()) ns.insert(e.symbol, e.value);
        // Names that the code resolved to numbered slots are not among the scope's entries, so
        // they are added from the slots. An absent slot belongs to a name the body did not bind,
        // or deleted, and must not become a class attribute.
        if (body->slot_names)
            for (std::size_t i = 0; i < body->slots.size(); ++i)
                if (body->slots[i].is_present()) ns.insert((*body->slot_names)[i], body->slots[i]);
    }
    // Taken out so that it does not become an ordinary class attribute. If the body assigned
    // `__qualname__` itself, that value is found here and wins, but it must be a str.
    if (auto q = ns.remove(qualname_sym)) {
        TRY_ASSIGN(text, str_view(heap, *q));
        if (!text) {
            TRY_ASSIGN(tn, type_name(ctx, *q));
            return fail(PyError::type_error(fmt::format("type __qualname__ must be a str, not {}", tn)));
        }
        qualname = std::string(*text);
    }
    // For a class at module level the qualified name equals the name, and nothing is stored. For
    // Inner inside Outer, "Outer.Inner" differs from "Inner" and is written to the record. This
    // can be done only after the class exists, so both ways of making it call this.
    auto set_qualname = [&](Value cls) -> PyStatus {
        if (qualname == name) return {};
        TRY_ASSIGN(m, heap.slot_mut(cls));
        if (auto* c = std::get_if<ClassPayload>(&m->object)) c->record->qualname = qualname;
        return {};
    };
    const Symbol doc_sym = intern(ctx, "__doc__");
    // `__doc__` is bound in every class, to None if there is no docstring, so that a lookup does
    // not go on to a base's text. A `__doc__` assigned in the body is kept.
    if (!ns.get(doc_sym)) {
        Value doc = Value::none();
        if (info.code->docstring) {
            TRY_ASSIGN(s, make_str(ctx, *info.code->docstring));
            doc = s;
        }
        ns.insert(doc_sym, doc);
    }
    if (named_tuple) {
        std::vector<Value> field_names;
        std::vector<std::string> seen;
        // A name annotated twice gives one field, at the place of its first annotation.
        for (const std::string& f : info.annotated_names) {
            if (std::find(seen.begin(), seen.end(), f) != seen.end()) continue;
            seen.push_back(f);
            TRY_ASSIGN(s, make_str(ctx, f));
            field_names.push_back(s);
        }
        TRY_ASSIGN(fields, tuple_of(ctx, std::move(field_names)));
        TRY_ASSIGN(ns_dict, dict_of_entries(ctx, ns.entries()));
        TRY_ASSIGN(name_str, make_str(ctx, name));
        Value module = Value::none();
        if (const Value* m = ns.get(module_sym)) module = *m;
        // An already loaded collections module is used as it is; the import runs only when the
        // program has not loaded it yet.
        std::optional<Value> collections = heap.find_module("collections");
        if (!collections) {
            EngineRuntime rt(ctx);
            TRY_ASSIGN(imported, rt.import_module("collections"));
            collections = imported;
        }
        std::optional<Value> helper;
        if (collections) {
            TRY_ASSIGN(scope, module_submodule_slot(heap, *collections, "collections"));
            TRY_ASSIGN(h, namespace_get_str(heap, scope, "_namedtuple_from_class"));
            helper = h;
        }
        if (!helper) return fail(PyError::unsupported("collections._namedtuple_from_class is missing"));
        // The helper's result is the result of the whole statement. The steps below, from member
        // collection to `__init_subclass__`, do not run for a NamedTuple.
        Value args[4] = {name_str, fields, ns_dict, module};
        return call_with(ctx, *helper, args);
    }
    // Annotated fields and enumeration members.
    ClassSpec spec;
    // `x: int = 3` becomes the field x with default 3, and `x: int` becomes x with an absent
    // value. The fields are recorded for every class, and mark_dataclass later builds on them.
    for (const std::string& f : info.annotated_names) {
        TRY_ASSIGN(sym, heap.symbols.intern(f, meter));
        const Value* v = ns.get(sym);
        spec.fields.emplace_back(f, v ? *v : Value::absent());
    }
    if (has_enum_base(heap, bases, class_mro)) {
        // Functions and descriptors (properties, class and static methods, instances of classes
        // with __get__, __set__ or __delete__) stay attributes; the other public names are members.
        const Symbol descriptor_names[] = {intern(ctx, "__get__"), intern(ctx, "__set__"), intern(ctx, "__delete__")};
        const std::vector<NamespaceEntry> entries(ns.entries().begin(), ns.entries().end());
        for (const NamespaceEntry& e : entries) {
            // Names with a leading underscore are never members, which also keeps `__module__`,
            // `__doc__` and the methods with double underscores out.
            if (heap.symbols.name_of(e.symbol).starts_with("_")) continue;
            const HeapSlot* s = heap.get_if_object(e.value);
            if (s && (s->kind() == HeapObjectKind::Function || s->kind() == HeapObjectKind::Property ||
                      s->kind() == HeapObjectKind::StaticMethod || s->kind() == HeapObjectKind::ClassMethod))
                continue;
            TRY_ASSIGN(owner, instance_class_value(heap, interp(ctx).types, e.value));
            bool descriptor = false;
            // The three descriptor methods are looked up on the class of the value, so one
            // inherited from a base counts too. With `RED = 1` and an instance of a class that has
            // `__get__` in the same body, only RED becomes a member.
            if (owner)
                for (Symbol name : descriptor_names) {
                    TRY_ASSIGN(hit, class_lookup(ctx, *owner, name));
                    if (hit) descriptor = true;
                }
            if (descriptor) continue;
            spec.members.emplace_back(e.symbol, e.value);
        }
        // Members with a builtin payload would otherwise show the payload type's repr and str.
        // Wrappers for Enum's slots are bound in the class itself, where they win over the bases,
        // unless the body defines its own. py_build_class turns them into Enum's slot functions.
        if (layout < kObjectLayout)
            for (DunderSlot slot : {DunderSlot::Repr, DunderSlot::String}) {
                const Symbol sym = intern(ctx, dunder_name(slot));
                if (!ns.get(sym))
                    ns.insert(sym, intern_static_definition(StaticDefinition::of_slot_wrapper(
                                       std::uint8_t(slot), type_id(BuiltinType::Enum))));
            }
    }
    std::vector<Value> bases_copy = bases;
    if (user_meta) {
        // A metaclass without its own `__new__` falls through to the general path below, and its
        // `__init__` is run there.
        TRY_ASSIGN(hit, py_mro_lookup(ctx, meta, intern(ctx, "__new__")));
        if (hit) {
            TRY_ASSIGN(bound, py_descriptor_get(ctx, hit->value, meta, meta, hit->owner));
            TRY_ASSIGN(name_str, make_str(ctx, name));
            TRY_ASSIGN(bases_tuple, tuple_of(ctx, bases));
            TRY_ASSIGN(ns_dict, dict_of_entries(ctx, ns.entries()));
            Value args[4] = {meta, name_str, bases_tuple, ns_dict};
            // A plain function found on the metaclass receives it explicitly (`__new__` is static).
            const HeapSlot* hs = heap.get_if_object(hit->value);
            // A `def __new__(mcs, name, bases, ns)` gets all four arguments. For other kinds of
            // callable, binding has supplied the metaclass already, so the span starts at the name
            // and has three.
            const bool plain = hs && hs->kind() == HeapObjectKind::Function;
            TRY_ASSIGN(made, call_with(ctx, plain ? hit->value : bound, plain ? std::span<const Value>(args, 4)
                                                                              : std::span<const Value>(args + 1, 3)));
            heap.push_root(made);
            if (!heap.get_if_object(made)) return fail(PyError::unsupported("metaclass __new__() must return a class"));
            if (!class_record_of(heap, made))
                return fail(PyError::unsupported("metaclass __new__() must return a class in this slice"));
            // `__qualname__` was removed from the namespace, so the dict given to the metaclass
            // did not have it, and the class learns its qualified name here.
            TRY_DO(set_qualname(made));
            // type.__new__ ran __init_subclass__ when it made the class.
            Value init_args[3] = {name_str, bases_tuple, ns_dict};
            // `__init__` gets the same name, bases and dict objects as `__new__`, so it sees what
            // `__new__` changed in the dict.
            TRY_DO(run_metaclass_init(ctx, meta, made, init_args));
            return made;
        }
    }
    spec.name = name;
    spec.bases = bases;
    spec.class_mro = std::move(class_mro);
    spec.ns = std::move(ns);
    spec.metaclass = meta;
    spec.layout = layout;
    spec.exception_base = std::move(exception_base);
    // Copied before the spec is moved into py_build_class, because the metaclass's `__init__`
    // needs the body's names afterwards.
    std::vector<NamespaceEntry> entries = spec.ns.entries();
    TRY_ASSIGN(cls, py_build_class(ctx, std::move(spec)));
    heap.push_root(cls);
    // The qualified name is set before the hooks run, so `__init_subclass__` and the metaclass's
    // `__init__` already see it. The order of those two is the one Python uses: subclass hook
    // first, metaclass `__init__` last.
    TRY_DO(set_qualname(cls));
    TRY_DO(run_init_subclass(ctx, cls, bases_copy));
    if (user_meta) {
        TRY_ASSIGN(name_str, make_str(ctx, name));
        TRY_ASSIGN(bases_tuple, tuple_of(ctx, bases_copy));
        TRY_ASSIGN(ns_dict, dict_of_entries(ctx, entries));
        Value init_args[3] = {name_str, bases_tuple, ns_dict};
        TRY_DO(run_metaclass_init(ctx, meta, cls, init_args));
    }
    return cls;
}

}  // namespace tw::py::vm
