// LDAP version 3 controls and extended requests (see controls.h).
#include "frontend/controls.h"

#include <optional>

#include "ber/ber.h"
#include "frontend/connection.h"
#include "frontend/extended_ops.h"
#include "frontend/operation.h"
#include "frontend/paged.h"
#include "frontend/request.h"
#include "frontend/result.h"
#include "frontend/starttls.h"
#include "model/result_codes.h"
#include "platform/debug_log.h"
#include "platform/log_escape.h"

namespace quarvel {

namespace {

// Checks the controls that follow a request and decodes extended requests, walking the BER data by
// read position and comparing each element's end with that of the element around it.
// controls_decode builds the list, controls_check looks for a critical control nobody accepts, and
// request_controls_admit turns the outcome into an answer or a go-ahead. That check comes before
// the handler and needs op->request_end to be set already. Handlers such as do_extended then read
// the same buffer from its current position, so the check has to leave that position unmoved.
constexpr uint32_t kControlsTag = 0xa0;
constexpr uint32_t kExtendedNameTag = 0x80;
constexpr uint32_t kExtendedValueTag = 0x81;

// Puts a buffer's read position back when the scope ends.
class PositionGuard {
 public:
  explicit PositionGuard(BerBuffer* ber) : ber_(ber), saved_(ber->pos) {}
  ~PositionGuard() { ber_->pos = saved_; }
  PositionGuard(const PositionGuard&) = delete;
  PositionGuard& operator=(const PositionGuard&) = delete;

