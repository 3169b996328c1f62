#include "service/http/server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <memory>

#include "common/text.hpp"
#include "service/os/console.hpp"
#include "service/os/console_text.hpp"
#include "service/os/limits.hpp"
#include "service/os/log.hpp"
#include "service/os/workers.hpp"

namespace cindra::service {

namespace {

// Failures that pass: out of descriptors or buffers, a connection that went
// away between the kernel's accept and ours.
bool passingAcceptFailure(const boost::system::error_code& error) {
  namespace errc = boost::system::errc;
  return error == errc::too_many_files_open || error == errc::too_many_files_open_in_system ||
         error == errc::no_buffer_space || error == errc::not_enough_memory ||
         error == errc::connection_aborted || error == errc::interrupted ||
         error == errc::resource_unavailable_try_again || error == errc::protocol_error;
}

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

// HTTP's optional white space: spaces and tabs, nothing else.
std::string_view trimOptionalSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// What a parsed field costs beyond its text: Beast's node with its list and
// tree links, and the allocator's own header.
constexpr std::size_t fieldOverhead = 8 * sizeof(void*) + 16;
// The frame of the coroutine that reads a request, while it runs.
constexpr std::size_t readingFrame = 512;
// A connection with requests waiting in its buffer answers this many in a
// row, then lets the others have their turn.
constexpr unsigned pipelineTurn = 4;
// The accept loop takes at most this many waiting connections each time it
// runs.
constexpr std::size_t acceptBatch = 64;
// How often connections are looked at for the time limits.
constexpr std::chrono::seconds expiryPeriod{1};
// How long after a connection closes the server looks whether a burst has
// gone, so that the memory it left can go back to the system: the closes of
// one burst make one look.
constexpr std::chrono::seconds trimCheckDelay{2};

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
  table->wait(entry, Wait::FirstByte, std::chrono::steady_clock::now());
  unsigned inTurn = 0;  // answers since the connection last waited for bytes
  for (;;) {
    if (entry.Shed) break;
    if (buffer.size() == 0) {
      // Between requests the connection holds no buffer until bytes come.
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
      // Requests it pipelined wait in the buffer: others get their turn
      // first.
      inTurn = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (entry.Shed) break;
    }
    table->wait(entry, Wait::Head, std::chrono::steady_clock::now());
    parser = std::make_unique<RequestParser>();
    parser->header_limit(requestHeadLimit);
    parser->body_limit(requestBodyLimit);
    ReadOutcome outcome = co_await readRequest(socket, buffer, *parser, *table, entry);
    if (!outcome.Complete || entry.Shed) {
      if (outcome.Status && !entry.Shed)
        co_await answerAndClose(socket, *outcome.Status, std::move(outcome.Body));
      break;
    }
    table->wait(entry, Wait::Nothing, std::chrono::steady_clock::now());
    Request request = parser->release();
    parser.reset();
    auto target = parseRequestTarget(request.target());
    if (!target) {
      co_await answerAndClose(socket, http::status::bad_request,
                              "400 Bad Request: " + target.error());
      break;
    }
    if (buffer.size() == 0) buffer.shrink_to_fit();
    Context current(request, std::move(*target), socket, buffer, peer);
    current.watch = &watch;
    dispatched = &request;
    table->update(entry);
    if (!entry.Shed) co_await router.dispatch(current);
    dispatched = nullptr;
    if (current.handedOver()) {
      // The stream goes on without this session, its request or its buffer.
      auto atEnd = current.takeAtEnd();
      if (entry.Shed) {
        if (atEnd) atEnd();
        break;
      }
      // The peer's share goes with the stream: it counts until the stream ends.
      std::optional<PeerKey> share = std::exchange(entry.Peer, std::nullopt);
      current.takeHandOver()(std::move(socket), table, share, std::move(atEnd));
      co_return;
    }
    if (entry.Shed) break;
    if (current.takenOver()) co_return;
    if (current.closeAfter()) break;
    table->wait(entry, Wait::KeptAlive, std::chrono::steady_clock::now());
  }
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

namespace {

// Asio's reactor keeps a small record for every descriptor open at once and
// never frees it. Made one per accept, the records sit between the
// connections' own memory, and after a burst no free page around them can
// go back to the system. Made ahead in batches they sit together: a batch of
// sockets opened and closed at once leaves its records for the connections
// that follow. (Windows' completion port keeps no such records; there the
// batch costs a few socket calls and nothing else.)
constexpr std::size_t recordBatch = 256;

void prepareDescriptorRecords(const asio::any_io_executor& executor, std::size_t count) {
  std::vector<tcp::socket> sockets;
  sockets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    tcp::socket socket(executor);
    boost::system::error_code error;
    socket.open(tcp::v4(), error);
    if (error) break;
    sockets.push_back(std::move(socket));
  }
}

void reportSessionFault(std::exception_ptr fault) {
  // The recovery stage catches handler faults; anything that still gets
  // here ends only its own connection.
  if (!fault) return;
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    log("http: connection ended by a fault:", e.what());
  } catch (...) {
    log("http: connection ended by a fault");
  }
}

// Starts serving one accepted connection, or closes it at once when its
// peer's share is full.
void startConnection(const asio::any_io_executor& executor, tcp::socket socket,
                     const tcp::endpoint& peer, const Router& router,
                     const std::shared_ptr<ConnectionTable>& table) {
  PeerKey share = peerKey(peer.address());
  if (!table->admitPeer(share)) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  asio::co_spawn(executor, serveConnection(std::move(socket), peer, router, table, share),
                 reportSessionFault);
}

asio::awaitable<std::string> acceptLoop(tcp::acceptor& listener, const Router& router,
                                        std::shared_ptr<ConnectionTable> table) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  // Waited on at the cap; a connection that goes away cancels it.
  asio::steady_timer slotFree(executor);
  table->onRemoved = [&slotFree, before = std::move(table->onRemoved)] {
    slotFree.cancel();
    if (before) before();
  };
  const std::size_t cap = table->limits().MaxConnections;
  // An episode at the cap ends once an eighth of the connections are gone,
  // so that a crowd at the cap is logged once, not once per connection.
  const std::size_t resumeBelow = cap - cap / 8;
  bool atCap = false;
  bool pausedInEpisode = false;
  auto capSince = std::chrono::steady_clock::now();
  unsigned failures = 0;
  std::size_t prepared = 0;  // descriptor records known to exist
  // The connections waiting after the one the reactor reported are taken
  // without waiting.
  boost::system::error_code ignored;
  listener.non_blocking(true, ignored);
  for (;;) {
    if (table->full()) {
      if (!atCap) {
        atCap = true;
        pausedInEpisode = false;
        capSince = std::chrono::steady_clock::now();
      }
      // Room first from the kept-alive connections idle longest; they hold
      // no request. Only when none is idle does accepting pause.
      if (table->closingForRoom() == 0 && table->closeIdlest(acceptBatch) == 0 &&
          !pausedInEpisode) {
        pausedInEpisode = true;
        log("http: " + std::to_string(cap) +
            " connections open, the most kept at once; new ones wait until others close");
      }
      slotFree.expires_at(asio::steady_timer::time_point::max());
      co_await slotFree.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (atCap && table->size() < resumeBelow) {
      atCap = false;
      if (pausedInEpisode)
        log("http: below the connection cap again after " +
            formatDuration(std::chrono::steady_clock::now() - capSince));
    }
    if (table->size() + recordBatch / 8 >= prepared) {
      std::size_t batch = std::min(recordBatch, cap - table->size());
      prepareDescriptorRecords(executor, batch);
      prepared = table->size() + batch;
    }
    tcp::endpoint peer;
    auto [error, socket] =
        co_await listener.async_accept(peer, asio::as_tuple(asio::use_awaitable));
    if (error) {
      std::string text = "accept tcp " + endpointText(listener.local_endpoint(ignored)) +
                         ": accept4: " + lowerFirst(error.message());
      if (!passingAcceptFailure(error)) co_return text;
      auto wait = acceptRetryPause(++failures);
      log("http: Accept error: " + text + "; retrying in " + formatDuration(wait));
      pause.expires_after(wait);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    failures = 0;
    startConnection(executor, std::move(socket), peer, router, table);
    // The sessions started here register only when they first run: the
    // room is counted once, before the batch.
    std::size_t room = cap > table->size() ? cap - table->size() : 0;
    for (std::size_t taken = 1; taken < std::min(acceptBatch, room); ++taken) {
      boost::system::error_code again;
      tcp::socket next(executor);
      listener.accept(next, peer, again);
      if (again) break;  // none waiting (or a failure the next wait reports)
      next.non_blocking(false, again);
      startConnection(executor, std::move(next), peer, router, table);
    }
  }
}

// Every second: the connections past a time limit are closed.
asio::awaitable<void> expireConnections(std::shared_ptr<ConnectionTable> table) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Waited on while no connection waits for anything timed (none open, or
  // only streams): the first timed wait cancels it, so that an idle server
  // does not wake for the sweep.
  asio::steady_timer quiet(executor);
  table->onTimed = [&quiet] { quiet.cancel(); };
  for (;;) {
    if (table->timed() == 0) {
      quiet.expires_at(asio::steady_timer::time_point::max());
      auto [woken] = co_await quiet.async_wait(asio::as_tuple(asio::use_awaitable));
      if (woken != asio::error::operation_aborted) co_return;
      continue;
    }
    timer.expires_after(expiryPeriod);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    table->expire(std::chrono::steady_clock::now());
  }
}

// After connections have closed (never while none do): when a burst of
// connections or request memory has gone, the allocator's free memory goes
// back to the system, on the worker pool. `closed` is cancelled by every
// close; the look comes trimCheckDelay after the first of them.
asio::awaitable<void> returnMemoryAfterBursts(std::shared_ptr<ConnectionTable> table,
                                              std::shared_ptr<asio::steady_timer> closed) {
  asio::steady_timer delay(co_await asio::this_coro::executor);
  for (;;) {
    closed->expires_at(asio::steady_timer::time_point::max());
    auto [woken] = co_await closed->async_wait(asio::as_tuple(asio::use_awaitable));
    if (woken != asio::error::operation_aborted) co_return;
    delay.expires_after(trimCheckDelay);
    auto [error] = co_await delay.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    if (!table->takeReleased()) continue;
    if (auto* pool = workers())
      asio::post(*pool, returnFreeMemory);
    else
      returnFreeMemory();
  }
}

}  // namespace

std::chrono::milliseconds acceptRetryPause(unsigned failures) {
  std::chrono::milliseconds pause{5};
  for (unsigned i = 1; i < failures && pause < std::chrono::seconds(1); ++i) pause *= 2;
  return std::min<std::chrono::milliseconds>(pause, std::chrono::seconds(1));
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
  std::vector<std::string_view> codings;
  std::string joined;
  for (const auto& field : head) {
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view value = field.value();
    if (!joined.empty()) joined += ", ";
    joined += value;
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = value.find(',', start);
      std::string_view coding = trimOptionalSpace(value.substr(start, comma - start));
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (codings.size() != 1 || !text::equalsIgnoreCaseASCII(codings.front(), "chunked"))
    return "unsupported transfer encoding: \"" + joined + "\"";
  return std::nullopt;
}

std::size_t requestMemory(const Request& request) {
  std::size_t bytes = request.target().size() + request.body().capacity();
  for (const auto& field : request)
    bytes += fieldOverhead + field.name_string().size() + field.value().size() + 4;
  return bytes;
}

std::expected<tcp::acceptor, std::string> openListener(asio::io_context& io, std::uint16_t port) {
  std::string where = "listen tcp 0.0.0.0:" + std::to_string(port);
  tcp::acceptor acceptor(io);
  boost::system::error_code error;
  // Dual-stack first, so that IPv6 clients are served too.
  tcp::endpoint endpoint(tcp::v6(), port);
  acceptor.open(tcp::v6(), error);
  if (!error) acceptor.set_option(asio::ip::v6_only(false), error);
  if (error) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    error.clear();
    endpoint = tcp::endpoint(tcp::v4(), port);
    acceptor.open(tcp::v4(), error);
    if (error) return std::unexpected(where + ": socket: " + lowerFirst(error.message()));
  }
#ifndef _WIN32  // on Windows it would let a second listener share the port
  acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#endif
  acceptor.bind(endpoint, error);
  if (error) return std::unexpected(where + ": bind: " + lowerFirst(error.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(where + ": listen: " + lowerFirst(error.message()));
  return acceptor;
}

std::string serve(asio::io_context& io, tcp::acceptor& listener, const Router& router,
                  ConnectionLimits limits) {
  auto table = std::make_shared<ConnectionTable>(limits);
  auto closed = std::make_shared<asio::steady_timer>(io);
  table->onRemoved = [closed] { closed->cancel(); };
  std::string failure;
  asio::co_spawn(io, acceptLoop(listener, router, table),
                 [&](std::exception_ptr fault, std::string text) {
                   failure = fault ? std::string("accept loop ended by a fault") : text;
                   io.stop();
                 });
  asio::co_spawn(io, returnMemoryAfterBursts(table, closed), asio::detached);
  asio::co_spawn(io, expireConnections(table), asio::detached);
  io.run();
  // Sessions left behind may end when the context goes; the accept loop's
  // timer may already be gone by then.
  table->onRemoved = nullptr;
  table->onTimed = nullptr;
  return failure;
}

}  // namespace cindra::service
