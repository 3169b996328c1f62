// The CPU reading from FILETIME halves, and the busy percentage.
#include "hoststats/windows/cpu.hpp"

#include <gtest/gtest.h>

namespace cindra::hoststats {
namespace {

TEST(CPUReadingFromSystemTimes, HalvesToSecondsAndKernelLessIdle) {
  // Idle: one high unit (2^32 × 100 ns) and 10^7 low units (1 s); kernel:
  // two high units, the idle time included; user: 5 s.
  const CPUReading r = cpuReadingFromSystemTimes(1, 10'000'000, 2, 0, 0, 50'000'000);
  EXPECT_DOUBLE_EQ(r.Idle, 429.4967296 + 1);
  EXPECT_DOUBLE_EQ(r.System, 2 * 429.4967296 - (429.4967296 + 1));
  EXPECT_DOUBLE_EQ(r.User, 5);
  EXPECT_EQ(r.Nice, 0);
  EXPECT_EQ(r.Iowait, 0);
  EXPECT_EQ(r.Irq, 0);
  EXPECT_EQ(r.Softirq, 0);
  EXPECT_EQ(r.Steal, 0);
  EXPECT_EQ(r.Guest, 0);
  EXPECT_EQ(r.GuestNice, 0);
}

CPUReading times(double user, double system, double idle) {
  CPUReading r;
  r.User = user;
  r.System = system;
  r.Idle = idle;
  return r;
}

struct PercentCase {
  const char* name;
  CPUReading previous, current;
  double percent;
};

TEST(BusyPercent, Table) {
  const PercentCase cases[] = {
      // busy 2 → 3 s, total 10 → 12 s.
      {"Half", times(1, 1, 8), times(1.5, 1.5, 9), 50},
      {"NoTimePassed", times(1, 1, 8), times(1, 1, 8), 0},
      {"OnlyIdle", times(1, 1, 8), times(1, 1, 9), 0},
      {"AllBusy", times(1, 1, 8), times(2, 2, 8), 100},
      // Readings exchanged in the other order: busy went down.
      {"Backwards", times(2, 2, 9), times(1, 1, 8), 0},
      // Busy up while total did not grow (idle went back).
      {"TotalStill", times(1, 1, 8), times(2, 1, 7), 100},
  };
  for (const PercentCase& c : cases) {
    EXPECT_DOUBLE_EQ(busyPercent(c.previous, c.current), c.percent) << c.name;
  }
}

}  // namespace
}  // namespace cindra::hoststats
