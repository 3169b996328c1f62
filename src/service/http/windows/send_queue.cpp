#include "service/http/send_queue.hpp"

namespace cindra::service {

// Winsock says how much is in flight only through SIO_TCP_INFO of recent
// systems; the stream's small send buffer bounds what waits instead.
std::size_t unacknowledgedBytes(boost::asio::ip::tcp::socket&) {
  return 0;
}

}  // namespace cindra::service
