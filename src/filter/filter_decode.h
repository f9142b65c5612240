// Decoding search filters from a request's BER element into Filter trees, with the
// printable form that the search handler logs.
//
// Attribute types are canonicalised on the way in and values canonicalised under the
// syntax of their type, so that evaluation and index lookups see canonical forms.
// A connection whose protocol is 30 wraps the contents of several alternatives once
// more; the decoder takes those extra headers off.
#pragma once

#include <memory>
#include <string>

#include "filter/filter.h"

namespace quarvel {

// How many levels a filter received from a client may have, the outermost node
// counting as level 1 (so at most FILTER_MAX_DEPTH - 1 ANDs, ORs and NOTs around a
// test). A filter nested deeper is refused with protocolError (2), logged at LOG_ANY,
// before the decoder recurses further.
inline constexpr int FILTER_MAX_DEPTH = 32;

}  // namespace quarvel
