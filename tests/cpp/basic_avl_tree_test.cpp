/*
 * Exercises basic_avl_tree through gtest: each test builds trees of counted values, mappings,
 * strings, versions or per-key chains through upsert, then checks shapes, iterator results and
 * ownership against fixed expected text, std::set and std::map models, or a reference AVL tree
 * that rebalances every ancestor. The counters on counted and failing_allocation are read before
 * and after operations to show each element is destroyed exactly once and that a failed allocation
 * leaves a tree untouched. holds_invariants runs after nearly every mutation, and the first test
 * proves it notices each kind of damage, so every later test can trust it.
 */
#include <corvalinth/basic_avl_tree.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "counting.hpp"
#include "invariants.hpp"

namespace pellinquorah::corvalinth {
namespace {

// Orders counted elements by value; probes may be plain ints.
struct value_order {
    // Stored elements and bare int probes both reduce to an int, so find(1), lower_bound(1),
    // erase(1) and similar calls compare without building a counted.
    static int key_of(counted const& c) { return c.value; }
    static int key_of(int v) { return v; }
    template <typename a_at, typename b_at>
    bool operator()(a_at const& a, b_at const& b) const {
        return key_of(a) < key_of(b);
    }
};

using counted_tree = basic_avl_tree<counted, value_order, failing_allocator<counted>>;
using node_t = counted_tree::node_t;

// The subtree as text: "2(1,3)", "-" for a missing child, a leaf as its value.
std::string shape(node_t const* node) {
    // Recursive pre-order rendering; e.g. a root 7 with only a right child 8 prints "7(-,8)", and
    // the full tree of 1..3 prints "2(1,3)".
    if (node == nullptr) return "-";
    std::string text = std::to_string(node->fruit.value);
    // A leaf drops its parentheses, so "-" appears only where a node has exactly one child.
    if (node->left == nullptr && node->right == nullptr) return text;
    return text + "(" + shape(node->left) + "," + shape(node->right) + ")";
}

// Static helpers shared by every test below.
class AvlTree : public leak_checked_test {
  protected:
    // Every value must be new: a duplicate would come back as a match rather than made_k and fail.
    // Invariants are checked after each insert, so a rotation fault is reported at the value that
    // caused it. A fatal ASSERT here returns only from this helper, not from the calling test.
    static void fill(counted_tree& tree, std::vector<int> const& values) {
        for (int v : values) {
            auto const placed = tree.upsert(counted{v});
            ASSERT_EQ(placed.placement, node_placement_t::made_k) << v;
            ASSERT_EQ(placed.node->fruit.value, v);
            ASSERT_TRUE(holds_invariants(tree)) << "after inserting " << v;
        }
    }

    // Collects values by in-order iteration, so a tree in correct order yields them ascending.
    static std::vector<int> values(counted_tree const& tree) {
        std::vector<int> out;
        for (counted const& c : tree) out.push_back(c.value);
        return out;
    }

