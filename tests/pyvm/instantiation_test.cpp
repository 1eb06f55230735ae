// Calling classes built directly: data-class initialisers with defaults, factories and the
// keyword-only option; enumeration lookups; the registry's size after a class changes.
#include <gtest/gtest.h>

#include "pyvm/runtime_fixture.h"
#include "python/objects/instance.h"
#include "python/objects/types.h"
#include "python/objects/value_access.h"
#include "python/vm/attributes.h"
#include "python/vm/call.h"
#include "python/vm/classes.h"
#include "python/vm/engine.h"
#include "python/vm/native_runtime.h"

namespace tw::py {
namespace {

// Fixture for tests that create classes and instances straight through the vm functions, with no
// Python source run. A test builds a class, instantiates it through the helper that hands back the
// result or the error, then reads attributes off the instance. The helpers work on the fixture's
// one interpreter and context, so symbols, heap objects and registered classes carry over between
// calls within a test.
struct Instantiation : RuntimeFixture {
    Symbol sym(std::string_view name) { return in.heap.symbols.intern(name, machine.meter).value(); }

    // Builds a class from field and member lists. The tests use `fields` for data classes and
    // `members` for enumerations, and `layout` picks the payload instances carry, for example the
    // int type's id for an int-based enumeration.
    Value build(std::string name, std::vector<std::pair<std::string, Value>> fields,
                std::vector<std::pair<std::string, Value>> members = {}, std::uint32_t layout = vm::kObjectLayout) {
        vm::ClassSpec spec;
        spec.name = std::move(name);
        spec.metaclass = type(BuiltinType::Type);
        spec.layout = layout;
        for (auto& [f, v] : fields) {
            // A field whose value is absent is declared but gets no namespace entry, which is how
            // a test spells a field without a default. With x absent and y = 0, only y is also a
            // class attribute.
            if (v.is_present()) spec.ns.insert(sym(f), v);
            spec.fields.emplace_back(f, v);
        }
        for (auto& [m, v] : members) spec.members.emplace_back(sym(m), v);
        auto cls = vm::py_build_class(ctx, std::move(spec));
        EXPECT_TRUE(cls) << error_of(cls);
        return *cls;
    }

    // Instantiates `cls` and returns the new instance, or passes the error on so that a test can
    // compare its message.
    PyResult<Value> call(Value cls, std::vector<Value> positional, std::vector<std::pair<std::string, Value>> keywords = {}) {
        auto r = vm::py_instantiate(ctx, cls, NativeCall{std::move(positional), std::move(keywords)}, true);
        if (!r) return fail(std::move(r.error()));
        // On success the instance is left on top of the interpreter's value stack instead of being
        // returned. Popping it restores the stack depth, but from then on the stack no longer
        // keeps the instance reachable.
        Value v = in.state.values.back();
        in.state.values.pop_back();
        return v;
    }

