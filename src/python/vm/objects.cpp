// The object model as the engine needs it: attribute lookup and assignment, functions, classes
// and instances, `type(x)`, isinstance and exception matching.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/panic.h"
#include "kernel/machine.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/heap/scope_take.h"
#include "python/heap/value_store.h"
#include "python/objects/mro.h"
#include "python/objects/types.h"
#include "python/objects/instance.h"
#include "python/objects/value_access.h"
#include "python/vm/classes.h"
#include "python/vm/comparison.h"
#include "python/vm/builtin_getter_sites.h"
#include "python/vm/attributes.h"
#include "python/vm/native_runtime.h"
#include "python/vm/engine.h"
#include "python/vm/try.h"
#include "python/vm/exceptions.h"
#include "python/vm/namespace.h"

namespace tw::py::vm {

namespace {



const ClassRecord* class_record(const Heap& heap, Value cls) {
    const HeapSlot* slot = heap.get_if_object(cls);
    if (!slot) return nullptr;
    auto* c = std::get_if<ClassPayload>(&slot->object);
    return c ? c->record.get() : nullptr;
}

PyError attribute_error(RuntimeContext& ctx, Value obj, Symbol name) {
    std::string_view n = ctx.heap.symbols.name_of(name);
    if (const ClassRecord* c = class_record(ctx.heap, obj))
        return PyError::exception("AttributeError", fmt::format("type object '{}' has no attribute '{}'", c->name, n));
    if (const HeapSlot* slot = ctx.heap.get_if_object(obj))
        if (auto* m = std::get_if<ModulePayload>(&slot->object))
            return PyError::exception("AttributeError", fmt::format("module '{}' has no attribute '{}'", m->name, n));
    if (auto d = decode_native_handle(obj); d && d->tag == DefinitionTag::Module && d->module)
        return PyError::exception("AttributeError", fmt::format("module '{}' has no attribute '{}'", d->module->name, n));
    auto tn = type_name(ctx, obj);
    // "'{}' object has no attribute '{}'", put together without a format run: programs that probe
    // for an attribute and catch the error make it often.
    const std::string_view type = tn ? std::string_view(*tn) : std::string_view("object");
    constexpr std::string_view middle = "' object has no attribute '";
    std::string text;
    text.reserve(type.size() + n.size() + middle.size() + 2);
    text += '\'';
    text += type;
    text += middle;
    text += n;
    text += '\'';
    return PyError::exception("AttributeError", std::move(text));
}

bool has_instance_attribute(const Heap& heap, Value obj, Symbol name) {
    auto v = instance_get_attr(heap, obj, name);
    return v && *v;
}

// object.__init__ / BaseException.__init__ as reached through super(): an exception keeps its
// arguments.
PyResult<Value> base_init(NativeRuntime& rt, Value self, NativeCall call) {
    auto slot = rt.heap().slot_mut(self);
    if (slot)
        if (auto* e = std::get_if<ExceptionPayload>(&(*slot)->object)) e->args = std::move(call.positional);
    return Value::none();
}
constexpr NativeFunction kBaseInit{"object", "__init__", nullptr, base_init};

}  // namespace

PyResult<TypeId> class_type_id(RuntimeContext& ctx, Value cls) {
    if (const ClassRecord* r = class_record(ctx.heap, cls)) return r->type_id;
    if (auto def = decode_native_handle(cls)) {
        if (def->tag == DefinitionTag::BuiltinType) return TypeId(def->number);
        if (def->tag == DefinitionTag::ExceptionType) {
            if (auto id = interp(ctx).types.exception_id_by_name(def->name)) return *id;
            if (def->name == "BaseException") return type_id(BuiltinType::Exception);
        }
    }
    return fail(PyError::type_error("isinstance() arg 2 must be a type, a tuple of types, or a union"));
}

PyResult<Value> type_of(RuntimeContext& ctx, Value v) {
    Interpreter& in = interp(ctx);
    TRY_ASSIGN(id, py_type_id_of(ctx.heap, in.types, v));
    TRY_ASSIGN(rec, in.types.get(id));
    if (rec->class_value.is_present()) return ctx.heap.clone_value(rec->class_value);
    if (id < kBuiltinTypeCount && id != type_id(BuiltinType::Exception))
        return intern_static_definition(StaticDefinition::of_builtin_type(id));
    if (auto name = in.types.exception_name_by_id(id))
        return intern_static_definition(StaticDefinition::of_exception(*name));
    if (id == type_id(BuiltinType::Exception))
        return intern_static_definition(StaticDefinition::of_exception("BaseException"));
    return intern_static_definition(StaticDefinition::of_builtin_type(type_id(BuiltinType::Object)));
}

PyResult<std::string> type_name(RuntimeContext& ctx, Value v) {
    return py_type_name(ctx.heap, interp(ctx).types, v);
}

PyResult<bool> isinstance(RuntimeContext& ctx, Value v, Value cls) {
    if (const HeapSlot* slot = ctx.heap.get_if_object(cls))
        if (auto* t = std::get_if<TuplePayload>(&slot->object)) {
            std::vector<Value> items = t->items.to_vector();
            for (const Value& c : items) {
                TRY_ASSIGN(r, isinstance(ctx, v, c));
                if (r) return true;
            }
            return false;
        }
    TRY_ASSIGN(hooked, call_instance_check_hook(ctx, cls, "__instancecheck__", v));
    if (hooked) return *hooked;
    TRY_ASSIGN(target, class_type_id(ctx, cls));
    Interpreter& in = interp(ctx);
    TRY_ASSIGN(id, py_type_id_of(ctx.heap, in.types, v));
    if (target == type_id(BuiltinType::Int) && v.is_bool()) return true;
    if (target == type_id(BuiltinType::Object)) return true;
    return in.types.is_subtype(id, target);
}

PyResult<bool> exception_matches(RuntimeContext& ctx, Value exc, Value type) {
    if (const HeapSlot* slot = ctx.heap.get_if_object(type))
        if (std::holds_alternative<TuplePayload>(slot->object)) return isinstance(ctx, exc, type);
    auto def = decode_native_handle(type);
    bool is_class = class_record(ctx.heap, type) != nullptr ||
                    (def && (def->tag == DefinitionTag::ExceptionType || def->tag == DefinitionTag::BuiltinType));
    if (!is_class)
        return fail(PyError::type_error("catching classes that do not inherit from BaseException is not allowed"));
    return isinstance(ctx, exc, type);
}

PyResult<std::optional<std::string>> exception_class_name(RuntimeContext& ctx, Value v) {
    return exception_type_name(interp(ctx), v);
}

PyResult<std::optional<Value>> class_lookup(RuntimeContext& ctx, Value cls, Symbol name) {
    const ClassRecord* rec = class_record(ctx.heap, cls);
    if (!rec) return std::optional<Value>();
    if (const Value* v = class_binding(ctx.heap, *rec, name)) return std::optional(ctx.heap.clone_value(*v));
    return std::optional<Value>();
}

PyResult<std::optional<Value>> class_dunder_of(RuntimeContext& ctx, Value v, DunderSlot slot) {
    Interpreter& in = interp(ctx);
    Heap& heap = ctx.heap;
    const HeapSlot* s = heap.get_if_object(v);
    // A class answers through its metaclass, whose instances are all classes: remembered for the
    // metaclass's type when the program defined it; nothing to find when it is `type`.
    const bool is_class = s && s->kind() == HeapObjectKind::Class;
    if (is_class && s->type_id < kFirstProgramType) return std::optional<Value>();
    const bool remembers = s != nullptr;
    const TypeId type = remembers ? s->type_id : 0;
    if (remembers) {
        if (const Interpreter::DunderSite* site =
                in.find_dunder_site(type, std::uint32_t(slot), in.type_site_key(type), std::uint32_t(slot))) {
            // The roots the lookup below pushes: the class, then the method found.
            heap.push_root(site->cls);
            if (site->kind == 2) return std::optional<Value>();
            return std::optional(heap.clone_value(site->value));
        }
    }
    TRY_ASSIGN(cls, special_method_class_value(heap, in.types, v));
    if (!cls) return std::optional<Value>();
    TRY_ASSIGN(method, class_lookup(ctx, *cls, in.types.dunder_symbols()[std::size_t(slot)]));
    if (remembers)
        in.dunder_site_to_fill(type, std::uint32_t(slot), std::uint32_t(slot)) = Interpreter::DunderSite{
            in.type_site_key(type), std::uint32_t(slot), method ? 1u : 2u, *cls, method ? *method : Value()};
    return method;
}

void invalidate_attribute_caches(RuntimeContext& ctx) {
    ++interp(ctx).attribute_epoch;
    ctx.heap.renew_tuple_hash_stamp();
}

namespace {

// The types a type lookup of `name` on `type` visits (its type, then its MRO) up to the one that
// binds it; 0 when none does. `bound_value` gets the value bound.
std::uint32_t type_lookup_steps(RuntimeContext& ctx, TypeId type, Symbol name, Value* bound_value = nullptr) {
    const TypeRegistry& types = interp(ctx).types;
    auto rec = types.get(type);
    if (!rec) return 0;
    std::uint32_t steps = 0;
    auto binds = [&](TypeId t) {
        ++steps;
        auto r = types.get(t);
        if (!r) return false;
        const Namespace* ns = &(*r)->namespace_;
        if (const ClassRecord* c = class_record(ctx.heap, (*r)->class_value)) ns = &c->namespace_;
        const Value* v = ns->get(name);
        if (v && bound_value) *bound_value = *v;
        return v != nullptr;
    };
    if (binds(type)) return steps;
    for (TypeId t : (*rec)->mro)
        if (binds(t)) return steps;
    return 0;
}

// Builtin containers and texts whose attribute lookup is their type's: a native method found
// there is the one bound, whatever the value holds.
bool plain_builtin_receiver(TypeId type) {
    switch (BuiltinType(type)) {
        case BuiltinType::Int:
        case BuiltinType::Float:
        case BuiltinType::String:
        case BuiltinType::Bytes:
        case BuiltinType::ByteArray:
        case BuiltinType::Dict:
        // An object's attribute mapping answers with dict's methods.
        case BuiltinType::NamespaceDict:
        case BuiltinType::Set:
        case BuiltinType::FrozenSet:
        case BuiltinType::DictKeys:
        case BuiltinType::DictValues:
        case BuiltinType::DictItems:
        // Compiled patterns, match objects and arrays hold no attributes of their own.
        case BuiltinType::Regex:
        case BuiltinType::Match:
        case BuiltinType::Array: return true;
        default: return false;
    }
}

// The steps of the type lookup of `name` on `type` when it finds the native method `native`
// (bound to the receiver by a load), else 0.
std::uint32_t native_method_steps(RuntimeContext& ctx, TypeId type, Symbol name, Value native) {
    if (!native.is_native()) return 0;
    auto d = decode_native_handle(native);
    if (!d || d->tag != DefinitionTag::NativeMethod || !d->function || d->function->name == std::string_view("__new__"))
        return 0;
    Value found;
    const std::uint32_t steps = type_lookup_steps(ctx, type, name, &found);
    return steps && found == native ? steps : 0;
}

// Heap values of builtin types that hold no attributes of their own and whose load finds their
// type's native getter before anything else (an array's `shape`, a complex number's `real`, a
// slice's `start`).
bool builtin_getter_receiver(HeapObjectKind kind) {
    switch (kind) {
        case HeapObjectKind::NativeObject:
        case HeapObjectKind::Complex:
        case HeapObjectKind::Slice:
        case HeapObjectKind::Range: return true;
        default: return false;
    }
}

}  // namespace

void record_attribute_site(RuntimeContext& ctx, SiteEntry& site, Value obj, Symbol name, Value method, bool bound,
                           bool load_method) {
    site = SiteEntry{};
    Heap& heap = ctx.heap;
    Interpreter& in = interp(ctx);
    const HeapSlot* slot = heap.get_if_object(obj);
    if (!slot && obj.is_native() && obj.native_kind() == NativeKind::Module && !bound && method.is_native() &&
        method.native_kind() == NativeKind::NativeFunction) {
        // A native module's function: its rows never change, and the lookup charges nothing.
        if (auto d = decode_native_handle(obj); d && d->tag == DefinitionTag::Module && d->module)
            if (auto f = decode_native_handle(method); f && f->tag == DefinitionTag::NativeFunction)
                site = SiteEntry{obj.native_index() + 1, 0, kNativeModuleSiteKind, name, method};
        return;
    }
    if (!slot && obj.is_native() && obj.native_kind() == NativeKind::Module && !bound &&
        (method.is_int() || method.is_float())) {
        // A native module's int or float constant (no function of the name answers first): as
        // fixed as its functions, made without a charge or an allocation.
        auto d = decode_native_handle(obj);
        if (!d || d->tag != DefinitionTag::Module || !d->module) return;
        const std::string_view text = heap.symbols.name_of(name);
        for (const NativeFunction& f : d->module->functions)
            if (f.name == text) return;
        for (const NativeConstant& c : d->module->constants)
            if (c.name == text) {
                if ((c.tag == ConstantTag::Int && method == Value::from_int(c.int_value)) ||
                    (c.tag == ConstantTag::Float && method == Value::from_float(c.float_value)))
                    site = SiteEntry{obj.native_index() + 1, 0, kNativeModuleSiteKind, name, method};
                return;
            }
        return;
    }
    if (!slot) {
        // An inline str, int or float: a native method of its type that the lookup bound, as for
        // a heap value of the type.
        const std::uint64_t key = inline_receiver_key(obj);
        if (!key) return;
        if (bound) {
            if (auto m = builtin_method(TypeId(key >> 32), heap.symbols.name_of(name)); m && *m == method)
                site = SiteEntry{key, 0, 3, name, method};
            return;
        }
        const HeapSlot* b = heap.get_if_object(method);
        const auto* bm = b ? std::get_if<BoundMethodPayload>(&b->object) : nullptr;
        if (!bm || bm->function.is_present() || bm->receiver != obj) return;
        const TypeId type = TypeId(key >> 32);
        if (!plain_builtin_receiver(type)) return;
        if (auto m = builtin_method(type, heap.symbols.name_of(name)); m && *m == bm->owner) return;
        if (std::uint32_t steps = native_method_steps(ctx, type, name, bm->owner))
            site = SiteEntry{key, steps, load_method ? 7u : 3u, name, bm->owner};
        return;
    }
    if (slot->kind() == HeapObjectKind::Class && slot->type_id == type_id(BuiltinType::Type) && load_method &&
        !bound) {
        // A class method of the class or a base, bound to the class: the same for the class while
        // no class attribute changes. The lookup walks the metaclass's MRO twice without finding
        // the name, then the class's up to the class that binds it, a unit per type.
        const HeapSlot* b = heap.get_if_object(method);
        const auto* bm = b ? std::get_if<BoundMethodPayload>(&b->object) : nullptr;
        if (!bm || !bm->function.is_present() || bm->receiver != obj) return;
        auto hook = in.types.slot(slot->type_id, DunderSlot::GetAttribute);
        if (!hook || (*hook && (*hook)->kind == SlotKind::Callable)) return;
        const TypeId ctid = std::get<ClassPayload>(slot->object).record->type_id;
        auto lookup = [&](TypeId type, std::uint32_t& units, const Value*& found) {
            auto rec = in.types.get(type);
            if (!rec) return false;
            const std::size_t n = (*rec)->mro.size() + 1;
            for (std::size_t i = 0; i < n && !found; ++i) {
                auto r = in.types.get(i == 0 ? type : (*rec)->mro[i - 1]);
                if (!r) return false;
                ++units;
                const Namespace* ns = &(*r)->namespace_;
                if (const ClassRecord* c = class_record(heap, (*r)->class_value)) ns = &c->namespace_;
                found = ns->get(name);
            }
            return true;
        };
        std::uint32_t units = 0;
        const Value* meta = nullptr;
        if (!lookup(slot->type_id, units, meta) || meta) return;
        units *= 2;
        const Value* own = nullptr;
        if (!lookup(ctid, units, own) || !own) return;
        const HeapSlot* cm = heap.get_if_object(*own);
        if (!cm || cm->kind() != HeapObjectKind::ClassMethod ||
            std::get<ClassMethodPayload>(cm->object).callable != bm->function)
            return;
        site = SiteEntry{in.type_site_key(ctid), units, kClassMethodSiteKind,
                         name, *own};
        return;
    }
    if (slot->kind() == HeapObjectKind::Super && load_method && !bound) {
        // A function of a class after the start class in the MRO of a plain instance's type,
        // bound to the instance: the same for the receiver's type and the start class while no
        // class attribute changes.
        const HeapSlot* b = heap.get_if_object(method);
        const auto* bm = b ? std::get_if<BoundMethodPayload>(&b->object) : nullptr;
        if (!bm) return;
        // A native method (object.__init__ among them) is bound over its own value.
        const Value target = bm->function.is_present() ? bm->function : bm->owner;
        const bool native = bm->function.is_absent();
        if (native) {
            const auto d = decode_native_handle(target);
            if (!d || d->tag != DefinitionTag::NativeMethod) return;
        }
        const SuperPayload& sp = std::get<SuperPayload>(slot->object);
        const HeapSlot* rs = heap.get_if_object(sp.object);
        const ClassRecord* start = class_record(heap, sp.type);
        if (!rs || rs->kind() != HeapObjectKind::Object || rs->type_id < kFirstProgramType || !start ||
            bm->receiver != sp.object || start->type_id >= (1u << 24))
            return;
        auto rrec = in.types.get(rs->type_id);
        if (!rrec) return;
        const std::vector<TypeId>& mro = (*rrec)->mro;
        std::size_t begin = 0;
        if (rs->type_id != start->type_id) {
            auto it = std::find(mro.begin(), mro.end(), start->type_id);
            if (it == mro.end()) return;
            begin = std::size_t(it - mro.begin()) + 1;
        }
        for (std::size_t i = begin; i < mro.size() && i - begin < 255; ++i) {
            auto r = in.types.get(mro[i]);
            if (!r) return;
            const Namespace* ns = &(*r)->namespace_;
            if (const ClassRecord* c = class_record(heap, (*r)->class_value)) ns = &c->namespace_;
            const Value* v = ns->get(name);
            if (!v) continue;
            const HeapSlot* f = heap.get_if_object(*v);
            if (*v == target && (native || (f && f->kind() == HeapObjectKind::Function)))
                site = SiteEntry{in.type_site_key(rs->type_id),
                                 std::uint32_t(i - begin + 1) | start->type_id << 8, kSuperMethodSiteKind, name, *v};
            return;
        }
        return;
    }
    if (slot->type_id < kFirstValueKindType && !load_method && !bound && method.is_present() &&
        builtin_getter_receiver(slot->kind())) {
        // A builtin type's native getter, which the load called for the value: fixed for the type.
        Value found = Value::absent();
        const std::uint32_t steps = type_lookup_steps(ctx, slot->type_id, name, &found);
        const auto d = steps && found.is_native() ? decode_native_handle(found) : std::nullopt;
        if (d && d->tag == DefinitionTag::NativeGetter && d->getter) {
            if (auto e = in.types.is_subtype(slot->type_id, type_id(BuiltinType::Exception)); !e || *e) return;
            if (auto cls = instance_class_value(heap, in.types, obj); !cls || *cls) return;
            site = SiteEntry{std::uint64_t(slot->type_id) << 32, steps, kBuiltinGetterSiteKind, name, found};
            return;
        }
    }
    if (slot->type_id < kFirstValueKindType && slot->kind() != HeapObjectKind::Object) {
        // A builtin type's native method: fixed for the type. A load of the attribute caches it
        // when the lookup made the plain bound method over it.
        Value native = method;
        if (!bound) {
            const HeapSlot* b = heap.get_if_object(method);
            const auto* bm = b ? std::get_if<BoundMethodPayload>(&b->object) : nullptr;
            if (!bm || bm->function.is_present() || bm->receiver != obj) return;
            native = bm->owner;
        }
        if (auto m = builtin_method(slot->type_id, heap.symbols.name_of(name)); m && *m == native) {
            // A load charges the steps of the type lookup it stands for (`slot`).
            std::uint32_t steps = 0;
            if (!bound) {
                steps = type_lookup_steps(ctx, slot->type_id, name);
                if (!steps) return;
            }
            site = SiteEntry{std::uint64_t(slot->type_id) << 32, steps, 3, name, native};
        } else if (!bound && plain_builtin_receiver(slot->type_id)) {
            // The other builtin types load their native methods as bound methods at LoadMethod
            // sites too, which then take the no-receiver marker along (kind 7).
            if (std::uint32_t steps = native_method_steps(ctx, slot->type_id, name, native))
                site = SiteEntry{std::uint64_t(slot->type_id) << 32, steps, load_method ? 7u : 3u, name, native};
        }
        return;
    }
    if (slot->kind() == HeapObjectKind::List && slot->type_id >= kFirstProgramType && !bound && !slot->attributes) {
        // A list's native method that an instance of a program subclass of list, holding no
        // attributes, loads as a bound method: fixed for the type while no class attribute
        // changes (the key holds the epoch). Its class must not answer loads itself.
        auto hook = in.types.slot(slot->type_id, DunderSlot::GetAttribute);
        if (!hook || (*hook && (*hook)->kind == SlotKind::Callable)) return;
        const HeapSlot* b = heap.get_if_object(method);
        const auto* bm = b ? std::get_if<BoundMethodPayload>(&b->object) : nullptr;
        if (!bm || bm->function.is_present() || bm->receiver != obj) return;
        if (std::uint32_t steps = native_method_steps(ctx, slot->type_id, name, bm->owner))
            site = SiteEntry{in.type_site_key(slot->type_id), steps,
                             load_method ? 7u : 3u, name, bm->owner};
        return;
    }
    // An instance of a program subclass of tuple (a named tuple's) is looked up as a plain
    // instance is: only a property of its class is cached for it.
    const bool tuple_instance = slot->kind() == HeapObjectKind::Tuple && slot->type_id >= kFirstProgramType;
    if (slot->kind() != HeapObjectKind::Object && !tuple_instance) return;
    // A load from an instance of a class with its own __getattribute__ runs that method every
    // time (a store, which records no value, does not go through it).
    if (!method.is_absent()) {
        auto hook = in.types.slot(slot->type_id, DunderSlot::GetAttribute);
        if (!hook || (*hook && (*hook)->kind == SlotKind::Callable)) return;
    }
    auto cls = instance_class_value(heap, in.types, obj);
    if (!cls || !*cls) return;
    auto found = class_lookup(ctx, **cls, name);
    if (!found) return;
    // Stores through a class's own __setattr__ or __delattr__ are never cached.
    for (std::string_view hook : {"__setattr__", "__delattr__"})
        if (auto symbol = heap.symbols.lookup(hook)) {
            auto h = class_lookup(ctx, **cls, *symbol);
            if (!h || *h) return;
        }
    std::uint64_t key = in.type_site_key(slot->type_id);
    if (bound && tuple_instance) return;
    if (bound) {
        const HeapSlot* f = *found ? heap.get_if_object(**found) : nullptr;
        if (!f || f->kind() != HeapObjectKind::Function || **found != method) return;
        site = SiteEntry{key, 0, 2, name, method};
        return;
    }
    // An instance attribute, with nothing on the class that could take precedence.
    if (*found) {
        const HeapSlot* f = heap.get_if_object(**found);
        if (f && f->kind() == HeapObjectKind::ClassMethod && load_method && !tuple_instance &&
            f->type_id < kFirstProgramType) {
            // A class method of the instance's class that the load bound to that class (not an
            // attribute of the instance): the same for the type while no class attribute changes
            // and the instance holds no attribute of the name.
            const HeapSlot* b = heap.get_if_object(method);
            const auto* bm = b ? std::get_if<BoundMethodPayload>(&b->object) : nullptr;
            auto rec = in.types.get(slot->type_id);
            if (bm && rec && (*rec)->class_value.is_present() && bm->receiver == (*rec)->class_value &&
                bm->owner == bm->receiver && bm->function == std::get<ClassMethodPayload>(f->object).callable) {
                Value bound_value = Value::absent();
                const std::uint32_t steps = type_lookup_steps(ctx, slot->type_id, name, &bound_value);
                if (steps && bound_value == **found)
                    site = SiteEntry{key, steps, kInstanceClassMethodSiteKind, name, **found};
                return;
            }
        }
        if (f && f->kind() == HeapObjectKind::Property) {
            if (load_method || !method.is_present()) return;
            Value bound_value = Value::absent();
            const std::uint32_t steps = type_lookup_steps(ctx, slot->type_id, name, &bound_value);
            // The site names the property without holding it: the class holds it while the key
            // matches, and a slot reused since gives a handle of another generation.
            if (steps && bound_value == **found)
                site = SiteEntry{key, steps, kPropertySiteKind, name,
                                 Value::from_int(std::int64_t(found->value().handle().bits()))};
            return;
        }
        if (tuple_instance) return;
        if (!load_method && f && f->kind() == HeapObjectKind::Function) {
            // A function of the class that the load bound to the instance.
            const HeapSlot* b = heap.get_if_object(method);
            const auto* bm = b ? std::get_if<BoundMethodPayload>(&b->object) : nullptr;
            auto rec = in.types.get(slot->type_id);
            if (!bm || !rec || bm->function != **found || bm->receiver != obj || bm->owner != (*rec)->class_value)
                return;
            Value bound_value = Value::absent();
            const std::uint32_t steps = type_lookup_steps(ctx, slot->type_id, name, &bound_value);
            if (steps && bound_value == **found)
                site = SiteEntry{key, steps, kInstanceFunctionSiteKind, name, **found};
            return;
        }
        if (!load_method && method.is_present() && (*found)->is_native()) {
            // A native getter (data descriptor) answers before the instance's own attributes;
            // an exception's stored arguments would answer before it.
            const auto d = decode_native_handle(**found);
            if (!d || d->tag != DefinitionTag::NativeGetter || !d->getter) return;
            if (auto e = in.types.is_subtype(slot->type_id, type_id(BuiltinType::Exception)); !e || *e) return;
            Value bound_value = Value::absent();
            const std::uint32_t steps = type_lookup_steps(ctx, slot->type_id, name, &bound_value);
            if (steps && bound_value == **found) site = SiteEntry{key, steps, kInstanceGetterSiteKind, name, **found};
            return;
        }
    }
    if (tuple_instance || !slot->attributes || slot->attributes->dictionary) return;
    std::uint32_t shape = slot->attributes->shape;
    if (auto i = heap.shapes.slot_of(shape, name); i && *i < slot->attributes->shaped_values.size())
        site = SiteEntry{key, std::uint32_t(*i), 1, name, Value::from_int(shape)};
}

PyResult<Value> load_cached_instance_getter(RuntimeContext& ctx, Value obj, const SiteEntry& site) {
    // The walk charges a unit per type, each checked on its own: with room for all of them, the
    // one charge stands for them; without, the general lookup stops where it does.
    if (!ctx.machine.meter.try_charge_cpu(site.slot)) return Value::absent();
    const auto d = decode_native_handle(site.value);
    if (!d || d->tag != DefinitionTag::NativeGetter || !d->getter) [[unlikely]]
        return fail(PyError::unsupported("attribute site lost its getter"));
    EngineRuntime rt(ctx);
    return d->getter->getter(rt, obj);
}

PyResult<Value> load_cached_builtin_getter(RuntimeContext& ctx, Value obj, const SiteEntry& site) {
    // As load_cached_instance_getter: one charge for the walk's units when there is room for all.
    if (!ctx.machine.meter.try_charge_cpu(site.slot)) return Value::absent();
    const auto d = decode_native_handle(site.value);
    if (!d || d->tag != DefinitionTag::NativeGetter || !d->getter) [[unlikely]]
        return fail(PyError::unsupported("attribute site lost its getter"));
    EngineRuntime rt(ctx);
    PyResult<Value> got = d->getter->getter(rt, obj);
    if (got) return got;
    return property_getter_failed(ctx, obj, site.symbol, std::move(got.error()));
}

PyResult<Value> load_cached_instance_function(RuntimeContext& ctx, Value obj, const SiteEntry& site) {
    Heap& heap = ctx.heap;
    const HeapSlot* s = heap.get_if_object(obj);
    if (!s || instance_own_attr(heap, *s, site.symbol)) return Value::absent();
    auto rec = interp(ctx).types.get(s->type_id);
    if (!rec || (*rec)->class_value.is_absent()) return Value::absent();
    const Value cls = (*rec)->class_value;
    if (!ctx.machine.meter.try_charge_cpu(site.slot)) return Value::absent();
    return heap.allocate_bound_method(BoundMethodPayload{site.value, obj, cls}, ctx.roots, ctx.machine.meter);
}

PyResult<Value> load_cached_property(RuntimeContext& ctx, Value obj, const SiteEntry& site) {
    const HeapSlot* p = ctx.heap.get_if_object(Value::object(Handle::from_bits(std::uint64_t(site.value.as_int()))));
    const auto* property = p ? std::get_if<PropertyPayload>(&p->object) : nullptr;
    if (!property || property->first.is_absent() || property->first.is_none()) return Value::absent();
    const Value getter = property->first;
    if (!ctx.machine.meter.try_charge_cpu(site.slot)) return Value::absent();
    return call_property_getter(ctx, getter, obj, site.symbol);
}

namespace {

// Whether `code` is that of `lambda self, i=k: tuple.__getitem__(self, i)`, the getter of a named
// tuple's field: a plain function of two positional parameters, the second with a default.
bool reads_tuple_item(const Heap& heap, const CodeObject& code) {
    const std::vector<Instruction>& in = code.instructions;
    if (code.positional_count != 2 || code.parameters.size() != 2 || code.default_indices.size() != 1 ||
        code.default_indices[0] != 1 || in.size() < 6)
        return false;
    if ((in[0].op != PyOpcode::LoadGlobal && in[0].op != PyOpcode::LoadName) ||
        heap.symbols.name_of(in[0].a) != "tuple" ||
        in[1].op != PyOpcode::LoadMethod || heap.symbols.name_of(in[1].a) != "__getitem__" ||
        in[2].op != PyOpcode::LoadFast || in[2].a != 0 || in[3].op != PyOpcode::LoadFast || in[3].a != 1 ||
        in[4].op != PyOpcode::CallMethod || in[4].a >= code.call_sites.size() || in[5].op != PyOpcode::ReturnValue)
        return false;
    // The method's place and two plain positional arguments.
    const CallSiteInfo& call = code.call_sites[in[4].a];
    return call.positional_count == 3 && call.keyword_names.empty() &&
           std::ranges::all_of(call.flags, [](auto f) { return f == 0; });
}

Interpreter::TupleItemGetter& tuple_item_getter_entry(Interpreter& in, Value getter) {
    const std::uint64_t h = getter.word0() * 0x9E3779B97F4A7C15ull;
    return in.tuple_item_getters[(h >> 60) % std::size(in.tuple_item_getters)];
}

const Namespace* live_scope_of(const Heap& heap, Value scope) {
    const HeapSlot* s = heap.get_if_object(scope);
    const auto* p = s ? std::get_if<NamespacePayload>(&s->object) : nullptr;
    return p ? &*p->scope : nullptr;
}

bool names_symbol(const std::vector<Symbol>* names, Symbol symbol) {
    return names && std::ranges::find(*names, symbol) != names->end();
}

// Whether the name `tuple` (`symbol`) of a getter whose record is `rec` can be bound nowhere
// before its globals: not among its own locals, and in no namespace of its closure chain, each of
// which binds no name but its fixed slots (as the name sites find them); then the key of what it
// finds there: the larger of its globals' names tag and the builtins epoch, which a new binding
// of the name in either changes.
bool tuple_name_key(const Heap& heap, const Interpreter& in, const FunctionRecord& rec, Symbol symbol,
                    std::uint64_t& names) {
    if (names_symbol(rec.code->local_names.get(), symbol)) return false;
    Value scope = rec.closure;
    for (int depth = 0; depth < 8; ++depth) {
        const Namespace* ns = live_scope_of(heap, scope);
        if (!ns) return false;
        if (scope == rec.globals) {
            if (ns->linked() || ns->parent) return false;
            names = std::max(ns->names_tag(), in.builtins_epoch);
            return true;
        }
        if (ns->names_tag() != 0 || names_symbol(ns->slot_names.get(), symbol) || !ns->parent) return false;
        scope = *ns->parent;
    }
    return false;
}

// The record of a plain function `getter` whose code reads one item of a tuple given a default
// index (`reads_tuple_item`), and the key `tuple_name_key` gives it. Null for any other getter.
const FunctionRecord* tuple_item_function(const Heap& heap, const Interpreter& in, Value getter,
                                          std::uint64_t& names) {
    const HeapSlot* f = heap.get_if_object(getter);
    const auto* fp = f ? std::get_if<FunctionPayload>(&f->object) : nullptr;
    if (!fp || !fp->record->code || fp->record->defaults.size() != 1 || fp->record->code->instructions.empty())
        return nullptr;
    const FunctionRecord& rec = *fp->record;
    if (!tuple_name_key(heap, in, rec, rec.code->instructions[0].a, names)) return nullptr;
    return &rec;
}

// The item a named tuple's field getter gives for `obj` when its entry answers for it: its
// charge made, nothing else done. Absent, with nothing charged, otherwise.
Value tuple_item_answer(RuntimeContext& ctx, Value getter, Value obj) {
    Heap& heap = ctx.heap;
    Interpreter& in = interp(ctx);
    const Interpreter::TupleItemGetter& e = tuple_item_getter_entry(in, getter);
    if (e.getter != getter) return Value::absent();
    const HeapSlot* s = heap.get_if_object(obj);
    const auto* t = s ? std::get_if<TuplePayload>(&s->object) : nullptr;
    std::uint64_t names = 0;
    if (!t || e.key != in.type_site_key(s->type_id)) return Value::absent();
    const FunctionRecord* rec = tuple_item_function(heap, in, getter, names);
    if (!rec || rec->code.get() != e.code || rec->defaults[0] != e.index || names != e.names) return Value::absent();
    const std::int64_t i = e.index.as_int();
    if (i < 0 || std::uint64_t(i) >= t->items.size()) return Value::absent();
    if (!ctx.machine.meter.try_charge_cpu(e.charged)) return Value::absent();
    return t->items[std::size_t(i)];
}

// What the meter and the heap stood at before a getter's call.
struct GetterRunMark {
    bool candidate = false;
    std::uint64_t cpu = 0, memory = 0, peak = 0, young = 0, full = 0, epoch = 0;
};

GetterRunMark mark_getter_run(RuntimeContext& ctx, Value getter, Value obj) {
    GetterRunMark m;
    const HeapSlot* s = ctx.heap.get_if_object(obj);
    if (!s || s->kind() != HeapObjectKind::Tuple || s->type_id < kFirstProgramType) return m;
    std::uint64_t names = 0;
    const FunctionRecord* rec = tuple_item_function(ctx.heap, interp(ctx), getter, names);
    if (!rec || !rec->defaults[0].is_int() || !reads_tuple_item(ctx.heap, *rec->code)) return m;
    const ResourceMeter& meter = ctx.machine.meter;
    m.candidate = true;
    m.cpu = meter.cpu_used(), m.memory = meter.memory_current(), m.peak = meter.memory_peak();
    m.young = ctx.heap.young_collections(), m.full = ctx.heap.full_collections();
    m.epoch = interp(ctx).attribute_epoch;
    return m;
}

// After a call of a named tuple's field getter that gave `got` for `obj` (`mark` taken before it):
// its entry keeps the call's charge when the call charged CPU units alone and gave the item, and
// the receiver's type reads items as tuple does (no __getitem__ of a class of the program, whose
// call the getter's may have run).
void keep_getter_run(RuntimeContext& ctx, const GetterRunMark& mark, Value getter, Value obj, Value got) {
    Heap& heap = ctx.heap;
    Interpreter& in = interp(ctx);
    const ResourceMeter& meter = ctx.machine.meter;
    if (!mark.candidate || meter.stop_reason() || meter.memory_current() != mark.memory ||
        meter.memory_peak() != mark.peak || heap.young_collections() != mark.young ||
        heap.full_collections() != mark.full || in.attribute_epoch != mark.epoch ||
        meter.cpu_used() - mark.cpu > 0xFFFFFFFFu)
        return;
    const HeapSlot* s = heap.get_if_object(obj);
    const auto* t = s ? std::get_if<TuplePayload>(&s->object) : nullptr;
    std::uint64_t names = 0;
    const FunctionRecord* rec = tuple_item_function(heap, in, getter, names);
    if (!t || !rec) return;
    const Value index = rec->defaults[0];
    const std::int64_t i = index.as_int();
    if (!index.is_int() || i < 0 || std::uint64_t(i) >= t->items.size() || t->items[std::size_t(i)] != got) return;
    auto hook = in.types.slot(s->type_id, DunderSlot::GetItem);
    if (!hook || (*hook && (*hook)->kind == SlotKind::Callable)) return;
    Interpreter::TupleItemGetter& e = tuple_item_getter_entry(in, getter);
    e.getter = getter;
    e.code = rec->code.get();
    e.index = index;
    e.key = in.type_site_key(s->type_id);
    e.names = names;
    e.charged = std::uint32_t(meter.cpu_used() - mark.cpu);
}

}  // namespace

PyResult<Value> call_property_getter(RuntimeContext& ctx, Value getter, Value obj, Symbol name) {
    // A named tuple's field, read as its getter read it last from an instance of the same type.
    if (Value item = tuple_item_answer(ctx, getter, obj); item.is_present()) return item;
    const GetterRunMark mark = mark_getter_run(ctx, getter, obj);
    Value args[1] = {obj};
    PyResult<Value> got = call_immediate(ctx, getter, args, {});
    if (got) {
        keep_getter_run(ctx, mark, getter, obj, *got);
        return got;
    }
    return property_getter_failed(ctx, obj, name, std::move(got.error()));
}

PyResult<Value> property_getter_failed(RuntimeContext& ctx, Value obj, Symbol name, PyError error) {
    // An AttributeError from the getter goes to the class's __getattr__ as the lookup's own would.
    TRY_ASSIGN(found,
               py_getattr_fallback(ctx, obj, ctx.heap.symbols.name_of(name), AttrLookup(fail(std::move(error)))));
    if (!found) return fail(attribute_error(ctx, obj, name));
    return *found;
}

PyResult<Value> load_cached_super_method(RuntimeContext& ctx, Value obj, const SiteEntry& site) {
    Heap& heap = ctx.heap;
    Interpreter& in = interp(ctx);
    const HeapSlot* s = heap.get_if_object(obj);
    if (!s || s->kind() != HeapObjectKind::Super) return Value::absent();
    const SuperPayload sp = std::get<SuperPayload>(s->object);
    const HeapSlot* rs = heap.get_if_object(sp.object);
    const ClassRecord* start = class_record(heap, sp.type);
    if (!rs || rs->kind() != HeapObjectKind::Object || !start || (site.slot >> 8) != start->type_id ||
        site.key != in.type_site_key(rs->type_id))
        return Value::absent();
    // The walk charges a unit per class, each checked on its own: with room for all of them, the
    // one charge stands for them; without, the general lookup stops where it does.
    if (!ctx.machine.meter.try_charge_cpu(site.slot & 0xFF)) return Value::absent();
    const TypeId rt = rs->type_id;
    const Value found = heap.clone_value(site.value);
    if (const HeapSlot* f = heap.get_if_object(found); f && f->kind() == HeapObjectKind::Function) [[likely]] {
        // A function binds to the receiver with the receiver's class as owner, that class rooted
        // before the bound method is made.
        TRY_ASSIGN(cls, py_type_value(ctx, rt));
        return heap.allocate_bound_method(BoundMethodPayload{found, sp.object, cls}, ctx.roots, ctx.machine.meter);
    }
    TRY_ASSIGN(bound, py_bind_special_method(ctx, found, sp.object, rt, rt));
    if (!bound) return fail(PyError::unsupported("super method binding lost its value"));
    return *bound;
}

namespace {

// The type of the class a class method site (kind 12 for a class, 19 through an instance) binds
// its method to for the live slot `s`, when the site answers for it: a class of the type it was
// made for, or a plain instance of that type that holds no attribute of the name, at its epoch.
std::optional<TypeId> class_method_site_type(const Heap& heap, const Interpreter& in, const HeapSlot* s,
                                             const SiteEntry& site) {
    const std::uint64_t epoch = in.attribute_epoch & 0xFFFFFFFF;
    if (site.kind == kInstanceClassMethodSiteKind) {
        // Through an instance: bound to the instance's class, as the lookup binds it.
        if (s->kind() != HeapObjectKind::Object || site.key != (std::uint64_t(s->type_id) << 32 | epoch) ||
            instance_own_attr(heap, *s, site.symbol))
            return std::nullopt;
        return s->type_id;
    }
    if (site.kind != kClassMethodSiteKind || s->kind() != HeapObjectKind::Class ||
        s->type_id != type_id(BuiltinType::Type))
        return std::nullopt;
    const TypeId ctid = std::get<ClassPayload>(s->object).record->type_id;
    if (site.key != (std::uint64_t(ctid) << 32 | epoch)) return std::nullopt;
    return ctid;
}

}  // namespace

PyResult<Value> load_cached_class_method(RuntimeContext& ctx, Value obj, const SiteEntry& site) {
    Heap& heap = ctx.heap;
    Interpreter& in = interp(ctx);
    const HeapSlot* s = heap.get_if_object(obj);
    if (!s) return Value::absent();
    const std::optional<TypeId> type = class_method_site_type(heap, in, s, site);
    if (!type) return Value::absent();
    const TypeId ctid = *type;
    if (!ctx.machine.meter.try_charge_cpu(site.slot)) return Value::absent();
    const Value found = heap.clone_value(site.value);
    if (const HeapSlot* f = heap.get_if_object(found); f && f->kind() == HeapObjectKind::ClassMethod) [[likely]] {
        // Bound to the class itself, which is rooted before the bound method is made.
        const Value fn = std::get<ClassMethodPayload>(f->object).callable;
        TRY_ASSIGN(cls, py_type_value(ctx, ctid));
        return heap.allocate_bound_method(BoundMethodPayload{fn, cls, cls}, ctx.roots, ctx.machine.meter);
    }
    TRY_ASSIGN(bound, py_bind_special_method(ctx, found, std::nullopt, ctid, ctid));
    if (!bound) return fail(PyError::unsupported("class method binding lost its value"));
    return *bound;
}

bool super_site_answers(const RuntimeContext& ctx, Value start_class, Value receiver, const SiteEntry& site) {
    const Heap& heap = ctx.heap;
    const HeapSlot* rs = heap.get_if_object(receiver);
    const ClassRecord* start = class_record(heap, start_class);
    return site.kind == kSuperMethodSiteKind && rs && rs->kind() == HeapObjectKind::Object && start &&
           (site.slot >> 8) == start->type_id &&
           site.key == interp(ctx).type_site_key(rs->type_id);
}

bool super_site_function(RuntimeContext& ctx, Value start_class, Value receiver, const SiteEntry& site, Value& fn,
                         std::uint64_t& units) {
    if (!super_site_answers(ctx, start_class, receiver, site)) return false;
    const HeapSlot* f = ctx.heap.get_if_object(site.value);
    if (!f || f->kind() != HeapObjectKind::Function) return false;
    fn = site.value;
    units = site.slot & 0xFF;
    return true;
}

bool site_bound_function(RuntimeContext& ctx, Value obj, const SiteEntry& site, Value& fn, Value& receiver,
                         std::uint64_t& units) {
    const Heap& heap = ctx.heap;
    const Interpreter& in = interp(ctx);
    const HeapSlot* s = heap.get_if_object(obj);
    if (!s) return false;
    if (site.kind == kSuperMethodSiteKind) {
        if (s->kind() != HeapObjectKind::Super) return false;
        const SuperPayload& sp = std::get<SuperPayload>(s->object);
        if (!super_site_function(ctx, sp.type, sp.object, site, fn, units)) return false;
        receiver = sp.object;
        return true;
    }
    const std::optional<TypeId> type = class_method_site_type(heap, in, s, site);
    if (!type) return false;
    const TypeId ctid = *type;
    const HeapSlot* f = heap.get_if_object(site.value);
    if (!f || f->kind() != HeapObjectKind::ClassMethod) return false;
    const Value callable = std::get<ClassMethodPayload>(f->object).callable;
    const HeapSlot* c = heap.get_if_object(callable);
    if (!c || c->kind() != HeapObjectKind::Function) return false;
    // The class the method binds to, as py_type_value finds it.
    const PyResult<const TypeRecord*> rec = in.types.get(ctid);
    if (!rec || !*rec || !(*rec)->class_value.is_present()) return false;
    fn = callable;
    receiver = (*rec)->class_value;
    units = site.slot;
    return true;
}

void widen_store_site(RuntimeContext& ctx, SiteEntry& site, Value obj, Symbol name) {
    if (site.kind != 1) return;
    Heap& heap = ctx.heap;
    Interpreter& in = interp(ctx);
    const HeapSlot* slot = heap.get_if_object(obj);
    if (!slot || slot->kind() != HeapObjectKind::Object || slot->type_id < kFirstProgramType) return;
    if (heap.symbols.name_of(name) == "__dict__") return;
    if (auto e = in.types.is_subtype(slot->type_id, type_id(BuiltinType::Exception)); !e || *e) return;
    auto cls = instance_class_value(heap, in.types, obj);
    if (!cls || !*cls) return;
    auto found = class_lookup(ctx, **cls, name);
    if (!found) return;
    const ClassRecord* rec = class_record(heap, **cls);
    if (!rec) return;
    if (const auto& fixed = rec->fixed_attributes; fixed && std::find(fixed->begin(), fixed->end(), name) == fixed->end())
        return;
    auto type = in.types.get(slot->type_id);
    if (!type) return;
    std::uint64_t steps = (*type)->mro.size() + 1;
    if (*found) {
        // A class attribute of the name (a __slots__ member, a default value): the store is the
        // instance's when it is no property, no native getter and no instance of a program class
        // (whose __set__ the generic store would look for); the lookup then stops at its type.
        const Value d = **found;
        if (const HeapSlot* f = heap.get_if_object(d); f && f->kind() == HeapObjectKind::Property) return;
        if (auto def = d.is_native() ? decode_native_handle(d) : std::nullopt; def && def->tag == DefinitionTag::NativeGetter)
            return;
        auto owner = instance_class_value(heap, in.types, d);
        if (!owner) return;
        Value bound = Value::absent();
        steps = type_lookup_steps(ctx, slot->type_id, name, &bound);
        if (steps == 0 || bound != d) return;
        if (*owner) {
            // An object of a program class (a __slots__ member): the generic store looks __set__
            // up along its class's MRO, a unit per class, and stores in the instance when none
            // binds it.
            const ClassRecord* orec = class_record(heap, **owner);
            if (!orec) return;
            if (auto set = heap.symbols.lookup("__set__")) {
                auto hit = class_lookup(ctx, **owner, *set);
                if (!hit || *hit) return;
            }
            steps += orec->mro.size() + 1;
        }
    }
    if (steps > 0xFFFF) return;
    site.kind = 8;
    site.value = Value::from_int(std::int64_t(steps << 32 | std::uint64_t(site.value.as_int())));
}

PyStatus store_through_site(RuntimeContext& ctx, SiteEntry& site, Value obj, Symbol name, Value v) {
    const std::uint64_t packed = std::uint64_t(site.value.as_int());
    const std::uint64_t steps = packed >> 32;
    // A unit per class examined, in one charge (refused as the first unit beyond the budget).
    if (steps != 0 && !ctx.machine.meter.charge_cpu(steps)) [[unlikely]]
        return fail(PyError::unsupported(std::string(kResourceLimitText)));
    // A new attribute that takes the object to the site's shape (the store that made the site
    // on an object of its type, again): appended in place.
    if (const HeapSlot* live = ctx.heap.get_if_object(obj);
        live && live->kind() == HeapObjectKind::Object &&
        instance_add_by_transition(ctx.heap, live, std::uint32_t(packed & 0xFFFFFFFFu), name, v, ctx.machine.meter))
        return {};
    TRY_DO(instance_store_attr(StoreContext{ctx.heap, ctx.roots, ctx.machine.meter}, obj, name, v));
    // The entry of the instance's new shape, as the generic store records it.
    const HeapSlot* slot = ctx.heap.get_if_object(obj);
    const AttributeStore* attrs = slot ? slot->attributes.get() : nullptr;
    std::optional<std::uint32_t> at;
    if (attrs && !attrs->dictionary) at = ctx.heap.shapes.slot_of(attrs->shape, name);
    if (!at || *at >= attrs->shaped_values.size()) {
        site = SiteEntry{};
        return {};
    }
    site.slot = *at;
    site.value = Value::from_int(std::int64_t(steps << 32 | std::uint64_t(attrs->shape)));
    return {};
}

PyResult<std::optional<Value>> load_attribute_optional(RuntimeContext& ctx, Value obj, Symbol name) {
    Heap& heap = ctx.heap;
    std::string_view text = heap.symbols.name_of(name);
    const HeapSlot* slot = heap.get_if_object(obj);
    const bool super_init = slot && slot->kind() == HeapObjectKind::Super && text == "__init__";
    auto got = py_getattr(ctx, obj, name, text);
    // The lookup may have allocated: the slot table may have moved.
    slot = heap.get_if_object(obj);
    if (!got && !super_init) return fail(std::move(got.error()));
    if (got && *got) return got;
    if (super_init) {
        Value self = std::get<SuperPayload>(heap.get_if_object(obj)->object).object;
        Value handle = intern_static_definition(StaticDefinition::of_native_method(&kBaseInit));
        TRY_ASSIGN(bound, new_bound_method(heap, ctx.roots, ctx.machine.meter, self, handle));
        return std::optional(bound);
    }
    // What an exception records about how it was raised, until it records it: nothing.
    if (slot && slot->kind() == HeapObjectKind::Exception && text.starts_with("__")) {
        if (text == "__cause__" || text == "__context__" || text == "__traceback__")
            return std::optional(Value::none());
        if (text == "__suppress_context__") return std::optional(Value::from_bool(false));
    }
    if (slot && (text == "__name__" || text == "__qualname__")) {
        // A bound method answers with its function's names.
        if (auto* b = std::get_if<BoundMethodPayload>(&slot->object); b && b->function.is_present())
            if (const HeapSlot* fs = heap.get_if_object(b->function); fs && fs->kind() == HeapObjectKind::Function)
                obj = b->function, slot = fs;
        if (text == "__qualname__")
            if (auto q = qualname_of(heap, obj)) {
                TRY_ASSIGN(n, make_str(ctx, std::move(*q)));
                return std::optional(n);
            }
        if (auto* c = std::get_if<ClassPayload>(&slot->object)) {
            TRY_ASSIGN(n, make_str(ctx, c->record->name));
            return std::optional(n);
        }
        if (auto* f = std::get_if<FunctionPayload>(&slot->object)) {
            TRY_ASSIGN(n, make_str(ctx, f->record->name));
            return std::optional(n);
        }
    }
    if (slot)
        if (auto* e = std::get_if<ExceptionPayload>(&slot->object); e && text == "args") {
            TRY_ASSIGN(t, new_tuple(ctx, e->args));
            return std::optional(t);
        }
    // The native methods of the builtin containers and strings the engine provides; an
    // instance of a subclass of a builtin type finds them by its payload's type.
    Interpreter& in = interp(ctx);
    auto id = py_type_id_of(heap, in.types, obj);
    if (!id) return fail(std::move(id.error()));
    if (slot && *id >= kFirstProgramType && slot->kind() != HeapObjectKind::Object)
        if (auto payload_type = heap.default_type_id(slot->object)) id = *payload_type;
    if (auto m = builtin_method(*id, text)) {
        TRY_ASSIGN(bound, new_bound_method(heap, ctx.roots, ctx.machine.meter, obj, *m));
        return std::optional(bound);
    }
    if (auto def = decode_native_handle(obj); def && def->tag == DefinitionTag::BuiltinType)
        if (auto m = builtin_method(def->number, text)) return std::optional(*m);
    return std::optional<Value>();
}

PyResult<Value> load_attribute(RuntimeContext& ctx, Value obj, Symbol name) {
    TRY_ASSIGN(v, load_attribute_optional(ctx, obj, name));
    if (!v) return fail(attribute_error(ctx, obj, name));
    return *v;
}

PyResult<std::pair<Value, Value>> load_method(RuntimeContext& ctx, Value obj, Symbol name) {
    Heap& heap = ctx.heap;
    Value no_receiver = intern_static_definition(StaticDefinition::of(DefinitionTag::NoReceiver));
    const HeapSlot* slot = heap.get_if_object(obj);
    if (slot && (slot->kind() == HeapObjectKind::Object || slot->kind() == HeapObjectKind::Exception)) {
        // A class with its own __getattribute__ answers the load itself, as for LoadAttr.
        TRY_ASSIGN(hook, interp(ctx).types.slot(slot->type_id, DunderSlot::GetAttribute));
        TRY_ASSIGN(cls, instance_class_value(heap, interp(ctx).types, obj));
        if (cls && !(hook && hook->kind == SlotKind::Callable) && !has_instance_attribute(heap, obj, name)) {
            TRY_ASSIGN(found, class_lookup(ctx, *cls, name));
            if (found)
                if (const HeapSlot* f = heap.get_if_object(*found); f && f->kind() == HeapObjectKind::Function)
                    return std::pair{*found, obj};
        }
    } else if (!obj.is_native() && !(slot && slot->type_id >= kFirstProgramType) &&
               !(slot && (slot->kind() == HeapObjectKind::Class ||
                                              slot->kind() == HeapObjectKind::Module ||
                                              slot->kind() == HeapObjectKind::Super))) {
        auto id = py_type_id_of(heap, interp(ctx).types, obj);
        if (!id) return fail(std::move(id.error()));
        if (auto m = builtin_method(*id, heap.symbols.name_of(name))) return std::pair{*m, obj};
    }
    if (obj.is_native() && obj.native_kind() == NativeKind::BuiltinType && obj.native_index() < kBuiltinTypeCount) {
        // A builtin type's attributes never change: the load's answer and charge are those it
        // gave last, charged in one step when the meter has room for them.
        Interpreter& in = interp(ctx);
        SiteEntry& e = in.builtin_type_loads[(obj.native_index() * 31u + name) % 64];
        const std::uint64_t key = std::uint64_t(obj.native_index() + 1) << 32 | (in.attribute_epoch & 0xFFFFFFFF);
        ResourceMeter& meter = ctx.machine.meter;
        if (e.key == key && e.symbol == name) {
            std::uint64_t used;
            if (!meter.stop_reason() && !__builtin_add_overflow(meter.cpu_used(), e.slot, &used) &&
                used <= meter.limits().cpu) {
                expect(meter.charge_cpu(e.slot), "a work charge found room for is made");
                return std::pair{e.value, no_receiver};
            }
        }
        const std::uint64_t cpu = meter.cpu_used(), memory = meter.memory_current(), peak = meter.memory_peak();
        TRY_ASSIGN(v, load_attribute(ctx, obj, name));
        if (!v.is_object() && !meter.stop_reason() && meter.memory_current() == memory && meter.memory_peak() == peak &&
            meter.cpu_used() - cpu <= 0xFFFFFFFFu) {
            e.key = key;
            e.symbol = name;
            e.slot = std::uint32_t(meter.cpu_used() - cpu);
            e.value = v;
        }
        return std::pair{v, no_receiver};
    }
    TRY_ASSIGN(v, load_attribute(ctx, obj, name));
    return std::pair{v, no_receiver};
}

// The `__setattr__` or `__delattr__` a program class defines, called for one of its instances
// (a class is one of its metaclass's): false when the class has none.
PyResult<bool> call_attribute_hook(RuntimeContext& ctx, Value obj, std::string_view hook, Symbol name,
                                   std::optional<Value> v) {
    const HeapSlot* s = ctx.heap.get_if_object(obj);
    if (!s || (s->kind() == HeapObjectKind::Class && s->type_id < kFirstProgramType)) return false;
    auto symbol = ctx.heap.symbols.lookup(hook);
    if (!symbol) return false;
    TRY_ASSIGN(cls, special_method_class_value(ctx.heap, interp(ctx).types, obj));
    if (!cls) return false;
    TRY_ASSIGN(method, class_lookup(ctx, *cls, *symbol));
    if (!method) return false;
    TRY_ASSIGN(key, make_str(ctx, std::string(ctx.heap.symbols.name_of(name))));
    std::vector<Value> args{obj, key};
    if (v) args.push_back(*v);
    TRY_DO(call_immediate(ctx, *method, args, {}));
    return true;
}

PyStatus store_attribute(RuntimeContext& ctx, Value obj, Symbol name, Value v) {
    TRY_ASSIGN(hooked, call_attribute_hook(ctx, obj, "__setattr__", name, v));
    if (hooked) return {};
    bool is_class = class_record(ctx.heap, obj) != nullptr;
    TRY_DO(py_setattr(ctx, obj, name, ctx.heap.symbols.name_of(name), v));
    if (is_class) invalidate_attribute_caches(ctx);
    return {};
}

PyStatus delete_attribute(RuntimeContext& ctx, Value obj, Symbol name) {
    TRY_ASSIGN(hooked, call_attribute_hook(ctx, obj, "__delattr__", name, std::nullopt));
    if (hooked) return {};
    bool is_class = class_record(ctx.heap, obj) != nullptr;
    TRY_DO(py_delattr(ctx, obj, name, ctx.heap.symbols.name_of(name)));
    if (is_class) invalidate_attribute_caches(ctx);
    return {};
}

// The qualified name of the function or class whose code a frame runs, or null.
[[gnu::always_inline]] static inline const std::string* outer_function_name(const Heap& heap, const Frame& frame) {
    const HeapSlot* s = frame.function.is_present() ? heap.get_if_object(frame.function) : nullptr;
    if (!s) return nullptr;
    if (auto* c = std::get_if<ClassPayload>(&s->object))
        return c->record->qualname.empty() ? &c->record->name : &c->record->qualname;
    if (auto* f = std::get_if<FunctionPayload>(&s->object))
        return f->record->qualname.empty() ? &f->record->name : &f->record->qualname;
    return nullptr;
}

PyResult<std::string> qualified_name(RuntimeContext& ctx, const Frame& frame, std::string_view name) {
    Heap& heap = ctx.heap;
    if (frame.class_body) {
        // The class namespace holds the class's own qualified name while its body runs.
        TRY_ASSIGN(ns, scope_of(heap, frame.scope));
        if (const Value* q = ns->get(heap.symbols.intern_static("__qualname__"))) {
            TRY_ASSIGN(text, str_view(heap, *q));
            if (text) return fmt::format("{}.{}", *text, name);
        }
        return std::string(name);
    }
    if (const std::string* outer = outer_function_name(heap, frame)) {
        constexpr std::string_view kLocals = ".<locals>.";
        std::string text;
        text.reserve(outer->size() + kLocals.size() + name.size());
        text.append(*outer).append(kLocals).append(name);
        return text;
    }
    return std::string(name);
}

std::optional<std::string> qualname_of(const Heap& heap, Value v) {
    const HeapSlot* s = heap.get_if_object(v);
    if (!s) return std::nullopt;
    if (auto* c = std::get_if<ClassPayload>(&s->object))
        return c->record->qualname.empty() ? c->record->name : c->record->qualname;
    if (auto* f = std::get_if<FunctionPayload>(&s->object))
        return f->record->qualname.empty() ? f->record->name : f->record->qualname;
    return std::nullopt;
}

namespace {

// Writes the concatenation of the parts into `text` in one pass (a reused record's text keeps
// its room, so this seldom allocates).
[[gnu::always_inline]] inline void write_text(std::string& text, std::string_view a, std::string_view b,
                                              std::string_view c) {
    const std::size_t length = a.size() + b.size() + c.size();
    // The length written is returned, not the room given (which a growth may have rounded up).
    text.resize_and_overwrite(length, [&](char* p, std::size_t) {
        if (!a.empty()) std::memcpy(p, a.data(), a.size());
        if (!b.empty()) std::memcpy(p + a.size(), b.data(), b.size());
        if (!c.empty()) std::memcpy(p + a.size() + b.size(), c.data(), c.size());
        return length;
    });
}

}  // namespace

[[gnu::hot]]
PyResult<Value> make_function_without_defaults(RuntimeContext& ctx, const FunctionInfo& info) {
    Heap& heap = ctx.heap;
    const Frame& f = ctx.exec.frames.back();
    // Every field but the defaults is written here: a reused record keeps the rest until then (a
    // function made again for the same code keeps its code's owner as it is).
    Box<FunctionRecord> rec = heap.take_function_record_to_fill();
    FunctionRecord& r = *rec;
    const std::string_view name = heap.symbols.name_of(info.name);
    write_text(r.name, name, {}, {});
    r.defined_name = info.name;
    // The qualified name `qualified_name` gives; none (the name stands for it) at module level.
    if (const std::string* outer = outer_function_name(heap, f)) write_text(r.qualname, *outer, ".<locals>.", name);
    else r.qualname.clear();
    r.code = info.code;
    r.code_size = info.code->instructions.size();
    r.closure = f.scope;
    r.globals = f.globals;
    r.defining_class = Value::absent();
    // The record's counts are its code's length and its name's: far below 2^40 but for a fault,
    // which allocate_function reports.
    constexpr std::uint64_t kSmall = std::uint64_t(1) << 40;
    if ((r.code_size | r.name.size()) < kSmall && r.defaults.empty() && r.keyword_defaults.empty()) [[likely]] {
        const Value made = heap.make_function(rec, kSlotBytes + (r.code_size + r.name.size()) * kValueSlotBytes,
                                              ctx.machine.meter);
        if (made.is_present()) [[likely]]
            return result_written_whole(made);
    }
    return heap.allocate_function(FunctionPayload{std::move(rec)}, ctx.roots, ctx.machine.meter);
}

PyResult<Value> make_function(RuntimeContext& ctx, const FunctionInfo& info, std::vector<Value> defaults) {
    ExecState& st = ctx.exec;
    if (st.frames.empty()) return fail(PyError::unsupported("functions are created by running Python code"));
    const Frame& f = st.frames.back();
    Value closure = f.scope;
    if (f.class_body) {
        TRY_ASSIGN(ns, scope_of(ctx.heap, f.scope));
        if (!ns->parent) return fail(PyError::unsupported("a class body has a parent scope"));
        closure = *ns->parent;
    }
    Box<FunctionRecord> rec = ctx.heap.take_function_record();
    rec->name.assign(ctx.heap.symbols.name_of(info.name));
    rec->defined_name = info.name;
    if (const std::string* outer = f.class_body ? nullptr : outer_function_name(ctx.heap, f)) {
        // The qualified name `qualified_name` gives, written into the record's own text.
        rec->qualname.assign(*outer).append(".<locals>.").append(rec->name);
    } else if (f.class_body) {
        // A record taken for reuse has an empty qualified name: the name stands for it.
        TRY_ASSIGN(qualname, qualified_name(ctx, f, rec->name));
        if (qualname != rec->name) rec->qualname = std::move(qualname);
    }
    rec->code = info.code;
    rec->code_size = info.code->instructions.size();
    rec->defaults = std::move(defaults);
    rec->closure = closure;
    rec->globals = f.globals;
    rec->defining_class = Value::absent();
    return ctx.heap.allocate_function(FunctionPayload{std::move(rec)}, ctx.roots, ctx.machine.meter);
}

}  // namespace tw::py::vm
