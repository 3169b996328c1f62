// The whole request path of one connection: the bytes of the input go to the
// real session (serveConnection) over a real loopback connection, through
// the router's real stages and handlers; what comes back, the state of the
// connection and the memory the process holds are checked.
//
// Input: one byte R, then the bytes to send. At the first 0xFF byte the
// rest becomes a unit that is sent R * 1024 times (once for R = 0), so that
// a small input can be an endless head, chunk extension or trailer.
//
//   memory: the heap never grows past the budget of a small connection table
//     and what one head parses into at once (its fields), and it goes back
//     when the connection has gone;
//   connection: the session ends once the client has closed its side;
//   answers: HTTP/1.1 responses; one the HTTP layer refuses with (400, 413,
//     431 and Connection: close) is the last;
//   framing: when the first head has a Transfer-Encoding other than a lone
//     "chunked", Transfer-Encoding with Content-Length, no Host in HTTP/1.1
//     or two Host lines, no handler runs and the only answer is a refusal.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "service/http/access_log.hpp"
#include "service/http/connection.hpp"
#include "service/http/recovery.hpp"
#include "service/http/websocket_handshake.hpp"
#include "service/routes/endpoints.hpp"
#include "service/routes/stream.hpp"

// Live heap bytes, counted at every allocation through operator new (what
// the standard containers, Beast and Asio all use).
namespace {
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};
constexpr std::size_t sizeHeader = 16;

void* countedAllocate(std::size_t size) {
  void* block = std::malloc(size + sizeHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  std::size_t now = liveBytes.fetch_add(size) + size;
  std::size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(block) + sizeHeader;
}

void countedFree(void* pointer) noexcept {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - sizeHeader;
  liveBytes.fetch_sub(*static_cast<std::size_t*>(block));
  std::free(block);
}
}  // namespace

