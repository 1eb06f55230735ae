/*
 * Carries out the core operations on values: comparison, truth, text and formatting, length,
 * iteration steps, class checks, operator fallback, direct slot calls and the running total behind
 * sum(). Most of them first answer from a builtin payload, then ask the type's slot through
 * invoke_slot, and build a Python error when neither gives an answer. Comparison and truth depend
 * on each other, since a comparison slot's answer goes through py_is_true and sequence elements
 * come back through py_values_equal. Slots can run program code, so values held only in native
 * variables are pushed as heap roots and slot pointers are fetched again after such calls. Loops
 * and large scans charge the context's meter as they go.
 */
#include "python/vm/protocols.h"

#include <cmath>

#include <fmt/format.h>

#include "base/panic.h"
#include "base/sat.h"
#include "kernel/machine.h"
#include "python/vm/protocol_support.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/number/number.h"
#include "python/number/values.h"
#include "python/objects/truth.h"
#include "python/objects/value_access.h"
#include "python/vm/attributes.h"
#include "python/vm/native_runtime.h"
#include "python/vm/engine.h"
#include "python/vm/exceptions.h"
#include "python/vm/exec_state.h"
#include "python/vm/repr.h"
#include "python/vm/runtime_context.h"
#include "python/vm/slot_call.h"
#include "python/vm/iteration.h"
#include "python/types/sequence_types.h"

