// The engine's native runtime: the records behind the handle, the core value operations,
// construction, and the operations on modules, program state and resource waits.
#include "python/vm/native_runtime.h"

#include "python/vm/classes.h"
#include "python/vm/comparison.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/panic.h"
#include "kernel/machine.h"
#include "kernel/scheduler.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/objects/descriptors.h"
#include "python/objects/value_access.h"
#include "python/vm/attributes.h"
#include "python/vm/engine.h"
#include "python/vm/exceptions.h"
#include "python/vm/host_bridges.h"
#include "python/vm/imports.h"
#include "python/vm/namespace.h"
#include "python/vm/number_fast.h"
#include "python/vm/numpy_scalar_steps.h"
#include "python/vm/protocols.h"
#include "python/vm/repr.h"
#include "python/vm/run_main.h"
#include "python/vm/instance_hash.h"
#include "python/vm/try.h"

namespace tw::py {

namespace {

// A value that decodes to no native handle answers false. The tag is tested before the number, so
// a handle of another tag that happens to carry the same number is not taken for the type.
bool is_builtin_type_handle(const Value& v, BuiltinType t) {
    auto d = decode_native_handle(v);
    return d && d->tag == DefinitionTag::BuiltinType && d->number == type_id(t);
}

bool is_tag(const Value& v, DefinitionTag tag) {
    auto d = decode_native_handle(v);
    return d && d->tag == tag;
}

// A timer whose deadline is not after now (at any depth of an Any). Input, pipes and children are
// left to the scheduler, which wakes the program when one of them is ready.
bool ready_now(const Machine& machine, const WaitReason& r, std::uint64_t now) {
    // A deadline equal to now counts as reached: a timer for 500 is ready when the clock reads
    // 500.
    if (r.kind() == WaitKind::Timer) return r.deadline_ns() <= now;
    // One ready member is enough. An Any inside an Any is walked by the same function against the
    // same `now`, so every level is judged at one moment.
    if (r.kind() == WaitKind::Any)
        return std::any_of(r.reasons().begin(), r.reasons().end(),
                           [&](const WaitReason& e) { return ready_now(machine, e, now); });
    return wait_ready_now(machine, r);
}

// Splits a lookup's result three ways. Success passes through, whether or not it holds a value. An
// AttributeError is consumed and becomes "no attribute". Any other error comes back from
// pending_exception_is and is passed on as the failure.
PyResult<std::optional<Value>> consume_attribute_error(RuntimeContext& ctx, AttrLookup found) {
    if (found) return found;
    if (auto left = vm::pending_exception_is(ctx, std::move(found.error()), "AttributeError")) return fail(std::move(*left));
    return std::optional<Value>();
}

}  // namespace

// ---- the records behind the handle ------------------------------------------------------------------

RuntimeContext& EngineRuntime::context() { return *ctx_; }
Heap& EngineRuntime::heap() { return ctx_->heap; }
ResourceMeter& EngineRuntime::meter() { return ctx_->machine.meter; }
RootSource* EngineRuntime::roots() { return ctx_->roots; }
const TypeRegistry& EngineRuntime::types() { return vm::interp(*ctx_).types; }
ExecState& EngineRuntime::exec() { return ctx_->exec; }

// ---- core value operations --------------------------------------------------------------------------

PyStatus EngineRuntime::charge_memory(std::uint64_t bytes) {
    // Work is charged first, one unit per 64 whole bytes: 6400 bytes cost 100 units and 63 bytes
    // cost none. If this charge is refused, no memory has been charged yet.
    if (!meter().charge_cpu(bytes / 64)) return fail(PyError::unsupported(std::string(kResourceLimitText)));
    if (!meter().charge_memory(bytes)) return fail(PyError::resource("memory limit exceeded"));
    // Recorded only once the meter has granted the bytes, so the heap's record of native charges
    // holds nothing that was refused.
    heap().record_native_charge(bytes);
    return {};
}

// Takes units as they are, unlike charge_memory, which derives its work from a byte count.
PyStatus EngineRuntime::charge_work(std::uint64_t units) { return python_charge_work(meter(), units); }

// Answers whether a deadline is now armed. A timeout of 0 disarms just as `enable == false` does,
// and either one resets the whole record, so no readings of an earlier deadline stay behind.
bool EngineRuntime::set_deadline(bool enable, std::uint64_t timeout_ns) {
    Deadline& d = exec().deadline;
    if (!enable || timeout_ns == 0) {
        d = Deadline{};
        return false;
    }
    std::uint64_t work = 0;
    // The work used so far is scaled by 1000, so 5,000 units are kept as 5,000,000. A product too
    // large for 64 bits is held at the maximum, since a wrapped value would look like a much
    // earlier starting point.
    if (__builtin_mul_overflow(meter().cpu_used(), std::uint64_t(1000), &work)) work = std::numeric_limits<std::uint64_t>::max();
    // The record keeps the clock and the work as they stand now, beside the timeout itself. No end
    // time is computed here, so no addition can overflow.
    d = Deadline{true, ctx_->machine.clock.now_ns(), work, timeout_ns};
    return true;
}

// Sorts a value by how it is stored, cheapest tests first: inline kinds need no heap, tuples and
// generators need only their slot, and the rest need the class lookup as well. An unusable handle
// fails in the lookups below.
PyResult<ValueCategory> EngineRuntime::value_category(Value v) {
    using C = ValueCategory;
    if (v.is_inline_str()) return C::Str;
    if (v.is_int()) return C::Int;
    if (v.is_float()) return C::Float;
    if (v.is_bool()) return C::Bool;
    if (v.is_none()) return C::None;
    // Whatever is neither an inline value nor a heap object, such as a native handle, ends here,
    // so the code below may count on a heap handle.
    if (!v.is_object()) return C::Other;
    // A tuple of the builtin type, whose class is no program's, and a generator or coroutine (of
    // no program's class either): no look in the type registry.
    if (const HeapSlot* s = heap().get_if_object(v)) {
        if (s->type_id == type_id(BuiltinType::Tuple) && std::holds_alternative<TuplePayload>(s->object))
            return C::Tuple;
        if (s->kind() == HeapObjectKind::Generator && s->type_id < kFirstProgramType) return C::Generator;
    }
    TRY_ASSIGN(cls, instance_class_value(heap(), types(), v));
    TRY_ASSIGN(slot, heap().get(v));
    const HeapObject& o = slot->object;
    // Both conditions matter. A value that has a program class but a payload of another kind is
    // not an Instance here: it goes on to the switch and is sorted by that payload.
    if (cls && std::holds_alternative<ObjectPayload>(o)) return C::Instance;
    switch (kind_of(o)) {
        case HeapObjectKind::Str: return C::Str;
        case HeapObjectKind::Bytes: return C::Bytes;
        case HeapObjectKind::ByteArray: return C::ByteArray;
        case HeapObjectKind::List: return C::List;
        case HeapObjectKind::Tuple: return C::Tuple;
        case HeapObjectKind::Dict:
        case HeapObjectKind::DefaultDict:
        case HeapObjectKind::NamespaceDict: return C::Dict;
        case HeapObjectKind::Set:
        case HeapObjectKind::FrozenSet: return C::Set;
        // A big int shares the category of an inline int, so C::Int does not promise that the
        // number fits 64 bits. to_i64 answers that question.
        case HeapObjectKind::BigInt: return C::Int;
        case HeapObjectKind::Complex: return C::Complex;
        case HeapObjectKind::Float: return C::Float;
        case HeapObjectKind::Function:
        case HeapObjectKind::BoundMethod: return C::Function;
        case HeapObjectKind::Class: return C::Class;
        case HeapObjectKind::ValuesIterator:
        case HeapObjectKind::SequenceIterator:
        case HeapObjectKind::ReversedIterator:
        case HeapObjectKind::RangeIterator:
        case HeapObjectKind::CountIterator:
        case HeapObjectKind::CallableIterator:
        case HeapObjectKind::StreamIterator:
        case HeapObjectKind::ZipIterator:
        case HeapObjectKind::DictIterator: return C::Iterator;
        case HeapObjectKind::Generator: return C::Generator;
        case HeapObjectKind::Module: return C::Module;
        case HeapObjectKind::NativeObject:
            // Native objects share one heap kind, so the type identity of the object inside has to
            // tell arrays from parsers, matches and the others.
            return std::get<NativeObjectPayload>(o).object->type_id() == type_id(BuiltinType::Array) ? C::NdArray
                                                                                                   : C::Other;
        default: return C::Other;
    }
}

PyResult<Value> EngineRuntime::type_of(Value v) { return vm::type_of(*ctx_, v); }

// Chooses the mapping by what the value is. Module handles, type handles and class objects get a
// read-only mapping proxy; heap modules and instances get a namespace dict over their own storage.
// Everything else has no attribute dictionary and yields an empty optional, which is not an error.
PyResult<std::optional<Value>> EngineRuntime::attribute_dict(Value v) {
    if (auto d = decode_native_handle(v)) {
        if (d->tag != DefinitionTag::Module && d->tag != DefinitionTag::BuiltinType && d->tag != DefinitionTag::ValueKind &&
            d->tag != DefinitionTag::ExceptionType)
            return std::optional<Value>();
        if (d->tag == DefinitionTag::Module) {
            TRY_ASSIGN(proxy, heap().allocate_object(MappingProxyPayload{v, 0}, roots(), meter()));
            return std::optional(proxy);
        }
        auto cls = py_as_class(*ctx_, v);
        if (!cls) {
            if (d->tag == DefinitionTag::ExceptionType) return fail(PyError::unsupported("exception type is not registered"));
            return fail(PyError::unsupported("value kind is not registered"));
        }
        // A proxy names its source in one of two ways: by a value with the number left 0, as for
        // modules and class objects, or by a class number with the value absent, as here.
        TRY_ASSIGN(proxy, heap().allocate_object(MappingProxyPayload{Value::absent(), *cls}, roots(), meter()));
        return std::optional(proxy);
    }
    const HeapSlot* s = heap().get_if_object(v);
    if (!s) return std::optional<Value>();
    if (const auto* m = std::get_if<ModulePayload>(&s->object)) {
        Value ns = heap().clone_value(m->namespace_);
        // The word 0 marks a mapping over a module's namespace; the instance mapping below carries
        // 1. The cache test relies on that difference.
        TRY_ASSIGN(nd, heap().allocate_object(NamespaceDictPayload{0, ns}, roots(), meter()));
        return std::optional(nd);
    }
    TRY_ASSIGN(cls, instance_class_value(heap(), types(), v));
    if (cls || instance_type_record(heap(), types(), v)) {
        if (const HeapSlot* self = heap().get_if_object(v); self && self->attributes)
            if (const HeapSlot* cached = heap().get_if_object(self->attributes->dict_mapping))
                if (const auto* nd = std::get_if<NamespaceDictPayload>(&cached->object); nd && nd->word == 1 && nd->namespace_ == v)
                    return std::optional(heap().get_if_object(v)->attributes->dict_mapping);
        // Reached when no usable mapping is cached. A cached one is usable only if it is still a
        // namespace dict with word 1 that refers to this very object; anything else in the field
        // is replaced by the new mapping.
        TRY_ASSIGN(nd, heap().allocate_object(NamespaceDictPayload{1, v}, roots(), meter()));
        // The slot is fetched after the allocation, so no pointer into the heap is held across it.
        TRY_ASSIGN(m, heap().slot_mut(v));
        if (!m->attributes) {
            // An object without attributes yet keeps its mapping too, in a store not paid for.
            m->attributes = heap().take_attribute_store();
            m->attributes->unpaid = true;
        }
        // Keeping the mapping on the object is what lets two reads of its `__dict__` give the same
        // object rather than two equal ones.
        m->attributes->dict_mapping = nd;
        return std::optional(nd);
    }
    s = heap().get_if_object(v);
    if (s && std::holds_alternative<ClassPayload>(s->object)) {
        TRY_ASSIGN(proxy, heap().allocate_object(MappingProxyPayload{v, 0}, roots(), meter()));
        return std::optional(proxy);
    }
    return std::optional<Value>();
}

// Three cases give no id: the identity lookup fails, it finds none, or it finds 0. Callers
// therefore never see 0 as an id.
std::optional<std::uint32_t> EngineRuntime::object_id(Value v) {
    auto id = heap().object_identity(v);
    if (!id || !*id || **id == 0) return std::nullopt;
    return *id;
}

// Compares the two values themselves. No `__eq__` method runs, so it can neither fail nor have
// side effects.
bool EngineRuntime::is_identical(Value a, Value b) { return a == b; }

// The callback gets a runtime built on the scope's context instead of this one. The scope is
// declared first so that it outlives the nested runtime and closes only after the callback has
// returned, on failure too.
PyResult<Value> EngineRuntime::call_native(NativeCallback callback, void* data) {
    NativeCallScope scope(*ctx_);
    EngineRuntime nested(scope.context);
    return callback(nested, data);
}

std::optional<std::int64_t> EngineRuntime::to_i64(Value v) {
    // Floats are turned away before the numeric view is taken, so 2.0 does not pass for the
    // integer 2.
    if (v.is_float()) return std::nullopt;
    const NumericView n = py_numeric_view(heap(), v);
    if (n.kind != NumericView::Small) return std::nullopt;
    // Among heap objects only one holding a BigIntPayload counts. Others can have a small numeric
    // view without being an int, and they give nothing.
    if (v.is_object()) {
        const HeapSlot* s = heap().get_if_object(v);
        if (!s || !std::holds_alternative<BigIntPayload>(s->object)) return std::nullopt;
    }
    return n.small;
}

PyResult<std::optional<std::string>> EngineRuntime::to_string(Value v) { return value_to_owned_string(heap(), v); }

// Hands out a copy of the contents of a bytes or bytearray object. For any other value, a str
// included, the result is empty but successful. Unlike bytearray_bytes, it charges nothing for the
// copy.
PyResult<std::optional<std::string>> EngineRuntime::to_bytes(Value v) {
    const HeapSlot* s = heap().get_if_object(v);
    if (!s) return std::optional<std::string>();
    if (const auto* b = std::get_if<BytesPayload>(&s->object)) return std::optional(b->bytes);
    if (const auto* b = std::get_if<ByteArrayPayload>(&s->object)) return std::optional(b->bytes);
    return std::optional<std::string>();
}

PyResult<std::string> EngineRuntime::bytearray_bytes(Value v) {
    auto kind_error = [] { return PyError::runtime_error("bytearray handle changed object kind"); };
    const HeapSlot* s = heap().get_if_object(v);
    const auto* b = s ? std::get_if<ByteArrayPayload>(&s->object) : nullptr;
    if (!b) return fail(kind_error());
    // The copy is paid for before it is made. Both the slot and the payload are then looked up
    // again, because pointers taken before the charge are not relied on after it.
    TRY_DO(charge_memory(b->bytes.size()));
    s = heap().get_if_object(v);
    b = s ? std::get_if<ByteArrayPayload>(&s->object) : nullptr;
    if (!b) return fail(kind_error());
    return b->bytes;
}

// Replaces the whole contents and keeps the heap's accounting in step with the size. Going from 10
// to 25 bytes charges 15 beforehand; going from 25 to 10 gives 15 back afterwards.
PyStatus EngineRuntime::bytearray_assign(Value v, std::string bytes) {
    const HeapSlot* s = heap().get_if_object(v);
    const auto* b = s ? std::get_if<ByteArrayPayload>(&s->object) : nullptr;
    if (!b) return fail(PyError::runtime_error("bytearray handle changed object kind"));
    const std::uint64_t old_size = b->bytes.size(), new_size = bytes.size();
    // Growth comes before the write, so a refused charge returns with the old bytes still in
    // place.
    if (new_size > old_size) TRY_DO(heap().update_object_size(v, new_size - old_size, roots(), meter()));
    TRY_ASSIGN(slot, heap().slot_mut(v));
    std::get<ByteArrayPayload>(slot->object).bytes = std::move(bytes);
    // A shrink is released only after the shorter contents are stored, so the object is never
    // accounted for less than it holds.
    if (new_size < old_size) heap().shrink_object_size(v, old_size - new_size, meter());
    return {};
}

PyStatus bytearray_take_bytes(EngineRuntime& rt, Value target, Value source) {
    TRY_ASSIGN(slot, rt.heap().slot_mut(source));
    auto* from = std::get_if<ByteArrayPayload>(&slot->object);
    if (!from) return fail(PyError::runtime_error("bytearray handle changed object kind"));
    // The bytes are moved out, not copied, and the source is explicitly left as an empty string,
    // since a moved-from string would have unspecified contents.
    std::string bytes = std::exchange(from->bytes, std::string());
    return rt.bytearray_assign(target, std::move(bytes));
}

// Tests for the type `int` itself, passed as a value. For a number such as 5, value_category is
// the question to ask.
bool EngineRuntime::is_int_type(Value v) { return is_builtin_type_handle(v, BuiltinType::Int); }
bool EngineRuntime::is_str_type(Value v) { return is_builtin_type_handle(v, BuiltinType::String); }
bool EngineRuntime::is_ellipsis(Value v) { return is_tag(v, DefinitionTag::Ellipsis); }
Value EngineRuntime::not_implemented() { return not_implemented_value(); }
// The `py::` is needed: inside the class the bare name would find this member again and not the
// free function.
bool EngineRuntime::is_not_implemented(Value v) { return py::is_not_implemented(v); }

PyResult<Value> EngineRuntime::new_complex(double real, double imag) {
    return heap().allocate_object(ComplexPayload{real, imag}, roots(), meter());
}

PyResult<bool> EngineRuntime::is_true(Value v) { return py_is_true(*ctx_, v); }
PyResult<std::string> EngineRuntime::to_str(Value v) { return py_str(*ctx_, v); }
PyResult<std::string> EngineRuntime::repr(Value v) { return py_repr(*ctx_, v); }
PyResult<std::string> EngineRuntime::default_repr(Value v) { return py_default_object_repr(*ctx_, v); }
PyResult<std::optional<std::uint64_t>> EngineRuntime::len(Value v) { return py_builtin_len(*ctx_, v); }

PyResult<std::string> EngineRuntime::format(Value v, std::string_view spec) {
    // A registered native number formats as the builtin number it stands for.
    if (auto parts = registered_parts(heap(), v)) {
        // The plain number is rooted before formatting starts, so that it stays alive through
        // whatever the formatter allocates.
        heap().push_root(parts->plain);
        return vm::format_with_spec(*ctx_, parts->plain, spec);
    }
    // With an empty spec, formatting is the same as str(). A registered number does not come this
    // far: it returned above through format_with_spec, even for an empty spec.
    if (spec.empty()) return py_str(*ctx_, v);
    return vm::format_with_spec(*ctx_, v, spec);
}

PyResult<bool> EngineRuntime::values_equal(Value a, Value b) { return vm::values_equal(*ctx_, a, b); }

PyResult<std::optional<std::int64_t>> EngineRuntime::program_instance_hash(Value v) {
    return vm::program_instance_hash(*ctx_, v);
}

// Builds a three-way order from `<` alone. For 3 and 5 the first test holds and gives -1 after one
// comparison; for 5 and 3 both run and give 1. The answer 0 means that neither is less, which is
// not the same as equal: a NaN and 1.0 also give 0. An error in either test ends it.
PyResult<int> EngineRuntime::compare_order(Value a, Value b) {
    TRY_ASSIGN(less, less_than(a, b));
    if (less) return -1;
    TRY_ASSIGN(greater, less_than(b, a));
    return greater ? 1 : 0;
}

PyResult<bool> EngineRuntime::less_than(Value a, Value b) { return vm::compare_holds(*ctx_, std::uint8_t(RichCompareOp::Lt), a, b); }

PyResult<bool> EngineRuntime::compare_holds(std::uint8_t op, Value a, Value b) { return vm::compare_holds(*ctx_, op, a, b); }

namespace {

// The text of an exact str, inline or on the heap.
std::optional<std::string_view> plain_str_text(const Heap& heap, const Value& v) {
    // The result is a view, not a copy, so it may be used only while the value and its heap slot
    // stay as they are.
    if (v.is_inline_str()) return v.inline_str();
    const HeapSlot* s = heap.get_if_object(v);
    // Requiring the exact type id keeps out instances of str subclasses, which may define a
    // comparison of their own.
    if (!s || s->type_id != type_id(BuiltinType::String)) return std::nullopt;
    const auto* h = std::get_if<HeapStr>(&s->object);
    return h ? std::optional(std::string_view(h->text)) : std::nullopt;
}

// `a < b` for two exact tuples that agree up to an item pair of two unequal inline ints or bools,
// or of two different strs, or up to the end of the shorter one, within the first block of
// compared pairs: the general comparison's answer and its charges (the pairs walked, then for
// strs the equality test and the order, each a unit per 16 bytes of the shorter text plus one).
// Nothing (and nothing charged) for every other pair of values, which the general comparison
// takes.
PyResult<std::optional<bool>> plain_tuple_less(RuntimeContext& ctx, const HeapSlot* sa, const HeapSlot* sb) {
    constexpr std::size_t kBlock = 256;  // the general comparison's pairs per charge
    const std::uint32_t tuple = type_id(BuiltinType::Tuple);
    // Exact type ids rule out tuple subclasses for the same reason as in plain_str_text. At the
    // nesting limit the shortcut steps aside too, so that the general comparison deals with the
    // limit.
    if (!sa || !sb || sa->type_id != tuple || sb->type_id != tuple || sa->kind() != HeapObjectKind::Tuple ||
        sb->kind() != HeapObjectKind::Tuple || ctx.exec.comparison_depth >= ExecState::kMaxNestedComparisons)
        return std::optional<bool>();
    const SequenceItems x = *sequence_items(sa->object);
    const SequenceItems y = *sequence_items(sb->object);
    const std::size_t n = std::min(x.size(), y.size());
    // The walk stops at the shorter length or at 256 pairs, whichever is less. Two tuples of 1000
    // items are examined up to index 255 at most.
    const std::size_t end = std::min(n, kBlock);
    std::size_t j = 0;
    while (j < end && x[j] == y[j]) ++j;
    ResourceMeter& meter = ctx.machine.meter;
    // The shorter tuple is a prefix of the other, so the lengths decide. For (1, 2) and (1, 2, 3),
    // j is 2, two units are charged and 2 < 3 gives true. Tuples of equal length give false.
    if (j >= n) {
        TRY_DO(python_charge_work(meter, j));
        return std::optional(x.size() < y.size());
    }
    // A full block of identical pairs with more items to come. Returning before any charge
    // matters, since the general comparison starts over from the first pair and charges for it.
    if (j == end) return std::optional<bool>();
    const Value xi = x[j], yi = y[j];
    if ((xi.is_int() || xi.is_bool()) && (yi.is_int() || yi.is_bool())) {
        // Inline ints and bools are ordered by their numbers, which charges nothing more. A bool
        // and the int of its number (True and 1) are equal items, past which the walk goes on.
        const std::int64_t p = xi.is_int() ? xi.as_int() : std::int64_t(xi.as_bool());
        const std::int64_t q = yi.is_int() ? yi.as_int() : std::int64_t(yi.as_bool());
        // Equal numbers do not settle the order, and the later items are not examined here, so the
        // pair is handed over uncharged.
        if (p == q) return std::optional<bool>();
        // python_charge_work's charge, in place: a sort makes n log n of them.
        if (!meter.charge_cpu(j + 1)) [[unlikely]]
            return fail(PyError::unsupported(std::string(kResourceLimitText)));
        // For (7, 3) and (7, 5), j is 1: two pairs have been charged and 3 < 5 gives true.
        return std::optional(p < q);
    }
    const auto tx = plain_str_text(ctx.heap, xi), ty = plain_str_text(ctx.heap, yi);
    // Two things end the shortcut here: an item that is not an exact str, and two equal texts.
    // Equal texts can sit in different heap objects, which the walk above sees as different
    // values, and the order then depends on later items.
    if (!tx || !ty || *tx == *ty) return std::optional<bool>();
    // With texts of 40 and 20 bytes the shorter decides: 20 / 16 + 1 is 2 units. They are charged
    // twice below, once for equality and once for the order, on top of j + 1 for the pairs.
    const std::uint64_t units = std::min(tx->size(), ty->size()) / 16 + 1;
    TRY_DO(python_charge_work(meter, j + 1));
    TRY_DO(python_charge_work(meter, units));
    TRY_DO(python_charge_work(meter, units));
    return std::optional(*tx < *ty);
}

}  // namespace

// True while one more nested comparison is allowed. It is the same limit at which plain_tuple_less
// hands its pair to the general comparison.
bool EngineRuntime::sequence_comparison_nests() { return ctx_->exec.comparison_depth < ExecState::kMaxNestedComparisons; }

// Answers `a < b` with a memory in `site` that pays off when one site serves many comparisons, as
// in a sort. The tests run in order: registered scalars, instances of one class, exact tuples,
// then the general comparison. Only the same-class path reads or fills the site, so a site may
// meet mixed pairs.
PyResult<bool> EngineRuntime::less_than_at(LessThanSite& site, const Value& a, const Value& b) {
    constexpr auto lt = std::uint8_t(CompareOperator::Lt);
    // Two numpy scalars held in their values (the elements of a numpy array): compare_operation's
    // first step for them, its scratch arrays left rooted, and the truth of the numpy bool it
    // answers, read in place as truth() reads it.
    if (a.is_registered() && b.is_registered()) {
        // If either the step or the charge for its scratch arrays declines, nothing is returned
        // and the pair goes on to the ordinary paths below.
        ScratchArraysStep step;
        if (vm::numpy_scalar_comparison_step(lt, a, b, step) && vm::charge_rooted_scratch_arrays(*ctx_, step)) {
            if (const std::optional<bool> t = vm::registered_truth(step.result)) return *t;
            return vm::truth(*ctx_, step.result);
        }
    }
    const HeapSlot *sa = ctx_->heap.get_if_object(a), *sb = ctx_->heap.get_if_object(b);
    // Instances of one program class first: two tuples are no such pair, so the tuples' test
    // that follows it for every other pair would answer nothing for them.
    const bool same_class = sa && sb && sa->kind() == HeapObjectKind::Object &&
                            sb->kind() == HeapObjectKind::Object && sa->type_id == sb->type_id;
    // An empty answer from the tuple test means "not decided", not false, so the pair continues to
    // the general comparison.
    if (!same_class) {
        TRY_ASSIGN(tuples, plain_tuple_less(*ctx_, sa, sb));
        if (tuples) return *tuples;
    }
    Value r;
    if (same_class) {
        // Instances of one program class: its `__lt__` is looked up once per attribute epoch.
        const std::uint64_t epoch = ctx_->interpreter ? ctx_->interpreter->attribute_epoch : vm::interp(*ctx_).attribute_epoch;
        // The cached method is good for one type and one attribute epoch. A different class, or a
        // changed epoch, forces a new lookup; without the epoch test a replaced `__lt__` would go
        // on being called.
        if (!site.found || site.type != sa->type_id || site.epoch != epoch) {
            // The type id is copied out before the method lookup, so that `sa` need not be read
            // after it.
            const std::uint32_t type = sa->type_id;
            TRY_ASSIGN(method, vm::compare_forward_method(*ctx_, lt, a));
            // The callee is asked for with two arguments, self and the other operand. When there
            // is no forward method an empty callee is stored, and the site still counts as found,
            // so the missing method is not searched for again in this epoch.
            const vm::PlainCallee plain = method ? vm::plain_callee(heap(), *method, 2) : vm::PlainCallee{};
            site = {true, type, epoch, method, plain.rec, plain.fn, plain.receiver};
            // Exact means that the code has no variable positional parameter and no defaults, so
            // the two arguments can be handed over without further binding. It says nothing of a
            // receiver, which is tested separately at the call.
            site.exact = plain.rec && !plain.rec->code->vararg_index && plain.rec->code->default_indices.empty();
        }
        if (site.record) {
            // compare_same_class's steps for a plain forward method, in the same call.
            Heap& h = ctx_->heap;
            // Remembered so that the two operand roots, and only those, can be taken off again
            // after a bool answer.
            const std::size_t depth = h.root_depth();
            // Both are heap objects: their handles go on the stack without a test of their kind.
            h.push_root_handle(a.handle()), h.push_root_handle(b.handle());
            const Value args[2] = {a, b};
            PyResult<Value> called = [&] {
                if (site.receiver.is_absent() && site.exact) [[likely]]
                    return vm::exact_plain_call(*ctx_, *site.record, site.function, args);
                // The more general call for a plain function: it serves a method that carries its
                // own receiver, or one whose parameters include defaults or a variable positional
                // one.
                const vm::PlainCallee plain{site.record, site.function, site.receiver};
                return vm::plain_immediate_call(*ctx_, *site.method, plain, args);
            }();
            TRY_ASSIGN(forward, std::move(called));
            if (forward.is_bool()) [[likely]] {
                // The operands are the caller's keys, which it keeps rooted: their two roots go
                // again, so that the scope's root stack does not grow by two with each of the
                // n log n comparisons of a sort. The call's own roots and native charges were
                // let go when its run ended, and a bool is no root.
                if (h.root_depth() == depth + 2) h.drop_roots_above(depth, ctx_->machine.meter);
                return forward.as_bool();
            }
            if (!py::is_not_implemented(forward)) {
                // The object returned by `__lt__` is rooted, because its truth is still to be
                // tested at the end and that can run program code.
                h.push_root(forward);
                r = forward;
            } else {
                // NotImplemented from the forward method is not an answer. Only the reflected half
                // remains to be tried, so `__lt__` is not called a second time.
                TRY_ASSIGN(rest, vm::compare_same_class_reflected(*ctx_, lt, a, b));
                r = rest;
            }
        } else {
            // No plain callee is known for this class, so the whole same-class comparison runs,
            // but with the method the site already found.
            TRY_ASSIGN(same, vm::compare_same_class(*ctx_, lt, a, b, site.method, nullptr));
            r = same;
        }
    } else {
        TRY_ASSIGN(general, vm::compare_operation(*ctx_, lt, a, b));
        r = general;
    }
    // A rich comparison may return any object. A bool is read directly; everything else goes
    // through truth(), which may fail.
    if (r.is_bool()) return r.as_bool();
    return vm::truth(*ctx_, r);
}

// The full attribute lookup, with an AttributeError turned into an empty result. Errors of other
// classes still reach the caller. The name is only looked up in the symbol table, not interned as
// in setattr.
PyResult<std::optional<Value>> EngineRuntime::getattr_optional(Value v, std::string_view name) {
    return consume_attribute_error(*ctx_, py_getattr(*ctx_, v, heap().symbols.lookup(name), name));
}

// Uses the generic lookup and hands on its result as it is: unlike getattr_optional, it does not
// filter an AttributeError that comes back as a failure.
PyResult<std::optional<Value>> EngineRuntime::generic_getattr_optional(Value v, std::string_view name) {
    return py_generic_getattr(*ctx_, v, heap().symbols.lookup(name), name);
}

PyResult<Value> EngineRuntime::getattr(Value v, std::string_view name) {
    TRY_ASSIGN(found, py_generic_getattr(*ctx_, v, heap().symbols.lookup(name), name));
    // A lookup that succeeds but finds nothing becomes an attribute error here. This is the one
    // difference from generic_getattr_optional, which leaves the empty result to its caller.
    if (!found) return fail(attribute_error_for(*ctx_, v, name));
    return *found;
}

PyStatus EngineRuntime::setattr(Value v, std::string_view name, Value value) {
    // Storing needs a real symbol even for a name not seen before, so the name is interned on the
    // meter. If that fails, the object is untouched.
    TRY_ASSIGN(symbol, heap().symbols.intern(name, meter()));
    return vm::store_attribute(*ctx_, v, symbol, value);
}

PyStatus EngineRuntime::set_pending_exception(std::string_view class_name, std::vector<Value> args) {
    return set_pending_exception_by_name(vm::interp(*ctx_), meter(), class_name, std::move(args));
}

PyResult<std::optional<std::pair<std::string, std::vector<Value>>>> EngineRuntime::exception_parts(Value v) {
    TRY_ASSIGN(parts, exception_instance_parts(vm::interp(*ctx_), v));
    if (!parts) return std::optional<std::pair<std::string, std::vector<Value>>>();
    // The arguments leave in a host vector, so each is rooted for as long as the caller's scope
    // needs it.
    for (const Value& a : parts->args) heap().push_root(a);
    return std::optional(std::pair{std::string(parts->class_name), std::move(parts->args)});
}

// ---- construction and small constructors --------------------------------------------------------------

PyResult<Value> EngineRuntime::new_str(std::string text) { return py::new_str(heap(), std::move(text), roots(), meter()); }

PyResult<Value> EngineRuntime::new_bytes(std::string bytes) {
    return heap().allocate_object(BytesPayload{std::move(bytes)}, roots(), meter());
}

PyResult<Value> EngineRuntime::new_bytearray(std::string bytes) {
    return heap().allocate_object(ByteArrayPayload{std::move(bytes)}, roots(), meter());
}

// Parses decimal digits with an optional single sign. Work is charged per character and memory at
// twice the length before parsing begins, so a very long text is refused before the costly
// conversion.
PyResult<Value> EngineRuntime::int_from_str(std::string_view digits) {
    TRY_DO(charge_work(digits.size()));
    // Doubling is capped at the largest 64-bit number instead of wrapping to a small charge.
    const std::uint64_t doubled = digits.size() > std::numeric_limits<std::uint64_t>::max() / 2
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : digits.size() * 2;
    TRY_DO(charge_memory(doubled));
    // A sign is skipped, and all that follows must be digits: "-12" passes, while "1_000" and " 5"
    // do not. A lone "+" leaves an empty range, for which all_of is true, so the last condition
    // asks for at least one digit.
    const bool valid = !digits.empty() && std::all_of(digits.begin() + (digits[0] == '-' || digits[0] == '+'), digits.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; }) &&
                       digits.find_first_of("0123456789") != std::string_view::npos;
    auto big = Box<BigInt>::make();
    // GMP's parser does not accept a leading plus, so it is cut off. The copy also supplies the
    // terminating null that a string_view does not guarantee.
    const std::string text(digits.starts_with('+') ? digits.substr(1) : digits);
    if (!valid || mpz_set_str(big->get(), text.c_str(), 10) != 0) return fail(PyError::value_error("invalid integer"));
    // A number that fits 64 bits is always returned inline; only a larger one becomes a heap
    // object and pays for its limbs.
    if (big->fits_i64()) return Value::from_int(big->to_i64());
    TRY_DO(charge_work(mpz_size(big->get())));
    return heap().allocate_object(BigIntPayload{std::move(big)}, roots(), meter());
}

