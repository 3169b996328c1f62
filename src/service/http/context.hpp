#pragma once
// One request on its way through the router's chain, and the answers a
// stage or handler sends from it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/http/connection_table.hpp"
#include "service/http/request_target.hpp"

namespace cindra::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;

class Context;

// What the session learns of an answer on its way out: the bytes it pins
// (its own, and a copy that other answers may share), each step of its
// write, and its end.
struct AnswerWatch {
  std::function<void(std::size_t own, const void* copy, std::size_t copyBytes)> Started;
  std::function<void()> Progressed;
  std::function<void()> Finished;
};

using Handler = std::function<asio::awaitable<void>(Context&)>;

// One request on its way through the chain. Owns nothing: the connection's
// socket and read buffer belong to the server's session, which a handler may
// ask to hand the socket over (the WebSocket upgrade).
class Context {
 public:
  Context(Request& request, RequestTarget target, tcp::socket& socket, beast::flat_buffer& buffer,
          tcp::endpoint peer);

  Request& request;
  RequestTarget target;
  tcp::socket& socket;
  beast::flat_buffer& buffer;
  tcp::endpoint peer;
  std::vector<std::pair<std::string, std::string>> params;
  std::chrono::steady_clock::time_point start;
  // Set by the session; none in tests that run a handler alone.
  AnswerWatch* watch = nullptr;

  std::string param(std::string_view name) const;

  // Runs the rest of the chain.
  asio::awaitable<void> next();

  // Sends a whole answer. A write failure is recorded on the request and
  // the connection closes afterwards.
  asio::awaitable<void> respond(int status, std::string_view contentType, std::string body,
                                std::vector<std::pair<std::string, std::string>> headers = {});
  // The same with a body that other answers share: it is never copied, only
  // kept alive until it is written.
  asio::awaitable<void> respond(int status, std::string_view contentType,
                                std::shared_ptr<const std::string> body);

  // The status the access log shows; a handler may set it before the header
  // goes out.
  void setStatus(int status);
  int status() const { return status_; }

  bool headerWritten() const { return headerWritten_; }

  // A handler that upgrades the connection hands it over to what outlives
  // the chain (a stream): once the chain has run, the session gives `To` its
  // socket, the table the connection counts in, the peer's share it was
  // admitted under (which goes with it) and what the stages left for the end
  // (`AtEnd`), and then ends itself, freeing the request. Counts as the
  // header having gone out: no status can follow and the router sends
  // nothing. A handler that fails before its stream begins closes the
  // connection afterwards, as any other does; the session then runs AtEnd
  // and closes it.
  using HandOverTo = std::function<void(tcp::socket, std::shared_ptr<ConnectionTable>,
                                        std::optional<PeerKey> share, std::function<void()> atEnd)>;
  struct HandOver {
    HandOverTo To;
    std::function<void()> AtEnd;
  };
  void handOver(HandOverTo to);
  bool handedOver() const { return static_cast<bool>(handOver_.To); }
  // For a stage: what to do when a handed-over connection ends (the access
  // log's line), after anything added before.
  void atEnd(std::function<void()> then);
  // For the session, once the chain has run.
  HandOver takeHandOver() { return std::move(handOver_); }

  bool closeAfter() const { return closeAfter_; }
  void closeAfterwards() { closeAfter_ = true; }

  void recordError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& errors() const { return errors_; }

  // Set by the router before the chain runs.
  void setChain(std::span<const Handler> chain) {
    chain_ = chain;
    index_ = 0;
  }

 private:
  // The start of an answer: true when its header may still go out, which
  // then counts as written; otherwise false, after setStatus has warned
  // of a status that comes too late.
  bool startAnswer(int status);

  template <class Body>
  asio::awaitable<void> send(http::response<Body>& answer, std::string_view contentType,
                             std::vector<std::pair<std::string, std::string>> headers,
                             const void* copy = nullptr, std::size_t copyBytes = 0);

  int status_ = 200;
  bool headerWritten_ = false;
  bool closeAfter_ = false;
  std::vector<std::string> errors_;
  HandOver handOver_;
  std::span<const Handler> chain_;
  std::size_t index_ = 0;
};

}  // namespace cindra::service
