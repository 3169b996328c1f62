// The rate table: bytes per second of monotonic time between two readings
// of the same interface, and what the selection reads from it.
#include "service/live/rate_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace cindra::service {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(BytesPerSecond, IsTheRiseOverTheElapsedTime) {
  struct Case {
    std::uint64_t rise;
    Steady::duration elapsed;
    double rate;
  };
  const Case cases[] = {
      {1000, 1s, 1000},
      // A reading a few ms off its tick is one second's bytes, exactly.
      {1234567, 1s + 40ms, 1234567},
      {1234567, 960ms, 1234567},
      {1000, 2s, 500},
      {1000, 500ms, 2000},      // a tick set closer by a step of the clock
      {5000, 30s, 167},         // a gap of 30 s: 166.67 to the whole byte
      {1000, 5s + 300ms, 189},  // a stopped process: 188.68
      {0, 10s, 0},
      {1000, 0s, 10000},  // never divided by nothing: a tenth at least
      {18446744073709551615ull, 1s, 18446744073709551615.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bytesPerSecond(c.rise, c.elapsed), c.rate)
        << c.rise << " over " << std::chrono::duration<double>(c.elapsed).count() << " s";
  }
}

hoststats::InterfaceCounters counters(std::string name, std::uint64_t identity,
                                      std::uint64_t received, std::uint64_t sent) {
  hoststats::InterfaceCounters entry;
  entry.Name = std::move(name);
  entry.Identity = identity;
  entry.BytesReceived = received;
  entry.BytesSent = sent;
  return entry;
}

// Two readings of eth0, the second `after` the first: which device each
// was, and what the second reading's rate is.
TEST(StoreCounters, ComparesAReadingOnlyWithTheSameDevice) {
  struct Case {
    const char* name;
    hoststats::InterfaceCounters first, second;
    Steady::duration after;
    double receiveRate, sendRate;
  };
  const Case cases[] = {
      {"the same device a second on", counters("eth0", 4, 1000, 500),
       counters("eth0", 4, 3000, 800), 1s, 2000, 300},
      {"no identity from the system", counters("eth0", 0, 1000, 500),
       counters("eth0", 0, 3000, 800), 1s, 2000, 300},
      {"renamed to the name", counters("eth0", 4, 1000, 500), counters("eth0", 9, 5001000, 5000500),
       1s, 0, 0},
      {"re-created under the name", counters("eth0", 4, 5000000, 5000000),
       counters("eth0", 12, 10, 10), 1s, 0, 0},
      {"identity lost between reads", counters("eth0", 4, 1000, 500),
       counters("eth0", 0, 3000, 800), 1s, 0, 0},
      {"counter reset on the same device", counters("eth0", 4, 5000, 500),
       counters("eth0", 4, 100, 1500), 1s, 0, 1000},
      {"a slow sample", counters("eth0", 4, 1000, 500), counters("eth0", 4, 4000, 3500), 1500ms,
       2000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateTable rates;
    const Steady::time_point start{100h};
    storeCounters(rates, {{c.first}, std::nullopt}, start);
    ASSERT_EQ(trafficOf(rates, "eth0")->ReceiveRate, 0);  // a first reading has no rate
    storeCounters(rates, {{c.second}, std::nullopt}, start + c.after);
    const auto traffic = trafficOf(rates, "eth0");
    ASSERT_TRUE(traffic);
    EXPECT_EQ(traffic->Received, c.second.BytesReceived);
    EXPECT_EQ(traffic->Sent, c.second.BytesSent);
    EXPECT_EQ(traffic->ReceiveRate, c.receiveRate);
    EXPECT_EQ(traffic->SendRate, c.sendRate);
  }
}

// Two devices swap names: each name's next reading is another device's.
TEST(StoreCounters, SwappedNamesStartAfresh) {
  RateTable rates;
  const Steady::time_point start{100h};
  storeCounters(rates, {{counters("eth0", 2, 1000, 1000), counters("eth1", 3, 9000, 9000)}, {}},
                start);
  storeCounters(rates, {{counters("eth0", 3, 9100, 9100), counters("eth1", 2, 1100, 1100)}, {}},
                start + 1s);
  EXPECT_EQ(trafficOf(rates, "eth0")->ReceiveRate, 0);
  EXPECT_EQ(trafficOf(rates, "eth1")->ReceiveRate, 0);
  storeCounters(rates, {{counters("eth0", 3, 9300, 9100), counters("eth1", 2, 1150, 1100)}, {}},
                start + 2s);
  EXPECT_EQ(trafficOf(rates, "eth0")->ReceiveRate, 200);
  EXPECT_EQ(trafficOf(rates, "eth1")->ReceiveRate, 50);
}

// A USB adapter gone for 30 s and back, its counters running on: the first
// rate on its return is the rise over the whole gap, not over one second.
TEST(StoreCounters, AGapIsDividedByItsLength) {
  RateTable rates;
  Steady::time_point at{100h};
  storeCounters(rates, {{counters("eth0", 1, 0, 0), counters("usb0", 7, 100000, 200000)}, {}}, at);
  for (int i = 0; i < 29; ++i) {
    at += 1s;
    storeCounters(rates, {{counters("eth0", 1, 0, 0)}, {}}, at);
    EXPECT_FALSE(trafficOf(rates, "usb0"));  // not in the latest reading
  }
  at += 1s;
  storeCounters(rates, {{counters("eth0", 1, 0, 0), counters("usb0", 7, 105000, 230000)}, {}}, at);
  EXPECT_EQ(trafficOf(rates, "usb0")->ReceiveRate, 167);
  EXPECT_EQ(trafficOf(rates, "usb0")->SendRate, 1000);
}

TEST(StoreCounters, AFailedReadingLeavesTheTableAsItIs) {
  RateTable rates;
  const Steady::time_point start{100h};
  storeCounters(rates, {{counters("eth0", 2, 1000, 1000)}, {}}, start);
  storeCounters(rates, {{counters("eth0", 2, 2000, 2000)}, "net/dev: line 3: bad"}, start + 1s);
  storeCounters(rates, {{counters("eth0", 2, 3000, 3000)}, {}}, start + 2s);
  EXPECT_EQ(trafficOf(rates, "eth0")->ReceiveRate, 1000);  // 2000 bytes over 2 s
  EXPECT_FALSE(trafficOf(rates, "eth9"));
}

}  // namespace
}  // namespace cindra::service
