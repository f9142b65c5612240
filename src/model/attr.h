// Attributes of an entry: the Attribute record and the operations on attribute lists.
// The operations that change an entry work on its listed form: given a packed entry
// (see entry.h) they unpack it first.
//
// An entry's attributes form a singly linked list in order of creation: each
// Attribute owns the next one. A new attribute is always appended at the end, so the
// list keeps the order in which types were first added. Walk it with
//   for (Attribute* a = entry->attrs.get(); a != nullptr; a = a->next.get())
// Attribute pointers stay valid while other attributes are added or removed.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "ber/octet_string.h"
#include "model/value.h"

namespace quarvel {

struct Entry;

struct Attribute {
  Attribute() = default;
  // Frees the rest of the list after this one too, without deep recursion.
  ~Attribute();
  Attribute(const Attribute&) = delete;
  Attribute& operator=(const Attribute&) = delete;

  std::string type;                      // canonical form (attr_type_canonicalize)
  ValueArray values;                     // may be empty
  int syntax = ValueSyntax::CaseIgnore;  // attr_type_syntax of the name it was created with
  std::unique_ptr<Attribute> next;       // null ends the list
};

// Canonicalises a type name in place and returns it: "surname" (any case) becomes
// "sn", then ASCII upper-case letters become lower case; other bytes stay.
std::string& attr_type_canonicalize(std::string& type);

// Adds copies of the non-empty values to the entry's first attribute whose type
// equals type ignoring case, creating it at the end of the list when there is none:
// its type is the canonicalised name and its syntax attr_type_syntax of the name as
// given. The name is compared as given, so merging "surname" into an entry that has
// "sn" appends a second "sn" attribute. An attribute is created even when no value
// is added. Returns 0.
int attr_merge(Entry* entry, std::string_view type, const ValueArray& values);

// The state kept by the loader of stored entries for one run of consecutive values of
// one type; reset (value-initialised) whenever the type changes.
struct AttrMergeRun {
  std::unique_ptr<Attribute>* cursor = nullptr;  // the link holding the run's attribute
  size_t stored = 0;                             // values the attribute holds
  size_t capacity = 0;                           // room reserved in its value array
};

// The fast form of attr_merge for loading an entry value by value. On the run's first
// call it finds the attribute as attr_merge does (or the empty link after the last
// attribute, where it creates it as attr_merge would); if the attribute already holds
// values, the run continues after them, so a type that comes back after another type
// keeps every value. Then the values are appended with values_append_counted and
// run->stored advanced by their number. Values reaching here are never empty.
// Returns 0.
// With load (one per entry being loaded, made before its first value), the run's
// attribute is found through an index once the entry has many attributes, so that an
// entry of many types loads in proportion to its size.
class AttrLoadIndex;
int attr_merge_counted(Entry* entry, std::string_view type,
                       std::span<const std::string_view> values, AttrMergeRun* run,
                       AttrLoadIndex* load = nullptr);

// The first attribute of the list starting at first whose type equals type ignoring
// case, or null.
Attribute* attr_lookup(Attribute* first, std::string_view type);
const Attribute* attr_lookup(const Attribute* first, std::string_view type);

// Unlinks and destroys the first attribute of the list at *first whose type equals
// type ignoring case. Returns 0 when one was removed, 1 (nothing changed) when none.
int attr_remove(std::unique_ptr<Attribute>* first, std::string_view type);

// Look-ups by type into one entry's attribute list, for code that makes many changes
// to the same entry: lookup, merge and remove do what attr_lookup, attr_merge and
// attr_remove do (same list, same order, same results) at a constant cost each, after
// one pass over the list when the index is made. While an index is in use, the
// entry's list must change only through it.
class AttrIndex {
 public:
  explicit AttrIndex(Entry* entry);
  Attribute* lookup(std::string_view type);
  int merge(std::string_view type, const ValueArray& values);
  int remove(std::string_view type);
  // value_lookup(a->values, v, a->syntax, both flags) for an attribute of the entry,
  // through a set of the values' equality keys made at the first call and kept up to
  // date by merge.
  int value_lookup(const Attribute* a, const OctetString& v);
  // Forgets what value_lookup keeps for a; for code that changes its values itself.
  void values_changed(const Attribute* a) { keys_.erase(a); }
  // The link holding the first attribute of the type, or the empty link after the
  // last attribute when there is none.
  std::unique_ptr<Attribute>* find_link(std::string_view type);
  // Records an attribute just created in the empty link after the last one.
  void note_created(Attribute* a) { link_new(a); }

 private:
  struct Slot {
    Attribute* first = nullptr;  // first attribute of the type in the list
    size_t count = 0;            // attributes of the type in the list
  };
  void link_new(Attribute* attr);
  Entry* entry_;
  Attribute* tail_ = nullptr;
  std::unordered_map<std::string, Slot> types_;            // key: the type in lower case
  std::unordered_map<const Attribute*, Attribute*> prev_;  // null for the first
  std::unordered_map<const Attribute*, std::unordered_set<OctetString>> keys_;
};

// See attr_merge_counted.
class AttrLoadIndex {
 public:
  explicit AttrLoadIndex(Entry* entry) : entry_(entry) {}

 private:
  friend int attr_merge_counted(Entry*, std::string_view, std::span<const std::string_view>,
                                AttrMergeRun*, AttrLoadIndex*);
  Entry* entry_;
  size_t created_ = 0;
  std::unique_ptr<AttrIndex> index_;  // made once created_ reaches a threshold
};

}  // namespace quarvel
