// Exception matching, assert, and the with-statement entry and exits.
#include "python/vm/statements.h"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "kernel/machine.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/objects/instance.h"
#include "python/objects/value_access.h"
#include "python/vm/attributes.h"
#include "python/vm/classes.h"
#include "python/vm/call.h"
#include "python/vm/engine.h"
#include "python/vm/exceptions.h"
#include "python/vm/protocols.h"
#include "python/vm/try.h"

namespace tw::py::vm {

namespace {

const StepOutcome kNext = StepOutcome::of(StepOutcome::Next);

PyError stack_effect_error() { return PyError::unsupported("invalid bytecode stack effect"); }

PyResult<Value> pop_operand(ExecState& st) {
    if (st.frames.empty() || st.values.size() <= st.frames.back().value_base) return fail(stack_effect_error());
    Value v = st.values.back();
    st.values.pop_back();
    return v;
}

PyResult<Value> pop_manager(RuntimeContext& ctx) {
    ExecState& st = ctx.exec;
    if (st.with_stack.size() <= st.frames.back().with_base) return fail(PyError::unsupported("with stack underflow"));
    Value mgr = ctx.heap.clone_value(st.with_stack.back());
    st.with_stack.pop_back();
    return mgr;
}

PyResult<Value> active_exception(RuntimeContext& ctx) {
    ExecState& st = ctx.exec;
    if (st.active_exceptions.empty()) return fail(PyError::unsupported("no active exception"));
    return ctx.heap.clone_value(st.active_exceptions.back());
}

PyError raise_pending(RuntimeContext& ctx, Value exc) {
    ctx.exec.pending_exception = exc;
    return PyError::raised();
}

// The with statement's two method names, by their entry in `Interpreter::manager_sites`.
enum ManagerName : std::uint8_t { kExitName = 0, kEnterName = 1 };
constexpr std::string_view kManagerNames[2] = {"__exit__", "__enter__"};

// The function a plain instance of a program class without its own __getattribute__ finds for
// `symbol` in its class or a base, and how many classes of the MRO were searched; none for
// every other manager or name. Looks at nothing but the type and its classes.
struct ManagerLookup {
    Value function;
    std::uint32_t searched = 0;
};

std::optional<ManagerLookup> lookup_manager_class(const Heap& heap, Interpreter& in, TypeId tid, Symbol symbol) {
    auto rec = in.types.get(tid);
    if (!rec || (*rec)->origin != TypeOrigin::Program || (*rec)->class_value.is_absent() ||
        !class_record_of(heap, (*rec)->class_value))
        return std::nullopt;
    auto hook = in.types.slot(tid, DunderSlot::GetAttribute);
    if (!hook || (*hook && (*hook)->kind == SlotKind::Callable)) return std::nullopt;
    const std::optional<TypeWalk> walk = walk_type_lookup(heap, in.types, tid, symbol);
    if (!walk) return std::nullopt;
    const Value* found = walk->found;
    const std::size_t searched = walk->searched;
    const HeapSlot* fs = found ? heap.get_if_object(*found) : nullptr;
    if (!fs || fs->kind() != HeapObjectKind::Function) return std::nullopt;
    return ManagerLookup{*found, std::uint32_t(searched)};
}

// manager_method's lookup, nothing charged: the class function and the classes searched.
std::optional<ManagerLookup> find_manager_method(RuntimeContext& ctx, Value mgr, Symbol symbol, SiteEntry* entry) {
    Heap& heap = ctx.heap;
    Interpreter& in = interp(ctx);
    const HeapSlot* slot = heap.get_if_object(mgr);
    if (!slot || slot->kind() != HeapObjectKind::Object) return std::nullopt;
    const TypeId tid = slot->type_id;
    const std::uint64_t key = in.type_site_key(tid);
    ManagerLookup found;
    if (entry && entry->key == key && entry->symbol == symbol) {
        found = ManagerLookup{entry->value, entry->slot};
    } else {
        std::optional<ManagerLookup> looked = lookup_manager_class(heap, in, tid, symbol);
        if (!looked) return std::nullopt;
        found = *looked;
        if (entry) entry->key = key, entry->symbol = symbol, entry->value = found.function, entry->slot = found.searched;
    }
    // An attribute of the instance's own would be found first.
    if (instance_own_attr(heap, *slot, symbol)) return std::nullopt;
    return found;
}

// The method `symbol` of a manager that is a plain instance of a program class without its own
// __getattribute__, found as a function of its class or a base and not held by the instance: the
// bound method the full lookup makes, after the same charge (a unit per class of the MRO
// searched). None, with nothing charged, for every other manager or name. `entry`, when given,
// remembers the class lookup for the manager's type while no class attribute changes.
PyResult<std::optional<Value>> manager_method(RuntimeContext& ctx, Value mgr, Symbol symbol,
                                              SiteEntry* entry = nullptr) {
    Heap& heap = ctx.heap;
    std::optional<ManagerLookup> looked = find_manager_method(ctx, mgr, symbol, entry);
    if (!looked) return std::optional<Value>();
    const ManagerLookup found = *looked;
    const TypeId tid = heap.get_if_object(mgr)->type_id;
    // A unit per class searched: at once when the meter takes them all, else one by one as the
    // full lookup charges them, up to the one refused.
    ResourceMeter& meter = ctx.machine.meter;
    if (!meter.try_charge_cpu(found.searched))
        for (std::size_t i = 0; i < found.searched; ++i) TRY_DO(python_charge_work(meter, 1));
    heap.push_root(found.function);
    TRY_ASSIGN(cls, py_type_value(ctx, tid));
    TRY_ASSIGN(bound, heap.allocate_bound_method(BoundMethodPayload{found.function, mgr, cls}, ctx.roots, ctx.machine.meter));
    return std::optional(bound);
}

// The symbol of one of the with statement's method names, interned.
Symbol manager_symbol(RuntimeContext& ctx, ManagerName name) {
    SiteEntry& entry = interp(ctx).manager_sites[name];
    if (entry.kind != 1) {
        entry.symbol = ctx.heap.symbols.intern_static(kManagerNames[name]);
        entry.kind = 1;
    }
    return entry.symbol;
}

// `load_attribute` of a manager's method.
PyResult<Value> manager_attribute(RuntimeContext& ctx, Value mgr, std::string_view name) {
    const Symbol symbol = ctx.heap.symbols.intern_static(name);
    TRY_ASSIGN(fast, manager_method(ctx, mgr, symbol));
    if (fast) return *fast;
    return load_attribute(ctx, mgr, symbol);
}

// `load_attribute` of the manager's "__exit__" or "__enter__".
PyResult<Value> manager_attribute(RuntimeContext& ctx, Value mgr, ManagerName name) {
    const Symbol symbol = manager_symbol(ctx, name);
    TRY_ASSIGN(fast, manager_method(ctx, mgr, symbol, &interp(ctx).manager_sites[name]));
    if (fast) return *fast;
    return load_attribute(ctx, mgr, symbol);
}

// The bound methods that manager_method makes for `lookups` in turn (each: a unit per class
// searched, then the bound method), charged and rooted in that order but left unbuilt, as nothing
// reads them; then each function rooted as manager_method roots it. The first bound method's
// root depth, or none (nothing charged) when a charge would collect or be refused.
std::optional<std::size_t> unbuilt_manager_methods(RuntimeContext& ctx, std::span<const ManagerLookup> lookups) {
    Heap& heap = ctx.heap;
    // The units are charged together with the objects' own: one sum serves.
    std::uint64_t cpu = 0;
    for (const ManagerLookup& m : lookups) cpu += m.searched;
    const std::size_t depth = heap.root_depth();
    if (!heap.try_scratch_objects(cpu, lookups.size(), Heap::kBoundMethodType, kBoundMethodBytes, ctx.machine.meter))
        return std::nullopt;
    for (const ManagerLookup& m : lookups) heap.push_root(m.function);
    return depth;
}

// The manager's "__exit__" or "__enter__" when manager_attribute would bind a plain function
// of its class taking the manager and `npos` more arguments: the function and what it searched.
std::optional<std::pair<ManagerLookup, PlainCallee>> plain_manager_method(RuntimeContext& ctx, Value mgr,
                                                                          ManagerName name, std::uint64_t npos) {
    SiteEntry& entry = interp(ctx).manager_sites[name];
    if (entry.kind != 1) return std::nullopt;
    std::optional<ManagerLookup> found = find_manager_method(ctx, mgr, entry.symbol, &entry);
    if (!found) return std::nullopt;
    PlainCallee target = plain_callee(ctx.heap, found->function, npos + 1);
    if (!target.rec) return std::nullopt;
    target.receiver = mgr;
    return std::pair{*found, target};
}

// manager_attribute of "__exit__" and its call with `args`, for an __exit__ that is a plain
// function of the manager's class: the same charges, roots and call, the bound method left
// unbuilt. None, with nothing charged, for any other manager or when a charge would collect.
PyResult<std::optional<Value>> call_plain_exit(RuntimeContext& ctx, Value mgr, std::span<const Value> args,
                                               Value exc = Value::absent()) {
    auto exit = plain_manager_method(ctx, mgr, kExitName, 3);
    if (!exit) return std::optional<Value>();
    std::optional<std::size_t> depth = unbuilt_manager_methods(ctx, std::span(&exit->first, 1));
    if (!depth) return std::optional<Value>();
    const Value method = ctx.heap.root_at(*depth);
    ctx.heap.push_root(method);
    Value full[3] = {args[0], args[1], args[2]};
    if (exc.is_present()) {
        TRY_ASSIGN(type, exception_class_of(ctx, exc));
        full[0] = type;
    }
    TRY_ASSIGN(r, plain_immediate_call(ctx, method, exit->second, full));
    return std::optional(r);
}

// `__exit__(type, exception, None)` of the manager for the exception being handled.
template <class Name>
PyResult<Value> call_exit_with_exception(RuntimeContext& ctx, Value mgr, Name name, Value exc) {
    if constexpr (std::is_same_v<Name, ManagerName>) {
        Value args[3] = {Value::none(), exc, Value::none()};
        TRY_ASSIGN(fast, call_plain_exit(ctx, mgr, args, exc));
        if (fast) return *fast;
    }
    TRY_ASSIGN(method, manager_attribute(ctx, mgr, name));
    ctx.heap.push_root(method);
    TRY_ASSIGN(type, exception_class_of(ctx, exc));
    Value args[3] = {type, exc, Value::none()};
    return call_immediate(ctx, method, args, {});
}

// The traceback with_except_exit keeps while __exit__ runs: a few entries (the commonest: an
// exception raised in the with body's own frame or a little deeper) in place, more in a vector.
class SavedTraceback {
public:
    void save(const std::vector<TracebackEntry>& from) {
        size_ = from.size();
        if (size_ <= kInPlace) {
            std::copy(from.begin(), from.end(), in_place_.begin());
        } else {
            more_.assign(from.begin(), from.end());
        }
    }
    bool empty() const { return size_ == 0; }
    void restore(std::vector<TracebackEntry>& to) const {
        if (size_ <= kInPlace) {
            to.assign(in_place_.begin(), in_place_.begin() + std::ptrdiff_t(size_));
        } else {
            to = more_;
        }
    }

private:
    static constexpr std::size_t kInPlace = 4;
    std::size_t size_ = 0;
    std::array<TracebackEntry, kInPlace> in_place_;
    std::vector<TracebackEntry> more_;
};

PyError not_an_exception_class() {
    return PyError::unsupported("catching classes that do not inherit from BaseException is not allowed");
}

}  // namespace

namespace {

// How an exception of type `exc_type` meets the items of an except clause's tuple, each a
// builtin exception class whose type is registered: whether one matches, and how many are tried
// up to the first match (a unit of work each). None when any item is something else.
std::optional<ClassesTried> builtin_classes_tried(const Interpreter& in, std::span<const Value> items, TypeId exc_type) {
    constexpr std::size_t kMaxItems = 16;
    if (items.size() > kMaxItems) return std::nullopt;
    std::array<TypeId, kMaxItems> ids;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Value v = items[i];
        if (!v.is_native() || v.native_kind() != NativeKind::ExceptionType || v.native_index() >= kExceptionClassRows)
            return std::nullopt;
        const std::optional<TypeId> id = in.types.exception_id_by_row(v.native_index());
        if (!id) return std::nullopt;
        ids[i] = *id;
    }
    // is_subtype's answer for each: the class itself, or one in the MRO of the exception's type.
    auto rec = in.types.get(exc_type);
    if (!rec) return std::nullopt;
    const std::vector<TypeId>& mro = (*rec)->mro;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (exc_type == ids[i] || std::find(mro.begin(), mro.end(), ids[i]) != mro.end())
            return ClassesTried{true, i + 1};
    return ClassesTried{false, items.size()};
}

// Whether an exception of type `exc_type` matches one of `items`, each a builtin exception class
// whose type is registered: the items tried in turn after a unit of work each, up to the first
// match. None, with nothing charged, when any item is something else.
PyResult<std::optional<bool>> builtin_classes_match(RuntimeContext& ctx, Interpreter& in,
                                                    std::span<const Value> items, TypeId exc_type) {
    const std::optional<ClassesTried> tried = builtin_classes_tried(in, items, exc_type);
    if (!tried) return std::optional<bool>();
    for (std::size_t i = 0; i < tried->units; ++i) TRY_DO(python_charge_work(ctx.machine.meter, 1));
    return std::optional(tried->matched);
}

// Whether an exception of type `exc_type` matches the class or tuple of classes `spec`.
PyResult<bool> type_matches_spec(RuntimeContext& ctx, Interpreter& in, Value spec, TypeId exc_type) {
    if (spec.is_native()) {
        std::string_view name;
        if (spec.native_kind() == NativeKind::ExceptionType && spec.native_index() < kExceptionClassRows) {
            if (auto id = in.types.exception_id_by_row(spec.native_index())) {
                if (exc_type == *id) return true;
                return in.types.is_subtype(exc_type, *id);
            }
            name = kExceptionClasses[spec.native_index()].name;
        } else {
            auto d = decode_native_handle(spec);
            if (!d || d->tag != DefinitionTag::ExceptionType) return fail(not_an_exception_class());
            name = d->name;
        }
        auto id = exception_type_id_by_name(in.types, name);
        if (!id) return fail(PyError::unsupported("exception type is not registered"));
        return in.types.is_subtype(exc_type, *id);
    }
    const HeapSlot* slot = ctx.heap.get_if_object(spec);
    if (!slot) return fail(not_an_exception_class());
    if (const auto* t = std::get_if<TuplePayload>(&slot->object)) {
        const std::size_t n = t->items.size();
        // A tuple of builtin exception classes (the common `except (A, B):`): the same unit per
        // item tried and the same test of each, without the walk below. None of its items is a
        // heap object, so none needs a root.
        TRY_ASSIGN(quick, builtin_classes_match(ctx, in, t->items, exc_type));
        if (quick) return *quick;
        const NestingLevel level(ctx.exec.call_depth, ExecState::kMaxCallDepth);
        if (!level.entered()) return fail(PyError::exception("RecursionError", "maximum recursion depth exceeded"));
        for (const Value& v : t->items) ctx.heap.push_root(v);
        for (std::size_t i = 0; i < n; ++i) {
            TRY_DO(python_charge_work(ctx.machine.meter, 1));
            // Matching allocates nothing and a tuple does not change: its slot and items stay put,
            // looked up again for each item all the same.
            const auto& items = std::get<TuplePayload>(ctx.heap.get_if_object(spec)->object).items;
            TRY_ASSIGN(m, type_matches_spec(ctx, in, items[i], exc_type));
            if (m) return true;
        }
        return false;
    }
    if (slot->kind() != HeapObjectKind::Class) return fail(not_an_exception_class());
    TRY_ASSIGN(cls, class_type_id(ctx, spec));
    TRY_ASSIGN(is_exception, in.types.is_subtype(cls, type_id(BuiltinType::Exception)));
    if (!is_exception) return fail(not_an_exception_class());
    // The exception's own class (its record just read) needs no walk of its MRO.
    if (exc_type == cls) return true;
    return in.types.is_subtype(exc_type, cls);
}

}  // namespace

