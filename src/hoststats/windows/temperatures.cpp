// Temperatures from the ACPI thermal zones that WMI knows. A WMI exchange can
// take seconds or hang, so each query runs on a thread of its own and the
// sample waits for it only so long.
#include "hoststats/windows/temperatures.hpp"

#include <process.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/bounded_key.hpp"
#include "hoststats/hoststats.hpp"
#include "hoststats/windows/thermal_zones.hpp"

namespace cindra::hoststats {

double celsiusFromTenthsKelvin(std::uint32_t tenthsKelvin) {
  const double kelvin = static_cast<double>(tenthsKelvin / 10);
  return std::trunc((kelvin - 273.15 + 0.005) * 100) / 100;
}

namespace {

using ZonesOutcome = std::expected<std::vector<ThermalZone>, std::string>;

// Queries still running or waiting for their turn. Past this many, WMI is
// not answering and another thread would only join the queue.
constexpr int mostPendingQueries = 4;

// Never destroyed: a late query may still hold them while the process
// ends.
std::mutex& wmiLock() {
  static auto* lock = new std::mutex;  // one WMI query at a time, process-wide
  return *lock;
}
std::atomic<int>& pendingQueries() {
  static auto* pending = new std::atomic<int>(0);
  return *pending;
}

void runQuery(ThermalZoneQuery query, std::promise<ZonesOutcome>& outcome) {
  ZonesOutcome result = std::unexpected(std::string("WMI query: no result"));
  try {
    std::lock_guard guard(wmiLock());
    result = query();
  } catch (const std::exception& fault) {
    result = std::unexpected(std::string("WMI query: ") + fault.what());
  } catch (...) {
    result = std::unexpected(std::string("WMI query: unknown fault"));
  }
  pendingQueries().fetch_sub(1);
  // Nobody may be waiting any more; the value is then dropped with the
  // promise.
  try {
    outcome.set_value(std::move(result));
  } catch (...) {
  }
}

// A query and where its outcome goes, owned by the query's thread.
struct QueryJob {
  QueryJob(ThermalZoneQuery query, std::shared_ptr<std::promise<ZonesOutcome>> outcome)
      : Query(query), Outcome(std::move(outcome)) {}
  ThermalZoneQuery Query;
  std::shared_ptr<std::promise<ZonesOutcome>> Outcome;
};

// A query's thread is the C runtime's own, not a detached std::thread: one
// of those (winpthreads) now and then did not start for half a minute or
// more, under wine on a busy machine, while the threads of earlier queries
// ended. Each such second's temperatures failed for want of an answer, and
// the query it never ran stayed pending.
unsigned __stdcall queryThread(void* argument) {
  const std::unique_ptr<QueryJob> job(static_cast<QueryJob*>(argument));
  runQuery(job->Query, *job->Outcome);
  return 0;
}

}  // namespace

std::vector<TemperatureReading> readingsFromZones(const std::vector<ThermalZone>& zones) {
  std::vector<TemperatureReading> readings;
  readings.reserve(zones.size());
  for (const ThermalZone& zone : zones) {
    readings.push_back(
        {text::boundedKey(zone.InstanceName), celsiusFromTenthsKelvin(zone.CurrentTemperature)});
  }
  return readings;
}

Temperatures readTemperaturesWith(ThermalZoneQuery query, std::chrono::milliseconds wait) {
  Temperatures out;
  if (pendingQueries().fetch_add(1) >= mostPendingQueries) {
    pendingQueries().fetch_sub(1);
    out.Failure = "WMI query: " + std::to_string(mostPendingQueries) + " queries still pending";
    return out;
  }
  std::future<ZonesOutcome> answer;
  try {
    auto job = std::make_unique<QueryJob>(query, std::make_shared<std::promise<ZonesOutcome>>());
    answer = job->Outcome->get_future();
    // Its handle is closed at once: a query that outlives the wait finishes
    // on its own, still holding the lock, and nobody reads its result.
    const std::uintptr_t thread = ::_beginthreadex(nullptr, 0, queryThread, job.get(), 0, nullptr);
    if (thread == 0) {
      const int error = errno;
      pendingQueries().fetch_sub(1);
      out.Failure = "WMI query thread: " + std::generic_category().message(error);
      return out;
    }
    job.release();  // the thread's own now
    ::CloseHandle(reinterpret_cast<HANDLE>(thread));
  } catch (const std::exception& fault) {
    pendingQueries().fetch_sub(1);
    out.Failure = std::string("WMI query thread: ") + fault.what();
    return out;
  }
  if (answer.wait_for(wait) != std::future_status::ready) {
    out.Failure = "WMI query: no answer within " + std::to_string(wait.count()) + "ms";
    return out;
  }
  const ZonesOutcome zones = answer.get();
  if (!zones) {
    out.Failure = zones.error();
    return out;
  }
  out.Readings = readingsFromZones(*zones);
  return out;
}

Temperatures readTemperatures() {
  return readTemperaturesWith(queryThermalZones, thermalQueryWait);
}

}  // namespace cindra::hoststats
