/*
 * Builds and serves the registry of Python types: builtin types, value kinds, exception classes
 * and program classes, each a record with its MRO, namespace and dunder slots. build_builtin_types
 * runs numbered steps whose order matters, since later ones read the namespaces, slot tables and
 * ids that earlier ones filled. Afterwards append and release add and recycle program classes, and
 * the lookups read records by id. In a record, `declared` holds a type's own slots and `resolved`
 * adds the inherited ones. Changes keep the running modeled size and the stale mark of the
 * held-object list in step.
 */
#include "python/objects/types.h"
#include "python/heap/heap.h"
#include "python/vm/call.h"

#include <algorithm>

#include "base/panic.h"
#include "base/sat.h"
#include "python/front/definitions.h"
#include "python/objects/mro.h"

namespace tw::py {

// The dunder slots of the `numpy.ndarray` builtin type, filled by the array library when it is
// linked in (a weak reference); undefined, the type has none of its own.
[[gnu::weak]] void extension_ndarray_slots(SlotTable& slots);

namespace {

// Packs the arity into the high byte and the slot number into the low one: slot 4 with arity 2
// gives 0x0204.
constexpr std::uint16_t code(DunderSlot s, std::uint8_t arity) { return std::uint16_t(std::uint16_t(arity) << 8 | std::uint8_t(s)); }
// The arity of slots that take no fixed number of arguments, such as `__call__` and `__init__`.
constexpr std::uint8_t kAny = 255;

// Indexed by type id, so the order must follow BuiltinType. A name left out would shift the later
// ones and leave an empty name at the end.
constexpr std::array<std::string_view, kBuiltinTypeCount> kBuiltinNames = {
    "object", "type", "NoneType", "ellipsis", "NotImplementedType", "bool", "int", "float", "str", "bytes",
    "bytearray", "list", "tuple", "dict", "set", "frozenset", "range", "function", "module", "iterator",
    "generator", "BaseException", "native", "re.Pattern", "re.Match", "tarnwick.stream",
    "tarnwick.environment", "tarnwick.namespace_dict", "dict_keys", "dict_values", "dict_items",
    "mappingproxy", "argparse.ArgumentParser", "pytest.raises", "property", "numpy.ndarray", "complex",
    "slice", "GenericAlias", "enum.Enum", "unittest.TestCase", "staticmethod", "classmethod",
};

// The slots whose native method rows become NativeMethod slot entries.
constexpr DunderSlot kMethodSlots[] = {DunderSlot::Call,   DunderSlot::New,    DunderSlot::Init,
                                       DunderSlot::Iter,   DunderSlot::Next,   DunderSlot::Format,
                                       DunderSlot::ClassGetItem, DunderSlot::InitSubclass};

// The object's attribute mapping, as the `__dict__` property of program classes gives it.
PyResult<Value> exception_dict_getter(NativeRuntime& rt, Value self) {
    // A failed lookup is passed on as it is; a lookup that succeeds without a mapping becomes an
    // AttributeError.
    auto view = rt.attribute_dict(self);
    if (!view) return fail(std::move(view.error()));
    if (!*view) return fail(PyError::exception("AttributeError", "this object has no __dict__"));
    return **view;
}

// The `__dict__` property that BaseException gets (owner `object`, the getter shared with
// type.__dict__ and module.__dict__).
const NativeProperty kObjectDictProperty{"object", "__dict__", exception_dict_getter};

// The argument at `position` of an OSError made with 2 to 5 arguments; None otherwise.
PyResult<Value> os_error_argument(NativeRuntime& rt, Value receiver, std::size_t position) {
    const HeapSlot* s = rt.heap().get_if_object(receiver);
    const auto* e = s ? std::get_if<ExceptionPayload>(&s->object) : nullptr;
    // OSError(2, "msg", "f") gives errno 2, strerror "msg" and filename "f", and filename2 is None
    // because position 4 is past the end. With a single argument all four getters give None.
    if (!e || e->args.size() < 2 || e->args.size() > 5 || position >= e->args.size()) return Value::none();
    return rt.heap().clone_value(e->args[position]);
}
PyResult<Value> os_error_errno(NativeRuntime& rt, Value v) { return os_error_argument(rt, v, 0); }
PyResult<Value> os_error_strerror(NativeRuntime& rt, Value v) { return os_error_argument(rt, v, 1); }
PyResult<Value> os_error_filename(NativeRuntime& rt, Value v) { return os_error_argument(rt, v, 2); }
// The second file name is the fifth argument, at position 4; none of these getters reads the
// fourth.
PyResult<Value> os_error_filename2(NativeRuntime& rt, Value v) { return os_error_argument(rt, v, 4); }

// The attributes an OSError reads from its arguments.
const NativeProperty kOsErrorProperties[] = {
    {"OSError", "errno", os_error_errno},
    {"OSError", "strerror", os_error_strerror},
    {"OSError", "filename", os_error_filename},
    {"OSError", "filename2", os_error_filename2},
};

// The attributes a SyntaxError reads from its arguments: the message is the first one, the rest
// come from the (filename, lineno, offset, text, end_lineno, end_offset) tuple that follows it.
PyResult<Value> syntax_error_argument(NativeRuntime& rt, Value receiver, std::size_t position) {
    const HeapSlot* s = rt.heap().get_if_object(receiver);
    const auto* e = s ? std::get_if<ExceptionPayload>(&s->object) : nullptr;
    if (!e || e->args.empty()) return Value::none();
    // The message needs only one argument, while the other positions need exactly two arguments,
    // the second being the location tuple.
    if (position == 0) return rt.heap().clone_value(e->args[0]);
    if (e->args.size() != 2) return Value::none();
    const HeapSlot* t = rt.heap().get_if_object(e->args[1]);
    const auto* where = t ? std::get_if<TuplePayload>(&t->object) : nullptr;
    // Positions count from 1 within the tuple, as 0 is the message. A tuple of four items serves
    // positions 1 to 4, so end_lineno (5) and end_offset (6) are None with it.
    if (!where || where->items.size() < 4 || position > where->items.size()) return Value::none();
    return rt.heap().clone_value(where->items[position - 1]);
}
PyResult<Value> syntax_error_msg(NativeRuntime& rt, Value v) { return syntax_error_argument(rt, v, 0); }
PyResult<Value> syntax_error_filename(NativeRuntime& rt, Value v) { return syntax_error_argument(rt, v, 1); }
PyResult<Value> syntax_error_lineno(NativeRuntime& rt, Value v) { return syntax_error_argument(rt, v, 2); }
PyResult<Value> syntax_error_offset(NativeRuntime& rt, Value v) { return syntax_error_argument(rt, v, 3); }
PyResult<Value> syntax_error_text(NativeRuntime& rt, Value v) { return syntax_error_argument(rt, v, 4); }
PyResult<Value> syntax_error_end_lineno(NativeRuntime& rt, Value v) { return syntax_error_argument(rt, v, 5); }
PyResult<Value> syntax_error_end_offset(NativeRuntime& rt, Value v) { return syntax_error_argument(rt, v, 6); }

const NativeProperty kSyntaxErrorProperties[] = {
    {"SyntaxError", "msg", syntax_error_msg},
    {"SyntaxError", "filename", syntax_error_filename},
    {"SyntaxError", "lineno", syntax_error_lineno},
    {"SyntaxError", "offset", syntax_error_offset},
    {"SyntaxError", "text", syntax_error_text},
    {"SyntaxError", "end_lineno", syntax_error_end_lineno},
    {"SyntaxError", "end_offset", syntax_error_end_offset},
};

// ImportError.msg is its one argument; name and path are None until the import system or the
// program sets them.
PyResult<Value> import_error_msg(NativeRuntime& rt, Value receiver) {
    const HeapSlot* s = rt.heap().get_if_object(receiver);
    const auto* e = s ? std::get_if<ExceptionPayload>(&s->object) : nullptr;
    // With several arguments none of them is singled out as the message, and msg is None.
    if (!e || e->args.size() != 1) return Value::none();
    return rt.heap().clone_value(e->args[0]);
}
PyResult<Value> import_error_unset(NativeRuntime&, Value) { return Value::none(); }

const NativeProperty kImportErrorProperties[] = {
    {"ImportError", "msg", import_error_msg},
    {"ImportError", "name", import_error_unset},
    {"ImportError", "path", import_error_unset},
};

// SystemExit.code: None without arguments, the one argument, or the tuple of several.
PyResult<Value> system_exit_code(NativeRuntime& rt, Value receiver) {
    const HeapSlot* s = rt.heap().get_if_object(receiver);
    const auto* e = s ? std::get_if<ExceptionPayload>(&s->object) : nullptr;
    if (!e || e->args.empty()) return Value::none();
    if (e->args.size() == 1) return rt.heap().clone_value(e->args[0]);
    return rt.new_tuple(e->args);
}

const NativeProperty kSystemExitProperties[] = {
    {"SystemExit", "code", system_exit_code},
};

}  // namespace

#define S(name, slot, arity) DunderSlotRow{name, code(DunderSlot::slot, arity)}
// A row's index must equal its slot number: the registry interns row s as the name of slot s, and
// the value-kind step turns a row index back into a DunderSlot. Arities leave out the receiver, so
// `__add__` has 1 and `__setitem__` has 2.
const std::array<DunderSlotRow, kDunderSlotCount> kDunderSlots = {{
    S("__call__", Call, kAny), S("__new__", New, kAny), S("__init__", Init, kAny),
    S("__getattribute__", GetAttribute, 1), S("__setattr__", SetAttribute, 2), S("__repr__", Repr, 0),
    S("__str__", String, 0), S("__bool__", Bool, 0), S("__hash__", Hash, 0), S("__iter__", Iter, 0),
    S("__next__", Next, 0), S("__len__", Length, 0), S("__getitem__", GetItem, 1),
    S("__setitem__", SetItem, 2), S("__pos__", Positive, 0), S("__neg__", Negative, 0),
    S("__invert__", Invert, 0), S("__abs__", Absolute, 0), S("__add__", Add, 1),
    S("__radd__", ReflectedAdd, 1), S("__sub__", Subtract, 1), S("__rsub__", ReflectedSubtract, 1),
    S("__mul__", Multiply, 1), S("__rmul__", ReflectedMultiply, 1), S("__matmul__", MatrixMultiply, 1),
    S("__rmatmul__", ReflectedMatrixMultiply, 1), S("__pow__", Power, 1), S("__rpow__", ReflectedPower, 1),
    S("__truediv__", Divide, 1), S("__rtruediv__", ReflectedDivide, 1), S("__floordiv__", FloorDivide, 1),
    S("__rfloordiv__", ReflectedFloorDivide, 1), S("__mod__", Remainder, 1),
    S("__rmod__", ReflectedRemainder, 1), S("__divmod__", DivMod, 1), S("__rdivmod__", ReflectedDivMod, 1),
    S("__lshift__", LeftShift, 1), S("__rlshift__", ReflectedLeftShift, 1), S("__rshift__", RightShift, 1),
    S("__rrshift__", ReflectedRightShift, 1), S("__and__", BitwiseAnd, 1),
    S("__rand__", ReflectedBitwiseAnd, 1), S("__xor__", BitwiseXor, 1), S("__rxor__", ReflectedBitwiseXor, 1),
    S("__or__", BitwiseOr, 1), S("__ror__", ReflectedBitwiseOr, 1), S("__eq__", Equal, 1),
    S("__ne__", NotEqual, 1), S("__lt__", LessThan, 1), S("__le__", LessEqual, 1),
    S("__gt__", GreaterThan, 1), S("__ge__", GreaterEqual, 1), S("__contains__", Contains, 1),
    S("__delitem__", DeleteItem, 1), S("__format__", Format, 1), S("__reversed__", Reversed, 0),
    S("__delattr__", DeleteAttribute, 1), S("__class_getitem__", ClassGetItem, 1),
    S("__init_subclass__", InitSubclass, kAny), S("__iadd__", InplaceAdd, 1),
    S("__isub__", InplaceSubtract, 1), S("__imul__", InplaceMultiply, 1),
    S("__imatmul__", InplaceMatrixMultiply, 1), S("__ipow__", InplacePower, 1),
    S("__itruediv__", InplaceDivide, 1), S("__ifloordiv__", InplaceFloorDivide, 1),
    S("__imod__", InplaceRemainder, 1), S("__ilshift__", InplaceLeftShift, 1),
    S("__irshift__", InplaceRightShift, 1), S("__iand__", InplaceBitwiseAnd, 1),
    S("__ixor__", InplaceBitwiseXor, 1), S("__ior__", InplaceBitwiseOr, 1),
}};
#undef S

std::string_view dunder_slot_enumerator(DunderSlot s) {
    // Positions follow the DunderSlot values, so a new slot needs its name at the same place here
    // and in kDunderSlots.
    static constexpr std::array<std::string_view, kDunderSlotCount> kNames = {
    "Call", "New", "Init", "GetAttribute", "SetAttribute", "Repr",
    "String", "Bool", "Hash", "Iter", "Next", "Length",
    "GetItem", "SetItem", "Positive", "Negative", "Invert", "Absolute",
    "Add", "ReflectedAdd", "Subtract", "ReflectedSubtract", "Multiply", "ReflectedMultiply",
    "MatrixMultiply", "ReflectedMatrixMultiply", "Power", "ReflectedPower", "Divide", "ReflectedDivide",
    "FloorDivide", "ReflectedFloorDivide", "Remainder", "ReflectedRemainder", "DivMod", "ReflectedDivMod",
    "LeftShift", "ReflectedLeftShift", "RightShift", "ReflectedRightShift", "BitwiseAnd", "ReflectedBitwiseAnd",
    "BitwiseXor", "ReflectedBitwiseXor", "BitwiseOr", "ReflectedBitwiseOr", "Equal", "NotEqual",
    "LessThan", "LessEqual", "GreaterThan", "GreaterEqual", "Contains", "DeleteItem",
    "Format", "Reversed", "DeleteAttribute", "ClassGetItem", "InitSubclass", "InplaceAdd",
    "InplaceSubtract", "InplaceMultiply", "InplaceMatrixMultiply", "InplacePower", "InplaceDivide", "InplaceFloorDivide",
    "InplaceRemainder", "InplaceLeftShift", "InplaceRightShift", "InplaceBitwiseAnd", "InplaceBitwiseXor", "InplaceBitwiseOr",
    };
    return kNames[std::size_t(s)];
}

std::string_view builtin_type_enumerator(TypeId index) {
    // These are enumerator names, not Python names: index 2 gives "None" here and "NoneType" from
    // builtin_type_name.
    static constexpr std::array<std::string_view, kBuiltinTypeCount> kNames = {
    "Object", "Type", "None", "Ellipsis", "NotImplemented", "Bool",
    "Int", "Float", "String", "Bytes", "ByteArray", "List",
    "Tuple", "Dict", "Set", "FrozenSet", "Range", "Function",
    "Module", "Iterator", "Generator", "Exception", "Native", "Regex",
    "Match", "Stream", "Environment", "NamespaceDict", "DictKeys", "DictValues",
    "DictItems", "MappingProxy", "ArgumentParser", "RaisesContext", "Property", "Array",
    "Complex", "Slice", "GenericAlias", "Enum", "TestCase", "StaticMethod",
    "ClassMethod",
    };
    // Value kinds, program classes and the exceptions below BaseException have ids past this range
    // and fail the check.
    expect(index < kBuiltinTypeCount, "builtin type handle is in range");
    return kNames[index];
}

std::string_view builtin_type_name(TypeId index) {
    expect(index < kBuiltinTypeCount, "builtin type handle is in range");
    return kBuiltinNames[index];
}

std::uint64_t TypeRecord::modeled_size() const {
    // A type named "bool" with one base and two MRO entries starts at 64 + 4 + 4 + 8 = 80 bytes.
    // Each namespace entry then adds 48 and each filled declared slot 24; `resolved` is not
    // counted, so inherited slots are free. Code that changes a counted part must also correct the
    // registry's running total.
    std::uint64_t n = sat_add(64, name.size());
    n = sat_add(n, sat_mul(4, bases.size()));
    n = sat_add(n, sat_mul(4, mro.size()));
    n = sat_add(n, sat_mul(48, namespace_.entries().size()));
    std::uint64_t declared_count = 0;
    for (const SlotEntry& e : declared) declared_count += !e.empty();
    return sat_add(n, sat_mul(24, declared_count));
}

// Copies the pointers and shares the common block, then clones the records this table owns itself.
// Without redirecting at_ to the clones, the copy would go on reading the other table's private
// records.
TypeRecordTable::TypeRecordTable(const TypeRecordTable& o) : at_(o.at_), own_(o.own_.size()), shared_(o.shared_) {
    for (std::size_t id = 0; id < own_.size(); ++id)
        if (o.own_[id]) {
            own_[id] = std::make_unique<TypeRecord>(*o.own_[id]);
            at_[id] = own_[id].get();
        }
}

TypeRecordTable& TypeRecordTable::operator=(const TypeRecordTable& o) {
    // The temporary selects the move assignment; with this copy operator alone the line would call
    // itself without end. The copy is finished before the target is touched.
    if (this != &o) *this = TypeRecordTable(o);
    return *this;
}

TypeRecordTable::~TypeRecordTable() = default;

void TypeRecordTable::push_back(TypeRecord record) {
    own_.push_back(std::make_unique<TypeRecord>(std::move(record)));
    // at_ and own_ grow together, so one id indexes both: at_ names the current record, and own_
    // holds it when it is private to this table.
    at_.push_back(own_.back().get());
}

void TypeRecordTable::take(TypeId id) {
    // Clones the current record into own_ and redirects at_ to the clone, leaving the shared one
    // as it was for other tables. A pointer to the record taken before this call does not see
    // later writes.
    own_[id] = std::make_unique<TypeRecord>(*at_[id]);
    at_[id] = own_[id].get();
}

void TypeRecordTable::share_all() {
    // Only the owning pointers move into the block. The records stay at their addresses, so at_
    // remains valid unchanged.
    auto block = std::make_shared<std::vector<std::unique_ptr<TypeRecord>>>(std::move(own_));
    own_.clear();
    // Empty entries mean that this table has no private copy of the record.
    own_.resize(at_.size());
    // The new block replaces any earlier one, so each record named by at_ must still be in own_
    // when this runs. build_builtin_types calls it once, at its end, when that holds.
    shared_ = std::move(block);
}

PyResult<const TypeRecord*> TypeRegistry::get(TypeId id) const {
    if (id >= records_.size()) return fail(PyError::unsupported("invalid type reference"));
    return &records_[id];
}

PyResult<bool> TypeRegistry::is_subtype_general(TypeId type, TypeId base) const {
    auto rec = get(type);
    if (!rec) return fail(std::move(rec.error()));
    // Tested after the lookup, so an unknown type fails even against itself, while an unknown base
    // just gives false. The test is needed because an MRO leaves out the type itself.
    if (type == base) return true;
    const auto& mro = (*rec)->mro;
    return std::find(mro.begin(), mro.end(), base) != mro.end();
}

PyResult<Value> TypeRegistry::class_value(TypeId id) const {
    auto rec = get(id);
    if (!rec) return fail(std::move(rec.error()));
    // An absent class value marks a type whose class object has not been set yet; handing it out
    // would pass an absent value on as a class.
    if ((*rec)->class_value.is_absent()) return fail(PyError::unsupported("type construction is incomplete"));
    return (*rec)->class_value;
}

TypeId TypeRegistry::append(TypeRecord record) {
    held_objects_stale_ = true;
    // The size is taken before the record is moved from, since the move may empty the parts it
    // counts.
    modeled_size_ = sat_add(modeled_size_, record.modeled_size());
    // A released id is used again before the table grows, and the last one released goes first.
    if (!free_ids_.empty()) {
        const TypeId id = free_ids_.back();
        free_ids_.pop_back();
        own(id) = std::move(record);
        return id;
    }
    // Ids are kept below 0xFFFFFFFF, so the cast to TypeId loses nothing.
    expect(records_.size() < 0xFFFFFFFFull, "too many registered types");
    records_.push_back(std::move(record));
    return TypeId(records_.size() - 1);
}

void TypeRegistry::release(TypeId id) {
    held_objects_stale_ = true;
    // Only ids of program classes may go back to the free list; a recycled builtin id would make
    // the fixed type ids name something else.
    expect(id < records_.size() && records_[id].origin == TypeOrigin::Program, "released type is a program class");
    // Must come before the record is cleared. The whole size is taken off, and append adds the
    // full size of the next record that gets this id.
    modeled_size_ = sat_sub(modeled_size_, records_[id].modeled_size());
    TypeRecord& rec = own(id);
    rec = TypeRecord{};
    // The emptied record keeps its Program origin, so gather_held_objects passes over it.
    rec.origin = TypeOrigin::Program;
    free_ids_.push_back(id);
}

void TypeRegistry::gather_held_objects() const {
    held_objects_.clear();
    // Native handles and other values that are no heap objects are left out of the list.
    auto keep = [this](const Value& v) {
        if (v.is_object()) held_objects_.push_back(v);
    };
    for (TypeId id = 0; id < records_.size(); ++id) {
        const TypeRecord& r = records_[id];
        // Values held by program classes are not listed here, only those of builtin types,
        // exceptions and value kinds.
        if (r.origin == TypeOrigin::Program) continue;
        keep(r.class_value);
        for (const SlotEntry& e : r.declared)
            if (e.kind == SlotKind::Callable) keep(e.value);
        // Both tables are walked, so an object in a type's declared and resolved slots, or
        // inherited by several types, is listed more than once.
        for (const SlotEntry& e : r.resolved)
            if (e.kind == SlotKind::Callable) keep(e.value);
    }
    held_objects_stale_ = false;
}

std::optional<TypeId> TypeRegistry::exception_id_by_name(std::string_view name) const {
    // A small cache indexed by the address and length of the text. A name at address 0x1000 with
    // 10 characters gives 512 ^ 10 = 522, reduced to the table size. Two names may share an entry,
    // so the text is compared before a hit counts.
    ExceptionNameHit& hit =
        exception_hits_[(reinterpret_cast<std::uintptr_t>(name.data()) >> 3 ^ name.size()) % exception_hits_.size()];
    if (!hit.name.empty() && hit.name == name) return hit.id;
    if (auto it = built_->exception_ids.find(name); it != built_->exception_ids.end()) {
        // Stores the map's own key and not `name`, whose text may be gone by the next call. Names
        // that are not found are not remembered.
        hit = ExceptionNameHit{it->first, it->second};
        return it->second;
    }
    return std::nullopt;
}

std::optional<std::string_view> TypeRegistry::exception_name_by_id(TypeId id) const {
    // Only exception classes made by build_builtin_types are in this map. A program class deriving
    // from one is not found, which is why exception_identity also walks the MRO.
    if (auto it = built_->exception_names.find(id); it != built_->exception_names.end()) return it->second;
    return std::nullopt;
}

void TypeRegistry::attach_native_class(Symbols& symbols, TypeId id, const NativeClass& cls) {
    // The running size is not corrected here. Callers either run before the total is summed up or
    // add the difference themselves.
    TypeRecord& rec = own(id);
    for (const NativeFunction& row : cls.functions)
        rec.namespace_.insert(symbols.intern_static(row.name),
                              intern_static_definition(StaticDefinition::of_native_method(&row)));
    for (const NativeProperty& row : cls.properties)
        rec.namespace_.insert(symbols.intern_static(row.name),
                              intern_static_definition(StaticDefinition::of_getter(&row)));
}

void TypeRegistry::attach_class_method(Symbols& symbols, TypeId id, const NativeFunction& row) {
    own(id).namespace_.insert(symbols.intern_static(row.name),
                              intern_static_definition(StaticDefinition::of_native_class_method(&row)));
}

void TypeRegistry::add_slot_wrappers(TypeId id) {
    held_objects_stale_ = true;
    TypeRecord& rec = own(id);
    for (std::size_t s = 0; s < kDunderSlotCount; ++s) {
        SlotKind k = rec.declared[s].kind;
        // An empty slot has nothing to wrap, and slots holding a callable or a native method get
        // no wrapper either. Only declared slots are looked at, so inherited ones add no entry to
        // this type's namespace.
        if (k == SlotKind::Empty || k == SlotKind::Callable || k == SlotKind::NativeMethod) continue;
        // An entry already present wins, so a type's own method is not hidden by a wrapper and a
        // second run adds only what is new.
        if (rec.namespace_.get(dunder_symbols_[s])) continue;
        rec.namespace_.insert(dunder_symbols_[s],
                              intern_static_definition(StaticDefinition::of_slot_wrapper(std::uint8_t(s), id)));
    }
}

void TypeRegistry::set_declared(TypeId id, const SlotTable& declared) {
    held_objects_stale_ = true;
    TypeRecord& rec = own(id);
    // The old size is needed for the correction below: declaring two slots more than before raises
    // the total by 2 * 24 = 48 bytes.
    const std::uint64_t before = rec.modeled_size();
    rec.declared = declared;
    // This also drops slots inherited earlier. As resolve_from_mro fills only empty slots, it has
    // to run after this to bring them back.
    rec.resolved = declared;
    modeled_size_ = sat_add(sat_sub(modeled_size_, before), rec.modeled_size());
}

// Fills each empty slot from the first type in MRO order that has it. It reads the ancestors'
// `resolved` tables, so they must have been resolved before this type.
void TypeRegistry::resolve_from_mro(TypeId id) {
    held_objects_stale_ = true;
    TypeRecord& rec = own(id);
    for (std::size_t s = 0; s < kDunderSlotCount; ++s) {
        if (!rec.resolved[s].empty()) continue;
        for (TypeId t : rec.mro)
            if (!records_[t].resolved[s].empty()) {
                rec.resolved[s] = records_[t].resolved[s];
                break;
            }
    }
}

TypeRegistry TypeRegistry::build_builtin_types(Symbols& symbols, SlotInstaller install_slots,
                                               ClassAttacher attach_classes) {
    TypeRegistry reg;
    // `names` and built_ point to the same object: the steps below fill it through `names`, and
    // lookups through the registry see the entries as they arrive.
    auto names = std::make_shared<BuiltNames>();
    reg.built_ = names;
    // 1. The dunder names.
    for (std::size_t s = 0; s < kDunderSlotCount; ++s) reg.dunder_symbols_[s] = symbols.intern_static(kDunderSlots[s].name);

    // 2. The builtin types.
    const TypeId object = type_id(BuiltinType::Object);
    for (TypeId id = 0; id < kBuiltinTypeCount; ++id) {
        TypeRecord rec;
        rec.name = std::string(kBuiltinNames[id]);
        if (id == type_id(BuiltinType::Bool)) {
            rec.bases = {type_id(BuiltinType::Int)};
            rec.mro = {type_id(BuiltinType::Int), object};
        } else if (id == type_id(BuiltinType::NamespaceDict)) {
            rec.bases = {type_id(BuiltinType::Dict)};
            rec.mro = {type_id(BuiltinType::Dict), object};
        } else if (id != object) {
            rec.bases = {object};
            rec.mro = {object};
        }
        rec.class_value = intern_static_definition(StaticDefinition::of_builtin_type(id));
        rec.origin = TypeOrigin::Builtin;
        // One bit for the type itself and one for each ancestor. For bool (5), which derives from
        // int (6) and object (0), the word is 32 + 64 + 1 = 97. The 64 bits limit how many builtin
        // types there can be.
        reg.builtin_bases_[id] = std::uint64_t(1) << id;
        for (TypeId base : rec.mro) reg.builtin_bases_[id] |= std::uint64_t(1) << base;
        reg.records_.push_back(std::move(rec));
    }

    // 3. Native classes: the method and property rows of the builtin types.
    if (attach_classes) attach_classes(reg, symbols);

    // 4. The namespace dict shares dict's namespace.
    reg.own(type_id(BuiltinType::NamespaceDict)).namespace_ = reg.records_[type_id(BuiltinType::Dict)].namespace_;

    // 5. Slots from native method rows.
    for (TypeId id = 0; id < reg.records_.size(); ++id) {
        // Runs after step 4, so the namespace dict finds dict's method rows in its copied
        // namespace and gets the same slots.
        TypeRecord& rec = reg.own(id);
        for (DunderSlot s : kMethodSlots) {
            const Value* v = rec.namespace_.get(reg.dunder_symbols_[std::size_t(s)]);
            // Properties and other definitions under a dunder name do not fill a slot, only native
            // methods do.
            if (!v || !v->is_native() || v->native_kind() != NativeKind::NativeMethod) continue;
            if (const NativeFunction* row = definition_registry_get(v->native_index()))
                rec.resolved[std::size_t(s)] = SlotEntry::native_method(row);
        }
    }

    // 6. The builtin slot functions.
    if (install_slots) install_slots(reg);

    // 7. Declared tables; bool declares only its bitwise slots.
    for (TypeId id = 0; id < reg.records_.size(); ++id) {
        TypeRecord& rec = reg.own(id);
        // Taken before inheritance, while `resolved` still holds just the type's own slots. After
        // step 8 the two could no longer be told apart.
        rec.declared = rec.resolved;
    }
    {
        TypeRecord& b = reg.own(type_id(BuiltinType::Bool));
        // Narrows only `declared`. Other slots installed for bool stay in `resolved` and keep
        // working, but step 9 makes wrappers for these seven alone.
        SlotTable own{};
        // Without an installer there is nothing to copy, the check below would fail, and bool is
        // left declaring nothing.
        if (install_slots)
            for (DunderSlot s : {DunderSlot::Invert, DunderSlot::BitwiseAnd, DunderSlot::ReflectedBitwiseAnd,
                                 DunderSlot::BitwiseXor, DunderSlot::ReflectedBitwiseXor, DunderSlot::BitwiseOr,
                                 DunderSlot::ReflectedBitwiseOr}) {
                expect(!b.resolved[std::size_t(s)].empty(), "bool slot installed");
                own[std::size_t(s)] = b.resolved[std::size_t(s)];
            }
        b.declared = own;
    }

    // 8. Inheritance along the MRO, from declared entries.
    for (TypeId id = 0; id < reg.records_.size(); ++id) {
        TypeRecord& rec = reg.own(id);
        for (std::size_t s = 0; s < kDunderSlotCount; ++s) {
            if (!rec.resolved[s].empty()) continue;
            for (TypeId t : rec.mro)
                if (!reg.records_[t].declared[s].empty()) {
                    // Reads `declared` and not `resolved`, so the order of ids does not matter:
                    // bool (5) is handled before its base int (6), whose own inherited slots are
                    // not filled in yet.
                    rec.resolved[s] = reg.records_[t].declared[s];
                    break;
                }
        }
    }

    // 9. Slot wrappers.
    for (TypeId id = 0; id < kBuiltinTypeCount; ++id) reg.add_slot_wrappers(id);

    // 10. Unhashable containers.
    const Symbol hash = reg.dunder_symbols_[std::size_t(DunderSlot::Hash)];
    for (BuiltinType t : {BuiltinType::List, BuiltinType::Dict, BuiltinType::Set, BuiltinType::ByteArray})
        reg.own(type_id(t)).namespace_.insert(hash, Value::none());

    // 10b. The ndarray type's attributes, from the array library when it is linked in.
    if (extension_ndarray_class) reg.attach_native_class(symbols, type_id(BuiltinType::Array), extension_ndarray_class());
    // An undefined weak function has a null address, so this test tells whether the array library
    // is linked in.
    if (extension_ndarray_slots) {
        TypeRecord& rec = reg.own(type_id(BuiltinType::Array));
        SlotTable own{};
        extension_ndarray_slots(own);
        for (std::size_t s = 0; s < kDunderSlotCount; ++s)
            if (!own[s].empty()) rec.declared[s] = rec.resolved[s] = own[s];
        // The second run for this type: it adds wrappers for slots just installed and keeps names
        // that are already in the namespace.
        reg.add_slot_wrappers(type_id(BuiltinType::Array));
        rec.namespace_.insert(hash, Value::none());
        // Clears a hash slot that may have come from `object` in step 8, so the slot table agrees
        // with the None in the namespace.
        rec.declared[std::size_t(DunderSlot::Hash)] = rec.resolved[std::size_t(DunderSlot::Hash)] = SlotEntry{};
    }

    // 11. The size of the builtin records.
    for (TypeId id = 0; id < reg.records_.size(); ++id)
        reg.modeled_size_ = sat_add(reg.modeled_size_, reg.records_[id].modeled_size());

    // 12. Value kinds.
    for (const ValueKindDef* def : value_kind_list()) {
        TypeRecord rec;
        rec.name = std::string(def->name);
        for (const ValueKindBase& base : def->bases) {
            if (base.tag == ValueKindBase::Kind) {
                // A base kind's id is the first value-kind id plus its position in the list, which
                // works because records and list entries are added in the same order. The third
                // kind has position 2 and so the first id plus 2.
                auto it = std::find(names->value_kinds.begin(), names->value_kinds.end(), base.kind);
                expect(it != names->value_kinds.end(), "value kind bases are registered first");
                rec.bases.push_back(kFirstValueKindType + TypeId(it - names->value_kinds.begin()));
            } else {
                rec.bases.push_back(type_id(base.tag == ValueKindBase::Float ? BuiltinType::Float : BuiltinType::Complex));
            }
        }
        // A kind with no listed base still needs `object`, otherwise its MRO would be empty and it
        // would inherit no slots.
        if (rec.bases.empty()) rec.bases = {object};
        // Built as in type_mro_from_bases: each base before its own MRO, then the bases. A kind
        // over complex alone merges [complex, object] and [complex] into complex, object.
        std::vector<std::vector<TypeId>> seqs;
        for (TypeId b : rec.bases) {
            std::vector<TypeId> seq{b};
            seq.insert(seq.end(), reg.records_[b].mro.begin(), reg.records_[b].mro.end());
            seqs.push_back(std::move(seq));
        }
        seqs.push_back(rec.bases);
        auto mro = c3_merge_type_ids(std::move(seqs));
        expect(mro.has_value(), "value kind bases have a consistent MRO");
        rec.mro = std::move(*mro);
        static constexpr DunderSlot kUnaryOps[] = {DunderSlot::Repr, DunderSlot::String, DunderSlot::Bool,
                                                   DunderSlot::Positive, DunderSlot::Negative, DunderSlot::Invert,
                                                   DunderSlot::Absolute};
        for (std::size_t i = 0; i < def->operators.size(); ++i) {
            // The operators run parallel to kValueKindOperators, and a null one means that the
            // kind leaves that slot to inheritance.
            if (!def->operators[i]) continue;
            // The search has no end test, so each name in kValueKindOperators must also be a row
            // of kDunderSlots.
            std::size_t slot = 0;
            while (kDunderSlots[slot].name != kValueKindOperators[i]) ++slot;
            // Decides whether the function is called with one operand or two; what is not in the
            // unary list is taken as binary.
            bool unary = std::find(std::begin(kUnaryOps), std::end(kUnaryOps), DunderSlot(slot)) != std::end(kUnaryOps);
            rec.declared[slot] = {unary ? SlotKind::Unary : SlotKind::Binary, 0, {}, nullptr, def->operators[i]};
        }
        // Value kinds format through int's slot, which is filled only when an installer ran.
        if (install_slots)
            rec.declared[std::size_t(DunderSlot::Format)] =
                reg.records_[type_id(BuiltinType::Int)].resolved[std::size_t(DunderSlot::Format)];
        rec.resolved = rec.declared;
        rec.class_value = intern_static_definition(StaticDefinition::of_value_kind(def));
        rec.origin = TypeOrigin::ValueKind;
        // The id is the index the record is about to get. The steps after it work by id, so the
        // record has to be in the table first.
        TypeId id = TypeId(reg.records_.size());
        reg.records_.push_back(std::move(rec));
        reg.resolve_from_mro(id);
        reg.attach_native_class(symbols, id, NativeClass{def->name, def->methods, def->properties});
        // Runs after the kind's methods are attached, so a method with a dunder name takes
        // precedence over the wrapper.
        reg.add_slot_wrappers(id);
        reg.modeled_size_ = sat_add(reg.modeled_size_, reg.records_[id].modeled_size());
        // Added last, so a kind that named itself as a base would fail the check above.
        names->value_kinds.push_back(def);
    }

    // 13. BaseException.
    {
        const TypeId base = type_id(BuiltinType::Exception);
        TypeRecord& rec = reg.own(base);
        // Step 11 has already counted this record, so only the difference may be added: 48 bytes
        // for a new `__dict__` entry.
        std::uint64_t before = rec.modeled_size();
        rec.class_value = intern_static_definition(StaticDefinition::of_exception("BaseException"));
        rec.namespace_.insert(symbols.intern_static("__dict__"),
                              intern_static_definition(StaticDefinition::of_getter(&kObjectDictProperty)));
        reg.modeled_size_ = sat_add(sat_sub(reg.modeled_size_, before), rec.modeled_size());
        // The first exception row gets no new record; it is tied to the builtin type id that
        // already exists.
        names->exception_ids.emplace(kExceptionClasses[0].name, base);
        names->exception_names.emplace(base, kExceptionClasses[0].name);
        // Keeps row numbers and type ids parallel, with row 0 here and the others in table order
        // in step 14.
        names->exception_row_ids.push_back(base);
    }

    // 14. The exception classes.
    for (std::size_t row = 1; row < kExceptionClasses.size(); ++row) {
        const ExceptionClassRow& r = kExceptionClasses[row];
        expect(!r.parent.empty(), "non-root exception has a parent");
        TypeRecord rec;
        rec.name = std::string(r.name);
        // `at` throws for a name not registered yet, so parents must stand above their children in
        // kExceptionClasses.
        rec.bases.push_back(names->exception_ids.at(r.parent));
        if (!r.second_base.empty()) rec.bases.push_back(names->exception_ids.at(r.second_base));
        auto mro = type_mro_from_bases(reg, rec.bases);
        expect(mro.has_value(), "exception MRO is valid");
        rec.mro = std::move(*mro);
        rec.class_value = intern_static_definition(StaticDefinition::of_exception(r.name));
        rec.origin = TypeOrigin::Builtin;
        // append counts the record as it is now, so attributes attached after this line have to be
        // added to the total separately.
        TypeId id = reg.append(std::move(rec));
        // The parents come from earlier rows or earlier steps and are already resolved, as
        // resolve_from_mro requires.
        reg.resolve_from_mro(id);
        // These getters go into this class's namespace only, and subclasses find them through
        // their MRO. The four new entries raise the total by 4 * 48 = 192 bytes.
        if (r.name == "OSError") {
            std::uint64_t before = reg.records_[id].modeled_size();
            reg.attach_native_class(symbols, id, NativeClass{"OSError", {}, kOsErrorProperties});
            reg.modeled_size_ = sat_add(sat_sub(reg.modeled_size_, before), reg.records_[id].modeled_size());
        }
        if (r.name == "ImportError") {
            std::uint64_t before = reg.records_[id].modeled_size();
            reg.attach_native_class(symbols, id, NativeClass{"ImportError", {}, kImportErrorProperties});
            reg.modeled_size_ = sat_add(sat_sub(reg.modeled_size_, before), reg.records_[id].modeled_size());
        }
        // Seven getters, so the total grows by 7 * 48 = 336 bytes.
        if (r.name == "SyntaxError") {
            std::uint64_t before = reg.records_[id].modeled_size();
            reg.attach_native_class(symbols, id, NativeClass{"SyntaxError", {}, kSyntaxErrorProperties});
            reg.modeled_size_ = sat_add(sat_sub(reg.modeled_size_, before), reg.records_[id].modeled_size());
        }
        if (r.name == "SystemExit") {
            std::uint64_t before = reg.records_[id].modeled_size();
            reg.attach_native_class(symbols, id, NativeClass{"SystemExit", {}, kSystemExitProperties});
            reg.modeled_size_ = sat_add(sat_sub(reg.modeled_size_, before), reg.records_[id].modeled_size());
        }
        names->exception_ids.emplace(r.name, id);
        names->exception_names.emplace(id, r.name);
        // Looked up by name and not taken from `id`: emplace keeps an earlier entry of the same
        // name, and the row would then get that id.
        names->exception_row_ids.push_back(names->exception_ids.at(r.name));
    }
    // Copying a TypeRecordTable clones only what own_ holds, so after this a copied registry
    // shares the records built here.
    reg.records_.share_all();
    return reg;
}

}  // namespace tw::py
