#pragma once
// The one sampler of the service: a thread of its own that takes one
// sample a second, just after each wall-clock second, whether or not anyone
// watches. Each sample is encoded once (its JSON record, a line feed, and the
// WebSocket frames of that message) and published as an immutable value that
// every stream writes as it is, and the last five minutes of them are kept
// for GET /history.

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/live/metrics.hpp"

namespace cindra::service {

// Five minutes of samples. The byte budget is what 300 of the largest
// samples the service makes take (maxSampleStations stations of the longest
// signal, 64 sensors with names of 32 bytes), with room: only a machine with
// far more sensors than that keeps fewer.
inline constexpr std::size_t keptSamples = 300;
inline constexpr std::size_t keptBytes = 8 * 1024 * 1024;

// How late after the whole second a tick falls: late enough that the
// second's number is the sample's ts even when the wall clock has drifted
// from the phase by up to phaseTolerance, early enough to be "at" the second.
inline constexpr std::chrono::milliseconds tickAfterSecond{20};
// How far the wall clock may move against the monotonic one (a step, or
// drift and slewing adding up) before the ticks are set again on the wall
// clock's seconds.
inline constexpr std::chrono::milliseconds phaseTolerance{10};

// A sample as the streams that name one interface (`/ws?dev=NAME`) see it:
// that interface's traffic and stations, the rest as in the plain record.
struct InterfaceView {
  // Empty: every name that is not a current interface, which all get the
  // same answer (0 rates, no stations).
  std::string Interface;
  // The plain record's own sample (the selected interface, or an unknown
  // selection for the unknown names): its encoding serves this view too.
  bool Plain = false;
  Metrics Sample;  // unused when Plain
};
struct SampleViews {
  std::vector<InterfaceView> Views;  // each interface at most once
  // The interfaces there are now, sorted: a stream naming one of them
  // that has no view in this sample (it opened after the sample was
  // taken) waits for the next sample rather than get the unknown view.
  std::vector<std::string> Current;
  // The device list's generation, a member of every view's record.
  std::uint64_t Devices = 0;
  // The interface the plain record is of (the selection when it was taken).
  std::string Selected;
};

// A record in the frames of one WebSocket text message with the record and
// a line feed, exactly as every stream writes them.
struct FramedRecord {
  std::string Message;
  // Where the record lies in Message when one frame holds it, else the
  // record itself (a message of more than 4082 bytes is cut into frames).
  std::size_t RecordOffset = 0;
  std::size_t RecordLength = 0;
  std::string SplitRecord;

  std::string_view record() const;
  std::size_t capacity() const { return Message.capacity() + SplitRecord.capacity(); }
};

// One view's record in a published sample.
struct InterfaceMessage {
  std::string Interface;  // as InterfaceView's
  FramedRecord Framed;
};

// One published sample. Never changed once published.
struct PublishedSample {
  std::uint64_t Sequence = 0;  // 1, 2, 3 ... in the order published
  std::int64_t Timestamp = 0;  // the record's ts
  // The plain record (the selected interface's), for every stream that
  // names none, for /history and /metrics clients alike.
  FramedRecord Plain;
  // The views' records, sorted by interface (the unknown names' first).
  std::vector<InterfaceMessage> Interfaces;
  std::vector<std::string> Current;  // as SampleViews'
  std::string Selected;              // as SampleViews'
  // How many JSON records were encoded for it: the plain one and each
  // view's that is not the plain one's.
  std::size_t Records = 1;
  // Why the sample could not be encoded ("json: unsupported value: NaN");
  // every message is then an empty text message and the sample is not kept.
  std::string Failure;

  std::string_view record() const { return Plain.record(); }
  // The record a stream naming `interface` gets (empty: the plain one);
  // none when the sample has none for it (see SampleViews::Current).
  const FramedRecord* recordFor(std::string_view interface) const;
  // What it costs to keep: the records, their frames and the value itself.
  std::size_t footprint() const;
};
using SharedSample = std::shared_ptr<const PublishedSample>;

// Encodes a sample for publishing: the JSON record, a line feed, the
// frames; and the same for each view.
SharedSample encodeSample(const Metrics& sample, std::uint64_t sequence,
                          const SampleViews& views = {});

// The newest published sample and the kept ones, for every reader at once.
class SampleBoard {
 public:
  explicit SampleBoard(std::size_t keep = keptSamples, std::size_t budget = keptBytes)
      : keep_(keep), budget_(budget) {}

