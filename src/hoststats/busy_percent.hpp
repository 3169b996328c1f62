#pragma once
// The busy percentage between two CPU readings, from each platform's own
// busy and total sums.

namespace cindra::hoststats {

// 0 when busy time did not grow (also when a caller finds a stored reading
// newer than its own), 100 when busy time grew but total time did not,
// otherwise the share of the total's growth, held within 0 and 100.
inline double busyPercent(double busyBefore, double totalBefore, double busyNow,
                          double totalNow) {
  if (busyNow <= busyBefore) return 0;
  if (totalNow <= totalBefore) return 100;
  const double percent = (busyNow - busyBefore) / (totalNow - totalBefore) * 100;
  return percent < 0 ? 0 : percent > 100 ? 100 : percent;
}

}  // namespace cindra::hoststats