std::optional<ClassesTried> builtin_classes_tried(RuntimeContext& ctx, std::span<const Value> items, Value exc) {
    const Interpreter& in = interp(ctx);
    if (const HeapSlot* slot = ctx.heap.get_if_object(exc)) return builtin_classes_tried(in, items, slot->type_id);
    auto exc_type = py_type_id_of(ctx.heap, in.types, exc);
    if (!exc_type) return std::nullopt;
    return builtin_classes_tried(in, items, *exc_type);
}

PyResult<bool> exception_matches_spec(RuntimeContext& ctx, Value spec, Value exc) {
    Interpreter& in = interp(ctx);
    TRY_ASSIGN(exc_type, py_type_id_of(ctx.heap, in.types, exc));
    return type_matches_spec(ctx, in, spec, exc_type);
}

PyResult<Value> exception_class_of(RuntimeContext& ctx, Value exc) {
    // An exception object's class is its type's class value, as type_of finds it.
    if (const HeapSlot* slot = ctx.heap.get_if_object(exc); slot && slot->kind() == HeapObjectKind::Exception) {
        TRY_ASSIGN(rec, interp(ctx).types.get(slot->type_id));
        if (rec->class_value.is_present()) return ctx.heap.clone_value(rec->class_value);
    }
    return type_of(ctx, exc);
}

