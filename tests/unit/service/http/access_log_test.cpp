// The access-log line: duration column, client address, path quoting, colour.
#include "service/http/access_log.hpp"

#include <gtest/gtest.h>

namespace cindra::service {
namespace {

// Throws on malformed text, so a mistyped peer stops the test. Only the peer goes through here;
// the header values stay text because some cases need them invalid.
asio::ip::address ip(const char* text) {
  return asio::ip::make_address(text);
}

TEST(ClientAddress, ForwardingHeadersOnlyFromThisMachine) {
  struct Case {
    const char* name;
    const char* peer;
    const char* forwardedFor;
    const char* realIP;
    const char* expected;
  } cases[] = {
      {"NoHeaders", "127.0.0.1", "", "", "127.0.0.1"},
      {"AllValidLeftmost", "127.0.0.1", "203.0.113.7, 10.0.0.1 ,192.0.2.1", "", "203.0.113.7"},
      {"OneInvalidFallsThrough", "127.0.0.1", "203.0.113.7, bogus", "198.51.100.2", "198.51.100.2"},
      {"BothInvalid", "::1", "x", "y", "::1"},
      {"IPv6Entries", "::1", "2001:db8::1", "", "2001:db8::1"},
      {"ZoneIsNoAddress", "127.0.0.1", "fe80::1%eth0", "", "127.0.0.1"},
      {"MappedLoopbackPeer", "::ffff:127.0.0.1", "203.0.113.7", "", "203.0.113.7"},
      {"OtherPeerNotBelieved", "192.0.2.50", "203.0.113.7", "198.51.100.2", "192.0.2.50"},
      {"MappedPeerShownPlain", "::ffff:192.0.2.50", "", "", "192.0.2.50"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clientAddress(ip(c.peer), c.forwardedFor, c.realIP), c.expected) << c.name;
}

TEST(AccessLine, Layout) {
  AccessEntry e;
  // tm_year counts from 1900 and tm_mon from 0, so the 11 below prints as month 12.
  e.Time.tm_year = 2026 - 1900;
  e.Time.tm_mon = 11;
  e.Time.tm_mday = 18;
  e.Time.tm_hour = 9;
  e.Time.tm_min = 5;
  e.Time.tm_sec = 7;
  e.Status = 404;
  e.Latency = std::chrono::nanoseconds(1500);
  e.ClientAddress = "127.0.0.1";
  e.Method = "GET";
  e.Path = "/nothing?x=1";
  EXPECT_EQ(formatAccessLine(e, false),
            "[CINDRA] 2026/12/18 - 09:05:07 | 404 |         1.5µs |       127.0.0.1 | GET      "
            "\"/nothing?x=1\"\n");
  // The entry is reused, so fields not set again keep their values. The colour codes enclose the
  // padding as well, which keeps the columns where they are without colour. Errors follow on lines
  // of their own, numbered from 01.
  e.Status = 200;
  e.Method = "HEAD";
  e.Errors = {"write tcp a->b: write: broken pipe", "second"};
  EXPECT_EQ(formatAccessLine(e, true),
            "[CINDRA] 2026/12/18 - 09:05:07 |\x1b[97;42m 200 \x1b[0m|         1.5µs |       "
            "127.0.0.1 |\x1b[97;45m HEAD    \x1b[0m \"/nothing?x=1\"\n"
            "Error #01: write tcp a->b: write: broken pipe\nError #02: second\n");
  // Wide values are never cut.
  e.ClientAddress = "2001:db8:1234:5678::1";
  // Eight letters, one more than the method column pads to; the address is likewise longer than
  // its 15 columns.
  e.Method = "PROPFIND";
  EXPECT_NE(formatAccessLine(e, false).find("| 2001:db8:1234:5678::1 | PROPFIND "),
            std::string::npos);
}

}  // namespace
}  // namespace cindra::service
