/*
 * Turns socket addresses into display text, reducing IPv4-mapped IPv6 addresses to plain IPv4
 * first.
 */
#include "service/http/address_text.hpp"

#include <string>

namespace cindra::service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::ip::address plainAddress(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const asio::ip::address address = plainAddress(endpoint.address());
  std::string host = address.to_string();
  // Brackets keep the port's colon apart from the address's own; a mapped address is already IPv4
  // here.
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace cindra::service
