// The one sampler: its ticks on a fake clock, and what it publishes.
#include "service/live/sampler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "service/live/published_sample.hpp"
#include "service/live/sample_board.hpp"
#include "service/live/samples.hpp"

namespace cindra::service {
namespace {

using namespace std::chrono_literals;
using namespace cindra::service::fixtures;
using Steady = Sampler::SteadyClock;
using Wall = Sampler::WallClock;

// A sampler on two clocks that only the test moves: a monotonic one, and a
// wall clock that runs with it at a lead the test can step either way. Each
// Take may move both, as a slow sample would.
struct FakeSampler {
  Steady::time_point steady = Steady::time_point(5000s + 123ms);
  std::chrono::nanoseconds lead = 1'000'000'000s - 5000s + 177ms;  // wall 1000000000.300 at start
  int primes = 0;
  int takes = 0;
  std::chrono::milliseconds takeLasts = 0ms;
  std::vector<Steady::time_point> readAt;
  SampleBoard board;
  Sampler sampler{board,
                  {[this](Steady::time_point at) {
                     ++primes;
                     readAt.push_back(at);
                   },
                   [this](Steady::time_point at) {
                     ++takes;
                     readAt.push_back(at);
                     steady += takeLasts;
                     return sampleWith(takes);
                   },
                   {}},
                  {[this] { return steady; }, [this] { return wall(); }}};

