// Calls: collecting the arguments at a call site, dispatching on the kind of callee, binding
// arguments to a Python function's parameters and starting its frame.
#include <array>
#include <memory>
#include <type_traits>
#include <fmt/format.h>

#include "base/panic.h"
#include "kernel/machine.h"
#include "kernel/scheduler.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/heap/scope_take.h"
#include "python/heap/value_store.h"
#include "python/objects/instance.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"
#include "python/vm/classes.h"
#include "python/vm/native_runtime.h"
#include "python/vm/engine.h"
#include "python/vm/protocols.h"
#include "python/vm/exceptions.h"
#include "python/vm/generators.h"
#include "python/vm/iterating_calls.h"
#include "python/vm/mapping_slots.h"
#include "python/vm/native_calls.h"
#include "python/vm/namespace.h"
#include "python/vm/protocols.h"

namespace tw::py::vm {

bool bind_keywords_in_place(const CodeObject& code, Value* slots, std::span<const KeywordName> keywords,
                            const Value* values) {
    const std::vector<ParamSlot>& params = code.parameters;
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        const KeywordName& kw = keywords[i];
        std::size_t j = 0;
        while (j < params.size() && params[j].symbol != kw.symbol) ++j;
        if (kw.present != 1 || j == params.size() ||
            (params[j].kind != ParamKind::PositionalOrKeyword && params[j].kind != ParamKind::KeywordOnly) ||
            slots[j].is_present())
            return false;
        slots[j] = values[i];
    }
    for (std::size_t j = 0; j < params.size(); ++j)
        if (slots[j].is_absent() && !params[j].has_default) return false;
    return true;
}

namespace {

constexpr std::uint64_t kCallArgumentBytes = 64;

PyError stack_effect_error() { return PyError::unsupported("invalid bytecode stack effect"); }

std::uint64_t frame_value_base(const ExecState& st) { return st.frames.empty() ? 0 : st.frames.back().value_base; }

PyStatus charge_argument(RuntimeContext& ctx) {
    if (auto c = ctx.heap.reserve_memory(kCallArgumentBytes, nullptr, ctx.roots, ctx.machine.meter); !c) return c;
    ctx.heap.record_native_charge(kCallArgumentBytes);
    return python_charge_work(ctx.machine.meter, 1);
}

std::string plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<std::string_view>& names) {
    auto q = [](std::string_view n) { return fmt::format("'{}'", n); };
    if (names.size() == 1) return q(names[0]);
    if (names.size() == 2) return q(names[0]) + " and " + q(names[1]);
    std::string out;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) out += q(names[i]) + ", ";
    return out + "and " + q(names.back());
}

// The positional values of a call (the receiver, when present, then the values from `args_at` to
// the stack's end), copied into `inline_values` or, when more, into `more`.
constexpr std::size_t kInlineArguments = 8;
// Room in line for up to `kInlineArguments` values of `T`, left unwritten until each is stored
// (a call fills only the few it takes).
template <class T>
struct InlineRoom {
    static_assert(std::is_trivially_destructible_v<T>);
    alignas(T) unsigned char bytes[kInlineArguments * sizeof(T)];
    T* data() { return reinterpret_cast<T*>(bytes); }
};
std::span<Value> positional_values(const ExecState& st, Value receiver, std::uint64_t args_at,
                                   std::array<Value, kInlineArguments>& inline_values, std::vector<Value>& more) {
    const std::size_t n = (receiver.is_present() ? 1 : 0) + (st.values.size() - args_at);
    Value* out = inline_values.data();
    if (n > kInlineArguments) {
        more.resize(n);
        out = more.data();
    }
    std::size_t k = 0;
    if (receiver.is_present()) out[k++] = receiver;
    for (std::uint64_t i = args_at, end = st.values.size(); i < end; ++i) out[k++] = st.values[i];
    return std::span<Value>(out, n);
}

// The frame of a call of `rec`'s function (at `fn_value`, whose code needs a scope of its own)
// with exactly its positional parameters given: the receiver when present, then the `npos`
// values at `args`, which the caller has found fit. The scope is made and the frame pushed when
// neither needs a collection or refuses: then the callee and the values leave the value stack
// (the callee lies at `callee_at`; the heights of the other stacks are the frame's bases) and
// the scope is given; null, with nothing changed, otherwise.
[[gnu::always_inline]] inline Namespace* push_scoped_frame(ExecState& st, Heap& heap, ResourceMeter& meter,
                                                           const FunctionRecord& rec, Value fn_value, Value receiver,
                                                           const Value* args, std::uint64_t npos,
                                                           std::uint64_t callee_at, std::uint32_t exceptions,
                                                           std::uint32_t handlers, std::uint32_t with) {
    const CodeObject& code = *rec.code;
    // push_call_frame's limits, checked before anything changes.
    if (st.call_depth >= ExecState::kMaxCallDepth || callee_at > 0xFFFFFFFFu) [[unlikely]]
        return nullptr;
    // The frame first, its scope set once made: the values it takes are used up before the
    // scope's making needs the registers. A scope refused takes the frame back (a slot past the
    // top holds no code owner).
    Frame& frame = st.frames.push_slot();
    frame.enter_scoped(&code, Value::absent(), rec.globals, fn_value, exceptions, std::uint32_t(callee_at), handlers,
                       with);
    Namespace* ns = heap.make_scope(code.local_names->size(), frame.scope, meter);
    if (!ns) [[unlikely]] {
        st.frames.pop_back();
        return nullptr;
    }
    ++st.call_depth;
    // The values stay where they are above the new end until copied.
    st.values.set_end(st.values.data() + callee_at);
    // A scope made anew holds no parent: set without a look at the old one.
    ns->parent.emplace(rec.closure);
    // A reused namespace often held the same function's names: the pointer stays.
    if (ns->slot_names != code.local_names) ns->slot_names = code.local_names;
    Value* slots = ns->slots.data();
    if (receiver.is_present()) *slots++ = receiver;
    for (std::uint64_t i = 0; i < npos; ++i) slots[i] = args[i];
    return ns;
}

// How many positional defaults the function holds: all the values of an assigned `__defaults__`
// (more than its positional parameters when it was given more), else `declared`.
[[gnu::noinline, gnu::cold]] std::int64_t positional_default_count(const Heap& heap, Value fn_value,
                                                                   std::uint64_t declared) {
    const std::optional<Symbol> symbol = heap.symbols.lookup("__defaults__");
    const PyResult<std::optional<Value>> assigned =
        symbol ? instance_get_attr(heap, fn_value, *symbol) : PyResult<std::optional<Value>>();
    if (!assigned || !*assigned) return std::int64_t(declared);
    const HeapSlot* s = heap.get_if_object(**assigned);
    const auto* t = s ? std::get_if<TuplePayload>(&s->object) : nullptr;
    return t ? std::int64_t(t->items.size()) : std::int64_t(0);
}

// The frame of a call of `rec`'s function (at `fn_value`) whose values were bound in place into
// the local slots at `locals_base`: unbound parameters take their defaults, the call's values
// leave the stack (the callee lies at `callee_at`) and the frame is entered, with the heights of
// the exception, handler and with stacks it records, as the general binding enters it.
[[gnu::always_inline]] inline void enter_bound_frame(ExecState& st, const FunctionRecord& rec, Value fn_value,
                                                     std::uint64_t locals_base, Value* slots, std::uint64_t callee_at,
                                                     std::uint64_t exceptions, std::uint64_t handlers,
                                                     std::uint64_t with) {
    const CodeObject& code = *rec.code;
    for (std::size_t i = 0; i < code.default_indices.size(); ++i)
        if (slots[code.default_indices[i]].is_absent()) slots[code.default_indices[i]] = rec.defaults[i];
    st.values.resize(callee_at);
    st.frames.push_slot().enter_call(&code, std::uint32_t(locals_base), rec.closure, rec.globals, fn_value,
                                     std::uint32_t(exceptions), std::uint32_t(callee_at), std::uint32_t(handlers),
                                     std::uint32_t(with));
    ++st.call_depth;
}

// A frame call of a function without *args, **kwargs or a scope of its own, no generator, given
// at most its positional parameters (the receiver when present, then the `npos` values above the
// callee at `fn_value`) and `keywords` (their values above those) that each name a parameter not
// given yet, every parameter then bound or defaulted: the values go straight into the slots, as
// the general binding puts them there, and the frame is entered (true). False, with nothing
// changed, for any other call (an error among them), which takes the general binding. The
// recursion limit is the caller's to check.
bool enter_bound_in_place(ExecState& st, const FunctionRecord& rec, Value fn_value, Value receiver, std::uint64_t npos,
                          std::span<const KeywordName> keywords) {
    const CodeObject& code = *rec.code;
    const bool has_receiver = receiver.is_present();
    if (npos + (has_receiver ? 1 : 0) > code.positional_count || code.has_yield || code.is_async ||
        code.needs_scope || code.vararg_index || code.kwarg_index ||
        rec.defaults.size() != code.default_indices.size())
        return false;
    const std::uint64_t nlocals = code.local_names ? code.local_names->size() : code.parameters.size();
    const std::uint64_t args_at = st.values.size() - keywords.size() - npos;  // first positional value
    const std::uint64_t callee_at = args_at - 1;
    const std::uint64_t locals_base = st.locals.size();
    const std::uint64_t exceptions = st.active_exceptions.size(), handlers = st.handlers.size(),
                        with = st.with_stack.size();
    if (nlocals < code.parameters.size() || (exceptions | handlers | with | callee_at | locals_base) > 0xFFFFFFFFu)
        return false;
    // The values given (at most the positional parameters), then the other slots unbound.
    Value* slots = st.locals.extend_uninitialized(nlocals);
    const Value* args = st.values.data() + args_at;
    std::uint64_t k = 0;
    if (has_receiver) slots[k++] = receiver;
    for (std::uint64_t j = 0; j < npos; ++j) slots[k++] = args[j];
    for (std::uint64_t i = k; i < nlocals; ++i) slots[i] = Value::absent();
    if (!bind_keywords_in_place(code, slots, keywords, args + npos)) {
        st.locals.resize(locals_base);
        return false;
    }
    enter_bound_frame(st, rec, fn_value, locals_base, slots, callee_at, exceptions, handlers, with);
    return true;
}

