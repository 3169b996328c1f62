#pragma once
// Console output: the queues that every line goes through to standard
// output and error.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace cindra::service {

// Console lines never block the caller: each call queues `data` (whole
// lines) for standard output (fd 1) or error (fd 2), and a writer thread of
// the stream's own writes each entry whole and in order. Standard output and
// error that are one file (a terminal, `2>&1`) share one writer, so their
// lines keep their order there too. A queue holds at most consoleQueueLines
// entries and consoleQueueBytes bytes; past that, lines are dropped until
// the queue has been written out, and then one line says how many
// ("console: 12 lines dropped: the console was not being read").
inline constexpr std::size_t consoleQueueLines = 4096;
inline constexpr std::size_t consoleQueueBytes = 512 * 1024;
void writeConsole(int fd, std::string_view data);

// Waits until everything queued so far has been written, for at most
// `limit` (a console nobody reads must not hold up the exit). False when the
// time ran out.
bool flushConsole(std::chrono::milliseconds limit);

// The line that stands for `count` dropped lines.
std::string droppedLinesNotice(const std::tm& local, std::uint64_t count);

// One bounded queue and the thread that drains it into its file. writeConsole
// keeps one per file for the life of the process; the thread never ends, so
// a writer must never be destroyed.
class ConsoleWriter {
 public:
  // Drop notices go to `noticeFd`.
  explicit ConsoleWriter(int noticeFd);
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues `data` for `fd`, or counts it as dropped when the queue is full.
  void push(int fd, std::string_view data);
  // True once everything pushed so far is written; false at the deadline.
  bool flush(std::chrono::steady_clock::time_point deadline);

 private:
  struct Entry {
    int Fd;
    std::string Data;
    std::uint64_t DroppedBefore;  // lines dropped between this one and the one before
  };
  void run();

  const int noticeFd_;
  std::mutex lock_;  // guards queue_, bytes_, dropped_ and writing_
  std::condition_variable wake_, drained_;
  std::deque<Entry> queue_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;  // dropped since the last entry that was queued
  bool writing_ = false;       // the thread holds an entry it took off the queue
};

// How long the process waits at its end for queued console lines to be
// written (see flushConsole).
inline constexpr std::chrono::milliseconds consoleExitWait{2000};

}  // namespace cindra::service
