// Sending results and search entries: their encoding, the counters and the statistics
// lines; the write itself (and the wait for a client that cannot take more output) is
// connection_send.
//
// A result is SEQUENCE { INTEGER msgid, [APPLICATION n] { ENUMERATED code,
// OCTET STRING matched DN, OCTET STRING text } }; a search entry is SEQUENCE { INTEGER
// msgid, [APPLICATION 4] { OCTET STRING dn, SEQUENCE OF SEQUENCE { OCTET STRING type,
// SET OF OCTET STRING values } } }. For version-3.0 clients one more SEQUENCE sits
// inside the application element, and lengths of constructed values take four octets.
#include "frontend/result.h"

#include <cerrno>
#include <optional>
#include <string_view>

#include "access/acl.h"
#include "backend/backend.h"
#include "ber/ber.h"
#include "frontend/connection.h"
#include "frontend/listener.h"
#include "frontend/operation.h"
#include "frontend/responder.h"
#include "model/dn.h"
#include "model/entry.h"
#include "model/operational.h"
#include "model/result_codes.h"
#include "model/settings.h"
#include "model/strarray.h"
#include "model/text_case.h"
#include "model/timestamp.h"
#include "model/value.h"
#include "platform/debug_log.h"
#include "platform/log_escape.h"
#include "platform/thread.h"

namespace quarvel {

std::atomic<long> bytes_sent{0};
std::atomic<long> entries_sent{0};

namespace {

inline bool is_v30(const Connection* conn) { return conn->protocol == 30; }

inline uint8_t encoding_options(const Connection* conn) { return is_v30(conn) ? 0 : BER_OPT_DER; }

// What a version 3 client's list (with its "*" and "+" markers) selects: every user
// attribute, every operational one, and the types named.
struct V3Selection {
  bool user = false;
  bool operational = false;

  explicit V3Selection(const StrarrayLookup& names)
      : user(names.contains("*")), operational(names.contains("+")) {}

