#include "service/routes/stream.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "common/text.hpp"
#include "service/devices/state.hpp"
#include "service/http/send_queue.hpp"
#include "service/http/socket_error_text.hpp"
#include "service/http/websocket_frame.hpp"
#include "service/http/websocket_handshake.hpp"
#include "service/live/published_sample.hpp"
#include "service/live/sample_board.hpp"
#include "service/live/viewers.hpp"
#include "service/os/log.hpp"

namespace cindra::service {

namespace {

// A stream's socket: a viewer that stops reading holds at most this much
// queued in the kernel (Linux doubles it for its bookkeeping: 16 KiB, which
// takes a sample with 256 stations whole); a record larger than that is
// written in pieces as the client takes them.
constexpr int streamSendBuffer = 8 * 1024;
constexpr int streamReceiveBuffer = 4 * 1024;
// What the stream reads of what a client sends, to find its close frame;
// past it nothing more is read (and only a failed write ends the stream).
constexpr std::uint32_t clientReadLimit = 4 * 1024;
// After answering a client's close: how long the stream waits for the
// client's end of the connection, and how much more it reads meanwhile,
// before it closes its own (a socket closed with bytes unread sends a reset).
constexpr std::chrono::seconds closeLinger{5};
constexpr std::uint32_t lingerReadLimit = 64 * 1024;
// What an open stream costs the process, as make bench measures it (its
// record, its wait for the client's bytes and the event loop's record of
// its socket; RSS with the streams open minus before, over N): about
// 1.3 KiB at 10,000 streams on x86-64, 2.1 KiB at 1,000, where the
// allocator's fixed share counts more. The connection budget counts it so.
constexpr std::size_t streamCost = 1400;

asio::awaitable<void> refuse(Context& context, const HandshakeRefusal& refusal) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back(std::string("X-Content-Type-Options"), std::string("nosniff"));
  headers.emplace_back(std::string("Sec-Websocket-Version"), std::string("13"));
  std::string body = refusal.Status == 403 ? "Forbidden\n" : "Bad Request\n";
  co_await context.respond(refusal.Status, "text/plain; charset=utf-8", std::move(body),
                           std::move(headers));
}

}  // namespace

std::string_view messageFor(const PublishedSample& sample, std::string_view interface) {
  const FramedRecord* framed = sample.recordFor(interface);
  return framed ? std::string_view(framed->Message) : std::string_view();
}

