/*
 * Tests the registry of Python types: the builtin and exception records, their slots, and the
 * order in which bases are searched. The fixture builds the registry on the heap's symbol table,
 * and the tests then look types up by id, by value or by exception name. Method resolution order
 * is tested twice, for registry records and for class objects on the heap. The last test changes a
 * registry and its copy in turn and checks that neither sees the other's changes.
 */
#include <gtest/gtest.h>

#include "kernel/meter.h"
#include "python/front/definitions.h"
#include "python/heap/heap.h"
#include "python/objects/mro.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"
#include "python/types/slots.h"

namespace tw::py {
namespace {

// The heap must be declared before the registry, whose construction uses the heap's symbols.
struct Registry : ::testing::Test {
    Heap heap;
    TypeRegistry reg = TypeRegistry::build_builtin_types(heap.symbols, install_builtin_slots);

    // A record's mro leaves out the type itself, so its own name is put in front to give the full
    // order.
    std::vector<std::string> mro_names(TypeId id) {
        std::vector<std::string> out{reg.get(id).value()->name};
        for (TypeId t : reg.get(id).value()->mro) out.push_back(reg.get(t).value()->name);
        return out;
    }
    TypeId by_name(std::string_view n) {
        for (TypeId i = 0; i < reg.size(); ++i)
            if (reg.get(i).value()->name == n) return i;
        ADD_FAILURE() << n;
        return 0;
    }
    // Looks in the type's own namespace and not in its bases. Null means either that the name has
    // no symbol or that the type does not define it.
    const Value* attr(TypeId t, std::string_view name) {
        auto s = heap.symbols.lookup(name);
        return s ? reg.get(t).value()->namespace_.get(*s) : nullptr;
    }
};

TEST_F(Registry, BuiltinTypesAndTheirOrder) {
    // Builtin ids run from 0 to 138, so the first class a program adds gets 139. A new builtin
    // type shifts this and the literal ids used in these tests.
    EXPECT_EQ(reg.size(), 139u);
    TypeId bool_type = py_type_id_of(heap, reg, Value::from_bool(true)).value();
    EXPECT_EQ(mro_names(bool_type), (std::vector<std::string>{"bool", "int", "object"}));
    EXPECT_EQ(mro_names(type_id(BuiltinType::NamespaceDict)),
              (std::vector<std::string>{"tarnwick.namespace_dict", "dict", "object"}));
    // Id 0 is object, which has nothing after itself.
    EXPECT_TRUE(reg.get(0).value()->mro.empty());
    EXPECT_EQ(builtin_type_name(21), "BaseException");
    EXPECT_EQ(reg.class_value(6).value(), Value::native(NativeKind::BuiltinType, 6));
    EXPECT_EQ(reg.get(139).error().message(), "invalid type reference");
    // Value kinds.
    EXPECT_EQ(mro_names(62), (std::vector<std::string>{"numpy.float64", "numpy.floating", "numpy.inexact",
                                                       "numpy.number", "numpy.generic", "float", "object"}));
    EXPECT_EQ(reg.get(64).value()->bases.back(), type_id(BuiltinType::Complex));
    EXPECT_EQ(reg.get(66).value()->name, "numpy.ufunc");
}

TEST_F(Registry, SlotsAndTheirInheritance) {
    // slot() succeeds with a null pointer when a type does not answer a slot; the lambda turns
    // that into Empty so it can be compared like the other kinds.
    auto kind = [&](BuiltinType t, DunderSlot s) {
        const SlotEntry* e = reg.slot(type_id(t), s).value();
        return e ? e->kind : SlotKind::Empty;
    };
    // bool answers __format__ through int; __add__ is its own shared function.
    EXPECT_EQ(reg.slot(5, DunderSlot::Format).value()->fn, reg.slot(6, DunderSlot::Format).value()->fn);
    EXPECT_EQ(reg.slot(5, DunderSlot::Add).value()->fn, reg.slot(6, DunderSlot::Add).value()->fn);
    EXPECT_EQ(kind(BuiltinType::Complex, DunderSlot::LessThan), SlotKind::RichCompare);
    EXPECT_EQ(kind(BuiltinType::Complex, DunderSlot::Equal), SlotKind::Binary);
    EXPECT_EQ(kind(BuiltinType::Tuple, DunderSlot::Hash), SlotKind::BuiltinHash);
    EXPECT_EQ(kind(BuiltinType::FrozenSet, DunderSlot::Hash), SlotKind::BuiltinHash);
    EXPECT_EQ(kind(BuiltinType::Set, DunderSlot::Hash), SlotKind::Empty);
    EXPECT_EQ(kind(BuiltinType::Range, DunderSlot::ClassGetItem), SlotKind::Empty);
    EXPECT_EQ(kind(BuiltinType::Type, DunderSlot::ClassGetItem), SlotKind::Binary);
    EXPECT_EQ(kind(BuiltinType::NamespaceDict, DunderSlot::Reversed), SlotKind::Unary);  // from dict
    // Slot wrappers for installed slots; __hash__ = None for the unhashable containers.
    const Value* add = attr(6, "__add__");
    ASSERT_NE(add, nullptr);
    // A slot wrapper packs the type id and the slot number into one integer: int is 6 and __add__
    // is 18, so 6 * 256 + 18 = 1554. For tuple's __hash__ below it is 12 * 256 + 8 = 3080.
    EXPECT_EQ(*add, Value::native(NativeKind::SlotWrapper, 6 * 256 + 18));
    EXPECT_EQ(py_type_name(heap, reg, *add).value(), "function");
    // An unhashable container has None stored under the name __hash__, so looking the attribute up
    // finds a value even where, as for set above, the slot is empty.
    for (BuiltinType t : {BuiltinType::List, BuiltinType::Dict, BuiltinType::Set, BuiltinType::ByteArray})
        EXPECT_EQ(*attr(type_id(t), "__hash__"), Value::none());
    EXPECT_EQ(*attr(type_id(BuiltinType::Tuple), "__hash__"), Value::native(NativeKind::SlotWrapper, 12 * 256 + 8));
    // The exception classes inherit BaseException's slots.
    EXPECT_EQ(reg.slot(reg.exception_id_by_name("KeyError").value(), DunderSlot::Repr).value()->kind,
              SlotKind::BuiltinRepr);
}

TEST_F(Registry, ExceptionClasses) {
    ASSERT_EQ(kExceptionClasses.size(), 73u);
    for (std::size_t row = 0; row < kExceptionClasses.size(); ++row) {
        const ExceptionClassRow& r = kExceptionClasses[row];
        TypeId id = reg.exception_id_by_name(r.name).value();
        // BaseException has id 21 among the earlier builtins, and the other rows follow in one
        // block: row 1 is 67 and row 72, the last, is 138. Moving a row in the table therefore
        // changes type ids.
        EXPECT_EQ(id, row == 0 ? 21u : 66u + row) << r.name;
        EXPECT_EQ(reg.exception_name_by_id(id).value(), r.name);
        const TypeRecord& rec = *reg.get(id).value();
        EXPECT_EQ(rec.name, r.name);
        // The root row stops here, since it has no exception class as its parent.
        if (row == 0) continue;
        EXPECT_EQ(rec.bases.front(), reg.exception_id_by_name(r.parent).value()) << r.name;
        EXPECT_TRUE(reg.is_subtype(id, 21).value());
        EXPECT_EQ(rec.mro.back(), 0u) << r.name;
        // The class value carries the table row and not the type id: row 1 is payload 1 although
        // its type id is 67.
        EXPECT_EQ(reg.class_value(id).value(), Value::native(NativeKind::ExceptionType, row));
    }
    // AxisError has two lines of ancestors. Exception, common to both, must wait until ValueError,
    // IndexError and LookupError have been placed.
    EXPECT_EQ(mro_names(reg.exception_id_by_name("AxisError").value()),
              (std::vector<std::string>{"AxisError", "ValueError", "IndexError", "LookupError", "Exception",
                                        "BaseException", "object"}));
    EXPECT_EQ(mro_names(reg.exception_id_by_name("FileNotFoundError").value()),
              (std::vector<std::string>{"FileNotFoundError", "OSError", "Exception", "BaseException", "object"}));
    EXPECT_NE(attr(reg.exception_id_by_name("OSError").value(), "errno"), nullptr);
    EXPECT_NE(attr(21, "__dict__"), nullptr);
}

// A class used as a value has type "type", whether it is a builtin such as int or an exception
// such as KeyError.
TEST_F(Registry, TypeOfEveryValueKind) {
    struct Case {
        Value v;
        const char* type;
    } cases[] = {
        {Value::try_inline_str("x"), "str"},
        {Value::from_int(1), "int"},
        {Value::from_float(1), "float"},
        {Value::none(), "NoneType"},
        {intern_static_definition(StaticDefinition::of(DefinitionTag::Ellipsis)), "ellipsis"},
        {intern_static_definition(StaticDefinition::of(DefinitionTag::NotImplemented)), "NotImplementedType"},
        {intern_static_definition(StaticDefinition::of_function(16)), "function"},
        {intern_static_definition(StaticDefinition::of_builtin_type(6)), "type"},
        {intern_static_definition(StaticDefinition::of_exception("KeyError")), "type"},
        {intern_static_definition(StaticDefinition::of(DefinitionTag::TypingList)), "native"},
        {Value::registered(19, 0), "numpy.float64"},
    };
    for (const Case& c : cases) EXPECT_EQ(py_type_name(heap, reg, c.v).value(), c.type) << c.type;
    // Registered kinds have an upper limit: 19 above names a type, while 24 is refused with an
    // error.
    EXPECT_EQ(py_type_id_of(heap, reg, Value::registered(24, 0)).error().message(), "invalid registered value kind");
}

TEST_F(Registry, TypeMroByC3) {
    // The bases are read for the order before they are moved into the record; swapping those two
    // lines would compute the order of an empty list.
    auto add_class = [&](std::string name, std::vector<TypeId> bases) {
        TypeRecord rec;
        rec.name = std::move(name);
        rec.mro = type_mro_from_bases(reg, bases).value();
        rec.bases = std::move(bases);
        rec.origin = TypeOrigin::Program;
        return reg.append(std::move(rec));
    };
    TypeId x = add_class("X", {});
    EXPECT_EQ(x, 139u);
    TypeId a = add_class("A", {x}), b = add_class("B", {x});
    TypeId c = add_class("C", {a, b});
    // X heads A's remaining list once A is taken, but it still stands behind B in B's list, so B
    // goes first and X follows.
    EXPECT_EQ(mro_names(c), (std::vector<std::string>{"C", "A", "B", "X", "object"}));
    EXPECT_EQ(type_mro_from_bases(reg, {a, a}).error().message(), "duplicate base class");
    // Listing X before A asks for X first, while A's own order puts A before X. No order satisfies
    // both.
    auto bad = type_mro_from_bases(reg, {x, a});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "cannot create a consistent method resolution order");
    EXPECT_EQ(bad.error().detail()->class_name, "TypeError");
    EXPECT_EQ(type_mro_from_bases(reg, {type_id(BuiltinType::Int)}).value(), (std::vector<TypeId>{6, 0}));
}

TEST_F(Registry, ClassMroOfClassObjects) {
    ResourceMeter meter(MachineLimits{1000, 1 << 20, 0, 0});
    // Builds a class object the way a class statement would need it: the order is computed from
    // the bases first, then stored in the record that moves to the heap.
    auto make = [&](std::string name, std::vector<Value> bases) {
        auto mro = py_compute_mro(heap, meter, bases);
        EXPECT_TRUE(mro) << name;
        auto rec = Box<ClassRecord>::make();
        rec->name = std::move(name);
        rec->bases = bases;
        rec->mro = *mro;
        rec->metaclass = Value::native(NativeKind::BuiltinType, 1);
        return heap.allocate_object(ClassPayload{std::move(rec)}, nullptr, meter).value();
    };
    Value x = make("X", {});
    Value a = make("A", {x}), b = make("B", {x});
    std::vector<Value> mro = py_compute_mro(heap, meter, {a, b}).value();
    // Unlike the registry's orders, this one does not end with object; like them, it leaves out
    // the new class itself.
    EXPECT_EQ(mro, (std::vector<Value>{a, b, x}));
    EXPECT_EQ(py_compute_mro(heap, meter, {a, a}).error().message(), "duplicate base class");
    EXPECT_EQ(py_compute_mro(heap, meter, {x, a}).error().message(),
              "cannot create a consistent method resolution order");
    // An integer is a valid value but not a class, so it is refused as a base.
    EXPECT_EQ(py_compute_mro(heap, meter, {Value::from_int(1)}).error().message(), "class base changed object kind");
    EXPECT_EQ(heap.type_id_of(x).value(), 1u);  // its metaclass `type`
}

// Copies of a registry hold the builtin records the build made and go their own ways: a class
// one appends, releases or redeclares, or a builtin record one changes, is never seen by the
// other, and each keeps its own modeled size.
TEST_F(Registry, CopiesChangeIndependently) {
    // The order is written out by hand as the base and then object, which is right for int, str
    // and dict because object is their sole ancestor.
    auto program_class = [](std::string name, TypeId base) {
        TypeRecord rec;
        rec.name = std::move(name);
        rec.bases = {base};
        rec.mro = {base, type_id(BuiltinType::Object)};
        rec.origin = TypeOrigin::Program;
        return rec;
    };
    const TypeId in_both = reg.append(program_class("Shared", type_id(BuiltinType::Int)));
    const std::uint64_t size_before = reg.modeled_size();
    TypeRegistry copy = reg;
    const SlotEntry* int_add = reg.slot(type_id(BuiltinType::Int), DunderSlot::Add).value();
    // The same address shows that copying shares the builtin records until one side changes them.
    // The pointer is kept to check later that the original's record stayed in place.
    EXPECT_EQ(copy.slot(type_id(BuiltinType::Int), DunderSlot::Add).value(), int_add);  // the same record

    // The copy subclasses str, changes int's __add__ and redeclares the class both hold.
    const TypeId mine = copy.append(program_class("Mine", type_id(BuiltinType::String)));
    copy.resolve_from_mro(mine);
    // Asking for a mutable record must give the copy one of its own. An entry reset to SlotEntry{}
    // reads back from slot() as null.
    copy.get_mut(type_id(BuiltinType::Int))->resolved[std::size_t(DunderSlot::Add)] = SlotEntry{};
    SlotTable declared{};
    // int has no length, so if the class below it answers __len__, the answer can come only from
    // this declaration. That makes the null expected from the original later a real check.
    declared[std::size_t(DunderSlot::Length)] = *copy.slot(type_id(BuiltinType::String), DunderSlot::Length).value();
    copy.set_declared(in_both, declared);
    EXPECT_EQ(copy.slot(type_id(BuiltinType::Int), DunderSlot::Add).value(), nullptr);
    EXPECT_NE(copy.slot(in_both, DunderSlot::Length).value(), nullptr);
    EXPECT_EQ(copy.get(mine).value()->name, "Mine");
    EXPECT_NE(copy.slot(mine, DunderSlot::Add).value(), nullptr);  // str's, through the MRO

    EXPECT_EQ(reg.size(), in_both + 1);
    // The copy's new class took the id after the last one the original holds, so there it is out
    // of range.
    EXPECT_EQ(reg.get(mine).error().message(), "invalid type reference");
    EXPECT_EQ(reg.slot(type_id(BuiltinType::Int), DunderSlot::Add).value(), int_add);
    EXPECT_NE(int_add, nullptr);
    EXPECT_EQ(reg.slot(in_both, DunderSlot::Length).value(), nullptr);
    EXPECT_EQ(reg.modeled_size(), size_before);
    EXPECT_GT(copy.modeled_size(), size_before);

    // The original releases the class both held and reuses its id: the copy keeps its own.
    reg.release(in_both);
    // A released id is handed out again, so an id alone does not identify a class over time. Here
    // 139 means Other in the original and still Shared in the copy.
    EXPECT_EQ(reg.append(program_class("Other", type_id(BuiltinType::Dict))), in_both);
    EXPECT_EQ(reg.get(in_both).value()->name, "Other");
    EXPECT_EQ(copy.get(in_both).value()->name, "Shared");
    // A copy of the copy holds the changed records as they are.
    TypeRegistry again = copy;
    EXPECT_EQ(again.slot(type_id(BuiltinType::Int), DunderSlot::Add).value(), nullptr);
    EXPECT_EQ(again.get(mine).value()->name, "Mine");
    EXPECT_EQ(again.modeled_size(), copy.modeled_size());
}

}  // namespace
}  // namespace tw::py
