// Tests of the AVL tree: shapes after rotations, duplicates, deletion, searches and the
// balance invariant under many random changes.
#include "algo/avl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace quarvel {
namespace {

// The data pointers in these tests point at ints in a fixed array.
int values[2001];
// Checks the tree routines and their typed wrapper for shape, order, balance and returned
// pointers. The data are ints in a global array in which values[v] holds v, so each key has one
// fixed address and a test can tell the stored datum from another int of equal value. The fixture
// refills the array before each test and frees the nodes after it. Small tests pin exact shapes,
// and the larger ones measure the whole tree and compare it with an expected sequence.
void* datum(int v) { return &values[v]; }
int value_of(const void* p) { return *static_cast<const int*>(p); }

int compare_ints(const void* a, const void* b) {
  int x = value_of(a), y = value_of(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}
int accept_duplicate(void*, void*) { return 0; }
// Returns a number that avl_insert does not produce by itself, so seeing 7 proves that the result
// was passed through.
int report_duplicate(void*, void*) { return 7; }

class AvlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2001; ++i) values[i] = i;
  }
  // Frees nodes only: the data lie in a static array and must not be freed.
  void TearDown() override { avl_free(&root_, nullptr); }

  void insert_all(std::initializer_list<int> keys) {
    // A failed assertion here leaves only this helper; the calling test carries on.
    for (int k : keys)
      ASSERT_EQ(avl_insert(&root_, datum(k), compare_ints, avl_reject_duplicate), 0);
  }
  std::vector<int> in_order() const {
    std::vector<int> out;
    avl_walk(root_, [&](void* d) { out.push_back(value_of(d)); });
    return out;
  }
  // Checks order and balance factors below node; returns its height.
  static int check(const AvlNode* node, const int* low, const int* high) {
    // A null bound means no limit on that side. Each node passes its own value down as the upper
    // bound on the left and the lower bound on the right, so a datum is checked against all its
    // ancestors and not just its parent. The bounds are strict, which also rules out duplicates.
    if (node == nullptr) return 0;
    int v = value_of(node->data);
    if (low != nullptr) {
      EXPECT_GT(v, *low);
    }
    if (high != nullptr) {
      EXPECT_LT(v, *high);
    }
    int hl = check(node->left, low, &v);
    int hr = check(node->right, &v, high);
    // Heights are measured from the leaves up and not taken from the nodes, so a stale balance
    // factor shows up even where the shape is right. The sign is right minus left: +1 means the
    // right side is taller.
    EXPECT_EQ(node->balance, hr - hl) << "at " << v;
    EXPECT_LE(std::abs(hr - hl), 1) << "at " << v;
    return 1 + std::max(hl, hr);
  }
  int checked_height() const { return check(root_, nullptr, nullptr); }

  AvlTree root_ = nullptr;
};

TEST_F(AvlTest, ThreeInsertsInAnyOrderGiveRootTwoAllBalanced) {
  // The first two orders need a single rotation and the last two a double one, so both directions
  // of each are covered.
  const std::vector<std::vector<int>> orders = {{1, 2, 3}, {3, 2, 1}, {3, 1, 2}, {1, 3, 2}};
  for (const auto& order : orders) {
    for (int k : order) ASSERT_EQ(avl_insert(&root_, datum(k), compare_ints, nullptr), 0);
    ASSERT_NE(root_, nullptr);
    EXPECT_EQ(value_of(root_->data), 2);
    ASSERT_NE(root_->left, nullptr);
    ASSERT_NE(root_->right, nullptr);
    EXPECT_EQ(value_of(root_->left->data), 1);
    EXPECT_EQ(value_of(root_->right->data), 3);
    EXPECT_EQ(root_->balance, 0);
    EXPECT_EQ(root_->left->balance, 0);
    EXPECT_EQ(root_->right->balance, 0);
    // Empties the tree so that the next order starts from a null root.
    avl_free(&root_, nullptr);
  }
}