std::string streamedInterface(const RequestTarget& target) {
  std::string name = queryValue(target.RawQuery, "dev").value_or(std::string());
  // A NUL is in no interface's name (and /set refuses it), so this one is
  // never a current interface.
  if (name.size() > maxStreamedName) name.assign(1, '\0');
  return name;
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

struct Stream {
  Stream(tcp::socket socket_, tcp::endpoint peer_) : Socket(std::move(socket_)), Peer(peer_) {}

  tcp::socket Socket;
  tcp::endpoint Peer;  // as the accept saw it, for the log lines
  std::chrono::steady_clock::time_point FirstDue;
  std::uint64_t LastSequence = 0;  // of the last sample sent (0: none yet)
  std::string Interface;           // the one it shows; empty: the selected one
  // Write state: the sample on its way and how much of it has gone, while
  // the socket's buffer was full; nothing while idle.
  SharedSample Pending;
  std::size_t Offset = 0;
  std::chrono::steady_clock::time_point LastProgress;
  std::size_t InFlight = 0;  // unacknowledged when the last sample was held back
  bool Ended = false;
  // The client's close frame has come: it is answered (after a message on
  // its way), no sample follows, and the connection ends with the client's.
  bool Closing = false;
  std::optional<std::uint16_t> CloseCode;
  std::uint32_t ClientBytes = 0;          // read from the client so far
  std::unique_ptr<ClientFrameScan> Scan;  // once the client has sent anything
  StreamWatch Watch;
  std::uint32_t Index = 0;  // place in the table
  // The connection still counts against the server's cap while it streams.
  ConnectionTable::Entry Entry;
  std::optional<ConnectionTable::Registration> Registration;
  std::function<void()> AtEnd;  // the access log's line
};

namespace {

// Blocks of a few sizes for what every open stream holds (its record and
// its wait for the client's close), carved from chunks of their own: ten
// thousand streams then sit together instead of one by one between the
// freed handshakes, whose pages can go back to the system. A block that a
// stream gives back serves the next one. Used on its I/O thread only.
class StreamPools {
 public:
  void* take(std::size_t bytes) {
    Pool& pool = poolFor(bytes);
    if (!pool.Free) grow(pool);
    Block* block = pool.Free;
    pool.Free = block->Next;
    return block;
  }
  void give(void* memory, std::size_t bytes) {
    Pool& pool = poolFor(bytes);
    auto* block = static_cast<Block*>(memory);
    block->Next = pool.Free;
    pool.Free = block;
  }

 private:
  static constexpr std::size_t chunkBytes = 32 * 1024;
  struct Block {
    Block* Next;
  };
  struct Pool {
    std::size_t Size = 0;
    Block* Free = nullptr;
  };

  Pool& poolFor(std::size_t bytes) {
    const std::size_t size = (std::max(bytes, sizeof(Block)) + 15) / 16 * 16;
    for (Pool& pool : pools_)
      if (pool.Size == size) return pool;
    pools_.push_back(Pool{size, nullptr});
    return pools_.back();
  }
  void grow(Pool& pool) {
    chunks_.push_back(std::make_unique<std::byte[]>(chunkBytes));
    std::byte* chunk = chunks_.back().get();
    for (std::size_t at = 0; at + pool.Size <= chunkBytes; at += pool.Size) {
      auto* block = reinterpret_cast<Block*>(chunk + at);
      block->Next = pool.Free;
      pool.Free = block;
    }
  }

  std::deque<Pool> pools_;
  std::vector<std::unique_ptr<std::byte[]>> chunks_;
};

template <class T>
struct PoolAllocator {
  using value_type = T;
  StreamPools* Pools;

  explicit PoolAllocator(StreamPools* pools) : Pools(pools) {}
  template <class U>
  PoolAllocator(const PoolAllocator<U>& other) : Pools(other.Pools) {}

  T* allocate(std::size_t n) {
    if (n != 1) return std::allocator<T>().allocate(n);
    return static_cast<T*>(Pools->take(sizeof(T)));
  }
  void deallocate(T* memory, std::size_t n) {
    if (n != 1) return std::allocator<T>().deallocate(memory, n);
    Pools->give(memory, sizeof(T));
  }
  template <class U>
  bool operator==(const PoolAllocator<U>& other) const {
    return Pools == other.Pools;
  }
};

// The open streams of one I/O thread. Every published sample is one pass
// over them: a non-blocking send of the shared bytes to each, an
// asynchronous write only where the socket's buffer is full.
class StreamTable : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit StreamTable(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  static StreamTable& of(const asio::any_io_executor& executor) {
    auto& table = asio::use_service<StreamTable>(asio::query(executor, asio::execution::context));
    if (!table.executor_) table.executor_ = executor;
    return table;
  }

  std::size_t size() const { return streams_.size(); }

  // The lines of a client's failed handshakes and of its streams' ends, once
  // per episode of its peer: a client that opens and ends streams in a loop
  // is logged once, not once a stream.
  PeerEpisodes upgradeFailures;

  void add(tcp::socket socket, tcp::endpoint peer, std::string interface,
           std::shared_ptr<ConnectionTable> connections, std::optional<PeerKey> share,
           std::function<void()> atEnd) {
    auto stream =
        std::allocate_shared<Stream>(PoolAllocator<Stream>(&pools_), std::move(socket), peer);
    Stream* raw = stream.get();
    // Named before the stream's first sample is taken, so that sample has
    // its interface's record.
    if (!interface.empty()) state::streamedInterfaces.add(interface);
    stream->Interface = std::move(interface);
    stream->FirstDue = firstDelivery(std::chrono::steady_clock::now());
    stream->AtEnd = std::move(atEnd);
    // The server's table lives as long as it serves; held here once, not
    // by every stream.
    if (std::find(connections_.begin(), connections_.end(), connections) == connections_.end())
      connections_.push_back(connections);
    // A stream counts its record's size and keeps its peer's share; shed, it
    // is closed at once and swept from the table right after. It waits for
    // nothing the table times: its writes have a limit of their own.
    stream->Entry.Own = streamCost;
    stream->Entry.Peer = share;
    stream->Entry.Measure = [] { return std::size_t{0}; };
    stream->Entry.Close = [this, raw] {
      boost::system::error_code ignored;
      raw->Socket.close(ignored);
      asio::post(executor_, [this] { sweep(); });
    };
    stream->Registration.emplace(*connections, stream->Entry);
    stream->Index = static_cast<std::uint32_t>(streams_.size());
    streams_.push_back(stream);
    watchClient(stream);
    if (!armed_) {
      SharedSample newest = board_.newerThan(0);
      arm(newest ? newest->Sequence : 0);
    }
  }

 private:
  void shutdown() override {
    for (auto& stream : streams_) {
      boost::system::error_code ignored;
      stream->Socket.close(ignored);
      stream->Ended = true;
      if (!stream->Interface.empty()) state::streamedInterfaces.remove(stream->Interface);
    }
    streams_.clear();
  }

  // Waits for the sample after `seen`; only while a stream is open, so that
  // nobody watching costs the I/O thread nothing.
  void arm(std::uint64_t seen) {
    armed_ = true;
    board_.asyncNewerThan(seen, asio::bind_executor(executor_, [this](SharedSample sample) {
                            armed_ = false;
                            deliver(sample);
                            if (!streams_.empty()) arm(sample->Sequence);
                          }));
  }

  void deliver(const SharedSample& sample) {
    const auto now = std::chrono::steady_clock::now();
    // Backwards, so that a stream that ends (the last one takes its place)
    // never makes the pass skip one.
    for (std::size_t i = streams_.size(); i-- > 0;) {
      std::shared_ptr<Stream> stream = streams_[i];
      if (stream->Closing) {
        if (!stream->Pending && now - stream->LastProgress >= closeLinger) end(*stream);
        if (!stream->Pending) continue;
      }
      if (stream->Pending) {
        // Still writing an older sample: this one is skipped, the newest
        // follows when the write is done.
        if (now - stream->LastProgress >= streamWriteStall)
          end(*stream, failureText(*stream, asio::error::timed_out));
        continue;
      }
      if (now < stream->FirstDue || sample->Sequence <= stream->LastSequence) continue;
      // The record before still on its way (a crawling link): this one is
      // skipped, and the newest goes once that one has arrived, so the
      // socket never holds a backlog. A link on which nothing arrives for
      // as long as a write may stall ends the stream as a stalled write does.
      if (const std::size_t inFlight = unacknowledgedBytes(stream->Socket); inFlight != 0) {
        if (stream->InFlight == 0 || inFlight < stream->InFlight) stream->LastProgress = now;
        stream->InFlight = inFlight;
        if (now - stream->LastProgress >= streamWriteStall)
          end(*stream, failureText(*stream, asio::error::timed_out));
        continue;
      }
      stream->InFlight = 0;
      send(stream, sample);
    }
  }

  std::string failureText(const Stream& stream, const boost::system::error_code& error) const {
    return writeFailureText(stream.Socket, stream.Peer, error);
  }

  void send(const std::shared_ptr<Stream>& stream, SharedSample sample) {
    const std::string_view bytes = messageFor(*sample, stream->Interface);
    // No record for its interface in this sample: the next one has it.
    if (bytes.empty()) return;
    boost::system::error_code error;
    std::size_t sent = stream->Socket.send(asio::buffer(bytes), 0, error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      error.clear();
      sent = 0;
    }
    stream->LastSequence = sample->Sequence;
    if (!error && sent < bytes.size()) {
      stream->Pending = std::move(sample);
      stream->Offset = sent;
      stream->LastProgress = std::chrono::steady_clock::now();
      writeRest(stream);
      return;
    }
    finished(*stream, *sample, error);
  }

  // A message has gone out whole, or its write failed.
  void finished(Stream& stream, const PublishedSample& sample,
                const boost::system::error_code& error) {
    if (!sample.Failure.empty())
      end(stream, sample.Failure);
    else if (error)
      end(stream, failureText(stream, error));
  }

  void writeRest(const std::shared_ptr<Stream>& stream) {
    const std::string_view bytes = messageFor(*stream->Pending, stream->Interface);
    stream->Socket.async_write_some(
        asio::buffer(bytes.substr(stream->Offset)),
        [this, stream](const boost::system::error_code& error, std::size_t written) {
          if (stream->Ended) return;
          stream->Offset += written;
          if (written > 0) stream->LastProgress = std::chrono::steady_clock::now();
          const std::string_view bytes = messageFor(*stream->Pending, stream->Interface);
          if (!error && stream->Offset < bytes.size()) {
            writeRest(stream);
            return;
          }
          SharedSample done = std::move(stream->Pending);
          stream->Offset = 0;
          finished(*stream, *done, error);
          if (stream->Ended) return;
          if (stream->Closing) {
            sendClose(stream);
            return;
          }
          // The newest sample goes at the next publish, once this one has
          // arrived: never a backlog.
        });
  }

  // What the client sends is read only to find its close frame, up to
  // clientReadLimit: a client that closes or resets its connection ends the
  // stream at once, without waiting for a write to fail, and a close frame
  // (a page that switched to a stream for another interface) is answered
  // with one. Past the limit, or after what is no client frame, nothing more
  // is read and only a failed write ends the stream.
  void watchClient(const std::shared_ptr<Stream>& stream) {
    stream->Socket.async_wait(
        tcp::socket::wait_read,
        asio::bind_allocator(
            PoolAllocator<void>(&pools_), [this, stream](const boost::system::error_code& error) {
              if (stream->Ended || error == asio::error::operation_aborted) return;
              char bytes[512];
              boost::system::error_code failed;
              std::size_t got = stream->Socket.receive(asio::buffer(bytes), 0, failed);
              if (failed == asio::error::would_block || failed == asio::error::try_again) {
                watchClient(stream);
                return;
              }
              if (failed == asio::error::eof || (!failed && got == 0)) {
                // What the next write would meet.
                end(*stream, failureText(*stream, asio::error::broken_pipe));
                return;
              }
              if (failed) {
                end(*stream, failureText(*stream, failed));
                return;
              }
              stream->ClientBytes += static_cast<std::uint32_t>(got);
              if (!stream->Scan) stream->Scan = std::make_unique<ClientFrameScan>();
              switch (stream->Scan->take(std::string_view(bytes, got))) {
                case ClientFrameScan::Found::Close:
                  answerClose(stream, stream->Scan->closeCode());
                  return;
                case ClientFrameScan::Found::Unreadable:
                  stream->Scan.reset();
                  return;
                case ClientFrameScan::Found::Nothing:
                  break;
              }
              if (stream->ClientBytes >= clientReadLimit) {
                stream->Scan.reset();
                return;
              }
              watchClient(stream);
            }));
  }

  // The client's close: answered with a close frame that echoes its code
  // (after the message on its way, if one is), then the stream waits for
  // the client to end the connection.
  void answerClose(const std::shared_ptr<Stream>& stream, std::optional<std::uint16_t> code) {
    stream->Scan.reset();
    stream->Closing = true;
    stream->CloseCode = code;
    stream->LastProgress = std::chrono::steady_clock::now();
    if (!stream->Pending) sendClose(stream);
  }

  void sendClose(const std::shared_ptr<Stream>& stream) {
    stream->LastProgress = std::chrono::steady_clock::now();
    // No record for an interface nobody shows any more (the message on its
    // way, which is of that record, has gone).
    if (!stream->Interface.empty()) state::streamedInterfaces.remove(stream->Interface);
    std::string().swap(stream->Interface);
    auto frame = std::make_shared<std::string>(closeFrame(stream->CloseCode));
    asio::async_write(stream->Socket, asio::buffer(*frame),
                      [this, stream, frame](const boost::system::error_code& error, std::size_t) {
                        if (stream->Ended) return;
                        if (error) {
                          end(*stream);
                          return;
                        }
                        // Our end of the connection (a FIN); the client's
                        // follows, and its bytes are read until then.
                        boost::system::error_code ignored;
                        stream->Socket.shutdown(tcp::socket::shutdown_send, ignored);
                        stream->LastProgress = std::chrono::steady_clock::now();
                        linger(stream);
                      });
  }

  void linger(const std::shared_ptr<Stream>& stream) {
    stream->Socket.async_wait(
        tcp::socket::wait_read, [this, stream](const boost::system::error_code&) {
          if (stream->Ended) return;
          char bytes[512];
          for (;;) {
            boost::system::error_code failed;
            std::size_t got = stream->Socket.receive(asio::buffer(bytes), 0, failed);
            if (failed == asio::error::would_block || failed == asio::error::try_again) break;
            stream->ClientBytes += static_cast<std::uint32_t>(got);
            if (failed || got == 0 || stream->ClientBytes >= clientReadLimit + lingerReadLimit) {
              end(*stream);
              return;
            }
          }
          linger(stream);
        });
  }

  // Ends the streams whose connection the server closed from outside.
  void sweep() {
    for (std::size_t i = streams_.size(); i-- > 0;) {
      Stream& stream = *streams_[i];
      if (!stream.Socket.is_open()) end(stream, failureText(stream, asio::error::bad_descriptor));
    }
  }

  // Logs why (once per episode of its peer; a stream the client closed
  // with a close frame ended as it should and logs nothing), closes the
  // connection and lets go of everything the stream holds at once; the
  // record itself goes with its last pending handler.
  void end(Stream& stream, const std::optional<std::string>& why = std::nullopt) {
    if (stream.Ended) return;
    stream.Ended = true;
    if (why && endings_.begins(peerKey(stream.Peer.address()), std::chrono::steady_clock::now()))
      log("ws write error:", *why);
    boost::system::error_code ignored;
    stream.Socket.close(ignored);
    stream.Pending.reset();
    if (!stream.Interface.empty()) state::streamedInterfaces.remove(stream.Interface);
    std::string().swap(stream.Interface);
    stream.Registration.reset();
    if (auto atEnd = std::move(stream.AtEnd)) atEnd();
    std::shared_ptr<Stream> last = streams_.back();
    last->Index = stream.Index;
    streams_[stream.Index] = last;
    streams_.pop_back();
  }

  SampleBoard& board_ = publishedSamples();
  asio::any_io_executor executor_;
  StreamPools pools_;  // before the streams, which give their blocks back to it
  std::vector<std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<ConnectionTable>> connections_;
  PeerEpisodes endings_;
  bool armed_ = false;
};

// A failed handshake's line, once per episode of its peer.
void logUpgradeFailure(const Context& context, const std::string& reason) {
  PeerEpisodes& episodes = StreamTable::of(context.socket.get_executor()).upgradeFailures;
  if (episodes.begins(peerKey(context.peer.address()), std::chrono::steady_clock::now()))
    log("ws upgrade error:", reason);
}

}  // namespace

std::size_t openStreamCount(const asio::any_io_executor& executor) {
  return StreamTable::of(executor).size();
}

asio::awaitable<void> handleWS(Context& context) {
  if (auto refusal = checkHandshake(context.request)) {
    co_await refuse(context, *refusal);
    logUpgradeFailure(context, refusal->Reason);
    co_return;
  }
  // From here on the connection is ours; the router sends nothing more.
  context.takeOver();
  tcp::socket& socket = context.socket;
  boost::system::error_code ignored;
  if (context.buffer.size() != 0) {
    socket.close(ignored);
    logUpgradeFailure(context, "websocket: client sent data before handshake is complete");
    co_return;
  }
  std::string key(context.request.find("Sec-WebSocket-Key")->value());
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptValue(key) + "\r\n\r\n";
  auto [handshakeError, sent] =
      co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  (void)sent;
  if (handshakeError) {
    socket.close(ignored);
    logUpgradeFailure(context, writeFailureText(socket, context.peer, handshakeError));
    co_return;
  }
  // A viewer that never reads, or reads slowly, costs at most about a
  // record queued in the kernel; past it the stream waits for its write and
  // skips to the newest sample. What the client sends is read only up to
  // its close frame, so little room is kept for it.
  socket.set_option(asio::socket_base::send_buffer_size(streamSendBuffer), ignored);
  socket.set_option(asio::socket_base::receive_buffer_size(streamReceiveBuffer), ignored);
  socket.non_blocking(true, ignored);
  const tcp::endpoint peer = context.peer;
  context.handOver([peer, interface = streamedInterface(context.target)](
                       tcp::socket socket, std::shared_ptr<ConnectionTable> connections,
                       std::optional<PeerKey> share, std::function<void()> atEnd) mutable {
    auto executor = socket.get_executor();
    StreamTable::of(executor).add(std::move(socket), peer, std::move(interface),
                                  std::move(connections), share, std::move(atEnd));
  });
}

}  // namespace cindra::service
