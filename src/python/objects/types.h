// The type registry: every Python type the interpreter knows is one `TypeRecord`, named by its
// `TypeId` (the record's position). Built once per program (43 builtin types, 24 value kinds, 72
// exception classes) and grown by the classes programs create. Dunder operations find their
// implementation by one index into the type's resolved slot table; inheritance is resolved when
// a type is built, never at lookup.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "python/heap/error.h"
#include "python/heap/namespace.h"
#include "python/heap/type_id.h"
#include "python/heap/value.h"
#include "python/objects/descriptors.h"

namespace tw::py {

enum class DunderSlot : std::uint8_t {
    Call, New, Init, GetAttribute, SetAttribute, Repr, String, Bool, Hash, Iter, Next, Length, GetItem,
    SetItem, Positive, Negative, Invert, Absolute, Add, ReflectedAdd, Subtract, ReflectedSubtract, Multiply,
    ReflectedMultiply, MatrixMultiply, ReflectedMatrixMultiply, Power, ReflectedPower, Divide,
    ReflectedDivide, FloorDivide, ReflectedFloorDivide, Remainder, ReflectedRemainder, DivMod,
    ReflectedDivMod, LeftShift, ReflectedLeftShift, RightShift, ReflectedRightShift, BitwiseAnd,
    ReflectedBitwiseAnd, BitwiseXor, ReflectedBitwiseXor, BitwiseOr, ReflectedBitwiseOr, Equal, NotEqual,
    LessThan, LessEqual, GreaterThan, GreaterEqual, Contains, DeleteItem, Format, Reversed, DeleteAttribute,
    ClassGetItem, InitSubclass, InplaceAdd, InplaceSubtract, InplaceMultiply, InplaceMatrixMultiply,
    InplacePower, InplaceDivide, InplaceFloorDivide, InplaceRemainder, InplaceLeftShift, InplaceRightShift,
    InplaceBitwiseAnd, InplaceBitwiseXor, InplaceBitwiseOr,
};
inline constexpr std::size_t kDunderSlotCount = 72;

struct DunderSlotRow {
    std::string_view name;
    std::uint16_t code;  // slot number in the low byte, arity in the high byte (255: any)
    DunderSlot slot() const { return DunderSlot(code & 0xFF); }
    std::uint8_t arity() const { return std::uint8_t(code >> 8); }
};
extern const std::array<DunderSlotRow, kDunderSlotCount> kDunderSlots;
inline std::string_view dunder_name(DunderSlot s) { return kDunderSlots[std::size_t(s)].name; }

// Results of slot functions: a value, not applicable (nullopt), or an error.
using SlotValue = PyResult<std::optional<Value>>;
using SlotCompare = PyResult<std::optional<bool>>;
using UnarySlotFn = SlotValue (*)(NativeRuntime& rt, Value self);
using BinarySlotFn = SlotValue (*)(NativeRuntime& rt, Value self, Value other);
using TernarySlotFn = SlotValue (*)(NativeRuntime& rt, Value self, Value a, Value b);
// Operator 0..5: ==, !=, <, <=, >, >= (the slot minus 46).
using RichCompareFn = SlotCompare (*)(NativeRuntime& rt, Value left, Value right, std::uint8_t op);

enum class SlotKind : std::uint32_t {
    Callable = 0,
    NativeMethod = 1,
    BuiltinRepr = 2,
    BuiltinHash = 3,
    RichCompare = 4,
    Binary = 5,
    Ternary = 6,
    Unary = 7,
    Empty = 0xFFFFFFFF,
};

struct SlotEntry {
    SlotKind kind = SlotKind::Empty;
    TypeId owner = 0;                         // Callable: where the value was found
    Value value;                              // Callable: the value bound under the dunder name
    const NativeFunction* method = nullptr;   // NativeMethod
    AnyFn fn = nullptr;                       // RichCompare, Binary, Ternary, Unary

