// Calls of everything but Python functions: native functions and methods (builtin-type methods
// such as list.append among them), classes, builtin constructors, exception types, bound native
// methods, generic aliases and instances with __call__.
#include "python/vm/native_calls.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <new>

#include "base/panic.h"
#include "base/stack.h"
#include "kernel/machine.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/heap/scope_take.h"
#include "python/heap/value_store.h"
#include "python/objects/types.h"
#include "python/types/mapping_types.h"
#include "python/objects/value_access.h"
#include "python/stdlib/native_rows.h"
#include "python/vm/attributes.h"
#include "python/vm/builtin_functions.h"
#include "python/vm/classes.h"
#include "python/vm/dict_calls.h"
#include "python/vm/native_runtime.h"
#include "python/vm/engine.h"
#include "python/vm/exceptions.h"
#include "python/vm/fed_iteration.h"
#include "python/vm/generators.h"
#include "python/vm/iterating_calls.h"
#include "python/vm/method_calls.h"
#include "python/vm/namespace.h"
#include "python/vm/protocols.h"
#include "python/vm/subscript_fast.h"

namespace tw::py::vm {

namespace {

// The row of a native method or class method value: the registry's, remembered for the first
// kRememberedRows indices (a row never changes once interned).
const NativeFunction* method_row(Value handle) {
    constexpr std::uint64_t kRememberedRows = 4096;
    static std::array<std::atomic<const NativeFunction*>, kRememberedRows> remembered{};
    const std::uint64_t index = handle.native_index();
    if (index >= kRememberedRows) [[unlikely]]
        return definition_registry_get(index);
    const NativeFunction* row = remembered[index].load(std::memory_order_relaxed);
    if (!row) [[unlikely]] {
        row = definition_registry_get(index);
        remembered[index].store(row, std::memory_order_relaxed);
    }
    return row;
}

constexpr std::uint32_t kNextFunction = 30;
constexpr std::uint32_t kAbsFunction = 21;

// A direct call path's end: its result pushed for the next instruction, or its error; true, as
// the path has answered the call either way.
[[gnu::always_inline]] inline bool push_call_result(ExecState& st, PyResult<Value> r, PyResult<StepOutcome>& out) {
    if (!r) [[unlikely]] {
        out = fail(std::move(r.error()));
        return true;
    }
    st.values.push_back(*r);
    out = StepOutcome::of(StepOutcome::Next);
    return true;
}

// abs() of an int but the least, a bool (as its int) or a float: a value that needs no
// allocation. Absent for any other argument.
[[gnu::always_inline]] inline Value abs_without_allocation(Value arg) {
    if (arg.is_int() && arg.as_int() != INT64_MIN) return Value::from_int(arg.as_int() < 0 ? -arg.as_int() : arg.as_int());
    if (arg.is_bool()) return Value::from_int(arg.as_bool() ? 1 : 0);
    if (arg.is_float()) return Value::from_float(std::fabs(arg.as_float()));
    return Value::absent();
}

// abs() of an int, a bool or a float, whose result needs no allocation: the unit of the call's
// one argument, the callee and the argument replaced by the result. False, with nothing changed,
// for any other argument.
bool abs_of_plain_number(RuntimeContext& ctx, Value arg, std::uint64_t at, PyResult<StepOutcome>& out) {
    const Value result = abs_without_allocation(arg);
    if (result.is_absent()) return false;
    if (!ctx.machine.meter.charge_cpu(1)) [[unlikely]] {
        out = fail(PyError::unsupported(std::string(kResourceLimitText)));
        return true;
    }
    ExecState& st = ctx.exec;
    st.values.resize(at);
    st.values[at - 1] = result;
    out = StepOutcome::of(StepOutcome::Next);
    return true;
}

constexpr std::uint32_t kLenFunction = 16;
constexpr std::uint32_t kOrdFunction = 6;
constexpr std::uint32_t kHashFunction = 12;

constexpr std::uint32_t kZipFunction = 26;

// zip() of one to three lists or tuples of the builtin types, once the general call has charged
// its units: its roots (the arguments, then the callee), then each argument's iterator and the
// zip made as zip() makes them, without the call's argument record and the builtin's dispatch.
// False, with nothing changed, for any other argument.
bool zip_of_plain_sequences(RuntimeContext& ctx, Value callee, std::uint32_t npos, std::uint64_t at,
                            PyResult<StepOutcome>& out) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    if (npos == 0 || npos > 3) return false;
    std::array<Value, 3> items;
    for (std::uint32_t i = 0; i < npos; ++i) {
        items[i] = st.values[at + i];
        const HeapSlot* s = heap.get_if_object(items[i]);
        if (!s || s->type_id >= kFirstProgramType ||
            (s->kind() != HeapObjectKind::List && s->kind() != HeapObjectKind::Tuple))
            return false;
    }
    for (std::uint32_t i = 0; i < npos; ++i) heap.push_root(items[i]);
    heap.push_root(callee);
    st.values.resize(at - 1);
    std::array<Value, 3> iterators;
    for (std::uint32_t i = 0; i < npos; ++i) {
        auto it = heap.allocate_sequence_iterator(items[i], ctx.roots, ctx.machine.meter);
        if (!it) [[unlikely]] {
            out = fail(std::move(it.error()));
            return true;
        }
        iterators[i] = *it;
    }
    return push_call_result(
        st, heap.allocate_zip_iterator(Value::absent(), iterators.data(), npos, false, ctx.roots, ctx.machine.meter), out);
}

constexpr std::uint32_t kSuperFunction = 31;

// super() in a method, or super(C, obj) with C a class, once the general call has charged its
// units: its roots (the arguments, then the callee) and the super object builtin_super makes,
// without the call's argument record and the builtin's dispatch. False, with nothing changed,
// for any other call (whose errors the general call reports).
bool super_of_call(RuntimeContext& ctx, Value callee, std::uint32_t npos, std::uint64_t at, PyResult<StepOutcome>& out) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    if (npos == 2) {
        const Value cls = st.values[at], obj = st.values[at + 1];
        const HeapSlot* s = heap.get_if_object(cls);
        if (!s || s->kind() != HeapObjectKind::Class || !py_as_class(ctx, cls)) return false;
        heap.push_root(cls);
        heap.push_root(obj);
        heap.push_root(callee);
        st.values.resize(at - 1);
        return push_call_result(st, heap.allocate_super(cls, obj, ctx.roots, ctx.machine.meter), out);
    }
    if (npos != 0) return false;
    heap.push_root(callee);
    st.values.resize(at - 1);
    const auto pair = load_dunder_class(ctx);
    if (!pair) {
        out = fail(PyError::runtime_error("super(): no arguments"));
        return true;
    }
    return push_call_result(
        st, heap.allocate_super(pair->first, pair->second, ctx.roots, ctx.machine.meter), out);
}

// len() of a plain list, tuple or range, or of an array of one or more dimensions: the general
// call's charge (one unit for its argument) and answer, without its argument vector and the
// lookup for a program's __len__. False, with nothing changed, for any other argument.
bool len_of_plain_sequence(RuntimeContext& ctx, Value arg, std::uint64_t at, PyResult<StepOutcome>& out) {
    const HeapSlot* s = ctx.heap.get_if_object(arg);
    if (!s || s->type_id >= kBuiltinTypeCount) return false;
    std::uint64_t n;
    if (s->kind() == HeapObjectKind::List || s->kind() == HeapObjectKind::Tuple) {
        n = sequence_items(s->object)->size();
    } else if (s->kind() == HeapObjectKind::NativeObject && s->type_id == type_id(BuiltinType::Array)) {
        // Its first axis, as its __len__ slot answers (a 0-d array's TypeError is the general call's).
        EngineRuntime rt(ctx);
        const PyArrayView* view = rt.array_view_here(arg);
        if (!view || view->shape.empty()) return false;
        n = view->shape[0];
    } else if (s->kind() == HeapObjectKind::Range) {
        // One past the largest index takes the general path (its OverflowError).
        const std::optional<std::uint64_t> count = range_count(std::get<RangePayload>(s->object));
        if (!count) return false;
        n = *count;
    } else {
        return false;
    }
    if (!ctx.machine.meter.charge_cpu(1)) [[unlikely]] {
        out = fail(PyError::unsupported(std::string(kResourceLimitText)));
        return true;
    }
    ExecState& st = ctx.exec;
    st.values.resize(at);
    st.values[at - 1] = Value::from_int(std::int64_t(n));
    out = StepOutcome::of(StepOutcome::Next);
    return true;
}

constexpr std::uint32_t kIsInstanceFunction = 14;

// isinstance(x, C) with C a builtin type or a class whose metaclass has no hooks of a program's:
// the general call's charge (one unit per argument) and answer, without its argument vector and
// the lookups for a consumer of iterables. Nothing is allocated, so nothing needs rooting. False,
// with nothing changed, for a tuple of classes or any other second argument.
// The type isinstance() tests for `cls` (a builtin type, or a class whose metaclass defines no
// __instancecheck__) and the units the check charges beyond the call's: one per class of the
// metaclass and its MRO that the hook's lookup visits (none for `type`). None for any other
// second argument.
std::optional<std::pair<TypeId, std::uint64_t>> plain_instance_target(RuntimeContext& ctx, Value cls) {
    if (cls.is_native()) {
        if (cls.native_kind() != NativeKind::BuiltinType || cls.native_index() >= kBuiltinTypeCount)
            return std::nullopt;
        return std::pair{TypeId(cls.native_index()), std::uint64_t(0)};
    }
    const HeapSlot* s = ctx.heap.get_if_object(cls);
    if (!s || s->kind() != HeapObjectKind::Class) return std::nullopt;
    const ClassRecord& record = *std::get<ClassPayload>(s->object).record;
    if (!record.metaclass.is_object()) return std::pair{record.type_id, std::uint64_t(0)};
    const HeapSlot* m = ctx.heap.get_if_object(record.metaclass);
    if (!m || m->kind() != HeapObjectKind::Class) return std::nullopt;
    const ClassRecord& meta = *std::get<ClassPayload>(m->object).record;
    Interpreter& in = *ctx.interpreter;
    if (in.instancecheck_symbol == 0xFFFFFFFFu && in.instancecheck_seen != ctx.heap.symbols.size()) {
        in.instancecheck_seen = ctx.heap.symbols.size();
        in.instancecheck_symbol = ctx.heap.symbols.lookup("__instancecheck__").value_or(0xFFFFFFFFu);
    }
    const std::optional<Symbol> hook =
        in.instancecheck_symbol == 0xFFFFFFFFu ? std::nullopt : std::optional<Symbol>(in.instancecheck_symbol);
    std::uint64_t units = 0;
    for (std::size_t i = 0; i <= meta.mro.size(); ++i) {
        ++units;
        const HeapSlot* c = i == 0 ? m : ctx.heap.get_if_object(meta.mro[i - 1]);
        const ClassPayload* p = c ? std::get_if<ClassPayload>(&c->object) : nullptr;
        if (p && hook && p->record->namespace_.get(*hook)) return std::nullopt;
    }
    return std::pair{record.type_id, units};
}

// isinstance(x, (A, B, ...)) or isinstance(x, C) whose metaclass a program defines without the
// hook: the general call's charges (a unit per argument, one per item tried, the hook lookups)
// and answer, made in one step when the meter has room for all of them. False, with nothing
// changed, when it has not or any item is not plain.
bool isinstance_of_plain_classes(RuntimeContext& ctx, const Value* args, std::uint64_t at, PyResult<StepOutcome>& out) {
    const Value subject = args[0], cls = args[1];
    std::span<const Value> items(&cls, 1);
    const HeapSlot* t = ctx.heap.get_if_object(cls);
    const bool tuple = t && t->kind() == HeapObjectKind::Tuple && t->type_id == type_id(BuiltinType::Tuple);
    if (tuple) items = std::get<TuplePayload>(t->object).items;
    auto type = py_type_id_of(ctx.heap, ctx.interpreter->types, subject);
    if (!type) return false;
    std::uint64_t units = 2;
    bool answer = false;
    for (const Value& c : items) {
        const auto target = plain_instance_target(ctx, c);
        if (!target) return false;
        units += target->second + (tuple ? 1 : 0);
        auto r = *type == target->first ? PyResult<bool>(true) : ctx.interpreter->types.is_subtype(*type, target->first);
        if (!r) return false;
        if (*r) {
            answer = true;
            break;
        }
    }
    if (!ctx.machine.meter.try_charge_cpu(units)) return false;
    ExecState& st = ctx.exec;
    st.values.resize(at);
    st.values[at - 1] = Value::from_bool(answer);
    out = StepOutcome::of(StepOutcome::Next);
    return true;
}

