#pragma once
// The live metrics stream: GET "/ws" becomes a WebSocket that carries every
// published sample from the service to the client the moment it is
// published (service/routes/stream_table.hpp), until a write fails or the
// client goes.

#include <cstddef>
#include <string>

#include "service/http/context.hpp"

namespace cindra::service {

// A stream names at most this much of an interface (`/ws?dev=NAME`); a
// longer name is no interface's and the stream gets the unknown names'
// record.
inline constexpr std::size_t maxStreamedName = 256;

// The interface a stream asks for in its query (empty: the selected one).
std::string streamedInterface(const RequestTarget& target);

// The "/ws" handler: after the 101 the connection is handed over to the
// stream table of its I/O thread, which sends it every published sample.
asio::awaitable<void> handleWS(Context& context);

}  // namespace cindra::service