// A frame call with positional values only (the receiver when present, then the `npos` values
// above the callee at `fn_value`) of a function without a scope of its own, no generator, that
// takes *args or **kwargs (a forwarding wrapper), every parameter then bound or defaulted: the
// general binding's steps with its tuple and dict made in its order, the tuple's items in spare
// storage and the slots filled in place, the frame entered (Entered), or the error of a refused
// allocation in `error` (Failed). Other, with nothing changed, for any other call, which takes the
// general binding. The caller makes the outcome in its own result: one handed out through memory
// here was written in pieces and copied out whole, which waits for every piece's store.
enum class StarEntry : std::uint8_t { Other, Entered, Failed };
[[gnu::always_inline]] inline StarEntry star_positional_frame(RuntimeContext& ctx, const FunctionRecord& rec,
                                                              Value fn_value, Value receiver, std::uint64_t npos,
                                                              PyError& error) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    const CodeObject& code = *rec.code;
    const bool has_receiver = receiver.is_present();
    const std::uint64_t given = npos + (has_receiver ? 1 : 0);
    const std::uint64_t p = code.positional_count;
    if (!(code.vararg_index || given <= p) || given < code.required_positional_count || code.has_required_kwonly ||
        rec.defaults.size() != code.default_indices.size())
        return StarEntry::Other;
    const std::vector<ParamSlot>& params = code.parameters;
    const std::uint64_t nlocals = code.local_names ? code.local_names->size() : params.size();
    const std::uint64_t args_at = st.values.size() - npos;
    const std::uint64_t callee_at = args_at - 1;
    const std::uint64_t exceptions = st.active_exceptions.size(), handlers = st.handlers.size(),
                        with = st.with_stack.size();
    if (nlocals < params.size() || (exceptions | handlers | with | callee_at | st.locals.size()) > 0xFFFFFFFFu)
        return StarEntry::Other;
    const std::uint64_t shift = has_receiver && p != 0 ? 1 : 0;
    Value varargs = Value::absent(), varkw = Value::absent();
    if (code.vararg_index) {
        const std::uint64_t used = p - shift;
        const std::uint64_t first = std::min<std::uint64_t>(used, npos);
        const bool receiver_item = has_receiver && p == 0;
        const std::span<const Value> rest(st.values.data() + args_at + first, npos - first);
        // Made at once from the stack when nothing collects and no charge refuses it (the same
        // charges and slot), rooted as the allocation roots it; else allocated. With **kwargs,
        // its empty dict is made with the tuple when neither collects nor is refused.
        if (code.kwarg_index && !receiver_item) varargs = heap.try_tuple_and_empty_dict(rest, ctx.machine.meter, varkw);
        if (varkw.is_present()) {
            // Both made and rooted.
        } else if (varargs = receiver_item ? Value::absent() : heap.try_tuple(rest, ctx.machine.meter);
                   varargs.is_present()) {
            heap.push_root(varargs);
        } else {
            std::vector<Value> extra = heap.take_items((receiver_item ? 1 : 0) + (npos - first));
            if (receiver_item) extra.push_back(receiver);
            for (std::uint64_t j = first; j < npos; ++j) extra.push_back(st.values[args_at + j]);
            auto t = heap.allocate_tuple(std::move(extra), ctx.roots, ctx.machine.meter);
            if (!t) {
                error = std::move(t.error());
                return StarEntry::Failed;
            }
            varargs = *t;
        }
    }
    if (code.kwarg_index && varkw.is_absent()) {
        auto d = heap.allocate_empty_dict(ctx.roots, ctx.machine.meter);
        if (!d) {
            error = std::move(d.error());
            return StarEntry::Failed;
        }
        varkw = *d;
    }
    const std::uint64_t locals_base = st.locals.size();
    Value* slots = st.locals.extend_uninitialized(nlocals);
    // The receiver and the positional values fill the first slots; the rest start unbound.
    const std::uint64_t bound = shift + std::min<std::uint64_t>(npos, p - shift);
    if (shift) slots[0] = receiver;
    for (std::uint64_t j = shift; j < bound; ++j) slots[j] = st.values[args_at + j - shift];
    for (std::uint64_t i = bound; i < nlocals; ++i) slots[i] = Value::absent();
    // Each written whole: kept aside in halves, a copy would read it back whole.
    if (code.vararg_index) put_value(slots[*code.vararg_index], varargs);
    if (code.kwarg_index) put_value(slots[*code.kwarg_index], varkw);
    enter_bound_frame(st, rec, fn_value, locals_base, slots, callee_at, exceptions, handlers, with);
    return StarEntry::Entered;
}

// The outcome of a call star_positional_frame took (Entered or Failed), made in the caller's own
// result.
[[gnu::always_inline]] inline PyResult<StepOutcome> star_entry_outcome(StarEntry e, PyError& error) {
    if (e == StarEntry::Entered) [[likely]]
        return StepOutcome::of(StepOutcome::Refresh);
    return fail(std::move(error));
}

// The frame of a call of the function `fn_value` (its record `rec`) whose positional parameters
// are exactly `receiver` (when present) and the `npos` values on top of the stack, the callee's
// slot beneath them, and that binds nothing else (no *args, **kwargs or scope of its own, no
// generator): its locals grow in place and the frame is entered.
// Kept out of line: inlined, it made the general binding around it slower for every call.
// Its two values come first, both passed in registers (one passed in memory is written there in
// halves and read back whole, which waits for both writes).
[[gnu::noinline]] PyResult<StepOutcome> enter_common_frame(ExecState& st, Value fn_value, Value receiver,
                                                           const FunctionRecord& rec, std::uint64_t npos) {
    const CodeObject& code = *rec.code;
    // The function, kept whole until the frame takes it: kept aside in halves, it would be read
    // back whole.
    Value function;
    put_value(function, fn_value);
    const std::uint64_t given = npos + (receiver.is_present() ? 1 : 0);
    const std::uint64_t args_at = st.values.size() - npos;
    std::uint64_t nlocals = code.local_names ? code.local_names->size() : code.parameters.size();
    std::uint64_t locals_base = st.locals.size();
    // The locals grow in place: the receiver, the arguments, then unbound slots.
    // (The receiver, held in registers, written whole: the method's first load of it reads it so.)
    if (receiver.is_present()) put_value(*st.locals.extend_uninitialized(1), receiver);
    for (std::uint64_t i = args_at, end = st.values.size(); i < end; ++i) st.locals.push_back(st.values[i]);
    for (std::uint64_t i = given; i < nlocals; ++i) st.locals.push_back(Value::absent());
    if (given > nlocals) st.locals.resize(locals_base + nlocals);
    st.values.resize(args_at - 1);
    // The function (a root of the frame) holds its record and so the code object.
    if (!st.push_call_frame(&code, locals_base, rec.closure, rec.globals, function)) {
        st.locals.resize(locals_base);
        return fail(PyError::unsupported("VM stack depth exceeds the frame index range"));
    }
    ++st.call_depth;
    return StepOutcome::of(StepOutcome::Refresh);
}