 private:
  BerBuffer* ber_;
  size_t saved_;
};

// Enters the element at the read position; true when it has the tag and its contents
// end exactly at `last` or before it (stored through *end).
bool enter(BerBuffer* ber, uint32_t tag, size_t last, size_t* end) {
  uint32_t len = 0;
  // The position is compared with last before the subtraction, because last - pos is unsigned and
  // would wrap to a huge number if the header itself ran past the end. With last at 10 and
  // contents starting at 4, a length of 6 fits and 7 is refused.
  if (ber_get_header(ber, &len) != tag || ber->pos > last || len > last - ber->pos) return false;
  *end = ber->pos + len;
  return true;
}

// Decodes one Control ending at `end`; true when it is well formed.
bool read_control(BerBuffer* ber, size_t end, RequestControl* control) {
  // The string reader is not told where this control ends, so the position is compared with end
  // after each read. A string may fit the message and still run out of its own control.
  if (ber_get_string_dup(ber, &control->type) != 0x04 || ber->pos > end || control->type.empty()) {
    return false;
  }
  uint32_t len = 0;
  // A missing boolean is not an error: critical keeps its default of false.
  if (ber->pos < end && ber_peek_tag(ber, &len) == 0x01) {
    int value = 0;
    if (ber_get_boolean(ber, &value) != 0x01 || ber->pos > end) return false;
    control->critical = value != 0;
  }
  if (ber->pos < end && ber_peek_tag(ber, &len) == 0x04) {
    if (ber_get_string_dup(ber, &control->value) != 0x04 || ber->pos > end) return false;
    control->has_value = true;
  }
  // Catches members in the wrong order as well as extra ones. If the value comes before the
  // boolean, the boolean is still unread here, the position is short of end and the control is
  // malformed.
  return ber->pos == end;
}

// The tags whose controls are checked. Delete and abandon each come with two tags, and both must
// be listed, or requests with the missing one would skip the check.
bool is_handled_tag(uint32_t tag) {
  switch (tag) {
    case LDAP_REQ_BIND:
    case LDAP_REQ_SEARCH:
    case LDAP_REQ_MODIFY:
    case LDAP_REQ_ADD:
    case LDAP_REQ_DELETE:
    case LDAP_REQ_DELETE_30:
    case LDAP_REQ_MODRDN:
    case LDAP_REQ_COMPARE:
    case LDAP_REQ_EXTENDED:
    case LDAP_REQ_ABANDON:
    case LDAP_REQ_ABANDON_30:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool controls_decode(BerBuffer* ber, size_t from, std::vector<RequestControl>* out) {
  // Restores the position on every return below, the failing ones included.
  PositionGuard restore(ber);
  out->clear();
  if (from == ber->end) return true;
  if (from > ber->end) return false;
  ber->pos = from;
  size_t controls_end = 0;
  // The controls must fill the rest of the message exactly; bytes after them make it malformed.
  if (!enter(ber, kControlsTag, ber->end, &controls_end) || controls_end != ber->end) {
    return false;
  }
  while (ber->pos < controls_end) {
    size_t control_end = 0;
    RequestControl control;
    if (!enter(ber, 0x30, controls_end, &control_end) ||
        !read_control(ber, control_end, &control)) {
      return false;
    }
    // A later malformed control leaves the earlier ones in *out, so the list is meaningful only
    // after a true result.
    out->push_back(std::move(control));
  }
  return true;
}

ControlsCheck controls_check(BerBuffer* ber, size_t from, std::string* control_type,
                             bool (*supported)(std::string_view type)) {
  std::vector<RequestControl> controls;
  if (!controls_decode(ber, from, &controls)) return ControlsCheck::kMalformed;
  for (const RequestControl& c : controls) {
    // The order of the message decides which control is named. Non-critical ones are passed over
    // here even when unknown, and *control_type stays untouched unless a control is refused.
    if (c.critical && (supported == nullptr || !supported(c.type))) {
      *control_type = c.type;
      return ControlsCheck::kCriticalUnsupported;
    }
  }
  return ControlsCheck::kNone;
}

bool search_control_supported(std::string_view type) {
  return type == kPagedResultsOid || type == kSortRequestOid;
}

bool request_controls_admit(Connection* conn, Operation* op) {
  if (!is_handled_tag(op->tag)) return true;  // unbind, or a tag the dispatcher logs
  std::string type;
  const bool v3_search = op->tag == LDAP_REQ_SEARCH && conn->ldap_version == 3;
  // With a null predicate a critical control of any type is refused, paged results included, so
  // those pass only on a version 3 search.
  ControlsCheck check = controls_check(op->request.get(), op->request_end, &type,
                                       v3_search ? search_control_supported : nullptr);
  if (check == ControlsCheck::kNone) return true;
  // LDAP defines no response to an abandon, so a refused one is logged and dropped.
  const bool answered = op->tag != LDAP_REQ_ABANDON && op->tag != LDAP_REQ_ABANDON_30;
  if (check == ControlsCheck::kMalformed) {
    debug_log(LOG_ANY, "conn=%d op=%d malformed controls\n", op->connid, op->opid);
    if (answered) send_ldap_result(conn, op, LDAP_PROTOCOL_ERROR, nullptr, "decoding error");
    return false;
  }
  debug_log(LOG_STATS, "conn=%d op=%d unsupported critical control %s\n", op->connid, op->opid,
            log_escape(type).c_str());
  if (answered) {
    std::string text = "unsupported critical control " + type;
    send_ldap_result(conn, op, LDAP_UNAVAILABLE_CRITICAL_EXTENSION, nullptr, text.c_str());
  }
  return false;
}

void do_extended(Connection* conn, Operation* op) {
  debug_log(LOG_TRACE, "do_extended\n");
  BerBuffer* ber = op->request.get();
  std::string name;
  uint32_t len = 0;
  // The length is tested against what is left in the buffer before request_end is computed, so
  // request_end cannot point past the buffer.
  bool decoded =
      ber_get_header(ber, &len) != BER_ERROR && ber->pos <= ber->end && len <= ber->end - ber->pos;
  const size_t request_end = decoded ? ber->pos + len : 0;
  decoded = decoded && ber_get_string_dup(ber, &name) == kExtendedNameTag && !name.empty() &&
            ber->pos <= request_end;
  // The optional [1] request value, and nothing after it.
  std::optional<OctetString> value;
  if (decoded && ber->pos < request_end) {
    std::string bytes;
    // The value has to end exactly at request_end, which refuses both a value that overruns the
    // request and anything that follows it.
    decoded = ber_peek_tag(ber, &len) == kExtendedValueTag &&
              ber_get_string_dup(ber, &bytes) == kExtendedValueTag && ber->pos == request_end;
    // Also filled when the read failed; the check below returns before the value is used.
    value.emplace(std::move(bytes));
  }
  if (!decoded) {
    debug_log(LOG_ANY, "ber_scanf failed\n");
    send_extended_result(conn, op, LDAP_PROTOCOL_ERROR, "decoding error", nullptr);
    return;
  }
  debug_log(LOG_STATS, "conn=%d op=%d EXT oid=%s\n", op->connid, op->opid,
            log_escape(name).c_str());
  if (name == LDAP_EXOP_START_TLS) {
    do_starttls(conn, op, value.has_value());
    return;
  }
  if (extended_op_supported(name)) {
    // A null pointer means the request had no value, which is not the same as an empty one: Who am
    // I? refuses even an empty value.
    extended_op_run(conn, op, name, value ? &*value : nullptr);
    return;
  }
  send_extended_result(conn, op, LDAP_PROTOCOL_ERROR, "unsupported extended operation",
                       name.c_str());
}

}  // namespace quarvel