namespace tw::py {

using protocol::charge_native;
using protocol::meter_of;
using protocol::types_of;

namespace {


// Limit on nested sequence comparisons. Two distinct lists that each contain themselves would
// otherwise recurse until the native stack ran out; with it they end in RecursionError.
constexpr std::uint64_t kMaxCompareDepth = 256;


PyResult<std::string> type_name(RuntimeContext& ctx, Value v) { return py_type_name(ctx.heap, types_of(ctx), v); }

// Serves direct comparisons and three-way results alike. For 3 < 5 the number comparison gives -1,
// and ordered(Lt, -1, 0) is true, the same answer as comparing the operands.
template <class T>
bool ordered(RichCompareOp op, const T& a, const T& b) {
    switch (op) {
        case RichCompareOp::Eq: return a == b;
        case RichCompareOp::Ne: return a != b;
        case RichCompareOp::Lt: return a < b;
        case RichCompareOp::Le: return a <= b;
        case RichCompareOp::Gt: return a > b;
        case RichCompareOp::Ge: return a >= b;
    }
    return false;
}

// -1, 0, 1 for an ordering, or none when unordered (NaN): the number library's exact order.
std::optional<int> compare_numbers(const NumericView& a, const NumericView& b) { return numeric_view_compare(a, b); }

// Complex numbers have no ordering, so they and the other view kinds are kept out of the three-way
// comparison.
bool is_real(const NumericView& v) {
    using K = NumericView::Kind;
    return v.kind == K::Small || v.kind == K::Big || v.kind == K::U64 || v.kind == K::Float;
}

// Whether a value is a plain builtin number (not a registered value kind or an instance).
bool plain_number(RuntimeContext& ctx, Value v) {
    if (v.is_int() || v.is_bool() || v.is_float()) return true;
    const HeapSlot* s = ctx.heap.get_if_object(v);
    // The type id test matters: an instance of a program's subclass can hold a Float or BigInt
    // payload too, but its class may override operators, so it must reach the slots.
    return s && s->type_id < kBuiltinTypeCount &&
           (s->kind() == HeapObjectKind::BigInt || s->kind() == HeapObjectKind::Float ||
            s->kind() == HeapObjectKind::Complex);
}

PyResult<std::optional<bool>> native_compare(RuntimeContext& ctx, RichCompareOp op, Value a, Value b);

// Lists with lists and tuples with tuples, element by element.
PyResult<std::optional<bool>> sequence_compare(RuntimeContext& ctx, RichCompareOp op, const std::vector<Value>& x,
                                               const std::vector<Value>& y) {
    // The depth is counted on the execution state rather than in a parameter, so it still bounds
    // nesting that leaves through py_values_equal and comes back here.
    const NestingLevel level(ctx.exec.comparison_depth, kMaxCompareDepth);
    if (!level.entered())
        return fail(PyError::exception("RecursionError", "maximum recursion depth exceeded in comparison"));
    NativeCallScope scope(ctx);
    // x and y are private copies. An element's __eq__ may drop items from the original sequences,
    // so the copies are rooted before the first comparison runs.
    for (const Value& v : x) scope.context.heap.push_root(v);
    for (const Value& v : y) scope.context.heap.push_root(v);
    const std::size_t n = std::min(x.size(), y.size());
    // Looks for the first pair that differs and lets it decide. For [1, 2, 9] < [1, 3, 0] index 0
    // is equal, index 1 differs, and 2 < 3 answers true without reading index 2.
    for (std::size_t i = 0; i < n; ++i) {
        TRY_DO(python_charge_work(meter_of(ctx), 1));
        // This equality accepts identical values at once, so an element whose __eq__ answers False
        // even to itself still counts as equal inside a sequence.
        TRY_ASSIGN(eq, py_values_equal(scope.context, x[i], y[i]));
        if (eq) continue;
        // For == and != the first difference is already the answer, so the elements are not
        // compared a second time.
        if (op == RichCompareOp::Eq) return std::optional(false);
        if (op == RichCompareOp::Ne) return std::optional(true);
        TRY_ASSIGN(r, py_rich_compare(scope.context, op, x[i], y[i]));
        return std::optional(r);
    }
    // Every shared position was equal, so the lengths decide: (1, 2) against (1, 2, 3) compares 2
    // with 3, giving true for < and false for ==.
    return std::optional(ordered(op, x.size(), y.size()));
}

// Has three outcomes: an error, an answer, or an empty optional that tells py_rich_compare to go
// on to the slots. Empty does not mean false.
PyResult<std::optional<bool>> native_compare(RuntimeContext& ctx, RichCompareOp op, Value a, Value b) {
    Heap& heap = ctx.heap;
    if (plain_number(ctx, a) && plain_number(ctx, b)) {
        NumericView x = py_numeric_view(heap, a), y = py_numeric_view(heap, b);
        if (is_real(x) && is_real(y)) {
            auto r = compare_numbers(x, y);
            // With a NaN on either side there is no order, so != is true and the other five
            // operators are false.
            if (!r) return std::optional(op == RichCompareOp::Ne);
            return std::optional(ordered(op, *r, 0));
        }
        if (op == RichCompareOp::Eq || op == RichCompareOp::Ne) {
            auto parts = [](const NumericView& v) -> std::pair<double, double> {
                if (v.kind == NumericView::Complex) return {v.real, v.imag};
                if (v.kind == NumericView::Float) return {v.real, 0};
                return {v.kind == NumericView::Small ? double(v.small) : double(v.u64), 0};
            };
            const bool eq = parts(x) == parts(y);
            return std::optional(op == RichCompareOp::Eq ? eq : !eq);
        }
        // Ordering that involves a complex number is left unanswered here, so it goes on to the
        // slots and from there to the type error.
        return std::optional<bool>();
    }
    TRY_ASSIGN(sa, str_view(heap, a));
    TRY_ASSIGN(sb, str_view(heap, b));
    if (sa && sb) {
        // Charges one unit per 64 bytes of the shorter text, since a comparison can't read further
        // than that: 200 bytes against 1000 costs 200 / 64 = 3 units, and under 64 bytes costs
        // none.
        TRY_DO(python_charge_work(meter_of(ctx), std::min(sa->size(), sb->size()) / 64));
        return std::optional(ordered(op, *sa, *sb));
    }
    const HeapSlot* x = heap.get_if_object(a);
    const HeapSlot* y = heap.get_if_object(b);
    // Inline values and instances of program classes leave here. The latter may override the
    // comparison even though their payload is a builtin one.
    if (!x || !y || x->type_id >= kBuiltinTypeCount || y->type_id >= kBuiltinTypeCount) return std::optional<bool>();
    auto bytes_of = [](const HeapSlot* s) -> const std::string* {
        if (auto* p = std::get_if<BytesPayload>(&s->object)) return &p->bytes;
        if (auto* p = std::get_if<ByteArrayPayload>(&s->object)) return &p->bytes;
        return nullptr;
    };
    // Bytes and bytearrays compare with each other by content. std::string orders its characters
    // as unsigned, so byte 0x80 sorts after 0x7f.
    if (const std::string *bx = bytes_of(x), *by = bytes_of(y); bx && by) {
        TRY_DO(python_charge_work(meter_of(ctx), std::min(bx->size(), by->size()) / 64));
        return std::optional(ordered(op, *bx, *by));
    }
    const bool lists = x->kind() == HeapObjectKind::List && y->kind() == HeapObjectKind::List;
    const bool tuples = x->kind() == HeapObjectKind::Tuple && y->kind() == HeapObjectKind::Tuple;
    if (lists || tuples) {
        // Copies the items out because element comparisons can run program code that changes or
        // frees these objects; x and y must not be used after this point.
        std::vector<Value> xs = sequence_items(x->object)->to_vector(), ys = sequence_items(y->object)->to_vector();
        return sequence_compare(ctx, op, xs, ys);
    }
    // Dicts, sets and mixed pairs such as a list with a tuple are left to the slots.
    return std::optional<bool>();
}

// The operator to ask the right operand: a < b becomes b > a, and a <= b becomes b >= a. Equality
// and inequality mirror to themselves.
RichCompareOp reflected(RichCompareOp op) {
    switch (op) {
        case RichCompareOp::Lt: return RichCompareOp::Gt;
        case RichCompareOp::Le: return RichCompareOp::Ge;
        case RichCompareOp::Gt: return RichCompareOp::Lt;
        case RichCompareOp::Ge: return RichCompareOp::Le;
        default: return op;
    }
}

// Relies on the six comparison slots standing in a row in the order of RichCompareOp, starting at
// Equal. call_slot_wrapper does the reverse subtraction, so the two orders must change together.
DunderSlot compare_slot(RichCompareOp op) { return DunderSlot(std::uint8_t(DunderSlot::Equal) + std::uint8_t(op)); }

// A slot's answer: none for absent or NotImplemented.
PyResult<std::optional<Value>> answered(PyResult<std::optional<Value>> r) {
    if (!r) return r;
    // Turning NotImplemented into an empty answer lets callers treat a slot that declines and a
    // slot that doesn't exist in the same way.
    if (*r && is_not_implemented(**r)) return std::optional<Value>();
    return r;
}

// The right operand's type is a proper subtype of the left's.
PyResult<bool> right_has_priority(RuntimeContext& ctx, Value left, Value right) {
    TRY_ASSIGN(lt, py_type_id_of(ctx.heap, types_of(ctx), left));
    TRY_ASSIGN(rt, py_type_id_of(ctx.heap, types_of(ctx), right));
    if (lt == rt) return false;
    return types_of(ctx).is_subtype(rt, lt);
}

// The builtin sequence type a value's class is or derives from.
std::optional<std::string_view> builtin_sequence_base(RuntimeContext& ctx, Value v) {
    // The result only picks the wording of an error in py_binary_fallback, so a failed type lookup
    // gives no base instead of replacing that error with another.
    auto t = py_type_id_of(ctx.heap, types_of(ctx), v);
    if (!t) return std::nullopt;
    for (BuiltinType b : {BuiltinType::String, BuiltinType::Bytes, BuiltinType::ByteArray, BuiltinType::List,
                          BuiltinType::Tuple}) {
        auto sub = types_of(ctx).is_subtype(*t, type_id(b));
        if (sub && *sub) return builtin_type_name(type_id(b));
    }
    return std::nullopt;
}

// This iterator has no normal end: it returns a value or fails with an overflow error, and does
// not report exhaustion as an empty step.
PyResult<std::optional<Value>> count_next(RuntimeContext& ctx, Value it) {
    TRY_ASSIGN(slot, ctx.heap.slot_mut(it));
    auto& c = std::get<CountIteratorPayload>(slot->object);
    if (c.exhausted) return fail(PyError::overflow_error("itertools.count exceeded the bounded integer range"));
    Value v = Value::from_int(c.current);
    std::int64_t next;
    // The value at the edge is still handed out and the failure comes one call later. With current
    // at INT64_MAX and step 1, this call returns INT64_MAX and the next one raises.
    if (__builtin_add_overflow(c.current, c.step, &next)) c.exhausted = true;
    else c.current = next;
    return std::optional(v);
}

PyResult<std::optional<Value>> callable_next(RuntimeContext& ctx, Value it) {
    TRY_ASSIGN(slot, ctx.heap.get(it));
    // Takes a copy of the payload, because calling the callable can run code that touches the heap
    // and leaves the slot pointer stale.
    const CallableIteratorPayload c = std::get<CallableIteratorPayload>(slot->object);
    if (c.exhausted) return std::optional<Value>();
    TRY_DO(python_charge_work(meter_of(ctx), 1));
    TRY_ASSIGN(r, call_value(ctx, c.callable, {}));
    // The result is held only in a native variable, and comparing it with the sentinel may run an
    // __eq__ that allocates, so it is rooted first.
    ctx.heap.push_root(r);
    TRY_ASSIGN(eq, py_values_equal(ctx, r, c.sentinel));
    if (!eq) return std::optional(r);
    // The slot is looked up again after the calls. Once exhausted is set, the callable is not
    // called again, even if it would now return something other than the sentinel.
    TRY_ASSIGN(mut, ctx.heap.slot_mut(it));
    std::get<CallableIteratorPayload>(mut->object).exhausted = true;
    return std::optional<Value>();
}

// One step of the stored iterators of lists, tuples, str values and ranges.
PyResult<std::optional<std::optional<Value>>> stored_iterator_next(RuntimeContext& ctx, Value it) {
    using Step = std::optional<std::optional<Value>>;
    // The nested optional separates two kinds of nothing: an empty outer value means this is not
    // one of these iterators and py_next should try __next__, while an empty inner value means the
    // iteration has ended.
    Heap& heap = ctx.heap;
    TRY_ASSIGN(slot, heap.slot_mut(it));
    if (auto* v = std::get_if<ValuesIteratorPayload>(&slot->object)) {
        if (v->position >= v->values.size()) return Step(std::optional<Value>());
        return Step(std::optional(heap.clone_value(v->values[v->position++])));
    }
    if (auto* r = std::get_if<RangeIteratorPayload>(&slot->object)) {
        // The end test follows the sign of the step: range(0, 3) stops once current >= 3, and
        // range(3, 0, -1) once current <= 0. Setting the flag makes the end permanent.
        if (r->exhausted || (r->step > 0 ? r->current >= r->stop : r->current <= r->stop)) {
            r->exhausted = true;
            return Step(std::optional<Value>());
        }
        Value v = Value::from_int(r->current);
        // On overflow the builtin still stores the wrapped number in current, so the flag is what
        // stops the iterator. Near INT64_MAX a step of 5 wraps to a negative number that would
        // otherwise pass the stop test again.
        if (__builtin_add_overflow(r->current, r->step, &r->current)) r->exhausted = true;
        return Step(std::optional(v));
    }
    if (auto* s = std::get_if<SequenceIteratorPayload>(&slot->object)) {
        // Source and position are copied out first, so the steps below don't depend on this slot
        // pointer staying valid.
        const Value source = s->source;
        const std::uint64_t position = s->position;
        if (!source.is_object()) return vm::text_iterator_next(ctx, it);
        TRY_ASSIGN(src, heap.get(source));
        if (const std::optional<SequenceItems> items = sequence_items(src->object);
            items && src->kind() != HeapObjectKind::Exception) {
            // The size is read afresh on each step, so items appended to a list during a loop are
            // visited, and a list that shrinks below the position ends the loop.
            if (position >= items->size()) return Step(std::optional<Value>());
            Value v = heap.clone_value((*items)[position]);
            // Fetches the iterator's slot again after clone_value instead of writing through the
            // earlier pointer.
            TRY_ASSIGN(again, heap.slot_mut(it));
            std::get<SequenceIteratorPayload>(again->object).position = position + 1;
            return Step(std::optional(v));
        }
        return vm::text_iterator_next(ctx, it);
    }
    return Step();
}

}  // namespace

std::string_view compare_op_text(RichCompareOp op) {
    // Indexed by the numeric value of the operator, so this order must match the enumerators of
    // RichCompareOp.
    static constexpr std::string_view texts[] = {"==", "!=", "<", "<=", ">", ">="};
    return texts[std::size_t(op)];
}

Value not_implemented_value() { return intern_static_definition(StaticDefinition::of(DefinitionTag::NotImplemented)); }
bool is_not_implemented(Value v) {
    if (!v.is_native()) return false;
    auto d = decode_native_handle(v);
    return d && d->tag == DefinitionTag::NotImplemented;
}

// Tries the builtin comparison, then the operands' slots, then identity for == and != alone. An
// ordering that nobody answers becomes a type error.
PyResult<bool> py_rich_compare(RuntimeContext& ctx, RichCompareOp op, Value left, Value right) {
    TRY_ASSIGN(native, native_compare(ctx, op, left, right));
    if (native) return *native;
    NativeCallScope scope(ctx);
    RuntimeContext& c = scope.context;
    TRY_ASSIGN(priority, right_has_priority(c, left, right));
    std::optional<Value> result;
    // A right operand of a proper subtype is asked first, so that its override wins: for a < b
    // with such a b, b.__gt__(a) runs before a.__lt__(b).
    if (priority) {
        TRY_ASSIGN(r, answered(invoke_slot(c, right, compare_slot(reflected(op)), {left})));
        result = r;
    }
    if (!result) {
        TRY_ASSIGN(r, answered(invoke_slot(c, left, compare_slot(op), {right})));
        result = r;
    }
    // Skipped when the right side already had its turn, so neither operand is asked twice.
    if (!result && !priority) {
        TRY_ASSIGN(r, answered(invoke_slot(c, right, compare_slot(reflected(op)), {left})));
        result = r;
    }
    // A comparison slot may return any object, so its answer is reduced to a bool by the truth
    // rules, which can themselves run code or fail.
    if (result) return py_is_true(c, *result);
    if (op == RichCompareOp::Eq) return left == right;
    if (op == RichCompareOp::Ne) return left != right;
    TRY_ASSIGN(ln, type_name(c, left));
    TRY_ASSIGN(rn, type_name(c, right));
    return fail(PyError::type_error(
        fmt::format("'{}' not supported between instances of '{}' and '{}'", compare_op_text(op), ln, rn)));
}

PyResult<bool> py_values_equal(RuntimeContext& ctx, Value left, Value right) {
    // The shortcut for identical values exists here and not in py_rich_compare, so an object whose
    // __eq__ returns False to itself is equal by this function but not by the other.
    if (left == right) return true;
    return py_rich_compare(ctx, RichCompareOp::Eq, left, right);
}

// Asks in a fixed order: truth known from the kind, then __bool__, then __len__. A class that
// defines both is judged by __bool__ alone, and a value with neither is true.
PyResult<bool> py_is_true(RuntimeContext& ctx, Value v) {
    TRY_ASSIGN(fast, py_truth_by_kind(ctx.heap, v));
    if (fast) return *fast;
    if (is_not_implemented(v)) return fail(not_implemented_truth_error());
    TRY_ASSIGN(b, invoke_slot(ctx, v, DunderSlot::Bool));
    if (b) {
        // Only a real bool is accepted: a __bool__ that returns 1 is an error, not true.
        if (!b->is_bool()) {
            TRY_ASSIGN(tn, type_name(ctx, *b));
            return fail(PyError::type_error(fmt::format("__bool__ should return bool, returned {}", tn)));
        }
        return b->as_bool();
    }
    TRY_ASSIGN(n, invoke_slot(ctx, v, DunderSlot::Length));
    if (n) return truth_of_length(ctx, *n);
    return true;
}

// Applies the rules for a __len__ result: it must be an integer, not negative and not too large.
// Zero is false and any other accepted length is true.
PyResult<bool> truth_of_length(RuntimeContext& ctx, Value n) {
    if (n.is_bool()) return n.as_bool();
    if (n.is_int()) {
        if (n.as_int() < 0) return fail(PyError::value_error("__len__() should return >= 0"));
        return n.as_int() != 0;
    }
    if (const NumericView view = py_numeric_view(ctx.heap, n); view.kind == NumericView::Big) {
        // The sign is tested before the size, so a huge negative length reports the
        // negative-length error and only a huge positive one reports overflow.
        if (mpz_sgn(view.big->get()) < 0) return fail(PyError::value_error("__len__() should return >= 0"));
        return fail(PyError::overflow_error("cannot fit 'int' into an index-sized integer"));
    }
    TRY_ASSIGN(tn, type_name(ctx, n));
    return fail(PyError::type_error(fmt::format("'{}' object cannot be interpreted as an integer", tn)));
}

// The __str__ slot comes first, so a str subclass that overrides it is honoured. After that come
// the value's own text, an exception's message, and finally the repr.
PyResult<std::string> py_str(RuntimeContext& ctx, Value v) {
    TRY_ASSIGN(r, invoke_slot(ctx, v, DunderSlot::String));
    if (r) {
        TRY_ASSIGN(text, value_to_owned_string(ctx.heap, *r));
        if (!text) return fail(PyError::unsupported("__str__ should return str"));
        return std::move(*text);
    }
    TRY_ASSIGN(text, value_to_owned_string(ctx.heap, v));
    if (text) return std::move(*text);
    if (exception_type_name(*ctx.interpreter, v)) return exception_str_text(ctx, v);
    return py_repr(ctx, v);
}

PyResult<std::string> exception_str_text(RuntimeContext& ctx, Value v) {
    auto quick = exception_str(*ctx.interpreter, v);
    // Only an Unsupported error leads to the slower path below, which formats the arguments with
    // calls into program code. Any other error is passed on as it is.
    if (quick || quick.error().kind() != ErrorKindTag::Unsupported) return quick;
    TRY_ASSIGN(parts, exception_instance_parts(*ctx.interpreter, v));
    if (!parts) return quick;
    // The arguments are copied and then rooted, because their __str__ or __repr__ can run code
    // that changes the exception while they are being formatted.
    const std::vector<Value> args = parts->args;
    const bool key_error = exception_name_is_subclass(parts->class_name, "KeyError");
    for (const Value& a : args) ctx.heap.push_root(a);
    if (args.empty()) return std::string();
    // A lone argument stands for the whole message, but a KeyError shows its repr, so a missing
    // key 'a' keeps its quotes. No arguments give empty text, and two or more are shown like a
    // tuple.
    if (args.size() == 1) return key_error ? py_repr(ctx, args[0]) : py_str(ctx, args[0]);
    std::string out = "(";
    for (std::size_t i = 0; i < args.size(); ++i) {
        TRY_ASSIGN(r, py_repr(ctx, args[i]));
        out += (i ? ", " : "") + r;
    }
    return out + ")";
}

// Charges for a format before it is done, taking the largest number in the spec as the possible
// width or precision. For "10.300f" the spec has 7 characters and the largest number is 300, so
// the work is 300 and the memory 2 * (7 + 300) = 614 bytes.
PyStatus py_format_charge(RuntimeContext& ctx, std::string_view spec) {
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i < spec.size();) {
        if (spec[i] < '0' || spec[i] > '9') {
            ++i;
            continue;
        }
        std::uint64_t n = 0;
        // The arithmetic saturates, so a very long run of digits becomes the maximum instead of
        // wrapping to a small, cheap number.
        for (; i < spec.size() && spec[i] >= '0' && spec[i] <= '9'; ++i) n = sat_add(sat_mul(n, 10), std::uint64_t(spec[i] - '0'));
        largest = std::max(largest, n);
    }
    TRY_DO(python_charge_work(meter_of(ctx), std::max<std::uint64_t>(spec.size(), largest)));
    std::uint64_t sum = sat_add(spec.size(), largest);
    // Above a quarter of the 64-bit range the request is raised to the maximum, so doubling the
    // sum can't wrap.
    std::uint64_t bytes = sum > (UINT64_MAX >> 2) ? UINT64_MAX : 2 * sum;
    return charge_native(ctx, bytes);
}

