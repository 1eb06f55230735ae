/*
 * Classifies Python values by their representation and reads them out as types, classes, text or
 * numbers. Type lookup goes from the value's tag to a TypeId, decoding native handles on the way,
 * and the name and class lookups then take that id to the type registry. Numeric reads first
 * unwrap registered values through their kind's scalar hook, then treat what is left as a builtin
 * number. Failures a program can cause come back as PyResult errors, while a malformed native
 * handle panics.
 */
#include "python/objects/value_access.h"

#include "base/panic.h"
#include "kernel/meter.h"
#include "python/heap/heap.h"
#include "python/objects/descriptors.h"
#include "python/objects/types.h"

namespace tw::py {

// The native kind selects which table the index refers to. Fixed tables are range-checked before
// they are indexed, and registry rows are checked for null, so a bad index stops here instead of
// yielding a wrong definition.
std::optional<StaticDefinition> decode_native_handle(const Value& v) {
    if (!v.is_native()) return std::nullopt;
    const std::uint64_t index = v.native_index();
    // Wraps the registry lookups: a null row means the handle itself is broken, so it panics
    // rather than returning none, which callers read as "not a native handle".
    auto must = [](const auto* row) {
        expect(row != nullptr, "native handle names an interned definition");
        return row;
    };
    switch (v.native_kind()) {
        case NativeKind::Module: return StaticDefinition::of_module(must(module_registry_get(index)));
        case NativeKind::Function:
            expect(index < kBuiltinFunctionRows, "builtin function handle is in range");
            return StaticDefinition::of_function(kBuiltinFunctions[index].id);
        case NativeKind::BuiltinType:
            expect(index < kBuiltinTypeCount, "builtin type handle is in range");
            return StaticDefinition::of_builtin_type(std::uint32_t(index));
        case NativeKind::NativeFunction:
            return StaticDefinition::of_native_function(must(native_function_registry_get(index)));
        case NativeKind::NativeMethod: return StaticDefinition::of_native_method(must(definition_registry_get(index)));
        // Indexes above 3 are clamped to 3 rather than rejected, so index 7 gives the same
        // definition as index 3.
        case NativeKind::Stream: return StaticDefinition::of_stream(std::uint8_t(index > 3 ? 3 : index));
        case NativeKind::Environment: return StaticDefinition::of(DefinitionTag::Environment);
        case NativeKind::ExceptionType:
            expect(index < kExceptionClassRows, "invalid private exception-type handle");
            return StaticDefinition::of_exception(kExceptionClasses[index].name);
        case NativeKind::TypingList: return StaticDefinition::of(DefinitionTag::TypingList);
        case NativeKind::ValueKind: return StaticDefinition::of_value_kind(must(value_kind_registry_get(index)));
        case NativeKind::NativeGetter: return StaticDefinition::of_getter(must(native_getter_registry_get(index)));
        case NativeKind::Ellipsis: return StaticDefinition::of(DefinitionTag::Ellipsis);
        case NativeKind::NotImplemented: return StaticDefinition::of(DefinitionTag::NotImplemented);
        case NativeKind::NativeClassMethod:
            return StaticDefinition::of_native_class_method(must(definition_registry_get(index)));
        case NativeKind::SlotWrapper:
            // The index packs two numbers: the low 8 bits are the slot and the bits above them the
            // second argument. Index 0x0205 gives slot 5 and 2. Only the slot part is
            // range-checked.
            expect((index & 0xFF) < kDunderSlotCount, "invalid private slot index");
            return StaticDefinition::of_slot_wrapper(std::uint8_t(index & 0xFF), std::uint32_t(index >> 8));
        case NativeKind::NoReceiver: return StaticDefinition::of(DefinitionTag::NoReceiver);
    }
    // The switch has no default, so control gets here only for a kind outside the cases above.
    unreachable("invalid private native-value tag");
}

PyResult<TypeId> py_type_id_of(const Heap& heap, const TypeRegistry& registry, const Value& v) {
    // Inline strings have no case in the switch below, so they must be answered before the tag is
    // read.
    if (v.is_inline_str()) return type_id(BuiltinType::String);
    switch (Tag(v.tag())) {
        case Tag::Int: return type_id(BuiltinType::Int);
        case Tag::Float: return type_id(BuiltinType::Float);
        case Tag::Bool: return type_id(BuiltinType::Bool);
        case Tag::None: return type_id(BuiltinType::None);
        case Tag::Object: return heap.type_id_of(v);
        case Tag::Registered:
            // Registered kinds map to consecutive type ids, so kind 2 is kFirstValueKindType + 2.
            // The bound check comes first, because a larger kind would produce the id of some
            // other type.
            if (v.registered_kind() < registry.value_kinds().size()) return kFirstValueKindType + v.registered_kind();
            return fail(PyError::unsupported("invalid registered value kind"));
        case Tag::Native: {
            // Decoding returns none just for non-native values, so this dereference relies on the
            // Native tag and is_native() agreeing.
            switch (decode_native_handle(v)->tag) {
                case DefinitionTag::Module: return type_id(BuiltinType::Module);
                case DefinitionTag::Function:
                case DefinitionTag::NativeFunction:
                case DefinitionTag::NativeMethod:
                case DefinitionTag::SlotWrapper: return type_id(BuiltinType::Function);
                case DefinitionTag::BuiltinType:
                case DefinitionTag::ValueKind:
                case DefinitionTag::ExceptionType: return type_id(BuiltinType::Type);
                case DefinitionTag::Stream: return type_id(BuiltinType::Stream);
                case DefinitionTag::Environment: return type_id(BuiltinType::Environment);
                case DefinitionTag::Ellipsis: return type_id(BuiltinType::Ellipsis);
                case DefinitionTag::NotImplemented: return type_id(BuiltinType::NotImplemented);
                // Handles without a builtin type of their own, such as TypingList and NoReceiver,
                // share the Native type.
                default: return type_id(BuiltinType::Native);
            }
        }
        default: return fail(PyError::unsupported("invalid Python value tag"));
    }
}

PyResult<std::string> py_type_name(const Heap& heap, const TypeRegistry& registry, const Value& v) {
    auto id = py_type_id_of(heap, registry, v);
    if (!id) return fail(std::move(id.error()));
    auto rec = registry.get(*id);
    if (!rec) return fail(std::move(rec.error()));
    return (*rec)->name;
}

PyResult<std::optional<Value>> instance_class_value(Heap& heap, const TypeRegistry& registry, const Value& v) {
    const HeapSlot* slot = heap.get_if_object(v);
    if (!slot) {
        // A missing slot has two meanings: an object reference that no longer resolves is an
        // error, while a value that was never a heap object simply has no program class.
        if (v.is_object()) return fail(PyError::unsupported(Heap::stale_reference_message()));
        return std::optional<Value>();
    }
    // A class is a heap object too, but its type is a metaclass; special_method_class_value
    // handles that case.
    if (slot->kind() == HeapObjectKind::Class) return std::optional<Value>();
    auto rec = registry.get(slot->type_id);
    if (!rec) return fail(std::move(rec.error()));
    if ((*rec)->origin != TypeOrigin::Program) return std::optional<Value>();
    // The type record can exist before its class object is set, so an absent class value is
    // reported instead of being handed out.
    if ((*rec)->class_value.is_absent())
        return fail(PyError::unsupported("instance of a class whose construction is incomplete"));
    return std::optional(heap.clone_value((*rec)->class_value));
}

PyResult<std::optional<Value>> special_method_class_value(Heap& heap, const TypeRegistry& registry, const Value& v) {
    const HeapSlot* slot = heap.get_if_object(v);
    // Stale references also take this path, so instance_class_value reports them as errors.
    if (!slot || slot->kind() != HeapObjectKind::Class) return instance_class_value(heap, registry, v);
    // A class's type is its metaclass: `type` (no class of the program) or a program class.
    if (slot->type_id < kFirstProgramType) return std::optional<Value>();
    // std::get relies on the Class kind checked above; any other payload would throw.
    const Value& meta = std::get<ClassPayload>(slot->object).record->metaclass;
    if (!heap.get_if_object(meta)) return std::optional<Value>();
    return std::optional(heap.clone_value(meta));
}

PyResult<std::optional<std::string>> value_to_owned_string(const Heap& heap, const Value& v) {
    auto view = str_view(heap, v);
    if (!view) return fail(std::move(view.error()));
    // An empty view means the value is not a str. An empty str still has a view, so it yields an
    // empty string and not none.
    if (!*view) return std::optional<std::string>();
    return std::optional(std::string(**view));
}

PyStatus python_charge_work(ResourceMeter& meter, std::uint64_t units) {
    if (!meter.charge_cpu(units)) return fail(PyError::unsupported(std::string(kResourceLimitText)));
    return {};
}

// Reads the kind and payload words from either storage form, then lets the kind's scalar hook turn
// them into a number. The hook may itself decline, which also gives none.
std::optional<RegisteredScalar> registered_scalar(const Heap& heap, const Value& v) {
    std::uint8_t kind;
    std::uint64_t low = 0, high = 0;
    if (v.is_registered()) {
        kind = v.registered_kind();
        // An inline value carries one payload word, so `high` stays 0; the boxed form supplies
        // both words.
        low = v.registered_payload();
    } else if (const HeapSlot* slot = heap.get_if_object(v)) {
        auto* r = std::get_if<RegisteredPayload>(&slot->object);
        if (!r) return std::nullopt;
        kind = r->kind;
        low = r->payload[0];
        high = r->payload[1];
    } else {
        return std::nullopt;
    }
    const ValueKindDef* def = value_kind_at(kind);
    if (!def || !def->scalar_hook) return std::nullopt;
    auto number = def->scalar_hook(*def, low, high);
    if (!number) return std::nullopt;
    return RegisteredScalar{def, *number};
}

std::optional<RegisteredParts> registered_parts(const Heap& heap, const Value& v) {
    auto s = registered_scalar(heap, v);
    if (!s || s->number.kind != KindScalar::Plain) return std::nullopt;
    return RegisteredParts{s->kind, s->number.plain};
}

const Value* namespace_get_by_name(const Namespace& ns, const Symbols& symbols, std::string_view name) {
    auto s = symbols.lookup(name);
    // The name is looked up without being interned: a name with no symbol cannot be a key of the
    // namespace.
    return s ? ns.get(*s) : nullptr;
}

// Values that are not numbers leave the kind at None. For Big, the view borrows a pointer into the
// heap object, so it must not be used after that object is gone.
NumericView py_numeric_view(const Heap& heap, const Value& v) {
    NumericView out;
    Value plain = v;
    const HeapSlot* boxed = heap.get_if_object(v);
    const bool registered = v.is_registered() || (boxed && boxed->kind() == HeapObjectKind::Registered);
    if (registered) {
        auto s = registered_scalar(heap, v);
        if (!s) return out;
        switch (s->number.kind) {
            case KindScalar::U64: out.kind = NumericView::U64, out.u64 = s->number.u64; return out;
            case KindScalar::Complex:
                out.kind = NumericView::Complex, out.real = s->number.real, out.imag = s->number.imag;
                return out;
            // U64 and Complex are complete already, but a plain number continues through the
            // builtin cases below, so a registered value holding an int is viewed as that int.
            case KindScalar::Plain: plain = s->number.plain; break;
        }
    }
    switch (Tag(plain.tag())) {
        case Tag::Int: out.kind = NumericView::Small, out.small = plain.as_int(); return out;
        case Tag::Bool: out.kind = NumericView::Small, out.small = plain.as_bool(); return out;
        case Tag::Float: out.kind = NumericView::Float, out.real = plain.as_float(); return out;
        default: break;
    }
    const HeapSlot* slot = heap.get_if_object(plain);
    if (!slot) return out;
    if (auto* b = std::get_if<BigIntPayload>(&slot->object)) {
        // A heap integer that fits 64 signed bits is reported as Small, so callers see one form
        // for small values. Beyond that, a positive registered value that fits an unsigned long
        // becomes U64: 9223372036854775808 is U64 when registered but Big as an ordinary int,
        // where unsigned long has 64 bits.
        if (b->value->fits_i64()) out.kind = NumericView::Small, out.small = b->value->to_i64();
        else if (registered && mpz_sgn(b->value->get()) > 0 && mpz_fits_ulong_p(b->value->get()))
            out.kind = NumericView::U64, out.u64 = mpz_get_ui(b->value->get());
        else out.kind = NumericView::Big, out.big = b->value.get();
    } else if (auto* c = std::get_if<ComplexPayload>(&slot->object)) {
        out.kind = NumericView::Complex, out.real = c->real, out.imag = c->imag;
    } else if (auto* f = std::get_if<FloatPayload>(&slot->object)) {
        out.kind = NumericView::Float, out.real = f->value;
    }
    return out;
}

// Bit length settles nearly all cases without a costly decimal conversion. The smallest 4301-digit
// number, 10^4300, has 14285 bits, so fewer bits mean at most 4300 digits, and 14291 or more are
// always too many. In between the digits are counted, since a 14285-bit value can have 4300 or
// 4301.
bool py_int_exceeds_str_digits(const BigInt& magnitude) {
    std::uint64_t bits = magnitude.bit_length();
    if (bits < 14285) return false;
    if (bits >= 14291) return true;
    std::string digits = magnitude.to_decimal();
    // A leading minus sign is not a digit, so it is left out of the count.
    std::size_t n = digits.size() - (digits[0] == '-');
    return n >= 4301;
}

}  // namespace tw::py
