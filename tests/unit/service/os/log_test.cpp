// The log line form, the router's mode variable and the duration form.
#include "service/os/log.hpp"

#include <gtest/gtest.h>

#include "service/os/console.hpp"
#include "service/os/console_text.hpp"

namespace cindra::service {
namespace {

TEST(LogLine, PrefixAndOperands) {
  std::tm t{};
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

TEST(Mode, Values) {
  EXPECT_EQ(parseMode(nullptr), Mode::Debug);
  EXPECT_EQ(parseMode(""), Mode::Debug);
  EXPECT_EQ(parseMode("debug"), Mode::Debug);
  EXPECT_EQ(parseMode("release"), Mode::Release);
  EXPECT_EQ(parseMode("test"), Mode::Test);
  auto bad = parseMode("Release");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("Release"), std::string::npos);
  EXPECT_NE(bad.error().find("debug release test"), std::string::npos);
}

TEST(Duration, Forms) {
  using namespace std::chrono;
  const std::pair<nanoseconds, const char*> cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5µs"},
      {microseconds(5), "5µs"},
      {milliseconds(5), "5ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {seconds(1), "1s"},
      {milliseconds(90'500), "1m30.5s"},
      {hours(1), "1h0m0s"},
      {hours(1) + seconds(61), "1h1m1s"},
      {-milliseconds(1500), "-1.5s"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(formatDuration(in), out) << in.count();
}

}  // namespace
}  // namespace cindra::service
