// The counted byte string shared by the codec and the data model.
//
// An OctetString's size() is its length; c_str() gives the bytes followed by a NUL
// that the length does not count. The bytes may themselves hold NULs. Value arrays
// are std::vector<OctetString>.
#pragma once

#include <string>
#include <vector>

namespace quarvel {

using OctetString = std::string;
using ValueArray = std::vector<OctetString>;

}  // namespace quarvel
