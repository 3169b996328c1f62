// The framing of request heads and what a request holds; one connection
// served over loopback: which wait it sets when, and what it counts.
#include "service/http/connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/http/connection_table.hpp"
#include "service/http/router.hpp"

namespace cindra::service {
namespace {

struct FramingCase {
  // Also becomes the name of the test, so it must be unique and hold only letters and digits or
  // underscores.
  const char* name;
  // Must run to the blank line, or the parser never finishes the head.
  const char* head;
  const char* fault;  // nullptr: sound
};

// GoogleTest finds this by the argument's type; without it a failing case would be shown as raw
// bytes.
void PrintTo(const FramingCase& c, std::ostream* out) {
  *out << c.name;
}

class Framing : public testing::TestWithParam<FramingCase> {};

TEST_P(Framing, RefusesWhatCannotBeFramed) {
  const auto& c = GetParam();
  http::request_parser<http::string_body> parser;
  boost::system::error_code error;
  // A string knows its length, so the buffer ends with the head and leaves out the terminating
  // zero.
  std::string head = c.head;
  parser.put(asio::buffer(head), error);
  // framingFault looks only at parsed heads. A case the parser itself turned down would prove
  // nothing, so it stops here.
  ASSERT_TRUE(parser.is_header_done()) << error.message();
  auto fault = framingFault(parser.get());
  if (c.fault == nullptr) {
    EXPECT_FALSE(fault.has_value()) << *fault;
  } else {
    // Must stop the test when empty, since the next line reads the value.
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(*fault, c.fault);
  }
}

// Case, blanks around the coding and empty list elements do not matter, so ", chunked," is just
// chunked. A no-break space is no blank here and stays part of the name. In WithLength the coding
// "x" is unsupported too, so the expected text shows that the clash with Content-Length is
// reported first. HTTP/1.0 may leave out Host but may not send two.
INSTANTIATE_TEST_SUITE_P(
    Heads, Framing,
    testing::Values(
        FramingCase{"Plain", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", nullptr},
        FramingCase{"Chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                    nullptr},
        FramingCase{"ChunkedAnyCase",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  CHUNKED \r\n\r\n", nullptr},
        FramingCase{"EmptyListElements",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: , chunked,\r\n\r\n", nullptr},
        FramingCase{"Http10WithoutHost", "GET / HTTP/1.0\r\n\r\n", nullptr},
        FramingCase{"NoHost", "GET / HTTP/1.1\r\n\r\n", "missing required Host header"},
        FramingCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n",
                    "too many Host headers"},
        FramingCase{"TwoHostsHttp10", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
                    "too many Host headers"},
        FramingCase{"Unknown", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
                    "unsupported transfer encoding: \"xchunked\""},
        FramingCase{"Identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
                    "unsupported transfer encoding: \"identity\""},
        FramingCase{"ChunkedNotLast",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
                    "unsupported transfer encoding: \"chunked, gzip\""},
        FramingCase{"AnotherCodingFirst",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
                    "unsupported transfer encoding: \"gzip, chunked\""},
        FramingCase{"NoBreakSpace",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\xc2\xa0\r\n\r\n",
                    "unsupported transfer encoding: \"chunked\xc2\xa0\""},
        FramingCase{
            "WithLength",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: x\r\nContent-Length: 0\r\n\r\n",
            "Transfer-Encoding together with Content-Length"},
        FramingCase{"InHttp10", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "Transfer-Encoding in an HTTP/1.0 request"}),
    [](const testing::TestParamInfo<FramingCase>& info) { return info.param.name; });

// What counts is the cost in memory, not the length on the wire, so many tiny fields must weigh
// more than their text.
TEST(RequestMemory, GrowsWithEveryField) {
  http::request_parser<http::string_body> parser;
  boost::system::error_code error;
  std::string few = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  parser.put(asio::buffer(few), error);
  std::size_t small = requestMemory(parser.get());
  // A parser reads one message, so the second head needs its own.
  http::request_parser<http::string_body> crowded;
  std::string many = "GET / HTTP/1.1\r\nHost: x\r\n";
  // An empty value makes the smallest field: one letter, a colon and the line end. A thousand of
  // them are only 4000 bytes.
  for (int i = 0; i < 1000; ++i) many += "a:\r\n";
  many += "\r\n";
  crowded.put(asio::buffer(many), error);
  // A field of four bytes on the wire costs far more once parsed.
  EXPECT_GE(requestMemory(crowded.get()), small + 1000 * (4 + 6 * sizeof(void*)));
}

// Connections served by the real session over loopback, on one I/O context
// that the test runs; the clients are plain blocking sockets.
class Session : public testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  Session() {
    router_.get("/", "small", [](Context& context) -> asio::awaitable<void> {
      co_await context.respond(200, "text/plain", "ok");
    });
    router_.get("/big", "big", [](Context& context) -> asio::awaitable<void> {
      co_await context.respond(200, "text/plain", std::string(8 << 20, 'b'));
    });
    router_.get("/held", "held", [this](Context& context) -> asio::awaitable<void> {
      held_.push_back(table_->held());
      co_await context.respond(200, "text/plain", "ok");
    });
  }

  tcp::socket connect(int receiveBuffer = 0) {
    tcp::socket client(io_);
    client.open(tcp::v4());
    if (receiveBuffer > 0) client.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    client.connect(acceptor_.local_endpoint());
    tcp::socket server(io_);
    tcp::endpoint peer;
    acceptor_.accept(server, peer);
    asio::co_spawn(io_, serveConnection(std::move(server), peer, router_, table_), asio::detached);
    const std::size_t open = table_->size();
    runUntil([&] { return table_->size() == open + 1; });
    return client;
  }

  // Runs the context until `done` holds, for at most a minute (wine on
  // busy cores).
  void runUntil(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!done() && Clock::now() < deadline) io_.run_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(done());
  }
  // Runs the context until it has nothing left to do but wait.
  void settle() {
    for (int quiet = 0; quiet < 3;) quiet = io_.poll() == 0 ? quiet + 1 : 0;
  }

  // Sends a request and reads its whole answer, running the context
  // meanwhile; the connection is then back waiting for bytes.
  std::string ask(tcp::socket& client, const std::string& request) {
    asio::write(client, asio::buffer(request));
    std::string got;
    runUntil([&] {
      readAvailable(client, got);
      const auto head = got.find("\r\n\r\n");
      const auto length = got.find("Content-Length: ");
      return head != std::string::npos && length != std::string::npos &&
             got.size() >= head + 4 + std::stoul(got.substr(length + 16));
    });
    settle();
    return got;
  }
  static std::size_t readAvailable(tcp::socket& client, std::string& got) {
    boost::system::error_code error;
    std::size_t ready = client.available(error);
    if (error || ready == 0) return 0;
    const std::size_t old = got.size();
    got.resize(old + ready);
    got.resize(old + client.read_some(asio::buffer(got.data() + old, ready), error));
    return got.size() - old;
  }

  asio::io_context io_;
  // Keeps the context from stopping while no connection is open.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<ConnectionTable> table_ = std::make_shared<ConnectionTable>();
  Router router_;
  std::vector<std::size_t> held_;
};

// A fresh connection has firstByteLimit to send something, and one that has
// begun a head headLimit to complete it; once answered and kept alive it
// waits up to keepAliveLimit for the next request. A kept-alive one, and a
// fresh one that has sent nothing for a moment, may be closed to make room
// at the cap; one with a head begun may not (here it has no peer that holds
// more than others).
TEST_F(Session, WaitsForTheFirstByteThenKeepsAlive) {
  // Times from before the connection, whose wait begins later however
  // slowly the machine goes (wine on busy cores).
  const auto before = Clock::now();
  tcp::socket fresh = connect();
  settle();
  EXPECT_EQ(table_->makeRoom(1, before), 0u);  // its request may be on its way
  EXPECT_EQ(table_->expire(before + firstByteLimit - std::chrono::seconds(1)), 0u);
  EXPECT_EQ(table_->expire(Clock::now() + firstByteLimit + std::chrono::seconds(1)), 1u);
  runUntil([&] { return table_->size() == 0; });

  tcp::socket kept = connect();
  ASSERT_NE(ask(kept, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").find("\r\n\r\nok"), std::string::npos);
  const auto answered = Clock::now();
  EXPECT_EQ(table_->expire(answered + firstByteLimit + std::chrono::seconds(1)), 0u);
  EXPECT_EQ(table_->expire(answered + keepAliveLimit - std::chrono::seconds(1)), 0u);
  // A second request on it: the same again.
  ASSERT_NE(ask(kept, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").find("\r\n\r\nok"), std::string::npos);
  EXPECT_EQ(table_->expire(Clock::now() + headLimit + std::chrono::seconds(1)), 0u);
  EXPECT_EQ(table_->expire(Clock::now() + keepAliveLimit + std::chrono::seconds(1)), 1u);
  runUntil([&] { return table_->size() == 0; });

  // Part of a head: headLimit from its first byte to complete it.
  tcp::socket partial = connect();
  asio::write(partial, asio::buffer(std::string("GET / HTTP/1.1\r\nHost")));
  settle();
  EXPECT_EQ(table_->expire(Clock::now() + firstByteLimit + std::chrono::seconds(1)), 0u);
  EXPECT_EQ(table_->makeRoom(1, Clock::now() + roomQuiet), 0u);
  EXPECT_EQ(table_->expire(Clock::now() + headLimit + std::chrono::seconds(1)), 1u);
  runUntil([&] { return table_->size() == 0; });

  tcp::socket idle = connect();
  ask(idle, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(table_->makeRoom(1, Clock::now() + roomQuiet), 1u);
  runUntil([&] { return table_->size() == 0; });

  tcp::socket silent = connect();
  settle();
  EXPECT_EQ(table_->makeRoom(1, Clock::now() + roomQuiet), 1u);
  runUntil([&] { return table_->size() == 0; });
}

// An answer to a slow reader that keeps reading is never cut: every bit of
// progress restarts its write limit; one that stops is cut writeLimit later.
TEST_F(Session, ProgressRestartsTheWriteLimit) {
  // Small enough that the answer waits on the reader (the server's own send
  // buffer is answerSendBuffer), large enough that the reads below are few.
  tcp::socket client = connect(64 * 1024);
  asio::write(client, asio::buffer(std::string("GET /big HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string got;
  runUntil([&] {
    readAvailable(client, got);
    return !got.empty();
  });
  const auto started = Clock::now();
  // The reader stalls a moment on purpose, then reads far more than the
  // kernel's buffers on both ends hold, so that the server writes again.
  io_.run_for(std::chrono::milliseconds(300));
  const std::size_t before = got.size();
  runUntil([&] {
    readAvailable(client, got);
    return got.size() >= before + (512 << 10);
  });
  settle();
  EXPECT_EQ(table_->expire(started + writeLimit + std::chrono::milliseconds(150)), 0u);
  EXPECT_EQ(table_->size(), 1u);
  // Stalled from here: cut after the limit.
  EXPECT_EQ(table_->expire(Clock::now() + writeLimit + std::chrono::seconds(1)), 1u);
  // The reader goes on: under wine on busy cores a write stalled on it may
  // learn of its socket's close only then. A connection that was not
  // closed would go on with its answer and stay.
  runUntil([&] {
    readAvailable(client, got);
    return table_->size() == 0;
  });
}

// A client that pipelines many requests lets the other connections on its
// thread have their turn every few of them. The handlers answer nothing, so
// that no write of an answer lets the others run.
TEST_F(Session, APipeliningClientYieldsToOthers) {
  tcp::socket other = connect();
  tcp::socket pipelining = connect();
  std::vector<char> order;
  router_.get("/a", "a", [&](Context&) -> asio::awaitable<void> {
    // The other's request comes while the pipelined ones are being served.
    if (order.empty())
      asio::write(other, asio::buffer(std::string("GET /b HTTP/1.1\r\nHost:x\r\n\r\n")));
    order.push_back('a');
    co_return;
  });
  router_.get("/b", "b", [&](Context&) -> asio::awaitable<void> {
    order.push_back('b');
    co_return;
  });
  std::string requests;
  for (int i = 0; i < 60; ++i) requests += "GET /a HTTP/1.1\r\nHost:x\r\n\r\n";
  asio::write(pipelining, asio::buffer(requests));
  runUntil([&] { return order.size() == 61; });
  const auto otherAt = std::find(order.begin(), order.end(), 'b') - order.begin();
  EXPECT_LT(otherAt, 12) << std::string(order.begin(), order.end());
}

// A request in a handler's hands still counts against the budget: its
// fields are held until the answer has gone.
TEST_F(Session, CountsTheDispatchedRequest) {
  tcp::socket client = connect();
  ask(client, "GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string crowded = "GET /held HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 500; ++i) crowded += "a: b\r\n";
  ask(client, crowded + "\r\n");
  ASSERT_EQ(held_.size(), 2u);
  EXPECT_GE(held_[1], held_[0] + 500 * (8 * sizeof(void*) + 4));
}

}  // namespace
}  // namespace cindra::service