PyResult<std::string> py_format(RuntimeContext& ctx, Value v, std::string_view spec) {
    TRY_ASSIGN(t, py_type_id_of(ctx.heap, types_of(ctx), v));
    TRY_ASSIGN(entry, types_of(ctx).slot(t, DunderSlot::Format));
    // With no format options every value formats as its str(), but a registered number that says
    // so as the number it holds; the builtin slots answer any options given.
    const bool as_number = spec.empty() && registered_formats_as_number(ctx.heap, v);
    // With no options, only a Callable __format__ slot is worth invoking; other values go straight
    // to str() and need no spec object.
    if (spec.empty() && !as_number && (!entry || entry->kind != SlotKind::Callable)) return py_str(ctx, v);
    TRY_ASSIGN(spec_value, new_str(ctx.heap, std::string(spec), ctx.roots, meter_of(ctx)));
    TRY_ASSIGN(r, invoke_slot(ctx, v, DunderSlot::Format, {spec_value}));
    if (r) {
        TRY_ASSIGN(text, value_to_owned_string(ctx.heap, *r));
        if (!text) return fail(PyError::type_error("__format__ must return a str"));
        return std::move(*text);
    }
    if (spec.empty() && !as_number) return py_str(ctx, v);
    // No __format__ slot (bool, registered numbers): the number and string formatters.
    TRY_ASSIGN(tn, type_name(ctx, v));
    // The builtin formatter gets its charging through this adapter, which ties it to the same
    // heap, meter and roots as the rest of the call.
    MeterCharges charges(NumberEnv{ctx.heap, meter_of(ctx), ctx.roots});
    return py_format_builtin(ctx.heap, charges, v, spec, tn);
}

