#pragma once
// The open streams of one I/O thread after their 101: each a small record
// (its socket, the last sample sent, its write state, the interface it
// shows), and the delivery of every published sample to all of them at
// once, until a write fails, stalls, or the client goes.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/block_pools.hpp"
#include "service/http/connection_table.hpp"
#include "service/live/published_sample.hpp"

namespace cindra::service {

class SampleBoard;

inline constexpr std::chrono::seconds streamPeriod{1};

// Where a stream's first message may come: the first sample published at
// least one period after its 101.
inline std::chrono::steady_clock::time_point firstDelivery(
    std::chrono::steady_clock::time_point upgraded) {
  return upgraded + streamPeriod;
}

// The bytes of `sample` for a viewer of `interface` (empty: the selected
// one): that interface's record, the unknown names' one for a name that is
// not a current interface, or nothing when the sample has no record for it
// yet (the stream then waits for the next).
std::string_view messageFor(const PublishedSample& sample, std::string_view interface);

// A stream's socket: a viewer that stops reading holds at most this much
// queued in the kernel (Linux doubles it for its bookkeeping: 16 KiB, which
// takes a sample with 256 stations whole); a record larger than that is
// written in pieces as the client takes them. What the client sends is read
// only up to its close frame, so little room is kept for it.
inline constexpr int streamSendBuffer = 8 * 1024;
inline constexpr int streamReceiveBuffer = 4 * 1024;

// What a viewer's stream needs between samples; the request, its parser and
// the handshake's buffers are gone by then.
struct Stream;

// The open streams of one I/O thread. Every published sample is one pass
// over them: a non-blocking send of the shared bytes to each, an
// asynchronous write only where the socket's buffer is full. Each stream
// still counts in the server's connection table, whose sweep enforces its
// time limits (Wait::StreamWrite, Wait::StreamClose).
class StreamTable : public boost::asio::execution_context::service {
 public:
  using tcp = boost::asio::ip::tcp;
  static inline boost::asio::execution_context::id id;

  // The table of the published samples (the program's), or of `board`.
  explicit StreamTable(boost::asio::execution_context& context);
  StreamTable(boost::asio::execution_context& context, SampleBoard& board);

  // The table of the I/O thread that runs `executor`.
  static StreamTable& of(const boost::asio::any_io_executor& executor);

  std::size_t size() const { return streams_.size(); }

  // The lines of a client's failed handshakes and of its streams' ends, once
  // per episode of its peer: a client that opens and ends streams in a loop
  // is logged once, not once a stream.
  PeerEpisodes upgradeFailures;

  // A connection past its 101 becomes a stream of `interface` (empty: the
  // selected one), counted in `connections` under the peer's `share` until
  // it ends; `atEnd` runs then (the access log's line).
  void add(tcp::socket socket, tcp::endpoint peer, std::string interface,
           std::shared_ptr<ConnectionTable> connections, std::optional<PeerKey> share,
           std::function<void()> atEnd);

 private:
  void shutdown() override;

  void arm(std::uint64_t seen);
  void deliver(const SharedSample& sample);
  void send(const std::shared_ptr<Stream>& stream, SharedSample sample);
  void finished(Stream& stream, const PublishedSample& sample,
                const boost::system::error_code& error);
  void writeRest(const std::shared_ptr<Stream>& stream);
  void watchClient(const std::shared_ptr<Stream>& stream);
  void answerClose(const std::shared_ptr<Stream>& stream, std::optional<std::uint16_t> code);
  void sendClose(const std::shared_ptr<Stream>& stream);
  void linger(const std::shared_ptr<Stream>& stream);
  void closedFromOutside(Stream& stream);
  void stop(Stream& stream, const std::optional<std::string>& why);
  void drop(Stream& stream);
  void end(Stream& stream, const std::optional<std::string>& why = std::nullopt);
  std::string failureText(const Stream& stream, const boost::system::error_code& error) const;

  SampleBoard& board_;
  boost::asio::any_io_executor executor_;
  common::BlockPools pools_;  // before the streams, which give their blocks back to it
  std::vector<std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<ConnectionTable>> connections_;
  PeerEpisodes endings_;
  bool armed_ = false;
};

}  // namespace cindra::service
