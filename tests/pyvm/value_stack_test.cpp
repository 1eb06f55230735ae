// The value stack's bulk operations: inserts from outside and from inside the stack, across
// growth, and room made at the end for the caller to fill.
#include <gtest/gtest.h>

#include <vector>

#include "python/vm/value_stack.h"

namespace tw::py {
namespace {

std::vector<std::int64_t> ints(const ValueStack& s) {
    std::vector<std::int64_t> out;
    for (const Value& v : s) out.push_back(v.as_int());
    return out;
}

ValueStack numbered(std::int64_t n) {
    ValueStack s;
    for (std::int64_t i = 0; i < n; ++i) s.push_back(Value::from_int(i));
    return s;
}

TEST(ValueStack, InsertsFromOutsideAndFromItselfAcrossGrowth) {
    for (std::int64_t size : {0, 3, 16, 40}) {
        std::vector<Value> outside{Value::from_int(100), Value::from_int(101), Value::from_int(102)};
        ValueStack s = numbered(size);
        s.insert(s.end(), outside.begin(), outside.end());
        std::vector<std::int64_t> want;
        for (std::int64_t i = 0; i < size; ++i) want.push_back(i);
        want.insert(want.end(), {100, 101, 102});
        EXPECT_EQ(ints(s), want) << size;

        // In the middle, from its own elements: the source may move when the storage grows.
        ValueStack t = numbered(size + 2);
        const std::size_t before = t.capacity();
        t.insert(t.begin() + 1, t.begin(), t.end());
        std::vector<std::int64_t> self{0};
        for (std::int64_t i = 0; i < size + 2; ++i) self.push_back(i);
        for (std::int64_t i = 1; i < size + 2; ++i) self.push_back(i);
        EXPECT_EQ(ints(t), self) << size << " from capacity " << before;
    }
}

TEST(ValueStack, ExtendsUninitializedKeepingWhatItHolds) {
    ValueStack s = numbered(15);
    Value* room = s.extend_uninitialized(20);
    for (int i = 0; i < 20; ++i) room[i] = Value::from_int(50 + i);
    ASSERT_EQ(s.size(), 35u);
    EXPECT_EQ(s[14].as_int(), 14);
    EXPECT_EQ(s[15].as_int(), 50);
    EXPECT_EQ(s.back().as_int(), 69);
    EXPECT_EQ(s.extend_uninitialized(0), s.end());
}

}  // namespace
}  // namespace tw::py
