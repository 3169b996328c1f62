#pragma once
// The machine's readings as the samples and /metrics take them. Each kind
// of reading (the traffic counters, the CPU, the memory, the disk, the
// temperatures) runs on a reader thread of its own, so that a driver that
// sleeps holds up only its own kind: whoever takes a reading waits for it
// only its kind's budget, and a reading that has not answered by then counts
// as a failed one. The log names a stuck kind once per episode, and again
// when it answers; while it is stuck it is not read again. A file refused
// (not a regular file, or larger than its bound) is logged once per
// episode too.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "service/os/reader_thread.hpp"

namespace cindra::service {

enum class SourceKind { Traffic, CPU, Memory, Disk, Temperatures };

// How long a sample waits for the CPU, memory, disk and traffic readings,
// from the moment it starts them. What answered by then goes out.
inline constexpr std::chrono::milliseconds readingBudget{200};

// Sets that wait in whole milliseconds, from 1 to 10000: for a board whose
// readings are slow, or tests on busy emulated cores.
inline constexpr std::string_view readingBudgetVariable = "CINDRA_READING_BUDGET";

// The wait a value of readingBudgetVariable sets: readingBudget for none or
// an empty one; an error text for one that is no whole number of
// milliseconds from 1 to 10000.
std::expected<std::chrono::milliseconds, std::string> parseReadingBudget(const char* value);

// The wait in force: readingBudgetVariable's, read at the first call. An
// unusable value is logged then, and readingBudget holds.
std::chrono::milliseconds readingBudgetInForce();

// The file system whose use the samples and /metrics show.
inline constexpr const char* sampledFileSystem = "/";

// The wait for a kind (the temperatures' is the platform's own, see
// temperature_period.hpp).
std::chrono::milliseconds budgetOf(SourceKind kind);

// The thread a kind is read on; it lives as long as the process.
ReaderThread& readerOf(SourceKind kind);

// Logs that a reading of `kind` overran its budget, naming what it was
// busy with.
void tellStuck(SourceKind kind);

// Runs on the kind's thread after each of its readings: the first file a
// reading refused (not a regular file, or past its bound) is logged when
// the reading before refused none, so a lasting refusal is one line.
void afterReading(SourceKind kind);

// One reading of one kind, started on construction: take() waits for it
// until the kind's budget has passed since then.
template <class T>
class SourceReading {
 public:
  SourceReading(SourceKind kind, std::function<T()> read)
      : kind_(kind),
        startedAt_(ReaderThread::Clock::now()),
        pending_(readerOf(kind).template start<T>([kind, read = std::move(read)] {
          T value = read();
          afterReading(kind);
          return value;
        })) {}

  std::optional<T> take() {
    auto value = readerOf(kind_).wait(pending_, startedAt_ + budgetOf(kind_));
    if (value) return std::move(*value);
    if (value.error() == ReaderThread::Miss::Late) tellStuck(kind_);
    return std::nullopt;
  }

 private:
  SourceKind kind_;
  ReaderThread::Clock::time_point startedAt_;
  ReaderThread::Pending<T> pending_;
};

// Takes the first CPU reading on the CPU's thread, without waiting for it.
void primeCPU();

}  // namespace cindra::service
