#pragma once
// What all connections together may make the server hold: their number is
// capped below the descriptor limit and per peer, each wait of a connection
// has a time limit, and the memory they pin (each connection's own size,
// read buffers, parsed heads, answers on their way out and the shared copies
// those answers point into) has one budget, past which the connections
// holding the most are closed. Used from the I/O thread only.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace cindra::service {

// Descriptors kept free for what is not a connection: the listener, the
// event loop's own, the files each sample reads on the worker pool and the
// pipe of `iw`.
inline constexpr std::size_t descriptorReserve = 32;
// The most connections kept open even with descriptors to spare.
inline constexpr std::size_t connectionCeiling = 16384;
// What an idle connection costs the process (its coroutine frame, socket,
// table entry and the allocator's share), as measured with thousands of
// kept-alive idle connections: about 2.7 KiB on x86-64, 1.6 KiB on armhf.
// Every connection counts this much against the budget below.
inline constexpr std::size_t idleConnectionCost = sizeof(void*) == 8 ? 2800 : 1800;
// Memory of all connections together: at the ceiling the idle ones alone
// come to some 44 MiB on x86-64; what requests and answers pin comes on top,
// within the same 48 MiB.
inline constexpr std::size_t connectionMemoryBudget = 48 * 1024 * 1024;

// Per peer: an address (an IPv6 /64) holds at most this many connections at
// once, so that one machine on the LAN cannot take every slot; loopback is a
// single peer with a higher bound, for a proxy on this machine.
inline constexpr std::size_t peerConnectionLimit = 256;
inline constexpr std::size_t loopbackConnectionLimit = 4096;

// The time limits on what a connection waits for. A connection that sends
// nothing within firstByteLimit of its accept, whose request head is not
// complete headLimit after its first byte, that is idle between requests
// for keepAliveLimit, or whose answer makes no progress for writeLimit, is
// closed. So is a stream whose sample makes no progress for
// streamWriteLimit (a write that waits for room in the socket's buffer, or
// bytes the client's end does not acknowledge), and one that has answered
// the client's close and waits streamCloseLimit for the client's end of the
// connection. A stream waiting for its next sample has no limit.
inline constexpr std::chrono::seconds firstByteLimit{10};
inline constexpr std::chrono::seconds headLimit{30};
inline constexpr std::chrono::seconds keepAliveLimit{60};
inline constexpr std::chrono::seconds writeLimit{30};
inline constexpr std::chrono::seconds streamWriteLimit{30};
inline constexpr std::chrono::seconds streamCloseLimit{5};
// A connection that holds no request makes room at the cap once it has been
// quiet this long: a client sends its request right after its connect (and
// a kept-alive one its next right after an answer), so one accepted a
// moment ago whose bytes are still on their way is not taken for silent.
inline constexpr std::chrono::milliseconds roomQuiet{250};
// An episode of closing for one reason ends after this long without one.
inline constexpr std::chrono::seconds episodeQuiet{60};

// The connection cap for a descriptor limit (none: no such limit, as on
// Windows).
std::size_t connectionCap(std::optional<std::size_t> descriptorLimit);

struct ConnectionLimits {
  std::size_t MaxConnections = connectionCeiling;
  std::size_t MemoryBudget = connectionMemoryBudget;
  std::size_t IdleCost = idleConnectionCost;  // counted for every connection
  std::size_t PeerLimit = peerConnectionLimit;
  std::size_t LoopbackLimit = loopbackConnectionLimit;
};

// Whose share a connection counts against: an IPv4 address, an IPv6 /64, or
// loopback (all of it one peer).
struct PeerKey {
  std::uint8_t Kind = 0;  // 0 IPv4, 1 IPv6 /64, 2 loopback
  std::uint64_t Bits = 0;
  bool operator==(const PeerKey&) const = default;
};
PeerKey peerKey(const boost::asio::ip::address& address);
// "10.0.0.2", "2001:db8::/64", "loopback"
std::string peerText(const PeerKey& key);
struct PeerKeyHash {
  std::size_t operator()(const PeerKey& key) const {
    return std::hash<std::uint64_t>()(key.Bits * 3 + key.Kind);
  }
};

// Episodes of one kind of event, per peer, for the log lines that a peer's
// own doing causes: the first event of a peer's episode is logged, the
// others are not until that peer has been quiet for `quiet`. At most `most`
// peers are remembered; when that many had an event within `quiet`, a peer
// beyond them is not logged at all, so however many addresses a client
// has, the lines stay bounded. Used from one thread.
class PeerEpisodes {
 public:
  explicit PeerEpisodes(std::chrono::steady_clock::duration quiet = episodeQuiet,
                        std::size_t most = 4096)
      : quiet_(quiet), most_(most) {}