// An empty answer means the value has no builtin length; __len__ is not tried here. The switch
// looks at the payload kind and not the type id, so an instance of a list subclass gives its
// stored count even if its class defines __len__.
PyResult<std::optional<std::uint64_t>> py_builtin_len(RuntimeContext& ctx, Value v) {
    using Len = std::optional<std::uint64_t>;
    if (v.is_inline_str()) {
        std::uint64_t n = 0;
        // Counts characters, not bytes, by skipping UTF-8 continuation bytes, whose top two bits
        // are 10. "é" is C3 A9: the first byte counts and the second doesn't, giving 1.
        for (char c : v.inline_str()) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        return Len(n);
    }
    const HeapSlot* s = ctx.heap.get_if_object(v);
    if (!s) {
        // An object reference that finds no slot is stale and must fail, whereas a non-object
        // value simply has no length.
        if (v.is_object()) return fail(PyError::unsupported(Heap::stale_reference_message()));
        return Len();
    }
    switch (s->kind()) {
        case HeapObjectKind::Str: return Len(std::get<HeapStr>(s->object).char_count);
        case HeapObjectKind::List:
        case HeapObjectKind::Tuple: return Len(sequence_items(s->object)->size());
        case HeapObjectKind::Dict:
        case HeapObjectKind::DefaultDict: return Len(dict_table_of(const_cast<HeapObject&>(s->object))->live_count);
        case HeapObjectKind::Set:
        case HeapObjectKind::FrozenSet: return Len(set_table_of(const_cast<HeapObject&>(s->object))->live_count);
        case HeapObjectKind::Range: {
            const RangePayload& r = std::get<RangePayload>(s->object);
            if (r.step == 0) return Len(0);
            // The distance and the step's size both fit 64 unsigned bits.
            const std::int64_t low = r.step > 0 ? r.start : r.stop, high = r.step > 0 ? r.stop : r.start;
            if (high <= low) return Len(0);
            const std::uint64_t span = std::uint64_t(high) - std::uint64_t(low);
            // Negates in unsigned arithmetic because -INT64_MIN doesn't fit a signed 64-bit
            // integer, while 0 - uint64 gives its size exactly.
            const std::uint64_t step = r.step > 0 ? std::uint64_t(r.step) : 0 - std::uint64_t(r.step);
            // Division rounded up: range(0, 10, 3) has span 10, so 10 / 3 = 3 plus 1 for the
            // remainder gives 4 items. range(10, 0, -3) swaps the ends and gives 4 as well.
            const std::uint64_t n = span / step + (span % step != 0);
            // A range can span nearly 2^64 values, more than a Python length may hold, so counts
            // above INT64_MAX are refused.
            if (n > std::uint64_t(INT64_MAX)) return fail(PyError::overflow_error("Python int too large to convert to C ssize_t"));
            return Len(std::uint64_t(n));
        }
        case HeapObjectKind::Class: {
            // An enumeration counts its members.
            const std::size_t members = std::get<ClassPayload>(s->object).record->values.size();
            // A class without such members reports no length at all, not a length of 0.
            return members ? Len(members) : Len();
        }
        default: return Len();
    }
}

// Advances an iterator by one step; an empty optional means it has ended. Builtin iterators are
// stepped directly by kind, and anything left over goes through __next__.
PyResult<std::optional<Value>> py_next(RuntimeContext& ctx, Value it) {
    auto not_iterator = [&]() -> PyError {
        auto tn = type_name(ctx, it);
        return PyError::type_error(fmt::format("'{}' object is not an iterator", tn ? *tn : std::string("object")));
    };
    const HeapSlot* s = ctx.heap.get_if_object(it);
    if (!s) {
        if (it.is_object()) return fail(PyError::unsupported(Heap::stale_reference_message()));
        if (!it.is_native()) return fail(not_iterator());  // a native value (a stream) may have __next__
    } else if (s->kind() == HeapObjectKind::CountIterator) {
        return count_next(ctx, it);
    } else if (s->kind() == HeapObjectKind::CallableIterator) {
        return callable_next(ctx, it);
    } else if (s->kind() == HeapObjectKind::ZipIterator) {
        TRY_ASSIGN(step, vm::zip_iterator_next(ctx, it));
        return step.item;
    } else if (s->kind() == HeapObjectKind::DictIterator) {
        TRY_ASSIGN(step, vm::dict_iterator_next(ctx, it));
        return step.item;
    } else if (s->type_id < kBuiltinTypeCount) {
        // Only builtin type ids take this route. An outer empty answer means the object is not a
        // stored iterator, so the __next__ lookup below still gets its chance.
        TRY_ASSIGN(step, stored_iterator_next(ctx, it));
        if (step) return *step;
    }
    // Checked separately because invoke_slot returns an empty optional for an absent slot, which
    // the caller would read as the end of the iteration.
    TRY_ASSIGN(has, has_slot(ctx, it, DunderSlot::Next));
    if (!has) return fail(not_iterator());
    // A StopIteration raised by __next__ stays the error, with its value: next() without a
    // default raises that very exception.
    return invoke_slot(ctx, it, DunderSlot::Next);
}

