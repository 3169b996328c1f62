#pragma once
// Whether the listener may bind a port that closed connections still hold
// in TIME_WAIT, so that a restarted server gets its port back at once.

#include <boost/asio/ip/tcp.hpp>

namespace cindra::service {

// Set before the bind. On Linux it lets the listener take over a port left in
// TIME_WAIT; on Windows the same option would let a second listener share a
// port in use, so there it is left alone. A failure to set it is no failure
// of the listener.
void reuseListenAddress(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace cindra::service