// The Python function at `fn_value` bound to the arguments on the stack (beneath them the
// callee), then started.
PyResult<StepOutcome> bind_arguments(RuntimeContext& ctx, Value fn_value, Value receiver, std::uint32_t npos,
                                     std::span<const KeywordName> keywords, CallMode mode) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    const HeapSlot* fslot = heap.get_if_object(fn_value);
    const FunctionPayload* fp = fslot ? std::get_if<FunctionPayload>(&fslot->object) : nullptr;
    if (!fp) return fail(PyError::unsupported("bound descriptor is not callable"));
    const FunctionRecord* rec = fp->record.get();
    const CodeObject& code = *rec->code;
    bool generator = code.has_yield || code.is_async;
    if (!generator && st.call_depth >= ExecState::kMaxCallDepth)
        return fail(PyError::exception("RecursionError", "maximum recursion depth exceeded"));
    const std::uint64_t nkw = keywords.size();
    const bool has_receiver = receiver.is_present();
    const std::uint64_t given = npos + (has_receiver ? 1 : 0);
    const std::uint64_t p = code.positional_count;
    const std::uint64_t args_at = st.values.size() - nkw - npos;  // first positional value
    const std::uint64_t callee_at = args_at - 1;
    const std::vector<ParamSlot>& params = code.parameters;

    // A frame call with positional values only of a function that takes *args or **kwargs.
    if (nkw == 0 && mode == CallMode::Frame && !generator && !code.needs_scope &&
        (code.vararg_index || code.kwarg_index)) {
        PyError error;
        if (const StarEntry e = star_positional_frame(ctx, *rec, fn_value, receiver, npos, error);
            e != StarEntry::Other)
            return star_entry_outcome(e, error);
    }

    // The common call: exactly the positional parameters, nothing else to bind.
    if (nkw == 0 && given == p && params.size() == p && mode == CallMode::Frame && !code.vararg_index &&
        !code.kwarg_index && !code.needs_scope && !generator)
        return enter_common_frame(st, fn_value, receiver, *rec, npos);

    // A generator, or a function whose locals live in its own scope (it makes functions), called
    // with exactly its positional parameters: the values go straight into its namespace, as the
    // general binding below puts them there.
    const bool scoped_frame = !generator && code.needs_scope && mode == CallMode::Frame;
    if ((generator || scoped_frame) && nkw == 0 && given == p && params.size() == p && !code.vararg_index &&
        !code.kwarg_index && rec->defaults.size() == code.default_indices.size()) {
        if (scoped_frame && code.local_names && code.local_names->size() >= given) {
            const std::uint64_t exceptions = st.active_exceptions.size(), handlers = st.handlers.size(),
                                with = st.with_stack.size();
            if ((exceptions | handlers | with) <= 0xFFFFFFFFu &&
                push_scoped_frame(st, heap, ctx.machine.meter, *rec, fn_value, receiver, st.values.data() + args_at,
                                  npos, callee_at, std::uint32_t(exceptions), std::uint32_t(handlers),
                                  std::uint32_t(with)) != nullptr)
                return StepOutcome::of(StepOutcome::Refresh);
        }
        const std::uint64_t nlocals = code.local_names ? code.local_names->size() : params.size();
        if (generator && code.generator_fast_locals && code.local_names && given <= nlocals &&
            given <= kFastGeneratorArguments)
            return start_fast_generator(ctx, fn_value, *rec, receiver, args_at, callee_at, nlocals);
        std::array<Value, kInlineArguments> inline_values;
        std::vector<Value> more;
        const std::span<Value> values = positional_values(st, receiver, args_at, inline_values, more);
        st.values.resize(callee_at);
        heap.push_root(fn_value);
        for (const Value& v : values) heap.push_root(v);
        for (std::uint64_t i = values.size(); i < nlocals; ++i) heap.push_root(Value::absent());
        if (generator && code.generator_fast_locals) {
            // The bound values go straight to the generator; its scope keeps unbound slots of the
            // same count.
            auto ns = bind_slots(interp(ctx), ctx.machine.meter, rec->closure, code.local_names, {}, nlocals);
            if (!ns) return fail(std::move(ns.error()));
            auto gen = make_fast_generator(ctx, fn_value, *ns, rec->globals, rec->code, values, nlocals);
            if (!gen) return fail(std::move(gen.error()));
            st.values.push_back(*gen);
            return StepOutcome::of(StepOutcome::Next);
        }
        auto ns = bind_slots(interp(ctx), ctx.machine.meter, rec->closure, code.local_names, values, nlocals);
        if (!ns) return fail(std::move(ns.error()));
        if (generator) {
            auto gen = make_generator(ctx, fn_value, *ns, rec->globals, rec->code);
            if (!gen) return fail(std::move(gen.error()));
            st.values.push_back(*gen);
            return StepOutcome::of(StepOutcome::Next);
        }
        if (!st.push_call_frame(&code, 0, *ns, rec->globals, fn_value))
            return fail(PyError::unsupported("VM stack depth exceeds the frame index range"));
        Frame& frame = st.frames.back();
        frame.fast_locals = 0;
        frame.own_scope = true;
        ++st.call_depth;
        return StepOutcome::of(StepOutcome::Refresh);
    }

    // A frame call bound in place (see `enter_bound_in_place`); any other call (an error among
    // them) takes the general binding.
    if (mode == CallMode::Frame && enter_bound_in_place(st, *rec, fn_value, receiver, npos, keywords))
        return StepOutcome::of(StepOutcome::Refresh);

    // A frame call with keywords of a function that takes *args or **kwargs (a decorator's
    // wrapper called with keywords), when each keyword names a parameter not bound yet or goes to
    // **kwargs once and every parameter is then bound or defaulted: the general binding below,
    // its tuple, key strs and dict made by the same calls in the same order, the slots filled in
    // place. Any other call (an error among them) takes the general binding.
    if (nkw != 0 && nkw <= kInlineArguments && mode == CallMode::Frame && !generator && !code.needs_scope &&
        (code.vararg_index || code.kwarg_index) && (code.vararg_index || given <= p) && params.size() <= 64 &&
        rec->defaults.size() == code.default_indices.size()) {
        const std::uint64_t nlocals = code.local_names ? code.local_names->size() : params.size();
        const std::uint64_t exceptions = st.active_exceptions.size(), handlers = st.handlers.size(),
                            with = st.with_stack.size();
        const std::uint64_t np = params.size();
        const std::uint64_t first_unbound = std::min(given, p);
        std::uint64_t bound = first_unbound >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << first_unbound) - 1;
        std::array<std::uint32_t, kInlineArguments> target;
        bool fits = nlocals >= np && (exceptions | handlers | with | callee_at | st.locals.size()) <= 0xFFFFFFFFu;
        for (std::uint64_t i = 0; i < nkw && fits; ++i) {
            const KeywordName& k = keywords[i];
            std::uint32_t j = 0;
            while (j < np && params[j].symbol != k.symbol) ++j;
            if (k.present != 1) {
                fits = false;
            } else if (j < np && (params[j].kind == ParamKind::PositionalOrKeyword ||
                                  params[j].kind == ParamKind::KeywordOnly)) {
                fits = !((bound >> j) & 1);
                bound |= std::uint64_t(1) << j;
                target[i] = j;
            } else {
                fits = code.kwarg_index.has_value();
                for (std::uint64_t m = 0; m < i && fits; ++m) fits = keywords[m].symbol != k.symbol;
                target[i] = kNoIndex;
            }
        }
        for (std::uint64_t j = 0; j < np && fits; ++j)
            fits = params[j].kind == ParamKind::VarPositional || params[j].kind == ParamKind::VarKeyword ||
                   ((bound >> j) & 1) || params[j].has_default;
        if (fits) {
            Value varargs = Value::absent(), varkw = Value::absent();
            if (code.vararg_index) {
                const std::uint64_t used = p > (has_receiver ? 1 : 0) ? p - (has_receiver ? 1 : 0) : 0;
                const std::uint64_t first = std::min<std::uint64_t>(used, npos);
                // Made at once from the stack as in the call above without keywords.
                varargs = has_receiver && p == 0
                              ? Value::absent()
                              : heap.try_tuple(std::span<const Value>(st.values.data() + args_at + first, npos - first),
                                               ctx.machine.meter);
                if (varargs.is_present()) {
                    heap.push_root(varargs);
                } else {
                    std::vector<Value> extra =
                        heap.take_items((has_receiver && p == 0 ? 1 : 0) + (npos > used ? npos - used : 0));
                    if (has_receiver && p == 0) extra.push_back(receiver);
                    for (std::uint64_t j = first; j < npos; ++j) extra.push_back(st.values[args_at + j]);
                    auto t = new_tuple(ctx, std::move(extra));
                    if (!t) return fail(std::move(t.error()));
                    varargs = *t;
                }
            }
            if (code.kwarg_index) {
                InlineRoom<std::pair<Value, Value>> inline_pairs;
                std::pair<Value, Value>* pairs = inline_pairs.data();
                std::size_t npairs = 0;
                for (std::uint64_t i = 0; i < nkw; ++i) {
                    if (target[i] != kNoIndex) continue;
                    // A short name is an inline str, as make_str makes it.
                    const std::string_view name = heap.symbols.name_of(keywords[i].symbol);
                    Value key = Value::try_inline_str(name);
                    if (key.is_absent()) {
                        auto made = make_str(ctx, std::string(name));
                        if (!made) return fail(std::move(made.error()));
                        key = *made;
                    }
                    std::construct_at(pairs + npairs++, key, st.values[args_at + npos + i]);
                }
                auto d = new_dict(ctx, std::span<const std::pair<Value, Value>>(pairs, npairs));
                if (!d) return fail(std::move(d.error()));
                varkw = *d;
            }
            const std::uint64_t locals_base = st.locals.size();
            Value* slots = st.locals.extend_uninitialized(nlocals);
            for (std::uint64_t i = 0; i < nlocals; ++i) slots[i] = Value::absent();
            const std::uint64_t shift = has_receiver && p != 0 ? 1 : 0;
            if (shift) slots[0] = receiver;
            for (std::uint64_t j = 0; j < npos && j + shift < p; ++j) slots[j + shift] = st.values[args_at + j];
            for (std::uint64_t i = 0; i < nkw; ++i)
                if (target[i] != kNoIndex) slots[target[i]] = st.values[args_at + npos + i];
            if (code.vararg_index) slots[*code.vararg_index] = varargs;
            if (code.kwarg_index) slots[*code.kwarg_index] = varkw;
            enter_bound_frame(st, *rec, fn_value, locals_base, slots, callee_at, exceptions, handlers, with);
            return StepOutcome::of(StepOutcome::Refresh);
        }
    }

    // Keyword targets: the parameter index, or kNoIndex for **kwargs; in line for the usual few.
    std::array<std::uint32_t, kInlineArguments> inline_targets;
    std::vector<std::uint32_t> more_targets;
    std::uint32_t* kw_target = inline_targets.data();
    std::uint64_t kwonly_given = 0;
    if (given > p && !code.vararg_index) {
        for (const KeywordName& k : keywords)
            for (const ParamSlot& ps : params)
                if (ps.symbol == k.symbol && ps.kind == ParamKind::KeywordOnly) ++kwonly_given;
        const std::int64_t defaults = positional_default_count(heap, fn_value, p - code.required_positional_count);
        std::string takes = defaults == 0
                                ? fmt::format("{} positional argument{}", p, plural(p))
                                : fmt::format("from {} to {} positional arguments", std::int64_t(p) - defaults, p);
        std::string middle;
        std::string verb = given == 1 ? "was" : "were";
        if (kwonly_given) {
            middle = fmt::format(" positional argument{} (and {} keyword-only argument{})", plural(given), kwonly_given,
                                 plural(kwonly_given));
            verb = "were";
        }
        return fail(PyError::type_error(fmt::format("{}() takes {} but {}{} {} given", rec->name, takes, given, middle, verb)));
    }
    if (nkw) {
        if (nkw > kInlineArguments) {
            more_targets.resize(nkw);
            kw_target = more_targets.data();
        }
        for (std::uint64_t i = 0; i < nkw; ++i) {
            const KeywordName& k = keywords[i];
            if (k.present != 1) return fail(PyError::unsupported("invalid keyword argument metadata"));
            const auto kname = [&] { return heap.symbols.name_of(k.symbol); };
            auto repeated = [&] {
                for (std::uint64_t j = 0; j < i; ++j)
                    if (keywords[j].symbol == k.symbol) return true;
                return false;
            };
            std::uint32_t found = kNoIndex;
            for (std::uint32_t j = 0; j < params.size(); ++j)
                if (params[j].symbol == k.symbol) {
                    found = j;
                    break;
                }
            ParamKind kind = found == kNoIndex ? ParamKind::VarPositional : params[found].kind;
            if (kind == ParamKind::PositionalOrKeyword || kind == ParamKind::KeywordOnly) {
                if (found < std::min(given, p) || repeated())
                    return fail(PyError::type_error(fmt::format("{}() got multiple values for argument '{}'", rec->name, kname())));
                kw_target[i] = found;
                continue;
            }
            if (!code.kwarg_index) {
                if (kind == ParamKind::PositionalOnly)
                    return fail(PyError::type_error(fmt::format(
                        "{}() got some positional-only arguments passed as keyword arguments: '{}'", rec->name, kname())));
                return fail(PyError::type_error(fmt::format("{}() got an unexpected keyword argument '{}'", rec->name, kname())));
            }
            if (repeated())
                return fail(PyError::type_error(fmt::format("{}() got multiple values for argument '{}'", rec->name, kname())));
            kw_target[i] = kNoIndex;
        }
    }
    // Missing parameters.
    if (given < code.required_positional_count || nkw || code.has_required_kwonly) {
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<std::string_view> missing;
            for (std::uint32_t j = 0; j < params.size(); ++j) {
                const ParamSlot& ps = params[j];
                bool positional = ps.kind == ParamKind::PositionalOnly || ps.kind == ParamKind::PositionalOrKeyword;
                if (pass == 0 ? !positional : ps.kind != ParamKind::KeywordOnly) continue;
                if (j < std::min(given, p) || ps.has_default) continue;
                bool named = false;
                for (std::uint64_t i = 0; i < nkw; ++i) named |= kw_target[i] == j;
                if (!named) missing.push_back(heap.symbols.name_of(ps.symbol));
            }
            if (!missing.empty())
                return fail(PyError::type_error(fmt::format("{}() missing {} required {} argument{}: {}", rec->name,
                                                            missing.size(), pass == 0 ? "positional" : "keyword-only",
                                                            plural(missing.size()), quoted_list(missing))));
        }
    }
    // *args and **kwargs.
    Value varargs = Value::absent(), varkw = Value::absent();
    if (code.vararg_index) {
        std::uint64_t used = p > (has_receiver ? 1 : 0) ? p - (has_receiver ? 1 : 0) : 0;
        // Sized once, from the spares: the tuple keeps this storage.
        std::vector<Value> extra = heap.take_items((has_receiver && p == 0 ? 1 : 0) + (npos > used ? npos - used : 0));
        if (has_receiver && p == 0) extra.push_back(receiver);
        for (std::uint64_t j = std::min<std::uint64_t>(used, npos); j < npos; ++j) extra.push_back(st.values[args_at + j]);
        auto t = new_tuple(ctx, std::move(extra));
        if (!t) return fail(std::move(t.error()));
        varargs = *t;
    }
    if (code.kwarg_index) {
        // In line for the usual few.
        InlineRoom<std::pair<Value, Value>> inline_pairs;
        std::vector<std::pair<Value, Value>> more_pairs;
        std::pair<Value, Value>* pairs = inline_pairs.data();
        if (nkw > kInlineArguments) {
            more_pairs.resize(nkw);
            pairs = more_pairs.data();
        }
        std::size_t npairs = 0;
        for (std::uint64_t i = 0; i < nkw; ++i) {
            if (kw_target[i] != kNoIndex) continue;
            auto key = make_str(ctx, std::string(heap.symbols.name_of(keywords[i].symbol)));
            if (!key) return fail(std::move(key.error()));
            std::construct_at(pairs + npairs++, *key, st.values[args_at + npos + i]);
        }
        auto d = new_dict(ctx, std::span<const std::pair<Value, Value>>(pairs, npairs));
        if (!d) return fail(std::move(d.error()));
        varkw = *d;
    }
    // Local slots.
    std::uint64_t nlocals = code.local_names ? code.local_names->size() : params.size();
    std::uint64_t locals_base = st.locals.size();
    st.locals.resize(locals_base + nlocals, Value::absent());
    Value* slots = st.locals.data() + locals_base;
    std::uint64_t shift = 0;
    if (has_receiver && p != 0) {
        slots[0] = receiver;
        shift = 1;
    }
    for (std::uint64_t j = 0; j < npos && j + shift < p; ++j) slots[j + shift] = st.values[args_at + j];
    for (std::uint64_t i = 0; i < nkw; ++i)
        if (kw_target[i] != kNoIndex) slots[kw_target[i]] = st.values[args_at + npos + i];
    if (code.vararg_index) slots[*code.vararg_index] = varargs;
    if (code.kwarg_index) slots[*code.kwarg_index] = varkw;
    if (rec->defaults.size() != code.default_indices.size()) {
        st.locals.resize(locals_base);
        return fail(PyError::unsupported(fmt::format("{}() has invalid default argument metadata", rec->name)));
    }
    for (std::size_t i = 0; i < code.default_indices.size(); ++i)
        if (slots[code.default_indices[i]].is_absent()) slots[code.default_indices[i]] = rec->defaults[i];
    st.values.resize(callee_at);

    // Generators and functions whose locals live in the heap move the bound slots into a namespace.
    Value own_scope = Value::absent();
    if (generator || code.needs_scope) {
        std::vector<Value> values(st.locals.begin() + std::ptrdiff_t(locals_base), st.locals.end());
        st.locals.resize(locals_base);
        heap.push_root(fn_value);
        for (const Value& v : values) heap.push_root(v);
        auto ns = bind_locals(interp(ctx), ctx.machine.meter, rec->closure, code.local_names, std::move(values), {});
        if (!ns) return fail(std::move(ns.error()));
        own_scope = *ns;
    }
    if (generator) {
        Value ns = own_scope;
        auto gen = make_generator(ctx, fn_value, ns, rec->globals, rec->code);
        if (!gen) return fail(std::move(gen.error()));
        st.values.push_back(*gen);
        return StepOutcome::of(StepOutcome::Next);
    }
    if (mode == CallMode::Frame) {
        // The function (a root of the frame) holds its record and so the code object, as in the
        // common call above.
        constexpr std::uint64_t kMax = 0xFFFFFFFFu;
        const std::uint64_t exceptions = st.active_exceptions.size(), handlers = st.handlers.size(),
                            with = st.with_stack.size(), values = st.values.size();
        if ((exceptions | handlers | with | values | locals_base) > kMax) {
            st.locals.resize(locals_base);
            return fail(PyError::unsupported("VM stack depth exceeds the frame index range"));
        }
        Frame& frame = st.frames.push_slot();
        if (code.needs_scope)
            frame.enter_scoped(&code, own_scope, rec->globals, fn_value, std::uint32_t(exceptions),
                               std::uint32_t(values), std::uint32_t(handlers), std::uint32_t(with));
        else
            frame.enter_call(&code, std::uint32_t(locals_base), rec->closure, rec->globals, fn_value,
                             std::uint32_t(exceptions), std::uint32_t(values), std::uint32_t(handlers),
                             std::uint32_t(with));
        ++st.call_depth;
        return StepOutcome::of(StepOutcome::Refresh);
    }
    FrameDescriptor d{locals_base, rec->closure, rec->globals, fn_value, false, false};
    if (code.needs_scope) d = FrameDescriptor{std::nullopt, own_scope, rec->globals, fn_value, true, false};
    std::shared_ptr<const CodeObject> code_ptr = rec->code;
    ++st.call_depth;
    if (mode == CallMode::Frame) {
        auto frame = st.new_frame(std::move(code_ptr), 0, st.values.size(), d, FrameKind::call());
        if (!frame) {
            --st.call_depth;
            st.locals.resize(locals_base);
            return fail(std::move(frame.error()));
        }
        st.frames.push_back(std::move(*frame));
        return StepOutcome::of(StepOutcome::Refresh);
    }
    std::string name = rec->name;
    SliceResult r = run_code_synchronously(ctx, std::move(code_ptr), d);
    if (st.call_depth > 0) --st.call_depth;
    if (!r) {
        PyError e = std::move(r.error().error);
        auto k = e.kind();
        if (k && *k != ErrorKindTag::Exception && *k != ErrorKindTag::OsError)
            append_error_location(e, name, r.error().position);
        return fail(std::move(e));
    }
    switch (r->kind) {
        case StepOutcome::Return: st.values.push_back(r->value); return StepOutcome::of(StepOutcome::Next);
        case StepOutcome::Halt: st.values.push_back(Value::none()); return StepOutcome::of(StepOutcome::Next);
        case StepOutcome::Exit: return *r;
        case StepOutcome::Yield:
            return fail(PyError::unsupported(fmt::format("unexpected yield in ordinary function {}", name)));
        default: panic(fmt::format("an immediate call cannot end with {}", debug_text(*r)));
    }
}

}  // namespace

