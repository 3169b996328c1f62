// The accept loop's back-off, and the cap it holds to however many
// connections wait in the kernel.
#include "service/http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "service/http/router.hpp"

namespace cindra::service {
namespace {

TEST(AcceptRetryPause, DoublesFromFiveMillisecondsToOneSecond) {
  std::vector<long> pauses;
  // The attempt number starts at 1 and the pause is 5 ms doubled n - 1 times: 640 at n = 8, then
  // 1280 is cut to 1000.
  for (unsigned n = 1; n <= 10; ++n) pauses.push_back(acceptRetryPause(n).count());
  EXPECT_EQ(pauses, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

// Connections already waiting when the loop first looks are taken in one
// batch, but never more than the cap: each sends a request whose handler
// holds it, so none goes to make room.
TEST(AcceptLoop, TakesNoMoreThanTheCap) {
  constexpr std::size_t cap = 3;
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::atomic<std::size_t> served{0};
  Router router;
  router.get("/", "hold", [&served](Context& context) -> asio::awaitable<void> {
    ++served;
    asio::steady_timer forever(context.socket.get_executor(),
                               asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  std::vector<tcp::socket> clients;
  for (std::size_t i = 0; i < cap + 5; ++i) {
    clients.emplace_back(io).connect(listener.local_endpoint());
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(clients.back(), asio::buffer(request));
  }
  std::thread server([&] { serve(io, listener, router, {.MaxConnections = cap}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (served < cap && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(served.load(), cap);
  // Many turns of the I/O thread later, nothing more has been taken.
  std::atomic<int> turns{0};
  std::function<void()> turn = [&] {
    if (++turns < 200) asio::post(io, turn);
  };
  asio::post(io, turn);
  while (turns < 200 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(served.load(), cap);
  io.stop();
  server.join();
}

}  // namespace
}  // namespace cindra::service
