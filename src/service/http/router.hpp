#pragma once
// The request router: GET routes with one named path parameter, the
// trailing-slash redirect, the not-found answer, and the chain of stages that
// runs ahead of every handler.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <expected>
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
// socket and read buffer belong to the server's session, and a handler may
// take them over (the WebSocket upgrade).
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

  // Ends the chain here: no later stage or handler runs. For a stage that
  // has answered by itself.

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
  void markHeaderWritten() { headerWritten_ = true; }

  // After a take-over the session leaves the connection to the handler.
  // Counts as the header having gone out: no status can follow.
  void takeOver() {
    takenOver_ = true;
    headerWritten_ = true;
  }
  bool takenOver() const { return takenOver_; }

  // A handler that leaves the connection to something that outlives the
  // chain (a stream) hands it over: once the chain has run, the session
  // gives `to` its socket, the table the connection counts in, the peer's
  // share it was admitted under (which goes with it) and what the stages
  // left for the end, and then ends itself, freeing the request.
  using HandOver = std::function<void(tcp::socket, std::shared_ptr<ConnectionTable>,
                                      std::optional<PeerKey> share, std::function<void()> atEnd)>;
  void handOver(HandOver to) {
    takeOver();
    handOver_ = std::move(to);
  }
  bool handedOver() const { return static_cast<bool>(handOver_); }
  HandOver takeHandOver() { return std::move(handOver_); }
  // For a stage: what to do when a handed-over connection ends (the access
  // log's line), after anything added before.
  void atEnd(std::function<void()> then);
  std::function<void()> takeAtEnd() { return std::move(atEnd_); }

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
  template <class Body>
  asio::awaitable<void> send(http::response<Body>& answer, std::string_view contentType,
                             std::vector<std::pair<std::string, std::string>> headers,
                             const void* copy = nullptr, std::size_t copyBytes = 0);

  int status_ = 200;
  bool headerWritten_ = false;
  bool takenOver_ = false;
  bool closeAfter_ = false;
  std::vector<std::string> errors_;
  HandOver handOver_;
  std::function<void()> atEnd_;
  std::span<const Handler> chain_;
  std::size_t index_ = 0;
};

class Router {
 public:
  // A stage that runs ahead of every route's handler and of the not-found
  // answer, in the order added; add stages before routes.
  void use(Handler stage);
  void get(std::string pattern, std::string handlerName, Handler handler);

  // Requests the service does not answer at all (a Host name it does not
  // know): before any route or redirect is looked at, a request that
  // `admitted` turns down runs through the stages to `refuse` instead, so
  // that it is logged like any other. Set after the stages.
  using Admission = std::function<bool(const Context&)>;
  void admit(Admission admitted, Handler refuse);

  asio::awaitable<void> dispatch(Context& context) const;

  struct Route {
    std::string Pattern;
    std::string HandlerName;
    std::vector<Handler> Chain;
  };
  const std::vector<Route>& routes() const { return routes_; }
  std::size_t stageCount() const { return stages_.size(); }

 private:
  std::vector<Handler> stages_;
  std::vector<Route> routes_;
  std::vector<std::string> patterns_;
  std::vector<Handler> notFoundChain_;
  Admission admitted_;
  std::vector<Handler> refusedChain_;
};

// An IPv4 client on the dual-stack listener shows as itself, not as
// ::ffff:a.b.c.d.
asio::ip::address plainAddress(const asio::ip::address& address);

// "127.0.0.1:6969", "[::1]:6969": the address as plainAddress gives it and
// the port, as the console lines show an end of a connection.
std::string endpointText(const tcp::endpoint& endpoint);

// A system error's message in the console's words: its first letter in
// lower case ("connection reset by peer").
std::string lowerFirst(std::string text);

// "write tcp 127.0.0.1:6969->127.0.0.1:40000: write: broken pipe"
std::string writeFailureText(const tcp::socket& socket, const tcp::endpoint& peer,
                             const boost::system::error_code& error);

// Date header value, "Fri, 18 Dec 2026 13:45:01 GMT".
std::string httpDate();

}  // namespace cindra::service