PyResult<Value> py_abs(RuntimeContext& ctx, Value v) {
    // INT64_MIN is left out because its negation overflows; it goes on to the __abs__ slot
    // instead.
    if (v.is_int() && v.as_int() != INT64_MIN) return Value::from_int(v.as_int() < 0 ? -v.as_int() : v.as_int());
    if (v.is_bool()) return Value::from_int(v.as_bool() ? 1 : 0);
    if (v.is_float()) return Value::from_float(std::fabs(v.as_float()));
    TRY_ASSIGN(r, invoke_slot(ctx, v, DunderSlot::Absolute));
    if (r) return *r;
    TRY_ASSIGN(tn, type_name(ctx, v));
    return fail(PyError::type_error(fmt::format("bad operand type for abs(): '{}'", tn)));
}

namespace {

// isinstance / issubclass over a class or a tuple of them.
PyResult<bool> class_check(RuntimeContext& ctx, Value subject, Value cls, bool instance) {
    if (const HeapSlot* s = ctx.heap.get_if_object(cls); s && s->kind() == HeapObjectKind::Tuple) {
        // A tuple of classes may hold further tuples. Their nesting counts against the ordinary
        // call depth, so a deeply nested one ends in RecursionError.
        const NestingLevel level(ctx.exec.call_depth, ExecState::kMaxCallDepth);
        if (!level.entered())
            return fail(PyError::exception("RecursionError", instance ? "maximum recursion depth exceeded in __instancecheck__"
                                                                      : "maximum recursion depth exceeded in __subclasscheck__"));
        // The items are copied because a class's hook may run program code while the loop is still
        // going through them.
        const std::vector<Value> items = std::get<TuplePayload>(s->object).items.to_vector();
        NativeCallScope scope(ctx);
        for (const Value& c : items) {
            scope.context.heap.push_root(c);
            TRY_DO(python_charge_work(meter_of(ctx), 1));
            TRY_ASSIGN(r, class_check(scope.context, subject, c, instance));
            // Stops at the first match, so later entries are not even checked for being classes:
            // isinstance(1, (int, 5)) is true, while isinstance("a", (int, 5)) fails on the 5.
            if (r) return true;
        }
        return false;
    }
    // A metaclass a program defines may answer with __instancecheck__ / __subclasscheck__.
    if (const HeapSlot* s = ctx.heap.get_if_object(cls); s && s->kind() == HeapObjectKind::Class) {
        const Value meta = std::get<ClassPayload>(s->object).record->metaclass;
        // A class with no metaclass object skips the hook lookup and goes directly to the
        // registry's subtype test.
        if (meta.is_object()) {
            const std::string_view hook = instance ? "__instancecheck__" : "__subclasscheck__";
            // The hook is searched on the metaclass, not on the class itself, then bound to the
            // class and called with the subject. Its answer is final: the subtype test below
            // doesn't run.
            TRY_ASSIGN(hit, py_mro_lookup(ctx, meta, ctx.heap.symbols.lookup(hook)));
            if (hit) {
                TRY_ASSIGN(bound, py_descriptor_get(ctx, hit->value, cls, meta, hit->owner));
                Value args[1] = {subject};
                TRY_ASSIGN(r, call_value(ctx, bound, args));
                return py_is_true(ctx, r);
            }
        }
    }
    auto target = py_as_class(ctx, cls);
    if (!target) {
        // An instance of a program class answers through its class's hook (typing's forms do).
        TRY_ASSIGN(owner, instance_class_value(ctx.heap, types_of(ctx), cls));
        if (owner) {
            const std::string_view hook = instance ? "__instancecheck__" : "__subclasscheck__";
            TRY_ASSIGN(hit, py_mro_lookup(ctx, *owner, ctx.heap.symbols.lookup(hook)));
            if (hit) {
                TRY_ASSIGN(bound, py_descriptor_get(ctx, hit->value, cls, *owner, hit->owner));
                Value args[1] = {subject};
                TRY_ASSIGN(r, call_value(ctx, bound, args));
                return py_is_true(ctx, r);
            }
        }
        return fail(PyError::type_error(instance ? "isinstance() arg 2 must be a type, a tuple of types, or a union"
                                                 : "issubclass() arg 2 must be a class, a tuple of classes, or a union"));
    }
    TypeId t;
    if (instance) {
        TRY_ASSIGN(id, py_type_id_of(ctx.heap, types_of(ctx), subject));
        t = id;
    } else {
        // This check comes after the hooks, so a program's __subclasscheck__ may receive a first
        // argument that isn't a class and answer for it.
        auto id = py_as_class(ctx, subject);
        if (!id) return fail(PyError::type_error("issubclass() arg 1 must be a class"));
        t = *id;
    }
    return types_of(ctx).is_subtype(t, *target);
}

}  // namespace

PyResult<bool> py_isinstance(RuntimeContext& ctx, Value obj, Value cls) { return class_check(ctx, obj, cls, true); }
PyResult<bool> py_issubclass(RuntimeContext& ctx, Value cls, Value base) { return class_check(ctx, cls, base, false); }

// The machine's charge decides how many leading bytes are kept; the rest is dropped and the call
// still succeeds. Streams other than 1 and 2 are charged but put nothing in either buffer.
PyStatus python_write_stdio(RuntimeContext& ctx, int stream, std::string_view bytes) {
    Machine& machine = ctx.machine;
    const std::uint64_t n = bytes.size();
    const std::string_view kept =
        bytes.substr(0, ctx.dispatched ? machine.charge_fd_output(stream, n) : machine.charge_message_output(n));
    if (stream == 1) ctx.stdout_buffer.append(kept);
    else if (stream == 2) ctx.stderr_buffer.append(kept);
    return {};
}