[[gnu::hot]]
ScopedEntry enter_scoped_call(RuntimeContext& ctx, const FunctionRecord& rec, Value* callee, std::uint64_t npos,
                              std::uint32_t exceptions, std::uint32_t handlers, std::uint32_t with) {
    ExecState& st = ctx.exec;
    // The record is boxed: it stays where it is when making the scope moves the heap's slots.
    Namespace* ns = push_scoped_frame(st, ctx.heap, ctx.machine.meter, rec, *callee, Value::absent(), callee + 1, npos,
                                      std::uint64_t(callee - st.values.data()), exceptions, handlers, with);
    if (!ns) [[unlikely]]
        return {};
    const std::uint64_t nslots = ns->slots.size();
    return ScopedEntry{rec.code.get(), nslots == 0 ? nullptr : ns->slots.data(), nslots, ns};
}

PyResult<StepOutcome> dispatch_call(RuntimeContext& ctx, std::uint32_t npos, std::span<const KeywordName> keywords,
                                    CallMode mode) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    std::uint64_t nargs = npos + keywords.size();
    if (st.values.size() < frame_value_base(st) + nargs + 1) return fail(stack_effect_error());
    Value callee = st.values[st.values.size() - nargs - 1];
    // Fast path: Python functions and methods over them.
    if (callee.is_object()) {
        const HeapSlot* slot = heap.resolve(callee.handle());
        if (slot) {
            if (slot->kind() == HeapObjectKind::Function) {
                // A generator made at once, as the binding below makes it.
                const FunctionRecord& rec = *std::get_if<FunctionPayload>(&slot->object)->record;
                if (keywords.empty() && fast_generator_call(rec, npos)) {
                    const std::uint64_t args_at = st.values.size() - npos;
                    return start_fast_generator(ctx, callee, rec, Value::absent(), args_at, args_at - 1,
                                                rec.code->local_names->size());
                }
                return bind_arguments(ctx, callee, Value::absent(), npos, keywords, mode);
            }
            if (auto* bm = std::get_if<BoundMethodPayload>(&slot->object); bm && bm->function.is_object()) {
                Value fn = bm->function, self = bm->receiver;
                heap.push_root(callee);
                return bind_arguments(ctx, fn, self, npos, keywords, mode);
            }
        }
    }
    return dispatch_general_call(ctx, callee, npos, keywords, mode);
}

