#pragma once
// Addresses and endpoints as the console lines show them.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace cindra::service {

// An IPv4 client on the dual-stack listener shows as itself, not as
// ::ffff:a.b.c.d.
boost::asio::ip::address plainAddress(const boost::asio::ip::address& address);

// "127.0.0.1:6969", "[::1]:6969": the address as plainAddress gives it and
// the port, as the console lines show an end of a connection.
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace cindra::service
