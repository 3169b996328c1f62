#pragma once
// The interfaces' counters from one reading to the next, and the rates they
// give.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hoststats/hoststats.hpp"

namespace cindra::service {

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

// The interfaces there are now, sorted, each once: those the dashboard
// offers and those the latest reading in `rates` listed (also "lo").
std::vector<std::string> currentInterfaces(const RateTable& rates,
                                           const std::vector<std::string>& offered);

// One reading of the counters on the traffic counters' thread, with the
// moment it began: unless a caller says when its reading is taken
// (`readAt`), a rate spans the time between two real readings, however late
// the thread began either.
struct TrafficReading {
  std::chrono::steady_clock::time_point ReadAt;
  hoststats::InterfaceCountersList Counters;
};
TrafficReading readTraffic();

// Stores every interface's current counters in `rates`, read at `readAt`
// (by default when the thread began to read them), also those read before
// a bad line.
void primeRates(RateTable& rates, std::optional<std::chrono::steady_clock::time_point> readAt = {});

}  // namespace cindra::service