PyResult<Value> EngineRuntime::property_getter(Value property) {
    const HeapSlot* s = heap().get_if_object(property);
    const auto* p = s ? std::get_if<PropertyPayload>(&s->object) : nullptr;
    if (!p) return fail(PyError::runtime_error("property handle changed object kind"));
    return heap().clone_value(p->first);
}

PyResult<std::optional<Value>> EngineRuntime::property_setter(Value property) {
    const HeapSlot* s = heap().get_if_object(property);
    const auto* p = s ? std::get_if<PropertyPayload>(&s->object) : nullptr;
    if (!p) return fail(PyError::runtime_error("property handle changed object kind"));
    // Absent and None both mean that there is no setter. new_property stores None when it is given
    // none, so such a property reads back as empty here.
    if (p->second.is_absent() || p->second.is_none()) return std::optional<Value>();
    return std::optional(heap().clone_value(p->second));
}

PyResult<Value> EngineRuntime::new_property(Value getter, std::optional<Value> setter) {
    return heap().allocate_object(PropertyPayload{getter, setter.value_or(Value::none())}, roots(), meter());
}

PyResult<Value> EngineRuntime::object_new(Value cls, bool has_arguments) {
    return vm::object_new(*ctx_, cls, has_arguments);
}

// The first argument names the program, with "-" when there are no arguments. collect_strings
// returns the rest, so the two together cover argv.
std::string EngineRuntime::program_name() { return ctx_->argv.empty() ? std::string("-") : ctx_->argv.front(); }

