#pragma once
// The published samples: the newest one, which every stream waits for, and
// the last five minutes of them, kept for GET /history.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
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

#include "service/live/published_sample.hpp"

namespace cindra::service {

// Five minutes of samples, each with every current interface's figures (32
// bytes an interface, the list of names shared while it stays the same).
// The byte budget is what 300 of the largest samples the service makes take
// (maxSampleStations stations of the longest signal, 64 sensors with names
// of 32 bytes), with room: only a machine with far more sensors than that,
// or with many hundreds of interfaces, keeps fewer seconds.
inline constexpr std::size_t keptSamples = 300;
inline constexpr std::size_t keptBytes = 8 * 1024 * 1024;
inline constexpr std::size_t answerBytes = keptBytes / 2;

// The newest published sample and the kept ones, for every reader at once.
class SampleBoard {
 public:
  explicit SampleBoard(std::size_t keep = keptSamples, std::size_t budget = keptBytes,
                       std::size_t answerBudget = answerBytes)
      : keep_(keep), budget_(budget), answerBudget_(answerBudget) {}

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
  // With `interface`, that interface's records: for every kept second that
  // has its figures (or a record of a stream naming it), the record a
  // stream naming it was sent then, or would have been, made now from the
  // plain record and its figures. For a name that is no current interface
  // any more, the seconds it has none hold the unknown names' record where
  // a stream named one; a name no kept second knows gets the unknown names'
  // records, one answer for all such names. The answers built for one
  // sample are kept for the other requests until the next sample, within
  // answerBudget bytes together; past that an answer is built for the
  // request that asks.
  std::shared_ptr<const std::string> historyJSON(std::string_view interface = {}) const;

 private:
  using Waiter = std::move_only_function<void(SharedSample)>;

  // A kept sample and what it counts of the budget: all it holds but what
  // it shares with the one before (the oldest counts all).
  struct Kept {
    SharedSample Sample;
    std::size_t Counted = 0;
  };

  const std::size_t keep_;
  const std::size_t budget_;
  const std::size_t answerBudget_;
  // guards latest_, kept_, keptFootprint_, waiters_, history_,
  // historySequence_, interfaceHistory_, interfaceSequence_ and
  // interfaceBytes_
  mutable std::mutex lock_;
  SharedSample latest_;
  std::deque<Kept> kept_;
  std::size_t keptFootprint_ = 0;
  std::vector<Waiter> waiters_;
  mutable std::shared_ptr<const std::string> history_;
  mutable std::uint64_t historySequence_ = 0;
  // The answers built for interfaces, all for the sample interfaceSequence_.
  mutable std::map<std::string, std::shared_ptr<const std::string>, std::less<>> interfaceHistory_;
  mutable std::uint64_t interfaceSequence_ = 0;
  mutable std::size_t interfaceBytes_ = 0;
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

}  // namespace cindra::service
