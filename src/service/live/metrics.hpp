#pragma once
// One sample of the machine's state, and its JSON form.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hoststats/hoststats.hpp"
#include "service/devices/state.hpp"

namespace cindra::service {

struct Metrics {
  std::int64_t Timestamp = 0;  // the wall-clock second the sample was taken in
  double CPUPercent = 0;
  std::uint64_t RAMTotal = 0;
  std::uint64_t RAMUsed = 0;
  double RAMPercent = 0;
  std::uint64_t DiskTotal = 0;
  std::uint64_t DiskUsed = 0;
  double DiskPercent = 0;
  std::map<std::string, double> Temps;
  std::uint64_t NetRx = 0;
  std::uint64_t NetTx = 0;
  double NetRxRate = 0;
  double NetTxRate = 0;
  service::WiFiClients WiFiClients;
  // The device list's generation (state::NetworkDevices), for a stream whose
  // page asked to learn of list changes; absent from the record otherwise,
  // so a client written against the plain record sees exactly that.
  std::optional<std::uint64_t> Devices;
};

// Every interface's counters at the previous sample, by name, and the rates
// they gave. Only the sampler keeps one: the rates are bytes per second of
// the monotonic time between two readings, the same for every viewer. A
// reading is compared only with the same interface's earlier one (same
// name, same identity): a device renamed to a stored name, or deleted and
// re-created under it, starts afresh as at start-up. An interface that a
// reading no longer lists keeps its entry for a while (a reading can miss it,
// a USB adapter can come back), then is forgotten.
struct StoredCounters {
  hoststats::InterfaceCounters Counters;
  std::chrono::steady_clock::time_point ReadAt{};
  double ReceiveRate = 0;  // bytes a second up to ReadAt; 0 for a first reading
  double SendRate = 0;
  unsigned Unseen = 0;  // readings in a row that did not list it
};
using RateTable = std::map<std::string, StoredCounters>;
inline constexpr unsigned forgetUnseenAfter = 60;

// One interface's counters and rates in the latest reading.
struct InterfaceTraffic {
  std::uint64_t Received = 0;
  std::uint64_t Sent = 0;
  double ReceiveRate = 0;
  double SendRate = 0;
};

// The named interface's traffic in the latest reading stored in `rates`;
// none when that reading did not list it.
std::optional<InterfaceTraffic> trafficOf(const RateTable& rates, std::string_view name);

// Bytes a second for a counter's `rise` over `elapsed`, a whole number as a
// rate's JSON form has it. The interval counts in tenths of a second, so a
// reading's jitter around its tick leaves a one-second interval's rate
// exactly the bytes of that second.
double bytesPerSecond(std::uint64_t rise, std::chrono::steady_clock::duration elapsed);

// Stores a reading of every interface's counters taken at `readAt`, with
// each one's rate since its earlier reading. A reading that came with a
// failure leaves the table as it is, and gives false.
bool storeCounters(RateTable& rates, const hoststats::InterfaceCountersList& counters,
                   std::chrono::steady_clock::time_point readAt);

// Takes one sample and stores every interface's counters in `rates`, read
// at `readAt`. Never fails: a source that fails leaves its fields at 0 or
// empty. Without `withTemperatures` the temperatures are not read and stay
// empty.
Metrics collectMetrics(
    RateTable& rates, bool withTemperatures = true,
    std::chrono::steady_clock::time_point readAt = std::chrono::steady_clock::now());

// The temperatures as a sample holds them: none when the reading reports a
// failure, readings above 0 only, unnamed sensors as "sensor-%.2f".
std::map<std::string, double> sampleTemperatures();

// A sample holds at most this many stations: the strongest signals, the
// lower address first among equal ones. So one sample's size has a bound
// whatever associates with the interface.
inline constexpr std::size_t maxSampleStations = 256;
service::WiFiClients strongestStations(const service::WiFiClients& stations,
                                       std::size_t most = maxSampleStations);

// `sample` as a viewer of the interface `name` sees it: that interface's
// traffic in the latest reading in `rates` (0s when the reading did not
// list it) and the strongest of `stations`; the rest is the sample's.
Metrics sampleOf(const Metrics& sample, const RateTable& rates, std::string_view name,
                 const service::WiFiClients& stations);

// The interfaces there are now, sorted, each once: those the dashboard
// offers and those the latest reading in `rates` listed (also "lo").
std::vector<std::string> currentInterfaces(const RateTable& rates,
                                           const std::vector<std::string>& offered);

// Stores every interface's current counters in `rates`, read at `readAt`,
// also those read before a bad line.
void primeRates(RateTable& rates,
                std::chrono::steady_clock::time_point readAt = std::chrono::steady_clock::now());

// The compact JSON object of a sample (no line feed). Fails only for a float
// that is not finite: "json: unsupported value: NaN" (or +Inf, -Inf).
std::expected<std::string, std::string> encodeMetrics(const Metrics& sample);

}  // namespace cindra::service