PyResult<Value> EngineRuntime::new_str_list(std::vector<std::string> texts) {
    std::vector<Value> items;
    items.reserve(texts.size());
    for (std::string& t : texts) {
        TRY_ASSIGN(v, new_str(std::move(t)));
        items.push_back(v);
    }
    return new_list(std::move(items));
}

PyResult<Value> EngineRuntime::search_path_list() { return vm::search_path_list(*ctx_); }
PyResult<Value> EngineRuntime::import_module(std::string_view name) { return vm::import_module_value(*ctx_, name); }

// ---- modules, program state and host services -----------------------------------------------------------

std::vector<std::string> EngineRuntime::collect_strings() {
    // The guard also covers an empty argv, for which `begin() + 1` would be out of range.
    if (ctx_->argv.size() <= 1) return {};
    return {ctx_->argv.begin() + 1, ctx_->argv.end()};
}

PyResult<Value> EngineRuntime::new_module(std::string_view name, std::string_view origin, Value spec, Value loader) {
    auto dot = name.rfind('.');
    TRY_ASSIGN(name_value, new_str(std::string(name)));
    // The package is all that stands before the last dot: "a.b.c" gives "a.b", and a name without
    // a dot gives an empty string.
    TRY_ASSIGN(package_value, new_str(std::string(dot == std::string_view::npos ? std::string_view() : name.substr(0, dot))));
    TRY_ASSIGN(origin_value, new_str(std::string(origin)));
    std::vector<std::pair<std::string, Value>> attrs{{"__name__", name_value},
                                                     {"__package__", package_value},
                                                     {"__loader__", loader},
                                                     {"__spec__", spec},
                                                     {"__file__", origin_value}};
    TRY_ASSIGN(module, new_module_object(vm::interp(*ctx_), meter(), name, attrs));
    return module.module;
}

