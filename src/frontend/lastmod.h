// The last-modification attributes the update handlers add: who made or changed an
// entry and when.
#pragma once

#include <string>
#include <vector>

namespace quarvel {

struct Entry;
struct Modification;
struct Operation;

// Replaces the entry's creatorsname and createtimestamp attributes: creatorsname is
// the operation's bound DN ("NULLDN" when anonymous), createtimestamp the cached clock
// in UTC, "%y%m%d%H%M%SZ" (see model/timestamp.h).
void add_created_attrs(Operation* op, Entry* entry);

// Drops every modifytimestamp and modifiersname item of the list, wherever it stands,
// and puts in front replacements of both: the list then starts with modifytimestamp,
// then modifiersname (values as in add_created_attrs). The two new items are marked
// server_added.
void add_lastmods(Operation* op, std::vector<Modification>* mods);

// The same with the value of modifiersname given ("NULLDN" for anonymous is the
// caller's to choose).
void add_lastmods_as(const std::string& modifier, std::vector<Modification>* mods);

// The UTC stamp of the cached clock, "%y%m%d%H%M%SZ".
std::string lastmod_timestamp();

}  // namespace quarvel
