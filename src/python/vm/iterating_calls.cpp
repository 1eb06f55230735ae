// Calls of builtins over iterables that only Python code can step, run as frames of the stored
// `_iteration` module.
#include "python/vm/iterating_calls.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "kernel/machine.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/objects/descriptors.h"
#include "python/objects/value_access.h"
#include "python/vm/engine.h"
#include "python/vm/exceptions.h"
#include "python/vm/fed_iteration.h"
#include "python/vm/namespace.h"
#include "python/vm/native_runtime.h"
#include "python/vm/try.h"

namespace tw::py::vm {

namespace {

constexpr std::uint32_t kStdinStream = 0;
constexpr std::uint32_t kStdinBufferStream = 3;

constexpr std::uint32_t kAnyCount = 0xFFFFFFFFu;

// Which arguments a builtin iterates: the one at `first`, or every one from `first` on; objects of
// program classes count only when iterating is all the builtin does with them (not for dict(),
// which takes mappings by their keys, nor for bytes(), which asks __bytes__ first). A call with
// more than `most` positional arguments is left to the builtin's own error, nothing consumed.
struct Consumer {
    std::uint32_t first = 0;
    bool all = false;
    bool instances = true;
    std::uint32_t most = 1;
};

struct MethodConsumer {
    std::string_view owner, name;
    Consumer takes;  // counted after the receiver
};

constexpr MethodConsumer kMethods[] = {
    {"str", "join", {0, false, true, 1}},       {"bytes", "join", {0, false, true, 1}},
    {"bytearray", "join", {0, false, true, 1}}, {"list", "extend", {0, false, true, 1}},
    {"bytearray", "extend", {0, false, false, 1}}, {"set", "update", {0, true, true, kAnyCount}},
    {"dict", "update", {0, false, false, 1}},
};

// list.extend, set.update and dict.update add each item to their receiver as it comes, and dict()
// stores each pair as it comes (their own native loops step the iterable), so the items are not
// collected for them first.
bool adds_to_receiver(const Heap& heap, Value callee) {
    if (auto def = decode_native_handle(callee);
        def && def->tag == DefinitionTag::BuiltinType && def->number == type_id(BuiltinType::Dict))
        return true;
    const NativeFunction* f = nullptr;
    if (callee.is_object()) {
        const HeapSlot* slot = heap.get_if_object(callee);
        const auto* bm = slot ? std::get_if<BoundMethodPayload>(&slot->object) : nullptr;
        if (!bm) return false;
        auto def = decode_native_handle(bm->function.is_absent() ? bm->owner : bm->function);
        if (def && def->tag == DefinitionTag::NativeMethod) f = def->function;
    } else if (auto def = decode_native_handle(callee); def && def->tag == DefinitionTag::NativeMethod) {
        f = def->function;
    }
    return f && ((f->owner == "list" && f->name == "extend") || (f->owner == "set" && f->name == "update") ||
                 (f->owner == "dict" && f->name == "update"));
}

std::optional<Consumer> method_consumer(const NativeFunction* f) {
    if (!f) return std::nullopt;
    // The rows are static: the answers for the last few rows asked about are kept by address.
    struct Known {
        const NativeFunction* row = nullptr;
        std::optional<Consumer> takes;
    };
    constexpr std::size_t kKnown = 8;
    thread_local std::array<Known, kKnown> known{};
    thread_local std::size_t next = 0;
    for (const Known& k : known)
        if (k.row == f) return k.takes;
    std::optional<Consumer> takes;
    for (const MethodConsumer& m : kMethods)
        if (f->owner == m.owner && f->name == m.name) {
            takes = m.takes;
            break;
        }
    known[next] = Known{f, takes};
    next = (next + 1) % kKnown;
    return takes;
}

// The builtin functions by their ids: sorted, min, max, sum, enumerate, zip, any, all.
std::optional<Consumer> function_consumer(std::uint32_t id, std::size_t positional) {
    switch (id) {
        case 17: case 27: case 28: return Consumer{};
        case 20: return Consumer{0, false, true, 2};
        case 18: case 19: if (positional == 1) return Consumer{}; return std::nullopt;  // min(a, b) compares
        default: return std::nullopt;  // enumerate and zip step their iterators lazily themselves
    }
}

std::optional<Consumer> type_consumer(std::uint32_t id) {
    switch (BuiltinType(id)) {
        case BuiltinType::List:
        case BuiltinType::Tuple:
        case BuiltinType::Set:
        case BuiltinType::FrozenSet: return Consumer{};
        case BuiltinType::Dict:
        case BuiltinType::Bytes:
        case BuiltinType::ByteArray: return Consumer{0, false, false, 1};
        default: return std::nullopt;
    }
}

// What `callee` iterates, its indices counted in the call's positional arguments.
std::optional<Consumer> consumer_of(const Heap& heap, Value callee, std::size_t positional) {
    if (callee.is_object()) {
        const HeapSlot* slot = heap.get_if_object(callee);
        const auto* bm = slot ? std::get_if<BoundMethodPayload>(&slot->object) : nullptr;
        if (!bm) return std::nullopt;
        auto def = decode_native_handle(bm->function.is_absent() ? bm->owner : bm->function);
        if (!def || def->tag != DefinitionTag::NativeMethod) return std::nullopt;
        return method_consumer(def->function);
    }
    auto def = decode_native_handle(callee);
    if (!def) return std::nullopt;
    switch (def->tag) {
        case DefinitionTag::Function: return function_consumer(def->number, positional);
        case DefinitionTag::BuiltinType: return type_consumer(def->number);
        case DefinitionTag::NativeFunction:
            // map() and filter() step their iterables lazily themselves.
            return std::nullopt;
        case DefinitionTag::NativeMethod: {
            // Called unbound: the receiver is the first positional argument.
            auto m = method_consumer(def->function);
            if (m) {
                ++m->first;
                if (m->most != kAnyCount) ++m->most;
            }
            return m;
        }
        default: return std::nullopt;
    }
}

// Whether stepping `v` runs Python code or may wait for standard input.
PyResult<bool> stepped_by_python(RuntimeContext& ctx, Value v, bool instances) {
    if (v.is_native()) {
        auto def = decode_native_handle(v);
        return def && def->tag == DefinitionTag::Stream && (def->number == kStdinStream || def->number == kStdinBufferStream);
    }
    const HeapSlot* s = ctx.heap.get_if_object(v);
    if (!s) return false;
    switch (s->kind()) {
        case HeapObjectKind::Generator: return !std::get<GeneratorPayload>(s->object).record->coroutine;
        case HeapObjectKind::CallableIterator:
        case HeapObjectKind::StreamIterator: return true;
        case HeapObjectKind::ZipIterator: return std::get<ZipIteratorPayload>(s->object).fed;
        default: break;
    }
    if (!instances || s->type_id < kFirstProgramType) return false;
    TRY_ASSIGN(cls, instance_class_value(ctx.heap, interp(ctx).types, v));
    if (!cls) return false;
    // An __iter__ that is a generator function: its body runs as the items are asked for. Other
    // __iter__ methods return an iterator before any item is taken, and a __next__ written in
    // Python is called the same way by either loop. A subclass of a builtin container is
    // iterated through its own __iter__ whatever it is (the builtins would read the items).
    const bool container = s->kind() != HeapObjectKind::Object;
    TRY_ASSIGN(found, class_lookup(ctx, *cls, ctx.heap.symbols.intern_static("__iter__")));
    const HeapSlot* f = found ? ctx.heap.get_if_object(*found) : nullptr;
    const auto* fn = f ? std::get_if<FunctionPayload>(&f->object) : nullptr;
    return fn && (container || fn->record->code->has_yield);
}

// The positions of the starred operands on the value stack from `at` on (`flags` one per operand),
// when one of them is stepped by Python code; none otherwise.
PyResult<std::optional<std::vector<Value>>> python_starred(RuntimeContext& ctx, std::size_t at,
                                                           std::span<const std::uint8_t> flags) {
    std::vector<Value> starred;
    bool python = false;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (!flags[i]) continue;
        starred.push_back(Value::from_int(std::int64_t(i)));
        if (!python) {
            TRY_ASSIGN(stepped, stepped_by_python(ctx, ctx.exec.values[at + i], true));
            python = stepped;
        }
    }
    if (!python) return std::optional<std::vector<Value>>();
    return std::optional(std::move(starred));
}

// Whether next() of `v` runs in a frame of `_iteration.next_item`: a generator (not a
// coroutine), a callable iterator or a stream iterator. Native streams wait in next() itself.
bool stepped_for_next(const Heap& heap, Value v) {
    const HeapSlot* s = heap.get_if_object(v);
    if (!s) return false;
    switch (s->kind()) {
        case HeapObjectKind::Generator: return !std::get<GeneratorPayload>(s->object).record->coroutine;
        case HeapObjectKind::CallableIterator:
        case HeapObjectKind::StreamIterator: return true;
        case HeapObjectKind::ZipIterator: return std::get<ZipIteratorPayload>(s->object).fed;
        default: return false;
    }
}

std::string_view helper_name(IterationHelper h) {
    switch (h) {
        case IterationHelper::Materialize: return "materialize";
        case IterationHelper::NextItem: return "next_item";
        case IterationHelper::Take: return "take";
        case IterationHelper::CallWithItems: return "call_with_items";
        case IterationHelper::CallUnpacked: return "call_unpacked";
        case IterationHelper::BuildUnpacked: return "build_unpacked";
        case IterationHelper::Enumerate: return "enumerate_items";
        case IterationHelper::Zip: return "zip_items";
        case IterationHelper::AnyAll: return "any_all_items";
        case IterationHelper::MinMax: return "min_max_items";
        case IterationHelper::Sum: return "sum_items";
        case IterationHelper::Map: return "map_items";
        case IterationHelper::Filter: return "filter_items";
    }
    return {};
}

// The namespace of the `_iteration` module as last looked up, while the module table is
// unchanged since; null otherwise.
const Namespace* remembered_scope(RuntimeContext& ctx) {
    const Interpreter& in = interp(ctx);
    if (in.iteration_modules_epoch != ctx.heap.modules_epoch()) return nullptr;
    const HeapSlot* slot = ctx.heap.get_if_object(in.iteration_scope);
    const auto* payload = slot ? std::get_if<NamespacePayload>(&slot->object) : nullptr;
    const Namespace* ns = payload ? payload->scope.get() : nullptr;
    return ns && ns->names_tag() == in.iteration_names_tag ? ns : nullptr;
}

// The helper `h` as remembered from an earlier lookup; none when it must be looked up again.
std::optional<Value> remembered_helper(RuntimeContext& ctx, IterationHelper h) {
    const std::uint32_t position = interp(ctx).iteration_positions[std::size_t(h)];
    if (position == 0) return std::nullopt;
    const Namespace* ns = remembered_scope(ctx);
    if (!ns || position > ns->entries().size()) return std::nullopt;
    return ns->entries()[position - 1].value;
}

// Remembers where the module's namespace `scope` binds the helper `h` (scopes with local slots
// are not remembered: their names are found there first).
void remember_helper(RuntimeContext& ctx, Value scope, IterationHelper h) {
    Interpreter& in = interp(ctx);
    Heap& heap = ctx.heap;
    auto ns = scope_of(heap, scope);
    if (!ns || (*ns)->slot_names) return;
    auto symbol = heap.symbols.lookup(helper_name(h));
    auto position = symbol ? (*ns)->index_of(*symbol) : std::nullopt;
    if (!position || *position >= 0xFFFFFFFFu) return;
    if (in.iteration_modules_epoch != heap.modules_epoch() || in.iteration_scope != scope ||
        in.iteration_names_tag != (*ns)->names_tag()) {
        for (std::uint32_t& p : in.iteration_positions) p = 0;
        in.iteration_modules_epoch = heap.modules_epoch();
        in.iteration_scope = scope;
        in.iteration_names_tag = (*ns)->names_tag();
    }
    in.iteration_positions[std::size_t(h)] = std::uint32_t(*position + 1);
}

// next(it) and next(it, default) of such an iterator: the step runs in a frame of
// `_iteration.next_item`, so the generator may wait for input.
std::optional<PyResult<std::optional<StepOutcome>>> hand_over_next(RuntimeContext& ctx, Value callee,
                                                                   std::span<const Value> args, std::size_t keywords) {
    constexpr std::uint32_t kNext = 30;
    if (keywords != 0 || args.empty() || args.size() > 2) return std::nullopt;
    auto def = decode_native_handle(callee);
    if (!def || def->tag != DefinitionTag::Function || def->number != kNext) return std::nullopt;
    if (!stepped_for_next(ctx.heap, args[0])) return std::nullopt;
    auto helper = iteration_module_function(ctx, IterationHelper::NextItem);
    if (!helper) return fail(std::move(helper.error()));
    ExecState& st = ctx.exec;
    st.values.push_back(*helper);
    st.values.insert(st.values.end(), args.begin(), args.end());
    auto outcome = dispatch_call(ctx, std::uint32_t(args.size()), {}, CallMode::Frame);
    if (!outcome) return fail(std::move(outcome.error()));
    return std::optional(*outcome);
}

// any, all, min, max and sum of an iterable stepped by Python code, run by the `_iteration` helper
// that steps it item by item (stopping where the builtin stops) with the arguments it takes.
struct LazyConsumerCall {
    Value helper;
    std::vector<Value> args;
};
std::optional<LazyConsumerCall> lazy_consumer_call(RuntimeContext& ctx, Value callee, std::span<const Value> args,
                                                   std::span<const std::pair<Symbol, Value>> keywords) {
    auto def = decode_native_handle(callee);
    if (!def || def->tag != DefinitionTag::Function || args.empty()) return std::nullopt;
    auto helper = [&](IterationHelper h) -> std::optional<Value> {
        auto f = iteration_module_function(ctx, h);
        if (!f) return std::nullopt;  // the builtin's own path reports it
        ctx.heap.push_root(*f);
        return *f;
    };
    switch (def->number) {
        case 27: case 28: {  // any, all
            if (args.size() != 1 || !keywords.empty()) return std::nullopt;
            auto h = helper(IterationHelper::AnyAll);
            if (!h) return std::nullopt;
            return LazyConsumerCall{*h, {args[0], Value::from_bool(def->number == 27)}};
        }
        case 18: case 19: {  // min, max of one iterable, with key= and default=
            if (args.size() != 1) return std::nullopt;
            Value key = Value::none(), dflt = Value::none();
            bool has_default = false;
            for (const auto& [name, v] : keywords) {
                const std::string_view n = ctx.heap.symbols.name_of(name);
                if (n == "key") key = v;
                else if (n == "default") dflt = v, has_default = true;
                else return std::nullopt;
            }
            auto h = helper(IterationHelper::MinMax);
            if (!h) return std::nullopt;
            return LazyConsumerCall{*h, {args[0], Value::from_bool(def->number == 19), key, dflt, Value::from_bool(has_default)}};
        }
        case 20: {  // sum from an int start; other starts are checked by the builtin first
            Value start = args.size() > 1 ? args[1] : Value::from_int(0);
            if (keywords.size() > 1 || (keywords.size() == 1 && (args.size() > 1 ||
                                                                 ctx.heap.symbols.name_of(keywords[0].first) != "start")))
                return std::nullopt;
            if (keywords.size() == 1) start = keywords[0].second;
            if (!start.is_int()) return std::nullopt;
            auto h = helper(IterationHelper::Sum);
            if (!h) return std::nullopt;
            return LazyConsumerCall{*h, {args[0], start}};
        }
        default: return std::nullopt;
    }
}

}  // namespace

