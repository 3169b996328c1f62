// The thermal-zone readings: property values as variants, zones to
// readings, the bounded wait and one query at a time. The real WMI query
// runs as a smoke test: what it finds depends on the machine (and under wine
// on wine), but it must answer within its bound and never fault.
#include "hoststats/windows/thermal_zones.hpp"

#include <gtest/gtest.h>
#include <oleauto.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_key.hpp"

namespace cindra::hoststats {
namespace {

using namespace std::chrono_literals;

// Sets only the type tag. A test that reads a value must first fill the union member matching the
// tag; VT_NULL and VT_EMPTY carry no value.
VARIANT variant(VARTYPE kind) {
  VARIANT v;
  ::VariantInit(&v);
  v.vt = kind;
  return v;
}

TEST(NumberFromVariant, Kinds) {
  VARIANT v = variant(VT_I4);
  v.lVal = 3000;
  EXPECT_EQ(numberFromVariant(v).value(), 3000u);
  // A uint32 above 2^31 reaches scripting as a negative VT_I4.
  v.lVal = -1;
  EXPECT_EQ(numberFromVariant(v).value(), 4294967295u);
  v = variant(VT_UI4);
  v.ulVal = 3032;
  EXPECT_EQ(numberFromVariant(v).value(), 3032u);
  v = variant(VT_UI1);
  v.bVal = 200;
  EXPECT_EQ(numberFromVariant(v).value(), 200u);
  v = variant(VT_I8);
  v.llVal = 2731;
  EXPECT_EQ(numberFromVariant(v).value(), 2731u);
  // A property without a value counts as 0 and is no error, so one unset number does not fail the
  // reading.
  EXPECT_EQ(numberFromVariant(variant(VT_NULL)).value(), 0u);
  EXPECT_EQ(numberFromVariant(variant(VT_EMPTY)).value(), 0u);
  // A double is refused even when it holds a whole number such as 3000; it is not rounded or cast.
  v = variant(VT_R8);
  v.dblVal = 3000;
  EXPECT_FALSE(numberFromVariant(v).has_value());
  v = variant(VT_BOOL);
  v.boolVal = VARIANT_TRUE;
  // VT_BOOL is 11, and the message gives the tag in decimal.
  EXPECT_EQ(numberFromVariant(v).error(), "a value of variant type 11 where a number belongs");
}

TEST(TruthFromVariant, Kinds) {
  VARIANT v = variant(VT_BOOL);
  v.boolVal = VARIANT_TRUE;
  EXPECT_TRUE(truthFromVariant(v).value());
  v.boolVal = VARIANT_FALSE;
  EXPECT_FALSE(truthFromVariant(v).value());
  EXPECT_FALSE(truthFromVariant(variant(VT_NULL)).value());
  // An integer 1 is not taken as true: only VT_BOOL carries a truth value, and VT_NULL reads as
  // false.
  v = variant(VT_I4);
  v.lVal = 1;
  EXPECT_EQ(truthFromVariant(v).error(), "a value of variant type 3 where a truth value belongs");
}

TEST(TextFromVariant, Kinds) {
  VARIANT v = variant(VT_BSTR);
  // The test owns this string. VariantClear frees it by looking at the tag, so the tag must stay
  // VT_BSTR until then.
  v.bstrVal = ::SysAllocString(L"ACPI\\ThermalZone\\TZ00_0");
  EXPECT_EQ(textFromVariant(v).value(), "ACPI\\ThermalZone\\TZ00_0");
  ::VariantClear(&v);
  v = variant(VT_BSTR);
  // Checks the step from UTF-16 to UTF-8: the single unit 00e9 becomes the two bytes c3 a9.
  v.bstrVal = ::SysAllocString(L"Zone \u00e9");
  EXPECT_EQ(textFromVariant(v).value(), "Zone \xc3\xa9");
  ::VariantClear(&v);
  EXPECT_EQ(textFromVariant(variant(VT_NULL)).value(), "");
  v = variant(VT_I4);
  EXPECT_FALSE(textFromVariant(v).has_value());
}

TEST(ReadingsFromZones, InOrderWithConvertedTemperatures) {
  const std::string longName = "ACPI\\ThermalZone\\" + std::string(3000, 'Z');
  const std::vector<ThermalZone> zones{{true, 3732, 3000, "ACPI\\ThermalZone\\TZ00_0"},
                                       {false, 0, 2731, "ACPI\\ThermalZone\\TZ01_0"},
                                       {false, 0, 3032, "ACPI\\ThermalZone\\TZ00_0"},
                                       {false, 0, 3032, longName}};
  const std::vector<TemperatureReading> readings = readingsFromZones(zones);
  ASSERT_EQ(readings.size(), 4u);
  // A name from the machine is a key of bounded length.
  EXPECT_EQ(readings[3].Key, text::boundedKey(longName));
  EXPECT_EQ(readings[3].Key.size(), text::longestKey);
  EXPECT_EQ(readings[0].Key, "ACPI\\ThermalZone\\TZ00_0");
  EXPECT_DOUBLE_EQ(readings[0].Celsius, 26.85);
  EXPECT_EQ(readings[1].Key, "ACPI\\ThermalZone\\TZ01_0");
  EXPECT_DOUBLE_EQ(readings[1].Celsius, -0.14);
  EXPECT_DOUBLE_EQ(readings[2].Celsius, 29.85);
}

// Ready-made answers with the signature readTemperaturesWith takes for its query, so the outcomes
// can be tested without WMI.
std::expected<std::vector<ThermalZone>, std::string> twoZones() {
  return std::vector<ThermalZone>{{false, 0, 3000, "TZ0"}, {false, 0, 3032, "TZ1"}};
}

std::expected<std::vector<ThermalZone>, std::string> refused() {
  return std::unexpected(std::string("ExecQuery: Access denied"));
}

std::expected<std::vector<ThermalZone>, std::string> noZones() {
  return std::vector<ThermalZone>{};
}

// The waits of the queries that answer at once are long: the query runs on
// a thread of its own, which wine on busy cores may start late.
TEST(ReadTemperaturesWith, Outcomes) {
  Temperatures t = readTemperaturesWith(twoZones, 30s);
  EXPECT_FALSE(t.Failure.has_value()) << *t.Failure;
  ASSERT_EQ(t.Readings.size(), 2u);
  EXPECT_EQ(t.Readings[1].Key, "TZ1");
  EXPECT_DOUBLE_EQ(t.Readings[1].Celsius, 29.85);

  t = readTemperaturesWith(refused, 30s);
  EXPECT_EQ(t.Failure, "ExecQuery: Access denied");
  EXPECT_TRUE(t.Readings.empty());

  t = readTemperaturesWith(noZones, 30s);
  EXPECT_FALSE(t.Failure.has_value());
  EXPECT_TRUE(t.Readings.empty());
}

std::atomic<int> running{0};
std::atomic<int> mostRunning{0};
std::atomic<int> finished{0};
// While set, a slow query goes on after its 400 ms (for ten seconds at most).
std::atomic<bool> held{false};

std::expected<std::vector<ThermalZone>, std::string> slowQuery() {
  const int now = running.fetch_add(1) + 1;
  int seen = mostRunning.load();
  while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
  }
  std::this_thread::sleep_for(400ms);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (held.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  running.fetch_sub(1);
  finished.fetch_add(1);
  return twoZones();
}

TEST(ReadTemperaturesWith, LateQueryFailsAndFinishesInTheBackground) {
  finished = 0;
  held = true;
  const Temperatures late = readTemperaturesWith(slowQuery, 100ms);
  ASSERT_TRUE(late.Failure.has_value());
  EXPECT_EQ(*late.Failure, "WMI query: no answer within 100ms");
  EXPECT_TRUE(late.Readings.empty());
  // It returned while the query still ran.
  EXPECT_EQ(finished.load(), 0);
  held = false;
  // The next query waits for the late one, which still holds the lock.
  const Temperatures next = readTemperaturesWith(twoZones, 10s);
  EXPECT_EQ(finished.load(), 1);
  EXPECT_FALSE(next.Failure.has_value());
  EXPECT_EQ(next.Readings.size(), 2u);
}

TEST(ReadTemperaturesWith, OneQueryAtATime) {
  // Starting running from zero is sound because the test before this one waited until its late
  // query was done.
  running = 0;
  mostRunning = 0;
  finished = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    // One after another the three queries take about 1.2 s, so a 5 s wait lets even the last
    // caller get its answer.
    callers.emplace_back([] { (void)readTemperaturesWith(slowQuery, 5s); });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(mostRunning.load(), 1);
}

TEST(ReadTemperaturesWith, QueueHasABound) {
  finished = 0;
  // Four slow queries pending (held, however slowly the calls come); the
  // fifth is not queued behind them.
  held = true;
  for (int i = 0; i < 4; ++i) (void)readTemperaturesWith(slowQuery, 1ms);
  const Temperatures refusedCall = readTemperaturesWith(twoZones, 1ms);
  held = false;
  ASSERT_TRUE(refusedCall.Failure.has_value());
  EXPECT_EQ(*refusedCall.Failure, "WMI query: 4 queries still pending");
  // Once the first is done (its place is given back just after it counts
  // itself finished), queries are taken again: a refused call is refused
  // at once, so it is asked again until one is taken.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  Temperatures later = readTemperaturesWith(twoZones, 30s);
  while (later.Failure == "WMI query: 4 queries still pending" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    later = readTemperaturesWith(twoZones, 30s);
  }
  EXPECT_FALSE(later.Failure.has_value()) << *later.Failure;
  // The lock is no queue: the later query may go before some of the held
  // ones, which all finish all the same.
  while (finished.load() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished.load(), 4);
}

// SMOKE: the real query on this machine.
TEST(ThermalZonesSmoke, RealQueryAnswersWithinItsBound) {
  const auto start = std::chrono::steady_clock::now();
  const Temperatures t = readTemperatures();
  // The extra second allows for starting and scheduling on top of the query's own wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, thermalQueryWait + 1s);
  if (t.Failure) {
    // A failure is accepted here, since a machine may have no usable zones, but it must not come
    // with readings.
    EXPECT_TRUE(t.Readings.empty());
    std::printf("temperatures: %s\n", t.Failure->c_str());
  } else {
    std::printf("temperatures: %zu zones\n", t.Readings.size());
  }
  // COM was left as it was found: this thread can still pick its apartment.
  const HRESULT status = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  EXPECT_TRUE(SUCCEEDED(status));
  if (SUCCEEDED(status)) ::CoUninitialize();
}

}  // namespace
}  // namespace cindra::hoststats
