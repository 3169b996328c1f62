#include "service/live/viewers.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "service/devices/state.hpp"

namespace cindra::service {

namespace {

std::atomic<unsigned> openStreams{0};  // streams past their 101, not yet ended

// When /metrics was last read, in steady_clock ticks since its epoch; 0:
// never.
std::atomic<std::int64_t> lastScrape{0};

}  // namespace

void noteScrape() {
  lastScrape.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                   std::memory_order_relaxed);
}

bool scrapedLately() {
  const std::int64_t at = lastScrape.load(std::memory_order_relaxed);
  if (at == 0) return false;
  const auto since = std::chrono::steady_clock::now() -
                     std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
  return since < scrapeWatches;
}

StreamWatch::StreamWatch() {
  openStreams.fetch_add(1, std::memory_order_relaxed);
}
StreamWatch::~StreamWatch() {
  openStreams.fetch_sub(1, std::memory_order_relaxed);
}
bool StreamWatch::anyOpen() {
  return openStreams.load(std::memory_order_relaxed) != 0;
}

std::vector<std::string> shownInterfaces() {
  std::vector<std::string> shown;
  if (StreamWatch::anyOpen() || scrapedLately()) {
    std::string selected = state::selectedDevice.snapshot();
    if (!selected.empty()) shown.push_back(std::move(selected));
  }
  if (!StreamWatch::anyOpen()) return shown;
  // Only current interfaces: what a stream names beyond them is never
  // asked for, however many names the streams make up.
  std::vector<std::string> names = state::networkDevices.names();
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (std::string& name : state::streamedInterfaces.among(names).Current)
    if (std::find(shown.begin(), shown.end(), name) == shown.end())
      shown.push_back(std::move(name));
  return shown;
}

}  // namespace cindra::service
