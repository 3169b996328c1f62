#include "service/http/connection_table.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "service/os/console_text.hpp"
#include "service/os/log.hpp"

namespace cindra::service {

namespace {

std::string mebibytes(std::size_t bytes) {
  return std::to_string(bytes / (1024 * 1024)) + " MiB";
}

// Worth a pass of returning memory to the system: a burst of this much, or
// of this many connections, has gone.
constexpr std::size_t releasedWorthTrimming = 1024 * 1024;
constexpr std::size_t closedWorthTrimming = 64;

// Every timed wait: its limit, and the line that says when the sweep closes
// connections for it (before and after the limit's text). A stream logs its
// own end, per peer.
struct TimedWait {
  Wait What;
  std::chrono::seconds Limit;
  const char* LineBefore = nullptr;
  const char* LineAfter = "";
};
constexpr TimedWait timedWaits[] = {
    {Wait::FirstByte, firstByteLimit, "http: closing connections that sent nothing within ",
     " of their accept"},
    {Wait::Head, headLimit, "http: closing connections whose request head was not complete ",
     " after its first byte"},
    {Wait::KeptAlive, keepAliveLimit, "http: closing kept-alive connections idle for "},
    {Wait::Write, writeLimit, "http: closing connections whose answer made no progress for "},
    {Wait::StreamWrite, streamWriteLimit},
    {Wait::StreamClose, streamCloseLimit},
};
static_assert(std::size(timedWaits) == waitKinds - 1, "every Wait but Nothing has its limit");

const TimedWait* timedWait(Wait what) {
  for (const TimedWait& timed : timedWaits)
    if (timed.What == what) return &timed;
  return nullptr;
}

std::chrono::seconds limitOf(Wait what) {
  const TimedWait* timed = timedWait(what);
  return timed ? timed->Limit : std::chrono::seconds::max();
}

// Whether a new episode begins at `now`; the episode's last event moves to
// `now` either way.
bool beginsEpisode(bool& going, std::chrono::steady_clock::time_point& last,
                   std::chrono::steady_clock::time_point now) {
  bool begins = !going || now - last >= episodeQuiet;
  going = true;
  last = now;
  return begins;
}

}  // namespace

PeerKey peerKey(const boost::asio::ip::address& address) {
  namespace ip = boost::asio::ip;
  ip::address plain = address;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    plain = ip::make_address_v4(ip::v4_mapped, address.to_v6());
  if (plain.is_loopback()) return PeerKey{2, 0};
  if (plain.is_v4()) return PeerKey{0, plain.to_v4().to_uint()};
  auto bytes = plain.to_v6().to_bytes();
  std::uint64_t prefix = 0;
  for (int i = 0; i < 8; ++i) prefix = prefix << 8 | bytes[static_cast<std::size_t>(i)];
  return PeerKey{1, prefix};
}

std::string peerText(const PeerKey& key) {
  namespace ip = boost::asio::ip;
  if (key.Kind == 2) return "loopback";
  if (key.Kind == 0) return ip::address_v4(static_cast<std::uint32_t>(key.Bits)).to_string();
  ip::address_v6::bytes_type bytes{};
  for (int i = 0; i < 8; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(key.Bits >> (56 - 8 * i));
  return ip::address_v6(bytes).to_string() + "/64";
}

bool PeerEpisodes::begins(const PeerKey& peer, std::chrono::steady_clock::time_point now) {
  auto found = last_.find(peer);
  if (found != last_.end()) {
    bool begins = now - found->second >= quiet_;
    found->second = now;
    return begins;
  }
  if (last_.size() >= most_ && now - pruned_ >= std::chrono::seconds(1)) {
    // At most once a second: a crowd of new peers costs no pass per event.
    pruned_ = now;
    std::erase_if(last_, [&](const auto& item) { return now - item.second >= quiet_; });
  }
  if (last_.size() >= most_) return false;
  last_.emplace(peer, now);
  return true;
}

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

std::size_t ConnectionTable::measure(Entry& entry) const {
  return ownSize(entry) + (entry.Shed ? 0 : entry.Measure());
}

void ConnectionTable::release(std::size_t bytes) {
  total_ -= bytes;
  released_ += bytes;
}

void ConnectionTable::add(Entry& entry) {
  entry.Index = entries_.size();
  entry.Held = ownSize(entry);
  total_ += entry.Held;
  entries_.push_back(&entry);
}

void ConnectionTable::remove(Entry& entry) {
  releaseCopy(entry);
  if (entry.Waiting != Wait::Nothing) --timed_;
  entry.Waiting = Wait::Nothing;
  release(entry.Held);
  entry.Held = 0;
  ++closedCount_;
  if (entry.ForRoom) --closingForRoom_;
  if (entry.Peer) {
    auto found = peers_.find(*entry.Peer);
    if (found != peers_.end() && --found->second == 0) peers_.erase(found);
    entry.Peer.reset();
  }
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
  std::size_t now = measure(entry);
  if (now < entry.Held) released_ += entry.Held - now;
  total_ = total_ - entry.Held + now;
  entry.Held = now;
  // A connection that holds nothing but itself cannot be made to give
  // anything back: it is no reason to look at all of them again.
  if (total_ > limits_.MemoryBudget && now > ownSize(entry)) shed();
}

void ConnectionTable::wait(Entry& entry, Wait what, std::chrono::steady_clock::time_point now) {
  const bool wasTimed = entry.Waiting != Wait::Nothing, timed = what != Wait::Nothing;
  entry.Waiting = what;
  entry.Since = now;
  if (wasTimed == timed) return;
  if (!timed) {
    --timed_;
  } else if (timed_++ == 0 && onTimed) {
    onTimed();
  }
}

std::size_t ConnectionTable::expire(std::chrono::steady_clock::time_point now) {
  std::array<std::size_t, waitKinds> closed{};
  // Closing only marks and closes the socket; the sessions leave the table
  // later, so the list stays as it is during the pass.
  for (Entry* entry : entries_) {
    if (entry->Shed || entry->Waiting == Wait::Nothing) continue;
    if (now - entry->Since < limitOf(entry->Waiting)) continue;
    ++closed[static_cast<std::size_t>(entry->Waiting)];
    entry->Shed = true;
    entry->Close();
  }
  std::size_t all = 0;
  for (std::size_t kind = 1; kind < closed.size(); ++kind) {
    if (closed[kind] == 0) continue;
    all += closed[kind];
    Episode& episode = timeEpisodes_[kind];
    const TimedWait* timed = timedWait(static_cast<Wait>(kind));
    if (timed == nullptr || timed->LineBefore == nullptr) continue;
    if (beginsEpisode(episode.Going, episode.Last, now))
      log(timed->LineBefore + formatDuration(timed->Limit) + timed->LineAfter);
  }
  return all;
}

std::size_t ConnectionTable::makeRoom(std::size_t count,
                                      std::chrono::steady_clock::time_point now) {
  // First those that hold no request: nothing is lost but a wait.
  std::vector<Entry*> free;
  for (Entry* entry : entries_)
    if (!entry->Shed && (entry->Waiting == Wait::KeptAlive || entry->Waiting == Wait::FirstByte) &&
        now - entry->Since >= roomQuiet)
      free.push_back(entry);
  auto close = [this](Entry* entry) {
    entry->Shed = true;
    entry->ForRoom = true;
    ++closingForRoom_;
    entry->Close();
  };
  if (!free.empty()) {
    count = std::min(count, free.size());
    std::partial_sort(free.begin(), free.begin() + static_cast<std::ptrdiff_t>(count), free.end(),
                      [](const Entry* a, const Entry* b) { return a->Since < b->Since; });
    for (std::size_t i = 0; i < count; ++i) close(free[i]);
    return count;
  }
  // Then from the peers that hold the most: each peer's unfinished requests
  // (the oldest first), then its answers on their way out. A connection
  // that waits for nothing (a stream, a handler at work) is never closed
  // for room: the time limits and the memory budget see to those. None is
  // closed in its first moment (roomQuiet): a new client's request that is
  // still on its way is never taken for a stalled one, however fast a crowd
  // of its own peer takes back every place.
  auto rank = [](const Entry* entry) { return entry->Waiting == Wait::Head ? 0 : 1; };
  struct Peer {
    std::size_t Held = 0;  // its connections not closed yet, of any kind
    std::vector<Entry*> Closable;
  };
  std::unordered_map<PeerKey, Peer, PeerKeyHash> byPeer;
  for (Entry* entry : entries_) {
    if (entry->Shed || !entry->Peer) continue;
    Peer& peer = byPeer[*entry->Peer];
    ++peer.Held;
    if (now - entry->Since >= roomQuiet &&
        (entry->Waiting == Wait::Head || entry->Waiting == Wait::Write))
      peer.Closable.push_back(entry);
  }
  std::vector<Peer*> heaviest;
  for (auto& [key, peer] : byPeer) {
    if (peer.Closable.empty()) continue;
    // The best to close of each peer goes to the back of its list.
    std::sort(peer.Closable.begin(), peer.Closable.end(), [&rank](const Entry* a, const Entry* b) {
      return rank(a) != rank(b) ? rank(a) > rank(b) : a->Since > b->Since;
    });
    heaviest.push_back(&peer);
  }
  auto lighter = [](const Peer* a, const Peer* b) { return a->Held < b->Held; };
  std::make_heap(heaviest.begin(), heaviest.end(), lighter);
  std::size_t closed = 0;
  for (std::size_t most = std::max<std::size_t>(1, count / 8); closed < most && !heaviest.empty();
       ++closed) {
    std::pop_heap(heaviest.begin(), heaviest.end(), lighter);
    Peer& peer = *heaviest.back();
    close(peer.Closable.back());
    peer.Closable.pop_back();
    --peer.Held;
    if (peer.Closable.empty()) {
      heaviest.pop_back();
    } else {
      std::push_heap(heaviest.begin(), heaviest.end(), lighter);
    }
  }
  if (closed != 0 && beginsEpisode(roomEpisode_.Going, roomEpisode_.Last, now))
    log("http: " + std::to_string(limits_.MaxConnections) +
        " connections open, the most kept at once, none of them idle; closing the oldest "
        "unfinished requests of the peers that hold the most");
  return closed;
}

bool ConnectionTable::admitPeer(const PeerKey& peer) {
  std::size_t limit = peer.Kind == 2 ? limits_.LoopbackLimit : limits_.PeerLimit;
  std::size_t& count = peers_[peer];
  if (count < limit) {
    ++count;
    return true;
  }
  if (refusedPeers_.begins(peer, std::chrono::steady_clock::now()))
    log("http: " + std::to_string(limit) + " connections open from " + peerText(peer) +
        ", the most one peer may hold; new ones from it are closed");
  return false;
}

std::size_t ConnectionTable::peerCount(const PeerKey& peer) const {
  auto found = peers_.find(peer);
  return found == peers_.end() ? 0 : found->second;
}

void ConnectionTable::holdCopy(Entry& entry, const void* copy, std::size_t bytes) {
  releaseCopy(entry);
  Copy& held = copies_[copy];
  if (held.Users++ == 0) {
    held.Bytes = bytes;
    total_ += bytes;
  }
  entry.Copy = copy;
  if (total_ > limits_.MemoryBudget) shed();
}

void ConnectionTable::releaseCopy(Entry& entry) {
  if (entry.Copy == nullptr) return;
  auto found = copies_.find(entry.Copy);
  entry.Copy = nullptr;
  if (found == copies_.end()) return;
  if (--found->second.Users == 0) {
    release(found->second.Bytes);
    copies_.erase(found);
  }
}

void ConnectionTable::shed() {
  // What an entry last reported may be out of date (an answer that was
  // counted before its connection was handed over to a stream): measure all
  // first.
  total_ = 0;
  for (Entry* entry : entries_) {
    entry->Held = measure(*entry);
    total_ += entry->Held;
  }
  for (const auto& [copy, held] : copies_) total_ += held.Bytes;
  if (total_ <= limits_.MemoryBudget) return;
  if (!shedding_) {
    shedding_ = true;
    shedInEpisode_ = 0;
    log("http: request memory past its budget of", mebibytes(limits_.MemoryBudget) + ";",
        "closing the connections that hold the most");
  }
  // A connection's weight: what it holds and its share of a shared copy.
  auto weight = [this](const Entry* entry) {
    std::size_t bytes = entry->Held;
    if (entry->Copy != nullptr) {
      const Copy& copy = copies_.at(entry->Copy);
      bytes += copy.Bytes / copy.Users;
    }
    return bytes;
  };
  std::vector<std::pair<std::size_t, Entry*>> heaviest;
  heaviest.reserve(entries_.size());
  for (Entry* entry : entries_)
    if (!entry->Shed) heaviest.emplace_back(weight(entry), entry);
  std::sort(heaviest.begin(), heaviest.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  // Until a quarter of what the budget leaves beside the connections' own
  // sizes is free, counting what the closed ones will give back when their
  // sessions end. Connections that hold nothing but themselves are left to
  // the cap.
  std::size_t own = 0;
  for (const Entry* entry : entries_) own += ownSize(*entry);
  std::size_t target =
      own < limits_.MemoryBudget ? own + (limits_.MemoryBudget - own) / 4 * 3 : own;
  std::size_t projected = total_;
  for (auto& [bytes, entry] : heaviest) {
    if (projected <= target) break;
    if (bytes <= ownSize(*entry)) continue;
    projected -= std::min(projected, bytes);
    // It frees what it holds beyond its own size at once; its own size goes
    // when the session ends.
    release(entry->Held - ownSize(*entry));
    entry->Held = ownSize(*entry);
    releaseCopy(*entry);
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