    bool empty() const { return kind == SlotKind::Empty; }
    static SlotEntry unary(UnarySlotFn f) { return {SlotKind::Unary, 0, {}, nullptr, reinterpret_cast<AnyFn>(f)}; }
    static SlotEntry binary(BinarySlotFn f) { return {SlotKind::Binary, 0, {}, nullptr, reinterpret_cast<AnyFn>(f)}; }
    static SlotEntry ternary(TernarySlotFn f) { return {SlotKind::Ternary, 0, {}, nullptr, reinterpret_cast<AnyFn>(f)}; }
    static SlotEntry rich_compare(RichCompareFn f) {
        return {SlotKind::RichCompare, 0, {}, nullptr, reinterpret_cast<AnyFn>(f)};
    }
    static SlotEntry builtin_repr() { return {SlotKind::BuiltinRepr}; }
    static SlotEntry builtin_hash() { return {SlotKind::BuiltinHash}; }
    static SlotEntry native_method(const NativeFunction* m) { return {SlotKind::NativeMethod, 0, {}, m}; }
    UnarySlotFn as_unary() const { return reinterpret_cast<UnarySlotFn>(fn); }
    BinarySlotFn as_binary() const { return reinterpret_cast<BinarySlotFn>(fn); }
    TernarySlotFn as_ternary() const { return reinterpret_cast<TernarySlotFn>(fn); }
    RichCompareFn as_rich_compare() const { return reinterpret_cast<RichCompareFn>(fn); }
    friend bool operator==(const SlotEntry&, const SlotEntry&) = default;
};

using SlotTable = std::array<SlotEntry, kDunderSlotCount>;

enum class TypeOrigin : std::uint8_t { Builtin = 0, ValueKind = 1, Program = 2 };

struct TypeRecord {
    std::string name;
    std::vector<TypeId> bases;
    std::vector<TypeId> mro;  // without the type itself
    Namespace namespace_;
    SlotTable declared{};
    SlotTable resolved{};
    Value class_value;  // absent while the class is being built
    TypeOrigin origin = TypeOrigin::Builtin;

    // 64 + name bytes + 4 per base + 4 per MRO entry + 48 per namespace entry + 24 per non-empty
    // declared slot, saturating.
    std::uint64_t modeled_size() const;
};

// The records of a registry by TypeId. Those the build made (builtin types, value kinds,
// exception classes) are never changed afterwards: once the build is over they move into one
// immutable block that every copy of the table holds, and a copy duplicates only the records the
// table owns itself (program classes, and a built record once it is changed).
class TypeRecordTable {
public:
    TypeRecordTable() = default;
    TypeRecordTable(const TypeRecordTable& o);
    TypeRecordTable& operator=(const TypeRecordTable& o);
    TypeRecordTable(TypeRecordTable&&) noexcept = default;
    TypeRecordTable& operator=(TypeRecordTable&&) noexcept = default;
    ~TypeRecordTable();

    std::size_t size() const { return at_.size(); }
    const TypeRecord& operator[](TypeId id) const { return *at_[id]; }
    // The record to change, made the table's own first when it is the shared block's.
    TypeRecord& own(TypeId id) {
        if (!own_[id]) [[unlikely]]
            take(id);
        return *own_[id];
    }
    void push_back(TypeRecord record);
    // Hands every record to one block that copies hold instead of copying (the end of the build).
    void share_all();

private:
    void take(TypeId id);

    std::vector<const TypeRecord*> at_;              // every record, by TypeId
    std::vector<std::unique_ptr<TypeRecord>> own_;   // by TypeId; null where the block's is used
    std::shared_ptr<const std::vector<std::unique_ptr<TypeRecord>>> shared_;  // what the block holds
};

class TypeRegistry;
// Installs the builtin slot functions into the resolved tables (the registry build's step 6).
using SlotInstaller = void (*)(TypeRegistry& registry);
// Attaches the native method and property rows of the builtin types (the registry build's step 3).
using ClassAttacher = void (*)(TypeRegistry& registry, Symbols& symbols);

class TypeRegistry {
public:
    // The whole build: builtin types, native classes, slots, value kinds, exception classes.
    // Interns names through `symbols`. Broken invariants abort.
    static TypeRegistry build_builtin_types(Symbols& symbols, SlotInstaller install_slots,
                                            ClassAttacher attach_classes = nullptr);

    // "invalid type reference" (Unsupported).
    PyResult<const TypeRecord*> get(TypeId id) const;
    // The record to change; a record the build made is first copied out of the shared block.
    TypeRecord* get_mut(TypeId id) {
        held_objects_stale_ = true;
        return id < records_.size() ? &own(id) : nullptr;
    }
    // The resolved entry, or null when the slot is empty.
    PyResult<const SlotEntry*> slot(TypeId id, DunderSlot s) const {
        if (id >= records_.size()) [[unlikely]]
            return fail(PyError::unsupported("invalid type reference"));
        const SlotEntry& e = records_[id].resolved[std::size_t(s)];
        return e.empty() ? nullptr : &e;
    }
    // Whether `type` is `base` or has it in its MRO; "invalid type reference". Between builtin
    // types, whose MROs never change, one bit of a table made with them answers.
    PyResult<bool> is_subtype(TypeId type, TypeId base) const {
        if (type < kBuiltinTypeCount && base < kBuiltinTypeCount) [[likely]]
            return (builtin_bases_[type] >> base & 1) != 0;
        return is_subtype_general(type, base);
    }
    // The class object Value; "type construction is incomplete" while it is built.
    PyResult<Value> class_value(TypeId id) const;

