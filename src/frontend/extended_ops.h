// The extended operations this server carries out for version 3 clients:
//
//   Who am I?        1.3.6.1.4.1.4203.1.11.3   no request value; the response value is
//                                              "dn:" and the bound DN, or empty for an
//                                              anonymous client
//   Password modify  1.3.6.1.4.1.4203.1.11.1   optional value SEQUENCE { [0] userIdentity
//                                              OPTIONAL, [1] oldPasswd OPTIONAL, [2]
//                                              newPasswd OPTIONAL }; when the server made
//                                              the new password, the response value is
//                                              SEQUENCE { [0] genPasswd }
//
// Neither response carries a response name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ber/octet_string.h"

namespace quarvel {

struct Connection;
struct Operation;

inline constexpr const char* OID_WHO_AM_I = "1.3.6.1.4.1.4203.1.11.3";
inline constexpr const char* OID_PASSWORD_MODIFY = "1.3.6.1.4.1.4203.1.11.1";

// How many characters a password the server makes has: 16 characters of 62 give
// about 95 bits.
inline constexpr size_t GENERATED_PASSWORD_LENGTH = 16;

// True when the name is one of the operations above.
bool extended_op_supported(std::string_view name);

// Carries out the supported extended operation `name` (extended_op_supported) with the
// request value (null when the request has none) and answers it.
void extended_op_run(Connection* conn, Operation* op, std::string_view name,
                     const OctetString* value);

// The fields of a password modify request value.
struct PasswordModifyRequest {
  std::optional<std::string> user;
  std::optional<std::string> old_password;
  std::optional<std::string> new_password;
};

// Decodes a password modify request value; false when it is not exactly the SEQUENCE
// above (fields in order, each at most once, nothing after them).
bool password_modify_decode(std::string_view value, PasswordModifyRequest* out);

// The response value that carries a generated password: SEQUENCE { [0] password }.
std::string password_modify_response_value(std::string_view generated);

// A new password of GENERATED_PASSWORD_LENGTH letters and digits from the system's
// random source; empty when that source fails.
std::string password_generate();

}  // namespace quarvel
