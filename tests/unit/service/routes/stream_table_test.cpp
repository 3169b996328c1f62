// The streams after their 101: a sample to a socket whose buffer is full
// goes out whole as the client takes it, the samples published meanwhile
// are skipped for the newest, a write that stalls and a close the client
// does not finish end the stream at the connection table's sweep (never to
// make room), and a client that closes ends it at once.
#include "service/routes/stream_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "service/http/connection_table.hpp"
#include "service/http/websocket_frame.hpp"
#include "service/live/published_sample.hpp"
#include "service/live/sample_board.hpp"
#include "service/live/samples.hpp"

namespace cindra::service {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waits for events on the loopback, scaled for the sanitizer and emulated
// builds: under wine on two busy cores a sample's way into a full socket
// has taken over half a minute.
constexpr auto eventDeadline = 120s;

// One stream over the loopback, from a client that reads only when told.
struct OneStream : ::testing::Test {
  asio::io_context io{1};
  SampleBoard board;
  StreamTable& table = asio::make_service<StreamTable>(io, board);
  std::shared_ptr<ConnectionTable> connections = std::make_shared<ConnectionTable>();
  tcp::acceptor listener{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket client{io};
  std::string received;  // all the client has read
  bool clientEnded = false;
  bool streamEnded = false;  // its stages' end has run
  std::uint64_t sequence = 0;

  void SetUp() override {
    client.open(tcp::v4());
    // The client's end holds little, so that a large sample fills both.
    client.set_option(asio::socket_base::receive_buffer_size(4096));
    client.connect(listener.local_endpoint());
    client.non_blocking(true);
    tcp::endpoint peer;
    tcp::socket server = listener.accept(peer);
    const PeerKey share = peerKey(peer.address());
    ASSERT_TRUE(connections->admitPeer(share));
    const auto opened = Clock::now();
    table.add(std::move(server), peer, "", connections, share, [this] { streamEnded = true; });
    ASSERT_EQ(table.size(), 1u);
    ASSERT_EQ(connections->size(), 1u);
    // Nothing is sent before the stream's first period has passed.
    ASSERT_TRUE(runUntil([&] { return Clock::now() >= firstDelivery(opened); }));
  }

  // Publishes a sample whose record is about `bytes` long.
  SharedSample publish(std::size_t bytes) {
    Metrics sample = fixtures::sampleWith(static_cast<double>(++sequence), bytes / 32);
    SharedSample published = encodeSample(sample, sequence);
    board.publish(published);
    return published;
  }

  static std::string messageOf(const SharedSample& sample) {
    return std::string(messageFor(*sample, ""));
  }

  void read() {
    char bytes[16 * 1024];
    for (;;) {
      boost::system::error_code error;
      std::size_t got = client.read_some(asio::buffer(bytes), error);
      received.append(bytes, got);
      if (error == asio::error::would_block) return;
      if (error) {
        clientEnded = true;
        return;
      }
    }
  }

  // Runs the stream's I/O thread until `done`, reading for the client when
  // `reading`; false at the deadline.
  bool runUntil(const std::function<bool()>& done, bool reading = false) {
    const auto deadline = Clock::now() + eventDeadline;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      io.run_for(2ms);
      if (reading) read();
    }
    return true;
  }