bool isinstance_of_plain_class(RuntimeContext& ctx, const Value* args, std::uint64_t at, PyResult<StepOutcome>& out) {
    const Value cls = args[1];
    TypeId target;
    if (cls.is_native()) {
        if (cls.native_kind() != NativeKind::BuiltinType || cls.native_index() >= kBuiltinTypeCount) return false;
        target = TypeId(cls.native_index());
    } else {
        const HeapSlot* s = ctx.heap.get_if_object(cls);
        if (!s) return false;
        if (s->kind() == HeapObjectKind::Tuple) return isinstance_of_plain_classes(ctx, args, at, out);
        if (s->kind() != HeapObjectKind::Class) return false;
        const ClassRecord& record = *std::get<ClassPayload>(s->object).record;
        if (record.metaclass.is_object()) return isinstance_of_plain_classes(ctx, args, at, out);
        target = record.type_id;
    }
    if (!ctx.machine.meter.charge_cpu(2)) [[unlikely]] {
        out = fail(PyError::unsupported(std::string(kResourceLimitText)));
        return true;
    }
    const Value subject = args[0];
    ExecState& st = ctx.exec;
    // The type of an int, an inline str or a live object without the general lookup.
    const HeapSlot* subject_slot = subject.is_object() ? ctx.heap.resolve(subject.handle()) : nullptr;
    if (subject.is_int() || subject.is_inline_str() || subject_slot) [[likely]] {
        const TypeId type = subject_slot      ? subject_slot->type_id
                            : subject.is_int() ? type_id(BuiltinType::Int)
                                               : type_id(BuiltinType::String);
        auto r = type == target ? PyResult<bool>(true) : ctx.interpreter->types.is_subtype(type, target);
        if (r) [[likely]] {
            st.values.resize(at);
            st.values[at - 1] = Value::from_bool(*r);
            out = StepOutcome::of(StepOutcome::Next);
            return true;
        }
    }
    st.values.resize(at - 1);
    auto type = py_type_id_of(ctx.heap, ctx.interpreter->types, subject);
    auto r = !type ? PyResult<bool>(fail(std::move(type.error())))
                   : *type == target ? PyResult<bool>(true) : ctx.interpreter->types.is_subtype(*type, target);
    if (!r) [[unlikely]] {
        out = fail(std::move(r.error()));
        return true;
    }
    st.values.push_back(Value::from_bool(*r));
    out = StepOutcome::of(StepOutcome::Next);
    return true;
}

// type(x) with the constructor's charge (a unit for its argument) and roots, and its answer,
// without the argument vector and the constructor's checks around it.
bool type_of_one(RuntimeContext& ctx, Value callee, const Value* args, std::uint64_t at, PyResult<StepOutcome>& out) {
    if (!ctx.machine.meter.charge_cpu(1)) [[unlikely]] {
        out = fail(PyError::unsupported(std::string(kResourceLimitText)));
        return true;
    }
    const Value subject = args[0];
    ctx.heap.push_root(subject);
    ctx.heap.push_root(callee);
    ExecState& st = ctx.exec;
    st.values.resize(at - 1);
    return push_call_result(st, type_of(ctx, subject), out);
}

// isinstance(x, C) called from a site (see `isinstance_of_plain_class`): ahead of the other
// direct paths, which it is none of. False, with nothing changed, for any other call.
[[gnu::always_inline]] inline bool isinstance_at_site(RuntimeContext& ctx, Value callee, std::uint32_t npos,
                                                      PyResult<StepOutcome>& out) {
    if (npos != 2 || callee.native_kind() != NativeKind::Function || callee.native_index() >= kBuiltinFunctionRows ||
        kBuiltinFunctions[callee.native_index()].id != kIsInstanceFunction)
        return false;
    const std::uint64_t at = ctx.exec.values.size() - 2;
    return isinstance_of_plain_class(ctx, ctx.exec.values.begin() + at, at, out);
}

// `may_hand_over_call` of a builtin function, which depends on the function and the count of
// arguments alone: worked out once for each pair.
[[gnu::always_inline]] inline bool builtin_hands_over(const Heap& heap, Value callee, std::uint32_t npos) {
    constexpr std::uint32_t kCounts = NativeArgs::kInline + 2;
    static std::array<std::atomic<std::uint8_t>, kBuiltinFunctionRows * kCounts> known{};  // 0 unknown, 1 no, 2 yes
    std::atomic<std::uint8_t>& k = known[callee.native_index() * kCounts + npos];
    std::uint8_t v = k.load(std::memory_order_relaxed);
    if (v == 0) {
        v = may_hand_over_call(heap, callee, npos) ? 2 : 1;
        k.store(v, std::memory_order_relaxed);
    }
    return v == 2;
}

// A native handler's result delivered as the call's outcome.
PyResult<StepOutcome> deliver(RuntimeContext& ctx, PyResult<Value> r, CallMode mode, ParkedCall parked) {
    ExecState& st = ctx.exec;
    if (r) {
        st.values.push_back(*r);
        return StepOutcome::of(StepOutcome::Next);
    }
    PyError e = std::move(r.error());
    auto k = e.kind();
    if (k == ErrorKindTag::Exit) return StepOutcome::exit(e.detail()->code);
    if (k == ErrorKindTag::Suspend) {
        if (mode != CallMode::Frame || !st.suspension_allowed || !ctx.dispatched)
            return fail(PyError::unsupported("native call suspended outside scheduler dispatch"));
        auto wait = std::move(e.take_detail()->wait);
        parked.wait = std::shared_ptr<const WaitReason>(std::move(wait));
        if (!st.frames.empty()) {
            const Frame& f = st.frames.back();
            if (f.ip > 0 && f.ip - 1 < f.code->positions.size()) parked.position = f.code->positions[f.ip - 1];
        }
        st.parked_call = Box<ParkedCall>::make(std::move(parked));
        return StepOutcome::of(StepOutcome::Blocked);
    }
    return fail(std::move(e));
}

// Handlers running on this thread's stack, one inside another. Handlers that call back into
// handlers with no Python frame between them (a dict subclass whose __missing__ is
// dict.__getitem__) nest without end and without raising the frames' call depth: past this many
// the call is a RecursionError, and each level keeps its stack headroom.
constexpr std::uint32_t kMaxNativeNesting = 1024;
thread_local std::uint32_t native_nesting = 0;

// Runs the row's handler on the call `make()` gives; a native call may suspend only when made
// from a frame that may.
template <class MakeCall>
PyResult<Value> run_handler(RuntimeContext& ctx, const NativeFunction* row, Value receiver, CallMode mode, MakeCall&& make) {
    if (native_nesting >= kMaxNativeNesting) [[unlikely]]
        return fail(PyError::exception("RecursionError", "maximum recursion depth exceeded"));
    ExecState& st = ctx.exec;
    const bool saved = st.suspension_allowed;
    st.suspension_allowed = mode == CallMode::Frame && saved;
    EngineRuntime rt(ctx);
    auto run = [&]() -> PyResult<Value> {
        if (receiver.is_present()) {
            if (row->method_handler) return row->method_handler(rt, receiver, make());
        } else if (row->module_handler) {
            return row->module_handler(rt, make());
        }
        return fail(PyError::unsupported("native function has no handler"));
    };
    struct Nested {
        Nested() { ++native_nesting; }
        ~Nested() { --native_nesting; }
    } nested;
    PyResult<Value> r = with_stack_headroom(run);
    st.suspension_allowed = saved;
    return r;
}

// What a native call that must wait repeats: only a dispatched program can be parked, and only
// then are the arguments kept.
ParkedCall parked_native_call(const RuntimeContext& ctx, CallMode mode, Value handle, Value receiver,
                              std::span<const Value> arguments, std::span<const std::pair<Symbol, Value>> kw_symbols) {
    ParkedCall parked;
    if (mode != CallMode::Frame || !ctx.dispatched) return parked;
    parked.kind = receiver.is_present() ? ParkedCall::Kind::MethodCall : ParkedCall::Kind::FunctionCall;
    parked.callee = handle;
    parked.receiver = receiver;
    parked.arguments.assign(arguments.begin(), arguments.end());
    parked.keywords.assign(kw_symbols.begin(), kw_symbols.end());
    return parked;
}

PyResult<StepOutcome> call_native(RuntimeContext& ctx, Value handle, const NativeFunction* row, Value receiver,
                                  NativeCall&& call, CallMode mode, std::span<const std::pair<Symbol, Value>> kw_symbols) {
    // A parkable call keeps its positional values (its keywords are `kw_symbols`): the handler
    // gets the call itself.
    NativeArgs kept;
    if (mode == CallMode::Frame && ctx.dispatched) kept = call.positional;
    PyResult<Value> r = run_handler(ctx, row, receiver, mode, [&] { return std::move(call); });
    if (r) [[likely]] {
        ctx.exec.values.push_back(*r);
        return StepOutcome::of(StepOutcome::Next);
    }
    return deliver(ctx, std::move(r), mode, parked_native_call(ctx, mode, handle, receiver, kept, kw_symbols));
}

// The end of a `call_native_on_stack` whose handler failed: the call parked with the values
// still on the stack when it may wait, the stack dropped below the callee, the failure delivered.
[[gnu::noinline]] PyResult<StepOutcome> native_call_on_stack_failed(RuntimeContext& ctx, PyResult<Value> r, Value handle,
                                                                    Value receiver, std::uint64_t at, std::uint64_t first,
                                                                    std::uint64_t end, CallMode mode) {
    ExecState& st = ctx.exec;
    ParkedCall parked = parked_native_call(ctx, mode, handle, receiver,
                                           std::span<const Value>(st.values.begin() + first, end - first), {});
    st.values.resize(at - 1);
    return deliver(ctx, std::move(r), mode, std::move(parked));
}

// `call_native` of positional values still on the value stack, at [first, end), with the callee
// below them at `at - 1`: the handler gets them in a call of its own (the values on the stack
// are the ones a parked call repeats), and the stack drops to the callee's position once it
// returns.
PyResult<StepOutcome> call_native_on_stack(RuntimeContext& ctx, Value handle, const NativeFunction* row, Value receiver,
                                           std::uint64_t at, std::uint64_t first, std::uint64_t end, CallMode mode) {
    ExecState& st = ctx.exec;
    PyResult<Value> r = run_handler(ctx, row, receiver, mode, [&] {
        NativeCall c;
        c.positional.assign(st.values.begin() + first, st.values.begin() + end);
        return c;
    });
    if (r) [[likely]] {
        st.values.resize(at);
        st.values[at - 1] = *r;
        return StepOutcome::of(StepOutcome::Next);
    }
    return native_call_on_stack_failed(ctx, std::move(r), handle, receiver, at, first, end, mode);
}

PyResult<StepOutcome> call_exception_type(RuntimeContext& ctx, std::string_view name, NativeCall call) {
    if (!call.keywords.empty()) return fail(PyError::type_error(fmt::format("{}() takes no keyword arguments", name)));
    std::string_view cls = name;
    if (name == "OSError" && call.positional.size() >= 2) {
        Value first = call.positional[0];
        if ((first.is_int() || first.is_bool()) && first.as_int() >= INT32_MIN && first.as_int() <= INT32_MAX)
            cls = errno_exception_class(std::int32_t(first.as_int()));
    }
    // The arguments' storage is one a freed tuple, list or exception of that room left, if any.
    std::vector<Value> args = ctx.heap.take_items(call.positional.size());
    args.assign(call.positional.begin(), call.positional.end());
    auto e = new_exception(interp(ctx), ctx.machine.meter, cls, std::move(args));
    if (!e) return fail(std::move(e.error()));
    ctx.exec.values.push_back(*e);
    return StepOutcome::of(StepOutcome::Next);
}

PyResult<StepOutcome> general_call(RuntimeContext& ctx, Value callee, std::uint32_t npos,
                                   std::span<const KeywordName> keywords, CallMode mode);

// A call without keywords of a native method or class method (on the receiver beneath its
// arguments, or bound), a native function, a builtin function or a builtin type, with at most a
// few arguments, none of which could be an iterable that only Python code steps: the general
// path's charge, roots, stack effect and outcome without its argument vectors and repeated
// lookups. A builtin function given such an iterable, called from a frame, goes straight to the
// general call. False, with nothing changed, for every other call.
// `direct_call` of a native method or function once it is known: `row` (under `handle`) called
// on `receiver` with the values at [at + skip, at + npos) of the value stack, `callee` beneath
// them at `at - 1`: the call's charge, roots, stack effect and outcome.
// The native call's charge (one unit per value) and roots (the receiver when it lies beneath the
// arguments, the arguments, the callee); false, with `out` the failure, when the charge is refused.
[[gnu::always_inline]] inline bool charge_and_root_native_call(RuntimeContext& ctx, Value callee, Value receiver,
                                                               const Value* args, std::uint32_t skip,
                                                               std::uint32_t npos, PyResult<StepOutcome>& out) {
    Heap& heap = ctx.heap;
    if (!ctx.machine.meter.charge_cpu(npos)) {
        out = fail(PyError::unsupported(std::string(kResourceLimitText)));
        return false;
    }
    if (skip) heap.push_root(receiver);
    for (std::uint32_t i = skip; i < npos; ++i) heap.push_root(args[i]);
    heap.push_root(callee);
    return true;
}

