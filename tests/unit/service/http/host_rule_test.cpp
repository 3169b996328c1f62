// Which Host names are served, whoever sends them.
#include "service/http/host_rule.hpp"

#include <gtest/gtest.h>

namespace cindra::service {
namespace {

// The name comes back in lower case, without port, brackets or final dot, so that callers can
// compare it directly. An empty port is accepted, but one with a letter is not. Brackets must hold
// an IPv6 address and be followed by a port or nothing. An empty name gives no result.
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

// Domains from both kinds of line are gathered in file order, in lower case and without the final
// dot. The keyword must be the whole word, so "searching" is passed over, and text from '#' on is
// dropped.
TEST(ResolverDomains, SearchAndDomainLines) {
  EXPECT_EQ(parseResolverDomains("# written by the DHCP client\n"
                                 "domain Home.Example.\n"
                                 "nameserver 192.0.2.53\n"
                                 "search lan.example  corp.example # trailing\n"
                                 "; search ignored.example\n"
                                 "searching not.example\n"
                                 "options ndots:2\n"),
            (std::vector<std::string>{"home.example", "lan.example", "corp.example"}));
  EXPECT_TRUE(parseResolverDomains("").empty());
}

// A machine name is served alone or directly before a known local suffix, never before just
// anything: "board.home.arpa" passes, while "board.arpa" and "board.evil.local" do not. IP
// addresses pass under every rule here that meets one.
TEST(HostAllowed, Table) {
  const HostRule plain = makeHostRule("Board", "");
  // Of a full host name the first label serves as the machine name, and the full name is served
  // too. List items lose their blanks and port, and the trailing comma adds nothing.
  const HostRule listed = makeHostRule("board.example.org", " dash.example , Other.Example:8080,");
  // The star counts wherever it stands in the list and lets in every name.
  const HostRule every = makeHostRule("board", "nothing.example,*");
  // The third argument is resolver configuration text; its domains are added to the suffixes the
  // machine name may have.
  const HostRule searched = makeHostRule("board", "", "search corp.example\ndomain site.example\n");
  struct Case {
    const char* name;
    // Only a reference, so the rules above must outlive the table.
    const HostRule& rule;
    // Empty means the request had no Host header, which is served; a header with an empty value is
    // refused.
    std::optional<std::string_view> host;
    bool served;
  } cases[] = {
      {"OtherSite", plain, "evil.example", false},
      {"OtherSiteWithPort", plain, "evil.example:6969", false},
      {"NameEndingInMachineName", plain, "evilboard:6969", false},
      {"MachineNameNotFirstLabel", plain, "www.board.lan", false},
      {"MachineNameUnderAnotherSite", plain, "board.evil.example", false},
      {"MachineNameUnderAnotherSiteAnyCase", plain, "BOARD.evil.example:6969", false},
      {"MachineNameLocalUnderAnotherSite", plain, "board.local.evil.example", false},
      {"MachineNameBeforeALocalSuffix", plain, "board.evil.local", false},
      {"Garbage", plain, "board:x", false},
      {"Empty", plain, "", false},
      {"IPv4", plain, "192.0.2.1", true},
      {"IPv4WithPort", plain, "192.0.2.1:6969", true},
      {"IPv6", plain, "[2001:db8::1]", true},
      {"IPv6WithPort", plain, "[2001:db8::1]:6969", true},
      {"Localhost", plain, "localhost:6969", true},
      {"LoopbackLiteral", plain, "[::1]:6969", true},
      {"ProxyDefault", plain, "127.0.0.1:6969", true},
      {"MachineName", plain, "board:6969", true},
      {"MachineNameAnyCase", plain, "BOARD", true},
      {"MachineNameLocal", plain, "board.local:6969", true},
      {"MachineNameLan", plain, "board.lan", true},
      {"MachineNameHome", plain, "board.home", true},
      {"MachineNameHomeArpa", plain, "board.home.arpa", true},
      {"MachineNameInternal", plain, "board.internal", true},
      {"MachineNameLocaldomain", plain, "board.localdomain.", true},
      {"MachineNameArpaAlone", plain, "board.arpa", false},
      {"MachineNameFullyQualified", plain, "board.", true},
      {"NoHostHTTP10", plain, std::nullopt, true},
      {"Listed", listed, "dash.example:6969", true},
      {"ListedWithPortAnyCase", listed, "other.example", true},
      {"NotListed", listed, "evil.example", false},
      {"MachineNameLocalOfFullHostName", listed, "board.lan", true},
      {"OwnDomainOfFullHostName", listed, "board.example.org", true},
      {"OtherDomainOfFullHostName", listed, "board.example.net", false},
      {"SearchDomain", searched, "board.corp.example:6969", true},
      {"DomainLine", searched, "BOARD.site.example", true},
      {"NotASearchDomain", searched, "board.example", false},
      {"SearchDomainWithoutMachineName", searched, "corp.example", false},
      {"Every", every, "evil.example:6969", true},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.rule, c.host), c.served) << c.name;
}

// An empty machine name must switch off the name comparison. Otherwise it would equal an empty
// host, and with a suffix added it would match ".local".
TEST(HostAllowed, NoMachineNameMatchesNothing) {
  const HostRule rule = makeHostRule("", "");
  EXPECT_FALSE(hostAllowed(rule, std::string_view(".local")));
  EXPECT_FALSE(hostAllowed(rule, std::string_view("")));
  EXPECT_FALSE(hostAllowed(rule, std::string_view("local")));
}

}  // namespace
}  // namespace cindra::service
