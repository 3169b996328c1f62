#pragma once
// The small worker pool where blocking work runs (file reads, system calls,
// the Windows temperature query), so that no I/O thread ever waits on it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace cindra::service {

inline constexpr unsigned workerThreads = 4;

// Created once by start-up; lives as long as the process.
void startWorkers();
boost::asio::thread_pool* workers();

// Runs `work` on the pool and resumes the caller on its own executor with the
// result. Without a pool (in tests) the work runs in place.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work>> onWorkers(Work work) {
  using Result = std::invoke_result_t<Work>;
  boost::asio::thread_pool* pool = workers();
  if (pool == nullptr) co_return work();
  co_return co_await boost::asio::co_spawn(
      pool->get_executor(),
      [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); },
      boost::asio::use_awaitable);
}

}  // namespace cindra::service
