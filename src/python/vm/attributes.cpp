/*
 * Reads, stores and deletes attributes for the values of the Python VM. A read enters at
 * py_getattr, which runs a program-defined `__getattribute__` or py_generic_getattr, and then
 * py_getattr_fallback, which may try `__getattr__`; class lookups walk the MRO and hand what they
 * find to py_bind_special_method, which binds it or calls its getter. Stores and deletes enter at
 * py_setattr and py_delattr and branch on the kind of the target. A lookup has three outcomes: an
 * error, an empty result for a missing name, or a value. The heap, its roots, the symbol table and
 * the work meter come from the shared RuntimeContext, and a change to a class must end with
 * refresh_slots so that its dunder slots follow its namespace.
 */
#include "python/vm/attributes.h"

#include <fmt/format.h>

#include <algorithm>

#include "kernel/machine.h"
#include "python/vm/protocol_support.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/objects/descriptors.h"
#include "python/objects/instance.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"
#include "python/vm/native_runtime.h"
#include "python/vm/exceptions.h"
#include "python/vm/generators.h"
#include "python/vm/engine.h"
#include "python/vm/exec_state.h"
#include "python/vm/namespace.h"
#include "python/vm/runtime_context.h"
#include "python/vm/slot_call.h"
#include "python/vm/values.h"

