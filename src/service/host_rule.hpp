#pragma once
// Which Host names the service answers. A page on another site whose name
// is re-pointed at this machine (DNS rebinding) reaches the service with its
// own name in Host; such requests are refused unless the name is one the
// machine answers to or the operator listed it.

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/router.hpp"

namespace cindra::service {

inline constexpr std::string_view allowedHostsVariable = "CINDRA_ALLOWED_HOSTS";

// What the rule compares with, read once at start.
struct HostRule {
  std::string MachineName;           // this machine's host name up to its first dot, lower case
  std::vector<std::string> Allowed;  // CINDRA_ALLOWED_HOSTS, lower case, ports and final dots cut
  bool AllowEvery = false;           // CINDRA_ALLOWED_HOSTS lists "*"
};

// From the host name and the value of CINDRA_ALLOWED_HOSTS (comma-separated
// names, spaces around them ignored).
HostRule makeHostRule(std::string_view machineName, std::string_view allowedHosts);

// The host part of a Host value: "board:6969" gives board, "[::1]:6969"
// gives ::1, "Board." gives board. None when the value is not a host and an
// optional port.
std::optional<std::string> hostOfAuthority(std::string_view authority);

// A request is served when its Host is an IP address, localhost, the
// machine's name alone or as the first label of a longer name (board,
// board.local, board.lan), a listed name, or anything when the rule allows
// every name; and whatever its Host, when the peer is on this machine (a
// proxy there). A request without Host (HTTP/1.0) names no site and is
// served.
bool hostAllowed(const HostRule& rule, const std::optional<std::string_view>& host,
                 const asio::ip::address& peer);

// The rule of this process: the machine's host name and CINDRA_ALLOWED_HOSTS,
// read on first use.
const HostRule& processHostRule();

// The router's admission check: the request's Host (or the authority of an
// absolute-form target) under the rule of this process.
bool hostAdmitted(const Context& context);

// The answer to a refused Host: 403 and a one-line body that names
// CINDRA_ALLOWED_HOSTS.
asio::awaitable<void> refuseHost(Context& context);

}  // namespace cindra::service
