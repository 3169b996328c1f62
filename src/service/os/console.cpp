#include "service/os/console.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/local_time.hpp"
#include "service/os/standard_streams.hpp"

namespace cindra::service {

namespace {

struct ConsoleWriters {
  std::unique_ptr<ConsoleWriter> Output;
  ConsoleWriter* Error;  // Output's writer when both lead to one file
};

// Made on first use and kept for the life of the process: the threads never
// end, so nothing here is ever destroyed.
ConsoleWriters& consoleWriters() {
  static ConsoleWriters* writers = [] {
    auto* made = new ConsoleWriters;
    if (outputAndErrorShareFile()) {
      made->Output = std::make_unique<ConsoleWriter>(2);
      made->Error = made->Output.get();
    } else {
      made->Output = std::make_unique<ConsoleWriter>(1);
      made->Error = new ConsoleWriter(2);
    }
    return made;
  }();
  return *writers;
}

}  // namespace

ConsoleWriter::ConsoleWriter(int noticeFd) : noticeFd_(noticeFd) {
  std::thread([this] { run(); }).detach();
}

void ConsoleWriter::push(int fd, std::string_view data) {
  std::lock_guard guard(lock_);
  // Once lines are dropped, all are until the lines before the gap are out,
  // so that one notice covers the whole gap and short lines do not slip in
  // between long ones.
  bool overflowing = dropped_ != 0 && !queue_.empty();
  if (overflowing || queue_.size() >= consoleQueueLines ||
      bytes_ + data.size() > consoleQueueBytes) {
    ++dropped_;
    return;
  }
  queue_.push_back({fd, std::string(data), dropped_});
  bytes_ += data.size();
  dropped_ = 0;
  wake_.notify_one();
}

bool ConsoleWriter::flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(lock_);
  return drained_.wait_until(guard, deadline,
                             [&] { return queue_.empty() && dropped_ == 0 && !writing_; });
}

void ConsoleWriter::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [&] { return !queue_.empty() || dropped_ != 0; });
    std::uint64_t dropped = 0;
    std::optional<Entry> entry;
    if (!queue_.empty()) {
      entry = std::move(queue_.front());
      queue_.pop_front();
      bytes_ -= entry->Data.size();
      dropped = entry->DroppedBefore;
    } else {
      // Drops at the end of the queue: told as soon as the lines before
      // them are out.
      dropped = std::exchange(dropped_, 0);
    }
    writing_ = true;
    guard.unlock();
    if (dropped != 0) writeAll(noticeFd_, droppedLinesNotice(text::localNow(), dropped));
    if (entry) writeAll(entry->Fd, entry->Data);
    guard.lock();
    writing_ = false;
    if (queue_.empty() && dropped_ == 0) drained_.notify_all();
  }
}

std::string droppedLinesNotice(const std::tm& local, std::uint64_t count) {
  return text::formatLocalTime(local, " ") + " " + "console: " + std::to_string(count) +
         (count == 1 ? " line" : " lines") + " dropped: the console was not being read\n";
}

void writeConsole(int fd, std::string_view data) {
  ConsoleWriters& writers = consoleWriters();
  (fd == 1 ? writers.Output.get() : writers.Error)->push(fd, data);
}

bool flushConsole(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  ConsoleWriters& writers = consoleWriters();
  bool output = writers.Output->flush(deadline);
  bool error = writers.Error->flush(deadline);
  return output && error;
}

}  // namespace cindra::service