PyResult<StepOutcome> common_bound_frame_call(RuntimeContext& ctx, Value fn, Value receiver, const FunctionRecord& rec,
                                              std::uint32_t npos) {
    return enter_common_frame(ctx.exec, fn, receiver, rec, npos);
}

PyResult<StepOutcome> function_frame_call(RuntimeContext& ctx, Value callee, const FunctionRecord& rec,
                                          std::uint32_t npos) {
    const CodeObject& code = *rec.code;
    if (code.has_yield || code.is_async) return dispatch_call(ctx, npos, {}, CallMode::Frame);
    // A forwarding wrapper's binding at once; the recursion limit is the general binding's.
    if ((code.vararg_index || code.kwarg_index) && !code.needs_scope &&
        ctx.exec.call_depth < ExecState::kMaxCallDepth) {
        PyError error;
        if (const StarEntry e = star_positional_frame(ctx, rec, callee, Value::absent(), npos, error);
            e != StarEntry::Other)
            return star_entry_outcome(e, error);
    }
    return bind_arguments(ctx, callee, Value::absent(), npos, {}, CallMode::Frame);
}

[[gnu::flatten]] bool charge_expanded_call(RuntimeContext& ctx, Value t, Value d, std::uint64_t n, std::uint64_t m) {
    // The general expansion's charges: n units, 16 bytes an item reserved and given back, then
    // 64 bytes of native memory and a unit for each item and keyword pushed; its roots.
    Heap& heap = ctx.heap;
    ResourceMeter& meter = ctx.machine.meter;
    const std::uint64_t pushed = n + m;
    if (n > kInlineArguments || m > kInlineArguments || !meter.has_room(2 * n + m, pushed * kCallArgumentBytes) ||
        !heap.reserve_memory_at_once(pushed * kCallArgumentBytes,
                                     pushed ? std::max<std::uint64_t>(n * sizeof(Value), kCallArgumentBytes) : 0,
                                     meter))
        return false;
    meter.charge_with_room(2 * n + m, 0);
    heap.push_root(t);
    if (d.is_present()) heap.push_root(d);
    heap.push_root(t);
    if (pushed) heap.record_native_charge(pushed * kCallArgumentBytes);
    return true;
}

PyResult<StepOutcome> call_site(RuntimeContext& ctx, const CodeObject& code, std::uint32_t site, bool method,
                                InitEntry* entry) {
    ExecState& st = ctx.exec;
    const CallSiteInfo& info = code.call_sites.at(site);
    std::uint64_t npos = info.positional_count;
    std::uint64_t nkw = info.keyword_names.size();
    std::span<const std::uint8_t> flags = info.flags;
    if (method) {
        std::uint64_t depth = npos + nkw;
        if (depth == 0 || st.values.size() < depth) return fail(PyError::unsupported("stack underflow"));
        Value r = st.values[st.values.size() - depth];
        if (r.is_native() && r.native_kind() == NativeKind::NoReceiver) {
            st.values.erase(st.values.end() - std::ptrdiff_t(depth));
            --npos;
            if (!flags.empty()) flags = flags.subspan(1);
        }
    }
    if (npos + nkw != flags.size()) return fail(PyError::unsupported("invalid bytecode call argument metadata"));
    if (st.values.size() < frame_value_base(st) + npos + nkw + 1) return fail(stack_effect_error());
    // Mostly one or two flags: the first set one ends the search.
    bool starred = false;
    for (std::uint8_t f : flags)
        if (f != 0) {
            starred = true;
            break;
        }
    if (!starred) {
        // A Python function called with keywords is bound at once, as `dispatch_call` binds it
        // (the stack's height is checked above).
        const Value callee = st.values.end()[-std::ptrdiff_t(npos + nkw) - 1];
        if (const HeapSlot* s = nkw != 0 ? ctx.heap.get_if_object(callee) : nullptr) {
            if (s->kind() == HeapObjectKind::Function) {
                // Bound in place at once when it can be, as the binding would first try it.
                if (st.call_depth < ExecState::kMaxCallDepth &&
                    enter_bound_in_place(st, *std::get_if<FunctionPayload>(&s->object)->record, callee,
                                         Value::absent(), npos, info.keyword_names))
                    return StepOutcome::of(StepOutcome::Refresh);
                return bind_arguments(ctx, callee, Value::absent(), std::uint32_t(npos), info.keyword_names,
                                      CallMode::Frame);
            }
            // A class, as `dispatch_call` reaches it.
            if (PyResult<StepOutcome> out;
                s->kind() == HeapObjectKind::Class &&
                keyword_class_call(ctx, callee, std::uint32_t(npos), info.keyword_names, CallMode::Frame, out, entry))
                return out;
        }
        return dispatch_call(ctx, std::uint32_t(npos), info.keyword_names, CallMode::Frame);
    }
    // `f(*t)` and `f(*t, **d)` of a builtin tuple of a few items and a builtin dict of a few
    // entries keyed by strs already interned (a forwarding wrapper's call): the expansion below,
    // its charges made in one step when none of them collects and the meter has room for all;
    // the general expansion otherwise.
    if (npos == 1 && flags[0] == 1 &&
        (nkw == 0 || (nkw == 1 && flags[1] == 1 && info.keyword_names[0].present == 0))) {
        Heap& heap = ctx.heap;
        const Value t = st.values[st.values.size() - 1 - nkw];
        const Value d = nkw ? st.values.back() : Value::absent();
        const HeapSlot* ts = heap.get_if_object(t);
        const HeapSlot* ds = nkw ? heap.get_if_object(d) : nullptr;
        const DictTable* table = ds && ds->kind() == HeapObjectKind::Dict && ds->type_id < kFirstProgramType
                                     ? std::get_if<DictPayload>(&ds->object)->table.get()
                                     : nullptr;
        if (ts && ts->kind() == HeapObjectKind::Tuple && ts->type_id < kFirstProgramType &&
            (nkw == 0 || (table && table->live_count <= kInlineArguments))) {
            const std::span<const Value> items = std::get<TuplePayload>(ts->object).items;
            const std::uint64_t n = items.size();
            // The keywords the dict's entries give, in its order: each key a str whose name is
            // interned already (interning charges nothing then); distinct, as a dict's keys are.
            std::array<KeywordName, kInlineArguments> names;
            InlineRoom<Value> kw_values;
            std::uint64_t m = 0;
            bool keyed = true;
            if (table && table->live_count != 0)
                table->for_each_live([&](const DictSlot& e) {
                    if (!keyed) return;
                    std::string_view text;
                    if (e.key.is_inline_str()) {
                        text = e.key.inline_str();
                    } else if (const HeapSlot* ks = heap.get_if_object(e.key); ks && ks->kind() == HeapObjectKind::Str) {
                        text = std::get_if<HeapStr>(&ks->object)->text;
                    } else {
                        keyed = false;
                        return;
                    }
                    const std::optional<Symbol> s = heap.symbols.lookup(text);
                    if (!s || m == kInlineArguments) {
                        keyed = false;
                        return;
                    }
                    names[m] = KeywordName{1, *s};
                    kw_values.data()[m++] = e.value;
                });
            if (keyed && charge_expanded_call(ctx, t, d, n, m)) {
                // The items pushed straight from the tuple, which nothing here moves: a copy of
                // their few bytes through memcpy starts slower than it copies.
                st.values.resize(st.values.size() - 1 - nkw);
                for (std::uint64_t j = 0; j < n; ++j) st.values.push_back(items[j]);
                for (std::uint64_t j = 0; j < m; ++j) st.values.push_back(kw_values.data()[j]);
                const std::span<const KeywordName> keywords(names.data(), m);
                // A Python function is bound at once, as `dispatch_call` binds it; one given
                // exactly its positional parameters (a wrapper forwarding its values to the
                // function it wraps, mostly) enters the binding's common frame.
                const Value callee = st.values.end()[-std::ptrdiff_t(n + m) - 1];
                if (const HeapSlot* fs = callee.is_object() ? heap.resolve(callee.handle()) : nullptr;
                    fs && fs->kind() == HeapObjectKind::Function) {
                    const FunctionRecord& rec = *std::get_if<FunctionPayload>(&fs->object)->record;
                    const CodeObject& callee_code = *rec.code;
                    const bool generator = callee_code.has_yield || callee_code.is_async;
                    if (m == 0 && !generator && !callee_code.vararg_index && !callee_code.kwarg_index &&
                        !callee_code.needs_scope && n == callee_code.positional_count &&
                        callee_code.parameters.size() == n && st.call_depth < ExecState::kMaxCallDepth)
                        return enter_common_frame(st, callee, Value::absent(), rec, n);
                    if (!generator || m != 0)
                        return bind_arguments(ctx, callee, Value::absent(), std::uint32_t(n), keywords, CallMode::Frame);
                }
                return dispatch_call(ctx, std::uint32_t(n), keywords, CallMode::Frame);
            }
        }
    }
    {
        auto handed = hand_over_unpacking_call(ctx, npos, flags, info.keyword_names);
        if (!handed) return fail(std::move(handed.error()));
        if (*handed) return **handed;
    }

    // Expand *iterable and **mapping arguments.
    Heap& heap = ctx.heap;
    // The call's values, held here while the stack is rebuilt: in line for the usual few.
    InlineRoom<Value> inline_args;
    std::vector<Value> more_args;
    Value* args = inline_args.data();
    if (npos + nkw > kInlineArguments) {
        more_args.assign(st.values.end() - std::ptrdiff_t(npos + nkw), st.values.end());
        args = more_args.data();
    } else {
        std::copy(st.values.end() - std::ptrdiff_t(npos + nkw), st.values.end(), args);
    }
    for (std::uint64_t i = 0; i < npos + nkw; ++i) heap.push_root(args[i]);
    st.values.resize(st.values.size() - npos - nkw);
    std::uint64_t pushed = 0;
    for (std::uint64_t i = 0; i < npos; ++i) {
        if (!flags[i]) {
            if (auto c = charge_argument(ctx); !c) return fail(std::move(c.error()));
            st.values.push_back(args[i]);
            ++pushed;
            continue;
        }
        // A tuple or list of a few items: collect_iterable's steps and charges, the items copied
        // in line in place of a vector made for them.
        if (const HeapSlot* s = heap.get_if_object(args[i]);
            s && (s->kind() == HeapObjectKind::Tuple || s->kind() == HeapObjectKind::List)) {
            const std::optional<SequenceItems> seq = sequence_items(s->object);
            if (seq && seq->size() <= kInlineArguments) {
                const std::size_t n = seq->size();
                heap.push_root(args[i]);
                if (auto c = python_charge_work(ctx.machine.meter, n); !c) return fail(std::move(c.error()));
                const std::uint64_t bytes = std::uint64_t(n) * sizeof(Value);
                if (auto c = heap.reserve_memory(bytes, nullptr, ctx.roots, ctx.machine.meter); !c)
                    return fail(std::move(c.error()));
                InlineRoom<Value> held;
                const SequenceItems now = *sequence_items(heap.get_if_object(args[i])->object);
                std::copy(now.begin(), now.end(), held.data());
                ctx.machine.meter.release_memory(bytes);
                for (std::size_t j = 0; j < n; ++j) {
                    if (auto c = charge_argument(ctx); !c) return fail(std::move(c.error()));
                    st.values.push_back(held.data()[j]);
                    ++pushed;
                }
                continue;
            }
        }
        auto items = collect_iterable(ctx, args[i]);
        if (!items) return fail(std::move(items.error()));
        for (const Value& v : *items) {
            if (auto c = charge_argument(ctx); !c) return fail(std::move(c.error()));
            st.values.push_back(v);
            ++pushed;
        }
    }
    std::vector<KeywordName> names;
    // Room for the usual few at once.
    if (nkw) names.reserve(kInlineArguments);
    auto merge = [&](Symbol s, Value v) -> PyStatus {
        for (const KeywordName& k : names)
            if (k.symbol == s)
                return fail(PyError::type_error(
                    fmt::format("got multiple values for keyword argument '{}'", heap.symbols.name_of(s))));
        if (auto c = charge_argument(ctx); !c) return c;
        names.push_back(KeywordName{1, s});
        st.values.push_back(v);
        return {};
    };
    for (std::uint64_t i = 0; i < nkw; ++i) {
        const KeywordName& k = info.keyword_names[i];
        std::uint8_t flag = flags[npos + i];
        Value v = args[npos + i];
        if (k.present == 1 && flag == 0) {
            if (auto m = merge(k.symbol, v); !m) return fail(std::move(m.error()));
            continue;
        }
        if (k.present != 0 || flag != 1) return fail(PyError::unsupported("invalid keyword argument metadata"));
        const HeapSlot* slot = heap.get_if_object(v);
        const DictTable* table = slot ? dict_table_of(const_cast<HeapObject&>(slot->object)) : nullptr;
        std::vector<std::pair<Value, Value>> items;
        if (table && !(slot->type_id >= kFirstProgramType && dict_iterates_own_way(ctx, v))) {
            items.reserve(table->live_count);
            table->for_each_live([&](const DictSlot& s) { items.emplace_back(s.key, s.value); });
        } else {
            // Any other mapping: an object's __dict__, or what keys() and subscription give.
            auto mapped = v.is_object() ? mapping_view(ctx, v) : PyResult<std::optional<MappingPairs>>();
            if (!mapped) return fail(std::move(mapped.error()));
            if (!*mapped) {
                auto tn = type_name(ctx, v);
                if (!tn) return fail(std::move(tn.error()));
                return fail(PyError::type_error(fmt::format("argument after ** must be a mapping, not {}", *tn)));
            }
            items = std::move(**mapped);
        }
        for (const auto& [key, value] : items) {
            auto text = str_view(heap, key);
            if (!text) return fail(std::move(text.error()));
            if (!*text) return fail(PyError::type_error("keywords must be strings"));
            auto s = heap.symbols.intern(**text, ctx.machine.meter);
            if (!s) return fail(std::move(s.error()));
            if (auto m = merge(*s, value); !m) return fail(std::move(m.error()));
        }
    }
    return dispatch_call(ctx, std::uint32_t(pushed), names, CallMode::Frame);
}

