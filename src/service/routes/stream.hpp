#pragma once
// The live metrics stream: GET "/ws" becomes a WebSocket that carries every
// published sample from the service to the client the moment it is
// published, until a write fails or the client goes.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/context.hpp"

namespace cindra::service {

inline constexpr std::chrono::seconds streamPeriod{1};

// What a viewer's stream needs between samples; the request, its parser and
// the handshake's buffers are gone by then. One per open stream, in the
// table of the I/O thread that serves it.
struct Stream;
struct PublishedSample;

// Where a stream's first message may come: the first sample published at
// least one period after its 101.
inline std::chrono::steady_clock::time_point firstDelivery(
    std::chrono::steady_clock::time_point upgraded) {
  return upgraded + streamPeriod;
}

// A write that has made no progress for this long ends the stream, as a
// failed write does.
inline constexpr std::chrono::seconds streamWriteStall{30};

// The bytes of `sample` for a viewer of `interface` (empty: the selected
// one): that interface's record, the unknown names' one for a name that is
// not a current interface, or nothing when the sample has no record for it
// yet (the stream then waits for the next).
std::string_view messageFor(const PublishedSample& sample, std::string_view interface);

// A stream names at most this much of an interface (`/ws?dev=NAME`); a
// longer name is no interface's and the stream gets the unknown names'
// record.
inline constexpr std::size_t maxStreamedName = 256;

// The interface a stream asks for in its query (empty: the selected one).
std::string streamedInterface(const RequestTarget& target);

// The interfaces the viewers see now, for the station monitor: the selected
// one while a stream is open or /metrics was read lately, and each current
// interface an open stream names; each once.
std::vector<std::string> shownInterfaces();

// The "/ws" handler: after the 101 the connection becomes a Stream that
// gets every published sample.
asio::awaitable<void> handleWS(Context& context);

// The open streams of one I/O thread (as many as there are: the streams of
// all its connections).
std::size_t openStreamCount(const asio::any_io_executor& executor);

}  // namespace cindra::service
