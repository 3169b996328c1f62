#pragma once
// The access log: one line per request that ran through the router's chain,
// on standard output, written in one piece when the chain has finished.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/context.hpp"

namespace cindra::service {

struct AccessEntry {
  std::tm Time{};
  int Status = 200;
  std::chrono::nanoseconds Latency{0};
  std::string ClientAddress;
  std::string Method;
  std::string Path;  // decoded path, "?" and the raw query when there is one
  std::vector<std::string> Errors;
};

// The address shown for a request. Forwarding headers are believed only from
// a proxy on this machine (a loopback peer): the first X-Forwarded-For value,
// then X-Real-IP, each used only when every comma-separated entry is an IP
// address, giving the leftmost. Otherwise the peer's own address.
std::string clientAddress(const asio::ip::address& peer, std::string_view forwardedFor,
                          std::string_view realIP);

// SGR sequences ("\x1b[97;42m"); empty when `colour` is off.
std::string statusColour(int status, bool colour);
std::string methodColour(std::string_view method, bool colour);
std::string resetColour(bool colour);

std::string formatAccessLine(const AccessEntry& entry, bool colour);

// Colour only when standard output is a terminal and TERM is not "dumb";
// decided once.
bool accessLogColour();

// The first stage of every chain.
asio::awaitable<void> accessLogStage(Context& context);

}  // namespace cindra::service