PyResult<Value> iteration_module_function(RuntimeContext& ctx, IterationHelper h) {
    if (auto known = remembered_helper(ctx, h)) return *known;
    Heap& heap = ctx.heap;
    const std::string_view name = helper_name(h);
    std::optional<Value> module = heap.find_module("_iteration");
    if (!module) {
        EngineRuntime rt(ctx);
        TRY_ASSIGN(imported, rt.import_module("_iteration"));
        module = imported;
    }
    TRY_ASSIGN(scope, module_submodule_slot(heap, *module, "_iteration"));
    TRY_ASSIGN(fn, namespace_get_str(heap, scope, name));
    if (!fn) return fail(PyError::unsupported(fmt::format("frozen _iteration module lacks {}", name)));
    // Only the module stored under the name is remembered (an import may have run its body
    // without storing it).
    if (std::optional<Value> stored = heap.find_module("_iteration"); stored && *stored == *module)
        remember_helper(ctx, scope, h);
    return *fn;
}

std::optional<PyResult<StepOutcome>> next_item_frame(RuntimeContext& ctx, std::uint32_t npos) {
    ExecState& st = ctx.exec;
    if (npos == 0 || npos > 2 || !stepped_for_next(ctx.heap, st.values.end()[-std::ptrdiff_t(npos)])) return std::nullopt;
    const std::optional<Value> helper = remembered_helper(ctx, IterationHelper::NextItem);
    if (!helper) return std::nullopt;
    const PlainCallee target = plain_callee(ctx.heap, *helper, npos);
    if (!target.rec) return std::nullopt;
    // The general call's charge for its arguments; the helper then takes the callee's place.
    if (auto c = python_charge_work(ctx.machine.meter, npos); !c) return PyResult<StepOutcome>(fail(std::move(c.error())));
    st.values.end()[-std::ptrdiff_t(npos) - 1] = *helper;
    return plain_frame_call(ctx, target, npos);
}

