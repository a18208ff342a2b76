// IMF-fixdate (RFC 7231 section 7.1.1.1) in UTC, and the Date value for
// now, made again only when the second changes.
#include "http/date.hpp"

#include <array>

#include "base/ascii.hpp"

namespace cardtable::http {

// Assembles the text from fixed English tables instead of strftime, so the process locale cannot
// change it. The result is 29 characters for four-digit years.
std::string httpDate(std::time_t when) {
  static constexpr std::array<std::string_view, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&when, &utc);
  std::string out;
  out.reserve(29);
  out.append(days[static_cast<std::size_t>(utc.tm_wday) % 7]).append(", ");
  ascii::appendTwoDigits(out, utc.tm_mday);
  out.append(" ").append(months[static_cast<std::size_t>(utc.tm_mon) % 12]).append(" ");
  // tm_year counts from 1900: 94 gives 1994, written as "19" and then "94".
  const int year = utc.tm_year + 1900;
  ascii::appendTwoDigits(out, year / 100);
  ascii::appendTwoDigits(out, year % 100);
  out += ' ';
  ascii::appendTwoDigits(out, utc.tm_hour);
  out += ':';
  ascii::appendTwoDigits(out, utc.tm_min);
  out += ':';
  ascii::appendTwoDigits(out, utc.tm_sec);
  out += " GMT";
  return out;
}

// The view points into this thread's own string, so no lock is needed, but a later call on the
// same thread may overwrite it; copy the text to keep it longer.
std::string_view currentDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  // Testing for inequality also refreshes the text when the clock is set back.
  if (now != cachedSecond) {
    cachedSecond = now;
    cached = httpDate(now);
  }
  return cached;
}

}  // namespace cardtable::http
