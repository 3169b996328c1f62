// What all connections together may hold: the cap below the descriptor
// limit, the memory budget and whom it closes, the framing of request heads,
// and the accept loop's back-off.
#include "service/connections.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>
#include <list>
#include <string>

#include "service/server.hpp"

namespace cindra::service {
namespace {

// Three regimes: the limit less the reserve, half of a small limit, and the ceiling. Half of 1
// rounds down to 0, so the case with one descriptor checks that the result is still 1.
TEST(ConnectionCap, KeepsTheReserveFree) {
  EXPECT_EQ(connectionCap(256), 256 - descriptorReserve);
  EXPECT_EQ(connectionCap(1024), 1024 - descriptorReserve);
  // Few descriptors: half still go to connections, and never none.
  EXPECT_EQ(connectionCap(48), 24u);
  EXPECT_EQ(connectionCap(1), 1u);
  // Plenty of descriptors, or no such limit: the ceiling.
  EXPECT_EQ(connectionCap(1u << 20), connectionCeiling);
  EXPECT_EQ(connectionCap(std::nullopt), connectionCeiling);
}

// Connections of a table, each holding what the test says.
struct Fake {
  std::size_t holds = 0;
  bool closed = false;
  ConnectionTable::Entry entry;
  std::optional<ConnectionTable::Registration> registration;