bool may_hand_over_call(const Heap& heap, Value callee, std::size_t positional) {
    constexpr std::uint32_t kNext = 30;
    if (auto def = decode_native_handle(callee); def && def->tag == DefinitionTag::Function && def->number == kNext)
        return true;
    return consumer_of(heap, callee, positional).has_value();
}

bool may_hand_over_arguments(const Heap& heap, std::span<const Value> args) {
    for (const Value& v : args) {
        if (v.is_native()) return true;
        if (const HeapSlot* s = heap.get_if_object(v)) {
            const HeapObjectKind k = s->kind();
            if (k == HeapObjectKind::Generator || k == HeapObjectKind::CallableIterator ||
                k == HeapObjectKind::StreamIterator || s->type_id >= kFirstProgramType ||
                (k == HeapObjectKind::ZipIterator && std::get<ZipIteratorPayload>(s->object).fed))
                return true;
        }
    }
    return false;
}

PyResult<std::optional<StepOutcome>> hand_over_iterating_call(RuntimeContext& ctx, Value callee, const NativeCall& call,
                                                              std::span<const std::pair<Symbol, Value>> keywords) {
    std::span<const Value> args = call.positional;
    // Most calls pass no argument that could be such an iterable: they are done before the
    // callee is looked at.
    if (!may_hand_over_arguments(ctx.heap, args)) return std::optional<StepOutcome>();
    if (auto handed = hand_over_next(ctx, callee, args, keywords.size())) return std::move(*handed);
    auto consumer = consumer_of(ctx.heap, callee, args.size());
    if (!consumer || args.size() > consumer->most) return std::optional<StepOutcome>();
    std::vector<Value> positions;
    for (std::size_t i = consumer->first; i < args.size(); ++i) {
        TRY_ASSIGN(python, stepped_by_python(ctx, args[i], consumer->instances));
        if (python) positions.push_back(Value::from_int(std::int64_t(i)));
        if (!consumer->all) break;
    }
    if (positions.empty()) return std::optional<StepOutcome>();
    if (positions.size() == 1 && consumer->first == 0) {
        TRY_ASSIGN(fed, feed_consuming_call(ctx, callee, call, keywords));
        if (fed) return fed;
    }
    if (adds_to_receiver(ctx.heap, callee)) return std::optional<StepOutcome>();
    ExecState& st = ctx.exec;
    if (auto lazy = lazy_consumer_call(ctx, callee, args, keywords)) {
        st.values.push_back(lazy->helper);
        st.values.insert(st.values.end(), lazy->args.begin(), lazy->args.end());
        TRY_ASSIGN(outcome, dispatch_call(ctx, std::uint32_t(lazy->args.size()), {}, CallMode::Frame));
        return std::optional(outcome);
    }
    // list(iterable): the collected list is the result itself.
    if (auto def = decode_native_handle(callee);
        def && def->tag == DefinitionTag::BuiltinType && def->number == type_id(BuiltinType::List) && args.size() == 1 &&
        keywords.empty()) {
        TRY_ASSIGN(materialize, iteration_module_function(ctx, IterationHelper::Materialize));
        st.values.push_back(materialize);
        st.values.push_back(args[0]);
        TRY_ASSIGN(outcome, dispatch_call(ctx, 1, {}, CallMode::Frame));
        return std::optional(outcome);
    }
    TRY_ASSIGN(helper, iteration_module_function(ctx, IterationHelper::CallWithItems));
    ctx.heap.push_root(helper);
    TRY_ASSIGN(indices, new_tuple(ctx, std::move(positions)));
    st.values.push_back(helper);
    st.values.push_back(callee);
    st.values.push_back(indices);
    st.values.insert(st.values.end(), args.begin(), args.end());
    std::vector<KeywordName> names;
    names.reserve(keywords.size());
    for (const auto& [symbol, value] : keywords) {
        names.push_back(KeywordName{1, symbol});
        st.values.push_back(value);
    }
    TRY_ASSIGN(outcome, dispatch_call(ctx, std::uint32_t(args.size() + 2), names, CallMode::Frame));
    return std::optional(outcome);
}

