// A handler fault on the real router and server code: reported, answered
// with 500, and the next request is served.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "service/access_log.hpp"
#include "service/log.hpp"
#include "service/recovery.hpp"
#include "service/server.hpp"

#ifdef _WIN32
#include <io.h>
// Gives the Windows functions their POSIX names so that the class below has one form. The macros
// rewrite every later use of these words, so they must stay after the headers that have members
// such as close.
#define dup _dup
#define dup2 _dup2
#define close _close
#else
#include <unistd.h>
#endif

namespace cindra::service {
namespace {

// Captures what the process writes to one of its standard streams.
class CapturedStream {
 public:
  explicit CapturedStream(int fd) : fd_(fd) {
    path_ = testing::TempDir() + "cindra-capture-" + std::to_string(fd) + ".txt";
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    // Keeps a second descriptor to the real stream, the only way back once dup2 has pointed fd at
    // the file.
    saved_ = ::dup(fd);
    ::dup2(fileno(file), fd);
    // Closes only the file's own descriptor; fd still refers to the open file, so output keeps
    // arriving there.
    std::fclose(file);
  }
  ~CapturedStream() { restore(); }
  // May be called more than once: the first call puts the stream back and sets saved_ to -1, and
  // later ones, such as the destructor's, only read the file again.
  std::string restore() {
    // Console lines are written by a thread of their own.
    flushConsole(std::chrono::seconds(10));
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
    std::FILE* file = std::fopen(path_.c_str(), "rb");
    std::string text;
    char chunk[4096];
    std::size_t n;
    while (file != nullptr && (n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    if (file != nullptr) std::fclose(file);
    return text;
  }

 private:
  int fd_;
  int saved_ = -1;
  std::string path_;
};

// Sends one request on a new connection and reads up to the blank line after the headers, or until
// an error or close. The body may be cut off, so callers should check only the status line and
// headers.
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

TEST(Recovery, HandlerFaultIsReportedAndAnswered) {
  Router router;
  // Registered ahead of recovery, and expected to log the 500 that recovery makes out of the
  // exception.
  router.use(accessLogStage);
  router.use(recoveryStage);
  router.get("/fault", "test.fault", [](Context&) -> asio::awaitable<void> {
    throw std::runtime_error("sensor table exploded");
    // Never reached, but it makes the lambda a coroutine, so the exception is thrown when the
    // handler is awaited.
    co_return;
  });
  router.get("/fine", "test.fine", [](Context& c) -> asio::awaitable<void> {
    co_await c.respond(200, "text/plain", "fine");
  });

  asio::io_context io(1);
  // Port 0 lets the system pick a free one. The socket is already listening here, so a client may
  // connect before the server thread runs.
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = listener.local_endpoint().port();
  std::thread server([&] { serve(io, listener, router); });

  CapturedStream err(2);
  CapturedStream out(1);
  std::string faulty = exchange(
      port, "GET /fault HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer secret-token\r\n"
            "authorization: Basic c2VjcmV0\r\n\r\n");
  // Uses a new connection, so an answer shows that the server itself outlived the fault.
  std::string fine = exchange(port, "GET /fine HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The access line follows the answer; give the server a moment to write it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  io.stop();
  // The server thread must end before the streams are restored, so it no longer writes while they
  // are read.
  server.join();
  std::string report = err.restore();
  std::string access = out.restore();

  EXPECT_TRUE(faulty.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << faulty;
  EXPECT_TRUE(fine.starts_with("HTTP/1.1 200 OK\r\n")) << fine;
  // The report opens by switching the terminal to red and must end with the reset code, or later
  // output would stay coloured.
  EXPECT_TRUE(report.starts_with("\n\n\x1b[31m")) << report;
  EXPECT_NE(report.find(" panic recovered:\n"), std::string::npos) << report;
  EXPECT_NE(report.find("[Recovery] "), std::string::npos);
  EXPECT_NE(report.find("sensor table exploded\n"), std::string::npos);
  // Both spellings of the header were sent with different credentials, and neither value may show
  // up in the report.
  EXPECT_EQ(report.find("secret"), std::string::npos) << report;
  EXPECT_EQ(report.find("c2VjcmV0"), std::string::npos) << report;
  EXPECT_NE(report.find("Authorization: *\r\n"), std::string::npos);
  EXPECT_TRUE(report.ends_with("\x1b[0m\n"));
  EXPECT_NE(access.find("| 500 |"), std::string::npos) << access;
  EXPECT_NE(access.find("\"/fault\""), std::string::npos);
  EXPECT_NE(access.find("| 200 |"), std::string::npos);
}

TEST(Recovery, BrokenConnectionText) {
  // The phrase counts anywhere in a longer message; a refused connection is not a broken one.
  EXPECT_TRUE(isBrokenConnection("write tcp a->b: write: Broken pipe"));
  EXPECT_TRUE(isBrokenConnection("read: connection reset by peer"));
  EXPECT_FALSE(isBrokenConnection("connection refused"));
}

}  // namespace
}  // namespace cindra::service
