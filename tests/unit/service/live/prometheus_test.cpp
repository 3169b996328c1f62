// Label values in the exposition format.
#include "service/live/prometheus.hpp"

#include <gtest/gtest.h>

namespace cindra::service {
namespace {

TEST(EscapeLabelValue, BackslashQuoteLineFeedAndInvalidBytes) {
  const std::pair<const char*, const char*> cases[] = {
      {"eth0", "eth0"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"tab\tstays", "tab\tstays"},
      {"\xc3\xa9", "\xc3\xa9"},
      // Names from outside may hold any bytes; the exposition is UTF-8.
      {"wlan\xff", "wlan\xef\xbf\xbd"},
      {"\xc3", "\xef\xbf\xbd"},
      {"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\\\""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(escapeLabelValue(in), out) << in;
}

}  // namespace
}  // namespace cindra::service