namespace {

// plain_callee's steps, inline for call_immediate.
[[gnu::always_inline]] inline PlainCallee find_plain_callee(const Heap& heap, Value callee, std::uint64_t npos) {
    if (!callee.is_object()) return {};
    const HeapSlot* slot = heap.resolve(callee.handle());
    if (!slot) return {};
    Value fn = callee, receiver = Value::absent();
    if (slot->kind() != HeapObjectKind::Function) {
        const auto* bm = std::get_if<BoundMethodPayload>(&slot->object);
        if (!bm || !bm->function.is_object()) return {};
        fn = bm->function, receiver = bm->receiver;
        slot = heap.resolve(fn.handle());
        if (!slot) return {};
    }
    const FunctionPayload* fp = std::get_if<FunctionPayload>(&slot->object);
    if (!fp) return {};
    const FunctionRecord* rec = fp->record.get();
    const CodeObject& code = *rec->code;
    const std::uint64_t given = npos + (receiver.is_present() ? 1 : 0);
    const std::uint64_t p = code.positional_count;
    switch (code.plain_shape) {
        case PlainShape::None: return {};
        case PlainShape::Exact:
            if (given != p) return {};
            break;
        case PlainShape::Varargs:
            if (given < p) return {};
            break;
    }
    if (rec->defaults.size() != code.default_indices.size()) return {};
    return PlainCallee{rec, fn, receiver};
}

}  // namespace

PlainCallee plain_callee(const Heap& heap, Value callee, std::uint64_t npos) {
    return find_plain_callee(heap, callee, npos);
}

namespace {

// The `*args` tuple of a plain callee: the given arguments past its positional parameters.
PyResult<Value> plain_varargs(RuntimeContext& ctx, const PlainCallee& target, std::span<const Value> positional) {
    const bool has_receiver = target.receiver.is_present();
    const std::uint64_t npos = positional.size(), p = target.rec->code->positional_count;
    const std::uint64_t given = npos + (has_receiver ? 1 : 0);
    const std::uint64_t used = p > (has_receiver ? 1 : 0) ? p - (has_receiver ? 1 : 0) : 0;
    if (!(has_receiver && p == 0)) {
        // Made at once from the arguments when nothing collects and no charge refuses it (the
        // same charges and slot), rooted as the allocation roots it.
        const std::uint64_t first = std::min(used, npos);
        if (const Value t = ctx.heap.try_tuple(positional.subspan(first), ctx.machine.meter); t.is_present()) {
            ctx.heap.push_root(t);
            return t;
        }
    }
    // Storage a freed tuple of that room left, if any.
    std::vector<Value> extra = given > p ? ctx.heap.take_items(given - p) : std::vector<Value>();
    if (has_receiver && p == 0) extra.push_back(target.receiver);
    for (std::uint64_t j = std::min(used, npos); j < npos; ++j) extra.push_back(positional[j]);
    return new_tuple(ctx, std::move(extra));
}

// A plain callee's locals, pushed and filled: the receiver and the positional parameters, the
// `*args` tuple, then the defaults of what is still unbound. Their base on the locals stack.
std::uint64_t push_plain_locals(ExecState& st, const PlainCallee& target, std::span<const Value> positional,
                                Value varargs) {
    const FunctionRecord* rec = target.rec;
    const CodeObject& code = *rec->code;
    const std::uint64_t p = code.positional_count;
    const std::uint64_t nlocals = code.local_names ? code.local_names->size() : code.parameters.size();
    const std::uint64_t locals_base = st.locals.size();
    Value* slots = st.locals.extend_uninitialized(nlocals);
    if (!code.vararg_index && code.default_indices.empty()) {
        // The common plain call: exactly the positional parameters are given.
        std::uint64_t i = 0;
        if (target.receiver.is_present()) slots[i++] = target.receiver;
        std::copy_n(positional.data(), p - i, slots + i);
        fill_unbound(slots, p, nlocals);
        return locals_base;
    }
    std::uint64_t i = 0;
    if (target.receiver.is_present() && p != 0) slots[i++] = target.receiver;
    for (std::uint64_t j = 0; j < positional.size() && i < p; ++j) slots[i++] = positional[j];
    for (; i < nlocals; ++i) slots[i] = Value::absent();
    if (code.vararg_index) slots[*code.vararg_index] = varargs;
    for (std::size_t d = 0; d < code.default_indices.size(); ++d)
        if (slots[code.default_indices[d]].is_absent()) slots[code.default_indices[d]] = rec->defaults[d];
    return locals_base;
}

// The immediate call of a plain callee: the locals and the frame are set up in place, with the
// effects and outcomes of the general binding. Inline in call_immediate.
[[gnu::always_inline]] inline PyResult<Value> immediate_plain_call(RuntimeContext& ctx, Value callee,
                                                                   const PlainCallee& target,
                                                                   std::span<const Value> positional) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    const FunctionRecord* rec = target.rec;
    const CodeObject& code = *rec->code;
    const Value fn = target.fn;
    if (target.receiver.is_present()) heap.push_root(callee);
    if (st.call_depth >= ExecState::kMaxCallDepth)
        return fail(PyError::exception("RecursionError", "maximum recursion depth exceeded"));
    std::uint64_t locals_base;
    if (!target.receiver.is_present() && code.plain_shape == PlainShape::Exact) [[likely]] {
        // The commonest call (a function, or an initialiser given the instance): exactly its
        // positional parameters, set in place (so no default applies).
        // push_exact_locals' steps, the values copied one by one (there are few).
        const std::uint64_t nlocals = code.local_names ? code.local_names->size() : code.parameters.size();
        const std::uint64_t given = code.positional_count;
        locals_base = st.locals.size();
        Value* slots = st.locals.extend_uninitialized(nlocals);
        for (std::uint64_t i = 0; i < given; ++i) slots[i] = positional[i];
        fill_unbound(slots, given, nlocals);
    } else if (code.plain_shape == PlainShape::Exact) {
        // A method over such a function (a with statement's __enter__ and __exit__): the
        // receiver, then the positional parameters, as push_plain_locals sets them.
        const std::uint64_t nlocals = code.local_names ? code.local_names->size() : code.parameters.size();
        const std::uint64_t p = code.positional_count;
        locals_base = st.locals.size();
        Value* slots = st.locals.extend_uninitialized(nlocals);
        slots[0] = target.receiver;
        for (std::uint64_t i = 1; i < p; ++i) slots[i] = positional[i - 1];
        fill_unbound(slots, p, nlocals);
    } else {
        Value varargs = Value::absent();
        if (code.vararg_index) {
            // The callee and the arguments stay on the value stack while the tuple is made.
            const std::uint64_t height = st.values.size();
            st.values.push_back(callee);
            for (const Value& v : positional) st.values.push_back(v);
            auto t = plain_varargs(ctx, target, positional);
            st.values.resize(height);
            if (!t) return fail(std::move(t.error()));
            varargs = *t;
        }
        locals_base = push_plain_locals(st, target, positional, varargs);
    }
    ++st.call_depth;
    SliceResult r = run_plain_function_synchronously(ctx, code, locals_base, *rec, fn);
    if (st.call_depth > 0) --st.call_depth;
    // The common end, a return, as plain_call_result gives it.
    if (r && r->kind == StepOutcome::Return) [[likely]]
        return heap.clone_value(r->value);
    return plain_call_result(ctx, *rec, std::move(r));
}

}  // namespace