  Wall::time_point wall() const {
    return Wall::time_point(
        std::chrono::duration_cast<Wall::duration>(steady.time_since_epoch() + lead));
  }
  // Where the wall clock will be at a monotonic time.
  Wall::time_point wallAt(Steady::time_point at) const {
    return Wall::time_point(
        std::chrono::duration_cast<Wall::duration>(at.time_since_epoch() + lead));
  }
  // Waits (on the monotonic clock) for `due` and runs that tick.
  Steady::time_point runTick(Steady::time_point due) {
    EXPECT_GT(due, steady);
    steady = due;
    return sampler.tick();
  }
  std::int64_t newestTs() const { return board.newerThan(0)->Timestamp; }
  std::int64_t wallSecond() const {
    return std::chrono::floor<std::chrono::seconds>(wall()).time_since_epoch().count();
  }
};

// The wall clock's reading at a tick: a whole second and tickAfterSecond.
std::chrono::nanoseconds pastTheSecond(Wall::time_point wall) {
  return wall - std::chrono::floor<std::chrono::seconds>(wall);
}

TEST(Sampler, PrimesAtTheFirstTickAndPublishesEverySecondAfter) {
  FakeSampler fake;
  Steady::time_point due = fake.sampler.nextTick();
  // Wall 1000000000.300: the first tick is at 1000000001.020, 0.72 s on.
  EXPECT_EQ(due - fake.steady, 720ms);
  due = fake.runTick(due);
  EXPECT_EQ(fake.primes, 1);
  EXPECT_EQ(fake.takes, 0);
  EXPECT_EQ(fake.board.newerThan(0), nullptr);  // nothing before a whole second is covered
  for (std::int64_t second = 1000000002; second < 1000000005; ++second) {
    EXPECT_EQ(pastTheSecond(fake.wallAt(due)), tickAfterSecond);
    const Steady::time_point next = fake.runTick(due);
    EXPECT_EQ(next - due, 1s);
    due = next;
    const SharedSample latest = fake.board.newerThan(0);
    ASSERT_NE(latest, nullptr);
    EXPECT_EQ(latest->Timestamp, second);
    EXPECT_EQ(latest->Sequence, static_cast<std::uint64_t>(second - 1000000001));
  }
  EXPECT_EQ(fake.primes, 1);
  EXPECT_EQ(fake.takes, 3);
  // Every reading is told the monotonic time it was taken at.
  for (std::size_t i = 1; i < fake.readAt.size(); ++i)
    EXPECT_EQ(fake.readAt[i] - fake.readAt[i - 1], 1s);
}

TEST(Sampler, ASlowSampleDropsTheTicksItOverran) {
  FakeSampler fake;
  Steady::time_point due = fake.runTick(fake.sampler.nextTick());
  fake.takeLasts = 1500ms;
  const Steady::time_point taken = due;
  // Taken in second 1000000002, done 1.5 s later: the next tick is 1000000004's,
  // not 1000000003's at once.
  due = fake.runTick(due);
  EXPECT_EQ(due - taken, 2s);
  EXPECT_EQ(fake.newestTs(), 1000000002);
  fake.takeLasts = 0ms;
  fake.runTick(due);
  EXPECT_EQ(fake.newestTs(), 1000000004);
  EXPECT_EQ(fake.board.kept().size(), 2u);
}

// SIGSTOP for 5 s, then SIGCONT: the timer fires late, once; the sample is
// of now, and the next tick is a second's phase on, not five at once.
TEST(Sampler, AStoppedProcessResumesWithOneSampleOfNow) {
  FakeSampler fake;
  Steady::time_point due = fake.runTick(fake.sampler.nextTick());
  due = fake.runTick(due);
  fake.steady = due + 5s + 300ms;  // stopped past five ticks
  const Steady::time_point next = fake.sampler.tick();
  EXPECT_EQ(fake.newestTs(), 1000000008);
  EXPECT_EQ(next - fake.steady, 700ms);
  EXPECT_EQ(fake.board.kept().size(), 2u);
  fake.runTick(next);
  EXPECT_EQ(fake.newestTs(), 1000000009);
}

// The wall clock stepped between two ticks, either way, by any amount: the
// next tick still comes within a second of monotonic time, its ts is the
// wall clock's second, the ticks after it fall just after the wall clock's
// seconds again, and the kept samples stay in the order taken.
TEST(Sampler, AStepOfTheWallClockNeverFreezesNorBurstsTheTicks) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    nanoseconds step;
    std::size_t keptAfter;  // of the five samples before and the two after
  };
  const Case cases[] = {
      {"back 10 ms", -10ms, 7},
      {"back 0.3 s", -300ms, 6},
      {"back 1 s", -1s, 6},
      {"back 5 s", -5s, 2},
      {"back 1 h", -1h, 2},
      {"back 10 years", -hours(24 * 3653), 2},
      {"forward 10 ms", 10ms, 7},
      {"forward 0.6 s", 600ms, 7},
      {"forward 5 s", 5s, 7},
      {"forward 1 h", 1h, 7},
      {"forward 10 years", hours(24 * 3653), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSampler fake;
    Steady::time_point due = fake.runTick(fake.sampler.nextTick());
    for (int i = 0; i < 5; ++i) due = fake.runTick(due);
    // Half way to the next tick, the clock is set.
    fake.steady += 500ms;
    fake.lead += c.step;
    // The tick that was due comes on time on the monotonic clock; the one
    // after it is set on the stepped wall clock's seconds.
    const Steady::time_point afterStep = fake.runTick(due);
    EXPECT_EQ(fake.newestTs(), fake.wallSecond());
    EXPECT_GT(afterStep - fake.steady, 0s);
    EXPECT_LE(afterStep - fake.steady, 1s + tickAfterSecond);
    if (abs(c.step) > phaseTolerance) {
      EXPECT_EQ(pastTheSecond(fake.wallAt(afterStep)), tickAfterSecond);
    }
    const Steady::time_point next = fake.runTick(afterStep);
    EXPECT_EQ(next - afterStep, 1s);
    EXPECT_EQ(fake.newestTs(), fake.wallSecond());
    const auto kept = fake.board.kept();
    EXPECT_EQ(kept.size(), c.keptAfter);
    for (std::size_t i = 1; i < kept.size(); ++i)
      EXPECT_LT(kept[i - 1]->Timestamp, kept[i]->Timestamp);
  }
}

// NTP slews the clock a little at a time: the ticks keep their phase until
// the drift passes the tolerance, and are then set on the wall clock again.
TEST(Sampler, DriftWithinTheToleranceKeepsThePhase) {
  FakeSampler fake;
  Steady::time_point due = fake.runTick(fake.sampler.nextTick());
  fake.lead += phaseTolerance - 1ms;
  Steady::time_point next = fake.runTick(due);
  EXPECT_EQ(next - due, 1s);
  fake.lead += 2ms;
  due = next;
  next = fake.runTick(due);
  EXPECT_EQ(next - due, 1s - phaseTolerance - 1ms);
  EXPECT_EQ(pastTheSecond(fake.wallAt(next)), tickAfterSecond);
}

}  // namespace
}  // namespace cindra::service