void* operator new(std::size_t size) {
  return countedAllocate(size);
}
void* operator new[](std::size_t size) {
  return countedAllocate(size);
}
void operator delete(void* pointer) noexcept {
  countedFree(pointer);
}
void operator delete[](void* pointer) noexcept {
  countedFree(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
  countedFree(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
  countedFree(pointer);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return countedAllocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept {
  countedFree(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
  countedFree(pointer);
}

namespace {

using cindra::fuzz::require;
namespace service = cindra::service;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Small, so that one connection can run past it.
constexpr std::size_t budget = 96 * 1024;
// What one head parses into at once before the table can close its
// connection: a 64 KiB head of empty fields is some 16,000 nodes.
constexpr std::size_t oneHeadParsed = 2 * 1024 * 1024;
// What the process may keep after a connection: caches of the allocator
// and of Asio, the last selected name.
constexpr std::size_t keptAfter = 192 * 1024;
constexpr std::size_t maxWire = 4 * 1024 * 1024;
constexpr std::size_t keptAnswer = 64 * 1024;
constexpr auto exchangeTime = std::chrono::seconds(2);

int handlerRuns = 0;

service::Handler counted(service::Handler handler) {
  return [handler](service::Context& c) -> asio::awaitable<void> {
    ++handlerRuns;
    co_await handler(c);
  };
}

// The stream itself is other targets' business: an accepted upgrade gets its
// 101 and the connection closes.
asio::awaitable<void> upgradeOnly(service::Context& c) {
  if (auto refusal = service::checkHandshake(c.request)) {
    co_await c.respond(refusal->Status, "text/plain; charset=utf-8", "refused\n");
    co_return;
  }
  c.handOver([](tcp::socket, auto&&...) {});
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
  co_await asio::async_write(c.socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  c.closeAfterwards();
}

struct World {
  asio::io_context io{1};
  tcp::acceptor listener{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  service::Router router;

  World() {
    router.use(service::accessLogStage);
    router.use(service::recoveryStage);
    router.get("/", "page", counted(service::servePage));
    router.get("/devices", "devices", counted(service::serveDevices));
    router.get("/set/:dev", "select", counted(service::selectInterface));
    router.get("/ws", "ws", counted(upgradeOnly));
  }
};

World& world() {
  static World* w = [] {
    // The access log is not looked at; the program's log stays on stderr.
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    return new World();
  }();
  return *w;
}

// What the harness independently sees in the first head: the faults that
// must stop it before any handler.
bool firstHeadIsUnframeable(std::string_view wire) {
  std::size_t end = wire.find("\r\n\r\n");
  if (end == std::string_view::npos || end > 60 * 1024) return false;
  std::string_view head = wire.substr(0, end + 2);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  bool http11 = requestLine.ends_with(" HTTP/1.1");
  int hosts = 0, codingLines = 0, lengths = 0;
  std::vector<std::string> codings;  // of every line, empty list elements left out
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  for (std::size_t at = lineEnd + 2; at < head.size();) {
    std::size_t next = head.find("\r\n", at);
    std::string_view line = head.substr(at, next - at);
    at = next + 2;
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (name == "host") ++hosts;
    if (name == "content-length") ++lengths;
    if (name == "transfer-encoding") {
      ++codingLines;
      for (std::size_t start = 0;;) {
        std::size_t comma = value.find(',', start);
        std::string_view element = trim(value.substr(start, comma - start));
        if (!element.empty()) codings.push_back(lower(element));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
  }
  if (hosts > 1 || (http11 && hosts == 0)) return true;
  bool loneChunked = codings.size() == 1 && codings[0] == "chunked";
  if (codingLines > 0 && (!http11 || lengths > 0 || !loneChunked)) return true;
  return false;
}

struct Response {
  int Status = 0;
  bool Refusal = false;  // the HTTP layer's own, which closes
};

// The responses in `answer`, as far as they can be told apart (an answer to
// HEAD has a length but no body).
std::vector<Response> responses(std::string_view answer) {
  std::vector<Response> out;
  while (!answer.empty()) {
    require(answer.starts_with("HTTP/1.1 ") && answer.size() >= 12, "an answer is HTTP/1.1",
            answer);
    std::size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) break;  // cut off by the kept length
    std::string_view head = answer.substr(0, headEnd + 4);
    Response r;
    r.Status = std::atoi(std::string(answer.substr(9, 3)).c_str());
    r.Refusal = head.find("\r\nConnection: close\r\n") != std::string_view::npos &&
                (r.Status == 400 || r.Status == 413 || r.Status == 431);
    out.push_back(r);
    std::size_t length = 0;
    if (std::size_t at = head.find("\r\nContent-Length: "); at != std::string_view::npos)
      length = std::strtoul(std::string(head.substr(at + 18, 12)).c_str(), nullptr, 10);
    std::string_view rest = answer.substr(head.size());
    if (rest.size() >= length &&
        (rest.size() == length || rest.substr(length).starts_with("HTTP/")))
      rest.remove_prefix(length);
    else if (!rest.starts_with("HTTP/"))
      break;  // the body goes on past what was kept
    answer = rest;
  }
  return out;
}

// The client's two halves: all of the input, then its side closed; and
// whatever comes back, the first part kept, until the server closes.
asio::awaitable<void> sendAll(tcp::socket& client, const std::string& wire) {
  co_await asio::async_write(client, asio::buffer(wire), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> receiveAll(tcp::socket& client, std::vector<char>& chunk, std::string& answer,
                                 bool& ended) {
  for (;;) {
    auto [error, n] =
        co_await client.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    answer.append(chunk.data(), std::min(n, keptAnswer - answer.size()));
    if (error) break;
  }
  ended = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  if (size == 0) return 0;
  std::string wire;
  {
    std::string_view input = cindra::fuzz::asText(data + 1, size - 1);
    std::size_t repeats = data[0] == 0 ? 1 : std::size_t{data[0]} * 1024;
    auto [prefix, unit, hasUnit] = cindra::fuzz::splitAt(input, '\xff');
    wire = prefix;
    if (hasUnit && !unit.empty()) {
      repeats = std::min(repeats, (maxWire - wire.size()) / unit.size());
      wire.reserve(wire.size() + repeats * unit.size());
      for (std::size_t i = 0; i < repeats; ++i) wire.append(unit);
    }
  }
  const bool unframeable = firstHeadIsUnframeable(wire);
  std::string answer;
  answer.reserve(keptAnswer);
  std::vector<char> chunk(16 * 1024);
  auto table = std::make_shared<service::ConnectionTable>(
      service::ConnectionLimits{.MaxConnections = 4, .MemoryBudget = budget});
  handlerRuns = 0;
  w.io.restart();

  tcp::socket client(w.io);
  client.connect(w.listener.local_endpoint());
  tcp::endpoint peer;
  tcp::socket server = w.listener.accept(peer);
  const std::size_t base = liveBytes.load();
  peakBytes.store(base);
  bool ended = false;

  asio::co_spawn(
      w.io, service::serveConnection(std::move(server), peer, w.router, table),
      [](std::exception_ptr fault) { require(!fault, "a session ends without a fault"); });
  asio::co_spawn(w.io, sendAll(client, wire), asio::detached);
  asio::co_spawn(w.io, receiveAll(client, chunk, answer, ended), asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + exchangeTime;
  while (!ended && std::chrono::steady_clock::now() < deadline)
    w.io.run_for(std::chrono::milliseconds(20));
  const bool timedOut = !ended;
  boost::system::error_code ignored;
  client.close(ignored);
  for (int i = 0; i < 200 && table->size() != 0; ++i) w.io.run_for(std::chrono::milliseconds(5));
  w.io.poll();

  const std::string detail = cindra::fuzz::visible(wire, 200);
  require(table->size() == 0, "the session ends once the client has gone", detail);
  require(peakBytes.load() - base <= budget + oneHeadParsed,
          "the heap stays within the budget and one parsed head", detail);
  if (!timedOut) {
    const auto answers = responses(answer);
    for (std::size_t i = 0; i + 1 < answers.size(); ++i)
      require(!answers[i].Refusal, "a refusal is the last answer", detail);
    if (unframeable) {
      require(handlerRuns == 0, "no handler runs for a head that cannot be framed", detail);
      require(answers.size() <= 1 && (answers.empty() || answers[0].Refusal),
              "a head that cannot be framed gets one refusal", detail);
    }
  }
  wire.clear();
  wire.shrink_to_fit();
  answer.clear();
  answer.shrink_to_fit();
  chunk = {};
  table.reset();
  require(liveBytes.load() <= base + keptAfter, "the memory goes back after the connection",
          detail);
  return 0;
}