void call_known_native(RuntimeContext& ctx, Value callee, Value handle, const NativeFunction* row, Value receiver,
                       std::uint64_t at, std::uint32_t skip, std::uint32_t npos, CallMode mode,
                       PyResult<StepOutcome>& out) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    const Value* args = st.values.begin() + at;
    if (!charge_and_root_native_call(ctx, callee, receiver, args, skip, npos, out)) return;
    if (npos == skip) {
        // d.keys(), d.values() and d.items() of a dict: the view the method makes, without the
        // native call around it.
        const HeapSlot* dict = heap.get_if_object(receiver);
        const auto view = dict && dict_table_of(const_cast<HeapObject&>(dict->object)) ? dict_view_method_kind(*row)
                                                                                        : std::nullopt;
        if (view) {
            auto made = heap.allocate_object(DictViewPayload{*view, receiver}, ctx.roots, ctx.machine.meter);
            if (made) [[likely]] {
                st.values.resize(at);
                st.values[at - 1] = *made;
                out = StepOutcome::of(StepOutcome::Next);
            } else {
                st.values.resize(at - 1);
                out = deliver(ctx, std::move(made), mode, {});
            }
            return;
        }
    }
    if (npos == 1 && skip == 1 && is_object_new_row(*row)) {
        // object.__new__(C): the handler's answer without its argument vector.
        PyResult<Value> r = object_new(ctx, receiver, false);
        if (r) [[likely]] {
            st.values.resize(at);
            st.values[at - 1] = *r;
            out = StepOutcome::of(StepOutcome::Next);
            return;
        }
        ParkedCall parked = parked_native_call(ctx, mode, handle, receiver, {}, {});
        st.values.resize(at - 1);
        out = deliver(ctx, std::move(r), mode, std::move(parked));
        return;
    }
    if (npos == 1 && skip == 0) {
        // reversed() of a range, list or tuple of the builtin type itself: the iterator its
        // handler makes (the sequence's length read, then the iterator allocated), without the
        // handler's argument vector and checks.
        static const NativeFunction* const reversed_row = builtins_native_row("reversed");
        const HeapSlot* s = row == reversed_row ? heap.get_if_object(args[0]) : nullptr;
        if (s && (s->type_id == type_id(BuiltinType::Range) || s->type_id == type_id(BuiltinType::List) ||
                  s->type_id == type_id(BuiltinType::Tuple))) {
            const Value x = args[0];
            PyResult<std::optional<std::uint64_t>> n = py_builtin_len(ctx, x);
            PyResult<Value> r = !n ? PyResult<Value>(fail(std::move(n.error())))
                                : heap.allocate_object(ReversedIteratorPayload{**n, x}, ctx.roots, ctx.machine.meter);
            if (r) [[likely]] {
                st.values.resize(at);
                st.values[at - 1] = *r;
                out = StepOutcome::of(StepOutcome::Next);
                return;
            }
            ParkedCall parked = parked_native_call(ctx, mode, handle, receiver, std::span<const Value>(&x, 1), {});
            st.values.resize(at - 1);
            out = deliver(ctx, std::move(r), mode, std::move(parked));
            return;
        }
    }
    out = call_native_on_stack(ctx, handle, row, receiver, at, at + skip, at + npos, mode);
}

// `call_known_native` of a native method bound to `receiver`, a value that is no dict (the
// call is then always the handler's), its `nargs` arguments at `at` on the value stack with
// `callee` beneath them, from a frame: the call's charge and roots, then the handler on the
// values, its result in place of the callee.
void call_method_of_plain_receiver(RuntimeContext& ctx, Value callee, Value handle, const NativeFunction* row,
                                   Value receiver, std::uint64_t at, std::uint32_t nargs, PyResult<StepOutcome>& out) {
    ExecState& st = ctx.exec;
    if (!charge_and_root_native_call(ctx, callee, receiver, st.values.begin() + at, 0, nargs, out)) return;
    // A frame's call keeps the suspension permission the frame has (see `run_handler`).
    PyResult<Value> r = run_handler(ctx, row, receiver, CallMode::Frame, [&] {
        NativeCall c;
        c.positional.assign(st.values.begin() + at, st.values.begin() + at + nargs);
        return c;
    });
    if (r) [[likely]] {
        st.values.resize(at);
        st.values[at - 1] = *r;
        out = StepOutcome::of(StepOutcome::Next);
        return;
    }
    out = native_call_on_stack_failed(ctx, std::move(r), handle, receiver, at, at, at + nargs, CallMode::Frame);
}

// Whether range() of these values is one of small ints (a nonzero step).
[[gnu::always_inline]] inline bool range_of_ints(const Value* args, std::uint32_t npos) {
    return npos >= 1 && npos <= 3 && args[0].is_int() && (npos < 2 || args[1].is_int()) &&
           (npos < 3 || (args[2].is_int() && args[2].as_int() != 0));
}

// range() of small ints, its arguments at `at` on the stack, once the call's units are charged:
// nothing to root (the callee and the ints are no heap values); the constructor's range, made as
// it makes it, in place of the callee and the arguments.
void make_range_of_ints(RuntimeContext& ctx, const Value* args, std::uint32_t npos, std::uint64_t at,
                        PyResult<StepOutcome>& out) {
    ExecState& st = ctx.exec;
    const std::int64_t start = npos == 1 ? 0 : args[0].as_int(), stop = npos == 1 ? args[0].as_int() : args[1].as_int();
    const std::int64_t step = npos == 3 ? args[2].as_int() : 1;
    st.values.resize(at - 1);
    auto r = ctx.heap.allocate_range(RangePayload{start, stop, step}, ctx.roots, ctx.machine.meter);
    if (r) st.values.push_back(*r);
    out = r ? PyResult<StepOutcome>(StepOutcome::of(StepOutcome::Next)) : PyResult<StepOutcome>(fail(std::move(r.error())));
}

bool direct_call(RuntimeContext& ctx, Value callee, std::uint32_t npos, CallMode mode, PyResult<StepOutcome>& out) {
    enum class Kind : std::uint8_t { Native, BuiltinFunction, BuiltinType };
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    if (npos > NativeArgs::kInline + 1) return false;
    const std::uint64_t at = st.values.size() - npos;
    const Value* args = st.values.begin() + at;
    Kind kind = Kind::Native;
    const NativeFunction* row = nullptr;
    Value handle = callee, receiver;
    std::uint32_t skip = 0, number = 0;
    if (callee.is_native()) {
        const std::uint64_t index = callee.native_index();
        switch (callee.native_kind()) {
            case NativeKind::NativeMethod:
            case NativeKind::NativeClassMethod:
                if (npos == 0) return false;
                row = method_row(callee);
                receiver = args[0];
                skip = 1;
                break;
            case NativeKind::NativeFunction: row = native_function_registry_get(index); break;
            case NativeKind::Function:
                if (index >= kBuiltinFunctionRows) return false;
                kind = Kind::BuiltinFunction;
                number = kBuiltinFunctions[index].id;
                // next() of an iterator whose step runs Python code: the frame of its helper.
                if (number == kNextFunction && mode == CallMode::Frame) {
                    if (auto handed = next_item_frame(ctx, npos)) {
                        out = std::move(*handed);
                        return true;
                    }
                    // next() of an instance whose __next__ is a plain function: that call at once.
                    if (auto done = next_of_program_iterator(ctx, npos)) {
                        out = std::move(*done);
                        return true;
                    }
                }
                if (number == kAbsFunction && npos == 1 && abs_of_plain_number(ctx, args[0], at, out)) return true;
                if (number == kLenFunction && npos == 1 && len_of_plain_sequence(ctx, args[0], at, out)) return true;
                if (number == kIsInstanceFunction && npos == 2 && isinstance_of_plain_class(ctx, args, at, out)) return true;
                break;
            case NativeKind::BuiltinType:
                if (index >= kBuiltinTypeCount) return false;
                kind = Kind::BuiltinType;
                number = std::uint32_t(index);
                // type(x): type consumes no iterable, so no argument hands the call over.
                if (number == type_id(BuiltinType::Type) && npos == 1) return type_of_one(ctx, callee, args, at, out);
                // list, tuple, set or frozenset of one generator, called from a frame: the call the
                // argument's check below hands over (these types consume their one iterable),
                // taken at once.
                if (npos == 1 && mode == CallMode::Frame &&
                    (number == type_id(BuiltinType::List) || number == type_id(BuiltinType::Tuple) ||
                     number == type_id(BuiltinType::Set) || number == type_id(BuiltinType::FrozenSet)) &&
                    feed_collecting_call(ctx, callee, out))
                    return true;
                break;
            default: return false;
        }
    } else {
        const HeapSlot* slot = heap.get_if_object(callee);
        const auto* bm = slot ? std::get_if<BoundMethodPayload>(&slot->object) : nullptr;
        if (!bm) return false;
        handle = bm->function.is_absent() ? bm->owner : bm->function;
        if (!handle.is_native() ||
            (handle.native_kind() != NativeKind::NativeMethod && handle.native_kind() != NativeKind::NativeClassMethod))
            return false;
        row = method_row(handle);
        receiver = bm->receiver;
    }
    if (kind == Kind::Native && !row) return false;
    if (npos - skip > NativeArgs::kInline) return false;
    for (std::uint32_t i = skip; i < npos; ++i)
        if ((args[i].is_native() || args[i].is_object()) && may_hand_over_arguments(heap, std::span<const Value>(args + i, 1))) {
            // Only a callee that consumes iterables hands its call over (isinstance(x, dict) does not).
            if (kind != Kind::BuiltinFunction) {
                if (may_hand_over_call(heap, callee, npos - skip)) {
                    if (mode != CallMode::Frame) return false;
                    // ''.join(generator), list(generator): straight to the general call, as for
                    // a builtin function below.
                    if (npos == 1 && feed_collecting_call(ctx, callee, out)) return true;
                    out = general_call(ctx, callee, npos, {}, mode);
                    return true;
                }
            } else if (builtin_hands_over(heap, callee, npos)) {
                if (mode != CallMode::Frame) return false;
                // sum(generator): fed by the generator's frame at once, or straight to the general
                // call, which hands it over; the other paths on the way there would take none of it.
                if (npos == 1 && (feed_builtin_call(ctx, number, out) || feed_collecting_call(ctx, callee, out)))
                    return true;
                out = general_call(ctx, callee, npos, {}, mode);
                return true;
            }
            break;
        }
    if (kind == Kind::Native) {
        call_known_native(ctx, callee, handle, row, receiver, at, skip, npos, mode, out);
        return true;
    }
    if (!ctx.machine.meter.charge_cpu(npos)) {
        out = fail(PyError::unsupported(std::string(kResourceLimitText)));
        return true;
    }
    if (kind == Kind::BuiltinFunction && number == kSuperFunction && super_of_call(ctx, callee, npos, at, out))
        return true;
    if (kind == Kind::BuiltinType && number == type_id(BuiltinType::String) && npos == 1 && args[0].is_int()) {
        // str(i): nothing to root; the constructor's own path for an int.
        const std::int64_t v = args[0].as_int();
        st.values.resize(at - 1);
        auto r = str_of_small_int(ctx, v);
        if (r) st.values.push_back(*r);
        out = r ? PyResult<StepOutcome>(StepOutcome::of(StepOutcome::Next)) : PyResult<StepOutcome>(fail(std::move(r.error())));
        return true;
    }
    if (kind == Kind::BuiltinType && number == type_id(BuiltinType::Int) && npos == 1) {
        // int(x) of an inline int or bool, or of a float whose truncation fits a word: the
        // constructor's value, which it makes without a charge, an allocation or a root to keep
        // (a float beyond a word, NaN or an infinity takes the constructor's own path).
        const Value x = args[0];
        std::optional<std::int64_t> v;
        if (x.is_int()) {
            v = x.as_int();
        } else if (x.is_bool()) {
            v = x.as_bool() ? 1 : 0;
        } else if (x.is_float()) {
            const double d = x.as_float();
            if (d >= -0x1p63 && d < 0x1p63) v = std::int64_t(d);
        }
        if (v) {
            st.values.resize(at - 1);
            st.values.push_back(Value::from_int(*v));
            out = StepOutcome::of(StepOutcome::Next);
            return true;
        }
    }
    if (kind == Kind::BuiltinType && number == type_id(BuiltinType::Float) && npos == 1 &&
        (args[0].is_float() || args[0].is_int() || args[0].is_bool())) {
        // float(x) of an inline float, int or bool: the constructor's value, made as it makes it
        // (an int converted by the host's rounding), with nothing charged, allocated or rooted.
        const Value x = args[0];
        const double d = x.is_float() ? x.as_float() : x.is_int() ? double(x.as_int()) : (x.as_bool() ? 1.0 : 0.0);
        st.values.resize(at - 1);
        st.values.push_back(Value::from_float(d));
        out = StepOutcome::of(StepOutcome::Next);
        return true;
    }
    if (kind == Kind::BuiltinType && number == type_id(BuiltinType::String) && npos == 1 && args[0].is_object()) {
        // str(n) of a heap int of the int type: the constructor's roots and its text of n.
        const Value n = args[0];
        const HeapSlot* s = heap.get_if_object(n);
        if (s && s->kind() == HeapObjectKind::BigInt && s->type_id == type_id(BuiltinType::Int)) {
            heap.push_root(n);
            heap.push_root(callee);
            st.values.resize(at - 1);
            auto text = str_text(ctx, n);
            auto r = text ? make_str(ctx, std::move(*text)) : PyResult<Value>(fail(std::move(text.error())));
            if (r) st.values.push_back(*r);
            out = r ? PyResult<StepOutcome>(StepOutcome::of(StepOutcome::Next)) : PyResult<StepOutcome>(fail(std::move(r.error())));
            return true;
        }
    }
    if (kind == Kind::BuiltinType && number == type_id(BuiltinType::Range) && range_of_ints(args, npos)) {
        make_range_of_ints(ctx, args, npos, at, out);
        return true;
    }
    if (kind == Kind::BuiltinFunction && number == kZipFunction && zip_of_plain_sequences(ctx, callee, npos, at, out))
        return true;
    for (std::uint32_t i = skip; i < npos; ++i) heap.push_root(args[i]);
    heap.push_root(callee);
    NativeCall call;
    call.positional.assign(args + skip, args + npos);
    st.values.resize(at - 1);
    out = kind == Kind::BuiltinType ? py_builtin_constructor(ctx, number, std::move(call))
                                    : call_builtin_function(ctx, number, std::move(call), mode);
    return true;
}

