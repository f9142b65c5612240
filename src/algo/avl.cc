// AVL tree routines: recursive insertion and deletion with single and double
// rotations, binary and linear search.
#include "algo/avl.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace quarvel {

namespace {

// Sides are written as -1 (left) and +1 (right), the same values as the balance
// factor that leans to that side.
AvlNode** child_slot(AvlNode* node, int side) { return side < 0 ? &node->left : &node->right; }

// Makes the child of *pos on the given side the root of the subtree. Lifting the left
// child is a rotation to the right and the other way round. A missing node or child
// means the tree is corrupt: the process ends.
void lift(AvlNode** pos, int side) {
  AvlNode* top = *pos;
  AvlNode* child = top != nullptr ? *child_slot(top, side) : nullptr;
  if (child == nullptr) {
    fputs(side < 0 ? "RR error\n" : "RL error\n", stdout);
    fflush(stdout);
    exit(1);
  }
  *child_slot(top, side) = *child_slot(child, -side);
  *child_slot(child, -side) = top;
  *pos = child;
}

// Balances after a double rotation that lifted grand over node and child, where child
// stood on `side` of node; grand_balance is the grandchild's balance before.
void set_double_rotation_balances(AvlNode* node, AvlNode* child, AvlNode* grand, int grand_balance,
                                  int side) {
  if (grand_balance == side) {
    node->balance = static_cast<int8_t>(-side);
    child->balance = 0;
  } else if (grand_balance == 0) {
    node->balance = 0;
    child->balance = 0;
  } else {
    node->balance = 0;
    child->balance = static_cast<int8_t>(side);
  }
  grand->balance = 0;
}

// Rebalances *pos after its subtree on `side` grew one level. Sets *taller when the
// whole subtree at *pos grew.
void rebalance_grown(AvlNode** pos, int side, bool* taller) {
  AvlNode* node = *pos;
  if (node->balance == -side) {
    node->balance = 0;
    *taller = false;
    return;
  }
  if (node->balance == 0) {
    node->balance = static_cast<int8_t>(side);
    *taller = true;
    return;
  }
  AvlNode* child = *child_slot(node, side);
  if (child->balance == side) {
    lift(pos, side);
    node->balance = 0;
    child->balance = 0;
  } else {
    AvlNode* grand = *child_slot(child, -side);
    int grand_balance = grand != nullptr ? grand->balance : 0;
    lift(child_slot(node, side), -side);
    lift(pos, side);
    set_double_rotation_balances(node, child, grand, grand_balance, side);
  }
  *taller = false;
}

// Rebalances *pos after its subtree on `side` got one level shorter. Sets *shorter
// when the whole subtree at *pos got shorter.
void rebalance_shrunk(AvlNode** pos, int side, bool* shorter) {
  AvlNode* node = *pos;
  if (node->balance == side) {
    node->balance = 0;
    *shorter = true;
    return;
  }
  if (node->balance == 0) {
    node->balance = static_cast<int8_t>(-side);
    *shorter = false;
    return;
  }
  AvlNode* sibling = *child_slot(node, -side);
  if (sibling->balance == 0) {
    lift(pos, -side);
    node->balance = static_cast<int8_t>(-side);
    sibling->balance = static_cast<int8_t>(side);
    *shorter = false;
  } else if (sibling->balance == -side) {
    lift(pos, -side);
    node->balance = 0;
    sibling->balance = 0;
    *shorter = true;
  } else {
    AvlNode* grand = *child_slot(sibling, side);
    int grand_balance = grand != nullptr ? grand->balance : 0;
    lift(child_slot(node, -side), side);
    lift(pos, -side);
    set_double_rotation_balances(node, sibling, grand, grand_balance, -side);
    *shorter = true;
  }
}

int insert_at(AvlNode** pos, void* data, AvlCompare compare, AvlDuplicate duplicate, bool* taller) {
  AvlNode* node = *pos;
  *taller = false;
  if (node == nullptr) {
    node = new (std::nothrow) AvlNode{data, 0, nullptr, nullptr};
    if (node == nullptr) return -1;
    *pos = node;
    *taller = true;
    return 0;
  }
  int c = compare(data, node->data);
  if (c == 0) return duplicate(node->data, data);
  int side = c < 0 ? -1 : 1;
  int result = insert_at(child_slot(node, side), data, compare, duplicate, taller);
  if (*taller) rebalance_grown(pos, side, taller);
  return result;
}

// Unlinks the leftmost node of the subtree at *pos (which must not be empty) and
// returns it; sets *shorter when the subtree got shorter.
AvlNode* unlink_leftmost(AvlNode** pos, bool* shorter) {
  AvlNode* node = *pos;
  if (node->left == nullptr) {
    *pos = node->right;
    *shorter = true;
    return node;
  }
  AvlNode* leftmost = unlink_leftmost(&node->left, shorter);
  if (*shorter) rebalance_shrunk(pos, -1, shorter);
  return leftmost;
}

void* delete_at(AvlNode** pos, const void* key, AvlCompare compare, bool* shorter) {
  AvlNode* node = *pos;
  *shorter = false;
  if (node == nullptr) return nullptr;
  int c = compare(key, node->data);
  if (c != 0) {
    int side = c < 0 ? -1 : 1;
    void* found = delete_at(child_slot(node, side), key, compare, shorter);
    if (found != nullptr && *shorter) rebalance_shrunk(pos, side, shorter);
    return found;
  }
  void* result = node->data;
  if (node->left == nullptr || node->right == nullptr) {
    *pos = node->left != nullptr ? node->left : node->right;
    delete node;
    *shorter = true;
    return result;
  }
  // Two children: the in-order successor's data takes this node's place and the
  // successor's node is the one that leaves the tree.
  AvlNode* successor = unlink_leftmost(&node->right, shorter);
  node->data = successor->data;
  delete successor;
  if (*shorter) rebalance_shrunk(pos, 1, shorter);
  return result;
}

}  // namespace

int avl_insert(AvlTree* root, void* data, AvlCompare compare, AvlDuplicate duplicate) {
  bool taller = false;
  return insert_at(root, data, compare, duplicate != nullptr ? duplicate : avl_reject_duplicate,
                   &taller);
}

void* avl_delete(AvlTree* root, const void* key, AvlCompare compare) {
  bool shorter = false;
  return delete_at(root, key, compare, &shorter);
}

void* avl_find(AvlTree root, const void* key, AvlCompare compare) {
  while (root != nullptr) {
    int c = compare(key, root->data);
    if (c == 0) return root->data;
    root = c < 0 ? root->left : root->right;
  }
  return nullptr;
}

void* avl_find_linear(AvlTree root, const void* key, AvlCompare compare) {
  if (root == nullptr) return nullptr;
  if (compare(key, root->data) == 0) return root->data;
  void* found = avl_find_linear(root->left, key, compare);
  return found != nullptr ? found : avl_find_linear(root->right, key, compare);
}

int avl_reject_duplicate(void*, void*) { return -1; }

void avl_free(AvlTree* root, void (*free_data)(void*)) {
  AvlNode* node = *root;
  if (node == nullptr) return;
  avl_free(&node->left, free_data);
  avl_free(&node->right, free_data);
  if (free_data != nullptr) free_data(node->data);
  delete node;
  *root = nullptr;
}

}  // namespace quarvel
