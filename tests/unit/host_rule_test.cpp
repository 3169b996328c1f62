// Which Host names are served, from which peers.
#include "service/host_rule.hpp"

#include <gtest/gtest.h>

namespace cindra::service {
namespace {

// The name comes back in lower case, without port, brackets or a final dot. An empty port as in
// "board:" is accepted, but one with a letter spoils the whole value. Brackets must hold an IPv6
// address and be closed, with nothing but a port after them.
TEST(HostOfAuthority, NameWithoutPort) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"board", "board"},
      {"Board:6969", "board"},
      {"board.local.", "board.local"},
      {"192.0.2.1:6969", "192.0.2.1"},
      {"[2001:db8::1]:6969", "2001:db8::1"},
      {"[::1]", "::1"},
      {"board:", "board"},
      {"board:69x", std::nullopt},
      {"[board]:6969", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[::1", std::nullopt},
      {"", std::nullopt},
      {":6969", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(hostOfAuthority(in), out) << in;
}

// A request is served if its peer is loopback, or if the host is an IP address, localhost, the
// machine's name (bare, or with .local or .lan), or a listed name. An absent host is served, while
// an empty one is refused, so the two must stay distinct.
TEST(HostAllowed, Table) {
  // The rules are named variables because each Case keeps only a reference to one.
  const HostRule plain = makeHostRule("Board", "");
  // The list is deliberately untidy: blanks around a name, capitals, a port and a trailing comma.
  // Other.Example:8080 still has to match other.example without a port. Of the full machine name,
  // the first label alone counts as the machine's name too.
  const HostRule listed = makeHostRule("board.example.org", " dash.example , Other.Example:8080,");
  const HostRule every = makeHostRule("board", "nothing.example,*");
  struct Case {
    const char* name;
    const HostRule& rule;
    std::optional<std::string_view> host;
    const char* peer;
    bool served;
  } cases[] = {
      {"OtherSite", plain, "evil.example", "192.0.2.2", false},
      {"OtherSiteWithPort", plain, "evil.example:6969", "192.0.2.2", false},
      {"NameEndingInMachineName", plain, "evilboard:6969", "192.0.2.2", false},
      {"MachineNameNotFirstLabel", plain, "www.board.lan", "192.0.2.2", false},
      {"Garbage", plain, "board:x", "192.0.2.2", false},
      {"Empty", plain, "", "192.0.2.2", false},
      {"IPv4", plain, "192.0.2.1", "192.0.2.2", true},
      {"IPv4WithPort", plain, "192.0.2.1:6969", "192.0.2.2", true},
      {"IPv6", plain, "[2001:db8::1]", "2001:db8::2", true},
      {"IPv6WithPort", plain, "[2001:db8::1]:6969", "2001:db8::2", true},
      {"Localhost", plain, "localhost:6969", "192.0.2.2", true},
      {"LoopbackLiteral", plain, "[::1]:6969", "192.0.2.2", true},
      {"MachineName", plain, "board:6969", "192.0.2.2", true},
      {"MachineNameAnyCase", plain, "BOARD", "192.0.2.2", true},
      {"MachineNameLocal", plain, "board.local:6969", "192.0.2.2", true},
      {"MachineNameLan", plain, "board.lan", "192.0.2.2", true},
      {"MachineNameFullyQualified", plain, "board.", "192.0.2.2", true},
      {"LoopbackPeerAnyName", plain, "evil.example", "127.0.0.1", true},
      {"MappedLoopbackPeer", plain, "evil.example", "::ffff:127.0.0.1", true},
      {"IPv6LoopbackPeer", plain, "evil.example", "::1", true},
      {"NoHostHTTP10", plain, std::nullopt, "192.0.2.2", true},
      {"Listed", listed, "dash.example:6969", "192.0.2.2", true},
      {"ListedWithPortAnyCase", listed, "other.example", "192.0.2.2", true},
      {"NotListed", listed, "evil.example", "192.0.2.2", false},
      {"FirstLabelOfFullHostName", listed, "board.lan", "192.0.2.2", true},
      {"Every", every, "evil.example:6969", "192.0.2.2", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hostAllowed(c.rule, c.host, asio::ip::make_address(c.peer)), c.served) << c.name;
}

// With an empty machine name, adding .local to it would give ".local", and the bare name would
// equal an empty host. Neither may match.
TEST(HostAllowed, NoMachineNameMatchesNothing) {
  const HostRule rule = makeHostRule("", "");
  EXPECT_FALSE(hostAllowed(rule, std::string_view(".local"), asio::ip::make_address("192.0.2.2")));
  EXPECT_FALSE(hostAllowed(rule, std::string_view(""), asio::ip::make_address("192.0.2.2")));
}

}  // namespace
}  // namespace cindra::service