PyResult<Value> plain_immediate_call(RuntimeContext& ctx, Value callee, const PlainCallee& target,
                                     std::span<const Value> positional) {
    return immediate_plain_call(ctx, callee, target, positional);
}

PyResult<Value> plain_call_result(RuntimeContext& ctx, const FunctionRecord& function, SliceResult r) {
    Heap& heap = ctx.heap;
    const FunctionRecord* rec = &function;
    if (!r) {
        PyError e = std::move(r.error().error);
        auto k = e.kind();
        if (k && *k != ErrorKindTag::Exception && *k != ErrorKindTag::OsError)
            append_error_location(e, rec->name, r.error().position);
        return fail(std::move(e));
    }
    switch (r->kind) {
        case StepOutcome::Return: return heap.clone_value(r->value);
        case StepOutcome::Halt: return heap.clone_value(Value::none());
        case StepOutcome::Exit: {
            PyError e = PyError::make(ErrorKindTag::Exit, fmt::format("callable exited with status {}", r->status));
            e.detail()->code = r->status;
            return fail(std::move(e));
        }
        case StepOutcome::Yield:
            return fail(PyError::unsupported(fmt::format("unexpected yield in ordinary function {}", rec->name)));
        default: panic(fmt::format("an immediate call cannot end with {}", debug_text(*r)));
    }
}

PyResult<StepOutcome> plain_frame_call(RuntimeContext& ctx, const PlainCallee& target, std::uint32_t npos) {
    ExecState& st = ctx.exec;
    const FunctionRecord* rec = target.rec;
    const CodeObject& code = *rec->code;
    const std::uint64_t args_at = st.values.size() - npos;
    auto arguments = [&] { return std::span<const Value>(st.values.data() + args_at, npos); };
    if (target.receiver.is_present()) ctx.heap.push_root(st.values[args_at - 1]);
    if (st.call_depth >= ExecState::kMaxCallDepth)
        return fail(PyError::exception("RecursionError", "maximum recursion depth exceeded"));
    Value varargs = Value::absent();
    std::uint64_t locals_base;
    if (code.vararg_index && !target.receiver.is_present() && code.default_indices.empty()) {
        // A function given its positional parameters and more (next(it, default)'s helper):
        // the `*args` tuple made at once from the values past them, as plain_varargs makes it,
        // then the locals as push_plain_locals sets them.
        const std::uint64_t p = code.positional_count;
        varargs = ctx.heap.try_tuple(arguments().subspan(p), ctx.machine.meter);
        if (varargs.is_present()) {
            ctx.heap.push_root(varargs);
        } else {
            auto t = plain_varargs(ctx, target, arguments());
            if (!t) return fail(std::move(t.error()));
            varargs = *t;
        }
        const std::uint64_t nlocals = code.local_names ? code.local_names->size() : code.parameters.size();
        locals_base = st.locals.size();
        Value* slots = st.locals.extend_uninitialized(nlocals);
        std::copy_n(st.values.data() + args_at, p, slots);
        fill_unbound(slots, p, nlocals);
        slots[*code.vararg_index] = varargs;
    } else {
        if (code.vararg_index) {
            // Made while the callee and the arguments are still on the value stack.
            auto t = plain_varargs(ctx, target, arguments());
            if (!t) return fail(std::move(t.error()));
            varargs = *t;
        }
        locals_base = push_plain_locals(st, target, arguments(), varargs);
    }
    st.values.resize(args_at - 1);
    if (!st.push_call_frame(&code, locals_base, rec->closure, rec->globals, target.fn)) {
        st.locals.resize(locals_base);
        return fail(PyError::unsupported("VM stack depth exceeds the frame index range"));
    }
    ++st.call_depth;
    return StepOutcome::of(StepOutcome::Refresh);
}

namespace {

// call_immediate of any callee but a plain one given no keywords: through the general call.
[[gnu::noinline]] PyResult<Value> call_immediate_general(RuntimeContext& ctx, Value callee,
                                                         std::span<const Value> positional,
                                                         std::span<const std::pair<Symbol, Value>> keywords) {
    ExecState& st = ctx.exec;
    std::uint64_t height = st.values.size();
    st.values.push_back(callee);
    for (const Value& v : positional) st.values.push_back(v);
    std::vector<KeywordName> names;
    names.reserve(keywords.size());
    for (const auto& [s, v] : keywords) {
        names.push_back(KeywordName{1, s});
        st.values.push_back(v);
    }
    auto r = dispatch_call(ctx, std::uint32_t(positional.size()), names, CallMode::Immediate);
    if (!r) {
        if (st.values.size() > height) st.values.resize(height);
        return fail(std::move(r.error()));
    }
    if (r->kind == StepOutcome::Exit) {
        if (st.values.size() > height) st.values.resize(height);
        PyError e = PyError::make(ErrorKindTag::Exit, fmt::format("callable exited with status {}", r->status));
        e.detail()->code = r->status;
        return fail(std::move(e));
    }
    if (r->kind != StepOutcome::Next || st.values.size() != height + 1)
        panic("an immediate call leaves exactly its result");
    Value v = st.values.back();
    st.values.pop_back();
    return ctx.heap.clone_value(v);
}

}  // namespace

namespace {

// The most locals a scoped function called directly from native code may have: its values are
// gathered in line before its scope is made.
constexpr std::size_t kScopedLocals = 32;

// The record of the Python function at `callee`; null for any other value.
const FunctionRecord* python_function_record(const Heap& heap, Value callee) {
    if (!callee.is_object()) return nullptr;
    const HeapSlot* slot = heap.resolve(callee.handle());
    const FunctionPayload* fp = slot ? std::get_if<FunctionPayload>(&slot->object) : nullptr;
    return fp ? fp->record.get() : nullptr;
}

// A Python function (no method) given `npos` positional values, at least its required ones and
// fewer than all its positional parameters, the rest taking their defaults (no star parameters,
// keyword-only parameters without defaults, scope of its own or generator): its record; null
// for any other callee.
const FunctionRecord* defaulted_function(const Heap& heap, Value callee, std::uint64_t npos) {
    const FunctionRecord* rec = python_function_record(heap, callee);
    if (!rec) return nullptr;
    const CodeObject& code = *rec->code;
    if (code.plain_shape != PlainShape::Exact || npos >= code.positional_count ||
        npos < code.required_positional_count || rec->defaults.size() != code.default_indices.size())
        return nullptr;
    return rec;
}

// `call_immediate` of such a function, its locals set in place as the general binding sets them:
// the values given, then the defaults of the parameters left.
PyResult<Value> immediate_defaulted_call(RuntimeContext& ctx, Value fn, const FunctionRecord& rec,
                                         std::span<const Value> positional) {
    ExecState& st = ctx.exec;
    const CodeObject& code = *rec.code;
    if (st.call_depth >= ExecState::kMaxCallDepth)
        return fail(PyError::exception("RecursionError", "maximum recursion depth exceeded"));
    const std::uint64_t locals_base = push_exact_locals(st, code, positional);
    Value* slots = st.locals.data() + locals_base;
    for (std::size_t d = 0; d < code.default_indices.size(); ++d)
        if (code.default_indices[d] >= positional.size()) slots[code.default_indices[d]] = rec.defaults[d];
    ++st.call_depth;
    SliceResult r = run_plain_function_synchronously(ctx, code, locals_base, rec, fn);
    if (st.call_depth > 0) --st.call_depth;
    if (r && r->kind == StepOutcome::Return) [[likely]]
        return ctx.heap.clone_value(r->value);
    return plain_call_result(ctx, rec, std::move(r));
}

// A Python function (no method) whose locals live in a scope of its own (it makes a closure or
// a generator expression), given `npos` positional values, at least its required ones and at
// most its positional parameters, the rest taking their defaults (no star parameters, keyword-only
// parameters without defaults, or generator): its record; null for any other callee.
const FunctionRecord* scoped_function(const Heap& heap, Value callee, std::uint64_t npos) {
    const FunctionRecord* rec = python_function_record(heap, callee);
    if (!rec) return nullptr;
    const CodeObject& code = *rec->code;
    if (!code.needs_scope || !code.local_names || code.local_names->size() < code.parameters.size() ||
        code.local_names->size() > kScopedLocals || code.vararg_index || code.kwarg_index || code.has_yield ||
        code.is_async || code.has_required_kwonly || npos > code.positional_count ||
        npos < code.required_positional_count || rec->defaults.size() != code.default_indices.size())
        return nullptr;
    return rec;
}

// The synchronous run's frame of such a function (`code` of record `rec`), its locals in the scope
// `scope` just made, left for the caller's loop as `enter_for_caller_loop` leaves a plain one:
// `entry` says what it runs, its end Call and its value the call's.
void enter_scoped_for_caller_loop(RuntimeContext& ctx, const CodeObject& code, const FunctionRecord& rec, Value fn,
                                  Value scope, InitEntry& entry) {
    ExecState& st = ctx.exec;
    const std::size_t depth = st.frames.size();
    Frame& f = st.frames.push_slot();
    f.enter_scoped(&code, scope, rec.globals, fn, std::uint32_t(st.active_exceptions.size()),
                   std::uint32_t(st.values.size()), std::uint32_t(st.handlers.size()),
                   std::uint32_t(st.with_stack.size()));
    f.kind = FrameKind::entry();
    ++st.synchronous_depth;
    entry = InitEntry{&code, &rec, Value::absent(), 0, ctx.scope_depth, depth};
    ctx.scope_depth = ctx.heap.root_depth();
}

// `call_immediate` of such a function, as the general binding makes it: its locals (the values
// given, the defaults of the parameters left, the rest unbound) rooted after the function and put
// in a new scope under its closure, then the body run to its end. With `entry`, a run that would
// begin with a slice of the loop's fast paths is left for the caller's loop (absent returned).
PyResult<Value> immediate_scoped_call(RuntimeContext& ctx, Value fn, const FunctionRecord& rec,
                                      std::span<const Value> positional, InitEntry* entry) {
    ExecState& st = ctx.exec;
    Heap& heap = ctx.heap;
    const CodeObject& code = *rec.code;
    if (st.call_depth >= ExecState::kMaxCallDepth)
        return fail(PyError::exception("RecursionError", "maximum recursion depth exceeded"));
    const std::size_t nlocals = code.local_names->size();
    // Raw room: only the first nlocals values are written and read.
    alignas(Value) std::byte room[kScopedLocals * sizeof(Value)];
    Value* values = reinterpret_cast<Value*>(room);
    std::uninitialized_copy(positional.begin(), positional.end(), values);
    std::uninitialized_fill(values + positional.size(), values + nlocals, Value::absent());
    for (std::size_t d = 0; d < code.default_indices.size(); ++d)
        if (code.default_indices[d] >= positional.size()) values[code.default_indices[d]] = rec.defaults[d];
    heap.push_root(fn);
    for (std::size_t i = 0; i < nlocals; ++i) heap.push_root(values[i]);
    auto ns = bind_scope(interp(ctx), ctx.machine.meter, rec.closure, code.local_names,
                         std::span<const Value>(values, nlocals));
    if (!ns) return fail(std::move(ns.error()));
    ++st.call_depth;
    // The checks of the run's first slice, made once the scope (and any collection it took) is
    // made, as the run makes them.
    if (entry && code_starts_in_loop(code) && nested_slice_begins_in_loop(ctx, 0)) {
        enter_scoped_for_caller_loop(ctx, code, rec, fn, *ns, *entry);
        return Value::absent();
    }
    SliceResult r = run_scoped_function_synchronously(ctx, code, *ns, rec, fn);
    if (st.call_depth > 0) --st.call_depth;
    if (r && r->kind == StepOutcome::Return) [[likely]]
        return heap.clone_value(r->value);
    return plain_call_result(ctx, rec, std::move(r));
}

}  // namespace