PyStatus EngineRuntime::exec_module(Value module, std::string_view path) {
    // Reading and loading come first, so a file that is missing or does not load fails before any
    // code of the module has run.
    TRY_ASSIGN(text, vfs_read_text(ctx_->machine, path));
    TRY_ASSIGN(code, load_module_code(ctx_->machine, heap(), text, path, ModuleSource::MachineFile));
    const HeapSlot* s = heap().get_if_object(module);
    const auto* m = s ? std::get_if<ModulePayload>(&s->object) : nullptr;
    if (!m) return fail(PyError::runtime_error("module handle changed object kind"));
    // The namespace value is taken out of the payload before the run, because the module's code
    // can change the heap and `m` is not to be read afterwards.
    Value ns = m->namespace_;
    TRY_ASSIGN(outcome, vm::run_module_code(*ctx_, code, ns, std::string(path)));
    // Halt is the one good ending of a module body. An exit request becomes an error that carries
    // its status, so it travels up through the importing code; an ending not listed is a broken
    // engine state and panics.
    switch (outcome.kind) {
        case StepOutcome::Halt: return {};
        case StepOutcome::Return:
            return fail(PyError::runtime_error(fmt::format("'return' outside function in module loaded from {}", path)));
        case StepOutcome::Yield:
            return fail(PyError::runtime_error(fmt::format("'yield' outside function in module loaded from {}", path)));
        case StepOutcome::Exit: return fail(PyError::exit(outcome.status));
        default: panic(fmt::format("a module body cannot end with {}", debug_text(outcome)));
    }
}

