#pragma once
// Which Host names the service answers. A page on another site whose name
// is re-pointed at this machine (DNS rebinding) reaches the service with its
// own name in Host; such requests are refused unless the name is one the
// machine answers to or the operator listed it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/context.hpp"

namespace cindra::service {

inline constexpr std::string_view allowedHostsVariable = "CINDRA_ALLOWED_HOSTS";

// The resolver's configuration is read from this root's resolv.conf
// ("/etc" unless the variable says otherwise), so that tests can move it.
inline constexpr std::string_view etcRootVariable = "HOST_ETC";

// Suffixes under which the machine's own name is served wherever it is:
// names nobody outside the local network can register.
inline constexpr std::string_view localSuffixes[] = {"local",     "lan",      "home",
                                                     "home.arpa", "internal", "localdomain"};

// What the rule compares with, read once at start.
struct HostRule {
  std::string MachineName;            // this machine's host name up to its first dot, lower case
  std::vector<std::string> Suffixes;  // local suffixes, the resolver's search and domain names
  std::vector<std::string> Allowed;   // CINDRA_ALLOWED_HOSTS, lower case, ports and final dots cut
  bool AllowEvery = false;            // CINDRA_ALLOWED_HOSTS lists "*"
};

// The "search" and "domain" names of a resolv.conf, lower case, final dots
// cut, in order:
//   # comment
//   domain home.example
//   search lan.example corp.example
std::vector<std::string> parseResolverDomains(std::string_view resolvConf);

// From the host name (the part after its first dot is a domain the machine
// is in), the value of CINDRA_ALLOWED_HOSTS (comma-separated names, spaces
// around them ignored) and the text of resolv.conf.
HostRule makeHostRule(std::string_view machineName, std::string_view allowedHosts,
                      std::string_view resolvConf = {});

// The host part of a Host value: "board:6969" gives board, "[::1]:6969"
// gives ::1, "Board." gives board. None when the value is not a host and an
// optional port.
std::optional<std::string> hostOfAuthority(std::string_view authority);

// A request is served when its Host is an IP address, localhost, the
// machine's name alone or followed by one of the rule's suffixes (board,
// board.local, board.home.arpa), a listed name, or anything when the rule
// allows every name. Who sends it does not matter: a page in a browser on
// this machine reaches it from loopback. A request without Host (HTTP/1.0)
// names no site and is served.
bool hostAllowed(const HostRule& rule, const std::optional<std::string_view>& host);

// The rule of this process: the machine's host name, CINDRA_ALLOWED_HOSTS
// and the resolver's domains, read on first use (at start).
const HostRule& processHostRule();

// The router's admission check: the request's Host (or the authority of an
// absolute-form target) under the rule of this process.
bool hostAdmitted(const Context& context);

// The answer to a refused Host: 403 and a one-line body that names
// CINDRA_ALLOWED_HOSTS.
asio::awaitable<void> refuseHost(Context& context);

}  // namespace cindra::service