PyResult<StepOutcome> raise_assertion_error(RuntimeContext& ctx) {
    ExecState& st = ctx.exec;
    TRY_ASSIGN(msg, pop_operand(st));
    TRY_ASSIGN(test, pop_operand(st));
    ctx.heap.push_root(msg), ctx.heap.push_root(test);
    TRY_ASSIGN(ok, py_is_true(ctx, test));
    if (ok) return kNext;
    std::string text;
    if (!msg.is_none()) {
        TRY_ASSIGN(t, str_text(ctx, msg));
        text = std::move(t);
    }
    TRY_ASSIGN(e, new_exception_with_message(interp(ctx), ctx.machine.meter, "AssertionError", std::move(text)));
    return fail(raise_pending(ctx, e));
}

PyResult<StepOutcome> with_enter(RuntimeContext& ctx) {
    ExecState& st = ctx.exec;
    TRY_ASSIGN(mgr, pop_operand(st));
    ctx.heap.push_root(mgr);
    // Both methods functions of the manager's class, __enter__ a plain one: the protocol check's
    // two bound methods and the one called, charged and rooted as below but left unbuilt.
    SiteEntry& exit_entry = interp(ctx).manager_sites[kExitName];
    std::optional<ManagerLookup> exit =
        exit_entry.kind == 1 ? find_manager_method(ctx, mgr, exit_entry.symbol, &exit_entry) : std::nullopt;
    if (exit) {
        if (auto enter = plain_manager_method(ctx, mgr, kEnterName, 0)) {
            const ManagerLookup lookups[3] = {*exit, enter->first, enter->first};
            if (std::optional<std::size_t> depth = unbuilt_manager_methods(ctx, lookups)) {
                const Value method = ctx.heap.root_at(*depth + 2);
                ctx.heap.push_root(method);
                TRY_ASSIGN(result, plain_immediate_call(ctx, method, enter->second, {}));
                st.with_stack.push_back(mgr);
                st.values.push_back(result);
                return kNext;
            }
        }
    }
    for (ManagerName which : {kExitName, kEnterName}) {
        const std::string_view name = kManagerNames[which];
        SiteEntry& entry = interp(ctx).manager_sites[which];
        std::optional<Value> found;
        // A name the symbols do not hold yet is looked up in full, without interning it.
        std::optional<Symbol> symbol = entry.kind == 1 ? std::optional(entry.symbol) : ctx.heap.symbols.lookup(name);
        if (symbol) {
            TRY_ASSIGN(fast, manager_method(ctx, mgr, *symbol, &entry));
            found = fast;
        }
        if (!found) {
            TRY_ASSIGN(full, py_getattr_by_name(ctx, mgr, name));
            found = full;
        }
        if (found) continue;
        TRY_ASSIGN(tn, type_name(ctx, mgr));
        return fail(PyError::type_error(
            fmt::format("'{}' object does not support the context manager protocol (missed {} method)", tn, name)));
    }
    TRY_ASSIGN(enter, manager_attribute(ctx, mgr, kEnterName));
    ctx.heap.push_root(enter);
    TRY_ASSIGN(result, call_immediate(ctx, enter, {}, {}));
    st.with_stack.push_back(mgr);
    st.values.push_back(result);
    return kNext;
}

