#include "service/os/console.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/local_time.hpp"

namespace cindra::service {

namespace {

// Writes all of `data`; false when the stream is gone (nowhere to report
// that). Runs only on a console writer's own thread, so it may wait.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
#ifdef _WIN32
    int n = ::_write(fd, data.data(),
                     static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30)));
#else
    ssize_t n = ::write(fd, data.data(), data.size());
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
#ifndef _WIN32
      // A stream that someone else switched to non-blocking mode.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        struct pollfd ready {
          fd, POLLOUT, 0
        };
        (void)::poll(&ready, 1, -1);
        continue;
      }
#endif
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether standard output and error lead to the same file, so that one
// writer must keep their lines in order.
bool oneFile() {
#ifdef _WIN32
  // The console: both are character devices on it.
  auto type = [](DWORD which) { return ::GetFileType(::GetStdHandle(which)); };
  return type(STD_OUTPUT_HANDLE) == FILE_TYPE_CHAR && type(STD_ERROR_HANDLE) == FILE_TYPE_CHAR;
#else
  struct stat out {
  }, err{};
  return ::fstat(1, &out) == 0 && ::fstat(2, &err) == 0 && out.st_dev == err.st_dev &&
         out.st_ino == err.st_ino;
#endif
}

struct ConsoleWriters {
  std::unique_ptr<ConsoleWriter> Output;
  ConsoleWriter* Error;  // Output's writer when both lead to one file
};

// Made on first use and kept for the life of the process: the threads never
// end, so nothing here is ever destroyed.
ConsoleWriters& consoleWriters() {
  static ConsoleWriters* writers = [] {
    auto* made = new ConsoleWriters;
    if (oneFile()) {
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

namespace {
Mode currentMode = Mode::Debug;  // set once by initialiseMode before any task starts

}  // namespace

std::expected<Mode, std::string> parseMode(const char* value) {
  std::string_view mode = value == nullptr ? "" : value;
  if (mode.empty() || mode == "debug") return Mode::Debug;
  if (mode == "release") return Mode::Release;
  if (mode == "test") return Mode::Test;
  return std::unexpected("cindra mode unknown: " + std::string(mode) +
                         " (available mode: debug release test)");
}

void initialiseMode() {
  auto mode = parseMode(std::getenv(std::string(modeVariable).c_str()));
  if (!mode) {
    writeConsole(2, "panic: " + mode.error() + "\n");
    flushConsole(consoleExitWait);
    std::_Exit(2);
  }
  currentMode = *mode;
}

Mode outputMode() {
  return currentMode;
}

void debugPrint(std::string_view line) {
  if (currentMode != Mode::Debug) return;
  std::string out(debugTag);
  out.push_back(' ');
  out.append(line);
  if (out.back() != '\n') out.push_back('\n');
  writeConsole(1, out);
}

void debugPrintError(std::string_view text) {
  if (currentMode != Mode::Debug) return;
  std::string out(debugTag);
  out.append(" [ERROR] ");
  out.append(text);
  out.push_back('\n');
  writeConsole(2, out);
}

void debugPrintRouterBanner() {
  debugPrint(
      "[WARNING] Creating the router with the access-log and recovery stages already "
      "attached.\n\n");
  debugPrint(
      "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
      " - using env:\texport CINDRA_MODE=release\n\n");
}

}  // namespace cindra::service