    // Both ends are included: range(1, 8) yields the eight values 1..8.
    static std::vector<int> range(int first, int last) {
        std::vector<int> out(std::size_t(last - first + 1));
        std::iota(out.begin(), out.end(), first);
        return out;
    }
};

// Every other test leans on check_invariants, so each kind of damage must show.
TEST_F(AvlTree, InvariantCheckCatchesEachKindOfDamage) {
    counted_tree tree;
    fill(tree, range(1, 8)); // 4(2(1,3),6(5,7(-,8)))
    ASSERT_EQ(shape(tree.root()), "4(2(1,3),6(5,7(-,8)))");
    // Node pointers are taken before any damage, and each damage below is undone right after its
    // check, so each check sees exactly one fault.
    node_t* const n1 = tree.find(1).node();
    node_t* const n2 = tree.find(2).node();
    node_t* const n3 = tree.find(3).node();
    node_t* const n5 = tree.find(5).node();
    node_t* const n6 = tree.find(6).node();

    // Node 5 is a leaf, so its correct height is 1.
    n5->height = 2; // a stored height that does not match the subtree
    EXPECT_FALSE(holds_invariants(tree)) << "height";
    n5->height = 1;

    n3->parent = n6; // a child that names another parent
    EXPECT_FALSE(holds_invariants(tree)) << "parent link";
    n3->parent = n2;

    tree.root()->parent = n6; // a root with a parent
    EXPECT_FALSE(holds_invariants(tree)) << "root parent";
    tree.root()->parent = nullptr;

    // Node 2's children trade values: 3 sits on the left and 1 on the right while links and
    // heights stay correct, so only the order check can catch it.
    std::swap(n1->fruit.value, n3->fruit.value); // elements out of order
    EXPECT_FALSE(holds_invariants(tree)) << "order";
    std::swap(n1->fruit.value, n3->fruit.value);

    n3->fruit.value = 2; // two equivalent elements
    EXPECT_FALSE(holds_invariants(tree)) << "equivalent elements";
    n3->fruit.value = 3;

    // 4(3(2(1,-),-),6(5,7(-,8))): every link, height and the order are
    // consistent, but node 3 leans by 2.
    auto relink = [](node_t* node, node_t* parent, node_t* left, node_t* right, node_t::height_t height) {
        node->parent = parent;
        node->left = left;
        node->right = right;
        node->height = height;
    };
    // Node 1 already names node 2 as its parent, so only nodes 2 and 3 need relinking. Node 3 then
    // has a left height of 2 and a right height of 0, a balance of 2, while the root keeps left
    // and right heights of 3 and its stored height 4.
    node_t* const root = tree.root();
    root->left = n3;
    relink(n3, root, n2, nullptr, 3);
    relink(n2, n3, n1, nullptr, 2);
    EXPECT_FALSE(holds_invariants(tree)) << "balance";
    // Restores the original links of 2(1,3) under the root so that the final check and the tree's
    // destructor work on a valid tree.
    root->left = n2;
    relink(n2, root, n1, n3, 2);
    relink(n3, n2, nullptr, nullptr, 1);

    // Fails if any undo above was incomplete.
    ASSERT_TRUE(holds_invariants(tree)) << "restored";
}

// Every lookup and removal must answer "nothing" on an empty tree, and clear on an empty tree must
// not allocate either.
TEST_F(AvlTree, EmptyTreeFindsNothing) {
    counted_tree tree;
    EXPECT_TRUE(holds_invariants(tree));
    EXPECT_EQ(tree.root(), nullptr);
    EXPECT_EQ(tree.size(), 0u);
    EXPECT_TRUE(tree.begin() == tree.end());
    EXPECT_TRUE(tree.find(1) == tree.end());
    EXPECT_TRUE(tree.lower_bound(1) == tree.end());
    EXPECT_TRUE(tree.upper_bound(1) == tree.end());
    EXPECT_FALSE(tree.contains(1));
    EXPECT_FALSE(tree.erase(1));
    EXPECT_FALSE(tree.extract(1));
    tree.clear();
    EXPECT_EQ(tree.root(), nullptr);
    EXPECT_EQ(failing_allocation::allocations, 0);
}

// The first element becomes a parentless root leaf of height 1, and the returned node is that
// root.
TEST_F(AvlTree, FirstUpsertMakesALeafRoot) {
    counted_tree tree;
    auto const placed = tree.upsert(counted{5});
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed.placement, node_placement_t::made_k);
    EXPECT_EQ(placed.node, tree.root());
    EXPECT_EQ(tree.root()->height, 1);
    EXPECT_EQ(tree.root()->parent, nullptr);
    EXPECT_EQ(tree.size(), 1u);
    EXPECT_TRUE(holds_invariants(tree));
}

TEST_F(AvlTree, InsertionRotatesIntoTheExpectedShapes) {
    struct row {
        std::vector<int> inserted;
        char const* shape;
    };
    // Ascending and descending runs of seven both end perfectly balanced. The three-element rows
    // cover all four rotation cases plus none. For {5,3,7,2,4,1}, inserting 1 leaves 5 with a left
    // height of 3 against 1, and its left child 3 leans left, so a single right rotation at 5
    // lifts 3 and hands 5 the old subtree 4.
    row const rows[] = {
        {{1, 2, 3, 4, 5, 6, 7}, "4(2(1,3),6(5,7))"},
        {{7, 6, 5, 4, 3, 2, 1}, "4(2(1,3),6(5,7))"},
        {{3, 1, 2}, "2(1,3)"}, // left-right: one double rotation
        {{1, 3, 2}, "2(1,3)"}, // right-left
        {{1, 2, 3}, "2(1,3)"},
        {{3, 2, 1}, "2(1,3)"},
        {{2, 1, 3}, "2(1,3)"}, // no rotation
        {{5, 3, 7, 2, 4, 1}, "3(2(1,-),5(4,7))"},
        {{5, 3, 7, 2, 4, 6, 8, 1, 9, 10}, "5(3(2(1,-),4),7(6,9(8,10)))"},
    };
    // A fresh tree for each row, so a failure in one row cannot affect the shapes of the others.
    for (row const& r : rows) {
        counted_tree tree;
        fill(tree, r.inserted);
        EXPECT_EQ(shape(tree.root()), r.shape);
        EXPECT_EQ(tree.size(), r.inserted.size());
    }
    // Seven elements fill three levels exactly, so the root height is 3 and the median 4 is at the
    // top.
    counted_tree seven;
    fill(seven, range(1, 7));
    EXPECT_EQ(seven.root()->height, 3);
    EXPECT_EQ(seven.root()->fruit.value, 4);
}

TEST_F(AvlTree, RemovalRebalancesIntoTheExpectedShapes) {
    struct row {
        std::vector<int> inserted;
        int erased;
        char const* shape;
    };
    // For {2,1,4,3}, erasing 1 leaves 2 with a right height of 2 against 0, while its right child
    // 4 leans left, so a double rotation makes 3 the top. Where the heavy child is balanced, a
    // single rotation suffices.
    row const rows[] = {
        {{2, 1, 3}, 2, "3(1,-)"},
        {{2, 1, 3, 4}, 1, "3(2,4)"},                     // right-heavy, child leans right: single
        {{3, 2, 4, 1}, 4, "2(1,3)"},                     // left-heavy, child leans left: single
        {{2, 1, 4, 3}, 1, "3(2,4)"},                     // child leans the other way: double
        {{3, 1, 4, 2}, 4, "2(1,3)"},                     // mirror of the above
        {{2, 1, 4, 3, 5}, 1, "4(2(-,3),5)"},             // balanced heavy child: single
        {{4, 2, 5, 1, 3}, 5, "2(1,4(3,-))"},             // mirror
        {{4, 2, 6, 1, 3, 5, 7}, 4, "5(2(1,3),6(-,7))"},  // the successor node moves up
        {{4, 2, 6, 1, 3, 5, 7}, 6, "4(2(1,3),7(5,-))"},
        {{4, 2, 6, 1, 3, 5, 7}, 9, "4(2(1,3),6(5,7))"},  // absent: nothing changes
    };
    for (row const& r : rows) {
        counted_tree tree;
        fill(tree, r.inserted);
        // erase(key) reports whether anything was removed, so the expected answer is whether the
        // key was inserted.
        bool const present = std::find(r.inserted.begin(), r.inserted.end(), r.erased) != r.inserted.end();
        EXPECT_EQ(tree.erase(r.erased), present);
        EXPECT_TRUE(holds_invariants(tree));
        EXPECT_EQ(shape(tree.root()), r.shape) << "erasing " << r.erased;
        EXPECT_EQ(tree.size(), r.inserted.size() - (present ? 1 : 0));
    }
}

// The node holding 3 is itself relinked as the root; the value 3 is not copied into the old root
// node. Pointers to surviving elements therefore stay valid.
TEST_F(AvlTree, ErasingTheRootMovesTheSuccessorNodeUp) {
    counted_tree tree;
    fill(tree, {1, 2, 3});
    node_t* const holding_three = tree.find(3).node();
    node_t* const holding_one = tree.find(1).node();
    ASSERT_TRUE(tree.erase(2));
    ASSERT_TRUE(holds_invariants(tree));
    EXPECT_EQ(tree.root(), holding_three);
    EXPECT_EQ(tree.root()->left, holding_one);
    EXPECT_EQ(tree.root()->right, nullptr);
    EXPECT_EQ(holding_three->fruit.value, 3);
}

TEST_F(AvlTree, ErasingTheOnlyElementEmptiesTheTree) {
    counted_tree tree;
    fill(tree, {8});
    // erase at an iterator returns a status and the next position; with no elements left, next is
    // end.
    auto const erased = tree.erase(tree.begin());
    EXPECT_EQ(erased.status, status_t::success_k);
    EXPECT_TRUE(erased.next == tree.end());
    EXPECT_EQ(tree.root(), nullptr);
    EXPECT_EQ(tree.size(), 0u);
    EXPECT_TRUE(tree.begin() == tree.end());
}

// Sixty-four shuffled keys give a tree of irregular shape. homes records which node holds each
// value, so the test can prove that erasing never moves a surviving element into another node.
TEST_F(AvlTree, EraseAtAnIteratorReturnsTheSuccessorAndMovesNoOtherElement) {
    std::vector<int> keys = range(0, 63);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(11));
    counted_tree tree;
    fill(tree, keys);
    std::map<int, node_t*> homes;
    for (auto it = tree.begin(); it != tree.end(); ++it) homes[it->value] = it.node();
    auto const watched = tree.find(30);

