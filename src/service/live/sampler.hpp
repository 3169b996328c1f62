#pragma once
// The one sampler of the service: a thread of its own that takes one
// sample a second, just after each wall-clock second, whether or not anyone
// watches, and publishes it on the sample board.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "service/live/metrics.hpp"
#include "service/live/published_sample.hpp"
#include "service/live/sample_board.hpp"

namespace cindra::service {

// How late after the whole second a tick falls: late enough that the
// second's number is the sample's ts even when the wall clock has drifted
// from the phase by up to phaseTolerance, early enough to be "at" the second.
inline constexpr std::chrono::milliseconds tickAfterSecond{20};
// How far the wall clock may move against the monotonic one (a step, or
// drift and slewing adding up) before the ticks are set again on the wall
// clock's seconds.
inline constexpr std::chrono::milliseconds phaseTolerance{10};

// The sampler's course from tick to tick, apart from the waiting between
// ticks (which startSampler's thread does, sleeping until each). The ticks are points on
// the monotonic clock, one a second, their phase set from the wall clock so
// that each falls just after a wall-clock second, and set again whenever the
// wall clock is seen to have moved against the monotonic one: a step of the
// wall clock, either way and of any size, moves the ticks by less than a
// second, and a stopped process resumes with the next tick. The first tick
// primes the CPU reading and the traffic counters; every later one takes a
// sample, stamps it with the wall-clock second it was taken in and
// publishes it, so that the first published sample covers one second like
// all the others.
class Sampler {
 public:
  using SteadyClock = std::chrono::steady_clock;
  using WallClock = std::chrono::system_clock;
  struct Sources {
    // Each is given the monotonic time its reading is taken at.
    std::function<void(SteadyClock::time_point)> Prime;
    std::function<Metrics(SteadyClock::time_point)> Take;
    // The views of the sample just taken (none when not given).
    std::function<SampleViews(const Metrics&)> Views;
  };
  struct Clocks {
    std::function<SteadyClock::time_point()> Steady;
    std::function<WallClock::time_point()> Wall;
  };

  Sampler(SampleBoard& board, Sources sources, Clocks clocks);

  // The next tick after now, on the monotonic clock.
  SteadyClock::time_point nextTick();

  // Runs the tick that is due and returns when the next one is.
  SteadyClock::time_point tick();

 private:
  SampleBoard& board_;
  Sources sources_;
  Clocks clocks_;
  bool primed_ = false;
  bool phased_ = false;
  // A tick's point on the monotonic clock, and the wall clock's lead over
  // the monotonic clock when it was set.
  SteadyClock::time_point phase_{};
  std::chrono::nanoseconds wallLead_{};
  std::uint64_t sequence_ = 0;
  // The sample published last, whose unchanged parts the next one shares.
  SharedSample previous_;
  // What the last sample's records were, as the log says it ("" before
  // the first).
  std::string recordsShown_;
};

// Starts the sampler on a thread of its own: one timer, one wake-up a
// second; the readings run on their kinds' reader threads (sources.hpp),
// and no I/O thread is woken unless a stream waits for the sample.
// `afterTick` runs on that thread after every tick (the station monitor's
// clock).
void startSampler(std::function<void()> afterTick = {});

}  // namespace cindra::service
