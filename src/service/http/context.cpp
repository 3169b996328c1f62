#include "service/http/context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <type_traits>

#include "service/http/http_date.hpp"
#include "service/http/socket_error_text.hpp"
#include "service/os/output_mode.hpp"

namespace cindra::service {

namespace {

// What an answer's serializer and its write's state cost.
constexpr std::size_t answerStateBytes = 512;
// The most one step of an answer's write hands the socket. A write that
// takes the whole answer at once (as Windows' overlapped sends do) would
// report no progress until all of it is out, and a slow reader of a large
// answer would be timed out though it reads all along.
constexpr std::size_t answerWriteStep = 64 * 1024;

}  // namespace

// The request, socket and buffer are kept as references, so they must outlive the Context. The
// clock starts at construction.
Context::Context(Request& request_, RequestTarget target_, tcp::socket& socket_,
                 beast::flat_buffer& buffer_, tcp::endpoint peer_)
    : request(request_),
      target(std::move(target_)),
      socket(socket_),
      buffer(buffer_),
      peer(peer_),
      start(std::chrono::steady_clock::now()) {}

void Context::handOver(HandOverTo to) {
  handOver_.To = std::move(to);
  headerWritten_ = true;
}

void Context::atEnd(std::function<void()> then) {
  if (!handOver_.AtEnd) {
    handOver_.AtEnd = std::move(then);
    return;
  }
  handOver_.AtEnd = [before = std::move(handOver_.AtEnd), then = std::move(then)] {
    before();
    then();
  };
}

std::string Context::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  // A missing name gives the same result as an empty value.
  return {};
}

asio::awaitable<void> Context::next() {
  while (index_ < chain_.size()) {
    // The index advances before the handler runs, so a handler that calls next() continues with
    // its successor. With three handlers, if the first calls next(), the second and third run
    // inside it and this loop then finds index 3 and stops. A handler that returns without calling
    // next() does not stop the chain.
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

bool Context::startAnswer(int status) {
  if (headerWritten_) {
    setStatus(status);
    return false;
  }
  status_ = status;
  // Claimed before any byte is written, so a second respond is turned away even if the first write
  // fails.
  headerWritten_ = true;
  return true;
}

asio::awaitable<void> Context::respond(int status, std::string_view contentType, std::string body,
                                       std::vector<std::pair<std::string, std::string>> headers) {
  if (!startAnswer(status)) co_return;
  // 11 is Beast's form of HTTP/1.1.
  http::response<http::string_body> answer{static_cast<http::status>(status), 11};
  answer.body() = std::move(body);
  co_await send(answer, contentType, std::move(headers));
}

asio::awaitable<void> Context::respond(int status, std::string_view contentType,
                                       std::shared_ptr<const std::string> body) {
  if (!startAnswer(status)) co_return;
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
    std::size_t own = answerStateBytes + fieldsMemory(answer);
    if constexpr (std::is_same_v<Body, http::string_body>) own += answer.body().capacity();
    watch->Started(own, copy, copyBytes);
  }
  // Written a step at a time, so that the session sees every bit of
  // progress (a write that makes none is timed out).
  http::response_serializer<Body> serializer(answer);
  serializer.limit(answerWriteStep);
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

}  // namespace cindra::service
