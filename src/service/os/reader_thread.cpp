/*
 * Runs queued readings one at a time on a detached thread, while callers wait for them no longer
 * than their deadlines. enqueue adds a job, serve takes it, runs it and marks its slot Done, and
 * await sees that change or turns the missed deadline into a Miss. They meet in Shared, and a
 * slot's State changes only under its Lock.
 */
#include "service/os/reader_thread.hpp"

#include <exception>
#include <thread>

#include "service/os/log.hpp"

namespace cindra::service {

ReaderThread::ReaderThread(std::function<void()> started,
                           std::function<void(Clock::duration)> returned)
    : shared_(std::make_shared<Shared>()) {
  // Detached: a reading stuck for ever keeps its thread, never the caller.
  std::thread(serve, shared_, std::move(started), std::move(returned)).detach();
}

ReaderThread::~ReaderThread() {
  {
    std::lock_guard guard(shared_->Lock);
    shared_->Stopping = true;
    for (Job& job : shared_->Queue) job.Target->State = Status::Dropped;
    shared_->Queue.clear();
  }
  shared_->Work.notify_all();
  shared_->Done.notify_all();
}

void ReaderThread::enqueue(std::shared_ptr<Slot> slot, std::function<void()> run) {
  {
    std::lock_guard guard(shared_->Lock);
    if (shared_->Overran || shared_->Stopping || shared_->Queue.size() >= mostQueued) {
      // await finds this state at once and answers Stuck without waiting.
      slot->State = Status::Dropped;
      return;
    }
    shared_->Queue.push_back(Job{std::move(slot), std::move(run)});
  }
  shared_->Work.notify_one();
}

std::optional<ReaderThread::Miss> ReaderThread::await(Slot& slot, Clock::time_point deadline) {
  std::unique_lock guard(shared_->Lock);
  const auto settled = [&] { return slot.State == Status::Done || slot.State == Status::Dropped; };
  if (shared_->Done.wait_until(guard, deadline, settled)) {
    if (slot.State == Status::Dropped) return Miss::Stuck;
    return std::nullopt;
  }
  if (slot.State == Status::Queued) {
    // Behind a reading that overruns too; whoever waits for that one tells.
    for (auto job = shared_->Queue.begin(); job != shared_->Queue.end(); ++job) {
      // Left in the queue, the job would still be run later, for a caller that has given up.
      if (job->Target.get() == &slot) {
        shared_->Queue.erase(job);
        break;
      }
    }
    slot.State = Status::Dropped;
    return Miss::Stuck;
  }
  // Only a Running slot gets here. Waiting again for the same overrunning reading gives Stuck, so
  // one overrun yields a single Late.
  if (shared_->Overran) return Miss::Stuck;
  // The first to find it late: nothing more is started until it returns,
  // and what waits behind it is dropped (its callers find out at once).
  shared_->Overran = true;
  for (Job& job : shared_->Queue) job.Target->State = Status::Dropped;
  shared_->Queue.clear();
  guard.unlock();
  shared_->Done.notify_all();
  return Miss::Late;
}

std::optional<ReaderThread::Clock::duration> ReaderThread::stuckFor() const {
  std::lock_guard guard(shared_->Lock);
  if (!shared_->Overran) return std::nullopt;
  return Clock::now() - shared_->RunningSince;
}

void ReaderThread::serve(std::shared_ptr<Shared> shared, std::function<void()> started,
                         std::function<void(Clock::duration)> returned) {
  if (started) started();
  for (;;) {
    Job job;
    {
      std::unique_lock guard(shared->Lock);
      shared->Work.wait(guard, [&] { return shared->Stopping || !shared->Queue.empty(); });
      if (shared->Stopping) return;
      job = std::move(shared->Queue.front());
      shared->Queue.pop_front();
      job.Target->State = Status::Running;
      shared->RunningSince = Clock::now();
    }
    // Run is called without the lock, so that callers can time out and stuckFor can answer
    // meanwhile. A throw leaves the slot's Value empty, which wait() reports as Fault.
    try {
      job.Run();
    } catch (const std::exception& fault) {
      log("reading: fault:", fault.what());
    } catch (...) {
      log("reading: fault");
    }
    bool overran;
    Clock::duration took;
    {
      std::lock_guard guard(shared->Lock);
      job.Target->State = Status::Done;
      // Cleared together with setting Done, so enqueue accepts readings again from here.
      overran = std::exchange(shared->Overran, false);
      took = Clock::now() - shared->RunningSince;
    }
    shared->Done.notify_all();
    // Frees the closure and this thread's hold on the slot before the callback, which may take
    // long.
    job = Job{};
    // `took` counts from the reading's start: one of 5 s with a 2 s deadline reports 5 s, not 3.
    if (overran && returned) returned(took);
  }
}

}  // namespace cindra::service