std::optional<std::string> EngineRuntime::exception_type_index(Value v) {
    auto d = decode_native_handle(v);
    if (!d || d->tag != DefinitionTag::ExceptionType) return std::nullopt;
    return std::string(d->name);
}

Value EngineRuntime::exception_type_value(std::string_view name) {
    const ExceptionClassRow* row = exception_class_by_name(name);
    if (!row) return Value::none();
    // The definition is built from the table row's name and not from the argument, whose text may
    // not outlive the call. An unknown name gave None above, not an error.
    return intern_static_definition(StaticDefinition::of_exception(row->name));
}

// Returns success as soon as something may have changed, not a list of what is ready, so the
// caller has to look again. Under the dispatcher the wait leaves as a suspension; otherwise it is
// carried out here, by running a child process or by moving the clock.
PyStatus EngineRuntime::wait_resources(std::vector<WaitReason> resources) {
    if (resources.empty()) return fail(PyError::runtime_error("cannot wait on an empty resource set"));
    ExecState& st = exec();
    // A wait may suspend the program, so it is refused where suspension is not allowed or while a
    // synchronous call is in progress.
    if (!st.suspension_allowed || st.synchronous_depth != 0)
        return fail(PyError::runtime_error("resource waits require bytecode scheduler dispatch"));
    Machine& machine = ctx_->machine;
    // Read once, so that all the reasons, and the clearing of old deadlines below, are judged
    // against the same moment.
    const std::uint64_t now = machine.clock.now_ns();
    for (const WaitReason& r : resources)
        if (ready_now(machine, r, now)) return {};
    // Deadlines already reached are forgotten, which keeps the set to timers that still have an
    // event ahead of them.
    std::erase_if(st.timer_deadlines, [&](std::uint64_t t) { return t <= now; });
    for (const WaitReason& r : resources) {
        if (r.kind() != WaitKind::Timer) continue;
        const std::uint64_t t = r.deadline_ns();
        // The set prevents duplicate clock events: two timers for 900, or a repeated wait on the
        // same one, schedule a single event.
        if (!st.timer_deadlines.insert(t).second) continue;
        auto scheduled = machine.clock.schedule_at(t, ClockEvent::timer_due(machine.states.active().pid));
        if (!scheduled) {
            // The insertion is undone when scheduling fails; otherwise a later wait would take the
            // event as scheduled and never ask for it.
            st.timer_deadlines.erase(t);
            return fail(PyError::resource(error_text(scheduled.error())));
        }
    }
    if (ctx_->dispatched) {
        // A single reason is passed on bare; several are wrapped in an Any, so that whichever
        // comes first ends the wait.
        WaitReason wait = resources.size() == 1 ? std::move(resources.front()) : WaitReason::any(std::move(resources));
        // Suspension uses the error channel: native code between here and the dispatcher unwinds
        // as for a failure, and the wait travels in the error.
        return fail(PyError::suspended(std::move(wait)));
    }
    std::optional<std::uint64_t> deadline;
    for (const WaitReason& r : resources)
        if (r.kind() == WaitKind::Timer) deadline = std::min(deadline.value_or(r.deadline_ns()), r.deadline_ns());
    const Pid self = machine.states.active().pid;
    for (const auto& [child, handle] : machine.subprocesses.handles()) {
        // Children of other processes and children that have already exited are passed over. Only
        // the first live child is run, bounded by the earliest timer if there is one, and the
        // caller then checks its resources again.
        if (handle.owner != self || handle.exit_status) continue;
        auto ran = machine.run_nested(child, deadline);
        if (!ran) return fail(PyError::resource(ran.error()));
        return {};
    }
    // With no live child, only time can end the wait, so the clock is moved straight to the
    // earliest deadline. For timers at 700 and 300 that is 300.
    if (deadline) {
        if (auto moved = machine.advance_time_to(*deadline); !moved) return fail(PyError::resource(moved.error()));
        return {};
    }
    return fail(PyError::runtime_error("asyncio resource wait has no live modeled child"));
}

