// Console text: what does not print escaped, names plain or quoted, and the
// duration form.
#include "service/os/console_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

namespace cindra::service {
namespace {

// Compares quoteString, consoleText and formatDuration with tables of inputs and expected texts.
// The first puts its result in quotes whatever the input, while the second does so only for names
// that could not be shown as they are.
TEST(QuoteString, EscapesWhatDoesNotPrint) {
  const std::pair<std::string, const char*> cases[] = {
      {"/devices?x=1", "\"/devices?x=1\""},
      {"/set/a\"b\\c", "\"/set/a\\\"b\\\\c\""},
      {std::string("/\n\t\r\x01\x7f\0", 7), "\"/\\n\\t\\r\\x01\\x7f\\x00\""},
      {"/set/\xff\xc3", "\"/set/\\xff\\xc3\""},
      {"/caf\xc3\xa9 \xe2\x82\xac", "\"/caf\xc3\xa9 \xe2\x82\xac\""},
      {"/\xc2\xa0\xe2\x80\xa8", "\"/\\u00a0\\u2028\""},
      {"/\xed\xa0\x80", "\"/\\xed\\xa0\\x80\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quoteString(in), out);
}

TEST(ConsoleText, PlainNamesUnchangedOthersQuoted) {
  const std::pair<std::string, const char*> cases[] = {
      {"wlan0", "wlan0"},
      {"my if", "my if"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\r\nX-Injected: 1", "\"\\r\\nX-Injected: 1\""},
      {"\x1b[2J", "\"\\x1b[2J\""},
      {"eth\xff", "\"eth\\xff\""},
      // A name with a quote is quoted too, so a quoted form is never a name.
      {"\"a\"", "\"\\\"a\\\"\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(consoleText(in), out);
}

TEST(Duration, Forms) {
  using namespace std::chrono;
  // Below one second a single unit carries the fraction; from there on the parts after the largest
  // stay even when zero, so one hour is 1h0m0s.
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