namespace tw::py {

using protocol::charge_native;
using protocol::meter_of;
using protocol::types_of;

namespace {


using Found = std::optional<Value>;

StoreContext store_context(RuntimeContext& ctx) { return {ctx.heap, ctx.roots, ctx.machine.meter}; }

// The modeled size of one new name in a scope or a class namespace. Giving a present name another
// value adds nothing.
constexpr std::uint64_t kClassEntryBytes = 48;
// The modeled size of one more item in an exception's args. It is charged for the growth over the
// old args, not for their whole length.
constexpr std::uint64_t kArgsElementBytes = 24;

const HeapSlot* heap_slot(RuntimeContext& ctx, Value v) { return ctx.heap.get_if_object(v); }

// Null for whatever holds no class payload, and that includes the handles of builtin types, which
// are native values and not heap objects. Callers that accept both kinds of class go through
// py_as_class.
const ClassRecord* class_record(const Heap& heap, Value v) {
    const HeapSlot* s = heap.get_if_object(v);
    if (!s) return nullptr;
    auto* c = std::get_if<ClassPayload>(&s->object);
    return c ? c->record.get() : nullptr;
}

bool is_kind(const HeapSlot* s, HeapObjectKind k) { return s && s->kind() == k; }

PyResult<Value> make_str(RuntimeContext& ctx, std::string text) {
    return new_str(ctx.heap, std::move(text), ctx.roots, meter_of(ctx));
}

// Whether a heap object is an instance of a program class.
PyResult<std::optional<Value>> program_class_of(RuntimeContext& ctx, Value v) {
    return instance_class_value(ctx.heap, types_of(ctx), v);
}

// Whether the value's type is, or derives from, BaseException.
bool is_exception_instance(RuntimeContext& ctx, Value v) {
    const HeapSlot* s = heap_slot(ctx, v);
    if (!s || s->kind() == HeapObjectKind::Class) return false;
    // A failed subtype test reads as false, so callers get a plain yes or no and must not expect
    // an error to surface here.
    auto r = types_of(ctx).is_subtype(s->type_id, type_id(BuiltinType::Exception));
    return r && *r;
}

// Native handles stand for builtin functions, types, getters and modules. For other values the
// result is empty, so a caller can test the tag without first checking what sort of value it has.
std::optional<StaticDefinition> definition(Value v) {
    if (!v.is_native()) return std::nullopt;
    return decode_native_handle(v);
}
bool is_tag(Value v, DefinitionTag tag) {
    auto d = definition(v);
    return d && d->tag == tag;
}

PyResult<Value> call_getter(RuntimeContext& ctx, const NativeProperty* getter, Value receiver) {
    EngineRuntime rt(ctx);
    return getter->getter(rt, receiver);
}

PyResult<Value> bound_method(RuntimeContext& ctx, Value function, Value receiver, Value owner) {
    return ctx.heap.allocate_bound_method(BoundMethodPayload{function, receiver, owner}, ctx.roots, meter_of(ctx));
}

// Reads a name from an object's attribute storage.
PyResult<Found> stored_attribute(RuntimeContext& ctx, Value obj, std::optional<Symbol> symbol) {
    // Storage is keyed by symbol, so a name that has no symbol cannot have been stored. The lookup
    // then ends as a miss and not as an error.
    if (!symbol || !obj.is_object()) return Found();
    TRY_ASSIGN(v, instance_get_attr(ctx.heap, obj, *symbol));
    if (v) return Found(ctx.heap.clone_value(*v));
    return Found();
}

// A name in a namespace object (a scope) without walking its parents.
PyResult<Found> namespace_lookup(RuntimeContext& ctx, Value scope, std::optional<Symbol> symbol) {
    if (!symbol) return Found();
    TRY_ASSIGN(ns, scope_of(ctx.heap, scope));
    if (const Value* v = ns->find(*symbol)) return Found(ctx.heap.clone_value(*v));
    return Found();
}

// Binds `name` in a scope object, growing its modeled size for a new entry.
PyStatus scope_store(RuntimeContext& ctx, Value scope, Symbol symbol, std::optional<Value> value) {
    // A name lives either in one of the scope's numbered slots or in its symbol map. The size is
    // charged before the mutable slot is taken, so a refused charge leaves the scope as it was.
    TRY_ASSIGN(ns, scope_of(ctx.heap, scope));
    const auto slot = Namespace::slot_index(ns->slot_names.get(), symbol);
    if (!slot && value && !ns->get(symbol))
        TRY_DO(ctx.heap.update_object_size(scope, kClassEntryBytes, ctx.roots, meter_of(ctx)));
    TRY_ASSIGN(mut, ctx.heap.slot_mut(scope));
    Namespace& target = *std::get<NamespacePayload>(mut->object).scope;
    // A slotted name is written in place: with three slots and index 2, a store fills slots[2] and
    // a delete puts the absent value there, so the slot numbers of the other names do not move.
    // This path returns before note_scope_change, which is called for changes to the map.
    if (slot && *slot < target.slots.size()) {
        target.slots[*slot] = value.value_or(Value::absent());
        return {};
    }
    if (value) target.insert(symbol, *value);
    else target.remove(symbol);
    vm::note_scope_change(ctx, scope);
    return {};
}

// The slot must hold a module, since std::get throws for another payload. The view points into the
// slot's own string and must not outlive it.
std::string_view module_name_of(const HeapSlot* s) { return std::get<ModulePayload>(s->object).name; }

// Calls a program-defined descriptor method (`__get__`, `__set__`, `__delete__`) of `descriptor`.
PyResult<Found> call_descriptor_method(RuntimeContext& ctx, Value descriptor, std::string_view method,
                                       std::span<const Value> args) {
    TRY_ASSIGN(cls, program_class_of(ctx, descriptor));
    // An empty result means that the descriptor's class has no such method, and the caller goes on
    // with its plain store or delete. A result with a value, even None, means that the method ran
    // and the operation is done.
    if (!cls) return Found();
    auto symbol = ctx.heap.symbols.lookup(method);
    TRY_ASSIGN(hit, py_mro_lookup(ctx, *cls, symbol));
    if (!hit) return Found();
    // The method is bound to the descriptor itself, not to the object whose attribute is being
    // changed. That object travels as the first item of `args`.
    TRY_ASSIGN(bound, py_descriptor_get(ctx, hit->value, descriptor, *cls, hit->owner));
    TRY_ASSIGN(r, call_value(ctx, bound, args));
    return Found(r);
}

// The attributes of class objects.
PyResult<Found> class_object_attribute(RuntimeContext& ctx, Value obj, std::optional<Symbol> symbol, TypeId mtid) {
    auto ctid = py_as_class(ctx, obj);
    if (!ctid) return fail(PyError::unsupported("class has no registered type"));
    // The metaclass is searched first, but apart from a native getter its hit is held back until
    // the class and its own MRO have been tried. An attribute of the class thus hides a plain one
    // of the metaclass.
    TRY_ASSIGN(meta, py_type_lookup(ctx, mtid, symbol));
    // A native getter of the metaclass (`__dict__`, `__class__`) answers for the class.
    if (meta && is_tag(meta->value, DefinitionTag::NativeGetter))
        return py_bind_special_method(ctx, meta->value, obj, mtid, meta->owner);
    TRY_ASSIGN(own, py_type_lookup(ctx, *ctid, symbol));
    // There is no receiver when a class's own attribute is read through the class, so a function
    // comes back unbound and a property comes back as itself.
    if (own) return py_bind_special_method(ctx, own->value, std::nullopt, *ctid, own->owner);
    if (!meta) return Found();
    // A class method of the metaclass binds to the metaclass, as it does for any instance.
    if (const HeapSlot* m = heap_slot(ctx, meta->value); m && m->kind() == HeapObjectKind::ClassMethod)
        return py_bind_special_method(ctx, meta->value, std::nullopt, mtid, meta->owner);
    // For anything else found on the metaclass the class is the instance, so a function of the
    // metaclass binds with the class as its first argument.
    return py_bind_special_method(ctx, meta->value, obj, mtid, meta->owner);
}

// super(start, receiver).name.
PyResult<Found> super_attribute(RuntimeContext& ctx, const SuperPayload sp, std::optional<Symbol> symbol,
                                std::string_view name) {
    TypeRegistry& types = types_of(ctx);
    auto start = py_as_class(ctx, sp.type);
    if (!start) return fail(PyError::unsupported("super() start has an invalid class"));
    if (!sp.object.is_object()) return fail(PyError::unsupported("super() receiver is not an instance or class"));
    const HeapSlot* rs = heap_slot(ctx, sp.object);
    if (!rs) return fail(PyError::unsupported(Heap::stale_reference_message()));
    TypeId rt;
    TRY_ASSIGN(rcls, program_class_of(ctx, sp.object));
    // The type whose MRO is walked depends on the receiver. An instance gives its own type. A
    // class gives itself when it derives from `start`, as in a class method, and otherwise its
    // metaclass, as when super() is used inside a metaclass's method.
    if (rcls) {
        rt = rs->type_id;
    } else if (rs->kind() == HeapObjectKind::Class) {
        auto rid = py_as_class(ctx, sp.object);
        if (!rid) return fail(PyError::unsupported("super() receiver has an invalid class"));
        TRY_ASSIGN(sub, types.is_subtype(*rid, *start));
        rt = sub ? *rid : rs->type_id;
    } else {
        return fail(PyError::unsupported("super() receiver is not an instance or class"));
    }
    TRY_ASSIGN(rrec, types.get(rt));
    const std::vector<TypeId> mro = rrec->mro;
    // The stored MRO leaves out the type itself, so index 0 is already the next type after it.
    // With D's MRO as [B, C, A], super(D, d) begins at 0 and looks in B first, while super(B, d)
    // finds B at 0, begins at 1 and looks in C first.
    std::size_t begin = 0;
    if (rt != *start) {
        auto it = std::find(mro.begin(), mro.end(), *start);
        if (it == mro.end())
            return fail(PyError::unsupported("super(type, obj): obj is not an instance or subtype of type"));
        begin = std::size_t(it - mro.begin()) + 1;
    }
    if (symbol) {
        for (std::size_t i = begin; i < mro.size(); ++i) {
            TRY_DO(python_charge_work(meter_of(ctx), 1));
            TRY_ASSIGN(rec, types.get(mro[i]));
            // For a type with a class object the namespace of the class record is read in place of
            // the registry's, because that is the one py_set_class_attr writes to.
            const Namespace* ns = &rec->namespace_;
            if (const ClassRecord* c = class_record(ctx.heap, rec->class_value)) ns = &c->namespace_;
            if (const Value* v = ns->get(*symbol)) {
                Value found = ctx.heap.clone_value(*v);
                // The value found is bound to the original receiver and to its full type `rt`, not
                // to the type where it was found, so a class method called through super() still
                // gets the most derived class.
                return py_bind_special_method(ctx, found, sp.object, rt, mro[i]);
            }
        }
    }
    return fail(PyError::unsupported(fmt::format("super object has no attribute {}", name)));
}

// `__module__`, `__mro__` and `__bases__` of builtin class handles, and `__name__` of builtin
// function handles, native rows and native modules.
PyResult<Found> class_metadata_attribute(RuntimeContext& ctx, Value obj, std::string_view name) {
    auto d = definition(obj);
    // Only native handles and program classes have anything to answer here. Other values leave at
    // once with an empty result, which lets instance_lookup end with this call for every value
    // that is left over.
    if (!d && !class_record(ctx.heap, obj)) return Found();
    if (name == "__name__") {
        if (!d) return Found();
        switch (d->tag) {
            case DefinitionTag::Function: {
                TRY_ASSIGN(s, make_str(ctx, std::string(builtin_function_name(std::uint8_t(d->number)))));
                return Found(s);
            }
            case DefinitionTag::NativeFunction:
            case DefinitionTag::NativeMethod:
            case DefinitionTag::NativeClassMethod: {
                TRY_ASSIGN(s, make_str(ctx, std::string(d->function->name)));
                return Found(s);
            }
            case DefinitionTag::BuiltinType: {
                TRY_ASSIGN(s, make_str(ctx, std::string(builtin_type_name(d->number))));
                return Found(s);
            }
            case DefinitionTag::ExceptionType: {
                TRY_ASSIGN(s, make_str(ctx, std::string(d->name)));
                return Found(s);
            }
            case DefinitionTag::Module: {
                TRY_ASSIGN(s, make_str(ctx, std::string(d->module->name)));
                return Found(s);
            }
            // Handles of the remaining tags have no name to give, so the lookup counts as a miss
            // and the caller picks the error.
            default: return Found();
        }
    }
    auto id = py_as_class(ctx, obj);
    // A program class passes this line for `__mro__` and `__bases__` alone. For other names it has
    // had its answer, or its miss, from class_object_attribute.
    if (!id || (class_record(ctx.heap, obj) && name != "__mro__" && name != "__bases__")) return Found();
    TRY_ASSIGN(rec, types_of(ctx).get(*id));
    if (name == "__module__") {
        std::string module = "builtins";
        if (!d) return Found();
        if (d->tag == DefinitionTag::ExceptionType) {
            // An exception takes its module from its table row. Another type takes the part of its
            // registered name before the first dot, so a type registered as "a.b" gives "a" and
            // one registered as "int" keeps "builtins".
            if (const ExceptionClassRow* row = exception_class_by_name(d->name)) module = row->module;
        } else if (auto dot = rec->name.find('.'); dot != std::string::npos) {
            module = rec->name.substr(0, dot);
        }
        TRY_ASSIGN(s, make_str(ctx, std::move(module)));
        return Found(s);
    }
    if (name == "__mro__" || name == "__bases__") {
        std::vector<TypeId> ids = name == "__bases__" ? rec->bases : rec->mro;
        std::vector<Value> items;
        // The registry's MRO does not contain the type itself, while Python's `__mro__` starts
        // with it, so the object asked is put in front. `__bases__` gets no such entry.
        if (name == "__mro__") items.push_back(obj);
        for (TypeId t : ids) {
            TRY_ASSIGN(v, py_type_value(ctx, t));
            items.push_back(v);
        }
        TRY_ASSIGN(t, ctx.heap.allocate_object(TuplePayload{std::move(items)}, ctx.roots, meter_of(ctx)));
        return Found(t);
    }
    return Found();
}

// Attributes answered by the fields of builtin heap objects (step 8 of the default lookup).
PyResult<Found> heap_object_attribute(RuntimeContext& ctx, Value obj, const HeapSlot* slot,
                                      std::optional<Symbol> symbol, std::string_view name, bool& answered) {
    // `answered` tells the caller whether an empty result is final. It starts true, so a slice
    // asked for an unknown name is a plain miss; the cases that set it false send instance_lookup
    // on to class_metadata_attribute.
    answered = true;
    switch (slot->kind()) {
        case HeapObjectKind::Function: {
            const FunctionRecord& f = *std::get<FunctionPayload>(slot->object).record;
            if (name == "__name__") {
                TRY_ASSIGN(s, make_str(ctx, f.name));
                return Found(s);
            }
            // Stored attributes come before the computed `__doc__` and `__module__`, so an
            // assigned docstring hides the one in the code. `__name__` is answered earlier because
            // its assigned value goes to the function record and not to attribute storage.
            TRY_ASSIGN(stored, stored_attribute(ctx, obj, symbol));
            if (stored) return stored;
            if (name == "__doc__") {
                // The first statement's string, as for classes and modules.
                if (!f.code || !f.code->docstring) return Found(Value::none());
                TRY_ASSIGN(doc, make_str(ctx, *f.code->docstring));
                return Found(doc);
            }
            // A function's module is the `__name__` that its globals hold at the time of the read,
            // so it follows later changes to that global.
            if (name == "__module__" && f.globals.is_object()) {
                auto sym = ctx.heap.symbols.lookup("__name__");
                TRY_ASSIGN(m, namespace_lookup(ctx, f.globals, sym));
                if (m) return m;
            }
            answered = false;
            return Found();
        }
        case HeapObjectKind::BoundMethod: {
            const BoundMethodPayload b = std::get<BoundMethodPayload>(slot->object);
            if (name == "__self__") return Found(b.receiver);
            // A bound builtin method has no function value: its `function` is absent and `owner`
            // holds the handle of the native method. That handle is what `__func__` gives and
            // where `__name__` is taken from.
            if (name == "__func__") return Found(b.function.is_present() ? b.function : b.owner);
            if (name == "__name__" && b.function.is_absent()) {
                // A builtin method bound to its receiver: the method's own name.
                TRY_ASSIGN(found, class_metadata_attribute(ctx, b.owner, name));
                if (found) return found;
            }
            if (name == "__class__" || b.function.is_absent()) {
                answered = false;
                return Found();
            }
            // Names not answered above are read from the underlying function, so the docstring of
            // a bound method is its function's. `__class__` must not take this path, or a bound
            // method would report the function's class.
            return py_getattr(ctx, b.function, std::nullopt, name);
        }
        case HeapObjectKind::GenericAlias: {
            const GenericAliasPayload& g = std::get<GenericAliasPayload>(slot->object);
            if (name == "__origin__") return Found(g.origin);
            if (name == "__args__") {
                TRY_ASSIGN(t, ctx.heap.allocate_object(TuplePayload{g.args}, ctx.roots, meter_of(ctx)));
                return Found(t);
            }
            return Found();
        }
        case HeapObjectKind::Slice: {
            const SlicePayload& s = std::get<SlicePayload>(slot->object);
            if (name == "start") return Found(s.start);
            if (name == "stop") return Found(s.stop);
            if (name == "step") return Found(s.step);
            return Found();
        }
        case HeapObjectKind::StaticMethod:
        case HeapObjectKind::ClassMethod: {
            Value wrapped = slot->kind() == HeapObjectKind::StaticMethod
                                ? std::get<StaticMethodPayload>(slot->object).callable
                                : std::get<ClassMethodPayload>(slot->object).callable;
            if (name == "__func__" || name == "__wrapped__") return Found(wrapped);
            // The wrapper forwards other names to the callable it holds. A callable without
            // `__isabstractmethod__` then reads as False, so code that asks whether a method is
            // abstract gets an answer and not a missing attribute.
            TRY_ASSIGN(r, py_getattr(ctx, wrapped, std::nullopt, name));
            if (!r && name == "__isabstractmethod__") return Found(Value::from_bool(false));
            return r;
        }
        default: answered = false; return Found();
    }
}

// Steps 5 to 9 of the default lookup, after the class and native-module steps.
PyResult<Found> instance_lookup(RuntimeContext& ctx, Value obj, std::optional<Symbol> symbol, std::string_view name) {
    Heap& heap = ctx.heap;
    TypeRegistry& types = types_of(ctx);
    TRY_ASSIGN(tid, py_type_id_of(heap, types, obj));
    TRY_ASSIGN(cls, program_class_of(ctx, obj));
    const HeapSlot* slot = heap_slot(ctx, obj);
    const bool class_object = is_kind(slot, HeapObjectKind::Class);
    const bool super_object = is_kind(slot, HeapObjectKind::Super);

    // Builtin values: their methods, slot wrappers and native properties.
    if (!cls && !class_object && !super_object) {
        // Program instances, classes and super objects are kept out of this block because each has
        // its own order of lookup further down. A hit that is none of the three native kinds below
        // is dropped here, and the later steps decide.
        TRY_ASSIGN(hit, py_type_lookup(ctx, tid, symbol));
        if (hit) {
            if (auto d = definition(hit->value)) {
                // Native methods and slot wrappers bind at once, without a look at stored
                // attributes.
                if (d->tag == DefinitionTag::NativeMethod || d->tag == DefinitionTag::SlotWrapper)
                    return py_bind_special_method(ctx, hit->value, obj, tid, hit->owner);
                if (d->tag == DefinitionTag::NativeGetter) {
                    // An exception's argument attributes (filename, lineno, ...) once assigned
                    // read what was stored.
                    if (is_exception_instance(ctx, obj)) {
                        TRY_ASSIGN(stored, stored_attribute(ctx, obj, symbol));
                        if (stored) return stored;
                    }
                    TRY_ASSIGN(v, call_getter(ctx, d->getter, obj));
                    return Found(v);
                }
            }
        }
    }

    // Modules.
    if (is_kind(slot, HeapObjectKind::Module)) {
        // The order for a module is: a data descriptor of the module type, the module's own
        // namespace, another attribute of the module type, and last a `__getattr__` function
        // defined in the module.
        const Value ns = std::get<ModulePayload>(slot->object).namespace_;
        TRY_ASSIGN(hit, py_type_lookup(ctx, tid, symbol));
        if (hit) {
            TRY_ASSIGN(data, py_is_data_descriptor(ctx, hit->value));
            if (data) return py_bind_special_method(ctx, hit->value, obj, tid, hit->owner);
        }
        TRY_ASSIGN(own, namespace_lookup(ctx, ns, symbol));
        if (own) return own;
        if (hit) return py_bind_special_method(ctx, hit->value, obj, tid, hit->owner);
        // `__class__` is kept from the module's `__getattr__`. For other names the hook gets the
        // name alone, since it is a plain function read from the namespace and not a bound method.
        if (name != "__class__") {
            TRY_ASSIGN(hook, namespace_lookup(ctx, ns, heap.symbols.lookup("__getattr__")));
            if (hook) {
                TRY_ASSIGN(key, make_str(ctx, std::string(name)));
                Value args[1] = {key};
                TRY_ASSIGN(r, call_value(ctx, *hook, args));
                return Found(r);
            }
        }
        return Found();
    }

    // Instances of program classes.
    if (cls) {
        if (!py_as_class(ctx, *cls)) return fail(PyError::unsupported("instance has no registered class"));
        TRY_ASSIGN(hit, py_type_lookup(ctx, tid, symbol));
        // For an exception, a stored value goes ahead even of a native getter, though a getter
        // counts as a data descriptor. Without this step an assigned field would go on reading as
        // the getter's value.
        if (hit && is_tag(hit->value, DefinitionTag::NativeGetter) && is_exception_instance(ctx, obj)) {
            TRY_ASSIGN(stored, stored_attribute(ctx, obj, symbol));
            if (stored) return stored;
        }
        // This is Python's usual precedence: a data descriptor of the class beats the instance's
        // storage, the storage beats everything else in the class, and a function or plain class
        // value comes last. The class is therefore searched once, before the storage, and its hit
        // is kept.
        if (hit) {
            TRY_ASSIGN(data, py_is_data_descriptor(ctx, hit->value));
            if (data) return py_bind_special_method(ctx, hit->value, obj, tid, hit->owner);
        }
        TRY_ASSIGN(stored, stored_attribute(ctx, obj, symbol));
        if (stored) return stored;
        if (hit) return py_bind_special_method(ctx, hit->value, obj, tid, hit->owner);
        return Found();
    }

    // Other heap objects.
    if (slot) {
        // These are instances of the builtin exception classes, which have no program class. Their
        // stored attributes are read here, and a `value` that was not assigned is worked out by
        // stop_iteration_value.
        if (is_exception_instance(ctx, obj)) {
            TRY_ASSIGN(stored, stored_attribute(ctx, obj, symbol));
            if (stored) return stored;
            if (name == "value") return vm::stop_iteration_value(ctx, obj);
        }
        if (class_object) {
            TRY_ASSIGN(found, class_object_attribute(ctx, obj, symbol, tid));
            if (found) return found;
            // The class's namespaces are tried before the computed metadata, so `__mro__` and
            // `__bases__` are built here when neither the class nor its metaclass supplies them.
            return class_metadata_attribute(ctx, obj, name);
        }
        if (super_object) return super_attribute(ctx, std::get<SuperPayload>(slot->object), symbol, name);
        bool answered = false;
        TRY_ASSIGN(r, heap_object_attribute(ctx, obj, slot, symbol, name, answered));
        if (answered) return r;
    }
    // Native handles also end here, with no heap slot at all, as do heap objects whose own fields
    // did not settle the name.
    return class_metadata_attribute(ctx, obj, name);
}

bool is_attribute_error(RuntimeContext& ctx, const PyError& e) {
    // An error takes one of two forms. A raised marker means that the exception object is pending
    // in the interpreter and must be examined there; otherwise the error carries its class name in
    // its detail. Both forms accept subclasses of AttributeError.
    if (e.is_raised_marker()) return pending_exception_is_instance(*ctx.interpreter, "AttributeError");
    const ErrorDetail* d = e.detail();
    return d && d->kind == ErrorKindTag::Exception && exception_name_is_subclass(d->class_name, "AttributeError");
}

// The dunder slots of a class and of every class deriving from it, rebuilt from their namespaces.
PyStatus refresh_slots(RuntimeContext& ctx, TypeId changed) {
    TypeRegistry& types = types_of(ctx);
    // One unit is paid for each registered type before the scan, because the loop visits all of
    // them to find those that derive from the changed class.
    TRY_DO(python_charge_work(meter_of(ctx), types.size()));
    const auto& dunders = types.dunder_symbols();
    for (TypeId id = 0; id < types.size(); ++id) {
        TRY_ASSIGN(rec, types.get(id));
        if (id != changed && std::find(rec->mro.begin(), rec->mro.end(), changed) == rec->mro.end()) continue;
        const ClassRecord* cls = class_record(ctx.heap, rec->class_value);
        if (!cls) continue;
        // The table starts empty and is filled from the class's own namespace, so a dunder that
        // was just deleted is not carried over. Inherited slots are not put in here:
        // resolve_from_mro follows set_declared and works from the declared tables.
        SlotTable declared{};
        for (std::size_t s = 0; s < kDunderSlotCount; ++s)
            if (const Value* v = cls->namespace_.get(dunders[s])) {
                declared[s].kind = SlotKind::Callable;
                declared[s].owner = id;
                declared[s].value = *v;
            }
        types.set_declared(id, declared);
        types.resolve_from_mro(id);
    }
    return {};
}

// obj.__dict__ = value for an instance of a program class.
PyStatus replace_dict(RuntimeContext& ctx, Value obj, Value value) {
    Heap& heap = ctx.heap;
    const HeapSlot* vs = heap_slot(ctx, value);
    // The pairs are gathered and their keys checked before the object is touched, so a value that
    // is no dictionary, or one non-string key, fails with the old attributes still in place.
    std::vector<std::pair<Value, Value>> pairs;
    if (vs && (vs->kind() == HeapObjectKind::Dict || vs->kind() == HeapObjectKind::DefaultDict)) {
        dict_table_of(const_cast<HeapObject&>(vs->object))->for_each_live([&](const DictSlot& s) {
            pairs.emplace_back(s.key, s.value);
        });
    } else if (is_kind(vs, HeapObjectKind::NamespaceDict)) {
        // The `__dict__` view of another object holds no table of its own. Its entries are read
        // from the namespace behind it, and their names are made into strings so that both sources
        // go through the same key check.
        const Value target = std::get<NamespaceDictPayload>(vs->object).namespace_;
        TRY_ASSIGN(entries, py_namespace_entries(heap, target));
        for (auto& [name, v] : entries) {
            TRY_ASSIGN(key, make_str(ctx, name));
            pairs.emplace_back(key, v);
        }
    } else {
        TRY_ASSIGN(tn, py_type_name(heap, types_of(ctx), value));
        return fail(PyError::type_error(fmt::format("__dict__ must be set to a dictionary, not a '{}'", tn)));
    }
    std::vector<NamespaceEntry> entries;
    entries.reserve(pairs.size());
    for (const auto& [key, v] : pairs) {
        TRY_ASSIGN(text, value_to_owned_string(heap, key));
        if (!text) {
            TRY_ASSIGN(tn, py_type_name(heap, types_of(ctx), key));
            return fail(PyError::type_error(fmt::format("namespace keys must be str, not {}", tn)));
        }
        TRY_ASSIGN(sym, heap.symbols.intern(*text, meter_of(ctx)));
        entries.push_back({sym, v});
    }
    TRY_ASSIGN(current, instance_attributes(heap, obj));
    TRY_DO(python_charge_work(meter_of(ctx), current.size() + entries.size()));
    // Later duplicates of a key replace the earlier value in place, as a dict would.
    std::vector<NamespaceEntry> unique;
    // The first position of a name is kept with its last value: a=1, b=2, a=3 becomes a=3, b=2.
    for (const NamespaceEntry& e : entries) {
        auto it = std::find_if(unique.begin(), unique.end(), [&](const NamespaceEntry& u) { return u.symbol == e.symbol; });
        if (it != unique.end()) it->value = e.value;
        else unique.push_back(e);
    }
    // The whole set is replaced in one call, so attributes missing from the new dictionary
    // disappear.
    return instance_replace_attributes(store_context(ctx), obj, unique);
}

// Sets an exception's args from a sequence or a range, and refuses other values. The caller must
// have checked that `obj` is a live heap object, since its slot is used without a test for null.
PyStatus store_exception_args(RuntimeContext& ctx, Value obj, Value value) {
    const HeapSlot* s = heap_slot(ctx, obj);
    if (!std::holds_alternative<ExceptionPayload>(s->object))
        return fail(PyError::unsupported("exception instance has a non-exception layout"));
    std::vector<Value> items;
    const HeapSlot* vs = heap_slot(ctx, value);
    if (const std::optional<SequenceItems> seq = vs ? sequence_items(vs->object) : std::nullopt) {
        items = seq->to_vector();
    } else if (is_kind(vs, HeapObjectKind::Range)) {
        // A range holds no items, so it is counted out here at one unit of work for each. With
        // start 5, stop 0 and step -2 the loop gives 5, 3 and 1; a negative step turns the end
        // test round.
        const RangePayload r = std::get<RangePayload>(vs->object);
        for (std::int64_t i = r.start; r.step > 0 ? i < r.stop : i > r.stop; i += r.step) {
            TRY_DO(python_charge_work(meter_of(ctx), 1));
            items.push_back(Value::from_int(i));
        }
    } else {
        return fail(PyError::unsupported("exception args must be a sequence"));
    }
    // Only growth is charged: going from one item to three adds 2 * 24 = 48 bytes, and a shorter
    // list gives nothing back. The charge comes before the change, so a refusal leaves the old
    // args in place.
    const std::size_t count = std::get<ExceptionPayload>(s->object).args.size();
    if (items.size() > count)
        TRY_DO(ctx.heap.update_object_size(obj, kArgsElementBytes * (items.size() - count), ctx.roots, meter_of(ctx)));
    TRY_ASSIGN(mut, ctx.heap.slot_mut(obj));
    std::get<ExceptionPayload>(mut->object).args = std::move(items);
    return {};
}

// The deleter of a function's own copy of its code, made when `__defaults__` or `__kwdefaults__`
// is assigned: the parameters' defaults and the counts that follow from them as the assigned
// values give them. It marks the copy as one the function may rewrite while it holds it alone.
struct SignatureCode {
    void operator()(const CodeObject* c) const noexcept { delete c; }
};

// Rewrites the signature facts of `code` for `positional` defaults of the positional parameters
// (the last of them, as many as there are) and `keyword` defaults of keyword-only parameters
// (by name); gives the default values in the order of `default_indices`.
std::vector<Value> rebuild_signature(const Heap& heap, CodeObject& code, std::span<const Value> positional,
                                     std::span<const std::pair<std::string, Value>> keyword) {
    // Defaults belong to the last positional parameters. With p = 3 and n = 2, `first` is 1 and
    // `skip` is 0, so parameters 1 and 2 take values 0 and 1. With p = 3 and n = 4, `first` is 0
    // and `skip` is 1, so the first value is passed over and parameters 0 to 2 take values 1 to 3.
    const std::size_t p = code.positional_count, n = positional.size();
    const std::size_t first = n >= p ? 0 : p - n, skip = n > p ? n - p : 0;
    std::vector<Value> values;
    // All facts that follow from the defaults are reset before the loop sets them again, because
    // `code` arrives with those of the former signature.
    code.default_indices.clear();
    code.required_positional_count = std::uint32_t(first);
    code.has_required_kwonly = false;
    for (std::size_t k = 0; k < code.parameters.size(); ++k) {
        ParamSlot& ps = code.parameters[k];
        ps.has_default = false;
        if (k < p) {
            if (k >= first) ps.has_default = true, values.push_back(positional[skip + k - first]);
        } else if (ps.kind == ParamKind::KeywordOnly) {
            // Keyword defaults are matched by the parameter's name. A name that fits no
            // keyword-only parameter of this function is passed over without an error.
            const std::string_view pname = heap.symbols.name_of(ps.symbol);
            for (const auto& [kname, v] : keyword)
                if (kname == pname) {
                    ps.has_default = true, values.push_back(v);
                    break;
                }
            // One keyword-only parameter left without a default is enough to set the flag. The
            // variadic parameters reach neither branch, so they get no default and do not count as
            // required.
            if (!ps.has_default) code.has_required_kwonly = true;
        }
        // The index is added in the same step as its value, so values[i] is the default of
        // parameter default_indices[i]. apply_function_defaults relies on this pairing when it
        // reads the record back.
        if (ps.has_default) code.default_indices.push_back(std::uint32_t(k));
    }
    // The shape is worked out again last, once the counts and default flags it may depend on have
    // their new values.
    code.plain_shape = plain_shape_of(code);
    return values;
}

// f.__defaults__ = value (a tuple, or None for none) or f.__kwdefaults__ = value (a dict, or None),
// for the calls that follow; `value` is checked.
// The work of copying `code`: one unit for every 16 of its entries and every 256 bytes of its
// constants' texts, and one for the copy.
std::uint64_t code_copy_units(const CodeObject& code) {
    std::uint64_t entries = code.instructions.size() + code.positions.size() + code.constants.size() +
                            code.call_sites.size() + code.functions.size() + code.classes.size() +
                            code.format_fields.size() + code.flag_lists.size() + code.syntax_messages.size() +
                            code.handler_names.size() + code.parameters.size() + code.default_indices.size();
    std::uint64_t text = 0;
    for (const CodeConstant& c : code.constants) text += c.text.size();
    for (const FormatFieldInfo& f : code.format_fields) text += f.spec.size();
    for (const std::vector<std::uint8_t>& flags : code.flag_lists) text += flags.size();
    for (const std::string& m : code.syntax_messages) text += m.size();
    // With 100 entries and 600 bytes of text this is 1 + 6 + 2 = 9 units. Both divisions round
    // down, and the leading 1 keeps the cost of a tiny function above zero.
    return 1 + entries / 16 + text / 256;
}

// Makes an assigned `__defaults__` or `__kwdefaults__` count for later calls. It collects the full
// set of defaults, the new ones of one kind and the present ones of the other, and lets
// rebuild_signature write them into a code object that belongs to this function. `keyword` selects
// the kind being replaced, and a function without code has nothing to change.
PyStatus apply_function_defaults(RuntimeContext& ctx, Value fn, bool keyword, Value value) {
    Heap& heap = ctx.heap;
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> named;
    {
        const HeapSlot* fs = heap.get_if_object(fn);
        const FunctionRecord& rec = *std::get<FunctionPayload>(fs->object).record;
        if (!rec.code) return {};
        const CodeObject& code = *rec.code;
        // The defaults of the other kind stay as they are.
        for (std::size_t i = 0; i < code.default_indices.size() && i < rec.defaults.size(); ++i) {
            const std::uint32_t k = code.default_indices[i];
            if (k < code.positional_count) {
                if (keyword) positional.push_back(rec.defaults[i]);
            } else if (!keyword && k < code.parameters.size()) {
                named.emplace_back(heap.symbols.name_of(code.parameters[k].symbol), rec.defaults[i]);
            }
        }
    }
    const HeapSlot* vs = heap.get_if_object(value);
    if (!keyword) {
        // None leaves the list empty, which takes away all defaults of this kind and makes their
        // parameters required again.
        if (auto* t = vs ? std::get_if<TuplePayload>(&vs->object) : nullptr) positional = t->items.to_vector();
        else if (!value.is_none()) return fail(PyError::type_error("__defaults__ must be set to a tuple object"));
    } else if (vs && (vs->kind() == HeapObjectKind::Dict || vs->kind() == HeapObjectKind::DefaultDict)) {
        dict_table_of(const_cast<HeapObject&>(vs->object))->for_each_live([&](const DictSlot& s) {
            // Keys that are not strings are skipped, since they cannot name a parameter.
            if (auto text = value_to_owned_string(heap, s.key); text && *text) named.emplace_back(std::move(**text), s.value);
        });
    } else if (!value.is_none()) {
        return fail(PyError::type_error("__kwdefaults__ must be set to a dict object"));
    }
    TRY_ASSIGN(mut, heap.slot_mut(fn));
    FunctionRecord& rec = *std::get<FunctionPayload>(mut->object).record;
    // The deleter type serves as a mark: finding SignatureCode means that an earlier assignment
    // made this copy, and a use count of 1 means that no one shares its ownership. Both are
    // needed, because the code from the definition must not change under other functions. The
    // const_cast is allowed because the copy was created as a non-const object.
    if (std::get_deleter<SignatureCode>(rec.code) && rec.code.use_count() == 1) {
        // Held by this function alone: rewritten in place (a running frame keeps reading it).
        rec.defaults = rebuild_signature(heap, const_cast<CodeObject&>(*rec.code), positional, named);
        return {};
    }
    // Held elsewhere too (the code of the definition, a generator, a run in progress, a copy of
    // the machine): a new copy, paid for by its size and the frames looked at, before it is made.
    // A frame that runs the code the function held owns it from now on.
    TRY_DO(python_charge_work(meter_of(ctx), code_copy_units(*rec.code) + ctx.exec.frames.size() / 16));
    for (Frame& f : ctx.exec.frames)
        if (f.code == rec.code.get() && !f.code_owner) f.code_owner = rec.code;
    // The copy is finished before the record is touched, so the function has its old signature
    // until both the code and the values are ready.
    auto copy = std::make_unique<CodeObject>(*rec.code);
    std::vector<Value> values = rebuild_signature(heap, *copy, positional, named);
    // This assignment drops the function's hold on the old code, which may be the last one. Frames
    // refer to code by a raw pointer, so those running it had to be given ownership before this
    // line, or they would go on reading freed memory.
    rec.code = CodeObjectPtr(copy.release(), SignatureCode{});
    rec.defaults = std::move(values);
    return {};
}

// Stores or, with an empty `value`, deletes an attribute of a function. `__name__` is written to
// the function record; other names go to attribute storage, and the two names for defaults also
// change how later calls are made.
PyStatus store_function_attr(RuntimeContext& ctx, Value fn, Symbol symbol, std::string_view name,
                             std::optional<Value> value) {
    if (name == "__name__") {
        std::optional<std::string> text;
        if (value) {
            TRY_ASSIGN(t, value_to_owned_string(ctx.heap, *value));
            text = std::move(t);
        }
        // `text` is empty both for a value that is not a string and for a delete, so `del
        // f.__name__` fails with the same error as a bad assignment.
        if (!text) return fail(PyError::type_error("__name__ must be set to a string object"));
        TRY_ASSIGN(mut, ctx.heap.slot_mut(fn));
        std::get<FunctionPayload>(mut->object).record->name = std::move(*text);
        return {};
    }
    const bool defaults = name == "__defaults__" || name == "__kwdefaults__";
    if (defaults && value && !value->is_none()) {
        // Checked before anything is stored.
        const HeapSlot* vs = ctx.heap.get_if_object(*value);
        // A defaultdict is accepted where a dict is wanted. The check comes before the store
        // below, so a refused value is not left readable as the function's attribute.
        const HeapObjectKind want = name == "__defaults__" ? HeapObjectKind::Tuple : HeapObjectKind::Dict;
        if (!vs || (vs->kind() != want && !(want == HeapObjectKind::Dict && vs->kind() == HeapObjectKind::DefaultDict)))
            return fail(PyError::type_error(fmt::format("{} must be set to a {} object", name,
                                                        want == HeapObjectKind::Tuple ? "tuple" : "dict")));
    }
    // The assigned object itself is stored, for the defaults too, so that reading the attribute
    // gives back the same tuple or dict. The signature is changed afterwards from its contents.
    if (value) {
        TRY_DO(instance_store_attr(store_context(ctx), fn, symbol, *value));
    } else {
        TRY_ASSIGN(removed, instance_remove_attr(store_context(ctx), fn, symbol));
        if (!removed)
            return fail(PyError::exception("AttributeError", fmt::format("'function' object has no attribute '{}'", name)));
    }
    // Deleting either attribute acts as assigning None: the defaults of that kind are gone for the
    // calls that follow.
    if (defaults) return apply_function_defaults(ctx, fn, name == "__kwdefaults__", value.value_or(Value::none()));
    return {};
}

// The class a found value is an instance of has `method` (`__set__` or `__delete__`).
PyResult<bool> descriptor_has(RuntimeContext& ctx, Value found, std::string_view method) {
    TRY_ASSIGN(cls, program_class_of(ctx, found));
    // The method is looked for on the class of the value and not among the value's own attributes.
    // A value with no program class cannot have a program-defined `__set__` or `__delete__`, so
    // the answer is no.
    if (!cls) return false;
    TRY_ASSIGN(hit, py_mro_lookup(ctx, *cls, ctx.heap.symbols.lookup(method)));
    return hit.has_value();
}

}  // namespace

// Gives the type id of a class, whether a program class or a native handle. The empty result
// doubles as the test for a value that is no class, and py_bind_special_method uses it to tell
// class receivers from instances.
std::optional<TypeId> py_as_class(RuntimeContext& ctx, Value v) {
    if (const ClassRecord* c = class_record(ctx.heap, v)) return c->type_id;
    auto d = definition(v);
    if (!d) return std::nullopt;
    switch (d->tag) {
        case DefinitionTag::BuiltinType: return TypeId(d->number);
        case DefinitionTag::ValueKind: {
            const auto& kinds = types_of(ctx).value_kinds();
            auto it = std::find(kinds.begin(), kinds.end(), d->value_kind);
            if (it == kinds.end()) return std::nullopt;
            // The value kinds take consecutive type ids in the order of the registry's list, so
            // the kind at index 2 has id kFirstValueKindType + 2. py_type_value subtracts the same
            // base to get back.
            return kFirstValueKindType + TypeId(it - kinds.begin());
        }
        case DefinitionTag::ExceptionType:
            // BaseException has a fixed type id of its own, while the other exception classes are
            // found by name in the registry.
            if (d->name == "BaseException") return type_id(BuiltinType::Exception);
            return types_of(ctx).exception_id_by_name(d->name);
        default: return std::nullopt;
    }
}

// The reverse of py_as_class: gives the class object or native handle for a type id. A type whose
// class object is not set and that is in none of the builtin ranges is still being built, and
// asking for it is an error.
PyResult<Value> py_type_value(RuntimeContext& ctx, TypeId id) {
    TypeRegistry& types = types_of(ctx);
    TRY_ASSIGN(rec, types.get(id));
    if (rec->class_value.is_present()) return ctx.heap.clone_value(rec->class_value);
    // This test stands before the one for the builtin range, so that the id yields the exception
    // handle which py_as_class maps back to it.
    if (id == type_id(BuiltinType::Exception)) return intern_static_definition(StaticDefinition::of_exception("BaseException"));
    if (id < kBuiltinTypeCount) return intern_static_definition(StaticDefinition::of_builtin_type(id));
    if (auto name = types.exception_name_by_id(id)) return intern_static_definition(StaticDefinition::of_exception(*name));
    if (id >= kFirstValueKindType && id < kFirstValueKindType + kValueKindCount)
        if (const ValueKindDef* k = value_kind_at(id - kFirstValueKindType))
            return intern_static_definition(StaticDefinition::of_value_kind(k));
    return fail(PyError::unsupported("type construction is incomplete"));
}

// Finds a name in a type or its MRO and gives the value unbound, together with the type that holds
// it. Binding is left to the caller, which first has to decide between this hit and the instance's
// storage.
PyResult<std::optional<TypeHit>> py_type_lookup(RuntimeContext& ctx, TypeId type, std::optional<Symbol> symbol) {
    TypeRegistry& types = types_of(ctx);
    TRY_ASSIGN(rec, types.get(type));
    // The type, then its MRO, one unit each; nothing here registers a type or allocates, so the
    // record and its MRO stay where they are.
    const std::size_t n = rec->mro.size() + 1;
    for (std::size_t i = 0; i < n; ++i) {
        const TypeId t = i == 0 ? type : rec->mro[i - 1];
        TRY_DO(python_charge_work(meter_of(ctx), 1));
        // A name without a symbol cannot match, yet the walk goes on, so it costs the same units
        // as any other name that is not found.
        if (!symbol) continue;
        TRY_ASSIGN(r, types.get(t));
        // A program class is read through its class record, because stores to class attributes
        // change that namespace and not the one in the registry's record.
        const Namespace* ns = &r->namespace_;
        if (const ClassRecord* c = class_record(ctx.heap, r->class_value)) ns = &c->namespace_;
        if (const Value* v = ns->get(*symbol)) return std::optional(TypeHit{t, ctx.heap.clone_value(*v)});
    }
    return std::optional<TypeHit>();
}

// The same walk as py_type_lookup, but over class objects in place of type ids, and the hit names
// the owning class as a value. A `cls` that is no program class gives an empty result and not an
// error.
PyResult<std::optional<ClassHit>> py_mro_lookup(RuntimeContext& ctx, Value cls, std::optional<Symbol> symbol) {
    const ClassRecord* rec = class_record(ctx.heap, cls);
    if (!rec) return std::optional<ClassHit>();
    // As py_type_lookup: the class, then its MRO, which stays put while nothing allocates.
    const std::size_t n = rec->mro.size() + 1;
    for (std::size_t i = 0; i < n; ++i) {
        const Value c = i == 0 ? cls : rec->mro[i - 1];
        TRY_DO(python_charge_work(meter_of(ctx), 1));
        const ClassRecord* r = class_record(ctx.heap, c);
        if (!r || !symbol) continue;
        if (const Value* v = r->namespace_.get(*symbol)) return std::optional(ClassHit{ctx.heap.clone_value(*v), c});
    }
    return std::optional<ClassHit>();
}

PyResult<bool> py_is_data_descriptor(RuntimeContext& ctx, Value v) {
    if (is_tag(v, DefinitionTag::NativeGetter)) return true;
    const HeapSlot* s = heap_slot(ctx, v);
    if (!s) return false;
    // A property counts as a data descriptor even without a setter, as does a native getter. Reads
    // then still prefer it to a stored attribute of the same name.
    if (s->kind() == HeapObjectKind::Property) return true;
    TRY_ASSIGN(set, descriptor_has(ctx, v, "__set__"));
    if (set) return true;
    return descriptor_has(ctx, v, "__delete__");
}

// Turns a value found in a class into the value an attribute read gives: functions and native
// methods are bound, getters and properties are called, and plain values come back unchanged. An
// empty `receiver` means the read went through the class itself. `receiver_type` supplies the
// class where one is needed, as for class methods and `__get__`. Properties and program
// descriptors run program code here.
AttrLookup py_bind_special_method(RuntimeContext& ctx, Value found, std::optional<Value> receiver,
                                  TypeId receiver_type, TypeId owner) {
    (void)owner;
    Heap& heap = ctx.heap;
    if (auto d = definition(found)) {
        switch (d->tag) {
            case DefinitionTag::NativeMethod:
            case DefinitionTag::SlotWrapper: {
                // A native __new__ stays unbound: the class is passed explicitly.
                if (!receiver || (d->function && d->function->name == "__new__")) return Found(found);
                TRY_ASSIGN(b, new_bound_method(heap, ctx.roots, meter_of(ctx), *receiver, found));
                return Found(b);
            }
            case DefinitionTag::NativeClassMethod: {
                // A receiver that is itself a class is bound as it stands. An instance, or no
                // receiver, is replaced by the class of `receiver_type`, so the method gets a
                // class in each case.
                Value cls = receiver && py_as_class(ctx, *receiver) ? *receiver : Value();
                if (cls.is_absent()) {
                    TRY_ASSIGN(t, py_type_value(ctx, receiver_type));
                    cls = t;
                }
                TRY_ASSIGN(b, new_bound_method(heap, ctx.roots, meter_of(ctx), cls, found));
                return Found(b);
            }
            case DefinitionTag::NativeGetter: {
                // Read through the class, a native getter comes back as the descriptor itself, as
                // a property does below, since there is no object to read from.
                if (!receiver) return Found(found);
                TRY_ASSIGN(v, call_getter(ctx, d->getter, *receiver));
                return Found(v);
            }
            default: return Found(found);
        }
    }
    const HeapSlot* s = heap_slot(ctx, found);
    if (!s) return Found(found);
    switch (s->kind()) {
        case HeapObjectKind::Function: {
            if (!receiver) return Found(found);
            // The class of the receiver's type is kept with the bound method as its owner, next to
            // the function and the receiver.
            TRY_ASSIGN(cls, py_type_value(ctx, receiver_type));
            TRY_ASSIGN(b, bound_method(ctx, found, *receiver, cls));
            return Found(b);
        }
        case HeapObjectKind::StaticMethod: return Found(heap.clone_value(std::get<StaticMethodPayload>(s->object).callable));
        case HeapObjectKind::ClassMethod: {
            Value fn = std::get<ClassMethodPayload>(s->object).callable;
            Value cls;
            if (receiver && !py_as_class(ctx, *receiver)) {
                TRY_ASSIGN(t, py_type_value(ctx, receiver_type));
                cls = t;
            } else if (receiver) {
                cls = *receiver;
            } else {
                TRY_ASSIGN(t, py_type_value(ctx, receiver_type));
                cls = t;
            }
            // The class fills both places, as the receiver that becomes the first argument and as
            // the owner.
            TRY_ASSIGN(b, bound_method(ctx, fn, cls, cls));
            return Found(b);
        }
        case HeapObjectKind::Property: {
            if (!receiver) return Found(found);
            // `first` holds the getter and `second` the setter, which py_setattr uses. A missing
            // getter may be absent or None, and both give the same AttributeError.
            Value getter = std::get<PropertyPayload>(s->object).first;
            if (getter.is_absent() || getter.is_none()) {
                TRY_ASSIGN(tn, py_type_name(heap, types_of(ctx), *receiver));
                return fail(PyError::exception("AttributeError", fmt::format("property of '{}' object has no getter", tn)));
            }
            Value args[1] = {*receiver};
            TRY_ASSIGN(r, call_value(ctx, getter, args));
            return Found(r);
        }
        default: break;
    }
    // A program-defined descriptor: __get__(receiver or None, class).
    TRY_ASSIGN(cls, program_class_of(ctx, found));
    if (cls) {
        // `__get__` is looked up on the descriptor's class and then bound through
        // py_descriptor_get, which comes back to this function with the descriptor as the
        // receiver. The recursion ends at the usual case, where `__get__` is a plain function.
        TRY_ASSIGN(hit, py_mro_lookup(ctx, *cls, heap.symbols.lookup("__get__")));
        if (hit) {
            TRY_ASSIGN(owner_cls, py_type_value(ctx, receiver_type));
            TRY_ASSIGN(bound, py_descriptor_get(ctx, hit->value, found, *cls, hit->owner));
            // A read through the class passes None as the instance, and the second argument is the
            // class in either case.
            Value args[2] = {receiver.value_or(Value::none()), owner_cls};
            TRY_ASSIGN(r, call_value(ctx, bound, args));
            return Found(r);
        }
    }
    return Found(found);
}

// Binds a value found by py_mro_lookup, whose hits name classes as values and not as type ids. The
// receiver's class must be a real class; an owner that is not one is replaced by it. If binding
// gives nothing, the value is returned as found.
PyResult<Value> py_descriptor_get(RuntimeContext& ctx, Value found, Value receiver, Value receiver_class,
                                  Value owner_class) {
    auto rt = py_as_class(ctx, receiver_class);
    auto ot = py_as_class(ctx, owner_class);
    if (!rt) return fail(PyError::unsupported("user descriptor has no class receiver"));
    TRY_ASSIGN(r, py_bind_special_method(ctx, found, receiver, *rt, ot.value_or(*rt)));
    if (!r) return found;
    return *r;
}

// Builds, but does not raise, the error for a missing attribute. Where the lookup is known to
// cover all the names there are, the result is an AttributeError that programs can catch; for the
// other builtin values it is an unsupported error, which says that the attribute is not
// implemented.
PyError attribute_error_for(RuntimeContext& ctx, Value obj, std::string_view name) {
    Heap& heap = ctx.heap;
    auto attribute_error = [](std::string text) { return PyError::exception("AttributeError", std::move(text)); };
    auto type_name = [&]() {
        // If the type's name cannot be had, the message says "object", so a second error does not
        // take the place of the one being built.
        auto n = py_type_name(heap, types_of(ctx), obj);
        return n ? *n : std::string("object");
    };
    if (auto d = definition(obj)) {
        if (d->tag == DefinitionTag::Module)
            return attribute_error(fmt::format("module '{}' has no attribute '{}'", d->module->name, name));
        // The length test keeps out names made of underscores alone: "____" starts and ends with
        // two underscores but has only four characters.
        const bool dunder = name.size() >= 5 && name.starts_with("__") && name.ends_with("__");
        if (dunder) {
            if (d->tag == DefinitionTag::BuiltinType)
                return attribute_error(fmt::format("type object '{}' has no attribute '{}'", builtin_type_name(d->number), name));
            return attribute_error(fmt::format("'{}' object has no attribute '{}'", type_name(), name));
        }
    }
    const HeapSlot* s = heap_slot(ctx, obj);
    if (s) {
        if (const ClassRecord* c = class_record(heap, obj))
            return attribute_error(fmt::format("type object '{}' has no attribute '{}'", c->name, name));
        if (s->kind() == HeapObjectKind::Module)
            return attribute_error(fmt::format("module '{}' has no attribute '{}'", module_name_of(s), name));
        // Instances, exceptions and anything of a program-defined type get the AttributeError.
        // Other heap objects, such as a builtin container, fall through to the unsupported error
        // at the end.
        auto rec = types_of(ctx).get(s->type_id);
        if (s->kind() == HeapObjectKind::Object || s->kind() == HeapObjectKind::Exception ||
            (rec && (*rec)->origin == TypeOrigin::Program))
            return attribute_error(fmt::format("'{}' object has no attribute '{}'", type_name(), name));
    } else if (!obj.is_native()) {
        const bool dunder = name.size() >= 5 && name.starts_with("__") && name.ends_with("__");
        if (dunder) return attribute_error(fmt::format("'{}' object has no attribute '{}'", type_name(), name));
    }
    return PyError::unsupported(fmt::format("attribute {} is not implemented", name));
}

// The name is looked up in the symbol table and not added to it, so reading an unknown name does
// not grow the table. The text goes along as well, because native rows and computed names are
// compared by text.
AttrLookup py_getattr_by_name(RuntimeContext& ctx, Value obj, std::string_view name) {
    return py_getattr(ctx, obj, ctx.heap.symbols.lookup(name), name);
}

// The full attribute read. An instance of a program class, or a class object, whose type has a
// program-defined `__getattribute__` runs that in place of the generic lookup, and both ways end
// in the fallback to `__getattr__`.
AttrLookup py_getattr(RuntimeContext& ctx, Value obj, std::optional<Symbol> symbol, std::string_view name) {
    AttrLookup primary = Found();
    bool hooked = false;
    if (const HeapSlot* s = heap_slot(ctx, obj)) {
        TRY_ASSIGN(cls, program_class_of(ctx, obj));
        if (cls || s->kind() == HeapObjectKind::Class) {
            TRY_ASSIGN(entry, types_of(ctx).slot(s->type_id, DunderSlot::GetAttribute));
            if (entry && entry->kind == SlotKind::Callable) {
                hooked = true;
                TRY_ASSIGN(key, make_str(ctx, std::string(name)));
                // The result is kept with its error and not returned early, because an
                // AttributeError raised by `__getattribute__` must still reach the fallback below.
                primary = invoke_slot_wrapper(ctx, obj, DunderSlot::GetAttribute, "__getattribute__", {key});
            }
        }
    }
    if (!hooked) primary = py_generic_getattr(ctx, obj, symbol, name);
    return py_getattr_fallback(ctx, obj, name, std::move(primary));
}

// Completes a primary lookup. A value is returned as it is, an empty result goes to the hook, and
// an error other than an AttributeError is passed on untouched.
AttrLookup py_getattr_fallback(RuntimeContext& ctx, Value obj, std::string_view name, AttrLookup primary) {
    Heap& heap = ctx.heap;
    if (primary && *primary) return primary;
    if (primary) return py_getattr_hook(ctx, obj, name);
    if (!is_attribute_error(ctx, primary.error())) return primary;
    // An AttributeError of the primary lookup gives `__getattr__` its chance.
    TRY_ASSIGN(type, py_type_id_of(heap, types_of(ctx), obj));
    TRY_ASSIGN(hook, py_type_lookup(ctx, type, heap.symbols.lookup("__getattr__")));
    // Without a hook the original error is returned while its exception is still pending, so its
    // message reaches the program.
    if (!hook) return primary;
    // The hook takes the place of the failed lookup, so the pending exception must be cleared
    // before it runs. Otherwise a successful `__getattr__` would leave an old exception behind.
    if (primary.error().is_raised_marker()) ctx.exec.pending_exception.reset();
    return py_getattr_hook(ctx, obj, name);
}

// Calls `__getattr__` with the name, if the type has one. It is looked for on the type and not on
// the object, and an empty result tells the caller that there is no hook and the attribute is
// missing.
AttrLookup py_getattr_hook(RuntimeContext& ctx, Value obj, std::string_view name) {
    Heap& heap = ctx.heap;
    TRY_ASSIGN(type, py_type_id_of(heap, types_of(ctx), obj));
    TRY_ASSIGN(hook, py_type_lookup(ctx, type, heap.symbols.lookup("__getattr__")));
    if (!hook) return Found();
    // The builtin `object` type has no __getattr__; only program classes reach here.
    TRY_ASSIGN(bound, py_bind_special_method(ctx, hook->value, obj, type, hook->owner));
    if (!bound) return fail(PyError::unsupported("__getattr__ descriptor has no value"));
    TRY_ASSIGN(key, make_str(ctx, std::string(name)));
    Value args[1] = {key};
    TRY_ASSIGN(r, call_value(ctx, *bound, args));
    return Found(r);
}

// The default lookup, without the `__getattribute__` and `__getattr__` hooks. Native modules and
// builtin class handles are settled here where possible; everything else, and whatever these steps
// do not find, goes on to instance_lookup.
AttrLookup py_generic_getattr(RuntimeContext& ctx, Value obj, std::optional<Symbol> symbol, std::string_view name) {
    Heap& heap = ctx.heap;
    TypeRegistry& types = types_of(ctx);
    // 1. Data descriptors of the metaclass answer a class's own attributes first.
    if (auto as_class = py_as_class(ctx, obj)) {
        TRY_ASSIGN(meta, py_type_id_of(heap, types, obj));
        TRY_ASSIGN(hit, py_type_lookup(ctx, meta, symbol));
        if (hit) {
            TRY_ASSIGN(data, py_is_data_descriptor(ctx, hit->value));
            if (data) return py_bind_special_method(ctx, hit->value, obj, meta, hit->owner);
        }
    }
    auto d = definition(obj);
    // 2. Native modules: function rows, then constants.
    if (d && d->tag == DefinitionTag::Module) {
        // The rows are compared by text, so a function or constant is found even if its name has
        // no symbol yet. A function becomes a handle on its row, while a constant is converted to
        // a value at each read.
        for (const NativeFunction& f : d->module->functions)
            if (f.name == name) return Found(intern_static_definition(StaticDefinition::of_native_function(&f)));
        for (const NativeConstant& c : d->module->constants)
            if (c.name == name) {
                EngineRuntime rt(ctx);
                TRY_ASSIGN(v, native_constant_to_value(*ctx.interpreter, meter_of(ctx), &rt, c));
                return Found(v);
            }
    }
    // 3. Builtin class handles.
    if (d && (d->tag == DefinitionTag::BuiltinType || d->tag == DefinitionTag::ValueKind ||
              d->tag == DefinitionTag::ExceptionType)) {
        auto id = py_as_class(ctx, obj);
        if (!id) {
            if (d->tag == DefinitionTag::ExceptionType) return fail(PyError::unsupported("exception type is not registered"));
            return fail(PyError::unsupported("value kind is not registered"));
        }
        TRY_ASSIGN(hit, py_type_lookup(ctx, *id, symbol));
        if (hit) {
            if (d->tag == DefinitionTag::BuiltinType) {
                auto hd = definition(hit->value);
                const bool class_method = hd && hd->tag == DefinitionTag::NativeClassMethod;
                const bool class_getitem = hd && hd->tag == DefinitionTag::SlotWrapper &&
                                           hd->number == std::uint32_t(DunderSlot::ClassGetItem);
                // A class method or `__class_getitem__` read from a builtin type is bound to that
                // type. Other hits come back unbound, so a method read from the type expects its
                // object as the first argument.
                if (class_method || class_getitem) {
                    TRY_ASSIGN(b, new_bound_method(heap, ctx.roots, meter_of(ctx), obj, hit->value));
                    return Found(b);
                }
            }
            return Found(hit->value);
        }
    }
    return instance_lookup(ctx, obj, symbol, name);
}

// Picks the message for a store or delete that a builtin value refuses, from the most specific to
// the most general: a native getter is not writable, another existing attribute is read-only, and
// an unknown name could not be added. It returns the error and does not raise it.
PyError reject_builtin_attribute_store(RuntimeContext& ctx, Value obj, std::string_view name) {
    Heap& heap = ctx.heap;
    auto tn = py_type_name(heap, types_of(ctx), obj);
    const std::string type_name = tn ? *tn : std::string("object");
    auto attribute_error = [](std::string text) { return PyError::exception("AttributeError", std::move(text)); };
    std::optional<TypeHit> hit;
    if (auto t = py_type_id_of(heap, types_of(ctx), obj))
        if (auto h = py_type_lookup(ctx, *t, heap.symbols.lookup(name))) hit = *h;
    if (hit) {
        if (auto d = definition(hit->value); d && d->tag == DefinitionTag::NativeGetter)
            return attribute_error(fmt::format("attribute '{}' of '{}' objects is not writable", d->getter->name, d->getter->owner));
        return attribute_error(fmt::format("'{}' object attribute '{}' is read-only", type_name, name));
    }
    // Some attributes are computed and found in no type namespace, so a full read decides whether
    // the name exists. Its value is not used, and an exception it leaves pending is cleared,
    // because the error built here is the one to report.
    if (auto full = py_getattr_by_name(ctx, obj, name); full && *full)
        return attribute_error(fmt::format("'{}' object attribute '{}' is read-only", type_name, name));
    else if (!full && full.error().is_raised_marker())
        ctx.exec.pending_exception.reset();
    return attribute_error(fmt::format("'{}' object has no attribute '{}' and no __dict__ for setting new attributes",
                                       type_name, name));
}

// Stores or, with an empty `value`, deletes an attribute in a class's own namespace, then rebuilds
// the dunder slots of the class and its subclasses. The four names refused first describe the
// class itself.
PyStatus py_set_class_attr(RuntimeContext& ctx, Value cls, Symbol symbol, std::string_view name,
                           std::optional<Value> value) {
    if (name == "__dict__" || name == "__name__" || name == "__bases__" || name == "__mro__")
        return fail(PyError::unsupported(fmt::format("assigning or deleting a class's {} is not supported", name)));
    const ClassRecord* rec = class_record(ctx.heap, cls);
    if (!rec) return fail(PyError::unsupported("class attribute store on a non-class"));
    const TypeId id = rec->type_id;
    // An enumeration's members stay bound to their names.
    if (const Value* bound = rec->namespace_.get(symbol);
        bound && std::find(rec->values.begin(), rec->values.end(), *bound) != rec->values.end()) {
        if (value) return fail(PyError::exception("AttributeError", fmt::format("cannot reassign member '{}'", name)));
        return fail(PyError::exception("AttributeError", fmt::format("'{}' cannot delete member '{}'.", rec->name, name)));
    }
    if (value) {
        // A new name is paid for before the namespace is changed, and a name already present is
        // replaced without a charge.
        if (!rec->namespace_.get(symbol))
            TRY_DO(ctx.heap.update_object_size(cls, kClassEntryBytes, ctx.roots, meter_of(ctx)));
        TRY_ASSIGN(mut, ctx.heap.slot_mut(cls));
        std::get<ClassPayload>(mut->object).record->namespace_.insert(symbol, *value);
    } else {
        // Only the class's own namespace is searched, so deleting an inherited attribute through a
        // subclass fails and leaves the base class alone.
        if (!rec->namespace_.get(symbol)) return fail(attribute_error_for(ctx, cls, name));
        TRY_ASSIGN(mut, ctx.heap.slot_mut(cls));
        std::get<ClassPayload>(mut->object).record->namespace_.remove(symbol);
    }
    // Without this step an operator method added or removed after the class was made would not
    // reach the slots, which are resolved ahead of time and not looked up at each use.
    return refresh_slots(ctx, id);
}

// The full attribute store. The checks for exceptions come first because they hold for builtin
// exceptions and program-defined ones alike. Then modules, instances of program classes,
// functions, classes and builtin exceptions each take their own path, and any other value refuses
// the store.
PyStatus py_setattr(RuntimeContext& ctx, Value obj, Symbol symbol, std::string_view name, Value value) {
    Heap& heap = ctx.heap;
    const HeapSlot* s = heap_slot(ctx, obj);
    if (obj.is_object() && !s) return fail(PyError::unsupported(Heap::stale_reference_message()));
    const bool exception = is_exception_instance(ctx, obj);
    if (s && name == "args" && exception) return store_exception_args(ctx, obj, value);
    // A cause or context is an exception or None.
    if (exception && (name == "__cause__" || name == "__context__") && !value.is_none() && !is_exception_instance(ctx, value))
        return fail(PyError::type_error(fmt::format("exception {} must be None or derive from BaseException",
                                                    name == "__cause__" ? "cause" : "context")));
    // Setting a cause, as `raise ... from` does, hides the context in the report.
    if (exception && name == "__cause__")
        TRY_DO(instance_store_attr(store_context(ctx), obj, heap.symbols.intern_static("__suppress_context__"),
                                   Value::from_bool(true)));
    // A module's attributes are the names of its namespace, so the store goes straight into that
    // scope and is seen by the module's own code.
    if (is_kind(s, HeapObjectKind::Module))
        return scope_store(ctx, std::get<ModulePayload>(s->object).namespace_, symbol, value);
    TRY_ASSIGN(cls, program_class_of(ctx, obj));
    if (cls) {
        // Instances of a class with __slots__ and no __dict__ hold only the slot names.
        const ClassRecord* record = class_record(heap, *cls);
        const auto fixed = record ? record->fixed_attributes : nullptr;
        auto refuse_new = [&]() -> PyStatus {
            // A null `fixed` means that any name may be added. With slots x and y, storing x
            // passes and storing z is refused. The check is called after the descriptors have had
            // their turn, so a property works though its name is not among the slots.
            if (!fixed || std::find(fixed->begin(), fixed->end(), symbol) != fixed->end()) return {};
            return fail(attribute_error_for(ctx, obj, name));
        };
        if (name == "__dict__") {
            TRY_DO(refuse_new());
            return replace_dict(ctx, obj, value);
        }
        auto tid = py_as_class(ctx, *cls);
        if (!tid) return fail(PyError::unsupported("instance has no registered class"));
        TRY_ASSIGN(hit, py_type_lookup(ctx, *tid, symbol));
        if (hit) {
            const HeapSlot* hs = heap_slot(ctx, hit->value);
            if (is_kind(hs, HeapObjectKind::Property)) {
                Value setter = std::get<PropertyPayload>(hs->object).second;
                // A property takes the store in any case: without a setter it is an error, and the
                // value is not put in the instance's storage, where reads would not find it behind
                // the property.
                if (setter.is_absent() || setter.is_none()) {
                    TRY_ASSIGN(tn, py_type_name(heap, types_of(ctx), obj));
                    return fail(PyError::exception("AttributeError",
                                                   fmt::format("property '{}' of '{}' object has no setter", name, tn)));
                }
                Value args[2] = {obj, value};
                TRY_DO(call_value(ctx, setter, args));
                return {};
            }
            Value args[2] = {obj, value};
            // `__set__` gets the object and the value. What it returns is dropped; that it ran is
            // enough to end the store.
            TRY_ASSIGN(called, call_descriptor_method(ctx, hit->value, "__set__", args));
            if (called) return {};
            if (auto d = definition(hit->value); d && d->tag == DefinitionTag::NativeGetter) {
                // These exception fields have native getters, yet assigning them is allowed. The
                // value goes to the instance's storage, and instance_lookup reads that storage
                // before it calls the getter, so the assigned value wins from then on.
                const bool plain = exception && (name == "args" || name == "errno" || name == "strerror" ||
                                                 name == "filename" || name == "filename2" || name == "msg" ||
                                                 name == "lineno" || name == "offset" || name == "text" ||
                                                 name == "name" || name == "path");
                if (!plain) {
                    TRY_ASSIGN(tn, py_type_name(heap, types_of(ctx), obj));
                    return fail(PyError::exception("AttributeError",
                                                   fmt::format("attribute '{}' of '{}' objects is not writable", name, tn)));
                }
            }
        }
        TRY_DO(refuse_new());
        return instance_store_attr(store_context(ctx), obj, symbol, value);
    }
    if (is_kind(s, HeapObjectKind::Function)) return store_function_attr(ctx, obj, symbol, name, value);
    if (is_kind(s, HeapObjectKind::Class)) return py_set_class_attr(ctx, obj, symbol, name, value);
    if (exception) return instance_store_attr(store_context(ctx), obj, symbol, value);
    return fail(reject_builtin_attribute_store(ctx, obj, name));
}

// The full attribute delete, with the same branches as py_setattr. Functions and classes share the
// code of the store, where an empty value stands for a delete.
PyStatus py_delattr(RuntimeContext& ctx, Value obj, Symbol symbol, std::string_view name) {
    Heap& heap = ctx.heap;
    const HeapSlot* s = heap_slot(ctx, obj);
    if (!s) {
        if (obj.is_object()) return fail(PyError::unsupported(Heap::stale_reference_message()));
        return fail(reject_builtin_attribute_store(ctx, obj, name));
    }
    if (s->kind() == HeapObjectKind::Module) {
        if (name == "__dict__" || name == "__class__") return fail(reject_builtin_attribute_store(ctx, obj, name));
        const Value ns = std::get<ModulePayload>(s->object).namespace_;
        // The name must be looked for first, because scope_store removes it without reporting
        // whether it was there.
        TRY_ASSIGN(present, namespace_lookup(ctx, ns, symbol));
        if (!present) return fail(attribute_error_for(ctx, obj, name));
        return scope_store(ctx, ns, symbol, std::nullopt);
    }
    TRY_ASSIGN(cls, program_class_of(ctx, obj));
    if (cls) {
        auto tid = py_as_class(ctx, *cls);
        if (!tid) return fail(PyError::unsupported("instance has no registered class"));
        TRY_ASSIGN(hit, py_type_lookup(ctx, *tid, symbol));
        if (hit) {
            if (is_kind(heap_slot(ctx, hit->value), HeapObjectKind::Property)) {
                TRY_ASSIGN(tn, py_type_name(heap, types_of(ctx), obj));
                return fail(PyError::exception("AttributeError",
                                               fmt::format("property '{}' of '{}' object has no deleter", name, tn)));
            }
            // A descriptor of a program class may handle the delete through `__delete__`. If it
            // has no such method, the delete goes on to the instance's own storage.
            Value args[1] = {obj};
            TRY_ASSIGN(called, call_descriptor_method(ctx, hit->value, "__delete__", args));
            if (called) return {};
            if (is_tag(hit->value, DefinitionTag::NativeGetter)) {
                TRY_ASSIGN(tn, py_type_name(heap, types_of(ctx), obj));
                return fail(PyError::exception("AttributeError",
                                               fmt::format("attribute '{}' of '{}' objects is not deletable", name, tn)));
            }
        }
        TRY_ASSIGN(removed, instance_remove_attr(store_context(ctx), obj, symbol));
        // A name that exists in the class alone is not removed through the instance: nothing was
        // stored on the object, so this is the error for a missing attribute.
        if (!removed) return fail(attribute_error_for(ctx, obj, name));
        return {};
    }
    if (is_exception_instance(ctx, obj)) {
        // This removes an assigned value and not the field itself: a field with a native getter
        // reads through that getter again afterwards.
        TRY_ASSIGN(removed, instance_remove_attr(store_context(ctx), obj, symbol));
        if (!removed) return fail(attribute_error_for(ctx, obj, name));
        return {};
    }
    if (s->kind() == HeapObjectKind::Function) return store_function_attr(ctx, obj, symbol, name, std::nullopt);
    if (s->kind() == HeapObjectKind::Class) return py_set_class_attr(ctx, obj, symbol, name, std::nullopt);
    return fail(reject_builtin_attribute_store(ctx, obj, name));
}

}  // namespace tw::py
