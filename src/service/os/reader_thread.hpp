#pragma once
// A thread of its own for readings that may block (a driver that sleeps, a
// system call that hangs): a caller waits for its reading only until its
// deadline, and a reading that overruns stops nothing but the readings of
// its own kind. Readings run one at a time, in the order they were started.
// While one overruns, no other is started: its kind holds this one thread
// however long it stays stuck, and further readings are refused at once
// until it returns.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace cindra::service {

class ReaderThread {
 public:
  using Clock = std::chrono::steady_clock;

  // Why a reading gave no value.
  enum class Miss {
    // It overran this caller's deadline, and this caller is the first to
    // find that out: an episode begins.
    Late,
    // The kind is stuck in an earlier reading (or more readings wait than
    // the queue holds): it was not run, or overran a deadline already told.
    Stuck,
    // It threw (the fault is logged).
    Fault,
  };

  // `started` runs first on the new thread; `returned` runs on it whenever
  // a reading that overran a deadline returns, with how long it took.
  explicit ReaderThread(std::function<void()> started = {},
                        std::function<void(Clock::duration)> returned = {});
  // The thread ends after the reading it runs, if any.
  ~ReaderThread();
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;

  // Readings started and not yet run at most (the sampler's and a few
  // scrapes' at once).
  static constexpr std::size_t mostQueued = 8;

 private:
  enum class Status { Queued, Running, Done, Dropped };
  struct Slot {
    Status State = Status::Queued;
  };
  template <class T>
  struct ValueSlot : Slot {
    std::optional<T> Value;  // written by the thread before State is Done
  };

 public:
  // A reading on its way; wait() takes its value.
  template <class T>
  class Pending {
   public:
    Pending() = default;

   private:
    friend class ReaderThread;
    explicit Pending(std::shared_ptr<ValueSlot<T>> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<ValueSlot<T>> slot_;
  };

  // Queues `read` for the thread; refused (wait() gives Stuck at once)
  // while the kind is stuck or the queue is full.
  template <class T>
  Pending<T> start(std::function<T()> read) {
    auto slot = std::make_shared<ValueSlot<T>>();
    enqueue(slot, [slot, read = std::move(read)] { slot->Value.emplace(read()); });
    return Pending<T>(std::move(slot));
  }

  // The value of a started reading, waiting for it until `deadline`.
  template <class T>
  std::expected<T, Miss> wait(Pending<T>& pending, Clock::time_point deadline) {
    if (!pending.slot_) return std::unexpected(Miss::Stuck);
    const std::optional<Miss> miss = await(*pending.slot_, deadline);
    if (miss) return std::unexpected(*miss);
    if (!pending.slot_->Value) return std::unexpected(Miss::Fault);
    return std::move(*pending.slot_->Value);
  }

  // start() and wait() in one.
  template <class T>
  std::expected<T, Miss> read(std::function<T()> read, Clock::time_point deadline) {
    Pending<T> pending = start<T>(std::move(read));
    return wait(pending, deadline);
  }

  // How long the reading that overran a deadline has run so far; none while
  // no reading is stuck.
  std::optional<Clock::duration> stuckFor() const;

 private:
  struct Job {
    std::shared_ptr<Slot> Target;
    std::function<void()> Run;
  };
  // What the caller and the thread share; the thread keeps it alive after
  // the object is gone.
  struct Shared {
    std::mutex Lock;               // guards everything below
    std::condition_variable Work;  // the thread waits for a job
    std::condition_variable Done;  // callers wait for their slots
    std::deque<Job> Queue;
    bool Overran = false;  // the running reading overran a deadline
    bool Stopping = false;
    Clock::time_point RunningSince{};
  };

  void enqueue(std::shared_ptr<Slot> slot, std::function<void()> run);
  std::optional<Miss> await(Slot& slot, Clock::time_point deadline);
  static void serve(std::shared_ptr<Shared> shared, std::function<void()> started,
                    std::function<void(Clock::duration)> returned);

  std::shared_ptr<Shared> shared_;
};

}  // namespace cindra::service
