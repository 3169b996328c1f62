#include "service/routes/stream_table.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "service/devices/state.hpp"
#include "service/http/send_queue.hpp"
#include "service/http/socket_error_text.hpp"
#include "service/http/websocket_frame.hpp"
#include "service/live/sample_board.hpp"
#include "service/live/viewers.hpp"
#include "service/os/log.hpp"

namespace cindra::service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using common::PoolAllocator;

namespace {

// What the stream reads of what a client sends, to find its close frame;
// past it nothing more is read (and only a failed write ends the stream).
constexpr std::uint32_t clientReadLimit = 4 * 1024;
// After answering a client's close: how much more the stream reads while it
// waits for the client's end of the connection (streamCloseLimit), before it
// closes its own (a socket closed with bytes unread sends a reset).
constexpr std::uint32_t lingerReadLimit = 64 * 1024;
// What an open stream costs the process, as make bench measures it (its
// record, its wait for the client's bytes and the event loop's record of
// its socket; RSS with the streams open minus before, over N): about
// 1.3 KiB at 10,000 streams on x86-64, 2.1 KiB at 1,000, where the
// allocator's fixed share counts more. The connection budget counts it so.
constexpr std::size_t streamCost = 1400;

}  // namespace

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
  // The connection still counts against the server's cap while it streams,
  // and its waits are timed there.
  ConnectionTable* Connections = nullptr;
  ConnectionTable::Entry Entry;
  std::optional<ConnectionTable::Registration> Registration;
  std::function<void()> AtEnd;  // the access log's line

  void waitFor(Wait what) { Connections->wait(Entry, what, std::chrono::steady_clock::now()); }
};

std::string_view messageFor(const PublishedSample& sample, std::string_view interface) {
  const FramedRecord* framed = sample.recordFor(interface);
  return framed ? std::string_view(framed->Message) : std::string_view();
}

StreamTable::StreamTable(asio::execution_context& context)
    : StreamTable(context, publishedSamples()) {}

StreamTable::StreamTable(asio::execution_context& context, SampleBoard& board)
    : asio::execution_context::service(context), board_(board) {}

StreamTable& StreamTable::of(const asio::any_io_executor& executor) {
  return asio::use_service<StreamTable>(asio::query(executor, asio::execution::context));
}

void StreamTable::add(tcp::socket socket, tcp::endpoint peer, std::string interface,
                      std::shared_ptr<ConnectionTable> connections, std::optional<PeerKey> share,
                      std::function<void()> atEnd) {
  if (!executor_) executor_ = socket.get_executor();
  // A viewer that never reads, or reads slowly, costs at most about a
  // record queued in the kernel; past it the stream waits for its write and
  // skips to the newest sample.
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::send_buffer_size(streamSendBuffer), ignored);
  socket.set_option(asio::socket_base::receive_buffer_size(streamReceiveBuffer), ignored);
  socket.non_blocking(true, ignored);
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
  // A stream counts its record's size and keeps its peer's share. It waits
  // for nothing timed until a sample is held up on its way or it answers
  // the client's close.
  stream->Connections = connections.get();
  stream->Entry.Own = streamCost;
  stream->Entry.Peer = share;
  stream->Entry.Measure = [] { return std::size_t{0}; };
  stream->Entry.Close = [this, raw] { closedFromOutside(*raw); };
  stream->Registration.emplace(*connections, stream->Entry);
  stream->Index = static_cast<std::uint32_t>(streams_.size());
  streams_.push_back(stream);
  watchClient(stream);
  if (!armed_) {
    SharedSample newest = board_.newerThan(0);
    arm(newest ? newest->Sequence : 0);
  }
}

void StreamTable::shutdown() {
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
void StreamTable::arm(std::uint64_t seen) {
  armed_ = true;
  board_.asyncNewerThan(seen, asio::bind_executor(executor_, [this](SharedSample sample) {
                          armed_ = false;
                          deliver(sample);
                          if (!streams_.empty()) arm(sample->Sequence);
                        }));
}

void StreamTable::deliver(const SharedSample& sample) {
  // Backwards, so that a stream that ends (the last one takes its place)
  // never makes the pass skip one.
  for (std::size_t i = streams_.size(); i-- > 0;) {
    std::shared_ptr<Stream> stream = streams_[i];
    // Still writing an older sample: this one is skipped, the newest follows
    // when the write is done. After the client's close no sample follows.
    if (stream->Ended || stream->Closing || stream->Pending) continue;
    if (std::chrono::steady_clock::now() < stream->FirstDue ||
        sample->Sequence <= stream->LastSequence)
      continue;
    // The record before still on its way (a crawling link): this one is
    // skipped, and the newest goes once that one has arrived, so the
    // socket never holds a backlog. A link on which nothing arrives for
    // as long as a write may stall ends the stream as a stalled write does.
    if (const std::size_t inFlight = unacknowledgedBytes(stream->Socket); inFlight != 0) {
      if (stream->InFlight == 0 || inFlight < stream->InFlight) stream->waitFor(Wait::StreamWrite);
      stream->InFlight = inFlight;
      continue;
    }
    if (std::exchange(stream->InFlight, 0) != 0) stream->waitFor(Wait::Nothing);
    send(stream, sample);
  }
}

std::string StreamTable::failureText(const Stream& stream,
                                     const boost::system::error_code& error) const {
  return writeFailureText(stream.Socket, stream.Peer, error);
}

void StreamTable::send(const std::shared_ptr<Stream>& stream, SharedSample sample) {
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
    stream->waitFor(Wait::StreamWrite);
    writeRest(stream);
    return;
  }
  finished(*stream, *sample, error);
}

