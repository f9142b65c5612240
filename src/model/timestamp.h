// The time values of createtimestamp and modifytimestamp: the stored form the server
// writes, the GeneralizedTime form version 3 clients read, and the instant either form
// names, so that filters and compares order values by time rather than by text.
//
// Stored form (what version 2 clients and existing files have): UTCTime,
// "YYMMDDHHMMSSZ", in UTC. Older files hold the same form in the server's local time,
// which cannot be told apart and is read as UTC. Version 3 clients get GeneralizedTime,
// "YYYYMMDDHHMMSSZ", the century taken from the two-digit year as certificates do it:
// 19 for 50 and above, 20 below.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel {

// True for the two last-modification types that hold times (ignoring case).
bool is_timestamp_type(std::string_view type);

// A point in time: seconds since 1970 (UTC) and the digits of a fraction of a second
// (no trailing zeros).
struct TimeInstant {
  int64_t seconds = 0;
  std::string fraction;
};

// The instant a time value names, or nullopt when it is neither form:
//   UTCTime          YYMMDDHHMM[SS](Z | +hhmm | -hhmm)
//   GeneralizedTime  YYYYMMDDHH[MM[SS]][(. | ,)fraction][Z | +hhmm | -hhmm]
// A run of ten or twelve digits is read as UTCTime (the stored form), fourteen as
// GeneralizedTime with seconds. A value without a zone is read as UTC. Fields out of range (month
// 13, minute 60,
// ...) make no instant; second 60 (a leap second) is accepted.
std::optional<TimeInstant> timestamp_instant(std::string_view value);

// Orders two instants: negative, 0 or positive.
int timestamp_instant_compare(const TimeInstant& a, const TimeInstant& b);

// The stored form of a clock reading: UTCTime "YYMMDDHHMMSSZ" in UTC.
std::string timestamp_stored_form(time_t when);

// What a version 3 client is sent for a stored value: a UTCTime value of the stored
// form ("YYMMDDHHMMSSZ", 13 characters) becomes "YYYYMMDDHHMMSSZ"; any other value
// is sent as stored.
std::string timestamp_generalized(std::string_view stored);

}  // namespace quarvel
