// One sample against fixture trees: which source fills which fields, the
// table of every interface's counters, and the station copy while the
// monitor replaces it.
#include "service/live/metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux/host_tree.hpp"
#include "service/devices/state.hpp"

namespace cindra::service {
namespace {

using cindra::fixtures::fixture;
using cindra::fixtures::netDevHeader;
using cindra::fixtures::netDevLine;
using cindra::fixtures::ScopedEnv;
using cindra::fixtures::TempTree;
using Stored = std::map<std::string, hoststats::InterfaceCounters>;

void resetState() {
  state::selectedDevice.replace("");
  state::wifiStations.retain({});
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { resetState(); }
  void TearDown() override { resetState(); }

  // A copy of the shared /proc tree whose net/dev the test rewrites, and the
  // sysfs tree with no failing sensor.
  void writeNetDev(const std::string& lines) const { proc_.write("net/dev", netDevHeader + lines); }

  // Readings one second apart on the monotonic clock, unless a test says.
  void primeNetIO() { primeRates(rates_, readAt_); }
  Metrics collectMetrics(std::chrono::steady_clock::duration after = std::chrono::seconds(1)) {
    readAt_ += after;
    return service::collectMetrics(rates_, true, readAt_);
  }
  Stored storedCounters() const {
    Stored stored;
    for (const auto& [name, entry] : rates_) stored.emplace(name, entry.Counters);
    return stored;
  }

  RateTable rates_;
  std::chrono::steady_clock::time_point readAt_{std::chrono::hours(100)};

  TempTree proc_{"host/proc"};
  ScopedEnv procEnv_{"HOST_PROC", proc_.root().string()};
  ScopedEnv sysEnv_{"HOST_SYS", fixture("sys/metrics").string()};
};

TEST_F(MetricsTest, EverySourceFillsItsFields) {
  state::selectedDevice.replace("eth0");
  primeNetIO();
  const Metrics sample = collectMetrics();
  EXPECT_EQ(sample.Timestamp, 0);  // the sampler's to stamp
  EXPECT_GE(sample.CPUPercent, 0);
  EXPECT_LE(sample.CPUPercent, 100);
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
  const Stored stored = storedCounters();
  std::vector<std::string> names;
  for (const auto& [name, counters] : stored) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"eth0", "lan1", "lo", "vlan:1", "wlan0"}));
  EXPECT_EQ(stored.at("vlan:1").BytesSent, 3009u);
  EXPECT_EQ(stored.at("vlan:1").ReceiveDrops, 3004u);
}

TEST_F(MetricsTest, PrimingKeepsTheEntriesBeforeABadLine) {
  writeNetDev(netDevLine("lo", 10, 20) + "  eth0: 1 2 3 4 5 6 7 8 x 10 11 12 13\n" +
              netDevLine("wlan0", 30, 40));
  primeNetIO();
  const Stored stored = storedCounters();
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

  writeNetDev(netDevLine("lo", 7, 7) + netDevLine("eth0", 3000, 800));
  Metrics sample = collectMetrics();
  EXPECT_EQ(sample.NetRx, 3000u);
  EXPECT_EQ(sample.NetTx, 800u);
  EXPECT_EQ(sample.NetRxRate, 2000);
  EXPECT_EQ(sample.NetTxRate, 300);

  writeNetDev(netDevLine("lo", 9, 9) + netDevLine("eth0", 3500, 1800));
  sample = collectMetrics();
  EXPECT_EQ(sample.NetRxRate, 500);
  EXPECT_EQ(sample.NetTxRate, 1000);
  const Stored stored = storedCounters();
  EXPECT_EQ(stored.at("eth0").BytesReceived, 3500u);
  EXPECT_EQ(stored.at("eth0").PacketsSent, 22u);
  EXPECT_EQ(stored.at("lo").BytesReceived, 9u);  // every entry moves, selected or not
}

TEST_F(MetricsTest, NoSelectionStillStoresEveryInterface) {
  primeNetIO();
  writeNetDev(netDevLine("eth0", 9000, 9000));
  const Metrics sample = collectMetrics();
  EXPECT_EQ(sample.NetRx, 0u);
  EXPECT_EQ(sample.NetTx, 0u);
  EXPECT_EQ(sample.NetRxRate, 0);
  EXPECT_EQ(sample.NetTxRate, 0);
  EXPECT_EQ(storedCounters().at("eth0").BytesReceived, 9000u);
}

TEST_F(MetricsTest, ASwitchShowsTheNewInterfacesLastRateAtOnce) {
  writeNetDev(netDevLine("eth0", 1000, 1000) + netDevLine("eth1", 50000, 60000));
  state::selectedDevice.replace("eth0");
  primeNetIO();
  writeNetDev(netDevLine("eth0", 2000, 1500) + netDevLine("eth1", 50250, 60100));
  Metrics sample = collectMetrics();
  EXPECT_EQ(sample.NetRxRate, 1000);
  // eth1 was never selected, and its first sample counts from the last one.
  state::selectedDevice.replace("eth1");
  writeNetDev(netDevLine("eth0", 3000, 2000) + netDevLine("eth1", 50500, 60200));
  sample = collectMetrics();
  EXPECT_EQ(sample.NetRx, 50500u);
  EXPECT_EQ(sample.NetRxRate, 250);
  EXPECT_EQ(sample.NetTxRate, 100);
}

