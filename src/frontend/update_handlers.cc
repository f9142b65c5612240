// The update and compare request handlers: decoding, logging, refusals, the
// last-modification attributes, password hashing, the hand-over to the database and
// the replication record of a successful change.
//
// Request layouts (LDAP version 2):
//   add      [APPLICATION 8] { dn, SEQUENCE OF { type, SET OF value } }
//   delete   [APPLICATION 10] dn
//   modify   [APPLICATION 6] { dn, SEQUENCE OF { ENUMERATED op, { type, SET OF value } } }
//   modrdn   [APPLICATION 12] { dn, newrdn, BOOLEAN deleteoldrdn }
//   compare  [APPLICATION 14] { dn, { type, value } }
#include <strings.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend.h"
#include "backend/replog.h"
#include "ber/ber.h"
#include "filter/filter.h"
#include "frontend/connection.h"
#include "frontend/handlers.h"
#include "frontend/lastmod.h"
#include "frontend/operation.h"
#include "frontend/responder.h"
#include "frontend/result.h"
#include "frontend/tls_policy.h"
#include "model/attr.h"
#include "model/attr_desc.h"
#include "model/dn.h"
#include "model/entry.h"
#include "model/modification.h"
#include "model/password.h"
#include "model/result_codes.h"
#include "model/settings.h"
#include "model/syntax.h"
#include "model/text_case.h"
#include "model/timestamp.h"
#include "model/value.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/log_escape.h"

