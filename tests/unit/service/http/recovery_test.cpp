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
#include "service/os/throw_stack.hpp"

#ifdef _WIN32
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define close _close
#else
#include <unistd.h>
#endif

// Functions that throw, outside an anonymous namespace so that the native
// build, which names frames by their exported symbols, can name them.
namespace cindra::service::throwing {

// The frame of the throwing function's caller in the stack of its throw:
// the address the throwing function returns to.
const void* callerFrame = nullptr;
int calls = 0;

[[gnu::noinline]] std::exception_ptr throwVia(void (*throwing)()) {
  try {
    throwing();
    ++calls;
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The same as throwVia, for a second, different frame.
[[gnu::noinline]] std::exception_ptr throwElsewhere(void (*throwing)()) {
  try {
    throwing();
    calls += 2;
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Lets the fault go on to its caller.
[[gnu::noinline]] void propagate(void (*throwing)()) {
  throwing();
  ++calls;
}

// Each throws from inside libstdc++ (the shared library in the native build).
[[gnu::noinline]] void readPastEnd() {
  callerFrame = __builtin_return_address(0);
  std::vector<int> values{40, 42};
  volatile std::size_t index = values.size();
  calls += values.at(index);
}

void* volatile kept = nullptr;

[[gnu::noinline]] void allocateTooMuch() {
  callerFrame = __builtin_return_address(0);
  // More than malloc ever grants.
  volatile std::size_t size = std::size_t(std::numeric_limits<std::ptrdiff_t>::max()) + 1;
  kept = ::operator new(size);
  ::operator delete(kept);
}

[[gnu::noinline]] void parseNonNumber() {
  callerFrame = __builtin_return_address(0);
  calls += std::stoi(std::string("sensor"));
}

[[gnu::noinline]] void callEmptyFunction() {
  callerFrame = __builtin_return_address(0);
  std::function<void()> empty;
  empty();
}

// And one from the program's own code.
[[gnu::noinline]] void throwOwn() {
  callerFrame = __builtin_return_address(0);
  throw std::runtime_error("sensor table exploded");
}

}  // namespace cindra::service::throwing

namespace cindra::service {
namespace {

using namespace throwing;

// Only the native build has symbols to name frames by; the static builds
// show the module and the address.
#if defined(__linux__) && !defined(CINDRA_STATIC_RUNTIME)
constexpr bool framesNamed = true;
#else
constexpr bool framesNamed = false;
#endif
// Their allocators end the process instead of throwing std::bad_alloc.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool allocatorThrows = false;
#else
constexpr bool allocatorThrows = true;
#endif

// A frame as the stack shows it.
std::string frameText(const void* frame) {
  auto address = reinterpret_cast<std::uintptr_t>(frame);
#ifdef __arm__
  address &= ~std::uintptr_t{1};  // a Thumb return address; the unwinder drops the bit
#endif
  char text[32];
  std::snprintf(text, sizeof text, "(0x%llx)", static_cast<unsigned long long>(address));
  return text;
}

struct LibraryThrow {
  const char* Name;
  void (*Throwing)();
  const std::type_info& Type;
  bool InsideLibrary;
};

const LibraryThrow libraryThrows[] = {
    {"vector::at", readPastEnd, typeid(std::out_of_range), true},
    {"operator new", allocateTooMuch, typeid(std::bad_alloc), true},
    {"stoi", parseNonNumber, typeid(std::invalid_argument), true},
    {"empty function", callEmptyFunction, typeid(std::bad_function_call), true},
    {"own throw", throwOwn, typeid(std::runtime_error), false},
};

TEST(ThrowStack, KeptForThrowsInsideTheLibrary) {
  for (const LibraryThrow& c : libraryThrows) {
    SCOPED_TRACE(c.Name);
    if (c.Throwing == allocateTooMuch && !allocatorThrows) continue;
    const std::exception_ptr fault = throwVia(c.Throwing);
    ASSERT_TRUE(fault);
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      EXPECT_TRUE(typeid(e) == c.Type) << typeid(e).name();
    }
    const std::string stack = throwStack(fault);
    EXPECT_NE(stack.find(frameText(callerFrame)), std::string::npos) << stack;
    if (framesNamed) {
      EXPECT_NE(stack.find("\n\tcindra::service::throwing::throwVia("), std::string::npos) << stack;
      if (c.InsideLibrary) {
        EXPECT_NE(stack.find("libstdc++"), std::string::npos) << stack;
      }
    }
    // Innermost first: the throw, then its callers.
    EXPECT_LT(stack.find("(0x"), stack.find(frameText(callerFrame)));
  }
}

TEST(ThrowStack, IsTheStackOfTheFaultAskedAbout) {
  // A throw and catch after the fault, on the same thread.
  std::exception_ptr fault = throwVia(readPastEnd);
  const void* faultFrame = callerFrame;
  std::exception_ptr later = throwElsewhere(throwOwn);
  const void* laterFrame = callerFrame;
  ASSERT_NE(frameText(faultFrame), frameText(laterFrame));
  std::string stack = throwStack(fault);
  EXPECT_NE(stack.find(frameText(faultFrame)), std::string::npos) << stack;
  EXPECT_EQ(stack.find(frameText(laterFrame)), std::string::npos) << stack;
  stack = throwStack(later);
  EXPECT_NE(stack.find(frameText(laterFrame)), std::string::npos) << stack;
  EXPECT_EQ(stack.find(frameText(faultFrame)), std::string::npos) << stack;

  // A fault thrown on another thread and asked about on this one.
  std::exception_ptr fromThread;
  const void* threadFrame = nullptr;
  std::thread([&] {
    fromThread = throwElsewhere(parseNonNumber);
    threadFrame = callerFrame;
  }).join();
  stack = throwStack(fromThread);
  EXPECT_NE(stack.find(frameText(threadFrame)), std::string::npos) << stack;
}

TEST(ThrowStack, NoneForAFaultThatWasNeverThrown) {
  std::exception_ptr earlier = throwVia(throwOwn);
  ASSERT_NE(throwStack(earlier), "");
  const std::exception_ptr made = std::make_exception_ptr(std::runtime_error("made"));
  EXPECT_EQ(throwStack(made), "");
  earlier = nullptr;
  EXPECT_EQ(throwStack(made), "");
  EXPECT_EQ(throwStack(nullptr), "");
}

TEST(ThrowStack, ForgottenWhenTheFaultDies) {
  // Far more throws than there is room for stacks of living faults.
  for (int i = 0; i < 1000; ++i) (void)throwVia(throwOwn);
  const std::exception_ptr fault = throwVia(readPastEnd);
  EXPECT_NE(throwStack(fault).find(frameText(callerFrame)), std::string::npos);
}

TEST(ThrowStack, CurrentStackBeginsAtItsCaller) {
  const std::string stack = currentStack();
  ASSERT_NE(stack, "");
  EXPECT_TRUE(stack.ends_with("\n"));
  if (framesNamed) {
    EXPECT_EQ(stack.find("currentStack"), std::string::npos) << stack;
    EXPECT_NE(stack.find("\n\ttesting::"), std::string::npos) << stack;
  }
}

// Captures what the process writes to one of its standard streams.
class CapturedStream {
 public:
  explicit CapturedStream(int fd) : fd_(fd) {
    // One file per test: the tests run in processes of their own side by side.
    path_ = testing::TempDir() + "cindra-capture-" +
            testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
            std::to_string(fd) + ".txt";
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    saved_ = ::dup(fd);
    ::dup2(fileno(file), fd);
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
      ::dup2(saved_, fd_);
      ::close(saved_);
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
