#include "service/http/listen_address.hpp"

namespace cindra::service {

// SO_REUSEADDR on Windows would let a second listener share the port.
void reuseListenAddress(boost::asio::ip::tcp::acceptor&) {}

}  // namespace cindra::service