    // The list includes the largest key 63, whose successor is end; the smallest key 0, then 1 and
    // 2 as the new minimum each time; and 31, the successor of the watched 30.
    for (int erased : {20, 0, 31, 63, 40, 1, 2}) {
        auto const result = tree.erase(tree.find(erased));
        ASSERT_EQ(result.status, status_t::success_k);
        ASSERT_TRUE(holds_invariants(tree));
        homes.erase(erased);
        // The expected next position is the smallest surviving value above the erased one, or end
        // when none remains.
        auto const next = homes.upper_bound(erased);
        if (next == homes.end())
            EXPECT_TRUE(result.next == tree.end()) << erased;
        else
            EXPECT_EQ(result.next.node(), next->second) << erased;
        for (auto const& [value, node] : homes) {
            ASSERT_EQ(tree.find(value).node(), node) << value << " moved to another node";
            ASSERT_EQ(node->fruit.value, value);
        }
        // The iterator to 30 was taken once before the loop and must still read 30 after every
        // erase, including the erase of 31.
        EXPECT_EQ(watched->value, 30);
    }
    EXPECT_EQ(tree.size(), homes.size());
}

TEST_F(AvlTree, EraseAtTheEndOrAtAForeignPositionChangesNothing) {
    counted_tree tree, other;
    fill(tree, {1, 2, 3});
    fill(other, {9, 10});
    // Erasing at end succeeds as a no-op and returns end.
    auto const at_end = tree.erase(tree.end());
    EXPECT_EQ(at_end.status, status_t::success_k);
    EXPECT_TRUE(at_end.next == tree.end());

    // An iterator from another tree gives unknown_k. Its next still points at the successor within
    // that other tree (10), and neither tree changes.
    auto const foreign = tree.erase(other.find(9));
    EXPECT_EQ(foreign.status, status_t::unknown_k);
    EXPECT_EQ(foreign.next.node(), other.find(10).node());
    EXPECT_EQ(values(tree), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(values(other), (std::vector<int>{9, 10}));
    EXPECT_TRUE(holds_invariants(tree));
    EXPECT_TRUE(holds_invariants(other));
}

TEST_F(AvlTree, ErasingAThousandThroughReturnedIteratorsEmptiesTheTree) {
    counted_tree tree;
    fill(tree, range(1, 1000));
    int expected_next = 1;
    // Each returned next must be the new smallest element. expected_next reaching 1001 shows that
    // exactly 1000 erasures ran.
    for (auto it = tree.begin(); it != tree.end();) {
        ASSERT_EQ(it->value, expected_next);
        auto const result = tree.erase(it);
        ASSERT_EQ(result.status, status_t::success_k);
        ASSERT_TRUE(holds_invariants(tree)) << "after erasing " << expected_next;
        it = result.next;
        ++expected_next;
    }
    EXPECT_EQ(expected_next, 1001);
    EXPECT_EQ(tree.root(), nullptr);
    EXPECT_EQ(tree.size(), 0u);
}

TEST_F(AvlTree, ErasingAWindowWhileWalkingIt) {
    counted_tree tree;
    fill(tree, range(0, 99));
    // The stop iterator at 75 must stay valid through every rotation caused by erasing 25..74,
    // because erasure moves no other node.
    auto it = tree.lower_bound(25);
    auto const stop = tree.lower_bound(75);
    while (it != stop) it = tree.erase(it).next;
    ASSERT_TRUE(holds_invariants(tree));
    std::vector<int> expected_values = range(0, 24);
    for (int v : range(75, 99)) expected_values.push_back(v);
    EXPECT_EQ(values(tree), expected_values);
}

TEST_F(AvlTree, BoundsAndFindMatchTheStandardSet) {
    std::vector<int> evens;
    // Only even keys are stored, so odd probes fall between stored keys, and the probe range
    // -3..203 also reaches below the first key and past the last.
    for (int v = 0; v <= 200; v += 2) evens.push_back(v);
    std::shuffle(evens.begin(), evens.end(), std::mt19937(3));
    counted_tree tree;
    fill(tree, evens);
    std::set<int> const model(evens.begin(), evens.end());
    // Two positions agree when both are at end, or both point at the same value.
    auto same = [&](counted_tree::iterator ours, std::set<int>::const_iterator theirs) {
        return theirs == model.end() ? ours == tree.end() : ours != tree.end() && ours->value == *theirs;
    };
    for (int probe = -3; probe <= 203; ++probe) {
        EXPECT_TRUE(same(tree.lower_bound(probe), model.lower_bound(probe))) << probe;
        EXPECT_TRUE(same(tree.upper_bound(probe), model.upper_bound(probe))) << probe;
        EXPECT_TRUE(same(tree.find(probe), model.find(probe))) << probe;
        EXPECT_EQ(tree.contains(probe), model.contains(probe)) << probe;
    }
    // Repeats some lookups through a const reference to exercise the const overloads.
    counted_tree const& constant = tree;
    EXPECT_EQ(constant.lower_bound(201), constant.end());
    EXPECT_EQ(constant.upper_bound(200), constant.end());
    EXPECT_EQ(constant.find(100)->value, 100);
}

// The order looks only at key, so keyed{2, counted{99}} is equivalent to the stored element with
// key 2 and replaces its whole content in the existing node.
TEST_F(AvlTree, UpsertOfAnEquivalentElementOverwritesInPlace) {
    struct keyed {
        int key;
        counted payload;
    };
    struct keyed_order {
        bool operator()(keyed const& a, keyed const& b) const { return a.key < b.key; }
    };
    basic_avl_tree<keyed, keyed_order, failing_allocator<keyed>> tree;
    for (int key : {2, 1, 3}) ASSERT_TRUE(tree.upsert(keyed{key, counted{key * 10}}));
    auto const held = tree.find(keyed{2, counted{0}});
    auto* const root = tree.root();
    // Snapshot of the allocation counter, used to show that an overwrite requests no node.
    long const allocations = failing_allocation::allocations;

    auto const placed = tree.upsert(keyed{2, counted{99}});
    EXPECT_EQ(placed.placement, node_placement_t::matched_k);
    EXPECT_EQ(placed.node, held.node());
    EXPECT_EQ(held->payload.value, 99) << "an iterator to the node sees the new content";
    EXPECT_EQ(tree.size(), 3u);
    EXPECT_EQ(tree.root(), root);
    EXPECT_EQ(failing_allocation::allocations, allocations) << "an overwrite allocates nothing";
    // A live count of 3 equals the three payloads now stored, so the replaced payload 20 no longer
    // exists.
    EXPECT_EQ(counted::live(), 3) << "the overwritten payload was destroyed";
    EXPECT_TRUE(holds_invariants(tree));
}

TEST_F(AvlTree, RefusedNodeLeavesTheTreeAndTheElementAlone) {
    counted_tree tree;
    fill(tree, {4, 2, 6, 1});
    std::string const before = shape(tree.root());
    node_t* const root = tree.root();

    // With failures_after at 0 the next node allocation fails, as the refused result below shows;
    // -1 later lets allocations succeed again.
    failing_allocation::failures_after = 0;
    counted newcomer{5};
    // upsert receives an rvalue reference; when it refuses, newcomer must keep its value, so it
    // can be retried later.
    auto const refused = tree.upsert(std::move(newcomer));
    EXPECT_TRUE(refused.failed());
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.placement, node_placement_t::refused_k);
    EXPECT_EQ(refused.node, nullptr);
    EXPECT_EQ(newcomer.value, 5) << "a refused element stays with the caller";
    EXPECT_EQ(tree.size(), 4u);
    EXPECT_EQ(tree.root(), root);
    EXPECT_EQ(shape(tree.root()), before);
    EXPECT_TRUE(holds_invariants(tree));

    // An overwrite needs no node, so it still succeeds.
    auto const overwritten = tree.upsert(counted{6});
    EXPECT_EQ(overwritten.placement, node_placement_t::matched_k);

    failing_allocation::failures_after = -1;
    // The same newcomer that was refused earlier is inserted once allocations succeed again.
    EXPECT_EQ(tree.upsert(std::move(newcomer)).placement, node_placement_t::made_k);
    EXPECT_EQ(values(tree), (std::vector<int>{1, 2, 4, 5, 6}));
}