// A message has gone out whole, or its write failed.
void StreamTable::finished(Stream& stream, const PublishedSample& sample,
                           const boost::system::error_code& error) {
  if (!sample.Failure.empty())
    end(stream, sample.Failure);
  else if (error)
    end(stream, failureText(stream, error));
}

void StreamTable::writeRest(const std::shared_ptr<Stream>& stream) {
  const std::string_view bytes = messageFor(*stream->Pending, stream->Interface);
  stream->Socket.async_write_some(
      asio::buffer(bytes.substr(stream->Offset)),
      [this, stream](const boost::system::error_code& error, std::size_t written) {
        if (stream->Ended) return;
        stream->Offset += written;
        if (written > 0) stream->waitFor(Wait::StreamWrite);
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
        stream->waitFor(Wait::Nothing);
      });
}

// What the client sends is read only to find its close frame, up to
// clientReadLimit: a client that closes or resets its connection ends the
// stream at once, without waiting for a write to fail, and a close frame
// (a page that switched to a stream for another interface) is answered
// with one. Past the limit, or after what is no client frame, nothing more
// is read and only a failed write ends the stream.
void StreamTable::watchClient(const std::shared_ptr<Stream>& stream) {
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
// (after the message on its way, if one is, whose write limit starts
// again), then the stream waits for the client to end the connection.
void StreamTable::answerClose(const std::shared_ptr<Stream>& stream,
                              std::optional<std::uint16_t> code) {
  stream->Scan.reset();
  stream->Closing = true;
  stream->CloseCode = code;
  if (stream->Pending)
    stream->waitFor(Wait::StreamWrite);
  else
    sendClose(stream);
}

void StreamTable::sendClose(const std::shared_ptr<Stream>& stream) {
  stream->waitFor(Wait::StreamClose);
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
                      stream->waitFor(Wait::StreamClose);
                      linger(stream);
                    });
}

void StreamTable::linger(const std::shared_ptr<Stream>& stream) {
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

// The connection table closes the stream: its sample made no progress for
// streamWriteLimit, the client did not end the connection within
// streamCloseLimit of the answer to its close, or (what a stream never
// holds) the memory budget. The table is in a pass over its entries: the
// stream leaves it right after.
void StreamTable::closedFromOutside(Stream& stream) {
  std::optional<std::string> why;
  if (stream.Entry.Waiting == Wait::StreamWrite) {
    why = failureText(stream, asio::error::timed_out);
  } else if (stream.Entry.Waiting != Wait::StreamClose) {
    boost::system::error_code ignored;
    stream.Socket.close(ignored);
    why = failureText(stream, asio::error::bad_descriptor);
  }
  stop(stream, why);
  asio::post(executor_, [this, kept = streams_[stream.Index]] { drop(*kept); });
}

// Logs why (once per episode of its peer; a stream the client closed
// with a close frame ended as it should and logs nothing), closes the
// connection and lets go of everything the stream holds at once; the
// record itself goes with its last pending handler.
void StreamTable::stop(Stream& stream, const std::optional<std::string>& why) {
  stream.Ended = true;
  if (why && endings_.begins(peerKey(stream.Peer.address()), std::chrono::steady_clock::now()))
    log("ws write error:", *why);
  boost::system::error_code ignored;
  stream.Socket.close(ignored);
  stream.Pending.reset();
  if (!stream.Interface.empty()) state::streamedInterfaces.remove(stream.Interface);
  std::string().swap(stream.Interface);
}

// Out of the connection table and this one, and the stages' end (the
// access log's line).
void StreamTable::drop(Stream& stream) {
  stream.Registration.reset();
  if (auto atEnd = std::move(stream.AtEnd)) atEnd();
  std::shared_ptr<Stream> last = streams_.back();
  last->Index = stream.Index;
  streams_[stream.Index] = last;
  streams_.pop_back();
}

void StreamTable::end(Stream& stream, const std::optional<std::string>& why) {
  if (stream.Ended) return;
  stop(stream, why);
  drop(stream);
}

}  // namespace cindra::service
