// The remembered tables' container against the ordered tables of the standard library, through
// changes, erasures and the folding of changes into its sorted arrays.
#include "identity_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;

// Copies the entries out in iteration order, with each key as an owning string, so an
// IdentityTable and the std::map it is held to give the same vector type and compare with ==.
template <typename Table>
std::vector<std::pair<std::string, float>> walk(const Table& t) {
    std::vector<std::pair<std::string, float>> out;
    for (const auto& [id, value] : t) out.emplace_back(std::string(id), value);
    return out;
}

// The plain function is chosen over the template for an IdentitySet, whose elements are bare
// identifiers with no value to unpack.
std::vector<std::string> walk(const IdentitySet& s) {
    std::vector<std::string> out;
    for (std::string_view id : s) out.emplace_back(id);
    return out;
}

// Identifiers are bytes: ordered by their unsigned values, a prefix first, a zero byte a byte.
const std::vector<std::string> kInOrder = {""s,         "a"s,    "a\0"s,     "a\0\0"s,
                                           "ab"s,       "b"s,    "\x7f"s,    "\x80"s,
                                           "\x80\x61"s, "\xff"s, "\xff\xff"s};

// One set is filled by insert in shuffled order, the other by appendInOrder in sorted order; both
// must walk alike, and folding the first must not change its walk.
TEST(IdentityTable, WalksInUnsignedByteOrderWhicheverWayItWasFilled) {
    std::vector<std::string> shuffled = kInOrder;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    IdentitySet changed, appended;
    for (const auto& id : shuffled) EXPECT_TRUE(changed.insert(id).second) << id;
    for (const auto& id : kInOrder) appended.appendInOrder(id);
    EXPECT_EQ(walk(changed), kInOrder);
    EXPECT_EQ(walk(changed.compacted()), kInOrder);
    EXPECT_EQ(walk(appended), kInOrder);
    // Entries appended in order go straight into the sorted arrays, so nothing waits to be folded,
    // just as after compacted().
    EXPECT_EQ(appended.pendingChanges(), 0u);
    EXPECT_EQ(changed.compacted().pendingChanges(), 0u);
    for (const auto& id : kInOrder) {
        EXPECT_EQ(appended.count(id), 1u) << id;
        // A fatal check, because the next line dereferences the iterator and must not do so at
        // end().
        ASSERT_NE(appended.find(id), appended.end());
        EXPECT_EQ(*appended.find(id), id);
    }
    // One zero byte longer than the longest such entry: a comparison that stopped at a zero byte
    // would take it for "a". The next one, "c", is missing from the middle, between "b" and
    // "\x7f".
    EXPECT_EQ(appended.count("a\0\0\0"s), 0u);
    EXPECT_EQ(appended.count("c"), 0u);
}

TEST(IdentityTable, AnEntryAppendedOutOfOrderStillTakesItsPlace) {
    IdentityTable<float> t;
    t.appendInOrder("b", 2);
    t.appendInOrder("d", 4);
    t.appendInOrder("a", 1);  // before the last
    t.appendInOrder("d", 5);  // the same identifier again: its value changes
    t.appendInOrder("e", 6);
    const std::vector<std::pair<std::string, float>> expected = {{"a", 1},
                                                                 {"b", 2},
                                                                 {"d", 5},
                                                                 {"e", 6}};
    // Walked both before and after the fold: an entry that came out of order has to show up in its
    // place in either state.
    EXPECT_EQ(walk(t), expected);
    EXPECT_EQ(walk(t.compacted()), expected);
    EXPECT_EQ(t.size(), 4u);
}

// The four entries are appended first so that they sit in the arrays; each later change then has
// to hide, replace or join one of them without touching the arrays' order.
TEST(IdentityTable, ChangesToEntriesOfTheArraysStandForThem) {
    IdentityTable<float> t;
    for (const char* id : {"a", "b", "c", "d"}) t.appendInOrder(id, 1);
    EXPECT_FALSE(t.insert_or_assign("b", 7).second);  // there already
    EXPECT_EQ(t.erase("c"), 1u);
    EXPECT_EQ(t.erase("c"), 0u);
    EXPECT_EQ(t.count("c"), 0u);
    EXPECT_EQ(t.find("c"), t.end());
    t["bb"] = 3;
    EXPECT_EQ(t.find("b")->second, 7);
    EXPECT_EQ(t["a"], 1);  // read through the operator, the value of the arrays
    // The erased 1 must not come back: the operator starts from 0, so the result is 2 and not 3.
    t["c"] += 2;           // erased, then made again from nothing
    const std::vector<std::pair<std::string, float>> expected = {
        {"a", 1}, {"b", 7}, {"bb", 3}, {"c", 2}, {"d", 1}};
    EXPECT_EQ(walk(t), expected);
    // Four appended, less "c", plus "bb", plus "c" again makes 5; the new value for "b" and the
    // second erase of "c" must not count.
    EXPECT_EQ(t.size(), 5u);
    const IdentityTable<float> folded = t.compacted();
    EXPECT_EQ(walk(folded), expected);
    EXPECT_EQ(folded.size(), 5u);
    EXPECT_EQ(folded.pendingChanges(), 0u);
    t.clear();
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.begin(), t.end());
}

