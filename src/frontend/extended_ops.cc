// Who am I? and password modify (see extended_ops.h).
#include "frontend/extended_ops.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "backend/backend.h"
#include "ber/ber.h"
#include "frontend/connection.h"
#include "frontend/handlers.h"
#include "frontend/operation.h"
#include "frontend/responder.h"
#include "frontend/result.h"
#include "model/dn.h"
#include "model/modification.h"
#include "model/password.h"
#include "model/result_codes.h"
#include "platform/debug_log.h"
#include "platform/log_escape.h"

namespace quarvel {

namespace {

// Answers Who am I? from the operation's bound DN, and carries out a password change as an
// ordinary modify of one attribute. do_password_modify decodes the request, settles whose entry it
// is and picks the backend. It then decides in whose name the change is made, hashes the password
// and hands one replace to modify_in_backend. The database reports through a Responder, and the
// two responders here adapt that: one turns success into an extended response, the other discards
// the answers of a bind that just tests a password. Failures found before the modify are answered
// directly and end the operation.
constexpr uint32_t kUserIdentityTag = 0x80;
constexpr uint32_t kOldPasswordTag = 0x81;
constexpr uint32_t kNewPasswordTag = 0x82;
// The same number as kUserIdentityTag: context tags count from [0] within their own SEQUENCE, and
// this one belongs to the response.
constexpr uint32_t kGeneratedPasswordTag = 0x80;
constexpr const char* kPasswordType = "userpassword";

void do_who_am_i(Connection* conn, Operation* op, const OctetString* value) {
  // Tests for presence, not content: an empty request value is refused too.
  if (value != nullptr) {
    send_extended_result(conn, op, LDAP_PROTOCOL_ERROR, "Who am I? takes no request value",
                         nullptr);
    return;
  }
  // For an anonymous client this is empty but still passed on, so the response gets an empty value
  // and not a missing one.
  const OctetString identity(op->dn.empty() ? std::string() : "dn:" + op->dn);
  send_extended_result(conn, op, LDAP_SUCCESS, nullptr, nullptr, &identity);
}

// The database's answers to the modify of a password modify operation: the change is
// made as `requester`, and the success answer is the extended response, with the
// generated password when there is one. Other answers go out as they are (with the
// extended response's tag).
class PasswordModifyResponder final : public Responder {
 public:
  PasswordModifyResponder(Connection* conn, Operation* op, const std::string& requester_dn,
                          const std::string* generated)
      : conn_(conn),
        op_(op),
        inner_(conn, op),
        requester_(inner_.requester()),
        generated_(generated) {
    // Changes the DN in this object's copy; the other requester fields stay as the operation has
    // them.
    requester_.dn = requester_dn;
  }

  const Requester& requester() const override { return requester_; }
  int ldap_version() const override { return inner_.ldap_version(); }
  time_t request_time() const override { return inner_.request_time(); }
  bool abandoned() const override { return inner_.abandoned(); }
  void send_result(int err, const char* matched, const char* text) override {
    if (err != LDAP_SUCCESS) {
      send_ldap_result(conn_, op_, err, matched, text);
      return;
    }
    // Null means the client chose the password itself, so there is nothing to send back.
    if (generated_ == nullptr) {
      send_extended_result(conn_, op_, LDAP_SUCCESS, text, nullptr);
      return;
    }
    const OctetString value(password_modify_response_value(*generated_));
    send_extended_result(conn_, op_, LDAP_SUCCESS, text, nullptr, &value);
  }
  void send_search_result(int err, const char* matched, const char* text, int nentries) override {
    inner_.send_search_result(err, matched, text, nentries);
  }
  int send_entry(Backend* be, Entry* e, const std::vector<std::string>* attrs,
                 int attrs_only) override {
    return inner_.send_entry(be, e, attrs, attrs_only);
  }
  int send_reference(const ValueArray& urls) override { return inner_.send_reference(urls); }

