/*
 * Tests how static definitions are interned into Value handles made of a kind and an index.
 * Definitions from fixed tables get an index that follows from the table or from their arguments,
 * while module and function rows are known by address and get a position in a registry. The two
 * threaded tests intern rows and look them up again by that position, without expecting particular
 * numbers.
 */
#include "python/front/definitions.h"

#include <gtest/gtest.h>

#include "base/panic.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace tw::py {

// Stand-ins for static rows: only their addresses matter to the registries.
struct NativeModule {
    int id;
};
struct NativeFunction {
    int id;
};

namespace {

TEST(StaticDefinitions, FixedTables) {
    EXPECT_EQ(intern_static_definition(StaticDefinition::of_function(4)), Value::native(NativeKind::Function, 4));
    EXPECT_EQ(builtin_function_name(4), "exit");
    EXPECT_EQ(kBuiltinFunctions[5].name, "quit");
    // The handle's index need not equal the number passed in: 4 stays 4 above, but 36 becomes 37.
    EXPECT_EQ(intern_static_definition(StaticDefinition::of_function(36)), Value::native(NativeKind::Function, 37));
    EXPECT_EQ(intern_static_definition(StaticDefinition::of_exception("AxisError")),
              Value::native(NativeKind::ExceptionType, 70));
    EXPECT_EQ(intern_static_definition(StaticDefinition::of(DefinitionTag::Ellipsis)),
              Value::native(NativeKind::Ellipsis, 0));
    // Two numbers share one index, the first in the low byte and the second above it: 6 * 256 + 18
    // = 1554.
    EXPECT_EQ(intern_static_definition(StaticDefinition::of_slot_wrapper(18, 6)),
              Value::native(NativeKind::SlotWrapper, 6 * 256 + 18));
    EXPECT_EQ(intern_static_definition(StaticDefinition::of_builtin_type(42)),
              Value::native(NativeKind::BuiltinType, 42));
    EXPECT_EQ(intern_static_definition(StaticDefinition::of_stream(2)), Value::native(NativeKind::Stream, 2));
    EXPECT_THROW(intern_static_definition(StaticDefinition::of_exception("NoSuchError")), Panic);

    ASSERT_EQ(kExceptionClasses.size(), 73u);
    const ExceptionClassRow* axis = exception_class_by_name("AxisError");
    // Ends the test here if the name is not found, before the pointer is used.
    ASSERT_NE(axis, nullptr);
    EXPECT_EQ(axis->parent, "ValueError");
    EXPECT_EQ(axis->second_base, "IndexError");
    EXPECT_EQ(axis->module, "numpy.exceptions");
    EXPECT_EQ(exception_class_by_name("Skipped")->builtins_flag, 1u);
    EXPECT_EQ(exception_class_by_name("Failed")->builtins_flag, 0u);
    EXPECT_EQ(exception_class_by_name("BaseException")->parent, "");
}

TEST(StaticDefinitions, RowsInternOnceAcrossThreads) {
    // Static storage keeps the row addresses valid after the test returns, when a registry may
    // still hold them.
    static NativeModule mods[64];
    static NativeFunction methods[64];
    // Sized before the threads start, and each thread appends only to its own element, so no lock
    // is needed.
    std::vector<std::vector<Value>> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &seen] {
            for (int round = 0; round < 50; ++round)
                for (int i = 0; i < 64; ++i) {
                    // As 7 and 64 share no factor, a round visits each row exactly once. Thread
                    // and round shift the start: in round 0, thread 1 begins 13, 20, 27 while
                    // thread 0 begins 0, 7, 14, so threads meet new rows in different orders.
                    int k = (i * 7 + t * 13 + round) % 64;
                    Value m = intern_static_definition(StaticDefinition::of_module(&mods[k]));
                    Value f = intern_static_definition(StaticDefinition::of_native_method(&methods[k]));
                    if (round == 49) {
                        seen[t].push_back(m);
                        seen[t].push_back(f);
                    }
                }
        });
    for (auto& th : threads) th.join();
    // Every thread saw the same handle for each row, and each handle decodes back to its row.
    for (int i = 0; i < 64; ++i) {
        Value m = intern_static_definition(StaticDefinition::of_module(&mods[i]));
        EXPECT_EQ(m.native_kind(), NativeKind::Module);
        EXPECT_EQ(module_registry_get(m.native_index()), &mods[i]);
        // These rows were interned as plain methods above; as class methods they have another kind
        // but are read back from the same registry.
        Value f = intern_static_definition(StaticDefinition::of_native_class_method(&methods[i]));
        EXPECT_EQ(f.native_kind(), NativeKind::NativeClassMethod);
        EXPECT_EQ(definition_registry_get(f.native_index()), &methods[i]);
        for (auto& s : seen) EXPECT_NE(std::find(s.begin(), s.end(), m), s.end());
    }
    EXPECT_EQ(module_registry_get(1'000'000), nullptr);
}

TEST(StaticDefinitions, PositionsReadWhileAnotherThreadGrowsTheRegistry) {
    static NativeFunction rows[1500];
    std::vector<std::atomic<std::int64_t>> ids(1500);
    // -1 marks a position that has not been published yet, which the reader skips.
    for (auto& id : ids) id.store(-1);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            for (std::size_t i = 0; i < ids.size(); ++i) {
                std::int64_t id = ids[i].load(std::memory_order_acquire);
                if (id >= 0) {
                    ASSERT_EQ(native_function_registry_get(std::uint64_t(id)), &rows[i]);
                }
            }
        }
    });
    for (std::size_t i = 0; i < ids.size(); ++i) {
        Value f = intern_static_definition(StaticDefinition::of_native_function(&rows[i]));
        // The release store pairs with the reader's acquire load, so a reader that sees the
        // position also sees the registry entry written before it.
        ids[i].store(std::int64_t(f.native_index()), std::memory_order_release);
    }
    done.store(true);
    reader.join();
    // The same row in another registry gets that registry's own position.
    Value m = intern_static_definition(StaticDefinition::of_native_method(&rows[1499]));
    EXPECT_EQ(definition_registry_get(m.native_index()), &rows[1499]);
    EXPECT_EQ(native_function_registry_get(std::uint64_t(ids[1499].load())), &rows[1499]);
}

}  // namespace
}  // namespace tw::py
