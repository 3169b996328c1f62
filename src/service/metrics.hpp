#pragma once
// One sample of the machine's state, and its JSON form.

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "cindra/state.hpp"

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
  state::WiFiClients WiFiClients;
};

// Takes one sample. Never fails: a source that fails leaves its fields at 0
// or empty. Safe to call from any number of threads at once.
Metrics collectMetrics();

// The temperatures as a sample holds them: none when the reading reports a
// failure, readings above 0 only, unnamed sensors as "sensor-%.2f".
std::map<std::string, double> sampleTemperatures();

// Start-up: stores every interface's current counters in prevNetIO. Runs
// before any other task exists, so it takes no lock.
void primeNetIO();

// The compact JSON object of a sample (no line feed). Fails only for a float
// that is not finite: "json: unsupported value: NaN" (or +Inf, -Inf).
std::expected<std::string, std::string> encodeMetrics(const Metrics& sample);

}  // namespace cindra::service
