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
  std::unique_ptr<Attribute>* link = find_link(&entry->attrs, type);
  if (!*link) create_attribute(link, type);
  return values_append(&(*link)->values, values);
}

int attr_merge_counted(Entry* entry, std::string_view type,
                       std::span<const std::string_view> values, AttrMergeRun* run) {
  if (run->cursor == nullptr) {
    run->cursor = find_link(&entry->attrs, type);
    run->stored = *run->cursor ? (*run->cursor)->values.size() : 0;
    run->capacity = *run->cursor ? (*run->cursor)->values.capacity() : 0;
  }
  if (!*run->cursor) create_attribute(run->cursor, type);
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

}  // namespace quarvel
