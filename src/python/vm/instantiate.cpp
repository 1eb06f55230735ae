// Calling a class: a metaclass `__call__`, abstract classes, enumeration lookups, `__new__` and
// `__init__`, instances of builtin subclasses with their payloads, exception arguments, the
// initialiser of data classes and classes whose instances are classes.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "kernel/machine.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/objects/instance.h"
#include "python/objects/instance_add.h"
#include "python/objects/truth.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"
#include "python/vm/attributes.h"
#include "python/vm/builtin_functions.h"
#include "python/vm/call.h"
#include "python/vm/classes.h"
#include "python/vm/native_runtime.h"
#include "python/vm/engine.h"
#include "python/vm/iteration.h"
#include "python/vm/try.h"

namespace tw::py::vm {

namespace {

Symbol intern(RuntimeContext& ctx, std::string_view text) { return ctx.heap.symbols.intern_static(text); }

// The names every instantiation asks for, interned once.
enum KnownName : std::uint8_t { kNewName = 0, kInitName = 1, kAbstractName = 2 };
Symbol known(RuntimeContext& ctx, KnownName name) {
    static constexpr std::string_view kTexts[3] = {"__new__", "__init__", "__abstractmethods__"};
    Symbol& s = interp(ctx).instantiation_names[name];
    if (s == 0xFFFFFFFFu) s = intern(ctx, kTexts[name]);
    return s;
}

PyResult<StepOutcome> push(RuntimeContext& ctx, Value v) {
    ctx.exec.values.push_back(v);
    return StepOutcome::of(StepOutcome::Next);
}

// A nested call's failure as the outcome of the instantiation: a program exit passes up as Exit.
PyResult<StepOutcome> outcome_of(PyError e) {
    if (e.kind() == ErrorKindTag::Exit) return StepOutcome::exit(e.detail()->code);
    return fail(std::move(e));
}

// Pushes the result of a call, or turns its failure into the outcome.
PyResult<StepOutcome> finish(RuntimeContext& ctx, PyResult<Value> r) {
    if (!r) return outcome_of(std::move(r.error()));
    return push(ctx, *r);
}

PyResult<Value> call_with(RuntimeContext& ctx, Value callee, std::span<const Value> positional,
                          const std::vector<std::pair<std::string, Value>>& keywords) {
    return call_value(ctx, callee, positional, keywords);
}

// An __init__ call's end: the instance pushed when the call gave None; its failure as the outcome,
// or the TypeError for any other value.
[[gnu::always_inline]] inline PyResult<StepOutcome> finish_init(RuntimeContext& ctx, PyResult<Value> r, Value obj) {
    if (!r) return outcome_of(std::move(r.error()));
    if (!r->is_none()) {
        TRY_ASSIGN(tn, type_name(ctx, *r));
        return fail(PyError::type_error(fmt::format("__init__() should return None, not '{}'", tn)));
    }
    return push(ctx, obj);
}

// `py_type_lookup` of `symbol` on `type`, with its charges (a unit per class examined), its
// roots and its result; what the search finds is remembered in `sites` while no class attribute
// changes (nothing else changes a type's MRO or its classes' namespaces).
PyResult<std::optional<TypeHit>> remembered_type_lookup(RuntimeContext& ctx, TypeId type, Symbol symbol,
                                                         SiteEntry (&sites)[64]) {
    Interpreter& in = interp(ctx);
    SiteEntry& site = sites[type % 64];
    const std::uint64_t key = in.type_site_key(type);
    if (site.key == key) {
        if (site.slot != 0) TRY_DO(python_charge_work(ctx.machine.meter, site.slot));
        if (site.kind != 1) return std::optional<TypeHit>();
        return std::optional(TypeHit{site.symbol, ctx.heap.clone_value(site.value)});
    }
    TRY_ASSIGN(hit, py_type_lookup(ctx, type, symbol));
    // The same search again, without charges, for how many classes it examined.
    auto rec = in.types.get(type);
    if (!rec) return hit;
    const std::size_t n = (*rec)->mro.size() + 1;
    SiteEntry found{key, std::uint32_t(n), 2, 0, Value()};
    for (std::size_t i = 0; i < n; ++i) {
        const TypeId t = i == 0 ? type : (*rec)->mro[i - 1];
        auto r = in.types.get(t);
        if (!r) return hit;
        const Namespace* ns = &(*r)->namespace_;
        if (const ClassRecord* c = class_record_of(ctx.heap, (*r)->class_value)) ns = &c->namespace_;
        if (const Value* v = ns->get(symbol)) {
            found = SiteEntry{key, std::uint32_t(i + 1), 1, t, *v};
            break;
        }
    }
    if ((found.kind == 1) != hit.has_value()) return hit;
    site = found;
    return hit;
}

PyResult<std::optional<std::string>> abstract_error(RuntimeContext& ctx, const ClassRecord& rec) {
    const Value* v = rec.namespace_.get(known(ctx, kAbstractName));
    if (!v) return std::optional<std::string>();
    const HeapSlot* s = ctx.heap.get_if_object(*v);
    const SetTable* t = s ? set_table_of(const_cast<HeapObject&>(s->object)) : nullptr;
    if (!t || t->live_count == 0) return std::optional<std::string>();
    std::vector<std::string> names;
    std::vector<Value> keys;
    t->for_each_live([&](const SetSlot& e) { keys.push_back(e.key); });
    for (const Value& k : keys) {
        TRY_ASSIGN(text, value_to_owned_string(ctx.heap, k));
        if (text) names.push_back("'" + *text + "'");
    }
    std::sort(names.begin(), names.end());
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
    return std::optional(fmt::format("Can't instantiate abstract class {} without an implementation for abstract {} {}",
                                     rec.name, names.size() == 1 ? "method" : "methods", joined));
}

// The value of one data-class field that the call did not give.
PyResult<Value> field_default(RuntimeContext& ctx, const std::string& cls, const std::string& field, Value dflt) {
    auto missing = [&] {
        return fail(PyError::type_error(
            fmt::format("{}.__init__() missing 1 required positional argument: '{}'", cls, field)));
    };
    if (dflt.is_absent()) return missing();
    TRY_ASSIGN(owner, instance_class_value(ctx.heap, interp(ctx).types, dflt));
    if (!owner) return dflt;
    TRY_ASSIGN(marker, py_getattr_by_name(ctx, dflt, "_tarnwick_dataclass_field"));
    if (!marker) return dflt;
    TRY_ASSIGN(is_marker, truth(ctx, *marker));
    if (!is_marker) return dflt;
    auto attr = [&](std::string_view name, std::string_view lost) -> PyResult<Value> {
        TRY_ASSIGN(v, py_getattr_by_name(ctx, dflt, name));
        if (!v) return fail(PyError::unsupported(std::string(lost)));
        return *v;
    };
    TRY_ASSIGN(has_factory, attr("has_factory", "data class field lost factory marker"));
    TRY_ASSIGN(factory_given, truth(ctx, has_factory));
    if (factory_given) {
        TRY_ASSIGN(factory, attr("default_factory", "data class field lost default factory"));
        return call_value(ctx, factory, {});
    }
    TRY_ASSIGN(has_default, attr("has_default", "data class field lost default marker"));
    TRY_ASSIGN(default_given, truth(ctx, has_default));
    if (!default_given) return missing();
    return attr("default", "data class field lost default marker");
}

// The synthesised initialiser of a data class.
PyStatus dataclass_init(RuntimeContext& ctx, Value instance, const ClassRecord& rec, bool kw_only, const NativeCall& call) {
    const std::string& cls = rec.name;
    // The class's field names and defaults, read in place until a default runs code of the
    // program (which could change them), and from copies made before it from then on.
    const std::vector<std::string>* names = &rec.field_names;
    const std::vector<Value>* defaults = &rec.slot_values;
    std::vector<std::string> names_held;
    std::vector<Value> defaults_held;
    const std::size_t npos = call.positional.size();
    if (kw_only && npos) return fail(PyError::type_error(fmt::format("{}() accepts keyword arguments only", cls)));
    // The names' symbols as the last call interned them, while no code of the program has run:
    // interning a known name charges nothing, and symbols are never removed.
    Interpreter& in = interp(ctx);
    Interpreter::DataclassFieldSymbols& kept = in.dataclass_field_symbols[rec.type_id % std::size(in.dataclass_field_symbols)];
    bool symbols_kept = kept.type == rec.type_id + 1 && kept.names == *names;
    std::vector<std::pair<Symbol, Value>> values;
    values.reserve(names->size());
    for (std::size_t i = 0; i < names->size(); ++i) {
        const std::string& field = (*names)[i];
        std::optional<Value> given;
        std::size_t count = 0;
        for (const auto& [k, v] : call.keywords)
            if (k == field && count++ == 0) given = v;
        if ((i < npos && count) || count > 1)
            return fail(PyError::type_error(
                fmt::format("{}.__init__() got multiple values for argument '{}'", cls, field)));
        Value v;
        if (given) {
            v = *given;
        } else if (i < npos) {
            v = call.positional[i];
        } else {
            const Value dflt = i < defaults->size() ? (*defaults)[i] : Value::absent();
            // Only a default that is an instance of a program class (a field marker, whose
            // factory it calls) runs code of the program.
            bool may_run = false;
            if (dflt.is_present()) {
                TRY_ASSIGN(owner, instance_class_value(ctx.heap, in.types, dflt));
                may_run = owner.has_value();
            }
            if (may_run && names != &names_held) {
                names_held = *names;
                defaults_held = *defaults;
                names = &names_held;
                defaults = &defaults_held;
                symbols_kept = false;
            }
            TRY_ASSIGN(d, field_default(ctx, cls, (*names)[i], dflt));
            ctx.heap.push_root(d);
            v = d;
        }
        if (symbols_kept) {
            values.emplace_back(kept.symbols[i], v);
            continue;
        }
        TRY_ASSIGN(sym, ctx.heap.symbols.intern((*names)[i], ctx.machine.meter));
        values.emplace_back(sym, v);
    }
    const bool in_place = names == &rec.field_names;
    if (!symbols_kept && in_place) {
        kept.type = rec.type_id + 1;
        kept.names = rec.field_names;
        kept.symbols.clear();
        for (const auto& [sym, v] : values) kept.symbols.push_back(sym);
        kept.shape = 0;
    }
    if (npos > names->size()) {
        // Counted as Python counts them, with the instance.
        std::size_t required = 0;
        while (required < names->size() && (required >= defaults->size() || (*defaults)[required].is_absent()))
            ++required;
        const std::string takes = required == names->size()
                                      ? fmt::format("{}", names->size() + 1)
                                      : fmt::format("from {} to {}", required + 1, names->size() + 1);
        return fail(PyError::type_error(
            fmt::format("{}.__init__() takes {} positional arguments but {} were given", cls, takes, npos + 1)));
    }
    for (const auto& [k, v] : call.keywords)
        if (std::find(names->begin(), names->end(), k) == names->end())
            return fail(PyError::type_error(fmt::format("{}.__init__() got an unexpected keyword argument '{}'", cls, k)));
    StoreContext sc{ctx.heap, ctx.roots, ctx.machine.meter};
    Heap& heap = ctx.heap;
    const HeapSlot* made = heap.get_if_object(instance);
    const bool fresh = made && !made->attributes;
    // A new instance takes, store by store, the shapes the last one took (the parents of the
    // shape it ended in), each growth charged as the store charges it; the first store that
    // cannot (another shape, a growth that would collect) and the rest are the general store's.
    std::size_t i = 0;
    if (fresh && in_place && kept.shape != 0 && values.size() <= kMaxShapedAttributes) {
        std::uint32_t targets[kMaxShapedAttributes];
        std::uint32_t shape = kept.shape;
        for (std::size_t k = values.size(); k-- > 0;) {
            const ShapeRecord* r = heap.shapes.record(shape);
            targets[k] = shape;
            shape = r && r->parent ? *r->parent : 0xFFFFFFFFu;
        }
        if (shape == 0)
            for (; i < values.size(); ++i) {
                const HeapSlot* live = heap.get_if_object(instance);
                if (!live || !add_attribute_by_transition(heap, live, targets[i], values[i].first, values[i].second,
                                                          ctx.machine.meter))
                    break;
            }
    }
    for (; i < values.size(); ++i) TRY_DO(instance_store_attr(sc, instance, values[i].first, values[i].second));
    if (fresh && in_place && kept.type == rec.type_id + 1)
        if (const HeapSlot* live = heap.get_if_object(instance); live && live->attributes && !live->attributes->dictionary)
            kept.shape = live->attributes->shape;
    return {};
}

// A class whose instances are classes, called with (name, bases, namespace).
PyResult<StepOutcome> construct_class(RuntimeContext& ctx, Value cls, NativeCall call) {
    Heap& heap = ctx.heap;
    Value made;
    TRY_ASSIGN(hit, py_mro_lookup(ctx, cls, known(ctx, kNewName)));
    if (hit) {
        const HeapSlot* hs = heap.get_if_object(hit->value);
        Value callee = hit->value;
        std::vector<Value> args = call.positional;
        if (hs && hs->kind() == HeapObjectKind::Function) {
            args.insert(args.begin(), cls);  // `__new__` takes the class explicitly
        } else {
            TRY_ASSIGN(bound, py_descriptor_get(ctx, hit->value, cls, cls, hit->owner));
            callee = bound;
        }
        auto r = call_with(ctx, callee, args, call.keywords);
        if (!r) return outcome_of(std::move(r.error()));
        made = *r;
    } else {
        if (!call.keywords.empty() || call.positional.size() != 3)
            return fail(PyError::unsupported("type construction expects name, bases, and namespace"));
        TRY_ASSIGN(text, value_to_owned_string(heap, call.positional[0]));
        if (!text) return fail(PyError::unsupported("type name must be a string"));
        auto r = type_new_class(ctx, cls, call.positional[0], call.positional[1], call.positional[2]);
        if (!r) return outcome_of(std::move(r.error()));
        made = *r;
    }
    heap.push_root(made);
    if (class_record_of(heap, made)) {
        TRY_ASSIGN(init, py_mro_lookup(ctx, cls, known(ctx, kInitName)));
        if (init) {
            TRY_ASSIGN(bound, py_descriptor_get(ctx, init->value, made, cls, init->owner));
            auto r = call_with(ctx, bound, call.positional, call.keywords);
            if (!r) return outcome_of(std::move(r.error()));
            if (!r->is_none()) return fail(PyError::unsupported("metaclass __init__() should return None"));
        }
    }
    return push(ctx, made);
}

// The remembered lookup of `symbol` on `type` (see `remembered_type_lookup`) when it is
// remembered and found something: null otherwise. Nothing is charged.
[[gnu::always_inline]] inline const SiteEntry* remembered_hit(const Interpreter& in, TypeId type,
                                                              const SiteEntry (&sites)[64]) {
    const SiteEntry& site = sites[type % 64];
    const std::uint64_t key = in.type_site_key(type);
    return site.key == key && site.kind == 1 ? &site : nullptr;
}

// Whether a slice begun now on a new frame of fast locals at `locals_base` would be the slice of
// the loop's fast paths that a synchronous run of code that `code_starts_in_loop` accepts begins
// with: every stack within a frame's fields, no time out, parked call, stop or spent budget, and
// nothing that the loop's full header watches.
[[gnu::always_inline]] inline bool slice_begins_in_loop(RuntimeContext& ctx, std::uint64_t locals_base) {
    const ExecState& st = ctx.exec;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if ((st.active_exceptions.size() | st.values.size() | st.handlers.size() | st.with_stack.size() | locals_base) > kMax)
        return false;
    const ResourceMeter& meter = ctx.machine.meter;
    const Interpreter& in = interp(ctx);
    return meter.cpu_used() < meter.limits().cpu && !meter.stop_reason() && !in.fresh_str.is_present() &&
           !st.deadline.armed && !st.parked_call &&
           (in.class_symbol != kNoSymbol || in.class_symbol_seen == ctx.heap.symbols.size()) &&
           !ctx.machine.states.active_mut().timed_out;
}

// The call of a program class whose instances object.__new__ makes and a plain Python function
// initialises, once instantiation has looked both up for its type: the charges, roots, instance
// and call of the general path below, without its lookups and argument vectors, in `out`. The
// arguments are held[1..npos] (held[0] takes the instance). False, with nothing changed, for any
// other class or call.
// Whether `rec`'s function, given `given` of its positional parameters (fewer than all), binds
// the rest to their defaults alone, as the general binding would.
bool defaults_complete(const FunctionRecord& rec, std::uint64_t given) {
    const CodeObject& c = *rec.code;
    return given < c.positional_count && given >= c.required_positional_count && !c.has_required_kwonly &&
           rec.defaults.size() == c.default_indices.size();
}

// The record of the Python function at `callee` when its code takes no star parameters and has
// no scope of its own and no generator body; null for any other value.
const FunctionRecord* starless_function(const Heap& heap, Value callee) {
    if (!callee.is_object()) return nullptr;
    const HeapSlot* slot = heap.resolve(callee.handle());
    const FunctionPayload* fp = slot ? std::get_if<FunctionPayload>(&slot->object) : nullptr;
    if (!fp) return nullptr;
    const CodeObject& code = *fp->record->code;
    if (code.vararg_index || code.kwarg_index || code.needs_scope || code.has_yield || code.is_async) return nullptr;
    return fp->record.get();
}

// A Python function (no method) called with `given` positional values and no more, the rest of
// its positional parameters taking their defaults (no star parameters, keyword-only parameters,
// scope of its own or generator): as `plain_callee` finds an exact one; none for any other.
PlainCallee defaulted_callee(const Heap& heap, Value callee, std::uint64_t given) {
    const FunctionRecord* rec = starless_function(heap, callee);
    if (!rec) return {};
    const CodeObject& code = *rec->code;
    const std::uint64_t nlocals = code.local_names ? code.local_names->size() : code.parameters.size();
    if (code.parameters.size() != code.positional_count || nlocals < code.positional_count ||
        !defaults_complete(*rec, given))
        return {};
    return PlainCallee{rec, callee, Value::absent()};
}

// A Python function (no method) that could bind `given` positional values and keywords naming
// its other parameters as `bind_keywords_in_place` binds them: no star parameters, scope of its
// own or generator, and its defaults whole; none for any other.
PlainCallee keyword_callee(const Heap& heap, Value callee, std::uint64_t given) {
    const FunctionRecord* rec = starless_function(heap, callee);
    if (!rec) return {};
    const CodeObject& code = *rec->code;
    const std::uint64_t nlocals = code.local_names ? code.local_names->size() : code.parameters.size();
    if (given > code.positional_count || nlocals < code.parameters.size() ||
        rec->defaults.size() != code.default_indices.size())
        return {};
    return PlainCallee{rec, callee, Value::absent()};
}

// The record `rec` (of a class, or null) when its class is a program class of plain instances (no
// data class, exception, __slots__ values or program metaclass) whose calls the direct
// instantiation paths may take; null for any other class.
[[gnu::always_inline]] inline const ClassRecord* directly_instantiated_class(const Heap& heap, const ClassRecord* rec) {
    if (!rec || rec->layout != kObjectLayout || rec->dataclass || !rec->exception_base.empty() || !rec->values.empty() ||
        (rec->metaclass.is_object() && class_record_of(heap, rec->metaclass)))
        return nullptr;
    return rec;
}
// The same of a class value.
const ClassRecord* directly_instantiated_class(const Heap& heap, Value cls) {
    return directly_instantiated_class(heap, class_record_of(heap, cls));
}

// The instance a class call makes between its lookups' charges, as the general path makes them:
// `new_steps` units (the lookups of __new__), the instance, rooted, then `init_steps` units (the
// lookup of __init__). On a refusal `out` holds the error and nothing is returned.
[[gnu::always_inline]] inline std::optional<Value> instance_between_lookups(RuntimeContext& ctx, TypeId type,
                                                                            std::uint64_t new_steps,
                                                                            std::uint64_t init_steps,
                                                                            PyResult<StepOutcome>& out) {
    ResourceMeter& meter = ctx.machine.meter;
    if (!meter.charge_cpu(new_steps)) [[unlikely]] {
        out = fail(PyError::unsupported(std::string(kResourceLimitText)));
        return std::nullopt;
    }
    auto made = ctx.heap.allocate_instance(type, ctx.roots, meter);
    if (!made) {
        out = fail(std::move(made.error()));
        return std::nullopt;
    }
    ctx.heap.push_root_handle(made->handle());
    if (!meter.charge_cpu(init_steps)) [[unlikely]] {
        out = fail(PyError::unsupported(std::string(kResourceLimitText)));
        return std::nullopt;
    }
    return *made;
}

// `enter_for_caller_loop`, in line for the instantiation of a plain class.
[[gnu::always_inline]] inline void enter_frame_for_caller_loop(RuntimeContext& ctx, const PlainCallee& target,
                                                               Value instance, std::uint64_t locals_base,
                                                               InitEntry& entry) {
    ExecState& st = ctx.exec;
    const CodeObject& code = *target.rec->code;
    const std::size_t depth = st.frames.size();
    Frame& f = st.frames.push_slot();
    f.enter_call(&code, std::uint32_t(locals_base), target.rec->closure, target.rec->globals, target.fn,
                 std::uint32_t(st.active_exceptions.size()), std::uint32_t(st.values.size()),
                 std::uint32_t(st.handlers.size()), std::uint32_t(st.with_stack.size()));
    f.kind = FrameKind::entry();
    ++st.synchronous_depth;
    entry = InitEntry{&code, target.rec, instance, locals_base, ctx.scope_depth, depth};
    ctx.scope_depth = ctx.heap.root_depth();
}

// `rec` is the class's record when `directly_instantiated_class` takes it, else null. The call's
// keyword values, named by `keywords`, follow the positional ones in `held`; with keywords the
// initialiser must bind them as `bind_keywords_in_place` binds them, without a default it lacks.
[[gnu::always_inline]] inline bool plain_instantiation(RuntimeContext& ctx, Value cls, const ClassRecord* rec,
                                                       HeldArguments& held, std::size_t npos,
                                                       std::span<const KeywordName> keywords,
                                                       PyResult<StepOutcome>& out, InitEntry* entry = nullptr) {
    Heap& heap = ctx.heap;
    const std::size_t nkw = keywords.size();
    if (npos + nkw >= held.size() || !rec) return false;
    const std::span<const Value> positional(held.data() + 1, npos);
    const std::span<const Value> keyword_values(held.data() + 1 + npos, nkw);
    const TypeId type = rec->type_id;
    Interpreter& in = interp(ctx);
    // The classes the general path examines: the first with __init__ (no data class before it),
    // none with __new__; remembered while no class attribute changes.
    SiteEntry& plain = in.instantiation_sites[2][type % 64];
    const std::uint64_t key = in.type_site_key(type);
    if (plain.key != key) {
        if (rec->namespace_.get(known(ctx, kAbstractName))) return false;
        const Symbol init_sym = known(ctx, kInitName);
        const Symbol new_sym = known(ctx, kNewName);
        std::uint64_t init_at = 0;
        for (std::size_t i = 0; i <= rec->mro.size(); ++i) {
            const ClassRecord* c = i == 0 ? rec : class_record_of(heap, rec->mro[i - 1]);
            if (!c || c->dataclass || c->namespace_.get(new_sym)) return false;
            if (!init_at && c->namespace_.get(init_sym)) init_at = i + 1;
        }
        if (!init_at || rec->mro.size() + 1 + init_at > 0xFFFF) return false;
        plain = SiteEntry{key, std::uint32_t(rec->mro.size() + 1 + init_at), 1, 0, Value()};
    }
    const std::uint64_t argument_steps = plain.slot;
    const SiteEntry* new_site = remembered_hit(in, type, in.instantiation_sites[0]);
    const SiteEntry* init_site = remembered_hit(in, type, in.instantiation_sites[1]);
    const TypeId object = type_id(BuiltinType::Object);
    if (!new_site || new_site->symbol != object || !init_site || init_site->symbol == object) return false;
    const Value init = init_site->value;
    // Whether __init__ takes the arguments plainly, remembered with the class's entry: a function
    // keeps its code and defaults for its life, and a handle is never reused for another object.
    PlainCallee target;
    SiteEntry& keyword_init = in.instantiation_sites[3][type % 64];
    if (nkw != 0) {
        if (ctx.exec.call_depth >= ExecState::kMaxCallDepth) return false;
        if (keyword_init.key == key && keyword_init.value == init && keyword_init.slot == npos + 1) {
            const FunctionRecord* f =
                std::get<FunctionPayload>(heap.slot_at(init.handle().index).object).record.get();
            // The defaults it was remembered with may have been replaced since.
            if (f->defaults.size() != f->code->default_indices.size()) return false;
            target = PlainCallee{f, init, Value::absent()};
        } else {
            target = keyword_callee(heap, init, npos + 1);
            if (!target.rec) return false;
            // 2: its code may begin a slice in the loop's fast paths.
            keyword_init = SiteEntry{key, std::uint32_t(npos + 1), code_starts_in_loop(*target.rec->code) ? 2u : 1u,
                                     0, init};
        }
    } else if (plain.value == init && plain.symbol == positional.size() + 1) {
        target = PlainCallee{std::get<FunctionPayload>(heap.slot_at(init.handle().index).object).record.get(), init,
                             Value::absent()};
        // The defaults it was remembered with may have been replaced since.
        if (target.rec->code->positional_count != positional.size() + 1 &&
            !defaults_complete(*target.rec, positional.size() + 1))
            return false;
    } else {
        target = plain_callee(heap, init, positional.size() + 1);
        if (!target.rec) target = defaulted_callee(heap, init, positional.size() + 1);
        if (!target.rec || target.receiver.is_present()) return false;
        plain.value = init;
        plain.symbol = std::uint32_t(positional.size() + 1);
        // 2: its code may begin a slice in the loop's fast paths.
        plain.kind = code_starts_in_loop(*target.rec->code) ? 2 : 1;
    }
    const bool starts_in_loop = (nkw == 0 ? plain.kind : keyword_init.kind) == 2;
    const std::uint64_t init_steps = init_site->slot;
    ExecState& st = ctx.exec;
    const CodeObject& code = *target.rec->code;
    // The keywords are bound before anything is charged: a call they do not bind plainly (an
    // error of the general binding among them) takes the general path.
    std::uint64_t locals_base = 0;
    if (nkw != 0) {
        held[0] = cls;  // the instance's place, bound
        locals_base = push_exact_locals(st, code, std::span<const Value>(held.data(), npos + 1));
        if (!bind_keywords_in_place(code, st.locals.data() + locals_base, keywords, keyword_values.data())) {
            st.locals.resize(locals_base);
            return false;
        }
    }

    // The class, the instance and the initialiser are heap objects: rooted by their handles.
    heap.push_root_handle(cls.handle());
    for (const Value& v : positional) heap.push_root(v);
    for (const Value& v : keyword_values) heap.push_root(v);
    // The lookups of __new__, then object.__new__'s own of __new__ and __init__ when there are
    // arguments, a unit per class examined.
    std::uint64_t steps = new_site->slot;
    if (npos + nkw != 0) steps += argument_steps;
    const std::optional<Value> made = instance_between_lookups(ctx, type, steps, init_steps, out);
    if (!made) {
        if (nkw != 0) st.locals.resize(locals_base);
        return true;
    }
    const Value obj = *made;
    heap.push_root_handle(init.handle());
    held[0] = obj;
    if (nkw != 0) {
        // The defaults of the parameters left unbound, as the general binding gives them.
        Value* slots = st.locals.data() + locals_base;
        slots[0] = obj;
        for (std::size_t d = 0; d < code.default_indices.size(); ++d)
            if (slots[code.default_indices[d]].is_absent()) slots[code.default_indices[d]] = target.rec->defaults[d];
    } else {
        if (code.vararg_index || st.call_depth >= ExecState::kMaxCallDepth) [[unlikely]] {
            out = finish_init(
                ctx, plain_immediate_call(ctx, init, target, std::span<const Value>(held.data(), npos + 1)), obj);
            return true;
        }
        // `plain_immediate_call` of an initialiser given exactly its parameters (a plain callee
        // has positional parameters only, so none is left to a default): the locals set in
        // place, the usual end (None returned) taken here.
        locals_base = push_exact_locals(st, code, std::span<const Value>(held.data(), npos + 1));
        if (npos + 1 != code.positional_count) {
            // The parameters not given take their defaults.
            Value* slots = st.locals.data() + locals_base;
            for (std::size_t d = 0; d < code.default_indices.size(); ++d)
                if (code.default_indices[d] > npos) slots[code.default_indices[d]] = target.rec->defaults[d];
        }
    }
    ++st.call_depth;
    if (entry && starts_in_loop && slice_begins_in_loop(ctx, locals_base)) {
        enter_frame_for_caller_loop(ctx, target, obj, locals_base, *entry);
        out = StepOutcome::of(StepOutcome::Next);
        return true;
    }
    SliceResult run = run_plain_function_synchronously(ctx, code, locals_base, *target.rec, target.fn);
    if (st.call_depth > 0) --st.call_depth;
    if (run && run->kind == StepOutcome::Return && run->value.is_none()) [[likely]] {
        st.values.push_back(obj);
        out = StepOutcome::of(StepOutcome::Next);
        return true;
    }
    out = finish_init(ctx, plain_call_result(ctx, *target.rec, std::move(run)), obj);
    return true;
}

// The call without arguments of a program class that neither it nor a base gives __new__ or
// __init__ (object's own make and initialise the instance), once instantiation has looked both
// up for its type: the general path's charges (the two lookups' units, the instance between
// them), roots and instance, without its lookups and vectors, in `out`. Its class entry
// remembers such a class with no initialiser steps. False, with nothing changed, for any other
// class or call.
bool bare_instantiation(RuntimeContext& ctx, Value cls, const ClassRecord* rec, PyResult<StepOutcome>& out) {
    Heap& heap = ctx.heap;
    if (!rec) return false;
    const TypeId type = rec->type_id;
    Interpreter& in = interp(ctx);
    SiteEntry& plain = in.instantiation_sites[2][type % 64];
    const std::uint64_t key = in.type_site_key(type);
    if (plain.key != key || plain.slot != 0) {
        if (plain.key == key || rec->namespace_.get(known(ctx, kAbstractName))) return false;
        const Symbol init_sym = known(ctx, kInitName);
        const Symbol new_sym = known(ctx, kNewName);
        for (std::size_t i = 0; i <= rec->mro.size(); ++i) {
            const ClassRecord* c = i == 0 ? rec : class_record_of(heap, rec->mro[i - 1]);
            if (!c || c->dataclass || c->namespace_.get(new_sym) || c->namespace_.get(init_sym)) return false;
        }
        plain = SiteEntry{key, 0, 1, 0, Value()};
    }
    const SiteEntry* new_site = remembered_hit(in, type, in.instantiation_sites[0]);
    const SiteEntry* init_site = remembered_hit(in, type, in.instantiation_sites[1]);
    const TypeId object = type_id(BuiltinType::Object);
    if (!new_site || new_site->symbol != object || !init_site || init_site->symbol != object) return false;
    const std::uint64_t new_steps = new_site->slot, init_steps = init_site->slot;
    heap.push_root_handle(cls.handle());
    const std::optional<Value> made = instance_between_lookups(ctx, type, new_steps, init_steps, out);
    if (!made) return true;
    ctx.exec.values.push_back(*made);
    out = StepOutcome::of(StepOutcome::Next);
    return true;
}

// The general path's __init__ step for a class of plain instances (of type `type`) whose __new__
// made `obj`, an instance of it: __init__ looked up by type and called with the instance and the
// call's arguments, unless it is object's and either __new__ is not object's (`object_new`) or
// there are no arguments.
// (In line: both of its callers are hot.)
[[gnu::always_inline]] inline PyResult<StepOutcome> init_by_type(
    RuntimeContext& ctx, TypeId type, Value obj, bool object_new, std::span<const Value> positional,
    const std::vector<std::pair<std::string, Value>>& keywords) {
    Interpreter& in = interp(ctx);
    const TypeId object = type_id(BuiltinType::Object);
    TRY_ASSIGN(init_hit, remembered_type_lookup(ctx, type, known(ctx, kInitName), in.instantiation_sites[1]));
    if (!init_hit || (init_hit->owner == object && (!object_new || (positional.empty() && keywords.empty()))))
        return push(ctx, obj);
    if (const HeapSlot* f = ctx.heap.get_if_object(init_hit->value); f && f->kind() == HeapObjectKind::Function) {
        // A plain function: called with the instance first, no bound method made.
        const ReceiverAndArguments args(obj, positional);
        return finish_init(ctx, call_with(ctx, init_hit->value, args.values(), keywords), obj);
    }
    TRY_ASSIGN(init_fn, py_bind_special_method(ctx, init_hit->value, obj, type, init_hit->owner));
    if (!init_fn) return fail(PyError::unsupported("__init__ descriptor has no value"));
    return finish_init(ctx, call_with(ctx, *init_fn, positional, keywords), obj);
}

// The kind of an entry of the plain-class table that holds a class of plain instances whose own
// __new__ (or a base's) makes them: not abstract and neither it nor a base a data class.
constexpr std::uint32_t kMadeByOwnNew = 4;

// The call of a program class of plain instances whose __new__ is a Python function (its own or
// a base's) and whose __init__ is object's, once instantiation has looked both up for its type:
// the general path's charges, roots and calls (__new__ called with the class first, then the
// instance check of what it gave), without its argument vectors and repeated lookups, in `out`.
// The arguments are held[1..npos] (held[0] takes the class). False, with nothing changed, for any
// other class or call.
bool own_new_instantiation(RuntimeContext& ctx, Value cls, const ClassRecord* rec, HeldArguments& held,
                           std::size_t npos, PyResult<StepOutcome>& out) {
    Heap& heap = ctx.heap;
    if (npos >= held.size() || !rec) return false;
    const TypeId type = rec->type_id;
    Interpreter& in = interp(ctx);
    const SiteEntry* new_site = remembered_hit(in, type, in.instantiation_sites[0]);
    const SiteEntry* init_site = remembered_hit(in, type, in.instantiation_sites[1]);
    const TypeId object = type_id(BuiltinType::Object);
    if (!new_site || new_site->symbol == object || !init_site || init_site->symbol != object) return false;
    const HeapSlot* fs = heap.get_if_object(new_site->value);
    if (!fs || fs->kind() != HeapObjectKind::Function) return false;
    SiteEntry& plain = in.instantiation_sites[2][type % 64];
    const std::uint64_t key = in.type_site_key(type);
    if (plain.key != key || plain.kind != kMadeByOwnNew) {
        if (plain.key == key || rec->namespace_.get(known(ctx, kAbstractName))) return false;
        for (std::size_t i = 0; i <= rec->mro.size(); ++i) {
            const ClassRecord* c = i == 0 ? rec : class_record_of(heap, rec->mro[i - 1]);
            if (c && c->dataclass) return false;
        }
        plain = SiteEntry{key, 1, kMadeByOwnNew, 0, Value()};
    }
    const Value new_fn = new_site->value;
    const std::uint64_t new_steps = new_site->slot;

    heap.push_root(cls);
    for (std::size_t i = 1; i <= npos; ++i) heap.push_root(held[i]);
    ResourceMeter& meter = ctx.machine.meter;
    if (new_steps != 0 && !meter.charge_cpu(new_steps)) [[unlikely]] {
        out = fail(PyError::unsupported(std::string(kResourceLimitText)));
        return true;
    }
    heap.push_root(new_fn);
    held[0] = cls;
    PyResult<Value> made = call_immediate(ctx, new_fn, std::span<const Value>(held.data(), npos + 1), {});
    if (!made) {
        out = outcome_of(std::move(made.error()));
        return true;
    }
    const Value obj = *made;
    heap.push_root(obj);
    // isinstance without a program metaclass: the type of what __new__ gave is the class or
    // derives from it.
    bool is_instance = false;
    if (const HeapSlot* o = heap.get_if_object(obj); o && o->kind() == HeapObjectKind::Object && o->type_id == type) {
        is_instance = true;
    } else {
        auto r = isinstance(ctx, obj, cls);
        if (!r) {
            out = fail(std::move(r.error()));
            return true;
        }
        is_instance = *r;
    }
    if (is_instance) {
        // The lookup of __init__ as remembered_type_lookup answers it while it is remembered.
        if (const SiteEntry* again = remembered_hit(in, type, in.instantiation_sites[1]);
            again && again->symbol == object) [[likely]] {
            if (again->slot != 0 && !meter.charge_cpu(again->slot)) [[unlikely]] {
                out = fail(PyError::unsupported(std::string(kResourceLimitText)));
                return true;
            }
            heap.push_root(again->value);
        } else {
            // __new__ changed a class: __init__ is looked up and called as the general path does.
            out = init_by_type(ctx, type, obj, false, std::span<const Value>(held.data() + 1, npos), {});
            return true;
        }
    }
    ctx.exec.values.push_back(obj);
    out = StepOutcome::of(StepOutcome::Next);
    return true;
}

}  // namespace

PyResult<HeapObject> builtin_subclass_payload_of(const Heap& heap, Value value) {
    if (value.is_inline_str()) {
        auto text = str_view(heap, value);
        if (!text || !*text) return fail(PyError::unsupported("value cannot be the payload of a builtin subclass instance"));
        return HeapObject(HeapStr::make(std::string(**text)));
    }
    if (value.is_bool()) return HeapObject(BigIntPayload{Box<BigInt>::make(BigInt(value.as_bool() ? 1 : 0))});
    if (value.is_int()) return HeapObject(BigIntPayload{Box<BigInt>::make(BigInt(value.as_int()))});
    if (value.is_float()) return HeapObject(FloatPayload{value.as_float()});
    if (const HeapSlot* s = heap.get_if_object(value)) {
        switch (s->kind()) {
            case HeapObjectKind::Str: case HeapObjectKind::Bytes: case HeapObjectKind::ByteArray:
            case HeapObjectKind::List: case HeapObjectKind::Tuple: case HeapObjectKind::Dict:
            case HeapObjectKind::Set: case HeapObjectKind::FrozenSet: case HeapObjectKind::BigInt:
            case HeapObjectKind::Complex: case HeapObjectKind::Float: case HeapObjectKind::Module:
                return clone_payload(s->object);
            default: break;
        }
    }
    return fail(PyError::unsupported("value cannot be the payload of a builtin subclass instance"));
}

PyResult<Value> py_call_builtin_type(RuntimeContext& ctx, TypeId type, NativeCall call) {
    const std::size_t height = ctx.exec.values.size();
    TRY_ASSIGN(outcome, py_builtin_constructor(ctx, type, std::move(call)));
    if (outcome.kind != StepOutcome::Next || ctx.exec.values.size() != height + 1)
        return fail(PyError::unsupported(fmt::format("{}() did not produce a value", builtin_type_name(type))));
    Value v = ctx.exec.values.back();
    ctx.exec.values.pop_back();
    return ctx.heap.clone_value(v);
}

PyResult<Value> type_call(RuntimeContext& ctx, Value callee, NativeCall call) {
    if (class_record_of(ctx.heap, callee)) {
        const std::size_t height = ctx.exec.values.size();
        TRY_ASSIGN(outcome, py_instantiate(ctx, callee, std::move(call), false));
        if (outcome.kind == StepOutcome::Exit) {
            PyError e = PyError::exit(outcome.status);
            return fail(std::move(e));
        }
        if (ctx.exec.values.size() != height + 1) return fail(PyError::unsupported("invalid bytecode stack effect"));
        Value v = ctx.exec.values.back();
        ctx.exec.values.pop_back();
        return ctx.heap.clone_value(v);
    }
    if (auto d = decode_native_handle(callee);
        d && (d->tag == DefinitionTag::BuiltinType || d->tag == DefinitionTag::ExceptionType || d->tag == DefinitionTag::ValueKind))
        return call_value(ctx, callee, call.positional, call.keywords);
    return fail(PyError::type_error("type.__call__ requires a class"));
}

PyResult<StepOutcome> py_instantiate(RuntimeContext& ctx, Value cls, NativeCall call, bool direct) {
    Heap& heap = ctx.heap;
    heap.push_root(cls);
    for (const Value& v : call.positional) heap.push_root(v);
    for (const auto& kv : call.keywords) heap.push_root(kv.second);
    const ClassRecord* rec = class_record_of(heap, cls);
    if (!rec) return fail(PyError::unsupported("type.__call__ requires a class"));
    const std::string name = rec->name;
    const Value metaclass = rec->metaclass;
    const std::uint32_t layout = rec->layout;
    const bool exception = !rec->exception_base.empty();
    // A class takes the initialiser of the nearest data class it is or derives from, unless a
    // class before it, or that data class itself, defines __init__.
    Value dataclass_cls = Value::absent();
    {
        const Symbol init_sym = known(ctx, kInitName);
        const bool own_init = rec->namespace_.get(init_sym) != nullptr;
        if (rec->dataclass) {
            if (!own_init) dataclass_cls = cls;
        } else if (!own_init) {
            for (const Value& base : rec->mro) {
                const ClassRecord* b = class_record_of(heap, base);
                if (!b) continue;
                const bool base_init = b->namespace_.get(init_sym) != nullptr;
                if (b->dataclass && !base_init) dataclass_cls = base;
                if (b->dataclass || base_init) break;
            }
        }
        rec = class_record_of(heap, cls);
    }
    const bool dataclass = dataclass_cls.is_present();
    const std::vector<Value> members = rec->values;

    // 2. The keyword-only option of a data class.
    bool kw_only = false;
    if (dataclass) {
        TRY_ASSIGN(flag, class_lookup(ctx, dataclass_cls, intern(ctx, "__tarnwick_dataclass_kw_only__")));
        if (flag) {
            TRY_ASSIGN(t, truth(ctx, *flag));
            kw_only = t;
        }
    }
    // 3. A metaclass __call__.
    if (direct && class_record_of(heap, metaclass)) {
        TRY_ASSIGN(hit, py_mro_lookup(ctx, metaclass, intern(ctx, "__call__")));
        if (hit) {
            TRY_ASSIGN(bound, py_descriptor_get(ctx, hit->value, cls, metaclass, hit->owner));
            return finish(ctx, call_with(ctx, bound, call.positional, call.keywords));
        }
    }
    // 4. Abstract classes.
    {
        TRY_ASSIGN(abstract, abstract_error(ctx, *class_record_of(heap, cls)));
        if (abstract) return fail(PyError::type_error(std::move(*abstract)));
    }
    // 5. Enumerations: a call looks a member up by value.
    if (!members.empty()) {
        if (!call.keywords.empty() || call.positional.size() != 1)
            return fail(PyError::unsupported(fmt::format("{}() expects one value", name)));
        const Symbol value_sym = intern(ctx, "_value_");
        for (const Value& m : members) {
            TRY_ASSIGN(v, instance_get_attr(heap, m, value_sym));
            if (!v) return fail(PyError::unsupported("enum member has no value"));
            TRY_ASSIGN(eq, values_equal(ctx, *v, call.positional[0]));
            if (eq) return push(ctx, m);
        }
        TRY_ASSIGN(r, repr_text(ctx, call.positional[0]));
        return fail(PyError::value_error(fmt::format("{} is not a valid {}", r, name)));
    }
    auto tid = py_as_class(ctx, cls);
    // 6, 7. The __new__ path.
    bool new_path = !exception && !dataclass && layout != kClassLayout;
    if (new_path && layout != kObjectLayout) {
        TRY_ASSIGN(found, py_mro_lookup(ctx, cls, known(ctx, kNewName)));
        new_path = found.has_value();
    }
    if (new_path) {
        if (!tid) return fail(PyError::unsupported("class has no registered type"));
        Interpreter& in = interp(ctx);
        TRY_ASSIGN(new_hit, remembered_type_lookup(ctx, *tid, known(ctx, kNewName), in.instantiation_sites[0]));
        if (!new_hit) return fail(PyError::unsupported("class constructor has no descriptor"));
        const TypeId object = type_id(BuiltinType::Object);
        Value obj;
        if (new_hit->owner == object) {
            // object.__new__ itself: made here without a call.
            TRY_ASSIGN(made, object_new(ctx, cls, !call.positional.empty() || !call.keywords.empty()));
            obj = made;
        } else {
            TRY_ASSIGN(new_fn, py_bind_special_method(ctx, new_hit->value, std::nullopt, *tid, new_hit->owner));
            if (!new_fn) return fail(PyError::unsupported("__new__ descriptor has no value"));
            std::vector<Value> args{cls};
            args.insert(args.end(), call.positional.begin(), call.positional.end());
            auto made = call_with(ctx, *new_fn, args, call.keywords);
            if (!made) return outcome_of(std::move(made.error()));
            obj = *made;
        }
        heap.push_root(obj);
        // Without a program metaclass (whose __instancecheck__ would answer) an instance that
        // object.__new__ made of the class is one.
        if (new_hit->owner != object || class_record_of(heap, metaclass)) {
            TRY_ASSIGN(is_instance, isinstance(ctx, obj, cls));
            if (!is_instance) return push(ctx, obj);
        }
        // 8. __init__.
        if (!class_record_of(heap, cls)) return fail(PyError::unsupported("type.__call__ requires a class"));
        if (layout == kObjectLayout)
            return init_by_type(ctx, *tid, obj, new_hit->owner == object, call.positional, call.keywords);
        TRY_ASSIGN(init_hit, py_mro_lookup(ctx, cls, known(ctx, kInitName)));
        if (!init_hit) return push(ctx, obj);
        auto owner = py_as_class(ctx, init_hit->owner);
        if (!owner) return fail(PyError::unsupported("initializer class has no type"));
        TRY_ASSIGN(init_fn, py_bind_special_method(ctx, init_hit->value, obj, *tid, *owner));
        if (!init_fn) return fail(PyError::unsupported("__init__ descriptor has no value"));
        return finish_init(ctx, call_with(ctx, *init_fn, call.positional, call.keywords), obj);
    }
    // 9. The layout path.
    if (layout == kClassLayout || layout > kObjectLayout) return construct_class(ctx, cls, std::move(call));
    TRY_ASSIGN(user_init, class_lookup(ctx, cls, known(ctx, kInitName)));
    std::optional<HeapObject> payload;
    if (layout < kObjectLayout) {
        const BuiltinType t = BuiltinType(layout);
        const bool filled_by_init = user_init && (t == BuiltinType::ByteArray || t == BuiltinType::List ||
                                                  t == BuiltinType::Dict || t == BuiltinType::Set);
        NativeCall args;
        if (!filled_by_init) args = call;
        TRY_ASSIGN(value, py_call_builtin_type(ctx, layout, std::move(args)));
        heap.push_root(value);
        TRY_ASSIGN(p, builtin_subclass_payload_of(heap, value));
        payload = std::move(p);
    }
    if (!tid) return fail(PyError::unsupported("class has no registered type"));
    HeapObject object = exception ? HeapObject(ExceptionPayload{call.positional})
                                  : payload ? std::move(*payload) : HeapObject(ObjectPayload{});
    TRY_ASSIGN(instance, heap.insert_object(*tid, std::move(object), ctx.roots, ctx.machine.meter));
    if (dataclass) {
        TRY_DO(dataclass_init(ctx, instance, *class_record_of(heap, dataclass_cls), kw_only, call));
        TRY_ASSIGN(post_init, class_lookup(ctx, cls, intern(ctx, "__post_init__")));
        if (post_init) {
            const Value self[] = {instance};
            auto r = call_with(ctx, *post_init, self, {});
            if (!r) return outcome_of(std::move(r.error()));
        }
        return push(ctx, instance);
    }
    if (!user_init) {
        if (exception && !call.keywords.empty())
            return fail(PyError::unsupported(fmt::format("{}() does not accept keyword arguments", name)));
        if (!exception && layout == kObjectLayout && (!call.positional.empty() || !call.keywords.empty()))
            return fail(PyError::type_error(fmt::format("{}() takes no arguments", name)));
        return push(ctx, instance);
    }
    const HeapSlot* fs = heap.get_if_object(*user_init);
    if (!fs) return fail(PyError::unsupported(fmt::format("{}.__init__ is not callable", name)));
    if (fs->kind() != HeapObjectKind::Function)
        return fail(PyError::unsupported(fmt::format("{}.__init__ is not a function", name)));
    std::vector<Value> args{instance};
    args.insert(args.end(), call.positional.begin(), call.positional.end());
    auto r = call_with(ctx, *user_init, args, call.keywords);
    if (!r) return outcome_of(std::move(r.error()));
    if (!r->is_none()) return fail(PyError::unsupported("__init__() should return None"));
    return push(ctx, instance);
}

namespace {

// The kind of an entry of the plain-class table that holds a plain exception class.
constexpr std::uint32_t kPlainExceptionClass = 3;

// The call of a program exception class that neither it nor any class it derives from
// initialises or makes otherwise (no __init__, no data class, no metaclass, not abstract, no
// members): the instance of the general path above, holding the arguments, with its roots and
// charges, in `out`. False, with nothing changed, for any other class.
bool plain_exception_instantiation(RuntimeContext& ctx, Value cls, std::span<const Value> positional,
                                   PyResult<StepOutcome>& out) {
    Heap& heap = ctx.heap;
    const ClassRecord* rec = class_record_of(heap, cls);
    if (!rec || rec->exception_base.empty() || rec->layout != kObjectLayout || rec->dataclass ||
        !rec->values.empty() || class_record_of(heap, rec->metaclass))
        return false;
    const TypeId type = rec->type_id;
    // That neither the class nor a class it derives from is abstract, a data class or has
    // __init__, remembered while no class attribute changes, in the class's entry of the table
    // of plain classes (whose other readers pass over exception classes).
    Interpreter& in = interp(ctx);
    SiteEntry& plain = in.instantiation_sites[2][type % 64];
    const std::uint64_t key = in.type_site_key(type);
    if (plain.key != key || plain.kind != kPlainExceptionClass) {
        if (rec->namespace_.get(known(ctx, kAbstractName))) return false;
        const Symbol init_sym = known(ctx, kInitName);
        if (rec->namespace_.get(init_sym)) return false;
        for (const Value& base : rec->mro) {
            const ClassRecord* b = class_record_of(heap, base);
            if (b && (b->dataclass || b->namespace_.get(init_sym))) return false;
        }
        plain = SiteEntry{key, 0, kPlainExceptionClass, 0, Value()};
    }
    heap.push_root(cls);
    for (const Value& v : positional) heap.push_root(v);
    auto made = heap.insert_object(type, HeapObject(ExceptionPayload{std::vector<Value>(positional.begin(), positional.end())}),
                                   ctx.roots, ctx.machine.meter);
    if (!made) {
        out = fail(std::move(made.error()));
        return true;
    }
    ctx.exec.values.push_back(*made);
    out = StepOutcome::of(StepOutcome::Next);
    return true;
}

}  // namespace

namespace {

// The kind of an entry of the plain-class table that holds a program subclass of a builtin type
// that neither it nor a base gives __new__ or __init__ (nor makes a data class or abstract): its
// instances are made by the builtin's constructor alone; `slot` the units of the lookup of
// __new__ along its MRO.
constexpr std::uint32_t kBuiltinLayoutClass = 5;

// The call of such a class with positional arguments held[1..npos], without a program
// metaclass, members or an exception base: the general path's charges, roots and objects (the
// builtin's value made from the arguments, then the instance holding a copy of its payload),
// without its name copies, lookups and argument vectors, in `out`. False, with nothing changed,
// for any other class.
bool builtin_layout_instantiation(RuntimeContext& ctx, Value cls, const HeldArguments& held, std::size_t npos,
                                  PyResult<StepOutcome>& out) {
    Heap& heap = ctx.heap;
    if (npos >= held.size()) return false;
    const ClassRecord* rec = class_record_of(heap, cls);
    if (!rec || rec->layout >= kObjectLayout || rec->dataclass || !rec->exception_base.empty() ||
        !rec->values.empty() || (rec->metaclass.is_object() && class_record_of(heap, rec->metaclass)))
        return false;
    const TypeId type = rec->type_id;
    const std::uint32_t layout = rec->layout;
    Interpreter& in = interp(ctx);
    SiteEntry& plain = in.instantiation_sites[2][type % 64];
    const std::uint64_t key = in.type_site_key(type);
    if (plain.key != key || plain.kind != kBuiltinLayoutClass) {
        if (plain.key == key || rec->namespace_.get(known(ctx, kAbstractName))) return false;
        const Symbol init_sym = known(ctx, kInitName);
        const Symbol new_sym = known(ctx, kNewName);
        for (std::size_t i = 0; i <= rec->mro.size(); ++i) {
            const ClassRecord* c = i == 0 ? rec : class_record_of(heap, rec->mro[i - 1]);
            if (c && (c->dataclass || c->namespace_.get(new_sym) || c->namespace_.get(init_sym))) return false;
        }
        if (!py_as_class(ctx, cls)) return false;
        plain = SiteEntry{key, std::uint32_t(rec->mro.size() + 1), kBuiltinLayoutClass, 0, Value()};
    }
    const std::uint64_t new_steps = plain.slot;
    heap.push_root(cls);
    for (std::size_t i = 1; i <= npos; ++i) heap.push_root(held[i]);
    if (!ctx.machine.meter.charge_cpu(new_steps)) [[unlikely]] {
        out = fail(PyError::unsupported(std::string(kResourceLimitText)));
        return true;
    }
    if (npos == 0 && layout == type_id(BuiltinType::List)) {
        // list() of nothing: the empty list the constructor makes and hands back rooted, then the
        // instance made with a copy of its (empty) items.
        auto empty = heap.allocate_list({}, ctx.roots, ctx.machine.meter);
        if (!empty) {
            out = fail(std::move(empty.error()));
            return true;
        }
        heap.push_root(*empty);
        heap.push_root(*empty);
        auto instance = heap.insert_object(type, ListPayload{}, ctx.roots, ctx.machine.meter);
        if (!instance) {
            out = fail(std::move(instance.error()));
            return true;
        }
        ctx.exec.values.push_back(*instance);
        out = StepOutcome::of(StepOutcome::Next);
        return true;
    }
    NativeCall args;
    args.positional.assign(held.begin() + 1, held.begin() + 1 + npos);
    auto value = py_call_builtin_type(ctx, layout, std::move(args));
    if (!value) {
        out = fail(std::move(value.error()));
        return true;
    }
    heap.push_root(*value);
    auto payload = builtin_subclass_payload_of(heap, *value);
    if (!payload) {
        out = fail(std::move(payload.error()));
        return true;
    }
    auto instance = heap.insert_object(type, std::move(*payload), ctx.roots, ctx.machine.meter);
    if (!instance) {
        out = fail(std::move(instance.error()));
        return true;
    }
    ctx.exec.values.push_back(*instance);
    out = StepOutcome::of(StepOutcome::Next);
    return true;
}

}  // namespace

PyResult<StepOutcome> instantiate_class(RuntimeContext& ctx, Value cls, NativeCall call) {
    const std::size_t npos = call.positional.size();
    if (call.keywords.empty() && npos < kHeldArguments) {
        HeldArguments held;
        std::copy(call.positional.begin(), call.positional.end(), held.begin() + 1);
        const ClassRecord* direct = directly_instantiated_class(ctx.heap, cls);
        if (PyResult<StepOutcome> out; plain_instantiation(ctx, cls, direct, held, npos, {}, out)) return out;
        if (PyResult<StepOutcome> out; plain_exception_instantiation(ctx, cls, call.positional, out)) return out;
        if (PyResult<StepOutcome> out; own_new_instantiation(ctx, cls, direct, held, npos, out)) return out;
        if (PyResult<StepOutcome> out; builtin_layout_instantiation(ctx, cls, held, npos, out)) return out;
    }
    return py_instantiate(ctx, cls, std::move(call), true);
}

namespace {

// The dunder site that remembers, for a data class, whether its calls take the steps of
// `dataclass_instantiation`: at a slot number past every real one and past those of
// `binds_neither` and instance hashing, marked with its own symbol. Its kinds: taken, with the
// keyword-only option false or true; not taken.
constexpr std::uint32_t kDataclassSiteSlot = kDunderSlotCount + 2;
constexpr std::uint32_t kDataclassSite = 0xFFFFFF02u;
constexpr std::uint32_t kDataclassTaken = 1, kDataclassNotTaken = 2, kDataclassTakenKeywordOnly = 3,
                        kDataclassUnknown = 4;

// Whether `py_instantiate` of the class `cls` (record `rec`) is, for positional arguments, the
// initialiser of the data class it is and nothing more, with no step that roots, charges or runs
// code beside that initialiser: the class is a data class with no __init__ of its own, no program
// metaclass, no abstract methods or members, a plain instance layout, a keyword-only option that
// is a bool or absent, no __init__ or __post_init__ along its MRO, and every name those steps
// look up already interned. The kind of the site's answer; kDataclassUnknown, not to be kept,
// while one of those names is not interned yet (the general path interns it).
std::uint32_t dataclass_call_kind(RuntimeContext& ctx, const ClassRecord& rec) {
    const Heap& heap = ctx.heap;
    const Symbols& symbols = heap.symbols;
    const auto init = symbols.lookup("__init__"), abstract = symbols.lookup("__abstractmethods__"),
               kw_only = symbols.lookup("__tarnwick_dataclass_kw_only__"), post_init = symbols.lookup("__post_init__");
    if (!init || !abstract || !kw_only || !post_init) return kDataclassUnknown;
    if (!rec.dataclass || rec.layout != kObjectLayout ||
        !rec.exception_base.empty() || !rec.values.empty() || class_record_of(heap, rec.metaclass) ||
        rec.namespace_.get(*abstract) || class_binding(heap, rec, *init) || class_binding(heap, rec, *post_init))
        return kDataclassNotTaken;
    const Value* flag = class_binding(heap, rec, *kw_only);
    if (!flag) return kDataclassTaken;
    if (!flag->is_bool()) return kDataclassNotTaken;
    return flag->as_bool() ? kDataclassTakenKeywordOnly : kDataclassTaken;
}

// `py_instantiate` of a data class that `dataclass_call_kind` takes, called with the `npos`
// values held[1..npos] (rooted by the caller): its roots, its instance, the data class's
// initialiser and the instance pushed, without the lookups and copies on the way, answered by
// the class's site while no class attribute changes. False, with nothing changed, for any other
// class.
bool dataclass_instantiation(RuntimeContext& ctx, Value cls, const ClassRecord& record, const HeldArguments& held,
                             std::size_t npos, PyResult<StepOutcome>& out) {
    if (!record.dataclass || npos >= held.size()) return false;
    Interpreter& in = interp(ctx);
    Heap& heap = ctx.heap;
    const TypeId type = record.type_id;
    const std::uint64_t key = in.type_site_key(type);
    const Interpreter::DunderSite* site = in.find_dunder_site(type, kDataclassSiteSlot, key, kDataclassSite);
    std::uint32_t kind;
    if (site && site->cls == cls) {
        kind = site->kind;
    } else {
        kind = dataclass_call_kind(ctx, record);
        if (kind == kDataclassUnknown) return false;
        in.dunder_site_to_fill(type, kDataclassSiteSlot, kDataclassSite) =
            Interpreter::DunderSite{key, kDataclassSite, kind, cls, Value()};
    }
    if (kind == kDataclassNotTaken) return false;
    heap.push_root(cls);
    for (std::size_t i = 1; i <= npos; ++i) heap.push_root(held[i]);
    auto instance = heap.insert_object(type, HeapObject(ObjectPayload{}), ctx.roots, ctx.machine.meter);
    if (!instance) {
        out = fail(std::move(instance.error()));
        return true;
    }
    NativeCall call;
    call.positional.assign(held.begin() + 1, held.begin() + 1 + std::ptrdiff_t(npos));
    const ClassRecord* rec = class_record_of(heap, cls);
    const std::uint64_t epoch = in.attribute_epoch;
    if (auto done = dataclass_init(ctx, *instance, *rec, kind == kDataclassTakenKeywordOnly, call); !done) {
        out = fail(std::move(done.error()));
        return true;
    }
    if (in.attribute_epoch != epoch) [[unlikely]] {
        // A default's factory changed a class: __post_init__ is looked up again, as the general
        // path looks it up after the initialiser.
        auto post_init = class_lookup(ctx, cls, intern(ctx, "__post_init__"));
        if (!post_init) {
            out = fail(std::move(post_init.error()));
            return true;
        }
        if (*post_init) {
            const Value self[] = {*instance};
            if (auto r = call_with(ctx, **post_init, self, {}); !r) {
                out = outcome_of(std::move(r.error()));
                return true;
            }
        }
    }
    out = push(ctx, *instance);
    return true;
}

}  // namespace

void instantiate_class_held(RuntimeContext& ctx, Value cls, const ClassRecord& record, HeldArguments& held,
                            std::size_t npos, PyResult<StepOutcome>& out, InitEntry* entry) {
    const ClassRecord* direct = directly_instantiated_class(ctx.heap, &record);
    if (plain_instantiation(ctx, cls, direct, held, npos, {}, out, entry)) return;
    if (npos == 0 && bare_instantiation(ctx, cls, direct, out)) return;
    if (npos < held.size() &&
        plain_exception_instantiation(ctx, cls, std::span<const Value>(held.data() + 1, npos), out))
        return;
    if (own_new_instantiation(ctx, cls, direct, held, npos, out)) return;
    if (builtin_layout_instantiation(ctx, cls, held, npos, out)) return;
    if (dataclass_instantiation(ctx, cls, record, held, npos, out)) return;
    NativeCall call;
    call.positional.assign(held.begin() + 1, held.begin() + 1 + npos);
    out = py_instantiate(ctx, cls, std::move(call), true);
}

void instantiate_class_with_keywords(RuntimeContext& ctx, Value cls, const ClassRecord& record, HeldArguments& held,
                                     std::size_t npos, std::span<const KeywordName> keywords,
                                     PyResult<StepOutcome>& out, InitEntry* entry) {
    if (plain_instantiation(ctx, cls, directly_instantiated_class(ctx.heap, &record), held, npos, keywords, out, entry))
        return;
    NativeCall call;
    call.positional.assign(held.begin() + 1, held.begin() + 1 + std::ptrdiff_t(npos));
    for (std::size_t i = 0; i < keywords.size(); ++i)
        call.keywords.emplace_back(std::string(ctx.heap.symbols.name_of(keywords[i].symbol)), held[1 + npos + i]);
    out = py_instantiate(ctx, cls, std::move(call), true);
}

void enter_for_caller_loop(RuntimeContext& ctx, const PlainCallee& target, Value instance, std::uint64_t locals_base,
                           InitEntry& entry) {
    enter_frame_for_caller_loop(ctx, target, instance, locals_base, entry);
}

bool nested_slice_begins_in_loop(RuntimeContext& ctx, std::uint64_t locals_base) {
    return slice_begins_in_loop(ctx, locals_base);
}

PyResult<StepOutcome> finish_entered_init(RuntimeContext& ctx, const InitEntry& entry, SliceResult result) {
    ExecState& st = ctx.exec;
    // The end of the first slice's scope, then of the synchronous run.
    if (ctx.heap.holds_above(ctx.scope_depth)) ctx.exit_scope();
    ctx.scope_depth = entry.outer_scope_depth;
    SliceResult run = finish_plain_function_run(ctx, entry.depth, std::move(result));
    if (st.call_depth > 0) --st.call_depth;
    if (entry.end == InitEntry::End::Store || entry.end == InitEntry::End::Length ||
        entry.end == InitEntry::End::Contains) {
        // An item store's __setitem__, len()'s __len__ or a membership test's __contains__: its
        // value rooted as an immediate call roots it. The store drops it (NotImplemented refuses
        // the store, as `store_subscript` goes on); len() gives it once checked; the test its
        // truth (NotImplemented's too, as `contains` takes it).
        PyResult<Value> v = run && run->kind == StepOutcome::Return ? PyResult<Value>(ctx.heap.clone_value(run->value))
                                                                    : plain_call_result(ctx, *entry.rec, std::move(run));
        if (!v) return fail(std::move(v.error()));
        if (entry.end == InitEntry::End::Length) {
            TRY_ASSIGN(n, checked_length(ctx, *v));
            st.values.push_back(n);
        } else if (entry.end == InitEntry::End::Contains) {
            TRY_ASSIGN(found, truth(ctx, *v));
            st.values.push_back(Value::from_bool(found != contains_negated(entry)));
        } else if (v->is_native() && v->native_kind() == NativeKind::NotImplemented) {
            TRY_DO(item_assignment_refused(ctx, entry.left));
        }
        return StepOutcome::of(StepOutcome::Next);
    }
    if (entry.returns_value()) {
        // An instance's __call__ or a property's getter: its value, as an immediate call gives
        // it, or its failure (a getter's as the property load takes it).
        if (run && run->kind == StepOutcome::Return) [[likely]] {
            st.values.push_back(ctx.heap.clone_value(run->value));
            return StepOutcome::of(StepOutcome::Next);
        }
        PyResult<Value> v = plain_call_result(ctx, *entry.rec, std::move(run));
        if (!v && entry.end == InitEntry::End::Attribute)
            v = property_getter_failed(ctx, entry.left, entry.name, std::move(v.error()));
        if (!v) return fail(std::move(v.error()));
        st.values.push_back(*v);
        return StepOutcome::of(StepOutcome::Next);
    }
    if (run && run->kind == StepOutcome::Return && run->value.is_none()) [[likely]] {
        st.values.push_back(entry.instance);
        return StepOutcome::of(StepOutcome::Next);
    }
    return finish_init(ctx, plain_call_result(ctx, *entry.rec, std::move(run)), entry.instance);
}

}  // namespace tw::py::vm