  // Both callbacks capture this, so a Fake must not move once built; the tests keep them in a
  // std::list, which leaves elements in place as it grows. The callbacks are set before the entry
  // is registered and measured. Close only records the call and leaves holds unchanged.
  Fake(ConnectionTable& table, std::size_t bytes) : holds(bytes) {
    entry.Measure = [this] { return holds; };
    entry.Close = [this] { closed = true; };
    registration.emplace(table, entry);
    table.update(entry);
  }
};

// The first five hold 810, within the budget. The sixth makes it 1260, so the 450 goes first,
// leaving 810, then the 400, leaving 410, which is below the 750 mark. The 350 therefore stays.
// Since a closed Fake still reports its bytes, held() can only drop because the table stops
// counting entries it has shed.
TEST(ConnectionTable, ClosesThoseHoldingTheMostPastTheBudget) {
  ConnectionTable table({.MaxConnections = 100, .MemoryBudget = 1000});
  std::list<Fake> connections;
  for (std::size_t bytes : {10, 400, 20, 350, 30}) connections.emplace_back(table, bytes);
  EXPECT_EQ(table.held(), 810u);
  for (const auto& c : connections) EXPECT_FALSE(c.closed);

  // One more pushes the total past 1000: the largest go until 750 is left.
  auto& newcomer = connections.emplace_back(table, 450);
  std::vector<bool> closed;
  for (const auto& c : connections) closed.push_back(c.closed);
  EXPECT_EQ(closed, (std::vector<bool>{false, true, false, false, false, true}));
  EXPECT_LE(table.held(), 750u);
  // The connection whose growth broke the budget is not exempt from being closed.
  EXPECT_TRUE(newcomer.entry.Shed);
}

// By the recorded sizes the total would be 900 + 200 = 1100, past the budget. Measuring again
// finds 50 + 200 = 250, so nobody needs to be closed. Trusting the old figure would have closed a
// connection that holds little.
TEST(ConnectionTable, MeasuresAgainBeforeClosing) {
  ConnectionTable table({.MaxConnections = 100, .MemoryBudget = 1000});
  std::list<Fake> connections;
  auto& stale = connections.emplace_back(table, 900);
  // It gave most of it back without saying so (a stream that took over).
  stale.holds = 50;
  auto& other = connections.emplace_back(table, 200);
  EXPECT_FALSE(stale.closed);
  EXPECT_FALSE(other.closed);
  EXPECT_EQ(table.held(), 250u);
}

// The table is full as soon as its size equals the cap. Destroying a Fake ends its registration,
// which lowers the size and calls onRemoved once. The list is declared after table and removed, so
// the Fake still in it at the end leaves while both exist.
TEST(ConnectionTable, CountsConnectionsAgainstTheCap) {
  ConnectionTable table({.MaxConnections = 2, .MemoryBudget = 1000});
  int removed = 0;
  table.onRemoved = [&] { ++removed; };
  std::list<Fake> connections;
  connections.emplace_back(table, 0);
  EXPECT_FALSE(table.full());
  connections.emplace_back(table, 0);
  EXPECT_TRUE(table.full());
  connections.pop_front();
  EXPECT_FALSE(table.full());
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(table.size(), 1u);
}

// Ten connections of 200 KiB hold about 2 MB, far below the budget of 1 GiB, so none is shed and
// the memory goes only when the scope ends. takeReleased then reports this once: reading it clears
// it, which is why the second call is false.
TEST(ConnectionTable, SaysWhenABurstHasGone) {
  ConnectionTable table({.MaxConnections = 1000, .MemoryBudget = 1u << 30});
  EXPECT_FALSE(table.takeReleased());
  {
    std::list<Fake> burst;
    for (int i = 0; i < 10; ++i) burst.emplace_back(table, 200 * 1024);
  }
  EXPECT_EQ(table.held(), 0u);
  EXPECT_TRUE(table.takeReleased());
  EXPECT_FALSE(table.takeReleased());
}

struct FramingCase {
  const char* name;
  const char* head;
  const char* fault;  // nullptr: sound
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const FramingCase& c, std::ostream* out) {
  *out << c.name;
}

class Framing : public testing::TestWithParam<FramingCase> {};

// Only the header has to be complete, because the POST heads carry no body and the message as a
// whole need not be finished. framingFault then judges the parsed fields.
TEST_P(Framing, RefusesWhatCannotBeFramed) {
  const auto& c = GetParam();
  http::request_parser<http::string_body> parser;
  boost::system::error_code error;
  std::string head = c.head;
  parser.put(asio::buffer(head), error);
  ASSERT_TRUE(parser.is_header_done()) << error.message();
  auto fault = framingFault(parser.get());
  if (c.fault == nullptr) {
    EXPECT_FALSE(fault.has_value()) << *fault;
  } else {
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(*fault, c.fault);
  }
}

// Some cases fix which fault is reported. WithLength has an unknown coding as well, but the clash
// with Content-Length is what must be named. InHttp10 uses a coding that would pass in HTTP/1.1.
// TwoHosts repeats the same value with the field name in another case and is refused all the same.
INSTANTIATE_TEST_SUITE_P(
    Heads, Framing,
    testing::Values(
        FramingCase{"Plain", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", nullptr},
        FramingCase{"Chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                    nullptr},
        FramingCase{"ChunkedAnyCase",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  CHUNKED \r\n\r\n", nullptr},
        FramingCase{"EmptyListElements",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: , chunked,\r\n\r\n", nullptr},
        FramingCase{"Http10WithoutHost", "GET / HTTP/1.0\r\n\r\n", nullptr},
        FramingCase{"NoHost", "GET / HTTP/1.1\r\n\r\n", "missing required Host header"},
        FramingCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n",
                    "too many Host headers"},
        FramingCase{"TwoHostsHttp10", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
                    "too many Host headers"},
        FramingCase{"Unknown", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
                    "unsupported transfer encoding: \"xchunked\""},
        FramingCase{"Identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
                    "unsupported transfer encoding: \"identity\""},
        FramingCase{"ChunkedNotLast",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
                    "unsupported transfer encoding: \"chunked, gzip\""},
        FramingCase{"AnotherCodingFirst",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
                    "unsupported transfer encoding: \"gzip, chunked\""},
        FramingCase{"NoBreakSpace",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\xc2\xa0\r\n\r\n",
                    "unsupported transfer encoding: \"chunked\xc2\xa0\""},
        FramingCase{
            "WithLength",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: x\r\nContent-Length: 0\r\n\r\n",
            "Transfer-Encoding together with Content-Length"},
        FramingCase{"InHttp10", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "Transfer-Encoding in an HTTP/1.0 request"}),
    [](const testing::TestParamInfo<FramingCase>& info) { return info.param.name; });

// With pointers of eight bytes the bound is 4 + 48 = 52 bytes a field, so the thousand fields must
// add at least 52,000 to the estimate, though they take only 4,000 on the wire.
TEST(RequestMemory, GrowsWithEveryField) {
  http::request_parser<http::string_body> parser;
  boost::system::error_code error;
  std::string few = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  parser.put(asio::buffer(few), error);
  std::size_t small = requestMemory(parser.get());
  http::request_parser<http::string_body> crowded;
  std::string many = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 1000; ++i) many += "a:\r\n";
  many += "\r\n";
  crowded.put(asio::buffer(many), error);
  // A field of four bytes on the wire costs far more once parsed.
  EXPECT_GE(requestMemory(crowded.get()), small + 1000 * (4 + 6 * sizeof(void*)));
}

// The count of failures starts at 1. Each step doubles: the eighth gives 640, and the ninth would
// give 1280 but is held at 1000.
TEST(AcceptRetryPause, DoublesFromFiveMillisecondsToOneSecond) {
  std::vector<long> pauses;
  for (unsigned n = 1; n <= 10; ++n) pauses.push_back(acceptRetryPause(n).count());
  EXPECT_EQ(pauses, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

}  // namespace
}  // namespace cindra::service