  // Until the sample is on its way and the socket's buffer is full.
  bool writeWaits() {
    return runUntil([&] { return connections->timed() == 1; });
  }
};

TEST_F(OneStream, ASampleToAFullSocketGoesWholeAsTheClientReads) {
  const SharedSample first = publish(256 * 1024);
  const std::string message = messageOf(first);
  ASSERT_GT(message.size(), 128u * 1024);
  ASSERT_TRUE(writeWaits()) << "the sample fits the socket: the test shows nothing";
  ASSERT_TRUE(runUntil([&] { return received.size() >= message.size(); }, true));
  EXPECT_EQ(received, message);
  // Once it is all out, the stream waits for nothing timed.
  EXPECT_TRUE(runUntil([&] { return connections->timed() == 0; }, true));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(streamEnded);
}

TEST_F(OneStream, SamplesPublishedWhileOneIsOnItsWayAreSkippedForTheNewest) {
  const std::string first = messageOf(publish(256 * 1024));
  ASSERT_TRUE(writeWaits());
  std::string skipped;
  for (int i = 0; i < 3; ++i) {
    skipped = messageOf(publish(1024));
    io.run_for(2ms);
  }
  ASSERT_TRUE(runUntil([&] { return received.size() >= first.size(); }, true));
  EXPECT_EQ(received, first) << "nothing after the first while it was on its way";
  // A publish after that sends its own sample, the newest then (one held
  // back while the first was unacknowledged is followed by the next): one
  // of those published from now on, never one skipped. (A busy machine may
  // see more than one published before the next goes out.)
  std::vector<std::string> later;
  ASSERT_TRUE(runUntil(
      [&] {
        if (received.size() > first.size()) return true;
        later.push_back(messageOf(publish(1024)));
        return false;
      },
      true));
  ASSERT_FALSE(later.empty());
  auto nextIsOneOfLater = [&] {
    return std::any_of(later.begin(), later.end(), [&](const std::string& message) {
      return received.compare(first.size(), message.size(), message) == 0;
    });
  };
  EXPECT_TRUE(runUntil(nextIsOneOfLater, true)) << received.substr(first.size());
  EXPECT_NE(received.compare(first.size(), skipped.size(), skipped), 0);
}

TEST_F(OneStream, AStalledWriteEndsAtTheSweepAndNeverMakesRoom) {
  publish(256 * 1024);
  ASSERT_TRUE(writeWaits());
  const auto stalled = Clock::now();
  // However long it waits, a stream is no connection to close for room.
  EXPECT_EQ(connections->makeRoom(64, stalled + 1h), 0u);
  EXPECT_EQ(connections->expire(stalled + streamWriteLimit - 1s), 0u);
  io.run_for(10ms);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(connections->expire(Clock::now() + streamWriteLimit), 1u);
  ASSERT_TRUE(runUntil([&] { return streamEnded && table.size() == 0; }));
  EXPECT_EQ(connections->size(), 0u);
  EXPECT_EQ(connections->peerCount(peerKey(asio::ip::make_address("127.0.0.1"))), 0u);
  // The client finds its connection closed once it has read what was sent.
  EXPECT_TRUE(runUntil([&] { return clientEnded; }, true));
}

TEST_F(OneStream, TheClientsCloseIsAnsweredAndTheStreamEndsWithTheConnection) {
  // A close frame with code 1000, masked as a client sends it (a zero mask).
  const std::string close = std::string("\x88\x82\0\0\0\0\x03\xe8", 8);
  asio::write(client, asio::buffer(close));
  ASSERT_TRUE(runUntil([&] { return received.size() >= closeFrame(1000).size(); }, true));
  EXPECT_EQ(received, closeFrame(1000));
  // Its end follows (a FIN); no sample comes after the close.
  publish(1024);
  EXPECT_TRUE(runUntil([&] { return clientEnded; }, true));
  EXPECT_EQ(received, closeFrame(1000));
  EXPECT_FALSE(streamEnded) << "it waits for the client's end of the connection";
  client.close();
  EXPECT_TRUE(runUntil([&] { return streamEnded && table.size() == 0; }));
  EXPECT_EQ(connections->size(), 0u);
}

TEST_F(OneStream, ACloseTheClientDoesNotFinishEndsAtTheSweep) {
  const std::string close = std::string("\x88\x82\0\0\0\0\x03\xe8", 8);
  asio::write(client, asio::buffer(close));
  ASSERT_TRUE(runUntil([&] { return clientEnded; }, true));
  EXPECT_EQ(connections->makeRoom(64, Clock::now() + 1h), 0u);
  EXPECT_EQ(connections->expire(Clock::now() + streamCloseLimit - 1s), 0u);
  EXPECT_EQ(connections->expire(Clock::now() + streamCloseLimit), 1u);
  EXPECT_TRUE(runUntil([&] { return streamEnded && table.size() == 0; }));
  EXPECT_EQ(connections->size(), 0u);
}

TEST_F(OneStream, AClientThatGoesEndsItsStreamAtOnce) {
  client.close();
  EXPECT_TRUE(runUntil([&] { return streamEnded && table.size() == 0; }));
  EXPECT_EQ(connections->size(), 0u);
}

}  // namespace
}  // namespace cindra::service