// `direct_class_call` of a builtin exception class (`class_slot` null) or of a program class
// whose live slot is `class_slot`.
bool class_call_at(RuntimeContext& ctx, Value callee, const HeapSlot* class_slot, std::uint32_t npos, CallMode mode,
                   PyResult<StepOutcome>& out, InitEntry* entry) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    const bool exception_class = !class_slot;
    const std::uint64_t at = st.values.size() - npos;
    const std::span<const Value> args(st.values.begin() + at, npos);
    if (mode == CallMode::Frame) {
        // Only a native value or a heap object could be stepped by Python code, and only a class
        // that consumes iterables hands its call over (an instance of a program class passed to
        // a plain class's constructor is not stepped).
        bool maybe = false;
        for (const Value& v : args) maybe |= v.is_native() || v.is_object();
        if (maybe && may_hand_over_arguments(heap, args) && may_hand_over_call(heap, callee, npos)) return false;
    }
    if (!ctx.machine.meter.charge_cpu(npos)) [[unlikely]] {
        out = fail(PyError::unsupported(std::string(kResourceLimitText)));
        return true;
    }
    if (!exception_class && npos < kHeldArguments) {
        // The arguments, held here while the class's __init__ runs above the callee's position
        // (copied one by one: a few values, not worth a block copy). Only the first npos + 1 are
        // ever read, the first once the instantiation has written it: the array's storage is
        // raw bytes (which start the life of the array of values in it), the rest never
        // written.
        alignas(HeldArguments) std::byte held_room[sizeof(HeldArguments)];
        HeldArguments& held = *std::launder(reinterpret_cast<HeldArguments*>(held_room));
        switch (npos) {
            case 7: held[7] = args[6]; [[fallthrough]];
            case 6: held[6] = args[5]; [[fallthrough]];
            case 5: held[5] = args[4]; [[fallthrough]];
            case 4: held[4] = args[3]; [[fallthrough]];
            case 3: held[3] = args[2]; [[fallthrough]];
            case 2: held[2] = args[1]; [[fallthrough]];
            case 1: held[1] = args[0]; [[fallthrough]];
            default: break;
        }
        for (std::uint32_t i = 1; i <= npos; ++i) heap.push_root(held[i]);
        heap.push_root(callee);
        st.values.resize(at - 1);
        instantiate_class_held(ctx, callee, *std::get<ClassPayload>(class_slot->object).record, held, npos, out, entry);
        return true;
    }
    const std::string_view exception_name =
        exception_class ? kExceptionClasses[callee.native_index()].name : std::string_view();
    if (exception_class && exception_name != "OSError") {
        // A builtin exception class other than OSError (which may pick a subclass by its errno):
        // call_exception_type's roots and exception, made straight from the stack's values, the
        // class found by its row.
        for (const Value& v : args) heap.push_root(v);
        heap.push_root(callee);
        std::vector<Value> items = heap.take_items(npos);
        items.assign(args.begin(), args.end());
        st.values.resize(at - 1);
        Interpreter& in = interp(ctx);
        PyResult<Value> e = fail(PyError::raised());
        if (const std::optional<TypeId> id = in.types.exception_id_by_row(callee.native_index())) {
            items.shrink_to_fit();
            e = heap.allocate_exception(*id, std::move(items), &in, ctx.machine.meter);
        } else {
            e = new_exception(in, ctx.machine.meter, exception_name, std::move(items));
        }
        return push_call_result(st, std::move(e), out);
    }
    NativeCall call;
    call.positional.assign(args.begin(), args.end());
    for (const Value& v : call.positional) heap.push_root(v);
    heap.push_root(callee);
    st.values.resize(at - 1);
    out = exception_class ? call_exception_type(ctx, exception_name, std::move(call))
                          : instantiate_class(ctx, callee, std::move(call));
    return true;
}

// An exception class or a program class called with positional arguments only, none of which
// Python code would step: the general call's steps without its vectors and lookups. False, with
// nothing changed, for every other call.
bool direct_class_call(RuntimeContext& ctx, Value callee, std::uint32_t npos, CallMode mode, PyResult<StepOutcome>& out,
                       InitEntry* entry = nullptr) {
    if (callee.is_native() && callee.native_kind() == NativeKind::ExceptionType &&
        callee.native_index() < kExceptionClassRows)
        return class_call_at(ctx, callee, nullptr, npos, mode, out, entry);
    const HeapSlot* class_slot = callee.is_object() ? ctx.heap.resolve(callee.handle()) : nullptr;
    if (!class_slot || class_slot->kind() != HeapObjectKind::Class) return false;
    return class_call_at(ctx, callee, class_slot, npos, mode, out, entry);
}

// `direct_instance_call` of an instance whose class's __call__ (`method`, found on `cls`) is a
// function whose locals live in a scope of its own (a comprehension in it, say), given the
// `npos` values on top of the stack: the general call's charge and roots (the values, the
// instance, then the class and the method as its lookups clone them), its immediate call of the
// method with the instance first and the value pushed in place of the callee, without the native
// call, its vectors and the searches on the way. False, with nothing changed, for any other
// method, or when the meter refuses the charge (the general call then fails with it). With
// `entry`, a run whose first slice would begin in the loop's fast paths is left for the caller's
// loop, as `direct_instance_call` leaves a plain method's.
[[gnu::noinline]] bool scoped_instance_call(RuntimeContext& ctx, Value callee, Value cls, Value method,
                                            std::uint32_t npos, PyResult<StepOutcome>& out, InitEntry* entry) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    const FunctionRecord* rec = scoped_immediate_record(heap, method, npos + 1);
    if (!rec || !ctx.machine.meter.try_charge_cpu(npos)) return false;
    const std::uint64_t at = st.values.size() - npos;
    HeldArguments held;
    held[0] = callee;
    for (std::uint32_t i = 0; i < npos; ++i) held[i + 1] = st.values[at + i];
    for (std::uint32_t i = 1; i <= npos; ++i) heap.push_root(held[i]);
    heap.push_root(callee);
    st.values.resize(at - 1);
    heap.push_root(cls);
    heap.push_root(method);
    PyResult<Value> r = scoped_immediate_call(ctx, method, *rec, std::span<const Value>(held.data(), npos + 1), entry);
    if (entry && entry->code) {
        out = StepOutcome::of(StepOutcome::Next);
        return true;
    }
    return push_call_result(st, std::move(r), out);
}

// An instance of a program class (its live slot `s`) called with positional values only (no
// instance hands its call over to a helper that steps them), whose class's __call__ is a plain
// function that takes the instance and exactly these values: the general call's charge, roots
// and immediate call of __call__ without its vectors and checks. With `entry`, a call whose run would begin with a
// slice of the loop's fast paths is left for the caller's loop, as `instantiate_class_held`
// leaves an initialiser. False, with nothing changed, for every other call.
bool direct_instance_call(RuntimeContext& ctx, Value callee, const HeapSlot* s, std::uint32_t npos,
                          PyResult<StepOutcome>& out, InitEntry* entry) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    if (s->kind() != HeapObjectKind::Object || s->type_id < kFirstProgramType || npos + 1 >= kHeldArguments) return false;
    const std::uint64_t at = st.values.size() - npos;
    const std::span<const Value> args(st.values.begin() + at, npos);
    if (may_hand_over_arguments(heap, args) && may_hand_over_call(heap, callee, npos)) return false;
    // class_lookup's result, as the general call finds it, without its clone (made below, once
    // the call is taken).
    Value cls, method;
    if (!instance_call_method(interp(ctx), heap, *s, cls, method)) return false;
    const PlainCallee target = plain_callee(heap, method, npos + 1);
    if (!target.rec) return scoped_instance_call(ctx, callee, cls, method, npos, out, entry);
    if (target.receiver.is_present()) return false;
    const CodeObject& code = *target.rec->code;
    if (code.vararg_index || !code.default_indices.empty() || st.call_depth >= ExecState::kMaxCallDepth) return false;
    // The general call's charge for its arguments, made only when the meter takes it.
    if (!ctx.machine.meter.try_charge_cpu(npos)) return false;
    HeldArguments held;
    held[0] = callee;
    for (std::uint32_t i = 0; i < npos; ++i) held[i + 1] = args[i];
    for (std::uint32_t i = 1; i <= npos; ++i) heap.push_root(held[i]);
    heap.push_root(callee);
    st.values.resize(at - 1);
    // instance_class_value's and class_lookup's clones.
    heap.push_root(cls);
    heap.push_root(method);
    const std::uint64_t locals_base = push_exact_locals(st, code, std::span<const Value>(held.data(), npos + 1));
    ++st.call_depth;
    if (entry && code_starts_in_loop(code) && nested_slice_begins_in_loop(ctx, locals_base)) {
        // No instance: the method's value is the call's.
        enter_for_caller_loop(ctx, target, Value::absent(), locals_base, *entry);
        out = StepOutcome::of(StepOutcome::Next);
        return true;
    }
    SliceResult run = run_plain_function_synchronously(ctx, code, locals_base, *target.rec, target.fn);
    if (st.call_depth > 0) --st.call_depth;
    return push_call_result(st,
                            run && run->kind == StepOutcome::Return ? PyResult<Value>(heap.clone_value(run->value))
                                                                    : plain_call_result(ctx, *target.rec, std::move(run)),
                            out);
}

}  // namespace

bool keyword_class_call(RuntimeContext& ctx, Value callee, std::uint32_t npos, std::span<const KeywordName> keywords,
                        CallMode mode, PyResult<StepOutcome>& out, InitEntry* entry) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    const HeapSlot* class_slot = callee.is_object() ? heap.resolve(callee.handle()) : nullptr;
    const std::size_t nargs = npos + keywords.size();
    if (!class_slot || class_slot->kind() != HeapObjectKind::Class || nargs >= kHeldArguments) return false;
    for (const KeywordName& k : keywords)
        if (k.present != 1) return false;
    const std::uint64_t at = st.values.size() - nargs;
    const std::span<const Value> positional(st.values.begin() + std::ptrdiff_t(at), npos);
    if (mode == CallMode::Frame && may_hand_over_arguments(heap, positional) && may_hand_over_call(heap, callee, npos))
        return false;
    if (auto c = python_charge_work(ctx.machine.meter, nargs); !c) {
        out = fail(std::move(c.error()));
        return true;
    }
    // The arguments held as a class call holds them (see `class_call_at`): raw storage of which
    // only the first nargs + 1 are ever read, the first once the instantiation has written it.
    alignas(HeldArguments) std::byte held_room[sizeof(HeldArguments)];
    HeldArguments& held = *std::launder(reinterpret_cast<HeldArguments*>(held_room));
    std::copy_n(st.values.begin() + std::ptrdiff_t(at), nargs, held.begin() + 1);
    for (std::size_t i = 1; i <= nargs; ++i) heap.push_root(held[i]);
    heap.push_root(callee);
    st.values.resize(at - 1);
    instantiate_class_with_keywords(ctx, callee, *std::get<ClassPayload>(class_slot->object).record, held, npos,
                                    keywords, out, entry);
    return true;
}