    // A failed lookup and a missing attribute both come back as the absent value, so an
    // expectation on the result fails without dereferencing nothing.
    Value attr(Value obj, std::string_view name) {
        auto v = instance_get_attr(in.heap, obj, sym(name));
        return v && *v ? **v : Value::absent();
    }
};

TEST_F(Instantiation, DataClassFieldsTakeArgumentsThenDefaults) {
    Value point = build("Point", {{"x", Value::absent()}, {"y", Value::from_int(0)}});
    ASSERT_TRUE(vm::mark_dataclass(ctx, point));
    auto p = call(point, {Value::from_int(1)});
    ASSERT_TRUE(p) << error_of(p);
    EXPECT_EQ(attr(*p, "x"), Value::from_int(1));
    EXPECT_EQ(attr(*p, "y"), Value::from_int(0));
    // The keywords come in the reverse of field order, so this passes only if they are bound by
    // name.
    auto q = call(point, {}, {{"y", Value::from_int(5)}, {"x", Value::from_int(4)}});
    ASSERT_TRUE(q) << error_of(q);
    EXPECT_EQ(attr(*q, "y"), Value::from_int(5));

    struct Case {
        std::vector<Value> positional;
        std::vector<std::pair<std::string, Value>> keywords;
        const char* message;
    };
    // The counts in the messages include the instance itself: two fields, one with a default, give
    // "from 2 to 3", and three arguments are reported as 4. Keywords are a list of pairs, so the
    // same name can be passed twice, as the third case does.
    const Case cases[] = {
        {{}, {}, "Point.__init__() missing 1 required positional argument: 'x'"},
        {{Value::from_int(1)}, {{"x", Value::from_int(2)}}, "Point.__init__() got multiple values for argument 'x'"},
        {{}, {{"x", Value::from_int(1)}, {"x", Value::from_int(2)}}, "Point.__init__() got multiple values for argument 'x'"},
        {{Value::from_int(1), Value::from_int(2), Value::from_int(3)}, {}, "Point.__init__() takes from 2 to 3 positional arguments but 4 were given"},
        {{Value::from_int(1)}, {{"z", Value::from_int(2)}}, "Point.__init__() got an unexpected keyword argument 'z'"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(call(point, c.positional, c.keywords)), c.message);

    // The field names are stored for the data class module; instances refuse hashing.
    auto names = vm::load_attribute(ctx, point, sym("__tarnwick_dataclass_field_names__"));
    ASSERT_TRUE(names) << error_of(names);
    EXPECT_EQ(std::get<TuplePayload>(in.heap.get_if_object(*names)->object).items.size(), 2u);
    EXPECT_EQ(error_of(vm::hash_value(ctx, *p)), "unhashable type: 'Point'");

    // The keyword-only option refuses positional arguments.
    ASSERT_TRUE(vm::store_attribute(ctx, point, sym("__tarnwick_dataclass_kw_only__"), Value::from_bool(true)));
    // The same one-argument call succeeded before the attribute was stored, so the option takes
    // effect on a class that is already marked.
    EXPECT_EQ(error_of(call(point, {Value::from_int(1)})), "Point() accepts keyword arguments only");
}

TEST_F(Instantiation, DataClassFactoriesMakeAValuePerInstance) {
    // The marker is an ordinary instance of an empty class; the attributes stored on it below are
    // what make it stand for a field with a factory.
    Value marker_class = build("Field", {});
    auto marker = call(marker_class, {});
    ASSERT_TRUE(marker) << error_of(marker);
    StoreContext sc{in.heap, &in, machine.meter};
    ASSERT_TRUE(instance_store_attr(sc, *marker, sym("_tarnwick_dataclass_field"), Value::from_bool(true)));
    ASSERT_TRUE(instance_store_attr(sc, *marker, sym("has_factory"), Value::from_bool(true)));
    ASSERT_TRUE(instance_store_attr(sc, *marker, sym("default_factory"), type(BuiltinType::List)));
    Value bag = build("Bag", {{"items", *marker}});
    ASSERT_TRUE(vm::mark_dataclass(ctx, bag));
    auto a = call(bag, {});
    auto b = call(bag, {});
    ASSERT_TRUE(a && b) << error_of(a) << error_of(b);
    Value la = attr(*a, "items"), lb = attr(*b, "items");
    ASSERT_TRUE(in.heap.get_if_object(la) && in.heap.get_if_object(la)->kind() == HeapObjectKind::List);
    // Both lists are empty, so the values differ by identity: the factory ran once for each
    // instance and nothing is shared.
    EXPECT_NE(la, lb);

    // A marker that lost its factory flag is an internal inconsistency.
    Value broken_marker = *call(marker_class, {});
    ASSERT_TRUE(instance_store_attr(sc, broken_marker, sym("_tarnwick_dataclass_field"), Value::from_bool(true)));
    Value broken = build("Broken", {{"v", broken_marker}});
    ASSERT_TRUE(vm::mark_dataclass(ctx, broken));
    // Marking the class succeeds even though the marker has no factory flag; the error appears
    // only when a call needs the field's default.
    EXPECT_EQ(error_of(call(broken, {})), "data class field lost factory marker");
}

TEST_F(Instantiation, EnumerationCallsLookMembersUp) {
    Value color = build("Color", {}, {{"RED", Value::from_int(1)}, {"GREEN", Value::from_int(2)}});
    auto green = call(color, {Value::from_int(2)});
    ASSERT_TRUE(green) << error_of(green);
    EXPECT_EQ(std::string(*str_view(in.heap, attr(*green, "_name_")).value()), "GREEN");
    auto same = vm::load_attribute(ctx, color, sym("GREEN"));
    ASSERT_TRUE(same);
    // The lookup by value yields the very object stored as the class attribute, not a new
    // instance.
    EXPECT_EQ(*same, *green);
    EXPECT_EQ(error_of(call(color, {Value::from_int(7)})), "7 is not a valid Color");
    EXPECT_EQ(error_of(call(color, {str("x")})), "'x' is not a valid Color");
    EXPECT_EQ(error_of(call(color, {Value::from_int(1), Value::from_int(2)})), "Color() expects one value");
    // Exactly one positional value is accepted, so a keyword is refused even though 1 is a valid
    // member value.
    EXPECT_EQ(error_of(call(color, {}, {{"value", Value::from_int(1)}})), "Color() expects one value");

    // Members of an int-based enumeration carry the integer as their payload.
    Value level = build("Level", {}, {{"LOW", Value::from_int(3)}}, type_id(BuiltinType::Int));
    auto low = call(level, {Value::from_int(3)});
    ASSERT_TRUE(low) << error_of(low);
    NumericView view = py_numeric_view(in.heap, *low);
    EXPECT_EQ(view.kind, NumericView::Small);
    EXPECT_EQ(view.small, 3);
}

TEST_F(Instantiation, ClassAttributeChangesRecountTheRegistry) {
    Value cls = build("C", {});
    const std::uint64_t before = in.types.modeled_size();
    ASSERT_TRUE(vm::store_attribute(ctx, cls, sym("__len__"), Value::from_int(1)));
    // The stored value is a plain int, so a special name adds to the size whether or not its value
    // can be called.
    EXPECT_EQ(in.types.modeled_size(), before + 24);  // one more declared slot
    ASSERT_TRUE(vm::delete_attribute(ctx, cls, sym("__len__")));
    EXPECT_EQ(in.types.modeled_size(), before);
}

// Layouts are compared as plain ids: either a named constant or the id of a builtin payload type,
// as passed to `build`.
TEST(InstanceLayouts, CompareByKindAndPayloadType) {
    EXPECT_TRUE(vm::type_layouts_equal(vm::kObjectLayout, vm::kObjectLayout));
    EXPECT_TRUE(vm::type_layouts_equal(6, 6));
    EXPECT_FALSE(vm::type_layouts_equal(6, 11));
    EXPECT_FALSE(vm::type_layouts_equal(6, vm::kObjectLayout));
    EXPECT_TRUE(vm::type_layouts_differ(vm::kClassLayout, vm::kObjectLayout));
}

}  // namespace
// Reading __dict__ of an object without attributes keeps one mapping for later reads, and the
// object's first attribute is then charged as for an object whose __dict__ was never read.
TEST_F(Instantiation, DictMappingOfAnEmptyObjectIsKeptWithoutCharge) {
    Value cls = build("C", {});
    auto a = call(cls, {});
    ASSERT_TRUE(a) << error_of(a);
    // The helper has already popped the instance off the value stack, so it is rooted here before
    // further allocations can start a collection.
    in.heap.push_root(*a);
    auto b = call(cls, {});
    ASSERT_TRUE(b) << error_of(b);
    in.heap.push_root(*b);
    EngineRuntime rt(ctx);
    auto first = rt.attribute_dict(*a);
    ASSERT_TRUE(first && *first) << error_of(first);
    auto again = rt.attribute_dict(*a);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**first, **again);
    // The second object is the control: its `__dict__` is never read, so equal sizes show that the
    // read added no charge to the first.
    EXPECT_EQ(in.heap.get(*a).value()->modeled_size, in.heap.get(*b).value()->modeled_size);
    for (Value obj : {*a, *b}) ASSERT_TRUE(vm::store_attribute(ctx, obj, sym("x"), Value::from_int(1)));
    EXPECT_EQ(in.heap.get(*a).value()->modeled_size, in.heap.get(*b).value()->modeled_size);
    auto after = rt.attribute_dict(*a);
    ASSERT_TRUE(after && *after);
    // Storing the first attribute keeps the mapping handed out earlier, so references a program
    // already holds stay the object's `__dict__`.
    EXPECT_EQ(**after, **first);
}

}  // namespace tw::py
