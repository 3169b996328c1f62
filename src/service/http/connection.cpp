#include "service/http/connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "service/http/address_text.hpp"
#include "service/http/field_text.hpp"

namespace cindra::service {

namespace {

// Answers that the HTTP layer gives by itself, before any route runs; the
// connection closes after them.
asio::awaitable<void> answerAndClose(tcp::socket& socket, http::status status, std::string body) {
  http::response<http::string_body> answer{status, 11};
  answer.set(http::field::content_type, "text/plain; charset=utf-8");
  answer.set(http::field::connection, "close");
  answer.body() = std::move(body);
  answer.prepare_payload();
  co_await http::async_write(socket, answer, asio::as_tuple(asio::use_awaitable));
}

using RequestParser = http::request_parser<http::string_body>;

// The frame of the coroutine that reads a request, while it runs.
constexpr std::size_t readingFrame = 512;
// A connection with requests waiting in its buffer answers this many in a
// row, then lets the others have their turn.
constexpr unsigned pipelineTurn = 4;
// The end of reading one request: a whole one is in the parser, or the
// connection is to close, after an answer when `Status` is set.
struct ReadOutcome {
  bool Complete = false;
  std::optional<http::status> Status;
  std::string Body;
};

ReadOutcome refusal(http::status status, std::string body) {
  return ReadOutcome{false, status, std::move(body)};
}

ReadOutcome parseRefusal(const boost::system::error_code& error) {
  if (error == http::error::header_limit)
    return refusal(http::status::request_header_fields_too_large,
                   "431 Request Header Fields Too Large");
  if (error == http::error::body_limit)
    return refusal(http::status::payload_too_large, "413 Request Entity Too Large");
  return refusal(http::status::bad_request, "400 Bad Request");
}

// Reads one request into `parser`. The buffer never grows past the head
// limit; after the head, everything on the wire counts against the body
// limit, and what is not refused is dropped. What the connection holds is
// measured again after every read.
asio::awaitable<ReadOutcome> readRequest(tcp::socket& socket, beast::flat_buffer& buffer,
                                         RequestParser& parser, ConnectionTable& table,
                                         ConnectionTable::Entry& entry) {
  std::uint64_t bodyBytes = 0;  // parsed after the head
  for (;;) {
    while (buffer.size() > 0 && !parser.is_done()) {
      bool inBody = parser.is_header_done();
      boost::system::error_code error;
      std::size_t used = parser.put(buffer.data(), error);
      buffer.consume(used);
      if (inBody) bodyBytes += used;
      if (error == http::error::need_more) break;
      if (error) co_return parseRefusal(error);
      if (!inBody && parser.is_header_done()) {
        // Nothing after a head that cannot be framed is ever looked at.
        if (auto fault = framingFault(parser.get()))
          co_return refusal(http::status::bad_request, "400 Bad Request: " + *fault);
        table.update(entry);
        if (entry.Shed) co_return ReadOutcome{};
      }
      if (inBody) parser.get().body().clear();
    }
    if (parser.is_done()) co_return ReadOutcome{true, std::nullopt, {}};
    // An unfinished chunk line or trailer waits in the buffer: it counts too.
    if (parser.is_header_done() && bodyBytes + buffer.size() > requestBodyLimit)
      co_return refusal(http::status::payload_too_large, "413 Request Entity Too Large");
    std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0)  // the parser reports a full head itself; this is the backstop
      co_return refusal(http::status::request_header_fields_too_large,
                        "431 Request Header Fields Too Large");
    std::size_t want =
        std::min(std::max<std::size_t>(512, buffer.capacity() - buffer.size()), room);
    auto [error, got] =
        co_await socket.async_read_some(buffer.prepare(want), asio::as_tuple(asio::use_awaitable));
    buffer.commit(got);
    table.update(entry);
    if (error || entry.Shed) {
      // A connection that ends inside a request gets no answer.
      co_return ReadOutcome{};
    }
  }
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, tcp::endpoint peer, const Router& router,
                                      std::shared_ptr<ConnectionTable> table,
                                      std::optional<PeerKey> share) {
  boost::system::error_code ignored;
  // A client that never reads holds at most this much of its answers queued
  // in the kernel; past it the write waits (and is timed out).
  socket.set_option(asio::socket_base::send_buffer_size(answerSendBuffer), ignored);
  // The client as the accept saw it: a connection reset before its first
  // byte is still logged with its own address.
  peer = tcp::endpoint(plainAddress(peer.address()), peer.port());
  beast::flat_buffer buffer(requestHeadLimit);
  std::unique_ptr<RequestParser> parser;
  const Request* dispatched = nullptr;
  std::size_t answerBytes = 0;  // the answer on its way out, its own bytes
  ConnectionTable::Entry entry;
  entry.Peer = share;
  entry.Measure = [&buffer, &parser, &dispatched, &answerBytes] {
    std::size_t bytes = buffer.capacity() + answerBytes;
    // A request on its way in: the parser and the reading coroutine's frame,
    // and once the head is complete, what it parsed.
    if (parser) bytes += sizeof(RequestParser) + readingFrame;
    if (parser && parser->is_header_done()) bytes += requestMemory(parser->get());
    if (dispatched) bytes += requestMemory(*dispatched);
    return bytes;
  };
  entry.Close = [&socket] {
    boost::system::error_code error;
    socket.close(error);
  };
  ConnectionTable::Registration registration(*table, entry);
  AnswerWatch watch;
  watch.Started = [&](std::size_t own, const void* copy, std::size_t copyBytes) {
    answerBytes = own;
    table->wait(entry, Wait::Write, std::chrono::steady_clock::now());
    table->update(entry);
    if (copy != nullptr) table->holdCopy(entry, copy, copyBytes);
  };
  watch.Progressed = [&] { table->wait(entry, Wait::Write, std::chrono::steady_clock::now()); };
  watch.Finished = [&] {
    answerBytes = 0;
    table->wait(entry, Wait::Nothing, std::chrono::steady_clock::now());
    table->releaseCopy(entry);
    table->update(entry);
  };
  // The connection's states, each named where its branch is below:
  //   Idle        no request in the buffer: waits for bytes (Wait::FirstByte
  //               on a fresh connection, Wait::KeptAlive after an answer)
  //   Yielding    pipelined requests in the buffer, its turn used up: lets
  //               the other connections run first
  //   Reading     one request read and parsed (Wait::Head, then the body)
  //   Refusing    a request that cannot be served: one answer, then Closing
  //   Dispatching the router's chain runs on a complete request
  //   HandedOver  a stream has the socket: the session ends, not the connection
  //   Closing     the send side shut, the socket closed: the session ends
  // Every `break` below goes to Closing.
  // Shed is no state of its own: the table closes a connection from outside
  // (budget, time limits, room at the cap) during a wait or when it measures
  // it, so after each of those a shed connection goes to Closing, with
  // nothing answered on it (a handed-over one first runs what its stages
  // left for the end).
  table->wait(entry, Wait::FirstByte, std::chrono::steady_clock::now());
  unsigned inTurn = 0;  // answers since the connection last waited for bytes
  for (;;) {
    if (entry.Shed) break;
    if (buffer.size() == 0) {
      // Idle. Between requests the connection holds no buffer until bytes come.
      buffer.shrink_to_fit();
      table->update(entry);
      inTurn = 0;
      // Bytes already there (a request sent right after the connect) are
      // read now: a fresh connection waits one turn less behind busy ones.
      boost::system::error_code unknown;
      if (socket.available(unknown) == 0 || unknown) {
        auto [error] =
            co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (error || entry.Shed) break;
      }
    } else if (++inTurn >= pipelineTurn) {
      // Yielding: requests it pipelined wait in the buffer, others get their
      // turn first.
      inTurn = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (entry.Shed) break;
    }
    // Reading.
    table->wait(entry, Wait::Head, std::chrono::steady_clock::now());
    parser = std::make_unique<RequestParser>();
    parser->header_limit(requestHeadLimit);
    parser->body_limit(requestBodyLimit);
    ReadOutcome outcome = co_await readRequest(socket, buffer, *parser, *table, entry);
    if (!outcome.Complete || entry.Shed) {
      // Refusing when the read ended with an answer to give; else (the
      // client went, or the connection was shed) straight to Closing.
      if (outcome.Status && !entry.Shed)
        co_await answerAndClose(socket, *outcome.Status, std::move(outcome.Body));
      break;
    }
    table->wait(entry, Wait::Nothing, std::chrono::steady_clock::now());
    Request request = parser->release();
    parser.reset();
    auto target = parseRequestTarget(request.target());
    if (!target) {
      // Refusing.
      co_await answerAndClose(socket, http::status::bad_request,
                              "400 Bad Request: " + target.error());
      break;
    }
    // Dispatching.
    if (buffer.size() == 0) buffer.shrink_to_fit();
    Context current(request, std::move(*target), socket, buffer, peer);
    current.watch = &watch;
    dispatched = &request;
    table->update(entry);
    if (!entry.Shed) co_await router.dispatch(current);
    dispatched = nullptr;
    if (current.handedOver()) {
      // HandedOver: the stream goes on without this session, its request or
      // its buffer. A handler that failed before its stream began closes the
      // connection as any other does.
      Context::HandOver handOver = current.takeHandOver();
      if (entry.Shed || current.closeAfter()) {
        if (handOver.AtEnd) handOver.AtEnd();
        break;
      }
      // The peer's share goes with the stream: it counts until the stream ends.
      std::optional<PeerKey> share = std::exchange(entry.Peer, std::nullopt);
      handOver.To(std::move(socket), table, share, std::move(handOver.AtEnd));
      co_return;
    }
    if (entry.Shed || current.closeAfter()) break;
    // Back to Idle, kept alive.
    table->wait(entry, Wait::KeptAlive, std::chrono::steady_clock::now());
  }
  // Closing.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

std::optional<std::string> framingFault(const Request& head) {
  std::size_t hosts = head.count(http::field::host);
  if (hosts > 1) return "too many Host headers";
  if (hosts == 0 && head.version() >= 11) return "missing required Host header";
  if (head.count(http::field::transfer_encoding) == 0) return std::nullopt;
  if (head.version() < 11) return "Transfer-Encoding in an HTTP/1.0 request";
  if (head.count(http::field::content_length) != 0)
    return "Transfer-Encoding together with Content-Length";
  // Every coding of every line, in order: only a lone "chunked" frames a
  // body this server can find the end of.
  std::size_t codings = 0;
  std::string_view first;
  std::string joined;
  for (const auto& field : head) {
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view value = field.value();
    if (!joined.empty()) joined += ", ";
    joined += value;
    FieldList list(value);
    for (std::string_view coding; list.next(coding);) {
      if (coding.empty()) continue;
      if (codings++ == 0) first = coding;
    }
  }
  if (codings != 1 || !text::equalsIgnoreCaseASCII(first, "chunked"))
    return "unsupported transfer encoding: \"" + joined + "\"";
  return std::nullopt;
}

std::size_t requestMemory(const Request& request) {
  return request.target().size() + request.body().capacity() + fieldsMemory(request);
}

}  // namespace cindra::service