PyResult<StepOutcome> dispatch_general_call(RuntimeContext& ctx, Value callee, std::uint32_t npos,
                                            std::span<const KeywordName> keywords, CallMode mode) {
    // A builtin exception class is neither set.add nor a native that direct_call takes.
    if (callee.is_native() && callee.native_kind() == NativeKind::ExceptionType) {
        if (PyResult<StepOutcome> direct; keywords.empty() && direct_class_call(ctx, callee, npos, mode, direct)) return direct;
        return general_call(ctx, callee, npos, keywords, mode);
    }
    if (PyResult<StepOutcome> direct; keywords.empty() && npos == 1 && mode == CallMode::Frame && call_set_add(ctx, callee, npos, direct)) return direct;
    if (PyResult<StepOutcome> direct; keywords.empty() && direct_call(ctx, callee, npos, mode, direct)) return direct;
    // An exception class or a program class called with positional arguments only, none of which
    // Python code would step: the steps below without the general call's vectors and lookups.
    if (PyResult<StepOutcome> direct; keywords.empty() && direct_class_call(ctx, callee, npos, mode, direct)) return direct;
    if (PyResult<StepOutcome> direct; !keywords.empty() && keyword_class_call(ctx, callee, npos, keywords, mode, direct))
        return direct;
    return general_call(ctx, callee, npos, keywords, mode);
}

namespace {

// A call that no direct path takes: the arguments gathered into a native call, handed over to a
// helper when one of them is stepped by Python code, else dispatched on the callee.
PyResult<StepOutcome> general_call(RuntimeContext& ctx, Value callee, std::uint32_t npos,
                                   std::span<const KeywordName> keywords, CallMode mode) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    std::uint64_t nargs = npos + keywords.size();
    if (auto c = python_charge_work(ctx.machine.meter, nargs); !c) return fail(std::move(c.error()));
    NativeCall call;
    std::vector<std::pair<Symbol, Value>> kw_symbols;
    if (!keywords.empty()) {
        call.keywords.reserve(keywords.size());
        kw_symbols.reserve(keywords.size());
    }
    std::uint64_t at = st.values.size() - nargs;
    // A native method called on its receiver (the first positional value) gets the receiver
    // apart from its arguments.
    std::optional<StaticDefinition> native;
    if (!callee.is_object()) native = decode_native_handle(callee);
    const bool receiver_first = native && npos > 0 &&
                                (native->tag == DefinitionTag::NativeMethod || native->tag == DefinitionTag::NativeClassMethod);
    const Value first = npos > 0 ? st.values[at] : Value::absent();
    if (receiver_first) heap.push_root(first);
    call.positional.assign(st.values.begin() + std::ptrdiff_t(at + (receiver_first ? 1 : 0)),
                           st.values.begin() + std::ptrdiff_t(at + npos));
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        if (keywords[i].present != 1) return fail(PyError::unsupported("invalid keyword argument metadata"));
        Value v = st.values[at + npos + i];
        call.keywords.emplace_back(std::string(heap.symbols.name_of(keywords[i].symbol)), v);
        kw_symbols.emplace_back(keywords[i].symbol, v);
    }
    for (const Value& v : call.positional) heap.push_root(v);
    for (const auto& kv : kw_symbols) heap.push_root(kv.second);
    heap.push_root(callee);
    st.values.resize(at - 1);
    if (mode == CallMode::Frame) {
        auto handed = hand_over_iterating_call(ctx, callee, call, kw_symbols);
        if (!handed) return fail(std::move(handed.error()));
        if (*handed) return **handed;
    }

    if (callee.is_object()) {
        auto slot = heap.get(callee);
        if (!slot) return fail(std::move(slot.error()));
        const HeapObject& o = (*slot)->object;
        if (std::holds_alternative<ClassPayload>(o)) return instantiate_class(ctx, callee, std::move(call));
        if (auto* bm = std::get_if<BoundMethodPayload>(&o)) {
            Value fn = bm->function, self = bm->receiver;
            if (fn.is_absent()) fn = bm->owner;
            auto def = decode_native_handle(fn);
            if (def && (def->tag == DefinitionTag::NativeMethod || def->tag == DefinitionTag::NativeClassMethod) &&
                def->function)
                return call_native(ctx, fn, def->function, self, std::move(call), mode, kw_symbols);
            if (def && def->tag == DefinitionTag::SlotWrapper)
                return deliver(ctx, call_slot_wrapper(ctx, def->owner, DunderSlot(def->number), self, call.positional, call.keywords),
                               CallMode::Immediate, {});
            return fail(PyError::unsupported("bound descriptor is not callable"));
        }
        if (auto* ga = std::get_if<GenericAliasPayload>(&o)) {
            Value origin = ga->origin;
            st.values.push_back(origin);
            for (const Value& v : call.positional) st.values.push_back(v);
            for (const auto& kv : kw_symbols) st.values.push_back(kv.second);
            std::vector<KeywordName> names;
            for (const auto& kv : kw_symbols) names.push_back(KeywordName{1, kv.first});
            return dispatch_call(ctx, std::uint32_t(call.positional.size()), names, mode);
        }
        // An instance: its class's __call__.
        auto cls = instance_class_value(heap, interp(ctx).types, callee);
        if (!cls) return fail(std::move(cls.error()));
        if (*cls) {
            auto method = class_lookup(ctx, **cls, interp(ctx).types.dunder_symbols()[std::size_t(DunderSlot::Call)]);
            if (!method) return fail(std::move(method.error()));
            if (*method) {
                const ReceiverAndArguments args(callee, call.positional);
                auto r = call_immediate(ctx, **method, args.values(), kw_symbols);
                if (!r) return fail(std::move(r.error()));
                st.values.push_back(*r);
                return StepOutcome::of(StepOutcome::Next);
            }
        }
    } else if (native) {
        const StaticDefinition* def = &*native;
        switch (def->tag) {
            case DefinitionTag::BuiltinType: {
                return py_builtin_constructor(ctx, def->number, std::move(call));
            }
            case DefinitionTag::ExceptionType: return call_exception_type(ctx, def->name, std::move(call));
            case DefinitionTag::NativeFunction:
                if (def->function) return call_native(ctx, callee, def->function, Value::absent(), std::move(call), mode, kw_symbols);
                break;
            case DefinitionTag::NativeMethod:
            case DefinitionTag::NativeClassMethod: {
                if (!receiver_first) return fail(PyError::unsupported("unbound native method requires a receiver"));
                return call_native(ctx, callee, def->function, first, std::move(call), mode, kw_symbols);
            }
            case DefinitionTag::SlotWrapper:
                if (call.positional.empty()) return fail(PyError::type_error("slot wrapper requires a receiver"));
                return deliver(ctx, call_slot_wrapper(ctx, def->owner, DunderSlot(def->number), call.positional.front(),
                                                      std::span(call.positional).subspan(1), call.keywords),
                               CallMode::Immediate, {});
            case DefinitionTag::Function: return call_builtin_function(ctx, def->number, std::move(call), mode);
            case DefinitionTag::ValueKind:
                if (def->value_kind && def->value_kind->constructor) {
                    EngineRuntime rt(ctx);
                    return deliver(ctx, def->value_kind->constructor(rt, std::move(call)), CallMode::Immediate, {});
                }
                break;
            default: break;
        }
    }
    // A value of a registered kind with a call hook (a ufunc): the hook receives the value first.
    {
        EngineRuntime rt(ctx);
        if (const ValueKindDef* kind = rt.registered_kind_of(callee); kind && kind->call_hook) {
            if (call.positional.size() < NativeArgs::kInline) {
                std::array<Value, NativeArgs::kInline> args;
                args[0] = callee;
                std::copy(call.positional.begin(), call.positional.end(), args.begin() + 1);
                call.positional.assign(args.begin(), args.begin() + std::ptrdiff_t(call.positional.size() + 1));
            } else {
                std::vector<Value> args{callee};
                args.insert(args.end(), call.positional.begin(), call.positional.end());
                call.positional = NativeArgs(std::move(args));
            }
            return deliver(ctx, kind->call_hook(rt, std::move(call)), CallMode::Immediate, {});
        }
    }
    auto name = type_name(ctx, callee);
    if (!name) return fail(std::move(name.error()));
    return fail(PyError::type_error(fmt::format("'{}' object is not callable", *name)));
}

bool direct_receiverless_site(RuntimeContext& ctx, std::uint32_t npos, PyResult<StepOutcome>& out, InitEntry* entry);

// Whether `s` is a method bound to a Python function, which the site's call binds through
// `dispatch_call` and nothing else.
bool bound_to_python_function(const Heap& heap, const HeapSlot* s) {
    const auto* bm = s ? std::get_if<BoundMethodPayload>(&s->object) : nullptr;
    const HeapSlot* f = bm && bm->function.is_object() ? heap.get_if_object(bm->function) : nullptr;
    return f && f->kind() == HeapObjectKind::Function;
}

// Whether the callee below `npos` values of the frame is a native method bound to a receiver
// other than a list or a set (a str's, most often): list.append's and set.add's own paths and a
// class's call cannot take it, only `direct_call`.
[[gnu::always_inline]] inline bool bound_elsewhere_than_list_or_set(RuntimeContext& ctx, std::uint32_t npos) {
    const ValueStack& stack = ctx.exec.values;
    const std::uint64_t base = ctx.exec.frames.empty() ? 0 : ctx.exec.frames.back().value_base;
    if (stack.size() < base + npos + 1) return false;
    const Value callee = stack.end()[-std::ptrdiff_t(npos) - 1];
    const HeapSlot* s = ctx.heap.get_if_object(callee);
    const auto* bm = s ? std::get_if<BoundMethodPayload>(&s->object) : nullptr;
    if (!bm) return false;
    const HeapSlot* r = ctx.heap.get_if_object(bm->receiver);
    return !r || (r->kind() != HeapObjectKind::List && r->kind() != HeapObjectKind::Set);
}

// A builtin function called with one argument on top of the stack: abs() of a plain number
// (see `abs_of_plain_number`), or sum, any, all, min or max of a generator, fed by the
// generator's frame at once as `direct_call` hands it over. False, with nothing changed, for
// every other call.
[[gnu::always_inline]] inline bool direct_builtin_of_one(RuntimeContext& ctx, Value callee, PyResult<StepOutcome>& out) {
    // The ids of sum, min, max, any and all.
    constexpr std::uint64_t kFedFunctions = (1u << 18) | (1u << 19) | (1u << 20) | (1u << 27) | (1u << 28);
    if (callee.native_index() >= kBuiltinFunctionRows) return false;
    const std::uint32_t id = kBuiltinFunctions[callee.native_index()].id;
    ValueStack& stack = ctx.exec.values;
    if (id == kAbsFunction) return abs_of_plain_number(ctx, stack.end()[-1], stack.size() - 1, out);
    if (id == kLenFunction) return len_of_plain_sequence(ctx, stack.end()[-1], stack.size() - 1, out);
    if (id >= 64 || !((kFedFunctions >> id) & 1)) return false;
    const HeapSlot* s = ctx.heap.get_if_object(stack.end()[-1]);
    if (!s || s->kind() != HeapObjectKind::Generator || !builtin_hands_over(ctx.heap, callee, 1)) return false;
    return feed_builtin_call(ctx, id, out);
}

// object.__new__(C) (`callee` the method, C on top of the stack) of a program class of plain
// instances: `call_known_native`'s charge, roots and stack effect, and the instance object_new
// makes, without the searches of the general native call on the way. False, with nothing
// changed, for any other call.
[[gnu::noinline]] bool object_new_at_site(RuntimeContext& ctx, Value callee, PyResult<StepOutcome>& out) {
    // The registry's rows keep their indexes for the process's life: the one of object.__new__,
    // once found, is known by its index alone.
    static std::atomic<std::uint64_t> known_index{std::numeric_limits<std::uint64_t>::max()};
    const std::uint64_t index = callee.native_index();
    if (index != known_index.load(std::memory_order_relaxed)) {
        const NativeFunction* row = definition_registry_get(index);
        if (!row || !is_object_new_row(*row)) return false;
        known_index.store(index, std::memory_order_relaxed);
    }
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    const Value cls = st.values.end()[-1];
    const ClassRecord* rec = class_record_of(heap, cls);
    if (!rec || rec->layout != kObjectLayout || !rec->exception_base.empty()) return false;
    const TypeId type = rec->type_id;
    ResourceMeter& meter = ctx.machine.meter;
    if (!meter.charge_cpu(1)) [[unlikely]] {
        out = fail(PyError::unsupported(std::string(kResourceLimitText)));
        return true;
    }
    const std::uint64_t at = st.values.size() - 1;
    heap.push_root(cls);
    heap.push_root(callee);
    PyResult<Value> r = heap.allocate_instance(type, ctx.roots, meter);
    if (r) [[likely]] {
        st.values.resize(at);
        st.values[at - 1] = *r;
        out = StepOutcome::of(StepOutcome::Next);
        return true;
    }
    ParkedCall parked = parked_native_call(ctx, CallMode::Frame, callee, cls, {}, {});
    st.values.resize(at - 1);
    out = deliver(ctx, std::move(r), CallMode::Frame, std::move(parked));
    return true;
}