PyResult<StepOutcome> with_exit(RuntimeContext& ctx) {
    TRY_ASSIGN(mgr, pop_manager(ctx));
    Value nones3[3] = {Value::none(), Value::none(), Value::none()};
    TRY_ASSIGN(fast, call_plain_exit(ctx, mgr, nones3));
    if (fast) return kNext;
    TRY_ASSIGN(exit, manager_attribute(ctx, mgr, kExitName));
    ctx.heap.push_root(exit);
    Value nones[3] = {Value::none(), Value::none(), Value::none()};
    TRY_DO(call_immediate(ctx, exit, nones, {}));
    return kNext;
}

PyResult<StepOutcome> with_except_exit(RuntimeContext& ctx) {
    ExecState& st = ctx.exec;
    // pop_operand, pop_manager and active_exception in turn, in line.
    if (st.frames.empty() || st.values.size() <= st.frames.back().value_base) return fail(stack_effect_error());
    st.values.pop_back();
    if (st.with_stack.size() <= st.frames.back().with_base) return fail(PyError::unsupported("with stack underflow"));
    const Value mgr = st.with_stack.back();
    st.with_stack.pop_back();
    ctx.heap.push_root(mgr);
    if (st.active_exceptions.empty()) return fail(PyError::unsupported("no active exception"));
    const Value exc = st.active_exceptions.back();
    ctx.heap.push_root(exc);
    // The exception leaves with the traceback it came with, whatever __exit__ caught inside.
    SavedTraceback traceback;
    if (st.traceback_continued == exc) traceback.save(st.traceback);
    TRY_ASSIGN(r, call_exit_with_exception(ctx, mgr, kExitName, exc));
    ctx.heap.push_root(r);
    bool suppress;
    if (r.is_bool()) {
        suppress = r.as_bool();
    } else {
        TRY_ASSIGN(truth, py_is_true(ctx, r));
        suppress = truth;
    }
    if (!suppress) {
        if (!traceback.empty()) {
            traceback.restore(st.traceback);
            st.traceback_continued = exc;
        } else if (st.traceback_continued == exc) {
            st.traceback_continued.reset();
            st.traceback.clear();
        }
        st.reraising = true;
        return fail(raise_pending(ctx, exc));
    }
    st.pending_exception.reset();
    if (!st.active_exceptions.empty()) st.active_exceptions.pop_back();
    return kNext;
}

PyResult<StepOutcome> async_with_except_exit(RuntimeContext& ctx) {
    ExecState& st = ctx.exec;
    TRY_ASSIGN(mgr, pop_operand(st));
    TRY_DO(pop_operand(st));
    ctx.heap.push_root(mgr);
    TRY_ASSIGN(exc, active_exception(ctx));
    TRY_ASSIGN(awaitable, call_exit_with_exception(ctx, mgr, std::string_view("__aexit__"), exc));
    st.values.push_back(awaitable);
    return kNext;
}

PyResult<StepOutcome> async_with_except_result(RuntimeContext& ctx) {
    ExecState& st = ctx.exec;
    TRY_ASSIGN(r, pop_operand(st));
    ctx.heap.push_root(r);
    TRY_ASSIGN(exc, active_exception(ctx));
    st.active_exceptions.pop_back();
    TRY_ASSIGN(suppress, py_is_true(ctx, r));
    if (!suppress) {
        st.reraising = true;
        return fail(raise_pending(ctx, exc));
    }
    st.pending_exception.reset();
    return kNext;
}

}  // namespace tw::py::vm
