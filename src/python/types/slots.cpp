// The slot functions of the builtin types and where the registry installs them. Each function
// named here is one shared function (types that share it get the same pointer); its body fails
// with an Unsupported error until the operation it stands for is built.
#include "python/types/slots.h"

#include "python/heap/heap.h"
#include "python/number/hash.h"
#include "python/objects/value_access.h"
#include "python/types/number_runtime.h"
#include "python/types/number_slots.h"
#include "python/types/mapping_types.h"
#include "python/types/stream_types.h"
#include "python/types/string_types.h"

#include <fmt/format.h>

namespace tw::py {

namespace {

// Takes the bare function name, which the macros below pass in by stringizing their argument, so a
// call through the len forwarder reports "generic_len is not implemented".
PyError not_built(std::string_view what) { return PyError::unsupported(fmt::format("{} is not implemented", what)); }

// Each macro defines a whole function of one slot signature. The letter count follows the operands
// with self included: unary takes self, binary one more value, ternary two more. The macros are
// undefined after the last stub so that their names do not leak into the installer code.
#define TW_UNARY(name) \
    SlotValue name(NativeRuntime&, Value) { return fail(not_built(#name)); }
#define TW_BINARY(name) \
    SlotValue name(NativeRuntime&, Value, Value) { return fail(not_built(#name)); }
#define TW_TERNARY(name) \
    SlotValue name(NativeRuntime&, Value, Value, Value) { return fail(not_built(#name)); }
#define TW_COMPARE(name) \
    SlotCompare name(NativeRuntime&, Value, Value, std::uint8_t) { return fail(not_built(#name)); }

// Shared generic forwarders of the containers.
TW_UNARY(generic_iter)
TW_UNARY(generic_len)
TW_BINARY(generic_getitem)
TW_BINARY(generic_contains)
TW_UNARY(sequence_reversed)
TW_COMPARE(container_compare)

// The builtin hash of None, str and bytes (a charge of one unit per 32 bytes hashed).
SlotValue builtin_value_hash(NativeRuntime& rt, Value self) {
    // None is no heap object and has a fixed hash, so it is answered first and costs nothing.
    if (self.is_none()) return std::optional(Value::from_int(kNoneHash));
    // The hash is already computed when this runs; a refused charge only withholds it. The
    // division rounds down: 31 bytes cost nothing, 64 bytes cost two units.
    auto charged = [&rt](std::string_view data, std::int64_t h) -> SlotValue {
        if (auto r = python_charge_work(rt.meter(), data.size() / 32); !r) return fail(std::move(r.error()));
        return std::optional(Value::from_int(h));
    };
    // Three outcomes: an error is passed on, a present text is hashed as str, and an empty
    // optional means the value is no str and may still be bytes.
    auto text = str_view(rt.heap(), self);
    if (!text) return fail(std::move(text.error()));
    if (*text) return charged(**text, py_hash_str(**text));
    const HeapSlot* slot = rt.heap().get_if_object(self);
    if (const auto* b = slot ? std::get_if<BytesPayload>(&slot->object) : nullptr) {
        // -1 marks a hash not computed yet. The result is kept in the payload, so later calls skip
        // the hashing, but they still pay the charge below: the cost of a call does not depend on
        // whether the value was hashed before.
        if (b->hash == -1) b->hash = py_hash_bytes(b->bytes);
        return charged(b->bytes, b->hash);
    }
    // An empty optional is not an error: it says that the slot does not apply to this value.
    return std::optional<Value>();
}

// NoneType and NotImplementedType.
SlotValue none_bool(NativeRuntime&, Value) { return std::optional(Value::from_bool(false)); }
// Unlike None, which is simply false, NotImplemented refuses a truth test with an error.
SlotValue not_implemented_bool(NativeRuntime&, Value) { return fail(not_implemented_truth_error()); }

// list and tuple (dict, namespace dict, set, views, mapping proxies and enum members: mapping_types.h).
TW_BINARY(list_concat)
TW_BINARY(list_repeat)
TW_BINARY(list_delitem)
TW_TERNARY(list_setitem)
TW_BINARY(tuple_concat)
TW_BINARY(tuple_repeat)

#undef TW_UNARY
#undef TW_BINARY
#undef TW_TERNARY
#undef TW_COMPARE

using D = DunderSlot;

// A chained writer over the registry's slot tables. on() picks the type, and every later call
// writes to that type's table until the next on(), also across statements. The table pointer is
// null before the first on(), so nothing may be put before it.
struct Installer {
    TypeRegistry& reg;
    SlotTable* table = nullptr;

    // The registry entry is dereferenced unchecked, so the type must already be registered when
    // its slots are installed.
    Installer& on(BuiltinType t) {
        table = &reg.get_mut(type_id(t))->resolved;
        return *this;
    }
    // The SlotEntry factory records the signature along with the function, so the letter used must
    // match the slot's operand count: DeleteItem takes self and a key and goes through b, SetItem
    // also takes the value and goes through t.
    Installer& u(D s, UnarySlotFn f) { return put(s, SlotEntry::unary(f)); }
    Installer& b(D s, BinarySlotFn f) { return put(s, SlotEntry::binary(f)); }
    Installer& t(D s, TernarySlotFn f) { return put(s, SlotEntry::ternary(f)); }
    // repr() and hash() install an entry that names no function. A type with a function of its own
    // uses u() instead, as str does for Hash and enum for Repr.
    Installer& repr() { return put(D::Repr, SlotEntry::builtin_repr()); }
    Installer& hash() { return put(D::Hash, SlotEntry::builtin_hash()); }
    // One rich-comparison function for __eq__ .. __ge__ (single installs afterwards replace it).
    Installer& compare(RichCompareFn f) {
        // Relies on the six comparison slots being consecutive in DunderSlot, from Equal to
        // GreaterEqual. Any other slot placed between them would be overwritten here.
        for (int s = int(D::Equal); s <= int(D::GreaterEqual); ++s) put(D(s), SlotEntry::rich_compare(f));
        return *this;
    }
    // Replaces whatever the slot held, so the last install wins. Shared defaults therefore come
    // first and a type's exceptions after them.
    Installer& put(D s, SlotEntry e) {
        (*table)[std::size_t(s)] = e;
        return *this;
    }
    // Copies the whole table as it stands now. It has to come right after on(), since it wipes
    // earlier installs on the current type, and the source type must be complete by then, because
    // later changes to it do not carry over.
    Installer& copy_from(BuiltinType t) {
        *table = reg.get_mut(type_id(t))->resolved;
        return *this;
    }
    // iter, len, getitem, contains through the generic forwarders.
    Installer& container() {
        // Types that need another function for one of these four slots, or leave one out, install
        // them singly instead, as bytes and set do.
        return u(D::Iter, generic_iter).u(D::Length, generic_len).b(D::GetItem, generic_getitem).b(D::Contains,
                                                                                                      generic_contains);
    }
};

// Bool, Int and Float get the same functions, bitwise and shift slots included, so the table
// itself does not tell a float from an int there. Commutative operators use one function for both
// directions. The others need a reflected one, because self is then the right operand: for 10 - 3,
// ReflectedSubtract gets self 3 and other 10 and has to give 7.
void install_numbers(Installer& in, BuiltinType t) {
    in.on(t).repr();
    in.u(D::Bool, number_bool).u(D::Hash, numeric_hash).u(D::Positive, numeric_pos).u(D::Negative, numeric_neg);
    in.u(D::Invert, numeric_invert).u(D::Absolute, numeric_abs);
    in.b(D::Add, numeric_add).b(D::ReflectedAdd, numeric_add).b(D::Subtract, numeric_sub);
    in.b(D::ReflectedSubtract, numeric_rsub).b(D::Multiply, numeric_mul).b(D::ReflectedMultiply, numeric_mul);
    in.b(D::Power, numeric_pow).b(D::ReflectedPower, numeric_rpow).b(D::Divide, numeric_truediv);
    in.b(D::ReflectedDivide, numeric_rtruediv).b(D::FloorDivide, numeric_floordiv);
    in.b(D::ReflectedFloorDivide, numeric_rfloordiv).b(D::Remainder, numeric_mod).b(D::ReflectedRemainder, numeric_rmod);
    in.b(D::DivMod, numeric_divmod).b(D::ReflectedDivMod, numeric_rdivmod).b(D::LeftShift, numeric_lshift);
    in.b(D::ReflectedLeftShift, numeric_rlshift).b(D::RightShift, numeric_rshift);
    in.b(D::ReflectedRightShift, numeric_rrshift).b(D::BitwiseAnd, numeric_and).b(D::ReflectedBitwiseAnd, numeric_and);
    in.b(D::BitwiseXor, numeric_xor).b(D::ReflectedBitwiseXor, numeric_xor).b(D::BitwiseOr, numeric_or);
    // Equality comes from the functions complex installs too, while the four orderings are
    // specific to these three types.
    in.b(D::ReflectedBitwiseOr, numeric_or).b(D::Equal, number_eq).b(D::NotEqual, number_ne);
    in.b(D::LessThan, numeric_lt).b(D::LessEqual, numeric_le).b(D::GreaterThan, numeric_gt);
    in.b(D::GreaterEqual, numeric_ge);
    if (t != BuiltinType::Bool) in.b(D::Format, builtin_format_slot);
    // Two bools give a bool.
    if (t == BuiltinType::Bool) {
        // Replaces the numeric functions put in both directions above, so it must stay after them.
        // Arithmetic and shifts on bools keep the shared functions.
        in.b(D::BitwiseAnd, bool_and).b(D::ReflectedBitwiseAnd, bool_and).b(D::BitwiseXor, bool_xor);
        in.b(D::ReflectedBitwiseXor, bool_xor).b(D::BitwiseOr, bool_or).b(D::ReflectedBitwiseOr, bool_or);
    }
}

}  // namespace

// The order of the blocks matters in two places: Dict must be filled before NamespaceDict and Set
// before FrozenSet, because the second of each pair copies the first's table. A line that starts
// without on() continues the type above it, so moving it alone would write into another type's
// table.
void install_builtin_slots(TypeRegistry& reg) {
    Installer in{reg};
    in.on(BuiltinType::Object).b(D::Format, object_format);
    in.on(BuiltinType::Type).b(D::ClassGetItem, builtin_class_getitem_slot);
    in.on(BuiltinType::None).repr().u(D::Bool, none_bool).u(D::Hash, builtin_value_hash);
    in.on(BuiltinType::Ellipsis).repr();
    in.on(BuiltinType::NotImplemented).repr().u(D::Bool, not_implemented_bool);
    for (BuiltinType t : {BuiltinType::Bool, BuiltinType::Int, BuiltinType::Float}) install_numbers(in, t);

    // compare() fills all six comparison slots; the Equal and NotEqual installs further down then
    // replace two of them, which leaves number_rich_compare to the four orderings.
    in.on(BuiltinType::Complex).compare(number_rich_compare).repr();
    in.u(D::Bool, number_bool).u(D::Hash, complex_hash).u(D::Positive, complex_pos).u(D::Negative, complex_neg);
    in.u(D::Absolute, complex_abs).b(D::Add, complex_add).b(D::ReflectedAdd, complex_add);
    in.b(D::Subtract, complex_sub).b(D::ReflectedSubtract, complex_rsub).b(D::Multiply, complex_mul);
    in.b(D::ReflectedMultiply, complex_mul).b(D::Divide, complex_truediv).b(D::ReflectedDivide, complex_rtruediv);
    in.b(D::Power, complex_pow).b(D::ReflectedPower, complex_rpow).b(D::FloorDivide, complex_floordiv);
    in.b(D::ReflectedFloorDivide, complex_rfloordiv).b(D::Remainder, complex_mod);
    in.b(D::ReflectedRemainder, complex_rmod).b(D::Equal, number_eq).b(D::NotEqual, number_ne);
    in.b(D::Format, builtin_format_slot);

    in.on(BuiltinType::String).repr().u(D::Hash, builtin_value_hash).container();
    // Both multiply slots share a function because self is the str either way: "ab" * 3 and 3 *
    // "ab" both arrive as self "ab" and count 3.
    in.b(D::Add, str_concat).b(D::Multiply, str_repeat).b(D::ReflectedMultiply, str_repeat);
    in.b(D::Format, builtin_format_slot).b(D::Equal, str_eq).b(D::NotEqual, str_ne);
    in.b(D::LessThan, str_lt).b(D::LessEqual, str_le).b(D::GreaterThan, str_gt).b(D::GreaterEqual, str_ge);

    in.on(BuiltinType::Bytes).compare(bytes_compare).repr().u(D::Hash, builtin_value_hash).u(D::Length, bytes_len);
    in.u(D::Iter, generic_iter).b(D::GetItem, bytes_getitem).b(D::Add, bytes_concat);
    in.b(D::Multiply, bytes_repeat).b(D::ReflectedMultiply, bytes_repeat).b(D::Contains, generic_contains);
    // bytearray shares the functions of bytes but is mutable: it gains SetItem and DeleteItem and
    // is given no Hash.
    in.on(BuiltinType::ByteArray).compare(bytes_compare).repr().u(D::Length, bytes_len).u(D::Iter, generic_iter);
    in.b(D::GetItem, bytes_getitem).b(D::Add, bytes_concat).b(D::Multiply, bytes_repeat);
    in.b(D::ReflectedMultiply, bytes_repeat).b(D::DeleteItem, bytearray_delitem).b(D::Contains, generic_contains);
    in.t(D::SetItem, bytearray_setitem);

    // list and tuple differ here in the same way: the mutable list gets item assignment and
    // deletion, the tuple gets a hash.
    in.on(BuiltinType::List).compare(container_compare).repr().container().u(D::Reversed, sequence_reversed);
    in.b(D::Add, list_concat).b(D::Multiply, list_repeat).b(D::ReflectedMultiply, list_repeat);
    in.b(D::DeleteItem, list_delitem).b(D::ClassGetItem, builtin_class_getitem_slot).t(D::SetItem, list_setitem);
    in.on(BuiltinType::Tuple).compare(container_compare).repr().hash().container().u(D::Reversed, sequence_reversed);
    in.b(D::Add, tuple_concat).b(D::Multiply, tuple_repeat).b(D::ReflectedMultiply, tuple_repeat);
    in.b(D::ClassGetItem, builtin_class_getitem_slot);
    in.on(BuiltinType::Dict).compare(container_compare).repr().u(D::Iter, generic_iter).u(D::Length, generic_len);
    // Merging dicts is not commutative, since the right operand's value wins for a shared key, so
    // the reflected slot needs its own function.
    in.u(D::Reversed, dict_reversed).b(D::BitwiseOr, dict_or).b(D::ReflectedBitwiseOr, dict_ror);
    in.b(D::DeleteItem, dict_delitem).b(D::ClassGetItem, builtin_class_getitem_slot).b(D::Contains, generic_contains);
    // Starts from dict's finished table, then replaces Iter, Length and Contains and sets GetItem
    // and SetItem. Comparison, repr, reversal, merging and deletion stay those of dict.
    in.on(BuiltinType::NamespaceDict).copy_from(BuiltinType::Dict).u(D::Iter, namespace_dict_iter);
    in.u(D::Length, namespace_dict_len).b(D::GetItem, namespace_dict_getitem);
    in.b(D::Contains, namespace_dict_contains).t(D::SetItem, namespace_dict_setitem);
    in.on(BuiltinType::Set).compare(set_compare).repr().u(D::Iter, generic_iter).u(D::Length, generic_len);
    // Intersection, symmetric difference and union give the same elements in either order, so one
    // function fills both directions.
    in.b(D::Subtract, set_sub).b(D::BitwiseAnd, set_and).b(D::ReflectedBitwiseAnd, set_and);
    in.b(D::BitwiseXor, set_xor).b(D::ReflectedBitwiseXor, set_xor).b(D::BitwiseOr, set_or);
    in.b(D::ReflectedBitwiseOr, set_or).b(D::ClassGetItem, builtin_class_getitem_slot).b(D::Contains, generic_contains);
    // hash() follows the copy because Set's table has no hash entry, and copying afterwards would
    // erase the one put here.
    in.on(BuiltinType::FrozenSet).copy_from(BuiltinType::Set).hash();
    in.on(BuiltinType::Range).compare(same_type_value_compare).repr().hash().container().u(D::Reversed, sequence_reversed);
    in.on(BuiltinType::Slice).compare(same_type_value_compare).repr().hash();
    in.on(BuiltinType::GenericAlias).compare(same_type_value_compare);
    for (BuiltinType t : {BuiltinType::Function, BuiltinType::Module, BuiltinType::Exception}) in.on(t).repr();
    // A stream is its own kind of iterator: it is the one type here that gets a Next slot.
    in.on(BuiltinType::Stream).u(D::Iter, stream_iter).u(D::Next, stream_next);
    // Key and item views behave like sets, so they get the set operators and orderings. Value
    // views, installed after the loop, may hold repeats and get neither.
    for (BuiltinType t : {BuiltinType::DictKeys, BuiltinType::DictItems}) {
        in.on(t).repr().u(D::Iter, view_iter).u(D::Length, view_len).u(D::Reversed, view_reversed);
        in.b(D::Subtract, view_sub).b(D::ReflectedSubtract, view_rsub).b(D::BitwiseAnd, view_and);
        in.b(D::ReflectedBitwiseAnd, view_rand).b(D::BitwiseXor, view_xor).b(D::ReflectedBitwiseXor, view_rxor);
        in.b(D::BitwiseOr, view_or).b(D::ReflectedBitwiseOr, view_ror).b(D::Equal, view_eq);
        in.b(D::LessThan, view_lt).b(D::LessEqual, view_le).b(D::GreaterThan, view_gt).b(D::GreaterEqual, view_ge);
        in.b(D::Contains, view_contains);
    }
    in.on(BuiltinType::DictValues).repr().u(D::Iter, view_iter).u(D::Length, view_len);
    in.u(D::Reversed, view_reversed).b(D::Contains, view_contains);
    // A proxy is a read-only view of a mapping, so it gets lookups but no SetItem or DeleteItem.
    in.on(BuiltinType::MappingProxy).compare(container_compare).repr().u(D::Iter, proxy_iter);
    in.u(D::Length, proxy_len).b(D::GetItem, proxy_getitem).b(D::Contains, proxy_contains);
    in.on(BuiltinType::Enum).u(D::Repr, enum_repr).u(D::String, enum_str).u(D::Hash, enum_hash);
    // The array type's operator functions come with the numeric array library.
}

}  // namespace tw::py
