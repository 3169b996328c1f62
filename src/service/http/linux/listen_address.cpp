/*
 * Sets the reuse option through the error_code overload, so a failure never throws.
 */
#include "service/http/listen_address.hpp"

namespace cindra::service {

void reuseListenAddress(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ignored;
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ignored);
}

}  // namespace cindra::service
