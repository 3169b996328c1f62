// The reader thread: readings in time, one that overruns, and what is refused
// while it stays stuck.
#include "service/os/reader_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

namespace cindra::service {
namespace {

using Clock = ReaderThread::Clock;
using namespace std::chrono_literals;

// Long enough for any machine to run an empty reading.
constexpr auto plenty = 20s;

TEST(ReaderThreadTest, GivesWhatTheReadingReturns) {
  ReaderThread reader;
  const auto value = reader.read<int>([] { return 42; }, Clock::now() + plenty);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);
  EXPECT_FALSE(reader.stuckFor().has_value());
}

TEST(ReaderThreadTest, ReadingsStartedTogetherRunInTurn) {
  ReaderThread reader;
  std::vector<int> order;  // touched by the reader thread only, read after the waits
  std::vector<ReaderThread::Pending<int>> pending;
  for (int i = 0; i < 5; ++i)
    pending.push_back(reader.start<int>([i, &order] {
      order.push_back(i);
      return i;
    }));
  for (int i = 0; i < 5; ++i) {
    const auto value = reader.wait(pending[static_cast<std::size_t>(i)], Clock::now() + plenty);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, i);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ReaderThreadTest, AStuckReadingHoldsOnlyItsOwnKindUntilItReturns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<Clock::duration> returned;
  ReaderThread reader({}, [&returned](Clock::duration took) { returned.set_value(took); });
  std::atomic<int> runs = 0;

  // The first caller to find it late is told so; the wait ends at its
  // deadline, counted once the thread has taken it up (on a busy machine it
  // may start late).
  std::promise<void> running;
  auto stuck = reader.start<int>([&runs, released, &running] {
    ++runs;
    running.set_value();
    released.wait();
    return 1;
  });
  ASSERT_EQ(running.get_future().wait_for(plenty), std::future_status::ready);
  const auto late = reader.wait(stuck, Clock::now() + 50ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), ReaderThread::Miss::Late);
  // Counted from when the thread took it up, which is after it was started.
  ASSERT_TRUE(reader.stuckFor().has_value());
  EXPECT_GT(*reader.stuckFor(), Clock::duration::zero());

  // While it stays stuck, nothing else is run, nor waited for.
  const Clock::time_point before = Clock::now();
  const auto refused = reader.read<int>(
      [&] {
        ++runs;
        return 2;
      },
      Clock::now() + plenty);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ReaderThread::Miss::Stuck);
  EXPECT_LT(Clock::now() - before, plenty);

  // Once it returns, the episode is over and readings run again.
  release.set_value();
  std::future<Clock::duration> took = returned.get_future();
  ASSERT_EQ(took.wait_for(plenty), std::future_status::ready);
  EXPECT_GT(took.get(), Clock::duration::zero());
  const auto again = reader.read<int>(
      [&] {
        ++runs;
        return 3;
      },
      Clock::now() + plenty);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 3);
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(reader.stuckFor().has_value());
}

TEST(ReaderThreadTest, WhatWaitsBehindAStuckReadingIsDropped) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> returned;
  ReaderThread reader({}, [&returned](Clock::duration) { returned.set_value(); });
  std::atomic<int> runs = 0;
  std::promise<void> running;
  auto first = reader.start<int>([released, &running] {
    running.set_value();
    released.wait();
    return 1;
  });
  // The thread has taken it (on a busy machine it may start late), so what
  // follows waits behind it.
  ASSERT_EQ(running.get_future().wait_for(plenty), std::future_status::ready);
  // The queue holds mostQueued; one more is refused at once.
  std::vector<ReaderThread::Pending<int>> queued;
  for (std::size_t i = 0; i <= ReaderThread::mostQueued; ++i)
    queued.push_back(reader.start<int>([&] {
      ++runs;
      return 0;
    }));
  const auto overflow = reader.wait(queued.back(), Clock::now() + plenty);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), ReaderThread::Miss::Stuck);

  EXPECT_EQ(reader.wait(first, Clock::now() + 50ms).error(), ReaderThread::Miss::Late);
  // Dropped when the first was found stuck: their callers need not wait.
  for (std::size_t i = 0; i < ReaderThread::mostQueued; ++i) {
    const auto value = reader.wait(queued[i], Clock::now() + plenty);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), ReaderThread::Miss::Stuck);
  }
  release.set_value();
  ASSERT_EQ(returned.get_future().wait_for(plenty), std::future_status::ready);
  const auto after = reader.read<int>([] { return 7; }, Clock::now() + plenty);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(runs, 0);
}

TEST(ReaderThreadTest, AReadingThatThrowsIsAFaultAndTheThreadGoesOn) {
  ReaderThread reader;
  const auto fault = reader.read<int>([]() -> int { throw std::runtime_error("driver gone"); },
                                      Clock::now() + plenty);
  ASSERT_FALSE(fault.has_value());
  EXPECT_EQ(fault.error(), ReaderThread::Miss::Fault);
  EXPECT_EQ(reader.read<int>([] { return 5; }, Clock::now() + plenty).value_or(0), 5);
}

}  // namespace
}  // namespace cindra::service
