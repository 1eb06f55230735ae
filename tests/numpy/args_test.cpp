// Native argument binding: slots filled by position and by keyword (named by the argument list's
// literal or by an equal text), an explicit None kept apart from an absent argument, the binding
// errors, for a signature whose slots are held in place and for one longer than that.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "numpy/args.h"

namespace tw::numpy {
namespace {

constexpr std::string_view kShortParams[] = {"a", "axis"};
constexpr std::string_view kShortKw[] = {"keepdims"};
constexpr ArgSpec kShort{"short", kShortParams, kShortKw, 1};

constexpr std::string_view kLongParams[] = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"};
constexpr std::string_view kLongKw[] = {"k0", "k1", "k2", "k3"};
constexpr ArgSpec kLong{"long", kLongParams, kLongKw, 2};

py::NativeCall call(std::vector<Value> positional, std::vector<std::pair<std::string, Value>> keywords = {}) {
    return py::NativeCall{py::NativeArgs(std::move(positional)), std::move(keywords)};
}

TEST(BindArgs, FillsSlotsByPositionAndKeyword) {
    for (const ArgSpec* spec : {&kShort, &kLong}) {
        const bool is_long = spec == &kLong;
        std::vector<Value> positional{Value::from_int(10), Value::from_int(11)};
        // A keyword named by a text of its own, not the argument list's literal.
        const std::string last_kw(spec->keyword_only.back());
        auto bound = bind_args(*spec, call(positional, {{last_kw, Value::none()}}));
        ASSERT_TRUE(bound) << spec->name;
        EXPECT_EQ(bound->required(spec->positional[0]), Value::from_int(10));
        EXPECT_EQ(bound->get(spec->positional[1]), std::optional(Value::from_int(11)));
        // An explicit None is a value for get() and empty for get_optional().
        EXPECT_EQ(bound->get(spec->keyword_only.back()), std::optional(Value::none()));
        EXPECT_EQ(bound->get_optional(spec->keyword_only.back()), std::nullopt);
        if (is_long) {
            EXPECT_EQ(bound->get("p7"), std::nullopt);
            EXPECT_EQ(bound->get("k0"), std::nullopt);
        }
        EXPECT_EQ(bound->slots().size(), spec->positional.size() + spec->keyword_only.size());
    }
}

TEST(BindArgs, RefusesBadCalls) {
    struct Case {
        const ArgSpec* spec;
        py::NativeCall call;
        std::string message;
    };
    const Value one = Value::from_int(1);
    Case cases[] = {
        {&kShort, call({one, one, one}), "short() takes from 1 to 2 positional arguments but 3 were given"},
        {&kShort, call({one}, {{"out", one}}), "short() got an unexpected keyword argument 'out'"},
        {&kShort, call({one}, {{"a", one}}), "argument for short() given by name ('a') and position (1)"},
        {&kShort, call({}, {{"keepdims", one}}), "short() missing required argument 'a' (pos 1)"},
        {&kLong, call({one}, {{"k3", one}}), "long() missing required argument 'p1' (pos 2)"},
        {&kLong, call({one, one}, {{"p1", one}}), "argument for long() given by name ('p1') and position (2)"},
    };
    for (const Case& c : cases) {
        auto bound = bind_args(*c.spec, c.call);
        ASSERT_FALSE(bound) << c.message;
        EXPECT_EQ(bound.error().message(), c.message);
    }
}

}  // namespace
}  // namespace tw::numpy