TEST_F(AvlTree, EveryWayOutDestroysEachElementOnce) {
    {
        counted_tree tree;
        fill(tree, range(0, 49));
        auto live = [&] { return counted::live(); };
        EXPECT_EQ(live(), 50);

        EXPECT_TRUE(tree.erase(7));
        EXPECT_EQ(live(), 49);
        tree.erase(tree.find(8));
        EXPECT_EQ(live(), 48);
        { auto discarded = tree.extract(9); EXPECT_TRUE(discarded); }
        EXPECT_EQ(live(), 47);

        auto kept = tree.extract(10);
        ASSERT_TRUE(kept);
        // release hands the node to the caller as an unlinked leaf of height 1. It must then be
        // freed through counted_tree::dispose.
        node_t* const released = kept.release();
        EXPECT_FALSE(kept);
        EXPECT_EQ(live(), 47) << "a released node is the caller's";
        EXPECT_EQ(released->fruit.value, 10);
        EXPECT_EQ(released->left, nullptr);
        EXPECT_EQ(released->right, nullptr);
        EXPECT_EQ(released->parent, nullptr);
        EXPECT_EQ(released->height, 1);
        counted_tree::dispose(released);
        EXPECT_EQ(live(), 46);

        // A moved result owns the node once.
        auto first = tree.extract(11);
        auto second = std::move(first);
        EXPECT_FALSE(first);
        // Assigning a new result over second disposes of 11. That makes 50 minus 7, 8, 9, 10 and
        // 11, or 45 live values, with 12 held outside the tree, so the tree size is 44.
        second = tree.extract(12);
        EXPECT_EQ(live(), 45) << "assignment over a held node discards it";
        EXPECT_EQ(tree.size(), 44u);
        EXPECT_TRUE(holds_invariants(tree));

        // Moving the tree leaves the source empty yet still usable, as it is refilled below.
        counted_tree moved{std::move(tree)};
        EXPECT_EQ(tree.size(), 0u);
        EXPECT_EQ(tree.root(), nullptr);
        EXPECT_EQ(moved.size(), 44u);
        EXPECT_TRUE(holds_invariants(moved));

        moved.clear();
        EXPECT_EQ(live(), 1) << "only the result still holding 12 remains";
        EXPECT_EQ(moved.size(), 0u);
        // After the move assignment, tree holds 1, 2 and 3 and its former 5 is destroyed; the live
        // count is these three plus the 12 still held by second.
        fill(moved, {3, 1, 2});
        fill(tree, {5});
        tree = std::move(moved);
        EXPECT_EQ(values(tree), (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(live(), 4);
    }
    // Both trees and second have been destroyed by now, so any remaining or double-counted element
    // shows up here.
    EXPECT_EQ(counted::live(), 0) << "destruction missed or repeated an element";
}

// Works with node_t directly: nodes are allocated and constructed by hand, and node_t::insert
// returns a placement and the new root, which the caller must keep.
TEST_F(AvlTree, NodeLevelOperationsWorkOnABareSubtree) {
    using node_allocator = failing_allocator<node_t>;
    value_order const order;
    node_t* root = nullptr;
    for (int v : {2, 1, 3}) {
        node_t* const node = node_allocator{}.allocate(1);
        ::new (static_cast<void*>(node)) node_t(counted{v});
        auto const linked = node_t::insert(root, node, order);
        ASSERT_EQ(linked.placement, node_placement_t::made_k);
        root = linked.root;
    }
    // With a null last argument nothing can make a node, so a present key matches and an absent
    // key is refused.
    EXPECT_EQ(node_t::find_or_make(root, 3, order, nullptr).placement, node_placement_t::matched_k);
    EXPECT_EQ(node_t::find_or_make(root, 4, order, nullptr).placement, node_placement_t::refused_k);

    {
        // The node-level extract result disposes of its node through node_allocator when the block
        // ends, which accounts for the single deallocation. Removing 1 from 2(1,3) leaves 2(-,3).
        auto removed = node_t::extract<node_allocator>(root, 1, order);
        root = removed.root;
        EXPECT_EQ(removed.extracted->fruit.value, 1);
    }
    EXPECT_EQ(counted::live(), 2) << "the node-level result disposed of what it held";
    EXPECT_EQ(failing_allocation::deallocations, 1);

    std::vector<int> visited;
    // Children are visited before their parent: 3, then 2. That order lets the callback free each
    // node without touching a freed child afterwards.
    node_t::for_each_bottom_up(root, [&](node_t* node) {
        visited.push_back(node->fruit.value);
        node_t::disposer<node_allocator>{}(node);
    });
    EXPECT_EQ(visited, (std::vector<int>{3, 2}));
}

// Node-level operations on a subtree inside a tree: a rotation at the
// subtree's top hands the new top the old one's parent, and the link from
// that parent is left for the caller to store.
TEST_F(AvlTree, NodeLevelOperationsOnAnInnerSubtreeLeaveItsParentToTheCaller) {
    counted_tree tree;
    fill(tree, range(1, 7)); // 4(2(1,3),6(5,7))
    node_t* const top = tree.root();
    value_order const order;

    // Removing 5 leaves 6(-,7), which is still balanced, so the subtree keeps 6 as its top.
    auto removed = node_t::extract<counted_tree::allocator_type>(top->right, 5, order);
    ASSERT_TRUE(removed.extracted);
    EXPECT_EQ(removed.root, top->right) << "no rotation: the subtree keeps its top";
    // Assigning an empty result disposes of the extracted node holding 5.
    removed = {};

    node_t* const fresh = counted_tree::allocator_type{}.allocate(1);
    ::new (static_cast<void*>(fresh)) node_t(counted{8});
    node_t* const before = top->right;
    // Adding 8 makes 6 right-heavy by 2 with a child leaning right, so a single left rotation
    // lifts 7.
    auto const linked = node_t::insert(top->right, fresh, order); // 6(-,7(-,8)) turns into 7(6,8)
    ASSERT_EQ(linked.placement, node_placement_t::made_k);
    EXPECT_EQ(linked.root->fruit.value, 7);
    EXPECT_EQ(linked.root->parent, top);
    EXPECT_EQ(top->right, before) << "the parent's link is the caller's to store";
    // The new subtree has height 2 like the old one, so root 4 keeps its stored height of 3 and
    // the invariants hold without touching any ancestor.
    top->right = linked.root;
    EXPECT_EQ(shape(tree.root()), "4(2(1,3),7(6,8))");
    EXPECT_TRUE(holds_invariants(tree));
}

// An AVL tree built the long way: every insertion and removal recomputes and
// examines every ancestor on its path, up to the root, with no early stop;
// an insertion picks single or double rotations by comparing keys, a removal
// by the heavy child's balance. The tree under test stops climbing where a
// height does not change, so the two must always have the same shape.
class full_climb_reference {
  public:
    // Both operations are recursive and return the subtree's new root, which replaces root_.
    void insert(int key) { root_ = insert_(root_, key); }
    void erase(int key) { root_ = erase_(root_, key); }

    [[nodiscard]] std::string shape() const { return shape_(root_); }

  private:
    // A plain node with no parent link; recursion carries the path instead.
    struct node_t_ {
        int key;
        node_t_* left = nullptr;
        node_t_* right = nullptr;
        int height = 1;
    };

    // A missing child counts as height 0, so a leaf computes to 1.
    static int height_(node_t_ const* node) { return node == nullptr ? 0 : node->height; }
    static int balance_(node_t_ const* node) { return height_(node->left) - height_(node->right); }
    static void recompute_(node_t_* node) { node->height = 1 + std::max(height_(node->left), height_(node->right)); }

    // Lifts the child on `rising_side` over `top`: a right rotation lifts the left child.
    static node_t_* rotate_(node_t_* top, node_t_* node_t_::*rising_side, node_t_* node_t_::*other_side) {
        node_t_* const rising = top->*rising_side;
        top->*rising_side = rising->*other_side;
        rising->*other_side = top;
        recompute_(top);
        recompute_(rising);
        return rising;
    }
    static node_t_* rotate_right_(node_t_* top) { return rotate_(top, &node_t_::left, &node_t_::right); }
    static node_t_* rotate_left_(node_t_* top) { return rotate_(top, &node_t_::right, &node_t_::left); }

    // A duplicate key returns the node untouched; otherwise every node on the path is recomputed
    // and checked on the way back up.
    node_t_* insert_(node_t_* node, int key) {
        // std::deque keeps addresses of earlier nodes valid while appending, so links into nodes_
        // never dangle.
        if (node == nullptr) return &nodes_.emplace_back(node_t_{key});
        if (key < node->key)
            node->left = insert_(node->left, key);
        else if (node->key < key)
            node->right = insert_(node->right, key);
        else
            return node;
        recompute_(node);
        if (balance_(node) > 1) {
            // The new key went into the left child's right subtree, so the child is rotated first,
            // making a double rotation.
            if (key > node->left->key) node->left = rotate_left_(node->left);
            return rotate_right_(node);
        }
        if (balance_(node) < -1) {
            if (key < node->right->key) node->right = rotate_right_(node->right);
            return rotate_left_(node);
        }
        return node;
    }

    // After a removal the key says nothing about which grandchild is taller, so the heavy child's
    // own balance decides. A balanced heavy child takes a single rotation.
    static node_t_* rebalance_after_removal_(node_t_* node) {
        recompute_(node);
        if (balance_(node) > 1) {
            if (balance_(node->left) < 0) node->left = rotate_left_(node->left);
            return rotate_right_(node);
        }
        if (balance_(node) < -1) {
            if (balance_(node->right) > 0) node->right = rotate_right_(node->right);
            return rotate_left_(node);
        }
        return node;
    }

    // Unlinks the smallest node of the subtree into smallest and rebalances every node between it
    // and the subtree top.
    static node_t_* erase_smallest_(node_t_* node, node_t_*& smallest) {
        if (node->left == nullptr) {
            smallest = node;
            return node->right;
        }
        node->left = erase_smallest_(node->left, smallest);
        return rebalance_after_removal_(node);
    }

    // A missing key returns nullptr at the bottom, and the rebuild on the way up leaves the shape
    // unchanged.
    static node_t_* erase_(node_t_* node, int key) {
        if (node == nullptr) return nullptr;
        if (key < node->key) {
            node->left = erase_(node->left, key);
        } else if (node->key < key) {
            node->right = erase_(node->right, key);
        } else {
            // With at most one child, that child already forms a balanced subtree and takes the
            // node's place directly.
            if (node->left == nullptr) return node->right;
            if (node->right == nullptr) return node->left;
            // The successor node itself replaces the removed node, matching the tested tree's
            // successor move. Its height is recomputed by the rebalance that follows.
            node_t_* successor = nullptr;
            node_t_* const right = erase_smallest_(node->right, successor);
            successor->left = node->left;
            successor->right = right;
            node = successor;
        }
        return rebalance_after_removal_(node);
    }

    static std::string shape_(node_t_ const* node) {
        if (node == nullptr) return "-";
        std::string text = std::to_string(node->key);
        if (node->left == nullptr && node->right == nullptr) return text;
        return text + "(" + shape_(node->left) + "," + shape_(node->right) + ")";
    }

    std::deque<node_t_> nodes_; // never shrinks: erased nodes just stay unlinked
    node_t_* root_ = nullptr;
};

TEST_F(AvlTree, ShapesMatchATreeThatClimbsToTheRootEveryTime) {
    // Three seeds of 6000 steps each; the shape must match after every single step.
    for (std::uint32_t seed : {4u, 5u, 6u}) {
        counted_tree tree;
        full_climb_reference reference;
        std::mt19937 random(seed);
        // A key range small enough that the tree fills and drains again, so
        // rotations of every kind happen at every depth.
        for (int step = 0; step < 6000; ++step) {
            // Keys 0..159; inserts come in two of four cases against one each for the two kinds of
            // erase.
            int const key = int(random() % 160);
            switch (random() % 4) {
            case 0:
            case 1:
                (void)tree.upsert(counted{key});
                reference.insert(key);
                break;
            case 2:
                tree.erase(key);
                reference.erase(key);
                break;
            default: {
                // The element at or after the key, through an iterator.
                auto const position = tree.lower_bound(key);
                // Past the last element there is nothing to erase, so the reference is left alone
                // as well.
                if (position == tree.end()) break;
                int const erased = position->value;
                ASSERT_EQ(tree.erase(position).status, status_t::success_k);
                reference.erase(erased);
            }
            }
            ASSERT_TRUE(holds_invariants(tree)) << "seed " << seed << " step " << step;
            ASSERT_EQ(shape(tree.root()), reference.shape()) << "seed " << seed << " step " << step;
        }
    }
}

// Step-by-step comparison with the standard map under a seeded mix of
// operations over a small key range, so that overwrites, misses and
// rotations of every kind all happen often.
struct pair_order {
    template <typename a_at, typename b_at>
    bool operator()(a_at const& a, b_at const& b) const {
        return identifier_of(a) < identifier_of(b);
    }
};

TEST_F(AvlTree, RandomOperationsMatchTheStandardMap) {
    using record_t = mapping<std::int64_t, std::int64_t>;
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        basic_avl_tree<record_t, pair_order, failing_allocator<record_t>> tree;
        std::map<std::int64_t, std::int64_t> model;
        std::mt19937 random(seed);
        // draw(n) gives a value in 0..n-1.
        auto draw = [&](int n) { return std::int64_t(random() % std::uint32_t(n)); };

        for (int step = 0; step < 20000; ++step) {
            std::int64_t const key = draw(300);
            std::int64_t const value = draw(1000000);
            // Ten-way split: 40% upsert, 20% erase by key, 10% erase at lower_bound, 10% extract,
            // 20% bound and contains checks.
            switch (draw(10)) {
            case 0:
            case 1:
            case 2:
            case 3: {
                auto const placed = tree.upsert(record_t{std::int64_t(key), std::int64_t(value)});
                // insert_or_assign reports true only for a new key, which must agree with made_k
                // against matched_k.
                bool const fresh = model.insert_or_assign(key, value).second;
                ASSERT_EQ(placed.placement, fresh ? node_placement_t::made_k : node_placement_t::matched_k);
                ASSERT_EQ(placed.node->fruit.mapped, value);
                break;
            }
            case 4:
            case 5:
                ASSERT_EQ(tree.erase(key), model.erase(key) == 1);
                break;
            case 6: {
                // This runs even when lower_bound is end; erasing at end succeeds and returns end,
                // and the model then erases nothing.
                auto const ours = tree.erase(tree.lower_bound(key));
                auto const theirs = model.lower_bound(key);
                auto const next = theirs == model.end() ? model.end() : model.erase(theirs);
                ASSERT_EQ(ours.status, status_t::success_k);
                if (next == model.end())
                    ASSERT_TRUE(ours.next == tree.end());
                else
                    ASSERT_EQ(ours.next->key, next->first);
                break;
            }
            case 7: {
                auto extracted = tree.extract(key);
                auto const theirs = model.find(key);
                ASSERT_EQ(static_cast<bool>(extracted), theirs != model.end());
                if (extracted) {
                    ASSERT_EQ(extracted.get()->fruit.mapped, theirs->second);
                    model.erase(theirs);
                    // Half of the extracted nodes are released and freed by hand; the rest are
                    // freed when extracted goes out of scope at break, so both paths are
                    // exercised.
                    if (value % 2 == 0) decltype(tree)::dispose(extracted.release());
                }
                break;
            }
            default: {
                auto const lower = tree.lower_bound(key);
                auto const upper = tree.upper_bound(key);
                auto const model_lower = model.lower_bound(key);
                auto const model_upper = model.upper_bound(key);
                ASSERT_EQ(lower == tree.end(), model_lower == model.end());
                if (model_lower != model.end()) {
                    ASSERT_EQ(lower->key, model_lower->first);
                }
                ASSERT_EQ(upper == tree.end(), model_upper == model.end());
                if (model_upper != model.end()) {
                    ASSERT_EQ(upper->key, model_upper->first);
                }
                ASSERT_EQ(tree.contains(key), model.contains(key));
            }
            }
            ASSERT_TRUE(holds_invariants(tree)) << "seed " << seed << " step " << step;
            ASSERT_EQ(tree.size(), model.size());
            // A full in-order comparison every 16 steps keeps the run short while still catching
            // order or content drift.
            if (step % 16 == 0) {
                auto ours = tree.begin();
                for (auto const& [k, v] : model) {
                    ASSERT_EQ(ours->key, k);
                    ASSERT_EQ(ours->mapped, v);
                    ++ours;
                }
                ASSERT_TRUE(ours == tree.end());
            }
        }
        // The net allocation count must equal the element count, so every erased or extracted node
        // was freed.
        EXPECT_EQ(failing_allocation::allocations - failing_allocation::deallocations, long(tree.size()));
    }
}

TEST_F(AvlTree, RandomTextKeysMatchTheStandardSet) {
    struct text_order {
        bool operator()(std::string const& a, std::string const& b) const { return a < b; }
    };
    basic_avl_tree<std::string, text_order, failing_allocator<std::string>> tree;
    std::set<std::string> model;
    std::mt19937 random(17);
    for (int step = 0; step < 5000; ++step) {
        // Long enough that some keys live on the heap.
        std::string key = "k" + std::to_string(random() % 400);
        // One key in three gets a 24-character tail.
        if (random() % 3 == 0) key += std::string(24, 'x');
        if (random() % 3 != 0) {
            // The model copies key before upsert moves from it; the other order would leave the
            // model with a moved-from string.
            bool const fresh = model.insert(key).second;
            ASSERT_EQ(tree.upsert(std::move(key)).placement,
                      fresh ? node_placement_t::made_k : node_placement_t::matched_k);
        } else {
            // key has not been moved on this branch, so it still holds the drawn text.
            ASSERT_EQ(tree.erase(key), model.erase(key) == 1);
        }
        ASSERT_TRUE(holds_invariants(tree));
        ASSERT_EQ(tree.size(), model.size());
    }
    // After all steps, both must hold the same strings in the same order.
    EXPECT_TRUE(std::equal(tree.begin(), tree.end(), model.begin(), model.end()));
}

// --- trees of versions and of per-key chains, ordered by the versioned comparator

bool ascending(std::int64_t const& a, std::int64_t const& b) { return a < b; }

// Holds its ordering as a function pointer defaulting to ascending; the trees below are
// constructed with an instance of it.
struct key_order {
    bool (*less)(std::int64_t const&, std::int64_t const&) = ascending;
    bool operator()(std::int64_t const& a, std::int64_t const& b) const { return less(a, b); }
};

using versions = versioning_for<mapping<std::int64_t, std::int64_t>, key_order>;
using version_t = versions::versioned_t;
using version_tree = basic_avl_tree<version_t, versions::versioned_comparator_t, failing_allocator<version_t>>;

// A version pairs a key and value mapping with a generation, which together with the key forms its
// identity.
version_t version_of(std::int64_t key, generation_t generation, std::int64_t value = 0) {
    return version_t{mapping<std::int64_t, std::int64_t>{std::int64_t(key), std::int64_t(value)}, generation};
}

// Keys 0, 3, ..., 57 each get generations key+7, key+2 and key+11, inserted in shuffled order.
TEST_F(AvlTree, BoundsOfAKeyInAVersionTreeAreItsOldestVersionAndTheNextKey) {
    std::vector<std::pair<std::int64_t, generation_t>> identities;
    for (std::int64_t key = 0; key < 60; key += 3)
        for (generation_t generation : {7, 2, 11}) identities.emplace_back(key, generation + key);
    std::shuffle(identities.begin(), identities.end(), std::mt19937(5));
    version_tree tree{versions::versioned_comparator_t{key_order{}}};
    for (auto const& [key, generation] : identities) {
        ASSERT_EQ(tree.upsert(version_of(key, generation)).placement, node_placement_t::made_k);
        ASSERT_TRUE(holds_invariants(tree));
    }
    for (std::int64_t key = 0; key < 60; key += 3) {
        // A bare key is equivalent to every version of that key, so lower_bound lands on the one
        // with the smallest generation and upper_bound lands just past the last. For key 9,
        // generations 16, 11 and 20 give lower at 11, and upper at key 12, generation 14.
        auto const lower = tree.lower_bound(key);
        ASSERT_NE(lower, tree.end());
        EXPECT_EQ(lower->payload.key, key);
        EXPECT_EQ(lower->generation, key + 2) << "the oldest version of " << key;
        auto const upper = tree.upper_bound(key);
        if (key + 3 < 60) {
            ASSERT_NE(upper, tree.end());
            EXPECT_EQ(upper->payload.key, key + 3);
            EXPECT_EQ(upper->generation, key + 3 + 2);
        } else {
            EXPECT_EQ(upper, tree.end());
        }
        // A key between stored keys lands on the next key's oldest version.
        auto const between = tree.lower_bound(key + 1);
        if (key + 3 < 60) {
            EXPECT_EQ(between, upper);
        }
        EXPECT_NE(tree.find(key), tree.end());
    }
}

TEST_F(AvlTree, AVersionTreeHoldsOneElementPerIdentity) {
    version_tree tree{versions::versioned_comparator_t{key_order{}}};
    // Each value is key*100 + generation, so overwrites are easy to tell apart.
    for (auto [key, generation] : std::vector<std::pair<std::int64_t, generation_t>>{{5, 3}, {5, 5}, {9, 1}, {2, 8}})
        ASSERT_TRUE(tree.upsert(version_of(key, generation, key * 100 + generation)));
    std::int64_t const five = 5;
    // A dated identifier names one key and generation, here key 5 generation 5.
    auto const held = tree.find(versions::dated_identifier_t{five, 5});
    ASSERT_NE(held, tree.end());

    version_t replacement = version_of(5, 5, 777);
    replacement.presence = presence_t::erased_k;
    replacement.committed = commit_stamp_t{41};
    // Same key and generation, so the existing node takes the new value, presence and committed
    // stamp.
    auto const overwritten = tree.upsert(std::move(replacement));
    EXPECT_EQ(overwritten.placement, node_placement_t::matched_k);
    EXPECT_EQ(overwritten.node, held.node());
    EXPECT_EQ(held->payload.mapped, 777);
    EXPECT_EQ(held->presence, presence_t::erased_k);
    EXPECT_EQ(held->committed, commit_stamp_t{41});
    EXPECT_EQ(tree.size(), 4u);

    EXPECT_EQ(tree.upsert(version_of(5, 4)).placement, node_placement_t::made_k) << "another generation";
    EXPECT_EQ(tree.size(), 5u);

    // Removing generation 5 leaves key 5 with generations 3 and 4, in ascending order.
    auto removed = tree.extract(versions::dated_identifier_t{five, 5});
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed.get()->fruit.generation, 5);
    EXPECT_TRUE(holds_invariants(tree));
    std::vector<generation_t> left_of_five;
    for (auto it = tree.lower_bound(five); it != tree.end() && it->payload.key == 5; ++it)
        left_of_five.push_back(it->generation);
    EXPECT_EQ(left_of_five, (std::vector<generation_t>{3, 4}));
    EXPECT_FALSE(tree.erase(versions::dated_identifier_t{five, 5})) << "that generation is gone";
    EXPECT_EQ(tree.find(versions::dated_identifier_t{five, 6}), tree.end());
}

