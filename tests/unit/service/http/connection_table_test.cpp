// What all connections together may hold: the cap below the descriptor
// limit, the memory budget and whom it closes, and each peer's share.
#include "service/http/connection_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <string>

#include "service/http/connection.hpp"
#include "service/http/connection_table.hpp"
#include "service/http/server.hpp"

namespace cindra::service {
namespace {

// The cap is worked out from the descriptor limit alone; 256 and 1024 are both large enough that
// the reserve comes off in full, so connections never use up the last descriptors.
TEST(ConnectionCap, KeepsTheReserveFree) {
  EXPECT_EQ(connectionCap(256), 256 - descriptorReserve);
  EXPECT_EQ(connectionCap(1024), 1024 - descriptorReserve);
  // Few descriptors: half still go to connections, and never none.
  EXPECT_EQ(connectionCap(48), 24u);
  // Half of 1 is 0 in whole numbers, so the result has to be lifted to 1.
  EXPECT_EQ(connectionCap(1), 1u);
  // Plenty of descriptors, or no such limit: the ceiling.
  EXPECT_EQ(connectionCap(1u << 20), connectionCeiling);
  // An empty optional stands for a system that names no limit.
  EXPECT_EQ(connectionCap(std::nullopt), connectionCeiling);
}

// Connections of a table, each holding what the test says.
struct Fake {
  // Read through Measure whenever the table asks, so a test can change it without the table
  // knowing.
  std::size_t holds = 0;
  bool closed = false;
  // Declared before the registration, so it is destroyed after it: the table lets go of the entry
  // while the entry still exists.
  ConnectionTable::Entry entry;
  std::optional<ConnectionTable::Registration> registration;