  // What publishing a sample took out of the kept ones because the clock
  // had been set back: the kept samples not older than its ts, and by how
  // many seconds its ts fell short of the newest kept one's next second.
  struct Withdrawn {
    std::size_t Count = 0;
    std::int64_t SteppedBack = 0;
  };

  // Makes `sample` the newest, keeps it (dropping the oldest beyond the
  // count or the byte budget, and first the kept ones whose ts is not older
  // than its own, so that the kept samples stay in the order taken), and
  // wakes every reader waiting for it.
  Withdrawn publish(SharedSample sample);

  // The newest sample when it is newer than `sequence` (0: none seen yet),
  // else nothing.
  SharedSample newerThan(std::uint64_t sequence) const;

  // Completes with the newest sample as soon as one newer than `sequence`
  // is published (at once when one already is), on the waiter's own
  // executor.
  template <class Token>
  auto asyncNewerThan(std::uint64_t sequence, Token&& token);

  // The kept samples, oldest first, and what they take.
  std::vector<SharedSample> kept() const;
  std::size_t keptFootprint() const;

  // The kept records as one JSON array, oldest first ("[]" when none). Built
  // at most once per published sample, and shared by every answer that
  // sends it, so that slow readers of /history do not each hold a copy.
  // With `interface`, that interface's records: from every kept sample that
  // has one for it, the record a stream naming it was sent, else the plain
  // record when it was the selected interface then (seconds in which it was
  // neither are not in the answer). A name the newest kept sample does not
  // know as a current interface gets the unknown names' records. So the
  // answers built for one sample are one per interface there is, and one
  // more, and together no larger than the kept records.
  std::shared_ptr<const std::string> historyJSON(std::string_view interface = {}) const;

 private:
  using Waiter = std::move_only_function<void(SharedSample)>;

  const std::size_t keep_;
  const std::size_t budget_;
  // guards latest_, kept_, keptFootprint_, waiters_, history_ and
  // interfaceHistory_
  mutable std::mutex lock_;
  SharedSample latest_;
  std::deque<SharedSample> kept_;
  std::size_t keptFootprint_ = 0;
  std::vector<Waiter> waiters_;
  mutable std::shared_ptr<const std::string> history_;
  mutable std::uint64_t historySequence_ = 0;
  // The answers built for interfaces, all for the sample interfaceSequence_.
  mutable std::map<std::string, std::shared_ptr<const std::string>, std::less<>> interfaceHistory_;
  mutable std::uint64_t interfaceSequence_ = 0;
};

template <class Token>
auto SampleBoard::asyncNewerThan(std::uint64_t sequence, Token&& token) {
  namespace asio = boost::asio;
  return asio::async_initiate<Token, void(SharedSample)>(
      [this, sequence](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto resume = [handler = std::move(handler),
                       work = std::move(work)](SharedSample sample) mutable {
          auto executor = work.get_executor();
          asio::post(executor,
                     [handler = std::move(handler), sample = std::move(sample)]() mutable {
                       std::move(handler)(std::move(sample));
                     });
        };
        std::unique_lock guard(lock_);
        if (latest_ && latest_->Sequence > sequence) {
          SharedSample ready = latest_;
          guard.unlock();
          resume(std::move(ready));
          return;
        }
        waiters_.emplace_back(std::move(resume));
      },
      token);
}

// The samples every stream and GET /history read; lives as long as the
// process.
SampleBoard& publishedSamples();

// The sampler's course from tick to tick, apart from the waiting between
// ticks (which the task on the worker pool does). The ticks are points on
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
  // What the last sample's records were, as the log says it ("" before
  // the first).
  std::string recordsShown_;
};

// Starts the sampler on a thread of its own: one timer, one wake-up a
// second, and no other thread woken unless a stream waits for the sample.
// `afterTick` runs on that thread after every tick (the station monitor's
// clock).
void startSampler(std::function<void()> afterTick = {});

// A scrape of /metrics counts as someone watching for this long.
inline constexpr std::chrono::minutes scrapeWatches{2};
void noteScrape();
bool scrapedLately();

// Open streams, which the sampler asks before it refreshes a costly source.
class StreamWatch {
 public:
  StreamWatch();
  ~StreamWatch();
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  static bool anyOpen();
};

}  // namespace cindra::service
