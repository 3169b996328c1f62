// The arithmetic of the Windows readings: FILETIME halves to seconds, the
// busy percentage, memory and disk figures, the thermal-zone conversion and
// the adapter buffer's growth.
#include "hoststats/windows/cpu.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "hoststats/windows/disk.hpp"
#include "hoststats/windows/interfaces.hpp"
#include "hoststats/windows/memory.hpp"
#include "hoststats/windows/temperatures.hpp"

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

TEST(MemoryFromStatus, LoadIsThePercentage) {
  const MemoryUsage m = memoryFromStatus(16'000'000'000, 9'000'000'000, 43);
  EXPECT_EQ(m.Total, 16'000'000'000u);
  EXPECT_EQ(m.Used, 7'000'000'000u);
  // The system's whole-number load, not used ÷ total (43.75).
  EXPECT_EQ(m.UsedPercent, 43.0);
  EXPECT_EQ(memoryFromStatus(100, 200, 0).Used, 0u);
}

TEST(DiskFromSpace, Figures) {
  const auto usage = diskFromSpace(1000, 300);
  ASSERT_TRUE(usage.has_value()) << usage.error();
  EXPECT_EQ(usage->Total, 1000u);
  EXPECT_EQ(usage->Used, 700u);
  EXPECT_DOUBLE_EQ(usage->UsedPercent, 70);

  const std::uint64_t big = std::uint64_t{1} << 62;
  EXPECT_DOUBLE_EQ(diskFromSpace(big, big / 4)->UsedPercent, 75);
  EXPECT_DOUBLE_EQ(diskFromSpace(1000, 0)->UsedPercent, 100);
}

TEST(DiskFromSpace, ZeroTotalFails) {
  const auto usage = diskFromSpace(0, 0);
  ASSERT_FALSE(usage.has_value());
  EXPECT_EQ(usage.error(), "the volume reports a total of 0 bytes");
}

TEST(DiskFromSpace, QuotaBelowFreeSpaceUsesNothing) {
  // A 10 GB quota on a volume with 50 GB free.
  const auto usage = diskFromSpace(10'000'000'000, 50'000'000'000);
  ASSERT_TRUE(usage.has_value()) << usage.error();
  EXPECT_EQ(usage->Total, 10'000'000'000u);
  EXPECT_EQ(usage->Used, 0u);
  EXPECT_EQ(usage->UsedPercent, 0);
}

struct KelvinCase {
  std::uint32_t tenths;
  double celsius;
};

TEST(CelsiusFromTenthsKelvin, Table) {
  const KelvinCase cases[] = {
      {3000, 26.85},
      {3032, 29.85},
      {3039, 29.85},
      {2731, -0.14},
      {2730, -0.14},
      {2740, 0.85},
      {3731, 99.85},
      {0, -273.14},
      {9, -273.14},
      {10, -272.14},
      {4294967295u, 429496455.85},
  };
  for (const KelvinCase& c : cases) {
    EXPECT_DOUBLE_EQ(celsiusFromTenthsKelvin(c.tenths), c.celsius) << c.tenths;
  }
}

struct GrowthCase {
  const char* name;
  std::uint32_t result, current, asked;
  std::optional<std::uint32_t> next;
};

TEST(NextAdapterBufferSize, Table) {
  const GrowthCase cases[] = {
      {"Grows", 111, 15000, 23000, 23000},
      {"OverflowAskingNoMore", 111, 15000, 15000, std::nullopt},
      {"OverflowAskingLess", 111, 15000, 100, std::nullopt},
      {"OtherError", 87, 15000, 23000, std::nullopt},
      {"NoData", 232, 15000, 0, std::nullopt},
  };
  for (const GrowthCase& c : cases) {
    EXPECT_EQ(nextAdapterBufferSize(c.result, c.current, c.asked), c.next) << c.name;
  }
}

}  // namespace
}  // namespace cindra::hoststats
