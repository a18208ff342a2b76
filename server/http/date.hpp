// The Date header (RFC 7231 section 7.1.1.2): a time in IMF-fixdate, and
// the value for now that replies carry.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace cardtable::http {

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate, RFC 7231).
std::string httpDate(std::time_t when);

// The Date header's value for now, formatted once a second per thread.
std::string_view currentDate();

}  // namespace cardtable::http
