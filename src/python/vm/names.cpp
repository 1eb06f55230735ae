// Names and scopes: namespace stores and deletes, the builtins with their cache, and the method
// context that answers `__class__` and the zero-argument `super()`.
#include <fmt/format.h>

#include "kernel/machine.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/objects/types.h"
#include "python/vm/engine.h"
#include "python/vm/protocols.h"
#include "python/vm/module_registry.h"
#include "python/vm/namespace.h"
#include "python/vm/native_runtime.h"
#include "python/vm/try.h"

namespace tw::py::vm {

namespace {

// Bytes a new entry adds to a namespace's modeled size.
constexpr std::uint64_t kNamespaceEntryBytes = 48;

// The builtin types a program reaches by name.
constexpr BuiltinType kNamedTypes[] = {
    BuiltinType::Object, BuiltinType::Type,  BuiltinType::Bool,      BuiltinType::Int,      BuiltinType::Float,
    BuiltinType::String, BuiltinType::Bytes, BuiltinType::ByteArray, BuiltinType::List,     BuiltinType::Tuple,
    BuiltinType::Dict,   BuiltinType::Set,   BuiltinType::FrozenSet, BuiltinType::Range,    BuiltinType::Property,
    BuiltinType::Complex, BuiltinType::Slice, BuiltinType::StaticMethod, BuiltinType::ClassMethod,
};

}  // namespace

// Does nothing for a scope other than the builtins one. For that one the whole cache goes, not
// just the changed symbol's entry, and the epoch gets a new tag. Without this, `push_builtin_name`
// would keep answering from the cache after a builtin was rebound or deleted.
void note_scope_change(RuntimeContext& ctx, Value scope) {
    Interpreter& in = interp(ctx);
    if (scope != in.builtins_scope) return;
    in.builtins_epoch = next_names_tag();
    in.builtins_cache = Namespace();
}

namespace {

// The str key of a name in a linked dict, rooted.
PyResult<Value> linked_key(RuntimeContext& ctx, Symbol symbol) {
    // A name short enough to be held inline needs no allocation and no root. A longer one becomes
    // a new heap str on each call, charged to the meter, and is rooted so that it outlives the
    // dict operation it is made for.
    const std::string_view name = ctx.heap.symbols.name_of(symbol);
    if (const Value inline_key = Value::try_inline_str(name); inline_key.is_present()) return inline_key;
    TRY_ASSIGN(key, new_str(ctx.heap, std::string(name), ctx.roots, ctx.machine.meter));
    ctx.heap.push_root(key);
    return key;
}

}  // namespace

// Never fails: a value that is no live object, an object of another kind and a namespace that
// stands for no dict all give absent, so callers need only test `is_present()`.
Value linked_dict_of(const Heap& heap, Value scope) {
    const HeapSlot* s = heap.get_if_object(scope);
    const auto* payload = s ? std::get_if<NamespacePayload>(&s->object) : nullptr;
    return payload ? payload->scope->linked_dict() : Value::absent();
}

PyResult<std::optional<Value>> linked_dict_get(RuntimeContext& ctx, Value dict, Symbol symbol) {
    TRY_ASSIGN(key, linked_key(ctx, symbol));
    EngineRuntime rt(ctx);
    TRY_ASSIGN(v, rt.dict_get(dict, key));
    // Rooted here so that the value stays alive for the caller even if the dict lets go of it.
    if (v) ctx.heap.push_root(*v);
    return v;
}

// A store has three possible targets, tried in this order: the dict the namespace stands for, a
// local slot that carries the name, and an entry keyed by the symbol. Only the last can change the
// namespace's modeled size, and only it reports to `note_scope_change`. Parents are not looked at:
// the name is bound in `scope` itself.
PyStatus store_scope_name(RuntimeContext& ctx, Value scope, Symbol symbol, Value v) {
    auto ns = scope_of(ctx.heap, scope);
    if (!ns) return fail(std::move(ns.error()));
    if (const Value dict = (*ns)->linked_dict(); dict.is_present()) [[unlikely]] {
        TRY_ASSIGN(key, linked_key(ctx, symbol));
        EngineRuntime rt(ctx);
        return rt.dict_set(dict, key, v);
    }
    // The slots exist from the moment the scope is made, so filling one charges nothing. The names
    // are a separate, shared vector, hence the check of the index against this namespace's own
    // slots.
    if (auto i = Namespace::slot_index((*ns)->slot_names.get(), symbol)) {
        if (*i >= (*ns)->slots.size()) return fail(PyError::unsupported("invalid local slot"));
        auto slot = ctx.heap.slot_mut(scope);
        if (!slot) return fail(std::move(slot.error()));
        std::get<NamespacePayload>((*slot)->object).scope->slots[*i] = v;
        return {};
    }
    // Only a name not yet bound here adds to the size: the first `x = 1` charges 48 bytes, a later
    // `x = 2` none. The charge comes before the insert, so a refused one leaves the namespace as
    // it was.
    if (!(*ns)->get(symbol)) {
        if (auto grown = ctx.heap.update_object_size(scope, kNamespaceEntryBytes, ctx.roots, ctx.machine.meter); !grown)
            return grown;
    }
    // Looked up after the size update, not before, so that the write does not go through a pointer
    // obtained ahead of that call.
    auto slot = ctx.heap.slot_mut(scope);
    if (!slot) return fail(std::move(slot.error()));
    auto* payload = std::get_if<NamespacePayload>(&(*slot)->object);
    if (!payload) return fail(PyError::unsupported("invalid scope reference"));
    payload->scope->insert(symbol, v);
    note_scope_change(ctx, scope);
    return {};
}

// Gives the value that was bound, or an empty optional (no error) when `scope` itself does not
// bind the name; parents are not searched. The targets are tried in the order `store_scope_name`
// uses, so a delete finds what a store made.
PyResult<std::optional<Value>> delete_scope_name(RuntimeContext& ctx, Value scope, Symbol symbol) {
    auto slot = ctx.heap.slot_mut(scope);
    if (!slot) return fail(std::move(slot.error()));
    auto* payload = std::get_if<NamespacePayload>(&(*slot)->object);
    if (!payload) return fail(PyError::unsupported("invalid scope reference"));
    Namespace& ns = *payload->scope;
    if (const Value dict = ns.linked_dict(); dict.is_present()) [[unlikely]] {
        TRY_ASSIGN(key, linked_key(ctx, symbol));
        EngineRuntime rt(ctx);
        TRY_ASSIGN(old, rt.dict_remove(dict, key));
        // The dict no longer holds the removed value, so the root is what keeps it alive for the
        // caller.
        if (old) ctx.heap.push_root(*old);
        return old;
    }
    if (auto i = Namespace::slot_index(ns.slot_names.get(), symbol)) {
        if (*i >= ns.slots.size()) return fail(PyError::unsupported("invalid local slot"));
        Value old = ns.slots[*i];
        // The slot stays and is only marked unbound, so no size is given back. Deleting the same
        // name again finds it absent and answers with an empty optional.
        ns.slots[*i] = Value::absent();
        return old.is_absent() ? std::optional<Value>() : std::optional(ctx.heap.clone_value(old));
    }
    auto old = ns.remove(symbol);
    if (old) {
        // Rooted at once, as the namespace has already let go of it. The shrink then returns the
        // same 48 bytes the first store charged, and only when an entry was really removed, which
        // keeps the modeled size balanced.
        ctx.heap.push_root(*old);
        ctx.heap.shrink_object_size(scope, kNamespaceEntryBytes, ctx.machine.meter);
        note_scope_change(ctx, scope);
    }
    return old;
}

// The first source that knows the name wins: the live `builtins` module, so that a program's
// rebinding takes effect, then the stored values, then the fixed tables of functions, types and
// exceptions, and last a few single values and native functions. An empty optional means no source
// has it. If the module's namespace cannot be obtained, the search goes on with the other sources.
PyResult<std::optional<Value>> load_builtin(RuntimeContext& ctx, std::string_view name) {
    if (auto module = ctx.heap.find_module("builtins")) {
        auto ns = module_submodule_slot(ctx.heap, *module, "builtins");
        if (ns) {
            auto v = namespace_get_str(ctx.heap, *ns, name);
            if (!v) return fail(std::move(v.error()));
            if (*v) return *v;
            // A name the module was made with and no longer binds was deleted from it.
            if (sorted_names_contain(builtin_module_names(), name)) {
                // An empty answer here ends the search: the tables below know nothing of deletions
                // and could bring a deleted name back. If no value can be made for the name, the
                // search goes on instead.
                auto made = builtin_value_by_name(ctx, name);
                if (!made) return fail(std::move(made.error()));
                if (*made) return std::optional<Value>();
            }
        }
    }
    // Returns on an error as well as on a hit; only a successful lookup that found nothing goes
    // on.
    if (auto stored = stored_builtin_value(ctx, name); !stored || *stored) return stored;
    for (const BuiltinFunctionRow& row : kBuiltinFunctions)
        if (row.name == name) return std::optional(intern_static_definition(StaticDefinition::of_function(row.id)));
    for (BuiltinType t : kNamedTypes)
        if (builtin_type_name(type_id(t)) == name)
            return std::optional(intern_static_definition(StaticDefinition::of_builtin_type(type_id(t))));
    const TypeRegistry& types = interp(ctx).types;
    if (auto id = types.exception_id_by_name(name)) {
        // The definition is made from the registry's own text for the id, not from the caller's
        // `name`.
        if (auto text = types.exception_name_by_id(*id))
            return std::optional(intern_static_definition(StaticDefinition::of_exception(*text)));
    }
    if (name == "BaseException")
        return std::optional(intern_static_definition(StaticDefinition::of_exception("BaseException")));
    if (name == "NotImplemented") return std::optional(not_implemented_value());
    if (name == "Ellipsis") return std::optional(intern_static_definition(StaticDefinition::of(DefinitionTag::Ellipsis)));
    if (auto native = builtin_native_function(name)) return std::optional(*native);
    return std::optional<Value>();
}

// On a miss the value found is cached under its symbol, so the linear searches of `load_builtin`
// run once per name until `note_scope_change` empties the cache.
PyStatus push_builtin_name(RuntimeContext& ctx, Symbol s) {
    Interpreter& in = interp(ctx);
    if (const Value* v = in.builtins_cache.get(s)) {
        ctx.exec.values.push_back(ctx.heap.clone_value(*v));
        return {};
    }
    std::string_view name = ctx.heap.symbols.name_of(s);
    auto v = load_builtin(ctx, name);
    if (!v) return fail(std::move(v.error()));
    // A failed lookup is not cached, so a name bound in `builtins` later is found by the next
    // load.
    if (!*v) return fail(PyError::exception("NameError", fmt::format("name '{}' is not defined", name)));
    in.builtins_cache.insert(s, **v);
    ctx.exec.values.push_back(**v);
    return {};
}

// `NotMethod` tells the caller to try the next frame out, `NoFirst` to give up. `cls` is written
// only for `Found`. Both values are handed out as they are stored, without a root;
// `load_dunder_class` clones them.
FrameClass frame_dunder_class(const RuntimeContext& ctx, const Frame& f, Value& cls, Value& first) {
    if (f.function.is_absent()) return FrameClass::NotMethod;
    const HeapSlot* slot = ctx.heap.get_if_object(f.function);
    if (!slot) return FrameClass::NotMethod;
    auto* fn = std::get_if<FunctionPayload>(&slot->object);
    if (!fn || fn->record->defining_class.is_absent()) return FrameClass::NotMethod;
    const ExecState& st = ctx.exec;
    first = Value::absent();
    // The first argument is the frame's first local: at `locals_base` on the shared locals stack
    // for fast locals, or slot 0 of the frame's own scope. A frame with neither, or whose first
    // local has been unbound, ends as `NoFirst`.
    if (f.fast_locals) {
        if (f.locals_base < st.locals.size()) first = st.locals[f.locals_base];
    } else if (f.own_scope) {
        auto ns = scope_of(ctx.heap, f.scope);
        if (ns && !(*ns)->slots.empty()) first = (*ns)->slots[0];
    }
    if (first.is_absent()) return FrameClass::NoFirst;
    cls = fn->record->defining_class;
    return FrameClass::Found;
}

std::optional<std::pair<Value, Value>> load_dunder_class(RuntimeContext& ctx) {
    const ExecState& st = ctx.exec;
    // Goes from the innermost frame outwards, past frames whose function has no defining class. A
    // method frame without a first value stops the walk, so an outer method's class is not taken
    // in its place; `super_of_call` turns the empty result into "super(): no arguments".
    for (auto it = st.frames.rbegin(); it != st.frames.rend(); ++it) {
        Value cls, first;
        switch (frame_dunder_class(ctx, *it, cls, first)) {
            case FrameClass::NotMethod: continue;
            case FrameClass::NoFirst: return std::nullopt;
            case FrameClass::Found: return std::pair{ctx.heap.clone_value(cls), ctx.heap.clone_value(first)};
        }
    }
    return std::nullopt;
}

}  // namespace tw::py::vm