TEST_F(AvlTest, DuplicateFunctionDecidesTheResultAndNothingIsLinked) {
  insert_all({5, 3, 8});
  int other_five = 5;  // equal by value, a different pointer
  EXPECT_EQ(avl_insert(&root_, &other_five, compare_ints, avl_reject_duplicate), -1);
  // This 0 looks the same as a successful insertion, so the checks on order and on the stored
  // pointer below are what prove that nothing was linked.
  EXPECT_EQ(avl_insert(&root_, &other_five, compare_ints, accept_duplicate), 0);
  EXPECT_EQ(avl_insert(&root_, &other_five, compare_ints, report_duplicate), 7);
  EXPECT_EQ(avl_insert(&root_, &other_five, compare_ints, nullptr), -1);
  EXPECT_EQ(in_order(), (std::vector<int>{3, 5, 8}));
  EXPECT_EQ(avl_find(root_, &other_five, compare_ints), datum(5));
}

TEST_F(AvlTest, DuplicateFunctionSeesExistingThenNewData) {
  insert_all({4});
  // Static because the callback is a plain function pointer: a lambda that captured local
  // variables would not convert to it.
  static void* seen[2];
  int new_four = 4;
  avl_insert(&root_, &new_four, compare_ints, [](void* existing, void* fresh) {
    seen[0] = existing;
    seen[1] = fresh;
    return 0;
  });
  EXPECT_EQ(seen[0], datum(4));
  EXPECT_EQ(seen[1], &new_four);
}

TEST_F(AvlTest, DeletingTheRootOfThreeLeavesTheSuccessorAsRoot) {
  insert_all({2, 1, 3});
  int key = 2;
  EXPECT_EQ(avl_delete(&root_, &key, compare_ints), datum(2));
  ASSERT_NE(root_, nullptr);
  // The node of 2 has two children, so it stays in place and takes over the data of its successor,
  // 3, whose own node is freed.
  EXPECT_EQ(value_of(root_->data), 3);
  EXPECT_EQ(in_order(), (std::vector<int>{1, 3}));
  checked_height();
}

