// Attribute lists: type canonicalisation, merging values, lookup and removal.
#include "model/attr.h"

#include "model/entry.h"
#include "model/syntax.h"
#include "model/text_case.h"

namespace quarvel {

Attribute::~Attribute() {
  // Take the list apart one link at a time: each step detaches the following
  // attribute's own tail before destroying it.
  while (next) next = std::move(next->next);
}

std::string& attr_type_canonicalize(std::string& type) {
  if (ascii_caseeq(type, "surname")) type = "sn";
  for (char& c : type) c = ascii_tolower(c);
  return type;
}

namespace {

// The link that holds the first attribute of that type, or the empty link at the end.
std::unique_ptr<Attribute>* find_link(std::unique_ptr<Attribute>* link, std::string_view type) {
  while (*link && !ascii_caseeq((*link)->type, type)) link = &(*link)->next;
  return link;
}

// Creates the attribute for a type name as given, into an empty link.
void create_attribute(std::unique_ptr<Attribute>* link, std::string_view type) {
  auto attr = std::make_unique<Attribute>();
  attr->type = std::string(type);
  attr_type_canonicalize(attr->type);
  attr->syntax = attr_type_syntax(type);
  *link = std::move(attr);
}

}  // namespace

int attr_merge(Entry* entry, std::string_view type, const ValueArray& values) {
  entry_unpack(entry);  // changes are made to the listed form
  std::unique_ptr<Attribute>* link = find_link(&entry->attrs, type);
  if (!*link) create_attribute(link, type);
  return values_append(&(*link)->values, values);
}

int attr_merge_counted(Entry* entry, std::string_view type,
                       std::span<const std::string_view> values, AttrMergeRun* run,
                       AttrLoadIndex* load) {
  // Entries with fewer attributes than this are searched along the list.
  constexpr size_t kIndexFrom = 32;
  AttrIndex* index = load != nullptr ? load->index_.get() : nullptr;
  if (run->cursor == nullptr) {
    entry_unpack(entry);  // changes are made to the listed form
    run->cursor = index != nullptr ? index->find_link(type) : find_link(&entry->attrs, type);
    run->stored = *run->cursor ? (*run->cursor)->values.size() : 0;
    run->capacity = *run->cursor ? (*run->cursor)->values.capacity() : 0;
  }
  if (!*run->cursor) {
    create_attribute(run->cursor, type);
    if (index != nullptr) {
      index->note_created(run->cursor->get());
    } else if (load != nullptr && ++load->created_ >= kIndexFrom) {
      load->index_ = std::make_unique<AttrIndex>(load->entry_);
    }
  }
  values_append_counted(&(*run->cursor)->values, values, run->stored, &run->capacity);
  run->stored += values.size();
  return 0;
}

Attribute* attr_lookup(Attribute* first, std::string_view type) {
  for (Attribute* a = first; a != nullptr; a = a->next.get()) {
    if (ascii_caseeq(a->type, type)) return a;
  }
  return nullptr;
}

const Attribute* attr_lookup(const Attribute* first, std::string_view type) {
  return attr_lookup(const_cast<Attribute*>(first), type);
}

int attr_remove(std::unique_ptr<Attribute>* first, std::string_view type) {
  std::unique_ptr<Attribute>* link = find_link(first, type);
  if (!*link) return 1;
  std::unique_ptr<Attribute> removed = std::move(*link);
  *link = std::move(removed->next);
  return 0;
}

namespace {

std::string lower_key(std::string_view type) {
  std::string key(type);
  for (char& c : key) c = ascii_tolower(c);
  return key;
}

}  // namespace

AttrIndex::AttrIndex(Entry* entry) : entry_(entry) {
  entry_unpack(entry);  // changes are made to the listed form
  for (Attribute* a = entry->attrs.get(); a != nullptr; a = a->next.get()) link_new(a);
}

void AttrIndex::link_new(Attribute* attr) {
  prev_[attr] = tail_;
  tail_ = attr;
  Slot& slot = types_[lower_key(attr->type)];
  if (slot.count++ == 0) slot.first = attr;
}

Attribute* AttrIndex::lookup(std::string_view type) {
  auto it = types_.find(lower_key(type));
  return it == types_.end() ? nullptr : it->second.first;
}

std::unique_ptr<Attribute>* AttrIndex::find_link(std::string_view type) {
  Attribute* a = lookup(type);
  Attribute* before = a != nullptr ? prev_[a] : tail_;
  return before != nullptr ? &before->next : &entry_->attrs;
}

int AttrIndex::merge(std::string_view type, const ValueArray& values) {
  Attribute* a = lookup(type);
  if (a == nullptr) {
    std::unique_ptr<Attribute>* link = tail_ != nullptr ? &tail_->next : &entry_->attrs;
    create_attribute(link, type);
    a = link->get();
    link_new(a);
  }
  if (auto it = keys_.find(a); it != keys_.end()) {
    for (const OctetString& v : values) {
      if (!v.empty()) it->second.insert(value_equality_key(v, a->syntax));
    }
  }
  return values_append(&a->values, values);
}

int AttrIndex::value_lookup(const Attribute* a, const OctetString& v) {
  // Small attributes are searched as they are.
  constexpr size_t kDirect = 8;
  auto it = keys_.find(a);
  if (it == keys_.end()) {
    if (a->values.size() <= kDirect) {
      return quarvel::value_lookup(a->values, v, a->syntax, VALUE_CANON_A | VALUE_CANON_B);
    }
    std::unordered_set<OctetString>& keys = keys_[a];
    for (const OctetString& stored : a->values) keys.insert(value_equality_key(stored, a->syntax));
    it = keys_.find(a);
  }
  return it->second.count(value_equality_key(v, a->syntax)) != 0 ? 0 : 1;
}

int AttrIndex::remove(std::string_view type) {
  auto it = types_.find(lower_key(type));
  if (it == types_.end()) return 1;
  Attribute* a = it->second.first;
  Attribute* before = prev_[a];
  Attribute* after = a->next.get();
  if (after != nullptr) prev_[after] = before;
  if (tail_ == a) tail_ = before;
  prev_.erase(a);
  keys_.erase(a);
  if (--it->second.count == 0) {
    types_.erase(it);
  } else {
    // Another attribute of the same type (a "surname" merged next to an "sn") now
    // comes first; such repeats are rare, so it is looked for along the list.
    it->second.first = attr_lookup(after, a->type);
  }
  std::unique_ptr<Attribute>* link = before != nullptr ? &before->next : &entry_->attrs;
  std::unique_ptr<Attribute> removed = std::move(*link);
  *link = std::move(removed->next);
  return 0;
}

}  // namespace quarvel