    std::size_t size() const { return records_.size(); }
    // Appends a record (class creation), in the place of a released one when there is one; its id.
    TypeId append(TypeRecord record);
    // The identity the next `append` gives.
    TypeId next_id() const { return free_ids_.empty() ? TypeId(records_.size()) : free_ids_.back(); }
    // Empties the record of a program class whose class object was freed, for `append` to use.
    void release(TypeId id);
    std::optional<TypeId> exception_id_by_name(std::string_view name) const;
    // exception_id_by_name of the name in row `row` of the builtin exception classes.
    std::optional<TypeId> exception_id_by_row(std::size_t row) const {
        if (row < built_->exception_row_ids.size()) return built_->exception_row_ids[row];
        return std::nullopt;
    }
    std::optional<std::string_view> exception_name_by_id(TypeId id) const;
    const std::vector<const ValueKindDef*>& value_kinds() const { return built_->value_kinds; }
    const std::array<Symbol, kDunderSlotCount>& dunder_symbols() const { return dunder_symbols_; }
    std::uint64_t modeled_size() const { return modeled_size_; }
    // Calls f(Value) for every heap object the registry holds (class values and Callable slot
    // values) but those of program classes: a program class lives as long as its class object is
    // reached. Every young collection asks, so the objects are gathered once after each change to
    // the records (they change while the registry is built, hardly ever after).
    template <class F>
    void for_each_value(F&& f) const {
        if (held_objects_stale_) gather_held_objects();
        for (const Value& v : held_objects_) f(v);
    }

    // Registry-build helpers shared with class creation.
    // Binds every method row of `cls` as a NativeMethod handle and every property row as a
    // NativeGetter handle in the type's namespace.
    void attach_native_class(Symbols& symbols, TypeId id, const NativeClass& cls);
    void attach_class_method(Symbols& symbols, TypeId id, const NativeFunction& row);
    // Binds SlotWrapper handles for declared slots of kinds 2..7 the namespace lacks.
    void add_slot_wrappers(TypeId id);
    // Fills the empty resolved slots from the resolved entries of the MRO.
    void resolve_from_mro(TypeId id);
    // Replaces a type's declared slots (its resolved table starts over from them) and recounts
    // the registry's modeled size.
    void set_declared(TypeId id, const SlotTable& declared);

private:
    // The tables that name what the build made. Nothing changes them after the build, so every
    // copy of the registry holds the same ones.
    struct BuiltNames {
        std::vector<const ValueKindDef*> value_kinds;
        std::unordered_map<std::string_view, TypeId> exception_ids;
        std::unordered_map<TypeId, std::string_view> exception_names;
        std::vector<TypeId> exception_row_ids;  // by row of the builtin exception classes
    };

    TypeRegistry() = default;
    PyResult<bool> is_subtype_general(TypeId type, TypeId base) const;
    void gather_held_objects() const;
    TypeRecord& own(TypeId id) { return records_.own(id); }

    TypeRecordTable records_;
    std::shared_ptr<const BuiltNames> built_;
    // For each builtin type, a bit for itself and each builtin type of its MRO.
    static_assert(kBuiltinTypeCount <= 64);
    std::array<std::uint64_t, kBuiltinTypeCount> builtin_bases_{};
    std::vector<TypeId> free_ids_;  // released records, used again last in first out
    std::array<Symbol, kDunderSlotCount> dunder_symbols_{};
    // The last names found, by where their text lies: most names asked for are the same few
    // literals and rows, whose text a comparison confirms without hashing it.
    struct ExceptionNameHit {
        std::string_view name;  // the registered name (static text), empty when unused
        TypeId id = 0;
    };
    mutable std::array<ExceptionNameHit, 32> exception_hits_{};
    std::uint64_t modeled_size_ = 0;
    // What `for_each_value` walks, and whether a change to the records since it was gathered
    // leaves it to be gathered again.
    mutable std::vector<Value> held_objects_;
    mutable bool held_objects_stale_ = true;
};

// The enumerator names, for debug texts: "Add", "ReflectedAdd"; "Object", "Int".
std::string_view dunder_slot_enumerator(DunderSlot s);
std::string_view builtin_type_enumerator(TypeId index);

// The Python name of builtin type `index` (below 43).
std::string_view builtin_type_name(TypeId index);

}  // namespace tw::py
