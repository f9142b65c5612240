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
inline constexpr int LDAP_REFERRAL = 10;                        // version 3
inline constexpr int LDAP_ADMINLIMIT_EXCEEDED = 11;              // version 3
inline constexpr int LDAP_UNAVAILABLE_CRITICAL_EXTENSION = 12;  // version 3
inline constexpr int LDAP_CONFIDENTIALITY_REQUIRED = 13;        // version 3
inline constexpr int LDAP_NO_SUCH_ATTRIBUTE = 16;
inline constexpr int LDAP_UNDEFINED_TYPE = 17;
inline constexpr int LDAP_CONSTRAINT_VIOLATION = 19;
inline constexpr int LDAP_INVALID_ATTRIBUTE_SYNTAX = 21;
inline constexpr int LDAP_TYPE_OR_VALUE_EXISTS = 20;
inline constexpr int LDAP_NO_SUCH_OBJECT = 32;
inline constexpr int LDAP_INVALID_DN_SYNTAX = 34;
inline constexpr int LDAP_INAPPROPRIATE_AUTH = 48;
inline constexpr int LDAP_INVALID_CREDENTIALS = 49;
inline constexpr int LDAP_INSUFFICIENT_ACCESS = 50;
inline constexpr int LDAP_BUSY = 51;
inline constexpr int LDAP_UNAVAILABLE = 52;  // version 3
inline constexpr int LDAP_UNWILLING_TO_PERFORM = 53;
inline constexpr int LDAP_OBJECT_CLASS_VIOLATION = 65;
inline constexpr int LDAP_NOT_ALLOWED_ON_NONLEAF = 66;
inline constexpr int LDAP_AFFECTS_MULTIPLE_DSAS = 71;  // version 3: a move across databases
inline constexpr int LDAP_ALREADY_EXISTS = 68;

// The authentication choice of a SASL bind (version 3).
inline constexpr uint32_t LDAP_AUTH_SASL = 0xa3;

// The name of the StartTLS extended operation.
inline constexpr const char* LDAP_EXOP_START_TLS = "1.3.6.1.4.1.1466.20037";

// The tag of a search result entry.
inline constexpr uint32_t LDAP_RES_SEARCH_ENTRY = 0x64;
// Version 3: a search result reference, and the context tags of the referral field
// of a result and of the name in an extended response.
inline constexpr uint32_t LDAP_RES_SEARCH_REFERENCE = 0x73;
inline constexpr uint32_t LDAP_TAG_REFERRAL = 0xa3;
inline constexpr uint32_t LDAP_TAG_RESPONSE_NAME = 0x8a;
inline constexpr uint32_t LDAP_TAG_RESPONSE_VALUE = 0x8b;  // [11] value of an extended response
// The [0] newSuperior field of a version 3 modify RDN request.
inline constexpr uint32_t LDAP_TAG_NEW_SUPERIOR = 0x80;

}  // namespace quarvel
