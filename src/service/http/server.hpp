#pragma once
// The HTTP/1.x server: one coroutine per connection on one I/O thread, time
// limits on every wait but a stream's, the request target decoded once, the
// router's chain per request.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "service/http/connection_table.hpp"
#include "service/http/router.hpp"

namespace cindra::service {

inline constexpr std::uint16_t servicePort = 6969;
// A request head (request line and header fields) is at most this long; the
// read buffer never grows past it.
inline constexpr std::size_t requestHeadLimit = 64 * 1024;
// No route takes a body: a few KiB are read and dropped, more is refused.
// Counts everything after the head on the wire: data, chunk sizes and
// extensions, trailers.
inline constexpr std::uint64_t requestBodyLimit = 4 * 1024;
// The kernel's send buffer of every connection: what a client that does not
// read can make the kernel hold (Linux doubles it for its bookkeeping).
inline constexpr int answerSendBuffer = 64 * 1024;

// Why a request head cannot be framed safely (RFC 9112 6.1, 6.3, 3.2): a
// Transfer-Encoding other than a single "chunked", Transfer-Encoding with
// Content-Length or in HTTP/1.0, a missing Host in HTTP/1.1, more than one
// Host. None when the head is sound.
std::optional<std::string> framingFault(const Request& head);

// The memory a parsed request holds: its fields, target and body.
std::size_t requestMemory(const Request& request);

// The pause after the n-th consecutive passing accept failure (n from 1):
// 5 ms doubling to at most 1 s.
std::chrono::milliseconds acceptRetryPause(unsigned failures);

// Opens the listener on every local address (IPv6 dual-stack where the
// system offers it, else IPv4), port `port`. The error text reads like
// "listen tcp 0.0.0.0:6969: bind: address already in use".
std::expected<tcp::acceptor, std::string> openListener(asio::io_context& io, std::uint16_t port);

// One connection, from the accept to its close: requests read within the
// head and body limits, the time limits and the table's budget, heads that
// cannot be framed refused, the router's chain run for the others. `peer` is
// the address the accept reported; `share` the peer's share it was admitted
// under, given back when it ends.
asio::awaitable<void> serveConnection(tcp::socket socket, tcp::endpoint peer, const Router& router,
                                      std::shared_ptr<ConnectionTable> table,
                                      std::optional<PeerKey> share = std::nullopt);

// Accepts and serves until the listener fails, within `limits`. Returns the
// failure's text.
std::string serve(asio::io_context& io, tcp::acceptor& listener, const Router& router,
                  ConnectionLimits limits = {});

}  // namespace cindra::service