// A snapshot store's version tree: each key's versions newest committed
// first (staged ones ahead), a seek lands on the version visible at a stamp,
// and a staged node restamped is relinked in its new place, the same node.
TEST_F(AvlTree, ANewestFirstTreeSeeksTheVersionVisibleAtAStampAndRelinksARestampedNode) {
    using newest_first_tree = basic_avl_tree<version_t, newest_first_comparator<key_order>, failing_allocator<version_t>>;
    // Within a key, staged versions come first in ascending generation, then committed ones by
    // descending stamp.
    newest_first_tree tree{newest_first_comparator<key_order>{key_order{}}};
    auto stamped = [](std::int64_t key, generation_t generation, std::int64_t stamp) {
        version_t made = version_of(key, generation);
        if (stamp != 0) made.committed = commit_stamp_t{stamp};
        return made;
    };
    // {key, generation, stamp}; stamp 0: staged.
    for (auto [key, generation, stamp] : std::vector<std::array<std::int64_t, 3>>{
             {5, 4, 9}, {3, 1, 1}, {5, 8, 0}, {5, 2, 4}, {7, 3, 3}, {5, 6, 0}, {5, 1, 2}, {5, 7, 12}})
        ASSERT_EQ(tree.upsert(stamped(key, generation, stamp)).placement, node_placement_t::made_k);
    ASSERT_TRUE(holds_invariants(tree));
    std::int64_t const five = 5;
    auto generations_of_five = [&] {
        std::vector<generation_t> seen;
        for (auto it = tree.lower_bound(five); it != tree.end() && it->payload.key == 5; ++it) seen.push_back(it->generation);
        return seen;
    };
    EXPECT_EQ(generations_of_five(), (std::vector<generation_t>{6, 8, 7, 4, 2, 1}))
        << "staged by generation, then stamps 12, 9, 4, 2";

    struct row {
        std::int64_t stamp;
        std::int64_t key, generation; // where the seek lands
    };
    for (row r : {row{100, 5, 7}, row{12, 5, 7}, row{11, 5, 4}, row{9, 5, 4}, row{5, 5, 2}, row{2, 5, 1}, row{1, 7, 3}}) {
        // Seeks the newest committed version whose stamp is at most the given one, skipping staged
        // versions. At 11 it passes stamp 12 and lands on stamp 9, generation 4. At 1, key 5 has
        // nothing stamped that low, so it lands on key 7.
        auto const landed = tree.lower_bound(stamped_identifier<std::int64_t>{five, commit_stamp_t{r.stamp}});
        ASSERT_NE(landed, tree.end()) << "at " << r.stamp;
        EXPECT_EQ(landed->payload.key, r.key) << "at " << r.stamp;
        EXPECT_EQ(landed->generation, r.generation) << "at " << r.stamp;
    }
    // Generation 7 is committed at stamp 12, so the dated probe does not find it.
    EXPECT_EQ(tree.find(versions::dated_identifier_t{five, 7}), tree.end()) << "a dated identity names a staged version";

    // Detaches staged generation 6 and commits it at 15, newer than every existing stamp.
    auto detached = tree.extract(versions::dated_identifier_t{five, 6});
    ASSERT_TRUE(detached);
    auto* const node = detached.get();
    node->fruit.committed = commit_stamp_t{15};
    // relink takes back the same node and places it after the remaining staged generation 8 and
    // ahead of stamp 12.
    EXPECT_EQ(tree.relink(detached), node);
    EXPECT_FALSE(detached) << "the tree owns the node again";
    EXPECT_EQ(tree.size(), 8u);
    EXPECT_TRUE(holds_invariants(tree));
    EXPECT_EQ(generations_of_five(), (std::vector<generation_t>{8, 6, 7, 4, 2, 1}));
    // 15 is the newest stamp not above 20, so the seek reaches the relinked node.
    EXPECT_EQ(tree.lower_bound(stamped_identifier<std::int64_t>{five, commit_stamp_t{20}}).node(), node);

    // A node whose place is taken is not linked; the result keeps it.
    auto twin = tree.extract(versions::dated_identifier_t{five, 8});
    ASSERT_TRUE(twin);
    twin.get()->fruit.committed = commit_stamp_t{15};
    twin.get()->fruit.generation = 6;
    EXPECT_EQ(tree.relink(twin), nullptr);
    EXPECT_TRUE(twin);
    EXPECT_EQ(tree.size(), 7u);
    EXPECT_TRUE(holds_invariants(tree));
}