PyResult<std::optional<StepOutcome>> hand_over_unpacking_call(RuntimeContext& ctx, std::uint64_t positional,
                                                              std::span<const std::uint8_t> flags,
                                                              std::span<const KeywordName> keywords) {
    ExecState& st = ctx.exec;
    for (const KeywordName& k : keywords)
        if (k.present != 1) return std::optional<StepOutcome>();
    const std::uint64_t at = st.values.size() - positional - keywords.size();
    TRY_ASSIGN(starred, python_starred(ctx, at, flags.first(positional)));
    if (!starred) return std::optional<StepOutcome>();
    TRY_ASSIGN(helper, iteration_module_function(ctx, IterationHelper::CallUnpacked));
    ctx.heap.push_root(helper);
    TRY_ASSIGN(indices, new_tuple(ctx, std::move(*starred)));
    // helper, callee, the starred positions, then the arguments as they were.
    st.values.insert(st.values.begin() + std::ptrdiff_t(at), indices);
    st.values.insert(st.values.begin() + std::ptrdiff_t(at - 1), helper);
    TRY_ASSIGN(outcome, dispatch_call(ctx, std::uint32_t(positional + 2), keywords, CallMode::Frame));
    return std::optional(outcome);
}

PyResult<std::optional<StepOutcome>> hand_over_unpack_sequence(RuntimeContext& ctx, std::uint64_t ip, std::uint64_t count,
                                                               bool starred) {
    ExecState& st = ctx.exec;
    if (st.frames.empty() || st.values.size() <= st.frames.back().value_base) return std::optional<StepOutcome>();
    const Value seq = st.values.back();
    TRY_ASSIGN(python, stepped_by_python(ctx, seq, true));
    if (!python) return std::optional<StepOutcome>();
    TRY_ASSIGN(helper, iteration_module_function(ctx, IterationHelper::Take));
    st.values.back() = helper;
    st.values.push_back(seq);
    st.values.push_back(Value::from_int(starred ? -1 : std::int64_t(count) + 1));
    st.frames.back().ip = ip;  // runs again on the list
    TRY_ASSIGN(outcome, dispatch_call(ctx, 2, {}, CallMode::Frame));
    return std::optional(outcome);
}