namespace quarvel {

namespace {

constexpr const char* PASSWORD_TYPE = "userpassword";

// The value written for the requester in creatorsname and modifiersname.
std::string requester_name(const Operation* op) { return op->dn.empty() ? "NULLDN" : op->dn; }

// The database for an update of the normalised DN, or null after sending the refusal:
// none holds it, it lacks the operation, it is a replica and the requester is not its
// update DN, or it is read-only ("readonly on"); or the connection has no TLS and
// "requiretls on" asks for it.
template <typename Slot>
Backend* choose_update_backend(Connection* conn, Operation* op, const std::string& ndn,
                               Slot Backend::*slot) {
  if (refuse_without_tls(conn, op, connection_answer_version(conn), "an update")) {
    return nullptr;
  }
  Backend* be = backend_select_or_refer(conn, op, ndn);
  if (be == nullptr) return nullptr;
  if (be->*slot == nullptr) {
    send_ldap_result(conn, op, LDAP_UNWILLING_TO_PERFORM, nullptr, "Function not implemented");
    return nullptr;
  }
  if (be->update_dn && strcasecmp(be->update_dn->c_str(), op->dn.c_str()) != 0) {
    send_ldap_result(conn, op, LDAP_PARTIAL_RESULTS, nullptr, referral_text());
    return nullptr;
  }
  if (be->read_only) {
    send_ldap_result(conn, op, LDAP_UNWILLING_TO_PERFORM, nullptr, "database is read-only");
    return nullptr;
  }
  return be;
}

// Whether the database's creation and modification attributes are kept by this server:
// its own lastmod setting, else the global one; never on a replica.
bool lastmods_apply(const Backend* be) {
  if (be->update_dn) return false;
  return be->lastmod == 1 || (be->lastmod == 0 && global_lastmod == 1);
}

// Whether the requester may set the last-modification attributes itself: only the
// database's root DN and (on a replica, where nobody else gets this far) its update DN
// may; for everyone else the server alone writes them.
bool may_send_lastmods(const Backend* be, const Operation* op) {
  return be->update_dn.has_value() || backend_is_root_dn(be, &op->dn);
}

// Whether two normalised DNs name the same entry (case aside).
bool same_dn(std::string a, std::string b) {
  return dn_normalize_upper(a) == dn_normalize_upper(b);
}

// Whether the request comes from the update DN of the replica that holds the DN.
bool from_update_dn(const std::string& ndn, const Operation* op) {
  const Backend* be = backend_select(ndn);
  return be != nullptr && be->update_dn && strcasecmp(be->update_dn->c_str(), op->dn.c_str()) == 0;
}

bool is_lastmod_type(std::string_view type) {
  for (const char* t : {"creatorsname", "createtimestamp", "modifiersname", "modifytimestamp"}) {
    if (ascii_caseeq(type, t)) return true;
  }
  return false;
}

// Sends the refusal of an update naming a type no entry can hold.
void refuse_type(Connection* conn, Operation* op, const std::string& type) {
  debug_log(LOG_ANY, "invalid attribute type in request (%zu bytes)\n", type.size());
  send_ldap_result(conn, op, LDAP_UNDEFINED_TYPE, nullptr, "invalid attribute type");
}

void refuse_lastmods(Connection* conn, Operation* op) {
  send_ldap_result(conn, op, LDAP_CONSTRAINT_VIOLATION, nullptr,
                   "only the server sets the last-modification attributes");
}

// Replaces each clear-text password value by its storage form. Returns false when a
// value could not be hashed (the values are then partly replaced).
bool hash_passwords(ValueArray* values) {
  for (OctetString& v : *values) {
    std::string stored = password_for_storage(v);
    if (stored.empty() && !v.empty()) {
      debug_log(LOG_ANY, "could not hash a userpassword value\n");
      return false;
    }
    v = std::move(stored);
  }
  return true;
}

// An empty value has no stored form and no form in the replication log: it is
// refused, not dropped while the rest of the change is made. Returns true after
// sending the refusal.
bool refuse_empty_value(Connection* conn, Operation* op, const std::string& type,
                        const ValueArray& values) {
  for (const OctetString& v : values) {
    if (v.empty()) {
      std::string text = "empty value of \"" + type + "\"";
      send_ldap_result(conn, op, LDAP_INVALID_ATTRIBUTE_SYNTAX, nullptr, text.c_str());
      return true;
    }
  }
  return false;
}

// Hands the record of the change to the replication log, after checking that it reads
// back as this change and can be sent to the replicas. Returns false after sending
// the refusal (nothing is changed then).
bool set_replog_record(Connection* conn, Operation* op, Backend* be, const std::string& dn,
                       std::string change_lines) {
  if (!replog_configured(be)) return true;
  if (!replog_backlog_drained()) {
    send_ldap_result(conn, op, LDAP_UNWILLING_TO_PERFORM, nullptr,
                     "the replication log cannot be written");
    return false;
  }
  std::string why;
  if (int code = replog_check_change(dn, change_lines, &why); code != LDAP_SUCCESS) {
    send_ldap_result(conn, op, code, nullptr, why.c_str());
    return false;
  }
  replog_pending_set(&op->update.record, be, dn, std::move(change_lines));
  return true;
}

// The request could not be decoded: logged and answered protocolError with the text.
void refuse_undecodable(Connection* conn, Operation* op, const char* text) {
  debug_log(LOG_ANY, "ber_scanf failed\n");
  send_ldap_result(conn, op, LDAP_PROTOCOL_ERROR, nullptr, text);
}

// The entry an update names: its DN as sent (which the replication record repeats and
// the database normalises for itself) and normalised (which chooses the database and
// is logged).
struct UpdateTarget {
  std::string dn;
  std::string ndn;
};

UpdateTarget update_target(std::string sent) {
  UpdateTarget target{sent, std::move(sent)};
  dn_normalize(target.ndn);
  return target;
}

// The statistics line of an update: conn=<id> op=<id> <verb> dn="<normalised DN>".
void log_update(const Operation* op, const char* verb, const UpdateTarget& target) {
  debug_log(LOG_STATS, "conn=%d op=%d %s dn=\"%s\"\n", op->connid, op->opid, verb,
            log_escape(target.ndn).c_str());
}

}  // namespace

std::string lastmod_timestamp() { return timestamp_stored_form(current_time_get()); }

void add_created_attrs(Operation* op, Entry* entry) {
  debug_log(LOG_TRACE, "add_created_attrs\n");
  while (attr_remove(&entry->attrs, "createtimestamp") == 0) {
  }
  while (attr_remove(&entry->attrs, "creatorsname") == 0) {
  }
  attr_merge(entry, "creatorsname", ValueArray{requester_name(op)});
  attr_merge(entry, "createtimestamp", ValueArray{lastmod_timestamp()});
}

void add_lastmods(Operation* op, std::vector<Modification>* mods) {
  add_lastmods_as(requester_name(op), mods);
}

void add_lastmods_as(const std::string& modifier, std::vector<Modification>* mods) {
  debug_log(LOG_TRACE, "add_lastmods\n");
  std::erase_if(*mods, [](const Modification& m) {
    return strcasecmp(m.type.c_str(), "modifytimestamp") == 0 ||
           strcasecmp(m.type.c_str(), "modifiersname") == 0;
  });
  Modification name;
  name.op = MOD_REPLACE;
  name.type = "modifiersname";
  name.values = ValueArray{modifier};
  name.server_added = true;
  Modification stamp;
  stamp.op = MOD_REPLACE;
  stamp.type = "modifytimestamp";
  stamp.values = ValueArray{lastmod_timestamp()};
  stamp.server_added = true;
  mods->insert(mods->begin(), std::move(name));
  mods->insert(mods->begin(), std::move(stamp));
}

void do_add(Connection* conn, Operation* op) {
  debug_log(LOG_TRACE, "do_add\n");
  BerBuffer* ber = op->request.get();
  auto entry = std::make_unique<Entry>();
  if (ber_scanf(ber, "{a", &entry->dn) == BER_ERROR) {
    return refuse_undecodable(conn, op, "decoding error");
  }
  const UpdateTarget target = update_target(entry->dn);
  debug_log(LOG_ARGS, "    do_add: dn (%s)\n", log_escape(target.ndn).c_str());
  // The stored text could not hold such a DN, and its normal form would name another.
  if (entry->dn.find('\0') != std::string::npos) {
    send_ldap_result(conn, op, LDAP_INVALID_DN_SYNTAX, nullptr, "DN holds a NUL byte");
    return;
  }

  AttrIndex attrs(entry.get());
  uint32_t len = 0;
  size_t last = 0;
  for (uint32_t tag = ber_first_member(ber, &len, &last); tag != BER_ERROR;
       tag = ber_next_member(ber, &len, last)) {
    std::string type;
    ValueArray values;
    if (ber_scanf(ber, "{a{V}}", &type, &values) == BER_ERROR) {
      send_ldap_result(conn, op, LDAP_PROTOCOL_ERROR, nullptr, "decoding error");
      return;
    }
    if (values.empty()) {
      debug_log(LOG_ANY, "no values for type %s\n", log_escape(type).c_str());
      send_ldap_result(conn, op, LDAP_PROTOCOL_ERROR, nullptr, nullptr);
      return;
    }
    if (!attr_type_storable(type)) return refuse_type(conn, op, type);
    if (refuse_empty_value(conn, op, type, values)) return;
    attrs.merge(type, values);
  }
  if (!ber_members_complete(ber, last)) {
    send_ldap_result(conn, op, LDAP_PROTOCOL_ERROR, nullptr, "decoding error");
    return;
  }

  log_update(op, "ADD", target);
  Backend* be = choose_update_backend(conn, op, target.ndn, &Backend::add);
  if (be == nullptr) return;
  if (!may_send_lastmods(be, op)) {
    for (const Attribute* a = entry->attrs.get(); a != nullptr; a = a->next.get()) {
      if (is_lastmod_type(a->type)) return refuse_lastmods(conn, op);
    }
  }
  if (lastmods_apply(be)) add_created_attrs(op, entry.get());
  for (Attribute* a = entry->attrs.get(); a != nullptr; a = a->next.get()) {
    if (a->type == PASSWORD_TYPE && !hash_passwords(&a->values)) {
      send_ldap_result(conn, op, LDAP_OPERATIONS_ERROR, nullptr, nullptr);
      return;
    }
  }

  // The database owns the entry from here on (after success the entry cache does, and
  // may free it at any time), so the record is made from it beforehand; the database
  // writes it just before its success answer.
  if (replog_configured(be) &&
      !set_replog_record(conn, op, be, entry->dn, replog_add_lines(*entry))) {
    return;
  }
  OperationResponder reply(conn, op);
  replog_pending_finish(&op->update.record, be->add(be, reply, std::move(entry)) == 0);
}

void do_delete(Connection* conn, Operation* op) {
  debug_log(LOG_TRACE, "do_delete\n");
  std::string sent;
  if (ber_scanf(op->request.get(), "a", &sent) == BER_ERROR) {
    return refuse_undecodable(conn, op, "");
  }
  const UpdateTarget target = update_target(std::move(sent));
  debug_log(LOG_ARGS, "do_delete: dn (%s)\n", log_escape(target.ndn).c_str());
  log_update(op, "DEL", target);

  Backend* be = choose_update_backend(conn, op, target.ndn, &Backend::del);
  if (be == nullptr) return;
  if (replog_configured(be) && !set_replog_record(conn, op, be, target.dn, replog_delete_lines())) {
    return;
  }
  OperationResponder reply(conn, op);
  replog_pending_finish(&op->update.record, be->del(be, reply, target.ndn) == 0);
}

void do_modify(Connection* conn, Operation* op) {
  debug_log(LOG_TRACE, "do_modify\n");
  BerBuffer* ber = op->request.get();
  std::string sent;
  if (ber_scanf(ber, "{a", &sent) == BER_ERROR) return refuse_undecodable(conn, op, "");
  const UpdateTarget target = update_target(std::move(sent));
  debug_log(LOG_ARGS, "do_modify: dn (%s)\n", log_escape(target.ndn).c_str());

  std::vector<Modification> mods;
  uint32_t len = 0;
  size_t last = 0;
  for (uint32_t tag = ber_first_member(ber, &len, &last); tag != BER_ERROR;
       tag = ber_next_member(ber, &len, last)) {
    Modification& m = mods.emplace_back();
    int32_t mod_op = 0;
    ValueArray values;
    if (ber_scanf(ber, "{i{a[V]}}", &mod_op, &m.type, &values) == BER_ERROR) {
      send_ldap_result(conn, op, LDAP_PROTOCOL_ERROR, nullptr, "decoding error");
      return;
    }
    m.op = mod_op;
    if (mod_op != MOD_ADD && mod_op != MOD_DELETE && mod_op != MOD_REPLACE) {
      send_ldap_result(conn, op, LDAP_PROTOCOL_ERROR, nullptr, "unrecognized modify operation");
      return;
    }
    if (values.empty() && mod_op != MOD_DELETE) {
      send_ldap_result(conn, op, LDAP_PROTOCOL_ERROR, nullptr, "no values given");
      return;
    }
    if (!values.empty()) m.values = std::move(values);
    attr_type_canonicalize(m.type);
    if (!attr_type_storable(m.type)) return refuse_type(conn, op, m.type);
    if (m.values && refuse_empty_value(conn, op, m.type, *m.values)) return;
  }
  if (!ber_members_complete(ber, last)) {
    send_ldap_result(conn, op, LDAP_PROTOCOL_ERROR, nullptr, "decoding error");
    return;
  }

  if (debug_log_enabled(LOG_ARGS)) {
    debug_log(LOG_ARGS, "modifications:\n");
    for (const Modification& m : mods) {
      debug_log(LOG_ARGS, "\t%s: %s\n", modification_op_name(m.op), log_escape(m.type).c_str());
    }
  }
  log_update(op, "MOD", target);

  Backend* be = choose_modify_backend(conn, op, target.ndn);
  if (be == nullptr) return;
  if (!may_send_lastmods(be, op)) {
    for (const Modification& m : mods) {
      if (is_lastmod_type(m.type)) return refuse_lastmods(conn, op);
    }
  }
  OperationResponder reply(conn, op);
  modify_in_backend(be, conn, op, target.dn, target.ndn, std::move(mods), reply,
                    requester_name(op));
}

Backend* choose_modify_backend(Connection* conn, Operation* op, const std::string& ndn) {
  return choose_update_backend(conn, op, ndn, &Backend::modify);
}

int modify_in_backend(Backend* be, Connection* conn, Operation* op, const std::string& dn,
                      const std::string& ndn, std::vector<Modification> mods, Responder& reply,
                      const std::string& modifier) {
  if (lastmods_apply(be)) add_lastmods_as(modifier, &mods);
  for (Modification& m : mods) {
    if (m.op != MOD_DELETE && m.type == PASSWORD_TYPE && m.values && !hash_passwords(&*m.values)) {
      send_ldap_result(conn, op, LDAP_OPERATIONS_ERROR, nullptr, nullptr);
      return -1;
    }
  }
  if (replog_configured(be) && !set_replog_record(conn, op, be, ndn, replog_modify_lines(mods))) {
    return -1;
  }
  const int rc = be->modify(be, reply, dn, mods);
  replog_pending_finish(&op->update.record, rc == 0);
  return rc;
}

void do_modrdn(Connection* conn, Operation* op) {
  debug_log(LOG_TRACE, "do_modrdn\n");
  std::string sent;
  std::string new_rdn;
  int delete_old_rdn = 0;
  BerBuffer* ber = op->request.get();
  // Where the request's fields end: the version 3 form may add [0] newSuperior there.
  uint32_t len = 0;
  const size_t at = ber->pos;
  size_t fields_end = 0;
  if (ber_get_header(ber, &len) != BER_ERROR) fields_end = ber->pos + len;
  ber->pos = at;
  if (ber_scanf(ber, "{aab", &sent, &new_rdn, &delete_old_rdn) == BER_ERROR) {
    return refuse_undecodable(conn, op, "");
  }
  std::optional<std::string> new_superior;
  if (ber->pos < fields_end && ber_peek_tag(ber, &len) == LDAP_TAG_NEW_SUPERIOR) {
    std::string text;
    if (ber_get_string_dup(ber, &text) != LDAP_TAG_NEW_SUPERIOR || ber->pos > fields_end) {
      send_ldap_result(conn, op, LDAP_PROTOCOL_ERROR, nullptr, "decoding error");
      return;
    }
    new_superior = std::move(text);
  }
  const UpdateTarget target = update_target(std::move(sent));
  const std::string& ndn = target.ndn;
  debug_log(LOG_ARGS, "do_modrdn: dn (%s) newrdn (%s) deloldrdn (%d)\n", log_escape(ndn).c_str(),
            log_escape(new_rdn).c_str(), delete_old_rdn);
  log_update(op, "MODRDN", target);
  if (new_superior) {
    // Version 2 clients have no moves: a request that names a new superior is
    // refused, never reported done while the entry stays where it was. A replica
    // takes it from its update DN: the feeder replays a move of its master so.
    if (conn->ldap_version != 3 && !from_update_dn(ndn, op)) {
      send_ldap_result(conn, op, LDAP_UNWILLING_TO_PERFORM, nullptr,
                       "moving entries is not supported");
      return;
    }
    dn_normalize(*new_superior);
    // A new superior that names the current parent is a rename in place.
    std::optional<std::string> parent = dn_parent_of({}, ndn);
    if (parent) dn_normalize(*parent);
    if (parent && same_dn(*parent, *new_superior)) new_superior.reset();
  }

  if (!rdn_types_valid(new_rdn)) return refuse_type(conn, op, new_rdn);
  // A new RDN holding a separator would move the entry below a parent that need not
  // exist, where nothing finds it as a child.
  if (dn_has_type(new_rdn) && dn_parent_of({}, new_rdn)) {
    send_ldap_result(conn, op, LDAP_INVALID_DN_SYNTAX, nullptr, "new RDN holds more than one RDN");
    return;
  }
  if (new_superior && new_superior->find('\0') != std::string::npos) {
    send_ldap_result(conn, op, LDAP_INVALID_DN_SYNTAX, nullptr, "DN holds a NUL byte");
    return;
  }
  Backend* be = choose_update_backend(conn, op, ndn, &Backend::modrdn);
  if (be == nullptr) return;
  // The entry stays in its database: the new superior must be served by it too.
  if (new_superior && backend_select(*new_superior) != be) {
    send_ldap_result(conn, op, LDAP_AFFECTS_MULTIPLE_DSAS, nullptr,
                     "the new superior is in another database");
    return;
  }
  const std::string* superior = new_superior ? &*new_superior : nullptr;
  if (replog_configured(be) &&
      !set_replog_record(conn, op, be, target.dn,
                         replog_modrdn_lines(new_rdn, delete_old_rdn, superior))) {
    return;
  }
  OperationResponder reply(conn, op);
  replog_pending_finish(&op->update.record,
                        be->modrdn(be, reply, ndn, new_rdn, delete_old_rdn, superior) == 0);
}

void do_compare(Connection* conn, Operation* op) {
  debug_log(LOG_TRACE, "do_compare\n");
  std::string dn;
  AttributeAssertion ava;
  if (ber_scanf(op->request.get(), "{a{ao}}", &dn, &ava.type, &ava.value) == BER_ERROR) {
    return refuse_undecodable(conn, op, "");
  }
  if (!attr_desc_valid(ava.type)) return refuse_type(conn, op, ava.type);
  // A credential being tried never goes into the log, and is checked as sent: the
  // database verifies it against the stored hash (or, for a legacy clear-text value,
  // exactly), so it must not be case-folded first.
  const bool secret = strcasecmp(ava.type.c_str(), PASSWORD_TYPE) == 0;
  if (!secret) value_canonicalize(&ava.value, attr_type_syntax(ava.type));
  dn_normalize(dn);
  debug_log(LOG_ARGS, "do_compare: dn (%s) attr (%s) value (%s)\n", log_escape(dn).c_str(),
            log_escape(ava.type).c_str(), secret ? "***" : log_escape(ava.value).c_str());
  debug_log(LOG_STATS, "conn=%d op=%d CMP dn=\"%s\" attr=\"%s\"\n", op->connid, op->opid,
            log_escape(dn).c_str(), log_escape(ava.type).c_str());

  Backend* be = backend_select_or_refer(conn, op, dn);
  if (be == nullptr) return;
  if (be->compare == nullptr) {
    send_ldap_result(conn, op, LDAP_UNWILLING_TO_PERFORM, nullptr, "Function not implemented");
    return;
  }
  OperationResponder reply(conn, op);
  be->compare(be, reply, dn, &ava);
}

}  // namespace quarvel
