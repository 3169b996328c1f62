/*
 * Upgrades an HTTP request to a WebSocket and then only writes to it, one published sample per
 * tick. handleWS drives it: checkHandshake either yields a refusal, sent as an ordinary HTTP
 * response, or establishes that the headers needed later are there. After takeOver the handler
 * owns the connection's end and closes the socket on each way out. The stream stops at a failed
 * write or at a sample that carries a failure. The framing helpers cut a text payload into
 * unmasked server frames.
 */
#include "service/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <memory>

#include "common/text.hpp"
#include "service/log.hpp"
#include "service/sampler.hpp"

namespace cindra::service {

namespace {

constexpr std::size_t writeBuffer = 4096;
// The longest WebSocket header: 2 fixed bytes, 8 of extended length and 4 of mask.
constexpr std::size_t headerRoom = 14;
constexpr std::size_t frameRoom = writeBuffer - headerRoom;  // 4082
constexpr int streamSendBuffer = 64 * 1024;

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view skipSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// "Keep-Alive, Upgrade" → tokens; a malformed element ends the line's scan.
bool lineListsToken(std::string_view line, std::string_view token) {
  for (;;) {
    line = skipSpace(line);
    std::size_t n = 0;
    while (n < line.size() && isTokenChar(line[n])) ++n;
    // An empty element stops the scan, so ", Upgrade" lists nothing.
    if (n == 0) return false;
    std::string_view element = line.substr(0, n);
    line = skipSpace(line.substr(n));
    // Checked before the comparison, so a token with something trailing does not match:
    // "websocket/13" is not "websocket".
    if (!line.empty() && line.front() != ',') return false;
    if (text::equalsIgnoreCaseASCII(element, token)) return true;
    if (line.empty()) return false;
    line.remove_prefix(1);
  }
}

// The host part of an Origin value, as written ("127.0.0.1:6969"); none when
// the value has no authority.
std::string_view originHost(std::string_view origin) {
  std::size_t scheme = origin.find("://");
  std::string_view rest;
  // A scheme must precede "://", so "://host" yields no host, and neither does the literal "null".
  if (scheme != std::string_view::npos && scheme > 0) {
    rest = origin.substr(scheme + 3);
  } else if (origin.starts_with("//")) {
    rest = origin.substr(2);
  } else {
    return {};
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

// Standard Base64 with padding of exactly 16 bytes: 22 symbols and "==".
bool isSixteenByteKey(std::string_view key) {
  // The size test comes first because substr(22) throws on a shorter string. Sixteen bytes are 128
  // bits, which take 22 symbols of 6 bits.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    bool symbol = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/';
    if (!symbol) return false;
  }
  return true;
}

// Builds a header without a mask, as servers send it. A final text frame of 200 bytes starts 0x81,
// 126, 0x00, 0xC8.
std::string frameHeader(bool final, unsigned opcode, std::size_t length) {
  std::string header;
  header.push_back(static_cast<char>((final ? 0x80 : 0x00) | opcode));
  // Lengths up to 125 fit the second byte itself; 126 announces two length bytes and 127 eight,
  // high byte first.
  if (length <= 125) {
    header.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    header.push_back(static_cast<char>(126));
    header.push_back(static_cast<char>(length >> 8));
    header.push_back(static_cast<char>(length & 0xFF));
  } else {
    header.push_back(static_cast<char>(127));
    // Widened first, because shifting a 32-bit size_t by 56 would be undefined.
    auto wide = static_cast<std::uint64_t>(length);
    for (int shift = 56; shift >= 0; shift -= 8)
      header.push_back(static_cast<char>((wide >> shift) & 0xFF));
  }
  return header;
}

std::string frame(bool final, unsigned opcode, std::string_view payload) {
  std::string out = frameHeader(final, opcode, payload.size());
  out.append(payload);
  return out;
}

// Must run before takeOver, while the connection still speaks plain HTTP and context.respond can
// answer.
asio::awaitable<void> refuse(Context& context, const HandshakeRefusal& refusal) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back(std::string("X-Content-Type-Options"), std::string("nosniff"));
  headers.emplace_back(std::string("Sec-Websocket-Version"), std::string("13"));
  std::string body = refusal.Status == 403 ? "Forbidden\n" : "Bad Request\n";
  co_await context.respond(refusal.Status, "text/plain; charset=utf-8", std::move(body),
                           std::move(headers));
  log("ws upgrade error:", refusal.Reason);
}

}  // namespace

bool headerListsToken(const Request& request, std::string_view header, std::string_view token) {
  // Visits every field rather than the first match, since a header may be repeated: "Connection:
  // keep-alive" followed by "Connection: Upgrade" still lists upgrade.
  for (const auto& field : request) {
    if (!text::equalsIgnoreCaseASCII(field.name_string(), header)) continue;
    if (lineListsToken(field.value(), token)) return true;
  }
  return false;
}

// No value means the handshake may go on, and handleWS then relies on the key being present.
std::optional<HandshakeRefusal> checkHandshake(const Request& request) {
  if (!headerListsToken(request, "Connection", "upgrade"))
    return HandshakeRefusal{400,
                            "websocket: the client is not using the websocket protocol: 'upgrade' "
                            "token not found in 'Connection' header"};
  if (!headerListsToken(request, "Upgrade", "websocket"))
    return HandshakeRefusal{400,
                            "websocket: the client is not using the websocket protocol: "
                            "'websocket' token not found in 'Upgrade' header"};
  if (!headerListsToken(request, "Sec-WebSocket-Version", "13"))
    return HandshakeRefusal{
        400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  // A request without an Origin header skips this comparison.
  if (auto origin = request.find("Origin"); origin != request.end()) {
    std::string_view host;
    if (auto field = request.find(http::field::host); field != request.end()) host = field->value();
    if (!text::equalsIgnoreCaseASCII(originHost(origin->value()), host) || host.empty())
      return HandshakeRefusal{
          403, "websocket: request origin not allowed: the Origin header does not match Host"};
  }
  std::string_view key;
  if (auto field = request.find("Sec-WebSocket-Key"); field != request.end()) key = field->value();
  // An absent key stays empty and fails the length test.
  if (!isSixteenByteKey(key))
    return HandshakeRefusal{400,
                            "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must "
                            "be Base64 encoded value of 16-byte in length"};
  return std::nullopt;
}

// Beast appends the protocol's fixed GUID to the key and gives the Base64 of the SHA-1 digest.
std::string acceptValue(std::string_view key) {
  beast::websocket::detail::sec_ws_accept_type accept;
  beast::websocket::detail::make_sec_ws_accept(accept, key);
  return std::string(accept.data(), accept.size());
}

// By size: 4082 bytes make one frame, 5000 make 4082 and 918, 8192 make 4082, 4082 and 28, and
// 8193 make one non-final frame of 8193 with an empty final one.
std::vector<std::string> frameTextMessage(std::string_view payload) {
  constexpr unsigned text = 0x1, continuation = 0x0;
  std::vector<std::string> frames;
  if (payload.size() <= frameRoom) {
    frames.push_back(frame(true, text, payload));
  } else if (payload.size() <= 2 * writeBuffer) {
    unsigned opcode = text;
    // The strict comparison leaves 1 to 4082 bytes for the final frame, so it is never empty in
    // this branch.
    while (payload.size() > frameRoom) {
      frames.push_back(frame(false, opcode, payload.substr(0, frameRoom)));
      payload.remove_prefix(frameRoom);
      // Only a message's first frame names its type; the rest must be continuations.
      opcode = continuation;
    }
    frames.push_back(frame(true, continuation, payload));
  } else {
    frames.push_back(frame(false, text, payload));
    frames.push_back(frame(true, continuation, {}));
  }
  return frames;
}

// Moves at least one period, even when `due` is still ahead. With due at 10.0 s and now at 12.3 s
// the result is 13.0 s; a tick exactly at `now` is skipped too.
std::chrono::steady_clock::time_point nextStreamTick(std::chrono::steady_clock::time_point due,
                                                     std::chrono::steady_clock::time_point now) {
  // Ticks that fell due while the stream waited for a sample or a write
  // are dropped: the next one keeps the phase, never a burst of catch-up.
  do due += streamPeriod;
  while (due <= now);
  return due;
}

asio::awaitable<void> handleWS(Context& context) {
  if (auto refusal = checkHandshake(context.request)) {
    co_await refuse(context, *refusal);
    co_return;
  }
  // From here on the connection is ours; the router sends nothing more.
  context.takeOver();
  tcp::socket& socket = context.socket;
  boost::system::error_code ignored;
  // A viewer that never reads costs at most this much queued in the kernel;
  // past it the write below simply waits.
  socket.set_option(asio::socket_base::send_buffer_size(streamSendBuffer), ignored);
  // Bytes left over from reading the request mean the client did not wait for the 101. The
  // connection is already taken over, so it closes without an answer.
  if (context.buffer.size() != 0) {
    socket.close(ignored);
    log("ws upgrade error:", "websocket: client sent data before handshake is complete");
    co_return;
  }
  // The iterator needs no check, because checkHandshake has refused requests without this header.
  std::string key(context.request.find("Sec-WebSocket-Key")->value());
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptValue(key) + "\r\n\r\n";
  auto [handshakeError, sent] =
      co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  (void)sent;
  if (handshakeError) {
    socket.close(ignored);
    log("ws upgrade error:", writeFailureText(socket, context.peer, handshakeError));
    co_return;
  }

  // Every tick writes the newest published sample as it is, never one
  // already sent: when nothing newer is there yet, the next one goes out as
  // soon as it is published, and the ticks keep their phase.
  const StreamWatch watching;
  SampleBoard& board = publishedSamples();
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now() + streamPeriod;
  std::uint64_t lastSent = 0;
  for (;;) {
    // An absolute deadline, so time spent writing does not shift later ticks.
    ticker.expires_at(due);
    co_await ticker.async_wait(asio::as_tuple(asio::use_awaitable));
    SharedSample sample = board.newerThan(lastSent);
    if (!sample) sample = co_await board.asyncNewerThan(lastSent, asio::use_awaitable);
    // Remembered so that the board is next asked only for samples after this one.
    lastSent = sample->Sequence;
    auto [error, written] = co_await asio::async_write(socket, asio::buffer(sample->Message),
                                                       asio::as_tuple(asio::use_awaitable));
    (void)written;
    // Tested after the write, so the client still gets the Message of a failed sample before the
    // stream ends. Its Failure is logged in preference to a write error.
    if (!sample->Failure.empty()) {
      log("ws write error:", sample->Failure);
      break;
    }
    if (error) {
      log("ws write error:", writeFailureText(socket, context.peer, error));
      break;
    }
    // Reads the clock after the write, so ticks that passed during a slow one are skipped.
    due = nextStreamTick(due, std::chrono::steady_clock::now());
  }
  ticker.cancel();
  socket.close(ignored);
}

}  // namespace cindra::service
