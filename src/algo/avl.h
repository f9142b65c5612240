// A height-balanced binary search tree (AVL) of caller data pointers.
//
// The tree orders opaque data pointers with a compare function supplied on every call
// and never owns or frees the data: it only links it. It indexes an ldbm database's
// index definitions.
//
// An AvlTree is the root pointer, null when empty. The owner keeps it in a variable and
// passes its address to the routines that may change the root (avl_insert,
// avl_delete, avl_free) and its value to those that only search.
//
// REQUIRES: external synchronization; the tree takes no lock.
#pragma once

#include <cstdint>
#include <utility>

namespace quarvel {

// One tree node, one heap block each. Internal to the tree routines; visible so that
// AvlTree can be a plain pointer and a test can check the balance invariant.
struct AvlNode {
  void* data;
  int8_t balance;  // -1: left subtree one level taller, 0: equal, +1: right taller
  AvlNode* left;   // data that compare lower
  AvlNode* right;  // data that compare higher
};

using AvlTree = AvlNode*;

// Compares (key or new data, node data): negative when the first sorts before the
// second, 0 when equal, positive after.
using AvlCompare = int (*)(const void* key, const void* data);
// Called by avl_insert with (data already in the tree, new data) when the two compare
// equal; its result becomes avl_insert's result.
using AvlDuplicate = int (*)(void* existing, void* new_data);

// Links data into the tree. Returns 0 when it was linked in a new node, -1 when no
// memory was left for the node (the tree is unchanged). When equal data is already in
// the tree nothing is linked and the result is duplicate(existing, data); a null
// duplicate function acts as avl_reject_duplicate.
int avl_insert(AvlTree* root, void* data, AvlCompare compare, AvlDuplicate duplicate);

// Unlinks the node that compares equal to key and frees it. Returns its data (which is
// not freed), or null when no node matched; then nothing changes.
void* avl_delete(AvlTree* root, const void* key, AvlCompare compare);

// Returns the data that compares equal to key by binary descent, or null.
void* avl_find(AvlTree root, const void* key, AvlCompare compare);

// Returns the data of the first node in pre-order (node, left subtree, right subtree)
// for which compare(key, data) is 0, or null. The compare function need not agree with
// the tree's order: it serves lookups by a secondary key. O(n).
void* avl_find_linear(AvlTree root, const void* key, AvlCompare compare);

// The duplicate function that makes avl_insert refuse equal data: always -1.
int avl_reject_duplicate(void* existing, void* new_data);

// Frees every node and leaves *root null. When free_data is given it is called once on
// each node's data first (for owners that keep their records only in the tree).
void avl_free(AvlTree* root, void (*free_data)(void*));

// Calls visit(data) for every node in ascending order. visit must not change the tree.
template <typename Visit>
void avl_walk(AvlTree root, Visit&& visit) {
  if (root == nullptr) return;
  avl_walk(root->left, visit);
  visit(root->data);
  avl_walk(root->right, visit);
}

// A thin typed view over one AvlTree with a fixed compare function. It frees its nodes
// (never the data) when destroyed. Not copyable.
template <typename T>
class TypedAvlTree {
 public:
  explicit TypedAvlTree(AvlCompare compare) : compare_(compare) {}
  ~TypedAvlTree() { avl_free(&root_, nullptr); }
  TypedAvlTree(const TypedAvlTree&) = delete;
  TypedAvlTree& operator=(const TypedAvlTree&) = delete;

  // As avl_insert.
  int insert(T* data, AvlDuplicate duplicate = avl_reject_duplicate) {
    return avl_insert(&root_, data, compare_, duplicate);
  }
  // As avl_delete: the unlinked data, or null.
  T* remove(const void* key) { return static_cast<T*>(avl_delete(&root_, key, compare_)); }
  T* find(const void* key) const { return static_cast<T*>(avl_find(root_, key, compare_)); }
  T* find_linear(const void* key, AvlCompare compare) const {
    return static_cast<T*>(avl_find_linear(root_, key, compare));
  }
  template <typename Visit>
  void walk(Visit&& visit) const {
    avl_walk(root_, [&](void* d) { visit(static_cast<T*>(d)); });
  }
  // Unlinks every node; free_data as for avl_free.
  void clear(void (*free_data)(void*) = nullptr) { avl_free(&root_, free_data); }
  bool empty() const { return root_ == nullptr; }
  AvlTree root() const { return root_; }

 private:
  AvlTree root_ = nullptr;
  AvlCompare compare_;
};

}  // namespace quarvel
