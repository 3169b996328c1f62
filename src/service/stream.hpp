#pragma once
// The live metrics stream: GET "/ws" becomes a WebSocket that carries one
// JSON sample a second from the service to the client, until a write fails.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/router.hpp"

namespace cindra::service {

inline constexpr std::chrono::seconds streamPeriod{1};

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

// The frames of one text message with `payload`, as the 4096-byte write
// buffer of the connection cuts them: up to 4082 bytes one final frame; up to
// 8192 frames of 4082 bytes and a final continuation; beyond that one
// non-final frame and an empty final continuation.
std::vector<std::string> frameTextMessage(std::string_view payload);

// The tick after `due` that is still ahead of `now`: a stream keeps its
// phase, and the ticks it missed are dropped.
std::chrono::steady_clock::time_point nextStreamTick(std::chrono::steady_clock::time_point due,
                                                     std::chrono::steady_clock::time_point now);

// The "/ws" handler: after the 101, one published sample a second.
asio::awaitable<void> handleWS(Context& context);

}  // namespace cindra::service
