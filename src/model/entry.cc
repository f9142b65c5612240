// Entries: reading either form of the attributes, packing and unpacking, copies.
#include "model/entry.h"

#include "model/text_case.h"

namespace quarvel {

std::optional<AttrRef> entry_find_attr(const Entry& e, std::string_view type) {
  if (entry_is_packed(e)) {
    AttrRef found;
    if (e.packed.find(type, &found)) return found;
    return std::nullopt;
  }
  if (const Attribute* a = attr_lookup(e.attrs.get(), type)) return attr_ref(*a);
  return std::nullopt;
}

bool entry_pack(Entry* e) {
  if (entry_is_packed(*e)) return true;
  // The list is freed only after the block has been built, so when packing fails the entry still
  // owns its list and readers go on using it.
  if (!PackedAttrs::pack(e->attrs.get(), &e->packed)) return false;
  e->attrs.reset();
  return true;
}

void entry_unpack(Entry* e) {
  if (!entry_is_packed(*e)) return;
  e->packed.unpack(&e->attrs);
  // An empty PackedAttrs makes entry_is_packed false again; without this, readers would keep using
  // the old block instead of the list.
  e->packed = PackedAttrs();
}

std::unique_ptr<Entry> entry_dup(const Entry& e) {
  auto copy = std::make_unique<Entry>();
  copy->dn = e.dn;
  copy->id = e.id;
  if (entry_is_packed(e)) {
    e.packed.unpack(&copy->attrs);
    return copy;
  }
  // link points at the null pointer that the next copy goes into, so appending keeps the source
  // order without walking the list.
  std::unique_ptr<Attribute>* link = &copy->attrs;
  for (const Attribute* a = e.attrs.get(); a != nullptr; a = a->next.get()) {
    *link = std::make_unique<Attribute>();
    (*link)->type = a->type;
    (*link)->values = a->values;
    (*link)->syntax = a->syntax;
    link = &(*link)->next;
  }
  return copy;
}

}  // namespace quarvel