  bool selects(const StrarrayLookup& names, std::string_view type) const {
    if (user && operational) return true;
    if (user != operational && attr_is_operational(type) == operational) return true;
    return names.contains(type);
  }
};

}  // namespace

uint32_t response_tag(uint32_t request_tag) {
  if (request_tag == 0x4a) return 0x6b;
  if (request_tag == 0x63) return 0x65;
  return request_tag + 1;
}

std::unique_ptr<BerBuffer> encode_result(int protocol, int msgid, uint32_t tag, int err,
                                         const char* matched, const char* text,
                                         const std::vector<std::string>* referral,
                                         const char* response_name,
                                         const OctetString* response_value,
                                         std::string_view controls) {
  std::unique_ptr<BerBuffer> ber = ber_alloc_with_options(protocol == 30 ? 0 : BER_OPT_DER);
  if (!ber) {
    debug_log(LOG_ANY, "ber_alloc failed\n");
    return nullptr;
  }
  BerBuffer* b = ber.get();
  const char* format = protocol == 30 ? "{it{{ess" : "{it{ess";
  // The version 3 additions close the result: referral [3] SEQUENCE OF URL, and the
  // name [10] of an extended response.
  bool failed =
      ber_printf(b, format, msgid, tag, err, matched ? matched : "", text ? text : "") == -1 ||
      (referral != nullptr && !referral->empty() &&
       ber_printf(b, "t{v}", LDAP_TAG_REFERRAL, referral) == -1) ||
      (response_name != nullptr &&
       ber_printf(b, "ts", LDAP_TAG_RESPONSE_NAME, response_name) == -1) ||
      (response_value != nullptr &&
       ber_printf(b, "to", LDAP_TAG_RESPONSE_VALUE, response_value->data(),
                  static_cast<uint32_t>(response_value->size())) == -1) ||
      ber_printf(b, protocol == 30 ? "}}" : "}") == -1 ||
      (!controls.empty() &&
       ber_write_bytes(b, controls.data(), static_cast<uint32_t>(controls.size()), 0) == -1) ||
      ber_printf(b, "}") == -1;
  if (failed) {
    debug_log(LOG_ANY, "ber_printf failed\n");
    return nullptr;
  }
  return ber;
}

namespace {

// A version 3 client is told about a referral in the result's referral field, with
// the code referral (10), not in the text of a partialResults answer: the URLs are
// the text's lines after "Referral:". Without a URL there is nothing to refer to and
// the name is simply not found here (noSuchObject).
int v3_referral(const char* text, std::vector<std::string>* urls) {
  std::string_view rest(text);
  constexpr std::string_view kLabel = "Referral:";
  if (rest.substr(0, kLabel.size()) == kLabel) rest.remove_prefix(kLabel.size());
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty()) urls->emplace_back(line);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return urls->empty() ? LDAP_NO_SUCH_OBJECT : LDAP_REFERRAL;
}

void send_result_common(Connection* conn, Operation* op, int err, const char* matched,
                        const char* text, int nentries, bool may_wait,
                        const char* response_name = nullptr,
                        const OctetString* response_value = nullptr,
                        std::string_view controls = {}) {
  if (controls.empty() && response_name == nullptr) controls = op->default_result_controls;
  if (matched == nullptr) matched = "";
  if (text == nullptr) text = "";
  std::vector<std::string> referral;
  if (conn->ldap_version == 3 && err == LDAP_PARTIAL_RESULTS) {
    err = v3_referral(text, &referral);
    text = "";
  }
  debug_log(LOG_TRACE, "send_ldap_result %d:%s:%s\n", err, log_escape(matched).c_str(),
            log_escape(text).c_str());
  // A request refused as malformed does not renew the client's slot.
  if (err == LDAP_PROTOCOL_ERROR) op->renews_slot = false;
  uint32_t tag = response_tag(op->tag);
  std::unique_ptr<BerBuffer> ber =
      encode_result(conn->protocol, op->msgid, tag, err, matched, text, &referral, response_name,
                    response_value, controls);
  if (!ber) return;
  long bytes = static_cast<long>(ber->pos);
  // Logged before the send: once the client has the result it may send its next
  // request, whose lines must not come before this one.
  debug_log(LOG_STATS, "conn=%d op=%d RESULT err=%d tag=%d nentries=%d\n", op->connid, op->opid,
            err, static_cast<int>(tag), nentries);
  op->answered = true;
  if (connection_send(conn, op, &ber, "ber_flush failed with Wsalasterror %d\n", may_wait) != 0) {
    return;
  }
  bytes_sent.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace

void send_ldap_result(Connection* conn, Operation* op, int err, const char* matched,
                      const char* text) {
  send_result_common(conn, op, err, matched, text, 0, true);
}

void send_search_result(Connection* conn, Operation* op, int err, const char* matched,
                        const char* text, int nentries) {
  send_result_common(conn, op, err, matched, text, nentries, true);
}

void send_search_result_with_controls(Connection* conn, Operation* op, int err, const char* matched,
                                      const char* text, int nentries, std::string_view controls) {
  send_result_common(conn, op, err, matched, text, nentries, true, nullptr, nullptr, controls);
}

void send_extended_result(Connection* conn, Operation* op, int err, const char* text,
                          const char* response_name, const OctetString* response_value) {
  send_result_common(conn, op, err, nullptr, text, 0, true, response_name, response_value);
}

const char* referral_text() { return default_referral ? default_referral->c_str() : ""; }

Backend* backend_select_or_refer(Connection* conn, Operation* op, const std::string& ndn) {
  Backend* be = backend_select(ndn);
  if (be == nullptr) send_ldap_result(conn, op, LDAP_PARTIAL_RESULTS, nullptr, referral_text());
  return be;
}

void send_ldap_result_nowait(Connection* conn, Operation* op, int err, const char* text) {
  send_result_common(conn, op, err, nullptr, text, 0, false);
}

int send_search_entry(Backend* be, Connection* conn, Operation* op, Entry* e,
                      const std::vector<std::string>* attrs, int attrs_only) {
  debug_log(LOG_TRACE, "=> send_search_entry (%s)\n", log_escape(e->dn).c_str());
  const Requester who = requester_of(conn, op);
  if (be == nullptr || !access_permitted(be, who, e, "entry", nullptr, ACL_READ)) {
    debug_log(LOG_ACL, "acl: access to entry not allowed\n");
    return 1;
  }
  std::unique_ptr<BerBuffer> ber = ber_alloc_with_options(encoding_options(conn));
  if (!ber) {
    debug_log(LOG_ANY, "ber_alloc failed\n");
    send_ldap_result(conn, op, LDAP_OPERATIONS_ERROR, nullptr, "ber_alloc");
    return 1;
  }
  bool v30 = is_v30(conn);
  if (attrs != nullptr && attrs->empty()) attrs = nullptr;
  if (attrs != nullptr && op->requested_names_source != attrs) {
    op->requested_names = std::make_unique<StrarrayLookup>(*attrs);
    op->requested_names_source = attrs;
  }
  BerBuffer* b = ber.get();
  const char* failed = nullptr;  // label of the encoding step that failed
  // Version 3 clients parse the DN in its strict string form (no spaces around the
  // separators), and they use it as sent to name the entry in later requests.
  std::string v3_dn;
  if (conn->ldap_version == 3) dn_normalize(v3_dn = e->dn);
  const char* dn = conn->ldap_version == 3 ? v3_dn.c_str() : e->dn.c_str();
  if (ber_printf(b, v30 ? "{it{{s{" : "{it{s{", op->msgid, LDAP_RES_SEARCH_ENTRY, dn) == -1) {
    failed = "ber_printf dn";
  }
  const bool v3 = conn->ldap_version == 3;
  std::optional<V3Selection> v3_selection;
  if (v3 && attrs != nullptr) v3_selection.emplace(*op->requested_names);
  bool has_subschema_pointer = false;
  for (AttrRef a : entry_attrs(*e)) {
    if (failed != nullptr) break;
    if (attrs != nullptr && !(v3_selection ? v3_selection->selects(*op->requested_names, a.type)
                                           : op->requested_names->contains(a.type))) {
      continue;
    }
    // Types are followed by a NUL in both forms of an entry.
    const char* type = a.type.data();
    if (!access_permitted(be, who, e, type, nullptr, ACL_READ)) continue;
    if (ascii_caseeq(a.type, SUBSCHEMA_POINTER_TYPE)) has_subschema_pointer = true;
    // Version 3 clients read the times as GeneralizedTime.
    const bool time_values = v3 && is_timestamp_type(a.type);
    if (ber_printf(b, "{s[", type) == -1) {
      failed = "ber_printf type";
      break;
    }
    if (!attrs_only) {
      bool dn_syntax = (a.syntax & ValueSyntax::DnSyntax) != 0;
      for (std::string_view v : a.values) {
        if (dn_syntax) {
          const OctetString value(v);
          if (!access_permitted(be, who, e, type, &value, ACL_READ)) continue;
        }
        const std::string generalized = time_values ? timestamp_generalized(v.data()) : "";
        const char* bytes = time_values ? generalized.data() : v.data();
        const size_t size = time_values ? generalized.size() : v.size();
        if (ber_printf(b, "o", bytes, static_cast<uint32_t>(size)) == -1) {
          failed = "ber_printf value";
          break;
        }
      }
      if (failed != nullptr) break;
    }
    if (ber_printf(b, "]}") == -1) failed = "ber_printf type end";
  }
  // Every entry names the schema entry that governs it, for a version 3 client that
  // asks for it by name or with "+".
  if (failed == nullptr && v3 && !has_subschema_pointer && attrs != nullptr &&
      (v3_selection->operational || op->requested_names->contains(SUBSCHEMA_POINTER_TYPE)) &&
      access_permitted(be, who, e, SUBSCHEMA_POINTER_TYPE, nullptr, ACL_READ)) {
    if (ber_printf(b, "{s[", SUBSCHEMA_POINTER_TYPE) == -1 ||
        (!attrs_only && ber_printf(b, "s", SUBSCHEMA_DN) == -1) || ber_printf(b, "]}") == -1) {
      failed = "ber_printf subschema";
    }
  }
  if (failed == nullptr && ber_printf(b, v30 ? "}}}}" : "}}}") == -1) {
    failed = "ber_printf entry end";
  }
  if (failed != nullptr) {
    debug_log(LOG_ANY, "ber_printf failed\n");
    ber.reset();
    send_ldap_result(conn, op, LDAP_OPERATIONS_ERROR, nullptr, failed);
    return 1;
  }

  long bytes = static_cast<long>(ber->pos);
  if (connection_send(conn, op, &ber, "ber_flush failed Wsalasterror %d\n", true, true) != 0) {
    return -1;
  }
  bytes_sent.fetch_add(bytes, std::memory_order_relaxed);
  entries_sent.fetch_add(1, std::memory_order_relaxed);

  int rc;
  mutex_lock(conn->socket_lock);
  if (conn->sb.socket != -1 && conn->connid == op->connid) {
    debug_log(LOG_STATS_ENTRIES, "conn=%d op=%d ENTRY dn=\"%s\"\n", op->connid, op->opid,
              log_escape(e->dn).c_str());
    rc = 0;
  } else {
    rc = -1;
  }
  mutex_unlock(conn->socket_lock);
  debug_log(LOG_TRACE, "<= send_search_entry\n");
  return rc;
}

int send_search_reference(Connection* conn, Operation* op, const ValueArray& urls) {
  debug_log(LOG_TRACE, "=> send_search_reference\n");
  std::unique_ptr<BerBuffer> ber = ber_alloc_with_options(encoding_options(conn));
  if (!ber) {
    debug_log(LOG_ANY, "ber_alloc failed\n");
    return 1;
  }
  // SEQUENCE { INTEGER msgid, [APPLICATION 19] SEQUENCE OF URL }
  if (ber_printf(ber.get(), is_v30(conn) ? "{it{{V}}}" : "{it{V}}", op->msgid,
                 LDAP_RES_SEARCH_REFERENCE, &urls) == -1) {
    debug_log(LOG_ANY, "ber_printf failed\n");
    return 1;
  }
  long bytes = static_cast<long>(ber->pos);
  if (connection_send(conn, op, &ber, "ber_flush failed Wsalasterror %d\n", true) != 0) return -1;
  bytes_sent.fetch_add(bytes, std::memory_order_relaxed);
  MutexGuard guard(conn->socket_lock);
  return conn->sb.socket != -1 && conn->connid == op->connid ? 0 : -1;
}

}  // namespace quarvel
