// The engine's native runtime: class metadata, comparisons, reversal, generic aliases, generic
// attribute stores, registered value kinds, operators and the builtin `__new__` of types.
#include <fmt/format.h>

#include <cmath>

#include <algorithm>

#include "kernel/machine.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"
#include "python/types/number_slots.h"
#include "python/vm/attributes.h"
#include "python/vm/engine.h"
#include "python/vm/exceptions.h"
#include "python/vm/native_runtime.h"
#include "python/vm/protocols.h"
#include "python/vm/repr.h"
#include "python/vm/try.h"

namespace tw::py {

namespace {

// Answers native code's requests about Python values: what a value is, how two values compare, and
// how new ones are made. Structural comparison is mutually recursive: compare walks two
// containers, item_equal judges one pair of items and goes back to compare for nested ones, and
// deep_compare_at builds its three-way order on item_equal. Both walks stop with RecursionError at
// the same nesting limit. Registered kinds are numbered by their position in the kind list, and
// that number also yields their type id. An empty optional means "not my case" and leaves the
// choice to the caller, while failures travel in PyResult.
constexpr std::uint64_t kMaxComparisonDepth = 256;

// "a.b.C" gives "C", and a name without a dot comes back whole. The result is a string of its own,
// so it does not depend on the argument's storage.
std::string last_component(std::string_view name) {
    auto dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

// The number of a kind descriptor in the registry of value kinds, or none.
std::optional<std::uint8_t> kind_number(const ValueKindDef& kind) {
    // The search compares descriptor addresses, so a copy of a registered descriptor is not found.
    // Positions from 256 on count as unregistered, because the number has to fit in a uint8.
    const auto& kinds = value_kind_list();
    auto it = std::find(kinds.begin(), kinds.end(), &kind);
    if (it == kinds.end() || it - kinds.begin() >= 256) return std::nullopt;
    return std::uint8_t(it - kinds.begin());
}

PyError kind_not_registered() { return PyError::runtime_error("value kind is not registered"); }

// Accepts null so that a failed slot lookup can be passed straight in. Kinds other than list and
// tuple give none, which the comparison loops use to notice that a handle no longer holds a
// sequence.
std::optional<SequenceItems> sequence_items(const HeapSlot* s) {
    if (!s) return std::nullopt;
    if (const auto* l = std::get_if<ListPayload>(&s->object)) return l->items;
    if (const auto* t = std::get_if<TuplePayload>(&s->object)) return t->items;
    return std::nullopt;
}

bool dict_like(const HeapObject& o) {
    return std::holds_alternative<DictPayload>(o) || std::holds_alternative<DefaultDictPayload>(o) ||
           std::holds_alternative<NamespaceDictPayload>(o) || std::holds_alternative<MappingProxyPayload>(o);
}
bool set_like(const HeapObject& o) {
    return std::holds_alternative<SetPayload>(o) || std::holds_alternative<FrozenSetPayload>(o);
}

}  // namespace

// ---- class metadata and object kinds -------------------------------------------------------------------

PyResult<std::optional<Value>> EngineRuntime::class_attribute(Value v, std::uint8_t selector) {
    // The selector is an index into this table, so the order of the names is part of the
    // interface; the check below keeps larger selectors from reading past its end.
    static constexpr std::string_view kNames[] = {"__name__", "__module__", "__bases__", "__mro__"};
    if (selector > 3) return std::optional<Value>();
    const HeapSlot* s = heap().get_if_object(v);
    if (const auto* c = s ? std::get_if<ClassPayload>(&s->object) : nullptr) {
        const ClassRecord& record = *c->record;
        if (selector == 0) {
            TRY_ASSIGN(name, new_str(record.name));
            return std::optional(name);
        }
        if (selector == 1) {
            // Only the class's own namespace is read, not its bases. A name without a symbol and a
            // namespace without the entry both give no value instead of an error.
            auto symbol = heap().symbols.lookup("__module__");
            const Value* m = symbol ? record.namespace_.get(*symbol) : nullptr;
            if (!m) return std::optional<Value>();
            return std::optional(heap().clone_value(*m));
        }
        return getattr_optional(v, kNames[selector]);
    }
    // For a value that is not a heap class, the last three names are looked up on native handles
    // only. An ordinary instance gives none, so its own attributes are not reported as class
    // metadata.
    if (selector != 0) {
        if (!decode_native_handle(v)) return std::optional<Value>();
        return getattr_optional(v, kNames[selector]);
    }
    auto d = decode_native_handle(v);
    if (!d) return std::optional<Value>();
    std::string name;
    if (d->tag == DefinitionTag::BuiltinType) name = builtin_type_name(d->number);
    else if (d->tag == DefinitionTag::ValueKind && d->value_kind) name = d->value_kind->name;
    else if (d->tag == DefinitionTag::ExceptionType) name = d->name;
    else return std::optional<Value>();
    // A dotted registered name is cut to its last part here, whereas native_type_name returns it
    // in full.
    TRY_ASSIGN(text, new_str(last_component(name)));
    return std::optional(text);
}

// Zero is a real answer (a regex), so callers must test whether the optional is set and not its
// value. Properties have a payload of their own and are tested first; the rest are told apart by
// the native object's type id.
std::optional<std::uint8_t> EngineRuntime::native_object_kind(Value v) {
    const HeapSlot* s = heap().get_if_object(v);
    if (!s) return std::nullopt;
    if (std::holds_alternative<PropertyPayload>(s->object)) return 4;
    const auto* n = std::get_if<NativeObjectPayload>(&s->object);
    if (!n) return std::nullopt;
    switch (BuiltinType(n->object->type_id())) {
        case BuiltinType::Array: return 5;
        case BuiltinType::Regex: return 0;
        case BuiltinType::Match: return 1;
        case BuiltinType::ArgumentParser: return 2;
        case BuiltinType::RaisesContext: return 3;
        default: return std::nullopt;
    }
}

// ---- comparisons ----------------------------------------------------------------------------------------

PyResult<std::optional<int>> EngineRuntime::deep_compare(Value a, Value b) { return deep_compare_at(a, b, 0); }

// Gives -1, 0 or 1, or empty when the two have no order. Handled are real numbers, strings, bytes,
// and two lists or two tuples; other pairs are empty even when both sides are the same object. For
// [1, "a"] and [1, 2] the first pair is equal and skipped, then "a" against 2 gives empty for the
// whole.
PyResult<std::optional<int>> EngineRuntime::deep_compare_at(Value a, Value b, std::uint64_t depth) {
    using Order = std::optional<int>;
    // The outermost call has depth 0, so depths 0 to 255 are accepted. This depth counts only the
    // descent into first unequal pairs; nesting met inside item_equal is counted by compare.
    if (depth >= kMaxComparisonDepth)
        return fail(PyError::exception("RecursionError", "maximum recursion depth exceeded in comparison"));
    // Needs only "<" from its operands, so it serves integers, string views and sizes alike.
    auto three_way = [](auto x, auto y) { return Order(x < y ? -1 : y < x ? 1 : 0); };
    const NumericView x = py_numeric_view(heap(), a), y = py_numeric_view(heap(), b);
    // A numeric view of another kind is not ordered as a number and falls through to the checks
    // below.
    const bool real_x = x.kind == NumericView::Small || x.kind == NumericView::Big || x.kind == NumericView::U64 ||
                        x.kind == NumericView::Float;
    const bool real_y = y.kind == NumericView::Small || y.kind == NumericView::Big || y.kind == NumericView::U64 ||
                        y.kind == NumericView::Float;
    if (real_x && real_y) {
        if (x.kind == NumericView::Small && y.kind == NumericView::Small) return three_way(x.small, y.small);
        // A NaN is unordered: no ordering at all rather than a false "equal".
        if ((x.kind == NumericView::Float && std::isnan(x.real)) || (y.kind == NumericView::Float && std::isnan(y.real)))
            return Order();
        // Two "less than" tests make the order: a < b gives -1, b < a gives 1, and neither gives
        // 0, as for 2 and 2.0. This is why NaN has to be ruled out first: both tests would be
        // false for it and it would look equal.
        TRY_ASSIGN(less, py_rich_compare(*ctx_, RichCompareOp::Lt, a, b));
        if (less) return Order(-1);
        TRY_ASSIGN(greater, py_rich_compare(*ctx_, RichCompareOp::Lt, b, a));
        return Order(greater ? 1 : 0);
    }
    TRY_ASSIGN(sa, str_view(heap(), a));
    TRY_ASSIGN(sb, str_view(heap(), b));
    // A string has an order only against another string; with one string the answer is empty.
    if (sa || sb) {
        if (!sa || !sb) return Order();
        return three_way(*sa, *sb);
    }
    const HeapSlot* ha = heap().get_if_object(a);
    const HeapSlot* hb = heap().get_if_object(b);
    if (!ha || !hb) return Order();
    if (const auto* ba = std::get_if<BytesPayload>(&ha->object)) {
        const auto* bb = std::get_if<BytesPayload>(&hb->object);
        if (!bb) return Order();
        // string_view compares chars as unsigned, so byte 0x80 sorts after 0x7F. A proper prefix
        // sorts first.
        return three_way(std::string_view(ba->bytes), std::string_view(bb->bytes));
    }
    // Both sides must be the same kind of sequence: a list and a tuple have no order, whatever
    // their items.
    const bool lists = std::holds_alternative<ListPayload>(ha->object) && std::holds_alternative<ListPayload>(hb->object);
    const bool tuples = std::holds_alternative<TuplePayload>(ha->object) && std::holds_alternative<TuplePayload>(hb->object);
    if (!lists && !tuples) return Order();
    for (std::uint64_t i = 0;; ++i) {
        // An item's == can run Python code that grows or shrinks the list, so both views are
        // fetched again in every round, and the sizes are tested before indexing.
        const std::optional<SequenceItems> xs = sequence_items(heap().get_if_object(a));
        const std::optional<SequenceItems> ys = sequence_items(heap().get_if_object(b));
        if (!xs || !ys) return Order();
        // Reached when all common items were equal, so length decides: [1, 2] against [1, 2, 3]
        // stops at i = 2 and compares 2 with 3, giving -1.
        if (i >= xs->size() || i >= ys->size()) return three_way(xs->size(), ys->size());
        Value xi = heap().clone_value((*xs)[i]), yi = heap().clone_value((*ys)[i]);
        TRY_DO(charge_work(1));
        TRY_ASSIGN(equal, item_equal(xi, yi));
        if (equal) continue;
        // The first unequal pair decides.
        return deep_compare_at(xi, yi, depth + 1);
    }
}

// Tries identity, containers, numbers, strings and bytes in that order. Unlike item_equal it does
// not hand the remaining kinds to values_equal: two distinct values that no step recognises are
// unequal.
PyResult<bool> EngineRuntime::builtin_equal(Value a, Value b) {
    if (a == b) return true;
    TRY_ASSIGN(structural, compare(0, a, b));
    if (structural) return *structural;
    const NumericView x = py_numeric_view(heap(), a), y = py_numeric_view(heap(), b);
    if (x.kind != NumericView::None && y.kind != NumericView::None) return vm::values_equal(*ctx_, a, b);
    TRY_ASSIGN(sa, str_view(heap(), a));
    TRY_ASSIGN(sb, str_view(heap(), b));
    if (sa && sb) return *sa == *sb;
    TRY_ASSIGN(ba, to_bytes(a));
    TRY_ASSIGN(bb, to_bytes(b));
    if (ba && bb) return *ba == *bb;
    return false;
}

// Items of two containers: identical values are equal at once (a list holding itself); nested
// containers through the structural comparison, so that their depth counts; others by ==.
PyResult<bool> EngineRuntime::item_equal(Value a, Value b) {
    if (a == b) return true;
    TRY_ASSIGN(structural, compare(0, a, b));
    if (structural) return *structural;
    return vm::values_equal(*ctx_, a, b);
}

// Op 0 is ==, 1 is !=, and 2 to 5 are the orderings. Empty means that this pair or op is not
// decided here, which differs from false; callers must then use another comparison.
PyResult<std::optional<bool>> EngineRuntime::compare(std::uint8_t op, Value a, Value b) {
    if (!a.is_object() || !b.is_object()) return std::optional<bool>();
    TRY_ASSIGN(sa, heap().get(a));
    TRY_ASSIGN(sb, heap().get(b));
    const bool both_lists = std::holds_alternative<ListPayload>(sa->object) && std::holds_alternative<ListPayload>(sb->object);
    const bool both_tuples = std::holds_alternative<TuplePayload>(sa->object) && std::holds_alternative<TuplePayload>(sb->object);
    if (both_lists || both_tuples) {
        if (op > 5) return std::optional<bool>();
        // The counter lives in the execution state because recursion can leave this function
        // through values_equal and come back. The level object has to stay alive for the whole
        // loop so that nested comparisons count on top of it.
        const NestingLevel level(exec().comparison_depth, kMaxComparisonDepth);
        if (!level.entered())
            return fail(PyError::exception("RecursionError", "maximum recursion depth exceeded in comparison"));
        for (std::uint64_t i = 0;; ++i) {
            const std::optional<SequenceItems> xs = sequence_items(heap().get_if_object(a));
            const std::optional<SequenceItems> ys = sequence_items(heap().get_if_object(b));
            // Unlike deep_compare_at, which answers empty, a handle that stops being a sequence
            // during the walk is an error here.
            if (!xs || !ys) return fail(PyError::runtime_error("list handle changed object kind"));
            // With the common prefix equal, the lengths settle all six operators: [1, 2] < [1, 2,
            // 3] has order -1 and holds. Unequal lengths are not checked beforehand, so even ==
            // walks the common items first.
            if (i >= xs->size() || i >= ys->size()) {
                const int order = xs->size() < ys->size() ? -1 : xs->size() > ys->size() ? 1 : 0;
                return std::optional(compare_order_holds(op, order));
            }
            Value x = heap().clone_value((*xs)[i]), y = heap().clone_value((*ys)[i]);
            // Work is charged per pair, before the items are compared, so a long walk is paid for
            // as it goes and can be refused midway.
            TRY_DO(charge_work(1));
            TRY_ASSIGN(equal, item_equal(x, y));
            if (equal) continue;
            // The first unequal pair decides. For == and != the answer is already known; an
            // ordering asks the same operator of the two items, so [1, 5] < [1, 7] becomes 5 < 7.
            if (op == 0) return std::optional(false);
            if (op == 1) return std::optional(true);
            TRY_ASSIGN(r, vm::compare_holds(*ctx_, op, x, y));
            return std::optional(r);
        }
    }
    // Kinds may mix within a family, such as a set with a frozenset, but not across the two.
    // Orderings of these containers are left to the caller by the empty result at the end.
    const bool dicts = dict_like(sa->object) && dict_like(sb->object);
    const bool sets = set_like(sa->object) && set_like(sb->object);
    if ((dicts || sets) && op <= 1) {
        TRY_ASSIGN(r, vm::values_equal(*ctx_, a, b));
        return std::optional(op == 0 ? r : !r);
    }
    return std::optional<bool>();
}

// Only integer views convert; a float gives none and is not truncated. A big integer is copied, so
// the caller may change the result without touching the heap's number.
std::optional<BigInt> EngineRuntime::to_bigint(Value v) {
    const NumericView n = py_numeric_view(heap(), v);
    switch (n.kind) {
        case NumericView::Small: return BigInt(n.small);
        case NumericView::Big: return *n.big;
        case NumericView::U64: {
            BigInt b;
            mpz_set_ui(b.get(), n.u64);
            return b;
        }
        default: return std::nullopt;
    }
}

NumericView EngineRuntime::number_view(Value v) { return py_numeric_view(heap(), v); }

PyResult<std::string> EngineRuntime::repr_builtin(Value v) {
    ReprVisited visited;
    return py_container_repr(*ctx_, v, visited);
}

// The text is copied out, so the result does not rely on the interpreter's string staying alive. A
// formatted value that has no string view becomes an empty string.
PyResult<std::string> EngineRuntime::format_fstring_field(Value v, std::int32_t conversion, std::string_view spec) {
    TRY_ASSIGN(text, vm::format_field(*ctx_, v, conversion, spec));
    TRY_ASSIGN(view, str_view(heap(), text));
    return std::string(view.value_or(""));
}

// ---- sequences and aliases ------------------------------------------------------------------------------

PyResult<Value> EngineRuntime::reversed(Value v) {
    TRY_ASSIGN(type, py_type_id_of(heap(), types(), v));
    TRY_ASSIGN(reverse_slot, types().slot(type, DunderSlot::Reversed));
    // A class's own __reversed__; the builtin sequences' reversal is the reversed iterator below.
    if (reverse_slot && reverse_slot->kind == SlotKind::Callable) {
        TRY_ASSIGN(method, getattr(v, "__reversed__"));
        return call(method, {}, {});
    }
    const HeapSlot* s = heap().get_if_object(v);
    const bool builtin_sequence =
        v.is_inline_str() ||
        (s && (std::holds_alternative<HeapStr>(s->object) || std::holds_alternative<BytesPayload>(s->object) ||
               std::holds_alternative<ByteArrayPayload>(s->object) || std::holds_alternative<ListPayload>(s->object) ||
               std::holds_alternative<TuplePayload>(s->object) || std::holds_alternative<RangePayload>(s->object)));
    // A value that is not a builtin sequence needs an item getter to be reversible. The check
    // comes before the length is asked for, so a class without one fails before its __len__ runs.
    TRY_ASSIGN(getitem, types().slot(type, DunderSlot::GetItem));
    if (!builtin_sequence && !getitem)
        return fail(PyError::type_error(fmt::format("'{}' object is not reversible", type_name(v))));
    std::uint64_t length = 0;
    TRY_ASSIGN(len_slot, types().slot(type, DunderSlot::Length));
    // A class's own __len__ is called and must give a non-negative integer that fits in 64 bits.
    // Builtin sequences, and classes without that slot, take the builtin length instead.
    if (!builtin_sequence && len_slot) {
        TRY_ASSIGN(method, getattr(v, "__len__"));
        TRY_ASSIGN(n, call(method, {}, {}));
        auto i = to_i64(n);
        if (!i) return fail(PyError::type_error("__len__() should return an integer"));
        if (*i < 0) return fail(PyError::value_error("__len__() should return >= 0"));
        length = std::uint64_t(*i);
    } else {
        TRY_ASSIGN(n, py_builtin_len(*ctx_, v));
        if (!n) return fail(PyError::type_error("reversed() requires a sequence"));
        length = *n;
    }
    // The length is taken once, here, and no item is read yet: a list of three items gives an
    // iterator holding 3 and the list itself.
    return heap().allocate_object(ReversedIteratorPayload{length, v}, roots(), meter());
}

// Builds the same iterator as reversed, but without consulting the type's slots, so a class's
// __reversed__ is not called from here.
PyResult<Value> EngineRuntime::native_reverse(Value v) {
    TRY_ASSIGN(n, py_builtin_len(*ctx_, v));
    if (!n) return fail(PyError::unsupported("native reverse slot requires a sequence"));
    return heap().allocate_object(ReversedIteratorPayload{*n, v}, roots(), meter());
}

PyResult<Value> EngineRuntime::new_generic_alias(Value origin, Value args) {
    std::vector<Value> items;
    const HeapSlot* s = heap().get_if_object(args);
    // A tuple is spread into separate arguments and any other value becomes the only one:
    // dict[str, int] stores two, list[int] stores one, and an empty tuple stores none.
    if (const auto* t = s ? std::get_if<TuplePayload>(&s->object) : nullptr) items = t->items.to_vector();
    else items.push_back(args);
    TRY_DO(charge_work(items.size()));
    return heap().allocate_object(GenericAliasPayload{origin, std::move(items)}, roots(), meter());
}

// ---- attributes and exceptions ----------------------------------------------------------------------------

PyStatus EngineRuntime::setattr_generic(Value v, std::string_view name, Value value) {
    // Interning gives a name not seen before its symbol, charged to the meter. A refusal ends the
    // call before the attribute is touched.
    TRY_ASSIGN(symbol, heap().symbols.intern(name, meter()));
    return py_setattr(*ctx_, v, symbol, name, value);
}

PyStatus EngineRuntime::delattr_generic(Value v, std::string_view name) {
    TRY_ASSIGN(symbol, heap().symbols.intern(name, meter()));
    return py_delattr(*ctx_, v, symbol, name);
}

// Sets StopIteration as pending, with the generator's return value as its argument when there is
// one. A return value of None, or a value that is not a generator, gives an exception without
// arguments.
PyStatus EngineRuntime::raise_stop_iteration(Value generator) {
    std::vector<Value> args;
    if (heap().get_if_object(generator)) {
        auto slot = heap().slot_mut(generator);
        if (slot) {
            if (auto* g = std::get_if<GeneratorPayload>(&(*slot)->object)) {
                // The value is moved out and None left behind, so a second call for the same
                // generator raises a plain StopIteration.
                Value taken = std::exchange(g->record->return_value, Value::none());
                if (!taken.is_none() && !taken.is_absent()) {
                    // Once taken, the value is no longer held by the generator, so it is rooted
                    // before the exception is built.
                    heap().push_root(taken);
                    args.push_back(taken);
                }
            }
        }
    }
    return set_pending_exception("StopIteration", std::move(args));
}

// ---- registered kinds -------------------------------------------------------------------------------------

PyResult<Value> EngineRuntime::registered_kind_value(const ValueKindDef& kind, std::uint64_t payload) {
    // This form carries the kind number and a 64-bit payload in the Value itself;
    // new_registered_object is the form that lives on the heap.
    auto number = kind_number(kind);
    if (!number) return fail(kind_not_registered());
    return Value::registered(*number, payload);
}

// Recognises only the inline form. The optional keeps a payload of 0 distinct from a value of
// another kind.
std::optional<std::uint64_t> EngineRuntime::is_registered_kind(Value v, const ValueKindDef& kind) {
    if (!v.is_registered() || value_kind_at(v.registered_kind()) != &kind) return std::nullopt;
    return v.registered_payload();
}

PyResult<Value> EngineRuntime::new_registered_object(const ValueKindDef& kind, std::array<std::uint64_t, 2> payload) {
    auto number = kind_number(kind);
    if (!number) return fail(kind_not_registered());
    // Type ids of registered kinds follow the builtin ones: kind number 2 has id kBuiltinTypeCount
    // + 2. registered_kind_class uses the same sum, so the two must change together.
    const TypeId id = kBuiltinTypeCount + *number;
    return heap().insert_object(id, RegisteredPayload{*number, id, payload}, roots(), meter());
}

// The heap counterpart of is_registered_kind: an inline registered value gives none here, even
// when its kind matches.
std::optional<std::array<std::uint64_t, 2>> EngineRuntime::registered_object_payload(Value v, const ValueKindDef& kind) {
    const HeapSlot* s = heap().get_if_object(v);
    const auto* r = s ? std::get_if<RegisteredPayload>(&s->object) : nullptr;
    if (!r || value_kind_at(r->kind) != &kind) return std::nullopt;
    return r->payload;
}

// Covers both the inline and the heap form, and gives null for everything else.
const ValueKindDef* EngineRuntime::registered_kind_of(Value v) {
    if (v.is_registered()) return value_kind_at(v.registered_kind());
    const HeapSlot* s = heap().get_if_object(v);
    const auto* r = s ? std::get_if<RegisteredPayload>(&s->object) : nullptr;
    return r ? value_kind_at(r->kind) : nullptr;
}

std::optional<std::string> EngineRuntime::native_type_name(Value v) {
    auto d = decode_native_handle(v);
    if (!d) return std::nullopt;
    if (d->tag == DefinitionTag::BuiltinType) return std::string(builtin_type_name(d->number));
    if (d->tag == DefinitionTag::ValueKind && d->value_kind) return std::string(d->value_kind->name);
    return std::nullopt;
}

// A linear scan over the builtin ids that needs the exact full name; the first match wins.
// Registered kinds and exception types are not searched.
std::optional<Value> EngineRuntime::builtin_by_name(std::string_view name) {
    for (TypeId id = 0; id < kBuiltinTypeCount; ++id)
        if (builtin_type_name(id) == name) return intern_static_definition(StaticDefinition::of_builtin_type(id));
    return std::nullopt;
}

PyResult<Value> EngineRuntime::registered_kind_class(const ValueKindDef& kind) {
    auto number = kind_number(kind);
    if (!number) return fail(kind_not_registered());
    return types().class_value(kBuiltinTypeCount + *number);
}

// ---- operators and construction ---------------------------------------------------------------------------

PyResult<Value> EngineRuntime::apply_operator(std::uint8_t kind, std::uint8_t code, std::span<const Value> operands) {
    // Kinds 1 (binary) and 2 (comparison) take two operands, the rest one. Checking the count
    // first is what makes operands[0] and operands[1] valid in the switch below.
    const std::size_t arity = kind == 1 || kind == 2 ? 2 : 1;
    if (operands.size() != arity) return fail(PyError::runtime_error("operator received the wrong arity"));
    // An operand's operator may come back here (an object array holding itself), each time
    // deeper in the host's stack.
    const NestingLevel level(exec().call_depth, ExecState::kMaxCallDepth);
    if (!level.entered())
        return fail(PyError::exception("RecursionError", kind == 2 ? "maximum recursion depth exceeded in comparison"
                                                                   : "maximum recursion depth exceeded"));
    switch (kind) {
        // Code picks the operator within a kind; for kind 3 it is ignored, and kinds not listed
        // are treated as unary.
        case 1: return vm::binary_operation(*ctx_, code, operands[0], operands[1], false);
        case 2: return vm::compare_operation(*ctx_, code, operands[0], operands[1]);
        case 3: return py_abs(*ctx_, operands[0]);
        default: return vm::unary_operation(*ctx_, code, operands[0]);
    }
}

PyResult<Value> EngineRuntime::new_bigint(BigInt value) {
    // Integers in the signed 64-bit range are not boxed: 2^63 - 1 takes this return, while 2^63
    // goes on to the heap.
    if (value.fits_i64()) return Value::from_int(value.to_i64());
    // The charge is by limbs and comes before a spare is taken, so a refusal leaves the spares as
    // they were.
    TRY_DO(charge_work(mpz_size(value.get())));
    // The digits move into a heap int taken from the spares (BigInt has no move of its own).
    auto boxed = heap().take_big_int();
    // Swapping exchanges the digit storage without copying it; the spare's old storage ends up in
    // value and is freed with it.
    mpz_swap(boxed->get(), value.get());
    return heap().allocate_big_int(BigIntPayload{std::move(boxed)}, roots(), meter());
}

// The class may be a native handle, which must name this very builtin, or a heap class that has
// the builtin among its ancestors. Other type handles are refused as not being subtypes, and
// anything else as not being a type.
PyResult<Value> EngineRuntime::type_new(TypeId builtin, Value cls, NativeCall arguments) {
    const std::string t_name(builtin_type_name(builtin));
    auto not_subtype = [&](std::string_view name) {
        return PyError::type_error(fmt::format("{0}.__new__({1}): {1} is not a subtype of {0}", t_name, name));
    };
    if (auto d = decode_native_handle(cls)) {
        if (d->tag == DefinitionTag::BuiltinType) {
            if (d->number != builtin) return fail(not_subtype(builtin_type_name(d->number)));
            return vm::construct_builtin_type(*ctx_, builtin, std::move(arguments));
        }
        if (d->tag == DefinitionTag::ValueKind && d->value_kind) return fail(not_subtype(last_component(d->value_kind->name)));
        if (d->tag == DefinitionTag::ExceptionType) return fail(not_subtype(d->name));
    }
    const HeapSlot* s = heap().get_if_object(cls);
    if (const auto* c = s ? std::get_if<ClassPayload>(&s->object) : nullptr) {
        // Name and id are copied out of the class record, so the id used after construction does
        // not depend on the slot pointer, which running the constructor could invalidate.
        const std::string name = c->record->name;
        const TypeId id = c->record->type_id;
        TRY_ASSIGN(record, types().get(id));
        // The test is ancestry: the builtin's id must appear somewhere in the class's method
        // resolution order.
        const bool same_layout = std::find(record->mro.begin(), record->mro.end(), builtin) != record->mro.end();
        if (!same_layout) return fail(not_subtype(name));
        // An ordinary builtin value is built first; its payload is then cloned into a new object
        // carrying the subclass's type id.
        TRY_ASSIGN(value, vm::construct_builtin_type(*ctx_, builtin, std::move(arguments)));
        // Inserting the second object may allocate while its source is still being read, so the
        // first one is kept rooted.
        heap().push_root(value);
        const HeapSlot* made = heap().get_if_object(value);
        if (!made) return fail(PyError::unsupported("builtin subclass has no registered type"));
        return heap().insert_object(id, clone_payload(made->object), roots(), meter());
    }
    return fail(PyError::type_error(fmt::format("{}.__new__(X): X is not a type object ({})", t_name, type_name(cls))));
}

Value EngineRuntime::static_value(std::uint8_t selector) {
    auto type = [](BuiltinType t) { return intern_static_definition(StaticDefinition::of_builtin_type(type_id(t))); };
    // The selector numbers are fixed by callers, and stream numbers do not follow them in order:
    // 4, 5, 6 and 7 map to streams 0, 3, 1 and 2. Zero and unknown selectors give the TypingList
    // definition.
    switch (selector) {
        case 1: return type(BuiltinType::Enum);
        case 2: return type(BuiltinType::TestCase);
        case 3: return intern_static_definition(StaticDefinition::of(DefinitionTag::Environment));
        case 4: return intern_static_definition(StaticDefinition::of_stream(0));
        case 5: return intern_static_definition(StaticDefinition::of_stream(3));
        case 6: return intern_static_definition(StaticDefinition::of_stream(1));
        case 7: return intern_static_definition(StaticDefinition::of_stream(2));
        case 8: return type(BuiltinType::Array);
        default: return intern_static_definition(StaticDefinition::of(DefinitionTag::TypingList));
    }
}

}  // namespace tw::py
