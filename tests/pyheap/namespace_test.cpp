#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/meter.h"
#include "python/heap/namespace.h"

namespace tw::py {
namespace {

// Removals from tables of every size around the index threshold, at the front, the middle and
// the back, then the removed name bound again: every name still finds its own value, in the
// order of binding.
TEST(Namespace, RemovalKeepsEveryLookupAndTheOrder) {
    for (std::uint32_t size = 2; size <= 20; ++size) {
        for (std::uint32_t gone : {0u, size / 2, size - 1}) {
            SCOPED_TRACE(testing::Message() << size << " " << gone);
            Namespace ns;
            for (std::uint32_t s = 0; s < size; ++s) ns.insert(100 + s, Value::from_int(s));
            ASSERT_TRUE(ns.remove(100 + gone).has_value());
            EXPECT_FALSE(ns.remove(100 + gone).has_value());
            EXPECT_EQ(ns.get(100 + gone), nullptr);
            std::vector<Symbol> order;
            for (const NamespaceEntry& e : ns.entries()) order.push_back(e.symbol);
            ASSERT_EQ(order.size(), size - 1);
            for (std::uint32_t s = 0, i = 0; s < size; ++s) {
                if (s == gone) continue;
                EXPECT_EQ(order[i++], 100 + s);
                const Value* v = ns.get(100 + s);
                ASSERT_NE(v, nullptr);
                EXPECT_EQ(v->as_int(), s);
            }
            // Bound again: it goes last, and a rebinding keeps its place.
            ns.insert(100 + gone, Value::from_int(-1));
            ns.insert(100 + gone, Value::from_int(-2));
            EXPECT_EQ(ns.entries().back().symbol, 100 + gone);
            EXPECT_EQ(ns.get(100 + gone)->as_int(), -2);
            EXPECT_EQ(ns.index_of(100 + gone), size - 1);
        }
    }
}

// A name bound and deleted many times beside eight others: lookups stay right throughout.
TEST(Namespace, BindAndDeleteAtTheThreshold) {
    Namespace ns;
    for (std::uint32_t s = 0; s < 8; ++s) ns.insert(s, Value::from_int(s));
    for (int round = 0; round < 1000; ++round) {
        ns.insert(50, Value::from_int(round));
        ASSERT_EQ(ns.get(50)->as_int(), round);
        ASSERT_TRUE(ns.remove(50).has_value());
        ASSERT_EQ(ns.get(50), nullptr);
    }
    for (std::uint32_t s = 0; s < 8; ++s) EXPECT_EQ(ns.get(s)->as_int(), s);
    EXPECT_EQ(ns.entries().size(), 8u);
}

// Names looked up from fresh copies of their texts (a keyword's name read from a dict made anew):
// every length around the short-text placement, texts that differ only past the eighth byte or
// by a trailing NUL, and a copied table, each find their own symbol or none, however often
// asked, in whatever order.
TEST(Symbols, LookupsFromFreshTextsFindTheirOwnNames) {
    Symbols symbols;
    std::vector<std::string> names;
    for (std::size_t n = 1; n <= 20; ++n) names.push_back(std::string(n, 'k') + "_");
    names.push_back("abcdefgh_tail_1");
    names.push_back("abcdefgh_tail_2");
    names.push_back(std::string("ab\0", 3));
    std::vector<Symbol> ids;
    for (const std::string& n : names) ids.push_back(symbols.intern_static(n));
    const std::vector<std::string> unknown = {"ab", "abcdefgh_tail_3", std::string(16, 'k'), "abcdefgh_tail_"};
    const Symbols copied = symbols;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string fresh(names[i].data(), names[i].size());
            EXPECT_EQ(symbols.lookup(fresh), ids[i]) << i;
            EXPECT_EQ(copied.lookup(std::string(fresh)), ids[i]) << i;
        }
        for (const std::string& u : unknown) EXPECT_FALSE(symbols.lookup(std::string(u)).has_value()) << u;
    }
}


// Names interned before `share` are held by every copy of the table; names interned afterwards
// in one copy are that copy's alone, numbered on from the shared ones, with the modeled size each
// copy charged. A second `share` keeps every number.
TEST(Symbols, CopiesHoldTheSharedNamesAndInternTheirOwn) {
    Symbols symbols;
    const Symbol a = symbols.intern_static("alpha"), b = symbols.intern_static("beta");
    symbols.share();
    Symbols copy = symbols;
    ResourceMeter meter{MachineLimits{1'000'000, 1 << 20, 0, 0}};
    const Symbol c = copy.intern("gamma", meter).value();
    const Symbol d = symbols.intern_static("delta");
    EXPECT_EQ(c, 2u);
    EXPECT_EQ(d, 2u);
    EXPECT_EQ(copy.name_of(c), "gamma");
    EXPECT_EQ(symbols.name_of(d), "delta");
    EXPECT_FALSE(symbols.lookup("gamma").has_value());
    EXPECT_FALSE(copy.lookup("delta").has_value());
    EXPECT_EQ(copy.intern("alpha", meter).value(), a);
    EXPECT_EQ(copy.size(), 3u);
    EXPECT_EQ(copy.metered_size(), 5u + 24u);
    EXPECT_EQ(symbols.metered_size(), 0u);
    EXPECT_EQ(copy.modeled_size(), symbols.modeled_size());  // both added a five-letter name
    symbols.share();
    EXPECT_EQ(symbols.lookup("beta"), b);
    EXPECT_EQ(symbols.lookup("delta"), d);
    EXPECT_EQ(symbols.name_of(d), "delta");
    EXPECT_EQ(symbols.intern_static("epsilon"), 3u);
    EXPECT_EQ(copy.name_of(b), "beta");
}

// Names interned in a table and in copies of it after the copy (many, past a block's room, and
// some longer than a block's share): each table reads back its own names and numbers, none of the
// other's, also once the table it was copied from is gone.
TEST(Symbols, CopiesInternApartWithoutTouchingEachOthersNames) {
    ResourceMeter meter{MachineLimits{1'000'000, 1 << 30, 0, 0}};
    auto name = [](char tag, int i) { return std::string(1, tag) + std::to_string(i) + std::string(i % 97 == 0 ? 20000 : i % 13, 'x'); };
    auto original = std::make_unique<Symbols>();
    for (int i = 0; i < 100; ++i) original->intern(name('a', i), meter).value();
    Symbols copy = *original;
    std::vector<Symbol> mine, theirs;
    for (int i = 0; i < 20000; ++i) {
        mine.push_back(copy.intern(name('c', i), meter).value());
        theirs.push_back(original->intern(name('o', i), meter).value());
    }
    for (int i = 0; i < 20000; i += 97) {
        EXPECT_EQ(original->name_of(theirs[i]), name('o', i)) << i;
        EXPECT_FALSE(original->lookup(name('c', i)).has_value()) << i;
    }
    original.reset();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(copy.name_of(copy.lookup(name('a', i)).value()), name('a', i)) << i;
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(copy.name_of(mine[i]), name('c', i)) << i;
        ASSERT_EQ(copy.lookup(name('c', i)), mine[i]) << i;
    }
    EXPECT_FALSE(copy.lookup(name('o', 5)).has_value());
}

}  // namespace
}  // namespace tw::py
