// The log line form.
#include "service/os/log.hpp"

#include <gtest/gtest.h>

namespace cindra::service {
namespace {

// Checks the timestamp that starts a log line and the bracketed, blank-separated form of a list.
TEST(LogLine, PrefixAndOperands) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so month 0 prints as 01.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(formatLogPrefix(t), "2026/01/05 07:03:09 ");

  std::string message;
  appendOperand(message, std::vector<std::string>{});
  EXPECT_EQ(message, "[]");
  message.clear();
  appendOperand(message, std::vector<std::string>{"eth0", "Ethernet 2", "wlan0"});
  EXPECT_EQ(message, "[eth0 Ethernet 2 wlan0]");
}

}  // namespace
}  // namespace cindra::service