// Runs the two-operand protocol through the slots: the right side first if its type is a proper
// subtype, then the left, then the right if it hasn't been asked. What remains chooses an error
// message.
PyResult<Value> py_binary_fallback(RuntimeContext& ctx, const BinarySlotOperator& op, Value left, Value right) {
    NativeCallScope scope(ctx);
    RuntimeContext& c = scope.context;
    TRY_ASSIGN(priority, right_has_priority(c, left, right));
    if (priority) {
        TRY_ASSIGN(r, answered(invoke_slot(c, right, op.reflected, {left})));
        if (r) return *r;
    }
    TRY_ASSIGN(normal, answered(invoke_slot(c, left, op.slot, {right})));
    if (normal) return *normal;
    if (!priority) {
        TRY_ASSIGN(r, answered(invoke_slot(c, right, op.reflected, {left})));
        if (r) return *r;
    }
    std::string_view base_text = op.text;
    // An in-place operator is matched by its plain form, so "+=" on a list gets the same wording
    // as "+". The last message below still shows the operator as written.
    if (base_text.size() > 1 && base_text.back() == '=') base_text.remove_suffix(1);
    TRY_ASSIGN(ln, type_name(c, left));
    TRY_ASSIGN(rn, type_name(c, right));
    const auto lseq = builtin_sequence_base(c, left);
    const auto rseq = builtin_sequence_base(c, right);
    // Only a sequence on the left gets the concatenation wording: [1] + 2 says it can only
    // concatenate list (not "int") to list, while 2 + [1] ends in the general message.
    if (base_text == "+" && lseq) {
        if (*lseq == "bytes" || *lseq == "bytearray")
            return fail(PyError::type_error(fmt::format("can't concat {} to {}", rn, *lseq)));
        return fail(PyError::type_error(fmt::format("can only concatenate {} (not \"{}\") to {}", *lseq, rn, *lseq)));
    }
    // Names the operand that isn't the sequence: [1] * 2.5 and 2.5 * [1] both report float. If
    // both are sequences, the right one is named.
    if (base_text == "*" && (lseq || rseq))
        return fail(PyError::type_error(fmt::format("can't multiply sequence by non-int of type '{}'", lseq ? rn : ln)));
    return fail(PyError::type_error(fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", op.text, ln, rn)));
}

// Runs the slot implementation that belongs to the owner type, as int.__add__(1, 2) or
// super().__eq__ would, not the one the receiver's own class would pick. That keeps an override
// from calling itself through its base.
PyResult<Value> call_slot_wrapper(RuntimeContext& ctx, TypeId owner, DunderSlot slot, Value receiver,
                                  std::span<const Value> positional,
                                  std::span<const std::pair<std::string, Value>> keywords) {
    const DunderSlotRow& row = kDunderSlots[std::size_t(slot)];
    // An arity of 255 turns this check off. For the other rows it guarantees the number of
    // operands, which the reads of positional[0] and positional[1] below depend on.
    if (row.arity() != 255 && (!keywords.empty() || positional.size() != row.arity()))
        return fail(PyError::type_error(fmt::format("{}() received invalid arguments", row.name)));
    TypeRegistry& types = types_of(ctx);
    TypeId receiver_type;
    // For class subscription the receiver is itself the class, so the class it stands for is
    // tested against the owner and not the type of the class object.
    if (slot == DunderSlot::ClassGetItem) {
        auto t = py_as_class(ctx, receiver);
        if (!t) return fail(PyError::unsupported("class subscription receiver has no registered type"));
        receiver_type = *t;
    } else {
        TRY_ASSIGN(t, py_type_id_of(ctx.heap, types, receiver));
        receiver_type = t;
    }
    // The receiver has to be an instance of the owner or of a subtype, because the native handler
    // expects that layout.
    TRY_ASSIGN(sub, types.is_subtype(receiver_type, owner));
    if (!sub) {
        TRY_ASSIGN(rec, types.get(owner));
        return fail(PyError::type_error(fmt::format("descriptor {} requires a '{}' object", row.name, rec->name)));
    }
    // A numpy float64 is a float: float's own operations take its value, as receiver and operand.
    std::vector<Value> plain_operands;
    if (owner == type_id(BuiltinType::Float)) {
        auto plain_float = [&](Value v) -> PyResult<Value> {
            if (!v.is_registered()) return v;
            TRY_ASSIGN(t, py_type_id_of(ctx.heap, types, v));
            TRY_ASSIGN(is_float, types.is_subtype(t, type_id(BuiltinType::Float)));
            const NumericView view = py_numeric_view(ctx.heap, v);
            return is_float && view.kind == NumericView::Float ? Value::from_float(view.real) : v;
        };
        TRY_ASSIGN(r, plain_float(receiver));
        receiver = r;
        for (const Value& p : positional) {
            TRY_ASSIGN(v, plain_float(p));
            plain_operands.push_back(v);
        }
        // The span now points into plain_operands, which is declared outside this block so that it
        // lives until the slot has run.
        positional = plain_operands;
    }
    if (slot == DunderSlot::Contains) {
        // list.__contains__ and the like, also through super() from a subclass that overrides
        // __contains__: the builtin answer, without calling the override again.
        TRY_ASSIGN(found, vm::builtin_container_contains(ctx, receiver, positional[0]));
        // No answer means the receiver isn't a container handled there, and the call goes on to
        // the owner's slot entry.
        if (found) return Value::from_bool(*found);
    }
    if (slot == DunderSlot::Equal || slot == DunderSlot::NotEqual || slot == DunderSlot::Hash ||
        slot == DunderSlot::Repr) {
        // dict.__eq__, tuple.__hash__ and the like on an instance of a subclass (super().__eq__
        // in an override), also called on plain values: the builtin operation on the values, an
        // instance of a subclass replaced by a plain copy of its payload, so no override runs again.
        auto plain_copy = [&](Value v) -> PyResult<std::optional<Value>> {
            // Gives nothing for other kinds, the value itself when its type is builtin, and a new
            // object of the plain builtin type for a subclass instance. Items keep their own
            // classes; only the outer object is replaced.
            const HeapSlot* hs = ctx.heap.get_if_object(v);
            std::optional<BuiltinType> plain;
            if (hs) switch (hs->kind()) {
                    case HeapObjectKind::List: plain = BuiltinType::List; break;
                    case HeapObjectKind::Tuple: plain = BuiltinType::Tuple; break;
                    case HeapObjectKind::Dict: plain = BuiltinType::Dict; break;
                    case HeapObjectKind::Set: plain = BuiltinType::Set; break;
                    case HeapObjectKind::FrozenSet: plain = BuiltinType::FrozenSet; break;
                    default: break;
                }
            if (!plain) return std::optional<Value>();
            if (hs->type_id < kBuiltinTypeCount) return std::optional(v);
            TRY_ASSIGN(copy, ctx.heap.insert_object(type_id(*plain), clone_payload(hs->object), ctx.roots, meter_of(ctx)));
            // Nothing else refers to the fresh copy, so it must be rooted before the operation on
            // it allocates or runs an element's code.
            ctx.heap.push_root(copy);
            return std::optional(copy);
        };
        TRY_ASSIGN(mine, plain_copy(receiver));
        if (mine && slot == DunderSlot::Repr) {
            TRY_ASSIGN(text, py_repr(ctx, *mine));
            // A set or frozenset subclass shows its class name around the items.
            const HeapSlot* hs = ctx.heap.get_if_object(receiver);
            if (hs->type_id >= kBuiltinTypeCount &&
                (hs->kind() == HeapObjectKind::Set || hs->kind() == HeapObjectKind::FrozenSet)) {
                TRY_ASSIGN(name, type_name(ctx, receiver));
                // The plain repr is "set()", "{...}", "frozenset()" or "frozenset({...})".
                std::string_view items = text;
                // Drops the 10 characters of "frozenset(" and the final ")". For "frozenset({1,
                // 2})", 17 characters long, it keeps 17 - 11 = 6, "{1, 2}"; for "frozenset()" it
                // keeps none.
                if (items.starts_with("frozenset(")) items = items.substr(10, items.size() - 11);
                // An empty set has no braces in its repr, so its text is cleared and a subclass
                // named Tags shows as "Tags()".
                if (items == "set()") items = {};
                text = name + "(" + std::string(items) + ")";
            }
            return new_str(ctx.heap, std::move(text), ctx.roots, meter_of(ctx));
        }
        if (mine && slot == DunderSlot::Hash) {
            TRY_ASSIGN(h, vm::hash_value(ctx, *mine));
            return Value::from_int(std::int64_t(h));
        }
        if (mine) {
            // The other operand is stripped of its subclass too, or its override could run from
            // inside the base comparison. A kind that plain_copy doesn't cover is compared as it
            // is.
            TRY_ASSIGN(theirs, plain_copy(positional[0]));
            TRY_ASSIGN(eq, vm::values_equal(ctx, *mine, theirs ? *theirs : positional[0]));
            return Value::from_bool(slot == DunderSlot::Equal ? eq : !eq);
        }
    }
    TRY_ASSIGN(entry, types.slot(owner, slot));
    if (!entry) return fail(PyError::unsupported("slot wrapper has no local implementation"));
    // Works from a copy of the entry, so the dispatch below doesn't depend on the registry's
    // storage staying put while the handler runs.
    const SlotEntry e = *entry;
    EngineRuntime rt(ctx);
    // The item slots of a list, bytes and bytearray answer nothing for a key they can't take,
    // where the subscript's own fallback fails: called directly they fail as it does.
    std::string_view items_of;
    if (slot == DunderSlot::GetItem || slot == DunderSlot::SetItem || slot == DunderSlot::DeleteItem) {
        if (owner == type_id(BuiltinType::List)) items_of = "list";
        if (owner == type_id(BuiltinType::Bytes)) items_of = "byte";
        if (owner == type_id(BuiltinType::ByteArray)) items_of = "bytearray";
    }
    auto value = [&](SlotValue r) -> PyResult<Value> {
        if (!r) return fail(std::move(r.error()));
        if (!*r && !items_of.empty()) return fail(sequence_key_error(rt, items_of, positional[0]));
        // An unanswered operator returns the NotImplemented value instead of raising, which lets
        // an override that called its base pass the refusal on.
        return r->value_or(not_implemented_value());
    };
    switch (e.kind) {
        case SlotKind::NativeMethod:
            return e.method->method_handler(rt, receiver, NativeCall{{positional.begin(), positional.end()},
                                                                     {keywords.begin(), keywords.end()}});
        case SlotKind::BuiltinRepr: {
            ReprVisited visited;
            TRY_ASSIGN(text, py_container_repr(ctx, receiver, visited));
            return new_str(ctx.heap, std::move(text), ctx.roots, meter_of(ctx));
        }
        case SlotKind::BuiltinHash: return fail(PyError::unsupported("builtin hash is not implemented"));
        case SlotKind::RichCompare: {
            // Guards the subtraction below, which turns the slot into an operator number from 0
            // for == to 5 for >=.
            if (slot < DunderSlot::Equal || slot > DunderSlot::GreaterEqual)
                return fail(PyError::unsupported("comparison slot invoked for a non-comparison operator"));
            TRY_ASSIGN(r, e.as_rich_compare()(rt, receiver, positional[0],
                                              std::uint8_t(std::uint8_t(slot) - std::uint8_t(DunderSlot::Equal))));
            if (!r) return not_implemented_value();
            return Value::from_bool(*r);
        }
        case SlotKind::Unary: return value(e.as_unary()(rt, receiver));
        case SlotKind::Binary: return value(e.as_binary()(rt, receiver, positional[0]));
        case SlotKind::Ternary: return value(e.as_ternary()(rt, receiver, positional[0], positional[1]));
        default: return fail(PyError::unsupported("slot wrapper is not native"));
    }
}

// Collects the names from the class first and then from its method resolution order. Duplicates
// are kept, so a name that a class redefines from a program base appears more than once; a value
// that isn't a class gives an empty list.
PyResult<std::vector<std::string>> class_attribute_names(RuntimeContext& ctx, Value v) {
    std::vector<std::string> out;
    const HeapSlot* s = ctx.heap.get_if_object(v);
    if (!s || s->kind() != HeapObjectKind::Class) return out;
    const ClassRecord& rec = *std::get<ClassPayload>(s->object).record;
    auto add = [&](const ClassRecord& r) {
        for (const NamespaceEntry& e : r.namespace_.entries()) out.emplace_back(ctx.heap.symbols.name_of(e.symbol));
    };
    add(rec);
    // Entries of the order that aren't heap class objects are passed over and add no names.
    for (const Value& base : rec.mro)
        if (const HeapSlot* b = ctx.heap.get_if_object(base); b && b->kind() == HeapObjectKind::Class)
            add(*std::get<ClassPayload>(b->object).record);
    return out;
}

SumOperand sum_classify(RuntimeContext& ctx, Value v) {
    SumOperand out;
    // Anything that isn't a plain builtin number keeps the default classification, which sends
    // SumTotal to ordinary addition so that overloaded operators run.
    if (v.is_registered() || !plain_number(ctx, v)) return out;
    const NumericView n = py_numeric_view(ctx.heap, v);
    switch (n.kind) {
        case NumericView::Small: out.kind = SumOperand::Integer, out.integer = n.small; break;
        case NumericView::U64:
            out.kind = SumOperand::ConvertedInteger, out.real = double(n.u64);
            break;
        case NumericView::Big:
            out.kind = SumOperand::ConvertedInteger;
            // An integer beyond the range of a double is only marked here. The error is raised by
            // sum_int_to_float, once the value really has to be added to a float.
            if (auto d = bigint_to_double(n.big->get())) out.real = *d;
            else out.finite = false;
            break;
        case NumericView::Float: out.kind = SumOperand::Float, out.real = n.real; break;
        case NumericView::Complex: out.kind = SumOperand::Complex, out.real = n.real, out.imag = n.imag; break;
        default: break;
    }
    return out;
}

PyResult<double> sum_int_to_float(const SumOperand& operand) {
    if (!operand.finite) return fail(PyError::overflow_error("int too large to convert to float"));
    return operand.real;
}

namespace {

double folded(double total, double compensation) { return neumaier_folded(total, compensation); }

PyResult<Value> new_complex_value(RuntimeContext& ctx, double re, double im) {
    return ctx.heap.allocate_object(ComplexPayload{re, im}, ctx.roots, ctx.machine.meter);
}

}  // namespace

// Has to run before the constructor is used, which accepts any start value and can't report an
// error.
PyStatus SumTotal::check_start(RuntimeContext& ctx, Value start) {
    if (exact_str_view(ctx.heap, start))
        return fail(PyError::type_error("sum() can't sum strings [use ''.join(seq) instead]"));
    if (const HeapSlot* s = ctx.heap.get_if_object(start)) {
        if (s->kind() == HeapObjectKind::Bytes) return fail(PyError::type_error("sum() can't sum bytes [use b''.join(seq) instead]"));
        if (s->kind() == HeapObjectKind::ByteArray)
            return fail(PyError::type_error("sum() can't sum bytearray [use b''.join(seq) instead]"));
    }
    return {};
}

// Picks the starting mode from an inline int, an inline float or a builtin complex. Any other
// start keeps the member's default mode and waits in total_ for ordinary addition.
SumTotal::SumTotal(RuntimeContext& ctx, Value start) : total_(start) {
    if (start.is_int()) {
        mode_ = Mode::Integer, int_total_ = start.as_int();
    } else if (start.is_float()) {
        mode_ = Mode::Float, re_ = start.as_float();
    } else if (const SumOperand op = sum_classify(ctx, start); op.kind == SumOperand::Complex) {
        mode_ = Mode::Complex, re_ = op.real, im_ = op.imag;
    }
}

// Restarts from the result of an ordinary addition. A float or complex result begins compensated
// summing with nothing carried over; all others, including an integer that has outgrown 64 bits,
// continue in generic mode.
void SumTotal::enter(RuntimeContext& ctx, Value v) {
    total_ = v;
    ctx.heap.push_root(v);
    const SumOperand op = sum_classify(ctx, v);
    if (op.kind == SumOperand::Float) mode_ = Mode::Float, re_ = op.real, re_c_ = 0;
    else if (op.kind == SumOperand::Complex) mode_ = Mode::Complex, re_ = op.real, im_ = op.imag, re_c_ = im_c_ = 0;
    else mode_ = Mode::Generic;
}

PyStatus SumTotal::add(RuntimeContext& ctx, Value item) {
    auto plus = [&](Value x, Value y) { return vm::binary_operation(ctx, std::uint8_t(BinaryOperator::Add), x, y, false); };
    switch (mode_) {
        case Mode::Integer: {
            std::int64_t r;
            // Stays in this mode while the items are inline integers or bools and the sum fits 64
            // bits. The overflow test writes to r, so int_total_ is still intact when the slow
            // path needs it.
            if ((item.is_int() || item.is_bool()) && !__builtin_add_overflow(int_total_, item.as_int(), &r)) {
                int_total_ = r;
                return {};
            }
            // Reached on overflow or on another type of item. Ordinary addition makes the result
            // and enter picks the mode: 5 followed by 0.5 gives 5.5 and float mode.
            TRY_ASSIGN(v, plus(Value::from_int(int_total_), item));
            enter(ctx, v);
            return {};
        }
        case Mode::Float:
        case Mode::Complex: {
            // A float or an int held in place adds to the real part as its classification would.
            if (item.is_float() || item.is_int()) {
                // Rounding loss is gathered in re_c_ rather than dropped. Summing 1e16, 1.0 and
                // -1e16 leaves re_ at 0 and re_c_ at 1.0, so the folded result is 1.0 where plain
                // addition would give 0.
                neumaier_add(re_, re_c_, item.is_float() ? item.as_float() : double(item.as_int()));
                return {};
            }
            const SumOperand op = sum_classify(ctx, item);
            // Integers and floats add to the real part; a complex ends float mode.
            const bool real = op.kind == SumOperand::Integer || op.kind == SumOperand::ConvertedInteger ||
                              op.kind == SumOperand::Float;
            // A complex item met in float mode doesn't qualify here. It goes through the ordinary
            // addition below, whose complex result then switches the mode.
            if (real || (mode_ == Mode::Complex && op.kind == SumOperand::Complex)) {
                double x = op.kind == SumOperand::Integer ? double(op.integer) : op.real;
                if (op.kind == SumOperand::ConvertedInteger) {
                    TRY_ASSIGN(converted, sum_int_to_float(op));
                    x = converted;
                }
                neumaier_add(re_, re_c_, x);
                if (op.kind == SumOperand::Complex) neumaier_add(im_, im_c_, op.imag);
                return {};
            }
            // The compensation is folded in before ordinary addition sees the total, because enter
            // replaces the running parts and would otherwise lose it.
            Value running = Value::from_float(folded(re_, re_c_));
            if (mode_ == Mode::Complex) {
                TRY_ASSIGN(z, new_complex_value(ctx, folded(re_, re_c_), folded(im_, im_c_)));
                running = z;
            }
            // A complex total is a new heap object that nothing else refers to, so it is rooted
            // before the addition can run program code.
            ctx.heap.push_root(running);
            TRY_ASSIGN(v, plus(running, item));
            enter(ctx, v);
            return {};
        }
        case Mode::Generic: {
            TRY_ASSIGN(v, plus(total_, item));
            total_ = v;
            // The new total lives only in this object, so it is rooted before the next addition
            // can allocate.
            ctx.heap.push_root(v);
            return {};
        }
    }
    return {};
}

// A bulk form of add for float mode. It returns the index of the first item it did not take, and
// the caller must carry on from there with add: for [1.0, 2, 3j] from 0 it returns 2. In other
// modes it takes nothing.
std::size_t SumTotal::add_floats(ResourceMeter& meter, std::span<const Value> items, std::size_t from) {
    if (mode_ != Mode::Float) return from;
    double total = re_, compensation = re_c_;
    std::size_t i = from;
    for (; i < items.size(); ++i) {
        const Value& v = items[i];
        // The type is tested before the charge, so an item left for add isn't charged here. If the
        // charge is refused the item stays unadded, which keeps the total in step with the
        // returned index.
        if (!(v.is_float() || v.is_int()) || !meter.try_charge_cpu(1)) break;
        neumaier_add(total, compensation, v.is_float() ? v.as_float() : double(v.as_int()));
    }
    // Written back on every way out of the loop, so items taken before an early stop are kept.
    re_ = total, re_c_ = compensation;
    return i;
}

// Adds the whole byte string or nothing. False means that neither the total nor the meter was
// changed, and the caller can add the items one by one.
bool SumTotal::add_bytes_at_once(ResourceMeter& meter, std::string_view bytes, std::uint64_t units) {
    const std::uint64_t n = bytes.size();
    std::int64_t most, bound;
    std::uint64_t work, used;
    // Proves beforehand that nothing below can fail. No byte exceeds 255, so 4 bytes add at most
    // 1020; if int_total_ plus that bound fits, the real sum does too. The work is tested against
    // the limit in the same way before any of it is charged.
    if (mode_ != Mode::Integer || n > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ||
        __builtin_mul_overflow(std::int64_t(n), std::int64_t(255), &most) || __builtin_add_overflow(int_total_, most, &bound) ||
        __builtin_mul_overflow(n, units, &work) || __builtin_add_overflow(meter.cpu_used(), work, &used) ||
        meter.stop_reason() || used > meter.limits().cpu)
        return false;
    expect(meter.charge_cpu(work), "a work charge found room for is made");
    std::uint64_t sum = 0;
    // The cast matters where char is signed: byte 0xFF has to add 255, not -1.
    for (const char c : bytes) sum += static_cast<unsigned char>(c);
    int_total_ += std::int64_t(sum);
    return true;
}

// Folds the compensation into a temporary and leaves the running parts untouched. Only the complex
// case allocates, so only that one can fail.
PyResult<Value> SumTotal::result(RuntimeContext& ctx) const {
    switch (mode_) {
        case Mode::Integer: return Value::from_int(int_total_);
        case Mode::Float: return Value::from_float(folded(re_, re_c_));
        case Mode::Complex: return new_complex_value(ctx, folded(re_, re_c_), folded(im_, im_c_));
        case Mode::Generic: break;
    }
    return total_;
}

// Needs room for seven values, in the order that load reads back. Slot 0 can hold a heap object,
// so the saved slots must stay visible to the collector; the two compensations are stored
// separately so that resuming loses no precision.
void SumTotal::save(Value* slots) const {
    slots[0] = total_;
    slots[1] = Value::from_int(std::int64_t(mode_));
    slots[2] = Value::from_int(int_total_);
    slots[3] = Value::from_float(re_);
    slots[4] = Value::from_float(re_c_);
    slots[5] = Value::from_float(im_);
    slots[6] = Value::from_float(im_c_);
}

// Expects exactly the seven values written by save. The kinds aren't checked, and the mode number
// is cast back as it stands.
SumTotal SumTotal::load(const Value* slots) {
    SumTotal t;
    t.total_ = slots[0];
    t.mode_ = Mode(slots[1].as_int());
    t.int_total_ = slots[2].as_int();
    t.re_ = slots[3].as_float();
    t.re_c_ = slots[4].as_float();
    t.im_ = slots[5].as_float();
    t.im_c_ = slots[6].as_float();
    return t;
}

// Accepts plain builtin integers only, and pairs each with an upper estimate of its decimal
// digits. The error wording is the same whichever operand is at fault.
PyResult<PowOperand> pow_integer_operand(RuntimeContext& ctx, Value v) {
    const NumericView n = py_numeric_view(ctx.heap, v);
    if (!plain_number(ctx, v) || (n.kind != NumericView::Small && n.kind != NumericView::Big && n.kind != NumericView::U64))
        return fail(PyError::type_error("pow() 3rd argument not allowed unless all arguments are integers"));
    // Integers that aren't Big are taken at the full 64 bits: 64 * 30103 / 100000 = 19, plus 1 is
    // 20, the digits of 2^64 - 1. A 100-bit integer gives 30 + 1 = 31.
    std::uint64_t bits = 64;
    if (n.kind == NumericView::Big) bits = mpz_sizeinbase(n.big->get(), 2);
    // log10(2) < 0.30103: one digit per 3.32 bits, plus one.
    return PowOperand{v, bits * 30103 / 100000 + 1};
}

}  // namespace tw::py
