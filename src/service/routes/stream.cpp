/*
 * Turns a "/ws" request into a metrics stream. A handshake that fails its check is answered in
 * plain text and goes no further; otherwise the connection is marked for hand-over, and only then
 * is the 101 written. The callback given to the hand-over moves the socket into the stream table,
 * which does all later reading and sending. Failures on the way share one log, limited per peer.
 */
#include "service/routes/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "service/http/socket_error_text.hpp"
#include "service/http/websocket_handshake.hpp"
#include "service/os/log.hpp"
#include "service/routes/stream_table.hpp"

namespace cindra::service {

namespace {

// The client learns only the general kind of refusal: 403 reads "Forbidden", every other status
// "Bad Request". The exact reason goes to the log.
asio::awaitable<void> refuse(Context& context, const HandshakeRefusal& refusal) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back(std::string("X-Content-Type-Options"), std::string("nosniff"));
  headers.emplace_back(std::string("Sec-Websocket-Version"), std::string("13"));
  std::string body = refusal.Status == 403 ? "Forbidden\n" : "Bad Request\n";
  co_await context.respond(refusal.Status, "text/plain; charset=utf-8", std::move(body),
                           std::move(headers));
}

// A failed handshake's line, once per episode of its peer.
void logUpgradeFailure(const Context& context, const std::string& reason) {
  // The episodes belong to the table of this socket's execution context, so a peer is counted
  // separately in each context.
  PeerEpisodes& episodes = StreamTable::of(context.socket.get_executor()).upgradeFailures;
  if (episodes.begins(peerKey(context.peer.address()), std::chrono::steady_clock::now()))
    log("ws upgrade error:", reason);
}

}  // namespace

// Without a `dev` the name is empty, which means the selected interface. A name of 256 bytes
// passes unchanged; one of 257 becomes a single NUL.
std::string streamedInterface(const RequestTarget& target) {
  std::string name = queryValue(target.RawQuery, "dev").value_or(std::string());
  // A NUL is in no interface's name (and /set refuses it), so this one is
  // never a current interface.
  if (name.size() > maxStreamedName) name.assign(1, '\0');
  return name;
}

asio::awaitable<void> handleWS(Context& context) {
  if (auto refusal = checkHandshake(context.request)) {
    co_await refuse(context, *refusal);
    logUpgradeFailure(context, refusal->Reason);
    co_return;
  }
  // From here on the connection is the stream's; the router sends nothing
  // more. On a failure before the stream begins, the session closes it.
  context.handOver([peer = context.peer, interface = streamedInterface(context.target)](
                       tcp::socket socket, std::shared_ptr<ConnectionTable> connections,
                       std::optional<PeerKey> share, std::function<void()> atEnd) mutable {
    // Peer and interface name are the callback's own copies, so it needs nothing from the context
    // when it runs.
    auto executor = socket.get_executor();
    StreamTable::of(executor).add(std::move(socket), peer, std::move(interface),
                                  std::move(connections), share, std::move(atEnd));
  });
  // Bytes already read past the request would be lost to the stream, which reads from the socket
  // alone.
  if (context.buffer.size() != 0) {
    logUpgradeFailure(context, "websocket: client sent data before handshake is complete");
    context.closeAfterwards();
    co_return;
  }
  // The header is dereferenced untested, so the handshake check must already have refused a
  // request without it.
  std::string key(context.request.find("Sec-WebSocket-Key")->value());
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptValue(key) + "\r\n\r\n";
  // as_tuple returns the error instead of throwing, so a failed write reaches the logging and
  // closing below.
  auto [handshakeError, sent] = co_await asio::async_write(context.socket, asio::buffer(answer),
                                                           asio::as_tuple(asio::use_awaitable));
  (void)sent;
  if (handshakeError) {
    logUpgradeFailure(context, writeFailureText(context.socket, context.peer, handshakeError));
    context.closeAfterwards();
  }
}

}  // namespace cindra::service
