#pragma once
// The CPU busy percentage on both platforms: the previous reading of any
// caller, kept under its own lock, and the share of busy time between it
// and the current one, from each platform's own busy and total sums.

#include <mutex>
#include <optional>
#include <utility>

#include "hoststats/hoststats.hpp"

namespace cindra::hoststats {

// 0 when busy time did not grow (also when a caller finds a stored reading
// newer than its own), 100 when busy time grew but total time did not,
// otherwise the share of the total's growth, held within 0 and 100.
inline double busyPercent(double busyBefore, double totalBefore, double busyNow, double totalNow) {
  if (busyNow <= busyBefore) return 0;
  if (totalNow <= totalBefore) return 100;
  const double percent = (busyNow - busyBefore) / (totalNow - totalBefore) * 100;
  return percent < 0 ? 0 : percent > 100 ? 100 : percent;
}

// The reading that readCPUPercent compares with; empty until one is stored.
// Readings are taken before the lock, which covers only the exchange.
class StoredCPUReading {
 public:
  // Stores `current` (empty forgets the stored one) and gives back the
  // reading it replaces.
  std::optional<CPUReading> exchange(std::optional<CPUReading> current) {
    std::lock_guard guard(lock_);
    return std::exchange(stored_, current);
  }

 private:
  std::mutex lock_;  // guards stored_
  std::optional<CPUReading> stored_;
};

}  // namespace cindra::hoststats
