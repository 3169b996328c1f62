#pragma once
// What a connection's socket still holds of what it was given to send: a
// stream on a crawling link sends its next message only once the one before
// has arrived, so that the viewer gets the newest sample, not a backlog
// queued in the kernel.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

namespace cindra::service {

// The bytes given to `socket` that the peer has not acknowledged yet, sent
// or not (Linux: SIOCOUTQ). 0 where the system does not say (Windows; there
// the stream's small send buffer alone bounds what waits), and on a failure.
std::size_t unacknowledgedBytes(boost::asio::ip::tcp::socket& socket);

}  // namespace cindra::service
