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
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/metrics.hpp"

namespace cindra::service {

// Five minutes of samples, and never more than 256 KB of them.
inline constexpr std::size_t keptSamples = 300;
inline constexpr std::size_t keptBytes = 256 * 1024;

// How late after the whole second a tick falls: late enough that the
// second's number is the sample's ts, early enough to be "at" the second.
inline constexpr std::chrono::milliseconds tickAfterSecond{5};

// One published sample. Never changed once published.
struct PublishedSample {
  std::uint64_t Sequence = 0;  // 1, 2, 3 ... in the order published
  std::int64_t Timestamp = 0;  // the record's ts
  // The frames of one WebSocket text message carrying the record and a line
  // feed, exactly as every stream writes them.
  std::string Message;
  // Where the record lies in Message when one frame holds it, else the
  // record itself (a message of more than 4082 bytes is cut into frames).
  std::size_t RecordOffset = 0;
  std::size_t RecordLength = 0;
  std::string SplitRecord;
  // Why the sample could not be encoded ("json: unsupported value: NaN");
  // Message is then an empty text message and the sample is not kept.
  std::string Failure;

  std::string_view record() const;
  // What it costs to keep: the record, its frames and the value itself.
  std::size_t footprint() const;
};
using SharedSample = std::shared_ptr<const PublishedSample>;

// Encodes a sample for publishing: the JSON record, a line feed, the frames.
SharedSample encodeSample(const Metrics& sample, std::uint64_t sequence);

// The newest published sample and the kept ones, for every reader at once.
class SampleBoard {
 public:
  explicit SampleBoard(std::size_t keep = keptSamples, std::size_t budget = keptBytes)
      : keep_(keep), budget_(budget) {}

  // Makes `sample` the newest, keeps it (dropping the oldest beyond the
  // count or the byte budget), and wakes every reader waiting for it.
  void publish(SharedSample sample);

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
  std::shared_ptr<const std::string> historyJSON() const;

 private:
  using Waiter = std::move_only_function<void(SharedSample)>;

  const std::size_t keep_;
  const std::size_t budget_;
  // guards latest_, kept_, keptFootprint_, waiters_ and history_
  mutable std::mutex lock_;
  SharedSample latest_;
  std::deque<SharedSample> kept_;
  std::size_t keptFootprint_ = 0;
  std::vector<Waiter> waiters_;
  mutable std::shared_ptr<const std::string> history_;
  mutable std::uint64_t historySequence_ = 0;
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
// ticks (which the task on the worker pool does). The first tick primes the
// CPU reading and the traffic counters; every later one takes a sample,
// stamps it and publishes it, so that the first published sample covers one
// second like all the others.
class Sampler {
 public:
  using Clock = std::chrono::system_clock;
  struct Sources {
    std::function<void()> Prime;
    std::function<Metrics()> Take;
  };

  Sampler(SampleBoard& board, Sources sources, std::function<Clock::time_point()> now);

  // Runs the tick that is due and returns when the next one is.
  Clock::time_point tick();

  // Just after the next whole second after `now`.
  static Clock::time_point nextTick(Clock::time_point now);

 private:
  SampleBoard& board_;
  Sources sources_;
  std::function<Clock::time_point()> now_;
  bool primed_ = false;
  std::int64_t lastTimestamp_ = 0;
  std::uint64_t sequence_ = 0;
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