PyResult<std::optional<StepOutcome>> hand_over_build_unpacked(RuntimeContext& ctx, std::uint64_t ip,
                                                              std::span<const std::uint8_t> flags, std::uint8_t kind) {
    ExecState& st = ctx.exec;
    if (st.frames.empty() || st.values.size() < st.frames.back().value_base + flags.size())
        return std::optional<StepOutcome>();
    const std::size_t at = st.values.size() - flags.size();
    TRY_ASSIGN(starred, python_starred(ctx, at, flags));
    if (!starred) return std::optional<StepOutcome>();
    TRY_ASSIGN(helper, iteration_module_function(ctx, IterationHelper::BuildUnpacked));
    ctx.heap.push_root(helper);
    TRY_ASSIGN(indices, new_tuple(ctx, std::move(*starred)));
    const Value head[] = {helper, Value::from_int(kind), indices};
    st.values.insert(st.values.begin() + std::ptrdiff_t(at), std::begin(head), std::end(head));
    st.frames.back().ip = ip + 1;
    TRY_ASSIGN(outcome, dispatch_call(ctx, std::uint32_t(flags.size() + 2), {}, CallMode::Frame));
    return std::optional(outcome);
}

bool steps_for_next(RuntimeContext& ctx, const Frame& frame) {
    return is_iteration_module_scope(ctx, frame.globals) && !frame.function.is_absent() &&
           frame_function_name(ctx.heap, frame.function) == "next_item";
}

bool is_iteration_module_scope(RuntimeContext& ctx, Value globals) {
    Interpreter& in = interp(ctx);
    if (in.iteration_modules_epoch == ctx.heap.modules_epoch())
        return in.iteration_scope.is_present() && globals == in.iteration_scope;
    std::optional<Value> module = ctx.heap.find_module("_iteration");
    if (!module) {
        // Remembered as absent (no helper position kept) until the module table changes.
        for (std::uint32_t& p : in.iteration_positions) p = 0;
        in.iteration_modules_epoch = ctx.heap.modules_epoch();
        in.iteration_scope = Value::absent();
        return false;
    }
    auto scope = module_submodule_slot(ctx.heap, *module, "_iteration");
    return scope && *scope == globals;
}

}  // namespace tw::py::vm
