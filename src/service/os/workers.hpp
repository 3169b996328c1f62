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

// Runs `work` on `pool` (the process's, unless another is named) and resumes
// the caller on its own executor with the result. Without a pool (in tests)
// the work runs in place.
//
// g++ 12 destroys twice a lambda with captures, or an aggregate, made as a
// temporary within a co_await expression: the copy in the frame and the
// temporary share what they own. So the work is handed over as a named
// object, here and by callers whose work captures anything but pointers,
// references and plain numbers:
//   auto work = [held] { ... };
//   auto result = co_await onWorkers(std::move(work));
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work>> onWorkers(
    Work work, boost::asio::thread_pool* pool = workers()) {
  using Result = std::invoke_result_t<Work>;
  if (pool == nullptr) co_return work();
  auto run = [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> {
    co_return work();
  };
  co_return co_await boost::asio::co_spawn(pool->get_executor(), std::move(run),
                                           boost::asio::use_awaitable);
}

}  // namespace cindra::service