// Random changes on a few short identifiers, so that they meet one another often, folded now and
// then, each step held to a std::map doing the same.
TEST(IdentityTable, BehavesAsAnOrderedMapThroughChangesAndFolds) {
    std::mt19937 random(34);
    const std::string letters = "a\0\x7f\x80\xff"s;
    auto anyId = [&] {
        std::string id;
        // Lengths 0 to 3 over five bytes allow 1 + 5 + 25 + 125 = 156 identifiers, the empty one
        // included, so 20000 steps hit each of them many times. The letters hold a zero byte and
        // bytes above 0x7f to try the ordering too.
        for (int n = random() % 4; n > 0; --n) id += letters[random() % letters.size()];
        return id;
    };
    IdentityTable<float> t;
    std::map<std::string, float> reference;
    for (int step = 0; step < 20000; ++step) {
        const std::string id = anyId();
        // Whole numbers up to 99: even 20000 of them added up stay below 2^24, where a float is
        // still exact, so plain equality will do.
        const float value = static_cast<float>(random() % 100);
        switch (random() % 6) {
        case 0:
        case 1: {
            const auto [at, made] = t.insert_or_assign(id, value);
            // Has to come before the reference is written below, or the identifier would always be
            // there already.
            EXPECT_EQ(made, reference.count(id) == 0) << step;
            EXPECT_EQ(at->first, id);
            EXPECT_EQ(at->second, value);
            reference[id] = value;
            break;
        }
        case 2:
            // On a missing identifier both containers first make an entry of 0, so this also tests
            // insertion through the operator.
            t[id] += value;
            reference[id] += value;
            break;
        case 3:
            EXPECT_EQ(t.erase(id), reference.erase(id)) << step;
            break;
        case 4: {
            const auto found = t.find(id);
            const auto expected = reference.find(id);
            ASSERT_EQ(found == t.end(), expected == reference.end()) << step;
            if (found != t.end()) {
                EXPECT_EQ(found->first, expected->first);
                EXPECT_EQ(found->second, expected->second);
            }
            break;
        }
        case 5:
            // One step in 300 on average, some 67 folds in the run. The folded table replaces the
            // old one, so later changes land on arrays that earlier folds made.
            if (random() % 50 == 0) t = t.compacted();
            break;
        }
        ASSERT_EQ(t.size(), reference.size()) << step;
        // The size is compared at each step, but a full walk only every 500 steps, to keep the run
        // short.
        if (step % 500 == 0) { ASSERT_EQ(walk(t), walk(reference)) << step; }
    }
    EXPECT_EQ(walk(t), walk(reference));
    EXPECT_EQ(walk(t.compacted()), walk(reference));
}

// The identifiers are the numbers 0 to 299 as text, so both sets order them as strings: "10" comes
// before "2".
TEST(IdentityTable, BehavesAsAnOrderedSetThroughChangesAndFolds) {
    std::mt19937 random(35);
    IdentitySet s;
    std::set<std::string> reference;
    for (int step = 0; step < 20000; ++step) {
        const std::string id = std::to_string(random() % 300);
        switch (random() % 4) {
        case 0: {
            const auto [at, made] = s.insert(id);
            EXPECT_EQ(made, reference.insert(id).second) << step;
            EXPECT_EQ(*at, id);
            break;
        }
        case 1:
            EXPECT_EQ(s.erase(id), reference.erase(id)) << step;
            break;
        case 2:
            EXPECT_EQ(s.count(id), reference.count(id)) << step;
            break;
        case 3:
            if (random() % 100 == 0) s = s.compacted();
            break;
        }
        ASSERT_EQ(s.size(), reference.size()) << step;
    }
    EXPECT_EQ(walk(s), std::vector<std::string>(reference.begin(), reference.end()));
}

// Folding is the caller's to do: a few changes are not worth a walk of the table, thousands are.
TEST(IdentityTable, AsksToBeFoldedOnlyOnceManyChangesWait) {
    IdentitySet s;
    // Starting at 1000000 gives every number seven digits, so text order is number order and each
    // append really is in order.
    for (int k = 0; k < 100000; ++k) s.appendInOrder("id" + std::to_string(1000000 + k));
    for (int k = 0; k < 10; ++k) s.insert("new" + std::to_string(k));
    EXPECT_EQ(s.pendingChanges(), 10u);
    EXPECT_FALSE(s.wantsCompacting());
    // Erases the even numbers from 1000000 to 1019998, all entries of the arrays, which brings the
    // waiting changes to about a tenth of the table.
    for (int k = 0; k < 10000; ++k) s.erase("id" + std::to_string(1000000 + 2 * k));
    EXPECT_TRUE(s.wantsCompacting());
    const IdentitySet folded = s.compacted();
    EXPECT_FALSE(folded.wantsCompacting());
    EXPECT_EQ(folded.size(), 100000u - 10000u + 10u);
    // The first even number is gone, its odd neighbour stays, and an inserted entry has survived
    // the fold.
    EXPECT_EQ(folded.count("id1000000"), 0u);
    EXPECT_EQ(folded.count("id1000001"), 1u);
    EXPECT_EQ(folded.count("new9"), 1u);
}

}  // namespace