// g.send(v) or g.__next__() at a call site (`npos` 2 or 1 with the receiver), `callee` the
// native method beneath: `call_known_native`'s charge and roots, then the generator stepped at
// once, without the method's argument vector. False, with nothing changed, for any other method.
bool generator_method_site(RuntimeContext& ctx, Value callee, std::uint32_t npos, PyResult<StepOutcome>& out) {
    if (npos == 0 || npos > 2) return false;
    const NativeFunction* row = method_row(callee);
    if (!row || row->method_handler != (npos == 2 ? generator_send_method : generator_next_method)) return false;
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    if (!ctx.machine.meter.charge_cpu(npos)) {
        out = fail(PyError::unsupported(std::string(kResourceLimitText)));
        return true;
    }
    const std::uint64_t at = st.values.size() - npos;
    const Value receiver = st.values[at];
    const Value sent = npos == 2 ? st.values[at + 1] : Value::none();
    heap.push_root(receiver);
    if (npos == 2) heap.push_root(sent);
    heap.push_root(callee);
    PyResult<Value> r = generator_send_value(ctx, receiver, sent);
    if (r) [[likely]] {
        st.values.resize(at);
        st.values[at - 1] = *r;
        out = StepOutcome::of(StepOutcome::Next);
        return true;
    }
    ParkedCall parked = parked_native_call(ctx, CallMode::Frame, callee, receiver,
                                           std::span<const Value>(st.values.begin() + at + 1, npos - 1), {});
    st.values.resize(at - 1);
    out = deliver(ctx, std::move(r), CallMode::Frame, std::move(parked));
    return true;
}

[[gnu::always_inline]] inline bool direct_site(RuntimeContext& ctx, std::uint32_t npos, bool method,
                                               PyResult<StepOutcome>& out, InitEntry* entry = nullptr) {
    const ValueStack& stack = ctx.exec.values;
    const std::uint64_t base = ctx.exec.frames.empty() ? 0 : ctx.exec.frames.back().value_base;
    if (stack.size() < base + npos + 1) return false;
    const Value first = npos > 0 ? stack.end()[-std::ptrdiff_t(npos)] : Value::absent();
    if (method && first.is_native() && first.native_kind() == NativeKind::NoReceiver) [[unlikely]]
        return direct_receiverless_site(ctx, npos, out, entry);
    const Value callee = stack.end()[-std::ptrdiff_t(npos) - 1];
    // A value of a registered kind (a ufunc) has no direct path: the general call at once, which
    // the site's call reaches for it through paths that all decline it.
    if (callee.is_registered()) {
        out = general_call(ctx, callee, npos, {}, CallMode::Frame);
        return true;
    }
    if (callee.is_native()) {
        // range() of small ints: the call `direct_call` makes of it, at once (its unit per value,
        // then the range).
        if (!method && callee.native_kind() == NativeKind::BuiltinType &&
            callee.native_index() == type_id(BuiltinType::Range)) {
            const std::uint64_t at = stack.size() - npos;
            if (range_of_ints(stack.begin() + at, npos)) {
                if (!ctx.machine.meter.charge_cpu(npos)) [[unlikely]] {
                    out = fail(PyError::unsupported(std::string(kResourceLimitText)));
                    return true;
                }
                make_range_of_ints(ctx, stack.begin() + at, npos, at, out);
                return true;
            }
        }
        // A builtin exception class: the class call the site's call reaches, at once.
        if (callee.native_kind() == NativeKind::ExceptionType)
            return direct_class_call(ctx, callee, npos, CallMode::Frame, out, entry);
        if (callee.native_kind() == NativeKind::Function) {
            // next() of an iterator whose step runs Python code: the frame of its helper, as
            // `direct_call` pushes it.
            if (callee.native_index() < kBuiltinFunctionRows &&
                kBuiltinFunctions[callee.native_index()].id == kNextFunction) {
                // Of an instance whose __next__ is a plain function: that call, as `direct_call`
                // makes it.
                if (auto done = next_of_program_iterator(ctx, npos)) {
                    out = std::move(*done);
                    return true;
                }
                if (auto handed = next_item_frame(ctx, npos)) {
                    out = std::move(*handed);
                    return true;
                }
            }
            if (isinstance_at_site(ctx, callee, npos, out)) return true;
            if (npos == 1 && direct_builtin_of_one(ctx, callee, out)) return true;
            // A builtin function is none of list.append, set.add or dict.get.
            return direct_call(ctx, callee, npos, CallMode::Frame, out);
        }
        if (npos == 1 && callee.native_kind() == NativeKind::NativeMethod && object_new_at_site(ctx, callee, out))
            return true;
        if (method && callee.native_kind() == NativeKind::NativeMethod && generator_method_site(ctx, callee, npos, out))
            return true;
        if (npos == 1 && direct_str_of_int(ctx, callee, npos, out)) return true;
        // A builtin type (tuple, set, reversed, ...) is none of list.append, dict.get or list.pop.
        if (callee.native_kind() == NativeKind::BuiltinType) return direct_call(ctx, callee, npos, CallMode::Frame, out);
    } else if (callee.is_object()) {
        const HeapSlot* s = ctx.heap.get_if_object(callee);
        // A program class: its slot, found here, is its call's (tested first, as the callee the
        // loop leaves here most often; the kinds below are others).
        if (s && s->kind() == HeapObjectKind::Class && class_call_at(ctx, callee, s, npos, CallMode::Frame, out, entry))
            return true;
        // A Python function the loop did not enter itself (one with a scope of its own, a
        // generator, one taking *args or **kwargs) is bound as the site's call would bind it: the
        // site has positional values only.
        if (s && s->kind() == HeapObjectKind::Function) {
            out = method ? dispatch_call(ctx, npos, {}, CallMode::Frame)
                         : function_frame_call(ctx, callee, *std::get_if<FunctionPayload>(&s->object)->record, npos);
            return true;
        }
        // list.pop, list.insert or list.remove bound to a list (one kept in a variable): the
        // path the check of list, set and dict methods below would reach, taken at once.
        if (s && s->kind() == HeapObjectKind::BoundMethod) {
            const BoundMethodPayload& bm = *std::get_if<BoundMethodPayload>(&s->object);
            if (!bm.function.is_present() && call_bound_list_edit(ctx, bm.owner, bm.receiver, npos, out)) return true;
        }
        // A method bound to a Python function (one kept in a variable): the same binding.
        if (bound_to_python_function(ctx.heap, s)) {
            out = dispatch_call(ctx, npos, {}, CallMode::Frame);
            return true;
        }
        // Declined with nothing changed: the slot is where it was.
        if (s && s->kind() == HeapObjectKind::Object && direct_instance_call(ctx, callee, s, npos, out, entry))
            return true;
    }
    // Any other callee (object.__new__, a str's method) goes to the call at once.
    if (list_set_or_dict_method(ctx.heap, callee)) {
        if (call_list_append(ctx, callee, npos, out)) return true;
        if (call_dict_lookup(ctx, callee, npos, out)) return true;
        if (call_list_pop_or_insert(ctx, callee, npos, out)) return true;
    }
    return direct_call(ctx, callee, npos, CallMode::Frame, out);
}

// CallMethod of a value found without a receiver (a bound method, or a callable the instance
// holds): the marker leaves the stack as `call_site` takes it off, and the call goes on as a
// plain one; it is put back when no direct path takes the call.
[[gnu::noinline]] bool direct_receiverless_site(RuntimeContext& ctx, std::uint32_t npos, PyResult<StepOutcome>& out,
                                               InitEntry* entry) {
    ValueStack& stack = ctx.exec.values;
    // A dict's get or setdefault leaves the marker with its arguments.
    if (call_dict_lookup(ctx, stack.end()[-std::ptrdiff_t(npos) - 1], npos - 1, out, 1)) return true;
    const Value marker = stack.end()[-std::ptrdiff_t(npos)];
    stack.erase(stack.end() - npos);
    if (bound_elsewhere_than_list_or_set(ctx, npos - 1)) {
        const Value callee = stack.end()[-std::ptrdiff_t(npos)];
        // A method bound to a Python function (one super() found): bound as the site's call
        // binds it once the marker is off (`direct_call` takes only native methods).
        if (bound_to_python_function(ctx.heap, ctx.heap.get_if_object(callee))) {
            out = dispatch_call(ctx, npos - 1, {}, CallMode::Frame);
            return true;
        }
        if (direct_call(ctx, callee, npos - 1, CallMode::Frame, out)) return true;
    } else if (direct_site(ctx, npos - 1, false, out, entry)) {
        return true;
    }
    stack.insert(stack.end() - (npos - 1), marker);
    return false;
}

}  // namespace

[[gnu::hot]]
bool builtin_of_two_in_loop(RuntimeContext& ctx, const Value* top, Value& result) {
    // The callee and the class by the word that holds their tag and native kind, then their index.
    constexpr std::uint64_t kFunctionWord = Value::native(NativeKind::Function, 0).word1();
    constexpr std::uint64_t kBuiltinTypeWord = Value::native(NativeKind::BuiltinType, 0).word1();
    const Value callee = top[-3], subject = top[-2], cls = top[-1];
    if (callee.word1() != kFunctionWord || callee.native_index() >= kBuiltinFunctionRows) return false;
    if (kBuiltinFunctions[callee.native_index()].id != kIsInstanceFunction)
        return minmax_of_two_ints_in_loop(ctx, top, result);
    // A builtin type, or a program class whose metaclass is `type` (no hook to ask).
    TypeId target;
    if (cls.word1() == kBuiltinTypeWord && cls.native_index() < kBuiltinTypeCount) {
        target = TypeId(cls.native_index());
    } else {
        const HeapSlot* c = cls.is_object() ? ctx.heap.resolve(cls.handle()) : nullptr;
        if (!c || c->kind() != HeapObjectKind::Class) return false;
        const ClassRecord& record = *std::get<ClassPayload>(c->object).record;
        if (record.metaclass.is_object()) return false;
        target = record.type_id;
    }
    // The type of a value held in place (an inline str, an int, a float, a bool, None) or of a
    // live object.
    static constexpr TypeId kInPlaceTypes[] = {type_id(BuiltinType::Int), type_id(BuiltinType::Float),
                                               type_id(BuiltinType::Bool), type_id(BuiltinType::None)};
    static_assert(std::uint8_t(Tag::Float) == std::uint8_t(Tag::Int) + 1 &&
                  std::uint8_t(Tag::Bool) == std::uint8_t(Tag::Int) + 2 &&
                  std::uint8_t(Tag::None) == std::uint8_t(Tag::Int) + 3 &&
                  std::uint8_t(Tag::Object) == std::uint8_t(Tag::Int) + 4 && kMaxInlineStr < std::uint8_t(Tag::Int));
    const std::uint8_t tag = subject.tag();
    TypeId type;
    if (tag <= kMaxInlineStr) {
        type = type_id(BuiltinType::String);
    } else if (tag < std::uint8_t(Tag::Object)) {
        type = kInPlaceTypes[tag - std::uint8_t(Tag::Int)];
    } else if (const HeapSlot* s = tag == std::uint8_t(Tag::Object) ? ctx.heap.resolve(subject.handle()) : nullptr) {
        type = s->type_id;
    } else {
        return false;
    }
    // The answer first (it charges nothing), then the call's charge, made only when it is
    // accepted: a refused one is the general call's. Nothing runs between the meter's test and
    // its charge.
    bool answer = type == target;
    if (!answer) {
        const PyResult<bool> r = ctx.interpreter->types.is_subtype(type, target);
        if (!r) [[unlikely]]
            return false;
        answer = *r;
    }
    if (!ctx.machine.meter.try_charge_cpu(2)) return false;
    put_value(result, Value::from_bool(answer));
    return true;
}

