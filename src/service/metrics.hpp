#pragma once
// One sample of the machine's state, and its JSON form.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "hoststats/hoststats.hpp"
#include "service/state.hpp"

namespace cindra::service {

struct Metrics {
  std::int64_t Timestamp = 0;  // Unix seconds at the start of the sample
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

// Every interface's counters at the previous sample, by name. Only the
// sampler keeps one: the rates it gives are the bytes of one second, the same
// for every viewer. An interface that a reading no longer lists keeps its
// entry for a while (a reading can miss it once), then is forgotten.
struct StoredCounters {
  hoststats::InterfaceCounters Counters;
  unsigned Unseen = 0;  // readings in a row that did not list it
};
using RateTable = std::map<std::string, StoredCounters>;
inline constexpr unsigned forgetUnseenAfter = 60;

// Takes one sample and stores every interface's counters in `rates`. Never
// fails: a source that fails leaves its fields at 0 or empty. Without
// `withTemperatures` the temperatures are not read and stay empty.
Metrics collectMetrics(RateTable& rates, bool withTemperatures = true);

// The temperatures as a sample holds them: none when the reading reports a
// failure, readings above 0 only, unnamed sensors as "sensor-%.2f".
std::map<std::string, double> sampleTemperatures();

// Stores every interface's current counters in `rates`, also those read
// before a bad line.
void primeRates(RateTable& rates);

// The compact JSON object of a sample (no line feed). Fails only for a float
// that is not finite: "json: unsupported value: NaN" (or +Inf, -Inf).
std::expected<std::string, std::string> encodeMetrics(const Metrics& sample);

}  // namespace cindra::service
