// The compare operation of the ldbm database: does the entry hold the asserted value?
// For userpassword the asserted clear text is verified against the stored forms.
#include <optional>
#include <string>

#include "access/acl.h"
#include "backend/ldbm/entry_cache.h"
#include "backend/ldbm/entry_store.h"
#include "backend/ldbm/ldbm.h"
#include "backend/ldbm/ldbm_private.h"
#include "backend/ldbm/ldbm_update.h"
#include "filter/filter.h"
#include "model/attr.h"
#include "model/entry.h"
#include "model/password.h"
#include "model/text_case.h"
#include "model/timestamp.h"
#include "model/value.h"

namespace quarvel {

namespace {

bool is_password_type(const std::string& type) { return ascii_caseeq(type, "userpassword"); }

// 0 when the attribute holds the asserted value, 1 when not. Passwords are verified
// by their scheme; other values compared under the attribute's syntax, the stored
// ones canonicalised (the assertion value already is).
int compare_values(const AttrRef& a, const AttributeAssertion& ava) {
  if (is_password_type(ava.type)) {
    for (std::string_view stored : a.values) {
      if (password_verify(stored, ava.value)) return 0;
    }
    return 1;
  }
  if (is_timestamp_type(ava.type)) {
    if (std::optional<TimeInstant> asserted = timestamp_instant(ava.value.c_str())) {
      for (std::string_view stored : a.values) {
        std::optional<TimeInstant> t = timestamp_instant(stored.data());
        if (t && timestamp_instant_compare(*t, *asserted) == 0) return 0;
      }
    }
  }
  for (std::string_view stored : a.values) {
    if (value_compare(stored, ava.value, a.syntax, VALUE_CANON_A) == 0) return 0;
  }
  return 1;
}

UpdateResult compare_entry(Backend* be, Responder& reply, Entry* e, const AttributeAssertion& ava) {
  // The access log line names the value; a password is not shown there.
  const OctetString* value = is_password_type(ava.type) ? nullptr : &ava.value;
  if (!access_permitted(be, reply.requester(), e, ava.type.c_str(), value, ACL_COMPARE)) {
    return ldbm_result(LDAP_INSUFFICIENT_ACCESS, "", "");
  }
  const std::optional<AttrRef> a = entry_find_attr(*e, ava.type);
  if (!a) return ldbm_result(LDAP_NO_SUCH_ATTRIBUTE, "", "");
  return ldbm_result(compare_values(*a, ava) == 0 ? LDAP_COMPARE_TRUE : LDAP_COMPARE_FALSE, "", "");
}

}  // namespace

// Returns 0 when compareTrue or compareFalse was sent, 1 for any other result.
int ldbm_compare(Backend* be, Responder& reply, const std::string& dn,
                 AttributeAssertion* assertion) {
  std::optional<std::string> matched;
  CachedEntry e(&ldbm_private(be)->entry_cache, dn_lookup_entry(be, dn, &matched));
  if (!e) {
    ldbm_send_result(reply, ldbm_result(LDAP_NO_SUCH_OBJECT, std::move(matched), ""));
    return 1;
  }
  UpdateResult r = compare_entry(be, reply, e.get(), *assertion);
  e.release();  // before the answer, which may wait for a slow client
  ldbm_send_result(reply, r);
  return r.code == LDAP_COMPARE_TRUE || r.code == LDAP_COMPARE_FALSE ? 0 : 1;
}

}  // namespace quarvel
