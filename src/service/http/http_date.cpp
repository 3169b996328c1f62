#include "service/http/http_date.hpp"

#include <cstdio>
#include <ctime>

#include "common/local_time.hpp"

namespace cindra::service {

// The HTTP date is UTC with English day and month names; only the breaking
// down of the time looks like the console's local time (common/local_time),
// and the two formats share nothing else.
std::string httpDate() {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc = text::utcNow();
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return buffer;
}

}  // namespace cindra::service