const FunctionRecord* scoped_immediate_record(const Heap& heap, Value callee, std::uint64_t npos) {
    return scoped_function(heap, callee, npos);
}

PyResult<Value> scoped_immediate_call(RuntimeContext& ctx, Value fn, const FunctionRecord& rec,
                                      std::span<const Value> positional, InitEntry* entry) {
    return immediate_scoped_call(ctx, fn, rec, positional, entry);
}

bool enter_immediate_call(RuntimeContext& ctx, Value callee, std::span<const Value> positional, InitEntry& entry) {
    ExecState& st = ctx.exec;
    const PlainCallee target = find_plain_callee(ctx.heap, callee, positional.size());
    if (!target.rec || target.receiver.is_present()) return false;
    const CodeObject& code = *target.rec->code;
    // The checks of immediate_plain_call's commonest call and of the run's first slice, made
    // before anything changes (the locals would begin at the stack's end).
    if (code.vararg_index || !code.default_indices.empty() || st.call_depth >= ExecState::kMaxCallDepth ||
        !code_starts_in_loop(code) || !nested_slice_begins_in_loop(ctx, st.locals.size()))
        return false;
    const std::uint64_t locals_base = push_exact_locals(st, code, positional);
    ++st.call_depth;
    enter_for_caller_loop(ctx, target, Value::absent(), locals_base, entry);
    return true;
}

bool instance_call_method(Interpreter& in, const Heap& heap, const HeapSlot& s, Value& cls, Value& method) {
    constexpr auto kSlot = std::uint32_t(DunderSlot::Call);
    const TypeId type = s.type_id;
    if (const Interpreter::DunderSite* site = in.find_dunder_site(type, kSlot, in.type_site_key(type), kSlot)) {
        if (site->kind != 1) return false;
        cls = site->cls;
        method = site->value;
        return true;
    }
    auto rec = in.types.get(type);
    if (!rec || (*rec)->origin != TypeOrigin::Program || (*rec)->class_value.is_absent()) return false;
    cls = (*rec)->class_value;
    const ClassRecord* c = class_record_of(heap, cls);
    if (!c) return false;
    const Symbol name = in.types.dunder_symbols()[kSlot];
    const Value* found = c->namespace_.get(name);
    for (std::size_t i = 0; !found && i < c->mro.size(); ++i)
        if (const ClassRecord* r = class_record_of(heap, c->mro[i])) found = r->namespace_.get(name);
    in.dunder_site_to_fill(type, kSlot, kSlot) =
        Interpreter::DunderSite{in.type_site_key(type), kSlot, found ? 1u : 2u, cls, found ? *found : Value()};
    if (!found) return false;
    method = *found;
    return true;
}

namespace {

// The most positional values an instance's call from native code takes without the value stack.
constexpr std::size_t kInstanceCallValues = 8;

// call_immediate of a plain instance of a program class whose class defines __call__, given
// positional values only: the general call's charge and roots (the values, the instance, its
// class, the method), its immediate call of the method with the instance first and the clone of
// its result, without the value stack, the native call and their vectors. None, with nothing
// changed, for any other call.
std::optional<PyResult<Value>> immediate_instance_call(RuntimeContext& ctx, Value callee,
                                                       std::span<const Value> positional) {
    Heap& heap = ctx.heap;
    const HeapSlot* s = callee.is_object() ? heap.resolve(callee.handle()) : nullptr;
    if (!s || s->kind() != HeapObjectKind::Object || s->type_id < kFirstProgramType ||
        positional.size() >= kInstanceCallValues)
        return std::nullopt;
    Value cls, method;
    if (!instance_call_method(interp(ctx), heap, *s, cls, method)) return std::nullopt;
    if (auto c = python_charge_work(ctx.machine.meter, positional.size()); !c) return fail(std::move(c.error()));
    // Raw room: only the instance and the values given are written and read.
    alignas(Value) std::byte room[kInstanceCallValues * sizeof(Value)];
    Value* values = reinterpret_cast<Value*>(room);
    std::construct_at(values, callee);
    std::uninitialized_copy(positional.begin(), positional.end(), values + 1);
    for (const Value& v : positional) heap.push_root(v);
    heap.push_root(callee);
    heap.push_root(cls);
    heap.push_root(method);
    auto r = call_immediate(ctx, method, std::span<const Value>(values, positional.size() + 1), {});
    if (!r) return r;
    return heap.clone_value(*r);
}

// call_immediate of a callee that is not plain, or is given keywords.
[[gnu::noinline]] PyResult<Value> call_immediate_unplain(RuntimeContext& ctx, Value callee,
                                                         std::span<const Value> positional,
                                                         std::span<const std::pair<Symbol, Value>> keywords) {
    if (keywords.empty()) {
        if (auto r = immediate_instance_call(ctx, callee, positional)) return std::move(*r);
        if (const FunctionRecord* rec = defaulted_function(ctx.heap, callee, positional.size()))
            return immediate_defaulted_call(ctx, callee, *rec, positional);
        if (const FunctionRecord* rec = scoped_function(ctx.heap, callee, positional.size()))
            return immediate_scoped_call(ctx, callee, *rec, positional, nullptr);
    }
    return call_immediate_general(ctx, callee, positional, keywords);
}

}  // namespace

PyResult<Value> call_immediate(RuntimeContext& ctx, Value callee, std::span<const Value> positional,
                               std::span<const std::pair<Symbol, Value>> keywords) {
    if (keywords.empty()) {
        if (const PlainCallee target = find_plain_callee(ctx.heap, callee, positional.size()); target.rec) {
            // The commonest: a function given exactly its positional parameters, run in the same
            // call. Any other plain call (a method, *args) binds its locals out of line.
            if (!target.receiver.is_present() && target.rec->code->plain_shape == PlainShape::Exact) [[likely]]
                return exact_plain_call(ctx, *target.rec, target.fn, positional);
            return plain_immediate_call(ctx, callee, target, positional);
        }
    }
    return call_immediate_unplain(ctx, callee, positional, keywords);
}

PyResult<bool> is_callable(RuntimeContext& ctx, Value v) {
    if (auto def = decode_native_handle(v)) {
        switch (def->tag) {
            case DefinitionTag::BuiltinType:
            case DefinitionTag::ExceptionType:
            case DefinitionTag::NativeFunction:
            case DefinitionTag::NativeMethod:
            case DefinitionTag::NativeClassMethod:
            case DefinitionTag::SlotWrapper:
            case DefinitionTag::Function:
            case DefinitionTag::ValueKind: return true;
            default: return false;
        }
    }
    if (v.is_registered()) {
        const ValueKindDef* kind = value_kind_at(v.registered_kind());
        return kind && kind->call_hook;
    }
    const HeapSlot* slot = ctx.heap.get_if_object(v);
    if (!slot) return false;
    if (const auto* r = std::get_if<RegisteredPayload>(&slot->object)) {
        const ValueKindDef* kind = value_kind_at(r->kind);
        return kind && kind->call_hook;
    }
    switch (slot->kind()) {
        case HeapObjectKind::Function:
        case HeapObjectKind::Class:
        case HeapObjectKind::BoundMethod:
        case HeapObjectKind::GenericAlias: return true;
        default: break;
    }
    auto cls = instance_class_value(ctx.heap, interp(ctx).types, v);
    if (!cls) return fail(std::move(cls.error()));
    if (!*cls) return false;
    auto m = class_lookup(ctx, **cls, ctx.heap.symbols.intern_static("__call__"));
    if (!m) return fail(std::move(m.error()));
    return m->has_value();
}

}  // namespace tw::py::vm
