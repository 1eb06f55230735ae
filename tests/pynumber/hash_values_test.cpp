// hash() of builtin values over a real runtime, and the shared native argument checks.
#include <gtest/gtest.h>

#include "pynumber/runtime_fixture.h"
#include "python/types/hash_values.h"
#include "python/types/native_args.h"
#include "python/types/number_runtime.h"
#include "python/vm/engine.h"
#include "python/vm/equality.h"

namespace tw::py {
namespace {

using testing::I;
using testing::Runtime;

// Success becomes "ok", so a value that hashes when it should not is reported as a readable
// mismatch.
std::string error_of(PyResult<std::int64_t> r) { return r ? "ok" : std::string(r.error().message()); }
Value tuple_of(Runtime& r, std::vector<Value> items) { return r.make(TuplePayload{std::move(items)}); }


TEST(HashValues, BuiltinValues) {
    Runtime r;
    EXPECT_EQ(*py_hash_entry(r.rt, tuple_of(r, {I(1), I(2)})), -3550055125485641917);
    EXPECT_EQ(*py_hash_entry(r.rt, tuple_of(r, {})), 5740354900026072187);
    // A str and a bytes with the same bytes must hash alike, so this and the next line expect one
    // number.
    EXPECT_EQ(*py_hash_entry(r.rt, Value::try_inline_str("abc")), -4594863902769663758);
    EXPECT_EQ(*py_hash_entry(r.rt, r.make(BytesPayload{"abc"})), -4594863902769663758);
    EXPECT_EQ(*py_hash_entry(r.rt, Value::none()), 4238894112);
    // Python hashes numbers modulo 2^61 - 1. There one half is 2^60, because twice that is 2^61,
    // which leaves 1.
    EXPECT_EQ(*py_hash_entry(r.rt, Value::from_float(0.5)), 1152921504606846976);
    EXPECT_EQ(*py_hash_entry(r.rt, r.make(SlicePayload{I(1), I(2), I(3)})), -2340833382717974474);
    EXPECT_EQ(*py_hash_entry(r.rt, r.make(RangePayload{3, 4, 1})), 3985224588053030672);
    // Both this range and the one before hold the single item 3, so they are equal in Python and
    // must hash alike whatever their stop and step. The two empty ranges below agree for the same
    // reason.
    EXPECT_EQ(*py_hash_entry(r.rt, r.make(RangePayload{3, 10, 7})), 3985224588053030672);
    EXPECT_EQ(*py_hash_entry(r.rt, r.make(RangePayload{0, 0, 1})), 2676694398852732306);
    EXPECT_EQ(*py_hash_entry(r.rt, r.make(RangePayload{5, 5, 1})), 2676694398852732306);
    auto frozen = [&](std::vector<Value> items) {
        auto table = Box<SetTable>::make();
        // The slots are pushed straight into the table with their hashes and no search for
        // duplicates, so callers must pass distinct items. The order given is the order stored,
        // which lets {1, 2} and {2, 1} check that order does not affect the hash.
        for (const Value& v : items) table->push(SetSlot{std::uint64_t(*py_hash_entry(r.rt, v)), v});
        return r.make(FrozenSetPayload{std::move(table)});
    };
    EXPECT_EQ(*py_hash_entry(r.rt, frozen({I(1), I(2)})), -1826646154956904602);
    EXPECT_EQ(*py_hash_entry(r.rt, frozen({I(2), I(1)})), -1826646154956904602);
    EXPECT_EQ(*py_hash_entry(r.rt, frozen({})), 133146708735736);
}

TEST(HashValues, UnhashableAndTooDeep) {
    Runtime r;
    EXPECT_EQ(error_of(py_hash_entry(r.rt, r.make(ListPayload{}))), "unhashable type: 'list'");
    const Value dict = r.make(DictPayload{Box<DictTable>::make()});
    // The message names the item that cannot be hashed, not the tuple around it.
    EXPECT_EQ(error_of(py_hash_entry(r.rt, tuple_of(r, {dict}))), "unhashable type: 'dict'");
    Value nested = tuple_of(r, {});
    // Wrapping an empty tuple 256 times makes 257 levels, and hashing must stop with an error
    // before it uses up the native stack.
    for (int i = 0; i < 256; ++i) nested = tuple_of(r, {nested});
    EXPECT_EQ(error_of(py_hash_entry(r.rt, nested)), "maximum recursion depth exceeded");
    // Functions and other objects hash by identity.
    const Value object = r.make(ObjectPayload{});
    // The hash of a plain object is its heap identity, so it does not depend on what the object
    // holds.
    EXPECT_EQ(*py_hash_entry(r.rt, object), std::int64_t(*r.in.heap.object_identity(object).value()));
}

// The tuple walk that dict and set keys take: for every value it reads, the hash and the units
// of hash(x) through the general path; every other value is left to that path.
TEST(HashValues, TupleTreeHashMatchesTheGeneralPath) {
    Runtime r;
    const Value heap_str = r.make(HeapStr::make(std::string(40, 'q')));
    const Value short_heap_str = r.make(HeapStr::make(std::string(20, 'z')));
    const Value inner = tuple_of(r, {I(1), Value::try_inline_str("ab"), heap_str});
    const Value read[] = {
        tuple_of(r, {inner, Value::none(), Value::from_bool(true), Value::from_float(-2.5)}),
        tuple_of(r, {tuple_of(r, {inner, inner}), short_heap_str, tuple_of(r, {})}),
        tuple_of(r, {I(-1), tuple_of(r, {tuple_of(r, {tuple_of(r, {I(7)})})})}),
    };
    for (const Value& v : read) {
        const std::uint64_t before = r.machine.meter.cpu_used();
        const std::int64_t general = *py_hash_entry(r.rt, v);
        // The general path charges the meter as it goes, so its cost is the difference between two
        // readings. The walk instead returns its units, and those must equal this difference.
        const std::uint64_t units = r.machine.meter.cpu_used() - before;
        const std::optional<ImmediateTupleHash> walked = tuple_tree_hash(r.in.heap, number_types(r.rt), v);
        ASSERT_TRUE(walked);
        EXPECT_EQ(walked->hash, general);
        EXPECT_EQ(walked->units, units);
    }
    Value deep = tuple_of(r, {});
    // Forty wraps are too deep for the walk, though the nested cases above are not. The list below
    // also has a tuple of nine items, a list, a big integer, a plain object and a bare string that
    // is no tuple at all.
    for (int i = 0; i < 40; ++i) deep = tuple_of(r, {deep});
    std::vector<Value> nine(9, I(0));
    const Value left[] = {
        tuple_of(r, {inner, r.make(ListPayload{})}),
        tuple_of(r, {I(1), tuple_of(r, nine)}),
        tuple_of(r, {r.big("123456789012345678901234567890")}),
        tuple_of(r, {r.make(ObjectPayload{})}),
        deep,
        heap_str,
    };
    for (const Value& v : left) EXPECT_FALSE(tuple_tree_hash(r.in.heap, number_types(r.rt), v));
}

// A tuple's hash is kept while the heap's stamp holds: a new stamp, or the heap forgetting every
// kept hash (as it does when the stamp comes round), leaves none, and the walk then makes the same
// hash and units again.
TEST(HashValues, KeptTupleHashesLastWhileTheirStamp) {
    Runtime r;
    Heap& heap = r.in.heap;
    const Value pair = tuple_of(r, {I(1), Value::try_inline_str("ab")});
    const Value nested = tuple_of(r, {pair, tuple_of(r, {I(2), I(3), I(4)})});
    for (const Value& v : {pair, nested}) {
        const std::optional<ImmediateTupleHash> first = tuple_tree_hash(heap, number_types(r.rt), v);
        ASSERT_TRUE(first);
        // An assertion inside a lambda leaves only the lambda. A missing hash therefore fails the
        // test without stopping it, and the dereferences below it are skipped.
        auto same = [&](const std::optional<ImmediateTupleHash>& h) {
            ASSERT_TRUE(h);
            EXPECT_EQ(h->hash, first->hash);
            EXPECT_EQ(h->units, first->units);
        };
        // The walk just above has left its result with the tuple, so the lookup finds it without
        // walking again.
        same(kept_tuple_hash(heap, v));
        // After this the hash is still stored but carries an older stamp, so the lookup must
        // refuse it until a walk stores it again.
        heap.renew_tuple_hash_stamp();
        EXPECT_FALSE(kept_tuple_hash(heap, v));
        same(tuple_tree_hash(heap, number_types(r.rt), v));
        same(kept_tuple_hash(heap, v));
        heap.forget_tuple_hashes();
        // The stamp starts again from 1, so numbers used earlier will come up once more. The kept
        // hashes have to be cleared as well, or an old one could match a repeated stamp.
        EXPECT_EQ(heap.tuple_hash_stamp(), 1u);
        EXPECT_FALSE(kept_tuple_hash(heap, v));
        same(tuple_tree_hash(heap, number_types(r.rt), v));
    }
}

// The hash a flat key tuple is looked up by (a pair of bytes counted, ints beside texts): the hash
// and units of hash(x); a nested tuple is left to the walk that reads nesting.
TEST(HashValues, ImmediateTupleHashMatchesTheGeneralPath) {
    Runtime r;
    // Two separate objects with equal contents, so that both have to be read and counted.
    const Value one = r.make(BytesPayload{"e"}), other = r.make(BytesPayload{"e"});
    const Value long_bytes = r.make(BytesPayload{std::string(70, 'b')});
    const Value heap_str = r.make(HeapStr::make(std::string(40, 'q')));
    const Value read[] = {
        tuple_of(r, {one, other}),
        tuple_of(r, {I(3), long_bytes, one}),
        tuple_of(r, {long_bytes, I(-1), Value::try_inline_str("ab"), heap_str}),
        tuple_of(r, {one, Value::none(), Value::from_float(0.5)}),
    };
    for (const Value& v : read) {
        // Read first here, so that a bytes' hash kept by the read is the one hash() finds.
        const std::optional<ImmediateTupleHash> quick = immediate_tuple_hash(r.in.heap, v);
        // The meter is read after the quick hash, so whatever that call does to the meter stays
        // out of the general path's measured cost.
        const std::uint64_t before = r.machine.meter.cpu_used();
        const std::int64_t general = *py_hash_entry(r.rt, v);
        ASSERT_TRUE(quick);
        EXPECT_EQ(quick->hash, general);
        EXPECT_EQ(quick->units, r.machine.meter.cpu_used() - before);
    }
    // A nested tuple, or an item that cannot be hashed, gives an empty result and no error; the
    // caller goes on to the general path, which reports it.
    EXPECT_FALSE(immediate_tuple_hash(r.in.heap, tuple_of(r, {one, tuple_of(r, {one})})));
    EXPECT_FALSE(immediate_tuple_hash(r.in.heap, tuple_of(r, {one, r.make(ListPayload{})})));
}

// `==` of dict and set keys made of tuples, decided in one walk: the answer and the units of the
// general comparison; pairs it does not read are left to that comparison.
TEST(HashValues, TupleTreeEqualityMatchesTheGeneralPath) {
    Runtime r;
    auto heap_str = [&](char c) { return r.make(HeapStr::make(std::string(40, c))); };
    const Value shared = tuple_of(r, {I(1), I(2)});
    // Builds a fresh nested tuple on each call around the one `shared` tuple. Two states therefore
    // have the same object in first place but separate objects with equal or different contents
    // elsewhere, so both identity and contents are compared.
    auto state = [&](std::int64_t hp, double f, char c, const char* s) {
        return tuple_of(r, {shared, I(hp), tuple_of(r, {Value::from_float(f), heap_str(c), Value::try_inline_str(s)})});
    };
    const std::pair<Value, Value> read[] = {
        {state(5, 0.5, 'a', "x"), state(5, 0.5, 'a', "x")},
        {state(5, 0.5, 'a', "x"), state(6, 0.5, 'a', "x")},
        {state(5, 0.5, 'a', "x"), state(5, -0.0, 'a', "x")},
        {state(5, 0.0, 'a', "x"), state(5, -0.0, 'a', "x")},
        {state(5, 0.5, 'a', "x"), state(5, 0.5, 'b', "x")},
        {state(5, 0.5, 'a', "xy"), state(5, 0.5, 'a', "xz")},
        {tuple_of(r, {I(1), shared}), tuple_of(r, {I(1), shared, I(3)})},
        {tuple_of(r, {tuple_of(r, {tuple_of(r, {})})}), tuple_of(r, {tuple_of(r, {tuple_of(r, {})})})},
    };
    for (const auto& [a, b] : read) {
        const std::uint64_t before = r.machine.meter.cpu_used();
        // The general comparison runs first, and its cost is saved before the walk starts, since
        // both charge the same meter.
        const bool general = *vm::values_equal(r.ctx, a, b);
        const std::uint64_t units = r.machine.meter.cpu_used() - before;
        const std::optional<bool> walked = vm::quick_tree_equal(r.ctx, a, b);
        ASSERT_TRUE(walked);
        EXPECT_EQ(*walked, general);
        // What was charged since the first reading, less the general cost, is the walk's own
        // charge, and it must equal the general one. Unlike the hash walk, this one charges the
        // meter itself.
        EXPECT_EQ(r.machine.meter.cpu_used() - before - units, units);
    }
    const std::pair<Value, Value> left[] = {
        {tuple_of(r, {I(1)}), tuple_of(r, {Value::from_float(1.0)})},
        {tuple_of(r, {Value::none()}), tuple_of(r, {I(0)})},
        {tuple_of(r, {r.make(ListPayload{})}), tuple_of(r, {r.make(ListPayload{})})},
        {tuple_of(r, {r.big("123456789012345678901234567890")}), tuple_of(r, {r.big("123456789012345678901234567890")})},
        {shared, I(1)},
    };
    // An empty result means undecided, not unequal: (1,) and (1.0,) are equal in Python, yet the
    // walk leaves them to the general comparison. Callers must not read it as false.
    for (const auto& [a, b] : left) EXPECT_FALSE(vm::quick_tree_equal(r.ctx, a, b));
}

TEST(NativeArgs, ChecksAndConversions) {
    Runtime r;
    EXPECT_EQ(native_reject_keywords(true, "math.floor").error().message(), "math.floor() does not accept keyword arguments");
    EXPECT_TRUE(native_reject_keywords(false, "math.floor"));
    EXPECT_EQ(native_check_positional_arity(3, "f", 0, 2).error().message(), "f() expected 0..=2 positional arguments, got 3");
    EXPECT_EQ(native_expect_str(r.rt, I(5)).error().message(), "expected a string, got int");
    EXPECT_EQ(*native_expect_str(r.rt, Value::try_inline_str("ok")), "ok");
    // A bool is accepted as a real number and arrives as the integer 1, not as a double.
    EXPECT_EQ(std::get<std::int64_t>(*native_expect_real(r.rt, Value::from_bool(true))), 1);
    EXPECT_EQ(native_expect_real(r.rt, Value::try_inline_str("x")).error().message(), "must be real number, not str");
    EXPECT_EQ(native_expect_int(r.rt, Value::from_float(1.5), "ndigits must be an integer").error().message(),
              "ndigits must be an integer");
    // The same name appears twice with different values. The lookup must report this and not pick
    // one of them.
    const std::pair<std::string, Value> kws[] = {{"key", I(1)}, {"key", I(2)}};
    EXPECT_EQ(native_keyword_value(kws, "sorted", "key").error().message(), "sorted() got multiple values for keyword key");
    const std::string_view accepted[] = {"reverse"};
    EXPECT_EQ(native_reject_unsupported_keywords(kws, "sorted", accepted).error().message(),
              "sorted() keyword argument key is not implemented");
}

TEST(NativeArgs, ContentIdentity) {
    const auto one = py_identity(I(1)), one_float = py_identity(Value::from_float(1.0));
    const auto yes = py_identity(Value::from_bool(true));
    ASSERT_TRUE(one && one_float && yes);
    // 1, 1.0 and True are equal under `==` but are different objects in Python, so their
    // identities must differ. Equal short strings share one identity, as it is made from the
    // contents.
    EXPECT_NE(*one, *one_float);
    EXPECT_NE(*one, *yes);
    EXPECT_EQ(py_identity(Value::try_inline_str("abc")), py_identity(Value::try_inline_str("abc")));
    for (std::int64_t id : {*one, *one_float, *yes}) {
        // Identities made from contents must fall within this band, both ends included.
        EXPECT_GE(id, 0x500000000000);
        EXPECT_LE(id, 0x5FFFFFFFFFF0);
    }
}

}  // namespace
}  // namespace tw::py
