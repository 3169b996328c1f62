/*
 * Words socket errors for the log: the write failure line joins both endpoints and the system's
 * message.
 */
#include "service/http/socket_error_text.hpp"

#include "service/http/address_text.hpp"

namespace cindra::service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
  return text;
}

std::string writeFailureText(const tcp::socket& socket, const tcp::endpoint& peer,
                             const boost::system::error_code& error) {
  // The non-throwing overload: if the local address can't be read, a default endpoint is printed
  // and the text is still built.
  boost::system::error_code ignored;
  auto local = socket.local_endpoint(ignored);
  return "write tcp " + endpointText(local) + "->" + endpointText(peer) +
         ": write: " + lowerFirst(error.message());
}

}  // namespace cindra::service