  // The callbacks are set before the entry is registered, because the table may call them from
  // then on. When the constructor returns, the bytes are in the total and the budget has been
  // applied, so building a Fake can already close it or others.
  Fake(ConnectionTable& table, std::size_t bytes) : holds(bytes) {
    // Both callbacks keep the address of this object, so a Fake must not move. The tests hold them
    // in a std::list, which leaves its elements in place as it grows.
    entry.Measure = [this] { return holds; };
    entry.Close = [this] { closed = true; };
    registration.emplace(table, entry);
    table.update(entry);
  }
};

TEST(ConnectionTable, ClosesThoseHoldingTheMostPastTheBudget) {
  // With an idle cost of 0 the total is exactly the sum of what the connections hold.
  ConnectionTable table({.MaxConnections = 100, .MemoryBudget = 1000, .IdleCost = 0});
  std::list<Fake> connections;
  for (std::size_t bytes : {10, 400, 20, 350, 30}) connections.emplace_back(table, bytes);
  EXPECT_EQ(table.held(), 810u);
  for (const auto& c : connections) EXPECT_FALSE(c.closed);

  // One more pushes the total past 1000: the largest go until 750 is left.
  auto& newcomer = connections.emplace_back(table, 450);
  // The total is now 810 + 450 = 1260. Closing the newcomer leaves 810, still above 750, so the
  // 400 goes as well and 410 is left. Being new protects nobody.
  std::vector<bool> closed;
  for (const auto& c : connections) closed.push_back(c.closed);
  EXPECT_EQ(closed, (std::vector<bool>{false, true, false, false, false, true}));
  EXPECT_EQ(table.held(), 410u);
  EXPECT_TRUE(newcomer.entry.Shed);
  // Below the budget again: nobody else goes.
  auto& another = connections.emplace_back(table, 300);
  // 410 + 300 = 710 stays within the budget of 1000.
  EXPECT_FALSE(another.closed);
  EXPECT_EQ(table.held(), 710u);
}

TEST(ConnectionTable, MeasuresAgainBeforeClosing) {
  ConnectionTable table({.MaxConnections = 100, .MemoryBudget = 1000, .IdleCost = 0});
  std::list<Fake> connections;
  auto& stale = connections.emplace_back(table, 900);
  // It gave most of it back without saying so (a stream that took over).
  stale.holds = 50;
  // By the old figure this makes 900 + 200 = 1100, past the budget. Measuring again finds 50 + 200
  // = 250, so there is no reason to close either one.
  auto& other = connections.emplace_back(table, 200);
  EXPECT_FALSE(stale.closed);
  EXPECT_FALSE(other.closed);
  EXPECT_EQ(table.held(), 250u);
}

TEST(ConnectionTable, CountsConnectionsAgainstTheCap) {
  ConnectionTable table({.MaxConnections = 2, .MemoryBudget = 1000, .IdleCost = 0});
  int removed = 0;
  // Called when a registration goes. The counter is declared before the list, so it is still there
  // when the last connection is destroyed at the end of the test.
  table.onRemoved = [&] { ++removed; };
  std::list<Fake> connections;
  connections.emplace_back(table, 0);
  EXPECT_FALSE(table.full());
  connections.emplace_back(table, 0);
  EXPECT_TRUE(table.full());
  // Destroying the Fake ends its registration, and that alone frees the place; no call to the
  // table is needed.
  connections.pop_front();
  EXPECT_FALSE(table.full());
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(table.size(), 1u);
}

TEST(ConnectionTable, SaysWhenABurstHasGone) {
  ConnectionTable table({.MaxConnections = 1000, .MemoryBudget = 1u << 30, .IdleCost = 0});
  // A new table has released nothing yet.
  EXPECT_FALSE(table.takeReleased());
  {
    std::list<Fake> burst;
    // Ten times 200 KiB is 2,048,000 bytes, all given back when the list leaves its scope.
    for (int i = 0; i < 10; ++i) burst.emplace_back(table, 200 * 1024);
  }
  EXPECT_EQ(table.held(), 0u);
  EXPECT_TRUE(table.takeReleased());
  // Asking clears the answer, so one burst is reported once.
  EXPECT_FALSE(table.takeReleased());
}

// The sum the table's total must equal: what every connection holds, its own
// size included.
std::size_t sumHeld(const std::list<Fake>& connections, std::size_t idleCost) {
  std::size_t sum = 0;
  for (const auto& c : connections) {
    // A shed connection counts with its idle cost only, whatever it still holds: with a cost of
    // 100, one holding 700 counts as 800 before and 100 after.
    EXPECT_EQ(c.entry.Held, idleCost + (c.entry.Shed ? 0 : c.holds));
    sum += c.entry.Held;
  }
  return sum;
}

// The budget is far above every sum here, so no connection is shed and only the bookkeeping is
// under test.
TEST(ConnectionTable, TotalIsTheSumAfterEveryUpdate) {
  constexpr std::size_t idleCost = 100;
  ConnectionTable table({.MaxConnections = 100, .MemoryBudget = 1u << 30, .IdleCost = idleCost});
  std::list<Fake> connections;
  for (std::size_t bytes : {10, 700, 0, 350}) connections.emplace_back(table, bytes);
  // Four idle costs of 100 and 10 + 700 + 0 + 350 bytes make 1460.
  EXPECT_EQ(table.held(), sumHeld(connections, idleCost));
  // Growing and shrinking in turn, the shrinking ones credited.
  const std::size_t steps[] = {5000, 10, 0, 64 * 1024, 3, 3, 900, 0, 1, 20000, 7};
  std::size_t step = 0;
  for (int round = 0; round < 5; ++round) {
    for (auto& c : connections) {
      c.holds = steps[step++ % std::size(steps)];
      table.update(c.entry);
      // Compared after each single update, so a wrong difference shows at the step that made it
      // and cannot be cancelled out by a later one.
      EXPECT_EQ(table.held(), sumHeld(connections, idleCost)) << "round " << round;
    }
  }
  connections.pop_front();
  // A connection that goes must take its idle cost out of the total along with its bytes.
  EXPECT_EQ(table.held(), sumHeld(connections, idleCost));
  connections.clear();
  EXPECT_EQ(table.held(), 0u);
}

TEST(ConnectionTable, ShedConnectionFreesWhatItHoldsAtOnce) {
  // The two connections count 110 and 960, together 1070, which is past the budget. Shedding the
  // big one takes off its 950 and leaves 120.
  ConnectionTable table({.MaxConnections = 100, .MemoryBudget = 1000, .IdleCost = 10});
  std::list<Fake> connections;
  connections.emplace_back(table, 100);
  auto& big = connections.emplace_back(table, 950);
  EXPECT_TRUE(big.closed);
  // Its session has not ended yet; only its own size is still counted.
  EXPECT_EQ(big.entry.Held, 10u);
  EXPECT_EQ(table.held(), 120u);
}

TEST(ConnectionTable, CountsASharedCopyOnce) {
  ConnectionTable table({.MaxConnections = 100, .MemoryBudget = 1u << 30, .IdleCost = 0});
  std::list<Fake> readers;
  // Four readers of 10 bytes make the 40 in the sums below; the fourth never holds a copy.
  for (int i = 0; i < 4; ++i) readers.emplace_back(table, 10);
  const std::string copy(1000, 'h'), newer(2000, 'n');
  auto it = readers.begin();
  // Readers that pass the same address share one copy. The first two add 1000 between them, the
  // third adds 2000 for another address.
  table.holdCopy(it++->entry, copy.data(), 1000);
  table.holdCopy(it++->entry, copy.data(), 1000);
  table.holdCopy(it++->entry, newer.data(), 2000);
  EXPECT_EQ(table.held(), 40u + 1000 + 2000);
  // The second reader still holds the first copy, so its 1000 bytes stay in the total.
  table.releaseCopy(readers.front().entry);
  EXPECT_EQ(table.held(), 40u + 1000 + 2000);
  // No releaseCopy comes first: the end of a registration gives up its copy too. The total falls
  // by the reader's 10 and the copy's 1000.
  readers.erase(std::next(readers.begin()));  // the last reader of the first copy goes
  EXPECT_EQ(table.held(), 30u + 2000);
  readers.clear();
  EXPECT_EQ(table.held(), 0u);
}

TEST(ConnectionTable, ManyReadersOfDistinctCopiesArePastTheBudget) {
  ConnectionTable table({.MaxConnections = 100, .MemoryBudget = 10000, .IdleCost = 0});
  std::list<Fake> readers;
  std::list<std::string> copies;
  for (int i = 0; i < 20; ++i) {
    auto& reader = readers.emplace_back(table, 10);
    // Each string has an address of its own and stays alive in the list, so no two readers are
    // taken to share a copy.
    const std::string& copy = copies.emplace_back(1000, 'c');
    table.holdCopy(reader.entry, copy.data(), copy.size());
    // A reader adds 1010 bytes, so nine make 9090 and the tenth would make 10100. The total must
    // be back within the budget before holdCopy returns.
    EXPECT_LE(table.held(), 10000u);
  }
  EXPECT_GT(std::count_if(readers.begin(), readers.end(), [](const Fake& f) { return f.closed; }),
            0);
}

// A connection counts its own size (a stream's is its own, the others the
// table's IdleCost): what it holds beyond that is what closing it frees,
// and one that holds nothing more is never closed for the budget.
TEST(ConnectionTable, PastTheBudgetOnlyWhatIsHeldBeyondTheOwnSizeCounts) {
  ConnectionTable table({.MaxConnections = 100, .MemoryBudget = 1000, .IdleCost = 10});
  std::list<Fake> connections;
  auto& large = connections.emplace_back(table, 0);
  large.entry.Own = 600;  // a record that big, holding nothing else
  table.update(large.entry);
  auto& reader = connections.emplace_back(table, 300);
  EXPECT_EQ(table.held(), 600u + 10 + 300);
  auto& newcomer = connections.emplace_back(table, 200);
  EXPECT_FALSE(large.closed);
  EXPECT_TRUE(reader.closed);
  EXPECT_FALSE(newcomer.closed);
  // The closed one freed what it held; its own size goes with its session.
  EXPECT_EQ(table.held(), 600u + 10 + 10 + 200);
}

TEST(ConnectionTable, ClosesWhatWaitsPastItsTimeLimit) {
  ConnectionTable table({.MaxConnections = 100, .MemoryBudget = 1u << 30, .IdleCost = 0});
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  struct Case {
    Wait waiting;
    std::chrono::seconds limit;
  } cases[] = {// the shortest limit first
               {Wait::StreamClose, streamCloseLimit},
               {Wait::FirstByte, firstByteLimit},
               {Wait::Head, headLimit},
               {Wait::Write, writeLimit},
               {Wait::StreamWrite, streamWriteLimit},
               {Wait::KeptAlive, keepAliveLimit}};
  std::list<Fake> connections;
  for (const Case& c : cases) {
    auto& f = connections.emplace_back(table, 0);
    table.wait(f.entry, c.waiting, start);
  }
  auto& stream = connections.emplace_back(table, 0);  // waits for nothing with a limit
  table.wait(stream.entry, Wait::Nothing, start);
  for (const Case& c : cases) {
    auto justBefore = start + c.limit - std::chrono::milliseconds(1);
    table.expire(justBefore);
    auto it = connections.begin();
    for (const Case& other : cases) {
      // Closed already: a shorter limit (one as long may have gone with
      // an earlier case).
      if (other.limit != c.limit) {
        EXPECT_EQ(it->closed, other.limit < c.limit) << static_cast<int>(other.waiting);
      }
      ++it;
    }
    table.expire(start + c.limit);
    EXPECT_TRUE(std::next(connections.begin(), &c - cases)->closed);
  }
  table.expire(start + std::chrono::hours(1000));
  EXPECT_FALSE(stream.closed);
}

TEST(ConnectionTable, MakesRoomFromThoseHoldingNoRequestLongestWaitingFirst) {
  ConnectionTable table({.MaxConnections = 100, .MemoryBudget = 1u << 30, .IdleCost = 0});
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::list<Fake> connections;
  struct Case {
    Wait waiting;
    int secondsAgo;
  } cases[] = {
      {Wait::KeptAlive, 5},
      {Wait::FirstByte, 50},
      {Wait::Head, 100},
      {Wait::KeptAlive, 20},
      {Wait::KeptAlive, 40},
      {Wait::Write, 100},
      {Wait::FirstByte, 1},
      // Accepted a moment ago: its request may be on its way.
      {Wait::FirstByte, 0},
  };
  for (const Case& c : cases) {
    auto& f = connections.emplace_back(table, 0);
    table.wait(f.entry, c.waiting, start - std::chrono::seconds(c.secondsAgo));
  }
  EXPECT_EQ(table.makeRoom(2, start), 2u);
  EXPECT_EQ(table.closingForRoom(), 2u);
  std::vector<bool> closed;
  for (const auto& c : connections) closed.push_back(c.closed);
  EXPECT_EQ(closed, (std::vector<bool>{false, true, false, false, true, false, false, false}));
  EXPECT_EQ(table.makeRoom(10, start), 3u);
  closed.clear();
  for (const auto& c : connections) closed.push_back(c.closed);
  // Those with a request or an answer are left while others hold none.
  EXPECT_EQ(closed, (std::vector<bool>{true, true, false, true, true, false, true, false}));
  connections.clear();
  EXPECT_EQ(table.closingForRoom(), 0u);
}

TEST(ConnectionTable, MakesRoomFromThePeersHoldingTheMost) {
  ConnectionTable table({.MaxConnections = 100, .MemoryBudget = 1u << 30, .IdleCost = 0});
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto key = [](const char* address) { return peerKey(asio::ip::make_address(address)); };
  struct Case {
    const char* peer;
    Wait waiting;
    int secondsAgo;
  } cases[] = {
      // 10.0.0.1 holds five: a stream (it waits for nothing), an answer on
      // its way, three heads; 10.0.0.2 two heads; 10.0.0.3 one.
      {"10.0.0.1", Wait::Nothing, 90}, {"10.0.0.1", Wait::Write, 80}, {"10.0.0.1", Wait::Head, 10},
      {"10.0.0.1", Wait::Head, 30},    {"10.0.0.1", Wait::Head, 20},  {"10.0.0.2", Wait::Head, 70},
      {"10.0.0.2", Wait::Head, 60},    {"10.0.0.3", Wait::Head, 99},
  };
  std::list<Fake> connections;
  for (const Case& c : cases) {
    auto& f = connections.emplace_back(table, 0);
    f.entry.Peer = key(c.peer);
    table.wait(f.entry, c.waiting, start - std::chrono::seconds(c.secondsAgo));
  }
  auto closed = [&] {
    std::vector<bool> all;
    for (const auto& c : connections) all.push_back(c.closed);
    return all;
  };
  // One at a time for a count under 16: the oldest head of the peer with five.
  EXPECT_EQ(table.makeRoom(8, start), 1u);
  EXPECT_EQ(closed(), (std::vector<bool>{false, false, false, true, false, false, false, false}));
  // Two: it still holds the most after the first.
  EXPECT_EQ(table.makeRoom(16, start), 2u);
  EXPECT_EQ(closed(), (std::vector<bool>{false, false, true, true, true, false, false, false}));
  // Three: with two each left to close, 10.0.0.2's oldest head, and
  // 10.0.0.1's answer on its way (its stream is no candidate); then the
  // last two, one each.
  EXPECT_EQ(table.makeRoom(24, start), 3u);
  std::vector<bool> now = closed();
  EXPECT_TRUE(now[1] && now[5]) << "the answer and the oldest head first";
  EXPECT_EQ(std::count(now.begin(), now.end(), true), 6);
  EXPECT_EQ(table.makeRoom(8, start), 1u);
  // The stream is never closed for room, however many its peer holds.
  EXPECT_EQ(table.makeRoom(8, start), 0u);
  EXPECT_EQ(closed(), (std::vector<bool>{false, true, true, true, true, true, true, true}));
  // A head begun a moment ago is left, however many its peer holds.
  auto& young = connections.emplace_back(table, 0);
  young.entry.Peer = key("10.0.0.1");
  table.wait(young.entry, Wait::Head, start);
  EXPECT_EQ(table.makeRoom(8, start + roomQuiet / 2), 0u);
  EXPECT_EQ(table.makeRoom(8, start + roomQuiet), 1u);
  EXPECT_TRUE(young.closed);
}

TEST(PeerEpisodes, OneLinePerEpisodeOfEachPeerBoundedInPeers) {
  PeerEpisodes episodes(std::chrono::seconds(60), 3);
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto key = [](const char* address) { return peerKey(asio::ip::make_address(address)); };
  auto at = [&](int seconds) { return start + std::chrono::seconds(seconds); };
  struct Case {
    const char* peer;
    int second;
    bool begins;
  } cases[] = {
      {"10.0.0.1", 0, true},
      {"10.0.0.2", 11, true},   // another peer's episode, at once
      {"10.0.0.1", 30, false},  // the same episode
      {"10.0.0.1", 89, false},  // 59 s after its last
      {"10.0.0.2", 120, true},  // quiet for a minute: a new episode
      {"10.0.0.1", 149, true},
      {"10.0.0.3", 150, true},   // three peers remembered
      {"10.0.0.4", 150, false},  // a fourth within their minute: not logged at all
      {"10.0.0.4", 160, false},
      {"10.0.0.4", 181, true},  // 10.0.0.2 has been quiet: room for another
  };
  for (const Case& c : cases)
    EXPECT_EQ(episodes.begins(key(c.peer), at(c.second)), c.begins) << c.peer << " " << c.second;
}

TEST(PeerShare, BoundedPerAddressPerSlash64AndLoopbackApart) {
  ConnectionTable table({.MaxConnections = 100,
                         .MemoryBudget = 1u << 30,
                         .IdleCost = 0,
                         .PeerLimit = 2,
                         .LoopbackLimit = 3});
  // Addresses go through the same key the table counts by, so texts that differ may share one
  // place count.
  auto key = [](const char* address) { return peerKey(asio::ip::make_address(address)); };
  struct Case {
    const char* address;
    bool admitted;
  } cases[] = {
      {"192.0.2.2", true},          {"::ffff:192.0.2.2", true},
      {"192.0.2.2", false},         {"192.0.2.3", true},
      {"2001:db8::1", true},        {"2001:db8::ffff:2", true},
      {"2001:db8:0:0:1::3", false}, {"2001:db8:0:1::1", true},
      {"127.0.0.1", true},          {"::1", true},
      {"127.0.0.2", true},          {"::ffff:127.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(table.admitPeer(key(c.address)), c.admitted) << c.address;
  EXPECT_EQ(peerText(key("2001:db8::ffff:2")), "2001:db8::/64");
  EXPECT_EQ(peerText(key("::ffff:192.0.2.2")), "192.0.2.2");
  EXPECT_EQ(peerText(key("::1")), "loopback");
  // A connection that goes gives its place back.
  {
    // The Fake does not ask for admission itself; it stands for one of the two admitted above. Its
    // end gives back the place named by Peer, so the count falls from 2 to 1.
    Fake one(table, 0);
    one.entry.Peer = key("192.0.2.2");
  }
  EXPECT_EQ(table.peerCount(key("192.0.2.2")), 1u);
  EXPECT_TRUE(table.admitPeer(key("192.0.2.2")));
}

}  // namespace
}  // namespace cindra::service
