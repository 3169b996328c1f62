#pragma once
// The machine's state as the service sees it: one declaration for every
// platform, one implementation per platform (linux/, windows/), chosen by the
// build. Every operation may be called from several threads at once.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cindra::hoststats {

// One reading of the aggregate CPU line, in seconds.
struct CPUReading {
  double User = 0;
  double Nice = 0;
  double System = 0;
  double Idle = 0;
  double Iowait = 0;
  double Irq = 0;
  double Softirq = 0;
  double Steal = 0;
  double Guest = 0;
  double GuestNice = 0;
};

struct MemoryUsage {
  std::uint64_t Total = 0;
  std::uint64_t Used = 0;
  double UsedPercent = 0;
};

struct DiskUsage {
  std::uint64_t Total = 0;
  std::uint64_t Used = 0;
  double UsedPercent = 0;
};

struct TemperatureReading {
  std::string Key;  // may be empty
  double Celsius = 0;
};

// One interface's cumulative traffic counters.
struct InterfaceCounters {
  std::string Name;
  // Which interface it is, whatever its name: the kernel's interface index
  // on Linux, the LUID on Windows; 0 when the system did not say. A device
  // renamed, deleted and re-created, or swapped with another under the same
  // name has another identity.
  std::uint64_t Identity = 0;
  std::uint64_t BytesSent = 0;
  std::uint64_t BytesReceived = 0;
  std::uint64_t PacketsSent = 0;
  std::uint64_t PacketsReceived = 0;
  std::uint64_t SendErrors = 0;
  std::uint64_t ReceiveErrors = 0;
  std::uint64_t SendDrops = 0;
  std::uint64_t ReceiveDrops = 0;
  std::uint64_t SendFIFOErrors = 0;
  std::uint64_t ReceiveFIFOErrors = 0;

  friend bool operator==(const InterfaceCounters&, const InterfaceCounters&) = default;
};

// Readings and a failure can come together: the readings of the sensors that
// worked, and the text of what failed.
struct Temperatures {
  std::vector<TemperatureReading> Readings;
  std::optional<std::string> Failure;
};

// The entries read before a bad line come back together with the failure.
struct InterfaceCountersList {
  std::vector<InterfaceCounters> Entries;
  std::optional<std::string> Failure;
};

// What a thread's reading is busy with now (the file it reads), for a
// caller that has stopped waiting for it and wants to say what is stuck;
// and the first file a reading refused (not a regular file, or larger than
// its bound), for the log.
class ReadingNow {
 public:
  struct Refusal {
    std::string Path;
    std::string Reason;  // "not a regular file"
  };

  void note(std::string_view what) {
    std::lock_guard guard(lock_);
    what_.assign(what);
  }
  std::string what() const {
    std::lock_guard guard(lock_);
    return what_;
  }
  void refused(std::string_view path, std::string_view reason) {
    std::lock_guard guard(lock_);
    if (!refusal_) refusal_ = Refusal{std::string(path), std::string(reason)};
  }
  std::optional<Refusal> takeRefusal() {
    std::lock_guard guard(lock_);
    return std::exchange(refusal_, std::nullopt);
  }

 private:
  mutable std::mutex lock_;  // guards what_ and refusal_
  std::string what_;
  std::optional<Refusal> refusal_;
};

// Where this thread's readings note what they read (none: not noted).
inline ReadingNow*& readingNowOfThisThread() {
  thread_local ReadingNow* now = nullptr;
  return now;
}

// The readers note each file or call before it and an empty text after it.
inline void noteReading(std::string_view what) {
  if (ReadingNow* now = readingNowOfThisThread()) now->note(what);
}

inline void noteRefusal(std::string_view path, std::string_view reason) {
  if (ReadingNow* now = readingNowOfThisThread()) now->refused(path, reason);
}

// Takes the first stored CPU reading; called once at program start, before
// anything else reads the statistics.
void initialise();

// Busy percentage (0..100) since the previous call of any caller. No value
// when either reading lacks the CPU line; the error text may be empty.
std::expected<double, std::string> readCPUPercent();

// The current CPU reading, leaving the stored one alone (for callers that
// want the raw counters and must not disturb the busy percentage).
std::expected<CPUReading, std::string> readCPUTimes();

std::expected<MemoryUsage, std::string> readMemory();

std::expected<DiskUsage, std::string> readDiskUsage(const std::string& path);

Temperatures readTemperatures();

InterfaceCountersList readInterfaceCounters();

// The operating system's network interfaces by name, whatever their state,
// in the system's order.
std::expected<std::vector<std::string>, std::string> listInterfaces();

}  // namespace cindra::hoststats
