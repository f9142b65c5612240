// Attribute indexes: the keys written into an indexed attribute's file for the values
// of an entry, and reading the ID list of one key or one substring piece.
//
// Every indexed attribute type has one B-tree file in the database folder, named after
// the canonical type ("cn" -> cn.db2; the pseudo-attribute dn holds every entry's
// normalised DN). Its keys are NUL-terminated texts, a kind prefix and a piece:
//   presence     "*"                      whatever the value
//   equality     "=" canonical value
//   approximate  "~" phonetic code         one key per word of the canonical value
//   substring    "*^" first 2 characters, "*" last 2 characters "$", and "*" followed
//                by every run of 3 consecutive characters
// The value under a key is the ID list of the entries that produced it. Values are
// canonicalised for the syntax first, so a Telephone value "1-2 3" gives the keys of
// "123". Binary attributes are indexed for presence only.
//
// Keys only ever gain ids: deleted and replaced values keep their keys, so a reader
// gets a superset of the entries that hold a value and must test each one.
//
// A type is used as a file name only when it is a plain attribute type name (letters,
// digits and hyphens, or a numeric object identifier with dots), is not the name of
// one of the entry store's own files (id2entry, dn2id), and fits a path. Any other
// type counts as not indexed.
//
// Writes belong to the transaction the caller passes (ldbm_txn.h); it is flushed once
// at its end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/ldbm/dbcache.h"
#include "backend/ldbm/idlist.h"
#include "ber/octet_string.h"
#include "model/entry_id.h"
#include "model/modification.h"

namespace quarvel {

struct Backend;
struct Entry;
struct LdbmPrivate;
struct LdbmTxn;

// The prefix character of the keys of one index kind (INDEX_EQUALITY '=',
// INDEX_APPROX '~', INDEX_SUBSTRING '*'); 0 for INDEX_PRESENCE and any other value.
char index_key_prefix(int kind);

// The index kinds (IndexMask) and the ValueSyntax to use for an attribute type: those
// of the definition named like the type (ignoring case), else of the "default"
// definition with the type's own syntax, else mask 0 (not indexed). A Binary type
// keeps only the presence kind; a type that cannot name a file gets mask 0.
void index_masks_for(LdbmPrivate* li, std::string_view type, int* mask, int* syntax);

// True when the canonical type may name an index file of the database (see above).
bool index_type_is_file_name(const LdbmPrivate* li, std::string_view type);

// Receives one NUL-terminated key (its size counts the NUL); the view lasts for the call.
using IndexKeyVisitor = std::function<void(std::string_view key)>;
// Receives the canonical type naming the index file and one key of it.
using IndexEntryKeyVisitor = std::function<void(std::string_view file, std::string_view key)>;

// Calls visit with every key index_write_values writes for the values of one type, in
// the same order (a key can come more than once), and returns the canonical type that
// names the file; the empty text, without a call, when the type is not indexed.
std::string index_value_keys(LdbmPrivate* li, std::string_view type, const ValueArray& values,
                             const IndexKeyVisitor& visit);

// Calls visit with every key index_write_entry writes for the entry (its DN as the
// pseudo-attribute dn, then each attribute), with the file it goes to.
void index_entry_keys(LdbmPrivate* li, const Entry* e, const IndexEntryKeyVisitor& visit);

// Writes the keys of the entry's normalised DN (as the pseudo-attribute dn) and of
// every attribute, under the entry's id, inside txn, the types in the order of their
// names and each type's keys in key order (see index_write_mods). Returns 0, or the
// first failure of index_write_values (a file that cannot be opened): the entry is then
// not to be stored, since searches by the keys left out would miss it.
int index_write_entry(Backend* be, LdbmTxn* txn, const Entry* e);

// Writes the keys of the values that add and replace modifications bring; deletes
// write nothing. The types are written in the order of their names (as by
// index_write_entry), each type's keys in key order, so that concurrent updates lock
// the pages they share in one order. Returns 0, or the first non-zero
// index_write_values result.
int index_write_mods(Backend* be, LdbmTxn* txn, const std::vector<Modification>& mods, EntryId id);

// Writes the keys of the values of one type under id. Returns 0 (also when the type is
// not indexed), or -1 when the type's index file cannot be opened. Failures of single
// key writes are not reported.
// new_id: id is a new entry's, listed under no key yet (see idlist_add_in_txn).
int index_write_values(Backend* be, LdbmTxn* txn, std::string_view type, const ValueArray& values,
                       EntryId id, bool new_id = false);

// Adds id under the key of kind and piece in the open index file; the piece ends at
// its first NUL. Returns the idlist_add_to_key result.
int index_write_key(Backend* be, DbCacheSlot* slot, LdbmTxn* txn, std::string_view type, int kind,
                    std::string_view piece, EntryId id);

// The ID list under the key of kind and piece (already canonical; it ends at its first
// NUL) in the type's index. All-IDs when the type is not indexed for the kind; null
// when the key does not exist or the file cannot be opened.
IdListPtr index_read_key(Backend* be, std::string_view type, int kind, std::string_view piece);

// The entries whose values of the type may contain the piece: anchor '^' at the
// start, '$' at the end, 0 anywhere: the intersection of the anchored key of the
// first or last 2 characters and the keys of every run of 3 characters. Null when some
// key has no ids or the lists do not meet; all-IDs when the piece is too short for a
// key (under 2 characters anchored, under 3 otherwise).
IdListPtr index_read_substring(Backend* be, std::string_view type, std::string_view piece,
                               char anchor);

}  // namespace quarvel
