// The pieces shared by the update operations of the ldbm database (add, delete,
// modify, rename) and its compare: how one modification item changes an entry, entry
// copies, the values named by an RDN, and how an update answers.
//
// How an update runs (ldbm_add, ldbm_delete, ldbm_modify, ldbm_modrdn in ldbm.h):
//   - updates of different entries run at the same time, each in a transaction of its
//     own (ldbm_txn.h) made for the run of its body and passed to every write; those
//     that touch the same entry, or an entry and its parent, run one after another:
//     each locks the names it touches (UpdateNames) for its whole run, and Berkeley
//     DB's page locks order the writes of the others (an ID list's read-modify-write
//     takes its key's write lock when it reads);
//   - a body reads outside its transaction only before its first write: the look-ups of
//     the entry, its parent, a rename's new name and new parent (dn_lookup_entry), the
//     leaf check of a delete or rename (children_exist, with id2entry_fetch below it),
//     the access checks and the schema check all come first, while the transaction holds
//     no page lock and no file. A read made later without the transaction would wait, as
//     a locker of its own, for the body's own page locks (or for an update that waits
//     for them), a wait Berkeley DB's deadlock detector cannot see, and hang; every read
//     after the first write (the read-modify-write of an ID list) goes through the
//     transaction. Files a body opens are files no transaction holds, so their open
//     waits for no page lock either;
//   - a body whose transaction was chosen to break a deadlock between updates is
//     undone and run again, at most LDBM_UPDATE_ATTEMPTS times in all; the last
//     failure is answered as any failed write is (operationsError);
//   - the body commits its transaction and makes its change visible in the entry cache
//     in the commit's turn, under the same lock (LdbmTxn::on_commit), or ldbm_run_update
//     commits after a successful body; a body that fails leaves it to be aborted as a
//     whole. The commit takes the update's turn in the replication log, so records, and
//     what the cache shows, follow the order of the commits;
//   - modify and rename work on a private copy of the cached entry; the copy replaces
//     the cached entry only after its id2entry record is written, so a failure leaves
//     cache and entry records as they were, and readers keep the entry they hold;
//   - before anything is written it asks ldbm_update_refusal (dbenv.h) whether the
//     database takes updates now: below the disk reserve it answers unwillingToPerform
//     "the database disk is full", after a failure the library cannot recover from
//     operationsError;
//   - the commit reaches the disk (the log is flushed) after the names are unlocked and
//     before the result is sent; one flush serves every commit made before it; a
//     failed write, commit or flush is answered with operationsError (1).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/request.h"
#include "ber/octet_string.h"
#include "model/entry.h"
#include "model/modification.h"
#include "model/result_codes.h"

