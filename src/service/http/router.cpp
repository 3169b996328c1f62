#include "service/http/router.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <ctime>
#include <type_traits>

#include "common/local_time.hpp"
#include "service/os/output_mode.hpp"

namespace cindra::service {

namespace {

// What an answer costs beyond its text: a field's node in Beast's list and
// tree and the allocator's header; the serializer and the write's state.
constexpr std::size_t answerFieldOverhead = 8 * sizeof(void*) + 16;
constexpr std::size_t answerStateBytes = 512;

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Context::Context(Request& request_, RequestTarget target_, tcp::socket& socket_,
                 beast::flat_buffer& buffer_, tcp::endpoint peer_)
    : request(request_),
      target(std::move(target_)),
      socket(socket_),
      buffer(buffer_),
      peer(peer_),
      start(std::chrono::steady_clock::now()) {}

void Context::atEnd(std::function<void()> then) {
  if (!atEnd_) {
    atEnd_ = std::move(then);
    return;
  }
  atEnd_ = [before = std::move(atEnd_), then = std::move(then)] {
    before();
    then();
  };
}

std::string Context::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return {};
}

asio::awaitable<void> Context::next() {
  while (index_ < chain_.size()) {
    const Handler& handler = chain_[index_++];
    co_await handler(*this);
  }
}

void Context::setStatus(int status) {
  if (status <= 0 || status == status_) return;
  if (headerWritten_) {
    debugPrint("[WARNING] Headers were already written. Wanted to override status code " +
               std::to_string(status_) + " with " + std::to_string(status));
    return;
  }
  status_ = status;
}

asio::awaitable<void> Context::respond(int status, std::string_view contentType, std::string body,
                                       std::vector<std::pair<std::string, std::string>> headers) {
  if (headerWritten_) {
    setStatus(status);
    co_return;
  }
  status_ = status;
  headerWritten_ = true;
  http::response<http::string_body> answer{static_cast<http::status>(status), 11};
  answer.body() = std::move(body);
  co_await send(answer, contentType, std::move(headers));
}

asio::awaitable<void> Context::respond(int status, std::string_view contentType,
                                       std::shared_ptr<const std::string> body) {
  if (headerWritten_) {
    setStatus(status);
    co_return;
  }
  status_ = status;
  headerWritten_ = true;
  http::response<http::span_body<const char>> answer{static_cast<http::status>(status), 11};
  answer.body() = {body->data(), body->size()};
  // `body` stays in this frame until the answer is written.
  co_await send(answer, contentType, {}, body.get(), body->capacity());
}

template <class Body>
asio::awaitable<void> Context::send(http::response<Body>& answer, std::string_view contentType,
                                    std::vector<std::pair<std::string, std::string>> headers,
                                    const void* copy, std::size_t copyBytes) {
  if (!contentType.empty()) answer.set(http::field::content_type, contentType);
  for (auto& [name, value] : headers) answer.set(name, value);
  answer.set(http::field::date, httpDate());
  answer.prepare_payload();
  bool keepAlive = request.keep_alive() && !closeAfter_;
  answer.keep_alive(keepAlive);
  if (keepAlive && request.version() < 11) answer.set(http::field::connection, "keep-alive");
  if (request.method() == http::verb::head) {
    auto length = answer.body().size();
    answer.body() = typename Body::value_type{};
    answer.content_length(length);
  }
  if (watch != nullptr) {
    // The answer's own bytes: its fields and a body it owns, and the
    // serializer's state.
    std::size_t own = answerStateBytes;
    for (const auto& field : answer)
      own += answerFieldOverhead + field.name_string().size() + field.value().size() + 4;
    if constexpr (std::is_same_v<Body, http::string_body>) own += answer.body().capacity();
    watch->Started(own, copy, copyBytes);
  }
  // Written a step at a time, so that the session sees every bit of
  // progress (a write that makes none is timed out).
  http::response_serializer<Body> serializer(answer);
  boost::system::error_code error;
  while (!serializer.is_done()) {
    auto [failure, written] =
        co_await http::async_write_some(socket, serializer, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (failure) {
      error = failure;
      break;
    }
    if (watch != nullptr) watch->Progressed();
  }
  if (watch != nullptr) watch->Finished();
  if (error) {
    recordError(writeFailureText(socket, peer, error));
    closeAfter_ = true;
  }
  if (!keepAlive) closeAfter_ = true;
}

namespace {
asio::awaitable<void> notFound(Context& c) {
  co_await c.respond(404, "text/plain", "404 page not found");
}
}  // namespace

void Router::use(Handler stage) {
  stages_.push_back(std::move(stage));
  notFoundChain_ = stages_;
  notFoundChain_.push_back(notFound);
}

void Router::get(std::string pattern, std::string handlerName, Handler handler) {
  Route route{pattern, std::move(handlerName), stages_};
  route.Chain.push_back(std::move(handler));
  char line[512];
  std::snprintf(line, sizeof line, "%-6s %-25s --> %s (%zu handlers)", "GET", route.Pattern.c_str(),
                route.HandlerName.c_str(), route.Chain.size());
  debugPrint(line);
  patterns_.push_back(std::move(pattern));
  routes_.push_back(std::move(route));
}

void Router::admit(Admission admitted, Handler refuse) {
  admitted_ = std::move(admitted);
  refusedChain_ = stages_;
  refusedChain_.push_back(std::move(refuse));
}

asio::awaitable<void> Router::dispatch(Context& context) const {
  const auto& target = context.target;
  if (admitted_ && !admitted_(context)) {
    context.setChain(refusedChain_);
    co_await context.next();
    if (!context.takenOver() && !context.headerWritten())
      co_await context.respond(context.status(), "", "");
    co_return;
  }
  bool isGet = context.request.method() == http::verb::get;
  if (isGet) {
    if (auto match = matchRoute(patterns_, target.Path)) {
      context.params = std::move(match->Params);
      context.setChain(routes_[match->Index].Chain);
      co_await context.next();
      if (!context.takenOver() && !context.headerWritten())
        co_await context.respond(context.status(), "", "");
      co_return;
    }
    std::string_view prefix;
    if (auto it = context.request.find("X-Forwarded-Prefix"); it != context.request.end())
      prefix = it->value();
    if (auto redirect = trailingSlashRedirect(patterns_, target, prefix)) {
      debugPrint("redirecting request 301: " + redirect->NewPath + " --> " + redirect->Location);
      std::string body =
          "<a href=\"" + htmlEscape(redirect->Location) + "\">Moved Permanently</a>.\n\n";
      // Headers built outside the co_await: g++ 12 cannot keep array
      // temporaries in a coroutine frame.
      std::vector<std::pair<std::string, std::string>> headers;
      headers.emplace_back(std::string("Location"), redirect->Location);
      co_await context.respond(301, "text/html; charset=utf-8", std::move(body),
                               std::move(headers));
      co_return;
    }
  }
  // Not found runs through the same stages, then answers 404 unless a
  // stage already answered.
  if (notFoundChain_.empty()) {
    co_await notFound(context);
    co_return;
  }
  context.setChain(notFoundChain_);
  co_await context.next();
  if (!context.takenOver() && !context.headerWritten())
    co_await context.respond(context.status(), "", "");
}

asio::ip::address plainAddress(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const asio::ip::address address = plainAddress(endpoint.address());
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
  return text;
}

std::string writeFailureText(const tcp::socket& socket, const tcp::endpoint& peer,
                             const boost::system::error_code& error) {
  boost::system::error_code ignored;
  auto local = socket.local_endpoint(ignored);
  return "write tcp " + endpointText(local) + "->" + endpointText(peer) +
         ": write: " + lowerFirst(error.message());
}

// The HTTP date is UTC with English day and month names; only the breaking
// down of the time looks like the console's local time (common/local_time),
// and the two formats share nothing else.
std::string httpDate() {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc = text::utcNow();
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return buffer;
}

}  // namespace cindra::service