static bool len_in_loop(RuntimeContext& ctx, const Value* top, Value& result) {
    const Value subject = top[-1];
    // A str held in place counts its code points; a plain list or tuple its items, a plain str
    // its characters, a plain bytes or bytearray its bytes, a plain dict, set or frozenset its
    // entries, a range its items.
    std::uint64_t n = 0;
    if (subject.is_inline_str()) {
        for (char c : subject.inline_str()) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    } else {
        const HeapSlot* s = ctx.heap.get_if_object(subject);
        if (!s) return false;
        if (s->type_id >= kBuiltinTypeCount) [[unlikely]] {
            // A program's list or tuple subclass has a step of its own.
            if (s->type_id < kFirstProgramType ||
                (s->kind() != HeapObjectKind::List && s->kind() != HeapObjectKind::Tuple))
                return false;
            return len_of_subclass_in_loop(ctx, top, result);
        }
        switch (s->kind()) {
            case HeapObjectKind::List:
            case HeapObjectKind::Tuple: n = sequence_items(s->object)->size(); break;
            case HeapObjectKind::Str: n = std::get<HeapStr>(s->object).char_count; break;
            case HeapObjectKind::Bytes: n = std::get<BytesPayload>(s->object).bytes.size(); break;
            case HeapObjectKind::ByteArray: n = std::get<ByteArrayPayload>(s->object).bytes.size(); break;
            case HeapObjectKind::Dict:
            case HeapObjectKind::DefaultDict: n = dict_table_of(const_cast<HeapObject&>(s->object))->live_count; break;
            case HeapObjectKind::Set:
            case HeapObjectKind::FrozenSet: n = set_table_of(const_cast<HeapObject&>(s->object))->live_count; break;
            case HeapObjectKind::Range: {
                // One past the largest index takes the general path (its OverflowError).
                const std::optional<std::uint64_t> count = range_count(std::get<RangePayload>(s->object));
                if (!count) return false;
                n = *count;
                break;
            }
            default: return false;
        }
    }
    // The call's charge, made only when it is accepted: a refused one is the general call's.
    if (!ctx.machine.meter.try_charge_cpu(1)) return false;
    put_value(result, Value::from_int(std::int64_t(n)));
    return true;
}

bool len_of_subclass_in_loop(RuntimeContext& ctx, const Value* top, Value& result) {
    constexpr std::uint64_t kFunctionWord = Value::native(NativeKind::Function, 0).word1();
    const Value callee = top[-2], subject = top[-1];
    if (callee.word1() != kFunctionWord || callee.native_index() >= kBuiltinFunctionRows ||
        kBuiltinFunctions[callee.native_index()].id != kLenFunction)
        return false;
    const HeapSlot* s = ctx.heap.get_if_object(subject);
    if (!s || s->type_id < kFirstProgramType ||
        (s->kind() != HeapObjectKind::List && s->kind() != HeapObjectKind::Tuple))
        return false;
    // The classes' __len__, through the interpreter's special method sites: the same lookup, its
    // class rooted as the lookup roots it, and mostly answered by the site without the walk. A
    // site for this type and epoch is written only when the instance has a class, which the
    // general call otherwise looks for first.
    const TypeId type = s->type_id;
    Value cls;
    if (remembered_no_dunder(interp(ctx), type, DunderSlot::Length, cls)) {
        // The site's answer, as class_dunder_of gives it: the class rooted, no method.
        ctx.heap.push_root(cls);
    } else {
        auto method = class_dunder_of(ctx, subject, DunderSlot::Length);
        if (!method || *method || !remembered_no_dunder(interp(ctx), type, DunderSlot::Length, cls)) return false;
        s = ctx.heap.get_if_object(subject);
    }
    const std::size_t n = sequence_items(s->object)->size();
    // The call's charge, made only when it is accepted, as len_in_loop makes it.
    if (!ctx.machine.meter.try_charge_cpu(1)) return false;
    put_value(result, Value::from_int(std::int64_t(n)));
    return true;
}

bool type_or_conversion_in_loop(RuntimeContext& ctx, const Value* top, Value& result) {
    constexpr std::uint64_t kBuiltinTypeWord = Value::native(NativeKind::BuiltinType, 0).word1();
    const Value callee = top[-2], subject = top[-1];
    if (callee.word1() != kBuiltinTypeWord) return false;
    if (callee.native_index() != type_id(BuiltinType::Type))
        return is_conversion_type(callee.native_index()) && builtin_conversion_in_loop(ctx, top, result);
    // The type of a value held in place (an inline str, an int, a float, a bool, None) or of a
    // live object, as `py_type_id_of` finds it.
    TypeId id;
    const std::uint8_t tag = subject.tag();
    if (tag <= kMaxInlineStr) {
        id = type_id(BuiltinType::String);
    } else if (tag == std::uint8_t(Tag::Int)) {
        id = type_id(BuiltinType::Int);
    } else if (tag == std::uint8_t(Tag::Float)) {
        id = type_id(BuiltinType::Float);
    } else if (tag == std::uint8_t(Tag::Bool)) {
        id = type_id(BuiltinType::Bool);
    } else if (tag == std::uint8_t(Tag::None)) {
        id = type_id(BuiltinType::None);
    } else if (const HeapSlot* s = tag == std::uint8_t(Tag::Object) ? ctx.heap.resolve(subject.handle()) : nullptr) {
        id = s->type_id;
    } else {
        return false;
    }
    // `type_of`'s answer: the class value of the type's record, which for a builtin type other
    // than the exceptions' base is that type's own value.
    Value answer;
    if (id < kBuiltinTypeCount && id != type_id(BuiltinType::Exception)) {
        answer = Value::native(NativeKind::BuiltinType, id);
    } else {
        const PyResult<const TypeRecord*> rec = ctx.interpreter->types.get(id);
        if (!rec || !*rec || !(*rec)->class_value.is_present()) return false;
        answer = (*rec)->class_value;
    }
    // The call's charge, made only when it is accepted: a refused one is the general call's. The
    // answer needs no root: nothing runs before the instruction's end puts it on the stack.
    if (!ctx.machine.meter.try_charge_cpu(1)) return false;
    put_value(result, answer);
    return true;
}


bool math_in_loop(RuntimeContext& ctx, Value callee, Value arg, Value& result) {
    if (!callee.is_native() || callee.native_kind() != NativeKind::NativeFunction) return false;
    double x;
    if (arg.is_float()) x = arg.as_float();
    else if (arg.is_int()) x = double(arg.as_int());
    else return false;
    const NativeFunction* row = native_function_registry_get(callee.native_index());
    // Only rows of the math module can answer: other modules' (operator.index, say) are turned
    // away before the search of the math functions of one float.
    if (!row || !row->module_handler || row->owner != "math") return false;
    const std::optional<Value> r = math_float_of_one(row->module_handler, x);
    // The call's unit for its argument and the function's for its conversion, made only when both
    // are taken: a refused one is the general call's.
    if (!r || !ctx.machine.meter.try_charge_cpu(2)) return false;
    result = *r;
    return true;
}

static bool abs_in_loop(RuntimeContext& ctx, const Value* top, Value& result) {
    const Value subject = top[-1];
    const Value answer = abs_without_allocation(subject);
    if (answer.is_absent()) return false;
    // The call's charge, made only when it is accepted: a refused one is the general call's.
    if (!ctx.machine.meter.try_charge_cpu(1)) return false;
    put_value(result, answer);
    return true;
}

static bool ord_in_loop(RuntimeContext& ctx, const Value* top, Value& result) {
    const Value subject = top[-1];
    // A one-character ASCII str held in place, or a plain bytes or bytearray of one byte.
    std::uint8_t code;
    if (subject.is_inline_str()) {
        const std::string_view text = subject.inline_str();
        if (text.size() != 1 || static_cast<unsigned char>(text[0]) >= 0x80) return false;
        code = static_cast<unsigned char>(text[0]);
    } else {
        const HeapSlot* s = ctx.heap.get_if_object(subject);
        if (!s || s->type_id >= kBuiltinTypeCount) return false;
        const std::string* bytes = nullptr;
        if (const auto* b = std::get_if<BytesPayload>(&s->object)) bytes = &b->bytes;
        else if (const auto* ba = std::get_if<ByteArrayPayload>(&s->object)) bytes = &ba->bytes;
        if (!bytes || bytes->size() != 1) return false;
        code = static_cast<unsigned char>((*bytes)[0]);
    }
    // The call's charge, made only when it is accepted: a refused one is the general call's.
    if (!ctx.machine.meter.try_charge_cpu(1)) return false;
    put_value(result, Value::from_int(code));
    return true;
}

// hash() of a small int or bool, or of an inline str, as hash_value answers it: the call's unit,
// then the text's units (an int's hash charges none).
static bool hash_in_loop(RuntimeContext& ctx, const Value* top, Value& result) {
    const Value subject = top[-1];
    std::uint64_t units = 1, hash;
    if (subject.is_int() || subject.is_bool()) {
        const std::optional<std::uint64_t> small = small_int_hash(subject.as_int());
        if (!small) return false;
        hash = *small;
    } else if (subject.is_inline_str()) {
        units += str_hash_units(subject.inline_str().size());
        hash = inline_str_hash(subject);
    } else {
        return false;
    }
    // Made only when all are taken: a refused one is the general call's.
    if (!ctx.machine.meter.try_charge_cpu(units)) return false;
    put_value(result, Value::from_int(std::int64_t(hash)));
    return true;
}

bool builtin_of_one_in_loop(RuntimeContext& ctx, const Value* top, Value& result) {
    const Value callee = top[-2];
    if (!callee.is_native() || callee.native_kind() != NativeKind::Function ||
        callee.native_index() >= kBuiltinFunctionRows)
        return false;
    switch (kBuiltinFunctions[callee.native_index()].id) {
        case kLenFunction: return len_in_loop(ctx, top, result);
        case kOrdFunction: return ord_in_loop(ctx, top, result);
        case kAbsFunction: return abs_in_loop(ctx, top, result);
        case kHashFunction: return hash_in_loop(ctx, top, result);
        case kChrFunctionId:
        case kReprFunctionId: return builtin_text_of_one_in_loop(ctx, top, result);
        default: return false;
    }
}

namespace {

// dict.keys, dict.values and dict.items, as the type's attributes hold them, in the order of
// the views' kinds.
struct DictViewMethods {
    std::array<Value, 3> methods;
};
DictViewMethods dict_view_methods_made() {
    DictViewMethods m;
    for (const NativeFunction& row : dict_native_class().functions)
        if (const auto kind = dict_view_method_kind(row); kind && *kind < 3)
            m.methods[*kind] = intern_static_definition(StaticDefinition::of_native_method(&row));
    return m;
}
const DictViewMethods& dict_view_methods() {
    static const DictViewMethods methods = dict_view_methods_made();
    return methods;
}

// `call_native_method_at_once` of d.keys(), d.values() or d.items() on the dict `obj` (its slot
// `r`): the bound method taken and held unbuilt, the view made in place of the receiver, as
// `call_known_native` makes it. NotView, with nothing changed, for any other method; NotMade,
// with nothing changed, when the bound method cannot be taken without a collection.
enum class ViewCall : std::uint8_t { NotView, NotMade, Made };
[[gnu::hot]]
[[gnu::noinline]] ViewCall dict_view_at_once(RuntimeContext& ctx, const SiteEntry& site, Value obj, const HeapSlot* r,
                                             std::uint64_t steps, PyResult<StepOutcome>& out) {
    const Value handle = site.value;
    const auto& views = dict_view_methods().methods;
    const std::uint8_t kind = handle == views[0] ? 0 : handle == views[1] ? 1 : handle == views[2] ? 2 : 3;
    if (kind == 3 || !dict_table_of(const_cast<HeapObject&>(r->object))) return ViewCall::NotView;
    std::uint64_t extra;
    if (__builtin_add_overflow(std::uint64_t(site.slot), steps, &extra)) return ViewCall::NotMade;
    Heap& heap = ctx.heap;
    const Value bound = heap.try_dropped_bound_method(extra, ctx.machine.meter);
    if (!bound.is_present()) return ViewCall::NotMade;
    // The stack as the call finds it: the bound method in place of the receiver. The call's
    // charge for no arguments is none.
    ExecState& st = ctx.exec;
    st.values.end()[-1] = bound;
    heap.hold_unbuilt_bound_method(bound, obj, handle);
    heap.push_root(bound);
    auto made = heap.allocate_object(DictViewPayload{kind, obj}, ctx.roots, ctx.machine.meter);
    if (made) [[likely]] {
        st.values.end()[-1] = *made;
        out = StepOutcome::of(StepOutcome::Next);
        heap.release_unbuilt_bound_method();
    } else {
        st.values.pop_back();
        out = deliver(ctx, std::move(made), CallMode::Frame, {});
        heap.build_held_bound_method();
    }
    return ViewCall::Made;
}

// Whether a call may hand over any of `args`, asked only of objects and natives (no other value
// ever is handed over), without a call out for the commonest arguments.
[[gnu::always_inline]] inline bool any_handed_over(const Heap& heap, std::span<const Value> args) {
    for (const Value& v : args)
        if ((v.is_native() || v.is_object()) && may_hand_over_arguments(heap, std::span<const Value>(&v, 1))) return true;
    return false;
}

// Ends the hold of the unbuilt bound method a call went through: dropped with a call that ends at
// once; otherwise its roots keep it past the call, so it is built.
void end_held_bound_method(Heap& heap, const PyResult<StepOutcome>& out) {
    if (out && out->kind == StepOutcome::Next) heap.release_unbuilt_bound_method();
    else heap.build_held_bound_method();
}

}  // namespace