std::optional<Value> EngineRuntime::frame_module_name(std::uint64_t depth) {
    const auto& frames = exec().frames;
    if (depth >= frames.size()) return std::nullopt;
    // Depth counts from the innermost frame, which is the last in the vector: with 5 frames, depth
    // 0 is index 4 and depth 1 is index 3.
    const Frame& f = frames[frames.size() - 1 - depth];
    auto v = namespace_get_str(heap(), f.globals, "__name__");
    // A failed lookup and a missing `__name__` look alike to the caller: both give nothing.
    if (!v || !*v) return std::nullopt;
    return **v;
}

std::optional<std::pair<std::string, std::uint32_t>> EngineRuntime::caller_location(std::optional<std::uint64_t> depth) {
    const auto& frames = exec().frames;
    if (!depth || *depth >= frames.size()) return std::nullopt;
    const Frame& f = frames[frames.size() - 1 - *depth];
    // The position read below is at `ip - 1`, so an `ip` of 0 has none, while an `ip` equal to the
    // number of positions is still valid.
    if (f.ip == 0 || !f.code || f.ip > f.code->positions.size()) return std::nullopt;
    const std::uint64_t line = f.code->positions[f.ip - 1].line;
    if (line > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return std::pair{program_display_name(ctx_->argv), std::uint32_t(line)};
}

// Describes a function written in Python, reached directly or through one bound method. Any other
// callable gives an empty optional, whereas a function without parameters gives an empty list.
PyResult<std::optional<std::vector<ParameterRecord>>> EngineRuntime::signature_parameters(Value callable) {
    const HeapSlot* s = heap().get_if_object(callable);
    bool bound = false;
    if (const auto* m = s ? std::get_if<BoundMethodPayload>(&s->object) : nullptr) {
        s = heap().get_if_object(m->function);
        bound = true;
    }
    const auto* f = s ? std::get_if<FunctionPayload>(&s->object) : nullptr;
    if (!f || !f->record->code) return std::optional<std::vector<ParameterRecord>>();
    const CodeObject& code = *f->record->code;
    std::vector<ParameterRecord> params;
    for (const ParamSlot& p : code.parameters)
        params.push_back({std::string(heap().symbols.name_of(p.symbol)), std::uint8_t(p.kind), std::nullopt});
    const auto& defaults = f->record->defaults;
    // Defaults are matched to parameters by index. For `def f(a, b=1, c=2)` the indices are 1 and
    // 2, and `a` stays without a default. Both bounds are tested, so lists of unequal length
    // cannot read out of range.
    for (std::size_t i = 0; i < defaults.size() && i < code.default_indices.size(); ++i)
        if (code.default_indices[i] < params.size()) params[code.default_indices[i]].default_value = heap().clone_value(defaults[i]);
    if (bound) {
        if (params.empty() || params.front().kind >= 3) return fail(PyError::value_error("invalid method signature"));
        // A bound method's first parameter is already filled by its receiver. Kinds 0 and 1 are
        // removed, kind 2 stays, and 3 or above was refused. This has to come after the defaults,
        // whose indices count the parameter that is dropped here.
        if (params.front().kind <= 1) params.erase(params.begin());
    }
    return std::optional(std::move(params));
}

// The pair is "contains yield" and "is async", in that order. A generator object answers from the
// code it is running, a bound method from its function, and a value without code gives nothing.
std::optional<std::pair<bool, bool>> EngineRuntime::function_flags(Value v) {
    const HeapSlot* s = heap().get_if_object(v);
    if (const auto* m = s ? std::get_if<BoundMethodPayload>(&s->object) : nullptr) s = heap().get_if_object(m->function);
    if (!s) return std::nullopt;
    const CodeObject* code = nullptr;
    if (const auto* f = std::get_if<FunctionPayload>(&s->object)) code = f->record->code.get();
    if (const auto* g = std::get_if<GeneratorPayload>(&s->object)) code = g->record->code.get();
    if (!code) return std::nullopt;
    return std::pair{code->has_yield, code->is_async};
}

PyStatus EngineRuntime::kill(std::uint32_t pid, std::uint32_t signal) {
    std::optional<Signal> which;
    // The number is matched against each known signal's own number, so an unknown one leaves
    // `which` empty and becomes error 22 (EINVAL) without reaching the machine.
    for (std::size_t i = 0; i < kSignalCount; ++i)
        if (std::uint32_t(signal_number(Signal(i))) == signal) which = Signal(i);
    if (!which) return fail(PyError::os_error(22, "Invalid argument"));
    auto sent = ctx_->machine.send_signal(pid, *which);
    if (sent) return {};
    // The missing process is recognised by the wording of send_signal's error. If that text
    // changes, the case would fall through to a runtime error instead of error 3 (ESRCH).
    if (sent.error().find("does not exist") != std::string::npos) return fail(PyError::os_error(3, "No such process"));
    return fail(PyError::runtime_error(sent.error()));
}

std::uint32_t EngineRuntime::getpid() { return ctx_->machine.states.active().pid; }
std::uint32_t EngineRuntime::getppid() { return ctx_->machine.states.active().ppid; }

std::string EngineRuntime::type_name(Value v) {
    auto name = vm::type_name(*ctx_, v);
    // A failed lookup is replaced by "object", so callers building a message need not handle an
    // error.
    return name ? *name : std::string("object");
}

std::optional<Value> EngineRuntime::active_exception() {
    if (exec().active_exceptions.empty()) return std::nullopt;
    // The last entry is the innermost exception being handled, the one a bare `raise` would refer
    // to.
    return heap().clone_value(exec().active_exceptions.back());
}

PyResult<Value> EngineRuntime::sys_modules() {
    // A copy of the module table, so that the allocations below do not run while the heap's own
    // table is being walked. It is sorted by name, which makes the dictionary's order independent
    // of the table's.
    std::vector<std::pair<std::string, Value>> modules(heap().modules().begin(), heap().modules().end());
    std::sort(modules.begin(), modules.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ValuePair> pairs;
    pairs.reserve(modules.size());
    for (auto& [name, module] : modules) {
        TRY_ASSIGN(key, new_str(name));
        heap().push_root(module);
        pairs.emplace_back(key, module);
    }
    return new_dict(std::move(pairs));
}

PyStatus EngineRuntime::set_module(std::string_view name, Value module) {
    const HeapSlot* s = heap().get_if_object(module);
    // A module is either a native handle with the Module tag or a heap object with a module
    // payload. Anything else is refused before the table is touched.
    const bool ok = is_tag(module, DefinitionTag::Module) || (s && std::holds_alternative<ModulePayload>(s->object));
    if (!ok) return fail(PyError::type_error("sys.modules values must be modules"));
    TRY_DO(heap().insert_module(std::string(name), module));
    return {};
}

// Answers whether the name was registered; removing an unknown name is not an error.
bool EngineRuntime::remove_module(std::string_view name) { return heap().remove_module(name).has_value(); }

// ---- calls ----------------------------------------------------------------------------------------------

PyResult<Value> EngineRuntime::call(Value callable, std::span<const Value> positional,
                                    std::span<const KeywordArgument> keywords) {
    // The usual call from native code (a key function, a callback) names no keywords.
    if (keywords.empty()) return vm::call_immediate(*ctx_, callable, positional, {});
    return call_value(*ctx_, callable, positional, keywords);
}

PyResult<Value> EngineRuntime::call_symbols(Value callable, std::span<const Value> positional,
                                            std::span<const std::pair<Symbol, Value>> keywords) {
    return call_value_symbols(*ctx_, callable, positional, keywords);
}

bool EngineRuntime::is_callable(Value v) {
    auto r = vm::is_callable(*ctx_, v);
    // An error during the test counts as not callable and is not reported.
    return r && *r;
}

PyResult<Value> call_value(RuntimeContext& ctx, Value callable, std::span<const Value> positional,
                           std::span<const KeywordArgument> keywords) {
    std::vector<std::pair<Symbol, Value>> named;
    named.reserve(keywords.size());
    for (const auto& [name, value] : keywords) {
        // Keyword names are interned one by one on the meter, so a refused charge ends the call
        // before the callable has run. Callers that already hold symbols use call_value_symbols
        // and skip this step.
        TRY_ASSIGN(s, ctx.heap.symbols.intern(name, ctx.machine.meter));
        named.emplace_back(s, value);
    }
    return vm::call_immediate(ctx, callable, positional, named);
}

PyResult<Value> call_value_symbols(RuntimeContext& ctx, Value callable, std::span<const Value> positional,
                                   std::span<const std::pair<Symbol, Value>> keywords) {
    return vm::call_immediate(ctx, callable, positional, keywords);
}

}  // namespace tw::py
