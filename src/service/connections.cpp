#include "service/connections.hpp"

#include <algorithm>
#include <string>

#include "service/log.hpp"

namespace cindra::service {

namespace {

std::string mebibytes(std::size_t bytes) {
  return std::to_string(bytes / (1024 * 1024)) + " MiB";
}

// Worth a pass of returning memory to the system: a burst of this much, or
// of this many connections, has gone.
constexpr std::size_t releasedWorthTrimming = 1024 * 1024;
constexpr std::size_t closedWorthTrimming = 64;

}  // namespace

std::size_t connectionCap(std::optional<std::size_t> descriptorLimit) {
  if (!descriptorLimit) return connectionCeiling;
  std::size_t limit = *descriptorLimit;
  // With very few descriptors, half of them still go to connections.
  std::size_t cap = limit >= 2 * descriptorReserve ? limit - descriptorReserve : limit / 2;
  return std::clamp<std::size_t>(cap, 1, connectionCeiling);
}

ConnectionTable::ConnectionTable(ConnectionLimits limits) : limits_(limits) {}

ConnectionTable::Registration::Registration(ConnectionTable& table, Entry& entry)
    : table_(table), entry_(entry) {
  table_.add(entry_);
}

ConnectionTable::Registration::~Registration() {
  table_.remove(entry_);
}

void ConnectionTable::add(Entry& entry) {
  entry.Index = entries_.size();
  entry.Held = 0;
  entries_.push_back(&entry);
}

void ConnectionTable::remove(Entry& entry) {
  total_ -= entry.Held;
  released_ += entry.Held;
  ++closedCount_;
  Entry* last = entries_.back();
  entries_[entry.Index] = last;
  last->Index = entry.Index;
  entries_.pop_back();
  if (shedding_ && total_ < limits_.MemoryBudget / 2) {
    shedding_ = false;
    log("http: request memory back under half its budget; connections closed for it:",
        std::to_string(shedInEpisode_));
  }
  if (onRemoved) onRemoved();
}

void ConnectionTable::update(Entry& entry) {
  std::size_t now = entry.Shed ? 0 : entry.Measure();
  if (now < entry.Held) released_ += entry.Held - now;
  total_ = total_ - entry.Held + now;
  entry.Held = now;
  if (total_ > limits_.MemoryBudget) shed();
}

void ConnectionTable::shed() {
  // What an entry last reported may be out of date (an answer that was
  // counted while a stream took the connection over): measure all first.
  total_ = 0;
  for (Entry* entry : entries_) {
    entry->Held = entry->Shed ? 0 : entry->Measure();
    total_ += entry->Held;
  }
  if (total_ <= limits_.MemoryBudget) return;
  if (!shedding_) {
    shedding_ = true;
    shedInEpisode_ = 0;
    log("http: request memory past its budget of", mebibytes(limits_.MemoryBudget) + ";",
        "closing the connections that hold the most");
  }
  std::vector<Entry*> largest;
  for (Entry* entry : entries_)
    if (entry->Held > 0) largest.push_back(entry);
  std::sort(largest.begin(), largest.end(),
            [](const Entry* a, const Entry* b) { return a->Held > b->Held; });
  std::size_t target = limits_.MemoryBudget / 4 * 3;
  for (Entry* entry : largest) {
    if (total_ <= target) break;
    total_ -= entry->Held;
    released_ += entry->Held;
    entry->Held = 0;
    entry->Shed = true;
    ++shedInEpisode_;
    entry->Close();
  }
}

bool ConnectionTable::takeReleased() {
  bool worth = released_ >= releasedWorthTrimming || closedCount_ >= closedWorthTrimming;
  released_ = 0;
  closedCount_ = 0;
  return worth;
}

}  // namespace cindra::service
