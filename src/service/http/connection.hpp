#pragma once
// One connection of the HTTP/1.x server, from the accept to its close (or
// its handover to a stream): time limits on every wait, the request target
// decoded once, the router's chain per request.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "service/http/connection_table.hpp"
#include "service/http/context.hpp"
#include "service/http/router.hpp"

namespace cindra::service {

// A request head (request line and header fields) is at most this long; the
// read buffer never grows past it.
inline constexpr std::size_t requestHeadLimit = 64 * 1024;
// No route takes a body: a few KiB are read and dropped, more is refused.
// Counts everything after the head on the wire: data, chunk sizes and
// extensions, trailers.
inline constexpr std::uint64_t requestBodyLimit = 4 * 1024;
// The kernel's send buffer of every connection: what a client that does not
// read, or reads slowly, can make the kernel hold (Linux doubles it for its
// bookkeeping: 16 KiB). An answer is written into it as the client takes it.
inline constexpr int answerSendBuffer = 8 * 1024;

// Why a request head cannot be framed safely (RFC 9112 6.1, 6.3, 3.2): a
// Transfer-Encoding other than a single "chunked", Transfer-Encoding with
// Content-Length or in HTTP/1.0, a missing Host in HTTP/1.1, more than one
// Host. None when the head is sound.
std::optional<std::string> framingFault(const Request& head);

// The memory a parsed request holds: its fields, target and body.
std::size_t requestMemory(const Request& request);

// One connection, from the accept to its close: requests read within the
// head and body limits, the time limits and the table's budget, heads that
// cannot be framed refused, the router's chain run for the others. `peer` is
// the address the accept reported; `share` the peer's share it was admitted
// under, given back when it ends.
asio::awaitable<void> serveConnection(tcp::socket socket, tcp::endpoint peer, const Router& router,
                                      std::shared_ptr<ConnectionTable> table,
                                      std::optional<PeerKey> share = std::nullopt);

}  // namespace cindra::service
