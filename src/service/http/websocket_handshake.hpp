#pragma once
// The WebSocket opening handshake (RFC 6455 4.2): the checks a request must
// pass to be upgraded, and the accept value of the 101.

#include <optional>
#include <string>
#include <string_view>

#include "service/http/context.hpp"

namespace cindra::service {

// The first failing handshake check, in the order they run: the status of
// the error answer and the reason that is logged.
struct HandshakeRefusal {
  int Status = 400;
  std::string Reason;
};
std::optional<HandshakeRefusal> checkHandshake(const Request& request);

// True when one of the header's lines lists `token` (ASCII case-insensitive).
bool headerListsToken(const Request& request, std::string_view header, std::string_view token);

// The Sec-WebSocket-Accept value for a client's key.
std::string acceptValue(std::string_view key);

}  // namespace cindra::service
