// LDAP result codes and message tags (RFC 1777 numbers), shared by the request
// handlers and the databases.
#pragma once

#include <cstdint>

namespace quarvel {

// LDAP result codes (RFC 1777).
inline constexpr int LDAP_SUCCESS = 0;
inline constexpr int LDAP_OPERATIONS_ERROR = 1;
inline constexpr int LDAP_PROTOCOL_ERROR = 2;
inline constexpr int LDAP_TIMELIMIT_EXCEEDED = 3;
inline constexpr int LDAP_SIZELIMIT_EXCEEDED = 4;
inline constexpr int LDAP_COMPARE_FALSE = 5;
inline constexpr int LDAP_COMPARE_TRUE = 6;
inline constexpr int LDAP_AUTH_METHOD_NOT_SUPPORTED = 7;
inline constexpr int LDAP_PARTIAL_RESULTS = 9;
inline constexpr int LDAP_NO_SUCH_ATTRIBUTE = 16;
inline constexpr int LDAP_UNDEFINED_TYPE = 17;
inline constexpr int LDAP_CONSTRAINT_VIOLATION = 19;
inline constexpr int LDAP_TYPE_OR_VALUE_EXISTS = 20;
inline constexpr int LDAP_NO_SUCH_OBJECT = 32;
inline constexpr int LDAP_INVALID_DN_SYNTAX = 34;
inline constexpr int LDAP_INAPPROPRIATE_AUTH = 48;
inline constexpr int LDAP_INVALID_CREDENTIALS = 49;
inline constexpr int LDAP_INSUFFICIENT_ACCESS = 50;
inline constexpr int LDAP_BUSY = 51;
inline constexpr int LDAP_UNWILLING_TO_PERFORM = 53;
inline constexpr int LDAP_OBJECT_CLASS_VIOLATION = 65;
inline constexpr int LDAP_NOT_ALLOWED_ON_NONLEAF = 66;
inline constexpr int LDAP_ALREADY_EXISTS = 68;

// The tag of a search result entry.
inline constexpr uint32_t LDAP_RES_SEARCH_ENTRY = 0x64;

}  // namespace quarvel