TEST_F(MetricsTest, AnInterfaceThatGoesMissingIsForgottenAfterAWhile) {
  writeNetDev(netDevLine("eth0", 1000, 1000) + netDevLine("usb0", 500, 500));
  state::selectedDevice.replace("usb0");
  primeNetIO();
  // One reading without it (a file read half-written, say) keeps its counters.
  writeNetDev(netDevLine("eth0", 1100, 1100));
  EXPECT_EQ(collectMetrics().NetRx, 0u);
  writeNetDev(netDevLine("eth0", 1200, 1200) + netDevLine("usb0", 800, 900));
  // Its rate on return spans both seconds.
  EXPECT_EQ(collectMetrics().NetRxRate, 150);
  // Missing for good: gone once it has been missing for long enough.
  writeNetDev(netDevLine("eth0", 1300, 1300));
  for (unsigned i = 0; i < forgetUnseenAfter; ++i) collectMetrics();
  EXPECT_TRUE(storedCounters().contains("usb0"));
  collectMetrics();
  EXPECT_FALSE(storedCounters().contains("usb0"));
  writeNetDev(netDevLine("eth0", 1400, 1400) + netDevLine("usb0", 40, 40));
  const Metrics back = collectMetrics();
  EXPECT_EQ(back.NetRx, 40u);
  EXPECT_EQ(back.NetRxRate, 0);
}

// The kernel's index of each interface comes from HOST_SYS: a device that
// is another under the same name (renamed to it, re-created) starts afresh.
TEST_F(MetricsTest, AnotherDeviceUnderTheSelectedNameStartsAfresh) {
  TempTree sys;
  ScopedEnv sysEnv("HOST_SYS", sys.root().string());
  sys.write("class/net/eth0/ifindex", "2\n");
  sys.write("class/net/dummy0/ifindex", "9\n");
  writeNetDev(netDevLine("eth0", 1000, 1000) + netDevLine("dummy0", 5000000, 5000000));
  state::selectedDevice.replace("eth0");
  primeNetIO();
  EXPECT_EQ(rates_.at("eth0").Counters.Identity, 2u);
  // eth0 goes; the idle dummy0, its counters at 5 MB, is renamed eth0.
  sys.remove("class/net/dummy0/ifindex");
  sys.remove("class/net/dummy0");
  sys.write("class/net/eth0/ifindex", "9\n");
  writeNetDev(netDevLine("eth0", 5000000, 5000000));
  Metrics sample = collectMetrics();
  EXPECT_EQ(sample.NetRx, 5000000u);
  EXPECT_EQ(sample.NetRxRate, 0);
  EXPECT_EQ(sample.NetTxRate, 0);
  writeNetDev(netDevLine("eth0", 5000180, 5000020));
  sample = collectMetrics();
  EXPECT_EQ(sample.NetRxRate, 180);
  EXPECT_EQ(sample.NetTxRate, 20);
}

TEST_F(MetricsTest, SelectedNameThatNoEntryHas) {
  primeNetIO();
  const Stored primed = storedCounters();
  writeNetDev(netDevLine("eth0", 9000, 9000));
  // Names compare byte for byte.
  for (const char* name : {"eth9", "ETH0", "eth0 ", "vlan"}) {
    state::selectedDevice.replace(name);
    const Metrics sample = collectMetrics();
    EXPECT_EQ(sample.NetRx, 0u) << name;
    EXPECT_EQ(sample.NetRxRate, 0) << name;
  }
  EXPECT_FALSE(storedCounters().contains("eth9"));
  EXPECT_EQ(storedCounters().at("eth0").BytesReceived, 9000u);
}

TEST_F(MetricsTest, InterfaceWithoutStoredCountersStartsAtZeroRate) {
  state::selectedDevice.replace("wlan0");
  Metrics sample = collectMetrics();
  EXPECT_EQ(sample.NetRx, 4001u);
  EXPECT_EQ(sample.NetTx, 4009u);
  EXPECT_EQ(sample.NetRxRate, 0);
  EXPECT_EQ(sample.NetTxRate, 0);
  EXPECT_EQ(storedCounters().at("wlan0").BytesReceived, 4001u);

  writeNetDev(netDevLine("wlan0", 5001, 4010));
  sample = collectMetrics();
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
  const Stored primed = storedCounters();
  writeNetDev(netDevLine("eth0", 9000, 9000) + "wlan0: 1 2 3\n");
  const Metrics sample = collectMetrics();
  EXPECT_EQ(sample.NetRx, 0u);
  EXPECT_EQ(sample.NetTx, 0u);
  EXPECT_EQ(sample.NetRxRate, 0);
  EXPECT_EQ(storedCounters(), primed);
}

TEST_F(MetricsTest, TemperatureFailureDropsEveryReading) {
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
    for (std::intptr_t round = 1; !done; ++round) {
      service::StationLinks fresh{{"aa:00:00:00:00:01", {.Signal = -round}},
                                  {"aa:00:00:00:00:02", {.Signal = -round}},
                                  {"bb:00:00:00:00:03", {.Signal = -round}}};
      state::wifiStations.replace("eth0", std::move(fresh));
    }
  });
  // Each thread with a table of its own: only the copy of the stations is
  // shared here.
  auto sampleMany = [] {
    RateTable rates;
    for (int i = 0; i < 100; ++i) {
      const Metrics sample = service::collectMetrics(rates);
      if (sample.WiFiClients.empty()) continue;  // before the first publication
      ASSERT_EQ(sample.WiFiClients.size(), 3u);
      const std::intptr_t signal = sample.WiFiClients.begin()->second;
      for (const auto& [station, dBm] : sample.WiFiClients) EXPECT_EQ(dBm, signal) << station;
    }
  };
  std::thread otherStream(sampleMany);
  sampleMany();
  otherStream.join();
  done = true;
  monitor.join();

  const Metrics sample = collectMetrics();
  state::wifiStations.replace("eth0", {{"cc:00:00:00:00:04", {.Signal = -10}}});
  EXPECT_EQ(sample.WiFiClients.size(), 3u);  // the sample owns its copy
}

}  // namespace
}  // namespace cindra::service
