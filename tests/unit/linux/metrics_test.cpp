// One sample against fixture trees: which source fills which fields, the
// traffic-rate memory, and the station copy while the monitor replaces it.
#include "service/metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "cindra/state.hpp"
#include "host_tree.hpp"

namespace cindra::service {
namespace {

using cindra::testing::fixture;
using cindra::testing::netDevHeader;
using cindra::testing::netDevLine;
using cindra::testing::ScopedEnv;
using cindra::testing::TempTree;
using PrevNetIO = std::map<std::string, hoststats::InterfaceCounters>;

// The selected device, the stored counters and the stations are global to the process, so they are
// cleared before and after each test; otherwise one test's counters would give the next one false
// rates.
void resetState() {
  state::selectedDevice.replace("");
  {
    // The inner block releases this lock before the station lock is taken, so the two are never
    // held together here.
    std::lock_guard guard(state::prevNetLock);
    state::prevNetIO.clear();
  }
  std::unique_lock guard(state::wifiClientsLock);
  state::wifiClients.clear();
}

// Returns a copy made under the lock, so a test can compare it later without holding anything.
PrevNetIO storedCounters() {
  std::lock_guard guard(state::prevNetLock);
  return state::prevNetIO;
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { resetState(); }
  void TearDown() override { resetState(); }

  // A copy of the basic /proc tree whose net/dev the test rewrites, and the
  // sysfs tree with no failing sensor.
  void writeNetDev(const std::string& lines) const { proc_.write("net/dev", netDevHeader + lines); }

  // Must stand before procEnv_, whose initialiser needs the root. Members are destroyed in
  // reverse, so HOST_PROC is put back before the tree it names is deleted.
  TempTree proc_{"proc/basic"};
  ScopedEnv procEnv_{"HOST_PROC", proc_.root().string()};
  ScopedEnv sysEnv_{"HOST_SYS", fixture("sys/metrics").string()};
};

TEST_F(MetricsTest, EverySourceFillsItsFields) {
  state::selectedDevice.replace("eth0");
  primeNetIO();
  // Timestamps are whole seconds, so the sample is bracketed between two clock readings instead of
  // compared with one.
  const std::int64_t before = std::time(nullptr);
  const Metrics sample = collectMetrics();
  const std::int64_t after = std::time(nullptr);
  EXPECT_GE(sample.Timestamp, before);
  EXPECT_LE(sample.Timestamp, after);
  EXPECT_GE(sample.CPUPercent, 0);
  EXPECT_LE(sample.CPUPercent, 100);
  // The fixture's sizes are in units of 1024 bytes. Used over total is 3900000 ÷ 8000000, hence
  // the 48.75 below.
  EXPECT_EQ(sample.RAMTotal, 8000000ull * 1024);
  EXPECT_EQ(sample.RAMUsed, 3900000ull * 1024);
  EXPECT_DOUBLE_EQ(sample.RAMPercent, 48.75);
  EXPECT_GT(sample.DiskTotal, 0u);  // statfs of the real "/"
  EXPECT_GE(sample.DiskPercent, 0);
  EXPECT_LE(sample.DiskPercent, 100);
  // Unnamed zones get their reading as the key, two decimals with ties to
  // even; "soc" 40 then 42 keeps the later; 0 and -3 are left out.
  EXPECT_EQ(sample.Temps, (std::map<std::string, double>{{"sensor-41.12", 41.125},
                                                         {"sensor-41.38", 41.375},
                                                         {"sensor-45.50", 45.5},
                                                         {"soc", 42}}));
  EXPECT_EQ(sample.NetRx, 2001u);
  EXPECT_EQ(sample.NetTx, 2009u);
  EXPECT_EQ(sample.NetRxRate, 0);  // primed from the same counters
  EXPECT_EQ(sample.NetTxRate, 0);
  EXPECT_TRUE(sample.WiFiClients.empty());
}

TEST_F(MetricsTest, PrimingStoresEveryEntryWhole) {
  primeNetIO();
  const PrevNetIO stored = storedCounters();
  std::vector<std::string> names;
  for (const auto& [name, counters] : stored) names.push_back(name);
  // The order is that of the map's keys, not of the file. "vlan:1" shows that a colon inside a
  // name does not end it.
  EXPECT_EQ(names, (std::vector<std::string>{"eth0", "lo", "vlan:1", "wlan0"}));
  EXPECT_EQ(stored.at("vlan:1").BytesSent, 3009u);
  EXPECT_EQ(stored.at("vlan:1").ReceiveDrops, 3004u);
}

TEST_F(MetricsTest, PrimingKeepsTheEntriesBeforeABadLine) {
  // The x stands in the ninth column, the bytes sent. Reading stops there, so wlan0 is not stored
  // although its own line is good.
  writeNetDev(netDevLine("lo", 10, 20) + "  eth0: 1 2 3 4 5 6 7 8 x 10 11 12 13\n" +
              netDevLine("wlan0", 30, 40));
  primeNetIO();
  const PrevNetIO stored = storedCounters();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.at("lo").BytesReceived, 10u);
}

TEST_F(MetricsTest, PrimingWithoutNetDevStoresNothing) {
  proc_.remove("net/dev");
  primeNetIO();
  EXPECT_TRUE(storedCounters().empty());
}

TEST_F(MetricsTest, RatesAreBytesSinceTheStoredCounters) {
  writeNetDev(netDevLine("lo", 1, 1) + netDevLine("eth0", 1000, 500));
  state::selectedDevice.replace("eth0");
  primeNetIO();

  // A rate is the plain difference from the stored counter, not divided by the time passed: 3000 −
  // 1000 = 2000 received and 800 − 500 = 300 sent, though the two readings are almost
  // simultaneous.
  writeNetDev(netDevLine("lo", 7, 7) + netDevLine("eth0", 3000, 800));
  Metrics sample = collectMetrics();
  EXPECT_EQ(sample.NetRx, 3000u);
  EXPECT_EQ(sample.NetTx, 800u);
  EXPECT_EQ(sample.NetRxRate, 2000);
  EXPECT_EQ(sample.NetTxRate, 300);

  writeNetDev(netDevLine("lo", 9, 9) + netDevLine("eth0", 3500, 1800));
  // Counts from the 3000 and 800 that the previous sample stored, not from the primed values: 3500
  // − 3000 = 500 and 1800 − 800 = 1000.
  sample = collectMetrics();
  EXPECT_EQ(sample.NetRxRate, 500);
  EXPECT_EQ(sample.NetTxRate, 1000);
  const PrevNetIO stored = storedCounters();
  EXPECT_EQ(stored.at("eth0").BytesReceived, 3500u);
  EXPECT_EQ(stored.at("eth0").PacketsSent, 22u);
  EXPECT_EQ(stored.at("lo").BytesReceived, 1u);  // only the selected entry moves
}

TEST_F(MetricsTest, NoSelectionLeavesTrafficAndStoreAlone) {
  primeNetIO();
  const PrevNetIO primed = storedCounters();
  writeNetDev(netDevLine("eth0", 9000, 9000));
  const Metrics sample = collectMetrics();
  EXPECT_EQ(sample.NetRx, 0u);
  EXPECT_EQ(sample.NetTx, 0u);
  EXPECT_EQ(sample.NetRxRate, 0);
  EXPECT_EQ(sample.NetTxRate, 0);
  // Sampling with no selected device must not refresh the store, even though the file now shows
  // other counters.
  EXPECT_EQ(storedCounters(), primed);
}

TEST_F(MetricsTest, SelectedNameThatNoEntryHas) {
  primeNetIO();
  const PrevNetIO primed = storedCounters();
  writeNetDev(netDevLine("eth0", 9000, 9000));
  // Names compare byte for byte.
  for (const char* name : {"eth9", "ETH0", "eth0 ", "vlan"}) {
    state::selectedDevice.replace(name);
    const Metrics sample = collectMetrics();
    EXPECT_EQ(sample.NetRx, 0u) << name;
    EXPECT_EQ(sample.NetRxRate, 0) << name;
  }
  EXPECT_EQ(storedCounters(), primed);
}

TEST_F(MetricsTest, InterfaceWithoutStoredCountersStartsAtZeroRate) {
  state::selectedDevice.replace("wlan0");
  // Nothing was primed, so there is no earlier counter to subtract. The totals are reported, the
  // rates stay 0, and this one entry is stored as the base for the next sample.
  Metrics sample = collectMetrics();
  EXPECT_EQ(sample.NetRx, 4001u);
  EXPECT_EQ(sample.NetTx, 4009u);
  EXPECT_EQ(sample.NetRxRate, 0);
  EXPECT_EQ(sample.NetTxRate, 0);
  EXPECT_EQ(storedCounters().size(), 1u);

  writeNetDev(netDevLine("wlan0", 5001, 4010));
  sample = collectMetrics();
  // 5001 − 4001 = 1000 received and 4010 − 4009 = 1 sent, counted from what the first sample
  // stored.
  EXPECT_EQ(sample.NetRxRate, 1000);
  EXPECT_EQ(sample.NetTxRate, 1);
}

TEST_F(MetricsTest, CounterBelowTheStoredOneGivesRateZero) {
  writeNetDev(netDevLine("eth0", 5000, 5000));
  state::selectedDevice.replace("eth0");
  primeNetIO();
  writeNetDev(netDevLine("eth0", 100, 6000));  // receive counter reset
  Metrics sample = collectMetrics();
  EXPECT_EQ(sample.NetRx, 100u);
  // 100 − 5000 would be negative, or huge in unsigned arithmetic, so the rate is held at 0. Each
  // direction is judged alone: sending still gives 6000 − 5000 = 1000.
  EXPECT_EQ(sample.NetRxRate, 0);
  EXPECT_EQ(sample.NetTxRate, 1000);
  // The lower counter is stored, so the next rate counts from it.
  writeNetDev(netDevLine("eth0", 400, 6000));
  sample = collectMetrics();
  EXPECT_EQ(sample.NetRxRate, 300);
}

TEST_F(MetricsTest, CounterFailureDropsTheEntriesThatCameWithIt) {
  state::selectedDevice.replace("eth0");
  primeNetIO();
  const PrevNetIO primed = storedCounters();
  // The eth0 line is good and comes first, yet the broken wlan0 line voids it too. Priming
  // differs: it keeps the entries read before a bad line.
  writeNetDev(netDevLine("eth0", 9000, 9000) + "wlan0: 1 2 3\n");
  const Metrics sample = collectMetrics();
  EXPECT_EQ(sample.NetRx, 0u);
  EXPECT_EQ(sample.NetTx, 0u);
  EXPECT_EQ(sample.NetRxRate, 0);
  EXPECT_EQ(storedCounters(), primed);
}

TEST_F(MetricsTest, TemperatureFailureDropsEveryReading) {
  // Overrides the fixture's HOST_SYS for this test body only; its destructor puts back the
  // fixture's value before the fixture restores the original.
  ScopedEnv sys("HOST_SYS", fixture("sys/thermal").string());
  const Metrics sample = collectMetrics();
  EXPECT_TRUE(sample.Temps.empty());
  EXPECT_EQ(sample.RAMTotal, 8000000ull * 1024);
}

TEST_F(MetricsTest, FailingMemoryLeavesOnlyItsFieldsAtZero) {
  ScopedEnv proc("HOST_PROC", fixture("proc/bad-meminfo").string());
  state::selectedDevice.replace("eth0");
  const Metrics sample = collectMetrics();
  EXPECT_EQ(sample.RAMTotal, 0u);
  EXPECT_EQ(sample.RAMUsed, 0u);
  EXPECT_EQ(sample.RAMPercent, 0);
  EXPECT_GT(sample.DiskTotal, 0u);
  // The same four keys as in the sample where every source works: a bad memory file does not stop
  // the later readings.
  EXPECT_EQ(sample.Temps.size(), 4u);
  EXPECT_EQ(sample.NetRx, 2001u);
}

TEST_F(MetricsTest, StationsCopiedWhileTheMonitorReplacesThem) {
  state::selectedDevice.replace("eth0");
  primeNetIO();
  std::atomic<bool> done = false;
  // Every published map holds three stations with the same signal, so a
  // sample that mixed two maps, or read one half replaced, shows it.
  std::thread monitor([&] {
    // Starts at 1 and changes the signal each round, so any two published maps differ in every
    // value.
    for (std::intptr_t round = 1; !done; ++round) {
      state::WiFiClients fresh{{"aa:00:00:00:00:01", -round},
                               {"aa:00:00:00:00:02", -round},
                               {"bb:00:00:00:00:03", -round}};
      // Taken only for the swap, after the map is built. Since guard is declared after fresh, it
      // unlocks first, and the old map is freed outside the lock.
      std::unique_lock guard(state::wifiClientsLock);
      state::wifiClients.swap(fresh);
    }
  });
  // ASSERT_EQ returns from the enclosing function, so this lambda must return void; a failure ends
  // only that thread's sampling.
  auto sampleMany = [] {
    for (int i = 0; i < 100; ++i) {
      const Metrics sample = collectMetrics();
      if (sample.WiFiClients.empty()) continue;  // before the first publication
      ASSERT_EQ(sample.WiFiClients.size(), 3u);
      const std::intptr_t signal = sample.WiFiClients.begin()->second;
      for (const auto& [station, dBm] : sample.WiFiClients) EXPECT_EQ(dBm, signal) << station;
    }
  };
  // Two samplers run at once, so readers overlap with each other as well as with the monitor, and
  // both update the stored eth0 counters.
  std::thread otherStream(sampleMany);
  sampleMany();
  otherStream.join();
  // Must come before the join, because the monitor loops until it sees the flag. The samplers have
  // finished by then, so the maps changed throughout their run.
  done = true;
  monitor.join();

  const Metrics sample = collectMetrics();
  {
    std::unique_lock guard(state::wifiClientsLock);
    state::wifiClients = {{"cc:00:00:00:00:04", -10}};
  }
  EXPECT_EQ(sample.WiFiClients.size(), 3u);  // the sample owns its copy
}

}  // namespace
}  // namespace cindra::service
