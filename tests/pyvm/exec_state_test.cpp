/*
 * Exercises the state an interpreter keeps while it runs: its stacks and frames, symbols,
 * namespaces, scopes and modules, and what the collector and copies make of them. Values are
 * handles into the interpreter's heap, and an object survives a full collection only while
 * something live reaches it. Tests of survival therefore drop the heap's own roots before they
 * collect, then ask the heap whether each handle still resolves. The last suite needs no fixture
 * and compares two interpreters built on separate threads.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "kernel/meter.h"
#include "python/compiler/code.h"
#include "python/heap/heap.h"
#include "python/vm/exec_state.h"
#include "python/vm/namespace.h"

namespace tw::py {
namespace {

struct State : ::testing::Test {
    Interpreter in;
    ResourceMeter meter{MachineLimits{1'000'000, 8 << 20, 0, 0}};
    Value list() { return in.heap.allocate_object(ListPayload{}, &in, meter).value(); }
    bool alive(Value v) { return in.heap.get(v).has_value(); }
};

TEST_F(State, CollectionsKeepWhatTheExecutionStateHolds) {
    // Each list but garbage is stored in a different holder below; garbage is the control that
    // shows the collection really frees objects.
    Value on_stack = list(), local = list(), handled = list(), pending = list(), scope = list(), module = list(),
          garbage = list();
    in.state.values.push_back(on_stack);
    in.state.locals.push_back(local);
    in.state.active_exceptions.push_back(handled);
    in.state.pending_exception = pending;
    Frame f;
    f.scope = scope;
    in.state.frames.push_back(f);
    ASSERT_TRUE(in.heap.insert_module("m", module));
    // Drops the heap's own roots, so that whatever survives is held by the execution state or the
    // module table alone.
    in.heap.truncate_roots(0, meter);
    ASSERT_TRUE(in.heap.collect_full(&in, nullptr, meter));
    for (Value v : {on_stack, local, handled, pending, scope, module}) EXPECT_TRUE(alive(v));
    EXPECT_FALSE(alive(garbage));
    // With the state reset and the module removed, the same six lists must die, which proves that
    // nothing else kept them alive.
    in.state = ExecState();
    in.heap.remove_module("m");
    ASSERT_TRUE(in.heap.collect_full(&in, nullptr, meter));
    for (Value v : {on_stack, local, handled, pending, scope, module}) EXPECT_FALSE(alive(v));
}

TEST_F(State, FramesAndWaterMarks) {
    in.state.values.assign(10, Value::none());
    in.state.active_exceptions.assign(2, Value::none());
    in.state.locals.assign(4, Value());
    FrameDescriptor d;
    d.locals_base = 1;
    // The frame records where its part of each stack begins: the exception base is the current
    // size, 2, while the value base 6 and the locals base 1 are passed in.
    Frame f = in.state.new_frame(nullptr, 0, 6, d, FrameKind::call()).value();
    EXPECT_EQ(f.exc_base, 2u);
    EXPECT_EQ(f.value_base, 6u);
    EXPECT_EQ(f.fast_locals, 1u);
    in.state.active_exceptions.resize(1);  // already below the frame's base: left alone
    in.state.with_stack.push_back(Value::none());
    // Cuts each stack back to the frame's base: values go from 10 to 6, locals from 4 to 1 and the
    // with stack from 1 to 0. It only shrinks, so the exception stack stays at 1 although its base
    // is 2.
    in.state.lower_water_marks(f);
    EXPECT_EQ(in.state.values.size(), 6u);
    EXPECT_EQ(in.state.active_exceptions.size(), 1u);
    EXPECT_EQ(in.state.locals.size(), 1u);
    EXPECT_EQ(in.state.with_stack.size(), 0u);
    // 2^32 is one past the largest 32-bit index, so it must be refused rather than wrap to 0.
    auto too_deep = in.state.new_frame(nullptr, 0, std::uint64_t(1) << 32, d, FrameKind::entry());
    EXPECT_EQ(too_deep.error().message(), "VM stack depth exceeds the frame index range");
}

TEST_F(State, SymbolsAndNamespaces) {
    std::uint64_t before = meter.memory_current();
    Symbol a = in.heap.symbols.intern("some_name", meter).value();
    EXPECT_EQ(in.heap.symbols.intern("some_name", meter).value(), a);
    // The difference spans both intern calls, so only the first is charged: 9 bytes of text plus a
    // fixed 24.
    EXPECT_EQ(meter.memory_current() - before, 9u + 24);
    EXPECT_EQ(in.heap.symbols.name_of(a), "some_name");

    Namespace ns;
    std::vector<Symbol> syms;
    for (int i = 0; i < 9; ++i) syms.push_back(in.heap.symbols.intern("n" + std::to_string(i), meter).value());
    // insert returns the value it replaced, so an empty result means the name was new. The index
    // appears only with the ninth entry.
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(ns.insert(syms[i], Value::from_int(i)));
    EXPECT_FALSE(ns.has_index());
    EXPECT_FALSE(ns.insert(syms[8], Value::from_int(8)));
    EXPECT_TRUE(ns.has_index());
    for (int i = 0; i < 9; ++i) EXPECT_EQ(*ns.get(syms[i]), Value::from_int(i));
    // Replacing a value returns the old one and keeps the entry's position.
    EXPECT_EQ(ns.insert(syms[3], Value::from_int(33)), Value::from_int(3));
    EXPECT_EQ(ns.index_of(syms[3]), 3u);
    // Removal closes the gap and keeps the order, so syms[1] moves from position 1 to 0; positions
    // kept from before a removal are stale.
    EXPECT_EQ(ns.remove(syms[0]), Value::from_int(0));
    EXPECT_EQ(ns.index_of(syms[1]), 0u);
    EXPECT_EQ(ns.get(syms[0]), nullptr);

    // Scopes: a lookup walks the parent links; slots shadow entries.
    std::pair<Symbol, Value> outer_entries[] = {{syms[0], Value::from_int(100)}, {syms[1], Value::from_int(101)}};
    Value outer = bind_locals(in, meter, std::nullopt, nullptr, {}, outer_entries).value();
    // Slot names are shared and matched by position with the values: syms[1] holds 7 and syms[2]
    // is unbound. Both lists must have the same length, as the mismatch error below shows.
    auto names = std::make_shared<const std::vector<Symbol>>(std::vector<Symbol>{syms[1], syms[2]});
    Value inner = bind_locals(in, meter, outer, names, {Value::from_int(7), Value()}, {}).value();
    EXPECT_EQ(scope_get_symbol(in.heap, inner, syms[0]).value(), Value::from_int(100));
    EXPECT_EQ(scope_get_symbol(in.heap, inner, syms[1]).value(), Value::from_int(7));
    EXPECT_EQ(scope_get_symbol(in.heap, inner, syms[2]).value(), std::nullopt);  // unbound slot
    EXPECT_EQ(namespace_get_str(in.heap, inner, "n0").value(), Value::from_int(100));
    // Text that was never interned has no symbol, and the lookup reports it as absent, not as an
    // error.
    EXPECT_EQ(namespace_get_str(in.heap, inner, "never interned").value(), std::nullopt);
    EXPECT_EQ(bind_locals(in, meter, std::nullopt, names, {}, {}).error().message(), "local slot metadata mismatch");
    EXPECT_EQ(scope_get_symbol(in.heap, Value::from_int(1), syms[0]).error().message(), "expected a heap object");
    // A list is a heap object but no scope, so it fails a later check than the int above does.
    EXPECT_EQ(scope_get_symbol(in.heap, list(), syms[0]).error().message(), "invalid scope reference");
}

TEST_F(State, Modules) {
    std::pair<std::string, Value> attrs[] = {{"__name__", Value::try_inline_str("m")}, {"x", Value::from_int(1)}};
    ModuleObject m = new_module_object(in, meter, "m", attrs).value();
    EXPECT_EQ(in.heap.type_id_of(m.module).value(), type_id(BuiltinType::Module));
    EXPECT_EQ(module_submodule_slot(in.heap, m.module, "m").value(), m.namespace_);
    EXPECT_EQ(namespace_get_str(in.heap, m.namespace_, "x").value(), Value::from_int(1));
    EXPECT_EQ(in.heap.get(m.module).value()->modeled_size, 80u + 24);
    EXPECT_EQ(module_submodule_slot(in.heap, Value::from_int(1), "os").error().message(),
              "module os cannot contain submodules");
    // The name passed in only labels the error here; the object's kind decides which error it is.
    EXPECT_EQ(module_submodule_slot(in.heap, m.namespace_, "os").error().message(), "module os changed object kind");

    EXPECT_EQ(display_file_name("-c"), "<string>");
    EXPECT_EQ(display_file_name(std::nullopt), "<stdin>");
    EXPECT_EQ(display_file_name("-"), "<stdin>");
    EXPECT_EQ(display_file_name("a.py"), "a.py");
    // The names must be in byte order, where capitals come before small letters; "map" would fall
    // between "len" and "zip".
    std::string_view sorted[] = {"ArithmeticError", "abs", "len", "zip"};
    for (auto n : sorted) EXPECT_TRUE(sorted_names_contain(sorted, n));
    EXPECT_FALSE(sorted_names_contain(sorted, "map"));
    EXPECT_FALSE(sorted_names_contain({}, "map"));
}

// The frame stack reuses its slots: a pop gives back the frame's code, a slot filled again for a
// call keeps nothing of the frame it held, and neither a copy nor the collector sees popped frames.
TEST_F(State, FrameSlotsAreReused) {
    auto code = std::make_shared<const CodeObject>();
    Value popped_scope = list(), kept_scope = list();
    FrameDescriptor d;
    d.scope = kept_scope;
    d.own_scope = true;
    ExecState& st = in.state;
    for (int i = 0; i < 40; ++i)
        st.frames.push_back(st.new_frame(code, std::uint64_t(i), 0, d, FrameKind::entry()).value());
    // One reference is held here and one by each of the 40 entry frames.
    EXPECT_EQ(code.use_count(), 41);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(st.frames[std::size_t(i)].ip, std::uint64_t(i));  // kept through growth
    // This scope goes only into the top slot, which is popped and not filled again, so a collector
    // that walked past the live frames would keep it alive.
    st.frames.back().scope = popped_scope;
    st.frames.pop_back();
    st.frames.pop_back();
    EXPECT_EQ(code.use_count(), 39);
    // A call frame takes a bare pointer and no ownership, so the count stays at 39 and the caller
    // must keep the code alive. It fills the slot that held ip 38 and an owned scope, both of
    // which must be gone.
    ASSERT_TRUE(st.push_call_frame(code.get(), 0, Value::none(), Value::none(), Value::none()));
    const Frame& reused = st.frames.back();
    EXPECT_EQ(st.frames.size(), 39u);
    EXPECT_FALSE(reused.code_owner);
    EXPECT_EQ(reused.ip, 0u);
    EXPECT_FALSE(reused.own_scope);
    EXPECT_EQ(reused.kind, FrameKind::call());
    ExecState copy = st;
    EXPECT_EQ(copy.frames.size(), 39u);
    // Only the 38 entry frames own the code, so the copy adds 38 to 39.
    EXPECT_EQ(code.use_count(), 77);
    in.heap.truncate_roots(0, meter);
    ASSERT_TRUE(in.heap.collect_full(&in, nullptr, meter));
    EXPECT_TRUE(alive(kept_scope));
    EXPECT_FALSE(alive(popped_scope));
    // Clearing must release the code references as well, even though the slots can be reused.
    st.frames.clear();
    copy.frames.clear();
    EXPECT_EQ(code.use_count(), 1);
}

TEST_F(State, DeepCopiesWithTheMachine) {
    Value l = list();
    in.state.values.push_back(l);
    Interpreter copy = in;
    // The same handle names a separate list in each heap, so this append must not show in the
    // copy.
    std::get<ListPayload>(in.heap.slot_mut(l).value()->object).items.push_back(Value::from_int(1));
    EXPECT_TRUE(std::get<ListPayload>(copy.heap.get(l).value()->object).items.empty());
    EXPECT_EQ(copy.types.size(), in.types.size());
    EXPECT_EQ(copy.state.values, in.state.values);
}

}  // namespace
}  // namespace tw::py

namespace tw::py {
namespace {

// Two programs built on two threads intern the same static definitions and see the same handles.
TEST(Interpreters, BuildConcurrentlyWithSharedDefinitions) {
    std::vector<std::unique_ptr<Interpreter>> built(2);
    std::vector<std::thread> threads;
    // Each thread writes only its own element of a vector that is already sized, so no lock is
    // needed; joining comes before any read.
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([t, &built] {
            for (int round = 0; round < 5; ++round) built[t] = std::make_unique<Interpreter>();
        });
    for (auto& th : threads) th.join();
    // The loops below index both sides together, so a difference in size has to stop the test
    // here.
    ASSERT_EQ(built[0]->types.size(), built[1]->types.size());
    for (TypeId id = 0; id < built[0]->types.size(); ++id) {
        const TypeRecord& a = *built[0]->types.get(id).value();
        const TypeRecord& b = *built[1]->types.get(id).value();
        EXPECT_EQ(a.class_value, b.class_value) << a.name;
        ASSERT_EQ(a.namespace_.entries().size(), b.namespace_.entries().size()) << a.name;
        for (std::size_t i = 0; i < a.namespace_.entries().size(); ++i)
            EXPECT_EQ(a.namespace_.entries()[i].value, b.namespace_.entries()[i].value) << a.name;
    }
}

}  // namespace
}  // namespace tw::py
