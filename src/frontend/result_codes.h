// LDAP result codes and message tags the front end uses (RFC 1777 numbers). Kept
// apart from result.h so that files with names of their own for these are not
// disturbed.
#pragma once

#include <cstdint>

namespace quarvel {

// LDAP result codes the front end sends.
inline constexpr int LDAP_SUCCESS = 0;
inline constexpr int LDAP_OPERATIONS_ERROR = 1;
inline constexpr int LDAP_PROTOCOL_ERROR = 2;
inline constexpr int LDAP_PARTIAL_RESULTS = 9;
inline constexpr int LDAP_BUSY = 51;
inline constexpr int LDAP_UNWILLING_TO_PERFORM = 53;

// The tag of a search result entry.
inline constexpr uint32_t LDAP_RES_SEARCH_ENTRY = 0x64;

}  // namespace quarvel
