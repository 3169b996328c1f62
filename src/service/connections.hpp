#pragma once
// What all connections together may make the server hold: their number is
// capped below the descriptor limit, and the memory of unfinished requests
// (read buffers, parsed heads, answers on their way out) has one budget,
// past which the connections holding the most are closed. Used from the I/O
// thread only.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace cindra::service {

// Descriptors kept free for what is not a connection: the listener, the
// event loop's own, the files each sample reads on the worker pool and the
// pipe of `iw`.
inline constexpr std::size_t descriptorReserve = 32;
// The most connections kept open even with descriptors to spare. An idle
// connection costs about 2.5 KiB, so a crowd of idle ones (about 40 MiB)
// and the budget below stay within 64 MiB; a stream needs at most 8 KiB.
inline constexpr std::size_t connectionCeiling = 16384;
// Memory of unfinished requests across all connections.
inline constexpr std::size_t requestMemoryBudget = 16 * 1024 * 1024;

// The connection cap for a descriptor limit (none: no such limit, as on
// Windows).
std::size_t connectionCap(std::optional<std::size_t> descriptorLimit);

struct ConnectionLimits {
  std::size_t MaxConnections = connectionCeiling;
  std::size_t MemoryBudget = requestMemoryBudget;
};

class ConnectionTable {
 public:
  // One open connection, owned by its session.
  struct Entry {
    std::function<std::size_t()> Measure;  // the bytes it holds now
    std::function<void()> Close;           // ends it from outside
    std::size_t Held = 0;                  // as last measured
    bool Shed = false;                     // closed for the budget
    std::size_t Index = 0;                 // place in the table
  };

  // Adds an entry for its lifetime.
  class Registration {
   public:
    Registration(ConnectionTable& table, Entry& entry);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    ConnectionTable& table_;
    Entry& entry_;
  };

  explicit ConnectionTable(ConnectionLimits limits = {});

  bool full() const { return entries_.size() >= limits_.MaxConnections; }
  std::size_t size() const { return entries_.size(); }
  std::size_t held() const { return total_; }
  const ConnectionLimits& limits() const { return limits_; }

  // Measures the entry again; past the budget, closes the connections that
  // hold the most until a quarter of the budget is free.
  void update(Entry& entry);

  // Called whenever a connection goes away (the accept loop waits on it at
  // the cap).
  std::function<void()> onRemoved;

  // Whether enough has been given back since the last call to make
  // returning free memory to the system worth it; resets the count.
  bool takeReleased();

 private:
  void add(Entry& entry);
  void remove(Entry& entry);
  void shed();

  ConnectionLimits limits_;
  std::vector<Entry*> entries_;
  std::size_t total_ = 0;
  std::size_t released_ = 0;     // bytes given back since takeReleased
  std::size_t closedCount_ = 0;  // connections gone since takeReleased
  bool shedding_ = false;        // an episode past the budget is going on
  std::size_t shedInEpisode_ = 0;
};

}  // namespace cindra::service
