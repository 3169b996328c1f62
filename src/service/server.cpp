/*
 * Serves HTTP over TCP with Asio coroutines on one io_context. openListener gives a bound
 * acceptor; serve starts the accept loop on it and blocks in io.run() until that loop ends for
 * good. The loop starts one detached session per connection, which reads requests one after
 * another, answers malformed or oversized ones itself and passes the others to the router.
 * Listener and router travel by reference through these coroutines, so both must outlive the run.
 */
#include "service/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>

#include "service/console.hpp"
#include "service/log.hpp"

namespace cindra::service {

namespace {

// The cast matters: std::tolower is undefined for a negative char. Only the first letter changes,
// so "Too many open files" reads "too many open files" inside a longer message.
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Brackets keep the colons of an IPv6 address apart from the port: "::" with port 80 gives
// "[::]:80".
std::string endpointText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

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
asio::awaitable<void> answerAndClose(tcp::socket& socket, http::status status,
                                     std::string body) {
  http::response<http::string_body> answer{status, 11};
  answer.set(http::field::content_type, "text/plain; charset=utf-8");
  answer.set(http::field::connection, "close");
  answer.body() = std::move(body);
  // Derives Content-Length from the body, so it has to follow the body's assignment.
  answer.prepare_payload();
  // A write error comes back as a value and is dropped, since the callers leave their read loop
  // after this answer either way.
  co_await http::async_write(socket, answer, asio::as_tuple(asio::use_awaitable));
}

// The socket is taken by value, so the coroutine frame owns it and ending the coroutine closes it.
// The loop runs once per request of a kept-alive connection.
asio::awaitable<void> session(tcp::socket socket, const Router& router) {
  boost::system::error_code ignored;
  // A peer that has already gone yields an empty endpoint here instead of an exception; the first
  // read then ends the session.
  tcp::endpoint peer = socket.remote_endpoint(ignored);
  peer = tcp::endpoint(plainAddress(peer.address()), peer.port());
  // Declared outside the loop because a read may fetch bytes beyond the current request; the next
  // round parses those first.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each request needs a fresh one, with its limits set
    // before the read begins.
    http::request_parser<http::string_body> parser;
    parser.header_limit(requestHeadLimit);
    parser.body_limit(requestBodyLimit);
    auto [error, bytes] =
        co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)bytes;
    if (error == http::error::header_limit) {
      co_await answerAndClose(socket, http::status::request_header_fields_too_large,
                              "431 Request Header Fields Too Large");
      break;
    }
    if (error == http::error::body_limit) {
      co_await answerAndClose(socket, http::status::payload_too_large,
                              "413 Request Entity Too Large");
      break;
    }
    // Errors of the HTTP category come from the parser, except that end_of_stream and
    // partial_message there mean the peer closed. A reset or other socket error has a different
    // category and gets no answer.
    if (error) {
      // A parse failure earns an answer; a connection that ended does not.
      if (error.category() == http::make_error_code(http::error::end_of_stream).category() &&
          error != http::error::end_of_stream && error != http::error::partial_message)
        co_await answerAndClose(socket, http::status::bad_request, "400 Bad Request");
      break;
    }
    Request request = parser.release();
    auto target = parseRequestTarget(request.target());
    if (!target) {
      co_await answerAndClose(socket, http::status::bad_request,
                              "400 Bad Request: " + target.error());
      break;
    }
    Context context(request, std::move(*target), socket, buffer, peer);
    co_await router.dispatch(context);
    // A handler that took the connection over must be done with the socket by now: returning skips
    // the shutdown below and destroys it.
    if (context.takenOver()) co_return;
    if (context.closeAfter()) break;
  }
  // Shutting down the sending side first lets queued answer bytes go out ahead of the end of the
  // stream.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// Returns only for a lasting accept failure, with its text; passing ones are logged and retried
// after a growing pause.
asio::awaitable<std::string> acceptLoop(tcp::acceptor& listener, const Router& router) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  unsigned failures = 0;
  for (;;) {
    auto [error, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) {
      boost::system::error_code ignored;
      std::string text = "accept tcp " + endpointText(listener.local_endpoint(ignored)) +
                         ": accept4: " + lowerFirst(error.message());
      if (!passingAcceptFailure(error)) co_return text;
      auto wait = acceptRetryPause(++failures);
      log("http: Accept error: " + text + "; retrying in " + formatDuration(wait));
      pause.expires_after(wait);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // The count covers consecutive failures only, so the next bad spell starts again at the
    // shortest pause.
    failures = 0;
    // The completion handler has to swallow the exception: one that escaped it would leave
    // io.run() and end every connection.
    asio::co_spawn(executor, session(std::move(socket), router), [](std::exception_ptr fault) {
      // The recovery stage catches handler faults; anything that still
      // gets here ends only its own connection.
      if (!fault) return;
      try {
        std::rethrow_exception(fault);
      } catch (const std::exception& e) {
        log("http: connection ended by a fault:", e.what());
      } catch (...) {
        log("http: connection ended by a fault");
      }
    });
  }
}

}  // namespace

// Doubles from 5 ms: the first failure waits 5 ms, the second 10, the eighth 640. The ninth
// reaches 1280 and is cut to 1000. Doubling stops once a second is reached, so a huge count cannot
// overflow.
std::chrono::milliseconds acceptRetryPause(unsigned failures) {
  std::chrono::milliseconds pause{5};
  for (unsigned i = 1; i < failures && pause < std::chrono::seconds(1); ++i) pause *= 2;
  return std::min<std::chrono::milliseconds>(pause, std::chrono::seconds(1));
}

std::expected<tcp::acceptor, std::string> openListener(asio::io_context& io, std::uint16_t port) {
  std::string where = "listen tcp 0.0.0.0:" + std::to_string(port);
  tcp::acceptor acceptor(io);
  boost::system::error_code error;
  // Dual-stack first, so that IPv6 clients are served too.
  tcp::endpoint endpoint(tcp::v6(), port);
  acceptor.open(tcp::v6(), error);
  // Must be set before bind. A system that opens IPv6 sockets but refuses this option also lands
  // in the IPv4 branch below.
  if (!error) acceptor.set_option(asio::ip::v6_only(false), error);
  if (error) {
    boost::system::error_code ignored;
    // The acceptor has to be closed before it can be opened again for the other family.
    acceptor.close(ignored);
    error.clear();
    endpoint = tcp::endpoint(tcp::v4(), port);
    acceptor.open(tcp::v4(), error);
    if (error) return std::unexpected(where + ": socket: " + lowerFirst(error.message()));
  }
#ifndef _WIN32  // on Windows it would let a second listener share the port
  // Allows a restart to bind while connections of the previous run still linger in TIME_WAIT. The
  // bind overwrites this error, so a refused option does not prevent listening.
  acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#endif
  acceptor.bind(endpoint, error);
  if (error) return std::unexpected(where + ": bind: " + lowerFirst(error.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(where + ": listen: " + lowerFirst(error.message()));
  return acceptor;
}

// Blocks the calling thread. The result is the accept loop's failure text, or empty when io was
// stopped by something else.
std::string serve(asio::io_context& io, tcp::acceptor& listener, const Router& router) {
  std::string failure;
  asio::co_spawn(io, acceptLoop(listener, router),
                 [&](std::exception_ptr fault, std::string text) {
                   failure = fault ? std::string("accept loop ended by a fault") : text;
                   // Open sessions would otherwise keep io.run() busy after the loop has ended.
                   io.stop();
                 });
  io.run();
  return failure;
}

}  // namespace cindra::service
