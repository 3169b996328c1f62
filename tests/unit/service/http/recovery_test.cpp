// A handler fault on the real router and server code: reported with the
// stack of its own throw, answered with 500, and the next request is served.
#include "service/http/recovery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "service/http/access_log.hpp"
#include "service/http/recovery.hpp"
#include "service/http/server.hpp"
#include "service/os/console.hpp"
#include "service/os/log.hpp"
#include "throwing.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace cindra::service {
namespace {

// The descriptor calls by their names on each system (functions, not
// macros, which would rename every `close` of the test files built after
// this one).
#ifdef _WIN32
int duplicateFd(int fd) {
  return ::_dup(fd);
}
int duplicateFdTo(int fd, int to) {
  return ::_dup2(fd, to);
}
int closeFd(int fd) {
  return ::_close(fd);
}
#else
int duplicateFd(int fd) {
  return ::dup(fd);
}
int duplicateFdTo(int fd, int to) {
  return ::dup2(fd, to);
}
int closeFd(int fd) {
  return ::close(fd);
}
#endif

using namespace throwing;

// Captures what the process writes to one of its standard streams.
class CapturedStream {
 public:
  explicit CapturedStream(int fd) : fd_(fd) {
    // One file per process: the tests run in processes of their own side by
    // side, and so do the builds' test runs, each with the same test names.
    path_ = testing::TempDir() + "cindra-capture-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
            std::to_string(fd) + ".txt";
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    saved_ = duplicateFd(fd);
    duplicateFdTo(fileno(file), fd);
    std::fclose(file);
  }
  ~CapturedStream() { restore(); }
  std::string text() const {
    std::FILE* file = std::fopen(path_.c_str(), "rb");
    std::string text;
    char chunk[4096];
    std::size_t n;
    while (file != nullptr && (n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
      text.append(chunk, n);
    if (file != nullptr) std::fclose(file);
    return text;
  }
  // Waits, for at most ten seconds, until the stream holds `part`.
  void waitFor(std::string_view part) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text().find(part) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::string restore() {
    // Console lines are written by a thread of their own.
    flushConsole(std::chrono::seconds(10));
    if (saved_ >= 0) {
      duplicateFdTo(saved_, fd_);
      closeFd(saved_);
      saved_ = -1;
    }
    return text();
  }

 private:
  int fd_;
  int saved_ = -1;
  std::string path_;
};

std::string exchange(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(request));
  std::string answer;
  boost::system::error_code error;
  char chunk[4096];
  for (;;) {
    std::size_t n = socket.read_some(asio::buffer(chunk), error);
    answer.append(chunk, n);
    if (error || answer.find("\r\n\r\n") != std::string::npos) break;
  }
  return answer;
}

// What a run of the router wrote: its answers, its reports on standard error
// and its access lines on standard output.
struct RouterRun {
  std::vector<std::string> Answers;
  std::string Report;
  std::string Access;
};

// Sends each request on a connection of its own to `router`, served on a
// loopback port, and waits for the access line of the last one.
RouterRun runRouter(const Router& router, const std::vector<std::string>& requests,
                    std::string_view lastAccess) {
  asio::io_context io(1);
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = listener.local_endpoint().port();
  std::thread server([&] { serve(io, listener, router); });

  RouterRun run;
  CapturedStream err(2);
  CapturedStream out(1);
  for (const std::string& request : requests) run.Answers.push_back(exchange(port, request));
  out.waitFor(lastAccess);
  io.stop();
  server.join();
  run.Report = err.restore();
  run.Access = out.restore();
  return run;
}

Router faultyRouter() {
  Router router;
  router.use(accessLogStage);
  router.use(recoveryStage);
  return router;
}

TEST(Recovery, HandlerFaultIsReportedAndAnswered) {
  Router router = faultyRouter();
  router.get("/fault", "test.fault", [](Context&) -> asio::awaitable<void> {
    throw std::runtime_error("sensor table exploded");
    co_return;
  });
  router.get("/fine", "test.fine", [](Context& c) -> asio::awaitable<void> {
    co_await c.respond(200, "text/plain", "fine");
  });

  const RouterRun run =
      runRouter(router,
                {"GET /fault HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer secret-token\r\n"
                 "authorization: Basic c2VjcmV0\r\n\r\n",
                 "GET /fine HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
                "\"/fine\"");
  const std::string& report = run.Report;
  const std::string& access = run.Access;

  EXPECT_TRUE(run.Answers[0].starts_with("HTTP/1.1 500 Internal Server Error\r\n"))
      << run.Answers[0];
  EXPECT_TRUE(run.Answers[1].starts_with("HTTP/1.1 200 OK\r\n")) << run.Answers[1];
  EXPECT_TRUE(report.starts_with("\n\n\x1b[31m")) << report;
  EXPECT_NE(report.find(" panic recovered:\n"), std::string::npos) << report;
  EXPECT_NE(report.find("[Recovery] "), std::string::npos);
  EXPECT_NE(report.find("sensor table exploded\n"), std::string::npos);
  EXPECT_EQ(report.find("secret"), std::string::npos) << report;
  EXPECT_EQ(report.find("c2VjcmV0"), std::string::npos) << report;
  EXPECT_NE(report.find("Authorization: *\r\n"), std::string::npos);
  EXPECT_TRUE(report.ends_with("\x1b[0m\n"));
  EXPECT_NE(access.find("| 500 |"), std::string::npos) << access;
  EXPECT_NE(access.find("\"/fault\""), std::string::npos);
  EXPECT_NE(access.find("| 200 |"), std::string::npos);
}

TEST(Recovery, ReportShowsTheStackOfItsOwnThrow) {
  Router router = faultyRouter();
  // A fault thrown inside libstdc++ and left to the stage.
  router.get("/library", "test.library", [](Context&) -> asio::awaitable<void> {
    propagate(readPastEnd);
    co_return;
  });
  // A throw caught in the handler, then a fault that was never thrown.
  router.get("/made", "test.made", [](Context&) -> asio::awaitable<void> {
    (void)throwVia(throwOwn);
    std::rethrow_exception(std::make_exception_ptr(std::runtime_error("made, not thrown")));
    co_return;
  });

  RouterRun run = runRouter(
      router, {"GET /library HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}, "\"/library\"");
  EXPECT_TRUE(run.Answers[0].starts_with("HTTP/1.1 500 ")) << run.Answers[0];
  EXPECT_NE(run.Report.find("vector::_M_range_check"), std::string::npos) << run.Report;
  EXPECT_NE(run.Report.find(frameText(callerFrame)), std::string::npos) << run.Report;
  if (framesNamed) {
    EXPECT_NE(run.Report.find("\n\tcindra::service::throwing::propagate("), std::string::npos)
        << run.Report;
    EXPECT_NE(run.Report.find("libstdc++"), std::string::npos) << run.Report;
  }

  run = runRouter(router, {"GET /made HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
                  "\"/made\"");
  EXPECT_TRUE(run.Answers[0].starts_with("HTTP/1.1 500 ")) << run.Answers[0];
  EXPECT_NE(run.Report.find("made, not thrown\n"), std::string::npos) << run.Report;
  // The stack where the stage caught it, nothing of the earlier throw.
  EXPECT_NE(run.Report.find(" (0x"), std::string::npos) << run.Report;
  EXPECT_EQ(run.Report.find(frameText(callerFrame)), std::string::npos) << run.Report;
  if (framesNamed) {
    EXPECT_EQ(run.Report.find("throwing::"), std::string::npos) << run.Report;
  }
}

TEST(Recovery, BrokenConnectionText) {
  EXPECT_TRUE(isBrokenConnection("write tcp a->b: write: Broken pipe"));
  EXPECT_TRUE(isBrokenConnection("read: connection reset by peer"));
  EXPECT_FALSE(isBrokenConnection("connection refused"));
}

}  // namespace
}  // namespace cindra::service