// `call_known_native` from a frame of a method taking a key (`keyed_method`) bound to `receiver`,
// its `nargs` arguments at `at` on the value stack: a dict's or set's own answer without the
// handler's argument record and checks, which such a call passes (see `dict_keyed_answer` and
// `set_keyed_answer`); any other call as `call_known_native` makes it.
void call_keyed_native(RuntimeContext& ctx, Value callee, Value handle, const NativeFunction* row, Value receiver,
                       std::uint64_t at, std::uint32_t nargs, PyResult<StepOutcome>& out) {
    ExecState& st = ctx.exec;
    const HeapSlot* r = ctx.heap.get_if_object(receiver);
    const std::span<const Value> on_stack(st.values.begin() + at, nargs);
    const KeyedAnswer answer = !r                                   ? nullptr
                               : r->kind() == HeapObjectKind::Dict ? dict_keyed_answer(*r, row, on_stack)
                               : r->kind() == HeapObjectKind::Set  ? set_keyed_answer(*r, row, on_stack)
                                                                   : nullptr;
    if (!answer) return call_known_native(ctx, callee, handle, row, receiver, at, 0, nargs, CallMode::Frame, out);
    if (!charge_and_root_native_call(ctx, callee, receiver, on_stack.data(), 0, nargs, out)) return;
    // The arguments are read before the answer runs Python code, which may move the stack.
    const std::array<Value, 2> args{on_stack[0], nargs > 1 ? on_stack[1] : Value::none()};
    const std::span<const Value> given(args.data(), nargs);
    EngineRuntime rt(ctx);
    PyResult<Value> result = answer(rt, receiver, given);
    if (result) [[likely]] {
        st.values.resize(at);
        st.values[at - 1] = *result;
        out = StepOutcome::of(StepOutcome::Next);
        return;
    }
    ParkedCall parked = parked_native_call(ctx, CallMode::Frame, handle, receiver, given, {});
    st.values.resize(at - 1);
    out = deliver(ctx, std::move(result), CallMode::Frame, std::move(parked));
}

namespace {

// Receivers whose methods take paths of their own (see `container_method_at_once`).
[[gnu::always_inline]] inline bool is_container_kind(HeapObjectKind kind) {
    return kind == HeapObjectKind::Dict || kind == HeapObjectKind::DefaultDict || kind == HeapObjectKind::Set ||
           kind == HeapObjectKind::List;
}

// The load's charges for the native method of `site` on `obj` (the lookup's units and `steps`,
// then the bound method's), the bound method taken unbuilt and held as the callee of the call
// that follows, and the stack as that call finds it: the bound method (in `bound`) in place of
// the receiver, `args` above it (the no-receiver marker taken off already). The position of the
// first argument; 0, with nothing changed or charged, when a charge would be refused or a
// collection would run.
[[gnu::always_inline]] inline std::uint64_t hold_bound_method_for_call(RuntimeContext& ctx, const SiteEntry& site,
                                                                       Value obj, std::span<const Value> args,
                                                                       std::uint64_t steps, Value& bound) {
    Heap& heap = ctx.heap;
    std::uint64_t extra;
    if (__builtin_add_overflow(std::uint64_t(site.slot), steps, &extra)) return 0;
    bound = heap.make_dropped_bound_method(extra, ctx.machine.meter);
    if (!bound.is_present()) return 0;
    ExecState& st = ctx.exec;
    st.values.end()[-1] = bound;
    for (const Value& v : args) st.values.push_back(v);
    heap.hold_last_unbuilt_bound_method(obj, site.value);
    return st.values.size() - args.size();
}

// `call_native_method_at_once` of a method of a dict, a set or a list (`r` the receiver's slot),
// which take paths of their own.
[[gnu::noinline]] bool container_method_at_once(RuntimeContext& ctx, const SiteEntry& site, Value obj,
                                                 std::span<const Value> args, std::uint64_t steps,
                                                 PyResult<StepOutcome>& out) {
    Heap& heap = ctx.heap;
    const Value handle = site.value;
    // dict.setdefault and dict.pop: the call's own path for a key that runs no Python code, else
    // the handler, the bound method held unbuilt either way. dict.get comes here only when its
    // key is not such a key (its load made the call at once otherwise).
    const DictLookupMethods& dict_methods = dict_lookup_methods();
    // A list of a program class binds them with a charge (its class is looked through first): the
    // bound method held unbuilt, then those paths. A set's add, discard and remove take the
    // handler here (an add of an int or str was made by the caller already).
    const HeapSlot* r = heap.get_if_object(obj);
    const bool keyed =
        r && (r->kind() == HeapObjectKind::Dict || r->kind() == HeapObjectKind::Set) && keyed_method(handle);
    bool list_method = false;
    if (r && r->kind() == HeapObjectKind::Set && !keyed) return false;
    if (r && r->kind() == HeapObjectKind::List) {
        if (r->type_id < kFirstProgramType || !list_set_or_dict_method(heap, handle)) return false;
        list_method = true;
    }
    const NativeFunction* row = method_row(handle);
    if (!row) return false;
    // The list paths look at their arguments themselves; a method taking a key steps none (an
    // instance key runs its __hash__ and __eq__ in the handler, as the general call runs them).
    if (!list_method && !keyed && any_handed_over(heap, args)) return false;
    Value bound;
    const std::uint64_t at = hold_bound_method_for_call(ctx, site, obj, args, steps, bound);
    if (at == 0) return false;
    if (list_method) {
        if (!call_bound_list_method(ctx, bound, handle, obj, std::uint32_t(args.size()), out)) {
            // Declined with nothing changed: the general call of the bound method, built now.
            heap.build_held_bound_method();
            out = PyResult<StepOutcome>();
            if (!direct_call(ctx, bound, std::uint32_t(args.size()), CallMode::Frame, out))
                out = dispatch_call(ctx, std::uint32_t(args.size()), {}, CallMode::Frame);
            return true;
        }
    } else if (!keyed) {
        call_known_native(ctx, bound, handle, row, obj, at, 0, std::uint32_t(args.size()), CallMode::Frame, out);
    } else if ((handle != dict_methods.setdefault && handle != dict_methods.pop) ||
               !dict_method_call(ctx, obj, handle == dict_methods.pop ? DictMethod::Pop : DictMethod::SetDefault,
                                 std::uint32_t(args.size()), 0, 0, out)) {
        call_keyed_native(ctx, bound, handle, row, obj, at, std::uint32_t(args.size()), out);
    }
    end_held_bound_method(heap, out);
    return true;
}


}  // namespace

[[gnu::hot]]
bool call_native_method_at_once(RuntimeContext& ctx, const SiteEntry& site, Value obj, std::span<const Value> args,
                                std::uint64_t steps, PyResult<StepOutcome>& out) {
    Heap& heap = ctx.heap;
    const Value handle = site.value;
    if (heap.holds_unbuilt_bound_method() || !handle.is_native() || args.size() > NativeArgs::kInline ||
        (handle.native_kind() != NativeKind::NativeMethod && handle.native_kind() != NativeKind::NativeClassMethod))
        return false;
    if (const HeapSlot* r = heap.get_if_object(obj); r && is_container_kind(r->kind())) {
        // d.keys(), d.values() and d.items(): the view made on a short path.
        if ((r->kind() == HeapObjectKind::Dict || r->kind() == HeapObjectKind::DefaultDict) && args.empty())
            if (const ViewCall made = dict_view_at_once(ctx, site, obj, r, steps, out); made != ViewCall::NotView)
                return made == ViewCall::Made;
        // dict.get and dict.setdefault, and the methods of lists and sets, take paths of their
        // own at the call.
        return container_method_at_once(ctx, site, obj, args, steps, out);
    }
    const NativeFunction* row = method_row(handle);
    if (!row || any_handed_over(heap, args)) return false;
    Value bound;
    const std::uint64_t at = hold_bound_method_for_call(ctx, site, obj, args, steps, bound);
    if (at == 0) return false;
    call_method_of_plain_receiver(ctx, bound, handle, row, obj, at, std::uint32_t(args.size()), out);
    end_held_bound_method(heap, out);
    return true;
}

bool call_native_method_with_keywords_at_once(RuntimeContext& ctx, const SiteEntry& site, Value obj,
                                               std::span<const Value> args, std::span<const KeywordName> keywords,
                                               std::uint64_t steps, PyResult<StepOutcome>& out) {
    Heap& heap = ctx.heap;
    const Value handle = site.value;
    if (heap.holds_unbuilt_bound_method() || !handle.is_native() || args.size() > NativeArgs::kInline ||
        keywords.empty() || keywords.size() > args.size() ||
        (handle.native_kind() != NativeKind::NativeMethod && handle.native_kind() != NativeKind::NativeClassMethod))
        return false;
    for (const KeywordName& k : keywords)
        if (k.present != 1) return false;
    if (const HeapSlot* r = heap.get_if_object(obj); r && is_container_kind(r->kind())) return false;
    const NativeFunction* row = method_row(handle);
    if (!row || any_handed_over(heap, args)) return false;
    Value bound;
    const std::uint64_t at = hold_bound_method_for_call(ctx, site, obj, args, steps, bound);
    if (at == 0) return false;
    // The general call of the bound method: a unit per argument, the roots of the values and of
    // the bound method, the stack dropped below it, then the handler with the keywords named.
    ExecState& st = ctx.exec;
    const std::uint32_t nargs = std::uint32_t(args.size()), npos = nargs - std::uint32_t(keywords.size());
    if (charge_and_root_native_call(ctx, bound, obj, st.values.begin() + at, 0, nargs, out)) {
        NativeCall call;
        call.positional.assign(st.values.begin() + at, st.values.begin() + at + npos);
        call.keywords.reserve(keywords.size());
        std::array<std::pair<Symbol, Value>, NativeArgs::kInline> kw_symbols;
        for (std::size_t i = 0; i < keywords.size(); ++i) {
            const Value v = st.values[at + npos + i];
            call.keywords.emplace_back(std::string(heap.symbols.name_of(keywords[i].symbol)), v);
            kw_symbols[i] = {keywords[i].symbol, v};
        }
        st.values.resize(at - 1);
        out = call_native(ctx, handle, row, obj, std::move(call), CallMode::Frame,
                          std::span<const std::pair<Symbol, Value>>(kw_symbols.data(), keywords.size()));
    }
    end_held_bound_method(heap, out);
    return true;
}

bool call_super_native_method_at_once(RuntimeContext& ctx, Value handle, Value receiver, std::span<const Value> args,
                                      std::uint64_t extra, PyResult<StepOutcome>& out) {
    Heap& heap = ctx.heap;
    if (heap.holds_unbuilt_bound_method() || !handle.is_native() || handle.native_kind() != NativeKind::NativeMethod ||
        args.size() > NativeArgs::kInline)
        return false;
    const NativeFunction* row = method_row(handle);
    if (!row) return false;
    if (any_handed_over(heap, args)) return false;
    if (!heap.try_dropped_super_and_bound_method(extra, ctx.machine.meter)) return false;
    const Value bound = heap.last_unbuilt();
    // The stack as the call finds it: the bound method in place of super, the arguments above it.
    ExecState& st = ctx.exec;
    st.values.end()[-1] = bound;
    for (const Value& v : args) st.values.push_back(v);
    const std::uint64_t at = st.values.size() - args.size();
    heap.hold_unbuilt_bound_method(bound, receiver, handle);
    call_known_native(ctx, bound, handle, row, receiver, at, 0, std::uint32_t(args.size()), CallMode::Frame, out);
    end_held_bound_method(heap, out);
    return true;
}

[[gnu::hot]]
bool is_builtin_super(Value callee) {
    return callee.is_native() && callee.native_kind() == NativeKind::Function &&
           callee.native_index() < kBuiltinFunctionRows && kBuiltinFunctions[callee.native_index()].id == kSuperFunction;
}

bool is_builtin_len(Value callee) {
    return callee.is_native() && callee.native_kind() == NativeKind::Function &&
           callee.native_index() < kBuiltinFunctionRows && kBuiltinFunctions[callee.native_index()].id == kLenFunction;
}

bool direct_native_call_site(RuntimeContext& ctx, std::uint32_t npos, bool method, PyResult<StepOutcome>& out,
                             InitEntry* entry) {
    return direct_site(ctx, npos, method, out, entry);
}

PyResult<StepOutcome> plain_call_site(RuntimeContext& ctx, const CodeObject& code, std::uint32_t site,
                                      std::uint32_t npos, bool method) {
    // A Python function the loop did not enter itself has no direct path: straight to the site.
    const ValueStack& stack = ctx.exec.values;
    const HeapSlot* s = stack.size() > npos ? ctx.heap.get_if_object(stack.end()[-std::ptrdiff_t(npos) - 1]) : nullptr;
    if (!s || s->kind() != HeapObjectKind::Function)
        if (PyResult<StepOutcome> out; direct_site(ctx, npos, method, out)) return out;
    return call_site(ctx, code, site, method);
}

}  // namespace tw::py::vm