// A per-key element in the shape of a store's version chain: found, ordered
// and replaced by its key alone.
struct chain_t {
    // versions_behind is carried along as payload only; the order never looks at it.
    version_t head;
    int versions_behind = 0;
    // Exposes only the head's key as the chain's identity, so chains are ordered and matched by
    // key alone.
    friend std::int64_t const& identifier_of(chain_t const& chain) { return chain.head.payload.key; }
};

TEST_F(AvlTree, AChainTreeHoldsOneElementPerKey) {
    basic_avl_tree<chain_t, versions::versioned_comparator_t, failing_allocator<chain_t>> tree{
        versions::versioned_comparator_t{key_order{}}};
    for (std::int64_t key : {4, 1, 7}) ASSERT_TRUE(tree.upsert(chain_t{version_of(key, 1)}));
    // Key 4 is already present, so the whole chain is replaced in place with a new head and count.
    auto const replaced = tree.upsert(chain_t{version_of(4, 9, 44), 2});
    EXPECT_EQ(replaced.placement, node_placement_t::matched_k);
    EXPECT_EQ(tree.size(), 3u);
    EXPECT_EQ(replaced.node->fruit.head.generation, 9);
    EXPECT_EQ(replaced.node->fruit.versions_behind, 2);

    std::int64_t const four = 4;
    // A bare key, a version with any generation, and a dated identifier of key 4 all reach the one
    // chain, since its identity holds no generation.
    EXPECT_EQ(tree.find(four).node(), replaced.node);
    EXPECT_EQ(tree.find(version_of(4, 123)).node(), replaced.node) << "a version finds its key's chain";
    EXPECT_EQ(tree.find(versions::dated_identifier_t{four, 5}).node(), replaced.node);
    EXPECT_TRUE(tree.erase(four));
    EXPECT_FALSE(tree.contains(four));
    EXPECT_TRUE(holds_invariants(tree));
}

} // namespace
} // namespace pellinquorah::corvalinth
