// Work handed to the pool comes back with its result, and what it owns is
// released once (the sanitizer build sees a double release).
#include "service/os/workers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace cindra::service {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> handOver(asio::thread_pool* pool, std::shared_ptr<std::string> held,
                               std::string& result, std::thread::id& ranOn) {
  for (int i = 0; i < 20; ++i) {
    auto work = [held, tail = std::string(200, 't'), &ranOn] {
      ranOn = std::this_thread::get_id();
      return *held + tail;
    };
    result = co_await onWorkers(std::move(work), pool);
  }
}

TEST(OnWorkers, ReturnsTheResultAndReleasesTheWorkOnce) {
  for (bool withPool : {true, false}) {
    asio::thread_pool pool(2);
    asio::io_context io;
    auto held = std::make_shared<std::string>(300, 'h');
    std::string result;
    std::thread::id ranOn;
    asio::co_spawn(io, handOver(withPool ? &pool : nullptr, held, result, ranOn), asio::detached);
    io.run();
    EXPECT_EQ(result, std::string(300, 'h') + std::string(200, 't')) << withPool;
    EXPECT_EQ(ranOn != std::this_thread::get_id(), withPool);
    // Every copy of the work is gone, none twice. The pool's thread lets go
    // of its copy just after it hands the result over: waited for.
    pool.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (held.use_count() != 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(held.use_count(), 1) << withPool;
  }
}

TEST(OnWorkers, RunsWorkWithoutAResult) {
  asio::thread_pool pool(1);
  asio::io_context io;
  auto count = std::make_shared<int>(0);
  asio::co_spawn(
      io,
      [&pool, count]() -> asio::awaitable<void> {
        auto work = [count] { ++*count; };
        co_await onWorkers(std::move(work), &pool);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(*count, 1);
}

}  // namespace
}  // namespace cindra::service