 private:
  Connection* conn_;
  Operation* op_;
  // Must stay declared before requester_, which is initialised from it: members are built in
  // declaration order.
  OperationResponder inner_;
  Requester requester_;
  // Not owned. The string belongs to do_password_modify and has to outlive this responder.
  const std::string* generated_;
};

// Swallows the answers of a database bind used only to check a password.
class SilentResponder final : public Responder {
 public:
  explicit SilentResponder(const OperationResponder& inner) : inner_(inner) {}
  const Requester& requester() const override { return inner_.requester(); }
  int ldap_version() const override { return inner_.ldap_version(); }
  time_t request_time() const override { return inner_.request_time(); }
  bool abandoned() const override { return inner_.abandoned(); }
  void send_result(int, const char*, const char*) override {}
  void send_search_result(int, const char*, const char*, int) override {}
  int send_entry(Backend*, Entry*, const std::vector<std::string>*, int) override { return 1; }
  int send_reference(const ValueArray&) override { return 1; }

 private:
  // A reference, so the wrapped responder has to live longer; password_checks declares it first
  // for that reason.
  const OperationResponder& inner_;
};

// True when the clear-text password is the one the database binds dn with.
bool password_checks(Backend* be, Connection* conn, Operation* op, const std::string& ndn,
                     const std::string& password) {
  // An empty password is refused without asking the database, because an LDAP simple bind with a
  // name and no password is an unauthenticated bind and proves nothing about the entry.
  if (password.empty() || be->bind == nullptr) return false;
  OperationResponder reply(conn, op);
  SilentResponder silent(reply);
  return be->bind(be, silent, ndn, 0x80, OctetString(password)) == 0;
}

void do_password_modify(Connection* conn, Operation* op, const OctetString* value) {
  PasswordModifyRequest request;
  // A request without a value is valid. All three fields then stay unset, which means the
  // requester's own entry and a password made here.
  if (value != nullptr &&
      !password_modify_decode(std::string_view(value->data(), value->size()), &request)) {
    send_extended_result(conn, op, LDAP_PROTOCOL_ERROR, "decoding error", nullptr);
    return;
  }
  std::string dn = request.user ? *request.user : op->dn;
  std::string ndn = dn;
  // Both forms are kept: dn as the client wrote it and ndn normalised. The checks below use ndn,
  // and modify_in_backend gets both.
  dn_normalize(ndn);
  debug_log(LOG_STATS, "conn=%d op=%d PASSMOD dn=\"%s\"\n", op->connid, op->opid,
            log_escape(ndn).c_str());
  // Reached by an anonymous client that names no entry, and also when the request carries an empty
  // user.
  if (ndn.empty()) {
    send_ldap_result(conn, op, LDAP_UNWILLING_TO_PERFORM, nullptr,
                     "bind first or name the entry whose password to change");
    return;
  }
  // An empty new password is an error, whereas a missing one asks for a generated one. Treating
  // the two alike would give the client a password it did not ask for.
  if (request.new_password && request.new_password->empty()) {
    send_ldap_result(conn, op, LDAP_UNWILLING_TO_PERFORM, nullptr, "the new password is empty");
    return;
  }
  Backend* be = choose_modify_backend(conn, op, ndn);
  if (be == nullptr) return;

  // Who makes the change: the bound identity, under the access rules; a requester who
  // proves to know the entry's current password changes it as the entry itself.
  std::string requester_dn = op->dn;
  if (request.old_password) {
    // A wrong old password ends the operation; it does not fall back to the bound identity's own
    // rights.
    if (!password_checks(be, conn, op, ndn, *request.old_password)) {
      send_ldap_result(conn, op, LDAP_INVALID_CREDENTIALS, nullptr, "the old password is wrong");
      return;
    }
    requester_dn = ndn;
  }
  // Declared at this level because the responder below keeps a pointer to it until the modify is
  // done.
  std::string generated;
  if (!request.new_password) {
    generated = password_generate();
    if (generated.empty()) {
      debug_log(LOG_ANY, "could not make a password: no random bytes\n");
      send_ldap_result(conn, op, LDAP_OPERATIONS_ERROR, nullptr, "could not make a password");
      return;
    }
  }
  // The new password is clear text whatever it looks like (also "{SHA}..."): it is
  // always hashed, as quarvel-passwd hashes.
  std::string stored = password_hash(request.new_password ? *request.new_password : generated);
  if (stored.empty()) {
    debug_log(LOG_ANY, "could not hash a userpassword value\n");
    send_ldap_result(conn, op, LDAP_OPERATIONS_ERROR, nullptr, "could not hash the password");
    return;
  }
  std::vector<Modification> mods(1);
  // Replace drops the values already there, so the old password stops working along with any
  // others stored beside it.
  mods[0].op = MOD_REPLACE;
  mods[0].type = kPasswordType;
  mods[0].values = ValueArray{std::move(stored)};
  PasswordModifyResponder reply(conn, op, requester_dn,
                                request.new_password ? nullptr : &generated);
  // The requester can be empty here: an anonymous client may name an entry and give no old
  // password. The change is then attempted anonymously, with NULLDN passed as the name.
  modify_in_backend(be, conn, op, dn, ndn, std::move(mods), reply,
                    requester_dn.empty() ? "NULLDN" : requester_dn);
}

// Reads the next context-tagged field with the tag, if it is the next member.
bool read_field(BerBuffer* ber, size_t end, uint32_t tag, std::optional<std::string>* out) {
  uint32_t len = 0;
  // A field that is absent or has another tag counts as success and consumes nothing. *out stays
  // unset and the next call looks at the same element.
  if (ber->pos >= end || ber_peek_tag(ber, &len) != tag) return true;
  std::string text;
  if (ber_get_string_dup(ber, &text) != tag || ber->pos > end) return false;
  *out = std::move(text);
  return true;
}

}  // namespace

bool extended_op_supported(std::string_view name) {
  return name == OID_WHO_AM_I || name == OID_PASSWORD_MODIFY;
}

void extended_op_run(Connection* conn, Operation* op, std::string_view name,
                     const OctetString* value) {
  // Names other than Who am I? all fall through to password modify, so callers must ask
  // extended_op_supported first, as do_extended does.
  if (name == OID_WHO_AM_I) {
    do_who_am_i(conn, op, value);
  } else {
    do_password_modify(conn, op, value);
  }
}

bool password_modify_decode(std::string_view value, PasswordModifyRequest* out) {
  BerBuffer ber;
  ber_init_read(&ber, value);
  uint32_t len = 0;
  // The SEQUENCE has to fill the value exactly. The position is compared first because the
  // unsigned subtraction would wrap if it lay beyond the end.
  if (ber_get_header(&ber, &len) != 0x30 || ber.pos > ber.end || len != ber.end - ber.pos) {
    return false;
  }
  const size_t end = ber.end;
  // Reading in this fixed order is what enforces order and uniqueness. If [1] comes before [0],
  // the first call skips, the second reads [1], the third does not match [0], and the position is
  // short of end, so the result is false. An empty SEQUENCE passes with all fields unset. On
  // failure *out may be partly filled.
  return read_field(&ber, end, kUserIdentityTag, &out->user) &&
         read_field(&ber, end, kOldPasswordTag, &out->old_password) &&
         read_field(&ber, end, kNewPasswordTag, &out->new_password) && ber.pos == end;
}

std::string password_modify_response_value(std::string_view generated) {
  std::unique_ptr<BerBuffer> ber = ber_alloc_with_options(BER_OPT_DER);
  // For a 16-character password this gives 20 bytes: 30 12 for the SEQUENCE, 80 10 for the field,
  // then the characters.
  if (!ber || ber_printf(ber.get(), "{to}", kGeneratedPasswordTag, generated.data(),
                         static_cast<uint32_t>(generated.size())) == -1) {
    return {};
  }
  return std::string(ber_encoded(*ber));
}

std::string password_generate() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof kAlphabet - 1;  // 62
  // 256 % 62 is 8, so the limit is 248, four full rounds of the alphabet. Without it, bytes 248 to
  // 255 would map to A to H again and make those letters more likely than the rest.
  constexpr unsigned kLimit = 256 - 256 % kSize;    // bytes at or above are redrawn
  std::string out;
  unsigned char bytes[64];
  // One draw of 64 bytes is normally plenty, but redrawn bytes or a short read can leave the
  // password unfinished, so the loop draws again.
  while (out.size() < GENERATED_PASSWORD_LENGTH) {
    ssize_t got = getrandom(bytes, sizeof bytes, 0);
    if (got < 0) {
      // A signal interrupted the call, which is no failure of the random source; other errors give
      // up with an empty string.
      if (errno == EINTR) continue;
      return {};
    }
    for (ssize_t i = 0; i < got && out.size() < GENERATED_PASSWORD_LENGTH; ++i) {
      // Byte 130 gives 130 % 62 = 6, the letter G; byte 250 is skipped and the next one is tried.
      if (bytes[i] < kLimit) out += kAlphabet[bytes[i] % kSize];
    }
  }
  return out;
}

}  // namespace quarvel