  // Whether an event of `peer` at `now` begins an episode of that peer.
  bool begins(const PeerKey& peer, std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::duration quiet_;
  std::size_t most_;
  std::unordered_map<PeerKey, std::chrono::steady_clock::time_point, PeerKeyHash> last_;
  std::chrono::steady_clock::time_point pruned_{};
};

// What a connection is waiting for, each with its time limit.
enum class Wait : std::uint8_t {
  Nothing,
  FirstByte,
  Head,
  KeptAlive,
  Write,
  StreamWrite,
  StreamClose,  // the last: waitKinds counts up to it
};
inline constexpr std::size_t waitKinds = static_cast<std::size_t>(Wait::StreamClose) + 1;

// What one header field of a request or an answer costs the process: its
// name and value with the ": " and CRLF that Beast keeps, its node with the
// list and tree links, and the allocator's header.
template <class Fields>
std::size_t fieldsMemory(const Fields& fields) {
  constexpr std::size_t fieldOverhead = 8 * sizeof(void*) + 16;
  std::size_t bytes = 0;
  for (const auto& field : fields)
    bytes += fieldOverhead + field.name_string().size() + field.value().size() + 4;
  return bytes;
}

class ConnectionTable {
 public:
  // One open connection, owned by its session.
  struct Entry {
    std::function<std::size_t()> Measure;  // the bytes it holds now, its own size aside
    std::function<void()> Close;           // ends it from outside
    std::size_t Held = 0;                  // as last measured, its own size included
    std::size_t Own = 0;                   // its own size; 0: the table's IdleCost
    bool Shed = false;                     // closed from outside (budget, time, room)
    std::size_t Index = 0;                 // place in the table
    Wait Waiting = Wait::Nothing;
    std::chrono::steady_clock::time_point Since;  // when the wait began
    std::optional<PeerKey> Peer;                  // the share it was admitted under
    const void* Copy = nullptr;                   // a shared copy its answer points into
    bool ForRoom = false;                         // closed to make room at the cap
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
  // hold the most until a quarter of what the budget leaves beside their own
  // sizes is free.
  void update(Entry& entry);

  // The entry waits for `what` from now on.
  void wait(Entry& entry, Wait what, std::chrono::steady_clock::time_point now);
  // How many entries wait for something with a time limit; while none does,
  // nothing needs looking at (and the process sleeps).
  std::size_t timed() const { return timed_; }
  // Called when the first entry starts a timed wait.
  std::function<void()> onTimed;

  // Closes the connections whose wait is past its limit at `now`; each
  // limit is logged once per episode. Returns how many were closed.
  std::size_t expire(std::chrono::steady_clock::time_point now);

  // Makes room at the cap: closes up to `count` connections that hold no
  // request (kept alive between requests, or not a byte sent yet), those
  // waiting longest first. When there are none, closes up to `count / 8`
  // (at least one) from the peers that hold the most connections, each time
  // the oldest unfinished request of the peer that holds the most then (or
  // else its answer waiting longest for the reader), so that a peer holding
  // none always gets in. A stream or a handler at work is never closed for
  // room, nor a connection whose wait began less than roomQuiet before
  // `now`. Returns how many.
  std::size_t makeRoom(std::size_t count, std::chrono::steady_clock::time_point now);
  // Connections closed so that have not gone yet.
  std::size_t closingForRoom() const { return closingForRoom_; }

  // Counts a new connection against its peer's share; false (nothing
  // counted) when the share is full. An entry admitted so gives it back
  // when it goes.
  bool admitPeer(const PeerKey& peer);
  std::size_t peerCount(const PeerKey& peer) const;

  // The entry's answer points into a copy that other answers may share:
  // counted once for all of them, until the last lets go.
  void holdCopy(Entry& entry, const void* copy, std::size_t bytes);
  void releaseCopy(Entry& entry);

  // Called whenever a connection goes away (the accept loop waits on it at
  // the cap).
  std::function<void()> onRemoved;

  // Whether enough has been given back since the last call to make
  // returning free memory to the system worth it; resets the count.
  bool takeReleased();

 private:
  struct Copy {
    std::size_t Bytes = 0;
    std::size_t Users = 0;
  };
  struct Episode {
    bool Going = false;
    std::chrono::steady_clock::time_point Last;
  };

  void add(Entry& entry);
  void remove(Entry& entry);
  void shed();
  void release(std::size_t bytes);
  std::size_t measure(Entry& entry) const;
  std::size_t ownSize(const Entry& entry) const {
    return entry.Own != 0 ? entry.Own : limits_.IdleCost;
  }

  ConnectionLimits limits_;
  std::vector<Entry*> entries_;
  std::unordered_map<PeerKey, std::size_t, PeerKeyHash> peers_;
  std::unordered_map<const void*, Copy> copies_;
  std::size_t total_ = 0;
  std::size_t released_ = 0;     // bytes given back since takeReleased
  std::size_t closedCount_ = 0;  // connections gone since takeReleased
  bool shedding_ = false;        // an episode past the budget is going on
  std::size_t shedInEpisode_ = 0;
  std::size_t closingForRoom_ = 0;
  std::size_t timed_ = 0;            // entries whose Waiting is not Nothing
  Episode timeEpisodes_[waitKinds];  // per Wait
  Episode roomEpisode_;              // room made from the peers that hold the most
  PeerEpisodes refusedPeers_;
};

}  // namespace cindra::service