TEST_F(AvlTest, DeletingAMissingKeyReturnsNullAndChangesNothing) {
  insert_all({4, 2, 6, 1, 3, 5, 7});
  const AvlNode* root_before = root_;
  int key = 9;
  EXPECT_EQ(avl_delete(&root_, &key, compare_ints), nullptr);
  // The same root node shows that the failed search caused no rotation at the top.
  EXPECT_EQ(root_, root_before);
  EXPECT_EQ(in_order(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  AvlTree empty = nullptr;
  EXPECT_EQ(avl_delete(&empty, &key, compare_ints), nullptr);
}

TEST_F(AvlTest, FindByDescent) {
  insert_all({10, 5, 15, 3, 7});
  for (int k : {3, 5, 7, 10, 15}) EXPECT_EQ(avl_find(root_, &k, compare_ints), datum(k)) << k;
  for (int k : {0, 4, 11, 20}) EXPECT_EQ(avl_find(root_, &k, compare_ints), nullptr) << k;
  int k = 1;
  EXPECT_EQ(avl_find(nullptr, &k, compare_ints), nullptr);
}

// A secondary key: matches every datum with the same parity as the key.
int same_parity(const void* key, const void* data) {
  // Tests against 0 because the remainder can be negative: for 1 and 4 it is -3 % 2 = -1. The
  // result says nothing about order, so this function fits only the linear search.
  return (value_of(key) - value_of(data)) % 2 == 0 ? 0 : 1;
}

TEST_F(AvlTest, LinearFindReturnsTheFirstMatchInPreOrder) {
  // Shape: 4 (2 (1, 3), 6 (5, 7)); pre-order 4 2 1 3 6 5 7.
  insert_all({4, 2, 6, 1, 3, 5, 7});
  int even = 0, odd = 1;
  EXPECT_EQ(avl_find_linear(root_, &even, same_parity), datum(4));  // the root itself
  // The search visits 4, 2 and then 1, and stops there without reaching 5 or 7 on the right.
  EXPECT_EQ(avl_find_linear(root_, &odd, same_parity), datum(1));   // left before right
  int seven = 7;
  EXPECT_EQ(avl_find_linear(root_, &seven, compare_ints), datum(7));
  int none = 99;
  EXPECT_EQ(avl_find_linear(root_, &none, compare_ints), nullptr);
}

TEST_F(AvlTest, IncreasingInsertsStayBalanced) {
  for (int k = 1; k <= 1000; ++k)
    ASSERT_EQ(avl_insert(&root_, datum(k), compare_ints, avl_reject_duplicate), 0);
  // The AVL height limit for 1000 nodes is about 1.44 * log2(1002) = 14.4, hence 14 levels.
  // Without rebalancing, ascending keys would form a chain of 1000.
  EXPECT_LE(checked_height(), 14);
  std::vector<int> expected(1000);
  for (int k = 1; k <= 1000; ++k) expected[k - 1] = k;
  EXPECT_EQ(in_order(), expected);
}

TEST_F(AvlTest, RandomInsertsAndDeletesKeepOrderAndBalance) {
  // The fixed seed repeats the same run of operations, so a failure can be reproduced.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> key(0, 2000);
  std::set<int> model;
  for (int round = 0; round < 20000; ++round) {
    int k = key(rng);
    if (rng() % 2 == 0) {
      // The set predicts each result: its insert reports whether the key was new, and its erase
      // whether there was one to remove.
      int rc = avl_insert(&root_, datum(k), compare_ints, avl_reject_duplicate);
      EXPECT_EQ(rc, model.insert(k).second ? 0 : -1);
    } else {
      void* got = avl_delete(&root_, &k, compare_ints);
      EXPECT_EQ(got, model.erase(k) ? datum(k) : nullptr);
    }
    // The check walks the whole tree, so it runs only once in 500 rounds.
    if (round % 500 == 0) checked_height();
  }
  int height = checked_height();
  // An AVL tree of n nodes is at most 1.44 log2(n + 2) high.
  EXPECT_LE(height, 1.45 * std::log2(model.size() + 2));
  EXPECT_EQ(in_order(), std::vector<int>(model.begin(), model.end()));
  // Drains the tree in ascending order, always taking the smallest key, until the root must be
  // null.
  for (int k : std::vector<int>(model.begin(), model.end()))
    ASSERT_EQ(avl_delete(&root_, &k, compare_ints), datum(k));
  EXPECT_EQ(root_, nullptr);
}

int free_calls = 0;
void count_free(void*) { ++free_calls; }

TEST_F(AvlTest, FreeReleasesNodesAndOptionallyTheData) {
  insert_all({1, 2, 3, 4});
  free_calls = 0;
  // The callback runs once per node, four times here, and leaves the static data alone.
  avl_free(&root_, count_free);
  EXPECT_EQ(free_calls, 4);
  EXPECT_EQ(root_, nullptr);
}

TEST(TypedAvlTree, WrapsTheRoutines) {
  struct Item {
    int key;
  };
  TypedAvlTree<Item> tree([](const void* a, const void* b) {
    int x = static_cast<const Item*>(a)->key, y = static_cast<const Item*>(b)->key;
    return x - y;
  });
  // The items are destroyed before the tree, which was declared earlier. That does no harm, as the
  // tree's destructor frees its nodes without touching the data.
  Item items[] = {{3}, {1}, {2}};
  for (Item& it : items) EXPECT_EQ(tree.insert(&it), 0);
  Item dup{2};
  EXPECT_EQ(tree.insert(&dup), -1);
  Item key{1};
  EXPECT_EQ(tree.find(&key), &items[1]);
  std::vector<int> seen;
  tree.walk([&](Item* it) { seen.push_back(it->key); });
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(tree.remove(&key), &items[1]);
  EXPECT_EQ(tree.find(&key), nullptr);
  EXPECT_FALSE(tree.empty());
}

}  // namespace
}  // namespace quarvel