namespace quarvel {

struct Backend;
struct LdbmTxn;

// Adds the item's values to the entry. Returns 20 (nothing changed) when the entry
// has the attribute and one of the values equals one of its values (both
// canonicalised for the attribute's syntax), else 0. An item without non-empty values
// changes nothing.
int apply_add_values(Entry* e, const Modification& mod);

// Without values (absent or an empty list): removes the whole attribute; 16 when the
// entry has none. With values: removes, for each value in order, the first stored
// value equal to it (both canonicalised); 16 when the entry lacks the attribute or a
// value is not found (values removed before it stay removed). An attribute whose last
// value goes is removed, as a stored entry cannot keep an attribute without values.
int apply_delete_values(Entry* e, const Modification& mod);

// Replaces every value of the attribute with the item's values; an absent attribute
// is created, and an item without non-empty values just removes the attribute.
// Returns 0.
int apply_replace_values(Entry* e, const Modification& mod);

// The same three, through an index of the entry's attributes, for many items applied
// to one entry: each then costs what its own values cost, not the entry's size.
int apply_add_values(AttrIndex* attrs, const Modification& mod);
int apply_delete_values(AttrIndex* attrs, const Modification& mod);
int apply_replace_values(AttrIndex* attrs, const Modification& mod);

// The type=value assertions of the first RDN of a DN (or of an RDN alone), types
// canonicalised, values with their quotes and escaping backslashes removed. Empty
// for a name without "=" (the dotted and at-sign forms).
std::vector<std::pair<std::string, OctetString>> rdn_assertions(const std::string& dn);

// The answer of one ldbm update or compare, sent once the work is done.
struct UpdateResult {
  int code = LDAP_SUCCESS;
  std::optional<std::string> matched;  // nullopt: no matched DN
  const char* text = nullptr;          // null: no text
  bool send = true;                    // false after abandon: nothing is sent
};

inline UpdateResult ldbm_result(int code, std::optional<std::string> matched, const char* text) {
  UpdateResult r;
  r.code = code;
  r.matched = std::move(matched);
  r.text = text;
  return r;
}

// The answer when an abandoned operation stops: nothing is sent.
inline UpdateResult ldbm_no_result() {
  UpdateResult r;
  r.code = -1;
  r.send = false;
  return r;
}

// Sends the result through the responder, unless r.send is false.
void ldbm_send_result(Responder& reply, const UpdateResult& r);

// How often a body may run before its deadlock is answered as a failure.
inline constexpr int LDBM_UPDATE_ATTEMPTS = 8;

// The names one update locks for its whole run, by their normalised DNs: `own` are
// changed by it (the entry, a rename's new name), `parents` gain a child (an add's
// parent, a move's new parent). Two updates wait for each other only where one's own
// name is the other's own name or parent; adds below one parent run side by side.
struct UpdateNames {
  std::vector<std::string> own;
  std::vector<std::string> parents;
};

// The names of an add of ndn (the entry and its parent in the database).
UpdateNames ldbm_add_names(Backend* be, const std::string& ndn);

// Runs one update: locks its names, and in a new transaction runs body (which is given
// the LdbmTxn and returns the UpdateResult), commits or aborts, and runs it again after
// a deadlock (see above); then unlocks, waits for the commit to reach the disk and
// sends the result. The transaction's may_retry says whether another run may follow
// (a body that consumes its input keeps it for that run). Returns 0 when success was
// sent, -1 otherwise.
template <typename Body>
int ldbm_run_update(Backend* be, Responder& reply, const UpdateNames& names, Body&& body);

// Puts copy, whose id2entry record has just been written with copy's content, into
// the cache in the place of old (the cached entry with the same id, which the caller
// still holds and gives back afterwards). Takes ownership of copy, which is released
// to the cache. A lookup in between finds neither and reads the record, which is
// copy's; a reader that read the record before the change cannot cache it, as the
// removal of old is counted (entry_cache_offer).
void ldbm_install_copy(Backend* be, Entry* old, std::unique_ptr<Entry> copy);

// Commits txn and, in the commit's turn (LdbmTxn::on_commit), puts copy into the cache
// in the place of old (ldbm_install_copy). Returns ldbm_txn_commit's result; copy is
// destroyed when the commit fails.
int ldbm_commit_installing(Backend* be, LdbmTxn* txn, Entry* old, std::unique_ptr<Entry> copy);

// Implementation of ldbm_run_update's locking and transaction around a plain function.
UpdateResult ldbm_update_locked(Backend* be, Responder& reply, const UpdateNames& names,
                                UpdateResult (*body)(void*, LdbmTxn*), void* arg);

template <typename Body>
int ldbm_run_update(Backend* be, Responder& reply, const UpdateNames& names, Body&& body) {
  UpdateResult r = ldbm_update_locked(
      be, reply, names,
      [](void* arg, LdbmTxn* txn) {
        return (*static_cast<std::remove_reference_t<Body>*>(arg))(txn);
      },
      &body);
  ldbm_send_result(reply, r);
  return r.send && r.code == LDAP_SUCCESS ? 0 : -1;
}

}  // namespace quarvel
